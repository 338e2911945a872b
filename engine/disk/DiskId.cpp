// Disk identification and start-up tests.
#include "engine/disk/DiskId.h"

#include <cctype>
#include <cstring>
#include <string>
#include <vector>

#include "engine/core/DbgMgr.h"
#include "engine/core/Switches.h"
#include "engine/disk/Disk.h"
#include "engine/disk/Memory.h"
#include "engine/disk/PI.h"
#include "engine/fileaccess/FileAccess.h"
#include "engine/fileaccess/FileBase.h"
#include "engine/windows/NativeNt.h"
#include "platform/Disk.h"
#include "platform/System.h"
#include "platform/Version.h"

namespace {
// Answers start-up questions about disks from raw sectors, small files on the partitions and
// Windows system calls. GetBiosDriveId asks the disk driver and falls back on IsArcBootDisk, while
// the two overlay tests read sector 0 and leave their findings in the disk's Flags.
// CheckForHibernate walks g_DiskList and gets the Windows 9x directory through ReadMsdosSysDirs
// and ParseMsdosSysText before it looks for a hibernation file there. GetWindowsPartition searches
// for the flag that MarkWindowsPartition sets, so the marking has to come first.
constexpr u32 kMaxRememberedDirs = 100;

// Layout of the detection part of DISK_GEOMETRY_EX: after the geometry (24 bytes)
// and the disk size (8) come the partition information (its size first) and the
// detection information (size, type, then the INT 13 drive-select word).
constexpr u32 kGeometryExData = 32;
// GetBiosDriveId accepts these two detection types and reads the drive word at the same offset for
// both.
constexpr u32 kDetectInt13 = 1;
constexpr u32 kDetectExInt13 = 2;

// Little-endian reads byte by byte, so p needs no alignment: 78 56 34 12 gives 0x12345678. The top
// byte is widened to u32 first, because shifting it as an int could run into the sign bit.
u32 Get32(const u8* p) { return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<u32>(p[3]) << 24); }
u16 Get16(const u8* p) { return static_cast<u16>(p[0] | (p[1] << 8)); }

bool IsFatKind(const PART_INFO* pi) { return pi->Kind == PK_FAT || pi->Kind == PK_FAT32; }

// Reads up to 512 bytes of a file on a partition: the count read, -1 when the file
// cannot be opened. A file system whose files cannot be reached counts as no file.
int ReadFileStart(PART_INFO* pi, const char* path, u8* out) {
  FILE_BASE* file = nullptr;
  if (zkFileOpen(&file, path, FILE_OPEN_READ, pi, nullptr, 0) != ZK_OK || !file) return -1;
  u32 got = 0;
  ZKSTATUS rc = zkFileRead(file, out, 512, &got);
  (void)zkFileClose(file, 0, nullptr);  // read only: nothing to write back
  // A failed read gives 0, not -1: the file exists, but the signature tests then reject it as too
  // short.
  return rc == ZK_OK ? static_cast<int>(got) : 0;
}

// Tries a Windows 9x hibernation file: true when its signature is there.
bool TryMillenniumFile(PART_INFO* pi, const char* path) {
  u8 data[512];
  int got = ReadFileStart(pi, path, data);
  if (got < 0) {
    DbgLog(4, "%s NOT found.\n", path);
    return false;
  }
  DbgLog(4, "%s found.\n", path);
  // got is not negative here, so the cast keeps its value; fewer than 512 bytes fail the test.
  if (IsMillenniumHibernateSignature(data, static_cast<u32>(got))) {
    DbgLog(2, "Hibernate signature found (\"JSYP\").\n");
    return true;
  }
  DbgLog(4, "Hibernate signature NOT found.\n");
  return false;
}

// Copies a msdos.sys value: the run of letters, digits, ':' and '\' after blanks
// and tabs that follow the key, at most size - 1 characters.
void FindValue(const std::string& text, const std::string& lowerText, const char* key, char* out,
               u32 size) {
  if (!out || size == 0) return;
  // "WinBootDir=" also ends "HostWinBootDir=": a key preceded by a letter is part of
  // another key.
  size_t at = lowerText.find(key);
  while (at != std::string::npos && at > 0 &&
         std::isalpha(static_cast<unsigned char>(lowerText[at - 1])))
    at = lowerText.find(key, at + 1);
  // A missing key leaves out untouched; ParseMsdosSysText has already emptied it.
  if (at == std::string::npos) return;
  // The position found in lowerText also fits text, because LowerText changes characters one for
  // one. The value is taken from text and so keeps its own case.
  size_t i = at + std::strlen(key);
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
  u32 n = 0;
  // The line end stops the copy like any other foreign character: "WinDir=C:\WINDOWS" followed by
  // a carriage return gives "C:\WINDOWS". Testing n + 1 leaves room for the closing NUL.
  while (i < text.size() && n + 1 < size) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (!std::isalnum(c) && c != ':' && c != '\\') break;
    out[n++] = static_cast<char>(c);
    ++i;
  }
  out[n] = 0;
}

// The Windows 9x hibernation path of a WinDir: the directory without its drive.
std::string MillenniumPath(const char* winDir) {
  // "C:\WINDOWS" gives "\WINDOWS\vmmhiber.w9x"; a text of two characters or less gives just
  // "\vmmhiber.w9x".
  std::string dir = std::strlen(winDir) > 2 ? std::string(winDir + 2) : std::string();
  return dir + "\\vmmhiber.w9x";
}
}  // namespace

bool IsW2kHibernateSignature(const u8* data, u32 length) {
  // Only the first 512 bytes decide; a shorter file is no hibernation file.
  return data && length >= 512 && std::memcmp(data, "hibr", 4) == 0;
}

bool IsMillenniumHibernateSignature(const u8* data, u32 length) {
  // The letters start at byte 4, unlike the W2K mark at byte 0. The null and length tests come
  // first, so the compare stays inside the buffer.
  return data && length >= 512 && std::memcmp(data + 4, "JSYP", 4) == 0;
}

// Takes the INT 13 drive number out of the driver's extended geometry answer. When that holds no
// usable detection data, the ARC boot disk still gets a number. A null id just asks whether a
// number is known; on false, *id is left as it was.
bool GetBiosDriveId(void* handle, u32 diskNumber, s16* id) {
  DbgLog(5, "RX:Getting real bios id for drive (%d)\n", diskNumber);
  std::vector<u8> buffer(2048, 0xFF);
  DWORD got = 0;
  if (!DeviceIoControl(static_cast<HANDLE>(handle), IOCTL_DISK_GET_DRIVE_GEOMETRY_EX, nullptr, 0,
                       buffer.data(), static_cast<DWORD>(buffer.size()), &got, nullptr)) {
    DbgPrintf("Could not get the drive geometry_ex for drive %d while trying to find it's BIOS "
              "ID\n", diskNumber);
    return false;
  }
  DbgLog(5, "RX:Got drive geometry returned %d bytes\n", got);
  // The partition information size occupies bytes 32 to 35, so it may be read only when more than
  // 36 bytes came back.
  if (got <= kGeometryExData + 4) return false;
  u32 partitionInfoSize = Get32(buffer.data() + kGeometryExData);
  DbgLog(5, "RX:Partition information %lu bytes, detection information at %lu\n",
         partitionInfoSize, kGeometryExData + partitionInfoSize);
  // The sum is made in 64 bits, so a huge size from the driver cannot wrap around and pass the
  // test.
  if (static_cast<u64>(partitionInfoSize) + 32 >= got) return false;
  // With a partition information size of 144, the detection part starts at 176, its type is at 180
  // and the drive word at 184, so at least 186 bytes are needed.
  u64 detect = static_cast<u64>(kGeometryExData) + partitionInfoSize;
  if (detect + 10 <= got && detect + 10 <= buffer.size()) {
    u32 type = Get32(buffer.data() + detect + 4);
    if (type == kDetectInt13 || type == kDetectExInt13) {
      if (id) *id = static_cast<s16>(Get16(buffer.data() + detect + 8));
      return true;
    }
  }
  if (IsArcBootDisk(diskNumber)) {
    // 128 is 0x80, the BIOS number of the first hard disk.
    if (id) *id = 128;
    return true;
  }
  return false;
}

namespace {
struct OBJECT_DIRECTORY_INFORMATION {
  UNICODE_STRING Name;
  UNICODE_STRING TypeName;
};

// Length counts bytes, hence the division by 2, and the text need not end in a NUL. Characters
// outside ASCII become '?', which is enough for comparing the ASCII names used here.
std::string Narrow(const UNICODE_STRING& s) {
  std::string out;
  if (!s.Buffer) return out;
  for (USHORT i = 0; i < s.Length / 2; ++i)
    out.push_back(s.Buffer[i] < 0x80 ? static_cast<char>(s.Buffer[i]) : '?');
  return out;
}

std::string LowerText(std::string s) {
  // tolower is undefined for negative values, so a char above 0x7F has to pass through unsigned
  // char.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Opens a name in the NT object namespace, relative to root when one is given. The caller owns the
// handle and must close it with NtClose; null means the open failed.
HANDLE OpenObject(bool directory, HANDLE root, const char16_t* name) {
  UNICODE_STRING us{};
  RtlInitUnicodeString(&us, name);
  OBJECT_ATTRIBUTES oa{sizeof(OBJECT_ATTRIBUTES), root, &us, OBJ_CASE_INSENSITIVE, nullptr,
                       nullptr};
  HANDLE h = nullptr;
  NTSTATUS st = directory ? NtOpenDirectoryObject(&h, 0x0001 | 0x0002, &oa)
                          : NtOpenSymbolicLinkObject(&h, 0x0001, &oa);
  return NT_SUCCESS(st) ? h : nullptr;
}

// The entries of an object directory (name, type), read one at a time.
std::vector<std::pair<std::string, std::string>> ListDirectory(HANDLE dir) {
  std::vector<std::pair<std::string, std::string>> out;
  std::vector<u8> buffer(4096);
  ULONG context = 0;
  // The first round restarts the scan and later ones continue from context. The guard ends the
  // loop after 4096 entries even if the system never reports the end.
  for (u32 guard = 0; guard < 4096; ++guard) {
    ULONG returned = 0;
    NTSTATUS st = NtQueryDirectoryObject(dir, buffer.data(), static_cast<ULONG>(buffer.size()),
                                         TRUE, guard == 0, &context, &returned);
    if (!NT_SUCCESS(st) || st == STATUS_NO_MORE_ENTRIES) break;
    auto* info = reinterpret_cast<OBJECT_DIRECTORY_INFORMATION*>(buffer.data());
    // The texts are copied at once, because both Buffer pointers lead into buffer, which the next
    // query overwrites.
    out.emplace_back(Narrow(info->Name), Narrow(info->TypeName));
  }
  return out;
}
}  // namespace

// Looks in the \ArcName object directory for the first ARC disk, under its multi or scsi name, and
// checks whether the link target names this disk number. Failing to open a directory or link, or
// to query a link, counts as not found.
bool IsArcBootDisk(u32 diskNumber) {
  HANDLE root = OpenObject(true, nullptr, u"\\");
  if (!root) return false;
  bool found = false;
  for (auto& [name, type] : ListDirectory(root)) {
    if (type != "Directory" || LowerText(name) != "arcname") continue;
    std::u16string wname(name.begin(), name.end());
    HANDLE arc = OpenObject(true, root, wname.c_str());
    if (!arc) break;
    for (auto& [link, linkType] : ListDirectory(arc)) {
      std::string l = LowerText(link);
      if (linkType != "SymbolicLink" ||
          (l != "multi(0)disk(0)rdisk(0)" && l != "scsi(0)disk(0)rdisk(0)"))
        continue;
      std::u16string wlink(link.begin(), link.end());
      HANDLE h = OpenObject(false, arc, wlink.c_str());
      if (!h) continue;
      char16_t text[512] = {};
      // The maximum length leaves out the last element of the zeroed array, so the text keeps a
      // NUL at its end.
      UNICODE_STRING target{0, sizeof text - 2, reinterpret_cast<PWSTR>(text)};
      ULONG length = 0;
      if (NT_SUCCESS(NtQuerySymbolicLinkObject(h, &target, &length))) {
        std::string t = Narrow(target);
        std::string want = std::string("Harddisk") + static_cast<char>('0' + diskNumber);
        if (t.find(want) != std::string::npos) found = true;
      }
      NtClose(h);
      // Leaves by break and not by return, so that arc and root are still closed below.
      if (found) break;
    }
    NtClose(arc);
    break;
  }
  NtClose(root);
  return found;
}

// Two marks are weighed: a partition of type 0x55 in sector 0 and the text "AERMH" in sector 2 or
// 3. The text alone is enough to set DI_EZDRIVE; the type without the text ends as
// ZK_EZDRIVE_CORRUPT.
ZKSTATUS SetEZDriveInstalledFlag(DISK_INFO* di) {
  DbgPrintf("\nSetEzDriveInstalledFlag ...");
  ZKSTATUS rc = ZK_OK;
  void* mem = nullptr;
  if (!di) {
    rc = ZK_BAD_PARAMETER;
  } else if (zkGetMemory(SECTOR_SIZE, &mem) != ZK_OK) {
    rc = ZK_NO_BUFFER;
  } else {
    u8* s = static_cast<u8*>(mem);
    if (phyRead(di, 0, s, 1) != ZK_OK) {
      DbgPrintf("\nIsEZDriveInstalled: Error reading sector 0.\r\n");
      rc = ZK_BAD_TABLE;
    } else {
      // The table starts at byte 446 with 16-byte entries and the type at offset 4, so bytes 450,
      // 466, 482 and 498 are tested.
      for (u32 e = 0; e < 4; ++e)
        if (s[446 + e * 16 + 4] == 0x55) di->Flags |= DI_EZDRIVE | DI_EZDRIVE_REDIRECT;
      bool signature = false;
      for (u32 sector = 2; sector <= 3 && !signature && rc == ZK_OK; ++sector) {
        if (phyRead(di, sector, s, 1) != ZK_OK) {
          DbgPrintf("\nIsEZDriveInstalled: Error reading sector %lu.\r\n", sector);
          rc = ZK_BAD_TABLE;
          break;
        }
        // The last compare covers bytes 506 to 510 and so stays inside the sector.
        for (u32 at = 0; at <= 506; ++at)
          if (std::memcmp(s + at, "AERMH", 5) == 0) {
            signature = true;
            break;
          }
        if (signature) {
          // The search stops at the sector with the text, so s still holds it and byte 90 is taken
          // from that sector.
          if (s[90] & 1) di->Flags |= DI_EZDRIVE_REDIRECT;
          di->Flags |= DI_EZDRIVE;
        }
      }
      if (rc == ZK_OK && !signature && (di->Flags & DI_EZDRIVE)) {
        DbgPrintf("\nIsEZDriveInstalled: EZDrive signature not detected, EZDrive is corrupt.");
        di->Flags &= ~DI_EZDRIVE;
        rc = ZK_EZDRIVE_CORRUPT;
      }
    }
    (void)zkFreeMemory(&mem);  // a free: nothing to report
  }
  DbgPrintf("\nSetEZDriveInstalledFlag complete (zkRet == %lu)", static_cast<u32>(rc));
  return rc;
}

ZKSTATUS SetDiskManagerInstalledFlag(DISK_INFO* di) {
  DbgPrintf("\nSetDiskManagerInstalledFlag ...");
  ZKSTATUS rc = ZK_OK;
  void* mem = nullptr;
  if (!di) {
    rc = ZK_BAD_PARAMETER;
  } else if (zkGetMemory(SECTOR_SIZE, &mem) != ZK_OK) {
    rc = ZK_NO_BUFFER;
  } else {
    u8* s = static_cast<u8*>(mem);
    if (phyRead(di, 0, s, 1) != ZK_OK) {
      DbgPrintf("\nSetDiskManagerInstalledFlag: Error reading sector 0.\r\n");
      rc = ZK_BAD_TABLE;
    } else {
      // Bytes 2 and 3 of sector 0 give the place of a two-byte mark: 00 01 means offset 256, so
      // bytes 256 and 257 are compared.
      u16 offset = Get16(s + 2);
      // The limit keeps both mark bytes, at most 430 and 431, in front of the partition table at
      // 446.
      if (offset <= 430) {
        if (s[offset] == 0xAA && s[offset + 1] == 0x55) {
          di->Flags |= DI_DISK_MANAGER;
          // These are the type bytes of the four partition entries; they count only once the AA 55
          // mark was found.
          for (u32 at : {450u, 466u, 482u, 498u})
            if (s[at] == 0x54) di->Flags |= DI_DM_TYPE54;
        } else if (s[offset] == 0x55 && s[offset + 1] == 0xAA) {
          di->Flags |= DI_DM_55AA;
        }
      }
    }
    (void)zkFreeMemory(&mem);  // a free: nothing to report
  }
  DbgPrintf("\nSetDiskManagerInstalledFlag complete (zkRet == %lu)", static_cast<u32>(rc));
  return rc;
}

ZKSTATUS ReadMsdosSysDirs(PART_INFO* pi, char* winDir, char* winBootDir, char* hostWinBootDir) {
  // The outputs are emptied before the checks, so every return leaves valid strings, even after an
  // error.
  if (winDir) winDir[0] = 0;
  if (winBootDir) winBootDir[0] = 0;
  if (hostWinBootDir) hostWinBootDir[0] = 0;
  if (!pi || !IsFatKind(pi) || (pi->Flags & PI_LOGICAL)) return ZK_BAD_PARAMETER;
  FILE_BASE* file = nullptr;
  // A partition whose files cannot be reached has no msdos.sys: no values.
  if (zkFileOpen(&file, "\\msdos.sys", FILE_OPEN_READ, pi, nullptr, 0) != ZK_OK || !file)
    return ZK_OK;
  u64 size = 0;
  ZKSTATUS rc = zkFileGetSize(file, &size);
  std::string text;
  // msdos.sys is a small text file; more than 64 KiB is not one.
  if (rc == ZK_OK && size > 9 && size <= 65536) {
    // A file of 9 bytes or less, or one too large, leaves text empty; the parser then finds no
    // values and the result is still ZK_OK.
    text.resize(static_cast<size_t>(size));
    u32 got = 0;
    rc = zkFileRead(file, text.data(), static_cast<u32>(size), &got);
    // A short read is an error, since the rest of text would be NULs and values could be missed.
    if (rc == ZK_OK && got != size) rc = ZK_BAD_PARAMETER;
  }
  (void)zkFileClose(file, 0, nullptr);  // read only: nothing to write back
  if (rc != ZK_OK) return ZK_BAD_PARAMETER;
  ParseMsdosSysText(text.data(), static_cast<u32>(text.size()), winDir, winBootDir,
                    hostWinBootDir);
  return ZK_OK;
}

void ParseMsdosSysText(const char* data, u32 length, char* winDir, char* winBootDir,
                       char* hostWinBootDir) {
  if (winDir) winDir[0] = 0;
  if (winBootDir) winBootDir[0] = 0;
  if (hostWinBootDir) hostWinBootDir[0] = 0;
  if (!data || length <= 9) return;
  std::string text(data, length);
  std::string lower = LowerText(text);
  // The keys are in lower case because they are matched against the lowered copy, so their
  // spelling in the file does not matter.
  FindValue(text, lower, "windir=", winDir, MSDOS_SYS_DIR_SIZE);
  FindValue(text, lower, "winbootdir=", winBootDir, MSDOS_SYS_DIR_SIZE);
  FindValue(text, lower, "hostwinbootdir=", hostWinBootDir, MSDOS_SYS_DIR_SIZE);
}

// Returns at the first hibernation file found. The first pass looks for hiberfil.sys on each FAT
// or NTFS partition and, on FAT primaries, for the Windows 9x file. The second pass handles a
// WinDir on another drive letter, whose partition is not known from msdos.sys: "D:\WINME" is kept
// as "\WINME\vmmhiber.w9x" and tried on each FAT partition.
ZKSTATUS CheckForHibernate() {
  if (SwIsSet(SW_IHF)) return ZK_OK;
  std::vector<std::string> remembered;
  u8 data[512];
  for (DISK_INFO* di = g_DiskList; di; di = di->Next) {
    for (PART_INFO* pi = di->FirstPi; pi; pi = pi->Next) {
      char letter = pi->DriveLetter;
      if (IsFatKind(pi) || pi->Kind == PK_NTFS) {
        DbgLog(4, "CheckForHibernate(%c:) under W2K\n", letter);
        int got = ReadFileStart(pi, "\\hiberfil.sys", data);
        if (got < 0) {
          DbgLog(4, "%c:\\hiberfile.sys NOT found.\n", letter);
        } else {
          DbgLog(4, "%c:\\hiberfile.sys found.\n", letter);
          if (IsW2kHibernateSignature(data, static_cast<u32>(got))) {
            DbgLog(2, "Hibernate signature found (\"hibr\").\n");
            return ZK_WINDOWS_2000_XP_LAST_SHUT;
          }
          DbgLog(4, "Hibernate signature NOT found.\n");
        }
      }
      if (IsFatKind(pi) && !(pi->Flags & PI_LOGICAL)) {
        DbgLog(4, "CheckForHibernate(%c:) under Millennium primaries\n", letter);
        char winDir[MSDOS_SYS_DIR_SIZE];
        (void)ReadMsdosSysDirs(pi, winDir, nullptr, nullptr);  // a failure leaves WinDir empty
        if (winDir[0]) {
          std::string path = MillenniumPath(winDir);
          // A WinDir on C: is looked up on the very partition that holds this msdos.sys.
          if (winDir[0] == 'C') {
            if (TryMillenniumFile(pi, path.c_str())) return ZK_WINDOWS_MILLENNIUM_LAST_SHUT_DOWN;
          } else if (remembered.size() < kMaxRememberedDirs) {
            bool known = false;
            // Paths differing only in case name the same FAT file, so one copy is enough.
            for (const std::string& r : remembered)
              if (LowerText(r) == LowerText(path)) known = true;
            if (!known) remembered.push_back(path);
          }
        }
      }
    }
  }
  if (!remembered.empty())
    for (DISK_INFO* di = g_DiskList; di; di = di->Next)
      for (PART_INFO* pi = di->FirstPi; pi; pi = pi->Next) {
        // Logical partitions take part here, unlike in the msdos.sys step, because Windows itself
        // may lie on one.
        if (!IsFatKind(pi)) continue;
        DbgLog(4, "CheckForHibernate(%c:) under Millennium when the WinDir is not on C:.\n",
               pi->DriveLetter);
        for (const std::string& path : remembered)
          if (TryMillenniumFile(pi, path.c_str())) return ZK_WINDOWS_MILLENNIUM_LAST_SHUT_DOWN;
      }
  return ZK_OK;
}

ZKSTATUS MarkWindowsPartition() {
  char dir[1000];
  UINT n = GetWindowsDirectoryA(dir, sizeof dir);
  // The call returns 0 on failure and the needed size when dir is too small. Either way there is
  // no usable path, so nothing is marked and the result is still ZK_OK.
  if (n == 0 || n >= sizeof dir) return ZK_OK;
  DbgPrintf("\nWindows Directory:  %s", dir);
  for (DISK_INFO* di = g_DiskList; di; di = di->Next)
    for (PART_INFO* pi = di->FirstPi; pi; pi = pi->Next)
      if (pi->DriveLetter == dir[0]) {
        // Only the first partition with the matching letter is flagged, and the walk ends there.
        pi->Flags |= PI_WINDOWS_DIR;
        DbgPrintf(" (pi == %0X)", static_cast<u32>(reinterpret_cast<uintptr_t>(pi)));
        return ZK_OK;
      }
  return ZK_OK;
}

PART_INFO* GetWindowsPartition() {
  DbgPrintf("\nGetWindowsPartition ...");
  for (DISK_INFO* di = g_DiskList; di; di = di->Next)
    for (PART_INFO* pi = di->FirstPi; pi; pi = pi->Next)
      if (pi->Flags & PI_WINDOWS_DIR) {
        DbgPrintf(" (pi == %0X)", static_cast<u32>(reinterpret_cast<uintptr_t>(pi)));
        return pi;
      }
  DbgPrintf(" (pi == NULL)");
  // Null means that no listed partition carries the flag, so callers must expect it.
  return nullptr;
}

u32 IsMSDOS7orGreaterRunning() {
  DbgPrintf("IsMSDOS7orGreaterRunning: False\n");
  // A fixed answer; the running system is not examined.
  return 0;
}

u32 IsFAT32Supported() {
  OSVERSIONINFOA info{};
  // GetVersionExA fails unless the structure states its own size first.
  info.dwOSVersionInfoSize = sizeof info;
  if (!GetVersionExA(&info)) return 0;
  DbgPrintf("zklib: OS Win32 %u.%u.%u Platform=%u\n", info.dwMajorVersion, info.dwMinorVersion,
            info.dwBuildNumber & 0xFFFF, info.dwPlatformId);
  bool yes = false;
  // Only the Windows 9x platform with major version 4 can give 1; an NT platform gives 0.
  if (info.dwPlatformId == VER_PLATFORM_WIN32_WINDOWS && info.dwMajorVersion == 4) {
    const char* sp = info.szCSDVersion;
    // Windows 98 passes by its minor version 10. With minor version 0 the service text decides:
    // "B" or " B" passes, " A" or an empty text does not. sp[0] is tested first, so an empty text
    // is not read further.
    yes = info.dwMinorVersion != 0 || sp[0] > 'A' || (sp[0] && sp[1] > 'A');
  }
  DbgPrintf(yes ? "IsFAT32Supported: True\n" : "IsFAT32Supported: False\n");
  return yes ? 1 : 0;
}
