// Directory entries refreshed from a record's $FILE_NAME values after a size
// change; ntfsinfo -v of the directory shows what its index holds.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "NtfsFileOpsDisk.h"
#include "NtfsIndexDisk.h"
#include "fs/ntfs/NtfsEntryUpdate.h"
#include "fs/ntfs/NtfsFileOps.h"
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
            ZK_FILE_NOT_FOUND);
  EXPECT_EQ(UpdateDirEntry(fs, last.data(), FN_NAME - 1, DIR_ENTRY_ALL, ~0ull), ZK_BAD_PARAMETER);
  u32 unused = 0;
  for (u32 n = 16; n < 1024 && !unused; ++n) {
    NTFS_FILESYSTEM::RECORD_SET set;
    const ZKSTATUS rc = fs->ReadRecordSet(n, &set);
    if ((rc == 0 && !(Get16(&set.base[FRS_FLAGS]) & FRS_IN_USE)) || rc == ZK_NOT_IN_USE) unused = n;
  }
  ASSERT_NE(unused, 0u);
  EXPECT_EQ(UpdateIEs(fs, unused), ZK_NOT_IN_USE);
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

// A file with a long name and its DOS name in a directory whose index has blocks:
// UpdateIEs refreshes both entries from the record's two $FILE_NAME values, the
// second after the first has been rewritten, and leaves the neighbours alone.
TEST(NtfsEntryUpdate, TheLongAndTheDosEntryBothTakeTheRecordsSize) {
  for (const char* tool : {"mkntfs", "ntfscp", "ntfsinfo", "ntfsls"}) ASSERT_TRUE(zktest::RequireTool(tool));
  NtfsDisk disk;
  ASSERT_TRUE(disk.Make(""));
  std::string part = disk.Cut();
  CopyIn(disk, part, MakeNames(120, 33));
  const auto before = ListWithRecords(part, "/");
  disk.Paste(part);
  ASSERT_TRUE(disk.Start());
  NTFS_FILESYSTEM* fs = disk.Open();
  ASSERT_NE(fs, nullptr);
  ASSERT_EQ(fs->Init(), 0u);
  u32 record = 0, parent = 0;
  ASSERT_EQ(fs->CreateFile("\\Long Name Of A File.bin", 0x20, &record, &parent, 1), 0u);
  // The record's names take the new size; the directory has not heard of it yet.
  {
    NTFS_FRS frs;
    ASSERT_EQ(frs.Open(fs, record, FRS_MODE_IN_USE), 0u);
    u32 names = 0;
    for (const auto& f : CollectFileNames(&frs)) {
      Put64(frs.Record(f.record) + f.offset + Get16(frs.Record(f.record) + f.offset + ATTR_VALUE_OFFSET) +
                FN_DATA_SIZE,
            123456);
      frs.MarkDirty(f.record);
      ++names;
    }
    EXPECT_EQ(names, 2u);
    ASSERT_EQ(frs.Close(), 0u);
  }
  ASSERT_EQ(UpdateIEs(fs, record), 0u);
  disk.Stop();
  part = disk.Cut();
  EXPECT_EQ(EntryDataSize(part, kRoot, "Long Name Of A File.bin"), 123456u);
  EXPECT_EQ(EntryDataSize(part, kRoot, "LONGNA~1.BIN"), 123456u);
  // No other entry of the directory took that size.
  const std::string info =
      zktest::RunOk("ntfsinfo -v -i " + std::to_string(kRoot) + " " + zktest::Quote(part) + " 2>/dev/null").output;
  u32 sized = 0;
  for (size_t at = info.find("Data Size:"); at != std::string::npos; at = info.find("Data Size:", at + 1))
    if (std::stoull(info.substr(info.find_first_of("0123456789", at))) == 123456u) ++sized;
  EXPECT_EQ(sized, 2u);
  EXPECT_EQ(ListWithRecords(part, "/").size(), before.size() + 1);
  EXPECT_TRUE(zktest::Run("ntfsfix -n " + zktest::Quote(part) + " >/dev/null 2>&1").status == 0);
}

// A second name of the file with that data size, held in an extension record (as
// Windows places names once the base record is full), entered in the root.
void AddNameInExtensionRecord(NTFS_FILESYSTEM* fs, u32 record, const std::u16string& name, u64 size,
                              u32* extension) {
  std::vector<u8> value = FileNameOf(fs, record);
  value.resize(FN_NAME + 2 * name.size());
  value[FN_NAME_LENGTH] = static_cast<u8>(name.size());
  value[FN_NAMESPACE] = 0;   // POSIX, as ntfs-3g names files
  Put64(&value[FN_DATA_SIZE], size);   // ntfs-3g leaves the record's own name at 0
  for (size_t i = 0; i < name.size(); ++i) Put16(&value[FN_NAME + 2 * i], name[i]);
  NTFS_FRS frs;
  ASSERT_EQ(frs.Open(fs, record, FRS_MODE_IN_USE), 0u);
  ASSERT_EQ(frs.CreateAttrList(), 0u);
  u32 m = 0, at = 0;
  ASSERT_EQ(frs.NewExtensionRecord(&m), 0u);
  ASSERT_EQ(frs.InsertAttrHeader(m, ATTR_TYPE_FILE_NAME, 0, 0, nullptr, 24 + (value.size() + 7) / 8 * 8, &at), 0u);
  u8* a = frs.Record(m) + at;
  Put32(a + ATTR_VALUE_LENGTH, static_cast<u32>(value.size()));
  Put16(a + ATTR_VALUE_OFFSET, 24);
  a[22] = 1;   // indexed
  std::copy(value.begin(), value.end(), a + 24);
  ASSERT_EQ(frs.InsertListEntry(m, ATTR_TYPE_FILE_NAME, 0, nullptr, 0, Get16(a + ATTR_INSTANCE),
                                Get16(frs.Record(m) + FRS_SEQUENCE)),
            0u);
  u8* base = frs.Base();
  Put16(base + FRS_LINKS, static_cast<u16>(Get16(base + FRS_LINKS) + 1));
  frs.MarkDirty(m);
  frs.MarkDirty(record);
  ASSERT_EQ(frs.Close(), 0u);
  u64 reference = 0;
  ASSERT_EQ(RecordReference(fs, record, &reference), 0u);
  ASSERT_EQ(EnterNames(fs, reference, kRoot, {value}, nullptr), 0u);
  *extension = m;
}

// The data size in record m's $FILE_NAME.
u64 NameSizeIn(NTFS_FILESYSTEM* fs, u32 m) {
  std::vector<u8> r(fs->RecordBytes());
  EXPECT_EQ(fs->ReadFrs(m, r.data(), 1), 0u);
  u32 at = 0;
  EXPECT_EQ(FindAttrInRecord(r.data(), fs->RecordBytes(), ATTR_TYPE_FILE_NAME, ATTR_ANY_NAME, nullptr, -1, 1, &at), 0u);
  return Get64(r.data() + at + Get16(r.data() + at + ATTR_VALUE_OFFSET) + FN_DATA_SIZE);
}

// A disk whose "/first name.bin" (10000 bytes, from ntfscp) has a second name,
// "second name.bin", alone in an extension record; the engine stopped again.
void MakeNameInExtensionRecord(NtfsDisk& disk, u32* record, u32* extension, u32* clusterBytes = nullptr) {
  ASSERT_TRUE(disk.Make(""));
  const std::string part = disk.Cut();
  const std::string big = disk.Dir().File("big");
  zktest::WriteFile(big, std::string(10000, 'b'));
  zktest::RunOk("ntfscp -f " + zktest::Quote(part) + " " + zktest::Quote(big) + " '/first name.bin'");
  *record = ListWithRecords(part, "/").at("first name.bin");
  disk.Paste(part);
  ASSERT_TRUE(disk.Start());
  NTFS_FILESYSTEM* fs = disk.Open();
  ASSERT_NE(fs, nullptr);
  ASSERT_EQ(fs->Init(), 0u);
  AddNameInExtensionRecord(fs, *record, u"second name.bin", 10000, extension);
  if (clusterBytes) *clusterBytes = fs->ClusterBytes();
  disk.Stop();
}

TEST(NtfsEntryUpdate, SizeChangesReachANameInAnExtensionRecord) {
  for (const char* tool : {"mkntfs", "ntfscp", "ntfsinfo", "ntfsls", "ntfsfix", "ntfsresize"})
    ASSERT_TRUE(zktest::RequireTool(tool));
  NtfsDisk disk;
  u32 record = 0, extension = 0;
  MakeNameInExtensionRecord(disk, &record, &extension);
  ASSERT_FALSE(::testing::Test::HasFatalFailure());
  std::string part = disk.Cut();
  ASSERT_EQ(EntryDataSize(part, kRoot, "second name.bin"), 10000u);
  ASSERT_EQ(ListWithRecords(part, "/").at("second name.bin"), record);

  ASSERT_TRUE(disk.Start());
  NTFS_FILESYSTEM* fs = disk.Open();
  ASSERT_NE(fs, nullptr);
  ASSERT_EQ(fs->Init(), 0u);
  Resize(fs, record, 7000, 1);
  EXPECT_EQ(NameSizeIn(fs, extension), 7000u);
  disk.Stop();
  part = disk.Cut();
  EXPECT_EQ(EntryDataSize(part, kRoot, "first name.bin"), 7000u);
  EXPECT_EQ(EntryDataSize(part, kRoot, "second name.bin"), 7000u);
  EXPECT_EQ(zktest::Run("ntfsfix -n " + zktest::Quote(part) + " >/dev/null 2>&1").status, 0);
  EXPECT_EQ(ResizeCheck(disk), 0);
}

// Deleting the one name that an extension record holds empties that record, which
// is written out unused and given back: when that write fails, the delete fails.
TEST(NtfsEntryUpdate, AFailedWriteOfTheEmptiedExtensionRecordFailsTheDelete) {
  for (const char* tool : {"mkntfs", "ntfscp", "ntfsinfo", "ntfsls", "ntfscat"}) ASSERT_TRUE(zktest::RequireTool(tool));
  NtfsDisk disk;
  u32 record = 0, extension = 0, clusterBytes = 0;
  MakeNameInExtensionRecord(disk, &record, &extension, &clusterBytes);
  ASSERT_FALSE(::testing::Test::HasFatalFailure());
  std::string part = disk.Cut();
  const std::string md5 = Md5(part, "/first name.bin");
  const u64 sector = RecordSector(part, extension, clusterBytes);
  ASSERT_GT(sector, 0u);

  // Only the first write of the extension record fails: the record's flush that
  // follows writes it all the same.
  ASSERT_TRUE(disk.Start("write@0:" + std::to_string(kStart + sector) + "#1"));
  NTFS_FILESYSTEM* fs = disk.Open();
  ASSERT_NE(fs, nullptr);
  ASSERT_EQ(fs->Init(), 0u);
  EXPECT_NE(fs->DeleteFile("\\second name.bin"), 0u);
  disk.Stop();
  part = disk.Cut();
  EXPECT_EQ(ListWithRecords(part, "/").count("second name.bin"), 0u);
  EXPECT_EQ(Md5(part, "/first name.bin"), md5);
}

}  // namespace
