// The boot-time batch: the BootExecute entry that runs a batch through autocheck
// at the next start, and the scheduled autochk.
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
// Puts a command line at the head of the Session Manager's BootExecute value so that a batch runs
// at the next start, then restarts the machine. zkBootAndProcessBatch copies the batch into the
// debug log, has BuildBootBatchEntry compose the line, reads the value, drops earlier entries of
// the same program and gives up when a conflicting job is already scheduled. Once the new list is
// written, ScheduleAutochk reads the value again and adds the standard autochk entry if it is
// missing; the restart comes last. Both share ReadBootExecute and WriteBootExecute, and close the
// key themselves after a successful read.
constexpr const char* kSessionManager = "SYSTEM\\CurrentControlSet\\Control\\Session Manager";
constexpr const char* kBootExecute = "BootExecute";
constexpr u32 kBootEntrySize = 4096;

std::string Lower(std::string s) {
  // tolower is undefined for negative values, so bytes of 0x80 and above go through unsigned char
  // first.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

bool Has(const std::string& s, const char* what) { return s.find(what) != std::string::npos; }

// Opens the BootExecute key and reads the value. 0, or the Windows error; *step is
// 1 when the open failed, 2 when the read did.
DWORD ReadBootExecute(HKEY* key, std::vector<std::string>* entries, u32* step) {
  LSTATUS e = RegOpenKeyExA(HKEY_LOCAL_MACHINE, kSessionManager, 0, KEY_ALL_ACCESS, key);
  if (e != ERROR_SUCCESS) {
    *step = 1;
    return static_cast<DWORD>(e);
  }
  DWORD type = 0, size = 0;
  // The first query passes no buffer and yields just the size; the second fetches the data. A
  // value that grew in between makes the second fail with ERROR_MORE_DATA, which is reported as
  // step 2.
  e = RegQueryValueExA(*key, kBootExecute, nullptr, &type, nullptr, &size);
  std::vector<char> data;
  if (e == ERROR_SUCCESS) {
    // Two zero bytes beyond the stored size keep the buffer non-null for an empty value and
    // terminated when the stored text lacks its closing zeros.
    data.assign(size + 2, 0);
    DWORD got = size;
    e = RegQueryValueExA(*key, kBootExecute, nullptr, &type,
                         reinterpret_cast<LPBYTE>(data.data()), &got);
    if (e == ERROR_SUCCESS) *entries = MultiStringEntries(data.data(), got);
  }
  // On failure the key is closed and nulled here, so a caller closes it only after a return of 0.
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

bool Append(char* out, u32 size, u32* used, const char* text) {
  size_t n = std::strlen(text);
  // One byte is kept for the terminator, which *used does not count, so the next piece overwrites
  // it. With size 10 and 4 used, five characters fit (4 + 5 + 1 = 10) and six do not; a refused
  // piece leaves the buffer as it was.
  if (*used + n + 1 > size) return false;
  std::memcpy(out + *used, text, n + 1);
  *used += static_cast<u32>(n);
  return true;
}

bool AppendQuoted(char* out, u32 size, u32* used, const char* key, const char* value) {
  return Append(out, size, used, key) && Append(out, size, used, "\"") &&
         Append(out, size, used, value) && Append(out, size, used, "\"");
}


}  // namespace

// Null is refused like a quote, so this doubles as the presence check for the required values; an
// empty string passes.
bool IsSafeBootValue(const char* value) { return value && !std::strchr(value, '"'); }

// Composes the line from left to right, each step running only while the earlier ones fitted.
// Program abc, batch c:\b.txt, Windows directory c:\win, mask 4, short name X and no optional part
// give: autocheck abc /bat="c:\b.txt" /win="c:\win" /ver=4 /prd="X". A null log or debug path
// leaves its switch out, and a line that does not fit yields ZK_BAD_PARAMETER with an empty buffer
// rather than a cut command.
ZKSTATUS BuildBootBatchEntry(char* out, u32 size, const char* program, const char* batchPath,
                             const char* winDir, const char* logPath, const char* debugPath,
                             bool autoConvFalse, u32 osMask, const char* shortName) {
  if (!out || size == 0) return ZK_BAD_PARAMETER;
  out[0] = 0;
  // Every value goes between quotes on a command line that runs with full rights:
  // one holding a quote could add switches of its own.
  const char* values[] = {program, batchPath, winDir, shortName};
  for (const char* v : values)
    if (!IsSafeBootValue(v)) return ZK_BAD_PARAMETER;
  if ((logPath && !IsSafeBootValue(logPath)) || (debugPath && !IsSafeBootValue(debugPath)))
    return ZK_BAD_PARAMETER;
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
  if (!ok) {
    out[0] = 0;
    return ZK_BAD_PARAMETER;
  }
  return ZK_OK;
}

ZKSTATUS zkBootAndProcessBatch(const char* batchPath, const char* logPath, const char* debugPath) {
  DbgPrintf("\nzkBootAndProcessBatch ...");
  if (!batchPath) {
    DbgLog(2, "\nError no batch file name\n");
    return ZK_SCRIPT_FILE_OPEN;
  }
  FILE_BASE* file = nullptr;
  // Failing to open the batch is logged but does not stop the scheduling: this read serves the log
  // alone.
  if (zkFileOpen(&file, batchPath, FILE_OPEN_READ, nullptr, nullptr, 0) != ZK_OK || !file) {
    DbgLog(2, "\nzkBootAndProcessBatch: Unable to open batch file %s for debug output", batchPath);
  } else {
    DbgLog(2, "\nzkBootAndProcessBatch: Output the batch file in case of failure in boot-mode.\n");
    DbgLog(2, "%s\n", std::string(85, '-').c_str());
    char chunk[4097];
    u32 got = 0;
    while (zkFileRead(file, chunk, 4096, &got) == ZK_OK && got > 0) {
      // The chunk is logged as a C string, so a zero byte inside it would hide the rest; zeros
      // become spaces and the 4097th byte has room for the terminator.
      for (u32 i = 0; i < got; ++i)
        if (chunk[i] == 0) chunk[i] = ' ';
      chunk[got] = 0;
      DbgLog(2, "%s", chunk);
    }
    (void)zkFileClose(file, 0, nullptr);  // read only: nothing to write back
  }
  // With this switch set the call ends after the log output, with the registry untouched and no
  // restart.
  if (SwIsSet(SW_NRB)) return ZK_OK;

  APP_CALLBACKS* host = GetAppCallbacks();
  const char* programName = host ? host->GetBootModeProgram() : nullptr;
  std::string program = Lower(programName ? programName : "");
  // The name is cut at its first dot, so Tool.exe becomes tool; this lower-case form is also what
  // the existing entries are searched for below.
  size_t dot = program.find('.');
  if (dot != std::string::npos) program.resize(dot);
  const char* shortName = host ? host->GetAppShortName() : nullptr;
  char winDir[1000] = {};
  UINT n = GetWindowsDirectoryA(winDir, sizeof winDir);
  // A return of at least the buffer size is the length needed, not a copied path, so it is treated
  // like a failure and the directory is passed as empty.
  if (n == 0 || n >= sizeof winDir) winDir[0] = 0;

  char entry[kBootEntrySize];
  // Missing preferences count as cancelling not allowed, which adds /auc=FALSE.
  bool autoConvFalse = !(g_EnginePreferences && g_EnginePreferences->AllowUserCancel());
  ZKSTATUS rc = BuildBootBatchEntry(entry, sizeof entry, program.c_str(), batchPath, winDir,
                                    logPath, debugPath, autoConvFalse, GetOsVersionMask(),
                                    shortName ? shortName : "");
  // An empty program name must stop here: every string contains the empty string, so the loop
  // below would drop each existing entry as its own.
  if (rc != ZK_OK || program.empty()) {
    DbgLog(2, "\nzkBootAndProcessBatch: a path or name cannot go into the boot-time command "
              "line.\n");
    return ZK_BAD_PARAMETER;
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
    // Leaving out the program's earlier entries keeps repeated calls from piling up. The test
    // comes before the conflict checks, so such an entry does not count as a conflict.
    if (Has(s, program.c_str())) continue;
    const char* line = nullptr;
    // A plain "autocheck autochk *" lacks /f and is kept, while an autochk entry with /f ends the
    // call. Nothing has been written at this point, so a conflict leaves the value as it was.
    if (Has(s, "autochk") && Has(s, "/f")) {
      line = "\n\nzkBootAndProcessBatch error: chkdsk /f has been scheduled to run in boot mode.\n";
      rc = ZK_UNABLE_RUN_BECAUSE_CHECK_FIX;
    } else if (Has(s, "autoconv")) {
      line = "\n\nzkBootAndProcessBatch error: convert.exe has been scheduled to run in boot "
             "mode.\n.";
      rc = ZK_UNABLE_RUN_BECAUSE_CONVERT_EXE;
    } else if (Has(s, "autontfs")) {
      line = "\n\nzkBootAndProcessBatch error: Diskeeper has been scheduled to run in boot mode.\n";
      rc = ZK_UNABLE_RUN_BECAUSE_DISKEEPER_NTFS;  // "Unable to run because Diskeeper is scheduled"
    } else if (Has(s, "autofat")) {
      line = "\n\nzkBootAndProcessBatch error: Diskeeper has been scheduled to run in boot mode.\n";
      rc = ZK_UNABLE_RUN_BECAUSE_DISKEEPER_FAT;
    }
    if (line) {
      DbgLog(2, "%s", line);
      RegCloseKey(key);
      return rc;
    }
    kept.push_back(s);
  }
  // BootExecute is worked through in order, so the batch goes ahead of the kept entries.
  kept.insert(kept.begin(), std::string(entry));
  e = WriteBootExecute(key, kept);
  RegCloseKey(key);
  if (e != ERROR_SUCCESS) {
    DbgLog(2, "zkBootAndProcessBatch: Error %lu writing BootExecute key in registry.\n", e);
    return ConvertOsError(e);
  }
  LogMultiStringEntries(2, "\n\nBootExecute after:\r\n---------------------", kept);
  // Must follow the write, because it reads the value afresh and adds to what it finds there. An
  // error from it returns before the restart.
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
    // The search is case-sensitive, hence the lower-casing just before it.
    if (Has(s, "autochk *")) found = true;
  }
  ZKSTATUS rc = ZK_OK;
  if (!found) {
    // Added at the end, so a batch entry placed first by zkBootAndProcessBatch stays ahead of it.
    // When a matching entry was found, the value is not written at all.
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
