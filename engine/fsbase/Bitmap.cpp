// Paged bit array.
#include "engine/fsbase/Bitmap.h"

#include <cstring>
#include <new>

#include "engine/core/DbgMgr.h"

namespace {

constexpr u32 kWords = BITMAP_BLOCK_BYTES / 4;   // u32 words of a raw block

// Block memory changes hands on every form switch, so it comes from the ordinary
// allocator (u32 words keep the raw bits aligned).
template <class T>
ZKSTATUS GetBlockMemory(u32 bytes, T** p) {
  *p = reinterpret_cast<T*>(new (std::nothrow) u32[bytes / 4]);
  // The nothrow form of new yields null on failure, so a failed allocation reaches the caller as a
  // status and not as an exception.
  return *p ? ZK_OK : ZK_NO_MEMORY;
}
// Takes the pointer back to u32 before the delete[], matching the u32 array that GetBlockMemory
// allocated. Null is harmless here, so a block in a uniform form can be freed as well.
void FreeBlockMemory(void* p) { delete[] static_cast<u32*>(p); }

// Rounds up to whole words: 32 bits need one word, 33 bits need two.
inline u32 WordsFor(u32 bits) { return (bits + 31) / 32; }

// Counts the one bits without a loop by adding neighbouring fields of growing width: pairs, then
// nibbles, then bytes.
inline u32 PopCount64(u64 x) {
  // Each 2-bit field now holds its own number of ones; for the pair 11 that is 3 - 1 = 2.
  x = x - ((x >> 1) & 0x5555555555555555ULL);
  x = (x & 0x3333333333333333ULL) + ((x >> 2) & 0x3333333333333333ULL);
  // A byte total is at most 8 and fits in four bits, so the neighbours can be added first and
  // masked once afterwards.
  x = (x + (x >> 4)) & 0x0F0F0F0F0F0F0F0FULL;
  // The multiplication adds all eight bytes into the top byte. The largest sum is 64, so it cannot
  // overflow that byte.
  return static_cast<u32>((x * 0x0101010101010101ULL) >> 56);
}
inline u32 PopCount32(u32 x) { return PopCount64(x); }

// Mask of the bits lo..hi (inclusive) of one word.
inline u32 SpanMask(u32 lo, u32 hi) {
  // hi = 31 has its own case because shifting a 32-bit value by 32 is undefined.
  u32 upper = hi >= 31 ? 0xFFFFFFFFu : ((1u << (hi + 1)) - 1);
  // For lo = 4 and hi = 7 this is 0xFF & 0xFFFFFFF0 = 0xF0.
  return upper & (0xFFFFFFFFu << lo);
}

inline bool RawTest(const u32* w, u32 bit) { return (w[bit >> 5] >> (bit & 31)) & 1; }

// Writes the partial first word, the whole words between, and the partial last word. With first =
// 30 and count = 40 the last bit is 69: bits 30 and 31 of word 0, all of word 1, and bits 0 to 5
// of word 2.
void RawFill(u32* w, u32 first, u32 count, bool set) {
  // Without this exit an empty range at bit 0 would wrap last around to the highest u32.
  if (count == 0) return;
  u32 last = first + count - 1;
  u32 fw = first >> 5, lw = last >> 5;
  // A range inside one word needs a mask bounded on both sides; the two end masks used below would
  // spill over to the word's edges.
  if (fw == lw) {
    u32 m = SpanMask(first & 31, last & 31);
    w[fw] = set ? (w[fw] | m) : (w[fw] & ~m);
    return;
  }
  u32 m = SpanMask(first & 31, 31);
  w[fw] = set ? (w[fw] | m) : (w[fw] & ~m);
  for (u32 i = fw + 1; i < lw; ++i) w[i] = set ? 0xFFFFFFFFu : 0;
  m = SpanMask(0, last & 31);
  w[lw] = set ? (w[lw] | m) : (w[lw] & ~m);
}

// Lowest bit >= from (below valid) that is set (want = true) or clear.
u16 RawNext(const u32* w, u32 from, u32 valid, bool want) {
  // Also keeps the first word access inside the valid words.
  if (from >= valid) return BITMAP_NONE16;
  u32 n = WordsFor(valid);
  u32 i = from >> 5;
  // Inverting the word turns the search for a clear bit into one for a set bit, so a single loop
  // serves both. The mask hides the bits below from.
  u32 x = (want ? w[i] : ~w[i]) & (0xFFFFFFFFu << (from & 31));
  for (;;) {
    if (x) {
      u32 r = i * 32 + static_cast<u32>(__builtin_ctz(x));
      // The bits past the valid ones are stored as zero, so a search for a clear bit can hit one
      // of them. Comparing with valid turns that hit into "none".
      return r < valid ? static_cast<u16>(r) : BITMAP_NONE16;
    }
    if (++i >= n) return BITMAP_NONE16;
    x = want ? w[i] : ~w[i];
  }
}

// Highest bit below limit (limit <= valid) that is set or clear.
u16 RawPrev(const u32* w, u32 limit, bool want) {
  if (limit == 0) return BITMAP_NONE16;
  u32 bit = limit - 1;
  u32 i = bit >> 5;
  // Hides the bits at and above limit; only the first word examined needs this.
  u32 x = (want ? w[i] : ~w[i]) & SpanMask(0, bit & 31);
  for (;;) {
    // __builtin_clz counts from the top: for x = 0x10 it gives 27, and 31 - 27 is bit 4. It is
    // undefined for zero, hence the test in front.
    if (x) return static_cast<u16>(i * 32 + 31 - static_cast<u32>(__builtin_clz(x)));
    // The index is unsigned, so the end must be noticed before the decrement.
    if (i == 0) return BITMAP_NONE16;
    --i;
    x = want ? w[i] : ~w[i];
  }
}

// Set bits in [first, last], stopping once the cap is reached.
u32 RawCount(const u32* w, u32 first, u32 last, u32 cap) {
  // Both ends are inclusive. The cap only ends the work early: a whole word is added at a time, so
  // the result can exceed it and the caller has to clamp.
  u32 fw = first >> 5, lw = last >> 5;
  if (fw == lw) return PopCount32(w[fw] & SpanMask(first & 31, last & 31));
  u32 total = PopCount32(w[fw] & SpanMask(first & 31, 31));
  for (u32 i = fw + 1; i < lw && total < cap; ++i) {
    u32 x = w[i];
    total += x == 0xFFFFFFFFu ? 32 : (x ? PopCount32(x) : 0);
  }
  if (total < cap) total += PopCount32(w[lw] & SpanMask(0, last & 31));
  return total;
}

// Counts whole words without masking the last one, which is correct only while the bits past valid
// are kept at zero.
u32 RawCountAll(const u32* w, u32 valid) {
  u32 total = 0;
  u32 n = WordsFor(valid);
  u32 i = 0;
  // Takes two words per step. The copy through memcpy avoids reading u32 storage through a u64
  // pointer, with its alignment and aliasing rules.
  for (; i + 1 < n; i += 2) {
    u64 x;
    std::memcpy(&x, w + i, 8);
    total += PopCount64(x);
  }
  // Picks up the single word left over when the number of words is odd.
  for (; i < n; ++i) total += PopCount32(w[i]);
  return total;
}

// The end is exclusive, and it is computed in 32 bits so that first + length cannot wrap at 16
// bits.
inline u32 RunEnd(const BITMAP_RUN& r) { return static_cast<u32>(r.first) + r.length; }

}  // namespace

// ---------------------------------------------------------------------------
// BITMAP_BLOCK

BITMAP_BLOCK::~BITMAP_BLOCK() { FreeMemory(); }

// valid must be at least 1, because the uniform bounds are taken from validBits - 1. The block
// pointer has to be null before the body runs, since MakeUniform first frees whatever it points
// to.
BITMAP_BLOCK::BITMAP_BLOCK(u32 idx, u16 valid, bool set)
    : index(idx),
      validBits(valid),
      setCount(0),
      countStale(0),
      form(ALL_CLEAR),
      firstSet(BITMAP_NONE16),
      lastSet(BITMAP_NONE16),
      firstClear(BITMAP_NONE16),
      lastClear(BITMAP_NONE16),
      m_blockMemory(nullptr),
      rememberedRun(BITMAP_NONE16) {
  MakeUniform(set ? ALL_SET : ALL_CLEAR);
}

// Leaves form untouched, so a caller must follow up with a uniform form or with new memory that
// matches the form it sets. The remembered run is dropped because it is an index into the list
// being freed.
void BITMAP_BLOCK::FreeMemory() {
  FreeBlockMemory(m_blockMemory);
  m_blockMemory = nullptr;
  rememberedRun = BITMAP_NONE16;
}

// Keeps form as it was. A run-list or raw block is thereby put into the state that other methods
// report as ZK_BLOCK_MEMORY.
void BITMAP_BLOCK::DropBlockMemoryForTest() { FreeMemory(); }

// header[1] holds the number of runs in use; the other forms have no list and answer 0.
u16 BITMAP_BLOCK::GetRunCount() const {
  return (form == SET_RUN_LIST && m_blockMemory) ? List()->header[1] : 0;
}

// Uniform forms own no memory: the form and validBits describe the whole content. validBits must
// already have its new value when a resize calls this, because the count and the bounds are
// derived from it.
void BITMAP_BLOCK::MakeUniform(u32 newForm) {
  FreeMemory();
  form = newForm;
  countStale = 0;
  u16 top = static_cast<u16>(validBits - 1);
  if (newForm == ALL_SET) {
    setCount = validBits;
    firstSet = 0;
    lastSet = top;
    firstClear = lastClear = BITMAP_NONE16;
  } else {
    setCount = 0;
    firstClear = 0;
    lastClear = top;
    firstSet = lastSet = BITMAP_NONE16;
  }
}

// Bounds of a run list, and the uniform forms it may have become.
void BITMAP_BLOCK::UpdateRunBounds() {
  // Call this after each change to the list or to validBits. It depends on the runs being sorted,
  // non-empty and separated by at least one clear bit.
  BITMAP_RUN_LIST* l = List();
  u16 n = l->header[1];
  // Runs may have moved to other indexes, so the remembered one can no longer be used.
  rememberedRun = BITMAP_NONE16;
  countStale = 1;
  // MakeUniform frees the list, so l must not be touched afterwards. An empty list is never kept
  // as such; other code relies on this when it reads runs[n - 1].
  if (n == 0) {
    MakeUniform(ALL_CLEAR);
    return;
  }
  const BITMAP_RUN& a = l->runs[0];
  const BITMAP_RUN& z = l->runs[n - 1];
  if (n == 1 && a.first == 0 && a.length >= validBits) {
    MakeUniform(ALL_SET);
    return;
  }
  // Worked example with 20 valid bits and the runs {0, 5} and {8, 2}: firstSet 0, lastSet 9,
  // firstClear 5, lastClear 19.
  firstSet = a.first;
  lastSet = static_cast<u16>(RunEnd(z) - 1);
  // If the first run starts at bit 0, the bit right behind it is the first clear one, and its
  // number equals the run's length. That holds because runs never touch.
  firstClear = a.first > 0 ? 0 : (a.length < validBits ? a.length : BITMAP_NONE16);
  lastClear = RunEnd(z) < validBits ? static_cast<u16>(validBits - 1)
                                    : (z.first > 0 ? static_cast<u16>(z.first - 1) : BITMAP_NONE16);
}

// Rescans the raw bits for all four bounds and gives up the raw form when only one value is left.
// Once both a set and a clear bit have been found, the two backward searches are sure to succeed.
void BITMAP_BLOCK::RecomputeRawBounds() {
  const u32* w = Words();
  countStale = 1;
  firstSet = RawNext(w, 0, validBits, true);
  if (firstSet == BITMAP_NONE16) {
    MakeUniform(ALL_CLEAR);
    return;
  }
  firstClear = RawNext(w, 0, validBits, false);
  if (firstClear == BITMAP_NONE16) {
    MakeUniform(ALL_SET);
    return;
  }
  lastSet = RawPrev(w, validBits, true);
  lastClear = RawPrev(w, validBits, false);
}

// Fresh raw bits holding the runs of the list.
ZKSTATUS BITMAP_BLOCK::RunsToRaw(u32** raw) {
  *raw = nullptr;
  // Works on a separate buffer and changes no member, so a failure leaves the list intact. On
  // success the caller owns the buffer.
  u32* w = nullptr;
  if (GetBlockMemory(BITMAP_BLOCK_BYTES, &w) != ZK_OK || !w) return ZK_NO_MEMORY;
  // The runs only set bits, so everything else must start at zero, including the bits past the
  // valid ones.
  std::memset(w, 0, BITMAP_BLOCK_BYTES);
  const BITMAP_RUN_LIST* l = List();
  for (u16 i = 0; i < l->header[1]; ++i) RawFill(w, l->runs[i].first, l->runs[i].length, true);
  *raw = w;
  return ZK_OK;
}

// Returns the index of the first run that ends past bit. That run may hold the bit or start after
// it, so callers still compare its first; the run count means there is none. With runs {3, 3} and
// {9, 1}, bit 4 gives 0, bit 6 gives 1 and bit 10 gives 2.
u32 BITMAP_BLOCK::FindRun(u16 bit) const {
  const BITMAP_RUN_LIST* l = List();
  u32 lo = 0, hi = l->header[1];
  // Runs below lo end at or before bit; runs from hi onward end past it. The search stops when the
  // two meet.
  while (lo < hi) {
    u32 mid = (lo + hi) / 2;
    if (RunEnd(l->runs[mid]) <= bit)
      lo = mid + 1;
    else
      hi = mid;
  }
  return lo;
}

// Adds a set range to the run list, merging it with the runs it overlaps or touches. Change
// supplies a non-empty range inside the valid bits. Searching for a - 1 and not for a also finds a
// run that ends exactly at a.
ZKSTATUS BITMAP_BLOCK::AddRange(u16 first, u32 count) {
  BITMAP_RUN_LIST* l = List();
  u32 n = l->header[1];
  u32 a = first, b = first + count;
  // First run that ends at or after a (holds, touches or follows the new range).
  u32 i = a > 0 ? FindRun(static_cast<u16>(a - 1)) : 0;
  // One run already covers the range, so the bounds and the cached count stay correct.
  if (i < n && l->runs[i].first <= a && RunEnd(l->runs[i]) >= b) return ZK_OK;
  // A run that starts exactly at b is not treated as separate: it has to be merged, or two runs
  // would touch and CheckIntegrity would return ZK_RUN_ORDER.
  if (i == n || l->runs[i].first > b) {
    // The list is full and the range needs a run of its own, so the block switches to raw bits.
    // The list is read before it is freed, and an allocation failure returns with the block
    // unchanged.
    if (n >= BITMAP_MAX_RUNS) {
      u32* raw = nullptr;
      ZKSTATUS rc = RunsToRaw(&raw);
      if (rc != ZK_OK) {
        DbgPrintf("AddRange - Error %d\n", static_cast<u32>(rc));
        return rc;
      }
      RawFill(raw, a, count, true);
      FreeMemory();
      m_blockMemory = raw;
      form = BIT_FIELDS;
      RecomputeRawBounds();
      return ZK_OK;
    }
    // Opens a slot at i. The areas overlap, which calls for memmove; the test for a full list
    // above ensures there is room for one more run.
    std::memmove(&l->runs[i + 1], &l->runs[i], sizeof(BITMAP_RUN) * (n - i));
    l->runs[i].first = static_cast<u16>(a);
    l->runs[i].length = static_cast<u16>(count);
    l->header[1] = static_cast<u16>(n + 1);
  } else {
    // Merge example: runs {2, 3} and {8, 2}, adding first = 5 and count = 3. The range touches the
    // first run at 5 and the second at 8, so newFirst = 2, newEnd = 10, and the single run {2, 8}
    // remains.
    u32 newFirst = l->runs[i].first < a ? l->runs[i].first : a;
    u32 newEnd = b;
    u32 j = i;
    // j stops at the first run that lies wholly behind the new range with a gap before it.
    while (j < n && l->runs[j].first <= b) {
      if (RunEnd(l->runs[j]) > newEnd) newEnd = RunEnd(l->runs[j]);
      ++j;
    }
    l->runs[i].first = static_cast<u16>(newFirst);
    l->runs[i].length = static_cast<u16>(newEnd - newFirst);
    std::memmove(&l->runs[i + 1], &l->runs[j], sizeof(BITMAP_RUN) * (n - j));
    // The j - i runs from i up to j became one, so j - i - 1 entries disappear.
    l->header[1] = static_cast<u16>(n - (j - i - 1));
  }
  UpdateRunBounds();
  return ZK_OK;
}

// Cuts a range out of the run list. Clearing first = 5, count = 3 in the single run {0, 20} leaves
// {0, 5} and {8, 12}, so a clear can lengthen the list.
ZKSTATUS BITMAP_BLOCK::DeleteRange(u16 first, u32 count) {
  BITMAP_RUN_LIST* l = List();
  u32 n = l->header[1];
  u32 a = first, b = first + count;
  u32 i = FindRun(first);   // first run that ends past a
  // No run reaches into the range: its bits are already clear.
  if (i == n || l->runs[i].first >= b) return ZK_OK;
  u32 j = i;
  while (j < n && l->runs[j].first < b) ++j;
  // Only the first and last affected runs can stick out of the range, so at most two pieces
  // survive. They are copied here because the list entries they come from are about to be
  // overwritten.
  BITMAP_RUN pieces[2];
  u32 k = 0;
  if (l->runs[i].first < a) pieces[k++] = {l->runs[i].first, static_cast<u16>(a - l->runs[i].first)};
  if (RunEnd(l->runs[j - 1]) > b)
    pieces[k++] = {static_cast<u16>(b), static_cast<u16>(RunEnd(l->runs[j - 1]) - b)};
  // The total grows only when one run is split in two; in the other cases it stays equal or
  // shrinks. That split is therefore the one case that can exceed a full list.
  u32 newCount = n - (j - i) + k;
  if (newCount > BITMAP_MAX_RUNS) {
    u32* raw = nullptr;
    ZKSTATUS rc = RunsToRaw(&raw);
    if (rc != ZK_OK) {
      DbgPrintf("Bitmap DeleteRange - Error %d\n", static_cast<u32>(rc));
      return rc;
    }
    // The raw copy still contains the whole old runs, so the range has to be cleared in it before
    // the bounds are computed.
    RawFill(raw, a, count, false);
    FreeMemory();
    m_blockMemory = raw;
    form = BIT_FIELDS;
    RecomputeRawBounds();
    return ZK_OK;
  }
  // The tail must move before the pieces are written. In a split, i + k is j + 1, and the second
  // piece goes to index j, where the first tail run was.
  std::memmove(&l->runs[i + k], &l->runs[j], sizeof(BITMAP_RUN) * (n - j));
  for (u32 p = 0; p < k; ++p) l->runs[i + p] = pieces[p];
  l->header[1] = static_cast<u16>(newCount);
  // When no run is left this turns the block into ALL_CLEAR and frees the list.
  UpdateRunBounds();
  return ZK_OK;
}

// Replaces the whole content and picks the most compact form for it; validBits stays the same. A
// null source with zero bytes clears the block. New memory is obtained before the old is freed, so
// ZK_NO_MEMORY leaves the old content in place.
ZKSTATUS BITMAP_BLOCK::StoreBits(const void* src, u32 byteCount) {
  if (src ? byteCount != BITMAP_BLOCK_BYTES : byteCount != 0) return ZK_BYTE_COUNT;
  if (!src) {
    MakeUniform(ALL_CLEAR);
    return ZK_OK;
  }
  // An aligned local copy: the source may have any alignment, and the surplus bits can be cleared
  // without writing to the caller's buffer.
  u32 w[kWords];
  std::memcpy(w, src, BITMAP_BLOCK_BYTES);
  // Bits past the valid ones are no part of the block.
  u32 nw = WordsFor(validBits);
  // With 40 valid bits, 40 & 31 is 8, so bits 0 to 7 of word 1 are kept. A multiple of 32 uses its
  // last word fully and needs no mask.
  if (validBits & 31) w[nw - 1] &= SpanMask(0, (validBits & 31) - 1);
  for (u32 i = nw; i < kWords; ++i) w[i] = 0;

  BITMAP_RUN runs[BITMAP_STORE_RUNS];
  u32 runCount = 0;
  u32 pos = 0;
  // Alternates between the next set bit and the next clear bit to find the runs. Counting goes on
  // after the array is full, because the total decides between a run list and raw bits.
  for (;;) {
    u16 s = RawNext(w, pos, validBits, true);
    if (s == BITMAP_NONE16) break;
    u16 e = RawNext(w, s, validBits, false);
    // No clear bit behind the start means that the run reaches the end of the block.
    u32 end = e == BITMAP_NONE16 ? validBits : e;
    if (runCount < BITMAP_STORE_RUNS) runs[runCount] = {s, static_cast<u16>(end - s)};
    ++runCount;
    pos = end;
  }
  if (runCount == 0) {
    MakeUniform(ALL_CLEAR);
    return ZK_OK;
  }
  if (runCount == 1 && runs[0].first == 0 && runs[0].length == validBits) {
    MakeUniform(ALL_SET);
    return ZK_OK;
  }
  void* mem = nullptr;
  if (runCount > BITMAP_STORE_RUNS) {
    if (GetBlockMemory(BITMAP_BLOCK_BYTES, &mem) != ZK_OK || !mem) return ZK_NO_MEMORY;
    std::memcpy(mem, w, BITMAP_BLOCK_BYTES);
    FreeMemory();
    m_blockMemory = mem;
    form = BIT_FIELDS;
    RecomputeRawBounds();
  } else {
    if (GetBlockMemory(BITMAP_RUN_LIST_BYTES, &mem) != ZK_OK || !mem) return ZK_NO_MEMORY;
    std::memset(mem, 0, BITMAP_RUN_LIST_BYTES);
    BITMAP_RUN_LIST* l = static_cast<BITMAP_RUN_LIST*>(mem);
    l->header[1] = static_cast<u16>(runCount);
    std::memcpy(l->runs, runs, sizeof(BITMAP_RUN) * runCount);
    FreeMemory();
    m_blockMemory = mem;
    form = SET_RUN_LIST;
    UpdateRunBounds();
  }
  return ZK_OK;
}

// Copies the block out as raw bits whatever its form. With release the block becomes ALL_CLEAR
// afterwards, keeping validBits; a null out with release just empties it. The checks come first,
// so an error neither writes to out nor releases anything.
ZKSTATUS BITMAP_BLOCK::GetBits(void* out, u32 byteCount, bool release) {
  if (out && byteCount != BITMAP_BLOCK_BYTES) return ZK_BYTE_COUNT;
  if ((form == SET_RUN_LIST || form == BIT_FIELDS) && !m_blockMemory) {
    DbgPrintf(form == SET_RUN_LIST ? "GetBits - Error: SET_RUN_LIST m_blockMemory is NULL\n"
                                   : "GetBits - Error: BIT_FIELDS m_blockMemory is NULL\n");
    return ZK_BLOCK_MEMORY;
  }
  if (out) {
    u32 w[kWords];
    // Starting from zero covers ALL_CLEAR, the gaps between runs and the bits past the valid ones.
    std::memset(w, 0, sizeof w);
    if (form == ALL_SET) {
      RawFill(w, 0, validBits, true);
    } else if (form == SET_RUN_LIST) {
      const BITMAP_RUN_LIST* l = List();
      for (u16 i = 0; i < l->header[1]; ++i) RawFill(w, l->runs[i].first, l->runs[i].length, true);
    } else if (form == BIT_FIELDS) {
      std::memcpy(w, m_blockMemory, BITMAP_BLOCK_BYTES);
    }
    std::memcpy(out, w, BITMAP_BLOCK_BYTES);
  }
  if (release) MakeUniform(ALL_CLEAR);
  return ZK_OK;
}

// Resizes the block in place. set gives the value of added bits and has no effect when shrinking.
// Where growth needs memory it is allocated before any member changes, so a failure leaves the old
// size and content.
ZKSTATUS BITMAP_BLOCK::SetBitCount(u32 newValid, bool set) {
  if (newValid > BITMAP_BLOCK_BITS) newValid = BITMAP_BLOCK_BITS;
  if (newValid == 0) return ZK_BIT_COUNT;
  if (newValid == validBits) return ZK_OK;
  u32 old = validBits;
  if ((form == SET_RUN_LIST || form == BIT_FIELDS) && !m_blockMemory) return ZK_BLOCK_MEMORY;

  if (newValid > old) {
    u32 added = newValid - old;
    if (form == ALL_CLEAR || form == ALL_SET) {
      // True for clear bits extended by set ones and for set bits extended by clear ones. Growing
      // from 10 to 16 gives the run {10, 6} in the first case and {0, 10} in the second.
      if ((form == ALL_CLEAR) == set) {
        // New bits differ from the old ones: one run.
        void* mem = nullptr;
        if (GetBlockMemory(BITMAP_RUN_LIST_BYTES, &mem) != ZK_OK || !mem) return ZK_NO_MEMORY;
        std::memset(mem, 0, BITMAP_RUN_LIST_BYTES);
        BITMAP_RUN_LIST* l = static_cast<BITMAP_RUN_LIST*>(mem);
        l->header[1] = 1;
        l->runs[0] = set ? BITMAP_RUN{static_cast<u16>(old), static_cast<u16>(added)}
                         : BITMAP_RUN{0, static_cast<u16>(old)};
        // The uniform form owned no memory, so there is nothing to free first.
        m_blockMemory = mem;
        form = SET_RUN_LIST;
        // The new size must be in place before UpdateRunBounds, which compares the runs with
        // validBits.
        validBits = static_cast<u16>(newValid);
        UpdateRunBounds();
      } else {
        validBits = static_cast<u16>(newValid);
        // The form stays, but the count and the upper bound have to follow the new size.
        MakeUniform(form);
      }
      return ZK_OK;
    }
    if (form == SET_RUN_LIST) {
      BITMAP_RUN_LIST* l = List();
      u16 n = l->header[1];
      if (set) {
        // A last run that reaches the old end is lengthened; a separate run there would touch it.
        // Reading n - 1 is valid because a run list has at least one run.
        if (RunEnd(l->runs[n - 1]) == old) {
          l->runs[n - 1].length = static_cast<u16>(l->runs[n - 1].length + added);
        } else if (n < BITMAP_MAX_RUNS) {
          l->runs[n] = {static_cast<u16>(old), static_cast<u16>(added)};
          l->header[1] = static_cast<u16>(n + 1);
        } else {
          // The list is full and its last run ends before the old end, so the added run only fits
          // after a switch to raw bits.
          u32* raw = nullptr;
          ZKSTATUS rc = RunsToRaw(&raw);
          if (rc != ZK_OK) return rc;
          RawFill(raw, old, added, true);
          FreeMemory();
          m_blockMemory = raw;
          form = BIT_FIELDS;
          validBits = static_cast<u16>(newValid);
          RecomputeRawBounds();
          return ZK_OK;
        }
      }
      // Added clear bits need no change to the list, only to the bounds derived from the size.
      validBits = static_cast<u16>(newValid);
      UpdateRunBounds();
      return ZK_OK;
    }
    // BIT_FIELDS: bits past the old end are clear already.
    if (set) RawFill(Words(), old, added, true);
    validBits = static_cast<u16>(newValid);
    RecomputeRawBounds();
    return ZK_OK;
  }

  // Shrinking.
  if (form == ALL_CLEAR || form == ALL_SET) {
    validBits = static_cast<u16>(newValid);
    MakeUniform(form);
    return ZK_OK;
  }
  // The first bounds alone show whether the remaining part is uniform. With firstSet = 50,
  // shrinking to 40 bits leaves only clear ones, and the memory can go.
  if (firstSet == BITMAP_NONE16 || firstSet >= newValid) {
    validBits = static_cast<u16>(newValid);
    MakeUniform(ALL_CLEAR);
    return ZK_OK;
  }
  if (firstClear == BITMAP_NONE16 || firstClear >= newValid) {
    validBits = static_cast<u16>(newValid);
    MakeUniform(ALL_SET);
    return ZK_OK;
  }
  if (form == SET_RUN_LIST) {
    BITMAP_RUN_LIST* l = List();
    // Drops the runs that start past the new end and trims one that crosses it. At least one run
    // remains, since firstSet is below newValid here.
    u16 n = l->header[1];
    while (n > 0 && l->runs[n - 1].first >= newValid) --n;
    if (n > 0 && RunEnd(l->runs[n - 1]) > newValid)
      l->runs[n - 1].length = static_cast<u16>(newValid - l->runs[n - 1].first);
    l->header[1] = n;
    validBits = static_cast<u16>(newValid);
    UpdateRunBounds();
    return ZK_OK;
  }
  // The cut-off bits must be zeroed: later growth with clear bits and the whole-word count both
  // assume that bits past validBits are zero.
  RawFill(Words(), newValid, old - newValid, false);
  validBits = static_cast<u16>(newValid);
  RecomputeRawBounds();
  return ZK_OK;
}

ZKSTATUS BITMAP_BLOCK::Set(u16 first, u32 count) { return Change(first, count, true); }

ZKSTATUS BITMAP_BLOCK::Clear(u16 first, u32 count) { return Change(first, count, false); }

// Set and Clear: "same" names what the bits become, "other" what they were.
ZKSTATUS BITMAP_BLOCK::Change(u16 first, u32 count, bool set) {
  // A start past the end is an error even with a zero count, while a count that runs too far is
  // only cut back with a warning.
  if (first >= validBits) return ZK_RANGE;
  if (count == 0) return ZK_OK;
  if (static_cast<u32>(first) + count > validBits) {
    DbgPrintf(set ? "Set - Warning: usCount is out of range\n" : "Clear - Warning: usCount is out of range\n");
    count = validBits - first;
  }
  u32 last = first + count - 1;
  const u32 sameUniform = set ? ALL_SET : ALL_CLEAR;
  // Nothing changes, so the bounds and the cached count stay valid.
  if (form == sameUniform) return ZK_OK;
  if (form == (set ? ALL_CLEAR : ALL_SET)) {
    if (first == 0 && count == validBits) {
      MakeUniform(sameUniform);
      return ZK_OK;
    }
    void* mem = nullptr;
    // A uniform block changed in part becomes a run list. The allocation comes before any member
    // changes, so a failure leaves the block uniform.
    if (GetBlockMemory(BITMAP_RUN_LIST_BYTES, &mem) != ZK_OK || !mem) return ZK_NO_MEMORY;
    std::memset(mem, 0, BITMAP_RUN_LIST_BYTES);
    BITMAP_RUN_LIST* l = static_cast<BITMAP_RUN_LIST*>(mem);
    // The set runs: the range itself, or what lies around it.
    u16 n = 0;
    if (set) {
      l->runs[n++] = {first, static_cast<u16>(count)};
    } else {
      // With 100 valid bits, all set, clearing first = 10 and count = 5 leaves the runs {0, 10}
      // and {15, 85}. A range at either end leaves one run; the full range was dealt with above,
      // so n is at least 1.
      if (first > 0) l->runs[n++] = {0, first};
      if (last + 1 < validBits)
        l->runs[n++] = {static_cast<u16>(last + 1), static_cast<u16>(validBits - last - 1)};
    }
    l->header[1] = n;
    m_blockMemory = mem;
    form = SET_RUN_LIST;
    UpdateRunBounds();
    return ZK_OK;
  }
  if (!m_blockMemory) {
    if (set)
      DbgPrintf(form == SET_RUN_LIST ? "Set - Error: RUN_LIST m_blockMemory is NULL\n"
                                     : "Set - Error: BIT_FIELDS m_blockMemory is NULL\n");
    else
      DbgPrintf(form == SET_RUN_LIST ? "Clear - Error: SET_RUN_LIST m_blockMemory is NULL\n"
                                     : "Clear - Error: BIT_FIELDS m_blockMemory is NULL\n");
    return ZK_BLOCK_MEMORY;
  }
  // References to the members, so the bookkeeping below updates the real bounds and serves both
  // set and clear.
  u16& firstSame = set ? firstSet : firstClear;
  u16& lastSame = set ? lastSet : lastClear;
  u16& firstOther = set ? firstClear : firstSet;
  u16& lastOther = set ? lastClear : lastSet;
  // Outside firstOther..lastOther the bits already have the wanted value, so such a range changes
  // nothing.
  if (firstOther == BITMAP_NONE16 || last < firstOther || first > lastOther) return ZK_OK;
  // The range covers each bit that differs, so the block turns uniform without its words or runs
  // being examined.
  if (first <= firstOther && last >= lastOther) {
    MakeUniform(sameUniform);
    return ZK_OK;
  }
  if (form == SET_RUN_LIST) return set ? AddRange(first, count) : DeleteRange(first, count);
  u32* w = Words();
  RawFill(w, first, count, set);
  countStale = 1;
  // The changed range can only widen the span of the bits with the new value.
  if (firstSame == BITMAP_NONE16 || first < firstSame) firstSame = first;
  if (lastSame == BITMAP_NONE16 || last > lastSame) lastSame = static_cast<u16>(last);
  // An other bound inside the range has been overwritten and must be searched again from the
  // range's edge. The search finds a bit, because the case where the range covered both bounds has
  // already returned.
  if (firstOther >= first && firstOther <= last) firstOther = RawNext(w, last + 1, validBits, !set);
  if (lastOther >= first && lastOther <= last) lastOther = RawPrev(w, first, !set);
  return ZK_OK;
}

// Goes from cheap to costly: uniform form, then the four bounds, then the raw word or the runs. A
// bit out of range and a block without its memory both answer false.
bool BITMAP_BLOCK::IsSet(u16 bit) {
  if (bit >= validBits) {
    DbgPrintf("IsSet - Warning: Bit out of range (Bit %d)\n", static_cast<u32>(bit));
    return false;
  }
  if (form == ALL_CLEAR) return false;
  if (form == ALL_SET) return true;
  if (!m_blockMemory) {
    DbgPrintf(form == SET_RUN_LIST ? "IsSet - Error: SET_RUN_LIST m_blockMemory is NULL\n"
                                   : "IsSet - Error: BIT_FIELDS m_blockMemory is NULL\n");
    return false;
  }
  // Below firstSet or above lastSet there are only clear bits; likewise there are only set bits
  // outside firstClear..lastClear.
  if (firstSet == BITMAP_NONE16 || bit < firstSet || bit > lastSet) return false;
  if (firstClear == BITMAP_NONE16 || bit < firstClear || bit > lastClear) return true;
  if (form == BIT_FIELDS) return RawTest(Words(), bit);
  const BITMAP_RUN_LIST* l = List();
  u16 n = l->header[1];
  // Neighbouring queries often fall into the same run, so the last hit is tried before the binary
  // search. UpdateRunBounds and FreeMemory reset the index, so it refers to the current list.
  if (rememberedRun < n) {
    const BITMAP_RUN& r = l->runs[rememberedRun];
    if (bit >= r.first && bit < RunEnd(r)) return true;
  }
  u32 i = FindRun(bit);
  if (i < n && l->runs[i].first <= bit) {
    rememberedRun = static_cast<u16>(i);
    return true;
  }
  return false;
}

// Out-of-range bits and missing memory are caught here because IsSet answers false for them, which
// would be inverted to true. In those cases neither method claims the bit.
bool BITMAP_BLOCK::IsClear(u16 bit) {
  if (bit >= validBits) {
    DbgPrintf("IsClear - Warning: Bit out of range (Bit %d)\n", static_cast<u32>(bit));
    return false;
  }
  if ((form == SET_RUN_LIST || form == BIT_FIELDS) && !m_blockMemory) {
    DbgPrintf(form == SET_RUN_LIST ? "IsClear - Error: SET_RUN_LIST m_blockMemory is NULL\n"
                                   : "IsClear - Error: BIT_FIELDS m_blockMemory is NULL\n");
    return false;
  }
  return !IsSet(bit);
}

// The search includes from itself and stays within this block; Bitmap continues in the next one.
u16 BITMAP_BLOCK::GetNextSet(u16 from) {
  if (from >= validBits) {
    DbgPrintf("GetNextSet - Warning: Bit out of range\n");
    return BITMAP_NONE16;
  }
  if (form == ALL_SET) return from;
  if (form == ALL_CLEAR || !m_blockMemory) return BITMAP_NONE16;
  if (firstSet == BITMAP_NONE16 || from > lastSet) return BITMAP_NONE16;
  // The bounds answer directly for a start at or below the first set bit, so raw words and runs
  // are only searched inside the set span.
  if (from <= firstSet) return firstSet;
  if (form == BIT_FIELDS) return RawNext(Words(), from, validBits, true);
  const BITMAP_RUN_LIST* l = List();
  u32 i = FindRun(from);
  if (i >= l->header[1]) return BITMAP_NONE16;
  // A start inside a run is the answer itself; otherwise it is the beginning of the following run.
  return l->runs[i].first <= from ? from : l->runs[i].first;
}

u16 BITMAP_BLOCK::GetNextClear(u16 from) {
  if (from >= validBits) {
    DbgPrintf("GetNextClear - Warning: Bit out of range\n");
    return BITMAP_NONE16;
  }
  if (form == ALL_CLEAR) return from;
  if (form == ALL_SET || !m_blockMemory) return BITMAP_NONE16;
  if (firstClear == BITMAP_NONE16 || from > lastClear) return BITMAP_NONE16;
  if (from <= firstClear) return firstClear;
  if (form == BIT_FIELDS) return RawNext(Words(), from, validBits, false);
  const BITMAP_RUN_LIST* l = List();
  u32 i = FindRun(from);
  // The bit behind a run is clear because runs never touch. With the run {3, 3}, a start at 4
  // leads to bit 6.
  if (i < l->header[1] && l->runs[i].first <= from) {
    u32 end = RunEnd(l->runs[i]);
    return end < validBits ? static_cast<u16>(end) : BITMAP_NONE16;
  }
  return from;
}

// limit is exclusive, so validBits searches the whole block and 0 finds nothing.
u16 BITMAP_BLOCK::GetPrevSet(u32 limit) {
  if (limit > validBits) limit = validBits;
  if (limit == 0) return BITMAP_NONE16;
  u16 bit = static_cast<u16>(limit - 1);
  if (form == ALL_SET) return bit;
  if (form == ALL_CLEAR || !m_blockMemory) return BITMAP_NONE16;
  if (firstSet == BITMAP_NONE16 || bit < firstSet) return BITMAP_NONE16;
  if (bit >= lastSet) return lastSet;
  if (form == BIT_FIELDS) return RawPrev(Words(), limit, true);
  const BITMAP_RUN_LIST* l = List();
  // If bit is not in run i, the run before it is the nearest one below. With runs {3, 3} and {9,
  // 1} and limit 8, bit is 7, i is 1, and the answer is the last bit of run 0, which is 5.
  u32 i = FindRun(bit);
  if (i < l->header[1] && l->runs[i].first <= bit) return bit;
  if (i == 0) return BITMAP_NONE16;
  return static_cast<u16>(RunEnd(l->runs[i - 1]) - 1);
}

u16 BITMAP_BLOCK::GetPrevClear(u32 limit) {
  if (limit > validBits) limit = validBits;
  if (limit == 0) return BITMAP_NONE16;
  u16 bit = static_cast<u16>(limit - 1);
  if (form == ALL_CLEAR) return bit;
  if (form == ALL_SET || !m_blockMemory) return BITMAP_NONE16;
  if (firstClear == BITMAP_NONE16 || bit < firstClear) return BITMAP_NONE16;
  if (bit >= lastClear) return lastClear;
  if (form == BIT_FIELDS) return RawPrev(Words(), limit, false);
  const BITMAP_RUN_LIST* l = List();
  // A bit inside a run leads to the bit just before that run, which is clear unless the run starts
  // at 0.
  u32 i = FindRun(bit);
  if (i < l->header[1] && l->runs[i].first <= bit)
    return l->runs[i].first == 0 ? BITMAP_NONE16 : static_cast<u16>(l->runs[i].first - 1);
  return bit;
}

// The count is computed on demand: changes only mark it stale, so a series of them costs one
// recount at the next query.
u16 BITMAP_BLOCK::GetSetCount() {
  if (countStale) {
    u32 c = 0;
    if (form == ALL_SET) {
      c = validBits;
    } else if (form == SET_RUN_LIST && m_blockMemory) {
      const BITMAP_RUN_LIST* l = List();
      for (u16 i = 0; i < l->header[1]; ++i) c += l->runs[i].length;
    } else if (form == BIT_FIELDS && m_blockMemory) {
      c = RawCountAll(Words(), validBits);
    }
    setCount = static_cast<u16>(c);
    countStale = 0;
  }
  return setCount;
}

// Both ends are inclusive, and the result never exceeds cap, which lets a caller ask "at least
// this many?" without a full count.
u32 BITMAP_BLOCK::GetRangeSetCount(u16 first, u16 last, u32 cap) {
  if (cap == 0 || validBits == 0) return 0;
  if (last >= validBits) last = static_cast<u16>(validBits - 1);
  if (first > last) return 0;
  u32 size = static_cast<u32>(last) - first + 1;
  if (form == ALL_SET) return size < cap ? size : cap;
  if (form == ALL_CLEAR || !m_blockMemory) return 0;
  if (firstSet == BITMAP_NONE16) return 0;
  // Narrowing to firstSet..lastSet skips the clear edges before words or runs are visited.
  u32 a = first > firstSet ? first : firstSet;
  u32 b = last < lastSet ? last : lastSet;
  if (a > b) return 0;
  u32 total = 0;
  if (form == BIT_FIELDS) {
    total = RawCount(Words(), a, b, cap);
  } else {
    const BITMAP_RUN_LIST* l = List();
    u16 n = l->header[1];
    // FindRun skips the runs that end before the range; the first and last visited may be clipped.
    // For runs {3, 3} and {9, 1} and the range 4 to 9, the pieces are 2 and 1 bits, in total 3.
    for (u32 i = FindRun(static_cast<u16>(a)); i < n && total < cap; ++i) {
      u32 s = l->runs[i].first, e = RunEnd(l->runs[i]) - 1;
      if (s > b) break;
      if (s < a) s = a;
      if (e > b) e = b;
      total += e - s + 1;
    }
  }
  // The last word or run added may have carried the total past the cap.
  return total < cap ? total : cap;
}

// Derives the bounds and the count afresh from the stored form and compares them with the cached
// members, changing nothing. A null count skips the recount of raw bits.
ZKSTATUS BITMAP_BLOCK::CheckIntegrity(u32* count) {
  if (validBits == 0 || validBits > BITMAP_BLOCK_BITS) return ZK_BIT_COUNT;
  u16 top = static_cast<u16>(validBits - 1);
  u16 fs, ls, fc, lc;
  u32 actual = 0;
  switch (form) {
    case ALL_CLEAR:
    case ALL_SET:
      if (m_blockMemory) return ZK_BLOCK_MEMORY;
      if (form == ALL_SET) {
        fs = 0, ls = top, fc = lc = BITMAP_NONE16, actual = validBits;
      } else {
        fc = 0, lc = top, fs = ls = BITMAP_NONE16, actual = 0;
      }
      break;
    case SET_RUN_LIST: {
      if (!m_blockMemory) return ZK_BLOCK_MEMORY;
      const BITMAP_RUN_LIST* l = List();
      u16 n = l->header[1];
      if (n == 0) return ZK_EMPTY_RUN;
      if (n > BITMAP_MAX_RUNS) return ZK_BOUNDS;
      // End of the previous run. The comparison below rejects equality too, so touching runs fail
      // just like overlapping or unsorted ones.
      u32 prevEnd = 0;
      for (u16 i = 0; i < n; ++i) {
        const BITMAP_RUN& r = l->runs[i];
        if (r.length == 0) return ZK_EMPTY_RUN;
        if (RunEnd(r) > validBits) return ZK_RUN_RANGE;
        if (i > 0 && r.first <= prevEnd) return ZK_RUN_ORDER;
        prevEnd = RunEnd(r);
        actual += r.length;
      }
      const BITMAP_RUN& a = l->runs[0];
      const BITMAP_RUN& z = l->runs[n - 1];
      fs = a.first;
      ls = static_cast<u16>(RunEnd(z) - 1);
      fc = a.first > 0 ? 0 : (a.length < validBits ? a.length : BITMAP_NONE16);
      lc = RunEnd(z) < validBits ? top : (z.first > 0 ? static_cast<u16>(z.first - 1) : BITMAP_NONE16);
      break;
    }
    case BIT_FIELDS: {
      if (!m_blockMemory) return ZK_BLOCK_MEMORY;
      const u32* w = Words();
      u32 nw = WordsFor(validBits);
      // Any set bit past the valid ones is an error, since whole-word counting would include it.
      if ((validBits & 31) && (w[nw - 1] & ~SpanMask(0, (validBits & 31) - 1)))
        return ZK_BOUNDS;
      for (u32 i = nw; i < kWords; ++i)
        if (w[i]) return ZK_BOUNDS;
      fs = RawNext(w, 0, validBits, true);
      ls = RawPrev(w, validBits, true);
      fc = RawNext(w, 0, validBits, false);
      lc = RawPrev(w, validBits, false);
      if (count) actual = RawCountAll(w, validBits);
      break;
    }
    default:
      return ZK_BOUNDS;
  }
  if (fs != firstSet || ls != lastSet || fc != firstClear || lc != lastClear)
    return ZK_BOUNDS;
  // A stale count has no meaning and is not compared. For raw bits without a count request, actual
  // was never computed, so the comparison is skipped there as well.
  if (!countStale && (count || form != BIT_FIELDS) && actual != setCount) return ZK_BOUNDS;
  if (count) *count = actual;
  return ZK_OK;
}

// ---------------------------------------------------------------------------
// Bitmap

Bitmap::~Bitmap() { FreeBlocks(); }

// bitCount = 0 marks a bitmap that has not been created: Create requires it, and the range checks
// then refuse any bit number before blocks is used.
Bitmap::Bitmap() : bitCount(0), flags(0), blockCount(0), blocks(nullptr) {}

// Deletes the blocks before the array that points to them. bitCount is left alone, so a caller
// that goes on using the bitmap has to set it.
void Bitmap::FreeBlocks() {
  for (u32 i = 0; i < blockCount; ++i) delete blocks[i];
  delete[] blocks;
  blocks = nullptr;
  blockCount = 0;
}

// Builds the array and its blocks in local variables and takes them over only when complete, so a
// failed call leaves the bitmap uncreated and can be repeated.
ZKSTATUS Bitmap::Create(u32 bits, bool allSet) {
  ZKSTATUS rc = ZK_OK;
  if (bitCount != 0) {
    rc = ZK_CREATED;
  } else if (bits == 0 || bits > BITMAP_MAX_BITS) {
    rc = ZK_BIT_COUNT;
  } else {
    // Rounds up in 64 bits so that the addition cannot wrap for large bit counts.
    u32 n = static_cast<u32>((static_cast<u64>(bits) + BITMAP_BLOCK_BITS - 1) / BITMAP_BLOCK_BITS);
    // Valid bits of the last block: the remainder, or a full block when the size is an exact
    // multiple.
    u32 lastValid = bits % BITMAP_BLOCK_BITS ? bits % BITMAP_BLOCK_BITS : BITMAP_BLOCK_BITS;
    BITMAP_BLOCK** array = new (std::nothrow) BITMAP_BLOCK*[n];
    if (!array) {
      rc = ZK_NO_MEMORY;
    } else {
      u32 made = 0;
      for (; made < n; ++made) {
        array[made] = new (std::nothrow)
            BITMAP_BLOCK(made, static_cast<u16>(made + 1 == n ? lastValid : BITMAP_BLOCK_BITS), allSet);
        if (!array[made]) break;
      }
      if (made < n) {
        for (u32 i = 0; i < made; ++i) delete array[i];
        delete[] array;
        rc = ZK_NO_MEMORY;
      } else {
        FreeBlocks();
        blocks = array;
        blockCount = n;
        flags = allSet ? 1 : 0;
        bitCount = bits;
      }
    }
  }
  if (rc != ZK_OK) DbgPrintf("Bitmap Create - Error %d\n", static_cast<u32>(rc));
  return rc;
}

// Works in whole blocks, with firstBlock a block index and not a bit number. The checks come
// before the first store, but a failure in the loop leaves the earlier blocks with their new
// content.
ZKSTATUS Bitmap::StoreBits(u32 firstBlock, const void* src, u32 byteCount) {
  ZKSTATUS rc = ZK_OK;
  u32 n = byteCount / BITMAP_BLOCK_BYTES;
  if (byteCount % BITMAP_BLOCK_BYTES) {
    // The end of the block range is added up in 64 bits, so a large firstBlock cannot wrap past
    // the test.
    rc = ZK_BYTE_COUNT;
  } else if (n && (!src || static_cast<u64>(firstBlock) + n > blockCount)) {
    rc = src ? ZK_RANGE : ZK_BYTE_COUNT;
  } else {
    const u8* p = static_cast<const u8*>(src);
    for (u32 i = 0; i < n && rc == ZK_OK; ++i)
      rc = blocks[firstBlock + i]->StoreBits(p + static_cast<size_t>(i) * BITMAP_BLOCK_BYTES,
                                             BITMAP_BLOCK_BYTES);
  }
  if (rc != ZK_OK) DbgPrintf("Bitmap StoreBits - Error %d\n", static_cast<u32>(rc));
  return rc;
}

// Unlike the block's own GetBits, a nonzero size needs a buffer here. With release, blocks copied
// before a failure have already been emptied, so the caller's buffer then holds their only copy.
ZKSTATUS Bitmap::GetBits(u32 firstBlock, void* out, u32 byteCount, bool release) {
  ZKSTATUS rc = ZK_OK;
  u32 n = byteCount / BITMAP_BLOCK_BYTES;
  if (byteCount % BITMAP_BLOCK_BYTES) {
    rc = ZK_BYTE_COUNT;
  } else if (n && (!out || static_cast<u64>(firstBlock) + n > blockCount)) {
    rc = out ? ZK_RANGE : ZK_BYTE_COUNT;
  } else {
    u8* p = static_cast<u8*>(out);
    for (u32 i = 0; i < n && rc == ZK_OK; ++i)
      rc = blocks[firstBlock + i]->GetBits(p + static_cast<size_t>(i) * BITMAP_BLOCK_BYTES,
                                           BITMAP_BLOCK_BYTES, release);
  }
  if (rc != ZK_OK) DbgPrintf("Bitmap GetBits - Error %d\n", static_cast<u32>(rc));
  return rc;
}

// Resizes the bitmap, giving added bits the value of set. bitCount changes only after the block
// work has succeeded; an uncreated bitmap is handed to Create.
ZKSTATUS Bitmap::SetBitCount(u32 newCount, bool set) {
  if (newCount == bitCount) return ZK_OK;
  if (newCount == 0 || newCount > BITMAP_MAX_BITS) {
    DbgPrintf("Bitmap SetBitCount - Error %d\n", static_cast<u32>(ZK_BIT_COUNT));
    return ZK_BIT_COUNT;
  }
  if (bitCount == 0) return Create(newCount, set);
  if (newCount > bitCount)
    DbgPrintf("Bitmap SetBitCount - Expanding bitmap by %d bits\n", newCount - bitCount);
  else
    DbgPrintf("Bitmap SetBitCount - Shrinking bitmap by %d bits\n", bitCount - newCount);

  u32 newBlocks = static_cast<u32>((static_cast<u64>(newCount) + BITMAP_BLOCK_BITS - 1) / BITMAP_BLOCK_BITS);
  u32 lastValid = newCount % BITMAP_BLOCK_BITS ? newCount % BITMAP_BLOCK_BITS : BITMAP_BLOCK_BITS;
  ZKSTATUS rc = ZK_OK;
  if (newBlocks < blockCount) {
    // The new last block is resized first because that step can fail. Only then are the blocks
    // behind it deleted, which cannot be undone.
    rc = blocks[newBlocks - 1]->SetBitCount(lastValid, set);
    if (rc == ZK_OK) {
      for (u32 i = newBlocks; i < blockCount; ++i) {
        delete blocks[i];
        blocks[i] = nullptr;
      }
      blockCount = newBlocks;
    }
  } else if (newBlocks == blockCount) {
    rc = blocks[newBlocks - 1]->SetBitCount(lastValid, set);
  } else {
    BITMAP_BLOCK** array = new (std::nothrow) BITMAP_BLOCK*[newBlocks];
    if (!array) {
      rc = ZK_NO_MEMORY;
    } else {
      // Only the added blocks are built here; entries below blockCount stay unset until the old
      // pointers are copied over.
      u32 made = blockCount;
      for (; made < newBlocks; ++made) {
        array[made] = new (std::nothrow) BITMAP_BLOCK(
            made, static_cast<u16>(made + 1 == newBlocks ? lastValid : BITMAP_BLOCK_BITS), set);
        if (!array[made]) break;
      }
      // The old last block may be partly filled and must become full before others follow it. It
      // is resized after the new blocks exist, so running out of memory for them leaves it
      // untouched.
      if (made == newBlocks) rc = blocks[blockCount - 1]->SetBitCount(BITMAP_BLOCK_BITS, set);
      else rc = ZK_NO_MEMORY;
      if (rc != ZK_OK) {
        // Frees only the added blocks; the existing ones still belong to the old array.
        for (u32 i = blockCount; i < made; ++i) delete array[i];
        delete[] array;
      } else {
        for (u32 i = 0; i < blockCount; ++i) array[i] = blocks[i];
        // Releases the old pointer array but not the blocks, which the new array now owns.
        delete[] blocks;
        blocks = array;
        blockCount = newBlocks;
      }
    }
  }
  if (rc != ZK_OK) {
    DbgPrintf("Bitmap SetBitCount - Error %d\n", static_cast<u32>(rc));
    return rc;
  }
  bitCount = newCount;
  return ZK_OK;
}

namespace {

// One change over a bit range, block by block (a range past the end stops there).
ZKSTATUS ChangeRange(BITMAP_BLOCK** blocks, u32 bitCount, u32 first, u32 count,
                     ZKSTATUS (BITMAP_BLOCK::*change)(u16, u32)) {
  // Also covers an uncreated bitmap, whose bitCount of 0 refuses any start before the null block
  // array is read.
  if (first >= bitCount) return ZK_RANGE;
  if (count == 1)
    return (blocks[first / BITMAP_BLOCK_BITS]->*change)(static_cast<u16>(first % BITMAP_BLOCK_BITS), 1);
  ZKSTATUS rc = ZK_OK;
  // Added in 64 bits, so a huge count reaches the clamp below and does not wrap to a small end.
  u64 end = static_cast<u64>(first) + count;
  if (end > bitCount) end = bitCount;
  for (u64 pos = first; pos < end && rc == ZK_OK;) {
    u32 b = static_cast<u32>(pos / BITMAP_BLOCK_BITS);
    u32 off = static_cast<u32>(pos % BITMAP_BLOCK_BITS);
    u64 n = end - pos;
    // Limits the step to what is left of this block; after the first step each one begins at
    // offset 0. A failure ends the loop with the earlier blocks already changed.
    if (n > BITMAP_BLOCK_BITS - off) n = BITMAP_BLOCK_BITS - off;
    rc = (blocks[b]->*change)(static_cast<u16>(off), static_cast<u32>(n));
    pos += n;
  }
  return rc;
}

}  // namespace

ZKSTATUS Bitmap::Set(u32 first, u32 count) {
  ZKSTATUS rc = ChangeRange(blocks, bitCount, first, count, &BITMAP_BLOCK::Set);
  if (rc != ZK_OK) DbgPrintf("Bitmap Set - Error %d (StartBit = %d, Count = %d)\n", static_cast<u32>(rc), first, count);
  return rc;
}

ZKSTATUS Bitmap::Clear(u32 first, u32 count) {
  ZKSTATUS rc = ChangeRange(blocks, bitCount, first, count, &BITMAP_BLOCK::Clear);
  if (rc != ZK_OK) DbgPrintf("Bitmap Clear - Error %d (StartBit = %d, Count = %d)\n", static_cast<u32>(rc), first, count);
  return rc;
}

bool Bitmap::IsSet(u32 bit) {
  if (bit >= bitCount) return false;
  return blocks[bit / BITMAP_BLOCK_BITS]->IsSet(static_cast<u16>(bit % BITMAP_BLOCK_BITS));
}

// A bit past the end answers false here and in IsSet, so neither one can stand for the negation of
// the other without a range check.
bool Bitmap::IsClear(u32 bit) {
  if (bit >= bitCount) return false;
  return blocks[bit / BITMAP_BLOCK_BITS]->IsClear(static_cast<u16>(bit % BITMAP_BLOCK_BITS));
}

u32 Bitmap::GetNextSet(u32 from) {
  if (from >= bitCount) return BITMAP_NONE;
  u16 off = static_cast<u16>(from % BITMAP_BLOCK_BITS);
  // The offset applies to the starting block only; the loop resets it to 0 for those that follow.
  for (u32 b = from / BITMAP_BLOCK_BITS; b < blockCount; ++b, off = 0) {
    u16 r = blocks[b]->GetNextSet(off);
    if (r != BITMAP_NONE16) return b * BITMAP_BLOCK_BITS + r;
  }
  return BITMAP_NONE;
}

u32 Bitmap::GetNextClear(u32 from) {
  if (from >= bitCount) return BITMAP_NONE;
  u16 off = static_cast<u16>(from % BITMAP_BLOCK_BITS);
  for (u32 b = from / BITMAP_BLOCK_BITS; b < blockCount; ++b, off = 0) {
    u16 r = blocks[b]->GetNextClear(off);
    if (r != BITMAP_NONE16) return b * BITMAP_BLOCK_BITS + r;
  }
  return BITMAP_NONE;
}

u32 Bitmap::GetPrevSet(u32 limit) {
  if (limit > bitCount) limit = bitCount;
  if (limit == 0) return BITMAP_NONE;
  u32 b = (limit - 1) / BITMAP_BLOCK_BITS;
  // Converts the exclusive limit into one within block b. It lies between 1 and a full block,
  // because b was chosen from limit - 1.
  u32 blockLimit = limit - b * BITMAP_BLOCK_BITS;
  for (;;) {
    u16 r = blocks[b]->GetPrevSet(blockLimit);
    if (r != BITMAP_NONE16) return b * BITMAP_BLOCK_BITS + r;
    // Checked before the decrement, since b is unsigned and would wrap.
    if (b == 0) return BITMAP_NONE;
    --b;
    blockLimit = BITMAP_BLOCK_BITS;
  }
}

u32 Bitmap::GetPrevClear(u32 limit) {
  if (limit > bitCount) limit = bitCount;
  if (limit == 0) return BITMAP_NONE;
  u32 b = (limit - 1) / BITMAP_BLOCK_BITS;
  u32 blockLimit = limit - b * BITMAP_BLOCK_BITS;
  for (;;) {
    u16 r = blocks[b]->GetPrevClear(blockLimit);
    if (r != BITMAP_NONE16) return b * BITMAP_BLOCK_BITS + r;
    if (b == 0) return BITMAP_NONE;
    --b;
    blockLimit = BITMAP_BLOCK_BITS;
  }
}

// Blocks unchanged since their last count answer from their cached value.
u32 Bitmap::GetTotalSetCount() {
  u32 total = 0;
  for (u32 i = 0; i < blockCount; ++i) total += blocks[i]->GetSetCount();
  return total;
}

// Counts set bits from first to last, both inclusive, up to cap. The edge blocks are counted by
// range, while the blocks between use their cached totals.
u32 Bitmap::GetSetCount(u32 first, u32 last, u32 cap) {
  if (first >= bitCount) {
    DbgPrintf("GetSetCount 2 - Warning: Bit out of range (Bit %d)\n", first);
    return 0;
  }
  if (last >= bitCount) {
    DbgPrintf("GetSetCount - Warning: Bit out of range (Bit %d)\n", last);
    last = bitCount - 1;
  }
  if (cap == 0 || last < first) return 0;
  if (first == last) return IsSet(first) ? 1 : 0;
  u32 fb = first / BITMAP_BLOCK_BITS, lb = last / BITMAP_BLOCK_BITS;
  u16 fo = static_cast<u16>(first % BITMAP_BLOCK_BITS), lo = static_cast<u16>(last % BITMAP_BLOCK_BITS);
  // Lowering the cap to 65535 loses nothing, as a block's valid bit count is a u16.
  if (fb == lb) return blocks[fb]->GetRangeSetCount(fo, lo, cap > 65535 ? 65535 : cap);
  u64 total = blocks[fb]->GetRangeSetCount(fo, BITMAP_BLOCK_BITS - 1, cap);
  // A whole block is added without regard to the cap, so the total can overshoot; the final return
  // clamps it.
  for (u32 b = fb + 1; b < lb && total < cap; ++b) total += blocks[b]->GetSetCount();
  // The last block gets only what remains of the cap, which the condition keeps above zero.
  if (total < cap) total += blocks[lb]->GetRangeSetCount(0, lo, static_cast<u32>(cap - total));
  return total < cap ? static_cast<u32>(total) : cap;
}

u32 Bitmap::GetClearCount(u32 first, u32 last, u32 cap) {
  if (first >= bitCount || cap == 0) return 0;
  if (last >= bitCount) last = bitCount - 1;
  if (last < first) return 0;
  u32 size = last - first + 1;
  // The set count must be taken uncapped: cutting it short would make the clear count too high.
  // The cap is applied to the difference; 10 bits with 3 set and a cap of 5 give 7, returned as 5.
  u32 clear = size - GetSetCount(first, last, 0xFFFFFFFF);
  return clear < cap ? clear : cap;
}

// Checks the block array against bitCount, then each block in itself, and stops at the first
// error. An uncreated bitmap passes, with zero blocks expected and present.
ZKSTATUS Bitmap::CheckIntegrity(u32* totalSetCount) {
  u32 expected = static_cast<u32>((static_cast<u64>(bitCount) + BITMAP_BLOCK_BITS - 1) / BITMAP_BLOCK_BITS);
  if (blockCount != expected || (blockCount && !blocks)) {
    DbgPrintf("Bitmap CheckIntegrity - Error %d\n", static_cast<u32>(ZK_BOUNDS));
    return ZK_BOUNDS;
  }
  u32 lastValid = bitCount % BITMAP_BLOCK_BITS ? bitCount % BITMAP_BLOCK_BITS : BITMAP_BLOCK_BITS;
  u64 sum = 0;
  for (u32 i = 0; i < blockCount; ++i) {
    BITMAP_BLOCK* blk = blocks[i];
    ZKSTATUS rc = ZK_OK;
    // A block must know its own position, and only the last one may be partly filled; the bit
    // arithmetic of the other methods depends on both.
    if (!blk || blk->GetIndex() != i ||
        blk->GetValidBits() != (i + 1 == blockCount ? lastValid : BITMAP_BLOCK_BITS)) {
      rc = ZK_BOUNDS;
    } else {
      u32 c = 0;
      // Without a requested total the blocks get null, which spares the recount of raw bits.
      rc = blk->CheckIntegrity(totalSetCount ? &c : nullptr);
      sum += c;
    }
    if (rc != ZK_OK) {
      DbgPrintf("Bitmap CheckIntegrity - Block %d has Error %d\n", i, static_cast<u32>(rc));
      DbgPrintf("Bitmap CheckIntegrity - Error %d\n", static_cast<u32>(rc));
      return rc;
    }
  }
  // Written only after all blocks have passed, so an error leaves the caller's variable untouched.
  if (totalSetCount) *totalSetCount = static_cast<u32>(sum);
  return ZK_OK;
}
