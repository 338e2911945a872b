#include "fs/netware/VolumeSegment.h"

#include <cstdio>
#include <cstring>
#include <new>

#include "engine/core/ErrorList.h"
#include "engine/disk/LogIO.h"
#include "engine/disk/PI.h"
#include "engine/fsbase/Bitmap.h"
#include "fs/netware/AreaTable.h"
#include "fs/netware/NetWareServices.h"

namespace {

const char kTableSig[16] = "NetWare Volumes";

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
          if (NwGet32(e + 16) > NwGet32(o + 16)) std::memcpy(o, e, NW_ENTRY_BYTES);
          break;
        }
      }
    }
  }
  return have ? ZK_OK : NW_ERR_NO_VOLUME_TABLE;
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
    if (!found || NwGet32(s + 20) == 0) return NW_ERR_BAD_REDIRECT_AREA;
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

u32 BuildVolumeTableSector(VOLUME_SEGMENT* first, u8* out) {
  std::memset(out, 0, 512);
  std::memcpy(out, kTableSig, 16);
  u32 n = 0;
  for (VOLUME_SEGMENT* s = first; s && n < NW_TABLE_ENTRIES; s = s->nextInPartition, ++n)
    std::memcpy(out + 32 + NW_ENTRY_BYTES * n, s->entry, NW_ENTRY_BYTES);
  NwPut32(out + 16, n);
  return n;
}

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
      return NW_ERR_NO_MEMORY;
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
  const u64 first = GetStart();
  u64 end = first + GetLength();
  const u64 bits = bitmap->GetBitCount();
  if (end > bits) end = bits;
  if (first < end) bitmap->Set(static_cast<u32>(first), static_cast<u32>(end - first));
  return ZK_OK;
}

ZKSTATUS VOLUME_SEGMENT::Validate(ERROR_LIST* list) {
  ZKSTATUS code = ZK_OK;
  if (!ShiftValid(entry[20]))
    code = NW_ERR_BAD_SEGMENT_SHIFT;
  else if (entry[21] > 32)
    code = NW_ERR_BAD_SEGMENT_TOTAL;
  else if (entry[22] >= 32)
    code = NW_ERR_BAD_SEGMENT_NUMBER;
  if (code) {
    if (list) list->ReportError(code, 64, nullptr);
    return code;
  }
  if (StartSector() < NW_SYSTEM_SECTORS) return NW_ERR_BAD_SEGMENT_START;
  const u64 end = static_cast<u64>(owner ? owner->NetWareDataOffset : 0) + StartSector() + GetLength();
  if (GetLength() == 0 || !owner || end > owner->NumSects) return NW_ERR_BAD_SEGMENT_LENGTH;
  return ZK_OK;
}

u32 VOLUME_SEGMENT::WholeBlockSectors() {
  const u32 spb = GetSectorsPerBlock();
  return GetLength() / spb * spb;
}

u32 VOLUME_SEGMENT::BlockToSector(u32 b) { return GetStart() + GetSectorsPerBlock() * (b - FirstBlock()); }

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
  std::snprintf(buffer, 24, "%s(%u)", name, static_cast<unsigned>(entry[22]));
}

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

ZKSTATUS InsertSegmentByStart(VOLUME_SEGMENT* s, VOLUME_SEGMENT** list) {
  if (!*list) {
    *list = s;
    s->nextInPartition = s->prevInPartition = nullptr;
    return ZK_OK;
  }
  if (s->slot >= NW_TABLE_ENTRIES) return NW_ERR_SEGMENT_COUNT;
  VOLUME_SEGMENT* prev = nullptr;
  VOLUME_SEGMENT* next = *list;
  while (next && next->StartSector() <= s->StartSector()) {
    prev = next;
    next = next->nextInPartition;
  }
  const u64 end = static_cast<u64>(s->StartSector()) + s->GetLength();
  if (next && next->StartSector() < end) return NW_ERR_BAD_SEGMENT_START;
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

void UnlinkSegmentFromVolume(VOLUME_SEGMENT* s, VOLUME_SEGMENT** list, u32) {
  // No volume object exists yet to be told.
  if (s->prevInVolume)
    s->prevInVolume->nextInVolume = s->nextInVolume;
  else if (*list == s)
    *list = s->nextInVolume;
  if (s->nextInVolume) s->nextInVolume->prevInVolume = s->prevInVolume;
  s->nextInVolume = s->prevInVolume = nullptr;
  s->volume = nullptr;
}

void DetachVolumeSegments(VOLUME_SEGMENT** list) {
  while (*list) UnlinkSegmentFromVolume(*list, list, 1);
}
