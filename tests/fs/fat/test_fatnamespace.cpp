// FAT namespace operations on a live volume: lookups, creating files and
// directories, deleting, renaming and moving, copying within the volume, and the
// directory sector routines; checked against the raw sectors, fsck.fat and mtools.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "fs/fat/FatDirBlock.h"
#include "fs/fat/FatDirIo.h"
#include "fs/fat/FatFs.h"
#include "fs/fat/FatNamespace.h"
#include "fs/fat/FatOpenFile.h"
#include "support/TestSupport.h"
#include "support/fatfiles_Volume.h"

using namespace zktest;

namespace {

void ExpectFsckClean(const FatTestVolume& v, const std::string& what) {
  RunResult r = v.Fsck();
  EXPECT_EQ(r.status, 0) << what << "\n" << r.output;
  EXPECT_EQ(r.output.find("Wrong checksum"), std::string::npos) << what << "\n" << r.output;
  EXPECT_EQ(r.output.find("Bad short file name"), std::string::npos) << what << "\n" << r.output;
}

// The start cluster of the entry at path, 0 when it cannot be opened.
u32 StartOf(FAT_FILESYSTEM* fs, const char* path) {
  FAT_OPEN_FILE* f = nullptr;
  if (fatfs::OpenFile(fs, path, &f, 0) != 0) return 0;
  u32 c = f->StartCluster();
  delete f;
  return c;
}

// The first sector of a directory's first cluster as the disk holds it.
std::string FirstDirSector(FatTestVolume& v, FAT_FILESYSTEM* fs, u32 cluster) {
  return ReadSectors(v.Image(), v.kStart + fs->volumeInfo->ClusterToSector(cluster), 1);
}

u32 DotDotCluster(const std::string& sector) {
  const u8* e = reinterpret_cast<const u8*>(sector.data()) + 32;
  return static_cast<u32>(e[26] | (e[27] << 8) | (e[20] << 16) | (e[21] << 24));
}

using Kind = FatKind;
constexpr const auto& kKinds = kFatKinds;

class FatNamespaceKinds : public ::testing::TestWithParam<Kind> {};

// A new directory gets "." and ".." in the first sector of a zeroed cluster marked
// end of chain; ".." is 0 for a directory in the root (on FAT32 too).
TEST_P(FatNamespaceKinds, CreateDirectoryLayout) {
  const Kind k = GetParam();
  FatTestVolume v;
  ASSERT_TRUE(v.Make(k.mkfs, k.sectors, k.type));
  ASSERT_TRUE(v.Start());
  FAT_FILESYSTEM* fs = v.TakeFs();
  ASSERT_NE(fs, nullptr);
  ASSERT_EQ(fatfs::CreateFile(fs, "Top Dir", 0x10), 0u);
  const u32 top = StartOf(fs, "Top Dir");
  ASSERT_GE(top, 2u);
  EXPECT_GE(fs->volumeInfo->GetNextCluster(top), 0x0FFFFFF8u);
  std::string s = FirstDirSector(v, fs, top);
  EXPECT_EQ(s.substr(0, 11), ".          ");
  EXPECT_EQ(s.substr(32, 11), "..         ");
  EXPECT_EQ(DotDotCluster(s), 0u);
  EXPECT_EQ(static_cast<u8>(s[11]), 0x10);
  EXPECT_EQ(s.substr(64), std::string(512 - 64, '\0'));
  if (fs->volumeInfo->sectorsPerCluster > 1) {
    std::string rest = ReadSectors(v.Image(), v.kStart + fs->volumeInfo->ClusterToSector(top) + 1,
                                   fs->volumeInfo->sectorsPerCluster - 1);
    EXPECT_EQ(rest, std::string(rest.size(), '\0'));
  }
  ASSERT_EQ(fatfs::CreateFile(fs, "Top Dir\\Inner", 0x10), 0u);
  const u32 inner = StartOf(fs, "TOP DIR\\inner");
  ASSERT_GE(inner, 2u);
  EXPECT_EQ(DotDotCluster(FirstDirSector(v, fs, inner)), top);
  // Lookups ignore case on short and long names; a file in the middle of a path is no directory.
  EXPECT_EQ(fatfs::CreateFile(fs, "Readme.TXT", 0x20), 0u);
  EXPECT_EQ(fatfs::CreateFile(fs, "README.TXT", 0x20), 300u);
  EXPECT_EQ(fatfs::CreateFile(fs, "top dir", 0x10), 300u);
  u8 sector[512];
  FAT_DIR_PLACE place{};
  EXPECT_EQ(fatfs::LookupPath(fs, "README.TXT\\x", sector, 0, &place), 504u);
  EXPECT_EQ(fatfs::LookupPath(fs, "Nothing\\Inner", sector, 0, &place), 504u);
  EXPECT_EQ(fatfs::CreateFile(fs, "Nothing\\new.txt", 0x20), 504u);
  EXPECT_EQ(fatfs::CreateFile(fs, "bad|name", 0x20), 302u);
  EXPECT_EQ(fatfs::CreateFile(fs, nullptr, 0x20), 6u);
  v.Stop();
  ExpectFsckClean(v, k.name);
  RunResult r = v.Mtools("mdir -a \"::/Top Dir\"");
  EXPECT_NE(r.output.find("Inner"), std::string::npos) << r.output;
}

// Moving directories: into the root ".." becomes 0 (never the FAT32 root cluster),
// into another directory it names that one; a move into the directory's own subtree
// is refused with 505 and changes nothing; no cluster is left to nobody.
TEST_P(FatNamespaceKinds, RenameMovesDirectories) {
  const Kind k = GetParam();
  FatTestVolume v;
  ASSERT_TRUE(v.Make(k.mkfs, k.sectors, k.type));
  ASSERT_TRUE(v.Start());
  FAT_FILESYSTEM* fs = v.TakeFs();
  ASSERT_NE(fs, nullptr);
  ASSERT_EQ(fatfs::CreateFile(fs, "A", 0x10), 0u);
  ASSERT_EQ(fatfs::CreateFile(fs, "A\\B", 0x10), 0u);
  ASSERT_EQ(fatfs::CreateFile(fs, "A\\B\\C", 0x10), 0u);
  ASSERT_EQ(fatfs::CreateFile(fs, "Other", 0x10), 0u);
  const u32 a = StartOf(fs, "A"), b = StartOf(fs, "A\\B"), other = StartOf(fs, "Other");
  const u32 freeBefore = fs->volumeInfo->GetFreeClusterCount();
  EXPECT_EQ(fatfs::Rename(fs, "A", "A\\B\\A2", 0), 505u);
  EXPECT_EQ(fatfs::Rename(fs, "A", "A\\A3", 0), 505u);
  EXPECT_EQ(fatfs::Rename(fs, "A\\B", "A\\B\\C\\D", 0), 505u);
  EXPECT_EQ(StartOf(fs, "A"), a);
  EXPECT_EQ(fs->volumeInfo->GetFreeClusterCount(), freeBefore);

  EXPECT_EQ(fatfs::Rename(fs, "A\\B", "Moved B", 0), 0u);
  EXPECT_EQ(StartOf(fs, "Moved B"), b);
  EXPECT_EQ(StartOf(fs, "A\\B"), 0u);
  EXPECT_EQ(DotDotCluster(FirstDirSector(v, fs, b)), 0u);
  EXPECT_EQ(fatfs::Rename(fs, "Moved B", "Other\\B again", 0), 0u);
  EXPECT_EQ(DotDotCluster(FirstDirSector(v, fs, b)), other);
  EXPECT_EQ(StartOf(fs, "Other\\B again\\C"), StartOf(fs, "OTHER\\BAGAIN~1\\C"));
  EXPECT_EQ(fs->volumeInfo->GetFreeClusterCount(), freeBefore);
  EXPECT_EQ(fatfs::Rename(fs, "Other", "A", 0), 300u);
  v.Stop();
  ExpectFsckClean(v, k.name);
  RunResult r = v.Mtools("mdir -a \"::/Other/B again/C\"");
  EXPECT_EQ(r.status, 0) << r.output;
}

// Deleting marks the long-name entries and the entry 0xE5 and frees the chain.
TEST_P(FatNamespaceKinds, DeleteFreesChainAndLongName) {
  const Kind k = GetParam();
  FatTestVolume v;
  ASSERT_TRUE(v.Make(k.mkfs, k.sectors, k.type));
  ASSERT_TRUE(WriteFile(v.Dir().File("f"), std::string(5000, 'x')));
  ASSERT_TRUE(McopyIn(v.Image(), v.kStart, v.Dir().File("f"), "/A long file name to delete.txt"));
  ASSERT_TRUE(v.Start());
  FAT_FILESYSTEM* fs = v.TakeFs();
  ASSERT_NE(fs, nullptr);
  const u32 freeBefore = fs->volumeInfo->GetFreeClusterCount();
  FAT_OPEN_FILE* f = nullptr;
  ASSERT_EQ(fatfs::OpenFile(fs, "a long FILE name to delete.txt", &f, 0), 0u);
  const u32 sector = f->EntrySector();
  const s32 index = f->entryIndex;
  const u32 used = (5000 + fs->volumeInfo->sectorsPerCluster * 512 - 1) / (fs->volumeInfo->sectorsPerCluster * 512);
  EXPECT_EQ(fatfs::GetLfnEntryCount(fs, f), 3u);
  delete f;
  EXPECT_EQ(fatfs::DeleteFile(fs, "A long file name to delete.txt", 0), 0u);
  EXPECT_EQ(fs->volumeInfo->GetFreeClusterCount(), freeBefore + used);
  std::string raw = ReadSectors(v.Image(), v.kStart + sector, 1);
  for (s32 i = 0; i <= index; ++i) EXPECT_EQ(static_cast<u8>(raw[i * 32]), 0xE5) << i;
  EXPECT_EQ(fatfs::DeleteFile(fs, "A long file name to delete.txt", 0), 504u);
  v.Stop();
  ExpectFsckClean(v, k.name);
}

// Copying within the volume: same bytes, size and times; an empty file has no cluster.
TEST_P(FatNamespaceKinds, CopyWithinVolume) {
  const Kind k = GetParam();
  FatTestVolume v;
  ASSERT_TRUE(v.Make(k.mkfs, k.sectors, k.type));
  std::string data(12345, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7 + 3);
  ASSERT_TRUE(WriteFile(v.Dir().File("src"), data));
  ASSERT_TRUE(WriteFile(v.Dir().File("empty"), ""));
  ASSERT_TRUE(McopyIn(v.Image(), v.kStart, v.Dir().File("src"), "/SOURCE.BIN"));
  ASSERT_TRUE(McopyIn(v.Image(), v.kStart, v.Dir().File("empty"), "/EMPTY.BIN"));
  ASSERT_TRUE(v.Start());
  FAT_FILESYSTEM* fs = v.TakeFs();
  ASSERT_NE(fs, nullptr);
  EXPECT_EQ(fatfs::CopyFile(fs, "SOURCE.BIN", "Copy of source.bin", 0), 0u);
  EXPECT_EQ(fatfs::CopyFile(fs, "EMPTY.BIN", "EMPTY2.BIN", 0), 0u);
  EXPECT_EQ(fatfs::CopyFile(fs, "SOURCE.BIN", "EMPTY2.BIN", 0), 300u);
  EXPECT_EQ(fatfs::CopyFile(fs, "NONE.BIN", "X.BIN", 0), 504u);
  EXPECT_EQ(StartOf(fs, "EMPTY2.BIN"), 0u);
  FAT_OPEN_FILE* a = nullptr;
  FAT_OPEN_FILE* b = nullptr;
  ASSERT_EQ(fatfs::OpenFile(fs, "SOURCE.BIN", &a, 0), 0u);
  ASSERT_EQ(fatfs::OpenFile(fs, "copy of source.bin", &b, 0), 0u);
  EXPECT_EQ(b->FileSize(), 12345u);
  EXPECT_EQ(std::memcmp(a->entry + 22, b->entry + 22, 4), 0);
  EXPECT_NE(a->StartCluster(), b->StartCluster());
  delete a;
  delete b;
  v.Stop();
  ExpectFsckClean(v, k.name);
  std::string out;
  EXPECT_TRUE(McopyOut(v.Image(), v.kStart, "/Copy of source.bin", out));
  EXPECT_TRUE(out == data);
}

INSTANTIATE_TEST_SUITE_P(Kinds, FatNamespaceKinds, ::testing::ValuesIn(kKinds),
                         [](const ::testing::TestParamInfo<Kind>& i) { return std::string(i.param.name); });

// A rename takes byte 12 (the lower-case bits) from the new name, not the old entry.
TEST(FatNamespace, RenameSetsCaseBitsFromNewName) {
  FatTestVolume v;
  ASSERT_TRUE(v.Make("-F 16 -s 1", 20000, 0x06));
  ASSERT_TRUE(v.Start());
  FAT_FILESYSTEM* fs = v.TakeFs();
  ASSERT_NE(fs, nullptr);
  ASSERT_EQ(fatfs::CreateFile(fs, "LOWER.TXT", 0x20), 0u);
  // Mark it as an NT/Linux lower-case 8.3 entry.
  FAT_OPEN_FILE* f = nullptr;
  ASSERT_EQ(fatfs::OpenFile(fs, "LOWER.TXT", &f, 0), 0u);
  f->entry[12] = 0x18;
  ASSERT_EQ(f->WriteEntry(), 0u);
  delete f;
  ASSERT_EQ(fatfs::Rename(fs, "lower.txt", "UPPER.TXT", 0), 0u);
  ASSERT_EQ(fatfs::OpenFile(fs, "UPPER.TXT", &f, 0), 0u);
  EXPECT_EQ(f->entry[12], 0);
  delete f;
  v.Stop();
  ExpectFsckClean(v, "case bits");
  RunResult r = v.Mtools("mdir -a ::/");
  EXPECT_NE(r.output.find("UPPER    TXT"), std::string::npos) << r.output;
  EXPECT_EQ(r.output.find("upper"), std::string::npos) << r.output;
}

// Hostile directories end with an error or the 8.3 name: a cyclic directory chain
// and a long name whose checksum does not match its short entry.
TEST(FatNamespace, HostileDirectories) {
  FatTestVolume v;
  ASSERT_TRUE(v.Make("-F 16 -s 1", 20000, 0x06));
  ASSERT_TRUE(MmdIn(v.Image(), v.kStart, "/Loop"));
  ASSERT_TRUE(WriteFile(v.Dir().File("f"), "abc"));
  ASSERT_TRUE(McopyIn(v.Image(), v.kStart, v.Dir().File("f"), "/A long stale name.txt"));
  ASSERT_TRUE(v.Start());
  FAT_FILESYSTEM* fs = v.TakeFs();
  ASSERT_NE(fs, nullptr);
  u8 sector[512];
  FAT_DIR_PLACE place{};
  // A directory whose only cluster is full and links to itself.
  const u32 loop = StartOf(fs, "Loop");
  ASSERT_GE(loop, 2u);
  for (int i = 0; i < 14; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "Loop\\F%02d.TXT", i);
    ASSERT_EQ(fatfs::CreateFile(fs, name, 0x20), 0u);
  }
  fs->volumeInfo->SetNextCluster(loop, loop);
  EXPECT_EQ(fatfs::LookupPath(fs, "Loop\\missing", sector, 0, &place), 2004u);
  EXPECT_EQ(fatfs::CreateFile(fs, "Loop\\new file name.txt", 0x20), 2004u);
  fs->volumeInfo->SetNextCluster(loop, 0x0FFFFFFF);
  // Spoil the checksum of the long name: only the 8.3 name finds it then.
  FAT_OPEN_FILE* f = nullptr;
  ASSERT_EQ(fatfs::OpenFile(fs, "A long stale name.txt", &f, 0), 0u);
  char shortName[16];
  MakeDottedName(f->entry, shortName);
  const u32 entrySector = f->EntrySector();
  ASSERT_GE(f->entryIndex, 1);
  std::string raw = ReadSectors(v.Image(), v.kStart + entrySector, 1);
  raw[(f->entryIndex - 1) * 32 + 13] ^= 0x5A;
  delete f;
  v.ReleaseFs();
  v.Stop();
  ASSERT_TRUE(WriteSectors(v.Image(), v.kStart + entrySector, raw));
  ASSERT_TRUE(v.Start());
  fs = v.TakeFs();
  ASSERT_NE(fs, nullptr);
  EXPECT_EQ(fatfs::LookupPath(fs, "A long stale name.txt", sector, 0, &place), 504u);
  EXPECT_EQ(fatfs::LookupPath(fs, shortName, sector, 0, &place), 0u);
}

// With directory blocks attached, directory sectors come from and go to the blocks;
// a sector they do not hold gives 4000 and the disk is not touched.
TEST(FatNamespace, DirSectorsThroughAttachedBlocks) {
  FatTestVolume v;
  ASSERT_TRUE(v.Make("-F 16 -s 1", 20000, 0x06));
  ASSERT_TRUE(v.Start());
  FAT_FILESYSTEM* fs = v.TakeFs();
  ASSERT_NE(fs, nullptr);
  const u32 root = fs->volumeInfo->FirstRootSect();
  const std::string before = ReadSectors(v.Image(), v.kStart + root, 1);
  FAT_DIR_BLOCKS* blocks = new FAT_DIR_BLOCKS(fs, fs->volumeInfo->totalSectors);
  fs->dirTree = blocks;
  u8 buffer[512];
  std::memset(buffer, 0x41, sizeof buffer);
  EXPECT_EQ(fatfs::ReadDirSectors(fs, buffer, root, 1), 4000u);
  EXPECT_EQ(fatfs::WriteDirSectors(fs, buffer, root, 1), 4000u);
  fs->dirTree = nullptr;
  delete blocks;
  v.ReleaseFs();
  v.Stop();
  EXPECT_EQ(ReadSectors(v.Image(), v.kStart + root, 1), before);
}

// Many similar long names in one directory each get their own short name.
TEST(FatNamespace, ManySimilarLongNames) {
  FatTestVolume v;
  ASSERT_TRUE(v.Make("-F 16 -s 4", 40000, 0x06));
  ASSERT_TRUE(v.Start());
  FAT_FILESYSTEM* fs = v.TakeFs();
  ASSERT_NE(fs, nullptr);
  ASSERT_EQ(fatfs::CreateFile(fs, "Crowd", 0x10), 0u);
  for (int i = 0; i < 300; ++i) {
    char name[64];
    std::snprintf(name, sizeof name, "Crowd\\Very similar long name %03d.txt", i);
    ASSERT_EQ(fatfs::CreateFile(fs, name, 0x20), 0u) << name;
  }
  v.Stop();
  ExpectFsckClean(v, "crowd");
  RunResult r = v.Mtools("mdir -b ::/Crowd");
  EXPECT_NE(r.output.find("Very similar long name 299.txt"), std::string::npos) << r.output.substr(0, 400);
}

}  // namespace
