// Drive letters, devices and volumes: the questions the engine asks Windows.
#include "engine/windows/DriveLetters.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <strings.h>

#include "engine/core/DbgMgr.h"
#include "engine/disk/PI.h"
#include "engine/windows/DriveLayout.h"
#include "engine/windows/OsVersion.h"
#include "platform/Disk.h"
#include "platform/Drives.h"
#include "platform/Registry.h"
#include "platform/System.h"
#include "platform/WinError.h"

namespace {

// The native routines of the name and device queries, bound together.
struct NtdllRoutines {
  PFN_RtlInitAnsiString initAnsi;
  PFN_RtlAnsiStringToUnicodeString ansiToUnicode;
  PFN_RtlUnicodeStringToAnsiString unicodeToAnsi;
  PFN_RtlFreeUnicodeString freeUnicode;
  PFN_NtOpenSymbolicLinkObject openLink;
  PFN_NtQuerySymbolicLinkObject queryLink;
  // Links opened by QueryLinkRaw are closed through zwClose, handles from createFile through
  // ntClose.
  PFN_NtClose zwClose;
  PFN_NtClose ntClose;
  PFN_NtCreateFile createFile;
};
// Usable only once s_ntBound is true. The helpers below call through these pointers without
// testing them, so a public function must run ImportRoutinesFromNtdll first.
NtdllRoutines s_nt{};
bool s_ntBound = false;

constexpr ACCESS_MASK kLinkAccess = 0xF0001;
// Differs from kLinkAccess only in lacking bit 0x10000, so the second attempt asks for less.
constexpr ACCESS_MASK kLinkAccessRetry = 0xE0001;
// A byte count, as UNICODE_STRING lengths are: 512 bytes are 256 WCHARs, which is why the buffers
// are declared with kLinkBytes / 2.
constexpr ULONG kLinkBytes = 512;
constexpr ULONG kNtFileOpen = 1;  // the native "open existing"

// Binds all nine routines or none: the pointers are collected locally and reach s_nt only when
// each lookup succeeded. After a failure s_ntBound stays false, so the next call tries again.
ZKSTATUS ImportRoutinesFromNtdll() {
  if (s_ntBound) return ZK_OK;
  char path[400];
  const UINT n = GetSystemDirectoryA(path, sizeof path);
  // The longest accepted path has 387 characters; with the 10 of "\ntdll.dll" and the terminator
  // that makes 398 of 400 bytes. A result too long for the buffer comes back as the needed size
  // and is refused here too.
  if (n == 0 || n >= sizeof path - 12) {
    DbgPrintf("ImportRoutinesFromNtdll: GetSystemDirectory error %lu\n", GetLastError());
    return ZK_BAD_PARAMETER;
  }
  std::strcat(path, "\\ntdll.dll");
  HMODULE ntdll = LoadLibraryA(path);
  if (!ntdll) {
    DbgPrintf("ImportRoutinesFromNtdll: LoadLibrary error %lu\n", GetLastError());
    return ZK_BAD_PARAMETER;
  }
  NtdllRoutines r{};
  struct Want {
    const char* name;
    FARPROC* slot;
  };
  // The index ties three places together: the slot in wants, the entry here and the cast further
  // down. A new routine needs the same index in each, and a larger array.
  FARPROC procs[9] = {};
  const Want wants[] = {
      {"RtlInitAnsiString", &procs[0]},        {"RtlAnsiStringToUnicodeString", &procs[1]},
      {"RtlUnicodeStringToAnsiString", &procs[2]}, {"RtlFreeUnicodeString", &procs[3]},
      {"ZwOpenSymbolicLinkObject", &procs[4]}, {"ZwQuerySymbolicLinkObject", &procs[5]},
      {"ZwClose", &procs[6]},                  {"NtClose", &procs[7]},
      {"NtCreateFile", &procs[8]},
  };
  ZKSTATUS ret = ZK_OK;
  for (const Want& w : wants) {
    *w.slot = GetProcAddress(ntdll, w.name);
    if (!*w.slot) {
      DbgPrintf("\nImportRoutinesFromNtdll: GetProcAddress(%s) error %lu", w.name, GetLastError());
      ret = ZK_BAD_PARAMETER;
      break;
    }
  }
  // This only gives back the reference taken by LoadLibraryA. NTDLL stays mapped for the life of
  // the process, so the addresses in procs remain valid.
  FreeLibrary(ntdll);
  if (ret != ZK_OK) return ret;
  r.initAnsi = reinterpret_cast<PFN_RtlInitAnsiString>(procs[0]);
  r.ansiToUnicode = reinterpret_cast<PFN_RtlAnsiStringToUnicodeString>(procs[1]);
  r.unicodeToAnsi = reinterpret_cast<PFN_RtlUnicodeStringToAnsiString>(procs[2]);
  r.freeUnicode = reinterpret_cast<PFN_RtlFreeUnicodeString>(procs[3]);
  r.openLink = reinterpret_cast<PFN_NtOpenSymbolicLinkObject>(procs[4]);
  r.queryLink = reinterpret_cast<PFN_NtQuerySymbolicLinkObject>(procs[5]);
  r.zwClose = reinterpret_cast<PFN_NtClose>(procs[6]);
  r.ntClose = reinterpret_cast<PFN_NtClose>(procs[7]);
  r.createFile = reinterpret_cast<PFN_NtCreateFile>(procs[8]);
  s_nt = r;
  s_ntBound = true;
  return ZK_OK;
}

bool IsLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
char Upper(char c) { return static_cast<char>(std::toupper(static_cast<unsigned char>(c))); }

// Folds only a to z, for instance 0x61 to 0x41; other characters must match exactly.
WCHAR UpperW(WCHAR c) { return (c >= u'a' && c <= u'z') ? static_cast<WCHAR>(c - 32) : c; }
bool EqualNoCase(const UNICODE_STRING& a, const UNICODE_STRING& b) {
  if (a.Length != b.Length) return false;
  // Length counts bytes, so half of it is the number of characters.
  for (USHORT i = 0; i < a.Length / 2; ++i)
    if (UpperW(a.Buffer[i]) != UpperW(b.Buffer[i])) return false;
  return true;
}

// The target of one link into out (zeroed first); native status.
NTSTATUS QueryLinkRaw(const char* linkName, PUNICODE_STRING out) {
  // Expects bound routines and an out whose Buffer and MaximumLength are already set; the callers
  // see to both.
  ANSI_STRING ansi;
  s_nt.initAnsi(&ansi, linkName);
  UNICODE_STRING name{};
  // TRUE makes the routine allocate the buffer of name, which therefore has to go back through
  // freeUnicode.
  NTSTATUS st = s_nt.ansiToUnicode(&name, &ansi, TRUE);
  if (!NT_SUCCESS(st)) return st;
  OBJECT_ATTRIBUTES attributes{sizeof(OBJECT_ATTRIBUTES), nullptr, &name, OBJ_CASE_INSENSITIVE,
                               nullptr, nullptr};
  HANDLE link = nullptr;
  st = s_nt.openLink(&link, kLinkAccess, &attributes);
  // Only "name not found" leads to the second attempt with the smaller access mask; other failures
  // are returned as they are.
  if (st == STATUS_OBJECT_NAME_NOT_FOUND) st = s_nt.openLink(&link, kLinkAccessRetry, &attributes);
  // The name is needed only for the opens, so it is freed before the status test and cannot leak
  // on the failure path.
  s_nt.freeUnicode(&name);
  if (!NT_SUCCESS(st)) return st;
  std::memset(out->Buffer, 0, out->MaximumLength);
  out->Length = 0;
  ULONG length = 0;
  st = s_nt.queryLink(link, out, &length);
  s_nt.zwClose(link);
  return st;
}

// ANSI text of a counted string into out (1,024 bytes).
NTSTATUS ToAnsi(const UNICODE_STRING& text, char* out) {
  // A maximum of 1023 keeps the last of the 1,024 bytes free for the terminator. FALSE below means
  // the text goes into this buffer and nothing is allocated.
  ANSI_STRING ansi{0, 1023, out};
  std::memset(out, 0, 1024);
  NTSTATUS st = s_nt.unicodeToAnsi(&ansi, &text, FALSE);
  out[ansi.Length < 1024 ? ansi.Length : 1023] = 0;
  return st;
}

// Does not bind the routines itself, so the caller must have done so. When the link cannot be
// read, out is left as an empty string.
bool TargetOf(const char* linkName, char* out) {
  WCHAR buffer[kLinkBytes / 2];
  UNICODE_STRING target{0, static_cast<USHORT>(kLinkBytes), buffer};
  out[0] = 0;
  if (!NT_SUCCESS(QueryLinkRaw(linkName, &target))) return false;
  return NT_SUCCESS(ToAnsi(target, out));
}

// Bit 0 is A:, so 'c' becomes 'C' and tests bit 2. The letter must be A to Z in either case, or
// the shift count is out of range.
u32 LetterMaskHasBit(u32 mask, char letter) { return (mask >> (Upper(letter) - 'A')) & 1u; }

}  // namespace

u32 GetNumberOfMountPoints() {
  HKEY key = nullptr;
  // The failure value cannot be mistaken for a real mask, since 26 letters set at most 0x03FFFFFF.
  // A result of 0 means the key was opened but holds no letters.
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SYSTEM\\MountedDevices", 0, KEY_QUERY_VALUE, &key) !=
      ERROR_SUCCESS)
    return NT_NO_LETTER_MASK;
  u32 mask = 0;
  for (char c = 'A'; c <= 'Z'; ++c) {
    char name[32];
    std::snprintf(name, sizeof name, "\\DosDevices\\%c:", c);
    DWORD type = 0, size = 0;
    // Only the existence of the value matters, so no data buffer is passed. A value for D: sets
    // bit 3, that is 8.
    if (RegQueryValueExA(key, name, nullptr, &type, nullptr, &size) == ERROR_SUCCESS)
      mask |= 1u << (c - 'A');
  }
  RegCloseKey(key);
  return mask;
}

u32 ntGetAvailDriveLetters() {
  const DWORD mask = GetLogicalDrives();
  if (mask == 0)
    DbgPrintf("ntGetAvailDriveLetters: GetLogicalDrives failed = %u (OS error), NOTE: any drive letter informatin after this point is bogus\n",
              GetLastError());
  return mask;
}

char ntGetFirstFreeDriveLetter() {
  const DWORD mask = GetLogicalDrives();
  // A: and B: are not offered. With C: and D: in use the mask has bits 2 and 3 set, and the result
  // is 'E'.
  for (char c = 'C'; c <= 'Z'; ++c)
    if (!LetterMaskHasBit(mask, c)) return c;
  return PI_NO_LETTER;
}

u32 ntQueryIsMounted(PART_INFO* pi) {
  // A record without a letter holds '*', which fails IsLetter and so counts as not mounted.
  if (!pi || !IsLetter(pi->DriveLetter)) return 0;
  const char name[3] = {pi->DriveLetter, ':', '\0'};
  char device[100];
  if (QueryDosDeviceA(name, device, sizeof device) == 0) {
    DbgPrintf("\nntQueryIsMounted: QueryDosDevice failed. Drive %c: is not mounted", pi->DriveLetter);
    return 0;
  }
  return 1;
}

u32 ntQueryWillAutoMount(u8 type) {
  if (!IsWin2000OrLater()) {
    DbgPrintf("\nntQueryWillAutoMount is called for os other than win2k");
    return 0;
  }
  // The second and third rows are the first with 0x80 and 0xC0 added: 0x07 appears again as 0x87
  // and 0xC7.
  switch (type) {
    case 0x01: case 0x04: case 0x06: case 0x07: case 0x0B: case 0x0C: case 0x0E:
    case 0x81: case 0x84: case 0x86: case 0x87: case 0x8B: case 0x8C: case 0x8E:
    case 0xC1: case 0xC4: case 0xC6: case 0xC7: case 0xCB: case 0xCC: case 0xCE:
      return 1;
    default:
      return 0;
  }
}

namespace {
bool IsNt4MountedBase(u8 type) {
  switch (type) {
    case 0x01: case 0x04: case 0x06: case 0x07: case 0x0B: case 0x0C: case 0x0E:
      return true;
    default:
      return false;
  }
}
}  // namespace

u32 ntWillNtMountType(u8 type, u8 kind) {
  // From Windows 2000 on, the list names the types that are refused and kind plays no part. Before
  // that, the list in IsNt4MountedBase names the types that are accepted.
  if (IsWin2000OrLater()) {
    switch (type) {
      case 0x00: case 0x05: case 0x0F: case 0x81: case 0x82: case 0x83: case 0x85:
        return 0;
      default:
        return 1;
    }
  }
  if (kind == PK_HPFS || kind == PK_FAT32) return 0;
  // Two masks are tried: 0x87 becomes 0x07 with the first, while 0xC7 gives 0x47 there and reaches
  // 0x07 only with the second. A plain 0x47 is refused because the second mask requires the top
  // bit.
  if (IsNt4MountedBase(static_cast<u8>(type & 0x7F))) return 1;
  if ((type & 0x80) && IsNt4MountedBase(static_cast<u8>(type & 0x3F))) return 1;
  return 0;
}

NTSTATUS ntQuerySymbolicLinkW(const char* linkName, PUNICODE_STRING out) {
  if (!linkName || !out || out->Length != 0 || out->MaximumLength < kLinkBytes || !out->Buffer) {
    DbgPrintf("\n Invalid unicode string.");
    // A positive 1 passes NT_SUCCESS, as do positive codes from the import, so callers have to
    // compare the result with 0.
    return 1;
  }
  NTSTATUS st = ImportRoutinesFromNtdll();
  if (st != 0) return st;
  st = QueryLinkRaw(linkName, out);
  if (!NT_SUCCESS(st)) return st;
  if (IsWin2000OrLater()) {
    // Volume names stand for a partition device whose own link names them.
    WCHAR buffer[kLinkBytes / 2];
    // Tries up to 32 x 23 = 736 partition links and stops at the first whose target equals the one
    // just read. If none matches, out keeps the target as it was read.
    for (u32 disk = 0; disk < 32; ++disk) {
      for (u32 part = 1; part <= 23; ++part) {
        char name[64];
        std::snprintf(name, sizeof name, "\\Device\\Harddisk%u\\Partition%u", disk, part);
        // Built anew on each pass because a query changes Length, and the next one needs the full
        // capacity again.
        UNICODE_STRING target{0, static_cast<USHORT>(kLinkBytes), buffer};
        if (!NT_SUCCESS(QueryLinkRaw(name, &target)) || !EqualNoCase(target, *out)) continue;
        ANSI_STRING ansi;
        s_nt.initAnsi(&ansi, name);
        // Shares the caller's buffer, so the partition name overwrites the volume name in place.
        // Only Length has to be carried back to out.
        UNICODE_STRING replacement{0, out->MaximumLength, out->Buffer};
        std::memset(out->Buffer, 0, out->MaximumLength);
        if (NT_SUCCESS(s_nt.ansiToUnicode(&replacement, &ansi, FALSE))) out->Length = replacement.Length;
        return STATUS_SUCCESS;
      }
    }
  }
  return st;
}

NTSTATUS ntQuerySymbolicLink(const char* linkName, char* out) {
  if (!out) return 1;
  out[0] = 0;
  WCHAR buffer[kLinkBytes / 2];
  UNICODE_STRING target{0, static_cast<USHORT>(kLinkBytes), buffer};
  NTSTATUS st = ntQuerySymbolicLinkW(linkName, &target);
  // Compared with 0 rather than tested with NT_SUCCESS, so that the positive error codes also stop
  // here, with out still empty.
  if (st != 0) return st;
  return ToAnsi(target, out);
}

ZKSTATUS ntGetDeviceNameFromDL(char letter, char* out) {
  if (!out) return ZK_BAD_PARAMETER;
  out[0] = 0;
  char link[16];
  std::snprintf(link, sizeof link, "\\??\\%c:", letter);
  const NTSTATUS st = ntQuerySymbolicLink(link, out);
  if (st != 0) return static_cast<ZKSTATUS>(st);
  // "\Device\Harddisk" has 16 characters, so out[16] is a digit in "\Device\Harddisk0\Partition1"
  // but 'V' in "\Device\HarddiskVolume3". In the second case the volume itself is asked for its
  // disk and partition number.
  if (IsWin2000OrLater() && std::strlen(out) > 16 &&
      !std::isdigit(static_cast<unsigned char>(out[16]))) {
    char volume[8];
    std::snprintf(volume, sizeof volume, "\\\\.\\%c:", letter);
    HANDLE h = CreateFileA(volume, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                           nullptr, OPEN_EXISTING, 0, nullptr);
    if (h != INVALID_HANDLE_VALUE) {
      STORAGE_DEVICE_NUMBER number{};
      DWORD got = 0;
      // If the volume cannot be opened or does not answer, out keeps the link's target and the
      // result is still ZK_OK.
      if (DeviceIoControl(h, IOCTL_STORAGE_GET_DEVICE_NUMBER, nullptr, 0, &number, sizeof number,
                          &got, nullptr))
        std::snprintf(out, 1024, "\\device\\Harddisk%d\\Partition%d",
                      static_cast<s32>(number.DeviceNumber), static_cast<s32>(number.PartitionNumber));
      CloseHandle(h);
    }
  }
  return ZK_OK;
}

u32 ntGetDriveLetterFromDevice(const char* deviceName, char* letter) {
  if (!deviceName || !letter) return 1;
  char target[1024];
  for (char c = 'C'; c <= 'Z'; ++c) {
    char link[16];
    std::snprintf(link, sizeof link, "\\??\\%c:", c);
    // An empty target has to be skipped: a comparison over zero characters would match whatever
    // device name was given.
    if (ntQuerySymbolicLink(link, target) != 0 || !target[0]) continue;
    if (std::strncmp(deviceName, target, std::strlen(target)) == 0) {
      *letter = c;
      return 0;
    }
  }
  return 1;
}

ZKSTATUS ntGetFTDiskInfoFromVolume(const char* volumeName, char* linkName, u32* disk,
                                   u32* partition) {
  if (!volumeName) return ZK_BAD_PARAMETER;
  if (std::strstr(volumeName, "Dg0")) {
    DbgPrintf("\nntGetFTDiskInfoFromVolume: Does not support dynamic disks.");
    return ZK_NO_PARTITION_INFO;
  }
  if (ImportRoutinesFromNtdll() == ZK_OK) {
    char target[1024];
    for (u32 d = 0; d < 32; ++d) {
      for (u32 p = 1; p <= 23; ++p) {
        char name[64];
        std::snprintf(name, sizeof name, "\\Device\\Harddisk%u\\Partition%u", d, p);
        // The match is exact, including case, unlike the one in ntQuerySymbolicLinkW.
        if (!TargetOf(name, target) || std::strcmp(target, volumeName) != 0) continue;
        // Each out argument may be null. The longest name, "\Device\Harddisk31\Partition23", needs
        // 31 bytes in linkName.
        if (linkName) std::strcpy(linkName, name);
        if (disk) *disk = d;
        if (partition) *partition = p;
        return ZK_OK;
      }
    }
  }
  DbgPrintf("\nntGetFTDiskInfoFromVolume:  Error matching Volume to Di.");
  return ZK_NO_PARTITION_INFO;
}

HANDLE ntOpenPartitionDevice(u32 diskNumber, u32 partitionNumber, void* partitionInfo) {
  if (ImportRoutinesFromNtdll() != ZK_OK) return nullptr;
  char name[64];
  std::snprintf(name, sizeof name, "\\Device\\Harddisk%d\\Partition%d", static_cast<s32>(diskNumber),
                static_cast<s32>(partitionNumber));
  ANSI_STRING ansi;
  s_nt.initAnsi(&ansi, name);
  UNICODE_STRING unicode{};
  if (!NT_SUCCESS(s_nt.ansiToUnicode(&unicode, &ansi, TRUE))) return nullptr;
  OBJECT_ATTRIBUTES attributes{sizeof(OBJECT_ATTRIBUTES), nullptr, &unicode, OBJ_CASE_INSENSITIVE,
                               nullptr, nullptr};
  IO_STATUS_BLOCK io{};
  HANDLE h = nullptr;
  const NTSTATUS st = s_nt.createFile(&h, 0xC0100000, &attributes, &io, nullptr, 0x80,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE, kNtFileOpen, 0x60,
                                      nullptr, 0);
  s_nt.freeUnicode(&unicode);
  // A handle that came with an error status is closed here, so null means there is nothing left
  // for the caller to close.
  if (!h || static_cast<u32>(st) >= 0xC0000000u || io.Status < 0) {
    if (h) s_nt.ntClose(h);
    return nullptr;
  }
  PARTITION_INFORMATION info{};
  // Also serves as a test of the device: a handle that yields no partition information is not
  // handed out.
  if (ntGetPartitionInfo(h, &info, sizeof info) != ZK_OK) {
    DbgPrintf("zkLogLock: error, can't get partition information for given handle, device = %s\n", name);
    s_nt.ntClose(h);
    return nullptr;
  }
  // The caller's buffer must hold a whole PARTITION_INFORMATION; it is written only on success.
  // The returned handle then belongs to the caller.
  if (partitionInfo) std::memcpy(partitionInfo, &info, sizeof info);
  return h;
}

u64 ntGetDiskLengthBytes(u32 diskNumber) {
  PARTITION_INFORMATION info{};
  HANDLE h = ntOpenPartitionDevice(diskNumber, 0, &info);
  if (!h) return 0;
  // The length is already in info, so the handle can go first. A successful open implies that the
  // routines are bound.
  s_nt.ntClose(h);
  return static_cast<u64>(info.PartitionLength.QuadPart);
}
