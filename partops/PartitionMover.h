// Copies a partition's contents from its old range of sectors to a new start on
// the same disk: only the units its file system marks used (or every sector),
// in the order that keeps overlapping ranges safe, with the destination tested
// for bad sectors first when asked.
#pragma once
#include "engine/core/ZkTypes.h"

struct PART_INFO;
class USAGE_BITMAP;

// Move states.
constexpr u32 MOVE_STATE_DONE = 1;     // nothing to undo (or past undoing)
constexpr u32 MOVE_STATE_INTACT = 4;   // the old data is intact

// Move flags.
constexpr u32 MOVE_FLAG_TEST_BAD = 0x1;
constexpr u32 MOVE_FLAG_EVERY_SECTOR = 0x20000;

// Mode bits.
constexpr u32 MOVE_MODE_EVERY_SECTOR = 0x01;
constexpr u32 MOVE_MODE_TO_END = 0x02;
constexpr u32 MOVE_MODE_TO_START = 0x04;
constexpr u32 MOVE_MODE_OVERLAP = 0x08;

constexpr u32 MOVE_MAX_CHUNK_UNITS = 2048;
constexpr u32 MOVE_MAX_RUN_UNITS = 5000;
constexpr u32 MOVE_SECTOR_TRIES = 10;

// dest: the record at the new start; source: the record at the old start, whose
// length is the one moved. *state is 4 while the old range is intact, 1 from the
// first write into it. 0; 4 for a missing argument, 3 for memory; after the point
// of no return the move runs to its end and answers the first lost sector's
// failure (the sector is zeros at its new place).
ZKSTATUS MovePartitionData(PART_INFO* dest, PART_INFO* source, u32* state, u32 flags);

// The first unit of the next chunk and, in *count, its used units (0: none left).
u32 GetNextMoveRun(u32 position, u32 mode, USAGE_BITMAP* map, u32 lastUnit, u32 chunk,
                   u32 start, u32 firstUnit, u32* count);

// The whole run once, then sector by sector with up to 10 tries each. A sector
// that cannot be read is left as zeros in the buffer. The first failure (0 when
// every sector got through); *lost, when given, the disk number of its sector.
ZKSTATUS ReadSectorsWithRetry(u32 handle, u8* buffer, u32 first, u32 count, u32 bytesPerSector,
                              u32* lost = nullptr);
ZKSTATUS WriteSectorsWithRetry(u32 handle, const u8* buffer, u32 first, u32 count,
                               u32 bytesPerSector, u32* lost = nullptr);

// Points the links of a spanned volume's members at pi as member `index`: the
// member before it (or, for the first member, every later one) names pi, and pi
// takes the place's link, offset and index. first: the set's first member as
// the links stand now (for index 0 any record whose next link is member 1).
// 0; 4 when the set has no member of that index.
ZKSTATUS SetFtMemberLinks(PART_INFO* first, u32 index, PART_INFO* pi);
