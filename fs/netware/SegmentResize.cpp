// In-place resize and move of a NetWare volume segment: the volume FAT rebuilt
// with room for added blocks or without removed ones, used blocks moved out of
// the range that goes away, chains, directory entries and first-block fields
// renumbered, the segment entries rewritten and the table blocks refitted.
#include <cstdio>
#include <cstring>
#include <new>
#include <utility>
#include <vector>

#include "engine/core/ErrorList.h"
#include "engine/core/Messages.h"
#include "engine/core/Progress.h"
#include "engine/disk/Disk.h"
#include "engine/disk/Memory.h"
#include "engine/disk/PI.h"
#include "engine/fsbase/BadSect.h"
#include "engine/fsbase/UsageBitmap.h"
#include "fs/netware/ExtentCopyList.h"
#include "fs/netware/NetWareFs.h"
#include "fs/netware/NetWareRegistry.h"
#include "fs/netware/NetWareVolume.h"
#include "fs/netware/NetWareVolumeDir.h"
#include "fs/netware/NetWareVolumeFat.h"
#include "fs/netware/RedirectionArea.h"
#include "fs/netware/SegmentResizeRecord.h"
#include "fs/netware/VolumeSegment.h"
#include "engine/core/MessageIds.h"

namespace {

// The segment's volume for the length of one operation: its own when attached,
// else opened through the registry and released again.
class HELD_VOLUME {
 public:
  explicit HELD_VOLUME(VOLUME_SEGMENT* s) {
    if (s->volume) {
      v = s->volume;
      return;
    }
    if (!s->GetOwner()) {
      rc = ZK_NO_SEGMENT;
      return;
    }
    rc = NetWareOpenVolume(&v, s, s->GetOwner()->Serial, 0);
    opened = rc == ZK_OK;
    if (rc == ZK_OK && !v) rc = ZK_NO_SEGMENT;
  }
  ~HELD_VOLUME() {
    if (opened) (void)NetWareReleaseVolume(&v);  // releases a reference: nothing written
  }
  HELD_VOLUME(const HELD_VOLUME&) = delete;
  HELD_VOLUME& operator=(const HELD_VOLUME&) = delete;
  NETWARE_VOLUME* v = nullptr;
  ZKSTATUS rc = ZK_OK;
  bool opened = false;
};

// What a grow or shrink changes in memory and on disk, kept so that a failed
// step puts the volume back as it was.
class RESIZE_UNDO {
 public:
  RESIZE_UNDO(NETWARE_VOLUME* v, VOLUME_SEGMENT* s) : v(v), segment(s) {
    start = s->GetStart();
    length = s->GetLength();
    blockCount = v->blockCount;
    firsts[0] = v->firstPrimaryFat;
    firsts[1] = v->firstMirrorFat;
    firsts[2] = v->firstPrimaryDir;
    firsts[3] = v->firstMirrorDir;
    single = v->singleFatCopy;
    sync = v->syncValue;
    for (VOLUME_SEGMENT* x = v->firstSegment; x; x = x->nextInVolume) {
      ENTRY e{x, {}};
      std::memcpy(e.bytes, x->entry, NW_ENTRY_BYTES);
      entries.push_back(e);
    }
    v->undo = &writes;
  }
  ~RESIZE_UNDO() {
    if (v->undo == &writes) v->undo = nullptr;
  }
  RESIZE_UNDO(const RESIZE_UNDO&) = delete;
  RESIZE_UNDO& operator=(const RESIZE_UNDO&) = delete;

  void Commit() { v->undo = nullptr; }

  // Memory back as it was; where a write landed, the blocks and then the
  // entries (with a raised sync) back on disk. When that fails the partitions
  // lose their checked-clean mark.
  void Rollback() {
    v->undo = nullptr;
    // The FAT and directory objects follow what the disk holds again.
    if (v->directory) {
      v->directory->dirty = 0;
      if (!v->directoryUsers) {
        delete v->directory;
        v->directory = nullptr;
      }
    }
    if (v->fat && !v->fatUsers) {
      delete v->fat;
      v->fat = nullptr;
    }
    ZKSTATUS rc = writes.Restore();
    segment->SetStart(start);
    segment->SetLength(length);
    v->blockCount = blockCount;
    v->firstPrimaryFat = firsts[0];
    v->firstMirrorFat = firsts[1];
    v->firstPrimaryDir = firsts[2];
    v->firstMirrorDir = firsts[3];
    v->singleFatCopy = single;
    for (const ENTRY& e : entries) {
      std::memcpy(e.segment->entry, e.bytes, NW_ENTRY_BYTES);
      e.segment->figuresStale = 1;
    }
    if (v->syncValue != sync) {
      // Entries were written: the old ones go out again, newer than those.
      const ZKSTATUS wrote = v->WriteSegmentEntries(1);
      if (rc == ZK_OK) rc = wrote;
    }
    if (rc != ZK_OK)
      for (const ENTRY& e : entries)
        if (e.segment->GetOwner()) e.segment->GetOwner()->Flags &= ~PI_CHECKED;
  }

 private:
  struct ENTRY {
    VOLUME_SEGMENT* segment;
    u8 bytes[NW_ENTRY_BYTES];
  };
  NETWARE_VOLUME* v;
  VOLUME_SEGMENT* segment;
  u32 start, length, blockCount, firsts[4], single, sync;
  std::vector<ENTRY> entries;
  NW_WRITE_UNDO writes;
};

// A private FAT of the volume, loaded from disk and sized for `entries`
// entries, installed as the volume's FAT so that every user sees it.
ZKSTATUS MakeWorkFat(NETWARE_VOLUME* v, u32 entries, NETWARE_VOLUME_FAT** out) {
  *out = nullptr;
  if (v->fat && v->fatUsers) return ZK_FAT_IN_USE;
  NETWARE_VOLUME_FAT probe(v, 1);
  const u64 bytes = static_cast<u64>(probe.BlocksForEntries(entries)) * probe.BlockBytes();
  if (bytes > 0xFFFFFFFFull) return ZK_RESIZE_MEMORY;
  NETWARE_VOLUME_FAT* f = new (std::nothrow) NETWARE_VOLUME_FAT(v, static_cast<u32>(bytes));
  if (!f) return ZK_RESIZE_MEMORY;
  ZKSTATUS rc = f->Allocate();
  if (rc == ZK_FAT_MEMORY) rc = ZK_RESIZE_MEMORY;
  if (rc == ZK_OK) rc = f->Load();
  if (rc == ZK_OK) rc = v->InstallFat(f);
  if (rc != ZK_OK) {
    if (v->fat == f) v->fat = nullptr;
    delete f;
    return rc;
  }
  *out = f;
  return ZK_OK;
}

// A FAT passed in must be the volume's only user; it is let go here.
ZKSTATUS LetGoOfFat(NETWARE_VOLUME* v, NETWARE_VOLUME_FAT** fat) {
  if (fat && *fat) {
    if (v->fatUsers != 1 || v->fat != *fat) return ZK_FAT_IN_USE;
    v->ReleaseFat(fat);
  } else if (v->fat && v->fatUsers) {
    return ZK_FAT_IN_USE;
  }
  return ZK_OK;
}

// The FAT the volume uses afterwards, handed back to a caller that passed one.
void HandBack(NETWARE_VOLUME* v, NETWARE_VOLUME_FAT** fat, NETWARE_VOLUME_FAT* work) {
  if (!fat) {
    if (work) v->ReleaseFat(&work);
    return;
  }
  if (work) {
    *fat = work;
    return;
  }
  (void)v->GetFat(fat);  // only after a failure: the caller's first status stands
}

// The end of a grow or shrink: on failure every write undone and the old FAT
// handed back; on success the new FAT.
ZKSTATUS ConcludeResize(VOLUME_SEGMENT* s, ZKSTATUS rc, NETWARE_VOLUME* v, NETWARE_VOLUME_FAT** fat,
                                 NETWARE_VOLUME_FAT* work, RESIZE_UNDO* undo) {
  if (rc != ZK_OK) {
    v->ReleaseFat(&work);
    undo->Rollback();
    HandBack(v, fat, nullptr);
    return rc;
  }
  undo->Commit();
  s->figuresStale = 1;
  HandBack(v, fat, work);
  return ZK_OK;
}

struct WORDS {
  explicit WORDS(u32 n) : w(n ? n : 1, 0) {}
  u32* data() { return w.data(); }
  std::vector<u32> w;
};

// Sectors past the last whole block come or go: the entries alone change.
ZKSTATUS ChangeLengthOnly(VOLUME_SEGMENT* s, NETWARE_VOLUME* v, u32 length) {
  const u32 was = s->GetLength();
  s->SetLength(length);
  ZKSTATUS rc = v->SetSegmentFields();
  if (rc == ZK_OK) rc = v->WriteSegmentEntries(1);
  if (rc != ZK_OK) {
    s->SetLength(was);
    (void)v->SetSegmentFields();  // fields in memory: only the names' refresh can fail
  }
  return rc;
}

}  // namespace

void VOLUME_SEGMENT::ApplyMovedHeads(u32* map, USAGE_BITMAP* done, u32 clear) {
  NETWARE_VOLUME* v = volume;
  if (!v) return;
  const u32 blocks[4] = {v->firstPrimaryFat, v->firstMirrorFat, v->firstPrimaryDir, v->firstMirrorDir};
  const u32 bits = done->GetBitCount();
  bool marked[4] = {};
  for (u32 k = 0; k < 4; ++k) marked[k] = blocks[k] < bits && done->IsSet(blocks[k]);
  if (!(marked[0] || marked[1] || marked[2] || marked[3])) return;
  if (marked[0]) {
    v->firstPrimaryFat = map[blocks[0]];
    if (v->singleFatCopy) v->firstMirrorFat = map[blocks[0]];
  }
  if (marked[1] && !v->singleFatCopy) v->firstMirrorFat = map[blocks[1]];
  if (marked[2]) v->firstPrimaryDir = map[blocks[2]];
  if (marked[3]) v->firstMirrorDir = map[blocks[3]];
  (void)v->SetSegmentFields();  // undo on a failure: the first status stands
  if (!clear) return;
  for (u32 k = 0; k < 4; ++k)
    if (marked[k]) {
      map[blocks[k]] = 0;
      done->ClearBit(blocks[k]);
    }
}

ZKSTATUS VOLUME_SEGMENT::RenumberDirectory(u32* map, USAGE_BITMAP* done, NETWARE_VOLUME_DIRECTORY* dir,
                                           u32 applyHeads) {
  if (!volume) return ZK_NO_SEGMENT;
  if (applyHeads) ApplyMovedHeads(map, done, 0);
  NETWARE_VOLUME_DIRECTORY* got = nullptr;
  if (!dir) {
    const ZKSTATUS rc = volume->GetDirectory(&got);
    if (rc != ZK_OK) return rc;
    dir = got;
  }
  ZKSTATUS rc = dir->Renumber(map, done);
  if (got) {
    if (rc == ZK_OK) rc = got->Flush();
    volume->ReleaseDirectory(&got);
  }
  return rc;
}

// With keepHeads, chains of the FAT and the directory that move whole keep
// their source blocks, and the entries their old first blocks, until the
// relocation ends: in the old numbering a moved FAT lies past the entries that
// link it and cannot be read, so the old layout must stay readable until the
// caller writes the entries of the new one. The sources are let go and the
// first blocks changed in memory at the end.
ZKSTATUS VOLUME_SEGMENT::RelocateBlocks(u32* map, NETWARE_VOLUME_FAT* fat, u32 keepHeads) {
  NETWARE_VOLUME* v = volume;
  if (!v || !fat || !owner) return ZK_NO_SEGMENT;
  const u32 n = fat->entryCount;
  const u32 low = FirstBlock(), high = FirstBlock() + Blocks();
  bool any = false;
  for (u32 i = 0; i < n; ++i) any = any || map[i] != 0;
  if (!any) return ZK_OK;
  // Sources and destinations inside this segment; each destination once, free
  // or reserved, and not itself moved away.
  std::vector<u8> target(n, 0);
  u32 toMove = 0;
  for (u32 a = 0; a < n; ++a) {
    const u32 d = map[a];
    if (!d) continue;
    if (a < low || a >= high || d < low || d >= high || d >= n || target[d] || map[d]) return ZK_BAD_MOVE_MAP;
    const NW_FAT_ENTRY& e = fat->entries[d];
    if (!(e.Link == NW_FAT_RESERVED || (e.Link == 0 && e.Value == 0))) return ZK_BAD_MOVE_MAP;
    target[d] = 1;
    ++toMove;
  }
  // The blocks of the four first-block chains; kept only when every chain
  // moves whole or not at all.
  std::vector<u8> onHeadChain(n, 0);
  bool keep = false;
  if (keepHeads) {
    keep = true;
    bool anyMoves = false;
    const u32 heads[4] = {v->firstPrimaryFat, v->firstMirrorFat, v->firstPrimaryDir, v->firstMirrorDir};
    for (u32 k = 0; k < 4; ++k) {
      u32 chain = 0, moving = 0;
      for (u32 b = heads[k], steps = 0; b < n && steps <= n; ++steps) {
        if (onHeadChain[b]) break;
        onHeadChain[b] = k < 2 ? 1 : 2;
        ++chain;
        moving += map[b] != 0;
        const u32 link = fat->entries[b].Link;
        if (link == 0 || NwNoNext(link)) break;
        b = link;
      }
      if (moving && moving != chain) keep = false;
      anyMoves = anyMoves || moving;
    }
    keep = keep && anyMoves;
  }
  std::vector<std::pair<u32, u32>> keptSources;
  const u32 spb = v->sectorsPerBlock;
  REDIRECTED_COPY_LIST list;
  list.sort = 1;
  ZKSTATUS rc = list.SetupBuffers(65536, 10240, spb * 512);
  if (rc != ZK_OK) return ZK_NO_MEMORY;
  if (list.nodeCount == 0) return ZK_NO_MEMORY;
  // Redirected home blocks of the segment are read from and written to their spares.
  NETWARE_FILESYSTEM* nfs = nullptr;
  if (OpenNetWareFs(owner, &nfs) == ZK_OK && nfs && nfs->area) {
    u32 redirected = 0;
    if (nfs->area->CountRedirectedInRange(&redirected, GetStart(), GetLength()) == ZK_OK && redirected) {
      // Without the area's copies the blocks would go from and to their home places.
      rc = list.SetSourceArea(nfs->area);
      if (rc == ZK_OK) rc = list.SetTargetArea(nfs->area);
      if (rc != ZK_OK) {
        CloseNetWareFs(&nfs);
        return rc;
      }
    }
  }
  if (!list.sourceArea) CloseNetWareFs(&nfs);
  struct CLOSE_FS {
    NETWARE_FILESYSTEM** fs;
    ~CLOSE_FS() {
      if (*fs) CloseNetWareFs(fs);
    }
  } closeFs{&nfs};
  NW_HANDLE h(owner);
  if (h.rc != ZK_OK) return h.rc;
  USAGE_BITMAP done;
  if (done.Create(n, false) != ZK_OK) return ZK_NO_MEMORY;
  Progress progress;
  u64 sectorsDone = 0;
  const u64 sectorsAll = static_cast<u64>(toMove) * spb * 2;
  for (;;) {
    bool remaining = false;
    for (u32 i = 0; i < n && !remaining; ++i) remaining = map[i] != 0;
    if (!remaining) break;
    u32 moved = 0;
    bool headMoved = false;
    for (;;) {
      u32 queued = 0;
      for (u32 a = 0; a < n; ++a) {
        const u32 d = map[a];
        if (!d || done.IsSet(a)) continue;
        EXTENT_NODE* node = list.TakeReady();
        if (!node) break;
        node->source = BlockToSector(a);
        node->target = BlockToSector(d);
        node->count = spb;
        list.Activate(node);
        done.SetBit(a);
        const NW_FAT_ENTRY e = fat->entries[a];
        if (e.Value == 0 && e.Link != 0) headMoved = true;
        fat->entries[d] = e;
        ++queued;
      }
      if (!queued) break;
      rc = list.ReadAll(h.h);
      sectorsDone += static_cast<u64>(queued) * spb;
      // Progress only: a round stops at a failed transfer only.
      if (rc == ZK_OK) (void)progress.SetPosition(sectorsDone, sectorsAll);
      if (rc == ZK_OK) rc = list.WriteAll(h.h);
      sectorsDone += static_cast<u64>(queued) * spb;
      list.Recycle();
      if (rc != ZK_OK) return rc;
      // Progress only: a round stops at a failed transfer only.
      (void)progress.SetPosition(sectorsDone, sectorsAll);
      moved += queued;
    }
    // A round that can move nothing would repeat for ever.
    if (!moved) return ZK_BAD_MOVE_MAP;
    for (u32 i = 0; i < n; ++i) {
      NW_FAT_ENTRY& e = fat->entries[i];
      if (e.Link == 0 || NwNoNext(e.Link) || e.Link >= n || done.IsSet(i)) continue;
      if (done.IsSet(e.Link)) e.Link = map[e.Link];
    }
    if ((rc = fat->Save()) != ZK_OK) return rc;
    if (headMoved && keep) {
      // The directory at its old place names the new blocks; its first block
      // and the FAT's stay as the entries on disk say.
      if ((rc = RenumberDirectory(map, &done, nullptr, 0)) != ZK_OK) return rc;
    } else if (headMoved) {
      const u32 firsts[4] = {v->firstPrimaryFat, v->firstMirrorFat, v->firstPrimaryDir, v->firstMirrorDir};
      if ((rc = RenumberDirectory(map, &done, nullptr, 1)) != ZK_OK) return rc;
      // The entries name the new first blocks before the old ones are freed.
      if ((firsts[0] != v->firstPrimaryFat || firsts[1] != v->firstMirrorFat ||
           firsts[2] != v->firstPrimaryDir || firsts[3] != v->firstMirrorDir) &&
          (rc = v->WriteSegmentEntries(1)) != ZK_OK)
        return rc;
    }
    for (u32 i = 0; i < n; ++i)
      if (done.IsSet(i)) {
        if (keep && onHeadChain[i])
          keptSources.push_back({i, map[i]});
        else
          fat->entries[i] = NW_FAT_ENTRY{0, 0};
        map[i] = 0;
        done.ClearBit(i);
      }
    if ((rc = fat->Save()) != ZK_OK) return rc;
  }
  if (!keptSources.empty()) {
    // The new layout in memory: the kept sources go, the first blocks follow.
    auto moved = [&](u32 b) {
      for (const auto& k : keptSources)
        if (k.first == b) return k.second;
      return b;
    };
    // The directory's new blocks get what its old ones hold now (the copy
    // made in the round is of before its renumbering); the FAT is written
    // whole by the caller's next save.
    std::vector<u8> block(static_cast<size_t>(spb) * 512);
    for (const auto& k : keptSources)
      if (onHeadChain[k.first] == 2 && ((rc = v->ReadBlock(k.first, block.data())) != ZK_OK ||
                                        (rc = v->WriteBlock(k.second, block.data())) != ZK_OK))
        return rc;
    for (const auto& k : keptSources) fat->entries[k.first] = NW_FAT_ENTRY{0, 0};
    v->firstPrimaryFat = moved(v->firstPrimaryFat);
    v->firstMirrorFat = v->singleFatCopy ? v->firstPrimaryFat : moved(v->firstMirrorFat);
    v->firstPrimaryDir = moved(v->firstPrimaryDir);
    v->firstMirrorDir = moved(v->firstMirrorDir);
    (void)v->SetSegmentFields();  // fields in memory: only the names' refresh can fail
    (void)progress.Done();  // progress only: the blocks are moved
    // Saved through the new first blocks on the next save of the caller's.
    return ZK_OK;
  }
  (void)progress.Done();  // progress only: the blocks are moved
  return fat->Save();
}

ZKSTATUS VOLUME_SEGMENT::Grow(u32 newLength, u32 newStart, NETWARE_VOLUME_FAT** fat) {
  HELD_VOLUME held(this);
  if (held.rc != ZK_OK) return held.rc;
  NETWARE_VOLUME* v = held.v;
  if (!v->ShiftValid()) return ZK_BAD_SEGMENT_SHIFT;
  if (v->segmentsAttached != v->segmentsDeclared) return ZK_MISSING_SEGMENTS;
  const u32 spb = v->sectorsPerBlock;
  const u32 L = GetLength(), s = GetStart();
  if (newLength <= L) return newLength == L && newStart == s ? ZK_OK : ZK_BAD_SEGMENT_LIMITS;
  const u32 d = (newLength - L / spb * spb) / spb;
  const bool atStart = newStart < s;
  // The blocks kept keep their sectors.
  if ((atStart && s - newStart != d * spb) || (!atStart && newStart != s)) return ZK_BAD_SEGMENT_LIMITS;
  if (d == 0) return ChangeLengthOnly(this, v, newLength);
  const u64 h = static_cast<u64>(v->blockCount) + d;
  if (h > 0xFFFFFFF0ull) return ZK_BAD_SEGMENT_LIMITS;
  ZKSTATUS rc = LetGoOfFat(v, fat);
  if (rc != ZK_OK) return rc;
  NETWARE_VOLUME_FAT* work = nullptr;
  rc = MakeWorkFat(v, static_cast<u32>(h), &work);
  if (rc != ZK_OK) {
    HandBack(v, fat, nullptr);
    return rc;
  }
  std::vector<u32> map;
  USAGE_BITMAP moved;
  try {
    map.assign(h, 0);
  } catch (...) {
    v->ReleaseFat(&work);
    HandBack(v, fat, nullptr);
    return ZK_RESIZE_MEMORY;
  }
  if (moved.Create(static_cast<u32>(h), false) != ZK_OK) {
    v->ReleaseFat(&work);
    HandBack(v, fat, nullptr);
    return ZK_RESIZE_MEMORY;
  }
  const u32 p = atStart ? FirstBlock() : FirstBlock() + Blocks();
  RESIZE_UNDO undo(v, this);
  SetStart(newStart);
  SetLength(newLength);
  v->SetBlockCount(static_cast<u32>(h));
  rc = work->InsertBlocks(map.data(), &moved, p, d);
  if (rc == ZK_OK) {
    ApplyMovedHeads(map.data(), &moved, 1);
    work->rangeLow = FirstBlock();
    work->rangeHigh = FirstBlock() + Blocks() - 1;
    rc = work->ExtendFatChains();
  }
  if (rc == ZK_OK) rc = v->WriteSegmentEntries(1);
  if (rc == ZK_OK) rc = work->Save();
  if (rc == ZK_OK) rc = RenumberDirectory(map.data(), &moved, nullptr, 0);
  if (rc == ZK_OK) {
    std::fill(map.begin(), map.end(), 0);
    rc = v->FitFatToSegments(SegmentNumber(), map.data(), work);
  }
  return ConcludeResize(this, rc, v, fat, work, &undo);
}

ZKSTATUS VOLUME_SEGMENT::Shrink(u32 newLength, u32 newStart, NETWARE_VOLUME_FAT** fat) {
  HELD_VOLUME held(this);
  if (held.rc != ZK_OK) return held.rc;
  NETWARE_VOLUME* v = held.v;
  if (!v->ShiftValid()) return ZK_BAD_SEGMENT_SHIFT;
  if (v->segmentsAttached != v->segmentsDeclared) return ZK_MISSING_SEGMENTS;
  const u32 spb = v->sectorsPerBlock;
  const u32 L = GetLength(), s = GetStart();
  if (newLength / spb < KeptSectors() / spb) return ZK_NO_ROOM;
  if (newLength >= L) return newLength == L && newStart == s ? ZK_OK : ZK_BAD_SEGMENT_LIMITS;
  const u32 l = L / spb - newLength / spb;
  const bool atStart = newStart > s;
  if ((atStart && newStart - s != l * spb) || (!atStart && newStart != s)) return ZK_BAD_SEGMENT_LIMITS;
  if (l == 0) return ChangeLengthOnly(this, v, newLength);
  if (l >= v->blockCount) return ZK_NO_ROOM;
  ZKSTATUS rc = LetGoOfFat(v, fat);
  if (rc != ZK_OK) return rc;
  NETWARE_VOLUME_FAT* work = nullptr;
  rc = MakeWorkFat(v, v->blockCount, &work);
  if (rc != ZK_OK) {
    HandBack(v, fat, nullptr);
    return rc;
  }
  const u32 count = work->entryCount;
  std::vector<u32> map(count, 0);
  USAGE_BITMAP moved;
  if (moved.Create(count, false) != ZK_OK) {
    v->ReleaseFat(&work);
    HandBack(v, fat, nullptr);
    return ZK_RESIZE_MEMORY;
  }
  const u32 cutLow = atStart ? FirstBlock() : FirstBlock() + Blocks() - l;
  const u32 cutHigh = cutLow + l - 1;
  RESIZE_UNDO undo(v, this);
  work->rangeLow = FirstBlock();
  work->rangeHigh = FirstBlock() + Blocks() - 1;
  u32 to = cutHigh;
  // Block 0 goes: no used block may take its number, where a link or a head
  // of 0 would read as none.
  if (cutLow == 0 && to + 1 < count) {
    const NW_FAT_ENTRY& after = work->entries[to + 1];
    if (after.Link != 0 || after.Value != 0) ++to;
  }
  rc = work->PlanRangeEvacuation(map.data(), cutLow, to);
  if (rc == ZK_OK) {
    work->ReleaseReserved(cutLow, cutHigh);
    rc = RelocateBlocks(map.data(), work, 1);
  }
  if (rc == ZK_OK) {
    work->ReleaseReserved(work->rangeLow, work->rangeHigh);
    std::fill(map.begin(), map.end(), 0);
    rc = work->RemoveBlocks(map.data(), &moved, cutLow, l);
  }
  if (rc == ZK_OK) {
    SetStart(newStart);
    SetLength(newLength);
    v->SetBlockCount(count - l);
    ApplyMovedHeads(map.data(), &moved, 1);
    work->rangeLow = FirstBlock();
    work->rangeHigh = work->entryCount - 1;
    rc = work->TrimFatChains();
  }
  // The new layout first, the entries last: where the FAT and directory chains
  // moved out of the cut, this writes nothing the old entries read, and a cut
  // before the entries leaves the old layout whole.
  if (rc == ZK_OK) rc = work->Save();
  if (rc == ZK_OK) rc = RenumberDirectory(map.data(), &moved, nullptr, 0);
  if (rc == ZK_OK) rc = v->WriteSegmentEntries(1);
  if (rc == ZK_OK) {
    std::vector<u32> fresh(work->entryCount, 0);
    rc = v->FitFatToSegments(SegmentNumber(), fresh.data(), work);
  }
  return ConcludeResize(this, rc, v, fat, work, &undo);
}

ZKSTATUS VOLUME_SEGMENT::ResizeMemoryNeeded(SEGMENT_RESIZE_RECORD* record, u64* bytes) {
  *bytes = 0;
  HELD_VOLUME held(this);
  if (held.rc != ZK_OK) return held.rc;
  NETWARE_VOLUME* v = held.v;
  if (!v->ShiftValid()) return ZK_BAD_SEGMENT_SHIFT;
  const u32 shift = v->blockShift, spb = v->sectorsPerBlock;
  const s64 e64 = static_cast<s64>(v->blockCount) - (GetLength() >> shift) + (record->newLength >> shift);
  const u64 e = e64 < 0 ? 0 : static_cast<u64>(e64);
  const u64 perBlock = 64ull << shift;
  const u64 fatBlocks = (e + perBlock - 1) / perBlock;
  *bytes = 4 * (e + fatBlocks * spb * 128);
  NETWARE_VOLUME_FAT* fat = nullptr;
  ZKSTATUS rc = v->GetFat(&fat);
  if (rc != ZK_OK) return rc;
  const u32 count = fat->entryCount;
  u32 cur = NwGet32(entry + 48);
  if (cur >= count) {
    v->ReleaseFat(&fat);
    return ZK_BAD_PRIMARY_FAT;
  }
  u64 chain = 0;
  u32 previous = 0;
  for (;;) {
    const NW_FAT_ENTRY& at = fat->entries[cur];
    if ((chain && at.Value != previous + 1) || chain > count) {
      rc = ZK_DIR_CHAIN;
      break;
    }
    previous = at.Value;
    ++chain;
    if (NwNoNext(at.Link)) break;
    if (at.Link >= count) {
      rc = ZK_DIR_CHAIN;
      break;
    }
    cur = at.Link;
  }
  v->ReleaseFat(&fat);
  if (rc != ZK_OK) return rc;
  *bytes += chain * spb * 512;
  return ZK_OK;
}

ZKSTATUS VOLUME_SEGMENT::ResizeMove(SEGMENT_RESIZE_RECORD* r, u32 messageId, u32 testNewSpace) {
  Progress progress;
  if (messageId) {
    char name[32];
    GetNameWithNumber(name);
    const char* text = FormatMessageById(nullptr, messageId, name);
    progress.SetText(text ? text : name);
  }
  if (!owner) return ZK_NO_SEGMENT;
  NETWARE_VOLUME* v = nullptr;
  ZKSTATUS rc = NetWareOpenVolume(&v, this, owner->Serial, 0);
  if (rc != ZK_OK) return rc;
  if (!v) return ZK_NO_SEGMENT;
  NETWARE_VOLUME_FAT* fat = nullptr;
  if (v->fat && v->fatUsers) rc = ZK_FAT_IN_USE;
  if (rc == ZK_OK) rc = v->GetFat(&fat);
  if (rc != ZK_OK) {
    (void)NetWareReleaseVolume(&v);  // releases a reference: nothing written
    return rc;
  }
  const u32 spb = v->sectorsPerBlock;
  // The record's starts count from the data start, like the volume table's.
  const u32 base = GetStart() - StartSector();
  const u32 s = GetStart(), L = GetLength(), S = r->newStart + base, N = r->newLength;
  const u32 mode = r->mode;
  const u64 end = static_cast<u64>(s) + L, newEnd = static_cast<u64>(S) + N;
  // New space: sectors the segment covers afterwards and not now.
  u64 spaceFrom = 0, spaceTo = 0;
  if (S < s) {
    spaceFrom = S;
    spaceTo = newEnd < s ? newEnd : s;
  } else if (S > s) {
    if (S < end) {
      if (end < newEnd) spaceFrom = end, spaceTo = newEnd;
    } else {
      spaceFrom = S, spaceTo = newEnd;
    }
  } else if (newEnd > end) {
    spaceFrom = end, spaceTo = newEnd;
  }
  // The first change, checked whole before anything is written.
  u32 firstLength = 0, firstStart = 0;
  u32 g = 0;
  // Moving down the segment first takes in the room below it; a record whose
  // end stays grows at the start in the second change alone.
  if (S < s && ((mode & NW_RESIZE_KEEP_START) || mode == NW_RESIZE_BOTH)) {
    g = s - S;
    firstLength = L + g, firstStart = S;
  } else if (S > s && N >= L) {
    g = S - s;
    firstLength = L + g, firstStart = s;
  } else if ((mode & NW_RESIZE_KEEP_END) && newEnd > end) {
    g = static_cast<u32>(newEnd - end);
    firstLength = static_cast<u32>(newEnd - s), firstStart = s;
  }
  if (spb == 0 || g % spb != 0 || (S > s ? S - s : s - S) % spb != 0) rc = ZK_BAD_SEGMENT_LIMITS;
  if (rc == ZK_OK && testNewSpace && spaceTo > spaceFrom) {
    BAD_SECT_LIST bad;
    NW_HANDLE h(owner);
    rc = h.rc;
    if (rc == ZK_OK)
      rc = bad.TestSects(h.h, static_cast<u32>(spaceFrom), static_cast<u32>(spaceTo - spaceFrom), MSG_CHECKING_BAD_SECTORS,
                         0);
  }
  // From the first write on a cancel would leave the segment half moved.
  if (rc == ZK_OK) (void)progress.DisallowCancel();  // from here on a cancel is not taken
  bool keptStop = false;
  if (rc == ZK_OK && firstLength) rc = Grow(firstLength, firstStart, &fat);
  if (rc == ZK_OK) {
    const u32 now = GetLength();
    if (N > now) {
      rc = Grow(N, S, &fat);
    } else if (N < now) {
      for (u32 last = now; rc == ZK_OK;) {
        u32 target = N, start = S;
        const u32 kept = KeptSectors();
        if (target < kept) {
          keptStop = true;
          target = kept / spb * spb + (kept % spb ? spb : 0);
          if (target > GetLength()) target = GetLength();
          if (mode == NW_RESIZE_KEEP_END) start = S + N - target;
        }
        if (target >= GetLength()) break;
        rc = Shrink(target, start, &fat);
        if (rc != ZK_OK || N >= target || GetLength() >= last) break;
        last = GetLength();
      }
    }
  }
  // A record the changes could not follow is not reported as done.
  if (rc == ZK_OK && !keptStop && (GetStart() != S || GetLength() != N)) rc = ZK_BAD_SEGMENT_LIMITS;
  (void)progress.Done();  // past the first write a cancel is not taken
  v->ReleaseFat(&fat);
  (void)NetWareReleaseVolume(&v);  // releases a reference: nothing written
  return rc;
}
