// The chunk order of the mover: upwards from the lowest used unit towards the
// disk's start (or without overlap), downwards from the highest used unit towards
// its end over an overlap, never more units than the chunk holds.
#include <gtest/gtest.h>

#include <vector>

#include "engine/fsbase/UsageBitmap.h"
#include "partops/PartitionMover.h"

namespace {

struct Chunk {
  u32 first, count;
  bool operator==(const Chunk& o) const { return first == o.first && count == o.count; }
};

std::vector<Chunk> Walk(USAGE_BITMAP& map, u32 mode, u32 last, u32 chunk) {
  std::vector<Chunk> out;
  const bool down = (mode & MOVE_MODE_TO_END) && (mode & MOVE_MODE_OVERLAP);
  u32 position = down ? last : 0;
  for (int guard = 0; guard < 1000; ++guard) {
    u32 count = 0;
    const u32 first = GetNextMoveRun(position, mode, &map, last, chunk, 0, 0, &count);
    if (count == 0) break;
    out.push_back({first, count});
    position = down ? first : first + chunk;
    if (down && first == 0) break;
  }
  return out;
}

TEST(MoveRun, ChunkOrderFollowsTheDirection) {
  USAGE_BITMAP map;
  ASSERT_EQ(map.Create(100, false), ZK_OK);
  map.SetRange(3, 5);     // 3..7
  map.SetRange(20, 12);   // 20..31
  map.SetBit(99);
  const std::vector<Chunk> up = Walk(map, MOVE_MODE_TO_START | MOVE_MODE_OVERLAP, 100, 8);
  EXPECT_EQ(up, (std::vector<Chunk>{{3, 5}, {20, 8}, {28, 4}, {99, 1}}));
  EXPECT_EQ(Walk(map, MOVE_MODE_TO_END, 100, 8), up);   // apart: upwards too

  const std::vector<Chunk> down = Walk(map, MOVE_MODE_TO_END | MOVE_MODE_OVERLAP, 100, 8);
  EXPECT_EQ(down, (std::vector<Chunk>{{92, 1}, {24, 8}, {16, 4}, {0, 5}}));
  // The last unit bounds the walk.
  EXPECT_EQ(Walk(map, MOVE_MODE_TO_START, 99, 8), (std::vector<Chunk>{{3, 5}, {20, 8}, {28, 4}}));

  USAGE_BITMAP empty;
  ASSERT_EQ(empty.Create(10, false), ZK_OK);
  EXPECT_TRUE(Walk(empty, MOVE_MODE_TO_START, 10, 4).empty());
  EXPECT_TRUE(Walk(empty, MOVE_MODE_TO_END | MOVE_MODE_OVERLAP, 10, 4).empty());
  u32 count = 7;
  GetNextMoveRun(0, MOVE_MODE_TO_START, nullptr, 10, 4, 0, 0, &count);
  EXPECT_EQ(count, 0u);
}

}  // namespace
