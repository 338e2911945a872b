/*
 * Answers drive-letter and DOS device queries from the configured drive list, which every lookup
 * reads afresh through GetConfig, so nothing is cached here. Letters are upper-cased before being
 * compared with that list. Calls that would define a device name or use volume mount points touch
 * no state and just set ERROR_NOT_SUPPORTED.
 */
#include "platform/Drives.h"

#include <cctype>
#include <climits>
#include <cstring>
#include <string>
#include <unistd.h>

#include "platform/Config.h"
#include "platform/WinError.h"

DWORD GetLogicalDrives() {
  DWORD mask = 0;
  // Letters must lie in 'A' to 'Z' for the shift to stay in range: 'C' sets bit 2, value 4.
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
    // Only a bare root passes: "c:" and "c:/" do, "c:\dir" does not.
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

namespace {

// "X:" (any case) of a mapped letter; 0 otherwise.
char MappedLetter(LPCSTR name) {
  // The tests run left to right and stop at the terminator, so a one-character name is never read
  // past its end.
  if (!name || !std::isalpha(static_cast<unsigned char>(name[0])) || name[1] != ':' || name[2]) {
    return 0;
  }
  char letter = static_cast<char>(std::toupper(static_cast<unsigned char>(name[0])));
  for (const auto& d : platform::GetConfig().drives) {
    if (d.letter == letter) return letter;
  }
  return 0;
}

}  // namespace

BOOL DefineDosDeviceA(DWORD, LPCSTR, LPCSTR) {
  // No mount manager: fail at once, with an answer that no caller retries.
  SetLastError(ERROR_NOT_SUPPORTED);
  return FALSE;
}

DWORD QueryDosDeviceA(LPCSTR deviceName, LPSTR targetPath, DWORD size) {
  std::string answer;
  if (deviceName) {
    char letter = MappedLetter(deviceName);
    if (!letter) {
      SetLastError(ERROR_FILE_NOT_FOUND);
      return 0;
    }
    answer = std::string("\\Device\\HostDirectory\\") + letter;
    answer += '\0';
  } else {
    for (const auto& d : platform::GetConfig().drives) {
      answer += d.letter;
      answer += ':';
      answer += '\0';
    }
  }
  // Closes the list: one device answer is 23 characters plus two NULs, 25 in all; two mapped
  // letters give 2 * 3 + 1 = 7.
  answer += '\0';
  // Nothing is copied unless the whole answer fits, both NULs included.
  if (!targetPath || size < answer.size()) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  std::memcpy(targetPath, answer.data(), answer.size());
  return static_cast<DWORD>(answer.size());
}

BOOL GetVolumeNameForVolumeMountPointA(LPCSTR, LPSTR volumeName, DWORD size) {
  if (volumeName && size) volumeName[0] = 0;
  SetLastError(ERROR_NOT_SUPPORTED);
  return FALSE;
}

BOOL SetVolumeMountPointA(LPCSTR, LPCSTR) {
  SetLastError(ERROR_NOT_SUPPORTED);
  return FALSE;
}

BOOL DeleteVolumeMountPointA(LPCSTR) {
  SetLastError(ERROR_NOT_SUPPORTED);
  return FALSE;
}
