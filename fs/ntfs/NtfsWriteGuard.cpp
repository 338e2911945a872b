// What the writers of the file operations rely on, checked before the first write
// of a mount: the system files' runs, the volume bitmap that allocation takes free
// clusters from, and the MFT mirror. Damage there would send a new file's clusters
// over the boot sector or another system file.
#include <algorithm>
#include <cstring>
#include <utility>

#include "engine/core/DbgMgr.h"
#include "engine/disk/LogIO.h"
#include "engine/fsbase/UsageBitmap.h"
#include "fs/ntfs/NtfsFrs.h"
#include "fs/ntfs/NtfsFs.h"
#include "fs/ntfs/NtfsRecord.h"
#include "fs/ntfs/NtfsRunList.h"
#include "fs/ntfs/NtfsVerify.h"

namespace {

// Each check returns ZK_OK when writing may go ahead, or else logs the reason and returns an
// error, without changing the volume. WriteRefusal covers the system records once and keeps the
// answer, while IndexWriteRefusal and ClusterWriteRefusal examine the one record they are given on
// each call. The run checks gather a base record with its extensions, decode each non-resident
// attribute and compare its clusters with the volume bitmap, where a clear bit means free.
constexpr u32 kSystemRecords = 16;
constexpr u32 kMirrorRecord = 1;
constexpr u32 kBitmapRecord = 6;
constexpr u32 kBootRecord = 7;

// Indexed by record number and used only in the log message, so the order must follow the MFT.
const char* const kSystemNames[kSystemRecords] = {
    "$MFT",    "$MFTMirr", "$LogFile", "$Volume", "$AttrDef", "root directory", "$Bitmap", "$Boot",
    "$BadClus", "$Secure", "$UpCase",  "$Extend", "record 12", "record 13", "record 14", "record 15"};

}  // namespace

ZKSTATUS NTFS_FILESYSTEM::WriteRefusal() {
  if (!Mounted()) return ZK_NOT_LOADED;
  if (!writeChecked_) {
    // Set before the check runs, so a failure is remembered too: later calls return the same
    // writeFault_ without reading the disk again.
    writeChecked_ = true;
    const char* why = nullptr;
    // Starting at 0 keeps the name lookup valid when CheckSystemFiles fails before it reaches a
    // record.
    u32 which = 0;
    writeFault_ = CheckSystemFiles(&why, &which);
    if (writeFault_ != ZK_OK)
      DbgPrintf("NTFS_FILESYSTEM::WriteRefusal: [Error] %s %s: not written (Error %d)\n",
                kSystemNames[which], why ? why : "unreadable", static_cast<u32>(writeFault_));
  }
  return writeFault_;
}

ZKSTATUS NTFS_FILESYSTEM::CheckSystemFiles(const char** why, u32* which) {
  USAGE_BITMAP* bitmap = VolumeBitmap();
  if (!bitmap) return ZK_NO_BITMAP;
  // Nothing may lie past the partition, nor on the boot sector's backup in its
  // last sector.
  const u64 limit = plannedClusters_ < clusterCount_ ? plannedClusters_ : clusterCount_;
  const u64 partSectors = pi ? zkVolumeSectors(pi) : 0;
  // A volume of 8000 sectors with 8 to a cluster has its last sector in cluster 999, so a run over
  // 999 is refused. Without a partition the value equals limit, which no run that passes the end
  // test can cover.
  const u64 backup = partSectors ? (partSectors - 1) / sectorsPerCluster_ : limit;
  // Rounded up to whole bytes: 1001 clusters need 126.
  const u64 bitmapBytes = (clusterCount_ + 7) / 8;
  for (u32 n = 0; n < kSystemRecords; ++n) {
    *which = n;
    RECORD_SET set;
    ZKSTATUS rc = ReadRecordSet(n, &set);
    // Only the records the writers take clusters and bits from must be there; the
    // others differ between versions (records 12 to 15 are kept for $MFT itself).
    const bool needed = n == 0 || n == kMirrorRecord || n == kBitmapRecord || n == kBootRecord;
    if ((rc == ZK_NOT_IN_USE || rc == ZK_NTFS_NOT_FILE) && !needed) continue;
    if (rc != ZK_OK) return rc;
    // These pointers refer to buffers inside set, which must outlive them.
    std::vector<const u8*> records{set.base.data()};
    for (const auto& e : set.extensions) records.push_back(e.second.data());
    bool dataSeen = false;
    for (const u8* record : records) {
      u32 at = 0;
      for (rc = FirstAttrInRecord(record, recordBytes_, &at); rc == ZK_OK;
           rc = NextAttrInRecord(record, recordBytes_, &at)) {
        const u8* a = record + at;
        const u32 type = Get32(a + ATTR_TYPE);
        const bool unnamedData = type == ATTR_TYPE_DATA && a[ATTR_NAME_LENGTH] == 0;
        if (n == kBitmapRecord && unnamedData) {
          // Allocation reads free clusters from here: every cluster needs its bit.
          const u64 size = a[ATTR_NONRESIDENT] ? Get64(a + ATTR_DATA_SIZE) : Get32(a + ATTR_VALUE_LENGTH);
          // Both sizes must reach the last cluster's bit, because NTFS reads bytes past the
          // initialized size as zeros, which would make used clusters look free.
          const u64 initialized = a[ATTR_NONRESIDENT] ? Get64(a + ATTR_INITIALIZED_SIZE) : size;
          if (size < bitmapBytes || initialized < bitmapBytes) {
            *why = "is smaller than the volume's clusters";
            return ZK_CORRUPT;
          }
        }
        if (!a[ATTR_NONRESIDENT]) continue;
        RUN_DECODE runs;
        // An attribute split over several records has a part in each, and decoding must begin at
        // that part's own first VCN.
        runs.vcn = static_cast<s64>(Get64(a + ATTR_LOWEST_VCN));
        rc = DecodePartRuns(a, Get16(a + ATTR_LENGTH), clusterCount_, &runs);
        if (rc != ZK_OK) {
          *why = "has runs that cannot be read";
          return rc;
        }
        const char* fault = nullptr;
        // True only up to the first allocated run of the part that starts at VCN 0. Just that run
        // is compared with the mirror address in the boot sector, and just that run of $Boot may
        // start at cluster 0.
        bool first = Get64(a + ATTR_LOWEST_VCN) == 0;
        // The order of tests matters: the end is compared with limit before the bitmap is asked
        // about the range. Runs are half-open, so 10 clusters from 100 end at 110 and the last one
        // queried is 109.
        for (const NTFS_RUN* r = runs.first; r && !fault; r = r->next) {
          if (r->cluster < 0) continue;
          const u64 start = static_cast<u64>(r->cluster), end = start + r->count;
          if (n == kMirrorRecord && unnamedData && first && start != Get64(boot_ + 56))
            fault = "is not where the boot sector puts it";
          else if (end > limit)
            fault = "has a run past the volume's clusters";
          else if (start == 0 && !(n == kBootRecord && unnamedData && first))
            fault = "has a run at cluster 0";
          else if (start <= backup && backup < end)
            fault = "has a run over the boot sector's backup";
          else if (bitmap->GetClearCount(static_cast<u32>(start), static_cast<u32>(end - 1), 1))
            fault = "has clusters that $Bitmap marks free";
          first = false;
        }
        if (n == kMirrorRecord && unnamedData) dataSeen = true;
        // The nodes are freed before the fault is returned, so neither path leaks them; fault
        // points to a literal and stays valid.
        FreeNodes(&runs.first);
        if (fault) {
          *why = fault;
          return ZK_CORRUPT;
        }
      }
      // A sound record ends the walk with ZK_AT_END; any other status means the attribute chain
      // itself is broken.
      if (rc != ZK_AT_END) return rc;
    }
    // Reached when the mirror's unnamed $DATA is absent or resident, since only a non-resident one
    // sets dataSeen.
    if (n == kMirrorRecord && !dataSeen) {
      *why = "has no clusters";
      return ZK_CORRUPT;
    }
  }
  return ZK_OK;
}

ZKSTATUS NTFS_FILESYSTEM::IndexWriteRefusal(u32 directory) {
  NTFS_FRS* frs = nullptr;
  ZKSTATUS rc = OpenFrs(directory, FRS_MODE_IN_USE, &frs);
  if (rc != ZK_OK) return rc;
  // Null maps limit the check to the shape of the index, so the records its entries name are not
  // read.
  rc = VerifyIndex(frs, nullptr, nullptr, nullptr, nullptr, nullptr);
  const ZKSTATUS closed = CloseFrs(&frs);
  if (rc != ZK_OK)
    DbgPrintf("NTFS_FILESYSTEM::IndexWriteRefusal: [Error] the index of FRS# %lu is damaged: not written (Error %d)\n",
              static_cast<unsigned long>(directory), static_cast<u32>(rc));
  // Damage to the index outranks an error from closing the record.
  return rc != ZK_OK ? rc : closed;
}

ZKSTATUS NTFS_FILESYSTEM::ClusterWriteRefusal(u32 record) {
  USAGE_BITMAP* bitmap = VolumeBitmap();
  if (!bitmap) return ZK_NO_BITMAP;
  RECORD_SET set;
  ZKSTATUS rc = ReadRecordSet(record, &set);
  if (rc != ZK_OK) return rc;
  std::vector<const u8*> records{set.base.data()};
  for (const auto& e : set.extensions) records.push_back(e.second.data());
  // Half-open start and end pairs from all the attributes and extension records together, so an
  // overlap between two different attributes is found as well.
  std::vector<std::pair<u64, u64>> extents;
  ZKSTATUS found = ZK_OK;
  const char* fault = "has runs that cannot be read";
  for (const u8* r : records) {
    u32 at = 0;
    for (rc = FirstAttrInRecord(r, recordBytes_, &at); rc == ZK_OK && found == ZK_OK;
         rc = NextAttrInRecord(r, recordBytes_, &at)) {
      const u8* a = r + at;
      if (!a[ATTR_NONRESIDENT]) continue;
      RUN_DECODE runs;
      runs.vcn = static_cast<s64>(Get64(a + ATTR_LOWEST_VCN));
      found = DecodePartRuns(a, Get16(a + ATTR_LENGTH), clusterCount_, &runs);
      for (const NTFS_RUN* n = runs.first; n && found == ZK_OK; n = n->next) {
        // Holes own no clusters, and a zero count would make end - 1 fall before start in the
        // bitmap query.
        if (n->cluster < 0 || !n->count) continue;
        const u64 start = static_cast<u64>(n->cluster), end = start + n->count;
        // Tested against the bitmap's own bit count too, so the query below stays within its bits.
        if (end > clusterCount_ || end > bitmap->GetBitCount()) {
          found = ZK_BAD_RUN;
          fault = "has a run past the volume's clusters";
        } else if (bitmap->GetClearCount(static_cast<u32>(start), static_cast<u32>(end - 1), 1)) {
          found = ZK_CHK_CROSS_LINK;
          fault = "has clusters that $Bitmap marks free";
        } else {
          extents.emplace_back(start, end);
        }
      }
      FreeNodes(&runs.first);
    }
    // A broken attribute chain counts as a finding only if the runs gave none; fault still holds
    // its initial text then.
    if (found == ZK_OK && rc != ZK_AT_END && rc != ZK_OK) found = rc;
    if (found != ZK_OK) break;
  }
  // The bitmap has one bit per cluster and cannot show a double claim. Once sorted by start, any
  // overlap appears between neighbours: 100-110 and 105-120 clash as 105 is below 110, while
  // 100-110 and 110-120 only touch.
  std::sort(extents.begin(), extents.end());
  for (size_t i = 1; i < extents.size() && found == ZK_OK; ++i)
    if (extents[i].first < extents[i - 1].second) {
      found = ZK_CHK_CROSS_LINK;
      fault = "claims a cluster twice";
    }
  if (found != ZK_OK)
    DbgPrintf("NTFS_FILESYSTEM::ClusterWriteRefusal: [Error] FRS# %lu %s: not written (Error %d)\n",
              static_cast<unsigned long>(record), fault, static_cast<u32>(found));
  return found;
}
