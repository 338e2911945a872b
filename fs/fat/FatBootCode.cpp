// FAT_FILESYSTEM: the built-in boot code (install, refresh, loader recognition),
// the boot-sector backup file BOOTSECT.F16 and the saved boot-sector files of
// other loaders that follow the volume's BPB.
#include <cstring>
#include <new>

#include "engine/core/DbgMgr.h"
#include "engine/core/LeBytes.h"
#include "engine/disk/LogIO.h"
#include "fs/fat/FatBootImages.h"
#include "fs/fat/FatFs.h"
#include "fs/fat/FatNamespace.h"
#include "fs/fat/FatOpenFile.h"

namespace {

// Puts boot code and boot sectors on a FAT volume, from built-in images, a caller's image or the
// backup file. The loader is recognised by its 11-byte file name inside the sector, and that
// choice selects the image. Sectors are assembled in memory, passed through FillBootSector and
// only then written, straight to the volume. InstallBootCode and RefreshBootCode first ask
// BootAreaRefusal whether the sectors they would overlay are free for it. Methods that write
// sectors directly return a pending writeFault before doing anything else.
constexpr u32 kSector = FAT_SECTOR_BYTES;
constexpr u32 kFat32BootSectors = 3;
constexpr u32 kContinuationSector = 12;
constexpr u8 kBootSectFileAttributes = 0x27;   // read-only, hidden, system, archive
constexpr const char* kBootSectFile = "\\BOOTSECT.F16";
// Directory form, blanks included: 8 name and 3 extension characters without a dot. HoldsName
// compares exactly 11 bytes, so the padding must stay.
constexpr const char* kNtldrName = "NTLDR      ";
constexpr const char* kIoSysName = "IO      SYS";
constexpr u32 kFsInfoLead = 0x41615252;
constexpr u32 kFsInfoStruct = 0x61417272;

// The callers pass the list lengths as plain numbers, 5 here and 3 for kSaved32; a changed list
// needs its count changed there too.
const char* const kSaved16[] = {"\\os2\\system\\boot.os2", "\\os2\\system\\boot.dos",
                                "\\$win_nt$.~bt\\bootsect.dat", "\\bootsect.dos",
                                "\\bootsect.w40"};
const char* const kSaved32[] = {"\\$win_nt$.~bt\\bootsect.dat", "\\bootsect.dos",
                                "\\bootsect.w40"};

bool HoldsName(const u8* sector, const char* name) {
  for (u32 at = 0; at + 11 < kSector; ++at)
    if (std::memcmp(sector + at, name, 11) == 0) return true;
  return false;
}

// Both FSInfo signatures must match before the 8 bytes at offset 488, the free count and the
// next-free hint, are taken over from a sector.
bool IsFsInfo(const u8* p) { return Le32(p) == kFsInfoLead && Le32(p + 484) == kFsInfoStruct; }

// The images of one loader type: FAT12/16 one sector, FAT32 three, and for NTLDR
// the continuation sector that goes to sector 12.
struct BOOT_IMAGES {
  const u8* fat16;
  const u8* fat32;
  // Null for IO.SYS and for a caller's own image; InstallBootCode then leaves sector 12 alone.
  const u8* continuation;
};

// Loader type 1 is IO.SYS and 3 is NTLDR. Any other type returns false and leaves out unset, so
// the result must be checked before out is used.
bool ImagesOf(u32 loaderType, BOOT_IMAGES* out) {
  if (loaderType == 1) {
    *out = {FAT_BOOT_FAT16_IOSYS, FAT_BOOT_FAT32_IOSYS, nullptr};
    return true;
  }
  if (loaderType == 3) {
    *out = {FAT_BOOT_FAT16_NTLDR, FAT_BOOT_FAT32_NTLDR,
            FAT_BOOT_FAT32_NTLDR + kFat32BootSectors * kSector};
    return true;
  }
  return false;
}

}  // namespace

// Copies the raw image without FillBootSector. The buffer must hold 1536 bytes on FAT32 and 512
// otherwise; the NTLDR continuation is not included.
ZKSTATUS FAT_FILESYSTEM::GetBootCode(u8* buffer, u32 loaderType) {
  if (!buffer) {
    DbgPrintf("GetBootCode: NULL buffer passed in.\n");
    return ZK_BAD_PARAMETER;
  }
  BOOT_IMAGES images;
  if (!ImagesOf(loaderType, &images)) {
    DbgPrintf("InserBootCode: Invalid osBootType %08X\n", loaderType);
    return ZK_BAD_PARAMETER;
  }
  if (!volumeInfo) return ZK_BAD_PARAMETER;
  if (volumeInfo->fatType == FAT_TYPE_32)
    std::memcpy(buffer, images.fat32, kFat32BootSectors * kSector);
  else
    std::memcpy(buffer, images.fat16, kSector);
  return ZK_OK;
}

namespace {

// Sector 0 into buffer when no sector is given; null when it cannot be read.
const u8* SectorOrBoot(FAT_FILESYSTEM* fs, const u8* sector, u8* buffer) {
  if (sector) return sector;
  return zkLogRead(static_cast<u32>(fs->handle), 0, buffer, 1) == ZK_OK ? buffer : nullptr;
}

}  // namespace

// Returns the loader type that ImagesOf takes, or 0 when neither name is found or sector 0 cannot
// be read.
u32 FAT_FILESYSTEM::DetectBootLoader(const u8* sector) {
  u8 own[kSector];
  const u8* s = SectorOrBoot(this, sector, own);
  if (!s) return 0;
  if (HoldsName(s, kNtldrName)) return 3;
  return HoldsName(s, kIoSysName) ? 1 : 0;
}

bool FAT_FILESYSTEM::HasNtldrBootCode(const u8* sector) {
  u8 own[kSector];
  const u8* s = SectorOrBoot(this, sector, own);
  return s && HoldsName(s, kNtldrName);
}

bool FAT_FILESYSTEM::HasIoSysBootCode(const u8* sector) {
  u8 own[kSector];
  const u8* s = SectorOrBoot(this, sector, own);
  return s && HoldsName(s, kIoSysName);
}

// A sector 0 that cannot be read counts as unknown code, so false does not prove that other code
// is there.
bool FAT_FILESYSTEM::HasKnownBootCode(const u8* sector) {
  u8 own[kSector];
  const u8* s = SectorOrBoot(this, sector, own);
  return s && (HoldsName(s, kNtldrName) || HoldsName(s, kIoSysName));
}

namespace {

// The boot code is written only where it overlays nothing but the boot area: 512-
// byte sectors, and on FAT32 the FSInfo at sector 1, the backup boot sector and
// the FAT beyond the sectors written (0-2, and 12 for the continuation).
const char* BootAreaRefusal(const FAT_VOLUME_INFO* v, bool continuation) {
  if (v->bytesPerSector != kSector) return "sectors are not 512 bytes";
  if (v->fatType != FAT_TYPE_32) return nullptr;
  const u32 last = continuation ? kContinuationSector : kFat32BootSectors - 1;
  // With a continuation the last sector written is 12, so a FAT starting at sector 12 is refused
  // and one at 13 passes.
  if (v->firstFatSector <= last) return "too few reserved sectors";
  if (v->fsInfoSector != 1) return "the FSInfo sector is not sector 1";
  const u32 b = v->backupBootSector;
  // A backup position of 0 means there is none. The backup is taken as three sectors long: at 10
  // it covers 10 to 12 and clashes with the continuation, while at 9 it ends at 11 and passes.
  if (b != 0 && (b < kFat32BootSectors ||
                 (continuation && b <= kContinuationSector && b + kFat32BootSectors > kContinuationSector)))
    return "the backup boot sector lies in the boot area";
  return nullptr;
}

}  // namespace

// A caller's image takes precedence over loaderType and serves for either FAT size, so on FAT32 it
// must be three whole sectors.
ZKSTATUS FAT_FILESYSTEM::InstallBootCode(u32 loaderType, const u8* image) {
  FAT_VOLUME_INFO* v = volumeInfo;
  if (!v) return ZK_BAD_PARAMETER;
  BOOT_IMAGES images{image, image, nullptr};
  // An unknown loader type without an image is no error: nothing is written.
  if (!image && !ImagesOf(loaderType, &images)) return ZK_OK;
  if (writeFault) return writeFault;
  const bool is32 = v->fatType == FAT_TYPE_32;
  if (const char* why = BootAreaRefusal(v, images.continuation != nullptr)) {
    DbgPrintf("FAT_FILESYSTEM::InstallBootCode - not written: %s\n", why);
    return ZK_NOT_SUPPORTED;
  }
  const u32 h = static_cast<u32>(handle);
  u8 buf[kFat32BootSectors * kSector];
  if (!is32) {
    std::memcpy(buf, images.fat16, kSector);
    ZKSTATUS rc = FillBootSector(buf);
    if (rc != ZK_OK) return rc;
    return zkLogWrite(h, 0, buf, 1);
  }
  std::memcpy(buf, images.fat32, sizeof buf);
  ZKSTATUS rc = FillBootSector(buf);
  // The free count and next-free hint are the volume's, not the image's.
  u8 info[kSector];
  // BootAreaRefusal has made sure that FSInfo is sector 1, so the second sector of buf is the one
  // that will replace it. If the sector on disk is unreadable or lacks the signatures, both values
  // are worked out from the volume's cluster counts instead.
  if (rc == ZK_OK && zkLogRead(h, v->fsInfoSector, info, 1) == ZK_OK && IsFsInfo(info)) {
    std::memcpy(buf + kSector + 488, info + 488, 8);
  } else if (rc == ZK_OK) {
    const u32 used = v->GetUsedClusterCount();
    Put32(buf + kSector + 488, v->clusterCount > used ? v->clusterCount - used : 0);
    Put32(buf + kSector + 492, v->FirstFreeCluster());
  }
  if (rc == ZK_OK) rc = zkLogWrite(h, 0, buf, kFat32BootSectors);
  if (rc == ZK_OK && images.continuation)
    rc = zkLogWrite(h, kContinuationSector, images.continuation, 1);
  // The backup keeps the code it had: later boot-sector writes leave it alone.
  backupMatches = false;
  return rc;
}

ZKSTATUS FAT_FILESYSTEM::WriteBootCode(bool nt) { return InstallBootCode(nt ? 3 : 1); }

// Works on the caller's buffer only and writes nothing to disk. Code of an unrecognised loader is
// left unchanged and reported as ZK_OK. The sectors argument matters on FAT32 alone, where 0 or
// more than 3 means 3; b must hold that many sectors.
ZKSTATUS FAT_FILESYSTEM::ReplaceBootCode(u8* b, bool useBackup, u32 sectors) {
  FAT_VOLUME_INFO* v = volumeInfo;
  if (!b || !v) return ZK_BAD_PARAMETER;
  BOOT_IMAGES images;
  if (HoldsName(b, kIoSysName))
    ImagesOf(1, &images);
  else if (HoldsName(b, kNtldrName))
    ImagesOf(3, &images);
  else
    return ZK_OK;
  if (v->fatType == FAT_TYPE_32) {
    // A saved copy is one sector: only the boot sector is replaced there.
    const u32 n = sectors == 0 || sectors > kFat32BootSectors ? kFat32BootSectors : sectors;
    u8 counts[8];
    // The test on n comes first because a one-sector buffer has no second sector to look at.
    const bool keep = n > 1 && IsFsInfo(b + kSector);
    if (keep) std::memcpy(counts, b + kSector + 488, sizeof counts);
    std::memcpy(b, images.fat32, n * kSector);
    if (keep) std::memcpy(b + kSector + 488, counts, sizeof counts);
    return FillBootSector(b);
  }
  const u8* code = images.fat16;
  u8 saved[kSector];
  if (useBackup) {
    // A missing BOOTSECT.F16 falls back to the built-in image, but any other read error is
    // returned so that a failing volume is not written on a guess.
    ZKSTATUS rc = ReadBootSectFile(saved);
    if (rc == ZK_OK) {
      // The backup is used only if it names the same loader as b; otherwise its code would start a
      // different system.
      if (HoldsName(saved, HoldsName(b, kIoSysName) ? kIoSysName : kNtldrName)) code = saved;
    } else if (rc != ZK_FILE_NOT_FOUND) {
      return rc;
    }
  }
  std::memcpy(b, code, kSector);
  return FillBootSector(b);
}

// Renews boot code already on the volume and keeps its loader. On FAT12 and FAT16 a matching
// BOOTSECT.F16 is preferred to the built-in image.
ZKSTATUS FAT_FILESYSTEM::RefreshBootCode() {
  FAT_VOLUME_INFO* v = volumeInfo;
  if (!v) return ZK_BAD_PARAMETER;
  if (writeFault) return writeFault;
  const bool is32 = v->fatType == FAT_TYPE_32;
  const u32 n = is32 ? kFat32BootSectors : 1;
  const u32 h = static_cast<u32>(handle);
  u8 buf[kFat32BootSectors * kSector];
  ZKSTATUS rc = zkLogRead(h, 0, buf, n);
  if (rc != ZK_OK) return rc;
  if (!HasKnownBootCode(buf)) return ZK_OK;   // other boot code stays as it is
  // One of the two names is known to be present, so no IO.SYS means NTLDR. IO.SYS is tested first,
  // as in ReplaceBootCode, so that the area check fits the image chosen there.
  const bool nt = !HoldsName(buf, kIoSysName);
  if (const char* why = BootAreaRefusal(v, is32 && nt)) {
    DbgPrintf("FAT_FILESYSTEM::RefreshBootCode - not written: %s\n", why);
    return ZK_NOT_SUPPORTED;
  }
  rc = ReplaceBootCode(buf, true, n);
  if (rc == ZK_OK) rc = zkLogWrite(h, 0, buf, n);
  if (rc == ZK_OK && is32) {
    backupMatches = false;
    BOOT_IMAGES images;
    // The name is looked for in the replaced buffer, so the continuation goes out only with a boot
    // sector that names NTLDR.
    if (HoldsName(buf, kNtldrName) && ImagesOf(3, &images))
      rc = zkLogWrite(h, kContinuationSector, images.continuation, 1);
  }
  return rc;
}

ZKSTATUS FAT_FILESYSTEM::WriteBootSectFile(const u8* sector) {
  if (!sector || !volumeInfo) return ZK_BAD_PARAMETER;
  ZKSTATUS rc = fatfs::CreateFile(this, kBootSectFile, kBootSectFileAttributes);
  // An existing backup file is fine: it is opened and written from its start.
  if (rc != ZK_OK && rc != ZK_FILE_EXISTS) {
    DbgPrintf("Unable to create or open backup boot sector file\r\n");
    return rc;
  }
  FAT_OPEN_FILE* f = nullptr;
  rc = fatfs::OpenFile(this, kBootSectFile, &f, 0);
  if (rc != ZK_OK || !f) {
    DbgPrintf("Unable to create or open backup boot sector file\r\n");
    return rc != ZK_OK ? rc : ZK_FILE_NOT_FOUND;
  }
  rc = fatfs::Write(this, f, sector, volumeInfo->bytesPerSector);
  // The flush runs even after a failed write, and the handle is deleted either way. The write's
  // error takes precedence over the flush's.
  ZKSTATUS flushed = f->Flush();
  delete f;
  return rc != ZK_OK ? rc : flushed;
}

ZKSTATUS FAT_FILESYSTEM::BackupBootSector() {
  u8 b[kSector];
  ZKSTATUS rc = zkLogRead(static_cast<u32>(handle), 0, b, 1);
  return rc != ZK_OK ? rc : WriteBootSectFile(b);
}

// The buffer must hold 512 bytes. ReplaceBootCode relies on ZK_FILE_NOT_FOUND coming back
// unchanged to tell a missing backup from a failed read.
ZKSTATUS FAT_FILESYSTEM::ReadBootSectFile(u8* buffer) {
  if (!buffer || !volumeInfo) return ZK_BAD_PARAMETER;
  FAT_OPEN_FILE* f = nullptr;
  ZKSTATUS rc = fatfs::OpenFile(this, kBootSectFile, &f, 0);
  if (rc != ZK_OK || !f) {
    DbgPrintf("Unable to create or open backup boot sector file\r\n");
    return rc != ZK_OK ? rc : ZK_FILE_NOT_FOUND;
  }
  rc = fatfs::Read(this, f, buffer, kSector);
  delete f;
  return rc;
}

ZKSTATUS FAT_FILESYSTEM::RestoreBootSectorFromFile() {
  if (!volumeInfo) return ZK_BAD_PARAMETER;
  if (writeFault) return writeFault;
  FAT_OPEN_FILE* f = nullptr;
  ZKSTATUS rc = fatfs::OpenFile(this, kBootSectFile, &f, 0);
  if (rc != ZK_OK || !f) {
    DbgPrintf("Unable to open backup boot sector file\r\n");
    return rc != ZK_OK ? rc : ZK_FILE_NOT_FOUND;
  }
  u8 b[kSector];
  rc = fatfs::Read(this, f, b, kSector);
  delete f;
  // The saved sector goes through FillBootSector before it replaces sector 0; if the read or the
  // fill fails, the disk is not touched.
  if (rc == ZK_OK) rc = FillBootSector(b);
  if (rc == ZK_OK) rc = zkLogWrite(static_cast<u32>(handle), 0, b, 1);
  return rc;
}

namespace {

// Each saved boot-sector file of the list that exists and holds a whole sector:
// its sector through edit, then back to the first sector of its start cluster.
template <typename Edit>
ZKSTATUS RewriteSavedFiles(FAT_FILESYSTEM* fs, const char* const* names, u32 count, Edit edit) {
  u8* b = new (std::nothrow) u8[kSector];
  if (!b) return ZK_NO_MEMORY;
  ZKSTATUS rc = ZK_OK;
  for (u32 i = 0; i < count && rc == ZK_OK; ++i) {
    FAT_OPEN_FILE* f = nullptr;
    rc = fatfs::OpenFile(fs, names[i], &f, 0);
    // A missing file is normal and skipped; any other failure ends the loop, leaving files already
    // rewritten as they are.
    if (rc == ZK_FILE_NOT_FOUND) {
      rc = ZK_OK;
      continue;
    }
    if (rc != ZK_OK) break;
    rc = fatfs::Read(fs, f, b, kSector);
    if (rc == ZK_OUT_OF_RANGE) {
      rc = ZK_OK;   // shorter than a sector
    } else if (rc == ZK_OK) {
      rc = edit(b);
      // Writes the sector directly on the volume, not through the file layer. The open file
      // supplies the position, so it is deleted only afterwards.
      if (rc == ZK_OK) rc = zkLogWrite(static_cast<u32>(fs->handle), fs->GetOpenFileFirstSector(f), b, 1);
    }
    delete f;
  }
  delete[] b;
  return rc;
}

}  // namespace

// Only FillBootSector is applied here; replacing the boot code itself is left to
// UpdateSavedBootCode.
ZKSTATUS FAT_FILESYSTEM::UpdateSavedBootSectors() {
  if (!volumeInfo) return ZK_BAD_PARAMETER;
  if (writeFault) return writeFault;
  const bool is32 = volumeInfo->fatType == FAT_TYPE_32;
  return RewriteSavedFiles(this, is32 ? kSaved32 : kSaved16, is32 ? 3 : 5,
                           [this](u8* b) { return FillBootSector(b); });
}

// Uses the three-name list on each FAT type. One sector is passed because the shared buffer holds
// no more, and a file with an unrecognised loader is written back as it was read.
ZKSTATUS FAT_FILESYSTEM::UpdateSavedBootCode() {
  if (!volumeInfo) return ZK_BAD_PARAMETER;
  if (writeFault) return writeFault;
  return RewriteSavedFiles(this, kSaved32, 3, [this](u8* b) { return ReplaceBootCode(b, false, 1); });
}
