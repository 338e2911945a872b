// Growable list of directory entries that the file systems' directory readers fill.
#pragma once
#include "engine/core/DateTime.h"
#include "engine/core/ZkTypes.h"
#include "engine/fsbase/Wildcard.h"

// Describes one stored directory entry and the list class that owns an array of them. Entries come
// in through two add calls that share the private Append, and go out by index through the getters.
// Optional details default to null or to a "no position" value, so a reader passes only what it
// knows. Single entries cannot be removed, so valid indices run from 0 to GetCount() - 1, and only
// Sort changes which entry an index means.
constexpr u32 DIR_LIST_GROWTH = 2048;
constexpr u32 DIR_POSITION_NONE = 0xFFFFFFFF;

// Sort flags.
constexpr u32 DIR_SORT_NAME_ASC = 1;
// Names are compared by the text after the last backslash, and only between entries with equal
// attributes.
constexpr u32 DIR_SORT_NAME_DESC = 2;
// Flags combine with a bitwise or: 4 | 1 = 5 orders by attributes, then by name within each
// attribute value.
constexpr u32 DIR_SORT_ATTR_ASC = 4;
constexpr u32 DIR_SORT_ATTR_DESC = 8;

#pragma pack(push, 1)
// Growing and sorting copy entries with memcpy, so fields must stay plain data without
// constructors or destructors of their own.
struct DIR_LIST_ENTRY {
  // Owned by the list, allocated with new[].
  char* name;
  char* shortName;     // none when the reader gave no short name
  // Sort compares this as one unsigned number, not bit by bit.
  u32 attributes;
  TIME_REC modTime;
  DATE_REC modDate;
  TIME_REC creTime;
  DATE_REC creDate;
  TIME_REC accTime;
  DATE_REC accDate;
  u64 size;
  u32 position;
};
#pragma pack(pop)

// Copying is deleted because two lists holding the same pointers would both release them.
class DIR_LIST {
 public:
  virtual ~DIR_LIST();
  DIR_LIST();
  DIR_LIST(const DIR_LIST&) = delete;
  DIR_LIST& operator=(const DIR_LIST&) = delete;

  // The list only stores this value for others to read; none of its own methods act on it.
  void SetDetailsWanted(u32 value) { detailsWanted = value; }
  u32 DetailsWanted() const { return detailsWanted; }
  u32 GetCount() const { return count; }
  u32 GetCapacity() const { return capacity; }

  ZKSTATUS Add(const char* name, u32 attributes, u32 sizeLow, u32 sizeHigh,
               const DATE_REC* modDate = nullptr, const TIME_REC* modTime = nullptr,
               u32 position = DIR_POSITION_NONE, const DATE_REC* creDate = nullptr,
               const TIME_REC* creTime = nullptr, const DATE_REC* accDate = nullptr,
               const TIME_REC* accTime = nullptr);
  ZKSTATUS AddWithShortName(const char* name, const char* shortName, u32 attributes,
                            u32 sizeLow, u32 sizeHigh, const DATE_REC* modDate = nullptr,
                            const TIME_REC* modTime = nullptr,
                            u32 position = DIR_POSITION_NONE,
                            const DATE_REC* creDate = nullptr,
                            const TIME_REC* creTime = nullptr,
                            const DATE_REC* accDate = nullptr,
                            const TIME_REC* accTime = nullptr);
  // The name is always terminated within bufferLength bytes.
  ZKSTATUS GetAt(u32 index, char* nameBuffer, u32 bufferLength, u32* attributes,
                 u64* size = nullptr, DATE_REC* modDate = nullptr,
                 TIME_REC* modTime = nullptr, u32* position = nullptr,
                 DATE_REC* creDate = nullptr, TIME_REC* creTime = nullptr,
                 DATE_REC* accDate = nullptr, TIME_REC* accTime = nullptr);
  ZKSTATUS GetAtWithShortName(u32 index, char* nameBuffer, u32 nameLength,
                              char* shortBuffer, u32 shortLength, u32* attributes,
                              u64* size = nullptr, DATE_REC* modDate = nullptr,
                              TIME_REC* modTime = nullptr, u32* position = nullptr,
                              DATE_REC* creDate = nullptr, TIME_REC* creTime = nullptr,
                              DATE_REC* accDate = nullptr, TIME_REC* accTime = nullptr);
  // The pointer belongs to the list and dies with it.
  ZKSTATUS GetNameAt(u32 index, const char** name);
  ZKSTATUS Sort(u32 flags);

 private:
  ZKSTATUS Append(const char* name, const char* shortName, bool withShort, u32 attributes,
                  u32 sizeLow, u32 sizeHigh, const DATE_REC* modDate,
                  const TIME_REC* modTime, u32 position, const DATE_REC* creDate,
                  const TIME_REC* creTime, const DATE_REC* accDate,
                  const TIME_REC* accTime);

  // Null until the first add; slots at or beyond count hold no readable data.
  DIR_LIST_ENTRY* entries;
  u32 count;
  // Grows in steps of DIR_LIST_GROWTH, so it is always a multiple of 2048.
  u32 capacity;
  u32 detailsWanted;
};
