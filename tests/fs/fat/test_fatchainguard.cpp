// The chain walk's record of passed clusters: a return is found at once, in short
// chains and in chains longer than the few it holds in place.
#include <gtest/gtest.h>

#include "fs/fat/FatChainGuard.h"

namespace {

TEST(FatChainGuard, FindsTheFirstReturnInShortAndLongChains) {
  for (u32 length : {1u, 63u, 64u, 65u, 5000u}) {
    SCOPED_TRACE(length);
    fatfs::FAT_CHAIN_GUARD passed;
    for (u32 c = 2; c < length + 2; ++c) ASSERT_TRUE(passed.Visit(c * 7));
    EXPECT_FALSE(passed.Visit(2 * 7));                  // back to the head
    EXPECT_FALSE(passed.Visit((length + 1) * 7));       // back to the last one passed
    EXPECT_TRUE(passed.Visit((length + 2) * 7));        // a new cluster
    passed.Reset();
    EXPECT_TRUE(passed.Visit(2 * 7));
  }
}

}  // namespace
