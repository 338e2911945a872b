/*
 * Reads, edits and checks a volume's directory, which is stored as 128-byte entries in two
 * parallel block chains followed through the volume's FAT. LoadWindow has to succeed first,
 * because the entry count is 0 until then; after that GetEntry serves entries from the window in
 * memory and moves the window when an index falls outside it. Edits are made in the window under
 * one dirty flag, so Flush writes the whole window to both chains, and GetEntry flushes before it
 * moves. A failed load leaves a sticky error that blocks GetEntry until a load succeeds. Checking,
 * marking, renumbering and purging are all built on GetEntry.
 */
#include "fs/netware/NetWareVolumeDir.h"

#include <cstring>
#include <vector>

#include "engine/core/DbgMgr.h"
#include "engine/core/ErrorList.h"
#include "engine/core/Progress.h"
#include "engine/disk/Memory.h"
#include "engine/fsbase/UsageBitmap.h"
#include "fs/netware/NetWareArea.h"
#include "fs/netware/NetWareVolume.h"
#include "fs/netware/NetWareVolumeFat.h"

namespace {

constexpr u32 kSeverity = 0x60;
// A negative parent word gives the entry's type; only words from 0 up are the index of a parent
// entry.
constexpr s32 kFree = -1;
constexpr s32 kRoot = -3;
constexpr s32 kSuballoc = -5;
// The words start at offset 16 and fill the entry to its end: 16 + 28 * 4 = 128.
constexpr u32 kSubWords = 28;

ZKSTATUS DefaultBudget(u32* budget) { return zkGetAvailableMemory(budget); }

ZKSTATUS Report(ERROR_LIST* list, u32 code, u32 severity = kSeverity, const char16_t* text = nullptr) {
  return NwReportFinding(list, code, severity, text);
}

s32 Parent(const u8* e) { return static_cast<s32>(NwGet32(e)); }
bool IsDirectory(const u8* e) { return (e[9] & 0x04) != 0; }
// Either of the bits 0x20 and 0x01 is enough.
bool IsDeleted(const u8* e) { return (e[9] & 0x21) != 0; }
// The head a file (kind 0) or a kind-1 entry owns, at its offset; none for others.
u32 HeadOffset(const u8* e) { return IsDirectory(e) ? 0 : e[10] == 0 ? 52 : e[10] == 1 ? 44 : 0; }
// A chain's first block has Value 0 and a nonzero Link; with Link 0 as well the entry is free.
bool HeadInUse(NETWARE_VOLUME_FAT* fat, u32 b) {
  const NW_FAT_ENTRY* at = fat->At(b);
  return at && at->Value == 0 && at->Link != 0;
}

}  // namespace

ZKSTATUS (*g_NwDirectoryBudget)(u32* budget) = DefaultBudget;

// The window limit starts at 4 MiB in whole blocks: 8 sectors a block give 1024 blocks of 4096
// bytes, 128 sectors give 64 blocks of 65536 bytes. ReadWindow lowers it to what it could hold.
NETWARE_VOLUME_DIRECTORY::NETWARE_VOLUME_DIRECTORY(NETWARE_VOLUME* v)
    : volume(v), windowBlockLimit(4194304u / (v->sectorsPerBlock * 512u)),
      subLimit(v->sectorsPerBlock > NW_MAX_SUBALLOC ? NW_MAX_SUBALLOC : v->sectorsPerBlock) {}

// A free: nothing to report.
NETWARE_VOLUME_DIRECTORY::~NETWARE_VOLUME_DIRECTORY() { (void)zkFreeMemory(&window); }

// A sector holds four entries, so 8 sectors a block give 32.
u32 NETWARE_VOLUME_DIRECTORY::EntriesPerBlock() const { return volume->sectorsPerBlock * 4; }
u32 NETWARE_VOLUME_DIRECTORY::BlockBytes() const { return volume->sectorsPerBlock * 512; }

// Steps through both chains together and counts the pairs. Each must start at Value 0 and rise by
// exactly one a block, so a block's Value is its position in the directory; ReadWindow and Flush
// rely on that to pick blocks.
ZKSTATUS NETWARE_VOLUME_DIRECTORY::CountChainBlocks(NETWARE_VOLUME_FAT* fat, u32* blocks) {
  u32 cur[2] = {volume->firstPrimaryDir, volume->firstMirrorDir};
  const NW_FAT_ENTRY* p = fat->At(cur[0]);
  if (!p || p->Value != 0) return ZK_BAD_PRIMARY_DIR;
  const NW_FAT_ENTRY* m = fat->At(cur[1]);
  if (!m || m->Value != 0) return ZK_BAD_MIRROR_DIR;
  u32 j = 1;
  for (;;) {
    const u32 next[2] = {fat->At(cur[0])->Link, fat->At(cur[1])->Link};
    // The count ends with the shorter chain, so each counted position has a primary and a mirror
    // block.
    if (NwNoNext(next[0]) || NwNoNext(next[1])) break;
    for (u32 c = 0; c < 2; ++c) {
      const NW_FAT_ENTRY* n = fat->At(next[c]);
      if (!n || n->Value != fat->At(cur[c])->Value + 1) return ZK_DIR_CHAIN;
      cur[c] = next[c];
    }
    // Values rise by one a step: no chain is longer than the volume.
    if (++j > fat->entryCount) return ZK_DIR_CHAIN;
  }
  *blocks = j;
  return ZK_OK;
}

// A failure drops the window and its counts, so no half-filled buffer can be served, and is kept
// in stickyError for the callers of GetEntry that see only a null pointer.
ZKSTATUS NETWARE_VOLUME_DIRECTORY::LoadWindow(u32 a, u32 b) {
  NETWARE_VOLUME_FAT* fat = nullptr;
  ZKSTATUS rc = volume->GetFat(&fat);
  if (rc == ZK_OK) rc = ReadWindow(fat, a, b);
  volume->ReleaseFat(&fat);
  if (rc != ZK_OK) {
    (void)zkFreeMemory(&window);  // a free: nothing to report
    windowBytes = windowCount = 0;
    stickyError = rc;
  }
  return rc;
}

// Loads up to a blocks from directory block b on: the chains are measured, the size is fitted to
// the budget and then to what the allocator gives, and the blocks are read in chain order. The
// caller must have flushed, since a reused buffer is overwritten.
ZKSTATUS NETWARE_VOLUME_DIRECTORY::ReadWindow(NETWARE_VOLUME_FAT* fat, u32 a, u32 b) {
  u32 j = 0;
  ZKSTATUS rc = CountChainBlocks(fat, &j);
  if (rc != ZK_OK) return rc;
  const u64 entries = static_cast<u64>(j) * EntriesPerBlock();
  if (entries > 0xFFFFFFFFull || b >= j) return ZK_DIR_CHAIN;
  // Clipped to the end of the chain: with 10 blocks, a request for 4 from block 8 becomes 2.
  if (a == 0 || static_cast<u64>(b) + a > j) a = j - b;

  const u64 size = BlockBytes();
  u32 budget = 0;
  rc = g_NwDirectoryBudget(&budget);
  if (rc != ZK_OK) return rc;
  // Sized in 64 bits: a long chain must not wrap the window small.
  u64 h = static_cast<u64>(a) * size;
  // At most four fifths of the budget, rounded down to whole blocks: a budget of 10000 bytes gives
  // 8000, which is one block of 4096.
  const u64 cap = static_cast<u64>(budget) * 4 / 5;
  if (h > cap) {
    a = static_cast<u32>(cap / size);
    h = a * size;
  }
  if (a == 0) {
    DbgPrintf("Error allocating %dMb memory for Directory\r\n", static_cast<u32>(size >> 20));
    return ZK_DIR_MEMORY;
  }
  // A buffer that is already large enough is used again, so moving the window normally allocates
  // nothing.
  if (!window || windowBytes < h) {
    (void)zkFreeMemory(&window);  // a free: nothing to report
    windowBytes = 0;
    for (;;) {
      rc = zkGetMemory(static_cast<u32>(h), &window);
      if (rc == ZK_OK) break;
      if (rc != ZK_NO_MEMORY) {
        DbgPrintf("Error allocating %dMb memory for Directory\r\n", static_cast<u32>(h >> 20));
        return rc;
      }
      // Out of memory is answered by asking for a quarter less, in whole blocks: 8, 6, 4, 3, 2, 1,
      // then 0 gives up. Other errors end the load at once.
      h -= h / 4;
      a = static_cast<u32>(h / size);
      h = a * size;
      if (a == 0) {
        DbgPrintf("Error allocating %dMb memory for Directory\r\n", static_cast<u32>(h >> 20));
        return ZK_DIR_MEMORY;
      }
    }
    windowBytes = static_cast<u32>(h);
  }
  // GetEntry asks for this many blocks the next time it moves the window.
  windowBlockLimit = a;

  u32 cur[2] = {volume->firstPrimaryDir, volume->firstMirrorDir};
  u32 got = 0;
  for (u32 k = 0; k < j && got < a; ++k) {
    // Blocks before b are walked over but not read, because a chain can only be followed from its
    // start.
    if (fat->At(cur[0])->Value >= b) {
      u8* slot = window + static_cast<size_t>(got) * size;
      rc = volume->ReadBlock(cur[0], slot);
      // The mirror block at the same position stands in when the primary cannot be read; only the
      // loss of both fails the load.
      if (rc != ZK_OK) rc = volume->ReadBlock(cur[1], slot);
      if (rc != ZK_OK) return rc;
      ++got;
    }
    if (k + 1 < j) {
      cur[0] = fat->At(cur[0])->Link;
      cur[1] = fat->At(cur[1])->Link;
    }
  }
  // With 32 entries a block, b = 2 and 3 blocks read, the window covers entries 64 to 159.
  windowFirst = b * EntriesPerBlock();
  windowCount = static_cast<u32>(got * size / NW_DIR_ENTRY_BYTES);
  windowLast = windowFirst + windowCount - 1;
  entryCount = static_cast<u32>(entries);
  // Only a complete load clears an earlier error and lets GetEntry work again.
  stickyError = 0;
  return ZK_OK;
}

// A miss loads a window that begins at the block holding entry i, so a forward pass reloads rarely
// while a jump back costs a new load. Pointers from earlier calls are dead after a reload.
u8* NETWARE_VOLUME_DIRECTORY::GetEntry(u32 i) {
  if (stickyError || i >= entryCount) return nullptr;
  if (!window || i < windowFirst || i > windowLast) {
    // The load replaces the buffer's contents, so pending edits must reach the disk first; if the
    // flush fails, the window stays and the error sticks.
    ZKSTATUS rc = Flush();
    if (rc == ZK_OK) rc = LoadWindow(windowBlockLimit, i / EntriesPerBlock());
    if (rc != ZK_OK) {
      stickyError = rc;
      return nullptr;
    }
    if (i < windowFirst || i > windowLast) return nullptr;
  }
  return window + static_cast<size_t>(i - windowFirst) * NW_DIR_ENTRY_BYTES;
}

// Walks both chains from the start and writes each block whose Value lies in the window to the
// primary, then to the mirror. dirty is cleared only when the walk has passed the window or
// reached a chain's end, so after an error the edits still count as unwritten.
ZKSTATUS NETWARE_VOLUME_DIRECTORY::Flush() {
  if (!dirty || !window) return ZK_OK;
  NETWARE_VOLUME_FAT* fat = nullptr;
  ZKSTATUS rc = volume->GetFat(&fat);
  if (rc != ZK_OK) return rc;
  const u32 per = EntriesPerBlock();
  const u32 from = windowFirst / per, to = windowLast / per;
  u32 cur[2] = {volume->firstPrimaryDir, volume->firstMirrorDir};
  for (u32 steps = 0; steps <= fat->entryCount; ++steps) {
    const NW_FAT_ENTRY* p = fat->At(cur[0]);
    const NW_FAT_ENTRY* m = fat->At(cur[1]);
    if (!p || !m) {
      rc = ZK_DIR_CHAIN;
      break;
    }
    if (p->Value > to) {
      dirty = 0;
      break;
    }
    if (p->Value >= from) {
      // Value minus the window's first block is the slot: a window from block 2 keeps block 4 in
      // slot 2.
      const u8* part = window + static_cast<size_t>(p->Value - from) * BlockBytes();
      rc = volume->WriteBlock(cur[0], part);
      if (rc == ZK_OK) rc = volume->WriteBlock(cur[1], part);
      if (rc != ZK_OK) break;
    }
    if (NwNoNext(p->Link) || NwNoNext(m->Link)) {
      dirty = 0;
      break;
    }
    cur[0] = p->Link;
    cur[1] = m->Link;
  }
  volume->ReleaseFat(&fat);
  return rc;
}

// Fills subHeads from the list that starts at offset 120 of entry 0 and continues through offset
// 12 of each list entry. Empty words are skipped, and reading stops at subLimit heads even if the
// list goes on.
ZKSTATUS NETWARE_VOLUME_DIRECTORY::LoadSuballocList() {
  subCount = 0;
  const u8* root = GetEntry(0);
  if (!root) return stickyError;
  u32 at = NwGet32(root + 120);
  // Each list entry once: a list that comes back on itself is broken.
  std::vector<bool> seen(entryCount, false);
  while (at != 0 && subCount < subLimit) {
    if (at >= entryCount || seen[at]) return ZK_SUBALLOC_LIST;
    seen[at] = true;
    const u8* e = GetEntry(at);
    if (!e) return stickyError;
    if (Parent(e) != kSuballoc) return ZK_SUBALLOC_LIST;
    for (u32 k = 0; k < kSubWords && subCount < subLimit; ++k) {
      const u32 head = NwGet32(e + 16 + 4 * k);
      if (head) subHeads[subCount++] = head;
    }
    at = NwGet32(e + 12);
  }
  return ZK_OK;
}

// Reports what is wrong and carries on unless Report returns an error. In used it sets the first
// block of each chain the directory owns; NETWARE_VOLUME_FAT::Check takes a map like this and
// calls a chain head without its bit lost.
ZKSTATUS NETWARE_VOLUME_DIRECTORY::Check(ERROR_LIST* list, USAGE_BITMAP* used, NETWARE_VOLUME_FAT* fat) {
  Progress progress;
  if (subCount == 0) (void)LoadSuballocList();
  const u8* root = GetEntry(0);
  if (!root) return stickyError;
  const u32 blocks = volume->blockCount;
  ZKSTATUS rc;
  if (Parent(root) != kRoot || !(root[4] & 0x10)) {
    rc = Report(list, ZK_BAD_ROOT, 0x40);
    if (rc != ZK_OK) return rc;
  }
  u32 rootHeads[2] = {NwGet32(root + 104), NwGet32(root + 108)};
  const u32 listStart = NwGet32(root + 120);
  // Heads past the map are dropped here; the callers report those outside the volume themselves.
  auto mark = [&](u32 b) {
    if (used && b < used->GetBitCount()) used->SetBit(b);
  };
  for (u32 h : rootHeads) {
    if (h == 0) continue;
    if (h < blocks) {
      mark(h);
    } else if ((rc = Report(list, ZK_DIRECTORY_ENTRY_CORRUPT)) != ZK_OK) {
      return rc;
    }
  }

  u32 heads = 0;
  std::vector<bool> seen(entryCount, false);
  for (u32 at = listStart; at != 0;) {
    if (at >= entryCount || seen[at]) {
      rc = Report(list, ZK_SUBALLOC_LIST);
      if (rc != ZK_OK) return rc;
      break;
    }
    seen[at] = true;
    const u8* e = GetEntry(at);
    if (!e) return stickyError;
    if (Parent(e) != kSuballoc) {
      rc = Report(list, ZK_SUBALLOC_LIST);
      if (rc != ZK_OK) return rc;
      break;
    }
    u32 words[kSubWords];
    for (u32 k = 0; k < kSubWords; ++k) words[k] = NwGet32(e + 16 + 4 * k);
    const u32 next = NwGet32(e + 12);
    for (u32 head : words) {
      if (!head) continue;
      ++heads;
      // With a table, a head that starts no chain is reported but still marked if it lies in the
      // volume. Without one, only the range is tested.
      if (!fat || !HeadInUse(fat, head)) {
        if (fat && (rc = Report(list, ZK_SUBALLOC_HEAD)) != ZK_OK) return rc;
        if (head >= blocks) continue;
      }
      mark(head);
    }
    at = next;
  }
  // The list is either empty or complete: with 8 sectors a block subLimit is 8, so 5 heads are a
  // finding.
  if (heads != 0 && heads != subLimit) {
    rc = Report(list, ZK_SUBALLOC_COUNT);
    if (rc != ZK_OK) return rc;
  }

  // Parents are looked up only when the whole directory is in the window. Fetching one through
  // GetEntry could move the window and leave e pointing at other data.
  const bool whole = windowCount >= entryCount;
  for (u32 i = 1; i < entryCount; ++i) {
    (void)progress.SetPosition(i, entryCount);  // progress only: the check's findings decide
    const u8* e = GetEntry(i);
    if (!e) return stickyError;
    const s32 parent = Parent(e);
    ZKSTATUS finding = ZK_OK;
    if (parent < 0) {
      if (parent < kSuballoc)
        finding = ZK_DIRECTORY_ENTRY_CORRUPT;
      else if (parent == kSuballoc && listStart == 0)
        finding = ZK_SUBALLOC_COUNT;
      if (finding && (rc = Report(list, finding)) != ZK_OK) return rc;
      continue;
    }
    if (static_cast<u32>(parent) >= entryCount) {
      if ((rc = Report(list, ZK_DIRECTORY_ENTRY_CORRUPT)) != ZK_OK) return rc;
      continue;
    }
    // Parent 0 is the root, whose own parent word is negative, so the test below would report it
    // wrongly.
    if (whole && parent != 0) {
      const u8* p = window + static_cast<size_t>(parent - windowFirst) * NW_DIR_ENTRY_BYTES;
      if ((Parent(p) < 0 || !IsDirectory(p)) && (rc = Report(list, ZK_PARENT_NOT_DIR)) != ZK_OK)
        return rc;
    }
    if (IsDirectory(e)) continue;
    const u8 kind = e[10];
    if (kind >= 2 && kind <= 4) continue;
    if (kind > 4) {
      if ((rc = Report(list, ZK_DIRECTORY_ENTRY_CORRUPT)) != ZK_OK) return rc;
      continue;
    }
    const s32 head = static_cast<s32>(NwGet32(e + (kind == 0 ? 52 : 44)));
    // A negative head means the entry owns no chain.
    if (head < 0) continue;
    if (kind == 0 && fat && !HeadInUse(fat, static_cast<u32>(head))) {
      // The name starts at offset 12, leaving 116 bytes; a length byte of 200 is cut to 116, plus
      // the closing zero.
      char16_t name[NW_DIR_ENTRY_BYTES - 12 + 1];
      const u32 n = e[11] > NW_DIR_ENTRY_BYTES - 12 ? NW_DIR_ENTRY_BYTES - 12 : e[11];
      for (u32 k = 0; k < n; ++k) name[k] = e[12 + k];
      name[n] = 0;
      if ((rc = Report(list, ZK_FILE_HEAD, kSeverity, name)) != ZK_OK) return rc;
    }
    if (static_cast<u32>(head) < blocks)
      mark(static_cast<u32>(head));
    else if ((rc = Report(list, ZK_DIRECTORY_ENTRY_CORRUPT)) != ZK_OK)
      return rc;
  }
  (void)progress.Done();  // progress only: the check's findings decide
  return ZK_OK;
}

// Marks whole chains, not just heads: both directory copies, the two chains named by the root,
// then the suballocation chains. File chains are not marked here.
ZKSTATUS NETWARE_VOLUME_DIRECTORY::MarkUsed(USAGE_BITMAP* map, FILESYSTEM_BASE* fs) {
  ZKSTATUS rc = volume->MarkChain(map, volume->firstPrimaryDir, fs);
  if (rc == ZK_OK) rc = volume->MarkChain(map, volume->firstMirrorDir, fs);
  if (rc != ZK_OK) return rc;
  const u8* root = GetEntry(0);
  if (!root) return stickyError;
  const u32 rootHeads[2] = {NwGet32(root + 104), NwGet32(root + 108)};
  for (u32 h : rootHeads)
    if (h && (rc = volume->MarkChain(map, h, fs)) != ZK_OK) return rc;
  if (subCount == 0 && (rc = LoadSuballocList()) != ZK_OK) return rc;
  for (u32 k = 0; k < subCount; ++k)
    if ((rc = volume->MarkChain(map, subHeads[k], fs)) != ZK_OK) return rc;
  return ZK_OK;
}

// Replaces each stored head whose bit is set in moved by renumber[head], in list entries, the root
// and files. Both tables are indexed by the old block number: with renumber[40] = 300, a stored 40
// becomes 300. The edits stay in the window until a flush.
ZKSTATUS NETWARE_VOLUME_DIRECTORY::Renumber(const u32* renumber, USAGE_BITMAP* moved) {
  const u32 bits = moved->GetBitCount();
  // Heads past the table are left as they are.
  auto redo = [&](u8* at) {
    const u32 h = NwGet32(at);
    if (h >= bits || !moved->IsSet(h)) return false;
    NwPut32(at, renumber[h]);
    dirty = 1;
    return true;
  };
  bool subChanged = false;
  for (u32 i = 0; i < entryCount; ++i) {
    u8* e = GetEntry(i);
    if (!e) return stickyError;
    const s32 parent = Parent(e);
    if (parent == kSuballoc) {
      for (u32 k = 0; k < kSubWords; ++k)
        if (NwGet32(e + 16 + 4 * k) && redo(e + 16 + 4 * k)) subChanged = true;
    } else if (parent == kRoot) {
      for (u32 off : {104u, 108u})
        if (NwGet32(e + off)) redo(e + off);
    } else if (parent >= 0) {
      const u32 off = HeadOffset(e);
      if (off && static_cast<s32>(NwGet32(e + off)) >= 0) redo(e + off);
    }
  }
  // subHeads is a copy of the list words, so it is read again once one of them has changed.
  return subChanged ? LoadSuballocList() : ZK_OK;
}

ZKSTATUS NETWARE_VOLUME_DIRECTORY::BlankEntry(u32 i) {
  u8* e = GetEntry(i);
  // An index past the end yields no entry and no sticky error, hence a code of its own.
  if (!e) return stickyError ? ZKSTATUS(stickyError) : ZK_DIRECTORY_ENTRY_CORRUPT;
  std::memset(e, 0, NW_DIR_ENTRY_BYTES);
  NwPut32(e, static_cast<u32>(kFree));
  dirty = 1;
  return ZK_OK;
}

// Frees the chain of each deleted entry in the FAT and then blanks the entry. The FAT is saved
// here once at the end; the last window is only left dirty, so the caller must flush it.
ZKSTATUS NETWARE_VOLUME_DIRECTORY::PurgeDeleted(u32* purged) {
  *purged = 0;
  NETWARE_VOLUME_FAT* fat = nullptr;
  ZKSTATUS rc = volume->GetFat(&fat);
  if (rc != ZK_OK) return rc;
  for (u32 i = 1; i < entryCount && rc == ZK_OK; ++i) {
    u8* e = GetEntry(i);
    if (!e) {
      rc = stickyError;
      break;
    }
    if (Parent(e) < 0 || !IsDeleted(e)) continue;
    // While the filter visits directories, deleted ones stay.
    if (IsDirectory(e) && (filter & kVisitDirectories)) continue;
    const u32 off = HeadOffset(e);
    if (off) {
      const s32 head = static_cast<s32>(NwGet32(e + off));
      // An entry whose chain cannot be freed whole is kept: its blocks stay its own.
      if (head >= 0 && fat->FreeChain(static_cast<u32>(head)) != ZK_OK) continue;
    }
    rc = BlankEntry(i);
    if (rc == ZK_OK) *purged = 1;
  }
  if (rc == ZK_OK && *purged) {
    rc = fat->Save();
    dirty = 1;
  }
  volume->ReleaseFat(&fat);
  return rc;
}

// Entry 0 can't match, since its parent word is negative. Deleted files are left out, but
// directories are accepted without that test.
bool NETWARE_VOLUME_DIRECTORY::Matches(const u8* e) const {
  if (Parent(e) < 0) return false;
  if (IsDirectory(e)) return (filter & kVisitDirectories) != 0;
  return (filter & kVisitFiles) && !IsDeleted(e);
}

// A cursor of 0 means the pass has not begun, and the first match is looked for here. Call this
// before NextEntry, which would otherwise hand out entry 0; setting the cursor to 0 starts again.
bool NETWARE_VOLUME_DIRECTORY::HasMore() {
  if (cursor == 0) {
    for (; cursor < entryCount; ++cursor) {
      const u8* e = GetEntry(cursor);
      if (!e || Matches(e)) break;
    }
  }
  return cursor < entryCount && !stickyError;
}

// The entry is copied out before the cursor moves on, since finding the next match may replace the
// window.
u32 NETWARE_VOLUME_DIRECTORY::NextEntry(u8* out) {
  const u8* e = cursor < entryCount ? GetEntry(cursor) : nullptr;
  if (!e) return 0xFFFFFFFFu;
  std::memcpy(out, e, NW_DIR_ENTRY_BYTES);
  const u32 at = cursor;
  for (++cursor; cursor < entryCount; ++cursor) {
    const u8* n = GetEntry(cursor);
    if (!n || Matches(n)) break;
  }
  return at;
}
