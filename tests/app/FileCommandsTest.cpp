// End-to-end tests of the file commands, the listing with CRC-32 and the time and
// attribute commands on host directories, run through the real executable.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include <cstdlib>
#include <ctime>
#include <sstream>
#include <string>
#include <vector>

#include "AppRun.h"
#include "ThreeVolumes.h"
#include "app/CommandApp.h"
#include "app/Crc32.h"
#include "engine/fileaccess/DirTree.h"
#include "app/ListOptions.h"
#include "tests/support/TestSupport.h"

using apptest::AppResult;
using apptest::HasErrLine;
using apptest::HasLine;
using apptest::Lines;
using apptest::FileExists;
using apptest::ReadFile;
using apptest::WriteFile;
using zktest::Quote;

namespace {

// Runs the real executable with dir as its working directory, so relative names in args mean files
// of the test. The environment belongs to the whole test process, so all three variables are set
// or cleared on each call: a time zone given to one call, such as "EST5", is replaced by the next
// one.
AppResult Zk(const zktest::TempDir& dir, const std::vector<std::string>& args,
             const char* tz = "UTC") {
  // A test that sets ZK_DISKS and stops at a failed ASSERT never reaches its own unsetenv.
  // Clearing it here keeps that image out of the host-only runs.
  unsetenv("ZK_DISKS");
  setenv("ZK_STATE", dir.File("state").c_str(), 1);
  setenv("TZ", tz, 1);
  return apptest::RunApp(dir.path(), args);
}

// Runs a script of command lines (words that begin with "-" stay arguments there).
AppResult ZkScript(const zktest::TempDir& dir, const std::string& lines) {
  // The script lies in the test's own directory and is overwritten by each call, so a test must
  // not use script.txt as a name in its data.
  WriteFile(dir.File("script.txt"), lines);
  return Zk(dir, {"-script-file", "script.txt"});
}

// Looks for a part of the standard output, which may begin and end inside a line. Use HasLine
// where the whole line matters.
bool Contains(const AppResult& r, const std::string& text) {
  return r.out.find(text) != std::string::npos;
}

bool ContainsErr(const AppResult& r, const std::string& text) {
  return r.err.find(text) != std::string::npos;
}

// Sets access and modification time to the same whole second. The ASSERT needs a void function and
// leaves this helper alone, so the calling test goes on after a failure.
void Touch(const std::string& path, time_t when) {
  struct utimbuf t{when, when};
  ASSERT_EQ(utime(path.c_str(), &t), 0) << path;
}

time_t MTime(const std::string& path) {
  // The structure is zeroed, so a failed stat records the failure and then returns 0 rather than
  // whatever was on the stack. EXPECT is used because ASSERT cannot stand in a function that
  // returns a value.
  struct stat st{};
  EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
  return st.st_mtime;
}

time_t ATime(const std::string& path) {
  struct stat st{};
  EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
  return st.st_atime;
}

// UTC seconds of a calendar time.
time_t Utc(int y, int mo, int d, int h, int mi, int s) {
  // struct tm counts years from 1900 and months from 0, so 2005-06-07 is stored as 105, 5, 7.
  // timegm reads the fields as UTC whatever TZ holds, which keeps the expected values apart from
  // the zone that Zk sets.
  struct tm t{};
  t.tm_year = y - 1900;
  t.tm_mon = mo - 1;
  t.tm_mday = d;
  t.tm_hour = h;
  t.tm_min = mi;
  t.tm_sec = s;
  return timegm(&t);
}

// The host keeps hidden, system and archive in this extended attribute.
int XattrWord(const std::string& path) {
  // Python reads the attribute, so the check does not lean on the program under test. The value is
  // parsed as decimal text. A missing attribute gives -1, and since -1 has every bit set, a caller
  // that wants a bit clear has to accept a negative result before it masks.
  zktest::RunResult r = zktest::Run(
      "python3 -c \"import os,sys\ntry: sys.stdout.write(os.getxattr(sys.argv[1],'user.zkaccess."
      "attributes').decode())\nexcept OSError: sys.stdout.write('none')\" " +
      Quote(path));
  if (r.output == "none") return -1;
  return std::atoi(r.output.c_str());
}

// A second opinion on the CRC from Python's zlib. The result is eight lower-case hexadecimal
// digits with leading zeros, the form of the listing's CRC column, so the two can be compared as
// strings once the line end of print is removed.
std::string ZlibCrc(const std::string& path) {
  zktest::RunResult r = zktest::Run(
      "python3 -c \"import zlib,sys\nprint('%08x' % (zlib.crc32(open(sys.argv[1],'rb').read()) & "
      "0xffffffff))\" " + Quote(path));
  std::string s = r.output;
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s;
}

// src/ with files at two levels, an empty file, a name without a dot.
void MakeTree(const zktest::TempDir& dir) {
  // The counts in the tests rest on this tree: six files (a.txt, empty.dat, README, sub/big.bin,
  // sub/deep/x.c, other/b.txt) and three directories below src. Adding or removing an entry
  // changes the expected totals of copy, move, delete-tree and list. big.bin is random, so it is
  // compared by hash, CRC or diff and never by a fixed value.
  zktest::RunOk("cd " + Quote(dir.path()) +
                " && mkdir -p src/sub/deep src/other && printf hello > src/a.txt && "
                "printf '' > src/empty.dat && printf readme > src/README && "
                "head -c 300000 /dev/urandom > src/sub/big.bin && printf x > src/sub/deep/x.c && "
                "printf t > src/other/b.txt");
}

// Gives the first line that starts with the word and "->", for example "Copied-> Directories:3,
// Files:6". Without such a line the result is empty, so a comparison fails instead of reading some
// other line.
std::string Totals(const AppResult& r, const std::string& word) {
  for (const auto& l : Lines(r.out)) {
    if (l.rfind(word + "->", 0) == 0) return l;
  }
  return "";
}

// ---- copy ----

TEST(CopyCommand, RecursiveCopyMatchesCpAndCountsItems) {
  zktest::TempDir dir;
  MakeTree(dir);
  AppResult r = Zk(dir, {"-recursive", "yes", "-copy", "src", "rec"});
  ASSERT_EQ(r.status, 0) << r.out;
  // diff -r reports entries found on one side only as well as differing contents, so a file too
  // many in rec fails the test just like a missing one.
  zktest::RunOk("cd " + Quote(dir.path()) + " && cp -r src ref && diff -r ref rec");
  // rec is made by the command itself; sub, sub/deep and other by the tree copy.
  EXPECT_EQ(Totals(r, "Copied"), "Copied-> Directories:3, Files:6") << r.out;
  EXPECT_TRUE(Contains(r, "\tCopied  ")) << r.out;
}

TEST(CopyCommand, DirectoryWithoutRecursiveCopiesItsFilesOnly) {
  zktest::TempDir dir;
  MakeTree(dir);
  AppResult r = Zk(dir, {"-copy", "src", "flat"});
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(ReadFile(dir.File("flat/a.txt")), "hello");
  EXPECT_EQ(ReadFile(dir.File("flat/README")), "readme");
  EXPECT_TRUE(FileExists(dir.File("flat/empty.dat")));
  EXPECT_FALSE(FileExists(dir.File("flat/sub")));
  // The three files are a.txt, empty.dat and README. The new directory flat is not in the count,
  // and sub and other are passed over.
  EXPECT_EQ(Totals(r, "Copied"), "Copied-> Directories:0, Files:3") << r.out;
}

TEST(CopyCommand, WildcardSingleAndAbsolutePaths) {
  zktest::TempDir dir;
  MakeTree(dir);
  // A pattern: only the matching files, into a directory made first.
  AppResult r = Zk(dir, {"-copy", "src/*.txt", "wc"});
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(ReadFile(dir.File("wc/a.txt")), "hello");
  EXPECT_FALSE(FileExists(dir.File("wc/README")));
  EXPECT_FALSE(FileExists(dir.File("wc/empty.dat")));
  // A recursive pattern copy goes into subdirectories that do not match.
  r = Zk(dir, {"-recursive", "-copy", "src/*.txt", "wcr"});
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(ReadFile(dir.File("wcr/other/b.txt")), "t");
  // The recursion enters sub as well, but big.bin does not match *.txt and must not come along.
  EXPECT_FALSE(FileExists(dir.File("wcr/sub/big.bin")));
  // A missing destination that ends with "/": made, the file goes in by its name.
  r = Zk(dir, {"-copy", "src/a.txt", "newdir/"});
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(ReadFile(dir.File("newdir/a.txt")), "hello");
  // The message repeats both names as they were typed: the target is shown as "newdir/", not as
  // the path of the file made in it.
  EXPECT_TRUE(HasLine(r, "Copied src/a.txt newdir/")) << r.out;
  // Into an existing directory, with absolute paths.
  r = Zk(dir, {"-copy", dir.File("src/sub/big.bin"), dir.File("newdir")});
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(zktest::Sha256(dir.File("newdir/big.bin")), zktest::Sha256(dir.File("src/sub/big.bin")));
  // To a new name.
  r = Zk(dir, {"-copy", "src/README", "newdir/renamed"});
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(ReadFile(dir.File("newdir/renamed")), "readme");
}

// One run of "-over-write mode -copy a.txt b.txt": exists says whether b.txt is there beforehand,
// succeeds whether the copy may go through.
struct OverwriteCase {
  const char* mode;
  bool exists;
  bool succeeds;
};

TEST(CopyCommand, OverwriteModes) {
  // The one refused combination is "no" onto an existing file. "no" to a new name must still copy,
  // since the switch guards existing files and does not stop copying.
  const OverwriteCase cases[] = {
      {"yes", true, true},  {"yes", false, true},    {"no", true, false},
      {"no", false, true},  {"always", true, true},  {"always", false, true},
      {"a", false, true},   {"replace", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.mode) + (c.exists ? " onto a file" : " to a new name"));
    // Each case gets a fresh directory. With a shared one, the b.txt of an earlier case would turn
    // a "to a new name" case into an overwrite.
    zktest::TempDir dir;
    WriteFile(dir.File("a.txt"), "new contents");
    if (c.exists) WriteFile(dir.File("b.txt"), "old");
    AppResult r = Zk(dir, {"-over-write", c.mode, "-copy", "a.txt", "b.txt"});
    if (c.succeeds) {
      EXPECT_EQ(r.status, 0) << r.out;
      EXPECT_EQ(ReadFile(dir.File("b.txt")), "new contents");
    } else {
      EXPECT_EQ(r.status, 255) << r.out;   // 300, above what an exit status holds
      EXPECT_TRUE(HasErrLine(r, "Error 300: Failed during copy of \"a.txt\" to \"b.txt\"")) << r.err;
      EXPECT_TRUE(HasErrLine(r, "\tFile already exists")) << r.err;
      // The refusal has to come before the target is opened for writing: the old contents must
      // survive whole, not cut to nothing.
      EXPECT_EQ(ReadFile(dir.File("b.txt")), "old");
    }
  }
}

TEST(CopyCommand, ErrorsOfTheArguments) {
  zktest::TempDir dir;
  MakeTree(dir);
  WriteFile(dir.File("file"), "f");
  AppResult r = Zk(dir, {"-copy", "src/*.txt", "file"});
  EXPECT_EQ(r.status, 255);
  EXPECT_TRUE(HasErrLine(r, "Error 317: copy commands requires destination to be a directory when "
                         "using wildcards")) << r.err;
  EXPECT_EQ(ReadFile(dir.File("file")), "f");
  r = Zk(dir, {"-copy", "src/a.txt", "out/*.txt"});
  // An error number that fits an exit status is returned as it is, here 4, while 317 above comes
  // out as 255. The exact number of a large error can therefore be read from the message alone.
  EXPECT_EQ(r.status, 4);
  EXPECT_TRUE(HasErrLine(r, "Error 4: Target of copy cannot include wildcard characters")) << r.err;
  r = Zk(dir, {"-copy", "src/a.txt"});
  EXPECT_EQ(r.status, 4);
  EXPECT_TRUE(HasErrLine(r, "Error 4: No target name specified to copy command")) << r.err;
  r = Zk(dir, {"-copy", "src/missing.txt", "x.txt"});
  EXPECT_NE(r.status, 0);
  EXPECT_TRUE(ContainsErr(r, "Failed during copy of \"src/missing.txt\" to \"x.txt\"")) << r.err;
  // A copy whose source is missing must not leave an empty target behind.
  EXPECT_FALSE(FileExists(dir.File("x.txt")));
  // Both switches refuse an unknown word with the same text, so one loop covers them. use-os-calls
  // words its refusal differently and is checked on its own below.
  for (const char* bad : {"-over-write", "-recursive"}) {
    r = Zk(dir, {bad, "maybe"});
    EXPECT_EQ(r.status, 255) << bad;   // 955
    EXPECT_TRUE(ContainsErr(r, "\"maybe\" is not a valid argument for")) << r.err;
  }
  r = Zk(dir, {"-use-os-calls", "sideways"});
  EXPECT_TRUE(ContainsErr(r, "Error 955: Unknown argument \"sideways\" to use-os-calls command")) << r.err;
}

// ---- move, rename ----

TEST(MoveCommand, FilesAndDirectoryContents) {
  zktest::TempDir dir;
  MakeTree(dir);
  AppResult r = Zk(dir, {"-move", "src/a.txt", "moved.txt"});
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(ReadFile(dir.File("moved.txt")), "hello");
  EXPECT_FALSE(FileExists(dir.File("src/a.txt")));
  EXPECT_TRUE(HasLine(r, "Moved src/a.txt moved.txt")) << r.out;
  // A directory without wildcards moves its contents with "*".
  zktest::RunOk("cd " + Quote(dir.path()) + " && cp -r src ref");
  // The reference copy above has to be taken first, because this move empties src. It is also
  // taken after a.txt has left, so ref holds what dst should receive.
  r = Zk(dir, {"-recursive", "-move", "src", "dst"});
  ASSERT_EQ(r.status, 0) << r.out;
  zktest::RunOk("cd " + Quote(dir.path()) + " && diff -r ref dst");
  EXPECT_FALSE(FileExists(dir.File("src/sub/big.bin")));
  EXPECT_FALSE(FileExists(dir.File("src/README")));
  // Five files, not six: a.txt had already been moved to moved.txt. The directory count is left
  // open here.
  EXPECT_NE(Totals(r, "Moved").find("Files:5"), std::string::npos) << r.out;
  // Onto an existing file with over-write no.
  WriteFile(dir.File("one"), "1");
  WriteFile(dir.File("two"), "2");
  r = Zk(dir, {"-over-write", "no", "-move", "one", "two"});
  EXPECT_NE(r.status, 0);
  // A refused move must keep both files: the target with its old contents and the source still in
  // place.
  EXPECT_EQ(ReadFile(dir.File("two")), "2");
  EXPECT_EQ(ReadFile(dir.File("one")), "1");
}

TEST(RenameCommand, PlainNameStaysInItsDirectory) {
  zktest::TempDir dir;
  MakeTree(dir);
  // A new name without a directory part belongs to the directory of the old one. The result is
  // src/sub/renamed.bin, and the last check makes sure it did not land in the working directory
  // instead.
  AppResult r = Zk(dir, {"-rename", "src/sub/big.bin", "renamed.bin"});
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_TRUE(FileExists(dir.File("src/sub/renamed.bin")));
  EXPECT_FALSE(FileExists(dir.File("src/sub/big.bin")));
  EXPECT_FALSE(FileExists(dir.File("renamed.bin")));
  // A full path names the new place.
  r = Zk(dir, {"-rename", dir.File("src/a.txt"), dir.File("src/other/a2.txt")});
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(ReadFile(dir.File("src/other/a2.txt")), "hello");
  // Onto an existing name.
  r = Zk(dir, {"-rename", "src/README", "empty.dat"});
  // The target src/empty.dat exists, so the rename is refused. README keeping its text shows that
  // the source was not touched on the way.
  EXPECT_NE(r.status, 0);
  EXPECT_TRUE(ContainsErr(r, "Unable to rename")) << r.err;
  EXPECT_EQ(ReadFile(dir.File("src/README")), "readme");
}

TEST(RenameCommand, AcrossPartitionsFailsWith313) {
  zktest::TempDir dir;
  const std::string image = dir.File("disk.img");
  // 8 MiB are 16384 sectors of 512 bytes. The one partition takes 12288 of them from sector 2048
  // on and ends at 14336, within the image.
  ASSERT_TRUE(zktest::MakeImage(image, 8 * 1024 * 1024, "label: dos\n2048,12288,6\n"));
  ASSERT_TRUE(zktest::MkfsFat(image, 2048, 12288, ""));
  WriteFile(dir.File("a.txt"), "a");
  // Zk would clear ZK_DISKS, so this test sets the environment itself and calls RunApp directly.
  setenv("ZK_DISKS", image.c_str(), 1);
  setenv("ZK_STATE", dir.File("state").c_str(), 1);
  AppResult r = apptest::RunApp(dir.path(), {"-rename", "a.txt", "1:\\b.txt"});
  EXPECT_EQ(r.status, 255) << r.out;
  EXPECT_TRUE(HasErrLine(r, "Error 313: Source and Destination names for rename command are not in "
                         "the same partition")) << r.err;
  EXPECT_EQ(ReadFile(dir.File("a.txt")), "a");
  // The image has one partition, so 7: names nothing. That is reported as error 4, an access
  // failure, and not as the 313 of a source and target in different places.
  r = apptest::RunApp(dir.path(), {"-rename", "a.txt", "7:\\b.txt"});
  EXPECT_EQ(r.status, 4) << r.out;
  EXPECT_TRUE(HasErrLine(r, "Error 4: Unable to access 7:\\b.txt")) << r.err;
  // The variable would otherwise outlive the test and name an image in a directory that is gone.
  unsetenv("ZK_DISKS");
}

// ---- directories and deletion ----

TEST(DirectoryCommands, MkdirRmdirDeleteAndDeleteTree) {
  zktest::TempDir dir;
  MakeTree(dir);
  AppResult r = Zk(dir, {"-mkdir", "made"});
  ASSERT_EQ(r.status, 0) << r.out;
  struct stat st{};
  ASSERT_EQ(stat(dir.File("made").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  // Making a directory that exists is a warning with status 0, so a script can repeat the command.
  // Removing one that is not empty, below, is an error.
  r = Zk(dir, {"-mkdir", "made"});
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(HasLine(r, "Warning: directory \"made\" already exists")) << r.out;
  r = Zk(dir, {"-rmdir", "src/sub"});
  EXPECT_EQ(r.status, 255);
  EXPECT_TRUE(HasErrLine(r, "Error 314: Directory \"src/sub\" is not empty")) << r.err;
  r = Zk(dir, {"-rmdir", "made"});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_FALSE(FileExists(dir.File("made")));
  // Wildcard deletion passes directories over.
  WriteFile(dir.File("src/c.txt"), "c");
  r = Zk(dir, {"-delete", "src/*.txt"});
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_FALSE(FileExists(dir.File("src/a.txt")));
  EXPECT_FALSE(FileExists(dir.File("src/c.txt")));
  EXPECT_TRUE(FileExists(dir.File("src/README")));
  // The pattern is not applied below src: other/b.txt would match *.txt and stays, because
  // recursion was not asked for.
  EXPECT_TRUE(FileExists(dir.File("src/other/b.txt")));
  EXPECT_TRUE(HasLine(r, "\tDeleted src/c.txt")) << r.out;
  r = Zk(dir, {"-delete", "src/README"});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_FALSE(FileExists(dir.File("src/README")));
  r = Zk(dir, {"-delete", "src/nothing"});
  EXPECT_NE(r.status, 0);
  EXPECT_TRUE(ContainsErr(r, "Unable to delete file \"src/nothing\"")) << r.err;
  // The whole tree: empty.dat, big.bin, x.c, b.txt; src, sub, deep, other.
  r = Zk(dir, {"-delete-tree", "src"});
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_FALSE(FileExists(dir.File("src")));
  // The top directory counts here, which makes four. The recursive copy of the same tree reports
  // three, since it does not count the directory it copies into.
  EXPECT_EQ(Totals(r, "Deleted"), "Deleted-> Directories:4, Files:4") << r.out;
}

// ---- exclude lists over the tree copy ----

TEST(ExcludeLists, HonouredByTheTreeCopy) {
  zktest::TempDir dir;
  MakeTree(dir);
  // The upper-case ending tests that "*.tmp" matches without regard to case, even on a host file
  // system that tells the two apart.
  WriteFile(dir.File("src/skip.TMP"), "tmp");
  WriteFile(dir.File("src/sub/also.tmp"), "tmp");
  WriteFile(dir.File("src/secret.txt"), "secret");
  WriteFile(dir.File("src/hidden.txt"), "h");
  // The hidden attribute is set through the program because a plain host file has no such mode
  // bit. If this step failed, the exclusion by attribute would have nothing to work on, so the
  // test stops.
  ASSERT_EQ(Zk(dir, {"-attributes", "+h", "src/hidden.txt"}).status, 0);
  // The exclude entries are absolute while the copy is given the relative "src". The exclusions
  // must hold although the two spellings differ.
  const std::string src = dir.File("src");
  // Two directories in one list, one with a final separator; a file by path, a
  // wildcard, and the hidden attribute.
  AppResult r = Zk(dir, {"-exclude-dir", src + "/sub/deep;" + src + "/other/", "-exclude-file",
                         src + "/secret.txt", "-exclude-wc", "*.tmp", "-exclude-attrib", "h",
                         "-recursive", "-copy", "src", "out"});
  ASSERT_EQ(r.status, 0) << r.out;
  // The reference is a full copy with the excluded entries removed by hand. deep and other are
  // removed as directories, so an empty one left in out would show up as a difference.
  zktest::RunOk("cd " + Quote(dir.path()) +
                " && cp -r src ref && rm -r ref/sub/deep ref/other ref/secret.txt ref/skip.TMP "
                "ref/sub/also.tmp ref/hidden.txt && diff -r ref out");
  EXPECT_TRUE(Contains(r, "Excluding Directory ")) << r.out;
  // exclude-none brings everything back.
  r = Zk(dir, {"-exclude-wc", "*.tmp", "-exclude-none", "-recursive", "-copy", "src", "all"});
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_TRUE(FileExists(dir.File("all/sub/also.tmp")));
  // "-a": files without the archive attribute stay behind.
  r = ZkScript(dir, "attributes -a src/README\nexclude-attrib -a\ncopy src arch\n");
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_FALSE(FileExists(dir.File("arch/README")));
  EXPECT_TRUE(FileExists(dir.File("arch/a.txt")));
}

TEST(ExcludeLists, RegisteredWithTheFileLayerByTheApplicationObject) {
  zktest::TempDir dir;
  MakeTree(dir);
  WriteFile(dir.File("src/skip.tmp"), "tmp");
  const std::string src = dir.File("src");
  std::string out;
  {
    // The object lives in this inner block on purpose. Its exclude lists and its status callback
    // work for calls made directly to the file layer, and leaving the block must end both, which
    // the second copy below checks.
    COMMAND_APP app("zkaccess");
    ASSERT_EQ(app.CmdExcludeWildcard("*.TMP"), 0u);
    ASSERT_EQ(app.CmdExcludeDir((src + "/sub").c_str()), 0u);
    // stdout is captured around the call alone. The capture has to be closed before the first
    // ASSERT, because a test that left early would keep stdout redirected for the tests after it.
    testing::internal::CaptureStdout();
    u32 rc = zkFileCopyDirectoryTree(src.c_str(), nullptr, dir.File("one").c_str(), nullptr, "*",
                                     0x800, 0x20040);
    out = testing::internal::GetCapturedStdout();
    ASSERT_EQ(rc, 0u) << out;
    // The status callback counted what the file layer reported.
    EXPECT_EQ(app.filesDone, 4u) << out;   // README, a.txt, empty.dat, other/b.txt
  }
  EXPECT_NE(out.find("Excluding Directory "), std::string::npos) << out;
  EXPECT_NE(out.find("\tCopied  "), std::string::npos) << out;
  zktest::RunOk("cd " + Quote(dir.path()) +
                " && cp -r src ref && rm -r ref/sub ref/skip.tmp && diff -r ref one");
  // Gone with the application object: nothing is excluded any more, nothing printed.
  testing::internal::CaptureStdout();
  // The same call with another target. The numbers passed are unchanged, so a difference in the
  // result can come only from the missing application object.
  u32 rc = zkFileCopyDirectoryTree(src.c_str(), nullptr, dir.File("two").c_str(), nullptr, "*",
                                   0x800, 0x20040);
  out = testing::internal::GetCapturedStdout();
  ASSERT_EQ(rc, 0u);
  EXPECT_EQ(out.find("Copied"), std::string::npos) << out;
  zktest::RunOk("cd " + Quote(dir.path()) + " && diff -r src two");
}

// ---- list ----

struct Row {
  // The columns as cut from the line, padding included. size and attributes are padded to 15 and 5
  // places, so pass them through Trim before comparing.
  std::string date, size, attributes, crc, path;
};

// Rows as printed with the modification date, size, attributes and CRC columns.
// Without the CRC column the path follows the attributes.
std::vector<Row> Rows(const AppResult& r, bool crcColumn = true) {
  std::vector<Row> rows;
  // The columns have fixed widths with one separator each: date at 0 to 18, size at 20 to 34,
  // attributes at 36 to 40, CRC at 42 to 49, path from 51. Without the CRC its nine places fall
  // away and the path starts at 42.
  const size_t pathAt = crcColumn ? 51 : 42;
  for (const auto& l : Lines(r.out)) {
    // Picks the rows out of the other output: a row has the "/" after its year at position 4 and a
    // blank after the time at 19, where the header has "|". The length is tested first, which
    // keeps both positions inside the string.
    if (l.size() <= pathAt || l[4] != '/' || l[19] != ' ') continue;
    rows.push_back({l.substr(0, 19), l.substr(20, 15), l.substr(36, 5),
                    crcColumn ? l.substr(42, 8) : "", l.substr(pathAt)});
  }
  return rows;
}

std::string Trim(const std::string& s) {
  // A column of blanks alone, such as the CRC of a directory, gives an empty string. Without the
  // early return, substr would be called with npos and throw.
  size_t b = s.find_first_not_of(' ');
  if (b == std::string::npos) return "";
  return s.substr(b, s.find_last_not_of(' ') - b + 1);
}

TEST(ListCommand, CrcSizesDatesAndTotals) {
  zktest::TempDir dir;
  MakeTree(dir);
  zktest::RunOk("head -c 1234567 /dev/urandom > " + Quote(dir.File("src/sub/seven.bin")));
  const time_t when = Utc(2005, 6, 7, 8, 9, 10);
  // The times are set after all the files are written, because a write or a new directory entry
  // would move them again. deep and other are not in the list and keep the current time.
  for (const char* f : {"src/a.txt", "src/empty.dat", "src/README", "src/sub", "src/sub/big.bin",
                        "src/sub/seven.bin", "src/sub/deep/x.c", "src/other/b.txt"}) {
    Touch(dir.File(f), when);
  }
  AppResult r = Zk(dir, {"-recursive", "-compute-crc", "yes", "-list", "src"});
  ASSERT_EQ(r.status, 0) << r.out;
  std::vector<Row> rows = Rows(r);
  ASSERT_EQ(rows.size(), 10u) << r.out;   // 7 files, 3 directory rows
  int files = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.path);
    // A directory row shows <DIR> in place of a size, the letter D and a blank CRC. It is left
    // here, because opening the path to compute a CRC would fail.
    if (Trim(row.size) == "<DIR>") {
      EXPECT_EQ(Trim(row.attributes), "D");
      EXPECT_EQ(Trim(row.crc), "");
      continue;
    }
    ++files;
    ASSERT_EQ(row.path.rfind("src/", 0), 0u);
    const std::string host = dir.File(row.path);
    EXPECT_EQ(row.crc, ZlibCrc(host));
    EXPECT_EQ(Trim(row.attributes), "A");
    struct stat st{};
    ASSERT_EQ(stat(host.c_str(), &st), 0);
    if (row.path == "src/sub/seven.bin") {
      EXPECT_EQ(Trim(row.size), "1,234,567");
    }
    if (row.path == "src/sub/big.bin") {
      EXPECT_EQ(Trim(row.size), "300,000");
    }
    if (row.path == "src/empty.dat") {
      // The CRC-32 of no bytes is 0, and it must be printed in full rather than left blank as for
      // a directory.
      EXPECT_EQ(row.crc, "00000000");
    }
    if (st.st_mtime == when) {
      EXPECT_EQ(row.date, "2005/06/07 08:09:10");
    }
  }
  EXPECT_EQ(files, 7);
  // The sum is 5 (a.txt) + 6 (README) + 0 (empty.dat) + 300,000 (big.bin) + 1,234,567 (seven.bin)
  // + 1 (x.c) + 1 (b.txt) = 1,534,580.
  EXPECT_TRUE(HasLine(r, "Listed 3 directories, 7 files with a combined size of 1,534,580 bytes"))
      << r.out;
  EXPECT_TRUE(HasLine(r, "Listing: src/*")) << r.out;
  // The header names the columns shown.
  EXPECT_TRUE(HasLine(r, "Modification Time  |Size           |Attri|CRC     |Path/File Name"))
      << r.out;
}

TEST(ListCommand, LocalTimeAndOtherColumns) {
  zktest::TempDir dir;
  WriteFile(dir.File("f.txt"), "x");
  Touch(dir.File("f.txt"), Utc(2005, 6, 7, 8, 9, 10));
  // Five hours west of UTC, no daylight saving.
  AppResult r = Zk(dir, {"-list", "f.txt"}, "EST5");
  ASSERT_EQ(r.status, 0) << r.out;
  // 08:09:10 UTC less five hours is 03:09:10; in a POSIX zone string a positive number lies west
  // of Greenwich. The text also fixes the padding: the size ends its 15 places and the A its five.
  EXPECT_TRUE(Contains(r, "2005/06/07 03:09:10               1     A f.txt")) << r.out;
  // One file alone: no header, no totals.
  EXPECT_FALSE(Contains(r, "Listed ")) << r.out;
  EXPECT_FALSE(Contains(r, "Path/File Name")) << r.out;
  r = Zk(dir, {"-modify-date", "no", "-show-attrib", "no", "-list", "f.txt"});
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_FALSE(Contains(r, "2005/06/07")) << r.out;
  EXPECT_TRUE(Contains(r, "               1 f.txt")) << r.out;
  EXPECT_FALSE(Contains(r, " A ")) << r.out;
  // A column switch followed directly by another command counts as "yes", so -create-date and
  // -short-name need no word. The modification time stays on by default and comes first in the
  // header.
  r = Zk(dir, {"-create-date", "-access-date", "yes", "-short-name", "-list", "."});
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_TRUE(HasLine(r, "Modification Time  |Creation Time      |Last Access Time   |Size        "
                         "   |Attri|Short Name  |Path/File Name")) << r.out;
  r = Zk(dir, {"-compute-crc", "maybe"});
  EXPECT_TRUE(ContainsErr(r, "Error 955: \"maybe\" is not a valid argument for CRC command")) << r.err;
}

TEST(ListCommand, PatternsEmptyDirectoriesAndMisses) {
  zktest::TempDir dir;
  MakeTree(dir);
  // The pattern is split at "/" as copy splits it.
  AppResult r = Zk(dir, {"-list", "src/*.txt"});
  ASSERT_EQ(r.status, 0) << r.out;
  std::vector<Row> rows = Rows(r, false);
  ASSERT_EQ(rows.size(), 1u) << r.out;
  // Only the tail from "src/" on is compared, so text printed before it does not matter here.
  EXPECT_EQ(rows[0].path.substr(rows[0].path.find("src/")), "src/a.txt");
  // Absolute, recursive, with a pattern: matching files below, no rows of directories
  // that do not match.
  r = Zk(dir, {"-recursive", "-list", dir.File("src") + "/*.c"});
  ASSERT_EQ(r.status, 0) << r.out;
  rows = Rows(r, false);
  // sub and deep are walked through to reach x.c, but their names do not match *.c and they get no
  // rows.
  ASSERT_EQ(rows.size(), 1u) << r.out;
  EXPECT_EQ(rows[0].path, dir.File("src/sub/deep/x.c"));
  zktest::RunOk("mkdir " + Quote(dir.File("void")));
  r = Zk(dir, {"-list", "void"});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_TRUE(HasLine(r, "Directory \"void\" is empty")) << r.out;
  r = Zk(dir, {"-list", "void/"});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_TRUE(Contains(r, "is empty")) << r.out;
  r = Zk(dir, {"-list", "nowhere"});
  // An empty directory above is a normal result with status 0, while a name that matches nothing
  // is an error. Scripts can tell the two apart by the status.
  EXPECT_EQ(r.status, 255) << r.out;
  EXPECT_TRUE(HasErrLine(r, "Error 505: No files match (nowhere)")) << r.err;
  // A directory named without its separator lists its contents.
  r = Zk(dir, {"-list", "src/other"});
  ASSERT_EQ(r.status, 0) << r.out;
  rows = Rows(r, false);
  ASSERT_EQ(rows.size(), 1u) << r.out;
  EXPECT_EQ(rows[0].path, "src/other/b.txt");
  // Excluded by wildcard and by directory.
  r = Zk(dir, {"-recursive", "-exclude-wc", "*.bin", "-exclude-dir", "src/other", "-list", "src"});
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_FALSE(Contains(r, "big.bin")) << r.out;
  EXPECT_FALSE(Contains(r, "b.txt")) << r.out;
  // HasLine needs the exact text: the listing writes "directory" with a small d, where the tree
  // copy writes "Excluding Directory".
  EXPECT_TRUE(HasLine(r, "Excluding directory src/other")) << r.out;
}

// A pattern that matches no entry of a directory that holds some, typed in bash on
// ext2 (1), FAT16 (2), NTFS (3) and the host: the listing fails with 505, a copy and
// a deletion do nothing, say so and succeed; an empty directory is only empty.
TEST(PatternMisses, ListingFailsCopyAndDeleteSaySo) {
  if (!threevol::Tools()) GTEST_SKIP() << "e2fsprogs, mtools and ntfs-3g's tools needed";
  zktest::TempDir ext;
  const std::string tree = ext.File("tree");
  zktest::RunOk("mkdir -p " + Quote(tree + "/empty dir") + " " + Quote(tree + "/sub"));
  WriteFile(tree + "/a b.txt", "a b\n");
  WriteFile(tree + "/sub/c.txt", "c\n");
  threevol::Disk d(tree);
  ASSERT_TRUE(d.ok);
  // The host gets its own copy of the tree under the disk's directory. The FAT16 and NTFS volumes
  // are filled step by step below to hold the same entries, so one table of cases fits all four.
  zktest::RunOk("cp -r " + Quote(tree) + " " + Quote(d.Host("tree")));
  ASSERT_TRUE(zktest::MmdIn(d.image, threevol::kFatStart, "/empty dir"));
  ASSERT_TRUE(zktest::MmdIn(d.image, threevol::kFatStart, "/sub"));
  ASSERT_TRUE(zktest::McopyIn(d.image, threevol::kFatStart, tree + "/a b.txt", "/a b.txt"));
  ASSERT_TRUE(zktest::McopyIn(d.image, threevol::kFatStart, tree + "/sub/c.txt", "/sub/c.txt"));
  d.NtfsPut(tree + "/a b.txt", "/a b.txt");
  // The program itself makes the NTFS directories and copies sub/c.txt. The status is asserted,
  // since a volume with missing entries would turn the later misses into false successes.
  for (const char* made : {"3:\\empty dir", "3:\\sub"}) ASSERT_EQ(d.Typed({"-mkdir", made}).status, 0);
  ASSERT_EQ(d.Typed({"-copy", tree + "/sub/c.txt", "3:\\sub\\"}).status, 0);

  struct Case {
    // "@" stands for the volume's root as typed, "~" for it as a listing shows it (a
    // partition's path without its number), "|" for the separator.
    std::vector<std::string> words;
    int status;
    std::string said;   // a line of the output
    // False for a case that is left out on the host; here that is the deletion that matches
    // nothing.
    bool onHost;
  };
  // The two byte counts come from the contents: "a b\n" is 4 bytes and "c\n" is 2. "@c*" finds its
  // file only in sub, so with recursion a match below the top is enough to avoid error 505.
  const Case cases[] = {
      {{"-list", "@zz*"}, 255, "Error 505: No files match (~zz*)", true},
      {{"-recursive", "yes", "-list", "@zz*"}, 255, "Error 505: No files match (~zz*)", true},
      {{"-list", "@empty dir|zz*"}, 0, "Directory \"~empty dir|\" is empty", true},
      {{"-recursive", "yes", "-list", "@empty dir|zz*"}, 0, "Directory \"~empty dir|\" is empty", true},
      {{"-copy", "@zz*", "out/"}, 0, "Warning: no files match \"@zz*\"", true},
      {{"-delete", "@zz*"}, 0, "Warning: no files match \"@zz*\"", false},
      // What matches is listed as before: at the top, and only below it.
      {{"-list", "@a*"}, 0, "Listed 0 directories, 1 files with a combined size of 4 bytes", true},
      {{"-recursive", "yes", "-list", "@c*"}, 0, "Listed 0 directories, 1 files with a combined size of 2 bytes",
       true},
  };
  const struct {
    threevol::Where where;
    std::string prefix;   // the root as typed
    char sep;
  } volumes[] = {{threevol::Where::kExt2, "1:\\", '\\'},
                 {threevol::Where::kFat, "2:\\", '\\'},
                 {threevol::Where::kNtfs, "3:\\", '\\'},
                 {threevol::Where::kHost, "tree/", '/'}};
  for (const auto& v : volumes) {
    // The host's root is shown as typed, "tree/". A partition's root is shown as the separator
    // alone, because the listing drops the number.
    const std::string shown = v.where == threevol::Where::kHost ? v.prefix : std::string(1, v.sep);
    // Turns the marks of a case into the text for this volume. "@empty dir|zz*" becomes "2:\empty
    // dir\zz*" on FAT16 and "tree/empty dir/zz*" on the host, and "~zz*" becomes "\zz*" on FAT16
    // and "tree/zz*" on the host.
    auto put = [&](const std::string& text) {
      std::string out;
      for (char c : text) {
        if (c == '@') out += v.prefix;
        else if (c == '~') out += shown;
        else out += c == '|' ? v.sep : c;
      }
      return out;
    };
    for (const Case& c : cases) {
      if (v.where == threevol::Where::kHost && !c.onHost) continue;
      std::vector<std::string> words;
      for (const std::string& w : c.words) words.push_back(put(w));
      const std::string said = put(c.said);
      SCOPED_TRACE(std::string(threevol::NameOf(v.where)) + ": " + words.back() + " -> " + said);
      const zktest::RunResult r = d.Typed(words);
      EXPECT_EQ(r.status, c.status) << r.output;
      // The added line end fixes where the message stops, so text after the expected words on the
      // same line fails the check.
      EXPECT_TRUE(threevol::Contains(r.output, said + "\n")) << r.output;
      // A listing that fails for want of a match must not also call the directory empty, since it
      // holds entries.
      EXPECT_FALSE(threevol::Contains(r.output, "is empty") && c.status != 0) << r.output;
    }
  }
  // Nothing was changed; a pattern that matches still deletes.
  EXPECT_EQ(d.ExtCat("/a b.txt"), "a b\n");
  EXPECT_EQ(d.FatCat("/a b.txt"), "a b\n");
  EXPECT_EQ(d.NtfsCat("/a b.txt"), "a b\n");
  EXPECT_EQ(d.CheckersSay(), "");
  for (const char* p : {"1:\\a*", "2:\\a*", "3:\\a*"}) {
    const zktest::RunResult r = d.Typed({"-delete", p});
    EXPECT_EQ(r.status, 0) << r.output;
    // The warning belongs to a pattern without a match. "a*" finds "a b.txt", so here it must be
    // absent.
    EXPECT_FALSE(threevol::Contains(r.output, "Warning")) << r.output;
  }
  EXPECT_EQ(d.ExtCat("/a b.txt"), "<missing>");
  EXPECT_EQ(d.FatCat("/a b.txt"), "<missing>");
  EXPECT_EQ(d.NtfsCat("/a b.txt"), "<missing>");
  EXPECT_EQ(d.CheckersSay(), "");
}

// An error's description whose text ends in a line end (504's "File not found\n") is
// closed on its own line, typed in bash on each volume and the host.
TEST(ErrorDescriptions, TextEndingInALineEndClosesOnItsLine) {
  if (!threevol::Tools()) GTEST_SKIP() << "e2fsprogs, mtools and ntfs-3g's tools needed";
  // The volumes need no files of their own, as each command names one that does not exist.
  threevol::Disk d;
  ASSERT_TRUE(d.ok);
  const std::vector<std::vector<std::string>> runs = {
      {"-copy", "1:\\no such.txt", "x.txt"}, {"-copy", "2:\\no such.txt", "x.txt"},
      {"-delete", "3:\\no such.txt"},       {"-touch", "200102031405", "no such.txt"}};
  for (const auto& words : runs) {
    SCOPED_TRACE(words[0] + " " + words[1]);
    const zktest::RunResult r = d.Typed(words);
    EXPECT_EQ(r.status, 255) << r.output;
    // The closing bracket must follow the text directly although the description brings its own
    // line end. The check below rules out a bracket left alone on the next line.
    EXPECT_TRUE(threevol::Contains(r.output, "\n\t(Description of Error #504: File not found)\n")) << r.output;
    EXPECT_FALSE(threevol::Contains(r.output, "\n)\n")) << r.output;
  }
}

// ---- touch and attributes ----

struct TouchCase {
  // The digits are year, month, day, hour and minute, with two or four digits for the year and the
  // seconds after a dot. The expected value is in UTC, the zone that Zk uses by default.
  const char* time;
  time_t expected;
};

TEST(TouchCommand, FixedTimesSeenByStat) {
  // The rows for 69 and 70 mark the turn of the century for two-digit years: 69 is 2069 and 70 is
  // 1970. Without a dot the seconds are 0, so "0102031405" ends at 14:05:00.
  const TouchCase cases[] = {
      {"200102031405.06", Utc(2001, 2, 3, 14, 5, 6)},
      {"0102031405", Utc(2001, 2, 3, 14, 5, 0)},
      {"6902031405", Utc(2069, 2, 3, 14, 5, 0)},   // beyond 32-bit seconds
      {"7002031405", Utc(1970, 2, 3, 14, 5, 0)},
      {"0102032405", Utc(2001, 2, 3, 0, 5, 0)},    // hour 24 is hour 0 of that day
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.time);
    zktest::TempDir dir;
    WriteFile(dir.File("f"), "x");
    AppResult r = Zk(dir, {"-touch", c.time, "f"});
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(MTime(dir.File("f")), c.expected);
  }
  zktest::TempDir dir;
  WriteFile(dir.File("f"), "x");
  // Both times start at a known old value, so a changed access time next to an unchanged
  // modification time shows that touch-access sets one of them alone.
  Touch(dir.File("f"), Utc(2010, 1, 1, 0, 0, 0));
  AppResult r = Zk(dir, {"-touch-access", "201203040506", "f"});
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(ATime(dir.File("f")), Utc(2012, 3, 4, 5, 6, 0));
  EXPECT_EQ(MTime(dir.File("f")), Utc(2010, 1, 1, 0, 0, 0));
  // No time: now.
  r = Zk(dir, {"-touch", "f"});
  ASSERT_EQ(r.status, 0) << r.out;
  // The program and the test read the clock at different moments, so a minute of difference is
  // allowed either way.
  EXPECT_LE(std::labs(static_cast<long>(MTime(dir.File("f")) - std::time(nullptr))), 60L);
  r = Zk(dir, {"-touch", "now,", "f"});
  EXPECT_EQ(r.status, 0) << r.out;
  // struct stat has no field for a creation time, so the status is all that is checked.
  r = Zk(dir, {"-touch-create", "200001010000", "f"});
  EXPECT_EQ(r.status, 0) << r.out;
}

TEST(TouchCommand, BadTimesAreRefused) {
  zktest::TempDir dir;
  WriteFile(dir.File("f"), "x");
  // A known old time makes any change visible. The cases share this one file, so each check also
  // relies on the earlier refusals having left it as it was.
  Touch(dir.File("f"), Utc(2010, 1, 1, 0, 0, 0));
  // Fourteen digits without a dot are refused, as seconds need the dot, and the year 2100 lies one
  // past the end of the range. A time with nothing after it is reported as a bad time, while one
  // followed by a comma is reported as lacking files.
  struct {
    const char* arg;
    const char* message;
  } cases[] = {
      {"20010203140506 f", "Error 4: Invalid time format for touch command"},
      {"200102031405x f", "Error 4: Invalid time format to command touch"},
      {"210002031405 f", "Error 4: Year is not in range of 1970 to 2099"},
      {"0102031405 ,, f", "Error 4: Invalid argument to touch command"},
      {"0102031405", "Error 4: Invalid time format to command touch"},
      {"0102031405 ,", "Error 4: No files specified for touch command"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arg);
    // One word: the program's own line parser splits it.
    zktest::RunResult rr = zktest::Run("cd " + Quote(dir.path()) + " && printf '%s\\n' " +
                                       Quote(std::string("touch ") + c.arg) + " > s.txt");
    ASSERT_EQ(rr.status, 0);
    AppResult r = Zk(dir, {"-script-file", "s.txt"});
    EXPECT_NE(r.status, 0);
    EXPECT_TRUE(ContainsErr(r, c.message)) << r.err;
    EXPECT_EQ(MTime(dir.File("f")), Utc(2010, 1, 1, 0, 0, 0));
  }
}

TEST(TouchCommand, WildcardWalkLeavesDotEntriesAlone) {
  zktest::TempDir dir;
  zktest::RunOk("mkdir -p " + Quote(dir.File("top/d/inner")));
  WriteFile(dir.File("top/d/one.txt"), "1");
  WriteFile(dir.File("top/d/two.txt"), "2");
  const time_t old = Utc(2003, 3, 3, 3, 3, 3);
  // The directory times are set last, because creating files in a directory changes its own
  // modification time and would spoil the comparison below.
  Touch(dir.File("top/d"), old);
  Touch(dir.File("top"), old);
  AppResult r = Zk(dir, {"-touch", "200901020304", "top/d/*"});
  ASSERT_EQ(r.status, 0) << r.out;
  const time_t when = Utc(2009, 1, 2, 3, 4, 0);
  EXPECT_EQ(MTime(dir.File("top/d/one.txt")), when);
  EXPECT_EQ(MTime(dir.File("top/d/two.txt")), when);
  // A subdirectory that matches the pattern is touched like a file.
  EXPECT_EQ(MTime(dir.File("top/d/inner")), when);
  // "." in top/d is that directory and ".." is top. Had the walk taken those two entries for
  // matches of "*", these directories would carry the new time.
  EXPECT_EQ(MTime(dir.File("top/d")), old);
  EXPECT_EQ(MTime(dir.File("top")), old);
  EXPECT_TRUE(HasLine(r, "\tTouched top/d/one.txt")) << r.out;
  EXPECT_FALSE(Contains(r, "Touched top/d/.\n")) << r.out;
  // Excluded files stay as they were.
  r = Zk(dir, {"-exclude-wc", "two*", "-touch", "201001020304", "top/d/*.txt"});
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(MTime(dir.File("top/d/one.txt")), Utc(2010, 1, 2, 3, 4, 0));
  // two.txt matches both the pattern and the exclusion, and the exclusion wins: it keeps the 2009
  // time while one.txt moves on to 2010.
  EXPECT_EQ(MTime(dir.File("top/d/two.txt")), when);
  r = Zk(dir, {"-touch", "200901020304", "top/d/*.none"});
  // A pattern without a match is an error for touch, unlike for copy and delete, which warn and
  // succeed.
  EXPECT_EQ(r.status, 255) << r.out;
  EXPECT_TRUE(ContainsErr(r, "Error 504: No files match \"top/d/*.none\" in command touch")) << r.err;
}

TEST(AttributesCommand, SetAndClearSeenOnTheHost) {
  zktest::TempDir dir;
  WriteFile(dir.File("f"), "x");
  AppResult r = Zk(dir, {"-attributes", "+r+h-a", "f"});
  ASSERT_EQ(r.status, 0) << r.out;
  struct stat st{};
  ASSERT_EQ(stat(dir.File("f").c_str(), &st), 0);
  // Read-only is kept in the host's mode bits, not in the extended attribute: +r takes the write
  // permission from owner, group and others.
  EXPECT_EQ(st.st_mode & 0222, 0u);
  int word = XattrWord(dir.File("f"));
  // The word must exist before its bits are tested, since the -1 of a missing attribute would pass
  // for a set hidden bit. Here 0x02 is the hidden bit and 0x20 the archive bit.
  ASSERT_GE(word, 0);
  EXPECT_EQ(word & 0x02, 0x02);
  EXPECT_EQ(word & 0x20, 0);
  r = Zk(dir, {"-list", "f"});
  EXPECT_TRUE(Contains(r, "    RH f")) << r.out;
  r = ZkScript(dir, "attributes -r -h +a f\n");
  ASSERT_EQ(r.status, 0) << r.out;
  ASSERT_EQ(stat(dir.File("f").c_str(), &st), 0);
  // Clearing read-only must give at least the owner the write permission back.
  EXPECT_NE(st.st_mode & 0200, 0u);
  word = XattrWord(dir.File("f"));
  // With hidden off and archive on, the attribute may be gone or may be there without the bit.
  // Both mean that the file is not hidden.
  EXPECT_TRUE(word < 0 || (word & 0x02) == 0) << word;
  // Errors.
  struct {
    const char* arg;
    const char* message;
  } cases[] = {
      {"r f", "Error 4: Attribute not specified"},
      {"+r+r f", "Error 4: Attribute r was specified multiple times"},
      {"+x f", "Error 4: Attribute not specified"},
      {"+r", "Error 4: No files specified for attributes"},
      {"+r,, f", "Error 4: Invalid argument to attributes"},
  };
  // Each refused line ends with status 4. The arguments go through a script so that the program's
  // own parser sees the blanks and commas as they stand.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arg);
    zktest::RunOk("cd " + Quote(dir.path()) + " && printf '%s\\n' " +
                  Quote(std::string("attributes ") + c.arg) + " > s.txt");
    AppResult e = Zk(dir, {"-script-file", "s.txt"});
    EXPECT_EQ(e.status, 4) << e.out;
    EXPECT_TRUE(ContainsErr(e, c.message)) << e.err;
  }
}

TEST(AttributesCommand, WildcardWalkLeavesDotEntriesAlone) {
  zktest::TempDir dir;
  zktest::RunOk("mkdir -p " + Quote(dir.File("top/d")));
  WriteFile(dir.File("top/d/one"), "1");
  WriteFile(dir.File("top/d/two"), "2");
  AppResult r = Zk(dir, {"-attributes", "+h", "top/d/*"});
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(XattrWord(dir.File("top/d/one")) & 0x02, 0x02);
  EXPECT_EQ(XattrWord(dir.File("top/d/two")) & 0x02, 0x02);
  for (const char* d : {"top/d", "top"}) {
    // These are the directories that "." and ".." of top/d stand for. An absent attribute counts
    // as not hidden, hence the test for a negative value first.
    int w = XattrWord(dir.File(d));
    EXPECT_TRUE(w < 0 || (w & 0x02) == 0) << d << " " << w;
  }
  // +h adds to what the file has: the archive letter is still there beside the H.
  EXPECT_TRUE(HasLine(r, "\t   HA top/d/one")) << r.out;
}

// ---- version ----

TEST(VersionCommand, LinesAndArgument) {
  zktest::TempDir dir;
  AppResult r = Zk(dir, {"-version"});
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_TRUE(Contains(r, " (Win32) Build 1.01.1500 on Nov 30, 2006 17:48:01")) << r.out;
  // A word without a leading "-" is an argument to the command before it, and version takes none.
  r = Zk(dir, {"-version", "x"});
  EXPECT_EQ(r.status, 255);
  EXPECT_TRUE(HasErrLine(r, "Error 956: Version command does not take an argument (x)")) << r.err;
}

// ---- in process ----

TEST(Crc32, CommonCheckValueAndChaining) {
  // 0xCBF43926 is the well-known check value of this CRC for the nine digits. The length is given
  // as 9 so that the closing zero byte of the array stays out.
  CRC32 crc(0x04C11DB7);
  const char text[] = "123456789";
  EXPECT_EQ(crc.Update(text, 9, 0), 0xCBF43926u);
  // The result for the first 4 bytes is passed as the start for the other 5, and the outcome must
  // equal the run over all 9. A finished value can thus be carried on, which lets a file be read
  // in pieces.
  u32 v = crc.Update(text, 4, 0);
  EXPECT_EQ(crc.Checksum(text + 4, 5, v), 0xCBF43926u);
  EXPECT_EQ(crc.Update(text, 0, 0), 0u);
  // The odd length leaves bytes over after any run of 2, 4 or 8, and the factor 7 takes the
  // contents through all 256 byte values. The result is compared with zlib on the same bytes.
  std::string big(100003, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7 + 3);
  zktest::TempDir dir;
  WriteFile(dir.File("b"), big);
  char hex[16];
  std::snprintf(hex, sizeof hex, "%08x", crc.Update(big.data(), static_cast<u32>(big.size()), 0));
  EXPECT_EQ(std::string(hex), ZlibCrc(dir.File("b")));
}

TEST(ListFormat, TimesAndAttributeLetters) {
  // Room for "YYYY/MM/DD hh:mm:ss", which is 19 characters, and the closing zero. A time of 0
  // stands for no time and gives an empty string instead of a date.
  char t[20];
  FormatFileTime(0, t);
  EXPECT_STREQ(t, "");
  setenv("TZ", "UTC", 1);
  // This test formats inside its own process, so the new TZ has to be loaded here; the other tests
  // hand it to a child process.
  tzset();
  // 2005-06-07 08:09:09.6 rounds up.
  const u64 ft = (static_cast<u64>(Utc(2005, 6, 7, 8, 9, 9)) * 10000000ULL + 6000000ULL) +
                 116444736000000000ULL;
  // The value counts units of 100 ns from 1601, and 116444736000000000 of them reach 1970. 6000000
  // units are 0.6 s, so 08:09:09.6 must come out as 08:09:10 and not be cut to 09.
  FormatFileTime(ft, t);
  EXPECT_STREQ(t, "2005/06/07 08:09:10");
  char a[8];
  // 0x37 is 0x01 + 0x02 + 0x04 + 0x10 + 0x20 and gives R, H, S, D and A in that order. In the next
  // value 0x20 gives the A and 0x200 brings the C, as 0x40 alone prints nothing.
  AttributeLetters(0x37, a);
  EXPECT_STREQ(a, "RHSDA");
  AttributeLetters(0x260, a);
  EXPECT_STREQ(a, "AC");
  AttributeLetters(0x40, a);
  EXPECT_STREQ(a, "");
  // With 0x100 set, the upper 16 bits hold a Unix mode: 0x41ED is a directory with 755, 0xA1FF a
  // symbolic link with 777, 0x81A4 a plain file with 644. The text is a type letter or a blank,
  // three octal digits, then R where 0x1000 is set as well or a blank, so it stays five places
  // wide.
  AttributeLetters((0x41EDu << 16) | 0x100, a);
  EXPECT_STREQ(a, "D755 ");
  AttributeLetters((0xA1FFu << 16) | 0x1100, a);
  EXPECT_STREQ(a, "L777R");
  AttributeLetters((0x81A4u << 16) | 0x100, a);
  EXPECT_STREQ(a, " 644 ");
}

}  // namespace
