// End to end: FAT32 volumes below FAT32's smallest cluster count, as mkfs.fat -F 32
// makes them (with a warning). One below 32 MiB keeps its size in the 16-bit sector
// count, which FAT32 does not read: every command on it fails and names that cause,
// and the volume stays as mtools and fsck.fat read it. One of 32 MiB or more is read
// and written like any FAT32 volume, whatever its cluster count.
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

const char kCause[] =
    "its boot sector is refused: it is FAT32 and its 32-bit sector count (byte 0x20) is 0; "
    "FAT32 does not read the 16-bit count (byte 0x13) that holds its size, as mkfs.fat writes "
    "it below 32 MiB";

struct Layout {
  const char* name;
  const char* table;   // sfdisk script, or "" for a file system on the whole image
  unsigned start;      // first sector of the file system
};

class SmallFat32 : public ::testing::TestWithParam<Layout> {};

// The error of each command is followed by the cause; partition-info shows it
// under the row. Nothing is written.
TEST_P(SmallFat32, EveryCommandNamesTheSixteenBitSectorCount) {
  const Layout& l = GetParam();
  zktest::TempDir dir;
  const std::string image = dir.File("small.img");
  const unsigned sectors = 40960;   // 20 MiB
  ASSERT_TRUE(zktest::MakeImage(image, (static_cast<std::uint64_t>(l.start) + sectors) * 512, l.table));
  ASSERT_TRUE(zktest::MkfsFat(image, l.start, sectors, "-F 32"));
  // The volume as mkfs.fat left it: a 16-bit count, no 32-bit one.
  const std::string boot = zktest::ReadSectors(image, l.start, 1);
  ASSERT_EQ(static_cast<unsigned char>(boot[0x13]) | static_cast<unsigned char>(boot[0x14]) << 8, 40960);
  ASSERT_EQ(boot.substr(0x20, 4), std::string(4, '\0'));
  auto mdir = [&] {
    return RunOk("MTOOLS_SKIP_CHECK=1 mdir -i " + zktest::MtoolsImage(image, l.start) + " ::");
  };
  ASSERT_EQ(mdir().status, 0);
  apptest::WriteFile(dir.File("in file.txt"), "some bytes\n");
  const std::string before = zktest::Sha256(image);

  AppResult info = RunOnDisks(dir.path(), image, {"-partition-info"});
  ASSERT_EQ(info.status, 0) << info.out;
  EXPECT_TRUE(HasLine(info, std::string("     Its") + (kCause + 3))) << info.out;

  const std::string cause = std::string("\tPartition 1: on disk 1: ") + kCause;
  struct {
    std::vector<std::string> args;
    std::string error;
  } cases[] = {
      {{"-list", "1:\\"}, "Error 505: No files match (\\)"},
      {{"-compute-crc", "yes", "-list", "1:\\"}, "Error 505: No files match (\\)"},
      {{"-copy", "in file.txt", "1:\\"}, "Error 102: Unable to access destination location"},
      {{"-mkdir", "1:\\New Dir"}, ""},
      {{"-check-disk", "1:"}, "Error 102: Check disk Error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.front() + " " + c.args.back());
    AppResult r = RunOnDisks(dir.path(), image, c.args);
    EXPECT_NE(r.status, 0) << r.out;
    EXPECT_TRUE(apptest::Abnormal(r).empty()) << apptest::Abnormal(r);
    auto lines = apptest::Lines(r.err);
    size_t at = 0;
    while (at < lines.size() && lines[at].rfind("Error ", 0) != 0) ++at;
    ASSERT_LT(at + 2, lines.size()) << r.err;
    if (!c.error.empty()) {
      EXPECT_EQ(lines[at], c.error) << r.err;
    }
    EXPECT_EQ(lines[at + 1].rfind("\t(Description of Error #", 0), 0u) << r.err;
    EXPECT_EQ(lines[at + 2], cause) << r.err;
  }
  EXPECT_EQ(zktest::Sha256(image), before);
  EXPECT_EQ(mdir().status, 0);
  EXPECT_EQ(zktest::FsckFat(image, l.start, sectors).status, 0);
}

INSTANTIATE_TEST_SUITE_P(Layouts, SmallFat32,
                         ::testing::Values(Layout{"WholeImage", "", 0},
                                           Layout{"MbrTypeC", "label: dos\n2048,40960,c\n", 2048}),
                         [](const auto& info) { return std::string(info.param.name); });

// A FAT32 volume of 48 MiB with 2-sector clusters has 48,754 clusters, below FAT32's
// 65,525, and its size in the 32-bit count: no cluster minimum stops it. Files go in
// and come out whole, and fsck.fat finds them (mtools takes such a volume for FAT16
// and cannot be the oracle here).
TEST(SmallFat32Clusters, BelowTheClusterMinimumIsReadAndWritten) {
  zktest::TempDir dir;
  const std::string image = dir.File("few clusters.img");
  const unsigned start = 2048, sectors = 98304;
  ASSERT_TRUE(zktest::MakeImage(image, (start + sectors) * 512ull, "label: dos\n2048,98304,c\n"));
  ASSERT_TRUE(zktest::MkfsFat(image, start, sectors, "-F 32 -s 2"));
  std::string bytes(300000, '\0');
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7 + i / 251);
  ASSERT_TRUE(zktest::WriteFile(dir.File("a b.bin"), bytes));

  AppResult r = RunOnDisks(dir.path(), image,
                           {"-mkdir", "1:\\My Dir", "-copy", "a b.bin", "1:\\My Dir\\c d.bin",
                            "-list", "1:\\My Dir", "-copy", "1:\\My Dir\\c d.bin", "back.bin"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("300,000     A \\My Dir\\c d.bin"), std::string::npos) << r.out;
  std::string back;
  ASSERT_TRUE(zktest::ReadFile(dir.File("back.bin"), back));
  EXPECT_EQ(back, bytes);
  zktest::RunResult fsck = zktest::FsckFat(image, start, sectors);
  EXPECT_EQ(fsck.status, 0) << fsck.output;
  ASSERT_TRUE(zktest::CutPartition(image, start, sectors, dir.File("part.img")));
  const zktest::RunResult names = RunOk("fsck.fat -n -l " + Quote(dir.File("part.img")));
  EXPECT_NE(names.output.find("/My Dir/c d.bin"), std::string::npos) << names.output;
}

}  // namespace
