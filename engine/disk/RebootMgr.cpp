// Reboot manager: the net list of partition changes awaiting a restart.
#include "engine/disk/RebootMgr.h"

#include <cstring>
#include <new>

#include "engine/core/AppCallbacks.h"
#include "engine/core/DbgMgr.h"
#include "engine/core/Engine.h"
#include "engine/core/Messages.h"
#include "engine/core/Switches.h"
#include "engine/disk/Disk.h"
#include "engine/disk/LibServices.h"
#include "engine/windows/OsVersion.h"
#include "engine/core/MessageIds.h"

namespace {
// Versions on which a move of a lettered partition is recorded: Windows 2000 and
// the DOS-level values of the low byte.
constexpr u32 kMoveRecordVersions = 0x40000 | 0xFF;

// True when the entry carries this event and no other: an entry with RB_CREATED and RB_VOLSET
// (0x21) fails the test for RB_CREATED.
bool Only(const REBOOT_ENTRY* e, u32 bit) { return e->Events == bit; }

// The summary lines, for a message resource that lacks them.
const char* Message(u32 id, const char* v1, const char* v2, const char* v3 = nullptr,
                    const char* v4 = nullptr) {
  return FormatString(nullptr, GetString(id), v1, v2, v3, v4);
}

// Appends text when it fits whole; a summary that would overflow is cut there.
bool AppendLine(char* out, u32* used, const char* text) {
  // A message without text counts as fitting, so it is left out and the rest of the summary goes
  // on.
  if (!text) return true;
  size_t n = std::strlen(text);
  // used leaves out the NUL, so one byte is added for it: with 2000 bytes used, a line of 47
  // characters just fits and one of 48 does not.
  if (*used + n + 1 > RB_SUMMARY_SIZE) return false;
  // The NUL is copied along and the next line overwrites it, so the text is terminated after each
  // append.
  std::memcpy(out + *used, text, n + 1);
  *used += static_cast<u32>(n);
  return true;
}
}  // namespace

REBOOT_MANAGER::~REBOOT_MANAGER() { Clear(); }

REBOOT_ENTRY* REBOOT_MANAGER::Find(u32 disk, u32 start) const {
  // The match is on the current start, so a moved partition is found at its new place. Where two
  // entries share a sector, the older one is returned.
  for (REBOOT_ENTRY* e = first_; e; e = e->Next)
    if (e->Disk == disk && e->Start == start) return e;
  return nullptr;
}

REBOOT_ENTRY* REBOOT_MANAGER::Append(u32 events, u32 disk, u32 start, u32 firstStart,
                                     u32 letter, u32 callerWord) {
  REBOOT_ENTRY* e = new (std::nothrow) REBOOT_ENTRY{events, disk, start, firstStart, letter,
                                                    callerWord, nullptr};
  if (!e) return nullptr;  // the event is dropped
  // Walking the links rather than the nodes lets an empty list take the same path. Adding at the
  // tail keeps the order of events for the summary.
  REBOOT_ENTRY** tail = &first_;
  while (*tail) tail = &(*tail)->Next;
  *tail = e;
  return e;
}

void REBOOT_MANAGER::Remove(REBOOT_ENTRY* entry) {
  // p points at the link that leads to the entry, so removing the head needs no special case. An
  // entry that is not in the list is neither unlinked nor freed.
  for (REBOOT_ENTRY** p = &first_; *p; p = &(*p)->Next)
    if (*p == entry) {
      *p = entry->Next;
      delete entry;
      return;
    }
}

void REBOOT_MANAGER::Clear() {
  while (first_) {
    REBOOT_ENTRY* next = first_->Next;
    delete first_;
    first_ = next;
  }
}

void REBOOT_MANAGER::PartitionCreated(u32 disk, u32 start, u32 callerWord) {
  // Disks that IsRemoteDiskAt reports leave no entry, here and in the other event methods.
  if (IsRemoteDiskAt(disk)) return;
  REBOOT_ENTRY* e = Find(disk, start);
  // Only a pure create makes the call redundant. After a delete at the same sector a second entry
  // is appended, so both the old partition's removal and the new one's arrival stay listed.
  if (e && Only(e, RB_CREATED)) {
    DbgPrintf("REBOOT_MANAGER::PartitionCreated - Redundant call ignored\n");
    return;
  }
  Append(RB_CREATED, disk, start, start, 0, callerWord);
  DbgPrintf("REBOOT_MANAGER::PartitionCreated (Disk = %d StartSector = %d)\n", disk, start);
}

void REBOOT_MANAGER::PartitionDeleted(u32 disk, u32 start, u32 letter, u32 callerWord) {
  if (IsRemoteDiskAt(disk)) return;
  // The whole list is walked because a create may sit behind an older delete at the same sector,
  // where Find would not reach it.
  for (REBOOT_ENTRY* e = first_; e;) {
    // Read before Remove frees the entry.
    REBOOT_ENTRY* next = e->Next;
    if (e->Disk == disk && e->Start == start && (e->Events & (RB_CREATED | RB_UNHIDDEN))) {
      Remove(e);
      DbgPrintf("REBOOT_MANAGER::PartitionDeleted (Disk = %d StartSector = %d) - cancelled out "
                "previous create or unhide\n", disk, start);
    }
    e = next;
  }
  // Looked up only after the loop, which may have freed entries at this position.
  REBOOT_ENTRY* e = Find(disk, start);
  // A hidden or moved entry takes the deletion whatever the letter, and so keeps its first start:
  // a moved one goes from 0x10 to 0x12.
  if (e && (e->Events & (RB_HIDDEN | RB_MOVED))) {
    e->Events |= RB_DELETED;
    DbgPrintf("REBOOT_MANAGER::PartitionDeleted (Disk = %d StartSector = %d)\n", disk, start);
    return;
  }
  // Without such an entry, the deletion of a partition that had no letter is not recorded.
  if (!letter) return;
  if (e && Only(e, RB_DELETED) && e->DriveLetter == letter) {
    DbgPrintf("REBOOT_MANAGER::PartitionDeleted - Redundant call ignored\n");
    return;
  }
  Append(RB_DELETED, disk, start, start, letter, callerWord);
  DbgPrintf("REBOOT_MANAGER::PartitionDeleted (Disk = %d StartSector = %d)\n", disk, start);
}

void REBOOT_MANAGER::PartitionHidden(u32 disk, u32 start, u32 letter, u32 callerWord) {
  if (IsRemoteDiskAt(disk)) return;
  REBOOT_ENTRY* e = Find(disk, start);
  // The create or unhide was still waiting for the restart, so hiding the partition again leaves
  // nothing to report.
  if (e && (e->Events & (RB_CREATED | RB_UNHIDDEN))) {
    Remove(e);
    DbgPrintf("REBOOT_MANAGER::PartitionHidden (Disk = %d StartSector = %d) - cancelled out "
              "previous create or unhide\n", disk, start);
    return;
  }
  // The entry keeps the letter it already has; the letter passed in is not stored here.
  if (e && (e->Events & RB_MOVED)) {
    e->Events |= RB_HIDDEN;
    DbgPrintf("REBOOT_MANAGER::PartitionHidden (Disk = %d StartSector = %d)\n", disk, start);
    return;
  }
  // The same hide with another letter is not redundant: it falls through and replaces the stored
  // letter.
  if (e && Only(e, RB_HIDDEN) && e->DriveLetter == letter) {
    DbgPrintf("REBOOT_MANAGER::PartitionHidden - Redundant call ignored\n");
    return;
  }
  if (e) {
    // Any other entry at the place takes the event: one entry per position.
    e->Events |= RB_HIDDEN;
    // A zero letter must not wipe out one recorded earlier.
    if (letter) e->DriveLetter = letter;
  } else {
    Append(RB_HIDDEN, disk, start, start, letter, callerWord);
  }
  DbgPrintf("REBOOT_MANAGER::PartitionHidden (Disk = %d StartSector = %d)\n", disk, start);
}

void REBOOT_MANAGER::PartitionUnhidden(u32 disk, u32 start, u32 callerWord) {
  if (IsRemoteDiskAt(disk)) return;
  REBOOT_ENTRY* e = Find(disk, start);
  if (e && Only(e, RB_HIDDEN)) {
    Remove(e);
    DbgPrintf("REBOOT_MANAGER::PartitionUnhidden (Disk = %d StartSector = %d) - cancelled out "
              "previous hide\n", disk, start);
    return;
  }
  // Only the hide is undone and the move stays: 0x14 becomes 0x10, while a move without a hide
  // goes from 0x10 to 0x18.
  if (e && (e->Events & RB_MOVED)) {
    if (e->Events & RB_HIDDEN)
      e->Events &= ~RB_HIDDEN;
    else
      e->Events |= RB_UNHIDDEN;
    DbgPrintf("REBOOT_MANAGER::PartitionUnhidden (Disk = %d StartSector = %d)\n", disk, start);
    return;
  }
  if (e && Only(e, RB_UNHIDDEN)) {
    DbgPrintf("REBOOT_MANAGER::PartitionUnhidden - Redundant call ignored\n");
    return;
  }
  // A partition recorded as created is already new to the running system, so unhiding it adds
  // nothing.
  if (e && Only(e, RB_CREATED)) return;
  if (e) {
    // An entry with the hide alone was removed above, so clearing the bit here leaves at least one
    // other event set.
    if (e->Events & RB_HIDDEN)
      e->Events &= ~RB_HIDDEN;
    else
      e->Events |= RB_UNHIDDEN;
  } else {
    Append(RB_UNHIDDEN, disk, start, start, 0, callerWord);
  }
  DbgPrintf("REBOOT_MANAGER::PartitionUnhidden (Disk = %d StartSector = %d)\n", disk, start);
}

void REBOOT_MANAGER::PartitionMoved(u32 disk, u32 oldStart, u32 newStart, u32 letter,
                                    u32 callerWord) {
  if (IsRemoteDiskAt(disk)) return;
  REBOOT_ENTRY* e = Find(disk, oldStart);
  // FirstStart survives a chain of moves: after 63 to 2048 to 4096 it is still 63, so a move from
  // 4096 to 63 is seen as a return and cancels the chain.
  if (e && e->FirstStart == newStart) {
    DbgPrintf("REBOOT_MANAGER::PartitionMoved (Disk = %d StartSector = %d) - Moved back to "
              "original position\n", disk, newStart);
    if (Only(e, RB_MOVED)) {
      Remove(e);
    } else {
      // The other events still stand, so the entry stays and follows the partition back.
      e->Events &= ~RB_MOVED;
      e->Start = newStart;
    }
    return;
  }
  // An existing entry follows the partition whatever its letter or the system version, since later
  // events look it up by its current start. FirstStart is left alone.
  if (e) {
    e->Events |= RB_MOVED;
    e->Start = newStart;
    DbgPrintf("REBOOT_MANAGER::PartitionMoved (Disk = %d StartSector = %d)\n", disk, newStart);
    return;
  }
  // A move that no earlier entry can take is dropped here unless the partition has a letter and
  // the system is one of these versions.
  if (!letter || !(GetOsVersionMask() & kMoveRecordVersions)) return;
  // A repeated call finds nothing at oldStart, because the first call filed the entry under
  // newStart; hence this second lookup.
  REBOOT_ENTRY* same = Find(disk, newStart);
  if (same && Only(same, RB_MOVED) && same->FirstStart == oldStart) {
    DbgPrintf("REBOOT_MANAGER::PartitionMoved - Redundant call ignored\n");
    return;
  }
  Append(RB_MOVED, disk, newStart, oldStart, letter, callerWord);
  DbgPrintf("REBOOT_MANAGER::PartitionMoved (Disk = %d OldStartSector = %d, NewStartSector = "
            "%d)\n", disk, oldStart, newStart);
}

void REBOOT_MANAGER::VolSetChanged(u32 disk, u32 start, u32 callerWord) {
  if (IsRemoteDiskAt(disk)) return;
  REBOOT_ENTRY* e = Find(disk, start);
  // Setting a bit that is already set changes nothing, so repeated calls need no test of their
  // own.
  if (e)
    e->Events |= RB_VOLSET;
  else
    Append(RB_VOLSET, disk, start, start, 0, callerWord);
  DbgPrintf("REBOOT_MANAGER::VolSetChanged (Disk = %d StartSector = %d)\n", disk, start);
}

void REBOOT_MANAGER::PartitionUnsafe(u32 disk, u32 start, u32 callerWord) {
  if (IsRemoteDiskAt(disk)) return;
  REBOOT_ENTRY* e = Find(disk, start);
  if (e)
    e->Events |= RB_UNSAFE;
  else
    Append(RB_UNSAFE, disk, start, start, 0, callerWord);
  DbgPrintf("REBOOT_MANAGER::PartitionUnsafe (Disk = %d StartSector = %d)\n", disk, start);
}

bool REBOOT_MANAGER::IsCreatedOrUnhidden(u32 disk, u32 start) const {
  // Find is not enough here: it could return an older delete at the same sector and hide the
  // create behind it.
  for (REBOOT_ENTRY* e = first_; e; e = e->Next)
    if (e->Disk == disk && e->Start == start && (e->Events & (RB_CREATED | RB_UNHIDDEN)))
      return true;
  return false;
}

bool REBOOT_MANAGER::AllEntriesMarked() const {
  // An empty list answers false, so true means that there are entries and that each has a nonzero
  // caller word. Events merged into an entry do not change its word; the first caller's stays.
  if (!first_) return false;
  for (REBOOT_ENTRY* e = first_; e; e = e->Next)
    if (e->CallerWord == 0) return false;
  return true;
}

char* REBOOT_MANAGER::GetSummaryText() const {
  char* out = new (std::nothrow) char[RB_SUMMARY_SIZE];
  if (!out) return nullptr;
  out[0] = 0;
  u32 used = 0;
  for (REBOOT_ENTRY* e = first_; e; e = e->Next) {
    // Eleven bytes hold the largest u32, 4294967295, and its NUL.
    char disk[11], start[11], first[11];
    char letter[2] = {static_cast<char>(e->DriveLetter), 0};
    ULongToText(disk, e->Disk + 1);
    ULongToText(start, e->Start);
    ULongToText(first, e->FirstStart);
    bool hasLetter = e->DriveLetter != 0;
    bool fits = true;
    if (e->Events & RB_UNSAFE)
      fits = AppendLine(out, &used,
                        hasLetter ? Message(670, letter, disk, start)
                                  : Message(671, disk, start));
    // The create line names the first start because a move line may follow: created at 63 and
    // moved to 2048 reads as a create at 63, then a move from 63 to 2048.
    if (fits && (e->Events & RB_CREATED))
      fits = AppendLine(out, &used, Message(313, disk, first));
    if (fits && (e->Events & RB_MOVED))
      fits = AppendLine(out, &used,
                        hasLetter ? Message(350, letter, disk, first, start)
                                  : Message(351, disk, first, start));
    if (fits && (e->Events & RB_HIDDEN))
      fits = AppendLine(out, &used,
                        hasLetter ? Message(339, letter, disk, start)
                                  : Message(340, disk, start));
    if (fits && (e->Events & RB_UNHIDDEN))
      fits = AppendLine(out, &used, Message(669, disk, start));
    if (fits && (e->Events & RB_DELETED))
      fits = AppendLine(out, &used,
                        hasLetter ? Message(315, letter, disk, start)
                                  : Message(316, disk, start));
    if (fits && (e->Events & RB_VOLSET))
      fits = AppendLine(out, &used, Message(672, disk, start));
    // Stopping at the first line that does not fit keeps a shorter later one from slipping in
    // after a gap.
    if (!fits) break;
  }
  return out;
}

ZKSTATUS REBOOT_MANAGER::Reboot() {
  // A nonzero switch value is itself returned as the status, before the flag is set or the engine
  // stopped.
  if (u32 nrb = SwIsSet(SW_NRB)) return nrb;
  // Set before the engine stops, so that GetRebootFlag already tells of the restart while the stop
  // runs.
  rebootInProgress_ = 1;
  (void)enStopEngine();  // the restart's result is the answer
  ZKSTATUS rc = zkReboot();
  if (rc != ZK_OK) {
    APP_CALLBACKS* host = GetAppCallbacks();
    const char* text = FormatMessageById(nullptr, MSG_REBOOT_FAILED);
    if (host && text) host->MessageBox(text, 0, nullptr, 0);
  }
  // Reached whenever zkReboot returns, after success as well as failure.
  rebootInProgress_ = 0;
  return rc;
}
