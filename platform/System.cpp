// Windows and program paths, debugger output, locale.
#include "platform/System.h"

#include <cerrno>
#include <climits>
#include <clocale>
#include <cstring>
#include <string>

#include <sys/stat.h>
#include <unistd.h>

#include "platform/Config.h"
#include "platform/WinError.h"

namespace {

// Creates each prefix in turn: "/a/b" gives "/a", then "/a/b". Searching from pos + 1 steps over
// the leading slash. Results of mkdir are not checked, since an existing directory also makes it
// fail.
void MakeDirs(const std::string& dir) {
  std::string cur;
  std::size_t pos = 0;
  while (pos != std::string::npos) {
    pos = dir.find('/', pos + 1);
    cur = dir.substr(0, pos);
    if (!cur.empty()) mkdir(cur.c_str(), 0755);
  }
}

// Copies text the way the directory calls answer: the length without the NUL, or
// the size needed with the NUL when the buffer is too small.
UINT Answer(const std::string& text, LPSTR buffer, UINT size) {
  // Equality counts as too small because the NUL needs a place: 10 characters need a size of 11.
  if (!buffer || size <= text.size()) return static_cast<UINT>(text.size() + 1);
  std::memcpy(buffer, text.c_str(), text.size() + 1);
  return static_cast<UINT>(text.size());
}

// The directory is created before its path is converted and answered, so even a call that just
// asks for the size creates it.
UINT HostDirectory(const std::string& hostDir, LPSTR buffer, UINT size) {
  MakeDirs(hostDir);
  std::string win;
  if (!platform::HostToWindowsPath(hostDir, win)) {
    SetLastError(ERROR_PATH_NOT_FOUND);
    return 0;
  }
  return Answer(win, buffer, size);
}

}  // namespace

UINT GetWindowsDirectoryA(LPSTR buffer, UINT size) {
  return HostDirectory(platform::GetConfig().stateDir + "/windows", buffer, size);
}

// MakeDirs creates the parent "windows" on the way, so this does not depend on an earlier
// GetWindowsDirectoryA call.
UINT GetSystemDirectoryA(LPSTR buffer, UINT size) {
  return HostDirectory(platform::GetConfig().stateDir + "/windows/system32", buffer, size);
}

DWORD GetShortPathNameA(LPCSTR longPath, LPSTR shortPath, DWORD size) {
  if (!longPath) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  std::string host;
  if (!platform::WindowsToHostPath(longPath, host)) host = longPath;  // a host path as given
  struct stat st;
  // The host path serves just this existence check; the answer below is built from the caller's
  // own text.
  if (stat(host.c_str(), &st) != 0) {
    SetLastError(errno == ENOENT ? ERROR_FILE_NOT_FOUND : ERROR_PATH_NOT_FOUND);
    return 0;
  }
  std::string text = longPath;
  if (!shortPath || size <= text.size()) return static_cast<DWORD>(text.size() + 1);
  std::memmove(shortPath, text.c_str(), text.size() + 1);  // may be the same buffer
  return static_cast<DWORD>(text.size());
}

DWORD GetModuleFileNameA(HMODULE module, LPSTR buffer, DWORD size) {
  // Refusing a size of 0 here also keeps size - 1 from wrapping in the truncation below.
  if (module || !buffer || size == 0) {
    SetLastError(module ? ERROR_MOD_NOT_FOUND : ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  char exe[PATH_MAX];
  // readlink adds no NUL, so the string is built from the returned length n.
  ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
  std::string win;
  if (n <= 0 || !platform::HostToWindowsPath(std::string(exe, static_cast<std::size_t>(n)), win)) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return 0;
  }
  // A path of exactly size characters is also cut: 20 characters with a size of 20 give 19 and a
  // NUL. Returning size itself marks the cut, since a full copy returns less.
  if (win.size() >= size) {
    std::memcpy(buffer, win.data(), size - 1);
    buffer[size - 1] = 0;
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return size;
  }
  std::memcpy(buffer, win.c_str(), win.size() + 1);
  return static_cast<DWORD>(win.size());
}

void OutputDebugStringA(LPCSTR text) {
  if (!text || !platform::GetConfig().debugOutput) return;
  std::size_t len = std::strlen(text), done = 0;
  // write may take just part of the text, so the loop goes on from done; an interrupted call is
  // retried and any other failure drops the rest.
  while (done < len) {
    ssize_t n = write(2, text + done, len - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
}

int GetLocaleInfoA(LCID, LCTYPE type, LPSTR data, int size) {
  const lconv* lc = std::localeconv();
  std::string text;
  if (type == LOCALE_SDECIMAL) {
    text = (lc && lc->decimal_point && *lc->decimal_point) ? lc->decimal_point : ".";
  } else if (type == LOCALE_STHOUSAND) {
    // The "C" locale has an empty thousands separator, so a program that never calls setlocale
    // gets "," here.
    text = (lc && lc->thousands_sep && *lc->thousands_sep) ? lc->thousands_sep : ",";
  } else {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  // Counts the NUL, so "." needs 2; success returns this same count, unlike the path calls above.
  int need = static_cast<int>(text.size() + 1);
  if (size == 0) return need;
  if (!data || size < need) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  std::memcpy(data, text.c_str(), text.size() + 1);
  return need;
}
