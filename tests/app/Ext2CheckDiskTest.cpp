// check-disk end to end on ext2 and ext3 partitions (the second on their disk):
// clean volumes of 1, 4 and 64 KiB blocks, and volumes damaged with debugfs, in
// agreement with e2fsck -fn. The program declines every repair, so a damaged
// volume ends with its first finding and is left as it was.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "AppRun.h"
#include "TestSupport.h"
#include "ext2_Volume.h"
#include "ext2check_Fixtures.h"

namespace {

using apptest::AppResult;

// Hands the image and a state path to the program through the environment, so both must be set
// before RunApp. ZK_DISKS is cleared afterwards, while ZK_STATE stays set until the next call
// overwrites it. With fix the arguments read -check-disk fix 2:, the word standing before the
// volume.
AppResult CheckDisk(const zktest::Ext2TestVolume& v, bool fix) {
  setenv("ZK_DISKS", v.Image().c_str(), 1);
  setenv("ZK_STATE", v.Dir().File("state").c_str(), 1);
  std::vector<std::string> args = {"-check-disk"};
  if (fix) args.push_back("fix");
  args.push_back("2:");
  AppResult r = apptest::RunApp(v.Dir().path(), args);
  unsetenv("ZK_DISKS");
  return r;
}

bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

const char* const kSuccess = "Check Disk on 2: completed successfully";

struct CleanCase {
  const char* type;
  std::uint32_t bytes;
  // Counted in 512-byte units: 262144 of them make the 128 MiB that the 64 KiB ext3 case needs.
  std::uint32_t sectors;
};

class Ext2CheckDiskClean : public ::testing::TestWithParam<CleanCase> {};

TEST_P(Ext2CheckDiskClean, CompletesAndChangesNothingWithoutFix) {
  const CleanCase& c = GetParam();
  zktest::Ext2TestVolume v;
  ASSERT_TRUE(zktest::MakeExt2CheckVolume(v, c.type, c.bytes, c.sectors));
  // Without a journal the ext3 case would only repeat the ext2 one, so its presence is established
  // first.
  if (std::string(c.type) == "ext3") {
    ASSERT_TRUE(Has(v.Dumpe2fs("-h").output, "has_journal"));
  }
  ASSERT_EQ(v.Fsck().status, 0);
  const std::string before = zktest::Sha256(v.Image());
  AppResult r = CheckDisk(v, false);
  EXPECT_TRUE(apptest::HasLine(r, kSuccess)) << r.out;
  EXPECT_EQ(r.status, 0) << r.out;
  // The hash covers the whole image, so a single changed byte anywhere on the disk fails the test.
  EXPECT_EQ(zktest::Sha256(v.Image()), before);

  // With fix the image may change, so e2fsck judges the result instead of the hash. "? no" is how
  // it shows a repair question answered under -n, and none may appear even when the status is 0.
  r = CheckDisk(v, true);
  EXPECT_TRUE(apptest::HasLine(r, kSuccess)) << r.out;
  EXPECT_EQ(r.status, 0) << r.out;
  zktest::RunResult fsck = v.Fsck();
  EXPECT_EQ(fsck.status, 0) << fsck.output;
  EXPECT_FALSE(Has(fsck.output, "? no")) << fsck.output;
}

INSTANTIATE_TEST_SUITE_P(Volumes, Ext2CheckDiskClean,
                         ::testing::Values(CleanCase{"ext2", 1024, 40960}, CleanCase{"ext3", 1024, 40960},
                                           CleanCase{"ext2", 4096, 40960}, CleanCase{"ext3", 4096, 40960},
                                           CleanCase{"ext2", 65536, 40960},
                                           // 128 MiB: on less, mke2fs leaves out the journal.
                                           CleanCase{"ext3", 65536, 262144}),
                         [](const ::testing::TestParamInfo<CleanCase>& i) {
                           return std::string(i.param.type) + "_" + std::to_string(i.param.bytes);
                         });

// The parameter is an index into kExt2Damages, not the damage itself.
class Ext2CheckDiskDamaged : public ::testing::TestWithParam<std::size_t> {};

TEST_P(Ext2CheckDiskDamaged, PrintsTheFirstFindingAndFails) {
  const zktest::Ext2Damage& d = zktest::kExt2Damages[GetParam()];
  zktest::Ext2TestVolume v;
  ASSERT_TRUE(zktest::MakeExt2CheckVolume(v, "ext2", 1024));
  // The inode number is read while the volume is still whole, for the messages checked below.
  // "Inode: " is 7 characters long, so strtoul starts at the number and stops at the first
  // non-digit: "Inode: 12   Type:" gives "12".
  zktest::RunResult stat = v.Debugfs("stat /a.bin");
  const std::size_t at = stat.output.find("Inode: ");
  ASSERT_NE(at, std::string::npos);
  const std::string ino = std::to_string(std::strtoul(stat.output.c_str() + at + 7, nullptr, 10));
  ASSERT_TRUE(zktest::DamageExt2(v, d));
  // e2fsck must see the expected damage first, or a failure below would say nothing about the
  // program.
  zktest::RunResult fsck = v.Fsck();
  EXPECT_EQ(fsck.status, d.fsckStatus) << fsck.output;
  EXPECT_TRUE(Has(fsck.output, d.fsckText)) << fsck.output;

  // Taken after the damage, so the later comparison covers the program's run alone.
  const std::string before = zktest::Sha256(v.Image());
  AppResult r = CheckDisk(v, false);
  EXPECT_NE(r.status, 0) << r.out;
  EXPECT_FALSE(Has(r.out, kSuccess)) << r.out;
  EXPECT_TRUE(Has(r.err, "Error 1200: Check disk Error")) << r.err;
  // A zero code marks damage that ends the check with error 1200 but no engine error.
  if (d.code) {
    EXPECT_TRUE(Has(r.err, "Engine Error " + std::to_string(d.code) + ": ")) << r.err;
    EXPECT_TRUE(Has(r.out, "Did not fix error " + std::to_string(d.code))) << r.out;
  } else {
    EXPECT_FALSE(Has(r.err, "Engine Error")) << r.err;
  }
  if (std::string(d.name) == "links") {
    EXPECT_TRUE(Has(r.err, "Engine Error 1222: Inode " + ino + " has an incorrect reference count")) << r.err;
  }
  if (std::string(d.name) == "illegal") {
    EXPECT_TRUE(Has(r.err, "Inode " + ino + " has an illegal block 99999999")) << r.err;
  }
  EXPECT_EQ(zktest::Sha256(v.Image()), before);
  // The first finding is the only one: the declined repair ends the check.
  std::size_t findings = 0;
  // Searching again from p + 1 steps past the match just counted. The "Error 1200" line lacks the
  // word Engine and does not count.
  for (std::size_t p = r.err.find("Engine Error"); p != std::string::npos; p = r.err.find("Engine Error", p + 1))
    ++findings;
  EXPECT_EQ(findings, d.code ? 1u : 0u) << r.err;
}

// Range leaves out its end, so the last index is kExt2DamageCount - 1.
INSTANTIATE_TEST_SUITE_P(Fixtures, Ext2CheckDiskDamaged,
                         ::testing::Range<std::size_t>(0, zktest::kExt2DamageCount),
                         [](const ::testing::TestParamInfo<std::size_t>& i) {
                           return std::string(zktest::kExt2Damages[i.param].name);
                         });

// With fix the program still declines: the finding ends the check, its damage stays.
TEST(Ext2CheckDisk, FixDeclinesEveryRepair) {
  zktest::Ext2TestVolume v;
  ASSERT_TRUE(zktest::MakeExt2CheckVolume(v, "ext3", 4096));
  // Entry 0 has to remain the wrong link count (2 stored, 1 real), because error 1222 and the
  // e2fsck text below are written for it. Reordering the table breaks this test.
  ASSERT_TRUE(zktest::DamageExt2(v, zktest::kExt2Damages[0]));
  AppResult r = CheckDisk(v, true);
  EXPECT_NE(r.status, 0) << r.out;
  EXPECT_TRUE(Has(r.out, "Did not fix error 1222")) << r.out;
  EXPECT_FALSE(Has(r.out, "The FAT check")) << r.out;
  zktest::RunResult fsck = v.Fsck();
  EXPECT_TRUE(Has(fsck.output, "ref count is 2, should be 1")) << fsck.output;
}

}  // namespace
