/*
 * Reads and changes the boot menu table that a boot manager keeps inside its own partition,
 * together with the settings sector for default, timeout and menu flag. Opening finds the
 * partition by its type and mark; loading then reads the table into memory and fills in the names
 * missing from the PART_INFO records. From there the records are the source: a disk's entries are
 * rebuilt from them and the table is written back as a whole. Primary partitions are matched to
 * entries by their start in CHS form and the default by its name, while logical partitions keep
 * their name and value in their extended boot record.
 */
#include "bootconfig/BootManager.h"

#include <cstdio>
#include <cstring>
#include <new>

#include "engine/core/DbgMgr.h"
#include "engine/disk/Disk.h"
#include "engine/disk/LogIO.h"
#include "engine/disk/PI.h"
#include "engine/disk/ZkLib.h"

namespace {

constexpr char kMark[] = "APJ&WN";
constexpr u8 kBootManagerType = 0x0A;
constexpr u8 kOwnEntry = 0x80;   // disk byte of the Boot Manager partition's own entry

// Entry bytes.
constexpr u32 E_DISK = 0;
constexpr u32 E_HEAD = 1;
// Bits 0 to 5 of this byte are the sector; bits 6 and 7 are bits 8 and 9 of the cylinder, whose
// low byte has its own place.
constexpr u32 E_SECTOR = 2;
constexpr u32 E_CYLINDER = 3;
constexpr u32 E_VALUE = 4;
constexpr u32 E_ALIAS = 5;
constexpr u32 E_RESERVED = 13;

struct ChsBytes {
  u8 head = 0;
  u8 sector = 0;
  u8 cylinder = 0;
};

// Entry form of a start sector; a start of 0 gives zero bytes.
ChsBytes EncodeChs(const DISK_INFO* di, u32 start) {
  // Example: cylinder 300, sector 1. 300 >> 2 is 75, of which 0xC0 keeps 0x40, so the sector byte
  // is 0x41 and the cylinder byte 44. EntryStart reverses this.
  ChsBytes b;
  if (start == 0) return b;
  u32 cyl = 0;
  u16 head = 0, sect = 0;
  (void)LbaToChs(start, di, &cyl, &head, &sect);  // always ZK_OK
  b.head = static_cast<u8>(head);
  b.sector = static_cast<u8>((sect & 0x3F) | ((cyl >> 2) & 0xC0));
  b.cylinder = static_cast<u8>(cyl);
  return b;
}

// The disk byte is not compared: callers search within the entries of one disk.
bool SameChs(const u8* entry, const ChsBytes& b) {
  return entry[E_HEAD] == b.head && entry[E_SECTOR] == b.sector && entry[E_CYLINDER] == b.cylinder;
}

void PutChs(u8* entry, const ChsBytes& b) {
  entry[E_HEAD] = b.head;
  entry[E_SECTOR] = b.sector;
  entry[E_CYLINDER] = b.cylinder;
}

// The entry's start, the cylinder bits 8 and 9 taken out of the sector byte.
u32 EntryStart(const DISK_INFO* di, const u8* entry) {
  // Sector byte 0x41 and cylinder byte 44 give 0x40 * 4 + 44 = 300. Sectors count from 1, hence
  // the - 1: with 63 sectors per track, cylinder 0, head 1, sector 1 is sector 63.
  const u32 heads = di->XlatHeads;
  const u32 spt = di->XlatSectorsPerTrack;
  const u32 sector = entry[E_SECTOR] & 0x3F;
  const u32 cylinder = entry[E_CYLINDER] + (entry[E_SECTOR] & 0xC0) * 4u;
  return (cylinder * heads + entry[E_HEAD]) * spt + sector - 1;
}

// Length of a name of up to 8 characters without its trailing blanks.
u32 TrimmedLength(const char* name) {
  // Reads 8 characters at most, so it also works on the names in the sectors, which have no NUL.
  // Blanks inside a name count; a name of blanks has length 0.
  u32 n = 0;
  while (n < BM_ALIAS_LENGTH && name[n]) ++n;
  while (n > 0 && name[n - 1] == ' ') --n;
  return n;
}

// Stores up to 8 characters padded with blanks (no NUL) at dest.
void PadName(char* dest, const char* name) {
  // A null name gives 8 blanks. dest is blanked before the copy, so name must not point into it.
  u32 n = name ? TrimmedLength(name) : 0;
  std::memset(dest, ' ', BM_ALIAS_LENGTH);
  if (n) std::memcpy(dest, name, n);
}

// The record's alias as 8 blank-padded characters and a NUL.
void SetRecordAlias(PART_INFO* pi, const char* name) {
  PadName(pi->BootMgrName, name);
  pi->BootMgrName[BM_ALIAS_LENGTH] = '\0';
}

// The extended partition passes this test and therefore gets an entry too.
bool IsPrimaryEntryRecord(const PART_INFO* pi) {
  return !(pi->Flags & PI_LOGICAL) && pi->Kind != PK_FREE && pi->Kind != PK_EPBR &&
         pi->Kind != PK_BAD_TABLE && pi->Slot < 4;
}

// Put together byte by byte, low byte first, so neither alignment nor the host's byte order
// matters.
u16 GetU16(const u8* p) { return static_cast<u16>(p[0] | (p[1] << 8)); }
void PutU16(u8* p, u16 v) {
  p[0] = static_cast<u8>(v);
  p[1] = static_cast<u8>(v >> 8);
}

}  // namespace

u32 IsBootManagerPartition(PART_INFO* pi) {
  if (!pi || !pi->Disk || pi->Type != kBootManagerType || pi->Kind == PK_FREE) return 0;
  // The partition must be large enough to hold the table, or its sectors would lie beyond the end.
  // This and the type test come before the read, and a sector that cannot be read counts as no.
  if (pi->NumSects < BM_TABLE_SECTOR + BM_TABLE_SECTORS) return 0;
  u8 sector[SECTOR_SIZE];
  if (phyReadNoOverride(pi->Disk, pi->StartSect, sector, 1) != ZK_OK) return 0;
  return std::memcmp(sector + BM_MARK_OFFSET, kMark, 6) == 0 ? 1 : 0;
}

BOOT_MANAGER_TABLE::~BOOT_MANAGER_TABLE() { Close(); }

// A second call returns at once and does not look at its argument. A given partition is checked
// and nothing else is searched; with null the first match in the disk list is taken.
ZKSTATUS BOOT_MANAGER_TABLE::Open(PART_INFO* bootManager) {
  if (open_) return ZK_OK;
  PART_INFO* found = nullptr;
  if (bootManager) {
    if (IsBootManagerPartition(bootManager)) found = bootManager;
  } else {
    for (DISK_INFO* di = g_DiskList; di && !found; di = di->Next)
      for (PART_INFO* pi = di->FirstPi; pi; pi = pi->Next)
        if (IsBootManagerPartition(pi)) {
          found = pi;
          break;
        }
  }
  if (!found) return ZK_NOT_FOUND;
  ZKSTATUS rc = zkLogOpen(found, &handle_);
  if (rc != ZK_OK) return rc;
  // The state changes only after the log handle exists, so a failed open leaves the object closed
  // and can be repeated.
  open_ = true;
  bootManager_ = found;
  return ZK_OK;
}

// May be called repeatedly, as the destructor does after an explicit call. Forgetting bootManager_
// makes the next open search the disks again.
void BOOT_MANAGER_TABLE::Close() {
  delete[] table_;
  table_ = nullptr;
  if (open_) (void)zkLogClose(handle_);  // an open handle: it closes
  open_ = false;
  bootManager_ = nullptr;
}

// Asking is not free of effects: on success the handle stays open and bootManager_ stays set for
// the calls that follow.
u32 BOOT_MANAGER_TABLE::IsBootManagerInstalled() {
  if (bootManager_) return 1;
  return Open(nullptr) == ZK_OK ? 1 : 0;
}

ZKSTATUS BOOT_MANAGER_TABLE::LoadBMTable() {
  ZKSTATUS rc = Open(bootManager_);
  if (rc != ZK_OK) return rc;
  if (!table_) {
    table_ = new (std::nothrow) u8[BM_TABLE_BYTES];
    if (!table_) return ZK_NO_MEMORY;
  }
  // A table that cannot be read is never rebuilt from zeros.
  rc = zkLogReadNoOverride(handle_, BM_TABLE_SECTOR, table_, BM_TABLE_SECTORS);
  if (rc != ZK_OK) {
    // With table_ back at null, EnsureLoaded tries the read again next time instead of handing out
    // a buffer without valid contents.
    delete[] table_;
    table_ = nullptr;
    return rc;
  }
  DbgPrintf("LoadBMTable: H  S Boot Alias      Reserved\n");
  for (u32 i = 0; i < 8; ++i) {
    const u8* e = table_ + i * BM_ENTRY_BYTES;
    const u32 reserved = e[E_RESERVED] | (e[E_RESERVED + 1] << 8) | (e[E_RESERVED + 2] << 16);
    DbgPrintf("  %3u,%4u,%3u,%2u 0x%02X \"%8.8s\" 0x%06X\n", e[E_DISK],
              e[E_CYLINDER] + (e[E_SECTOR] & 0xC0) * 4u, e[E_HEAD], e[E_SECTOR] & 0x3Fu,
              e[E_VALUE], reinterpret_cast<const char*>(e + E_ALIAS), reserved);
  }
  // Must come after the read. GetAlias calls EnsureLoaded, which returns at once because table_ is
  // set; without a table it would load again and recurse.
  TakeAliasesFromTable();
  return ZK_OK;
}

ZKSTATUS BOOT_MANAGER_TABLE::EnsureLoaded() { return table_ ? ZK_OK : LoadBMTable(); }

// Writes the complete table, so it needs one loaded through EnsureLoaded before.
ZKSTATUS BOOT_MANAGER_TABLE::WriteTable() {
  return zkLogWrite(handle_, BM_TABLE_SECTOR, table_, BM_TABLE_SECTORS);
}

ZKSTATUS BOOT_MANAGER_TABLE::ReadSettings(u8* sector) {
  ZKSTATUS rc = Open(bootManager_);
  if (rc != ZK_OK) return rc;
  return zkLogReadNoOverride(handle_, BM_SETTINGS_SECTOR, sector, 1);
}

// Does not open the partition itself. Callers go through ReadSettings first, which opens it and
// supplies the sector whose other bytes have to be preserved.
ZKSTATUS BOOT_MANAGER_TABLE::WriteSettings(const u8* sector) {
  return zkLogWrite(handle_, BM_SETTINGS_SECTOR, sector, 1);
}

u8* BOOT_MANAGER_TABLE::DiskEntries(const DISK_INFO* di) {
  // The table has room for 24 disks; the engine opens up to 32.
  if (!table_ || !di || di->DiskNumber >= BM_TABLE_DISKS) return nullptr;
  return table_ + static_cast<u32>(di->DiskNumber) * BM_ENTRIES_PER_DISK * BM_ENTRY_BYTES;
}

// The engine reads no alias for a primary partition: a record that carries none
// takes its entry's, so a rebuild keeps the menu names it did not mean to change.
void BOOT_MANAGER_TABLE::TakeAliasesFromTable() {
  for (DISK_INFO* di = g_DiskList; di; di = di->Next) {
    if (!DiskEntries(di)) continue;
    for (PART_INFO* pi = di->FirstPi; pi; pi = pi->Next) {
      // A record that already has a value or a name is skipped, so loading the table again does
      // not overwrite a name set in memory.
      if (!IsPrimaryEntryRecord(pi) || pi->BootMgrValue || TrimmedLength(pi->BootMgrName)) continue;
      char alias[BM_ALIAS_LENGTH + 1];
      u8 value = 0;
      if (GetAlias(pi, alias, &value) == ZK_OK && (value || TrimmedLength(alias))) {
        SetRecordAlias(pi, alias);
        pi->BootMgrValue = value;
      }
    }
  }
}

// ZK_OK does not mean that an entry was found. A logical partition, a disk outside the table and a
// start without an entry give an empty alias and value 0 as well. alias needs room for 9
// characters.
ZKSTATUS BOOT_MANAGER_TABLE::GetAlias(PART_INFO* pi, char* alias, u8* value) {
  if (!pi || !alias) return ZK_NO_RECORD;
  alias[0] = '\0';
  if (value) *value = 0;
  ZKSTATUS rc = EnsureLoaded();
  if (rc != ZK_OK) return rc;
  if (pi->Flags & PI_LOGICAL) return ZK_OK;   // kept in its extended boot record
  u8* entries = DiskEntries(pi->Disk);
  if (!entries) return ZK_OK;
  // The start is encoded in the table's form and compared there, which avoids decoding the
  // entries.
  const ChsBytes chs = EncodeChs(pi->Disk, pi->StartSect);
  for (u32 slot = 0; slot < BM_ENTRIES_PER_DISK; ++slot) {
    const u8* e = entries + slot * BM_ENTRY_BYTES;
    if (!SameChs(e, chs)) continue;
    std::memcpy(alias, e + E_ALIAS, BM_ALIAS_LENGTH);
    alias[BM_ALIAS_LENGTH] = '\0';
    if (value) *value = e[E_VALUE];
    break;
  }
  return ZK_OK;
}

// Changes just the start bytes of the entry found at oldStart; its name and value stay. The table
// is written at once, and without a match nothing is written.
ZKSTATUS BOOT_MANAGER_TABLE::MoveEntry(PART_INFO* pi, u32 oldStart, u32 newStart) {
  if (!pi) return ZK_NO_RECORD;
  if (pi->Flags & PI_LOGICAL) return ZK_OK;
  ZKSTATUS rc = EnsureLoaded();
  if (rc != ZK_OK) return rc;
  u8* entries = DiskEntries(pi->Disk);
  if (!entries) return ZK_OK;
  const ChsBytes from = EncodeChs(pi->Disk, oldStart);
  const ChsBytes to = EncodeChs(pi->Disk, newStart);
  for (u32 slot = 0; slot < BM_ENTRIES_PER_DISK; ++slot) {
    u8* e = entries + slot * BM_ENTRY_BYTES;
    if (!SameChs(e, from)) continue;
    PutChs(e, to);
    return WriteTable();
  }
  return ZK_OK;
}

// Works in memory and leaves the writing to the caller. The names come from the records, so the
// table must have been loaded first: clearing the entries would otherwise lose names that no
// record had taken over.
void BOOT_MANAGER_TABLE::RebuildDisk(DISK_INFO* di) {
  u8* entries = DiskEntries(di);
  if (!entries) return;
  std::memset(entries, 0, BM_ENTRIES_PER_DISK * BM_ENTRY_BYTES);
  u32 slot = 0;
  for (PART_INFO* pi = di->FirstPi; pi && slot < BM_ENTRIES_PER_DISK; pi = pi->Next) {
    if (!IsPrimaryEntryRecord(pi)) continue;
    u8* e = entries + slot++ * BM_ENTRY_BYTES;
    e[E_DISK] = static_cast<u8>(di->DiskNumber);
    // The comparison is by pointer: the entry of the partition this object opened gets the extra
    // bit in its disk byte.
    if (pi == bootManager_) e[E_DISK] |= kOwnEntry;
    PutChs(e, EncodeChs(di, pi->StartSect));
    e[E_VALUE] = pi->BootMgrValue;
    PadName(reinterpret_cast<char*>(e + E_ALIAS), pi->BootMgrName);
  }
}

ZKSTATUS BOOT_MANAGER_TABLE::RebuildDiskEntries(s32 diskNumber) {
  ZKSTATUS rc = EnsureLoaded();
  if (rc != ZK_OK) return rc;
  // -1 rebuilds the entries of each disk in the list. The result stays in memory; this method does
  // not write the table.
  for (DISK_INFO* di = g_DiskList; di; di = di->Next)
    if (diskNumber == -1 || di->DiskNumber == static_cast<u32>(diskNumber)) RebuildDisk(di);
  return ZK_OK;
}

ZKSTATUS BOOT_MANAGER_TABLE::SetAlias(PART_INFO* pi, const char* alias, u8 value) {
  if (!pi || !pi->Disk) return ZK_NO_RECORD;
  ZKSTATUS rc = EnsureLoaded();
  if (rc != ZK_OK) return rc;
  char name[BM_ALIAS_LENGTH + 1] = {};
  if (alias) {
    std::strncpy(name, alias, BM_ALIAS_LENGTH);
  } else if (pi->Flags & PI_LOGICAL) {
    // A logical partition without a given name gets its start sector as 8 hex digits: 63 becomes
    // "0000003f". A primary one gets a blank name.
    std::snprintf(name, sizeof name, "%08lx", static_cast<unsigned long>(pi->StartSect));
  }

  if (pi->Flags & PI_LOGICAL) {
    // Checked before the record changes, so a refusal leaves both as they were.
    u8 ebr[SECTOR_SIZE];
    if (pi->TableSect == 0 || pi->TableSect == PI_NO_TABLE_SECTOR) return ZK_BAD_EBR;
    rc = phyReadNoOverride(pi->Disk, pi->TableSect, ebr, 1);
    if (rc != ZK_OK) return rc;
    if (GetU16(ebr + PT_OFFSET_SIGNATURE) != PT_SIGNATURE) return ZK_BAD_EBR;
    pi->BootMgrValue = value;
    SetRecordAlias(pi, name);
    ebr[PT_OFFSET_BOOTMGR_FLAG] = value;
    std::memcpy(ebr + PT_OFFSET_BOOTMGR_NAME, pi->BootMgrName, BM_ALIAS_LENGTH);
    // For a logical partition the extended boot record is the only place written; the table is not
    // touched.
    rc = phyWrite(pi->Disk, pi->TableSect, ebr, 1);
  } else {
    pi->BootMgrValue = value;
    SetRecordAlias(pi, name);
    // The disk's whole block is rebuilt from its records, and the name just stored above reaches
    // the table that way.
    RebuildDisk(pi->Disk);
    rc = WriteTable();
  }
  if (rc != ZK_OK) return rc;
  // The default is stored by name, so renaming the default partition has to renew the stored name
  // or the menu would lose its default.
  if (pi->BootMgrFlags & BMF_DEFAULT) return SetDefaultBoot(pi);
  return ZK_OK;
}

ZKSTATUS BOOT_MANAGER_TABLE::SetDefaultBoot(PART_INFO* pi) {
  if (!pi) return ZK_NO_RECORD;
  u8 sector[SECTOR_SIZE];
  ZKSTATUS rc = ReadSettings(sector);
  if (rc != ZK_OK) return rc;
  PadName(reinterpret_cast<char*>(sector + BM_DEFAULT_NAME_OFFSET), pi->BootMgrName);
  rc = WriteSettings(sector);
  if (rc != ZK_OK) return rc;
  // Reading the sector back sets the BMF_DEFAULT flags of the records, so the former default loses
  // its flag in the same step.
  return ReadDefaultBoot(nullptr);
}

ZKSTATUS BOOT_MANAGER_TABLE::ReadDefaultBoot(PART_INFO** out) {
  if (out) *out = nullptr;
  // Loaded first, so that primary partitions carry their aliases.
  ZKSTATUS rc = EnsureLoaded();
  if (rc != ZK_OK) return rc;
  u8 sector[SECTOR_SIZE];
  rc = ReadSettings(sector);
  if (rc != ZK_OK) return rc;
  // All 8 characters: an alias of 8 must match as well as a shorter one.
  const char* name = reinterpret_cast<const char*>(sector + BM_DEFAULT_NAME_OFFSET);
  const u32 nameLength = TrimmedLength(name);
  for (DISK_INFO* di = g_DiskList; di; di = di->Next)
    for (PART_INFO* pi = di->FirstPi; pi; pi = pi->Next) {
      const u32 length = TrimmedLength(pi->BootMgrName);
      // A blank name matches no record, which clears the flag on them all. If several partitions
      // share the name, each is flagged and out receives the first.
      if (length && length == nameLength && std::memcmp(pi->BootMgrName, name, length) == 0) {
        pi->BootMgrFlags |= BMF_DEFAULT;
        DbgPrintf("ReadDefaultBoot: default \"%.*s\" disk %u start %u\n", static_cast<int>(length),
                  name, static_cast<u32>(di->DiskNumber), pi->StartSect);
        if (out && !*out) *out = pi;
      } else {
        pi->BootMgrFlags &= ~BMF_DEFAULT;
      }
    }
  return ZK_OK;
}

ZKSTATUS BOOT_MANAGER_TABLE::GetBootManagerPrefs(BOOT_MANAGER_PREFS* prefs) {
  if (!prefs) return ZK_NO_RECORD;
  u8 s[SECTOR_SIZE];
  ZKSTATUS rc = ReadSettings(s);
  if (rc != ZK_OK) return rc;
  const u16 ticks = GetU16(s + BM_TIMEOUT_OFFSET);
  DbgPrintf("GetBootManagerPrefs: dchs 0x%02X %u %u %u mu 0x%04X tt 0x%04X\n"
            "  ss 0x%02X ee 0x%02X id 0x%02X rb 0x%02X\n",
            s[0], s[1], s[2], s[3], GetU16(s + 4), ticks, s[8], s[9], s[10], s[11]);
  const char* c = reinterpret_cast<const char*>(s);
  DbgPrintf("  default \"%8.8s\"\n  index 1 \"%8.8s\"\n  index 2 \"%8.8s\"\n  index 3 \"%8.8s\"\n"
            "  immed   \"%8.8s\"\n  last    \"%8.8s\"\n",
            c + 20, c + 32, c + 44, c + 56, c + 68, c + 80);
  // One tick count is reserved for waiting without limit. Other counts are divided into whole
  // seconds, dropping a remainder.
  if (ticks == BM_NO_TIMEOUT_TICKS) {
    prefs->NoTimeout = 1;
    prefs->TimeoutSeconds = BM_NO_TIMEOUT_SECONDS;
  } else {
    prefs->NoTimeout = 0;
    prefs->TimeoutSeconds = static_cast<u16>(ticks / BM_TICKS_PER_SECOND);
  }
  prefs->MenuFlag = s[BM_MENU_FLAG_OFFSET];
  return ZK_OK;
}

ZKSTATUS BOOT_MANAGER_TABLE::SetBootManagerPrefs(const BOOT_MANAGER_PREFS* prefs) {
  if (!prefs) return ZK_NO_RECORD;
  u8 s[SECTOR_SIZE];
  ZKSTATUS rc = ReadSettings(s);
  if (rc != ZK_OK) return rc;
  // Multiplied in 32 bits, so the product is still exact when it is compared with the 16-bit limit
  // below.
  u32 ticks = prefs->NoTimeout ? BM_NO_TIMEOUT_TICKS
                               : static_cast<u32>(prefs->TimeoutSeconds) * BM_TICKS_PER_SECOND;
  // A count that does not fit would wrap to a short wait or to "no timeout".
  if (ticks >= BM_NO_TIMEOUT_TICKS && !prefs->NoTimeout) ticks = BM_NO_TIMEOUT_TICKS - 1;
  PutU16(s + BM_TIMEOUT_OFFSET, static_cast<u16>(ticks));
  s[BM_MENU_FLAG_OFFSET] = prefs->MenuFlag;
  return WriteSettings(s);
}

// Finds the entry whose partition is no longer where the entry says, taking the one nearest to
// sector. An entry that starts exactly at sector is returned at once, without looking for a
// partition there. 0 also stands for a failed load or no candidate.
u32 BOOT_MANAGER_TABLE::FindOrphanEntryStart(DISK_INFO* di, u32 sector) {
  if (!di || EnsureLoaded() != ZK_OK) return 0;
  const u8* entries = DiskEntries(di);
  if (!entries || !di->XlatHeads || !di->XlatSectorsPerTrack) return 0;
  bool have = false;
  u32 best = 0;
  u64 bestDistance = 0;
  for (u32 slot = 0; slot < BM_ENTRIES_PER_DISK; ++slot) {
    const u8* e = entries + slot * BM_ENTRY_BYTES;
    // PadName stores a missing alias as blanks, so a blank first character marks an entry without
    // a name.
    if (e[E_ALIAS] == ' ') continue;
    u32 start = 0;
    bool candidate = true;
    if (e[E_SECTOR] != 0) {
      start = EntryStart(di, e);
      if (start == sector) return start;
      // An entry whose start is still that of a primary partition has an owner and is not a
      // candidate. The extended partition does not count as an owner.
      for (const PART_INFO* pi = di->FirstPi; pi; pi = pi->Next)
        if (IsPrimaryEntryRecord(pi) && pi->Kind != PK_EXTENDED && pi->StartSect == start) {
          candidate = false;
          break;
        }
    }
    if (!candidate) continue;
    // The smaller value is subtracted from the larger because an unsigned difference would wrap.
    // On equal distance the earlier slot is kept.
    const u64 distance = start > sector ? u64(start) - sector : u64(sector) - start;
    if (!have || distance < bestDistance) {
      have = true;
      best = start;
      bestDistance = distance;
    }
  }
  return have ? best : 0;
}

ZKSTATUS BOOT_MANAGER_TABLE::GetBootManagerFlags(PART_INFO* pi) {
  if (!pi) {
    DbgPrintf("bootman: 562\n");
    return ZK_NO_RECORD;
  }
  const u32 wasDefault = pi->BootMgrFlags & BMF_DEFAULT;
  // The flags are worked out anew on each call. The default bit alone is carried over, since it
  // comes from the settings sector and is not read here.
  pi->BootMgrFlags = wasDefault;
  if (!IsBootManagerInstalled()) return ZK_OK;
  (void)EnsureLoaded();   // primaries learn their values from the table
  // Bit 0 of the value marks a partition that is on the menu already; others can at most be
  // offered for adding.
  if (pi->BootMgrValue & 1) {
    pi->BootMgrFlags |= BMF_BOOTABLE;
    if (!wasDefault) pi->BootMgrFlags |= BMF_NOT_DEFAULT;
    return ZK_OK;
  }
  const bool dynamic = pi->Kind == PK_DYNAMIC || (pi->Disk && (pi->Disk->Flags & DI_DYNAMIC));
  // Free space, extended and boot record entries, the boot manager itself and dynamic disks are
  // not offered for adding.
  if (pi->Kind != PK_FREE && pi->Kind != PK_EXTENDED && pi->Kind != PK_EPBR &&
      pi != bootManager_ && pi->Kind != PK_BOOT_MANAGER && !dynamic)
    pi->BootMgrFlags |= BMF_MAY_ADD;
  return ZK_OK;
}

ZKSTATUS BOOT_MANAGER_TABLE::BootManagerPartitionMoved(PART_INFO* pi, u32 oldStart, u32 newStart) {
  // A temporary object does the work and closes its handle on return. Another object that has
  // loaded the table already keeps its own copy and does not see the change.
  BOOT_MANAGER_TABLE table;
  return table.MoveEntry(pi, oldStart, newStart);
}
