// Native NT routines bound by name from NTDLL.DLL (it has no import library), and
// the version tests behind the choice of restart call.
#include "engine/windows/NativeNt.h"

#include <cstring>

namespace {

// The routines the engine may ask for, in table order.
const char* const kNames[] = {
    "NtCancelIoFile",         "NtClose",
    "NtDeviceIoControlFile",  "NtOpenDirectoryObject",
    "NtOpenFile",             "NtOpenSymbolicLinkObject",
    "NtQueryDirectoryObject", "NtQueryObject",
    "NtQuerySymbolicLinkObject", "NtReadFile",
    "NtShutdownSystem",       "NtWaitForSingleObject",
    "NtWriteFile",            "RtlEqualUnicodeString",
    "RtlInitUnicodeString",   "RtlStringFromGUID",
    "NtOpenSection",          "NtMapViewOfSection",
    "NtUnmapViewOfSection",
};
constexpr u32 kCount = sizeof kNames / sizeof kNames[0];
// Stops the build when a name is added or removed without adjusting the count.
static_assert(kCount == 19);

// Entry i belongs to kNames[i]; the two arrays share their order.
FARPROC s_routines[kCount] = {};
bool s_bound = false;

template <class F>
F Routine(const char* name) {
  // Binding happens on the first wrapper call, and later calls return at once on s_bound. The cast
  // to F is unchecked, so the type must fit the routine named.
  ntBindNtdllRoutines();
  return reinterpret_cast<F>(ntNtdllRoutine(name));
}

}  // namespace

void ntBindNtdllRoutines() {
  if (s_bound) return;
  // Every process has NTDLL.DLL loaded: nothing is loaded or released here.
  HMODULE ntdll = GetModuleHandleA("NTDLL.DLL");
  // A routine that is not found leaves null in its own slot without affecting the others. Since
  // the flag is set regardless, the lookup is not repeated.
  for (u32 i = 0; i < kCount; ++i) s_routines[i] = ntdll ? GetProcAddress(ntdll, kNames[i]) : nullptr;
  s_bound = true;
}

u32 ntNtdllRoutinesBound() { return s_bound ? 1 : 0; }

// Does not bind by itself: before ntBindNtdllRoutines has run, each name gives null. Names are
// compared with case, and one outside the table also gives null.
FARPROC ntNtdllRoutine(const char* name) {
  if (!name) return nullptr;
  for (u32 i = 0; i < kCount; ++i)
    if (std::strcmp(kNames[i], name) == 0) return s_routines[i];
  return nullptr;
}

NTSTATUS NtShutdownSystem(SHUTDOWN_ACTION action) {
  // The lookup goes by string into NTDLL's exports, so this calls the system's routine and not the
  // wrapper of the same name. The wrappers below work the same way.
  auto f = Routine<PFN_NtShutdownSystem>("NtShutdownSystem");
  return f ? f(action) : STATUS_NOT_IMPLEMENTED;
}

void RtlInitUnicodeString(PUNICODE_STRING target, LPCWSTR source) {
  auto f = Routine<PFN_RtlInitUnicodeString>("RtlInitUnicodeString");
  if (f) {
    f(target, source);
  } else if (target) {
    // Leaves a defined empty string, so that a caller who goes on to use target does not read
    // unset fields.
    target->Length = target->MaximumLength = 0;
    target->Buffer = nullptr;
  }
}

NTSTATUS NtOpenDirectoryObject(PHANDLE handle, ACCESS_MASK access, POBJECT_ATTRIBUTES attributes) {
  auto f = Routine<PFN_NtOpenDirectoryObject>("NtOpenDirectoryObject");
  return f ? f(handle, access, attributes) : STATUS_NOT_IMPLEMENTED;
}

NTSTATUS NtOpenSymbolicLinkObject(PHANDLE handle, ACCESS_MASK access,
                                  POBJECT_ATTRIBUTES attributes) {
  auto f = Routine<PFN_NtOpenSymbolicLinkObject>("NtOpenSymbolicLinkObject");
  return f ? f(handle, access, attributes) : STATUS_NOT_IMPLEMENTED;
}

NTSTATUS NtQuerySymbolicLinkObject(HANDLE handle, PUNICODE_STRING target, PULONG length) {
  auto f = Routine<PFN_NtQuerySymbolicLinkObject>("NtQuerySymbolicLinkObject");
  return f ? f(handle, target, length) : STATUS_NOT_IMPLEMENTED;
}

NTSTATUS NtQueryDirectoryObject(HANDLE handle, PVOID buffer, ULONG length, BOOLEAN singleEntry,
                                BOOLEAN restart, PULONG context, PULONG returned) {
  auto f = Routine<PFN_NtQueryDirectoryObject>("NtQueryDirectoryObject");
  return f ? f(handle, buffer, length, singleEntry, restart, context, returned)
           : STATUS_NOT_IMPLEMENTED;
}

NTSTATUS NtClose(HANDLE handle) {
  auto f = Routine<PFN_NtClose>("NtClose");
  return f ? f(handle) : STATUS_NOT_IMPLEMENTED;
}

BOOLEAN RtlEqualUnicodeString(PCUNICODE_STRING a, PCUNICODE_STRING b, BOOLEAN caseInsensitive) {
  auto f = Routine<PFN_RtlEqualUnicodeString>("RtlEqualUnicodeString");
  // FALSE also stands for a routine that was not found, so a caller cannot tell that from two
  // different strings.
  return f ? f(a, b, caseInsensitive) : FALSE;
}

BOOL ntGetVersionInfo(OSVERSIONINFOA* info) {
  if (!info) return FALSE;
  std::memset(info, 0, sizeof *info);
  // GetVersionExA requires the size to be set beforehand, and it must come after the memset, which
  // would erase it.
  info->dwOSVersionInfoSize = sizeof *info;
  return GetVersionExA(info);
}

u32 ntIsXpOrLater() {
  OSVERSIONINFOA v;
  if (!ntGetVersionInfo(&v) || v.dwPlatformId != VER_PLATFORM_WIN32_NT) return 0;
  // 5.0, Windows 2000, gives 0; 5.1, 5.2 and 6.0 give 1. A failed query has already answered 0.
  return (v.dwMajorVersion > 5 || (v.dwMajorVersion == 5 && v.dwMinorVersion != 0)) ? 1 : 0;
}

u32 ntUseNativeShutdown() {
  if (!ntIsXpOrLater()) return 0;
  // The suite mask exists only in the extended record. The size field tells GetVersionExA which of
  // the two it was given, which is what makes the cast below work.
  OSVERSIONINFOEXA v;
  std::memset(&v, 0, sizeof v);
  v.dwOSVersionInfoSize = sizeof v;
  if (!GetVersionExA(reinterpret_cast<LPOSVERSIONINFOA>(&v))) return 0;
  // A single suite bit is enough to answer 0, and so is a failed query.
  return v.wSuiteMask == 0 ? 1 : 0;
}
