// Bad clusters: the $BadClus:$Bad stream (record 8), spanning every cluster of the
// volume, holes except one-cluster runs at each bad cluster's own position (as
// mkntfs and ntfsresize keep it). Added bad clusters are set in the volume bitmap
// so that nothing is allocated on them.
#include <algorithm>
#include <memory>
#include <new>
#include <vector>

#include "engine/core/DbgMgr.h"
#include "engine/disk/LibServicesPartChange.h"
#include "engine/disk/PI.h"
#include "engine/fsbase/BadSect.h"
#include "engine/fsbase/UsageBitmap.h"
#include "fs/ntfs/NtfsFrs.h"
#include "fs/ntfs/NtfsFs.h"
#include "fs/ntfs/NtfsIndex.h"
#include "fs/ntfs/NtfsRunList.h"
#include "fs/ntfs/NtfsRecord.h"
#include "fs/ntfs/NtfsSupport.h"

namespace {

constexpr u32 kBadClusRecord = 8;
constexpr char16_t kBadName[] = u"$Bad";
constexpr u32 kPartitionChangeBad = 8;
constexpr u32 kRootRecord = 5;
// BuildUsageMap starts its walk here, so the volume's own files in records 0 to 15 keep their
// clusters set. The bad clusters of record 8 are the exception and are cleared separately.
constexpr u32 kFirstUserRecord = 16;

// Record 8 and its $Bad stream, closed (and flushed) together.
class BAD_STREAM {
 public:
  explicit BAD_STREAM(NTFS_FILESYSTEM* v) : v_(v) {}
  ~BAD_STREAM() { (void)Close(); }  // a destructor: every path that changed the stream closed it itself
  // When the record opens but its stream does not, frs_ stays held and the destructor's Close()
  // gives it back, so callers may simply return. Attr() is usable only after ZK_OK.
  ZKSTATUS Open() {
    ZKSTATUS rc = v_->OpenFrs(kBadClusRecord, FRS_MODE_IN_USE, &frs_);
    if (rc == ZK_OK) rc = frs_->OpenAttr(ATTR_MODE_NONRESIDENT, ATTR_TYPE_DATA, 4, kBadName, 0, &attr_);
    return rc;
  }
  // The attribute goes before the record that holds it, and the first failure is the one reported.
  // A second call, as the destructor makes after an explicit one, relies on both close functions
  // resetting the pointer they are given.
  ZKSTATUS Close() {
    ZKSTATUS rc = ZK_OK;
    if (attr_) rc = frs_->CloseAttr(&attr_);
    if (frs_) {
      const ZKSTATUS closed = v_->CloseFrs(&frs_);
      if (rc == ZK_OK) rc = closed;
    }
    return rc;
  }
  NTFS_ATTR* Attr() const { return attr_; }
  NTFS_FRS* Frs() const { return frs_; }

 private:
  NTFS_FILESYSTEM* v_;
  NTFS_FRS* frs_ = nullptr;
  NTFS_ATTR* attr_ = nullptr;
};

// Every cluster of every real run (a run may join neighbouring bad clusters).
std::vector<u32> BadClusters(const NTFS_ATTR* stream) {
  std::vector<u32> out;
  for (const NTFS_RUN* r = stream->Runs(); r; r = r->next)
    if (r->cluster >= 0)
      for (u32 k = 0; k < r->count; ++k) out.push_back(static_cast<u32>(r->cluster) + k);
  return out;
}

}  // namespace

// Appends runs for clusters previous to total - 1, a hole up to each bad cluster and then a run of
// one. The list must be sorted and hold sectors relative to the volume, and inStream must be
// sorted for the binary search. With 8 sectors per cluster, total 20 and sectors 80, 83 and 96,
// the clusters are 10, 10 and 12, and the runs become hole 10, cluster 10, hole 1, cluster 12,
// hole 7.
ZKSTATUS NTFS_FILESYSTEM::AddBadClusters(NTFS_ATTR* stream, u32 previous, u32 total, BAD_SECT_LIST* list,
                                         const std::vector<u32>& inStream) {
  if (!VolumeBitmap()) return ZK_NO_BITMAP;
  if (previous > total) {
    DbgPrintf("NTFS_FILESYSTEM::AddBadClusters: size of $BAD in error\n");
    return ZK_TOO_MANY_BAD;
  }
  u64 next = previous;
  for (u32 i = 0; i < list->GetCount(); ++i) {
    const u64 d = list->GetAt(i) / sectorsPerCluster_;
    // Drops further bad sectors of a cluster already appended; a second run for it would shift all
    // later positions.
    if (d < next) continue;
    if (d >= total) {
      DbgPrintf("NTFS_FILESYSTEM::AddBadClusters: size of $BAD in error\n");
      return ZK_TOO_MANY_BAD;
    }
    // A set bit outside the old bad clusters means the cluster is in use, so it is left out with a
    // warning and is not an error. As next does not move, the following hole covers it: with next
    // 5, cluster 7 in use and cluster 9 bad, the hole is 4 long (5 to 8).
    if (volumeBitmap_->IsSet(static_cast<u32>(d)) &&
        !std::binary_search(inStream.begin(), inStream.end(), static_cast<u32>(d))) {
      DbgPrintf("NTFS_FILESYSTEM::AddBadClusters: [Warning] cluster %lu is in use\n", static_cast<unsigned long>(d));
      continue;
    }
    ZKSTATUS rc = ZK_OK;
    if (d > next) rc = stream->AppendRun(NTFS_RUN_HOLE, static_cast<u32>(d - next));
    if (rc == ZK_OK) rc = stream->AppendRun(static_cast<s32>(d), 1);
    if (rc != ZK_OK) return rc;
    stream->MarkRunsChanged();
    next = d + 1;
  }
  if (next < total) {
    const ZKSTATUS rc = stream->AppendRun(NTFS_RUN_HOLE, static_cast<u32>(total - next));
    if (rc != ZK_OK) return rc;
    stream->MarkRunsChanged();
  }
  return ZK_OK;
}

// Adds to what the stream already lists: the runs are rebuilt from the union of the old bad
// clusters and the new sectors. Sectors here count from the start of the volume, unlike those
// SetBadSectors takes.
ZKSTATUS NTFS_FILESYSTEM::AddBadSectors(BAD_SECT_LIST* list) {
  if (!Mounted() || !VolumeBitmap()) return ZK_NOT_LOADED;
  if (!list) return ZK_BAD_PARAMETER;
  BAD_STREAM bad(this);
  ZKSTATUS rc = bad.Open();
  if (rc != ZK_OK) return rc;
  NTFS_ATTR* stream = bad.Attr();
  std::vector<u32> old = BadClusters(stream);
  // AddBadClusters searches this list by halves, so it must be in order.
  std::sort(old.begin(), old.end());
  std::unique_ptr<BAD_SECT_LIST> all(new (std::nothrow) BAD_SECT_LIST);
  if (!all) return ZK_NO_MEMORY;
  for (u32 i = 0; rc == ZK_OK && i < list->GetCount(); ++i)
    if (!all->Contains(list->GetAt(i))) rc = all->Add(list->GetAt(i));
  // An old bad cluster returns as all of its sectors: cluster 10 at 8 sectors per cluster adds 80
  // to 87. Without this the rebuild would lose it.
  for (u32 c : old)
    for (u32 k = 0; rc == ZK_OK && k < sectorsPerCluster_; ++k)
      if (!all->Contains(c * sectorsPerCluster_ + k)) rc = all->Add(c * sectorsPerCluster_ + k);
  if (rc != ZK_OK) return rc;
  all->Sort();
  // Taken before the truncation, which would leave no size to divide.
  const u64 total = stream->GetAllocatedSize() / clusterBytes_;
  // The old runs go; their clusters are set again as they are appended.
  rc = stream->TruncateClusters(0);
  if (rc == ZK_OK) rc = AddBadClusters(stream, 0, static_cast<u32>(total), all.get(), old);
  if (rc == ZK_OK) rc = bad.Frs()->Flush();
  const ZKSTATUS closed = bad.Close();
  if (rc == ZK_OK) rc = closed;
  // The bitmap is written only once the stream has been flushed and closed without error.
  if (rc == ZK_OK) rc = WriteVolumeBitmap();
  return rc;
}

// Makes the stream one hole over the whole volume. The former bad clusters stay set in the volume
// bitmap, so they are not handed out; a caller that wants them free clears the bits itself, as
// SetBadSectors does.
ZKSTATUS NTFS_FILESYSTEM::ClearBadSectors() {
  if (!Mounted()) return ZK_NOT_LOADED;
  BAD_STREAM bad(this);
  ZKSTATUS rc = bad.Open();
  if (rc != ZK_OK) return rc;
  NTFS_ATTR* stream = bad.Attr();
  // The run list is emptied without giving the clusters back: the bitmap stays.
  const std::vector<u32> old = BadClusters(stream);
  rc = stream->TruncateClusters(0);
  // Setting the bits again makes the result independent of what the truncation did to them.
  if (rc == ZK_OK && VolumeBitmap()) {
    for (u32 c : old) volumeBitmap_->SetBit(c);
  }
  // The stream must span every cluster even when none is bad, so its sizes and its single hole are
  // both taken from clusterCount_.
  const u64 bytes = clusterCount_ * clusterBytes_;
  if (rc == ZK_OK) rc = stream->SetSizes(bytes, bytes, 0, 1);
  if (rc == ZK_OK) rc = stream->AppendRun(NTFS_RUN_HOLE, static_cast<u32>(clusterCount_));
  if (rc == ZK_OK) {
    stream->MarkRunsChanged();
    rc = bad.Frs()->Flush();
  }
  const ZKSTATUS closed = bad.Close();
  return rc == ZK_OK ? closed : rc;
}

// Appends to the list, as sectors counted from the start of the volume: a run of 2 clusters at
// cluster 10 with 8 sectors each adds 16 sectors from 80. If opening fails the loop is skipped and
// that status is returned.
ZKSTATUS NTFS_FILESYSTEM::GetBadSectors(BAD_SECT_LIST* list) {
  if (!Mounted()) return ZK_NOT_LOADED;
  if (!list) return ZK_BAD_PARAMETER;
  BAD_STREAM bad(this);
  ZKSTATUS rc = bad.Open();
  for (const NTFS_RUN* r = rc == ZK_OK ? bad.Attr()->Runs() : nullptr; r && rc == ZK_OK; r = r->next)
    if (r->cluster >= 0) rc = list->AddRange(static_cast<u32>(r->cluster) * sectorsPerCluster_, r->count * sectorsPerCluster_);
  const ZKSTATUS closed = bad.Close();
  return rc == ZK_OK ? closed : rc;
}

// Replaces the whole set of bad sectors. The given sectors count from the start of the disk when
// pi is set, and those before the partition are dropped.
ZKSTATUS NTFS_FILESYSTEM::SetBadSectors(BAD_SECT_LIST* list) {
  if (!Mounted() || !VolumeBitmap()) return ZK_NOT_LOADED;
  if (!list) return ZK_BAD_PARAMETER;
  std::unique_ptr<BAD_SECT_LIST> before(new (std::nothrow) BAD_SECT_LIST);
  std::unique_ptr<BAD_SECT_LIST> relative(new (std::nothrow) BAD_SECT_LIST);
  ZKSTATUS rc = before && relative ? GetBadSectors(before.get()) : ZK_NO_MEMORY;
  if (rc == ZK_OK) rc = ClearBadSectors();
  // The order matters. The stream is now empty, so AddBadSectors finds no old bad clusters; a
  // listed cluster whose bit was still set would be taken for one in use and skipped. Clearing the
  // old bits first lets it be added again.
  if (rc == ZK_OK) {
    // Clusters no longer listed are free again; listed ones are set anew.
    for (u32 i = 0; i < before->GetCount(); ++i) volumeBitmap_->ClearBit(before->GetAt(i) / sectorsPerCluster_);
    MarkVolumeBitmapChanged();
    const u32 start = pi ? pi->StartSect : 0;
    for (u32 i = 0; rc == ZK_OK && i < list->GetCount(); ++i)
      if (list->GetAt(i) >= start) rc = relative->Add(list->GetAt(i) - start);
    if (rc == ZK_OK) rc = AddBadSectors(relative.get());
  }
  // Written even after a failure, since bits may already have changed in memory; its own status
  // counts only if nothing failed earlier.
  const ZKSTATUS written = WriteVolumeBitmap();
  if (rc == ZK_OK) rc = written;
  if (pi) zkRecordPartitionChange(kPartitionChangeBad, pi, 0);
  return rc;
}

namespace {

// The real runs of one non-resident attribute record (a part starting at its own
// lowest position), each passed to clear.
template <typename F>
ZKSTATUS ForPartRuns(const u8* attr, u64 clusterLimit, F clear) {
  // When decoding fails clear is not called at all, so the clusters of a damaged part stay marked
  // in the caller's map.
  RUN_DECODE state;
  state.vcn = static_cast<s64>(Get64(attr + ATTR_LOWEST_VCN));
  const ZKSTATUS rc = DecodePartRuns(attr, Get16(attr + ATTR_LENGTH), clusterLimit, &state);
  if (rc != ZK_OK) return rc;
  for (const NTFS_RUN* r = state.first; r; r = r->next)
    if (r->cluster >= 0) clear(static_cast<u32>(r->cluster), r->count);
  FreeNodes(&state.first);
  return ZK_OK;
}

// A file of the root directory by name: its record number, or 504 when absent.
// The one place a path lookup would take over.
ZKSTATUS FindRootFile(NTFS_FILESYSTEM* v, const char16_t* name, u32 nameLength, u32* record) {
  NTFS_INDEX* index = nullptr;
  ZKSTATUS rc = OpenIndex(v, kRootRecord, 2, &index, 4, u"$I30");
  if (rc != ZK_OK) return rc;
  const u8* entry = nullptr;
  rc = FindEntry(index, nameLength, name, &entry);
  // A search can succeed without finding an entry. Giving that its own status lets BuildUsageMap
  // pass over a missing file yet stop on a real error.
  if (rc == ZK_OK && !entry) rc = ZK_FILE_NOT_FOUND;
  // The low 32 bits of the file reference; the sequence number sits in its top 16 bits and is not
  // read.
  if (rc == ZK_OK) *record = Get32(entry + IE_REFERENCE);
  (void)CloseIndex(&index);  // frees a copy in memory: always 0
  return rc;
}

// The real runs of a record's attribute (type, name as OpenAttr takes it).
ZKSTATUS AttrRuns(NTFS_FILESYSTEM* v, u32 record, u32 type, s32 nameLength, const char16_t* name,
                  std::vector<std::pair<u32, u32>>* runs, u64* allocated) {
  // Appends the runs in stream order without holes, so a run's place in the list does not tell its
  // position in the stream. The list is not emptied first, and allocated may be null.
  NTFS_FRS* frs = nullptr;
  NTFS_ATTR* attr = nullptr;
  ZKSTATUS rc = v->OpenFrs(record, FRS_MODE_IN_USE, &frs);
  if (rc == ZK_OK) rc = frs->OpenAttr(ATTR_MODE_NONRESIDENT, type, nameLength, name, 0, &attr);
  if (rc == ZK_OK) {
    for (const NTFS_RUN* r = attr->Runs(); r; r = r->next)
      if (r->cluster >= 0) runs->emplace_back(static_cast<u32>(r->cluster), r->count);
    if (allocated) *allocated = attr->GetAllocatedSize();
  }
  if (attr) (void)frs->CloseAttr(&attr);  // read only
  if (frs) (void)v->CloseFrs(&frs);  // read only
  return rc;
}

}  // namespace

// Finds the smallest cluster count the volume could shrink to. The log, the bitmap and the MFT set
// the lower bound; from there the end moves up until the free clusters below it can take
// everything that must fit.
ZKSTATUS NTFS_FILESYSTEM::CalcMinSotf(u32* clusters) {
  if (!Mounted() || !VolumeBitmap()) return ZK_NOT_LOADED;
  if (!clusters) return ZK_BAD_PARAMETER;
  std::vector<std::pair<u32, u32>> log, bitmap, mft;
  u64 bitmapBytes = 0;
  ZKSTATUS rc = AttrRuns(this, 2, ATTR_TYPE_DATA, ATTR_NO_NAME, nullptr, &log, nullptr);
  if (rc == ZK_OK) rc = AttrRuns(this, 6, ATTR_TYPE_DATA, ATTR_NO_NAME, nullptr, &bitmap, &bitmapBytes);
  if (rc == ZK_OK) rc = AttrRuns(this, 0, ATTR_TYPE_DATA, ATTR_NO_NAME, nullptr, &mft, nullptr);
  if (rc != ZK_OK) return rc;
  const u64 count = clusterCount_;
  u64 last = 0;
  for (const auto* list : {&log, &bitmap, &mft})
    for (const auto& [c, n] : *list) last = std::max<u64>(last, static_cast<u64>(c) + n - 1);
  // The search begins one past the last cluster of those three: if they end at cluster 99, i is
  // 100 and the result is at least 101 clusters.
  u64 i = last + 1;
  if (i >= count) {
    *clusters = static_cast<u32>(count);
    return ZK_OK;
  }
  // Below the end there must be room for another first MFT run, another bitmap, rounded up to
  // clusters, and the m used clusters now above the end.
  const u64 firstMftRun = mft.empty() ? 0 : mft.front().second;
  u64 m = volumeBitmap_->GetSetCount(static_cast<u32>(i + 1), static_cast<u32>(count - 1), 0xFFFFFFFFu);
  // With i on the last cluster nothing lies above it, and the range just counted would run
  // backwards.
  if (i + 1 > count - 1) m = 0;
  u64 need = firstMftRun + (bitmapBytes + clusterBytes_ - 1) / clusterBytes_ + m;
  u64 free = volumeBitmap_->GetClearCount(0, static_cast<u32>(i), 0xFFFFFFFFu);
  // Each step closes the gap by one: a used cluster that comes inside need not move, a free one
  // adds room. With i 100, free 20 and need 31 it takes 11 steps, so i ends at 111 and the result
  // is 112 clusters. If the volume ends first, it cannot shrink.
  while (free < need) {
    if (++i >= count) {
      *clusters = static_cast<u32>(count);
      return ZK_OK;
    }
    if (volumeBitmap_->IsSet(static_cast<u32>(i))) {
      --m;
      --need;
    } else {
      ++free;
    }
  }
  *clusters = static_cast<u32>(i + 1);
  DbgPrintf("CalcMinSotf: Minimum allowable resize = %lu sectors\n",
            static_cast<unsigned long>((i + 1) * sectorsPerCluster_));
  DbgPrintf("CalcMinSotf: Number of sectors to relocate in a minimum resize = %lu\n",
            static_cast<unsigned long>(m * sectorsPerCluster_));
  return ZK_OK;
}

namespace {

// A new map of the volume's clusters as GenerateBitmap describes; into out.
ZKSTATUS BuildUsageMap(NTFS_FILESYSTEM* v, u32 flags, USAGE_BITMAP* out) {
  const u32 count = static_cast<u32>(v->ClusterCount());
  const u32 spc = v->ClusterBytes() / NTFS_SECTOR_BYTES;
  ZKSTATUS rc = out->CopyFrom(v->VolumeBitmap());
  if (rc != ZK_OK) return rc;
  out->unitCount = count;
  out->sectorsPerUnit = spc;
  u32 minimum = 0;
  rc = v->CalcMinSotf(&minimum);
  if (rc != ZK_OK) return rc;
  // The last cluster of the smallest possible volume; flag 0x10 can raise it further down.
  out->lastSystemUnit = minimum ? minimum - 1 : 0;
  // Bad clusters are nobody's data.
  std::vector<std::pair<u32, u32>> bad;
  rc = AttrRuns(v, kBadClusRecord, ATTR_TYPE_DATA, 4, kBadName, &bad, nullptr);
  if (rc != ZK_OK) return rc;
  for (const auto& [c, n] : bad) out->ClearRange(c, n);
  const auto clear = [out](u32 c, u32 n) { out->ClearRange(c, n); };
  if (!(flags & 2)) {
    const u32 records = static_cast<u32>(v->GetFrsCount());
    for (u32 n = kFirstUserRecord; n < records; ++n) {
      if (!v->MftBitmap()->IsSet(n)) continue;
      NTFS_FRS* frs = nullptr;
      ZKSTATUS orc = v->OpenFrs(n, FRS_MODE_IN_USE, &frs);
      // One unreadable record does not stop the map: it is logged and its clusters stay set, which
      // errs towards keeping them.
      if (orc != ZK_OK) {
        // Extension records are reached through their base.
        if (orc != ZK_EXTENSION)
          DbgPrintf("GenerateBitmap error %lu initializing FRS[%lu]\n", static_cast<unsigned long>(orc),
                    static_cast<unsigned long>(n));
        continue;
      }
      // Records with either bit of 0x0A are passed over, and all their clusters stay set.
      if (!(Get16(frs->Base() + FRS_FLAGS) & 0x0A)) {
        // A file's attributes, and the parts of one split attribute, may lie in extension records,
        // so the base and its extensions are all walked.
        std::vector<u32> parts = {n};
        for (u32 e : frs->ExtensionRecords()) parts.push_back(e);
        const u32 rb = v->RecordBytes();
        for (u32 r : parts) {
          const u8* rec = frs->Record(r);
          if (!rec) continue;
          u32 at = 0;
          for (ZKSTATUS w = FirstAttrInRecord(rec, rb, &at); w == ZK_OK; w = NextAttrInRecord(rec, rb, &at)) {
            const u8* a = rec + at;
            const u32 type = Get32(a + ATTR_TYPE);
            if (!a[ATTR_NONRESIDENT]) continue;
            if ((type == ATTR_TYPE_FILE_NAME && !(flags & 4)) || (type == 0x50 && !(flags & 8))) continue;
            const ZKSTATUS prc = ForPartRuns(a, v->ClusterCount(), clear);
            if (prc != ZK_OK)
              DbgPrintf("GenerateBitmap error %lu initializing attribute type %lu in FRS[%lu]\n",
                        static_cast<unsigned long>(prc), static_cast<unsigned long>(type),
                        static_cast<unsigned long>(r));
          }
        }
      }
      (void)v->CloseFrs(&frs);  // read only
    }
  }
  if (flags & 0x10) {
    static const char16_t kPage[] = u"PAGEFILE.SYS";
    static const char16_t kHiber[] = u"HIBERFIL.SYS";
    for (const char16_t* name : {kPage, kHiber}) {
      u32 record = 0;
      ZKSTATUS frc = FindRootFile(v, name, 12, &record);
      if (frc == ZK_FILE_NOT_FOUND) continue;
      std::vector<std::pair<u32, u32>> runs;
      if (frc == ZK_OK) frc = AttrRuns(v, record, ATTR_TYPE_DATA, ATTR_NO_NAME, nullptr, &runs, nullptr);
      if (frc != ZK_OK) {
        DbgPrintf("GenerateBitmap: error %lu searching for %s\n", static_cast<unsigned long>(frc),
                  name == kPage ? "\\PAGEFILE.SYS" : "\\HIBERFIL.SYS");
        return frc;
      }
      // Clusters that cover the first 4096 bytes of the file, at least one: 2 sectors per cluster
      // give 4, 16 give 1.
      u32 keep = spc >= 8 ? 1 : 8 / spc;
      // The file's clusters are cleared, yet lastSystemUnit still rises to cover where the file
      // ends.
      for (const auto& [c, n] : runs) {
        if (c + n - 1 > out->lastSystemUnit) out->lastSystemUnit = c + n - 1;
        out->ClearRange(c, n);
      }
      // The start of the file is set again, across runs if needed: with keep 4 and runs of 3 and
      // 10 clusters, 3 come from the first and 1 from the second.
      for (const auto& [c, n] : runs) {
        const u32 k = std::min(keep, n);
        out->SetRange(c, k);
        keep -= k;
        if (!keep) break;
      }
    }
  }
  // Done last, because every clearing above can lower the highest set cluster. An empty map gives
  // 0, the same as a map with only cluster 0 set.
  const u32 top = out->GetPrevSet(count);
  out->lastUsedUnit = top == BITMAP_NONE ? 0 : top;
  return ZK_OK;
}

}  // namespace

// The map belongs to the volume through usageMap, and each call that passes the checks deletes the
// previous one, so a pointer from an earlier call must not be used afterwards. On failure *map is
// null if map was given and the volume was mounted with its bitmap.
ZKSTATUS NTFS_FILESYSTEM::GenerateBitmap(USAGE_BITMAP** map, u32 flags) {
  if (!Mounted() || !VolumeBitmap()) return ZK_NOT_LOADED;
  if (!map) return ZK_BAD_PARAMETER;
  delete usageMap;
  usageMap = new (std::nothrow) USAGE_BITMAP;
  *map = nullptr;
  if (!usageMap) return ZK_NO_MEMORY;
  const ZKSTATUS rc = BuildUsageMap(this, flags, usageMap);
  if (rc != ZK_OK) {
    delete usageMap;
    usageMap = nullptr;
    return rc;
  }
  *map = usageMap;
  return ZK_OK;
}

ZKSTATUS NTFS_FILESYSTEM::GenerateBitmaps(USAGE_BITMAP** map, USAGE_BITMAP** second, u32 flags) {
  if (!Mounted() || !VolumeBitmap()) return ZK_NOT_LOADED;
  ZKSTATUS rc = ZK_OK;
  if (((flags & 1) && !map) || ((flags & 2) && !second)) rc = ZK_BAD_PARAMETER;
  // Flags 1 and 2 choose which maps are made here. They are masked off because BuildUsageMap reads
  // 2 differently, as keeping the clusters of user files.
  if (rc == ZK_OK && (flags & 1)) rc = GenerateBitmap(map, flags & ~3u);
  if (rc == ZK_OK && (flags & 2)) {
    *second = new (std::nothrow) USAGE_BITMAP;
    if (!*second) rc = ZK_NO_MEMORY;
    if (rc == ZK_OK) rc = BuildUsageMap(this, flags & ~3u, *second);
    if (rc == ZK_OK && (flags & 1)) (*second)->Subtract(*map);
  }
  if (rc != ZK_OK) {
    if (map) *map = nullptr;
    if (second) {
      delete *second;
      *second = nullptr;
    }
  }
  return rc;
}

// Checks whether the volume could lie at target without a used cluster falling on a bad sector.
// The map handed back is the volume's own bitmap, not a copy, so the caller must not delete it.
// The list holds disk sectors and gains the volume's known bad ones that fall inside target.
ZKSTATUS NTFS_FILESYSTEM::GenerateBitmapWithBadList(USAGE_BITMAP** map, BAD_SECT_LIST* list, PART_INFO* target) {
  if (!Mounted() || !VolumeBitmap()) return ZK_NOT_LOADED;
  if (!map || !list || !target) return ZK_BAD_PARAMETER;
  std::vector<std::pair<u32, u32>> bad;
  ZKSTATUS rc = AttrRuns(this, kBadClusRecord, ATTR_TYPE_DATA, 4, kBadName, &bad, nullptr);
  if (rc != ZK_OK) return rc;
  const u64 first = target->StartSect, end = first + target->NumSects;
  bool added = false;
  // This has to come before the check below: a known bad cluster still set in the bitmap would
  // count as data there.
  for (const auto& [c, n] : bad) {
    if (pi && target->Disk == pi->Disk) {
      for (u64 s = static_cast<u64>(c) * sectorsPerCluster_ + pi->StartSect,
               last = s + static_cast<u64>(n) * sectorsPerCluster_;
           s < last && rc == ZK_OK; ++s)
        if (s >= first && s < end && !list->Contains(static_cast<u32>(s))) {
          rc = list->Add(static_cast<u32>(s));
          added = true;
        }
    }
    // Cleared for the caller's map only: a move that stops leaves them as they are.
    volumeBitmap_->ClearRange(c, n);
  }
  if (rc != ZK_OK) return rc;
  if (added) list->Sort();
  for (u32 i = 0; i < list->GetCount(); ++i) {
    const u64 s = list->GetAt(i);
    if (s < first || s >= end) continue;
    // The cluster that would land on the bad sector: with target at 2048 and 8 sectors per
    // cluster, sector 2100 gives 52 / 8 = 6. Clusters past the end of the volume do not matter.
    const u64 c = (s - first) / sectorsPerCluster_;
    if (c < clusterCount_ && volumeBitmap_->IsSet(static_cast<u32>(c))) return ZK_BAD_SECTOR_IN_AREA;
  }
  volumeBitmap_->unitCount = static_cast<u32>(clusterCount_);
  volumeBitmap_->sectorsPerUnit = sectorsPerCluster_;
  *map = volumeBitmap_;
  return ZK_OK;
}
