// New FAT layouts: the FAT-size formula at the FAT12/FAT16 line, the alignment pad,
// CalcLayout's refusals and the layout edge cases as tables.
#include <gtest/gtest.h>

#include <cstdint>

#include "engine/core/Switches.h"
#include "fs/fat/FatCalc.h"
#include "fs/fat/FatGeometry.h"
#include "fs/fat/FatTable.h"

namespace {

// Checks the arithmetic that lays out a new FAT volume, with no disk involved. Tests describe a
// layout as a Request, overriding just the fields that matter, and pass it to Calc for the status
// and volume record or to Layout for the raw sizes. ExpectConsistent then recomputes the record's
// figures independently. Where alignment or a cap changes the result, the raw layout serves as the
// reference. Initialisers must name the fields in the order declared here, or they do not compile.
struct Request {
  u32 reserved = 1;
  u32 bps = 512;
  u32 total = 0;
  u32 spc = 1;
  u32 phase = 0;
  u32 fats = 2;
  u32 root = 512;
  bool fat32 = false;
  bool align = false;
};

// The record is the caller's, so tests can also look at what a refused request left in it.
ZKSTATUS Calc(const Request& r, FAT_VOLUME_INFO& v) {
  return v.CalcLayout(r.reserved, r.bps, r.total, r.spc, r.phase, r.fats, r.root, r.fat32, r.align);
}

// CalcFatLayout has no 4 KB alignment argument, so r.align has no effect here.
FAT_LAYOUT Layout(const Request& r) {
  FAT_LAYOUT l{};
  CalcFatLayout(r.reserved, r.bps, r.total, r.spc, r.phase, r.fats, r.root, r.fat32, &l);
  return l;
}

// The record's own fields hold together: data start, cluster count, FAT room.
void ExpectConsistent(const FAT_VOLUME_INFO& v) {
  // The root directory is rounded up to whole sectors: 512 entries * 32 bytes are 32 sectors, and
  // 0 entries on FAT32 add none. The sum is 64-bit so that it cannot wrap.
  const u64 fds = v.firstFatSector + static_cast<u64>(v.fatCount) * v.sectorsPerFat +
                  (static_cast<u64>(v.rootEntries) * 32 + v.bytesPerSector - 1) / v.bytesPerSector;
  // This has to stop the helper, because the subtraction on the next line would wrap if the data
  // began past the end.
  ASSERT_LT(fds, v.totalSectors);
  EXPECT_EQ(v.clusterCount, (v.totalSectors - fds) / v.sectorsPerCluster);
  const unsigned bits = v.fatType == FAT_TYPE_32 ? 32 : v.fatType == FAT_TYPE_12 ? 12 : 16;
  // Two entries at the start of the FAT belong to no cluster, hence the + 2. With 12 sectors of
  // 12-bit entries there is room for 12 * 4096 / 12 = 4,096, enough for 4,084 clusters.
  EXPECT_LE(static_cast<u64>(v.clusterCount) + 2, static_cast<u64>(v.sectorsPerFat) * v.bytesPerSector * 8 / bits);
}

TEST(FatCalc, FatSectorsChangeWidthBetween4084And4085Clusters) {
  struct Row {
    u32 clusters;
    bool fat32;
    // In the last row, 65,537 * 4 + 519 = 262,667 bytes give 513 whole sectors, and the spare one
    // makes 514. The 65,524 row needs 131,052 bytes, just under the 131,072 of 256 sectors.
    u32 sectors;
  } rows[] = {
      {1, false, 1},          // 4 + 2 = 6 bytes
      {339, false, 2},        // 342 + 171 = 513 bytes
      {4084, false, 12},      // 4087 + 2044 = 6131 bytes: 12-bit entries
      {4085, false, 16},      // 8174 bytes: 16-bit entries
      {65524, false, 256},
      {65525, false, 256},
      {1, true, 2},           // 4 + 519 over 512, plus the spare sector
      {65537, true, 514},
  };
  for (const Row& r : rows)
    EXPECT_EQ(CalcFatSectors(r.clusters, 512, r.fat32), r.sectors) << r.clusters << (r.fat32 ? " FAT32" : "");
  // 12-bit entries never cover more than 4,084 clusters: one FAT sector per 341 entries.
  for (u32 n = 1; n <= 4084; n += 97) EXPECT_GE(CalcFatSectors(n, 512, false) * 512 * 2 / 3, n + 2) << n;
}

TEST(FatCalc, AlignmentPadReachesThePhase) {
  for (u32 spc : {1u, 2u, 8u, 64u})
    for (u32 phase : {0u, 1u, 7u, 100u, 1000u})
      for (u32 sector : {0u, 5u, 99u, 100u, 101u, 4000u}) {
        // For phase 1, sector 5 and 8 sectors per cluster the pad is 4, because 9 and 1 leave the
        // same remainder. Staying below one cluster shows that it is the smallest pad.
        const u32 p = GetAlignmentPad(phase, sector, spc);
        EXPECT_LT(p, spc);
        EXPECT_EQ((sector + p) % spc, phase % spc) << phase << " " << sector << " " << spc;
      }
  // A cluster size of 0 gives no pad instead of a division by zero.
  EXPECT_EQ(GetAlignmentPad(5, 3, 0), 0u);
}

// Bad single values give 4, while sizes that leave no room give the layout's own code. 35 sectors
// are just used up by 1 reserved, 2 FAT and 32 root sectors. The huge reserved count would wrap a
// 32-bit sum.
TEST(FatCalc, UnsoundRequestsAreRefusedBeforeAnyArithmetic) {
  struct Row {
    const char* what;
    Request r;
    ZKSTATUS code;
  } rows[] = {
      {"0 sectors per cluster", {.total = 100000, .spc = 0}, 4},
      {"3 sectors per cluster", {.total = 100000, .spc = 3}, 4},
      {"256 sectors per cluster", {.total = 100000, .spc = 256}, 4},
      {"1024-byte sectors", {.bps = 1024, .total = 100000}, 4},
      {"0-byte sectors", {.bps = 0, .total = 100000}, 4},
      {"no FAT", {.total = 100000, .fats = 0}, 4},
      {"3 FATs", {.total = 100000, .fats = 3}, 4},
      {"no sectors", {.total = 0}, ZK_INVALID_FAT_PARAMETERS},
      {"below the system areas", {.total = 35}, ZK_INVALID_FAT_PARAMETERS},
      {"FAT32 below its reserved area", {.total = 33, .fat32 = true}, ZK_INVALID_FAT_PARAMETERS},
      {"huge reserved minimum", {.reserved = 0xFFFFFFF0, .total = 100000}, ZK_INVALID_FAT_PARAMETERS},
  };
  for (const Row& row : rows) {
    FAT_VOLUME_INFO v;
    EXPECT_EQ(Calc(row.r, v), row.code) << row.what;
    if (row.code == 4) {
      // A fresh record has 0 here, so a nonzero value means fields were stored before the
      // arguments were checked.
      EXPECT_EQ(v.sectorsPerCluster, 0u) << row.what << ": the record was filled";
    }
  }
}

// The rows sit on both sides of the limits. 0xFFFFFFF0 sectors at 4 per cluster are about 2^30
// clusters, far past 2^26; at 64 per cluster they stay just below it.
TEST(FatCalc, ClusterCountRangesOfEachType) {
  // Totals found around each line; the codes are the ones the type's range gives.
  struct Row {
    const char* what;
    Request r;
    ZKSTATUS code;
    u16 type;
  } rows[] = {
      {"FAT32 far below 65,537 clusters", {.total = 60000, .spc = 1, .fat32 = true}, ZK_INVALID_FAT_PARAMETERS, FAT_TYPE_32},
      {"FAT32 just past 65,537 clusters", {.total = 67000, .spc = 1, .fat32 = true}, 0, FAT_TYPE_32},
      {"FAT32 2 KB clusters past 2^26", {.total = 0xFFFFFFF0, .spc = 4, .fat32 = true}, ZK_INVALID_FAT_PARAMETERS, FAT_TYPE_32},
      {"FAT32 32 KB clusters on 2 TiB", {.total = 0xFFFFFFF0, .spc = 64, .fat32 = true}, 0, FAT_TYPE_32},
      {"FAT16 root too large", {.total = 200000, .spc = 4, .root = 2048}, ZK_ROOT_TOO_LARGE, FAT_TYPE_16},
      {"FAT12 of one cluster", {.total = 1 + 2 + 32 + 1, .spc = 1}, 0, FAT_TYPE_12},
  };
  for (const Row& row : rows) {
    FAT_VOLUME_INFO v;
    EXPECT_EQ(Calc(row.r, v), row.code) << row.what;
    // The type is expected for refused rows too, so it has to be stored before the cluster count
    // is judged.
    EXPECT_EQ(v.fatType, row.type) << row.what;
    if (row.code == 0) ExpectConsistent(v);
  }
}

TEST(FatCalc, F4KSkipsOnlyTheFat32UpperBound) {
  // The switch is looked up through a global pointer, so the test swaps in a set of its own and
  // keeps the old pointer.
  SWITCH_SET* saved = g_switchSet;
  SWITCH_SET set;
  g_switchSet = &set;
  set.Enable(SW_F4K);
  ASSERT_EQ(set.Set(SW_F4K, nullptr), ZK_OK);
  FAT_VOLUME_INFO big, small;
  EXPECT_EQ(Calc({.total = 0xFFFFFFF0, .spc = 4, .fat32 = true}, big), 0u);
  EXPECT_GT(big.clusterCount, FATCALC_MAX_CLUSTERS_32);
  // The lower FAT32 bound still holds with the switch on.
  EXPECT_EQ(Calc({.total = 60000, .spc = 1, .fat32 = true}, small), ZK_INVALID_FAT_PARAMETERS);
  // The set is local to this test, so the global pointer goes back before it is destroyed.
  g_switchSet = saved;
}

TEST(FatCalc, ReservedAndRootMinimums) {
  FAT_VOLUME_INFO a, b, c;
  ASSERT_EQ(Calc({.reserved = 1, .total = 300000, .spc = 1, .fat32 = true}, a), 0u);
  EXPECT_GE(a.firstFatSector, 32u);
  // With two FATs the start may be 32 or 33: an odd sector that the two equal copies cannot share
  // goes to the reserved area.
  EXPECT_LT(a.firstFatSector, 32u + a.fatCount);
  ASSERT_EQ(Calc({.reserved = 0, .total = 20000, .spc = 4}, b), 0u);
  EXPECT_EQ(b.firstFatSector, 1u);
  ASSERT_EQ(Calc({.total = 20000, .spc = 4, .root = 16}, c), 0u);
  EXPECT_EQ(c.rootEntries, 512u);
}

TEST(FatCalc, Fat16CapLeavesTheEndOutsideTheLayout) {
  // 1 GiB at 2 KB clusters would be 131,000 clusters: FAT16 stops at 65,524.
  const Request r{.total = 2097152, .spc = 4};
  // 65,524 clusters of 4 sectors are 262,096 data sectors, a small part of the 2,097,152
  // requested, so the layout's total must come out lower than the request.
  const FAT_LAYOUT l = Layout(r);
  EXPECT_EQ(l.clusters, 65524u);
  EXPECT_EQ(l.sectorsPerFat, 256u);
  EXPECT_LE(l.rootSectors, 64u);
  EXPECT_GE(l.rootSectors, 32u);
  EXPECT_LT(l.totalSectors, r.total);
  EXPECT_EQ(l.firstDataSector, l.reservedSectors + 2 * l.sectorsPerFat + l.rootSectors);
  FAT_VOLUME_INFO v;
  ASSERT_EQ(Calc(r, v), 0u);
  EXPECT_EQ(v.fatType, FAT_TYPE_16);
  // The boot sector must not give the volume more clusters than its FAT type holds.
  EXPECT_EQ(v.clusterCount, 65524u);
  ExpectConsistent(v);
}

// Unlimited, 30,000 entries would need 1,875 sectors. Beyond the cap, the FATs must not be smaller
// than with a 512-entry root, and the data must still follow the root directly.
TEST(FatCalc, RootNeverPasses96SectorsAt64KClusters) {
  for (u32 root : {512u, 2048u, 4096u, 30000u}) {
    const FAT_LAYOUT before = Layout({.total = 3000000, .spc = 128, .root = 512});
    const FAT_LAYOUT l = Layout({.total = 3000000, .spc = 128, .root = root});
    EXPECT_LE(l.rootSectors, 96u) << root;
    EXPECT_EQ(l.firstDataSector, l.reservedSectors + 2 * l.sectorsPerFat + l.rootSectors) << root;
    EXPECT_GE(l.sectorsPerFat, before.sectorsPerFat) << root;
  }
}

TEST(FatCalc, PhaseAlignsTheDataArea) {
  struct Row {
    bool fat32;
    u32 total, spc, phase, reserved;
  } rows[] = {
      {false, 200000, 4, 3, 1}, {false, 200000, 8, 13, 4}, {true, 600000, 8, 5, 32},
      {true, 600000, 16, 1000, 33}, {true, 600000, 1, 7, 32},
  };
  for (const Row& row : rows) {
    const Request r{.reserved = row.reserved, .total = row.total, .spc = row.spc, .phase = row.phase, .fat32 = row.fat32};
    const FAT_LAYOUT l = Layout(r);
    // Only remainders count: phase 13 at 8 sectors per cluster asks for a data start that leaves
    // 5.
    EXPECT_EQ(l.firstDataSector % row.spc, row.phase % row.spc) << row.total << "/" << row.spc;
    EXPECT_EQ(l.firstDataSector, l.reservedSectors + 2 * l.sectorsPerFat + l.rootSectors);
    if (row.fat32) {
      // The pad ends in the FAT copies; only an odd remainder in the reserved area.
      EXPECT_LE(l.reservedSectors, std::max<u32>(row.reserved, 32) + 1);
      // Each FAT32 entry takes 4 bytes, so padding may enlarge a FAT but must not leave it short
      // of entries.
      EXPECT_GE(static_cast<u64>(l.sectorsPerFat) * 512 / 4, l.clusters + 2ull);
    }
  }
}

// Searches for layouts where moving the data to a multiple of 8 sectors needs more room than the
// unused tail offers, so that clusters have to go.
TEST(FatCalc, FourKAlignmentDropsClustersWhenTheTailIsShort) {
  u32 seen = 0;
  for (u32 total = 20000; total < 20400 && seen < 5; ++total) {
    for (bool fat32 : {false, true}) {
      // FAT32 uses 20 times the size, 400,000 sectors and up, because at 4 per cluster the smaller
      // totals would fall below its minimum cluster count.
      const Request plain{.total = fat32 ? total * 20 : total, .spc = 4, .fat32 = fat32};
      const FAT_LAYOUT l = Layout(plain);
      const u32 pad = (8 - l.firstDataSector % 8) % 8;
      const u32 tail = plain.total - l.firstDataSector - l.dataSectors;
      if (pad == 0 || tail >= pad) continue;
      Request aligned = plain;
      aligned.align = true;
      FAT_VOLUME_INFO v;
      ASSERT_EQ(Calc(aligned, v), 0u) << plain.total;
      ++seen;
      EXPECT_EQ(v.FirstDataSect() % 8, 0u) << plain.total;
      // Rounds the missing sectors up to clusters of 4: a pad of 7 with no tail drops (7 + 3) / 4
      // = 2 clusters, a pad of 5 with a tail of 2 drops 1.
      const u32 dropped = (pad - tail + 3) / 4;
      EXPECT_EQ(v.clusterCount, l.clusters - dropped) << plain.total;
      EXPECT_EQ(v.sectorsPerFat, std::min(l.sectorsPerFat, CalcFatSectors(l.clusters - dropped, 512, fat32)));
      ExpectConsistent(v);
    }
  }
  // Guards against a search that matches nothing and so checks nothing.
  EXPECT_GT(seen, 0u);
}

TEST(FatCalc, TypeAtTheFat12Line) {
  // Totals that leave 4,084 and 4,085 clusters: the first is FAT12, the second FAT16.
  for (u32 spc : {1u, 2u, 4u}) {
    bool found12 = false, found16 = false;
    // The range starts below the line and allows for the system areas, which push the total above
    // 4,084 clusters' worth of sectors.
    for (u32 total = 4000 * spc; total < 4200 * spc + 200 && !(found12 && found16); ++total) {
      FAT_VOLUME_INFO v;
      if (Calc({.total = total, .spc = spc}, v) != 0) continue;
      if (v.clusterCount == 4084) {
        found12 = true;
        EXPECT_EQ(v.fatType, FAT_TYPE_12) << total;
      }
      if (v.clusterCount == 4085) {
        found16 = true;
        EXPECT_EQ(v.fatType, FAT_TYPE_16) << total;
        // 4,085 clusters need 8,174 bytes of 16-bit entries, hence 16 sectors; a FAT sized for
        // 12-bit entries would have 12.
        EXPECT_GE(v.sectorsPerFat, 16u);
      }
      ExpectConsistent(v);
    }
    EXPECT_TRUE(found12 && found16) << spc;
  }
}

}  // namespace
