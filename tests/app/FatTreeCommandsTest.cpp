// End-to-end tests of the tree commands on FAT partitions: the exclude lists in a
// tree deletion (also entries that name a partition), and wildcard moves from a
// root and out of directories. Checked with mtools and fsck.fat; everything the
// command is not meant to touch must stay as it was.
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
using apptest::kP3;
using apptest::Manifest;
using apptest::WriteFile;

using apptest::Contains;

// 2: is a FAT16 volume labelled DATA holding d1 (with d2 inside) and root files.
struct TreeImage : FatImage {
  TreeImage() : FatImage("-n DATA") {
    if (!ok) return;
    const std::string src = dir.File("src");
    zktest::RunOk("mkdir -p " + zktest::Quote(src) + " && cd " + zktest::Quote(src) +
                  " && mkdir -p d1/d2/d3 other && printf 1 > d1/a1.txt && printf 2 > d1/y.dat && "
                  "printf 3 > d1/d2/a2.txt && printf 4 > d1/d2/z.dat && printf 5 > d1/d2/d3/q.dat && "
                  "printf 6 > a1.txt && printf 7 > a2.txt && printf 8 > b.dat && printf 9 > other/o.txt");
    ok = Fill(kP2, src);
  }
};

// The entries below top (top itself stays) except those keep answers true for.
void RemoveBelow(Manifest& m, const std::string& top, const std::function<bool(const std::string&)>& keep) {
  for (auto it = m.begin(); it != m.end();) {
    if (it->first.rfind(top + "/", 0) == 0 && !keep(it->first)) it = m.erase(it);
    else ++it;
  }
}

bool Under(const std::string& path, const std::string& dir) {
  return path == dir || path.rfind(dir + "/", 0) == 0;
}

struct ExcludeCase {
  const char* name;
  std::vector<std::string> excludes;   // exclude commands, then delete-tree 2:\d1
  std::function<bool(const std::string&)> keep;   // what stays below \d1
  const char* line;                    // a line the deletion prints, or none
};

// The user's exclusion holds in a tree deletion: what it names stays, with the
// directories above it, and the deletion succeeds.
TEST(FatDeleteTreeExcludes, ExcludedFilesAndDirectoriesStayWithTheirAncestors) {
  const ExcludeCase cases[] = {
      {"directory", {"-exclude-dir", "\\d1\\d2"},
       [](const std::string& p) { return Under(p, "/d1/d2"); }, "Excluding Directory \\d1\\d2"},
      {"directory with a trailing separator", {"-exclude-dir", "\\D1\\D2\\"},
       [](const std::string& p) { return Under(p, "/d1/d2"); }, "Excluding Directory \\d1\\d2"},
      {"deep directory", {"-exclude-dir", "\\d1\\d2\\d3"},
       [](const std::string& p) { return p == "/d1/d2" || Under(p, "/d1/d2/d3"); },
       "Excluding Directory \\d1\\d2\\d3"},
      // The top of the deletion itself: nothing in it goes.
      {"top directory", {"-exclude-dir", "\\d1"},
       [](const std::string& p) { return Under(p, "/d1"); }, "Excluding Directory \\d1"},
      {"top directory on partition 2", {"-exclude-dir", "2:\\D1\\"},
       [](const std::string& p) { return Under(p, "/d1"); }, "Excluding Directory \\d1"},
      {"wildcard", {"-exclude-wc", "*.txt"},
       [](const std::string& p) {
         return p == "/d1/d2" || p == "/d1/a1.txt" || p == "/d1/d2/a2.txt";
       },
       nullptr},
      {"file", {"-exclude-file", "\\d1\\d2\\z.dat"},
       [](const std::string& p) { return p == "/d1/d2" || p == "/d1/d2/z.dat"; }, nullptr},
      {"attribute", {"-exclude-attrib", "a"},   // every file has the archive bit
       [](const std::string&) { return true; }, nullptr},
      // An entry that names a partition, by number or by label, holds on that partition.
      {"directory on partition 2", {"-exclude-dir", "2:\\d1\\d2"},
       [](const std::string& p) { return Under(p, "/d1/d2"); }, "Excluding Directory \\d1\\d2"},
      {"directory on the labelled partition", {"-exclude-dir", ":DATA:\\d1\\d2"},
       [](const std::string& p) { return Under(p, "/d1/d2"); }, "Excluding Directory \\d1\\d2"},
      {"file on partition 2", {"-exclude-file", "2:\\d1\\y.dat"},
       [](const std::string& p) { return p == "/d1/y.dat"; }, nullptr},
      // ... and on no other.
      {"directory on partition 3", {"-exclude-dir", "3:\\d1\\d2"},
       [](const std::string&) { return false; }, nullptr},
      {"file on partition 1", {"-exclude-file", "1:\\d1\\y.dat"},
       [](const std::string&) { return false; }, nullptr},
  };
  for (const ExcludeCase& c : cases) {
    SCOPED_TRACE(c.name);
    TreeImage fat;
    ASSERT_TRUE(fat.ok);
    Manifest want = fat.Tree(kP2);
    ASSERT_TRUE(want.count("/d1/d2/d3/q.dat"));
    std::vector<std::string> args = c.excludes;
    bool nothingKept = true;
    for (const auto& [path, what] : want) {
      if (path.rfind("/d1/", 0) == 0 && c.keep(path)) nothingKept = false;
    }
    RemoveBelow(want, "/d1", c.keep);
    if (nothingKept) want.erase("/d1");
    args.insert(args.end(), {"-delete-tree", "2:\\d1"});
    AppResult r = fat.Run(args);
    EXPECT_EQ(r.status, 0) << r.out;
    if (c.line) {
      EXPECT_TRUE(HasLine(r, c.line)) << r.out;
    }
    EXPECT_FALSE(Contains(r.out, "Case not handled")) << r.out;
    EXPECT_FALSE(Contains(r.out, "Error ")) << r.out;
    EXPECT_EQ(fat.Tree(kP2), want);
    EXPECT_TRUE(fat.AllClean());
  }
}

// A wildcard move out of a root moves the files and succeeds: the root itself
// cannot go and is not asked to; a script goes on after it.
TEST(FatWildcardMove, FromARootSucceedsWithAndWithoutRecursion) {
  for (bool recursive : {false, true}) {
    SCOPED_TRACE(recursive ? "recursive" : "flat");
    TreeImage fat;
    ASSERT_TRUE(fat.ok);
    Manifest src = fat.Tree(kP2);
    const std::string script = fat.dir.File("move script.txt");
    WriteFile(script, std::string(recursive ? "recursive\n" : "") +
                          "mkdir 3:\\x\nmove 2:\\a?.txt 3:\\x\necho after the move\n");
    AppResult r = fat.Run({"-script-file", script});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(HasLine(r, "after the move")) << r.out;
    EXPECT_FALSE(Contains(r.out, "Error ")) << r.out;
    EXPECT_TRUE(HasLine(r, recursive ? "Moved-> Directories:4, Files:4"
                                     : "Moved-> Directories:0, Files:2")) << r.out;
    Manifest moved;
    moved["/x"] = " <dir>";
    moved["/x/a1.txt"] = src["/a1.txt"];
    moved["/x/a2.txt"] = src["/a2.txt"];
    if (recursive) {
      // Recursion takes the matching files of the subdirectories along.
      for (const char* d : {"/x/d1", "/x/d1/d2", "/x/d1/d2/d3", "/x/other"}) moved[d] = " <dir>";
      moved["/x/d1/a1.txt"] = src["/d1/a1.txt"];
      moved["/x/d1/d2/a2.txt"] = src["/d1/d2/a2.txt"];
      src.erase("/d1/a1.txt");
      src.erase("/d1/d2/a2.txt");
    }
    src.erase("/a1.txt");
    src.erase("/a2.txt");
    Manifest got = fat.Tree(kP3);
    EXPECT_EQ(got, moved);
    // The moved-from directories all still hold files that did not match.
    EXPECT_EQ(fat.Tree(kP2), src);
    EXPECT_TRUE(fat.AllClean());
  }
}

// A wildcard move without recursion moves the matching files and leaves their
// directory, even when it ends up empty; with recursion an emptied directory goes.
TEST(FatWildcardMove, LeavesTheSourceDirectoryUnlessItRecurses) {
  for (bool recursive : {false, true}) {
    SCOPED_TRACE(recursive ? "recursive" : "flat");
    TreeImage fat;
    ASSERT_TRUE(fat.ok);
    // A host directory with a blank in its name.
    const std::string keep = fat.dir.File("keep dir");
    std::filesystem::create_directories(keep);
    WriteFile(keep + "/h1.txt", "h1");
    WriteFile(keep + "/h2.txt", "h2");
    Manifest want = fat.Tree(kP2);
    std::vector<std::string> args;
    if (recursive) args.push_back("-recursive");
    args.insert(args.end(), {"-move", "keep dir/*.txt", "2:\\k", "-move", "2:\\d1\\d2\\d3\\*",
                             "2:\\y"});
    AppResult r = fat.Run(args);
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(std::filesystem::exists(keep), !recursive);
    EXPECT_FALSE(apptest::FileExists(keep + "/h1.txt"));
    Manifest after = fat.Tree(kP2);
    EXPECT_TRUE(after.count("/k/h1.txt") && after.count("/k/h2.txt"));
    want["/y/q.dat"] = want["/d1/d2/d3/q.dat"];
    want.erase("/d1/d2/d3/q.dat");
    if (recursive) want.erase("/d1/d2/d3");
    for (const char* p : {"/k", "/k/h1.txt", "/k/h2.txt", "/y"}) {
      if (after.count(p)) want[p] = after[p];
    }
    EXPECT_EQ(after, want);
    EXPECT_TRUE(fat.AllClean());
  }
}

}  // namespace
