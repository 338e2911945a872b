// The run table of the resize: consecutive moves fold into one run, lookups are an
// interpolation search over the runs sorted by old value.
#include <algorithm>
#include <cstdlib>

#include "engine/core/DbgMgr.h"
#include "fs/ext2/Ext2Resize.h"

// On failure *out stays null and nothing is left allocated; on success the caller releases the
// table with ext2ExtentFree.
errcode_t ext2ExtentCreate(EXT2_EXTENT_TABLE** out, u32 capacity) {
  *out = nullptr;
  if (capacity == 0) capacity = 50;
  auto* t = static_cast<EXT2_EXTENT_TABLE*>(std::calloc(1, sizeof(EXT2_EXTENT_TABLE)));
  if (!t) return EXT2_ET_NO_MEMORY;
  t->entries = static_cast<EXT2_EXTENT_ENTRY*>(std::calloc(capacity, sizeof(EXT2_EXTENT_ENTRY)));
  if (!t->entries) {
    std::free(t);
    return EXT2_ET_NO_MEMORY;
  }
  t->capacity = capacity;
  // An empty table counts as sorted; ext2ExtentAdd clears this once a value arrives below the end
  // of the last run.
  t->sorted = 1;
  *out = t;
  return 0;
}

void ext2ExtentFree(EXT2_EXTENT_TABLE* table) {
  if (!table) return;
  std::free(table->entries);
  std::free(table);
}

// Adding 100 -> 500 and 101 -> 501 leaves one run of size 2; 102 -> 900 then starts a second,
// because both sides must continue the last run.
errcode_t ext2ExtentAdd(EXT2_EXTENT_TABLE* t, u32 o, u32 n) {
  if (t->count == t->capacity) {
    // Geometric growth: a badly fragmented move adds one entry per block.
    u64 grown = std::max<u64>(static_cast<u64>(t->capacity) * 2, t->capacity + 100ull);
    // Keeps the byte count within 32 bits, so the cast of grown to u32 below loses nothing.
    if (grown > 0xFFFFFFFFull / sizeof(EXT2_EXTENT_ENTRY)) return EXT2_ET_NO_MEMORY;
    auto* e = static_cast<EXT2_EXTENT_ENTRY*>(
        std::realloc(t->entries, grown * sizeof(EXT2_EXTENT_ENTRY)));
    // A failed realloc leaves the old array allocated, so the table keeps its runs.
    if (!e) return EXT2_ET_NO_MEMORY;
    t->entries = e;
    t->capacity = static_cast<u32>(grown);
  }
  if (t->count) {
    EXT2_EXTENT_ENTRY& last = t->entries[t->count - 1];
    // Summed in 64 bits, so a run ending at the top of the u32 range does not wrap to 0.
    u64 oldEnd = static_cast<u64>(last.oldValue) + last.size;
    u64 newEnd = static_cast<u64>(last.newValue) + last.size;
    if (o == oldEnd && n == newEnd) {
      last.size++;
      return 0;
    }
    if (o < oldEnd) t->sorted = 0;
  }
  t->entries[t->count++] = {o, n, 1};
  return 0;
}

// Returns 0 for a value in no run. The first lookup after unordered adds sorts the entries in
// place, which changes the order ext2ExtentIterate walks.
u32 ext2ExtentTranslate(EXT2_EXTENT_TABLE* t, u32 o) {
  if (!t || t->count == 0) return 0;
  if (!t->sorted) {
    std::stable_sort(t->entries, t->entries + t->count,
                     [](const EXT2_EXTENT_ENTRY& a, const EXT2_EXTENT_ENTRY& b) {
                       return a.oldValue < b.oldValue;
                     });
    t->sorted = 1;
  }
  // Signed, because high drops to -1 when the value lies below the first run.
  s64 low = 0, high = static_cast<s64>(t->count) - 1;
  while (low <= high) {
    s64 probe;
    // With one run left, both ends hold the same old value and the interpolation would divide by
    // zero.
    if (low == high || t->count == 1) {
      probe = low;
    } else {
      long double f;
      const EXT2_EXTENT_ENTRY& lo = t->entries[low];
      const EXT2_EXTENT_ENTRY& hi = t->entries[high];
      if (o < lo.oldValue)
        f = 0;
      else if (o > hi.oldValue)
        f = 1;
      else
        f = static_cast<long double>(o - lo.oldValue) /
            static_cast<long double>(hi.oldValue - lo.oldValue);
      // With f from 0 to 1 the probe stays within low..high: for runs 0 to 4 starting at 0 to
      // 1000, looking up 250 gives f = 0.25 and probes run 1.
      probe = low + static_cast<s64>(f * static_cast<long double>(high - low));
    }
    const EXT2_EXTENT_ENTRY& p = t->entries[probe];
    if (o < p.oldValue)
      high = probe - 1;
    else if (static_cast<u64>(o) < static_cast<u64>(p.oldValue) + p.size)
      return p.newValue + (o - p.oldValue);
    else
      low = probe + 1;
  }
  return 0;
}

bool ext2ExtentIterate(EXT2_EXTENT_TABLE* t, u32* o, u32* n, u32* size) {
  // A null output pointer rewinds the cursor; callers do this to start a new walk.
  if (!o || !n || !size) {
    t->cursor = 0;
    return false;
  }
  if (t->cursor >= t->count) return false;
  const EXT2_EXTENT_ENTRY& e = t->entries[t->cursor++];
  *o = e.oldValue;
  *n = e.newValue;
  *size = e.size;
  return true;
}

void ext2ExtentDump(EXT2_EXTENT_TABLE* t) {
  DbgPrintf("# Extent dump:\n");
  DbgPrintf("#\tNum=%d, Size=%d, Cursor=%d, Sorted=%d\n", t->count, t->capacity, t->cursor,
            t->sorted);
  for (u32 i = 0; i < t->count; i++)
    DbgPrintf("#\t\t %u -> %u (%d)\n", t->entries[i].oldValue, t->entries[i].newValue,
              t->entries[i].size);
}
