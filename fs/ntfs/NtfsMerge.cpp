// Two adjacent NTFS partitions joined into the first one (it lies before the other,
// their starts a whole number of clusters apart, a logical target only with a
// logical secondary): the
// secondary's records follow the target's in its MFT, its clusters go on the
// target's grid, its root becomes a directory in the target's root. Every refusal
// comes before the first write, and every record of the secondary is renumbered
// in memory and checked for room before any is written.
#include <algorithm>
#include <cstring>
#include <map>
#include <new>
#include <memory>
#include <string>
#include <vector>

#include "engine/core/DbgMgr.h"
#include "engine/core/EnCheck.h"
#include "engine/core/Engine.h"
#include "engine/core/ErrorList.h"
#include "engine/disk/Disk.h"
#include "engine/disk/PI.h"
#include "engine/disk/PtEdit.h"
#include "engine/fsbase/FsFactory.h"
#include "engine/fsbase/UsageBitmap.h"
#include "fs/ntfs/NtfsFileOps.h"
#include "fs/ntfs/NtfsFrs.h"
#include "fs/ntfs/NtfsFs.h"
#include "fs/ntfs/NtfsIndex.h"
#include "fs/ntfs/NtfsMerge.h"
#include "fs/ntfs/NtfsPairs.h"
#include "fs/ntfs/NtfsRecord.h"
#include "fs/ntfs/NtfsSupport.h"
#include "partops/MergeLayout.h"

namespace {

// The direction of the merge running, for the step lines.
const char* g_label = "NTFS Merge Left";
constexpr u32 kSystemRecords = 16;
constexpr u32 kRootRecord = 5;
constexpr u32 kBootRecord = 7;
constexpr u32 kBadRecord = 8;
constexpr u32 kExtendRecord = 11;
constexpr u64 kRefMask = 0xFFFFFFFFFFFFull;

ZKSTATUS Logged(const char* tag, ZKSTATUS rc) {
  if (rc != ZK_OK) DbgPrintf("%s: [%s] error %d\n", g_label, tag, static_cast<int>(rc));
  return rc;
}


// The partition check's verdict: the most severe unfixed finding above a warning.
ZKSTATUS CheckVolume(PART_INFO* pi) {
  if (g_ErrorList) {
    const ZKSTATUS rc = g_ErrorList->Reset(ENCHECK_LIST_CAPACITY, ENCHECK_COUNTED_MAX, ENCHECK_THRESHOLD);
    if (rc != ZK_OK) return rc;
  }
  return zkCheckFs(pi, nullptr, 0);
}

class MERGE_VOLUME {
 public:
  ~MERGE_VOLUME() { Close(); }
  // boot: the volume's boot sector when the disk does not hold it yet.
  ZKSTATUS Open(PART_INFO* pi, const u8* boot = nullptr) {
    Close();
    ZKSTATUS rc = OpenFileSystem(pi, &base_, FS_MODE_SHARED, PK_NTFS, nullptr);
    if (rc != ZK_OK) return rc;
    v_ = dynamic_cast<NTFS_FILESYSTEM*>(base_);
    if (!v_) return ZK_BAD_PARAMETER;
    if (boot) v_->UseBootSector(boot);
    rc = v_->Init();
    if (rc == ZK_OK && !v_->VolumeBitmap()) rc = ZK_NO_BITMAP;
    return rc;
  }
  void Close() {
    if (v_) (void)v_->UnInit();  // answers 0: its write failures are logged
    v_ = nullptr;
    if (base_) CloseFileSystem(&base_);
    base_ = nullptr;
  }
  // Nothing of this object reaches the disk any more.
  void Forget() {
    if (v_) v_->ForgetBitmapChanges();
  }
  NTFS_FILESYSTEM* operator->() const { return v_; }
  NTFS_FILESYSTEM* get() const { return v_; }

 private:
  FILESYSTEM_BASE* base_ = nullptr;
  NTFS_FILESYSTEM* v_ = nullptr;
};

struct RUN {
  s64 lcn;   // -1: a hole
  u64 length;
};

ZKSTATUS DecodeRuns(const u8* a, std::vector<RUN>* runs) {
  const u32 length = Get32(a + ATTR_LENGTH);
  const u32 at = Get16(a + ATTR_PAIRS_OFFSET);
  if (at >= length) return ZK_CORRUPT;
  const u8* p = a + at;
  const u8* end = a + length;
  s64 lcn = 0;
  runs->clear();
  while (p < end && *p) {
    const u8* next = nullptr;
    s64 count = 0, offset = 0;
    const ZKSTATUS rc = DecodePair(p, static_cast<u32>(end - p), &next, &count, &offset);
    if (rc != ZK_OK) return rc;
    if (count <= 0) return ZK_CORRUPT;
    const bool hole = (*p >> 4) == 0;
    if (hole) {
      runs->push_back({-1, static_cast<u64>(count)});
    } else {
      lcn += offset;
      runs->push_back({lcn, static_cast<u64>(count)});
    }
    p = next;
  }
  return ZK_OK;
}

std::vector<u8> EncodeRuns(const std::vector<RUN>& runs) {
  std::vector<u8> out;
  s64 last = 0;
  for (const RUN& r : runs) {
    u32 size = 0;
    const bool hole = r.lcn < 0;
    const u8* pair = EncodePair(static_cast<s64>(r.length), hole ? 0 : r.lcn - last, hole ? 1 : 0, &size);
    out.insert(out.end(), pair, pair + size);
    if (!hole) last = r.lcn;
  }
  out.push_back(0);
  return out;
}

// The attribute record at at of a record image takes new mapping pairs; the record
// grows when they need more room (1519 without it).
ZKSTATUS PutPairs(std::vector<u8>& rec, u32 at, const std::vector<u8>& pairs) {
  u8* a = rec.data() + at;
  const u32 length = Get32(a + ATTR_LENGTH);
  const u32 pairsAt = Get16(a + ATTR_PAIRS_OFFSET);
  const u32 need = (pairsAt + static_cast<u32>(pairs.size()) + 7) / 8 * 8;
  if (need > length) {
    const u32 used = Get32(rec.data() + FRS_BYTES_IN_USE);
    const u32 grow = need - length;
    if (used + grow > Get32(rec.data() + FRS_BYTES_ALLOCATED) || used + grow > rec.size())
      return ZK_NTFS_NO_ROOM;
    std::memmove(a + need, a + length, used - (at + length));
    Put32(a + ATTR_LENGTH, need);
    Put32(rec.data() + FRS_BYTES_IN_USE, used + grow);
  }
  const u32 room = Get32(a + ATTR_LENGTH) - pairsAt;
  std::memset(a + pairsAt, 0, room);
  std::memcpy(a + pairsAt, pairs.data(), pairs.size());
  return ZK_OK;
}

struct RENUMBER {
  u32 clusterOffset = 0;
  u32 recordOffset = 0;
  u32 directory = 0;
  u16 directorySequence = 1;
  const SECURITY_ID_MAP* map = nullptr;
  // Off for the target's own records on a merge to the right: only their runs move.
  bool references = true;
};

// A file reference of the secondary: the old root becomes the merge directory,
// every other record moves up by the record offset (its system records too: they
// must not name the target's own).
void UpdateFileReference(u8* p, const RENUMBER& r) {
  const u64 ref = Get64(p);
  const u64 n = ref & kRefMask;
  if (n == kRootRecord) {
    Put64(p, r.directory | static_cast<u64>(r.directorySequence) << 48);
    return;
  }
  Put64(p, (ref & ~kRefMask) | ((n + r.recordOffset) & kRefMask));
}

// A resident $FILE_NAME's parent.
void UpdateFileNameParent(u8* value, u32 valueLength, const RENUMBER& r) {
  if (valueLength >= 8) UpdateFileReference(value + FN_PARENT, r);
}

// The entries of one index node: their file references and their keys' parents.
void RenumberNodeEntries(u8* header, u32 limit, const RENUMBER& r) {
  const u32 first = Get32(header);
  const u32 used = Get32(header + 4);
  if (used > limit) return;
  for (u32 at = first; at + 16 <= used;) {
    u8* e = header + at;
    const u32 length = Get16(e + IE_LENGTH);
    if (length < 16 || at + length > used) return;
    if (Get16(e + IE_FLAGS) & IE_END) return;
    UpdateFileReference(e + IE_REFERENCE, r);
    if (Get16(e + IE_KEY_LENGTH) >= 8) UpdateFileReference(e + IE_KEY + FN_PARENT, r);
    at += length;
  }
}

struct BLOCKS {
  std::vector<s64> vcns;
};
ZKSTATUS CollectBlock(NTFS_INDEX*, s64 vcn, const u8*, void* user) {
  static_cast<BLOCKS*>(user)->vcns.push_back(vcn);
  return ZK_OK;
}
ZKSTATUS NoEntry(NTFS_INDEX*, const u8*, void*) { return ZK_OK; }

// A directory's index blocks, renumbered where they lie (the secondary still reads
// them through its own runs); the root's entries go with the record's image.
ZKSTATUS RenumberIndexEntries(NTFS_FILESYSTEM* v, u32 record, const RENUMBER& r) {
  NTFS_INDEX* ix = nullptr;
  ZKSTATUS rc = OpenIndex(v, record, 2, &ix, 4, u"$I30");
  if (rc != ZK_OK) return rc;
  BLOCKS blocks;
  if (ix->large) rc = ntfsBtreeWalk(ix, NoEntry, CollectBlock, &blocks);
  for (size_t i = 0; rc == ZK_OK && i < blocks.vcns.size(); ++i) {
    NODE_BUFFER node;
    rc = LoadNode(ix, blocks.vcns[i], &node);
    if (rc != ZK_OK) break;
    u8* header = node.block.data() + 24;
    RenumberNodeEntries(header, static_cast<u32>(node.block.size() - 24), r);
    rc = WriteBlockAt(ix, blocks.vcns[i], node.block.data());
  }
  (void)CloseIndex(&ix);  // frees a copy in memory: always 0
  return rc;
}

// The runs of the non-resident attribute at at of a record image moved by the
// cluster offset (a non-resident attribute list's too).
ZKSTATUS ShiftRunList(std::vector<u8>& rec, u32 at, u32 clusterOffset) {
  std::vector<RUN> runs;
  ZKSTATUS rc = DecodeRuns(rec.data() + at, &runs);
  if (rc != ZK_OK) return rc;
  for (RUN& run : runs)
    if (run.lcn >= 0) run.lcn += clusterOffset;
  return PutPairs(rec, at, EncodeRuns(runs));
}

// One attribute of a record image: a resident one's references (the $FILE_NAME
// parent, the security id, the root index entries, the attribute list's records),
// a non-resident one's runs.
ZKSTATUS RenumberAttribute(std::vector<u8>& rec, u32 at, const RENUMBER& r) {
  u8* a = rec.data() + at;
  const u32 length = Get32(a + ATTR_LENGTH);
  const u32 type = Get32(a + ATTR_TYPE);
  if (a[ATTR_NONRESIDENT]) return r.clusterOffset ? ShiftRunList(rec, at, r.clusterOffset) : ZK_OK;
  if (!r.references) return ZK_OK;
  u8* value = a + Get16(a + ATTR_VALUE_OFFSET);
  const u32 valueLength = Get32(a + ATTR_VALUE_LENGTH);
  if (Get16(a + ATTR_VALUE_OFFSET) + valueLength > length) return ZK_CORRUPT;
  if (type == ATTR_TYPE_FILE_NAME) UpdateFileNameParent(value, valueLength, r);
  if (type == ATTR_TYPE_STANDARD_INFORMATION && valueLength >= 72 && r.map)
    Put32(value + 52, r.map->Map(Get32(value + 52)));
  if (type == ATTR_TYPE_INDEX_ROOT && valueLength >= 32) RenumberNodeEntries(value + 16, valueLength - 16, r);
  if (type == ATTR_TYPE_ATTRIBUTE_LIST)
    for (u32 e = 0; e + LIST_NAME <= valueLength && Get16(value + e + LIST_LENGTH); e += Get16(value + e + LIST_LENGTH))
      UpdateFileReference(value + e + LIST_RECORD, r);
  return ZK_OK;
}

// One record image renumbered in memory: its own number, its base reference and
// every attribute.
ZKSTATUS RenumberRecord(std::vector<u8>& rec, const RENUMBER& r, u32 recordBytes) {
  u8* b = rec.data();
  if (r.references && Get16(b + FRS_USA_OFFSET) >= 48)
    Put32(b + FRS_OWN_NUMBER, Get32(b + FRS_OWN_NUMBER) + r.recordOffset);
  if (r.references && (Get64(b + FRS_BASE) & kRefMask)) UpdateFileReference(b + FRS_BASE, r);
  for (u32 at = Get16(b + FRS_FIRST_ATTR); at + 8 <= recordBytes && Get32(rec.data() + at) != ATTR_END;) {
    const u32 length = Get32(rec.data() + at + ATTR_LENGTH);
    if (length < 16 || at + length > recordBytes) return ZK_CORRUPT;
    const ZKSTATUS rc = RenumberAttribute(rec, at, r);
    if (rc != ZK_OK) return rc;
    at += Get32(rec.data() + at + ATTR_LENGTH);
  }
  return ZK_OK;
}

// Where a non-resident attribute's first part lies in a record image (0: none).
u32 FindNonResident(const std::vector<u8>& rec, u32 type, const char16_t* name, u32 nameLength) {
  const u8* b = rec.data();
  for (u32 at = Get16(b + FRS_FIRST_ATTR); at + 8 <= rec.size() && Get32(b + at) != ATTR_END;
       at += Get32(b + at + ATTR_LENGTH)) {
    const u8* a = b + at;
    if (!Get32(a + ATTR_LENGTH) || at + Get32(a + ATTR_LENGTH) > rec.size()) break;
    if (Get32(a + ATTR_TYPE) != type || !a[ATTR_NONRESIDENT] || a[ATTR_NAME_LENGTH] != nameLength) continue;
    if (nameLength && std::memcmp(a + Get16(a + ATTR_NAME_OFFSET), name, 2 * nameLength) != 0) continue;
    if (Get64(a + ATTR_LOWEST_VCN) != 0) continue;
    return at;
  }
  return 0;
}

// The real runs of an attribute of a record image (first part only).
ZKSTATUS RunsOf(const std::vector<u8>& rec, u32 type, const char16_t* name, u32 nameLength,
                std::vector<RUN>* runs, u64* dataSize, u64* allocated, u64* valid = nullptr) {
  const u32 at = FindNonResident(rec, type, name, nameLength);
  if (!at) return ZK_NTFS_NOT_FOUND;
  const u8* a = rec.data() + at;
  if (dataSize) *dataSize = Get64(a + ATTR_DATA_SIZE);
  if (allocated) *allocated = Get64(a + ATTR_ALLOCATED_SIZE);
  if (valid) *valid = Get64(a + ATTR_INITIALIZED_SIZE);
  return DecodeRuns(a, runs);
}

// An attribute of a record image takes other runs and sizes.
ZKSTATUS ReplaceRuns(std::vector<u8>& rec, u32 type, const char16_t* name, u32 nameLength,
                     const std::vector<RUN>& runs, u64 dataSize, u64 allocated, u64 valid) {
  const u32 at = FindNonResident(rec, type, name, nameLength);
  if (!at) return ZK_NTFS_NOT_FOUND;
  u64 clusters = 0;
  for (const RUN& run : runs) clusters += run.length;
  const ZKSTATUS rc = PutPairs(rec, at, EncodeRuns(runs));
  if (rc != ZK_OK) return rc;
  u8* a = rec.data() + at;
  Put64(a + ATTR_HIGHEST_VCN, clusters ? clusters - 1 : 0);
  Put64(a + ATTR_ALLOCATED_SIZE, allocated);
  Put64(a + ATTR_DATA_SIZE, dataSize);
  Put64(a + ATTR_INITIALIZED_SIZE, valid);
  return ZK_OK;
}

// A merge directory name not yet in the target's root: as given, then its first
// characters before the last "." with "~1" to "~100".
ZKSTATUS FreeDirectoryName(NTFS_FILESYSTEM* t, const char* name, std::string* chosen) {
  const std::string given = name;
  const size_t dot = given.rfind('.');
  const std::string stem = dot == std::string::npos ? given : given.substr(0, dot);
  const std::string ext = dot == std::string::npos ? "" : given.substr(dot);
  for (u32 k = 0; k <= 100; ++k) {
    std::string candidate = given;
    if (k) candidate = stem.substr(0, k < 10 ? 6 : 5) + "~" + std::to_string(k) + ext;
    u32 record = 0, parent = 0;
    const ZKSTATUS rc = t->FindFileByPath(("\\" + candidate).c_str(), &record, &parent);
    if (rc == ZK_OK) continue;
    if (rc != ZK_FILE_NOT_FOUND && rc != ZK_FILE_NOT_FOUND) return rc;
    *chosen = candidate;
    return ZK_OK;
  }
  return ZK_FILE_EXISTS;
}

struct PLAN {
  bool right = false;                       // the target after the secondary on the disk
  u32 spc = 0, cb = 0, recordBytes = 0;
  u32 clusterOffset = 0;                    // the later volume's cluster 0 in the merged one
  u32 remainder = 0;                        // sectors the later volume's data moves down first
  u64 newCount = 0;
  u32 mergedStart = 0, mergedLength = 0;
  u32 recordOffset = 0;
  u64 secondaryRecords = 0;
  std::vector<u32> inUse;                   // the secondary's records in use
  std::vector<std::vector<u8>> images;      // their renumbered images
  std::vector<RUN> mftRuns;                 // the secondary's $MFT data, on the merged grid
  u64 mftData = 0, mftAllocated = 0;
  std::vector<RUN> badRuns;                 // its $Bad, on the merged grid
  std::vector<RUN> bootRuns;                // its $Boot (a merge to the right takes it)
  u64 bootData = 0, bootAllocated = 0, bootValid = 0;
  std::vector<u8> secondaryMap;             // its volume bitmap bytes
  std::vector<u32> directories;             // its directories with index blocks
  SECURITY_ID_MAP map;
  std::string directory;
  // A 1.x target and a 3.x secondary: the secondary's descriptors by id, which its
  // records take along as their own $SECURITY_DESCRIPTOR.
  bool carryDescriptors = false;
  std::map<u32, std::vector<u8>> descriptors;
};

bool TestBit(const std::vector<u8>& m, u64 c) { return c / 8 < m.size() && (m[c / 8] >> (c % 8)) & 1; }
void SetBit(std::vector<u8>& m, u64 c) { m[c / 8] |= static_cast<u8>(1u << (c % 8)); }
void ClearBit(std::vector<u8>& m, u64 c) { m[c / 8] &= static_cast<u8>(~(1u << (c % 8))); }

ZKSTATUS MapBytes(NTFS_FILESYSTEM* v, std::vector<u8>* bytes) {
  USAGE_BITMAP* map = v->VolumeBitmap();
  if (!map) return ZK_NO_BITMAP;
  bytes->assign((v->ClusterCount() + 7) / 8, 0);
  ZKSTATUS rc = map->GetBits(0, bytes->data(), static_cast<u32>(bytes->size()));
  for (u64 c = v->ClusterCount(); c < bytes->size() * 8; ++c) ClearBit(*bytes, c);
  return rc;
}

// A record read plain (fix-ups removed), base or extension.
ZKSTATUS ReadImage(NTFS_FILESYSTEM* v, u32 n, u32 recordBytes, std::vector<u8>* image) {
  NTFS_FILESYSTEM::RECORD_SET set;
  image->assign(recordBytes, 0);
  ZKSTATUS rc = v->ReadRecordSet(n, &set);
  if (rc == ZK_OK) {
    *image = set.base;
  } else if (rc == ZK_EXTENSION) {
    NTFS_FRS frs;
    rc = frs.Open(v, n, FRS_MODE_IN_USE | FRS_MODE_EXTENSION_OK);
    if (rc == ZK_OK) std::memcpy(image->data(), frs.Base(), recordBytes);
    (void)frs.Close();  // read only
  }
  if (rc == ZK_OK && image->size() != recordBytes) rc = ZK_CORRUPT;
  return rc;
}

}  // namespace

// The length of the next run of set bits at or after position, below limit and at
// most maximum long; its start and the position after it.
u64 NextUsedRun(const std::vector<u8>& map, u64 position, u64 limit, u64 maximum, u64* start, u64* after) {
  u64 c = position;
  while (c < limit && !TestBit(map, c)) {
    if ((c & 7) == 0 && c / 8 < map.size() && map[c / 8] == 0) {
      c += 8;
      continue;
    }
    ++c;
  }
  if (c > limit) c = limit;
  *start = c;
  u64 n = 0;
  while (c < limit && n < maximum && TestBit(map, c)) ++c, ++n;
  *after = c;
  return n;
}

// Writes sectors of the disk; with verify they are read back and compared (49).
ZKSTATUS WriteAndVerify(DISK_INFO* di, u32 sector, const u8* data, u32 count, bool verify) {
  ZKSTATUS rc = phyWrite(di, sector, data, count);
  if (rc != ZK_OK || !verify) return rc;
  std::vector<u8> back(static_cast<size_t>(count) * 512);
  if ((rc = phyRead(di, sector, back.data(), count)) != ZK_OK) return rc;
  return std::memcmp(back.data(), data, back.size()) == 0 ? ZK_OK : ZK_WRITE_FAULT;
}

// Moves every used cluster (per map) of the volume over pi down by sectors, so that
// it counts from the new start. Chunks of runs are read and then written in
// ascending order: a write never reaches a sector not yet read. On success the
// record starts lower and is that much longer; on failure it is left as it was.
// The sector meant for heldSector (a logical's entry sector) goes to held.
ZKSTATUS ShiftVolumeData(PART_INFO* pi, const std::vector<u8>& map, u64 clusters, u32 spc, u32 sectors,
                         u32 heldSector, u8* held) {
  if (!pi || !pi->Disk || spc == 0 || sectors == 0 || sectors > pi->StartSect) return ZK_BAD_PARAMETER;
  DISK_INFO* di = pi->Disk;
  const u32 from = pi->StartSect;
  const u32 to = from - sectors;
  const u64 chunk = 8192 / spc ? 8192 / spc : 1;
  std::vector<u8> buffer;
  try {
    buffer.resize(static_cast<size_t>(chunk) * spc * 512);
  } catch (const std::bad_alloc&) {
    return ZK_NO_MEMORY;
  }
  struct PIECE {
    u64 cluster, count;
  };
  std::vector<PIECE> pieces;
  for (u64 position = 0; position < clusters;) {
    pieces.clear();
    u64 filled = 0;
    while (filled < chunk && position < clusters) {
      u64 start = 0, after = 0;
      const u64 n = NextUsedRun(map, position, clusters, chunk - filled, &start, &after);
      position = after;
      if (n) pieces.push_back({start, n}), filled += n;
    }
    u64 at = 0;
    for (const PIECE& piece : pieces) {
      const ZKSTATUS rc = phyRead(di, static_cast<u32>(from + piece.cluster * spc), buffer.data() + at * spc * 512,
                                  static_cast<u32>(piece.count * spc));
      if (rc != ZK_OK) return rc;
      at += piece.count;
    }
    at = 0;
    for (const PIECE& piece : pieces) {
      const u32 sector = static_cast<u32>(to + piece.cluster * spc);
      const u32 count = static_cast<u32>(piece.count * spc);
      const u8* data = buffer.data() + at * spc * 512;
      ZKSTATUS rc = ZK_OK;
      if (held && heldSector >= sector && heldSector - sector < count) {
        const u32 before = heldSector - sector;
        if (before) rc = WriteAndVerify(di, sector, data, before, false);
        std::memcpy(held, data + static_cast<size_t>(before) * 512, 512);
        if (rc == ZK_OK && count - before > 1)
          rc = WriteAndVerify(di, heldSector + 1, data + static_cast<size_t>(before + 1) * 512, count - before - 1, false);
      } else {
        rc = WriteAndVerify(di, sector, data, count, false);
      }
      if (rc != ZK_OK) return rc;
      at += piece.count;
    }
  }
  pi->StartSect = to;
  pi->NumSects += sectors;
  return ZK_OK;
}

namespace {

// A logical partition's entry sector when the shift of its data will cover it:
// the shift keeps the volume's bytes for it in data, so the chain stays whole
// until the table no longer needs the sector.
struct SAVED_EPBR {
  u32 sector = 0;
  u8 data[512] = {};   // the table until the shift puts the volume's bytes here
};

// Whether a record of the disk still keeps its entry in the sector, or is a link
// to it.
bool HoldsTableEntries(DISK_INFO* di, u32 sector) {
  for (PART_INFO* pi = di->FirstPi; pi; pi = pi->Next) {
    if (pi->Kind == PK_FREE) continue;
    if ((IsLogicalPartition(pi) && pi->TableSect == sector) || (IsExtendedType(pi->Type) && pi->StartSect == sector))
      return true;
  }
  return false;
}

ZKSTATUS SaveEpbrSector(PART_INFO* pi, u32 sectors, SAVED_EPBR* saved) {
  saved->sector = 0;
  if (!IsLogicalPartition(pi) || pi->Slot >= 128 || pi->TableSect == 0) return ZK_OK;
  if (pi->TableSect >= pi->StartSect || pi->TableSect < pi->StartSect - sectors) return ZK_OK;
  const ZKSTATUS rc = phyRead(pi->Disk, pi->TableSect, saved->data, 1);
  if (rc == ZK_OK) saved->sector = pi->TableSect;
  return rc;
}

constexpr u32 kSecurityDescriptorType = 0x50;
constexpr u32 kSiOwnIdAt = 52;
constexpr u32 kSiNtfs3Length = 72;

// The attribute record of a type in a record image (0: none).
u32 FindAttribute(const std::vector<u8>& rec, u32 type) {
  const u8* b = rec.data();
  for (u32 at = Get16(b + FRS_FIRST_ATTR); at + 8 <= rec.size() && Get32(b + at) != ATTR_END;
       at += Get32(b + at + ATTR_LENGTH)) {
    if (Get32(b + at + ATTR_LENGTH) < 16 || at + Get32(b + at + ATTR_LENGTH) > rec.size()) break;
    if (Get32(b + at + ATTR_TYPE) == type) return at;
  }
  return 0;
}

// A secondary base record on a merge into a 1.x volume, which has no $Secure: a
// record that names its descriptor by id gets it as a resident
// $SECURITY_DESCRIPTOR, in type order, so a 1.x reader finds it on the record.
// Records the merge removes ($Extend's children, the system records) are left.
// 504 for an id the secondary's $Secure lacks; 1519 without room (an attribute
// list would have to name it too: such a record is refused the same way).
ZKSTATUS CarryDescriptor(std::vector<u8>& rec, u32 n, const PLAN& p) {
  u8* b = rec.data();
  if (n < kSystemRecords || (Get64(b + FRS_BASE) & kRefMask)) return ZK_OK;
  if (FindAttribute(rec, kSecurityDescriptorType)) return ZK_OK;
  const u32 si = FindAttribute(rec, ATTR_TYPE_STANDARD_INFORMATION);
  if (!si || b[si + ATTR_NONRESIDENT]) return ZK_CORRUPT;
  if (Get16(b + si + ATTR_VALUE_OFFSET) + Get32(b + si + ATTR_VALUE_LENGTH) > Get32(b + si + ATTR_LENGTH))
    return ZK_CORRUPT;
  if (Get32(b + si + ATTR_VALUE_LENGTH) < kSiNtfs3Length) return ZK_OK;
  const u32 id = Get32(b + si + Get16(b + si + ATTR_VALUE_OFFSET) + kSiOwnIdAt);
  if (!id) return ZK_OK;
  const u32 fn = FindAttribute(rec, ATTR_TYPE_FILE_NAME);
  if (fn && !b[fn + ATTR_NONRESIDENT] && Get32(b + fn + ATTR_VALUE_LENGTH) >= 8 &&
      Get16(b + fn + ATTR_VALUE_OFFSET) + 8u <= Get32(b + fn + ATTR_LENGTH) &&
      (Get64(b + fn + Get16(b + fn + ATTR_VALUE_OFFSET) + FN_PARENT) & kRefMask) == kExtendRecord)
    return ZK_OK;
  const auto d = p.descriptors.find(id);
  if (d == p.descriptors.end()) {
    DbgPrintf("CarryDescriptor: [Error] Record %lu names security ID 0x%lx, which the secondary lacks.\n",
              static_cast<unsigned long>(n), static_cast<unsigned long>(id));
    return ZK_FILE_NOT_FOUND;
  }
  const u32 length = static_cast<u32>(24 + (d->second.size() + 7) / 8 * 8);
  const u32 used = Get32(b + FRS_BYTES_IN_USE);
  if (FindAttribute(rec, ATTR_TYPE_ATTRIBUTE_LIST) || used + length > Get32(b + FRS_BYTES_ALLOCATED) ||
      used + length > rec.size()) {
    DbgPrintf("CarryDescriptor: [Error] No room in record %lu for its security descriptor.\n",
              static_cast<unsigned long>(n));
    return ZK_NTFS_NO_ROOM;
  }
  u32 at = Get16(b + FRS_FIRST_ATTR);
  while (at + 8 <= used && Get32(b + at) != ATTR_END && Get32(b + at + ATTR_TYPE) < kSecurityDescriptorType) {
    if (Get32(b + at + ATTR_LENGTH) < 16) return ZK_CORRUPT;
    at += Get32(b + at + ATTR_LENGTH);
  }
  if (at + 8 > used) return ZK_CORRUPT;
  std::memmove(b + at + length, b + at, used - at);
  u8* a = b + at;
  std::memset(a, 0, length);
  Put32(a + ATTR_TYPE, kSecurityDescriptorType);
  Put32(a + ATTR_LENGTH, length);
  Put16(a + ATTR_NAME_OFFSET, 24);
  const u16 instance = Get16(b + FRS_NEXT_INSTANCE);
  Put16(a + ATTR_INSTANCE, instance);
  Put16(b + FRS_NEXT_INSTANCE, static_cast<u16>(instance + 1));
  Put32(a + ATTR_VALUE_LENGTH, static_cast<u32>(d->second.size()));
  Put16(a + ATTR_VALUE_OFFSET, 24);
  std::memcpy(a + 24, d->second.data(), d->second.size());
  Put32(b + FRS_BYTES_IN_USE, used + length);
  return ZK_OK;
}

// The secondary's records read and renumbered in memory for the proof that all of
// them still fit; its MFT, $Bad and $Boot runs taken on the merged grid.
ZKSTATUS PlanSecondaryRecords(NTFS_FILESYSTEM* s, PLAN& p, const RENUMBER& r) {
  USAGE_BITMAP* sMft = s->MftBitmap();
  if (!sMft) return Logged("MFTBMP1", ZK_NO_BITMAP);
  ZKSTATUS rc = ZK_OK;
  for (u32 n = 0; n < p.secondaryRecords; ++n) {
    if (!sMft->IsSet(n)) continue;
    std::vector<u8> image;
    if ((rc = ReadImage(s, n, p.recordBytes, &image)) != ZK_OK) return Logged("OFFSET2", rc);
    if (n == 0) rc = RunsOf(image, ATTR_TYPE_DATA, nullptr, 0, &p.mftRuns, &p.mftData, &p.mftAllocated);
    if (rc == ZK_OK && n == kBadRecord) rc = RunsOf(image, ATTR_TYPE_DATA, u"$Bad", 4, &p.badRuns, nullptr, nullptr);
    if (rc == ZK_OK && n == kBootRecord)
      rc = RunsOf(image, ATTR_TYPE_DATA, nullptr, 0, &p.bootRuns, &p.bootData, &p.bootAllocated, &p.bootValid);
    if (rc != ZK_OK) return Logged("OFFSET2", rc);
    if (!(Get64(image.data() + FRS_BASE) & kRefMask) && (Get16(image.data() + FRS_FLAGS) & FRS_DIRECTORY)) {
      std::vector<RUN> runs;
      if (RunsOf(image, ATTR_TYPE_INDEX_ALLOCATION, u"$I30", 4, &runs, nullptr, nullptr) == ZK_OK)
        p.directories.push_back(n);
    }
    if (p.carryDescriptors && (rc = CarryDescriptor(image, n, p)) != ZK_OK) return Logged("OFFSET2", rc);
    // A trial renumbering: every record must have room for its longer runs.
    std::vector<u8> trial = image;
    if ((rc = RenumberRecord(trial, r, p.recordBytes)) != ZK_OK) return Logged("OFFSET2", rc);
    p.inUse.push_back(n);
    p.images.push_back(std::move(image));
  }
  for (std::vector<RUN>* runs : {&p.mftRuns, &p.badRuns, &p.bootRuns})
    for (RUN& run : *runs)
      if (run.lcn >= 0) run.lcn += r.clusterOffset;
  u64 mftClusters = 0;
  for (const RUN& run : p.mftRuns) mftClusters += run.length;
  if (mftClusters * p.cb != p.mftAllocated) return Logged("MFTDAT2", ZK_CORRUPT);
  return ZK_OK;
}

// A map of total units (rounded up to 64 bits): the first map's bits below its
// count, the second's below its count or-ed in from offset, the rest to the
// rounded size set or clear. 3 without memory.
ZKSTATUS CombineBitmaps(const std::vector<u8>& first, u64 firstCount, u64 offset, const std::vector<u8>& second,
                        u64 secondCount, u64 total, bool tailSet, std::vector<u8>* out) {
  const u64 bits = (total + 63) / 64 * 64;
  try {
    out->assign(static_cast<size_t>(bits / 8), 0);
  } catch (const std::bad_alloc&) {
    return ZK_NO_MEMORY;
  }
  for (u64 c = 0; c < firstCount && c < total; ++c)
    if (TestBit(first, c)) SetBit(*out, c);
  for (u64 c = 0; c < secondCount && c + offset < total; ++c)
    if (TestBit(second, c)) SetBit(*out, c + offset);
  if (tailSet)
    for (u64 c = total; c < bits; ++c) SetBit(*out, c);
  return ZK_OK;
}

// The secondary's $MFT runs (on the merged grid) after the target's: its records
// follow the target's from the record offset.
ZKSTATUS AppendMftRuns(NTFS_ATTR* mft, const PLAN& p, u64 targetAllocated) {
  ZKSTATUS rc = ZK_OK;
  for (const RUN& run : p.mftRuns)
    if (rc == ZK_OK) rc = mft->AppendRun(static_cast<s32>(run.lcn), static_cast<u32>(run.length));
  const u64 dataSize = targetAllocated + p.mftData;
  if (rc == ZK_OK) rc = mft->SetSizes(dataSize, targetAllocated + p.mftAllocated, dataSize, 1);
  return rc;
}

// The merged $Bad of a merge to the right: the secondary's runs below the cluster
// offset, the target's moved up by it, holes to the new count.
std::vector<RUN> CombinedBadRuns(const PLAN& p, const std::vector<RUN>& targetRuns, u64* bad) {
  std::vector<RUN> out;
  auto Add = [&out](s64 lcn, u64 length) {
    if (!length) return;
    if (lcn < 0 && !out.empty() && out.back().lcn < 0) {
      out.back().length += length;
      return;
    }
    out.push_back({lcn, length});
  };
  u64 vcn = 0;
  for (const RUN& run : p.badRuns) {
    if (vcn >= p.clusterOffset) break;
    const u64 take = std::min<u64>(run.length, p.clusterOffset - vcn);
    Add(run.lcn, take);
    vcn += take;
  }
  Add(-1, p.clusterOffset - vcn);
  vcn = p.clusterOffset;
  for (const RUN& run : targetRuns) {
    if (vcn >= p.newCount) break;
    const u64 take = std::min<u64>(run.length, p.newCount - vcn);
    Add(run.lcn < 0 ? -1 : run.lcn + p.clusterOffset, take);
    vcn += take;
  }
  if (vcn < p.newCount) Add(-1, p.newCount - vcn);
  *bad = 0;
  for (const RUN& run : out)
    if (run.lcn >= 0) *bad += run.length;
  return out;
}

// One of the target's own records on a merge to the right: its runs up by the
// cluster offset; $Bad covering the merged volume; $Boot the secondary's, which
// holds the merged volume's first clusters.
ZKSTATUS RightTargetImage(std::vector<u8>& image, u32 n, const PLAN& p, const RENUMBER& own) {
  std::vector<RUN> bad;
  if (n == kBadRecord) {
    const ZKSTATUS rc = RunsOf(image, ATTR_TYPE_DATA, u"$Bad", 4, &bad, nullptr, nullptr);
    if (rc != ZK_OK) return rc;
  }
  ZKSTATUS rc = RenumberRecord(image, own, p.recordBytes);
  if (rc != ZK_OK) return rc;
  if (n == kBadRecord) {
    u64 count = 0;
    const std::vector<RUN> runs = CombinedBadRuns(p, bad, &count);
    rc = ReplaceRuns(image, ATTR_TYPE_DATA, u"$Bad", 4, runs, p.newCount * p.cb, p.newCount * p.cb, count * p.cb);
  }
  if (rc == ZK_OK && n == kBootRecord)
    rc = ReplaceRuns(image, ATTR_TYPE_DATA, nullptr, 0, p.bootRuns, p.bootData, p.bootAllocated, p.bootValid);
  return rc;
}

// A merge to the right, while the target is still open over its own range: its
// $Bitmap grown for the merged volume and filled (the secondary's clusters first,
// its own after the offset, its old boot file's given back), its MFT bitmap
// written, and every one of its records written with its runs on the merged grid.
// Afterwards nothing of the open object may reach the disk.
ZKSTATUS RightMoveTarget(NTFS_FILESYSTEM* t, const PLAN& p) {
  const u64 mapBits = (p.newCount + 63) / 64 * 64;
  const u64 bytes = mapBits / 8;
  NTFS_FRS* frs = nullptr;
  NTFS_ATTR* bm = nullptr;
  ZKSTATUS rc = Logged("BITMAP2", t->OpenFrsAttr(6, ATTR_TYPE_DATA, ATTR_NO_NAME, nullptr, &frs, &bm));
  if (rc != ZK_OK) return rc;
  if (!bm->NonResident()) rc = Logged("BITMAP2", ZK_NOT_SUPPORTED);
  if (rc == ZK_OK && bm->ClusterCount() * p.cb < bytes)
    rc = Logged("BITMAP4", bm->AddClusts(static_cast<u32>((bytes - bm->ClusterCount() * p.cb + p.cb - 1) / p.cb)));
  if (rc == ZK_OK) rc = Logged("BITMAP6", bm->SetSizes(bytes, bm->ClusterCount() * p.cb, bytes, 1));
  if (rc == ZK_OK) rc = Logged("BITMAP7", frs->Flush());
  (void)t->CloseFrsAttr(&frs, &bm);  // flushed above, or already failing; record 6 stays open
  if (rc != ZK_OK) return rc;
  if ((rc = Logged("WMFTMAP", t->WriteMftBitmap())) != ZK_OK) return rc;

  // The target's records as they are now, on the merged grid.
  RENUMBER own;
  own.clusterOffset = p.clusterOffset;
  own.references = false;
  USAGE_BITMAP* mftMap = t->MftBitmap();
  std::vector<u32> numbers;
  std::vector<std::vector<u8>> images;
  std::vector<RUN> oldBoot;
  for (u32 n = 0; n < t->GetFrsCount(); ++n) {
    if (!mftMap->IsSet(n)) continue;
    std::vector<u8> image;
    if ((rc = ReadImage(t, n, p.recordBytes, &image)) != ZK_OK) return Logged("OFFSET4", rc);
    if (n == kBootRecord && (rc = RunsOf(image, ATTR_TYPE_DATA, nullptr, 0, &oldBoot, nullptr, nullptr)) != ZK_OK)
      return Logged("BTRUNS1", rc);
    if ((rc = RightTargetImage(image, n, p, own)) != ZK_OK) return Logged("OFFSET4", rc);
    numbers.push_back(n);
    images.push_back(std::move(image));
  }

  // BITMAP1: the merged map.
  std::vector<u8> targetMap, map;
  if ((rc = Logged("BITMAP1", MapBytes(t, &targetMap))) != ZK_OK) return rc;
  for (const RUN& run : oldBoot)
    if (run.lcn >= 0)
      for (u64 c = run.lcn; c < static_cast<u64>(run.lcn) + run.length; ++c) ClearBit(targetMap, c);
  rc = CombineBitmaps(p.secondaryMap, p.clusterOffset, p.clusterOffset, targetMap, t->ClusterCount(), p.newCount,
                      true, &map);
  if ((rc = Logged("BITMAP1", rc)) != ZK_OK) return rc;
  if (map.size() != bytes) return Logged("BITMAP1", ZK_CORRUPT);
  if ((rc = Logged("WBITMAP", t->OpenFrsAttr(6, ATTR_TYPE_DATA, ATTR_NO_NAME, nullptr, &frs, &bm))) != ZK_OK)
    return rc;
  rc = Logged("WBITMAP", bm->Write(0, map.data(), static_cast<u32>(bytes)));
  (void)t->CloseFrsAttr(&frs, &bm);  // its data is written; runs and record are unchanged
  if (rc != ZK_OK) return rc;

  // OFFSET4: the records written where they lie.
  for (size_t i = 0; i < numbers.size(); ++i)
    if ((rc = Logged("OFFSET4", t->WriteFrs(numbers[i], images[i].data()))) != ZK_OK) return rc;
  return ZK_OK;
}

// The merged volume's boot sector at the merged start: the target's, with the
// merged size and its MFT and mirror on the merged grid.
ZKSTATUS WriteMergedBoot(DISK_INFO* di, const u8* targetBoot, const PLAN& p) {
  u8 boot[512];
  std::memcpy(boot, targetBoot, sizeof boot);
  Put64(boot + 40, p.mergedLength - 1);
  Put64(boot + 48, Get64(boot + 48) + p.clusterOffset);
  Put64(boot + 56, Get64(boot + 56) + p.clusterOffset);
  return phyWrite(di, p.mergedStart, boot, 1);
}

// The secondary's records written renumbered, its index blocks first.
ZKSTATUS RenumberRecords(NTFS_FILESYSTEM* s, PLAN& p, const RENUMBER& r) {
  ZKSTATUS rc = ZK_OK;
  for (u32 n : p.directories)
    if ((rc = Logged("OFFSET2", RenumberIndexEntries(s, n, r))) != ZK_OK) return rc;
  for (size_t i = 0; i < p.inUse.size(); ++i) {
    std::vector<u8>& image = p.images[i];
    if ((rc = Logged("OFFSET2", RenumberRecord(image, r, p.recordBytes))) != ZK_OK) return rc;
    if ((rc = Logged("OFFSET2", s->WriteFrs(p.inUse[i], image.data()))) != ZK_OK) return rc;
  }
  return ZK_OK;
}

// One "$I30" attribute of the old root moved to the merge directory in place of
// its own; a missing one is skipped.
ZKSTATUS MoveIndexAttribute(NTFS_FRS* dir, u32 dirRecord, NTFS_FRS* old, u32 oldRoot, u32 type) {
  u32 from = 0;
  if (old->FindAttr(oldRoot, type, 4, u"$I30", -1, 1, &from) != ZK_OK) return ZK_OK;
  ZKSTATUS rc = ZK_OK;
  u32 own = 0;
  if (dir->FindAttr(dirRecord, type, 4, u"$I30", -1, 1, &own) == ZK_OK) rc = dir->RemoveAttrRecord(dirRecord, own);
  const u8* a = old->Record(oldRoot) + from;
  const u32 length = Get32(a + ATTR_LENGTH);
  std::vector<u8> copy(a, a + length);
  u32 at = 0;
  if (rc == ZK_OK) rc = dir->InsertAttrHeader(dirRecord, type, copy[ATTR_NONRESIDENT], 4, u"$I30", length, &at);
  if (rc == ZK_OK) {
    u8* d = dir->Record(dirRecord) + at;
    const u16 instance = Get16(d + ATTR_INSTANCE);
    std::memcpy(d, copy.data(), length);
    Put16(d + ATTR_INSTANCE, instance);
    dir->MarkDirty(dirRecord);
  }
  return rc;
}

// MVROOT1: the old root's index becomes the merge directory's, its "." entry goes,
// its other clusters are given back and its record is emptied.
ZKSTATUS MoveRootToMergeDirectory(NTFS_FILESYSTEM* t, const PLAN& p, u32 dirRecord) {
  const u32 oldRoot = p.recordOffset + kRootRecord;
  ZKSTATUS rc = ZK_OK;
  {
    NTFS_FRS* dir = nullptr;
    NTFS_FRS* old = nullptr;
    rc = t->OpenFrs(dirRecord, FRS_MODE_IN_USE, &dir);
    if (rc == ZK_OK) rc = t->OpenFrs(oldRoot, FRS_MODE_IN_USE, &old);
    for (u32 type : {ATTR_TYPE_INDEX_ROOT, ATTR_TYPE_INDEX_ALLOCATION, ATTR_TYPE_BITMAP})
      if (rc == ZK_OK) rc = MoveIndexAttribute(dir, dirRecord, old, oldRoot, type);
    if (dir) {
      const ZKSTATUS c = t->CloseFrs(&dir);
      if (rc == ZK_OK) rc = c;
    }
    if (old) (void)t->CloseFrs(&old);  // read only: the record is emptied below
  }
  if ((rc = Logged("MVROOT1", rc)) != ZK_OK) return rc;
  // The old root named itself "."; that entry names the merge directory now.
  {
    NTFS_INDEX* ix = nullptr;
    rc = OpenIndex(t, dirRecord, 2, &ix, 4, u"$I30");
    const u8* dot = nullptr;
    if (rc == ZK_OK && FindEntry(ix, 1, u".", &dot) == ZK_OK && dot) {
      std::vector<u8> copy(dot, dot + Get16(dot + IE_LENGTH));
      rc = ntfsBtreeDeleteKey(ix, copy.data());
    }
    (void)CloseIndex(&ix);  // frees a copy in memory: always 0
    if ((rc = Logged("MVROOT1", rc)) != ZK_OK) return rc;
  }
  {
    // The old root's other non-resident attributes (its descriptor) give their
    // clusters back; its index is the merge directory's now.
    for (size_t i = 0; i < p.inUse.size(); ++i) {
      if (p.inUse[i] != kRootRecord) continue;
      const std::vector<u8>& image = p.images[i];
      const u8* b = image.data();
      for (u32 at = Get16(b + FRS_FIRST_ATTR); at + 8 <= image.size() && Get32(b + at) != ATTR_END;
           at += Get32(b + at + ATTR_LENGTH)) {
        const u8* a = b + at;
        const u32 type = Get32(a + ATTR_TYPE);
        if (!Get32(a + ATTR_LENGTH)) break;
        if (!a[ATTR_NONRESIDENT] || type == ATTR_TYPE_ATTRIBUTE_LIST || type == ATTR_TYPE_INDEX_ROOT ||
            type == ATTR_TYPE_INDEX_ALLOCATION || type == ATTR_TYPE_BITMAP)
          continue;
        std::vector<RUN> runs;
        if (DecodeRuns(a, &runs) != ZK_OK) continue;
        for (const RUN& run : runs)
          if (run.lcn >= 0) t->VolumeBitmap()->ClearRange(static_cast<u32>(run.lcn), static_cast<u32>(run.length));
        t->MarkVolumeBitmapChanged();
      }
    }
    std::vector<u8> empty(p.recordBytes);
    t->FormatFrs(empty.data(), 0, oldRoot);
    rc = t->WriteFrs(oldRoot, empty.data());
    t->MftBitmap()->ClearBit(oldRoot);
    t->MarkMftBitmapChanged();
    if ((rc = Logged("MVROOT1", rc)) != ZK_OK) return rc;
  }

  return ZK_OK;
}

// DSYSFIL1: the secondary's system files go ($Extend's children first); its MFT,
// root and bad clusters stay, and its boot file's on a merge to the right.
ZKSTATUS DeleteMergedSystemFiles(NTFS_FILESYSTEM* t, const PLAN& p) {
  ZKSTATUS rc = ZK_OK;
  {
    // $Extend's children first.
    const u32 extend = p.recordOffset + kExtendRecord;
    std::vector<u32> children;
    NTFS_INDEX* ix = nullptr;
    if (OpenIndex(t, extend, 2, &ix, 4, u"$I30") == ZK_OK) {
      struct Kids {
        std::vector<u32>* out;
      } kids{&children};
      rc = ntfsBtreeWalk(
          ix,
          [](NTFS_INDEX*, const u8* e, void* user) -> ZKSTATUS {
            if (!(Get16(e + IE_FLAGS) & IE_END) && Get16(e + IE_KEY_LENGTH))
              static_cast<Kids*>(user)->out->push_back(static_cast<u32>(Get64(e) & kRefMask));
            return ZK_OK;
          },
          nullptr, &kids);
      (void)CloseIndex(&ix);  // frees a copy in memory: always 0
    }
    if (children.size() > 64) rc = ZK_BAD_PARAMETER;
    for (u32 c : children)
      if (rc == ZK_OK) rc = t->DeleteFile(c, 1, 0);
    for (u32 k = 0; k < 12 && rc == ZK_OK; ++k) {
      if (k == kRootRecord) continue;
      const u32 n = p.recordOffset + k;
      if (!t->MftBitmap()->IsSet(n)) continue;
      const bool keep = k == 0 || k == kBadRecord || (p.right && k == kBootRecord);
      rc = t->DeleteFile(n, keep ? 0 : 1, 0);
    }
    for (u32 k = 12; k < kSystemRecords && rc == ZK_OK; ++k) {
      const u32 n = p.recordOffset + k;
      std::vector<u8> empty(p.recordBytes);
      t->FormatFrs(empty.data(), 0, n);
      rc = t->WriteFrs(n, empty.data());
      t->MftBitmap()->ClearBit(n);
      t->MarkMftBitmapChanged();
    }
    // The secondary's MFT bitmap is the target's now.
    std::vector<RUN> gone;
    if (rc == ZK_OK && RunsOf(p.images[0], ATTR_TYPE_BITMAP, nullptr, 0, &gone, nullptr, nullptr) == ZK_OK) {
      for (const RUN& run : gone)
        if (run.lcn >= 0) t->VolumeBitmap()->ClearRange(static_cast<u32>(run.lcn), static_cast<u32>(run.length));
      t->MarkVolumeBitmapChanged();
    }
    if ((rc = Logged("DSYSFIL1", rc)) != ZK_OK) return rc;
  }
  return ZK_OK;
}

}  // namespace

namespace {

// One merge's state, shared by its steps.
struct MERGE {
  PART_INFO* target = nullptr;
  PART_INFO* secondary = nullptr;
  PART_INFO* low = nullptr;    // the two in disk order
  PART_INFO* high = nullptr;
  const char* name = nullptr;  // the merge directory as asked
  bool targetLogical = false, secondaryLogical = false;
  u32 extStart = 0;            // a logical target on the right: the extended partition's new start
  // The records as the table holds them (a shift lowers the later one's start).
  u32 targetStart = 0, targetSects = 0, secondaryStart = 0, secondarySects = 0;
  PLAN p;
  MERGE_VOLUME t, s;
  RENUMBER r;
  u64 targetAllocated = 0;     // the target's $MFT allocation before the merge
  u32 dirRecord = 0;
  SAVED_EPBR epbr;
  bool tableEdited = false;    // from DELPRT1 on the records are the table's
};

// OPEN001: both volumes opened and everything settled before the first write: equal
// cluster and record sizes (1503), the grid, the descriptor map, a free merge
// directory name, every record's renumbering tried, clusters for the grown bitmaps.
ZKSTATUS OpenMergeVolumes(MERGE& m) {
  PLAN& p = m.p;
  MERGE_VOLUME& t = m.t;
  MERGE_VOLUME& s = m.s;
  RENUMBER& r = m.r;
  ZKSTATUS rc = ZK_OK;
  if ((rc = Logged("OPEN001", t.Open(m.target))) != ZK_OK) return rc;
  if ((rc = Logged("OPEN001", s.Open(m.secondary))) != ZK_OK) return rc;
  p.cb = t->ClusterBytes();
  p.spc = p.cb / 512;
  p.recordBytes = t->RecordBytes();
  if (s->ClusterBytes() != p.cb || s->RecordBytes() != p.recordBytes) {
    DbgPrintf("NTFS Merge: Cannot merge due to differing cluster or FRS sizes.\n");
    return ZK_GEOMETRY;
  }
  MERGE_VOLUME& lowVolume = p.right ? s : t;
  MERGE_VOLUME& highVolume = p.right ? t : s;
  PART_INFO* low = m.low;
  PART_INFO* high = m.high;
  const u32 distance = high->StartSect - low->StartSect;
  p.clusterOffset = distance / p.spc;
  p.remainder = distance % p.spc;
  if (p.remainder) {
    // A shift reads every used cluster, bad ones too: a later volume with bad
    // clusters cannot be shifted.
    u64 bad = 0;
    if ((rc = Logged("ALIGNR1", highVolume->GetBadClusterCount(&bad))) != ZK_OK) return rc;
    if (bad) return Logged("ALIGNR1", ZK_BAD_SECTOR_IN_AREA);
  }
  p.mergedStart = low->StartSect;
  p.mergedLength = static_cast<u32>(PartitionEnd(high) - low->StartSect);
  p.newCount = (p.mergedLength - 1) / p.spc;
  if (p.clusterOffset < lowVolume->ClusterCount() || p.clusterOffset + highVolume->ClusterCount() > p.newCount)
    return Logged("OPEN001", ZK_BAD_PARAMETER);
  DbgPrintf("%s: Merging %lu + %lu sectors\n", g_label, static_cast<unsigned long>(low->NumSects),
            static_cast<unsigned long>(high->NumSects));

  // ---- Everything settled before the first write ----
  if ((rc = PlanSecurityMerge(t.get(), s.get(), &p.map)) != ZK_OK) return Logged("OPEN001", rc);
  p.carryDescriptors = t->MajorVersion() < 3 && s->MajorVersion() >= 3;
  if (p.carryDescriptors && (rc = ReadSecurityDescriptors(s.get(), &p.descriptors)) != ZK_OK)
    return Logged("OPEN001", rc);
  if ((rc = FreeDirectoryName(t.get(), m.name, &p.directory)) != ZK_OK) return Logged("OPEN001", rc);
  // The record offset: the target's MFT as allocated (GROWMFT makes it so).
  NTFS_FRS* mftFrs = nullptr;
  NTFS_ATTR* mft = nullptr;
  if ((rc = Logged("GROWMFT", t->OpenFrsAttr(0, ATTR_TYPE_DATA, ATTR_NO_NAME, nullptr, &mftFrs, &mft))) != ZK_OK)
    return rc;
  m.targetAllocated = mft->GetAllocatedSize();
  (void)t->CloseFrsAttr(&mftFrs, &mft);  // read only
  p.recordOffset = static_cast<u32>(m.targetAllocated / p.recordBytes);
  const u32 recordOffset = p.recordOffset;
  p.secondaryRecords = s->GetFrsCount();
  if ((rc = MapBytes(s.get(), &p.secondaryMap)) != ZK_OK) return Logged("BITMAP1", rc);
  r.clusterOffset = p.right ? 0 : p.clusterOffset;
  r.recordOffset = recordOffset;
  r.map = &p.map;
  // The directory's number is known once it is made; the images take it then.
  r.directory = 0;
  if ((rc = PlanSecondaryRecords(s.get(), p, r)) != ZK_OK) return rc;
  if (p.right) {
    // The target's own records must take their moved runs too.
    RENUMBER own;
    own.clusterOffset = p.clusterOffset;
    own.references = false;
    USAGE_BITMAP* mftMap = t->MftBitmap();
    if (!mftMap) return Logged("OFFSET4", ZK_NO_BITMAP);
    for (u32 n = 0; n < t->GetFrsCount(); ++n) {
      if (!mftMap->IsSet(n)) continue;
      std::vector<u8> image;
      if ((rc = ReadImage(t.get(), n, p.recordBytes, &image)) != ZK_OK) return Logged("OFFSET4", rc);
      if ((rc = RightTargetImage(image, n, p, own)) != ZK_OK) return Logged("OFFSET4", rc);
    }
  }

  // The clusters the grown $Bitmap and MFT bitmap take come from the target's free
  // space: known now, not after the secondary was renumbered.
  {
    NTFS_FRS* f = nullptr;
    NTFS_ATTR* a = nullptr;
    if ((rc = Logged("BITMAP4", t->OpenFrsAttr(6, ATTR_TYPE_DATA, ATTR_NO_NAME, nullptr, &f, &a))) != ZK_OK)
      return rc;
    const u64 have = a->ClusterCount();
    (void)t->CloseFrsAttr(&f, &a);  // read only
    const u64 mapClusters = ((p.newCount + 63) / 64 * 8 + p.cb - 1) / p.cb;
    const u64 bitClusters = ((recordOffset + p.secondaryRecords + 63) / 64 * 8 + p.cb - 1) / p.cb;
    const u64 need = (mapClusters > have ? mapClusters - have : 0) + bitClusters + 16;
    USAGE_BITMAP* map = t->VolumeBitmap();
    if (map->GetClearCount(0, static_cast<u32>(t->ClusterCount() - 1), 0xFFFFFFFF) < need)
      return Logged("BITMAP4", ZK_PARTITION_FULL);
  }

  return ZK_OK;
}

// The first writes: the descriptors into the target's $Secure, the merge directory,
// the target's MFT grown to its allocation (GROWMFT).
ZKSTATUS CreateMergeDirectory(MERGE& m) {
  PLAN& p = m.p;
  MERGE_VOLUME& t = m.t;
  RENUMBER& r = m.r;
  ZKSTATUS rc = ZK_OK;
  if ((rc = Logged("OPEN001", CopySecurityData(t.get(), p.map))) != ZK_OK) return rc;
  u32 dirParent = 0;
  u16 dirSequence = 1;
  rc = t->CreateDirectory(("\\" + p.directory).c_str(), 0, &m.dirRecord, &dirParent, &dirSequence);
  if ((rc = Logged("OPEN001", rc)) != ZK_OK) return rc;
  r.directory = m.dirRecord;
  r.directorySequence = dirSequence;
  const u64 frsCount = t->GetFrsCount();
  if (frsCount < p.recordOffset &&
      (rc = Logged("GROWMFT", t->ExtendMft(static_cast<u32>(p.recordOffset - frsCount), 0))) != ZK_OK)
    return rc;
  if (t->GetFrsCount() != p.recordOffset) return Logged("GROWMFT", ZK_CORRUPT);

  return ZK_OK;
}

// SAVEE01, ALIGNR1: with starts not a whole number of clusters apart, the later
// volume's data moves down onto the earlier one's grid.
ZKSTATUS AlignLaterVolume(MERGE& m) {
  PLAN& p = m.p;
  if (!p.remainder) return ZK_OK;
  PART_INFO* high = m.high;
  MERGE_VOLUME& highVolume = p.right ? m.t : m.s;
  ZKSTATUS rc = Logged("SAVEE01", SaveEpbrSector(high, p.remainder, &m.epbr));
  if (rc != ZK_OK) return rc;
  std::vector<u8> highMap;
  if ((rc = Logged("ALIGNR1", MapBytes(highVolume.get(), &highMap))) != ZK_OK) return rc;
  const u64 highClusters = highVolume->ClusterCount();
  // The target's own changes reach the disk before its clusters move; the
  // secondary has none yet.
  if (!p.right) highVolume.Forget();
  highVolume.Close();
  u8* held = m.epbr.sector ? m.epbr.data : nullptr;
  rc = ShiftVolumeData(high, highMap, highClusters, p.spc, p.remainder, m.epbr.sector, held);
  if ((rc = Logged("ALIGNR1", rc)) != ZK_OK) return rc;
  // The boot sector the entry sector still stands for comes from memory.
  const u8* boot = held && m.epbr.sector == high->StartSect ? held : nullptr;
  if ((rc = Logged("ALIGNR1", highVolume.Open(high, boot))) != ZK_OK) return rc;
  if (highVolume->ClusterCount() != highClusters) return Logged("ALIGNR1", ZK_CORRUPT);
  return ZK_OK;
}

// MFTDAT2, MFTBMP1-7: the secondary's $MFT runs after the target's, the MFT bitmap
// over both.
ZKSTATUS MergeMftRecords(MERGE& m) {
  PLAN& p = m.p;
  MERGE_VOLUME& t = m.t;
  ZKSTATUS rc = ZK_OK;
  NTFS_FRS* mftFrs = nullptr;
  NTFS_ATTR* mft = nullptr;
  // MFTDAT2: the secondary's records become the target's from the record offset.
  if ((rc = Logged("MFTDAT2", t->OpenFrsAttr(0, ATTR_TYPE_DATA, ATTR_NO_NAME, nullptr, &mftFrs, &mft))) != ZK_OK)
    return rc;
  t->SetClusterCount(p.newCount);
  rc = AppendMftRuns(mft, p, m.targetAllocated);
  // The MFT bitmap covers the new records; the secondary's bits follow.
  NTFS_ATTR* mftBits = nullptr;
  if (rc == ZK_OK) rc = mftFrs->OpenAttr(ATTR_MODE_EITHER, ATTR_TYPE_BITMAP, 0, nullptr, 0, &mftBits);
  const u64 records = p.recordOffset + p.secondaryRecords;
  std::vector<u8> targetBits((p.recordOffset + 7) / 8), secondaryBits((p.secondaryRecords + 7) / 8);
  if (rc == ZK_OK) rc = t->MftBitmap()->GetBits(0, targetBits.data(), static_cast<u32>(targetBits.size()));
  for (u32 n : p.inUse) SetBit(secondaryBits, n);
  std::vector<u8> bits;
  if (rc == ZK_OK)
    rc = CombineBitmaps(targetBits, p.recordOffset, p.recordOffset, secondaryBits, p.secondaryRecords, records, false, &bits);
  const u64 bitBytes = bits.size();
  if (rc == ZK_OK && mftBits->NonResident() && mftBits->ClusterCount() * p.cb < bitBytes)
    rc = mftBits->AddClusts(static_cast<u32>((bitBytes - mftBits->ClusterCount() * p.cb + p.cb - 1) / p.cb));
  if (rc == ZK_OK && mftBits->NonResident())
    rc = mftBits->SetSizes(bitBytes, mftBits->ClusterCount() * p.cb, bitBytes, 1);
  if (rc == ZK_OK && !mftBits->NonResident()) rc = mftBits->ResizeResidentValue(static_cast<u32>(bitBytes), bits.data());
  if (rc == ZK_OK && mftBits->NonResident()) rc = mftBits->Write(0, bits.data(), static_cast<u32>(bitBytes));
  // The close writes the bitmap's grown runs into record 0 before the flush.
  if (mftBits) {
    const ZKSTATUS closed = mftFrs->CloseAttr(&mftBits);
    if (rc == ZK_OK) rc = closed;
  }
  if (rc == ZK_OK) rc = mftFrs->Flush();
  (void)t->CloseFrsAttr(&mftFrs, &mft);  // flushed above, or already failing; record 0 stays open
  if ((rc = Logged("MFTBMP1", rc)) != ZK_OK) return rc;

  return ZK_OK;
}

// BITMAP1-7, BADCL01-09 of a merge to the left: the target's bitmap and $Bad cover
// the merged volume.
ZKSTATUS LeftCombineBitmaps(MERGE& m) {
  PLAN& p = m.p;
  MERGE_VOLUME& t = m.t;
  ZKSTATUS rc = ZK_OK;
  // BITMAP1: the merged volume's bitmap: the target's clusters, free space up to
  // the cluster offset, the secondary's clusters after it, the tail set.
  USAGE_BITMAP* tMap = t->VolumeBitmap();
  const u32 targetBytes = static_cast<u32>((tMap->GetBitCount() + 7) / 8);
  std::vector<u8> targetBits(targetBytes), map;
  if ((rc = Logged("BITMAP1", tMap->GetBits(0, targetBits.data(), targetBytes))) != ZK_OK) return rc;
  // The target's own clusters: those of its old boot sector's total.
  const u64 targetClusters = Get64(t->BootSector() + 40) / p.spc;
  rc = CombineBitmaps(targetBits, targetClusters, p.clusterOffset, p.secondaryMap, p.secondaryMap.size() * 8,
                      p.newCount, true, &map);
  if ((rc = Logged("BITMAP1", rc)) != ZK_OK) return rc;
  const u64 mapBits = map.size() * 8;
  if ((rc = Logged("BITMAP1", tMap->SetBitCount(static_cast<u32>(mapBits)))) != ZK_OK) return rc;
  if ((rc = Logged("BITMAP1", tMap->StoreBits(0, map.data(), static_cast<u32>(map.size())))) != ZK_OK) return rc;
  NTFS_FRS* bmFrs = nullptr;
  NTFS_ATTR* bm = nullptr;
  if ((rc = Logged("BITMAP2", t->OpenFrsAttr(6, ATTR_TYPE_DATA, ATTR_NO_NAME, nullptr, &bmFrs, &bm))) != ZK_OK)
    return rc;
  if (bm->ClusterCount() * p.cb < map.size())
    rc = Logged("BITMAP4", bm->AddClusts(static_cast<u32>((map.size() - bm->ClusterCount() * p.cb + p.cb - 1) / p.cb)));
  if (rc == ZK_OK) rc = Logged("BITMAP6", bm->SetSizes(map.size(), bm->ClusterCount() * p.cb, map.size(), 1));
  if (rc == ZK_OK) rc = tMap->GetBits(0, map.data(), static_cast<u32>(map.size()));
  if (rc == ZK_OK) rc = Logged("WBITMAP", bm->Write(0, map.data(), static_cast<u32>(map.size())));
  if (rc == ZK_OK) rc = Logged("BITMAP7", bmFrs->Flush());
  (void)t->CloseFrsAttr(&bmFrs, &bm);  // flushed above, or already failing; record 6 stays open
  if (rc != ZK_OK) return rc;

  // BADCL01-09: the target's $Bad covers the merged volume: holes to the cluster
  // offset, then the secondary's runs on the merged grid.
  NTFS_FRS* badFrs = nullptr;
  NTFS_ATTR* bad = nullptr;
  if ((rc = Logged("BADCL01", t->OpenFrsAttr(kBadRecord, ATTR_TYPE_DATA, 4, u"$Bad", &badFrs, &bad))) != ZK_OK)
    return rc;
  if (bad->ClusterCount() > p.clusterOffset) rc = bad->TruncateClusters(p.clusterOffset);
  if (rc == ZK_OK && bad->ClusterCount() < p.clusterOffset)
    rc = bad->AppendRun(NTFS_RUN_MINUS1, static_cast<u32>(p.clusterOffset - bad->ClusterCount()));
  for (const RUN& run : p.badRuns)
    if (rc == ZK_OK)
      rc = bad->AppendRun(run.lcn < 0 ? NTFS_RUN_MINUS1 : static_cast<s32>(run.lcn), static_cast<u32>(run.length));
  if (rc == ZK_OK && bad->ClusterCount() < p.newCount)
    rc = bad->AppendRun(NTFS_RUN_MINUS1, static_cast<u32>(p.newCount - bad->ClusterCount()));
  u64 badClusters = 0;
  for (const NTFS_RUN* run = bad->Runs(); run; run = run->next)
    if (run->cluster >= 0) badClusters += run->count;
  if (rc == ZK_OK) rc = bad->SetSizes(p.newCount * p.cb, p.newCount * p.cb, badClusters * p.cb, 1);
  if (rc == ZK_OK) rc = badFrs->Flush();
  (void)t->CloseFrsAttr(&badFrs, &bad);  // flushed above, or already failing
  return Logged("BADCL09", rc);
}

// DELPRT1 to EPBR003: the table takes the merged partition.
ZKSTATUS JoinPartitionEntries(MERGE& m) {
  PLAN& p = m.p;
  PART_INFO* target = m.target;
  PART_INFO* secondary = m.secondary;
  ZKSTATUS rc = ZK_OK;
  // A logical's entry sector covered by the shift still holds its table (the
  // shift kept the volume's bytes for it in memory): nothing to put back first.
  // The secondary's record goes at DELPRT1: the disk is the target's.
  DISK_INFO* disk = target->Disk;
  // The table: the secondary's entry goes first, then the extended partition is
  // fitted, then the target covers both: each sector only frees space or takes
  // space freed before it.
  target->StartSect = m.targetStart;
  target->NumSects = m.targetSects;
  secondary->StartSect = m.secondaryStart;
  secondary->NumSects = m.secondarySects;
  m.tableEdited = true;
  // The merged partition's usage figures hold both.
  const u32 addUsed = secondary->UsedSects, addFree = secondary->FreeSects;
  const s32 addFiles = secondary->FileCount;
  PART_INFO* doomed = secondary;
  if ((rc = Logged("DELPRT1", DeletePartitionEntry(&doomed, 1))) != ZK_OK) return rc;
  const u32 mergedEnd = p.mergedStart + p.mergedLength;
  if (m.targetLogical != m.secondaryLogical &&
      (rc = Logged(p.right ? "MOVEXT1" : "RESEXT1",
                   FitExtendedAfterMerge(target, !p.right, p.mergedStart, mergedEnd, m.extStart))) != ZK_OK)
    return rc;
  target->MaxSize = p.mergedLength;
  if (p.right) {
    rc = m.targetLogical ? MoveLogicalPartitionEntry(target, p.mergedStart, p.mergedLength)
                         : zkUpdatePt(target, p.mergedStart, mergedEnd);
    if ((rc = Logged(m.targetLogical ? "MVPART1" : "MVPART2", rc)) != ZK_OK) return rc;
  }
  if (target->NumSects != p.mergedLength &&
      (rc = Logged("RESPART", ResizePartitionEntry(target, p.mergedLength))) != ZK_OK)
    return rc;
  target->MaxSize = p.mergedLength;
  target->NumSects = p.mergedLength;
  target->VolumeSects = static_cast<u32>(p.newCount * p.spc);
  target->UsedSects += addUsed;
  target->FreeSects += addFree;
  target->FileCount += addFiles;
  // EPBR003: the volume's bytes, once no entry lives in the sector any more (they
  // belong to the shifted volume's old boot file, which the merge lets go).
  if (m.epbr.sector && !HoldsTableEntries(disk, m.epbr.sector))
    rc = Logged("EPBR003", phyWrite(disk, m.epbr.sector, m.epbr.data, 1));
  return rc;
}

// BOOT001/BOOT002, then on the volume opened again: MVROOT1, DSYSFIL1, WBITMAP,
// WMFTMAP and the mirror.
ZKSTATUS FinishMergedVolume(MERGE& m) {
  PLAN& p = m.p;
  MERGE_VOLUME& t = m.t;
  PART_INFO* target = m.target;
  ZKSTATUS rc = ZK_OK;
  // BOOT001/BOOT002: the boot sector names the merged size.
  rc = t->WriteResizedBoot(p.mergedLength - 1, t->MftFirstCluster(), t->MirrorFirstCluster(), p.mergedLength - 1);
  if ((rc = Logged("BOOT001", rc)) != ZK_OK) return rc;
  t.Close();
  if ((rc = Logged("MVROOT1", t.Open(target))) != ZK_OK) return rc;
  if ((rc = MoveRootToMergeDirectory(t.get(), p, m.dirRecord)) != ZK_OK) return rc;
  if ((rc = DeleteMergedSystemFiles(t.get(), p)) != ZK_OK) return rc;
  rc = Logged("WBITMAP", t->WriteVolumeBitmap());
  if (rc == ZK_OK) rc = Logged("WMFTMAP", t->WriteMftBitmap());
  u32 mirror = 0;
  if (rc == ZK_OK) rc = Logged("WMIRR01", t->UpdateMftMirror(&mirror));
  t.Close();
  return rc;
}

// The target first on the disk: the secondary's records and clusters follow its own.
ZKSTATUS ntfsMergeLeft(MERGE& m) {
  ZKSTATUS rc = CreateMergeDirectory(m);
  if (rc == ZK_OK) rc = AlignLaterVolume(m);
  // OFFSET2: the secondary's index blocks where they lie, then its records.
  if (rc == ZK_OK) rc = RenumberRecords(m.s.get(), m.p, m.r);
  if (rc != ZK_OK) return rc;
  m.s.Forget();
  m.s.Close();
  if ((rc = MergeMftRecords(m)) != ZK_OK || (rc = LeftCombineBitmaps(m)) != ZK_OK) return rc;
  m.t.Forget();
  if ((rc = JoinPartitionEntries(m)) != ZK_OK) return rc;
  return FinishMergedVolume(m);
}

// The target after the secondary: the secondary's clusters keep their numbers, the
// target's move up by the cluster offset, and the volume starts where the
// secondary did.
ZKSTATUS ntfsMergeRight(MERGE& m) {
  PLAN& p = m.p;
  MERGE_VOLUME& t = m.t;
  PART_INFO* target = m.target;
  ZKSTATUS rc = CreateMergeDirectory(m);
  if (rc == ZK_OK) rc = AlignLaterVolume(m);
  if (rc == ZK_OK) rc = RenumberRecords(m.s.get(), m.p, m.r);
  if (rc != ZK_OK) return rc;
  m.s.Forget();
  m.s.Close();
  // OFFSET4: the target's own records on the merged grid; then the volume is
  // opened again over the merged range, from the merged start.
  if ((rc = RightMoveTarget(t.get(), p)) != ZK_OK) return rc;
  u8 boot[512];
  std::memcpy(boot, t->BootSector(), sizeof boot);
  t.Forget();
  t.Close();
  if ((rc = Logged("BOOT001", WriteMergedBoot(target->Disk, boot, p))) != ZK_OK) return rc;
  target->StartSect = p.mergedStart;
  target->NumSects = p.mergedLength;
  rc = t.Open(target);
  if (rc == ZK_OK && t->ClusterCount() != p.newCount) rc = ZK_CORRUPT;
  if ((rc = Logged("CMBMFT1", rc)) != ZK_OK) return rc;
  if ((rc = MergeMftRecords(m)) != ZK_OK) return rc;
  t.Forget();
  if ((rc = JoinPartitionEntries(m)) != ZK_OK) return rc;
  return FinishMergedVolume(m);
}

}  // namespace

ZKSTATUS MergeNtfsPartitions(PART_INFO* target, PART_INFO* secondary, u32, const char* mergeDirectory) {
  if (!target || !secondary || !mergeDirectory || !*mergeDirectory || target == secondary)
    return ZK_BAD_PARAMETER;
  if (target->Kind != PK_NTFS || secondary->Kind != PK_NTFS) return ZK_BAD_PARAMETER;
  MERGE m;
  PLAN& p = m.p;
  m.target = target;
  m.secondary = secondary;
  m.name = mergeDirectory;
  p.right = target->StartSect > secondary->StartSect;
  g_label = p.right ? "NTFS Merge Right" : "NTFS Merge Left";
  m.low = p.right ? secondary : target;
  m.high = p.right ? target : secondary;
  if (!MergeNeighbours(m.low, m.high)) return Logged("OPEN001", ZK_BAD_PARAMETER);
  m.targetLogical = IsLogicalPartition(target) != 0;
  m.secondaryLogical = IsLogicalPartition(secondary) != 0;
  // A logical target on the right of a primary needs the extended partition's start
  // below the merged start, with room for its record.
  if (p.right && m.targetLogical && !m.secondaryLogical) {
    m.extStart = ExtendedStartBelow(target, secondary, m.low->StartSect);
    if (!m.extStart) return Logged("MOVEXT1", ZK_BAD_PARAMETER);
  }
  m.targetStart = target->StartSect;
  m.targetSects = target->NumSects;
  m.secondaryStart = secondary->StartSect;
  m.secondarySects = secondary->NumSects;

  ZKSTATUS rc = CheckVolume(target);
  if (rc == ZK_OK) rc = CheckVolume(secondary);
  if (rc != ZK_OK) return Logged("CHECK01", rc);
  if ((rc = OpenMergeVolumes(m)) != ZK_OK) return rc;
  if ((rc = p.right ? ntfsMergeRight(m) : ntfsMergeLeft(m)) != ZK_OK) {
    // A failure before the table was edited leaves the records as the table holds
    // them (a shift or the reopening moved their starts); the volumes go first,
    // over the ranges they were opened on.
    m.s.Close();
    m.t.Close();
    if (!m.tableEdited) {
      target->StartSect = m.targetStart;
      target->NumSects = m.targetSects;
      secondary->StartSect = m.secondaryStart;
      secondary->NumSects = m.secondarySects;
    }
    return rc;
  }
  return CheckVolume(target);
}
