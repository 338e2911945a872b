// Growing and shrinking an ext2/ext3 volume in place, with the two helpers it is
// built on: a table of moved runs (old -> new) and a phase reporter that the
// check shares.
#pragma once
#include <ext2fs/ext2fs.h>

#include "engine/core/ZkTypes.h"

class Progress;
struct PART_INFO;

// ---- Table of moved runs: old .. old + size - 1 -> new .. new + size - 1 ----
struct EXT2_EXTENT_ENTRY {
  u32 oldValue;
  u32 newValue;
  u32 size;
};

struct EXT2_EXTENT_TABLE {
  EXT2_EXTENT_ENTRY* entries;
  u32 cursor;
  u32 capacity;
  u32 count;
  u32 sorted;
};

// capacity 0: 50 entries.
errcode_t ext2ExtentCreate(EXT2_EXTENT_TABLE** out, u32 capacity);
void ext2ExtentFree(EXT2_EXTENT_TABLE* table);
errcode_t ext2ExtentAdd(EXT2_EXTENT_TABLE* table, u32 oldValue, u32 newValue);
// The new value of o, or 0 when no run holds it.
u32 ext2ExtentTranslate(EXT2_EXTENT_TABLE* table, u32 oldValue);
// The next run in table order (false at the end); null out pointers reset the cursor.
bool ext2ExtentIterate(EXT2_EXTENT_TABLE* table, u32* oldValue, u32* newValue, u32* size);
void ext2ExtentDump(EXT2_EXTENT_TABLE* table);

// ---- Phase reporter ----
constexpr u32 EXT2_RESIZE_MESSAGES = 325;
constexpr u32 EXT2_CHECK_MESSAGES = 320;

struct EXT2_PASS_PROGRESS {
  Progress* main;
  Progress* child;   // the phase under way, or none
  u32 messageBase;
  u32 table[6];      // cumulative percentage at the end of phases 0..5
};

extern const u32 ext2GrowPercentages[6];
extern const u32 ext2ShrinkPercentages[6];
extern const u32 ext2CheckPercentages[6];

// phase 0 ends the phase under way; 1 when the user cancelled, else 0.
u32 ext2PassProgress(EXT2_PASS_PROGRESS* record, u32 phase, u32 current, u32 maximum);

// ---- Resize ----
// (context, pass, current, maximum) -> library code; non-zero stops the resize.
using EXT2_RESIZE_PROGRESS = errcode_t (*)(void* context, u32 pass, u32 current, u32 maximum);

// The resize core on a mounted, writable handle. On success the handle has been
// released (the new layout is written); on failure it stays with the caller.
errcode_t ext2ResizeVolume(ext2_filsys fs, u32 newBlocks, EXT2_RESIZE_PROGRESS progress,
                           void* context);
// The engine-wide phase record's callback: a cancel gives the library's cancel code.
errcode_t ext2ResizeProgress(void* context, u32 pass, u32 current, u32 maximum);
// The partition's volume and its entry to newSects sectors.
ZKSTATUS ext2Resize(PART_INFO* pi, u32 newSects, void* unused);
