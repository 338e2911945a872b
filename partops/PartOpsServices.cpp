// Services of the partition operations that the engine core calls. The partition
// operations are not built yet, so each answers "not supported" where it would work.
#include "partops/PartOpsServices.h"

#include "engine/core/DbgMgr.h"
#include "engine/disk/PI.h"

namespace {
constexpr ZKSTATUS kBadArgument = 4;   // "Bad argument/parameter"
constexpr u32 kMoveEvent = 10;
}  // namespace

ZKSTATUS enGetMoveInfo(PART_INFO* pi, MOVE_INFO* info) {
  if (!pi || !info) return kBadArgument;
  const char letter = pi->DriveLetter;
  DbgLog(4, "\nenGetMoveInfo (%c:)  ...", letter);
  DbgLog(4, "\nenGetMoveInfo complete");
  return PARTOPS_NOT_AVAILABLE;
}

ZKSTATUS UpdateLiloAfterMove(u32 event, PART_INFO*, u32 oldStart, u32 newStart) {
  // Only a move that changed the start has boot-loader addresses to relocate.
  if (event != kMoveEvent || oldStart == newStart) return 0;
  return PARTOPS_NOT_AVAILABLE;
}

ZKSTATUS MoveExtendedPartitionStart(PART_INFO* extended, u32) {
  if (!extended) return kBadArgument;
  return PARTOPS_NOT_AVAILABLE;
}
