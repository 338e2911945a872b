// Block descriptors and the sorted tables that index them. The FAT code keeps a
// whole FAT (and a whole directory tree) in memory as numbered blocks; a table is a
// sorted array of fixed-size descriptors with two look-up cursors.
#pragma once
#include "engine/core/ZkTypes.h"

// Descriptor flags.
constexpr u16 BLK_ALL_ZERO = 0x0001;     // no data: every entry 0
constexpr u16 BLK_OWNED_DATA = 0x0002;   // data allocated for this descriptor alone
constexpr u16 BLK_RUN_LIST = 0x0010;     // derived form: run list
constexpr u16 BLK_PLAIN_ARRAY = 0x0020;  // derived form: one u32 per entry
constexpr u16 BLK_CHANGED = 0x1000;      // changed since last written

constexpr u32 BLOCK_TABLE_CAPACITY = 1000;
constexpr u32 BLOCK_DERIVED_BYTES = 32;

struct BLOCK_DESCRIPTOR {
  u32 blockNumber;
  void* data;
  u16 flags;
  u16 kind;
  u16 size;
  u16 entries;
  // The derived class's per-block facts.
  union {
    u8 bytes[BLOCK_DERIVED_BYTES];
    u32 words[BLOCK_DERIVED_BYTES / 4];
  } derived;
};

class BLOCK_TABLE {
 public:
  virtual ~BLOCK_TABLE();
  explicit BLOCK_TABLE(u32 capacity = BLOCK_TABLE_CAPACITY);
  BLOCK_TABLE(const BLOCK_TABLE&) = delete;
  BLOCK_TABLE& operator=(const BLOCK_TABLE&) = delete;

  ZKSTATUS AddEntry(const BLOCK_DESCRIPTOR* d);
  ZKSTATUS DeleteEntry(u32 blockNumber);
  ZKSTATUS ChangeBlockNumber(u32 oldNumber, u32 newNumber);
  // 4 without destination; 4000 when absent. The descriptor stays in the table.
  ZKSTATUS Lookup(u32 blockNumber, BLOCK_DESCRIPTOR** out);
  // Sum of the sizes of descriptors with owned data.
  u32 TotalOwnedData() const;

  u32 GetCapacity() const { return capacity; }
  u32 GetUsed() const { return used; }
  u32 GetFree() const { return freeSlots; }
  u32 GetHighest() const { return highest; }
  u32 GetLowest() const { return lowest; }
  u32 GetCursor() const { return cursor; }
  u32 GetSecondCursor() const { return secondCursor; }
  BLOCK_DESCRIPTOR* At(u32 index) const {
    return (descriptors && index < used) ? &descriptors[index] : nullptr;
  }

 private:
  void RefreshBounds();

  BLOCK_DESCRIPTOR* descriptors;
  u32 capacity;
  u32 used;
  u32 freeSlots;
  u32 highest;
  u32 lowest;
  u32 cursor;
  u32 secondCursor;
};
