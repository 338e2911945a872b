// End-to-end tests of path arguments on a FAT16 partition: paths with blanks from
// the command line and from scripts, names that cannot be new entries, ":" inside
// a path, and the lower-case bits of 8.3 entries. Checked with mtools and fsck.fat;
// everything the command is not meant to touch must stay as it was.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "AppRun.h"
#include "FatImage.h"
#include "tests/support/TestSupport.h"

namespace {

using apptest::AppResult;
using apptest::FatImage;
using apptest::HasLine;
using apptest::kP2;
using apptest::Manifest;
using apptest::WriteFile;

using apptest::Contains;

// The FAT16 partition (2:) filled with a small tree whose names hold blanks.
struct FilledImage : FatImage {
  FilledImage() {
    if (!ok) return;
    const std::string src = dir.File("src");
    zktest::RunOk("mkdir -p " + zktest::Quote(src) + " && cd " + zktest::Quote(src) +
                  " && mkdir -p 'Long Directory Name' 'Empty Dir' d1/d2 'd1/Sub Dir' keepdir && "
                  "printf 'a b' > 'Long Directory Name/a b.txt' && printf one > d1/a1.txt && "
                  "printf two > d1/d2/a2.txt && printf sub > 'd1/Sub Dir/s.txt' && "
                  "printf dat > d1/y.dat && printf root1 > a1.txt && printf root2 > a2.txt && "
                  "printf bee > b && printf k > keepdir/k.txt");
    ok = Fill(kP2, src);
  }
};

void EraseTree(Manifest& m, const std::string& top) {
  for (auto it = m.begin(); it != m.end();) {
    if (it->first == top || it->first.rfind(top + "/", 0) == 0) it = m.erase(it);
    else ++it;
  }
}

// One command whose argument is one path (or one list of paths) with a blank in
// it, and what it does to the partition.
struct BlankCase {
  const char* name;
  std::vector<std::string> words;   // the command line, one shell word each
  std::string scriptLine;           // the same as a script line, without quotes
  std::function<void(Manifest&)> change;
  const char* outputLine;           // a line the command prints, or none
};

std::vector<BlankCase> BlankCases() {
  return {
      {"delete", {"-delete", "2:\\Long Directory Name\\a b.txt"},
       "delete 2:\\Long Directory Name\\a b.txt",
       [](Manifest& m) { m.erase("/Long Directory Name/a b.txt"); }, nullptr},
      {"mkdir", {"-mkdir", "2:\\New Dir"}, "mkdir 2:\\New Dir",
       [](Manifest& m) { m["/New Dir"] = " <dir>"; }, nullptr},
      {"rmdir", {"-rmdir", "2:\\Empty Dir"}, "rmdir 2:\\Empty Dir",
       [](Manifest& m) { m.erase("/Empty Dir"); }, nullptr},
      {"delete-tree", {"-delete-tree", "2:\\Long Directory Name"},
       "delete-tree 2:\\Long Directory Name",
       [](Manifest& m) { EraseTree(m, "/Long Directory Name"); }, nullptr},
      {"list", {"-list", "2:\\Long Directory Name"}, "list 2:\\Long Directory Name",
       [](Manifest&) {}, "Listing: \\Long Directory Name\\*"},
      {"exclude-dir", {"-exclude-dir", "\\d1\\Sub Dir", "-delete-tree", "2:\\d1"},
       "exclude-dir \\d1\\Sub Dir\ndelete-tree 2:\\d1",
       [](Manifest& m) {
         Manifest kept;
         for (const auto& [path, what] : m) {
           if (path.rfind("/d1/", 0) != 0 || path.rfind("/d1/Sub Dir", 0) == 0) kept[path] = what;
         }
         m = kept;
       },
       "Excluding Directory \\d1\\Sub Dir"},
      {"exclude-file", {"-exclude-file", "\\d1\\Sub Dir\\s.txt", "-delete-tree", "2:\\d1"},
       "exclude-file \\d1\\Sub Dir\\s.txt\ndelete-tree 2:\\d1",
       [](Manifest& m) {
         Manifest kept;
         for (const auto& [path, what] : m) {
           if (path.rfind("/d1/", 0) != 0 || path == "/d1/Sub Dir" || path == "/d1/Sub Dir/s.txt")
             kept[path] = what;
         }
         m = kept;
       },
       nullptr},
      {"exclude-wc", {"-exclude-wc", "a b.*", "-delete-tree", "2:\\Long Directory Name"},
       "exclude-wc a b.*\ndelete-tree 2:\\Long Directory Name", [](Manifest&) {}, nullptr},
      {"touch", {"-touch", "200102031405.06", "2:\\Long Directory Name\\a b.txt", "-list",
                 "2:\\Long Directory Name\\a b.txt"},
       "touch 200102031405.06 2:\\Long Directory Name\\a b.txt\n"
       "list 2:\\Long Directory Name\\a b.txt",
       [](Manifest&) {}, nullptr},
      {"attributes", {"-attributes", "+h +s", "2:\\Long Directory Name\\a b.txt"},
       "attributes +h +s 2:\\Long Directory Name\\a b.txt",
       [](Manifest& m) {
         std::string& e = m["/Long Directory Name/a b.txt"];
         e = "ASH" + e.substr(e.find(' '));   // as mattrib orders them
       },
       nullptr},
  };
}

// How the same command reaches the program: as words on the command line, as a
// script line without quotes, and as a script line whose path is quoted.
enum class Form { CommandLine, ScriptPlain, ScriptQuoted };

std::string QuotedLine(const BlankCase& c) {
  // The script line with each word after the command name quoted as the shell
  // user would: the command line's words joined, a word with a blank in quotes.
  std::string line;
  for (size_t i = 0; i < c.words.size(); ++i) {
    const std::string& w = c.words[i];
    if (w[0] == '-') {
      if (!line.empty()) line += "\n";
      line += w.substr(1);
    } else {
      line += w.find(' ') != std::string::npos ? " '" + w + "'" : " " + w;
    }
  }
  return line;
}

class FatPathWithBlanksEach : public ::testing::TestWithParam<size_t> {};

TEST_P(FatPathWithBlanksEach, OnePathCommandFromTheCommandLineAndFromScripts) {
  const std::vector<BlankCase> all = BlankCases();
  ASSERT_LT(GetParam(), all.size());
  const BlankCase& c = all[GetParam()];
  {
    for (Form form : {Form::CommandLine, Form::ScriptPlain, Form::ScriptQuoted}) {
      SCOPED_TRACE(std::string(c.name) + " form " + std::to_string(static_cast<int>(form)));
      FilledImage fat;
      ASSERT_TRUE(fat.ok);
      Manifest want = fat.Tree(kP2);
      ASSERT_TRUE(want.count("/Long Directory Name/a b.txt"));
      c.change(want);
      std::vector<std::string> args = c.words;
      if (form != Form::CommandLine) {
        // A script whose own path holds a blank.
        const std::string script = fat.dir.File("my script.txt");
        WriteFile(script, (form == Form::ScriptPlain ? c.scriptLine : QuotedLine(c)) + "\n");
        args = {"-script-file", script};
      }
      AppResult r = fat.Run(args);
      EXPECT_EQ(r.status, 0) << r.out;
      if (c.outputLine) {
        EXPECT_TRUE(HasLine(r, c.outputLine)) << r.out;
      }
      if (std::string(c.name) == "list") {
        EXPECT_TRUE(Contains(r.out, "\\Long Directory Name\\a b.txt")) << r.out;
      }
      if (std::string(c.name) == "touch") {
        EXPECT_TRUE(Contains(r.out, "2001/02/03 14:05:06")) << r.out;
      }
      EXPECT_EQ(fat.Tree(kP2), want);
      EXPECT_TRUE(fat.AllClean());
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Commands, FatPathWithBlanksEach,
                         ::testing::Range<size_t>(0, BlankCases().size()),
                         [](const ::testing::TestParamInfo<size_t>& info) {
                           std::string name = BlankCases()[info.param].name;
                           for (char& ch : name) {
                             if (ch == '-') ch = '_';
                           }
                           return name;
                         });

// A partition named by a label with a blank: the word comes quoted, with or
// without "fix" before it.
TEST(FatPathWithBlanks, CheckDiskOfALabelWithABlank) {
  FatImage fat("-n 'MY DISK'");
  ASSERT_TRUE(fat.ok);
  const Manifest before = fat.Tree(kP2);
  AppResult r = fat.Run({"-check-disk", ":MY DISK:", "-check-disk", "fix", ":my disk:"});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_TRUE(Contains(r.out, "Check Disk on :MY DISK: completed successfully")) << r.out;
  EXPECT_TRUE(Contains(r.out, "Check Disk on :my disk: completed successfully")) << r.out;
  EXPECT_EQ(fat.Tree(kP2), before);
  EXPECT_TRUE(fat.AllClean());
}

// "." and ".." name a directory and its parent: as new names they are refused
// (302) and nothing on the partition changes.
TEST(FatNewNames, DotAndDotDotAreRefusedByEveryCommandThatMakesAName) {
  const std::vector<std::vector<std::string>> commands = {
      {"-mkdir", "2:\\."},          {"-mkdir", "2:\\.."},
      {"-copy", "host.txt", "2:\\."}, {"-copy", "host.txt", "2:\\.."},
      {"-rename", "2:\\a1.txt", "."}, {"-rename", "2:\\keepdir", ".."},
      {"-move", "host.txt", "2:\\."}, {"-move", "2:\\d1\\a1.txt", "2:\\.."},
  };
  for (const auto& words : commands) {
    SCOPED_TRACE(words[0] + " " + words[1] + " " + (words.size() > 2 ? words[2] : ""));
    FilledImage fat;
    ASSERT_TRUE(fat.ok);
    WriteFile(fat.dir.File("host.txt"), "host");
    const Manifest before = fat.Tree(kP2);
    AppResult r = fat.Run(words);
    EXPECT_NE(r.status, 0) << r.out;
    EXPECT_TRUE(Contains(r.err, "Error 302: ")) << r.err;
    EXPECT_EQ(fat.Tree(kP2), before);
    EXPECT_TRUE(fat.AllClean());
    EXPECT_TRUE(apptest::FileExists(fat.dir.File("host.txt")));
  }
}

// A ":" after the first "\" is part of a name, which FAT cannot hold: such a path
// names nothing, and the entry after the ":" (here "\b" in the root) is untouched.
TEST(FatColonInPath, NamesNoEntryAndTouchesNothingElse) {
  struct ColonCase {
    std::vector<std::string> words;
    const char* error;   // none: a wildcard that matches nothing is no error
  };
  const ColonCase cases[] = {
      {{"-delete", "2:\\d1\\a:b"}, "Error 504: "},
      {{"-delete", "2:\\d1\\a:b*"}, nullptr},
      {{"-copy", "2:\\d1\\a:b", "out.txt"}, "Error 504: "},
      {{"-mkdir", "2:\\d1\\a:b"}, "Error "},
      {{"-copy", "host.txt", "2:\\d1\\a:b"}, "Error "},
      {{"-attributes", "+h", "2:\\d1\\a:b"}, "Error 504: "},
      {{"-rename", "2:\\d1\\a:b", "cc"}, "Error 504: "},
  };
  for (const ColonCase& c : cases) {
    SCOPED_TRACE(c.words[0] + " " + c.words[1]);
    FilledImage fat;
    ASSERT_TRUE(fat.ok);
    WriteFile(fat.dir.File("host.txt"), "host");
    const Manifest before = fat.Tree(kP2);
    ASSERT_TRUE(before.count("/b"));
    AppResult r = fat.Run(c.words);
    if (c.error) {
      EXPECT_NE(r.status, 0) << r.out;
      EXPECT_TRUE(Contains(r.err, c.error)) << r.err;
    }
    EXPECT_EQ(fat.Tree(kP2), before);
    EXPECT_FALSE(apptest::FileExists(fat.dir.File("out.txt")));
    EXPECT_TRUE(fat.AllClean());
  }
}

// mtools keeps "café.txt" as the 8.3 entry "CAFÉ.TXT" with both lower-case bits of
// byte 12: the name is lowered through the code page, "É" included.
TEST(FatLowerCaseBits, LowerLettersBeyondAsciiThroughTheCodePage) {
  FatImage fat;
  ASSERT_TRUE(fat.ok);
  const std::string src = fat.dir.File("src");
  std::filesystem::create_directories(src);
  WriteFile(src + "/caf\xC3\xA9.txt", "coffee");
  ASSERT_TRUE(fat.Fill(kP2, src));
  // The entry really is an 8.3 one with the bits: mtools shows no long name.
  const std::string mdir = fat.Tool("mdir -i " + fat.Mtools(kP2) + " ::/");
  ASSERT_TRUE(Contains(mdir, "caf\xC3\xA9     txt")) << mdir;

  AppResult r = fat.Run({"-copy", "2:\\caf*.txt", "out", "-list", "2:\\caf*"});
  ASSERT_EQ(r.status, 0) << r.out;
  // The host name is made from the listed name, whatever the console's code page.
  EXPECT_TRUE(apptest::FileExists(fat.dir.File("out/caf\xC3\xA9.txt")));
  EXPECT_FALSE(apptest::FileExists(fat.dir.File("out/caf\xC3\x89.txt")));
  EXPECT_EQ(apptest::ReadFile(fat.dir.File("out/caf\xC3\xA9.txt")), "coffee");
  // The listing shows é (in the program's code page or in UTF-8), never É.
  EXPECT_TRUE(Contains(r.rawOut, "caf\xE9.txt") || Contains(r.rawOut, "caf\xC3\xA9.txt")) << r.out;
  EXPECT_FALSE(Contains(r.rawOut, "caf\xC9") || Contains(r.rawOut, "caf\xC3\x89")) << r.out;
}

}  // namespace
