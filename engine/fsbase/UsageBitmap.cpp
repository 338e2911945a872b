// Usage bitmap: a Bitmap, plus flat u32 words for small maps.
#include "engine/fsbase/UsageBitmap.h"

#include <cstring>
#include <new>

#include "engine/core/DbgMgr.h"
#include "engine/core/Switches.h"
#include "engine/disk/Memory.h"

namespace {

// Shifting a 32-bit value by 32 is undefined, so a full mask is a case of its own. LowMask(5) is
// 0x1F.
inline u32 LowMask(u32 n) { return n >= 32 ? 0xFFFFFFFFu : ((1u << n) - 1); }

// Adds neighbouring bits into pairs, then nibbles, then bytes; the multiplication gathers the four
// byte counts in the top byte. For 0xFF the steps give 0xAA, 0x44 and 0x08, and the result is 8.
inline u32 PopCount(u32 x) {
  x = x - ((x >> 1) & 0x55555555u);
  x = (x & 0x33333333u) + ((x >> 2) & 0x33333333u);
  x = (x + (x >> 4)) & 0x0F0F0F0Fu;
  return (x * 0x01010101u) >> 24;
}

}  // namespace

USAGE_BITMAP::~USAGE_BITMAP() {
  FreeMirror();
  delete bitmap;
}

// The Bitmap may be null if memory ran out. The unit count of 0 then makes the bit methods return
// before they use it.
USAGE_BITMAP::USAGE_BITMAP()
    : unitCount(0),
      sectorsPerUnit(1),
      lastUsedUnit(0),
      lastSystemUnit(0),
      bitCount(0),
      bitmap(new (std::nothrow) Bitmap),
      mirror(nullptr),
      mirrorWords(0) {}

void USAGE_BITMAP::FreeMirror() {
  if (mirror) (void)zkFreeMemory(&mirror);  // a free: nothing to report
  mirror = nullptr;
  mirrorWords = 0;
}

// Nothing is known about changes made before tracking began, so all blocks start out as changed.
void USAGE_BITMAP::TrackChanges() {
  tracking = true;
  TouchAll();
}

void USAGE_BITMAP::TouchAll() {
  if (!tracking) return;
  // One flag per Bitmap block, rounded up so that a partly filled last block has one too. The sum
  // is widened first so that a bit count near the 32-bit limit cannot wrap.
  changed.assign((static_cast<size_t>(bitCount) + BITMAP_BLOCK_BITS - 1) / BITMAP_BLOCK_BITS, 1);
}

void USAGE_BITMAP::Touch(u32 first, u32 count) {
  if (!tracking || count == 0) return;
  // Index of the last block touched, inclusive; this is why a count of 0 has to return first.
  const size_t last = (static_cast<size_t>(first) + count - 1) / BITMAP_BLOCK_BITS;
  // Blocks added to the list start as changed, since they have no recorded state yet.
  if (last >= changed.size()) changed.resize(last + 1, 1);
  for (size_t b = first / BITMAP_BLOCK_BITS; b <= last; ++b) changed[b] = 1;
}

ZKSTATUS USAGE_BITMAP::GetBlockBits(u32 block, void* out) {
  if (!out || !bitmap) return ZK_BAD_PARAMETER;
  u8* p = static_cast<u8*>(out);
  // A block beyond those of the Bitmap reads as all clear rather than as an error.
  if (block >= bitmap->GetBlockCount()) {
    std::memset(p, 0, BITMAP_BLOCK_BYTES);
  } else {
    const ZKSTATUS rc = bitmap->GetBits(block, p, BITMAP_BLOCK_BYTES, false);
    if (rc != ZK_OK) return rc;
  }
  if (mirror) {
    const u64 mirrorBytes = static_cast<u64>(mirrorWords) * 4;
    const u64 at = static_cast<u64>(block) * BITMAP_BLOCK_BYTES;
    if (at < mirrorBytes) {
      // The mirror may end inside a block, so only the bytes it has are laid over the Bitmap's. A
      // map of 1000 bits has 32 words, hence 128 mirror bytes.
      const u64 n = mirrorBytes - at < BITMAP_BLOCK_BYTES ? mirrorBytes - at : BITMAP_BLOCK_BYTES;
      std::memcpy(p, reinterpret_cast<const u8*>(mirror) + at, static_cast<size_t>(n));
    }
  }
  return ZK_OK;
}

// The old contents are lost whether or not the call succeeds; after a failure the map has 0 bits.
ZKSTATUS USAGE_BITMAP::Create(u32 bits, bool allSet) {
  FreeMirror();
  bitCount = bits;
  Bitmap* fresh = new (std::nothrow) Bitmap;
  ZKSTATUS rc = fresh ? ZK_OK : ZK_NO_MEMORY;
  if (fresh) {
    // The old Bitmap goes only once the new one exists, so the pointer never dangles.
    delete bitmap;
    bitmap = fresh;
    rc = bitmap->Create(bits, allSet);
  }
  if (rc == ZK_OK && (bits <= USAGE_BITMAP_MIRROR_MAX_BITS || SwIsSet(SW_UOBB))) {
    // One word more than the whole words, so bitCount stays below mirrorWords * 32 even for a
    // multiple of 32: 64 bits take 3 words. MirrorSearchPrev relies on this.
    u32 words = bits / 32 + 1;
    if (zkGetMemory(words * 4, &mirror) != ZK_OK || !mirror) {
      mirror = nullptr;
      rc = ZK_NO_MEMORY;
    } else {
      mirrorWords = words;
      std::memset(mirror, 0, static_cast<size_t>(words) * 4);
      if (allSet) {
        // Whole words are filled directly and SetRange does the rest: for 70 bits, two words and
        // then units 64 to 69. SetRange checks against bitCount, which therefore has to be set
        // already. The padding above the last unit stays clear.
        for (u32 i = 0; i < bits / 32; ++i) mirror[i] = 0xFFFFFFFFu;
        if (bits % 32) SetRange(bits / 32 * 32, bits % 32);
      }
    }
  }
  if (rc != ZK_OK) {
    FreeMirror();
    // Replaces a Bitmap that may be half made by an empty one. If even that cannot be allocated,
    // the bit count of 0 keeps the bit methods away from the old one.
    Bitmap* empty = new (std::nothrow) Bitmap;
    if (empty) {
      delete bitmap;
      bitmap = empty;
    }
    bitCount = 0;
  }
  TouchAll();
  return rc;
}

// Keeps the bits below the smaller of the two sizes; added units start clear. An empty map is
// simply created.
ZKSTATUS USAGE_BITMAP::SetBitCount(u32 bits) {
  if (bits == bitCount) return ZK_OK;
  if (bitCount == 0 || !bitmap) return Create(bits, false);
  // Get the larger mirror first, so that a failure leaves the map as it was.
  u32* grown = nullptr;
  u32 words = bits / 32 + 1;
  // Only an existing mirror is enlarged. A map without one gets none here, and a shrinking map
  // keeps its larger mirror.
  if (mirror && words > mirrorWords) {
    if (zkGetMemory(words * 4, &grown) != ZK_OK || !grown) return ZK_NO_MEMORY;
    std::memset(grown, 0, static_cast<size_t>(words) * 4);
    std::memcpy(grown, mirror, static_cast<size_t>(mirrorWords) * 4);
  }
  ZKSTATUS rc = bitmap->SetBitCount(bits, false);
  if (rc != ZK_OK) {
    if (grown) (void)zkFreeMemory(&grown);  // a free: nothing to report
    return rc;
  }
  // The new mirror takes over only after the Bitmap has changed size, so the two cannot end up
  // with different lengths.
  if (grown) {
    (void)zkFreeMemory(&mirror);  // a free: nothing to report
    mirror = grown;
    mirrorWords = words;
  }
  // Clears the units cut off, so a later growth finds them clear: going from 100 to 40 bits clears
  // 40 to 99. The old bitCount is needed here and is replaced afterwards.
  if (mirror && bits < bitCount) MirrorSet(bits, bitCount - bits, false);
  bitCount = bits;
  TouchAll();
  return ZK_OK;
}

// The source describes the map from unit 0 on; the first argument is not used. Bytes beyond the
// last valid unit are dropped, so a map of 70 bits takes at most 9.
ZKSTATUS USAGE_BITMAP::StoreBits(u32, const void* src, u32 byteCount) {
  u32 maxBytes = static_cast<u32>((static_cast<u64>(bitCount) + 7) / 8);
  if (byteCount > maxBytes) {
    DbgPrintf("Warning - StoreBits() attempting to store more than %d valid bits\n", bitCount);
    byteCount = maxBytes;
  }
  // Tested before the pointers, so a null source with nothing to store is no error.
  if (byteCount == 0) return ZK_OK;
  if (!src || !bitmap) return ZK_BAD_PARAMETER;
  // Marked before the first write, so blocks stored ahead of a failure still count as changed.
  TouchAll();
  const u8* p = static_cast<const u8*>(src);
  u32 whole = byteCount / BITMAP_BLOCK_BYTES;
  u32 rest = byteCount % BITMAP_BLOCK_BYTES;
  ZKSTATUS rc = ZK_OK;
  for (u32 i = 0; i < whole && rc == ZK_OK; ++i)
    rc = bitmap->StoreBits(i, p + static_cast<size_t>(i) * BITMAP_BLOCK_BYTES, BITMAP_BLOCK_BYTES);
  if (rc == ZK_OK && rest) {
    // The Bitmap is given whole blocks. The last piece is padded with zeros, which clears the
    // units after the source data within that block; later blocks keep their bits.
    u8 buffer[BITMAP_BLOCK_BYTES] = {};
    std::memcpy(buffer, p + static_cast<size_t>(whole) * BITMAP_BLOCK_BYTES, rest);
    rc = bitmap->StoreBits(whole, buffer, BITMAP_BLOCK_BYTES);
  }
  if (rc != ZK_OK) return rc;
  if (mirror) {
    u64 mirrorBytes = static_cast<u64>(mirrorWords) * 4;
    u8* m = reinterpret_cast<u8*>(mirror);
    u64 copy = byteCount < mirrorBytes ? byteCount : mirrorBytes;
    // A byte copy into u32 words matches the unit / 32 and unit % 32 addressing used elsewhere
    // only on a little-endian machine, with the lowest unit of each byte in bit 0.
    std::memcpy(m, p, static_cast<size_t>(copy));
    // The padded part of the last piece was stored as clear bits: so is the mirror.
    u64 padEnd = (static_cast<u64>(byteCount) + BITMAP_BLOCK_BYTES - 1) / BITMAP_BLOCK_BYTES *
                 BITMAP_BLOCK_BYTES;
    if (padEnd > mirrorBytes) padEnd = mirrorBytes;
    if (padEnd > copy) std::memset(m + copy, 0, static_cast<size_t>(padEnd - copy));
    // No bit past the map's end.
    u64 total = static_cast<u64>(mirrorWords) * 32;
    // The last source byte can carry bits beyond the map. For 70 bits the mirror has 96, and 70 to
    // 95 are cleared.
    if (total > bitCount) MirrorSet(bitCount, static_cast<u32>(total - bitCount), false);
  }
  return ZK_OK;
}

ZKSTATUS USAGE_BITMAP::GetBits(u32, void* out, u32 byteCount) {
  u32 need = static_cast<u32>((static_cast<u64>(bitCount) + 7) / 8);
  // A short buffer only draws a warning; it is filled as far as it goes.
  if (byteCount < need)
    DbgPrintf("Warning - GetBits() only getting %d of the %d valid bits\n", byteCount * 8, bitCount);
  if (byteCount == 0) return ZK_OK;
  if (!out || !bitmap) return ZK_BAD_PARAMETER;
  u8* p = static_cast<u8*>(out);
  u64 mapBytes = static_cast<u64>(bitmap->GetBlockCount()) * BITMAP_BLOCK_BYTES;
  u32 have = byteCount < mapBytes ? byteCount : static_cast<u32>(mapBytes);
  // Bytes beyond the Bitmap's blocks are returned as clear, so the whole buffer is defined on
  // success.
  if (have < byteCount) std::memset(p + have, 0, byteCount - have);
  u32 whole = have / BITMAP_BLOCK_BYTES;
  u32 rest = have % BITMAP_BLOCK_BYTES;
  ZKSTATUS rc = ZK_OK;
  for (u32 i = 0; i < whole && rc == ZK_OK; ++i)
    rc = bitmap->GetBits(i, p + static_cast<size_t>(i) * BITMAP_BLOCK_BYTES, BITMAP_BLOCK_BYTES, false);
  if (rc == ZK_OK && rest) {
    // The last piece is read through a block-sized buffer, because the caller's memory may end
    // inside the block.
    u8 buffer[BITMAP_BLOCK_BYTES];
    rc = bitmap->GetBits(whole, buffer, BITMAP_BLOCK_BYTES, false);
    if (rc == ZK_OK) std::memcpy(p + static_cast<size_t>(whole) * BITMAP_BLOCK_BYTES, buffer, rest);
  }
  if (rc != ZK_OK) return rc;
  if (mirror) {
    u64 mirrorBytes = static_cast<u64>(mirrorWords) * 4;
    // Where a mirror exists its words replace what the Bitmap gave.
    std::memcpy(p, mirror, static_cast<size_t>(byteCount < mirrorBytes ? byteCount : mirrorBytes));
  }
  return ZK_OK;
}

// Works in three steps: single bits up to a word boundary, whole words, then the remaining bits.
// First 30 and count 40 change 30 and 31, then word 1, then 64 to 69. The mirror must exist; a
// range beyond it is cut off.
void USAGE_BITMAP::MirrorSet(u32 first, u32 count, bool set) {
  u64 i = first;
  u64 end = static_cast<u64>(first) + count;
  u64 total = static_cast<u64>(mirrorWords) * 32;
  if (end > total) end = total;
  for (; i < end && (i & 31); ++i) {
    u32 bit = 1u << (i & 31);
    mirror[i / 32] = set ? (mirror[i / 32] | bit) : (mirror[i / 32] & ~bit);
  }
  for (; i + 32 <= end; i += 32) mirror[i / 32] = set ? 0xFFFFFFFFu : 0;
  for (; i < end; ++i) {
    u32 bit = 1u << (i & 31);
    mirror[i / 32] = set ? (mirror[i / 32] | bit) : (mirror[i / 32] & ~bit);
  }
}

void USAGE_BITMAP::SetBit(u32 unit) {
  // A unit past the end is ignored; setting a bit does not enlarge the map.
  if (unit >= bitCount) return;
  Touch(unit, 1);
  // Result dropped: a block that cannot change form for want of memory (3) keeps
  // its bits, and only the Bitmap's own log line says so. SetBit, ClearBit and the
  // two ranges answer nothing, and every file system calls them: a status for them
  // is a change of its own.
  (void)bitmap->Set(unit, 1);
  if (mirror) mirror[unit / 32] |= 1u << (unit % 32);
}

void USAGE_BITMAP::ClearBit(u32 unit) {
  if (unit >= bitCount) return;
  Touch(unit, 1);
  (void)bitmap->Clear(unit, 1);  // Result dropped: as in SetBit
  if (mirror) mirror[unit / 32] &= ~(1u << (unit % 32));
}

void USAGE_BITMAP::SetRange(u32 first, u32 count) {
  if (first >= bitCount || count == 0) return;
  // Cut before Touch, so the change list does not grow past the map. With 100 units, first 90 and
  // count 20 become 90 to 99.
  if (static_cast<u64>(first) + count > bitCount) count = bitCount - first;
  Touch(first, count);
  (void)bitmap->Set(first, count);  // Result dropped: as in SetBit
  if (mirror) MirrorSet(first, count, true);
}

void USAGE_BITMAP::ClearRange(u32 first, u32 count) {
  if (first >= bitCount || count == 0) return;
  if (static_cast<u64>(first) + count > bitCount) count = bitCount - first;
  Touch(first, count);
  (void)bitmap->Clear(first, count);  // Result dropped: as in SetBit
  if (mirror) MirrorSet(first, count, false);
}

bool USAGE_BITMAP::IsSet(u32 unit) {
  // A unit past the end is neither set nor clear: IsClear answers false for it too.
  if (unit >= bitCount) return false;
  if (mirror) {
    u32 w = mirror[unit / 32];
    // A word with some bit set decides at once; for an all-zero word the Bitmap is asked.
    if (w) return (w >> (unit % 32)) & 1;
  }
  return bitmap->IsSet(unit);
}

bool USAGE_BITMAP::IsClear(u32 unit) {
  if (unit >= bitCount) return false;
  if (mirror) {
    u32 w = mirror[unit / 32];
    // The mirror image of IsSet: here it is the full word that sends the question to the Bitmap.
    if (w != 0xFFFFFFFFu) return !((w >> (unit % 32)) & 1);
  }
  return bitmap->IsClear(unit);
}

u32 USAGE_BITMAP::MirrorSearch(u32 from, bool wantSet) {
  u64 total = static_cast<u64>(mirrorWords) * 32;
  u64 i = from;
  u64 found = total;
  if (i < total) {
    u64 w = i / 32;
    // Inverting the word turns a search for clear units into one for set bits. The mask hides
    // units below from in the first word only. With from 5, word 0 at 0x13 and word 1 at 0x4, a
    // search for a set unit skips word 0 and finds 34.
    u32 x = (wantSet ? mirror[w] : ~mirror[w]) & (0xFFFFFFFFu << (i & 31));
    for (;;) {
      if (x) {
        found = w * 32 + static_cast<u32>(__builtin_ctz(x));
        break;
      }
      if (++w >= mirrorWords) break;
      x = wantSet ? mirror[w] : ~mirror[w];
    }
  }
  // Padding bits are clear, so a search for a clear unit can land past the end. Such a hit is not
  // returned; the Bitmap gives the answer instead.
  if (found < bitCount) return static_cast<u32>(found);
  return wantSet ? bitmap->GetNextSet(from) : bitmap->GetNextClear(from);
}

u32 USAGE_BITMAP::MirrorSearchPrev(u32 limit, bool wantSet) {
  // limit is at most bitCount, and bitCount < mirrorWords * 32.
  u32 bit = limit - 1;
  u32 w = bit / 32;
  // The limit itself is excluded: limit 40 starts at unit 39 and looks at 32 to 39 in word 1. A
  // limit of 0 would wrap, so the callers refuse it first.
  u32 x = (wantSet ? mirror[w] : ~mirror[w]) & LowMask((bit & 31) + 1);
  for (;;) {
    if (x) return w * 32 + 31 - static_cast<u32>(__builtin_clz(x));
    // Tested before the decrement, which would wrap the unsigned index at word 0.
    if (w == 0) return BITMAP_NONE;
    --w;
    x = wantSet ? mirror[w] : ~mirror[w];
  }
}

u32 USAGE_BITMAP::GetNextSet(u32 from) {
  if (from >= bitCount) return BITMAP_NONE;
  return mirror ? MirrorSearch(from, true) : bitmap->GetNextSet(from);
}

u32 USAGE_BITMAP::GetNextClear(u32 from) {
  if (from >= bitCount) return BITMAP_NONE;
  return mirror ? MirrorSearch(from, false) : bitmap->GetNextClear(from);
}

u32 USAGE_BITMAP::GetPrevSet(u32 limit) {
  // A limit beyond the map means the whole map, so passing the unit count finds its last set unit.
  if (limit > bitCount) limit = bitCount;
  if (limit == 0) return BITMAP_NONE;
  return mirror ? MirrorSearchPrev(limit, true) : bitmap->GetPrevSet(limit);
}

u32 USAGE_BITMAP::GetPrevClear(u32 limit) {
  if (limit > bitCount) limit = bitCount;
  if (limit == 0) return BITMAP_NONE;
  return mirror ? MirrorSearchPrev(limit, false) : bitmap->GetPrevClear(limit);
}

u32 USAGE_BITMAP::MirrorSetCount(u32 first, u32 last, u32 cap) {
  u32 fw = first / 32, lw = last / 32;
  u64 total;
  if (fw == lw) {
    // Both ends lie in one word, so both masks apply to it; counting it as two words would count
    // units twice.
    total = PopCount(mirror[fw] & LowMask((last & 31) + 1) & (0xFFFFFFFFu << (first & 31)));
  } else {
    total = PopCount(mirror[fw] & (0xFFFFFFFFu << (first & 31)));
    // Counting stops once the cap is reached. For units 30 to 65 this loop covers word 1 alone,
    // with the two end words masked separately.
    for (u32 w = fw + 1; w < lw && total < cap; ++w) {
      u32 x = mirror[w];
      total += x == 0xFFFFFFFFu ? 32 : (x ? PopCount(x) : 0);
    }
    if (total < cap) total += PopCount(mirror[lw] & LowMask((last & 31) + 1));
  }
  return total < cap ? static_cast<u32>(total) : cap;
}

// The range includes both ends and is cut at the end of the map. A caller that only wants to know
// whether some unit is set can pass a cap of 1.
u32 USAGE_BITMAP::GetSetCount(u32 first, u32 last, u32 cap) {
  if (last < first || first >= bitCount || cap == 0) return 0;
  if (last >= bitCount) last = bitCount - 1;
  if (first == last) return IsSet(first) ? 1 : 0;
  return mirror ? MirrorSetCount(first, last, cap) : bitmap->GetSetCount(first, last, cap);
}

u32 USAGE_BITMAP::GetClearCount(u32 first, u32 last, u32 cap) {
  if (last < first || first >= bitCount || cap == 0) return 0;
  if (last >= bitCount) last = bitCount - 1;
  if (first == last) return IsClear(first) ? 1 : 0;
  // The set units are counted without the cap, as a capped count would make too many units look
  // clear. With 10 units, 7 of them set and a cap of 2, there are 3 clear and the answer is 2.
  u32 clear = (last - first + 1) - GetSetCount(first, last, 0xFFFFFFFF);
  return clear < cap ? clear : cap;
}

u32 USAGE_BITMAP::GetTotalSetCount() {
  if (bitCount == 0) return 0;
  return mirror ? GetSetCount(0, bitCount - 1, 0xFFFFFFFF) : bitmap->GetTotalSetCount();
}

u32 USAGE_BITMAP::GetTotalClearCount() { return bitCount - GetTotalSetCount(); }

ZKSTATUS USAGE_BITMAP::CopyFrom(USAGE_BITMAP* other) {
  if (!other) return ZK_BAD_PARAMETER;
  if (other == this) return ZK_OK;
  // Whether this map gets a mirror depends on its size and the switch, not on the other map. The
  // unit and sector fields are not copied here; the assignment operator does that.
  ZKSTATUS rc = Create(other->bitCount, false);
  if (rc != ZK_OK) return rc;
  // Goes from one set run to the next. With 10 units and 2 to 4 and 8 to 9 set, it sets 3 units
  // from 2, then 2 from 8, where BITMAP_NONE stands for a run that reaches the end.
  for (u32 s = other->GetNextSet(0); s != BITMAP_NONE;) {
    u32 e = other->GetNextClear(s);
    if (e == BITMAP_NONE || e > bitCount) e = bitCount;
    SetRange(s, e - s);
    s = e < bitCount ? other->GetNextSet(e) : BITMAP_NONE;
  }
  return ZK_OK;
}

USAGE_BITMAP& USAGE_BITMAP::operator=(USAGE_BITMAP& other) {
  if (&other == this) return *this;
  (void)CopyFrom(&other);  // assignment does not look at failures
  lastSystemUnit = other.lastSystemUnit;
  lastUsedUnit = other.lastUsedUnit;
  unitCount = other.unitCount;
  sectorsPerUnit = other.sectorsPerUnit;
  return *this;
}

void USAGE_BITMAP::OrAt(USAGE_BITMAP* other, u32 offset) {
  if (!other) return;
  u32 otherBits = other->bitCount;
  for (u32 s = other->GetNextSet(0); s != BITMAP_NONE;) {
    // Compared in 64 bits, so a large offset cannot wrap back into the map. Once a run starts past
    // the end the later ones do too, and SetRange cuts a run that crosses it. With offset 100,
    // units 5 to 9 become 105 to 109.
    if (static_cast<u64>(s) + offset >= bitCount) break;
    u32 e = other->GetNextClear(s);
    if (e == BITMAP_NONE) e = otherBits;
    SetRange(s + offset, e - s);
    s = e < otherBits ? other->GetNextSet(e) : BITMAP_NONE;
  }
}

void USAGE_BITMAP::Subtract(USAGE_BITMAP* other) {
  // A larger map, a null one or this map itself changes nothing. A smaller one leaves the units
  // beyond its end as they are.
  if (!other || other == this || bitCount < other->bitCount) return;
  u32 otherBits = other->bitCount;
  for (u32 s = other->GetNextSet(0); s != BITMAP_NONE;) {
    u32 e = other->GetNextClear(s);
    if (e == BITMAP_NONE) e = otherBits;
    ClearRange(s, e - s);
    s = e < otherBits ? other->GetNextSet(e) : BITMAP_NONE;
  }
}

u32 USAGE_BITMAP::FindClearRun(u32 first, u32 length, u32 wrap, u32 limit) {
  u32 from = first;
  for (;;) {
    u32 f = GetNextClear(from);
    if (f == BITMAP_NONE) break;
    if (f >= limit) return f;
    u32 e = GetNextSet(f);
    if (e == BITMAP_NONE) e = bitCount;
    // The run reaches to the next set unit or the end of the map. For length 4 with 3 to 5 and 9
    // to 14 clear, the first run is too short and the answer is 9.
    if (e - f >= length) return f;
    from = e;
  }
  // The second pass starts at 0 with wrapping off, so the search repeats only once.
  if (first != 0 && wrap) return FindClearRun(0, length, 0, first);
  return BITMAP_NONE;
}

u32 USAGE_BITMAP::FindAlignedClearRun(u32 alignment, u32 first, u32 length, u32 wrap, u32 limit) {
  // An alignment of 0 counts as 1, which avoids a division by zero.
  if (alignment == 0) alignment = 1;
  u64 from = first;
  while (from < bitCount) {
    u32 f0 = GetNextClear(static_cast<u32>(from));
    if (f0 == BITMAP_NONE) break;
    // Rounds the clear unit up to the alignment: 13 with alignment 8 gives 16. The result can lie
    // past the end of the map, hence the 64 bits and the test that follows.
    u64 f = (static_cast<u64>(f0) + alignment - 1) / alignment * alignment;
    if (f >= bitCount) break;
    if (f >= limit) return static_cast<u32>(f);
    // Rounding up may have skipped over the clear run into used units. The next try is one
    // alignment further on.
    if (IsSet(static_cast<u32>(f))) {
      from = f + alignment;
      continue;
    }
    u32 e = GetNextSet(static_cast<u32>(f));
    u64 end = e == BITMAP_NONE ? bitCount : e;
    if (end - f >= length) return static_cast<u32>(f);
    // The run from the aligned unit was too short, so the search goes on where it ends and rounds
    // again from there.
    from = end;
  }
  if (first != 0 && wrap) return FindAlignedClearRun(alignment, 0, length, 0, first);
  return BITMAP_NONE;
}
