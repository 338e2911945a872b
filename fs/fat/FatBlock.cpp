// Sorted block tables with two look-up cursors.
#include "fs/fat/FatBlock.h"

#include <cstring>
#include <new>

#include "engine/core/DbgMgr.h"
#include "engine/disk/Memory.h"

// Holds block descriptors in one fixed-capacity array sorted by block number. Adding, deleting and
// renumbering shift entries to keep that order, because Lookup relies on it for both its range
// test and its binary search. Two cursors remember recently found indexes, so repeated and
// neighbouring look-ups skip the search. Since changes move entries in place, a descriptor pointer
// from Lookup holds good only until the next add, delete or renumbering.
BLOCK_TABLE::BLOCK_TABLE(u32 cap)
    : descriptors(nullptr), capacity(cap), used(0), freeSlots(cap), highest(0),
      lowest(0xFFFFFFFF), cursor(0), secondCursor(0) {
  DbgPrintf("\nCreating BLOCK_TABLE with %d available entries.", cap);
  descriptors = cap ? new (std::nothrow) BLOCK_DESCRIPTOR[cap] : nullptr;
  if (!descriptors) {
    DbgPrintf("\nNo memory for pTable when Creating BLOCK_TABLE.");
    // With no free slot AddEntry answers ZK_BLK_TABLE_FULL, though GetCapacity still returns cap;
    // a capacity of 0 ends up here too.
    freeSlots = 0;
  }
}

BLOCK_TABLE::~BLOCK_TABLE() {
  if (!descriptors) {
    DbgPrintf("\nBLOCK_TABLE destructor - NULL table entry found.");
    return;
  }
  DbgPrintf("\nDestroying BLOCK_TABLE with %d used entries.", used);
  // A free only logs a bad pointer: nothing to pass on.
  for (u32 i = 0; i < used; ++i) {
    if (descriptors[i].flags & BLK_OWNED_DATA) (void)zkFreeMemory(&descriptors[i].data);
  }
  delete[] descriptors;
}

void BLOCK_TABLE::RefreshBounds() {
  if (used == 0) {
    // Lowest above highest makes the range test in Lookup reject any number.
    lowest = 0xFFFFFFFF;
    highest = 0;
  } else {
    lowest = descriptors[0].blockNumber;
    highest = descriptors[used - 1].blockNumber;
  }
}

ZKSTATUS BLOCK_TABLE::Lookup(u32 n, BLOCK_DESCRIPTOR** out) {
  if (!out) return ZK_BAD_PARAMETER;
  *out = nullptr;
  if (!descriptors || used == 0 || n < lowest || n > highest) return ZK_BLOCK_NOT_FOUND;
  if (cursor < used && descriptors[cursor].blockNumber == n) {
    *out = &descriptors[cursor];
    return ZK_OK;
  }
  // The swap keeps both positions, so a caller alternating between two blocks is served without a
  // search.
  if (secondCursor < used && descriptors[secondCursor].blockNumber == n) {
    u32 t = cursor;
    cursor = secondCursor;
    secondCursor = t;
    *out = &descriptors[cursor];
    return ZK_OK;
  }
  if (cursor + 1 < used && descriptors[cursor + 1].blockNumber == n) {
    secondCursor = cursor;
    cursor = cursor + 1;
    *out = &descriptors[cursor];
    return ZK_OK;
  }
  if (cursor > 0 && cursor - 1 < used && descriptors[cursor - 1].blockNumber == n) {
    secondCursor = cursor;
    cursor = cursor - 1;
    *out = &descriptors[cursor];
    return ZK_OK;
  }
  u32 lo = 0, hi = used;   // [lo, hi)
  // Searching 10, 20, 30, 40 for 25: mid 2 sets hi to 2, mid 1 sets lo to 2, and the loop ends. A
  // miss leaves both cursors as they were.
  while (lo < hi) {
    u32 mid = lo + (hi - lo) / 2;
    u32 k = descriptors[mid].blockNumber;
    if (k == n) {
      secondCursor = cursor;
      cursor = mid;
      *out = &descriptors[mid];
      return ZK_OK;
    }
    if (k < n)
      lo = mid + 1;
    else
      hi = mid;
  }
  return ZK_BLOCK_NOT_FOUND;
}

// The descriptor is copied but its data is not: once added, data flagged BLK_OWNED_DATA is freed
// by DeleteEntry or the destructor. A full table is reported before a duplicate is looked for.
ZKSTATUS BLOCK_TABLE::AddEntry(const BLOCK_DESCRIPTOR* d) {
  if (!d) return ZK_BAD_PARAMETER;
  if (!descriptors || freeSlots == 0) return ZK_BLK_TABLE_FULL;
  if (used == 0) {
    descriptors[0] = *d;
    cursor = secondCursor = 0;
    lowest = highest = d->blockNumber;
  } else if (d->blockNumber > highest) {
    descriptors[used] = *d;
    secondCursor = cursor;
    cursor = used;
    highest = d->blockNumber;
  } else {
    u32 i = 0;
    for (; i < used; ++i) {
      if (descriptors[i].blockNumber == d->blockNumber) {
        DbgPrintf("\nAddEntry Error: block %d already exists", d->blockNumber);
        return ZK_EXISTS;
      }
      if (descriptors[i].blockNumber > d->blockNumber) break;
    }
    // Adding 30 to 10, 20, 40 gives i = 2: 40 moves to index 3 and 30 takes index 2. A cursor that
    // stood on 40 becomes secondCursor 3 and still points at 40.
    std::memmove(&descriptors[i + 1], &descriptors[i], (used - i) * sizeof(BLOCK_DESCRIPTOR));
    descriptors[i] = *d;
    secondCursor = cursor >= i ? cursor + 1 : cursor;
    cursor = i;
    if (i == 0) lowest = d->blockNumber;
  }
  ++used;
  --freeSlots;
  return ZK_OK;
}

ZKSTATUS BLOCK_TABLE::DeleteEntry(u32 n) {
  BLOCK_DESCRIPTOR* d = nullptr;
  ZKSTATUS rc = Lookup(n, &d);
  if (rc != ZK_OK) {
    DbgPrintf("\nBLOCK_TABLE DeleteEntry: %d entry not found.", n);
    RefreshBounds();
    return rc;
  }
  // Must precede the memmove, after which d points at the following entry or past the used ones.
  if (d->flags & BLK_OWNED_DATA) (void)zkFreeMemory(&d->data);
  u32 i = static_cast<u32>(d - descriptors);
  std::memmove(&descriptors[i], &descriptors[i + 1], (used - i - 1) * sizeof(BLOCK_DESCRIPTOR));
  cursor = secondCursor = 0;
  --used;
  ++freeSlots;
  RefreshBounds();
  return ZK_OK;
}

ZKSTATUS BLOCK_TABLE::ChangeBlockNumber(u32 oldNumber, u32 newNumber) {
  BLOCK_DESCRIPTOR* d = nullptr;
  ZKSTATUS rc = Lookup(oldNumber, &d);
  if (rc != ZK_OK) {
    DbgPrintf("BLOCK_TABLE ChangeBlockNumber: %d entry not found.\n", oldNumber);
    return rc;
  }
  u32 i = static_cast<u32>(d - descriptors);
  descriptors[i].blockNumber = newNumber;
  // At most one of the two loops moves the entry. Renumbering 10 to 25 in 10, 20, 30 swaps it once
  // upwards, giving 20, 25, 30 and i = 1.
  while (i > 0 && descriptors[i - 1].blockNumber > newNumber) {
    BLOCK_DESCRIPTOR t = descriptors[i - 1];
    descriptors[i - 1] = descriptors[i];
    descriptors[i] = t;
    --i;
  }
  while (i + 1 < used && descriptors[i + 1].blockNumber < newNumber) {
    BLOCK_DESCRIPTOR t = descriptors[i + 1];
    descriptors[i + 1] = descriptors[i];
    descriptors[i] = t;
    ++i;
  }
  RefreshBounds();
  cursor = i;
  secondCursor = 0;
  return ZK_OK;
}

u32 BLOCK_TABLE::TotalOwnedData() const {
  u32 total = 0;
  for (u32 i = 0; descriptors && i < used; ++i)
    if (descriptors[i].flags & BLK_OWNED_DATA) total += descriptors[i].size;
  return total;
}
