// Whole directory trees between two mapped host directories, checked with diff -r.
#include <cstring>
#include <string>

#include <sys/stat.h>
#include <unistd.h>

#include "engine/fileaccess/DirTree.h"
#include "engine/fileaccess/FileAccess.h"
#include "fa_fixture.h"

namespace {

class DirTreeTest : public FaFixture {
 protected:
  // top/{f1.txt, f2.dat, sub/{g.txt, deep/h.txt}, empty/}
  void MakeTree(const std::string& root) {
    Mkdir(root);
    Put(root + "/f1.txt", "one");
    Put(root + "/f2.dat", "two");
    Mkdir(root + "/sub");
    Put(root + "/sub/g.txt", "gee");
    Mkdir(root + "/sub/deep");
    Put(root + "/sub/deep/h.txt", "aitch");
    Mkdir(root + "/empty");
  }
  // The tests need the whole event code to match: a plain tree event and the same event with the
  // directory bit are counted apart, although they share their low bits.
  size_t Count(u32 event) const { return EventsOf(event).size(); }
};

// One copy of the same source tree, with the results it must give. The rows run in order and are
// not independent, because a file added for one row can still be there for the next.
struct TreeCase {
  const char* name;
  const char* pattern;
  u32 srcFlags;
  const char* expectedTree;   // "find" listing of the result, sorted
  size_t files;               // event 2 count
  // Includes the destination itself, so a copy without recursion still has 1 here.
  size_t dirsCreated;         // event 0x40000002 count
  // Covers directories as well as matching files, even where the copy does not enter them: "one
  // level" has f1.txt, f2.dat, sub and empty, which makes 4.
  u64 counted;                // items counted before the walk
};

// Sorting in the C locale goes by byte value, so "./.rc" comes before "./README" and both before
// the lower-case names. Turning each newline into a space leaves a space after the last name too,
// which the expected strings must carry.
std::string Listing(const std::string& root) {
  auto r = zktest::Run("cd " + zktest::Quote(root) + " && find . -mindepth 1 | LC_ALL=C sort | tr '\\n' ' '");
  return r.output;
}

TEST_F(DirTreeTest, CopyTable) {
  const TreeCase cases[] = {
      {"recursive", "*.*", FILE_RECURSE,
       "./empty ./f1.txt ./f2.dat ./sub ./sub/deep ./sub/deep/h.txt ./sub/g.txt ", 4, 4, 7},
      {"one level", "*.*", 0, "./f1.txt ./f2.dat ", 2, 1, 4},
      {"names without a dot", "*.*", 0, "./README ./f1.txt ./f2.dat ", 3, 1, 5},
      {"pattern", "*.TXT", FILE_RECURSE, "./empty ./f1.txt ./sub ./sub/deep ./sub/deep/h.txt ./sub/g.txt ", 3, 4, 6},
      {"every name", "*", 0, "./.rc ./README ./f1.txt ./f2.dat ", 4, 1, 6},
  };
  MakeTree(A + "/top");
  for (const TreeCase& c : cases) {
    SCOPED_TRACE(c.name);
    // README stays for the rest of the test, so the later rows and the copies after the loop have
    // to reckon with it.
    if (std::string(c.name) == "names without a dot") Put(A + "/top/README", "read me");
    if (std::string(c.name) == "every name") Put(A + "/top/.rc", "dot");
    // The destination must be gone before each row, or its created event would be missing and
    // dirsCreated would be one too high.
    zktest::Run("rm -rf " + zktest::Quote(B + "/out"));
    events().clear();
    EXPECT_EQ(zkFileCopyDirectoryTree("X:\\top", nullptr, "Y:\\out", nullptr, c.pattern,
                                      c.srcFlags, 0),
              0u);
    EXPECT_EQ(Listing(B + "/out"), c.expectedTree);
    EXPECT_EQ(Count(FILE_EVENT_TREE_COPY), c.files);
    EXPECT_EQ(Count(FILE_EVENT_TREE_COPY | FILE_EVENT_DIRECTORY), c.dirsCreated);
    EXPECT_EQ(g_TreeItemsCounted, 0u);   // zeroed at the end
    // Each item event carries the done count, rising by one, and the count.
    u64 expectDone = 0;
    for (const FaEvent& e : events()) {
      // The mask drops the high flag bits, so 0x40000002 becomes 2 and directory events are
      // checked in the same sequence as file events.
      if ((e.event & 0xFFFF) != FILE_EVENT_TREE_COPY) continue;
      // The first event carries 0, before anything is done. In the "recursive" row 4 directory and
      // 4 file events run from 0 to 7, so the last one equals the total of 7.
      EXPECT_EQ(e.done, expectDone++);
      EXPECT_EQ(e.total, c.counted);
    }
    // Removed again so that the copies below see three files at the top level, not four.
    if (std::string(c.name) == "every name") zktest::Run("rm " + zktest::Quote(A + "/top/.rc"));
  }
  zktest::Run("rm -rf " + zktest::Quote(B + "/out"));
  EXPECT_EQ(zkFileCopyDirectoryTree("X:\\top", nullptr, "Y:\\out", nullptr, "*.*", FILE_RECURSE, 0),
            0u);
  EXPECT_EQ(Diff(A + "/top", B + "/out"), "");
  // Into an existing destination: no created event for it.
  events().clear();
  EXPECT_EQ(zkFileCopyDirectoryTree("X:\\top", nullptr, "Y:\\out", nullptr, "*.*", 0, 0), 0u);
  EXPECT_EQ(Count(FILE_EVENT_TREE_COPY | FILE_EVENT_DIRECTORY), 0u);
  // f1.txt, f2.dat and README are already in the destination from the copy before; each still gets
  // its event, and the call succeeds.
  EXPECT_EQ(Count(FILE_EVENT_TREE_COPY), 3u);
}

// A non-zero answer leaves the directory out. The test is on the whole path, so it would also
// match anything below sub.
u8 ExcludeSub(const char* path, void*) { return std::strstr(path, "sub") != nullptr; }
u8 ExcludeF2(const char* path, u32, u64, u64, u64, void*) {
  return std::strstr(path, "f2.dat") != nullptr;
}

TEST_F(DirTreeTest, ExcludeCallbacks) {
  MakeTree(A + "/top");
  zkFileSetDirExcludeCallback(&ExcludeSub, nullptr);
  zkFileSetFileExcludeCallback(&ExcludeF2, nullptr);
  EXPECT_EQ(zkFileCopyDirectoryTree("X:\\top", nullptr, "Y:\\out", nullptr, "*.*", FILE_RECURSE, 0),
            0u);
  EXPECT_EQ(Listing(B + "/out"), "./empty ./f1.txt ");
  auto exDir = EventsOf(FILE_EVENT_TREE_COPY | FILE_EVENT_DIRECTORY | FILE_EVENT_EXCLUDED);
  // One event shows that the walk does not enter an excluded directory: sub\deep also contains
  // "sub" and would have been reported as a second one.
  ASSERT_EQ(exDir.size(), 1u);
  EXPECT_EQ(exDir[0].path, "X:\\top\\sub");
  auto exFile = EventsOf(FILE_EVENT_TREE_COPY | FILE_EVENT_EXCLUDED);
  ASSERT_EQ(exFile.size(), 1u);
  EXPECT_EQ(exFile[0].path, "X:\\top\\f2.dat");
}

TEST_F(DirTreeTest, CancelStopsTheTree) {
  MakeTree(A + "/top");
  // Cancelling at the very first event must end the call with status 7 before any file is copied.
  cancelAt() = 1;   // the destination's created event
  EXPECT_EQ(zkFileCopyDirectoryTree("X:\\top", nullptr, "Y:\\out", nullptr, "*.*", FILE_RECURSE, 0),
            7u);
  EXPECT_EQ(Listing(B + "/out"), "");
}

TEST_F(DirTreeTest, CopyIntoItsOwnSubtreeIsRefused) {
  MakeTree(A + "/top");
  // Taken before the refused calls, so that the comparison after them shows that no part of a
  // destination was created before the refusal.
  std::string before = Listing(A + "/top");
  EXPECT_EQ(zkFileCopyDirectoryTree("X:\\top", nullptr, "X:\\top\\sub\\copy", nullptr, "*.*",
                                    FILE_RECURSE, 0),
            4u);
  // The destination is spelled through another letter and in another case, and must still be
  // recognised as lying inside the source.
  EXPECT_EQ(zkFileCopyDirectoryTree("X:\\top", nullptr, "W:\\TOP\\new", nullptr, "*.*",
                                    FILE_RECURSE, 0),
            4u);
  EXPECT_EQ(zkFileMoveDirectoryTree("X:\\top", nullptr, "W:\\top\\sub\\x", nullptr, "*.*",
                                    FILE_RECURSE, 0),
            4u);
  EXPECT_EQ(Listing(A + "/top"), before);
  // Without recursion it stays allowed.
  EXPECT_EQ(zkFileCopyDirectoryTree("X:\\top", nullptr, "X:\\top\\flat", nullptr, "*.*", 0, 0), 0u);
  EXPECT_EQ(Get(A + "/top/flat/f1.txt"), "one");
  // Only the files of the top level go into flat, so the copy never has to walk into the directory
  // it is filling.
  EXPECT_FALSE(Exists(A + "/top/flat/sub"));
}

TEST_F(DirTreeTest, MoveTree) {
  MakeTree(A + "/top");
  // A move uses up its source, so an identical second tree is kept as the reference for every
  // comparison below.
  MakeTree(A + "/ref");
  EXPECT_EQ(zkFileMoveDirectoryTree("X:\\top", nullptr, "Y:\\out", nullptr, "*.*", FILE_RECURSE, 0),
            0u);
  EXPECT_EQ(Diff(A + "/ref", B + "/out"), "");
  EXPECT_FALSE(Exists(A + "/top"));
  // Read before the next move, which would add its own events to these.
  EXPECT_EQ(Count(FILE_EVENT_TREE_MOVE), 4u);
  EXPECT_EQ(Count(FILE_EVENT_TREE_MOVE | FILE_EVENT_DIRECTORY), 4u);
  // Within one letter the files are renamed.
  EXPECT_EQ(zkFileMoveDirectoryTree("Y:\\out", nullptr, "Y:\\again", nullptr, "*.*", FILE_RECURSE,
                                    0),
            0u);
  EXPECT_EQ(Diff(A + "/ref", B + "/again"), "");
  EXPECT_FALSE(Exists(B + "/out"));
  // Same tree: 300.
  EXPECT_EQ(zkFileMoveDirectoryTree("Y:\\again", nullptr, "y:\\again", nullptr, "*.*",
                                    FILE_RECURSE, 0),
            300u);
  EXPECT_EQ(Diff(A + "/ref", B + "/again"), "");
  // A case variant of its name is a directory of its own on the host.
  EXPECT_EQ(zkFileMoveDirectoryTree("Y:\\again", nullptr, "y:\\AGAIN", nullptr, "*.*",
                                    FILE_RECURSE, 0),
            0u);
  EXPECT_EQ(Diff(A + "/ref", B + "/AGAIN"), "");
  EXPECT_FALSE(Exists(B + "/again"));
}

TEST_F(DirTreeTest, MoveKeepsExcludedFilesAndNeverReplaces) {
  MakeTree(A + "/top");
  zkFileSetFileExcludeCallback(&ExcludeF2, nullptr);
  EXPECT_EQ(zkFileMoveDirectoryTree("X:\\top", nullptr, "X:\\moved", nullptr, "*.*", FILE_RECURSE,
                                    0),
            0u);
  EXPECT_EQ(Listing(A + "/top"), "./f2.dat ");   // its directory stays (314 accepted)
  EXPECT_EQ(Get(A + "/moved/sub/deep/h.txt"), "aitch");
  // With the callback gone, f2.dat, the one file left in the source, is taken up by the next move.
  zkFileSetFileExcludeCallback(nullptr, nullptr);
  // A rename onto an existing file fails with 300 and replaces nothing.
  Put(A + "/moved/f2.dat", "existing");
  events().clear();
  EXPECT_EQ(zkFileMoveDirectoryTree("X:\\top", nullptr, "X:\\moved", nullptr, "*.*", FILE_RECURSE,
                                    0),
            300u);
  EXPECT_EQ(Get(A + "/moved/f2.dat"), "existing");
  EXPECT_EQ(Get(A + "/top/f2.dat"), "two");
  auto failed = EventsOf(FILE_EVENT_TREE_MOVE | FILE_EVENT_FAILED);
  ASSERT_EQ(failed.size(), 1u);
  // The failed event names the destination, not the source file, and its done field carries the
  // status instead of a count.
  EXPECT_EQ(failed[0].path, "X:\\moved\\f2.dat");
  EXPECT_EQ(failed[0].done, 300u);
}

TEST_F(DirTreeTest, RemoveTree) {
  MakeTree(A + "/top");
  // A read-only file inside the tree must not stop the delete.
  ReadOnly(A + "/top/sub/g.txt");
  EXPECT_EQ(zkFileRemoveDirectoryTree("X:\\top", nullptr, 0), 0u);
  EXPECT_FALSE(Exists(A + "/top"));
  EXPECT_EQ(Count(FILE_EVENT_TREE_REMOVE), 4u);
  EXPECT_EQ(Count(FILE_EVENT_TREE_REMOVE | FILE_EVENT_DIRECTORY), 4u);
  auto dirs = EventsOf(FILE_EVENT_TREE_REMOVE | FILE_EVENT_DIRECTORY);
  // The root comes last because a directory can only be removed once everything below it is gone.
  EXPECT_EQ(dirs.back().path, "X:\\top");
  EXPECT_EQ(dirs.back().total, 7u);   // 4 files and 3 directories below
  // The root of a drive: everything below goes, the root stays, success.
  MakeTree(B + "/t");
  Put(B + "/r.txt", "r");
  EXPECT_EQ(zkFileRemoveDirectoryTree("Y:\\", nullptr, 0), 0u);
  EXPECT_EQ(Listing(B), "");
  EXPECT_TRUE(Exists(B));
  EXPECT_EQ(zkFileRemoveDirectoryTree("X:\\none", nullptr, 0), 504u);
}

TEST_F(DirTreeTest, SymbolicLinksAreNeverDescended) {
  MakeTree(A + "/outside");
  std::string before = Listing(A + "/outside");
  Mkdir(A + "/top");
  Put(A + "/top/f.txt", "f");
  ASSERT_EQ(symlink((A + "/outside").c_str(), (A + "/top/link").c_str()), 0);
  // Counting leaves the link out, and never sees what lies behind it.
  g_TreeItemsCounted = 0;
  EXPECT_EQ(zkFileCountDirectoryTree("X:\\top", nullptr, "*.*", FILE_RECURSE), 0u);
  EXPECT_EQ(g_TreeItemsCounted, 1u);
  g_TreeItemsCounted = 0;
  // A move of the tree takes what the walk sees; the link stays where it was.
  EXPECT_EQ(zkFileMoveDirectoryTree("X:\\top", nullptr, "X:\\moved", nullptr, "*.*", FILE_RECURSE,
                                    0),
            0u);
  EXPECT_EQ(Get(A + "/moved/f.txt"), "f");
  struct stat st;
  // lstat looks at the link itself; stat would follow it and describe the directory behind it.
  ASSERT_EQ(lstat((A + "/top/link").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_FALSE(Exists(A + "/moved/link"));
  EXPECT_EQ(Listing(A + "/outside"), before);
  // A tree delete never reaches the target: the link it cannot see keeps its
  // directory, and the delete fails for it.
  EXPECT_NE(zkFileRemoveDirectoryTree("X:\\top", nullptr, 0), 0u);
  ASSERT_EQ(lstat((A + "/top/link").c_str(), &st), 0);
  EXPECT_EQ(Listing(A + "/outside"), before);
  EXPECT_TRUE(Exists(A + "/outside/sub/deep/h.txt"));
}

// The count before a walk takes what the walk will meet: files, directories, links to
// files and other entries; not links to directories nor dangling ones.
TEST_F(DirTreeTest, CountMeetsWhatTheWalkMeets) {
  MakeTree(A + "/top");
  ASSERT_EQ(symlink((A + "/top/f1.txt").c_str(), (A + "/top/sub/to file").c_str()), 0);
  ASSERT_EQ(symlink((A + "/top/sub").c_str(), (A + "/top/to dir").c_str()), 0);
  ASSERT_EQ(symlink((A + "/nowhere").c_str(), (A + "/top/dangling").c_str()), 0);
  ASSERT_EQ(mkfifo((A + "/top/empty/pipe").c_str(), 0644), 0);
  g_TreeItemsCounted = 0;
  EXPECT_EQ(zkFileCountDirectoryTree("X:\\top", nullptr, "*.*", FILE_RECURSE), 0u);
  // 4 files, 3 directories, the link to a file and the pipe.
  EXPECT_EQ(g_TreeItemsCounted, 9u);
  g_TreeItemsCounted = 0;
  EXPECT_EQ(zkFileCountDirectoryTree("X:\\top", nullptr, "*.TXT", FILE_RECURSE), 0u);
  // f1.txt, g.txt and h.txt match whatever their case, and the 3 directories count regardless of
  // the pattern: 3 + 3 = 6. "to file" and "pipe" have no such ending and drop out.
  EXPECT_EQ(g_TreeItemsCounted, 6u);
  g_TreeItemsCounted = 0;
}

TEST_F(DirTreeTest, NamesThatCannotBePartOfAPathStopTheTree) {
  Mkdir(A + "/top");
  Put(A + "/top/a.txt", "a");
  Put(A + "/top/bad:name", "x");   // a host name that no Windows path can carry
  EXPECT_EQ(zkFileCopyDirectoryTree("X:\\top", nullptr, "Y:\\out", nullptr, "*.*", FILE_RECURSE, 0),
            505u);
  auto failed = EventsOf(FILE_EVENT_TREE_COPY | FILE_EVENT_FAILED);
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].done, 505u);
  // The failure does not undo earlier work: a.txt stays in the destination.
  EXPECT_EQ(Listing(B + "/out"), "./a.txt ");
  events().clear();
  EXPECT_EQ(zkFileRemoveDirectoryTree("X:\\top", nullptr, 0), 505u);
  EXPECT_EQ(EventsOf(FILE_EVENT_TREE_REMOVE | FILE_EVENT_FAILED).size(), 1u);
  EXPECT_TRUE(Exists(A + "/top/bad:name"));
  EXPECT_TRUE(zkFileIsUnsafeEntryName(".."));
  EXPECT_TRUE(zkFileIsUnsafeEntryName("."));
  // Both kinds of separator are refused, since an entry name has to be a single path component.
  // Leading dots alone do no harm, as "...x" shows.
  EXPECT_TRUE(zkFileIsUnsafeEntryName("a\\b"));
  EXPECT_TRUE(zkFileIsUnsafeEntryName("a/b"));
  EXPECT_TRUE(zkFileIsUnsafeEntryName(""));
  EXPECT_FALSE(zkFileIsUnsafeEntryName("...x"));
}

TEST_F(DirTreeTest, EmptyTreeCountsNothing) {
  Mkdir(A + "/e");
  EXPECT_EQ(zkFileCountDirectoryTree("X:\\e", nullptr, "*.*", FILE_RECURSE), 0u);
  EXPECT_EQ(g_TreeItemsCounted, 0u);
  EXPECT_EQ(zkFileCopyDirectoryTree("X:\\e", nullptr, "Y:\\e2", nullptr, "*.*", FILE_RECURSE, 0),
            0u);
  EXPECT_TRUE(Exists(B + "/e2"));
  // The single event is the creation of the destination, and its total is 0 because the root of
  // the source is not counted.
  ASSERT_EQ(EventsOf(FILE_EVENT_TREE_COPY | FILE_EVENT_DIRECTORY).size(), 1u);
  EXPECT_EQ(EventsOf(FILE_EVENT_TREE_COPY | FILE_EVENT_DIRECTORY)[0].total, 0u);
}

}  // namespace

namespace {

TEST_F(DirTreeTest, CopyNeverDescendsThroughALink) {
  MakeTree(A + "/outside");
  Mkdir(A + "/top");
  Put(A + "/top/f.txt", "f");
  ASSERT_EQ(symlink((A + "/outside").c_str(), (A + "/top/link").c_str()), 0);
  ASSERT_EQ(symlink((A + "/nowhere").c_str(), (A + "/top/dangling").c_str()), 0);
  ASSERT_EQ(symlink((A + "/outside/f1.txt").c_str(), (A + "/top/filelink").c_str()), 0);
  ZKSTATUS ret = zkFileCopyDirectoryTree("X:\\top", nullptr, "Y:\\out", nullptr, "*.*",
                                         FILE_RECURSE, 0);
  // Links to directories and dangling links are passed over; a link to a file is
  // that file.
  EXPECT_EQ(ret, 0u);
  EXPECT_TRUE(EventsOf(FILE_EVENT_TREE_COPY | FILE_EVENT_FAILED).empty());
  EXPECT_FALSE(Exists(B + "/out/link"));
  EXPECT_FALSE(Exists(B + "/out/dangling"));
  EXPECT_EQ(Get(B + "/out/f.txt"), "f");
  EXPECT_EQ(Get(B + "/out/filelink"), Get(A + "/outside/f1.txt"));
  struct stat st;
  // Needs lstat: stat would report a regular file even if the link itself had been copied.
  ASSERT_EQ(lstat((B + "/out/filelink").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
}

}  // namespace

namespace {

TEST_F(DirTreeTest, PlainHostPaths) {
  MakeTree(A + "/top");
  EXPECT_EQ(zkFileCopyDirectoryTree((A + "/top").c_str(), nullptr, (B + "/out").c_str(), nullptr,
                                    "*.*", FILE_RECURSE, 0),
            0u);
  EXPECT_EQ(Diff(A + "/top", B + "/out"), "");
  // The wildcard is applied by the delete call itself, and f2.dat must survive it.
  EXPECT_EQ(zkFileDelete((B + "/out/*.txt").c_str(), nullptr, 0), 0u);
  EXPECT_FALSE(Exists(B + "/out/f1.txt"));
  EXPECT_TRUE(Exists(B + "/out/f2.dat"));
  EXPECT_EQ(zkFileRemoveDirectoryTree((B + "/out").c_str(), nullptr, 0), 0u);
  EXPECT_FALSE(Exists(B + "/out"));
}

}  // namespace
