// Records read in a row (a check, a listing) come from $MFT's data read ahead:
// they equal the records ntfscat shows, in any order, and a write in between is
// seen at the next read.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "NtfsTestDisk.h"
#include "fs/ntfs/NtfsFs.h"
#include "fs/ntfs/NtfsRecord.h"
#include "support/TestSupport.h"

namespace {

using namespace ntfstest;

TEST(NtfsReadAhead, RecordsReadInARowAreTheDisksAndFollowWrites) {
  for (const char* tool : {"mkntfs", "ntfscat"}) ASSERT_TRUE(zktest::RequireTool(tool));
  NtfsDisk disk;
  ASSERT_TRUE(disk.Make(""));
  ASSERT_TRUE(disk.Start());
  NTFS_FILESYSTEM* fs = disk.Open();
  ASSERT_NE(fs, nullptr);
  ASSERT_EQ(fs->Init(), 0u);
  // Enough records for several windows of read-ahead.
  u32 last = 0;
  for (int i = 0; i < 300; ++i) {
    u32 parent = 0;
    ASSERT_EQ(fs->CreateFile(("\\file " + std::to_string(i) + ".txt").c_str(), 0x20, &last, &parent, 1), 0u)
        << i;
  }
  disk.Stop();

  const std::vector<u8> mft = Cat(disk, "-i 0");
  ASSERT_TRUE(disk.Start());
  fs = disk.Open();
  ASSERT_EQ(fs->Init(), 0u);
  const u32 rb = fs->RecordBytes();
  const u32 count = static_cast<u32>(fs->GetFrsCount());
  ASSERT_GE(static_cast<u64>(count) * rb, 256u * 1024);
  ASSERT_GE(mft.size(), static_cast<size_t>(count) * rb);
  ASSERT_LT(last, count);

  // ntfscat shows the records with their fix-ups removed.
  const auto expected = [&](u32 n) {
    return std::vector<u8>(mft.begin() + static_cast<long>(n) * rb, mft.begin() + static_cast<long>(n + 1) * rb);
  };
  std::vector<u32> order;
  for (u32 n = 1; n < count; ++n) order.push_back(n);                // forwards
  for (u32 n = count; n-- > 1;) order.push_back(n);                  // backwards
  for (u32 s = 0; s < 97; ++s)
    for (u32 n = 1 + s; n < count; n += 97) order.push_back(n);      // strided
  std::vector<u8> got(rb);
  u32 compared = 0;
  for (u32 n : order) {
    const std::vector<u8> r = expected(n);
    if (std::memcmp(r.data(), "FILE", 4) != 0) continue;   // never used
    ASSERT_EQ(fs->ReadFrs(n, got.data(), 0), 0u) << "record " << n;
    ASSERT_TRUE(got == r) << "record " << n;
    ++compared;
  }
  EXPECT_GT(compared, 2 * 300u);

  // A record written while the read-ahead holds it is read as written, by the
  // next read and by those after more reads in a row.
  ASSERT_EQ(fs->ReadFrs(last, got.data(), 1), 0u);
  ASSERT_LT(Get32(got.data() + FRS_BYTES_IN_USE), rb - 16);
  const u32 at = rb - 12;   // past the bytes in use, inside the last sector
  const std::vector<u8> before = got;
  const auto readInARow = [&](u8 wanted) {
    for (int k = 0; k < 40; ++k) {
      ASSERT_EQ(fs->ReadFrs(last, got.data(), 1), 0u);
      ASSERT_EQ(got[at], wanted) << k;
    }
  };
  readInARow(before[at]);
  for (u8 value : {u8{0xA0}, u8{0xA1}}) {
    std::vector<u8> changed = before;
    changed[at] = value;
    ASSERT_EQ(fs->WriteFrs(last, changed.data()), 0u);
    readInARow(value);
  }
  ASSERT_EQ(fs->WriteFrs(last, std::vector<u8>(before).data()), 0u);
  disk.Stop();
  EXPECT_EQ(ResizeCheck(disk), 0);
}

}  // namespace
