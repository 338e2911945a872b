// Library services: restart, the boot-time batch, overwriting a partition, the
// anti-virus position files, sector tests and small Windows queries.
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

namespace {
constexpr const char* kSessionManager = "SYSTEM\\CurrentControlSet\\Control\\Session Manager";
constexpr const char* kBootExecute = "BootExecute";
constexpr u32 kOverwritePiece = 630;          // sectors per write: 322,560 bytes
// Holds the whole boot-time line with its terminator; a longer line is refused by
// BuildBootBatchEntry, never cut.
constexpr u32 kBootEntrySize = 4096;

// Only the result matters: the sector's contents are dropped with the buffer. A null disk gives 4
// and a failed allocation 715, so neither can be taken for phyRead's own answer by the caller's
// log alone.
ZKSTATUS ReadOne(DISK_INFO* di, u32 sector) {
  if (!di) return 4;  // "Bad argument/parameter"
  void* buffer = nullptr;
  if (zkGetMemory(SECTOR_SIZE, &buffer) != ZK_OK) return 715;
  ZKSTATUS rc = phyRead(di, sector, buffer, 1);
  zkFreeMemory(&buffer);
  return rc;
}

std::string Lower(std::string s) {
  // The cast to unsigned char is needed because tolower is undefined for negative values, which
  // letters outside ASCII have where char is signed.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

bool Has(const std::string& s, const char* what) { return s.find(what) != std::string::npos; }

// Opens the BootExecute key and reads the value. 0, or the Windows error; *step is
// 1 when the open failed, 2 when the read did.
DWORD ReadBootExecute(HKEY* key, std::vector<std::string>* entries, u32* step) {
  // Opened with full access because callers write through the same handle. After success the
  // caller owns the key and must close it; after a failure it is closed here or was never opened.
  LSTATUS e = RegOpenKeyExA(HKEY_LOCAL_MACHINE, kSessionManager, 0, KEY_ALL_ACCESS, key);
  if (e != ERROR_SUCCESS) {
    *step = 1;
    return static_cast<DWORD>(e);
  }
  DWORD type = 0, size = 0;
  // The first query only asks for the size. A missing value is therefore reported as a read error,
  // not as an empty list.
  e = RegQueryValueExA(*key, kBootExecute, nullptr, &type, nullptr, &size);
  std::vector<char> data;
  if (e == ERROR_SUCCESS) {
    // Two extra zero bytes, since the registry does not guarantee that a stored multi-string
    // carries its terminators.
    data.assign(size + 2, 0);
    DWORD got = size;
    e = RegQueryValueExA(*key, kBootExecute, nullptr, &type,
                         reinterpret_cast<LPBYTE>(data.data()), &got);
    if (e == ERROR_SUCCESS) *entries = MultiStringEntries(data.data(), got);
  }
  if (e != ERROR_SUCCESS) {
    *step = 2;
    RegCloseKey(*key);
    *key = nullptr;
  }
  return static_cast<DWORD>(e);
}

DWORD WriteBootExecute(HKEY key, const std::vector<std::string>& entries) {
  std::vector<char> data = MultiStringJoin(entries);
  return static_cast<DWORD>(RegSetValueExA(key, kBootExecute, 0, REG_MULTI_SZ,
                                           reinterpret_cast<const BYTE*>(data.data()),
                                           static_cast<DWORD>(data.size())));
}

// The count in used leaves out the terminator, so the next piece overwrites it. With size 4096 and
// 4090 used, five characters just fit and six are refused with nothing written.
bool Append(char* out, u32 size, u32* used, const char* text) {
  size_t n = std::strlen(text);
  if (*used + n + 1 > size) return false;
  std::memcpy(out + *used, text, n + 1);
  *used += static_cast<u32>(n);
  return true;
}

bool AppendQuoted(char* out, u32 size, u32* used, const char* key, const char* value) {
  return Append(out, size, used, key) && Append(out, size, used, "\"") &&
         Append(out, size, used, value) && Append(out, size, used, "\"");
}

// The anti-virus file name: "QRMSYS", two characters, ".DAT". A name from the disk
// that holds a path separator never becomes part of a path.
bool IsAvFileName(const char* name) {
  if (!name || std::strpbrk(name, "\\/:")) return false;
  size_t n = std::strlen(name);
  // The shortest match, QRMSYS.DAT, has ten characters. This also guarantees that name[6] and
  // name[7] exist when RemoveAvDataFilesOnPartition picks them out.
  if (n < 10) return false;
  std::string upper;
  for (size_t i = 0; i < n; ++i)
    upper.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(name[i]))));
  if (upper.compare(0, 6, "QRMSYS") != 0) return false;
  // The first six characters hold no dot, so it can only stand at 6, 7 or 8, which allows none,
  // one or two characters in between. QRMSYSABC.DAT has it at 9 and is refused.
  size_t dot = upper.find('.');
  return dot != std::string::npos && dot <= 8 && upper.compare(dot + 1, 3, "DAT") == 0;
}
}  // namespace

bool IsAvDataFileName(const char* name) { return IsAvFileName(name); }

ZKSTATUS TestReadSector0(DISK_INFO* di) {
  DbgPrintf("\nTestReadSector0 ...");
  ZKSTATUS rc = ReadOne(di, 0);
  DbgPrintf("\nTestReadSector0 complete (zkRet == %lu)", rc);
  return rc;
}

ZKSTATUS TestReadSector(DISK_INFO* di, u32 sector) {
  DbgPrintf("\nTestReadSector ...");
  ZKSTATUS rc = ReadOne(di, sector);
  DbgPrintf("\nTestReadSector complete (zkRet == %lu)", rc);
  return rc;
}

// ---- restart ---------------------------------------------------------------------

ZKSTATUS zkReboot() {
  DbgPrintf("\nzkReboot ...\n");
  // Set before the attempt because a successful restart may leave no time afterwards; the failure
  // path below sets it back to 0.
  if (g_RebootManager) g_RebootManager->SetRebootFlag(1);
  HANDLE token = nullptr;
  // Trouble with the privilege is only logged. The restart is tried regardless, and its own error
  // decides the result.
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY, &token)) {
    DbgPrintf("\nzkReboot: OpenProcessToken error %lu", GetLastError());
  } else {
    TOKEN_PRIVILEGES tp{};
    tp.PrivilegeCount = 1;
    tp.Privileges[0].Attributes = SE_PRIVILEGE_ENABLED;
    // AdjustTokenPrivileges can report success without granting the privilege, and only
    // GetLastError tells, hence the double check.
    if (!LookupPrivilegeValueA(nullptr, SE_SHUTDOWN_NAME, &tp.Privileges[0].Luid))
      DbgPrintf("\nzkReboot: LookupPrivilegeValue error %lu", GetLastError());
    else if (!AdjustTokenPrivileges(token, FALSE, &tp, 0, nullptr, nullptr) ||
             GetLastError() != ERROR_SUCCESS)
      DbgPrintf("\nzkReboot: AdjustTokenPrivileges error %lu", GetLastError());
    CloseHandle(token);
  }

  // The debug log is closed first: a restart that works ends the process.
  std::string logPath;
  DEBUG_FILE* log = g_dbgMgr ? g_dbgMgr->GetDebugLog() : nullptr;
  if (log && log->IsOpen()) {
    // The path is copied before the close, so that the same log can be reopened if the restart
    // fails.
    logPath = log->GetPath();
    log->Close();
  }
  bool ok;
  DWORD error;
  if (ntUseNativeShutdown()) {
    NTSTATUS st = NtShutdownSystem(ShutdownReboot);
    ok = NT_SUCCESS(st);
    // The native call answers with an NTSTATUS. The missing privilege is turned into its Win32
    // code; other statuses go into the log as they are.
    error = st == STATUS_PRIVILEGE_NOT_HELD ? ERROR_PRIVILEGE_NOT_HELD : static_cast<DWORD>(st);
  } else {
    // ExitWindowsEx only starts the shutdown and returns, so ZK_OK means that the restart is under
    // way and the caller may still run for a while.
    ok = ExitWindowsEx(EWX_REBOOT, SHTDN_REASON_MINOR_MAINTENANCE) != 0;
    error = GetLastError();
  }
  if (ok) return ZK_OK;

  if (g_RebootManager) g_RebootManager->SetRebootFlag(0);
  // Append mode keeps what was logged before the attempt. The reopening must precede the DbgLog
  // call, or the error would be missing from the file.
  if (log && !logPath.empty()) log->Open(logPath.c_str(), DEBUG_FILE_APPEND);
  DbgLog(2, "\nzkReboot: Error %lu calling ExitWindowsEx.\n", error);
  if (g_dbgMgr) g_dbgMgr->Uninit();
  return 186;  // "Unable to prepare machine for reboot. Exit code %lu."
}

// ---- boot-time batch -----------------------------------------------------------------

bool IsSafeBootValue(const char* value) { return value && !std::strchr(value, '"'); }

// Builds one BootExecute line. For program boot, batch C:\b.txt, directory C:\Windows, mask 8 and
// short name P, without optional parts, it gives: autocheck boot /bat="C:\b.txt" /win="C:\Windows"
// /ver=8 /prd="P". The log, debug and /auc parts appear only when asked for.
ZKSTATUS BuildBootBatchEntry(char* out, u32 size, const char* program, const char* batchPath,
                             const char* winDir, const char* logPath, const char* debugPath,
                             bool autoConvFalse, u32 osMask, const char* shortName) {
  if (!out || size == 0) return 4;
  out[0] = 0;
  // Every value goes between quotes on a command line that runs with full rights:
  // one holding a quote could add switches of its own.
  const char* values[] = {program, batchPath, winDir, shortName};
  for (const char* v : values)
    if (!IsSafeBootValue(v)) return 4;
  if ((logPath && !IsSafeBootValue(logPath)) || (debugPath && !IsSafeBootValue(debugPath)))
    return 4;
  u32 used = 0;
  char number[16];
  std::snprintf(number, sizeof number, "%u", osMask);
  bool ok = Append(out, size, &used, "autocheck ") && Append(out, size, &used, program) &&
            AppendQuoted(out, size, &used, " /bat=", batchPath) &&
            AppendQuoted(out, size, &used, " /win=", winDir);
  if (ok && logPath) ok = AppendQuoted(out, size, &used, " /log=", logPath);
  if (ok && debugPath) ok = AppendQuoted(out, size, &used, " /dbg=", debugPath);
  if (ok && autoConvFalse) ok = Append(out, size, &used, " /auc=FALSE");
  if (ok) ok = Append(out, size, &used, " /ver=") && Append(out, size, &used, number);
  if (ok) ok = AppendQuoted(out, size, &used, " /prd=", shortName);
  // A line that ran out of room is emptied, so a caller never finds half a command in the buffer.
  if (!ok) {
    out[0] = 0;
    return 4;
  }
  return ZK_OK;
}

ZKSTATUS zkBootAndProcessBatch(const char* batchPath, const char* logPath, const char* debugPath) {
  DbgPrintf("\nzkBootAndProcessBatch ...");
  if (!batchPath) {
    DbgLog(2, "\nError no batch file name\n");
    return 958;  // "Could not open script command file."
  }
  FILE_BASE* file = nullptr;
  // The batch file is opened here just to copy it into the log; failing to open it does not stop
  // the scheduling.
  if (zkFileOpen(&file, batchPath, FILE_OPEN_READ, nullptr, nullptr, 0) != ZK_OK || !file) {
    DbgLog(2, "\nzkBootAndProcessBatch: Unable to open batch file %s for debug output", batchPath);
  } else {
    DbgLog(2, "\nzkBootAndProcessBatch: Output the batch file in case of failure in boot-mode.\n");
    DbgLog(2, "%s\n", std::string(85, '-').c_str());
    char chunk[4097];
    u32 got = 0;
    while (zkFileRead(file, chunk, 4096, &got) == ZK_OK && got > 0) {
      // Zero bytes would end the %s output early, so they are logged as spaces. The buffer has one
      // byte more than is read, for the terminator.
      for (u32 i = 0; i < got; ++i)
        if (chunk[i] == 0) chunk[i] = ' ';
      chunk[got] = 0;
      DbgLog(2, "%s", chunk);
    }
    zkFileClose(file, 0, nullptr);
  }
  // With SW_NRB set the call ends in success before the registry is touched and without a restart.
  if (SwIsSet(SW_NRB)) return ZK_OK;

  APP_CALLBACKS* host = GetAppCallbacks();
  const char* programName = host ? host->GetBootModeProgram() : nullptr;
  std::string program = Lower(programName ? programName : "");
  // The extension is cut off, so Boot.EXE becomes boot. The lower case matters too, because the
  // name is later searched for in lower-cased entries.
  size_t dot = program.find('.');
  if (dot != std::string::npos) program.resize(dot);
  const char* shortName = host ? host->GetAppShortName() : nullptr;
  char winDir[1000] = {};
  UINT n = GetWindowsDirectoryA(winDir, sizeof winDir);
  // The function returns 0 on failure and the needed size when the buffer is too small; both leave
  // the directory empty.
  if (n == 0 || n >= sizeof winDir) winDir[0] = 0;

  char entry[kBootEntrySize];
  bool autoConvFalse = !(g_EnginePreferences && g_EnginePreferences->AllowUserCancel());
  ZKSTATUS rc = BuildBootBatchEntry(entry, sizeof entry, program.c_str(), batchPath, winDir,
                                    logPath, debugPath, autoConvFalse, GetOsVersionMask(),
                                    shortName ? shortName : "");
  // An empty program name must stop here: it would be found in every string, and the loop below
  // would then drop all existing entries.
  if (rc != ZK_OK || program.empty()) {
    DbgLog(2, "\nzkBootAndProcessBatch: a path or name cannot go into the boot-time command "
              "line.\n");
    return 4;
  }

  HKEY key = nullptr;
  std::vector<std::string> entries;
  u32 step = 0;
  DWORD e = ReadBootExecute(&key, &entries, &step);
  if (e != ERROR_SUCCESS) {
    DbgLog(2, step == 1 ? "zkBootAndProcessBatch: Error %lu opening BootExecute key in registry.\n"
                        : "zkBootAndProcessBatch: Error %lu reading BootExecute key in registry.\n",
           e);
    return ConvertOsError(e);
  }
  LogMultiStringEntries(2, "\n\nBootExecute before:\r\n---------------------", entries);

  std::vector<std::string> kept;
  for (std::string& s : entries) {
    s = Lower(s);
    // An earlier line for the same program is left out, so repeated calls do not pile up. This
    // comes before the conflict tests so that words in its own paths cannot count as a conflict.
    if (Has(s, program.c_str())) continue;
    const char* line = nullptr;
    // Both words are required, because the usual "autocheck autochk *" entry is no obstacle.
    if (Has(s, "autochk") && Has(s, "/f")) {
      line = "\n\nzkBootAndProcessBatch error: chkdsk /f has been scheduled to run in boot mode.\n";
      rc = 352;  // "Unable to run because check and fix is scheduled"
    } else if (Has(s, "autoconv")) {
      line = "\n\nzkBootAndProcessBatch error: convert.exe has been scheduled to run in boot "
             "mode.\n.";
      rc = 353;  // "Unable to run because convert.exe is scheduled"
    } else if (Has(s, "autontfs")) {
      line = "\n\nzkBootAndProcessBatch error: Diskeeper has been scheduled to run in boot mode.\n";
      rc = 355;  // "Unable to run because Diskeeper is scheduled"
    } else if (Has(s, "autofat")) {
      line = "\n\nzkBootAndProcessBatch error: Diskeeper has been scheduled to run in boot mode.\n";
      rc = 354;
    }
    // A conflict returns before anything is written, so BootExecute stays as it was and no restart
    // follows.
    if (line) {
      DbgLog(2, "%s", line);
      RegCloseKey(key);
      return rc;
    }
    kept.push_back(s);
  }
  // The list runs in order, so the batch goes ahead of the disk check. This line keeps its case,
  // while the other entries are written back in lower case.
  kept.insert(kept.begin(), std::string(entry));
  e = WriteBootExecute(key, kept);
  RegCloseKey(key);
  if (e != ERROR_SUCCESS) {
    DbgLog(2, "zkBootAndProcessBatch: Error %lu writing BootExecute key in registry.\n", e);
    return ConvertOsError(e);
  }
  LogMultiStringEntries(2, "\n\nBootExecute after:\r\n---------------------", kept);
  // Reads the value again and so works on the list just stored. If it fails, the restart is not
  // attempted.
  rc = ScheduleAutochk();
  if (rc != ZK_OK) return rc;
  return zkReboot();
}

ZKSTATUS ScheduleAutochk() {
  HKEY key = nullptr;
  std::vector<std::string> entries;
  u32 step = 0;
  DWORD e = ReadBootExecute(&key, &entries, &step);
  if (e != ERROR_SUCCESS) {
    DbgLog(2, step == 1 ? "ScheduleAutochk: Error %lu opening BootExecute key in registry.\n"
                        : "ScheduleAutochk: Error %lu reading BootExecute key in registry.\n",
           e);
    return ConvertOsError(e);
  }
  LogMultiStringEntries(2, "\n\nBootExecute:\r\n---------------------", entries);
  bool found = false;
  for (std::string& s : entries) {
    s = Lower(s);
    // The asterisk is part of the test: an autochk line for particular drives does not count, and
    // the general one is then added.
    if (Has(s, "autochk *")) found = true;
  }
  ZKSTATUS rc = ZK_OK;
  if (!found) {
    // Added at the end, so the check runs after the entries already listed, including a batch that
    // zkBootAndProcessBatch put first.
    entries.emplace_back("autocheck autochk *");
    e = WriteBootExecute(key, entries);
    if (e != ERROR_SUCCESS) {
      DbgLog(2, "ScheduleAutochk: Error %lu writing BootExecute key in registry.\n", e);
      rc = ConvertOsError(e);
    } else {
      LogMultiStringEntries(2, "\n\nBootExecute (modified):\r\n---------------------", entries);
    }
  }
  RegCloseKey(key);
  return rc;
}

// ---- partitions ------------------------------------------------------------------

ZKSTATUS zkOverwritePartition(PART_INFO* pi) {
  if (!pi) return 4;
  Progress* progress = nullptr;
  // Up to 1000 sectors take two writes at most, so no progress display is made for them.
  if (pi->NumSects > 1000) {
    progress = new (std::nothrow) Progress();
    if (!progress) return 3;
    progress->SetTextById(514);  // "Overwriting data in partition"
  }
  void* buffer = nullptr;
  if (zkGetMemory(kOverwritePiece * SECTOR_SIZE, &buffer) != ZK_OK) {
    delete progress;
    return 3;
  }
  // One zeroed buffer serves all the writes.
  std::memset(buffer, 0, kOverwritePiece * SECTOR_SIZE);
  u32 handle = 0;
  ZKSTATUS rc = zkLogOpen(pi, &handle);
  if (rc == ZK_OK) {
    // Never write a volume that could not be locked.
    rc = zkLogLock(handle);
    if (rc == ZK_OK) {
      u32 total = pi->NumSects;
      for (u32 done = 0; done < total && rc == ZK_OK;) {
        // The last piece is shorter: 1500 sectors go out as 630, 630 and 240. The positions count
        // from the start of the partition, not of the disk.
        u32 count = total - done < kOverwritePiece ? total - done : kOverwritePiece;
        rc = zkLogWrite(handle, done, buffer, count);
        if (rc == 56)
          DbgLog(2, "zkOverwritePartition: sector out of range of partition boundary: "
                    "Start=%lu, Sectors=%lu.\n", done, count);
        if (rc != ZK_OK) break;
        done += count;
        // The progress result takes over rc, so a non-zero answer ends the overwriting after the
        // piece just written and is returned to the caller.
        if (progress) rc = progress->SetPosition(done, total);
      }
      // Reached after a failed write as well, but only when the lock was obtained; the close below
      // belongs to the open and happens either way.
      zkLogUnlock(handle, 0);
    }
    zkLogClose(handle);
  }
  if (progress) progress->Done();
  delete progress;
  zkFreeMemory(&buffer);
  return rc;
}

ZKSTATUS RemoveAvDataFilesOnPartition(PART_INFO* pi) {
  if (!pi) return 6;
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
  // The bound ends the walk even if a damaged directory keeps delivering entries. Normally
  // zkFileFindNext stops it with a non-zero result, which is not treated as an error afterwards.
  for (u32 guard = 0; guard < 65536 && rc == ZK_OK; ++guard) {
    if (info.name[0] == 0) break;
    // The pattern describes an 8.3 name, so the short name is preferred where the entry has one.
    const char* name = info.shortName[0] ? info.shortName : info.name;
    if (!(info.attributes & ZK_ATTR_DIRECTORY) && IsAvFileName(name)) found.emplace_back(name);
    rc = zkFileFindNext(search, &info);
  }
  zkFileFindClose(&search);
  if (found.empty()) return ZK_OK;

  FILESYSTEM_BASE* fs = nullptr;
  rc = OpenFileSystem(pi, &fs, 0, 0, nullptr);
  if (rc != ZK_OK) return rc;
  rc = fs->InitIfNeeded();
  bool tookLock = false;
  // A partition already locked by someone else is used under that lock and is not unlocked at the
  // end.
  bool locked = (pi->Flags & PI_LOG_LOCKED) != 0;
  for (const std::string& name : found) {
    if (rc != ZK_OK) break;
    DbgLog(2, "QRMSYS??.DAT File detected on %c:\n", pi->DriveLetter);
    if (!locked) {
      // Codes 27, 37 and 38 are tolerated: the file is then deleted without FILE_ENGINE_IO, and
      // the lock is tried again for the next one. Other errors end the loop.
      ZKSTATUS lr = fs->Lock();
      if (lr == ZK_OK) {
        locked = tookLock = true;
      } else if (lr != 27 && lr != 37 && lr != 38) {
        rc = lr;
        break;
      }
    }
    // The path is put together from fixed text and at most two characters of the name found.
    // QRMSYS1.DAT contributes only the 1, because name[7] is the dot.
    std::string path = "\\WLFTREE\\QRMSYS";
    if (name[6] != '.' && name[6] != ' ') path.push_back(name[6]);
    if (name[6] != '.' && name[7] && name[7] != '.' && name[7] != ' ') path.push_back(name[7]);
    path += ".DAT";
    // A failed deletion leaves rc alone, so the remaining files still get their turn.
    if (zkFileDelete(path.c_str(), pi, locked ? FILE_ENGINE_IO : 0) == ZK_OK)
      DbgLog(2, "QRMSYS??.DAT File removed\n");
  }
  if (tookLock) fs->Unlock(0);
  CloseFileSystem(&fs);
  return rc;
}

ZKSTATUS zkRemoveAvDataFiles() {
  PART_INFO system{};
  char letter = 0;
  ZKSTATUS rc = ntGetSystemPartition(&system, &letter);
  if (rc == NT_ERR_NO_SYSTEM_PARTITION) return ZK_OK;
  if (rc != ZK_OK) return rc;
  // Covers the primary FAT partitions of the disk that holds the system partition, not just the
  // system partition itself. The first error ends the walk.
  for (PART_INFO* pi = system.Disk ? system.Disk->FirstPi : nullptr; pi && rc == ZK_OK;
       pi = pi->Next)
    if ((pi->Kind == PK_FAT || pi->Kind == PK_FAT32) && !(pi->Flags & PI_LOGICAL))
      rc = RemoveAvDataFilesOnPartition(pi);
  return rc;
}

// Here 119 means that the first sector carries the 55 AA signature, while ZK_OK means that it was
// readable and has none.
ZKSTATUS CheckFormattedSinceStart(PART_INFO* pi) {
  if (!pi || !pi->Disk) return 4;
  void* buffer = nullptr;
  if (zkGetMemory(SECTOR_SIZE, &buffer) != ZK_OK) return 715;
  const u8* s = static_cast<const u8*>(buffer);
  ZKSTATUS rc = phyRead(pi->Disk, pi->StartSect, buffer, 1);
  if (rc == ZK_OK && s[510] == 0x55 && s[511] == 0xAA) rc = 119;
  zkFreeMemory(&buffer);
  return rc;
}

ZKSTATUS WriteMbrIfMissing(DISK_INFO* di, u32* written) {
  if (written) *written = 0;
  if (!di) return 4;
  void* buffer = nullptr;
  if (zkGetMemory(SECTOR_SIZE, &buffer) != ZK_OK) return 715;
  u8* s = static_cast<u8*>(buffer);
  ZKSTATUS rc = phyRead(di, 0, s, 1);
  // Only the signature decides. When it is absent the whole sector is replaced, partition table
  // included.
  if (rc == ZK_OK && !(s[510] == 0x55 && s[511] == 0xAA)) {
    DbgLog(2, "The master boot record is missing - write it out to the disk.\n");
    std::memset(s, 0, SECTOR_SIZE);
    // Anything but exactly one sector from the resource is discarded, which leaves zeros plus the
    // signature: an empty partition table without boot code.
    if (GetResourceSection("LANGSPECIFIC", "MBR", s, SECTOR_SIZE) != static_cast<s32>(SECTOR_SIZE))
      std::memset(s, 0, SECTOR_SIZE);
    s[510] = 0x55;
    s[511] = 0xAA;
    rc = phyWrite(di, 0, s, 1);
    if (rc == ZK_OK && written) *written = 1;
  }
  zkFreeMemory(&buffer);
  return rc;
}

// Mode 0 rounds down, 2 to the nearer boundary, other values up. With 16065 sectors per cylinder,
// sector 20000 lies 3935 past 16065, so modes 0 and 2 give 16065 and mode 1 gives 32130.
u32 RoundSectorToCylinder(const DISK_INFO* di, u32 sector, u32 mode) {
  if (!di) return sector;
  u32 c = static_cast<u32>(di->Heads) * di->SectorsPerTrack;
  if (c == 0) return sector;
  u32 r = sector % c;
  if (r == 0) return sector;
  u64 down = sector - r;
  u64 up = down + c;
  if (mode == 0 || (mode == 2 && r < c / 2)) return static_cast<u32>(down);
  // A boundary above the 32-bit range cannot be returned, so the lower one is used in its place.
  return up > 0xFFFFFFFFull ? static_cast<u32>(down) : static_cast<u32>(up);
}

// Numbers the primary records 0 to 3 in list order and writes each to the matching entry of sector
// 0, so entries may change places. Logical records and free areas take no number.
ZKSTATUS RewritePrimaryEntries(DISK_INFO* di) {
  if (!di) return 4;
  u8 slot = 0;
  ZKSTATUS rc = ZK_OK;
  for (PART_INFO* pi = di->FirstPi; pi && rc == ZK_OK; pi = pi->Next) {
    if ((pi->Flags & PI_LOGICAL) || pi->Kind == PK_FREE) continue;
    if (slot > 3) return 4;
    pi->Slot = slot;
    pi->TableSect = 0;
    // The entry takes the last sector inclusive: a start of 63 with 16002 sectors ends at 16064.
    rc = WritePartitionTableEntry(di, 0, slot, pi->StartSect, pi->StartSect + pi->NumSects - 1,
                                  (pi->Flags & PI_ACTIVE) ? 0x80 : 0, pi->Type);
    ++slot;
  }
  // Entries beyond the renumbered ones would repeat a partition: clear them.
  for (u8 s = slot; s < 4 && rc == ZK_OK; ++s) rc = WritePartitionTableEntry(di, 0, s, 0, 0, 0, 0);
  return rc;
}

// ---- small Windows queries ---------------------------------------------------------

u32 zkGetLaunchPath(char* buffer, u32 size) {
  if (!buffer || size == 0) return 0;
  // A path that does not fit returns the buffer size, so equality is treated as a failure as well.
  DWORD n = GetModuleFileNameA(nullptr, buffer, size);
  if (n == 0 || n >= size) {
    buffer[0] = 0;
  } else {
    char* cut = std::strrchr(buffer, '\\');
    if (cut)
      cut[1] = 0;
    else
      buffer[0] = 0;
  }
  DbgPrintf("\nzkGetLaunchPath == %s", buffer);
  return static_cast<u32>(std::strlen(buffer));
}

bool DriveIsLocal(char letter) {
  char root[4] = {letter, ':', '\\', 0};
  UINT type = GetDriveTypeA(root);
  DbgPrintf("DriveIsLocal: %c: %d\n", letter, type);
  // Removable drives count as local; network, optical and RAM drives do not.
  return type == DRIVE_FIXED || type == DRIVE_REMOVABLE;
}

ZKSTATUS Letter2SerialNum(char letter, u32* serial) {
  char root[4] = {letter, ':', '\\', 0};
  DWORD value = 0;
  if (GetVolumeInformationA(root, nullptr, 0, &value, nullptr, nullptr, nullptr, 0)) {
    DbgPrintf("Letter2SerialNum: Drive %c: Serial Number %08lX\n", letter, value);
    if (serial) *serial = value;
    return ZK_OK;
  }
  // Fetched before the log call, which could change the thread's last error.
  DWORD e = GetLastError();
  DbgPrintf("Letter2SerialNum: Drive %c: Win32 Error %lu\n", letter, e);
  if (serial) *serial = 0;
  return ConvertOsError(e);
}

// ---- reboot-manager glue -----------------------------------------------------------

bool zkIsRebootNeeded() { return g_RebootManager && g_RebootManager->HasEntries(); }

// Pending entries and the reboot flag go with the old object. If the new one cannot be allocated
// the pointer is null, which the functions around it accept.
void zkResetRebootManager() {
  delete g_RebootManager;
  g_RebootManager = new (std::nothrow) REBOOT_MANAGER();
}

u32 zkGetRebootFlag() { return g_RebootManager ? g_RebootManager->GetRebootFlag() : 0; }

void zkSetRebootFlag(u32 value) {
  if (g_RebootManager) g_RebootManager->SetRebootFlag(value);
}

// The return value is the system mask in both cases and does not tell whether a restart was noted.
// On the NT family that happens only with bit 0 of options set.
u32 zkFlagRebootNeeded(u32 options) {
  u32 mask = GetOsVersionMask();
  if ((mask & OS_MASK_NT_FAMILY) && !(options & 1)) return mask;
  if (g_RebootManager) g_RebootManager->PartitionUnsafe(1, 1, 0);
  return mask;
}
