// The volume bitmap and the MFT bitmap of a mounted NTFS volume: loading them,
// writing back only what changed, handing out records and clusters, and the
// writes through run lists they need.
#include <cstring>
#include <initializer_list>
#include <new>

#include "engine/core/DbgMgr.h"
#include "engine/disk/Disk.h"
#include "engine/disk/LogIO.h"
#include "engine/fsbase/FsBase.h"
#include "engine/fsbase/UsageBitmap.h"
#include "fs/ntfs/NtfsFs.h"
#include "fs/ntfs/NtfsRecord.h"
#include "fs/ntfs/NtfsRunList.h"
#include "fs/ntfs/NtfsSupport.h"

namespace {

// Grain in bytes at which WriteChangedRange compares a new image with the copy of what the disk
// holds.
constexpr u32 kSector = 512;
// Stands for "no such bit" in the results of the bitmap searches, and SearchFreeRuns returns it
// when a run cannot be added to the list.
constexpr u32 kNone = 0xFFFFFFFFu;
constexpr u32 kVolumeBitmapRecord = 6;
constexpr u32 kUpCaseRecord = 10;

// Rounds a bit count up to whole 8-byte words: 1 and 64 give 64, 65 gives 128, 0 stays 0.
u64 RoundUp64(u64 bits) { return (bits + 63) / 64 * 64; }

}  // namespace

// The cluster that ReleaseRuns treats as the home of the search hint. Up to 4 GiB it is the middle
// of the volume; above that a fixed distance from the start, so 4096-byte clusters give 1048576 /
// 4096 * 2048 = cluster 524288.
u64 NTFS_FILESYSTEM::DefaultHint() const {
  const u64 n = plannedClusters_ ? plannedClusters_ : clusterCount_;
  if (n * clusterBytes_ <= 0x100000000ull) return n / 2;
  return static_cast<u64>(1048576 / clusterBytes_) * 2048;   // the 2 GiB mark
}

// Takes $MFT's record and the offset of its $BITMAP attribute in it. The MFT bitmap is read at
// once; of a nonresident volume bitmap only the runs and sizes are kept here, and VolumeBitmap()
// loads the bits later. An early return leaves the members set so far as they are.
ZKSTATUS NTFS_FILESYSTEM::LoadBitmaps(const u8* record0, u32 bitmapAt) {
  // The MFT bitmap: every byte of $MFT's $BITMAP value.
  const u8* b = record0 + bitmapAt;
  const u64 mftBytes = Get64(b + ATTR_DATA_SIZE);
  // Record numbers are 32-bit bit positions, so a value of 0x20000000 bytes, whose bits would
  // number 2^32, is the first one refused. The cast to u32 below relies on this.
  if (mftBytes * 8 >= 0x100000000ull) return ZK_MANY_RECORDS;
  RUN_DECODE runs;
  ZKSTATUS rc = DecodePartRuns(b, Get16(b + ATTR_LENGTH), clusterCount_, &runs);
  if (rc != ZK_OK) return rc;
  // Stored before the length check, so the nodes stay reachable from the volume object even when
  // that check fails.
  mftBitmapRuns_ = runs.first;
  // The runs must cover the whole value: with 4096-byte clusters, 5000 bytes need at least two
  // clusters mapped.
  if (static_cast<u64>(runs.vcn) * clusterBytes_ < mftBytes) return ZK_CORRUPT;
  mftBitmap_ = new (std::nothrow) USAGE_BITMAP;
  if (!mftBitmap_) return ZK_NO_MEMORY;
  const u32 mftBits = static_cast<u32>(mftBytes * 8);
  if (mftBitmap_->Create(mftBits, false) != ZK_OK) return ZK_NO_MEMORY;
  mftBitmap_->unitCount = mftBitmap_->lastUsedUnit = mftBits;
  mftBitmap_->sectorsPerUnit = sectorsPerRecord_;
  mftBitmap_->lastSystemUnit = 0;
  // mftWritten_ mirrors what the disk holds. WriteMftBitmap compares against it to find the
  // sectors that need writing.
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
  if (rc == ZK_OK && list) rc = ZK_NOT_SUPPORTED;   // a $Bitmap spread over records
  if (rc == ZK_OK)
    rc = FindAttrInRecord(record.data(), recordBytes_, ATTR_TYPE_DATA, ATTR_NO_NAME, nullptr, -1, 1,
                          &at);
  if (rc != ZK_OK) return rc;
  const u8* d = record.data() + at;
  // The map spans the larger of the present and the planned size, while the size check below asks
  // the disk only for the smaller. With 1000 clusters now and 1500 planned, the map gets 1536
  // bits, the disk must hold at least 125 bytes, and up to 128 are read.
  const u64 working = plannedClusters_ > clusterCount_ ? plannedClusters_ : clusterCount_;
  const u64 bits = RoundUp64(working);
  if (bits >= 0x100000000ull) return ZK_CLUSTER_RANGE;
  u64 size = 0, initialized = 0;
  if (d[ATTR_NONRESIDENT]) {
    size = Get64(d + ATTR_DATA_SIZE);
    initialized = Get64(d + ATTR_INITIALIZED_SIZE);
    RUN_DECODE vruns;
    rc = DecodePartRuns(d, Get16(d + ATTR_LENGTH), clusterCount_, &vruns);
    if (rc != ZK_OK) return rc;
    // A null volumeBitmapRuns_ is how the other methods recognise a resident bitmap, so it is set
    // only in this branch.
    volumeBitmapRuns_ = vruns.first;
    if (static_cast<u64>(vruns.vcn) * clusterBytes_ < size) return ZK_CORRUPT;
  } else {
    size = initialized = Get32(d + ATTR_VALUE_LENGTH);
  }
  // Every cluster the allocator may use needs its bit on the disk; a total past the
  // partition may have none for the clusters beyond it, which then count as used.
  const u64 usable = plannedClusters_ < clusterCount_ ? plannedClusters_ : clusterCount_;
  if (size < (usable + 7) / 8) return ZK_CORRUPT;
  u64 bytes = RoundUp64(clusterCount_) / 8;
  if (bytes > size) bytes = size;
  volumeBitmapBytes_ = bytes;
  volumeBitmapInitialized_ = initialized;
  volumeBitmapBits_ = static_cast<u32>(bits);
  if (d[ATTR_NONRESIDENT]) {
    // Read at its first use: most operations never ask for it.
    volumeBitmapPending_ = true;
    return ZK_OK;
  }
  // d points into the local record buffer, which is gone after the return, so a resident value is
  // copied and loaded now instead of being left pending.
  volumeWritten_.assign(d + Get16(d + ATTR_VALUE_OFFSET), d + Get16(d + ATTR_VALUE_OFFSET) + bytes);
  return LoadVolumeBitmapBits();
}

// Builds the map from volumeWritten_, which LoadBitmaps has already filled for a resident value
// and which is read here through the runs otherwise. The sizes come from the members LoadBitmaps
// set, so it has to run first.
ZKSTATUS NTFS_FILESYSTEM::LoadVolumeBitmapBits() {
  // Cleared before anything can fail, so a failed load is not tried again by every later call of
  // VolumeBitmap().
  volumeBitmapPending_ = false;
  const u64 bytes = volumeBitmapBytes_;
  const u32 bits = volumeBitmapBits_;
  ZKSTATUS rc = ZK_OK;
  if (volumeBitmapRuns_) {
    volumeWritten_.assign(static_cast<size_t>(bytes), 0);
    rc = ReadRuns(volumeBitmapRuns_, volumeBitmapInitialized_, 0, volumeWritten_.data(),
                  static_cast<u32>(bytes));
  }
  // The map stays in a local until every step has succeeded; volumeBitmap_ therefore never points
  // to a half-filled one, and the error path can delete it whether or not it was created.
  USAGE_BITMAP* map = rc == ZK_OK ? new (std::nothrow) USAGE_BITMAP : nullptr;
  if (rc == ZK_OK && (!map || map->Create(bits, false) != ZK_OK)) rc = ZK_NO_MEMORY;
  if (rc == ZK_OK) {
    map->unitCount = map->lastUsedUnit = bits;
    map->sectorsPerUnit = sectorsPerCluster_;
    map->lastSystemUnit = 0;
    rc = map->StoreBits(0, volumeWritten_.data(), static_cast<u32>(bytes));
  }
  if (rc != ZK_OK) {
    delete map;
    volumeWritten_.clear();
    DbgPrintf("NTFS_FILESYSTEM: the volume bitmap cannot be read (Error %d)\n", static_cast<u32>(rc));
    return rc;
  }
  // Clusters without a bit on the disk are marked used so that no search hands them out. With 128
  // bytes read into a map of 1536 bits, bits 1024 to 1535 are set.
  if (bytes * 8 < bits) map->SetRange(static_cast<u32>(bytes * 8), static_cast<u32>(bits - bytes * 8));
  volumeBitmap_ = map;
  // Counts only the clusters of the present partition, not the padding or the planned ones beyond
  // it. For a pending bitmap this is the state at its first use.
  freeAtMount_ = map->GetClearCount(0, static_cast<u32>(clusterCount_ - 1), kNone);
  return ZK_OK;
}

// The way to the map for methods that need its bits, since a nonresident bitmap is not loaded by
// LoadBitmaps. WriteVolumeBitmap looks at the member directly instead, so that a write does not
// cause a load.
USAGE_BITMAP* NTFS_FILESYSTEM::VolumeBitmap() {
  if (!volumeBitmap_ && volumeBitmapPending_ && Mounted()) (void)LoadVolumeBitmapBits();  // a failed load leaves no map: each caller answers 726
  return volumeBitmap_;
}

// Uses the map if there is one, or if the value is resident. Otherwise it counts the bits straight
// from the disk and leaves the bitmap pending, so asking for the free space does not load the map.
ZKSTATUS NTFS_FILESYSTEM::CountFreeClusters(u64* free) {
  if (!free) return ZK_BAD_PARAMETER;
  *free = 0;
  if (!Mounted()) return ZK_NOT_LOADED;
  if (!clusterCount_) return ZK_OK;
  if (volumeBitmap_ || !volumeBitmapPending_ || !volumeBitmapRuns_) {
    if (!VolumeBitmap()) return ZK_NO_BITMAP;
    *free = volumeBitmap_->GetClearCount(0, static_cast<u32>(clusterCount_ - 1), kNone);
    return ZK_OK;
  }
  // Clusters the disk holds no bit for count as used.
  const u64 bits = clusterCount_ < volumeBitmapBytes_ * 8 ? clusterCount_ : volumeBitmapBytes_ * 8;
  // Only the first bits of the last byte may belong to the volume. 1003 clusters give 125 whole
  // bytes and 126 needed ones, and the last byte is masked with (1 << 3) - 1 = 7.
  const u64 wholeBytes = bits / 8;
  const u64 needed = wholeBytes + (bits % 8 ? 1 : 0);
  // Read in pieces of whole clusters: the start of every listing counts the bits,
  // and a bitmap of a large volume need not be held at once for that.
  const u64 piece = clusterBytes_ > 0x10000 ? clusterBytes_ : 0x10000;
  std::vector<u8> bytes(static_cast<size_t>(piece < needed ? piece : needed));
  // Counted once and not kept: copies in the sector cache would only cost their
  // insertion (the map, when it is loaded later, reads the disk itself).
  PHY_BULK_SCOPE bulk;
  u64 used = 0;
  for (u64 at = 0; at < needed; at += bytes.size()) {
    const u64 left = needed - at;
    const u32 n = static_cast<u32>(left < bytes.size() ? left : bytes.size());
    const ZKSTATUS rc = ReadRuns(volumeBitmapRuns_, volumeBitmapInitialized_, at, bytes.data(), n);
    if (rc != ZK_OK) return rc;
    // The subtraction cannot wrap: at is below needed, which is at most one more than wholeBytes.
    // It gives 0 when the partial byte is alone in the last piece.
    const u64 full = wholeBytes - at < n ? wholeBytes - at : n;   // bytes all of whose bits count
    u64 i = 0;
    for (; i + 8 <= full; i += 8) {
      u64 word;
      // Copied into a word rather than read through a cast pointer, which keeps clear of alignment
      // and aliasing rules. Byte order does not matter to a count of bits.
      std::memcpy(&word, bytes.data() + i, sizeof word);
      if (word) used += static_cast<u64>(__builtin_popcountll(word));
    }
    for (; i < full; ++i) used += static_cast<u64>(__builtin_popcount(bytes[i]));
    if (full < n && bits % 8)
      used += static_cast<u64>(__builtin_popcount(bytes[full] & ((1u << (bits % 8)) - 1)));
  }
  *free = bits - used;
  return ZK_OK;
}

// The call is there for its side effect: loading the map sets freeAtMount_. If the load fails, the
// member is returned as it was.
u64 NTFS_FILESYSTEM::FreeClustersAtMount() {
  VolumeBitmap();
  return freeAtMount_;
}

// Writes length bytes at a byte offset counted from the start of the runs. The first pass only
// checks, the second writes. A disk error in the second pass ends it, with the earlier pieces
// already written.
ZKSTATUS NTFS_FILESYSTEM::WriteRuns(const NTFS_RUN* runs, u64 offset, const u8* buffer,
                                    u32 length) {
  // Every position first: a hole or a position past the runs writes nothing.
  {
    u64 runStart = 0;
    const NTFS_RUN* r = runs;
    const u64 firstVcn = offset / clusterBytes_;
    // One past the cluster of the last byte. With 4096-byte clusters, offset 4000 and length 200,
    // the last byte is 4199, so clusters 0 and 1 are checked and endVcn is 2.
    const u64 endVcn = length ? (offset + length - 1) / clusterBytes_ + 1 : firstVcn;
    for (u64 vcn = firstVcn; vcn < endVcn;) {
      while (r && vcn >= runStart + r->count) {
        runStart += r->count;
        r = r->next;
      }
      if (!r) return ZK_BAD_RUN;
      if (r->cluster < 0) return ZK_HOLE;
      // One look at a run settles all its clusters, so the check goes on at the first cluster
      // after it.
      vcn = runStart + r->count;
    }
  }
  u64 runStart = 0;
  const NTFS_RUN* r = runs;
  // r is not tested for null here because the first pass proved that every position has a run. r
  // and runStart carry over between rounds, since offset only grows. With 4096-byte clusters, 5000
  // bytes at offset 4000 go out as 96, 4096 and 808 bytes.
  while (length) {
    const u64 vcn = offset / clusterBytes_;
    while (vcn >= runStart + r->count) {
      runStart += r->count;
      r = r->next;
    }
    const u64 lcn = static_cast<u64>(r->cluster) + (vcn - runStart);
    const u32 within = static_cast<u32>(offset % clusterBytes_);
    ZKSTATUS rc;
    u32 n;
    if (within == 0 && length >= clusterBytes_) {
      // Whole clusters straight from the caller's buffer, as far as the run goes.
      u64 clusters = length / clusterBytes_;
      // Clusters are adjacent on the disk only within one run, so a direct write stops at its end
      // and the next round continues in the next run.
      const u64 runLeft = runStart + r->count - vcn;
      if (clusters > runLeft) clusters = runLeft;
      n = static_cast<u32>(clusters * clusterBytes_);
      rc = WriteSectors(lcn * sectorsPerCluster_, buffer, static_cast<u32>(clusters * sectorsPerCluster_));
    } else {
      // Part of a cluster: changed in the cache and stored at once, only the
      // sectors that changed.
      n = clusterBytes_ - within < length ? clusterBytes_ - within : length;
      u8* cached = nullptr;
      u32 slot = 0;
      rc = LoadCluster(static_cast<u32>(lcn), &cached, &slot);
      if (rc == ZK_OK) {
        std::memcpy(cached + within, buffer, n);
        rc = StoreClusterBytes(slot, within, n);
      }
    }
    if (rc != ZK_OK) return rc;
    buffer += n;
    offset += n;
    length -= n;
  }
  return ZK_OK;
}

// Overwrites bytes of an existing nonresident value and never extends it. The range must lie
// within the initialized size, because NTFS reads anything beyond that as zeros and this method
// leaves the attribute header alone.
ZKSTATUS NTFS_FILESYSTEM::WriteAttr(const u8* record, u32 attrOffset, u64 offset,
                                    const void* buffer, u32 length) {
  if (!Mounted()) return ZK_NOT_LOADED;
  const u8* a = record + attrOffset;
  if (!a[ATTR_NONRESIDENT]) return ZK_NEEDS_NONRESIDENT;
  if (offset + length > Get64(a + ATTR_INITIALIZED_SIZE)) return ZK_SEEK_ERROR;
  RUN_DECODE runs;
  ZKSTATUS rc = DecodePartRuns(a, Get16(a + ATTR_LENGTH), clusterCount_, &runs);
  if (rc == ZK_OK) rc = WriteRuns(runs.first, offset, static_cast<const u8*>(buffer), length);
  // Reached after a failed decode or write as well, so the nodes decoded for this call are
  // released on every path from here.
  FreeNodes(&runs.first);
  return rc;
}

// Writes one file record to the table and, once that has succeeded, to the mirror if the mirror
// covers it. With 1024-byte records and a mirror of 8192 bytes, record 7 ends at 8192 and is still
// mirrored, record 8 is not.
ZKSTATUS NTFS_FILESYSTEM::WriteFrs(u32 n, u8* buffer) {
  if (!Mounted()) return ZK_NOT_LOADED;
  if (n >= GetFrsCount()) return ZK_SEEK_ERROR;
  ZKSTATUS rc = RecordForDisk(buffer, recordBytes_);
  if (rc != ZK_OK) return rc;
  // The table held in memory comes from this record, so it is dropped before the record changes.
  if (n == kUpCaseRecord) upcase_.reset();
  rc = WriteRuns(mftRuns_, static_cast<u64>(n) * recordBytes_, buffer, recordBytes_);
  // The mirror holds a whole cluster of records when a cluster holds more than 4.
  if (rc == ZK_OK && (n < 4 || static_cast<u64>(n + 1) * recordBytes_ <= mirrorBytes_))
    rc = MirrorRecords(n, 1, buffer);
  // RecordForDisk works on the caller's own buffer, so this counterpart runs whether or not the
  // writes succeeded, before the caller uses the buffer again.
  RecordAfterWrite(buffer, recordBytes_);
  return rc;
}

// Reads the whole record, replaces bytes inside the unnamed resident value and writes the record
// back through WriteFrs, which also serves the mirror. The value keeps its length.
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
  if (a[ATTR_NONRESIDENT]) return ZK_NEEDS_RESIDENT;
  // The sum is formed in 64 bits, so a large offset cannot wrap around and pass the check ahead of
  // the copy.
  if (static_cast<u64>(offset) + length > Get32(a + ATTR_VALUE_LENGTH)) return ZK_SEEK_ERROR;
  std::memcpy(a + Get16(a + ATTR_VALUE_OFFSET) + offset, bytes, length);
  return WriteFrs(n, record.data());
}

// Null runs mean a resident value held in residentRecord; with runs that argument is not used.
// Only the length common to image and written is handled, and neither vector is resized.
ZKSTATUS NTFS_FILESYSTEM::WriteChangedBytes(const NTFS_RUN* runs, u32 residentRecord,
                                            const std::vector<u8>& image,
                                            std::vector<u8>* written) {
  const size_t size = image.size() < written->size() ? image.size() : written->size();
  if (!runs) {
    // A resident value is rewritten whole inside its record.
    if (size == 0 || std::memcmp(image.data(), written->data(), size) == 0) return ZK_OK;
    const ZKSTATUS rc =
        WriteResidentValue(residentRecord, ATTR_TYPE_DATA, 0, image.data(), static_cast<u32>(size));
    // The copy follows the disk only after a successful write. After an error the difference
    // remains, and the next call tries again.
    if (rc == ZK_OK) std::memcpy(written->data(), image.data(), size);
    return rc;
  }
  return WriteChangedRange(runs, 0, image.data(), size, written);
}

// image starts at byte from of the value, while written is indexed from the value's start and must
// reach from + length. For 1300 bytes from 0 the pieces are 512, 512 and 276: changes in the first
// two make one write of 1024 bytes, changes in the first and third make two writes.
ZKSTATUS NTFS_FILESYSTEM::WriteChangedRange(const NTFS_RUN* runs, size_t from, const u8* image,
                                            size_t length, std::vector<u8>* written) {
  const size_t size = from + length;
  for (size_t at = from; at < size;) {
    size_t n = size - at < kSector ? size - at : kSector;
    if (std::memcmp(image + (at - from), written->data() + at, n) == 0) {
      at += n;
      continue;
    }
    // A stretch of changed sectors goes out in one write.
    size_t end = at + n;
    while (end < size) {
      const size_t m = size - end < kSector ? size - end : kSector;
      if (std::memcmp(image + (end - from), written->data() + end, m) == 0) break;
      end += m;
    }
    const ZKSTATUS rc = WriteRuns(runs, at, image + (at - from), static_cast<u32>(end - at));
    if (rc != ZK_OK) return rc;
    // Brought up to date stretch by stretch, so after a later error a new attempt writes only what
    // has not gone out yet.
    std::memcpy(written->data() + at, image + (at - from), end - at);
    at = end;
  }
  return ZK_OK;
}

ZKSTATUS NTFS_FILESYSTEM::WriteVolumeBitmap() {
  if (!Mounted()) return ZK_NOT_LOADED;
  flags_ &= ~8u;
  // Never read, so never changed: nothing to write.
  if (!volumeBitmap_ && volumeBitmapPending_) return ZK_OK;
  if (!volumeBitmap_) return ZK_NO_BITMAP;
  // A resident value is taken from the map whole and cut to the bytes the disk holds, as the map
  // may reach further: 1536 bits give 192 bytes, of which 128 may be kept.
  if (!volumeBitmapRuns_) {
    std::vector<u8> image((volumeBitmap_->GetBitCount() + 7) / 8);
    ZKSTATUS rc = volumeBitmap_->GetBits(0, image.data(), static_cast<u32>(image.size()));
    if (rc != ZK_OK) return rc;
    image.resize(static_cast<size_t>(volumeBitmapBytes_));
    return WriteChangedBytes(nullptr, kVolumeBitmapRecord, image, &volumeWritten_);
  }
  // Every create and close comes here: only the blocks changed since the last
  // write are compared, the first write compares them all.
  USAGE_BITMAP* map = volumeBitmap_;
  if (!map->TracksChanges()) map->TrackChanges();
  const size_t size = volumeBitmapBytes_ < volumeWritten_.size() ? static_cast<size_t>(volumeBitmapBytes_)
                                                                  : volumeWritten_.size();
  const size_t mapBytes = (static_cast<size_t>(map->GetBitCount()) + 7) / 8;
  const size_t blocks = (size + BITMAP_BLOCK_BYTES - 1) / BITMAP_BLOCK_BYTES;
  std::vector<u8> image;
  for (size_t b = 0; b < blocks;) {
    if (!map->BlockChanged(static_cast<u32>(b))) {
      ++b;
      continue;
    }
    size_t e = b + 1;
    while (e < blocks && map->BlockChanged(static_cast<u32>(e))) ++e;
    // Changed blocks side by side are compared as one piece, so a stretch of
    // changed sectors across them is still one write.
    const size_t from = b * BITMAP_BLOCK_BYTES;
    const size_t to = e * BITMAP_BLOCK_BYTES < size ? e * BITMAP_BLOCK_BYTES : size;
    // Sized in whole blocks because each GetBlockBits call is given room for a full one. Only the
    // first to - from bytes are compared, so a last block that sticks out past the value is not
    // written beyond its end.
    image.assign(e * BITMAP_BLOCK_BYTES - from, 0);
    for (size_t k = b; k < e; ++k) {
      const ZKSTATUS rc = map->GetBlockBits(static_cast<u32>(k), image.data() + (k - b) * BITMAP_BLOCK_BYTES);
      if (rc != ZK_OK) return rc;
    }
    // Bytes past the map's own are clear, as a whole image pads them.
    if (mapBytes < e * BITMAP_BLOCK_BYTES)
      std::memset(image.data() + (mapBytes > from ? mapBytes - from : 0), 0,
                  e * BITMAP_BLOCK_BYTES - (mapBytes > from ? mapBytes : from));
    const ZKSTATUS rc = WriteChangedRange(volumeBitmapRuns_, from, image.data(), to - from, &volumeWritten_);
    if (rc != ZK_OK) return rc;
    // Done only after the write has succeeded; an early return leaves the blocks marked, and the
    // next call compares them again.
    for (size_t k = b; k < e; ++k) map->ForgetChange(static_cast<u32>(k));
    b = e;
  }
  return ZK_OK;
}

// Takes the whole image each time and leaves it to the comparison with mftWritten_ to write just
// the changed sectors. The image is cut to the smaller of the current bitmap size and the size
// loaded from the disk.
ZKSTATUS NTFS_FILESYSTEM::WriteMftBitmap() {
  if (!Mounted()) return ZK_NOT_LOADED;
  if (!mftBitmap_) return ZK_NO_BITMAP;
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

// Marks a free record as used in the map only; neither the record nor the bitmap on the disk is
// written here, and WriteMftBitmap stores the bit. A nonzero system searches from record 16,
// otherwise the search starts at 24.
ZKSTATUS NTFS_FILESYSTEM::AllocateFrs(u32 system, u32* n) {
  if (!Mounted()) return ZK_NOT_LOADED;
  if (!mftBitmap_) return ZK_NO_BITMAP;
  if (!n) return ZK_BAD_PARAMETER;
  u32 bit = kNone;
  for (u32 tries = 0;; ++tries) {
    // Asked again on each try because ExtendMft changes the count. The bitmap can have bits beyond
    // the table, so a clear bit counts only if it is below this number.
    const u64 records = GetFrsCount();
    bit = mftBitmap_->GetNextClear(system ? 16 : 24);
    // An ordinary request passes over the first free record and takes the second. If 30 and 33 are
    // the first free ones from 24 on, it gets 33 and 30 stays free; with no second one inside the
    // table, the table grows.
    if (!system && bit != kNone && bit < records) bit = mftBitmap_->GetNextClear(bit + 1);
    if (bit != kNone && bit < records) break;
    // No free record inside the table: it grows, and the search starts again.
    if (tries) return ZK_PARTITION_FULL;
    const ZKSTATUS rc = ExtendMft(1, 1);
    if (rc != ZK_OK) return rc;
  }
  mftBitmap_->SetBit(bit);
  MarkMftBitmapChanged();
  *n = bit;
  return ZK_OK;
}

// Clears the bit in memory and leaves the record's contents alone. The bit is not checked first,
// so freeing a free record changes nothing in the map.
ZKSTATUS NTFS_FILESYSTEM::FreeFrs(u32 n) {
  if (!Mounted()) return ZK_NOT_LOADED;
  if (!mftBitmap_) return ZK_NO_BITMAP;
  // The system records are never given back, nor a record past the table.
  if (n < 16 || n >= GetFrsCount()) return ZK_BAD_PARAMETER;
  mftBitmap_->ClearBit(n);
  MarkMftBitmapChanged();
  return ZK_OK;
}

// Clears the clusters of the runs in the map and moves the search hint; the list itself still
// belongs to the caller.
ZKSTATUS NTFS_FILESYSTEM::ReleaseRuns(const NTFS_RUN* runs) {
  if (!Mounted()) return ZK_NOT_LOADED;
  if (!VolumeBitmap()) return ZK_NO_BITMAP;
  const u64 home = DefaultHint();
  for (const NTFS_RUN* r = runs; r; r = r->next) {
    // A negative cluster marks a hole, which has no clusters to give back.
    if (r->cluster < 0) continue;
    const u64 start = static_cast<u64>(r->cluster);
    // With hintFlag_ set, a run freed below home can only raise hint_, and one at or above home
    // clears the flag and resets hint_ to home. Without the flag, hint_ only falls. For home
    // 524288 and hint_ 1000 with the flag set, freeing 3000 gives 3000, then freeing 600000 gives
    // 524288 and clears the flag.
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

// Rounds up to clusters and then to the granularity. With 4096-byte clusters and a granularity of
// 16, 70000 bytes need 18 clusters and yield 32. Zero bytes yield 0.
u64 NTFS_FILESYSTEM::BytesToClusters(u64 bytes) const {
  if (!clusterBytes_) return 0;
  u64 n = (bytes + clusterBytes_ - 1) / clusterBytes_;
  if (granularity_) n = (n + granularity_ - 1) / granularity_ * granularity_;
  return n;
}

namespace {

// A stretch of clusters found next to the neighbour run; length 0 means there is none.
struct PIECE {
  u64 at;
  u64 length;
};

}  // namespace

// Looks for room beside the neighbour first, then lets SearchFreeRuns find the rest. Clusters are
// set in the map as soon as they are chosen, so no later step can choose them again, and an error
// clears them all. count is rounded up to g, so the list can hold more than was asked for. On
// success the list belongs to the caller.
ZKSTATUS NTFS_FILESYSTEM::AllocateRuns(u32 count, const NTFS_RUN* neighbour, u32 g,
                                       u32 contiguous, u32 keep, NTFS_RUN** list) {
  if (!list) return ZK_BAD_PARAMETER;
  *list = nullptr;
  if (!count) return ZK_BAD_PARAMETER;
  if (!Mounted()) return ZK_NOT_LOADED;
  if (!VolumeBitmap()) return ZK_NO_BITMAP;
  u64 limit = plannedClusters_ < clusterCount_ ? plannedClusters_ : clusterCount_;
  if (limit > volumeBitmap_->GetBitCount()) limit = volumeBitmap_->GetBitCount();
  // g = 0 means no granularity. With g = 16, up(70) is 80 and down(70) is 64.
  const auto up = [g](u64 x) { return g ? (x + g - 1) / g * g : x; };
  const auto down = [g](u64 x) { return g ? x / g * g : x; };
  const u64 wanted = up(count);
  if (wanted >= 0x100000000ull) return ZK_PARTITION_FULL;
  const u32 w = static_cast<u32>(wanted);

  // The free gap that begins at a position (rounded to the granularity), unless a
  // reserved extent overlaps it.
  const auto gapAt = [&](u64 position) -> PIECE {
    // Cluster 0 is the boot sector's, whatever the bitmap says.
    const u64 at = up(position ? position : 1);
    if (at >= limit || !volumeBitmap_->IsClear(static_cast<u32>(at))) return {at, 0};
    u64 end = volumeBitmap_->GetNextSet(static_cast<u32>(at));
    if (end == kNone || end > limit) end = limit;
    // A reserved extent anywhere in the gap rules out the whole gap here, whereas SearchFreeRuns
    // cuts the gap and uses what is left.
    if (FindReservedExtent(static_cast<s64>(at), static_cast<s64>(end))) return {at, 0};
    return {at, down(end - at)};
  };
  const auto giveBack = [&](PIECE* p) {
    if (p->length) volumeBitmap_->ClearRange(static_cast<u32>(p->at), static_cast<u32>(p->length));
    // With the length at 0, giving the same piece back again does nothing.
    p->length = 0;
  };

  // The index tells the place: 0 right after the neighbour, 1 after the run before it, 2 in front
  // of the run after it. While a piece has a length, its bits are set in the map.
  PIECE pieces[3] = {};   // A, B, C
  bool complete = false;
  if (neighbour && neighbour->cluster >= 0) {
    u64 positions[3];
    bool tried[3] = {true, false, false};
    positions[0] = static_cast<u64>(neighbour->cluster) + neighbour->count;
    if (neighbour->prev && neighbour->prev->cluster >= 0) {
      positions[1] = static_cast<u64>(neighbour->prev->cluster) + neighbour->prev->count;
      tried[1] = true;
    }
    if (neighbour->next && neighbour->next->cluster > 0) {
      const u32 before = volumeBitmap_->GetPrevSet(static_cast<u32>(neighbour->next->cluster));
      // The gap in front of the next run starts one past the set bit found backwards from it.
      // Without such a bit the position is 0, which gapAt turns into cluster 1.
      positions[2] = before == kNone ? 0 : static_cast<u64>(before) + 1;
      tried[2] = true;
    }
    for (int i = 0; i < 3 && !complete; ++i) {
      if (!tried[i]) continue;
      PIECE gap = gapAt(positions[i]);
      // A piece may not take clusters another piece already holds.
      if (!gap.length) continue;
      // One gap is enough for everything, so the smaller pieces go back and exactly w clusters are
      // taken.
      if (gap.length >= w) {
        for (PIECE& p : pieces) giveBack(&p);
        pieces[i] = {gap.at, w};
        complete = true;
      } else {
        pieces[i] = gap;
      }
      volumeBitmap_->SetRange(static_cast<u32>(pieces[i].at), static_cast<u32>(pieces[i].length));
    }
    // Separate pieces are no use to a contiguous request, so they are freed before the general
    // search, which may then use their clusters too.
    if (!complete && contiguous) {
      for (PIECE& p : pieces) giveBack(&p);
    } else if (!complete) {
      // Two pieces that suffice, or all three.
      static const int kPairs[3][2] = {{0, 1}, {0, 2}, {1, 2}};
      // For w = 10 and lengths 4, 3 and 8, the first pair gives only 7, the second 12. Piece 3 - 0
      // - 2 = 1 goes back, and the last piece is cut to 6, its other 2 clusters being cleared.
      for (const auto& pair : kPairs) {
        const u64 a = pieces[pair[0]].length, b = pieces[pair[1]].length;
        if (!a || !b || a + b < w) continue;
        giveBack(&pieces[3 - pair[0] - pair[1]]);
        PIECE& last = pieces[pair[1]];
        const u64 keepLength = w - a;
        volumeBitmap_->ClearRange(static_cast<u32>(last.at + keepLength),
                                  static_cast<u32>(last.length - keepLength));
        last.length = keepLength;
        complete = true;
        break;
      }
      const u64 all = pieces[0].length + pieces[1].length + pieces[2].length;
      if (!complete && pieces[0].length && pieces[1].length && pieces[2].length && all >= w) {
        PIECE& last = pieces[2];
        // Above 0, because the first two pieces did not suffice as a pair. For w = 10 and lengths
        // 4, 3 and 5 the last piece keeps 3.
        const u64 keepLength = w - pieces[0].length - pieces[1].length;
        volumeBitmap_->ClearRange(static_cast<u32>(last.at + keepLength),
                                  static_cast<u32>(last.length - keepLength));
        last.length = keepLength;
        complete = true;
      }
    }
  }

  NTFS_RUN* got = nullptr;
  ZKSTATUS rc = ZK_OK;
  u64 taken = 0;
  for (const PIECE& p : pieces) {
    if (!p.length || rc != ZK_OK) continue;
    rc = InsertNode(&got, nullptr, static_cast<s32>(p.at), static_cast<u32>(p.length), RUN_INSERT_END);
    taken += p.length;
  }
  // A kept C piece stays last: the runs searched for go before it.
  const u32 beforeLast = pieces[2].length ? 1 : 0;
  u32 missing = static_cast<u32>(w - taken);
  // First from the hint to the limit, then from the start of the volume for what is still missing.
  // The second pass can cross the same area again, but clusters already taken are set in the map
  // by then.
  for (const u64 from : {hint_, u64{0}}) {
    if (rc != ZK_OK || !missing) break;
    missing = SearchFreeRuns(from, limit, missing, contiguous, beforeLast, g, &got);
    if (missing == kNone) rc = ZK_NO_MEMORY;
  }
  if (rc == ZK_OK && missing) {
    DbgPrintf("Partition full, File %lu (%lu)\n", static_cast<unsigned long>(count),
              static_cast<unsigned long>(missing));
    rc = ZK_PARTITION_FULL;
  }
  if (rc != ZK_OK) {
    // The pieces are cleared by themselves because a failed InsertNode can leave some of them out
    // of the list. Those also in the list are cleared twice, which makes no difference.
    for (const PIECE& p : pieces)
      if (p.length) volumeBitmap_->ClearRange(static_cast<u32>(p.at), static_cast<u32>(p.length));
  }
  // Without keep the caller still gets the list, but its clusters are free again in the map and a
  // later request can be given the same ones.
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

// Adds free runs to the list from start upwards, sets their bits, and returns how many clusters
// are still missing. When it returns kNone, the runs already added stay in the list with their
// bits set, for the caller to undo. limit must not exceed the map's bit count, which AllocateRuns
// sees to.
u32 NTFS_FILESYSTEM::SearchFreeRuns(u64 start, u64 limit, u32 count, u32 contiguous,
                                    u32 beforeLast, u32 g, NTFS_RUN** list) {
  u64 pos = start ? start : 1;   // never the boot sector's cluster 0
  u64 lastEnd = pos;
  u32 missing = count;
  while (pos < limit && missing) {
    u64 first = volumeBitmap_->GetNextClear(static_cast<u32>(pos));
    if (first == kNone || first >= limit) break;
    if (g) {
      // With g = 16 and the first clear bit at 35, the candidate is 48. If 48 is in use, the
      // search resumes there and goes on to the next clear bit, so it always advances.
      const u64 aligned = (first + g - 1) / g * g;
      if (aligned >= limit) break;
      if (!volumeBitmap_->IsClear(static_cast<u32>(aligned))) {
        pos = aligned;
        continue;
      }
      first = aligned;
    }
    u64 end = volumeBitmap_->GetNextSet(static_cast<u32>(first));
    if (end == kNone || end > limit) end = limit;
    u64 s = first, e = end;
    // Keeps the part in front of a reserved extent. For a gap of 100 to 200 and an extent of 120
    // to 130, clusters 100 to 119 are offered first. The round starting at 120 comes back empty at
    // 130, and the next one offers the rest.
    ClipToReservedExtents(&s, &e, 2);
    if (e <= s) {
      pos = e > first ? e : first + 1;
      continue;
    }
    u64 length = e - s;
    if (contiguous && length < missing) {
      pos = e;
      continue;
    }
    if (length > missing) length = missing;
    // Only whole units of g are taken: with g = 16 a gap of 40 clusters gives 32, and one of 10
    // gives none and is passed over.
    if (g) length = length / g * g;
    if (!length) {
      pos = e;
      continue;
    }
    NTFS_RUN* last = *list;
    while (last && last->next) last = last->next;
    // Going before the last node keeps that node at the end, and the runs found one after another
    // still stand in ascending order in front of it.
    const u32 mode = beforeLast && last ? RUN_INSERT_BEFORE : RUN_INSERT_END;
    if (InsertNode(list, last, static_cast<s32>(s), static_cast<u32>(length), mode) != ZK_OK)
      return kNone;
    volumeBitmap_->SetRange(static_cast<u32>(s), static_cast<u32>(length));
    missing -= static_cast<u32>(length);
    pos = lastEnd = s + length;
  }
  // The next search continues behind the last run taken, but only when the request was met in
  // full. Contiguous requests leave the hint alone.
  if (!missing && !contiguous) hint_ = lastEnd;
  return missing;
}

// ---- Reserved extents ----

NTFS_FILESYSTEM::RESERVED_EXTENT* NTFS_FILESYSTEM::AddReservedExtent(u32 first, u32 count) {
  // An extent that touches an entry extends that entry: 120 + 5 added to 100 + 20 makes 100 + 25.
  // This works even when the list is full. The first touching entry is used, and two entries that
  // come to touch each other are not joined.
  for (RESERVED_EXTENT& e : reserved_) {
    if (e.first + e.count == first) {
      e.count += count;
      return &e;
    }
    if (e.first == first + count) {
      e.first = first;
      e.count += count;
      return &e;
    }
  }
  if (reserved_.size() >= 63) return nullptr;
  // New entries go in by ascending first cluster, behind those that start at the same one.
  auto it = reserved_.begin();
  while (it != reserved_.end() && it->first <= first) ++it;
  return &*reserved_.insert(it, RESERVED_EXTENT{first, count});
}

// Finds the entry by its address, as returned by AddReservedExtent or FindReservedExtent, and does
// nothing for a pointer not in the list. If extents were merged into the entry, their whole range
// goes with it.
void NTFS_FILESYSTEM::RemoveReservedExtent(RESERVED_EXTENT* entry) {
  for (auto it = reserved_.begin(); it != reserved_.end(); ++it)
    if (&*it == entry) {
      reserved_.erase(it);
      return;
    }
}

NTFS_FILESYSTEM::RESERVED_EXTENT* NTFS_FILESYSTEM::FindReservedExtent(s64 first, s64 end) {
  if (first < 0) return nullptr;
  for (RESERVED_EXTENT& e : reserved_) {
    const s64 a = e.first, b = static_cast<s64>(e.first) + e.count;
    // end is exclusive. The first two tests ask whether either end of the range lies in the
    // extent. The third catches an extent wholly inside the range, such as 120 to 130 within 100
    // to 200.
    if ((first >= a && first < b) || (end - 1 >= a && end - 1 < b) || (a >= first && a < end))
      return &e;
  }
  return nullptr;
}

// Answers 1 as soon as one cluster of an extent is set in the map, and 0 also when no map can be
// had. Empty extents are skipped because the end passed to GetSetCount is inclusive and would fall
// before the start.
u32 NTFS_FILESYSTEM::IsReservedExtentInUse() {
  if (!VolumeBitmap()) return 0;
  for (const RESERVED_EXTENT& e : reserved_)
    if (e.count && volumeBitmap_->GetSetCount(e.first, e.first + e.count - 1, 1)) return 1;
  return 0;
}

// Shortens the range by the first extent found to overlap it. Mode 2 keeps the part in front, or
// returns an empty range at the extent's end if the start lies inside. Mode 1 keeps the part
// behind. Other modes leave the range unchanged.
void NTFS_FILESYSTEM::ClipToReservedExtents(u64* start, u64* end, u32 mode) {
  const RESERVED_EXTENT* e = FindReservedExtent(static_cast<s64>(*start), static_cast<s64>(*end));
  if (!e) return;
  const u64 a = e->first, b = static_cast<u64>(e->first) + e->count;
  if (mode == 2) {
    if (*start >= a && *start < b) *start = *end = b;
    else *end = a;
  } else if (mode == 1) {
    *start = b;
    // Nothing is left behind the extent. For the range 100 to 200 and an extent of 120 to 200,
    // both ends become 120, an empty range.
    if (*start >= *end) *start = *end = a;
  }
}
