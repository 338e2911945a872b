// Lookups in the directory that a listing just read answer from that listing: the
// same entry a scan of the directory finds (first in directory order, long or short
// name without case, attribute mask, labels left out), names that meet across the
// two kinds included; a directory write or a changed chain makes the lookups read
// the directory again.
#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <string>
#include <vector>

#include "engine/core/CodePage.h"
#include "engine/fsbase/DirList.h"
#include "fs/fat/FatDirIo.h"
#include "fs/fat/FatFs.h"
#include "fs/fat/FatGeometry.h"
#include "fs/fat/FatName.h"
#include "fs/fat/FatNameIndex.h"
#include "fs/fat/FatNamespace.h"
#include "fs/fat/FatNamespaceWalk.h"
#include "support/TestSupport.h"
#include "support/fatfiles_Volume.h"
#include "support/fatlookup_Scan.h"

using namespace zktest;

namespace {

void ShortEntry(u8* e, const char* name11, u8 attributes) {
  std::memset(e, 0, 32);
  std::memcpy(e, name11, 11);
  e[11] = attributes;
}

// One long-name piece (up to 13 characters) for the short entry name11.
void LongPiece(u8* e, const char* text, const char* name11) {
  std::memset(e, 0, 32);
  e[0] = 0x41;
  e[11] = FAT_ATTR_LONG_NAME;
  e[13] = LfnChecksum(reinterpret_cast<const u8*>(name11));
  static const int at[13] = {1, 3, 5, 7, 9, 14, 16, 18, 20, 22, 24, 28, 30};
  const size_t n = std::strlen(text);
  for (size_t i = 0; i < 13; ++i) {
    const u16 c = i < n ? static_cast<u8>(text[i]) : (i == n ? 0 : 0xFFFF);
    e[at[i]] = static_cast<u8>(c);
    e[at[i] + 1] = static_cast<u8>(c >> 8);
  }
}

// Entries no create makes: a long name that is another entry's short name, in both
// orders, a label among the files, and a deleted entry between.
void AddCraftedEntries(FAT_FILESYSTEM* fs, u32 directory) {
  u8 e[8 * 32];
  ShortEntry(e, "BAR        ", 0x20);
  LongPiece(e + 32, "bar", "BAR~1      ");
  ShortEntry(e + 64, "BAR~1      ", 0x20);
  LongPiece(e + 96, "foo", "FOO~1      ");
  ShortEntry(e + 128, "FOO~1      ", 0x20);
  ShortEntry(e + 160, "FOO        ", 0x10);
  ShortEntry(e + 192, "GONE       ", 0x20);
  e[192] = 0xE5;
  ShortEntry(e + 224, "LABELX     ", 0x08);
  u32 first = 0;
  ASSERT_EQ(fatfs::FindContiguousFreeEntries(fs, directory, 8, &first), 0u);
  ASSERT_EQ(fatfs::WriteDirEntries(fs, directory, first, 8, e), 0u);
}

// Lists the directory as the file class does (long names, details).
void List(FAT_FILESYSTEM* fs, const char* path) {
  DIR_LIST list;
  list.SetDetailsWanted(1);
  ASSERT_EQ(fatfs::ListDirectory(fs, &list, path, 1), 0u) << path;
}

std::vector<std::string> Probes() {
  std::vector<std::string> probes = {"Work Dir", "WORKDI~1", "readme.txt", "Sub", "bar", "BAR~1",
                                     "foo", "FOO~1", "GONE", "LABELX", "nothing here.dat",
                                     "LONGNA~1.TXT"};
  for (int i = 0; i < 40; ++i) probes.push_back("Long name number " + std::to_string(10 + i) + ".txt");
  return probes;
}

class FatListedDirKinds : public ::testing::TestWithParam<FatKind> {};

TEST_P(FatListedDirKinds, LookupsAfterAListingAnswerAsTheScan) {
  const FatKind k = GetParam();
  FatTestVolume v;
  ASSERT_TRUE(v.Make(k.mkfs, k.sectors, k.type));
  ASSERT_TRUE(v.Start());
  FAT_FILESYSTEM* fs = v.TakeFs();
  ASSERT_NE(fs, nullptr);
  const u32 root = fatfs::RootDirectory(fs->volumeInfo);
  ASSERT_EQ(fatfs::CreateFile(fs, "Work Dir", 0x10), 0u);
  const u32 work = DirOf(fs, "Work Dir");
  ASSERT_GE(work, 2u);
  for (int i = 0; i < 40; ++i) {
    const std::string path = "Work Dir\\Long name number " + std::to_string(10 + i) + ".txt";
    ASSERT_EQ(fatfs::CreateFile(fs, path.c_str(), 0x20), 0u) << path;
  }
  ASSERT_EQ(fatfs::CreateFile(fs, "Work Dir\\readme.txt", 0x20), 0u);
  ASSERT_EQ(fatfs::CreateFile(fs, "Work Dir\\Sub", 0x10), 0u);
  AddCraftedEntries(fs, work);
  AddCraftedEntries(fs, root);
  const std::vector<std::string> probes = Probes();

  for (const auto& [path, dir] : {std::pair<const char*, u32>{"Work Dir", work}, {"\\", root}}) {
    List(fs, path);
    ASSERT_EQ(fatfs::ListedDirKey(fs), dir == 0 ? 0u : dir) << path;
    ExpectSameAnswers(fs, dir, probes, std::string("listed ") + path);
    // The listing answered them all: none was found changed.
    EXPECT_EQ(fatfs::ListedDirKey(fs), dir == 0 ? 0u : dir) << path;
  }

  // A write to the directory: the listing is forgotten, the answers follow the change.
  List(fs, "Work Dir");
  ASSERT_EQ(fatfs::DeleteFile(fs, "Work Dir\\Long name number 12.txt", 0), 0u);
  EXPECT_EQ(fatfs::ListedDirKey(fs), 0xFFFFFFFFu);
  ExpectSameAnswers(fs, work, probes, "after a delete");
  List(fs, "Work Dir");
  ASSERT_EQ(fatfs::CreateFile(fs, "Work Dir\\LONG NAME NUMBER 12.TXT", 0x20), 0u);
  EXPECT_EQ(fatfs::ListedDirKey(fs), 0xFFFFFFFFu);
  ExpectSameAnswers(fs, work, probes, "after a create");
  v.ReleaseFs();
  v.Stop();
  // The crafted names are no damage fsck.fat -n reports as an error.
  RunResult r = v.Mtools("mdir -b ::/");
  EXPECT_EQ(r.status, 0) << r.output;
}

INSTANTIATE_TEST_SUITE_P(Kinds, FatListedDirKinds, ::testing::ValuesIn(kFatKinds),
                         [](const auto& info) { return std::string(info.param.name); });

// The chain of a listed directory cut short in the FAT, with no directory written:
// the names past the cut are gone, as a scan finds.
TEST(FatListedDir, AChangedChainIsReadAgain) {
  FatTestVolume v;
  ASSERT_TRUE(v.Make("-F 32 -s 1", 80000, 0x0B));
  ASSERT_TRUE(v.Start());
  FAT_FILESYSTEM* fs = v.TakeFs();
  ASSERT_NE(fs, nullptr);
  ASSERT_EQ(fatfs::CreateFile(fs, "Work Dir", 0x10), 0u);
  const u32 work = DirOf(fs, "Work Dir");
  for (int i = 0; i < 40; ++i) {
    const std::string path = "Work Dir\\Long name number " + std::to_string(10 + i) + ".txt";
    ASSERT_EQ(fatfs::CreateFile(fs, path.c_str(), 0x20), 0u) << path;
  }
  FAT_VOLUME_INFO* vi = fs->volumeInfo;
  const u32 second = vi->GetNextCluster(work);
  ASSERT_TRUE(fatfs::IsDataCluster(vi, second));
  const u32 third = vi->GetNextCluster(second);
  ASSERT_TRUE(fatfs::IsDataCluster(vi, third)) << "the directory spans three clusters";
  const std::vector<std::string> probes = Probes();
  List(fs, "Work Dir");
  ASSERT_EQ(fatfs::ListedDirKey(fs), work);
  vi->SetNextCluster(second, 0x0FFFFFFF);
  const FatLookupAnswer cut = ScanLookup(fs, work, "Long name number 49.txt", 0);
  EXPECT_EQ(cut.rc, ZK_FILE_NOT_FOUND) << "the last name lies past the cut";
  ExpectSameAnswers(fs, work, probes, "chain cut");
  vi->SetNextCluster(second, third);
  ExpectSameAnswers(fs, work, probes, "chain mended");
  v.ReleaseFs();
}

}  // namespace
