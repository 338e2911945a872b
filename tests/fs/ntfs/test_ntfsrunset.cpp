// Run sets and run nodes: copies, sorting and intersection against a brute-force
// set of clusters.
#include <gtest/gtest.h>

#include <random>
#include <set>
#include <utility>
#include <vector>

#include "fs/ntfs/NtfsRunSet.h"

namespace {

using Runs = std::vector<std::pair<s32, u32>>;

// Checks the linked run list and RUN_SET by turning plain vectors of start and count into lists
// and back. Build appends in the order given and leaves the nodes to the caller, who releases them
// with FreeNodes; Flatten reads a list back and checks its links on the way. For intersections,
// Clusters expands runs into single cluster numbers, and CheckIntersect compares
// RUN_SET::Intersect with the plain set intersection, first on chosen edge cases and then on
// random lists.
NTFS_RUN* Build(const Runs& runs) {
  NTFS_RUN* list = nullptr;
  for (const auto& r : runs) EXPECT_EQ(InsertNode(&list, nullptr, r.first, r.second, RUN_INSERT_END), 0u);
  return list;
}

// Each node's prev must be the node just visited, and null for the head, so a broken back link
// fails in whichever test reads the list.
Runs Flatten(const NTFS_RUN* list) {
  Runs out;
  const NTFS_RUN* prev = nullptr;
  for (const NTFS_RUN* r = list; r; r = r->next) {
    EXPECT_EQ(r->prev, prev);
    out.push_back({r->cluster, r->count});
    prev = r;
  }
  return out;
}

// Runs with a negative start are holes and add nothing. The sum is made in 64 bits, so a run near
// the top of the s32 range cannot overflow.
std::set<s64> Clusters(const Runs& runs) {
  std::set<s64> out;
  for (const auto& r : runs)
    if (r.first >= 0)
      for (u32 i = 0; i < r.second; ++i) out.insert(static_cast<s64>(r.first) + i);
  return out;
}

TEST(NtfsRunNodes, InsertModes) {
  NTFS_RUN* list = nullptr;
  NTFS_RUN* a = nullptr;
  ASSERT_EQ(InsertNode(&list, nullptr, 10, 1, RUN_INSERT_BEFORE, &a), 0u);   // empty: the only run
  NTFS_RUN* b = nullptr;
  ASSERT_EQ(InsertNode(&list, nullptr, 20, 1, RUN_INSERT_END, &b), 0u);
  ASSERT_EQ(InsertNode(&list, a, 5, 1, RUN_INSERT_BEFORE), 0u);
  ASSERT_EQ(InsertNode(&list, a, 15, 1, RUN_INSERT_AFTER), 0u);
  // No anchor is needed here: 18 goes in front of 20, the last run at this point.
  ASSERT_EQ(InsertNode(&list, nullptr, 18, 1, RUN_INSERT_BEFORE_LAST), 0u);
  ASSERT_EQ(InsertNode(&list, b, 25, 1, RUN_INSERT_AFTER), 0u);
  EXPECT_EQ(Flatten(list), (Runs{{5, 1}, {10, 1}, {15, 1}, {18, 1}, {20, 1}, {25, 1}}));
  // Refused with 4: RUN_INSERT_ONLY on a list that has runs, RUN_INSERT_AFTER without an anchor,
  // and an unknown mode. The list must keep its six runs.
  EXPECT_EQ(InsertNode(&list, nullptr, 1, 1, RUN_INSERT_ONLY), 4u);
  EXPECT_EQ(InsertNode(&list, nullptr, 1, 1, RUN_INSERT_AFTER), 4u);
  EXPECT_EQ(InsertNode(&list, a, 1, 1, 9), 4u);
  EXPECT_EQ(Flatten(list).size(), 6u);
  FreeNodes(&list);
  EXPECT_EQ(list, nullptr);
}

TEST(NtfsRunSets, CopyAppendAndSort) {
  NTFS_RUN* runs = Build({{30, 2}, {-2, 4}, {10, 5}, {-1, 1}, {20, 1}});
  RUN_SET set;
  EXPECT_EQ(set.Sort(), 4u);
  EXPECT_EQ(set.CopyFrom(nullptr), 4u);
  ASSERT_EQ(set.CopyFrom(runs), 0u);
  // A set that already has runs refuses a second CopyFrom. Append in mode 1 is refused too, with
  // 725, while mode 4 adds copies behind the present runs.
  EXPECT_EQ(set.CopyFrom(runs), 4u);
  EXPECT_EQ(set.Append(runs, 1), 725u);
  for (u32 mode : {2u, 3u, 5u, 6u}) EXPECT_EQ(set.Append(runs, mode), 1u);
  EXPECT_EQ(set.Append(runs, 7), 4u);
  EXPECT_EQ(set.Append(runs, 0), 4u);
  ASSERT_EQ(set.Append(runs, 4), 0u);
  EXPECT_EQ(Flatten(set.first).size(), 10u);
  EXPECT_EQ(set.last->cluster, 20);
  // The copies are the set's own: the source list is untouched by the sort.
  ASSERT_EQ(set.Sort(), 0u);
  EXPECT_EQ(Flatten(set.first), (Runs{{-2, 4}, {-2, 4}, {-1, 1}, {-1, 1}, {10, 5}, {10, 5},
                                      {20, 1}, {20, 1}, {30, 2}, {30, 2}}));
  EXPECT_EQ(set.first->prev, nullptr);
  EXPECT_EQ(set.last->next, nullptr);
  EXPECT_EQ(set.last->cluster, 30);
  EXPECT_EQ(Flatten(runs), (Runs{{30, 2}, {-2, 4}, {10, 5}, {-1, 1}, {20, 1}}));
  set.Free();
  EXPECT_EQ(set.first, nullptr);
  EXPECT_EQ(set.last, nullptr);
  // The call that gave 725 above succeeds now that Free has emptied the set.
  ASSERT_EQ(set.Append(runs, 1), 0u);
  EXPECT_EQ(Flatten(set.first).size(), 5u);
  FreeNodes(&runs);
}

// Compares clusters and not runs, so the result may be cut into pieces in any way. Holes in the
// inputs add nothing to the expected set.
void CheckIntersect(const Runs& a, const Runs& b) {
  NTFS_RUN* la = Build(a);
  NTFS_RUN* lb = Build(b);
  RUN_SET sa, sb;
  ASSERT_EQ(sa.CopyFrom(la), 0u);
  ASSERT_EQ(sb.CopyFrom(lb), 0u);
  NTFS_RUN* common = sa.Intersect(sb);
  const Runs got = Flatten(common);
  std::set<s64> want;
  const std::set<s64> ca = Clusters(a), cb = Clusters(b);
  for (s64 c : ca)
    if (cb.count(c)) want.insert(c);
  EXPECT_EQ(Clusters(got), want);
  // No common cluster must give a null list, not a list of empty runs.
  if (want.empty()) {
    EXPECT_EQ(common, nullptr);
  }
  // Both sets come back sorted.
  for (RUN_SET* s : {&sa, &sb}) {
    for (NTFS_RUN* r = s->first; r && r->next; r = r->next) EXPECT_LE(r->cluster, r->next->cluster);
  }
  FreeNodes(&common);
  FreeNodes(&la);
  FreeNodes(&lb);
}

TEST(NtfsRunSets, IntersectEdges) {
  CheckIntersect({{0, 10}}, {{10, 5}});                 // touching, no common cluster
  CheckIntersect({{0, 11}}, {{10, 5}});                 // one common cluster at the ends
  CheckIntersect({{0, 100}}, {{10, 5}, {50, 2}});       // one run contains others
  CheckIntersect({{10, 5}, {50, 2}}, {{0, 100}});
  // The common clusters are 10 to 12 and 20 to 59; the short run inside the long one must not hide
  // the rest of it.
  CheckIntersect({{0, 100}, {5, 30}}, {{10, 3}, {20, 40}});   // containment inside one set
  CheckIntersect({{0, 50}, {10, 100}}, {{20, 11}, {60, 11}});
  CheckIntersect({{-2, 10}, {5, 5}}, {{-2, 10}, {-1, 3}});    // holes hold no clusters
  CheckIntersect({{7, 1}}, {{7, 1}});
  // The first run ends just below 0x7FFFFFFF, so start plus count still fits a signed 32-bit
  // number, with nothing to spare.
  CheckIntersect({{0x7FFFFFF0, 0x0F}}, {{0x7FFFFFF8, 0x07}});
}

TEST(NtfsRunSets, IntersectAgreesWithBruteForceOnRandomLists) {
  std::mt19937 rng(4105);
  for (int round = 0; round < 400; ++round) {
    Runs a, b;
    const int na = 1 + static_cast<int>(rng() % 12), nb = 1 + static_cast<int>(rng() % 12);
    // Up to 12 runs of 1 to 25 clusters crowd each other when they start below 60; below 400 they
    // leave gaps and often miss.
    const u32 span = round < 200 ? 60 : 400;
    for (int i = 0; i < na; ++i)
      a.push_back({rng() % 17 == 0 ? -2 : static_cast<s32>(rng() % span), 1 + rng() % 25});
    for (int i = 0; i < nb; ++i)
      b.push_back({rng() % 17 == 0 ? -1 : static_cast<s32>(rng() % span), 1 + rng() % 25});
    SCOPED_TRACE(round);
    CheckIntersect(a, b);
    // An ASSERT inside CheckIntersect leaves just that function, so the loop has to look for the
    // failure itself.
    if (HasFailure()) break;
  }
}

TEST(NtfsRunSets, IntersectOfAnEmptySetIsNone) {
  NTFS_RUN* la = Build({{1, 5}});
  RUN_SET sa, empty;
  ASSERT_EQ(sa.CopyFrom(la), 0u);
  EXPECT_EQ(sa.Intersect(empty), nullptr);
  EXPECT_EQ(empty.Intersect(sa), nullptr);
  FreeNodes(&la);
}

}  // namespace
