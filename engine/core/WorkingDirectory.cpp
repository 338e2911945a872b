// The engine's working directory: the default one and the one set.
#include <cstdio>
#include <cstring>

#include "engine/core/DbgMgr.h"
#include "engine/core/Engine.h"
#include "engine/core/Switches.h"
#include "engine/fileaccess/FileAccess.h"
#include "platform/System.h"

namespace {

// Holds the one directory path the engine works in, stored with a closing backslash.
// enSetWorkingDirectory stores the caller's path or, given null, a default built under the Windows
// directory. enGetWorkingDirectory copies it out and first sets that default when no set has
// succeeded yet.
constexpr u32 kPathMax = 260;
constexpr u32 kAttrDirectory = 0x10;

char s_workingDirectory[kPathMax + 1] = {};
// Becomes 1 only after a successful set and is not cleared again.
u32 s_workingDirectorySet = 0;

// size is the whole buffer, terminator included. When the text does not fit, dest stays unchanged.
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

}  // namespace

ZKSTATUS GetDefaultWorkingDirectory(char* dest, u32 size) {
  char path[kPathMax + 8] = {};
  char shortPath[kPathMax + 8] = {};
  u32 attributes = 0;
  // Each step runs only if the one before succeeded. The backslash test matters for a root such as
  // C:\, which already ends in one.
  bool ok = GetWindowsDirectoryA(path, kPathMax) != 0 &&
            GetShortPathNameA(path, shortPath, kPathMax) != 0 &&
            (EndsInBackslash(shortPath) || AppendText(shortPath, kPathMax, "\\")) &&
            AppendText(shortPath, kPathMax, "TEMP");
  // An existing directory is used as it is; otherwise the result of the create call decides.
  if (ok && !(zkFileGetAttributes(shortPath, &attributes, nullptr, 0) == ZK_OK &&
              (attributes & kAttrDirectory)))
    ok = zkFileCreateDirectory(shortPath, nullptr, 0) == ZK_OK;
  // The caller's size is checked last, against the full path with its backslash and terminator.
  ok = ok && AppendText(shortPath, kPathMax, "\\") && std::strlen(shortPath) + 1 <= size;
  if (!ok) {
    if (dest && size) dest[0] = '\0';
    return ZK_UNABLE_DETERMINE_DEFAULT_WORKING_DIRECTORY;
  }
  std::memcpy(dest, shortPath, std::strlen(shortPath) + 1);
  return ZK_OK;
}

ZKSTATUS enSetWorkingDirectory(const char* path) {
  char text[kPathMax + 1] = {};
  if (path) {
    // The 2 reserves the backslash and terminator: 259 characters is the longest path accepted, so
    // the append further down has room.
    if (std::strlen(path) + 2 > sizeof text) {
      s_workingDirectory[0] = '\0';
      return ZK_UNABLE_DETERMINE_DEFAULT_WORKING_DIRECTORY;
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
  // A failure leaves it empty: 180 below.
  if (!s_workingDirectorySet) (void)enSetWorkingDirectory(nullptr);
  size_t n = std::strlen(s_workingDirectory);
  // n is 0 when no directory could be stored. On failure dest is left untouched.
  if (dest && n > 0 && n + 1 <= size) {
    std::memcpy(dest, s_workingDirectory, n + 1);
    return ZK_OK;
  }
  DbgPrintf("\nenGetWorkingDirectory:  bWorkingDirectory(%d), WorkingDirectory(%s), ulSize(%lu)",
            s_workingDirectorySet, s_workingDirectorySet ? s_workingDirectory : "none", size);
  return ZK_UNABLE_GET_ENGINES_WORKING_DIRECTORY;
}
