// Files held open for reading and writing their unnamed $DATA, and the clusters a
// file occupies. The read, write, size and close steps are NTFS_FILESYSTEM members
// (NtfsFs.h); opening and the cluster lists are the free functions here.
#pragma once
#include "engine/core/ZkTypes.h"

class NTFS_FILESYSTEM;
class NTFS_FRS;
class NTFS_ATTR;

// Flags of an open file.
constexpr u32 NTFS_OPEN_READ_ONLY = 1;
constexpr u32 NTFS_OPEN_WRITTEN = 2;
constexpr u32 NTFS_OPEN_MANY_DATA = 4;
constexpr u32 NTFS_OPEN_CUT_AT_CLOSE = 0x10;   // the data ends at the position when closed

struct NTFS_OPEN_FILE {
  NTFS_ATTR* data = nullptr;
  NTFS_FRS* record = nullptr;
  // 64-bit: files of 4 GiB and more are read and written whole.
  u64 position = 0;
  u32 flags = 0;
};

// One run of a cluster list; the sector lists of GetFileExtents take the same form.
struct NTFS_CLUSTER_RUN {
  NTFS_CLUSTER_RUN* next;
  NTFS_CLUSTER_RUN* previous;
  u32 first;
  u32 count;
};
void FreeClusterRuns(NTFS_CLUSTER_RUN** list);

// 505 for an empty path or one that ends in "\"; else the path's record opened.
ZKSTATUS OpenFile(NTFS_FILESYSTEM* volume, const char* path, NTFS_OPEN_FILE** out);
// The record (in use) and its unnamed $DATA; a compressed one gives 1561.
ZKSTATUS OpenFile2(NTFS_FILESYSTEM* volume, u32 record, NTFS_OPEN_FILE** out);
// The clusters of the file's unnamed attribute of a type (a resident one is made
// non-resident first), or with type 0 those of its extension records, or else the
// clusters holding its own record.
ZKSTATUS ListClusters(NTFS_FILESYSTEM* volume, const char* path, NTFS_CLUSTER_RUN** out, u32 type);
