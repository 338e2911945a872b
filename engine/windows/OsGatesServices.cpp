// Defaults of the services layer's calls, overridden by its own definitions when
// that layer provides them (weak symbols): no share is made or removed, and the
// questions are answered from the host layer directly.
#include "engine/windows/OsGatesServices.h"

#include "platform/Native.h"

__attribute__((weak)) ZKSTATUS ntCreateAdministrativeShare(PART_INFO*) { return ZK_OK; }
__attribute__((weak)) ZKSTATUS ntDeleteAdministrativeShare(PART_INFO*) { return ZK_OK; }

__attribute__((weak)) bool ntIsServer() {
  auto f = reinterpret_cast<PFN_RtlGetNtProductType>(
      GetProcAddress(GetModuleHandleA("ntdll.dll"), "RtlGetNtProductType"));
  NT_PRODUCT_TYPE type = NtProductWinNt;
  if (!f || !f(&type)) return true;
  return type != NtProductWinNt;
}

__attribute__((weak)) bool ntIsAdministrator() { return true; }
