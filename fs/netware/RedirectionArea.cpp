/*
 * Keeps a partition's redirection area, where blocks that cannot stay at their place in the data
 * area are stored instead. The hotfix sector held in memory gives the area's geometry, and two
 * parallel tables, loaded on first need, hold one entry per block of the area: the redirection
 * table says which data sector the block stands in for, the error table carries flags for the same
 * block. Queries scan the redirection table; changes edit both in memory, close gaps through
 * Compact and RelocateBlocks, then write the tables out. The header must be loaded before any
 * table, since every table read, write and layout is driven by it.
 */
#include "fs/netware/RedirectionArea.h"

#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "engine/core/DbgMgr.h"
#include "engine/core/ErrorList.h"
#include "engine/disk/LogIO.h"
#include "engine/disk/Memory.h"
#include "engine/disk/PI.h"
#include "engine/fsbase/Bitmap.h"
#include "fs/netware/ExtentCopyList.h"
#include "fs/netware/NetWareServices.h"

namespace {

constexpr u32 kSeverity = 64;

bool InUse(u32 v) { return REDIRECTION_TABLE::InUse(v); }

// A null list makes every report succeed, so Check then runs through all its tests silently. Any
// other result than ZK_OK from the list tells Check to stop.
ZKSTATUS Report(ERROR_LIST* list, u32 code, u32 severity = kSeverity, const char16_t* text = nullptr) {
  if (!list) return ZK_OK;
  return text ? list->ReportError1(code, severity, text, nullptr)
              : list->ReportError(code, severity, nullptr);
}

// The range is cut to the bitmap's end: with 100 bits, first 96 and count 8, only 4 bits are
// cleared. The sum is taken in 64 bits because first is a u64 and may lie past what a u32 holds.
void ClearBits(Bitmap* b, u64 first, u32 count) {
  const u64 bits = b->GetBitCount();
  if (first >= bits) return;
  if (first + count > bits) count = static_cast<u32>(bits - first);
  // Result dropped: a block that cannot change form for want of memory keeps its bits, as
  // in USAGE_BITMAP::SetBit; the map's makers answer nothing for it yet.
  (void)b->Clear(static_cast<u32>(first), count);
}

}  // namespace

u32 RedirectionAreaReserve() { return 192; }

REDIRECTION_AREA::REDIRECTION_AREA(PART_INFO* o, u32 s) : owner(o), header(sector), start(s) {
  std::memset(sector, 0, sizeof sector);
}

// Builds the area from a sector already in memory, so image must supply at least sizeof sector
// bytes. The start is taken as 0.
REDIRECTION_AREA::REDIRECTION_AREA(PART_INFO* o, const u8* image) : owner(o), header(sector), start(0) {
  std::memcpy(sector, image, sizeof sector);
}

// header must point at this object's own sector, not at the other's, which may be gone first. The
// tables are not taken over, because each object deletes its own in the destructor.
REDIRECTION_AREA::REDIRECTION_AREA(const REDIRECTION_AREA& other)
    : NETWARE_AREA(), owner(other.owner), header(sector), start(other.start) {
  std::memcpy(sector, other.sector, sizeof sector);
}

REDIRECTION_AREA::~REDIRECTION_AREA() {
  delete redirection;
  delete errors;
}

// Hands back the previous owner so the caller can restore it. Neither owner is deleted here or in
// the destructor.
PART_INFO* REDIRECTION_AREA::SetOwner(PART_INFO* o) {
  PART_INFO* old = owner;
  owner = o;
  return old;
}

// Tells whether an entry names a real home: in use, inside the data area, and with its whole block
// inside the partition. Entry values are relative to DataStart, so with a data start of 2000, v
// 100 and 8 sectors per block, the partition needs at least 2108 sectors. The null owner test
// comes before NumSects is read.
bool REDIRECTION_AREA::HomeValid(u32 v) const {
  if (!InUse(v) || v >= DataSize() || !owner) return false;
  return static_cast<u64>(DataStart()) + v + header[16] <= owner->NumSects;
}

ZKSTATUS REDIRECTION_AREA::Load() {
  u32 found = 0;
  const ZKSTATUS rc = ReadHotfixSector(owner, sector, &found, start);
  if (rc != ZK_OK) return rc;
  // A sector that is absent or fails the soundness test is zeroed, so no later call works from
  // half-plausible geometry.
  if (!found || !HotfixSectorSound(sector, owner->NumSects, start)) {
    std::memset(sector, 0, sizeof sector);
    return ZK_BAD_REDIRECT_AREA;
  }
  u8 info[96];
  // The mirror information is optional: failing to read it gives mirrorId 0 and Load still
  // succeeds.
  mirrorId = ReadMirrorInfo(owner, info) == ZK_OK ? NwGet32(info + 8) : 0;
  return ZK_OK;
}

// Does nothing once the table is present, so callers can ask for it freely and unsaved edits are
// not overwritten by a second read. The member is set only after a complete read, so a failed
// attempt leaves it null and can be repeated.
ZKSTATUS REDIRECTION_AREA::LoadRedirectionTable() {
  if (redirection) return ZK_OK;
  if (!HotfixSectorSound(header, owner->NumSects, start)) return ZK_BAD_REDIRECT_AREA;
  REDIRECTION_TABLE* t = new (std::nothrow) REDIRECTION_TABLE(owner);
  if (!t) return ZK_NO_MEMORY;
  ZKSTATUS rc = t->Allocate(header);
  if (rc == ZK_OK) rc = t->Read(header, 0, start);
  if (rc != ZK_OK) {
    delete t;
    return rc;
  }
  t->Recount();
  redirection = t;
  return ZK_OK;
}

// Follows the same pattern as LoadRedirectionTable; the two loads are separate because counting
// and lookup need no error table.
ZKSTATUS REDIRECTION_AREA::LoadErrorTable() {
  if (errors) return ZK_OK;
  if (!HotfixSectorSound(header, owner->NumSects, start)) return ZK_BAD_REDIRECT_AREA;
  ERROR_TABLE* t = new (std::nothrow) ERROR_TABLE(owner);
  if (!t) return ZK_NO_MEMORY;
  ZKSTATUS rc = t->Allocate(header);
  if (rc == ZK_OK) rc = t->Read(header, 0, start);
  if (rc != ZK_OK) {
    delete t;
    return rc;
  }
  errors = t;
  return ZK_OK;
}

ZKSTATUS REDIRECTION_AREA::LoadTables() {
  ZKSTATUS rc = LoadRedirectionTable();
  return rc == ZK_OK ? LoadErrorTable() : rc;
}

// The table handed out still belongs to the area. Resize replaces it, so a pointer kept across
// that call no longer points to a live table.
ZKSTATUS REDIRECTION_AREA::GetRedirectionTable(REDIRECTION_TABLE** out) {
  *out = nullptr;
  const ZKSTATUS rc = LoadRedirectionTable();
  if (rc == ZK_OK) *out = redirection;
  return rc;
}

// A table that was never loaded has no edits to save and is skipped. The error table is written
// only after the redirection table has been written successfully.
ZKSTATUS REDIRECTION_AREA::WriteTables() {
  ZKSTATUS rc = redirection ? redirection->Write(header, 0, start) : ZK_OK;
  if (rc == ZK_OK && errors) rc = errors->Write(header, 0, start);
  return rc;
}

// Sets bitmap bits for blocks of the area itself, not for their homes. With bit 2 in flags every
// non-zero entry counts, otherwise only those equal to NW_ENTRY_BAD. Entry 3 with start 32 and 8
// sectors per block covers bits 56 to 63.
ZKSTATUS REDIRECTION_AREA::MarkUsed(Bitmap* bitmap, u32 flags) {
  const ZKSTATUS rc = LoadRedirectionTable();
  if (rc != ZK_OK) return rc;
  const u32 spb = header[16];
  for (u32 i = 0; i < redirection->count; ++i) {
    const u32 v = redirection->entries[i];
    if ((flags & 2) ? v != 0 : v == NW_ENTRY_BAD) {
      const u64 first = start + static_cast<u64>(i) * spb;
      const u64 bits = bitmap->GetBitCount();
      // Result dropped: as in ClearBits.
      if (first < bits)
        (void)bitmap->Set(static_cast<u32>(first), static_cast<u32>(first + spb > bits ? bits - first : spb));
    }
  }
  return ZK_OK;
}

// Reports inconsistencies without repairing them. The geometry tests need only the header and come
// first; a failure to load the tables then ends the check with that error, as does any report that
// does not return ZK_OK.
ZKSTATUS REDIRECTION_AREA::Check(ERROR_LIST* list) {
  const u32 spb = header[16];
  const u32 n = EntryCount();
  const u32 listed = ListedTableBlocks(header);
  ZKSTATUS rc;
  if (listed != TableBlocksNeeded(GetLength(), spb)) {
    const std::u16string text = [&] {
      std::u16string t;
      for (char c : std::to_string(listed)) t += static_cast<char16_t>(c);
      return t;
    }();
    rc = Report(list, ZK_NUMBER_REDIRECTION_TABLES_INCORRECT_REDIRECTION, kSeverity, text.c_str());
    if (rc != ZK_OK) return rc;
  }
  if (spb != 8 && (rc = Report(list, ZK_REDIRECT_AREA_BLOCK_SIZE_NOT, 96)) != ZK_OK) return rc;
  if (static_cast<u64>(DataStart()) + DataSize() > owner->NumSects &&
      (rc = Report(list, ZK_AREA_SIZES)) != ZK_OK)
    return rc;
  if ((rc = LoadTables()) != ZK_OK) return rc;
  if ((rc = redirection->Read(header, 1, start)) != ZK_OK) return rc;
  redirection->Recount();
  // Entries past the area's last block must be blank, or the counts and the area disagree.
  bool tail = false;
  for (u32 i = n; i < redirection->tableBytes / 4; ++i) tail = tail || redirection->entries[i] != 0;
  if ((tail || redirection->freeCount + redirection->usedCount + redirection->badCount != n) &&
      (rc = Report(list, ZK_REDIRECT_COUNTS)) != ZK_OK)
    return rc;
  bool locationBad = false;
  // The header lists four locations for each table block, as sector offsets from byte 28 on: k 1
  // and c 2 are read at byte 52. Dividing by the block size gives the entry index, and that entry
  // has to be NW_ENTRY_BAD so that no redirected data lands on a table.
  for (u32 k = 0; k < listed; ++k)
    for (u32 c = 0; c < 4; ++c)
      if (redirection->Entry(NwGet32(header + 28 + 16 * k + 4 * c) / spb) != NW_ENTRY_BAD)
        locationBad = true;
  if (locationBad && (rc = Report(list, ZK_REDIRECT_TABLE_BLOCK_USED)) != ZK_OK) return rc;
  // Used entries are expected to sit together ahead of the first free one; RestoreRedirectedBlocks
  // relies on this, as it stops at the first zero entry.
  bool afterFree = false, seenFree = false, pastData = false;
  for (u32 i = 0; i < n; ++i) {
    const u32 v = redirection->entries[i];
    if (v == 0) seenFree = true;
    if (InUse(v) && seenFree) afterFree = true;
    if (InUse(v) && v >= DataSize()) pastData = true;
  }
  if (afterFree && (rc = Report(list, ZK_REDIRECT_USED_AFTER_FREE)) != ZK_OK) return rc;
  if (pastData && (rc = Report(list, ZK_REDIRECT_PAST_DATA)) != ZK_OK) return rc;
  u32 same = 0;
  if ((rc = redirection->SameAsDisk(header, &same)) != ZK_OK) return rc;
  if (!same && (rc = Report(list, ZK_REDIRECT_COPIES_DIFFER)) != ZK_OK) return rc;
  // An error entry has one bit per sector of its block, so 8 sectors per block gives mask 0xFF and
  // an entry of 0x100 is reported. The case for 32 and above avoids shifting a 32-bit value by its
  // full width, which C++ leaves undefined.
  const u32 mask = spb >= 32 ? 0xFFFFFFFFu : (1u << spb) - 1;
  bool extraBits = false, orphan = false;
  for (u32 i = 0; i < n; ++i) {
    const u32 e = errors->entries[i];
    const u32 r = redirection->entries[i];
    if (e == 0) continue;
    if (e != NW_ENTRY_BAD && (e & ~mask)) extraBits = true;
    // The two tables must agree entry by entry: a bad error entry needs a bad redirection entry,
    // and any other non-zero one needs a block in use.
    if (e == NW_ENTRY_BAD ? r != NW_ENTRY_BAD : !InUse(r)) orphan = true;
  }
  if (extraBits && (rc = Report(list, ZK_ERROR_ENTRY_BITS)) != ZK_OK) return rc;
  if (orphan && (rc = Report(list, ZK_ERROR_ENTRY_NOT_REDIRECTED)) != ZK_OK) return rc;
  if ((rc = errors->SameAsDisk(header, &same)) != ZK_OK) return rc;
  if (!same && (rc = Report(list, ZK_ERROR_TABLE_COPIES_DIFFER)) != ZK_OK) return rc;
  return ZK_OK;
}

ZKSTATUS REDIRECTION_AREA::CountRedirected(u32* count) {
  *count = 0;
  const ZKSTATUS rc = LoadRedirectionTable();
  if (rc != ZK_OK) return rc;
  // Edits to entries can leave the cached counts behind, so they are rebuilt before being used.
  if (redirection->countsStale) redirection->Recount();
  *count = redirection->usedCount;
  return ZK_OK;
}

ZKSTATUS REDIRECTION_AREA::CountUsedAndBad(u32* count) {
  *count = 0;
  const ZKSTATUS rc = LoadRedirectionTable();
  if (rc != ZK_OK) return rc;
  if (redirection->countsStale) redirection->Recount();
  *count = redirection->usedCount + redirection->badCount;
  return ZK_OK;
}

ZKSTATUS REDIRECTION_AREA::CountRedirectedInRange(u32* count, u32 first, u32 sectors) {
  *count = 0;
  const ZKSTATUS rc = LoadRedirectionTable();
  if (rc != ZK_OK) return rc;
  for (u32 i = 0; i < redirection->count; ++i) {
    const u32 v = redirection->entries[i];
    // Subtracting after the lower bound test avoids overflow in first + sectors. With first 100
    // and sectors 50, v 149 counts and v 150 does not.
    if (InUse(v) && v >= first && v - first < sectors) ++*count;
  }
  return ZK_OK;
}

ZKSTATUS REDIRECTION_AREA::FreeRedirectedTargets(Bitmap* bitmap) {
  const ZKSTATUS rc = LoadRedirectionTable();
  if (rc != ZK_OK) return rc;
  for (u32 i = 0; i < redirection->count; ++i) {
    const u32 v = redirection->entries[i];
    // This bitmap is indexed by partition sector, so DataStart is added to the entry's relative
    // value.
    if (HomeValid(v)) ClearBits(bitmap, static_cast<u64>(v) + DataStart(), header[16]);
  }
  return ZK_OK;
}

ZKSTATUS REDIRECTION_AREA::FreeRedirectedTargetsInRange(u32 first, u32 sectors, Bitmap* bitmap) {
  const ZKSTATUS rc = LoadRedirectionTable();
  if (rc != ZK_OK) return rc;
  for (u32 i = 0; i < redirection->count; ++i) {
    const u32 v = redirection->entries[i];
    // Here bit 0 of the bitmap stands for data sector first, unlike FreeRedirectedTargets: v 1040
    // with first 1000 clears from bit 40. Only the block's starting sector has to be inside the
    // range; ClearBits cuts off any part past the bitmap.
    if (HomeValid(v) && v >= first && v - first < sectors) ClearBits(bitmap, v - first, header[16]);
  }
  return ZK_OK;
}

// Finds the lowest redirected sector in a range of partition sectors, returning 1 if there is one.
// The table is not loaded here, so without an earlier load the answer is 0 and out is 0; with a
// table but no match, out is the end of the range. For first 1000, a block of 8 at home 996 gives
// 1000.
u32 REDIRECTION_AREA::FirstRedirectedSector(u32* out, u32 first, u32 count) {
  *out = 0;
  if (!redirection) return 0;
  const u64 end = static_cast<u64>(first) + count;
  u64 best = end;
  for (u32 i = 0; i < redirection->count; ++i) {
    const u32 v = redirection->entries[i];
    if (!HomeValid(v)) continue;
    const u64 home = static_cast<u64>(v) + DataStart();
    // A home block that starts before the range but reaches into it counts from `first`.
    const u64 at = home < first ? (home + header[16] > first ? first : end) : home;
    if (at < best) best = at;
  }
  *out = static_cast<u32>(best);
  return best < end;
}

// Returns the partition sector where the home block containing p begins and sets index to its
// entry. A result of 0 means no match, or no table loaded, and then index is left untouched.
u32 REDIRECTION_AREA::HomeBlockOf(u32 p, u32* index) {
  if (!redirection) return 0;
  for (u32 i = 0; i < redirection->count; ++i) {
    const u32 v = redirection->entries[i];
    if (!HomeValid(v)) continue;
    const u64 home = static_cast<u64>(v) + DataStart();
    if (p >= home && p < home + header[16]) {
      *index = i;
      return static_cast<u32>(home);
    }
  }
  return 0;
}

// The result is an offset inside the area, without start added, and 0 when p is not redirected.
// For entry 5, home 1000, 8 sectors per block and p 1003 it is 5 * 8 + 3 = 43.
u32 REDIRECTION_AREA::RedirectedLocation(u32 p) {
  u32 i = 0;
  const u32 home = HomeBlockOf(p, &i);
  return home ? i * header[16] + (p - home) : 0;
}

// Gives a length, not a position: the sectors from p to the end of its redirected block. Home
// 1000, 8 sectors per block and p 1003 give 5.
u32 REDIRECTION_AREA::RedirectedRunEnd(u32 p) {
  u32 i = 0;
  const u32 home = HomeBlockOf(p, &i);
  return home ? home + header[16] - p : 0;
}

// Clears the same index in both tables so that they stay in step, but writes nothing to disk.
void REDIRECTION_AREA::ClearEntry(u32 index) {
  if (redirection) redirection->ClearEntry(index);
  if (errors) errors->ClearEntry(index);
}

// Fills free entries from the front with used blocks taken from the back. With entries bad, free,
// used, free, used, the block at 4 goes to 1, and the search ends at 3 because nothing used lies
// behind it. When no move is planned nothing is written, so callers with other edits must call
// WriteTables themselves.
ZKSTATUS REDIRECTION_AREA::Compact() {
  ZKSTATUS rc = LoadTables();
  if (rc != ZK_OK) return rc;
  const u32 n = redirection->count;
  std::vector<u32> map(n, 0);
  bool planned = false;
  u32 j = n;
  for (u32 i = 0; i < n; ++i) {
    if (redirection->entries[i] != 0) continue;
    while (j > i + 1 && !InUse(redirection->entries[j - 1])) --j;
    if (j <= i + 1) break;
    --j;
    map[j] = i;
    // Reserving the hole is what lets RelocateBlocks copy into it; a destination still marked free
    // passes its first test but is never queued.
    redirection->SetEntry(i, NW_ENTRY_RESERVED);
    planned = true;
  }
  return planned ? RelocateBlocks(map.data()) : ZK_OK;
}

// Moves block a of the area to block map[a], where 0 means the block stays. The map is used up:
// entries are zeroed as their moves finish. Callers must have set every destination to
// NW_ENTRY_RESERVED beforehand.
ZKSTATUS REDIRECTION_AREA::RelocateBlocks(u32* map) {
  ZKSTATUS rc = LoadTables();
  if (rc != ZK_OK) return rc;
  const u32 n = redirection->count;
  bool any = false;
  for (u32 i = 0; i < n; ++i) any = any || map[i] != 0;
  if (!any) return ZK_OK;
  const u32 spb = header[16];
  REDIRECTED_COPY_LIST list;
  list.sort = 1;
  rc = list.SetupBuffers(65536, 10240, spb * 512);
  if (rc != ZK_OK) return rc;
  if (list.nodeCount == 0) return ZK_NO_MEMORY;
  // Each destination once, free, and not itself moved away.
  std::vector<u8> target(n, 0);
  for (u32 a = 0; a < n; ++a) {
    const u32 d = map[a];
    if (!d) continue;
    const u32 e = d < n ? redirection->entries[d] : NW_ENTRY_BAD;
    if (d >= n || target[d] || map[d] || (e != 0 && e != NW_ENTRY_RESERVED)) return ZK_BAD_MOVE_MAP;
    target[d] = 1;
  }
  NW_HANDLE h(owner);
  if (h.rc != ZK_OK) return h.rc;
  std::vector<u8> done(n, 0);
  for (;;) {
    bool remaining = false;
    for (u32 i = 0; i < n; ++i) remaining = remaining || map[i] != 0;
    if (!remaining) break;
    u32 moved = 0;
    for (;;) {
      u32 queued = 0;
      for (u32 a = 0; a < n; ++a) {
        const u32 d = map[a];
        if (!d || done[a] || redirection->entries[d] != NW_ENTRY_RESERVED) continue;
        EXTENT_NODE* node = list.TakeReady();
        // Running out of buffers only ends this batch. Blocks not yet taken keep done at 0 and are
        // picked up by the next pass.
        if (!node) break;
        node->source = start + a * spb;
        node->target = start + d * spb;
        node->count = spb;
        list.Activate(node);
        done[a] = 1;
        // The destination takes over both entries, so it no longer reads as reserved and cannot be
        // queued twice. The source entries stay until the copies of the whole round have
        // succeeded.
        redirection->SetEntry(d, redirection->entries[a]);
        errors->SetEntry(d, errors->entries[a]);
        ++queued;
      }
      if (!queued) break;
      rc = list.ReadAll(h.h);
      if (rc == ZK_OK) rc = list.WriteAll(h.h);
      list.Recycle();
      if (rc != ZK_OK) return rc;
      moved += queued;
    }
    // A round that can move nothing would repeat for ever.
    if (!moved) return ZK_BAD_MOVE_MAP;
    // Sources are released only after their data has been written to the new blocks, and the
    // tables go to disk after that. A failed copy returns before this point, so the tables on disk
    // still name the old blocks.
    for (u32 i = 0; i < n; ++i)
      if (done[i]) {
        map[i] = 0;
        redirection->ClearEntry(i);
        errors->ClearEntry(i);
        done[i] = 0;
      }
    if ((rc = WriteTables()) != ZK_OK) return rc;
  }
  redirection->Recount();
  return WriteTables();
}

// Changes the area's length to newSize sectors, moving used blocks out of the way first. Until the
// new header is adopted near the end, moves and table writes go by the old one, so the disk keeps
// a usable old layout meanwhile.
ZKSTATUS REDIRECTION_AREA::Resize(const NW_AREA_RESIZE& limits) {
  const u32 N = limits.newSize, C = limits.currentSize;
  if (N == GetLength()) return ZK_OK;
  ZKSTATUS rc = LoadTables();
  if (rc != ZK_OK) return rc;
  const u32 spb = header[16];
  const u32 n = redirection->count;
  // The new header first: nothing is moved for a size whose tables cannot fit.
  u8 next[512];
  std::memcpy(next, header, sizeof next);
  NwPut32(next + 24, N);
  // Sectors the area gives up go to the data area and the other way round: 100000 data sectors and
  // a change from 1000 to 800 give 100200. Signed 64-bit arithmetic lets an excessive growth show
  // up as a negative size.
  const s64 dataSize = static_cast<s64>(DataSize()) + C - N;
  if (N / spb <= NW_SYSTEM_SECTORS / spb || dataSize < 0 ||
      static_cast<u64>(start) + N > owner->NumSects)
    return ZK_BAD_PARAMETER;
  NwPut32(next + 20, static_cast<u32>(dataSize));
  if ((rc = LayoutTableBlocks(next)) != ZK_OK) return rc;
  const u32 newN = N / spb;
  if (newN < n) {
    // Blocks from the last one kept onward are emptied: shrinking from 100 to 80 blocks moves used
    // blocks 79 to 99 into free entries below 79.
    const u32 L = newN - 1;
    std::vector<u32> map(n, 0);
    u32 used = 0, freeBelow = 0;
    for (u32 i = L; i < n; ++i) used += InUse(redirection->entries[i]);
    for (u32 i = 0; i < L; ++i) freeBelow += redirection->entries[i] == 0;
    if (freeBelow < used) return ZK_NO_ROOM_TO_RESIZE;
    u32 e = 0;
    for (u32 i = L; i < n; ++i) {
      if (!InUse(redirection->entries[i])) continue;
      while (redirection->entries[e] != 0) ++e;
      map[i] = e;
      redirection->SetEntry(e, NW_ENTRY_RESERVED);
    }
    if ((rc = RelocateBlocks(map.data())) != ZK_OK) return rc;
  }
  // Move used blocks off the blocks the new layout makes system blocks.
  {
    // Only blocks present in both the old and the new size are considered, as sources and as
    // destinations.
    const u32 span = n < newN ? n : newN;
    std::vector<u32> map(n > newN ? n : newN, 0);
    AREA_TABLE* probe = redirection;
    const u32 saved = probe->count;
    // The count is raised only while the map is marked for the larger size, and must be put back
    // at once: RelocateBlocks sizes its working arrays from it.
    probe->count = static_cast<u32>(map.size());
    probe->MarkSystemReserved(next, map.data());
    probe->count = saved;
    std::vector<u32> moves(n, 0);
    bool planned = false;
    u32 e = 0;
    for (u32 i = 0; i < span; ++i) {
      if (!InUse(redirection->entries[i]) || map[i] != NW_ENTRY_RESERVED) continue;
      while (e < span && (map[e] != 0 || redirection->entries[e] != 0)) ++e;
      if (e >= span) {
        DbgPrintf("Unexpected ERR_NW_NO_ROOM_TO_RESIZE_REDIR\r\n");
        return ZK_NO_ROOM_TO_RESIZE;
      }
      moves[i] = e;
      redirection->SetEntry(e, NW_ENTRY_RESERVED);
      planned = true;
    }
    if (planned && (rc = RelocateBlocks(moves.data())) != ZK_OK) return rc;
  }
  REDIRECTION_TABLE* rt = new (std::nothrow) REDIRECTION_TABLE(owner);
  ERROR_TABLE* et = new (std::nothrow) ERROR_TABLE(owner);
  // Both new tables must be allocated before the old ones are deleted, so running out of memory
  // here leaves the loaded tables and header in place.
  if (!rt || !et || rt->Allocate(next) != ZK_OK || et->Allocate(next) != ZK_OK) {
    delete rt;
    delete et;
    return ZK_NO_MEMORY;
  }
  rt->MarkSystemBlocks(next);
  rt->CopyFrom(*redirection);
  et->MarkSystemBlocks(next);
  et->CopyFrom(*errors);
  // Has to be read before the sector is overwritten below, since header points into it.
  const u32 oldTables = ListedTableBlocks(header);
  delete redirection;
  delete errors;
  redirection = rt;
  errors = et;
  std::memcpy(sector, next, sizeof sector);
  redirection->Recount();
  if (ListedTableBlocks(header) < oldTables && (rc = Compact()) != ZK_OK) return rc;
  if ((rc = WriteTables()) != ZK_OK) return rc;
  u8 out[512];
  std::memcpy(out, sector, sizeof out);
  // The hotfix sector goes out after the tables it describes. It is written from a copy, and what
  // WriteHotfixSectors leaves in that copy is adopted only if the write succeeds.
  rc = WriteHotfixSectors(owner, out, start);
  if (rc == ZK_OK) std::memcpy(sector, out, sizeof sector);
  return rc;
}

// Adjusts the tables for data sectors being cut out. With first 1000 and sectors 100, an entry of
// 1050 is dropped, 1200 becomes 1100, and 900 stays. Dropped entries leave holes, hence the
// Compact before the final write.
ZKSTATUS REDIRECTION_AREA::RemoveDataRange(u32 first, u32 sectors) {
  ZKSTATUS rc = LoadTables();
  if (rc != ZK_OK) return rc;
  bool changed = false;
  const u64 end = static_cast<u64>(first) + sectors;
  for (u32 i = 0; i < redirection->count; ++i) {
    const u32 v = redirection->entries[i];
    if (!HomeValid(v) || v < first) continue;
    if (v < end) {
      ClearEntry(i);
    } else {
      redirection->SetEntry(i, v - sectors);
    }
    changed = true;
  }
  if (!changed) return ZK_OK;
  if ((rc = Compact()) != ZK_OK) return rc;
  return WriteTables();
}

// The counterpart for inserted data sectors: with first 1000 and sectors 100, 1200 becomes 1300.
// Only the redirection table changes, because error entries go by block index and the blocks
// themselves do not move.
ZKSTATUS REDIRECTION_AREA::ShiftDataTargets(u32 first, u32 sectors) {
  const ZKSTATUS rc = LoadRedirectionTable();
  if (rc != ZK_OK) return rc;
  bool changed = false;
  for (u32 i = 0; i < redirection->count; ++i) {
    const u32 v = redirection->entries[i];
    if (!HomeValid(v) || v < first) continue;
    const u64 moved = static_cast<u64>(v) + sectors;
    // A shift that would carry the value out of the data area leaves it as read.
    if (moved >= DataSize() || !HomeValid(static_cast<u32>(moved))) continue;
    redirection->SetEntry(i, static_cast<u32>(moved));
    changed = true;
  }
  return changed ? redirection->Write(header, 0, start) : ZK_OK;
}

// Copies redirected blocks back to their homes, for entries from first to last inclusive, where
// last 0 means the end of the data area. With other given, homes are placed from that area's start
// on its owner: v 5000, first 4000 and start 32 give sector 1032. Entries are dropped only when
// release is set.
ZKSTATUS REDIRECTION_AREA::RestoreRedirectedBlocks(u32 release, u32 first, u32 last,
                                                    REDIRECTION_AREA* other) {
  ZKSTATUS rc = LoadTables();
  if (rc != ZK_OK) return rc;
  // Both usedCount and firstUsed, where the loop begins, must be current.
  redirection->Recount();
  if (redirection->usedCount == 0) return ZK_OK;
  if (last == 0) last = DataSize() ? DataSize() - 1 : 0;
  const u32 spb = header[16];
  PART_INFO* homeOwner = other ? other->owner : owner;
  const u64 base = other ? other->GetStart() : DataStart();
  const u32 offset = other ? first : 0;
  std::vector<u8> block(static_cast<size_t>(spb) * 512);
  NW_HANDLE h(owner);
  if (h.rc != ZK_OK) return h.rc;
  NW_HANDLE hh(homeOwner);
  if (hh.rc != ZK_OK) return hh.rc;
  bool cleared = false;
  for (u32 i = redirection->firstUsed; i < redirection->count && redirection->entries[i] != 0; ++i) {
    const u32 v = redirection->entries[i];
    if (!HomeValid(v) || v < first || v > last) continue;
    const u64 home = static_cast<u64>(v) - offset + base;
    if (home + spb > homeOwner->NumSects) continue;
    // This read only tests whether the home is readable; its contents are replaced by the next
    // read. A read fault, like a write fault further down, leaves the block redirected and goes on
    // to the next.
    rc = zkLogRead(hh.h, static_cast<u32>(home), block.data(), spb);
    if (rc == ZK_READ_FAULT) continue;
    if (rc != ZK_OK) return rc;
    if ((rc = zkLogRead(h.h, start + i * spb, block.data(), spb)) != ZK_OK) return rc;
    rc = zkLogWrite(hh.h, static_cast<u32>(home), block.data(), spb);
    if (rc == ZK_WRITE_FAULT) continue;
    if (rc != ZK_OK) return rc;
    if (release) {
      ClearEntry(i);
      cleared = true;
    }
  }
  if (!cleared) return ZK_OK;
  if ((rc = Compact()) != ZK_OK) return rc;
  return WriteTables();
}
