// The start-cluster list of the in-memory directory tree.
#include "fs/fat/FatStartList.h"

#include <cstring>
#include <new>

#include "engine/core/DbgMgr.h"

// Keeps directory entry positions (block and index) in a doubly linked list sorted by start
// cluster and answers which entries start at a given cluster. Nodes come from pools of 1000 that
// live as long as the list; unlinking a node does not give its slot back. Shortcut k stands at
// list position k times 1000, so a lookup can skip whole stretches, and each insert or unlink must
// shift the shortcuts behind the changed position. Find, FindNext and the file and directory walks
// share one cursor, so a search of one kind moves the place where another would continue.
START_CLUST_LIST::START_CLUST_LIST()
    : ulCheckCount(0),
      head(nullptr),
      tail(nullptr),
      cursor(nullptr),
      largestShare(0),
      poolCount(0),
      handedOut(0),
      shortcutCount(0),
      steps(0) {
  std::memset(pools, 0, sizeof pools);
  std::memset(shortcuts, 0, sizeof shortcuts);
}

START_CLUST_LIST::~START_CLUST_LIST() {
  for (u32 i = 0; i < poolCount; ++i) delete[] pools[i];
}

// The node a walk towards startCluster starts from: the last shortcut, from
// shortcut 1 on, whose start cluster is less than it, else the head.
START_CLUST_NODE* START_CLUST_LIST::StretchStart(u32 startCluster) {
  // The comparison is strict because entries may share a start cluster: with a shortcut in the
  // middle of a run of equal clusters, starting there would miss the nodes of the run before it.
  START_CLUST_NODE* from = head;
  for (u32 k = 1; k < shortcutCount; ++k) {
    ++steps;
    if (shortcuts[k] && shortcuts[k]->startCluster < startCluster)
      from = shortcuts[k];
    else
      break;
  }
  return from;
}

ZKSTATUS START_CLUST_LIST::AddToList(u32 startCluster, u32 block, u32 index, u8 isFile, u8 isDir,
                                     START_CLUST_NODE* existing) {
  START_CLUST_NODE* node = existing;
  if (!node) {
    if (handedOut >= START_LIST_NODE_LIMIT) {
      DbgPrintf("AddToList - 1 million node limit exceeded\n");
      return ZK_NO_MEMORY;
    }
    // A multiple of 1000 means that no pool exists yet or the last one is used up: the node after
    // the first 1000 opens pool 1 and takes its slot 0. A node passed in as existing skips all
    // this, so re-adding it needs no memory.
    if (handedOut % START_LIST_POOL_NODES == 0) {
      if (poolCount >= START_LIST_MAX_POOLS) return ZK_NO_MEMORY;
      START_CLUST_NODE* pool = new (std::nothrow) START_CLUST_NODE[START_LIST_POOL_NODES];
      if (!pool) return ZK_NO_MEMORY;
      pools[poolCount++] = pool;
    }
    node = &pools[poolCount - 1][handedOut % START_LIST_POOL_NODES];
    ++handedOut;
  }
  node->startCluster = startCluster;
  node->block = block;
  node->index = index;
  node->isFile = isFile;
  node->isDir = isDir;
  node->next = node->prev = nullptr;

  if (!head) {
    head = tail = node;
  } else if (startCluster <= head->startCluster) {
    node->next = head;
    head->prev = node;
    head = node;
    // The new head pushes every old node one position back, so each shortcut steps to the previous
    // node to keep its position; shortcut 0 lands on the new head.
    for (u32 k = 0; k < shortcutCount; ++k)
      if (shortcuts[k] && shortcuts[k]->prev) shortcuts[k] = shortcuts[k]->prev;
  } else if (startCluster >= tail->startCluster) {
    node->prev = tail;
    tail->next = node;
    tail = node;
  } else {
    START_CLUST_NODE* at = StretchStart(startCluster);
    while (at && at->startCluster < startCluster) {
      ++steps;
      at = at->next;
    }
    // at exists: the tail's start cluster is greater than the new one.
    node->next = at;
    node->prev = at->prev;
    if (at->prev) at->prev->next = node;
    at->prev = node;
    // Only shortcuts at or behind the insertion point shift. The new node goes in front of its
    // equals, so "greater or equal" picks exactly the nodes whose position grew by one.
    for (u32 k = 0; k < shortcutCount; ++k)
      if (shortcuts[k] && shortcuts[k]->startCluster >= startCluster && shortcuts[k]->prev)
        shortcuts[k] = shortcuts[k]->prev;
  }
  ++ulCheckCount;
  // When the count goes from 1000 to 1001, the tail stands at position 1000 and becomes shortcut
  // 1. This comes after the shift above, since the new shortcut already points at the right node.
  if (ulCheckCount % START_LIST_STRIDE == 1 && shortcutCount < START_LIST_MAX_POOLS)
    shortcuts[shortcutCount++] = tail;
  largestShare = 0;
  return ZK_OK;
}

// Unlinks a node at list position `position`: the shortcuts at or after it move
// to their next node; one is dropped when the count reaches a multiple of 1000.
void START_CLUST_LIST::Unlink(START_CLUST_NODE* node, u32 position) {
  // Shortcuts move while the node still has its next link, which is cleared below. For position
  // 1500 the loop starts at k = 1, skips it because 1000 lies before the node, and shifts from
  // shortcut 2 on.
  for (u32 k = position / START_LIST_STRIDE; k < shortcutCount; ++k) {
    if (k * START_LIST_STRIDE < position) continue;
    if (shortcuts[k]) shortcuts[k] = shortcuts[k]->next;
  }
  if (node->prev)
    node->prev->next = node->next;
  else
    head = node->next;
  if (node->next)
    node->next->prev = node->prev;
  else
    tail = node->prev;
  if (cursor == node) cursor = node->next;
  node->next = node->prev = nullptr;
  --ulCheckCount;
  if (ulCheckCount % START_LIST_STRIDE == 0 && shortcutCount > 0) shortcuts[--shortcutCount] = nullptr;
  largestShare = 0;
}

void START_CLUST_LIST::RemoveCluster(u32 c) {
  if (!head) return;
  // Position of the stretch start: the shortcut index times the stride.
  START_CLUST_NODE* at = head;
  u32 pos = 0;
  for (u32 k = 1; k < shortcutCount; ++k) {
    ++steps;
    if (shortcuts[k] && shortcuts[k]->startCluster < c) {
      at = shortcuts[k];
      pos = k * START_LIST_STRIDE;
    } else {
      break;
    }
  }
  while (at && at->startCluster < c) {
    ++steps;
    at = at->next;
    ++pos;
  }
  while (at && at->startCluster == c) {
    START_CLUST_NODE* next = at->next;
    Unlink(at, pos);
    at = next;   // the next node now stands at the same position
  }
  largestShare = 0;
}

void START_CLUST_LIST::RemoveBlock(u32 b) {
  START_CLUST_NODE* at = head;
  u32 pos = 0;
  while (at) {
    // The list is not sorted by block, so all of it is walked. The next node is taken first
    // because Unlink clears the links, and pos grows only past nodes that stay.
    START_CLUST_NODE* next = at->next;
    if (at->block == b)
      Unlink(at, pos);
    else
      ++pos;
    at = next;
  }
  largestShare = 0;
}

void START_CLUST_LIST::ChangeBlock(u32 oldBlock, u32 newBlock) {
  for (START_CLUST_NODE* at = head; at; at = at->next)
    if (at->block == oldBlock) at->block = newBlock;
}

ZKSTATUS START_CLUST_LIST::ReplaceCluster(u32 o, u32 n) {
  if (o == n || !head) return ZK_OK;
  // Collect the nodes of o in list order (any number of them), then re-add.
  START_CLUST_NODE* first = StretchStart(o);
  while (first && first->startCluster < o) first = first->next;
  u32 count = 0;
  for (START_CLUST_NODE* at = first; at && at->startCluster == o; at = at->next) ++count;
  if (count == 0) return ZK_OK;
  // The table is allocated before anything is unlinked, so running out of memory leaves the list
  // as it was. Removed nodes keep their block, index and flags in pool memory, which is what the
  // re-add below reads.
  START_CLUST_NODE** table = new (std::nothrow) START_CLUST_NODE*[count];
  if (!table) return ZK_NO_MEMORY;
  u32 i = 0;
  for (START_CLUST_NODE* at = first; at && at->startCluster == o; at = at->next) table[i++] = at;
  RemoveCluster(o);
  ZKSTATUS rc = ZK_OK;
  for (i = 0; i < count; ++i) {
    START_CLUST_NODE* node = table[i];
    ZKSTATUS r = AddToList(n, node->block, node->index, node->isFile, node->isDir, node);
    if (r != ZK_OK && rc == ZK_OK) rc = r;
  }
  delete[] table;
  return rc;
}

ZKSTATUS START_CLUST_LIST::Find(u32 c, u32* block, u32* index) {
  if (!block || !index) return ZK_BAD_PARAMETER;
  if (!head) {
    cursor = nullptr;
    return ZK_STATUS_4003;
  }
  cursor = StretchStart(c);
  // After a miss the cursor stands on the first node with a greater start cluster, or is null at
  // the end of the list.
  while (cursor && cursor->startCluster < c) {
    ++steps;
    cursor = cursor->next;
  }
  if (!cursor || cursor->startCluster != c) return ZK_STATUS_4003;
  *block = cursor->block;
  *index = cursor->index;
  return ZK_OK;
}

ZKSTATUS START_CLUST_LIST::FindNext(u32 c, u32* block, u32* index) {
  if (!block || !index) return ZK_BAD_PARAMETER;
  if (!cursor) return ZK_STATUS_4003;
  cursor = cursor->next;
  if (!cursor || cursor->startCluster != c) return ZK_STATUS_4003;
  *block = cursor->block;
  *index = cursor->index;
  return ZK_OK;
}

ZKSTATUS START_CLUST_LIST::Walk(bool first, bool wantFile, u32* block, u32* index) {
  if (!block || !index) return ZK_BAD_PARAMETER;
  START_CLUST_NODE* at = first ? head : (cursor ? cursor->next : nullptr);
  while (at && !(wantFile ? at->isFile : at->isDir)) at = at->next;
  if (!at) return ZK_FILE_NOT_FOUND;
  // The cursor moves only on a hit, so a walk that has run out leaves it on the last match.
  cursor = at;
  *block = at->block;
  *index = at->index;
  return ZK_OK;
}

ZKSTATUS START_CLUST_LIST::FirstFile(u32* block, u32* index) { return Walk(true, true, block, index); }
ZKSTATUS START_CLUST_LIST::NextFile(u32* block, u32* index) { return Walk(false, true, block, index); }
ZKSTATUS START_CLUST_LIST::FirstDir(u32* block, u32* index) { return Walk(true, false, block, index); }
ZKSTATUS START_CLUST_LIST::NextDir(u32* block, u32* index) { return Walk(false, false, block, index); }

u32 START_CLUST_LIST::GetLargestShare() {
  // Zero means "not worked out yet"; adding and unlinking reset it. Sorting puts equal clusters
  // side by side, so the longest run is the answer: 5, 5, 9 gives runs of 1, 2, 1 and a result of
  // 2.
  if (largestShare || !head) return largestShare;
  u32 best = 0;
  u32 run = 0;
  for (START_CLUST_NODE* at = head; at; at = at->next) {
    run = (at->prev && at->prev->startCluster == at->startCluster) ? run + 1 : 1;
    if (run > best) best = run;
  }
  largestShare = best;
  return best;
}

bool START_CLUST_LIST::TestList() {
  u32 pos = 0;
  for (START_CLUST_NODE* at = head; at; at = at->next, ++pos) {
    if (at->next && at->next->startCluster < at->startCluster) {
      DbgPrintf("DEBUG - TestList - Node %d is out of order\n", at->startCluster);
      return false;
    }
    if (pos % START_LIST_STRIDE == 0) {
      u32 k = pos / START_LIST_STRIDE;
      if (k >= shortcutCount || shortcuts[k] != at) {
        DbgPrintf("DEBUG - TestList - Shortcut %d is misplaced\n", k);
        return false;
      }
    }
  }
  // The shortcut count is the node count divided by 1000, rounded up: 1000 nodes need one
  // shortcut, 1001 need two.
  if (pos != ulCheckCount || shortcutCount != (ulCheckCount + START_LIST_STRIDE - 1) / START_LIST_STRIDE) {
    DbgPrintf("DEBUG - TestList - ulCheckCount is inaccurate\n");
    return false;
  }
  return true;
}
