// Drive letters: the ZK_DRIVES letters are host directories that the layer reports
// as network drives (DRIVE_REMOTE). DOS device names and volumes come later.
#pragma once
#include "platform/WinTypes.h"

constexpr UINT DRIVE_UNKNOWN = 0;
constexpr UINT DRIVE_NO_ROOT_DIR = 1;
constexpr UINT DRIVE_REMOVABLE = 2;
constexpr UINT DRIVE_FIXED = 3;
constexpr UINT DRIVE_REMOTE = 4;
constexpr UINT DRIVE_CDROM = 5;
constexpr UINT DRIVE_RAMDISK = 6;

// Bit n set: drive letter 'A' + n exists.
DWORD GetLogicalDrives();
// "X:\" or "X:" (or null for the current drive, Z:); anything else DRIVE_NO_ROOT_DIR.
UINT GetDriveTypeA(LPCSTR rootPath);

// DOS device names. The mount manager is absent on this host: DefineDosDeviceA fails
// at once with ERROR_NOT_SUPPORTED (never 2 or 87, the answers that callers retry),
// and QueryDosDeviceA knows only the ZK_DRIVES letters ("X:" ->
// "\Device\HostDirectory\X"). A null name lists the mapped "X:" names. The answer is
// NUL-separated with a second NUL at the end; the count of characters stored, 0 on
// failure (ERROR_FILE_NOT_FOUND for any other name, ERROR_INSUFFICIENT_BUFFER).
constexpr DWORD DDD_RAW_TARGET_PATH = 0x1;
constexpr DWORD DDD_REMOVE_DEFINITION = 0x2;
constexpr DWORD DDD_EXACT_MATCH_ON_REMOVE = 0x4;
constexpr DWORD DDD_NO_BROADCAST_SYSTEM = 0x8;
BOOL DefineDosDeviceA(DWORD flags, LPCSTR deviceName, LPCSTR targetPath);
DWORD QueryDosDeviceA(LPCSTR deviceName, LPSTR targetPath, DWORD size);

// The volume-mount-point calls. The program binds them by name from "kernel32.dll"
// (GetProcAddress, platform/Native.h); with no mount manager each fails at once with
// ERROR_NOT_SUPPORTED.
BOOL GetVolumeNameForVolumeMountPointA(LPCSTR mountPoint, LPSTR volumeName, DWORD size);
BOOL SetVolumeMountPointA(LPCSTR mountPoint, LPCSTR volumeName);
BOOL DeleteVolumeMountPointA(LPCSTR mountPoint);
using PFN_GetVolumeNameForVolumeMountPointA = BOOL (*)(LPCSTR mountPoint, LPSTR volumeName,
                                                        DWORD size);
using PFN_SetVolumeMountPointA = BOOL (*)(LPCSTR mountPoint, LPCSTR volumeName);
using PFN_DeleteVolumeMountPointA = BOOL (*)(LPCSTR mountPoint);
