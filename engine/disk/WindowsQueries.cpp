// Small Windows queries of the engine library: the launch path, whether a drive
// is local, a drive's serial number.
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

// Answers three questions by asking Windows directly: the folder the program was started from,
// whether a drive letter is a fixed or removable drive, and the serial number of its volume. The
// functions share no state and can be called in any order; the two drive queries build a root path
// such as "C:\" from the letter.
u32 zkGetLaunchPath(char* buffer, u32 size) {
  if (!buffer || size == 0) return 0;
  DWORD n = GetModuleFileNameA(nullptr, buffer, size);
  // A return equal to size means the path was cut short. Its last backslash could then name the
  // wrong folder, so the result is empty.
  if (n == 0 || n >= size) {
    buffer[0] = 0;
  } else {
    // The backslash is kept: "C:\Tools\app.exe" becomes "C:\Tools\".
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
  // Network, CD and RAM drives, and letters without a drive, all count as not local.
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
  // Read before the log call, which could change the last error.
  DWORD e = GetLastError();
  DbgPrintf("Letter2SerialNum: Drive %c: Win32 Error %lu\n", letter, e);
  if (serial) *serial = 0;
  return ConvertOsError(e);
}
