// FAT volume geometry over real volumes made by mkfs.fat, the FAT12/16 boundary,
// hostile boot sectors, and the type-byte and sizing rules.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "TestSupport.h"
#include "fat_ImageIo.h"
#include "fs/fat/FatGeometry.h"

using namespace zktest;

namespace {

// Counted in 512-byte sectors from the start of the image. ReadSectors and WriteSectors take
// absolute image sectors, so their calls add kStart; ImageSectorIo is given kStart when it is
// built, so its callers pass sectors relative to the volume.
constexpr u64 kStart = 4096;   // the FAT partition is the second on its disk

// The casts through u8 matter where char is signed: a byte such as 0xF8 would otherwise
// sign-extend and fill the high bits of the result. Bytes 0x55 0xAA give 0xAA55.
u16 Le16(const std::string& s, size_t o) {
  return static_cast<u16>(static_cast<u8>(s[o]) | (static_cast<u8>(s[o + 1]) << 8));
}
u32 Le32(const std::string& s, size_t o) {
  return static_cast<u32>(Le16(s, o)) | (static_cast<u32>(Le16(s, o + 2)) << 16);
}
// Patches in place, so s must already reach offset o + 1. Bits of v above 16 are dropped.
void Put16(std::string& s, size_t o, u32 v) {
  s[o] = static_cast<char>(v);
  s[o + 1] = static_cast<char>(v >> 8);
}
// Low half first: 0x0FFFFFF0 is stored as F0 FF FF 0F.
void Put32(std::string& s, size_t o, u32 v) {
  Put16(s, o, v & 0xFFFF);
  Put16(s, o + 2, v >> 16);
}

// No length is passed on, so the string has to hold a whole boot sector. Tests that need the cause
// of a refusal call ParseBootSector directly.
ZKSTATUS Parse(FAT_VOLUME_INFO& vi, const std::string& sector) {
  return vi.ParseBootSector(reinterpret_cast<const u8*>(sector.data()));
}

// The result is relative to the volume, as ReadFat expects when it is given an ImageSectorIo. With
// activeFat 0 it is simply the first copy.
u32 ActiveFatSector(const FAT_VOLUME_INFO& vi) { return vi.firstFatSector + vi.activeFat * vi.sectorsPerFat; }

// Looks an 8.3 name ("FILE    BIN") up in the root directory.
bool FindRootEntry(FAT_VOLUME_INFO& vi, ImageSectorIo& io, const char* name11, u32* cluster, u32* size) {
  // The sectors are gathered first because the root is a cluster chain on FAT32 but a fixed run of
  // sectors on FAT12 and FAT16. For FAT32 the chain is followed through the loaded FAT, so ReadFat
  // must have run before.
  std::vector<u32> sectors;
  if (vi.fatType == FAT_TYPE_32) {
    u32 c = vi.rootCluster;
    // An end mark, a free entry or a bad mark falls outside 2..MaxCluster() and ends the walk. The
    // step count ends it when the chain loops, after at most clusterCount + 1 clusters.
    for (u32 steps = 0; c >= 2 && c <= vi.MaxCluster() && steps <= vi.clusterCount; ++steps) {
      for (u32 s = 0; s < vi.sectorsPerCluster; ++s) sectors.push_back(vi.ClusterToSector(c) + s);
      c = vi.GetNextCluster(c);
    }
  } else {
    for (u32 s = 0; s < vi.RootDirSectors(); ++s) sectors.push_back(vi.FirstRootSect() + s);
  }
  u8 buf[512];
  for (u32 s : sectors) {
    if (io.Read(s, buf, 1) != ZK_OK) return false;
    for (u32 e = 0; e < 512; e += 32) {
      // A first byte of 0 marks the end of a FAT directory, so no entry in use can follow, in this
      // sector or a later one.
      if (buf[e] == 0) return false;
      // Mask 0x18 skips volume labels (0x08) and directories (0x10). Long-name entries carry
      // attribute 0x0F, which includes 0x08, so they are skipped too. The start cluster is then
      // put together from two halves, the high one at byte 20 and the low one at byte 26.
      if (std::memcmp(buf + e, name11, 11) == 0 && !(buf[e + 11] & 0x18)) {
        *cluster = (static_cast<u32>(buf[e + 20] | (buf[e + 21] << 8)) << 16) | buf[e + 26] | (buf[e + 27] << 8);
        *size = buf[e + 28] | (buf[e + 29] << 8) | (buf[e + 30] << 16) | (static_cast<u32>(buf[e + 31]) << 24);
        return true;
      }
    }
  }
  return false;
}

// Repeatable content: 131 is odd, so 256 bytes in a row take every value before the pattern
// repeats, and the seed shifts where it starts.
std::string Bytes(size_t n, unsigned seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + seed) & 0xFF);
  return s;
}

// args goes to mkfs.fat with a volume label added, sectors is the size of the volume in 512-byte
// sectors, and type is the FAT type that both the parser and fsck.fat must report.
struct VolumeCase {
  const char* args;
  u64 sectors;
  u8 type;
};

}  // namespace

// The test body runs once for each VolumeCase listed in the INSTANTIATE_TEST_SUITE_P below, with a
// fresh temporary directory each time.
class FatRealVolume : public ::testing::TestWithParam<VolumeCase> {};

// FATs of real volumes load, answer what fsck.fat and mtools say, and write back
// byte for byte.
TEST_P(FatRealVolume, LoadsCountsChainsAndWritesBackIdentical) {
  const VolumeCase& vc = GetParam();
  TempDir dir;
  std::string img = dir.File("disk.img");
  ASSERT_TRUE(MakeFatPartition(img, kStart, vc.sectors, std::string(vc.args) + " -n TESTVOL"));
  // One host file is reused for all three copies, so each WriteFile has to come before the McopyIn
  // that takes its content.
  std::string host = dir.File("f");
  // A, B, then A removed and a larger C written: C takes A's gap and goes on beyond B.
  ASSERT_TRUE(WriteFile(host, Bytes(9000, 1)));
  ASSERT_TRUE(McopyIn(img, kStart, host, "/A.BIN"));
  ASSERT_TRUE(WriteFile(host, Bytes(30000, 2)));
  ASSERT_TRUE(McopyIn(img, kStart, host, "/B.BIN"));
  // MTOOLS_SKIP_CHECK=1 makes mtools skip its plausibility checks on the volume's geometry. The
  // removal has to come before C is written, or there would be no gap for C to start in and no
  // fragmented chain to follow.
  RunOk("MTOOLS_SKIP_CHECK=1 mdel -i " + MtoolsImage(img, kStart) + " ::/A.BIN");
  ASSERT_TRUE(WriteFile(host, Bytes(70001, 3)));
  ASSERT_TRUE(McopyIn(img, kStart, host, "/C.BIN"));
  ASSERT_TRUE(MmdIn(img, kStart, "/SUB"));

  // Taken after the last mtools change and before the code under test writes anything, so these
  // counts are an independent reference for the whole test.
  FsckFatCounts fsck;
  ASSERT_TRUE(FsckFatCountsOf(img, kStart, vc.sectors, fsck)) << fsck.output;

  ImageSectorIo io(img, kStart, vc.sectors);
  ASSERT_TRUE(io.ok());
  FAT_VOLUME_INFO vi;
  std::string boot = ReadSectors(img, kStart, 1);
  ASSERT_EQ(Parse(vi, boot), ZK_OK);
  EXPECT_EQ(vi.fatType, vc.type);
  EXPECT_EQ(fsck.bits, vc.type == FAT_TYPE_12 ? 12u : vc.type == FAT_TYPE_16 ? 16u : 32u);
  EXPECT_EQ(vi.clusterCount, fsck.total);
  // Cluster numbers start at 2, so N clusters are numbered 2 to N + 1.
  EXPECT_EQ(vi.MaxCluster(), fsck.total + 1);
  EXPECT_EQ(vi.bytesPerSector, 512u);
  // FAT32 has 28 more bytes of fields ahead of the serial number, which moves it from 0x27 to
  // 0x43.
  EXPECT_EQ(vi.serialNumber, Le32(boot, vc.type == FAT_TYPE_32 ? 0x43 : 0x27));
  ASSERT_NE(vi.fat, nullptr);
  // Parsing only supplies the FAT object; its entries come from this read. The counts and chain
  // walks below depend on it.
  ASSERT_EQ(vi.fat->ReadFat(&io, ActiveFatSector(vi)), ZK_OK);
  EXPECT_EQ(vi.GetUsedClusterCount(), fsck.used);
  EXPECT_EQ(vi.GetFreeClusterCount(), fsck.total - fsck.used);
  EXPECT_EQ(vi.GetBadClusterCount(), 0u);
  EXPECT_EQ(vi.fat->CheckStructure(), 0u);

  const u32 clusterBytes = 512u * vi.sectorsPerCluster;
  for (auto [name, size] : {std::pair<const char*, u32>{"B       BIN", 30000}, {"C       BIN", 70001}}) {
    u32 start = 0, dirSize = 0;
    ASSERT_TRUE(FindRootEntry(vi, io, name, &start, &dirSize)) << name;
    EXPECT_EQ(dirSize, size);
    u32 len = 0;
    ASSERT_EQ(vi.GetChainLength(start, &len), ZK_OK) << name;
    // Rounded up to whole clusters: with 4 sectors per cluster (2048 bytes), 30000 bytes take 15
    // clusters and 70001 bytes take 35.
    EXPECT_EQ(len, (size + clusterBytes - 1) / clusterBytes) << name;
    EXPECT_TRUE(vi.fat->IsChainHead(start)) << name;
    // 0 stands for no predecessor, which is what the head of a chain must give.
    EXPECT_EQ(vi.GetPrevCluster(start), 0u);
    u32 second = vi.GetNextCluster(start);
    // Keeps an end mark from being looked up as a cluster number. With at most 8 sectors per
    // cluster in these cases, 30000 bytes still need 8 clusters, so both files do have a second
    // cluster.
    if (second < FAT_BAD_CLUSTER) {
      EXPECT_EQ(vi.GetPrevCluster(second), start);
    }
  }
  // On FAT32 the root directory is itself a chain in the FAT and owns at least one cluster.
  if (vc.type == FAT_TYPE_32) {
    u32 len = 0;
    EXPECT_EQ(vi.GetChainLength(vi.rootCluster, &len), ZK_OK);
    EXPECT_GE(len, 1u);
  }

  // Every copy written back whole, then updated: byte-identical.
  const u32 fatSectors = vi.fatCount * vi.sectorsPerFat;
  // This snapshot spans every FAT copy and serves again at the end of the test. The next one runs
  // from sector 0 of the image to the end of the volume, so a stray write outside the FATs would
  // show as well.
  std::string before = ReadSectors(img, kStart + vi.firstFatSector, fatSectors);
  std::string everything = ReadSectors(img, 0, static_cast<u32>(kStart + vc.sectors));
  // Copy i starts i * sectorsPerFat sectors after the first. All copies are written from the one
  // that was loaded, so the comparison below also requires the copies to have been equal.
  for (u32 i = 0; i < vi.fatCount; ++i)
    ASSERT_EQ(vi.fat->WriteEntireFat(&io, vi.fatType, vi.firstFatSector + i * vi.sectorsPerFat, vi.sectorsPerFat), ZK_OK);
  // Without this check the comparison below would also pass if nothing had been written at all.
  EXPECT_GT(io.writes(), 0u);
  EXPECT_TRUE(ReadSectors(img, kStart + vi.firstFatSector, fatSectors) == before);
  // The last argument is true for the final copy only. With a single FAT that is already the first
  // call. No entry has changed since the load, so the image must stay as it was.
  for (u32 i = 0; i < vi.fatCount; ++i)
    ASSERT_EQ(vi.fat->UpdateFat(&io, vi.firstFatSector + i * vi.sectorsPerFat, i + 1 == vi.fatCount), ZK_OK);
  EXPECT_TRUE(ReadSectors(img, 0, static_cast<u32>(kStart + vc.sectors)) == everything);

  // One free cluster marked bad in every copy: fsck.fat sees one cluster fewer free.
  u32 freeCluster = vi.FirstFreeCluster();
  ASSERT_GE(freeCluster, 2u);
  ASSERT_LE(freeCluster, vi.MaxCluster());
  // The search includes the cluster it starts from.
  EXPECT_EQ(vi.FindFreeCluster(freeCluster), freeCluster);
  // The mark is given in its 28-bit form whatever the FAT type. Storing it as 0xFF7 or 0xFFF7 on
  // the narrower types is left to the class, and the read below must give FAT_BAD_CLUSTER_SET for
  // all three.
  vi.SetNextCluster(freeCluster, 0x0FFFFFF7);
  EXPECT_EQ(vi.GetBadClusterCount(), 1u);
  // The range starts just past the marked cluster, so a count of 0 shows that no neighbouring
  // entry was disturbed. That matters on FAT12, where two entries share a byte.
  EXPECT_EQ(vi.CountBadClusters(freeCluster + 1, vi.MaxCluster()), 0u);
  EXPECT_EQ(vi.GetNextCluster(freeCluster), FAT_BAD_CLUSTER_SET);
  for (u32 i = 0; i < vi.fatCount; ++i)
    ASSERT_EQ(vi.fat->UpdateFat(&io, vi.firstFatSector + i * vi.sectorsPerFat, i + 1 == vi.fatCount), ZK_OK);
  FsckFatCounts after;
  ASSERT_TRUE(FsckFatCountsOf(img, kStart, vc.sectors, after)) << after.output;
  // fsck.fat counts a bad cluster as used, and GetUsedClusterCount is held to the same rule
  // further down.
  EXPECT_EQ(after.used, fsck.used + 1) << after.output;
  // FAT32 also keeps a free-cluster count in its FSInfo sector, while the updates above are
  // addressed to the FAT copies. The exit status is therefore checked for FAT12 and FAT16 only.
  if (vc.type != FAT_TYPE_32) {
    EXPECT_EQ(after.status, 0) << after.output;
  }
  // A fresh load reads the bad value back in this width.
  FAT_VOLUME_INFO again;
  ASSERT_EQ(Parse(again, boot), ZK_OK);
  ASSERT_EQ(again.fat->ReadFat(&io, ActiveFatSector(again)), ZK_OK);
  EXPECT_EQ(again.GetNextCluster(freeCluster), FAT_BAD_CLUSTER_SET);
  EXPECT_EQ(again.GetUsedClusterCount(), fsck.used + 1);
  // And back: the FAT area is as mkfs.fat and mtools left it.
  vi.SetNextCluster(freeCluster, 0);
  for (u32 i = 0; i < vi.fatCount; ++i)
    ASSERT_EQ(vi.fat->UpdateFat(&io, vi.firstFatSector + i * vi.sectorsPerFat, i + 1 == vi.fatCount), ZK_OK);
  EXPECT_TRUE(ReadSectors(img, kStart + vi.firstFatSector, fatSectors) == before);
}

// The second case lies close under the FAT12 limit: 16384 sectors at 4 per cluster are 4096
// clusters before the reserved, FAT and root sectors are taken off, which brings the count below
// 4085. The case with "-f 1" has a single FAT copy, so loops over the copies run once.
INSTANTIATE_TEST_SUITE_P(
    Mkfs, FatRealVolume,
    ::testing::Values(VolumeCase{"-F 12 -s 1", 4000, FAT_TYPE_12}, VolumeCase{"-F 12 -s 4", 16384, FAT_TYPE_12},
                      VolumeCase{"-F 16 -s 2", 32768, FAT_TYPE_16}, VolumeCase{"-F 16 -s 8", 65536, FAT_TYPE_16},
                      VolumeCase{"-F 16 -s 1 -f 1", 20000, FAT_TYPE_16},
                      VolumeCase{"-F 32 -s 1", 81920, FAT_TYPE_32}, VolumeCase{"-F 32 -s 2", 140000, FAT_TYPE_32}),
    [](const ::testing::TestParamInfo<VolumeCase>& i) { return "case" + std::to_string(i.index); });

// 4,085 clusters is FAT16 (dosfstools, mtools and Linux agree); entries are 16 bits.
TEST(FatBoundary, Fat16Of4085ClustersReadsAndWrites16BitEntries) {
  TempDir dir;
  std::string img = dir.File("disk.img");
  const u64 sectors = 4168;
  ASSERT_TRUE(MakeFatPartition(img, kStart, sectors, "-F 16 -s 1"));
  std::string boot = ReadSectors(img, kStart, 1);
  u32 total = Le16(boot, 0x13);
  // Guards the subtraction below: a volume that kept its size in the 32-bit field would have 0
  // here, and total - 8 would wrap.
  ASSERT_GT(total, 8u);
  // With one sector per cluster, each sector taken off the total removes one cluster, so 8 fewer
  // sectors leave the 4085 that fsck.fat has to confirm. The FATs keep the size mkfs.fat gave
  // them.
  Put16(boot, 0x13, total - 8);
  // fsck.fat reads the image, so the patched sector has to be on disk; Parse works from the string
  // in memory.
  ASSERT_TRUE(WriteSectors(img, kStart, boot));
  FsckFatCounts fsck;
  ASSERT_TRUE(FsckFatCountsOf(img, kStart, sectors, fsck)) << fsck.output;
  ASSERT_EQ(fsck.total, 4085u) << fsck.output;
  ASSERT_EQ(fsck.bits, 16u);

  FAT_VOLUME_INFO vi;
  ASSERT_EQ(Parse(vi, boot), ZK_OK);
  EXPECT_EQ(vi.clusterCount, 4085u);
  EXPECT_EQ(vi.fatType, FAT_TYPE_16);
  ASSERT_EQ(vi.fat->GetFatType(), FAT_TYPE_16);
  ImageSectorIo io(img, kStart, sectors);
  ASSERT_EQ(vi.fat->ReadFat(&io, vi.firstFatSector), ZK_OK);
  EXPECT_EQ(vi.GetUsedClusterCount(), fsck.used);
  // A chain written at the top of the volume lands as 16-bit entries.
  u32 top = vi.MaxCluster();
  // Here top is 4086, so the chain is 4085 -> 4086 -> end.
  vi.SetNextCluster(top - 1, top, true);
  vi.SetNextCluster(top, 0x0FFFFFFF);
  for (u32 i = 0; i < vi.fatCount; ++i)
    ASSERT_EQ(vi.fat->UpdateFat(&io, vi.firstFatSector + i * vi.sectorsPerFat, i + 1 == vi.fatCount), ZK_OK);
  std::string fat = ReadSectors(img, kStart + vi.firstFatSector, vi.sectorsPerFat);
  // 16-bit entries put cluster 4085 at byte 8170 of the FAT; 12-bit entries would put it at byte
  // 6127. The 28-bit end mark must come out as 0xFFFF.
  EXPECT_EQ(Le16(fat, (top - 1) * 2), top);
  EXPECT_EQ(Le16(fat, top * 2), 0xFFFFu);
  EXPECT_EQ(ReadSectors(img, kStart + vi.firstFatSector + vi.sectorsPerFat, vi.sectorsPerFat), fat);
  FsckFatCounts after;
  // No directory entry points at the new chain, so fsck.fat treats its clusters as lost and
  // reports them.
  ASSERT_TRUE(FsckFatCountsOf(img, kStart, sectors, after));
  // fsck.fat finds the two-cluster chain at the top only when it reads 16-bit entries.
  EXPECT_NE(after.output.find("Reclaimed 2 unused clusters"), std::string::npos) << after.output;

  // 4,084 clusters is FAT12.
  std::string small = boot;
  // One sector less than the total above, hence one cluster less. This sector is only parsed, not
  // written to the image.
  Put16(small, 0x13, total - 9);
  FAT_VOLUME_INFO vi12;
  ASSERT_EQ(Parse(vi12, small), ZK_OK);
  EXPECT_EQ(vi12.clusterCount, 4084u);
  EXPECT_EQ(vi12.fatType, FAT_TYPE_12);
}

// A small sectors-per-FAT does not make a volume of 4,085 or more clusters FAT12.
TEST(FatBoundary, ClusterCountDecidesNotFatSize) {
  TempDir dir;
  std::string img = dir.File("disk.img");
  ASSERT_TRUE(MakeFatPartition(img, kStart, 16384, "-F 12 -s 4"));
  std::string boot = ReadSectors(img, kStart, 1);
  FAT_VOLUME_INFO vi;
  ASSERT_EQ(Parse(vi, boot), ZK_OK);
  ASSERT_EQ(vi.fatType, FAT_TYPE_12);
  // 12 sectors hold 4096 entries of 12 bits but only 3072 of 16 bits, fewer than the 4087 that a
  // volume of 4085 clusters needs. The refusal below rests on this.
  ASSERT_LE(vi.sectorsPerFat, 12u);
  // One sector per cluster: more than 4,085 clusters although the FAT is small.
  // That makes it FAT16, whose entries this FAT cannot hold: refused, as
  // dosfstools refuses it, rather than read as FAT12.
  std::string bigger = boot;
  bigger[0x0D] = 1;
  FAT_VOLUME_INFO v2;
  EXPECT_EQ(Parse(v2, bigger), ZK_BOOT_SECTOR);
  EXPECT_EQ(v2.fat, nullptr);
  // The same with a FAT large enough for 16-bit entries: FAT16.
  std::string grown = boot;
  grown[0x0D] = 1;
  // 40 sectors hold 10240 entries of 16 bits, enough to map more than 4085 clusters.
  Put16(grown, 0x16, 40);
  FAT_VOLUME_INFO v3;
  ASSERT_EQ(Parse(v3, grown), ZK_OK);
  EXPECT_EQ(v3.fatType, FAT_TYPE_16);
  EXPECT_GE(v3.clusterCount, 4085u);
}

namespace {

// One row of the refusal table. fat32 chooses which good boot sector is copied before mutate
// changes it; mutate is a plain function pointer, so the lambdas in the table cannot capture
// anything.
struct Hostile {
  const char* name;
  bool fat32;
  void (*mutate)(std::string&);
  ZKSTATUS expect;
};

}  // namespace

// Hostile boot sectors are refused without a crash, a hang or a write.
TEST(FatHostile, BootSectorsAreRefused) {
  TempDir dir;
  std::string img16 = dir.File("d16.img"), img32 = dir.File("d32.img");
  ASSERT_TRUE(MakeFatPartition(img16, kStart, 32768, "-F 16 -s 2"));
  ASSERT_TRUE(MakeFatPartition(img32, kStart, 81920, "-F 32 -s 1"));
  const std::string b16 = ReadSectors(img16, kStart, 1), b32 = ReadSectors(img32, kStart, 1);
  // Each row breaks one aspect of a good sector. In totalAtData, 1 + 2 * sectors per FAT + 32
  // counts one reserved sector, two FATs and 32 root sectors, which leaves no data sector. In
  // activeBeyond32, 0x83 turns mirroring off and selects copy 3 on a volume with two FATs.
  const Hostile cases[] = {
      {"bps0", false, [](std::string& s) { Put16(s, 0x0B, 0); }, ZK_BOOT_SECTOR},
      {"bps1024", false, [](std::string& s) { Put16(s, 0x0B, 1024); }, ZK_BOOT_SECTOR},
      {"bps4096_32", true, [](std::string& s) { Put16(s, 0x0B, 4096); }, ZK_BOOT_SECTOR},
      {"spc0", false, [](std::string& s) { s[0x0D] = 0; }, ZK_BOOT_SECTOR},
      {"spc0_32", true, [](std::string& s) { s[0x0D] = 0; }, ZK_BOOT_SECTOR},
      {"reserved0", false, [](std::string& s) { Put16(s, 0x0E, 0); }, ZK_BOOT_SECTOR},
      {"reserved0_32", true, [](std::string& s) { Put16(s, 0x0E, 0); }, ZK_BOOT_SECTOR},
      {"fats0", false, [](std::string& s) { s[0x10] = 0; }, ZK_BOOT_SECTOR},
      {"fats0_32", true, [](std::string& s) { s[0x10] = 0; }, ZK_BOOT_SECTOR},
      {"spf32_0", true, [](std::string& s) { Put32(s, 0x24, 0); }, ZK_BOOT_SECTOR},
      {"root0", true, [](std::string& s) { Put32(s, 0x2C, 0); }, ZK_BOOT_SECTOR},
      {"root1", true, [](std::string& s) { Put32(s, 0x2C, 1); }, ZK_BOOT_SECTOR},
      {"rootBeyond", true, [](std::string& s) { Put32(s, 0x2C, 0x0FFFFFF0); }, ZK_BOOT_SECTOR},
      {"rootAllOnes", true, [](std::string& s) { Put32(s, 0x2C, 0xFFFFFFFF); }, ZK_BOOT_SECTOR},
      {"totalTiny", false, [](std::string& s) { Put16(s, 0x13, 10); }, ZK_BOOT_SECTOR},
      {"totalAtData", false, [](std::string& s) { Put16(s, 0x13, 1 + 2 * Le16(s, 0x16) + 32); }, ZK_BOOT_SECTOR},
      {"totalZeroBoth", false, [](std::string& s) { Put16(s, 0x13, 0); Put32(s, 0x20, 0); }, ZK_BOOT_SECTOR},
      {"totalTiny32", true, [](std::string& s) { Put32(s, 0x20, 100); }, ZK_BOOT_SECTOR},
      {"hugeSpf32", true, [](std::string& s) { Put32(s, 0x24, 0x7FFFFFFF); }, ZK_BOOT_SECTOR},
      {"noSignature", false, [](std::string& s) { s[510] = 0; }, ZK_BOOT_SECTOR},
      {"noSignature32", true, [](std::string& s) { s[511] = 0; }, ZK_BOOT_SECTOR},
      {"version32", true, [](std::string& s) { Put16(s, 0x2A, 1); }, ZK_VERSION},
      {"activeBeyond32", true, [](std::string& s) { Put16(s, 0x28, 0x83); }, ZK_BOOT_SECTOR},
      {"allZero", false, [](std::string& s) { s.assign(512, '\0'); }, ZK_BOOT_SECTOR},
  };
  // The mutations are made on copies in memory, so both image files must have the same hash at the
  // end.
  const std::string sum16 = Sha256(img16), sum32 = Sha256(img32);
  for (const Hostile& h : cases) {
    std::string s = h.fat32 ? b32 : b16;
    h.mutate(s);
    FAT_VOLUME_INFO vi;
    EXPECT_EQ(Parse(vi, s), h.expect) << h.name;
    // The ZK_VERSION row is checked for its status alone; what the record holds afterwards is
    // checked for ZK_BOOT_SECTOR refusals.
    if (h.expect == ZK_BOOT_SECTOR) {
      EXPECT_EQ(vi.fat, nullptr) << h.name;
      // A record that held a volume keeps it.
      FAT_VOLUME_INFO held;
      ASSERT_EQ(Parse(held, h.fat32 ? b32 : b16), ZK_OK);
      // The pointer is compared, not the content: a refused parse has to leave the very same FAT
      // object in place, not an equal one built anew.
      FAT_BLOCKS* fat = held.fat;
      const u32 clusters = held.clusterCount, total = held.totalSectors;
      EXPECT_EQ(Parse(held, s), h.expect) << h.name;
      EXPECT_EQ(held.fat, fat) << h.name;
      EXPECT_EQ(held.clusterCount, clusters) << h.name;
      EXPECT_EQ(held.totalSectors, total) << h.name;
      EXPECT_EQ(held.bytesPerSector, 512u) << h.name;
    }
  }
  FAT_VOLUME_INFO vi;
  EXPECT_EQ(vi.ParseBootSector(nullptr), ZK_BAD_PARAMETER);
  EXPECT_EQ(Sha256(img16), sum16);
  EXPECT_EQ(Sha256(img32), sum32);
}

// Each refusal says which field refused it; a sector that parses names none. A
// FAT32 volume below 32 MiB as mkfs.fat writes it (its size in the 16-bit count
// alone) is refused for that count.
TEST(FatHostile, RefusalsNameTheirCause) {
  TempDir dir;
  std::string img16 = dir.File("d16.img"), img32 = dir.File("d32.img"), small = dir.File("small32.img");
  ASSERT_TRUE(MakeFatPartition(img16, kStart, 32768, "-F 16 -s 2"));
  ASSERT_TRUE(MakeFatPartition(img32, kStart, 81920, "-F 32 -s 1"));
  // 40960 sectors fit in the 16-bit count, unlike the 81920 of the other FAT32 volume, whose size
  // has to be in the 32-bit field. That is why small32 and zeroBoth32, both with 0 at byte 0x20,
  // must give different causes.
  ASSERT_TRUE(MakeFatPartition(small, kStart, 40960, "-F 32"));
  const std::string b16 = ReadSectors(img16, kStart, 1), b32 = ReadSectors(img32, kStart, 1);
  const std::string bSmall = ReadSectors(small, kStart, 1);
  struct {
    const char* name;
    const std::string* sector;
    void (*mutate)(std::string&);
    const char* cause;   // a part of it; nullptr: parsed
  } cases[] = {
      {"fat16", &b16, [](std::string&) {}, nullptr},
      {"fat32", &b32, [](std::string&) {}, nullptr},
      {"small32", &bSmall, [](std::string&) {}, "32-bit sector count (byte 0x20) is 0"},
      {"small32Sized", &bSmall, [](std::string& s) { Put32(s, 0x20, 40960); }, nullptr},
      {"zeroBoth32", &b32, [](std::string& s) { Put32(s, 0x20, 0); }, "no data area"},
      {"bps1024", &b16, [](std::string& s) { Put16(s, 0x0B, 1024); }, "bytes per sector"},
      {"spc0", &b16, [](std::string& s) { s[0x0D] = 0; }, "sectors per cluster"},
      {"fats0", &b32, [](std::string& s) { s[0x10] = 0; }, "number of FATs"},
      {"noSignature", &b16, [](std::string& s) { s[510] = 0; }, "boot signature"},
      {"root1", &b32, [](std::string& s) { Put32(s, 0x2C, 1); }, "root directory cluster"},
      {"version32", &b32, [](std::string& s) { Put16(s, 0x2A, 1); }, "version"},
      {"activeBeyond32", &b32, [](std::string& s) { Put16(s, 0x28, 0x83); }, "active FAT"},
  };
  for (const auto& c : cases) {
    std::string s = *c.sector;
    c.mutate(s);
    FAT_VOLUME_INFO vi;
    // Starts as neither nullptr nor a real cause, so both outcomes show that the parser set it:
    // success must clear it, and a refusal must replace it with text containing the expected part.
    const char* why = "unset";
    const ZKSTATUS rc = vi.ParseBootSector(reinterpret_cast<const u8*>(s.data()), &why);
    if (!c.cause) {
      EXPECT_EQ(rc, ZK_OK) << c.name;
      EXPECT_EQ(why, nullptr) << c.name;
    } else {
      EXPECT_NE(rc, ZK_OK) << c.name;
      // Stops here on nullptr, because building a std::string from it below would be undefined.
      ASSERT_NE(why, nullptr) << c.name;
      EXPECT_NE(std::string(why).find(c.cause), std::string::npos) << c.name << ": " << why;
    }
  }
}

// mkfs.fat -S 4096 makes 4096-byte sectors: refused.
TEST(FatHostile, FourKSectorVolumeIsRefused) {
  for (const char* args : {"-F 32 -S 4096", "-F 16 -S 4096 -s 1"}) {
    TempDir dir;
    std::string img = dir.File("disk.img"), part = dir.File("part.img");
    // The second partition in this layout starts at sector 4096 and has to stay equal to kStart,
    // since the volume is pasted there. The image has 2048 sectors to spare behind it.
    ASSERT_TRUE(MakeImage(img, (kStart + 65536 + 2048) * 512, "label: dos\n2048,2048,83\n4096,65536,c\n"));
    ASSERT_TRUE(WriteFile(part, ""));
    // mkfs.fat takes the volume size from the file, so the empty file is first extended to 65536 *
    // 512 bytes, or 32 MiB.
    RunOk("truncate -s " + std::to_string(65536 * 512) + " " + Quote(part));
    RunOk("mkfs.fat " + std::string(args) + " " + Quote(part) + " >/dev/null 2>&1");
    ASSERT_TRUE(PastePartition(img, kStart, part));
    std::string boot = ReadSectors(img, kStart, 1);
    // Makes sure mkfs.fat really wrote 4096-byte sectors; otherwise the refusal below could have
    // another cause.
    ASSERT_EQ(Le16(boot, 0x0B), 4096u) << args;
    const std::string sum = Sha256(img);
    FAT_VOLUME_INFO vi;
    EXPECT_EQ(Parse(vi, boot), ZK_BOOT_SECTOR) << args;
    EXPECT_EQ(vi.fat, nullptr);
    EXPECT_EQ(Sha256(img), sum);
  }
}

// A FAT32 root directory whose chain loops: the walk stops with 2004.
TEST(FatHostile, CyclicRootChainIsBounded) {
  TempDir dir;
  std::string img = dir.File("disk.img");
  ASSERT_TRUE(MakeFatPartition(img, kStart, 81920, "-F 32 -s 1"));
  std::string boot = ReadSectors(img, kStart, 1);
  FAT_VOLUME_INFO vi;
  ASSERT_EQ(Parse(vi, boot), ZK_OK);
  // root -> 3 -> 4 -> root, in every FAT copy.
  std::string fat = ReadSectors(img, kStart + vi.firstFatSector, 1);
  // Only the first FAT sector is patched, which holds entries 0 to 127 at 4 bytes each, so the
  // root cluster has to be below 128. mkfs.fat puts it at 2, which makes the loop 2 -> 3 -> 4 ->
  // 2, stored at bytes 8, 12 and 16.
  Put32(fat, vi.rootCluster * 4, 3);
  Put32(fat, 3 * 4, 4);
  Put32(fat, 4 * 4, vi.rootCluster);
  for (u32 i = 0; i < vi.fatCount; ++i) ASSERT_TRUE(WriteSectors(img, kStart + vi.firstFatSector + i * vi.sectorsPerFat, fat));
  ImageSectorIo io(img, kStart, 81920);
  ASSERT_EQ(vi.fat->ReadFat(&io, ActiveFatSector(vi)), ZK_OK);
  // A value other than 0, so the check below shows that the failed walk reset the length.
  u32 len = 7;
  EXPECT_EQ(vi.GetChainLength(vi.rootCluster, &len), ZK_INVALID_CLUSTER);
  EXPECT_EQ(len, 0u);
  EXPECT_EQ(io.writes(), 0u);
  EXPECT_EQ(vi.fat->GetChainCount(), 0u);   // a pure cycle has no head
}

TEST(FatGeometry, EdgeRules) {
  TempDir dir;
  std::string img = dir.File("disk.img");
  ASSERT_TRUE(MakeFatPartition(img, kStart, 81920, "-F 32 -s 1"));
  std::string boot = ReadSectors(img, kStart, 1);
  FAT_VOLUME_INFO vi;
  ASSERT_EQ(Parse(vi, boot), ZK_OK);
  EXPECT_EQ(vi.fatMirroring, 1u);
  EXPECT_EQ(vi.activeFat, 0u);
  EXPECT_EQ(vi.RootDirSectors(), 0u);
  u32 first = vi.FirstDataSect();
  EXPECT_EQ(first, vi.firstFatSector + 2 * vi.sectorsPerFat);
  // 0 is the answer for any sector ahead of the data area, up to the one just before cluster 2.
  EXPECT_EQ(vi.SectorToCluster(0), 0u);
  EXPECT_EQ(vi.SectorToCluster(first - 1), 0u);
  EXPECT_EQ(vi.SectorToCluster(first), 2u);
  // Clusters 0 and 1 have no data sectors, and cluster - 2 would wrap for them, so both map to the
  // start of the root directory.
  EXPECT_EQ(vi.ClusterToSector(0), vi.FirstRootSect());
  EXPECT_EQ(vi.ClusterToSector(1), vi.FirstRootSect());
  // One sector per cluster and numbering from 2: cluster 5 starts (5 - 2) * 1 sectors into the
  // data area.
  EXPECT_EQ(vi.ClusterToSector(5), first + 3);
  EXPECT_EQ(vi.fsInfoSector, Le16(boot, 0x30));
  EXPECT_EQ(vi.backupBootSector, 6u);
  // Mirroring off, copy 1 active.
  std::string off = boot;
  // Bit 7 of this field turns mirroring off and the low bits number the active copy, so 0x81
  // selects copy 1.
  Put16(off, 0x28, 0x81);
  FAT_VOLUME_INFO v1;
  ASSERT_EQ(Parse(v1, off), ZK_OK);
  EXPECT_EQ(v1.fatMirroring, 0u);
  EXPECT_EQ(v1.activeFat, 1u);
  EXPECT_EQ(v1.fat32ExtFlags, 0x81u);
}

TEST(FatGeometry, Fat16TotalsAndSectorArithmetic) {
  TempDir dir;
  std::string img = dir.File("disk.img");
  ASSERT_TRUE(MakeFatPartition(img, kStart, 32768, "-F 16 -s 4"));
  std::string boot = ReadSectors(img, kStart, 1);
  FAT_VOLUME_INFO vi;
  ASSERT_EQ(Parse(vi, boot), ZK_OK);
  const u32 count = vi.clusterCount;
  EXPECT_EQ(vi.rootCluster, 0u);
  EXPECT_EQ(vi.RootDirSectors(), 32u);   // 512 entries
  EXPECT_EQ(vi.FirstRootSect(), vi.firstFatSector + 2 * vi.sectorsPerFat);
  EXPECT_EQ(vi.FirstDataSect(), vi.FirstRootSect() + 32);
  u32 first = vi.FirstDataSect();
  // With 4 sectors per cluster, sectors first + 4 to first + 7 belong to cluster 3.
  EXPECT_EQ(vi.SectorToCluster(first + 5), 3u);
  // This one rounds up: the first sector of a cluster gives that cluster, a sector inside it gives
  // the next, and a sector ahead of the data area gives 0.
  EXPECT_EQ(vi.SectorToNextCluster(first + 4), 3u);
  EXPECT_EQ(vi.SectorToNextCluster(first + 5), 4u);
  EXPECT_EQ(vi.SectorToNextCluster(first - 1), 0u);
  // A 16-bit total of 0 takes the 32-bit one.
  std::string big = boot;
  // Takes the total from whichever field mkfs.fat filled, so moving it to the 32-bit field leaves
  // the geometry unchanged.
  u32 total = Le16(boot, 0x13) ? Le16(boot, 0x13) : Le32(boot, 0x20);
  Put16(big, 0x13, 0);
  Put32(big, 0x20, total);
  FAT_VOLUME_INFO v2;
  ASSERT_EQ(Parse(v2, big), ZK_OK);
  EXPECT_EQ(v2.totalSectors, total);
  EXPECT_EQ(v2.clusterCount, count);
  // A total beyond what the FAT maps is lowered to it.
  Put32(big, 0x20, 0xF0000000u);
  FAT_VOLUME_INFO v3;
  ASSERT_EQ(Parse(v3, big), ZK_OK);
  // Two bytes per entry, and the first two entries belong to no cluster. A FAT of 32 sectors would
  // map 8192 entries, so 8190 clusters and 32760 data sectors.
  u32 mapped = v3.sectorsPerFat * 512 / 2;
  EXPECT_EQ(v3.totalSectors, v3.FirstDataSect() + (mapped - 2) * v3.sectorsPerCluster);
  EXPECT_EQ(v3.clusterCount, mapped - 2);
  EXPECT_EQ(v3.fat->GetEntryCount(), mapped);
}

TEST(FatGeometry, PartitionTypeBytes) {
  // reach chooses between the type-byte families: false gives the LBA types 0x0E and 0x0C, except
  // for FAT16 below 65536 sectors, which gets 0x04 either way. The rows also pin the FAT32 limit:
  // 65525 clusters still give 0x06, and 65526 give 0x0B or 0x0C.
  struct Row { u32 clusters; u32 total; bool reach; u8 type; u8 kind; };
  const Row rows[] = {
      {4084, 40000, true, 0x01, 1},  {4084, 40000, false, 0x0E, 1},
      {4085, 40000, true, 0x04, 1},  {4085, 40000, false, 0x04, 1},   // FAT16 below 65,536 sectors
      {30000, 65535, false, 0x04, 1}, {30000, 65536, true, 0x06, 1},
      {30000, 65536, false, 0x0E, 1}, {65525, 1000000, true, 0x06, 1},
      {65526, 1000000, true, 0x0B, 15}, {65526, 1000000, false, 0x0C, 15},
  };
  for (const Row& r : rows) {
    // Starts at 0, which no row expects, so a kind that was not set is noticed.
    u8 kind = 0;
    EXPECT_EQ(FatPartitionTypeByte(r.clusters, r.total, r.reach, &kind), r.type) << r.clusters << " " << r.total;
    EXPECT_EQ(kind, r.kind) << r.clusters;
  }
}

TEST(FatGeometry, SizingRoutines) {
  // Slot i collects each size rounded up to a multiple of 2^i. Size 5 adds 5, 6, 8, 8, 16, 32, 64
  // and 128, size 0 adds nothing, and 128 adds 128 to every slot, so slot 2 ends at 8 + 128 = 136.
  u32 sizes[8] = {};
  AddRoundedSizes(5, sizes);
  AddRoundedSizes(0, sizes);
  AddRoundedSizes(128, sizes);
  const u32 expect[8] = {133, 134, 136, 136, 144, 160, 192, 256};
  for (int i = 0; i < 8; ++i) EXPECT_EQ(sizes[i], expect[i]) << i;
  u32 more[8] = {1, 1, 1, 1, 1, 1, 1, 1};
  // The sum goes into the first array: slot 7 was 256 and becomes 257.
  AddSizeVectors(sizes, more, 8);
  EXPECT_EQ(sizes[7], 257u);
  // The logarithm is rounded down, so 3 gives 1, and 0 has a defined result of 0.
  EXPECT_EQ(Log2OfClusterSize(0), 0u);
  EXPECT_EQ(Log2OfClusterSize(1), 0u);
  EXPECT_EQ(Log2OfClusterSize(2), 1u);
  EXPECT_EQ(Log2OfClusterSize(3), 1u);
  EXPECT_EQ(Log2OfClusterSize(64), 6u);
  EXPECT_EQ(Log2OfClusterSize(128), 7u);
}

namespace {

// Sectors in memory for the mutation test; reads past the end fail with 56.
class SmallIo : public FAT_SECTOR_IO {
 public:
  explicit SmallIo(const std::string& bytes) : data(bytes) {}
  ZKSTATUS Read(u32 sector, void* buffer, u32 count) override {
    // Widened to 64 bits before the addition, so a sector number near 2^32 from a mutated boot
    // sector cannot wrap round and pass the check. The copy below relies on this bound.
    if ((static_cast<u64>(sector) + count) * 512 > data.size()) return 56;
    std::memcpy(buffer, data.data() + static_cast<size_t>(sector) * 512, static_cast<size_t>(count) * 512);
    return ZK_OK;
  }
  // Every write is counted and fails, which lets the test assert that loading a FAT does not
  // write.
  ZKSTATUS Write(u32, const void*, u32) override {
    ++writes;
    return 56;
  }
  std::string data;
  u32 writes = 0;
};

}  // namespace

// Random BPB mutations: every accepted geometry is self-consistent, every refusal
// is 102 or 510, and loading its FAT from a short volume fails cleanly.
TEST(FatHostile, MutatedBpbsGiveConsistentGeometryOrRefusal) {
  TempDir dir;
  std::string img16 = dir.File("d16.img"), img32 = dir.File("d32.img");
  ASSERT_TRUE(MakeFatPartition(img16, kStart, 32768, "-F 16 -s 2"));
  ASSERT_TRUE(MakeFatPartition(img32, kStart, 81920, "-F 32 -s 1"));
  // Only the front of each volume is kept, which is enough for both unmodified FATs: at most 64
  // sectors each on the FAT16 volume and 640 each on the FAT32 one. A mutated layout that reaches
  // further gets error 56.
  const std::string vol16 = ReadSectors(img16, kStart, 400), vol32 = ReadSectors(img32, kStart, 1400);
  struct Field { size_t off; unsigned width; };
  const Field fields[] = {{0x0B, 2}, {0x0D, 1}, {0x0E, 2}, {0x10, 1}, {0x11, 2}, {0x13, 2}, {0x16, 2},
                          {0x20, 4}, {0x24, 4}, {0x28, 2}, {0x2A, 2}, {0x2C, 4}};
  // A fixed seed makes every run try the same mutations, so a failure can be reproduced.
  std::mt19937 rng(2024);
  u32 accepted = 0;
  for (int iter = 0; iter < 3000; ++iter) {
    bool fat32 = iter & 1;
    std::string vol = fat32 ? vol32 : vol16;
    std::string s = vol.substr(0, 512);
    // One to three changes per sector; the same field may be drawn twice, in which case the later
    // value stays. Values lean towards the edges: zero, all ones, small numbers, and otherwise any
    // 32-bit value cut to the width of the field.
    for (int k = 1 + rng() % 3; k > 0; --k) {
      const Field& f = fields[rng() % (sizeof fields / sizeof fields[0])];
      u32 v;
      switch (rng() % 4) {
        case 0: v = 0; break;
        case 1: v = 0xFFFFFFFFu; break;
        case 2: v = rng() % 16; break;
        default: v = rng();
      }
      if (f.width == 1) s[f.off] = static_cast<char>(v);
      else if (f.width == 2) Put16(s, f.off, v & 0xFFFF);
      else Put32(s, f.off, v);
    }
    FAT_VOLUME_INFO vi;
    ZKSTATUS rc = Parse(vi, s);
    ASSERT_TRUE(rc == ZK_OK || rc == ZK_BOOT_SECTOR || rc == ZK_VERSION) << rc;
    if (rc != ZK_OK) continue;
    ++accepted;
    ASSERT_EQ(vi.bytesPerSector, 512u);
    ASSERT_GT(vi.sectorsPerCluster, 0u);
    ASSERT_GT(vi.fatCount, 0u);
    ASSERT_GT(vi.firstFatSector, 0u);
    ASSERT_GT(vi.clusterCount, 0u);
    ASSERT_LT(vi.FirstDataSect(), vi.totalSectors);
    // Computed in 64 bits, as a 32-bit product could wrap and hide a cluster that lies past the
    // end of the volume.
    ASSERT_LE(static_cast<u64>(vi.FirstDataSect()) + static_cast<u64>(vi.clusterCount) * vi.sectorsPerCluster,
              vi.totalSectors);
    ASSERT_LT(vi.activeFat, vi.fatCount);
    ASSERT_EQ(vi.fatType == FAT_TYPE_12, vi.fatType != FAT_TYPE_32 && vi.clusterCount < 4085);
    // The FAT must have room for each cluster and the two reserved entries, at 12, 16 or 32 bits
    // per entry.
    ASSERT_LE(static_cast<u64>(vi.clusterCount) + 2,
              static_cast<u64>(vi.sectorsPerFat) * 512 * 8 / (vi.fatType == FAT_TYPE_12 ? 12 : vi.fatType == FAT_TYPE_16 ? 16 : 32));
    if (vi.fatType == FAT_TYPE_32) {
      ASSERT_GE(vi.rootCluster, 2u);
      ASSERT_LE(vi.rootCluster, vi.MaxCluster());
    }
    ASSERT_NE(vi.fat, nullptr);
    ASSERT_EQ(vi.fat->GetEntryCount(), vi.clusterCount + 2);
    if (vi.clusterCount > 4000000) continue;   // keeps the test small
    SmallIo io(vol);
    ZKSTATUS r = vi.fat->ReadFat(&io, vi.firstFatSector + vi.activeFat * vi.sectorsPerFat);
    // 56 is the status SmallIo gives for a read past its data, so ReadFat is expected to hand it
    // on unchanged.
    ASSERT_TRUE(r == ZK_OK || r == 56u) << r;
    if (r == ZK_OK) {
      u32 len = 0;
      // FAT12 and FAT16 have no root chain, so the walk starts at the first cluster number. The
      // entries may be unrelated bytes when the layout was mutated, so an invalid chain is
      // accepted too; what counts is that the walk ends and its length stays within the volume.
      ZKSTATUS w = vi.GetChainLength(vi.fatType == FAT_TYPE_32 ? vi.rootCluster : 2, &len);
      ASSERT_TRUE(w == ZK_OK || w == ZK_INVALID_CLUSTER);
      ASSERT_LE(len, vi.clusterCount);
      ASSERT_LE(vi.GetUsedClusterCount() + vi.GetFreeClusterCount(), vi.clusterCount);
    }
    ASSERT_EQ(io.writes, 0u);
  }
  EXPECT_GT(accepted, 50u);   // the mutations keep some volumes valid
}
