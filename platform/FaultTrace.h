// Where the writes of a disk went, for tests that cut a run after N writes.
#pragma once
#include <vector>

#include "engine/core/ZkTypes.h"

namespace platform {

struct TracedWrite {
  u64 sector = 0;  // first sector
  u64 count = 0;   // sectors
};

// The writes of a disk that passed since the counts were last forgotten, in
// order; kept only while a write budget (writes@D:N) is set for the disk.
std::vector<TracedWrite> TracedWrites(u32 disk);

}  // namespace platform
