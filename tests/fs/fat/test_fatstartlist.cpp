// The start-cluster list: order among equal keys, shortcuts at every 1000th node,
// removal, replacement, the node limit and iteration by kind.
#include <gtest/gtest.h>

#include <vector>

#include "fs/fat/FatStartList.h"

namespace {

std::vector<u32> Keys(const START_CLUST_LIST& l) {
  // The walk follows only the next links, so the result shows the real order of the nodes,
  // whatever the shortcuts say.
  std::vector<u32> out;
  for (START_CLUST_NODE* n = l.GetHead(); n; n = n->next) out.push_back(n->startCluster);
  return out;
}

// Nodes with equal keys look alike in Keys; their block numbers tell them apart.
std::vector<u32> Blocks(const START_CLUST_LIST& l) {
  std::vector<u32> out;
  for (START_CLUST_NODE* n = l.GetHead(); n; n = n->next) out.push_back(n->block);
  return out;
}

}  // namespace

TEST(StartClustList, EqualKeysTakeTheirDocumentedPlaces) {
  START_CLUST_LIST l;
  const u32 keys[] = {5, 3, 5, 9, 5};
  // Block 100 + i records the order of insertion, so the blocks read back later show where each
  // equal key went.
  for (u32 i = 0; i < 5; ++i) ASSERT_EQ(l.AddToList(keys[i], 100 + i, i, 1, 0), ZK_OK);
  EXPECT_EQ(Keys(l), (std::vector<u32>{3, 5, 5, 5, 9}));
  // The three 5s: third (block 104), first (100), second (102).
  EXPECT_EQ(Blocks(l), (std::vector<u32>{101, 104, 100, 102, 103}));
  EXPECT_TRUE(l.TestList());
  EXPECT_EQ(l.GetLargestShare(), 3u);

  // Find gives the first node of the key in list order and FindNext goes on from there; 4003
  // reports both a key that is absent and the end of a run.
  u32 b = 0, i = 0;
  ASSERT_EQ(l.Find(5, &b, &i), ZK_OK);
  EXPECT_EQ(b, 104u);
  ASSERT_EQ(l.FindNext(5, &b, &i), ZK_OK);
  EXPECT_EQ(b, 100u);
  ASSERT_EQ(l.FindNext(5, &b, &i), ZK_OK);
  EXPECT_EQ(b, 102u);
  EXPECT_EQ(l.FindNext(5, &b, &i), 4003u);
  EXPECT_EQ(l.Find(4, &b, &i), 4003u);
  EXPECT_EQ(l.Find(5, nullptr, &i), 4u);
}

TEST(StartClustList, ShortcutsFollowInsertionsAndRemovals) {
  START_CLUST_LIST l;
  // Keys 10, 12, ... 2008 fill positions 0 to 999, which one shortcut covers; the next node lands
  // at position 1000 and needs a second.
  for (u32 i = 0; i < 1000; ++i) ASSERT_EQ(l.AddToList(10 + 2 * i, i, 0, 1, 0), ZK_OK);
  EXPECT_EQ(l.GetShortcutCount(), 1u);
  ASSERT_EQ(l.AddToList(5000, 1000, 0, 1, 0), ZK_OK);
  EXPECT_EQ(l.GetShortcutCount(), 2u);
  EXPECT_EQ(l.GetShortcut(1)->startCluster, 5000u);
  // Inserts at the head, in the middle, all of one key spanning the shortcut.
  ASSERT_EQ(l.AddToList(1, 7, 0, 1, 0), ZK_OK);
  // With key 1 at the head, 2006 sits at position 999, so the run of 2007 starts at position 1000,
  // right on the second shortcut.
  for (u32 i = 0; i < 30; ++i) ASSERT_EQ(l.AddToList(2007, 8, i % 16, 0, 1), ZK_OK);
  EXPECT_TRUE(l.TestList());
  for (u32 k = 0; k < l.GetShortcutCount(); ++k) {
    u32 pos = 0;
    for (START_CLUST_NODE* n = l.GetHead(); n != l.GetShortcut(k); n = n->next) ++pos;
    EXPECT_EQ(pos, 1000 * k);
  }
  const u32 before = l.GetCount();
  // This removes the very node the second shortcut points to, so the shortcut has to move on to a
  // surviving node, here 2008.
  l.RemoveCluster(2007);
  EXPECT_EQ(l.GetCount(), before - 30);
  EXPECT_TRUE(l.TestList());
  // These two removals bring the count from 1002 to 1000, where the second shortcut has to go.
  l.RemoveCluster(1);
  l.RemoveCluster(10);
  EXPECT_TRUE(l.TestList());
  EXPECT_EQ(l.GetShortcutCount(), (l.GetCount() + 999) / 1000);
  // Block 5 belongs to key 20 and block 1000 to key 5000, the last node.
  l.RemoveBlock(5);
  l.RemoveBlock(1000);
  EXPECT_TRUE(l.TestList());
  u32 b = 0, i = 0;
  EXPECT_EQ(l.Find(5000, &b, &i), 4003u);
  ASSERT_EQ(l.Find(12, &b, &i), ZK_OK);
  EXPECT_EQ(b, 1u);
}

TEST(StartClustList, ReplaceMovesEveryNodeOfAKeyEvenBeyondAThousand) {
  START_CLUST_LIST l;
  // A directory with 1500 subdirectories: their ".." entries all name cluster 50.
  for (u32 i = 0; i < 1500; ++i) ASSERT_EQ(l.AddToList(50, 200 + i, 1, 0, 1), ZK_OK);
  for (u32 i = 0; i < 100; ++i) ASSERT_EQ(l.AddToList(60 + i, 5000 + i, 0, 1, 0), ZK_OK);
  // The new key is above 60 to 159, so all 1500 nodes have to move from the front of the list to
  // its end.
  ASSERT_EQ(l.ReplaceCluster(50, 1000), ZK_OK);
  EXPECT_TRUE(l.TestList());
  u32 b = 0, i = 0, n = 0;
  EXPECT_EQ(l.Find(50, &b, &i), 4003u);
  for (ZKSTATUS rc = l.Find(1000, &b, &i); rc == ZK_OK; rc = l.FindNext(1000, &b, &i)) ++n;
  EXPECT_EQ(n, 1500u);
  EXPECT_EQ(Keys(l).back(), 1000u);
  EXPECT_EQ(l.GetNodesHandedOut(), 1600u);  // nodes reused, none new
}

TEST(StartClustList, IterationByKind) {
  START_CLUST_LIST l;
  // The last two arguments set the kind: 0, 1 is found by the directory iteration and 1, 0 by the
  // file iteration.
  ASSERT_EQ(l.AddToList(3, 1, 0, 0, 1), ZK_OK);
  ASSERT_EQ(l.AddToList(4, 2, 0, 1, 0), ZK_OK);
  ASSERT_EQ(l.AddToList(5, 3, 0, 0, 1), ZK_OK);
  u32 b = 0, i = 0;
  ASSERT_EQ(l.FirstFile(&b, &i), ZK_OK);
  EXPECT_EQ(b, 2u);
  EXPECT_EQ(l.NextFile(&b, &i), 504u);
  ASSERT_EQ(l.FirstDir(&b, &i), ZK_OK);
  EXPECT_EQ(b, 1u);
  // The step from block 1 to block 3 passes over the file node between them.
  ASSERT_EQ(l.NextDir(&b, &i), ZK_OK);
  EXPECT_EQ(b, 3u);
  EXPECT_EQ(l.NextDir(&b, &i), 504u);
  EXPECT_EQ(l.FirstFile(nullptr, &i), 4u);
  START_CLUST_LIST empty;
  EXPECT_EQ(empty.FirstDir(&b, &i), 504u);
  EXPECT_EQ(empty.Find(3, &b, &i), 4003u);
  EXPECT_EQ(empty.GetLargestShare(), 0u);
  EXPECT_TRUE(empty.TestList());
}

TEST(StartClustList, NodeLimitKeepsTheListConsistent) {
  START_CLUST_LIST l;
  for (u32 i = 0; i < START_LIST_NODE_LIMIT; ++i) ASSERT_EQ(l.AddToList(i + 2, i, 0, 1, 0), ZK_OK);
  EXPECT_EQ(l.AddToList(7, 1, 0, 1, 0), 3u);
  // The refused insertion must leave the count as it was.
  EXPECT_EQ(l.GetCount(), START_LIST_NODE_LIMIT);
  // Removed nodes stay in their pools: the limit counts nodes handed out.
  l.RemoveCluster(2);
  EXPECT_EQ(l.AddToList(2, 0, 0, 1, 0), 3u);
  EXPECT_TRUE(l.TestList());
}

TEST(StartClustList, LookupsStayShortOnLargeLists) {
  START_CLUST_LIST l;
  const u32 n = 200000;
  for (u32 i = 0; i < n; ++i) ASSERT_EQ(l.AddToList(2 + i, i, 0, 1, 0), ZK_OK);
  // The step counter is cumulative, so it is read after the build to leave the insertions out.
  const u64 before = l.GetSteps();
  u32 b = 0, idx = 0;
  // The stride of 197 spreads the keys from 2 to 196805; the bound allows 200 + 1000 + 2 steps for
  // each, far below a walk from the head.
  for (u32 k = 0; k < 1000; ++k) ASSERT_EQ(l.Find(2 + (k * 197) % n, &b, &idx), ZK_OK);
  // Each lookup scans at most the shortcut table and one stretch.
  EXPECT_LE(l.GetSteps() - before, 1000u * (n / 1000 + 1000 + 2));
}
