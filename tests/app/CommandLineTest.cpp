// End-to-end runs of the zkaccess executable: console, log file, error file and
// exit status.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <unistd.h>

#include "AppRun.h"
#include "tests/support/TestSupport.h"

using apptest::FileExists;
using apptest::ReadFile;
using apptest::RunApp;

namespace {

// One row is one run of the program in a new directory, and the Run test below checks every field.
// The members from logAbsent on have defaults, so a row may stop after logLacks. They are filled
// by position, so a new member belongs at the end, with a default; anywhere else it shifts the
// values of the rows.
struct CliCase {
  const char* name;
  std::vector<std::string> args;
  // Pairs of file name and content. The names are relative to the run's directory, which is how
  // "-cmd s.txt" finds its script.
  std::vector<std::pair<std::string, std::string>> files;  // made before the run
  // The status follows the first error of the run. A code up to 255 is passed on as it is (4 gives
  // 4, 1 gives 1), and a larger one gives 255: 955 and 1829 both end as 255, not as their low
  // byte.
  int status;
  // Pieces that must each occur somewhere in stdout; their order is not checked. A piece that
  // needs its own line carries the line feeds around it, as "\nd\n" does.
  std::vector<std::string> outHas;
  std::vector<std::string> outLacks;
  // The content is the code, a line feed and the message, with no line feed at the end, as in
  // "4\nError 4: No target name specified to copy command".
  const char* errorFile;  // exact content of e.txt; nullptr: e.txt must not exist
  std::vector<std::string> logHas;    // l.txt must hold these (when any)
  std::vector<std::string> logLacks;
  // Needs its own flag because the log is read only when logHas or logLacks has entries, so two
  // empty lists say nothing about whether the file exists.
  bool logAbsent = false;             // l.txt must not exist
  std::vector<std::string> errHas = {};   // standard error must hold these; none: it stays empty
};

const std::string kScriptLf =
    "# a comment\n"
    "; another comment\n"
    "// and another\n"
    "\n"
    "   echo = two words  \n"
    "echo=x\n"
    "log-commands=yes\n"
    "echo \"quoted\" tail\n"
    "  # indented comment\n"
    "silent = maybe\n"
    "echo not reached\n";

std::string Crlf(const std::string& s) {
  std::string r;
  for (char c : s) {
    if (c == '\n') r += '\r';
    r += c;
  }
  return r;
}

// An argument or a script line may be 2,047 characters long; past that it is refused.
std::string Chars(char c, size_t n) { return std::string(n, c); }
// A script line whose first 2,047 characters are an echo and whose rest reads as a
// command of its own.
const std::string kLongEchoLine = zktest::Cat({"echo ", Chars('y', 2042), "echo TAIL-RAN"});

// The table is built on the first call and copies kScriptLf and kLongEchoLine, which stand above
// it in this file and so are initialised earlier. Command names are checked in a first pass,
// before anything runs: rows with an unknown name expect 255 and no output from an echo in front
// of it. Other errors appear only when their command is reached, so earlier output is expected
// there. For the length limit, "echo " plus 2,042 characters is 2,047 and passes, while two words
// of 1,100 joined by a blank make 2,201 and are refused.
const std::vector<CliCase>& Cases() {
  static const std::vector<CliCase> cases = {
      {"NoArgumentsPrintsUsage", {}, {}, 0,
       {"Usage:\n\tzkaccess <cmds>\nuse /help for more details\n"}, {"Error"}, nullptr, {}, {}},
      {"UnknownCommandStopsBeforeAnythingRuns",
       {"-log-file", "l.txt", "-echo", "before", "-bogus", "x"}, {}, 255,
       {},
       {"before"}, nullptr, {}, {}, true, {"Error 1829: Unknown command: \"bogus x\"\n", "Aborting due to previous error\n"}},
      {"ErrorFileNotOpenedWhenPassOneFails",
       {"-error-file", "e.txt", "-bogus"}, {}, 255, {},
       {}, nullptr, {}, {}, false, {"Error 1829: Unknown command: \"bogus\""}},
      {"StrayWordBeforeFirstCommand", {"stray", "-echo", "x"}, {}, 255,
       {"Usage:\n\tzkaccess <cmds>"},
       {"\nx\n"}, nullptr, {}, {}, false, {"Error 1829: Unknown command line argument \"stray\"\n"}},
      {"SlashWordThatIsNoCommandIsStray", {"/tmp/out", "-echo", "x"}, {}, 255,
       {}, {}, nullptr, {}, {}, false, {"Error 1829: Unknown command line argument \"/tmp/out\""}},
      {"SlashCommandAndSlashPathArgument", {"/echo", "/tmp/out", "/PRN", "b"}, {}, 0,
       {"/tmp/out\n", "b\n"}, {"Error"}, nullptr, {}, {}},
      {"BadYesNoWord",
       {"-error-file", "e.txt", "-log-file", "l.txt", "-echo", "one", "-silent", "maybe", "-echo",
        "two"},
       {}, 255,
       {"one\n"},
       {"two"}, "955\nError 955: \"maybe\" is not a valid argument for Silent command",
       {"Log file created: ", "one\n", "Error 955: \"maybe\" is not a valid argument",
        "Log file closed: "},
       {"two", "Aborting"}, false, {"Error 955: \"maybe\" is not a valid argument for Silent command\n", "Aborting due to previous error\n"}},
      {"IgnoredErrorsGoOnAndFirstErrorStays",
       {"-ignore-errors", "-error-file", "e.txt", "-echo", "one", "-silent", "maybe", "-log-file",
        "", "-echo", "two"},
       {}, 255,
       {"one\n", "two\n"},
       {"Aborting"}, "955\nError 955: \"maybe\" is not a valid argument for Silent command", {},
       {}, false, {"Error 955: \"maybe\" is not", "Error 955: Log command requires an argument"}},
      {"MissingScript", {"-error-file", "e.txt", "-script-file", "nothere.txt"}, {}, 255,
       {}, {},
       "958\nError 958: Unable to open Script file \"nothere.txt\"", {}, {}, false, {"Error 958: Unable to open Script file \"nothere.txt\""}},
      {"ScriptThatIsADirectory", {"-error-file", "e.txt", "-script-file", "."}, {}, 255,
       {}, {},
       "958\nError 958: Unable to open Script file \".\"", {}, {}, false, {"Error 958: Unable to open Script file \".\""}},
      {"ScriptWithoutArgument", {"-error-file", "e.txt", "-script-file"}, {}, 255,
       {}, {},
       "955\nError 955: Script-File command requires an argument", {}, {}, false, {"Error 955: Script-File command requires an argument"}},
      {"UnwritableLogFile", {"-error-file", "e.txt", "-log-file", "nodir/x.log"}, {}, 255,
       {}, {},
       "957\nError 957: Unable to open log file \"nodir/x.log\"", {}, {}, false, {"Error 957: Unable to open log file \"nodir/x.log\""}},
      {"UnwritableErrorFile", {"-error-file", "nodir/e.txt"}, {}, 255,
       {}, {}, nullptr, {}, {}, false, {"Error 966: Unable to open Error file \"nodir/e.txt\""}},
      {"ErrorFileNameTooLong", {"-error-file", std::string(520, 'n')}, {}, 255,
       {}, {}, nullptr, {}, {}, false, {"Error 966: Name of Error file is too long ("}},
      {"CleanRunLeavesNoErrorFile", {"-error-file", "e.txt", "-echo", "fine"}, {}, 0, {"fine\n"},
       {"Error"}, nullptr, {}, {}},
      {"CodeBelow255IsTheExitStatus", {"-error-file", "e.txt", "-copy", "a"}, {}, 4,
       {}, {},
       "4\nError 4: No target name specified to copy command", {}, {}, false, {"Error 4: No target name specified to copy command"}},
      {"AlternateNameRunsTheCommand", {"-error-file", "e.txt", "-cp", "a"}, {}, 4,
       {}, {},
       "4\nError 4: No target name specified to copy command", {}, {}, false, {"Error 4: No target name specified to copy command"}},
      {"NameMatchingCaseDashesAlternateShort",
       {"-LOG_COMMANDS", "-ECHO", "a", "-print", "b", "-PRN", "c", "-IgnoreErrors=no", "-ign=no",
        "-logcommands", "no", "-echo", "d"},
       {}, 0,
       {"Executing \"ECHO a\"\na\n", "Executing \"print b\"\nb\n", "Executing \"PRN c\"\nc\n",
        "Executing \"IgnoreErrors=no\"", "Executing \"ign=no\"", "Executing \"logcommands no\"",
        "\nd\n"},
       {"Executing \"echo d\"", "Error 1829", "Aborting"}, nullptr, {}, {}},
      {"DashWhereTableHasNone", {"-e-cho", "x"}, {}, 255,
       {}, {}, nullptr, {}, {}, false, {"Error 1829: Unknown command: \"e-cho x\""}},
      {"TwoDashesAgainstOne", {"-validate-cmd", "copy", "cp", "-over--write"}, {}, 255,
       {}, {"equivalent"}, nullptr, {}, {}, false, {"Error 1829: Unknown command: \"over--write\""}},
      {"ValidateMatchesEveryForm",
       {"-validate-cmd", "over-write,", "OVER_WRITE", "overwrite,OverWrite", "ovw", "replace",
        "-vld", "xdir", "exclude-dir", "-validate", "x-wildcard", "exclude-wc", "xwc",
        "-validate-cmd", "attr", "attributes", "-vld", "'help'", "?", "h"},
       {}, 0,
       {"Commands \"over-write\" and \"OVER_WRITE\" are equivalent",
        "Commands \"over-write\" and \"overwrite\" are equivalent",
        "Commands \"over-write\" and \"OverWrite\" are equivalent",
        "Commands \"over-write\" and \"ovw\" are equivalent",
        "Commands \"over-write\" and \"replace\" are equivalent",
        "Commands \"xdir\" and \"exclude-dir\" are equivalent",
        "Commands \"x-wildcard\" and \"xwc\" are equivalent",
        "Commands \"attr\" and \"attributes\" are equivalent",
        "Commands \"help\" and \"?\" are equivalent", "Commands \"help\" and \"h\" are equivalent",
        "Warning: \"OVER_WRITE\" may be missing a leading \"-\" or \"/\"\n"},
       {"Error", "Aborting"}, nullptr, {}, {}},
      {"ValidateNotEquivalent", {"-error-file", "e.txt", "-validate-cmd", "copy", "move"}, {}, 4,
       {}, {},
       "4\nError 4: Commands \"copy\" and \"move\" are not equivalent", {}, {}, false, {"Error 4: Commands \"copy\" and \"move\" are not equivalent"}},
      {"ValidateOneName", {"-validate-cmd", "copy"}, {}, 255,
       {}, {}, nullptr, {},
       {}, false, {"Error 955: validate-cmd command should specify two or more commands"}},
      {"ValidateUnknownName", {"-validate-cmd", "copy", "nosuch"}, {}, 1,
       {}, {}, nullptr, {}, {}, false, {"Error 1: validate-cmd command: \"nosuch\" is not a valid command"}},
      {"ValidateSplitterError", {"-validate-cmd", "copy", "'cp"}, {}, 255,
       {},
       {}, nullptr, {}, {}, false, {"Error 955: Matching ' not found in \"copy 'cp\"", "Error 955: Error parsing arguments to validate-cmd command"}},
      {"ScriptCommentsEqualsArgumentsAndLineNumbers",
       {"-error-file", "e.txt", "-script-file", "s.txt", "-echo", "after"}, {{"s.txt", kScriptLf}},
       255,
       {"two words\nx\n", "Executing \"echo \"quoted\" tail\"\nquoted tail\n", "Executing \"silent = maybe\"\n"},
       {"not reached", "after", "comment"},
       "955\nError 955: \"maybe\" is not a valid argument for Silent command", {}, {}, false,
       {"Error 955: \"maybe\" is not a valid argument for Silent",
        "\tError occurred at line 10 in script file \"s.txt\"\n"}},
      {"ScriptWithCrlfLineEnds", {"-error-file", "e.txt", "-cmd", "s.txt"},
       {{"s.txt", Crlf(kScriptLf)}}, 255,
       {"two words\nx\n", "Executing \"echo \"quoted\" tail\"\nquoted tail\n"},
       {"not reached", "\r\n"},
       "955\nError 955: \"maybe\" is not a valid argument for Silent command", {}, {}, false, {"\tError occurred at line 10 in script file \"s.txt\"\n"}},
      {"ScriptPassOneStopsOnUnknownName", {"-script", "s.txt"},
       {{"s.txt", "echo first\n\nnosuch thing\necho last\n"}}, 255,
       {},
       {"first", "last"}, nullptr, {}, {}, false, {"Error 1829: Unknown command: \"nosuch thing\"", "\tError occurred at line 3 in script file \"s.txt\""}},
      {"ScriptIgnoringErrorsGoesOn", {"-ignore-errors", "-error-file", "e.txt", "-cmd", "s.txt"},
       {{"s.txt", "echo first\nsilent bad\necho second\nlog-commands bad2\necho third\n"}}, 255,
       {"first\n", "second\n", "third\n"},
       {"Aborting"}, "955\nError 955: \"bad\" is not a valid argument for Silent command", {},
       {}, false, {"\tError occurred at line 2 in script file \"s.txt\"", "\tError occurred at line 4 in script file \"s.txt\""}},
      {"ExitEndsScriptAndRun", {"-error-file", "e.txt", "-cmd", "s.txt", "-echo", "after"},
       {{"s.txt", "echo in\nexit\necho not\n"}}, 0,
       {"in\n"}, {"not", "after"}, nullptr,
       {}, {}, false, {"\tError occurred at line 2 in script file \"s.txt\""}},
      {"ExitOnCommandLine", {"-ignore-errors", "-echo", "a", "-exit", "-echo", "b"}, {}, 0,
       {"a\n"}, {"\nb\n", "Aborting"}, nullptr, {}, {}},
      {"SelfRunningScriptStopsAtDepth", {"-error-file", "e.txt", "-cmd", "self.txt"},
       {{"self.txt", "script-file self.txt\n"}}, 255,
       {}, {},
       "958\nError 958: Script files nested too deeply (self.txt)", {}, {}, false, {"Error 958: Script files nested too deeply (self.txt)"}},
      {"EchoPrintsTextNotFormat", {"-echo", "%s%n%d %% 100%"}, {}, 0, {"%s%n%d %% 100%\n"},
       {"Error"}, nullptr, {}, {}},
      {"EchoQuotes", {"-log-commands", "-echo", "'a b'", "-echo", "\"open", "-echo", "it's here", "-echo"},
       {}, 0,
       {"Executing \"echo \"'a b'\"\"\n'a b'\n", "\"open\n",
        "Executing \"echo \"it's here\"\"\nit's here\n", "Executing \"echo\"\n\n"},
       {}, nullptr, {}, {}},
      {"ArgumentWithBlankIsQuoted", {"-log-commands", "-echo", "a b", "c"}, {}, 0,
       {"Executing \"echo 'a b' c\"\na b c\n"}, {}, nullptr, {}, {}},
      {"MissingDashWarning", {"-echo", "help"}, {}, 0,
       {"Warning: \"help\" may be missing a leading \"-\" or \"/\"\n", "\nhelp\n"},
       {"Usage"}, nullptr, {}, {}},
      {"SilentHidesTextButNotErrors",
       {"-log-file", "l.txt", "-silent", "-echo", "hidden", "-log-file", "m.txt", "-silent",
        "maybe"},
       {}, 255, {},
       {"hidden"}, nullptr, {"hidden\n", "Log file closed: "}, {"maybe"}, false, {"Error 955: \"maybe\" is not a valid argument", "Aborting due to previous error"}},
      {"HelpWithBadArgument", {"-help", "abc"}, {}, 255,
       {}, {"Usage"},
       nullptr, {}, {}, false, {"Error 955: Help command may only specify number of lines to display"}},
      {"HelpWithHiddenCommands", {"-help", "30+"}, {}, 0,
       {"  -x-wildcard     | -xwc=<mask>      Exclude files using wildcards\n",
        "  -validate-cmd   | -vld=<cmd-list>  Verify that commands are equivalent\n"},
       {"Press any key"}, nullptr, {}, {}},
      {"EchoOfTheLongestArgument", {"-echo", Chars('x', 2047)}, {}, 0, {Chars('x', 2047) + "\n"},
       {"Error"}, nullptr, {}, {}},
      {"EchoOfTheLongestArgumentLosesItsQuotes",
       {"-echo", zktest::Cat({"'", Chars('q', 2045), "'"})}, {}, 0, {Chars('q', 2045) + "\n"},
       {"'"}, nullptr, {}, {}},
      {"ArgumentPastTheLimitIsRefusedAndStopsTheRun",
       {"-error-file", "e.txt", "-echo", "before", "-echo", Chars('x', 2048), "-echo", "after"}, {},
       4, {"before\n"}, {"xxxxxxxx", "after"},
       "4\nError 4: The argument of command \"echo\" is longer than 2,047 characters", {}, {},
       false,
       {"Error 4: The argument of command \"echo\" is longer than 2,047 characters\n",
        "Aborting due to previous error\n"}},
      {"ArgumentOfJoinedWordsPastTheLimitWithErrorsIgnored",
       {"-ignore-errors", "-echo", Chars('a', 1100), Chars('b', 1100), "-echo", "after"}, {}, 4,
       {"after\n"}, {"aaaaaaaa", "bbbbbbbb", "Aborting"}, nullptr, {}, {}, false,
       {"Error 4: The argument of command \"echo\" is longer than 2,047 characters\n"}},
      {"ScriptLinePastTheLimitRunsNoPieceOfIt",
       {"-ignore-errors", "-error-file", "e.txt", "-cmd", "s.txt"},
       {{"s.txt", "echo first\n" + kLongEchoLine + "\nsilent bad\necho last\n"}}, 4,
       {"first\n", "last\n"}, {"TAIL-RAN", "yyyyyyyy"},
       "4\nError 4: The line of command \"echo\" is longer than 2,047 characters", {}, {}, false,
       {"Error 4: The line of command \"echo\" is longer than 2,047 characters\n",
        "\tError occurred at line 2 in script file \"s.txt\"\n",
        "\tError occurred at line 3 in script file \"s.txt\"\n"}},
      {"ScriptLineOfBlanksPastTheLimitStopsTheRun", {"-cmd", "s.txt", "-echo", "after"},
       {{"s.txt", zktest::Cat({"echo first\n", Chars(' ', 2100), "echo TAIL-RAN\necho last\n"})}},
       4, {"first\n"}, {"TAIL-RAN", "last", "after"}, nullptr, {}, {}, false,
       {"Error 4: The line is longer than 2,047 characters\n",
        "\tError occurred at line 2 in script file \"s.txt\"\n",
        "Aborting due to previous error\n"}},
      {"ScriptLinePastTheLimitWithUnknownNameStopsPassOne", {"-cmd", "s.txt"},
       {{"s.txt", zktest::Cat({"echo first\nbogus ", Chars('k', 2100), "\n"})}}, 255, {},
       {"first"}, nullptr, {}, {}, false,
       {"Error 1829: Unknown command: \"bogus kkkk",
        "\tError occurred at line 2 in script file \"s.txt\"\n"}},
      {"ScriptCommentPastTheLimitIsSkipped", {"-cmd", "s.txt"},
       {{"s.txt", zktest::Cat({"# ", Chars('c', 3000), " echo TAIL-RAN\necho last\n"})}}, 0,
       {"last\n"}, {"TAIL-RAN", "ccccccccc"}, nullptr, {}, {}},
      {"ScriptLinesOfTheLongestLength", {"-cmd", "s.txt"},
       {{"s.txt", zktest::Cat({"echo ", Chars('k', 2042), "\r\necho ", Chars('l', 2042),
                                "\necho ", Chars('m', 2042)})}},
       0, {Chars('k', 2042) + "\n", Chars('l', 2042) + "\n", Chars('m', 2042) + "\n"}, {"\r"},
       nullptr, {}, {}},
  };
  // The caller gets a reference to the one static table, which lives until the program ends.
  return cases;
}

// GoogleTest finds this overload through the namespace of CliCase, so both must stay in the same
// one. Without it a failing row would be printed as a dump of the object's bytes instead of its
// name.
void PrintTo(const CliCase& c, std::ostream* os) { *os << c.name; }

// The fixture holds no state. Each row makes its own directory in the test body, so a log or error
// file left by one row cannot satisfy another.
class CommandLine : public ::testing::TestWithParam<CliCase> {};

TEST_P(CommandLine, Run) {
  const CliCase& c = GetParam();
  zktest::TempDir dir;
  // The scripts must exist before the program starts, because its first pass already reads them to
  // check the command names.
  for (const auto& f : c.files) apptest::WriteFile(dir.File(f.first), f.second);
  // The run takes place inside dir, so the relative names e.txt, l.txt and s.txt in the rows all
  // land there.
  apptest::AppResult r = RunApp(dir.path(), c.args);
  EXPECT_EQ(r.status, c.status) << r.out;
  // The whole output is added to each message, since a missing piece alone does not show how far
  // the run came.
  for (const auto& s : c.outHas) EXPECT_NE(r.out.find(s), std::string::npos) << s << "\n---\n" << r.out;
  for (const auto& s : c.outLacks) EXPECT_EQ(r.out.find(s), std::string::npos) << s << "\n---\n" << r.out;
  for (const auto& s : c.errHas) EXPECT_NE(r.err.find(s), std::string::npos) << s << "\n---\n" << r.err;
  // A row without errHas demands an empty stderr, so an unexpected error or warning there fails it
  // even when status and stdout match.
  if (c.errHas.empty()) {
    EXPECT_EQ(r.err, "");
  }
  if (c.errorFile) {
    // Stops the row here when the file is missing, so that the comparison below is made only on a
    // file that exists.
    ASSERT_TRUE(FileExists(dir.File("e.txt")));
    // The comparison is exact, so it also shows that later errors are not added. In the row with
    // ignored errors the second one, from log-file, appears on stderr but not here.
    EXPECT_EQ(ReadFile(dir.File("e.txt")), c.errorFile);
  } else {
    // This covers rows that never name an error file as well as those that name one and expect
    // none: a clean run, and a run whose first pass fails before the error-file command is carried
    // out.
    EXPECT_FALSE(FileExists(dir.File("e.txt")));
  }
  if (c.logAbsent) {
    EXPECT_FALSE(FileExists(dir.File("l.txt")));
  }
  // Only l.txt is read. The silent row opens m.txt as a second log before its bad word, so "maybe"
  // must be missing from l.txt, while the hidden echo must be in it.
  if (!c.logHas.empty() || !c.logLacks.empty()) {
    std::string log = ReadFile(dir.File("l.txt"));
    for (const auto& s : c.logHas) EXPECT_NE(log.find(s), std::string::npos) << s << "\n---\n" << log;
    for (const auto& s : c.logLacks) EXPECT_EQ(log.find(s), std::string::npos) << s << "\n---\n" << log;
  }
}

// The row's name becomes part of the test's name, so it must be unique in the table and made of
// letters and digits only.
INSTANTIATE_TEST_SUITE_P(Cases, CommandLine, ::testing::ValuesIn(Cases()),
                         [](const auto& info) { return std::string(info.param.name); });

// A chain of 16 scripts runs; a 17th inside them is refused.
TEST(ScriptNesting, SixteenLevelsRunSeventeenthIsRefused) {
  // Both chains share this directory and are kept apart by their prefix: t1.txt to t16.txt and
  // s1.txt to s17.txt.
  zktest::TempDir dir;
  for (int depth : {16, 17}) {
    std::string prefix = depth == 16 ? "t" : "s";
    for (int i = 1; i <= depth; ++i) {
      // Every script but the last starts the next one. The last gets an empty string, so the
      // 16-script chain ends by itself without an error.
      std::string next =
          i < depth ? "script-file " + prefix + std::to_string(i + 1) + ".txt\n" : "";
      apptest::WriteFile(dir.File(prefix + std::to_string(i) + ".txt"),
                         "echo level " + std::to_string(i) + "\n" + next);
    }
  }
  apptest::AppResult ok = RunApp(dir.path(), {"-error-file", "e.txt", "-cmd", "t1.txt"});
  EXPECT_EQ(ok.status, 0) << ok.out;
  EXPECT_NE(ok.out.find("level 16\n"), std::string::npos) << ok.out;
  // An error file is expected only after an error, so its absence shows that the depth of 16
  // raised none.
  EXPECT_FALSE(FileExists(dir.File("e.txt")));

  apptest::AppResult deep = RunApp(dir.path(), {"-error-file", "e.txt", "-cmd", "s1.txt"});
  EXPECT_EQ(deep.status, 255) << deep.out;
  // The sixteenth script still runs its echo; what is refused is its call of s17.txt, so "level
  // 17" must not appear.
  EXPECT_NE(deep.out.find("level 16\n"), std::string::npos) << deep.out;
  EXPECT_EQ(deep.out.find("level 17"), std::string::npos) << deep.out;
  EXPECT_NE(deep.err.find("\tError occurred at line 2 in script file \"s16.txt\""),
            std::string::npos);
  // The message names the script that was refused, s17.txt, while the line report on stderr names
  // its caller, s16.txt. Code 958 is above 255, hence the exit status 255.
  EXPECT_EQ(ReadFile(dir.File("e.txt")), "958\nError 958: Script files nested too deeply (s17.txt)");
}

// log-file given twice: the first log is closed with its closing line, both exist.
TEST(LogFile, SecondLogClosesFirst) {
  zktest::TempDir dir;
  apptest::AppResult r =
      RunApp(dir.path(), {"-log-file", "a.txt", "-echo", "one", "-log-file", "b.txt", "-echo", "two"});
  EXPECT_EQ(r.status, 0);
  std::string a = ReadFile(dir.File("a.txt"));
  std::string b = ReadFile(dir.File("b.txt"));
  // ctime text under TZ=UTC: "Log file created: Www Mmm dd hh:mm:ss yyyy\n\n".
  EXPECT_EQ(a.rfind("Log file created: ", 0), 0u) << a;
  // The two line feeds are the end of the heading and its empty line. The echoed text must follow
  // directly, and the closing line directly after it, so nothing else may be logged between them.
  EXPECT_NE(a.find("\n\none\nLog file closed: "), std::string::npos) << a;
  // The second log-file command closes a.txt before the next echo runs, so that text may go to
  // b.txt only.
  EXPECT_EQ(a.find("two"), std::string::npos);
  EXPECT_NE(b.find("\n\ntwo\nLog file closed: "), std::string::npos) << b;
  // The closing line is followed by an empty line, like the heading, so the log ends in two line
  // feeds.
  EXPECT_EQ(b.substr(b.size() - 2), "\n\n");
}

// error-file given twice before any error: the first stays empty; the second holds
// only the first of two errors.
TEST(ErrorFile, ReplacedFileStaysEmptyAndOnlyFirstErrorIsKept) {
  zktest::TempDir dir;
  apptest::AppResult r = RunApp(dir.path(), {"-ignore-errors", "-error-file", "a.txt", "-error-file",
                                             "b.txt", "-silent", "x1", "-silent", "x2"});
  EXPECT_EQ(r.status, 255);
  EXPECT_TRUE(FileExists(dir.File("a.txt")));
  // The file is created when its command runs, not when an error comes. No error had happened
  // before b.txt replaced it, so it exists with no content.
  EXPECT_EQ(ReadFile(dir.File("a.txt")), "");
  EXPECT_EQ(ReadFile(dir.File("b.txt")),
            "955\nError 955: \"x1\" is not a valid argument for Silent command");
  // The second error is still shown on stderr. Only the error file is limited to the first one.
  EXPECT_NE(r.err.find("\"x2\" is not a valid"), std::string::npos);
}

// A path holding a blank reaches the file as typed (the driver's quotes are removed).
TEST(LogFile, PathWithBlank) {
  zktest::TempDir dir;
  // The name is passed as one word with a blank in it. If it were split, the log would be called
  // "my" and the check for "my log.txt" would fail.
  apptest::AppResult r = RunApp(dir.path(), {"-log-file", "my log.txt", "-echo", "x"});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_TRUE(FileExists(dir.File("my log.txt")));
  EXPECT_NE(ReadFile(dir.File("my log.txt")).find("\nx\n"), std::string::npos);
}

// The whole help screen: header, the 40 shown entries in table order, the trailer.
TEST(Help, Layout) {
  zktest::TempDir dir;
  apptest::AppResult r = RunApp(dir.path(), {"-help"});
  // The checks below compare slices of the output, which mean nothing when the run failed, so the
  // test stops here in that case.
  ASSERT_EQ(r.status, 0);
  // The text is compared to the character, blanks included, so a change in the column widths or in
  // the order of the first five commands shows up here.
  const std::string head =
      "Usage:\n\tzkaccess <command>\nValid <commands> are (long form or equivalent short form):\n"
      "  -script-file    | -cmd=<file>      Read commands from a script file\n"
      "  -error-file     | -err=<file>      Record exit status to file\n"
      "  -log-file       | -log=<file>      Log information to file\n"
      "  -version        | -ver             Show version information\n"
      "  -silent         | -sil=<yes/no>    Silent mode                   {default:no}\n";
  EXPECT_EQ(r.out.substr(0, head.size()), head) << r.out;
  const std::string tail =
      "  -mkdir          | -md =<dir>       Create a directory\n";
  EXPECT_NE(r.out.find(tail), std::string::npos);
  const std::string trailer =
      "  -partition-info | -inf             Show partition information\n"
      "  -help           | -?               Print this help screen\n"
      "  -exit           | -die             Immediately Exit\n"
      "<commands> are not case sensitive. Embedded minus signs, \"-\", may be omitted.\n"
      "On the command line, <command> may be preceded by \"/\" instead of \"-\".\n"
      "In script files, no more than one <command> can appear on each line, and these\n"
      "<commands> cannot be preceded by a \"/\" or \"-\".\n";
  // Must come before the next line: the sizes are unsigned, so with a shorter output the
  // subtraction would wrap round to a huge position and substr would throw.
  ASSERT_GE(r.out.size(), trailer.size());
  EXPECT_EQ(r.out.substr(r.out.size() - trailer.size()), trailer) << r.out;
  size_t entries = 0;
  // An entry is a line that starts with two blanks and a dash. The search begins at the line feed
  // before it, so the first entry is counted through the end of the heading. The step by one moves
  // past the match just found; without it the loop would find the same entry for ever.
  for (size_t at = 0; (at = r.out.find("\n  -", at)) != std::string::npos; ++at) ++entries;
  EXPECT_EQ(entries, 40u);
  // Commands that plain help leaves out. Some names carry a blank at the end to mark where the
  // name stops: "-attr " does not match a longer name such as "-attributes".
  for (const char* hidden : {"x-wildcard", "exclude-attr ", "no-exclude", "-attr ", "log-commands",
                             "-engine ", "timing", "engine-init", "disk-cache", "validate-cmd"}) {
    EXPECT_EQ(r.out.find(hidden), std::string::npos) << hidden;
  }
  // The same in the log file.
  apptest::AppResult logged = RunApp(dir.path(), {"-log-file", "l.txt", "-help"});
  EXPECT_EQ(logged.status, 0);
  std::string log = ReadFile(dir.File("l.txt"));
  // The trailer is the last part printed, so finding it in the log shows that the help text got
  // there up to its end.
  EXPECT_NE(log.find(trailer), std::string::npos) << log;
}

// The program name is the last element of the path, split at "/" and "\", and
// loses a final ".exe" or ".EXE".
TEST(ProgramName, FromTheProgramPath) {
  zktest::TempDir dir;
  struct N {
    const char* link;
    const char* shown;
  } names[] = {{"ZKTOOL.EXE", "ZKTOOL"}, {"zk.exe", "zk"}, {"zk.Exe", "zk.Exe"},
               {"a\\b\\prog", "prog"}};
  // "zk.Exe" keeps its ending because only the two spellings ".exe" and ".EXE" are removed. On
  // Linux a backslash is an ordinary character in a file name, so "a\b\prog" is a single link in
  // dir and needs no directories, yet the program shows only "prog".
  for (const auto& n : names) {
    std::string link = dir.File(n.link);
    // A link lets the same executable start under another path; the program sees the link's path
    // as its argv[0].
    ASSERT_EQ(symlink(apptest::AppPath().c_str(), link.c_str()), 0) << n.link;
    // Without arguments the program prints its usage text, which holds its own name, and exits
    // with 0.
    apptest::AppResult r = apptest::RunAppAs(dir.path(), link, {});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, std::string("Usage:\n\t") + n.shown + " <cmds>\nuse /help for more details\n");
  }
}

// An ext2 volume (paths of 4,095 bytes) whose tree mke2fs put ten levels deep: a path
// typed into it passes 2,047 characters easily, and a cut one would name another file.
class DeepExt2 : public ::testing::Test {
 protected:
  // Start and length of the partition in sectors of 512 bytes. The partition line passed to
  // MakeImage repeats both as text, so they must be changed together. The image is (2048 + 14336)
  // * 512 bytes, which is 8 MiB.
  static constexpr std::uint64_t kStart = 2048, kSects = 14336;
  zktest::TempDir dir;
  // Declared after dir because its initialiser calls dir.File, and members are initialised in the
  // order of their declaration.
  std::string image = dir.File("disk.img");
  std::string deep = "1:";  // the deepest directory with a "\" at its end: 2,013 characters
  std::string deepLinux;    // the same as debugfs names it

  // A failed ASSERT in here makes GoogleTest leave out the test body, so no test runs on a
  // half-made volume.
  void SetUp() override {
    std::string tree = dir.File("tree");
    for (int i = 0; i < 10; ++i) {
      // Each name has 1 + 1 + 198 = 200 characters, below the 255 that ext2 allows for one name.
      // The digit makes every level different.
      const std::string level = zktest::Cat({"L", std::to_string(i), Chars('d', 198)});
      deep += "\\" + level;
      deepLinux += "/" + level;
    }
    deep += "\\";
    // 2 for "1:", ten times 201 for a backslash and a name, and 1 for the last backslash make
    // 2,013. The tests add their own counts to this number to come to 2,047 or just past it, so it
    // is checked before anything else is built.
    ASSERT_EQ(deep.size(), 2013u);
    zktest::RunOk("mkdir -p " + zktest::Quote(tree + deepLinux));
    apptest::WriteFile(dir.File("a file.txt"), "the copied text\n");
    ASSERT_TRUE(zktest::RequireTool("debugfs"));
    ASSERT_TRUE(zktest::MakeImage(image, (kStart + kSects) * 512, "label: dos\n2048,14336,83\n"));
    // The -d option lets mke2fs copy the host tree into the new file system, so the deep
    // directories exist without zkaccess having made them.
    ASSERT_TRUE(zktest::MkfsExt(image, kStart, kSects,
                                "-t ext2 -O ^ext_attr,^resize_inode,^dir_index -d " +
                                    zktest::Quote(tree)));
  }
  apptest::AppResult Typed(const std::vector<std::string>& args) {
    return apptest::RunOnDisks(dir.path(), image, args);
  }
  // debugfs's answer to a request on the partition.
  std::string Debugfs(const std::string& request) {
    // The partition is cut out of the image again for each request, so the answer shows the volume
    // as the last run left it, and debugfs works on a copy and cannot change the image under test.
    const std::string part = dir.File("part.img");
    zktest::CutPartition(image, kStart, kSects, part);
    std::string out = zktest::Run("debugfs -R " + zktest::Quote(request) + " " +
                                  zktest::Quote(part) + " 2>/dev/null").output;
    // Without the tool's version line.
    if (out.rfind("debugfs ", 0) == 0) out = out.substr(out.find('\n') + 1);
    return out;
  }
  // The names in a directory, "." and ".." left out, one a line; "unreadable" when
  // debugfs lists no "." there.
  std::string Names(const std::string& linuxDir) {
    // Returns the names in the order debugfs lists them. The directory goes into the request
    // without quotes, so it must not contain a blank.
    std::string names;
    bool self = false;
    // The line feed put in front lets the search for "\n/" find the first line too.
    const std::string out = zktest::Cat({"\n", Debugfs("ls -p " + linuxDir)});
    for (size_t at = 0; (at = out.find("\n/", at)) != std::string::npos; ++at) {
      // "/inode/mode/uid/gid/name/size/"
      size_t from = at + 1;
      // The search starts on the line's leading slash, and each round moves just past the next
      // one. For "/12/040755/0/0/a.txt/5/" the five rounds stop at 12, 040755, 0, 0 and a.txt, so
      // from ends on the name.
      for (int slash = 0; slash < 5; ++slash) from = out.find('/', from) + 1;
      const std::string name = out.substr(from, out.find('/', from) - from);
      self = self || name == ".";
      if (name != "." && name != "..") names += name + "\n";
    }
    // An empty directory gives "" and a failed read gives "unreadable". Without this difference a
    // test that expects an empty directory would also pass when debugfs could not read it at all.
    return self ? names : "unreadable";
  }
  // With status 0 e2fsck found nothing wrong and changed nothing. The tests call this last, after
  // all their runs, so it covers everything they wrote.
  void ExpectClean() {
    const zktest::RunResult fsck = zktest::E2fsck(image, kStart, kSects);
    EXPECT_EQ(fsck.status, 0) << fsck.output;
  }
};

// mkdir and copy with a path of 2,100 characters are refused before they run: nothing
// is made, neither under a cut name nor whole.
TEST_F(DeepExt2, PathPastTheLimitIsRefusedAndNothingIsMade) {
  // 2,013 + 87 = 2,100 characters. Cut at 2,047 the path would still be a valid one, naming 34
  // times "n" in the deepest directory, and that is the name which must not appear.
  const std::string path = deep + Chars('n', 87);
  ASSERT_EQ(path.size(), 2100u);
  // Taken before the runs, so that the comparison at the end also finds something made by mistake
  // in the root.
  const std::string rootBefore = Names("/");
  apptest::AppResult r = Typed({"-mkdir", path});
  EXPECT_EQ(r.status, 4) << r.out;
  EXPECT_TRUE(apptest::HasErrLine(
      r, "Error 4: The argument of command \"mkdir\" is longer than 2,047 characters"))
      << r.err;
  r = Typed({"-copy", "a file.txt", path + ".txt"});
  EXPECT_EQ(r.status, 4) << r.out;
  EXPECT_TRUE(apptest::HasErrLine(
      r, "Error 4: The argument of command \"copy\" is longer than 2,047 characters"))
      << r.err;
  // Nothing is put into the deepest directory before this, so any name in it, cut or whole, would
  // come from one of the two refused commands.
  EXPECT_EQ(Names(deepLinux), "");
  EXPECT_EQ(Names("/"), rootBefore);
  ExpectClean();
}

// At the limit the path is whole: mkdir's argument of exactly 2,047 characters, and a
// copy whose two paths make 2,047.
TEST_F(DeepExt2, ArgumentOfTheLongestLengthIsWhole) {
  // 2,013 + 34 = 2,047, the longest argument that is accepted.
  const std::string dirPath = deep + Chars('m', 34);
  ASSERT_EQ(dirPath.size(), 2047u);
  apptest::AppResult r = Typed({"-mkdir", dirPath});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  // The limit counts the whole argument, not each path. The source with its quotes and the blank
  // after it takes 13 characters and the target 2,013 + 21 = 2,034, together 2,047.
  const std::string filePath = deep + Chars('f', 21);
  ASSERT_EQ(("'a file.txt' " + filePath).size(), 2047u);  // the argument as the words join
  r = Typed({"-copy", "a file.txt", filePath});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  // Both names must have their full length, since losing even one character would give a different
  // name. The directory made first is listed first.
  EXPECT_EQ(Names(deepLinux), Chars('m', 34) + "\n" + Chars('f', 21) + "\n");
  EXPECT_EQ(Debugfs("cat " + deepLinux + "/" + Chars('f', 21)), "the copied text\n");
  ExpectClean();
}

// A script line of mkdir whose 2,048th character starts "mkdir 1:\TAIL": neither the
// cut path nor the tail is made.
TEST_F(DeepExt2, ScriptLinePastTheLimitMakesNothing) {
  // "mkdir " has 6 characters, so 6 + 2,013 + 28 = 2,047. The head fills the limit exactly and
  // would be a complete command on its own.
  const std::string head = "mkdir " + deep + Chars('n', 28);
  ASSERT_EQ(head.size(), 2047u);
  // No line feed stands between head and the second mkdir, so both form one line of the script.
  // Reading it in pieces of 2,047 characters would turn it into two valid commands.
  apptest::WriteFile(dir.File("s.txt"), head + "mkdir 1:\\TAIL\necho last\n");
  const std::string rootBefore = Names("/");
  apptest::AppResult r = Typed({"-cmd", "s.txt"});
  EXPECT_EQ(r.status, 4) << r.out;
  EXPECT_TRUE(apptest::HasErrLine(
      r, "Error 4: The line of command \"mkdir\" is longer than 2,047 characters"))
      << r.err;
  // Errors are not ignored in this run, so the refused line ends the script and the echo after it
  // must not run.
  EXPECT_EQ(r.out.find("last"), std::string::npos) << r.out;
  // The cut path would leave a name here and the tail would leave "TAIL" in the root, so the two
  // directory checks cover one piece each.
  EXPECT_EQ(Names(deepLinux), "");
  EXPECT_EQ(Names("/"), rootBefore);
  ExpectClean();
}

}  // namespace
