// Open files of a FAT volume: reading, writing, seeking and size changes over a
// record's sector runs, and the OS/2 EA file's handle table.
#include "fs/fat/FatOpenFile.h"

#include <cstring>
#include <new>

#include "engine/core/CodePage.h"
#include "engine/core/DateTime.h"
#include "engine/core/DbgMgr.h"
#include "engine/core/Switches.h"
#include "engine/disk/Disk.h"
#include "engine/disk/LogIO.h"
#include "engine/disk/PI.h"
#include "fs/fat/FatDirIo.h"
#include "fs/fat/FatFs.h"
#include "fs/fat/FatName.h"
#include "fs/fat/FatNamespace.h"
#include "fs/fat/FatNamespaceWalk.h"
#include "platform/Clock.h"

using fatfs::IsDataCluster;

namespace {

constexpr u32 kMaxFileSize = 0xFFFFFFFF;

u32 LogHandle(FAT_FILESYSTEM* fs) { return static_cast<u32>(fs->handle); }

}  // namespace

namespace fatfs {

// File data read ahead of a walk over small files: a tree copy reads file after file
// whose clusters mostly follow each other, and one read of the window serves the
// next ones. The bytes are what the disk held while no sector has been written
// since (phyWriteCount), on a plain local disk with no remap and no read-error
// override (a failed window read would zero more than the file's own sectors).
struct FAT_READ_AHEAD {
  static constexpr u32 kSectors = 128;   // 64 KiB
  u32 first = 0;
  u32 count = 0;                         // 0: nothing held
  u64 writesSeen = 0;
  u32 next = 0xFFFFFFFF;                 // the sector after the last read
  u8 bytes[kSectors * FAT_SECTOR_BYTES];
};

void DropReadAhead(FAT_FILESYSTEM* fs) {
  if (!fs) return;
  delete fs->readAhead;
  fs->readAhead = nullptr;
}

}  // namespace fatfs

namespace {

bool MayReadAhead(FAT_FILESYSTEM* fs) {
  const PART_INFO* pi = fs->pi;
  return pi && pi->Disk && !(pi->Disk->Flags & (DI_REMOTE | DI_ZKI)) && !(pi->MemberFlags & PIM_SET_MEMBER) &&
         !SwIsSet(SW_IRE) && !zkLogRemapOn();
}

// Whole data sectors of a file for a read: from the window when it holds them, else
// a window read when this read follows the last one closely, else as asked.
ZKSTATUS ReadData(FAT_FILESYSTEM* fs, u32 sector, u8* buffer, u32 count) {
  using fatfs::FAT_READ_AHEAD;
  if (count >= FAT_READ_AHEAD::kSectors || !MayReadAhead(fs))
    return zkLogRead(LogHandle(fs), sector, buffer, count);
  FAT_READ_AHEAD* a = fs->readAhead;
  if (!a) a = fs->readAhead = new (std::nothrow) FAT_READ_AHEAD;
  if (!a) return zkLogRead(LogHandle(fs), sector, buffer, count);
  const u64 end = static_cast<u64>(sector) + count;
  if (a->count && a->writesSeen != phyWriteCount()) a->count = 0;
  if (a->count && sector >= a->first && end <= static_cast<u64>(a->first) + a->count) {
    std::memcpy(buffer, a->bytes + static_cast<size_t>(sector - a->first) * FAT_SECTOR_BYTES,
                static_cast<size_t>(count) * FAT_SECTOR_BYTES);
    a->next = static_cast<u32>(end);
    return ZK_OK;
  }
  const bool follows = a->next != 0xFFFFFFFF && sector >= a->next && sector - a->next < FAT_READ_AHEAD::kSectors;
  a->next = static_cast<u32>(end);
  FAT_VOLUME_INFO* v = fs->volumeInfo;
  const u64 dataEnd = static_cast<u64>(v->ClusterToSector(v->MaxCluster())) + v->sectorsPerCluster;
  if (follows && end < dataEnd) {
    const u32 n = static_cast<u32>(dataEnd - sector < FAT_READ_AHEAD::kSectors ? dataEnd - sector
                                                                                 : FAT_READ_AHEAD::kSectors);
    a->count = 0;
    const u64 before = phyWriteCount();
    if (zkLogRead(LogHandle(fs), sector, a->bytes, n) == ZK_OK) {
      a->first = sector;
      a->count = n;
      a->writesSeen = before;
      std::memcpy(buffer, a->bytes, static_cast<size_t>(count) * FAT_SECTOR_BYTES);
      return ZK_OK;
    }
  }
  return zkLogRead(LogHandle(fs), sector, buffer, count);
}

}  // namespace

void FreeRunList(FAT_RUN_NODE* head) {
  while (head) {
    FAT_RUN_NODE* next = head->next;
    delete head;
    head = next;
  }
}

FAT_OPEN_FILE::FAT_OPEN_FILE(FAT_FILESYSTEM* fs)
    : fileSystem(fs), entry{}, currentCluster(0), ulFileClustIdx(0), position(0),
      runList(nullptr), directory(0), entryCluster(0), sectorIndex(0), entryIndex(0),
      deferred(0), needsFlush(0) {}

FAT_OPEN_FILE::~FAT_OPEN_FILE() { FreeRunList(runList); }

void FAT_OPEN_FILE::SetEntry(const u8* e, u32 dir, u32 cluster, s32 sector, s32 index, u32 defer) {
  if (e) std::memcpy(entry, e, 32);
  currentCluster = StartCluster();
  ulFileClustIdx = 0;
  directory = dir;
  entryCluster = cluster;
  sectorIndex = sector;
  entryIndex = index;
  deferred = defer;
  needsFlush = 0;
}

u32 FAT_OPEN_FILE::StartCluster() const {
  const u8 type = fileSystem && fileSystem->volumeInfo ? fileSystem->volumeInfo->fatType : 0;
  return GetEntryStartCluster(entry, type);
}

u32 FAT_OPEN_FILE::FileSize() const { return GetU32(entry + 28); }

u32 FAT_OPEN_FILE::EntrySector() const {
  FAT_VOLUME_INFO* v = fileSystem->volumeInfo;
  const u32 base = entryCluster < 2 ? v->FirstRootSect() : v->ClusterToSector(entryCluster);
  return base + static_cast<u32>(sectorIndex);
}

FAT_RUN_NODE* FAT_OPEN_FILE::LastRun() const {
  FAT_RUN_NODE* r = runList;
  while (r && r->next) r = r->next;
  return r;
}

ZKSTATUS FAT_OPEN_FILE::WriteEntry() {
  if (!fileSystem || !fileSystem->volumeInfo) return ZK_BAD_PARAMETER;
  if (entryIndex < 0 || entryIndex >= 16) return ZK_BAD_PARAMETER;
  u8* sector = new (std::nothrow) u8[FAT_SECTOR_BYTES];
  if (!sector) return ZK_NO_MEMORY;
  const u32 s = EntrySector();
  ZKSTATUS rc = ZK_OK;
  // The entry carries the chain and size: held FAT changes go out before it, so no
  // cut shows the entry over clusters the FAT still calls free.
  if (needsFlush) rc = fileSystem->FlushFat();
  if (rc == ZK_OK) rc = fatfs::ReadDirSectors(fileSystem, sector, s, 1);
  if (rc == ZK_OK) {
    std::memcpy(sector + entryIndex * 32, entry, 32);
    rc = fatfs::WriteDirSectors(fileSystem, sector, s, 1);
  }
  if (rc == ZK_OK) needsFlush = 0;
  delete[] sector;
  return rc;
}

ZKSTATUS FAT_OPEN_FILE::SetAttributes(u8 attributes) {
  entry[11] = attributes;
  return WriteEntry();
}

ZKSTATUS FAT_OPEN_FILE::SetWriteDate(u16 fatDate) {
  PutU16(entry + 24, fatDate);
  return WriteEntry();
}

ZKSTATUS FAT_OPEN_FILE::SetWriteTime(u16 fatTime) {
  PutU16(entry + 22, fatTime);
  return WriteEntry();
}

ZKSTATUS FAT_OPEN_FILE::GetDateTime(u64* creation, u64* lastAccess, u64* lastWrite, u64* fourth) {
  platform::ZoneBiasHold oneBias;
  DATE_REC d{};
  TIME_REC t{};
  if (creation) {
    DosDateTimeToDateTime(GetU16(entry + 16), GetU16(entry + 14), &d, &t);
    *creation = DateTimeToFileTime(&d, &t);
  }
  if (lastAccess) {
    DosDateTimeToDateTime(GetU16(entry + 18), 0, &d, &t);
    *lastAccess = DateTimeToFileTime(&d, &t);
  }
  if (lastWrite) {
    DosDateTimeToDateTime(GetU16(entry + 24), GetU16(entry + 22), &d, &t);
    *lastWrite = DateTimeToFileTime(&d, &t);
  }
  if (fourth) *fourth = 0;
  return ZK_OK;
}

ZKSTATUS FAT_OPEN_FILE::SetDateTime(u64 creation, u64 lastAccess, u64 lastWrite) {
  u16 d = 0, t = 0;
  if (creation != ~0ULL) {
    FileTimeToDosDateTime(creation, &d, &t);
    PutU16(entry + 16, d);
    PutU16(entry + 14, t);
  }
  if (lastAccess != ~0ULL) {
    FileTimeToDosDateTime(lastAccess, &d, &t);
    PutU16(entry + 18, d);
  }
  if (lastWrite != ~0ULL) {
    FileTimeToDosDateTime(lastWrite, &d, &t);
    PutU16(entry + 24, d);
    PutU16(entry + 22, t);
  }
  return WriteEntry();
}

void FAT_OPEN_FILE::SetStartCluster(u32 cluster) {
  const u8 type = fileSystem && fileSystem->volumeInfo ? fileSystem->volumeInfo->fatType : 0;
  SetEntryStartCluster(entry, cluster, type);
}

ZKSTATUS FAT_OPEN_FILE::Flush() {
  if (!needsFlush) return ZK_OK;
  DbgPrintf("FAT's dirty.  Flushing FAT Blocks.\n");
  DbgPrintf("Flushing DirEntry.\n");
  ZKSTATUS rc = WriteEntry();   // the FAT first, then the entry
  if (rc != ZK_OK) return rc;
  DbgPrintf("FAT:Finished Flushing\n");
  return ZK_OK;
}

namespace fatfs {

namespace {

u32 ClusterBytes(FAT_VOLUME_INFO* v) { return static_cast<u32>(v->sectorsPerCluster) * FAT_SECTOR_BYTES; }

// Appends one cluster to a run list (merging with the last run when it follows it).
bool AppendCluster(FAT_RUN_NODE** head, FAT_RUN_NODE** last, u32 firstSector, u32 spc) {
  if (*last && (*last)->firstSector + (*last)->sectors == firstSector) {
    (*last)->sectors += spc;
    return true;
  }
  FAT_RUN_NODE* n = new (std::nothrow) FAT_RUN_NODE{nullptr, *last, firstSector, spc};
  if (!n) return false;
  if (*last)
    (*last)->next = n;
  else
    *head = n;
  *last = n;
  return true;
}

u32 RunClusters(FAT_RUN_NODE* r, u32 spc) {
  u64 sectors = 0;
  for (; r; r = r->next) sectors += r->sectors;
  return static_cast<u32>(sectors / spc);
}

// The cluster of the last run's end (the chain's last cluster); 0 without runs.
u32 LastClusterOf(FAT_VOLUME_INFO* v, FAT_RUN_NODE* head) {
  FAT_RUN_NODE* r = head;
  while (r && r->next) r = r->next;
  if (!r) return 0;
  return v->SectorToCluster(r->firstSector + r->sectors - 1);
}

// Frees the chain from c in memory, bounded by the cluster count.
void FreeFrom(FAT_VOLUME_INFO* v, u32 c) {
  for (u32 i = 0; IsDataCluster(v, c) && i <= v->clusterCount; ++i) {
    u32 next = v->GetNextCluster(c);
    v->SetNextCluster(c, 0);
    c = next;
  }
}

// Brings (current cluster, cluster index) to the record's position. The pair is
// always consistent (the cluster at that index of the chain, or the end mark at the
// chain's length), so the walk goes on from it when it is not past the target.
void PlaceCurrent(FAT_VOLUME_INFO* v, FAT_OPEN_FILE* f) {
  const u32 t = f->position / ClusterBytes(v);
  u32 c = f->currentCluster;
  u32 i = f->ulFileClustIdx;
  const bool atEnd = c >= FAT_CHAIN_END && i == t;
  if (atEnd) return;
  if (i == 0xFFFF || i > t || !IsDataCluster(v, c)) {
    c = f->StartCluster();
    i = 0;
  }
  for (u32 steps = 0; i < t && IsDataCluster(v, c) && steps <= v->clusterCount; ++steps) {
    c = v->GetNextCluster(c);
    ++i;
  }
  f->currentCluster = IsDataCluster(v, c) ? c : (c == 0 ? 0 : FAT_END_MARK);
  f->ulFileClustIdx = i;
}

// Locates byte position p in the runs: run and byte offset within it.
ZKSTATUS Locate(FAT_RUN_NODE* head, u32 p, FAT_RUN_NODE** run, u32* offset) {
  u64 rest = p;
  FAT_RUN_NODE* r = head;
  while (r && rest >= static_cast<u64>(r->sectors) * FAT_SECTOR_BYTES) {
    rest -= static_cast<u64>(r->sectors) * FAT_SECTOR_BYTES;
    r = r->next;
  }
  if (!r) return rest == 0 ? ZK_OUT_OF_RANGE : ZK_POSITION;
  *run = r;
  *offset = static_cast<u32>(rest);
  return ZK_OK;
}

// Moves bytes between the caller and the runs from the record's position; the
// position advances with each piece. Partial sectors pass the cluster buffer.
// capacity (reads): bytes the caller's buffer holds from data on, at least n; a last
// part sector then goes straight into it with the whole sectors before it (one disk
// read instead of two), the bytes past n being the sector's own.
ZKSTATUS Transfer(FAT_FILESYSTEM* fs, FAT_OPEN_FILE* f, u8* data, u32 n, bool write,
                  u32 capacity = 0) {
  if (capacity < n) capacity = n;
  FAT_RUN_NODE* run = nullptr;
  u32 offset = 0;
  ZKSTATUS rc = Locate(f->runList, f->position, &run, &offset);
  if (rc != ZK_OK) return (rc == ZK_OUT_OF_RANGE && write) ? ZK_POSITION : rc;
  u8* partial = fs->clusterBuffer;
  u8 local[FAT_SECTOR_BYTES];
  if (!partial) partial = local;
  u32 done = 0;
  bool lastWasWhole = false;
  while (done < n) {
    if (!run) return write && lastWasWhole ? ZK_FILE_SEEK_FAILED : ZK_POSITION;
    const u32 runBytes = run->sectors * FAT_SECTOR_BYTES;
    if (offset >= runBytes) {
      run = run->next;
      offset = 0;
      continue;
    }
    const u32 sector = run->firstSector + offset / FAT_SECTOR_BYTES;
    const u32 within = offset % FAT_SECTOR_BYTES;
    const u32 left = n - done;
    const bool wholeTail = !write && within == 0 && left % FAT_SECTOR_BYTES != 0 &&
                           capacity - done >= (left / FAT_SECTOR_BYTES + 1) * FAT_SECTOR_BYTES;
    if (within != 0 || (left < FAT_SECTOR_BYTES && !wholeTail)) {
      u32 take = FAT_SECTOR_BYTES - within;
      if (take > left) take = left;
      rc = write ? zkLogRead(LogHandle(fs), sector, partial, 1) : ReadData(fs, sector, partial, 1);
      if (rc != ZK_OK) return rc;
      if (write) {
        std::memcpy(partial + within, data + done, take);
        rc = zkLogWrite(LogHandle(fs), sector, partial, 1);
        if (rc != ZK_OK) return rc;
      } else {
        std::memcpy(data + done, partial + within, take);
      }
      done += take;
      offset += take;
      f->position += take;
      lastWasWhole = false;
    } else {
      u32 sectors = left / FAT_SECTOR_BYTES + (wholeTail ? 1 : 0);
      const u32 inRun = run->sectors - offset / FAT_SECTOR_BYTES;
      if (sectors > inRun) sectors = inRun;
      rc = write ? zkLogWrite(LogHandle(fs), sector, data + done, sectors)
                 : ReadData(fs, sector, data + done, sectors);
      if (rc != ZK_OK) return rc;
      u32 bytes = sectors * FAT_SECTOR_BYTES;
      if (bytes > left) bytes = left;
      done += bytes;
      offset += bytes;
      f->position += bytes;
      lastWasWhole = true;
    }
  }
  return ZK_OK;
}

// Writes zeros over bytes [from, to) of the file (to rounded up to a whole sector).
ZKSTATUS ZeroRange(FAT_FILESYSTEM* fs, FAT_OPEN_FILE* f, u32 from, u64 to) {
  if (to <= from) return ZK_OK;
  FAT_RUN_NODE* run = nullptr;
  u32 offset = 0;
  if (Locate(f->runList, from, &run, &offset) != ZK_OK) return ZK_OK;
  constexpr u32 kChunkSectors = 128;
  u8* zero = new (std::nothrow) u8[kChunkSectors * FAT_SECTOR_BYTES];
  if (!zero) return ZK_NO_MEMORY;
  std::memset(zero, 0, kChunkSectors * FAT_SECTOR_BYTES);
  ZKSTATUS rc = ZK_OK;
  u64 at = from;
  if (offset % FAT_SECTOR_BYTES) {
    u8 sector[FAT_SECTOR_BYTES];
    const u32 s = run->firstSector + offset / FAT_SECTOR_BYTES;
    const u32 within = offset % FAT_SECTOR_BYTES;
    rc = zkLogRead(LogHandle(fs), s, sector, 1);
    if (rc == ZK_OK) {
      std::memset(sector + within, 0, FAT_SECTOR_BYTES - within);
      rc = zkLogWrite(LogHandle(fs), s, sector, 1);
    }
    at += FAT_SECTOR_BYTES - within;
    offset += FAT_SECTOR_BYTES - within;
  }
  while (rc == ZK_OK && at < to && run) {
    const u32 sectorInRun = offset / FAT_SECTOR_BYTES;
    if (sectorInRun >= run->sectors) {
      run = run->next;
      offset = 0;
      continue;
    }
    u64 wantSectors = (to - at + FAT_SECTOR_BYTES - 1) / FAT_SECTOR_BYTES;
    u32 count = run->sectors - sectorInRun;
    if (count > wantSectors) count = static_cast<u32>(wantSectors);
    if (count > kChunkSectors) count = kChunkSectors;
    rc = zkLogWrite(LogHandle(fs), run->firstSector + sectorInRun, zero, count);
    at += static_cast<u64>(count) * FAT_SECTOR_BYTES;
    offset += count * FAT_SECTOR_BYTES;
  }
  delete[] zero;
  return rc;
}

// Changes the chain and the entry copy's size to s. Growth searches each new
// cluster after the chain's end. Failing for lack of space gives back what it took.
ZKSTATUS Resize(FAT_FILESYSTEM* fs, FAT_OPEN_FILE* f, u32 s) {
  FAT_VOLUME_INFO* v = fs->volumeInfo;
  const u32 spc = v->sectorsPerCluster;
  const u32 cb = ClusterBytes(v);
  if (!f->runList && f->StartCluster() != 0) {
    f->runList = BuildRunList(fs, f->StartCluster());
    if (!f->runList) return ZK_POSITION;
  }
  const u32 have = RunClusters(f->runList, spc);
  const u32 want = static_cast<u32>((static_cast<u64>(s) + cb - 1) / cb);
  if (want > have) {
    u32 last = LastClusterOf(v, f->runList);
    FAT_RUN_NODE* tail = f->LastRun();
    const u32 firstNew = have;
    for (u32 k = have; k < want; ++k) {
      u32 c = v->FindFreeCluster(last);
      if (!IsDataCluster(v, c)) {
        // Give back the clusters taken here: the volume stays as it was.
        if (firstNew == 0) {
          FreeFrom(v, f->StartCluster());
          f->SetStartCluster(0);
        } else {
          u32 x = f->StartCluster();
          for (u32 i = 1; i < firstNew && IsDataCluster(v, x); ++i) x = v->GetNextCluster(x);
          if (IsDataCluster(v, x)) {
            u32 rest = v->GetNextCluster(x);
            v->SetNextCluster(x, FAT_END_MARK);
            FreeFrom(v, rest);
          }
        }
        FreeRunList(f->runList);
        f->runList = firstNew ? BuildRunList(fs, f->StartCluster()) : nullptr;
        f->currentCluster = f->StartCluster();
        f->ulFileClustIdx = 0;
        PlaceCurrent(v, f);
        return ZK_LIMITS;
      }
      if (last == 0) {
        f->SetStartCluster(c);
        v->SetNextCluster(c, FAT_END_MARK, true);
      } else {
        InsertClusterAfter(fs, last, c);
      }
      // The pair (current, index) stood at the old end: it now names the first new cluster.
      if ((f->currentCluster >= FAT_CHAIN_END || f->currentCluster == 0) && f->ulFileClustIdx == k)
        f->currentCluster = c;
      if (!AppendCluster(&f->runList, &tail, v->ClusterToSector(c), spc)) return ZK_NO_MEMORY;
      last = c;
    }
  } else if (want < have) {
    const u32 start = f->StartCluster();
    u32 rest;
    if (want == 0) {
      rest = start;
      f->SetStartCluster(0);
    } else {
      u32 x = start;
      for (u32 i = 1; i < want && IsDataCluster(v, x); ++i) x = v->GetNextCluster(x);
      rest = v->GetNextCluster(x);
      v->SetNextCluster(x, FAT_END_MARK);
    }
    FreeFrom(v, rest);
    FreeRunList(f->runList);
    f->runList = want ? BuildRunList(fs, f->StartCluster()) : nullptr;
    f->currentCluster = f->StartCluster();
    f->ulFileClustIdx = 0;
    PlaceCurrent(v, f);
  }
  PutU32(f->entry + 28, s);
  return ZK_OK;
}

// After a change: deferred records wait for Flush; others publish the FAT, then the entry.
ZKSTATUS Publish(FAT_FILESYSTEM* fs, FAT_OPEN_FILE* f) {
  if (f->deferred) {
    f->needsFlush = 1;
    return ZK_OK;
  }
  ZKSTATUS rc = fs->FlushFat();
  if (rc != ZK_OK) return rc;
  return f->WriteEntry();
}

void StampWrite(FAT_OPEN_FILE* f) {
  StampWriteTime(f->entry);
  f->entry[11] |= FAT_ATTR_ARCHIVE;
}

ZKSTATUS WriteCore(FAT_FILESYSTEM* fs, FAT_OPEN_FILE* f, const void* data, u32 n, bool byClusters) {
  if (!fs || !fs->volumeInfo || !f || !data) return ZK_BAD_PARAMETER;
  if (f->IsDirectoryOrLabel()) return ZK_NOT_SUPPORTED;
  if (n == 0) return ZK_OK;
  if (static_cast<u64>(f->position) + n > kMaxFileSize) return ZK_FILE_WRITE_FAILED;
  FAT_VOLUME_INFO* v = fs->volumeInfo;
  const u32 oldSize = f->FileSize();
  const u32 end = f->position + n;
  bool grew = false;
  if (end > oldSize) {
    u32 target = end;
    if (byClusters) {
      u64 rounded = ((static_cast<u64>(end) >> 23) + 1) << 23;
      target = rounded > kMaxFileSize ? kMaxFileSize : static_cast<u32>(rounded);
    }
    ZKSTATUS rc = Resize(fs, f, target);
    if (rc != ZK_OK) {
      PlaceCurrent(v, f);
      return rc;
    }
    grew = true;
    // Bytes between the old end and the position (after a shrink) must not show old data.
    if (f->position > oldSize) {
      rc = ZeroRange(fs, f, oldSize, f->position);
      if (rc != ZK_OK) {
        (void)Resize(fs, f, oldSize);  // already failing: the first status stands
        return rc;
      }
    }
    if (byClusters && target > end) {
      rc = ZeroRange(fs, f, end, target);
      if (rc != ZK_OK) {
        (void)Resize(fs, f, oldSize);  // already failing: the first status stands
        return rc;
      }
    }
  }
  if (f->currentCluster >= FAT_CHAIN_END) {
    DbgPrintf("FAT_FILESYSTEM::Write: Cluster out of range: %lu.\n", f->currentCluster);
    return ZK_OUT_OF_RANGE;
  }
  if (!f->runList) {
    f->runList = BuildRunList(fs, f->StartCluster());
    if (!f->runList) return ZK_POSITION;
  }
  if (byClusters && (f->position % ClusterBytes(v) || n % ClusterBytes(v))) DbgPrintf("Yak Yak ");
  const u32 before = f->position;
  ZKSTATUS rc = Transfer(fs, f, static_cast<u8*>(const_cast<void*>(data)), n, true);
  if (rc != ZK_OK) {
    f->position = before;
    if (grew) (void)Resize(fs, f, oldSize);  // already failing: the first status stands
    PlaceCurrent(v, f);
    return rc;
  }
  PlaceCurrent(v, f);
  // The data is on the disk: now the FAT, then the entry.
  StampWrite(f);
  return Publish(fs, f);
}

}  // namespace

FAT_RUN_NODE* BuildRunList(FAT_FILESYSTEM* fs, u32 start) {
  if (!fs || !fs->volumeInfo) return nullptr;
  FAT_VOLUME_INFO* v = fs->volumeInfo;
  FAT_RUN_NODE* head = nullptr;
  FAT_RUN_NODE* last = nullptr;
  u32 c = start;
  fatfs::FAT_CHAIN_GUARD passed;
  for (u32 steps = 0; c < FAT_BAD_CLUSTER; ++steps) {
    if (!IsDataCluster(v, c) || steps > v->clusterCount || !passed.Visit(c)) {
      DbgPrintf("Error getting next cluster %lu for %lu\n", c, start);
      FreeRunList(head);
      return nullptr;
    }
    if (!AppendCluster(&head, &last, v->ClusterToSector(c), v->sectorsPerCluster)) {
      FreeRunList(head);
      return nullptr;
    }
    c = v->GetNextCluster(c);
  }
  return head;
}

ZKSTATUS wOpenFile(FAT_FILESYSTEM* fs, const u16* path, FAT_OPEN_FILE** out, u32 mask) {
  if (!out) return ZK_BAD_PARAMETER;
  *out = nullptr;
  if (!fs || !path) return ZK_BAD_PARAMETER;
  u8 sector[FAT_SECTOR_BYTES];
  FAT_DIR_PLACE place{};
  ZKSTATUS rc = wLookupPath(fs, path, sector, mask, &place);
  if (rc != ZK_OK) return rc;
  FAT_OPEN_FILE* f = new (std::nothrow) FAT_OPEN_FILE(fs);
  if (!f) return ZK_NO_MEMORY;
  f->SetEntry(sector + place.entryIndex * 32, place.directory, place.cluster,
              static_cast<s32>(place.sectorIndex), static_cast<s32>(place.entryIndex), 0);
  *out = f;
  return ZK_OK;
}

ZKSTATUS OpenFile(FAT_FILESYSTEM* fs, const char* path, FAT_OPEN_FILE** out, u32 mask) {
  if (!out) return ZK_BAD_PARAMETER;
  *out = nullptr;
  if (!path) return ZK_BAD_PARAMETER;
  u16 wide[1024];
  CpConvertString(CP_KIND_UTF16, wide, CpGetApiKind(), path, sizeof wide);
  ZKSTATUS rc = wOpenFile(fs, wide, out, mask);
  if (rc == ZK_OK) DbgPrintf("FAT:Opened \"%s\"\n", path);
  return rc;
}

ZKSTATUS Read(FAT_FILESYSTEM* fs, FAT_OPEN_FILE* f, void* buffer, u32 n, u32 capacity) {
  if (!fs || !fs->volumeInfo || !f || !buffer) return ZK_BAD_PARAMETER;
  if (n == 0) return ZK_OK;
  if (!f->IsDirectoryOrLabel()) {
    if (static_cast<u64>(f->position) + n > f->FileSize()) {
      DbgPrintf("FAT_FILESYSTEM::Read: Read past end of file.  Pos=%lu, Bytes=%lu, Size=%lu.\n",
                f->position, n, f->FileSize());
      return ZK_OUT_OF_RANGE;
    }
    if (f->currentCluster >= FAT_CHAIN_END) {
      DbgPrintf("FAT_FILESYSTEM::Read: Cluster out of range: %lu.\n", f->currentCluster);
      return ZK_OUT_OF_RANGE;
    }
  } else if (f->currentCluster >= FAT_CHAIN_END) {
    DbgPrintf("FAT_FILESYSTEM::Read: Dir Cluster out of range: %lu.\n", f->currentCluster);
    return ZK_OUT_OF_RANGE;
  }
  if (!f->runList) {
    f->runList = BuildRunList(fs, f->StartCluster());
    if (!f->runList && f->StartCluster() != 0) {
      ZKSTATUS rc = fs->ReadFat();
      if (rc != ZK_OK) return rc;
      f->runList = BuildRunList(fs, f->StartCluster());
      DbgPrintf(f->runList ? "FAT_FILESYSTEM::Read: Successfully read file after reading fat file system\n"
                           : "FAT_FILESYSTEM::Read: Failed to read file even after reading fat file system\n");
    }
    if (!f->runList) return ZK_POSITION;
  }
  return Transfer(fs, f, static_cast<u8*>(buffer), n, false, capacity);
}

ZKSTATUS Write(FAT_FILESYSTEM* fs, FAT_OPEN_FILE* f, const void* data, u32 n) {
  return WriteCore(fs, f, data, n, false);
}

ZKSTATUS WriteByClusters(FAT_FILESYSTEM* fs, FAT_OPEN_FILE* f, const void* data, u32 n) {
  return WriteCore(fs, f, data, n, true);
}

ZKSTATUS Seek(FAT_FILESYSTEM* fs, FAT_OPEN_FILE* f, u32 p) {
  if (!fs || !fs->volumeInfo || !f) return ZK_BAD_PARAMETER;
  FAT_VOLUME_INFO* v = fs->volumeInfo;
  if (!f->IsDirectoryOrLabel() && p > f->FileSize()) return ZK_SEEK_ERROR;
  const u32 t = p / ClusterBytes(v);
  if (t < f->ulFileClustIdx || f->ulFileClustIdx == 0xFFFF || !IsDataCluster(v, f->currentCluster)) {
    f->currentCluster = f->StartCluster();
    f->ulFileClustIdx = 0;
  }
  u32 steps = 0;
  while (f->ulFileClustIdx < t && IsDataCluster(v, f->currentCluster) && steps <= v->clusterCount) {
    f->currentCluster = v->GetNextCluster(f->currentCluster);
    ++f->ulFileClustIdx;
    ++steps;
  }
  const bool ended = f->currentCluster >= FAT_CHAIN_END;
  if ((IsDataCluster(v, f->currentCluster) && f->ulFileClustIdx == t) ||
      (ended && f->ulFileClustIdx == t) || (f->currentCluster == 0 && t == 0)) {
    f->position = p;
    return ZK_OK;
  }
  DbgPrintf("file->ulFileClustIdx = %d \n", f->ulFileClustIdx);
  DbgPrintf("ulTargetClustIdx = %d \n", t);
  f->ulFileClustIdx = 0xFFFF;
  return ZK_SEEK_ERROR;
}

ZKSTATUS SetFileSize(FAT_FILESYSTEM* fs, FAT_OPEN_FILE* f, u32 s) {
  if (!fs || !fs->volumeInfo || !f) return ZK_BAD_PARAMETER;
  if (f->IsDirectoryOrLabel()) return ZK_NOT_SUPPORTED;
  const u32 oldSize = f->FileSize();
  if (s == oldSize) return ZK_OK;
  ZKSTATUS rc = Resize(fs, f, s);
  if (rc != ZK_OK) return rc;
  if (s > oldSize) {
    // What a size change adds must read as zeros, before the FAT and the entry say so.
    rc = ZeroRange(fs, f, oldSize, s);
    if (rc != ZK_OK) {
      (void)Resize(fs, f, oldSize);  // already failing: the first status stands
      return rc;
    }
  }
  return Publish(fs, f);
}

// ---- OS/2 extended attributes ----

void CloseEaFile(FAT_FILESYSTEM* fs) {
  if (!fs) return;
  delete fs->eaFile;
  fs->eaFile = nullptr;
  delete[] fs->eaHandleTable;
  fs->eaHandleTable = nullptr;
}

ZKSTATUS LoadEaIndex(FAT_FILESYSTEM* fs) {
  if (!fs || !fs->volumeInfo) return ZK_BAD_PARAMETER;
  CloseEaFile(fs);
  FAT_OPEN_FILE* f = nullptr;
  ZKSTATUS rc = OpenFile(fs, "EA DATA. SF", &f, 0);
  if (rc != ZK_OK) return rc;
  fs->stats.eaFileSize = f->FileSize();
  const u32 cb = ClusterBytes(fs->volumeInfo);
  if (f->FileSize() < FAT_SECTOR_BYTES) {
    delete f;
    return ZK_EA_SIZE;
  }
  rc = Read(fs, f, fs->eaHeader, FAT_SECTOR_BYTES);
  if (rc != ZK_OK) {
    delete f;
    return rc;
  }
  const u64 area = static_cast<u64>(GetU16(fs->eaHeader + 32)) * cb;
  const u32 tableBytes = area > FAT_SECTOR_BYTES ? static_cast<u32>(area - FAT_SECTOR_BYTES) : 0;
  if (tableBytes) {
    fs->eaHandleTable = new (std::nothrow) u8[tableBytes];
    if (!fs->eaHandleTable) {
      delete f;
      return ZK_NO_MEMORY;
    }
    std::memset(fs->eaHandleTable, 0xFF, tableBytes);
    u32 avail = f->FileSize() - FAT_SECTOR_BYTES;
    rc = Read(fs, f, fs->eaHandleTable, tableBytes < avail ? tableBytes : avail);
    if (rc != ZK_OK) {
      delete[] fs->eaHandleTable;
      fs->eaHandleTable = nullptr;
      delete f;
      return rc;
    }
  }
  fs->eaFile = f;
  return ZK_OK;
}

ZKSTATUS EaHandleToCluster(FAT_FILESYSTEM* fs, u32 h, u32* cluster) {
  if (!cluster) return ZK_BAD_PARAMETER;
  if (!fs || !fs->volumeInfo) return ZK_BAD_PARAMETER;
  const u64 area = static_cast<u64>(GetU16(fs->eaHeader + 32)) * ClusterBytes(fs->volumeInfo);
  const u64 handles = area > FAT_SECTOR_BYTES ? (area - FAT_SECTOR_BYTES) / 2 : 0;
  // The table holds handles 0 .. handles - 1; the group bases cover 240 x 128 handles.
  if (h >= handles || h / 128 >= 240 || !fs->eaHandleTable) return ZK_EA_RANGE;
  const u16 value = GetU16(fs->eaHandleTable + 2 * h);
  const u16 base = GetU16(fs->eaHeader + 32 + 2 * (h / 128));
  if (value == 0xFFFF || base == 0xFFFF) return ZK_NO_EA;
  *cluster = static_cast<u32>(value) + base;
  return ZK_OK;
}

ZKSTATUS ReadEa(FAT_FILESYSTEM* fs, u32 h, u8* buffer, u32 bufferBytes) {
  if (!buffer || !fs || !fs->volumeInfo) return ZK_BAD_PARAMETER;
  if (!fs->eaFile) {
    ZKSTATUS rc = LoadEaIndex(fs);
    if (rc != ZK_OK) return rc;
    if (!fs->eaFile) return ZK_BAD_POINTER;
  }
  u32 cluster = 0;
  ZKSTATUS rc = EaHandleToCluster(fs, h, &cluster);
  if (rc != ZK_OK) return rc;
  const u32 cb = ClusterBytes(fs->volumeInfo);
  if (bufferBytes < cb) return ZK_EA_SIZE;
  const u64 at = static_cast<u64>(cluster) * cb;
  if (at + cb > fs->eaFile->FileSize()) return ZK_EA_SIZE;
  rc = Seek(fs, fs->eaFile, static_cast<u32>(at));
  if (rc == ZK_OK) rc = Read(fs, fs->eaFile, buffer, cb);
  if (rc != ZK_OK) return rc;
  const u64 total = 26ULL + GetU32(buffer + 26);
  if (total > bufferBytes) return ZK_EA_SIZE;
  if (total > cb) {
    const u32 rest = static_cast<u32>(total - cb);
    if (at + cb + rest > fs->eaFile->FileSize()) return ZK_EA_SIZE;
    rc = Read(fs, fs->eaFile, buffer + cb, rest);
  }
  return rc;
}

}  // namespace fatfs
