// A FAT partition left typed 0x3C with a mark in its first FAT copy (a cut write
// of the FAT) is completed by whatever command starts the engine: partition-info,
// typed as a user would in bash, lists it under its FAT type and label.
#include <gtest/gtest.h>

#include <string>

#include "AppRun.h"
#include "tests/support/TestSupport.h"
#include "tests/support/disk_Engine.h"

namespace {

constexpr std::uint64_t kStart = 2048;
constexpr std::uint64_t kSectors = 20000;

zktest::RunResult Typed(const zktest::TempDir& dir, const std::string& image, const std::string& words) {
  const std::string line = "cd " + zktest::Quote(dir.path()) + " && ZK_DISKS=" + zktest::Quote(image) +
                           " ZK_STATE=" + zktest::Quote(dir.File("state")) + " " +
                           zktest::Quote(apptest::AppPath()) + " " + words + " | cat";
  return zktest::Run("bash -o pipefail -c " + zktest::Quote(line));
}

}  // namespace

TEST(FatRecoveryCommand, PartitionInfoCompletesACutVolume) {
  zktest::TempDir dir;
  zktest::Run("mkdir -p " + zktest::Quote(dir.File("my disks")));
  const std::string image = dir.File("my disks/cut disk.img");
  ASSERT_TRUE(zktest::MakeImage(image, (kStart + kSectors + 2048) * 512, "label: dos\n2048,20000,4\n"));
  ASSERT_TRUE(zktest::MkfsFat(image, kStart, kSectors, "-F 16 -n 'CUT VOL'"));
  ASSERT_TRUE(zktest::MarkPreferenceSector(image));
  const std::string boot = zktest::ReadSectors(image, kStart, 1);
  const std::uint32_t reserved = static_cast<std::uint8_t>(boot[14]) | (static_cast<std::uint8_t>(boot[15]) << 8);
  std::string fat = zktest::ReadSectors(image, kStart + reserved, 1);
  const std::string clean = fat;
  fat.replace(0, 4, std::string("\x01\x00\x04\x00", 4));
  ASSERT_TRUE(zktest::WriteSectors(image, kStart + reserved, fat));
  std::string mbr = zktest::ReadSectors(image, 0, 1);
  mbr[446 + 4] = '\x3C';
  ASSERT_TRUE(zktest::WriteSectors(image, 0, mbr));

  const zktest::RunResult info = Typed(dir, image, "-partition-info");
  EXPECT_EQ(info.status, 0) << info.output;
  EXPECT_NE(info.output.find("CUT VOL"), std::string::npos) << info.output;
  EXPECT_NE(info.output.find("FAT"), std::string::npos) << info.output;
  EXPECT_EQ(info.output.find("ZkRP"), std::string::npos) << info.output;
  EXPECT_EQ(static_cast<std::uint8_t>(zktest::ReadSectors(image, 0, 1)[446 + 4]), 0x04);
  EXPECT_TRUE(zktest::ReadSectors(image, kStart + reserved, 1) == clean);
  const zktest::RunResult fsck = zktest::FsckFat(image, kStart, kSectors);
  EXPECT_EQ(fsck.status, 0) << fsck.output;
}
