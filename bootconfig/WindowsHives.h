// What the partition operations keep in step inside the Windows installations on a
// partition, through the offline hive reader: the BCD store's boot and system device
// elements and the mounted-devices values after a move or merge (UpdateDisk), the
// Windows directory of a partition, the product type and server role, and a new NT
// disk signature. The fixed tables are bounded: what does not fit is passed over
// and logged, the rest done.
#pragma once
#include "engine/core/ZkTypes.h"

struct PART_INFO;
struct DISK_INFO;
class DIR_LIST;
class FAT_FILESYSTEM;
class FILESYSTEM_BASE;

// UpdateDisk's tables.
constexpr u32 BCD_MAX_OBJECTS = 256;
constexpr u32 BCD_OBJECT_NAME = 80;       // with its NUL
constexpr u32 BCD_ELEMENT_BUFFER = 1024;
constexpr u32 BCD_MAX_HIVE_PATHS = 256;
constexpr u32 BCD_HIVE_PATH = 256;        // with its NUL
constexpr u32 BCD_DEVICE_MIN = 64;        // a device element is longer than this
constexpr u32 BCD_APP_DEVICE = 0x11000001;
constexpr u32 BCD_OS_DEVICE = 0x21000001;
constexpr u32 BCD_SYSTEM_ROOT = 0x22000002;

// FileFind flags and bounds.
constexpr u32 FIND_STANDARD = 1;
constexpr u32 FIND_SUBDIRECTORIES = 2;
constexpr u32 FIND_LIST_DIRECTORIES = 4;
constexpr u32 FIND_STACK = 10000;
constexpr u32 FIND_PATTERN = 44;          // with its NUL
constexpr u32 FIND_PATH = 500;            // with its NUL

constexpr u32 PRODUCT_WORKSTATION = 1;    // "WinNT"
constexpr u32 PRODUCT_LANMAN = 2;         // "LanmanNT"
constexpr u32 PRODUCT_SERVER = 3;         // "ServerNT"

ZKSTATUS UpdateDisk(PART_INFO* pi, u32 oldSignature, u32 oldStart, u32 newSignature,
                    u32 newStart);
ZKSTATUS FixW2KStickyDriveLettersWithGivenRegPath(PART_INFO* pi, const char* hivePath,
                                                  u32 oldSignature, u32 oldStart,
                                                  u32 newSignature, u32 newStart);
ZKSTATUS FixW2KStickyDriveLetters(PART_INFO* pi, u32 oldSignature, u32 oldStart,
                                  u32 newSignature, u32 newStart);

// path begins with "\"; its last component is the name pattern. Without a result
// list: 0 when a name matches, else 504. With one: every match as a full path.
ZKSTATUS FileFind(PART_INFO* pi, FAT_FILESYSTEM* fat, FILESYSTEM_BASE* other, u32 flags,
                  const char* path, DIR_LIST* results);
ZKSTATUS IsWindowsDirectory(PART_INFO* pi, FAT_FILESYSTEM* fat, FILESYSTEM_BASE* other,
                            const char* folder);
// out (size bytes) gets the folder, or is emptied with a failure.
ZKSTATUS FindWindowsDirectory(PART_INFO* pi, FAT_FILESYSTEM* fat, FILESYSTEM_BASE* other,
                              char* out, u32 size);

ZKSTATUS ntRegGetProductType(PART_INFO* pi, const char* windowsDirectory, u32* type);
ZKSTATUS ntRegTestServerRole(PART_INFO* pi, u32* isServerRole);
ZKSTATUS ntRegSetServerRole(PART_INFO* pi);
ZKSTATUS FixMountedDevicesOffset(PART_INFO* pi, u32 signature, u32 newStart);
ZKSTATUS CreateNtMbrDiskSignature(DISK_INFO* di);
