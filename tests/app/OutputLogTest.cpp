// Console, log and error-file output off and on a terminal, and its text encoding.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "AppRun.h"
#include "app/OutputLog.h"
#include "tests/support/TestSupport.h"

namespace {

using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;

std::string Clear() { return std::string(79, ' ') + "\r"; }

// Every kind of print once; the log file gets what it gets in both modes.
std::string PrintAll(OUTPUT_LOG& log) {
  CaptureStdout();
  log.PrintLine("line %d", 1);
  log.PrintStatus("%s", "status\r");
  log.PrintStatusForced("%s", "forced\r");
  log.PrintRawForced("%s", "raw\r");
  log.PrintStatus("%s", "");
  log.PrintStatus("%s\n", "warning stays");
  log.PrintBegin("%s", "begin ");
  log.PrintMore("%s", "more ");
  log.PrintEnd("%s", "end");
  return GetCapturedStdout();
}

TEST(OutputLog, RedrawsOnlyOnATerminal) {
  zktest::TempDir dir;
  const std::string lines = "line 1\nwarning stays\nbegin more end\n";
  struct {
    u8 redraws;
    std::string console;
  } cases[] = {
      {0, lines},
      {1, Clear() + "line 1\n" + Clear() + "status\r" + Clear() + "forced\rraw\r" + Clear() +
              Clear() + "warning stays\n" + Clear() + "begin more end\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.redraws));
    const std::string logPath = dir.File("log" + std::to_string(c.redraws) + ".txt");
    std::string logText;
    {
      OUTPUT_LOG log("zkaccess");
      log.redraws = c.redraws;
      ASSERT_EQ(log.CmdLogFile(logPath.c_str()), 0u);
      EXPECT_EQ(PrintAll(log), c.console);
      ASSERT_EQ(log.CmdLogFile(""), 0u);
      logText = apptest::ReadFile(logPath);
    }
    // The log holds the lines that stay, whatever the console is.
    size_t first = logText.find("\n\n") + 2;  // after "Log file created: <ctime>\n"
    size_t last = logText.rfind("Log file closed:");
    ASSERT_NE(last, std::string::npos) << logText;
    EXPECT_EQ(logText.substr(first, last - first), "line 1\nbegin more end\n");
  }
}

TEST(OutputLog, Utf8TextLeavesUnchanged) {
  zktest::TempDir dir;
  const std::string logPath = dir.File("log.txt"), errorPath = dir.File("err.txt");
  std::string out, err;
  {
    OUTPUT_LOG log("zkaccess");
    log.redraws = 0;
    ASSERT_EQ(log.CmdLogFile(logPath.c_str()), 0u);
    ASSERT_EQ(log.CmdErrorFile(errorPath.c_str()), 0u);
    CaptureStdout();
    testing::internal::CaptureStderr();
    // "café über 5€": names and texts are UTF-8 inside the program.
    log.PrintLine("%s", "caf\xC3\xA9 \xC3\xBC" "ber 5\xE2\x82\xAC");
    log.ErrorMessage(504, "No file \"%s\"", "\xC3\xA9t\xC3\xA9");
    err = testing::internal::GetCapturedStderr();
    out = GetCapturedStdout();
  }
  EXPECT_EQ(out, "caf\xC3\xA9 \xC3\xBC" "ber 5\xE2\x82\xAC\n");
  EXPECT_EQ(err, "Error 504: No file \"\xC3\xA9t\xC3\xA9\"\n");
  EXPECT_NE(apptest::ReadFile(logPath).find("caf\xC3\xA9 \xC3\xBC" "ber 5\xE2\x82\xAC\n"),
            std::string::npos);
  EXPECT_EQ(apptest::ReadFile(errorPath), "504\nError 504: No file \"\xC3\xA9t\xC3\xA9\"");
}

// An error file that saw no error goes at the end; a device named as the error
// file (say /dev/null) is written to, never removed.
TEST(OutputLog, ErrorFileWithoutErrorGoesOnlyWhenItIsARegularFile) {
  zktest::TempDir dir;
  const std::string regular = dir.File("err.txt"), device = dir.File("null");
  if (mknod(device.c_str(), S_IFCHR | 0666, makedev(1, 3)) != 0) GTEST_SKIP() << "mknod needs root";
  for (const std::string& path : {regular, device}) {
    {
      OUTPUT_LOG log("zkaccess");
      log.redraws = 0;
      ASSERT_EQ(log.CmdErrorFile(path.c_str()), 0u) << path;
    }
    struct stat st {};
    if (path == regular) {
      EXPECT_NE(lstat(path.c_str(), &st), 0) << "left behind: " << path;
    } else {
      ASSERT_EQ(lstat(path.c_str(), &st), 0) << "removed: " << path;
      EXPECT_TRUE(S_ISCHR(st.st_mode));
    }
  }
}

// ---- End to end, as typed in bash ----

std::string Sbin(const std::string& command) {
  return "PATH=$PATH:/sbin:/usr/sbin MTOOLS_SKIP_CHECK=1 " + command;
}

// A FAT32 stick image with a few files; the command line that runs zkaccess on it.
struct Stick {
  zktest::TempDir dir;
  std::string image = dir.File("stick.img");
  Stick() {
    zktest::RunOk(Sbin("mkfs.fat -C -F 32 " + zktest::Quote(image) + " 65536") + " >/dev/null");
    apptest::WriteFile(dir.File("a.txt"), std::string(300000, 'a'));
    zktest::RunOk(Sbin("mmd -i " + zktest::Quote(image) + " ::/sub && mcopy -i " +
                       zktest::Quote(image) + " " + zktest::Quote(dir.File("a.txt")) + " ::/sub/"));
  }
  std::string Line(const std::string& args) {
    return "cd " + zktest::Quote(dir.path()) + " && TZ=UTC ZK_STATE=" +
           zktest::Quote(dir.File("state")) + " ZK_DISKS=" + zktest::Quote(image) + " " +
           zktest::Quote(apptest::AppPath()) + " " + args;
  }
};

bool OnlyLinesThatStay(const std::string& out) {
  if (out.find('\r') != std::string::npos || out.find("Initializing...") != std::string::npos) {
    return false;
  }
  size_t start = 0;
  for (size_t nl; (nl = out.find('\n', start)) != std::string::npos; start = nl + 1) {
    // A line of blanks only (an empty line is a line of its own).
    if (nl > start && out.find_first_not_of(' ', start) >= nl) return false;
  }
  return true;
}

TEST(ConsoleOutput, PipeGetsResultLinesAndATerminalTheProgress) {
  Stick stick;
  const std::string list = stick.Line("-recursive yes -list '1:\\'");
  zktest::RunResult od = zktest::Run(list + " | od -c");
  ASSERT_EQ(od.status, 0) << od.output;
  EXPECT_EQ(od.output.find("\\r"), std::string::npos) << od.output;
  zktest::RunResult piped = zktest::Run(list + " | cat");
  EXPECT_TRUE(OnlyLinesThatStay(piped.output)) << piped.output;
  EXPECT_NE(piped.output.find("\\sub\\a.txt"), std::string::npos) << piped.output;
  // A tree copy to a file and its log: only the result lines.
  zktest::RunResult copy =
      zktest::Run(stick.Line("-log-file run.log -recursive yes -copy '1:\\' out/ > out.txt"));
  ASSERT_EQ(copy.status, 0) << copy.output;
  const std::string file = apptest::ReadFile(stick.dir.File("out.txt"));
  EXPECT_TRUE(OnlyLinesThatStay(file)) << file;
  EXPECT_NE(file.find("Copied-> Directories:1, Files:1"), std::string::npos) << file;
  EXPECT_TRUE(OnlyLinesThatStay(apptest::ReadFile(stick.dir.File("run.log"))));
  // On a terminal the status line and the progress still draw.
  ASSERT_TRUE(zktest::RequireTool("script"));
  zktest::RunResult tty = zktest::Run("script -qec " + zktest::Quote(list) + " /dev/null");
  ASSERT_EQ(tty.status, 0) << tty.output;
  EXPECT_NE(tty.output.find("Initializing...\r"), std::string::npos) << tty.output;
  zktest::RunResult ttyCopy = zktest::Run(
      "script -qec " + zktest::Quote(stick.Line("-recursive yes -copy '1:\\' again/")) + " /dev/null");
  EXPECT_NE(ttyCopy.output.find("Entire Progress:"), std::string::npos) << ttyCopy.output;
}

TEST(ConsoleOutput, Utf8NamesComeBackAsTyped) {
  Stick stick;
  const std::string name = "caf\xC3\xA9 \xC3\xBC" "ber 5\xE2\x82\xAC.txt";
  apptest::WriteFile(stick.dir.File(name), "bytes");
  // The log, error and script files are host files named as typed.
  const std::string runLog = "journal \xC3\xA9t\xC3\xA9.log", errFile = "erreur \xC3\xA9.txt";
  const std::string script = "t\xC3\xA2" "ches.txt";
  apptest::WriteFile(stick.dir.File(script), "list 1:\\\n");
  zktest::RunResult r = zktest::Run(stick.Line(
      "-log-file " + zktest::Quote(runLog) + " -error-file " + zktest::Quote(errFile) +
      " -copy " + zktest::Quote(name) + " '1:\\' -script-file " + zktest::Quote(script) +
      " -ignore-errors -copy '1:\\" + name + "x' out/ > out.txt"));
  const std::string out = apptest::ReadFile(stick.dir.File("out.txt"));
  const std::string log = apptest::ReadFile(stick.dir.File(runLog));
  const std::string err = apptest::ReadFile(stick.dir.File(errFile));
  EXPECT_NE(out.find(" \\" + name + "\n"), std::string::npos) << out;   // the listing
  EXPECT_NE(log.find(" \\" + name + "\n"), std::string::npos) << log;
  EXPECT_NE(err.find(name + "x"), std::string::npos) << err;
  // mtools sees the same name in the partition.
  EXPECT_EQ(zktest::Run(Sbin("mtype -i " + zktest::Quote(stick.image) + " " +
                             zktest::Quote("::/" + name))).output, "bytes");
  for (const std::string& file : {std::string("out.txt"), runLog, errFile}) {
    zktest::RunResult iconv = zktest::Run("iconv -f UTF-8 -t UTF-8 " +
                                          zktest::Quote(stick.dir.File(file)) + " >/dev/null");
    EXPECT_EQ(iconv.status, 0) << file << ": " << iconv.output;
  }
}

// Errors and their cause lines go to standard error, everything else to standard
// output; the log keeps both, and a terminal shows them in the order they came.
// A command line run by a shell of its own, so that its redirections stand.
std::string Own(const std::string& line) { return "sh -c " + zktest::Quote(line); }

TEST(ConsoleOutput, ErrorsReachStandardErrorAndNothingElseDoes) {
  Stick stick;
  // In a shell of its own: the runner sends the standard error of what it runs to its pipe.
  zktest::RunResult r = zktest::Run(Own(stick.Line(
      "-log-file run.log -ignore-errors -echo 'before it' -copy '1:\\no such.txt' out/ "
      "-list '1:\\sub' -script-file s.txt 2>err.txt >out.txt")));
  EXPECT_NE(r.status, 0);
  const std::string out = apptest::ReadFile(stick.dir.File("out.txt"));
  const std::string err = apptest::ReadFile(stick.dir.File("err.txt"));
  EXPECT_NE(out.find("before it\n"), std::string::npos) << out;
  EXPECT_NE(out.find("a.txt"), std::string::npos) << out;   // the listing
  EXPECT_EQ(out.find("Error"), std::string::npos) << out;
  EXPECT_NE(err.find("Error 504: "), std::string::npos) << err;
  EXPECT_NE(err.find("no such.txt"), std::string::npos) << err;
  EXPECT_NE(err.find("Error 958: Unable to open Script file \"s.txt\""), std::string::npos) << err;
  EXPECT_EQ(err.find("before it"), std::string::npos) << err;
  EXPECT_EQ(err.find("a.txt"), std::string::npos) << err;
  const std::string log = apptest::ReadFile(stick.dir.File("run.log"));
  EXPECT_NE(log.find("before it\n"), std::string::npos) << log;
  EXPECT_NE(log.find("Error 504: "), std::string::npos) << log;
  // Without -ignore-errors the abort line follows its error on standard error.
  r = zktest::Run(Own(stick.Line("-copy '1:\\no such.txt' out/ -echo after 2>err.txt >out.txt")));
  EXPECT_NE(r.status, 0);
  EXPECT_NE(apptest::ReadFile(stick.dir.File("err.txt")).find("Aborting due to previous error\n"),
            std::string::npos);
  EXPECT_EQ(apptest::ReadFile(stick.dir.File("out.txt")), "");
  // On a terminal the error still comes after the text printed before it.
  ASSERT_TRUE(zktest::RequireTool("script"));
  zktest::RunResult tty = zktest::Run(
      "script -qec " + zktest::Quote(stick.Line("-echo first -copy '1:\\no such.txt' out/")) +
      " /dev/null");
  const size_t first = tty.output.find("first");
  const size_t error = tty.output.find("Error 504");
  ASSERT_NE(first, std::string::npos) << tty.output;
  ASSERT_NE(error, std::string::npos) << tty.output;
  EXPECT_LT(first, error) << tty.output;
}

// A command that names a partition while no disk is configured says how to name one.
TEST(ConsoleOutput, AStartWithoutDisksSaysHowToNameThem) {
  zktest::TempDir dir;
  const std::string zk = "cd " + zktest::Quote(dir.path()) + " && env -u ZK_DISKS ZK_STATE=" +
                         zktest::Quote(dir.File("state")) + " " + zktest::Quote(apptest::AppPath());
  zktest::RunResult r = zktest::Run(Own(zk + " -list '1:\\' 2>err.txt >out.txt"));
  EXPECT_NE(r.status, 0);
  const std::string err = apptest::ReadFile(dir.File("err.txt"));
  EXPECT_NE(err.find("Error 4: "), std::string::npos) << err;
  EXPECT_NE(err.find("ZK_DISKS is not set"), std::string::npos) << err;
  EXPECT_NE(err.find("export ZK_DISKS="), std::string::npos) << err;
  // With a disk, a partition that is not there gets no such line.
  const std::string image = dir.File("d.img");
  zktest::RunOk(Sbin("mkfs.fat -C " + zktest::Quote(image) + " 4096") + " >/dev/null");
  r = zktest::Run(Own("cd " + zktest::Quote(dir.path()) + " && ZK_DISKS=" + zktest::Quote(image) +
                  " ZK_STATE=" + zktest::Quote(dir.File("state")) + " " +
                  zktest::Quote(apptest::AppPath()) + " -list '7:\\' 2>err.txt >out.txt"));
  EXPECT_NE(r.status, 0);
  EXPECT_EQ(apptest::ReadFile(dir.File("err.txt")).find("ZK_DISKS"), std::string::npos);
  // The program's own help says nothing of it.
  r = zktest::Run(Own(zk + " -help 2>err.txt >out.txt"));
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(apptest::ReadFile(dir.File("out.txt")).find("ZK_DISKS"), std::string::npos);
}

}  // namespace
