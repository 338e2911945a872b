/*
 * Runs a program as a child process in a given directory and hands its exit status and output to
 * tests. RunOnDisks sets up the environment and goes through RunApp to RunAppAs, which forks,
 * executes and waits. Output travels through two files in the run directory, so runs that overlap
 * in time need directories of their own. The line helpers then search the collected text.
 */
#include "AppRun.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace apptest {

std::string AppPath() {
  // CTest names the build directory in ZK_TEST_BIN; the build's own directory is
  // the fallback when the variable does not reach the test.
  const char* bin = std::getenv("ZK_TEST_BIN");
  // An empty variable counts as unset.
  return std::string(bin && *bin ? bin : ZK_BINARY_DIR) + "/zkaccess";
}

std::vector<std::string> Lines(const std::string& out) {
  std::vector<std::string> lines;
  std::stringstream s(out);
  std::string line;
  while (std::getline(s, line)) {
    // Keeps what a console would show last when progress text is overwritten: "10%\r20%\rDone"
    // becomes "Done". A line that ends in a carriage return comes out empty.
    size_t cr = line.rfind('\r');
    if (cr != std::string::npos) line = line.substr(cr + 1);
    lines.push_back(line);
  }
  return lines;
}

namespace {
bool HasLineIn(const std::string& text, const std::string& want) {
  for (const std::string& l : Lines(text))
    if (l == want) return true;
  return false;
}
}  // namespace

bool HasLine(const AppResult& r, const std::string& want) { return HasLineIn(r.out, want); }

bool HasErrLine(const AppResult& r, const std::string& want) { return HasLineIn(r.err, want); }

std::string Abnormal(const AppResult& r) {
  if (r.status == 124) return "timed out";
  if (r.status == 128 + 6) return "aborted: " + r.err;
  if (r.status == 128 + 11) return "segmentation fault: " + r.err;
  // Searched for in the text because a sanitizer can print a runtime error and still let the
  // program exit normally.
  for (const char* report : {"runtime error", "AddressSanitizer", "terminate called"})
    if (r.err.find(report) != std::string::npos) return r.err;
  return "";
}

// A file that cannot be opened gives an empty string, the same as an empty file.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

bool FileExists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

void WriteFile(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

std::string CleanConsole(const std::string& text) {
  // One console wipe: 79 blanks and a return to the line's start. RunAppAs keeps the unfiltered
  // text in rawOut.
  const std::string clear = std::string(79, ' ') + "\r";
  std::string s = text;
  for (size_t at; (at = s.find(clear)) != std::string::npos;) s.erase(at, clear.size());
  return s;
}

AppResult RunApp(const std::string& dir, const std::vector<std::string>& args) {
  return RunAppAs(dir, AppPath(), args);
}

AppResult RunOnDisks(const std::string& dir, const std::string& disks,
                     const std::vector<std::string>& args) {
  // The child inherits these variables. ZK_DISKS is removed after the run, while ZK_STATE and TZ
  // stay set for later runs of this process.
  setenv("ZK_DISKS", disks.c_str(), 1);
  setenv("ZK_STATE", (dir + "/state").c_str(), 1);
  setenv("TZ", "UTC", 1);
  AppResult r = RunApp(dir, args);
  unsetenv("ZK_DISKS");
  return r;
}

// `dir` has to be absolute: the child opens the output files after changing into it, while the
// parent reads them from its own directory. A relative program path is likewise looked up from
// `dir`.
AppResult RunAppAs(const std::string& dir, const std::string& programPath,
                   const std::vector<std::string>& args) {
  AppResult r;
  const std::string outPath = dir + "/.stdout";
  const std::string errPath = dir + "/.stderr";
  std::string program = programPath;
  std::vector<std::string> words;
  words.push_back(program);
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // The pointers lead into `words`, which must not change from here until execv.
  for (auto& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    // The child leaves through _exit so that it does not flush stdio buffers copied from the
    // parent. 126 means the setup failed, 127 that the program could not be executed.
    if (chdir(dir.c_str()) != 0) _exit(126);
    int in = open("/dev/null", O_RDONLY);
    int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (in < 0 || out < 0 || err < 0) _exit(126);
    dup2(in, 0);
    dup2(out, 1);
    dup2(err, 2);
    execv(program.c_str(), argv.data());
    _exit(127);
  }
  if (pid < 0) return r;
  int st = 0;
  // Waits again when a signal interrupts the call.
  while (waitpid(pid, &st, 0) < 0) {
  }
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  r.rawOut = ReadFile(outPath);
  r.out = CleanConsole(r.rawOut);
  r.err = ReadFile(errPath);
  unlink(outPath.c_str());
  unlink(errPath.c_str());
  return r;
}

}  // namespace apptest
