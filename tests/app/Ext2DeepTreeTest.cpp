// A tree that Linux writes deep on ext3 (mke2fs -d, paths up to 1,000 bytes: nested
// directories of long names, and "d/" with a name of 255 bytes) read out, written back,
// listed with its CRCs, renamed and deleted through zkaccess as typed in bash; diff,
// debugfs, e2fsck and fsck.fat judge the results. A copy of that tree to FAT, which
// holds 259 characters, stops at the first path too long for it and names its source.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "AppRun.h"
#include "tests/support/TestSupport.h"

using apptest::AppResult;
using apptest::WriteFile;
using zktest::Quote;

namespace {

// 1: FAT, 2: ext3 made from the tree.
constexpr std::uint64_t kFatStart = 2048, kFatSects = 16384;
constexpr std::uint64_t kExtStart = 18432, kExtSects = 65536;

using apptest::Contains;

std::string Backslashed(std::string path) {
  for (char& c : path)
    if (c == '/') c = '\\';
  return path;
}

// A name of exactly n bytes that begins with head (blanks and UTF-8 in it).
std::string NameOf(const std::string& head, size_t n) {
  std::string name = head;
  name.resize(n, 'x');
  return name;
}

// The tree: "d/" with a 255-byte name, and five levels of 150-byte names below "deep"
// with a file whose path is exactly 1,000 bytes, a file of 300,000 bytes, one file
// beside them and an empty directory.
struct DeepTree {
  std::string level[5];
  std::string longName = std::string(255, 'E');
  std::string deepest;   // relative, "/" between names
  std::string big;
  std::string empty;

  explicit DeepTree(const std::string& top) {
    const char* heads[] = {"Level one with blanks ", "Ebene zwei – ünïcödé ", "niveau 3 ",
                           "четвёртый уровень ", "level five "};
    std::string dir = "deep";
    for (int i = 0; i < 5; ++i) {
      level[i] = NameOf(heads[i], 150);
      dir += "/" + level[i];
    }
    deepest = dir + "/" + NameOf("the deepest file ", 1000 - dir.size() - 1 - 4) + ".bin";
    big = "deep/" + level[0] + "/" + level[1] + "/" + level[2] + "/big file.bin";
    empty = "deep/" + level[0] + "/" + level[1] + "/an empty directory";
    zktest::RunOk("mkdir -p " + Quote(top + "/d") + " " + Quote(top + "/" + dir) + " " + Quote(top + "/" + empty));
    WriteFile(top + "/d/" + longName, "a name of 255 bytes\n");
    WriteFile(top + "/deep/first.txt", "the first file\n");
    WriteFile(top + "/" + deepest, "at 1,000 bytes\n");
    zktest::RunOk("head -c 300000 /dev/urandom > " + Quote(top + "/" + big));
  }
};

struct DeepImage {
  zktest::TempDir dir;
  std::string image = dir.File("disk.img");
  std::string tree = dir.File("tree");
  DeepTree files{tree};
  bool ok = false;

  DeepImage() {
    ok = zktest::RequireTool("debugfs") && zktest::RequireTool("fsck.fat") && zktest::RequireTool("mdir") &&
         zktest::RequireTool("python3") &&
         zktest::MakeImage(image, 48ull << 20, "label: dos\n2048,16384,6\n18432,65536,83\n") &&
         zktest::MkfsFat(image, kFatStart, kFatSects, "") &&
         zktest::MkfsExt(image, kExtStart, kExtSects,
                         "-t ext3 -O ^ext_attr,^resize_inode,^dir_index -d " + Quote(tree));
  }
  AppResult Run(const std::vector<std::string>& args) {
    return apptest::RunOnDisks(dir.path(), image, args);
  }
  zktest::RunResult Fsck() { return zktest::E2fsck(image, kExtStart, kExtSects); }
  // debugfs on the ext3 partition cut out of the image.
  std::string Debugfs(const std::string& request) {
    const std::string part = dir.File("ext3.img");
    zktest::CutPartition(image, kExtStart, kExtSects, part);
    std::string out = zktest::Run("debugfs -R " + Quote(request) + " " + Quote(part) + " 2>/dev/null").output;
    // Without the tool's version line.
    if (out.rfind("debugfs ", 0) == 0) out = out.substr(out.find('\n') + 1);
    return out;
  }
};

// The CRC-32 of a file as zlib computes it, in the listing's form.
std::string Crc32Of(const std::string& file) {
  std::string out = zktest::Run("python3 -c 'import sys, zlib; print(\"%08x\" % zlib.crc32(open(sys.argv[1], \"rb\").read()))' " +
                                Quote(file))
                        .output;
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

}  // namespace

// Out to the host whole, equal to the tree mke2fs wrote; back in to another directory
// of the volume, where e2fsprogs read the same tree and the volume stays clean; out
// once more from there, equal again.
TEST(Ext2DeepTree, ATreeMke2fsWroteCopiesOutAndBackInEqual) {
  DeepImage img;
  ASSERT_TRUE(img.ok);
  AppResult out = img.Run({"-recursive", "yes", "-copy", "2:\\", "out/"});
  ASSERT_EQ(out.status, 0) << out.out << out.err;
  EXPECT_TRUE(Contains(out.out, ", Files:4")) << out.out;
  zktest::RunResult diff = zktest::Run("diff -r -x lost+found " + Quote(img.tree) + " " + Quote(img.dir.File("out")));
  EXPECT_EQ(diff.status, 0) << diff.output;

  AppResult in = img.Run({"-recursive", "yes", "-copy", "out", "2:\\copied back"});
  ASSERT_EQ(in.status, 0) << in.out << in.err;
  zktest::RunResult fsck = img.Fsck();
  EXPECT_EQ(fsck.status, 0) << fsck.output;
  const std::string dumped = img.dir.File("dumped");
  zktest::RunOk("mkdir " + Quote(dumped));
  img.Debugfs("rdump \"/copied back\" " + dumped);
  diff = zktest::Run("diff -r -x lost+found " + Quote(img.tree) + " " + Quote(dumped + "/copied back"));
  EXPECT_EQ(diff.status, 0) << diff.output;

  AppResult again = img.Run({"-recursive", "yes", "-copy", "2:\\copied back", "again/"});
  ASSERT_EQ(again.status, 0) << again.out << again.err;
  diff = zktest::Run("diff -r -x lost+found " + Quote(img.tree) + " " + Quote(img.dir.File("again")));
  EXPECT_EQ(diff.status, 0) << diff.output;
}

// The deep files one by one: listed with the CRC zlib gives their bytes, renamed in
// place and deleted, as debugfs then finds them; then the tree moved and removed
// whole. The volume stays clean.
TEST(Ext2DeepTree, ADeepFileIsListedWithItsCrcRenamedAndDeleted) {
  DeepImage img;
  ASSERT_TRUE(img.ok);
  const DeepTree& t = img.files;
  const std::string deepest = "2:\\" + Backslashed(t.deepest);
  for (const std::string& file : {t.deepest, t.big, "d/" + t.longName}) {
    SCOPED_TRACE(file);
    AppResult listed = img.Run({"-compute-crc", "yes", "-list", "2:\\" + Backslashed(file)});
    EXPECT_EQ(listed.status, 0) << listed.out << listed.err;
    EXPECT_TRUE(Contains(listed.out, " " + Crc32Of(img.tree + "/" + file) + " ")) << listed.out;
  }
  AppResult all = img.Run({"-recursive", "yes", "-compute-crc", "yes", "-list", "2:\\deep"});
  EXPECT_EQ(all.status, 0) << all.out << all.err;
  EXPECT_TRUE(Contains(all.out, t.deepest.substr(t.deepest.rfind('/') + 1))) << all.out;
  EXPECT_TRUE(Contains(all.out, "Listed 6 directories, 3 files")) << all.out;

  const std::string dir = t.deepest.substr(0, t.deepest.rfind('/'));
  AppResult renamed = img.Run({"-rename", deepest, "renamed deep file.bin"});
  EXPECT_EQ(renamed.status, 0) << renamed.out << renamed.err;
  EXPECT_EQ(img.Debugfs("cat \"/" + dir + "/renamed deep file.bin\""), "at 1,000 bytes\n");
  EXPECT_FALSE(Contains(img.Debugfs("ls \"/" + dir + "\""), "the deepest file")) << "the old name stays";
  const std::string other(255, 'F');
  AppResult longRenamed = img.Run({"-rename", "2:\\d\\" + t.longName, other});
  EXPECT_EQ(longRenamed.status, 0) << longRenamed.out << longRenamed.err;
  EXPECT_EQ(img.Debugfs("cat /d/" + other), "a name of 255 bytes\n");

  AppResult deleted = img.Run({"-delete", "2:\\" + Backslashed(dir) + "\\renamed deep file.bin"});
  EXPECT_EQ(deleted.status, 0) << deleted.out << deleted.err;
  EXPECT_FALSE(Contains(img.Debugfs("stat \"/" + dir + "/renamed deep file.bin\""), "Inode:"));
  AppResult bigDeleted = img.Run({"-delete", "2:\\" + Backslashed(t.big)});
  EXPECT_EQ(bigDeleted.status, 0) << bigDeleted.out << bigDeleted.err;

  // What is left of the tree, moved within the volume (its file renamed, its
  // directories made anew and the old ones removed), then removed whole.
  AppResult moved = img.Run({"-recursive", "yes", "-move", "2:\\deep", "2:\\moved"});
  EXPECT_EQ(moved.status, 0) << moved.out << moved.err;
  EXPECT_EQ(img.Debugfs("cat /moved/first.txt"), "the first file\n");
  EXPECT_TRUE(Contains(img.Debugfs("ls -l \"/moved/" + t.empty.substr(5) + "\""), ".."));
  EXPECT_FALSE(Contains(img.Debugfs("ls /"), "deep"));
  AppResult removed = img.Run({"-delete-tree", "2:\\moved"});
  EXPECT_EQ(removed.status, 0) << removed.out << removed.err;
  EXPECT_FALSE(Contains(img.Debugfs("ls /"), "moved"));
  zktest::RunResult fsck = img.Fsck();
  EXPECT_EQ(fsck.status, 0) << fsck.output;
}

// To FAT the tree goes as far as its paths fit: the first that does not (a directory
// of the second level) stops the copy with 4, and the error names it by its source
// path as too long; what was copied before stays, and FAT stays clean.
TEST(Ext2DeepTree, ACopyToFatStopsAtTheFirstPathTooLongAndNamesItsSource) {
  DeepImage img;
  ASSERT_TRUE(img.ok);
  const DeepTree& t = img.files;
  AppResult r = img.Run({"-recursive", "yes", "-copy", "2:\\deep", "1:\\x"});
  EXPECT_EQ(r.status, 4) << r.out << r.err;
  const std::string source = "\\deep\\" + t.level[0] + "\\" + t.level[1];
  EXPECT_TRUE(Contains(r.err, "Error 4: Path/File Name \"" + source + "\" length is too long")) << r.err;
  EXPECT_TRUE(Contains(r.err, "while copying \"2:\\deep\" to \"1:\\x\"")) << r.err;
  EXPECT_TRUE(Contains(r.out, "Before Error")) << r.out;
  std::string bytes;
  EXPECT_TRUE(zktest::McopyOut(img.image, kFatStart, "/x/first.txt", bytes));
  EXPECT_EQ(bytes, "the first file\n");
  // The first level was made, empty: its subdirectory is the one that did not fit.
  zktest::RunResult below =
      zktest::Run("MTOOLS_SKIP_CHECK=1 mdir -b -i " + zktest::MtoolsImage(img.image, kFatStart) + " " +
                  Quote("::/x/" + t.level[0]));
  EXPECT_EQ(below.status, 0) << below.output;
  EXPECT_EQ(below.output, "") << below.output;
  zktest::RunResult fsck = zktest::FsckFat(img.image, kFatStart, kFatSects);
  EXPECT_EQ(fsck.status, 0) << fsck.output;
}
