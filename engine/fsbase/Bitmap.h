// Paged bit array: blocks of 32,768 bits, each held in the smallest of four forms
// (all clear, all set, a list of set runs, or raw bits).
#pragma once
#include "engine/core/ZkTypes.h"

constexpr u32 BITMAP_BLOCK_BITS = 32768;
constexpr u16 BITMAP_BLOCK_BYTES = 4096;
constexpr u16 BITMAP_RUN_LIST_BYTES = 512;
constexpr u16 BITMAP_MAX_RUNS = 125;      // what a run list can hold
constexpr u16 BITMAP_STORE_RUNS = 115;    // runs a freshly stored block may keep as a list
constexpr u32 BITMAP_MAX_BITS = 0xFFFFFFF0;
constexpr u32 BITMAP_NONE = 0xFFFFFFFF;   // not found, map level
constexpr u16 BITMAP_NONE16 = 0xFFFF;     // not found, block level

// Block forms.
constexpr u32 ALL_CLEAR = 0;
constexpr u32 ALL_SET = 1;
constexpr u32 SET_RUN_LIST = 2;
constexpr u32 BIT_FIELDS = 3;

#pragma pack(push, 1)
struct BITMAP_RUN {
  u16 first;
  u16 length;
};
struct BITMAP_RUN_LIST {
  u16 header[6];   // header[1] is the run count, the others 0
  BITMAP_RUN runs[BITMAP_MAX_RUNS];
};
#pragma pack(pop)
static_assert(sizeof(BITMAP_RUN_LIST) == BITMAP_RUN_LIST_BYTES);

class BITMAP_BLOCK {
 public:
  virtual ~BITMAP_BLOCK();
  BITMAP_BLOCK(u32 index, u16 validBits, bool set);
  BITMAP_BLOCK(const BITMAP_BLOCK&) = delete;
  BITMAP_BLOCK& operator=(const BITMAP_BLOCK&) = delete;

  // src none with byteCount 0 clears the block; else byteCount must be 4,096.
  ZKSTATUS StoreBits(const void* src, u32 byteCount);
  ZKSTATUS GetBits(void* out, u32 byteCount, bool release);
  ZKSTATUS SetBitCount(u32 newValidBits, bool set);
  ZKSTATUS Set(u16 first, u32 count);
  ZKSTATUS Clear(u16 first, u32 count);
  bool IsSet(u16 bit);
  bool IsClear(u16 bit);
  u16 GetNextSet(u16 from);
  u16 GetNextClear(u16 from);
  u16 GetPrevSet(u32 limit);
  u16 GetPrevClear(u32 limit);
  u16 GetSetCount();                                  // whole block
  u32 GetRangeSetCount(u16 first, u16 last, u32 cap); // [first, last], at most cap
  ZKSTATUS CheckIntegrity(u32* setCount);

  u32 GetIndex() const { return index; }
  u16 GetValidBits() const { return validBits; }
  u32 GetForm() const { return form; }
  u16 GetRunCount() const;
  u16 GetFirstSet() const { return firstSet; }
  u16 GetLastSet() const { return lastSet; }
  u16 GetFirstClear() const { return firstClear; }
  u16 GetLastClear() const { return lastClear; }
  bool HasBlockMemory() const { return m_blockMemory != nullptr; }
  // Tests only: drop the block memory without changing the form.
  void DropBlockMemoryForTest();

 private:
  BITMAP_RUN_LIST* List() const { return static_cast<BITMAP_RUN_LIST*>(m_blockMemory); }
  u32* Words() const { return static_cast<u32*>(m_blockMemory); }
  void FreeMemory();
  void MakeUniform(u32 newForm);
  void UpdateRunBounds();
  void RecomputeRawBounds();
  ZKSTATUS RunsToRaw(u32** raw);
  ZKSTATUS AddRange(u16 first, u32 count);
  ZKSTATUS DeleteRange(u16 first, u32 count);
  ZKSTATUS Change(u16 first, u32 count, bool set);   // Set (set) or Clear
  u32 FindRun(u16 bit) const;   // first run whose end lies past bit

  u32 index;
  u16 validBits;
  u16 setCount;
  u16 countStale;
  u32 form;
  u16 firstSet;
  u16 lastSet;
  u16 firstClear;
  u16 lastClear;
  void* m_blockMemory;
  u16 rememberedRun;   // index of the run the last IsSet hit, BITMAP_NONE16 when none
};

class Bitmap {
 public:
  virtual ~Bitmap();
  Bitmap();
  Bitmap(const Bitmap&) = delete;
  Bitmap& operator=(const Bitmap&) = delete;

  ZKSTATUS Create(u32 bitCount, bool allSet);
  ZKSTATUS StoreBits(u32 firstBlock, const void* src, u32 byteCount);
  ZKSTATUS GetBits(u32 firstBlock, void* out, u32 byteCount, bool release);
  ZKSTATUS SetBitCount(u32 newBitCount, bool newBitsSet);
  ZKSTATUS Set(u32 first, u32 count);
  ZKSTATUS Clear(u32 first, u32 count);
  bool IsSet(u32 bit);
  bool IsClear(u32 bit);
  u32 GetNextSet(u32 from);
  u32 GetNextClear(u32 from);
  u32 GetPrevSet(u32 limit);
  u32 GetPrevClear(u32 limit);
  u32 GetTotalSetCount();
  u32 GetSetCount(u32 first, u32 last, u32 cap);
  u32 GetClearCount(u32 first, u32 last, u32 cap);
  ZKSTATUS CheckIntegrity(u32* totalSetCount);

  u32 GetBitCount() const { return bitCount; }
  u32 GetFlags() const { return flags; }
  u32 GetBlockCount() const { return blockCount; }
  BITMAP_BLOCK* GetBlock(u32 i) const { return i < blockCount ? blocks[i] : nullptr; }

 private:
  void FreeBlocks();

  u32 bitCount;
  u32 flags;
  u32 blockCount;
  BITMAP_BLOCK** blocks;
};
