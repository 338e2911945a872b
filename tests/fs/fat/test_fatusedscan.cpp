// The used-cluster count read straight from the FAT on the disk gives what the loaded
// FAT gives, on FAT12, FAT16 and FAT32, with files of many sizes, bad clusters and
// FAT32's four reserved bits set on a free entry.
#include <gtest/gtest.h>

#include <string>

#include "fs/fat/FatFs.h"
#include "fs/fat/FatUsedScan.h"
#include "support/TestSupport.h"
#include "support/fatfiles_Volume.h"

using namespace zktest;

namespace {

u32 Le16(const std::string& s, size_t at) {
  return static_cast<u8>(s[at]) | static_cast<u32>(static_cast<u8>(s[at + 1])) << 8;
}

class FatUsedScanKinds : public ::testing::TestWithParam<FatKind> {};

TEST_P(FatUsedScanKinds, CountMatchesTheLoadedFat) {
  const FatKind k = GetParam();
  FatTestVolume v;
  ASSERT_TRUE(v.Make(k.mkfs, k.sectors, k.type));
  for (int i = 0; i < 12; ++i) {
    const std::string host = v.Dir().File(Cat({"f", std::to_string(i)}));
    ASSERT_TRUE(WriteFile(host, std::string(static_cast<size_t>(700) * i * i + 1, 'x')));
    ASSERT_TRUE(McopyIn(v.Image(), v.kStart, host, "/File " + std::to_string(i) + ".bin"));
  }
  // Two entries written by hand in every FAT copy: a bad cluster (used), and on FAT32
  // a free one with the reserved top bits set (free).
  const std::string boot = ReadSectors(v.Image(), v.kStart, 1);
  const u32 reserved = Le16(boot, 14), fats = static_cast<u8>(boot[16]);
  const bool fat32 = Le16(boot, 22) == 0;
  const u32 spf = fat32 ? Le16(boot, 36) | Le16(boot, 38) << 16 : Le16(boot, 22);
  const std::string kind = k.name;
  for (u32 f = 0; f < fats; ++f) {
    const u64 first = v.kStart + reserved + static_cast<u64>(f) * spf;
    std::string s = ReadSectors(v.Image(), first, 1);
    if (kind == "FAT32") {
      s.replace(4 * 100, 4, std::string("\xF7\xFF\xFF\x0F", 4));   // cluster 100 bad
      s.replace(4 * 101, 4, std::string("\x00\x00\x00\xF0", 4));   // cluster 101 free
    } else if (kind == "FAT16") {
      s.replace(2 * 100, 2, std::string("\xF7\xFF", 2));
    } else {
      // FAT12: clusters 100 (even) and 101 (odd) bad: bytes 150..152.
      s.replace(150, 3, std::string("\xF7\x7F\xFF", 3));
    }
    ASSERT_TRUE(WriteSectors(v.Image(), first, s));
  }
  ASSERT_TRUE(v.Start());
  FAT_FILESYSTEM* fs = v.TakeFs();
  ASSERT_NE(fs, nullptr);
  const u32 loaded = fs->volumeInfo->GetUsedClusterCount();
  EXPECT_GT(loaded, 12u);
  u32 scanned = 0;
  ASSERT_EQ(fatfs::CountUsedClustersOnDisk(fs, &scanned), 0u);
  EXPECT_EQ(scanned, loaded);
  v.ReleaseFs();
}

INSTANTIATE_TEST_SUITE_P(Kinds, FatUsedScanKinds, ::testing::ValuesIn(kFatKinds),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
