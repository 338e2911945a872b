// End-to-end tests of names outside ASCII: host trees in many scripts copied and
// moved onto FAT32, NTFS and ext3 and back, names that ntfs-3g and mke2fs wrote,
// and names a target cannot hold. Results are read back with mtools, ntfs-3g's
// tools and debugfs.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "AppRun.h"
#include "tests/support/TestSupport.h"

using apptest::AppResult;
using apptest::ReadFile;
using apptest::WriteFile;
using zktest::Quote;

namespace {

// 1: FAT32, 2: NTFS, 3: ext3.
constexpr std::uint64_t kStart[] = {0, 2048, 83968, 165888};
constexpr std::uint64_t kSects[] = {0, 81920, 81920, 81920};

using apptest::Contains;

// A name that is not UTF-8 (résumé in code page 1252).
const std::string kLatin1Name = "r\xe9sum\xe9.txt";

struct NamesImage {
  zktest::TempDir dir;
  std::string image = dir.File("disk.img");
  bool ok = false;

  // ext3Tree: a host directory that mke2fs -d copies onto the ext3 partition.
  explicit NamesImage(const std::string& ext3Tree = "") {
    ok = zktest::RequireTool("mkntfs") && zktest::RequireTool("ntfsls") &&
         zktest::RequireTool("ntfscat") && zktest::RequireTool("debugfs") &&
         zktest::RequireTool("mdir") &&
         zktest::MakeImage(image, 128ull << 20,
                           "label: dos\n2048,81920,c\n83968,81920,7\n165888,81920,83\n") &&
         zktest::MkfsFat(image, kStart[1], kSects[1], "-F 32") &&
         zktest::MkfsNtfs(image, kStart[2], kSects[2], "") &&
         zktest::MkfsExt(image, kStart[3], kSects[3],
                         "-t ext3 -b 4096 -O ^ext_attr,^resize_inode,^dir_index" +
                             (ext3Tree.empty() ? std::string() : " -d " + Quote(ext3Tree)));
  }
  AppResult Run(const std::vector<std::string>& args) {
    return apptest::RunOnDisks(dir.path(), image, args);
  }
  std::string Part(int part) {
    const std::string out = dir.File("part" + std::to_string(part) + ".img");
    zktest::CutPartition(image, kStart[part], kSects[part], out);
    return out;
  }
  // The names of a directory as the peer tool reads them, one a line.
  std::string PeerNames(int part, const std::string& path) {
    const std::string p = Part(part);
    if (part == 1)
      return zktest::Run("mdir -b -i " + Quote(p) + " " + Quote("::" + path) + " 2>/dev/null")
          .output;
    if (part == 2) return zktest::Run("ntfsls -p " + Quote(path) + " " + Quote(p) + " 2>/dev/null").output;
    return Debugfs(p, "ls -p \"" + path + "\"");
  }
  // A file's bytes as the peer tool reads them.
  std::string PeerCat(int part, const std::string& path) {
    const std::string p = Part(part);
    if (part == 1)
      return zktest::Run("mtype -i " + Quote(p) + " " + Quote("::" + path) + " 2>/dev/null").output;
    if (part == 2) return zktest::Run("ntfscat " + Quote(p) + " " + Quote(path) + " 2>/dev/null").output;
    return Debugfs(p, "cat \"" + path + "\"");
  }
  static std::string Debugfs(const std::string& part, const std::string& request) {
    std::string out =
        zktest::Run("debugfs -R " + Quote(request) + " " + Quote(part) + " 2>/dev/null").output;
    // Without the tool's version line.
    if (out.rfind("debugfs ", 0) == 0) out = out.substr(out.find('\n') + 1);
    return out;
  }
  zktest::RunResult Check(int part) {
    if (part == 1) return zktest::FsckFat(image, kStart[part], kSects[part]);
    if (part == 2) return zktest::NtfsCheck(image, kStart[part], kSects[part]);
    return zktest::E2fsck(image, kStart[part], kSects[part]);
  }
};

// Latin, Greek, Cyrillic, CJK, Hangul and an emoji, with blanks, a comma and an
// apostrophe; one sub-directory.
const std::vector<std::string> kNames = {
    "Café crème.txt", "Ελληνικά.txt", "Кириллица.txt", "日本.txt", "中文.txt",
    "한국.txt",        "😀 smile.txt", "it's, here.txt", "naïve/über.txt"};

std::string MakeTree(const zktest::TempDir& dir, const std::string& name) {
  const std::string t = dir.File(name);
  for (const std::string& n : kNames) {
    const std::string path = t + "/" + n;
    zktest::RunOk("mkdir -p " + Quote(path.substr(0, path.rfind('/'))));
    WriteFile(path, "content of " + n + "\n");
  }
  return t;
}

class NamesRoundTrip : public ::testing::TestWithParam<int> {};

}  // namespace

INSTANTIATE_TEST_SUITE_P(Targets, NamesRoundTrip, ::testing::Values(1, 2, 3), [](const auto& info) {
  return info.param == 1 ? "fat32" : info.param == 2 ? "ntfs" : "ext3";
});

// Every name crosses onto the volume as the peer tool reads it and back out equal.
TEST_P(NamesRoundTrip, TreeCrossesIntactBothWays) {
  const int part = GetParam();
  NamesImage img;
  ASSERT_TRUE(img.ok);
  const std::string tree = MakeTree(img.dir, "tree");
  const std::string to = std::to_string(part) + ":\\t";
  AppResult in = img.Run({"-recursive", "yes", "-copy", tree, to});
  ASSERT_EQ(in.status, 0) << in.out << in.err;
  EXPECT_TRUE(apptest::HasLine(in, "Copied-> Directories:1, Files:9")) << in.out;
  const std::string top = img.PeerNames(part, "/t");
  for (const std::string& n : kNames) {
    const std::string first = n.substr(0, n.find('/'));
    // mtools shows a character beyond U+FFFF as '_'.
    if (part == 1 && first.rfind("😀", 0) == 0) continue;
    EXPECT_TRUE(Contains(top, first)) << first << " missing from\n" << top;
  }
  EXPECT_TRUE(Contains(img.PeerNames(part, "/t/naïve"), "über.txt"));
  EXPECT_EQ(img.PeerCat(part, "/t/日本.txt"), "content of 日本.txt\n");
  if (part != 1) {
    EXPECT_EQ(img.PeerCat(part, "/t/😀 smile.txt"), "content of 😀 smile.txt\n");
  }
  EXPECT_EQ(img.Check(part).status, 0) << img.Check(part).output;

  // Listed as the same UTF-8 bytes.
  AppResult list = img.Run({"-recursive", "yes", "-list", to});
  ASSERT_EQ(list.status, 0) << list.out;
  for (const std::string& n : kNames) {
    std::string shown = "\\t\\" + n;
    for (char& c : shown)
      if (c == '/') c = '\\';
    EXPECT_TRUE(Contains(list.out, shown)) << shown << " not in\n" << list.out;
  }

  if (part == 1) {
    // The 8.3 name is made from the long name in code page 850, as mtools reads it,
    // and lists in UTF-8 in a column 12 characters wide.
    const std::string dir = zktest::Run("mdir -i " + Quote(img.Part(1)) + " ::/t 2>/dev/null").output;
    EXPECT_TRUE(Contains(dir, "CAFÉCR~1 TXT")) << dir;
    AppResult shortList = img.Run({"-short-name", "yes", "-list", to + "\\Caf*"});
    EXPECT_TRUE(Contains(shortList.out, " CAFÉCR~1.TXT \\t\\Café crème.txt")) << shortList.out;
  }
  // A "?" takes one character, whatever its bytes.
  AppResult two = img.Run({"-list", to + "\\??.txt"});
  ASSERT_EQ(two.status, 0) << two.out;
  for (const char* n : {"日本.txt", "中文.txt", "한국.txt"}) EXPECT_TRUE(Contains(two.out, n)) << two.out;
  EXPECT_TRUE(Contains(two.out, "Listed 0 directories, 3 files")) << two.out;

  const std::string back = img.dir.File("back");
  zktest::RunOk("mkdir " + Quote(back));
  AppResult out = img.Run({"-recursive", "yes", "-copy", to, back + "/"});
  ASSERT_EQ(out.status, 0) << out.out << out.err;
  zktest::RunResult diff = zktest::Run("diff -r " + Quote(tree) + " " + Quote(back));
  EXPECT_EQ(diff.status, 0) << diff.output;
}

// Names that no code page holds, moved: each lands under its own name with its own
// bytes before its source goes.
TEST_P(NamesRoundTrip, MoveKeepsEveryName) {
  const int part = GetParam();
  NamesImage img;
  ASSERT_TRUE(img.ok);
  const std::string src = img.dir.File("src");
  zktest::RunOk("mkdir " + Quote(src));
  const std::vector<std::string> names = {"日本.txt", "中文.txt", "한국.txt"};
  for (const std::string& n : names) WriteFile(src + "/" + n, "bytes of " + n);
  AppResult r = img.Run({"-recursive", "yes", "-move", src, std::to_string(part) + ":\\u"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_TRUE(apptest::HasLine(r, "Moved-> Directories:0, Files:3")) << r.out;
  for (const std::string& n : names) {
    EXPECT_FALSE(apptest::FileExists(src + "/" + n)) << n;
    EXPECT_EQ(img.PeerCat(part, "/u/" + n), "bytes of " + n) << n;
  }
  EXPECT_EQ(img.Check(part).status, 0) << img.Check(part).output;
}

// A host name that is not UTF-8 has no UTF-16 form: on FAT and NTFS it is an error
// naming the file, no '?' name is made and a move keeps the source. ext2 takes the
// bytes as they are and lists them escaped.
TEST_P(NamesRoundTrip, NameNotUtf8FromTheHost) {
  const int part = GetParam();
  NamesImage img;
  ASSERT_TRUE(img.ok);
  const std::string src = img.dir.File("src");
  zktest::RunOk("mkdir " + Quote(src));
  WriteFile(src + "/" + kLatin1Name, "latin");
  AppResult r = img.Run({"-move", src + "/" + kLatin1Name, std::to_string(part) + ":\\"});
  const std::string names = img.PeerNames(part, "/");
  if (part == 3) {
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_FALSE(apptest::FileExists(src + "/" + kLatin1Name));
    EXPECT_TRUE(Contains(names, kLatin1Name)) << names;
    AppResult list = img.Run({"-list", "3:\\"});
    EXPECT_TRUE(Contains(list.out, "\\r%E9sum%E9.txt")) << list.out;
  } else {
    EXPECT_NE(r.status, 0) << r.out;
    EXPECT_TRUE(Contains(r.out + r.err, kLatin1Name + "\"")) << r.out << r.err;
    EXPECT_TRUE(apptest::FileExists(src + "/" + kLatin1Name));
    EXPECT_EQ(ReadFile(src + "/" + kLatin1Name), "latin");
    EXPECT_FALSE(Contains(names, "?")) << names;
    EXPECT_FALSE(Contains(names, "sum")) << names;
  }
  EXPECT_EQ(img.Check(part).status, 0) << img.Check(part).output;
}

// ntfs-3g writes names without a DOS name: the CRC listing reads each of them and
// a tree copy takes every file, the 1252 one beside them included.
TEST(NamesNtfs, NamesWithoutDosNameListAndCopy) {
  NamesImage img;
  ASSERT_TRUE(img.ok && zktest::RequireTool("ntfscp"));
  const std::string p = img.Part(2);
  const std::vector<std::string> names = {"€uro.txt", "Ünïcödé名前.txt", "日本語のファイル.txt"};
  ASSERT_EQ(zktest::Run("ntfsfix -n " + Quote(p) + " >/dev/null 2>&1").status, 0);
  for (const std::string& n : names) {
    const std::string f = img.dir.File("one");
    WriteFile(f, "data " + n);
    ASSERT_EQ(zktest::Run("ntfscp -f " + Quote(p) + " " + Quote(f) + " " + Quote("/" + n)).status, 0);
  }
  // ntfs-3g gave them no DOS name: its 8.3 listing shows the long names.
  const std::string dos = zktest::Run("ntfsls -x " + Quote(p) + " 2>/dev/null").output;
  for (const std::string& n : names) ASSERT_TRUE(Contains(dos, n)) << dos;
  zktest::PastePartition(img.image, kStart[2], p);
  AppResult list = img.Run({"-compute-crc", "yes", "-list", "2:\\"});
  ASSERT_EQ(list.status, 0) << list.out << list.err;
  for (const std::string& n : names) {
    const std::string f = img.dir.File("crc");
    WriteFile(f, "data " + n);
    const std::string crc =
        zktest::Run("python3 -c 'import sys,zlib;print(\"%08x\" % zlib.crc32(open(sys.argv[1],\"rb\").read()))' " +
                    Quote(f)).output.substr(0, 8);
    EXPECT_TRUE(Contains(list.out, crc + " \\" + n)) << n << "\n" << list.out;
  }
  const std::string back = img.dir.File("back");
  zktest::RunOk("mkdir " + Quote(back));
  AppResult out = img.Run({"-recursive", "yes", "-copy", "2:\\", back + "/"});
  ASSERT_EQ(out.status, 0) << out.out << out.err;
  for (const std::string& n : names) EXPECT_EQ(ReadFile(back + "/" + n), "data " + n) << n;
}

// mke2fs -d keeps the host's UTF-8 bytes: listed and copied out as they are; a
// name that is not UTF-8 lists escaped and copies out under that form, which
// copies back in as the same bytes.
TEST(NamesExt2, Utf8NamesAndEscapedBytes) {
  zktest::TempDir trees;
  const std::string t = trees.File("t");
  zktest::RunOk("mkdir " + Quote(t));
  WriteFile(t + "/Café.txt", "coffee");
  WriteFile(t + "/" + kLatin1Name, "latin");
  WriteFile(t + "/100%.txt", "percent");
  NamesImage img(t);
  ASSERT_TRUE(img.ok);
  AppResult list = img.Run({"-list", "3:\\"});
  ASSERT_EQ(list.status, 0) << list.out;
  EXPECT_TRUE(Contains(list.out, "\\Café.txt")) << list.out;
  EXPECT_TRUE(Contains(list.out, "\\r%E9sum%E9.txt")) << list.out;
  EXPECT_TRUE(Contains(list.out, "\\100%.txt")) << list.out;
  EXPECT_FALSE(Contains(list.out, "CafÃ©")) << list.out;

  const std::string back = img.dir.File("back");
  zktest::RunOk("mkdir " + Quote(back));
  AppResult out = img.Run({"-recursive", "yes", "-copy", "3:\\", back + "/"});
  ASSERT_EQ(out.status, 0) << out.out << out.err;
  EXPECT_EQ(ReadFile(back + "/Café.txt"), "coffee");
  EXPECT_EQ(ReadFile(back + "/r%E9sum%E9.txt"), "latin");
  EXPECT_EQ(ReadFile(back + "/100%.txt"), "percent");
  AppResult one = img.Run({"-copy", "3:\\r%E9sum%E9.txt", back + "/one.txt"});
  ASSERT_EQ(one.status, 0) << one.out << one.err;
  EXPECT_EQ(ReadFile(back + "/one.txt"), "latin");

  // In again: résumé typed in UTF-8 is stored as UTF-8 bytes, the escaped form as
  // the bytes it stands for (the entry is there already: one name, new content).
  WriteFile(back + "/résumé.txt", "utf8");
  WriteFile(back + "/r%E9sum%E9.txt", "latin again");
  AppResult in = img.Run({"-copy", back + "/résumé.txt", "3:\\"});
  ASSERT_EQ(in.status, 0) << in.out << in.err;
  in = img.Run({"-copy", back + "/r%E9sum%E9.txt", "3:\\"});
  ASSERT_EQ(in.status, 0) << in.out << in.err;
  const std::string ls = NamesImage::Debugfs(img.Part(3), "ls");
  EXPECT_TRUE(Contains(ls, "r\\xc3\\xa9sum\\xc3\\xa9.txt")) << ls;
  EXPECT_TRUE(Contains(ls, "r\\xe9sum\\xe9.txt")) << ls;
  EXPECT_FALSE(Contains(ls, "%E9")) << ls;
  // A host name that is no shown form of any bytes would not list as given.
  WriteFile(back + "/a%25.txt", "ambiguous");
  AppResult refused = img.Run({"-copy", back + "/a%25.txt", "3:\\"});
  EXPECT_NE(refused.status, 0) << refused.out;
  EXPECT_TRUE(Contains(refused.out + refused.err, "a%25.txt")) << refused.out;
  EXPECT_FALSE(Contains(NamesImage::Debugfs(img.Part(3), "ls"), "a%")) << refused.out;
  EXPECT_EQ(img.PeerCat(3, "/" + kLatin1Name), "latin again");
  EXPECT_EQ(img.PeerCat(3, "/résumé.txt"), "utf8");
  EXPECT_EQ(img.Check(3).status, 0) << img.Check(3).output;
}

// A long name of 100 CJK characters takes 304 bytes in UTF-8: listed whole, never
// cut; past the path limits, copying it out is an error that leaves nothing.
TEST(NamesNtfs, NameLongerThanTheHostHoldsIsNeverCut) {
  NamesImage img;
  ASSERT_TRUE(img.ok && zktest::RequireTool("ntfscp"));
  std::string longName;
  for (int i = 0; i < 100; ++i) longName += "日";
  longName += ".txt";
  const std::string p = img.Part(2);
  const std::string f = img.dir.File("one");
  WriteFile(f, "long");
  ASSERT_EQ(zktest::Run("ntfscp -f " + Quote(p) + " " + Quote(f) + " " + Quote("/" + longName)).status, 0);
  zktest::PastePartition(img.image, kStart[2], p);
  AppResult list = img.Run({"-list", "2:\\"});
  ASSERT_EQ(list.status, 0) << list.out;
  EXPECT_TRUE(Contains(list.out, "\\" + longName + "\n")) << list.out;
  const std::string back = img.dir.File("back");
  zktest::RunOk("mkdir " + Quote(back));
  AppResult out = img.Run({"-recursive", "yes", "-copy", "2:\\", back + "/"});
  EXPECT_NE(out.status, 0) << out.out;
  // Its 305 bytes pass what the engine takes on NTFS: named by its source as too long.
  EXPECT_TRUE(Contains(out.err, "Path/File Name \"\\" + longName + "\" length is too long")) << out.err;
  EXPECT_EQ(zktest::Run("ls -A " + Quote(back)).output, "") << out.out;
}
