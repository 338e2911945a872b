// The repairs the NTFS check's problems run: attribute sizes, stale index
// entries, clusters missing from the volume bitmap, lost clusters freed or saved in
// a file, and cross-linked files deleted.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "engine/core/DbgMgr.h"
#include "engine/fsbase/UsageBitmap.h"
#include "fs/ntfs/NtfsCheck.h"
#include "fs/ntfs/NtfsFileOps.h"
#include "fs/ntfs/NtfsFrs.h"
#include "fs/ntfs/NtfsFs.h"
#include "fs/ntfs/NtfsIndex.h"
#include "fs/ntfs/NtfsNewRecord.h"
#include "fs/ntfs/NtfsRecord.h"
#include "fs/ntfs/NtfsSecurity.h"

namespace {

// The name of the index over a directory's file names.
const char16_t kI30[] = u"$I30";

// The common frame: the lock taken (one already held stays held), every record
// this repair opened closed at the end.
class REPAIR_FRAME {
 public:
  // A lock that was already held, as during a running check, counts as success but leaves mine_
  // false, so the destructor does not release a lock its holder still needs.
  explicit REPAIR_FRAME(NTFS_FILESYSTEM* v) : v_(v) {
    const ZKSTATUS rc = v->Lock();
    if (rc == ZK_ALREADY_LOCKED) {
      status_ = ZK_OK;
    } else if (rc != ZK_OK) {
      (void)v->Unlock(0);  // the lock's failure is the result
      status_ = rc;
    } else {
      mine_ = true;
    }
  }
  // Records are closed before the lock is released, so no close runs on a volume this frame has
  // already unlocked.
  ~REPAIR_FRAME() {
    for (NTFS_FRS*& f : open_)
      if (f) (void)v_->CloseFrs(&f);  // repairs write what they change before; these are clean or failed
    if (mine_) (void)v_->Unlock(0);  // an unlock writes nothing: the result stands
  }
  ZKSTATUS Status() const { return status_; }
  // Only a successful open is remembered, so the destructor has no failed one to close.
  ZKSTATUS Open(u32 n, NTFS_FRS** out) {
    ZKSTATUS rc = v_->OpenFrs(n, FRS_MODE_IN_USE, out);
    if (rc == ZK_OK) open_.push_back(*out);
    return rc;
  }
  // Closes a record opened here, writing what changed.
  ZKSTATUS Close(NTFS_FRS** frs) {
    // The slot is cleared first, otherwise the destructor would close the same record a second
    // time.
    for (NTFS_FRS*& f : open_)
      if (f == *frs) f = nullptr;
    return v_->CloseFrs(frs);
  }

 private:
  NTFS_FILESYSTEM* v_;
  ZKSTATUS status_ = ZK_OK;
  bool mine_ = false;
  std::vector<NTFS_FRS*> open_;
};

// Marks the clusters of the record's runs as used in volumeMap and, if given, in other. Bits
// already set do no harm, so it can be run on a record whose clusters are partly marked.
void SetRecordClusters(NTFS_FRS* frs, USAGE_BITMAP* volumeMap, USAGE_BITMAP* other, bool log) {
  RUN_SET* set = frs->GetRunSet();
  if (!set) return;
  for (const NTFS_RUN* r = set->first; r; r = r->next) {
    // A negative cluster means the run has no place on the volume, as in a sparse file.
    if (r->cluster < 0 || r->count == 0) continue;
    const u64 first = static_cast<u64>(r->cluster);
    // A run reaching past the map is left out whole: with 1000 bits, a run of 20 clusters at 990
    // would end at 1010 and sets nothing. The sum is 64-bit, so it cannot wrap.
    if (first + r->count > volumeMap->GetBitCount()) continue;
    if (log)
      DbgPrintf("NTFS_FILESYSTEM::FixBadVolumeBitmap: Set cluster %lu to cluster %lu as used.\n",
                static_cast<unsigned long>(first), static_cast<unsigned long>(first + r->count - 1));
    volumeMap->SetRange(static_cast<u32>(first), r->count);
    if (other && first + r->count <= other->GetBitCount()) other->SetRange(static_cast<u32>(first), r->count);
  }
}

// Saved clusters may come from any user's deleted files: the file gets the
// default of security flags 0x101 (full control for SYSTEM, read and write for
// Administrators), not full control for everyone.
constexpr u32 kSavedFileSecurity = 0x101;

// From major version 3 on a file refers to its security by an id in $STANDARD_INFORMATION; before
// that the descriptor is an attribute of the record itself. The caller still has to close the
// record to get the change written.
ZKSTATUS SaveWithSystemSecurity(NTFS_FILESYSTEM* v, NTFS_FRS* frs) {
  NTFS_ATTR* a = nullptr;
  if (v->MajorVersion() >= 3) {
    u32 id = 0;
    ZKSTATUS rc = SecurityIdForDefault(v, kSavedFileSecurity, &id);
    if (rc == ZK_OK) rc = frs->OpenAttr(ATTR_MODE_RESIDENT, ATTR_TYPE_STANDARD_INFORMATION, ATTR_NO_NAME, nullptr, 0, &a);
    if (rc != ZK_OK) return rc;
    u32 length = 0;
    u8* value = a->GetResidentValue(&length);
    // The id takes the 4 bytes at offset 52, so the value must have at least 56.
    if (value && length >= 56) {
      Put32(value + 52, id);
      a->MarkChanged();
    }
    return frs->CloseAttr(&a);
  }
  ZKSTATUS rc = frs->OpenAttr(ATTR_MODE_RESIDENT, 0x50, ATTR_NO_NAME, nullptr, 0, &a);
  // The existing attribute goes first so that the default replaces it; having none is fine.
  if (rc == ZK_OK) rc = frs->DeleteAttr(&a);
  else if (rc == ZK_NTFS_NOT_FOUND) rc = ZK_OK;
  if (rc == ZK_OK) rc = InsertDefaultSecurityDescriptor(frs, kSavedFileSecurity);
  return rc;
}

}  // namespace

// Works on the unnamed attribute of the given type. A failure to open the record or the attribute
// comes back as ZK_NTFS_NOT_FOUND, and a failure to write as ZK_WRITE_FAULT.
ZKSTATUS NTFS_FILESYSTEM::FixBadFileLength(u32 record, u32 type) {
  REPAIR_FRAME frame(this);
  if (frame.Status() != ZK_OK) return frame.Status();
  NTFS_FRS* frs = nullptr;
  NTFS_ATTR* attr = nullptr;
  ZKSTATUS rc = frame.Open(record, &frs);
  if (rc == ZK_OK) rc = frs->OpenAttr(ATTR_MODE_EITHER, type, ATTR_NO_NAME, nullptr, 0, &attr);
  if (rc != ZK_OK) {
    DbgPrintf("NTFS_FILESYSTEM::FixBadFileLength->ERROR:\n\t");
    DbgPrintf("The attribute %lu for FRS #: %lu was not found.\n", static_cast<unsigned long>(type),
              static_cast<unsigned long>(record));
    return ZK_NTFS_NOT_FOUND;
  }
  if (attr->NonResident()) {
    u8* head = attr->Header();
    // Allocated space consists of whole clusters, so a remainder shows a bad size. With 4096-byte
    // clusters, 40000 leaves 3136; if the VCNs run from 0 to 9, the new size is 10 * 4096 = 40960.
    if (Get64(head + ATTR_ALLOCATED_SIZE) % clusterBytes_) {
      DbgPrintf("Attribute allocated length is wrong!\n");
      const u64 clusters = Get64(head + ATTR_HIGHEST_VCN) - Get64(head + ATTR_LOWEST_VCN) + 1;
      Put64(head + ATTR_ALLOCATED_SIZE, clusters * clusterBytes_);
      attr->MarkChanged();
    }
    if (Get64(head + ATTR_DATA_SIZE) > Get64(head + ATTR_ALLOCATED_SIZE)) DbgPrintf("Attribute file size is wrong!\n");
    if (Get64(head + ATTR_INITIALIZED_SIZE) > Get64(head + ATTR_DATA_SIZE))
      DbgPrintf("Attribute valid data length is wrong!\n");
  }
  DbgPrintf("NTFS_FILESYSTEM::FixBadFileLength: Writing fix to disk.\n");
  // The attribute is closed before the flush, so that its change is part of the record being
  // written.
  rc = frs->CloseAttr(&attr);
  if (rc == ZK_OK) rc = frs->Flush();
  if (rc != ZK_OK) {
    DbgPrintf("NTFS_FILESYSTEM::FixBadFileLength->ERROR: Unable to fix length information for attribute.\n");
    return ZK_WRITE_FAULT;
  }
  DbgPrintf("NTFS_FILESYSTEM::FixBadFileLength: Corrected bad attribute information.\n");
  return ZK_OK;
}

// Takes the $FILE_NAME in the file's record as the truth and copies its data over the matching
// entry in the parent directory's index. The entry may sit in an index block or in the root; the
// two are written back in different ways.
ZKSTATUS NTFS_FILESYSTEM::FixBadIndexInfo(u32 record) {
  REPAIR_FRAME frame(this);
  if (frame.Status() != ZK_OK) return frame.Status();
  NTFS_FRS* frs = nullptr;
  ZKSTATUS rc = frame.Open(record, &frs);
  if (rc != ZK_OK) return rc;
  NTFS_ATTR* name = nullptr;
  rc = frs->OpenAttr(ATTR_MODE_RESIDENT, ATTR_TYPE_FILE_NAME, ATTR_ANY_NAME, nullptr, 0, &name);
  if (rc == ZK_NTFS_NOT_FOUND) return ZK_NAME_MISSING;
  if (rc != ZK_OK) return rc;
  u32 length = 0;
  const u8* v = name->GetResidentValue(&length);
  if (!v || length < FN_NAME || FN_NAME + 2u * v[FN_NAME_LENGTH] > length) return ZK_NEEDS_RESIDENT;
  // A copy is needed because v points into the attribute, which is closed next, while the value is
  // used until the entry is updated.
  const std::vector<u8> value(v, v + length);
  (void)frs->CloseAttr(&name);  // read only: its value is copied
  // The low 48 bits of a file reference are the record number, the upper 16 the sequence number:
  // 0x0005000000000005 gives record 5.
  const u32 parent = static_cast<u32>(Get64(&value[FN_PARENT]) & 0xFFFFFFFFFFFFull);
  const u32 nameLength = value[FN_NAME_LENGTH];
  std::u16string text(nameLength, u'\0');
  for (u32 i = 0; i < nameLength; ++i) text[i] = static_cast<char16_t>(Get16(&value[FN_NAME + 2 * i]));

  NTFS_FRS* dir = nullptr;
  rc = frame.Open(parent, &dir);
  if (rc != ZK_OK) return rc;
  NTFS_INDEX* index = nullptr;
  rc = OpenIndex(this, parent, 2, &index, 4, kI30);
  if (rc != ZK_OK) return rc;
  const u8* entry = nullptr;
  rc = FindEntry(index, nameLength, text.c_str(), &entry);
  // The entry pointer decides, not rc: without an entry there is nothing to update.
  if (!entry) {
    (void)CloseIndex(&index);  // frees a copy in memory: always 0
    return ZK_FILE_NOT_FOUND;
  }
  // The key takes the file's times, sizes and flags; its reference, name length,
  // namespace and name stay.
  auto update = [&](u8* e) {
    u8* key = e + IE_KEY;
    // Bytes 60 and 61 of the key are left as they are, and so is everything from byte 64 on, where
    // the name length starts.
    std::memcpy(key, value.data(), 60);
    std::memcpy(key + 62, &value[62], 2);
  };
  DbgPrintf("NTFS_FILESYSTEM::FixBadIndexInfo: Writing fix for index: FRS# %lu, file: FRS# %lu.\n",
            static_cast<unsigned long>(parent), static_cast<unsigned long>(record));
  // FindEntry returns a pointer into one of the index's buffers. If it lies within cachedBlock,
  // the entry came from an index block; otherwise it is looked up again in the root.
  const bool inBlock = (index->flags & 4) && entry >= index->cachedBlock.data() &&
                       entry < index->cachedBlock.data() + index->cachedBlock.size();
  if (inBlock) {
    DbgPrintf("NTFS_FILESYSTEM::FixBadIndexInfo: Write fix in IAB.\n");
    // The entry is changed in place in the cached block, which WriteCachedBlock then writes, so
    // the index must stay open until after that call.
    update(const_cast<u8*>(entry));
    rc = WriteCachedBlock(index);
    (void)CloseIndex(&index);  // frees a copy in memory: always 0
  } else {
    rc = SearchRootIndex(index, nameLength, text.c_str(), &entry);
    // index->root is a copy that CloseIndex frees, so only the offset is carried over to the real
    // attribute. It is taken before the close, while both pointers are still valid.
    const size_t at = entry ? static_cast<size_t>(entry - index->root.data()) : 0;
    (void)CloseIndex(&index);  // frees a copy in memory: always 0
    if (rc != ZK_OK) return rc;
    if (!entry) return ZK_BAD_PARAMETER;
    NTFS_ATTR* root = nullptr;
    rc = dir->OpenAttr(ATTR_MODE_EITHER, ATTR_TYPE_INDEX_ROOT, 4, kI30, 0, &root);
    if (rc == ZK_NTFS_NOT_FOUND) return ZK_NAME_MISSING;
    if (rc != ZK_OK) return rc;
    u32 rootLength = 0;
    u8* rootValue = root->GetResidentValue(&rootLength);
    // The update touches the first 64 bytes of the key, so all of them must lie inside the root
    // value.
    if (!rootValue || at + IE_KEY + 64 > rootLength) {
      (void)dir->CloseAttr(&root);  // already failing: the first status stands
      return ZK_BAD_PARAMETER;
    }
    DbgPrintf("NTFS_FILESYSTEM::FixBadIndexInfo: Write fix in INDEX_ROOT attribute.\n");
    update(rootValue + at);
    root->MarkChanged();
    // Closing the attribute puts the change into the directory's record, and the flush then writes
    // that record.
    rc = dir->CloseAttr(&root);
    if (rc == ZK_OK) rc = dir->Flush();
  }
  return rc != ZK_OK ? ZK_WRITE_FAULT : ZK_OK;
}

// Marks the record's clusters as used both in the volume bitmap and in map, the claim map of the
// check, so that the two agree on them. Only the volume bitmap is written; map may be null.
ZKSTATUS NTFS_FILESYSTEM::FixBadVolumeBitmap(u32 record, USAGE_BITMAP* map) {
  REPAIR_FRAME frame(this);
  if (frame.Status() != ZK_OK) return frame.Status();
  NTFS_FRS* frs = nullptr;
  ZKSTATUS rc = frame.Open(record, &frs);
  if (rc != ZK_OK) return rc;
  if (!VolumeBitmap()) return ZK_NO_BITMAP;
  SetRecordClusters(frs, volumeBitmap_, map, true);
  // Set by hand because the bits were changed directly in the bitmap object.
  MarkVolumeBitmapChanged();
  if (WriteVolumeBitmap() != ZK_OK) {
    DbgPrintf("NTFS_FILESYSTEM::FixBadVolumeBitmap->ERROR: Unable to fix volume bitmap.\n");
    return ZK_WRITE_FAULT;
  }
  DbgPrintf("NTFS_FILESYSTEM::FixBadVolumeBitmap: Wrote fix to volume bitmap.\n");
  return ZK_OK;
}

// The range includes both ends and must lie within the volume. Freeing clears its bits in the
// volume bitmap; saving builds a new file in the root directory whose data is exactly this range.
ZKSTATUS NTFS_FILESYSTEM::FixLostClusters(u32 first, u32 last, u32 answer) {
  if (last < first) {
    DbgPrintf("NTFS_FILESYSTEM::FixLostClusters: Cluster number combination incorrect\n");
    return ZK_BAD_PARAMETER;
  }
  if (answer != NTFS_FIX_SAVE && answer != NTFS_FIX_FREE) {
    DbgPrintf("NTFS_FILESYSTEM::FixLostClusters->ERROR: Bad fix option for lost clusters.  Fix option: %lu\n",
              static_cast<unsigned long>(answer));
    return ZK_BAD_PARAMETER;
  }
  if (static_cast<u64>(last) >= clusterCount_) return ZK_BAD_PARAMETER;
  if (!VolumeBitmap()) return ZK_NO_BITMAP;
  // Both ends count: clusters 100 to 103 make 4.
  const u32 count = last - first + 1;
  REPAIR_FRAME frame(this);
  if (frame.Status() != ZK_OK) return frame.Status();
  if (answer == NTFS_FIX_FREE) {
    volumeBitmap_->ClearRange(first, count);
    MarkVolumeBitmapChanged();
    if (WriteVolumeBitmap() != ZK_OK) {
      DbgPrintf("NTFS_FILESYSTEM::FixLostClusters->ERROR: Unable to delete lost clusters from volume bitmap.\n");
      return ZK_WRITE_FAULT;
    }
    DbgPrintf("NTFS_FILESYSTEM::FixLostClusters: Deleted lost clusters from volume bitmap.\n");
    return ZK_OK;
  }
  u32 record = 0, parent = 0;
  ZKSTATUS rc = ZK_FILE_EXISTS;
  // Tries \FILE0000.ZKE, \FILE0001.ZKE and so on in hexadecimal, up to \FILEfffe.ZKE. Only a name
  // already taken leads to the next one; another status ends the loop. If every name is taken,
  // ZK_FILE_EXISTS is returned.
  for (u32 counter = 0; counter < 0xFFFF && rc == ZK_FILE_EXISTS; ++counter) {
    char path[32];
    std::snprintf(path, sizeof path, "\\FILE%.4x.ZKE", counter);
    rc = CreateFile(path, 0x20, &record, &parent, 1);
    DbgPrintf("NTFS_FILESYSTEM::FixLostClusters: CreateFile called with file \"%s\". zkRet = %lu\n", path + 1,
              static_cast<unsigned long>(rc));
  }
  if (rc != ZK_OK) return rc;
  NTFS_FRS* frs = nullptr;
  rc = frame.Open(record, &frs);
  if (rc != ZK_OK) return rc;
  NTFS_ATTR* data = nullptr;
  rc = frs->OpenAttr(ATTR_MODE_EITHER, ATTR_TYPE_DATA, ATTR_NO_NAME, nullptr, 0, &data);
  // Resident data has no runs to append to, so it is deleted and a nonresident attribute is opened
  // in its place. That step depends on DeleteAttr leaving data null.
  if (rc == ZK_OK && !data->NonResident()) rc = frs->DeleteAttr(&data);
  if (rc == ZK_OK && !data)
    rc = frs->OpenAttr(ATTR_MODE_NONRESIDENT, ATTR_TYPE_DATA, ATTR_NO_NAME, nullptr, 1, &data);
  DbgPrintf("NTFS_FILESYSTEM::FixLostClusters: Adding lost clusters to file's data attribute.\n");
  const u64 bytes = static_cast<u64>(count) * clusterBytes_;
  if (rc == ZK_OK) rc = data->AppendRun(static_cast<s32>(first), count);
  // All three sizes cover the full clusters, since the real length of the lost data is unknown: 4
  // clusters of 4096 bytes give 16384.
  if (rc == ZK_OK) rc = data->SetSizes(bytes, bytes, bytes, 1, 1);
  if (data) {
    // Closed even after a failure, but the close status counts only if nothing failed before it.
    const ZKSTATUS closed = frs->CloseAttr(&data);
    if (rc == ZK_OK) rc = closed;
  }
  // Has to come before the record is closed, because it changes attributes of that record.
  if (rc == ZK_OK) rc = SaveWithSystemSecurity(this, frs);
  if (rc == ZK_OK) rc = frame.Close(&frs);
  // The clusters were the lost ones; they stay set.
  volumeBitmap_->SetRange(first, count);
  if (rc == ZK_OK && VolumeBitmapChanged()) rc = WriteVolumeBitmap();
  if (rc == ZK_OK && MftBitmapChanged()) rc = WriteMftBitmap();
  // From the opening of the data attribute on, every failure is reported as ZK_WRITE_FAULT;
  // earlier ones keep their own status.
  if (rc != ZK_OK) {
    DbgPrintf("NTFS_FILESYSTEM::FixLostClusters->ERROR: Unable to write lost clusters to disk.\n");
    return ZK_WRITE_FAULT;
  }
  DbgPrintf("NTFS_FILESYSTEM::FixLostClusters: Wrote lost clusters to disk.\n");
  return ZK_OK;
}

// Checks the answer completely before the lock is taken or anything is deleted. Then it deletes
// the listed records except the chosen one and the low-numbered ones, and finally marks the
// clusters of the remaining ones as used again. Prepare or AddListed must have filled the list.
ZKSTATUS NTFS_FILESYSTEM::FixCrossLinkedInfo(NTFS_CROSS_LINK_PROBLEM* problem, FIX_ANSWER* answer) {
  if (!problem || !answer) return ZK_BAD_PARAMETER;
  // Records below this number are not deleted under either answer, even if they are listed.
  const u32 protectedBelow = major_ >= 3 ? 28 : 24;
  const u32 listed = problem->ListedCount();
  // Under delete-all this stays ~0u and matches no real record, so only the low-numbered ones are
  // kept.
  u32 keep = ~0u;
  if (answer->answer == NTFS_FIX_KEEP_ONE) {
    // The record to keep: the first node of the answer's list, by value or as a
    // decimal text; it must be one of the listed records.
    LIST_NODE* node = nullptr;
    if (answer->texts.Retrieve(&node, 0) != ZK_OK || !node) return ZK_BAD_PARAMETER;
    if (auto* t = dynamic_cast<ERROR_TEXT_NODE*>(node)) {
      keep = t->value;
    } else if (auto* r = dynamic_cast<TEXT_REF_NODE*>(node); r && r->text && r->text[0]) {
      u64 v = 0;
      for (const char16_t* p = r->text; *p; ++p) {
        // Checking v before the multiplication keeps it far from the 64-bit limit. The check after
        // the loop catches a last digit that goes too far, as in 4294967296.
        if (*p < u'0' || *p > u'9' || v > 0xFFFFFFFFull) return ZK_BAD_PARAMETER;
        v = v * 10 + static_cast<u32>(*p - u'0');
      }
      if (v > 0xFFFFFFFFull) return ZK_BAD_PARAMETER;
      keep = static_cast<u32>(v);
    }
    bool found = false;
    for (u32 i = 0; i < listed; ++i) found = found || problem->ListedRecord(i) == keep;
    // A record outside the list is refused; otherwise all the listed files would be deleted and
    // none kept.
    if (!found) return ZK_BAD_PARAMETER;
  } else if (answer->answer != NTFS_FIX_DELETE_ALL) {
    return ZK_BAD_PARAMETER;
  }
  REPAIR_FRAME frame(this);
  if (frame.Status() != ZK_OK) return frame.Status();
  std::vector<u32> kept;
  for (u32 i = 0; i < listed; ++i) {
    const u32 n = problem->ListedRecord(i);
    if (n == keep || n < protectedBelow) {
      kept.push_back(n);
      continue;
    }
    // The index entries are removed while the record still exists. A failure here is only logged,
    // and the record is deleted all the same.
    ZKSTATUS rc = DeleteFrsFromIndexes(n, ~0u);
    if (rc != ZK_OK)
      DbgPrintf("NTFS_FILESYSTEM::FixCrossLinkedInfo->WARNING: %d - Unable to delete cross-linked file index entries. Frs# %lu\n",
                static_cast<int>(rc), static_cast<unsigned long>(n));
    rc = DeleteFrs(this, n, 1, 1);
    if (rc != ZK_OK) {
      DbgPrintf("NTFS_FILESYSTEM::FixCrossLinkedInfo->ERROR: %d - Unable to delete cross-linked file. Frs# %lu\n",
                static_cast<int>(rc), static_cast<unsigned long>(n));
      return rc;
    }
    // Counts completed deletions only, so after an early return it tells how many files are
    // already gone.
    ++problem->deleted;
    DbgPrintf("NTFS_FILESYSTEM::FixCrossLinkedInfo: Deleted cross-linked file. FRS# %lu\n",
              static_cast<unsigned long>(n));
  }
  // The deletions released the shared clusters that the records left in the
  // volume still use: they are set again.
  if (!VolumeBitmap()) return ZK_NO_BITMAP;
  // This must follow the last deletion, since a later one could clear shared bits again.
  for (u32 n : kept) {
    NTFS_FRS* frs = nullptr;
    ZKSTATUS rc = frame.Open(n, &frs);
    if (rc == ZK_NOT_IN_USE) continue;   // a listed free system record holds nothing
    if (rc != ZK_OK) return rc;
    SetRecordClusters(frs, volumeBitmap_, nullptr, false);
    if (n == keep) frs->MarkDirty(n);
    rc = frame.Close(&frs);
    if (rc != ZK_OK) return ZK_WRITE_FAULT;
  }
  MarkVolumeBitmapChanged();
  if (WriteVolumeBitmap() != ZK_OK) return ZK_WRITE_FAULT;
  return ZK_OK;
}
