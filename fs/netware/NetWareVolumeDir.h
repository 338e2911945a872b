// The directory of one NetWare volume: 128-byte entries in a chain of volume
// blocks, stored twice (primary and mirror chains). Held whole in memory when the
// budget allows, else as a window of blocks loaded on demand. Checked against the
// volume FAT; renumbered after block moves; deleted entries purged. No file access.
#pragma once
#include "engine/core/ZkTypes.h"

class ERROR_LIST;
class FILESYSTEM_BASE;
class USAGE_BITMAP;
class NETWARE_VOLUME;
class NETWARE_VOLUME_FAT;

constexpr u32 NW_DIR_ENTRY_BYTES = 128;
constexpr u32 NW_MAX_SUBALLOC = 128;

// The memory budget a directory window is sized by; tests may replace it.
extern ZKSTATUS (*g_NwDirectoryBudget)(u32* budget);

class NETWARE_VOLUME_DIRECTORY {
 public:
  static constexpr u32 kVisitFiles = 1;
  static constexpr u32 kVisitDirectories = 2;

  explicit NETWARE_VOLUME_DIRECTORY(NETWARE_VOLUME* volume);
  virtual ~NETWARE_VOLUME_DIRECTORY();
  NETWARE_VOLUME_DIRECTORY(const NETWARE_VOLUME_DIRECTORY&) = delete;
  NETWARE_VOLUME_DIRECTORY& operator=(const NETWARE_VOLUME_DIRECTORY&) = delete;

  // blocks 0: all from firstBlock on; the window shrinks to what memory allows.
  ZKSTATUS LoadWindow(u32 blocks, u32 firstBlock);
  // Entry i, loading its window when needed; none past the entry count or once
  // the sticky error is set. Valid until the next GetEntry.
  u8* GetEntry(u32 i);
  ZKSTATUS Flush();
  ZKSTATUS LoadSuballocList();
  ZKSTATUS Check(ERROR_LIST* list, USAGE_BITMAP* used, NETWARE_VOLUME_FAT* fat);
  ZKSTATUS MarkUsed(USAGE_BITMAP* map, FILESYSTEM_BASE* fs);
  // renumber holds a word per bit of movedHeads.
  ZKSTATUS Renumber(const u32* renumber, USAGE_BITMAP* movedHeads);
  ZKSTATUS PurgeDeleted(u32* purged);
  ZKSTATUS BlankEntry(u32 i);
  bool HasMore();
  // Copies the entry at the cursor and returns its index (0xFFFFFFFF: none).
  u32 NextEntry(u8* entry128);

  u32 EntriesPerBlock() const;
  u32 BlockBytes() const;

  u32 cursor = 0;
  u32 filter = kVisitFiles;
  NETWARE_VOLUME* volume;
  u8* window = nullptr;
  u32 windowFirst = 0;
  u32 windowLast = 0;
  u32 windowCount = 0;
  u32 entryCount = 0;
  u32 windowBytes = 0;
  u32 stickyError = 0;
  u32 dirty = 0;
  u32 subCount = 0;
  u32 windowBlockLimit;
  u32 subLimit;
  u32 subHeads[NW_MAX_SUBALLOC] = {};

 private:
  bool Matches(const u8* e) const;
  // Counts the blocks of both chains, checking them as it goes.
  ZKSTATUS CountChainBlocks(NETWARE_VOLUME_FAT* fat, u32* blocks);
  ZKSTATUS ReadWindow(NETWARE_VOLUME_FAT* fat, u32 blocks, u32 firstBlock);
};
