/*
 * Keeps one u32 per area block in memory and moves the array to and from its two copies on disk.
 * AREA_TABLE does the shared work and asks its subclasses which location words name their copies;
 * LayoutTableBlocks fills those words into the header. Allocate must come before Read or Write, as
 * both need its memory. SetEntry and Read call Changed, which makes a redirection table's counts
 * stale until Recount runs.
 */
#include "fs/netware/AreaTable.h"

#include <cstring>
#include <initializer_list>

#include "engine/disk/LogIO.h"
#include "engine/disk/Memory.h"
#include "fs/netware/NetWareArea.h"

namespace {

constexpr u32 kLocations = 28;  // byte offset of the table-block locations

// A location is four u32 sectors, 16 bytes. The limit of 30 table blocks ends at byte 28 + 480 =
// 508, inside the 512-byte header.
const u8* Location(const u8* header, u32 k) { return header + kLocations + 16 * k; }

}  // namespace

// A partial block at the end of the area gets no entry. With 8-sector blocks, 8192 sectors make
// 1024 entries of 4 bytes, exactly one table block; 8200 sectors make 1025 and need two.
u32 TableBlocksNeeded(u32 areaSize, u32 spb) {
  if (spb == 0) return 0;
  const u64 n = areaSize / spb;
  const u64 perBlock = 512ull * spb;
  return static_cast<u32>((4 * n + perBlock - 1) / perBlock);
}

ZKSTATUS LayoutTableBlocks(u8* header) {
  const u32 spb = header[16];
  const u32 area = NwGet32(header + 24);
  if (spb == 0) return ZK_BAD_PARAMETER;
  const u32 t = TableBlocksNeeded(area, spb);
  if (t > NW_MAX_TABLE_BLOCKS) return ZK_NO_TABLE_ROOM;
  std::memset(header + kLocations, 0, 512 - kLocations);
  u32 stored[4 * NW_MAX_TABLE_BLOCKS];
  u32 used = 0;
  auto clashes = [&](u64 s) {
    for (u32 i = 0; i < used; ++i)
      if (s < stored[i] + spb && stored[i] < s + spb) return true;
    return false;
  };
  for (u32 k = 0; k < t; ++k) {
    for (u32 c = 0; c < 4; ++c) {
      // In an area of 320 sectors with 8-sector blocks, the four places are 160, 224, 288 and 352.
      // The last lies past the end, so the search below gives it 168.
      u64 s = NW_SYSTEM_SECTORS + 256ull * k + 64ull * c;
      if (s + spb > area || clashes(s)) {
        // Candidates past the area's end take the lowest block nothing uses yet.
        for (s = NW_SYSTEM_SECTORS; s + spb <= area && clashes(s); s += spb) {
        }
        if (s + spb > area) return ZK_NO_TABLE_ROOM;
      }
      stored[used++] = static_cast<u32>(s);
      NwPut32(header + kLocations + 16 * k + 4 * c, static_cast<u32>(s));
    }
  }
  return ZK_OK;
}

AREA_TABLE::~AREA_TABLE() { (void)zkFreeMemory(&entries); }  // a free: nothing to report

ZKSTATUS AREA_TABLE::Allocate(const u8* header) {
  (void)zkFreeMemory(&entries);  // a free: nothing to report
  sectorsPerBlock = header[16];
  if (sectorsPerBlock == 0) return ZK_BAD_PARAMETER;
  count = NwGet32(header + 24) / sectorsPerBlock;
  u32 blocks = TableBlocksNeeded(NwGet32(header + 24), sectorsPerBlock);
  const u32 listed = ListedTableBlocks(header);
  // Read and Write stop at tableBytes, so the memory has to hold each block the header lists, even
  // when the area needs fewer.
  if (listed > blocks) blocks = listed;
  if (blocks == 0) blocks = 1;
  tableBytes = blocks * sectorsPerBlock * 512;
  if (zkGetMemory(tableBytes, &entries) != ZK_OK) {
    count = 0;
    tableBytes = 0;
    return ZK_NO_MEMORY;
  }
  std::memset(entries, 0, tableBytes);
  Changed();
  return ZK_OK;
}

void AREA_TABLE::MarkBadSector(u32 areaSector) {
  if (sectorsPerBlock) MarkBad(areaSector / sectorsPerBlock);
}
void AREA_TABLE::MarkBad(u32 index) { SetEntry(index, NW_ENTRY_BAD); }
void AREA_TABLE::SetEntry(u32 index, u32 value) {
  if (index >= count) return;
  entries[index] = value;
  Changed();
}
void AREA_TABLE::ClearEntry(u32 index) { SetEntry(index, 0); }
u32 AREA_TABLE::IsFree(u32 index) { return index < count && entries[index] == 0; }

u32 AREA_TABLE::Contains(u32 value) {
  for (u32 i = 0; i < count; ++i)
    if (entries[i] == value) return 1;
  return 0;
}

// The fallback is decided block by block, so the table can end up with blocks from both copies.
ZKSTATUS AREA_TABLE::Read(const u8* header, u32 flags, u32 base) {
  if (!entries) return ZK_BAD_PARAMETER;
  NW_HANDLE h(owner);
  if (h.rc != ZK_OK) return h.rc;
  const u32 listed = ListedTableBlocks(header);
  const u32 blockBytes = sectorsPerBlock * 512;
  u8* memory = reinterpret_cast<u8*>(entries);
  for (u32 k = 0; k < listed && (k + 1) * blockBytes <= tableBytes; ++k) {
    u8* into = memory + k * blockBytes;
    ZKSTATUS rc = ZK_OK;
    if (!(flags & 2)) rc = zkLogRead(h.h, base + FirstCopySector(Location(header, k)), into,
                                     sectorsPerBlock);
    if (rc != ZK_OK || (flags & 2)) {
      if (flags & 1) return rc;
      rc = zkLogRead(h.h, base + SecondCopySector(Location(header, k)), into, sectorsPerBlock);
      if (rc != ZK_OK) return rc;
    }
  }
  Changed();
  return ZK_OK;
}

// Copy 1 of a block is written before copy 2, and a failure there stops at once. With flags 0 a
// failure of copy 2 is remembered while the remaining blocks are still written; the first such
// status is returned.
ZKSTATUS AREA_TABLE::Write(const u8* header, u32 flags, u32 base) {
  if (!entries) return ZK_BAD_PARAMETER;
  NW_HANDLE h(owner);
  if (h.rc != ZK_OK) return h.rc;
  const u32 listed = ListedTableBlocks(header);
  const u32 blockBytes = sectorsPerBlock * 512;
  const u8* memory = reinterpret_cast<const u8*>(entries);
  ZKSTATUS later = ZK_OK;
  for (u32 k = 0; k < listed && (k + 1) * blockBytes <= tableBytes; ++k) {
    const u8* from = memory + k * blockBytes;
    if (!(flags & 2)) {
      const ZKSTATUS rc =
          zkLogWrite(h.h, base + FirstCopySector(Location(header, k)), from, sectorsPerBlock);
      if (rc != ZK_OK) return rc;
    }
    if (!(flags & 1)) {
      const ZKSTATUS rc =
          zkLogWrite(h.h, base + SecondCopySector(Location(header, k)), from, sectorsPerBlock);
      if (rc != ZK_OK) {
        if (flags & 2) return rc;
        if (later == ZK_OK) later = rc;
      }
    }
  }
  return later;
}

// Only entries in use are taken over; where other is free, bad or reserved, this table keeps its
// own value.
void AREA_TABLE::CopyFrom(const AREA_TABLE& other) {
  const u32 n = count < other.count ? count : other.count;
  for (u32 i = 0; i < n; ++i) {
    const u32 v = other.entries[i];
    if (v != 0 && v != NW_ENTRY_BAD && v != NW_ENTRY_RESERVED) SetEntry(i, v);
  }
}

// mark must accept repeats and indexes past the table: with 8-sector blocks, sectors 32 and 33
// both give block 4, and the last loop passes it again.
template <class F>
void AREA_TABLE::ForSystemBlocks(const u8* header, F mark) {
  const u32 spb = header[16];
  if (spb == 0) return;
  for (u32 s : {32u, 64u, 96u, 128u, 33u, 65u, 97u, 129u}) mark(s / spb);
  const u32 listed = ListedTableBlocks(header);
  for (u32 k = 0; k < listed; ++k)
    for (u32 c = 0; c < 4; ++c) mark(NwGet32(Location(header, k) + 4 * c) / spb);
  // Blocks 0 to 19 of an 8-sector area; with other block sizes the sectors below 160.
  for (u32 b = 0; b * spb < NW_SYSTEM_SECTORS; ++b) mark(b);
}

void AREA_TABLE::MarkSystemBlocks(const u8* header) {
  ForSystemBlocks(header, [this](u32 b) { MarkBad(b); });
}

// Writes to the caller's map, which needs room for count entries, and leaves the table itself
// alone.
void AREA_TABLE::MarkSystemReserved(const u8* header, u32* map) {
  ForSystemBlocks(header, [this, map](u32 b) {
    if (b < count) map[b] = NW_ENTRY_RESERVED;
  });
}

// Blocks the header does not list are not read, so they compare equal. The entries are restored
// also after a failed read.
ZKSTATUS AREA_TABLE::SameAsDisk(const u8* header, u32* same) {
  *same = 0;
  if (!entries) return ZK_BAD_PARAMETER;
  u8* scratch = nullptr;
  if (zkGetMemory(tableBytes, &scratch) != ZK_OK) return ZK_NO_MEMORY;
  std::memcpy(scratch, entries, tableBytes);
  // Read copy 2 into the table's own memory, compare, then put copy 1 back.
  const ZKSTATUS rc = Read(header, 2, 0);
  if (rc == ZK_OK) *same = std::memcmp(scratch, entries, tableBytes) == 0;
  std::memcpy(entries, scratch, tableBytes);
  (void)zkFreeMemory(&scratch);  // a free: nothing to report
  return rc;
}

// Both tables share a location: words 0 and 2 are the redirection table's copies, words 1 and 3
// the error table's. In a roomy area with 8-sector blocks, block 0 has them at 160 and 288, and at
// 224 and 352.
u32 REDIRECTION_TABLE::FirstCopySector(const u8* l) { return NwGet32(l); }
u32 REDIRECTION_TABLE::SecondCopySector(const u8* l) { return NwGet32(l + 8); }
u32 ERROR_TABLE::FirstCopySector(const u8* l) { return NwGet32(l + 4); }
u32 ERROR_TABLE::SecondCopySector(const u8* l) { return NwGet32(l + 12); }

// Reserved entries count as free here, though IsFree refuses them. With no entry in use, firstUsed
// ends at the last free or reserved index.
void REDIRECTION_TABLE::Recount() {
  badCount = usedCount = freeCount = firstUsed = 0;
  bool seenUsed = false;
  for (u32 i = 0; i < count; ++i) {
    const u32 v = entries[i];
    if (v == NW_ENTRY_BAD) {
      ++badCount;
    } else if (v == 0 || v == NW_ENTRY_RESERVED) {
      ++freeCount;
      if (!seenUsed) firstUsed = i;
    } else {
      ++usedCount;
      if (!seenUsed) firstUsed = i;
      seenUsed = true;
    }
  }
  countsStale = 0;
}
