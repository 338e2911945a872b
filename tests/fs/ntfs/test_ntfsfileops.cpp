// Files and directories made through the engine on an mkntfs volume, checked with
// ntfs-3g's tools: names and name spaces, DOS names with numeric tails, parent
// references, security ids, listings through the file-system slots, and the
// volume still sound.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "NtfsFileOpsDisk.h"
#include "engine/fsbase/DirList.h"
#include "fs/ntfs/NtfsFileOps.h"
#include "fs/ntfs/NtfsFrs.h"
#include "fs/ntfs/NtfsIndex.h"
#include "fs/ntfs/NtfsNewRecord.h"
#include "fs/ntfs/NtfsRecord.h"
#include "fs/ntfs/NtfsSupport.h"
#include "engine/core/Timer.h"
#include "support/TestSupport.h"

namespace {

using namespace ntfstest;

bool Tools() {
  for (const char* tool : {"mkntfs", "ntfsinfo", "ntfsls", "ntfscat", "ntfscp", "ntfsfix", "ntfsresize", "ntfscluster"})
    if (!zktest::RequireTool(tool)) return false;
  return true;
}

// name -> short name of a listing.
std::map<std::string, std::string> Listing(NTFS_FILESYSTEM* fs, const char* path, u32 mode, ZKSTATUS* rc) {
  DIR_LIST list;
  std::map<std::string, std::string> out;
  *rc = mode == ~0u ? fs->GetDirList(&list, path, mode) : fs->ReadDirectory(&list, path, mode);
  for (u32 i = 0; i < list.GetCount(); ++i) {
    char name[512] = {}, dos[64] = {};
    u32 attributes = 0;
    if (mode == LIST_WITH_SHORT_NAMES || mode == ~0u) list.GetAtWithShortName(i, name, sizeof name, dos, sizeof dos, &attributes);
    else list.GetAt(i, name, sizeof name, &attributes);
    out[name] = dos;
  }
  return out;
}

TEST(NtfsFileOps, NewFilesTakeLongAndDosNamesAsNtfs3gShowsThem) {
  if (!Tools()) GTEST_SKIP();
  NtfsDisk disk;
  ASSERT_TRUE(disk.Make(""));
  std::string part = disk.Cut();
  const u64 before = RecordsInUse(part);
  ASSERT_TRUE(disk.Start());
  NTFS_FILESYSTEM* fs = disk.Open();
  ASSERT_NE(fs, nullptr);
  ASSERT_EQ(fs->Init(), 0u);
  u32 rec = 0, parent = 0;
  u16 sequence = 0;
  ASSERT_EQ(fs->CreateFile("README.TXT", 0x20, &rec, &parent, 1), 0u);
  EXPECT_EQ(parent, 5u);
  u32 one = 0;
  ASSERT_EQ(fs->CreateFile("\\Long File Name.txt", 0x20, &one, &parent, 1), 0u);
  ASSERT_EQ(fs->CreateFile("\\Long File Names.txt", 0x20, &rec, &parent, 1), 0u);
  ASSERT_EQ(fs->CreateFile("Long File Named.txt", 0x20, &rec, &parent, 1), 0u);
  u32 dir = 0;
  ASSERT_EQ(fs->CreateDirectory("\\Sub Dir", 0, &dir, &parent, &sequence), 0u);
  EXPECT_EQ(sequence, 1u);
  u32 nested = 0, nestedParent = 0;
  ASSERT_EQ(fs->CreateFile("\\Sub Dir\\inner file.data", 0x20, &nested, &nestedParent, 1), 0u);
  EXPECT_EQ(nestedParent, dir);
  u32 deeper = 0;
  ASSERT_EQ(fs->CreateDirectory("Sub Dir\\deeper", 0, &deeper, &parent, &sequence), 0u);
  ASSERT_EQ(fs->CreateFile("Sub Dir\\deeper\\x.c", 0x20, &rec, &parent, 1), 0u);
  // The same name again, and one under a missing directory.
  EXPECT_EQ(fs->CreateFile("\\readme.txt", 0x20, &rec, &parent, 1), NTFS_ERR_EXISTS);
  EXPECT_EQ(fs->CreateFile("\\no such dir\\a", 0x20, &rec, &parent, 1), NTFS_ERR_PATH_NOT_FOUND);
  EXPECT_EQ(fs->CreateDirectory("\\Sub Dir", 0, &rec, &parent, &sequence), NTFS_ERR_EXISTS);

  // The listing slots: DOS names where a name has one.
  ZKSTATUS rc = 0;
  auto shortNames = Listing(fs, "\\", LIST_SHORT_NAMES, &rc);
  ASSERT_EQ(rc, 0u);
  EXPECT_EQ(shortNames.count("LONGFI~1.TXT"), 1u);
  EXPECT_EQ(shortNames.count("LONGFI~3.TXT"), 1u);
  EXPECT_EQ(shortNames.count("README.TXT"), 1u);
  EXPECT_EQ(shortNames.count("Long File Name.txt"), 0u);
  auto withShort = Listing(fs, "\\", ~0u, &rc);
  ASSERT_EQ(rc, 0u);
  EXPECT_EQ(withShort["Long File Name.txt"], "LONGFI~1.TXT");
  EXPECT_EQ(withShort["Long File Names.txt"], "LONGFI~2.TXT");
  EXPECT_EQ(withShort["Long File Named.txt"], "LONGFI~3.TXT");
  EXPECT_EQ(withShort["Sub Dir"], "SUBDIR~1");
  auto inner = Listing(fs, "\\Sub Dir", LIST_WITH_SHORT_NAMES, &rc);
  ASSERT_EQ(rc, 0u);
  EXPECT_EQ(inner.size(), 2u);
  EXPECT_EQ(inner["inner file.data"], "INNERF~1.DAT");
  Listing(fs, "\\README.TXT", LIST_LONG_NAMES, &rc);
  EXPECT_EQ(rc, NTFS_ERR_PATH_NOT_FOUND);
  Listing(fs, "\\missing", LIST_LONG_NAMES, &rc);
  EXPECT_EQ(rc, NTFS_ERR_PATH_NOT_FOUND);
  char dos[26] = {};
  ASSERT_EQ(fs->GetShortName("\\Sub Dir\\inner file.data", sizeof dos, dos), 0u);
  EXPECT_STREQ(dos, "INNERF~1.DAT");
  const u32 fileId = fs->fileSecurityId;
  const u32 dirId = fs->directorySecurityId;
  EXPECT_GE(fileId, 256u);
  EXPECT_GE(dirId, 256u);
  const u32 recordBytes = fs->RecordBytes();
  disk.Stop();

  part = disk.Cut();
  const std::set<std::string> tree = Tree(part);
  const std::set<std::string> expected = {"/README.TXT", "/Long File Name.txt", "/Long File Names.txt",
                                          "/Long File Named.txt", "/Sub Dir", "/Sub Dir/inner file.data",
                                          "/Sub Dir/deeper", "/Sub Dir/deeper/x.c"};
  EXPECT_EQ(tree, expected);
  const std::set<std::string> dosTree = Tree(part, "-x");
  EXPECT_EQ(dosTree.count("/LONGFI~2.TXT"), 1u) << zktest::RunOk("ntfsls -R -x " + zktest::Quote(part)).output;
  EXPECT_EQ(dosTree.count("/SUBDIR~1/INNERF~1.DAT"), 1u);
  EXPECT_EQ(RecordsInUse(part), before + 8);
  // A valid 8.3 name is one name of both spaces; a long one has its DOS name first.
  auto names = ShownNames(part, "/README.TXT");
  ASSERT_EQ(names.size(), 1u);
  EXPECT_EQ(names[0].nameSpace, "Win32 & DOS");
  names = ShownNames(part, "/Long File Name.txt");
  ASSERT_EQ(names.size(), 2u);
  EXPECT_EQ(names[0].name, "LONGFI~1.TXT");
  EXPECT_EQ(names[0].nameSpace, "DOS");
  EXPECT_EQ(names[1].name, "Long File Name.txt");
  EXPECT_EQ(names[1].nameSpace, "Win32");
  names = ShownNames(part, "/Sub Dir/inner file.data");
  ASSERT_EQ(names.size(), 2u);
  EXPECT_EQ(names[1].parent, dir);
  const std::string info = Info(part, "-F " + zktest::Quote("/Long File Name.txt"));
  EXPECT_EQ(InfoValues(info, "Security ID:").at(0).substr(0, 4), std::to_string(fileId) + " ") << info;
  const std::string dirInfo = Info(part, "-F " + zktest::Quote("/Sub Dir"));
  EXPECT_EQ(InfoValues(dirInfo, "Security ID:").at(0).substr(0, 4), std::to_string(dirId) + " ");
  EXPECT_NE(dirInfo.find("DIRECTORY"), std::string::npos);
  // The parents' sequence numbers as the MFT's bytes hold them: the root's 5, the
  // new directory's 1.
  const std::vector<u8> mft = Cat(disk, "-i 0");
  for (u64 ref : ParentReferences(mft, recordBytes, one)) EXPECT_EQ(ref, 5u | 5ull << 48);
  for (u64 ref : ParentReferences(mft, recordBytes, nested)) EXPECT_EQ(ref, dir | 1ull << 48);
  EXPECT_EQ(ParentReferences(mft, recordBytes, nested).size(), 2u);
  EXPECT_TRUE(VolumeClean(part));
  // ntfs-3g writes into the new files.
  const std::string src = disk.Dir().File("content");
  zktest::WriteFile(src, std::string(20000, 'q'));
  zktest::RunOk("ntfscp -f " + zktest::Quote(part) + " " + zktest::Quote(src) + " " + zktest::Quote("/Sub Dir/inner file.data"));
  EXPECT_EQ(Md5(part, "/Sub Dir/inner file.data"), zktest::RunOk("md5sum < " + zktest::Quote(src)).output.substr(0, 32));
  EXPECT_TRUE(VolumeClean(part));
}

// Calls of a profiling timer so far (0 when it has not run).
u32 TimerCalls(const char* name) {
  TIMER_REGISTRY* reg = GetTimerRegistry();
  for (TIMER* t = reg ? reg->FirstTimer() : nullptr; t; t = reg->NextTimer(t))
    if (t->GetName() && std::string(t->GetName()) == name) return t->GetCalls();
  return 0;
}

TEST(NtfsFileOps, ShortNameTailsComeFromOneReadOfTheDirectory) {
  if (!Tools()) GTEST_SKIP();
  NtfsDisk disk;
  ASSERT_TRUE(disk.Make(""));
  ASSERT_TRUE(disk.Start());
  NTFS_FILESYSTEM* fs = disk.Open();
  ASSERT_NE(fs, nullptr);
  ASSERT_EQ(fs->Init(), 0u);
  u32 rec = 0, parent = 0;
  for (int i = 1; i <= 12; ++i) {
    const std::string name = "\\Long File Name " + std::to_string(100 + i) + ".txt";
    ASSERT_EQ(fs->CreateFile(name.c_str(), 0x20, &rec, &parent, 1), 0u) << name;
  }
  char dos[26] = {};
  ASSERT_EQ(fs->GetShortName("\\Long File Name 109.txt", sizeof dos, dos), 0u);
  EXPECT_STREQ(dos, "LONGFI~9.TXT");
  ASSERT_EQ(fs->GetShortName("\\Long File Name 112.txt", sizeof dos, dos), 0u);
  EXPECT_STREQ(dos, "LONGF~12.TXT");
  const bool timed = AcquireTimerRegistry() != nullptr;
  const u32 before = TimerCalls("NTFS OpenIndex");
  char16_t wide[13] = {};
  u32 fits = 1;
  ASSERT_EQ(fs->MakeShortName(wide, sizeof wide, u"Long File Name 113.txt", 5, &fits), 0u);
  EXPECT_EQ(std::u16string(wide), u"LONGF~13.TXT");
  EXPECT_EQ(fits, 0u);
  // Thirteen candidates, one read of the directory.
  if (timed) {
    EXPECT_EQ(TimerCalls("NTFS OpenIndex") - before, 1u);
  }
  ASSERT_EQ(fs->MakeShortName(wide, sizeof wide, u"FREE.TXT", 5, &fits), 0u);
  EXPECT_EQ(std::u16string(wide), u"FREE.TXT");
  EXPECT_EQ(fits, 1u);
  if (timed) ReleaseTimerRegistry();
  disk.Stop();
  EXPECT_TRUE(VolumeClean(disk.Cut()));
}

// A record laid out from its template, checked in memory; the disk's own bytes go
// back before it is closed.
struct Laid {
  ZKSTATUS check;
  u16 flags;
  u32 siLength;
  u32 securityId;
  u32 attributes;
  std::u16string name;
  u64 parent;
  u64 dataSize;
  bool descriptor;
};

Laid LayOut(NTFS_FILESYSTEM* fs, u32 n) {
  Laid out{};
  std::vector<u8> disk(fs->RecordBytes());
  EXPECT_EQ(fs->ReadFrs(n, disk.data(), 0), 0u);
  NTFS_FRS* frs = nullptr;
  EXPECT_EQ(fs->OpenFrs(n, FRS_MODE_SYSTEM, &frs), 0u);
  if (!frs) return out;
  const u8* r = frs->Base();
  const u32 rb = fs->RecordBytes();
  out.check = CheckRecord(r, rb, nullptr, nullptr);
  out.flags = Get16(r + FRS_FLAGS);
  u32 at = 0;
  if (FindAttrInRecord(r, rb, ATTR_TYPE_STANDARD_INFORMATION, ATTR_NO_NAME, nullptr, -1, 1, &at) == 0) {
    const u8* v = r + at + Get16(r + at + ATTR_VALUE_OFFSET);
    out.siLength = Get32(r + at + ATTR_VALUE_LENGTH);
    out.attributes = Get32(v + 32);
    if (out.siLength >= 56) out.securityId = Get32(v + 52);
  }
  if (FindAttrInRecord(r, rb, ATTR_TYPE_FILE_NAME, ATTR_ANY_NAME, nullptr, -1, 1, &at) == 0) {
    const u8* v = r + at + Get16(r + at + ATTR_VALUE_OFFSET);
    out.parent = Get64(v + FN_PARENT);
    out.dataSize = Get64(v + FN_DATA_SIZE);
    for (u32 i = 0; i < v[FN_NAME_LENGTH]; ++i) out.name.push_back(static_cast<char16_t>(Get16(v + FN_NAME + 2 * i)));
  }
  out.descriptor = FindAttrInRecord(r, rb, 0x50, ATTR_ANY_NAME, nullptr, -1, 1, &at) == 0;
  std::memcpy(frs->Base(), disk.data(), disk.size());
  EXPECT_EQ(fs->CloseFrs(&frs), 0u);
  return out;
}

TEST(NtfsFileOps, SystemRecordsAreLaidOutFromTheirTemplates) {
  if (!Tools()) GTEST_SKIP();
  NtfsDisk disk;
  ASSERT_TRUE(disk.Make(""));
  ASSERT_TRUE(disk.Start());
  NTFS_FILESYSTEM* fs = disk.Open();
  ASSERT_NE(fs, nullptr);
  ASSERT_EQ(fs->Init(), 0u);
  ASSERT_GE(fs->MajorVersion(), 3u);
  // $Volume keeps its own descriptor and the short form.
  Laid v = LayOut(fs, 3);
  EXPECT_EQ(v.check, 0u);
  EXPECT_EQ(v.flags, FRS_IN_USE | 0x04);
  EXPECT_EQ(v.siLength, 48u);
  EXPECT_TRUE(v.descriptor);
  EXPECT_EQ(v.name, u"$Volume");
  EXPECT_EQ(v.parent, 5u | 5ull << 48);
  // $MFT: 32 records long, id 256; $Secure a view index with id 257.
  v = LayOut(fs, 0);
  EXPECT_EQ(v.dataSize, 32u * fs->RecordBytes());
  EXPECT_EQ(v.securityId, 256u);
  EXPECT_FALSE(v.descriptor);
  v = LayOut(fs, 9);
  EXPECT_EQ(v.flags, FRS_IN_USE | FRS_VIEW_INDEX | 0x04);
  EXPECT_EQ(v.securityId, 257u);
  v = LayOut(fs, 6);
  EXPECT_EQ(v.dataSize, (fs->ClusterCount() + 63) / 64 * 8);
  // $Quota under $Extend.
  v = LayOut(fs, 24);
  EXPECT_EQ(v.name, u"$Quota");
  EXPECT_EQ(v.parent, 11u | 11ull << 48);
  EXPECT_EQ(v.attributes, 0x20000026u);
  EXPECT_EQ(v.securityId, 257u);
  // Any other record: no name, the default file id.
  v = LayOut(fs, 20);
  EXPECT_EQ(v.check, 0u);
  EXPECT_TRUE(v.name.empty());
  EXPECT_EQ(v.siLength, 72u);
  EXPECT_EQ(v.securityId, fs->fileSecurityId);
  EXPECT_NE(fs->fileSecurityId, 0u);
  disk.Stop();
  EXPECT_TRUE(VolumeClean(disk.Cut()));
}

}  // namespace
