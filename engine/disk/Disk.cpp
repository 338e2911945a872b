// Disk records and physical sector I/O.
#include "engine/disk/Disk.h"

#include <cstdlib>
#include <cstring>

#include "engine/core/DbgMgr.h"
#include "engine/core/Switches.h"
#include "engine/core/Timer.h"
#include "engine/disk/Cache.h"
#include "engine/disk/Memory.h"
#include "engine/disk/PI.h"
#include "engine/disk/Remote.h"
#include "engine/windows/DiskGeometry.h"
#include "platform/Disk.h"
#include "platform/WinError.h"

// Moves whole sectors between caller buffers and a local disk, a remote disk or a registered
// callback, and keeps the list of disk records these transfers use. phyRead takes what the disk's
// cache holds at both ends of a request and fetches only the middle. phyWrite gives its data to
// the cache first and drops it again when the transfer fails. Records of one image form a ring, so
// a write through one drops what the others have cached. The disk list, the callback, the bulk
// flag, the write count and the last failed disk are globals shared by all calls.
DISK_INFO* g_DiskList = nullptr;
u32 g_DiskCacheSize = 0;
u32 g_DiskCacheWays = 4;

static ZK_DISK_CALLBACK s_diskCallback = nullptr;

namespace {

constexpr u32 kChunkBytes = 0x1000000;             // 16 MiB per ReadFile/WriteFile
// 0x1000000 / 512 = 32768 sectors, so a request of 70000 sectors is asked for as 32768, 32768 and
// 4464.
constexpr u32 kChunkSectors = kChunkBytes / SECTOR_SIZE;
// Compared with sector + count in 64 bits: sector 0xFFFFFFFF with count 1 gives exactly the limit
// and passes, count 2 is refused.
constexpr u64 kSectorLimit = 0x100000000ull;       // sector numbers are 32 bits

constexpr const char kNoPeer[] = "000.000.000.000";

// Little-endian and byte by byte, so p needs no alignment: bytes 34 12 give 0x1234.
u16 GetU16(const u8* p) { return static_cast<u16>(p[0] | p[1] << 8); }
u32 GetU32(const u8* p) {
  // Each byte is widened to u32 before its shift; 0x80 or more shifted by 24 would not fit a
  // signed int.
  return static_cast<u32>(p[0]) | static_cast<u32>(p[1]) << 8 | static_cast<u32>(p[2]) << 16 |
         static_cast<u32>(p[3]) << 24;
}
void PutU16(u8* p, u16 v) {
  p[0] = static_cast<u8>(v);
  p[1] = static_cast<u8>(v >> 8);
}
void PutU32(u8* p, u32 v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<u8>(v >> (8 * i));
}

// The disk layer's profiling timers, made on first need in the current registry.
enum PhyTimerId : u32 { PHY_READ, PHY_READ_CACHE, PHY_WRITE, PHY_CACHE_ADD, PHY_TIMERS };
TIMER_SITE g_phyTimers[PHY_TIMERS] = {TIMER_SITE("PhyRead"), TIMER_SITE("  PhyRead Cache"),
                                      TIMER_SITE("PhyWrite"), TIMER_SITE("PhyIO CacheAdd")};

TIMER* PhyTimer(PhyTimerId id) { return g_phyTimers[id].Get(); }

// Accepts a null timer, so the transfer code starts and stops timers without checking them.
void TimerStart(TIMER* t) {
  if (t) t->Start();
}
void TimerStop(TIMER* t) {
  if (t) t->Stop();
}

// A buffer for a caller's buffer that is not 8-byte aligned: count x 512 + 8 bytes,
// zeroed, used from its first 8-aligned address above the aligned base.
struct Bounce {
  void* block = nullptr;
  u8* data = nullptr;
  // Frees the block on every way out of the scope, so the transfer loops can stop on an error
  // without cleaning up.
  ~Bounce() {
    if (block) (void)zkFreeMemory(&block);  // a free: nothing to report
  }
  ZKSTATUS Make(u64 bytes) {
    // The sum is made in 64 bits because the allocator takes a 32-bit size: 8388607 sectors still
    // fit, 8388608 (4 GiB) are refused.
    if (bytes + 8 > 0xFFFFFFFFull) return ZK_NO_MEMORY;
    if (zkGetMemory(static_cast<u32>(bytes + 8), &block) != ZK_OK) return ZK_NO_MEMORY;
    std::memset(block, 0, static_cast<size_t>(bytes + 8));
    // Moves on by 1 to 8 bytes, which the 8 extra bytes cover: a block at 0x1000 or at 0x1004
    // gives data at 0x1008.
    data = reinterpret_cast<u8*>((reinterpret_cast<uintptr_t>(block) & ~uintptr_t{7}) + 8);
    return ZK_OK;
  }
};

bool Aligned8(const void* p) { return (reinterpret_cast<uintptr_t>(p) & 7) == 0; }

// Positions the disk handle at a sector (64-bit byte offset from the start).
ZKSTATUS SeekSector(DISK_INFO* di, u32 sector, const char* failLine) {
  // Widened before multiplying, or sectors from 0x800000 on would wrap: 0x800000 x 512 =
  // 0x100000000, which is high 1 and low 0.
  u64 offset = static_cast<u64>(sector) * SECTOR_SIZE;
  LONG high = static_cast<LONG>(offset >> 32);
  // With a high part in use, INVALID_SET_FILE_POINTER can in general also be a valid low half, so
  // only a non-zero last error counts as failure. Clearing it first keeps an older error from
  // being taken for this call's.
  SetLastError(0);
  DWORD low = SetFilePointer(di->hDisk, static_cast<LONG>(offset & 0xFFFFFFFF), &high, FILE_BEGIN);
  if (low == INVALID_SET_FILE_POINTER) {
    DWORD err = GetLastError();
    if (err != 0) {
      DbgPrintf(failLine, sector);
      return ConvertOsError(err);
    }
  }
  return ZK_OK;
}

// Remote read: request {3, 18, id, sector, count}, reply {type, length, result},
// then the data.
ZKSTATUS RemoteRead(DISK_INFO* di, u32 sector, u8* buffer, u32 count) {
  REMOTE_DISK_CONNECTION* con = di->Connection;
  if (!con) return ZK_SOCKET_READ_FAILED;
  // Packed by hand at offsets 0, 4, 8, 10 and 14: the 2-byte id leaves the last two fields
  // unaligned, so a plain struct would be padded.
  u8 request[18];
  PutU32(request, 3);
  PutU32(request + 4, 18);
  PutU16(request + 8, di->RemoteDiskId);
  PutU32(request + 10, sector);
  PutU32(request + 14, count);
  ZKSTATUS rc = con->SendAll(request, sizeof request, 0);
  if (rc != ZK_OK) return rc;
  u8 reply[12];
  rc = con->ReceiveAll(reply, sizeof reply, 0);
  if (rc != ZK_OK) return rc;
  u32 result = GetU32(reply + 8);
  // A failed result ends the exchange here; the sector data is waited for only after ZK_OK.
  if (result != ZK_OK) return result;
  u64 bytes = static_cast<u64>(count) * SECTOR_SIZE;
  if (bytes > 0xFFFFFFFFull) return ZK_SOCKET_READ_FAILED;
  rc = con->ReceiveAll(buffer, static_cast<u32>(bytes), 0);
  if (rc != ZK_OK) return rc;
  phyCacheAdd(0, di, sector, buffer, count);
  return ZK_OK;
}

// Remote write: request {5, 0, id, sector, count} and the data, then the type-6
// acknowledgement, always waited for: one left unread would be taken for the next
// read's reply. None within the connection's time-out is a write fault. *final is
// false when a transfer failed (the caller then applies the general status rule).
ZKSTATUS RemoteWrite(DISK_INFO* di, u32 sector, const u8* buffer, u32 count, bool* final) {
  *final = false;
  REMOTE_DISK_CONNECTION* con = di->Connection;
  // Leaves with *final false, so phyWrite carries on to its common end, which drops the sectors
  // the cache already took.
  if (!con) return ZK_SOCKET_WRITE_FAILED;
  u8 request[18];
  PutU32(request, 5);
  PutU32(request + 4, 0);
  PutU16(request + 8, di->RemoteDiskId);
  PutU32(request + 10, sector);
  PutU32(request + 14, count);
  ZKSTATUS rc = con->SendAll(request, sizeof request, 0);
  if (rc != ZK_OK) return rc;
  u64 bytes = static_cast<u64>(count) * SECTOR_SIZE;
  if (bytes > 0xFFFFFFFFull) return ZK_SOCKET_WRITE_FAILED;
  rc = con->SendAll(buffer, static_cast<u32>(bytes), 0);
  if (rc != ZK_OK) return rc;
  *final = true;
  u8 reply[12];
  rc = con->ReceiveAll(reply, sizeof reply, 0);
  if (rc != ZK_OK) {
    DbgLog(5, "phyWrite: no acknowledgement from remote (%d)\n", static_cast<u32>(rc));
    return ZK_WRITE_FAULT;
  }
  u32 type = GetU32(reply);
  // The peer's own status, at byte 8 of the reply, becomes the result of the write.
  if (type == 6) return GetU32(reply + 8);
  DbgLog(5, "phyWrite: unexpected message(%d)\n", type);
  return ZK_MESSAGE_TYPE_INVALID;
}

}  // namespace

DISK_INFO::DISK_INFO()
    : Next(nullptr), FirstPi(nullptr), Flags(0), DiskNumber(0), BiosDriveId(-1), Cylinders(0),
      Heads(0), SectorsPerTrack(0), XlatCylinders(0), XlatHeads(0), XlatSectorsPerTrack(0),
      hDisk(INVALID_HANDLE_VALUE), PrimaryExtended(nullptr), Sects1024(0), DiskSects(0),
      EndOfArea(0), NtSignature(0), Connection(nullptr), RemoteDiskId(0), PeerAddress{},
      Cache(nullptr), SameImage(nullptr), OtherNameWrites(0) {
  // Copies 16 bytes with the closing zero; PeerAddress{} has already zeroed the rest of the field.
  std::memcpy(PeerAddress, kNoPeer, sizeof kNoPeer);
  // The settings are read once, here; changing them later does not resize the cache of an existing
  // record.
  if (g_DiskCacheSize != 0) SetCache(g_DiskCacheSize, g_DiskCacheWays);
}

// The delegated constructor may already have made a cache from the global settings; the import
// deletes it.
DISK_INFO::DISK_INFO(const REMOTE_DISK_RECORD* rec) : DISK_INFO() { ImportRemoteRecord(rec); }

void DISK_INFO::ImportRemoteRecord(const REMOTE_DISK_RECORD* rec) {
  DeleteCache();  // remote records carry no cache
  const u8* r = reinterpret_cast<const u8*>(rec);
  DiskNumber = DISK_NUMBER_REMOTE;
  // Replaces all flags of the record. DI_REMOTE is not among those set here, and phyRead and
  // phyWrite choose the network path by that flag, not by DiskNumber.
  Flags = GetU32(r + 10) != 0 ? DI_LARGE_ACCESS : 0;
  // The cast to s16 brings 0xFFFF back as -1, the mark for an id not set.
  BiosDriveId = static_cast<s16>(GetU16(r + 2));
  Cylinders = GetU16(r + 4);
  Heads = GetU16(r + 6);
  SectorsPerTrack = GetU16(r + 8);
  // The remote record carries one geometry, so LbaToChs works with the same values as the plain
  // fields.
  XlatCylinders = Cylinders;
  XlatHeads = Heads;
  XlatSectorsPerTrack = SectorsPerTrack;
  Sects1024 = GetU32(r + 14);
  DiskSects = GetU32(r + 18);
  EndOfArea = GetU32(r + 22);
  NtSignature = GetU32(r + 26);
  RemoteDiskId = GetU16(r);
}

// Mends only the ring of the image. The links of g_DiskList and the open hDisk are left to whoever
// deletes the record.
DISK_INFO::~DISK_INFO() {
  if (SameImage) {
    DISK_INFO* before = SameImage;
    while (before->SameImage != this) before = before->SameImage;
    // In a ring A, B, C, deleting B makes A point to C. In a ring of two, the one before is also
    // the one after, so it goes back to null instead of pointing to itself.
    before->SameImage = SameImage == before ? nullptr : SameImage;
  }
  DeleteCache();
}

// Writes the layout ImportRemoteRecord reads, bytes 0 to 29; the offsets in both must change
// together.
void DISK_INFO::ExportRemoteRecord(REMOTE_DISK_RECORD* rec) const {
  u8* r = reinterpret_cast<u8*>(rec);
  PutU16(r, RemoteDiskId);
  PutU16(r + 2, static_cast<u16>(BiosDriveId));
  PutU16(r + 4, static_cast<u16>(Cylinders));
  PutU16(r + 6, Heads);
  PutU16(r + 8, SectorsPerTrack);
  PutU32(r + 10, (Flags & DI_LARGE_ACCESS) ? 1 : 0);
  PutU32(r + 14, Sects1024);
  PutU32(r + 18, DiskSects);
  PutU32(r + 22, EndOfArea);
  PutU32(r + 26, NtSignature);
}

void DISK_INFO::SetCache(u32 sizeSectors, u32 ways) {
  DeleteCache();
  // If the allocation fails, Cache stays null and the disk simply works uncached, since the
  // transfer code tests the pointer.
  Cache = new (std::nothrow) DISK_CACHE(sizeSectors, ways);
}

void DISK_INFO::DeleteCache() {
  delete Cache;
  // Cleared because SetCache, the import and the destructor all come through here, and a second
  // delete must find null.
  Cache = nullptr;
}

ZKSTATUS AddDiskInfo(DISK_INFO** di, u32* position) {
  DISK_INFO* rec = new (std::nothrow) DISK_INFO();
  if (!rec) return ZK_NO_MEMORY;
  u32 pos = 1;
  // Follows the address of each link, so an empty list needs no special case. With two records it
  // stops at the second one's Next, and the new record gets position 3.
  DISK_INFO** link = &g_DiskList;
  while (*link) {
    link = &(*link)->Next;
    ++pos;
  }
  *link = rec;
  if (di) *di = rec;
  if (position) *position = pos;
  return ZK_OK;
}

void LinkSameImage(DISK_INFO* di, u32 first) {
  // A record already in a ring is left alone; linking it again would cut its present ring.
  if (!di || di->SameImage || (di->Flags & DI_REMOTE) || first == di->DiskNumber) return;
  for (DISK_INFO* other = g_DiskList; other; other = other->Next) {
    if (other == di || other->DiskNumber != first || (other->Flags & DI_REMOTE)) continue;
    // Inserts di right after the record found: with A alone, B gives A, B; a later C gives A, C, B
    // and back to A.
    di->SameImage = other->SameImage ? other->SameImage : other;
    other->SameImage = di;
    return;
  }
}

ZKSTATUS zkGetDiskList(DISK_INFO** head) {
  if (head) *head = g_DiskList;
  return ZK_OK;
}

u32 IsRemoteDisk(const PART_INFO* pi) {
  return (pi && pi->Disk && (pi->Disk->Flags & DI_REMOTE)) ? 1 : 0;
}

// The index counts from 0, while AddDiskInfo reports positions from 1. An index past the end gives
// 0.
u32 IsRemoteDiskAt(u32 index) {
  DISK_INFO* di = g_DiskList;
  for (u32 i = 0; di && i < index; ++i) di = di->Next;
  return (di && (di->Flags & DI_REMOTE)) ? 1 : 0;
}

// One callback serves all disks flagged DI_ZKI. Passing null removes it, and their reads then end
// in a read fault unless /IRE overrides it.
void zkSetDiskCallback(ZK_DISK_CALLBACK callback) { s_diskCallback = callback; }

namespace {
// Set while a PHY_BULK_SCOPE lives. It covers transfers on every disk, not just those of one
// record.
bool g_bulk = false;

// Whether a request of count sectors is bulk data.
bool Bulk(u32 count) { return g_bulk && count >= PHY_BULK_SECTORS; }

// Small or ordinary transfers are inserted. A bulk write only refreshes copies already held, and a
// bulk read leaves the cache untouched. Callers on the write side must drop the range if the
// transfer then fails.
void CacheTake(u32 mode, DISK_INFO* di, u32 sector, const void* buffer, u32 count, bool bulk) {
  if (!di->Cache || !di->Cache->IsEnabled()) return;
  TIMER* t = PhyTimer(PHY_CACHE_ADD);
  TimerStart(t);
  if (!bulk)
    di->Cache->Insert(mode, buffer, sector, count);
  else if (mode != 0)
    di->Cache->Update(buffer, sector, count);
  TimerStop(t);
}
}  // namespace

// Keeps the earlier value, so ending an inner scope leaves bulk mode on while an outer one lives.
// Scopes must therefore end in reverse order, as locals do.
PHY_BULK_SCOPE::PHY_BULK_SCOPE() : previous(g_bulk) { g_bulk = true; }
PHY_BULK_SCOPE::~PHY_BULK_SCOPE() { g_bulk = previous; }

void phyCacheAdd(u32 mode, DISK_INFO* di, u32 sector, const void* buffer, u32 count) {
  CacheTake(mode, di, sector, buffer, count, Bulk(count));
}

ZKSTATUS phyRead(DISK_INFO* di, u32 sector, void* buffer, u32 count) {
  TIMER* tRead = PhyTimer(PHY_READ);
  TIMER* tCache = PhyTimer(PHY_READ_CACHE);
  TimerStart(tRead);
  u8* buf = static_cast<u8*>(buffer);
  ZKSTATUS rc = ZK_OK;
  u32 atSector = sector;  // where the transfer stands, for the IRE line
  // Decided on the whole request, before cache hits shorten it: of 20 sectors with 8 found in
  // front, the local read of the other 12 still counts as bulk, although 12 is below 16.
  const bool bulk = Bulk(count);

  if (di->Cache && di->Cache->IsEnabled()) {
    u32 front = 0, back = 0;
    TimerStart(tCache);
    di->Cache->Lookup(buf, sector, count, &front, &back);
    TimerStop(tCache);
    // Summed in 64 bits so the two runs cannot wrap. A count of 0 also ends here when the cache is
    // enabled.
    if (static_cast<u64>(front) + back >= count) {
      TimerStop(tRead);
      return ZK_OK;
    }
    sector += front;
    buf += static_cast<size_t>(front) * SECTOR_SIZE;
    // For sector 100, count 10, front 3 and back 2, the disk is asked for 5 sectors at 103, and
    // buf moves on by 1536 bytes. The last two sectors are already in place.
    count -= front + back;
    atSector = sector;
  }
  const u32 missAt = sector;  // the sectors the disk is asked for, before any redirection

  if (di->Flags & DI_ZKI) {
    if (s_diskCallback) {
      // The callback's status goes straight back to the caller: its data is not added to the cache
      // here, and /IRE does not apply.
      rc = s_diskCallback(sector, buf, count, di);
      TimerStop(tRead);
      return rc;
    }
    DbgPrintf("DI_ZKI specified, but callback is NULL.\n");
    rc = ZK_READ_FAULT;
  } else if (di->Flags & DI_REMOTE) {
    rc = RemoteRead(di, sector, buf, count);
    if (rc == ZK_GENERAL_HARD_DISK_FAILURE) rc = ZK_READ_FAULT;
  } else if (static_cast<u64>(sector) + count > kSectorLimit) {
    // Beyond what a 32-bit sector number reaches: past the end of any disk.
    rc = ZK_READ_FAULT;
  } else {
    if (sector == 0 && (di->Flags & DI_EZDRIVE) && (di->Flags & DI_EZDRIVE_REDIRECT)) {
      // Only sector 0 is redirected, to sector 1; a longer run from 0 cannot be mapped that way
      // and is refused.
      if (count > 1) {
        DbgPrintf("\nphyRead: EZDrive error, overwriting EZDrive sectors.");
        rc = ZK_READ_FAULT;
      } else {
        sector = 1;
        atSector = 1;
      }
    }
    if (rc == ZK_OK && count > 0) rc = SeekSector(di, sector, "phyRead: 1871 %lu\n");
    Bounce bounce;
    u8* target = buf;
    if (rc == ZK_OK && count > 0 && !Aligned8(buf)) {
      // If this fails, target is null, but rc then keeps the loop and the copy back from running.
      rc = bounce.Make(static_cast<u64>(count) * SECTOR_SIZE);
      target = bounce.data;
    }
    u32 done = 0;
    while (rc == ZK_OK && done < count) {
      u32 chunk = count - done < kChunkSectors ? count - done : kChunkSectors;
      DWORD got = 0;
      u8* at = target + static_cast<size_t>(done) * SECTOR_SIZE;
      BOOL ok = ReadFile(di->hDisk, at, chunk * SECTOR_SIZE, &got, nullptr);
      DWORD err = ok ? 0 : GetLastError();
      // A success that moved less than one sector would leave done unchanged and repeat the loop
      // for ever.
      if (ok && got / SECTOR_SIZE == 0) {
        ok = FALSE;  // no progress: end the loop as a read fault
        err = ERROR_READ_FAULT;
      }
      if (!ok) {
        DbgPrintf("phyRead: Error %lu reading %lu sectors at sector %lu\n", err, count,
                  sector + done);
        if (done > 0) DbgPrintf("\n      Reading offset %lu for %lu sectors", done, chunk);
        rc = ConvertOsError(err);
        break;
      }
      // A read may bring fewer sectors than asked. The next pass takes the rest without a new
      // seek, as the file position moves with each read.
      u32 sectorsRead = got / SECTOR_SIZE;
      // Cached chunk by chunk, so what arrived before a later error stays in the cache.
      CacheTake(0, di, sector + done, at, sectorsRead, bulk);
      done += sectorsRead;
      atSector = sector + done;
    }
    if (rc == ZK_OK && target != buf)
      std::memcpy(buf, target, static_cast<size_t>(count) * SECTOR_SIZE);
    if (rc == ZK_GENERAL_HARD_DISK_FAILURE) rc = ZK_READ_FAULT;
  }
  // Lookup serves only the runs at the two ends, so a sector cached in the middle came from the
  // disk and is replaced here by the cached copy.
  if (rc == ZK_OK && bulk && di->Cache) di->Cache->Overlay(buf, missAt, count);

  if (rc != ZK_OK && SwIsSet(SW_IRE)) {
    DbgPrintf("phyRead: /IRE switch used to override read error for %d sectors starting at %d\n",
              count, atSector);
    // buf and count now describe only the part the cache did not serve. All of it is zeroed,
    // including chunks already read, while the cached runs at both ends keep their data and the
    // caller sees ZK_OK.
    std::memset(buf, 0, static_cast<size_t>(count) * SECTOR_SIZE);
    rc = ZK_OK;
  }
  TimerStop(tRead);
  return rc;
}

namespace {
u64 g_phyWrites = 0;
s32 g_failedDisk = -1;

ZKSTATUS NoteWriteFailure(const DISK_INFO* di, ZKSTATUS rc) {
  // Remote disks are not recorded. A later failure replaces an earlier one that has not been taken
  // yet.
  if (rc != ZK_OK && !(di->Flags & DI_REMOTE)) g_failedDisk = di->DiskNumber;
  return rc;
}

// What the other records of di's image hold of sectors written through di is
// stale, whether the write then succeeds or not.
void ForgetOnOtherNames(DISK_INFO* di, u32 sector, u32 count) {
  // Starts at the next record and stops on coming round to di; with no ring the pointer is null
  // and nothing happens.
  for (DISK_INFO* other = di->SameImage; other && other != di; other = other->SameImage) {
    if (other->Cache) other->Cache->Drop(sector, count);
    // Counts calls, not sectors, and a redirected write to sector 0 adds two, so only a change in
    // the value has meaning.
    ++other->OtherNameWrites;
  }
}
}  // namespace

u64 phyWriteCount() { return g_phyWrites; }

ZKSTATUS phyFlush(DISK_INFO* di) {
  // A null record, a remote disk or a record without a handle has nothing to flush here and counts
  // as success.
  if (!di || (di->Flags & DI_REMOTE)) return ZK_OK;
  if (di->hDisk == INVALID_HANDLE_VALUE || di->hDisk == nullptr) return ZK_OK;
  if (FlushFileBuffers(di->hDisk)) return ZK_OK;
  const DWORD err = GetLastError();
  DbgPrintf("phyFlush: Error %lu flushing disk %u\n", static_cast<unsigned long>(err),
            static_cast<u32>(di->DiskNumber));
  return NoteWriteFailure(di, ConvertOsError(err));
}

bool phyTakeWriteFailure(u32* diskNumber) {
  if (g_failedDisk < 0) return false;
  if (diskNumber) *diskNumber = static_cast<u32>(g_failedDisk);
  // Taking the failure clears it, so each is reported once, even when diskNumber is null and the
  // number is not wanted.
  g_failedDisk = -1;
  return true;
}

ZKSTATUS phyWrite(DISK_INFO* di, u32 sector, const void* buffer, u32 count) {
  // Counted before anything can fail, so failed and remote writes count too.
  ++g_phyWrites;
  TIMER* tWrite = PhyTimer(PHY_WRITE);
  TimerStart(tWrite);
  const u8* buf = static_cast<const u8*>(buffer);
  ZKSTATUS rc = ZK_OK;
  const u32 cachedAt = sector;  // where the cache took the data, before any redirection

  // Comes before the transfer, so every failing way out below must drop the range at cachedAt.
  CacheTake(1, di, sector, buf, count, Bulk(count));
  ForgetOnOtherNames(di, sector, count);

  if (di->Flags & DI_REMOTE) {
    bool final = false;
    rc = RemoteWrite(di, sector, buf, count, &final);
    if (final) {
      // This path returns before the common drop at the end, so it does its own.
      if (rc != ZK_OK && di->Cache) di->Cache->Drop(cachedAt, count);
      TimerStop(tWrite);
      return rc;
    }
  } else if (static_cast<u64>(sector) + count > kSectorLimit) {
    rc = ZK_WRITE_FAULT;  // past the end of any disk: "Write fault"
  } else {
    if (sector == 0 && (di->Flags & DI_EZDRIVE) && (di->Flags & DI_EZDRIVE_REDIRECT)) {
      if (count > 1) {
        DbgPrintf("\nphyWrite: EZDrive error, overwriting EZDrive sectors.");
        // Another early return, which has to take back what the cache was given above.
        if (di->Cache) di->Cache->Drop(cachedAt, count);
        TimerStop(tWrite);
        return ZK_READ_FAULT;
      }
      sector = 1;
      // The cache keys the data at 0; what it held for 1 is now stale.
      if (di->Cache) di->Cache->Drop(1, 1);
      ForgetOnOtherNames(di, 1, 1);
    }
    if (count > 0) rc = SeekSector(di, sector, "phyWrite: 2179 %lu\n");
    Bounce bounce;
    const u8* source = buf;
    if (rc == ZK_OK && count > 0 && !Aligned8(buf)) {
      rc = bounce.Make(static_cast<u64>(count) * SECTOR_SIZE);
      if (rc == ZK_OK) {
        // The data must be in the aligned block before the first WriteFile; nothing is copied back
        // afterwards.
        std::memcpy(bounce.data, buf, static_cast<size_t>(count) * SECTOR_SIZE);
        source = bounce.data;
      }
    }
    u32 done = 0;
    while (rc == ZK_OK && done < count) {
      u32 chunk = count - done < kChunkSectors ? count - done : kChunkSectors;
      DWORD put = 0;
      BOOL ok = WriteFile(di->hDisk, source + static_cast<size_t>(done) * SECTOR_SIZE,
                          chunk * SECTOR_SIZE, &put, nullptr);
      DWORD err = ok ? 0 : GetLastError();
      // Without this, a success that wrote less than one sector would keep the loop running on the
      // same chunk.
      if (ok && put / SECTOR_SIZE == 0) {
        ok = FALSE;  // no progress: end the loop as a write fault
        err = ERROR_WRITE_FAULT;
      }
      if (!ok) {
        DbgPrintf("phyWrite: Error %lu writing %lu sectors at sector %lu\n", err, count, sector);
        if (done > 0) DbgPrintf("        Writing offset %lu for %lu sectors\n", done, chunk);
        rc = ConvertOsError(err);
        break;
      }
      done += put / SECTOR_SIZE;
    }
    // A hint to Windows: the write itself is done.
    if (rc == ZK_OK && sector == 0 && count > 0) (void)ntInvalidatePartitionTable(di->hDisk);
  }

  // OS error 31 does not say which way the transfer went; here it is known to be a write.
  if (rc == ZK_GENERAL_HARD_DISK_FAILURE) rc = ZK_WRITE_FAULT;
  // The cache took the data before the transfer: a failed write must not leave it
  // answering with sectors the disk does not hold.
  if (rc != ZK_OK && di->Cache) di->Cache->Drop(cachedAt, count);
  TimerStop(tWrite);
  return NoteWriteFailure(di, rc);
}

ZKSTATUS ConvertOsError(u32 error) {
  ZKSTATUS rc;
  switch (error) {
    case 0: rc = ZK_OK; break;
    case 1: case 6: case 15: case 87: case 111: case 117: rc = ZK_INVALID_REQUEST; break;
    case 2: rc = ZK_FILE_NOT_FOUND; break;
    case 19: rc = ZK_WRITE_PROTECTED; break;
    case 21: case 142: rc = ZK_DRIVE_NOT_READY; break;
    case 23: rc = ZK_CRC_ERROR_DATA; break;
    case 27: rc = ZK_SECTOR_NOT_FOUND; break;
    case 29: case 88: rc = ZK_WRITE_FAULT; break;
    case 30: rc = ZK_READ_FAULT; break;
    // Names no direction: phyRead and phyWrite turn this code into a read or a write fault.
    case 31: rc = ZK_GENERAL_HARD_DISK_FAILURE; break;
    case 33: case 108: rc = ZK_LOCK_VIOLATION; break;
    case 119: rc = ZK_HARD_DISK_PRESENT_CANNOT_ACCESSED; break;
    case 167: rc = ZK_CANNOT_LOCK_DRIVE; break;
    // Other numbers stay recognisable: error 5 becomes ZK_WINERR_BASE + 5.
    default: rc = ZK_WINERR_BASE + error; break;
  }
  DbgPrintf("\nOS Error %lu converted to %lu", error, static_cast<u32>(rc));
  return rc;
}

ZKSTATUS LbaToChs(u32 sector, const DISK_INFO* di, u32* cylinder, u16* head, u16* sect) {
  // An unset geometry of 0 is taken as 1 to avoid dividing by zero.
  u32 spt = di->XlatSectorsPerTrack ? di->XlatSectorsPerTrack : 1;
  u32 heads = di->XlatHeads ? di->XlatHeads : 1;
  // Sectors count from 1, heads and cylinders from 0. With 63 sectors and 255 heads, sector 16128
  // is track 256, which gives cylinder 1, head 1, sector 1.
  if (sect) *sect = static_cast<u16>(sector % spt + 1);
  if (head) *head = static_cast<u16>((sector / spt) % heads);
  if (cylinder) *cylinder = sector / spt / heads;
  return ZK_OK;
}

ZKSTATUS LbaToChs(u32 sector, const DISK_INFO* di, CHS_ADDRESS* chs) {
  u32 cyl = 0;
  u16 head = 0, sect = 0;
  (void)LbaToChs(sector, di, &cyl, &head, &sect);  // always ZK_OK
  // chs must not be null here, unlike the separate outputs of the other overload, which may each
  // be left out.
  chs->Cylinder = cyl;
  chs->Head = head;
  chs->Sector = sect;
  return ZK_OK;
}
