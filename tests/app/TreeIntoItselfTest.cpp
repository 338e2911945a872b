// End-to-end tests of a recursive copy or move whose target lies inside its own
// source: the walk would enter the directory it fills, so the command is refused
// before anything is made, on FAT, ext2, NTFS and the host alike. Names compare as
// each file system compares them; "my workshop" begins with "my work" and is not
// inside it. Without recursion nothing changes.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "ThreeVolumes.h"

using threevol::Contains;
using threevol::Has;
using threevol::NameOf;
using threevol::Names;
using threevol::Read;
using threevol::Where;
using zktest::Quote;

namespace {

// The source tree, as volume paths and their bytes.
const std::map<std::string, std::string> kFiles = {{"/my work/a.txt", "a\n"},
                                                   {"/my work/sub/b.txt", "b\n"}};

std::string MakeTree(const zktest::TempDir& host) {
  const std::string tree = host.File("tree");
  zktest::RunOk("mkdir -p " + Quote(tree + "/my work/sub") + " " + Quote(tree + "/my workshop"));
  for (const auto& f : kFiles) zktest::WriteFile(tree + f.first, f.second);
  return tree;
}

// The same tree on every volume: ext2 by mke2fs -d, FAT by mtools, NTFS (whose peer
// tools make no directories) by zkaccess from the host, and the disk's directory.
struct TreeDisk {
  zktest::TempDir host;
  threevol::Disk d;
  bool ok = false;
  TreeDisk() : d(MakeTree(host)) {
    const std::string tree = host.File("tree");
    ok = d.ok && zktest::MmdIn(d.image, threevol::kFatStart, "/my work") &&
         zktest::MmdIn(d.image, threevol::kFatStart, "/my work/sub") &&
         zktest::MmdIn(d.image, threevol::kFatStart, "/my workshop");
    for (const auto& f : kFiles)
      ok = ok && zktest::McopyIn(d.image, threevol::kFatStart, tree + f.first, f.first);
    zktest::RunOk("cp -a " + Quote(tree) + "/. " + Quote(d.dir.path()));
    const auto n = d.Typed({"-recursive", "yes", "-copy", tree, "3:\\"});
    ok = ok && n.status == 0;
    for (const Where w : {Where::kExt2, Where::kFat, Where::kNtfs, Where::kHost})
      for (const auto& f : kFiles) ok = ok && Read(d, w, f.first) == f.second;
  }
};

// The typed form of a volume path on a volume.
std::string Typed(Where w, const std::string& path) {
  std::string p = path;
  if (w == Where::kHost) return p.substr(1);
  for (char& c : p)
    if (c == '/') c = '\\';
  switch (w) {
    case Where::kExt2: return "1:" + p;
    case Where::kFat: return "2:" + p;
    case Where::kNtfs: return "3:" + p;
    case Where::kHost: break;
  }
  return p;
}

// The source is whole: its files with their bytes, its names and nothing more.
void ExpectSourceWhole(threevol::Disk& d, Where w) {
  for (const auto& f : kFiles) EXPECT_EQ(Read(d, w, f.first), f.second) << f.first;
  EXPECT_EQ(Names(d, w, "/my work").size(), 2u);
  EXPECT_EQ(Names(d, w, "/my work/sub").size(), 1u);
  EXPECT_TRUE(Names(d, w, "/my workshop").empty());
}

struct InsideCase {
  std::string command;   // -copy or -move
  std::string from, to;  // volume paths
  std::string made;      // the directory that must not appear
  std::string in;        // the directory that would hold it
};

TEST(TreeIntoItself, RecursiveCopyOrMoveIntoItsOwnSubdirectoryIsRefusedFirst) {
  if (!threevol::Tools()) GTEST_SKIP();
  TreeDisk t;
  ASSERT_TRUE(t.ok);
  const InsideCase cases[] = {
      {"-copy", "/my work", "/my work/inner dir", "inner dir", "/my work"},
      {"-move", "/my work", "/my work/inner dir", "inner dir", "/my work"},
      {"-copy", "/my work", "/my work/sub", "", ""},
      {"-move", "/my work", "/my work/sub/deeper", "deeper", "/my work/sub"},
      {"-copy", "/my work/*.txt", "/my work/inner dir", "inner dir", "/my work"},
      {"-move", "/my work/", "/my work/./inner dir", "inner dir", "/my work"},
  };
  for (const Where w : {Where::kFat, Where::kExt2, Where::kNtfs, Where::kHost}) {
    for (const InsideCase& c : cases) {
      const std::string from = Typed(w, c.from), to = Typed(w, c.to);
      SCOPED_TRACE(std::string(NameOf(w)) + ": " + c.command + " " + from + " " + to);
      const auto r = t.d.Typed({"-recursive", "yes", c.command, from, to});
      EXPECT_EQ(r.status, 4) << r.output;
      EXPECT_TRUE(Contains(r.output, "lies inside the source")) << r.output;
      EXPECT_FALSE(Contains(r.output, "Mkdir")) << r.output;
      if (!c.made.empty()) {
        EXPECT_FALSE(Has(Names(t.d, w, c.in), c.made)) << r.output;
      }
      ExpectSourceWhole(t.d, w);
    }
    // A name that begins with the source's name is beside it, not inside; without
    // recursion a copy into a subdirectory copies the top files, as it always did.
    const auto beside = t.d.Typed({"-recursive", "yes", "-copy", Typed(w, "/my work"),
                                   Typed(w, "/my workshop")});
    EXPECT_EQ(beside.status, 0) << beside.output;
    EXPECT_EQ(Read(t.d, w, "/my workshop/a.txt"), "a\n");
    EXPECT_EQ(Read(t.d, w, "/my workshop/sub/b.txt"), "b\n");
    const auto flat = t.d.Typed({"-recursive", "no", "-copy", Typed(w, "/my work"),
                                 Typed(w, "/my work/flat")});
    EXPECT_EQ(flat.status, 0) << flat.output;
    EXPECT_EQ(Read(t.d, w, "/my work/flat/a.txt"), "a\n");
    EXPECT_EQ(Names(t.d, w, "/my work/flat").size(), 1u);
    for (const auto& f : kFiles) EXPECT_EQ(Read(t.d, w, f.first), f.second) << f.first;
  }
  EXPECT_EQ(t.d.CheckersSay(), "");
}

// Names compare as the file system holding them does: on FAT and NTFS "MY WORK" is
// "my work"; on the host a directory on the way is found in another case too (the
// target would be made inside the source), on ext2 it is not found at all.
TEST(TreeIntoItself, CaseOfTheTargetCountsAsEachFileSystemCountsIt) {
  if (!threevol::Tools()) GTEST_SKIP();
  TreeDisk t;
  ASSERT_TRUE(t.ok);
  for (const Where w : {Where::kFat, Where::kNtfs, Where::kHost}) {
    for (const std::string command : {"-copy", "-move"}) {
      SCOPED_TRACE(std::string(NameOf(w)) + " " + command);
      const auto r = t.d.Typed({"-recursive", "yes", command, Typed(w, "/my work"),
                                Typed(w, "/MY WORK/inner dir")});
      EXPECT_EQ(r.status, 4) << r.output;
      EXPECT_TRUE(Contains(r.output, "lies inside the source")) << r.output;
      EXPECT_FALSE(Has(Names(t.d, w, "/my work"), "inner dir")) << r.output;
      ExpectSourceWhole(t.d, w);
    }
  }
  // ext2 has no "\MY WORK": not inside, and the target cannot be made there.
  const auto e = t.d.Typed({"-recursive", "yes", "-copy", "1:\\my work", "1:\\MY WORK\\inner dir"});
  EXPECT_NE(e.status, 0) << e.output;
  EXPECT_FALSE(Contains(e.output, "lies inside the source")) << e.output;
  EXPECT_TRUE(Contains(e.output, "Unable to create target directory")) << e.output;
  ExpectSourceWhole(t.d, Where::kExt2);
  EXPECT_EQ(Names(t.d, Where::kExt2, "/").size(), 3u);   // lost+found and the tree
  // Where the last name's case counts, "MY WORK" beside "my work" is a tree of its own.
  for (const Where w : {Where::kExt2, Where::kHost}) {
    SCOPED_TRACE(NameOf(w));
    const auto r = t.d.Typed({"-recursive", "yes", "-copy", Typed(w, "/my work"),
                              Typed(w, "/MY WORK")});
    EXPECT_EQ(r.status, 0) << r.output;
    for (const auto& f : kFiles)
      EXPECT_EQ(Read(t.d, w, "/MY WORK" + f.first.substr(std::string("/my work").size())),
                f.second);
    ExpectSourceWhole(t.d, w);
  }
  EXPECT_EQ(t.d.CheckersSay(), "");
}

}  // namespace
