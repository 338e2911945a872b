#include "platform/Drives.h"

#include <cctype>
#include <climits>
#include <unistd.h>

#include "platform/Config.h"

DWORD GetLogicalDrives() {
  DWORD mask = 0;
  for (const auto& d : platform::GetConfig().drives) mask |= 1u << (d.letter - 'A');
  return mask;
}

UINT GetDriveTypeA(LPCSTR rootPath) {
  char letter;
  if (!rootPath) {
    char buf[PATH_MAX];
    std::string win;
    if (!getcwd(buf, sizeof buf) || !platform::HostToWindowsPath(buf, win)) return DRIVE_NO_ROOT_DIR;
    letter = win[0];
  } else {
    std::string r = rootPath;
    bool rootForm = r.size() >= 2 && r[1] == ':' &&
                    (r.size() == 2 || (r.size() == 3 && (r[2] == '\\' || r[2] == '/')));
    if (!rootForm || !std::isalpha(static_cast<unsigned char>(r[0]))) return DRIVE_NO_ROOT_DIR;
    letter = static_cast<char>(std::toupper(static_cast<unsigned char>(r[0])));
  }
  for (const auto& d : platform::GetConfig().drives) {
    if (d.letter == letter) return DRIVE_REMOTE;
  }
  return DRIVE_NO_ROOT_DIR;
}
