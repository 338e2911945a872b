// FAT_FILESYSTEM::Resize: the caller has copied the partition's sectors listed in
// the moved-from extents to those in the moved-to extents; the FAT and the
// directories are made to follow, paging files truncated, then the volume is
// rebuilt at its new size.
#include <new>

#include "engine/core/DbgMgr.h"
#include "engine/core/Progress.h"
#include "engine/fsbase/FsBase.h"
#include "fs/fat/FatDirBlock.h"
#include "fs/fat/FatExecutor.h"
#include "fs/fat/FatFs.h"
#include "engine/core/MessageIds.h"

namespace {

// The clusters of an extent list, one at a time.
class CLUSTER_WALK {
 public:
  CLUSTER_WALK(const FAT_VOLUME_INFO* v, const FILE_EXTENTS* list) : v_(v), list_(list) {}
  // False at the end; 4 in *rc for a run outside the data area.
  bool Next(u32* cluster, ZKSTATUS* rc) {
    while (left_ == 0) {
      if (run_ >= list_->GetCount()) return false;
      const FILE_EXTENT& e = list_->GetRuns()[run_++];
      if (e.count == 0) continue;
      if (e.start < v_->FirstDataSect()) {
        *rc = ZK_BAD_PARAMETER;
        return false;
      }
      at_ = v_->SectorToCluster(e.start);
      left_ = (e.count + v_->sectorsPerCluster - 1) / v_->sectorsPerCluster;
    }
    if (at_ < 2 || at_ > v_->MaxCluster()) {
      *rc = ZK_BAD_PARAMETER;
      return false;
    }
    *cluster = at_++;
    --left_;
    return true;
  }

 private:
  const FAT_VOLUME_INFO* v_;
  const FILE_EXTENTS* list_;
  u32 run_ = 0;
  u32 at_ = 0;
  u32 left_ = 0;
};

// Every pair walks inside the data area and both lists hold as many clusters.
ZKSTATUS CheckPairs(const FAT_VOLUME_INFO* v, const FILE_EXTENTS* from, const FILE_EXTENTS* to) {
  CLUSTER_WALK f(v, from), t(v, to);
  ZKSTATUS rc = ZK_OK;
  u32 a = 0, b = 0;
  for (;;) {
    const bool moreF = f.Next(&a, &rc);
    const bool moreT = t.Next(&b, &rc);
    if (rc != ZK_OK) return rc;
    if (moreF != moreT) return ZK_BAD_PARAMETER;
    if (!moreF) return ZK_OK;
  }
}

// The resize's progress record ("Changing structures"), done on every exit.
class RESIZE_PROGRESS {
 public:
  RESIZE_PROGRESS() : p_(new (std::nothrow) Progress()) {
    if (p_) p_->SetTextById(MSG_CHANGING_STRUCTURES);
  }
  ~RESIZE_PROGRESS() {
    if (!p_) return;
    (void)p_->Done();  // the resize has its status
    delete p_;
  }
  RESIZE_PROGRESS(const RESIZE_PROGRESS&) = delete;
  RESIZE_PROGRESS& operator=(const RESIZE_PROGRESS&) = delete;
  void Range(u32 low, u32 high) {
    if (p_) p_->SetRange(low, high);
  }
  ZKSTATUS Position(u64 done, u64 total) { return p_ ? p_->SetPosition(done, total) : ZK_OK; }

 private:
  Progress* p_;
};

u64 ExtentSectors(const FILE_EXTENTS* list) {
  u64 n = 0;
  for (u32 i = 0; i < list->GetCount(); ++i) n += list->GetRuns()[i].count;
  return n;
}

}  // namespace

ZKSTATUS FAT_FILESYSTEM::Resize(u32, u32 newSectors, void* movedFrom, void* movedTo) {
  const FILE_EXTENTS* from = static_cast<const FILE_EXTENTS*>(movedFrom);
  const FILE_EXTENTS* to = static_cast<const FILE_EXTENTS*>(movedTo);
  if (from && !to) return ZK_BAD_PARAMETER;
  RESIZE_PROGRESS progress;
  progress.Range(0, 5);
  ZKSTATUS rc = InitBoot(nullptr);
  if (rc == ZK_OK) rc = ReadFat();
  if (rc != ZK_OK) return rc;
  if (writeFault) return writeFault;
  FAT_VOLUME_INFO* v = volumeInfo;
  CLUSTER_MAP_BLOCKS* translation = nullptr;
  if (from) {
    rc = CheckPairs(v, from, to);
    if (rc != ZK_OK) return rc;
    progress.Range(5, 25);
    const u64 total = 2 * ExtentSectors(from);
    u64 done = 0;
    CLUSTER_WALK f(v, from), t(v, to);
    u32 src = 0, dst = 0;
    while (rc == ZK_OK && f.Next(&src, &rc) && t.Next(&dst, &rc)) {
      done += v->sectorsPerCluster;
      rc = progress.Position(done < total ? done : total, total);
      if (rc != ZK_OK) break;
      if (src == dst) continue;
      const u32 was = v->GetNextCluster(dst);
      if (was != 0 && !FatIsBad(was)) {
        // The target leaves the chain it was in.
        const u32 prev = v->GetPrevCluster(dst);
        if (prev != 0) v->SetNextCluster(prev, was >= FAT_END_OF_CHAIN ? 0x0FFFFFFF : was);
      }
      const u32 prev = v->GetPrevCluster(src);
      const bool head = prev == 0;
      if (!head) {
        v->SetNextCluster(prev, dst);
      } else {
        if (!translation) {
          translation = new (std::nothrow) CLUSTER_MAP_BLOCKS(v->clusterCount + 2);
          if (!translation || !translation->IsUsable() || translation->MakeEmpty(true) != ZK_OK) {
            rc = ZK_NO_MEMORY;
            break;
          }
        }
        translation->SetNextCluster(src, dst);
      }
      const u32 next = v->GetNextCluster(src);
      v->SetNextCluster(dst, next == dst ? 0x0FFFFFFF : next, head);
      v->SetNextCluster(src, 0);
    }
    // The FAT goes out before the entries that name the new chain heads.
    if (rc == ZK_OK) rc = WriteFat(0);
  }
  if (translation) progress.Range(25, 50);
  else progress.Range(from ? 25 : 5, from ? 30 : 10);
  if (rc == ZK_OK && translation) {
    delete dirTree;
    dirTree = new (std::nothrow) FAT_DIR_BLOCKS(this, v->totalSectors);
    if (!dirTree) rc = ZK_NO_MEMORY;
    if (rc == ZK_OK) rc = dirTree->ReadDirectory(translation);
    if (rc == ZK_OK) rc = dirTree->WriteDirectory(false, false);
    // FAT32: a moved root cluster goes into the boot sector.
    if (rc == ZK_OK && v->fatType == FAT_TYPE_32) rc = WriteBootSector(false);
  }
  delete translation;
  if (rc == ZK_OK) rc = TruncatePagingFiles();
  progress.Range(translation || !from ? 50 : 30, 100);
  if (rc == ZK_OK) rc = ResizeFatVolumeTo(newSectors);
  return rc;
}
