// The restart is refused: the shutdown privilege is never held.
#include "platform/Restart.h"

#include <cctype>
#include <cstring>
#include <strings.h>
#include <cstdlib>
#include <string>
#include <unistd.h>

#include "platform/Internal.h"
#include "platform/WinError.h"

namespace {
// Gives a caller the usual steps towards a restart and ends them in a refusal. A token from
// OpenProcessToken is a bare handle-table entry without state, so AdjustTokenPrivileges and
// GetTokenInformation merely check that it is a token and work out their answers afresh. The SID
// functions build plain byte blocks that can be compared with the group SID reported for the
// token.
struct TokenObject : platform::Object {
  TokenObject() : Object(platform::ObjKind::Token) {}
};
}  // namespace

BOOL OpenProcessToken(HANDLE process, DWORD, PHANDLE token) {
  if (!token) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  *token = nullptr;
  // Only the calling process's own handle is accepted; the requested access is ignored.
  if (process != GetCurrentProcess()) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  *token = platform::AddHandle(std::make_shared<TokenObject>());
  return *token ? TRUE : FALSE;
}

BOOL LookupPrivilegeValueA(LPCSTR systemName, LPCSTR name, PLUID luid) {
  // The numbers are the fixed identifiers Windows uses for these privileges; "SeShutdownPrivilege"
  // gives LowPart 19 and HighPart 0.
  static const struct {
    const char* name;
    DWORD value;
  } privileges[] = {{"SeTcbPrivilege", 7},      {"SeSecurityPrivilege", 8},
                    {"SeBackupPrivilege", 17},  {"SeRestorePrivilege", 18},
                    {"SeShutdownPrivilege", 19}, {"SeDebugPrivilege", 20}};
  // A null or empty system name means this machine; any other name is rejected because no remote
  // lookup exists.
  if (!name || !luid || (systemName && *systemName)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  for (const auto& p : privileges) {
    if (strcasecmp(p.name, name) == 0) {
      luid->LowPart = p.value;
      luid->HighPart = 0;
      return TRUE;
    }
  }
  SetLastError(ERROR_NO_SUCH_PRIVILEGE);
  return FALSE;
}

BOOL AdjustTokenPrivileges(HANDLE token, BOOL disableAll, PTOKEN_PRIVILEGES newState, DWORD,
                           PTOKEN_PRIVILEGES previousState, PDWORD returnLength) {
  if (!platform::FindHandle(token, platform::ObjKind::Token)) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  // Nothing is ever changed, so the previous state is an empty list and its length is the 4-byte
  // count alone.
  if (previousState) previousState->PrivilegeCount = 0;
  if (returnLength) *returnLength = sizeof(DWORD);
  bool asks = false;
  if (!disableAll && newState) {
    // At most 64 entries are examined, which bounds the scan whatever count the caller passes.
    for (DWORD i = 0; i < newState->PrivilegeCount && i < 64; ++i) {
      if (newState->Privileges[i].Attributes & SE_PRIVILEGE_ENABLED) asks = true;
    }
  }
  // As Windows answers for a privilege the token does not hold: TRUE, and the last
  // error says that not all were assigned.
  SetLastError(asks ? ERROR_NOT_ALL_ASSIGNED : NO_ERROR);
  return TRUE;
}

BOOL ExitWindowsEx(UINT, DWORD) {
  SetLastError(ERROR_PRIVILEGE_NOT_HELD);
  return FALSE;
}

BOOL GetTokenInformation(HANDLE token, TOKEN_INFORMATION_CLASS infoClass, LPVOID info,
                         DWORD infoLength, PDWORD returnLength) {
  if (!platform::FindHandle(token, platform::ObjKind::Token)) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  if (infoClass != TokenGroups || !returnLength) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // One group: the record, then its SID (S-1-5-32-544 or -545) after it.
  constexpr DWORD sidLen = 16;
  // With 8-byte pointers TOKEN_GROUPS takes 24 bytes, so 24 + 16 = 40 are needed. The SID's 16 are
  // an 8-byte head and two 4-byte sub-authorities.
  constexpr DWORD need = sizeof(TOKEN_GROUPS) + sidLen;
  *returnLength = need;
  if (!info || infoLength < need) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  auto* groups = static_cast<PTOKEN_GROUPS>(info);
  BYTE* sid = static_cast<BYTE*>(info) + sizeof(TOKEN_GROUPS);
  const DWORD rid = geteuid() == 0 ? DOMAIN_ALIAS_RID_ADMINS : DOMAIN_ALIAS_RID_USERS;
  // Revision 1, two sub-authorities, then the authority 5 as six bytes with the highest first. The
  // sub-authorities that follow are in host byte order.
  const BYTE head[8] = {1, 2, 0, 0, 0, 0, 0, 5};
  const DWORD domain = SECURITY_BUILTIN_DOMAIN_RID;
  std::memcpy(sid, head, 8);
  std::memcpy(sid + 8, &domain, 4);
  std::memcpy(sid + 12, &rid, 4);
  groups->GroupCount = 1;
  // Points into the caller's own buffer, so the SID lives exactly as long as that buffer and must
  // not go to FreeSid.
  groups->Groups[0].Sid = sid;
  groups->Groups[0].Attributes = SE_GROUP_ENABLED;
  return TRUE;
}

BOOL AllocateAndInitializeSid(PSID_IDENTIFIER_AUTHORITY authority, BYTE count, DWORD s0,
                              DWORD s1, DWORD s2, DWORD s3, DWORD s4, DWORD s5, DWORD s6,
                              DWORD s7, PSID* sid) {
  if (!authority || !sid || count == 0 || count > 8) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // Eight bytes of head plus four for each sub-authority: a count of 2 takes 16 bytes. Of s0 to s7
  // only the first count are stored. The block belongs to the caller, who releases it with
  // FreeSid.
  auto* p = static_cast<BYTE*>(std::malloc(8 + 4u * count));
  if (!p) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return FALSE;
  }
  p[0] = 1;
  p[1] = count;
  std::memcpy(p + 2, authority->Value, 6);
  const DWORD subs[8] = {s0, s1, s2, s3, s4, s5, s6, s7};
  std::memcpy(p + 8, subs, 4u * count);
  *sid = p;
  return TRUE;
}

// For blocks from AllocateAndInitializeSid, which come from malloc; null is accepted.
PVOID FreeSid(PSID sid) {
  std::free(sid);
  return nullptr;
}
