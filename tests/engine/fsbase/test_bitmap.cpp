// Paged bit array: the edge cases of its forms, and a differential run against
// std::vector<bool>.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "engine/fsbase/Bitmap.h"

namespace {

// Checks a bitmap that keeps each block of 32,768 bits in one of four forms: all clear, all set, a
// list of set runs, or raw bits. The first tests drive single blocks over the limits where the
// form changes and check counts, searches, resizing and refusals. The differential tests then
// apply the same random operations to the map and to a plain bit vector and compare the answers.
// CheckIntegrity follows most changes, so a damaged block shows up near the operation that caused
// it.
constexpr u32 kBlock = BITMAP_BLOCK_BITS;

// Bits of one 4,096-byte block image.
void PutBit(std::vector<u8>& img, u32 bit) { img[bit / 8] |= static_cast<u8>(1u << (bit % 8)); }

// Run r covers bits 10r and 10r+1, so runs do not touch and the image holds 2 * runs set bits.
// More than 3277 runs would write past the block.
std::vector<u8> AlternatingRuns(u32 runs) {
  std::vector<u8> img(BITMAP_BLOCK_BYTES, 0);
  for (u32 r = 0; r < runs; ++r) {
    PutBit(img, r * 10);
    PutBit(img, r * 10 + 1);
  }
  return img;
}

TEST(Bitmap, CreateMakesBlocksAndLastBlockHoldsTheRest) {
  Bitmap m;
  // 32769 = 32768 + 1, so the second block has a single valid bit.
  ASSERT_EQ(m.Create(32769, false), 0u);
  EXPECT_EQ(m.GetBlockCount(), 2u);
  EXPECT_EQ(m.GetBlock(0)->GetValidBits(), 32768u);
  EXPECT_EQ(m.GetBlock(1)->GetValidBits(), 1u);
  EXPECT_EQ(m.GetBlock(1)->GetForm(), ALL_CLEAR);
  // A map can be created once; a later size change goes through SetBitCount.
  EXPECT_EQ(m.Create(10, false), ZK_CREATED);
  EXPECT_EQ(m.CheckIntegrity(nullptr), 0u);

  Bitmap s;
  ASSERT_EQ(s.Create(70000, true), 0u);
  EXPECT_EQ(s.GetFlags() & 1, 1u);
  EXPECT_EQ(s.GetTotalSetCount(), 70000u);
  EXPECT_EQ(s.GetBlock(2)->GetForm(), ALL_SET);
  EXPECT_EQ(s.GetNextClear(0), BITMAP_NONE);
  // The limit of a backward search is exclusive and cut to the map size, so a huge value means
  // "from the last bit".
  EXPECT_EQ(s.GetPrevSet(0xFFFFFFFF), 69999u);
}

TEST(Bitmap, CreateRefusesBadCounts) {
  Bitmap a, b;
  EXPECT_EQ(a.Create(0, false), ZK_BIT_COUNT);
  EXPECT_EQ(b.Create(0xFFFFFFF1, false), ZK_BIT_COUNT);
  // A refused Create leaves a map of zero bits, on which changes fail with ZK_RANGE and searches
  // and counts find nothing.
  EXPECT_EQ(a.GetBitCount(), 0u);
  EXPECT_EQ(a.Set(0, 1), ZK_RANGE);
  EXPECT_FALSE(a.IsSet(0));
  EXPECT_EQ(a.GetNextSet(0), BITMAP_NONE);
  EXPECT_EQ(a.GetPrevClear(5), BITMAP_NONE);
  EXPECT_EQ(a.GetSetCount(0, 5, 5), 0u);
  EXPECT_EQ(a.CheckIntegrity(nullptr), 0u);
}

TEST(Bitmap, LargestMapWorksAtItsTopEnd) {
  Bitmap m;
  ASSERT_EQ(m.Create(BITMAP_MAX_BITS, false), 0u);
  // 131072 * 32768 is 2^32, more than a 32-bit count can hold, so the last block is partial.
  EXPECT_EQ(m.GetBlockCount(), 131072u);
  EXPECT_EQ(m.Set(BITMAP_MAX_BITS - 1, 100), 0u);   // cut at the end
  EXPECT_TRUE(m.IsSet(BITMAP_MAX_BITS - 1));
  EXPECT_EQ(m.GetNextSet(0), BITMAP_MAX_BITS - 1);
  EXPECT_EQ(m.GetPrevSet(0xFFFFFFFF), BITMAP_MAX_BITS - 1);
  // The top bit is set, so the last clear bit is the one below it.
  EXPECT_EQ(m.GetPrevClear(0xFFFFFFFF), BITMAP_MAX_BITS - 2);
  EXPECT_EQ(m.GetSetCount(0, 0xFFFFFFFF, 0xFFFFFFFF), 1u);
  EXPECT_EQ(m.GetClearCount(0, 0xFFFFFFFF, 0xFFFFFFFF), BITMAP_MAX_BITS - 1);
  EXPECT_EQ(m.Set(BITMAP_MAX_BITS, 1), ZK_RANGE);
  u32 total = 0;
  EXPECT_EQ(m.CheckIntegrity(&total), 0u);
  EXPECT_EQ(total, 1u);
}

TEST(Bitmap, StoredBlockKeepsRunsUpTo115AndRawBitsBeyond) {
  // Storing a whole image switches to raw bits above 115 runs, earlier than Set and Clear, which
  // keep a list of up to 125.
  for (u32 runs : {115u, 116u}) {
    Bitmap m;
    ASSERT_EQ(m.Create(kBlock, false), 0u);
    std::vector<u8> img = AlternatingRuns(runs);
    ASSERT_EQ(m.StoreBits(0, img.data(), BITMAP_BLOCK_BYTES), 0u);
    BITMAP_BLOCK* b = m.GetBlock(0);
    EXPECT_EQ(b->GetForm(), runs == 115 ? SET_RUN_LIST : BIT_FIELDS) << runs;
    if (runs == 115) {
      EXPECT_EQ(b->GetRunCount(), 115u);
    }
    EXPECT_EQ(m.GetTotalSetCount(), runs * 2);
    EXPECT_EQ(m.CheckIntegrity(nullptr), 0u);
    // The 0xEE filling shows that GetBits writes all bytes, also those without a set bit.
    std::vector<u8> back(BITMAP_BLOCK_BYTES, 0xEE);
    ASSERT_EQ(m.GetBits(0, back.data(), BITMAP_BLOCK_BYTES, false), 0u);
    EXPECT_EQ(back, img);
  }
}

TEST(Bitmap, StoreBitsChecksSizesAndBlocksAndIgnoresBitsPastTheEnd) {
  Bitmap m;
  ASSERT_EQ(m.Create(kBlock + 1000, false), 0u);
  std::vector<u8> ones(2 * BITMAP_BLOCK_BYTES, 0xFF);
  // The byte count must be made of whole blocks, and 100 bytes are not.
  EXPECT_EQ(m.StoreBits(0, ones.data(), 100), ZK_BYTE_COUNT);
  // Block 1 exists, but two blocks from there would pass the end, so the whole call is refused.
  EXPECT_EQ(m.StoreBits(1, ones.data(), 2 * BITMAP_BLOCK_BYTES), ZK_RANGE);
  EXPECT_EQ(m.StoreBits(2, ones.data(), BITMAP_BLOCK_BYTES), ZK_RANGE);
  ASSERT_EQ(m.StoreBits(0, ones.data(), 2 * BITMAP_BLOCK_BYTES), 0u);
  EXPECT_EQ(m.GetBlock(1)->GetForm(), ALL_SET);
  EXPECT_EQ(m.GetTotalSetCount(), kBlock + 1000);
  // 500 runs in the 1,000 valid bits: raw bits, which never keep bits past the valid ones.
  std::vector<u8> img(BITMAP_BLOCK_BYTES, 0xFF);
  // 1,000 valid bits take 125 bytes. 0x55 sets bits 0, 2, 4 and 6 of each byte, giving 125 * 4 =
  // 500 single-bit runs; the 0xFF bytes behind them lie past the end and must be dropped.
  for (u32 i = 0; i < 125; ++i) img[i] = 0x55;
  ASSERT_EQ(m.StoreBits(1, img.data(), BITMAP_BLOCK_BYTES), 0u);
  EXPECT_EQ(m.GetBlock(1)->GetForm(), BIT_FIELDS);
  u32 total = 0;
  EXPECT_EQ(m.CheckIntegrity(&total), 0u);
  EXPECT_EQ(total, kBlock + 500);
  // In the last valid byte bit 6 is set and bit 7 clear, which makes 998 the last set and 999 the
  // last clear bit of the block.
  EXPECT_EQ(m.GetPrevSet(0xFFFFFFFF), kBlock + 998);
  EXPECT_EQ(m.GetPrevClear(0xFFFFFFFF), kBlock + 999);
  std::vector<u8> back(BITMAP_BLOCK_BYTES);
  // The last argument asks the map to release the blocks it has copied out.
  ASSERT_EQ(m.GetBits(1, back.data(), BITMAP_BLOCK_BYTES, true), 0u);
  for (u32 i = 0; i < 125; ++i) ASSERT_EQ(back[i], 0x55) << i;
  for (u32 i = 125; i < BITMAP_BLOCK_BYTES; ++i) ASSERT_EQ(back[i], 0) << i;
  // Released: the block's bits were handed out.
  EXPECT_EQ(m.GetBlock(1)->GetForm(), ALL_CLEAR);
  EXPECT_EQ(m.CheckIntegrity(nullptr), 0u);
  // Without a source the block is cleared; a source with no bytes is refused.
  ASSERT_EQ(m.GetBlock(0)->StoreBits(nullptr, 0), 0u);
  EXPECT_EQ(m.GetBlock(0)->GetForm(), ALL_CLEAR);
  EXPECT_EQ(m.GetBlock(0)->StoreBits(img.data(), 0), ZK_BYTE_COUNT);
}

TEST(Bitmap, SettingSingleBitsTurnsRawAtThe126thRun) {
  Bitmap m;
  ASSERT_EQ(m.Create(kBlock, false), 0u);
  for (u32 r = 0; r < 125; ++r) {
    // Bits 0, 3, 6 and so on keep two clear bits between them, so each Set adds a run.
    ASSERT_EQ(m.Set(r * 3, 1), 0u);
    ASSERT_EQ(m.GetBlock(0)->GetForm(), SET_RUN_LIST) << r;
  }
  EXPECT_EQ(m.GetBlock(0)->GetRunCount(), 125u);
  // Touching an existing run adds no run.
  ASSERT_EQ(m.Set(1, 1), 0u);
  EXPECT_EQ(m.GetBlock(0)->GetForm(), SET_RUN_LIST);
  // Trims run 0-1 back to bit 0, so the list still has 125 runs when bit 375 adds the 126th.
  ASSERT_EQ(m.Clear(1, 1), 0u);
  ASSERT_EQ(m.Set(125 * 3, 1), 0u);
  EXPECT_EQ(m.GetBlock(0)->GetForm(), BIT_FIELDS);
  for (u32 r = 0; r <= 125; ++r) EXPECT_TRUE(m.IsSet(r * 3)) << r;
  EXPECT_EQ(m.GetTotalSetCount(), 126u);
  EXPECT_EQ(m.CheckIntegrity(nullptr), 0u);
}

TEST(Bitmap, ClearSplittingA125RunListTurnsRaw) {
  Bitmap m;
  ASSERT_EQ(m.Create(kBlock, false), 0u);
  for (u32 r = 0; r < 124; ++r) ASSERT_EQ(m.Set(r * 4, 1), 0u);
  // The 124 single bits end at 492, so bits 1000-1099 form the 125th run.
  ASSERT_EQ(m.Set(1000, 100), 0u);
  ASSERT_EQ(m.GetBlock(0)->GetRunCount(), 125u);
  // Splits that run into 1000-1049 and 1051-1099. Clearing a bit thus adds a run, and 126 no
  // longer fit the list.
  ASSERT_EQ(m.Clear(1050, 1), 0u);
  EXPECT_EQ(m.GetBlock(0)->GetForm(), BIT_FIELDS);
  EXPECT_EQ(m.GetTotalSetCount(), 124u + 99u);
  EXPECT_FALSE(m.IsSet(1050));
  EXPECT_TRUE(m.IsSet(1049));
  EXPECT_TRUE(m.IsSet(1051));
  EXPECT_EQ(m.CheckIntegrity(nullptr), 0u);
}

TEST(Bitmap, SettingTheOnlyClearBitsMakesTheBlockAllSet) {
  Bitmap m;
  ASSERT_EQ(m.Create(kBlock, true), 0u);
  ASSERT_EQ(m.Clear(100, 10), 0u);
  // Leaves three runs: 0-99, 110-4999 and 5001-32767. Each Set below joins two of them, and the
  // last join covers the block.
  ASSERT_EQ(m.Clear(5000, 1), 0u);
  ASSERT_EQ(m.GetBlock(0)->GetForm(), SET_RUN_LIST);
  ASSERT_EQ(m.Set(100, 10), 0u);
  EXPECT_EQ(m.GetBlock(0)->GetForm(), SET_RUN_LIST);
  ASSERT_EQ(m.Set(5000, 1), 0u);
  EXPECT_EQ(m.GetBlock(0)->GetForm(), ALL_SET);
  EXPECT_FALSE(m.GetBlock(0)->HasBlockMemory());
  EXPECT_EQ(m.CheckIntegrity(nullptr), 0u);
}

TEST(Bitmap, ClearingTheMiddleOfAnAllSetBlockGivesTwoRuns) {
  Bitmap m;
  ASSERT_EQ(m.Create(kBlock, true), 0u);
  ASSERT_EQ(m.Clear(1000, 500), 0u);
  BITMAP_BLOCK* b = m.GetBlock(0);
  EXPECT_EQ(b->GetForm(), SET_RUN_LIST);
  EXPECT_EQ(b->GetRunCount(), 2u);
  EXPECT_EQ(b->GetFirstClear(), 1000u);
  EXPECT_EQ(b->GetLastClear(), 1499u);
  EXPECT_EQ(m.GetTotalSetCount(), kBlock - 500);
  // GetNextSet from inside a run and from between runs.
  EXPECT_EQ(m.GetNextSet(10), 10u);
  // A forward search includes its start: bit 10 is set and returns itself, while 1200 lies in the
  // cleared part 1000-1499 and moves on to 1500.
  EXPECT_EQ(m.GetNextSet(1200), 1500u);
  EXPECT_EQ(m.GetNextClear(10), 1000u);
  EXPECT_EQ(m.GetPrevSet(1200), 999u);
  EXPECT_EQ(m.GetPrevClear(3000), 1499u);
  // The limit itself is not examined, so only bits 0-999 are searched, and they are all set.
  EXPECT_EQ(m.GetPrevClear(1000), BITMAP_NONE);
  // Clearing every set bit at once: all clear, memory freed.
  ASSERT_EQ(m.Clear(0, kBlock), 0u);
  // The form changes inside the same block object, so `b` is still valid here.
  EXPECT_EQ(b->GetForm(), ALL_CLEAR);
  EXPECT_FALSE(b->HasBlockMemory());
  EXPECT_EQ(m.CheckIntegrity(nullptr), 0u);
}

TEST(Bitmap, CountsStopAtTheirCap) {
  Bitmap m;
  ASSERT_EQ(m.Create(100000, true), 0u);
  EXPECT_EQ(m.GetSetCount(0, 99999, 10), 10u);
  // Both ends count: 5 to 20 are 16 bits, cut to the cap of 10.
  EXPECT_EQ(m.GetSetCount(5, 20, 10), 10u);
  EXPECT_EQ(m.GetSetCount(5, 20, 0), 0u);
  EXPECT_EQ(m.GetSetCount(20, 5, 100), 0u);
  EXPECT_EQ(m.GetSetCount(7, 7, 100), 1u);
  EXPECT_EQ(m.GetSetCount(0, 200000, 0xFFFFFFFF), 100000u);   // last cut to the map
  EXPECT_EQ(m.GetSetCount(100000, 100001, 5), 0u);            // first out of range
  ASSERT_EQ(m.Clear(40000, 1000), 0u);
  EXPECT_EQ(m.GetClearCount(0, 99999, 0xFFFFFFFF), 1000u);
  EXPECT_EQ(m.GetClearCount(0, 99999, 7), 7u);
  // 30000 to 70000 are 40,001 bits, and the 1,000 cleared ones lie inside.
  EXPECT_EQ(m.GetSetCount(30000, 70000, 0xFFFFFFFF), 40001u - 1000u);
}

TEST(Bitmap, ShrinkingPastTheFirstSetBitMakesTheBlockAllClear) {
  Bitmap m;
  ASSERT_EQ(m.Create(3 * kBlock, false), 0u);
  ASSERT_EQ(m.Set(kBlock + 20000, 5), 0u);
  // Block 1 keeps 10,000 bits, while its set bits began at 20,000 within the block, so none are
  // left.
  ASSERT_EQ(m.SetBitCount(kBlock + 10000, false), 0u);
  EXPECT_EQ(m.GetBlockCount(), 2u);
  EXPECT_EQ(m.GetBlock(1)->GetForm(), ALL_CLEAR);
  EXPECT_EQ(m.GetBlock(1)->GetValidBits(), 10000u);
  EXPECT_EQ(m.CheckIntegrity(nullptr), 0u);
  // Growing with set bits adds set bits only.
  ASSERT_EQ(m.SetBitCount(3 * kBlock + 5, true), 0u);
  EXPECT_EQ(m.GetTotalSetCount(), 3 * kBlock + 5 - (kBlock + 10000));
  EXPECT_EQ(m.GetNextSet(0), kBlock + 10000);
  EXPECT_EQ(m.GetBlock(3)->GetValidBits(), 5u);
  EXPECT_EQ(m.CheckIntegrity(nullptr), 0u);
  // Shrinking past every clear bit of a run list: all set.
  ASSERT_EQ(m.SetBitCount(kBlock + 5000, false), 0u);
  // The set bits of block 1 began at 10,000 within the block, so cutting it to 5,000 leaves only
  // clear ones.
  EXPECT_EQ(m.GetBlock(1)->GetForm(), ALL_CLEAR);
  EXPECT_EQ(m.SetBitCount(0, false), ZK_BIT_COUNT);
  EXPECT_EQ(m.SetBitCount(0xFFFFFFF1, false), ZK_BIT_COUNT);
  // Refused sizes leave the map as it was.
  EXPECT_EQ(m.GetBitCount(), kBlock + 5000);
}

TEST(Bitmap, BlockWithoutItsMemoryRefusesChanges) {
  for (bool raw : {false, true}) {
    Bitmap m;
    ASSERT_EQ(m.Create(kBlock, false), 0u);
    if (raw) {
      // In both layouts bit 10 is set and bit 9 is clear, so the checks below serve both.
      std::vector<u8> img = AlternatingRuns(200);
      ASSERT_EQ(m.StoreBits(0, img.data(), BITMAP_BLOCK_BYTES), 0u);
    } else {
      ASSERT_EQ(m.Set(10, 10), 0u);
    }
    m.GetBlock(0)->DropBlockMemoryForTest();
    EXPECT_EQ(m.Set(5, 1), ZK_BLOCK_MEMORY);
    EXPECT_EQ(m.Clear(10, 3), ZK_BLOCK_MEMORY);
    EXPECT_EQ(m.Clear(10, 1), ZK_BLOCK_MEMORY);
    // With the memory gone neither question can be answered, so IsSet and IsClear both return
    // false, although bit 10 was set and bit 9 clear.
    EXPECT_FALSE(m.IsSet(10));
    EXPECT_FALSE(m.IsClear(9));
    std::vector<u8> out(BITMAP_BLOCK_BYTES);
    EXPECT_EQ(m.GetBits(0, out.data(), BITMAP_BLOCK_BYTES, false), ZK_BLOCK_MEMORY);
    EXPECT_EQ(m.CheckIntegrity(nullptr), ZK_BLOCK_MEMORY);
  }
}

// ---- Differential run ----

struct Reference {
  std::vector<bool> v;
  u32 total = 0;   // set bits, kept as the bits change
  // Covers the half-open range from `first` to `end`; the old bit must be read before it is
  // overwritten to keep `total` right.
  void Fill(u32 first, u32 end, bool set) {
    for (u32 i = first; i < end; ++i) {
      // Adding the largest u32 wraps around and so subtracts one.
      if (v[i] != set) total += set ? 1 : static_cast<u32>(-1);
      v[i] = set;
    }
  }
  u32 Next(u32 from, bool want) const {
    for (u32 i = from; i < v.size(); ++i)
      if (v[i] == want) return i;
    return BITMAP_NONE;
  }
  // Looks at limit - 1 down to 0, leaving out the limit itself as the map does. A limit of 0 finds
  // nothing.
  u32 Prev(u32 limit, bool want) const {
    if (limit > v.size()) limit = static_cast<u32>(v.size());
    for (u32 i = limit; i-- > 0;)
      if (v[i] == want) return i;
    return BITMAP_NONE;
  }
  // `last` is included and must be below the vector's size; nothing is cut here, so callers clamp
  // it first.
  u32 Count(u32 first, u32 last) const {
    u32 c = 0;
    for (u32 i = first; i <= last; ++i) c += v[i];
    return c;
  }
};

#if defined(__SANITIZE_ADDRESS__)
// AddressSanitizer slows the run, so it gets fewer steps.
constexpr u32 kSteps = 300000;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr u32 kSteps = 300000;
#else
constexpr u32 kSteps = 1000000;
#endif
#else
constexpr u32 kSteps = 1000000;
#endif

class Differential {
 public:
  Differential(u32 bits, u32 seed) : rng(seed) {
    ref.v.assign(bits, false);
    // Fatal assertions return from the function and cannot be used in a constructor, so this one
    // is non-fatal.
    EXPECT_EQ(map.Create(bits, false), 0u);
  }

  // `n` must not be 0.
  u32 Pick(u32 n) { return static_cast<u32>(rng() % n); }

  // Places near block borders, near the ends and anywhere.
  u32 Position() {
    u32 bits = static_cast<u32>(ref.v.size());
    u32 kind = Pick(10);
    u64 p;
    if (kind < 5) {
      u32 border = Pick(bits / kBlock + 1) * kBlock;
      // Gives border - 200 to border + 199. With border 0 and a pick of 50 the unsigned result
      // wraps to a huge value, which the check at the end replaces.
      p = static_cast<u64>(border) + Pick(400) - 200;
    } else if (kind < 6) {
      // Needs a map of at least 64 bits, or the subtraction could wrap.
      p = bits - 1 - Pick(64);
    } else if (kind < 7) {
      p = Pick(64);
    } else {
      p = Pick(bits);
    }
    if (p >= 0x80000000ULL || p >= bits) p = Pick(bits);   // wrapped below 0, or past the end
    return static_cast<u32>(p);
  }

  // Short lengths dominate and give many small runs. The rare ones above 32,768 can cover whole
  // blocks and switch them at once to all set or all clear.
  u32 Length() {
    u32 kind = Pick(100);
    if (kind < 45) return 1 + Pick(4);
    if (kind < 75) return 1 + Pick(300);
    if (kind < 95) return 1 + Pick(5000);
    if (kind < 99) return 1 + Pick(40000);
    return static_cast<u32>(ref.v.size());
  }

  void Step(u32 step) {
    u32 bits = static_cast<u32>(ref.v.size());
    // About one free step in 400 starts a burst, which then takes over the next 100 to 179 steps,
    // this one included.
    if (burstLeft == 0 && Pick(400) == 0) {
      // A burst of isolated bits, enough to outgrow a run list.
      burstLeft = 100 + Pick(80);
      burstPos = Pick(bits);
      burstSet = Pick(2) == 0;
    }
    if (burstLeft) {
      --burstLeft;
      // Moves on by 2 to 4 bits, so at least one bit between neighbours is left untouched, and
      // continues at the start past the end of the map.
      burstPos = (burstPos + 2 + Pick(3)) % bits;
      if (burstSet) {
        ASSERT_EQ(map.Set(burstPos, 1), 0u) << step;
      } else {
        ASSERT_EQ(map.Clear(burstPos, 1), 0u) << step;
      }
      ref.Fill(burstPos, burstPos + 1, burstSet);
      AfterStep(step);
      return;
    }
    u32 op = Pick(100);
    u32 a = Position();
    if (op < 28) {
      u32 n = Length();
      ASSERT_EQ(map.Set(a, n), 0u) << step;
      // The reference does not cut ranges itself, so the end is clamped here as the map does
      // inside; the second comparison catches a 32-bit wrap.
      u32 end = a + n > bits || a + n < a ? bits : a + n;
      ref.Fill(a, end, true);
    } else if (op < 56) {
      u32 n = Length();
      ASSERT_EQ(map.Clear(a, n), 0u) << step;
      u32 end = a + n > bits || a + n < a ? bits : a + n;
      ref.Fill(a, end, false);
    } else if (op < 61) {
      ASSERT_EQ(map.GetNextSet(a), ref.Next(a, true)) << step;
    } else if (op < 66) {
      ASSERT_EQ(map.GetNextClear(a), ref.Next(a, false)) << step;
    } else if (op < 71) {
      ASSERT_EQ(map.GetPrevSet(a), ref.Prev(a, true)) << step;
    } else if (op < 76) {
      ASSERT_EQ(map.GetPrevClear(a), ref.Prev(a, false)) << step;
    } else if (op < 84) {
      u32 last = a + Length();
      if (last < a || last >= bits) last = bits - 1;
      // One count in three gets a small cap of 1 to 200; the others run without an effective one.
      u32 cap = Pick(3) == 0 ? 1 + Pick(200) : 0xFFFFFFFF;
      u32 want = ref.Count(a, last);
      ASSERT_EQ(map.GetSetCount(a, last, cap), want < cap ? want : cap) << step;
    } else if (op < 90) {
      u32 last = a + Length();
      if (last < a || last >= bits) last = bits - 1;
      u32 cap = Pick(3) == 0 ? 1 + Pick(200) : 0xFFFFFFFF;
      // Clear bits are the length of the range minus its set bits: 10 to 19 with 3 set gives 19 -
      // 10 + 1 - 3 = 7.
      u32 want = last - a + 1 - ref.Count(a, last);
      ASSERT_EQ(map.GetClearCount(a, last, cap), want < cap ? want : cap) << step;
    } else if (op < 97) {
      ASSERT_EQ(map.IsSet(a), static_cast<bool>(ref.v[a])) << step;
      ASSERT_EQ(map.IsClear(a), !ref.v[a]) << step;
    } else {
      ASSERT_EQ(map.GetTotalSetCount(), ref.total) << step;
    }
    AfterStep(step);
  }

  void AfterStep(u32 step) {
    // Runs after each step, so a failure names the operation that broke the block.
    ASSERT_EQ(map.CheckIntegrity(nullptr), 0u) << "step " << step;
    for (u32 b = 0; b < map.GetBlockCount(); ++b) {
      u32 f = map.GetBlock(b)->GetForm();
      if (f != lastForm[b]) {
        // The index is old form * 4 + new form, which needs form values from 0 to 3. A change is
        // seen only between steps, not inside one.
        ++transitions[lastForm[b] * 4 + f];
        lastForm[b] = f;
      }
    }
    // The full comparison visits each bit, too slow for each step.
    if (step % 4096 == 0) FullCompare(step);
  }

  void FullCompare(u32 step) {
    u32 total = 0;
    ASSERT_EQ(map.CheckIntegrity(&total), 0u) << step;
    u32 want = 0;
    for (bool b : ref.v) want += b;
    ASSERT_EQ(want, ref.total) << step;
    ASSERT_EQ(total, want) << step;
    ASSERT_EQ(map.GetTotalSetCount(), want) << step;
    // Walk the runs both ways.
    u32 bits = static_cast<u32>(ref.v.size());
    u32 pos = 0;
    while (pos < bits) {
      bool cur = ref.v[pos];
      // Searches for the opposite value, so each answer lies beyond `pos` and the walk ends at
      // BITMAP_NONE.
      u32 next = cur ? map.GetNextClear(pos) : map.GetNextSet(pos);
      u32 want_next = ref.Next(pos, !cur);
      ASSERT_EQ(next, want_next) << step << " at " << pos;
      if (next == BITMAP_NONE) break;
      pos = next;
    }
    // GetBits copies whole blocks, so the buffer is rounded up; only bits inside the map are
    // compared.
    std::vector<u8> img(static_cast<size_t>(map.GetBlockCount()) * BITMAP_BLOCK_BYTES);
    ASSERT_EQ(map.GetBits(0, img.data(), static_cast<u32>(img.size()), false), 0u);
    for (u32 i = 0; i < bits; ++i)
      ASSERT_EQ(((img[i / 8] >> (i % 8)) & 1) != 0, static_cast<bool>(ref.v[i])) << step << " bit " << i;
  }

  Bitmap map;
  Reference ref;
  std::mt19937 rng;
  // One entry per block, so a map here may have at most 16 blocks; the configurations use 4 and 2.
  u32 lastForm[16] = {};
  u32 transitions[16] = {};
  u32 burstLeft = 0;
  u32 burstPos = 0;
  bool burstSet = false;
};

TEST(BitmapDifferential, RandomOperationsAgreeWithVectorBool) {
  // Four blocks, the last one partial; then a map that ends at a block border.
  struct Config {
    u32 bits;
    u32 seed;
    u32 steps;
  };
  // Fixed seeds make a failing step repeatable. The larger map gets three quarters of the steps.
  const Config configs[] = {{3 * kBlock + 1234, 20261218, kSteps * 3 / 4},
                            {2 * kBlock, 7, kSteps / 4}};
  for (const Config& c : configs) {
    SCOPED_TRACE(c.bits);
    Differential d(c.bits, c.seed);
    for (u32 step = 1; step <= c.steps; ++step) {
      d.Step(step);
      // A fatal assertion leaves only Step itself, so the loop must check for it and stop.
      if (::testing::Test::HasFatalFailure()) return;
    }
    // The step count need not be a multiple of 4096, so the last steps are compared here.
    d.FullCompare(c.steps);
    // Every switch between the forms happened.
    const u32 needed[][2] = {{ALL_CLEAR, SET_RUN_LIST}, {SET_RUN_LIST, BIT_FIELDS},
                             {BIT_FIELDS, ALL_SET},     {BIT_FIELDS, ALL_CLEAR},
                             {ALL_SET, SET_RUN_LIST},   {SET_RUN_LIST, ALL_SET},
                             {SET_RUN_LIST, ALL_CLEAR}, {ALL_CLEAR, ALL_SET}};
    for (const auto& t : needed) EXPECT_GT(d.transitions[t[0] * 4 + t[1]], 0u) << t[0] << "->" << t[1];
  }
}

TEST(BitmapDifferential, StoreAndGrowAgreeWithVectorBool) {
  // Raw images stored at random, then grown and shrunk across block borders.
  std::mt19937 rng(99);
  Bitmap m;
  std::vector<bool> ref(2 * kBlock + 77, false);
  ASSERT_EQ(m.Create(static_cast<u32>(ref.size()), false), 0u);
  for (u32 round = 0; round < 60; ++round) {
    // The block count changes with each resize, so it is read anew each round.
    u32 blk = rng() % m.GetBlockCount();
    std::vector<u8> img(BITMAP_BLOCK_BYTES, 0);
    u32 runs = rng() % 200;
    for (u32 r = 0; r < runs; ++r) {
      u32 s = rng() % kBlock, n = 1 + rng() % 300;
      // Runs may overlap, and one that would pass the block is cut at its end.
      for (u32 i = s; i < s + n && i < kBlock; ++i) PutBit(img, i);
    }
    if (rng() % 5 == 0) std::memset(img.data(), 0xFF, img.size());
    ASSERT_EQ(m.StoreBits(blk, img.data(), BITMAP_BLOCK_BYTES), 0u);
    for (u32 i = 0; i < kBlock; ++i) {
      u64 bit = static_cast<u64>(blk) * kBlock + i;
      // A partial last block has fewer valid bits than the image; the rest are dropped, as
      // StoreBits does.
      if (bit < ref.size()) ref[bit] = (img[i / 8] >> (i % 8)) & 1;
    }
    ASSERT_EQ(m.CheckIntegrity(nullptr), 0u) << round;
    // Gives 1 to 131,072 bits, one to four blocks, and avoids 0, which SetBitCount refuses.
    u32 newBits = 1 + rng() % (4 * kBlock);
    bool set = rng() % 2;
    ASSERT_EQ(m.SetBitCount(newBits, set), 0u);
    size_t old = ref.size();
    // Like SetBitCount, resize gives the new value only to added bits and keeps the old ones.
    ref.resize(newBits, set);
    (void)old;
    u32 total = 0;
    ASSERT_EQ(m.CheckIntegrity(&total), 0u) << round;
    u32 want = 0;
    for (u32 i = 0; i < newBits; ++i) {
      want += ref[i];
      if (m.IsSet(i) != ref[i]) {
        ADD_FAILURE() << "round " << round << " bit " << i;
        // Stops at the first wrong bit, so one fault does not report thousands of failures.
        return;
      }
    }
    ASSERT_EQ(total, want);
    ASSERT_EQ(m.GetTotalSetCount(), want);
  }
}

}  // namespace
