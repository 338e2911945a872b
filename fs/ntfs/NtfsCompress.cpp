/*
 * Reads compressed and sparse NTFS attribute data and turns compressed attributes into plain ones.
 * ReadCompressed does the main work: it gathers one compression unit at a time from disk, has
 * Lznt1Decompress expand it when needed, and passes the bytes to a caller's buffer, to a new run
 * list, or both. ReadAttrData is the way in for reading and leaves plain attributes to their own
 * Read. DecompressAttr allocates new runs, fills them through ReadCompressed, and only then swaps
 * them for the old ones, so a failure while copying leaves the attribute's runs as they were.
 */
#include "fs/ntfs/NtfsCompress.h"

#include <cstring>
#include <memory>
#include <new>

#include "engine/disk/LogIO.h"
#include "fs/ntfs/NtfsFrs.h"
#include "fs/ntfs/NtfsFs.h"
#include "fs/ntfs/NtfsRecord.h"
#include "fs/ntfs/NtfsSupport.h"

namespace {

constexpr u32 kChunkBytes = 4096;

// One compressed chunk of len data bytes at in, decoded at out[*at] (its first
// output byte). *full is set when the buffer filled before the chunk ended.
ZKSTATUS DecodeChunk(const u8* in, u32 len, u8* out, u32 capacity, u32* at, bool* full) {
  const u32 start = *at;
  const u32 chunkEnd = capacity - start < kChunkBytes ? capacity : start + kChunkBytes;
  // The buffer ends before the chunk's 4096 bytes: output cut there is not damage.
  const bool bufferLimits = capacity - start < kChunkBytes;
  u32 o = start;
  u32 i = 0;
  while (i < len) {
    // Each flag byte describes the next eight items, lowest bit first: a clear bit is one literal
    // byte, a set bit a two-byte reference to earlier output.
    const u8 flags = in[i++];
    for (u32 bit = 0; bit < 8 && i < len; ++bit) {
      if (!(flags & (1u << bit))) {
        if (o >= chunkEnd) {
          if (!bufferLimits) return ZK_COMPRESSED_DATA;
          *at = o;
          *full = true;
          return ZK_OK;
        }
        out[o++] = in[i++];
        continue;
      }
      if (len - i < 2) return ZK_COMPRESSED_DATA;
      const u32 item = Get16(in + i);
      i += 2;
      const u32 p = o - start;
      // The split of an item depends on how much of the chunk is already written: the further in,
      // the more bits go to the distance. At p = 100, x goes 99, 49, 24, 12, which leaves 9 length
      // bits; item 0x1203 then means 10 bytes back and 3 + 3 = 6 bytes long.
      u32 lengthBits = 12;
      for (u32 x = p ? p - 1 : 0; x >= 16; x >>= 1) --lengthBits;
      const u32 displacement = (item >> lengthBits) + 1;
      u32 count = (item & ((1u << lengthBits) - 1)) + 3;
      if (displacement > p) {
        // A reference before the chunk: the rest of its 4096 bytes become 0xDF.
        if (capacity - start < kChunkBytes) return ZK_COMPRESSED_DATA;
        std::memset(out + o, 0xDF, start + kChunkBytes - o);
        *at = start + kChunkBytes;
        return ZK_OK;
      }
      // Cut to the space left; a full chunk with more to copy is damage.
      const u32 room = chunkEnd - o;
      if (!room && !bufferLimits) return ZK_COMPRESSED_DATA;
      if (count > room) count = room;
      const u8* from = out + o - displacement;
      // Copied byte by byte because source and target may overlap: a distance of 1 repeats the
      // last byte count times, which memcpy could not do.
      for (u32 k = 0; k < count; ++k) out[o + k] = from[k];
      o += count;
    }
  }
  *at = o;
  return ZK_OK;
}

// Whole clusters of data written at position pos of a run list (*cursor and
// *cursorPos keep the walk's place between calls).
ZKSTATUS WriteAtPosition(NTFS_FILESYSTEM* v, const NTFS_RUN** cursor, u64* cursorPos, u64 pos,
                         const u8* data, u32 clusters) {
  const u32 cb = v->ClusterBytes();
  const u32 spc = cb / NTFS_SECTOR_BYTES;
  // The cursor only moves forward, so positions must not decrease between calls. With runs of 4
  // and 8 clusters, 6 clusters at position 2 are written as 2 in the first run and 4 in the
  // second. A hole or the end of the list gives ZK_HOLE.
  while (clusters) {
    while (*cursor && *cursorPos + (*cursor)->count <= pos) {
      *cursorPos += (*cursor)->count;
      *cursor = (*cursor)->next;
    }
    if (!*cursor || (*cursor)->cluster < 0) return ZK_HOLE;
    const u64 in = pos - *cursorPos;
    u32 n = static_cast<u32>((*cursor)->count - in);
    if (n > clusters) n = clusters;
    const ZKSTATUS rc = zkLogWrite(static_cast<u32>(v->handle),
                                   static_cast<u32>(((*cursor)->cluster + in) * spc), data, n * spc);
    if (rc != ZK_OK) return rc;
    data += static_cast<size_t>(n) * cb;
    pos += n;
    clusters -= n;
  }
  return ZK_OK;
}

}  // namespace

// Expands chunks until a zero header, the end of the input or a full buffer. On success unused
// tells how much of out was not written; after an error it still equals capacity.
ZKSTATUS Lznt1Decompress(const u8* in, u32 inBytes, u32 capacity, u8* out, u32* unused) {
  u32 i = 0;
  u32 o = 0;
  if (unused) *unused = capacity;
  while (i < inBytes && o < capacity) {
    const u32 left = inBytes - i;
    if (left <= 2) {
      // A short tail: a closing 0 header ends the stream, anything else is copied.
      if (left == 2 && !Get16(in + i)) break;
      if (capacity - o < left) return ZK_COMPRESSED_DATA;
      std::memcpy(out + o, in + i, left);
      o += left;
      break;
    }
    const u32 header = Get16(in + i);
    if (!header) break;
    i += 2;
    // The low 12 bits hold the data length less one and the top bit marks compression: 0xB003 is a
    // compressed chunk of 4 bytes, 0x3FFF a plain one of 4096.
    const u32 len = (header & 0xFFF) + 1;
    if (len > inBytes - i) return ZK_COMPRESSED_DATA;
    if (header & 0x8000) {
      bool full = false;
      const ZKSTATUS rc = DecodeChunk(in + i, len, out, capacity, &o, &full);
      if (rc != ZK_OK) return rc;
      if (full) {
        if (unused) *unused = 0;
        return ZK_OK;
      }
    } else {
      // A plain chunk must fit whole, whereas a compressed one may be cut at the end of the
      // buffer.
      if (len > capacity - o) return ZK_CHUNK_SPACE;
      std::memcpy(out + o, in + i, len);
      o += len;
    }
    i += len;
  }
  if (unused) *unused = capacity - o;
  return ZK_OK;
}

u32 CompressionUnitClusters(NTFS_ATTR* attr) {
  const u8* h = attr ? attr->Header() : nullptr;
  if (!h || !attr->NonResident()) return 0;
  const u32 field = h[ATTR_COMPRESSION_UNIT];
  // The header holds a power of two: 4 means 16 clusters. Values over 31 cannot be shifted in 32
  // bits and give 0, as resident attributes do.
  return field > 31 ? 0 : 1u << field;
}

// With a buffer it reads length bytes from offset; without one it ignores length and runs to the
// end of the allocation, which is how DecompressAttr copies everything into newRuns.
ZKSTATUS ReadCompressed(NTFS_ATTR* attr, const NTFS_RUN* newRuns, u8* buffer, u64 offset, u32 length) {
  const u8* h = attr ? attr->Header() : nullptr;
  if (!h) return ZK_NOT_LOADED;
  const u16 flags = Get16(h + ATTR_FLAGS);
  if (!attr->NonResident() || !flags) return ZK_BAD_PARAMETER;
  NTFS_FILESYSTEM* v = attr->Frs()->Volume();
  const bool compressed = flags & ATTR_FLAG_COMPRESSED;
  // The unit size comes from the disk: checked before it sizes anything.
  if (h[ATTR_COMPRESSION_UNIT] > 4) return ZK_COMPRESSED_DATA;
  // A plain sparse attribute is read in units of the usual size whatever its field.
  const u32 u = compressed ? CompressionUnitClusters(attr) : NTFS_UNIT_CLUSTERS_MAX;
  const u32 cb = v->ClusterBytes();
  const u32 spc = cb / NTFS_SECTOR_BYTES;
  const u64 unitBytes = static_cast<u64>(u) * cb;
  const u64 allocated = Get64(h + ATTR_ALLOCATED_SIZE);
  const u64 initialized = Get64(h + ATTR_INITIALIZED_SIZE);
  const u64 allocClusters = (allocated + cb - 1) / cb;
  u64 endCluster = allocClusters;
  if (buffer) {
    if (!length) return ZK_OK;
    const u64 want = (offset + length + cb - 1) / cb;
    if (want < endCluster) endCluster = want;
  }
  std::unique_ptr<u8[]> in(new (std::nothrow) u8[unitBytes]);
  std::unique_ptr<u8[]> out(new (std::nothrow) u8[unitBytes]);
  if (!in || !out) return ZK_NO_MEMORY;
  const NTFS_RUN* cursor = newRuns;
  u64 cursorPos = 0;
  // Starts at the unit holding offset, since a unit can only be expanded from its beginning: with
  // 16 clusters of 4096 bytes, offset 70000 starts at cluster 16.
  for (u64 pos = offset / unitBytes * u; pos < endCluster; pos += u) {
    std::memset(in.get(), 0, unitBytes);
    u32 read = 0;
    u32 holes = 0;
    for (u32 k = 0; k < u;) {
      s64 cluster = 0;
      u32 left = 0;
      ZKSTATUS rc = attr->LookupCluster(pos + k, &cluster, &left, nullptr, nullptr, nullptr);
      if (rc == ZK_AT_END) {
        holes += u - k;
        break;
      }
      if (rc != ZK_OK) return rc;
      const u32 n = left < u - k ? left : u - k;
      if (cluster < 0) {
        holes += n;
      } else {
        // In a compressed unit the data clusters come first and the holes after them, so data
        // behind a hole means damage.
        if (compressed && holes) return ZK_COMPRESSED_DATA;
        rc = zkLogRead(static_cast<u32>(v->handle), static_cast<u32>(cluster * spc), in.get() + static_cast<size_t>(k) * cb,
                       n * spc);
        if (rc != ZK_OK) return rc;
        read += n;
      }
      k += n;
    }
    u8* data = in.get();
    u64 valid = unitBytes;
    // Only a unit with both data and holes is compressed, such as 5 data clusters and 11 holes.
    // One without holes is stored plain, and one of holes alone stays the zeros set above.
    if (read && holes && compressed) {
      u32 unused = 0;
      const ZKSTATUS rc = Lznt1Decompress(in.get(), read * cb, static_cast<u32>(unitBytes), out.get(), &unused);
      if (rc != ZK_OK) return rc;
      valid = unitBytes - unused;
      data = out.get();
    }
    const u64 unitStart = pos * cb;
    if (unitStart + valid > allocated) valid = allocated > unitStart ? allocated - unitStart : 0;
    // Bytes past the initialized size read as zero whatever the disk holds: for a unit at 65536
    // and an initialized size of 70000, 4464 bytes are kept.
    if (unitStart + valid > initialized) valid = initialized > unitStart ? initialized - unitStart : 0;
    if (valid < unitBytes) std::memset(data + valid, 0, unitBytes - valid);
    if (newRuns) {
      // The last unit may be short: with 20 clusters allocated, the unit at 16 writes 4.
      const u32 clusters = static_cast<u32>(allocClusters - pos < u ? allocClusters - pos : u);
      const ZKSTATUS rc = WriteAtPosition(v, &cursor, &cursorPos, pos, data, clusters);
      if (rc != ZK_OK) return rc;
    }
    if (buffer) {
      const u64 from = offset > unitStart ? offset : unitStart;
      u64 to = unitStart + unitBytes;
      if (offset + length < to) to = offset + length;
      if (to > from) std::memcpy(buffer + (from - offset), data + (from - unitStart), to - from);
    }
  }
  return ZK_OK;
}

ZKSTATUS ReadAttrData(NTFS_ATTR* attr, u64 offset, void* buffer, u32 length, u32* got) {
  if (got) *got = 0;
  const u8* h = attr ? attr->Header() : nullptr;
  if (!h) return ZK_NOT_LOADED;
  const u16 flags = Get16(h + ATTR_FLAGS);
  if (flags & ATTR_FLAG_ENCRYPTED) return ZK_ENCRYPTED;
  if (!attr->NonResident() || !(flags & (ATTR_FLAG_COMPRESSED | ATTR_FLAG_SPARSE)))
    return attr->Read(offset, buffer, length, got);
  const u64 size = Get64(h + ATTR_DATA_SIZE);
  if (offset > size) return ZK_SEEK_ERROR;
  // Cut to the data size, so reading exactly at the end succeeds with 0 bytes, while an offset
  // beyond it is a seek error.
  const u32 n = size - offset < length ? static_cast<u32>(size - offset) : length;
  const ZKSTATUS rc = ReadCompressed(attr, nullptr, static_cast<u8*>(buffer), offset, n);
  if (rc == ZK_OK && got) *got = n;
  return rc;
}

ZKSTATUS DecompressAttr(NTFS_ATTR* attr, u32 granularity) {
  u8* h = attr ? attr->Header() : nullptr;
  if (!h) return ZK_NOT_LOADED;
  const u16 flags = Get16(h + ATTR_FLAGS);
  if (!(flags & ATTR_FLAG_COMPRESSED)) return ZK_OK;
  if (!attr->NonResident()) {
    Put16(h + ATTR_FLAGS, flags & ~ATTR_FLAG_COMPRESSED);
    attr->MarkChanged();
    return ZK_OK;
  }
  NTFS_FILESYSTEM* v = attr->Frs()->Volume();
  const u64 clusters = (Get64(h + ATTR_ALLOCATED_SIZE) + v->ClusterBytes() - 1) / v->ClusterBytes();
  if (clusters >= 0xFFFFFFFFull) return ZK_CLUSTER_RANGE;
  NTFS_RUN* fresh = nullptr;
  ZKSTATUS rc = ZK_OK;
  if (clusters) {
    // Space for the full allocation, holes included, is needed while the old runs still exist.
    rc = v->AllocateRuns(static_cast<u32>(clusters), nullptr, granularity, 0, 1, &fresh);
    if (rc != ZK_OK) return rc;
    rc = ReadCompressed(attr, fresh, nullptr, 0, 0);
    if (rc != ZK_OK) {
      (void)v->ReleaseRuns(fresh);  // already failing: the first status stands
      FreeNodes(&fresh);
      return rc;
    }
  }
  rc = attr->TruncateClusters(0);
  if (rc == ZK_OK) rc = attr->AppendRuns(fresh);
  FreeNodes(&fresh);
  if (rc != ZK_OK) return rc;
  // Fetched again because h was taken before the run list changed and may no longer point to the
  // header.
  h = attr->Header();
  if (!h) return ZK_NOT_LOADED;
  Put16(h + ATTR_FLAGS, Get16(h + ATTR_FLAGS) & ~ATTR_FLAG_COMPRESSED);
  h[ATTR_COMPRESSION_UNIT] = 0;
  attr->MarkRunsChanged();
  attr->MarkChanged();
  v->MarkVolumeBitmapChanged();
  return ZK_OK;
}

ZKSTATUS DecompressAttrDefault(NTFS_ATTR* attr) { return DecompressAttr(attr, 0); }
