// The volume and MFT bitmaps of a mounted mkntfs volume: loaded as ntfscat shows
// them, written back sector by sector where they changed, records and clusters
// handed out and taken back, checked by ntfscat and ntfsresize.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "NtfsTestDisk.h"
#include "engine/fsbase/UsageBitmap.h"
#include "fs/ntfs/NtfsFs.h"
#include "fs/ntfs/NtfsRecord.h"
#include "fs/ntfs/NtfsRunList.h"
#include "support/TestSupport.h"

namespace {

using namespace ntfstest;

// Bytes of an attribute as ntfscat gives them ("-i 6", "-a 0xB0 -i 0").
std::vector<u8> Cat(NtfsDisk& disk, const std::string& args) {
  const std::string part = disk.Cut();
  const std::string out = disk.Dir().File("cat out.bin");
  zktest::RunOk("ntfscat " + args + " " + zktest::Quote(part) + " 2>/dev/null > " + zktest::Quote(out));
  return ReadFile(out);
}

int ResizeCheck(NtfsDisk& disk) {
  const std::string part = disk.Cut();
  return zktest::Run("ntfsresize -i -f -n " + zktest::Quote(part) + " 2>&1").status;
}

std::vector<u8> Bits(USAGE_BITMAP* map, size_t bytes) {
  std::vector<u8> out((map->GetBitCount() + 7) / 8);
  EXPECT_EQ(map->GetBits(0, out.data(), static_cast<u32>(out.size())), 0u);
  out.resize(bytes);
  return out;
}

// Where a byte of $Bitmap's value lies in the partition.
u64 BitmapByteOffset(NTFS_FILESYSTEM* fs, u64 byte) {
  std::vector<u8> record(fs->RecordBytes());
  u32 at = 0;
  EXPECT_EQ(fs->ReadFrs(6, record.data(), 1), 0u);
  EXPECT_EQ(FindAttrInRecord(record.data(), fs->RecordBytes(), ATTR_TYPE_DATA, ATTR_NO_NAME, nullptr,
                             -1, 1, &at), 0u);
  RUN_DECODE runs;
  EXPECT_EQ(DecodePartRuns(record.data() + at, Get16(record.data() + at + ATTR_LENGTH),
                           fs->ClusterCount(), &runs), 0u);
  u64 vcn = byte / fs->ClusterBytes(), offset = 0;
  for (NTFS_RUN* r = runs.first; r; r = r->next) {
    if (vcn < r->count) {
      offset = (static_cast<u64>(r->cluster) + vcn) * fs->ClusterBytes() + byte % fs->ClusterBytes();
      break;
    }
    vcn -= r->count;
  }
  FreeNodes(&runs.first);
  return offset;
}

class NtfsBitmaps : public ::testing::TestWithParam<u32> {};

TEST_P(NtfsBitmaps, LoadAsTheToolsShowAndWriteOnlyWhatChanged) {
  for (const char* tool : {"mkntfs", "ntfscat", "ntfsresize"}) ASSERT_TRUE(zktest::RequireTool(tool));
  NtfsDisk disk;
  ASSERT_TRUE(disk.Make("-c " + std::to_string(GetParam())));
  const std::vector<u8> volume = Cat(disk, "-i 6");
  const std::vector<u8> mft = Cat(disk, "-a 0xB0 -i 0");
  ASSERT_FALSE(volume.empty());
  ASSERT_FALSE(mft.empty());
  const std::string before = zktest::Sha256(disk.Image());

  ASSERT_TRUE(disk.Start());
  NTFS_FILESYSTEM* fs = disk.Open();
  ASSERT_NE(fs, nullptr);
  ASSERT_EQ(fs->Init(), 0u);
  EXPECT_TRUE(Bits(fs->VolumeBitmap(), volume.size()) == volume);
  EXPECT_TRUE(Bits(fs->MftBitmap(), mft.size()) == mft);
  u64 clear = 0;
  for (u64 c = 0; c < fs->ClusterCount(); ++c) clear += !(volume[c / 8] >> (c % 8) & 1);
  EXPECT_EQ(fs->FreeClustersAtMount(), clear);

  // Nothing changed: nothing written, not even at the unmount.
  EXPECT_EQ(fs->WriteVolumeBitmap(), 0u);
  EXPECT_EQ(fs->WriteMftBitmap(), 0u);
  disk.Stop();
  EXPECT_EQ(zktest::Sha256(disk.Image()), before);

  ASSERT_TRUE(disk.Start());
  fs = disk.Open();
  ASSERT_EQ(fs->Init(), 0u);
  NTFS_RUN* runs = nullptr;
  ASSERT_EQ(fs->AllocateRuns(5, nullptr, 1, 1, &runs), 0u);
  ASSERT_NE(runs, nullptr);
  EXPECT_EQ(runs->next, nullptr);
  EXPECT_EQ(runs->count, 5u);
  EXPECT_GE(static_cast<u64>(runs->cluster), fs->DefaultHint());
  const u32 first = static_cast<u32>(runs->cluster);
  // A byte of another sector of the bitmap changed behind the engine's back stays
  // as it is: only the sector that changed in memory is written.
  const u64 far = first / 8 >= 512 ? 0 : volume.size() - 1;
  const bool poke = far / 512 != first / 8 / 512;
  const u64 farAt = kStart * 512ull + BitmapByteOffset(fs, far);
  const u8 poked = static_cast<u8>(volume[far] ^ 0x5A);
  if (poke) WriteAt(disk.Image(), farAt, &poked, 1);
  EXPECT_TRUE(fs->VolumeBitmapChanged());
  EXPECT_EQ(fs->WriteVolumeBitmap(), 0u);
  EXPECT_FALSE(fs->VolumeBitmapChanged());
  disk.Stop();
  std::vector<u8> want = volume;
  for (u32 c = first; c < first + 5; ++c) want[c / 8] |= static_cast<u8>(1u << (c % 8));
  if (poke) want[far] = poked;
  EXPECT_TRUE(Cat(disk, "-i 6") == want);
  if (poke) WriteAt(disk.Image(), farAt, &volume[far], 1);
  // The tools see clusters that no file owns.
  EXPECT_NE(ResizeCheck(disk), 0);

  ASSERT_TRUE(disk.Start());
  fs = disk.Open();
  ASSERT_EQ(fs->Init(), 0u);
  ASSERT_EQ(fs->ReleaseRuns(runs), 0u);
  FreeNodes(&runs);
  disk.Stop();   // the unmount writes the changed bitmap
  EXPECT_TRUE(Cat(disk, "-i 6") == volume);
  EXPECT_EQ(ResizeCheck(disk), 0);
  EXPECT_EQ(zktest::Sha256(disk.Image()), before);
}

INSTANTIATE_TEST_SUITE_P(Clusters, NtfsBitmaps, ::testing::Values(512u, 4096u, 65536u));

}  // namespace
