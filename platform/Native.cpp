// Modules and the routines bound by name from them.
#include "platform/Native.h"

#include <cctype>
#include <cstring>
#include <string>

#include "platform/Disk.h"
#include "platform/Handles.h"
#include "platform/Version.h"
#include "platform/WinError.h"

namespace {

BOOLEAN NativeRtlGetNtProductType(PNT_PRODUCT_TYPE productType) {
  if (!productType) return FALSE;
  OSVERSIONINFOEXA v{};
  v.dwOSVersionInfoSize = sizeof v;
  if (!GetVersionExA(reinterpret_cast<LPOSVERSIONINFOA>(&v))) return FALSE;
  *productType = v.wProductType == VER_NT_WORKSTATION          ? NtProductWinNt
                 : v.wProductType == VER_NT_DOMAIN_CONTROLLER ? NtProductLanManNt
                                                               : NtProductServer;
  return TRUE;
}

NTSTATUS NativeNtShutdownSystem(SHUTDOWN_ACTION) {
  // A disk tool never restarts its host: the privilege is not held.
  SetLastError(ERROR_PRIVILEGE_NOT_HELD);
  return STATUS_PRIVILEGE_NOT_HELD;
}

void NativeRtlInitUnicodeString(PUNICODE_STRING target, LPCWSTR source) {
  if (!target) return;
  std::size_t n = 0;
  if (source) {
    while (source[n] && n < 0x7FFE) ++n;
  }
  target->Buffer = const_cast<PWSTR>(source);
  target->Length = static_cast<USHORT>(n * 2);
  target->MaximumLength = source ? static_cast<USHORT>(n * 2 + 2) : 0;
}

WCHAR Upper(WCHAR c) { return (c >= u'a' && c <= u'z') ? static_cast<WCHAR>(c - 32) : c; }

BOOLEAN NativeRtlEqualUnicodeString(PCUNICODE_STRING a, PCUNICODE_STRING b,
                                    BOOLEAN caseInsensitive) {
  if (!a || !b || a->Length != b->Length) return FALSE;
  for (USHORT i = 0; i < a->Length / 2; ++i) {
    WCHAR x = a->Buffer[i], y = b->Buffer[i];
    if (caseInsensitive) {
      x = Upper(x);
      y = Upper(y);
    }
    if (x != y) return FALSE;
  }
  return TRUE;
}

NTSTATUS NativeNtClose(HANDLE handle) {
  return CloseHandle(handle) ? STATUS_SUCCESS : STATUS_INVALID_HANDLE;
}

NTSTATUS StatusOf(DWORD error) {
  switch (error) {
    case ERROR_INVALID_FUNCTION: return STATUS_INVALID_DEVICE_REQUEST;
    case ERROR_INVALID_HANDLE: return STATUS_INVALID_HANDLE;
    case ERROR_INVALID_PARAMETER: return STATUS_INVALID_PARAMETER;
    case ERROR_INSUFFICIENT_BUFFER: return STATUS_BUFFER_TOO_SMALL;
    case ERROR_WRITE_PROTECT: return STATUS_MEDIA_WRITE_PROTECTED;
    case ERROR_NOT_SUPPORTED: return STATUS_NOT_SUPPORTED;
    case ERROR_ACCESS_DENIED: return STATUS_ACCESS_DENIED;
    case ERROR_READ_FAULT:
    case ERROR_WRITE_FAULT: return STATUS_DEVICE_DATA_ERROR;
    default: return STATUS_UNSUCCESSFUL;
  }
}

NTSTATUS NativeDeviceIoControlFile(HANDLE file, HANDLE event, PIO_APC_ROUTINE apc,
                                   PVOID apcContext, PIO_STATUS_BLOCK ioStatus, ULONG code,
                                   PVOID in, ULONG inSize, PVOID out, ULONG outSize) {
  if (!ioStatus) return STATUS_INVALID_PARAMETER;
  ioStatus->Information = 0;
  if (event || apc || apcContext) {
    ioStatus->Status = STATUS_NOT_SUPPORTED;
    return STATUS_NOT_SUPPORTED;
  }
  DWORD got = 0;
  NTSTATUS st = DeviceIoControl(file, code, in, inSize, out, outSize, &got, nullptr)
                    ? STATUS_SUCCESS
                    : StatusOf(GetLastError());
  ioStatus->Status = st;
  ioStatus->Information = got;
  return st;
}

struct Routine {
  const char* name;
  FARPROC proc;
};
struct Module {
  const char* name;  // file name, lower case
  std::uintptr_t value;
  const Routine* routines;
  std::size_t count;
};

const Routine ntdllRoutines[] = {
    {"RtlGetNtProductType", reinterpret_cast<FARPROC>(&NativeRtlGetNtProductType)},
    {"NtShutdownSystem", reinterpret_cast<FARPROC>(&NativeNtShutdownSystem)},
    {"RtlInitUnicodeString", reinterpret_cast<FARPROC>(&NativeRtlInitUnicodeString)},
    {"RtlEqualUnicodeString", reinterpret_cast<FARPROC>(&NativeRtlEqualUnicodeString)},
    {"NtClose", reinterpret_cast<FARPROC>(&NativeNtClose)},
    {"ZwDeviceIoControlFile", reinterpret_cast<FARPROC>(&NativeDeviceIoControlFile)},
    {"NtDeviceIoControlFile", reinterpret_cast<FARPROC>(&NativeDeviceIoControlFile)},
};

// Module values are fixed, pointer-sized tokens (never dereferenced).
const Module modules[] = {
    {"ntdll.dll", 0x7C900000, ntdllRoutines, sizeof ntdllRoutines / sizeof ntdllRoutines[0]},
    {"kernel32.dll", 0x7C800000, nullptr, 0},
};
constexpr std::uintptr_t kProgramModule = 0x00400000;

const Module* FindModule(LPCSTR path) {
  if (!path) return nullptr;
  std::string name = path;
  auto slash = name.find_last_of("\\/");
  if (slash != std::string::npos) name = name.substr(slash + 1);
  for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (name.find('.') == std::string::npos) name += ".dll";
  for (const auto& m : modules) {
    if (name == m.name) return &m;
  }
  return nullptr;
}

const Module* ModuleOf(HMODULE h) {
  for (const auto& m : modules) {
    if (reinterpret_cast<std::uintptr_t>(h) == m.value) return &m;
  }
  return nullptr;
}

}  // namespace

HMODULE GetModuleHandleA(LPCSTR moduleName) {
  if (!moduleName) return reinterpret_cast<HMODULE>(kProgramModule);
  const Module* m = FindModule(moduleName);
  if (!m) {
    SetLastError(ERROR_MOD_NOT_FOUND);
    return nullptr;
  }
  return reinterpret_cast<HMODULE>(m->value);
}

HMODULE LoadLibraryA(LPCSTR fileName) {
  if (!fileName) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  return GetModuleHandleA(fileName);
}

BOOL FreeLibrary(HMODULE module) {
  if (!ModuleOf(module)) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  return TRUE;
}

FARPROC GetProcAddress(HMODULE module, LPCSTR procName) {
  const Module* m = ModuleOf(module);
  if (!m) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  // An ordinal (a value below 0x10000) is never in the tables.
  if (reinterpret_cast<std::uintptr_t>(procName) >= 0x10000) {
    for (std::size_t i = 0; i < m->count; ++i) {
      if (std::strcmp(m->routines[i].name, procName) == 0) return m->routines[i].proc;
    }
  }
  SetLastError(ERROR_PROC_NOT_FOUND);
  return nullptr;
}
