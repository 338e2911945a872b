// Restart and the reboot-manager glue of the engine library.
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

// Restarts the machine and gives the rest of the engine access to the reboot manager. A restart
// sets the manager's flag, enables the shutdown privilege, closes the debug log and then asks
// Windows to shut down; if that call fails, the flag is taken back and the log reopened for one
// failure line. The small functions after it read or change the same global g_RebootManager and
// treat a null one as no reboot pending, since its allocation may fail.
ZKSTATUS zkReboot() {
  DbgPrintf("\nzkReboot ...\n");
  if (g_RebootManager) g_RebootManager->SetRebootFlag(1);
  HANDLE token = nullptr;
  // Trouble with the token or the privilege is only logged. The shutdown call below still runs,
  // and its own status decides the outcome.
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY, &token)) {
    DbgPrintf("\nzkReboot: OpenProcessToken error %lu", GetLastError());
  } else {
    TOKEN_PRIVILEGES tp{};
    tp.PrivilegeCount = 1;
    tp.Privileges[0].Attributes = SE_PRIVILEGE_ENABLED;
    // AdjustTokenPrivileges can succeed without granting the privilege, with the reason left in
    // GetLastError; that is why the last error is tested as well as the result.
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
    // Kept before the close, so that a failed restart can reopen the same log in append mode.
    logPath = log->GetPath();
    (void)log->Close();  // best effort: the restart goes on
  }
  bool ok;
  DWORD error;
  if (ntUseNativeShutdown()) {
    NTSTATUS st = NtShutdownSystem(ShutdownReboot);
    ok = NT_SUCCESS(st);
    error = st == STATUS_PRIVILEGE_NOT_HELD ? ERROR_PRIVILEGE_NOT_HELD : static_cast<DWORD>(st);
  } else {
    ok = ExitWindowsEx(EWX_REBOOT, SHTDN_REASON_MINOR_MAINTENANCE) != 0;
    error = GetLastError();
  }
  if (ok) return ZK_OK;

  if (g_RebootManager) g_RebootManager->SetRebootFlag(0);
  // Best effort: only for the failure line.
  if (log && !logPath.empty()) (void)log->Open(logPath.c_str(), DEBUG_FILE_APPEND);
  DbgLog(2, "\nzkReboot: Error %lu calling ExitWindowsEx.\n", error);
  // After a failed restart the debug manager is shut down too, so the failure line has to be
  // written before this.
  if (g_dbgMgr) g_dbgMgr->Uninit();
  return ZK_UNABLE_PREPARE_MACHINE_REBOOT_EXIT;
}


bool zkIsRebootNeeded() { return g_RebootManager && g_RebootManager->HasEntries(); }

void zkResetRebootManager() {
  delete g_RebootManager;
  g_RebootManager = new (std::nothrow) REBOOT_MANAGER();
}

u32 zkGetRebootFlag() { return g_RebootManager ? g_RebootManager->GetRebootFlag() : 0; }

void zkSetRebootFlag(u32 value) {
  if (g_RebootManager) g_RebootManager->SetRebootFlag(value);
}

u32 zkFlagRebootNeeded(u32 options) {
  u32 mask = GetOsVersionMask();
  // On the NT family the partition is marked unsafe only when bit 0 of options is set; elsewhere
  // it is marked whatever the options say. The result is the system mask in both cases, not an
  // answer on whether a reboot is needed.
  if ((mask & OS_MASK_NT_FAMILY) && !(options & 1)) return mask;
  if (g_RebootManager) g_RebootManager->PartitionUnsafe(1, 1, 0);
  return mask;
}
