// Checks the NTFS check runs on single file records: the runs of every
// non-resident attribute claimed in a map of the volume's clusters, a directory's
// $I30 index walked entry by entry against the records it names, and the walk to
// the next attribute record of a record image.
#pragma once
#include <vector>
#include "engine/core/ZkTypes.h"

class NTFS_FRS;
class NTFS_ATTR;
class USAGE_BITMAP;

// Codes of the findings (engine status codes).
constexpr ZKSTATUS NTFS_CHK_RESIDENCY = ZK_RESIDENT;        // an attribute that must be resident is not
constexpr ZKSTATUS NTFS_CHK_TOO_LARGE = ZK_RUN_PAST_END;        // more clusters than 32 bits hold
constexpr ZKSTATUS NTFS_CHK_INDEX_BLOCK_SIZE = ZK_INDEX_SIZE;
constexpr ZKSTATUS NTFS_CHK_INDEX_ENTRY = ZK_MERGE_SECURE;      // an entry or child block out of place
constexpr ZKSTATUS NTFS_CHK_FILE_FLAGS = ZK_CHK_FILE_FLAGS;
constexpr ZKSTATUS NTFS_CHK_NO_LINKS = ZK_CHK_NO_LINKS;
constexpr ZKSTATUS NTFS_CHK_RUNS_PAST_SIZE = ZK_CHK_RUNS_PAST_SIZE;
constexpr ZKSTATUS NTFS_CHK_RUN_PAST_VOLUME = ZK_PAIRS;
constexpr ZKSTATUS NTFS_CHK_CROSS_LINK = ZK_CHK_CROSS_LINK;       // a cluster claimed twice
constexpr ZKSTATUS NTFS_CHK_BAD_REFERENCE = ZK_CHK_BAD_REFERENCE;
constexpr ZKSTATUS NTFS_CHK_EXTENT_GAP = ZK_CHK_EXTENT_GAP;
constexpr ZKSTATUS NTFS_CHK_EXTENT_OVERLAP = ZK_CHK_EXTENT_OVERLAP;
constexpr ZKSTATUS NTFS_CHK_VCN_MISMATCH = ZK_CHK_VCN_MISMATCH;
constexpr ZKSTATUS NTFS_CHK_BLOCK_VCN = ZK_CHK_BLOCK_VCN;
constexpr ZKSTATUS NTFS_CHK_NAME_MISMATCH = ZK_CHK_NAME_MISMATCH;
constexpr ZKSTATUS NTFS_CHK_PARENT_NOT_DIR = ZK_CHK_PARENT_NOT_DIR;
constexpr ZKSTATUS NTFS_CHK_NO_BITMAP = ZK_CHK_NO_BITMAP;
constexpr ZKSTATUS NTFS_CHK_LIST_ORDER = ZK_CHK_LIST_ORDER;
constexpr ZKSTATUS NTFS_CHK_SIZES = ZK_CHK_SIZES;
constexpr ZKSTATUS NTFS_CHK_NO_FILE_NAME = ZK_NAME_MISSING;
constexpr ZKSTATUS NTFS_CHK_BLOCK_PAST_BITMAP = ZK_CHK_BLOCK_PAST_BITMAP;
constexpr ZKSTATUS NTFS_CHK_UNREACHED_BLOCK = ZK_CHK_UNREACHED_BLOCK;
constexpr ZKSTATUS NTFS_CHK_BLOCK_NOT_MARKED = ZK_CHK_BLOCK_NOT_MARKED;
constexpr ZKSTATUS NTFS_CHK_BITMAP_ALONE = ZK_CHK_BITMAP_ALONE;
constexpr ZKSTATUS NTFS_CHK_SEQUENCE = ZK_CHK_SEQUENCE;
constexpr ZKSTATUS NTFS_CHK_NOT_INDEXED = ZK_CHK_NOT_INDEXED;
constexpr ZKSTATUS NTFS_CHK_LIST_ENTRY = ZK_CHK_LIST_ENTRY;
constexpr ZKSTATUS NTFS_CHK_CONVERSION_TYPE = ZK_CHK_CONVERSION_TYPE;
constexpr ZKSTATUS NTFS_CHK_FAT_FILE_SIZE = ZK_CHK_FAT_FILE_SIZE;
constexpr ZKSTATUS NTFS_CHK_ENCRYPTED = ZK_CHK_ENCRYPTED;

// What the attribute-run verifier found besides its status.
struct NTFS_RUN_TOTALS {
  u64 allocatedClusters = 0;
  u64 slackBytes = 0;
  u32 compressed = 0;        // a compressed or sparse attribute was seen
  u64 clusterlessClusters = 0;
  u32 lastType = 0;          // the attribute type examined last
  // The unnamed $DATA was opened (ATTR_MODE_EITHER, no name) without a fault: the
  // same open on the unchanged record succeeds again.
  bool unnamedDataOpened = false;
};

// Every non-resident attribute of the open base record: sizes and runs checked,
// clusters cleared in the claim map. A cluster claimed twice (1534) does not stop
// the walk; any other finding does.
ZKSTATUS VerifyAttributeRuns(NTFS_FRS* frs, USAGE_BITMAP* claim, u32 encryptionTest,
                             NTFS_RUN_TOTALS* totals);
// The runs of one open non-resident attribute of frs. A run past the claim map
// gives 1533 and nothing is claimed.
ZKSTATUS CheckAttributeRuns(NTFS_FRS* frs, NTFS_ATTR* attr, USAGE_BITMAP* claim, u32 encryptionTest,
                            u64* allocatedClusters, u32* compressed, u64* clusterlessClusters,
                            u64* endVcn);
// The $I30 index of an open directory record. Each entry's record is cleared in
// the unreferenced-record map; lastRecord gets the record of the entry examined
// last; smallestBlock is lowered to the index's block size; fatSize (may be null)
// gets the bytes the names would take in a FAT directory. Without both maps only
// the index's own shape is checked (its nodes, blocks and their bitmap), and
// neither the records its entries name nor their parents are read.
// dataOpens, when given, names the records whose unnamed $DATA is known to open
// (nothing written since): theirs is not opened again.
ZKSTATUS VerifyIndex(NTFS_FRS* directory, USAGE_BITMAP* directoryMap, USAGE_BITMAP* unreferenced,
                     u32* lastRecord, u32* smallestBlock, u32* fatSize,
                     const std::vector<bool>* dataOpens = nullptr);
// 1682 for an attribute type a conversion cannot carry (0xC0, 0xD0, 0xE0, 0xF0 and
// every type above 0xFF), else 0.
ZKSTATUS ConversionTypeTest(u32 type);
// The pointer moved to the next attribute record of a record image: 725 with no
// current record, 19 at the end marker (moved 8 bytes on), 1513 for a length below
// 16 or above the record size, or a next record beyond the bytes in use.
ZKSTATUS NextAttributeRecord(const u8* record, u32 recordBytes, const u8** current);
