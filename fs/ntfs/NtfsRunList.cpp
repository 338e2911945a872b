#include "fs/ntfs/NtfsRunList.h"

#include <new>

#include "fs/ntfs/NtfsPairs.h"
#include "fs/ntfs/NtfsRecord.h"
#include "fs/ntfs/NtfsSupport.h"

namespace {

bool Append(RUN_DECODE* s, s32 cluster, u32 count) {
  NTFS_RUN* n = new (std::nothrow) NTFS_RUN{nullptr, s->last, cluster, count};
  if (!n) return false;
  if (s->last) s->last->next = n; else s->first = n;
  s->last = n;
  return true;
}

// Takes the runs after keep (all when keep is null) off the list again.
void Truncate(RUN_DECODE* s, NTFS_RUN* keep) {
  NTFS_RUN* r = keep ? keep->next : s->first;
  if (keep) keep->next = nullptr; else s->first = nullptr;
  s->last = keep;
  FreeNodes(&r);
}

}  // namespace

ZKSTATUS DecodePartRuns(const u8* attr, u32 attrLength, u64 clusterLimit, RUN_DECODE* state) {
  if (!attr[ATTR_NONRESIDENT] || attrLength < 64) return ZK_BAD_PARAMETER;
  const s64 lowest = static_cast<s64>(Get64(attr + ATTR_LOWEST_VCN));
  const s64 highest = static_cast<s64>(Get64(attr + ATTR_HIGHEST_VCN));
  const u32 pairsOffset = Get16(attr + ATTR_PAIRS_OFFSET);
  if (pairsOffset >= attrLength) return ZK_BAD_RUN;
  const u8* p = attr + pairsOffset;
  const u8* end = attr + attrLength;
  if (lowest != state->vcn) return ZK_BAD_RUN;
  if (highest < 0) {
    // An empty attribute: only as the first part, and without pairs.
    return (highest == -1 && lowest == 0 && *p == 0) ? ZK_OK : ZK_BAD_RUN;
  }
  // Positions and run lengths are 32-bit in the run list; no part starts before 0.
  if (lowest < 0 || highest < lowest || highest >= 0xFFFFFFFFll) return ZK_BAD_RUN;

  // Each part's pairs count their clusters from 0 again.
  state->lcn = 0;
  NTFS_RUN* const keep = state->last;
  const s64 vcnBefore = state->vcn, lcnBefore = state->lcn;
  ZKSTATUS rc = ZK_OK;
  for (;;) {
    if (p >= end) {
      rc = ZK_BAD_RUN;   // no end of the pairs inside the record
      break;
    }
    if (*p == 0) break;
    s64 length = 0, offset = 0;
    const u8* next = nullptr;
    rc = DecodePair(p, static_cast<u32>(end - p), &next, &length, &offset);
    if (rc != ZK_OK) break;
    const bool hole = (*p >> 4) == 0;
    p = next;
    if (length <= 0 || length > highest + 1 - state->vcn) {
      rc = ZK_BAD_RUN;   // an empty run, or one past the part's end
      break;
    }
    s32 cluster = NTFS_RUN_HOLE;
    if (!hole) {
      s64 lcn = 0;
      if (__builtin_add_overflow(state->lcn, offset, &lcn) || lcn < -1) {
        rc = ZK_CLUSTER_PAST_LIMIT;
        break;
      }
      state->lcn = lcn;
      if (lcn == -1) {
        cluster = NTFS_RUN_MINUS1;
      } else if (static_cast<u64>(lcn) + static_cast<u64>(length) > 0x100000000ull) {
        rc = ZK_CLUSTER_RANGE;
        break;
      } else if (static_cast<u64>(lcn) + static_cast<u64>(length) > clusterLimit) {
        rc = ZK_CLUSTER_PAST_LIMIT;
        break;
      } else {
        cluster = static_cast<s32>(static_cast<u32>(lcn));
      }
    }
    if (!Append(state, cluster, static_cast<u32>(length))) {
      rc = ZK_NO_MEMORY;
      break;
    }
    state->vcn += length;
  }
  if (rc == ZK_OK && state->vcn != highest + 1) rc = ZK_BAD_RUN;   // the part ends short
  if (rc != ZK_OK) {
    Truncate(state, keep);
    state->vcn = vcnBefore;
    state->lcn = lcnBefore;
  }
  return rc;
}
