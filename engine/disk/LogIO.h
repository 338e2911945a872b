// Logical I/O handles and volume locks. Partition-level code opens a zkhandle on
// a partition record and reads and writes sectors relative to the partition's
// start; the calls check the partition's bounds, follow the members of a spanned
// set and end in phyRead/phyWrite. zkLogLock takes the partition's lock: the
// logical flag on the record, held against other processes by a host range lock
// on the disk entry, or a Windows volume lock for a partition with a Windows
// drive letter.
#pragma once
#include "engine/core/ZkTypes.h"

struct PART_INFO;
struct DISK_INFO;

constexpr u32 ZK_LOG_HANDLES = 16;

// Handle-table entry states; a handle is valid when (state & 5) == 5.
constexpr u32 LOG_HANDLE_FREE = 0;
constexpr u32 LOG_HANDLE_OPEN = 5;

struct LOG_HANDLE_ENTRY {
  u32 State;
  PART_INFO* Pi;
};

// zkLogUnlock options.
constexpr u32 LOG_UNLOCK_QUARANTINE = 0x1;

// 0; 4 for a null or invalid record (flag 0x1 clear); 21 when all 16 are in use.
// A set member other than the first opens the set's first member.
ZKSTATUS zkLogOpen(PART_INFO* pi, u32* handle);
// 0; 4 for a handle of 16 or more or one that is not open. Closing the last handle
// of a record that still holds its host range lock releases that lock and the
// logical lock with it, so a closed library leaves no volume locked.
ZKSTATUS zkLogClose(u32 handle);
// Flushes the disks under a partition (each member of a set): the first failure.
// While a LOG_FLUSH_BATCH is open it only notes them for the batch's end.
ZKSTATUS zkLogFlush(PART_INFO* pi);

// One flush of each disk written for an operation of many files (a tree copy), at
// its end, instead of one at every file's close. Finish flushes what zkLogFlush
// noted meanwhile and returns the first failure (the failing disk is noted as for
// any flush). The outermost batch flushes; its destructor finishes one not finished.
class LOG_FLUSH_BATCH {
 public:
  LOG_FLUSH_BATCH();
  ~LOG_FLUSH_BATCH();
  LOG_FLUSH_BATCH(const LOG_FLUSH_BATCH&) = delete;
  LOG_FLUSH_BATCH& operator=(const LOG_FLUSH_BATCH&) = delete;
  ZKSTATUS Finish();

 private:
  bool open = true;
};
// 0 when valid, else 4.
ZKSTATUS zkLogIsOpen(u32 handle);
// The first open handle on that record (first member for set members); 21 when none.
ZKSTATUS zkLogFindHandle(PART_INFO* pi, u32* handle);
ZKSTATUS zkLogGetPartInfo(u32 handle, PART_INFO** pi);
ZKSTATUS zkLogSetPartInfo(u32 handle, PART_INFO* pi);

// Sectors relative to the partition's start; sector + count is bounded by the
// partition (56 when it passes the end, nothing transferred).
ZKSTATUS zkLogRead(u32 handle, u32 sector, void* buffer, u32 count);
ZKSTATUS zkLogWrite(u32 handle, u32 sector, const void* buffer, u32 count);

// Reads for read-modify-write paths (write test, table edits, boot-sector
// updates): the IRE switch does not turn a failed read into zeros here, so a
// sector that cannot be read is never written back as zeros.
ZKSTATUS phyReadNoOverride(DISK_INFO* di, u32 sector, void* buffer, u32 count);
ZKSTATUS zkLogReadNoOverride(u32 handle, u32 sector, void* buffer, u32 count);

// The member of a spanned set that holds a sector: *member, the sector's offset
// inside it and min(its remaining sectors, count).
ZKSTATUS FindSpannedMember(PART_INFO* pi, u32 sector, u32 count, PART_INFO** member,
                           u32* offset, u32* run);

ZKSTATUS zkLogLock(u32 handle);
ZKSTATUS zkLogUnlock(u32 handle, u32 options);
ZKSTATUS zkLogLockCounted(u32 handle);
ZKSTATUS zkLogUnlockCounted(u32 handle);
// The partition's lock held for the length of an operation of many files (a tree
// copy), so each file's own lock finds it taken instead of locking and releasing
// the host range again. When the lock cannot be had nothing is held and every
// file meets the refusal as it would alone.
class LOG_LOCK_HOLD {
 public:
  explicit LOG_LOCK_HOLD(PART_INFO* pi);
  ~LOG_LOCK_HOLD();
  LOG_LOCK_HOLD(const LOG_LOCK_HOLD&) = delete;
  LOG_LOCK_HOLD& operator=(const LOG_LOCK_HOLD&) = delete;
  bool Held() const { return locked; }

 private:
  u32 handle = 0;
  bool open = false;
  bool locked = false;
};

// Reads back and rewrites sector 0 of the disk, the record's table sector and the
// partition's first sector; sets member flag 0x200 when all of it works.
ZKSTATUS zkLogWriteTest(u32 handle);
// 1 when the partition's volume can be locked.
u32 IsLockable(PART_INFO* pi);

// Remap overlay: extents in units of `unit` sectors.
struct LOG_REMAP_EXTENT {
  u32 Start;   // in units
  u32 Count;   // in units
  LOG_REMAP_EXTENT* Next;
};
// The lists stay the caller's; they must outlive the overlay.
void zkLogSetRemap(LOG_REMAP_EXTENT* source, LOG_REMAP_EXTENT* target, u32 unit);
void zkLogClearRemap();
// Whether an overlay is set: reads of the same sectors may then land elsewhere.
bool zkLogRemapOn();

// The volume lock workers (thread routines; exit code non-zero when the volume
// control succeeded) and the main thread's wait for one, with progress.
u32 ThreadedLock(void* volumeHandle);
u32 ThreadedUnlock(void* volumeHandle);
u32 WaitForLockThread(void* thread);

// The sectors of the volume on a partition: a spanned volume's are those of
// every member of its set, counted from the first member.
u64 zkVolumeSectors(const PART_INFO* pi);
