// A machine without services or shares: the manager opens, its lock is granted, no
// service exists; the share calls find nothing and add nothing.
#include "platform/Services.h"

#include <atomic>
#include <cstring>

#include "platform/Internal.h"
#include "platform/WinError.h"

namespace platform {
namespace {

// Answers service, share and security calls for a machine that has no services and no shares.
// OpenSCManagerA hands out a manager handle that the lock and lookup calls check first; since
// OpenServiceA never returns a service, the calls on services fail outright. The one piece of
// changing state is databaseLocked, taken by LockServiceDatabase and given back by
// UnlockServiceDatabase. The SID, ACL and descriptor functions do real work, but purely in buffers
// the caller owns.
struct ManagerObject : Object {
  ManagerObject() : Object(ObjKind::ScManager) {}
};
struct LockObject : Object {
  LockObject() : Object(ObjKind::ScLock) {}
};

// One lock for the whole process, whichever manager handle asked for it. It is atomic because no
// mutex protects it.
std::atomic<bool> databaseLocked{false};

constexpr DWORD kErrorInvalidServiceLock = 1071;
constexpr DWORD kErrorInsufficientBuffer = ERROR_INSUFFICIENT_BUFFER;

// S-1-5-32-544, the built-in Administrators alias.
const BYTE kAdministratorsSid[16] = {1, 2, 0, 0, 0, 0, 0, 5, 32, 0, 0, 0, 0x20, 0x02, 0, 0};

// Compares a wide string with an ASCII one, ignoring the case of a to z. Both must end together,
// so "Admin" does not match "Administrators"; a null string matches nothing.
bool SameAscii(LPCWSTR w, const char* a) {
  if (!w) return false;
  for (; *w && *a; ++w, ++a) {
    WCHAR c = *w;
    if (c >= u'a' && c <= u'z') c = static_cast<WCHAR>(c - 32);
    char d = *a;
    if (d >= 'a' && d <= 'z') d = static_cast<char>(d - 32);
    if (c != static_cast<WCHAR>(static_cast<unsigned char>(d))) return false;
  }
  return *w == 0 && *a == 0;
}

}  // namespace
}  // namespace platform

using namespace platform;

SC_HANDLE OpenSCManagerA(LPCSTR, LPCSTR, DWORD) {
  return static_cast<SC_HANDLE>(AddHandle(std::make_shared<ManagerObject>()));
}

SC_HANDLE OpenServiceA(SC_HANDLE manager, LPCSTR serviceName, DWORD) {
  if (!FindHandle(manager, ObjKind::ScManager)) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  // No name leads to a service, but the error still tells an empty or null name from one that is
  // merely absent.
  SetLastError(serviceName && *serviceName ? ERROR_SERVICE_DOES_NOT_EXIST : ERROR_INVALID_NAME);
  return nullptr;
}

BOOL CloseServiceHandle(SC_HANDLE handle) {
  // Accepts manager handles only. Closing the manager does not clear databaseLocked; that is left
  // to UnlockServiceDatabase.
  if (RemoveHandle(handle, ObjKind::ScManager)) return TRUE;
  SetLastError(ERROR_INVALID_HANDLE);
  return FALSE;
}

SC_LOCK LockServiceDatabase(SC_HANDLE manager) {
  if (!FindHandle(manager, ObjKind::ScManager)) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  bool expected = false;
  // Test and set in one step, so of two threads asking at once exactly one gets the lock.
  if (!databaseLocked.compare_exchange_strong(expected, true)) {
    SetLastError(ERROR_SERVICE_DATABASE_LOCKED);
    return nullptr;
  }
  SC_LOCK lock = AddHandle(std::make_shared<LockObject>());
  // Without a handle nobody could unlock, so the flag is taken back.
  if (!lock) databaseLocked = false;
  return lock;
}

BOOL UnlockServiceDatabase(SC_LOCK lock) {
  // The flag is cleared only once the handle has been accepted and removed, so a rejected handle
  // cannot release a lock that someone else holds.
  if (!RemoveHandle(lock, ObjKind::ScLock)) {
    SetLastError(kErrorInvalidServiceLock);
    return FALSE;
  }
  databaseLocked = false;
  return TRUE;
}

BOOL QueryServiceLockStatusA(SC_HANDLE manager, LPQUERY_SERVICE_LOCK_STATUSA status,
                             DWORD bufSize, LPDWORD bytesNeeded) {
  if (!FindHandle(manager, ObjKind::ScManager)) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  // The record, then the owner's name ("" here) right after it.
  constexpr DWORD need = sizeof(QUERY_SERVICE_LOCK_STATUSA) + 1;
  // Set before the buffer is checked, so a first call with a null status learns the size to
  // allocate.
  if (bytesNeeded) *bytesNeeded = need;
  if (!status || bufSize < need) {
    SetLastError(kErrorInsufficientBuffer);
    return FALSE;
  }
  // The owner's name lies in the caller's buffer behind the record, so lpLockOwner is valid only
  // while that buffer is.
  char* owner = reinterpret_cast<char*>(status) + sizeof(QUERY_SERVICE_LOCK_STATUSA);
  owner[0] = 0;
  status->fIsLocked = databaseLocked ? 1 : 0;
  status->lpLockOwner = owner;
  status->dwLockDuration = 0;
  return TRUE;
}

// No service handle can exist, so every call on one has a bad handle.
BOOL QueryServiceStatus(SC_HANDLE, LPSERVICE_STATUS) {
  SetLastError(ERROR_INVALID_HANDLE);
  return FALSE;
}
BOOL ControlService(SC_HANDLE, DWORD, LPSERVICE_STATUS) {
  SetLastError(ERROR_INVALID_HANDLE);
  return FALSE;
}
BOOL StartServiceA(SC_HANDLE, DWORD, LPCSTR*) {
  SetLastError(ERROR_INVALID_HANDLE);
  return FALSE;
}
BOOL EnumDependentServicesA(SC_HANDLE, DWORD, LPENUM_SERVICE_STATUSA, DWORD, LPDWORD bytesNeeded,
                            LPDWORD count) {
  // Zeroed even though the call fails, so a caller that reads the counts anyway finds no entries.
  if (bytesNeeded) *bytesNeeded = 0;
  if (count) *count = 0;
  SetLastError(ERROR_INVALID_HANDLE);
  return FALSE;
}

// The share calls return their status directly and leave the last error alone.
NET_API_STATUS NetShareAdd(LPWSTR, DWORD, LPBYTE, LPDWORD parmError) {
  if (parmError) *parmError = 0;
  return NERR_ServerNotStarted;
}
NET_API_STATUS NetShareDel(LPWSTR, LPWSTR, DWORD) { return NERR_NetNameNotFound; }
NET_API_STATUS NetShareGetInfo(LPWSTR, LPWSTR, DWORD, LPBYTE* buffer) {
  // Cleared so that the caller is not left with a stray pointer to read or free.
  if (buffer) *buffer = nullptr;
  return NERR_NetNameNotFound;
}
NET_API_STATUS NetShareCheck(LPWSTR, LPWSTR, LPDWORD type) {
  if (type) *type = 0;
  return NERR_DeviceNotShared;
}
// Nothing to release, as none of the share calls here hands out a buffer.
NET_API_STATUS NetApiBufferFree(LPVOID) { return NERR_Success; }

// Knows a single account, the Administrators alias, with or without its "BUILTIN\" prefix and in
// any case. The system name is ignored.
BOOL LookupAccountNameW(LPCWSTR, LPCWSTR accountName, PSID sid, LPDWORD sidSize,
                        LPWSTR domainName, LPDWORD domainSize, PSID_NAME_USE use) {
  if (!sidSize || !domainSize) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (!SameAscii(accountName, "Administrators") &&
      !SameAscii(accountName, "BUILTIN\\Administrators")) {
    SetLastError(ERROR_NONE_MAPPED);
    return FALSE;
  }
  static const WCHAR domain[] = u"BUILTIN";
  constexpr DWORD domainChars = sizeof domain / sizeof domain[0];
  // The SID size is in bytes, the domain size in characters. If either buffer is missing or too
  // small, both needed sizes are reported at once: 16 bytes and 8 characters, counting the NUL.
  if (!sid || *sidSize < sizeof kAdministratorsSid || !domainName || *domainSize < domainChars) {
    *sidSize = sizeof kAdministratorsSid;
    *domainSize = domainChars;
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  std::memcpy(sid, kAdministratorsSid, sizeof kAdministratorsSid);
  std::memcpy(domainName, domain, sizeof domain);
  *sidSize = sizeof kAdministratorsSid;
  *domainSize = domainChars - 1;
  if (use) *use = SidTypeAlias;
  return TRUE;
}

DWORD GetLengthSid(PSID sid) {
  if (!sid) return 0;
  // Byte 1 of a SID is its number of sub-authorities: 2 of them give 8 + 4 * 2 = 16. It is read
  // unchecked, so sid must point to an initialised SID.
  return 8 + 4u * static_cast<const BYTE*>(sid)[1];
}

BOOL EqualSid(PSID a, PSID b) {
  DWORD n = GetLengthSid(a);
  // Lengths are compared first, so memcmp stays within both blocks. A null SID has length 0 and
  // equals nothing, not even another null.
  return n && n == GetLengthSid(b) && std::memcmp(a, b, n) == 0;
}

BOOL InitializeAcl(PACL acl, DWORD aclSize, DWORD revision) {
  // AclSize is a 16-bit field, hence the upper limit of 0xFFFF.
  if (!acl || revision != ACL_REVISION || aclSize > 0xFFFF) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (aclSize < sizeof(ACL)) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  acl->AclRevision = static_cast<BYTE>(revision);
  acl->Sbz1 = 0;
  // Records the capacity of the whole buffer, header included; AddAccessAllowedAce measures free
  // space against it.
  acl->AclSize = static_cast<WORD>(aclSize);
  acl->AceCount = 0;
  acl->Sbz2 = 0;
  return TRUE;
}

BOOL AddAccessAllowedAce(PACL acl, DWORD revision, DWORD accessMask, PSID sid) {
  DWORD sidLen = GetLengthSid(sid);
  if (!acl || !sidLen || revision != ACL_REVISION) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  auto* base = reinterpret_cast<BYTE*>(acl);
  DWORD used = sizeof(ACL);
  // Entries vary in length and lie end to end, so the free position is found by adding up the size
  // each one stores at offset 2. This relies on InitializeAcl having set the count to 0 before the
  // first entry.
  for (WORD i = 0; i < acl->AceCount; ++i) {
    WORD aceSize;
    std::memcpy(&aceSize, base + used + 2, 2);
    used += aceSize;
  }
  DWORD aceSize = 8 + sidLen;  // type, flags, size, mask, SID
  // With a 16-byte SID an entry takes 24 bytes. After the 8-byte ACL header, one entry needs an
  // ACL of 32 bytes and two need 56.
  if (used + aceSize > acl->AclSize) {
    SetLastError(1344);  // ERROR_ALLOTTED_SPACE_EXCEEDED
    return FALSE;
  }
  BYTE* ace = base + used;
  ace[0] = 0;  // ACCESS_ALLOWED_ACE_TYPE
  ace[1] = 0;
  WORD size16 = static_cast<WORD>(aceSize);
  std::memcpy(ace + 2, &size16, 2);
  std::memcpy(ace + 4, &accessMask, 4);
  std::memcpy(ace + 8, sid, sidLen);
  // Counted last, after the entry is complete; the failure paths above leave the list as it was.
  ++acl->AceCount;
  return TRUE;
}

BOOL InitializeSecurityDescriptor(PSECURITY_DESCRIPTOR descriptor, DWORD revision) {
  if (!descriptor || revision != SECURITY_DESCRIPTOR_REVISION) {
    // A wrong revision is reported ahead of a null descriptor when both apply.
    SetLastError(revision != SECURITY_DESCRIPTOR_REVISION ? 1305 /* ERROR_UNKNOWN_REVISION */
                                                          : ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  auto* sd = static_cast<SECURITY_DESCRIPTOR*>(descriptor);
  // Zeroing leaves no owner, group or lists and clears the control bits, so the descriptor starts
  // without a DACL.
  std::memset(sd, 0, sizeof *sd);
  sd->Revision = static_cast<BYTE>(revision);
  return TRUE;
}

BOOL SetSecurityDescriptorDacl(PSECURITY_DESCRIPTOR descriptor, BOOL daclPresent, PACL dacl,
                               BOOL daclDefaulted) {
  if (!descriptor) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  auto* sd = static_cast<SECURITY_DESCRIPTOR*>(descriptor);
  constexpr WORD kDaclPresent = 0x0004, kDaclDefaulted = 0x0008;
  // Both bits are cleared first so that a second call does not inherit them from the first.
  // Present and defaulted together give 0x000C.
  sd->Control = static_cast<WORD>(sd->Control & ~(kDaclPresent | kDaclDefaulted));
  if (daclPresent) {
    sd->Control |= kDaclPresent;
    // The pointer is stored, not the list, so the ACL must outlive the descriptor. A null dacl
    // marked present is kept as such, which by Windows rules grants everyone access, unlike an
    // empty list.
    sd->Dacl = dacl;
    if (daclDefaulted) sd->Control |= kDaclDefaulted;
  } else {
    sd->Dacl = nullptr;
  }
  return TRUE;
}
