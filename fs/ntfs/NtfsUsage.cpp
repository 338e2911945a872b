// Usage figures of an NTFS partition for the engine: free sectors, records in use
// and the log size, and the fixed figures record.
#include <cstring>

#include "engine/core/DbgMgr.h"
#include "engine/disk/Disk.h"
#include "engine/disk/PI.h"
#include "engine/fsbase/BadSect.h"
#include "engine/fsbase/FsBase.h"
#include "engine/fsbase/FsFactory.h"
#include "engine/fsbase/UsageBitmap.h"
#include "fs/ntfs/NtfsFrs.h"
#include "fs/ntfs/NtfsFs.h"
#include "fs/ntfs/NtfsRecord.h"
#include "fs/ntfs/NtfsRunList.h"
#include "fs/ntfs/NtfsServices.h"
#include "fs/ntfs/NtfsSupport.h"

namespace {

// MFT record 2 is $LogFile; its unnamed data attribute is the log.
constexpr u32 kLogFileRecord = 2;

// The partition's volume object, mounted as Init does; released with its base.
class MOUNTED {
 public:
  // base_ stays set when a later step fails, so the destructor also closes a volume that opened
  // but did not mount. Use fs() only after ZK_OK.
  ZKSTATUS Open(PART_INFO* pi) {
    if (OpenFileSystem(pi, &base_, FS_MODE_SHARED, 0, nullptr) != ZK_OK || !base_) return ZK_NO_MEMORY;
    fs_ = dynamic_cast<NTFS_FILESYSTEM*>(base_);
    if (!fs_) return ZK_BAD_PARAMETER;
    return fs_->Init();
  }
  // A copy of this object would close the same volume twice, so keep it as one local. Pointers got
  // through fs() must not outlive it.
  ~MOUNTED() {
    if (base_) CloseFileSystem(&base_);
  }
  NTFS_FILESYSTEM* fs() const { return fs_; }

 private:
  FILESYSTEM_BASE* base_ = nullptr;
  NTFS_FILESYSTEM* fs_ = nullptr;
};

}  // namespace

ZKSTATUS ntfsEstimateFilesAndFreeSects(PART_INFO* pi, u32* freeSects, u32* logFileSects) {
  if (!pi || !freeSects || !logFileSects) return ZK_BAD_PARAMETER;
  MOUNTED m;
  ZKSTATUS rc = m.Open(pi);
  if (rc != ZK_OK) return rc;
  NTFS_FILESYSTEM* v = m.fs();
  const u32 spc = v->ClusterBytes() / NTFS_SECTOR_BYTES;
  const u64 count = v->ClusterCount();
  u64 clear = 0;
  rc = v->CountFreeClusters(&clear);
  if (rc != ZK_OK) return rc;
  u64 free = clear * spc;
  const u64 records = v->GetFrsCount();
  // The count of records in use goes back through pi, not through an output parameter. No records
  // is handled apart because records - 1 would wrap.
  pi->FileCount = records ? static_cast<s32>(v->MftBitmap()->GetSetCount(0, static_cast<u32>(records - 1), 0xFFFFFFFFu)) : 0;
  const u32 volume = pi->VolumeSects ? pi->VolumeSects : pi->NumSects;
  // Clusters can cover more sectors than the volume has, so free is then worked out from the used
  // side. With 130 clusters of 8 sectors, 126 clear and a volume of 1000 sectors, 1008 is too
  // much; 1000 - 4 * 8 gives 968.
  if (free >= volume) {
    const u64 used = (count - clear) * spc;
    free = volume > used ? volume - used : 0;
  }
  *freeSects = static_cast<u32>(free);
  NTFS_FRS* frs = nullptr;
  NTFS_ATTR* log = nullptr;
  // A log that cannot be opened is not fatal: the call still answers ZK_OK and leaves
  // *logFileSects as the caller set it.
  ZKSTATUS lrc = v->OpenFrs(kLogFileRecord, FRS_MODE_IN_USE, &frs);
  if (lrc == ZK_OK) lrc = frs->OpenAttr(ATTR_MODE_EITHER, ATTR_TYPE_DATA, ATTR_NO_NAME, nullptr, 0, &log);
  if (lrc == ZK_OK) {
    *logFileSects = static_cast<u32>(log->GetAllocatedSize() / NTFS_SECTOR_BYTES);
  } else {
    DbgPrintf("ntfsEstimateFilesAndFreeSects: [ILOGF01] error %d\n", static_cast<int>(lrc));
  }
  // The attribute is closed through its record, so it goes first, and both go while m still holds
  // the volume.
  if (log) (void)frs->CloseAttr(&log);  // read only
  if (frs) (void)v->CloseFrs(&frs);  // read only
  return ZK_OK;
}

ZKSTATUS ntfsGetPartitionFigures(PART_INFO* pi, NTFS_PARTITION_FIGURES* out) {
  if (!pi || !out) return ZK_BAD_PARAMETER;
  MOUNTED m;
  ZKSTATUS rc = m.Open(pi);
  if (rc != ZK_OK) return rc;
  NTFS_FILESYSTEM* v = m.fs();
  const u8* boot = v->BootSector();
  const u64 total = Get64(boot + 40);
  // The figures hold 32-bit sector counts, so a volume of 2^32 sectors or more is refused before
  // other work.
  if (total >> 32) return ZK_CLUSTER_RANGE;
  // Filled locally and copied out at the end, so a failure leaves the caller's record as it was.
  // Without a disk the geometry fields keep the zeros set here.
  NTFS_PARTITION_FIGURES f;
  std::memset(&f, 0, sizeof f);
  f.firstSector = pi->StartSect;
  // Inclusive: a start of 63 and 1000 sectors end at 1062.
  f.lastSector = pi->StartSect + pi->NumSects - 1;
  if (pi->Disk) {
    u32 cyl = 0;
    rc = LbaToChs(f.firstSector, pi->Disk, &cyl, &f.firstHead, &f.firstSect);
    f.firstCylinder = cyl;
    if (rc == ZK_OK) rc = LbaToChs(f.lastSector, pi->Disk, &cyl, &f.lastHead, &f.lastSect);
    f.lastCylinder = cyl;
    if (rc != ZK_OK) return rc;
    f.diskCylinders = pi->Disk->Cylinders;
    f.diskHeads = pi->Disk->Heads;
    f.diskSectorsPerTrack = pi->Disk->SectorsPerTrack;
  }
  f.volumeSectors = pi->VolumeSects;
  f.bytesPerSector = Get16(boot + 11);
  f.sectorsPerCluster = static_cast<u8>(v->ClusterBytes() / f.bytesPerSector);
  f.recordBytes = static_cast<u16>(v->RecordBytes());
  f.mftCluster = static_cast<u32>(Get64(boot + 48));
  u8 info[12] = {};
  rc = v->ReadVolumeInformation(info);
  if (rc != ZK_OK) return rc;
  // The version bytes of $VOLUME_INFORMATION follow eight reserved bytes.
  f.majorVersion = info[8];
  f.minorVersion = info[9];
  BAD_SECT_LIST bad;
  rc = v->GetBadSectors(&bad);
  if (rc != ZK_OK) return rc;
  u64 clear = 0;
  rc = v->CountFreeClusters(&clear);
  if (rc != ZK_OK) return rc;
  const u32 spc = f.sectorsPerCluster;
  f.totalSectors = static_cast<u32>(total);
  f.freeSectors = static_cast<u32>(clear) * spc;
  f.badSectors = bad.GetCount();   // whole clusters' sectors
  // Added in 64 bits so the sum cannot wrap. A total of 1000 with 16 bad and 800 free leaves 184
  // used; a sum above the total leaves 0.
  const u64 taken = static_cast<u64>(f.badSectors) + f.freeSectors;
  f.usedSectors = f.totalSectors > taken ? static_cast<u32>(f.totalSectors - taken) : 0;
  *out = f;
  return ZK_OK;
}
