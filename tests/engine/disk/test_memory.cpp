// Raw engine memory and the memory budget.
#include <gtest/gtest.h>

#include <cstring>

#include "engine/disk/Memory.h"

// Checks raw allocation and the memory budget by the status and the pointer each call leaves
// behind. Both the allocating and the freeing call take the address of the caller's pointer, so
// they can set it to null or leave it alone.
TEST(Memory, ZeroSizeIsRefused) {
  // The nonzero start value lets the test see that a refused request still clears the pointer.
  void* p = reinterpret_cast<void*>(0x1);
  EXPECT_EQ(zkGetMemory(0, &p), 3u);
  EXPECT_EQ(p, nullptr);
}

TEST(Memory, GetAndFree) {
  unsigned char* p = nullptr;
  ASSERT_EQ(zkGetMemory(512, &p), ZK_OK);
  ASSERT_NE(p, nullptr);
  std::memset(p, 0xAB, 512);
  EXPECT_EQ(zkFreeMemory(&p), ZK_OK);
  EXPECT_EQ(p, nullptr);
  EXPECT_EQ(zkFreeMemory(&p), ZK_OK);  // null is fine
}

TEST(Memory, PointerIntoReadOnlyMemoryIsNotFreed) {
  void* warmUp = nullptr;
  ASSERT_EQ(zkGetMemory(16, &warmUp), ZK_OK);  // the layer is open from here on
  EXPECT_EQ(zkFreeMemory(&warmUp), ZK_OK);
  static const char kConstant[] = "read-only text of the program";
  const char* p = kConstant;
  EXPECT_EQ(zkFreeMemory(&p), ZK_OK);
  EXPECT_EQ(p, kConstant);  // left alone
}

TEST(Memory, BudgetIsAtLeastTwoMiB) {
  // The 9s show that the four extra outputs are overwritten, as their sum must come to zero.
  u32 budget = 0, a = 9, b = 9, c = 9, d = 9;
  ASSERT_EQ(zkGetAvailableMemory(&budget, &a, &b, &c, &d), ZK_OK);
  EXPECT_GE(budget, 0x200000u);
  EXPECT_LE(budget, 0x80000000u);
  EXPECT_EQ(a + b + c + d, 0u);
  u32 pagefile = 0;
  g_MemoryFlags |= MEM_BUDGET_PAGEFILE;
  ASSERT_EQ(zkGetAvailableMemory(&pagefile), ZK_OK);
  g_MemoryFlags &= ~MEM_BUDGET_PAGEFILE;
  EXPECT_GT(pagefile, 0u);
}
