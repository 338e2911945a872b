// Sector usage maps of FAT volumes and the truncation of paging files, checked
// against mtools and fsck.fat on volumes that mtools filled.
#include <gtest/gtest.h>

#include <map>
#include <vector>
#include <string>

#include "engine/fsbase/UsageBitmap.h"
#include "fs/fat/FatFs.h"
#include "fs/fat/FatGeometry.h"
#include "TestSupport.h"
#include "fatfiles_Volume.h"

namespace {

using zktest::FatTestVolume;

// Files put in with mcopy, some deleted in between so that later ones are
// fragmented: their dos paths and contents.
std::map<std::string, std::string> FillVolume(FatTestVolume& vol) {
  std::map<std::string, std::string> files;
  // Records the bytes under their path as well, so that the returned map is what the volume should
  // hold.
  auto put = [&](const std::string& path, const std::string& bytes) {
    const std::string host = vol.Dir().File("f");
    EXPECT_TRUE(zktest::WriteFile(host, bytes));
    EXPECT_TRUE(zktest::McopyIn(vol.Image(), vol.kStart, host, path));
    files[path] = bytes;
  };
  auto content = [](size_t n, unsigned seed) {
    std::string s(n, '\0');
    // i * 131 repeats every 256 bytes, which alone would make all full sectors of a file equal.
    // The i / 511 term shifts the pattern along the file, so swapped sectors show up.
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + seed * 7 + i / 511) & 0xFF);
    return s;
  };
  EXPECT_TRUE(zktest::MmdIn(vol.Image(), vol.kStart, "/DIR"));
  EXPECT_TRUE(zktest::MmdIn(vol.Image(), vol.kStart, "/DIR/SUB"));
  for (unsigned i = 0; i < 12; ++i) put("/DIR/GAP" + std::to_string(i) + ".BIN", content(1500 + i * 700, i));
  for (unsigned i = 0; i < 12; i += 2) {
    const std::string path = "/DIR/GAP" + std::to_string(i) + ".BIN";
    zktest::RunOk("MTOOLS_SKIP_CHECK=1 mdel -i " + zktest::MtoolsImage(vol.Image(), vol.kStart) + " ::" + path);
    // Dropped from the expected files too, as its clusters may now belong to later ones.
    files.erase(path);
  }
  put("/BIG.DAT", content(60000, 99));
  put("/DIR/SUB/ODD.TXT", content(777, 5));
  put("/DIR/SUB/ONE.TXT", content(1, 6));
  put("/EMPTY.TXT", "");
  // Together with the two files above, 42 names of 32 bytes each take at least 1344 bytes, so this
  // directory outgrows a cluster of one or two sectors.
  for (unsigned i = 0; i < 40; ++i) put("/DIR/SUB/M" + std::to_string(i) + ".TXT", content(100 + i * 37, i));
  return files;
}

void ExpectFiles(FatTestVolume& vol, const std::map<std::string, std::string>& files) {
  for (const auto& [path, bytes] : files) {
    std::string got;
    ASSERT_TRUE(zktest::McopyOut(vol.Image(), vol.kStart, path, got)) << path;
    // Compared inside EXPECT_TRUE so that a mismatch doesn't print whole file contents.
    EXPECT_TRUE(got == bytes) << path;
  }
}

struct Kind {
  const char* mkfs;
  std::uint32_t sectors;
  unsigned type;
};
const Kind kKinds[] = {{"-F 12 -s 2", 6000, 0x01}, {"-F 16 -s 2", 40000, 0x06}, {"-F 32 -s 1", 80000, 0x0B}};

// The map is tested by its consequences: each sector it reports as clear is overwritten with
// zeros, after which mtools must still read every file and fsck.fat must find no fault. A needed
// sector missing from the map would show as damage.
TEST(FatUsageMap, ZeroingEverySectorTheMapLeavesClearKeepsEveryFile) {
  for (const Kind& k : kKinds) {
    SCOPED_TRACE(k.mkfs);
    FatTestVolume vol;
    ASSERT_TRUE(vol.Make(k.mkfs, k.sectors, k.type));
    const auto files = FillVolume(vol);
    ASSERT_TRUE(vol.Start());
    FAT_FILESYSTEM* fs = vol.TakeFs();
    ASSERT_NE(fs, nullptr);
    const u32 system = fs->volumeInfo->FirstDataSect();
    USAGE_BITMAP* map = nullptr;
    ASSERT_EQ(fs->GenerateBitmap(&map, FAT_MAP_SYSTEM | FAT_MAP_DATA), 0u);
    ASSERT_NE(map, nullptr);
    EXPECT_EQ(map, fs->usageMap);
    const u32 bits = map->GetBitCount();
    EXPECT_EQ(bits, fs->volumeInfo->totalSectors);
    EXPECT_EQ(map->sectorsPerUnit, 1u);
    EXPECT_EQ(map->lastSystemUnit, system - 1);
    EXPECT_EQ(map->lastUsedUnit, map->GetPrevSet(bits));
    EXPECT_TRUE(map->IsSet(map->lastUsedUnit));
    // File data alone: exactly the sectors the sizes reach.
    u64 want = 0;
    // Rounds up to whole sectors: 777 bytes count as 2, 1 byte as 1 and the empty file as 0. The
    // unused rest of a cluster is not counted.
    for (const auto& f : files) want += (f.second.size() + 511) / 512;
    USAGE_BITMAP* dirs = nullptr;
    USAGE_BITMAP* data = nullptr;
    ASSERT_EQ(fs->GenerateBitmaps(&dirs, &data, FAT_MAP_SYSTEM | FAT_MAP_DATA), 0u);
    EXPECT_EQ(data->GetTotalSetCount(), want);
    EXPECT_EQ(data->GetSetCount(0, system - 1, 0xFFFFFFFF), 0u);
    EXPECT_EQ(dirs, fs->usageMap);   // the object's, replaced by the next map
    // Read now, because the next GenerateBitmap replaces the map that dirs points to.
    const u32 dirBits = dirs->GetTotalSetCount();
    USAGE_BITMAP* both = nullptr;
    ASSERT_EQ(fs->GenerateBitmap(&both, FAT_MAP_SYSTEM | FAT_MAP_DATA), 0u);
    // The totals add up only if no sector is marked in both the system and the data map.
    EXPECT_EQ(both->GetTotalSetCount(), dirBits + data->GetTotalSetCount());
    // Unlike the first map, the data map belongs to the caller.
    delete data;
    // Runs of clear sectors: first sector and count.
    std::vector<std::pair<u32, u32>> zero;
    for (u32 s = both->GetNextClear(0); s != BITMAP_NONE && s < bits;) {
      u32 end = both->GetNextSet(s);
      // The last clear run may have no set bit after it, so it is cut off at the end of the
      // volume.
      if (end == BITMAP_NONE || end > bits) end = bits;
      zero.emplace_back(s, end - s);
      s = end < bits ? both->GetNextClear(end) : BITMAP_NONE;
    }
    // The runs were gathered first because the map belongs to the file system object; the engine
    // is stopped before the image is changed from outside.
    vol.Stop();
    for (const auto& [first, n] : zero)
      ASSERT_TRUE(zktest::WriteSectors(vol.Image(), vol.kStart + first, std::string(n * 512ull, '\0')));
    // Without a clear run nothing would have been overwritten and the checks below would prove
    // nothing.
    EXPECT_GT(zero.size(), 0u);
    ExpectFiles(vol, files);
    zktest::RunResult fsck = vol.Fsck();
    EXPECT_EQ(fsck.status, 0) << fsck.output;
  }
}

class FatPagingFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(vol.Make("-F 16 -s 1", 40000, 0x06));
    files = FillVolume(vol);
    Put("/PAGEFILE.SYS", 1 << 20, 'p');
    Put("/HIBERFIL.SYS", 4096, 'h');
    Put("/DIR/WIN386.SWP", 10000, 'w');
    ASSERT_TRUE(vol.Start());
    fs = vol.TakeFs();
    ASSERT_NE(fs, nullptr);
  }
  void Put(const std::string& path, size_t n, char c) {
    std::string s(n, c);
    // Each sector starts with its own number modulo 256, so a truncated file that kept the wrong
    // sectors would be noticed.
    for (size_t i = 0; i < n; i += 512) s[i] = static_cast<char>(i / 512);
    ASSERT_TRUE(zktest::WriteFile(vol.Dir().File("p"), s));
    ASSERT_TRUE(zktest::McopyIn(vol.Image(), vol.kStart, vol.Dir().File("p"), path));
    paging[path] = s;
  }
  std::string Image() { return zktest::ReadSectors(vol.Image(), vol.kStart, vol.Sectors()); }
  unsigned long long FreeBytes() {
    zktest::RunResult r = vol.Mtools("mdir -a ::/");
    size_t at = r.output.rfind(" bytes free");
    size_t from = r.output.rfind('\n', at);
    std::string n;
    // mdir prints the number in groups, so only the digits between the line start and the text are
    // joined: "20 123 456" gives 20123456.
    for (size_t i = from + 1; i < at; ++i)
      if (r.output[i] >= '0' && r.output[i] <= '9') n += r.output[i];
    return std::stoull(n);
  }
  FatTestVolume vol;
  FAT_FILESYSTEM* fs = nullptr;
  std::map<std::string, std::string> files;
  std::map<std::string, std::string> paging;
};

TEST_F(FatPagingFiles, CountModeChangesNothing) {
  // The first session ends before the snapshot, so a difference can come only from the counting
  // run.
  vol.ReleaseFs();
  vol.Stop();
  const std::string before = Image();
  ASSERT_TRUE(vol.Start());
  fs = vol.TakeFs();
  u32 count = 0;
  ASSERT_EQ(fs->TruncatePagingFiles(&count), 0u);
  // 1 MB at 512 bytes a cluster keeps 8 of 2,048; 10,000 bytes keep 8 of 20.
  EXPECT_EQ(count, (2048u - 8) + (20u - 8));
  vol.Stop();
  EXPECT_TRUE(Image() == before);
}

TEST_F(FatPagingFiles, TruncationKeepsFourKilobytesAndFreesTheRest) {
  USAGE_BITMAP* map = nullptr;
  ASSERT_EQ(fs->GenerateBitmap(&map, FAT_MAP_DATA | FAT_MAP_PAGING_SHORT), 0u);
  u64 want = 8 + 8 + 8;   // the two long paging files counted short, HIBERFIL.SYS whole
  for (const auto& f : files) want += (f.second.size() + 511) / 512;
  EXPECT_EQ(map->GetTotalSetCount(), want);
  // Free space is measured by mtools with the engine stopped, both before and after the
  // truncation.
  vol.ReleaseFs();
  vol.Stop();
  const unsigned long long freeBefore = FreeBytes();
  ASSERT_TRUE(vol.Start());
  fs = vol.TakeFs();
  ASSERT_EQ(fs->TruncatePagingFiles(), 0u);
  vol.Stop();
  // 2040 + 12 = 2052 clusters of 512 bytes come free, 1,050,624 bytes in all.
  EXPECT_EQ(FreeBytes(), freeBefore + (2048ull - 8 + 20 - 8) * 512);
  for (const char* path : {"/PAGEFILE.SYS", "/DIR/WIN386.SWP"}) {
    std::string got;
    ASSERT_TRUE(zktest::McopyOut(vol.Image(), vol.kStart, path, got));
    EXPECT_EQ(got, paging[path].substr(0, 4096)) << path;
  }
  std::string hiber;
  ASSERT_TRUE(zktest::McopyOut(vol.Image(), vol.kStart, "/HIBERFIL.SYS", hiber));
  EXPECT_EQ(hiber, paging["/HIBERFIL.SYS"]);
  ExpectFiles(vol, files);
  zktest::RunResult fsck = vol.Fsck();
  EXPECT_EQ(fsck.status, 0) << fsck.output;
}

TEST_F(FatPagingFiles, ACyclicChainIsRefusedBeforeAnythingChanges) {
  FAT_VOLUME_INFO* v = fs->volumeInfo;
  // The page file's last cluster links back to its first.
  u32 first = 0;
  // The page file is found by its length: 1 MB in clusters of 512 bytes is 2048, far longer than
  // any other file here. Testing for a chain head first avoids measuring a chain from its middle.
  for (u32 c = 2; c <= v->MaxCluster() && !first; ++c) {
    u32 length = 0;
    if (v->fat->IsChainHead(c) && v->GetChainLength(c, &length) == 0 && length == 2048) first = c;
  }
  ASSERT_NE(first, 0u);
  u32 last = first;
  // 2047 steps lead from the first of 2048 clusters to the last.
  for (u32 i = 1; i < 2048; ++i) last = v->GetNextCluster(last);
  v->SetNextCluster(last, first);
  const std::string before = Image();
  EXPECT_EQ(fs->TruncatePagingFiles(), ZK_INVALID_CLUSTER);
  vol.Stop();
  // WIN386.SWP has a valid chain and could be shortened, but it must be untouched as well: the
  // chains are checked before the first write.
  EXPECT_TRUE(Image() == before);
}

}  // namespace

namespace {

TEST(FatRootProbes, CompressedVolumeFileAndEaFile) {
  zktest::FatTestVolume vol;
  ASSERT_TRUE(vol.Make("-F 16 -s 2", 40000, 0x06));
  ASSERT_TRUE(zktest::WriteFile(vol.Dir().File("cvf"), std::string(600, 'c')));
  // The volume is kept for both rounds; the second adds the file while the engine is stopped and
  // expects the answer to change.
  for (bool present : {false, true}) {
    SCOPED_TRACE(present);
    if (present) {
      ASSERT_TRUE(zktest::McopyIn(vol.Image(), vol.kStart, vol.Dir().File("cvf"), "/STACVOL.DSK"));
    }
    ASSERT_TRUE(vol.Start());
    FAT_FILESYSTEM* fs = vol.TakeFs();
    ASSERT_NE(fs, nullptr);
    // 7 is neither answer, so the call must have set the value itself.
    u32 found = 7;
    EXPECT_EQ(fs->HasCompressedVolumeFile(&found), 0u);
    EXPECT_EQ(found, present ? 1u : 0u);
    EXPECT_EQ(fs->HasCompressedVolumeFile(nullptr), ZK_BAD_PARAMETER);
    // No "EA DATA. SF": FAT writes are held until the scope ends.
    {
      FAT_NO_EA_SCOPE scope(fs);
      EXPECT_EQ(fs->CheckEaDataFile(), 0u);
      EXPECT_EQ(fs->noEaFile, 1u);
    }
    // The flag is set only while the scope object lives; its destructor has to clear it.
    EXPECT_EQ(fs->noEaFile, 0u);
    EXPECT_EQ(fs->ClearEaHandles(), 0u);
    vol.Stop();
  }
  zktest::RunResult fsck = vol.Fsck();
  EXPECT_EQ(fsck.status, 0) << fsck.output;
}

}  // namespace
