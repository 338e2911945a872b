/*
 * Handles the stretches of NetWare partitions that make up volumes, and the table sector that
 * lists them. Entries are read from four table copies, merged and turned into objects that can sit
 * on two lists at once: one for the partition, one for the volume. Each object holds its raw
 * entry, so setters change the very bytes that BuildVolumeTableSector packs for WriteVolumeTable.
 * Free space and minimum size come from the volume's FAT and are cached; SetLength marks them
 * stale. CollectVolumeSegments searches the disk list for one volume's segments and lets rivals
 * for a number compete by score.
 */
#include "fs/netware/VolumeSegment.h"

#include <cstdio>
#include <cstring>
#include <new>

#include "engine/core/ErrorList.h"
#include "engine/disk/LogIO.h"
#include "engine/disk/PI.h"
#include "engine/fsbase/Bitmap.h"
#include "engine/disk/Disk.h"
#include "engine/fsbase/FsBase.h"
#include "engine/fsbase/FsFactory.h"
#include "fs/netware/AreaTable.h"
#include "fs/netware/NetWareFs.h"
#include "fs/netware/NetWareRegistry.h"
#include "fs/netware/NetWareServices.h"
#include "fs/netware/NetWareVolume.h"
#include "fs/netware/NetWareVolumeFat.h"
#include "fs/netware/RedirectionArea.h"
#include "fs/netware/SegmentResizeRecord.h"

namespace {

const char kTableSig[16] = "NetWare Volumes";

// Compares the name (length in byte 0, capped at 15) and the segment number in byte 22. Start and
// length are left out, so a moved or resized segment still matches.
bool SameSegment(const u8* a, const u8* b) {
  const u32 la = a[0] > 15 ? 15 : a[0], lb = b[0] > 15 ? 15 : b[0];
  return la == lb && std::memcmp(a + 1, b + 1, la) == 0 && a[22] == b[22];
}

bool ShiftValid(u8 shift) { return shift >= 3 && shift <= 7; }

}  // namespace

u32 VolumeTableEntries(const u8* s) {
  const u32 n = NwGet32(s + 16);
  return n > NW_TABLE_ENTRIES ? NW_TABLE_ENTRIES : n;
}

// The first copy with the signature supplies the count and order of the entries; later copies can
// only replace single entries in it. A read error on one copy fails the whole call with out
// zeroed, while a copy without the signature is passed over.
ZKSTATUS ReadVolumeTable(u32 handle, u32 dataStart, u8* out) {
  std::memset(out, 0, 512);
  bool have = false;
  u8 copy[512];
  for (u32 c = 1; c <= 4; ++c) {
    const ZKSTATUS rc = zkLogRead(handle, dataStart + 32 * c, copy, 1);
    if (rc != ZK_OK) {
      std::memset(out, 0, 512);
      return rc;
    }
    if (std::memcmp(copy, kTableSig, 16) != 0) continue;
    if (!have) {
      std::memcpy(out, copy, 512);
      have = true;
      continue;
    }
    // Positions change with every add, move and merge: a later copy's entry only
    // stands in for the same segment of the same volume.
    const u32 outCount = VolumeTableEntries(out);
    for (u32 k = 0; k < VolumeTableEntries(copy); ++k) {
      const u8* e = copy + 32 + NW_ENTRY_BYTES * k;
      for (u32 j = 0; j < outCount; ++j) {
        u8* o = out + 32 + NW_ENTRY_BYTES * j;
        if (SameSegment(e, o)) {
          // The higher value at offset 16 wins: 7 in a later copy replaces 5, while a tie keeps
          // the entry already held.
          if (NwGet32(e + 16) > NwGet32(o + 16)) std::memcpy(o, e, NW_ENTRY_BYTES);
          break;
        }
      }
    }
  }
  return have ? ZK_OK : ZK_NO_VOLUME_TABLE;
}

ZKSTATUS ReadVolumeTable(PART_INFO* pi, u32 dataStart, u8* out) {
  NW_HANDLE h(pi);
  if (h.rc != ZK_OK) return h.rc;
  return ReadVolumeTable(h.h, dataStart, out);
}

ZKSTATUS ReadPartitionVolumeTable(u32 handle, u8* out) {
  std::memset(out, 0, 512);
  u8 s[512];
  u32 found = 0;
  ZKSTATUS rc = ReadHotfixSector(handle, s, &found, 0);
  if (rc != ZK_OK) return rc;
  u32 dataStart = 0;
  if (found) {
    dataStart = NwGet32(s + 24);
  } else {
    rc = ReadPartitionHeaderSector(handle, s, &found);
    if (rc != ZK_OK) return rc;
    if (!found || NwGet32(s + 20) == 0) return ZK_BAD_REDIRECT_AREA;
    // With no hotfix sector found, the data start is 32, so the table copies are read at 64, 96,
    // 128 and 160.
    dataStart = 32;
  }
  return ReadVolumeTable(handle, dataStart, out);
}

ZKSTATUS ReadPartitionVolumeTable(PART_INFO* pi, u8* out) {
  NW_HANDLE h(pi);
  if (h.rc != ZK_OK) return h.rc;
  return ReadPartitionVolumeTable(h.h, out);
}

ZKSTATUS WriteVolumeTable(u32 handle, u32 dataStart, const u8* sector) {
  for (u32 c = 1; c <= 4; ++c) {
    const ZKSTATUS rc = zkLogWrite(handle, dataStart + 32 * c, sector, 1);
    if (rc != ZK_OK) return rc;
  }
  return ZK_OK;
}

ZKSTATUS WriteVolumeTable(PART_INFO* pi, u32 dataStart, const u8* sector) {
  NW_HANDLE h(pi);
  if (h.rc != ZK_OK) return h.rc;
  return WriteVolumeTable(h.h, dataStart, sector);
}

// Entries are packed in list order, so an entry's position in the sector need not equal its
// segment's slot. Segments beyond NW_TABLE_ENTRIES are left out; the return value is the number
// packed.
u32 BuildVolumeTableSector(VOLUME_SEGMENT* first, u8* out) {
  std::memset(out, 0, 512);
  std::memcpy(out, kTableSig, 16);
  u32 n = 0;
  for (VOLUME_SEGMENT* s = first; s && n < NW_TABLE_ENTRIES; s = s->nextInPartition, ++n)
    std::memcpy(out + 32 + NW_ENTRY_BYTES * n, s->entry, NW_ENTRY_BYTES);
  NwPut32(out + 16, n);
  return n;
}

// Builds the list in table order, which need not be the order of starts, with the table index as
// slot. The caller's list is set only once all objects exist, so a failed allocation frees the
// partial list and leaves it null.
ZKSTATUS LoadVolumeSegments(PART_INFO* pi, VOLUME_SEGMENT** list) {
  *list = nullptr;
  u8 table[512];
  const ZKSTATUS rc = ReadPartitionVolumeTable(pi, table);
  if (rc != ZK_OK) return rc;
  VOLUME_SEGMENT* head = nullptr;
  VOLUME_SEGMENT* tail = nullptr;
  for (u32 k = 0; k < VolumeTableEntries(table); ++k) {
    VOLUME_SEGMENT* s = new (std::nothrow) VOLUME_SEGMENT(pi, table + 32 + NW_ENTRY_BYTES * k, k);
    if (!s) {
      FreeVolumeSegments(&head);
      return ZK_NO_MEMORY;
    }
    s->prevInPartition = tail;
    if (tail)
      tail->nextInPartition = s;
    else
      head = s;
    tail = s;
  }
  *list = head;
  return ZK_OK;
}

void FreeVolumeSegments(VOLUME_SEGMENT** list) {
  VOLUME_SEGMENT* s = *list;
  *list = nullptr;
  while (s) {
    VOLUME_SEGMENT* next = s->nextInPartition;
    s->nextInPartition = s->prevInPartition = nullptr;
    delete s;
    s = next;
  }
}

VOLUME_SEGMENT::VOLUME_SEGMENT(PART_INFO* o, const u8* e, u32 k) : slot(k), owner(o) {
  std::memcpy(entry, e, NW_ENTRY_BYTES);
  minimumSize = GetLength();
}

VOLUME_SEGMENT::~VOLUME_SEGMENT() {
  if (volume) {
    NETWARE_VOLUME* v = volume;
    VOLUME_SEGMENT* head = v->firstSegment;
    // Passing 0 for tell lets the new head be stored in the volume before DetachSegment runs,
    // which then finds a list without this segment.
    UnlinkSegmentFromVolume(this, &head, 0);
    v->firstSegment = head;
    v->DetachSegment(this);
  }
  if (prevInVolume) prevInVolume->nextInVolume = nextInVolume;
  if (nextInVolume) nextInVolume->prevInVolume = prevInVolume;
  if (prevInPartition) prevInPartition->nextInPartition = nextInPartition;
  if (nextInPartition) nextInPartition->prevInPartition = prevInPartition;
}

u32 VOLUME_SEGMENT::GetStart() {
  return (owner ? owner->NetWareDataOffset : 0) + StartSector();
}

void VOLUME_SEGMENT::SetStart(u32 s) {
  NwPut32(entry + 24, s - (owner ? owner->NetWareDataOffset : 0));
}

void VOLUME_SEGMENT::SetLength(u32 l) {
  NwPut32(entry + 28, l);
  figuresStale = 1;
}

u32 VOLUME_SEGMENT::GetSectorsPerBlock() {
  // A shift outside 3 to 7 is refused by Validate; the arithmetic stays defined.
  return ShiftValid(entry[20]) ? 1u << entry[20] : 1;
}

PART_INFO* VOLUME_SEGMENT::SetOwner(PART_INFO* o) {
  PART_INFO* old = owner;
  owner = o;
  return old;
}

ZKSTATUS VOLUME_SEGMENT::MarkUsed(Bitmap* bitmap, u32) {
  FILESYSTEM_BASE* fs = nullptr;
  ZKSTATUS rc = OpenFileSystem(owner, &fs, 0, 0, nullptr);
  if (rc != ZK_OK) return rc;
  rc = fs->InitIfNeeded();
  if (rc == ZK_OK) rc = MarkUsedSectors(bitmap, fs, 0, 0);
  CloseFileSystem(&fs);
  return rc;
}

// Counts whole blocks only: a length of 8003 at shift 3 gives 1000. A bad shift gives 0, so loops
// over the blocks do nothing.
u32 VOLUME_SEGMENT::Blocks() const {
  return ShiftValid(entry[20]) ? NwGet32(entry + 28) >> entry[20] : 0;
}

namespace {

// Cuts a run off at the end of the bitmap: 8 bits from 96 in a map of 100 become 4. The sum is
// taken in 64 bits so that it cannot wrap for sector numbers.
void SetClipped(Bitmap* b, u64 first, u64 count) {
  const u64 bits = b->GetBitCount();
  if (first >= bits) return;
  if (first + count > bits) count = bits - first;
  // Result dropped: a block that cannot change form for want of memory keeps its bits, as
  // in USAGE_BITMAP::SetBit; the map's makers answer nothing for it yet.
  if (count) (void)b->Set(static_cast<u32>(first), static_cast<u32>(count));
}

}  // namespace

// Marks the blocks whose FAT link is nonzero, or the entire segment when the volume cannot be
// opened, is incomplete, fails validation or yields no FAT. Such a failure widens the marking
// instead of being returned; only the step for redirected sectors can make the result an error.
// Bits count from the segment's start unless absolute is set.
ZKSTATUS VOLUME_SEGMENT::MarkUsedSectors(Bitmap* b, FILESYSTEM_BASE* fs, u32 absolute, u32 skipRedirected) {
  const u64 base = absolute ? static_cast<u64>(GetStart()) : 0;
  NETWARE_VOLUME* v = nullptr;
  ZKSTATUS rc = owner ? NetWareOpenVolume(&v, this, owner->Serial, 0) : ZK_NO_SEGMENT;
  if (rc != ZK_OK) v = nullptr;
  rc = ZK_OK;
  NETWARE_VOLUME_FAT* fat = nullptr;
  if (v && v->segmentsAttached == v->segmentsDeclared && Validate(nullptr) == ZK_OK &&
      v->GetFat(&fat) == ZK_OK) {
    const u32 spb = GetSectorsPerBlock();
    const u32 first = FirstBlock();
    for (u32 k = 0; k < Blocks(); ++k) {
      const NW_FAT_ENTRY* e = fat->At(first + k);
      if (e && e->Link != 0) SetClipped(b, base + static_cast<u64>(spb) * k, spb);
    }
    v->ReleaseFat(&fat);
  } else {
    // Without its whole volume nothing tells which of its sectors are free.
    SetClipped(b, base, GetLength());
  }
  NETWARE_FILESYSTEM* nfs = dynamic_cast<NETWARE_FILESYSTEM*>(fs);
  if (skipRedirected && nfs && nfs->area) {
    REDIRECTION_AREA copy(*nfs->area);
    rc = absolute ? copy.FreeRedirectedTargets(b)
                  : copy.FreeRedirectedTargetsInRange(GetStart(), GetLength(), b);
  }
  if (v) (void)NetWareReleaseVolume(&v);  // releases a reference: nothing written
  return rc;
}

// Derives freeSectors and minimumSize from the volume's FAT. The minimum is the larger of two
// block counts, capped at the present length: what the used blocks need once both FAT copies are
// sized anew, and the reach up to the position LastLayoutPosition returns.
ZKSTATUS VOLUME_SEGMENT::RefreshFigures() {
  if (!figuresStale) return ZK_OK;
  NETWARE_VOLUME* v = nullptr;
  ZKSTATUS rc = owner ? NetWareOpenVolume(&v, this, owner->Serial, 0) : ZK_NO_SEGMENT;
  if (rc != ZK_OK || !v) {
    figuresStale = 0;
    return rc;
  }
  NETWARE_VOLUME_FAT* fat = nullptr;
  if (Validate(nullptr) != ZK_OK || v->segmentsAttached != v->segmentsDeclared) {
    // A bad entry, or a volume not whole: nothing of the segment counts free, nor
    // can it shrink.
    freeSectors = 0;
    minimumSize = GetLength();
  } else if ((rc = v->GetFat(&fat)) == ZK_OK) {
    const u32 spb = GetSectorsPerBlock();
    const u32 first = FirstBlock();
    const u32 blocks = Blocks();
    const u64 last = static_cast<u64>(first) + blocks;  // one past
    u64 freeBlocks = 0;
    for (u32 k = 0; k < blocks; ++k) {
      const NW_FAT_ENTRY* e = fat->At(first + k);
      if (e && e->Link == 0) ++freeBlocks;
    }
    const u64 freeSects = freeBlocks * spb + GetLength() % spb;
    // The primary table's blocks inside the segment; the walk is bounded.
    u64 c = 0;
    u32 cur = v->firstPrimaryFat;
    // A link at or past the segment's end stops the count, and the step limit ends a chain that
    // loops.
    for (u32 steps = 0; !NwNoNext(cur) && cur < last && steps <= fat->entryCount; ++steps) {
      if (cur >= first) ++c;
      const NW_FAT_ENTRY* e = fat->At(cur);
      if (!e) break;
      cur = e->Link;
    }
    const u64 len = GetLength();
    // Each primary table block counts twice, to cover its mirror. With 8 sectors per block, length
    // 8003, 500 free blocks and one table block, freeSects is 4003 and taken is 4019, so t starts
    // at 498.
    const u64 taken = 2 * c * spb + freeSects;
    u64 t = len > taken ? (len - taken + spb - 1) / spb : 0;
    t += 2 * static_cast<u64>(fat->BlocksForEntries(static_cast<u32>(t > 0xFFFFFFFFu ? 0xFFFFFFFFu : t))) + 2;
    if (t > blocks) t = blocks;
    u64 minimum = len;
    if (t) {
      u64 pos = fat->LastLayoutPosition(this, first, static_cast<u32>(t));
      // A position before the segment is replaced by one 512 sectors in, which is block first + 64
      // at shift 3.
      if (pos < first) pos = first + (512u >> entry[20]);
      const u64 w = pos + 1 - first;
      minimum = (w > t ? w : t) * spb;
      if (minimum > len) minimum = len;
    }
    freeSectors = static_cast<u32>(freeSects);
    minimumSize = static_cast<u32>(minimum);
    v->ReleaseFat(&fat);
  }
  figuresStale = 0;
  (void)NetWareReleaseVolume(&v);  // releases a reference: nothing written
  return rc;
}

ZKSTATUS VOLUME_SEGMENT::GetFreeSectors(u32* out) {
  const ZKSTATUS rc = RefreshFigures();
  *out = freeSectors;
  return rc;
}

u32 VOLUME_SEGMENT::GetUsedSectors() {
  u32 f = 0;
  // A failed refresh or a free count above the length makes the whole segment count as used.
  if (GetFreeSectors(&f) != ZK_OK || f > GetLength()) return GetLength();
  return GetLength() - f;
}

ZKSTATUS VOLUME_SEGMENT::GetMinimumSize(u32* out) {
  *out = GetLength();
  if (figuresStale) {
    const ZKSTATUS rc = RefreshFigures();
    if (rc != ZK_OK) return rc;
  }
  *out = minimumSize;
  return ZK_OK;
}

u32 VOLUME_SEGMENT::KeptSectors() {
  const u64 kept = static_cast<u64>(GetUsedSectors()) + (SegmentNumber() == 0 ? GetSectorsPerBlock() : 0);
  return kept > GetLength() ? GetLength() : static_cast<u32>(kept);
}

// Shift, total and number are checked first and reported to the list if there is one; start and
// length failures are only returned. The end, summed in 64 bits, may equal the owner's NumSects
// but not pass it. A segment without an owner fails as a bad length.
ZKSTATUS VOLUME_SEGMENT::Validate(ERROR_LIST* list) {
  ZKSTATUS code = ZK_OK;
  if (!ShiftValid(entry[20]))
    code = ZK_BAD_SEGMENT_SHIFT;
  else if (entry[21] > 32)
    code = ZK_BAD_SEGMENT_TOTAL;
  else if (entry[22] >= 32)
    code = ZK_BAD_SEGMENT_NUMBER;
  if (code) {
    if (list) (void)list->ReportError(code, 64, nullptr);  // the finding's code is the result either way
    return code;
  }
  if (StartSector() < NW_SYSTEM_SECTORS) return ZK_BAD_SEGMENT_START;
  const u64 end = static_cast<u64>(owner ? owner->NetWareDataOffset : 0) + StartSector() + GetLength();
  if (GetLength() == 0 || !owner || end > owner->NumSects) return ZK_BAD_SEGMENT_LENGTH;
  return ZK_OK;
}

// Takes the room between the partition neighbours, or NW_SYSTEM_SECTORS and the logical data size
// at the ends of the list, so the list must be in order of start. NW_RESIZE_RELOCATE has both keep
// bits set, which fixes the start and holds the maximum at the present length.
ZKSTATUS VOLUME_SEGMENT::GetLimits(SEGMENT_RESIZE_RECORD* r, NETWARE_FILESYSTEM* fs) {
  const s64 spb = GetSectorsPerBlock();
  // Relative to the data start, like the table sectors and the logical data size.
  const s64 start = StartSector(), length = GetLength();
  const s64 before = prevInPartition
                         ? static_cast<s64>(prevInPartition->StartSector()) + prevInPartition->GetLength()
                         : static_cast<s64>(NW_SYSTEM_SECTORS);
  const s64 roomEnd = nextInPartition ? static_cast<s64>(nextInPartition->StartSector())
                                      : static_cast<s64>(fs->LogicalDataSize());
  const bool keepStart = r->mode & NW_RESIZE_KEEP_START, keepEnd = r->mode & NW_RESIZE_KEEP_END;
  auto fit = [](s64 v) { return static_cast<u32>(v < 0 ? 0 : v); };
  // With 8 sectors per block, before 160 and start 180, the lowest start is 164, which keeps the
  // same offset within a block.
  r->lowestStart = fit(keepStart ? start : before + (start - before) % spb);
  // With roomEnd 1000, length 400 and start 180, the highest start is 596, exactly 52 blocks
  // further on, and the segment would end at 996.
  r->highestStart = fit(keepStart ? start : roomEnd - length - (roomEnd - start) % spb);
  u32 minimum = 0;
  const ZKSTATUS rc = GetMinimumSize(&minimum);
  if (rc != ZK_OK) {
    r->Reset();
    return rc;
  }
  r->minimumSize = minimum;
  s64 maximum = length;
  const s64 after = roomEnd - (start + length), ahead = start - before;
  // In the same example, 420 sectors behind give 416 and 20 ahead give 16, so the maximum is 832.
  if (!keepEnd && after > 0) maximum += after / spb * spb;
  if (!keepStart && ahead > 0) maximum += ahead / spb * spb;
  r->maximumSize = fit(maximum > 0xFFFFFFFFll ? 0xFFFFFFFFll : maximum);
  return ZK_OK;
}

u32 VOLUME_SEGMENT::WholeBlockSectors() {
  const u32 spb = GetSectorsPerBlock();
  return GetLength() / spb * spb;
}

// Block numbers run through the whole volume, so FirstBlock is taken off before scaling: with 8
// sectors per block, first block 100 and start 1000, block 103 begins at sector 1024.
u32 VOLUME_SEGMENT::BlockToSector(u32 b) { return GetStart() + GetSectorsPerBlock() * (b - FirstBlock()); }

// Rounds down to the containing block, so sector 1031 also gives 103 in that example. A sector
// before GetStart() would make the unsigned difference wrap.
u32 VOLUME_SEGMENT::SectorToBlock(u32 s) { return FirstBlock() + (s - GetStart()) / GetSectorsPerBlock(); }

void VOLUME_SEGMENT::GetName(char* buffer) {
  const u32 n = entry[0] > 15 ? 15 : entry[0];
  std::memcpy(buffer, entry + 1, n);
  buffer[n] = '\0';
}

void VOLUME_SEGMENT::SetName(const char* text) {
  const size_t len = std::strlen(text);
  const u32 n = len > 15 ? 15 : static_cast<u32>(len);
  std::memset(entry + 1, 0, 15);
  std::memcpy(entry + 1, text, n);
  entry[0] = static_cast<u8>(n);
}

void VOLUME_SEGMENT::GetNameWithNumber(char* buffer) {
  char name[16];
  GetName(name);
  // The buffer must hold 24 bytes; the longest result, 15 characters, a three-digit number in
  // brackets and the zero, takes 21.
  std::snprintf(buffer, 24, "%s(%u)", name, static_cast<unsigned>(entry[22]));
}

// Owner and start are rewritten before the insert, because the insert sorts by StartSector and a
// start is relative to its own partition's data start. If the insert is refused, the segment is
// already off the old list and is in neither.
ZKSTATUS VOLUME_SEGMENT::MoveToPartition(PART_INFO* from, PART_INFO* to, NETWARE_AREA* area) {
  VOLUME_SEGMENT* fromList = from->NetWareVolumes;
  UnlinkSegmentFromPartition(this, &fromList);
  from->NetWareVolumes = fromList;
  owner = to;
  NwPut32(entry + 24, area->GetStart() - to->NetWareDataOffset);
  VOLUME_SEGMENT* toList = to->NetWareVolumes;
  const ZKSTATUS rc = InsertSegmentByStart(this, &toList);
  to->NetWareVolumes = toList;
  return rc;
}

// Places the segment by start, after others with an equal start. An empty list takes it unchecked;
// otherwise its slot must fit the table and its end must not pass the follower's start: an end of
// 300 is accepted before a follower at 300 and refused before one at 296. A refusal links nothing.
ZKSTATUS InsertSegmentByStart(VOLUME_SEGMENT* s, VOLUME_SEGMENT** list) {
  if (!*list) {
    *list = s;
    s->nextInPartition = s->prevInPartition = nullptr;
    return ZK_OK;
  }
  if (s->slot >= NW_TABLE_ENTRIES) return ZK_SEGMENT_COUNT;
  VOLUME_SEGMENT* prev = nullptr;
  VOLUME_SEGMENT* next = *list;
  while (next && next->StartSector() <= s->StartSector()) {
    prev = next;
    next = next->nextInPartition;
  }
  const u64 end = static_cast<u64>(s->StartSector()) + s->GetLength();
  if (next && next->StartSector() < end) return ZK_BAD_SEGMENT_START;
  s->prevInPartition = prev;
  s->nextInPartition = next;
  if (prev)
    prev->nextInPartition = s;
  else
    *list = s;
  if (next) next->prevInPartition = s;
  return ZK_OK;
}

VOLUME_SEGMENT* UnlinkSegmentFromPartition(VOLUME_SEGMENT* s, VOLUME_SEGMENT** list) {
  VOLUME_SEGMENT* next = s->nextInPartition;
  if (s->prevInPartition)
    s->prevInPartition->nextInPartition = next;
  else if (*list == s)
    *list = next;
  if (next) next->prevInPartition = s->prevInPartition;
  s->nextInPartition = s->prevInPartition = nullptr;
  return next;
}

VOLUME_SEGMENT* FindSegmentBySlot(VOLUME_SEGMENT* list, u32 slot) {
  for (; list; list = list->nextInPartition)
    if (list->slot == slot) return list;
  return nullptr;
}

VOLUME_SEGMENT* FindSegmentByNumber(VOLUME_SEGMENT* list, u32 number) {
  for (; list; list = list->nextInVolume)
    if (list->SegmentNumber() == number) return list;
  return nullptr;
}

void SetSegmentsOwner(VOLUME_SEGMENT* list, PART_INFO* o) {
  for (; list; list = list->nextInPartition) list->owner = o;
}

// With tell 0 only the list and the segment's own links change, and the caller settles the
// volume's head and count. Otherwise the volume's head is moved and DetachSegment is called. The
// volume pointer is saved first because it is cleared along the way.
void UnlinkSegmentFromVolume(VOLUME_SEGMENT* s, VOLUME_SEGMENT** list, u32 tell) {
  NETWARE_VOLUME* v = s->volume;
  if (s->prevInVolume)
    s->prevInVolume->nextInVolume = s->nextInVolume;
  else if (*list == s)
    *list = s->nextInVolume;
  if (s->nextInVolume) s->nextInVolume->prevInVolume = s->prevInVolume;
  s->nextInVolume = s->prevInVolume = nullptr;
  s->volume = nullptr;
  if (tell && v) {
    // The volume's own head follows the list it was unlinked from.
    if (v->firstSegment == s) v->firstSegment = *list;
    v->DetachSegment(s);
  }
}

void DetachVolumeSegments(VOLUME_SEGMENT** list) {
  while (*list) UnlinkSegmentFromVolume(*list, list, 1);
}

void SegmentKey(const VOLUME_SEGMENT* s, char* key) { NetWareDiskKey(s->owner, key); }

namespace {

bool SameName(const VOLUME_SEGMENT* s, const NETWARE_VOLUME* v) {
  const u32 n = s->entry[0] > 15 ? 15 : s->entry[0];
  return n == v->nameLength && std::memcmp(s->entry + 1, v->name, n) == 0;
}

u32 OwnerId(const VOLUME_SEGMENT* s) { return s->owner ? s->owner->Serial : 0; }
u8 OwnerType(const VOLUME_SEGMENT* s) { return s->owner ? s->owner->Type : 0; }

// a directly before b in the volume: a's blocks must end where b's begin, and on
// one partition the lower slot must not overlap.
int Neighbour(VOLUME_SEGMENT* a, VOLUME_SEGMENT* b) {
  // Only consecutive numbers are compared: if segment 0 has 500 blocks from block 0, segment 1
  // must begin at 500, while segment 2 next to segment 0 may leave a gap.
  if (a->SegmentNumber() + 1 == b->SegmentNumber() &&
      static_cast<u64>(a->FirstBlock()) + a->Blocks() != b->FirstBlock())
    return -1;
  if (a->owner && b->owner && OwnerId(a) == OwnerId(b) && a->owner == b->owner && a->slot < b->slot &&
      b->StartSector() < static_cast<u64>(a->StartSector()) + a->GetLength())
    return -1;
  return OwnerType(a) == OwnerType(b) ? 1 : 0;
}

// Rates how well s fits between prev and next. A result of -1 means it cannot be linked there;
// otherwise each neighbour of the same partition type and each of six matching entry fields adds
// one point, 8 at most.
int Score(VOLUME_SEGMENT* s, VOLUME_SEGMENT* prev, VOLUME_SEGMENT* next, NETWARE_VOLUME* v) {
  int score = 0;
  if (prev) {
    const int p = Neighbour(prev, s);
    if (p < 0) return -1;
    score += p;
  }
  if (next) {
    const int n = Neighbour(s, next);
    if (n < 0) return -1;
    score += n;
  }
  if (s->SegmentNumber() >= v->segmentsDeclared || s->VolumeBlocks() != v->blockCount) return -1;
  // The end may pass blockCount by one: with a blockCount of 1000, an end of 1001 is accepted and
  // 1002 refused.
  if (static_cast<u64>(v->blockCount) + 1 < static_cast<u64>(s->FirstBlock()) + s->Blocks()) return -1;
  if ((s->owner && (s->owner->MemberFlags & 3) == PIM_NW_MIRROR_1) && v->boundToMirrorGroup) return -1;
  const u8* e = s->entry;
  score += (NwGet32(e + 16) == v->syncValue) + (e[21] == v->segmentsDeclared) +
           (NwGet32(e + 40) == v->firstPrimaryFat) + (NwGet32(e + 44) == v->firstMirrorFat) +
           (NwGet32(e + 48) == v->firstPrimaryDir) + (NwGet32(e + 52) == v->firstMirrorDir);
  // Ten outweighs the 8 points possible above, so between two fitting rivals the one on the
  // volume's own partition wins.
  if (OwnerId(s) == v->partitionId) score += 10;
  return score;
}

void LinkBefore(VOLUME_SEGMENT** list, VOLUME_SEGMENT* s, VOLUME_SEGMENT* prev, VOLUME_SEGMENT* next) {
  s->prevInVolume = prev;
  s->nextInVolume = next;
  if (prev)
    prev->nextInVolume = s;
  else
    *list = s;
  if (next) next->prevInVolume = s;
}

}  // namespace

// Keeps the list sorted by segment number, with one segment for each number. A rival for a taken
// number must score strictly higher in the same place; a tie keeps the one already linked. A
// refused segment stays unlinked and no code is returned.
void InsertSegmentInVolume(VOLUME_SEGMENT** list, VOLUME_SEGMENT* s, u32 count, NETWARE_VOLUME* v) {
  // A segment already in a volume's list stays there.
  if (s->volume || s->nextInVolume || s->prevInVolume || *list == s) return;
  for (;;) {
    VOLUME_SEGMENT* prev = nullptr;
    VOLUME_SEGMENT* cur = *list;
    bool restart = false;
    while (cur && cur->SegmentNumber() <= s->SegmentNumber()) {
      if (cur->SegmentNumber() == s->SegmentNumber()) {
        VOLUME_SEGMENT* p = cur->prevInVolume;
        VOLUME_SEGMENT* n = cur->nextInVolume;
        if (Score(cur, p, n, v) >= Score(s, p, n, v)) return;
        UnlinkSegmentFromVolume(cur, list, 0);
        // DetachSegment was not called for the loser, so the count is lowered here; the test keeps
        // it from wrapping below zero.
        if (v->segmentsAttached) --v->segmentsAttached;
        restart = true;
        break;
      }
      prev = cur;
      cur = cur->nextInVolume;
    }
    // The next walk finds the number free and the same neighbours. There s has already beaten a
    // score of at least -1, so it is not refused now.
    if (restart) continue;
    if (Score(s, prev, cur, v) < 0) return;
    LinkBefore(list, s, prev, cur);
    break;
  }
  s->volume = v;
  if (count) ++v->segmentsAttached;
}

// Segments must match the volume's name and disk key. The volume's own partition is gathered
// first, because later segments are scored against those already linked. The second pass meets the
// same segments again, but InsertSegmentInVolume leaves linked ones alone.
ZKSTATUS CollectVolumeSegments(NETWARE_VOLUME* v, VOLUME_SEGMENT** list) {
  char key[16];
  auto gather = [&](PART_INFO* pi) {
    for (VOLUME_SEGMENT* s = pi->NetWareVolumes; s; s = s->nextInPartition) {
      if (!SameName(s, v)) continue;
      SegmentKey(s, key);
      if (std::strcmp(key, v->ownerKey) != 0) continue;
      InsertSegmentInVolume(list, s, 1, v);
    }
  };
  // A partitionId of 0 names no partition to insist on, so a failed search for it is not an error.
  bool found = v->partitionId == 0;
  for (DISK_INFO* di = g_DiskList; di; di = di->Next)
    for (PART_INFO* pi = di->FirstPi; pi; pi = pi->Next) {
      if (pi->Kind != PK_NETWARE || pi->Serial != v->partitionId) continue;
      NetWareDiskKey(pi, key);
      if (std::strcmp(key, v->ownerKey) != 0) continue;
      found = true;
      gather(pi);
    }
  if (!found) return ZK_PRIMARY_NOT_FOUND;
  for (DISK_INFO* di = g_DiskList; di; di = di->Next)
    for (PART_INFO* pi = di->FirstPi; pi; pi = pi->Next)
      if (pi->Kind == PK_NETWARE) gather(pi);
  return ZK_OK;
}
