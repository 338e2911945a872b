// Linux swap entry points of the engine core.
#include <gtest/gtest.h>

#include "engine/disk/PI.h"
#include "fs/swap/SwapServices.h"

// Free space comes out as the sector count less 8, or 0 when 8 or fewer exist, and FileCount,
// preset to 1, returns as 0.
TEST(SwapServices, UsedSectsLeavesTheHeaderPage) {
  struct Case {
    u32 sects, free;
  } cases[] = {{100000, 99992}, {8, 0}, {9, 1}, {3, 0}};
  for (const Case& c : cases) {
    PART_INFO pi{};
    pi.NumSects = c.sects;
    pi.FileCount = 1;
    u32 freeSects = 12345;
    EXPECT_EQ(swapGetUsedSects(&pi, &freeSects), ZK_OK);
    EXPECT_EQ(freeSects, c.free) << c.sects;
    EXPECT_EQ(pi.FileCount, 0);
  }
}
