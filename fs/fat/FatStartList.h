// Which directory entries point at a given cluster: one node per file or directory
// entry with a non-zero start cluster, sorted by start cluster, with a shortcut to
// every 1000th node so that lookups stay short on very large trees.
#pragma once
#include "engine/core/ZkTypes.h"

constexpr u32 START_LIST_POOL_NODES = 1000;
constexpr u32 START_LIST_MAX_POOLS = 1000;
constexpr u32 START_LIST_NODE_LIMIT = 1000000;
constexpr u32 START_LIST_STRIDE = 1000;

struct START_CLUST_NODE {
  u32 startCluster;
  u32 block;
  u32 index;
  u8 isFile;
  u8 isDir;
  START_CLUST_NODE* next;
  START_CLUST_NODE* prev;
};

class START_CLUST_LIST {
 public:
  START_CLUST_LIST();
  ~START_CLUST_LIST();
  START_CLUST_LIST(const START_CLUST_LIST&) = delete;
  START_CLUST_LIST& operator=(const START_CLUST_LIST&) = delete;

  ZKSTATUS AddToList(u32 startCluster, u32 block, u32 index, u8 isFile, u8 isDir,
                     START_CLUST_NODE* existing = nullptr);
  void RemoveCluster(u32 startCluster);
  void RemoveBlock(u32 block);
  void ChangeBlock(u32 oldBlock, u32 newBlock);
  ZKSTATUS ReplaceCluster(u32 oldCluster, u32 newCluster);
  ZKSTATUS Find(u32 startCluster, u32* block, u32* index);
  ZKSTATUS FindNext(u32 startCluster, u32* block, u32* index);
  ZKSTATUS FirstFile(u32* block, u32* index);
  ZKSTATUS NextFile(u32* block, u32* index);
  ZKSTATUS FirstDir(u32* block, u32* index);
  ZKSTATUS NextDir(u32* block, u32* index);
  u32 GetLargestShare();
  bool TestList();

  u32 GetCount() const { return ulCheckCount; }
  u32 GetNodesHandedOut() const { return handedOut; }
  u32 GetShortcutCount() const { return shortcutCount; }
  START_CLUST_NODE* GetHead() const { return head; }
  START_CLUST_NODE* GetShortcut(u32 k) const { return k < shortcutCount ? shortcuts[k] : nullptr; }
  // Nodes visited by lookups and insertions since the list was made (a measure of
  // the work done, for the callers' complexity checks).
  u64 GetSteps() const { return steps; }

 private:
  START_CLUST_NODE* StretchStart(u32 startCluster);
  void Unlink(START_CLUST_NODE* node, u32 position);
  ZKSTATUS Walk(bool first, bool wantFile, u32* block, u32* index);

  u32 ulCheckCount;
  START_CLUST_NODE* head;
  START_CLUST_NODE* tail;
  START_CLUST_NODE* cursor;
  u32 largestShare;
  START_CLUST_NODE* pools[START_LIST_MAX_POOLS];
  u32 poolCount;
  u32 handedOut;
  START_CLUST_NODE* shortcuts[START_LIST_MAX_POOLS];
  u32 shortcutCount;
  u64 steps;
};
