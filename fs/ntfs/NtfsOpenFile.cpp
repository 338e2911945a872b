// Open files of an NTFS volume: the record and its unnamed $DATA held together,
// read and written at a 64-bit position, sized and brought up to date at close;
// and the clusters a file occupies.
#include "fs/ntfs/NtfsOpenFile.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <vector>

#include "engine/core/DbgMgr.h"
#include "engine/fileaccess/FileSystemUse.h"
#include "engine/fsbase/FsBase.h"
#include "fs/ntfs/NtfsEntryUpdate.h"
#include "fs/ntfs/NtfsFileOps.h"
#include "fs/ntfs/NtfsFrs.h"
#include "fs/ntfs/NtfsFs.h"
#include "fs/ntfs/NtfsRecord.h"
#include "fs/ntfs/NtfsSupport.h"

namespace {

constexpr u32 kDataType = 0x80;
constexpr u16 kCompressedFlag = 1;
constexpr u32 kZeroPiece = 1u << 20;

// Rounds up to a multiple of 8: 13 gives 16, and 16 stays 16. Write compares resident lengths in
// these steps.
u64 Round8(u64 n) { return (n + 7) & ~7ull; }

// Zeros over [from, to) of a non-resident attribute, passing over holes (which read
// as zeros already).
ZKSTATUS ZeroRange(NTFS_FILESYSTEM* volume, NTFS_ATTR* data, u64 from, u64 to) {
  const u32 cb = volume->ClusterBytes();
  std::vector<u8> zeros;
  while (from < to) {
    s64 cluster = 0;
    u32 left = 0;
    ZKSTATUS rc = data->LookupCluster(from / cb, &cluster, &left, nullptr, nullptr, nullptr);
    if (rc != ZK_OK) return rc;
    // The piece ends with the run or at to, whichever comes first. With 4096-byte clusters, from
    // 5000 and left 3, the run ends at (1 + 3) * 4096 = 16384. A left of 0 counts as 1, so that
    // each turn moves forward.
    const u64 runEnd = std::min<u64>(to, (from / cb + std::max<u32>(left, 1)) * cb);
    if (cluster < 0) {
      from = runEnd;
      continue;
    }
    // The buffer is made at the first real cluster, so a range that is all hole takes no memory.
    if (zeros.empty()) zeros.assign(kZeroPiece, 0);
    const u32 n = static_cast<u32>(std::min<u64>(runEnd - from, kZeroPiece));
    rc = data->Write(from, zeros.data(), n);
    if (rc != ZK_OK) return rc;
    from += n;
  }
  return ZK_OK;
}

// Undoes OpenFile2 from whatever step it stopped at, so either pointer may still be null. The
// attribute goes before the record it was opened from.
void FreeOpenFile(NTFS_FILESYSTEM* volume, NTFS_OPEN_FILE* file) {
  if (file->data) (void)file->record->CloseAttr(&file->data);  // only after a failed open: nothing changed
  if (file->record) (void)volume->CloseFrs(&file->record);  // only after a failed open: nothing changed
  delete file;
}

// Appends at the tail in constant time; list and last must both start out null. When memory runs
// out the list is unchanged and still the caller's to free.
ZKSTATUS AddRun(NTFS_CLUSTER_RUN** list, NTFS_CLUSTER_RUN** last, u32 first, u32 count) {
  NTFS_CLUSTER_RUN* node = new (std::nothrow) NTFS_CLUSTER_RUN{nullptr, *last, first, count};
  if (!node) return ZK_NO_MEMORY;
  if (*last) (*last)->next = node;
  else *list = node;
  *last = node;
  return ZK_OK;
}

// The clusters that hold record n in $MFT's data.
ZKSTATUS RecordClusters(NTFS_FILESYSTEM* volume, u32 n, u32* first, u32* count) {
  NTFS_FRS* mft = nullptr;
  ZKSTATUS rc = volume->OpenFrs(0, FRS_MODE_IN_USE, &mft);
  if (rc != ZK_OK) return rc;
  NTFS_ATTR* data = nullptr;
  rc = mft->OpenAttr(ATTR_MODE_NONRESIDENT, kDataType, ATTR_NO_NAME, nullptr, 0, &data);
  if (rc == ZK_OK) {
    // With 1024-byte records and 4096-byte clusters, record 5 starts at byte 5120, in cluster 1 of
    // the data. The division for the count gives 0 there, so it is raised to 1. The results mean
    // something only with ZK_OK.
    const u64 byte = static_cast<u64>(volume->RecordBytes()) * n;
    s64 cluster = 0;
    rc = data->LookupCluster(byte / volume->ClusterBytes(), &cluster, nullptr, nullptr, nullptr, nullptr);
    if (rc == ZK_OK && cluster < 0) rc = ZK_HOLE;
    *first = static_cast<u32>(cluster);
    *count = std::max<u32>(1, volume->RecordBytes() / volume->ClusterBytes());
    (void)mft->CloseAttr(&data);  // read only
  }
  (void)volume->CloseFrs(&mft);  // read only
  return rc;
}

}  // namespace

// The next pointer is read before its node is deleted. The caller's pointer ends up null, so a
// second call does nothing.
void FreeClusterRuns(NTFS_CLUSTER_RUN** list) {
  if (!list) return;
  while (*list) {
    NTFS_CLUSTER_RUN* next = (*list)->next;
    delete *list;
    *list = next;
  }
}

ZKSTATUS OpenFile(NTFS_FILESYSTEM* volume, const char* path, NTFS_OPEN_FILE** out) {
  INIT_FS_TIMING timing("NTFS OpenFile");
  if (!volume || !out) return ZK_BAD_PARAMETER;
  *out = nullptr;
  const size_t n = path ? std::strlen(path) : 0;
  // A null path has length 0 and is answered like an empty one. Testing n first also keeps path[n
  // - 1] from reading before the string.
  if (n == 0 || path[n - 1] == '\\') return ZK_BAD_ENTRY_NAME;
  u32 record = 0;
  ZKSTATUS rc = volume->FindFileByPath(path, &record, nullptr, NTFS_ROOT_RECORD);
  if (rc != ZK_OK) return rc;
  return OpenFile2(volume, record, out);
}

// The steps run only while rc is ZK_OK, and a failure at any of them ends in FreeOpenFile. The
// caller gets the object only on success and gives it back through CloseFile, which deletes it.
ZKSTATUS OpenFile2(NTFS_FILESYSTEM* volume, u32 record, NTFS_OPEN_FILE** out) {
  INIT_FS_TIMING timing("NTFS OpenFile2");
  if (!volume || !out) return ZK_BAD_PARAMETER;
  *out = nullptr;
  NTFS_OPEN_FILE* file = new (std::nothrow) NTFS_OPEN_FILE;
  if (!file) return ZK_NO_MEMORY;
  ZKSTATUS rc = volume->OpenFrs(record, FRS_MODE_IN_USE, &file->record);
  if (rc == ZK_OK)
    rc = file->record->OpenAttr(ATTR_MODE_EITHER, kDataType, ATTR_NO_NAME, nullptr, 0, &file->data);
  if (rc == ZK_OK && (Get16(file->data->Header() + ATTR_FLAGS) & kCompressedFlag)) rc = ZK_COMPRESSED;
  if (rc == ZK_OK) {
    // Named streams beside the unnamed one are kept apart from it.
    u8* base = file->record->Base();
    u32 at = 0, count = 0;
    // Attributes lie in ascending type order in a record, so the walk can stop at the first type
    // above $DATA. A count of 2 or more means that a named stream shares the base record.
    for (ZKSTATUS walk = FirstAttrInRecord(base, volume->RecordBytes(), &at); walk == ZK_OK;
         walk = NextAttrInRecord(base, volume->RecordBytes(), &at)) {
      const u32 type = Get32(base + at);
      if (type > kDataType) break;
      if (type == kDataType) ++count;
    }
    if (count > 1) file->flags |= NTFS_OPEN_MANY_DATA;
  }
  if (rc != ZK_OK) {
    FreeOpenFile(volume, file);
    return rc;
  }
  *out = file;
  return ZK_OK;
}

// All or nothing for the position: when fewer bytes come back than asked for, the answer is
// ZK_SEEK_ERROR and the position stays, though the buffer may already have been filled in part.
// Callers keep count within GetFileSize.
ZKSTATUS NTFS_FILESYSTEM::Read(NTFS_OPEN_FILE* file, void* buffer, u32 count) {
  if (!file || !file->data) return ZK_BAD_PARAMETER;
  if (!count) return ZK_OK;
  u32 got = 0;
  ZKSTATUS rc = file->data->Read(file->position, buffer, count, &got);
  if (rc == ZK_OK && got != count) rc = ZK_SEEK_ERROR;
  if (rc == ZK_OK) file->position += count;
  return rc;
}

// A resident value is rebuilt in its record while it fits and is otherwise moved into clusters.
// Non-resident data goes through a fixed order: clusters added, gap zeroed, bytes written, sizes
// raised last. The position and the written flag change only when all of it succeeded.
ZKSTATUS NTFS_FILESYSTEM::Write(NTFS_OPEN_FILE* file, const void* buffer, u32 count) {
  if (!file || !file->data) return ZK_BAD_PARAMETER;
  if (file->flags & NTFS_OPEN_READ_ONLY) return ZK_READ_ONLY_MEDIA;
  if (!count) return ZK_OK;
  NTFS_ATTR* data = file->data;
  const u64 pos = file->position;
  const u64 end = pos + count;
  ZKSTATUS rc = ZK_OK;
  if (!data->NonResident()) {
    u32 length = 0;
    const u8* value = data->GetResidentValue(&length);
    if (!value) return ZK_NEEDS_RESIDENT;
    const u8* rec = file->record->Record(data->PartRecord());
    // Room is measured in the record that holds this attribute, which PartRecord names; it need
    // not be the base record.
    const u32 freeBytes = RecordBytes() - Get32(rec + FRS_BYTES_IN_USE);
    // The value keeps its length when the write ends inside it; what lies between
    // its end and the write's start is zeros.
    const u64 newLength = std::max<u64>(length, end);
    // Both lengths are compared as rounded to 8. With a length of 10 and 32 bytes free the limit
    // is 16 + 32 = 48: a new length of 40 stays resident, while 41 rounds to 48 and goes to
    // clusters, because the comparison is strict.
    if (Round8(newLength) < static_cast<u64>(Round8(length)) + freeBytes) {
      // The old value is copied first and the new bytes over it, so the write wins where they
      // overlap. A length of 10 and 5 bytes written at 20 give 25 bytes, with 10 to 19 left zero.
      std::vector<u8> bytes(static_cast<size_t>(newLength), 0);
      if (length) std::memcpy(bytes.data(), value, length);
      std::memcpy(bytes.data() + pos, buffer, count);
      rc = data->ResizeResidentValue(static_cast<u32>(newLength), bytes.data());
    } else {
      rc = data->MakeNonResident(newLength);
      if (rc == ZK_OK) MarkVolumeBitmapChanged();
      if (rc == ZK_OK) rc = data->Write(pos, buffer, count);
    }
  } else {
    const u64 dataSize = data->GetDataSize();
    // Capped at the data size, so that bytes past the data's end count as uninitialized and are
    // zeroed when a write skips over them.
    const u64 initialized = std::min(data->GetInitializedSize(), dataSize);
    const u64 have = data->ClusterCount() * ClusterBytes();
    if (have < end) {
      // With 4096-byte clusters, 8192 bytes held and an end of 10000, 1808 bytes are lacking and
      // one cluster is added. AddClusts takes a 32-bit count, so a larger need is refused before
      // the cast could cut it.
      const u64 more = BytesToClusters(end - have);
      if (more >= 0x100000000ull) return ZK_PARTITION_FULL;
      rc = data->AddClusts(static_cast<u32>(more));
      if (rc != ZK_OK) return rc;
      MarkVolumeBitmapChanged();
    }
    // Old bytes of the clusters between the initialized end and the write never
    // show: the gap is zeroed before the initialized size passes it.
    if (pos > initialized) rc = ZeroRange(this, data, initialized, pos);
    if (rc == ZK_OK) rc = data->Write(pos, buffer, count);
    // The data size grows with the write, so a later seek back loses nothing.
    if (rc == ZK_OK)
      rc = data->SetSizes(std::max(dataSize, end), data->ClusterCount() * ClusterBytes(),
                          std::max(initialized, end), 1);
  }
  if (rc != ZK_OK) return rc;
  file->position = end;
  file->flags |= NTFS_OPEN_WRITTEN;
  return ZK_OK;
}

// The position is not checked against the size. Past the end, a Write fills the gap with zeros;
// without one, CloseFile extends non-resident data to the position if the file was written.
ZKSTATUS NTFS_FILESYSTEM::Seek(NTFS_OPEN_FILE* file, u64 position) {
  if (!file) return ZK_BAD_PARAMETER;
  if (!file->data) return ZK_NOT_OPEN;
  file->position = position;
  return ZK_OK;
}

u64 NTFS_FILESYSTEM::GetFileSize(NTFS_OPEN_FILE* file) {
  return file && file->data ? file->data->GetDataSize() : 0;
}

// Works only within the room already there: no clusters are added or released, and a resident
// value stays in its record. The position does not move, so after shrinking non-resident data
// below it, seek back before CloseFile, which would otherwise extend the data to the position
// again.
ZKSTATUS NTFS_FILESYSTEM::SetFileSize(NTFS_OPEN_FILE* file, u64 size) {
  if (!file || !file->data) return ZK_BAD_PARAMETER;
  if (file->flags & NTFS_OPEN_READ_ONLY) return ZK_READ_ONLY_MEDIA;
  NTFS_ATTR* data = file->data;
  ZKSTATUS rc;
  if (!data->NonResident()) {
    u32 length = 0;
    const u8* value = data->GetResidentValue(&length);
    if (!value) return ZK_NEEDS_RESIDENT;
    if (size > 0xFFFFFFFFull) return ZK_PAST_AVAILABLE;
    // Sized for the longer of the two, so that copying the old value fits when shrinking too: from
    // 100 to 40 the buffer has 100 bytes and the first 40 are kept.
    std::vector<u8> bytes(static_cast<size_t>(std::max<u64>(length, size)), 0);
    if (length) std::memcpy(bytes.data(), value, length);
    rc = data->ResizeResidentValue(static_cast<u32>(size), bytes.data());
    if (rc == ZK_NTFS_NO_ROOM) rc = ZK_PAST_AVAILABLE;
  } else {
    const u64 allocated = data->GetAllocatedSize();
    // A size with its top bit set would pass the next test as a huge unsigned number and allow any
    // size, so it is refused first.
    if (static_cast<s64>(allocated) < 0) return ZK_NEGATIVE_SIZE;
    if (allocated < size) return ZK_PAST_AVAILABLE;
    // Growth leaves the initialized size: the new bytes read as zeros.
    rc = data->SetSizes(size, allocated, std::min(data->GetInitializedSize(), size), 1);
  }
  if (rc == ZK_OK) file->flags |= NTFS_OPEN_WRITTEN;
  return rc;
}

// Takes the object over: it is deleted on failure too, and the caller must not use it again. Sizes
// are settled first, then the record, the directory entries and the bitmap are written. The first
// error is the one returned.
ZKSTATUS NTFS_FILESYSTEM::CloseFile(NTFS_OPEN_FILE* file) {
  INIT_FS_TIMING timing("NTFS CloseFile");
  if (!file) return ZK_BAD_PARAMETER;
  ZKSTATUS rc = ZK_OK;
  NTFS_ATTR* data = file->data;
  const bool cut = file->flags & NTFS_OPEN_CUT_AT_CLOSE;
  if (data && (file->flags & (NTFS_OPEN_WRITTEN | NTFS_OPEN_CUT_AT_CLOSE))) {
    const u64 pos = file->position;
    // Without the cut flag the data is only ever lengthened to the position; a position inside the
    // data leaves the size alone.
    if (data->NonResident() && (cut || data->GetDataSize() < pos)) {
      const u32 cb = ClusterBytes();
      // Rounded up to whole clusters: a position of 10000 with 4096-byte clusters needs 3, so a
      // file that has 5 gives back 2.
      const u64 need = (pos + cb - 1) / cb;
      const u64 have = data->ClusterCount();
      if (need < have) {
        rc = data->TruncateClusters(need);
        if (rc == ZK_OK) rc = WriteVolumeBitmap();
      } else if (need > have) {
        // A seek past the end: the data may not end past its clusters.
        const u64 more = need - have;
        rc = more >= 0x100000000ull ? ZK_PARTITION_FULL : data->AddClusts(static_cast<u32>(more));
      }
      // The initialized size never rises here, so bytes gained by a seek past the end read as
      // zeros.
      if (rc == ZK_OK)
        rc = data->SetSizes(pos, data->ClusterCount() * cb, std::min(data->GetInitializedSize(), pos), 1);
    } else if (!data->NonResident() && cut) {
      u32 length = 0;
      const u8* value = data->GetResidentValue(&length);
      // A resident value is only shortened; a position at or past its end changes nothing.
      if (value && length > pos) {
        std::vector<u8> bytes(value, value + pos);
        rc = data->ResizeResidentValue(static_cast<u32>(pos), bytes.data());
      }
    }
    // UpdateIEs is handed only the record number, so the new sizes are flushed before it runs.
    if (rc == ZK_OK) rc = file->record->Flush();
    if (rc == ZK_OK) rc = UpdateIEs(this, file->record->Number());
  }
  // Outside the block above on purpose: a Write that took clusters and then failed leaves no
  // written flag, yet its bitmap change still has to reach the disk.
  if (VolumeBitmapChanged()) {
    ZKSTATUS w = WriteVolumeBitmap();
    if (w != ZK_OK) {
      DbgPrintf("NTFS_FILESYSTEM::CloseFile failed writing volume bitmap\n");
      if (rc == ZK_OK) rc = w;
    }
  }
  ZKSTATUS c = ZK_OK;
  if (file->data) c = file->record->CloseAttr(&file->data);
  if (file->record) {
    ZKSTATUS r = CloseFrs(&file->record);
    if (c == ZK_OK) c = r;
  }
  delete file;
  return rc != ZK_OK ? rc : c;
}

// The caller frees the list with FreeClusterRuns; on failure it gets null. With a type given this
// can change the volume, since a resident value is moved into clusters.
ZKSTATUS ListClusters(NTFS_FILESYSTEM* volume, const char* path, NTFS_CLUSTER_RUN** out, u32 type) {
  if (!volume || !path || !out) return ZK_BAD_PARAMETER;
  *out = nullptr;
  u32 record = NTFS_NO_RECORD, parent = NTFS_NO_RECORD;
  ZKSTATUS rc = volume->FindFileByPath(path, &record, &parent, NTFS_ROOT_RECORD);
  DbgPrintf("ListClusters: File Entry FRS# %lu, Parent index FRS# %lu\n",
            static_cast<unsigned long>(rc == ZK_OK ? record : NTFS_NO_RECORD),
            static_cast<unsigned long>(rc == ZK_OK ? parent : NTFS_NO_RECORD));
  if (rc != ZK_OK) return rc;
  NTFS_FRS* frs = nullptr;
  rc = volume->OpenFrs(record, FRS_MODE_IN_USE, &frs);
  if (rc != ZK_OK) return rc;
  NTFS_CLUSTER_RUN* list = nullptr;
  NTFS_CLUSTER_RUN* last = nullptr;
  if (type) {
    NTFS_ATTR* attr = nullptr;
    rc = frs->OpenAttr(ATTR_MODE_EITHER, type, ATTR_NO_NAME, nullptr, 0, &attr);
    if (rc == ZK_OK && !attr->NonResident()) {
      u32 length = 0;
      attr->GetResidentValue(&length);
      rc = attr->MakeNonResident(length);
    }
    for (const NTFS_RUN* r = rc == ZK_OK ? attr->Runs() : nullptr; rc == ZK_OK && r; r = r->next) {
      // Holes occupy no clusters and are left out, so the runs listed may cover less than the
      // file's length.
      if (r->cluster < 0) continue;
      DbgPrintf("File %s and attribute %lu has clusters.  Using %lu to %lu.\n", path,
                static_cast<unsigned long>(type), static_cast<unsigned long>(r->cluster),
                static_cast<unsigned long>(static_cast<u32>(r->cluster) + r->count - 1));
      rc = AddRun(&list, &last, static_cast<u32>(r->cluster), r->count);
    }
    if (attr) {
      ZKSTATUS c = frs->CloseAttr(&attr);
      if (rc == ZK_OK) rc = c;
    }
  } else {
    // One entry is added per extension record, without merging: two 1024-byte records in the same
    // 4096-byte cluster list that cluster twice.
    for (u32 n : frs->ExtensionRecords()) {
      u32 first = 0, count = 0;
      rc = RecordClusters(volume, n, &first, &count);
      if (rc != ZK_OK) break;
      DbgPrintf("File %s has external clusters.  Using %lu to %lu.\n", path,
                static_cast<unsigned long>(first), static_cast<unsigned long>(first + count));
      if ((rc = AddRun(&list, &last, first, count)) != ZK_OK) break;
    }
    // An empty list here means there were no extension records, so the file's own record stands
    // for it.
    if (rc == ZK_OK && !list) {
      u32 first = 0, count = 0;
      rc = RecordClusters(volume, record, &first, &count);
      if (rc == ZK_OK) {
        DbgPrintf("File %s contained in FRS.  Using clusters %lu to %lu.\n", path,
                  static_cast<unsigned long>(first), static_cast<unsigned long>(first + count));
        rc = AddRun(&list, &last, first, count);
      }
    }
  }
  ZKSTATUS c = volume->CloseFrs(&frs);
  if (rc == ZK_OK) rc = c;
  // A value moved into clusters: the bitmap and the directory entries follow it.
  if (rc == ZK_OK && volume->VolumeBitmapChanged()) rc = volume->WriteVolumeBitmap();
  // Directory entries carry the sizes of the unnamed $DATA, so other types need no update.
  if (rc == ZK_OK && type == kDataType) rc = UpdateIEs(volume, record);
  if (rc != ZK_OK) FreeClusterRuns(&list);
  *out = list;
  return rc;
}

// Null stands for every failure, from an unmounted volume to a list that could not be completed.
// Going through ListClusters, it moves a resident file into clusters. The result is the caller's
// to delete.
FILE_EXTENTS* NTFS_FILESYSTEM::GetFileExtents(const char* path) {
  NTFS_CLUSTER_RUN* runs = nullptr;
  if (!Mounted() || ListClusters(this, path, &runs, kDataType) != ZK_OK) return nullptr;
  // Clusters become 512-byte sectors: at 4096 bytes per cluster, 3 clusters from 100 become 24
  // sectors from 800.
  const u32 spc = ClusterBytes() / 512;
  FILE_EXTENTS* out = new (std::nothrow) FILE_EXTENTS;
  for (const NTFS_CLUSTER_RUN* r = runs; out && r; r = r->next) {
    if (out->Add(r->first * spc, r->count * spc) != ZK_OK) {
      delete out;
      out = nullptr;
    }
  }
  FreeClusterRuns(&runs);
  return out;
}
