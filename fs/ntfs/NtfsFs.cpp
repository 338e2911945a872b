/*
 * Mounts an NTFS volume from its boot sector and MFT, or lays out the first records of a new one,
 * then reads file records and attribute values by mapping byte offsets through run lists to
 * sectors. A mount runs InitVolume, InitBoot and MountMft in that order, and the readers depend on
 * the geometry and mftRuns_ this leaves behind. ReadRuns is the shared path for non-resident
 * bytes: ReadFrs gives it the kept MFT runs, ReadAttr and ReadData give it runs decoded for one
 * call. UnInit writes changed bitmaps and resets the state, and it also cleans up after a mount
 * that fails past the lock.
 */
#include "fs/ntfs/NtfsFs.h"

#include <cstring>
#include <initializer_list>
#include <new>

#include "engine/core/DbgMgr.h"
#include "engine/disk/Disk.h"
#include "engine/disk/LogIO.h"
#include "engine/disk/Memory.h"
#include "engine/disk/PI.h"
#include "engine/fsbase/UsageBitmap.h"
#include "fs/ntfs/NtfsFrs.h"
#include "fs/ntfs/NtfsNames.h"
#include "fs/ntfs/NtfsNewRecord.h"
#include "fs/ntfs/NtfsRecord.h"
#include "fs/ntfs/NtfsRunList.h"
#include "fs/ntfs/NtfsSecurity.h"
#include "fs/ntfs/NtfsSupport.h"

namespace {

constexpr u32 kNewVolumeBitmapRecord = 6;
// Largest attribute list read: far more entries than any record set can have.
constexpr u64 kListBytesMax = 1u << 20;

// n & (n - 1) clears the lowest set bit, so 8 & 7 = 0 passes and 12 & 11 = 8 fails; 0 is refused
// separately because it would pass that test.
bool PowerOfTwo(u64 n) { return n && !(n & (n - 1)); }
// Rounds up to a multiple of 64: 100 gives 163 / 64 = 2, so 128; 128 stays 128 and 0 stays 0.
u64 BitsOf64(u64 n) { return (n + 63) / 64 * 64; }

}  // namespace

// GetSerialNumber reads boot_ without asking for a mount, so the zeros make it answer 0 until
// InitBoot has filled the sector.
NTFS_FILESYSTEM::NTFS_FILESYSTEM(PART_INFO* pi) : FILESYSTEM_BASE(pi) {
  std::memset(boot_, 0, sizeof boot_);
  std::memset(volumeInfo_, 0, sizeof volumeInfo_);
}

NTFS_FILESYSTEM::~NTFS_FILESYSTEM() { (void)UnInit(); }  // answers 0: its write failures are logged

ZKSTATUS NTFS_FILESYSTEM::Init() { return InitVolume(0, 0, 0, 1, 2); }

// Keeps the present mount while records are open, since mounting again would close them under
// their users. Otherwise it is kept only if it was a plain mount and the physical write count
// still equals the one InitVolume noted; any write in between means the cached runs and bitmaps
// may be out of date.
ZKSTATUS NTFS_FILESYSTEM::InitIfNeeded() {
  if (Mounted() && (!openRecords_.empty() || (plainMount_ && writesSeen_ == phyWriteCount()))) return ZK_OK;
  return Init();
}

// Also runs on a half-finished mount, so every step must cope with members not set yet. Write
// failures are logged, not returned. Open records are closed first because a close can write runs
// back and change the bitmaps, which are written next.
ZKSTATUS NTFS_FILESYSTEM::UnInit() {
  CloseOpenRecords();
  if (Mounted()) {
    // Both bitmaps have to be written while their objects and run lists exist; the lines after
    // this block release them.
    if (MftBitmapChanged()) {
      const ZKSTATUS rc = WriteMftBitmap();
      if (rc != ZK_OK) DbgPrintf("NTFS_FILESYSTEM::UnInit failed writing MFT bitmap (Error %d)\n", static_cast<u32>(rc));
    }
    if (VolumeBitmapChanged()) {
      const ZKSTATUS rc = WriteVolumeBitmap();
      if (rc != ZK_OK)
        DbgPrintf("NTFS_FILESYSTEM::UnInit failed writing volume bitmap (Error %d)\n", static_cast<u32>(rc));
    }
  }
  delete volumeBitmap_;
  delete mftBitmap_;
  volumeBitmap_ = mftBitmap_ = nullptr;
  volumeWritten_.clear();
  mftWritten_.clear();
  FreeNodes(&volumeBitmapRuns_);
  FreeNodes(&mftBitmapRuns_);
  volumeBitmapBytes_ = mftBitmapBytes_ = freeAtMount_ = hint_ = 0;
  volumeBitmapInitialized_ = 0;
  volumeBitmapBits_ = 0;
  volumeBitmapPending_ = false;
  reserved_.clear();
  FreeNodes(&mirrorRuns_);
  mirrorBytes_ = 0;
  hintFlag_ = 0;
  FreeNodes(&mftRuns_);
  delete[] cacheBytes_;
  cacheBytes_ = nullptr;
  ClearClusterCache();
  DropFrsWindow();
  // DropFrsWindow only marks the windows empty and keeps their buffers for reuse, so the unmount
  // has to free the memory itself.
  for (FRS_WINDOW& w : mftWindows_) w.bytes.reset();
  mftWindowFailed_ = false;
  // No real write count is expected to equal this, so the first ReadFrsAhead of the next mount
  // starts its quiet count at 0.
  lastFrsReadWrites_ = ~0ull;
  quietFrsReads_ = 0;
  mftDataSize_ = mftInitialized_ = 0;
  upcase_.reset();
  pathMemo_.held = false;
  plainMount_ = false;
  writeChecked_ = false;
  writeFault_ = ZK_OK;
  flags_ = 0;
  // Set only when InitVolume's own Lock call succeeded; a lock that was held before the mount
  // stays in place.
  if (lockedByMount_) (void)Unlock(0);  // an unlock writes nothing; UnInit answers 0
  lockedByMount_ = 0;
  return ZK_OK;
}

// Fills dest from bootSource_ when one is set, otherwise from sector 0. The source serves one call
// only: the pointer is cleared, so the next mount reads the disk. When the name at byte 3 is not
// NTFS the answer is ZK_OEM, but dest has been filled all the same.
ZKSTATUS NTFS_FILESYSTEM::InitBoot(u8* dest) {
  if (bootSource_) {
    std::memcpy(dest, bootSource_, 512);
    bootSource_ = nullptr;
    return std::memcmp(dest + 3, "NTFS    ", 8) == 0 ? ZK_OK : ZK_OEM;
  }
  void* sector = nullptr;
  if (zkGetMemory(512, &sector) != ZK_OK || !sector) return ZK_NO_MEMORY;
  ZKSTATUS rc = zkLogRead(static_cast<u32>(handle), 0, sector, 1);
  if (rc == ZK_OK) {
    std::memcpy(dest, sector, 512);
    if (std::memcmp(dest + 3, "NTFS    ", 8) != 0) rc = ZK_OEM;
  }
  (void)zkFreeMemory(&sector);  // frees what zkGetMemory gave
  return rc;
}

// A nonzero planned replaces the limit up to which clusters may be placed, newVolume lays out
// records instead of reading them, and major and minor matter only for that layout. An earlier
// mount is undone first. A refused lock returns at once, before anything of the new mount is set
// up; later failures go through UnInit.
ZKSTATUS NTFS_FILESYSTEM::InitVolume(u32 planned, u32 newVolume, u32 lock, u32 major, u32 minor) {
  if (Mounted()) {
    (void)UnInit();  // answers 0 and writes nothing before a mount
    SetPartInfo(pi);
  }
  if (lock) {
    const ZKSTATUS rc = Lock();
    // A volume that is locked already will do, but then lockedByMount_ stays 0 and UnInit leaves
    // that lock alone.
    if (rc != ZK_OK && rc != ZK_ALREADY_LOCKED) return rc;
    lockedByMount_ = rc == ZK_OK;
  }
  ZKSTATUS rc = InitBoot(boot_);
  if (rc != ZK_OK) {
    (void)UnInit();  // answers 0; the mount's failure is the result
    return rc == ZK_NO_MEMORY ? ZK_NO_OBJECT : rc;
  }
  // Clusters and records are addressed in 512-byte sectors: other sector sizes are
  // refused. The cluster size is taken in 32 bits (64 KiB clusters are 0 in 16).
  const u32 bytesPerSector = Get16(boot_ + 11);
  // One byte, so the largest power of two it can hold is 128; with 512-byte sectors a cluster is
  // at most 65536 bytes.
  const u32 spc = boot_[13];
  if (!PowerOfTwo(spc) || bytesPerSector != 512) {
    (void)UnInit();  // answers 0; the mount's failure is the result
    return ZK_GEOMETRY;
  }
  sectorsPerCluster_ = spc;
  clusterBytes_ = bytesPerSector * spc;
  if (pi) pi->SectsPerUnit = clusterBytes_ / 512;
  recordBytes_ = RecordSize(boot_[64], clusterBytes_, 1);
  indexBytes_ = RecordSize(boot_[68], clusterBytes_, 1);
  if (recordBytes_ < 512 || recordBytes_ > 4096 || !PowerOfTwo(indexBytes_) ||
      indexBytes_ < 512 || indexBytes_ > 65536) {
    (void)UnInit();  // answers 0; the mount's failure is the result
    return ZK_RECORD_SIZE;
  }
  sectorsPerRecord_ = recordBytes_ / 512;
  const u64 totalSectors = Get64(boot_ + 40);
  // Sector numbers are passed to zkLogRead in 32 bits. Refusing 2^32 sectors (2 TiB) or more here
  // keeps cluster * sectorsPerCluster_ within that width for every cluster below clusterCount_.
  if (totalSectors >= 0x100000000ull) {
    (void)UnInit();  // answers 0; the mount's failure is the result
    return ZK_CLUSTER_RANGE;
  }
  // The division drops sectors at the end that do not fill a cluster: 1003 sectors at 8 per
  // cluster give 125 clusters.
  clusterCount_ = totalSectors / spc;
  plannedClusters_ = clusterCount_;
  // A volume that claims more than its partition holds mounts, but nothing may be
  // placed past the partition's end.
  const u64 volumeSectors = zkVolumeSectors(pi);
  // Only the placement limit shrinks. clusterCount_ keeps the claimed size, and decoded runs are
  // still checked against that.
  if (pi && volumeSectors && totalSectors > volumeSectors) plannedClusters_ = volumeSectors / spc;
  // Comes last so that a planned size wins over both the boot sector's count and the partition's
  // limit.
  if (planned) plannedClusters_ = planned;
  cacheBytes_ = new (std::nothrow) u8[static_cast<size_t>(clusterBytes_) * kClusterCacheSlots];
  ClearClusterCache();
  if (!cacheBytes_) {
    (void)UnInit();  // answers 0; the mount's failure is the result
    return ZK_NO_MEMORY;
  }
  // Set before any table is read: MountMft and ReadVolumeInformation use readers that return
  // ZK_NOT_LOADED while the volume does not count as mounted.
  flags_ = 1;
  hint_ = DefaultHint();
  hintFlag_ = 0;

  // The volume information is not read here because a new volume has none yet. plainMount_ is not
  // set on this path either, so InitIfNeeded keeps the volume only while records are open.
  if (newVolume) {
    flags_ |= 0x40;
    rc = LayOutNewVolume(planned, major, minor);
    if (rc != ZK_OK) (void)UnInit();  // answers 0; the layout's failure is the result
    return rc;
  }
  u8* record = new (std::nothrow) u8[recordBytes_];
  if (!record) {
    (void)UnInit();  // answers 0; the mount's failure is the result
    return ZK_NO_MEMORY;
  }
  // The order matters: ReadVolumeInformation reads record 3 through the MFT runs that MountMft
  // decodes.
  rc = MountMft(record);
  if (rc == ZK_OK) rc = ReadVolumeInformation(volumeInfo_);
  delete[] record;
  if (rc != ZK_OK) {
    (void)UnInit();  // answers 0; the mount's failure is the result
    return rc;
  }
  major_ = volumeInfo_[8];
  minor_ = volumeInfo_[9];
  // A mount with a planned size or a lock is not plain, so InitIfNeeded does not keep it on the
  // write count alone.
  plainMount_ = !planned && !lock;
  writesSeen_ = phyWriteCount();
  return ZK_OK;
}

// Finds the MFT with nothing but the boot sector: record 0 is read at the cluster named there, its
// $DATA gives the first runs, and the parts in its attribute list extend them. The bitmaps and the
// mirror are loaded last, once every record can be reached. On failure mftRuns_ may already be
// set; the caller's UnInit frees it.
ZKSTATUS NTFS_FILESYSTEM::MountMft(u8* record) {
  const u64 mftCluster = Get32(boot_ + 48);
  if (mftCluster >= clusterCount_) return ZK_CORRUPT;
  ZKSTATUS rc = zkLogRead(static_cast<u32>(handle), static_cast<u32>(mftCluster * sectorsPerCluster_),
                          record, sectorsPerRecord_);
  if (rc == ZK_OK) rc = RecordFromDisk(record, recordBytes_, 1);
  u32 listAt = 0;
  if (rc == ZK_OK) rc = CheckRecord(record, recordBytes_, nullptr, &listAt);
  if (rc != ZK_OK) return rc;
  if (IsExtensionRecord(record)) return ZK_CORRUPT;
  // $MFT's own list, checked before any record it names is read.
  std::vector<u8> list;
  if (listAt) {
    const u8* a = record + listAt;
    u64 size = a[ATTR_NONRESIDENT] ? Get64(a + ATTR_DATA_SIZE) : Get32(a + ATTR_VALUE_LENGTH);
    // The size comes from the disk, so it is capped at 1 MiB before memory is taken for it.
    if (size > kListBytesMax) return ZK_CORRUPT;
    list.assign(static_cast<size_t>(size), 0);
    u32 got = 0;
    // ReadAttr decodes the list's own runs from record 0, so this works although mftRuns_ is still
    // empty.
    rc = ReadAttr(record, listAt, 0, list.data(), static_cast<u32>(size), &got);
    if (rc == ZK_OK && got != size) rc = ZK_CORRUPT;
    if (rc == ZK_OK) rc = CheckAttrList(list.data(), static_cast<u32>(list.size()));
    if (rc != ZK_OK) return rc;
  }
  const u64 volumeBytes = clusterCount_ * clusterBytes_;
  u32 data = 0, bitmap = 0;
  rc = FindAttrInRecord(record, recordBytes_, ATTR_TYPE_DATA, ATTR_NO_NAME, nullptr, -1, 1, &data);
  if (rc != ZK_OK) return rc;
  const u8* d = record + data;
  if (!d[ATTR_NONRESIDENT]) return ZK_NEEDS_NONRESIDENT;
  {
    const u64 size = Get64(d + ATTR_DATA_SIZE), allocated = Get64(d + ATTR_ALLOCATED_SIZE);
    // The sizes must be ordered initialized <= data <= allocated <= volume; the reads below rely
    // on the data and initialized sizes.
    if (size > allocated || allocated > volumeBytes || Get64(d + ATTR_INITIALIZED_SIZE) > size)
      return ZK_CORRUPT;
  }
  mftDataSize_ = Get64(d + ATTR_DATA_SIZE);
  mftInitialized_ = Get64(d + ATTR_INITIALIZED_SIZE);
  // Record numbers are held in 32 bits, which sets the upper limit; fewer than 16 records is
  // refused as well.
  if (mftDataSize_ / recordBytes_ >= 0x100000000ull) return ZK_MANY_RECORDS;
  if (mftDataSize_ / recordBytes_ < 16) return ZK_FEW_RECORDS;
  RUN_DECODE runs;
  rc = DecodePartRuns(d, Get16(d + ATTR_LENGTH), clusterCount_, &runs);
  if (rc != ZK_OK) return rc;
  // From here mftRuns_ owns the list. Later parts are decoded with the same state and extend it,
  // so runs.first must not be freed in this method.
  mftRuns_ = runs.first;

  // The parts the list names, one at a time: each extension record lies in the
  // records the parts before it reach.
  const RECORD_BASE base{0, Get16(record + FRS_SEQUENCE)};
  std::vector<u8> bitmapRecord;
  // Fetches the record a list entry names and finds the attribute in it by instance. The record
  // has to lie wholly in the clusters decoded so far: with 4096-byte clusters, 1024-byte records
  // and 64 clusters decoded, records 0 to 255 can be read and 256 gives ZK_PART_MISSING. Record 0
  // is copied from memory.
  auto readPart = [&](const u8* entry, u32 type, std::vector<u8>* ext, u32* at) -> ZKSTATUS {
    const u32 n = Get32(entry + LIST_RECORD);
    if (Get16(entry + LIST_RECORD + 4) != 0) return ZK_CORRUPT;
    ext->assign(recordBytes_, 0);
    if (n == 0) {
      std::memcpy(ext->data(), record, recordBytes_);
    } else {
      const u64 offset = static_cast<u64>(n) * recordBytes_;
      if (offset + recordBytes_ > static_cast<u64>(runs.vcn) * clusterBytes_ || offset >= mftDataSize_)
        return ZK_PART_MISSING;
      ZKSTATUS r = ReadRuns(runs.first, mftInitialized_, offset, ext->data(), recordBytes_);
      if (r == ZK_OK) r = RecordFromDisk(ext->data(), recordBytes_, 1);
      if (r != ZK_OK) return r;
      // A different sequence number means the record has been reused since the entry was written,
      // so its contents belong to something else.
      if (Get16(ext->data() + FRS_SEQUENCE) != Get16(entry + LIST_SEQUENCE)) return ZK_WRONG_BASE;
      r = CheckRecord(ext->data(), recordBytes_, &base, nullptr);
      if (r != ZK_OK) return r;
    }
    return FindAttrInRecord(ext->data(), recordBytes_, type, ATTR_NO_NAME, nullptr,
                            Get16(entry + LIST_INSTANCE), 0, at) == ZK_OK
               ? ZK_OK
               : ZK_PART_MISSING;
  };
  // The step is the entry's own length, so the loop relies on CheckAttrList having refused a
  // length of 0.
  for (u32 e = 0; e < list.size(); e += Get16(&list[e + LIST_LENGTH])) {
    const u8* entry = &list[e];
    if (entry[LIST_NAME_LENGTH] != 0) continue;
    const u32 type = Get32(entry + LIST_TYPE);
    const u64 lowest = Get64(entry + LIST_LOWEST_VCN);
    std::vector<u8> ext;
    u32 at = 0;
    // The $DATA part at position 0 is skipped, as its runs were decoded from record 0 above.
    if (type == ATTR_TYPE_DATA && lowest != 0) {
      rc = readPart(entry, type, &ext, &at);
      if (rc == ZK_OK && !ext[at + ATTR_NONRESIDENT]) rc = ZK_CORRUPT;
      if (rc == ZK_OK) rc = DecodePartRuns(&ext[at], Get16(&ext[at + ATTR_LENGTH]), clusterCount_, &runs);
      if (rc != ZK_OK) return rc;
      // Needed when the first part held no runs: the list then begins with this part.
      if (!mftRuns_) mftRuns_ = runs.first;
    } else if (type == ATTR_TYPE_BITMAP && lowest == 0 && Get32(entry + LIST_RECORD) != 0 &&
               bitmapRecord.empty()) {
      rc = readPart(entry, type, &ext, &at);
      if (rc != ZK_OK) return rc;
      // ext ends with this turn of the loop, so the record is moved out to keep the bitmap's
      // attribute readable after it.
      bitmapRecord = std::move(ext);
      bitmap = at;
    }
  }
  // The runs must hold every record the data size names.
  if (static_cast<u64>(runs.vcn) * clusterBytes_ < mftDataSize_) return ZK_CORRUPT;

  const u8* bitmapIn = record;
  if (!bitmapRecord.empty()) bitmapIn = bitmapRecord.data();
  else rc = FindAttrInRecord(record, recordBytes_, ATTR_TYPE_BITMAP, ATTR_NO_NAME, nullptr, -1, 1, &bitmap);
  if (rc != ZK_OK) return rc;
  const u8* b = bitmapIn + bitmap;
  if (!b[ATTR_NONRESIDENT]) return ZK_NEEDS_NONRESIDENT;
  {
    const u64 size = Get64(b + ATTR_DATA_SIZE), allocated = Get64(b + ATTR_ALLOCATED_SIZE);
    if (size > allocated || allocated > volumeBytes || Get64(b + ATTR_INITIALIZED_SIZE) > size)
      return ZK_CORRUPT;
  }
  // One byte covers eight records, so 32 bytes are enough for at most 256 bits.
  if (Get64(b + ATTR_DATA_SIZE) * 8 < GetMftBitmapBits()) return ZK_MFT_BITMAP;
  rc = LoadBitmaps(bitmapIn, bitmap);
  if (rc == ZK_OK) rc = LoadMirror();
  return rc;
}

// Builds both bitmaps in memory, gives the MFT its first run and creates the non-resident
// attributes of records 0 and 6. A major version other than 1 or 3 becomes 1.2. Failures return
// without cleaning up, because InitVolume calls UnInit for them.
ZKSTATUS NTFS_FILESYSTEM::LayOutNewVolume(u32 planned, u32 major, u32 minor) {
  if (major == 1 || major == 3) {
    major_ = major;
    minor_ = minor;
  } else {
    major_ = 1;
    minor_ = 2;
  }
  fileSecurityId = FIRST_SECURITY_ID;
  directorySecurityId = FIRST_SECURITY_ID + 1;
  std::memset(volumeInfo_, 0, sizeof volumeInfo_);
  volumeInfo_[8] = static_cast<u8>(major_);
  volumeInfo_[9] = static_cast<u8>(minor_);
  const u64 free = planned ? planned : clusterCount_;
  // The bitmap covers the larger of the new and the present cluster count, so clusters beyond a
  // smaller planned size still have bits.
  const u64 working = free > clusterCount_ ? free : clusterCount_;
  const u64 bits = BitsOf64(working);
  if (bits >= 0x100000000ull) return ZK_CLUSTER_RANGE;
  volumeBitmap_ = new (std::nothrow) USAGE_BITMAP;
  mftBitmap_ = new (std::nothrow) USAGE_BITMAP;
  if (!volumeBitmap_ || !mftBitmap_) return ZK_NO_MEMORY;
  if (volumeBitmap_->Create(static_cast<u32>(bits), false) != ZK_OK ||
      mftBitmap_->Create(64, false) != ZK_OK)
    return ZK_NO_MEMORY;
  volumeBitmap_->unitCount = volumeBitmap_->lastUsedUnit = static_cast<u32>(bits);
  volumeBitmap_->sectorsPerUnit = sectorsPerCluster_;
  mftBitmap_->unitCount = mftBitmap_->lastUsedUnit = 64;
  mftBitmap_->sectorsPerUnit = sectorsPerRecord_;
  // Bits past the new size are set so that they never look free. With 1000 planned and 1200
  // present clusters the bitmap has 1216 bits, and 1000 to 1215 are marked used.
  for (u64 c = free; c < bits; ++c) volumeBitmap_->SetBit(static_cast<u32>(c));
  for (u32 n = 0; n < 16; ++n) mftBitmap_->SetBit(n);

  // The MFT: 16 records on 1.x, 32 on 3.x, in one run at the boot sector's cluster.
  const u64 records = major_ == 3 ? 32 : 16;
  const u64 bytes = records * recordBytes_;
  u64 clusters = bytes / clusterBytes_;
  // A large cluster can hold more than the whole MFT: 16 records of 1024 bytes are 16384 bytes,
  // which is 4 clusters of 4096 bytes but 0 of 65536.
  if (!clusters) clusters = 1;
  const u64 mftCluster = Get32(boot_ + 48);
  if (mftCluster + clusters > free) return ZK_CLUSTER_PAST_LIMIT;
  // The file system's own copy of the run; the $DATA attribute below gets the same cluster and
  // count separately, and the two must agree.
  if (InsertNode(&mftRuns_, nullptr, static_cast<s32>(mftCluster), static_cast<u32>(clusters),
                 RUN_INSERT_END) != ZK_OK)
    return ZK_NO_MEMORY;
  mftDataSize_ = mftInitialized_ = bytes;
  freeAtMount_ = free;

  NTFS_FRS* mft = nullptr;
  NTFS_FRS* volumeBitmapFile = nullptr;
  NTFS_ATTR* data = nullptr;
  NTFS_ATTR* bitmap = nullptr;
  NTFS_ATTR* bitmapData = nullptr;
  // From here the first failure skips the remaining steps but not the closes further down, so no
  // attribute stays open.
  ZKSTATUS rc = OpenFrs(0, FRS_MODE_SYSTEM, &mft);
  if (rc == ZK_OK) rc = mft->OpenAttr(ATTR_MODE_NONRESIDENT, ATTR_TYPE_DATA, ATTR_NO_NAME, nullptr, 1, &data);
  if (rc == ZK_OK) rc = data->AppendRun(static_cast<s32>(mftCluster), static_cast<u32>(clusters));
  if (rc == ZK_OK) rc = data->SetSizes(bytes, clusters * clusterBytes_, bytes, 1);
  if (rc == ZK_OK) rc = mft->OpenAttr(ATTR_MODE_NONRESIDENT, ATTR_TYPE_BITMAP, ATTR_NO_NAME, nullptr, 1, &bitmap);
  if (rc == ZK_OK) rc = bitmap->AddClusts(1);
  // 8 bytes are 64 bits, the size mftBitmap_ was created with.
  if (rc == ZK_OK) rc = bitmap->SetSizes(8, clusterBytes_, 8, 1);
  if (rc == ZK_OK) {
    // The attribute is closed below and forgets its runs, so they are copied into a list that
    // lasts as long as the mount.
    for (const NTFS_RUN* r = bitmap->Runs(); r && rc == ZK_OK; r = r->next)
      rc = InsertNode(&mftBitmapRuns_, nullptr, r->cluster, r->count, RUN_INSERT_END);
    mftBitmapBytes_ = 8;
    mftWritten_.assign(8, 0);
  }
  if (rc == ZK_OK) rc = OpenFrs(kNewVolumeBitmapRecord, FRS_MODE_SYSTEM, &volumeBitmapFile);
  if (rc == ZK_OK)
    rc = volumeBitmapFile->OpenAttr(ATTR_MODE_NONRESIDENT, ATTR_TYPE_DATA, ATTR_NO_NAME, nullptr, 1,
                                    &bitmapData);
  // The records stay open in the table: their owners fill them, and the unmount
  // writes them. Each close writes its attribute's runs back into its record.
  const ZKSTATUS closed[] = {data ? mft->CloseAttr(&data) : ZK_OK, bitmap ? mft->CloseAttr(&bitmap) : ZK_OK,
                             bitmapData ? volumeBitmapFile->CloseAttr(&bitmapData) : ZK_OK};
  // All closes have run by now, even after an earlier failure; this only picks the first error to
  // report.
  for (ZKSTATUS c : closed)
    if (rc == ZK_OK) rc = c;
  if (rc != ZK_OK) return rc;
  // Marked changed so that UnInit writes both bitmaps; up to here their bits exist only in memory.
  MarkVolumeBitmapChanged();
  MarkMftBitmapChanged();
  if (GetFrsCount() >= 0x100000000ull) return ZK_MANY_RECORDS;
  return ZK_OK;
}

// Mounted() is asked first because recordBytes_, the divisor, gets its value from a mount.
u64 NTFS_FILESYSTEM::GetFrsCount() const { return Mounted() ? mftDataSize_ / recordBytes_ : 0; }

// Walks forward only, as offset never decreases. With 4096-byte clusters and runs of 2 clusters at
// 100 and a one-cluster hole, 8000 bytes from offset 5000 take 3192 from cluster 101, then 4096
// zeros from the hole; the last 712 lie past the runs and give ZK_BAD_RUN. The buffer is then
// already partly filled. initialized is a byte position in the attribute, not in the buffer.
ZKSTATUS NTFS_FILESYSTEM::ReadRuns(const NTFS_RUN* runs, u64 initialized, u64 offset, u8* buffer,
                                   u32 length) {
  u64 runStart = 0;   // first position of r
  const NTFS_RUN* r = runs;
  while (length) {
    const u64 vcn = offset / clusterBytes_;
    const u32 within = static_cast<u32>(offset % clusterBytes_);
    while (r && vcn >= runStart + r->count) {
      runStart += r->count;
      r = r->next;
    }
    if (!r) return ZK_BAD_RUN;   // data past the runs
    const u64 runLeft = runStart + r->count - vcn;   // clusters from vcn to the run's end
    u32 chunk = clusterBytes_ - within;
    if (chunk > length) chunk = length;
    if (r->cluster < 0 || offset >= initialized) {
      // A hole, or bytes never written: whatever the clusters hold is not data.
      u64 span = runLeft * clusterBytes_ - within;
      if (offset < initialized && offset + span > initialized) span = initialized - offset;
      const u32 n = span < length ? static_cast<u32>(span) : length;
      std::memset(buffer, 0, n);
      buffer += n;
      offset += n;
      length -= n;
      continue;
    }
    const u64 lcn = static_cast<u64>(r->cluster) + (vcn - runStart);
    ZKSTATUS rc;
    // An aligned stretch is read in one call up to the run's end; a partial cluster goes through
    // the cluster cache instead, so small reads in the same cluster need not reach the disk again.
    if (within == 0 && length >= clusterBytes_) {
      // Whole clusters straight into the caller's buffer.
      u64 clusters = length / clusterBytes_;
      if (clusters > runLeft) clusters = runLeft;
      const u32 n = static_cast<u32>(clusters * clusterBytes_);
      rc = zkLogRead(static_cast<u32>(handle), static_cast<u32>(lcn * sectorsPerCluster_), buffer,
                     static_cast<u32>(clusters * sectorsPerCluster_));
      if (rc != ZK_OK) return rc;
      chunk = n;
    } else {
      u8* cached = nullptr;
      rc = LoadCluster(static_cast<u32>(lcn), &cached, nullptr);
      if (rc != ZK_OK) return rc;
      std::memcpy(buffer, cached + within, chunk);
    }
    // Disk bytes past the initialized size are overwritten with zeros. With initialized 5000 and a
    // chunk of 4096 at offset 4096, the first 904 bytes stay and 3192 are cleared.
    if (offset + chunk > initialized) std::memset(buffer + (initialized - offset), 0, offset + chunk - initialized);
    buffer += chunk;
    offset += chunk;
    length -= chunk;
  }
  return ZK_OK;
}

// Record 0 is read from the cluster the boot sector names, so it does not depend on mftRuns_.
// Other records come from a read-ahead window or, failing that, through the runs. A number at or
// past the record count gives ZK_SEEK_ERROR.
ZKSTATUS NTFS_FILESYSTEM::ReadFrs(u32 n, u8* buffer, u32 mustBeInUse) {
  if (!Mounted()) return ZK_NOT_LOADED;
  ZKSTATUS rc;
  if (n == 0) {
    rc = zkLogRead(static_cast<u32>(handle), Get32(boot_ + 48) * sectorsPerCluster_, buffer,
                   sectorsPerRecord_);
  } else {
    if (n >= GetFrsCount()) return ZK_SEEK_ERROR;
    const u64 offset = static_cast<u64>(n) * recordBytes_;
    rc = ReadFrsAhead(offset, buffer) ? ZK_OK : ReadRuns(mftRuns_, mftInitialized_, offset, buffer, recordBytes_);
  }
  if (rc != ZK_OK) return rc;
  // The windows hold records as they are on disk, so this conversion is needed for each copy,
  // whichever way it was read.
  return RecordFromDisk(buffer, recordBytes_, mustBeInUse);
}

// Leaves the buffers allocated; the length of 0 is what makes ReadFrsAhead pick such a window
// first.
void NTFS_FILESYSTEM::DropFrsWindow() {
  for (FRS_WINDOW& w : mftWindows_) {
    w.length = 0;
    w.at = 0;
    w.writes = ~0ull;
    w.used = 0;
  }
}

// Answers from a 64 KiB window of the MFT, or loads one. False is not an error: it tells ReadFrs
// to read the single record itself. A window counts only while the physical write count equals the
// one at its loading, so any write to disk makes all windows outdated.
bool NTFS_FILESYSTEM::ReadFrsAhead(u64 offset, u8* buffer) {
  constexpr u32 kWindowBytes = 64 * 1024;
  constexpr u32 kQuietReads = 16;   // writers read a few records between writes
  const u64 writes = phyWriteCount();
  // The first read after a write sets this to 0 and each further one adds 1, so a window is loaded
  // at the 17th read without a write in between.
  quietFrsReads_ = writes == lastFrsReadWrites_ ? quietFrsReads_ + 1 : 0;
  lastFrsReadWrites_ = writes;
  for (FRS_WINDOW& w : mftWindows_) {
    if (w.writes == writes && offset >= w.at && offset + recordBytes_ <= w.at + w.length) {
      std::memcpy(buffer, w.bytes.get() + (offset - w.at), recordBytes_);
      w.used = ++mftWindowUses_;
      return true;
    }
  }
  if (mftWindowFailed_ || quietFrsReads_ < kQuietReads || recordBytes_ > kWindowBytes) return false;
  const u64 end = GetFrsCount() * recordBytes_;
  // Windows start at multiples of 64 KiB: record 100 of 1024 bytes is at 102400, so the window
  // starts at 65536 and holds records 64 to 127.
  const u64 at = offset / kWindowBytes * kWindowBytes;
  if (offset + recordBytes_ > end) return false;
  const u32 length = static_cast<u32>(end - at < kWindowBytes ? end - at : kWindowBytes);
  // An empty or outdated window first, else the one unused the longest.
  FRS_WINDOW* slot = &mftWindows_[0];
  for (FRS_WINDOW& w : mftWindows_) {
    if (w.length == 0 || w.writes != writes) {
      slot = &w;
      break;
    }
    if (w.used < slot->used) slot = &w;
  }
  if (!slot->bytes) slot->bytes.reset(new (std::nothrow) u8[kWindowBytes]);
  if (!slot->bytes) return false;
  ZKSTATUS read;
  {
    // The window holds these records now: copies of them in the sector cache too
    // would only cost their insertion.
    PHY_BULK_SCOPE bulk;
    read = ReadRuns(mftRuns_, mftInitialized_, at, slot->bytes.get(), length);
  }
  // A write counted during the read also ends the read-ahead, since the bytes may be from before
  // or after it. The flag stays set until UnInit.
  if (read != ZK_OK || phyWriteCount() != writes) {
    // One record at a time from here on: a damaged stretch costs no more reads.
    DropFrsWindow();
    mftWindowFailed_ = true;
    return false;
  }
  slot->at = at;
  slot->length = length;
  slot->writes = writes;
  slot->used = ++mftWindowUses_;
  std::memcpy(buffer, slot->bytes.get() + (offset - at), recordBytes_);
  return true;
}

// Reads from one attribute record only; ReadData joins values spread over several. The read is cut
// at the value's end: 50 bytes from offset 90 of a 100-byte value give *got = 10. An offset equal
// to the size succeeds with 0 bytes, a larger one gives ZK_SEEK_ERROR. A resident value's place is
// not checked here, so the record must have passed CheckRecord before.
ZKSTATUS NTFS_FILESYSTEM::ReadAttr(const u8* record, u32 attrOffset, u64 offset, void* buffer,
                                   u32 length, u32* got) {
  if (got) *got = 0;
  if (!Mounted()) return ZK_NOT_LOADED;
  const u8* a = record + attrOffset;
  if (!a[ATTR_NONRESIDENT]) {
    const u32 valueLength = Get32(a + ATTR_VALUE_LENGTH);
    if (offset > valueLength) return ZK_SEEK_ERROR;
    const u32 n = valueLength - offset < length ? static_cast<u32>(valueLength - offset) : length;
    if (n) std::memcpy(buffer, a + Get16(a + ATTR_VALUE_OFFSET) + offset, n);
    if (got) *got = n;
    return ZK_OK;
  }
  const u64 size = Get64(a + ATTR_DATA_SIZE);
  if (offset > size) return ZK_SEEK_ERROR;
  const u32 n = size - offset < length ? static_cast<u32>(size - offset) : length;
  RUN_DECODE runs;
  ZKSTATUS rc = DecodePartRuns(a, Get16(a + ATTR_LENGTH), clusterCount_, &runs);
  // A size its runs do not cover is damage: nothing may be sized by it.
  if (rc == ZK_OK && static_cast<u64>(runs.vcn) * clusterBytes_ < size) rc = ZK_BAD_RUN;
  if (rc == ZK_OK)
    rc = ReadRuns(runs.first, Get64(a + ATTR_INITIALIZED_SIZE), offset, static_cast<u8*>(buffer), n);
  FreeNodes(&runs.first);
  if (rc == ZK_OK && got) *got = n;
  return rc;
}

// dest takes 12 bytes and is left untouched on failure.
ZKSTATUS NTFS_FILESYSTEM::ReadVolumeInformation(u8* dest) {
  if (!Mounted()) return ZK_NOT_LOADED;
  u8* record = new (std::nothrow) u8[recordBytes_];
  if (!record) return ZK_NO_MEMORY;
  ZKSTATUS rc = ReadFrs(3, record, 1);
  if (rc == ZK_OK) rc = CheckRecord(record, recordBytes_, nullptr, nullptr);
  u32 at = 0;
  if (rc == ZK_OK)
    rc = FindAttrInRecord(record, recordBytes_, ATTR_TYPE_VOLUME_INFORMATION, ATTR_ANY_NAME, nullptr,
                          -1, 1, &at);
  if (rc == ZK_OK && record[at + ATTR_NONRESIDENT]) rc = ZK_NEEDS_RESIDENT;
  if (rc == ZK_OK) {
    u8 info[12] = {};
    u32 got = 0;
    rc = ReadAttr(record, at, 0, info, sizeof info, &got);
    // Bytes 8 and 9 hold the version InitVolume takes over, so a shorter value cannot be used.
    if (rc == ZK_OK && got < 10) rc = ZK_CORRUPT;
    if (rc == ZK_OK) std::memcpy(dest, info, sizeof info);
  }
  delete[] record;
  return rc;
}

// Gives the label as stored, in UTF-16 bytes without conversion, cut to fit and closed with a
// two-byte zero. length counts bytes; at least 2 are needed for the terminator.
ZKSTATUS NTFS_FILESYSTEM::GetVolumeLabel(char* buffer, u32 length) {
  if (!Mounted()) return ZK_NOT_LOADED;
  if (!buffer || length < 2) return ZK_BAD_PARAMETER;
  u8* record = new (std::nothrow) u8[recordBytes_];
  if (!record) return ZK_NO_MEMORY;
  ZKSTATUS rc = ReadFrs(3, record, 1);
  if (rc == ZK_OK) rc = CheckRecord(record, recordBytes_, nullptr, nullptr);
  u32 at = 0;
  u32 bytes = 0;
  u8 text[NTFS_LABEL_BYTES_MAX];
  if (rc == ZK_OK) {
    const ZKSTATUS found = FindAttrInRecord(record, recordBytes_, ATTR_TYPE_VOLUME_NAME,
                                            ATTR_ANY_NAME, nullptr, -1, 1, &at);
    if (found == ZK_OK) {
      if (record[at + ATTR_NONRESIDENT]) {
        rc = ZK_NEEDS_RESIDENT;
      } else {
        // The low bit is dropped to keep whole UTF-16 units, and the cap matches the size of text.
        bytes = Get32(record + at + ATTR_VALUE_LENGTH) & ~1u;
        if (bytes > NTFS_LABEL_BYTES_MAX) bytes = NTFS_LABEL_BYTES_MAX;
        std::memcpy(text, record + at + Get16(record + at + ATTR_VALUE_OFFSET), bytes);
      }
    } else if (found != ZK_NTFS_NOT_FOUND) {
      rc = found;   // no $VOLUME_NAME at all is a volume without a label
    }
  }
  delete[] record;
  if (rc != ZK_OK) return rc;
  std::memset(buffer, 0, length);
  std::memcpy(buffer, text, bytes < length ? bytes : length);
  // The terminator goes into the last whole two-byte unit: length 7 gives 6 - 2 = 4, so bytes 4
  // and 5 become zero and at most two units of the label remain.
  const u32 last = (length & ~1u) - 2;
  buffer[last] = 0;
  buffer[last + 1] = 0;
  return ZK_OK;
}

// The low half of the 64-bit serial number in the boot sector.
u32 NTFS_FILESYSTEM::GetSerialNumber() { return Get32(boot_ + 72); }

namespace {

// ATTR_ANY_NAME accepts every entry and ATTR_NO_NAME only unnamed ones; any other negative length
// matches nothing. A length of 0 also means unnamed, and name is not read then.
bool EntryNameMatches(const u8* entry, s32 nameLength, const char16_t* name) {
  const u32 length = entry[LIST_NAME_LENGTH];
  if (nameLength == ATTR_ANY_NAME) return true;
  if (nameLength == ATTR_NO_NAME) return length == 0;
  if (nameLength < 0 || length != static_cast<u32>(nameLength)) return false;
  if (!length) return true;
  // The name is copied because its bytes in the list need not be aligned for char16_t. Its length
  // is one byte, so at most 255 units arrive.
  char16_t own[256];
  std::memcpy(own, entry + entry[LIST_NAME_OFFSET], 2 * length);
  return CompareNames(length, own, length, name) == 0;
}

}  // namespace

const u8* NTFS_FILESYSTEM::RECORD_SET::Record(u32 n) const {
  if (n == number) return base.data();
  for (const auto& e : extensions)
    if (e.first == n) return e.second.data();
  return nullptr;
}

// Loads a base record, its checked attribute list and one copy of every extension record the list
// names, so that ReadData can work from memory. Without a list, set->list stays empty and ReadData
// takes its short way. After a failure the set may be partly filled and must not be used.
ZKSTATUS NTFS_FILESYSTEM::ReadRecordSet(u32 n, RECORD_SET* set) {
  if (!Mounted()) return ZK_NOT_LOADED;
  set->number = n;
  set->base.assign(recordBytes_, 0);
  set->list.clear();
  set->extensions.clear();
  ZKSTATUS rc = ReadFrs(n, set->base.data(), 1);
  if (rc != ZK_OK) return rc;
  if (IsExtensionRecord(set->base.data())) return ZK_EXTENSION;
  u32 listAt = 0;
  rc = CheckRecord(set->base.data(), recordBytes_, nullptr, &listAt);
  if (rc != ZK_OK || !listAt) return rc;
  // The list is checked before anything it names is read.
  rc = ReadAttrList(set->base.data(), listAt, &set->list);
  if (rc != ZK_OK) return rc;
  const u16 baseSequence = Get16(set->base.data() + FRS_SEQUENCE);
  const RECORD_BASE base{n, baseSequence};
  for (u32 at = 0; at < set->list.size(); at += Get16(&set->list[at + LIST_LENGTH])) {
    const u8* e = &set->list[at];
    const u32 ref = Get32(e + LIST_RECORD);
    if (Get16(e + LIST_RECORD + 4) != 0) return ZK_CORRUPT;
    // Several entries can name the same record, and entries may name the base record itself; each
    // is read only once.
    if (set->Record(ref)) continue;
    std::vector<u8> ext(recordBytes_);
    rc = ReadFrs(ref, ext.data(), 1);
    if (rc != ZK_OK) return rc;
    if (Get16(&ext[FRS_SEQUENCE]) != Get16(e + LIST_SEQUENCE)) return ZK_WRONG_BASE;
    // Checked against the base record's number and sequence, so an extension record that belongs
    // to another file is refused.
    rc = CheckRecord(ext.data(), recordBytes_, &base, nullptr);
    if (rc != ZK_OK) return rc;
    set->extensions.emplace_back(ref, std::move(ext));
  }
  return ZK_OK;
}

// Leaves a list that passed CheckAttrList, or an empty one on failure. An empty non-resident list
// succeeds with no entries.
ZKSTATUS NTFS_FILESYSTEM::ReadAttrList(const u8* record, u32 listAt, std::vector<u8>* list) {
  list->clear();
  if (!Mounted()) return ZK_NOT_LOADED;
  if (listAt == 0 || listAt + ATTR_VALUE_OFFSET + 2 > recordBytes_) return ZK_CORRUPT;
  const u8* a = record + listAt;
  if (!a[ATTR_NONRESIDENT]) {
    const u32 offset = Get16(a + ATTR_VALUE_OFFSET);
    // Added up in 64 bits, so a huge value length from the disk cannot wrap around and pass the
    // comparison with the record size.
    const u64 end = static_cast<u64>(listAt) + offset + Get32(a + ATTR_VALUE_LENGTH);
    if (offset == 0 || listAt + offset >= recordBytes_ || end > recordBytes_) return ZK_CORRUPT;
    list->assign(a + offset, record + end);
  } else {
    const u64 size = Get64(a + ATTR_DATA_SIZE);
    if (size > kListBytesMax) return ZK_CORRUPT;
    if (size == 0) return ZK_OK;
    list->assign(static_cast<size_t>(size), 0);
    u32 got = 0;
    const ZKSTATUS rc = ReadAttr(record, listAt, 0, list->data(), static_cast<u32>(size), &got);
    if (rc == ZK_OK && got != size) {
      list->clear();
      return ZK_CORRUPT;
    }
    if (rc != ZK_OK) {
      list->clear();
      return rc;
    }
  }
  const ZKSTATUS rc = CheckAttrList(list->data(), static_cast<u32>(list->size()));
  if (rc != ZK_OK) list->clear();
  return rc;
}

// Without a list one attribute record holds the whole value and ReadAttr does the work. With a
// list, the parts are decoded in list order into one run list, then read as a whole. *size may be
// set although the read fails, for example with ZK_SEEK_ERROR for an offset past the data.
ZKSTATUS NTFS_FILESYSTEM::ReadData(const RECORD_SET& set, u32 type, s32 nameLength,
                                   const char16_t* name, u64 offset, void* buffer, u32 length,
                                   u32* got, u64* size) {
  if (got) *got = 0;
  if (!Mounted()) return ZK_NOT_LOADED;
  const u8* base = set.base.data();
  u32 at = 0;
  if (set.list.empty()) {
    ZKSTATUS rc = FindAttrInRecord(base, recordBytes_, type, nameLength, name, -1, 1, &at);
    if (rc != ZK_OK) return rc;
    const u8* a = base + at;
    if (size) *size = a[ATTR_NONRESIDENT] ? Get64(a + ATTR_DATA_SIZE) : Get32(a + ATTR_VALUE_LENGTH);
    return ReadAttr(base, at, offset, buffer, length, got);
  }
  // Through the list: the parts of the attribute in list order.
  RUN_DECODE runs;
  const u8* first = nullptr;
  const u8* firstRecord = nullptr;
  u32 firstAt = 0;
  ZKSTATUS rc = ZK_OK;
  for (u32 e = 0; e < set.list.size() && rc == ZK_OK; e += Get16(&set.list[e + LIST_LENGTH])) {
    const u8* entry = &set.list[e];
    if (Get32(entry + LIST_TYPE) != type || !EntryNameMatches(entry, nameLength, name)) continue;
    const u8* record = set.Record(Get32(entry + LIST_RECORD));
    // The entry's instance picks the exact part, since one record can hold several attributes of
    // the same type and name.
    if (!record ||
        FindAttrInRecord(record, recordBytes_, type, nameLength, name, Get16(entry + LIST_INSTANCE),
                         0, &at) != ZK_OK) {
      rc = ZK_PART_MISSING;
      break;
    }
    const u8* a = record + at;
    if (!first) {
      // The first part is remembered because the data and initialized sizes of the whole attribute
      // are taken from it.
      first = a;
      firstRecord = record;
      firstAt = at;
      if (!a[ATTR_NONRESIDENT]) break;   // a resident value is one part
    } else if (!first[ATTR_NONRESIDENT] || !a[ATTR_NONRESIDENT]) {
      rc = ZK_CORRUPT;
      break;
    }
    // The same state is passed for each part, so its runs follow those of the parts before and
    // runs.vcn grows to the total cluster count.
    rc = DecodePartRuns(a, Get16(a + ATTR_LENGTH), clusterCount_, &runs);
  }
  if (rc == ZK_OK && !first) rc = ZK_NTFS_NOT_FOUND;
  if (rc == ZK_OK && !first[ATTR_NONRESIDENT]) {
    if (size) *size = Get32(first + ATTR_VALUE_LENGTH);
    // Can return without freeing runs: a resident first part leaves the loop before anything is
    // decoded.
    return ReadAttr(firstRecord, firstAt, offset, buffer, length, got);
  }
  if (rc == ZK_OK) {
    const u64 dataSize = Get64(first + ATTR_DATA_SIZE);
    if (size) *size = dataSize;
    // The decoded parts together must cover the data size, otherwise a part is absent or damaged
    // and nothing is read.
    if (static_cast<u64>(runs.vcn) * clusterBytes_ < dataSize) rc = ZK_BAD_RUN;
    if (rc == ZK_OK && offset > dataSize) rc = ZK_SEEK_ERROR;
    if (rc == ZK_OK) {
      const u32 n = dataSize - offset < length ? static_cast<u32>(dataSize - offset) : length;
      rc = ReadRuns(runs.first, Get64(first + ATTR_INITIALIZED_SIZE), offset,
                    static_cast<u8*>(buffer), n);
      if (rc == ZK_OK && got) *got = n;
    }
  }
  FreeNodes(&runs.first);
  return rc;
}
