// FAT_FILESYSTEM: start and end, the FAT write-back with the in-progress marks,
// the boot sector, serial numbers, geometry and the partition type byte.
#include "fs/fat/FatFs.h"
#include "engine/core/LeBytes.h"
#include "fs/fat/FatNameIndex.h"

#include "fs/fat/FatOpenFile.h"

#include <cstring>
#include <new>

#include "engine/core/CodePage.h"
#include "engine/core/DateTime.h"
#include "engine/core/DbgMgr.h"
#include "engine/core/Engine.h"
#include "engine/disk/Disk.h"
#include "engine/disk/LogIO.h"
#include "engine/disk/PI.h"
#include "engine/disk/PtEdit.h"
#include "engine/fileaccess/FileAccess.h"
#include "engine/fileaccess/FileBase.h"
#include "engine/fsbase/UsageBitmap.h"
#include "fs/fat/FatDirBlock.h"
#include "fs/fat/FatDirIo.h"
#include "fs/fat/FatStartCache.h"
#include "platform/Disk.h"

namespace {

// Read as a little-endian word, so the first four bytes of an FSInfo sector spell the text beside
// it.
constexpr u32 kFsInfoLead = 0x41615252;    // "RRaA"
constexpr u32 kFsInfoStruct = 0x61417272;  // "rrAa"
// Written or compared at offset 508, which puts 00 00 at 508 and the 55 AA signature at 510.
constexpr u32 kTrailSig = 0xAA550000;
// The partition type byte a volume carries while a marked FAT write-back is under way; FlushFat
// also takes it as the sign that FAT[1] already holds the real type.
constexpr u8 kTypeRecovery = 0x3C;

}  // namespace

FAT_FILESYSTEM::FAT_FILESYSTEM(PART_INFO* p)
    : FILESYSTEM_BASE(p), volumeInfo(nullptr), dirTree(nullptr), initialised(0), noEaFile(0),
      eaFile(nullptr), eaHeader{}, eaHandleTable(nullptr), clusterBuffer(nullptr),
      clusterBytes(0), sectorsPerCluster(0), stats{}, marksArmed(0), type3CSet(0),
      writeFault(ZK_OK), backupMatches(false), copiesCompared(false) {
  ClearStatistics();
}

FAT_FILESYSTEM::~FAT_FILESYSTEM() { (void)UnInit(); }  // always ZK_OK: frees only

void FAT_FILESYSTEM::ClearStatistics() {
  std::memset(&stats, 0, sizeof stats);
  stats.reachedChains = 1;
}

// Starts from an empty state, then parses the boot sector before the FAT, because ReadFat takes
// the table's position from volumeInfo. initialised is set only when both succeed, so InitIfNeeded
// tries again after a failure.
ZKSTATUS FAT_FILESYSTEM::Init() {
  (void)UnInit();  // always ZK_OK: frees only
  dirTree = nullptr;
  ZKSTATUS rc = InitBoot(nullptr);
  if (rc == ZK_OK) rc = ReadFat();
  if (rc == ZK_OK) initialised = 1;
  DbgPrintf("FAT_FILESYSTEM::Init - complete (zkRet == %lu)\n", static_cast<u32>(rc));
  return rc;
}

ZKSTATUS FAT_FILESYSTEM::InitIfNeeded() { return initialised ? ZK_OK : Init(); }

// Can be called repeatedly: each pointer is cleared after its delete. The destructor and Init both
// rely on that.
ZKSTATUS FAT_FILESYSTEM::UnInit() {
  initialised = 0;
  fatfs::DropNameIndex(this);
  fatfs::DropReadAhead(this);
  // moveMap is released by hand before its owner, as SetVolumeInfo does when it replaces the
  // volume info.
  if (volumeInfo) {
    delete volumeInfo->moveMap;
    volumeInfo->moveMap = nullptr;
  }
  delete volumeInfo;
  volumeInfo = nullptr;
  delete dirTree;
  dirTree = nullptr;
  fatfs::CloseEaFile(this);
  delete[] clusterBuffer;
  clusterBuffer = nullptr;
  clusterBytes = 0;
  sectorsPerCluster = 0;
  delete usageMap;
  usageMap = nullptr;
  ClearStatistics();
  return ZK_OK;
}

// Parses the caller's boot sector, or reads sector 0 when none is passed. Only a buffer read here
// is freed here; the caller keeps its own.
ZKSTATUS FAT_FILESYSTEM::InitBoot(const u8* bootSector) {
  delete[] clusterBuffer;
  clusterBuffer = nullptr;
  u8* own = nullptr;
  if (!bootSector) {
    // One logical sector may be larger than FAT_SECTOR_BYTES, so the buffer takes the larger of
    // the two sizes.
    u32 bytes = pi && pi->BytesPerSect > FAT_SECTOR_BYTES ? pi->BytesPerSect : FAT_SECTOR_BYTES;
    own = new (std::nothrow) u8[bytes];
    if (!own) return ZK_NO_MEMORY;
    ZKSTATUS rc = zkLogRead(static_cast<u32>(handle), 0, own, 1);
    if (rc != ZK_OK) {
      delete[] own;
      return rc;
    }
    bootSector = own;
  }
  FAT_VOLUME_INFO* info = new (std::nothrow) FAT_VOLUME_INFO();
  if (!info) {
    delete[] own;
    return ZK_NO_MEMORY;
  }
  ZKSTATUS rc = info->ParseBootSector(bootSector);
  if (rc != ZK_OK) {
    delete[] own;
    DbgPrintf("FAT_FILESYSTEM::InitBoot - boot sector refused (zkRet == %lu)\n", static_cast<u32>(rc));
    delete info;
    return rc;
  }
  // SetVolumeInfo takes over info, even when it refuses it, so info must not be deleted after this
  // call.
  rc = SetVolumeInfo(info);
  // A geometry problem does not fail the start: the volume stays readable, and only writeFault
  // records that it must not be written.
  if (rc == ZK_OK) CheckWriteGeometry(bootSector);
  delete[] own;
  return rc;
}

// Resets the write verdict and works it out again, from the cheapest check to those that read more
// sectors; the first reason found ends the search. It must run after SetVolumeInfo, since it uses
// the new volumeInfo.
void FAT_FILESYSTEM::CheckWriteGeometry(const u8* boot) {
  writeFault = ZK_OK;
  backupMatches = false;
  copiesCompared = false;
  dirsMisplaced = false;
  FAT_VOLUME_INFO* v = volumeInfo;
  // A spanned volume lies on every member of its set.
  const u64 partSectors = pi ? zkVolumeSectors(pi) : 0xFFFFFFFFull;
  const char* why = FatGeometryFault(boot, partSectors);
  const u32 h = static_cast<u32>(handle);
  u8 sector[FAT_SECTOR_BYTES];
  for (u32 i = 0; !why && i < v->fatCount; ++i) {
    // FAT copies lie one after another: with the first at sector 32 and 1000 sectors per FAT, copy
    // 1 starts at 1032. The sum is made in 64 bits so that the multiplication cannot wrap.
    const u64 first = v->firstFatSector + static_cast<u64>(i) * v->sectorsPerFat;
    if (zkLogRead(h, static_cast<u32>(first), sector, 1) != ZK_OK || !FatCopyStartsWell(v->fatType, sector))
      why = "FAT copy without a media mark";
  }
  if (!why) why = RootClusterFault();
  if (!why) {
    why = DirectoriesMisplaced();
    dirsMisplaced = why != nullptr;
  }
  if (why) {
    DbgPrintf("FAT_FILESYSTEM::InitBoot - not written: %s\n", why);
    writeFault = ZK_BAD_FAT_GEOMETRY;
    return;
  }
  // The backup counts as matching only if all 512 bytes equal the primary. An unreadable or
  // different backup leaves backupMatches false, and BackupWritable then keeps later writes off
  // it.
  if (v->fatType == FAT_TYPE_32 && v->BackupBootSector() && zkLogRead(h, v->BackupBootSector(), sector, 1) == ZK_OK)
    backupMatches = std::memcmp(sector, boot, FAT_SECTOR_BYTES) == 0;
  if (v->fatType == FAT_TYPE_32 && !backupMatches)
    DbgPrintf("FAT_FILESYSTEM::InitBoot - the backup boot sector differs and is left as it is\n");
}

const char* FAT_FILESYSTEM::RootClusterFault() {
  // A FAT32 root whose first cluster the FAT counts free (or bad) would be written
  // into a cluster that the next allocation hands out again.
  FAT_VOLUME_INFO* v = volumeInfo;
  if (v->fatType != FAT_TYPE_32) return nullptr;
  const u32 root = v->rootCluster;
  if (root < 2 || root > v->MaxCluster()) return "root directory cluster outside the data area";
  // A FAT32 entry takes four bytes: root cluster 200 is at byte 800, which is offset 288 of the
  // FAT's second sector.
  const u64 at = static_cast<u64>(root) * 4;
  // Looks in the active copy, the same one ReadFat loads, because with mirroring off the others
  // may be out of date.
  const u64 sector = v->firstFatSector + static_cast<u64>(v->activeFat) * v->sectorsPerFat + at / FAT_SECTOR_BYTES;
  u8 buf[FAT_SECTOR_BYTES];
  if (zkLogRead(static_cast<u32>(handle), static_cast<u32>(sector), buf, 1) != ZK_OK)
    return "FAT unreadable at the root directory's cluster";
  const u8* e = buf + at % FAT_SECTOR_BYTES;
  // The top four bits of a FAT32 entry are reserved and not part of the cluster number, so they
  // are masked off before the comparisons.
  const u32 next = (static_cast<u32>(e[0]) | static_cast<u32>(e[1]) << 8 | static_cast<u32>(e[2]) << 16 |
                    static_cast<u32>(e[3]) << 24) & 0x0FFFFFFF;
  if (next == 0) return "root directory cluster free in the FAT";
  if (next == 1 || next == 0x0FFFFFF7) return "root directory cluster marked bad or reserved in the FAT";
  return nullptr;
}

const char* FAT_FILESYSTEM::DirectoriesMisplaced() {
  // A boot sector whose FAT count, root size or cluster size was changed still
  // parses, but the data area it names is not where the directories are: the root
  // starts with a FAT's media mark, or a subdirectory's first sector does not hold
  // "." and ".." naming it and its parent. Up to eight subdirectories of the root's
  // first sector are looked at.
  FAT_VOLUME_INFO* v = volumeInfo;
  const u32 h = static_cast<u32>(handle);
  u8 root[FAT_SECTOR_BYTES];
  u8 sub[FAT_SECTOR_BYTES];
  if (zkLogRead(h, v->FirstRootSect(), root, 1) != ZK_OK) return "root directory unreadable";
  if (FatCopyStartsWell(v->fatType, root)) return "a FAT where the root directory should be";
  // FAT12/16 roots have no cluster number, so 0 stands for them. A parent of 0 is accepted on
  // FAT32 too, where ".." in a first-level directory names the root that way.
  const u32 rootStart = v->fatType == FAT_TYPE_32 ? v->rootCluster : 0;
  u32 looked = 0;
  for (u32 i = 0; i < FAT_SECTOR_BYTES / 32 && looked < 8; ++i) {
    const u8* e = root + i * 32;
    // A first byte of 0 marks the end of the directory; what follows is not an entry.
    if (e[0] == 0) break;
    // Passes over deleted entries, dot entries and long-name parts, and keeps only entries with
    // the directory bit 0x10 set and the volume label bit 0x08 clear. A hidden system directory
    // with attributes 0x16 still counts, as 0x16 & 0x18 is 0x10.
    if (e[0] == 0xE5 || e[0] == '.' || (e[11] & 0x3F) == 0x0F || (e[11] & 0x18) != 0x10) continue;
    const u32 c = GetEntryStartCluster(e, v->fatType);
    // An entry with no usable start cluster proves nothing about the layout, so it is skipped and
    // does not use up one of the eight.
    if (c < 2 || c > v->MaxCluster()) continue;
    ++looked;
    if (zkLogRead(h, v->ClusterToSector(c), sub, 1) != ZK_OK) return "subdirectory unreadable";
    const u32 parent = GetEntryStartCluster(sub + 32, v->fatType);
    // The names are compared in their space-padded 11-byte form. "." must name the cluster just
    // read, and ".." must name 0 or the root.
    if (std::memcmp(sub, ".          ", 11) != 0 || std::memcmp(sub + 32, "..         ", 11) != 0 ||
        GetEntryStartCluster(sub, v->fatType) != c || (parent != 0 && parent != rootStart))
      return "subdirectories not where the boot sector puts them";
  }
  return nullptr;
}

// Compares the FAT copies on the first call after a boot sector check and keeps the result in
// writeFault, so later calls cost nothing. A read error or lack of memory is kept the same way
// until InitBoot runs again. The write methods look at writeFault alone, so the comparison binds
// them only once this has run.
ZKSTATUS FAT_FILESYSTEM::WriteRefusal() {
  if (writeFault == ZK_OK && !copiesCompared && volumeInfo) {
    copiesCompared = true;
    writeFault = CompareFatCopies();
  }
  return writeFault;
}

// Holds each further copy against the first. With a single copy there is nothing to compare, and
// with mirroring off the copies are allowed to differ, so both cases pass.
ZKSTATUS FAT_FILESYSTEM::CompareFatCopies() {
  FAT_VOLUME_INFO* v = volumeInfo;
  if (v->fatCount < 2 || !v->fatMirroring) return ZK_OK;
  constexpr u32 kChunk = 64;
  const u32 h = static_cast<u32>(handle);
  // One allocation serves as two halves of 64 sectors, 32,768 bytes each: the first copy's chunk
  // and the other copy's.
  u8* first = new (std::nothrow) u8[2 * kChunk * FAT_SECTOR_BYTES];
  if (!first) return ZK_NO_MEMORY;
  u8* other = first + kChunk * FAT_SECTOR_BYTES;
  ZKSTATUS rc = ZK_OK;
  for (u32 at = 0; at < v->sectorsPerFat && rc == ZK_OK; at += kChunk) {
    // The last chunk may be short: a FAT of 1000 sectors is read as 15 chunks of 64 and one of 40.
    const u32 n = v->sectorsPerFat - at < kChunk ? v->sectorsPerFat - at : kChunk;
    rc = zkLogRead(h, v->firstFatSector + at, first, n);
    for (u32 i = 1; i < v->fatCount && rc == ZK_OK; ++i) {
      rc = zkLogRead(h, static_cast<u32>(v->firstFatSector + static_cast<u64>(i) * v->sectorsPerFat + at), other, n);
      if (rc == ZK_OK && std::memcmp(first, other, static_cast<size_t>(n) * FAT_SECTOR_BYTES) != 0) {
        DbgPrintf("FAT_FILESYSTEM::WriteRefusal - FAT copy %lu differs from the first: not written\n", i);
        rc = ZK_FAT_COPIES_DIFFER;
      }
    }
  }
  delete[] first;
  return rc;
}

// The single condition under which the backup boot sector and the FSInfo copy may be rewritten; on
// FAT12/16 it is false.
bool FAT_FILESYSTEM::BackupWritable() const {
  const FAT_VOLUME_INFO* v = volumeInfo;
  return v && v->fatType == FAT_TYPE_32 && backupMatches && v->BackupBootSector();
}

// Takes ownership of info and derives the cluster sizes and the cluster buffer from it. Passing
// the object already installed is allowed and just rebuilds these.
ZKSTATUS FAT_FILESYSTEM::SetVolumeInfo(FAT_VOLUME_INFO* info) {
  if (!info) return ZK_BAD_PARAMETER;
  delete[] clusterBuffer;
  clusterBuffer = nullptr;
  // Only FAT32 version 0 is accepted. The refused object is freed here, and the volume info
  // installed before stays in place.
  if (info->fat32Version != 0) {
    delete info;
    return ZK_VERSION;
  }
  // The old object is freed only if it is a different one; otherwise the new pointer would dangle.
  if (volumeInfo && volumeInfo != info) {
    delete volumeInfo->moveMap;
    delete volumeInfo;
  }
  volumeInfo = info;
  if (pi) pi->SectsPerUnit = info->sectorsPerCluster;
  sectorsPerCluster = info->sectorsPerCluster;
  // With 512-byte sectors and 8 sectors per cluster this gives 4096 bytes.
  clusterBytes = static_cast<u32>(info->bytesPerSector) * info->sectorsPerCluster;
  clusterBuffer = new (std::nothrow) u8[clusterBytes];
  if (!clusterBuffer) return ZK_NO_MEMORY;
  return ZK_OK;
}

// Loads the active FAT copy into the table that volumeInfo already owns; InitBoot or SetVolumeInfo
// must have run before.
ZKSTATUS FAT_FILESYSTEM::ReadFat() {
  if (!volumeInfo || !volumeInfo->fat) return ZK_BAD_PARAMETER;
  FAT_VOLUME_INFO* v = volumeInfo;
  u64 first = v->firstFatSector + static_cast<u64>(v->activeFat) * v->sectorsPerFat;
  // The table is held in memory from here on: a copy of each FAT sector in the
  // sector cache would serve no one.
  PHY_BULK_SCOPE bulk;
  // When the start cache holds data, the table is read through it, and the cache is told of the
  // load whether or not the read succeeded.
  if (fatfs::FatStartCacheHolds()) {
    fatfs::FAT_START_IO io(pi, static_cast<u32>(handle));
    ZKSTATUS rc = v->fat->ReadFat(&io, static_cast<u32>(first));
    fatfs::FatStartCacheLoaded(pi);
    return rc;
  }
  return v->fat->ReadFat(static_cast<u32>(handle), static_cast<u32>(first));
}

// Pushes the disk's buffered writes to the medium. A remote disk, or one without an open handle,
// has nothing to flush here and reports success.
ZKSTATUS FAT_FILESYSTEM::FlushDisk() {
  // The in-progress marks rely on what reached the medium before the next step.
  if (!pi || !pi->Disk || IsRemoteDisk(pi)) return ZK_OK;
  HANDLE h = static_cast<HANDLE>(pi->Disk->hDisk);
  if (h == INVALID_HANDLE_VALUE || h == nullptr) return ZK_OK;
  if (!FlushFileBuffers(h)) return ConvertOsError(GetLastError());
  return ZK_OK;
}

// Writes the whole table to the copies on disk. copy 0 means all of them; another value picks just
// the copy with that index, so 1 is the second.
ZKSTATUS FAT_FILESYSTEM::WriteFat(u32 copy) {
  // While writes are held this reports success without writing; the changes stay in the table in
  // memory until EndNoEaFile sends them out.
  if (noEaFile) return ZK_OK;
  if (writeFault) return writeFault;
  FAT_VOLUME_INFO* v = volumeInfo;
  if (!v || !v->fat) return ZK_BAD_PARAMETER;
  if (v->fatType < FAT_TYPE_12 || v->fatType > FAT_TYPE_32) return ZK_UNKNOWN_FILE_SYSTEM;
  const u32 h = static_cast<u32>(handle);
  // Pointing the boot sector at another copy needs a second copy to point to.
  const bool flags32 = v->fatType == FAT_TYPE_32 && v->fatCount >= 2;
  u8 sector[FAT_SECTOR_BYTES];
  ZKSTATUS rc = ZK_OK;
  for (u32 i = 0; i < v->fatCount; ++i) {
    if (copy != 0 && i != copy) continue;
    if (flags32) {
      // Mirroring off, active copy one that is not being written.
      rc = zkLogReadNoOverride(h, 0, sector, 1);
      if (rc != ZK_OK) return rc;
      // In this field bit 7 turns mirroring off and the low four bits name the active copy. While
      // copy 0 is written the value 0x81 names copy 1; for a later copy 0x80 names copy 0. An
      // interruption thus leaves the boot sector pointing at a copy that is not half written.
      Put16(sector + 0x28, i == 0 ? 0x81 : 0x80);
      rc = zkLogWrite(h, 0, sector, 1);
      // The flags must be on the medium before the first FAT sector changes, or the order would
      // protect nothing.
      if (rc == ZK_OK) rc = FlushDisk();
      if (rc != ZK_OK) return rc;
    }
    u64 first = v->firstFatSector + static_cast<u64>(i) * v->sectorsPerFat;
    rc = v->fat->WriteEntireFat(h, v->fatType, static_cast<u32>(first), v->sectorsPerFat);
    if (rc == ZK_OK) rc = FlushDisk();
    if (rc != ZK_OK) return rc;
  }
  if (v->fatType == FAT_TYPE_32) {
    if (flags32) {
      rc = zkLogReadNoOverride(h, 0, sector, 1);
      if (rc != ZK_OK) return rc;
      // Zero means mirroring on. WriteBootSector then rebuilds the field from volumeInfo, which
      // brings back a volume's own mirroring-off setting.
      Put16(sector + 0x28, 0);
      rc = zkLogWrite(h, 0, sector, 1);
      if (rc != ZK_OK) return rc;
    }
    rc = WriteBootSector(false);
  }
  if (rc == ZK_OK) rc = FlushDisk();
  return rc;
}

// Brings each copy up to date through UpdateFat, whose last argument is true only for the final
// copy: false, then true, with two copies. The first error stops the loop, leaving the later
// copies as they were.
ZKSTATUS FAT_FILESYSTEM::UpdateAllCopies() {
  FAT_VOLUME_INFO* v = volumeInfo;
  for (u32 i = 0; i < v->fatCount; ++i) {
    u64 first = v->firstFatSector + static_cast<u64>(i) * v->sectorsPerFat;
    ZKSTATUS rc = v->fat->UpdateFat(static_cast<u32>(handle), static_cast<u32>(first),
                                    i + 1 == v->fatCount);
    if (rc != ZK_OK) return rc;
  }
  return ZK_OK;
}

// Writes back the changed FAT. With marksArmed set, the steps run in a fixed order, each flushed
// before the next: marks, type 0x3C, table, real type, marks cleared. An error returns at once and
// leaves whatever marks are already on the disk.
ZKSTATUS FAT_FILESYSTEM::FlushFat() {
  if (noEaFile) return ZK_OK;
  if (writeFault) return writeFault;
  FAT_VOLUME_INFO* v = volumeInfo;
  if (!v || !v->fat) return ZK_BAD_PARAMETER;
  if (v->fatType < FAT_TYPE_12 || v->fatType > FAT_TYPE_32) return ZK_UNKNOWN_FILE_SYSTEM;
  bool setHere = false;
  ZKSTATUS rc;
  if (marksArmed) {
    u32 f0 = v->GetNextCluster(0);
    // A usual FAT[0], such as 0x0FFFFFF8, is above 8 and becomes 1. A small value is an earlier
    // mark and keeps its other bits, so 2 becomes 3.
    v->SetNextCluster(0, f0 <= 8 ? (f0 | 1) : 1);
    // Under 0x3C already, FAT[1] keeps the real type an earlier step put there.
    if (pi && pi->Type != kTypeRecovery) v->SetNextCluster(1, pi->Type);
    if (!type3CSet) {
      // Marks first, then 0x3C: a cut between them leaves a visible, marked
      // volume the next start completes; the reverse would hide it unmarked.
      rc = WriteFirstFatSectorMarks();
      if (rc == ZK_OK) rc = FlushDisk();
      if (rc == ZK_OK) rc = SetFlexType();
      if (rc != ZK_OK) return rc;
      // Remembers that this call changed the type. If it was 0x3C beforehand, whoever set it has
      // to restore it, and this call leaves it alone.
      setHere = true;
      rc = FlushDisk();
      if (rc != ZK_OK) return rc;
    }
  }
  rc = UpdateAllCopies();
  // The write-back may have changed the number of free clusters, so FSInfo is brought in line as
  // well.
  if (rc == ZK_OK && v->fatType == FAT_TYPE_32) rc = WriteBootSector(false);
  // Unmarked, the write order alone keeps a file's data ahead of what publishes it;
  // the image goes to the medium when the command closes it.
  if (!marksArmed) return rc;
  if (rc == ZK_OK) rc = FlushDisk();
  if (rc != ZK_OK) return rc;
  // The type returns before the marks go, for the same reason it was set after them: a cut here
  // leaves a volume that is visible and still marked.
  if (setHere) {
    rc = RestoreFatType();
    if (rc == ZK_OK) rc = FlushDisk();
    if (rc != ZK_OK) return rc;
  }
  u32 f0 = v->GetNextCluster(0);
  // Bit 2 belongs to a mark that outlasts this flush, so only bit 1 is dropped (3 becomes 2) and
  // FAT[1] keeps the type. Without it both entries return to their normal end-of-chain and media
  // values.
  if (f0 & 2) {
    v->SetNextCluster(0, f0 & ~1u);
  } else {
    v->SetNextCluster(1, 0xFFFFFFFF);
    v->SetNextCluster(0, 0xFFFFFFF8);
  }
  // A second pass, because the cleared marks may reach the disk only after the table itself has.
  rc = UpdateAllCopies();
  if (rc == ZK_OK) rc = FlushDisk();
  return rc;
}

// Puts only entries 0 and 1 into the first FAT sector as it is on the disk, in the first copy. The
// other pending entries stay unwritten, so nothing else of the new table shows before the marks
// do.
ZKSTATUS FAT_FILESYSTEM::WriteFirstFatSectorMarks() {
  FAT_VOLUME_INFO* v = volumeInfo;
  u8 b[512];
  ZKSTATUS rc = zkLogRead(static_cast<u32>(handle), v->firstFatSector, b, 1);
  if (rc != ZK_OK) return rc;
  const u32 f0 = v->GetNextCluster(0), f1 = v->GetNextCluster(1);
  switch (v->fatType) {
    case FAT_TYPE_12:
      b[0] = static_cast<u8>(f0);
      // Two 12-bit entries share three bytes, the middle one split between them: f0 = 0x001 and f1
      // = 0x016 give 01 60 01.
      b[1] = static_cast<u8>(((f0 >> 8) & 0x0F) | ((f1 & 0x0F) << 4));
      b[2] = static_cast<u8>(f1 >> 4);
      break;
    case FAT_TYPE_16:
      Put16(b, f0);
      Put16(b + 2, f1);
      break;
    default:
      // The reserved top four bits keep their value from the disk.
      Put32(b, (Le32(b) & 0xF0000000u) | (f0 & 0x0FFFFFFFu));
      Put32(b + 4, (Le32(b + 4) & 0xF0000000u) | (f1 & 0x0FFFFFFFu));
      break;
  }
  return zkLogWrite(static_cast<u32>(handle), v->firstFatSector, b, 1);
}

// Ends the hold on writes. The flag is cleared first, since FlushFat would otherwise return
// without writing.
ZKSTATUS FAT_FILESYSTEM::EndNoEaFile() {
  if (!noEaFile) return ZK_OK;
  noEaFile = 0;
  // What was changed while writes were held goes out now.
  if (!volumeInfo || !volumeInfo->fat || !volumeInfo->fat->IsLoaded()) return ZK_OK;
  return FlushFat();
}

// Fills the volume's parameters into b and leaves the boot code around them alone. It writes
// nothing to disk, but it does store the hidden sectors, and a new serial number if there was
// none, in info.
ZKSTATUS FAT_FILESYSTEM::FillBootSector(u8* b, FAT_VOLUME_INFO* info) {
  if (!b) return ZK_BAD_PARAMETER;
  if (!info) info = volumeInfo;
  if (!info) return ZK_BAD_PARAMETER;
  // A sector that starts with 0xF6 has no jump yet. EB 3C jumps 0x3C bytes past its own two, to
  // offset 0x3E, behind the FAT12/16 parameters.
  if (b[0] == 0xF6) {
    b[0] = 0xEB;
    b[1] = 0x3C;
    b[2] = 0x90;
  }
  b[0x15] = 0xF8;
  DISK_INFO* di = pi ? pi->Disk : nullptr;
  if (di) {
    Put16(b + 0x18, di->SectorsPerTrack);
    Put16(b + 0x1A, di->Heads);
  }
  u32 hidden = pi ? pi->StartSect : 0;
  // A logical partition that ends within Sects1024 counts its hidden sectors from within its
  // cylinder: 16065 sectors per cylinder and a ToNextCyl of 16002 give 63. Otherwise the
  // partition's start sector is used.
  if (pi && di && IsLogicalPartition(pi) &&
      static_cast<u64>(pi->StartSect) + pi->NumSects <= di->Sects1024)
    hidden = pi->SectsPerCyl - pi->ToNextCyl;
  Put32(b + 0x1C, hidden);
  info->hiddenSectors = hidden;

  // For partition type 0x12 the OEM name and serial number already in a FAT12/16 sector are kept.
  const bool keep12 = pi && pi->Type == 0x12;
  if (info->serialNumber == 0) {
    info->serialNumber = GenerateSerialNumber();
    if (pi) pi->Serial = info->serialNumber;
  }
  char label[FAT_LABEL_CHARS + 1] = {};
  {
    char dos[PI_LABEL_SIZE] = {};
    if (pi) CpConvertString(CP_KIND_DOS, dos, g_CallerStringKind, pi->Label, sizeof dos);
    FatNormaliseLabel(dos, label);
    // An empty label is stored as the customary "NO NAME" text, padded to 11 characters.
    if (std::memcmp(label, "           ", FAT_LABEL_CHARS) == 0)
      std::memcpy(label, "NO NAME    ", FAT_LABEL_CHARS);
  }
  Put16(b + 0x0B, info->bytesPerSector);
  b[0x0D] = static_cast<u8>(info->sectorsPerCluster);
  Put16(b + 0x0E, info->firstFatSector);
  b[0x10] = static_cast<u8>(info->fatCount);
  Put16(b + 0x11, info->rootEntries);
  if (info->fatType != FAT_TYPE_32) {
    if (!keep12) std::memcpy(b + 0x03, "MSWIN4.0", 8);
    b[0x24] = 0x80;
    b[0x25] = 0;
    b[0x26] = 0x29;
    // The 16-bit field holds the size only if it fits: 40,000 sectors go in as they are, 100,000
    // leave 0 here. The 32-bit field at 0x20 gets the size in both cases.
    Put16(b + 0x13, info->totalSectors < 0x10000 ? info->totalSectors : 0);
    Put16(b + 0x16, info->sectorsPerFat);
    Put32(b + 0x20, info->totalSectors);
    if (!keep12) Put32(b + 0x27, info->serialNumber);
    Put16(b + 510, 0xAA55);
    std::memcpy(b + 0x36, info->fatType == FAT_TYPE_12 ? "FAT12   " : "FAT16   ", 8);
    std::memcpy(b + 0x2B, label, FAT_LABEL_CHARS);
  } else {
    std::memcpy(b + 0x03, "MSWIN4.1", 8);
    b[0x40] = 0x80;
    b[0x41] = 0;
    b[0x42] = 0x29;
    std::memset(b + 0x34, 0, 12);
    // Zero in the 16-bit size and sectors-per-FAT fields sends readers to the 32-bit ones;
    // GetSerialNumber also recognises FAT32 by the latter.
    Put16(b + 0x13, 0);
    Put16(b + 0x16, 0);
    Put32(b + 0x20, info->totalSectors);
    Put32(b + 0x24, info->sectorsPerFat);
    Put16(b + 0x2A, info->fat32Version);
    Put32(b + 0x2C, info->rootCluster);
    Put32(b + 0x43, info->serialNumber);
    Put32(b + 508, kTrailSig);
    // Keeps the flag bits that do not concern mirroring. Bit 7 and the copy number are set anew:
    // mirroring off with copy 1 active adds 0x81, mirroring on adds nothing.
    u32 flags = info->fat32ExtFlags & 0xFF70;
    if (!info->fatMirroring) flags |= 0x80 | (info->activeFat & 0x0F);
    Put16(b + 0x28, flags);
    Put16(b + 0x30, info->fsInfoSector);
    Put16(b + 0x32, info->backupBootSector);
    std::memcpy(b + 0x52, "FAT32   ", 8);
    std::memcpy(b + 0x47, label, FAT_LABEL_CHARS);
  }
  return ZK_OK;
}

// Rebuilds the boot sector from volumeInfo over what the disk holds and, on FAT32, also updates
// the backup, the FSInfo sector and its copy. freshCode replaces the boot code too. It does not
// flush; callers do that where the order matters.
ZKSTATUS FAT_FILESYSTEM::WriteBootSector(bool freshCode) {
  FAT_VOLUME_INFO* v = volumeInfo;
  if (!v) return ZK_BAD_PARAMETER;
  if (writeFault) return writeFault;
  const bool is32 = v->fatType == FAT_TYPE_32;
  // Fresh code is the built-in IO.SYS image; on FAT32 its code goes on in sector 2,
  // which must lie before the FAT.
  if (freshCode && (v->bytesPerSector != FAT_SECTOR_BYTES || (is32 && v->firstFatSector <= 2))) {
    DbgPrintf("FAT_FILESYSTEM::WriteBootSector - no room for the built-in boot code\n");
    return ZK_NOT_SUPPORTED;
  }
  const u32 n = is32 ? 3 : 1;
  const u32 h = static_cast<u32>(handle);
  // buf: the boot sector, FSInfo and one spare sector as read; was: the first
  // sector as it was on the disk. A flush rebuilds these at every FAT write-back,
  // so a sector is written only when its new bytes differ from what the disk
  // holds: an unchanged boot sector, backup or FSInfo costs a read, not a write.
  u8* buf = new (std::nothrow) u8[(n + 1) * FAT_SECTOR_BYTES];
  if (!buf) return ZK_NO_MEMORY;
  u8* was = buf + n * FAT_SECTOR_BYTES;
  ZKSTATUS rc = zkLogReadNoOverride(h, 0, buf, n);
  if (rc == ZK_OK) {
    std::memcpy(was, buf, FAT_SECTOR_BYTES);
    if (freshCode) rc = GetBootCode(buf, 1);
  }
  if (rc == ZK_OK) {
    // Zero means the number is not known: the one on the disk is taken over, and only if that is
    // zero too is a new one made. This has to come before FillBootSector, which would generate one
    // straight away.
    if (v->serialNumber == 0) {
      v->serialNumber = Le32(was + (is32 ? 0x43 : 0x27));
      if (v->serialNumber == 0) v->serialNumber = GenerateSerialNumber();
      if (pi) pi->Serial = v->serialNumber;
    }
    // Hidden sectors stay as they are on the disk: boot code reads them, and a disk
    // served without its own table has a start the sector never knew.
    const u32 hidden = Le32(was + 0x1C);
    rc = FillBootSector(buf, v);
    // FillBootSector has just put a computed value in the sector and in volumeInfo, so both are
    // set back.
    Put32(buf + 0x1C, hidden);
    v->hiddenSectors = hidden;
  }
  // Writes the sector unless on, what the disk holds there, has these bytes already.
  auto writeChanged = [&](u32 sector, const u8* bytes, const u8* on) {
    // A null on means the old content is unknown, and the sector is then written without
    // comparison.
    if (on && std::memcmp(bytes, on, FAT_SECTOR_BYTES) == 0) return ZK_OK;
    return zkLogWrite(h, sector, bytes, 1);
  };
  if (rc == ZK_OK) rc = writeChanged(0, buf, was);
  if (rc == ZK_OK && freshCode && is32) rc = zkLogWrite(h, 2, buf + 2 * FAT_SECTOR_BYTES, 1);
  // The backup boot sector follows the primary only when it matched it; FSInfo is
  // written only where a FSInfo sector is, never over a boot sector or a FAT.
  const bool backup = BackupWritable();
  if (rc == ZK_OK && backup) {
    // The primary is done with by now, so was is reused for the backup's old bytes. If the backup
    // cannot be read, it is written anyway.
    const bool read = zkLogReadNoOverride(h, v->backupBootSector, was, 1) == ZK_OK;
    rc = writeChanged(v->backupBootSector, buf, read ? was : nullptr);
  }
  // Three signatures must agree before a sector is taken for FSInfo; one that fails the test is
  // left untouched, without an error.
  auto isFsInfo = [](const u8* p) {
    return Le32(p) == kFsInfoLead && Le32(p + 484) == kFsInfoStruct && Le32(p + 508) == kTrailSig;
  };
  const u32 info = v->fsInfoSector;
  if (rc == ZK_OK && is32 && info != 0 && info < v->firstFatSector && info != v->BackupBootSector()) {
    u8* fs = buf + FAT_SECTOR_BYTES;
    rc = zkLogReadNoOverride(h, info, fs, 1);
    if (rc == ZK_OK && isFsInfo(fs)) {
      std::memcpy(was, fs, FAT_SECTOR_BYTES);
      u32 used = v->GetUsedClusterCount();
      // The free count is clamped at 0 so that a used count above clusterCount cannot wrap to a
      // huge number.
      Put32(fs + 488, v->clusterCount > used ? v->clusterCount - used : 0);
      Put32(fs + 492, v->FirstFreeCluster());
      rc = writeChanged(info, fs, was);
      const u32 copy = v->FsInfoCopySector();
      // The third sector of buf is free again here, as any boot code in it went out to sector 2
      // above.
      u8* old = buf + 2 * FAT_SECTOR_BYTES;
      if (rc == ZK_OK && backup && copy &&
          zkLogReadNoOverride(h, copy, old, 1) == ZK_OK && isFsInfo(old))
        rc = writeChanged(copy, fs, old);
    }
  }
  delete[] buf;
  return rc;
}

// Writes the hidden-sector count that follows from the partition's present position, which
// WriteBootSector deliberately leaves alone. Extended partitions have no FAT boot sector and are
// passed over.
ZKSTATUS FAT_FILESYSTEM::UpdateHiddenSectors() {
  if (!pi || pi->Kind == PK_EXTENDED) return ZK_OK;
  if (writeFault) return writeFault;
  const u32 h = static_cast<u32>(handle);
  u8 b[FAT_SECTOR_BYTES];
  ZKSTATUS rc = zkLogReadNoOverride(h, 0, b, 1);
  if (rc != ZK_OK) return rc;
  // A logical partition gets one track, for instance 63, instead of its absolute start.
  u32 hidden = IsLogicalPartition(pi) && pi->Disk ? pi->Disk->SectorsPerTrack : pi->StartSect;
  Put32(b + 0x1C, hidden);
  rc = zkLogWrite(h, 0, b, 1);
  if (rc != ZK_OK) return rc;
  if (volumeInfo) {
    volumeInfo->hiddenSectors = hidden;
    // The backup receives the same bytes, so it goes on matching the primary and backupMatches
    // stays true.
    if (BackupWritable()) rc = zkLogWrite(h, volumeInfo->backupBootSector, b, 1);
  }
  // Copies of the boot sector that other loaders keep follow it; their files are
  // found through the FAT, so only once it is read.
  if (rc == ZK_OK && volumeInfo && volumeInfo->fat && volumeInfo->fat->IsLoaded())
    rc = UpdateSavedBootSectors();
  if (rc == ZK_OK) rc = FlushDisk();
  return rc;
}

// Reads the number from the disk, not from volumeInfo; 0 also stands for a failed read.
u32 FAT_FILESYSTEM::GetSerialNumber() {
  u8 b[FAT_SECTOR_BYTES];
  if (zkLogRead(static_cast<u32>(handle), 0, b, 1) != ZK_OK) return 0;
  // Before the volume is parsed, a zero 16-bit sectors-per-FAT field tells FAT32 from FAT12/16 and
  // so selects the offset.
  bool is32 = volumeInfo ? volumeInfo->fatType == FAT_TYPE_32 : Le16(b + 0x16) == 0;
  return Le32(b + (is32 ? 0x43 : 0x27));
}

ZKSTATUS FAT_FILESYSTEM::SetSerialNumber(u32 serial) {
  if (!volumeInfo) {
    ZKSTATUS rc = InitBoot(nullptr);
    if (rc != ZK_OK) return rc;
  }
  // Zero cannot be stored as a number: WriteBootSector would read it as unknown and bring back the
  // old one.
  if (serial == 0) serial = GenerateSerialNumber();
  volumeInfo->serialNumber = serial;
  if (pi) pi->Serial = serial;
  ZKSTATUS rc = WriteBootSector(false);
  if (rc == ZK_OK) rc = FlushDisk();
  return rc;
}

ZKSTATUS FAT_FILESYSTEM::SetGeometry(u32 heads, u32 sectorsPerTrack) {
  if (!pi || !pi->Disk) return ZK_BAD_PARAMETER;
  DISK_INFO* di = pi->Disk;
  if (heads == di->Heads && sectorsPerTrack == di->SectorsPerTrack) return ZK_OK;
  if (!volumeInfo) {
    ZKSTATUS rc = InitBoot(nullptr);
    if (rc != ZK_OK) return rc;
  }
  // DISK_INFO has to change first, because FillBootSector takes heads and sectors per track from
  // there. A later write error does not undo it.
  di->Heads = static_cast<u16>(heads);
  di->SectorsPerTrack = static_cast<u16>(sectorsPerTrack);
  ZKSTATUS rc = WriteBootSector(false);
  if (rc == ZK_OK) rc = FlushDisk();
  if (rc != ZK_OK) return rc;
  u8 b[FAT_SECTOR_BYTES];
  // Reads the finished sector back, so the saved copy gets exactly what the disk now holds.
  rc = zkLogRead(static_cast<u32>(handle), 0, b, 1);
  if (rc != ZK_OK) return rc;
  // Only an existing copy is rewritten: opening for writing must not make one.
  for (const char* path : {"\\$WIN_NT$.~BT\\BOOTSECT.DAT", "\\CMDCONS\\BOOTSECT.DAT"}) {
    FILE_BASE* f = nullptr;
    // A path that cannot be opened is passed over. The first one that opens is the only one
    // rewritten, as the loop returns after it.
    if (zkFileOpen(&f, path, FILE_OPEN_READWRITE, pi, nullptr, 0) != ZK_OK || !f) continue;
    u32 written = 0;
    rc = zkFileWrite(f, b, FAT_SECTOR_BYTES, &written);
    // The file is closed even after a failed write, and the write's error takes precedence over
    // the close's.
    ZKSTATUS rcClose = zkFileClose(f, 1, nullptr);
    return rc != ZK_OK ? rc : rcClose;
  }
  return ZK_OK;
}

bool FAT_FILESYSTEM::IsDataStartAligned(u32 unit) const {
  if (!volumeInfo || unit == 0) return false;
  return volumeInfo->FirstDataSect() % unit == 0;
}

ZKSTATUS FAT_FILESYSTEM::AlignDataStart(u32 unit) {
  if (!volumeInfo || unit == 0) return ZK_BAD_PARAMETER;
  if (IsDataStartAligned(unit)) return ZK_OK;
  // The step the shift adds is a multiple of 64 sectors, so it keeps the boundary.
  const u32 shift = unit - volumeInfo->FirstDataSect() % unit;
  return AlignFatDataArea(shift, volumeInfo->sectorsPerCluster);
}

u32 FAT_FILESYSTEM::DirEntriesPerCluster() const { return clusterBytes / 32; }

// Combines the scan's counters in stats with the cluster counts of the FAT. Without volumeInfo the
// FAT figures stay 0 from the memset.
void FAT_FILESYSTEM::GetStatistics(FAT_STATISTICS* r) const {
  if (!r) return;
  std::memset(r, 0, sizeof *r);
  // A 64-bit factor makes the byte totals below 64-bit products, so volumes over 4 GiB do not
  // wrap.
  const u64 cb = clusterBytes;
  r->fileBytes = stats.fileClusters * cb;
  r->dirBytes = stats.dirClusters * cb;
  r->slackBytes = stats.slackBytes;
  if (volumeInfo) {
    r->usedClusters = volumeInfo->GetUsedClusterCount();
    r->freeClusters = volumeInfo->GetFreeClusterCount();
    r->badClusters = volumeInfo->GetBadClusterCount();
    r->clusterCount = volumeInfo->clusterCount;
  }
  r->usedBytes = r->usedClusters * cb;
  r->freeBytes = r->freeClusters * cb;
  r->badBytes = r->badClusters * cb;
  r->allBytes = r->clusterCount * cb;
  r->files = stats.files;
  r->hiddenFiles = stats.hiddenFiles;
  r->dirs = stats.dirs;
  r->hiddenDirs = stats.hiddenDirs;
  r->eaFileSize = stats.eaFileSize;
  for (u32 i = 0; i < 5; ++i) r->tree[i] = stats.tree[i] * (i == 2 ? 32 : 1);
}

// type3CSet follows the type byte only when the change succeeded, so FlushFat tries again after a
// failure.
ZKSTATUS FAT_FILESYSTEM::SetFlexType() {
  if (!pi) return ZK_BAD_PARAMETER;
  ZKSTATUS rc = SetPartitionType(pi, kTypeRecovery, PK_RECOVERY);
  if (rc == ZK_OK) type3CSet = 1;
  return rc;
}

// Works out the type byte from the cluster count, size and position of the volume, since pi->Type
// may be 0x3C at that moment and tell nothing.
ZKSTATUS FAT_FILESYSTEM::ProperFatType(u8* type, u8* kind) {
  if (!pi || !volumeInfo) return ZK_BAD_PARAMETER;
  // Logical partitions count as within reach wherever they lie; others must end at or before
  // Sects1024.
  bool withinReach = IsLogicalPartition(pi) ||
                     (pi->Disk && static_cast<u64>(pi->StartSect) + pi->NumSects <= pi->Disk->Sects1024);
  *kind = PK_FAT;
  *type = FatPartitionTypeByte(volumeInfo->clusterCount, volumeInfo->totalSectors, withinReach, kind);
  ZKSTATUS rc = MatchHiddenState(pi, type);
  if (rc != ZK_OK) return rc;
  // These two types are kept as they are, whatever the calculation gave.
  if (pi->Type == 0x12 || pi->Type == 0xDE) *type = pi->Type;
  return ZK_OK;
}

// Undoes SetFlexType. It needs volumeInfo, from which ProperFatType derives the type, and clears
// type3CSet only after the new type byte has been set.
ZKSTATUS FAT_FILESYSTEM::RestoreFatType() {
  u8 type = 0, kind = 0;
  ZKSTATUS rc = ProperFatType(&type, &kind);
  if (rc != ZK_OK) return rc;
  rc = SetPartitionType(pi, type, kind);
  if (rc == ZK_OK) type3CSet = 0;
  return rc;
}
