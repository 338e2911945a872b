/*
 * Builds, edits and frees doubly linked lists of cluster runs, and keeps a set of copied runs that
 * can be sorted and intersected. A RUN_SET owns its copies: Append and CopyFrom add a chain made
 * aside, Sort relinks the same nodes, and Free drops them, each leaving first and last in step.
 * Intersect sorts both sets in place, turns their real runs into ranges and walks the two lists
 * together.
 */
#include "fs/ntfs/NtfsRunSet.h"

#include <algorithm>
#include <new>
#include <vector>

#include "fs/ntfs/NtfsSupport.h"

namespace {

NTFS_RUN* LastOf(NTFS_RUN* list) {
  while (list && list->next) list = list->next;
  return list;
}

// Copies runs after *last (or as the first when the set is empty); on failure the
// copies made so far are freed again and the set is as before.
ZKSTATUS AppendCopies(NTFS_RUN** first, NTFS_RUN** last, const NTFS_RUN* runs) {
  NTFS_RUN* head = nullptr;
  NTFS_RUN* tail = nullptr;
  for (const NTFS_RUN* r = runs; r; r = r->next) {
    NTFS_RUN* n = new (std::nothrow) NTFS_RUN{nullptr, tail, r->cluster, r->count};
    if (!n) {
      FreeNodes(&head);
      return ZK_NO_MEMORY;
    }
    if (tail) tail->next = n; else head = n;
    tail = n;
  }
  // No source runs counts as success and leaves the set alone; CopyFrom refuses a null list before
  // it gets here.
  if (!head) return ZK_OK;
  if (*last) {
    (*last)->next = head;
    // The chain was built with a null prev on its head, so the back link is made only now, when
    // nothing can fail any more.
    head->prev = *last;
  } else {
    *first = head;
  }
  *last = tail;
  return ZK_OK;
}

// 64-bit ends, because a first cluster near 2^31 plus its count does not fit 32 signed bits. A run
// of 5 clusters at 10 becomes 10 to 14.
struct Range {
  s64 start, end;   // inclusive
};

// The real runs of a sorted set as ranges.
std::vector<Range> Ranges(const NTFS_RUN* runs) {
  std::vector<Range> out;
  for (const NTFS_RUN* r = runs; r; r = r->next)
    if (r->cluster >= 0 && r->count > 0)
      out.push_back({r->cluster, static_cast<s64>(r->cluster) + r->count - 1});
  return out;
}

}  // namespace

// Only the head is known here, so a caller that also keeps a tail pointer has to update it itself.
ZKSTATUS InsertNode(NTFS_RUN** list, NTFS_RUN* reference, s32 cluster, u32 count, u32 mode,
                    NTFS_RUN** made) {
  if (!list) return ZK_BAD_PARAMETER;
  if (*list) {
    // RUN_INSERT_ONLY fits an empty list alone; on an empty list mode and reference are not looked
    // at.
    if (mode < RUN_INSERT_ONLY + 1 || mode > RUN_INSERT_BEFORE_LAST) return ZK_BAD_PARAMETER;
    if ((mode == RUN_INSERT_BEFORE || mode == RUN_INSERT_AFTER) && !reference)
      return ZK_BAD_PARAMETER;
  }
  NTFS_RUN* n = new (std::nothrow) NTFS_RUN{nullptr, nullptr, cluster, count};
  if (!n) return ZK_NO_MEMORY;
  if (made) *made = n;
  if (!*list) {
    *list = n;
    return ZK_OK;
  }
  NTFS_RUN* before = nullptr;   // n goes before this run, or after the last when null
  switch (mode) {
    case RUN_INSERT_BEFORE: before = reference; break;
    // After the last run this is null, which leads to the append below.
    case RUN_INSERT_AFTER: before = reference->next; break;
    case RUN_INSERT_END: before = nullptr; break;
    default: before = LastOf(*list); break;
  }
  if (before) {
    n->next = before;
    n->prev = before->prev;
    // A run without a predecessor was the head, so the list pointer must move to the new run.
    if (before->prev) before->prev->next = n; else *list = n;
    before->prev = n;
  } else {
    NTFS_RUN* last = LastOf(*list);
    last->next = n;
    n->prev = last;
  }
  return ZK_OK;
}

void FreeNodes(NTFS_RUN** list) {
  if (!list) return;
  NTFS_RUN* r = *list;
  while (r) {
    NTFS_RUN* next = r->next;
    delete r;
    r = next;
  }
  *list = nullptr;
}

// Forgets the runs without freeing them; a set that holds runs goes through Free instead.
void RUN_SET::Init() {
  first = nullptr;
  last = nullptr;
}

ZKSTATUS RUN_SET::CopyFrom(const NTFS_RUN* runs) {
  if (first || !runs) return ZK_BAD_PARAMETER;
  return AppendCopies(&first, &last, runs);
}

ZKSTATUS RUN_SET::Append(const NTFS_RUN* runs, u32 mode) {
  switch (mode) {
    case 1:
      if (first) return ZK_NOT_LOADED;
      return AppendCopies(&first, &last, runs);
    case 4: return AppendCopies(&first, &last, runs);
    case 2: case 3: case 5: case 6: return ZK_NOT_SUPPORTED;
    default: return ZK_BAD_PARAMETER;
  }
}

void RUN_SET::Free() {
  FreeNodes(&first);
  last = nullptr;
}

ZKSTATUS RUN_SET::Sort() {
  if (!first) return ZK_BAD_PARAMETER;
  std::vector<NTFS_RUN*> runs;
  for (NTFS_RUN* r = first; r; r = r->next) runs.push_back(r);
  // Hole and -1 runs have negative clusters and so sort before the real ones; runs with the same
  // first cluster keep their order.
  std::stable_sort(runs.begin(), runs.end(),
                   [](const NTFS_RUN* a, const NTFS_RUN* b) { return a->cluster < b->cluster; });
  for (size_t i = 0; i < runs.size(); ++i) {
    runs[i]->prev = i ? runs[i - 1] : nullptr;
    runs[i]->next = i + 1 < runs.size() ? runs[i + 1] : nullptr;
  }
  first = runs.front();
  last = runs.back();
  return ZK_OK;
}

NTFS_RUN* RUN_SET::Intersect(RUN_SET& other) {
  if (!first || !other.first) return nullptr;
  (void)Sort();  // both sets hold runs (checked above): it cannot fail
  (void)other.Sort();
  const std::vector<Range> a = Ranges(first), b = Ranges(other.first);
  NTFS_RUN* out = nullptr;
  NTFS_RUN* tail = nullptr;
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    const s64 start = std::max(a[i].start, b[j].start);
    const s64 end = std::min(a[i].end, b[j].end);
    if (start <= end) {
      // Ranges of real runs: start fits 31 bits and the count 32.
      NTFS_RUN* n = new (std::nothrow)
          NTFS_RUN{nullptr, tail, static_cast<s32>(start), static_cast<u32>(end - start + 1)};
      // Without memory the ranges found so far are freed and the answer is null, as it is when
      // nothing is shared.
      if (!n) {
        FreeNodes(&out);
        return nullptr;
      }
      if (tail) tail->next = n; else out = n;
      tail = n;
      // Only the range that ends first is finished. With 10 to 19 against 15 to 30 the shared run
      // is 5 clusters at 15, and 15 to 30 stays to meet the next range of this set.
      if (a[i].end <= b[j].end) ++i; else ++j;
    } else if (a[i].end < b[j].start) {
      ++i;
    } else {
      ++j;
    }
  }
  return out;
}
