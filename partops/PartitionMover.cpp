// The partition data mover: used units (or every sector) from the old range to
// the new one, in chunks read whole before they are written, upwards when moving
// towards the disk's start and downwards when moving towards its end over an
// overlap, so that no unit is overwritten before it has been read.
#include "partops/PartitionMover.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "engine/core/DbgMgr.h"
#include "engine/core/Engine.h"
#include "engine/core/Progress.h"
#include "engine/disk/Disk.h"
#include "engine/disk/LogIO.h"
#include "engine/disk/Memory.h"
#include "engine/disk/PI.h"
#include "engine/disk/PtEdit.h"
#include "engine/disk/RebootMgr.h"
#include "engine/fsbase/BadSect.h"
#include "engine/fsbase/FsFactory.h"
#include "engine/fsbase/UsageBitmap.h"
#include "engine/windows/DiskRegistry.h"
#include "engine/core/MessageIds.h"

namespace {

constexpr u32 kMembersMax = 256;

bool IsSetMember(const PART_INFO* pi) { return (pi->MemberFlags & PIM_SET_MEMBER) != 0; }

bool HasUsageMap(u8 kind) {
  switch (kind) {
    case PK_FAT:
    case PK_NTFS:
    case PK_HPFS:
    case PK_EXT2:
    case PK_LINUX_SWAP:
    case PK_FAT32:
    case PK_UNFORMATTED:
    case PK_EXT3:
      return true;
    default:
      return false;
  }
}

// Sectors first .. first + count - 1 of the handle's partition; bad ones join
// `bad` as disk sector numbers.
ZKSTATUS TestRange(u32 handle, u32 partStart, u32 first, u32 count, u32 textId,
                   BAD_SECT_LIST* bad) {
  if (count == 0) return ZK_OK;
  BAD_SECT_LIST found;
  ZKSTATUS rc = found.TestSects(handle, first, count, textId, 0xFFFFFFFF);
  for (u32 i = 0; i < found.GetCount(); ++i) {
    const u32 sector = partStart + found.GetAt(i);
    DbgPrintf("Bad physical sector # %ld\n", sector);
    if (!bad->Contains(sector)) {
      const ZKSTATUS added = bad->Add(sector);
      if (rc == ZK_OK) rc = added;
    }
  }
  return rc;
}

// Whether the run [first, first + count) of the destination touches the old range.
bool TouchesOldRange(u32 mode, u64 destStart, u64 oldStart, u64 length, u64 first, u64 count) {
  if (!(mode & MOVE_MODE_OVERLAP)) return false;
  if (mode & MOVE_MODE_TO_START) return destStart + first + count > oldStart;
  return destStart + first < oldStart + length;
}

}  // namespace

ZKSTATUS SetFtMemberLinks(PART_INFO* first, u32 index, PART_INFO* pi) {
  if (!first || !pi) return ZK_BAD_PARAMETER;
  PART_INFO* prev = nullptr;
  PART_INFO* cur = first;
  for (u32 i = 0; i < index; ++i) {
    prev = cur;
    cur = cur->NextMember;
    if (!cur || cur == first || i >= kMembersMax) return ZK_BAD_PARAMETER;
  }
  if (cur != pi) {
    pi->NextMember = cur->NextMember;
    pi->MemberOffset = cur->MemberOffset;
    pi->SetNumber = cur->SetNumber;
    if (!prev) pi->VolumeSects = cur->VolumeSects;
  }
  pi->MemberIndex = static_cast<u8>(index);
  pi->MemberFlags |= PIM_SET_MEMBER;
  if (prev) {
    prev->NextMember = pi;
    PART_INFO* head = prev->FirstMember;
    pi->FirstMember = head ? head : first;
  } else {
    pi->FirstMember = pi;
    u32 guard = 0;
    for (PART_INFO* m = pi->NextMember; m && m != pi && guard < kMembersMax;
         m = m->NextMember, ++guard)
      m->FirstMember = pi;
  }
  return ZK_OK;
}

u32 GetNextMoveRun(u32 position, u32 mode, USAGE_BITMAP* map, u32 lastUnit, u32 chunk,
                   u32 start, u32 firstUnit, u32* count) {
  *count = 0;
  if (!map || chunk == 0) return 0;
  const u32 bits = map->GetBitCount();
  if ((mode & MOVE_MODE_TO_END) && (mode & MOVE_MODE_OVERLAP)) {
    if (position <= firstUnit || position == 0) return start;
    const u32 end = map->GetPrevSet(position);   // last used unit below position
    if (end == 0xFFFFFFFF || end >= position || end < firstUnit || end >= bits ||
        !map->IsSet(end))
      return start;
    const u32 begin = end + 1 >= chunk ? std::max(firstUnit, end + 1 - chunk) : firstUnit;
    *count = map->GetSetCount(begin, end, chunk);
    return begin;
  }
  if (position >= lastUnit || position >= bits) return start;
  const u32 next = map->GetNextSet(position);
  if (next == 0xFFFFFFFF || next >= lastUnit || next >= bits) return start;
  const u32 end = static_cast<u32>(std::min<u64>(u64(next) + chunk, lastUnit)) - 1;
  *count = map->GetSetCount(next, end, chunk);
  return next;
}

ZKSTATUS ReadSectorsWithRetry(u32 handle, u8* buffer, u32 first, u32 count, u32 bytesPerSector,
                              u32* lost) {
  if (zkLogRead(handle, first, buffer, count) == ZK_OK) return ZK_OK;
  ZKSTATUS failure = ZK_OK;
  for (u32 i = 0; i < count; ++i) {
    u8* at = buffer + u64(i) * bytesPerSector;
    ZKSTATUS rc = ZK_OK;
    for (u32 t = 0; t < MOVE_SECTOR_TRIES; ++t)
      if ((rc = zkLogRead(handle, first + i, at, 1)) == ZK_OK) break;
    if (rc == ZK_OK) continue;
    // Whatever the buffer held belongs to another place.
    std::memset(at, 0, bytesPerSector);
    PART_INFO* pi = nullptr;
    const u32 disk = zkLogGetPartInfo(handle, &pi) == ZK_OK && pi ? pi->StartSect + first + i
                                                                  : first + i;
    DbgPrintf("MovePartitionData: sector %lu could not be read (%lu), written as zeros\n", disk,
              static_cast<u32>(rc));
    if (failure == ZK_OK) {
      failure = rc;
      if (lost) *lost = disk;
    }
  }
  return failure;
}

ZKSTATUS WriteSectorsWithRetry(u32 handle, const u8* buffer, u32 first, u32 count,
                               u32 bytesPerSector, u32* lost) {
  if (zkLogWrite(handle, first, buffer, count) == ZK_OK) return ZK_OK;
  ZKSTATUS failure = ZK_OK;
  for (u32 i = 0; i < count; ++i) {
    ZKSTATUS rc = ZK_OK;
    for (u32 t = 0; t < MOVE_SECTOR_TRIES; ++t)
      if ((rc = zkLogWrite(handle, first + i, buffer + u64(i) * bytesPerSector, 1)) == ZK_OK)
        break;
    if (rc == ZK_OK) continue;
    PART_INFO* pi = nullptr;
    const u32 disk = zkLogGetPartInfo(handle, &pi) == ZK_OK && pi ? pi->StartSect + first + i
                                                                  : first + i;
    DbgPrintf("MovePartitionData: sector %lu could not be written (%lu)\n", disk, static_cast<u32>(rc));
    if (failure == ZK_OK) {
      failure = rc;
      if (lost) *lost = disk;
    }
  }
  return failure;
}

namespace {

class Mover {
 public:
  Mover(PART_INFO* dest, PART_INFO* source, u32* state, u32 flags)
      : dest_(dest), source_(source), state_(state), flags_(flags) {}
  // Releasing only: the handles close, the rest is memory.
  ~Mover() {
    if (destOpen_) (void)zkLogClose(destHandle_);
    if (rawSourceOpen_) (void)zkLogClose(sourceHandle_);
    (void)FreePartInfoClone(&rawSource_);
    (void)FreePartInfoClone(&rawDest_);
    delete ownMap_;
    if (fs_) CloseFileSystem(&fs_);
    (void)zkFreeMemory(&buffer_);
  }
  Mover(const Mover&) = delete;
  Mover& operator=(const Mover&) = delete;

  ZKSTATUS Run();

 private:
  ZKSTATUS TestDestination();
  ZKSTATUS OpenMember();
  // The set's first member as the links stand, for SetFtMemberLinks.
  PART_INFO* SetHead() const {
    if (index_ == 0) return source_;
    PART_INFO* first = source_->FirstMember;   // a packed field: copied, never bound
    return first;
  }
  ZKSTATUS CheckBadUnderUsed();
  ZKSTATUS CopyChunks();
  ZKSTATUS Transfer(u32 first, u32 count, u32 bufferUnit, bool write);
  void NoteLoss(ZKSTATUS rc) {
    if (rc != ZK_OK && lossRc_ == ZK_OK) lossRc_ = rc;
  }

  PART_INFO* dest_;
  PART_INFO* source_;
  u32* state_;
  u32 flags_;
  u32 destHandle_ = 0;
  bool destOpen_ = false;
  u32 sourceHandle_ = 0;
  FILESYSTEM_BASE* fs_ = nullptr;
  USAGE_BITMAP* map_ = nullptr;      // the file system's
  USAGE_BITMAP* ownMap_ = nullptr;   // every sector, when all are copied
  BAD_SECT_LIST bad_;
  u8* buffer_ = nullptr;
  u32 mode_ = 0;
  u32 length_ = 0;
  u32 spu_ = 1;
  u32 bytesPerSector_ = SECTOR_SIZE;
  u32 lastUnit_ = 0;
  ZKSTATUS lossRc_ = ZK_OK;
  Progress progress_;
  // A member of a spanned volume: its share of the volume's units is copied
  // between plain records of its two ranges, the volume's units from firstUnit_.
  bool spanned_ = false;
  u32 index_ = 0;
  u64 base_ = 0;                      // the member's first volume sector
  u32 firstUnit_ = 0;
  PART_INFO* rawSource_ = nullptr;
  PART_INFO* rawDest_ = nullptr;
  bool rawSourceOpen_ = false;
};

// A member of a spanned volume moves its own sectors only; both ranges are read
// and written through plain copies of its records, while the file system (and
// its usage map) is the volume's, opened on the first member.
ZKSTATUS Mover::OpenMember() {
  spanned_ = true;
  index_ = source_->MemberIndex;
  ZKSTATUS rc = SetFtMemberLinks(SetHead(), index_, source_);
  if (rc != ZK_OK) return rc;
  base_ = source_->MemberOffset;
  rawSource_ = ClonePartInfo(source_);
  rawDest_ = ClonePartInfo(dest_);
  if (!rawSource_ || !rawDest_) return ZK_NO_MEMORY;
  for (PART_INFO* raw : {rawSource_, rawDest_}) {
    raw->MemberFlags &= ~PIM_SET_MEMBER;
    raw->FirstMember = nullptr;
    raw->NextMember = nullptr;
    raw->FileSystem = nullptr;
  }
  rawSource_->NumSects = length_;
  rawDest_->NumSects = length_;
  rc = zkLogOpen(rawDest_, &destHandle_);
  if (rc != ZK_OK) return rc;
  destOpen_ = true;
  rc = zkLogOpen(rawSource_, &sourceHandle_);
  if (rc != ZK_OK) return rc;
  rawSourceOpen_ = true;
  return ZK_OK;
}

ZKSTATUS Mover::Run() {
  *state_ = MOVE_STATE_INTACT;
  (void)progress_.AllowCancel();  // a cancel shows at the copy's own polls
  length_ = source_->NumSects;
  ZKSTATUS rc = ZK_OK;
  PART_INFO* volume = source_;
  if (IsSetMember(source_) && source_->FirstMember) {
    rc = OpenMember();
    if (rc != ZK_OK) return rc;
    volume = source_->FirstMember;
  } else {
    rc = zkLogOpen(dest_, &destHandle_);
    if (rc != ZK_OK) return rc;
    destOpen_ = true;
  }

  u32 created = 0;
  rc = OpenFileSystem(volume, &fs_, FS_MODE_SHARED, 0, &created);
  if (rc != ZK_OK) return rc;
  rc = created == FS_CREATED_NEW ? fs_->Init() : fs_->InitIfNeeded();
  if (rc != ZK_OK) return rc;
  if (fs_->handle == FS_NO_HANDLE) return ZK_BAD_PARAMETER;
  if (!spanned_) sourceHandle_ = static_cast<u32>(fs_->handle);

  if (dest_->BytesPerSect) bytesPerSector_ = dest_->BytesPerSect;
  const u64 S = source_->StartSect, D = dest_->StartSect, L = length_;
  if ((flags_ & MOVE_FLAG_EVERY_SECTOR) || !HasUsageMap(source_->Kind))
    mode_ |= MOVE_MODE_EVERY_SECTOR;
  mode_ |= D > S ? MOVE_MODE_TO_END : MOVE_MODE_TO_START;
  if (D < S + L && S < D + L) mode_ |= MOVE_MODE_OVERLAP;
  if (D + L > dest_->Disk->DiskSects && dest_->Disk->DiskSects) return ZK_BAD_PARAMETER;

  if ((flags_ & MOVE_FLAG_TEST_BAD) || (mode_ & MOVE_MODE_EVERY_SECTOR)) {
    rc = TestDestination();
    if (rc != ZK_OK) return rc;
  }
  // The file system places bad sectors by its own start; a later member's could
  // not be recorded where they lie, so none may be found there.
  if (spanned_ && bad_.GetCount() != 0) {
    DbgPrintf("MovePartitionData: %lu bad sectors in the destination of a set member\n",
              bad_.GetCount());
    return ZK_BAD_SECTOR_IN_AREA;
  }

  rc = fs_->GenerateBitmapWithBadList(&map_, &bad_, dest_);
  if (rc != ZK_OK) return rc;
  if (!map_ || map_->sectorsPerUnit == 0) return ZK_BAD_PARAMETER;
  spu_ = map_->sectorsPerUnit;
  if (mode_ & MOVE_MODE_EVERY_SECTOR) {
    ownMap_ = new (std::nothrow) USAGE_BITMAP;
    if (!ownMap_ || !ownMap_->GetBitmap() || ownMap_->Create(length_, true) != ZK_OK)
      return ZK_NO_MEMORY;
    ownMap_->unitCount = length_;
    ownMap_->sectorsPerUnit = 1;
    map_ = ownMap_;
    spu_ = 1;
    base_ = 0;   // this map is the member's own
  }
  firstUnit_ = static_cast<u32>(base_ / spu_);
  lastUnit_ = std::min<u32>(map_->GetBitCount(), static_cast<u32>((base_ + L + spu_ - 1) / spu_));

  rc = CheckBadUnderUsed();
  if (rc != ZK_OK) return rc;

  rc = CopyChunks();
  if (rc != ZK_OK) return rc;

  // The data is in place: the file system now lives at the new start.
  const u32 destLength = dest_->NumSects;
  if (spanned_) {
    // The set reads the member at its new place; the volume's boot sector
    // names the first member's start only.
    rc = SetFtMemberLinks(SetHead(), index_, dest_);
    if (rc == ZK_OK && index_ == 0) {
      fs_->SetPartInfo(dest_);
      dest_->NumSects = length_;
      NoteLoss(fs_->UpdateHiddenSectors());
    }
    if (rc == ZK_OK) {
      // The registry entry takes the member's own length, not the volume's.
      const u32 volumeSects = dest_->VolumeSects;
      dest_->NumSects = length_;
      dest_->VolumeSects = length_;
      const ZKSTATUS ft = ntReplaceFtSeg(source_, dest_, dest_->StartSect, 1);
      if (ft != ZK_OK) DbgPrintf("MovePartitionData: ntReplaceFtSeg (zkRet == %lu)\n", static_cast<u32>(ft));
      dest_->VolumeSects = volumeSects;
    }
    dest_->NumSects = destLength;
    if (rc != ZK_OK) NoteLoss(rc);
  } else {
    fs_->SetPartInfo(dest_);
    dest_->NumSects = length_;
    NoteLoss(fs_->SetBadSectors(&bad_));
    NoteLoss(fs_->UpdateHiddenSectors());
    dest_->NumSects = destLength;
    dest_->VolumeSects = destLength;
  }
  // The last user unmounts here rather than in the close, which cannot report:
  // a swap header marked changed above is written now, and a failed write fails
  // the move. A shared object stays mounted for its other users.
  if (fs_->openCount == 1) {
    map_ = nullptr;   // the file system's own map goes with the unmount
    NoteLoss(fs_->UnInit());
  }

  *state_ = MOVE_STATE_DONE;
  (void)progress_.Done();  // the data is in place: no cancel is taken now
  if (dest_->DriveLetter != PI_NO_LETTER && dest_->DriveLetter != 0 && g_RebootManager) {
    if (spanned_)
      g_RebootManager->VolSetChanged(dest_->Disk->DiskNumber, dest_->StartSect, 0);
    else
      g_RebootManager->PartitionMoved(dest_->Disk->DiskNumber, source_->StartSect,
                                      dest_->StartSect, static_cast<u8>(dest_->DriveLetter), 0);
  }
  return lossRc_;
}

ZKSTATUS Mover::TestDestination() {
  const u32 textId = (flags_ & MOVE_FLAG_TEST_BAD) ? MSG_CHECKING_BAD_SECTORS : MSG_VERIFYING_DESTINATION;
  const u64 S = source_->StartSect, D = dest_->StartSect, L = length_;
  if (source_->Kind == PK_UNFORMATTED)
    return TestRange(destHandle_, dest_->StartSect, 0, 1, textId, &bad_);
  if (!(mode_ & MOVE_MODE_OVERLAP))
    return TestRange(destHandle_, dest_->StartSect, 0, length_, textId, &bad_);
  if (mode_ & MOVE_MODE_EVERY_SECTOR) {
    // The union of both ranges: the destination whole, then what of the old range
    // lies outside it.
    ZKSTATUS rc = TestRange(destHandle_, dest_->StartSect, 0, length_, textId, &bad_);
    if (rc != ZK_OK) return rc;
    if (mode_ & MOVE_MODE_TO_START)
      return TestRange(sourceHandle_, source_->StartSect, static_cast<u32>(D + L - S),
                       static_cast<u32>(S - D), textId, &bad_);
    return TestRange(sourceHandle_, source_->StartSect, 0, static_cast<u32>(D - S), textId,
                     &bad_);
  }
  if (mode_ & MOVE_MODE_TO_START)
    return TestRange(destHandle_, dest_->StartSect, 0, static_cast<u32>(S - D), textId, &bad_);
  return TestRange(destHandle_, dest_->StartSect, static_cast<u32>(S + L - D),
                   static_cast<u32>(D - S), textId, &bad_);
}

// Data never goes onto a known-bad sector: any listed sector of the destination
// under a used unit stops the move before anything is written.
ZKSTATUS Mover::CheckBadUnderUsed() {
  const u64 D = dest_->StartSect;
  for (u32 i = 0; i < bad_.GetCount(); ++i) {
    const u64 sector = bad_.GetAt(i);
    if (sector < D || sector >= D + length_) continue;
    const u32 unit = static_cast<u32>((sector - D + base_) / spu_);
    if (unit < map_->GetBitCount() && map_->IsSet(unit)) {
      DbgPrintf("MovePartitionData: bad sector %lu lies under used unit %lu\n",
                static_cast<u32>(sector), unit);
      return ZK_BAD_SECTOR_IN_AREA;
    }
  }
  return ZK_OK;
}

// Units first .. first + count - 1 between the partitions and the buffer place
// bufferUnit. The partial unit at the end is cut to the partition.
ZKSTATUS Mover::Transfer(u32 first, u32 count, u32 bufferUnit, bool write) {
  // Units count in volume sectors; a set member holds [base_, base_ + length_).
  const u64 lo = std::max<u64>(u64(first) * spu_, base_);
  const u64 hi = std::min<u64>(u64(first + count) * spu_, base_ + length_);
  if (lo >= hi) return ZK_OK;
  const u64 firstSector = lo - base_;
  const u32 sectors = static_cast<u32>(hi - lo);
  u8* at = buffer_ + (u64(bufferUnit) * spu_ + (lo - u64(first) * spu_)) * bytesPerSector_;
  const u32 sector = static_cast<u32>(firstSector);
  if (write) {
    if (*state_ == MOVE_STATE_INTACT &&
        TouchesOldRange(mode_, dest_->StartSect, source_->StartSect, length_, firstSector,
                        sectors)) {
      (void)progress_.DisallowCancel();  // from here on a cancel is not taken
      *state_ = MOVE_STATE_DONE;
      DbgPrintf("MovePartitionData: point of no return at unit %lu\n", first);
    }
    if (*state_ == MOVE_STATE_INTACT) return zkLogWrite(destHandle_, sector, at, sectors);
    NoteLoss(WriteSectorsWithRetry(destHandle_, at, sector, sectors, bytesPerSector_));
    return ZK_OK;
  }
  if (*state_ == MOVE_STATE_INTACT) return zkLogRead(sourceHandle_, sector, at, sectors);
  NoteLoss(ReadSectorsWithRetry(sourceHandle_, at, sector, sectors, bytesPerSector_));
  return ZK_OK;
}

ZKSTATUS Mover::CopyChunks() {
  const u64 S = source_->StartSect, D = dest_->StartSect;
  const u64 unitBytes = u64(bytesPerSector_) * spu_;
  u32 budget = 0;
  (void)zkGetAvailableMemory(&budget);  // always ZK_OK
  u64 chunk = u64(budget) * 8 / 10 / unitBytes;
  if (lastUnit_ <= firstUnit_) return ZK_OK;
  chunk = std::min<u64>({chunk, MOVE_MAX_CHUNK_UNITS, u64(lastUnit_ - firstUnit_)});
  const bool downwards = (mode_ & MOVE_MODE_TO_END) && (mode_ & MOVE_MODE_OVERLAP);
  if (downwards) {
    const u64 shiftUnits = (D - S) / spu_;
    if (shiftUnits != 0) chunk = std::min(chunk, shiftUnits);
  }
  if (lastUnit_ == 0) return ZK_OK;
  if (chunk == 0 || chunk * unitBytes > 0xFFFFFFFFull) return ZK_NO_MEMORY;
  if (zkGetMemory(static_cast<u32>(chunk * unitBytes), &buffer_) != ZK_OK || !buffer_)
    return ZK_NO_MEMORY;
  const u32 chunkUnits = static_cast<u32>(chunk);

  Progress moving;
  moving.SetTextById(MSG_MOVING_DATA);
  if (*state_ == MOVE_STATE_INTACT) (void)moving.AllowCancel();  // a cancel shows at SetPosition
  const u64 total =
      std::max<u32>(1, map_->GetSetCount(firstUnit_, lastUnit_ - 1, lastUnit_ - firstUnit_));
  u64 done = 0, sinceReport = 0;

  u32 position = downwards ? lastUnit_ : firstUnit_;
  for (;;) {
    u32 used = 0;
    const u32 begin = GetNextMoveRun(position, mode_, map_, lastUnit_, chunkUnits, firstUnit_, firstUnit_, &used);
    if (used == 0) break;
    // Exclusive; downwards nothing at or above the position may be read again.
    const u32 end = static_cast<u32>(
        std::min<u64>(u64(begin) + chunkUnits, downwards ? position : lastUnit_));
    for (int pass = 0; pass < 2; ++pass) {
      u32 place = 0;
      for (u32 u = map_->GetNextSet(begin); u != 0xFFFFFFFF && u < end;) {
        u32 run = 1;
        while (u + run < end && run < MOVE_MAX_RUN_UNITS && map_->IsSet(u + run)) ++run;
        const ZKSTATUS rc = Transfer(u, run, place, pass == 1);
        if (rc != ZK_OK) {
          DbgPrintf("MovePartitionData: %s failed at unit %lu (%lu)\n",
                    pass ? "write" : "read", u, static_cast<u32>(rc));
          return rc;
        }
        place += run;
        if (pass == 1) {
          done += run;
          sinceReport += run;
        }
        u = u + run < end ? map_->GetNextSet(u + run) : 0xFFFFFFFF;
      }
    }
    if (sinceReport >= MOVE_MAX_RUN_UNITS || done >= total) {
      sinceReport = 0;
      const ZKSTATUS rc = moving.SetPosition(std::min(done, total), total);
      if (rc != ZK_OK && *state_ == MOVE_STATE_INTACT) return rc;
    }
    position = downwards ? begin : end;
    if (downwards && begin == firstUnit_) break;
  }
  (void)moving.Done();  // every chunk is copied: a late cancel changes nothing
  return ZK_OK;
}

}  // namespace

ZKSTATUS MovePartitionData(PART_INFO* dest, PART_INFO* source, u32* state, u32 flags) {
  if (!dest || !source || !state || !dest->Disk || dest->Disk != source->Disk)
    return ZK_BAD_PARAMETER;
  Mover* mover = new (std::nothrow) Mover(dest, source, state, flags);
  if (!mover) return ZK_NO_MEMORY;
  const ZKSTATUS rc = mover->Run();
  delete mover;
  DbgPrintf("MovePartitionData complete (zkRet == %lu, state %lu).\n", static_cast<u32>(rc), *state);
  return rc;
}
