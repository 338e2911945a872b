// Partition services of the engine library: sector tests, overwriting a partition,
// the anti-virus position files, the formatted-since-start test, the standard MBR,
// cylinder rounding and the rewrite of the primary entries.
#include "engine/disk/LibServices.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "engine/core/AppCallbacks.h"
#include "engine/core/DbgMgr.h"
#include "engine/core/Engine.h"
#include "engine/core/Messages.h"
#include "engine/core/Options.h"
#include "engine/core/Progress.h"
#include "engine/core/Switches.h"
#include "engine/disk/Disk.h"
#include "engine/disk/LogIO.h"
#include "engine/disk/Memory.h"
#include "engine/disk/PI.h"
#include "engine/disk/PtEdit.h"
#include "engine/disk/RebootMgr.h"
#include "engine/fileaccess/FileAccess.h"
#include "engine/windows/Services.h"
#include "engine/fileaccess/FileBase.h"
#include "engine/fsbase/DirList.h"
#include "engine/fsbase/FsFactory.h"
#include "engine/windows/DiskGeometry.h"
#include "engine/windows/NativeNt.h"
#include "engine/windows/OsVersion.h"
#include "platform/Drives.h"
#include "platform/Files.h"
#include "platform/Handles.h"
#include "platform/Registry.h"
#include "platform/Restart.h"
#include "platform/System.h"
#include "platform/WinError.h"
#include "engine/core/MessageIds.h"

namespace {
// Carries out maintenance work on whole disks and single partitions, mostly through a temporary
// buffer that is freed before returning. Direct reads and writes use absolute disk sectors, while
// overwriting goes through a log handle whose sectors count from the start of the partition. Work
// on files inside a partition goes through the file-access layer, with the file system opened and
// locked around the deletes. Loops stop at the first failing status, and the status of unlocking
// and closing is dropped so that it can't hide the result of the work.
constexpr u32 kOverwritePiece = 630;          // sectors per write: 322,560 bytes

// The data read is thrown away; callers want only the status, which tells whether the sector can
// be read.
ZKSTATUS ReadOne(DISK_INFO* di, u32 sector) {
  if (!di) return ZK_BAD_PARAMETER;
  void* buffer = nullptr;
  if (zkGetMemory(SECTOR_SIZE, &buffer) != ZK_OK) return ZK_NO_BUFFER;
  ZKSTATUS rc = phyRead(di, sector, buffer, 1);
  (void)zkFreeMemory(&buffer);  // a free: nothing to report
  return rc;
}

// The anti-virus file name: "QRMSYS", two characters, ".DAT". A name from the disk
// that holds a path separator never becomes part of a path.
bool IsAvFileName(const char* name) {
  if (!name || std::strpbrk(name, "\\/:")) return false;
  size_t n = std::strlen(name);
  // "QRMSYS.DAT" is the shortest match. The minimum also lets RemoveAvDataFilesOnPartition index
  // characters 6 and 7 of an accepted name without a length check.
  if (n < 10) return false;
  std::string upper;
  for (size_t i = 0; i < n; ++i)
    upper.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(name[i]))));
  if (upper.compare(0, 6, "QRMSYS") != 0) return false;
  size_t dot = upper.find('.');
  // The first dot may stand at 6, 7 or 8, which allows none, one or two characters after the
  // prefix: "QRMSYS1.DAT" passes, "QRMSYS123.DAT" does not.
  return dot != std::string::npos && dot <= 8 && upper.compare(dot + 1, 3, "DAT") == 0;
}

}  // namespace

bool IsAvDataFileName(const char* name) { return IsAvFileName(name); }

ZKSTATUS TestReadSector0(DISK_INFO* di) {
  DbgPrintf("\nTestReadSector0 ...");
  ZKSTATUS rc = ReadOne(di, 0);
  DbgPrintf("\nTestReadSector0 complete (zkRet == %lu)", static_cast<u32>(rc));
  return rc;
}

ZKSTATUS TestReadSector(DISK_INFO* di, u32 sector) {
  DbgPrintf("\nTestReadSector ...");
  ZKSTATUS rc = ReadOne(di, sector);
  DbgPrintf("\nTestReadSector complete (zkRet == %lu)", static_cast<u32>(rc));
  return rc;
}

// Fills the whole partition with zeros. A write error or a cancel stops it midway, and the pieces
// already written stay zeroed.
ZKSTATUS zkOverwritePartition(PART_INFO* pi) {
  if (!pi) return ZK_BAD_PARAMETER;
  Progress* progress = nullptr;
  // Progress is shown only above 1000 sectors, so every later use of the pointer has to allow for
  // null.
  if (pi->NumSects > 1000) {
    progress = new (std::nothrow) Progress();
    if (!progress) return ZK_NO_MEMORY;
    progress->SetTextById(MSG_OVERWRITING_DATA_PARTITION);
  }
  void* buffer = nullptr;
  if (zkGetMemory(kOverwritePiece * SECTOR_SIZE, &buffer) != ZK_OK) {
    delete progress;
    return ZK_NO_MEMORY;
  }
  std::memset(buffer, 0, kOverwritePiece * SECTOR_SIZE);
  u32 handle = 0;
  ZKSTATUS rc = zkLogOpen(pi, &handle);
  if (rc == ZK_OK) {
    // Never write a volume that could not be locked.
    rc = zkLogLock(handle);
    if (rc == ZK_OK) {
      u32 total = pi->NumSects;
      for (u32 done = 0; done < total && rc == ZK_OK;) {
        // The last piece is cut to what remains: 1000 sectors are written as 630 and then 370.
        u32 count = total - done < kOverwritePiece ? total - done : kOverwritePiece;
        rc = zkLogWrite(handle, done, buffer, count);
        if (rc == ZK_OUT_OF_RANGE)
          DbgLog(2, "zkOverwritePartition: sector out of range of partition boundary: "
                    "Start=%lu, Sectors=%lu.\n", done, count);
        if (rc != ZK_OK) break;
        done += count;
        // The progress status becomes the loop's status, so a cancel ends the loop before the next
        // piece.
        if (progress) rc = progress->SetPosition(done, total);
      }
      // Releasing only: the writes' status is the result.
      (void)zkLogUnlock(handle, 0);
    }
    (void)zkLogClose(handle);
  }
  if (progress) (void)progress->Done();  // the loop saw any cancel
  delete progress;
  (void)zkFreeMemory(&buffer);  // a free: nothing to report
  return rc;
}

ZKSTATUS RemoveAvDataFilesOnPartition(PART_INFO* pi) {
  if (!pi) return ZK_BAD_POINTER;
  // The names first, the removals after: a directory is not changed under a search.
  std::vector<std::string> found;
  FILE_BASE* search = nullptr;
  FILE_FIND_INFO info{};
  ZKSTATUS rc = zkFileFindFirst("\\WLFTREE\\*", pi, &search, &info, 0, static_cast<u32>(-1));
  if (rc != ZK_OK) {
    // No such directory (or nothing in it): nothing to remove.
    zkFileFindClose(&search);
    return ZK_OK;
  }
  // The count bounds the search at 65536 entries should it never report an end. The status that
  // ends the loop is not kept: names gathered so far are still handled.
  for (u32 guard = 0; guard < 65536 && rc == ZK_OK; ++guard) {
    if (info.name[0] == 0) break;
    // The short name is preferred because the name test and the path built below rely on fixed 8.3
    // positions.
    const char* name = info.shortName[0] ? info.shortName : info.name;
    if (!(info.attributes & ZK_ATTR_DIRECTORY) && IsAvFileName(name)) found.emplace_back(name);
    rc = zkFileFindNext(search, &info);
  }
  zkFileFindClose(&search);
  if (found.empty()) return ZK_OK;

  FILESYSTEM_BASE* fs = nullptr;
  rc = OpenFileSystem(pi, &fs, 0, 0, nullptr);
  if (rc != ZK_OK) return rc;
  // A failure here is caught by the check at the top of the loop, so nothing is deleted and the
  // file system is still closed.
  rc = fs->InitIfNeeded();
  bool tookLock = false;
  // With a log lock already held on the partition, no second lock is taken here, and none is
  // released at the end.
  bool locked = (pi->Flags & PI_LOG_LOCKED) != 0;
  for (const std::string& name : found) {
    if (rc != ZK_OK) break;
    DbgLog(2, "QRMSYS??.DAT File detected on %c:\n", pi->DriveLetter);
    if (!locked) {
      ZKSTATUS lr = fs->Lock();
      // These three refusals are tolerated: the delete goes ahead without FILE_ENGINE_IO, and the
      // lock is tried again for the next file. Any other failure ends the work.
      if (lr == ZK_OK) {
        locked = tookLock = true;
      } else if (lr != ZK_CANNOT_LOCK_DRIVE && lr != ZK_FILE_APP_OPEN_PARTITION && lr != ZK_PROGRAM_DRIVE) {
        rc = lr;
        break;
      }
    }
    // The path is rebuilt from fixed text plus at most two characters of the found name:
    // "QRMSYS.DAT" adds none, "QRMSYS1.DAT" adds "1".
    std::string path = "\\WLFTREE\\QRMSYS";
    if (name[6] != '.' && name[6] != ' ') path.push_back(name[6]);
    if (name[6] != '.' && name[7] && name[7] != '.' && name[7] != ' ') path.push_back(name[7]);
    path += ".DAT";
    // A file that can't be deleted is passed over and does not change the returned status.
    if (zkFileDelete(path.c_str(), pi, locked ? FILE_ENGINE_IO : 0) == ZK_OK)
      DbgLog(2, "QRMSYS??.DAT File removed\n");
  }
  if (tookLock) (void)fs->Unlock(0);  // releasing only: the deletes are done
  CloseFileSystem(&fs);
  return rc;
}

ZKSTATUS zkRemoveAvDataFiles() {
  PART_INFO system{};
  char letter = 0;
  ZKSTATUS rc = ntGetSystemPartition(&system, &letter);
  if (rc == ZK_NO_SYSTEM_PARTITION) return ZK_OK;
  if (rc != ZK_OK) return rc;
  // Walks every record on the system partition's disk, not just the system partition, and takes
  // the FAT and FAT32 ones that are not logical.
  for (PART_INFO* pi = system.Disk ? system.Disk->FirstPi : nullptr; pi && rc == ZK_OK;
       pi = pi->Next)
    if ((pi->Kind == PK_FAT || pi->Kind == PK_FAT32) && !(pi->Flags & PI_LOGICAL))
      rc = RemoveAvDataFilesOnPartition(pi);
  return rc;
}

ZKSTATUS CheckFormattedSinceStart(PART_INFO* pi) {
  if (!pi || !pi->Disk) return ZK_BAD_PARAMETER;
  void* buffer = nullptr;
  if (zkGetMemory(SECTOR_SIZE, &buffer) != ZK_OK) return ZK_NO_BUFFER;
  const u8* s = static_cast<const u8*>(buffer);
  ZKSTATUS rc = phyRead(pi->Disk, pi->StartSect, buffer, 1);
  // The boot signature alone decides; no earlier state is compared. ZK_OK therefore means that the
  // sector was read and carries no signature.
  if (rc == ZK_OK && s[510] == 0x55 && s[511] == 0xAA) rc = ZK_DRIVE_BEEN_FORMATTED_SINCE_STARTING;
  (void)zkFreeMemory(&buffer);  // a free: nothing to report
  return rc;
}

ZKSTATUS WriteMbrIfMissing(DISK_INFO* di, u32* written) {
  // Cleared before any check, so the caller finds 0 after every failure.
  if (written) *written = 0;
  if (!di) return ZK_BAD_PARAMETER;
  void* buffer = nullptr;
  if (zkGetMemory(SECTOR_SIZE, &buffer) != ZK_OK) return ZK_NO_BUFFER;
  u8* s = static_cast<u8*>(buffer);
  ZKSTATUS rc = phyRead(di, 0, s, 1);
  // A sector that already has the signature is left untouched. Otherwise all 512 bytes are
  // replaced, partition table included.
  if (rc == ZK_OK && !(s[510] == 0x55 && s[511] == 0xAA)) {
    DbgLog(2, "The master boot record is missing - write it out to the disk.\n");
    std::memset(s, 0, SECTOR_SIZE);
    // Unless the resource yields exactly one full sector, the buffer goes back to zeros, and the
    // disk gets an empty table with just the signature.
    if (GetResourceSection("LANGSPECIFIC", "MBR", s, SECTOR_SIZE) != static_cast<s32>(SECTOR_SIZE))
      std::memset(s, 0, SECTOR_SIZE);
    s[510] = 0x55;
    s[511] = 0xAA;
    rc = phyWrite(di, 0, s, 1);
    if (rc == ZK_OK && written) *written = 1;
  }
  (void)zkFreeMemory(&buffer);  // a free: nothing to report
  return rc;
}

// Its mode numbers are its own and stay so: 0 rounds down here, where ROUND_UP
// (PtEdit.h) is 0, and any mode but 0 and 2 rounds up.
u32 RoundSectorToCylinder(const DISK_INFO* di, u32 sector, u32 mode) {
  if (!di) return sector;
  u32 c = static_cast<u32>(di->Heads) * di->SectorsPerTrack;
  // Without a geometry there is no cylinder to round to, and the modulo below would divide by
  // zero.
  if (c == 0) return sector;
  u32 r = sector % c;
  if (r == 0) return sector;
  u64 down = sector - r;
  u64 up = down + c;
  // With 255 heads and 63 sectors a cylinder has 16065 sectors. Sector 20000 lies 3935 past a
  // boundary: modes 0 and 2 give 16065, mode 1 gives 32130.
  if (mode == 0 || (mode == 2 && r < c / 2)) return static_cast<u32>(down);
  // The sum is held in 64 bits so that a boundary past the 32-bit range is noticed; the lower
  // boundary is then returned instead of a wrapped value.
  return up > 0xFFFFFFFFull ? static_cast<u32>(down) : static_cast<u32>(up);
}

// Packs the primary entries into slots 0 upward in list order, which is by start sector:
// partitions in slots 0 and 2 move to 0 and 1, and slots 2 and 3 are cleared.
ZKSTATUS RewritePrimaryEntries(DISK_INFO* di) {
  if (!di) return ZK_BAD_PARAMETER;
  u8 slot = 0;
  ZKSTATUS rc = ZK_OK;
  for (PART_INFO* pi = di->FirstPi; pi && rc == ZK_OK; pi = pi->Next) {
    if ((pi->Flags & PI_LOGICAL) || pi->Kind == PK_FREE) continue;
    // The table has four entries, so a fifth primary record is an error. The four before it have
    // been written by then.
    if (slot > 3) return ZK_BAD_PARAMETER;
    pi->Slot = slot;
    pi->TableSect = 0;
    // The end sector is inclusive: start 63 with 1000 sectors ends at 1062.
    rc = WritePartitionTableEntry(di, 0, slot, pi->StartSect, pi->StartSect + pi->NumSects - 1,
                                  (pi->Flags & PI_ACTIVE) ? 0x80 : 0, pi->Type);
    ++slot;
  }
  // Entries beyond the renumbered ones would repeat a partition: clear them.
  for (u8 s = slot; s < 4 && rc == ZK_OK; ++s) rc = WritePartitionTableEntry(di, 0, s, 0, 0, 0, 0);
  return rc;
}
