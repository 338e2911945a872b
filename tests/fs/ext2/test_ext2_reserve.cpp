// The allocator's reserve against an ordered set: the same first one from any start
// (wrapping past the end), the same takes, after batches in any order.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>
#include <vector>

#include "fs/ext2/Ext2Fs.h"

namespace {

u64 SetFirstFrom(const std::set<u64>& s, u64 start) {
  auto it = s.lower_bound(start);
  return it == s.end() ? *s.begin() : *it;
}

TEST(Ext2Reserve, AnswersAsAnOrderedSetWould) {
  std::mt19937 rnd(7);
  EXT2_RESERVE reserve;
  std::set<u64> model;
  for (int step = 0; step < 4000; ++step) {
    const int op = static_cast<int>(rnd() % 10);
    if (op == 0 || model.empty()) {
      // A batch: rising from somewhere, wrapping to low numbers at times.
      std::vector<u64> batch;
      u64 at = rnd() % 5000;
      for (u32 k = 0, n = 1 + rnd() % 40; k < n; ++k) {
        at += 1 + rnd() % 3;
        if (rnd() % 50 == 0) at = rnd() % 100;
        if (!model.count(at) && std::find(batch.begin(), batch.end(), at) == batch.end())
          batch.push_back(at);
      }
      reserve.Add(batch);
      model.insert(batch.begin(), batch.end());
    } else if (op < 8) {
      const u64 start = rnd() % 5200;
      const u64 want = SetFirstFrom(model, start);
      ASSERT_EQ(reserve.FirstFrom(start), want) << "from " << start;
      ASSERT_TRUE(reserve.Take(want));
      model.erase(want);
    } else {
      const u64 any = rnd() % 5200;
      ASSERT_EQ(reserve.Take(any), model.erase(any) == 1) << any;
    }
    ASSERT_EQ(reserve.empty(), model.empty());
  }
  std::vector<u64> left = reserve.Items();
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, std::vector<u64>(model.begin(), model.end()));
}

}  // namespace
