// Opening an index that a record does not have yet: an empty root is made, keys go
// into it, and ntfs-3g lists them once the record is a directory.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "NtfsIndexDisk.h"
#include "fs/ntfs/NtfsFrs.h"
#include "fs/ntfs/NtfsIndex.h"
#include "fs/ntfs/NtfsRecord.h"
#include "fs/ntfs/NtfsSupport.h"
#include "support/TestSupport.h"

namespace {

using namespace ntfstest;

// INDEX_ROOT attributes of the record named $I30.
int RootCount(NTFS_FILESYSTEM* fs, u32 record) {
  NTFS_FILESYSTEM::RECORD_SET set;
  EXPECT_EQ(fs->ReadRecordSet(record, &set), 0u);
  int n = 0;
  u32 at = 0;
  for (ZKSTATUS rc = FirstAttrInRecord(set.base.data(), fs->RecordBytes(), &at); rc == 0;
       rc = NextAttrInRecord(set.base.data(), fs->RecordBytes(), &at))
    n += Get32(set.base.data() + at) == ATTR_TYPE_INDEX_ROOT;
  return n;
}

TEST(NtfsIndexOpen, ModeOneMakesAMissingRootEmpty) {
  for (const char* tool : {"mkntfs", "ntfscp", "ntfsls", "ntfscat"}) ASSERT_TRUE(zktest::RequireTool(tool));
  NtfsDisk disk;
  ASSERT_TRUE(disk.Make(""));
  std::string part = disk.Cut();
  const std::string src = disk.Dir().File("src");
  zktest::WriteFile(src, "some bytes");
  const std::string holder = "holder of an index";
  const std::string named = "named one";
  for (const auto& f : {holder, named})
    zktest::RunOk("ntfscp -f " + zktest::Quote(part) + " " + zktest::Quote(src) + " " + zktest::Quote("/" + f));
  const auto records = ListWithRecords(part, "/");
  const u32 h = records.at(holder);
  const u32 n = records.at(named);
  disk.Paste(part);
  ASSERT_TRUE(disk.Start());
  NTFS_FILESYSTEM* fs = disk.Open();
  ASSERT_NE(fs, nullptr);
  ASSERT_EQ(fs->Init(), 0u);
  NTFS_INDEX* index = nullptr;
  // Mode 2 wants the root there; other modes and unknown index names are refused.
  EXPECT_EQ(OpenIndex(fs, h, 2, &index, 4, u"$I30"), ZK_NTFS_NOT_FOUND);
  EXPECT_EQ(OpenIndex(fs, h, 3, &index, 4, u"$I30"), ZK_BAD_PARAMETER);
  EXPECT_EQ(OpenIndex(fs, h, 1, &index, 4, u"$ABC"), ZK_BAD_PARAMETER);
  EXPECT_EQ(index, nullptr);
  EXPECT_EQ(RootCount(fs, h), 0);
  ASSERT_EQ(OpenIndex(fs, h, 1, &index, 4, u"$I30"), 0u);
  EXPECT_EQ(index->root.size(), 48u);
  EXPECT_EQ(index->collation, COLLATION_FILE_NAME);
  EXPECT_EQ(index->blockSize, fs->IndexBlockBytes());
  EXPECT_FALSE(index->large);
  // A key for the other file, as its name stands under the holder.
  NTFS_FILESYSTEM::RECORD_SET set;
  ASSERT_EQ(fs->ReadRecordSet(n, &set), 0u);
  u32 at = 0;
  ASSERT_EQ(FindAttrInRecord(set.base.data(), fs->RecordBytes(), ATTR_TYPE_FILE_NAME, ATTR_ANY_NAME,
                             nullptr, -1, 1, &at), 0u);
  const u8* a = set.base.data() + at;
  std::vector<u8> value(a + Get16(a + ATTR_VALUE_OFFSET), a + Get16(a + ATTR_VALUE_OFFSET) + Get32(a + ATTR_VALUE_LENGTH));
  NTFS_FILESYSTEM::RECORD_SET hs;
  ASSERT_EQ(fs->ReadRecordSet(h, &hs), 0u);
  Put64(value.data() + FN_PARENT, h | static_cast<u64>(Get16(&hs.base[FRS_SEQUENCE])) << 48);
  std::vector<u8> entry;
  ASSERT_EQ(MakeFileNameEntry(n | static_cast<u64>(Get16(&set.base[FRS_SEQUENCE])) << 48, value.data(),
                              static_cast<u32>(value.size()), &entry), 0u);
  ASSERT_EQ(ntfsBtreeInsertKey(index, entry.data()), 0u);
  ASSERT_EQ(CloseIndex(&index), 0u);
  // Opened again, mode 1 finds the root it made and makes no second one.
  ASSERT_EQ(OpenIndex(fs, h, 1, &index, 4, u"$I30"), 0u);
  EXPECT_EQ(RootCount(fs, h), 1);
  const std::u16string w = Utf16(named);
  const u8* found = nullptr;
  ASSERT_EQ(FindEntry(index, static_cast<u32>(w.size()), w.data(), &found), 0u);
  EXPECT_NE(found, nullptr);
  ASSERT_EQ(CloseIndex(&index), 0u);
  {
    // Made a directory, the record's index is what ntfs-3g reads.
    NTFS_FRS frs;
    ASSERT_EQ(frs.Open(fs, h, FRS_MODE_IN_USE), 0u);
    Put16(frs.Base() + FRS_FLAGS, Get16(frs.Base() + FRS_FLAGS) | 2);
    frs.MarkDirty(h);
    ASSERT_EQ(frs.Close(), 0u);
  }
  disk.Stop();
  part = disk.Cut();
  const auto listed = ListWithRecords(part, "/" + holder);
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed.count(named), 1u);
  EXPECT_EQ(listed.at(named), n);
  EXPECT_EQ(zktest::Run("ntfscat " + zktest::Quote(part) + " " + zktest::Quote("/" + holder + "/" + named) +
                        " >/dev/null 2>&1").status, 0);
}

}  // namespace
