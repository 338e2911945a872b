// Deleting, renaming and moving through the engine on an mkntfs volume: the tree
// ntfsls shows, the records freed as ntfscluster counts them, the volume checks,
// and a second link's data kept.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "NtfsFileOpsDisk.h"
#include "engine/fsbase/UsageBitmap.h"
#include "fs/ntfs/NtfsFileOps.h"
#include "fs/ntfs/NtfsFrs.h"
#include "fs/ntfs/NtfsIndex.h"
#include "fs/ntfs/NtfsNewRecord.h"
#include "fs/ntfs/NtfsSupport.h"
#include "support/TestSupport.h"

namespace {

using namespace ntfstest;

// Lists the tools this file's tests lean on; the first one missing makes them skip.
bool Tools() {
  for (const char* tool : {"mkntfs", "ntfsinfo", "ntfsls", "ntfscat", "ntfsfix", "ntfsresize", "ntfscluster"})
    if (!zktest::RequireTool(tool)) return false;
  return true;
}

// A failure is reported with the path but does not stop the test; the record returned is then
// whatever the call left in it, 0 if it set nothing.
u32 Create(NTFS_FILESYSTEM* fs, const char* path, bool directory = false) {
  u32 record = 0, parent = 0;
  u16 sequence = 0;
  const ZKSTATUS rc = directory ? fs->CreateDirectory(path, 0, &record, &parent, &sequence)
                                : fs->CreateFile(path, 0x20, &record, &parent, 1);
  EXPECT_EQ(rc, 0u) << path;
  return record;
}

// The unnamed $DATA of a new file takes bytes.
void Fill(NTFS_FILESYSTEM* fs, u32 record, const std::string& bytes) {
  NTFS_FRS* frs = nullptr;
  // An ASSERT in a helper leaves only the helper: the test itself goes on, with the failure
  // recorded.
  ASSERT_EQ(fs->OpenFrs(record, FRS_MODE_IN_USE, &frs), 0u);
  NTFS_ATTR* data = nullptr;
  // Opened as resident, which a new file's empty data is. The bytes must fit into the MFT record,
  // as the 300 used here do.
  ASSERT_EQ(frs->OpenAttr(ATTR_MODE_RESIDENT, ATTR_TYPE_DATA, ATTR_NO_NAME, nullptr, 0, &data), 0u);
  ASSERT_EQ(data->ResizeResidentValue(static_cast<u32>(bytes.size()), bytes.data()), 0u);
  ASSERT_EQ(frs->CloseAttr(&data), 0u);
  ASSERT_EQ(fs->CloseFrs(&frs), 0u);
}

// Two files grown a cluster at a time in turns: each ends with hundreds of runs
// spread over extension records. The extension records of the first.
std::vector<u32> GrowInTurns(NTFS_FILESYSTEM* fs, u32 first, u32 second, u32 turns) {
  NTFS_FRS* fa = nullptr;
  NTFS_FRS* fb = nullptr;
  EXPECT_EQ(fs->OpenFrs(first, FRS_MODE_IN_USE, &fa), 0u);
  EXPECT_EQ(fs->OpenFrs(second, FRS_MODE_IN_USE, &fb), 0u);
  NTFS_ATTR* da = nullptr;
  NTFS_ATTR* db = nullptr;
  EXPECT_EQ(fa->OpenAttr(ATTR_MODE_EITHER, ATTR_TYPE_DATA, ATTR_NO_NAME, nullptr, 0, &da), 0u);
  EXPECT_EQ(fb->OpenAttr(ATTR_MODE_EITHER, ATTR_TYPE_DATA, ATTR_NO_NAME, nullptr, 0, &db), 0u);
  EXPECT_EQ(da->MakeNonResident(0), 0u);
  EXPECT_EQ(db->MakeNonResident(0), 0u);
  for (u32 t = 0; t < turns; ++t) {
    // Each file takes one cluster in turn, so the cluster after a file's last one tends to go to
    // the other file. That keeps the runs from joining into one long run, and the run lists
    // outgrow the base record.
    EXPECT_EQ(da->AddClusts(1), 0u);
    EXPECT_EQ(db->AddClusts(1), 0u);
  }
  const u64 cb = fs->ClusterBytes();
  // The sizes are set once the clusters are there: 600 turns with 4096-byte clusters, for example,
  // make 2457600 bytes.
  EXPECT_EQ(da->SetSizes(turns * cb, ~0ull, turns * cb, 0), 0u);
  EXPECT_EQ(db->SetSizes(turns * cb, ~0ull, turns * cb, 0), 0u);
  EXPECT_EQ(fa->Flush(), 0u);
  EXPECT_EQ(fb->Flush(), 0u);
  // Read after the flush and before CloseFrs, as the record cannot be asked once it is closed.
  const std::vector<u32> extensions = fa->ExtensionRecords();
  EXPECT_EQ(fa->CloseAttr(&da), 0u);
  EXPECT_EQ(fb->CloseAttr(&db), 0u);
  EXPECT_EQ(fs->CloseFrs(&fa), 0u);
  EXPECT_EQ(fs->CloseFrs(&fb), 0u);
  // Clusters and MFT records were both taken, so both bitmaps have to reach the disk. The volume
  // bitmap is written only if it is marked as changed, the MFT bitmap in any case.
  if (fs->VolumeBitmapChanged()) {
    EXPECT_EQ(fs->WriteVolumeBitmap(), 0u);
  }
  EXPECT_EQ(fs->WriteMftBitmap(), 0u);
  return extensions;
}

// A second name for a record in another directory, as a hard link has it.
void Link(NTFS_FILESYSTEM* fs, u32 record, u32 directory, const std::u16string& name) {
  u64 parent = 0, self = 0;
  // A reference joins the record number with the record's sequence number, so a plain number would
  // not do in the name or in the directory entry.
  ASSERT_EQ(RecordReference(fs, directory, &parent), 0u);
  ASSERT_EQ(RecordReference(fs, record, &self), 0u);
  NTFS_FRS* frs = nullptr;
  ASSERT_EQ(fs->OpenFrs(record, FRS_MODE_IN_USE, &frs), 0u);
  u32 at = 0;
  const u64 times[4] = {};
  ASSERT_EQ(InsertFileName(frs, static_cast<u32>(name.size()), name.data(), 0, 0, 0x20, FN_POSIX, directory,
                           times, &at), 0u);
  // The attribute is reached by its offset in the base record; the pointer is good only while the
  // record is open and nothing moves its attributes.
  u8* a = frs->Base() + at;
  a[22] = 1;
  // The place of the value is read from the attribute's header and not assumed.
  u8* value = a + Get16(a + ATTR_VALUE_OFFSET);
  Put64(value + FN_PARENT, parent);
  // Copied out because the record is closed before EnterNames runs, and because the directory
  // entry must carry the same bytes as the name in the record.
  const std::vector<u8> copy(value, value + Get32(a + ATTR_VALUE_LENGTH));
  // The link count goes up together with the new name and is written by the same flush, so the two
  // agree on disk.
  AddLinks(frs, 1);
  ASSERT_EQ(frs->Flush(), 0u);
  ASSERT_EQ(fs->CloseFrs(&frs), 0u);
  // Last step: the name is entered in the directory only after the record that holds it has been
  // written.
  ASSERT_EQ(EnterNames(fs, self, directory, {copy}, nullptr), 0u);
}

// A second name placed in one of the record's extension records, named in its
// attribute list.
void LinkInExtension(NTFS_FILESYSTEM* fs, u32 record, u32 directory, const std::u16string& name) {
  u64 parent = 0, self = 0;
  ASSERT_EQ(RecordReference(fs, directory, &parent), 0u);
  ASSERT_EQ(RecordReference(fs, record, &self), 0u);
  NTFS_FRS* frs = nullptr;
  ASSERT_EQ(fs->OpenFrs(record, FRS_MODE_IN_USE, &frs), 0u);
  // Works only on a record that already has an attribute list and extension records, so
  // GrowInTurns has to run on the file first.
  ASSERT_TRUE(frs->HasList());
  const u32 m = frs->ExtensionRecords().back();
  // The fixed part up to FN_NAME plus two bytes for each UTF-16 unit. All is zero at first, so
  // fields not set below, the times among them, stay zero.
  std::vector<u8> value(FN_NAME + 2 * name.size(), 0);
  Put64(&value[FN_PARENT], parent);
  Put32(&value[FN_FLAGS], 0x20);
  value[FN_NAME_LENGTH] = static_cast<u8>(name.size());
  value[FN_NAMESPACE] = FN_POSIX;
  for (size_t i = 0; i < name.size(); ++i) Put16(&value[FN_NAME + 2 * i], name[i]);
  // A 24-byte header and the value rounded up to 8. For the 16 characters of "partner link.bin",
  // with the name at offset 66, the value has 66 + 32 = 98 bytes, rounded up to 104, which makes
  // 128 in all.
  const u32 bytes = 24 + ((static_cast<u32>(value.size()) + 7) & ~7u);
  u32 at = 0;
  ASSERT_EQ(frs->InsertAttrHeader(m, ATTR_TYPE_FILE_NAME, 0, 0, nullptr, bytes, &at), 0u);
  // The offset counts from the start of extension record m, not from the base record.
  u8* a = frs->Record(m) + at;
  // The length is the true one, 98 in the example above; the padding counts only in the
  // attribute's own size.
  Put32(a + ATTR_VALUE_LENGTH, static_cast<u32>(value.size()));
  Put16(a + ATTR_VALUE_OFFSET, 24);
  a[22] = 1;
  std::memcpy(a + 24, value.data(), value.size());
  // The list in the base record is what leads to attributes in other records. The entry must carry
  // the instance number the attribute was given and the sequence number of record m, hence both
  // are read back from the record.
  ASSERT_EQ(frs->InsertListEntry(m, ATTR_TYPE_FILE_NAME, 0, nullptr, 0, Get16(a + ATTR_INSTANCE),
                                 Get16(frs->Record(m) + FRS_SEQUENCE)), 0u);
  AddLinks(frs, 1);
  ASSERT_EQ(frs->Flush(), 0u);
  ASSERT_EQ(fs->CloseFrs(&frs), 0u);
  ASSERT_EQ(EnterNames(fs, self, directory, {value}, nullptr), 0u);
}

// Builds a tree and records its state with the tools, then deletes, renames and moves in a second
// session and compares the tree, the records in use and the shared data with that state.
TEST(NtfsFileEdit, DeletesRenamesAndMovesLeaveTheTreeNtfs3gExpects) {
  if (!Tools()) GTEST_SKIP();
  NtfsDisk disk;
  ASSERT_TRUE(disk.Make(""));
  ASSERT_TRUE(disk.Start());
  NTFS_FILESYSTEM* fs = disk.Open();
  ASSERT_NE(fs, nullptr);
  ASSERT_EQ(fs->Init(), 0u);
  const u32 docs = Create(fs, "\\docs", true);
  const u32 arch = Create(fs, "\\arch", true);
  const u32 shared = Create(fs, "\\docs\\shared data.bin");
  Fill(fs, shared, std::string(300, 's'));
  // From here the 300 bytes have two names, one in docs and one in arch, and deleting one must not
  // touch the data.
  Link(fs, shared, arch, u"other name.bin");
  Create(fs, "\\empty", true);
  Create(fs, "\\gone.txt");
  Create(fs, "\\keep.txt");
  Create(fs, "\\Long File Name.txt");
  Create(fs, "\\Sub", true);
  Create(fs, "\\Sub\\deep file.txt");
  const u32 big = Create(fs, "\\big one.bin");
  const u32 partner = Create(fs, "\\partner.bin");
  const std::vector<u32> extensions = GrowInTurns(fs, big, partner, 600);
  // With fewer than two extension records the check that a delete frees all of them would show
  // little.
  ASSERT_GE(extensions.size(), 2u);
  LinkInExtension(fs, partner, arch, u"partner link.bin");
  disk.Stop();
  std::string part = disk.Cut();
  EXPECT_TRUE(VolumeClean(part));
  // The starting figure for the count of freed records at the end.
  const u64 inUse = RecordsInUse(part);
  std::set<std::string> tree = Tree(part);
  EXPECT_EQ(tree.count("/arch/other name.bin"), 1u);
  EXPECT_EQ(tree.count("/docs/shared data.bin"), 1u);
  EXPECT_EQ(tree.count("/arch/partner link.bin"), 1u);
  const std::string sharedMd5 = Md5(part, "/arch/other name.bin");
  // printf pads an empty string to 300 spaces and tr turns them into 's', the content Fill wrote.
  // An MD5 sum has 32 hex digits, the rest of the line is cut off.
  EXPECT_EQ(sharedMd5, zktest::RunOk("printf '%300s' '' | tr ' ' s | md5sum").output.substr(0, 32));

  ASSERT_TRUE(disk.Start());
  fs = disk.Open();
  ASSERT_NE(fs, nullptr);
  ASSERT_EQ(fs->Init(), 0u);
  EXPECT_EQ(fs->DeleteFile("\\gone.txt"), 0u);
  EXPECT_EQ(fs->DeleteFile("\\empty"), 0u);
  EXPECT_EQ(fs->DeleteFile("\\big one.bin"), 0u);
  // The delete has to free the extension records along with the base record. This is looked at
  // straight away, before another call could take them.
  for (u32 n : extensions) EXPECT_FALSE(fs->MftBitmap()->IsSet(n)) << n;
  EXPECT_EQ(fs->DeleteFile("\\docs\\shared data.bin"), 0u);
  // The partner's names, one in an extension record: the first goes alone, the
  // second takes the record and every name with it.
  EXPECT_EQ(fs->DeleteFile("\\partner.bin"), 0u);
  EXPECT_EQ(fs->DeleteFile("\\arch\\partner link.bin"), 0u);
  EXPECT_EQ(fs->DeleteFile("\\empty"), ZK_FILE_NOT_FOUND);
  // Works only now: the shared file's name was the last entry in docs. arch still holds the other
  // name, so the next delete is refused.
  EXPECT_EQ(fs->DeleteFile("\\docs"), 0u);
  EXPECT_EQ(fs->DeleteFile("\\arch"), ZK_DIR_NOT_EMPTY);
  // A new name without a path keeps the file in its directory; the next call gives a full path and
  // so moves it.
  EXPECT_EQ(fs->Rename("\\Long File Name.txt", "Renamed Long Name.txt", nullptr), 0u);
  EXPECT_EQ(fs->Rename("\\keep.txt", "\\Sub\\moved keep.txt", nullptr), 0u);
  // Only the case changes, so the name found at the target is the file's own and must not count as
  // taken.
  EXPECT_EQ(fs->Rename("\\Sub\\deep file.txt", "\\Sub\\DEEP FILE.TXT", nullptr), 0u);
  // Moves a directory with its content; both files in it must later show up below /arch/Sub.
  EXPECT_EQ(fs->Rename("\\Sub", "\\arch\\Sub", nullptr), 0u);
  // A directory does not go under itself.
  EXPECT_EQ(fs->Rename("\\arch", "\\arch\\Sub\\arch", nullptr), ZK_BAD_ENTRY_NAME);
  char dos[26] = {};
  ASSERT_EQ(fs->GetShortName("\\Renamed Long Name.txt", sizeof dos, dos), 0u);
  // The first six letters of RENAMED and the tail ~1.
  EXPECT_STREQ(dos, "RENAME~1.TXT");
  disk.Stop();

  part = disk.Cut();
  tree = Tree(part);
  const std::set<std::string> expected = {"/arch",
                                          "/arch/other name.bin",
                                          "/arch/Sub",
                                          "/arch/Sub/DEEP FILE.TXT",
                                          "/arch/Sub/moved keep.txt",
                                          "/Renamed Long Name.txt"};
  EXPECT_EQ(tree, expected);
  const std::set<std::string> dosTree = Tree(part, "-x");
  // Spaces drop out of DOS names: "DEEP FILE" gives DEEPFI and "moved keep" gives MOVEDK, each
  // with ~1.
  EXPECT_EQ(dosTree.count("/arch/Sub/DEEPFI~1.TXT"), 1u) << zktest::RunOk("ntfsls -R -x " + zktest::Quote(part)).output;
  EXPECT_EQ(dosTree.count("/arch/Sub/MOVEDK~1.TXT"), 1u);
  // gone.txt, empty, big one.bin, docs, partner: five files' records; the shared
  // file only lost a name.
  EXPECT_EQ(RecordsInUse(part), inUse - 5);
  EXPECT_EQ(Md5(part, "/arch/other name.bin"), sharedMd5);
  auto names = ShownNames(part, "/arch/other name.bin");
  ASSERT_EQ(names.size(), 1u);
  // The name that is left must be the one whose parent is arch, not the one from docs.
  EXPECT_EQ(names[0].parent, arch);
  names = ShownNames(part, "/arch/Sub/moved keep.txt");
  // The move has to carry over the DOS name as well as the long one.
  ASSERT_EQ(names.size(), 2u);
  EXPECT_EQ(names[0].nameSpace, "DOS");
  EXPECT_NE(docs, 0u);
  EXPECT_TRUE(VolumeClean(part));
  // With -n the tool changes nothing; an exit status of 0 says that its own checks accepted the
  // volume.
  EXPECT_EQ(zktest::Run("ntfsresize -i -f -n " + zktest::Quote(part) + " >/dev/null 2>&1").status, 0);
}

// A DOS name has to be unique within its directory, so a move must choose it by what the target
// directory holds. The three files share the stem LONGNA to force clashes.
TEST(NtfsFileEdit, RenamesMakeTheDosNameAgainstTheNewDirectory) {
  if (!Tools()) GTEST_SKIP();
  NtfsDisk disk;
  ASSERT_TRUE(disk.Make(""));
  ASSERT_TRUE(disk.Start());
  NTFS_FILESYSTEM* fs = disk.Open();
  ASSERT_NE(fs, nullptr);
  ASSERT_EQ(fs->Init(), 0u);
  Create(fs, "\\a", true);
  Create(fs, "\\b", true);
  const u32 x = Create(fs, "\\a\\Long Name X.txt");
  // Creation order decides the tails in b: Y gets LONGNA~1.TXT and W gets LONGNA~2.TXT.
  Create(fs, "\\b\\Long Name Y.txt");
  Create(fs, "\\b\\Long Name W.txt");
  // LONGNA~1.TXT is taken in b: the moved file gets the next tail there.
  ASSERT_EQ(fs->Rename("\\a\\Long Name X.txt", "\\b\\Long Name X.txt", nullptr), 0u);
  char dos[26] = {};
  ASSERT_EQ(fs->GetShortName("\\b\\Long Name X.txt", sizeof dos, dos), 0u);
  // ~1 belongs to Y and ~2 to W, so the moved file gets ~3, whatever tail it had in a.
  EXPECT_STREQ(dos, "LONGNA~3.TXT");
  // A rename in place does not count the file's own old DOS name as taken.
  ASSERT_EQ(fs->Rename("\\b\\Long Name Y.txt", "Long Name Yy.txt", nullptr), 0u);
  ASSERT_EQ(fs->GetShortName("\\b\\Long Name Yy.txt", sizeof dos, dos), 0u);
  // Y held ~1 itself. Had its old name counted as taken, it would have received another tail.
  EXPECT_STREQ(dos, "LONGNA~1.TXT");
  // A given free 8.3 name becomes the DOS name.
  ASSERT_EQ(fs->Rename("\\b\\Long Name X.txt", "Long Name Z.txt", "ZED.TXT"), 0u);
  ASSERT_EQ(fs->GetShortName("\\b\\Long Name Z.txt", sizeof dos, dos), 0u);
  EXPECT_STREQ(dos, "ZED.TXT");
  // Onto the DOS name another file holds: refused, both files as they were.
  EXPECT_EQ(fs->Rename("\\b\\Long Name Z.txt", "LONGNA~2.TXT", nullptr), ZK_FILE_EXISTS);
  u32 found = 0;
  // After the refused rename the file must still be found by its DOS name, and with the record
  // number it was created with, which neither the move nor the renames may change.
  EXPECT_EQ(fs->FindFileByPath("\\b\\ZED.TXT", &found, nullptr, 5), 0u);
  EXPECT_EQ(found, x);
  disk.Stop();
  const std::string part = disk.Cut();
  const std::set<std::string> expected = {"/a", "/b", "/b/Long Name W.txt", "/b/Long Name Yy.txt", "/b/Long Name Z.txt"};
  EXPECT_EQ(Tree(part), expected);
  const std::set<std::string> dosTree = Tree(part, "-x");
  // The end state in b: ~1 for Yy, ~2 for W, untouched throughout, and ZED.TXT for Z in place of
  // its former ~3.
  for (const char* name : {"/b/LONGNA~1.TXT", "/b/LONGNA~2.TXT", "/b/ZED.TXT"})
    EXPECT_EQ(dosTree.count(name), 1u) << name;
  EXPECT_TRUE(VolumeClean(part));
}

}  // namespace
