// The OS/2-type Boot Manager's own sectors. Its partition (type 0x0A, "APJ&WN" at
// byte 3 of sector 0) holds the settings and menu names in sector 1 and the menu
// entries of every disk in sectors 3 to 5; logical partitions keep their value and
// alias in their extended boot record (bytes 394 to 402). A table object owns the
// loaded entry table and one logical-I/O handle on the partition.
#pragma once
#include "engine/core/ZkTypes.h"

struct DISK_INFO;
struct PART_INFO;

// Layout of the partition.
constexpr u32 BM_MARK_OFFSET = 3;               // "APJ&WN" in sector 0
constexpr u32 BM_SETTINGS_SECTOR = 1;
constexpr u32 BM_TABLE_SECTOR = 3;
constexpr u32 BM_TABLE_SECTORS = 3;
constexpr u32 BM_TABLE_BYTES = BM_TABLE_SECTORS * 512;
constexpr u32 BM_ENTRY_BYTES = 16;
constexpr u32 BM_ENTRIES_PER_DISK = 4;
constexpr u32 BM_TABLE_DISKS = BM_TABLE_BYTES / (BM_ENTRY_BYTES * BM_ENTRIES_PER_DISK);  // 24
constexpr u32 BM_ALIAS_LENGTH = 8;

// Sector 1.
constexpr u32 BM_TIMEOUT_OFFSET = 6;            // u16 ticks, 0xFFFF: no timeout
constexpr u32 BM_MENU_FLAG_OFFSET = 9;
constexpr u32 BM_DEFAULT_NAME_OFFSET = 20;
constexpr u16 BM_NO_TIMEOUT_TICKS = 0xFFFF;
constexpr u16 BM_TICKS_PER_SECOND = 18;
constexpr u16 BM_NO_TIMEOUT_SECONDS = 999;

// Boot Manager flags of a partition record (PART_INFO::BootMgrFlags).
constexpr u32 BMF_DEFAULT = 0x1;
constexpr u32 BMF_BOOTABLE = 0x28000002;
constexpr u32 BMF_NOT_DEFAULT = 0x10000000;
constexpr u32 BMF_MAY_ADD = 0x40000000;

struct BOOT_MANAGER_PREFS {
  u16 NoTimeout;      // 1: the menu waits
  u16 TimeoutSeconds; // 999 when there is no timeout
  u8 MenuFlag;        // sector 1 byte 9
};

class BOOT_MANAGER_TABLE {
 public:
  BOOT_MANAGER_TABLE() = default;
  ~BOOT_MANAGER_TABLE();
  BOOT_MANAGER_TABLE(const BOOT_MANAGER_TABLE&) = delete;
  BOOT_MANAGER_TABLE& operator=(const BOOT_MANAGER_TABLE&) = delete;

  // With a record: that partition, when it is one; without: the first partition of
  // any disk that is.
  ZKSTATUS Open(PART_INFO* bootManager);
  void Close();
  ZKSTATUS LoadBMTable();
  u32 IsBootManagerInstalled();

  // alias: at least 9 bytes; empty (value 0) when the partition has no entry.
  ZKSTATUS GetAlias(PART_INFO* pi, char* alias, u8* value);
  ZKSTATUS MoveEntry(PART_INFO* pi, u32 oldStart, u32 newStart);
  // diskNumber: one disk, or -1 for every disk.
  ZKSTATUS RebuildDiskEntries(s32 diskNumber);
  // alias: up to 8 characters, or null.
  ZKSTATUS SetAlias(PART_INFO* pi, const char* alias, u8 value);
  ZKSTATUS SetDefaultBoot(PART_INFO* pi);
  // out: the record marked as the default, null when none.
  ZKSTATUS ReadDefaultBoot(PART_INFO** out);
  ZKSTATUS GetBootManagerPrefs(BOOT_MANAGER_PREFS* prefs);
  ZKSTATUS SetBootManagerPrefs(const BOOT_MANAGER_PREFS* prefs);
  // The start of an entry of the disk that no primary partition starts at, nearest
  // to the sector; 0 when none.
  u32 FindOrphanEntryStart(DISK_INFO* di, u32 sector);
  ZKSTATUS GetBootManagerFlags(PART_INFO* pi);

  static ZKSTATUS BootManagerPartitionMoved(PART_INFO* pi, u32 oldStart, u32 newStart);

  // The loaded table (null until loaded), for callers that show it.
  const u8* Table() const { return table_; }
  PART_INFO* Partition() const { return bootManager_; }

 private:
  ZKSTATUS EnsureLoaded();
  ZKSTATUS WriteTable();
  ZKSTATUS ReadSettings(u8* sector);
  ZKSTATUS WriteSettings(const u8* sector);
  // The disk's 4 entries, or null for a disk the table has no room for.
  u8* DiskEntries(const DISK_INFO* di);
  void RebuildDisk(DISK_INFO* di);
  void TakeAliasesFromTable();

  PART_INFO* bootManager_ = nullptr;
  u8* table_ = nullptr;
  u32 handle_ = 0;
  bool open_ = false;
};

// 1 when the partition's sector 0 carries the Boot Manager mark; read failures
// count as no mark.
u32 IsBootManagerPartition(PART_INFO* pi);
