// Windows services, shares and the boot-time program list.
#include "engine/windows/Services.h"

#include <cctype>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "engine/core/CodePage.h"
#include "engine/core/DbgMgr.h"
#include "engine/core/Engine.h"
#include "engine/disk/Disk.h"
#include "engine/disk/PI.h"
#include "engine/windows/OsVersion.h"
#include "platform/Clock.h"
#include "platform/Disk.h"
#include "platform/Files.h"
#include "platform/Handles.h"
#include "platform/Native.h"
#include "platform/Registry.h"
#include "platform/Restart.h"
#include "platform/Services.h"
#include "platform/System.h"
#include "platform/WinError.h"

namespace {
constexpr const char* kSessionManager = "SYSTEM\\CurrentControlSet\\Control\\Session Manager";
constexpr const char* kBootExecute = "BootExecute";
constexpr DWORD kErrDatabaseMissing = 1065;   // ERROR_DATABASE_DOES_NOT_EXIST
constexpr u32 kWaitPolls = 120;               // 500 ms each: one minute
// Size in characters of each wide buffer in the share calls. ToWide passes the same figure as its
// limit, so a smaller destination would be overrun.
constexpr u32 kShareChars = 2000;

// ---- stopped services ----------------------------------------------------------

struct SERVICE_STATE_NODE {
  SERVICE_STATE_NODE* Next;
  // A copy, because names met through ntStopService's recursion point into an enumeration buffer
  // that is gone by the time services are restored.
  std::string Name;
  // 0 until the service is seen running or paused; a node still at 0 is deleted instead of being
  // stacked.
  u16 State;   // 1 running, 2 paused
};

// Last stopped, first restarted. ntStopService stops dependents before the service they need, so
// that service ends up above them and is running again before they are started.
struct SERVICE_STATE_STACK {
  SERVICE_STATE_NODE* Top = nullptr;
};

// Filled by ntSvcSaveStateAndStop, emptied by ntRestoreServices or ntReleaseServiceStates. It owns
// its nodes and is shared by the whole process without any locking here.
SERVICE_STATE_STACK* s_stack = nullptr;
// Non-null exactly while this module holds the service database lock; ntIsServiceDatabaseLocked
// reports nothing else.
SC_LOCK s_dbLock = nullptr;
SC_HANDLE s_dbManager = nullptr;

// Creates the stack on first use, also after ntReleaseServiceStates has deleted it. Returns null
// when memory runs out, so callers test the result.
SERVICE_STATE_STACK* GetStack() {
  if (!s_stack) s_stack = new (std::nothrow) SERVICE_STATE_STACK();
  return s_stack;
}

const char* WinErrorName(DWORD e) {
  switch (e) {
    case ERROR_ACCESS_DENIED: return "ERROR_ACCESS_DENIED";
    case ERROR_INVALID_PARAMETER: return "ERROR_INVALID_PARAMETER";
    case kErrDatabaseMissing: return "ERROR_DATABASE_DOES_NOT_EXIST";
    case ERROR_INVALID_HANDLE: return "ERROR_INVALID_HANDLE";
    case ERROR_INVALID_NAME: return "ERROR_INVALID_NAME";
    case ERROR_SERVICE_DOES_NOT_EXIST: return "ERROR_SERVICE_DOES_NOT_EXIST";
    case ERROR_SERVICE_NOT_ACTIVE: return "ERROR_SERVICE_NOT_ACTIVE";
    case ERROR_SERVICE_DATABASE_LOCKED: return "ERROR_SERVICE_DATABASE_LOCKED";
    case ERROR_PATH_NOT_FOUND: return "ERROR_PATH_NOT_FOUND";
    case ERROR_INVALID_SERVICE_CONTROL: return "ERROR_INVALID_SERVICE_CONTROL";
    default: return "error";
  }
}

// OpenSCManager failure to an engine code.
ZKSTATUS ManagerOpenError(const char* who) {
  // Fetched before anything is logged, since a later call may replace the thread's last error.
  DWORD e = GetLastError();
  switch (e) {
    case ERROR_ACCESS_DENIED:
      DbgPrintf("%s: OpenSCManager failed with %s\n", who, WinErrorName(e));
      return ZK_ACCESS;   // access denied
    case ERROR_INVALID_PARAMETER:
      DbgPrintf("%s: OpenSCManager failed with %s\n", who, WinErrorName(e));
      return ZK_BAD_PARAMETER;
    // Without a service database there is no service to stop or restart, so the callers report
    // success.
    case kErrDatabaseMissing:
      DbgPrintf("%s: OpenSCManager failed with %s\n", who, WinErrorName(e));
      return ZK_OK;
    default:
      DbgPrintf("%s: OpenSCManager failed with error #%lu\n", who, e);
      return ZK_BAD_PARAMETER;
  }
}

// OpenService failure to an engine code (a missing service is nothing to do).
ZKSTATUS ServiceOpenError(const char* who, const char* name) {
  DWORD e = GetLastError();
  switch (e) {
    case ERROR_ACCESS_DENIED:
      DbgPrintf("%s: OpenService %s failed with %s\n", who, name, WinErrorName(e));
      return ZK_ACCESS;
    case ERROR_INVALID_HANDLE:
    case ERROR_INVALID_NAME:
      DbgPrintf("%s: OpenService %s failed with %s\n", who, name, WinErrorName(e));
      return ZK_BAD_PARAMETER;
    case ERROR_SERVICE_DOES_NOT_EXIST:
      DbgPrintf("%s: OpenService %s failed with %s\n", who, name, WinErrorName(e));
      return ZK_OK;
    default:
      DbgPrintf("%s: OpenService %s failed with error #%lu\n", who, name, e);
      return ZK_BAD_PARAMETER;
  }
}

// Polls the status every 500 ms until pending(state) is false; false on time-out
// or a failing query.
template <typename Pending>
bool WaitWhile(SC_HANDLE service, SERVICE_STATUS* status, Pending pending) {
  // The caller's status is tested before the first sleep, so it must already be filled in; a
  // service that has reached the wanted state costs no delay. After 120 sleeps of 500 ms, 60
  // seconds, a state that is still pending gives false.
  for (u32 i = 0; pending(status->dwCurrentState); ++i) {
    if (i >= kWaitPolls) return false;
    Sleep(500);
    if (!QueryServiceStatus(service, status)) return false;
  }
  return true;
}

// The states in transit. ntSvcSaveStateAndStop waits for them to pass, so that the state it saves
// is a settled one and the stop request meets a service able to take it.
bool IsPending(DWORD s) {
  return s == SERVICE_START_PENDING || s == SERVICE_STOP_PENDING ||
         s == SERVICE_CONTINUE_PENDING || s == SERVICE_PAUSE_PENDING;
}

// ---- BootExecute -----------------------------------------------------------------

// The value as read; the vector holds size bytes of room (the read bytes first).
struct BootValue {
  std::vector<char> data;
  // Bytes the registry delivered. It is smaller than data.size(), which also counts the spare room
  // and two zero bytes, so parsing must go by length.
  DWORD length = 0;
};

// Opens the key and reads the value, with room bytes to spare. 0, or the Windows error
// with *opened telling which step failed.
DWORD ReadBootExecute(HKEY* key, BootValue* value, u32 room, bool* opened) {
  *opened = false;
  LSTATUS e = RegOpenKeyExA(HKEY_LOCAL_MACHINE, kSessionManager, 0, KEY_ALL_ACCESS, key);
  if (e != ERROR_SUCCESS) return static_cast<DWORD>(e);
  *opened = true;
  DWORD type = 0, size = 0;
  // Without a buffer this call only reports the size; the second call fetches the bytes.
  e = RegQueryValueExA(*key, kBootExecute, nullptr, &type, nullptr, &size);
  if (e == ERROR_SUCCESS) {
    // Zero-filled, with two bytes beyond the requested room: a 16-byte value with room 0 gets 18
    // bytes. Even an empty value thus has a valid buffer ending in NULs.
    value->data.assign(size + room + 2, 0);
    DWORD got = size;
    e = RegQueryValueExA(*key, kBootExecute, nullptr, &type,
                         reinterpret_cast<LPBYTE>(value->data.data()), &got);
    value->length = got;
  }
  // A failed read closes the key here, so callers close it only after a result of 0. A failed open
  // never gets this far, and *opened stays false.
  if (e != ERROR_SUCCESS) {
    RegCloseKey(*key);
    *key = nullptr;
  }
  return static_cast<DWORD>(e);
}

std::string Lower(std::string s) {
  // tolower is undefined for negative values, which a plain char above 0x7F may be; hence the cast
  // to unsigned char.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Stores the vector exactly as given, so it must already carry the NUL after each entry and the
// closing NUL. The key stays open for the caller.
DWORD WriteBootExecute(HKEY key, const std::vector<char>& data) {
  return static_cast<DWORD>(RegSetValueExA(key, kBootExecute, 0, REG_MULTI_SZ,
                                           reinterpret_cast<const BYTE*>(data.data()),
                                           static_cast<DWORD>(data.size())));
}

// Converts from the caller's string kind to UTF-16. The limit is in bytes, 2000 * 2 = 4000, so
// dest must hold kShareChars characters.
void ToWide(char16_t* dest, const char* source) {
  CpConvertString(CP_KIND_UTF16, dest, g_CallerStringKind, source,
                  kShareChars * sizeof(char16_t));
}
}  // namespace

// Splits a REG_MULTI_SZ at its NULs: the five bytes "a", NUL, "b", NUL, NUL give the entries a and
// b. An empty string ends the list even if bytes follow it, and a last entry without its NUL is
// taken up to length.
std::vector<std::string> MultiStringEntries(const char* data, u32 length) {
  std::vector<std::string> out;
  u32 i = 0;
  while (i < length && data[i]) {
    u32 j = i;
    while (j < length && data[j]) ++j;
    out.emplace_back(data + i, j - i);
    i = j + 1;
  }
  return out;
}

// The inverse of MultiStringEntries: the entries a and b become "a", NUL, "b", NUL, NUL, five
// bytes. Entries must not be empty, since an empty one would read back as the end of the list.
std::vector<char> MultiStringJoin(const std::vector<std::string>& entries) {
  std::vector<char> out;
  for (const std::string& s : entries) {
    out.insert(out.end(), s.begin(), s.end());
    out.push_back(0);
  }
  out.push_back(0);
  // An empty list has only its closing NUL at this point; a second one makes it the usual double
  // NUL.
  if (out.size() == 1) out.push_back(0);
  return out;
}

void LogMultiStringEntries(u32 level, const char* title, const std::vector<std::string>& entries) {
  DbgLog(level, "%s", title);
  for (const std::string& s : entries) DbgLog(level, "\n%s", s.c_str());
}

// ---- shares ----------------------------------------------------------------------

ZKSTATUS ntCreateShare(const char* path, const char* shareName, const char* account,
                       const char* server) {
  // Builds a security descriptor that grants access to one account and publishes the directory
  // under it. The steps run in a fixed order: look for an existing share, find the account's SID,
  // build the access list around that SID, add the share. A null server means the local machine;
  // the other three arguments are required.
  if (!path || !shareName || !account) return ZK_BAD_PARAMETER;
  std::vector<char16_t> wPath(kShareChars), wShare(kShareChars), wAccount(kShareChars),
      wServer(kShareChars);
  ToWide(wPath.data(), path);
  ToWide(wShare.data(), shareName);
  ToWide(wAccount.data(), account);
  LPWSTR srv = nullptr;
  if (server) {
    ToWide(wServer.data(), server);
    srv = wServer.data();
  }

  DWORD type = 0;
  // When the path is already shared and a share with exactly this name exists, there is nothing to
  // do and its access list is left as it is. In other cases the code goes on to NetShareAdd, which
  // reports any conflict itself.
  if (NetShareCheck(srv, wPath.data(), &type) == NERR_Success) {
    LPBYTE info = nullptr;
    if (NetShareGetInfo(srv, wShare.data(), 502, &info) == NERR_Success && info) {
      auto* si = reinterpret_cast<SHARE_INFO_502*>(info);
      bool same = si->shi502_netname &&
                  std::u16string(si->shi502_netname) == std::u16string(wShare.data());
      // The API allocated this buffer and shi502_netname points into it, so the comparison has to
      // be finished before it is freed.
      NetApiBufferFree(info);
      if (same) return ZK_OK;
    }
  }

  DWORD sidSize = 96;
  u8* sid = new (std::nothrow) u8[sidSize];
  if (!sid) {
    DbgPrintf("Error allocating Sid in ntCreateShare.");
    return ZK_NO_MEMORY;
  }
  char16_t domain[16];
  DWORD domainSize = 16;
  SID_NAME_USE use = SidTypeAlias;
  ZKSTATUS rc = ZK_OK;
  if (!LookupAccountNameW(srv, wAccount.data(), sid, &sidSize, domain, &domainSize, &use)) {
    DWORD e = GetLastError();
    // The first call has stored the needed length in sidSize, so the SID buffer is allocated again
    // at that size and the lookup is repeated once.
    if (e == ERROR_INSUFFICIENT_BUFFER) {
      delete[] sid;
      sid = new (std::nothrow) u8[sidSize];
      if (!sid) {
        DbgPrintf("Error re-allocating Sid in ntCreateShare.");
        return ZK_NO_MEMORY;
      }
      // The failed lookup may have overwritten this in-out length, so it is set back to the real
      // size of domain. The domain name itself is not used afterwards.
      domainSize = 16;
      if (!LookupAccountNameW(srv, wAccount.data(), sid, &sidSize, domain, &domainSize, &use)) {
        e = GetLastError();
        rc = ConvertOsError(e);
        DbgPrintf("Error2 %08X (zkRet == %lu) looking up account name %s in ntCreateShare", e,
                  static_cast<u32>(rc), account);
      }
    } else {
      rc = ConvertOsError(e);
      DbgPrintf("Error1 %08X (zkRet == %lu) looking up account name %s in ntCreateShare", e, static_cast<u32>(rc),
                account);
    }
  }
  if (rc != ZK_OK) {
    delete[] sid;
    return rc;
  }

  // Room for a single entry: 8 bytes of ACL header, 8 bytes of entry header and access mask, then
  // the SID. A 16-byte SID gives 32. The allocation below adds another sizeof(ACL) on top of the
  // size told to InitializeAcl.
  DWORD aclSize = GetLengthSid(sid) + 16;
  u8* acl = new (std::nothrow) u8[aclSize + sizeof(ACL)];
  if (!acl) {
    DbgPrintf("Error allocating Dacl in ntCreateShare.");
    delete[] sid;
    return ZK_NO_MEMORY;
  }
  SECURITY_DESCRIPTOR sd{};
  // Reads the last error first and converts it into rc, which is what keeps the share from being
  // added below. Each format passed in must take the error and then the engine code.
  auto fail = [&](const char* format) {
    DWORD e = GetLastError();
    rc = ConvertOsError(e);
    DbgPrintf(format, e, static_cast<u32>(rc));
  };
  PACL dacl = reinterpret_cast<PACL>(acl);
  // Each step runs only if the one before it succeeded, so the first failure is the one logged and
  // returned.
  if (!InitializeAcl(dacl, aclSize, ACL_REVISION))
    fail("Error %08X (zkRet == %lu) initializing acl in ntCreateShare.");
  else if (!AddAccessAllowedAce(dacl, ACL_REVISION, 0x10000000, sid))
    fail("Error %08X (zkRet == %lu) adding access allowed ace in ntCreateShare.");
  else if (!InitializeSecurityDescriptor(&sd, SECURITY_DESCRIPTOR_REVISION))
    fail("Error %08X (zkRet == %lu) initializing security descriptor in ntCreateShare.");
  else if (!SetSecurityDescriptorDacl(&sd, TRUE, dacl, FALSE))
    fail("Error %08X (zkRet == %lu) calling SetSecurityDescriptorDacl in ntCreateShare.");
  if (rc == ZK_OK) {
    // The structure only points to the names, the path and the descriptor, and the descriptor in
    // turn points to the access list. All of them must stay alive until NetShareAdd returns, which
    // is why acl and sid are freed last.
    SHARE_INFO_502 si{};
    si.shi502_netname = wShare.data();
    si.shi502_type = STYPE_DISKTREE;
    si.shi502_max_uses = SHARE_MAX_USES_UNLIMITED;
    si.shi502_path = wPath.data();
    si.shi502_security_descriptor = &sd;
    DWORD parm = 0;
    NET_API_STATUS e = NetShareAdd(srv, 502, reinterpret_cast<LPBYTE>(&si), &parm);
    if (e != NERR_Success) {
      rc = ConvertOsError(e);
      DbgPrintf("Nas Error %08X (zkRet == %lu) calling NetShareAdd in ntCreateShare.", e, static_cast<u32>(rc));
    }
  }
  delete[] acl;
  delete[] sid;
  return rc;
}

ZKSTATUS ntCreateAdministrativeShare(PART_INFO* pi) {
  if (!pi || pi->DriveLetter == PI_NO_LETTER || pi->DriveLetter == 0) return ZK_OK;
  char path[4] = {pi->DriveLetter, ':', '\\', 0};
  char share[3] = {pi->DriveLetter, '$', 0};
  ZKSTATUS rc = ntCreateShare(path, share, "Administrators", nullptr);
  if (rc != ZK_OK)
    DbgPrintf("\nntCreateAdministrativeShare: Error %lu creating an administrators share.", static_cast<u32>(rc));
  return rc;
}

// Removes the share on the local machine; unlike ntCreateShare it takes no server.
ZKSTATUS ntDeleteShare(const char* shareName) {
  if (!shareName) return ZK_BAD_PARAMETER;
  std::vector<char16_t> wShare(kShareChars);
  ToWide(wShare.data(), shareName);
  NET_API_STATUS e = NetShareDel(nullptr, wShare.data(), 0);
  // A share that does not exist counts as deleted, so a repeated call succeeds.
  if (e == NERR_Success || e == NERR_NetNameNotFound) return ZK_OK;
  ZKSTATUS rc = ConvertOsError(e);
  DbgPrintf("Nas Error %08X (zkRet == %lu) calling NetShareDel in ntDeleteShare.", e, static_cast<u32>(rc));
  return rc;
}

ZKSTATUS ntDeleteAdministrativeShare(PART_INFO* pi) {
  // The same test as in ntCreateAdministrativeShare, so a partition that got no share is not asked
  // to give one up.
  if (!pi || pi->DriveLetter == PI_NO_LETTER || pi->DriveLetter == 0) return ZK_OK;
  char share[3] = {pi->DriveLetter, '$', 0};
  ZKSTATUS rc = ntDeleteShare(share);
  if (rc != ZK_OK)
    DbgPrintf("\nntDeleteAdministrativeShare: Error %lu deleting an administrators share %c.", static_cast<u32>(rc),
              pi->DriveLetter);
  return rc;
}

// ---- files and questions -----------------------------------------------------------

ZKSTATUS ntUncompressFile(const char* path) {
  // Clears NTFS compression on a file. A file that is not compressed returns ZK_OK without being
  // opened, so it may be in use or write-protected.
  if (!path) {
    DbgPrintf("ntUncompressFile: Invalid file name\n");
    return ZK_BAD_PARAMETER;
  }
  DWORD attributes = GetFileAttributesA(path);
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    DbgPrintf("ntUncompressFile: Error opening %s\n", path);
    return ZK_FILE_OPEN_FAILED;
  }
  if (!(attributes & FILE_ATTRIBUTE_COMPRESSED)) return ZK_OK;
  DbgPrintf("ntUncompressFile:Removing compressed attribute on %s\n", path);
  // Share mode 0 asks for sole use: the open fails while another handle has the file open for
  // reading or writing.
  HANDLE h = CreateFileA(path, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0,
                         nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    DbgPrintf("ntUncompressFile: Error %lu opening %s.\n", GetLastError(), path);
    return ZK_FILE_OPEN_FAILED;
  }
  // The control code takes a 16-bit format, and 0 here asks for an uncompressed file.
  u16 format = 0;
  DWORD got = 0;
  ZKSTATUS rc = ZK_OK;
  if (!DeviceIoControl(h, FSCTL_SET_COMPRESSION, &format, sizeof format, nullptr, 0, &got,
                       nullptr)) {
    DbgPrintf("ntUncompressFile: FSCTL_SET_COMPRESSION failed %08X\n", GetLastError());
    rc = ZK_COULD_NOT_UNCOMPRESS_SPECIFIED_FILE;
  }
  CloseHandle(h);
  return rc;
}

bool ntIsAdministrator() {
  HANDLE token = nullptr;
  // If the token cannot be opened or read, the answer is no.
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return false;
  DWORD size = 0;
  // Expected to fail: with no buffer it only stores the needed size. The 1024 bytes below are used
  // if no size came back.
  GetTokenInformation(token, TokenGroups, nullptr, 0, &size);
  if (size == 0) size = 1024;
  std::vector<u8> buffer(size);
  bool admin = false;
  if (GetTokenInformation(token, TokenGroups, buffer.data(), size, &size)) {
    SID_IDENTIFIER_AUTHORITY nt = SECURITY_NT_AUTHORITY;
    PSID admins = nullptr;
    // Builds the SID of the built-in Administrators group, so the comparison does not depend on
    // the group's name, which differs between Windows languages.
    if (AllocateAndInitializeSid(&nt, 2, SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_ADMINS, 0,
                                 0, 0, 0, 0, 0, &admins)) {
      auto* groups = reinterpret_cast<TOKEN_GROUPS*>(buffer.data());
      for (DWORD i = 0; i < groups->GroupCount && !admin; ++i)
        if (EqualSid(groups->Groups[i].Sid, admins)) admin = true;
      FreeSid(admins);
    }
  }
  CloseHandle(token);
  return admin;
}

bool ntIsServer() {
  char dir[260];
  // Each failure on the way to the product type answers true, so a machine that cannot be
  // identified is treated as a server.
  if (GetSystemDirectoryA(dir, sizeof dir) == 0) {
    DbgPrintf("\nntIsServer: GetSystemDirectory error %lu\n", GetLastError());
    return true;
  }
  std::string path = std::string(dir) + "\\ntdll.dll";
  HMODULE module = LoadLibraryA(path.c_str());
  if (!module) {
    DbgPrintf("\nntIsServer: LoadLibrary error %lu\n", GetLastError());
    return true;
  }
  auto f = reinterpret_cast<PFN_RtlGetNtProductType>(GetProcAddress(module, "RtlGetNtProductType"));
  if (!f) {
    DbgPrintf("\nntIsServer: GetProcAddress error %lu\n", GetLastError());
    return true;
  }
  // Preset to server, so that a call which leaves the variable untouched also gives true.
  NT_PRODUCT_TYPE type = NtProductServer;
  f(&type);
  return type != NtProductWinNt;
}

// ---- services ----------------------------------------------------------------------

ZKSTATUS ntStopServer() {
  DbgPrintf("ntStopServer: Starting function.\n");
  ZKSTATUS rc = ZK_OK;
  SC_HANDLE manager = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
  if (!manager) {
    rc = ManagerOpenError("ntStopServer");
  } else {
    // Netlogon goes first and its failure is only logged; the function's result is that of
    // LanmanServer. Both attempts are made in either case. Since the saved states form a stack,
    // LanmanServer is restarted before Netlogon.
    ZKSTATUS r = ntStopService(manager, "Netlogon");
    if (r != ZK_OK) DbgPrintf("ntStopServer: ntStopService Netlogon failed with error #%lu.\n", static_cast<u32>(r));
    rc = ntStopService(manager, "LanmanServer");
    if (rc != ZK_OK)
      DbgPrintf("ntStopServer: ntStopService LanmanServer failed with error #%lu.\n", static_cast<u32>(rc));
    CloseServiceHandle(manager);
  }
  DbgPrintf("ntStopServer: Function complete, returning %lu.\n", static_cast<u32>(rc));
  return rc;
}

ZKSTATUS ntStopService(void* serviceManager, const char* name) {
  // Stops the active dependents by recursion, then the service itself. Windows refuses to stop a
  // service while running services depend on it, so the order cannot be turned round. The manager
  // handle is borrowed and stays open.
  if (!serviceManager || !name) return ZK_BAD_PARAMETER;
  SC_HANDLE service =
      OpenServiceA(static_cast<SC_HANDLE>(serviceManager), name, SERVICE_ALL_ACCESS);
  if (!service) return ServiceOpenError("ntStopService", name);

  DWORD needed = 0, count = 0;
  ZKSTATUS rc = ZK_OK;
  // Success with an empty buffer means there are no active dependents. An error about the size
  // gives the bytes needed; other errors are logged, and the stop of the service itself is still
  // tried.
  if (!EnumDependentServicesA(service, SERVICE_ACTIVE, nullptr, 0, &needed, &count)) {
    DWORD e = GetLastError();
    if (e == ERROR_MORE_DATA || e == ERROR_INSUFFICIENT_BUFFER) {
      // Holds the entries and also the name strings they point to, so it must outlive the
      // recursive calls.
      std::vector<u8> buffer(needed);
      auto* list = reinterpret_cast<ENUM_SERVICE_STATUSA*>(buffer.data());
      if (EnumDependentServicesA(service, SERVICE_ACTIVE, list, needed, &needed, &count)) {
        // The first dependent that cannot be stopped ends the loop and leaves this service
        // running. Those already stopped stay on the stack, so ntRestoreServices can bring them
        // back.
        for (DWORD i = 0; i < count && rc == ZK_OK; ++i)
          rc = ntStopService(serviceManager, list[i].lpServiceName);
      } else {
        DbgPrintf("ntStopService: EnumDependentServices %s failed after allocating buffer with "
                  "error #%lu.\n", name, GetLastError());
      }
    } else {
      DbgPrintf("ntStopService: EnumDependentServices %s failed with error #%lu.\n", name, e);
    }
  }
  if (rc == ZK_OK) {
    rc = ntSvcSaveStateAndStop(service, name);
    if (rc != ZK_OK) DbgPrintf("ntStopService: ntSvcSaveStateAndStop failed with error #%lu.\n", static_cast<u32>(rc));
  }
  CloseServiceHandle(service);
  return rc;
}

// Records whether the service was running or paused, asks it to stop and waits until it has. The
// node is allocated before anything is touched, so running out of memory at that point leaves the
// service as it was.
ZKSTATUS ntSvcSaveStateAndStop(void* service, const char* name) {
  if (!service || !name) return ZK_BAD_PARAMETER;
  SC_HANDLE svc = static_cast<SC_HANDLE>(service);
  SERVICE_STATE_NODE* node = new (std::nothrow) SERVICE_STATE_NODE{nullptr, name, 0};
  if (!node) return ZK_NO_MEMORY;
  ZKSTATUS rc = ZK_OK;
  SERVICE_STATUS status{};
  if (!QueryServiceStatus(svc, &status)) {
    rc = GetLastError() == ERROR_ACCESS_DENIED ? ZK_ACCESS : ZK_BAD_PARAMETER;
  } else if (!WaitWhile(svc, &status, IsPending)) {
    DbgPrintf("ntSvcSaveStateAndStop: pending change in service status timeout failure.\n");
    rc = ZK_SERVICE_CONTROL_FAILED;
  } else if (status.dwCurrentState == SERVICE_RUNNING || status.dwCurrentState == SERVICE_PAUSED) {
    // Saved before the stop request, because ControlService overwrites status with the service's
    // new state.
    node->State = status.dwCurrentState == SERVICE_RUNNING ? 1 : 2;
    if (!ControlService(svc, SERVICE_CONTROL_STOP, &status)) {
      DWORD e = GetLastError();
      if (e == ERROR_ACCESS_DENIED) {
        DbgPrintf("ntSvcSaveStateAndStop: ControlService Stop failed with %s\n", WinErrorName(e));
        rc = ZK_ACCESS;
      } else if (e == ERROR_SERVICE_NOT_ACTIVE) {
        DbgPrintf("ntSvcSaveStateAndStop: ControlService Stop failed with %s\n", WinErrorName(e));
      } else {
        DbgPrintf("ntSvcSaveStateAndStop: ControlService Stop failed with error #%lu\n", e);
        rc = ZK_BAD_PARAMETER;
      }
    } else if (!WaitWhile(svc, &status, [](DWORD s) { return s != SERVICE_STOPPED; })) {
      DbgPrintf("ntSvcSaveStateAndStop: service stop timeout failure.");
      rc = ZK_SERVICE_CONTROL_FAILED;
    }
  }
  // The choice depends on the saved state and not on rc: a service whose stop timed out is stacked
  // too, since it may still go down later. One that was already stopped is not stacked and so will
  // not be started by a restore.
  SERVICE_STATE_STACK* stack = node->State ? GetStack() : nullptr;
  if (stack) {
    node->Next = stack->Top;
    stack->Top = node;
  } else {
    delete node;
  }
  return rc;
}

ZKSTATUS ntSvcStart(void* serviceManager, const char* name, u16 savedState) {
  // Brings one service back to its saved state: start it, wait until it runs, and pause it again
  // if savedState is 2. The database lock must not be held, because StartService then fails;
  // ntRestoreServices releases it first.
  if (!serviceManager || !name) return ZK_BAD_PARAMETER;
  SC_HANDLE svc = OpenServiceA(static_cast<SC_HANDLE>(serviceManager), name, SERVICE_ALL_ACCESS);
  if (!svc) {
    DWORD e = GetLastError();
    if (e == ERROR_ACCESS_DENIED) return ZK_ACCESS;
    // A service that has been removed since it was stopped has nothing to restore, so this is
    // success.
    if (e == ERROR_SERVICE_DOES_NOT_EXIST) return ZK_OK;
    return ZK_BAD_PARAMETER;
  }
  ZKSTATUS rc = ZK_OK;
  SERVICE_STATUS status{};
  if (!QueryServiceStatus(svc, &status)) {
    rc = GetLastError() == ERROR_ACCESS_DENIED ? ZK_ACCESS : ZK_BAD_PARAMETER;
  } else if (status.dwCurrentState == SERVICE_STOPPED ||
             status.dwCurrentState == SERVICE_STOP_PENDING) {
    // A service still in the middle of stopping cannot be started, so the stop is allowed to
    // finish first. One that is already stopped passes without a delay.
    if (!WaitWhile(svc, &status, [](DWORD s) { return s != SERVICE_STOPPED; })) {
      DbgPrintf("ntSvcStart: timeout failure waiting for service %s to stop.\n", name);
      rc = ZK_SERVICE_CONTROL_FAILED;
    } else if (!StartServiceA(svc, 0, nullptr)) {
      DWORD e = GetLastError();
      rc = (e == ERROR_PATH_NOT_FOUND || e == ERROR_INVALID_HANDLE) ? ZK_BAD_PARAMETER
           : (e == ERROR_ACCESS_DENIED || e == ERROR_SERVICE_DATABASE_LOCKED) ? ZK_ACCESS
           : ZK_SERVICE_CONTROL_FAILED;
    } else if (!QueryServiceStatus(svc, &status) ||
               !WaitWhile(svc, &status, [](DWORD s) { return s != SERVICE_RUNNING; })) {
      DbgPrintf("ntSvcStart: timeout failure waiting for service %s to start.\n", name);
      rc = ZK_SERVICE_CONTROL_FAILED;
    } else if (savedState == 2) {
      if (!ControlService(svc, SERVICE_CONTROL_PAUSE, &status)) {
        DWORD e = GetLastError();
        rc = e == ERROR_ACCESS_DENIED ? ZK_ACCESS
             : (e == ERROR_INVALID_HANDLE || e == ERROR_INVALID_PARAMETER ||
                e == ERROR_INVALID_SERVICE_CONTROL)
                 ? ZK_BAD_PARAMETER
                 : ZK_SERVICE_CONTROL_FAILED;
      } else if (!WaitWhile(svc, &status, [](DWORD s) { return s != SERVICE_PAUSED; })) {
        rc = ZK_SERVICE_CONTROL_FAILED;
      }
    }
  } else {
    DbgPrintf("ntSvcStart: service %s is not stopped.\n", name);
    rc = ZK_BAD_PARAMETER;
  }
  CloseServiceHandle(svc);
  return rc;
}

void ntReleaseServiceStates() {
  // Forgets the saved states without starting any service. May be called when nothing was saved.
  if (!s_stack) return;
  while (SERVICE_STATE_NODE* n = s_stack->Top) {
    s_stack->Top = n->Next;
    delete n;
  }
  delete s_stack;
  s_stack = nullptr;
}

ZKSTATUS ntRestoreServices() {
  // Windows refuses to start services while the database is locked, so our lock is given up for
  // the restore and requested again at the end.
  if (IsWin2000OrLater()) ntUnlockServiceDatabase();
  ZKSTATUS rc = ZK_OK;
  SERVICE_STATE_STACK* stack = GetStack();
  if (!stack) {
    DbgPrintf("ntRestoreServices: Can't get ServiceState storage object; returning ERR_ARG.\n");
    rc = ZK_BAD_PARAMETER;
  } else if (SC_HANDLE manager = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS)) {
    while (SERVICE_STATE_NODE* n = stack->Top) {
      // Unlinked before the start, so each node is tried once and freed whatever the outcome. A
      // failed start is logged and the loop goes on to the next service.
      stack->Top = n->Next;
      rc = ntSvcStart(manager, n->Name.c_str(), n->State);
      if (rc != ZK_OK)
        DbgPrintf("ntRestoreServices: ntSvcStart %s failed with error #%lu.\n", n->Name.c_str(),
                  static_cast<u32>(rc));
      delete n;
    }
    CloseServiceHandle(manager);
  } else {
    rc = ManagerOpenError("ntRestoreServices");
  }
  // Deletes the stack itself, and any states still on it when the manager could not be opened. A
  // later restore therefore starts from an empty stack.
  ntReleaseServiceStates();
  if (IsWin2000OrLater()) ntLockServiceDatabase();
  return rc;
}

void ntLockServiceDatabase() {
  // The lock is not counted: a second call does nothing, and a single ntUnlockServiceDatabase
  // releases it.
  if (s_dbLock) return;
  s_dbManager = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
  if (!s_dbManager) return;
  DWORD needed = 0;
  // The bare structure is enough only if the owner's name needs no extra room. Otherwise the call
  // fails with the size needed, and the query is repeated with a buffer of that size.
  QUERY_SERVICE_LOCK_STATUSA probe{};
  bool ok = QueryServiceLockStatusA(s_dbManager, &probe, sizeof probe, &needed) != 0;
  std::vector<u8> buffer;
  QUERY_SERVICE_LOCK_STATUSA* status = &probe;
  if (!ok && GetLastError() == ERROR_INSUFFICIENT_BUFFER && needed > 0) {
    buffer.assign(needed, 0);
    status = reinterpret_cast<QUERY_SERVICE_LOCK_STATUSA*>(buffer.data());
    ok = QueryServiceLockStatusA(s_dbManager, status, needed, &needed) != 0;
  }
  // Tried only when nobody holds the lock. Failure is silent, so callers that depend on the lock
  // have to ask ntIsServiceDatabaseLocked.
  if (ok && !status->fIsLocked) s_dbLock = LockServiceDatabase(s_dbManager);
  CloseServiceHandle(s_dbManager);
  s_dbManager = nullptr;
}

void ntUnlockServiceDatabase() {
  if (!s_dbLock) return;
  UnlockServiceDatabase(s_dbLock);
  s_dbLock = nullptr;
}

bool ntIsServiceDatabaseLocked() { return s_dbLock != nullptr; }

// ---- BootExecute -------------------------------------------------------------------

bool ntIsAutoConvScheduled() {
  HKEY key = nullptr;
  BootValue value;
  bool opened = false;
  DWORD e = ReadBootExecute(&key, &value, 0, &opened);
  if (e != ERROR_SUCCESS) {
    // Either format takes the error code as its one argument; opened picks the one that names the
    // step that failed.
    DbgPrintf(opened ? "ntIsAutoConvScheduled: Error %lu reading BootExecute key in registry.\n"
                     : "ntIsAutoConvScheduled: Error %lu opening BootExecute key in registry.\n",
              e);
    return false;
  }
  RegCloseKey(key);
  std::vector<std::string> entries = MultiStringEntries(value.data.data(), value.length);
  LogMultiStringEntries(4, "\n\nBootExecute on entry:\r\n---------------------", entries);
  // The search ignores case and matches anywhere in an entry, so a scheduled conversion of any
  // drive counts.
  for (const std::string& s : entries)
    if (Lower(s).find("autoconv") != std::string::npos) {
      DbgPrintf("ntIsAutoConvScheduled: convert.exe has been scheduled to run in boot mode.\n.");
      return true;
    }
  return false;
}

ZKSTATUS ntScheduleAutoConv(char letter) {
  // The letter goes into a command line that runs at boot with full rights.
  if (letter < 'A' || letter > 'Z') return ZK_BAD_PARAMETER;
  HKEY key = nullptr;
  BootValue value;
  bool opened = false;
  DWORD e = ReadBootExecute(&key, &value, sizeof "autocheck autoconv \\??\\d: /FS:NTFS", &opened);
  if (e != ERROR_SUCCESS) return ConvertOsError(e);
  std::vector<std::string> entries = MultiStringEntries(value.data.data(), value.length);
  char entry[64];
  std::snprintf(entry, sizeof entry, "autocheck autoconv \\??\\%c: /FS:NTFS", letter);
  // Added at the end, so the existing boot programs keep their order and run before it.
  entries.emplace_back(entry);
  e = WriteBootExecute(key, MultiStringJoin(entries));
  RegCloseKey(key);
  return e == ERROR_SUCCESS ? ZK_OK : ConvertOsError(e);
}

ZKSTATUS ntUnscheduleAutoConv() {
  HKEY key = nullptr;
  BootValue value;
  bool opened = false;
  DWORD e = ReadBootExecute(&key, &value, 0, &opened);
  if (e != ERROR_SUCCESS) {
    DbgPrintf(opened ? "ntUnscheduleAutoConv: Error %lu getting size of BootExecuteKey.\n"
                     : "ntUnscheduleAutoConv: Error %lu opening BootExecute key in registry.\n",
              e);
    return ConvertOsError(e);
  }
  std::vector<std::string> entries = MultiStringEntries(value.data.data(), value.length);
  LogMultiStringEntries(4, "\n\nBootExecute on entry:\r\n---------------------", entries);
  ZKSTATUS rc = ZK_OK;
  // Only the first entry that mentions autoconv is removed, and the value is written only in that
  // case. When none is found the registry stays untouched and the result is ZK_OK.
  for (size_t i = 0; i < entries.size(); ++i) {
    entries[i] = Lower(entries[i]);
    if (entries[i].find("autoconv") == std::string::npos) continue;
    // Shifts the later entries down and makes i point to the next one; the loop ends right after,
    // so nothing is skipped.
    entries.erase(entries.begin() + static_cast<std::ptrdiff_t>(i));
    e = WriteBootExecute(key, MultiStringJoin(entries));
    if (e != ERROR_SUCCESS) {
      DbgPrintf("ntUnscheduleAutoConv: Error %lu writing BootExecute key in registry.\n", e);
      rc = ConvertOsError(e);
    } else {
      DbgPrintf("ntUnscheduleAutoConv: convert.exe has been unscheduled to run in boot mode.\n.");
    }
    break;
  }
  RegCloseKey(key);
  return rc;
}

bool RepairBootExecuteValue(char* buffer, u32 length, u32 size, u32* newLength) {
  // Separates two entries that have run together by putting a NUL after the "*" that ends the
  // first. Works in place on a buffer of size bytes, of which length are in use. False means that
  // nothing was changed and *newLength was not set.
  if (!buffer || !newLength || length == 0) return false;
  u32 first = 0;
  while (first < length && buffer[first]) ++first;
  const char* key = "*autocheck";
  const size_t keyLength = std::strlen(key);
  u32 at = 0;
  bool found = false;
  // Only the first entry is searched, and the bound keeps the comparison from reading past its
  // end. An entry shorter than the key is not compared at all.
  for (; at + keyLength <= first; ++at)
    if (std::memcmp(buffer + at, key, keyLength) == 0) {
      found = true;
      break;
    }
  if (!found) return false;
  // The value up to its end-of-list mark, with the inserted NUL and two final NULs.
  u32 end = 0;
  // Stops at a NUL followed by another NUL or by the end of the data. A NUL between two entries
  // does not stop it, so the later entries are moved along with the rest.
  while (end < length) {
    if (buffer[end] == 0 && (end + 1 >= length || buffer[end + 1] == 0)) break;
    ++end;
  }
  // end: index of the NUL that ends the last entry (or length when unterminated).
  if (end + 3 > size) return false;   // no room: the value is left as it is
  // Makes room for one byte after the "*". For "a *autocheck b" with two NULs, 16 bytes, at is 2
  // and end is 14: 11 bytes move from index 3 to 4, index 3 becomes NUL, and so do 15 and 16. The
  // new length is 17. The ranges overlap, which memmove allows and memcpy does not.
  std::memmove(buffer + at + 2, buffer + at + 1, end - at - 1);
  buffer[at + 1] = 0;
  buffer[end + 1] = 0;
  buffer[end + 2] = 0;
  *newLength = end + 3;
  return true;
}

ZKSTATUS ntCheckBootExecuteKey() {
  HKEY key = nullptr;
  BootValue value;
  bool opened = false;
  // With a result of 0 the key is open for reading and writing; it stays open through the repair
  // and is closed at the end.
  DWORD e = ReadBootExecute(&key, &value, 0, &opened);
  if (e != ERROR_SUCCESS) {
    DbgPrintf("ntCheckBootExecuteKey: Error %lu reading BootExecute key in registry.\n", e);
    return ConvertOsError(e);
  }
  LogMultiStringEntries(2, "\n\nBootExecute key at start:\r\n---------------------",
             MultiStringEntries(value.data.data(), value.length));
  u32 first = 0;
  while (first < value.length && value.data[first]) ++first;
  // The same test as in RepairBootExecuteValue, on the first entry only, so a sound value is
  // neither copied nor written.
  bool bad = std::string(value.data.data(), first).find("*autocheck") != std::string::npos;
  ZKSTATUS rc = ZK_OK;
  if (bad) {
    DbgLog(2, "\nntCheckBootExecuteKey error: Bad BootExecute key in registry.\n");
    // The repaired value takes at most length + 3 bytes. This test therefore covers both the copy
    // into the buffer and the room the repair asks for. A longer value is logged and still returns
    // ZK_OK.
    if (value.length + 3 > BOOT_EXECUTE_REPAIR_SIZE) {
      // Larger than the repair buffer: left alone rather than cut.
      DbgLog(2, "\nntCheckBootExecuteKey: BootExecute value of %lu bytes is too long to fix.\n",
             value.length);
    } else {
      std::vector<char> fix(BOOT_EXECUTE_REPAIR_SIZE, 0);
      std::memcpy(fix.data(), value.data.data(), value.length);
      u32 newLength = 0;
      if (RepairBootExecuteValue(fix.data(), value.length, BOOT_EXECUTE_REPAIR_SIZE, &newLength)) {
        // Cut to the repaired length, since WriteBootExecute stores the whole vector and would
        // otherwise write the unused zeros too.
        fix.resize(newLength);
        e = WriteBootExecute(key, fix);
        if (e != ERROR_SUCCESS) {
          DbgLog(2, "ntCheckBootExecuteKey: Error %lu writing clean BootExecute key in registry.\n",
                 e);
          rc = ConvertOsError(e);
        } else {
          BootValue after;
          HKEY key2 = nullptr;
          // Read back through a second handle for the log only; a failure here does not change the
          // result, and ReadBootExecute has then closed key2 itself.
          if (ReadBootExecute(&key2, &after, 0, &opened) == ERROR_SUCCESS) {
            LogMultiStringEntries(2, "\n\nBootExecute after fix up:\r\n---------------------",
                       MultiStringEntries(after.data.data(), after.length));
            RegCloseKey(key2);
          }
        }
      }
    }
  }
  RegCloseKey(key);
  return rc;
}
