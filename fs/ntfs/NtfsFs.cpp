#include "fs/ntfs/NtfsFs.h"

#include <cstring>
#include <initializer_list>
#include <new>

#include "engine/core/DbgMgr.h"
#include "engine/disk/LogIO.h"
#include "engine/disk/Memory.h"
#include "engine/disk/PI.h"
#include "engine/fsbase/UsageBitmap.h"
#include "fs/ntfs/NtfsNames.h"
#include "fs/ntfs/NtfsRecord.h"
#include "fs/ntfs/NtfsRunList.h"
#include "fs/ntfs/NtfsSupport.h"

namespace {

constexpr ZKSTATUS kAlreadyLocked = 29;
constexpr ZKSTATUS kNotSupported = 1;

bool PowerOfTwo(u64 n) { return n && !(n & (n - 1)); }

}  // namespace

NTFS_FILESYSTEM::NTFS_FILESYSTEM(PART_INFO* pi) : FILESYSTEM_BASE(pi) {
  std::memset(boot_, 0, sizeof boot_);
  std::memset(volumeInfo_, 0, sizeof volumeInfo_);
}

NTFS_FILESYSTEM::~NTFS_FILESYSTEM() { UnInit(); }

ZKSTATUS NTFS_FILESYSTEM::Init() { return InitVolume(0, 0, 0, 1, 2); }

ZKSTATUS NTFS_FILESYSTEM::InitIfNeeded() { return Init(); }

ZKSTATUS NTFS_FILESYSTEM::UnInit() {
  CloseOpenRecords();
  if (Mounted()) {
    if (MftBitmapChanged()) {
      const ZKSTATUS rc = WriteMftBitmap();
      if (rc != ZK_OK) DbgPrintf("NTFS_FILESYSTEM::UnInit failed writing MFT bitmap (Error %d)\n", rc);
    }
    if (VolumeBitmapChanged()) {
      const ZKSTATUS rc = WriteVolumeBitmap();
      if (rc != ZK_OK)
        DbgPrintf("NTFS_FILESYSTEM::UnInit failed writing volume bitmap (Error %d)\n", rc);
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
  reserved_.clear();
  FreeNodes(&mirrorRuns_);
  mirrorBytes_ = 0;
  hintFlag_ = 0;
  FreeNodes(&mftRuns_);
  delete[] cacheBytes_;
  cacheBytes_ = nullptr;
  ClearClusterCache();
  mftDataSize_ = mftInitialized_ = 0;
  flags_ = 0;
  if (lockedByMount_) Unlock(0);
  lockedByMount_ = 0;
  return ZK_OK;
}

ZKSTATUS NTFS_FILESYSTEM::InitBoot(u8* dest) {
  void* sector = nullptr;
  if (zkGetMemory(512, &sector) != ZK_OK || !sector) return NTFS_ERR_MEMORY;
  ZKSTATUS rc = zkLogRead(static_cast<u32>(handle), 0, sector, 1);
  if (rc == ZK_OK) {
    std::memcpy(dest, sector, 512);
    if (std::memcmp(dest + 3, "NTFS    ", 8) != 0) rc = NTFS_ERR_OEM;
  }
  zkFreeMemory(&sector);
  return rc;
}

ZKSTATUS NTFS_FILESYSTEM::InitVolume(u32 planned, u32 newVolume, u32 lock, u32 major, u32 minor) {
  (void)major;
  (void)minor;
  if (Mounted()) {
    UnInit();
    SetPartInfo(pi);
  }
  if (newVolume) return kNotSupported;
  if (lock) {
    const ZKSTATUS rc = Lock();
    if (rc != ZK_OK && rc != kAlreadyLocked) return rc;
    lockedByMount_ = rc == ZK_OK;
  }
  ZKSTATUS rc = InitBoot(boot_);
  if (rc != ZK_OK) {
    UnInit();
    return rc == NTFS_ERR_MEMORY ? NTFS_ERR_BOOT_MEMORY : rc;
  }
  // Clusters and records are addressed in 512-byte sectors: other sector sizes are
  // refused. The cluster size is taken in 32 bits (64 KiB clusters are 0 in 16).
  const u32 bytesPerSector = Get16(boot_ + 11);
  const u32 spc = boot_[13];
  if (!PowerOfTwo(spc) || bytesPerSector != 512) {
    UnInit();
    return NTFS_ERR_GEOMETRY;
  }
  sectorsPerCluster_ = spc;
  clusterBytes_ = bytesPerSector * spc;
  if (pi) pi->SectsPerUnit = clusterBytes_ / 512;
  recordBytes_ = RecordSize(boot_[64], clusterBytes_, 1);
  indexBytes_ = RecordSize(boot_[68], clusterBytes_, 1);
  if (recordBytes_ < 512 || recordBytes_ > 4096 || !PowerOfTwo(indexBytes_) ||
      indexBytes_ < 512 || indexBytes_ > 65536) {
    UnInit();
    return NTFS_ERR_RECORD_SIZE;
  }
  sectorsPerRecord_ = recordBytes_ / 512;
  const u64 totalSectors = Get64(boot_ + 40);
  if (totalSectors >= 0x100000000ull) {
    UnInit();
    return NTFS_ERR_CLUSTER_RANGE;
  }
  clusterCount_ = totalSectors / spc;
  plannedClusters_ = clusterCount_;
  // A volume that claims more than its partition holds mounts, but nothing may be
  // placed past the partition's end.
  if (pi && pi->NumSects && totalSectors > pi->NumSects) plannedClusters_ = pi->NumSects / spc;
  if (planned) plannedClusters_ = planned;
  cacheBytes_ = new (std::nothrow) u8[static_cast<size_t>(clusterBytes_) * kClusterCacheSlots];
  ClearClusterCache();
  if (!cacheBytes_) {
    UnInit();
    return NTFS_ERR_MEMORY;
  }
  flags_ = 1;
  hint_ = DefaultHint();
  hintFlag_ = 0;

  u8* record = new (std::nothrow) u8[recordBytes_];
  if (!record) {
    UnInit();
    return NTFS_ERR_MEMORY;
  }
  rc = MountMft(record);
  if (rc == ZK_OK) rc = ReadVolumeInformation(volumeInfo_);
  delete[] record;
  if (rc != ZK_OK) {
    UnInit();
    return rc;
  }
  major_ = volumeInfo_[8];
  minor_ = volumeInfo_[9];
  return ZK_OK;
}

ZKSTATUS NTFS_FILESYSTEM::MountMft(u8* record) {
  const u64 mftCluster = Get32(boot_ + 48);
  if (mftCluster >= clusterCount_) return NTFS_ERR_CORRUPT;
  ZKSTATUS rc = zkLogRead(static_cast<u32>(handle), static_cast<u32>(mftCluster * sectorsPerCluster_),
                          record, sectorsPerRecord_);
  if (rc == ZK_OK) rc = RecordFromDisk(record, recordBytes_, 1);
  u32 list = 0;
  if (rc == ZK_OK) rc = CheckRecord(record, recordBytes_, nullptr, &list);
  if (rc != ZK_OK) return rc;
  // An MFT whose runs continue in extension records is not read here yet.
  if (list) return kNotSupported;
  const u64 volumeBytes = clusterCount_ * clusterBytes_;
  u32 data = 0, bitmap = 0;
  rc = FindAttrInRecord(record, recordBytes_, ATTR_TYPE_DATA, ATTR_NO_NAME, nullptr, -1, 1, &data);
  if (rc == ZK_OK)
    rc = FindAttrInRecord(record, recordBytes_, ATTR_TYPE_BITMAP, ATTR_NO_NAME, nullptr, -1, 1, &bitmap);
  if (rc != ZK_OK) return rc;
  const u8* d = record + data;
  const u8* b = record + bitmap;
  if (!d[ATTR_NONRESIDENT] || !b[ATTR_NONRESIDENT]) return NTFS_ERR_NONRESIDENT;
  // Sizes that size the tables must hold: data <= allocated <= the volume.
  for (const u8* a : {d, b}) {
    const u64 size = Get64(a + ATTR_DATA_SIZE), allocated = Get64(a + ATTR_ALLOCATED_SIZE);
    if (size > allocated || allocated > volumeBytes || Get64(a + ATTR_INITIALIZED_SIZE) > size)
      return NTFS_ERR_CORRUPT;
  }
  mftDataSize_ = Get64(d + ATTR_DATA_SIZE);
  mftInitialized_ = Get64(d + ATTR_INITIALIZED_SIZE);
  if (mftDataSize_ / recordBytes_ >= 0x100000000ull) return NTFS_ERR_MANY_RECORDS;
  if (mftDataSize_ / recordBytes_ < 16) return NTFS_ERR_FEW_RECORDS;
  if (Get64(b + ATTR_DATA_SIZE) * 8 < GetMftBitmapBits()) return NTFS_ERR_MFT_BITMAP;
  RUN_DECODE runs;
  rc = DecodePartRuns(d, Get16(d + ATTR_LENGTH), clusterCount_, &runs);
  if (rc != ZK_OK) return rc;
  mftRuns_ = runs.first;
  // The runs must hold every record the data size names.
  if (static_cast<u64>(runs.vcn) * clusterBytes_ < mftDataSize_) return NTFS_ERR_CORRUPT;
  rc = LoadBitmaps(record, bitmap);
  if (rc == ZK_OK) rc = LoadMirror();
  return rc;
}

u64 NTFS_FILESYSTEM::GetFrsCount() const { return Mounted() ? mftDataSize_ / recordBytes_ : 0; }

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
    if (!r) return NTFS_ERR_PAIRS;   // data past the runs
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
    if (offset + chunk > initialized) std::memset(buffer + (initialized - offset), 0, offset + chunk - initialized);
    buffer += chunk;
    offset += chunk;
    length -= chunk;
  }
  return ZK_OK;
}

ZKSTATUS NTFS_FILESYSTEM::ReadFrs(u32 n, u8* buffer, u32 mustBeInUse) {
  if (!Mounted()) return NTFS_ERR_UNMOUNTED;
  ZKSTATUS rc;
  if (n == 0) {
    rc = zkLogRead(static_cast<u32>(handle), Get32(boot_ + 48) * sectorsPerCluster_, buffer,
                   sectorsPerRecord_);
  } else {
    if (n >= GetFrsCount()) return NTFS_ERR_PAST_DATA;
    rc = ReadRuns(mftRuns_, mftInitialized_, static_cast<u64>(n) * recordBytes_, buffer, recordBytes_);
  }
  if (rc != ZK_OK) return rc;
  return RecordFromDisk(buffer, recordBytes_, mustBeInUse);
}

ZKSTATUS NTFS_FILESYSTEM::ReadAttr(const u8* record, u32 attrOffset, u64 offset, void* buffer,
                                   u32 length, u32* got) {
  if (got) *got = 0;
  if (!Mounted()) return NTFS_ERR_UNMOUNTED;
  const u8* a = record + attrOffset;
  if (!a[ATTR_NONRESIDENT]) {
    const u32 valueLength = Get32(a + ATTR_VALUE_LENGTH);
    if (offset > valueLength) return NTFS_ERR_PAST_DATA;
    const u32 n = valueLength - offset < length ? static_cast<u32>(valueLength - offset) : length;
    if (n) std::memcpy(buffer, a + Get16(a + ATTR_VALUE_OFFSET) + offset, n);
    if (got) *got = n;
    return ZK_OK;
  }
  const u64 size = Get64(a + ATTR_DATA_SIZE);
  if (offset > size) return NTFS_ERR_PAST_DATA;
  const u32 n = size - offset < length ? static_cast<u32>(size - offset) : length;
  RUN_DECODE runs;
  ZKSTATUS rc = DecodePartRuns(a, Get16(a + ATTR_LENGTH), clusterCount_, &runs);
  if (rc == ZK_OK)
    rc = ReadRuns(runs.first, Get64(a + ATTR_INITIALIZED_SIZE), offset, static_cast<u8*>(buffer), n);
  FreeNodes(&runs.first);
  if (rc == ZK_OK && got) *got = n;
  return rc;
}

ZKSTATUS NTFS_FILESYSTEM::ReadVolumeInformation(u8* dest) {
  if (!Mounted()) return NTFS_ERR_UNMOUNTED;
  u8* record = new (std::nothrow) u8[recordBytes_];
  if (!record) return NTFS_ERR_MEMORY;
  ZKSTATUS rc = ReadFrs(3, record, 1);
  if (rc == ZK_OK) rc = CheckRecord(record, recordBytes_, nullptr, nullptr);
  u32 at = 0;
  if (rc == ZK_OK)
    rc = FindAttrInRecord(record, recordBytes_, ATTR_TYPE_VOLUME_INFORMATION, ATTR_ANY_NAME, nullptr,
                          -1, 1, &at);
  if (rc == ZK_OK && record[at + ATTR_NONRESIDENT]) rc = NTFS_ERR_RESIDENT;
  if (rc == ZK_OK) {
    u8 info[12] = {};
    u32 got = 0;
    rc = ReadAttr(record, at, 0, info, sizeof info, &got);
    if (rc == ZK_OK && got < 10) rc = NTFS_ERR_CORRUPT;
    if (rc == ZK_OK) std::memcpy(dest, info, sizeof info);
  }
  delete[] record;
  return rc;
}

ZKSTATUS NTFS_FILESYSTEM::GetVolumeLabel(char* buffer, u32 length) {
  if (!Mounted()) return NTFS_ERR_UNMOUNTED;
  if (!buffer || length < 2) return NTFS_ERR_ARGUMENT;
  u8* record = new (std::nothrow) u8[recordBytes_];
  if (!record) return NTFS_ERR_MEMORY;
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
        rc = NTFS_ERR_RESIDENT;
      } else {
        bytes = Get32(record + at + ATTR_VALUE_LENGTH) & ~1u;
        if (bytes > NTFS_LABEL_BYTES_MAX) bytes = NTFS_LABEL_BYTES_MAX;
        std::memcpy(text, record + at + Get16(record + at + ATTR_VALUE_OFFSET), bytes);
      }
    } else if (found != NTFS_ERR_NOT_FOUND) {
      rc = found;   // no $VOLUME_NAME at all is a volume without a label
    }
  }
  delete[] record;
  if (rc != ZK_OK) return rc;
  std::memset(buffer, 0, length);
  std::memcpy(buffer, text, bytes < length ? bytes : length);
  const u32 last = (length & ~1u) - 2;
  buffer[last] = 0;
  buffer[last + 1] = 0;
  return ZK_OK;
}

u32 NTFS_FILESYSTEM::GetSerialNumber() { return Get32(boot_ + 72); }

namespace {

// Largest attribute list read: far more entries than any record set can have.
constexpr u64 kListBytesMax = 1u << 20;

bool EntryNameMatches(const u8* entry, s32 nameLength, const char16_t* name) {
  const u32 length = entry[LIST_NAME_LENGTH];
  if (nameLength == ATTR_ANY_NAME) return true;
  if (nameLength == ATTR_NO_NAME) return length == 0;
  if (nameLength < 0 || length != static_cast<u32>(nameLength)) return false;
  if (!length) return true;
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

ZKSTATUS NTFS_FILESYSTEM::ReadRecordSet(u32 n, RECORD_SET* set) {
  if (!Mounted()) return NTFS_ERR_UNMOUNTED;
  set->number = n;
  set->base.assign(recordBytes_, 0);
  set->list.clear();
  set->extensions.clear();
  ZKSTATUS rc = ReadFrs(n, set->base.data(), 1);
  if (rc != ZK_OK) return rc;
  if (IsExtensionRecord(set->base.data())) return NTFS_ERR_EXTENSION;
  u32 listAt = 0;
  rc = CheckRecord(set->base.data(), recordBytes_, nullptr, &listAt);
  if (rc != ZK_OK || !listAt) return rc;
  // The list, resident or through its runs, is checked before anything it names is read.
  const u8* a = set->base.data() + listAt;
  if (!a[ATTR_NONRESIDENT]) {
    const u8* value = a + Get16(a + ATTR_VALUE_OFFSET);
    set->list.assign(value, value + Get32(a + ATTR_VALUE_LENGTH));
  } else {
    const u64 size = Get64(a + ATTR_DATA_SIZE);
    if (size > kListBytesMax) return NTFS_ERR_CORRUPT;
    set->list.assign(static_cast<size_t>(size), 0);
    u32 got = 0;
    rc = ReadAttr(set->base.data(), listAt, 0, set->list.data(), static_cast<u32>(size), &got);
    if (rc != ZK_OK) return rc;
  }
  rc = CheckAttrList(set->list.data(), static_cast<u32>(set->list.size()));
  if (rc != ZK_OK) return rc;
  const u16 baseSequence = Get16(set->base.data() + FRS_SEQUENCE);
  const RECORD_BASE base{n, baseSequence};
  for (u32 at = 0; at < set->list.size(); at += Get16(&set->list[at + LIST_LENGTH])) {
    const u8* e = &set->list[at];
    const u32 ref = Get32(e + LIST_RECORD);
    if (Get16(e + LIST_RECORD + 4) != 0) return NTFS_ERR_CORRUPT;
    if (set->Record(ref)) continue;
    std::vector<u8> ext(recordBytes_);
    rc = ReadFrs(ref, ext.data(), 1);
    if (rc != ZK_OK) return rc;
    if (Get16(&ext[FRS_SEQUENCE]) != Get16(e + LIST_SEQUENCE)) return NTFS_ERR_WRONG_BASE;
    rc = CheckRecord(ext.data(), recordBytes_, &base, nullptr);
    if (rc != ZK_OK) return rc;
    set->extensions.emplace_back(ref, std::move(ext));
  }
  return ZK_OK;
}

ZKSTATUS NTFS_FILESYSTEM::ReadData(const RECORD_SET& set, u32 type, s32 nameLength,
                                   const char16_t* name, u64 offset, void* buffer, u32 length,
                                   u32* got, u64* size) {
  if (got) *got = 0;
  if (!Mounted()) return NTFS_ERR_UNMOUNTED;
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
    if (!record ||
        FindAttrInRecord(record, recordBytes_, type, nameLength, name, Get16(entry + LIST_INSTANCE),
                         0, &at) != ZK_OK) {
      rc = NTFS_ERR_PART_MISSING;
      break;
    }
    const u8* a = record + at;
    if (!first) {
      first = a;
      firstRecord = record;
      firstAt = at;
      if (!a[ATTR_NONRESIDENT]) break;   // a resident value is one part
    } else if (!first[ATTR_NONRESIDENT] || !a[ATTR_NONRESIDENT]) {
      rc = NTFS_ERR_CORRUPT;
      break;
    }
    rc = DecodePartRuns(a, Get16(a + ATTR_LENGTH), clusterCount_, &runs);
  }
  if (rc == ZK_OK && !first) rc = NTFS_ERR_NOT_FOUND;
  if (rc == ZK_OK && !first[ATTR_NONRESIDENT]) {
    if (size) *size = Get32(first + ATTR_VALUE_LENGTH);
    return ReadAttr(firstRecord, firstAt, offset, buffer, length, got);
  }
  if (rc == ZK_OK) {
    const u64 dataSize = Get64(first + ATTR_DATA_SIZE);
    if (size) *size = dataSize;
    if (static_cast<u64>(runs.vcn) * clusterBytes_ < dataSize) rc = NTFS_ERR_PAIRS;
    if (rc == ZK_OK && offset > dataSize) rc = NTFS_ERR_PAST_DATA;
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
