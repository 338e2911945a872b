// The pass that names everything in new clusters: index-block VCNs first (read
// through the old run lists), then every record from the highest down, rewritten
// in its own bytes: run lists, part positions, attribute-list positions, index
// roots, the compressed flags, $BadClus:$Bad and $Bitmap's sizes.
#include <algorithm>
#include <cstring>
#include <vector>

#include "engine/core/DbgMgr.h"
#include "engine/core/Progress.h"
#include "engine/fsbase/UsageBitmap.h"
#include "fs/ntfs/NtfsCompress.h"
#include "fs/ntfs/NtfsFrs.h"
#include "fs/ntfs/NtfsFs.h"
#include "fs/ntfs/NtfsIndex.h"
#include "fs/ntfs/NtfsRecluster.h"
#include "fs/ntfs/NtfsReclusterWork.h"
#include "fs/ntfs/NtfsRecord.h"
#include "fs/ntfs/NtfsRunList.h"
#include "fs/ntfs/NtfsSupport.h"

namespace {

constexpr u32 kBitmapRecord = 6;
constexpr u32 kBadRecord = 8;
constexpr u32 kFileCompressed = 0x800;
constexpr u16 kEntryHasNode = 1;
constexpr u16 kEntryLast = 2;
constexpr u32 kResidentHeader = 24;
constexpr u32 kNonResidentHeader = 64;

// Multiplying before dividing turns the VCN into a byte offset, then into the new unit. With units
// of 512 and 2048 bytes, VCN 8 is byte 4096 and becomes 2. Dividing first would lose the ratio
// whenever the new unit is the larger.
u64 ConvertVcn(const RECLUSTER* c, u64 vcn) {
  return vcn * IndexVcnUnit(c->oldBytes) / IndexVcnUnit(c->newBytes);
}

// The sub-node VCNs of the entries behind an index header.
void ConvertEntries(const RECLUSTER* c, u8* header, u32 room) {
  // The index header takes 16 bytes, and first and end are offsets counted from its start. Entries
  // are patched as they are met, so a bad entry ends the walk with the earlier ones already
  // converted.
  if (room < 16) return;
  const u32 first = Get32(header), end = Get32(header + 4);
  if (end > room) return;
  for (u32 at = first; at + 16 <= end;) {
    u8* e = header + at;
    const u32 length = Get16(e + 8);
    const u16 flags = Get16(e + 12);
    // The lower bound keeps the loop advancing on a zero length and keeps the trailing eight bytes
    // inside the entry.
    if (length < 16 || at + length > end) return;
    // A sub-node VCN sits in an entry's last eight bytes. This comes before the test for the last
    // entry because that one can point to a sub-node too.
    if (flags & kEntryHasNode) Put64(e + length - 8, ConvertVcn(c, Get64(e + length - 8)));
    if (flags & kEntryLast) return;
    at += length;
  }
}

struct INDEX_WALK {
  RECLUSTER* c = nullptr;
  ZKSTATUS rc = ZK_OK;
};

// Every index block of an $INDEX_ALLOCATION keeps its byte offset; its own VCN and
// its entries' sub-node VCNs go to new units.
ZKSTATUS OnIndexAttr(ATTR_VISIT* visit, void* user) {
  INDEX_WALK* w = static_cast<INDEX_WALK*>(user);
  RECLUSTER* c = w->c;
  NTFS_FILESYSTEM* v = c->v;
  const u8* a = visit->Attr();
  if (Get32(a + ATTR_TYPE) != ATTR_TYPE_INDEX_ALLOCATION) return ZK_OK;
  NTFS_FRS* frs = nullptr;
  ZKSTATUS rc = v->OpenFrs(visit->frs->number, FRS_MODE_IN_USE, &frs);
  if (rc != ZK_OK) return rc;
  NTFS_ATTR* attr = nullptr;
  rc = frs->OpenAttrOfRecord(visit->recordNumber, visit->offset, &attr);
  if (rc == ZK_OK) {
    const u32 block = v->IndexBlockBytes();
    const u64 allocated = attr->GetAllocatedSize();
    std::vector<u8> buf(block);
    // Only blocks that start in real clusters: a damaged size or hole is not walked.
    u64 vcn = 0, next = 0;
    // The position adds r->count before r moves on, and it also advances over holes, so vcn stays
    // the attribute position at which the current run starts.
    for (const NTFS_RUN* r = attr->Runs(); block && r && rc == ZK_OK; vcn += r->count, r = r->next) {
      if (r->cluster < 0) continue;
      const u64 from = vcn * c->oldBytes, to = (vcn + r->count) * c->oldBytes;
      // Blocks lie at multiples of their size, which may span several runs. With 512-byte
      // clusters, 4096-byte blocks and runs of 4 and 12 clusters, the first run covers bytes 0 to
      // 2048 and yields the block at 0; the second covers 2048 to 8192, rounds up to 4096 and
      // yields the block there. No block may be converted twice, since its sub-node VCNs would be
      // scaled twice.
      u64 off = std::max(next, (from + block - 1) / block * block);
      for (; off < to && off + block <= allocated && rc == ZK_OK; off += block) {
        // Blocks never used hold no index buffer: nothing in them is read.
        if (attr->ReadIndexBlock(off, block, buf.data()) != ZK_OK) continue;
        // The block's own VCN is computed from its byte offset, not from the stored value. The
        // index header follows at byte 24, which is why ConvertEntries gets 24 bytes less room.
        Put64(buf.data() + 16, off / IndexVcnUnit(c->newBytes));
        ConvertEntries(c, buf.data() + 24, block - 24);
        // The write still goes through the old run list, so it has to happen before this
        // attribute's record is rewritten in new units.
        rc = attr->WriteIndexBlock(off, block, buf.data());
      }
      next = off;
    }
    const ZKSTATUS closed = frs->CloseAttr(&attr);
    if (rc == ZK_OK) rc = closed;
  }
  const ZKSTATUS closed = v->CloseFrs(&frs);
  return rc != ZK_OK ? rc : closed;
}

// The name is compared as four UTF-16 units, case included. Its bounds are not checked here:
// ConvertRecord has already made sure that the name lies inside the attribute.
bool NamedBad(const u8* a) {
  if (a[ATTR_NAME_LENGTH] != 4) return false;
  const u8* name = a + Get16(a + ATTR_NAME_OFFSET);
  const char* bad = "$Bad";
  for (u32 i = 0; i < 4; ++i)
    if (Get16(name + 2 * i) != static_cast<u8>(bad[i])) return false;
  return true;
}

// One part's run list after conversion, in new clusters: pairs is its encoded form, count includes
// holes and real leaves them out. ConvertRecord derives the part's highest VCN and its sizes from
// these.
struct CONVERTED {
  std::vector<u8> pairs;
  u64 lowest = 0;
  u64 count = 0;
  u64 real = 0;
};

// One part's runs in new units; 728 for a run off the grid.
ZKSTATUS ConvertPart(RECLUSTER* c, u32 record, const u8* a, CONVERTED* out) {
  RUN_DECODE st;
  const u64 lowest = Get64(a + ATTR_LOWEST_VCN);
  st.vcn = static_cast<s64>(lowest);
  ZKSTATUS rc = DecodePartRuns(a, Get32(a + ATTR_LENGTH), c->oldCount, &st);
  if (rc != ZK_OK) return rc;
  const bool bad = record == kBadRecord && Get32(a + ATTR_TYPE) == ATTR_TYPE_DATA && NamedBad(a);
  const bool bitmap = record == kBitmapRecord && Get32(a + ATTR_TYPE) == ATTR_TYPE_DATA && !a[ATTR_NAME_LENGTH];
  const u32 r = c->ratio;
  // A part must begin on a new cluster when growing, or the division below would silently move it.
  // The error also keeps the run loop from starting.
  if (c->growing && lowest % r) rc = ZK_STATUS_728;
  out->lowest = c->growing ? lowest / r : lowest * r;
  NTFS_RUN* list = nullptr;
  NTFS_RUN* last = nullptr;
  u64 pos = lowest;
  u64 keep = ~0ull;   // positions kept (old units)
  if (bad && c->growing) keep = c->limit;
  if (bitmap) {
    // The bitmap needs one bit per new cluster, rounded up to 64 bits: 1000 clusters take 128
    // bytes, hence one new cluster of 4096 bytes. Keep is in old units, so with a ratio of 8 that
    // is 8 old clusters when growing. When shrinking it rounds up to one whole old cluster, which
    // becomes 8 new ones.
    const u64 need = (c->w + 63) / 64 * 64 / 8;
    const u64 newClusters = (need + c->newBytes - 1) / c->newBytes;
    keep = c->growing ? newClusters * r : (newClusters + r - 1) / r;
  }
  for (NTFS_RUN* run = st.first; run && rc == ZK_OK; run = run->next) {
    u64 n = run->count;
    // A run wholly past the cut is dropped from the list. For $Bitmap its clusters are noted in
    // bitmapCut, already in new units.
    if (pos >= keep) {
      if (bitmap && run->cluster >= 0) {
        const u64 first = c->growing ? run->cluster / r : static_cast<u64>(run->cluster) * r;
        c->bitmapCut.push_back({static_cast<u32>(first), static_cast<u32>(c->growing ? n / r : n * r)});
      }
      pos += n;
      continue;
    }
    // A run across the cut is split. With a ratio of 8 while growing, keep 8 and a run of 24 at
    // cluster 160 from position 0, the first 8 stay and become new cluster 20, while bitmapCut
    // gets 2 clusters from 21.
    if (pos + n > keep) {
      if (bitmap && run->cluster >= 0) {
        const u64 k = keep - pos;
        const u64 first = c->growing ? (run->cluster + k) / r : static_cast<u64>(run->cluster + k) * r;
        c->bitmapCut.push_back({static_cast<u32>(first), static_cast<u32>(c->growing ? (n - k) / r : (n - k) * r)});
      }
      n = keep - pos;
    }
    // The position advances by the run's full old length, not the shortened n, so that the runs
    // after a cut are seen as past it.
    pos += run->count;
    s32 cluster = run->cluster;
    u64 count = n;
    if (c->growing) {
      // Growing needs the grid that the align pass leaves: at a ratio of 8, a run of 24 at cluster
      // 160 becomes 3 at 20. A hole must also have a whole length, but its negative cluster marker
      // is passed on unscaled.
      if (count % r || (cluster >= 0 && cluster % r)) {
        DbgPrintf("NTFS Recluster: [RECLU21] error %d record %lu run 0x%lX\n", static_cast<u32>(ZK_STATUS_728),
                  static_cast<unsigned long>(record), static_cast<unsigned long>(cluster));
        rc = ZK_STATUS_728;
        break;
      }
      count /= r;
      if (cluster >= 0) cluster /= static_cast<s32>(r);
    } else {
      count *= r;
      if (cluster >= 0) cluster = static_cast<s32>(static_cast<u64>(cluster) * r);
    }
    // Run counts are stored in 32 bits. A larger product has to fail here, before the cast in the
    // insertion cuts it off.
    if (count > 0xFFFFFFFFull) rc = ZK_CLUSTER_RANGE;
    if (cluster >= 0) out->real += count;
    out->count += count;
    if (rc == ZK_OK) rc = InsertNode(&list, last, cluster, static_cast<u32>(count), RUN_INSERT_END);
    if (rc == ZK_OK) last = last ? last->next : list;
  }
  // Shrinking adds the new clusters past the old ones to $Bad, as a hole.
  const bool lastPart = Get64(a + ATTR_HIGHEST_VCN) + 1 == c->oldCount;
  // Only the part that reaches the old end of the volume gets the hole, so a $Bad split over
  // several parts gains it once.
  if (rc == ZK_OK && bad && !c->growing && c->extra && lastPart) {
    rc = InsertNode(&list, last, NTFS_RUN_HOLE, static_cast<u32>(c->extra), RUN_INSERT_END);
    out->count += c->extra;
  }
  FreeNodes(&st.first);
  if (rc == ZK_OK) {
    out->pairs.assign(c->v->RecordBytes() + 8, 0);
    const NTFS_RUN* from = list;
    u32 bytes = 0;
    rc = NTFS_ATTR::EncodeRuns(&from, out->pairs.data(), static_cast<u32>(out->pairs.size()), &bytes, nullptr);
    // Runs still left in from mean that the encoded list did not fit into the buffer, which is
    // slightly larger than a record.
    if (rc == ZK_OK && from) rc = ZK_NTFS_NO_ROOM;
    out->pairs.resize(bytes);
  }
  FreeNodes(&list);
  return rc;
}

void ClearCompressedFlag(u8* a) {
  const u32 type = Get32(a + ATTR_TYPE);
  if (a[ATTR_NONRESIDENT]) return;
  u8* value = a + Get16(a + ATTR_VALUE_OFFSET);
  const u32 length = Get32(a + ATTR_VALUE_LENGTH);
  // The flags word takes four bytes at offset 32 here and at 56 in a file name, hence the minimum
  // lengths of 36 and 60. Shorter values are left alone.
  if (type == ATTR_TYPE_STANDARD_INFORMATION && length >= 36) Put32(value + 32, Get32(value + 32) & ~kFileCompressed);
  if (type == ATTR_TYPE_FILE_NAME && length >= 60) Put32(value + 56, Get32(value + 56) & ~kFileCompressed);
}

// List entries repeat the lowest VCN of the part they point to, so they must be scaled exactly as
// ConvertPart scales that part's own. An entry shorter than its 26 fixed bytes, or one running
// past the list, ends the walk.
void ConvertListEntries(RECLUSTER* c, u8* list, u32 length) {
  for (u32 at = 0; at + 26 <= length;) {
    u8* e = list + at;
    const u32 size = Get16(e + LIST_LENGTH);
    if (size < 26 || at + size > length) return;
    const u64 vcn = Get64(e + LIST_LOWEST_VCN);
    Put64(e + LIST_LOWEST_VCN, c->growing ? vcn / c->ratio : vcn * c->ratio);
    at += size;
  }
}

// The record's attributes in new units, in buf (dry: only the room is checked and
// nothing outside the record is touched).
ZKSTATUS ConvertRecord(RECLUSTER* c, u32 n, u8* buf, bool dry) {
  NTFS_FILESYSTEM* v = c->v;
  const u32 rb = v->RecordBytes();
  u32 used = Get32(buf + FRS_BYTES_IN_USE);
  const u32 room = Get32(buf + FRS_BYTES_ALLOCATED);
  // Both sizes come from the record and bound the moves below, so neither may exceed the buffer.
  if (used > rb || room > rb) return ZK_CORRUPT;
  ZKSTATUS rc = ZK_OK;
  for (u32 off = Get16(buf + FRS_FIRST_ATTR); off + 8 <= used && rc == ZK_OK;) {
    u8* a = buf + off;
    const u32 type = Get32(a + ATTR_TYPE);
    if (type == ATTR_END) break;
    const u32 length = Get32(a + ATTR_LENGTH);
    // Every field read or patched lies inside the attribute: its header, name and value.
    const u32 header = a[ATTR_NONRESIDENT] ? kNonResidentHeader : kResidentHeader;
    // A length of at least the header also guarantees that the loop advances.
    if (length < header || length > used - off) return ZK_CORRUPT;
    // The offset is tested first because the unsigned subtraction after it would otherwise wrap.
    // The value check below relies on the same order.
    if (a[ATTR_NAME_LENGTH] && (Get16(a + ATTR_NAME_OFFSET) > length ||
                                2u * a[ATTR_NAME_LENGTH] > length - Get16(a + ATTR_NAME_OFFSET)))
      return ZK_CORRUPT;
    if (!a[ATTR_NONRESIDENT]) {
      const u32 valueAt = Get16(a + ATTR_VALUE_OFFSET);
      const u32 valueLength = Get32(a + ATTR_VALUE_LENGTH);
      if (valueAt > length || valueLength > length - valueAt) return ZK_CORRUPT;
      ClearCompressedFlag(a);
      u8* value = a + valueAt;
      if (type == ATTR_TYPE_INDEX_ROOT && valueLength >= 32) {
        // The index block keeps its size in bytes, at offset 8 of the value; only the byte that
        // states this size in terms of clusters is made anew.
        value[12] = RecordSizeByte(Get32(value + 8), c->newBytes, 0);
        ConvertEntries(c, value + 16, valueLength - 16);
        Put16(a + ATTR_FLAGS, Get16(a + ATTR_FLAGS) & ~ATTR_FLAG_COMPRESSED);
      }
      if (type == ATTR_TYPE_ATTRIBUTE_LIST) ConvertListEntries(c, value, valueLength);
      off += length;
      continue;
    }
    // Only the first part holds the data size, hence the test for VCN 0. This must run before the
    // new pairs are patched into buf, since the list is located through the runs there. A dry run
    // skips it because it writes to the volume.
    if (type == ATTR_TYPE_ATTRIBUTE_LIST && !dry && Get64(a + ATTR_LOWEST_VCN) == 0) {
      // The list's entries lie in its clusters, found through its old runs.
      std::vector<u8> list(static_cast<size_t>(Get64(a + ATTR_DATA_SIZE)));
      u32 got = 0;
      rc = v->ReadAttr(buf, off, 0, list.data(), static_cast<u32>(list.size()), &got);
      if (rc == ZK_OK) {
        ConvertListEntries(c, list.data(), got);
        rc = v->WriteAttr(buf, off, 0, list.data(), got);
      }
      if (rc != ZK_OK) return rc;
    }
    CONVERTED conv;
    if ((rc = ConvertPart(c, n, a, &conv)) != ZK_OK) return rc;
    const u32 pairsAt = Get16(a + ATTR_PAIRS_OFFSET);
    if (pairsAt > length) return ZK_CORRUPT;
    // Attribute lengths are multiples of 8: pairs of 9 bytes at offset 64 end at 73 and give a
    // length of 80.
    const u32 newLength = (pairsAt + static_cast<u32>(conv.pairs.size()) + 7) / 8 * 8;
    // Converted runs can take more bytes than before, as larger cluster numbers and counts need
    // longer fields. The room is tested before this attribute's bytes move.
    if (used - length + newLength > room) {
      DbgPrintf("NTFS Recluster: [RECLU10] error %d, record %lu has no room for its runs\n", static_cast<u32>(ZK_RECLUSTER_ROOM),
                static_cast<unsigned long>(n));
      return ZK_RECLUSTER_ROOM;
    }
    // The following attributes and the end marker move first; writing a longer run list before
    // that would overwrite them. The area is then zeroed, which leaves the padding after the pairs
    // clear.
    std::memmove(a + newLength, a + length, used - off - length);
    used = used - length + newLength;
    Put32(buf + FRS_BYTES_IN_USE, used);
    Put32(a + ATTR_LENGTH, newLength);
    std::memset(a + pairsAt, 0, newLength - pairsAt);
    std::memcpy(a + pairsAt, conv.pairs.data(), conv.pairs.size());
    Put64(a + ATTR_LOWEST_VCN, conv.lowest);
    // An empty part gets all ones, that is -1, as its highest VCN. Otherwise the bound is
    // inclusive: lowest 20 with 3 clusters gives 22.
    Put64(a + ATTR_HIGHEST_VCN, conv.count ? conv.lowest + conv.count - 1 : ~0ull);
    // The size fields are meaningful only in the part that starts at VCN 0; later parts leave them
    // untouched.
    if (conv.lowest == 0) {
      const bool bad = n == kBadRecord && type == ATTR_TYPE_DATA && NamedBad(a);
      const bool bitmap = n == kBitmapRecord && type == ATTR_TYPE_DATA && !a[ATTR_NAME_LENGTH];
      const u64 nb = c->newBytes;
      u64 alloc = Get64(a + ATTR_ALLOCATED_SIZE);
      // The allocated size is rounded up to whole new clusters: 12288 bytes become 16384 with
      // clusters of 8192.
      alloc = (alloc + nb - 1) / nb * nb;
      const bool whole = Get64(a + ATTR_HIGHEST_VCN) + 1 == conv.count;
      if (whole && conv.count * nb > alloc) alloc = conv.count * nb;
      if (bad) {
        Put64(a + ATTR_DATA_SIZE, conv.count * nb);
        Put64(a + ATTR_INITIALIZED_SIZE, conv.real * nb);
        alloc = conv.count * nb;
      }
      if (bitmap) {
        // This must stay the same formula as in ConvertPart, which cut the runs to hold exactly
        // this many bytes.
        const u64 need = (c->w + 63) / 64 * 64 / 8;
        alloc = conv.count * nb;
        Put64(a + ATTR_DATA_SIZE, need);
        Put64(a + ATTR_INITIALIZED_SIZE, need);
      }
      Put64(a + ATTR_ALLOCATED_SIZE, alloc);
      // The total of really allocated bytes is an extra header field at offset 64. It exists only
      // if the pairs start at 72 or later; otherwise the write would land in the run list.
      if (whole && Get16(a + ATTR_COMPRESSION_UNIT) == 0 && Get16(a + ATTR_FLAGS) & ATTR_FLAG_SPARSE &&
          pairsAt >= 72)
        Put64(a + 64, conv.real * nb);
    }
    // The next attribute has moved, so the step is the new length, not the old one.
    off += newLength;
  }
  return rc;
}

}  // namespace

// A rehearsal of the convert pass: each record in use is converted in a buffer that is then
// dropped, so a record without room shows up before anything is rewritten. When growing, the runs
// must already be aligned, or ConvertPart refuses them.
ZKSTATUS ReclusterCheckRoom(RECLUSTER* c) {
  NTFS_FILESYSTEM* v = c->v;
  const u64 count = v->GetFrsCount();
  USAGE_BITMAP* bits = v->MftBitmap();
  std::vector<u8> buf(v->RecordBytes());
  // ConvertPart adds to bitmapCut even in a dry run. Restoring the saved list keeps the real pass
  // from entering the same ranges a second time.
  const std::vector<CLUSTER_RANGE> cut = c->bitmapCut;
  ZKSTATUS rc = ZK_OK;
  for (u64 n = 0; n < count && rc == ZK_OK; ++n) {
    if (n >= bits->GetBitCount() || !bits->IsSet(static_cast<u32>(n))) continue;
    // Unreadable records are passed over here just as in ReclusterConvertPass, so both apply the
    // same selection.
    if (v->ReadFrs(static_cast<u32>(n), buf.data(), 0) != ZK_OK) continue;
    if (!(Get16(buf.data() + FRS_FLAGS) & FRS_IN_USE)) continue;
    rc = ConvertRecord(c, static_cast<u32>(n), buf.data(), true);
  }
  c->bitmapCut = cut;
  return rc;
}

ZKSTATUS ReclusterConvertPass(RECLUSTER* c, u32 low, u32 high) {
  NTFS_FILESYSTEM* v = c->v;
  INDEX_WALK iw;
  iw.c = c;
  ZKSTATUS rc = ForEachFrs(v, nullptr, OnIndexAttr, nullptr, RESIDENCY_NONRESIDENT, 0, nullptr, &iw);
  if (rc != ZK_OK) return rc;
  // The index walk opened records in old units. They are closed and the cluster cache emptied
  // before the loop below rewrites records directly.
  v->CloseOpenRecords();
  v->ClearClusterCache();
  const u64 count = v->GetFrsCount();
  USAGE_BITMAP* bits = v->MftBitmap();
  std::vector<u8> buf(v->RecordBytes());
  // The number of records per percent step, at least 1 so that the remainder below is defined:
  // 10000 records between 40 and 60 percent give 500.
  const u64 every = high > low && count / (high - low) ? count / (high - low) : 1;
  u64 seen = 0;
  for (u64 i = 0; i < count && rc == ZK_OK; ++i) {
    // Counting down leaves record 0, the $MFT's own, for last; its runs say where the other
    // records lie on disk.
    const u32 n = static_cast<u32>(count - 1 - i);
    if (c->progress && ++seen % every == 0) {
      const u64 step = seen / every;
      // The integer division in every can produce more steps than the range has, so the step is
      // capped at high.
      rc = c->progress->SetPercent(static_cast<u32>(low + (step > high - low ? high - low : step)));
      if (rc != ZK_OK) break;
    }
    if (n >= bits->GetBitCount() || !bits->IsSet(n)) continue;
    if (v->ReadFrs(n, buf.data(), 0) != ZK_OK) continue;
    if (!(Get16(buf.data() + FRS_FLAGS) & FRS_IN_USE)) continue;
    rc = ConvertRecord(c, n, buf.data(), false);
    // The record reaches the disk only once all its attributes are converted. A non-resident
    // attribute list is the exception in order: ConvertRecord has by then written its entries to
    // their clusters.
    if (rc == ZK_OK) rc = v->WriteFrs(n, buf.data());
  }
  if (rc != ZK_OK) DbgPrintf("NTFS Recluster: [RECLU21] error %d\n", static_cast<u32>(rc));
  return rc;
}
