// Logical I/O handles and volume locks.
#include "engine/disk/LogIO.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <vector>

#include "engine/core/DbgMgr.h"
#include "engine/core/Engine.h"
#include "engine/core/Progress.h"
#include "engine/core/Switches.h"
#include "engine/disk/Disk.h"
#include "engine/disk/Memory.h"
#include "engine/disk/PI.h"
#include "engine/disk/RebootMgr.h"
#include "engine/windows/OsVersion.h"
#include "platform/Clock.h"
#include "platform/Disk.h"
#include "platform/Drives.h"
#include "platform/Threads.h"
#include "platform/VolumeLock.h"

namespace {

// Gives callers handles through which they read, write and lock a partition by sectors relative to
// its start. Transfer turns such a sector into a disk sector: first through the optional remap
// overlay, then through the member list of a spanned set or the plain partition bounds. Locking
// needs an open handle and takes either a host range lock or a Windows volume lock, then marks
// every member of the set. Handles, overlay, held locks and pending flushes are file-wide tables
// with no locking of their own. Closing the last handle of a partition also drops a host lock
// still held on it.
LOG_HANDLE_ENTRY s_handles[ZK_LOG_HANDLES] = {};

// Source and target are two extent lists counted in units of unit sectors. A sector's place in the
// joined source extents selects the same place in the joined target extents, so the extents of the
// two lists need not match one to one.
struct RemapOverlay {
  bool on = false;
  u32 unit = 0;
  LOG_REMAP_EXTENT* source = nullptr;
  LOG_REMAP_EXTENT* target = nullptr;
};
RemapOverlay s_remap;

// Host range locks held by log-locked records (one per set member).
struct HostLock {
  PART_INFO* pi;
  u32 id;
};
// Entries point at the partition records themselves, so a lock has to be released before its
// record goes away.
std::vector<HostLock> s_hostLocks;

// Windows volume handles; PART_INFO::VolLockHandle is 1 + the index, 0 none.
constexpr u32 kVolumeSlots = 64;
HANDLE s_volumes[kVolumeSlots] = {};

// The starter creates the event under this name and the worker opens it by the same name, so both
// sides must use the same constant.
constexpr const char kLockEvent[] = "zk_threaded_lock_init_done";
constexpr const char kUnlockEvent[] = "zk_threaded_unlock_init_done";
constexpr DWORD kStartWaitMs = 5000;
constexpr DWORD kPollMs = 600;
constexpr u32 kUpdatingSystemInformation = 518;

bool Valid(u32 handle) {
  // The range test comes first because it guards the table index.
  return handle < ZK_LOG_HANDLES && (s_handles[handle].State & LOG_HANDLE_OPEN) == LOG_HANDLE_OPEN;
}

PART_INFO* FirstOf(PART_INFO* pi) {
  // Handles and lock state are kept on the first member, so two records of one set lead to the
  // same place. Null passes through.
  if (pi && (pi->MemberFlags & PIM_SET_MEMBER) && pi->FirstMember) return pi->FirstMember;
  return pi;
}

// The record itself and the further members of its set.
template <class F>
void ForEachMember(PART_INFO* pi, F f) {
  // Start from the first member to reach the whole set. The walk ends at a null link or on coming
  // back to pi, so both open and circular lists work.
  f(pi);
  if (pi->MemberFlags & PIM_SET_MEMBER)
    for (PART_INFO* m = pi->NextMember; m && m != pi; m = m->NextMember) f(m);
}

HANDLE VolumeOf(u32 slot) { return (slot >= 1 && slot <= kVolumeSlots) ? s_volumes[slot - 1] : nullptr; }

// Stores the handle and returns its slot number, counted from 1. On 0 the table is full and the
// handle still belongs to the caller, who must close it.
u32 KeepVolume(HANDLE h) {
  for (u32 i = 0; i < kVolumeSlots; ++i)
    if (!s_volumes[i]) {
      s_volumes[i] = h;
      return i + 1;
    }
  return 0;
}

void ForgetVolume(u32 slot) {
  // Only empties the slot; closing the handle is a separate step for the caller.
  if (slot >= 1 && slot <= kVolumeSlots) s_volumes[slot - 1] = nullptr;
}

bool HasLetter(const PART_INFO* pi) { return pi->DriveLetter >= 'A' && pi->DriveLetter <= 'Z'; }

bool HostLockable(const DISK_INFO* di) {
  // Members on disks that fail this test are passed over by TakeHostLocks without an error, so a
  // lock can succeed with no host range held.
  return di && !(di->Flags & (DI_REMOTE | DI_ZKI)) && di->DiskNumber < MAX_LOCAL_DISKS;
}

bool HoldsHostLock(const PART_INFO* pi) {
  for (const HostLock& h : s_hostLocks)
    if (h.pi == pi) return true;
  return false;
}

void ReleaseHostLocks(PART_INFO* first) {
  ForEachMember(first, [](PART_INFO* m) {
    // Erasing moves the next entry into place i, so the index advances only when nothing was
    // erased.
    for (size_t i = 0; i < s_hostLocks.size();) {
      if (s_hostLocks[i].pi == m) {
        platform::UnlockVolumeRange(s_hostLocks[i].id);
        s_hostLocks.erase(s_hostLocks.begin() + static_cast<std::ptrdiff_t>(i));
      } else {
        ++i;
      }
    }
  });
}

// Holds the partition against other processes: a write lock on each member's byte
// range of its disk entry. Another run holding it, or a host-mounted block-device
// partition, refuses the lock.
ZKSTATUS TakeHostLocks(PART_INFO* first) {
  ZKSTATUS rc = ZK_OK;
  ForEachMember(first, [&rc](PART_INFO* m) {
    // After the first refusal the remaining members are skipped, because the whole set is given up
    // below.
    if (rc != ZK_OK || !HostLockable(m->Disk)) return;
    u32 id = 0;
    platform::VolumeLockResult r =
        platform::LockVolumeRange(m->Disk->DiskNumber, m->StartSect, m->NumSects, &id);
    if (r == platform::VolumeLockResult::Locked) {
      s_hostLocks.push_back({m, id});
      return;
    }
    DbgPrintf("zkLogLock: host lock of disk %u sectors %lu-%lu refused (%s)\n",
              static_cast<u32>(m->Disk->DiskNumber), m->StartSect,
              static_cast<u32>(static_cast<u64>(m->StartSect) + m->NumSects - 1),
              r == platform::VolumeLockResult::Busy      ? "held by another process"
              : r == platform::VolumeLockResult::Mounted ? "mounted by the host"
                                                         : "refused");
    rc = ZK_CANNOT_LOCK_DRIVE;
  });
  // All or nothing: a refusal on the third member also gives back the ranges of the first two.
  if (rc != ZK_OK) ReleaseHostLocks(first);
  return rc;
}

void SetLogLocked(PART_INFO* first, bool on) {
  // Locking copies the first member's volume slot to the others, so that slot must be set
  // beforehand. Unlocking leaves the slot number alone; SetVolumeSlot clears it.
  u32 volume = first->VolLockHandle;
  ForEachMember(first, [on, volume](PART_INFO* m) {
    if (on) {
      m->Flags |= PI_LOG_LOCKED;
      m->VolLockHandle = volume;
    } else {
      m->Flags &= ~PI_LOG_LOCKED;
    }
  });
}

void SetVolumeSlot(PART_INFO* first, u32 slot) {
  ForEachMember(first, [slot](PART_INFO* m) { m->VolLockHandle = slot; });
}

// Windows has the partition mounted: it has a letter that the DOS device names know.
u32 QueryIsMounted(const PART_INFO* pi) {
  if (!HasLetter(pi)) return 0;
  char name[3] = {pi->DriveLetter, ':', '\0'};
  char target[100];
  // Only whether the name resolves matters; the returned target text is not used.
  if (QueryDosDeviceA(name, target, sizeof target) == 0) {
    DbgPrintf("\nntQueryIsMounted: QueryDosDevice failed. Drive %c: is not mounted",
              pi->DriveLetter);
    return 0;
  }
  return 1;
}

// The Windows volume of a partition, found among the disk's partition devices by
// its starting byte offset. This host offers no partition devices (image
// partitions carry no Windows letters), so no candidate ever matches.
HANDLE FindPartitionVolume(const PART_INFO* pi) {
  (void)pi;
  // With no volume found, zkLogLock answers ZK_CANNOT_LOCK_DRIVE for a mounted partition that
  // reaches this search.
  return nullptr;
}

// Transfer of one request through the overlay, the spanned set or the bounds.
ZKSTATUS Transfer(u32 handle, u32 sector, u8* buffer, u32 count, bool write, bool noOverride) {
  if (!Valid(handle)) return ZK_BAD_HANDLE;
  if (count == 0) return ZK_OK;
  PART_INFO* pi = s_handles[handle].Pi;
  if (!pi || !pi->Disk) return ZK_BAD_HANDLE;
  const char* name = write ? "zkLogWrite" : "zkLogRead";

  // Positions are 64-bit so that a start near the top of the 32-bit range plus a count cannot wrap
  // past the checks.
  u64 at = sector;      // relative sector of the piece, before the overlay
  u64 left = count;
  // Once true, the rest of the request goes through without looking at the overlay again.
  bool remapDone = !s_remap.on || !s_remap.source || s_remap.unit == 0;
  while (left > 0) {
    u64 mapped = at;
    u64 piece = left;
    if (!remapDone) {
      // Everything before the first source extent passes unchanged, so that extent has to be the
      // one with the lowest start. A request crossing the boundary is cut there and the rest is
      // mapped on the next turn.
      u64 boundary = static_cast<u64>(s_remap.source->Start) * s_remap.unit;
      if (at + piece <= boundary) {
        // passes unchanged
      } else if (at < boundary) {
        piece = boundary - at;
      } else {
        u64 position = 0;  // place in the concatenated source extents
        bool inside = false;
        u64 sourceLeft = 0;
        // Adds up the lengths of the extents before the one holding the sector. With unit 8 and
        // sources {10, 2} and {20, 2}, sector 165 lies 5 sectors into the second extent (160 to
        // 175), so position is 16 + 5 = 21 and sourceLeft is 11.
        for (LOG_REMAP_EXTENT* e = s_remap.source; e; e = e->Next) {
          u64 first = static_cast<u64>(e->Start) * s_remap.unit;
          u64 length = static_cast<u64>(e->Count) * s_remap.unit;
          if (at >= first && at < first + length) {
            position += at - first;
            sourceLeft = first + length - at;
            inside = true;
            break;
          }
          position += length;
        }
        if (!inside) {
          // Outside every source extent: unchanged up to the next source extent
          // that starts inside the request, or for the rest of it.
          u64 next = 0;
          for (LOG_REMAP_EXTENT* e = s_remap.source; e; e = e->Next) {
            u64 first = static_cast<u64>(e->Start) * s_remap.unit;
            if (first > at && first < at + left && (next == 0 || first < next)) next = first;
          }
          if (next == 0)
            remapDone = true;
          else
            piece = next - at;
        } else {
          bool found = false;
          // Walks the targets, subtracting each length until position falls inside one. Position
          // 21 with a target {100, 4} and unit 8 gives sector 800 + 21 = 821, with 32 - 21 = 11
          // sectors left there.
          for (LOG_REMAP_EXTENT* e = s_remap.target; e; e = e->Next) {
            u64 length = static_cast<u64>(e->Count) * s_remap.unit;
            if (position < length) {
              mapped = static_cast<u64>(e->Start) * s_remap.unit + position;
              u64 targetLeft = length - position;
              piece = left;
              // The piece may cross neither the end of the source extent nor that of the target
              // extent, since the next sector may map somewhere else entirely.
              if (piece > sourceLeft) piece = sourceLeft;
              if (piece > targetLeft) piece = targetLeft;
              found = true;
              break;
            }
            position -= length;
          }
          if (!found) {
            // The targets are shorter than the sources: nowhere to put the sector.
            DbgPrintf("%s - Sector out of range: Sector=%lu, NumSects=%lu, PartNumSects=%lu.\n",
                      name, static_cast<u32>(at), static_cast<u32>(left), pi->NumSects);
            return ZK_OUT_OF_RANGE;
          }
        }
      }
    }

    DISK_INFO* di = pi->Disk;
    u64 physical = 0;
    if (pi->MemberFlags & PIM_SET_MEMBER) {
      // FindSpannedMember takes a 32-bit sector, so a larger mapped value must be refused before
      // the cast cuts it.
      if (mapped > 0xFFFFFFFFull) return ZK_SEGMENT_BLOCK_COUNT;
      PART_INFO* member = nullptr;
      u32 offset = 0, run = 0;
      u32 ask = piece > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<u32>(piece);
      ZKSTATUS rc = FindSpannedMember(pi, static_cast<u32>(mapped), ask, &member, &offset, &run);
      if (rc != ZK_OK) return rc;
      if (!member->Disk) return ZK_BAD_VOLUME_REF;
      di = member->Disk;
      physical = static_cast<u64>(member->StartSect) + offset;
      // The piece shrinks to what this member holds; the loop asks again for the sectors that
      // continue on the next one.
      piece = run;
    } else {
      // The check runs on the mapped sector, so overlay targets must also lie inside the
      // partition. The end itself is allowed: sector 90 with 10 sectors fits a partition of 100.
      if (mapped + piece > pi->NumSects) {
        DbgPrintf("%s - Sector out of range: Sector=%lu, NumSects=%lu, PartNumSects=%lu.\n", name,
                  static_cast<u32>(mapped), static_cast<u32>(piece), pi->NumSects);
        return ZK_OUT_OF_RANGE;
      }
      physical = static_cast<u64>(pi->StartSect) + mapped;
    }
    // The last usable sector is 0xFFFFFFFF, so an end of exactly 0x100000000 still passes. Without
    // this test the cast below would wrap to the start of the disk.
    if (physical + piece > 0x100000000ull) {
      // A record reaching past what a sector number holds.
      DbgPrintf("%s - Sector out of range: Sector=%lu, NumSects=%lu, PartNumSects=%lu.\n", name,
                static_cast<u32>(mapped), static_cast<u32>(piece), pi->NumSects);
      return ZK_OUT_OF_RANGE;
    }
    u32 p = static_cast<u32>(physical);
    u32 n = static_cast<u32>(piece);
    ZKSTATUS rc = write ? phyWrite(di, p, buffer, n)
                        : (noOverride ? phyReadNoOverride(di, p, buffer, n) : phyRead(di, p, buffer, n));
    // Pieces transferred before a failure stay transferred; nothing is rolled back.
    if (rc != ZK_OK) return rc;
    at += piece;
    left -= piece;
    buffer += static_cast<size_t>(piece) * SECTOR_SIZE;
  }
  return ZK_OK;
}

// Starts a lock or unlock worker and waits until it has run; the worker's exit
// code (0 = the volume control failed) or 0 with *startFailed set.
u32 RunVolumeWorker(LPTHREAD_START_ROUTINE routine, HANDLE volume, const char* eventName,
                    const char* who, const char* workerName, bool* startFailed) {
  *startFailed = true;
  // The event must exist before the thread starts, because the worker opens it by name and gives
  // up when it is not there.
  HANDLE event = CreateEventA(nullptr, FALSE, FALSE, eventName);
  if (!event) {
    DbgPrintf("%s: failed to create synchronization object for %s\n", who, workerName);
    return 0;
  }
  HANDLE thread = CreateThread(nullptr, 0, routine, volume, 0, nullptr);
  if (!thread) {
    DbgPrintf("%s: failed to start %s\n", who, workerName);
    CloseHandle(event);
    return 0;
  }
  // The worker signals before it touches the volume, so this limit covers only its start, not the
  // time the lock takes. A worker that cannot open the event never signals and also ends up here.
  if (WaitForSingleObject(event, kStartWaitMs) != WAIT_OBJECT_0) {
    DbgPrintf("%s: timeout waiting for %s to start\n", who, workerName);
    CloseHandle(event);
    // The worker still owns its start argument; wait for it to end so the volume
    // handle is not closed under it.
    WaitForSingleObject(thread, 0xFFFFFFFF);
    CloseHandle(thread);
    return 0;
  }
  CloseHandle(event);
  *startFailed = false;
  // From here on 0 means that the volume control failed, not that the worker did not run.
  u32 code = WaitForLockThread(thread);
  CloseHandle(thread);
  return code;
}

}  // namespace

// ---- handles ----

ZKSTATUS zkLogOpen(PART_INFO* pi, u32* handle) {
  if (!pi || !(pi->Flags & PI_VALID)) return ZK_BAD_PARAMETER;
  // Storing the first member lets zkLogFindHandle and zkLogClose compare plain pointers for any
  // record of a set.
  pi = FirstOf(pi);
  for (u32 h = 0; h < ZK_LOG_HANDLES; ++h) {
    if ((s_handles[h].State & LOG_HANDLE_OPEN) != LOG_HANDLE_OPEN) {
      s_handles[h].State = LOG_HANDLE_OPEN;
      s_handles[h].Pi = pi;
      if (handle) *handle = h;
      return ZK_OK;
    }
  }
  // A full table gives the same status as a bad handle.
  return ZK_BAD_HANDLE;
}

ZKSTATUS zkLogClose(u32 handle) {
  if (!Valid(handle)) return ZK_BAD_PARAMETER;
  PART_INFO* pi = s_handles[handle].Pi;
  // The slot is freed before the scan below, so this handle does not count itself as another user
  // of the partition.
  s_handles[handle].State = LOG_HANDLE_FREE;
  s_handles[handle].Pi = nullptr;
  if (!pi) return ZK_OK;
  for (u32 h = 0; h < ZK_LOG_HANDLES; ++h)
    if (Valid(h) && s_handles[h].Pi == pi) return ZK_OK;
  // The last handle of a record that still holds its host lock: the lock goes with
  // it, or the range would stay held against this very process after the records
  // are rebuilt.
  if (HoldsHostLock(pi)) {
    DbgPrintf("zkLogClose: last handle closed, releasing the lock of the partition\n");
    ReleaseHostLocks(pi);
    SetLogLocked(pi, false);
  }
  return ZK_OK;
}

namespace {
// Batches may nest. While the depth is above 0, zkLogFlush only notes each disk once, and the
// outermost Finish does the flushing.
int s_flushBatchDepth = 0;
std::vector<DISK_INFO*> s_flushesDue;
}  // namespace

ZKSTATUS zkLogFlush(PART_INFO* pi) {
  pi = FirstOf(pi);
  if (!pi) return ZK_OK;
  ZKSTATUS rc = ZK_OK;
  DISK_INFO* done = nullptr;
  ForEachMember(pi, [&rc, &done](PART_INFO* m) {
    // Remembers just the previous disk: neighbouring members on one disk share a flush, while the
    // order A, B, A reaches disk A twice. In a batch the search below removes that repeat too.
    if (!m->Disk || m->Disk == done) return;
    done = m->Disk;
    if (s_flushBatchDepth > 0) {
      if (std::find(s_flushesDue.begin(), s_flushesDue.end(), m->Disk) == s_flushesDue.end())
        s_flushesDue.push_back(m->Disk);
      return;
    }
    ZKSTATUS r = phyFlush(m->Disk);
    // The first error is kept, and the other disks are still flushed.
    if (rc == ZK_OK) rc = r;
  });
  return rc;
}

LOG_FLUSH_BATCH::LOG_FLUSH_BATCH() { ++s_flushBatchDepth; }

// Only for a batch not finished: its owner calls Finish for the result.
LOG_FLUSH_BATCH::~LOG_FLUSH_BATCH() { (void)Finish(); }

ZKSTATUS LOG_FLUSH_BATCH::Finish() {
  // A second call does nothing, so the destructor after an explicit Finish does not lower the
  // depth twice.
  if (!open) return ZK_OK;
  open = false;
  // An inner batch reports ZK_OK before its disks are flushed; a flush error shows up only in the
  // outermost result.
  if (--s_flushBatchDepth > 0) return ZK_OK;
  ZKSTATUS rc = ZK_OK;
  std::vector<DISK_INFO*> due;
  // Takes the list over and leaves the shared one empty, so the next batch starts with no disks
  // due.
  due.swap(s_flushesDue);
  for (DISK_INFO* di : due) {
    ZKSTATUS r = phyFlush(di);
    if (rc == ZK_OK) rc = r;
  }
  return rc;
}

ZKSTATUS zkLogIsOpen(u32 handle) { return Valid(handle) ? ZK_OK : ZK_BAD_PARAMETER; }

ZKSTATUS zkLogFindHandle(PART_INFO* pi, u32* handle) {
  pi = FirstOf(pi);
  if (!pi) return ZK_BAD_HANDLE;
  for (u32 h = 0; h < ZK_LOG_HANDLES; ++h)
    if (Valid(h) && s_handles[h].Pi == pi) {
      // Several handles may be open on one partition; the lowest is returned.
      if (handle) *handle = h;
      return ZK_OK;
    }
  return ZK_BAD_HANDLE;
}

ZKSTATUS zkLogGetPartInfo(u32 handle, PART_INFO** pi) {
  if (!Valid(handle)) return ZK_BAD_HANDLE;
  if (pi) *pi = s_handles[handle].Pi;
  return ZK_OK;
}

ZKSTATUS zkLogSetPartInfo(u32 handle, PART_INFO* pi) {
  if (!Valid(handle)) return ZK_BAD_HANDLE;
  // The record is stored as given, not replaced by its first member as in zkLogOpen. Pass the
  // first member of a set, since FindSpannedMember refuses a record whose FirstMember is another
  // one.
  s_handles[handle].Pi = pi;
  return ZK_OK;
}

// ---- transfers ----

ZKSTATUS zkLogRead(u32 handle, u32 sector, void* buffer, u32 count) {
  return Transfer(handle, sector, static_cast<u8*>(buffer), count, false, false);
}

ZKSTATUS zkLogWrite(u32 handle, u32 sector, const void* buffer, u32 count) {
  // The const is cast away only to share Transfer; with write set the buffer goes to phyWrite
  // alone.
  return Transfer(handle, sector, static_cast<u8*>(const_cast<void*>(buffer)), count, true, false);
}

ZKSTATUS zkLogReadNoOverride(u32 handle, u32 sector, void* buffer, u32 count) {
  return Transfer(handle, sector, static_cast<u8*>(buffer), count, false, true);
}

ZKSTATUS phyReadNoOverride(DISK_INFO* di, u32 sector, void* buffer, u32 count) {
  // phyRead turns a failed read into zeros while IRE is set; the engine runs its
  // disk I/O on one thread, so the switch is held off for this one call.
  bool ire = g_switchSet && g_switchSet->IsSet(SW_IRE);
  // Set and Clear of a known switch without a value cannot fail.
  if (ire) (void)g_switchSet->Clear(SW_IRE);
  ZKSTATUS rc = phyRead(di, sector, buffer, count);
  // Put back before returning whether or not the read worked, so later reads keep the caller's
  // setting.
  if (ire) (void)g_switchSet->Set(SW_IRE, nullptr);
  return rc;
}

ZKSTATUS FindSpannedMember(PART_INFO* pi, u32 sector, u32 count, PART_INFO** member,
                           u32* offset, u32* run) {
  // The search must start at the head of the set; a later member would miss the sectors before it.
  if (!pi || !(pi->MemberFlags & PIM_SET_MEMBER) || (pi->FirstMember && pi->FirstMember != pi))
    return ZK_BAD_VOLUME_REF;
  u32 guard = 0;
  // The cap of 256 members ends the walk on a chain that loops without returning to pi.
  for (PART_INFO* m = pi; m && guard < 256; m = m->NextMember, ++guard) {
    // Members must be in rising MemberOffset order without gaps: one that starts past the sector
    // ends the search.
    if (m->MemberOffset > sector) break;
    u64 end = static_cast<u64>(m->MemberOffset) + m->NumSects;
    if (sector < end) {
      u64 remaining = end - sector;
      if (member) *member = m;
      if (offset) *offset = sector - m->MemberOffset;
      // With members of 1000 and 500 sectors, sector 900 and count 200 give offset 900 and run
      // 100. The caller's next request, for sector 1000, finds the second member at offset 0.
      if (run) *run = static_cast<u32>(remaining < count ? remaining : count);
      return ZK_OK;
    }
    if (m->NextMember == pi) break;
  }
  return ZK_SEGMENT_BLOCK_COUNT;
}

// ---- remap overlay ----

void zkLogSetRemap(LOG_REMAP_EXTENT* source, LOG_REMAP_EXTENT* target, u32 unit) {
  // Only the pointers are kept, so both lists must stay alive until zkLogClearRemap. There is a
  // single overlay and it applies to transfers on every handle, whichever partition they belong
  // to.
  s_remap.source = source;
  s_remap.target = target;
  s_remap.unit = unit;
  s_remap.on = source && unit != 0;
}

void zkLogClearRemap() { s_remap = RemapOverlay{}; }

bool zkLogRemapOn() { return s_remap.on; }

// ---- volume locks ----

u32 ThreadedLock(void* volumeHandle) {
  HANDLE event = OpenEventA(EVENT_MODIFY_STATE, FALSE, kLockEvent);
  if (!event) {
    DbgPrintf("ThreadedLock: can't open synchronization object\n");
    return 0;
  }
  // Signalled before the first attempt, because the starter waits only a few seconds for it while
  // the attempts can take longer.
  SetEvent(event);
  CloseHandle(event);
  BOOL ok = FALSE;
  // Another process may hold the volume for a moment, so the lock gets three tries with a pause of
  // five seconds after each failed one.
  for (int attempt = 0; attempt < 3; ++attempt) {
    DWORD got = 0;
    ok = DeviceIoControl(volumeHandle, FSCTL_LOCK_VOLUME, nullptr, 0, nullptr, 0, &got, nullptr);
    if (ok) {
      DbgPrintf("ThreadedLock: success on try %d\n", attempt);
      break;
    }
    DbgPrintf("ThreadedLock: failed retry %d, DeviceIoControl = %u\n", attempt, GetLastError());
    Sleep(5000);
  }
  // The result becomes the thread's exit code, where callers read 0 as failure. It must never
  // equal STILL_ACTIVE, or WaitForLockThread would go on waiting.
  return ok ? 1 : 0;
}

u32 ThreadedUnlock(void* volumeHandle) {
  HANDLE event = OpenEventA(EVENT_MODIFY_STATE, FALSE, kUnlockEvent);
  if (!event) {
    DbgPrintf("ThreadedUnlock: can't open synchronization object\n");
    return 0;
  }
  SetEvent(event);
  CloseHandle(event);
  DWORD got = 0;
  // Unlike the lock, the unlock gets a single try.
  return DeviceIoControl(volumeHandle, FSCTL_UNLOCK_VOLUME, nullptr, 0, nullptr, 0, &got, nullptr)
             ? 1
             : 0;
}

u32 WaitForLockThread(void* thread) {
  // There is no time limit: a full bar is 50 steps of up to 600 ms, about 30 seconds, and then a
  // new one starts from the beginning.
  for (;;) {
    Progress progress;
    progress.SetTextById(kUpdatingSystemInformation);
    for (u32 percent = 2; percent <= 100; percent += 2) {
      // The bar only shows the wait: the thread's exit code is the answer.
      (void)progress.SetPercent(percent);
      DWORD code = 0;
      // A failed query counts as exit code 0, the failure answer, instead of keeping the loop
      // running.
      if (!GetExitCodeThread(thread, &code)) code = 0;
      if (code != STILL_ACTIVE) {
        (void)progress.Done();
        return code;
      }
      // Waiting on the thread itself: the answer comes the moment it ends.
      WaitForSingleObject(thread, kPollMs);
    }
    (void)progress.Done();
  }
}

ZKSTATUS zkLogWriteTest(u32 handle) {
  if (!Valid(handle)) return ZK_BAD_HANDLE;
  PART_INFO* pi = s_handles[handle].Pi;
  DISK_INFO* di = pi->Disk;
  // No disk, a read-only disk or a record already tested counts as passed without any I/O.
  if (!di || (di->Flags & DI_READ_ONLY) || (pi->MemberFlags & PIM_WRITE_TESTED)) return ZK_OK;
  u8* buffer = nullptr;
  ZKSTATUS rc = zkGetMemory(SECTOR_SIZE, &buffer);
  if (rc != ZK_OK) return rc;
  // Every sector is read without the IRE override: a sector that cannot be read
  // must fail the test, never be written back as zeros.
  rc = phyReadNoOverride(di, 0, buffer, 1);
  // Writes back exactly what was just read, so the contents do not change. A read error is
  // returned as it is, while a failed write becomes ZK_WRITE_TEST.
  if (rc == ZK_OK && phyWrite(di, 0, buffer, 1) != ZK_OK) rc = ZK_WRITE_TEST;
  // A table in sector 0 was covered by the step above, and a record without a usable table sector
  // has nothing to test here.
  if (rc == ZK_OK && pi->TableSect != 0 && pi->TableSect != PI_NO_TABLE_SECTOR &&
      pi->Kind != PK_BAD_TABLE) {
    rc = phyReadNoOverride(di, pi->TableSect, buffer, 1);
    if (rc == ZK_OK && phyWrite(di, pi->TableSect, buffer, 1) != ZK_OK) rc = ZK_WRITE_TEST;
  }
  if (rc == ZK_OK) {
    // Goes through the handle, so the partition's first sector is found by the same mapping as
    // ordinary transfers.
    rc = zkLogReadNoOverride(handle, 0, buffer, 1);
    if (rc == ZK_OK && zkLogWrite(handle, 0, buffer, 1) != ZK_OK) rc = ZK_WRITE_TEST;
  }
  (void)zkFreeMemory(&buffer);  // a free: nothing to report
  // Set only after every step passed, so a failed test is repeated at the next lock.
  if (rc == ZK_OK) pi->MemberFlags |= PIM_WRITE_TESTED;
  return rc;
}

ZKSTATUS zkLogLock(u32 handle) {
  DbgPrintf("zkLogLock (zkhandle == %lu) ...\n", handle);
  if (!Valid(handle)) return ZK_BAD_HANDLE;
  // Locks belong to the whole set, so the state is read and set on its first member.
  PART_INFO* pi = FirstOf(s_handles[handle].Pi);
  if (pi->Flags & PI_LOG_LOCKED) {
    DbgPrintf("zkLogLock complete (zkRet == ERR_ALREADY_LOCKED)\n");
    return ZK_ALREADY_LOCKED;
  }
  if ((pi->Flags & PI_QUARANTINED) || !QueryIsMounted(pi)) {
    // Not Windows's volume: the logical lock, held against other runs by the host
    // range lock.
    ZKSTATUS rc = TakeHostLocks(pi);
    if (rc != ZK_OK) {
      DbgPrintf("zkLogLock complete (zkRet == %lu)\n", static_cast<u32>(rc));
      return rc;
    }
    DbgPrintf(" Partition is quarantined or dismounted.  Set logical lock only.\n"
              "zkLogLock complete (zkRet == ZK_OK)\n");
    // The write test is not run on this path; it follows only a Windows volume lock.
    SetLogLocked(pi, true);
    return ZK_OK;
  }
  if (HasLetter(pi)) {
    // Without a switch set the program drive is '*', which matches no letter.
    char programDrive = g_switchSet ? g_switchSet->GetProgramDrive() : '*';
    if (std::toupper(static_cast<unsigned char>(programDrive)) == pi->DriveLetter)
      return ZK_PROGRAM_DRIVE;
    if (!(pi->Flags & PI_WINDOWS_LETTER)) return ZK_PARTITION_LETTER_UNKNOWN;
    HANDLE volume = FindPartitionVolume(pi);
    if (!volume) {
      DbgPrintf("zkLogLock: error, couldn't find partition on disk that matches pi\n");
      return ZK_CANNOT_LOCK_DRIVE;
    }
    // A slot is reserved before the worker runs, so a full table is noticed before the volume has
    // been locked.
    u32 slot = KeepVolume(volume);
    if (slot == 0) {
      CloseHandle(volume);
      return ZK_CANNOT_LOCK_DRIVE;
    }
    bool startFailed = false;
    u32 code = RunVolumeWorker(ThreadedLock, volume, kLockEvent, "zkLogLock", "ThreadedLock",
                               &startFailed);
    if (code == 0) {
      if (!startFailed) DbgPrintf("zkLogLock: FSCTL_LOCK_VOLUME failed = %u\n", GetLastError());
      CloseHandle(volume);
      ForgetVolume(slot);
      SetVolumeSlot(pi, 0);
      return ZK_CANNOT_LOCK_DRIVE;
    }
    // Must come before SetLogLocked, which copies the first member's slot to the rest.
    SetVolumeSlot(pi, slot);
    DbgPrintf(" OS Lock handle == %lX\n", slot);
  }
  SetLogLocked(pi, true);
  ZKSTATUS rc = zkLogWriteTest(handle);
  if (rc != ZK_OK) {
    (void)zkLogUnlock(handle, 0);  // the write test's failure is the result
    return rc;
  }
  DbgPrintf("zkLogLock complete (zkRet == %lu)\n", static_cast<u32>(ZK_OK));
  return ZK_OK;
}

ZKSTATUS zkLogUnlock(u32 handle, u32 options) {
  DbgPrintf("zkLogUnlock (zkhandle == %lu) ...\n", handle);
  if (!Valid(handle)) return ZK_BAD_HANDLE;
  PART_INFO* pi = FirstOf(s_handles[handle].Pi);
  if (!(pi->Flags & PI_LOG_LOCKED)) {
    DbgPrintf("zkLogUnlock complete (zkRet == ERR_ALREADY_UNLOCKED)\n");
    return ZK_ALREADY_UNLOCKED;
  }
  // Quarantine is asked for by the caller and applies only to a partition with a letter. The flag
  // outlives this call, so later locks of the partition are logical only.
  if ((options & LOG_UNLOCK_QUARANTINE) && HasLetter(pi)) {
    DbgPrintf(" (QUARANTINE REQUESTED)");
    pi->Flags |= PI_QUARANTINED;
    if (g_RebootManager && pi->Disk) g_RebootManager->PartitionUnsafe(pi->Disk->DiskNumber, pi->StartSect, 0);
  }
  if (pi->Flags & PI_QUARANTINED) {
    DbgPrintf(" Partition is Quarantined.  Release logical lock only.\n"
              "zkLogUnlock complete (zkRet == ZK_OK)\n");
    // The volume handle and its slot are not touched on this path.
    ReleaseHostLocks(pi);
    SetLogLocked(pi, false);
    return ZK_OK;
  }
  u32 slot = pi->VolLockHandle;
  HANDLE volume = VolumeOf(slot);
  if (volume) {
    DbgPrintf(" OS Lock handle == %lX\n", slot);
    bool startFailed = false;
    u32 code = RunVolumeWorker(ThreadedUnlock, volume, kUnlockEvent, "zkLogUnlock",
                               "ThreadedUnlock", &startFailed);
    // Nothing has been released yet: the flag, the handle and the slot stay, so the call can be
    // repeated.
    if (startFailed) return ZK_CANNOT_UNLOCK_DRIVE;
    if (code == 0) {
      DbgPrintf("zkLogUnlock: FSCTL_UNLOCK_VOLUME failed = %u\n", GetLastError());
      if (!CloseHandle(volume)) DbgPrintf("zkLogUnlock: CloseHandle failed = %u\n", GetLastError());
      // The handle is gone but PI_LOG_LOCKED stays set. A further unlock finds no volume and then
      // clears the logical lock.
      ForgetVolume(slot);
      SetVolumeSlot(pi, 0);
      return ZK_CANNOT_UNLOCK_DRIVE;
    }
    CloseHandle(volume);
    ForgetVolume(slot);
    SetVolumeSlot(pi, 0);
  }
  ReleaseHostLocks(pi);
  SetLogLocked(pi, false);
  DbgPrintf("zkLogUnlock complete (zkRet == %lu)\n", static_cast<u32>(ZK_OK));
  return ZK_OK;
}

ZKSTATUS zkLogLockCounted(u32 handle) {
  ZKSTATUS rc = zkLogLock(handle);
  // A flag rather than a count: a second call gets ZK_ALREADY_LOCKED from zkLogLock and leaves the
  // bits as they are.
  if (rc == ZK_OK) FirstOf(s_handles[handle].Pi)->LockBits |= 0x1;
  return rc;
}

ZKSTATUS zkLogUnlockCounted(u32 handle) {
  if (!Valid(handle)) return ZK_BAD_HANDLE;
  PART_INFO* pi = FirstOf(s_handles[handle].Pi);
  if (!(pi->LockBits & 0x7)) return ZK_ALREADY_UNLOCKED;
  // Bits 0x2 or 0x4 without 0x1 mean that the lock was not taken through zkLogLockCounted, so it
  // is left in place and the call succeeds.
  if (!(pi->LockBits & 0x1)) return ZK_OK;
  pi->LockBits &= ~0x1u;
  return zkLogUnlock(handle, 0);
}

LOG_LOCK_HOLD::LOG_LOCK_HOLD(PART_INFO* pi) {
  if (!pi || zkLogOpen(pi, &handle) != ZK_OK) return;
  open = true;
  // A partition that is already locked also counts as not locked here, so the destructor never
  // releases a lock that someone else took. Callers have to look at locked before relying on the
  // hold.
  locked = zkLogLock(handle) == ZK_OK;
  if (!locked) {
    (void)zkLogClose(handle);  // an open handle: it closes
    open = false;
  }
}

LOG_LOCK_HOLD::~LOG_LOCK_HOLD() {
  // Releasing only: neither writes anything.
  if (locked) (void)zkLogUnlock(handle, 0);
  if (open) (void)zkLogClose(handle);
}

u32 IsLockable(PART_INFO* pi) {
  if (!pi) return 0;
  if (!HasLetter(pi) || !(pi->Flags & PI_WINDOWS_LETTER) || (pi->Flags & PI_QUARANTINED)) {
    // A block-device partition that the host has mounted can never be locked.
    DISK_INFO* di = pi->Disk;
    if (HostLockable(di) && platform::HostHoldsRange(di->DiskNumber, pi->StartSect, pi->NumSects))
      return 0;
    return 1;
  }
  // Here the answer comes from really taking the lock and giving it back, including the write
  // test. A partition that this engine has already locked therefore answers 0.
  if (IsWin2000OrLater() && pi->Kind == PK_NTFS) {
    u32 h = 0;
    bool ok = false;
    if (zkLogOpen(pi, &h) == ZK_OK) {
      ok = zkLogLock(h) == ZK_OK;
      // A probe: the lock's own answer is the result.
      if (ok) (void)zkLogUnlock(h, 0);
      (void)zkLogClose(h);
    }
    DbgPrintf(ok ? "IsLockable(%C:) - zkLogLock succeeded.\n" : "IsLockable(%C:) - zkLogLock failed.\n",
              pi->DriveLetter);
    return ok ? 1 : 0;
  }
  char name[7] = {'\\', '\\', '.', '\\', pi->DriveLetter, ':', '\0'};
  // Share mode 0 asks for sole use, so the open fails while another process has the volume open.
  // The handle is closed at once and no lock remains.
  HANDLE h = CreateFileA(name, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE || !h) {
    DbgPrintf("IsLockable(%C:) - CreateFile failed with error %lu\n", pi->DriveLetter,
              GetLastError());
    return 0;
  }
  DbgPrintf("IsLockable(%C:) - CreateFile succeeded.\n", pi->DriveLetter);
  CloseHandle(h);
  return 1;
}

u64 zkVolumeSectors(const PART_INFO* pi) {
  if (!pi) return 0;
  // Starting at the first member gives the same total for whichever member was passed in.
  const PART_INFO* first = FirstOf(const_cast<PART_INFO*>(pi));
  u64 n = first->NumSects;
  if (first->MemberFlags & PIM_SET_MEMBER) {
    u32 guard = 0;
    // The sum is 64-bit because a set can exceed a 32-bit count: three members of 2,000,000,000
    // sectors make 6,000,000,000. The guard stops a chain that never returns to the first member.
    for (const PART_INFO* m = first->NextMember; m && m != first && guard < 256; m = m->NextMember, ++guard)
      n += m->NumSects;
  }
  return n;
}
