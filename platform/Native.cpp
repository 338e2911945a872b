// Modules and the routines bound by name from them.
#include "platform/Native.h"

#include <cctype>
#include <cstring>
#include <new>
#include <string>

#include "platform/Disk.h"
#include "platform/Drives.h"
#include "platform/Files.h"
#include "platform/Handles.h"
#include "platform/Internal.h"
#include "platform/Version.h"
#include "platform/WinError.h"

namespace {

// Supplies stand-alone versions of NT routines and hands them out by name. A caller gets a module
// token from GetModuleHandleA or LoadLibraryA, passes it to GetProcAddress, and casts the result
// to the routine's real type before calling it. The lookup runs over constant tables, so it has no
// load state or reference counts to keep. The routines themselves translate between NT conventions
// and the Windows-style calls of the platform layer: counted strings, status codes and device
// names go in, and handles or NT statuses come out.
BOOLEAN NativeRtlGetNtProductType(PNT_PRODUCT_TYPE productType) {
  if (!productType) return FALSE;
  OSVERSIONINFOEXA v{};
  // Must be set before the call: the size tells GetVersionExA that this is the larger record, the
  // one with wProductType.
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

// Copies no text: the target points at the caller's string, which must outlive it. A null source
// gives an empty string with both lengths 0. The scan stops at 0x7FFE units, so Length is at most
// 0xFFFC and MaximumLength 0xFFFE, both within a USHORT.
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

// Folds ASCII letters only; accented and other letters compare exactly even when case is ignored.
WCHAR Upper(WCHAR c) { return (c >= u'a' && c <= u'z') ? static_cast<WCHAR>(c - 32) : c; }

BOOLEAN NativeRtlEqualUnicodeString(PCUNICODE_STRING a, PCUNICODE_STRING b,
                                    BOOLEAN caseInsensitive) {
  if (!a || !b || a->Length != b->Length) return FALSE;
  // Length counts bytes, so half of it is the number of UTF-16 units. Terminators are not looked
  // at.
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

// Turns the last error of a failed Windows-style call into an NT status. Errors without a case of
// their own become STATUS_UNSUCCESSFUL, so add a case when a caller must tell a new one apart.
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
  // The status block is required because every later exit reports through it as well as through
  // the return value.
  if (!ioStatus) return STATUS_INVALID_PARAMETER;
  ioStatus->Information = 0;
  if (event || apc || apcContext) {
    ioStatus->Status = STATUS_NOT_SUPPORTED;
    return STATUS_NOT_SUPPORTED;
  }
  DWORD got = 0;
  // The null last argument means no overlapped request, so the call finishes before the status
  // block is filled in. GetLastError is read straight after the failure, before another call can
  // change it.
  NTSTATUS st = DeviceIoControl(file, code, in, inSize, out, outSize, &got, nullptr)
                    ? STATUS_SUCCESS
                    : StatusOf(GetLastError());
  ioStatus->Status = st;
  ioStatus->Information = got;
  return st;
}

// ---- strings (UTF-8 <-> UTF-16) ----

void NativeRtlInitAnsiString(PANSI_STRING target, PCSTR source) {
  if (!target) return;
  std::size_t n = source ? std::strlen(source) : 0;
  // Caps the length so that n + 1, with the terminator, still fits a USHORT: 0xFFFE gives 0xFFFF.
  if (n > 0xFFFE) n = 0xFFFE;
  target->Buffer = const_cast<PSTR>(source);
  target->Length = static_cast<USHORT>(n);
  target->MaximumLength = source ? static_cast<USHORT>(n + 1) : 0;
}

// Converts into a new buffer when allocate is set, otherwise into the one the target already has.
// A new buffer belongs to the caller, who releases it with RtlFreeUnicodeString. The text is
// converted first because its UTF-16 size decides whether it fits.
NTSTATUS NativeRtlAnsiStringToUnicodeString(PUNICODE_STRING target, PCANSI_STRING source,
                                            BOOLEAN allocate) {
  if (!target || !source) return STATUS_INVALID_PARAMETER;
  std::u16string u = platform::AnsiToUtf16(std::string(source->Buffer ? source->Buffer : "",
                                                       source->Length));
  std::size_t bytes = u.size() * 2;
  // Leaves room for the two terminator bytes: 0xFFFC + 2 = 0xFFFE still fits MaximumLength.
  if (bytes > 0xFFFC) return STATUS_INVALID_PARAMETER;
  if (allocate) {
    auto* buf = new (std::nothrow) WCHAR[u.size() + 1];
    if (!buf) return STATUS_NO_MEMORY;
    target->Buffer = buf;
    target->MaximumLength = static_cast<USHORT>(bytes + 2);
  } else if (!target->Buffer || target->MaximumLength < bytes) {
    return STATUS_BUFFER_OVERFLOW;
  }
  std::memcpy(target->Buffer, u.data(), bytes);
  // The terminator is optional in a caller's buffer. For "abc" (6 bytes), a MaximumLength of 6 is
  // accepted without one, while 8 gets one.
  if (target->MaximumLength >= bytes + 2) target->Buffer[u.size()] = 0;
  target->Length = static_cast<USHORT>(bytes);
  return STATUS_SUCCESS;
}

// The reverse conversion, with the same choice between a new buffer and the caller's own. Length /
// 2 turns the source's byte count into UTF-16 units.
NTSTATUS NativeRtlUnicodeStringToAnsiString(PANSI_STRING target, PCUNICODE_STRING source,
                                            BOOLEAN allocate) {
  if (!target || !source) return STATUS_INVALID_PARAMETER;
  std::string a = platform::Utf16ToAnsi(
      std::u16string(source->Buffer ? source->Buffer : u"", source->Length / 2));
  if (allocate) {
    auto* buf = new (std::nothrow) char[a.size() + 1];
    if (!buf) return STATUS_NO_MEMORY;
    target->Buffer = buf;
    target->MaximumLength = static_cast<USHORT>(a.size() + 1);
  } else if (!target->Buffer || target->MaximumLength < a.size()) {
    return STATUS_BUFFER_OVERFLOW;
  }
  std::memcpy(target->Buffer, a.data(), a.size());
  // Written only when a byte is left after the text; an exact fit stays unterminated, so readers
  // must go by Length.
  if (target->MaximumLength > a.size()) target->Buffer[a.size()] = 0;
  target->Length = static_cast<USHORT>(a.size());
  return STATUS_SUCCESS;
}

// Frees what the conversion with allocate = TRUE made.
void NativeRtlFreeUnicodeString(PUNICODE_STRING string) {
  if (!string) return;
  // Matches the new[] of the conversion. A string set up by RtlInitUnicodeString must not come
  // here, since its Buffer is the caller's own memory.
  delete[] string->Buffer;
  string->Buffer = nullptr;
  string->Length = string->MaximumLength = 0;
}

// ---- the object namespace: no directories, no links ----

NTSTATUS NativeOpenObject(PHANDLE handle, ACCESS_MASK, POBJECT_ATTRIBUTES attributes) {
  if (handle) *handle = nullptr;
  if (!handle || !attributes) return STATUS_INVALID_PARAMETER;
  return STATUS_OBJECT_NAME_NOT_FOUND;
}

// Neither open routine ever yields a handle, so whatever is passed here cannot be a link object.
NTSTATUS NativeQuerySymbolicLinkObject(HANDLE, PUNICODE_STRING, PULONG) {
  return STATUS_INVALID_HANDLE;
}

// As with links, no directory handle can exist, and the buffer and counters are left untouched.
NTSTATUS NativeQueryDirectoryObject(HANDLE, PVOID, ULONG, BOOLEAN, BOOLEAN, PULONG, PULONG) {
  return STATUS_INVALID_HANDLE;
}

// "\Device\HarddiskN\Partition0" or "\??\PhysicalDriveN" -> N.
bool DiskOfDeviceName(const std::string& name, unsigned& number) {
  std::string lower;
  for (char c : name) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  static const char harddisk[] = "\\device\\harddisk";
  static const char physical[] = "\\??\\physicaldrive";
  std::size_t at;
  // sizeof counts the terminating zero, hence the - 1: the digits start at 16 after the harddisk
  // prefix and at 17 after the physical one.
  if (lower.rfind(harddisk, 0) == 0) at = sizeof harddisk - 1;
  else if (lower.rfind(physical, 0) == 0) at = sizeof physical - 1;
  else return false;
  std::size_t digits = at;
  while (digits < lower.size() && std::isdigit(static_cast<unsigned char>(lower[digits]))) ++digits;
  // Needs one to three digits, so the number is at most 999 and stoul cannot overflow.
  if (digits == at || digits - at > 3) return false;
  number = static_cast<unsigned>(std::stoul(lower.substr(at, digits - at)));
  std::string rest = lower.substr(digits);
  // The start position tells which prefix matched, which works only while the two prefixes differ
  // in length. "\Device\Harddisk12\Partition0" has at = 16 and rest "\partition0", so it gives 12;
  // another partition number is refused.
  return at == sizeof physical - 1 ? rest.empty() : rest == "\\partition0";
}

// Common body of the create and open routines. It maps the NT device name to a disk number and
// opens that disk through CreateFileA under its "\\.\PhysicalDriveN" name. The outcome goes to
// both the return value and the status block, except when an argument is missing, where the block
// is not written.
NTSTATUS OpenDevice(PHANDLE handle, ACCESS_MASK access, POBJECT_ATTRIBUTES attributes,
                    PIO_STATUS_BLOCK ioStatus, ULONG shareAccess) {
  if (handle) *handle = nullptr;
  if (!handle || !attributes || !attributes->ObjectName || !ioStatus) {
    return STATUS_INVALID_PARAMETER;
  }
  ioStatus->Information = 0;
  const UNICODE_STRING* n = attributes->ObjectName;
  std::string name =
      platform::Utf16ToAnsi(std::u16string(n->Buffer ? n->Buffer : u"", n->Length / 2));
  unsigned number;
  NTSTATUS st = STATUS_OBJECT_NAME_NOT_FOUND;
  if (DiskOfDeviceName(name, number)) {
    std::string dos = "\\\\.\\PhysicalDrive" + std::to_string(number);
    DWORD want = 0;
    // GENERIC_ALL sets both rights, and the low bits 0x1 and 0x2 count as read and write: an
    // access of 0x3 asks for GENERIC_READ and GENERIC_WRITE. Other bits are dropped.
    if (access & (GENERIC_READ | GENERIC_ALL | 0x1)) want |= GENERIC_READ;
    if (access & (GENERIC_WRITE | GENERIC_ALL | 0x2)) want |= GENERIC_WRITE;
    HANDLE h = CreateFileA(dos.c_str(), want, shareAccess, nullptr, OPEN_EXISTING, 0, nullptr);
    if (h != INVALID_HANDLE_VALUE) {
      *handle = h;
      st = STATUS_SUCCESS;
    }
  }
  ioStatus->Status = st;
  return st;
}

// Allocation size, attributes, disposition, options and extended attributes are ignored:
// OpenDevice opens existing disks and never creates anything.
NTSTATUS NativeNtCreateFile(PHANDLE handle, ACCESS_MASK access, POBJECT_ATTRIBUTES attributes,
                            PIO_STATUS_BLOCK ioStatus, PLARGE_INTEGER, ULONG, ULONG shareAccess,
                            ULONG, ULONG, PVOID, ULONG) {
  return OpenDevice(handle, access, attributes, ioStatus, shareAccess);
}

NTSTATUS NativeNtOpenFile(PHANDLE handle, ACCESS_MASK access, POBJECT_ATTRIBUTES attributes,
                          PIO_STATUS_BLOCK ioStatus, ULONG shareAccess, ULONG) {
  return OpenDevice(handle, access, attributes, ioStatus, shareAccess);
}

// The pointer has lost its signature, so the caller must cast it back to the matching PFN_ type;
// the compiler cannot check that the two agree.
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

// Names are matched exactly, case included. Nt and Zw names that share a routine need an entry
// each, so a change to the routine affects both.
const Routine ntdllRoutines[] = {
    {"RtlGetNtProductType", reinterpret_cast<FARPROC>(&NativeRtlGetNtProductType)},
    {"NtShutdownSystem", reinterpret_cast<FARPROC>(&NativeNtShutdownSystem)},
    {"RtlInitUnicodeString", reinterpret_cast<FARPROC>(&NativeRtlInitUnicodeString)},
    {"RtlEqualUnicodeString", reinterpret_cast<FARPROC>(&NativeRtlEqualUnicodeString)},
    {"NtClose", reinterpret_cast<FARPROC>(&NativeNtClose)},
    {"ZwDeviceIoControlFile", reinterpret_cast<FARPROC>(&NativeDeviceIoControlFile)},
    {"NtDeviceIoControlFile", reinterpret_cast<FARPROC>(&NativeDeviceIoControlFile)},
    {"ZwClose", reinterpret_cast<FARPROC>(&NativeNtClose)},
    {"RtlInitAnsiString", reinterpret_cast<FARPROC>(&NativeRtlInitAnsiString)},
    {"RtlAnsiStringToUnicodeString",
     reinterpret_cast<FARPROC>(&NativeRtlAnsiStringToUnicodeString)},
    {"RtlUnicodeStringToAnsiString",
     reinterpret_cast<FARPROC>(&NativeRtlUnicodeStringToAnsiString)},
    {"RtlFreeUnicodeString", reinterpret_cast<FARPROC>(&NativeRtlFreeUnicodeString)},
    {"NtOpenSymbolicLinkObject", reinterpret_cast<FARPROC>(&NativeOpenObject)},
    {"ZwOpenSymbolicLinkObject", reinterpret_cast<FARPROC>(&NativeOpenObject)},
    {"NtQuerySymbolicLinkObject", reinterpret_cast<FARPROC>(&NativeQuerySymbolicLinkObject)},
    {"ZwQuerySymbolicLinkObject", reinterpret_cast<FARPROC>(&NativeQuerySymbolicLinkObject)},
    {"NtOpenDirectoryObject", reinterpret_cast<FARPROC>(&NativeOpenObject)},
    {"ZwOpenDirectoryObject", reinterpret_cast<FARPROC>(&NativeOpenObject)},
    {"NtQueryDirectoryObject", reinterpret_cast<FARPROC>(&NativeQueryDirectoryObject)},
    {"ZwQueryDirectoryObject", reinterpret_cast<FARPROC>(&NativeQueryDirectoryObject)},
    {"NtCreateFile", reinterpret_cast<FARPROC>(&NativeNtCreateFile)},
    {"ZwCreateFile", reinterpret_cast<FARPROC>(&NativeNtCreateFile)},
    {"NtOpenFile", reinterpret_cast<FARPROC>(&NativeNtOpenFile)},
    {"ZwOpenFile", reinterpret_cast<FARPROC>(&NativeNtOpenFile)},
};

// The volume-mount-point routines that the program binds by name.
const Routine kernel32Routines[] = {
    {"GetVolumeNameForVolumeMountPointA",
     reinterpret_cast<FARPROC>(&GetVolumeNameForVolumeMountPointA)},
    {"SetVolumeMountPointA", reinterpret_cast<FARPROC>(&SetVolumeMountPointA)},
    {"DeleteVolumeMountPointA", reinterpret_cast<FARPROC>(&DeleteVolumeMountPointA)},
};

// Module values are fixed, pointer-sized tokens (never dereferenced).
const Module modules[] = {
    {"ntdll.dll", 0x7C900000, ntdllRoutines, sizeof ntdllRoutines / sizeof ntdllRoutines[0]},
    {"kernel32.dll", 0x7C800000, kernel32Routines,
     sizeof kernel32Routines / sizeof kernel32Routines[0]},
    {"ws2_32.dll", 0x71AB0000, nullptr, 0},  // routines from Sockets.cpp
};
// Must equal the ws2_32.dll value in the table above, because GetProcAddress compares against it
// to pick the socket routines.
constexpr std::uintptr_t kWs2Module = 0x71AB0000;
// Stands for the program itself. It is not in the table, so ModuleOf does not find it.
constexpr std::uintptr_t kProgramModule = 0x00400000;

// Reduces a path to the form used in the table: directory cut off, lower case, ".dll" added when
// the name has no dot. "C:\Windows\NTDLL" becomes "ntdll.dll". The result points into the constant
// table, so it stays valid and must not be freed.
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

// Compares the token by value and never follows it, so a null or stray handle just gives null.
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
  // Checked here because GetModuleHandleA would take a null name as a request for the program's
  // own module.
  if (!fileName) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  return GetModuleHandleA(fileName);
}

// Only checks the token. Nothing is unloaded, so the module and routines obtained from it stay
// usable, however often this is called.
BOOL FreeLibrary(HMODULE module) {
  if (!ModuleOf(module)) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  return TRUE;
}

// Finds the module by token, then the routine by name. The 0x10000 test comes before the name is
// read as a string, so neither an ordinal nor a null name is dereferenced; both end in
// ERROR_PROC_NOT_FOUND.
FARPROC GetProcAddress(HMODULE module, LPCSTR procName) {
  const Module* m = ModuleOf(module);
  if (!m) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  // An ordinal (a value below 0x10000) is never in the tables.
  if (reinterpret_cast<std::uintptr_t>(procName) >= 0x10000) {
    if (m->value == kWs2Module) {
      if (FARPROC p = platform::Ws2Routine(procName)) return p;
    }
    // ws2_32.dll has a count of 0, so its null table is never read and an unknown socket name
    // falls through to the error below.
    for (std::size_t i = 0; i < m->count; ++i) {
      if (std::strcmp(m->routines[i].name, procName) == 0) return m->routines[i].proc;
    }
  }
  SetLastError(ERROR_PROC_NOT_FOUND);
  return nullptr;
}
