/*
 * Moves clusters in batches until the map has no entry left. Execute indexes the FAT and the map
 * backwards, checks the map, then alternates two kinds of batch: direct moves into free targets,
 * and indirect moves through temporary clusters for chains and loops whose targets are still
 * occupied. Mover holds the queue and its data; Relink, FixDirectories and ClearBatch then commit
 * a batch, in that order. They share movedBmp (the sources of the batch being committed),
 * chainStarts (first clusters that moved) and remaining, which tells Execute when to stop.
 */
#include "fs/fat/FatExecutor.h"

#include <new>

#include "engine/core/DbgMgr.h"
#include "engine/core/ErrorList.h"
#include "engine/fsbase/Bitmap.h"
#include "engine/fsbase/UsageBitmap.h"
#include "fs/fat/FatDirBlock.h"
#include "fs/fat/FatFs.h"
#include "fs/fat/FatMover.h"
#include "fs/fat/FatProgressScope.h"
#include "engine/core/MessageIds.h"

namespace {
// Tested after a whole queue is written, so a pass can run past it: with 4,000 jobs to a queue the
// pass ends at 12,000.
constexpr u32 kDirectPassClusters = 10000;
constexpr u32 kEntryBytes = 32;

// A bitmap whose Create fails is deleted and reported as null, so callers need one test for both
// failures.
USAGE_BITMAP* MakeBitmap(u32 bits, bool allSet) {
  USAGE_BITMAP* b = new (std::nothrow) USAGE_BITMAP;
  if (b && b->Create(bits, allSet) != ZK_OK) {
    delete b;
    b = nullptr;
  }
  return b;
}

// Cluster numbers start at 2: 0 (free), 1 and the marks above highest are no links. The test also
// keeps fatPrev from being indexed past its end.
bool IsLink(u32 value, u32 highest) { return value >= 2 && value <= highest; }

constexpr u32 kOneRecordClusters = 100000;

// The progress of one move: a record whose unit is the whole move, or above
// 100,000 clusters an outer record that advances a percent at a time and an inner
// "Processing cluster batch" record per percent of the clusters. Each Mover phase
// runs inside its share of the current record.
class MOVE_PROGRESS {
 public:
  // big is declared before unit and inner because both are initialised from it. At 250,000
  // clusters unit is 2,500 and two records run; at exactly 100,000 one record covers the whole
  // move.
  explicit MOVE_PROGRESS(u32 total)
      : big(total > kOneRecordClusters), unit(big ? total / 100 : total), inner(big) {
    if (big && outer) outer->SetRange(0, 1);
    if (inner) inner->SetTextById(MSG_PROCESSING_CLUSTER_BATCH);
  }
  // The inner record is required just for big moves; Execute takes false as lack of memory.
  bool Made() const { return outer && (!big || inner); }
  Progress* Current() const { return big ? inner.Get() : outer.Get(); }
  // The next share clusters of the work.
  void Phase(u32 share) {
    // With unit 2,500 and count 1,000, a share of 500 gives the range 40 to 60. The share is
    // counted before its work runs, so Phase must be called ahead of the step it stands for.
    const u32 from = Percent(count);
    count += share;
    if (Current()) Current()->SetRange(from, Percent(count));
  }
  // A finished percent completes the inner record; the next one starts at 0 with
  // the excess carried over.
  void Settle() {
    // With unit 2,500 a count of 6,000 completes two inner records and carries 1,000 into the
    // third.
    while (big && count >= unit && unit > 0) {
      count -= unit;
      inner.Reset(false);
      const u32 high = outer->GetHigh();
      // The outer range begins with its end at 1, so the hundredth finished percent would ask for
      // 101; it is held at 100.
      outer->SetNextRange(high < 100 ? high + 1 : 100);
      inner.Reset(true);
      if (inner) inner->SetTextById(MSG_PROCESSING_CLUSTER_BATCH);
    }
  }

 private:
  u32 Percent(u32 clusters) const {
    if (unit == 0) return 100;
    // The product needs 64 bits: above 42,949,672 clusters, times 100 no longer fits in 32. The
    // cap covers a batch that runs past the current unit.
    const u64 p = static_cast<u64>(clusters) * 100 / unit;
    return p > 100 ? 100 : static_cast<u32>(p);
  }
  bool big;
  u32 unit;
  u32 count = 0;
  FAT_PROGRESS_SCOPE outer;
  FAT_PROGRESS_SCOPE inner;
};
}  // namespace

EXECUTOR_FAT::EXECUTOR_FAT(FAT_FILESYSTEM* fs) : fs(fs) {}

EXECUTOR_FAT::~EXECUTOR_FAT() { Release(); }

// Can run twice, as it does when RunFatClusterExecutor calls it before the destructor: the
// pointers are null by then. mMover goes before io because it was given the raw io pointer. The
// move map belongs to the caller and is just let go.
void EXECUTOR_FAT::Release() {
  delete movedBmp;
  delete tempClustBmp;
  delete chainStarts;
  delete mMover;
  movedBmp = tempClustBmp = chainStarts = nullptr;
  mMover = nullptr;
  moveMap = nullptr;
  io.reset();
  fatPrev.clear();
  mapPrev.clear();
}

u32 EXECUTOR_FAT::Fat(u32 c) { return fs->volumeInfo->GetNextCluster(c); }

// Writes a FAT entry and keeps fatPrev in step. The old successor's reverse link is cleared only
// if it still names c, because during a move two clusters can share a successor: after 5->6 is
// copied to 9, fatPrev[6] is 9, and clearing 5 later must not lose that.
void EXECUTOR_FAT::SetFat(u32 c, u32 value) {
  const u32 highest = fs->volumeInfo->MaxCluster();
  const u32 old = Fat(c);
  if (IsLink(old, highest) && fatPrev[old] == c) fatPrev[old] = 0;
  fs->volumeInfo->SetNextCluster(c, value);
  if (IsLink(value, highest)) fatPrev[value] = c;
}

u32 EXECUTOR_FAT::Map(u32 c) { return moveMap->GetNextCluster(c); }

// Target 0 takes c out of the map. mapPrev[0] is left alone, so 0 can stand for "no predecessor".
void EXECUTOR_FAT::SetMap(u32 c, u32 target) {
  const u32 old = Map(c);
  if (old < mapPrev.size() && mapPrev[old] == c) mapPrev[old] = 0;
  moveMap->SetNextCluster(c, target);
  if (target < mapPrev.size() && target != 0) mapPrev[target] = c;
}

bool EXECUTOR_FAT::Moved(u32 c) { return movedBmp && c < movedBmp->GetBitCount() && movedBmp->IsSet(c); }

// One walk over the FAT and one over the map save a search for the predecessor at every relink. A
// 0 in fatPrev marks the first cluster of a chain. Later changes have to go through SetFat and
// SetMap, or the indexes no longer match.
void EXECUTOR_FAT::BuildIndexes(u32 highest) {
  fatPrev.assign(highest + 1, 0);
  mapPrev.assign(highest + 1, 0);
  FAT_BLOCKS* fat = fs->volumeInfo->fat;
  for (u32 c = fat->GetNextUsedCluster(2); c != FAT_NONE && c <= highest; c = fat->GetNextUsedCluster(c + 1)) {
    const u32 next = Fat(c);
    if (IsLink(next, highest)) fatPrev[next] = c;
  }
  for (u32 c = moveMap->GetNextUsedCluster(2); c != FAT_NONE && c <= highest;
       c = moveMap->GetNextUsedCluster(c + 1)) {
    const u32 t = Map(c);
    if (t != 0 && t <= highest) mapPrev[t] = c;
  }
}

// x's data now lies at y: the FAT follows. A chain start keeps its entry until the
// directory entries name y.
void EXECUTOR_FAT::Relink(u32 x, u32 y) {
  // Example: chain 5->6 moves to 9 and 10. Relink(5, 9) gives 9->6 and leaves 5->6, since 5 is a
  // start. Relink(6, 10) finds 9 before 6 and sets 9->10, then finds the old copy 5 and sets
  // 5->10. Whether the directory entry names 5 or 9, it leads to the complete chain.
  SetFat(y, Fat(x));
  const u32 p = PrevInFat(x);
  if (p == 0) {
    // x keeps its FAT entry here; FixDirectories renames the start and ClearBatch then frees x.
    dirUpdate = 1;
    chainStarts->SetBit(x);
    return;
  }
  SetFat(p, y);
  // The predecessor can exist twice, at its old and its new place. If p is a source of this batch
  // the other copy is its target, otherwise it is the cluster mapped onto p. Without this step
  // that copy would still lead to x, which is freed next.
  const u32 q = Moved(p) ? Map(p) : PrevInMap(p);
  if (q != 0 && Fat(q) == x) SetFat(q, y);
  SetFat(x, 0);
}

// Ends a committed batch: the old clusters become free and leave the map, which opens them as
// targets for the next pass. It has to follow FixDirectories, because until then a directory entry
// may still name an old first cluster.
void EXECUTOR_FAT::ClearBatch() {
  for (u32 i = movedBmp->GetNextSet(0); i != BITMAP_NONE && i < movedBmp->GetBitCount();
       i = movedBmp->GetNextSet(i + 1)) {
    SetFat(i, 0);
    SetMap(i, 0);
    movedBmp->ClearBit(i);
    if (remaining) --remaining;
  }
}

ZKSTATUS EXECUTOR_FAT::Flush() { return fs->FlushDisk(); }

// Checks the map before data moves and prepares its loops. The first walk validates every pair and
// marks the targets, the second unmarks those reached from a chain's head, and what is left marked
// lies on loops. Loops too long for the queue are cut here, so the call changes the map and needs
// the indexes of BuildIndexes.
ZKSTATUS EXECUTOR_FAT::CheckMapIntegrity(u32 highest) {
  if (!mMover) {
    DbgPrintf("EXECUTOR_FAT::CheckMapIntegrity - mMover is NULL.\n");
    return ZK_BAD_PARAMETER;
  }
  if (!moveMap) {
    DbgPrintf("EXECUTOR_FAT::CheckMapIntegrity - moveMap is NULL.\n");
    return ZK_BAD_PARAMETER;
  }
  const u32 slots = mMover->GetFreeSlots();
  longestChain = longestQueuedLoop = 0;
  std::unique_ptr<USAGE_BITMAP> targets(MakeBitmap(highest + 1, false));
  if (!targets) return ZK_NO_MEMORY;
  for (u32 c = moveMap->GetNextUsedCluster(0); c != FAT_NONE && c <= highest; c = moveMap->GetNextUsedCluster(c + 1)) {
    const u32 t = Map(c);
    if (t == 0) continue;
    if (c < 2 || Fat(c) == 0) {
      DbgPrintf("CheckMapIntegrity - Cluster %d scheduled to be moved (it is a free cluster)\n", c);
      return ZK_BAD_MOVE_MAP;
    }
    if (t > highest || t < 2) {
      DbgPrintf("CheckMapIntegrity - Cluster %d scheduled to be moved beyond last cluster\n", c);
      return ZK_BAD_MOVE_MAP;
    }
    // Two sources with one target would overwrite each other's data.
    if (targets->IsSet(t)) {
      DbgPrintf("CheckMapIntegrity - Cluster %d is destination for more than one move\n", t);
      return ZK_BAD_MOVE_MAP;
    }
    // An occupied target is acceptable only if its own data is due to leave.
    if (Fat(t) != 0 && Map(t) == 0) {
      DbgPrintf("CheckMapIntegrity - Target cluster %d is occupied and is not scheduled for a move\n", t);
      return ZK_BAD_MOVE_MAP;
    }
    targets->SetBit(t);
  }
  // Chains run from the mapped clusters that are no target.
  for (u32 c = moveMap->GetNextUsedCluster(2); c != FAT_NONE && c <= highest; c = moveMap->GetNextUsedCluster(c + 1)) {
    if (Map(c) == 0 || targets->IsSet(c)) continue;
    u32 links = 0;
    // Counts moves, not clusters: 5->6->7 with 7 free has two links. The bound on links ends the
    // walk even if the map does not.
    for (u32 e = c; e != 0 && links <= highest; e = Map(e)) {
      if (e != c) targets->ClearBit(e);
      if (Map(e) != 0) ++links;
      else break;
    }
    if (links > longestChain) longestChain = links;
  }
  // What stays marked lies on loops.
  u32 loops = 0;
  for (u32 a = targets->GetNextSet(2); a != BITMAP_NONE && a <= highest; a = targets->GetNextSet(a + 1)) {
    u32 length = 0;
    u32 e = a;
    do {
      targets->ClearBit(e);
      ++length;
      e = Map(e);
    } while (e != a && e != 0 && length <= highest);
    ++loops;
    // A loop that fits the queue can be read whole before anything is written, so it stays as it
    // is for QueueIndirectJobs.
    if (length <= slots) {
      if (length > longestQueuedLoop) longestQueuedLoop = length;
    } else {
      // Cutting example: with two slots the loop 5->6->7->5 is too long. Using temporary 20, 5 is
      // mapped to 20 and 6 is kept as its real target. That leaves the chain 6->7->5->20, which
      // direct moves can empty from its end; Execute adds 20->6 once the rest is done.
      const u32 available = CountTempClusters(highest);
      const u32 temp = available ? GetNextTempCluster(2) : FAT_NONE;
      if (available == 0 || temp == FAT_NONE) {
        DbgPrintf("CheckMapIntegrity - No temp clusts available to break looping move chain\n");
        return ZK_BAD_MOVE_MAP;
      }
      if (!tempClustBmp) {
        DbgPrintf("CheckMapIntegrity - tempClustBmp is NULL.\n");
        return ZK_BAD_PARAMETER;
      }
      if (brokenLoops + 1 >= FAT_MAX_BROKEN_LOOPS) {
        DbgPrintf("CheckMapIntegrity - Too many looping move chains found\n");
        return ZK_BAD_MOVE_MAP;
      }
      // The cluster is taken out of the temporaries for good, because it holds loop data until the
      // very end.
      tempClustBmp->ClearBit(temp);
      loopTemps[brokenLoops] = temp;
      loopTargets[brokenLoops] = Map(a);
      ++brokenLoops;
      SetMap(a, temp);
    }
    if (length > longestChain) longestChain = length;
  }
  if (loops) DbgPrintf("CheckMapIntegrity - Move map contains %d looping chains\n", loops);
  // The longest figure covers the queued loops as well as the chains.
  if (longestChain < longestQueuedLoop) longestChain = longestQueuedLoop;
  return ZK_OK;
}

// Fills the queue with moves whose target is free now. With 5->6, 6->7 and 7 free, just 6->7 is
// taken: 6 stays occupied in the FAT until the batch is committed, so 5->6 waits for a later pass.
// The return value is the number queued, 0 ending the caller's loop.
u32 EXECUTOR_FAT::QueueDirectJobs(u32* position, u32 highest) {
  if (!mMover) {
    DbgPrintf("EXECUTOR_FAT::QueueDirectJobs - mMover is NULL.\n");
    return 0;
  }
  if (!movedBmp) {
    DbgPrintf("EXECUTOR_FAT::QueueDirectJobs - movedBmp is NULL.\n");
    return 0;
  }
  FAT_VOLUME_INFO* v = fs->volumeInfo;
  u32 queued = 0;
  for (u32 i = moveMap->GetNextUsedCluster(*position); i != FAT_NONE && i <= highest;
       i = moveMap->GetNextUsedCluster(i + 1)) {
    const u32 t = Map(i);
    if (t == 0 || Moved(i) || Fat(t) != 0) continue;
    // A refusal means that no more jobs fit; the position stays on i so that the next call tries
    // the same cluster again.
    if (!mMover->AddJob(v->ClusterToSector(i), v->ClusterToSector(t), 0)) {
      *position = i;
      return queued;
    }
    movedBmp->SetBit(i);
    ++queued;
  }
  *position = highest + 1;
  return queued;
}

// Builds the set of temporaries on the first call and just counts it afterwards. Free clusters
// that the map uses as a source or target are left out, as temporary data there would collide with
// a move. Clusters freed later are not added. Lack of memory counts as no temporaries.
u32 EXECUTOR_FAT::CountTempClusters(u32 highest) {
  if (!tempClustBmp) {
    tempClustBmp = MakeBitmap(highest + 1, true);
    if (!tempClustBmp) return 0;
    tempClustBmp->ClearBit(0);
    tempClustBmp->ClearBit(1);
    FAT_BLOCKS* fat = fs->volumeInfo->fat;
    for (u32 c = 2; c <= highest; ++c) {
      // Reserved clusters belong to a range being emptied.
      if (Fat(c) != 0 || fat->IsReserved(c)) tempClustBmp->ClearBit(c);
    }
    for (u32 c = moveMap->GetNextUsedCluster(0); c != FAT_NONE && c <= highest;
         c = moveMap->GetNextUsedCluster(c + 1)) {
      const u32 t = Map(c);
      if (t == 0) continue;
      tempClustBmp->ClearBit(c);
      if (t <= highest) tempClustBmp->ClearBit(t);
    }
  }
  return tempClustBmp->GetSetCount(0, highest, 0xFFFFFFFF);
}

// The search begins behind the given cluster, so passing the last result steps to the next one
// without marking it used.
u32 EXECUTOR_FAT::GetNextTempCluster(u32 cluster) {
  if (!tempClustBmp) return FAT_NONE;
  const u32 c = tempClustBmp->GetNextSet(cluster + 1);
  return c == BITMAP_NONE || c >= tempClustBmp->GetBitCount() ? FAT_NONE : c;
}

// Queues stretches of blocked chains and loops, each job with a temporary, and records them in
// moves, which needs a place for every free slot. The temporaries are chosen again from the start
// in each batch, since the previous batch has emptied them.
u32 EXECUTOR_FAT::QueueIndirectJobs(u32 highest, INDIRECT_MOVE* moves) {
  if (!mMover) {
    DbgPrintf("EXECUTOR_FAT::QueueIndirectJobs - mMover is NULL.\n");
    return 0;
  }
  if (!movedBmp) {
    DbgPrintf("EXECUTOR_FAT::QueueIndirectJobs - movedBmp is NULL.\n");
    return 0;
  }
  if (!moveMap) {
    DbgPrintf("EXECUTOR_FAT::QueueIndirectJobs - moveMap is NULL.\n");
    return 0;
  }
  FAT_VOLUME_INFO* v = fs->volumeInfo;
  const u32 slots0 = mMover->GetFreeSlots();
  u32 available = CountTempClusters(highest);
  u32 cursor = 2;
  u32 queued = 0;
  for (u32 k = moveMap->GetNextUsedCluster(2); k != FAT_NONE && k <= highest; k = moveMap->GetNextUsedCluster(k + 1)) {
    const u32 c = Map(k);
    if (c == 0 || Moved(k) || Moved(c)) continue;
    // One job needs both a slot and a temporary, so the smaller number limits the stretch.
    u32 l = mMover->GetFreeSlots() < available ? mMover->GetFreeSlots() : available;
    // e: the first cluster of the stretch, l links before the chain's end.
    u32 e = c;
    u32 steps = 0;
    // e trails the end of the chain by l links. For 5->6->7->8->9 with two slots, c is 6; the
    // steps to 7 and 8 use up l, the step to 9 moves e to 7, and the jobs are 7->8 and 8->9.
    // Taking the end first matters: a stretch from the middle would write onto a cluster that has
    // not left.
    for (u32 cur = Map(c); cur != 0 && cur != c && steps <= highest; cur = Map(cur), ++steps) {
      if (l > 0)
        --l;
      else
        e = Map(e);
    }
    // Room left: reach back towards the head, which itself stays out.
    for (u32 guard = 0; l > 0 && guard <= highest; ++guard, --l) {
      // Without a predecessor e is the head. No move waits for its cluster, and it can go directly
      // once its target has been emptied.
      const u32 p = PrevInMap(e);
      if (p == 0 || p == c) {
        e = Map(e);
        break;
      }
      e = p;
    }
    // On a loop the Moved test ends the walk: 5->6->5 queues both clusters and stops on meeting
    // the first again.
    for (u32 f = Map(e); f != 0 && e != 0 && !Moved(e); e = f, f = Map(e)) {
      const u32 temp = GetNextTempCluster(cursor);
      if (temp == FAT_NONE) return queued;
      cursor = temp;
      --available;
      // Written before AddJob is asked; if the job is refused, the entry lies past the returned
      // count and is ignored.
      moves[queued] = {e, temp, f};
      if (!mMover->AddJob(v->ClusterToSector(e), v->ClusterToSector(f), v->ClusterToSector(temp))) return queued;
      movedBmp->SetBit(e);
      if (++queued >= slots0) return queued;
    }
    // A loop has to be queued whole, so when the longest one might not fit any more, the rest
    // waits for an empty queue.
    if (mMover->GetFreeSlots() < longestQueuedLoop) return queued;
  }
  return queued;
}

void EXECUTOR_FAT::UseMover(Mover* mover) {
  delete mMover;
  mMover = mover;
}

// Changes the start cluster inside directory data that waits in the queue. Those buffers were read
// before the entries changed and are written to the targets afterwards; unpatched, they would
// bring the old number back. list holds pairs of sector and entry index and ends at sector 0.
void EXECUTOR_FAT::UpdateQueueMemory(u32 o, u32 n, const u32* list) {
  if (!mMover) {
    DbgPrintf("EXECUTOR_FAT::UpdateQueueMemory - mMover is NULL.\n");
    return;
  }
  FAT_VOLUME_INFO* v = fs->volumeInfo;
  const bool wide = v->fatType == FAT_TYPE_32 || (fs->dirTree && fs->dirTree->wideClustersIn16);
  for (u32 k = 0; list && list[k] != 0; k += 2) {
    const u32 sector = list[k];
    const u32 index = list[k + 1];
    const u32 f = v->ClusterToSector(v->SectorToCluster(sector));
    // A 512-byte sector holds 16 entries of 32 bytes.
    if (index > 15) {
      DbgPrintf("UpdateQueueMemory: Invalid index into sector %d\n", f);
      continue;
    }
    u8* buffer = mMover->FindJobBuffer(f, sector - f);
    if (!buffer) continue;
    u8* e = buffer + index * kEntryBytes;
    // The start cluster is split in a FAT entry: the low half is in bytes 26-27, the high half in
    // bytes 20-21, lowest byte first.
    const u16 low = static_cast<u16>(e[26] | (e[27] << 8));
    const u16 high = static_cast<u16>(e[20] | (e[21] << 8));
    // FAT12/16 keep the EA handle in bytes 20-21 unless the tree holds wide clusters.
    if (low != (o & 0xFFFF) || (wide && high != (o >> 16))) {
      DbgPrintf("UpdateQueueMemory: Directory Entry mismatch\n");
      continue;
    }
    e[26] = static_cast<u8>(n);
    e[27] = static_cast<u8>(n >> 8);
    if (wide) {
      e[20] = static_cast<u8>(n >> 16);
      e[21] = static_cast<u8>(n >> 24);
    }
  }
}

// Makes the directories follow a batch: moved directory clusters first, then entries that name a
// moved first cluster, then the FAT32 root in the boot sector. Map(i) must still hold the new
// place, so this runs before ClearBatch. An error does not stop the walk; the last one is
// returned, and Execute then frees nothing.
ZKSTATUS EXECUTOR_FAT::FixDirectories(USAGE_BITMAP* starts, bool track) {
  if (!starts) return ZK_BAD_PARAMETER;
  if (!movedBmp) {
    DbgPrintf("EXECUTOR_FAT::FixDirectories - movedBmp is NULL.\n");
    return ZK_BAD_PARAMETER;
  }
  FAT_DIR_BLOCKS* tree = fs->dirTree;
  FAT_VOLUME_INFO* v = fs->volumeInfo;
  if (!tree) return ZK_BAD_PARAMETER;
  std::vector<u32> list;
  {
    const u32 shares = tree->GetMaxClusterShares();
    // Room for one pair per possible share of a cluster, plus the closing 0.
    list.assign(2 * static_cast<size_t>(shares) + 1, 0);
  }
  ZKSTATUS last = ZK_OK;
  const u32 oldRoot = v->rootCluster;
  for (u32 i = movedBmp->GetNextSet(0); i != BITMAP_NONE && i < movedBmp->GetBitCount(); i = movedBmp->GetNextSet(i + 1)) {
    if (!tree->dirClusters || i >= tree->dirClusters->GetBitCount() || !tree->dirClusters->IsSet(i)) continue;
    ZKSTATUS rc = tree->MoveDirCluster(i, Map(i), true, false, true, list.data());
    if (rc != ZK_OK) last = rc;
  }
  if (dirUpdate) {
    for (u32 i = starts->GetNextSet(0); i != BITMAP_NONE && i < starts->GetBitCount(); i = starts->GetNextSet(i + 1)) {
      list[0] = 0;
      ZKSTATUS rc = tree->UpdateStartingCluster(i, Map(i), true, true, list.data());
      // The root chain of FAT32 has no entry naming it.
      if (rc == ZK_STATUS_4003 && i == oldRoot) rc = ZK_OK;
      if (rc != ZK_OK) last = rc;
      // Wanted just between the write to the temporaries and the write to the targets, while the
      // queue still holds directory data.
      if (track) UpdateQueueMemory(i, Map(i), list.data());
      starts->ClearBit(i);
    }
    dirUpdate = 0;
  }
  if (v->fatType == FAT_TYPE_32 && oldRoot >= 2 && Moved(oldRoot)) {
    v->rootCluster = Map(oldRoot);
    ZKSTATUS rc = fs->WriteBootSector(false);
    if (rc != ZK_OK) last = rc;
  }
  return last;
}

// Runs the whole move. A batch that fails before its Relink leaves the FAT naming the old
// clusters, whose data is still in place. Early returns leave the allocated members to Release.
ZKSTATUS EXECUTOR_FAT::Execute(FAT_BLOCKS* map) {
  moveMap = map;
  FAT_VOLUME_INFO* v = fs ? fs->volumeInfo : nullptr;
  if (!v || !v->fat || !map) return ZK_BAD_PARAMETER;
  const u32 highest = v->MaxCluster();
  u32 total = 0;
  for (u32 c = map->GetNextUsedCluster(2); c != FAT_NONE && c <= highest; c = map->GetNextUsedCluster(c + 1))
    if (Map(c) != 0) ++total;
  DbgPrintf("Execute - Total Clusters to be Moved = %d\n", total);
  if (total == 0) return ZK_OK;
  remaining = total;
  MOVE_PROGRESS progress(total);
  if (!progress.Made()) return ZK_NO_MEMORY;
  movedBmp = MakeBitmap(highest + 1, false);
  chainStarts = MakeBitmap(highest + 1, false);
  if (!movedBmp || !chainStarts) return ZK_NO_MEMORY;
  if (!fs->dirTree) {
    progress.Current()->SetRange(0, 2);
    ZKSTATUS rc = FatEnsureDirTree(fs);
    if (rc != ZK_OK) return rc;
  }
  io = std::make_unique<FAT_LOG_IO>(static_cast<u32>(fs->handle));
  mMover = new (std::nothrow) Mover(io.get(), static_cast<u32>(v->sectorsPerCluster) * FAT_SECTOR_BYTES);
  if (!mMover) return ZK_NO_MEMORY;
  ZKSTATUS rc = mMover->Init(total);
  if (rc != ZK_OK) return rc;
  // Must precede the check, which may cut loops through SetMap and so needs mapPrev.
  BuildIndexes(highest);
  rc = CheckMapIntegrity(highest);
  if (rc != ZK_OK) return rc;
  DbgPrintf("Execute - QueueSize = %d\n", mMover->GetFreeSlots());
  DbgPrintf("Execute - Longest Move Chain = %d\n", longestChain);

  bool anyBatch = false;
  while (rc == ZK_OK) {
    u32 position = 2, direct = 0;
    dirUpdate = 0;
    // Several queues can share one commit: movedBmp collects their sources, and neither the FAT
    // nor the directories change until the loop ends.
    for (u32 n; rc == ZK_OK && (n = QueueDirectJobs(&position, highest)) > 0;) {
      anyBatch = true;
      // Reading counts as half of the work, and the second share takes the rounding: 7 gives 3 and
      // 4.
      progress.Phase(n / 2);
      rc = mMover->ReadSources();
      progress.Phase(n - n / 2);
      if (rc == ZK_OK) rc = mMover->WriteTargets();
      mMover->Clear();
      progress.Settle();
      direct += n;
      if (direct >= kDirectPassClusters) break;
    }
    if (rc == ZK_OK && direct > 0) {
      // The copies have to be on the disk before the FAT names them.
      rc = Flush();
      for (u32 i = movedBmp->GetNextSet(0); rc == ZK_OK && i != BITMAP_NONE && i < movedBmp->GetBitCount();
           i = movedBmp->GetNextSet(i + 1))
        Relink(i, Map(i));
      if (rc == ZK_OK) rc = fs->FlushFat();
      if (rc == ZK_OK) rc = Flush();
      if (rc == ZK_OK) rc = FixDirectories(chainStarts, false);
      if (rc == ZK_OK) rc = Flush();
      // A failed directory fix leaves the old clusters named: they are not freed.
      if (rc == ZK_OK) ClearBatch();
      DbgPrintf("Execute - Clusters Moved Directly = %d (%d remaining)\n", direct, remaining);
    }
    if (rc != ZK_OK) break;
    u32 indirect = 0;
    // Indirect moves write the data twice, so they wait until a direct pass brings in less than
    // one queue.
    if (remaining > 0 && direct < mMover->GetCapacity()) {
      anyBatch = true;
      std::vector<INDIRECT_MOVE> moves(mMover->GetCapacity() + 1);
      const u32 n = QueueIndirectJobs(highest, moves.data());
      indirect = n;
      if (n > 0) {
        progress.Phase(n / 3);
        rc = mMover->ReadSources();
        progress.Phase(n / 3);
        if (rc == ZK_OK) rc = mMover->WriteTemporaries();
        if (rc == ZK_OK) rc = Flush();
        if (rc == ZK_OK) {
          for (u32 k = 0; k < n; ++k) {
            // The map must name the temporary first, because Relink and FixDirectories look up the
            // new place there.
            SetMap(moves[k].cluster, moves[k].temporary);
            Relink(moves[k].cluster, moves[k].temporary);
          }
          rc = fs->FlushFat();
        }
        if (rc == ZK_OK) rc = Flush();
        if (rc == ZK_OK) rc = FixDirectories(chainStarts, true);
        if (rc == ZK_OK) rc = Flush();
        if (rc == ZK_OK) ClearBatch();
        progress.Phase(n - 2 * (n / 3));
        // The data comes from the buffers read at the start, which is why the queue is not cleared
        // between the two writes.
        if (rc == ZK_OK) rc = mMover->WriteTargets();
        if (rc == ZK_OK) rc = Flush();
        if (rc == ZK_OK) {
          // The first ClearBatch already took these clusters off, yet they have a second leg to
          // go. With 10 remaining and n = 3 the count runs 7, 10, 7.
          remaining += n;
          for (u32 k = 0; k < n; ++k) {
            SetMap(moves[k].temporary, moves[k].target);
            movedBmp->SetBit(moves[k].temporary);
            Relink(moves[k].temporary, moves[k].target);
          }
          rc = fs->FlushFat();
        }
        if (rc == ZK_OK) rc = Flush();
        if (rc == ZK_OK) rc = FixDirectories(chainStarts, false);
        if (rc == ZK_OK) rc = Flush();
        mMover->Clear();
        if (rc == ZK_OK) ClearBatch();
        progress.Settle();
        DbgPrintf("Execute - Clusters Moved Indirectly = %d (%d remaining)\n", n, remaining);
      }
    }
    if (rc != ZK_OK) break;
    if (remaining == 0) {
      if (brokenLoops == 0) break;
      for (u32 k = 0; k < brokenLoops; ++k) {
        // The second leg of a cut loop. Its target is free by now because the other moves are
        // done; resetting brokenLoops makes this happen once.
        SetMap(loopTemps[k], loopTargets[k]);
        ++remaining;
      }
      brokenLoops = 0;
      continue;
    }
    // Neither kind of batch found a move, so another round would find none either.
    if (direct == 0 && indirect == 0) {
      DbgPrintf("Execute - There are %d entries still in the move map\n", remaining);
      rc = ZK_CLUSTERS_NOT_MOVED;
    }
  }
  if (rc == ZK_CANCELED) DbgPrintf("Execute cancelled with %d out of %d clusters moved\n", total - remaining, total);
  // Runs after a failure or cancel too, so that the batches already committed reach the disk. The
  // first failing status is the one returned.
  if (anyBatch) {
    ZKSTATUS frc = fs->FlushFat();
    if (rc == ZK_OK) rc = frc;
    ZKSTATUS wrc = fs->dirTree->WriteDirectory(false, false);
    if (rc == ZK_OK) rc = wrc;
  }
  delete mMover;
  mMover = nullptr;
  return rc;
}

// The executor lives for one map only; its indexes and bitmaps describe a single run.
ZKSTATUS RunFatClusterExecutor(FAT_FILESYSTEM* fs, FAT_BLOCKS* moveMap, u32, u32) {
  EXECUTOR_FAT executor(fs);
  ZKSTATUS rc = executor.Execute(moveMap);
  executor.Release();
  return rc;
}

