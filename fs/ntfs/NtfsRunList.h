// The mapping pairs of a non-resident attribute part decoded into runs. Parts are
// decoded in order onto one list; the running position carries over from one part
// to the next, the running cluster starts at 0 in each part.
#pragma once
#include "engine/core/ZkTypes.h"
#include "fs/ntfs/NtfsRunSet.h"

struct RUN_DECODE {
  s64 vcn = 0;         // position reached
  s64 lcn = 0;         // running cluster of the part last decoded
  NTFS_RUN* first = nullptr;
  NTFS_RUN* last = nullptr;
};

// Decodes the part (a non-resident attribute record of attrLength bytes, already
// checked) onto the list. It must start where the list ends and its pairs must end
// with a 0 header inside the record, cover exactly its positions (lowest to
// highest, below 2^32 - 1) and hold runs of at least one cluster (else 1533). A running cluster of
// -1 gives a -1 run, one below that 1523; a real run of 2^32 or more 1524, one past
// clusterLimit 1523. On failure the runs of this part are taken off again.
ZKSTATUS DecodePartRuns(const u8* attr, u32 attrLength, u64 clusterLimit, RUN_DECODE* state);
