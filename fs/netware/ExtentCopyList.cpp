/*
 * Moves disk extents in two passes, one that reads the sources into memory and a later one that
 * writes the targets from it. A node leaves the free list when AddBuffer gives it memory, waits on
 * the ready list, joins the active list through Activate once its extent is filled in, and returns
 * to ready through Recycle with its buffer still attached. ReadAll and WriteAll both send the
 * active list through Pass, which joins neighbouring extents into larger transfers. The redirected
 * form takes its buffers from the memory budget and splits transfers around redirected sectors.
 */
#include "fs/netware/ExtentCopyList.h"

#include <cstring>
#include <new>

#include "engine/core/Progress.h"
#include "engine/disk/LogIO.h"
#include "engine/disk/Memory.h"
#include "fs/netware/NetWareArea.h"
#include "fs/netware/RedirectionArea.h"

namespace {
u32 g_budgetOverride = 0;
}

void SetExtentCopyBudget(u32 bytes) { g_budgetOverride = bytes; }

u32 ExtentCopyBudget() {
  if (g_budgetOverride) return g_budgetOverride;
  u32 budget = 0;
  (void)zkGetAvailableMemory(&budget);  // always ZK_OK
  return budget;
}

EXTENT_COPY_LIST::~EXTENT_COPY_LIST() { (void)zkFreeMemory(&pool); }  // a free: nothing to report

// Starts over with n empty nodes on the free list. Node pointers obtained earlier are dead after
// this call, because the old pool is freed first. A count of 0 leaves the list empty and is no
// error.
ZKSTATUS EXTENT_COPY_LIST::MakePool(u32 n) {
  (void)zkFreeMemory(&pool);  // a free: nothing to report
  freeList = ready = active = nullptr;
  poolSize = 0;
  if (n == 0) return ZK_OK;
  // Worked out in 64 bits because zkGetMemory takes a u32: a wrapped product would allocate fewer
  // nodes than the loop below links.
  if (static_cast<u64>(n) * sizeof(EXTENT_NODE) > 0xFFFFFFFFull ||
      zkGetMemory(static_cast<u32>(n * sizeof(EXTENT_NODE)), &pool) != ZK_OK)
    return ZK_NO_MEMORY;
  std::memset(static_cast<void*>(pool), 0, n * sizeof(EXTENT_NODE));
  for (u32 i = 0; i < n; ++i) pool[i].next = i + 1 < n ? &pool[i + 1] : nullptr;
  freeList = pool;
  poolSize = n;
  return ZK_OK;
}

// Returns 0 when no free node is left. The list keeps just the pointer, so the memory stays the
// caller's to free and must outlive the node's use. Ready is a stack: the buffer added last is
// taken first.
u32 EXTENT_COPY_LIST::AddBuffer(u8* buffer, u32 bytes) {
  EXTENT_NODE* n = freeList;
  if (!n) return 0;
  freeList = n->next;
  n->buffer = buffer;
  n->capacity = bytes;
  n->next = ready;
  ready = n;
  return 1;
}

EXTENT_NODE* EXTENT_COPY_LIST::TakeReady() {
  EXTENT_NODE* n = ready;
  if (n) {
    ready = n->next;
    n->next = nullptr;
  }
  return n;
}

// Pushes on the front, so with sort off a pass meets the extents in reverse order of activation.
void EXTENT_COPY_LIST::Activate(EXTENT_NODE* node) {
  node->next = active;
  active = node;
}

void EXTENT_COPY_LIST::Recycle() {
  // Back on the ready list in the active list's order, so that the next batch
  // takes its buffers in the order this one used them: neighbouring extents then
  // lie side by side in memory and a pass can move them in one transfer.
  EXTENT_NODE* reversed = nullptr;
  while (EXTENT_NODE* n = active) {
    active = n->next;
    n->next = reversed;
    reversed = n;
  }
  while (EXTENT_NODE* n = reversed) {
    reversed = n->next;
    // The extent is wiped but buffer and capacity stay, so the node can be taken again without
    // another AddBuffer.
    n->source = n->target = n->count = 0;
    n->next = ready;
    ready = n;
  }
}

u32 EXTENT_COPY_LIST::CountActive() {
  u32 c = 0;
  for (EXTENT_NODE* n = active; n; n = n->next) ++c;
  return c;
}

// Source 0 means not read and never matches. Comparing the distance avoids a sum that could wrap:
// source 100 with count 8 matches 100 to 107.
EXTENT_NODE* EXTENT_COPY_LIST::FindBySource(u32 s) {
  for (EXTENT_NODE* n = active; n; n = n->next)
    if (n->source && s >= n->source && s - n->source < n->count) return n;
  return nullptr;
}

EXTENT_NODE* EXTENT_COPY_LIST::FindByTarget(u32 s) {
  for (EXTENT_NODE* n = active; n; n = n->next)
    if (n->target && s >= n->target && s - n->target < n->count) return n;
  return nullptr;
}

// A stable merge sort of a node list by a key.
template <class Key>
void EXTENT_COPY_LIST::SortList(EXTENT_NODE** list, Key key) {
  // Merges neighbouring runs of width 1, 2, 4 and so on until a round needs at most one merge.
  // Keys 3, 1, 2 become 1, 3, 2 after the first round and 1, 2, 3 after the second. An empty list
  // ends at once.
  for (u32 width = 1;; width *= 2) {
    EXTENT_NODE* in = *list;
    EXTENT_NODE* head = nullptr;
    EXTENT_NODE** tail = &head;
    u32 merges = 0;
    while (in) {
      ++merges;
      EXTENT_NODE* a = in;
      u32 an = 0;
      while (in && an < width) {
        in = in->next;
        ++an;
      }
      EXTENT_NODE* b = in;
      u32 bn = 0;
      while (in && bn < width) {
        in = in->next;
        ++bn;
      }
      while (an || bn) {
        EXTENT_NODE* take;
        // On equal keys the earlier run goes first, which is what keeps the sort stable.
        if (an && (!bn || key(a) <= key(b))) {
          take = a;
          a = a->next;
          --an;
        } else {
          take = b;
          b = b->next;
          --bn;
        }
        *tail = take;
        tail = &take->next;
      }
    }
    *tail = nullptr;
    *list = head;
    if (merges <= 1) return;
  }
}

// Nodes with key 0 come to the front, where Pass skips them, so they do not separate extents that
// could be joined.
void EXTENT_COPY_LIST::SortActive(bool bySource) {
  if (bySource)
    SortList(&active, [](const EXTENT_NODE* n) { return n->source; });
  else
    SortList(&active, [](const EXTENT_NODE* n) { return n->target; });
}

// Stops at the first failure with that status. Nodes the pass had not reached keep result -1, and
// so do nodes it skipped for having no sector on this side. The active list stays filled, so the
// same buffers can be written after a read.
template <class Piece>
ZKSTATUS EXTENT_COPY_LIST::Pass(bool reading, u32 handle, REDIRECTION_AREA* area, Piece piece) {
  Progress progress;
  if (sort) SortActive(reading);
  u64 total = 0;
  for (EXTENT_NODE* n = active; n; n = n->next) {
    n->result = -1;
    if (reading ? n->source : n->target) total += n->count;
  }
  auto at = [reading](const EXTENT_NODE* n) { return reading ? n->source : n->target; };
  u64 done = 0;
  for (EXTENT_NODE* n = active; n;) {
    if (!at(n)) {
      n = n->next;
      continue;
    }
    // A run of nodes whose sectors and buffers both follow on goes as one transfer
    // when no sector of it is redirected.
    EXTENT_NODE* last = n;
    u64 count = n->count;
    // Two nodes of 8 sectors at 100 and 108 join when the second buffer starts 4096 bytes after
    // the first. The joined count is held to 65535 sectors, and a node that overruns its buffer
    // ends the run.
    while (last->next && at(last->next) && static_cast<u64>(at(last)) + last->count == at(last->next) &&
           last->buffer + static_cast<size_t>(last->count) * 512 == last->next->buffer &&
           static_cast<u64>(last->count) * 512 <= last->capacity && count + last->next->count <= 0xFFFF) {
      last = last->next;
      count += last->count;
    }
    u32 r = 0;
    // The loop above checks the capacity of nodes that have a successor in the run, so the last
    // one is checked here. A lone node goes through piece.
    const bool whole = last != n && static_cast<u64>(last->count) * 512 <= last->capacity &&
                       (!area || !area->FirstRedirectedSector(&r, at(n), static_cast<u32>(count)));
    EXTENT_NODE* end = last->next;
    if (whole) {
      const u32 c = static_cast<u32>(count);
      const ZKSTATUS rc = reading ? zkLogRead(handle, at(n), n->buffer, c)
                                  : zkLogWrite(handle, at(n), n->buffer, c);
      for (EXTENT_NODE* m = n; m != end; m = m->next) m->result = static_cast<s32>(rc);
      if (rc != ZK_OK) return rc;
      done += count;
    } else {
      // With a redirected sector somewhere in the run, its nodes go one at a time, and piece finds
      // the redirected parts.
      for (EXTENT_NODE* m = n; m != end; m = m->next) {
        if (static_cast<u64>(m->count) * 512 > m->capacity) {
          m->result = ZK_BAD_PARAMETER;
          return ZK_BAD_PARAMETER;
        }
        const ZKSTATUS rc = piece(m, at(m));
        m->result = static_cast<s32>(rc);
        if (rc != ZK_OK) return rc;
        done += m->count;
      }
    }
    // Progress only: a pass stops at a failed transfer only.
    (void)progress.SetPosition(done, total ? total : 1);
    n = end;
  }
  (void)progress.Done();  // progress only: every transfer is done
  return ZK_OK;
}

ZKSTATUS EXTENT_COPY_LIST::ReadAll(u32 handle) {
  return Pass(true, handle, nullptr, [handle](EXTENT_NODE* n, u32 at) {
    return zkLogRead(handle, at, n->buffer, n->count);
  });
}

ZKSTATUS EXTENT_COPY_LIST::WriteAll(u32 handle) {
  return Pass(false, handle, nullptr, [handle](EXTENT_NODE* n, u32 at) {
    return zkLogWrite(handle, at, n->buffer, n->count);
  });
}

REDIRECTED_COPY_LIST::~REDIRECTED_COPY_LIST() {
  delete sourceArea;
  delete targetArea;
  if (bufferBlocks) {
    // A free: nothing to report.
    for (u32 i = 0; i < bufferBlockCount; ++i) (void)zkFreeMemory(&bufferBlocks[i]);
    (void)zkFreeMemory(&bufferBlocks);  // a free: nothing to report
  }
}

namespace {
// Gives the list its own copy with a freshly loaded table, so the caller keeps ownership of the
// area passed in. The old copy goes first: after a failure *to is null, and a pass would then run
// without redirection.
ZKSTATUS CopyArea(REDIRECTION_AREA* from, REDIRECTION_AREA** to) {
  delete *to;
  *to = nullptr;
  if (!from) return ZK_OK;
  REDIRECTION_AREA* copy = new (std::nothrow) REDIRECTION_AREA(*from);
  if (!copy) return ZK_NO_MEMORY;
  const ZKSTATUS rc = copy->LoadRedirectionTable();
  if (rc != ZK_OK) {
    delete copy;
    return rc;
  }
  *to = copy;
  return ZK_OK;
}
}  // namespace

ZKSTATUS REDIRECTED_COPY_LIST::SetSourceArea(REDIRECTION_AREA* a) { return CopyArea(a, &sourceArea); }
ZKSTATUS REDIRECTED_COPY_LIST::SetTargetArea(REDIRECTION_AREA* a) { return CopyArea(a, &targetArea); }

ZKSTATUS REDIRECTED_COPY_LIST::SetupBuffers(u32 a, u32 b, u32 c) {
  const u32 budget = ExtentCopyBudget();
  // Half the budget must hold the reserve and at least one block. This also keeps the subtraction
  // below from wrapping, and c <= a gives at least one chunk per block.
  if (a == 0 || c == 0 || c > a || budget / 2 < static_cast<u64>(a) + b) return ZK_NO_MEMORY;
  // With a budget of 1048576, blocks of 65536 and a reserve of 65536, this is (524288 - 65536) /
  // 65536 = 7 blocks; chunks of 16384 then make 28 nodes.
  bufferBlockCount = (budget / 2 - b) / a;
  const u32 chunks = a / c;
  ZKSTATUS rc = MakePool(bufferBlockCount * chunks);
  if (rc != ZK_OK) return rc;
  if (zkGetMemory(bufferBlockCount * static_cast<u32>(sizeof(u8*)), &bufferBlocks) != ZK_OK) {
    bufferBlockCount = 0;
    return ZK_NO_MEMORY;
  }
  std::memset(bufferBlocks, 0, bufferBlockCount * sizeof(u8*));
  // A block that cannot be had is skipped and the call still succeeds, so nodeCount tells how many
  // buffers there really are.
  for (u32 i = 0; i < bufferBlockCount; ++i)
    if (zkGetMemory(a, &bufferBlocks[i]) != ZK_OK) bufferBlocks[i] = nullptr;
  // Chunks go on the ready stack last first, so that they are taken in memory order.
  for (u32 i = bufferBlockCount; i-- > 0 && freeList;) {
    if (!bufferBlocks[i]) continue;
    for (u32 k = chunks; k-- > 0 && AddBuffer(bufferBlocks[i] + k * c, c);) ++nodeCount;
  }
  return ZK_OK;
}

// Splits an extent at redirection borders. For 16 sectors at 100 with 104 to 111 redirected in one
// run, it moves 4 from 100, 8 from the spare location and 4 from 112.
ZKSTATUS REDIRECTED_COPY_LIST::Through(u32 handle, bool reading) {
  REDIRECTION_AREA* area = reading ? sourceArea : targetArea;
  return Pass(reading, handle, area, [handle, reading, area](EXTENT_NODE* n, u32 at) {
    u32 s = at, left = n->count;
    u8* buf = n->buffer;
    ZKSTATUS rc = ZK_OK;
    while (left) {
      u32 r = 0;
      const u32 hit = area->FirstRedirectedSector(&r, s, left);
      u32 run, from = s;
      if (!hit) {
        run = left;
      } else if (r > s) {
        run = r - s;
      } else {
        run = area->RedirectedRunEnd(s);
        // A run length of 0 becomes 1 so that the loop advances, and a longer run is cut at the
        // extent's end.
        if (run == 0 || run > left) run = run ? left : 1;
        from = area->GetStart() + area->RedirectedLocation(s);
      }
      rc = reading ? zkLogRead(handle, from, buf, run) : zkLogWrite(handle, from, buf, run);
      if (rc != ZK_OK) return rc;
      s += run;
      left -= run;
      buf += static_cast<size_t>(run) * 512;
    }
    return rc;
  });
}

// Through uses its area without a null check, so a list with no source area must take the plain
// path.
ZKSTATUS REDIRECTED_COPY_LIST::ReadAll(u32 handle) {
  return sourceArea ? Through(handle, true) : EXTENT_COPY_LIST::ReadAll(handle);
}

ZKSTATUS REDIRECTED_COPY_LIST::WriteAll(u32 handle) {
  return targetArea ? Through(handle, false) : EXTENT_COPY_LIST::WriteAll(handle);
}
