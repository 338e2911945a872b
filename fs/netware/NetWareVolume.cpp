/*
 * Handles a volume made of one or more segments, which may lie on different partitions: block
 * numbers run through the whole volume and are turned into sectors of the segment that holds them.
 * Block reads and writes go through BlockIo, which keeps the old sectors first when an undo is
 * set. The FAT and the directory are loaded on first use and shared by user counts, so a
 * successful Get needs its Release. Changed volume fields are spread to the segment entries in
 * memory by SetSegmentFields and written by WriteSegmentEntries. The check, the block maps, the
 * FAT refit and the copy build on these.
 */
#include "fs/netware/NetWareVolume.h"

#include <cstring>
#include <new>

#include "engine/core/ErrorList.h"
#include "engine/core/Progress.h"
#include "engine/core/ZkList.h"
#include "engine/disk/Disk.h"
#include "engine/disk/LogIO.h"
#include "engine/disk/Memory.h"
#include "engine/disk/PI.h"
#include "engine/fsbase/FsBase.h"
#include "engine/fsbase/UsageBitmap.h"
#include "engine/fsbase/FsFactory.h"
#include "fs/netware/NetWareArea.h"
#include "fs/netware/NetWareFs.h"
#include "fs/netware/NetWareRegistry.h"
#include "fs/netware/NetWareVolumeDir.h"
#include "fs/netware/NetWareVolumeFat.h"
#include "fs/netware/VolumeSegment.h"

// Without a list the finding is dropped and the answer is ZK_OK; callers that need the code itself
// go through Finding below. Both ways a list can be full come back as the one code
// ZK_TOO_MANY_ERRORS.
ZKSTATUS NwReportFinding(ERROR_LIST* list, u32 code, u32 severity, const char16_t* text) {
  if (!list) return ZK_OK;
  if (!text) return list->ReportError(code, severity, nullptr);
  ERROR_OBJECT* r = new (std::nothrow) UNFIXABLE_ERROR(code, severity);
  if (!r) return ZK_NO_MEMORY;
  ERROR_TEXT_NODE* node = new (std::nothrow) ERROR_TEXT_NODE;
  // Once the node is added the pointer is cleared, so the delete below frees only a node that was
  // not taken. A failure here loses the text, but the finding is still logged.
  if (node && node->SetText(text, 0) == ZK_OK && r->texts.Add(node, 0) == ZK_OK) node = nullptr;
  delete node;
  const ZKSTATUS rc = LogError(list, &r, nullptr);
  return (rc == ZK_LIST_LIMIT || rc == ZK_LIST_FULL) ? ZK_TOO_MANY_ERRORS : rc;
}

// The fields come from the entry of this one segment; Check later compares the entries of the
// attached segments with them. No segment is attached yet: that is the work of AttachSegments.
NETWARE_VOLUME::NETWARE_VOLUME(VOLUME_SEGMENT* s, u32 id) : partitionId(id) {
  const u8* e = s->entry;
  syncValue = NwGet32(e + 16);
  blockShift = e[20];
  sectorsPerBlock = s->GetSectorsPerBlock();
  segmentsDeclared = e[21];
  flags = e[23];
  blockCount = NwGet32(e + 32);
  firstPrimaryFat = NwGet32(e + 40);
  firstMirrorFat = NwGet32(e + 44);
  firstPrimaryDir = NwGet32(e + 48);
  firstMirrorDir = NwGet32(e + 52);
  s->GetName(name);
  nameLength = static_cast<u32>(std::strlen(name));
  SegmentKey(s, ownerKey);
}

NETWARE_VOLUME::~NETWARE_VOLUME() { Close(); }

// Runs once: the mark is set before anything is torn down, so the destructor's call after an
// explicit Close returns at once, and a DetachSegment that arrives meanwhile neither closes nor
// deletes the volume again. The user counts are reset, so FAT and directory pointers still held by
// callers are dead afterwards.
void NETWARE_VOLUME::Close() {
  if (closing == 2) return;
  closing = 2;
  DetachVolumeSegments(&firstSegment);
  segmentsAttached = 0;
  delete directory;
  directory = nullptr;
  directoryUsers = 0;
  delete fat;
  fat = nullptr;
  fatUsers = 0;
  (void)zkFreeMemory(&verifyBuffer);  // a free: nothing to report
  NetWareRemoveVolumeNode(this);
}

// When the last segment goes, the volume closes and deletes itself, so a caller must not touch it
// afterwards unless it knows that segments remain. The link to the next segment is read here and
// must still be intact. Only the list head is adjusted, not the links of the neighbours.
void NETWARE_VOLUME::DetachSegment(VOLUME_SEGMENT* s) {
  if (segmentsAttached) --segmentsAttached;
  if (firstSegment == s) firstSegment = s->nextInVolume;
  if (!firstSegment && !closing) {
    Close();
    delete this;
  }
}

ZKSTATUS NETWARE_VOLUME::AttachSegments() {
  const ZKSTATUS rc = CollectVolumeSegments(this, &firstSegment);
  if (rc != ZK_OK) return rc;
  // A search that succeeds but attaches nothing is an error too, since a volume without segments
  // has no blocks.
  return segmentsAttached ? ZK_OK : ZK_NO_SEGMENT;
}

// The shift turns sectors into blocks: 3 means 8 sectors (4 KB) and 7 means 128 sectors (64 KB).
// The value comes straight from the disk, so it has to pass here before it is used to shift.
bool NETWARE_VOLUME::ShiftValid() const { return blockShift >= 3 && blockShift <= 7; }

// Only whole blocks count. With shift 3, a segment of 85 sectors whose first block is 100 holds
// blocks 100 to 109; its last 5 sectors belong to no block. The sum is made in 64 bits so that a
// large first block cannot wrap.
VOLUME_SEGMENT* NETWARE_VOLUME::FindSegment(u32 b) {
  if (!ShiftValid()) return nullptr;
  for (VOLUME_SEGMENT* s = firstSegment; s; s = s->nextInVolume) {
    const u64 first = s->FirstBlock();
    if (b >= first && b < first + (s->GetLength() >> blockShift)) return s;
  }
  return nullptr;
}

namespace {
ZKSTATUS BlockIo(NETWARE_VOLUME* v, u32 b, void* buffer, bool write) {
  VOLUME_SEGMENT* s = v->FindSegment(b);
  if (!s || !s->GetOwner()) return ZK_BLOCK_OUTSIDE;
  // With 8 sectors per block, a segment at sector 1000 and first block 100, block 103 starts at
  // 1000 + 8 * 3 = 1024.
  const u64 sector = static_cast<u64>(s->GetStart()) +
                     static_cast<u64>(v->sectorsPerBlock) * (b - s->FirstBlock());
  // The log calls take 32-bit sectors, so the range is tested before the casts below can cut it.
  if (sector + v->sectorsPerBlock > 0xFFFFFFFFull) return ZK_OUT_OF_RANGE;
  u32 h = 0;
  ZKSTATUS rc = zkLogOpen(s->GetOwner(), &h);
  if (rc != ZK_OK) return rc;
  // The old contents must be kept before the write replaces them; if they cannot be read, nothing
  // is written.
  if (write && v->undo) rc = v->undo->Keep(s->GetOwner(), h, static_cast<u32>(sector), v->sectorsPerBlock);
  if (rc == ZK_OK) {
    rc = write ? zkLogWrite(h, static_cast<u32>(sector), buffer, v->sectorsPerBlock)
               : zkLogRead(h, static_cast<u32>(sector), buffer, v->sectorsPerBlock);
    if (rc != ZK_OK && write && v->undo) v->undo->DropLast();
  }
  (void)zkLogClose(h);  // an open handle: it closes
  return rc;
}
}  // namespace

ZKSTATUS NETWARE_VOLUME::ReadBlock(u32 b, void* buffer) { return BlockIo(this, b, buffer, false); }

ZKSTATUS NETWARE_VOLUME::WriteBlock(u32 b, const void* buffer) {
  return BlockIo(this, b, const_cast<void*>(buffer), true);
}

// Follows one FAT chain and marks its blocks in one of two kinds of map. With a file system the
// map counts sectors, and only blocks on that file system's partition are marked, though the chain
// is followed across the others. Without one the map counts volume blocks. Blocks marked before an
// error stay marked.
ZKSTATUS NETWARE_VOLUME::MarkChain(USAGE_BITMAP* map, u32 first, FILESYSTEM_BASE* fs) {
  NETWARE_VOLUME_FAT* table = nullptr;
  ZKSTATUS rc = GetFat(&table);
  if (rc != ZK_OK) return rc;
  u32 cur = first;
  for (u32 steps = 0; !NwNoNext(cur); ++steps) {
    // A chain without a loop visits each entry at most once, so more steps than entries proves a
    // loop.
    if (steps > table->entryCount) {
      rc = ZK_INVALID_FAT;
      break;
    }
    if (cur >= table->entryCount) {
      rc = fs ? ZK_BLOCK_OUTSIDE : ZK_INVALID_FAT;
      break;
    }
    if (fs) {
      VOLUME_SEGMENT* s = FindSegment(cur);
      if (!s) {
        rc = ZK_BLOCK_OUTSIDE;
        break;
      }
      if (s->GetOwner() == fs->pi) {
        const u64 sector = static_cast<u64>(s->GetStart()) +
                           static_cast<u64>(sectorsPerBlock) * (cur - s->FirstBlock());
        if (sector + sectorsPerBlock <= map->GetBitCount())
          map->SetRange(static_cast<u32>(sector), sectorsPerBlock);
      }
    } else if (cur < map->GetBitCount()) {
      map->SetBit(cur);
    }
    cur = table->entries[cur].Link;
  }
  ReleaseFat(&table);
  return rc;
}

// Rounds down per segment, not over the sum: two segments of 12 sectors at shift 3 give 2 blocks,
// not 3. A bad shift gives 0, which makes every block count look too large.
u64 NETWARE_VOLUME::SegmentBlocks() {
  u64 n = 0;
  if (!ShiftValid()) return 0;
  for (VOLUME_SEGMENT* s = firstSegment; s; s = s->nextInVolume) n += s->GetLength() >> blockShift;
  return n;
}

// Hands out the shared table and counts the caller as a user. A new table is kept only after it
// has loaded completely, so a failure leaves no table, no count and a null result.
ZKSTATUS NETWARE_VOLUME::GetFat(NETWARE_VOLUME_FAT** out) {
  *out = nullptr;
  if (!fat) {
    // The count sizes the table: one the segments cannot hold is refused before
    // anything is allocated for it.
    if (!ShiftValid()) return ZK_BAD_SEGMENT_SHIFT;
    if (blockCount == 0 || blockCount > SegmentBlocks()) return ZK_BAD_BLOCK_COUNT;
    NETWARE_VOLUME_FAT* made = new (std::nothrow) NETWARE_VOLUME_FAT(this, 0);
    if (!made) return ZK_NO_MEMORY;
    ZKSTATUS rc = made->Allocate();
    if (rc == ZK_OK) rc = made->Load();
    if (rc != ZK_OK) {
      delete made;
      return rc;
    }
    fat = made;
  }
  ++fatUsers;
  *out = fat;
  return ZK_OK;
}

// The last user's release deletes the table. Save is not called here, so a user that changed links
// saves them first, as FitFatToSegments does.
void NETWARE_VOLUME::ReleaseFat(NETWARE_VOLUME_FAT** f) {
  if (!*f) return;
  if (fatUsers && --fatUsers == 0 && fat == *f) {
    delete fat;
    fat = nullptr;
  }
  *f = nullptr;
}

// Shares the directory the same way as GetFat shares the table; the first window must load before
// the object is kept.
ZKSTATUS NETWARE_VOLUME::GetDirectory(NETWARE_VOLUME_DIRECTORY** out) {
  *out = nullptr;
  if (!directory) {
    NETWARE_VOLUME_DIRECTORY* made = new (std::nothrow) NETWARE_VOLUME_DIRECTORY(this);
    if (!made) return ZK_NO_MEMORY;
    const ZKSTATUS rc = made->LoadWindow(0, 0);
    if (rc != ZK_OK) {
      delete made;
      return rc;
    }
    directory = made;
  }
  ++directoryUsers;
  *out = directory;
  return ZK_OK;
}

void NETWARE_VOLUME::ReleaseDirectory(NETWARE_VOLUME_DIRECTORY** d) {
  if (!*d) return;
  if (directoryUsers && --directoryUsers == 0 && directory == *d) {
    delete directory;
    directory = nullptr;
  }
  *d = nullptr;
}

// Stops at the first block that fails; the blocks before it are already in the buffer.
ZKSTATUS NETWARE_VOLUME::ReadBlocks(u32 b, u32 n, void* buffer) {
  u8* at = static_cast<u8*>(buffer);
  for (u32 k = 0; k < n; ++k, at += sectorsPerBlock * 512u) {
    const ZKSTATUS rc = ReadBlock(b + k, at);
    if (rc != ZK_OK) return rc;
  }
  return ZK_OK;
}

// With verify, each block is read back and compared before the next is written, and a difference
// gives ZK_WRITE_FAULT. Blocks written before a failure stay written; taking them back is the work
// of the undo, when one is set.
ZKSTATUS NETWARE_VOLUME::WriteBlocks(u32 b, u32 n, const void* buffer, u32 verify) {
  const u8* at = static_cast<const u8*>(buffer);
  const u32 bytes = sectorsPerBlock * 512u;
  // The buffer holds one block and is kept for later calls until Close frees it.
  if (verify && !verifyBuffer) {
    const ZKSTATUS rc = zkGetMemory(bytes, reinterpret_cast<void**>(&verifyBuffer));
    if (rc != ZK_OK) return rc;
  }
  for (u32 k = 0; k < n; ++k, at += bytes) {
    ZKSTATUS rc = WriteBlock(b + k, at);
    if (rc == ZK_OK && verify) {
      rc = ReadBlock(b + k, verifyBuffer);
      if (rc == ZK_OK && std::memcmp(verifyBuffer, at, bytes) != 0) rc = ZK_WRITE_FAULT;
    }
    if (rc != ZK_OK) return rc;
  }
  return ZK_OK;
}

void NETWARE_VOLUME::SetBlockCount(u32 n) {
  blockCount = n;
  (void)SetSegmentFields();  // fields in memory: only the names' refresh can fail
}

// Copies the volume's fields into the entry of each attached segment and numbers the segments in
// list order, so the list must already be in volume order. A name that cannot be refreshed does
// not stop the loop: the remaining entries are still updated and the first error is returned.
ZKSTATUS NETWARE_VOLUME::SetSegmentFields() {
  u32 number = 0;
  u64 first = 0;
  ZKSTATUS result = ZK_OK;
  for (VOLUME_SEGMENT* s = firstSegment; s; s = s->nextInVolume, ++number) {
    u8* e = s->entry;
    e[21] = static_cast<u8>(segmentsAttached);
    NwPut32(e + 32, blockCount);
    NwPut32(e + 40, firstPrimaryFat);
    NwPut32(e + 44, firstMirrorFat);
    NwPut32(e + 48, firstPrimaryDir);
    NwPut32(e + 52, firstMirrorDir);
    e[22] = static_cast<u8>(number);
    // First blocks are a running sum: segments of 100, 50 and 30 blocks start at 0, 100 and 150.
    NwPut32(e + 36, static_cast<u32>(first));
    first += s->Blocks();
    FILESYSTEM_BASE* fs = nullptr;
    ZKSTATUS rc = OpenFileSystem(s->GetOwner(), &fs, 0, 0, nullptr);
    NETWARE_FILESYSTEM* nfs = rc == ZK_OK ? dynamic_cast<NETWARE_FILESYSTEM*>(fs) : nullptr;
    // A file system of another class has no segment names to set; it shares the error code of a
    // failed allocation.
    if (rc == ZK_OK && !nfs) rc = ZK_NO_MEMORY;
    if (rc == ZK_OK) rc = fs->InitIfNeeded();
    if (rc == ZK_OK) rc = nfs->SetSegmentName(name, s->slot);
    CloseFileSystem(&fs);
    if (rc != ZK_OK && result == ZK_OK) result = rc;
  }
  segmentsDeclared = segmentsAttached;
  return result;
}

// The sync value goes up once per call, and each entry gets that same value just before its
// partition's tables are written. Check relies on this: an entry whose value differs from the
// volume's gives ZK_SEGMENT_SYNC. The other fields are written as they stand in the entries, so
// SetSegmentFields has to come first after a change.
ZKSTATUS NETWARE_VOLUME::WriteSegmentEntries(u32 mirrors) {
  ++syncValue;
  for (VOLUME_SEGMENT* s = firstSegment; s; s = s->nextInVolume) {
    FILESYSTEM_BASE* fs = nullptr;
    ZKSTATUS rc = OpenFileSystem(s->GetOwner(), &fs, 0, 0, nullptr);
    NETWARE_FILESYSTEM* nfs = rc == ZK_OK ? dynamic_cast<NETWARE_FILESYSTEM*>(fs) : nullptr;
    if (rc != ZK_OK || !nfs) {
      CloseFileSystem(&fs);
      return ZK_NO_MEMORY;
    }
    rc = fs->InitIfNeeded();
    if (rc == ZK_OK) {
      NwPut32(s->entry + 16, syncValue);
      nfs->RenumberSlots();
      rc = nfs->WriteVolumeTables(mirrors);
    }
    CloseFileSystem(&fs);
    if (rc != ZK_OK) return rc;
  }
  return ZK_OK;
}

namespace {

constexpr u32 kCheckSeverity = 0x60;

// The list's answer, or the code itself when no list takes the finding.
ZKSTATUS Finding(ERROR_LIST* list, u32 code, u32 severity = kCheckSeverity) {
  return list ? NwReportFinding(list, code, severity) : ZKSTATUS(code);
}

}  // namespace

// Compares the entries first and loads the FAT and the directory only when these agree, as both
// depend on the block count and chain starts. With a list, most faults end the check with the
// list's answer, so ZK_OK can mean that a finding was listed. Without a list the fault's own code
// comes back.
ZKSTATUS NETWARE_VOLUME::Check(ERROR_LIST* list) {
  Progress progress;
  progress.SetRange(0, 10);
  if (segmentsAttached != segmentsDeclared) return Finding(list, ZK_MISSING_SEGMENTS);
  ZKSTATUS rc = ZK_OK;
  for (VOLUME_SEGMENT* s = firstSegment; s; s = s->nextInVolume) {
    const u8* e = s->entry;
    if (s->Sync() != syncValue) return Finding(list, ZK_SEGMENT_SYNC);
    if (s->VolumeBlocks() != blockCount) return Finding(list, ZK_SEGMENT_BLOCK_COUNT);
    // Neighbours must meet exactly: after a segment with first block 0 and 100 blocks, the next
    // must start at 100. A gap and an overlap both fail, and the check goes on if the list accepts
    // the finding.
    const bool afterPrev =
        !s->prevInVolume ||
        static_cast<u64>(s->prevInVolume->FirstBlock()) + s->prevInVolume->Blocks() == s->FirstBlock();
    const bool beforeNext =
        !s->nextInVolume || static_cast<u64>(s->FirstBlock()) + s->Blocks() == s->nextInVolume->FirstBlock();
    if ((!afterPrev || !beforeNext) && (rc = Finding(list, ZK_SEGMENT_BLOCKS)) != ZK_OK) return rc;
    // The order follows the entry's offsets 40, 44, 48 and 52, and the index is added to the error
    // code, so the array and the codes have to keep the same order.
    const u32 firsts[4] = {firstPrimaryFat, firstMirrorFat, firstPrimaryDir, firstMirrorDir};
    for (u32 k = 0; k < 4; ++k)
      if (NwGet32(e + 40 + 4 * k) != firsts[k]) return Finding(list, ZK_BAD_PRIMARY_FAT + k);
    rc = s->Validate(list);
    // Validate reports its own findings; a placement fault has no report of its own.
    if (rc == ZK_BAD_SEGMENT_START || rc == ZK_BAD_SEGMENT_LENGTH) rc = Finding(list, rc);
    else if (rc != ZK_OK && list) rc = ZK_OK;
    if (rc != ZK_OK) return rc;
  }
  (void)progress.SetPercent(5);  // progress only: the check's findings decide
  // Stricter than GetFat, which also accepts a count smaller than the segments hold.
  if (!ShiftValid() || SegmentBlocks() != blockCount) return Finding(list, ZK_BAD_BLOCK_COUNT);
  USAGE_BITMAP map;
  rc = map.Create(blockCount, false);
  if (rc != ZK_OK) return rc;
  for (u32 b : {firstPrimaryFat, firstMirrorFat, firstPrimaryDir, firstMirrorDir})
    if (b < blockCount) map.SetBit(b);
  NETWARE_VOLUME_FAT* table = nullptr;
  rc = GetFat(&table);
  if (rc != ZK_OK) return rc;
  NETWARE_VOLUME_DIRECTORY* dir = nullptr;
  rc = GetDirectory(&dir);
  if (rc == ZK_OK) {
    (void)progress.SetPercent(10);  // progress only: the check's findings decide
    // The directory's and the FAT's shares by their sectors.
    const u64 b = static_cast<u64>(table->fatBlocks) * sectorsPerBlock;
    const u64 c = static_cast<u64>(dir->entryCount) * 128 / 512;
    // The range from 10 to 100 is split by size. With 8 FAT sectors and 24 directory sectors the
    // directory ends at 10 + 90 * 24 / 32 = 77 and the FAT at 77 + 22 = 99, since the divisions
    // round down.
    const u32 dirEnd = b + c ? static_cast<u32>(10 + 90 * c / (b + c)) : 10;
    progress.SetRange(11, dirEnd < 11 ? 11 : dirEnd);
    rc = dir->Check(list, &map, table);
    progress.SetNextRange(b + c ? static_cast<u32>(dirEnd + 90 * b / (b + c)) : 100);
    if (rc == ZK_OK) rc = table->Check(list, &map);
    ReleaseDirectory(&dir);
  }
  ReleaseFat(&table);
  if (rc == ZK_OK) (void)progress.Done();  // progress only: the check's findings decide
  return rc;
}

// Gives a map with one bit per volume block, which the caller deletes. By default a block is used
// when its FAT link is not 0. With chainsOnly it is used only when reached from the FAT chains,
// the directory or the chain of a visited entry, so allocated blocks that none of these reach are
// left out.
ZKSTATUS NETWARE_VOLUME::UsedBlockMap(USAGE_BITMAP** out, u32 chainsOnly) {
  *out = nullptr;
  USAGE_BITMAP* map = new (std::nothrow) USAGE_BITMAP;
  if (!map) return ZK_NO_MEMORY;
  ZKSTATUS rc = map->Create(blockCount, false);
  map->unitCount = blockCount;
  map->sectorsPerUnit = sectorsPerBlock;
  NETWARE_VOLUME_FAT* table = nullptr;
  // Holding the table here keeps it loaded over the MarkChain calls, each of which gets and
  // releases it; otherwise every chain could load it again.
  if (rc == ZK_OK) rc = GetFat(&table);
  if (rc == ZK_OK && chainsOnly) {
    rc = MarkChain(map, firstPrimaryFat, nullptr);
    if (rc == ZK_OK) rc = MarkChain(map, firstMirrorFat, nullptr);
    NETWARE_VOLUME_DIRECTORY* dir = nullptr;
    if (rc == ZK_OK) rc = GetDirectory(&dir);
    if (rc == ZK_OK) {
      rc = dir->MarkUsed(map, nullptr);
      // The directory object is shared, so this walk changes the filter and cursor for its other
      // users as well.
      dir->filter = NETWARE_VOLUME_DIRECTORY::kVisitFiles;
      dir->cursor = 0;
      u8 e[NW_DIR_ENTRY_BYTES];
      while (rc == ZK_OK && dir->HasMore()) {
        if (dir->NextEntry(e) == 0xFFFFFFFFu) break;
        // The chain's first block is at offset 52 in entries of kind 0 and at 44 in kind 1; other
        // kinds are not followed.
        const u32 head = e[10] == 0 ? NwGet32(e + 52) : e[10] == 1 ? NwGet32(e + 44) : 0;
        if ((e[10] == 0 || e[10] == 1) && !NwNoNext(head)) rc = MarkChain(map, head, nullptr);
      }
      // The walk also ends when an entry cannot be had; without this test a map cut short by an
      // error would pass as complete.
      if (rc == ZK_OK && dir->stickyError) rc = dir->stickyError;
      ReleaseDirectory(&dir);
    }
  } else if (rc == ZK_OK) {
    for (u32 b = 0; b < table->entryCount && b < blockCount; ++b)
      if (table->entries[b].Link != 0) map->SetBit(b);
  }
  ReleaseFat(&table);
  if (rc != ZK_OK) {
    delete map;
    return rc;
  }
  *out = map;
  return ZK_OK;
}

// Two segments on the same partition do not make a volume spanned. An empty list gives false
// without touching the head.
bool NETWARE_VOLUME::IsSpanned() {
  for (VOLUME_SEGMENT* s = firstSegment; s; s = s->nextInVolume)
    if (s->GetOwner() != firstSegment->GetOwner()) return true;
  return false;
}

// Keeps at most 15 characters, so the cleared buffer always ends in a zero. The text must not be
// the volume's own name buffer, which is cleared before the copy. Only memory changes here;
// WriteSegmentEntries writes the tables.
ZKSTATUS NETWARE_VOLUME::Rename(const char* text) {
  const size_t len = std::strlen(text);
  nameLength = len > 15 ? 15 : static_cast<u32>(len);
  std::memset(name, 0, sizeof name);
  std::memcpy(name, text, nameLength);
  return SetSegmentFields();
}

u64 NETWARE_VOLUME::FreeSectors() {
  u64 n = 0;
  for (VOLUME_SEGMENT* s = firstSegment; s; s = s->nextInVolume) {
    u32 f = 0;
    (void)s->GetFreeSectors(&f);  // a segment without figures adds none
    n += f;
  }
  return n;
}

// Name and owner key together identify a volume; the partition is not compared, and case matters.
bool NETWARE_VOLUME::Equals(const NETWARE_VOLUME* o) const {
  return std::strcmp(name, o->name) == 0 && std::strcmp(ownerKey, o->ownerKey) == 0;
}

// Takes over the table and counts the installer as its one user, to be paired with ReleaseFat. On
// ZK_FAT_IN_USE the table still belongs to the caller.
ZKSTATUS NETWARE_VOLUME::InstallFat(NETWARE_VOLUME_FAT* f) {
  if (fat && fatUsers) return ZK_FAT_IN_USE;
  if (fat != f) delete fat;
  fat = f;
  fatUsers = 1;
  return ZK_OK;
}

// Makes the FAT copies fit the segments from the given number on. For each segment it plans a
// layout, moves the blocks that stand in the way, and after the last one lays the chains again and
// saves. In the renumber map, one value per FAT entry, 0 means that the block stays. A segment
// without room for both copies takes extra passes: the state goes from 2 to 0, 1 and back to 2
// before the loop advances.
ZKSTATUS NETWARE_VOLUME::FitFatToSegments(u32 from, u32* renumber, NETWARE_VOLUME_FAT* given) {
  NETWARE_VOLUME_FAT* table = given;
  ZKSTATUS rc = ZK_OK;
  if (!table) {
    // Links and block numbers change during the work, so the volume's own table must have no other
    // user.
    if (fat && fatUsers) return ZK_FAT_IN_USE;
    if ((rc = GetFat(&table)) != ZK_OK) return rc;
  }
  u32* own = nullptr;
  if (!renumber) {
    if (zkGetMemory(table->entryCount * 4u, &own) != ZK_OK || !own) {
      if (!given) ReleaseFat(&table);
      return ZK_RESIZE_MEMORY;
    }
    std::memset(own, 0, static_cast<size_t>(table->entryCount) * 4);
    renumber = own;
  }
  VOLUME_SEGMENT* s = FindSegmentByNumber(firstSegment, from);
  if (!s) rc = ZK_BLOCK_OUTSIDE;
  // 2 both copies; 0 the mirror given up, the primary laid out first; 1 the
  // mirror laid out again on its own.
  u32 state = 2;
  u32 mirrorBefore = NW_FAT_END, mirrorAfter = NW_FAT_END, mirrorFirst = NW_FAT_END;
  for (VOLUME_SEGMENT* c = s; c && rc == ZK_OK;) {
    if (!c->Blocks()) {
      rc = ZK_BAD_SEGMENT_SHIFT;
      break;
    }
    table->rangeLow = c->FirstBlock();
    table->rangeHigh = c->FirstBlock() + c->Blocks() - 1;
    rc = table->PlanLayoutRelocation(renumber, 0, 0);
    if (rc == ZK_NO_ROOM && table->copies == 2 && state == 2) {
      // No room for both copies at once: the mirror leaves the segment and is
      // laid out again once the primary stands.
      table->ReleaseReserved(table->rangeLow, table->rangeHigh);
      // Numbers left by the failed plan would be taken for moves in the next pass.
      for (u32 b = table->rangeLow; b <= table->rangeHigh && b < table->entryCount; ++b) renumber[b] = 0;
      rc = table->FindFatChainEdges(1, &mirrorBefore, &mirrorAfter);
      mirrorFirst = firstMirrorFat;
      u32 first = firstMirrorFat;
      if (rc == ZK_OK) rc = table->CutFatChain(&first, table->rangeLow, table->rangeHigh, false);
      if (rc != ZK_OK) break;
      // The entries are written with the mirror already cut, before the next pass moves blocks
      // into the room it gives up.
      singleFatCopy = 1;
      if ((rc = WriteSegmentEntries(1)) != ZK_OK) break;
      table->copies = 0;
      state = 0;
      // The same segment is planned again, now without reserving both copies. A second ZK_NO_ROOM
      // in this state is final.
      continue;
    }
    if (rc != ZK_OK) break;
    bool moves = false;
    for (u32 b = table->rangeLow; !moves && b < table->entryCount; ++b) moves = renumber[b] != 0;
    for (u32 b = 0; !moves && b < table->rangeLow; ++b) moves = renumber[b] != 0;
    if (moves && (rc = c->RelocateBlocks(renumber, table)) != ZK_OK) break;
    if (state == 0) {
      if ((rc = table->RelayFatChains()) != ZK_OK) break;
      table->copies = 1;
      state = 1;
      continue;
    }
    if (state == 1) {
      singleFatCopy = 0;
      // The end mark shows afterwards whether the relay set a new first block; if it is still
      // there, the old start below the segment may be put back.
      firstMirrorFat = NW_FAT_END;
      (void)SetSegmentFields();  // fields in memory: only the names' refresh can fail
      rc = table->RelayFatChain(1, NW_FAT_END, NW_FAT_END, mirrorBefore, mirrorAfter);
      // A chain that starts below the segment keeps its first block.
      if (rc == ZK_OK && firstMirrorFat == NW_FAT_END && mirrorFirst < table->rangeLow)
        firstMirrorFat = mirrorFirst;
      if (rc != ZK_OK) break;
      (void)SetSegmentFields();  // fields in memory: only the names' refresh can fail
      table->copies = 2;
      state = 2;
      continue;
    }
    c = c->nextInVolume;
  }
  if (rc == ZK_OK && s) {
    table->rangeLow = s->FirstBlock();
    table->rangeHigh = table->entryCount - 1;
    rc = table->RelayFatChains();
  }
  // The table is saved before the segment entries that lead to it are written.
  if (rc == ZK_OK) rc = table->Save();
  if (rc == ZK_OK) rc = WriteSegmentEntries(0);
  (void)zkFreeMemory(&own);  // a free: nothing to report
  if (!given) ReleaseFat(&table);
  return rc;
}

// Copies each used block to the same block number in the target, so links and directory entries
// stay valid as they are, then opens the target as a volume by its name and key to refit its FAT.
// The target must therefore be registered before the call. The moving flag only picks the progress
// text: the source is not deleted here, and a failure leaves the blocks already written.
ZKSTATUS NETWARE_VOLUME::CopyToSegment(VOLUME_SEGMENT* target, u32 purge, u32 moving) {
  Progress progress;
  progress.SetTextById(moving ? 501 : 489);  // "Moving volume", "Copying volume"
  progress.SetRange(0, 95);
  if (!target || !target->GetOwner()) return ZK_NO_TARGET;
  NETWARE_FILESYSTEM* to = nullptr;
  ZKSTATUS rc = OpenNetWareFs(target->GetOwner(), &to);
  if (rc != ZK_OK) return rc;
  const u32 bytes = sectorsPerBlock * 512u;
  u8* buffer = nullptr;
  USAGE_BITMAP* map = nullptr;
  if (zkGetMemory(bytes, &buffer) != ZK_OK || !buffer) rc = ZK_NO_MEMORY;
  if (rc == ZK_OK) rc = UsedBlockMap(&map, purge);
  NETWARE_FILESYSTEM* from = nullptr;
  VOLUME_SEGMENT* source = nullptr;
  const u64 targetBlocks = target->Blocks();
  const u64 total = map ? map->GetTotalSetCount() : 0;
  u64 copied = 0;
  for (u32 i = 0; rc == ZK_OK && i < blockCount; ++i) {
    if (!map->IsSet(i)) continue;
    // Blocks come in rising order, so the last segment is kept until a block falls outside it; the
    // file system is reopened only when the partition changes.
    if (!source || i < source->FirstBlock() || i >= static_cast<u64>(source->FirstBlock()) + source->Blocks()) {
      VOLUME_SEGMENT* next = FindSegment(i);
      if (!next) {
        rc = ZK_BLOCK_OUTSIDE;
        break;
      }
      if (!source || next->GetOwner() != source->GetOwner()) {
        CloseNetWareFs(&from);
        if ((rc = OpenNetWareFs(next->GetOwner(), &from)) != ZK_OK) break;
      }
      source = next;
    }
    // A used block beyond the target's end cannot be placed, even if the target has enough blocks
    // in total: a target of blocks 0 to 99 refuses block 100.
    if (i < target->FirstBlock() || i - target->FirstBlock() >= targetBlocks) {
      rc = ZK_BLOCK_OUTSIDE;
      break;
    }
    const u64 at = static_cast<u64>(source->GetStart()) + static_cast<u64>(sectorsPerBlock) * (i - source->FirstBlock());
    const u64 put = static_cast<u64>(target->GetStart()) + static_cast<u64>(sectorsPerBlock) * (i - target->FirstBlock());
    if (at + sectorsPerBlock > 0xFFFFFFFFull || put + sectorsPerBlock > 0xFFFFFFFFull) {
      rc = ZK_OUT_OF_RANGE;
      break;
    }
    rc = from->ReadSectors(static_cast<u32>(at), sectorsPerBlock, buffer);
    if (rc == ZK_OK) rc = to->WriteSectorsToMirrors(static_cast<u32>(put), sectorsPerBlock, buffer);
    // The progress answer is kept, so anything but ZK_OK from it ends the copy.
    if (rc == ZK_OK) rc = progress.SetPosition(++copied, total);
  }
  CloseNetWareFs(&from);
  delete map;
  (void)zkFreeMemory(&buffer);  // a free: nothing to report
  if (rc == ZK_OK) {
    progress.SetRange(95, 100);
    char newName[16];
    char key[16];
    target->GetName(newName);
    SegmentKey(target, key);
    NETWARE_VOLUME* copy = nullptr;
    rc = NetWareOpenVolumeByName(newName, key, &copy, 0);
    if (rc == ZK_OK && !copy) rc = ZK_NO_SEGMENT;
    if (rc == ZK_OK) rc = copy->FitFatToSegments(target->SegmentNumber(), nullptr, nullptr);
    // With purge only blocks reached by chains were copied, so the deleted entries are removed
    // from the copy's directory as well.
    if (rc == ZK_OK && purge) {
      NETWARE_VOLUME_DIRECTORY* dir = nullptr;
      if (copy->GetDirectory(&dir) != ZK_OK) {
        rc = ZK_NO_PURGE_DIR;
      } else {
        u32 purged = 0;
        rc = dir->PurgeDeleted(&purged);
        if (rc == ZK_OK && purged) rc = dir->Flush();
        copy->ReleaseDirectory(&dir);
      }
    }
    if (copy) (void)NetWareReleaseVolume(&copy);  // releases a reference: nothing written
  }
  CloseNetWareFs(&to);
  if (rc == ZK_OK) rc = progress.Done();
  return rc;
}

// Reads the old contents through the caller's open handle and records them only when the read
// succeeds. Images are found by partition and first sector.
ZKSTATUS NW_WRITE_UNDO::Keep(PART_INFO* pi, u32 handle, u32 sector, u32 count) {
  // The oldest image of a sector is the one to put back.
  if (seen.count({pi, sector})) {
    // An entry without data still stands for this write, so each successful Keep adds exactly one
    // entry; Restore skips it.
    kept.push_back(KEPT{pi, sector, 0, {}});
    return ZK_OK;
  }
  KEPT k{pi, sector, count, std::vector<u8>(static_cast<size_t>(count) * 512)};
  const ZKSTATUS rc = zkLogRead(handle, sector, k.data.data(), count);
  if (rc != ZK_OK) return rc;
  kept.push_back(std::move(k));
  seen.insert({pi, sector});
  return ZK_OK;
}

// Goes on after a failure to put back as much as it can and returns the first error. The images
// are dropped in any case, so a second call does nothing.
ZKSTATUS NW_WRITE_UNDO::Restore() {
  ZKSTATUS first = ZK_OK;
  // Newest first matters when ranges overlap. If 8 sectors at 100 were kept and later 8 at 104,
  // the second image holds new data for 104 to 107; the first, written last, puts the old data
  // back.
  for (size_t i = kept.size(); i-- > 0;) {
    KEPT& k = kept[i];
    if (!k.count) continue;
    u32 h = 0;
    ZKSTATUS rc = zkLogOpen(k.pi, &h);
    if (rc == ZK_OK) {
      rc = zkLogWrite(h, k.sector, k.data.data(), k.count);
      (void)zkLogClose(h);  // an open handle: it closes
    }
    if (rc != ZK_OK && first == ZK_OK) first = rc;
  }
  kept.clear();
  seen.clear();
  return first;
}
