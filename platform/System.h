// Program and system paths, debugger output and the user's locale.
//
// The Windows directory is "windows" inside the state directory, reported on the
// drive letter that holds it; with the default Z=/ it is
// "Z:\home\me\.local\state\zkaccess\windows". It is created at first use; the
// system directory is its "system32". Paths are reported with backslashes.
#pragma once
#include "platform/WinTypes.h"

// Length copied (without the NUL); when the buffer is too small, the size needed
// (with the NUL) and nothing copied; 0 on failure.
UINT GetWindowsDirectoryA(LPSTR buffer, UINT size);
UINT GetSystemDirectoryA(LPSTR buffer, UINT size);
// Long names are their own short names here: the path comes back unchanged when it
// exists (ERROR_FILE_NOT_FOUND / ERROR_PATH_NOT_FOUND when not).
DWORD GetShortPathNameA(LPCSTR longPath, LPSTR shortPath, DWORD size);
// The program's own path as a Windows path on its drive letter (module must be null);
// truncated to size - 1 characters with ERROR_INSUFFICIENT_BUFFER when too long.
DWORD GetModuleFileNameA(HMODULE module, LPSTR buffer, DWORD size);
// Writes nowhere, unless ZK_DEBUG_OUTPUT=1 sends it to stderr.
void OutputDebugStringA(LPCSTR text);

constexpr LCID LOCALE_USER_DEFAULT = 0x0400;
constexpr LCID LOCALE_SYSTEM_DEFAULT = 0x0800;
constexpr LCTYPE LOCALE_SDECIMAL = 0x000E;
constexpr LCTYPE LOCALE_STHOUSAND = 0x000F;
// LOCALE_SDECIMAL and LOCALE_STHOUSAND from the C locale in force; other types fail
// with ERROR_INVALID_PARAMETER. A size of 0 asks for the size needed (with the NUL).
int GetLocaleInfoA(LCID locale, LCTYPE type, LPSTR data, int size);
