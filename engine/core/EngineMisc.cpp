// Small engine entry points beside the life cycle: working directory, reboot,
// partition helpers and the timing report.
#include <cstdio>
#include <cstring>

#include "engine/core/DbgMgr.h"
#include "engine/core/Engine.h"
#include "engine/core/Switches.h"
#include "engine/core/Timer.h"
#include "engine/disk/Cache.h"
#include "engine/disk/Disk.h"
#include "engine/disk/LegalOps.h"
#include "engine/disk/LibServices.h"
#include "engine/disk/LogIO.h"
#include "engine/disk/PI.h"
#include "engine/disk/PtEdit.h"
#include "engine/fileaccess/FileAccess.h"
#include "engine/fsbase/FsFactory.h"
#include "fs/fat/FatFs.h"
#include "platform/System.h"

namespace {

// Serves the engine's smaller calls: it keeps the working directory, passes reboot and batch
// requests to the platform layer, writes FAT boot code, picks type bytes for unformatted
// partitions, aligns sectors to cylinders and logs timing figures. The working directory is static
// state that the first read fills with a default if nobody has set one. Both rounding calls go
// through one grid helper fed from the partition record. The timing report and the timing reset
// work on the same timer registry, disk list and disk caches.
constexpr u32 kPathMax = 260;
constexpr u32 kAttrDirectory = 0x10;

char s_workingDirectory[kPathMax + 1] = {};
u32 s_workingDirectorySet = 0;
bool s_cpuSpeedShown = false;

// size is the whole buffer with its terminator. A text that does not fit leaves dest untouched:
// with size 260 and 255 characters present, "TEMP" needs 255 + 4 + 1 = 260 and just fits.
bool AppendText(char* dest, u32 size, const char* text) {
  size_t have = std::strlen(dest), add = std::strlen(text);
  if (have + add + 1 > size) return false;
  std::memcpy(dest + have, text, add + 1);
  return true;
}

bool EndsInBackslash(const char* text) {
  size_t n = std::strlen(text);
  return n > 0 && text[n - 1] == '\\';
}

// These values are exactly the base types of HasHiddenForm with 0x10 set; keep the two lists in
// step.
bool IsHiddenType(u8 type) {
  switch (type) {
    case 0x11: case 0x14: case 0x16: case 0x17: case 0x1B: case 0x1C: case 0x1E:
      return true;
    default:
      return false;
  }
}

// Types with a hidden form: the form differs by the bit 0x10.
bool HasHiddenForm(u8 type) {
  // Clearing 0x10 lets one list cover both forms: 0x06 and 0x16 are both tested as 0x06.
  switch (type & ~0x10) {
    case 0x01: case 0x04: case 0x06: case 0x07: case 0x0B: case 0x0C: case 0x0E:
      return true;
    default:
      return false;
  }
}

// Alignment of a sector to a grid of `unit` sectors that starts `base` sectors
// into a cylinder: mode 0 up, 1 down, 2 nearest.
u32 RoundToGrid(u32 sector, u32 base, u32 unit, u32 mode) {
  // A partition without a cylinder size has no grid; returning here also keeps the modulo below
  // from dividing by zero.
  if (unit == 0) return sector;
  u64 offset = base % unit;
  u64 s = sector;
  // r is the distance past the last grid line; unit is added first so that the unsigned difference
  // cannot drop below zero. Sector 100 with base 63 and unit 80 gives r = 117 % 80 = 37, so down
  // is 63 and up is 143. Mode 2 takes 63, as 37 is below 40; an exact half goes up.
  u64 r = (s + unit - offset) % unit;
  if (r == 0) return sector;
  u64 down = s - r, up = down + unit;
  u64 result;
  if (mode == 1)
    result = down;
  else if (mode == 2)
    result = (r < unit / 2) ? down : up;
  else
    result = up;
  // The sums are 64 bits wide, so a grid line beyond the u32 range becomes 0xFFFFFFFF instead of
  // wrapping to a low sector.
  return result > 0xFFFFFFFFull ? 0xFFFFFFFF : static_cast<u32>(result);
}

}  // namespace

ZKSTATUS GetDefaultWorkingDirectory(char* dest, u32 size) {
  char path[kPathMax + 8] = {};
  char shortPath[kPathMax + 8] = {};
  u32 attributes = 0;
  // Each step needs the one before it, and the first failure ends the chain. The backslash is
  // added only where the short path lacks one, so both "C:\" and "C:\WINDOWS" join correctly with
  // "TEMP".
  bool ok = GetWindowsDirectoryA(path, kPathMax) != 0 &&
            GetShortPathNameA(path, shortPath, kPathMax) != 0 &&
            (EndsInBackslash(shortPath) || AppendText(shortPath, kPathMax, "\\")) &&
            AppendText(shortPath, kPathMax, "TEMP");
  // An existing directory is used as it is. In every other case the create call decides, so a path
  // that can be neither found nor created ends in 182.
  if (ok && !(zkFileGetAttributes(shortPath, &attributes, nullptr, 0) == ZK_OK &&
              (attributes & kAttrDirectory)))
    ok = zkFileCreateDirectory(shortPath, nullptr, 0) == ZK_OK;
  // The length test counts the terminator and comes before the copy, so dest receives either the
  // full path or, if it has room, an empty string.
  ok = ok && AppendText(shortPath, kPathMax, "\\") && std::strlen(shortPath) + 1 <= size;
  if (!ok) {
    if (dest && size) dest[0] = '\0';
    return 182;  // "Unable to determine a default working directory"
  }
  std::memcpy(dest, shortPath, std::strlen(shortPath) + 1);
  return ZK_OK;
}

// Null selects the default directory, and an empty path becomes a lone backslash. A failure
// empties the stored path but leaves s_workingDirectorySet as it was.
ZKSTATUS enSetWorkingDirectory(const char* path) {
  char text[kPathMax + 1] = {};
  if (path) {
    // The 2 reserves room for the terminator and for a backslash that may be added, so 259
    // characters is the longest path accepted. This is why the AppendText below cannot fail for a
    // caller's path.
    if (std::strlen(path) + 2 > sizeof text) {
      s_workingDirectory[0] = '\0';
      return 182;
    }
    std::strcpy(text, path);
  } else {
    ZKSTATUS rc = GetDefaultWorkingDirectory(text, sizeof text);
    if (rc != ZK_OK) {
      s_workingDirectory[0] = '\0';
      return rc;
    }
  }
  if (!EndsInBackslash(text)) AppendText(text, sizeof text, "\\");
  std::memcpy(s_workingDirectory, text, sizeof text);
  s_workingDirectorySet = 1;
  return ZK_OK;
}

ZKSTATUS enGetWorkingDirectory(char* dest, u32 size) {
  // The status can be ignored: a failed default leaves the stored path empty, and the length test
  // below turns that into 180.
  if (!s_workingDirectorySet) enSetWorkingDirectory(nullptr);
  size_t n = std::strlen(s_workingDirectory);
  // A path is never cut: a buffer that is too small gets 180 and stays unchanged.
  if (dest && n > 0 && n + 1 <= size) {
    std::memcpy(dest, s_workingDirectory, n + 1);
    return ZK_OK;
  }
  DbgPrintf("\nenGetWorkingDirectory:  bWorkingDirectory(%d), WorkingDirectory(%s), ulSize(%lu)",
            s_workingDirectorySet, s_workingDirectorySet ? s_workingDirectory : "none", size);
  return 180;  // "Unable to get the engine's working directory"
}

// The argument is accepted for the interface and ignored.
ZKSTATUS enReboot(u32) {
  DbgPrintf("\nenReboot ...");
  return zkReboot();
}

ZKSTATUS enIsLockable(PART_INFO* pi) {
  return IsLockable(pi) ? ZK_OK : 37;  // "File or app is open on partition"
}

ZKSTATUS enBootAndProcessBatch(const char* batchPath) {
  if (!batchPath) return 4;  // "Bad argument/parameter"
  char log[kPathMax] = {};
  // Stays null when the log switch is off or its text cannot be read, so the platform call gets
  // either a real path or null.
  const char* logPath = nullptr;
  if (g_switchSet && g_switchSet->IsSet(SW_LOG) &&
      g_switchSet->GetString(SW_LOG, log, sizeof log) == ZK_OK)
    logPath = log;
  const char* debugPath = g_dbgMgr ? g_dbgMgr->GetDebugLogPath() : nullptr;
  return zkBootAndProcessBatch(batchPath, logPath, debugPath);
}

ZKSTATUS enWriteFatBootCode(PART_INFO* pi, u8 loaderType) {
  if (!pi || (loaderType != 1 && loaderType != 3)) return 4;  // "Bad argument/parameter"
  if (pi->Kind != PK_FAT && pi->Kind != PK_FAT32) return 4;
  FILESYSTEM_BASE* base = nullptr;
  ZKSTATUS rc = OpenFileSystem(pi, &base, FS_MODE_SHARED, 0, nullptr);
  FAT_FILESYSTEM* fs = rc == ZK_OK ? dynamic_cast<FAT_FILESYSTEM*>(base) : nullptr;
  // The cast yields null when the opened object is not a FAT file system; that counts as a bad
  // argument.
  if (rc == ZK_OK && !fs) rc = 4;
  if (rc == ZK_OK) rc = fs->Init();
  if (rc == ZK_OK) rc = fs->WriteBootCode(loaderType == 3);
  // Closing depends on base and not on rc, so a file system that opened is also closed after a
  // failed Init or WriteBootCode. The close leaves rc alone.
  if (base) CloseFileSystem(&base);
  return rc;
}

// Picks the type byte that fits the size and position of an unformatted partition; other kinds and
// null return ZK_OK unchanged.
ZKSTATUS UpdateUnformatted(PART_INFO* pi) {
  DbgPrintf("\nUpdateUnformatted ...");
  if (!pi || pi->Kind != PK_UNFORMATTED) return ZK_OK;
  DISK_INFO* di = pi->Disk;
  // Read before the type is chosen anew, because the choice below yields plain types; the bit goes
  // back afterwards. A hidden 0x16 that now calls for 0x0E thus becomes 0x1E.
  bool hidden = IsHiddenType(pi->Type);
  u64 size = pi->NumSects;
  // The sector after the last one, in 64 bits so the sum cannot wrap. A partition that ends
  // exactly at Sects1024 still counts as inside the limit.
  u64 end = static_cast<u64>(pi->StartSect) + pi->NumSects;
  u8 type;
  if (di && end > di->Sects1024 && !IsLogicalPartition(pi)) {
    // Beyond cylinder 1024 a primary needs the LBA form of FAT16 (0x0E) for every
    // size that FAT16 serves there.
    type = size < 0x8000 ? 0x01 : size < 0x400000 ? 0x0E : 0x07;
  } else {
    // With 512-byte sectors the limits are 16 MB, 32 MB and 2 GB. A size of 0x9000 sectors gives
    // 0x04 here, but 0x0E in the branch above.
    type = size < 0x8000 ? 0x01 : size < 0x10000 ? 0x04 : size < 0x400000 ? 0x06 : 0x07;
  }
  if (hidden) type |= 0x10;
  ZKSTATUS rc = ZK_OK;
  // The editor also recomputes the record's legal operations.
  if (type != pi->Type) rc = SetPartitionType(pi, type, PK_UNFORMATTED);
  // Runs even if the type byte was already right, but not after a failed type change; its status
  // becomes the result.
  if (rc == ZK_OK && di && !(pi->Flags & PI_LOGICAL) && (di->Flags & DI_BIOS_BOOT))
    rc = zkRemoveAvDataFiles();
  DbgPrintf("\nUpdateUnformatted complete (zkRet == %lu)", rc);
  return rc;
}

ZKSTATUS MatchHiddenState(PART_INFO* pi, u8* type) {
  if (!pi || !type) return 4;
  // Both types need a hidden form, otherwise *type stays as it is. With *type 0x0B, a partition of
  // type 0x17 gives 0x1B, while one of type 0x83 leaves 0x0B.
  if (HasHiddenForm(*type) && HasHiddenForm(pi->Type)) {
    if (IsHiddenType(pi->Type))
      *type |= 0x10;
    else
      *type &= static_cast<u8>(~0x10);
  }
  return ZK_OK;
}

u32 IsLogicalPartition(const PART_INFO* pi) {
  // Extended and EPBR records answer 0 even with PI_LOGICAL set, because they are containers; null
  // answers 0 too.
  return (pi && (pi->Flags & PI_LOGICAL) && pi->Kind != PK_EXTENDED && pi->Kind != PK_EPBR) ? 1
                                                                                              : 0;
}

// The copy-candidate marks of the legal operations; the count is not wanted here.
ZKSTATUS enMarkPartnerCandidates(PART_INFO* pi) {
  u32 count = 0;
  if (pi) MarkCopyCandidates(pi, &count);
  return ZK_OK;
}

u32 RoundPartitionSector(const PART_INFO* pi, u32 sector, u32 mode) {
  return RoundToGrid(sector, pi->ToNextCyl, pi->SectsPerCyl, mode);
}

u32 RoundPartitionEnd(const PART_INFO* pi, u32 sector, u32 mode) {
  // An end is the sector after the last one: it aligns like a start.
  return RoundToGrid(sector, pi->ToNextCyl, pi->SectsPerCyl, mode);
}

u32 GetCylinderSize(const PART_INFO* pi) { return pi->SectsPerCyl; }

u32 SectorToCylinder(const DISK_INFO* di, u32 sector) {
  // The cast makes the product 32 bits wide. With 255 heads and 63 sectors a cylinder has 16065
  // sectors, so sector 32130 lies in cylinder 2; an empty geometry answers 0.
  u32 c = static_cast<u32>(di->Heads) * di->SectorsPerTrack;
  return c ? sector / c : 0;
}

void enLogTimingStats(const char* title, u32 featureMask) {
  // The report only goes to the logs; without one, its timer calibration would
  // only cost its two seconds of sleep.
  auto open = [](const DEBUG_FILE* f) { return f && f->IsOpen(); };
  if (!g_dbgMgr || (!open(g_dbgMgr->GetDebugLog()) && !open(g_dbgMgr->GetScriptLog()))) return;
  TIMER_REGISTRY* reg = GetTimerRegistry();
  if (reg && !s_cpuSpeedShown) {
    // Calibration sleeps, so it is done for the first report of the run and not repeated.
    s_cpuSpeedShown = true;
    reg->Calibrate();
    double spt = reg->GetSecondsPerTick();
    // One tick per nanosecond, a value of 1e-9, prints as 1000.0 MHz; a value of zero prints 0.0
    // instead of dividing by it.
    DbgLog(4, "CPU Speed: %.1f MHz\n", spt > 0 ? 1.0 / spt * 0.000001 : 0.0);
  }
  if (title && *title) DbgLog(4, "%s\n", title);
  if (reg) {
    // The two totals are stopped before the loops read the timers.
    if (g_ProgramTotalTimer) g_ProgramTotalTimer->StopUnchecked();
    if (g_SectionTotalTimer) g_SectionTotalTimer->StopUnchecked();
    DbgLog(4, "Timing Data\n");
    reg->BeginReport();
    for (TIMER* t = reg->FirstTimer(); t; t = reg->NextTimer(t)) {
      // Skips unused timers and those with a mask bit outside featureMask: mask 5 against feature
      // mask 1 leaves 4 and is skipped, while mask 0 passes.
      if (t->GetCalls() == 0 || (t->GetMask() & ~featureMask) != 0) continue;
      double secs = t->GetSeconds();
      if (t->GetCalls() > 1)
        DbgLog(4, "  %-18s:%7d %10.3f %10.6f\n", t->GetName(), t->GetCalls(), secs,
               secs / t->GetCalls());
      else
        DbgLog(4, "  %-18s:%7d %10.3f\n", t->GetName(), t->GetCalls(), secs);
    }
    bool first = true;
    for (TIMER* t = reg->FirstTimer(); t; t = reg->NextTimer(t)) {
      if (t->GetRunning() == 0 || (t->GetMask() & ~featureMask) != 0) continue;
      if (first) DbgLog(4, "Running Timers\n");
      first = false;
      DbgLog(4, "  %-18s:%7d\n", t->GetName(), t->GetRunning());
    }
    reg->EndReport();
    // Zeroed after printing, so the next report does not count the same span twice.
    if (g_ProgramTotalTimer) g_ProgramTotalTimer->ZeroTotals();
    if (g_SectionTotalTimer) g_SectionTotalTimer->ZeroTotals();
  }
  // Counts disks without a cache too, since the loop step also runs on continue; the number thus
  // stays the disk's place in the list.
  int number = 1;
  for (DISK_INFO* di = g_DiskList; di; di = di->Next, ++number) {
    if (!di->Cache) continue;
    u32 hits = 0, missed = 0, full = 0, partial = 0, misses = 0;
    di->Cache->GetStats(&hits, &missed, &full, &partial, &misses);
    DbgLog(4, "Disk %d Cache\n  Cache Hits:   Sectors: %8u       Calls: %8u\n", number, hits, full);
    DbgLog(4, "  Partial Hits:          %8s       Calls: %8u\n  Cache Misses: Sectors: %8u       "
              "Calls: %8u\n",
           "", partial, missed, misses);
  }
}

void enResetTimingStats() {
  // The reset must come before the section timer starts, or it would hit the timer already running
  // for the new section.
  if (TIMER_REGISTRY* reg = GetTimerRegistry()) reg->ResetAll();
  if (g_SectionTotalTimer) g_SectionTotalTimer->Start();
  for (DISK_INFO* di = g_DiskList; di; di = di->Next)
    if (di->Cache) di->Cache->ResetStats();
}
