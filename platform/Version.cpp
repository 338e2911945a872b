/*
 * Answers version queries from a fixed table instead of asking the host. The configured winver
 * picks one profile, and GetVersionExA copies its fields into the caller's structure. The size the
 * caller stores in that structure beforehand decides whether the basic or the extended form is
 * filled. The profiles are constant statics, so concurrent queries share no changing state.
 */
#include "platform/Version.h"

#include <cstring>

#include "platform/Config.h"
#include "platform/Native.h"
#include "platform/WinError.h"

namespace platform {

struct VersionProfile {
  DWORD major, minor, build;
  const char* csd;
  WORD spMajor;
  WORD suite;
  BYTE product;
};

const VersionProfile& CurrentProfile() {
  static const VersionProfile nt4{4, 0, 1381, "Service Pack 6", 6, 0, VER_NT_WORKSTATION};
  static const VersionProfile w2k{5, 0, 2195, "Service Pack 4", 4, 0, VER_NT_WORKSTATION};
  static const VersionProfile xp{5, 1, 2600, "Service Pack 3", 3, 0, VER_NT_WORKSTATION};
  // The one server profile, and the one with suite bits; both show up only in the extended form.
  static const VersionProfile s2003{5, 2, 3790, "Service Pack 2", 2,
                                    VER_SUITE_TERMINAL | VER_SUITE_SINGLEUSERTS, VER_NT_SERVER};
  static const VersionProfile vista{6, 0, 6002, "Service Pack 2", 2, 0, VER_NT_WORKSTATION};
  static const VersionProfile w7{6, 1, 7601, "Service Pack 1", 1, 0, VER_NT_WORKSTATION};
  switch (GetConfig().winver) {
    case WinVersion::Nt4: return nt4;
    case WinVersion::Win2000: return w2k;
    case WinVersion::Server2003: return s2003;
    case WinVersion::Vista: return vista;
    case WinVersion::Win7: return w7;
    // Leaves the switch for the return below, which also catches a value outside the enumeration.
    case WinVersion::Xp: break;
  }
  return xp;
}

}  // namespace platform

BOOL GetVersionExA(LPOSVERSIONINFOA info) {
  if (!info) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  DWORD size = info->dwOSVersionInfoSize;
  // Any other size is refused before a field is written, so an unset size leaves the structure
  // untouched.
  if (size != sizeof(OSVERSIONINFOA) && size != sizeof(OSVERSIONINFOEXA)) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  const auto& p = platform::CurrentProfile();
  info->dwMajorVersion = p.major;
  info->dwMinorVersion = p.minor;
  info->dwBuildNumber = p.build;
  info->dwPlatformId = VER_PLATFORM_WIN32_NT;
  // Clearing first guarantees the final NUL, as strncpy is given one byte less than the array.
  std::memset(info->szCSDVersion, 0, sizeof info->szCSDVersion);
  std::strncpy(info->szCSDVersion, p.csd, sizeof info->szCSDVersion - 1);
  if (size == sizeof(OSVERSIONINFOEXA)) {
    // The cast relies on the extended structure beginning with the same fields as the basic one.
    auto* ex = reinterpret_cast<LPOSVERSIONINFOEXA>(info);
    ex->wServicePackMajor = p.spMajor;
    ex->wServicePackMinor = 0;
    ex->wSuiteMask = p.suite;
    ex->wProductType = p.product;
    ex->wReserved = 0;
  }
  return TRUE;
}
