// Process token and restart. The token's groups are the built-in Administrators
// alias when the process runs as root, else the built-in Users alias.
// Restart: refused. The process token opens and the shutdown privilege can be looked
// up, but the privilege is not held: AdjustTokenPrivileges answers TRUE with
// ERROR_NOT_ALL_ASSIGNED, ExitWindowsEx fails with ERROR_PRIVILEGE_NOT_HELD and
// NtShutdownSystem (platform/Native.h) with STATUS_PRIVILEGE_NOT_HELD. A disk tool on
// Linux never restarts its host.
#pragma once
#include "platform/Handles.h"
#include "platform/WinTypes.h"

constexpr DWORD TOKEN_ADJUST_PRIVILEGES = 0x0020;
constexpr DWORD TOKEN_QUERY = 0x0008;
constexpr DWORD SE_PRIVILEGE_ENABLED = 0x00000002;
#define SE_SHUTDOWN_NAME "SeShutdownPrivilege"

struct LUID_AND_ATTRIBUTES {
  LUID Luid;
  DWORD Attributes;
};
struct TOKEN_PRIVILEGES {
  DWORD PrivilegeCount;
  LUID_AND_ATTRIBUTES Privileges[1];
};
using PTOKEN_PRIVILEGES = TOKEN_PRIVILEGES*;

constexpr UINT EWX_LOGOFF = 0x0;
constexpr UINT EWX_SHUTDOWN = 0x1;
constexpr UINT EWX_REBOOT = 0x2;
constexpr UINT EWX_FORCE = 0x4;
constexpr UINT EWX_POWEROFF = 0x8;
constexpr DWORD SHTDN_REASON_MINOR_MAINTENANCE = 0x00000001;
constexpr DWORD SHTDN_REASON_MAJOR_OTHER = 0x00000000;

BOOL OpenProcessToken(HANDLE process, DWORD access, PHANDLE token);
// Knows SeShutdownPrivilege (and a few other standard names); others fail with
// ERROR_NO_SUCH_PRIVILEGE.
BOOL LookupPrivilegeValueA(LPCSTR systemName, LPCSTR name, PLUID luid);
BOOL AdjustTokenPrivileges(HANDLE token, BOOL disableAll, PTOKEN_PRIVILEGES newState,
                           DWORD bufferLength, PTOKEN_PRIVILEGES previousState,
                           PDWORD returnLength);
BOOL ExitWindowsEx(UINT flags, DWORD reason);

struct SID_IDENTIFIER_AUTHORITY {
  BYTE Value[6];
};
using PSID_IDENTIFIER_AUTHORITY = SID_IDENTIFIER_AUTHORITY*;
#define SECURITY_NT_AUTHORITY {{0, 0, 0, 0, 0, 5}}
constexpr DWORD SECURITY_BUILTIN_DOMAIN_RID = 32;
constexpr DWORD DOMAIN_ALIAS_RID_ADMINS = 544;
constexpr DWORD DOMAIN_ALIAS_RID_USERS = 545;

struct SID_AND_ATTRIBUTES {
  PSID Sid;
  DWORD Attributes;
};
struct TOKEN_GROUPS {
  DWORD GroupCount;
  SID_AND_ATTRIBUTES Groups[1];
};
using PTOKEN_GROUPS = TOKEN_GROUPS*;
enum TOKEN_INFORMATION_CLASS : u32 { TokenUser = 1, TokenGroups = 2, TokenPrivileges = 3 };
constexpr DWORD SE_GROUP_ENABLED = 0x00000004;

// TokenGroups only (others: ERROR_INVALID_PARAMETER). A buffer too small:
// ERROR_INSUFFICIENT_BUFFER with the size needed.
BOOL GetTokenInformation(HANDLE token, TOKEN_INFORMATION_CLASS infoClass, LPVOID info,
                         DWORD infoLength, PDWORD returnLength);
BOOL AllocateAndInitializeSid(PSID_IDENTIFIER_AUTHORITY authority, BYTE subAuthorityCount,
                              DWORD s0, DWORD s1, DWORD s2, DWORD s3, DWORD s4, DWORD s5,
                              DWORD s6, DWORD s7, PSID* sid);
PVOID FreeSid(PSID sid);
