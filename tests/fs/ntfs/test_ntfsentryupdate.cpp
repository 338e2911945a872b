// Directory entries refreshed from a record's $FILE_NAME values after a size
// change; ntfsinfo -v of the directory shows what its index holds.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "NtfsIndexDisk.h"
#include "fs/ntfs/NtfsEntryUpdate.h"
#include "fs/ntfs/NtfsFrs.h"
#include "fs/ntfs/NtfsIndex.h"
#include "fs/ntfs/NtfsRecord.h"
#include "fs/ntfs/NtfsSupport.h"
#include "support/TestSupport.h"

namespace {

using namespace ntfstest;

constexpr u32 kRoot = 5;

// The record's unnamed $DATA gets a new size, with or without the entry update.
void Resize(NTFS_FILESYSTEM* fs, u32 record, u64 size, u32 update) {
  NTFS_FRS frs;
  ASSERT_EQ(frs.Open(fs, record, FRS_MODE_IN_USE), 0u);
  NTFS_ATTR* data = nullptr;
  ASSERT_EQ(frs.OpenAttr(ATTR_MODE_NONRESIDENT, ATTR_TYPE_DATA, ATTR_NO_NAME, nullptr, 0, &data), 0u);
  ASSERT_EQ(data->SetSizes(size, ~0ull, size, 0, update), 0u);
  ASSERT_EQ(frs.CloseAttr(&data), 0u);
  ASSERT_EQ(frs.Close(), 0u);
}

// The record's first $FILE_NAME value as it is on disk.
std::vector<u8> FileNameOf(NTFS_FILESYSTEM* fs, u32 record) {
  NTFS_FILESYSTEM::RECORD_SET set;
  EXPECT_EQ(fs->ReadRecordSet(record, &set), 0u);
  u32 at = 0;
  EXPECT_EQ(FindAttrInRecord(set.base.data(), fs->RecordBytes(), ATTR_TYPE_FILE_NAME, ATTR_ANY_NAME,
                             nullptr, -1, 1, &at), 0u);
  const u8* a = set.base.data() + at;
  return std::vector<u8>(a + Get16(a + ATTR_VALUE_OFFSET),
                         a + Get16(a + ATTR_VALUE_OFFSET) + Get32(a + ATTR_VALUE_LENGTH));
}

TEST(NtfsEntryUpdate, SizeChangesReachTheDirectoryEntries) {
  for (const char* tool : {"mkntfs", "ntfscp", "ntfsinfo", "ntfsls"}) ASSERT_TRUE(zktest::RequireTool(tool));
  NtfsDisk disk;
  ASSERT_TRUE(disk.Make(""));
  std::string part = disk.Cut();
  // Enough other names that the entries sit in index blocks as well as the root.
  CopyIn(disk, part, MakeNames(120, 21));
  const std::string big = disk.Dir().File("big");
  zktest::WriteFile(big, std::string(10000, 'b'));
  const std::vector<std::string> files = {"a file updated by UpdateIEs", "b file updated by SetSizes",
                                          "c file left alone", "zz last file, only its time updated"};
  for (const auto& f : files)
    zktest::RunOk("ntfscp -f " + zktest::Quote(part) + " " + zktest::Quote(big) + " " + zktest::Quote("/" + f));
  const auto records = ListWithRecords(part, "/");
  for (const auto& f : files) ASSERT_EQ(EntryDataSize(part, kRoot, f), 10000u) << f;
  disk.Paste(part);
  ASSERT_TRUE(disk.Start());
  NTFS_FILESYSTEM* fs = disk.Open();
  ASSERT_NE(fs, nullptr);
  ASSERT_EQ(fs->Init(), 0u);
  // The record's names change first, the directory follows on request.
  Resize(fs, records.at(files[0]), 6000, 0);
  ASSERT_EQ(UpdateIEs(fs, records.at(files[0])), 0u);
  Resize(fs, records.at(files[1]), 7000, 1);
  Resize(fs, records.at(files[2]), 8000, 0);
  Resize(fs, records.at(files[3]), 9000, 0);
  // Only the modification time is asked for: the entry keeps its old size.
  const std::vector<u8> last = FileNameOf(fs, records.at(files[3]));
  ASSERT_EQ(Get64(last.data() + FN_DATA_SIZE), 9000u);
  EXPECT_EQ(UpdateDirEntry(fs, last.data(), static_cast<u32>(last.size()), DIR_ENTRY_MODIFIED, ~0ull), 0u);
  // A name the directory does not hold, a record not in use, a value too short.
  std::vector<u8> other = last;
  Put16(&other[FN_NAME], u'#');
  EXPECT_EQ(UpdateDirEntry(fs, other.data(), static_cast<u32>(other.size()), DIR_ENTRY_ALL, ~0ull),
            NTFS_ERR_NO_ENTRY);
  EXPECT_EQ(UpdateDirEntry(fs, last.data(), FN_NAME - 1, DIR_ENTRY_ALL, ~0ull), NTFS_ERR_ARGUMENT);
  u32 unused = 0;
  for (u32 n = 16; n < 1024 && !unused; ++n) {
    NTFS_FILESYSTEM::RECORD_SET set;
    const ZKSTATUS rc = fs->ReadRecordSet(n, &set);
    if ((rc == 0 && !(Get16(&set.base[FRS_FLAGS]) & FRS_IN_USE)) || rc == NTFS_ERR_NOT_IN_USE) unused = n;
  }
  ASSERT_NE(unused, 0u);
  EXPECT_EQ(UpdateIEs(fs, unused), NTFS_ERR_NOT_IN_USE);
  disk.Stop();
  part = disk.Cut();
  EXPECT_EQ(EntryDataSize(part, kRoot, files[0]), 6000u);
  EXPECT_EQ(EntryDataSize(part, kRoot, files[1]), 7000u);
  EXPECT_EQ(EntryDataSize(part, kRoot, files[2]), 10000u);
  EXPECT_EQ(EntryDataSize(part, kRoot, files[3]), 10000u);
  // ntfsls -l lists the records' own sizes: each record took its new size.
  const zktest::RunResult ls = zktest::RunOk("ntfsls -l " + zktest::Quote(part) + " 2>/dev/null");
  for (const auto& [f, size] : std::vector<std::pair<std::string, std::string>>{
           {files[0], "6000"}, {files[1], "7000"}, {files[2], "8000"}, {files[3], "9000"}}) {
    const size_t at = ls.output.find(f);
    ASSERT_NE(at, std::string::npos) << f;
    const size_t line = ls.output.rfind('\n', at);
    const std::string text = ls.output.substr(line == std::string::npos ? 0 : line + 1, at - line);
    EXPECT_NE(text.find(" " + size + " "), std::string::npos) << text;
  }
  // The rest of the directory is as it was.
  EXPECT_EQ(ListWithRecords(part, "/").size(), records.size());
}

}  // namespace
