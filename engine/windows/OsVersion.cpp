// Windows version mask.
#include "engine/windows/OsVersion.h"

#include "platform/Version.h"

u32 OsVersionMaskOf(u32 platformId, u32 major, u32 minor, const char* csd) {
  if (platformId == VER_PLATFORM_WIN32_NT) {
    switch (major) {
      case 3: return 0x10000;
      case 4: return 0x20000;
      case 5: return minor == 0 ? 0x40000 : 0x80000;
      case 6: return 0x100000;
      default: return 0;
    }
  }
  if (platformId == VER_PLATFORM_WIN32_WINDOWS) {
    if (major != 4) return 0;
    // The higher minor must be tested first: 90 gives 0x800, while 10 falls through to 0x400.
    if (minor >= 90) return 0x800;
    if (minor >= 1) return 0x400;
    // A service release shows in the CSD text (" A", " B", " C").
    if (csd && (csd[0] > 'A' || (csd[0] && csd[1] > 'A'))) return 0x200;
    return 0x100;
  }
  // Any other platform: the Windows major and minor numbers alone.
  switch (major) {
    case 3: return minor < 3 ? 1 : 2;
    case 4: return 4;
    case 5: return 8;
    case 7: return minor < 10 ? 32 : 64;
    default: return 16;
  }
}

u32 GetOsVersionMask() {
  OSVERSIONINFOA info{};
  info.dwOSVersionInfoSize = sizeof info;
  if (!GetVersionExA(&info)) return 0;
  return OsVersionMaskOf(info.dwPlatformId, info.dwMajorVersion, info.dwMinorVersion,
                         info.szCSDVersion);
}

u32 IsWin2000OrLater() { return GetOsVersionMask() & OS_MASK_WIN2000_ON; }
u32 IsWinXpOrLater() { return GetOsVersionMask() & OS_MASK_WINXP_ON; }
u32 IsWin6OrLater() { return GetOsVersionMask() & OS_MASK_WIN6; }
u32 zkIsWindowsHost() { return 1; }
