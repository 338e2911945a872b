// Minimum and maximum size of a partition by file-system kind and recorded usage.
#include "engine/fsbase/ResizeLimits.h"

#include <algorithm>

#include "engine/disk/Disk.h"
#include "engine/disk/PI.h"
#include "engine/disk/PtEdit.h"

namespace {
u32 RoundUp(const PART_INFO* pi, u64 value) {
  const u32 v = value > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<u32>(value);
  if (!pi->SectsPerCyl) return v;
  return RoundToCylinder(pi->ToNextCyl, pi->SectsPerCyl, v, ROUND_UP);
}
}  // namespace

ZKSTATUS GetResizeMinMax(const PART_INFO* pi, u32* minimum, u32* maximum) {
  if (!pi || !minimum || !maximum) return 4;   // "Bad argument/parameter"
  u32 max = pi->MaxSize;
  const DISK_INFO* di = pi->Disk;
  if (di && pi->NumSects < max && di->DiskSects != 0xFFFFFFFFu && di->DiskSects >= pi->StartSect)
    max = std::min<u32>(max, di->DiskSects - pi->StartSect);
  const u64 used = pi->UsedSects;
  const u64 free = pi->FreeSects;
  const u64 n = pi->NumSects;
  u64 min = 0;
  bool round = true;
  switch (pi->Kind) {
    case PK_NTFS:
      min = std::min<u64>(used * 18 / 10 + std::max<u64>(std::min<u64>(used / 16, free), 2048), n);
      break;
    case PK_EXT2:
    case PK_EXT3:
      min = std::min<u64>(used + std::max<u64>(std::min<u64>(used / 16, free), 2048), n);
      break;
    case PK_HPFS: {
      const u64 h = pi->FileCount > 0 ? static_cast<u64>(pi->FileCount) : 0;
      min = std::min<u64>(used + std::max<u64>(std::min({used / 16, free, 2 * h}), 500), n);
      break;
    }
    case PK_EXTENDED:
      round = false;
      if (free == n)
        min = 1024;
      else if (used == n)
        min = n;
      else
        min = GetLogicalChainSpan(pi);
      break;
    case PK_LINUX_SWAP:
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
      return 1;   // "This operation is not supported"
  }
  u32 m = min > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<u32>(min);
  if (round) m = RoundUp(pi, m);
  *minimum = m;
  *maximum = max;
  return ZK_OK;
}
