// The engine's disk library: open and close.
#include "engine/disk/ZkLib.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "engine/core/DbgMgr.h"
#include "engine/core/Engine.h"
#include "engine/core/ErrorList.h"
#include "engine/core/Switches.h"
#include "engine/disk/AutoFix.h"
#include "engine/disk/Disk.h"
#include "engine/disk/DiskId.h"
#include "engine/disk/LibServices.h"
#include "engine/disk/LogIO.h"
#include "engine/disk/Memory.h"
#include "engine/disk/PI.h"
#include "engine/disk/PtCheck.h"
#include "engine/disk/PtEdit.h"
#include "engine/disk/RebootMgr.h"
#include "engine/windows/DiskGeometry.h"
#include "engine/windows/DiskRegistry.h"
#include "engine/windows/OsVersion.h"
#include "fs/fat/FatStartCache.h"
#include "fs/netware/NetWareServices.h"
#include "platform/Config.h"
#include "platform/Console.h"
#include "platform/Disk.h"
#include "platform/Drives.h"
#include "platform/Handles.h"
#include "platform/Version.h"
#include "platform/WinError.h"

// Opens and closes the engine's picture of the disks. zkLibOpen checks the system and the
// configuration, then LibOpenDisk tries the disk numbers from 0, and InitDi turns a disk it finds
// into a DISK_INFO in g_DiskList with records for its partitions and free space. InitDi settles
// geometry and size before it reads the MBR and the EPBR chain, since the table records depend on
// them. Letters, spanned sets and the system partition follow once the whole list stands, and
// zkLibClose takes it down again. The flag here is set by the signal handler alone in this code.
volatile u32 g_CtrlCFlag = 0;

namespace {

constexpr const char kSource[] = "..\\ZkLib";

// Longest EPBR chain followed on one disk. A real chain holds one EPBR per logical
// partition; anything longer is a damaged or hostile table.
constexpr u32 kMaxEpbrChain = 1024;

void* s_pamBlock = nullptr;  // memory held for the run by the switch PAM

const char* MediaTypeName(u32 type) {
  // The position in the table is the Windows MEDIA_TYPE value, so the order must not change: 11 is
  // RemovableMedia and 12 is FixedMedia. Values past the end read as "Unknown".
  static const char* const names[] = {
      "Unknown",        "F5_1Pt2_512",    "F3_1Pt44_512",  "F3_2Pt88_512",  "F3_20Pt8_512",
      "F3_720_512",     "F5_360_512",     "F5_320_512",    "F5_320_1024",   "F5_180_512",
      "F5_160_512",     "RemovableMedia", "FixedMedia",    "F3_120M_512",   "F3_640_512",
      "F5_640_512",     "F5_720_512",     "F3_1Pt2_512",   "F3_1Pt23_1024", "F5_1Pt23_1024",
      "F3_128Mb_512",   "F3_230Mb_512",   "F8_256_128",    "F3_200Mb_512",  "F3_240M_512",
      "F3_32M_512"};
  return type < sizeof names / sizeof names[0] ? names[type] : "Unknown";
}

u32 HandleValue(HANDLE h) { return static_cast<u32>(reinterpret_cast<uintptr_t>(h)); }

// Gives 0 both for a switch that is not set and for one whose value cannot be fetched as a number,
// so callers treat the two alike.
u32 SwitchNumber(u32 id, u32* value) {
  if (!g_switchSet || !g_switchSet->IsSet(id)) return 0;
  return g_switchSet->GetNumber(id, value) == ZK_OK ? 1 : 0;
}

void ReportDiskError(u32 code, u32 diskNumber) {
  if (!g_ErrorList) return;
  char text[16];
  std::snprintf(text, sizeof text, "%u", diskNumber);
  char16_t wide[16] = {};
  // The error list takes UTF-16, and digits have the same codes there, so widening them one by one
  // is enough. A 32-bit number has at most ten digits and fits.
  for (u32 i = 0; text[i] && i + 1 < 16; ++i) wide[i] = static_cast<char16_t>(text[i]);
  u32 handle = 0;
  // The open's own status reports it too.
  (void)g_ErrorList->ReportError1(code, ZK_SEVERITY_HALT, wide, &handle);
}

void CloseDiskHandle(DISK_INFO* di) {
  // Records without a device handle may hold null or INVALID_HANDLE_VALUE; neither is closed.
  // Storing the invalid value afterwards makes a second call harmless.
  if (di->hDisk != INVALID_HANDLE_VALUE && di->hDisk != nullptr) CloseHandle(di->hDisk);
  di->hDisk = INVALID_HANDLE_VALUE;
}

void DestroyDisk(DISK_INFO* di) {
  CloseDiskHandle(di);
  FreeDiskPartInfos(di);
  delete di;
}

// Removable medium without a changer (a USB key): true when it may be used.
bool OpenRemovable(const char* name, u32 diskNumber, DISK_GEOMETRY* geo, bool* writeProtected) {
  char root[80];
  // GetDriveTypeA wants a root path, hence the backslash added to the device name.
  std::snprintf(root, sizeof root, "%s\\", name);
  if (GetDriveTypeA(root) != DRIVE_REMOVABLE || geo->BytesPerSector != SECTOR_SIZE) return false;
  HANDLE h = CreateFileA(name, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                         OPEN_EXISTING, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  u8 params[48];
  DWORD got = 0;
  bool usable = false;
  // Just one outcome lets the medium in: the changer query must fail with "not supported". A query
  // that succeeds means there is a changer, and other errors leave the question open; both refuse
  // the medium.
  if (!DeviceIoControl(h, IOCTL_CHANGER_GET_PARAMETERS, nullptr, 0, params, sizeof params, &got,
                       nullptr) &&
      GetLastError() == ERROR_NOT_SUPPORTED) {
    DbgPrintf("RX: Found removable device (Drive %d) that doesn't support a changer: Assuming "
              "USKB Key for now\n",
              diskNumber);
    usable = true;
    // Write protection does not refuse the medium. It is passed back so that InitDi can mark the
    // disk read-only; the flag is only ever set here, so the caller must start it at false.
    if (!DeviceIoControl(h, IOCTL_DISK_IS_WRITABLE, nullptr, 0, nullptr, 0, &got, nullptr) &&
        GetLastError() == ERROR_WRITE_PROTECT)
      *writeProtected = true;
    GET_LENGTH_INFORMATION length{};
    // If the length cannot be read, the geometry stays as the driver reported it and the medium is
    // still used.
    if (DeviceIoControl(h, IOCTL_DISK_GET_LENGTH_INFO, nullptr, 0, &length, sizeof length, &got,
                        nullptr)) {
      u32 cyl = static_cast<u32>(geo->Cylinders.QuadPart);
      u32 heads = geo->TracksPerCylinder, spt = geo->SectorsPerTrack;
      RebuildUsbGeometry(static_cast<u64>(length.Length.QuadPart) / SECTOR_SIZE, &cyl, &heads, &spt);
      geo->Cylinders.QuadPart = cyl;
      geo->TracksPerCylinder = heads;
      geo->SectorsPerTrack = spt;
    }
  }
  CloseHandle(h);
  return usable;
}

// Switch DEL: clears the four MBR entries of a disk before they are read.
ZKSTATUS ClearMbrEntries(DISK_INFO* di) {
  u8* sector = nullptr;
  if (zkGetMemory(SECTOR_SIZE, &sector) != ZK_OK) return ZK_NO_MEMORY;
  ZKSTATUS rc = phyRead(di, 0, sector, 1);
  if (rc == ZK_OK) {
    // Only the four entries are zeroed; the boot code and the signature stay, so the disk then
    // reads as partitioned but empty.
    std::memset(sector + PT_OFFSET_ENTRIES, 0, 4 * sizeof(PT_ENTRY));
    rc = phyWrite(di, 0, sector, 1);
  }
  (void)zkFreeMemory(&sector);  // a free: nothing to report
  return rc;
}

ZKSTATUS ApplyDeleteSwitch(DISK_INFO* di) {
  if (!g_switchSet || !g_switchSet->IsSet(SW_DEL)) return ZK_OK;
  char value[260] = {};
  if (g_switchSet->GetString(SW_DEL, value, sizeof value) != ZK_OK) return ZK_BAD_PARAMETER;
  // "*" applies to whichever disk is being opened, while a number counts from 1: "2" clears the
  // disk with DiskNumber 1 and leaves the others alone.
  if (std::strcmp(value, "*") == 0) return ClearMbrEntries(di);
  char* end = nullptr;
  unsigned long n = std::strtoul(value, &end, 10);
  // strtoul would accept leading blanks and signs, so the first character must be a digit.
  // Trailing text and 0 are refused too, because a misread value would erase the wrong table.
  if (value[0] < '0' || value[0] > '9' || *end != '\0' || n == 0) return ZK_BAD_PARAMETER;
  if (n - 1 == di->DiskNumber) return ClearMbrEntries(di);
  return ZK_OK;
}

void WriteDiskHeader(DISK_INFO* di) {
  DbgLog(2, "\r\n============================================================================\r\n");
  DbgLog(2, "Disk %u:  %lu Cylinders, %u Heads, %u Sectors/Track.\r\n", di->DiskNumber,
         di->XlatCylinders, di->XlatHeads, di->XlatSectorsPerTrack);
  if (di->Flags & DI_EZDRIVE) DbgLog(2, "EZ-Drive is installed on this drive.\r\n");
  if (di->Flags & DI_DISK_MANAGER) DbgLog(2, "Disk Manager is installed on this drive.\r\n");
  DbgLog(2, "============================ Partition Tables ==============================\r\n");
  DbgLog(2, "Partition          -----Begin----      ------End-----     Start     Num\r\n");
  DbgLog(2, "Sector     # Boot   Cyl Head Sect  FS   Cyl Head Sect     Sect      Sects\r\n");
  DbgLog(2, "---------- - ----  ---- ---- ----  --  ---- ---- ----  ---------- ----------\r\n");
}

bool FirstRecordIsDynamic(DISK_INFO* di) { return di->FirstPi && di->FirstPi->Type == 0x42; }

// Records of the four entries of one table sector. *extended receives the slot of
// its extended entry (-1 when none); a second one is reported with the given line.
ZKSTATUS ReadTableEntries(DISK_INFO* di, TABLE_SECTOR* copy, u32 tableSect, u32 ipe,
                          int* extended, const char* secondLine, bool* stop) {
  *extended = -1;
  *stop = false;
  for (u8 slot = 0; slot < 4; ++slot) {
    u8 type = copy->Entries[slot].Type;
    if (type == 0) continue;
    // Type 0x42 marks a dynamic disk. Found in an EPBR, it is noted on the disk's first record and
    // reading stops, since the remaining entries are not treated as ordinary partitions.
    if (tableSect != 0 && type == 0x42) {
      if (di->FirstPi) di->FirstPi->Type = 0x42;
      *stop = true;
      return ZK_OK;
    }
    // InitPi works on the caller's copy and may change it: the type can be restored and the start
    // of an extended entry made absolute. The type is therefore read again below, and the chain
    // walk takes its next sector from the same copy.
    ZKSTATUS rc = InitPi(copy, di, tableSect, slot, ipe);
    if (rc != ZK_OK) return rc;
    type = copy->Entries[slot].Type;   // a recovery may have given it its type back
    if ((di->Flags & DI_BAD_PT) || FirstRecordIsDynamic(di)) {
      *stop = true;
      return ZK_OK;
    }
    if (IsExtendedType(type)) {
      if (*extended < 0) {
        *extended = slot;
      } else {
        DbgLog(2, secondLine, 100u);
        // With the IPE switch set, a second extended entry is only logged and the first one stays
        // in use.
        if (!ipe) return ZK_BAD_TABLE;
      }
    }
  }
  return ZK_OK;
}

// The MBR's entries and the EPBR chain behind its extended entry.
// *done: the disk needs no completion (its MBR could not be read and it lies
// beyond the expected disks).
ZKSTATUS ReadPartitionTables(DISK_INFO* di, u32 diskNumber, u32 expectedCount, u32 ipe,
                             bool* done) {
  *done = false;
  TABLE_SECTOR copy{};
  ZKSTATUS rc = ReadTableSector(di, 0, &copy);
  if (rc == ZK_OK || diskNumber < expectedCount) WriteDiskHeader(di);
  if (rc != ZK_OK) {
    DbgLog(4, "Error %d reading MBR\n", static_cast<u32>(rc));
    // LibOpenDisk passes an expected count of 0, so on that path an unreadable MBR always ends
    // here, without an error.
    if (diskNumber >= expectedCount) {
      *done = true;
      return ZK_OK;
    }
    DbgLog(2, "Error: Fewer drives (%d) than expected (%d) or couldn't read MBR.\r\n", diskNumber,
           expectedCount);
    return BadMbr(di, 121, ipe);  // "The first sector of the drive cannot be read"
  }
  if (copy.Signature != PT_SIGNATURE) {
    DbgLog(5, "No partition tables on this drive.\n");
    DbgLog(2, "Info: No partition table present on this drive.\r\n");
    // Without a signature there are no entries to trust, so the whole disk becomes a single
    // stretch of free space.
    return AddFreeSpaceEntry(0, di->DiskSects, di, 0);
  }

  int extended = -1;
  bool stop = false;
  rc = ReadTableEntries(di, &copy, 0, ipe, &extended,
                        "Error #%u: Partition table contains two extended partitions.\r\n", &stop);
  if (rc != ZK_OK || stop || extended < 0) return rc;

  // Follow the chain; every EPBR is visited once. A link back to one already read
  // (the MBR included), or a chain longer than any real one, is a table with a
  // second chain.
  std::vector<u32> visited{0};
  u32 next = copy.Entries[extended].StartLba;
  for (;;) {
    bool seen = false;
    for (u32 s : visited) seen = seen || s == next;
    // Example: the MBR leads to 1000, that EPBR to 5000, and the one at 5000 back to 1000; the
    // third step finds 1000 in the list and stops. The list also holds the MBR, so 1024 EPBRs are
    // read before the length limit applies.
    if (seen || visited.size() > kMaxEpbrChain) {
      DbgLog(2, "Error #%u: Partition table contains two EPBR chains.\r\n", 100u);
      return ipe ? ZK_OK : ZK_BAD_TABLE;
    }
    visited.push_back(next);
    TABLE_SECTOR epbr{};
    rc = ReadTableSector(di, next, &epbr);
    if (rc != ZK_OK) {
      // With IPE set, a real read fault still fails the disk, while other errors merely end the
      // chain and keep the partitions found so far.
      if (!ipe || rc == ZK_READ_FAULT) return rc;
      return ZK_OK;
    }
    if (epbr.Signature != PT_SIGNATURE) {
      DbgLog(2, "Warning: Logical drive chain points to sector without partition table.\r\n");
      return ZK_OK;
    }
    // The call resets extended to -1 first, so an EPBR without a link to a further one ends the
    // loop below.
    rc = ReadTableEntries(di, &epbr, next, ipe, &extended,
                          "Error #%u: Partition table contains two EPBR chains.\r\n", &stop);
    if (rc != ZK_OK || stop || extended < 0) return rc;
    next = epbr.Entries[extended].StartLba;  // made absolute by InitPi
  }
}

// Spanned sets of Windows NT 4: every member takes the first member's identity.
ZKSTATUS CompleteSpannedSets() {
  for (DISK_INFO* di = g_DiskList; di; di = di->Next) {
    for (PART_INFO* first = di->FirstPi; first; first = first->Next) {
      // Work starts only from the member with index 0, so a set is handled once even though all
      // its members are in the disk lists.
      if (!(first->MemberFlags & PIM_SET_MEMBER) || first->MemberIndex != 0) continue;
      ZKSTATUS rc = ReadBootSectorInfo(first);
      if (rc != ZK_OK) return rc;
      // Without a file system there is no identity to share, so leftovers are cleared before they
      // could be copied to the other members.
      if (first->Kind == PK_FREE || first->Kind == PK_UNFORMATTED) {
        first->Label[0] = '\0';
        first->BootMgrName[0] = '\0';
        first->Serial = 0;
        first->BytesPerSect = SECTOR_SIZE;
        first->UsedSects = 0;
        first->FreeSects = first->NumSects;
      }
      bool mounted = (first->Flags & PI_WINDOWS_LETTER) != 0;
      // The walk stops at null and also on coming back to the first member, so it ends for an open
      // list as well as for a ring.
      for (PART_INFO* m = first->NextMember; m && m != first; m = m->NextMember)
        mounted = mounted || (m->Flags & PI_WINDOWS_LETTER);
      constexpr u32 kNtfsOnlyOps = 0x10000 | 0x800000 | 0x8000000 | 0x10000000 | 0x20000000;
      for (PART_INFO* m = first->NextMember; m && m != first; m = m->NextMember) {
        m->Kind = first->Kind;
        m->DriveLetter = first->DriveLetter;
        m->Serial = first->Serial;
        std::memcpy(m->Label, first->Label, sizeof m->Label);
        std::memcpy(m->BootMgrName, first->BootMgrName, sizeof m->BootMgrName);
        m->BytesPerSect = first->BytesPerSect;
        m->SectUnits = first->SectUnits;
        m->SectsPerUnit = first->SectsPerUnit;
        m->VolumeSects = first->VolumeSects;
        // The flags are shared, but MemberIndex and NumSects are not copied: they describe a
        // member's own place and size.
        m->MemberFlags = first->MemberFlags;
        if (first->Kind != PK_NTFS) {
          // These operation bits make sense for NTFS alone, so they are taken from both records
          // when the set holds something else.
          m->Flags &= ~kNtfsOnlyOps;
          first->Flags &= ~kNtfsOnlyOps;
        }
        if (m->Kind == PK_UNFORMATTED) {
          m->UsedSects = 0;
          m->FreeSects = m->NumSects;
        }
      }
      // One member with a Windows letter is enough to mark the whole set, because the letter
      // belongs to the volume and not to a single part of it.
      if (mounted) {
        first->Flags |= PI_WINDOWS_LETTER;
        for (PART_INFO* m = first->NextMember; m && m != first; m = m->NextMember)
          m->Flags |= PI_WINDOWS_LETTER;
      }
    }
  }
  return ZK_OK;
}

// Runs in signal context: it only sets the flag. The host layer keeps the handler
// installed, so it need not install itself again.
void SignalHandler(int) { g_CtrlCFlag = 1; }

}  // namespace

// Changes the three values together or not at all. It acts when the medium is larger than its
// geometry covers and the length is a whole number of the old cylinders; otherwise the driver's
// figures stay.
void RebuildUsbGeometry(u64 sectors, u32* cylinders, u32* heads, u32* spt) {
  u64 current = static_cast<u64>(*cylinders) * *heads * *spt;
  u64 track = static_cast<u64>(*heads) * *spt;
  if (sectors <= current || track == 0 || sectors % track == 0) return;
  u64 c = sectors / 4 / 32;
  // The new layout starts from 4 heads and 32 sectors, 128 sectors to a cylinder. A length that is
  // not a multiple of 128 would lose its remainder, so it is left alone.
  if (c * 128 != sectors || c > 0xFFFFFFFFull) return;
  u32 h = 4;
  // Halving the cylinders while doubling the heads keeps the product: 2048000 sectors start as
  // 16000 x 4 and pass 8000 x 8, 4000 x 16 and 2000 x 32 to end at 1000 x 64. An odd count stops
  // the loop, since halving it would drop sectors.
  while (c >= 1024 && c % 2 == 0 && h < 128) {
    c /= 2;
    h *= 2;
  }
  *cylinders = static_cast<u32>(c);
  *heads = h;
  *spt = 32;
}

void zkInstallSignalHandler() {
  platform::InstallSignal(ZK_SIGBREAK, SignalHandler);
  platform::InstallSignal(ZK_SIGINT, SignalHandler);
  platform::InstallSignal(ZK_SIGTERM, SignalHandler);
}

ZKSTATUS ReadTableSector(DISK_INFO* di, u32 sector, TABLE_SECTOR* copy) {
  u8* buffer = nullptr;
  if (zkGetMemory(SECTOR_SIZE, &buffer) != ZK_OK) return ZK_NO_BUFFER;
  // Filler in place of the signature: if the read reports success without filling the buffer, old
  // memory contents cannot pass for a partition table.
  buffer[PT_OFFSET_SIGNATURE] = 0xF6;
  buffer[PT_OFFSET_SIGNATURE + 1] = 0xF6;
  ZKSTATUS rc = phyRead(di, sector, buffer, 1);
  // A sector beyond the addressable cylinders is not an error here. If nothing was read, the
  // filler makes it look like a sector without a table.
  if (rc == ZK_OK || rc == ZK_CYLINDER_TOO_LARGE) {
    rc = ZK_OK;
    copy->Signature = static_cast<u16>(buffer[510] | buffer[511] << 8);
    // Without the signature the other fields of *copy keep what the caller put there, so callers
    // test Signature before they use the entries.
    if (copy->Signature == PT_SIGNATURE) {
      copy->BootMgrFlag = buffer[PT_OFFSET_BOOTMGR_FLAG];
      std::memcpy(copy->BootMgrName, buffer + PT_OFFSET_BOOTMGR_NAME, sizeof copy->BootMgrName);
      std::memcpy(copy->Entries, buffer + PT_OFFSET_ENTRIES, sizeof copy->Entries);
      // The disk signature lives in the MBR alone; taking it from an EPBR as well would overwrite
      // the right value. It is little-endian: bytes 78 56 34 12 give 0x12345678.
      if (sector == 0) {
        const u8* s = buffer + PT_OFFSET_NT_SIGNATURE;
        di->NtSignature = static_cast<u32>(s[0]) | static_cast<u32>(s[1]) << 8 |
                          static_cast<u32>(s[2]) << 16 | static_cast<u32>(s[3]) << 24;
      }
    }
  }
  (void)zkFreeMemory(&buffer);  // a free: nothing to report
  return rc;
}

ZKSTATUS AdjustDiskGeometry(DISK_INFO* di) {
  if (!g_switchSet || !g_switchSet->IsSet(SW_USG)) return ZK_OK;
  char text[260] = {};
  if (g_switchSet->GetString(SW_USG, text, sizeof text) != ZK_OK) return ZK_OK;
  // The disk is named by a single digit counted from 1, which is why numbers above 8 cannot be
  // addressed.
  if (std::strlen(text) <= 2 || di->DiskNumber > 8) return ZK_OK;
  if (text[0] != static_cast<char>('1' + di->DiskNumber) || text[1] != ',') return ZK_OK;
  // Missing values keep the present geometry: "2,1000" gives disk 1 a thousand cylinders and
  // leaves its heads and sectors. Parsing stops at the first field that is not a number, so an
  // empty field cannot be used to skip one.
  u32 values[3] = {di->Cylinders, di->Heads, di->SectorsPerTrack};
  const char* p = text + 2;
  for (u32 i = 0; i < 3 && *p; ++i) {
    char* end = nullptr;
    unsigned long v = std::strtoul(p, &end, 10);
    if (end == p) break;
    values[i] = static_cast<u32>(v);
    p = (*end == ',') ? end + 1 : end;
    if (*end != ',') break;
  }
  u32 drive = di->DiskNumber + 1u;
  if (values[0] != di->Cylinders) {
    DbgLog(4, "/USG switch changed geometry for drive %d from %lu cylinders to %lu cylinders\n",
           drive, di->Cylinders, values[0]);
    di->Cylinders = values[0];
  }
  if (values[1] != di->Heads) {
    DbgLog(4, "/USG switch changed geometry for drive %d from %d heads to %d heads\n", drive,
           static_cast<u32>(di->Heads), values[1]);
    di->Heads = static_cast<u16>(values[1]);
  }
  if (values[2] != di->SectorsPerTrack) {
    DbgLog(4, "/USG switch changed geometry for drive %d from %d sectors to %d sectors\n", drive,
           static_cast<u32>(di->SectorsPerTrack), values[2]);
    di->SectorsPerTrack = static_cast<u16>(values[2]);
  }
  return ZK_OK;
}

ZKSTATUS InitDi(DISK_INFO* di, u32 diskNumber, u32 expectedCount) {
  const u32 ipe = SwIsSet(SW_IPE) ? 1 : 0;
  u32 omit = 0;
  // The switch counts disks from 1. The omitted disk still gets a record, with a 1/1/1 geometry,
  // but its device is not opened.
  if (SwitchNumber(SW_OMIT, &omit) && omit == diskNumber + 1) {
    DISK_INFO* rec = nullptr;
    if (AddDiskInfo(&rec, nullptr) != ZK_OK) return ZK_NO_MEMORY;
    if (!rec) {
      DbgLog(4, "Invalid diTmp\n");
      return ZK_AT_END;
    }
    rec->DiskNumber = static_cast<u16>(diskNumber);
    rec->Cylinders = rec->XlatCylinders = 1;
    rec->Heads = rec->XlatHeads = 1;
    rec->SectorsPerTrack = rec->XlatSectorsPerTrack = 1;
    return ZK_OK;
  }

  // A remote disk arrives with its record already made, so the device opening and the length query
  // are passed over.
  if (di && (di->Flags & DI_REMOTE)) {
    di->DiskNumber = static_cast<u16>(diskNumber);
    di->DiskSects = 0;  // a remote disk has no length of its own: the geometry decides
  } else {
    char name[64];
    std::snprintf(name, sizeof name, "\\\\.\\PhysicalDrive%u", diskNumber);
    // Access 0 is enough to ask for the geometry, so an absent or unsuitable disk is sorted out
    // before read and write access is requested.
    HANDLE h = CreateFileA(name, 0, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0,
                           nullptr);
    if (h == INVALID_HANDLE_VALUE) {
      DbgLog(4, "handle is invalid: 0x%08X\n", HandleValue(h));
      return ZK_AT_END;  // no such disk
    }
    DISK_GEOMETRY geo{};
    ZKSTATUS err = ntGetDriveGeometry(h, &geo, sizeof geo);
    if (err == ERROR_NOT_READY) {
      DbgLog(2, "%s is removable and a disk is not present.", name);
      CloseHandle(h);
      // An empty drive is no failure: the result is ZK_OK, but no record is added, so the disk
      // does not appear in the list.
      return ZK_OK;
    }
    if (err != 0 || geo.Cylinders.QuadPart < 0 || geo.Cylinders.QuadPart > 0xFFFFFFFFll ||
        geo.BytesPerSector != SECTOR_SIZE) {
      DbgLog(2, "IOCTL.DRIVE.GEO failed with error %lu\n", static_cast<u32>(err));
      CloseHandle(h);
      return ZK_OK;
    }
    DbgLog(5, "Close handle hDrive: 0x%08X\n", HandleValue(h));
    CloseHandle(h);

    bool removable = false, writeProtected = false;
    if (geo.MediaType != FixedMedia) {
      if (geo.MediaType == RemovableMedia &&
          OpenRemovable(name, diskNumber, &geo, &writeProtected)) {
        removable = true;
      } else {
        DbgLog(2, "\n\n%s has a MediaType of \"%s\"", name, MediaTypeName(geo.MediaType));
        if (geo.MediaType == RemovableMedia) DbgLog(2, " and a disk is present.");
        return ZK_OK;
      }
    }

    // This handle is kept in the record for as long as the disk is listed and is closed by
    // DestroyDisk.
    h = CreateFileA(name, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                    nullptr, OPEN_EXISTING, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
      DbgLog(2, "Cannot open device %s. Handle is invalid: 0x%08X\n", name, HandleValue(h));
      return ZK_AT_END;
    }
    GET_LENGTH_INFORMATION length{};
    DWORD got = 0;
    // Stays 0 when the length cannot be read; the size is then worked out from the geometry
    // further down.
    u64 lengthSects = 0;
    if (DeviceIoControl(h, IOCTL_DISK_GET_LENGTH_INFO, nullptr, 0, &length, sizeof length, &got,
                        nullptr) &&
        length.Length.QuadPart > 0)
      lengthSects = static_cast<u64>(length.Length.QuadPart) / SECTOR_SIZE;
    ZKSTATUS rc = AddDiskInfo(&di, nullptr);
    if (rc != ZK_OK) {
      // The record does not own the handle yet, so it has to be closed here.
      CloseHandle(h);
      return rc;
    }
    di->DiskNumber = static_cast<u16>(diskNumber);
    di->hDisk = h;
    LinkSameImage(di, platform::FirstNameOfDisk(diskNumber));
    di->Cylinders = di->XlatCylinders = static_cast<u32>(geo.Cylinders.QuadPart);
    di->Heads = di->XlatHeads = static_cast<u16>(geo.TracksPerCylinder);
    di->SectorsPerTrack = di->XlatSectorsPerTrack = static_cast<u16>(geo.SectorsPerTrack);
    DbgPrintf("RX:About to get the real BIOS ID of drive %d\n", diskNumber);
    s16 bios = -1;
    bool found = GetBiosDriveId(h, diskNumber, &bios);
    DbgPrintf("RX:Returned BIOS ID %d (Did it have one = %s)\n", static_cast<s32>(bios),
              found ? "yes" : "no");
    di->BiosDriveId = found ? bios : static_cast<s16>(diskNumber);
    if (removable) di->Flags |= DI_REMOVABLE;
    if (writeProtected) di->Flags |= DI_READ_ONLY;

    di->DiskSects = lengthSects > 0xFFFFFFFFull ? 0xFFFFFFFF : static_cast<u32>(lengthSects);
  }

  // Geometry switches and sizes, for local and remote disks alike.
  if (SwIsSet(SW_CEC)) {
    // The last sector of one more cylinder is tried: with 1000 cylinders, 255 heads and 63 sectors
    // per track that is 1001 * 16065 - 1 = 16081064. If it can be read, the extra cylinder is
    // counted in.
    u64 last = (static_cast<u64>(di->Cylinders) + 1) * di->SectorsPerTrack * di->Heads - 1;
    if (last <= 0xFFFFFFFFull && TestReadSector(di, static_cast<u32>(last)) == ZK_OK) {
      ++di->Cylinders;
      ++di->XlatCylinders;
    }
  }
  (void)AdjustDiskGeometry(di);  // a switch value that does not apply changes nothing
  {
    u64 below1024 = 1024ull * di->SectorsPerTrack * di->Heads;
    u64 geometry = static_cast<u64>(di->Cylinders) * di->Heads * di->SectorsPerTrack;
    // The device's own length wins over the geometry, so changed cylinder, head or sector values
    // affect DiskSects only when no length is known.
    u64 sects = di->DiskSects != 0 ? di->DiskSects : geometry;
    // Sector numbers are 32 bits: a larger disk is used up to what they reach.
    di->Sects1024 = below1024 > 0xFFFFFFFFull ? 0xFFFFFFFF : static_cast<u32>(below1024);
    di->DiskSects = sects > 0xFFFFFFFFull ? 0xFFFFFFFF : static_cast<u32>(sects);
    // Taken before the cut below, so EndOfArea keeps the full size even where a remote disk
    // without large access is limited to its first 1024 cylinders.
    di->EndOfArea = di->DiskSects;
    if ((di->Flags & DI_REMOTE) && !(di->Flags & DI_LARGE_ACCESS) && di->DiskSects > di->Sects1024)
      di->DiskSects = di->Sects1024;
  }

  if (TestReadSector0(di) != ZK_OK) {
    // The disk stays listed with a dummy geometry and without partition records; ZK_OK lets the
    // remaining disks be opened.
    di->Cylinders = di->XlatCylinders = 1;
    di->Heads = di->XlatHeads = 1;
    di->SectorsPerTrack = di->XlatSectorsPerTrack = 1;
    DbgPrintf("\nDisk %lu cannot be read from and has been omitted.", diskNumber);
    return ZK_OK;
  }

  ZKSTATUS rc = SetEZDriveInstalledFlag(di);
  if (rc == ZK_EZDRIVE_CORRUPT) {
    DbgLog(2, "\r\nEZ-Drive is installed on drive %lu, but is corrupt.\r\n", diskNumber);
    ReportDiskError(ZK_EZDRIVE_CORRUPT, diskNumber);
    // Unlike an unreadable disk, this ends the whole open, because LibOpenDisk stops at the first
    // status other than ZK_OK and ZK_AT_END.
    return ZK_UNABLE_INITIALIZE_ENGINE;
  }
  if (rc != ZK_OK) return rc;
  rc = SetDiskManagerInstalledFlag(di);
  if (rc != ZK_OK) return rc;

  if (di->Heads > 255) {
    ReportDiskError(ZK_OPERATING_SYSTEM_REPORTING_DISK_GEOMETRY, diskNumber);
    return ZK_OPERATING_SYSTEM_REPORTING_DISK_GEOMETRY;
  }

  // Has to come before the tables are read, so that a cleared disk is already seen as empty in
  // this run.
  rc = ApplyDeleteSwitch(di);
  if (rc != ZK_OK) return rc;

  AUTOFIX_ENTRY* entries = nullptr;
  rc = AutoFix::BuildEntryList(di, &entries);
  if (rc != ZK_OK) return rc;
  // Byte 4 of a raw entry is its partition type. A single entry of type 0x42 makes the whole disk
  // dynamic, and then neither the repair nor the table reading below is done.
  for (AUTOFIX_ENTRY* e = entries; e; e = e->Next)
    if (e->Raw[4] == 0x42) di->Flags |= DI_DYNAMIC;
  AutoFix::FreeEntryList(&entries);

  if (!(di->Flags & DI_DYNAMIC)) {
    (void)AutoFix(di);  // its status is not examined: the tables are read next
    bool done = false;
    rc = ReadPartitionTables(di, diskNumber, expectedCount, ipe, &done);
    if (rc != ZK_OK || done) return rc;
  }

  DbgLog(5, "*** next_drive ***\n");
  rc = CompleteDnPi(di, ipe);
  // Free space is worked out again only after the partition records have been completed without
  // error, as it depends on where they lie.
  if (rc == ZK_OK) rc = RebuildFreeSpaceEntries(di);
  if (rc != ZK_OK) DbgTraceExit("InitDi", rc);
  return rc;
}

ZKSTATUS LibOpenDisk() {
  DbgTraceEnter("LibOpenDisk", 128, kSource, __LINE__, 0);
  // The used-cluster count and the root-file look-ups below read each FAT once. A
  // large FAT is kept only for those look-ups: without them, a large page for it
  // costs more than the read it saves the first command.
  fatfs::ArmFatStartCache(!SwIsSet(SW_IHF));
  ZKSTATUS rc = ZK_OK;
  for (u32 n = 0; n < MAX_LOCAL_DISKS; ++n) {
    ZKSTATUS r = InitDi(nullptr, n, 0);
    // ZK_AT_END means no disk under this number, not the end of the search: the numbers may have
    // gaps, so all of them up to the limit are tried.
    if (r != ZK_OK && r != ZK_AT_END) {
      rc = r;
      break;
    }
  }
  // From here on the steps look at the list as a whole, so they wait until the last disk is in.
  // Each runs only if the one before it succeeded.
  if (rc == ZK_OK) rc = DriveLetters();
  if (rc == ZK_OK) {
    DbgLog(2, "\n");
    for (DISK_INFO* di = g_DiskList; di; di = di->Next) ReportDiskPartitions(di);
    DbgLog(2, "\n");
    rc = CheckForHibernate();
  }
  if (rc == ZK_OK && !IsWin2000OrLater()) rc = BuildSpannedSets();
  if (rc == ZK_OK) rc = ntSetSystemPartition();
  if (rc == ZK_OK && g_EngineEnv[0]) (void)MarkWindowsPartition();  // always ZK_OK
  // The first command's open of each volume loads its FAT once more: the bytes
  // the count read serve that load too, unless a disk is written first.
  if (rc == ZK_OK)
    fatfs::HoldFatStartCache();
  else
    fatfs::DropFatStartCache();
  DbgTraceExit("LibOpenDisk", rc);
  return rc;
}

ZKSTATUS zkLibOpen() {
  DbgTraceEnter("zkLibOpen", 129, kSource, __LINE__, 0);
  ZKSTATUS rc = LibOpenMem();
  if (rc != ZK_OK) {
    DbgTraceExit("zkLibOpen", rc);
    return rc;
  }
  OSVERSIONINFOA version{};
  // GetVersionExA fails unless the structure's size is filled in beforehand.
  version.dwOSVersionInfoSize = sizeof version;
  BOOL ok = GetVersionExA(&version);
  DbgLog(4, "zklib: OS Win32 %u.%u.%u Platform=%u\n", version.dwMajorVersion,
         version.dwMinorVersion, version.dwBuildNumber & 0xFFFF, version.dwPlatformId);
  if (!ok || version.dwPlatformId != VER_PLATFORM_WIN32_NT) {
    DbgTraceExit("zkLibOpen", 23);
    return ZK_UNSUPPORTED_VERSION_OPERATING_SYSTEM;
  }

  // The host's disk list must be usable as given: a bad entry never silently
  // leaves a disk out.
  std::string configError = platform::ConfigError();
  if (!configError.empty()) {
    DbgLog(2, "%s\n", configError.c_str());
    DbgTraceExit("zkLibOpen", 87);
    return ZK_UNABLE_INITIALIZE_ENGINE;
  }

  zkInstallSignalHandler();

  u32 pam = 0;
  // The block stays allocated after the library closes, so a second open finds it and takes no
  // more. Failing to get it is only logged.
  if (SwitchNumber(SW_PAM, &pam) && !s_pamBlock) {
    ZKSTATUS r = zkGetMemory(pam, &s_pamBlock);
    if (r != ZK_OK)
      DbgLog(4, "/PAM failed %lu\n", static_cast<u32>(r));
    else
      DbgLog(5, "/PAM success\n");
  }

  rc = LibOpenDisk();
  if (rc != ZK_OK) {
    DbgTraceExit("zkLibOpen", rc);
    // Comes after the trace line, which still needs the debug manager. Disks listed before the
    // failure stay in g_DiskList.
    if (g_dbgMgr) g_dbgMgr->Uninit();
    return rc;
  }
  if (!SwIsSet(SW_SCO)) {
    rc = NetWareRegisterVolumes();
    if (rc != ZK_OK) {
      DbgTraceExit("zkLibOpen", rc);
      return rc;
    }
  }
  DbgTraceExit("zkLibOpen", ZK_OK);
  return ZK_OK;
}

const char* zkLibConfigError() {
  static std::string text;
  // The static string keeps the returned pointer valid after the call; the next call replaces the
  // text, so a caller that needs it longer must copy it.
  text = platform::ConfigError();
  return text.c_str();
}

ZKSTATUS zkLibClose() {
  DbgTraceEnter("zkLibClose", 131, kSource, __LINE__, 0);
  bool pending = g_RebootManager && g_RebootManager->HasEntries();
  // With a reboot pending the log handles are left open. The volumes and disk records below are
  // released all the same.
  if (!pending)
    for (u32 h = 0; h < ZK_LOG_HANDLES; ++h) (void)zkLogClose(h);  // 4 for a handle not open
  NetWareFreeVolumes();
  fatfs::DropFatStartCache();   // kept bytes name disk records
  while (g_DiskList) {
    DISK_INFO* di = g_DiskList;
    // The head moves on before the record is destroyed, so the list never points to freed memory.
    g_DiskList = di->Next;
    DestroyDisk(di);
  }
  ZKSTATUS rc = pending ? ZK_MACHINE_REBOOTED_NOW : ZK_OK;  // "The machine must be rebooted now"
  DbgTraceExit("zkLibClose", rc);
  return rc;
}

ZKSTATUS RemoveDiskInfo(DISK_INFO* di) {
  // Dropped before the search because kept FAT bytes refer to disk records, and one of those is
  // about to be freed.
  fatfs::DropFatStartCache();
  // Walking the links instead of the records lets the first disk be removed in the same way as a
  // later one. A record that is not in the list is neither freed nor changed.
  for (DISK_INFO** link = &g_DiskList; *link; link = &(*link)->Next) {
    if (*link == di) {
      *link = di->Next;
      DestroyDisk(di);
      return ZK_OK;
    }
  }
  return ZK_BAD_POINTER;
}

ZKSTATUS BuildSpannedSets() {
  ZKSTATUS rc = ntBuildFtSets();
  // The members must be linked before their identity can be copied along those links, so a failed
  // build skips this step.
  if (rc == ZK_OK) rc = CompleteSpannedSets();
  return rc;
}
