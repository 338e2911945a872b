// The volume bitmap and the MFT bitmap of a mounted NTFS volume: loading them,
// writing back only what changed, handing out records and clusters, and the
// writes through run lists they need.
#include <cstring>
#include <initializer_list>
#include <new>

#include "engine/disk/LogIO.h"
#include "engine/fsbase/FsBase.h"
#include "engine/fsbase/UsageBitmap.h"
#include "fs/ntfs/NtfsFs.h"
#include "fs/ntfs/NtfsRecord.h"
#include "fs/ntfs/NtfsRunList.h"
#include "fs/ntfs/NtfsSupport.h"

namespace {

constexpr u32 kSector = 512;
constexpr u32 kNone = 0xFFFFFFFFu;
constexpr u32 kVolumeBitmapRecord = 6;

u64 RoundUp64(u64 bits) { return (bits + 63) / 64 * 64; }

}  // namespace

u64 NTFS_FILESYSTEM::DefaultHint() const {
  const u64 n = plannedClusters_ ? plannedClusters_ : clusterCount_;
  if (n * clusterBytes_ <= 0x100000000ull) return n / 2;
  return static_cast<u64>(1048576 / clusterBytes_) * 2048;   // the 2 GiB mark
}

ZKSTATUS NTFS_FILESYSTEM::LoadBitmaps(const u8* record0, u32 bitmapAt) {
  // The MFT bitmap: every byte of $MFT's $BITMAP value.
  const u8* b = record0 + bitmapAt;
  const u64 mftBytes = Get64(b + ATTR_DATA_SIZE);
  if (mftBytes * 8 >= 0x100000000ull) return NTFS_ERR_MANY_RECORDS;
  RUN_DECODE runs;
  ZKSTATUS rc = DecodePartRuns(b, Get16(b + ATTR_LENGTH), clusterCount_, &runs);
  if (rc != ZK_OK) return rc;
  mftBitmapRuns_ = runs.first;
  if (static_cast<u64>(runs.vcn) * clusterBytes_ < mftBytes) return NTFS_ERR_CORRUPT;
  mftBitmap_ = new (std::nothrow) USAGE_BITMAP;
  volumeBitmap_ = new (std::nothrow) USAGE_BITMAP;
  if (!mftBitmap_ || !volumeBitmap_) return NTFS_ERR_MEMORY;
  const u32 mftBits = static_cast<u32>(mftBytes * 8);
  if (mftBitmap_->Create(mftBits, false) != ZK_OK) return NTFS_ERR_MEMORY;
  mftBitmap_->unitCount = mftBitmap_->lastUsedUnit = mftBits;
  mftBitmap_->sectorsPerUnit = sectorsPerRecord_;
  mftBitmap_->lastSystemUnit = 0;
  mftWritten_.assign(static_cast<size_t>(mftBytes), 0);
  rc = ReadRuns(mftBitmapRuns_, Get64(b + ATTR_INITIALIZED_SIZE), 0, mftWritten_.data(),
                static_cast<u32>(mftBytes));
  if (rc == ZK_OK) rc = mftBitmap_->StoreBits(0, mftWritten_.data(), static_cast<u32>(mftBytes));
  if (rc != ZK_OK) return rc;
  mftBitmapBytes_ = mftBytes;

  // The volume bitmap: record 6's unnamed $DATA, one bit per cluster.
  std::vector<u8> record(recordBytes_);
  u32 list = 0, at = 0;
  rc = ReadFrs(kVolumeBitmapRecord, record.data(), 1);
  if (rc == ZK_OK) rc = CheckRecord(record.data(), recordBytes_, nullptr, &list);
  if (rc == ZK_OK && list) rc = FS_ERR_NOT_SUPPORTED;   // a $Bitmap spread over records
  if (rc == ZK_OK)
    rc = FindAttrInRecord(record.data(), recordBytes_, ATTR_TYPE_DATA, ATTR_NO_NAME, nullptr, -1, 1,
                          &at);
  if (rc != ZK_OK) return rc;
  const u8* d = record.data() + at;
  const u64 working = plannedClusters_ > clusterCount_ ? plannedClusters_ : clusterCount_;
  const u64 bits = RoundUp64(working);
  if (bits >= 0x100000000ull) return NTFS_ERR_CLUSTER_RANGE;
  u64 size = 0, initialized = 0;
  if (d[ATTR_NONRESIDENT]) {
    size = Get64(d + ATTR_DATA_SIZE);
    initialized = Get64(d + ATTR_INITIALIZED_SIZE);
    RUN_DECODE vruns;
    rc = DecodePartRuns(d, Get16(d + ATTR_LENGTH), clusterCount_, &vruns);
    if (rc != ZK_OK) return rc;
    volumeBitmapRuns_ = vruns.first;
    if (static_cast<u64>(vruns.vcn) * clusterBytes_ < size) return NTFS_ERR_CORRUPT;
  } else {
    size = initialized = Get32(d + ATTR_VALUE_LENGTH);
  }
  // Every cluster the allocator may use needs its bit on the disk; a total past the
  // partition may have none for the clusters beyond it, which then count as used.
  const u64 usable = plannedClusters_ < clusterCount_ ? plannedClusters_ : clusterCount_;
  if (size < (usable + 7) / 8) return NTFS_ERR_CORRUPT;
  u64 bytes = RoundUp64(clusterCount_) / 8;
  if (bytes > size) bytes = size;
  if (volumeBitmap_->Create(static_cast<u32>(bits), false) != ZK_OK) return NTFS_ERR_MEMORY;
  volumeBitmap_->unitCount = volumeBitmap_->lastUsedUnit = static_cast<u32>(bits);
  volumeBitmap_->sectorsPerUnit = sectorsPerCluster_;
  volumeBitmap_->lastSystemUnit = 0;
  volumeWritten_.assign(static_cast<size_t>(bytes), 0);
  if (d[ATTR_NONRESIDENT]) {
    rc = ReadRuns(volumeBitmapRuns_, initialized, 0, volumeWritten_.data(), static_cast<u32>(bytes));
  } else {
    std::memcpy(volumeWritten_.data(), d + Get16(d + ATTR_VALUE_OFFSET), static_cast<size_t>(bytes));
  }
  if (rc == ZK_OK) rc = volumeBitmap_->StoreBits(0, volumeWritten_.data(), static_cast<u32>(bytes));
  if (rc != ZK_OK) return rc;
  if (bytes * 8 < bits) volumeBitmap_->SetRange(static_cast<u32>(bytes * 8), static_cast<u32>(bits - bytes * 8));
  volumeBitmapBytes_ = bytes;
  freeAtMount_ = volumeBitmap_->GetClearCount(0, static_cast<u32>(clusterCount_ - 1), kNone);
  return ZK_OK;
}

ZKSTATUS NTFS_FILESYSTEM::WriteRuns(const NTFS_RUN* runs, u64 offset, const u8* buffer,
                                    u32 length) {
  // Every position first: a hole or a position past the runs writes nothing.
  {
    u64 runStart = 0;
    const NTFS_RUN* r = runs;
    const u64 firstVcn = offset / clusterBytes_;
    const u64 endVcn = length ? (offset + length - 1) / clusterBytes_ + 1 : firstVcn;
    for (u64 vcn = firstVcn; vcn < endVcn;) {
      while (r && vcn >= runStart + r->count) {
        runStart += r->count;
        r = r->next;
      }
      if (!r) return NTFS_ERR_PAIRS;
      if (r->cluster < 0) return NTFS_ERR_HOLE;
      vcn = runStart + r->count;
    }
  }
  u64 runStart = 0;
  const NTFS_RUN* r = runs;
  while (length) {
    const u64 vcn = offset / clusterBytes_;
    while (vcn >= runStart + r->count) {
      runStart += r->count;
      r = r->next;
    }
    const u64 byteInRun = offset - runStart * clusterBytes_;
    const u32 sector = static_cast<u32>(static_cast<u64>(r->cluster) * sectorsPerCluster_ +
                                        byteInRun / kSector);
    const u32 within = static_cast<u32>(offset % kSector);
    ZKSTATUS rc;
    u32 n;
    if (within == 0 && length >= kSector) {
      // Whole sectors straight from the caller's buffer, as far as the run goes.
      const u64 sectorsLeft = (static_cast<u64>(r->count) * clusterBytes_ - byteInRun) / kSector;
      u64 sectors = length / kSector;
      if (sectors > sectorsLeft) sectors = sectorsLeft;
      n = static_cast<u32>(sectors * kSector);
      rc = zkLogWrite(static_cast<u32>(handle), sector, buffer, static_cast<u32>(sectors));
    } else {
      // Part of a sector: the rest of it stays as the disk has it.
      n = kSector - within < length ? kSector - within : length;
      rc = zkLogRead(static_cast<u32>(handle), sector, cluster_, 1);
      if (rc == ZK_OK) {
        std::memcpy(cluster_ + within, buffer, n);
        rc = zkLogWrite(static_cast<u32>(handle), sector, cluster_, 1);
      }
    }
    if (rc != ZK_OK) return rc;
    buffer += n;
    offset += n;
    length -= n;
  }
  return ZK_OK;
}

ZKSTATUS NTFS_FILESYSTEM::WriteAttr(const u8* record, u32 attrOffset, u64 offset,
                                    const void* buffer, u32 length) {
  if (!Mounted()) return NTFS_ERR_UNMOUNTED;
  const u8* a = record + attrOffset;
  if (!a[ATTR_NONRESIDENT]) return NTFS_ERR_NONRESIDENT;
  if (offset + length > Get64(a + ATTR_INITIALIZED_SIZE)) return NTFS_ERR_PAST_DATA;
  RUN_DECODE runs;
  ZKSTATUS rc = DecodePartRuns(a, Get16(a + ATTR_LENGTH), clusterCount_, &runs);
  if (rc == ZK_OK) rc = WriteRuns(runs.first, offset, static_cast<const u8*>(buffer), length);
  FreeNodes(&runs.first);
  return rc;
}

ZKSTATUS NTFS_FILESYSTEM::WriteFrs(u32 n, u8* buffer) {
  if (!Mounted()) return NTFS_ERR_UNMOUNTED;
  if (n >= GetFrsCount()) return NTFS_ERR_PAST_DATA;
  ZKSTATUS rc = RecordForDisk(buffer, recordBytes_);
  if (rc != ZK_OK) return rc;
  rc = WriteRuns(mftRuns_, static_cast<u64>(n) * recordBytes_, buffer, recordBytes_);
  RecordAfterWrite(buffer, recordBytes_);
  return rc;
}

ZKSTATUS NTFS_FILESYSTEM::WriteResidentValue(u32 n, u32 type, u32 offset, const u8* bytes,
                                             u32 length) {
  std::vector<u8> record(recordBytes_);
  u32 at = 0;
  ZKSTATUS rc = ReadFrs(n, record.data(), 1);
  if (rc == ZK_OK) rc = CheckRecord(record.data(), recordBytes_, nullptr, nullptr);
  if (rc == ZK_OK)
    rc = FindAttrInRecord(record.data(), recordBytes_, type, ATTR_NO_NAME, nullptr, -1, 1, &at);
  if (rc != ZK_OK) return rc;
  u8* a = record.data() + at;
  if (a[ATTR_NONRESIDENT]) return NTFS_ERR_RESIDENT;
  if (static_cast<u64>(offset) + length > Get32(a + ATTR_VALUE_LENGTH)) return NTFS_ERR_PAST_DATA;
  std::memcpy(a + Get16(a + ATTR_VALUE_OFFSET) + offset, bytes, length);
  return WriteFrs(n, record.data());
}

ZKSTATUS NTFS_FILESYSTEM::WriteChangedBytes(const NTFS_RUN* runs, u32 residentRecord,
                                            const std::vector<u8>& image,
                                            std::vector<u8>* written) {
  const size_t size = image.size() < written->size() ? image.size() : written->size();
  if (!runs) {
    // A resident value is rewritten whole inside its record.
    if (std::memcmp(image.data(), written->data(), size) == 0) return ZK_OK;
    const ZKSTATUS rc =
        WriteResidentValue(residentRecord, ATTR_TYPE_DATA, 0, image.data(), static_cast<u32>(size));
    if (rc == ZK_OK) std::memcpy(written->data(), image.data(), size);
    return rc;
  }
  for (size_t at = 0; at < size;) {
    size_t n = size - at < kSector ? size - at : kSector;
    if (std::memcmp(image.data() + at, written->data() + at, n) == 0) {
      at += n;
      continue;
    }
    // A stretch of changed sectors goes out in one write.
    size_t end = at + n;
    while (end < size) {
      const size_t m = size - end < kSector ? size - end : kSector;
      if (std::memcmp(image.data() + end, written->data() + end, m) == 0) break;
      end += m;
    }
    const ZKSTATUS rc = WriteRuns(runs, at, image.data() + at, static_cast<u32>(end - at));
    if (rc != ZK_OK) return rc;
    std::memcpy(written->data() + at, image.data() + at, end - at);
    at = end;
  }
  return ZK_OK;
}

ZKSTATUS NTFS_FILESYSTEM::WriteVolumeBitmap() {
  if (!Mounted()) return NTFS_ERR_UNMOUNTED;
  flags_ &= ~8u;
  if (!volumeBitmap_) return NTFS_ERR_NO_BITMAP;
  std::vector<u8> image((volumeBitmap_->GetBitCount() + 7) / 8);
  ZKSTATUS rc = volumeBitmap_->GetBits(0, image.data(), static_cast<u32>(image.size()));
  if (rc != ZK_OK) return rc;
  image.resize(static_cast<size_t>(volumeBitmapBytes_));
  return WriteChangedBytes(volumeBitmapRuns_, kVolumeBitmapRecord, image, &volumeWritten_);
}

ZKSTATUS NTFS_FILESYSTEM::WriteMftBitmap() {
  if (!Mounted()) return NTFS_ERR_UNMOUNTED;
  if (!mftBitmap_) return NTFS_ERR_NO_BITMAP;
  std::vector<u8> image((mftBitmap_->GetBitCount() + 7) / 8);
  ZKSTATUS rc = mftBitmap_->GetBits(0, image.data(), static_cast<u32>(image.size()));
  if (rc != ZK_OK) return rc;
  u64 bytes = GetMftBitmapBits() / 8;
  if (bytes > mftBitmapBytes_) bytes = mftBitmapBytes_;
  image.resize(static_cast<size_t>(bytes));
  rc = WriteChangedBytes(mftBitmapRuns_, 0, image, &mftWritten_);
  if (rc == ZK_OK) flags_ &= ~0x10u;
  return rc;
}

ZKSTATUS NTFS_FILESYSTEM::AllocateFrs(u32 system, u32* n) {
  if (!Mounted()) return NTFS_ERR_UNMOUNTED;
  if (!mftBitmap_) return NTFS_ERR_NO_BITMAP;
  if (!n) return NTFS_ERR_ARGUMENT;
  const u64 records = GetFrsCount();
  u32 bit = mftBitmap_->GetNextClear(system ? 16 : 24);
  if (!system && bit != kNone && bit < records) bit = mftBitmap_->GetNextClear(bit + 1);
  // Growing the MFT for more records is not done here yet.
  if (bit == kNone || bit >= records) return FS_ERR_NOT_SUPPORTED;
  mftBitmap_->SetBit(bit);
  MarkMftBitmapChanged();
  *n = bit;
  return ZK_OK;
}

ZKSTATUS NTFS_FILESYSTEM::FreeFrs(u32 n) {
  if (!Mounted()) return NTFS_ERR_UNMOUNTED;
  if (!mftBitmap_) return NTFS_ERR_NO_BITMAP;
  // The system records are never given back, nor a record past the table.
  if (n < 16 || n >= GetFrsCount()) return NTFS_ERR_ARGUMENT;
  mftBitmap_->ClearBit(n);
  MarkMftBitmapChanged();
  return ZK_OK;
}

ZKSTATUS NTFS_FILESYSTEM::ReleaseRuns(const NTFS_RUN* runs) {
  if (!Mounted()) return NTFS_ERR_UNMOUNTED;
  if (!volumeBitmap_) return NTFS_ERR_NO_BITMAP;
  const u64 home = DefaultHint();
  for (const NTFS_RUN* r = runs; r; r = r->next) {
    if (r->cluster < 0) continue;
    const u64 start = static_cast<u64>(r->cluster);
    if (hintFlag_ && start >= home) {
      hintFlag_ = 0;
      hint_ = home;
    } else if (hintFlag_) {
      if (start > hint_) hint_ = start;
    } else if (start < hint_) {
      hint_ = start;
    }
    volumeBitmap_->ClearRange(static_cast<u32>(start), r->count);
  }
  MarkVolumeBitmapChanged();
  return ZK_OK;
}

ZKSTATUS NTFS_FILESYSTEM::AllocateRuns(u32 count, const NTFS_RUN* neighbour, u32 contiguous,
                                       u32 keep, NTFS_RUN** list) {
  if (!list) return NTFS_ERR_ARGUMENT;
  *list = nullptr;
  if (!count) return NTFS_ERR_ARGUMENT;
  if (!Mounted()) return NTFS_ERR_UNMOUNTED;
  if (!volumeBitmap_) return NTFS_ERR_NO_BITMAP;
  u64 limit = plannedClusters_ < clusterCount_ ? plannedClusters_ : clusterCount_;
  if (limit > volumeBitmap_->GetBitCount()) limit = volumeBitmap_->GetBitCount();
  NTFS_RUN* got = nullptr;
  u32 missing = count;
  ZKSTATUS rc = ZK_OK;
  // Right after the neighbour first, so that the attribute's run grows in place.
  if (neighbour && neighbour->cluster >= 0) {
    const u64 at = static_cast<u64>(neighbour->cluster) + neighbour->count;
    if (at < limit && volumeBitmap_->IsClear(static_cast<u32>(at))) {
      u64 end = volumeBitmap_->GetNextSet(static_cast<u32>(at));
      if (end == kNone || end > limit) end = limit;
      u64 take = end - at;
      if (take > missing) take = missing;
      if (take == missing || !contiguous) {
        rc = InsertNode(&got, nullptr, static_cast<s32>(at), static_cast<u32>(take), RUN_INSERT_END);
        if (rc == ZK_OK) {
          volumeBitmap_->SetRange(static_cast<u32>(at), static_cast<u32>(take));
          missing -= static_cast<u32>(take);
        }
      }
    }
  }
  // From the hint, then from the start; kNone means a run could not be made.
  for (const u64 from : {hint_, u64{0}}) {
    if (rc != ZK_OK || !missing) break;
    missing = SearchFreeRuns(from, limit, missing, contiguous, &got);
    if (missing == kNone) rc = NTFS_ERR_MEMORY;
  }
  if (rc == ZK_OK && missing) rc = NTFS_ERR_FULL;
  if (rc != ZK_OK || !keep)
    for (const NTFS_RUN* r = got; r; r = r->next)
      volumeBitmap_->ClearRange(static_cast<u32>(r->cluster), r->count);
  if (rc != ZK_OK) {
    FreeNodes(&got);
    return rc;
  }
  MarkVolumeBitmapChanged();
  *list = got;
  return ZK_OK;
}

u32 NTFS_FILESYSTEM::SearchFreeRuns(u64 start, u64 limit, u32 count, u32 contiguous,
                                    NTFS_RUN** list) {
  u64 pos = start;
  u32 missing = count;
  while (pos < limit && missing) {
    const u32 first = volumeBitmap_->GetNextClear(static_cast<u32>(pos));
    if (first == kNone || first >= limit) break;
    u64 end = volumeBitmap_->GetNextSet(first);
    if (end == kNone || end > limit) end = limit;
    u64 length = end - first;
    if (contiguous && length < missing) {
      pos = end;
      continue;
    }
    if (length > missing) length = missing;
    if (InsertNode(list, nullptr, static_cast<s32>(first), static_cast<u32>(length), RUN_INSERT_END) !=
        ZK_OK)
      return kNone;
    volumeBitmap_->SetRange(first, static_cast<u32>(length));
    missing -= static_cast<u32>(length);
    pos = first + length;
  }
  if (!missing && !contiguous) hint_ = pos;
  return missing;
}
