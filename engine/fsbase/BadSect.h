// Growable list of sector numbers: the sectors a file system marks bad, the
// sectors a resize or move must avoid, and the result of a surface test.
#pragma once
#include "engine/core/ZkTypes.h"

class Progress;
struct DISK_INFO;

constexpr u32 BAD_SECT_GROWTH_BYTES = 2048;   // 512 numbers at a time
constexpr u32 BAD_SECT_TEST_CHUNK = 630;      // sectors per read of a surface test
constexpr u32 BAD_SECT_PROGRESS_MIN = 1000;   // longer tests report progress

// Remote surface-test messages.
constexpr u32 BSL_MSG_TEST = 7;
constexpr u32 BSL_MSG_RESULT = 8;
constexpr u32 BSL_MSG_PROGRESS = 9;
constexpr u32 BSL_MSG_CANCEL = 10;
constexpr u32 BSL_TEST_REQUEST_SIZE = 22;

class BAD_SECT_LIST {
 public:
  virtual ~BAD_SECT_LIST();
  BAD_SECT_LIST();
  BAD_SECT_LIST(const BAD_SECT_LIST&) = delete;
  BAD_SECT_LIST& operator=(const BAD_SECT_LIST&) = delete;

  ZKSTATUS Add(u32 sector);
  // first .. first + count - 1, stopping at the first failure; 4 when the range
  // passes the last sector number.
  ZKSTATUS AddRange(u32 first, u32 count);
  bool Contains(u32 sector) const;
  // Adds the other's numbers that are not here yet and sorts the list; 4 without
  // another list.
  ZKSTATUS AddList(const BAD_SECT_LIST* other);
  void Sort();
  // Reads sectors first .. first + count - 1 of the handle's partition and appends
  // every sector that cannot be read. limit: the n-th bad sector ends the test
  // with 1035 (0 and 1 tolerate none). textId: message of the progress record.
  ZKSTATUS TestSects(u32 handle, u32 first, u32 count, u32 textId, u32 limit);

  u32 GetCount() const { return count; }
  u32 GetCapacityBytes() const { return capacity; }
  const u32* GetSectors() const { return sectors; }
  u32 GetAt(u32 index) const { return index < count ? sectors[index] : 0; }

 private:
  ZKSTATUS Grow(u32 extraBytes);
  ZKSTATUS TestLocal(u32 handle, u32 first, u32 count, u32 limit, Progress* progress);
  ZKSTATUS TestRemote(DISK_INFO* di, u32 first, u32 count, u32 limit,
                      Progress* progress);

  u32* sectors;    // owned, from zkGetMemory
  u32 count;
  u32 capacity;    // bytes
};
