// Services, shares and security descriptors: the layer answers as a machine with
// none of those services. The service manager opens, its database lock is granted,
// every OpenServiceA fails with ERROR_SERVICE_DOES_NOT_EXIST; shares do not exist and
// cannot be added (the server service is not started). The security-descriptor calls
// succeed on the caller's buffers.
#pragma once
#include "platform/WinTypes.h"

struct SC_HANDLE__;
using SC_HANDLE = SC_HANDLE__*;
using SC_LOCK = LPVOID;

constexpr DWORD SC_MANAGER_CONNECT = 0x0001;
constexpr DWORD SC_MANAGER_LOCK = 0x0008;
constexpr DWORD SC_MANAGER_QUERY_LOCK_STATUS = 0x0010;
constexpr DWORD SC_MANAGER_ALL_ACCESS = 0xF003F;
constexpr DWORD SERVICE_ALL_ACCESS = 0xF01FF;
constexpr DWORD SERVICE_QUERY_STATUS = 0x0004;
constexpr DWORD SERVICE_ENUMERATE_DEPENDENTS = 0x0008;
constexpr DWORD SERVICE_START = 0x0010;
constexpr DWORD SERVICE_STOP = 0x0020;
constexpr DWORD SERVICE_PAUSE_CONTINUE = 0x0040;

constexpr DWORD SERVICE_STOPPED = 1;
constexpr DWORD SERVICE_START_PENDING = 2;
constexpr DWORD SERVICE_STOP_PENDING = 3;
constexpr DWORD SERVICE_RUNNING = 4;
constexpr DWORD SERVICE_CONTINUE_PENDING = 5;
constexpr DWORD SERVICE_PAUSE_PENDING = 6;
constexpr DWORD SERVICE_PAUSED = 7;
constexpr DWORD SERVICE_CONTROL_STOP = 1;
constexpr DWORD SERVICE_CONTROL_PAUSE = 2;
constexpr DWORD SERVICE_CONTROL_CONTINUE = 3;
constexpr DWORD SERVICE_ACTIVE = 1;
constexpr DWORD SERVICE_INACTIVE = 2;
constexpr DWORD SERVICE_STATE_ALL = 3;

struct SERVICE_STATUS {
  DWORD dwServiceType;
  DWORD dwCurrentState;
  DWORD dwControlsAccepted;
  DWORD dwWin32ExitCode;
  DWORD dwServiceSpecificExitCode;
  DWORD dwCheckPoint;
  DWORD dwWaitHint;
};
using LPSERVICE_STATUS = SERVICE_STATUS*;

struct ENUM_SERVICE_STATUSA {
  LPSTR lpServiceName;
  LPSTR lpDisplayName;
  SERVICE_STATUS ServiceStatus;
};
using LPENUM_SERVICE_STATUSA = ENUM_SERVICE_STATUSA*;

struct QUERY_SERVICE_LOCK_STATUSA {
  DWORD fIsLocked;
  LPSTR lpLockOwner;
  DWORD dwLockDuration;
};
using LPQUERY_SERVICE_LOCK_STATUSA = QUERY_SERVICE_LOCK_STATUSA*;

SC_HANDLE OpenSCManagerA(LPCSTR machineName, LPCSTR databaseName, DWORD access);
SC_HANDLE OpenServiceA(SC_HANDLE manager, LPCSTR serviceName, DWORD access);
BOOL CloseServiceHandle(SC_HANDLE handle);
SC_LOCK LockServiceDatabase(SC_HANDLE manager);
BOOL UnlockServiceDatabase(SC_LOCK lock);
// Answers the size needed (ERROR_INSUFFICIENT_BUFFER) when the buffer is too small.
BOOL QueryServiceLockStatusA(SC_HANDLE manager, LPQUERY_SERVICE_LOCK_STATUSA status,
                             DWORD bufSize, LPDWORD bytesNeeded);
BOOL QueryServiceStatus(SC_HANDLE service, LPSERVICE_STATUS status);
BOOL ControlService(SC_HANDLE service, DWORD control, LPSERVICE_STATUS status);
BOOL StartServiceA(SC_HANDLE service, DWORD argCount, LPCSTR* args);
BOOL EnumDependentServicesA(SC_HANDLE service, DWORD state, LPENUM_SERVICE_STATUSA services,
                            DWORD bufSize, LPDWORD bytesNeeded, LPDWORD count);

// Network shares (UTF-16 names, as the W calls of Windows take them).
using NET_API_STATUS = DWORD;
constexpr DWORD STYPE_DISKTREE = 0;
constexpr DWORD SHARE_MAX_USES_UNLIMITED = 0xFFFFFFFF;

struct SHARE_INFO_502 {
  LPWSTR shi502_netname;
  DWORD shi502_type;
  LPWSTR shi502_remark;
  DWORD shi502_permissions;
  DWORD shi502_max_uses;
  DWORD shi502_current_uses;
  LPWSTR shi502_path;
  LPWSTR shi502_passwd;
  DWORD shi502_reserved;
  PVOID shi502_security_descriptor;
};

NET_API_STATUS NetShareAdd(LPWSTR serverName, DWORD level, LPBYTE buffer, LPDWORD parmError);
NET_API_STATUS NetShareDel(LPWSTR serverName, LPWSTR netName, DWORD reserved);
NET_API_STATUS NetShareGetInfo(LPWSTR serverName, LPWSTR netName, DWORD level,
                               LPBYTE* buffer);
NET_API_STATUS NetShareCheck(LPWSTR serverName, LPWSTR device, LPDWORD type);
NET_API_STATUS NetApiBufferFree(LPVOID buffer);

// Security descriptors, SIDs and ACLs, as far as the share code builds them.
struct ACL {
  BYTE AclRevision;
  BYTE Sbz1;
  WORD AclSize;
  WORD AceCount;
  WORD Sbz2;
};
using PACL = ACL*;
struct SECURITY_DESCRIPTOR {
  BYTE Revision;
  BYTE Sbz1;
  WORD Control;
  PSID Owner;
  PSID Group;
  PACL Sacl;
  PACL Dacl;
};
using PSECURITY_DESCRIPTOR = PVOID;
enum SID_NAME_USE : u32 { SidTypeUser = 1, SidTypeGroup, SidTypeDomain, SidTypeAlias,
                          SidTypeWellKnownGroup };
using PSID_NAME_USE = SID_NAME_USE*;
constexpr DWORD ACL_REVISION = 2;
constexpr DWORD SECURITY_DESCRIPTOR_REVISION = 1;

// Knows the built-in "Administrators" alias (S-1-5-32-544) only; other names fail
// with ERROR_NONE_MAPPED. A SID buffer too small: ERROR_INSUFFICIENT_BUFFER.
BOOL LookupAccountNameW(LPCWSTR systemName, LPCWSTR accountName, PSID sid, LPDWORD sidSize,
                        LPWSTR domainName, LPDWORD domainSize, PSID_NAME_USE use);
DWORD GetLengthSid(PSID sid);
BOOL EqualSid(PSID a, PSID b);
BOOL InitializeAcl(PACL acl, DWORD aclSize, DWORD revision);
BOOL AddAccessAllowedAce(PACL acl, DWORD revision, DWORD accessMask, PSID sid);
BOOL InitializeSecurityDescriptor(PSECURITY_DESCRIPTOR descriptor, DWORD revision);
BOOL SetSecurityDescriptorDacl(PSECURITY_DESCRIPTOR descriptor, BOOL daclPresent, PACL dacl,
                               BOOL daclDefaulted);
