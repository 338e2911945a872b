// Minimum and maximum size of a partition by file-system kind and recorded usage,
// and the limits object over them.
#include "engine/fsbase/ResizeLimits.h"

#include <algorithm>

#include "engine/core/DbgMgr.h"
#include "engine/disk/Disk.h"
#include "engine/disk/PI.h"
#include "engine/disk/PtEdit.h"

namespace {
// Caps the value at 32 bits before rounding. A partition without a cylinder size has no grid, so
// its value comes back unrounded.
u32 RoundUp(const PART_INFO* pi, u64 value) {
  const u32 v = value > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<u32>(value);
  if (!pi->SectsPerCyl) return v;
  return RoundToCylinder(pi->ToNextCyl, pi->SectsPerCyl, v, ROUND_UP);
}
}  // namespace

ZKSTATUS GetResizeMinMax(const PART_INFO* pi, u32* minimum, u32* maximum) {
  if (!pi || !minimum || !maximum) return ZK_BAD_PARAMETER;
  u32 max = pi->MaxSize;
  const DISK_INFO* di = pi->Disk;
  // Cuts the maximum to the room between the partition's start and the end of the disk: with
  // 1000000 disk sectors and a start of 200000 it is at most 800000. The test against StartSect
  // keeps the subtraction from wrapping.
  if (di && pi->NumSects < max && di->DiskSects != 0xFFFFFFFFu && di->DiskSects >= pi->StartSect)
    max = std::min<u32>(max, di->DiskSects - pi->StartSect);
  // Held in 64 bits so that used * 18 and the sums below do not wrap.
  const u64 used = pi->UsedSects;
  const u64 free = pi->FreeSects;
  const u64 n = pi->NumSects;
  u64 min = 0;
  bool round = true;
  switch (pi->Kind) {
    case PK_NTFS:
      // Used space times 1.8 plus a reserve of at least 2048, never above the present size. With
      // 100000 used and 900000 free of 1000000 the reserve is 6250 and the minimum 186250 before
      // rounding.
      min = std::min<u64>(used * 18 / 10 + std::max<u64>(std::min<u64>(used / 16, free), 2048), n);
      break;
    case PK_EXT2:
    case PK_EXT3:
      // The same reserve without the factor: 10000 used gives 625, raised to 2048, so 12048 if the
      // partition is that large.
      min = std::min<u64>(used + std::max<u64>(std::min<u64>(used / 16, free), 2048), n);
      break;
    case PK_HPFS: {
      // A negative file count is taken as 0. With 80000 used, ample free space and 1000 files the
      // reserve is 2000, the least of the three; with 100 files it would be 200 and is raised to
      // 500.
      const u64 h = pi->FileCount > 0 ? static_cast<u64>(pi->FileCount) : 0;
      min = std::min<u64>(used + std::max<u64>(std::min({used / 16, free, 2 * h}), 500), n);
      break;
    }
    case PK_EXTENDED:
      // Only the empty partition's 1024 goes onto the grid; its length and the span
      // of its contents are kept as they are.
      if (free == n) {
        min = 1024;
      } else {
        round = false;
        min = used == n ? n : GetLogicalChainSpan(pi);
      }
      break;
    case PK_LINUX_SWAP:
      // The minimum is rounded right here, so the common rounding below is switched off.
      round = false;
      min = RoundUp(pi, used);
      max = std::min<u32>(max, RoundUp(pi, 0x3FFFF0));
      break;
    case PK_UNFORMATTED:
      if (pi->Type == 0x07 || pi->Type == 0x17) {
        min = 1000;
      } else {
        min = pi->ToNextCyl;
        round = false;
      }
      break;
    default:
      // The outputs are written only at the end, so this return leaves the caller's values
      // untouched.
      return ZK_NOT_SUPPORTED;
  }
  u32 m = min > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<u32>(min);
  if (round) m = RoundUp(pi, m);
  *minimum = m;
  *maximum = max;
  return ZK_OK;
}

// ---- PARTITION_LIMITS ----

namespace {
// Callers compute in signed 64 bits and pin the result here, so a difference below 0 becomes 0
// instead of a huge sector number.
u32 Clamp32(s64 v) {
  if (v < 0) return 0;
  return v > 0xFFFFFFFFll ? 0xFFFFFFFFu : static_cast<u32>(v);
}
}  // namespace

PARTITION_LIMITS::PARTITION_LIMITS()
    : mode(LIMITS_KEEP_START), secondWord(1), partition(nullptr), oldClusterBytes(0),
      newClusterBytes(0), lowestStart(0), highestStart(0), start(0), end(0), minimum(0),
      maximum(0), size(0), newStart(0), newSize(0) {}

PARTITION_LIMITS::~PARTITION_LIMITS() { partition = nullptr; }

void PARTITION_LIMITS::KeepStart() { mode = LIMITS_KEEP_START; }
void PARTITION_LIMITS::NoAnchor() { mode = LIMITS_NO_ANCHOR; }

u32 PARTITION_LIMITS::KeepEnd() {
  mode = LIMITS_KEEP_END;
  // A start range past the end, or before sector 0, gives no negative size.
  const s64 e = static_cast<s64>(size) + start;
  // The lowest start gives the largest size. With start 1000, size 500 and a start range of 800 to
  // 1200 the fixed end is 1500, so the sizes run from 300 to 700. The range must have been set by
  // SetBounds before.
  maximum = Clamp32(e - lowestStart);
  minimum = std::min(Clamp32(e - highestStart), maximum);
  return maximum;
}

void PARTITION_LIMITS::SetBounds(u32 roomBefore, u32 roomAfter) {
  // The fixed end comes from the original start and size, while the range lies around the new
  // start. SetSize needs this end in keep-end mode, and Init does not set it.
  end = Clamp32(static_cast<s64>(start) + size);
  lowestStart = Clamp32(static_cast<s64>(newStart) - roomBefore);
  highestStart = Clamp32(static_cast<s64>(newStart) + roomAfter);
}

u32 PARTITION_LIMITS::GetMax() { return maximum; }
u32 PARTITION_LIMITS::GetMin() { return minimum; }
u32 PARTITION_LIMITS::GetNewSize() { return newSize; }
bool PARTITION_LIMITS::IsChanged() { return newSize != size; }
u32 PARTITION_LIMITS::GetLowestStart() { return lowestStart; }
u32 PARTITION_LIMITS::GetOriginalStart() { return start; }

void PARTITION_LIMITS::SetSize(u32 requested, u32 round) {
  if (!partition) {
    DbgPrintf("PARTITION_LIMITS::SetSize - NULL pi pointer.\n");
    return;
  }
  // The lower bound is itself held to the maximum, because std::clamp is undefined when the low
  // bound exceeds the high one.
  u32 n = std::clamp(requested, std::min(minimum, maximum), maximum);
  if (round && partition->SectsPerCyl)
    n = RoundToCylinder(partition->ToNextCyl, partition->SectsPerCyl, n, ROUND_NEAREST);
  newSize = n;
  // With the end fixed the start follows the size: end 1500 and size 600 give start 900. In the
  // other modes the new start stays.
  if (mode == LIMITS_KEEP_END) newStart = Clamp32(static_cast<s64>(end) - newSize);
}

// Makes the chosen size equal to the present one, so IsChanged answers false until another size is
// set. The mode and the start range are left as they were.
void PARTITION_LIMITS::Init(PART_INFO* pi, u32 min, u32 max, u32 sz) {
  partition = pi;
  minimum = min;
  maximum = max;
  size = sz;
  start = pi ? pi->StartSect : 0;
  newStart = start;
  newSize = sz;
}

void PARTITION_LIMITS::SetNewStartAndSize(u32 s, u32 sz, u32 clusterBytes) {
  newStart = s;
  newSize = sz;
  // A cluster size of 0 means no change and keeps the earlier value.
  if (clusterBytes) newClusterBytes = clusterBytes;
}
