// Runs the real zkaccess executable for the end-to-end tests.
#pragma once
#include <string>
#include <vector>

namespace apptest {

struct AppResult {
  int status = -1;       // exit status, -1 when the program did not exit normally
  std::string out;       // stdout, with the status-line clears taken out
  std::string rawOut;    // stdout as written
  std::string err;       // stderr
};

// Path of the executable: $ZK_TEST_BIN/zkaccess.
std::string AppPath();
// Runs it in dir with the words as arguments (argv[0] is the program path) and
// stdin from /dev/null.
AppResult RunApp(const std::string& dir, const std::vector<std::string>& args);
// The same with ZK_DISKS set to disks, ZK_STATE to dir/state and TZ to UTC for the
// run; ZK_DISKS is unset again after it.
AppResult RunOnDisks(const std::string& dir, const std::string& disks,
                     const std::vector<std::string>& args);
// The same with another program path (a link to the executable).
AppResult RunAppAs(const std::string& dir, const std::string& program,
                   const std::vector<std::string>& args);
// Removes the status-line clears (79 blanks and a carriage return) from console text.
std::string CleanConsole(const std::string& text);

// True when part stands anywhere in text.
inline bool Contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// Console lines with the status lines drawn over them ("...\r") taken out.
std::vector<std::string> Lines(const std::string& out);
// True when one of those lines is exactly want.
bool HasLine(const AppResult& r, const std::string& want);
// The same for standard error, where the error lines go.
bool HasErrLine(const AppResult& r, const std::string& want);
// Empty when the run ended by itself (run under /usr/bin/timeout): else what ended
// it, a timeout, SIGABRT, SIGSEGV, a sanitizer report or an uncaught exception.
std::string Abnormal(const AppResult& r);

std::string ReadFile(const std::string& path);
bool FileExists(const std::string& path);
void WriteFile(const std::string& path, const std::string& text);

}  // namespace apptest
