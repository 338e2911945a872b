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
