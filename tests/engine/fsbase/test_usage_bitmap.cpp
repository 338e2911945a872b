// Usage bitmap: the flat mirror and the paged bits answer alike.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "engine/core/Switches.h"
#include "engine/fsbase/UsageBitmap.h"

namespace {

// Sets the switch UOBB for the life of the object.
class UobbSwitch {
 public:
  // Puts a private switch set in place of the global one, so a switch set here cannot leak into
  // other tests. The pointer has to be swapped before SwIsSet is asked, since that call names no
  // set.
  UobbSwitch() {
    saved = g_switchSet;
    g_switchSet = &set;
    EXPECT_EQ(set.Set(SW_UOBB, nullptr), 0u);
    EXPECT_NE(SwIsSet(SW_UOBB), 0u);
  }
  // The destructor body runs before the members are destroyed, so the global pointer has left this
  // set by the time the set goes away.
  ~UobbSwitch() { g_switchSet = saved; }

 private:
  SWITCH_SET set;
  SWITCH_SET* saved;
};

// The Ref functions are the slow, obvious answers: they look at one bit at a time in a plain
// vector. A start at or past the end finds nothing and gives BITMAP_NONE.
u32 RefNext(const std::vector<bool>& v, u32 from, bool want) {
  for (u32 i = from; i < v.size(); ++i)
    if (v[i] == want) return i;
  return BITMAP_NONE;
}
// The limit is exclusive: the first bit looked at is limit - 1, and limit 0 looks at none. A limit
// past the end is cut to the size, so 0xFFFFFFFF searches the whole map.
u32 RefPrev(const std::vector<bool>& v, u32 limit, bool want) {
  if (limit > v.size()) limit = static_cast<u32>(v.size());
  for (u32 i = limit; i-- > 0;)
    if (v[i] == want) return i;
  return BITMAP_NONE;
}
// Both ends are inclusive. The early return also covers an empty vector, which keeps size() - 1
// below from wrapping.
u32 RefCount(const std::vector<bool>& v, u32 first, u32 last, bool want) {
  if (first >= v.size() || last < first) return 0;
  if (last >= v.size()) last = static_cast<u32>(v.size() - 1);
  u32 c = 0;
  for (u32 i = first; i <= last; ++i) c += v[i] == want;
  return c;
}
u32 RefFindClearRun(const std::vector<bool>& v, u32 first, u32 length, u32 limit) {
  u32 bits = static_cast<u32>(v.size());
  for (u32 i = first; i < bits;) {
    if (v[i]) {
      ++i;
      continue;
    }
    // The limit is tested before the length, so a clear bit at or past it is returned even if its
    // run is too short. With clear runs 10 to 29 and 50 to 52, a search from 30 for 4 bits gives
    // 50 under limit 40, but moves on past 52 under limit 1000.
    if (i >= limit) return i;
    u32 e = i;
    while (e < bits && !v[e]) ++e;
    if (e - i >= length) return i;
    i = e;
  }
  return BITMAP_NONE;
}

struct Config {
  u32 bits;
  bool uobb;
  // The expected outcome, not an input. Without the switch a map of 65536 bits has a mirror and
  // one of 65537 has none; with the switch both have one.
  bool mirror;
};

TEST(UsageBitmap, MirroredAndPagedMapsAnswerAlike) {
  const Config configs[] = {
      {65536, false, true}, {65537, false, false}, {65536, true, true}, {65537, true, true}};
  for (const Config& c : configs) {
    SCOPED_TRACE(testing::Message() << c.bits << (c.uobb ? " UOBB" : ""));
    std::unique_ptr<UobbSwitch> sw;
    if (c.uobb) sw = std::make_unique<UobbSwitch>();
    USAGE_BITMAP m;
    ASSERT_EQ(m.Create(c.bits, false), 0u);
    EXPECT_EQ(m.HasMirror(), c.mirror);
    if (c.mirror) {
      // A word more than the bits need when the count divides by 32: 65536 bits give 2049 words,
      // the last wholly past the end.
      EXPECT_EQ(m.GetMirrorWords(), c.bits / 32 + 1);
    }
    sw.reset();   // the switch counts at Create only

    std::vector<bool> ref(c.bits, false);
    std::mt19937 rng(4711);   // the same operations for every map
    for (u32 step = 0; step < 10000; ++step) {
      u32 op = rng() % 16;
      if ((op == 13 || op == 15) && rng() % 4) op = 6;   // the whole-map checks less often
      // A third of the positions fall in 65496 to 65575, around bit 65536, where one map size ends
      // and the other has its last bit. The rest reach up to 9 bits past the end, so cutting and
      // refusing are tried as well.
      u32 a = rng() % 3 == 0 ? 65536 - 40 + rng() % 80 : rng() % (c.bits + 10);
      u32 n = rng() % 4 == 0 ? 1 + rng() % 3000 : 1 + rng() % 40;
      switch (op) {
        case 0:
        case 1:
          m.SetRange(a, n);
          // The reference stops at the last bit by itself, which is how the map is expected to
          // treat a range that runs over or starts past its end.
          for (u64 i = a; i < static_cast<u64>(a) + n && i < c.bits; ++i) ref[i] = true;
          break;
        case 2:
        case 3:
          m.ClearRange(a, n);
          for (u64 i = a; i < static_cast<u64>(a) + n && i < c.bits; ++i) ref[i] = false;
          break;
        case 4:
          m.SetBit(a);
          if (a < c.bits) ref[a] = true;
          break;
        case 5:
          m.ClearBit(a);
          if (a < c.bits) ref[a] = false;
          break;
        case 6:
          // Past the end a bit is neither set nor clear, so both questions answer no; IsClear is
          // not simply the opposite of IsSet.
          ASSERT_EQ(m.IsSet(a), a < c.bits && ref[a]) << step;
          ASSERT_EQ(m.IsClear(a), a < c.bits && !ref[a]) << step;
          break;
        case 7:
          ASSERT_EQ(m.GetNextSet(a), RefNext(ref, a, true)) << step;
          break;
        case 8:
          ASSERT_EQ(m.GetNextClear(a), RefNext(ref, a, false)) << step;
          break;
        case 9:
          ASSERT_EQ(m.GetPrevSet(a), RefPrev(ref, a, true)) << step;
          break;
        case 10:
          ASSERT_EQ(m.GetPrevClear(a), RefPrev(ref, a, false)) << step;
          break;
        case 11: {
          // Half the counts run without a cap. In the others the cap is 0 to 99 and the answer
          // must be the smaller of the true count and the cap, so a count may stop early but not
          // overshoot.
          u32 cap = rng() % 2 ? 0xFFFFFFFF : rng() % 100;
          u32 want = RefCount(ref, a, a + n, true);
          ASSERT_EQ(m.GetSetCount(a, a + n, cap), want < cap ? want : cap) << step;
          break;
        }
        case 12: {
          u32 cap = rng() % 2 ? 0xFFFFFFFF : rng() % 100;
          u32 want = RefCount(ref, a, a + n, false);
          ASSERT_EQ(m.GetClearCount(a, a + n, cap), want < cap ? want : cap) << step;
          break;
        }
        case 13:
          ASSERT_EQ(m.GetTotalSetCount(), RefCount(ref, 0, c.bits - 1, true)) << step;
          ASSERT_EQ(m.GetTotalClearCount(), RefCount(ref, 0, c.bits - 1, false)) << step;
          break;
        case 14: {
          // The limit may lie below the start a, and n % 200 may be 0, in which case a single
          // clear bit is enough. The 0 before the limit turns off wrapping to the start.
          u32 limit = rng() % 2 ? c.bits : rng() % c.bits;
          ASSERT_EQ(m.FindClearRun(a, n % 200, 0, limit), RefFindClearRun(ref, a, n % 200, limit))
              << step;
          break;
        }
        default: {
          // Filled with a pattern first, so bytes that GetBits fails to write show up as wrong
          // bits instead of passing as zeros. Only the map's own bits are compared, not the spare
          // ones in the last byte.
          std::vector<u8> out((c.bits + 7) / 8, 0xAA);
          ASSERT_EQ(m.GetBits(0, out.data(), static_cast<u32>(out.size())), 0u);
          u32 bad = BITMAP_NONE;
          for (u32 i = 0; i < c.bits && bad == BITMAP_NONE; ++i)
            if ((((out[i / 8] >> (i % 8)) & 1) != 0) != ref[i]) bad = i;
          ASSERT_EQ(bad, BITMAP_NONE) << step;
          break;
        }
      }
      // Checked after each step, so damage to the paged structure is reported at the operation
      // that caused it and not at some later query.
      ASSERT_EQ(m.GetBitmap()->CheckIntegrity(nullptr), 0u) << step;
    }
    // The mirror matches the paged bits word for word, with nothing past the end.
    if (m.HasMirror()) {
      for (u32 w = 0; w < m.GetMirrorWords(); ++w) {
        // Bits past the end add nothing to the expected word, so a stray one left in the mirror's
        // last word fails here.
        u32 want = 0;
        for (u32 b = 0; b < 32; ++b)
          if (w * 32 + b < c.bits && ref[w * 32 + b]) want |= 1u << b;
        ASSERT_EQ(m.GetMirror()[w], want) << w;
      }
    }
  }
}

TEST(UsageBitmap, StoreAndFetchWholeAndPartialPieces) {
  for (u32 bits : {65536u, 65537u}) {
    SCOPED_TRACE(bits);
    USAGE_BITMAP m;
    ASSERT_EQ(m.Create(bits, true), 0u);
    // Sixteen bytes longer than the map, so both the store and the fetch below are asked for more
    // than it holds.
    std::vector<u8> img((bits + 7) / 8 + 16);
    std::mt19937 rng(bits);
    for (auto& b : img) b = static_cast<u8>(rng());
    // More bytes than the map holds are cut to the map.
    ASSERT_EQ(m.StoreBits(0, img.data(), static_cast<u32>(img.size())), 0u);
    u32 want = 0;
    for (u32 i = 0; i < bits; ++i) want += (img[i / 8] >> (i % 8)) & 1;
    // The total is asked of the map and then of the paged bits beneath it, since a store has to
    // reach both when there is a mirror.
    EXPECT_EQ(m.GetTotalSetCount(), want);
    EXPECT_EQ(m.GetBitmap()->GetTotalSetCount(), want);
    std::vector<u8> out(img.size(), 0xCC);
    ASSERT_EQ(m.GetBits(0, out.data(), static_cast<u32>(out.size())), 0u);
    for (u32 i = 0; i < bits; ++i)
      ASSERT_EQ((out[i / 8] >> (i % 8)) & 1, (img[i / 8] >> (i % 8)) & 1) << i;
    // A short store pads the rest of its 4,096-byte piece with clear bits, mirror too.
    ASSERT_EQ(m.StoreBits(0, img.data(), 100), 0u);
    // The 100 bytes stored cover bits 0 to 799 and a 4,096-byte piece ends at bit 32767. What the
    // first store left between them must be gone.
    EXPECT_EQ(m.GetSetCount(800, 32767, 0xFFFFFFFF), 0u);
    EXPECT_EQ(m.GetBitmap()->GetSetCount(800, 32767, 0xFFFFFFFF), 0u);
    EXPECT_FALSE(m.IsSet(900));
    EXPECT_EQ(m.GetBitmap()->CheckIntegrity(nullptr), 0u);
  }
}

TEST(UsageBitmap, SetMapOf40BitsFillsOnlyItsBits) {
  USAGE_BITMAP m;
  ASSERT_EQ(m.Create(40, true), 0u);
  ASSERT_TRUE(m.HasMirror());
  ASSERT_EQ(m.GetMirrorWords(), 2u);
  EXPECT_EQ(m.GetMirror()[0], 0xFFFFFFFFu);
  // 40 bits leave 8 for the second word, hence 0xFF. Had the word been filled whole, bits past the
  // end would turn up in counts and searches.
  EXPECT_EQ(m.GetMirror()[1], 0xFFu);
  EXPECT_EQ(m.GetTotalSetCount(), 40u);
  EXPECT_EQ(m.GetNextClear(0), BITMAP_NONE);
  EXPECT_FALSE(m.IsSet(40));
  EXPECT_FALSE(m.IsClear(40));
}

TEST(UsageBitmap, RangeIsCutAtTheEnd) {
  USAGE_BITMAP m;
  ASSERT_EQ(m.Create(32, false), 0u);
  m.SetRange(30, 10);
  EXPECT_TRUE(m.IsSet(30));
  EXPECT_TRUE(m.IsSet(31));
  EXPECT_EQ(m.GetTotalSetCount(), 2u);
  // Bits 30 and 31 are the top two of the first word. The other eight asked for would land in the
  // second word, which exists but lies past the end.
  EXPECT_EQ(m.GetMirror()[0], 0xC0000000u);
  EXPECT_EQ(m.GetMirror()[1], 0u);
  m.SetRange(32, 5);   // past the end: nothing
  m.SetBit(100);
  EXPECT_EQ(m.GetBitmap()->GetTotalSetCount(), 2u);
}

TEST(UsageBitmap, FindClearRunWrapsToTheStart) {
  USAGE_BITMAP m;
  ASSERT_EQ(m.Create(1000, true), 0u);
  // The clear runs are 10 to 29 and 50 to 52; the remaining bits are set. The arguments of
  // FindClearRun are start, length, whether to wrap, and limit.
  m.ClearRange(10, 20);
  m.ClearRange(50, 3);
  EXPECT_EQ(m.FindClearRun(100, 5, 1, 1000), 10u);
  EXPECT_EQ(m.FindClearRun(100, 5, 0, 1000), BITMAP_NONE);
  EXPECT_EQ(m.FindClearRun(0, 3, 0, 1000), 10u);
  EXPECT_EQ(m.FindClearRun(30, 3, 0, 1000), 50u);
  // The run at 50 is 3 long, one short of what is asked, so the search goes past it and wraps
  // round to 10.
  EXPECT_EQ(m.FindClearRun(30, 4, 1, 1000), 10u);
  // A run that starts at or past the limit is answered; callers compare.
  EXPECT_EQ(m.FindClearRun(0, 3, 0, 5), 10u);
  EXPECT_EQ(m.FindClearRun(0, 50, 1, 1000), BITMAP_NONE);
  // Aligned: starts rounded up to the alignment, length counted from there.
  EXPECT_EQ(m.FindAlignedClearRun(8, 0, 8, 0, 1000), 16u);
  // From the aligned start 16, the run to 29 holds exactly 14 bits; 15 no longer fit, and the next
  // clear run has no multiple of 8 in it.
  EXPECT_EQ(m.FindAlignedClearRun(8, 0, 14, 0, 1000), 16u);
  EXPECT_EQ(m.FindAlignedClearRun(8, 0, 15, 0, 1000), BITMAP_NONE);
  EXPECT_EQ(m.FindAlignedClearRun(16, 0, 2, 0, 1000), 16u);
  // The run begins at 10, but the first multiple of 4 in it is 12, and 12 to 16 has room for 5.
  // The search gets there by wrapping, as nothing is clear from 200 on.
  EXPECT_EQ(m.FindAlignedClearRun(4, 200, 5, 1, 1000), 12u);
  EXPECT_EQ(m.FindAlignedClearRun(25, 0, 1, 0, 1000), 25u);
  EXPECT_EQ(m.FindAlignedClearRun(50, 0, 3, 0, 1000), 50u);
  EXPECT_EQ(m.FindAlignedClearRun(50, 0, 4, 0, 1000), BITMAP_NONE);
  // The alignment need not be a power of two: 25 and 50 are found above. Here no multiple of 40
  // falls inside either clear run, so there is no answer.
  EXPECT_EQ(m.FindAlignedClearRun(40, 0, 1, 0, 1000), BITMAP_NONE);
}

TEST(UsageBitmap, ShrinkAndGrowLeavesNewBitsClear) {
  USAGE_BITMAP m;
  ASSERT_EQ(m.Create(64, true), 0u);
  ASSERT_EQ(m.SetBitCount(40), 0u);
  EXPECT_EQ(m.GetTotalSetCount(), 40u);
  ASSERT_EQ(m.SetBitCount(64), 0u);
  // These bits were set before the shrink. They must not come back when the map grows again,
  // neither in the paged bits nor in the mirror.
  for (u32 i = 40; i < 64; ++i) {
    EXPECT_FALSE(m.IsSet(i)) << i;
    EXPECT_FALSE(m.GetBitmap()->IsSet(i)) << i;
  }
  EXPECT_EQ(m.GetMirror()[1], 0xFFu);
  EXPECT_EQ(m.GetTotalSetCount(), 40u);
  // Growing a mirrored map past its words gives it a larger mirror.
  ASSERT_EQ(m.SetBitCount(5000), 0u);
  EXPECT_EQ(m.GetMirrorWords(), 5000u / 32 + 1);
  // Cut at 5000, this sets the ten bits 4990 to 4999, which with the 40 still set from before
  // makes 50.
  m.SetRange(4990, 100);
  EXPECT_EQ(m.GetTotalSetCount(), 50u);
  EXPECT_EQ(m.GetPrevSet(0xFFFFFFFF), 4999u);
  EXPECT_EQ(m.GetBitmap()->CheckIntegrity(nullptr), 0u);
}

TEST(UsageBitmap, CopyOrAndSubtract) {
  USAGE_BITMAP a, b;
  ASSERT_EQ(a.Create(70000, false), 0u);
  a.SetRange(0, 10);
  // Covers 65530 to 65549, across bit 65536, so the copy has to carry a run that crosses that
  // position. The total is 10 + 20 + 1 = 31.
  a.SetRange(65530, 20);
  a.SetBit(69999);
  a.unitCount = 70000;
  a.sectorsPerUnit = 8;
  a.lastUsedUnit = 69999;
  a.lastSystemUnit = 9;
  ASSERT_EQ(b.CopyFrom(&a), 0u);
  EXPECT_EQ(b.GetBitCount(), 70000u);
  EXPECT_EQ(b.GetTotalSetCount(), 31u);
  EXPECT_EQ(b.sectorsPerUnit, 1u);   // CopyFrom leaves the leading fields
  b = a;
  EXPECT_EQ(b.sectorsPerUnit, 8u);
  EXPECT_EQ(b.unitCount, 70000u);
  EXPECT_EQ(b.lastUsedUnit, 69999u);
  EXPECT_EQ(b.lastSystemUnit, 9u);
  USAGE_BITMAP& self = b;
  // An assignment that emptied the target before reading the source would lose the 31 bits here.
  b = self;   // itself: unchanged
  EXPECT_EQ(b.GetTotalSetCount(), 31u);

  USAGE_BITMAP small;
  ASSERT_EQ(small.Create(100, false), 0u);
  small.SetRange(5, 3);
  small.SetRange(95, 5);
  USAGE_BITMAP big;
  ASSERT_EQ(big.Create(200, false), 0u);
  // Bit i of the small map lands on i + 98: 5 to 7 become 103 to 105, and 95 to 99 become 193 to
  // 197.
  big.OrAt(&small, 98);
  EXPECT_EQ(big.GetNextSet(0), 103u);
  EXPECT_EQ(big.GetTotalSetCount(), 3u + 5u);
  EXPECT_EQ(big.GetPrevSet(0xFFFFFFFF), 197u);
  USAGE_BITMAP edge;
  ASSERT_EQ(edge.Create(100, false), 0u);
  // Shifted by 3, the run at 95 would cover 98 to 102; just 98 and 99 exist.
  edge.OrAt(&small, 3);   // the run at 95 is cut at the end
  EXPECT_EQ(edge.GetTotalSetCount(), 3u + 2u);

  // A larger map subtracts nothing; a smaller one clears its set units.
  USAGE_BITMAP full;
  ASSERT_EQ(full.Create(100, true), 0u);
  // big has 200 bits against 100 here, so it is refused as a whole and not cut to fit.
  full.Subtract(&big);
  EXPECT_EQ(full.GetTotalSetCount(), 100u);
  full.Subtract(&small);
  EXPECT_EQ(full.GetTotalSetCount(), 92u);
  EXPECT_FALSE(full.IsSet(6));
  // Subtracting a map from itself is expected to do nothing; it does not clear it.
  full.Subtract(&full);
  EXPECT_EQ(full.GetTotalSetCount(), 92u);
}

TEST(UsageBitmap, FailedCreateLeavesAnEmptyMap) {
  USAGE_BITMAP m;
  ASSERT_EQ(m.Create(100, true), 0u);
  // The failed Create also drops the 100 set bits from before. What is left is a map of no bits,
  // on which the queries below still give defined answers.
  EXPECT_EQ(m.Create(0, false), ZK_BIT_COUNT);
  EXPECT_EQ(m.GetBitCount(), 0u);
  EXPECT_FALSE(m.HasMirror());
  EXPECT_FALSE(m.IsSet(0));
  EXPECT_EQ(m.GetNextClear(0), BITMAP_NONE);
  EXPECT_EQ(m.GetTotalSetCount(), 0u);
  USAGE_BITMAP other;
  EXPECT_EQ(other.CopyFrom(&m), ZK_BIT_COUNT);
}


// Which blocks read as changed, in order.
std::vector<u32> ChangedBlocks(const USAGE_BITMAP& m, u32 blocks) {
  std::vector<u32> out;
  for (u32 b = 0; b < blocks; ++b)
    if (m.BlockChanged(b)) out.push_back(b);
  return out;
}

// Brings a tracked map to the state where no block counts as changed, so that what shows up
// afterwards comes from the next operation alone.
void ForgetAll(USAGE_BITMAP* m, u32 blocks) {
  for (u32 b = 0; b < blocks; ++b) m->ForgetChange(b);
}

TEST(UsageBitmap, TrackedChangesMarkTheBlocksTheyTouch) {
  for (const bool uobb : {false, true}) {
    std::unique_ptr<UobbSwitch> sw;
    if (uobb) sw = std::make_unique<UobbSwitch>();
    const u32 bits = 3 * BITMAP_BLOCK_BITS + 100;   // four blocks, the last short
    USAGE_BITMAP m;
    ASSERT_EQ(m.Create(bits, false), 0u);
    EXPECT_EQ(m.HasMirror(), uobb);
    // Untracked, every block counts as changed.
    EXPECT_FALSE(m.TracksChanges());
    EXPECT_EQ(ChangedBlocks(m, 4).size(), 4u);
    m.TrackChanges();
    // Turning tracking on does not make the blocks unchanged: they stay marked until ForgetChange
    // is called for them.
    EXPECT_EQ(ChangedBlocks(m, 4).size(), 4u);
    ForgetAll(&m, 4);
    EXPECT_TRUE(ChangedBlocks(m, 4).empty());

    struct Step {
      const char* what;
      // A plain function pointer, so the lambdas can capture nothing and work only on the map they
      // are given.
      void (*change)(USAGE_BITMAP*);
      std::vector<u32> blocks;
    };
    // Marks follow the bits touched, not the values: the second step clears a bit that is already
    // clear, and block 3 is still marked. The range of BITMAP_BLOCK_BITS + 2 takes the last bit of
    // block 0, the whole of block 1 and the first bit of block 2. Storing two bytes or changing
    // the size marks the whole map.
    const Step steps[] = {
        {"bit", [](USAGE_BITMAP* x) { x->SetBit(BITMAP_BLOCK_BITS + 5); }, {1}},
        {"clear bit", [](USAGE_BITMAP* x) { x->ClearBit(3 * BITMAP_BLOCK_BITS); }, {3}},
        {"range over a boundary",
         [](USAGE_BITMAP* x) { x->SetRange(BITMAP_BLOCK_BITS - 3, 6); }, {0, 1}},
        {"cleared range over three",
         [](USAGE_BITMAP* x) { x->ClearRange(BITMAP_BLOCK_BITS - 1, BITMAP_BLOCK_BITS + 2); }, {0, 1, 2}},
        {"past the end", [](USAGE_BITMAP* x) { x->SetBit(3 * BITMAP_BLOCK_BITS + 100); }, {}},
        {"range cut at the end", [](USAGE_BITMAP* x) { x->SetRange(3 * BITMAP_BLOCK_BITS + 90, 50); }, {3}},
        {"stored bytes", [](USAGE_BITMAP* x) { const u8 b[2] = {1, 2}; EXPECT_EQ(x->StoreBits(0, b, 2), ZK_OK); }, {0, 1, 2, 3}},
        {"new size", [](USAGE_BITMAP* x) { EXPECT_EQ(x->SetBitCount(3 * BITMAP_BLOCK_BITS + 101), ZK_OK); }, {0, 1, 2, 3}},
    };
    for (const Step& s : steps) {
      // The steps share one map and leave their bits behind; just the marks are reset between
      // them.
      ForgetAll(&m, 4);
      s.change(&m);
      EXPECT_EQ(ChangedBlocks(m, 4), s.blocks) << s.what << (uobb ? " (mirrored)" : "");
    }

    // A block's bytes are those of the whole map's.
    std::mt19937 rnd(7);
    for (int i = 0; i < 200; ++i) m.SetRange(rnd() % m.GetBitCount(), 1 + rnd() % 700);
    std::vector<u8> whole((m.GetBitCount() + 7) / 8);
    ASSERT_EQ(m.GetBits(0, whole.data(), static_cast<u32>(whole.size())), 0u);
    for (u32 b = 0; b < 4; ++b) {
      std::vector<u8> block(BITMAP_BLOCK_BYTES, 0xEE);
      ASSERT_EQ(m.GetBlockBits(b, block.data()), 0u);
      const size_t at = static_cast<size_t>(b) * BITMAP_BLOCK_BYTES;
      // The last block is short, so the comparison stops where the whole map's bytes stop.
      const size_t n = std::min<size_t>(BITMAP_BLOCK_BYTES, whole.size() - at);
      EXPECT_EQ(std::memcmp(block.data(), whole.data() + at, n), 0) << "block " << b;
    }
    // A block past the map reads clear.
    std::vector<u8> beyond(BITMAP_BLOCK_BYTES, 0xEE);
    ASSERT_EQ(m.GetBlockBits(9, beyond.data()), 0u);
    EXPECT_EQ(std::count(beyond.begin(), beyond.end(), 0), BITMAP_BLOCK_BYTES);

    // A copy made into a tracked map marks it all.
    USAGE_BITMAP t;
    ASSERT_EQ(t.Create(bits, false), 0u);
    t.TrackChanges();
    ForgetAll(&t, 4);
    ASSERT_EQ(t.CopyFrom(&m), 0u);
    EXPECT_EQ(ChangedBlocks(t, 4).size(), 4u);
  }
}

}  // namespace
