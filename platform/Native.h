// Routines bound at run time by name: GetModuleHandleA / LoadLibraryA give a module of
// the layer's own table ("ntdll.dll", "kernel32.dll", by file name, any case, with or
// without a directory); GetProcAddress answers the routines the layer provides and
// null (ERROR_PROC_NOT_FOUND) for those it lacks.
//
// ntdll.dll provides: RtlGetNtProductType, NtShutdownSystem (refused: the privilege is
// not held), RtlInitUnicodeString, RtlEqualUnicodeString, NtClose / ZwClose, the
// object-namespace routines below (Nt and Zw names), and
// ZwDeviceIoControlFile / NtDeviceIoControlFile (DeviceIoControl of platform/Disk.h,
// its Windows error given back as an NT status; synchronous only).
// kernel32.dll provides the volume-mount-point routines of platform/Drives.h, which
// fail at once (no mount manager).
#pragma once
#include "platform/WinTypes.h"

using NTSTATUS = LONG;
constexpr NTSTATUS STATUS_SUCCESS = 0;
constexpr NTSTATUS STATUS_NOT_IMPLEMENTED = static_cast<NTSTATUS>(0xC0000002);
constexpr NTSTATUS STATUS_INVALID_HANDLE = static_cast<NTSTATUS>(0xC0000008);
constexpr NTSTATUS STATUS_INVALID_PARAMETER = static_cast<NTSTATUS>(0xC000000D);
constexpr NTSTATUS STATUS_ACCESS_DENIED = static_cast<NTSTATUS>(0xC0000022);
constexpr NTSTATUS STATUS_OBJECT_NAME_NOT_FOUND = static_cast<NTSTATUS>(0xC0000034);
constexpr NTSTATUS STATUS_PRIVILEGE_NOT_HELD = static_cast<NTSTATUS>(0xC0000061);
constexpr NTSTATUS STATUS_UNSUCCESSFUL = static_cast<NTSTATUS>(0xC0000001);
constexpr NTSTATUS STATUS_INVALID_DEVICE_REQUEST = static_cast<NTSTATUS>(0xC0000010);
constexpr NTSTATUS STATUS_END_OF_FILE = static_cast<NTSTATUS>(0xC0000011);
constexpr NTSTATUS STATUS_BUFFER_TOO_SMALL = static_cast<NTSTATUS>(0xC0000023);
constexpr NTSTATUS STATUS_MEDIA_WRITE_PROTECTED = static_cast<NTSTATUS>(0xC00000A2);
constexpr NTSTATUS STATUS_NOT_SUPPORTED = static_cast<NTSTATUS>(0xC00000BB);
constexpr NTSTATUS STATUS_DEVICE_DATA_ERROR = static_cast<NTSTATUS>(0xC000009C);
inline bool NT_SUCCESS(NTSTATUS s) { return s >= 0; }

struct UNICODE_STRING {
  USHORT Length;         // bytes, without a terminator
  USHORT MaximumLength;  // bytes
  PWSTR Buffer;
};
using PUNICODE_STRING = UNICODE_STRING*;
using PCUNICODE_STRING = const UNICODE_STRING*;

enum NT_PRODUCT_TYPE : u32 { NtProductWinNt = 1, NtProductLanManNt = 2, NtProductServer = 3 };
using PNT_PRODUCT_TYPE = NT_PRODUCT_TYPE*;

enum SHUTDOWN_ACTION : u32 { ShutdownNoReboot = 0, ShutdownReboot = 1, ShutdownPowerOff = 2 };

// Types of the routines the tables hold (for the caller's cast of GetProcAddress).
using PFN_RtlGetNtProductType = BOOLEAN (*)(PNT_PRODUCT_TYPE productType);
using PFN_NtShutdownSystem = NTSTATUS (*)(SHUTDOWN_ACTION action);
using PFN_RtlInitUnicodeString = void (*)(PUNICODE_STRING target, LPCWSTR source);
using PFN_RtlEqualUnicodeString = BOOLEAN (*)(PCUNICODE_STRING a, PCUNICODE_STRING b,
                                              BOOLEAN caseInsensitive);
using PFN_NtClose = NTSTATUS (*)(HANDLE handle);

struct IO_STATUS_BLOCK {
  union {
    NTSTATUS Status;
    PVOID Pointer;
  };
  ULONG_PTR Information;  // bytes transferred
};
using PIO_STATUS_BLOCK = IO_STATUS_BLOCK*;
using PIO_APC_ROUTINE = void (*)(PVOID context, PIO_STATUS_BLOCK status, ULONG reserved);
// An event, APC routine or context is not offered: STATUS_NOT_SUPPORTED.
using PFN_ZwDeviceIoControlFile = NTSTATUS (*)(HANDLE file, HANDLE event, PIO_APC_ROUTINE apc,
                                               PVOID apcContext, PIO_STATUS_BLOCK ioStatus,
                                               ULONG code, PVOID in, ULONG inSize, PVOID out,
                                               ULONG outSize);

// The NT object namespace. The layer has no object directory: directory and
// symbolic-link objects are never found (STATUS_OBJECT_NAME_NOT_FOUND), so no
// "\ArcName" or "\??\X:" link resolves. NtCreateFile / NtOpenFile open
// "\Device\HarddiskN\Partition0" (and "\??\PhysicalDriveN") as the disk of
// ZK_DISKS entry N, as "\\.\PhysicalDriveN" does; other names are not found. The
// string routines convert between UTF-8 and UTF-16.
constexpr NTSTATUS STATUS_OBJECT_PATH_NOT_FOUND = static_cast<NTSTATUS>(0xC000003A);
constexpr NTSTATUS STATUS_NO_MEMORY = static_cast<NTSTATUS>(0xC0000017);
constexpr NTSTATUS STATUS_NO_MORE_ENTRIES = static_cast<NTSTATUS>(0x8000001A);
constexpr NTSTATUS STATUS_BUFFER_OVERFLOW = static_cast<NTSTATUS>(0x80000005);

struct ANSI_STRING {
  USHORT Length;
  USHORT MaximumLength;
  PSTR Buffer;
};
using PANSI_STRING = ANSI_STRING*;
using PCANSI_STRING = const ANSI_STRING*;
using ACCESS_MASK = DWORD;

constexpr ULONG OBJ_CASE_INSENSITIVE = 0x40;
struct OBJECT_ATTRIBUTES {
  ULONG Length;
  HANDLE RootDirectory;
  PUNICODE_STRING ObjectName;
  ULONG Attributes;
  PVOID SecurityDescriptor;
  PVOID SecurityQualityOfService;
};
using POBJECT_ATTRIBUTES = OBJECT_ATTRIBUTES*;

using PFN_RtlInitAnsiString = void (*)(PANSI_STRING target, PCSTR source);
using PFN_RtlAnsiStringToUnicodeString = NTSTATUS (*)(PUNICODE_STRING target, PCANSI_STRING source,
                                                      BOOLEAN allocate);
using PFN_RtlUnicodeStringToAnsiString = NTSTATUS (*)(PANSI_STRING target, PCUNICODE_STRING source,
                                                      BOOLEAN allocate);
using PFN_RtlFreeUnicodeString = void (*)(PUNICODE_STRING string);
using PFN_NtOpenSymbolicLinkObject = NTSTATUS (*)(PHANDLE handle, ACCESS_MASK access,
                                                  POBJECT_ATTRIBUTES attributes);
using PFN_NtQuerySymbolicLinkObject = NTSTATUS (*)(HANDLE handle, PUNICODE_STRING target,
                                                   PULONG length);
using PFN_NtOpenDirectoryObject = NTSTATUS (*)(PHANDLE handle, ACCESS_MASK access,
                                               POBJECT_ATTRIBUTES attributes);
using PFN_NtQueryDirectoryObject = NTSTATUS (*)(HANDLE handle, PVOID buffer, ULONG length,
                                                BOOLEAN singleEntry, BOOLEAN restart,
                                                PULONG context, PULONG returned);
using PFN_NtCreateFile = NTSTATUS (*)(PHANDLE handle, ACCESS_MASK access,
                                      POBJECT_ATTRIBUTES attributes, PIO_STATUS_BLOCK ioStatus,
                                      PLARGE_INTEGER allocationSize, ULONG fileAttributes,
                                      ULONG shareAccess, ULONG disposition, ULONG options,
                                      PVOID eaBuffer, ULONG eaLength);
using PFN_NtOpenFile = NTSTATUS (*)(PHANDLE handle, ACCESS_MASK access,
                                    POBJECT_ATTRIBUTES attributes, PIO_STATUS_BLOCK ioStatus,
                                    ULONG shareAccess, ULONG options);

HMODULE GetModuleHandleA(LPCSTR moduleName);
HMODULE LoadLibraryA(LPCSTR fileName);
BOOL FreeLibrary(HMODULE module);
FARPROC GetProcAddress(HMODULE module, LPCSTR procName);
