// End to end: images that hold a file system from their first sector (what
// mkfs.fat -C, mkntfs -F and mke2fs make) are partition 1:, and a disk refused for
// its partition table says why. Checked with mtools, fsck.fat and the images' bytes.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "AppRun.h"
#include "tests/support/TestSupport.h"

using apptest::AppResult;
using apptest::HasErrLine;
using apptest::HasLine;
using apptest::RunOnDisks;
using zktest::Quote;
using zktest::RunOk;

namespace {

std::string Sbin(const std::string& command) {
  return "PATH=$PATH:/sbin:/usr/sbin MTOOLS_SKIP_CHECK=1 " + command;
}

using apptest::Contains;

// The partition-info row of partition 1: its size column and kind.
std::string FirstRow(const AppResult& r) {
  for (const std::string& l : apptest::Lines(r.out)) {
    if (l.rfind("  1  ", 0) == 0) return l;
  }
  return "";
}

struct Stick {
  const char* name;
  const char* mkfs;   // {} is the image
  const char* size;   // partition-info's Size(MB) column
  bool fat32;
};

class WholeDiskCommands : public ::testing::TestWithParam<Stick> {};

// Listing, copying out and in and check-disk on a floppy and a USB stick image;
// the file systems stay clean and the boot sector keeps what the image had.
TEST_P(WholeDiskCommands, FatImageWithoutTableIsPartitionOne) {
  const Stick& s = GetParam();
  zktest::TempDir dir;
  const std::string image = dir.File(std::string(s.name) + ".img");
  std::string mkfs = s.mkfs;
  mkfs.replace(mkfs.find("{}"), 2, Quote(image));
  RunOk(Sbin(mkfs) + " >/dev/null 2>&1");
  const std::string m = Quote(image);
  apptest::WriteFile(dir.File("a.txt"), "alpha\n");
  std::string big;
  for (int i = 0; i < 4000; ++i) big += std::to_string(i) + " lines of the stick\n";
  apptest::WriteFile(dir.File("big file.txt"), big);
  RunOk(Sbin("mmd -i " + m + " '::/Photos 2026' && mcopy -i " + m + " " +
             Quote(dir.File("a.txt")) + " ::/ && mcopy -i " + m + " " +
             Quote(dir.File("big file.txt")) + " '::/Photos 2026/'"));
  const std::string boot0 = zktest::ReadSectors(image, 0, 1);

  AppResult info = RunOnDisks(dir.path(), image, {"-partition-info"});
  ASSERT_EQ(info.status, 0) << info.out;
  std::string row = FirstRow(info);
  EXPECT_TRUE(Contains(row, std::string(" ") + s.size + " ")) << info.out;
  EXPECT_TRUE(Contains(row, s.fat32 ? " FAT32 " : " FAT ")) << info.out;
  EXPECT_EQ(apptest::Lines(info.out).size(), 4u) << info.out;   // title, header, rule, one row

  // A tree copy out equals what mcopy -s gives.
  AppResult out = RunOnDisks(dir.path(), image, {"-recursive", "yes", "-copy", "1:\\", "out/"});
  ASSERT_EQ(out.status, 0) << out.out;
  RunOk(Sbin("mkdir " + Quote(dir.File("peer")) + " && mcopy -s -i " + m + " ::/* " +
             Quote(dir.File("peer"))));
  EXPECT_EQ(zktest::Run("diff -r " + Quote(dir.File("out")) + " " + Quote(dir.File("peer"))).output, "");

  // A copy in is read back by mtype; the check stays clean, here and in fsck.fat.
  AppResult in = RunOnDisks(dir.path(), image,
                            {"-copy", "big file.txt", "1:\\Photos 2026\\copy in.txt",
                             "-check-disk", "1:"});
  ASSERT_EQ(in.status, 0) << in.out;
  EXPECT_EQ(zktest::Run(Sbin("mtype -i " + m + " '::/Photos 2026/copy in.txt'")).output, big);
  zktest::RunResult fsck = zktest::Run(Sbin("fsck.fat -n " + m));
  EXPECT_EQ(fsck.status, 0) << fsck.output;

  // The boot sector: a floppy's stays as it was; a FAT32 stick's differs only in
  // what the FAT32 boot-sector write sets, and hidden sectors stay 0.
  const std::string boot1 = zktest::ReadSectors(image, 0, 1);
  if (!s.fat32) {
    EXPECT_EQ(boot1, boot0);
  } else {
    // OEM name, sectors per track and heads, extended flags, drive number.
    const std::vector<std::pair<size_t, size_t>> set = {{3, 8}, {0x18, 4}, {0x28, 2}, {0x40, 1}};
    std::string a = boot0, b = boot1;
    for (auto [at, n] : set) {
      a.replace(at, n, n, '\0');
      b.replace(at, n, n, '\0');
    }
    EXPECT_EQ(a, b);
    EXPECT_EQ(boot1.substr(0x1C, 4), std::string(4, '\0'));
  }
}

INSTANTIATE_TEST_SUITE_P(Images, WholeDiskCommands,
                         ::testing::Values(Stick{"floppy", "mkfs.fat -C -F 12 {} 1440", "1", false},
                                           Stick{"stick", "mkfs.fat -C -F 32 {} 65536", "64", true}),
                         [](const auto& info) { return std::string(info.param.name); });

// A host tree with symbolic links copied into the floppy: a link to a file is the
// file, links to directories and dangling links are passed over.
TEST(WholeDiskLinks, TreeCopyInPassesOverDirectoryAndDanglingLinks) {
  zktest::TempDir dir;
  const std::string image = dir.File("floppy.img");
  RunOk(Sbin("mkfs.fat -C -F 12 " + Quote(image) + " 1440") + " >/dev/null");
  RunOk("mkdir -p " + Quote(dir.File("my tree/sub")) + " " + Quote(dir.File("elsewhere")));
  apptest::WriteFile(dir.File("my tree/sub/f.txt"), "file\n");
  apptest::WriteFile(dir.File("elsewhere/target.txt"), "target\n");
  RunOk("ln -s ../elsewhere " + Quote(dir.File("my tree/dirlink")) + " && ln -s nowhere " +
        Quote(dir.File("my tree/dangling")) + " && ln -s ../elsewhere/target.txt " +
        Quote(dir.File("my tree/filelink.txt")));
  AppResult r =
      RunOnDisks(dir.path(), image, {"-recursive", "yes", "-copy", "my tree", "1:\\tree"});
  ASSERT_EQ(r.status, 0) << r.out;
  const std::string m = Quote(image);
  EXPECT_EQ(zktest::Run(Sbin("mtype -i " + m + " ::/tree/sub/f.txt")).output, "file\n");
  EXPECT_EQ(zktest::Run(Sbin("mtype -i " + m + " ::/tree/filelink.txt")).output, "target\n");
  const std::string listing = zktest::Run(Sbin("mdir -b -i " + m + " ::/tree")).output;
  EXPECT_TRUE(Contains(listing, "filelink.txt")) << listing;
  EXPECT_FALSE(Contains(listing, "dirlink")) << listing;
  EXPECT_FALSE(Contains(listing, "dangling")) << listing;
  EXPECT_EQ(zktest::Run(Sbin("fsck.fat -n " + m)).status, 0);
}

TEST(WholeDiskKinds, NtfsAndExt2WithoutTableShowTheirKind) {
  zktest::TempDir dir;
  const std::string ntfs = dir.File("ntfs.img"), ext2 = dir.File("ext2.img");
  RunOk("truncate -s 16M " + Quote(ntfs) + " " + Quote(ext2));
  RunOk(Sbin("mkntfs -q -F -Q -L WINDATA " + Quote(ntfs)) + " >/dev/null 2>&1");
  RunOk(Sbin("mke2fs -q -F -t ext2 -L linuxdata " + Quote(ext2)) + " >/dev/null 2>&1");
  AppResult info = RunOnDisks(dir.path(), ntfs + ":" + ext2, {"-partition-info"});
  ASSERT_EQ(info.status, 0) << info.out;
  bool sawNtfs = false, sawExt2 = false;
  for (const std::string& l : apptest::Lines(info.out)) {
    if (l.rfind("  1  ", 0) == 0) sawNtfs = Contains(l, " 16 ") && Contains(l, " NTFS ");
    if (l.rfind("  2  ", 0) == 0) sawExt2 = Contains(l, " 16 ") && Contains(l, " Ext2 ");
  }
  EXPECT_TRUE(sawNtfs) << info.out;
  EXPECT_TRUE(sawExt2) << info.out;
}

// A disk refused for its partition table: partition-info names the error and the
// switch that ignores it; a command on it fails with its own code, then the cause.
TEST(RefusedDisk, PartitionInfoAndCommandsSayWhy) {
  zktest::TempDir dir;
  const std::string image = dir.File("overlap.img");
  RunOk("truncate -s 16M " + Quote(image));
  // Two primaries that overlap (sfdisk will not write such a table).
  std::string mbr(512, '\0');
  auto entry = [&](int i, unsigned start, unsigned count) {
    char* e = mbr.data() + 446 + 16 * i;
    e[4] = 0x06;
    for (int k = 0; k < 4; ++k) {
      e[8 + k] = static_cast<char>(start >> (8 * k));
      e[12 + k] = static_cast<char>(count >> (8 * k));
    }
  };
  entry(0, 2048, 20000);
  entry(1, 10000, 20000);
  mbr[510] = '\x55';
  mbr[511] = '\xAA';
  ASSERT_TRUE(zktest::WriteSectors(image, 0, mbr));

  AppResult info = RunOnDisks(dir.path(), image, {"-partition-info"});
  ASSERT_EQ(info.status, 0) << info.out;
  EXPECT_TRUE(Contains(FirstRow(info), " BADMBR ")) << info.out;
  EXPECT_TRUE(HasLine(info, "     Partition table error #113: Partitions overlap")) << info.out;
  EXPECT_TRUE(HasLine(info, "     -engine IPE ignores partition-table errors")) << info.out;

  const std::string cause =
      "\tDisk 1 is refused for partition table error #113: Partitions overlap (-engine IPE "
      "ignores partition-table errors)";
  struct {
    std::vector<std::string> args;
    int status;
    std::string error;
  } cases[] = {
      {{"-list", "1:\\"}, 255, "Error 505: No files match (\\)"},
      {{"-copy", "1:\\x.txt", "out.txt"}, 255,
       "Error 321: Failed during copy of \"1:\\x.txt\" to \"out.txt\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0]);
    AppResult r = RunOnDisks(dir.path(), image, c.args);
    EXPECT_EQ(r.status, c.status) << r.out;
    auto lines = apptest::Lines(r.err);
    size_t at = 0;
    while (at < lines.size() && lines[at] != c.error) ++at;
    ASSERT_LT(at + 2, lines.size()) << r.err;
    EXPECT_EQ(lines[at + 1].rfind("\t(Description of Error #", 0), 0u) << r.err;
    EXPECT_EQ(lines[at + 2], cause) << r.err;
  }
  // The switch that ignores the error lets the partitions through.
  AppResult ignored = RunOnDisks(dir.path(), image, {"-engine", "IPE", "-partition-info"});
  EXPECT_FALSE(Contains(ignored.out, "BADMBR")) << ignored.out;
}

// A free area, an unformatted partition and an unreadable boot sector say what
// they are after the error.
TEST(RefusedDisk, EmptyAreasAndUnreadableBootSectorsSayWhatTheyAre) {
  zktest::TempDir dir;
  const std::string image = dir.File("disk.img");
  ASSERT_TRUE(zktest::MakeImage(image, 32u << 20, "label: dos\n2048,4096,6\n"));
  AppResult info = RunOnDisks(dir.path(), image, {"-partition-info"});
  ASSERT_EQ(info.status, 0) << info.out;
  AppResult unformatted = RunOnDisks(dir.path(), image, {"-list", "1:\\"});
  EXPECT_NE(unformatted.status, 0);
  EXPECT_TRUE(HasErrLine(unformatted, "\tPartition 1: on disk 1 is not formatted")) << unformatted.err;
  AppResult free = RunOnDisks(dir.path(), image, {"-list", "2:\\"});
  EXPECT_NE(free.status, 0);
  EXPECT_TRUE(HasErrLine(free, "\tPartition 2: is free space on disk 1: it holds no file system"))
      << free.err;
  // A FAT partition whose boot sector cannot be read.
  ASSERT_TRUE(zktest::MkfsFat(image, 2048, 4096, "-F 12"));
  setenv("ZK_FAULTS", "read@0:2048", 1);
  AppResult unreadable = RunOnDisks(dir.path(), image, {"-list", "1:\\"});
  unsetenv("ZK_FAULTS");
  EXPECT_NE(unreadable.status, 0);
  EXPECT_TRUE(HasErrLine(unreadable, "\tPartition 1: on disk 1: its boot sector cannot be read"))
      << unreadable.err;
}

}  // namespace
