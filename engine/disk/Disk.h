// Disk records and physical sector I/O. Every sector the engine touches passes
// phyRead or phyWrite: whole 512-byte sectors between a caller's buffer and a disk.
#pragma once
#include "engine/core/ZkTypes.h"

struct PART_INFO;
class DISK_CACHE;
struct REMOTE_DISK_CONNECTION;
struct REMOTE_DISK_RECORD;

constexpr u32 SECTOR_SIZE = 512;

// Disk flags (DISK_INFO::Flags).
constexpr u32 DI_FREE_SPACE = 0x2;         // free-space records present in the list
constexpr u32 DI_BAD_PT = 0x4;             // a single whole-disk record of kind 8
constexpr u32 DI_LARGE_ACCESS = 0x8;       // remote disk usable beyond cylinder 1024
constexpr u32 DI_READ_ONLY = 0x10;
constexpr u32 DI_BIOS_BOOT = 0x20;         // holds the system partition
constexpr u32 DI_NT_SIGNATURE = 0x40;      // the MBR holds a non-zero NT signature
constexpr u32 DI_REMOVABLE = 0x80;
constexpr u32 DI_EZDRIVE = 0x200;
constexpr u32 DI_EZDRIVE_REDIRECT = 0x400; // sector 0 lives in sector 1
constexpr u32 DI_DISK_MANAGER = 0x800;
constexpr u32 DI_DM_TYPE54 = 0x1000;
constexpr u32 DI_DM_55AA = 0x2000;
constexpr u32 DI_DYNAMIC = 0x4000;         // no partition records
constexpr u32 DI_REMOTE = 0x8000;
constexpr u32 DI_ZKI = 0x10000;            // reads go to the registered disk callback

constexpr u16 DISK_NUMBER_REMOTE = 0xFFFF;
constexpr u32 MAX_LOCAL_DISKS = 32;

#pragma pack(push, 1)
struct DISK_INFO {
  DISK_INFO* Next;
  PART_INFO* FirstPi;            // sorted by start sector
  u32 Flags;
  u16 DiskNumber;                // N of "\\.\PhysicalDriveN"; 0xFFFF for remote
  s16 BiosDriveId;               // -1 until set
  u32 Cylinders;
  u16 Heads;
  u16 SectorsPerTrack;
  u32 XlatCylinders;             // geometry used for every CHS conversion
  u16 XlatHeads;
  u16 XlatSectorsPerTrack;
  void* hDisk;                   // OS handle, INVALID_HANDLE_VALUE when none
  PART_INFO* PrimaryExtended;    // base of every EPBR link
  u32 Sects1024;                 // 1024 x heads x sectors per track
  u32 DiskSects;
  u32 EndOfArea;                 // usable bound; starts equal to DiskSects
  u32 NtSignature;               // u32 at byte 440 of sector 0
  REMOTE_DISK_CONNECTION* Connection;
  u16 RemoteDiskId;
  char PeerAddress[82];
  DISK_CACHE* Cache;             // null when caching is off
  // The other records of the same image (ZK_DISKS names it more than once, all but
  // one name read-only): a ring, null when the image has one record. A write
  // through one record drops what the others' caches hold of those sectors.
  DISK_INFO* SameImage;
  // Writes made through the other records of the image since this one was made:
  // a file system held over them must be read again.
  u64 OtherNameWrites;

  DISK_INFO();
  explicit DISK_INFO(const REMOTE_DISK_RECORD* rec);
  ~DISK_INFO();
  DISK_INFO(const DISK_INFO&) = delete;
  DISK_INFO& operator=(const DISK_INFO&) = delete;

  void ImportRemoteRecord(const REMOTE_DISK_RECORD* rec);
  void ExportRemoteRecord(REMOTE_DISK_RECORD* rec) const;
  void SetCache(u32 sizeSectors, u32 ways);
  void DeleteCache();
};
#pragma pack(pop)

// The first 30 bytes of a remote disk record are what the engine reads and writes.
constexpr u32 REMOTE_DISK_RECORD_USED = 30;

// Engine-wide cache settings for new disk records: size in sectors (0 = no cache,
// the host sets it before the library opens) and ways (initially 4).
extern u32 g_DiskCacheSize;
extern u32 g_DiskCacheWays;

// Head of the engine's disk list, in the order the disks were opened.
extern DISK_INFO* g_DiskList;

ZKSTATUS AddDiskInfo(DISK_INFO** di, u32* position);
// Joins di to the ring of the record of disk number first (its image's first
// name); nothing when that is di itself or no such local record is listed.
void LinkSameImage(DISK_INFO* di, u32 first);
ZKSTATUS zkGetDiskList(DISK_INFO** head);
u32 IsRemoteDisk(const PART_INFO* pi);
u32 IsRemoteDiskAt(u32 index);

// Read callback for disks flagged DI_ZKI.
using ZK_DISK_CALLBACK = ZKSTATUS (*)(u32 sector, void* buffer, u32 count, DISK_INFO* di);
void zkSetDiskCallback(ZK_DISK_CALLBACK callback);

ZKSTATUS phyRead(DISK_INFO* di, u32 sector, void* buffer, u32 count);
ZKSTATUS phyWrite(DISK_INFO* di, u32 sector, const void* buffer, u32 count);
// phyWrite calls so far, on any disk: an object that keeps a volume's state in
// memory compares it with the count after its own writes to see whether anything
// else wrote since.
u64 phyWriteCount();
// Waits until what was written to a local disk is on its medium; a failure is the
// operation's write fault, and the disk is kept for phyTakeWriteFailure.
ZKSTATUS phyFlush(DISK_INFO* di);
// The number of the disk whose write or flush failed last, once: false when none did
// since the last call.
bool phyTakeWriteFailure(u32* diskNumber);
// mode 0: data just read; 1: data about to be written.
void phyCacheAdd(u32 mode, DISK_INFO* di, u32 sector, const void* buffer, u32 count);

// While one lives, transfers of at least PHY_BULK_SECTORS (8 KiB) are bulk data that nothing
// reads again: a read still takes the leading and trailing sectors the cache holds
// but adds none, and a write overwrites the cached copies of its sectors and adds
// none, so the cache stays what the disk holds without copying every data sector.
constexpr u32 PHY_BULK_SECTORS = 16;
class PHY_BULK_SCOPE {
 public:
  PHY_BULK_SCOPE();
  ~PHY_BULK_SCOPE();
  PHY_BULK_SCOPE(const PHY_BULK_SCOPE&) = delete;
  PHY_BULK_SCOPE& operator=(const PHY_BULK_SCOPE&) = delete;

 private:
  bool previous;
};

// Windows error number to engine status code.
ZKSTATUS ConvertOsError(u32 error);

// CHS of a sector with the translated geometry; never caps the cylinder.
struct CHS_ADDRESS {
  u32 Head;
  u32 Cylinder;
  u32 Sector;
};
ZKSTATUS LbaToChs(u32 sector, const DISK_INFO* di, u32* cylinder, u16* head, u16* sect);
ZKSTATUS LbaToChs(u32 sector, const DISK_INFO* di, CHS_ADDRESS* chs);
