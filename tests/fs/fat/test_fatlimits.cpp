// FAT size limits: the choices FAT_LIMITS makes over given tables, and
// GetGeometryLimits on mkfs.fat volumes filled with mtools, against fsck.fat's
// cluster counts and the layouts CalcLayout makes at the bounds it offers.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "support/TestSupport.h"
#include "support/disk_Engine.h"
#include "support/fat_ImageIo.h"
#include "support/fatfiles_Volume.h"
#include "engine/core/Options.h"
#include "engine/core/Switches.h"
#include "engine/disk/Disk.h"
#include "engine/disk/PI.h"
#include "fs/fat/FatCalc.h"
#include "fs/fat/FatFs.h"
#include "fs/fat/FatLimits.h"

using namespace zktest;

namespace {

// ---- FAT_LIMITS over tables of our own ----

PART_INFO Part(u8 kind, u8 type, u32 length) {
  PART_INFO pi;
  std::memset(&pi, 0, sizeof pi);
  pi.Kind = kind;
  pi.Type = type;
  pi.StartSect = 2048;
  pi.NumSects = length;
  pi.MaxSize = 0xFFFFFFFF;
  return pi;   // no cylinder grid: no rounding
}

void Pair16(FAT_SIZE_TABLES& t, u32 i, u32 lo, u32 hi) {
  t.min16[i] = lo;
  t.max16[i] = hi;
}
void Pair32(FAT_SIZE_TABLES& t, u32 i, u32 lo, u32 hi) {
  t.min32[i] = lo;
  t.max32[i] = hi;
}

TEST(FatLimits, Fat12GrowingPastFat12BecomesFat16With2KClusters) {
  PART_INFO pi = Part(PK_FAT, 0x01, 6000);
  FAT_SIZE_TABLES t{};
  // No pair at 512 B, so 1 KB (the volume's own) is the preferred cluster size.
  for (u32 i = 1; i < 7; ++i) Pair16(t, i, 3000, 4085u * (1u << i) + 200);
  FAT_LIMITS l;
  ASSERT_EQ(l.Init(&t, 6000, 2, 512, 3, 512, &pi, false), 0u);
  EXPECT_EQ(l.GetFatType(), 1);
  EXPECT_EQ(l.GetNewClusterSize(), 1024u);
  EXPECT_FALSE(l.IsChanged());
  l.SetSize(7000, 0);   // still FAT12 at 1 KB
  EXPECT_EQ(l.GetFatType(), 1);
  EXPECT_EQ(l.GetNewClusterSize(), 1024u);
  l.SetSize(9000, 0);   // 1 KB clusters would be 4,400: FAT16, first admitting size 2 KB
  EXPECT_EQ(l.GetFatType(), 2);
  EXPECT_EQ(l.GetNewClusterSize(), 2048u);
  EXPECT_EQ(l.GetNewSize(), 9000u);
  EXPECT_TRUE(l.IsChanged());
}

TEST(FatLimits, SixtyFourKColumn) {
  struct Row {
    const char* what;
    u32 spc;
    bool preference;
    bool offered;
  } rows[] = {
      {"32 KB clusters, no preference", 64, false, false},
      {"32 KB clusters, preference set", 64, true, true},
      {"64 KB clusters already", 128, false, true},
  };
  for (const Row& r : rows) {
    ENGINE_PREFERENCES prefs{};
    prefs.SetAllow64KClusters(r.preference);
    ENGINE_PREFERENCES* saved = g_EnginePreferences;
    g_EnginePreferences = &prefs;
    PART_INFO pi = Part(PK_FAT, 0x06, 2000000);
    FAT_SIZE_TABLES t{};
    for (u32 i = 0; i < 8; ++i) {
      Pair16(t, i, 1000, 4000000);
      Pair32(t, i, 1000, 4000000);
    }
    FAT_LIMITS l;
    ASSERT_EQ(l.Init(&t, 2000000, r.spc, 512, 3, 512, &pi, false), 0u);
    g_EnginePreferences = saved;
    EXPECT_EQ(l.Tables().max16[7] != 0, r.offered) << r.what;
    EXPECT_EQ(l.Tables().max32[7], 0u) << r.what;   // never FAT32 with 64 KB
    EXPECT_EQ((l.AllowedClusterSizeMask() & 0x80) != 0, r.offered) << r.what;
  }
}

TEST(FatLimits, F4KGivesFat32FourKClusters) {
  PART_INFO pi = Part(PK_FAT32, 0x0C, 3000000);
  FAT_SIZE_TABLES t{};
  Pair32(t, 3, 600000, 3500000);
  Pair32(t, 6, 3600000, 9000000);   // only 32 KB admits 5,000,000
  SWITCH_SET* savedSet = g_switchSet;
  for (bool f4k : {false, true}) {
    SWITCH_SET set;
    g_switchSet = &set;
    if (f4k) {
      set.Enable(SW_F4K);
      ASSERT_EQ(set.Set(SW_F4K, nullptr), 0u);
    }
    FAT_LIMITS l;
    ASSERT_EQ(l.Init(&t, 3000000, 8, 512, 3, 0, &pi, false), 0u);
    l.SetSize(5000000, 0);
    EXPECT_EQ(l.GetFatType(), 3);
    EXPECT_EQ(l.GetNewClusterSize(), f4k ? 4096u : 32768u);
    EXPECT_EQ(l.GetNewRootEntries(), 0u);
    g_switchSet = savedSet;
  }
}

TEST(FatLimits, TypeAndClusterSizeChoicesFallBack) {
  PART_INFO pi = Part(PK_FAT, 0x06, 100000);
  FAT_SIZE_TABLES t{};
  Pair16(t, 2, 50000, 200000);
  Pair16(t, 3, 80000, 400000);
  FAT_LIMITS l;
  ASSERT_EQ(l.Init(&t, 100000, 4, 512, 700, 512, &pi, false), 0u);
  EXPECT_EQ(l.GetMin(), 50000u);
  EXPECT_EQ(l.GetMax(), 400000u);
  // More root entries in use than 512: the new root holds them, in whole sectors.
  l.SetSize(120000, 0);
  EXPECT_EQ(l.GetNewRootEntries(), 704u);
  // FAT32 without a FAT32 pair: the type stays, the size is the one asked for.
  l.SetFatType(3);
  EXPECT_EQ(l.GetFatType(), 2);
  EXPECT_EQ(l.GetNewSize(), 120000u);
  // A cluster size without a pair: back to the one before.
  l.SetClusterSize(512);
  EXPECT_EQ(l.GetNewClusterSize(), 2048u);
  // A cluster size whose pair does not admit the size: the size moves to its bound.
  l.SetSize(60000, 0);
  l.SetClusterSize(4096);
  EXPECT_EQ(l.GetNewClusterSize(), 4096u);
  EXPECT_EQ(l.GetNewSize(), 80000u);
  // Asked below the minimum and above the maximum.
  l.SetSize(10, 0);
  EXPECT_EQ(l.GetNewSize(), 50000u);
  l.SetSize(0xFFFFFFFF, 0);
  EXPECT_EQ(l.GetNewSize(), 400000u);
  EXPECT_EQ(l.GetNewClusterSize(), 4096u);
}

TEST(FatLimits, InitRefusesMissingArguments) {
  PART_INFO pi = Part(PK_FAT, 0x06, 1000);
  FAT_SIZE_TABLES t{};
  FAT_LIMITS l;
  EXPECT_EQ(l.Init(nullptr, 1000, 1, 512, 0, 512, &pi, false), 4u);
  EXPECT_EQ(l.Init(&t, 1000, 1, 512, 0, 512, nullptr, false), 4u);
  // No pair at all: the volume keeps its own size.
  ASSERT_EQ(l.Init(&t, 1000, 1, 512, 0, 512, &pi, false), 0u);
  l.SetSize(5000, 0);
  EXPECT_EQ(l.GetNewSize(), 1000u);
  l.SetSize(5000, 0);
  FAT_LIMITS none;
  none.SetSize(5, 0);   // no partition: nothing happens
  EXPECT_EQ(none.GetNewSize(), 0u);
}

TEST(FatLimits, SizeBoundsPerClusterSizeAreLayoutsOfTheirType) {
  PART_INFO pi = Part(PK_FAT, 0x06, 1000);
  for (u32 spc = 1; spc <= 128; spc *= 2) {
    u32 lo16 = 0, hi16 = 0, lo32 = 0, hi32 = 0;
    ASSERT_EQ(GetFatSizeBounds(&pi, spc, &lo16, &hi16, &lo32, &hi32), 0u);
    FAT_VOLUME_INFO a, b;
    ASSERT_EQ(a.CalcLayout(1, 512, lo16, spc, 0, 2, 512, false, false), 0u) << spc;
    EXPECT_EQ(a.fatType, FAT_TYPE_16) << spc;
    EXPECT_EQ(a.clusterCount, 4085u) << spc;
    ASSERT_EQ(b.CalcLayout(1, 512, hi16, spc, 0, 2, 512, false, false), 0u) << spc;
    EXPECT_EQ(b.clusterCount, 65524u) << spc;
    if (spc > 64) {
      EXPECT_EQ(lo32, 0u);
      EXPECT_EQ(hi32, 0u);
      continue;
    }
    EXPECT_GE(lo32, 66597u);
    FAT_VOLUME_INFO c;
    EXPECT_EQ(c.CalcLayout(32, 512, lo32, spc, 0, 2, 0, true, false), 0u) << spc;
    EXPECT_GT(hi32, lo32);
  }
  u32 x = 0;
  EXPECT_EQ(GetFatSizeBounds(&pi, 3, &x, &x, &x, &x), 4u);
  EXPECT_EQ(GetFatSizeBounds(nullptr, 8, &x, &x, &x, &x), 4u);
}

// ---- GetGeometryLimits on real volumes ----

struct Filled {
  FatTestVolume vol;
  u64 sizes[6] = {1, 511, 2048, 2049, 100000, 300000};
  bool Make(const char* mkfs, u32 sectors, unsigned type) {
    if (!vol.Make(mkfs, sectors, type)) return false;
    const std::string img = vol.Image();
    if (!MmdIn(img, FatTestVolume::kStart, "/SUB")) return false;
    for (u32 k = 0; k < 6; ++k) {
      const std::string host = vol.Dir().File(Cat({"f", std::to_string(k)}));
      if (!WriteFile(host, std::string(sizes[k], 'x'))) return false;
      const std::string dos = (k % 2 ? "/SUB/F" : "/F") + std::to_string(k);
      if (!McopyIn(img, FatTestVolume::kStart, host, dos)) return false;
    }
    return vol.Start();
  }
};

TEST(FatGeometryLimits, ClustersNeededFromChainsAndFromTheWalk) {
  Filled f;
  ASSERT_TRUE(f.Make("-F 16 -s 4", 40000, 0x06));
  FsckFatCounts counts;
  ASSERT_TRUE(FsckFatCountsOf(f.vol.Image(), FatTestVolume::kStart, f.vol.Sectors(), counts));
  FAT_FILESYSTEM* fs = f.vol.TakeFs();
  ASSERT_NE(fs, nullptr);
  const FAT_VOLUME_INFO* v = fs->volumeInfo;

  FAT_LIMITS chains, walk;
  ASSERT_EQ(fs->GetGeometryLimits(&chains, false, true, false), 0u);
  ASSERT_EQ(fs->GetGeometryLimits(&walk, true, true, false), 0u);
  // At the volume's own cluster size the chains need what fsck.fat counts as used.
  EXPECT_EQ(chains.Tables().needed[2], counts.used);
  // The walk: files' bytes with their slack at each size, and the directory blocks
  // (fixed root plus SUB's cluster).
  for (u32 i = 0; i < FAT_LIMIT_SIZES; ++i) {
    const u64 cb = 512ull << i;
    u64 bytes = (v->RootDirSectors() + v->sectorsPerCluster) * 512ull;
    for (u64 s : f.sizes) bytes += (s + cb - 1) / cb * cb;
    EXPECT_EQ(walk.Tables().needed[i], bytes / cb) << i;
  }
  EXPECT_EQ(walk.GetRootEntriesInUse(), 4u);   // F0, F2, F4 and SUB
  EXPECT_EQ(walk.GetFatType(), 2);
  EXPECT_EQ(walk.GetNewClusterSize(), 2048u);
  EXPECT_EQ(walk.GetOldRootEntries(), v->rootEntries);
  f.vol.ReleaseFs();
}

TEST(FatGeometryLimits, OfferedBoundsHoldTheDataAsLayouts) {
  Filled f;
  ASSERT_TRUE(f.Make("-F 16 -s 4", 40000, 0x06));
  FAT_FILESYSTEM* fs = f.vol.TakeFs();
  ASSERT_NE(fs, nullptr);
  FAT_LIMITS l;
  ASSERT_EQ(fs->GetGeometryLimits(&l, true, false, false), 0u);
  const FAT_SIZE_TABLES& t = l.Tables();
  u32 pairs = 0;
  for (u32 i = 0; i < FAT_LIMIT_SIZES; ++i) {
    const u32 spc = 1u << i;
    for (bool fat32 : {false, true}) {
      const u32 lo = fat32 ? t.min32[i] : t.min16[i];
      const u32 hi = fat32 ? t.max32[i] : t.max16[i];
      if (!lo) continue;
      ++pairs;
      // The smallest size offered makes a layout with room for the data.
      FAT_VOLUME_INFO small;
      ASSERT_EQ(small.CalcLayout(1, 512, lo, spc, 0, 2, 512, fat32, false), 0u) << i << " " << lo;
      EXPECT_GE(small.clusterCount, t.needed[i]) << i;
      if (fat32) {
        // At least 514 FAT sectors' worth of clusters.
        EXPECT_GE(lo, 32u + 2 * 514 + spc * 514u * 128) << i;
        EXPECT_EQ(hi != 0xFFFFFFFF, i != 6) << i;
      } else {
        FAT_VOLUME_INFO large;
        EXPECT_EQ(large.CalcLayout(1, 512, hi, spc, 0, 2, 512, false, false), 0u) << i << " " << hi;
      }
    }
  }
  EXPECT_GT(pairs, 4u);
  EXPECT_EQ(t.max32[7], 0u);
  f.vol.ReleaseFs();
}

TEST(FatGeometryLimits, NoFat32OnPartitionsTyped0x12) {
  Filled f;
  ASSERT_TRUE(f.Make("-F 16 -s 4", 40000, 0x12));
  FAT_FILESYSTEM* fs = f.vol.TakeFs();
  ASSERT_NE(fs, nullptr);
  FAT_LIMITS l;
  ASSERT_EQ(fs->GetGeometryLimits(&l, false, false, false), 0u);
  for (u32 i = 0; i < FAT_LIMIT_SIZES; ++i) EXPECT_EQ(l.Tables().max32[i], 0u) << i;
  EXPECT_NE(l.Tables().max16[2], 0u);
  f.vol.ReleaseFs();
}

TEST(FatGeometryLimits, NearlyFullSmallFat12OffersNoFat32) {
  // Room for the system areas below the 32 reserved sectors of a FAT32 volume must
  // not wrap into a huge FAT.
  FatTestVolume vol;
  // One file leaves 7 clusters free.
  ASSERT_TRUE(vol.Make("-F 12 -s 1 -R 1 -f 2 -r 512", 2000, 0x01));
  FsckFatCounts counts;
  ASSERT_TRUE(FsckFatCountsOf(vol.Image(), FatTestVolume::kStart, vol.Sectors(), counts));
  const std::string host = vol.Dir().File("big");
  ASSERT_TRUE(WriteFile(host, std::string((counts.total - 7) * 512, 'b')));
  ASSERT_TRUE(McopyIn(vol.Image(), FatTestVolume::kStart, host, "/BIG"));
  ASSERT_TRUE(vol.Start());
  FAT_FILESYSTEM* fs = vol.TakeFs();
  ASSERT_NE(fs, nullptr);
  ASSERT_LT(fs->volumeInfo->GetFreeClusterCount() + fs->volumeInfo->FirstDataSect(), 64u);
  FAT_LIMITS l;
  ASSERT_EQ(fs->GetGeometryLimits(&l, false, false, false), 0u);
  for (u32 i = 0; i < FAT_LIMIT_SIZES; ++i) EXPECT_EQ(l.Tables().max32[i], 0u) << i;
  vol.ReleaseFs();
}

TEST(FatGeometryLimits, CyclicChainGives2002) {
  FatTestVolume vol;
  ASSERT_TRUE(vol.Make("-F 16 -s 4", 40000, 0x06));
  const std::string host = vol.Dir().File("f");
  ASSERT_TRUE(WriteFile(host, std::string(3 * 2048, 'c')));
  ASSERT_TRUE(McopyIn(vol.Image(), FatTestVolume::kStart, host, "/F"));
  ASSERT_TRUE(vol.Start());
  FAT_FILESYSTEM* fs = vol.TakeFs();
  ASSERT_NE(fs, nullptr);
  // F's chain 2 -> 3 -> 4: point its last link back at its first.
  FAT_VOLUME_INFO* v = fs->volumeInfo;
  ASSERT_EQ(v->GetNextCluster(3), 4u);
  v->SetNextCluster(4, 2);
  // Cluster 2 now has a predecessor: make 5 a head pointing into the cycle.
  v->SetNextCluster(5, 3, true);
  FAT_LIMITS l;
  EXPECT_EQ(fs->GetGeometryLimits(&l, false, false, false), ZK_INVALID_FAT);
  vol.ReleaseFs();
}

TEST(FatGeometryLimits, DamagedSizesDoNotWrap) {
  // Two entries claim nearly 4 GiB each: the sums go past 32 bits.
  FatTestVolume vol;
  ASSERT_TRUE(vol.Make("-F 16 -s 4", 40000, 0x06));
  const std::string host = vol.Dir().File("f");
  ASSERT_TRUE(WriteFile(host, "abc"));
  ASSERT_TRUE(McopyIn(vol.Image(), FatTestVolume::kStart, host, "/A"));
  ASSERT_TRUE(McopyIn(vol.Image(), FatTestVolume::kStart, host, "/B"));
  // Root directory: first sector after the FATs; the size field of each entry.
  std::string boot = ReadSectors(vol.Image(), FatTestVolume::kStart, 1);
  const u32 reserved = static_cast<u8>(boot[14]) | (static_cast<u8>(boot[15]) << 8);
  const u32 spf = static_cast<u8>(boot[22]) | (static_cast<u8>(boot[23]) << 8);
  const u64 rootSector = FatTestVolume::kStart + reserved + 2 * spf;
  std::string root = ReadSectors(vol.Image(), rootSector, 1);
  for (u32 e = 0; e < 16; ++e)
    if (root[e * 32] == 'A' || root[e * 32] == 'B') std::memset(&root[e * 32 + 28], 0xFF, 4);
  ASSERT_TRUE(WriteSectors(vol.Image(), rootSector, root));
  ASSERT_TRUE(vol.Start());
  FAT_FILESYSTEM* fs = vol.TakeFs();
  ASSERT_NE(fs, nullptr);
  FAT_LIMITS l;
  ASSERT_EQ(fs->GetGeometryLimits(&l, true, false, false), 0u);
  for (u32 i = 0; i < FAT_LIMIT_SIZES; ++i) {
    const u64 cb = 512ull << i;
    const u64 expected = (2 * ((0xFFFFFFFFull + cb - 1) / cb * cb) + 32 * 512ull) / cb;
    EXPECT_EQ(l.Tables().needed[i], expected > 0xFFFFFFFF ? 0xFFFFFFFFu : expected) << i;
    EXPECT_GT(l.Tables().fileBytes[i], 0xFFFFFFFFull) << i;
    // Far more than FAT16 holds: no FAT16 size.
    if (expected > 65524) {
      EXPECT_EQ(l.Tables().max16[i], 0u) << i;
    }
  }
  vol.ReleaseFs();
}

}  // namespace
