// Raw disks: "\\.\PhysicalDriveN" is entry N of ZK_DISKS (platform/Config.h).
//
// ReadFile and WriteFile at the handle's file pointer move whole 512-byte sectors
// (pread/pwrite). A transfer that would pass the end of the disk fails, never a short
// success: reads with ERROR_READ_FAULT (30), writes with ERROR_WRITE_FAULT (29); an
// I/O error of the host does the same. A write to a read-only entry fails with
// ERROR_WRITE_PROTECT (19) and changes nothing; a missing entry opens with
// ERROR_FILE_NOT_FOUND (2). A disk without a partition table (WholeDiskType) is
// served behind a synthetic first track of 63 sectors, so partition sector N is
// image sector N; writes into that track fail with ERROR_WRITE_PROTECT. Geometry: 512-byte sectors, 255 heads, 63 sectors per
// track, cylinders = sectors / 16065. Block devices whose logical sector is not 512
// bytes are refused by the configuration.
//
// Drive layout (IOCTL_DISK_GET_DRIVE_LAYOUT and _EX) comes from the layer's own
// parser of the MBR and the EBR chain (loop-safe), in Windows' form: four entries per
// table (the MBR, then each EBR in chain order), empty slots included; partition
// numbers 1, 2, ... for the entries that are neither empty nor extended, in that
// order. Setting a layout is a no-op on an image (the engine has written the tables)
// and BLKRRPART on a block device. IOCTL_DISK_GET_PARTITION_INFO(_EX) on a disk
// handle describes the whole disk (partition 0). Volume controls (lock, unlock,
// dismount) and "\\.\X:" volumes: the image partitions have no Windows letters,
// so CreateFileA answers ERROR_FILE_NOT_FOUND for "\\.\X:". Files by path:
// platform/Files.h.
#pragma once
#include <vector>

#include "platform/Handles.h"
#include "platform/WinError.h"
#include "platform/WinTypes.h"

// Access, share mode, disposition, flags.
constexpr DWORD GENERIC_READ = 0x80000000;
constexpr DWORD GENERIC_WRITE = 0x40000000;
constexpr DWORD GENERIC_EXECUTE = 0x20000000;
constexpr DWORD GENERIC_ALL = 0x10000000;
constexpr DWORD FILE_SHARE_READ = 0x1;
constexpr DWORD FILE_SHARE_WRITE = 0x2;
constexpr DWORD FILE_SHARE_DELETE = 0x4;
constexpr DWORD CREATE_NEW = 1;
constexpr DWORD CREATE_ALWAYS = 2;
constexpr DWORD OPEN_EXISTING = 3;
constexpr DWORD OPEN_ALWAYS = 4;
constexpr DWORD TRUNCATE_EXISTING = 5;
constexpr DWORD FILE_ATTRIBUTE_NORMAL = 0x80;
constexpr DWORD FILE_FLAG_WRITE_THROUGH = 0x80000000;
constexpr DWORD FILE_FLAG_NO_BUFFERING = 0x20000000;
constexpr DWORD FILE_FLAG_RANDOM_ACCESS = 0x10000000;
constexpr DWORD FILE_FLAG_SEQUENTIAL_SCAN = 0x08000000;

// Seek origins.
constexpr DWORD FILE_BEGIN = 0;
constexpr DWORD FILE_CURRENT = 1;
constexpr DWORD FILE_END = 2;
constexpr DWORD INVALID_SET_FILE_POINTER = 0xFFFFFFFF;

HANDLE CreateFileA(LPCSTR name, DWORD access, DWORD shareMode, LPSECURITY_ATTRIBUTES security,
                   DWORD disposition, DWORD flags, HANDLE templateFile);
BOOL ReadFile(HANDLE file, LPVOID buffer, DWORD bytesToRead, LPDWORD bytesRead,
              LPOVERLAPPED overlapped);
BOOL WriteFile(HANDLE file, LPCVOID buffer, DWORD bytesToWrite, LPDWORD bytesWritten,
               LPOVERLAPPED overlapped);
// Answers the new position's low 32 bits (high bits through distanceHigh when given);
// INVALID_SET_FILE_POINTER with a non-zero GetLastError on failure, and clears the
// last error on success.
DWORD SetFilePointer(HANDLE file, LONG distance, PLONG distanceHigh, DWORD method);
BOOL SetFilePointerEx(HANDLE file, LARGE_INTEGER distance, PLARGE_INTEGER newPosition,
                      DWORD method);
BOOL FlushFileBuffers(HANDLE file);
BOOL DeviceIoControl(HANDLE device, DWORD code, LPVOID in, DWORD inSize, LPVOID out,
                     DWORD outSize, LPDWORD bytesReturned, LPOVERLAPPED overlapped);

// Control codes (numbers as Windows has them).
constexpr DWORD IOCTL_DISK_GET_DRIVE_GEOMETRY = 0x00070000;
constexpr DWORD IOCTL_DISK_GET_PARTITION_INFO = 0x00074004;
constexpr DWORD IOCTL_DISK_SET_PARTITION_INFO = 0x0007C008;
constexpr DWORD IOCTL_DISK_GET_DRIVE_LAYOUT = 0x0007400C;
constexpr DWORD IOCTL_DISK_SET_DRIVE_LAYOUT = 0x0007C010;
constexpr DWORD IOCTL_DISK_VERIFY = 0x00070014;
constexpr DWORD IOCTL_DISK_IS_WRITABLE = 0x00070024;
constexpr DWORD IOCTL_DISK_GET_PARTITION_INFO_EX = 0x00070048;
constexpr DWORD IOCTL_DISK_SET_PARTITION_INFO_EX = 0x0007C04C;
constexpr DWORD IOCTL_DISK_GET_DRIVE_LAYOUT_EX = 0x00070050;
constexpr DWORD IOCTL_DISK_SET_DRIVE_LAYOUT_EX = 0x0007C054;
constexpr DWORD IOCTL_DISK_GET_LENGTH_INFO = 0x0007405C;
constexpr DWORD IOCTL_DISK_GET_DRIVE_GEOMETRY_EX = 0x000700A0;
constexpr DWORD IOCTL_DISK_UPDATE_PROPERTIES = 0x00070140;
// The disk driver's internal set-verify control: re-read the partition table.
constexpr DWORD IOCTL_DISK_INTERNAL_SET_VERIFY = 0x00070403;
constexpr DWORD IOCTL_CHANGER_GET_PARAMETERS = 0x00304000;
constexpr DWORD IOCTL_STORAGE_CHECK_VERIFY = 0x002D4800;
constexpr DWORD IOCTL_STORAGE_GET_DEVICE_NUMBER = 0x002D1080;
constexpr DWORD FSCTL_LOCK_VOLUME = 0x00090018;
constexpr DWORD FSCTL_UNLOCK_VOLUME = 0x0009001C;
constexpr DWORD FSCTL_DISMOUNT_VOLUME = 0x00090020;
constexpr DWORD FSCTL_EXTEND_VOLUME = 0x000900F0;
constexpr DWORD FSCTL_SET_COMPRESSION = 0x0009C040;

enum MEDIA_TYPE : u32 {
  Unknown = 0,
  F5_1Pt2_512 = 1,
  F3_1Pt44_512 = 2,
  F3_2Pt88_512 = 3,
  F3_20Pt8_512 = 4,
  F3_720_512 = 5,
  F5_360_512 = 6,
  F5_320_512 = 7,
  F5_320_1024 = 8,
  F5_180_512 = 9,
  F5_160_512 = 10,
  RemovableMedia = 11,
  FixedMedia = 12,
  F3_120M_512 = 13,
  F3_640_512 = 14,
  F5_640_512 = 15,
  F5_720_512 = 16,
  F3_1Pt2_512 = 17,
  F3_1Pt23_1024 = 18,
  F5_1Pt23_1024 = 19,
  F3_128Mb_512 = 20,
  F3_230Mb_512 = 21,
  F8_256_128 = 22,
  F3_200Mb_512 = 23,
  F3_240M_512 = 24,
  F3_32M_512 = 25,
};

struct DISK_GEOMETRY {
  LARGE_INTEGER Cylinders;
  MEDIA_TYPE MediaType;
  DWORD TracksPerCylinder;
  DWORD SectorsPerTrack;
  DWORD BytesPerSector;
};
using PDISK_GEOMETRY = DISK_GEOMETRY*;
static_assert(sizeof(DISK_GEOMETRY) == 24);

struct DISK_GEOMETRY_EX {
  DISK_GEOMETRY Geometry;
  LARGE_INTEGER DiskSize;
  BYTE Data[1];
};

struct GET_LENGTH_INFORMATION {
  LARGE_INTEGER Length;
};
static_assert(sizeof(GET_LENGTH_INFORMATION) == 8);

#pragma pack(push, 8)
struct PARTITION_INFORMATION {
  LARGE_INTEGER StartingOffset;
  LARGE_INTEGER PartitionLength;
  DWORD HiddenSectors;
  DWORD PartitionNumber;
  BYTE PartitionType;
  BOOLEAN BootIndicator;
  BOOLEAN RecognizedPartition;
  BOOLEAN RewritePartition;
};
static_assert(sizeof(PARTITION_INFORMATION) == 32);

struct DRIVE_LAYOUT_INFORMATION {
  DWORD PartitionCount;
  DWORD Signature;
  PARTITION_INFORMATION PartitionEntry[1];
};
static_assert(sizeof(DRIVE_LAYOUT_INFORMATION) == 40);

struct PARTITION_INFORMATION_MBR {
  BYTE PartitionType;
  BOOLEAN BootIndicator;
  BOOLEAN RecognizedPartition;
  DWORD HiddenSectors;
};

struct GUID {
  DWORD Data1;
  WORD Data2;
  WORD Data3;
  BYTE Data4[8];
};

struct PARTITION_INFORMATION_GPT {
  GUID PartitionType;
  GUID PartitionId;
  DWORD64 Attributes;
  WCHAR Name[36];
};

enum PARTITION_STYLE : u32 { PARTITION_STYLE_MBR = 0, PARTITION_STYLE_GPT = 1, PARTITION_STYLE_RAW = 2 };

struct PARTITION_INFORMATION_EX {
  PARTITION_STYLE PartitionStyle;
  LARGE_INTEGER StartingOffset;
  LARGE_INTEGER PartitionLength;
  DWORD PartitionNumber;
  BOOLEAN RewritePartition;
  union {
    PARTITION_INFORMATION_MBR Mbr;
    PARTITION_INFORMATION_GPT Gpt;
  };
};
static_assert(sizeof(PARTITION_INFORMATION_EX) == 144);

struct DRIVE_LAYOUT_INFORMATION_MBR {
  DWORD Signature;
};

struct DRIVE_LAYOUT_INFORMATION_GPT {
  GUID DiskId;
  LARGE_INTEGER StartingUsableOffset;
  LARGE_INTEGER UsableLength;
  DWORD MaxPartitionCount;
};

struct DRIVE_LAYOUT_INFORMATION_EX {
  DWORD PartitionStyle;
  DWORD PartitionCount;
  union {
    DRIVE_LAYOUT_INFORMATION_MBR Mbr;
    DRIVE_LAYOUT_INFORMATION_GPT Gpt;
  };
  PARTITION_INFORMATION_EX PartitionEntry[1];
};
static_assert(offsetof(DRIVE_LAYOUT_INFORMATION_EX, PartitionEntry) == 48);
#pragma pack(pop)

constexpr DWORD FILE_DEVICE_DISK = 0x00000007;
struct STORAGE_DEVICE_NUMBER {
  DWORD DeviceType;
  DWORD DeviceNumber;     // the ZK_DISKS entry
  DWORD PartitionNumber;  // 0: the whole disk
};

// Partition types that are containers (the EBR chain lives inside them).
constexpr BYTE PARTITION_ENTRY_UNUSED = 0x00;
constexpr BYTE PARTITION_EXTENDED = 0x05;
constexpr BYTE PARTITION_XINT13_EXTENDED = 0x0F;

namespace platform {
// Reads one 512-byte sector of the disk; false on a read failure.
using SectorReader = bool (*)(void* context, u64 sector, u8* buffer);
// The drive layout of an MBR disk as Windows reports it (see above). Reading stops
// at an EBR that cannot be read, lacks the 0x55AA mark, lies outside the extended
// partition or was seen before, and after 128 tables. A disk without the mark on its
// MBR has no entries. False only when the MBR cannot be read.
bool ReadDriveLayout(SectorReader read, void* context, u64 diskSectors,
                     std::vector<PARTITION_INFORMATION>& entries, u32& signature);
// Whether Windows recognises a partition type (FAT, NTFS/IFS, the fault-tolerant forms).
bool IsRecognizedPartitionType(BYTE type);

// Disks without a partition table. The type byte of the one primary partition that
// covers the disk when it holds a file system from its first sector on: a FAT (0x01,
// 0x04, 0x06, 0x0B, 0x0C) or NTFS (0x07) boot sector that fits the image and whose
// table area holds no table, or no 0xAA55 mark and an ext2/3 superblock (0x83).
// 0 for a disk with a table of its own (a GPT, a damaged MBR included).
BYTE WholeDiskType(SectorReader read, void* context, u64 imageSectors);
// The first sector of the synthetic first track put before such a disk: an MBR with
// that one entry from sector kSectorsPerTrack on, covering imageSectors.
void MakeSyntheticMbr(BYTE type, u64 imageSectors, u32 signature, u8* mbr);

// The first "\\.\PhysicalDriveN" that is the same image or device as disk (ZK_DISKS
// may name one image more than once when all names but one are read-only): disk
// itself when no earlier entry is.
u32 FirstNameOfDisk(u32 disk);

// Bytes per sector of every disk the layer serves.
constexpr u32 kSectorSize = 512;
constexpr u32 kHeads = 255;
constexpr u32 kSectorsPerTrack = 63;
}  // namespace platform
