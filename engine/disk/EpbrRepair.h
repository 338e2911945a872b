// EPBR chain repair: the last two steps of an AutoFix pass, and the queue of
// sector writes that the chain relink holds back until its whole walk succeeded.
#pragma once
#include "engine/core/ZkTypes.h"

struct DISK_INFO;
struct AUTOFIX_ENTRY;

struct PENDING_WRITE_NODE {
  u32 Sector;
  u8* Data;     // Count x 512 bytes, owned by the node
  u32 Count;
  PENDING_WRITE_NODE* Next;
  PENDING_WRITE_NODE* Prev;
};

class PENDING_WRITE_QUEUE {
 public:
  explicit PENDING_WRITE_QUEUE(DISK_INFO* di);
  ~PENDING_WRITE_QUEUE();
  PENDING_WRITE_QUEUE(const PENDING_WRITE_QUEUE&) = delete;
  PENDING_WRITE_QUEUE& operator=(const PENDING_WRITE_QUEUE&) = delete;

  // Copies count x 512 bytes; index (may be null) gets the node's position. 3 when
  // memory runs out (nothing kept).
  ZKSTATUS Add(u32 sector, const void* data, u32 count, u32* index);
  // Writes from the head with phyWrite, each node removed once written; stops at
  // the first failure and returns it.
  ZKSTATUS Flush();
  void Discard();
  // phyRead of the range with every queued node's overlap laid over it in order.
  ZKSTATUS ReadThrough(u32 sector, void* buffer, u32 count);
  // At most n + 1 nodes from the head.
  ZKSTATUS FlushFirst(u32 n);
  // Frees nodes from the tail until n remain.
  void Trim(u32 n);
  u32 Count() const;
  PENDING_WRITE_NODE* Nth(u32 i) const;
  void PopFront();
  void PopBack();
  DISK_INFO* Disk() const { return disk; }

 private:
  PENDING_WRITE_NODE* first;
  PENDING_WRITE_NODE* last;
  DISK_INFO* disk;
};

// Rebuilds one EPBR from the list: its logical in slot 0, its link in slot 1.
ZKSTATUS afRewriteEpbr(DISK_INFO* di, AUTOFIX_ENTRY** list, u32 sector);
