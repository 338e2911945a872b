#include "fs/netware/NetWareVolume.h"

#include <cstring>
#include <new>

#include "engine/core/ErrorList.h"
#include "engine/core/ZkList.h"
#include "engine/disk/Disk.h"
#include "engine/disk/LogIO.h"
#include "engine/disk/Memory.h"
#include "engine/disk/PI.h"
#include "engine/fsbase/FsBase.h"
#include "engine/fsbase/UsageBitmap.h"
#include "fs/netware/NetWareVolumeDir.h"
#include "fs/netware/NetWareVolumeFat.h"
#include "fs/netware/VolumeSegment.h"

ZKSTATUS NwReportFinding(ERROR_LIST* list, u32 code, u32 severity, const char16_t* text) {
  if (!list) return ZK_OK;
  if (!text) return list->ReportError(code, severity, nullptr);
  ERROR_OBJECT* r = new (std::nothrow) UNFIXABLE_ERROR(code, severity);
  if (!r) return ZK_ERR_NO_MEMORY;
  ERROR_TEXT_NODE* node = new (std::nothrow) ERROR_TEXT_NODE;
  if (node && node->SetText(text, 0) == ZK_OK && r->texts.Add(node, 0) == ZK_OK) node = nullptr;
  delete node;
  const ZKSTATUS rc = LogError(list, &r, nullptr);
  return (rc == ZK_ERR_LIST_LIMIT || rc == ZK_LIST_FULL) ? ZK_ERR_TOO_MANY_ERRORS : rc;
}

NETWARE_VOLUME::NETWARE_VOLUME(VOLUME_SEGMENT* s, u32 id) : partitionId(id) {
  const u8* e = s->entry;
  syncValue = NwGet32(e + 16);
  blockShift = e[20];
  sectorsPerBlock = s->GetSectorsPerBlock();
  segmentsDeclared = e[21];
  flags = e[23];
  blockCount = NwGet32(e + 32);
  firstPrimaryFat = NwGet32(e + 40);
  firstMirrorFat = NwGet32(e + 44);
  firstPrimaryDir = NwGet32(e + 48);
  firstMirrorDir = NwGet32(e + 52);
  s->GetName(name);
  nameLength = static_cast<u32>(std::strlen(name));
}

NETWARE_VOLUME::~NETWARE_VOLUME() {
  closing = 1;
  DetachVolumeSegments(&firstSegment);
  delete directory;
  delete fat;
  zkFreeMemory(&verifyBuffer);
}

ZKSTATUS NETWARE_VOLUME::AttachSegments() {
  for (DISK_INFO* di = g_DiskList; di; di = di->Next)
    for (PART_INFO* pi = di->FirstPi; pi; pi = pi->Next)
      for (VOLUME_SEGMENT* s = pi->NetWareVolumes; s; s = s->nextInPartition) {
        char other[16];
        s->GetName(other);
        if (s->volume || std::strcmp(other, name) != 0) continue;
        // One segment per number: a mirror partner holds the same segment again.
        VOLUME_SEGMENT** at = &firstSegment;
        VOLUME_SEGMENT* before = nullptr;
        while (*at && (*at)->SegmentNumber() < s->SegmentNumber()) {
          before = *at;
          at = &(*at)->nextInVolume;
        }
        if (*at && (*at)->SegmentNumber() == s->SegmentNumber()) continue;
        s->nextInVolume = *at;
        s->prevInVolume = before;
        if (*at) (*at)->prevInVolume = s;
        *at = s;
        s->volume = this;
        ++segmentsAttached;
      }
  return segmentsAttached ? ZK_OK : NW_ERR_NO_SEGMENT;
}

bool NETWARE_VOLUME::ShiftValid() const { return blockShift >= 3 && blockShift <= 7; }

VOLUME_SEGMENT* NETWARE_VOLUME::FindSegment(u32 b) {
  if (!ShiftValid()) return nullptr;
  for (VOLUME_SEGMENT* s = firstSegment; s; s = s->nextInVolume) {
    const u64 first = s->FirstBlock();
    if (b >= first && b < first + (s->GetLength() >> blockShift)) return s;
  }
  return nullptr;
}

namespace {
ZKSTATUS BlockIo(NETWARE_VOLUME* v, u32 b, void* buffer, bool write) {
  VOLUME_SEGMENT* s = v->FindSegment(b);
  if (!s || !s->GetOwner()) return NW_ERR_BLOCK_OUTSIDE;
  const u64 sector = static_cast<u64>(s->GetStart()) +
                     static_cast<u64>(v->sectorsPerBlock) * (b - s->FirstBlock());
  if (sector + v->sectorsPerBlock > 0xFFFFFFFFull) return LOG_ERR_OUT_OF_RANGE;
  u32 h = 0;
  ZKSTATUS rc = zkLogOpen(s->GetOwner(), &h);
  if (rc != ZK_OK) return rc;
  rc = write ? zkLogWrite(h, static_cast<u32>(sector), buffer, v->sectorsPerBlock)
             : zkLogRead(h, static_cast<u32>(sector), buffer, v->sectorsPerBlock);
  zkLogClose(h);
  return rc;
}
}  // namespace

ZKSTATUS NETWARE_VOLUME::ReadBlock(u32 b, void* buffer) { return BlockIo(this, b, buffer, false); }

ZKSTATUS NETWARE_VOLUME::WriteBlock(u32 b, const void* buffer) {
  return BlockIo(this, b, const_cast<void*>(buffer), true);
}

ZKSTATUS NETWARE_VOLUME::MarkChain(USAGE_BITMAP* map, u32 first, FILESYSTEM_BASE* fs) {
  NETWARE_VOLUME_FAT* table = nullptr;
  ZKSTATUS rc = GetFat(&table);
  if (rc != ZK_OK) return rc;
  u32 cur = first;
  for (u32 steps = 0; !NwNoNext(cur); ++steps) {
    if (steps > table->entryCount) {
      rc = NW_ERR_FAT_INVALID;
      break;
    }
    if (cur >= table->entryCount) {
      rc = fs ? NW_ERR_BLOCK_OUTSIDE : NW_ERR_FAT_INVALID;
      break;
    }
    if (fs) {
      VOLUME_SEGMENT* s = FindSegment(cur);
      if (!s) {
        rc = NW_ERR_BLOCK_OUTSIDE;
        break;
      }
      if (s->GetOwner() == fs->pi) {
        const u64 sector = static_cast<u64>(s->GetStart()) +
                           static_cast<u64>(sectorsPerBlock) * (cur - s->FirstBlock());
        if (sector + sectorsPerBlock <= map->GetBitCount())
          map->SetRange(static_cast<u32>(sector), sectorsPerBlock);
      }
    } else if (cur < map->GetBitCount()) {
      map->SetBit(cur);
    }
    cur = table->entries[cur].Link;
  }
  ReleaseFat(&table);
  return rc;
}

u64 NETWARE_VOLUME::SegmentBlocks() {
  u64 n = 0;
  if (!ShiftValid()) return 0;
  for (VOLUME_SEGMENT* s = firstSegment; s; s = s->nextInVolume) n += s->GetLength() >> blockShift;
  return n;
}

ZKSTATUS NETWARE_VOLUME::GetFat(NETWARE_VOLUME_FAT** out) {
  *out = nullptr;
  if (!fat) {
    // The count sizes the table: one the segments cannot hold is refused before
    // anything is allocated for it.
    if (!ShiftValid()) return NW_ERR_BAD_SEGMENT_SHIFT;
    if (blockCount == 0 || blockCount > SegmentBlocks()) return NW_ERR_BAD_BLOCK_COUNT;
    NETWARE_VOLUME_FAT* made = new (std::nothrow) NETWARE_VOLUME_FAT(this, 0);
    if (!made) return ZK_ERR_NO_MEMORY;
    ZKSTATUS rc = made->Allocate();
    if (rc == ZK_OK) rc = made->Load();
    if (rc != ZK_OK) {
      delete made;
      return rc;
    }
    fat = made;
  }
  ++fatUsers;
  *out = fat;
  return ZK_OK;
}

void NETWARE_VOLUME::ReleaseFat(NETWARE_VOLUME_FAT** f) {
  if (!*f) return;
  if (fatUsers && --fatUsers == 0 && fat == *f) {
    delete fat;
    fat = nullptr;
  }
  *f = nullptr;
}

ZKSTATUS NETWARE_VOLUME::GetDirectory(NETWARE_VOLUME_DIRECTORY** out) {
  *out = nullptr;
  if (!directory) {
    NETWARE_VOLUME_DIRECTORY* made = new (std::nothrow) NETWARE_VOLUME_DIRECTORY(this);
    if (!made) return ZK_ERR_NO_MEMORY;
    const ZKSTATUS rc = made->LoadWindow(0, 0);
    if (rc != ZK_OK) {
      delete made;
      return rc;
    }
    directory = made;
  }
  ++directoryUsers;
  *out = directory;
  return ZK_OK;
}

void NETWARE_VOLUME::ReleaseDirectory(NETWARE_VOLUME_DIRECTORY** d) {
  if (!*d) return;
  if (directoryUsers && --directoryUsers == 0 && directory == *d) {
    delete directory;
    directory = nullptr;
  }
  *d = nullptr;
}
