// The directory name index behind the FAT lookups: after every create, delete and
// rename the lookups give exactly what a scan of the directory gives (first entry in
// directory order, long or short name without case, attribute mask), and a lookup of
// a name late in a large directory does not read the directory again.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "engine/core/CodePage.h"
#include "engine/core/Timer.h"
#include "fs/fat/FatDirIo.h"
#include "fs/fat/FatFs.h"
#include "fs/fat/FatName.h"
#include "fs/fat/FatNameIndex.h"
#include "fs/fat/FatNamespace.h"
#include "fs/fat/FatNamespaceWalk.h"
#include "support/TestSupport.h"
#include "support/fatfiles_Volume.h"
#include "support/fatlookup_Scan.h"

using namespace zktest;

namespace {

class FatNameIndexKinds : public ::testing::TestWithParam<FatKind> {};

TEST_P(FatNameIndexKinds, LookupsFollowCreateDeleteAndRename) {
  const FatKind k = GetParam();
  FatTestVolume v;
  ASSERT_TRUE(v.Make(k.mkfs, k.sectors, k.type));
  ASSERT_TRUE(v.Start());
  FAT_FILESYSTEM* fs = v.TakeFs();
  ASSERT_NE(fs, nullptr);
  const u32 root = fatfs::RootDirectory(fs->volumeInfo);
  ASSERT_EQ(fatfs::CreateFile(fs, "Work Dir", 0x10), 0u);
  ASSERT_EQ(fatfs::CreateFile(fs, "Other", 0x10), 0u);
  const u32 work = DirOf(fs, "Work Dir");
  const u32 other = DirOf(fs, "Other");
  ASSERT_GE(work, 2u);

  std::vector<std::string> probes = {"Work Dir", "WORKDI~1", "Other", "readme.txt", "README.TXT",
                                     "nothing here.dat", "LONGNA~1.TXT", "LONGNA~2.TXT"};
  // Enough long names that the directory grows over several clusters.
  for (int i = 0; i < 70; ++i) {
    char name[64];
    std::snprintf(name, sizeof name, "Long name number %02d.txt", i);
    probes.push_back(name);
  }
  ExpectSameAnswers(fs, root, probes, "empty");
  // Warm the index on the empty directory first, so that every change below must
  // reach it.
  ExpectSameAnswers(fs, work, probes, "empty work");
  for (int i = 0; i < 70; ++i) {
    char path[80];
    std::snprintf(path, sizeof path, "Work Dir\\Long name number %02d.txt", i);
    ASSERT_EQ(fatfs::CreateFile(fs, path, 0x20), 0u) << path;
    if (i % 10 == 9) ExpectSameAnswers(fs, work, probes, std::string("after ") + path);
  }
  ASSERT_EQ(fatfs::CreateFile(fs, "Work Dir\\readme.txt", 0x20), 0u);
  ASSERT_EQ(fatfs::CreateFile(fs, "Work Dir\\Sub", 0x10), 0u);
  probes.push_back("Sub");
  ExpectSameAnswers(fs, work, probes, "created");

  for (int i = 0; i < 70; i += 3) {
    char path[80];
    std::snprintf(path, sizeof path, "Work Dir\\long NAME number %02d.TXT", i);
    ASSERT_EQ(fatfs::DeleteFile(fs, path, 0), 0u) << path;
  }
  ExpectSameAnswers(fs, work, probes, "deleted");

  // Freed slots are taken again; names change and leave the directory.
  for (int i = 0; i < 10; ++i) {
    char path[80];
    std::snprintf(path, sizeof path, "Work Dir\\Long name number %02d.txt", 70 + i);
    probes.push_back(path + 9);
    ASSERT_EQ(fatfs::CreateFile(fs, path, 0x20), 0u) << path;
  }
  ASSERT_EQ(fatfs::Rename(fs, "Work Dir\\Long name number 01.txt", "Work Dir\\Renamed one.txt", 0), 0u);
  ASSERT_EQ(fatfs::Rename(fs, "Work Dir\\Long name number 02.txt", "Work Dir\\SECOND.TXT", 0), 0u);
  ASSERT_EQ(fatfs::Rename(fs, "Work Dir\\Long name number 04.txt", "Other\\Moved away.txt", 0), 0u);
  ASSERT_EQ(fatfs::Rename(fs, "Work Dir\\Sub", "Other\\Sub", 0x10), 0u);
  probes.push_back("Renamed one.txt");
  probes.push_back("second.txt");
  probes.push_back("Moved away.txt");
  ExpectSameAnswers(fs, work, probes, "renamed");
  ExpectSameAnswers(fs, other, probes, "renamed, other");
  ExpectSameAnswers(fs, root, probes, "renamed, root");
  {
    char shortName[16] = {};
    ASSERT_EQ(fatfs::GetShortName(fs, "Work Dir\\Renamed one.txt", shortName), 0u);
    probes.push_back(shortName);
    ExpectSameAnswers(fs, work, probes, "short name of a renamed file");
  }
  v.ReleaseFs();
  v.Stop();
  RunResult r = v.Fsck();
  EXPECT_EQ(r.status, 0) << r.output;
  r = v.Mtools("mdir -b ::/Other");
  EXPECT_NE(r.output.find("Moved away.txt"), std::string::npos) << r.output;
}

INSTANTIATE_TEST_SUITE_P(Kinds, FatNameIndexKinds, ::testing::ValuesIn(kFatKinds),
                         [](const auto& info) { return std::string(info.param.name); });

// A lookup late in a large directory reads one sector once the directory is known,
// not the whole directory again.
TEST(FatNameIndex, LateNamesCostOneSectorEach) {
  FatTestVolume v;
  ASSERT_TRUE(v.Make("-F 32 -s 1", 80000, 0x0B));
  ASSERT_TRUE(v.Start());
  FAT_FILESYSTEM* fs = v.TakeFs();
  ASSERT_NE(fs, nullptr);
  ASSERT_EQ(fatfs::CreateFile(fs, "Big", 0x10), 0u);
  for (int i = 0; i < 400; ++i) {
    char path[64];
    std::snprintf(path, sizeof path, "Big\\A rather long file name %03d.bin", i);
    ASSERT_EQ(fatfs::CreateFile(fs, path, 0x20), 0u) << path;
  }
  TIMER_REGISTRY* reg = AcquireTimerRegistry();
  if (!reg) {
    v.ReleaseFs();
    GTEST_SKIP() << "no timer registry on this processor";
  }
  auto reads = [&]() -> u64 {
    for (TIMER* t = reg->FirstTimer(); t; t = reg->NextTimer(t))
      if (t->GetName() && std::strcmp(t->GetName(), "PhyRead") == 0) return t->GetCalls();
    return 0;
  };
  u8 sector[512];
  FAT_DIR_PLACE place{};
  ASSERT_EQ(fatfs::LookupPath(fs, "Big\\A rather long file name 399.bin", sector, 0, &place), 0u);
  const u64 before = reads();
  for (int n = 0; n < 50; ++n)
    ASSERT_EQ(fatfs::LookupPath(fs, "BIG\\a rather long file name 399.BIN", sector, 0, &place), 0u);
  const u64 used = reads() - before;
  // Two path elements, one sector read each.
  EXPECT_LE(used, 50u * 2) << "reads for 50 lookups";
  EXPECT_GE(used, 50u) << "the timer counts the reads";
  ReleaseTimerRegistry();
  v.ReleaseFs();
}

// A walk by path across many directories keeps the indexes of a few, and every
// lookup still answers as the scan does, in directories dropped and read again too.
TEST(FatNameIndex, WalkAcrossDirectoriesKeepsFew) {
  FatTestVolume v;
  ASSERT_TRUE(v.Make("-F 32 -s 1", 80000, 0x0B));
  ASSERT_TRUE(v.Start());
  FAT_FILESYSTEM* fs = v.TakeFs();
  ASSERT_NE(fs, nullptr);
  constexpr int kDirs = 60;
  ASSERT_EQ(fatfs::CreateFile(fs, "Tree", 0x10), 0u);
  for (int d = 0; d < kDirs; ++d) {
    char path[64];
    std::snprintf(path, sizeof path, "Tree\\Directory %02d", d);
    ASSERT_EQ(fatfs::CreateFile(fs, path, 0x10), 0u) << path;
    for (int f = 0; f < 5; ++f) {
      std::snprintf(path, sizeof path, "Tree\\Directory %02d\\File %02d-%d.txt", d, d, f);
      ASSERT_EQ(fatfs::CreateFile(fs, path, 0x20), 0u) << path;
    }
  }
  size_t most = 0;
  for (int round = 0; round < 2; ++round) {
    for (int d = 0; d < kDirs; ++d) {
      char path[64];
      std::snprintf(path, sizeof path, "TREE\\directory %02d", d);
      const u32 dir = DirOf(fs, path);
      ASSERT_NE(dir, 0xFFFFFFFFu) << path;
      std::vector<std::string> probes;
      for (int f = 0; f < 5; ++f) probes.push_back("File " + std::to_string(d / 10) +
                                                   std::to_string(d % 10) + "-" +
                                                   std::to_string(f) + ".txt");
      probes.push_back("missing.txt");
      ExpectSameAnswers(fs, dir, probes, "round " + std::to_string(round));
      most = std::max(most, fatfs::IndexedDirCount(fs));
    }
  }
  EXPECT_GE(most, 3u) << "the walk used the index";
  EXPECT_LE(most, 16u);
  v.ReleaseFs();
}

// Paths walked again after their parents changed (renamed, removed, made anew, a
// name added beside) answer as a walk from the root does.
TEST(FatNameIndex, WalksFollowChangesOfTheirParents) {
  FatTestVolume v;
  ASSERT_TRUE(v.Make("-F 32 -s 1", 80000, 0x0B));
  ASSERT_TRUE(v.Start());
  FAT_FILESYSTEM* fs = v.TakeFs();
  ASSERT_NE(fs, nullptr);
  for (const char* p : {"Top", "Top\\Mid", "Top\\Mid\\Low", "Top\\Other"})
    ASSERT_EQ(fatfs::CreateFile(fs, p, 0x10), 0u) << p;
  for (const char* p : {"Top\\Mid\\Low\\a.txt", "Top\\Mid\\Low\\b.txt", "Top\\Other\\c.txt"})
    ASSERT_EQ(fatfs::CreateFile(fs, p, 0x20), 0u) << p;
  u8 sector[512];
  FAT_DIR_PLACE place{};
  auto found = [&](const char* p) { return fatfs::LookupPath(fs, p, sector, 0, &place); };
  const u32 notFound = ZK_FILE_NOT_FOUND;
  // The same parents, again and again, in any form the walk takes.
  EXPECT_EQ(found("Top\\Mid\\Low\\a.txt"), 0u);
  EXPECT_EQ(found("Top\\Mid\\Low\\B.TXT"), 0u);
  EXPECT_EQ(found("Top\\Mid\\Low\\c.txt"), notFound);
  EXPECT_EQ(found("Top\\Mid\\Low\\"), 0u);           // a final backslash names a directory
  EXPECT_EQ(found("Top\\Mid\\Low\\a.txt\\"), notFound);
  EXPECT_EQ(found("Top\\Mid\\Low"), 0u);
  EXPECT_EQ(found("\\Top\\Mid\\Low\\a.txt"), 0u);
  EXPECT_EQ(found("Top\\Mid\\Low\\\\a.txt"), notFound);
  // The parent renamed: its old path leads nowhere, its new one to the same files.
  ASSERT_EQ(fatfs::Rename(fs, "Top\\Mid", "Top\\Moved", 0x10), 0u);
  EXPECT_EQ(found("Top\\Mid\\Low\\a.txt"), notFound);
  EXPECT_EQ(found("Top\\Moved\\Low\\a.txt"), 0u);
  // A directory made anew under the old name holds none of them.
  ASSERT_EQ(fatfs::CreateFile(fs, "Top\\Mid", 0x10), 0u);
  ASSERT_EQ(fatfs::CreateFile(fs, "Top\\Mid\\Low", 0x10), 0u);
  EXPECT_EQ(found("Top\\Mid\\Low\\a.txt"), notFound);
  ASSERT_EQ(fatfs::CreateFile(fs, "Top\\Mid\\Low\\a.txt", 0x20), 0u);
  EXPECT_EQ(found("Top\\Mid\\Low\\a.txt"), 0u);
  // Removed: gone.
  ASSERT_EQ(fatfs::DeleteFile(fs, "Top\\Mid\\Low\\a.txt", 0), 0u);
  EXPECT_EQ(found("Top\\Mid\\Low\\a.txt"), notFound);
  EXPECT_EQ(found("Top\\Moved\\Low\\b.txt"), 0u);
  v.ReleaseFs();
}

}  // namespace
