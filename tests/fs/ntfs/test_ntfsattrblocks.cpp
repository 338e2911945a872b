// Index buffers and log pages through an attribute: the root directory of a
// volume filled by ntfscp read and written back as ntfscat and ntfsls see it, and
// restart pages written into $LogFile and read again.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "NtfsTestDisk.h"
#include "fs/ntfs/NtfsFrs.h"
#include "fs/ntfs/NtfsFs.h"
#include "fs/ntfs/NtfsRecord.h"
#include "fs/ntfs/NtfsSupport.h"
#include "support/TestSupport.h"

namespace {

using namespace ntfstest;

const char16_t kI30[] = u"$I30";

// 60 files with 40-character names: the root gets index buffers.
void Fill(NtfsDisk& disk) {
  const std::string part = disk.Cut();
  const std::string src = disk.Dir().File("src one.txt");
  FILE* out = std::fopen(src.c_str(), "wb");
  ASSERT_NE(out, nullptr);
  std::fputs("x", out);
  std::fclose(out);
  for (int i = 0; i < 60; ++i) {
    char name[64];
    std::snprintf(name, sizeof name, "file_%03d_abcdefghijklmnopqrstuvwxyz01.txt", i);
    zktest::RunOk("ntfscp -q " + zktest::Quote(part) + " " + zktest::Quote(src) + " " + name);
  }
  disk.Paste(part);
}

std::string Listing(NtfsDisk& disk) {
  return zktest::RunOk("ntfsls " + zktest::Quote(disk.Cut()) + " 2>&1").output;
}

TEST(NtfsBlocks, IndexBuffersReadWithoutFixupsAndWriteBackAlike) {
  for (const char* tool : {"mkntfs", "ntfscp", "ntfscat", "ntfsls", "ntfsfix"})
    ASSERT_TRUE(zktest::RequireTool(tool));
  NtfsDisk disk;
  ASSERT_TRUE(disk.Make("-c 4096"));
  Fill(disk);
  const std::string listing = Listing(disk);
  ASSERT_NE(listing.find("file_059_abcdefghijklmnopqrstuvwxyz01.txt"), std::string::npos);
  const std::vector<u8> raw = Cat(disk, "-a 0xA0 -n '$I30' -i 5");
  ASSERT_GE(raw.size(), 4096u);
  ASSERT_TRUE(disk.Start());
  NTFS_FILESYSTEM* fs = disk.Open();
  ASSERT_NE(fs, nullptr);
  ASSERT_EQ(fs->Init(), 0u);
  NTFS_FRS* root = nullptr;
  NTFS_ATTR* ia = nullptr;
  ASSERT_EQ(fs->OpenFrs(5, FRS_MODE_IN_USE, &root), 0u);
  ASSERT_EQ(root->OpenAttr(ATTR_MODE_NONRESIDENT, 0xA0, 4, kI30, 0, &ia), 0u);
  EXPECT_EQ(ia->IndexBlockUnits(), 1u);
  EXPECT_EQ(ia->IndexBlockOffset(3), 3u * 4096);
  std::vector<u8> block(4096);
  ASSERT_EQ(ia->ReadIndexBlock(0, 4096, block.data()), 0u);
  // The fix-ups are gone: each sector's last word is the saved one, the rest as on disk.
  const u16 check = Get16(&raw[40]);
  for (u32 s = 0; s < 8; ++s) {
    EXPECT_EQ(Get16(&raw[s * 512 + 510]), check);
    EXPECT_EQ(Get16(&block[s * 512 + 510]), Get16(&raw[42 + 2 * s]));
    EXPECT_EQ(std::memcmp(&block[s * 512], &raw[s * 512], 510), 0) << s;
  }
  const std::vector<u8> copy = block;
  ASSERT_EQ(ia->WriteIndexBlock(0, 4096, block.data()), 0u);
  // The caller's copy keeps its bytes; only the check value moved on.
  EXPECT_EQ(Get16(&block[40]), static_cast<u16>(check + 1));
  EXPECT_EQ(std::memcmp(block.data() + 48, copy.data() + 48, 4096 - 48), 0);
  // Faulty blocks are refused before anything is written.
  std::vector<u8> bad = block;
  bad[0] = 'X';
  EXPECT_EQ(ia->WriteIndexBlock(0, 4096, bad.data()), 1508u);
  bad = block;
  Put16(&bad[4], 50);
  EXPECT_EQ(ia->WriteIndexBlock(0, 4096, bad.data()), ZK_FIXUP);
  bad = block;
  Put16(&bad[6], 8);
  EXPECT_EQ(ia->WriteIndexBlock(0, 4096, bad.data()), ZK_FIXUP);
  EXPECT_EQ(root->CloseAttr(&ia), 0u);
  EXPECT_EQ(fs->CloseFrs(&root), 0u);
  disk.Stop();
  const std::vector<u8> after = Cat(disk, "-a 0xA0 -n '$I30' -i 5");
  ASSERT_EQ(after.size(), raw.size());
  EXPECT_EQ(Get16(&after[40]), static_cast<u16>(check + 1));
  // Apart from the update-sequence array and the sector tails, the block is as it was.
  size_t differ = 0;
  for (size_t i = 0; i < raw.size(); ++i)
    if (!(i >= 40 && i < 58) && i % 512 < 510 && after[i] != raw[i]) ++differ;
  EXPECT_EQ(differ, 0u);
  EXPECT_EQ(Listing(disk), listing);
  EXPECT_EQ(zktest::Run("ntfsfix -n " + zktest::Quote(disk.Cut()) + " 2>&1").status, 0);
}

TEST(NtfsBlocks, RestartPagesWrittenAndReadBack) {
  ASSERT_TRUE(zktest::RequireTool("mkntfs"));
  NtfsDisk disk;
  ASSERT_TRUE(disk.Make("-c 4096"));
  ASSERT_TRUE(disk.Start());
  NTFS_FILESYSTEM* fs = disk.Open();
  ASSERT_NE(fs, nullptr);
  ASSERT_EQ(fs->Init(), 0u);
  NTFS_FRS* log = nullptr;
  NTFS_ATTR* data = nullptr;
  ASSERT_EQ(fs->OpenFrs(2, FRS_MODE_IN_USE, &log), 0u);
  ASSERT_EQ(log->OpenAttr(ATTR_MODE_NONRESIDENT, ATTR_TYPE_DATA, ATTR_NO_NAME, nullptr, 0, &data), 0u);
  std::vector<u8> page(4096);
  // mkntfs leaves the log all 0xFF: neither kind of page is there.
  EXPECT_EQ(data->ReadRestartPage(0, page.data()), 1510u);
  EXPECT_EQ(data->ReadLogRecordPage(2, page.data()), 1509u);
  std::vector<u8> mine(4096, 0);
  std::memcpy(mine.data(), "RSTR", 4);
  Put16(&mine[4], 30);
  Put16(&mine[6], 9);
  for (u32 i = 48; i < 4096; ++i) mine[i] = static_cast<u8>(i * 7);
  const std::vector<u8> want = mine;
  ASSERT_EQ(data->WriteRestartPage(1, mine.data()), 0u);
  EXPECT_EQ(std::memcmp(mine.data() + 48, want.data() + 48, 4096 - 48), 0);
  ASSERT_EQ(data->ReadRestartPage(1, page.data()), 0u);
  EXPECT_EQ(std::memcmp(page.data() + 48, want.data() + 48, 4096 - 48), 0);
  EXPECT_EQ(data->ReadRestartPage(0, page.data()), 1510u);
  // On the disk the sector tails hold the check value.
  std::vector<u8> onDisk(4096);
  u32 got = 0;
  ASSERT_EQ(data->Read(4096, onDisk.data(), 4096, &got), 0u);
  for (u32 s = 0; s < 8; ++s) EXPECT_EQ(Get16(&onDisk[s * 512 + 510]), Get16(&onDisk[30]));
  // A restart page is not a log record page.
  EXPECT_EQ(data->ReadLogRecordPage(1, page.data()), 1509u);
  EXPECT_EQ(log->CloseAttr(&data), 0u);
  EXPECT_EQ(fs->CloseFrs(&log), 0u);
  disk.Stop();
}

}  // namespace
