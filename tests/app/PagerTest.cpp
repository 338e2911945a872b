// The help pager: it pauses only on a real terminal (tmux gives one).
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "AppRun.h"
#include "tests/support/TestSupport.h"

using apptest::FileExists;
using apptest::ReadFile;

namespace {

// Not a terminal: the pager neither prints its prompt nor waits.
TEST(HelpPager, NoPauseWithoutTerminal) {
  zktest::TempDir dir;
  apptest::AppResult r = apptest::RunApp(dir.path(), {"-help", "5"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out.find("Press any key"), std::string::npos);
  // Matching the padding and the newline pins the two-column layout as well as the text.
  EXPECT_NE(r.out.find("  -exit           | -die             Immediately Exit\n"),
            std::string::npos)
      << r.out;
}

// Each object owns a private tmux server. The process id in the socket name keeps test processes
// running side by side apart, and the destructor kills the server even when a failed ASSERT leaves
// the test early.
class TmuxSession {
 public:
  TmuxSession() : socket_("zkfront" + std::to_string(getpid())) {}
  ~TmuxSession() { zktest::Run(Tmux() + " kill-server"); }
  std::string Tmux() const { return "TERM=xterm tmux -L " + socket_ + " -f /dev/null"; }
  // The session starts detached, so the test itself needs no terminal. At 200 columns by 60 rows
  // the 28 entries before the pause fit on one screen, which matters because Screen() captures
  // only the visible pane.
  bool Start(const std::string& shellCommand) {
    return zktest::Run(Tmux() + " new-session -d -s t -x 200 -y 60 " +
                       zktest::Quote(shellCommand))
               .status == 0;
  }
  std::string Screen() const { return zktest::Run(Tmux() + " capture-pane -p -t t").output; }
  void SendKey(const std::string& key) { zktest::Run(Tmux() + " send-keys -t t " + key); }

 private:
  std::string socket_;
};

// Waits (up to 30 s) until the condition holds.
template <class F>
bool WaitFor(F condition) {
  // 300 rounds of 100 ms make the 30 s, plus the time the condition itself takes.
  for (int i = 0; i < 300; ++i) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return condition();
}

TEST(HelpPager, PausesOnTerminalAndGoesOnAtKey) {
  if (!zktest::RequireTool("tmux")) return;
  zktest::TempDir dir;
  TmuxSession tmux;
  std::string rc = dir.File("rc.txt");
  // The shell writes rc only after the program has ended, so the file doubles as an end signal.
  // The closing sleep keeps the pane open, because the screen is read again after that.
  ASSERT_TRUE(tmux.Start("cd " + zktest::Quote(dir.path()) + " && " +
                         zktest::Quote(apptest::AppPath()) + " -log-file l.txt -help 30; echo $? > " +
                         zktest::Quote(rc) + "; sleep 30"));
  ASSERT_TRUE(WaitFor([&] { return tmux.Screen().find("Press any key to continue...") !=
                                   std::string::npos; }))
      << tmux.Screen();
  // Paused after 28 entries (the counter starts at 2): the 28th shows, the 29th not yet.
  std::string before = tmux.Screen();
  EXPECT_NE(before.find("  -modify-date"), std::string::npos) << before;
  EXPECT_EQ(before.find("  -access-date"), std::string::npos) << before;
  EXPECT_FALSE(FileExists(rc));
  // One key without Enter has to be enough.
  tmux.SendKey("x");
  // The redirection creates rc before echo fills it, so waiting for existence alone could read an
  // empty file.
  ASSERT_TRUE(WaitFor([&] { return FileExists(rc) && !ReadFile(rc).empty(); })) << tmux.Screen();
  EXPECT_EQ(ReadFile(rc), "0\n");
  std::string after = tmux.Screen();
  EXPECT_NE(after.find("  -exit           | -die             Immediately Exit"), std::string::npos)
      << after;
  EXPECT_EQ(after.find("Press any key"), std::string::npos) << after;   // the prompt is wiped
  // The key was read without echo and the pause never reaches the log.
  std::string log = ReadFile(dir.File("l.txt"));
  EXPECT_EQ(log.find("Press any key"), std::string::npos);
  EXPECT_NE(log.find("  -access-date"), std::string::npos);
}

TEST(HelpPager, TerminalInputButRedirectedOutputOrSilentNeverWaits) {
  if (!zktest::RequireTool("tmux")) return;
  zktest::TempDir dir;
  TmuxSession tmux;
  std::string rc = dir.File("rc.txt");
  // The first run has a terminal for input but a file for output; the second has both but is
  // silent. No key is ever sent, so a pause in either run would keep rc from appearing and end in
  // the timeout below. The status in rc is that of the second run.
  ASSERT_TRUE(tmux.Start("cd " + zktest::Quote(dir.path()) + " && " +
                         zktest::Quote(apptest::AppPath()) + " -help 5 > out.txt; " +
                         zktest::Quote(apptest::AppPath()) +
                         " -log-file l.txt -silent -help 5; echo $? > " + zktest::Quote(rc) +
                         "; sleep 30"));
  ASSERT_TRUE(WaitFor([&] { return FileExists(rc) && !ReadFile(rc).empty(); })) << tmux.Screen();
  EXPECT_EQ(ReadFile(rc), "0\n");
  std::string out = ReadFile(dir.File("out.txt"));
  EXPECT_EQ(out.find("Press any key"), std::string::npos);
  EXPECT_NE(out.find("Immediately Exit"), std::string::npos);
  EXPECT_EQ(tmux.Screen().find("Press any key"), std::string::npos);
  EXPECT_NE(ReadFile(dir.File("l.txt")).find("Immediately Exit"), std::string::npos);
}

}  // namespace
