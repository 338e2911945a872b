// Used and free map of a partition: one bit per unit, set when in use. Small maps
// (and every map with the switch UOBB) also keep a flat copy in u32 words.
#pragma once
#include <vector>

#include "engine/core/ZkTypes.h"
#include "engine/fsbase/Bitmap.h"

constexpr u32 USAGE_BITMAP_MIRROR_MAX_BITS = 65536;

class USAGE_BITMAP {
 public:
  virtual ~USAGE_BITMAP();
  USAGE_BITMAP();
  USAGE_BITMAP(const USAGE_BITMAP&) = delete;

  ZKSTATUS Create(u32 bits, bool allSet);
  ZKSTATUS SetBitCount(u32 bits);
  ZKSTATUS StoreBits(u32 unused, const void* src, u32 byteCount);
  ZKSTATUS GetBits(u32 unused, void* out, u32 byteCount);
  void SetBit(u32 unit);
  void ClearBit(u32 unit);
  void SetRange(u32 first, u32 count);
  void ClearRange(u32 first, u32 count);
  bool IsSet(u32 unit);
  bool IsClear(u32 unit);
  u32 GetNextSet(u32 from);
  u32 GetNextClear(u32 from);
  u32 GetPrevSet(u32 limit);
  u32 GetPrevClear(u32 limit);
  u32 GetTotalSetCount();
  u32 GetTotalClearCount();
  u32 GetSetCount(u32 first, u32 last, u32 cap);
  u32 GetClearCount(u32 first, u32 last, u32 cap);
  ZKSTATUS CopyFrom(USAGE_BITMAP* other);
  void OrAt(USAGE_BITMAP* other, u32 offset);
  void Subtract(USAGE_BITMAP* other);
  u32 FindClearRun(u32 first, u32 length, u32 wrap, u32 limit);
  u32 FindAlignedClearRun(u32 alignment, u32 first, u32 length, u32 wrap, u32 limit);
  USAGE_BITMAP& operator=(USAGE_BITMAP& other);

  u32 GetBitCount() const { return bitCount; }
  bool HasMirror() const { return mirror != nullptr; }
  u32 GetMirrorWords() const { return mirrorWords; }
  const u32* GetMirror() const { return mirror; }
  Bitmap* GetBitmap() const { return bitmap; }

  // Change tracking, for writers that keep the map's bytes on a disk: once started,
  // every change marks the blocks of BITMAP_BLOCK_BYTES bytes it touches, so only
  // those need comparing with what was written. Starting marks every block.
  void TrackChanges();
  bool TracksChanges() const { return tracking; }
  bool BlockChanged(u32 block) const { return !tracking || block >= changed.size() || changed[block]; }
  void ForgetChange(u32 block) { if (block < changed.size()) changed[block] = 0; }
  // The bytes of one block, as GetBits gives them.
  ZKSTATUS GetBlockBits(u32 block, void* out);

  // Written and read by the file systems and partition operations.
  u32 unitCount;
  u32 sectorsPerUnit;
  u32 lastUsedUnit;
  u32 lastSystemUnit;

 private:
  void FreeMirror();
  void MirrorSet(u32 first, u32 count, bool set);
  u32 MirrorSearch(u32 from, bool wantSet);
  u32 MirrorSearchPrev(u32 limit, bool wantSet);
  u32 MirrorSetCount(u32 first, u32 last, u32 cap);
  void Touch(u32 first, u32 count);
  void TouchAll();

  u32 bitCount;
  Bitmap* bitmap;
  u32* mirror;
  u32 mirrorWords;
  bool tracking = false;
  std::vector<u8> changed;   // per block, while tracking
};
