// Two adjacent NTFS partitions joined into the first one (it lies before the other,
// their starts a whole number of clusters apart, a logical target only with a
// logical secondary): the
// secondary's records follow the target's in its MFT, its clusters go on the
// target's grid, its root becomes a directory in the target's root. Every refusal
// comes before the first write, and every record of the secondary is renumbered
// in memory and checked for room before any is written.
#include <cstring>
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
#include "partops/PartOpsServices.h"

namespace {

constexpr const char* kLabel = "NTFS Merge Left";
constexpr u32 kSystemRecords = 16;
constexpr u32 kRootRecord = 5;
constexpr u32 kBadRecord = 8;
constexpr u32 kExtendRecord = 11;
constexpr u64 kRefMask = 0xFFFFFFFFFFFFull;
constexpr ZKSTATUS kNotBuilt = 1;   // "This operation is not supported..."
constexpr ZKSTATUS NTFS_ERR_BAD_IN_SHIFT = 122;

ZKSTATUS Logged(const char* tag, ZKSTATUS rc) {
  if (rc != ZK_OK) DbgPrintf("%s: [%s] error %d\n", kLabel, tag, static_cast<int>(rc));
  return rc;
}

u64 End(const PART_INFO* r) { return static_cast<u64>(r->StartSect) + r->NumSects; }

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
  ZKSTATUS Open(PART_INFO* pi) {
    Close();
    ZKSTATUS rc = OpenFileSystem(pi, &base_, FS_MODE_SHARED, PK_NTFS, nullptr);
    if (rc != ZK_OK) return rc;
    v_ = dynamic_cast<NTFS_FILESYSTEM*>(base_);
    if (!v_) return NTFS_ERR_ARGUMENT;
    rc = v_->Init();
    if (rc == ZK_OK && !v_->VolumeBitmap()) rc = NTFS_ERR_NO_BITMAP;
    return rc;
  }
  void Close() {
    if (v_) v_->UnInit();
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
  if (at >= length) return NTFS_ERR_CORRUPT;
  const u8* p = a + at;
  const u8* end = a + length;
  s64 lcn = 0;
  runs->clear();
  while (p < end && *p) {
    const u8* next = nullptr;
    s64 count = 0, offset = 0;
    const ZKSTATUS rc = DecodePair(p, static_cast<u32>(end - p), &next, &count, &offset);
    if (rc != ZK_OK) return rc;
    if (count <= 0) return NTFS_ERR_CORRUPT;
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
      return NTFS_ERR_NO_ROOM;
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
};

void MapReference(u8* p, const RENUMBER& r) {
  const u64 ref = Get64(p);
  const u64 n = ref & kRefMask;
  if (n == kRootRecord) {
    Put64(p, r.directory | static_cast<u64>(r.directorySequence) << 48);
    return;
  }
  Put64(p, (ref & ~kRefMask) | ((n + r.recordOffset) & kRefMask));
}

// The entries of one index node: their file references and their keys' parents.
void MapNodeEntries(u8* header, u32 limit, const RENUMBER& r) {
  const u32 first = Get32(header);
  const u32 used = Get32(header + 4);
  if (used > limit) return;
  for (u32 at = first; at + 16 <= used;) {
    u8* e = header + at;
    const u32 length = Get16(e + IE_LENGTH);
    if (length < 16 || at + length > used) return;
    if (Get16(e + IE_FLAGS) & IE_END) return;
    MapReference(e + IE_REFERENCE, r);
    if (Get16(e + IE_KEY_LENGTH) >= 8) MapReference(e + IE_KEY + FN_PARENT, r);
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
// them through its own runs).
ZKSTATUS RenumberIndexBlocks(NTFS_FILESYSTEM* v, u32 record, const RENUMBER& r) {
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
    MapNodeEntries(header, static_cast<u32>(node.block.size() - 24), r);
    rc = WriteBlockAt(ix, blocks.vcns[i], node.block.data());
  }
  CloseIndex(&ix);
  return rc;
}

// One record image renumbered in memory: its own number, its base reference, its
// $FILE_NAME parents, its security id, its root index entries, its attribute
// list's references and every run moved by the cluster offset.
ZKSTATUS RenumberImage(std::vector<u8>& rec, const RENUMBER& r, u32 recordBytes) {
  u8* b = rec.data();
  if (Get16(b + FRS_USA_OFFSET) >= 48) Put32(b + FRS_OWN_NUMBER, Get32(b + FRS_OWN_NUMBER) + r.recordOffset);
  if (Get64(b + FRS_BASE) & kRefMask) MapReference(b + FRS_BASE, r);
  for (u32 at = Get16(b + FRS_FIRST_ATTR); at + 8 <= recordBytes && Get32(b + at) != ATTR_END;) {
    u8* a = rec.data() + at;
    const u32 length = Get32(a + ATTR_LENGTH);
    if (length < 16 || at + length > recordBytes) return NTFS_ERR_CORRUPT;
    const u32 type = Get32(a + ATTR_TYPE);
    if (!a[ATTR_NONRESIDENT]) {
      u8* value = a + Get16(a + ATTR_VALUE_OFFSET);
      const u32 valueLength = Get32(a + ATTR_VALUE_LENGTH);
      if (Get16(a + ATTR_VALUE_OFFSET) + valueLength > length) return NTFS_ERR_CORRUPT;
      if (type == ATTR_TYPE_FILE_NAME && valueLength >= 8) MapReference(value + FN_PARENT, r);
      if (type == ATTR_TYPE_STANDARD_INFORMATION && valueLength >= 72 && r.map)
        Put32(value + 52, r.map->Map(Get32(value + 52)));
      if (type == ATTR_TYPE_INDEX_ROOT && valueLength >= 32) MapNodeEntries(value + 16, valueLength - 16, r);
      if (type == ATTR_TYPE_ATTRIBUTE_LIST)
        for (u32 e = 0; e + LIST_NAME <= valueLength && Get16(value + e + LIST_LENGTH);
             e += Get16(value + e + LIST_LENGTH))
          MapReference(value + e + LIST_RECORD, r);
    } else if (r.clusterOffset) {
      std::vector<RUN> runs;
      ZKSTATUS rc = DecodeRuns(a, &runs);
      if (rc != ZK_OK) return rc;
      for (RUN& run : runs)
        if (run.lcn >= 0) run.lcn += r.clusterOffset;
      rc = PutPairs(rec, at, EncodeRuns(runs));
      if (rc != ZK_OK) return rc;
    }
    at += Get32(rec.data() + at + ATTR_LENGTH);
  }
  return ZK_OK;
}

// The real runs of an attribute of a record image (first part only).
ZKSTATUS RunsOf(const std::vector<u8>& rec, u32 type, const char16_t* name, u32 nameLength,
                std::vector<RUN>* runs, u64* dataSize, u64* allocated) {
  const u8* b = rec.data();
  for (u32 at = Get16(b + FRS_FIRST_ATTR); at + 8 <= rec.size() && Get32(b + at) != ATTR_END;
       at += Get32(b + at + ATTR_LENGTH)) {
    const u8* a = b + at;
    if (!Get32(a + ATTR_LENGTH)) break;
    if (Get32(a + ATTR_TYPE) != type || !a[ATTR_NONRESIDENT] || a[ATTR_NAME_LENGTH] != nameLength) continue;
    if (nameLength && std::memcmp(a + Get16(a + ATTR_NAME_OFFSET), name, 2 * nameLength) != 0) continue;
    if (dataSize) *dataSize = Get64(a + ATTR_DATA_SIZE);
    if (allocated) *allocated = Get64(a + ATTR_ALLOCATED_SIZE);
    return DecodeRuns(a, runs);
  }
  return NTFS_ERR_NOT_FOUND;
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
    if (rc != NTFS_ERR_FILE_NOT_FOUND && rc != NTFS_ERR_NO_ENTRY) return rc;
    *chosen = candidate;
    return ZK_OK;
  }
  return NTFS_ERR_NAME_EXISTS;
}

struct PLAN {
  u32 spc = 0, cb = 0, recordBytes = 0;
  u32 clusterOffset = 0;
  u64 newCount = 0;
  u32 mergedLength = 0;
  u64 secondaryRecords = 0;
  std::vector<u32> inUse;                   // the secondary's records in use
  std::vector<std::vector<u8>> images;      // their renumbered images
  std::vector<RUN> mftRuns;                 // the secondary's $MFT data, on the merged grid
  u64 mftData = 0, mftAllocated = 0;
  std::vector<RUN> badRuns;                 // its $Bad, on the merged grid
  std::vector<u8> secondaryMap;             // its volume bitmap bytes
  std::vector<u32> directories;             // its directories with index blocks
  SECURITY_ID_MAP map;
  std::string directory;
};

}  // namespace

ZKSTATUS MergeNtfsPartitions(PART_INFO* target, PART_INFO* secondary, u32, const char* mergeDirectory) {
  if (!target || !secondary || !mergeDirectory || !*mergeDirectory || target == secondary)
    return NTFS_ERR_ARGUMENT;
  if (target->Kind != PK_NTFS || secondary->Kind != PK_NTFS) return NTFS_ERR_ARGUMENT;
  // The target after the secondary (a merge to the right) is not built.
  if (target->StartSect > secondary->StartSect)
    return Logged("OPEN001", MergeNeighbours(secondary, target) ? kNotBuilt : NTFS_ERR_ARGUMENT);
  if (!MergeNeighbours(target, secondary)) return Logged("OPEN001", NTFS_ERR_ARGUMENT);
  // Built: the target first on the disk, both primary, starts a whole number of
  // clusters apart.
  const bool targetLogical = IsLogicalPartition(target) != 0;
  const bool secondaryLogical = IsLogicalPartition(secondary) != 0;
  // A logical target before a primary would grow the extended partition over it.
  if (targetLogical && !secondaryLogical) return Logged("OPEN001", kNotBuilt);

  ZKSTATUS rc = CheckVolume(target);
  if (rc == ZK_OK) rc = CheckVolume(secondary);
  if (rc != ZK_OK) return Logged("CHECK01", rc);

  MERGE_VOLUME t, s;
  if ((rc = Logged("OPEN001", t.Open(target))) != ZK_OK) return rc;
  if ((rc = Logged("OPEN001", s.Open(secondary))) != ZK_OK) return rc;
  PLAN p;
  p.cb = t->ClusterBytes();
  p.spc = p.cb / 512;
  p.recordBytes = t->RecordBytes();
  if (s->ClusterBytes() != p.cb || s->RecordBytes() != p.recordBytes) {
    DbgPrintf("NTFS Merge: Cannot merge due to differing cluster or FRS sizes.\n");
    return NTFS_ERR_GEOMETRY;
  }
  const u32 distance = secondary->StartSect - target->StartSect;
  if (distance % p.spc) {
    // A shift reads every used cluster, bad ones too: a later volume with bad
    // clusters cannot be shifted.
    u64 bad = 0;
    if ((rc = Logged("ALIGNR1", s->GetBadClusterCount(&bad))) != ZK_OK) return rc;
    if (bad) return Logged("ALIGNR1", NTFS_ERR_BAD_IN_SHIFT);
    return Logged("ALIGNR1", kNotBuilt);
  }
  p.clusterOffset = distance / p.spc;
  p.mergedLength = static_cast<u32>(End(secondary) - target->StartSect);
  p.newCount = (p.mergedLength - 1) / p.spc;
  if (p.clusterOffset < t->ClusterCount() || p.clusterOffset + s->ClusterCount() > p.newCount)
    return Logged("OPEN001", NTFS_ERR_ARGUMENT);

  // ---- Everything settled before the first write ----
  if ((rc = PlanSecurityMerge(t.get(), s.get(), &p.map)) != ZK_OK) return Logged("OPEN001", rc);
  if ((rc = FreeDirectoryName(t.get(), mergeDirectory, &p.directory)) != ZK_OK) return Logged("OPEN001", rc);
  // The record offset: the target's MFT as allocated (GROWMFT makes it so).
  NTFS_FRS* mftFrs = nullptr;
  NTFS_ATTR* mft = nullptr;
  if ((rc = Logged("GROWMFT", t->OpenFrsAttr(0, ATTR_TYPE_DATA, ATTR_NO_NAME, nullptr, &mftFrs, &mft))) != ZK_OK)
    return rc;
  const u64 targetAllocated = mft->GetAllocatedSize();
  t->CloseFrsAttr(&mftFrs, &mft);
  const u32 recordOffset = static_cast<u32>(targetAllocated / p.recordBytes);
  p.secondaryRecords = s->GetFrsCount();
  USAGE_BITMAP* sMft = s->MftBitmap();
  USAGE_BITMAP* sMap = s->VolumeBitmap();
  if (!sMft || !sMap) return Logged("MFTBMP1", NTFS_ERR_NO_BITMAP);
  p.secondaryMap.resize((s->ClusterCount() + 7) / 8);
  if ((rc = sMap->GetBits(0, p.secondaryMap.data(), static_cast<u32>(p.secondaryMap.size()))) != ZK_OK)
    return Logged("BITMAP1", rc);
  RENUMBER r;
  r.clusterOffset = p.clusterOffset;
  r.recordOffset = recordOffset;
  r.map = &p.map;
  // The directory's number is known once it is made; the images take it then.
  r.directory = 0;
  for (u32 n = 0; n < p.secondaryRecords; ++n) {
    if (!sMft->IsSet(n)) continue;
    NTFS_FILESYSTEM::RECORD_SET set;
    std::vector<u8> image(p.recordBytes);
    // Read plain: the walk below works on the bytes, fix-ups removed.
    if ((rc = s->ReadRecordSet(n, &set)) == ZK_OK) {
      image = set.base;
    } else if (rc == NTFS_ERR_EXTENSION) {
      rc = ZK_OK;
      NTFS_FRS frs;
      rc = frs.Open(s.get(), n, FRS_MODE_IN_USE | FRS_MODE_EXTENSION_OK);
      if (rc == ZK_OK) std::memcpy(image.data(), frs.Base(), p.recordBytes);
      frs.Close();
    }
    if (rc != ZK_OK) return Logged("OFFSET2", rc);
    if (n == 0) rc = RunsOf(image, ATTR_TYPE_DATA, nullptr, 0, &p.mftRuns, &p.mftData, &p.mftAllocated);
    if (rc == ZK_OK && n == kBadRecord) rc = RunsOf(image, ATTR_TYPE_DATA, u"$Bad", 4, &p.badRuns, nullptr, nullptr);
    if (rc != ZK_OK) return Logged("OFFSET2", rc);
    if (!(Get64(image.data() + FRS_BASE) & kRefMask) && (Get16(image.data() + FRS_FLAGS) & FRS_DIRECTORY)) {
      std::vector<RUN> runs;
      if (RunsOf(image, ATTR_TYPE_INDEX_ALLOCATION, u"$I30", 4, &runs, nullptr, nullptr) == ZK_OK)
        p.directories.push_back(n);
    }
    // A trial renumbering: every record must have room for its longer runs.
    std::vector<u8> trial = image;
    if ((rc = RenumberImage(trial, r, p.recordBytes)) != ZK_OK) return Logged("OFFSET2", rc);
    p.inUse.push_back(n);
    p.images.push_back(std::move(image));
  }
  for (RUN& run : p.mftRuns)
    if (run.lcn >= 0) run.lcn += p.clusterOffset;
  for (RUN& run : p.badRuns)
    if (run.lcn >= 0) run.lcn += p.clusterOffset;
  u64 mftClusters = 0;
  for (const RUN& run : p.mftRuns) mftClusters += run.length;
  if (mftClusters * p.cb != p.mftAllocated) return Logged("MFTDAT2", NTFS_ERR_CORRUPT);

  // The clusters the grown $Bitmap and MFT bitmap take come from the target's free
  // space: known now, not after the secondary was renumbered.
  {
    NTFS_FRS* f = nullptr;
    NTFS_ATTR* a = nullptr;
    if ((rc = Logged("BITMAP4", t->OpenFrsAttr(6, ATTR_TYPE_DATA, ATTR_NO_NAME, nullptr, &f, &a))) != ZK_OK)
      return rc;
    const u64 have = a->ClusterCount();
    t->CloseFrsAttr(&f, &a);
    const u64 mapClusters = ((p.newCount + 63) / 64 * 8 + p.cb - 1) / p.cb;
    const u64 bitClusters = ((recordOffset + p.secondaryRecords + 63) / 64 * 8 + p.cb - 1) / p.cb;
    const u64 need = (mapClusters > have ? mapClusters - have : 0) + bitClusters + 16;
    USAGE_BITMAP* map = t->VolumeBitmap();
    if (map->GetClearCount(0, static_cast<u32>(t->ClusterCount() - 1), 0xFFFFFFFF) < need)
      return Logged("BITMAP4", NTFS_ERR_FULL);
  }

  // ---- The writes ----
  if ((rc = Logged("OPEN001", CopySecurityData(t.get(), p.map))) != ZK_OK) return rc;
  u32 dirRecord = 0, dirParent = 0;
  u16 dirSequence = 1;
  rc = t->CreateDirectory(("\\" + p.directory).c_str(), 0, &dirRecord, &dirParent, &dirSequence);
  if ((rc = Logged("OPEN001", rc)) != ZK_OK) return rc;
  r.directory = dirRecord;
  r.directorySequence = dirSequence;
  const u64 frsCount = t->GetFrsCount();
  if (frsCount < recordOffset &&
      (rc = Logged("GROWMFT", t->ExtendMft(static_cast<u32>(recordOffset - frsCount), 0))) != ZK_OK)
    return rc;
  if (t->GetFrsCount() != recordOffset) return Logged("GROWMFT", NTFS_ERR_CORRUPT);

  // OFFSET2: the secondary's index blocks where they lie, then its records.
  for (u32 n : p.directories)
    if ((rc = Logged("OFFSET2", RenumberIndexBlocks(s.get(), n, r))) != ZK_OK) return rc;
  for (size_t i = 0; i < p.inUse.size(); ++i) {
    std::vector<u8>& image = p.images[i];
    if ((rc = Logged("OFFSET2", RenumberImage(image, r, p.recordBytes))) != ZK_OK) return rc;
    if ((rc = Logged("OFFSET2", s->WriteFrs(p.inUse[i], image.data()))) != ZK_OK) return rc;
  }
  s.Forget();
  s.Close();

  // MFTDAT2: the secondary's records become the target's from the record offset.
  if ((rc = Logged("MFTDAT2", t->OpenFrsAttr(0, ATTR_TYPE_DATA, ATTR_NO_NAME, nullptr, &mftFrs, &mft))) != ZK_OK)
    return rc;
  t->SetClusterCount(p.newCount);
  for (const RUN& run : p.mftRuns)
    if (rc == ZK_OK) rc = mft->AppendRun(static_cast<s32>(run.lcn), static_cast<u32>(run.length));
  const u64 dataSize = targetAllocated + p.mftData;
  if (rc == ZK_OK) rc = mft->SetSizes(dataSize, targetAllocated + p.mftAllocated, dataSize, 1);
  // The MFT bitmap covers the new records; the secondary's bits follow.
  NTFS_ATTR* mftBits = nullptr;
  if (rc == ZK_OK) rc = mftFrs->OpenAttr(ATTR_MODE_EITHER, ATTR_TYPE_BITMAP, 0, nullptr, 0, &mftBits);
  const u64 records = recordOffset + p.secondaryRecords;
  const u64 bitBytes = (records + 63) / 64 * 8;
  std::vector<u8> bits(bitBytes, 0);
  USAGE_BITMAP* tMft = t->MftBitmap();
  if (rc == ZK_OK) rc = tMft->GetBits(0, bits.data(), static_cast<u32>((recordOffset + 7) / 8));
  for (u64 k = recordOffset; k < bits.size() * 8; ++k) bits[k / 8] &= static_cast<u8>(~(1u << (k % 8)));
  for (u32 n : p.inUse) bits[(recordOffset + n) / 8] |= static_cast<u8>(1u << ((recordOffset + n) % 8));
  if (rc == ZK_OK && mftBits->NonResident() && mftBits->ClusterCount() * p.cb < bitBytes)
    rc = mftBits->AddClusts(static_cast<u32>((bitBytes - mftBits->ClusterCount() * p.cb + p.cb - 1) / p.cb));
  if (rc == ZK_OK && mftBits->NonResident())
    rc = mftBits->SetSizes(bitBytes, mftBits->ClusterCount() * p.cb, bitBytes, 1);
  if (rc == ZK_OK && !mftBits->NonResident()) rc = mftBits->ResizeResidentValue(static_cast<u32>(bitBytes), bits.data());
  if (rc == ZK_OK && mftBits->NonResident()) rc = mftBits->Write(0, bits.data(), static_cast<u32>(bitBytes));
  if (mftBits) mftFrs->CloseAttr(&mftBits);
  if (rc == ZK_OK) rc = mftFrs->Flush();
  t->CloseFrsAttr(&mftFrs, &mft);
  if ((rc = Logged("MFTBMP1", rc)) != ZK_OK) return rc;

  // BITMAP1: the merged volume's bitmap: the target's clusters, free space up to the
  // cluster offset, the secondary's clusters after it, the tail set.
  const u64 mapBits = (p.newCount + 63) / 64 * 64;
  std::vector<u8> map(mapBits / 8, 0);
  USAGE_BITMAP* tMap = t->VolumeBitmap();
  const u32 targetBytes = static_cast<u32>((tMap->GetBitCount() + 7) / 8);
  std::vector<u8> targetBits(targetBytes);
  if ((rc = Logged("BITMAP1", tMap->GetBits(0, targetBits.data(), targetBytes))) != ZK_OK) return rc;
  auto SetBit = [&](u64 c) { map[c / 8] |= static_cast<u8>(1u << (c % 8)); };
  auto TestBit = [](const std::vector<u8>& m, u64 c) { return c / 8 < m.size() && (m[c / 8] >> (c % 8)) & 1; };
  // The target's own clusters: those of its old boot sector's total.
  const u64 targetClusters = Get64(t->BootSector() + 40) / p.spc;
  for (u64 c = 0; c < targetClusters; ++c)
    if (TestBit(targetBits, c)) SetBit(c);
  for (u64 c = 0; c + p.clusterOffset < p.newCount && c < p.secondaryMap.size() * 8; ++c)
    if (TestBit(p.secondaryMap, c)) SetBit(c + p.clusterOffset);
  for (u64 c = p.newCount; c < mapBits; ++c) SetBit(c);
  if ((rc = Logged("BITMAP1", tMap->SetBitCount(static_cast<u32>(mapBits)))) != ZK_OK) return rc;
  tMap->StoreBits(0, map.data(), static_cast<u32>(map.size()));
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
  t->CloseFrsAttr(&bmFrs, &bm);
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
    if (rc == ZK_OK) rc = bad->AppendRun(run.lcn < 0 ? NTFS_RUN_MINUS1 : static_cast<s32>(run.lcn), static_cast<u32>(run.length));
  if (rc == ZK_OK && bad->ClusterCount() < p.newCount)
    rc = bad->AppendRun(NTFS_RUN_MINUS1, static_cast<u32>(p.newCount - bad->ClusterCount()));
  u64 badClusters = 0;
  for (const NTFS_RUN* run = bad->Runs(); run; run = run->next)
    if (run->cluster >= 0) badClusters += run->count;
  if (rc == ZK_OK) rc = bad->SetSizes(p.newCount * p.cb, p.newCount * p.cb, badClusters * p.cb, 1);
  if (rc == ZK_OK) rc = badFrs->Flush();
  t->CloseFrsAttr(&badFrs, &bad);
  if ((rc = Logged("BADCL09", rc)) != ZK_OK) return rc;
  t.Forget();

  // The table: the secondary's entry goes first, then the target covers both.
  PART_INFO* doomed = secondary;
  if ((rc = Logged("DELPRT1", DeletePartitionEntry(&doomed, 1))) != ZK_OK) return rc;
  if (!targetLogical && secondaryLogical &&
      (rc = Logged("MOVEXT1", FitExtendedAfterMerge(target, true, target->StartSect, static_cast<u32>(target->StartSect + p.mergedLength), 0))) != ZK_OK)
    return rc;
  target->MaxSize = p.mergedLength;
  if ((rc = Logged("RESPART", ResizePartitionEntry(target, p.mergedLength))) != ZK_OK) return rc;
  target->NumSects = p.mergedLength;
  target->VolumeSects = static_cast<u32>(p.newCount * p.spc);
  // BOOT001/BOOT002: the boot sector names the merged size.
  rc = t->WriteResizedBoot(p.mergedLength - 1, t->MftFirstCluster(), t->MirrorFirstCluster(), p.mergedLength - 1);
  if ((rc = Logged("BOOT001", rc)) != ZK_OK) return rc;
  t.Close();
  if ((rc = Logged("MVROOT1", t.Open(target))) != ZK_OK) return rc;

  // MVROOT1: the old root's index becomes the merge directory's.
  const u32 oldRoot = recordOffset + kRootRecord;
  {
    NTFS_FRS* dir = nullptr;
    NTFS_FRS* old = nullptr;
    rc = t->OpenFrs(dirRecord, FRS_MODE_IN_USE, &dir);
    if (rc == ZK_OK) rc = t->OpenFrs(oldRoot, FRS_MODE_IN_USE, &old);
    for (u32 type : {ATTR_TYPE_INDEX_ROOT, ATTR_TYPE_INDEX_ALLOCATION, ATTR_TYPE_BITMAP}) {
      if (rc != ZK_OK) break;
      u32 from = 0;
      if (old->FindAttr(oldRoot, type, 4, u"$I30", -1, 1, &from) != ZK_OK) continue;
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
    }
    if (dir) {
      const ZKSTATUS c = t->CloseFrs(&dir);
      if (rc == ZK_OK) rc = c;
    }
    if (old) t->CloseFrs(&old);
  }
  if ((rc = Logged("MVROOT1", rc)) != ZK_OK) return rc;
  // The old root named itself "."; that entry names the merge directory now.
  {
    NTFS_INDEX* ix = nullptr;
    rc = OpenIndex(t.get(), dirRecord, 2, &ix, 4, u"$I30");
    const u8* dot = nullptr;
    if (rc == ZK_OK && FindEntry(ix, 1, u".", &dot) == ZK_OK && dot) {
      std::vector<u8> copy(dot, dot + Get16(dot + IE_LENGTH));
      rc = ntfsBtreeDeleteKey(ix, copy.data());
    }
    CloseIndex(&ix);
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

  // DSYSFIL1: the secondary's system files go; its MFT, root and bad clusters stay.
  {
    // $Extend's children first.
    const u32 extend = recordOffset + kExtendRecord;
    std::vector<u32> children;
    NTFS_INDEX* ix = nullptr;
    if (OpenIndex(t.get(), extend, 2, &ix, 4, u"$I30") == ZK_OK) {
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
      CloseIndex(&ix);
    }
    if (children.size() > 64) rc = NTFS_ERR_ARGUMENT;
    for (u32 c : children)
      if (rc == ZK_OK) rc = t->DeleteFile(c, 1, 0);
    for (u32 k = 0; k < 12 && rc == ZK_OK; ++k) {
      if (k == kRootRecord) continue;
      const u32 n = recordOffset + k;
      if (!t->MftBitmap()->IsSet(n)) continue;
      const bool keep = k == 0 || k == kBadRecord;
      rc = t->DeleteFile(n, keep ? 0 : 1, 0);
    }
    for (u32 k = 12; k < kSystemRecords && rc == ZK_OK; ++k) {
      const u32 n = recordOffset + k;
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
  rc = Logged("WBITMAP", t->WriteVolumeBitmap());
  if (rc == ZK_OK) rc = Logged("WMFTMAP", t->WriteMftBitmap());
  u32 mirror = 0;
  if (rc == ZK_OK) rc = Logged("WMIRR01", t->UpdateMftMirror(&mirror));
  t.Close();
  if (rc != ZK_OK) return rc;
  return CheckVolume(target);
}
