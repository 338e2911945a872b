/*
 * Holds a volume's block table in memory, where entry i gives block i's position in its chain
 * (Value) and the next block (Link), and reads, writes, checks and reshapes it. The table is
 * itself stored in one or two chains of volume blocks, whose preferred places WalkLayout computes
 * from the segments. For a resize, blocks are inserted or removed, the Plan methods choose new
 * places for occupied blocks, and the extend, relay, trim and cut methods rebuild the table's own
 * chains. Most of these work only between rangeLow and rangeHigh, which have to be set for the
 * segment in hand. Table changes stay in memory until Save, though some methods write new first
 * blocks to the segment entries at once.
 */
#include "fs/netware/NetWareVolumeFat.h"

#include <cstring>
#include <utility>

#include "engine/core/DbgMgr.h"
#include "engine/core/ErrorList.h"
#include "engine/core/Progress.h"
#include "engine/disk/Memory.h"
#include "engine/fsbase/UsageBitmap.h"
#include "fs/netware/NetWareVolume.h"
#include "fs/netware/VolumeSegment.h"

namespace {

ZKSTATUS Report(ERROR_LIST* list, u32 code, u32 severity, const char16_t* text = nullptr) {
  return NwReportFinding(list, code, severity, text);
}

// Digits come out lowest first and are turned round; 0 gives one digit. Ten digits and the closing
// zero fit the caller's 12 characters.
void Decimal(u32 v, char16_t* out) {
  char digits[12];
  u32 n = 0;
  do {
    digits[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v);
  for (u32 i = 0; i < n; ++i) out[i] = static_cast<char16_t>(digits[n - 1 - i]);
  out[n] = 0;
}

// Blocks of a segment the layout counts: its whole blocks.
u32 SegmentBlocks(VOLUME_SEGMENT* s, u32 shift) { return s->GetLength() >> shift; }

}  // namespace

// The table size is rounded up to whole blocks: if a block holds 512 entries, 1000 volume blocks
// need 2. A nonzero bytes sets the buffer size instead, which is how InsertBlocks gets room to
// grow the table.
NETWARE_VOLUME_FAT::NETWARE_VOLUME_FAT(NETWARE_VOLUME* v, u32 bytes)
    : blockShift(v->ShiftValid() ? v->blockShift : 3), volume(v) {
  if (!v->ShiftValid()) {
    // Refused by Allocate: no size follows from a shift outside 3 to 7.
    fatBlocks = bufferBytes = 0;
    return;
  }
  const u64 blocks = (static_cast<u64>(v->blockCount) + EntriesPerBlock() - 1) / EntriesPerBlock();
  fatBlocks = static_cast<u32>(blocks);
  const u64 whole = blocks * BlockBytes();
  // A size past what one buffer can hold is left 0: Allocate refuses it.
  bufferBytes = bytes ? bytes : (whole <= 0xFFFFFFFFull ? static_cast<u32>(whole) : 0);
}

NETWARE_VOLUME_FAT::~NETWARE_VOLUME_FAT() { (void)zkFreeMemory(&entries); }  // a free: nothing to report

ZKSTATUS NETWARE_VOLUME_FAT::Allocate() {
  (void)zkFreeMemory(&entries);  // a free: nothing to report
  const ZKSTATUS rc = bufferBytes ? zkGetMemory(bufferBytes, &entries) : ZK_NO_MEMORY;
  if (rc != ZK_OK) {
    DbgPrintf("Error allocating memory for FAT\r\n");
    return rc == ZK_NO_MEMORY ? ZK_FAT_MEMORY : rc;
  }
  // Zeroed entries read as free, so the part of the buffer no load has filled yet holds no stray
  // links.
  std::memset(entries, 0, bufferBytes);
  return ZK_OK;
}

// Copies no more than this buffer holds and the other table has, and opens the range to all copied
// entries.
void NETWARE_VOLUME_FAT::CopyEntries(const NETWARE_VOLUME_FAT* other, u32 n) {
  const u32 room = bufferBytes / sizeof(NW_FAT_ENTRY);
  if (n > room) n = room;
  if (n > other->entryCount) n = other->entryCount;
  if (n) std::memcpy(entries, other->entries, static_cast<size_t>(n) * sizeof(NW_FAT_ENTRY));
  entryCount = n;
  rangeLow = 0;
  rangeHigh = n - 1;
}

// Reads the table by following its own chain: block k is read into place, then its entry, found in
// what has been read so far, gives block k + 1. Table block k must therefore be described by one
// of the table blocks 0 to k, which is the rule SortFatChain enforces. entryCount is set only
// after the whole chain has passed.
ZKSTATUS NETWARE_VOLUME_FAT::Load() {
  const u32 e = EntriesPerBlock();
  const u32 count = volume->blockCount;
  fatBlocks = static_cast<u32>((static_cast<u64>(count) + e - 1) / e);
  if (!entries || static_cast<u64>(bufferBytes) < static_cast<u64>(fatBlocks) * BlockBytes())
    return ZK_FAT_SIZE;
  if (PrimaryInUse() && volume->firstPrimaryFat >= count) return ZK_BAD_PRIMARY_FAT;
  if (MirrorInUse() && volume->firstMirrorFat >= count) return ZK_BAD_MIRROR_FAT;

  u32 cur[2] = {volume->firstPrimaryFat, volume->firstMirrorFat};
  u32 last[2] = {0, 0};
  const bool inUse[2] = {PrimaryInUse(), MirrorInUse()};
  // The mirror chain decides the length only when it is the sole copy; otherwise the primary does.
  const u32 control = copies == 1 ? 1 : 0;
  u32 read = 0;
  for (u32 k = 0; k < fatBlocks && cur[control] != NW_FAT_END; ++k) {
    DbgPrintf("\nReading FAT block %d", cur[0]);
    u8* place = reinterpret_cast<u8*>(entries) + static_cast<size_t>(k) * BlockBytes();
    ZKSTATUS rc;
    if (copies == 1) {
      rc = volume->ReadBlock(cur[1], place);
    } else {
      rc = volume->ReadBlock(cur[0], place);
      // The mirror is tried for a failed read only while both copies are kept; a primary block
      // outside the volume means a broken chain and is not covered up this way.
      if (rc != ZK_OK && rc != ZK_BLOCK_OUTSIDE && copies == 2 && cur[1] < count)
        rc = volume->ReadBlock(cur[1], place);
    }
    if (rc == ZK_BLOCK_OUTSIDE) return ZK_INVALID_FAT;
    if (rc != ZK_OK) return rc;
    ++read;
    for (u32 c = 0; c < 2; ++c) {
      if (!inUse[c] || cur[c] == NW_FAT_END) continue;
      if (cur[c] >= count) return ZK_FAT_CHAIN;
      const NW_FAT_ENTRY& at = entries[cur[c]];
      // Along a table chain the Values run 0, 1, 2 and so on, but a 0 is accepted at any place.
      if (at.Value != 0 && at.Value != last[c] + 1) return ZK_FAT_CHAIN;
      last[c] = at.Value;
      cur[c] = at.Link;
    }
  }
  // The chain must have exactly the computed length: one that ends early or goes on is refused.
  if (read != fatBlocks || cur[control] != NW_FAT_END) return ZK_INVALID_FAT;
  entryCount = count;
  rangeLow = 0;
  rangeHigh = count - 1;
  return ZK_OK;
}

// Writes the table to each copy's chain, taking the links from the memory table. One copy's
// failure does not stop the other; the loop ends when both have failed.
ZKSTATUS NETWARE_VOLUME_FAT::Save() {
  if (!entries || entryCount == 0) return ZK_FAT_SIZE;
  u32 cur[2] = {volume->firstPrimaryFat, volume->firstMirrorFat};
  // A copy not in use starts out as failed, which keeps the loop from writing it.
  ZKSTATUS failed[2] = {PrimaryInUse() ? ZK_OK : ZK_INVALID_FAT,
                        MirrorInUse() ? ZK_OK : ZK_INVALID_FAT};
  const u32 control = copies == 1 ? 1 : 0;
  u32 written = 0;
  for (u32 k = 0; k < fatBlocks && cur[control] != NW_FAT_END; ++k) {
    if (failed[0] && failed[1]) break;
    DbgPrintf("Writing FAT block %d\r\n", cur[0]);
    const u8* from = reinterpret_cast<const u8*>(entries) + static_cast<size_t>(k) * BlockBytes();
    for (u32 c = 0; c < 2; ++c) {
      if (failed[c]) continue;
      ZKSTATUS rc = cur[c] < entryCount ? volume->WriteBlock(cur[c], from) : ZK_INVALID_FAT;
      if (rc == ZK_BLOCK_OUTSIDE) rc = ZK_INVALID_FAT;
      failed[c] = rc;
    }
    ++written;
    for (u32 c = 0; c < 2; ++c) {
      if (cur[c] == NW_FAT_END) continue;
      if (cur[c] >= entryCount) {
        failed[c] = failed[c] ? failed[c] : ZK_INVALID_FAT;
        // Without the controlling chain the number of blocks still to write can't be followed, so
        // the save ends; the other chain is merely closed.
        if (c == control) return failed[0] ? failed[0] : ZK_INVALID_FAT;
        cur[c] = NW_FAT_END;
        continue;
      }
      cur[c] = entries[cur[c]].Link;
    }
  }
  // The primary is what a load prefers: a save it missed is a failed save.
  if (PrimaryInUse() && failed[0]) return failed[0];
  if (!PrimaryInUse() && failed[1]) return failed[1];
  if (written != fatBlocks || cur[control] != NW_FAT_END) return ZK_INVALID_FAT;
  return ZK_OK;
}

// kVisitUsed takes an entry with either word set, so reserved entries are visited too.
bool NETWARE_VOLUME_FAT::Matches(u32 i) const {
  if (filter & kVisitAll) return true;
  return (filter & kVisitUsed) && (entries[i].Link != 0 || entries[i].Value != 0);
}

// At cursor 0 this looks for the first match, so it has to be called before NextUsed; later calls
// only test for the end.
bool NETWARE_VOLUME_FAT::HasMore() {
  if (cursor == 0) {
    while (cursor < entryCount && !Matches(cursor)) ++cursor;
  }
  return cursor < entryCount;
}

u32 NETWARE_VOLUME_FAT::NextUsed() {
  if (cursor >= entryCount) return NW_FAT_END;
  const u32 at = cursor;
  ++cursor;
  while (cursor < entryCount && !Matches(cursor)) ++cursor;
  return at;
}

// Accepts a chain when every block lies in the table and has a link, and an end comes within the
// table's size; the step limit stops a cycle. Methods that rewrite a chain call this first, so
// that their own loops need no limit.
ZKSTATUS NETWARE_VOLUME_FAT::CheckChain(u32 first) const {
  u32 cur = first;
  for (u32 steps = 0; steps <= entryCount; ++steps) {
    if (cur >= entryCount || entries[cur].Link == 0) return ZK_INVALID_FAT;
    if (NwNoNext(entries[cur].Link)) return ZK_OK;
    cur = entries[cur].Link;
  }
  return ZK_INVALID_FAT;
}

// The whole chain is checked before anything is cleared, so a broken one is left untouched. Only
// entries within the range are freed: blocks outside keep their entries and links, which
// RelayFatChain needs for the rest of a table chain.
ZKSTATUS NETWARE_VOLUME_FAT::FreeChain(u32 first) {
  const ZKSTATUS rc = CheckChain(first);
  if (rc != ZK_OK) return rc;
  u32 cur = first;
  while (!NwNoNext(cur)) {
    // Read before the entry is cleared, or the walk would lose its way.
    const u32 next = entries[cur].Link;
    if (cur >= rangeLow && cur <= rangeHigh) entries[cur] = NW_FAT_ENTRY{0, 0};
    cur = next;
  }
  return ZK_OK;
}

// Follows the table chains from their first blocks on each call; the step limit ends a cycle.
bool NETWARE_VOLUME_FAT::IsFatBlock(u32 b) {
  const u32 firsts[2] = {volume->firstPrimaryFat, volume->firstMirrorFat};
  const bool inUse[2] = {PrimaryInUse(), MirrorInUse()};
  for (u32 c = 0; c < 2; ++c) {
    if (!inUse[c]) continue;
    u32 cur = firsts[c];
    for (u32 steps = 0; steps <= entryCount && cur < entryCount; ++steps) {
      if (cur == b) return true;
      if (NwNoNext(entries[cur].Link)) break;
      cur = entries[cur].Link;
    }
  }
  return false;
}

u32 NETWARE_VOLUME_FAT::BlocksForEntries(u32 n) const {
  const u64 e = EntriesPerBlock();
  return static_cast<u32>((n + e - 1) / e);
}

u32 NETWARE_VOLUME_FAT::CountUsed(u32 from, u32 to) const {
  u32 n = 0;
  if (entryCount == 0) return 0;
  if (to >= entryCount) to = entryCount - 1;
  for (u64 i = from; i <= to; ++i) {
    const u32 link = entries[i].Link;
    // Reserved entries carry a link but hold no data, so they don't count.
    if (link != 0 && link != NW_FAT_RESERVED) ++n;
  }
  return n;
}

ZKSTATUS NETWARE_VOLUME_FAT::MarkFatBlocks(USAGE_BITMAP* map, FILESYSTEM_BASE* fs) {
  ZKSTATUS rc = volume->MarkChain(map, volume->firstPrimaryFat, fs);
  if (rc != ZK_OK) return rc;
  return volume->MarkChain(map, volume->firstMirrorFat, fs);
}

// Calls back for each place where the layout wants a table block of this copy. Every segment
// starts with alternating groups of g primary and g mirror blocks. At shift 7, g is 4: index 5
// lies in the second group, at block 8 + 1 = 9 for the primary and 13 for the mirror. Positions
// outside the range are counted in index but not reported. With segment given, firstBlock and
// blockCount replace its real values, so a planned size can be tried.
ZKSTATUS NETWARE_VOLUME_FAT::WalkLayout(u32 copy, LAYOUT_CALLBACK callback, void* context,
                                        VOLUME_SEGMENT* segment, u32 firstBlock, u32 blockCount) {
  const u64 e = EntriesPerBlock();
  const u64 g = 512u >> blockShift;
  u64 covered = 0, total = 0;
  u32 index = 0, previous = 0;
  bool lastInRange = false;
  for (VOLUME_SEGMENT* s = volume->firstSegment; s; s = s->nextInVolume) {
    u64 first = s->SegmentNumber() == 0 ? 0 : s->FirstBlock();
    u64 blocks = SegmentBlocks(s, blockShift);
    if (s == segment) {
      first = firstBlock;
      blocks = blockCount;
    }
    total += blocks;
    // A segment gets table blocks only for entries not covered yet. With 512 entries a block,
    // segments of 700 and 200 blocks need 2 and 0, since the first two already cover 1024.
    for (u64 i = 0; covered < total; ++i, covered += e, ++index) {
      const u64 p = first + (i / g) * 2 * g + i % g + (copy ? g : 0);
      lastInRange = p >= rangeLow && p <= rangeHigh;
      if (!lastInRange) continue;
      const ZKSTATUS rc = callback(previous, static_cast<u32>(p), index, context);
      if (rc != ZK_OK) return rc;
      previous = static_cast<u32>(p);
    }
  }
  // The closing call with the end mark comes only if the layout's last position was in the range.
  if (lastInRange) return callback(previous, NW_FAT_END, index, context);
  return ZK_OK;
}

// The inverse of WalkLayout's formula: b is split into group and offset, and the index they give
// must be below the number of table blocks due in its segment. At g = 4, block 9 of a segment is
// group 1, offset 1, so index 5, and needs at least 6 table blocks there.
bool NETWARE_VOLUME_FAT::IsLayoutPosition(u32 copy, u32 b) {
  const u64 e = EntriesPerBlock();
  const u64 g = 512u >> blockShift;
  u64 covered = 0, total = 0;
  for (VOLUME_SEGMENT* s = volume->firstSegment; s; s = s->nextInVolume) {
    const u64 first = s->SegmentNumber() == 0 ? 0 : s->FirstBlock();
    total += SegmentBlocks(s, blockShift);
    u64 here = 0;
    if (covered < total) {
      // Same count as WalkLayout's loop: the uncovered entries divided by the entries of a block,
      // rounded up.
      here = (total - covered + e - 1) / e;
      covered += here * e;
    }
    if (b < first + (copy ? g : 0)) continue;
    const u64 rel = b - first;
    const u64 group = rel / (2 * g), offset = rel % (2 * g);
    // The first half of a double group belongs to the primary, the second to the mirror.
    if (copy ? offset < g : offset >= g) continue;
    if (group * g + offset % g < here) return true;
  }
  return false;
}

// Counts the positions of one copy within the current range; callers that need both copies
// multiply.
u32 NETWARE_VOLUME_FAT::CountLayoutPositions() {
  u32 n = 0;
  (void)WalkLayout(copies == 1 ? 1 : 0,  // its callback answers ZK_OK: the walk does too
             [](u32, u32 p, u32, void* c) -> ZKSTATUS {
               if (p != NW_FAT_END) ++*static_cast<u32*>(c);
               return ZK_OK;
             },
             &n);
  return n;
}

// The highest block the layout would use, over the copies in use, if the segment had the given
// start and length; 0 when no position falls in the range.
u32 NETWARE_VOLUME_FAT::LastLayoutPosition(VOLUME_SEGMENT* segment, u32 firstBlock, u32 blockCount) {
  u32 high = 0;
  for (u32 copy = 0; copy < 2; ++copy) {
    if (copy == 0 ? !PrimaryInUse() : !MirrorInUse()) continue;
    (void)WalkLayout(copy,  // its callback answers ZK_OK: the walk does too
               [](u32, u32 p, u32, void* c) -> ZKSTATUS {
                 u32* h = static_cast<u32*>(c);
                 if (p != NW_FAT_END && p > *h) *h = p;
                 return ZK_OK;
               },
               &high, segment, firstBlock, blockCount);
  }
  return high;
}

// Walks every chain from its head, then compares the primary table chain with the layout segment
// by segment, then the mirror with memory. With a map given, the set bits must be the heads the
// directory owns, and the walk adds the remaining blocks; without one, only joins and bad links
// can be found.
ZKSTATUS NETWARE_VOLUME_FAT::Check(ERROR_LIST* list, USAGE_BITMAP* used) {
  Progress progress;
  progress.SetRange(0, 90);
  USAGE_BITMAP own;
  USAGE_BITMAP* map = used;
  if (!map) {
    if (own.Create(entryCount ? entryCount : 1, false) != ZK_OK) return ZK_NO_MEMORY;
    map = &own;
  }
  // Lost chains can be told only with a given map, since the map made here starts empty.
  const bool given = used != nullptr;
  // Blocks this check has walked: a walk that comes back to a walked head is a
  // cycle or a join that no other test ends.
  USAGE_BITMAP walked;
  if (walked.Create(entryCount ? entryCount : 1, false) != ZK_OK) return ZK_NO_MEMORY;
  auto isHead = [this](u32 b) { return entries[b].Value == 0 && entries[b].Link != 0; };
  u64 visited = 0;
  for (u32 j = 0; j < entryCount; ++j) {
    if (!isHead(j) || walked.IsSet(j)) continue;
    u32 prev = j, cur = j;
    for (u32 steps = 0;; ++steps) {
      // Progress only: the check's findings decide.
      (void)progress.SetPosition(visited + j, 2ull * entryCount);
      ZKSTATUS rc = ZK_OK;
      if (cur >= entryCount) {
        DbgPrintf("FAT link out of range: FAT[0x%08x].Link = 0x%08x\t", prev, entries[prev].Link);
        DbgPrintf("Blocks in volume = 0x%08x\r\n", entryCount);
        rc = Report(list, ZK_INVALID_FAT, 0x40);
        if (rc != ZK_OK) return rc;
        break;
      }
      // Reached for instance when a chain links back to its own head, whose bit was set on the
      // first step.
      if (steps > entryCount || (isHead(cur) && walked.IsSet(cur))) {
        DbgPrintf("FAT chain starting at %ld runs into a walked chain head #%ld\r\n", j, cur);
        rc = Report(list, ZK_INVALID_FAT, 0x40);
        if (rc != ZK_OK) return rc;
        break;
      }
      // A head's bit came from the directory, so here it means owned, not cross-linked. A lost
      // chain is reported once and still walked, so its blocks get marked.
      if (given && isHead(cur)) {
        if (!map->IsSet(cur)) {
          DbgPrintf("A lost FAT chain was found, starting with #%ld\r\n", cur);
          char16_t text[12];
          Decimal(cur, text);
          rc = Report(list, ZK_LOST_CLUSTERS, 0x60, text);
        }
      } else if (map->IsSet(cur)) {
        DbgPrintf("Block #%ld is cross-linked in chain starting at %ld \r\n", cur, j);
        rc = Report(list, ZK_CROSS_LINKED, 0x80);
        // A cross-link ends the check whatever the host answered.
        return rc != ZK_OK ? rc : ZK_CROSS_LINKED;
      }
      if (rc != ZK_OK) return rc;
      const u32 link = entries[cur].Link;
      // Values must rise along a chain but may skip numbers here; a finding does not stop the
      // walk.
      if (!NwNoNext(link) && link < entryCount && entries[link].Value <= entries[cur].Value) {
        DbgPrintf("FAT value out of sequence: FAT[0x%08x].Value = 0x%08x\t", cur, entries[cur].Value);
        DbgPrintf("FAT[0x%08x].Value = 0x%08x\t", link, entries[link].Value);
        rc = Report(list, ZK_INVALID_FAT, 0x40);
        if (rc != ZK_OK) return rc;
      }
      map->SetBit(cur);
      walked.SetBit(cur);
      ++visited;
      if (NwNoNext(link)) break;
      prev = cur;
      cur = link;
    }
  }

  // Table blocks per segment against the layout.
  u32 cur = volume->firstPrimaryFat;
  const u32 low = rangeLow, high = rangeHigh;
  u32 steps = 0;
  for (VOLUME_SEGMENT* s = volume->firstSegment; s; s = s->nextInVolume) {
    const u64 first = s->FirstBlock();
    const u64 end = first + SegmentBlocks(s, blockShift);
    u32 n = 0;
    // The walk goes on where the previous segment's part stopped, so this counts properly only for
    // a chain that runs upward through the segments. The step limit is shared by all segments.
    while (cur < entryCount && cur < end && steps++ <= entryCount) {
      if (cur >= first) ++n;
      cur = entries[cur].Link;
    }
    // The range is narrowed to this segment so that CountLayoutPositions counts its positions
    // alone; it is put back before a finding can return.
    rangeLow = static_cast<u32>(first);
    rangeHigh = end ? static_cast<u32>(end - 1) : 0;
    const u32 want = end > first ? CountLayoutPositions() : 0;
    rangeLow = low;
    rangeHigh = high;
    if (n != want) {
      const ZKSTATUS rc = Report(list, ZK_FAT_SEGMENT_BLOCKS, 0x40);
      if (rc != ZK_OK) return rc;
    }
  }

  progress.SetRange(91, 100);
  if (copies == 2) {
    const ZKSTATUS rc = CheckMirror(list);
    if (rc != ZK_OK) return rc;
  }
  (void)progress.Done();  // progress only: the check's findings decide
  return ZK_OK;
}

// Reads the mirror from disk and compares it block by block with the table in memory, whose links
// also guide the walk. An unreadable block counts as a difference and the walk goes on; one
// outside the volume ends it.
ZKSTATUS NETWARE_VOLUME_FAT::CheckMirror(ERROR_LIST* list) {
  u8* block = nullptr;
  ZKSTATUS rc = zkGetMemory(BlockBytes(), &block);
  if (rc != ZK_OK) {
    DbgPrintf("Error allocating memory for FAT mirror\r\n");
    return rc;
  }
  Progress progress;
  u32 cur = volume->firstMirrorFat;
  for (u32 k = 0; k < fatBlocks && cur != NW_FAT_END; ++k) {
    (void)progress.SetPosition(k, fatBlocks);  // progress only: the check's findings decide
    rc = cur < entryCount ? volume->ReadBlock(cur, block) : ZK_BLOCK_OUTSIDE;
    if (rc == ZK_BLOCK_OUTSIDE) {
      rc = Report(list, ZK_FAT_COPIES_DIFFER, 0x40);
      break;
    }
    const u8* mine = reinterpret_cast<const u8*>(entries) + static_cast<size_t>(k) * BlockBytes();
    if (rc != ZK_OK || std::memcmp(block, mine, BlockBytes()) != 0) {
      rc = Report(list, ZK_FAT_COPIES_DIFFER, 0x40);
      if (rc != ZK_OK) break;
    }
    // A read error has been reported as a finding by now and must not become the result.
    rc = ZK_OK;
    cur = entries[cur].Link;
  }
  (void)zkFreeMemory(&block);  // a free: nothing to report
  return rc;
}

u32 NETWARE_VOLUME_FAT::FirstOf(u32 copy) const {
  return copy ? volume->firstMirrorFat : volume->firstPrimaryFat;
}

// Lists a chain's blocks in chain order in an array the caller must free. The chain is checked
// first, so both passes below end and agree on the count.
ZKSTATUS NETWARE_VOLUME_FAT::ChainBlocks(u32 first, u32** blocks, u32* count) const {
  *blocks = nullptr;
  *count = 0;
  ZKSTATUS rc = CheckChain(first);
  if (rc != ZK_OK) return rc;
  u32 n = 0;
  for (u32 cur = first; !NwNoNext(cur); cur = entries[cur].Link) ++n;
  rc = zkGetMemory(n * 4, blocks);
  if (rc != ZK_OK) return ZK_NO_MEMORY;
  n = 0;
  for (u32 cur = first; !NwNoNext(cur); cur = entries[cur].Link) (*blocks)[n++] = cur;
  *count = n;
  return ZK_OK;
}

// Opens n free entries at p and shifts the rest up. Heads that move are noted in renumber and
// moved under their old number, for the directory's Renumber. With p = 100 and n = 50, head 120
// gets renumber[120] = 170, a link to 100 becomes 150, and a link to 99 stays.
ZKSTATUS NETWARE_VOLUME_FAT::InsertBlocks(u32* renumber, USAGE_BITMAP* moved, u32 p, u32 n) {
  const u64 room = bufferBytes / sizeof(NW_FAT_ENTRY);
  if (static_cast<u64>(entryCount) + n > room) return ZK_FAT_SIZE;
  if (p > entryCount) return ZK_BAD_PARAMETER;
  if (p < entryCount) {
    // Done while the entries still stand at their old index, as the memmove below changes it.
    for (u32 i = p; i < entryCount; ++i) {
      NW_FAT_ENTRY& e = entries[i];
      if (e.Value == 0 && e.Link != 0 && e.Link != NW_FAT_RESERVED) {
        renumber[i] = i + n;
        if (i < moved->GetBitCount()) moved->SetBit(i);
      }
    }
    for (u32 i = 0; i < entryCount; ++i) {
      NW_FAT_ENTRY& e = entries[i];
      if (e.Link != 0 && !NwNoNext(e.Link) && e.Link >= p) e.Link += n;
    }
    std::memmove(entries + p + n, entries + p, static_cast<size_t>(entryCount - p) * sizeof(NW_FAT_ENTRY));
  }
  std::memset(entries + p, 0, static_cast<size_t>(n) * sizeof(NW_FAT_ENTRY));
  entryCount += n;
  rangeHigh = entryCount - 1;
  fatBlocks = BlocksForEntries(entryCount);
  return ZK_OK;
}

// Takes the n entries from p out and closes the gap, the reverse of InsertBlocks: with p = 100 and
// n = 50, head 170 becomes 120. The removed blocks must have been emptied first, as their entries
// are overwritten. At least one entry has to remain.
ZKSTATUS NETWARE_VOLUME_FAT::RemoveBlocks(u32* renumber, USAGE_BITMAP* moved, u32 p, u32 n) {
  if (static_cast<u64>(p) + n > entryCount || n >= entryCount) return ZK_BAD_PARAMETER;
  for (u32 i = p + n; i < entryCount; ++i) {
    const NW_FAT_ENTRY& e = entries[i];
    if (e.Value == 0 && e.Link != 0 && e.Link != NW_FAT_RESERVED) {
      renumber[i] = i - n;
      if (i < moved->GetBitCount()) moved->SetBit(i);
    }
  }
  for (u32 i = 0; i < entryCount; ++i) {
    NW_FAT_ENTRY& e = entries[i];
    // Links into the removed blocks were moved away before; a stray one stays put
    // rather than wrap below the cut.
    if (e.Link != 0 && !NwNoNext(e.Link) && e.Link >= p + n) e.Link -= n;
  }
  std::memmove(entries + p, entries + p + n, static_cast<size_t>(entryCount - p - n) * sizeof(NW_FAT_ENTRY));
  std::memset(entries + entryCount - n, 0, static_cast<size_t>(n) * sizeof(NW_FAT_ENTRY));
  entryCount -= n;
  rangeHigh = entryCount - 1;
  fatBlocks = BlocksForEntries(entryCount);
  return ZK_OK;
}

// Appends free blocks from the range until the chain is long enough for the current entry count.
// They need not be on layout positions nor in rising order, so ExtendFatChains sorts afterwards.
ZKSTATUS NETWARE_VOLUME_FAT::ExtendFatChain(u32 first, u32 copy) {
  ZKSTATUS rc = CheckChain(first);
  if (rc != ZK_OK) return rc;
  u32 last = first, have = 1;
  while (!NwNoNext(entries[last].Link)) {
    last = entries[last].Link;
    ++have;
  }
  const u32 need = BlocksForEntries(entryCount);
  // A link of 0 reads as a free entry: block 0 can only ever be a chain's head.
  u64 scan = rangeLow ? rangeLow : 1;
  for (;;) {
    if (scan > rangeHigh) {
      DbgPrintf("Unexpected ERR_NO_ROOM_TO_RESIZE\r\n");
      return ZK_NO_ROOM;
    }
    if (have >= need) break;
    NW_FAT_ENTRY& e = entries[scan];
    if (e.Value == 0 && e.Link == 0) {
      e.Value = entries[last].Value + 1;
      entries[last].Link = static_cast<u32>(scan);
      e.Link = NW_FAT_END;
      last = static_cast<u32>(scan);
      ++have;
      // The primary leaves a block between for the mirror.
      scan += copy == 0 ? 2 : 1;
    } else {
      ++scan;
    }
  }
  entries[last].Link = NW_FAT_END;
  return ZK_OK;
}

// Relinks the chain in rising block order with Values from 0; the lowest block becomes the first.
// The contents need a Save afterwards, because table block k may now be a different volume block.
ZKSTATUS NETWARE_VOLUME_FAT::SortFatChain(u32* first) {
  u32* blocks = nullptr;
  u32 n = 0;
  ZKSTATUS rc = ChainBlocks(*first, &blocks, &n);
  if (rc != ZK_OK) return rc == ZK_NO_MEMORY ? ZK_NO_MEMORY : rc;
  // Insertion sort: table chains are a few blocks long.
  for (u32 i = 1; i < n; ++i)
    for (u32 j = i; j > 0 && blocks[j - 1] > blocks[j]; --j) std::swap(blocks[j - 1], blocks[j]);
  const u64 e = EntriesPerBlock();
  // Load finds table block k's own entry only if it lies in blocks 0 to k: with 512 entries a
  // block, the second table block must be below 1024. This is tested before any entry is changed.
  for (u32 k = 0; k < n; ++k)
    if (blocks[k] > (k + 1) * e - 1) {
      (void)zkFreeMemory(&blocks);  // a free: nothing to report
      return ZK_FAT_FORWARD;
    }
  for (u32 k = 0; k < n; ++k) entries[blocks[k]] = NW_FAT_ENTRY{k, k + 1 < n ? blocks[k + 1] : NW_FAT_END};
  if (n) *first = blocks[0];
  (void)zkFreeMemory(&blocks);  // a free: nothing to report
  return ZK_OK;
}

// Gives the chain's last block below the range and the link that leaves the range, between which
// RelayFatChain puts the new blocks. With no block below the range, before stays the first block,
// and the caller must compare it with rangeLow.
ZKSTATUS NETWARE_VOLUME_FAT::FindFatChainEdges(u32 copy, u32* before, u32* after) {
  const u32 first = FirstOf(copy);
  ZKSTATUS rc = CheckChain(first);
  if (rc != ZK_OK) return rc;
  *before = first;
  *after = NW_FAT_END;
  for (u32 cur = first; !NwNoNext(cur); cur = entries[cur].Link) {
    if (cur < rangeLow) *before = cur;
    if (InRange(cur)) *after = entries[cur].Link;
  }
  return ZK_OK;
}

// Drops the table blocks in the range beyond the number the layout wants there. With 2 wanted and
// 4 present, the last two are freed and the blocks above the range get Values lower by 2. The
// chain's first block is kept in any case, so the volume's first-block fields stay right.
ZKSTATUS NETWARE_VOLUME_FAT::TrimFatChains() {
  const u32 keep = CountLayoutPositions();
  for (u32 copy = 0; copy < 2; ++copy) {
    if (copy == 0 ? !PrimaryInUse() : !MirrorInUse()) continue;
    const u32 first = FirstOf(copy);
    ZKSTATUS rc = CheckChain(first);
    if (rc != ZK_OK) return rc;
    u32 index = 0, inside = 0, previous = NW_FAT_END;
    for (u32 cur = first; !NwNoNext(cur);) {
      const u32 next = entries[cur].Link;
      if (InRange(cur) && inside >= keep && cur != first) {
        // Unlinked: the kept block before it skips to what follows.
        if (previous != NW_FAT_END) entries[previous].Link = next;
        entries[cur] = NW_FAT_ENTRY{0, 0};
        cur = next;
        continue;
      }
      if (InRange(cur)) ++inside;
      if (cur > rangeHigh) entries[cur].Value = index;
      ++index;
      previous = cur;
      cur = next;
    }
  }
  return ZK_OK;
}

// Takes the blocks from low to high out of the chain and frees them. If the leading blocks go,
// first moves to the next one left, or to an end mark when none is, and the caller must store it.
// Without renumberAfter the walk stops at the first block above high, leaving the later Values as
// they were.
ZKSTATUS NETWARE_VOLUME_FAT::CutFatChain(u32* first, u32 low, u32 high, bool renumberAfter) {
  ZKSTATUS rc = CheckChain(*first);
  if (rc != ZK_OK) return rc;
  u32 previous = NW_FAT_END, index = 0;
  for (u32 cur = *first; !NwNoNext(cur);) {
    const u32 next = entries[cur].Link;
    if (cur >= low && cur <= high) {
      if (previous == NW_FAT_END)
        *first = next;
      else
        entries[previous].Link = next;
      entries[cur] = NW_FAT_ENTRY{0, 0};
    } else {
      if (cur > high) {
        if (!renumberAfter) break;
        entries[cur].Value = index;
      }
      ++index;
      previous = cur;
    }
    cur = next;
  }
  return ZK_OK;
}

// Undoes the reservations of the planning methods within the range, making those entries free
// again.
void NETWARE_VOLUME_FAT::ReleaseReserved(u32 from, u32 to) {
  if (from < rangeLow) from = rangeLow;
  if (to > rangeHigh) to = rangeHigh;
  for (u64 i = from; i <= to && i < entryCount; ++i)
    if (entries[i].Link == NW_FAT_RESERVED) entries[i].Link = 0;
}

// Chooses a new place for every used block from from to to, and moves nothing itself: renumber
// gets the targets, which are reserved in the table. If 10 and 12 are used, 11 is free and 3 and 7
// are the free blocks outside, then renumber[10] = 3, renumber[12] = 7 and 11 is reserved. A block
// whose renumber word is already the reserved mark is passed over.
ZKSTATUS NETWARE_VOLUME_FAT::PlanRangeEvacuation(u32* renumber, u32 from, u32 to) {
  if (to < from) return ZK_EMPTY_RANGE;
  if (from < rangeLow) from = rangeLow;
  if (to > rangeHigh) to = rangeHigh;
  if (to >= entryCount) to = entryCount - 1;
  auto used = [&](u32 i) {
    const u32 link = entries[i].Link;
    return link != 0 && link != NW_FAT_RESERVED && renumber[i] != NW_FAT_RESERVED;
  };
  u64 busy = 0, free = 0;
  for (u64 i = rangeLow; i <= rangeHigh && i < entryCount; ++i) {
    if (i >= from && i <= to)
      busy += used(static_cast<u32>(i));
    else
      free += entries[i].Link == 0;
  }
  // Counted before any target is reserved, so a plain lack of room leaves the table unchanged.
  if (busy > free) {
    DbgPrintf("Unexpected ERR_NO_ROOM_TO_RESIZE\r\n");
    return ZK_NO_ROOM;
  }
  u64 cursor = rangeLow;
  for (u64 i = from; i <= to; ++i) {
    if (!used(static_cast<u32>(i))) continue;
    // The cursor only moves forward and targets are reserved as they are taken, so no block is
    // handed out twice.
    while (cursor <= rangeHigh && cursor < entryCount &&
           ((cursor >= from && cursor <= to) || entries[cursor].Link != 0 || entries[cursor].Value != 0))
      ++cursor;
    if (cursor > rangeHigh || cursor >= entryCount) {
      DbgPrintf("Unexpected ERR_NO_ROOM_TO_RESIZE\r\n");
      return ZK_NO_ROOM;
    }
    renumber[i] = static_cast<u32>(cursor);
    entries[cursor].Link = NW_FAT_RESERVED;
  }
  ReserveFree(from, to);
  return ZK_OK;
}

void NETWARE_VOLUME_FAT::ReserveFree(u32 from, u32 to) {
  // Nothing else may be placed in the range being emptied.
  for (u64 i = from; i <= to && i < entryCount; ++i)
    if (entries[i].Link == 0) entries[i].Link = NW_FAT_RESERVED;
}

namespace {
// Carried through WalkLayout's context pointer, since the callback captures nothing. The one
// cursor serves both copies, so their targets can't collide.
struct RELOCATION {
  NETWARE_VOLUME_FAT* fat;
  u32* renumber;
  u32 skipFrom, skipTo;
  u64 cursor;
};
}  // namespace

// Finds new places for foreign blocks that sit where the layout wants table blocks, noting them in
// renumber and reserving the targets. It has to come before RelayFatChain, which writes table
// entries at those positions whatever they hold. Targets avoid the skip range, used only when
// skipFrom is below skipTo.
ZKSTATUS NETWARE_VOLUME_FAT::PlanLayoutRelocation(u32* renumber, u32 skipFrom, u32 skipTo) {
  const bool skip = skipFrom < skipTo;
  const u32 inUse = (PrimaryInUse() ? 1 : 0) + (MirrorInUse() ? 1 : 0);
  u32 present = 0;
  for (u64 b = rangeLow; b <= rangeHigh && b < entryCount; ++b) {
    const u32 i = static_cast<u32>(b);
    if (!IsFatBlock(i)) continue;
    const bool onPrimary = PrimaryInUse() && IsLayoutPosition(0, i);
    const bool onMirror = MirrorInUse() && IsLayoutPosition(1, i);
    if (onPrimary || onMirror) ++present;
  }
  const u64 want = static_cast<u64>(CountLayoutPositions()) * inUse;
  // When all wanted positions already hold table blocks there is nothing to clear.
  if (present == want) return ZK_OK;
  u64 free = 0;
  for (u64 b = rangeLow; b <= rangeHigh && b < entryCount; ++b)
    if (entries[b].Link == 0 && !(skip && b >= skipFrom && b <= skipTo)) ++free;
  // Asks for one free block per position not yet held by the table, even though some of those may
  // be free already.
  if (free < want - (present < want ? present : want)) return ZK_NO_ROOM;
  RELOCATION r{this, renumber, skipFrom, skip ? skipTo : 0, rangeLow};
  for (u32 copy = 0; copy < 2; ++copy) {
    if (copy == 0 ? !PrimaryInUse() : !MirrorInUse()) continue;
    const ZKSTATUS rc = WalkLayout(
        copy,
        [](u32, u32 p, u32, void* c) -> ZKSTATUS {
          RELOCATION* r = static_cast<RELOCATION*>(c);
          NETWARE_VOLUME_FAT* f = r->fat;
          if (p == NW_FAT_END || p >= f->entryCount) return ZK_OK;
          const u32 link = f->entries[p].Link;
          // Free and reserved positions need no move, and a table block is freed by the relay
          // itself.
          if (link == 0 || link == NW_FAT_RESERVED || f->IsFatBlock(p)) return ZK_OK;
          for (; r->cursor <= f->rangeHigh && r->cursor < f->entryCount; ++r->cursor) {
            const u32 b = static_cast<u32>(r->cursor);
            if (r->skipFrom < r->skipTo && b >= r->skipFrom && b <= r->skipTo) continue;
            const NW_FAT_ENTRY& e = f->entries[b];
            // Another layout position would be no use as a target, since the block would have to
            // move again.
            if (e.Value == 0 && e.Link == 0 && !f->IsLayoutPosition(0, b) && !f->IsLayoutPosition(1, b)) {
              r->renumber[p] = b;
              f->entries[b].Link = NW_FAT_RESERVED;
              ++r->cursor;
              return ZK_OK;
            }
          }
          DbgPrintf("Unexpected ERR_NO_ROOM_TO_RESIZE\r\n");
          return ZK_NO_ROOM;
        },
        &r);
    if (rc != ZK_OK) return rc;
  }
  return ZK_OK;
}

// Searches from start to the end of the range, then from its beginning up to start: with range 0
// to 99, start 50 and only 20 free, the answer is 20. The return value 0 stands for none.
u32 NETWARE_VOLUME_FAT::FindFreeEntry(u32 start) const {
  if (entryCount == 0) return 0;
  const u64 high = rangeHigh < entryCount ? rangeHigh : entryCount - 1;
  for (u64 b = start < rangeLow ? rangeLow : start; b <= high; ++b)
    if (entries[b].Link == 0) return static_cast<u32>(b);
  for (u64 b = rangeLow; b < start && b <= high; ++b)
    if (entries[b].Link == 0) return static_cast<u32>(b);
  return 0;
}

bool NETWARE_VOLUME_FAT::IsLinkNegative(u32 block) const {
  return block < entryCount && static_cast<s32>(entries[block].Link) < 0;
}

// With a single table copy both fields name the same chain: storing the primary sets both, and
// storing the mirror alone does nothing.
void NETWARE_VOLUME_FAT::StoreFirst(u32 copy, u32 first) {
  if (copy == 0) {
    volume->firstPrimaryFat = first;
    if (volume->singleFatCopy) volume->firstMirrorFat = first;
  } else if (!volume->singleFatCopy) {
    volume->firstMirrorFat = first;
  }
}

// Lengthens each table chain for a grown table, sorts it and records its first block, then writes
// the segment entries. The table itself is not written here, so a Save must follow.
ZKSTATUS NETWARE_VOLUME_FAT::ExtendFatChains() {
  for (u32 copy = 0; copy < 2; ++copy) {
    if (copy == 0 ? !PrimaryInUse() : !MirrorInUse()) continue;
    // One table copy: the mirror field names the primary's chain.
    if (copy == 1 && volume->singleFatCopy) continue;
    u32 first = FirstOf(copy);
    ZKSTATUS rc = ExtendFatChain(first, copy);
    if (rc == ZK_OK) rc = SortFatChain(&first);
    if (rc != ZK_OK) return rc;
    StoreFirst(copy, first);
  }
  ZKSTATUS rc = volume->SetSegmentFields();
  if (rc == ZK_OK) rc = volume->WriteSegmentEntries(1);
  return rc;
}

namespace {
// State of one copy's relay, carried through WalkLayout's context pointer.
struct RELAY {
  NETWARE_VOLUME_FAT* fat;
  u32 previous;  // block the next position is linked from; END: none yet
  u32 left;      // positions still to place
  u32 first;     // first position placed
  u32 placed;
};
}  // namespace

// Rebuilds the part of the table chains inside the range on the layout positions, joined to the
// chain's block below (before) and what follows (after). which is 0 or 1 for one copy and 2 for
// both. Foreign blocks must have been moved off the positions already.
ZKSTATUS NETWARE_VOLUME_FAT::RelayFatChain(u32 which, u32 before, u32 after, u32 mirrorBefore,
                                           u32 mirrorAfter) {
  const u32 count = CountLayoutPositions();
  bool firstChanged = false;
  // Every chain laid out again is freed before any is placed: one copy's new
  // positions may hold blocks of the other's old chain.
  for (u32 copy = 0; copy < 2; ++copy) {
    if (which != 2 && which != copy) continue;
    if (copy == 0 ? !PrimaryInUse() : !MirrorInUse()) continue;
    // Both fields may name one chain, and a second free would meet cleared entries and fail.
    if (copy == 1 && which == 2 && PrimaryInUse() && FirstOf(1) == FirstOf(0)) continue;
    const u32 oldFirst = FirstOf(copy);
    // A chain the mirror was cut out of may be gone: nothing to free then.
    if (oldFirst < entryCount) {
      const ZKSTATUS rc = FreeChain(oldFirst);
      if (rc != ZK_OK) return rc;
    }
  }
  for (u32 copy = 0; copy < 2; ++copy) {
    if (which != 2 && which != copy) continue;
    if (copy == 0 ? !PrimaryInUse() : !MirrorInUse()) continue;
    const u32 b = copy ? mirrorBefore : before;
    const u32 a = copy ? mirrorAfter : after;
    // A chain with no block below the range starts inside it: the first
    // position placed becomes its first block.
    const bool haveBefore = b < entryCount && b < rangeLow;
    RELAY r{this, haveBefore ? b : NW_FAT_END, count, NW_FAT_END, 0};
    ZKSTATUS rc = WalkLayout(
        copy,
        [](u32, u32 p, u32 index, void* c) -> ZKSTATUS {
          RELAY* r = static_cast<RELAY*>(c);
          NETWARE_VOLUME_FAT* f = r->fat;
          if (p == NW_FAT_END || r->left == 0) return ZK_OK;
          if (p >= f->entryCount) return ZK_INVALID_FAT;
          // The Value is the position in the whole chain, as WalkLayout counts positions below the
          // range too.
          f->entries[p] = NW_FAT_ENTRY{index, NW_FAT_END};
          if (index != 0 && r->previous != NW_FAT_END) f->entries[r->previous].Link = p;
          if (r->placed == 0) r->first = p;
          r->previous = p;
          ++r->placed;
          --r->left;
          return ZK_OK;
        },
        &r);
    if (rc != ZK_OK) return rc;
    // With nothing placed, this links the block before the range straight to what follows it.
    if (r.previous != NW_FAT_END) entries[r.previous].Link = a;
    if (rangeLow == 0 || !haveBefore) {
      const u32 g = 512u >> blockShift;
      // In a range that starts at block 0 the first positions are fixed: 0 for the primary and g
      // for the mirror, which is 64 at shift 3.
      u32 first = rangeLow == 0 ? (copy ? g : 0) : r.first;
      if (copy == 1 && rangeLow == 0 && volume->singleFatCopy) continue;
      // No position fell in the range, so the chain now begins with what came after it.
      if (first == NW_FAT_END) first = a;
      const u32 was[2] = {volume->firstPrimaryFat, volume->firstMirrorFat};
      StoreFirst(copy, first);
      // Entries that already name these first blocks are not written again.
      firstChanged = firstChanged || was[0] != volume->firstPrimaryFat || was[1] != volume->firstMirrorFat;
    }
  }
  if (!firstChanged) return ZK_OK;
  ZKSTATUS rc = volume->SetSegmentFields();
  if (rc == ZK_OK) rc = volume->WriteSegmentEntries(1);
  return rc;
}

// The edges of both copies are read before the relay, which frees the old chains they are taken
// from.
ZKSTATUS NETWARE_VOLUME_FAT::RelayFatChains() {
  u32 edges[2][2] = {{NW_FAT_END, NW_FAT_END}, {NW_FAT_END, NW_FAT_END}};
  for (u32 copy = 0; copy < 2; ++copy) {
    if (copy == 0 ? !PrimaryInUse() : !MirrorInUse()) continue;
    const ZKSTATUS rc = FindFatChainEdges(copy, &edges[copy][0], &edges[copy][1]);
    if (rc != ZK_OK) return rc;
  }
  return RelayFatChain(copies, edges[0][0], edges[0][1], edges[1][0], edges[1][1]);
}

// Takes the blocks from low to high out of every table chain in use and renumbers the rest. The
// segment entries are written only if a first block changed; the table itself still needs a Save.
ZKSTATUS NETWARE_VOLUME_FAT::CutFatChainsRange(u32 low, u32 high) {
  bool changed = false;
  for (u32 copy = 0; copy < 2; ++copy) {
    if (copy == 0 ? !PrimaryInUse() : !MirrorInUse()) continue;
    if (copy == 1 && volume->singleFatCopy) continue;
    u32 first = FirstOf(copy);
    const ZKSTATUS rc = CutFatChain(&first, low, high, true);
    if (rc != ZK_OK) return rc;
    if (first != FirstOf(copy)) {
      StoreFirst(copy, first);
      changed = true;
    }
  }
  if (!changed) return ZK_OK;
  ZKSTATUS rc = volume->SetSegmentFields();
  if (rc == ZK_OK) rc = volume->WriteSegmentEntries(1);
  return rc;
}
