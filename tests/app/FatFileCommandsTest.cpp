// End-to-end tests of the file commands on FAT partitions inside a disk image,
// checked with mtools and fsck.fat.
#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "AppRun.h"
#include "FatImage.h"
#include "tests/support/TestSupport.h"

using apptest::AppResult;
using apptest::HasLine;
using apptest::Lines;
using apptest::FileExists;
using apptest::ReadFile;
using apptest::WriteFile;
using zktest::Quote;
using apptest::FatImage;
using apptest::kP1;
using apptest::kN1;
using apptest::kP2;
using apptest::kN2;
using apptest::kP3;
using apptest::kN3;

namespace {

bool Contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

std::string RandomBytes(size_t n, unsigned seed) {
  std::string s(n, '\0');
  unsigned v = seed;
  for (auto& c : s) {
    v = v * 1103515245u + 12345u;
    c = static_cast<char>(v >> 16);
  }
  return s;
}

std::string ZlibCrc(const std::string& path) {
  std::string s = zktest::Run("python3 -c \"import zlib,sys\nprint('%08x' % (zlib.crc32(open("
                              "sys.argv[1],'rb').read()) & 0xffffffff))\" " + Quote(path)).output;
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s;
}

TEST(FatCopy, HostFileIntoFat32AndOutOfAFat16LongNamedDirectory) {
  FatImage fat;
  ASSERT_TRUE(fat.ok);
  const std::string bytes = RandomBytes(200000, 7);
  WriteFile(fat.dir.File("Quarterly Report 2006.dat"), bytes);
  AppResult r = fat.Run({"-copy", "Quarterly Report 2006.dat", "1:\\"});
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(zktest::FsckFat(fat.image, kP1, kN1).status, 0);
  std::string back;
  ASSERT_TRUE(zktest::McopyOut(fat.image, kP1, "/Quarterly Report 2006.dat", back));
  EXPECT_EQ(back, bytes);
  EXPECT_TRUE(Contains(fat.Tool("mdir -i " + fat.Mtools(kP1) + " ::/"), "Quarterly Report 2006.dat"));

  const std::string inner = RandomBytes(70000, 9);
  WriteFile(fat.dir.File("inner.bin"), inner);
  ASSERT_TRUE(zktest::MmdIn(fat.image, kP2, "/A Long Directory Name"));
  ASSERT_TRUE(zktest::McopyIn(fat.image, kP2, fat.dir.File("inner.bin"),
                              "/A Long Directory Name/Some Long File Name.bin"));
  r = fat.Run({"-copy", "2:\\A Long Directory Name\\Some Long File Name.bin", "out.bin"});
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(ReadFile(fat.dir.File("out.bin")), inner);
}

TEST(FatCopy, RecursiveCopyOutMatchesMcopy) {
  FatImage fat;
  ASSERT_TRUE(fat.ok);
  zktest::RunOk("cd " + Quote(fat.dir.path()) +
                " && mkdir -p t/Sub\\ Dir/deeper t/two && printf hello > t/a.txt && "
                "printf '' > t/empty && head -c 100000 /dev/urandom > t/Sub\\ Dir/big.bin && "
                "printf x > t/Sub\\ Dir/deeper/Long\\ Name\\ Here.c && printf 2 > t/two/b.txt");
  setenv("MTOOLS_SKIP_CHECK", "1", 1);
  zktest::RunOk("cd " + Quote(fat.dir.path() + "/t") + " && mcopy -s -i " + fat.Mtools(kP2) +
                " * ::/");
  AppResult r = fat.Run({"-recursive", "yes", "-copy", "2:\\", "out"});
  ASSERT_EQ(r.status, 0) << r.out;
  zktest::RunOk("cd " + Quote(fat.dir.path()) + " && mkdir ref && mcopy -s -i " +
                fat.Mtools(kP2) + " '::/*' ref/ && diff -r ref out && diff -r t out");
  EXPECT_TRUE(HasLine(r, "Copied-> Directories:3, Files:5")) << r.out;
}

TEST(FatList, CrcSizesDatesAndAttributesAsMtoolsShowThem) {
  FatImage fat;
  ASSERT_TRUE(fat.ok);
  WriteFile(fat.dir.File("seven.bin"), RandomBytes(1234567, 3));
  WriteFile(fat.dir.File("empty.txt"), "");
  WriteFile(fat.dir.File("small.txt"), "small");
  for (const char* f : {"seven.bin", "empty.txt", "small.txt"}) {
    ASSERT_TRUE(zktest::McopyIn(fat.image, kP1, fat.dir.File(f), std::string("/") + f));
  }
  AppResult r = fat.Run({"-touch", "200102031405.06", "1:\\*.txt", "-attributes", "+r+h",
                         "1:\\small.txt", "-compute-crc", "yes", "-list", "1:\\"});
  ASSERT_EQ(r.status, 0) << r.out;
  int rows = 0;
  for (const auto& l : Lines(r.out)) {
    if (l.size() < 52 || l[4] != '/') continue;
    const std::string name = l.substr(52);
    ++rows;
    SCOPED_TRACE(l);
    EXPECT_EQ(l.substr(42, 8), ZlibCrc(fat.dir.File(name)));
    if (name == "seven.bin") {
      EXPECT_NE(l.find("       1,234,567 "), std::string::npos);
    }
    if (name == "empty.txt" || name == "small.txt") {
      EXPECT_EQ(l.substr(0, 19), "2001/02/03 14:05:06");
    }
    if (name == "small.txt") {
      EXPECT_EQ(l.substr(36, 5), "  RHA");
    }
  }
  EXPECT_EQ(rows, 3) << r.out;
  EXPECT_TRUE(HasLine(r, "Listed 0 directories, 3 files with a combined size of 1,234,572 bytes"))
      << r.out;
  const std::string mdir = fat.Tool("mdir -i " + fat.Mtools(kP1) + " ::/");
  // mdir leaves the hidden small.txt out.
  EXPECT_TRUE(Contains(mdir, "empty    txt         0 2001-02-03  14:05")) << mdir;
  EXPECT_FALSE(Contains(mdir, "small")) << mdir;
  const std::string mattrib = fat.Tool("mattrib -i " + fat.Mtools(kP1) + " ::/small.txt");
  EXPECT_TRUE(Contains(mattrib, "A   HR     ::/small.txt")) << mattrib;
  // +r -a seen by mattrib.
  // As a script line: on the command line a word with a blank arrives quoted.
  WriteFile(fat.dir.File("s.txt"), "attributes +r -a 1:\\seven.bin\n");
  r = fat.Run({"-script-file", "s.txt"});
  ASSERT_EQ(r.status, 0) << r.out;
  const std::string seven = fat.Tool("mattrib -i " + fat.Mtools(kP1) + " ::/seven.bin");
  EXPECT_TRUE(Contains(seven, "     R     ::/seven.bin")) << seven;
  EXPECT_EQ(zktest::FsckFat(fat.image, kP1, kN1).status, 0);
}

TEST(FatCommands, RenameOverwriteAndWildcardErrors) {
  FatImage fat;
  ASSERT_TRUE(fat.ok);
  WriteFile(fat.dir.File("a.txt"), "aaa");
  ASSERT_TRUE(zktest::MmdIn(fat.image, kP1, "/dir"));
  ASSERT_TRUE(zktest::McopyIn(fat.image, kP1, fat.dir.File("a.txt"), "/dir/a.txt"));
  AppResult r = fat.Run({"-rename", "1:\\dir\\a.txt", "Renamed File.txt"});
  ASSERT_EQ(r.status, 0) << r.out;
  std::string bytes;
  EXPECT_TRUE(zktest::McopyOut(fat.image, kP1, "/dir/Renamed File.txt", bytes));
  EXPECT_EQ(bytes, "aaa");
  EXPECT_FALSE(zktest::McopyOut(fat.image, kP1, "/Renamed File.txt", bytes));
  r = fat.Run({"-rename", "1:\\dir\\Renamed File.txt", "2:\\x.txt"});
  EXPECT_EQ(r.status, 255) << r.out;
  EXPECT_TRUE(HasLine(r, "Error 313: Source and Destination names for rename command are not in "
                         "the same partition")) << r.out;
  WriteFile(fat.dir.File("b.txt"), "bbb");
  r = fat.Run({"-over-write", "no", "-copy", "b.txt", "1:\\dir\\Renamed File.txt"});
  EXPECT_EQ(r.status, 255) << r.out;
  EXPECT_TRUE(Contains(r.out, "Error 300: ")) << r.out;
  EXPECT_TRUE(HasLine(r, "\tFile already exists")) << r.out;
  ASSERT_TRUE(zktest::McopyOut(fat.image, kP1, "/dir/Renamed File.txt", bytes));
  EXPECT_EQ(bytes, "aaa");
  r = fat.Run({"-copy", "*.txt", "1:\\dir\\Renamed File.txt"});
  EXPECT_EQ(r.status, 255) << r.out;
  EXPECT_TRUE(Contains(r.out, "Error 317: ")) << r.out;
  // "always" creates a missing file as "yes" does.
  r = fat.Run({"-over-write", "always", "-copy", "b.txt", "1:\\dir\\new.txt"});
  EXPECT_EQ(r.status, 0) << r.out;
  ASSERT_TRUE(zktest::McopyOut(fat.image, kP1, "/dir/new.txt", bytes));
  EXPECT_EQ(bytes, "bbb");
  EXPECT_EQ(zktest::FsckFat(fat.image, kP1, kN1).status, 0);
}

TEST(FatCopy, TooLargeForThePartitionLeavesNoPartialFile) {
  FatImage fat;
  ASSERT_TRUE(fat.ok);
  WriteFile(fat.dir.File("huge.bin"), RandomBytes(2 * 1024 * 1024, 5));
  AppResult r = fat.Run({"-copy", "huge.bin", "3:\\"});
  EXPECT_NE(r.status, 0) << r.out;
  EXPECT_TRUE(Contains(r.out, "Error 306: ")) << r.out;
  std::string bytes;
  EXPECT_FALSE(zktest::McopyOut(fat.image, kP3, "/huge.bin", bytes));
  EXPECT_FALSE(Contains(fat.Tool("mdir -i " + fat.Mtools(kP3) + " ::/"), "huge"));
  zktest::RunResult fsck = zktest::FsckFat(fat.image, kP3, kN3);
  EXPECT_EQ(fsck.status, 0) << fsck.output;
}

}  // namespace
