// The partition-operation services that the engine core calls: the move services
// reject missing arguments.
#include <gtest/gtest.h>

#include <cstring>

#include "engine/disk/PI.h"
#include "partops/PartOpsServices.h"

namespace {

TEST(PartOpsServices, MissingArgumentsAndMovesNotAvailable) {
  PART_INFO pi;
  std::memset(&pi, 0, sizeof(pi));
  pi.DriveLetter = '*';
  MOVE_INFO info{};
  pi.NumSects = 5000;
  EXPECT_EQ(enGetMoveInfo(&pi, &info), 0u);   // a record of no disk has no room
  EXPECT_EQ(info.Length, 5000u);
  EXPECT_EQ(info.RoomBefore, 0u);
  EXPECT_EQ(info.RoomAfter, 0u);
  EXPECT_EQ(enGetMoveInfo(nullptr, &info), 4u);
  EXPECT_EQ(enGetMoveInfo(&pi, nullptr), 4u);

  EXPECT_EQ(MoveExtendedPartitionStart(&pi, 1000), 4u);   // a record of no disk
  EXPECT_EQ(MoveExtendedPartitionStart(nullptr, 1000), 4u);
}

}  // namespace
