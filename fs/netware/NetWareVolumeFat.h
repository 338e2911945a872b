// The file allocation table of one NetWare volume, whole in memory: one 8-byte
// entry (position in its chain, next block) per volume block, stored on disk
// twice as chains of table blocks (primary and mirror). Loaded, saved and checked
// through the volume's block I/O; the layout and chain operations serve segment
// resizing. The object owns its entries buffer.
#pragma once
#include "engine/core/ZkTypes.h"

class ERROR_LIST;
class FILESYSTEM_BASE;
class USAGE_BITMAP;
class VOLUME_SEGMENT;
class NETWARE_VOLUME;

constexpr u32 NW_FAT_END = 0xFFFFFFFFu;
constexpr u32 NW_FAT_RESERVED = 0xFFFFFFFEu;

struct NW_FAT_ENTRY {
  u32 Value;  // position of the block in its chain
  u32 Link;   // next block; NW_FAT_END ends the chain
};

// Links 0xFFFFFFFE and 0xFFFFFFFF stand for no next block.
inline bool NwNoNext(u32 link) { return link >= NW_FAT_RESERVED; }

class NETWARE_VOLUME_FAT {
 public:
  // Visit used entries / every entry.
  static constexpr u32 kVisitUsed = 1;
  static constexpr u32 kVisitAll = 2;
  using LAYOUT_CALLBACK = ZKSTATUS (*)(u32 previous, u32 position, u32 index, void* context);

  // bufferBytes 0: the table's blocks' bytes.
  NETWARE_VOLUME_FAT(NETWARE_VOLUME* volume, u32 bufferBytes);
  virtual ~NETWARE_VOLUME_FAT();
  NETWARE_VOLUME_FAT(const NETWARE_VOLUME_FAT&) = delete;
  NETWARE_VOLUME_FAT& operator=(const NETWARE_VOLUME_FAT&) = delete;

  ZKSTATUS Allocate();
  ZKSTATUS Load();
  ZKSTATUS Save();
  void CopyEntries(const NETWARE_VOLUME_FAT* other, u32 n);
  bool HasMore();
  u32 NextUsed();

  // Chain walks stop after entry-count steps and at links outside the table
  // (2002); a failing walk changes nothing.
  ZKSTATUS FreeChain(u32 first);
  bool IsFatBlock(u32 block);
  u32 BlocksForEntries(u32 n) const;
  u32 CountUsed(u32 from, u32 to) const;
  ZKSTATUS MarkFatBlocks(USAGE_BITMAP* map, FILESYSTEM_BASE* fs);

  // Layout positions of one copy (0 primary, 1 mirror); `segment` may be taken
  // with another first block and block count.
  ZKSTATUS WalkLayout(u32 copy, LAYOUT_CALLBACK callback, void* context,
                      VOLUME_SEGMENT* segment = nullptr, u32 firstBlock = 0, u32 blockCount = 0);
  bool IsLayoutPosition(u32 copy, u32 block);
  u32 CountLayoutPositions();
  u32 LastLayoutPosition(VOLUME_SEGMENT* segment, u32 firstBlock, u32 blockCount);

  // Resize work (renumber holds a word per entry, movedHeads a bit per entry).
  ZKSTATUS InsertBlocks(u32* renumber, USAGE_BITMAP* movedHeads, u32 position, u32 n);
  ZKSTATUS RemoveBlocks(u32* renumber, USAGE_BITMAP* movedHeads, u32 position, u32 n);
  ZKSTATUS ExtendFatChain(u32 first, u32 copy);
  ZKSTATUS SortFatChain(u32* first);
  ZKSTATUS FindFatChainEdges(u32 copy, u32* before, u32* after);
  ZKSTATUS TrimFatChains();
  ZKSTATUS CutFatChain(u32* first, u32 low, u32 high, bool renumberAfter);
  ZKSTATUS PlanLayoutRelocation(u32* renumber, u32 skipFrom, u32 skipTo);
  ZKSTATUS PlanRangeEvacuation(u32* renumber, u32 from, u32 to);
  void ReleaseReserved(u32 from, u32 to);
  // Free blocks of [from, to] reserved, so nothing is placed there.
  void ReserveFree(u32 from, u32 to);
  ZKSTATUS ExtendFatChains();
  ZKSTATUS RelayFatChain(u32 copies, u32 before, u32 after, u32 mirrorBefore, u32 mirrorAfter);
  ZKSTATUS RelayFatChains();
  ZKSTATUS CutFatChainsRange(u32 low, u32 high);
  // First block from start to range high whose Link is 0, else from range low
  // up to start; 0 when none.
  u32 FindFreeEntry(u32 start) const;
  bool IsLinkNegative(u32 block) const;

  ZKSTATUS Check(ERROR_LIST* list, USAGE_BITMAP* used);
  ZKSTATUS CheckMirror(ERROR_LIST* list);

  // Entry i, or none past the entries in use.
  NW_FAT_ENTRY* At(u32 i) { return i < entryCount ? &entries[i] : nullptr; }
  u32 EntriesPerBlock() const { return 64u << blockShift; }
  u32 BlockBytes() const { return 512u << blockShift; }
  bool PrimaryInUse() const { return copies != 1; }
  bool MirrorInUse() const { return copies != 0; }

  u32 filter = kVisitUsed;
  u32 cursor = 0;
  NW_FAT_ENTRY* entries = nullptr;
  u32 entryCount = 0;
  u32 bufferBytes = 0;
  u32 fatBlocks = 0;
  u32 blockShift = 3;
  NETWARE_VOLUME* volume;
  u32 rangeLow = 0;
  u32 rangeHigh = 0;
  u32 copies = 2;

 private:
  bool Matches(u32 i) const;
  // Steps along a chain from first: 0 at its end, 2002 on a link outside the
  // entries, a free entry or a walk longer than the table.
  ZKSTATUS CheckChain(u32 first) const;
  // The blocks of a chain in chain order (bounded as CheckChain).
  ZKSTATUS ChainBlocks(u32 first, u32** blocks, u32* count) const;
  u32 FirstOf(u32 copy) const;
  bool InRange(u32 b) const { return b >= rangeLow && b <= rangeHigh; }
  // A copy's new first block into the volume (the primary's also as the
  // mirror's while the volume keeps one table copy).
  void StoreFirst(u32 copy, u32 first);
};
