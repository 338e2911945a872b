#include <gtest/gtest.h>
#include "engine/core/Options.h"
#include "engine/disk/Disk.h"
#include "engine/disk/PI.h"
#include "fs/fat/FatGeometry.h"

namespace {

// Swaps in a preference record for the test and restores the engine's afterwards.
struct PrefScope {
  explicit PrefScope(bool allow64K) : saved(g_EnginePreferences) {
    prefs.SetAllow64KClusters(allow64K ? 1 : 0);
    g_EnginePreferences = &prefs;
  }
  ~PrefScope() { g_EnginePreferences = saved; }
  ENGINE_PREFERENCES prefs;
  ENGINE_PREFERENCES* saved;
};

struct MinCase {
  u8 kind;
  bool cylinders;   // 255 heads x 63 sectors, else no geometry (no rounding)
  bool allow64K;
  u32 start;
  u32 sectors;
  u32 expected;
};

// FAT16 largest volume: 33 + 65,524 x c + 512; FAT32: 1 + 67,108,864 x c + 1,048,576.
// A cylinder is 16,065 sectors.
const MinCase kCases[] = {
    {1, false, false, 0, 100, 4},
    {1, false, false, 0, 262641, 4},          // 4: exactly the largest
    {1, false, false, 0, 262642, 8},
    {1, false, false, 0, 524737, 8},
    {1, false, false, 0, 524738, 16},
    {1, true, false, 63, 273042, 4},          // 63 + 262,641 rounds up to 17 cylinders
    {1, true, false, 63, 273043, 8},
    {1, true, false, 63, 530082, 8},          // 63 + 524,737 rounds up to 33 cylinders
    {1, true, false, 63, 530083, 16},
    {1, false, false, 0, 4194081, 64},
    {1, false, false, 0, 4194082, 4},         // beyond 64: none reaches, smallest tried
    {1, false, true, 0, 4194082, 128},
    {1, false, true, 0, 8387617, 128},
    {1, false, true, 0, 8387618, 4},
    {15, false, false, 0, 100, 8},
    {15, false, false, 0, 537919489, 8},
    {15, false, false, 0, 537919490, 16},
    {15, false, false, 0, 1074790401, 16},
    {15, false, false, 0, 1074790402, 32},
    {15, false, true, 0, 0xFFFFFFFFu, 8},     // too large for any: smallest tried
    {15, false, false, 0xFFFF0000u, 0x20000, 8},  // end past 32 bits: no wrap-around
    {1, false, false, 0xFFFF0000u, 0x20000, 4},
};

TEST(FatGeometryMin, MinFatClusterSizeTable) {
  for (const MinCase& t : kCases) {
    PrefScope scope(t.allow64K);
    DISK_INFO di;
    di.Heads = t.cylinders ? 255 : 0;
    di.SectorsPerTrack = t.cylinders ? 63 : 0;
    PART_INFO pi{};
    pi.Disk = &di;
    pi.StartSect = t.start;
    pi.NumSects = t.sectors;
    EXPECT_EQ(MinFatClusterSize(&pi, t.kind), t.expected)
        << "kind " << int(t.kind) << " start " << t.start << " sectors " << t.sectors;
  }
}

TEST(FatGeometryMin, NoPartitionGivesSmallest) {
  PrefScope scope(false);
  EXPECT_EQ(MinFatClusterSize(nullptr, 1), 4u);
  EXPECT_EQ(MinFatClusterSize(nullptr, 15), 8u);
}

}  // namespace
