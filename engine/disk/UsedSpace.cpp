// Used and free space and volume labels: each partition kind asks its own file
// system.
#include "engine/disk/UsedSpace.h"

#include <cstring>

#include "engine/core/CodePage.h"
#include "engine/core/DbgMgr.h"
#include "engine/core/Options.h"
#include "engine/disk/LogIO.h"
#include "engine/disk/PI.h"
#include "engine/fsbase/FsFactory.h"
#include "fs/ext2/Ext2Services.h"
#include "fs/fat/FatFs.h"
#include "fs/fat/FatVolumeLabel.h"
#include "fs/netware/NetWareServices.h"
#include "fs/ntfs/NtfsServices.h"
#include "fs/swap/SwapServices.h"

namespace {

// Measures the used and free space of a partition and sets its volume label, choosing the
// file-system code by the record's Kind. Both main functions open the partition through the log
// layer first, let the file system do its work, copy the outcome into the PART_INFO record and
// close what they opened on one common way out. The usage code works with free sectors throughout
// and derives the used ones from the volume's size, sharing them out when the partition belongs to
// a spanned set.
constexpr u32 kHpfsLabelOffset = 43;

// Free sectors of a FAT volume from its FAT: everything the volume holds beyond
// its used clusters and the system area.
ZKSTATUS FatFreeSects(PART_INFO* pi, FILESYSTEM_BASE** fs, u32* freeSects) {
  // The file system is handed back through *fs even when a later step here fails; the caller
  // closes it.
  ZKSTATUS rc = OpenFileSystem(pi, fs, FS_MODE_SHARED, 0, nullptr);
  if (rc != ZK_OK) return rc;
  FAT_FILESYSTEM* fat = dynamic_cast<FAT_FILESYSTEM*>(*fs);
  if (!fat) return ZK_UNKNOWN_FS;
  rc = fat->InitIfNeeded();
  if (rc != ZK_OK) return rc;
  FAT_VOLUME_INFO* v = fat->volumeInfo;
  u64 system = v->FirstDataSect();
  u64 used = static_cast<u64>(v->GetUsedClusterCount()) * v->sectorsPerCluster;
  // With 1000 sectors in total, 100 before the data area and 200 in used clusters, 700 are free.
  // Counts that add up to more than the total give 0 instead of wrapping round.
  u64 total = v->totalSectors;
  *freeSects = total > system + used ? static_cast<u32>(total - system - used) : 0;
  return ZK_OK;
}

// Spreads a spanned set's used sectors over its members from pi on.
void SpreadOverMembers(PART_INFO* pi, u64 used) {
  // Members are filled in order: 150 used sectors over two members of 100 give the first 100 used
  // and 0 free, the second 50 used and 50 free. Members after the used part come out entirely
  // free.
  for (PART_INFO* m = pi; m; m = m->NextMember) {
    u64 share = used < m->NumSects ? used : m->NumSects;
    m->UsedSects = static_cast<u32>(share);
    m->FreeSects = m->NumSects - static_cast<u32>(share);
    used -= share;
  }
}

}  // namespace

ZKSTATUS zkUpdateUsedFreeSects(PART_INFO* pi, u32 knownFree) {
  if (!pi) return ZK_BAD_PARAMETER;
  u32 h = 0;
  ZKSTATUS rc = zkLogOpen(pi, &h);
  if (rc != ZK_OK) return rc;
  FILESYSTEM_BASE* fs = nullptr;
  u32 freeSects = 0;
  bool haveFree = false;
  switch (pi->Kind) {
    case PK_FAT:
    case PK_FAT32:
      // A known count saves opening the file system and reading its FAT, so fs stays null and
      // there is nothing to close.
      if (knownFree) {
        freeSects = knownFree;
      } else {
        rc = FatFreeSects(pi, &fs, &freeSects);
      }
      if (rc == ZK_OK) {
        pi->FileCount = 1;
        haveFree = true;
      }
      break;
    case PK_NTFS: {
      // Left as it was when $LogFile cannot be read.
      u32 logSects = pi->LogFileSects;
      rc = ntfsEstimateFilesAndFreeSects(pi, &freeSects, &logSects);
      if (rc == ZK_OK) {
        pi->LogFileSects = logSects;
        haveFree = true;
      }
      break;
    }
    case PK_EXT2:
    case PK_EXT3:
      // Whatever the call's name suggests, its result is taken as the number of free sectors, as
      // it is for swap below.
      rc = ext2GetUsedSects(pi, &freeSects);
      haveFree = rc == ZK_OK;
      break;
    case PK_LINUX_SWAP:
      rc = swapGetUsedSects(pi, &freeSects);
      haveFree = rc == ZK_OK;
      break;
    case PK_NETWARE:
      if (g_EngineOptions && g_EngineOptions->Test(ZK_OPTION_NETWARE)) {
        rc = NetWareRefreshUsage(pi, &freeSects);
        haveFree = rc == ZK_OK;
      } else {
        rc = ZK_UNKNOWN_FS;
      }
      break;
    case PK_UNFORMATTED:
      freeSects = pi->NumSects;
      haveFree = true;
      break;
    default:
      rc = ZK_UNKNOWN_FS;
      break;
  }
  if (haveFree) {
    const bool member = (pi->MemberFlags & PIM_SET_MEMBER) != 0;
    // A set member is measured against the whole volume, because its file system reports on the
    // whole volume. A volume size of 0 falls back to the partition's own size.
    u32 volume = member ? pi->VolumeSects : pi->NumSects;
    if (volume == 0) volume = pi->NumSects;
    // Keeps the subtraction below from wrapping: 1010 free sectors reported on a volume of 1000
    // count as 1000 free and 0 used.
    if (freeSects > volume) freeSects = volume;
    pi->FreeSects = freeSects;
    pi->UsedSects = volume - freeSects;
    // Replaces the whole-volume figures just stored in pi with its own share. An unformatted
    // member needs the explicit 0: its free count is its own size, so in a volume of 1000 a member
    // of 400 would otherwise show 600 used.
    if (member) SpreadOverMembers(pi, pi->Kind == PK_UNFORMATTED ? 0 : volume - freeSects);
  }
  if (fs) CloseFileSystem(&fs);
  (void)zkLogClose(h);  // an open handle: it closes
  if (rc >= ZK_SUBDIRECTORY_CORRUPTED) {   // codes from here on are file-system errors
    // The partition is shown as full, so that no free room is assumed where usage could not be
    // measured. Errors with lower codes leave the earlier figures standing.
    pi->Flags |= PI_NO_USAGE;
    pi->FreeSects = 0;
    pi->UsedSects = pi->NumSects;
  }
  return rc;
}

ZKSTATUS zkSetVolumeLabel(PART_INFO* pi, const char* label) {
  DbgPrintf("\nzkSetVolumeLabel ...\n");
  u32 h = 0;
  ZKSTATUS rc = pi ? zkLogOpen(pi, &h) : ZK_BAD_PARAMETER;
  // Remembered apart from rc, which later steps overwrite, so that the handle is closed after a
  // failed label change too.
  bool open = rc == ZK_OK;
  FILESYSTEM_BASE* fs = nullptr;
  const u32 caller = CpGetApiKind();
  if (rc == ZK_OK) {
    switch (pi->Kind) {
      case PK_FAT:
      case PK_FAT32: {
        rc = OpenFileSystem(pi, &fs, FS_MODE_SHARED, 0, nullptr);
        FAT_FILESYSTEM* fat = rc == ZK_OK ? dynamic_cast<FAT_FILESYSTEM*>(fs) : nullptr;
        if (rc == ZK_OK && !fat) rc = ZK_UNKNOWN_FS;
        if (rc == ZK_OK) rc = fat->InitIfNeeded();
        if (rc == ZK_OK) {
          char dos[FAT_LABEL_CHARS + 1] = {};
          // A null label is passed on as null, which asks for removal; an empty buffer is not used
          // for that.
          if (label) CpConvertString(CP_KIND_DOS, dos, caller, label, sizeof dos);
          rc = fat->SetVolumeLabel(label ? dos : nullptr);
        }
        break;
      }
      case PK_NTFS: {
        char16_t wide[257] = {};
        if (label) CpConvertString(CP_KIND_UTF16, wide, caller, label, sizeof wide);
        rc = ntfsSetVolumeLabel(pi, label ? wide : nullptr);
        // The record follows only after the volume has taken the label, so a failure leaves the
        // old text in place.
        if (rc == ZK_OK) {
          std::memset(pi->Label, 0, sizeof pi->Label);
          if (label) {
            // UTF-16 text has zero bytes inside it ("A" is 41 00), so a byte-string copy would
            // stop after one character. Whole units are counted instead, leaving room for the
            // terminator that the memset supplied.
            if (caller == CP_KIND_UTF16) {
              size_t n = 0;
              const char16_t* w = reinterpret_cast<const char16_t*>(label);
              while (w[n] && (n + 1) * 2 < sizeof pi->Label) ++n;
              std::memcpy(pi->Label, label, n * 2);
            } else {
              std::strncpy(pi->Label, label, sizeof pi->Label - 1);
            }
          }
        }
        break;
      }
      case PK_HPFS: {
        u8 sector[512];
        // The label sits inside sector 0 among other boot-sector data, so the sector is read,
        // changed in that one field and written back whole.
        rc = zkLogReadNoOverride(h, 0, sector, 1);
        if (rc != ZK_OK) break;
        // Clearing the full field first keeps the tail of a longer old label from showing behind a
        // shorter new one.
        std::memset(sector + kHpfsLabelOffset, 0, FAT_LABEL_CHARS);
        std::memset(pi->Label, 0, sizeof pi->Label);
        if (label) {
          char dos[FAT_LABEL_CHARS + 1] = {};
          CpConvertString(CP_KIND_DOS, dos, caller, label, sizeof dos);
          std::memcpy(sector + kHpfsLabelOffset, dos, std::strlen(dos));
          std::strncpy(pi->Label, label, sizeof pi->Label - 1);
        }
        rc = zkLogWrite(h, 0, sector, 1);
        break;
      }
      case PK_EXT2:
      case PK_EXT3: {
        char unixLabel[16] = {};
        if (label) CpConvertString(CP_KIND_UTF8, unixLabel, caller, label, sizeof unixLabel);
        rc = ext2SetVolumeLabel(pi, label ? unixLabel : nullptr);
        if (rc == ZK_OK) {
          std::memset(pi->Label, 0, sizeof pi->Label);
          if (label) std::strncpy(pi->Label, label, sizeof pi->Label - 1);
        }
        break;
      }
      default:
        rc = ZK_NOT_SUPPORTED;
        break;
    }
  }
  if (open) (void)zkLogClose(h);  // an open handle: it closes
  if (fs) CloseFileSystem(&fs);
  DbgPrintf("\nzkSetVolumeLabel complete (zkRet == %lu)\n", static_cast<u32>(rc));
  return rc;
}

const char* zkBootSectorRefusal(PART_INFO* pi) {
  // Other kinds also give null, so a null result does not prove that a boot sector was examined.
  if (!pi || (pi->Kind != PK_FAT && pi->Kind != PK_FAT32)) return nullptr;
  return fatBootSectorRefusal(pi);
}
