// The bad-sector list and the surface test that fills it.
#include "engine/fsbase/BadSect.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "engine/core/DbgMgr.h"
#include "engine/core/Progress.h"
#include "engine/disk/Disk.h"
#include "engine/disk/LogIO.h"
#include "engine/disk/Memory.h"
#include "engine/disk/PI.h"
#include "engine/disk/Remote.h"

namespace {

// Read statuses that no sector-by-sector retry can help: the test stops there.
bool IsFatalReadStatus(ZKSTATUS rc) {
  return rc == ZK_BAD_POINTER || rc == ZK_HARD_DISK_PRESENT_CANNOT_ACCESSED ||
         rc == ZK_WRITE_PROTECTED || rc == ZK_DRIVE_NOT_READY || rc == ZK_LOCK_VIOLATION;
}

// Stores the low byte first whatever the host's byte order, and needs no alignment of p. The
// request fields rely on this: the 16-bit disk id at offset 8 pushes the numbers after it to
// offsets 10, 14 and 18.
void PutU16(u8* p, u16 v) {
  p[0] = static_cast<u8>(v);
  p[1] = static_cast<u8>(v >> 8);
}
void PutU32(u8* p, u32 v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<u8>(v >> (8 * i));
}
// The reverse of PutU32. Each byte is widened to u32 before its shift, since p[3] << 24 as a
// signed int could run into the sign bit.
u32 GetU32(const u8* p) {
  return static_cast<u32>(p[0]) | static_cast<u32>(p[1]) << 8 | static_cast<u32>(p[2]) << 16 |
         static_cast<u32>(p[3]) << 24;
}

}  // namespace

// The list owns its array; an empty list that never grew has none to free.
BAD_SECT_LIST::~BAD_SECT_LIST() {
  if (sectors) (void)zkFreeMemory(&sectors);  // a free: nothing to report
}

BAD_SECT_LIST::BAD_SECT_LIST() : sectors(nullptr), count(0), capacity(0) {}

// The array grows by extraBytes at once; the old numbers move over.
ZKSTATUS BAD_SECT_LIST::Grow(u32 extraBytes) {
  // capacity counts bytes while count counts numbers of four bytes each. The sum is made in 64
  // bits so that an oversized request is refused rather than wrapping to a small block.
  u64 bytes = static_cast<u64>(capacity) + extraBytes;
  if (bytes > 0xFFFFFFFFull) return ZK_NO_MEMORY;
  u32* fresh = nullptr;
  if (zkGetMemory(static_cast<u32>(bytes), &fresh) != ZK_OK || !fresh) return ZK_NO_MEMORY;
  // The old array is released only after the copy, and every failure returns before this point, so
  // a failed Grow leaves the list as it was.
  if (count) std::memcpy(fresh, sectors, static_cast<size_t>(count) * 4);
  if (sectors) (void)zkFreeMemory(&sectors);  // a free: nothing to report
  sectors = fresh;
  capacity = static_cast<u32>(bytes);
  return ZK_OK;
}

// Appends without looking for duplicates or keeping order; callers that need order use Sort. With
// capacity 8 and count 2, the third number needs 12 bytes, so the array grows first.
ZKSTATUS BAD_SECT_LIST::Add(u32 sector) {
  if (static_cast<u64>(capacity) < (static_cast<u64>(count) + 1) * 4) {
    ZKSTATUS rc = Grow(BAD_SECT_GROWTH_BYTES);
    if (rc != ZK_OK) return rc;
  }
  sectors[count++] = sector;
  return ZK_OK;
}

ZKSTATUS BAD_SECT_LIST::AddRange(u32 first, u32 n) {
  u64 end = static_cast<u64>(first) + n;   // one past the last
  // Sector numbers stop at 0xFFFFFFFF. For first 0xFFFFFFFE and n 5, the last two valid numbers
  // are added and ZK_BAD_PARAMETER is returned, so an error here does not mean that nothing was
  // added. The counter is 64-bit because a u32 would wrap before reaching the stop.
  u64 stop = std::min<u64>(end, 0x100000000ull);
  for (u64 s = first; s < stop; ++s) {
    ZKSTATUS rc = Add(static_cast<u32>(s));
    if (rc != ZK_OK) return rc;
  }
  return end > 0x100000000ull ? ZK_BAD_PARAMETER : ZK_OK;
}

// A linear scan, because Add can leave the list unsorted.
bool BAD_SECT_LIST::Contains(u32 sector) const {
  for (u32 i = 0; i < count; ++i)
    if (sectors[i] == sector) return true;
  return false;
}

// The result is what appending each new number of the other list in turn and
// sorting would give; done over sorted copies so long lists stay n log n.
ZKSTATUS BAD_SECT_LIST::AddList(const BAD_SECT_LIST* other) {
  if (!other) return ZK_BAD_PARAMETER;
  if (other->count == 0) return ZK_OK;
  u64 need = (static_cast<u64>(count) + other->count) * 4;
  if (capacity < need) {
    // The growth is capped so that the new capacity cannot pass 32 bits; the check after Grow
    // catches the case where the capped size is still too small.
    ZKSTATUS rc = Grow(static_cast<u32>(std::min<u64>(static_cast<u64>(other->count) * 4 +
                                                          BAD_SECT_GROWTH_BYTES,
                                                      0xFFFFFFFFull - capacity)));
    if (rc != ZK_OK) return rc;
    if (capacity < need) return ZK_NO_MEMORY;
  }
  u32* mine = nullptr;   // this list's numbers, sorted, for the membership test
  u32* theirs = nullptr;
  if (count && (zkGetMemory(count * 4, &mine) != ZK_OK || !mine)) return ZK_NO_MEMORY;
  if (zkGetMemory(other->count * 4, &theirs) != ZK_OK || !theirs) {
    (void)zkFreeMemory(&mine);  // a free: nothing to report
    return ZK_NO_MEMORY;
  }
  if (count) {
    std::memcpy(mine, sectors, static_cast<size_t>(count) * 4);
    std::sort(mine, mine + count);
  }
  std::memcpy(theirs, other->sectors, static_cast<size_t>(other->count) * 4);
  std::sort(theirs, theirs + other->count);
  // Repeats within the other list are dropped here, but this list's own repeats stay. Merging {9,
  // 7, 7} into {5, 9, 5} appends only 7 and, once sorted, gives {5, 5, 7, 9}.
  u32* theirsEnd = std::unique(theirs, theirs + other->count);
  // The membership test covers only the numbers held before the merge, which is what mine holds;
  // count moves on as numbers are appended.
  const u32 before = count;
  for (u32* p = theirs; p != theirsEnd; ++p)
    if (!std::binary_search(mine, mine + before, *p)) sectors[count++] = *p;
  // Frees: nothing to report.
  (void)zkFreeMemory(&theirs);
  (void)zkFreeMemory(&mine);
  Sort();
  return ZK_OK;
}

void BAD_SECT_LIST::Sort() {
  if (count >= 2) std::sort(sectors, sectors + count);
}

// Found sectors are added to whatever the list already holds. Short tests run with a null
// progress, which both test paths must allow for.
ZKSTATUS BAD_SECT_LIST::TestSects(u32 handle, u32 first, u32 n, u32 textId, u32 limit) {
  DbgPrintf("Testing %lu sectors starting at sector %lu\n", n, first);
  if (n == 0) return ZK_OK;

  Progress* progress = nullptr;
  if (n > BAD_SECT_PROGRESS_MIN) {
    progress = new (std::nothrow) Progress;
    if (!progress) return ZK_NO_MEMORY;
    progress->SetTextById(textId);
  }

  PART_INFO* pi = nullptr;
  ZKSTATUS rc = zkLogGetPartInfo(handle, &pi);
  if (rc == ZK_OK) {
    if (pi && pi->Disk && (pi->Disk->Flags & DI_REMOTE))
      rc = TestRemote(pi->Disk, first, n, limit, progress);
    else
      rc = TestLocal(handle, first, n, limit, progress);
  }
  delete progress;
  return rc;
}

ZKSTATUS BAD_SECT_LIST::TestLocal(u32 handle, u32 first, u32 n, u32 limit, Progress* progress) {
  u8* buffer = nullptr;
  if (zkGetMemory(BAD_SECT_TEST_CHUNK * SECTOR_SIZE, &buffer) != ZK_OK || !buffer)
    return ZK_NO_MEMORY;

  ZKSTATUS rc = ZK_OK;
  // 64-bit, since adding a whole chunk near the top of the u32 range would wrap and the loop would
  // not end.
  u64 done = 0;
  while (done < n) {
    u64 at = static_cast<u64>(first) + done;
    u32 chunk = static_cast<u32>(std::min<u64>(BAD_SECT_TEST_CHUNK, n - done));
    if (at > 0xFFFFFFFFull) {
      rc = ZK_OUT_OF_RANGE;   // no partition reaches that far
    } else {
      rc = zkLogRead(handle, static_cast<u32>(at), buffer, chunk);
    }
    if (rc == ZK_OUT_OF_RANGE) {
      DbgPrintf("BAD_SECT_LIST::TestSects sector out of range of partition boundary: "
                "Start=%lu, Sectors=%lu.\n",
                static_cast<u32>(at), chunk);
      break;
    }
    if (rc != ZK_OK && IsFatalReadStatus(rc)) break;
    if (rc != ZK_OK) {
      // A failed chunk does not tell which sector is at fault, so the error is cleared and each
      // sector is read alone. The data itself is not examined, only the read status.
      rc = ZK_OK;
      for (u32 i = 0; i < chunk && rc == ZK_OK; ++i) {
        u32 sector = static_cast<u32>(at + i);
        if (zkLogRead(handle, sector, buffer, 1) == ZK_OK) continue;
        rc = Add(sector);
        if (rc != ZK_OK) break;
        // The sector is added before the limit is checked: with limit 3, the third bad sector is
        // listed and then ends the test. Limits 0 and 1 both stop at the first.
        if (limit == 0 || --limit == 0) rc = ZK_TOO_MANY_BAD;
      }
      if (rc != ZK_OK) break;
    }
    done += chunk;
    if (progress) {
      // A status other than ZK_OK from the progress ends the test and becomes its result; sectors
      // found so far stay listed.
      rc = progress->SetPosition(done, n);
      if (rc != ZK_OK) break;
    }
  }
  if (rc == ZK_OK && progress) rc = progress->Done();
  (void)zkFreeMemory(&buffer);  // a free: nothing to report
  return rc;
}

ZKSTATUS BAD_SECT_LIST::TestRemote(DISK_INFO* di, u32 first, u32 n, u32 limit,
                                   Progress* progress) {
  REMOTE_DISK_CONNECTION* link = di->Connection;
  if (!link) return ZK_SOCKET_WRITE_FAILED;

  u8 request[BSL_TEST_REQUEST_SIZE];
  PutU32(request, BSL_MSG_TEST);
  PutU32(request + 4, BSL_TEST_REQUEST_SIZE);
  PutU16(request + 8, di->RemoteDiskId);
  PutU32(request + 10, first);
  PutU32(request + 14, n);
  PutU32(request + 18, limit);
  ZKSTATUS rc = link->SendAll(request, sizeof request, 0);
  if (rc != ZK_OK) return rc;

  // Progress messages may come in any number before the single result message, which ends the
  // exchange.
  for (;;) {
    u8 header[8];
    rc = link->ReceiveAll(header, sizeof header, 0);
    if (rc != ZK_OK) return rc;
    u32 type = GetU32(header);
    if (type == BSL_MSG_PROGRESS) {
      u8 value[4];
      rc = link->ReceiveAll(value, sizeof value, 0);
      if (rc != ZK_OK) return rc;
      if (progress && progress->SetPercent(GetU32(value)) != ZK_OK) {
        u8 cancel[8];
        PutU32(cancel, BSL_MSG_CANCEL);
        PutU32(cancel + 4, sizeof cancel);
        // After a cancel the loop goes on reading, because the result message is still awaited and
        // supplies the final status.
        rc = link->SendAll(cancel, sizeof cancel, 0);
        if (rc != ZK_OK) return rc;
      }
      continue;
    }
    if (type != BSL_MSG_RESULT) {
      DbgLog(5, "invalid message type (%d)\n", type);
      return ZK_BAD_REPLY;
    }
    u8 result[8];
    rc = link->ReceiveAll(result, sizeof result, 0);
    if (rc != ZK_OK) return rc;
    u32 status = GetU32(result);
    u32 found = GetU32(result + 4);
    if (found != 0) {
      // The agent's answer is outside input: more sectors than were tested, or one
      // outside their range, is refused before anything is added.
      if (found > n) {
        DbgLog(5, "remote test: %lu bad sectors reported for %lu tested\n", found, n);
        return ZK_BAD_REPLY;
      }
      u8* numbers = nullptr;
      if (zkGetMemory(found * 4, &numbers) != ZK_OK || !numbers) return ZK_NO_MEMORY;
      rc = link->ReceiveAll(numbers, found * 4, 0);
      for (u32 i = 0; rc == ZK_OK && i < found; ++i) {
        u32 sector = GetU32(numbers + 4 * i);
        // Subtracting avoids the overflow that first + n could have. For first 100 and n 50,
        // sector 149 gives 49 and passes, while 150 gives 50 and is refused.
        if (sector < first || sector - first >= n) rc = ZK_BAD_REPLY;
      }
      for (u32 i = 0; rc == ZK_OK && i < found; ++i) rc = Add(GetU32(numbers + 4 * i));
      (void)zkFreeMemory(&numbers);  // a free: nothing to report
      if (rc != ZK_OK) return rc;
    }
    // Checked only after the numbers are stored, so sectors reported along with an error status
    // are kept.
    if (status != ZK_OK) return status;
    return progress ? progress->Done() : ZK_OK;
  }
}
