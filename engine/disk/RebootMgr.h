// The list of partition changes that the running system sees only after a
// restart. Changes that undo each other cancel out, so the list holds the net
// effect. One engine-wide object (g_RebootManager) is made by the global set-up.
#pragma once
#include "engine/core/ZkTypes.h"

// Event bits of an entry.
constexpr u32 RB_CREATED = 0x1;
constexpr u32 RB_DELETED = 0x2;
constexpr u32 RB_HIDDEN = 0x4;
constexpr u32 RB_UNHIDDEN = 0x8;
constexpr u32 RB_MOVED = 0x10;
constexpr u32 RB_VOLSET = 0x20;
constexpr u32 RB_UNSAFE = 0x100;

// Size of the summary text, NUL included; a longer summary is cut at a whole line.
constexpr u32 RB_SUMMARY_SIZE = 2048;

struct REBOOT_ENTRY {
  u32 Events;
  u32 Disk;          // 0-based
  u32 Start;         // current start sector
  u32 FirstStart;    // start before a move
  u32 DriveLetter;   // letter character, 0 when none
  u32 CallerWord;
  REBOOT_ENTRY* Next;
};

class REBOOT_MANAGER {
 public:
  REBOOT_MANAGER() = default;
  virtual ~REBOOT_MANAGER();
  REBOOT_MANAGER(const REBOOT_MANAGER&) = delete;
  REBOOT_MANAGER& operator=(const REBOOT_MANAGER&) = delete;

  void PartitionCreated(u32 disk, u32 start, u32 callerWord);
  void PartitionDeleted(u32 disk, u32 start, u32 letter, u32 callerWord);
  void PartitionHidden(u32 disk, u32 start, u32 letter, u32 callerWord);
  void PartitionUnhidden(u32 disk, u32 start, u32 callerWord);
  void PartitionMoved(u32 disk, u32 oldStart, u32 newStart, u32 letter, u32 callerWord);
  void VolSetChanged(u32 disk, u32 start, u32 callerWord);
  void PartitionUnsafe(u32 disk, u32 start, u32 callerWord);

  bool IsCreatedOrUnhidden(u32 disk, u32 start) const;
  bool HasEntries() const { return first_ != nullptr; }
  bool AllEntriesMarked() const;
  void Clear();
  // A new text the caller frees with delete[]; null without memory.
  char* GetSummaryText() const;
  ZKSTATUS Reboot();

  u32 GetRebootFlag() const { return rebootInProgress_; }
  void SetRebootFlag(u32 value) { rebootInProgress_ = value; }
  const REBOOT_ENTRY* FirstEntry() const { return first_; }

 private:
  REBOOT_ENTRY* Find(u32 disk, u32 start) const;
  REBOOT_ENTRY* Append(u32 events, u32 disk, u32 start, u32 firstStart, u32 letter,
                       u32 callerWord);
  void Remove(REBOOT_ENTRY* entry);

  REBOOT_ENTRY* first_ = nullptr;
  u32 rebootInProgress_ = 0;
};
