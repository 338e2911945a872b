// FAT_FILESYSTEM::Format: a new, empty FAT12/16 or FAT32 file system over the whole
// partition, and the default cluster sizes it takes.
#include "fs/fat/FatFormat.h"

#include <cstring>
#include <new>

#include "engine/core/DateTime.h"
#include "engine/core/DbgMgr.h"
#include "engine/core/Engine.h"
#include "engine/core/LeBytes.h"
#include "engine/core/Options.h"
#include "engine/core/Switches.h"
#include "engine/disk/Disk.h"
#include "engine/disk/LogIO.h"
#include "engine/disk/PI.h"
#include "engine/disk/PtEdit.h"
#include "engine/fsbase/BadSect.h"
#include "engine/windows/OsGates.h"
#include "fs/fat/FatCalc.h"
#include "fs/fat/FatFs.h"
#include "fs/fat/FatProgressScope.h"
#include "engine/core/MessageIds.h"

namespace {

constexpr u32 kAfterFormat = 3;
constexpr u32 kFsInfoLead = 0x41615252;    // "RRaA"
constexpr u32 kFsInfoStruct = 0x61417272;  // "rrAa"
constexpr u32 kTrailSig = 0xAA550000;
// The surface test records every bad sector; the FAT takes them as bad clusters.
constexpr u32 kNoBadLimit = 0xFFFFFFFF;

struct SizeStep {
  u32 upTo;
  u32 sectorsPerCluster;
};

constexpr SizeStep kFat16Sizes[] = {
    {32737, 8}, {262096, 4}, {524192, 8}, {1048384, 16}, {2096768, 32}, {4193536, 64},
};
constexpr u32 kFat16Most = 8387072;   // 128 sectors per cluster up to here

constexpr SizeStep kFat32Sizes[] = {
    {2095104, 1}, {4192256, 2}, {8386560, 4}, {16775168, 8}, {33552384, 16}, {67106816, 32},
};

// The partition's sectors, with the following members of a spanned set.
u64 FormatSectors(const PART_INFO* pi) {
  u64 n = pi->NumSects;
  if (pi->MemberFlags & PIM_SET_MEMBER)
    for (const PART_INFO* m = pi->NextMember; m && m != pi; m = m->NextMember) n += m->NumSects;
  return n;
}

bool IsSetMember(const PART_INFO* pi) { return (pi->MemberFlags & PIM_SET_MEMBER) != 0; }

bool Locked(const PART_INFO* pi) {
  const PART_INFO* first = IsSetMember(pi) && pi->FirstMember ? pi->FirstMember : pi;
  return (first->Flags & PI_LOG_LOCKED) || (first->LockBits & 1);
}

ZKSTATUS Exit(ZKSTATUS rc, int line) {
  if (rc != ZK_OK) DbgPrintf("Exiting. File=\"%s\" Line=%d\n", "FatFormat", line);
  return rc;
}

void PutFsInfo(u8* s) {
  std::memset(s, 0, FAT_SECTOR_BYTES);
  Put32(s, kFsInfoLead);
  Put32(s + 484, kFsInfoStruct);
  Put32(s + 488, 0xFFFFFFFF);
  Put32(s + 492, 0xFFFFFFFF);
  Put32(s + 508, kTrailSig);
}

}  // namespace

ZKSTATUS DefaultFat16ClusterSize(u32 sectors, u32* spc, bool allow64K) {
  if (!spc) return ZK_BAD_PARAMETER;
  for (const SizeStep& s : kFat16Sizes)
    if (sectors <= s.upTo) {
      *spc = s.sectorsPerCluster;
      return ZK_OK;
    }
  if (sectors > kFat16Most) return ZK_INVALID_FAT_PARAMETERS;
  if (!allow64K && !(g_EnginePreferences && g_EnginePreferences->Allow64KClusters()))
    return ZK_FATFMT_64K_NOT_ALLOWED;
  *spc = 128;
  return ZK_OK;
}

ZKSTATUS DefaultFat32ClusterSize(u32 sectors, u32* spc) {
  if (!spc) return ZK_BAD_PARAMETER;
  u32 value = 64;
  for (const SizeStep& s : kFat32Sizes)
    if (sectors <= s.upTo) {
      value = s.sectorsPerCluster;
      break;
    }
  if (value > 8 && SwIsSet(SW_F4K)) value = 8;
  *spc = value;
  return ZK_OK;
}

ZKSTATUS DefaultClusterSize(u8 fatType, u32 sectors, u32* spc) {
  return fatType == FAT_TYPE_32 ? DefaultFat32ClusterSize(sectors, spc)
                                : DefaultFat16ClusterSize(sectors, spc);
}

namespace {

bool FatLabelAcceptable(const char* label) {
  if (!label) return true;
  if (std::strlen(label) > FAT_LABEL_CHARS) return false;
  char text[FAT_LABEL_CHARS + 1] = {};
  std::strncpy(text, label, FAT_LABEL_CHARS);
  for (size_t n = std::strlen(text); n > 0 && text[n - 1] == ' '; --n) text[n - 1] = '\0';
  for (const char* p = text; *p; ++p)
    if (FatIsBadLabelChar(static_cast<u8>(*p))) return false;
  return true;
}

// The steps of Format on fs; the caller un-initialises the object after a failure.
ZKSTATUS FormatVolume(FAT_FILESYSTEM* fs, const char* label, u32 surfaceTest, u32 kind,
                      Progress* progress) {
  PART_INFO* pi = fs->pi;
  if (!pi || fs->handle < 0) return Exit(ZK_BAD_PARAMETER, __LINE__);
  if (!progress) return Exit(ZK_NO_MEMORY, __LINE__);
  // The label is judged before anything is laid down: a refusal at its step would
  // leave a volume labelled as nobody asked.
  if (!FatLabelAcceptable(label)) return Exit(ZK_BAD_PARAMETER, __LINE__);
  const bool fat32 = kind == PK_FAT32;
  const u64 all = FormatSectors(pi);
  if (all > 0xFFFFFFFFull) return Exit(ZK_INVALID_FAT_PARAMETERS, __LINE__);
  const u32 sectors = static_cast<u32>(all);

  u32 spc = 0;
  ZKSTATUS rc = fat32 ? DefaultFat32ClusterSize(sectors, &spc) : DefaultFat16ClusterSize(sectors, &spc);
  if (rc != ZK_OK) return Exit(rc, __LINE__);
  const u32 rootEntries = fat32 ? 0 : 512;

  (void)fs->UnInit();  // always ZK_OK: drops the old volume
  FAT_VOLUME_INFO* info = new (std::nothrow) FAT_VOLUME_INFO();
  if (!info) return Exit(ZK_NO_MEMORY, __LINE__);
  rc = info->CalcLayout(1, FAT_SECTOR_BYTES, sectors, spc, 0, 2, rootEntries, fat32, true);
  if (rc != ZK_OK) {
    delete info;
    return Exit(rc, __LINE__);
  }
  rc = fs->SetVolumeInfo(info);
  if (rc != ZK_OK) return Exit(rc, __LINE__);
  FAT_VOLUME_INFO* v = fs->volumeInfo;
  // The volume laid here is the one written: nothing of the old one refuses it.
  fs->writeFault = ZK_OK;
  fs->copiesCompared = true;
  fs->dirsMisplaced = false;
  fs->noEaFile = 0;

  progress->SetTextById(MSG_CREATING_STRUCTURES);
  (void)progress->SetPercent(0);  // progress only: the format takes no cancel
  if (!Locked(pi)) return Exit(ZK_LOCK_VIOLATION, __LINE__);

  v->fat = new (std::nothrow) FAT_BLOCKS(v->fatType, v->clusterCount + 2);
  if (!v->fat || !v->fat->IsUsable() || v->fat->MakeEmpty(false) != ZK_OK)
    return Exit(ZK_NO_MEMORY, __LINE__);
  v->SetNextCluster(0, FAT_END_OF_CHAIN);
  v->SetNextCluster(1, 0xFFFFFFFF);
  const u32 h = static_cast<u32>(fs->handle);

  if (surfaceTest == 1) {
    progress->SetRange(0, 95);
    BAD_SECT_LIST bad;
    rc = bad.TestSects(h, 0, v->totalSectors, MSG_CHECKING_BAD_SECTORS, kNoBadLimit);
    if (rc == ZK_OK) rc = fs->AddBadSectors(&bad);
    if (rc != ZK_OK) return Exit(rc, __LINE__);
    progress->SetRange(95, 100);
    (void)progress->SetPercent(100);
    progress->SetRange(0, 100);
  }

  // The reserved area after the boot sector, laid in memory and written at once.
  const u32 reserved = v->firstFatSector;
  const u32 rootSectors = fat32 ? 0 : v->RootDirSectors();
  u32 zeroSectors = fs->clusterBytes / FAT_SECTOR_BYTES;
  if (zeroSectors < rootSectors) zeroSectors = rootSectors;
  if (zeroSectors < reserved) zeroSectors = reserved;
  if (zeroSectors == 0) zeroSectors = 1;
  u8* zero = new (std::nothrow) u8[static_cast<size_t>(zeroSectors) * FAT_SECTOR_BYTES]();
  if (!zero) return Exit(ZK_NO_MEMORY, __LINE__);
  if (reserved > 1) {
    for (u32 s = 1; s < reserved && s < 6; ++s) Put16(zero + (s - 1) * FAT_SECTOR_BYTES + 510, 0xAA55);
    if (fat32) {
      // FSInfo and its backup are laid now, so that the boot-sector write fills in
      // their counts; the backup boot sector follows the primary from the start.
      if (v->fsInfoSector >= 1 && v->fsInfoSector < reserved) PutFsInfo(zero + (v->fsInfoSector - 1) * FAT_SECTOR_BYTES);
      const u32 copy = static_cast<u32>(v->backupBootSector) + v->fsInfoSector;
      if (v->backupBootSector != 0 && copy < reserved) PutFsInfo(zero + (copy - 1) * FAT_SECTOR_BYTES);
      fs->backupMatches = true;
    }
    rc = zkLogWrite(h, 1, zero, reserved - 1);
    std::memset(zero, 0, static_cast<size_t>(reserved - 1) * FAT_SECTOR_BYTES);
  }

  if (rc == ZK_OK && fat32) {
    v->rootCluster = v->FindFreeCluster(2);
    if (v->rootCluster == 0) rc = ZK_LIMITS;
    if (rc == ZK_OK) {
      v->SetNextCluster(v->rootCluster, FAT_END_OF_CHAIN, true);
      std::memset(zero, 0, fs->clusterBytes);
      rc = fs->WriteCluster(v->rootCluster, zero);
    }
  } else if (rc == ZK_OK && rootSectors) {
    rc = zkLogWrite(h, v->FirstRootSect(), zero, rootSectors);
  }
  delete[] zero;
  if (rc != ZK_OK) return Exit(rc, __LINE__);

  (void)progress->SetPercent(50);
  v->SetNextCluster(0, FAT_END_OF_CHAIN);
  v->SetNextCluster(1, 0xFFFFFFFF);
  // Every copy written straight: there is no older volume for the copies' order
  // and flushes to keep sound; the format flushes once, at its end.
  for (u32 i = 0; i < v->fatCount && rc == ZK_OK; ++i)
    rc = v->fat->WriteEntireFat(h, v->fatType, v->firstFatSector + i * v->sectorsPerFat, v->sectorsPerFat);
  if (rc != ZK_OK) return Exit(rc, __LINE__);
  (void)progress->SetPercent(80);

  v->serialNumber = GenerateSerialNumber();
  pi->Serial = v->serialNumber;

  if (!IsSetMember(pi)) {
    const bool withinReach = IsLogicalPartition(pi) ||
                             (pi->Disk && static_cast<u64>(pi->StartSect) + pi->NumSects <= pi->Disk->Sects1024);
    u8 type;
    if (fat32)
      type = withinReach ? 0x0B : 0x0C;
    else if (v->clusterCount + 2 <= 4086)
      type = withinReach ? 0x01 : 0x0E;
    else if (v->totalSectors < 65536)
      type = 0x04;
    else
      type = withinReach ? 0x06 : 0x0E;
    rc = MatchHiddenState(pi, &type);
    if (rc == ZK_OK) rc = SetPartitionType(pi, type, fat32 ? PK_FAT32 : PK_FAT);
    if (rc != ZK_OK) return Exit(rc, __LINE__);
  }

  (void)progress->SetPercent(83);
  // The boot sector's label field comes from the record until the label is set.
  std::memset(pi->Label, 0, sizeof pi->Label);
  rc = fs->WriteBootSector(true);
  // The boot sector keeps the hidden sectors it finds on the disk: a new one takes
  // the partition's.
  if (rc == ZK_OK) rc = fs->UpdateHiddenSectors();
  if (rc == ZK_OK && fat32 && static_cast<u32>(v->backupBootSector) + 2 < reserved) {
    // The backup's boot-code sector follows the one just written.
    u8 code[FAT_SECTOR_BYTES];
    rc = zkLogRead(h, 2, code, 1);
    if (rc == ZK_OK) rc = zkLogWrite(h, v->backupBootSector + 2, code, 1);
  }
  if (rc != ZK_OK) return Exit(rc, __LINE__);
  (void)progress->SetPercent(86);
  rc = fs->SetVolumeLabel(label);
  if (rc != ZK_OK) return Exit(rc, __LINE__);
  (void)progress->SetPercent(90);
  u32 letter = 0;
  rc = zkAfterPartitionChange(kAfterFormat, pi, &letter, pi->StartSect, pi->StartSect);
  if (rc != ZK_OK) return Exit(rc, __LINE__);

  (void)progress->SetPercent(95);
  BAD_SECT_LIST system;
  rc = system.TestSects(h, 0, v->FirstDataSect(), MSG_VERIFYING_DESTINATION, kNoBadLimit);
  if (rc == ZK_OK && system.GetCount() != 0) rc = ZK_FS_AREA;
  if (rc != ZK_OK) return Exit(rc, __LINE__);
  (void)progress->SetPercent(100);
  fs->initialised = 1;
  return ZK_OK;
}

}  // namespace

ZKSTATUS FAT_FILESYSTEM::Format(const char* label, u32 surfaceTest, u32 kind) {
  DbgPrintf("FAT_FILESYSTEM::Format ...\n");
  ZKSTATUS rc;
  {
    FAT_PROGRESS_SCOPE progress;
    rc = FormatVolume(this, label, surfaceTest, kind, progress.Get());
  }
  // The one flush of the format: the new volume is on the medium before it reports.
  if (rc == ZK_OK) rc = FlushDisk();
  if (rc != ZK_OK) (void)UnInit();  // always ZK_OK: drops the failed volume
  DbgPrintf("FAT_FILESYSTEM::Format complete (zkRet == %lu)\n", static_cast<u32>(rc));
  return rc;
}
