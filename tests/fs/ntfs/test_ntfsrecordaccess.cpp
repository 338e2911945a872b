// Records with one of their attributes or indexes opened together, attribute
// searches and deletes by residency, new resident values, whole non-resident values
// rewritten (read back with ntfscat), the directory question and the bad-cluster
// count of $BadClus:$Bad.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "NtfsTestDisk.h"
#include "engine/fsbase/UsageBitmap.h"
#include "fs/ntfs/NtfsFrs.h"
#include "fs/ntfs/NtfsFs.h"
#include "fs/ntfs/NtfsIndex.h"
#include "fs/ntfs/NtfsRecord.h"
#include "fs/ntfs/NtfsRunList.h"
#include "fs/ntfs/NtfsRunSet.h"
#include "fs/ntfs/NtfsSupport.h"
#include "support/TestSupport.h"

namespace {

using namespace ntfstest;

// Stops at the first tool that is not there. Each test asserts the result before it makes a disk,
// so a missing tool ends the test at once.
bool Tools() {
  for (const char* tool : {"mkntfs", "ntfscp", "ntfscat", "ntfsresize"})
    if (!zktest::RequireTool(tool)) return false;
  return true;
}

// A volume with one small file (record 64) copied in by ntfscp.
void MakeWithFile(NtfsDisk& disk) {
  ASSERT_TRUE(disk.Make("-c 4096"));
  // ntfscp gets the partition as an image of its own. What it writes there reaches the test disk
  // only with the Paste at the end.
  const std::string part = disk.Cut();
  const std::string src = disk.Dir().File("src file.bin");
  FILE* out = std::fopen(src.c_str(), "wb");
  ASSERT_NE(out, nullptr);
  std::fputs("small", out);
  // Closing flushes the buffered text; ntfscp would otherwise read an empty source file.
  std::fclose(out);
  zktest::RunOk("ntfscp -q " + zktest::Quote(part) + " " + zktest::Quote(src) + " f.bin");
  disk.Paste(part);
}

TEST(NtfsRecordAccess, RecordsOpenWithAnAttributeOrAnIndexAndCloseWithIt) {
  ASSERT_TRUE(Tools());
  NtfsDisk disk;
  MakeWithFile(disk);
  ASSERT_TRUE(disk.Start());
  NTFS_FILESYSTEM* fs = disk.Open();
  ASSERT_NE(fs, nullptr);
  ASSERT_EQ(fs->Init(), 0u);
  NTFS_FRS* record = nullptr;
  NTFS_ATTR* attr = nullptr;
  // Record 3 is $Volume, which carries the volume information attribute.
  ASSERT_EQ(fs->OpenFrsAttr(3, ATTR_TYPE_VOLUME_INFORMATION, ATTR_ANY_NAME, nullptr, &record, &attr), 0u);
  ASSERT_NE(attr, nullptr);
  EXPECT_EQ(attr->Type(), ATTR_TYPE_VOLUME_INFORMATION);
  EXPECT_EQ(record->Number(), 3u);
  // One close gives back both objects and clears both pointers, so the same variables serve the
  // next opens.
  EXPECT_EQ(fs->CloseFrsAttr(&record, &attr), 0u);
  EXPECT_EQ(record, nullptr);
  EXPECT_EQ(attr, nullptr);
  // A missing attribute leaves no record open behind it.
  EXPECT_EQ(fs->OpenFrsAttr(3, 0xE0, ATTR_ANY_NAME, nullptr, &record, &attr), ZK_NTFS_NOT_FOUND);
  EXPECT_EQ(record, nullptr);
  // A use count of 1 shows that neither the closed pair nor the failed open above left a use
  // behind.
  ASSERT_EQ(fs->OpenFrs(3, FRS_MODE_IN_USE, &record), 0u);
  EXPECT_EQ(record->uses, 1u);
  EXPECT_EQ(fs->CloseFrs(&record), 0u);
  // A record number far beyond a fresh volume's MFT fails as a seek error, unlike an attribute
  // missing from a record that exists.
  EXPECT_EQ(fs->OpenFrsAttr(24000, ATTR_TYPE_DATA, ATTR_NO_NAME, nullptr, &record, &attr), ZK_SEEK_ERROR);

  NTFS_INDEX* index = nullptr;
  // Record 5 is the root directory and $I30 its index of file names; 4 is the length of that name
  // in characters.
  ASSERT_EQ(fs->OpenFrsIndex(5, 4, u"$I30", &record, &index), 0u);
  EXPECT_NE(index, nullptr);
  EXPECT_EQ(fs->CloseFrsIndex(&record, &index), 0u);
  EXPECT_EQ(record, nullptr);
  // Record 64 is a plain file without an index. The record opened for the search must be closed
  // again on this failure.
  EXPECT_EQ(fs->OpenFrsIndex(64, 4, u"$I30", &record, &index), ZK_NTFS_NOT_FOUND);
  EXPECT_EQ(record, nullptr);

  // The layout of an empty record follows the volume.
  std::vector<u8> empty(fs->RecordBytes());
  // The record is laid out in the caller's buffer, which must hold a whole record as the volume
  // sizes it.
  fs->FormatFrs(empty.data(), FRS_IN_USE, 77);
  EXPECT_EQ(std::memcmp(empty.data(), "FILE", 4), 0);
  EXPECT_EQ(Get16(&empty[FRS_FLAGS]), FRS_IN_USE);
  EXPECT_EQ(Get32(&empty[FRS_BYTES_ALLOCATED]), fs->RecordBytes());
  // The update sequence array holds its own number and one saved word per 512-byte sector: a
  // record of 1024 bytes gives 1024 / 512 + 1 = 3.
  EXPECT_EQ(Get16(&empty[6]), fs->RecordBytes() / 512 + 1);
  // The record's own number has this place only in the 3.1 header, so the check depends on the
  // volume's version.
  EXPECT_EQ(Get32(&empty[44]), 77u);   // mkntfs makes 3.1
}

TEST(NtfsRecordAccess, AttributesFoundCreatedAndDeletedByResidency) {
  ASSERT_TRUE(Tools());
  NtfsDisk disk;
  MakeWithFile(disk);
  ASSERT_TRUE(disk.Start());
  NTFS_FILESYSTEM* fs = disk.Open();
  ASSERT_NE(fs, nullptr);
  ASSERT_EQ(fs->Init(), 0u);
  NTFS_FRS* f = nullptr;
  ASSERT_EQ(fs->OpenFrs(64, FRS_MODE_IN_USE, &f), 0u);
  u32 at = 0;
  // The answer is an offset from the record's Base(), not a pointer. It goes stale when the
  // record's attributes change.
  ASSERT_EQ(f->FindAttr(64, ATTR_TYPE_FILE_NAME, ATTR_ANY_NAME, nullptr, -1, 0, &at), 0u);
  EXPECT_EQ(Get32(f->Base() + at), ATTR_TYPE_FILE_NAME);
  // The end marker is no attribute to search for, and gets a code other than the plain not found.
  EXPECT_EQ(f->FindAttr(64, ATTR_END, ATTR_ANY_NAME, nullptr, -1, 0, &at), ZK_NOT_LOADED);
  EXPECT_EQ(f->FindAttr(64, ATTR_TYPE_DATA, 1, u"x", -1, 0, &at), ZK_NTFS_NOT_FOUND);
  // The file does have $DATA, but in record 64. The first argument limits the search to the record
  // that holds the attribute.
  EXPECT_EQ(f->FindAttr(65, ATTR_TYPE_DATA, ATTR_ANY_NAME, nullptr, -1, 0, &at), ZK_NTFS_NOT_FOUND);

  // Starts at 7, which is neither answer, so the 0 below must come from the call.
  u32 directory = 7;
  ASSERT_EQ(f->IsDirectory(&directory), 0u);
  EXPECT_EQ(directory, 0u);
  EXPECT_EQ(f->IsDirectory(nullptr), ZK_BAD_PARAMETER);
  NTFS_FRS* root = nullptr;
  ASSERT_EQ(fs->OpenFrs(5, FRS_MODE_IN_USE, &root), 0u);
  ASSERT_EQ(root->IsDirectory(&directory), 0u);
  EXPECT_EQ(directory, 1u);
  EXPECT_EQ(fs->CloseFrs(&root), 0u);

  // A new resident attribute starts with the value set for it.
  const char hello[] = "hello";
  // Must come before the OpenAttr that creates the attribute. The 5 leaves out the string's
  // closing zero byte.
  f->SetNewAttrValue(5, hello);
  NTFS_ATTR* r = nullptr;
  ASSERT_EQ(f->OpenAttr(ATTR_MODE_RESIDENT, ATTR_TYPE_DATA, 1, u"r", 1, &r), 0u);
  u32 length = 0;
  const u8* value = r->GetResidentValue(&length);
  ASSERT_NE(value, nullptr);
  EXPECT_EQ(length, 5u);
  EXPECT_EQ(std::memcmp(value, hello, 5), 0);
  // Takes the start value away again, so that the attributes created below do not begin with it.
  f->SetNewAttrValue(0, nullptr);
  // A delete for the other residency refuses and leaves the attribute open: the next line still
  // deletes through the same pointer.
  EXPECT_EQ(f->DeleteNonResidentAttr(&r), ZK_NEEDS_NONRESIDENT);
  ASSERT_EQ(f->DeleteResidentAttr(&r), 0u);
  EXPECT_EQ(r, nullptr);
  EXPECT_EQ(f->FindAttr(64, ATTR_TYPE_DATA, 1, u"r", -1, 0, &at), ZK_NTFS_NOT_FOUND);

  // A whole non-resident value written, grown and cut; the clusters follow.
  const u64 freeBefore = fs->VolumeBitmap()->GetTotalClearCount();
  NTFS_ATTR* s = nullptr;
  ASSERT_EQ(f->OpenAttr(ATTR_MODE_NONRESIDENT, ATTR_TYPE_DATA, 1, u"s", 1, &s), 0u);
  EXPECT_EQ(f->DeleteResidentAttr(&s), ZK_NEEDS_RESIDENT);
  // The new stream stays in the record without clusters; WriteNonResidentValue below finds it by
  // type and name.
  EXPECT_EQ(f->CloseAttr(&s), 0u);
  std::vector<u8> big(10000);
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<u8>(i * 7 + 1);
  ASSERT_EQ(f->WriteNonResidentValue(big.data(), static_cast<u32>(big.size()), ATTR_TYPE_DATA, 1, u"s"), 0u);
  // 10000 bytes need three clusters of 4096 (12288 bytes).
  EXPECT_EQ(fs->VolumeBitmap()->GetTotalClearCount(), freeBefore - 3);
  big.resize(5000);
  ASSERT_EQ(f->WriteNonResidentValue(big.data(), static_cast<u32>(big.size()), ATTR_TYPE_DATA, 1, u"s"), 0u);
  // 5000 bytes fit in two clusters, so the third goes back to the bitmap.
  EXPECT_EQ(fs->VolumeBitmap()->GetTotalClearCount(), freeBefore - 2);
  // The unnamed $DATA holds the five bytes of "small" inside the record. The call refuses it and
  // does not convert it.
  EXPECT_EQ(f->WriteNonResidentValue(big.data(), 10, ATTR_TYPE_DATA, ATTR_NO_NAME, nullptr), ZK_NEEDS_NONRESIDENT);
  // One attribute picked by its place in the record, its instance or its record.
  ASSERT_EQ(f->FindAttr(64, ATTR_TYPE_DATA, 1, u"s", -1, 0, &at), 0u);
  const s32 instance = Get16(f->Base() + at + ATTR_INSTANCE);
  NTFS_ATTR* byPlace = nullptr;
  // The offset comes from the search just above, made after the last write to the record, as this
  // open needs.
  ASSERT_EQ(f->OpenAttrOfRecord(64, at, &byPlace), 0u);
  EXPECT_TRUE(byPlace->NonResident());
  // The size is the value's 5000 bytes, not the 8192 of its two clusters.
  EXPECT_EQ(byPlace->GetDataSize(), 5000u);
  NTFS_ATTR* same = nullptr;
  ASSERT_EQ(f->OpenAttrEx(ATTR_MODE_EITHER, ATTR_TYPE_DATA, 1, u"s", instance, 0, 64, &same), 0u);
  // Opening an attribute that is already open answers the same object. Each open still needs its
  // own close, hence the two closes below.
  EXPECT_EQ(same, byPlace);
  NTFS_ATTR* none = nullptr;
  EXPECT_EQ(f->OpenAttrEx(ATTR_MODE_EITHER, ATTR_TYPE_DATA, 1, u"s", instance + 1, 0, ~0u, &none), ZK_NTFS_NOT_FOUND);
  // The right name and instance do not suffice when the record asked for is not the one holding
  // the attribute.
  EXPECT_EQ(f->OpenAttrEx(ATTR_MODE_EITHER, ATTR_TYPE_DATA, 1, u"s", instance, 0, 65, &none), ZK_NTFS_NOT_FOUND);
  EXPECT_EQ(none, nullptr);
  // An offset equal to the record's size is the first one past its end.
  EXPECT_EQ(f->OpenAttrOfRecord(64, fs->RecordBytes(), &none), ZK_NTFS_NOT_FOUND);
  EXPECT_EQ(f->OpenAttrOfListEntry(0, &none), ZK_LIST_STATE);
  EXPECT_EQ(f->CloseAttr(&same), 0u);
  EXPECT_EQ(f->CloseAttr(&byPlace), 0u);
  // A second named value, to be deleted again with its clusters.
  NTFS_ATTR* t = nullptr;
  ASSERT_EQ(f->OpenAttr(ATTR_MODE_NONRESIDENT, ATTR_TYPE_DATA, 1, u"t", 1, &t), 0u);
  ASSERT_EQ(t->AddClusts(4), 0u);
  // 16384 bytes, the length of the four clusters just added.
  ASSERT_EQ(t->SetSizes(4 * 4096, ~0ull, ~0ull, 0), 0u);
  ASSERT_EQ(f->DeleteNonResidentAttr(&t), 0u);
  // All four clusters of the deleted stream are free again; the two still missing belong to "s".
  EXPECT_EQ(fs->VolumeBitmap()->GetTotalClearCount(), freeBefore - 2);
  EXPECT_EQ(fs->CloseFrs(&f), 0u);
  // The engine is stopped before the ntfs-3g tools read the disk, so they see its finished state.
  disk.Stop();
  EXPECT_TRUE(Cat(disk, "-i 64 -n s") == big);
  EXPECT_NE(zktest::Run("ntfscat -i 64 -n t " + zktest::Quote(disk.Cut()) + " >/dev/null 2>&1").status, 0);
  EXPECT_EQ(ResizeCheck(disk), 0);
}

TEST(NtfsRecordAccess, BadClustersCountedFromTheRealRunsOfTheBadStream) {
  ASSERT_TRUE(Tools());
  NtfsDisk disk;
  ASSERT_TRUE(disk.Make("-c 4096"));
  ASSERT_TRUE(disk.Start());
  NTFS_FILESYSTEM* fs = disk.Open();
  ASSERT_NE(fs, nullptr);
  u64 count = 9;
  // The count needs the loaded volume; before Init it is refused.
  EXPECT_EQ(fs->GetBadClusterCount(&count), ZK_NOT_LOADED);
  ASSERT_EQ(fs->Init(), 0u);
  ASSERT_EQ(fs->GetBadClusterCount(&count), 0u);
  EXPECT_EQ(count, 0u);   // mkntfs: the stream is one hole over the volume
  EXPECT_EQ(fs->GetBadClusterCount(nullptr), ZK_BAD_PARAMETER);

  // Two used clusters taken into the stream as bad ones (cut out of the hole).
  NTFS_FRS* bad = nullptr;
  NTFS_ATTR* stream = nullptr;
  ASSERT_EQ(fs->OpenFrsAttr(8, ATTR_TYPE_DATA, 4, u"$Bad", &bad, &stream), 0u);
  ASSERT_NE(stream->Runs(), nullptr);
  ASSERT_EQ(stream->Runs()->cluster, NTFS_RUN_HOLE);
  // Runs() gives a read-only list. The test edits it in place, and so has to call MarkRunsChanged
  // itself for the close to write the new runs.
  NTFS_RUN* hole = const_cast<NTFS_RUN*>(stream->Runs());
  // The first split leaves 0-99 and 100 to the end, the second cuts 100-101 off the latter. The
  // three runs together still span the volume.
  ASSERT_EQ(stream->SplitRun(hole, 100), 0u);
  ASSERT_EQ(stream->SplitRun(hole->next, 2), 0u);
  // In $Bad a cluster's position in the stream is its number on the volume, so the run at position
  // 100 must point to cluster 100.
  hole->next->cluster = 100;
  stream->MarkRunsChanged();
  EXPECT_EQ(fs->CloseFrsAttr(&bad, &stream), 0u);
  ASSERT_EQ(fs->GetBadClusterCount(&count), 0u);
  EXPECT_EQ(count, 2u);
  // A new session reads the stream from the disk, which shows that the changed runs were written
  // and not just held in memory.
  disk.Stop();
  ASSERT_TRUE(disk.Start());
  fs = disk.Open();
  ASSERT_NE(fs, nullptr);
  ASSERT_EQ(fs->Init(), 0u);
  ASSERT_EQ(fs->GetBadClusterCount(&count), 0u);
  EXPECT_EQ(count, 2u);
}

TEST(NtfsRecordAccess, RunSetsOfRecordsAndNamesTakenOutByDirectory) {
  ASSERT_TRUE(Tools());
  NtfsDisk disk;
  ASSERT_TRUE(disk.Make("-c 4096"));
  ASSERT_TRUE(disk.Start());
  NTFS_FILESYSTEM* fs = disk.Open();
  ASSERT_NE(fs, nullptr);
  ASSERT_EQ(fs->Init(), 0u);
  NTFS_FRS* mft = nullptr;
  ASSERT_EQ(fs->OpenFrs(0, FRS_MODE_IN_USE, &mft), 0u);
  RUN_SET* set = mft->GetRunSet();
  ASSERT_NE(set, nullptr);
  // A second call answers the same set: the record keeps it, and the test does not free it.
  EXPECT_EQ(mft->GetRunSet(), set);
  // $MFT's data, then its bitmap.
  ASSERT_NE(set->first, nullptr);
  // The boot sector names the MFT's first cluster at offset 48; the low 32 bits are enough for
  // this small volume.
  EXPECT_EQ(set->first->cluster, static_cast<s32>(Get32(fs->BootSector() + 48)));
  ASSERT_NE(set->first->next, nullptr);
  EXPECT_EQ(set->first->next->next, nullptr);
  EXPECT_EQ(fs->CloseFrs(&mft), 0u);
  NTFS_FRS* volume = nullptr;
  ASSERT_EQ(fs->OpenFrs(3, FRS_MODE_IN_USE, &volume), 0u);
  EXPECT_EQ(volume->GetRunSet(), nullptr);   // every attribute resident
  EXPECT_EQ(fs->CloseFrs(&volume), 0u);

  u32 record = 0, parent = 0;
  ASSERT_EQ(fs->CreateFile("\\A Long File Name.txt", 0x20, &record, &parent, 1), 0u);
  NTFS_FRS* f = nullptr;
  ASSERT_EQ(fs->OpenFrs(record, FRS_MODE_IN_USE, &f), 0u);
  u32 at = 0;
  // No name of this file has record 7 as its parent. That counts as success, and the search below
  // still finds a name.
  EXPECT_EQ(RemoveFileNamesOfParent(f, 7), 0u);
  ASSERT_EQ(f->FindAttr(record, ATTR_TYPE_FILE_NAME, ATTR_ANY_NAME, nullptr, -1, 0, &at), 0u);
  ASSERT_EQ(RemoveFileNamesOfParent(f, 5), 0u);   // the long name and its DOS name
  EXPECT_EQ(f->FindAttr(record, ATTR_TYPE_FILE_NAME, ATTR_ANY_NAME, nullptr, -1, 0, &at), ZK_NTFS_NOT_FOUND);
  // Taking out the last name leaves the record's other attributes in place.
  EXPECT_EQ(f->FindAttr(record, ATTR_TYPE_STANDARD_INFORMATION, ATTR_ANY_NAME, nullptr, -1, 0, &at), 0u);

  // Cluster ranges cut out of the record's attributes: a range in the middle of
  // the data, and one the record does not hold.
  NTFS_ATTR* data = nullptr;
  ASSERT_EQ(f->OpenAttr(ATTR_MODE_EITHER, ATTR_TYPE_DATA, ATTR_NO_NAME, nullptr, 0, &data), 0u);
  ASSERT_EQ(data->MakeNonResident(10 * 4096), 0u);
  // The figures below rest on the ten clusters lying in one run, c0 to c0 + 9.
  ASSERT_EQ(data->RunCount(), 1u);
  const s32 c0 = data->Runs()->cluster;
  // Taken after the data has its clusters, so the later difference is the cut alone.
  const u64 freeBefore = fs->VolumeBitmap()->GetTotalClearCount();
  NTFS_RUN* ranges = nullptr;
  ASSERT_EQ(InsertNode(&ranges, nullptr, c0 + 3, 3, RUN_INSERT_END), 0u);
  ASSERT_EQ(InsertNode(&ranges, nullptr, 1, 1, RUN_INSERT_END), 0u);
  // Cutting c0 + 3 to c0 + 5 leaves three clusters at c0 and four at c0 + 6: seven in two runs,
  // with three freed.
  EXPECT_EQ(RemoveClusterRanges(f, ranges), 0u);
  // The list stays the caller's, to be freed here after the call.
  FreeNodes(&ranges);
  EXPECT_EQ(data->ClusterCount(), 7u);
  ASSERT_EQ(data->RunCount(), 2u);
  EXPECT_EQ(data->Runs()->cluster, c0);
  EXPECT_EQ(data->Runs()->count, 3u);
  EXPECT_EQ(data->Runs()->next->cluster, c0 + 6);
  EXPECT_EQ(fs->VolumeBitmap()->GetTotalClearCount(), freeBefore + 3);
  // Cluster 1 was listed but is not this record's, so its bit must stay set. Only clusters found
  // in the record's own runs are given back.
  EXPECT_TRUE(fs->VolumeBitmap()->IsSet(1));
  EXPECT_EQ(RemoveClusterRanges(nullptr, nullptr), ZK_NOT_LOADED);
  EXPECT_EQ(f->CloseAttr(&data), 0u);
  EXPECT_EQ(fs->CloseFrs(&f), 0u);
}

}  // namespace
