// The in-memory FAT: forms, bitmaps, loading and writing, against a reference.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <random>
#include <set>
#include <vector>

#include "engine/fsbase/UsageBitmap.h"
#include "fs/fat/FatTable.h"

namespace {

// Sectors in memory; counts what is written.
class MemIo : public FAT_SECTOR_IO {
 public:
  explicit MemIo(u32 sectors) : bytes(static_cast<size_t>(sectors) * 512, 0) {}
  ZKSTATUS Read(u32 sector, void* buffer, u32 count) override {
    // The sum is taken in 64 bits so that a sector near the top of the u32 range can't wrap round
    // and pass the check. 56 is the failure code that ReadFailureIsReturned expects to get back
    // unchanged.
    if ((static_cast<u64>(sector) + count) * 512 > bytes.size()) return 56;
    std::memcpy(buffer, &bytes[static_cast<size_t>(sector) * 512], count * 512);
    return ZK_OK;
  }
  ZKSTATUS Write(u32 sector, const void* buffer, u32 count) override {
    if ((static_cast<u64>(sector) + count) * 512 > bytes.size()) return 56;
    std::memcpy(&bytes[static_cast<size_t>(sector) * 512], buffer, count * 512);
    // This is a set of sector numbers, so a sector written twice counts once.
    for (u32 i = 0; i < count; ++i) written.insert(sector + i);
    return ZK_OK;
  }
  std::vector<u8> bytes;
  std::set<u32> written;
};

// Bits per entry, used only to label failure messages.
u32 Width(u16 type) { return type == FAT_TYPE_12 ? 12 : type == FAT_TYPE_16 ? 16 : 32; }

// Puts entry i of an on-disk FAT image.
void Put(std::vector<u8>& b, size_t base, u16 type, u32 i, u32 v) {
  if (type == FAT_TYPE_12) {
    // Two 12-bit entries share three bytes, so entry i starts at byte i * 3 / 2 and touches two
    // bytes. Entry 5 starts at byte 7 and, being odd, takes the upper 12 bits of that word: 0xABC
    // puts C in the high half of byte 7 and 0xAB in byte 8. The other four bits belong to the
    // neighbour and are kept.
    size_t off = base + i * 3 / 2;
    u16 w = static_cast<u16>(b[off] | (b[off + 1] << 8));
    if (i & 1)
      w = static_cast<u16>((w & 0x000F) | ((v & 0xFFF) << 4));
    else
      w = static_cast<u16>((w & 0xF000) | (v & 0xFFF));
    b[off] = static_cast<u8>(w);
    b[off + 1] = static_cast<u8>(w >> 8);
  } else if (type == FAT_TYPE_16) {
    b[base + i * 2] = static_cast<u8>(v);
    b[base + i * 2 + 1] = static_cast<u8>(v >> 8);
  } else {
    for (int k = 0; k < 4; ++k) b[base + i * 4 + k] = static_cast<u8>(v >> (8 * k));
  }
}

// What GetNextCluster answers for an on-disk value.
u32 Expected(u16 type, u32 v) {
  u32 bad = type == FAT_TYPE_12 ? 0xFF7 : type == FAT_TYPE_16 ? 0xFFF7 : 0x0FFFFFF7;
  // Only the low 28 bits of a FAT32 entry count as its value, so the top four are dropped before
  // the comparison.
  if (type == FAT_TYPE_32) v &= 0x0FFFFFFF;
  // Bad and end marks keep their distance from the top of their own width when widened to 32 bits.
  // For FAT16, 0xFFF7 is 8 below 0xFFFF, so it becomes 0xFFFFFFF7; 0xFFF0 lies below the bad mark
  // and comes back unchanged.
  if (v >= bad) return 0xFFFFFFFFu - ((type == FAT_TYPE_12 ? 0xFFFu : type == FAT_TYPE_16 ? 0xFFFFu : 0x0FFFFFFFu) - v);
  return v;
}

// A FAT image built from the values and a table loaded from it. The image has four sectors more
// than the table needs, so that tests can notice writes past its end. Entries without a value stay
// zero.
struct Loaded {
  MemIo io;
  FAT_BLOCKS fat;
  Loaded(u16 type, u32 entries, bool runLists, const std::vector<u32>& values)
      : io(FatSectorsFor(type, entries) + 4), fat(type, entries) {
    for (u32 i = 0; i < values.size(); ++i) Put(io.bytes, 0, type, i, values[i]);
    // Chosen before ReadFat, so that the blocks are judged in the form that loading gives them.
    fat.SetRunLists(runLists);
    // EXPECT rather than ASSERT, because gtest's fatal macros return from the function and can't
    // be used in a constructor.
    EXPECT_EQ(fat.ReadFat(&io, 0), ZK_OK);
    io.written.clear();
  }
};

// EXPECT here too, as a function that returns a value can't use ASSERT. A lookup that sets nothing
// gives null back.
BLOCK_DESCRIPTOR* Block(FAT_BLOCKS& f, u32 b) {
  BLOCK_DESCRIPTOR* d = nullptr;
  EXPECT_EQ(f.FindBlock(b, &d), ZK_OK);
  return d;
}

}  // namespace

TEST(FatBlocks, Fat16BadValueWidensAndWritesBack) {
  std::vector<u32> v(2048, 0);
  v[0] = 0xFFF8;
  v[1] = 0xFFFF;
  v[5] = 0xFFF7;
  v[6] = 0xFFF0;   // a reserved value, not bad
  Loaded l(FAT_TYPE_16, 2048, false, v);
  EXPECT_EQ(l.fat.GetNextCluster(5), 0xFFFFFFF7u);
  EXPECT_EQ(l.fat.GetNextCluster(6), 0xFFF0u);
  EXPECT_EQ(l.fat.GetNextCluster(0), 0xFFFFFFF8u);
  EXPECT_EQ(l.fat.GetNextCluster(1), 0xFFFFFFFFu);
  EXPECT_EQ(l.fat.GetNextBadCluster(2), 5u);
  std::vector<u8> before = l.io.bytes;
  // Overwritten with a filler, so that matching bytes can come only from WriteEntireFat and not
  // from the image that was loaded.
  std::fill(l.io.bytes.begin(), l.io.bytes.end(), 0x5A);
  ASSERT_EQ(l.fat.WriteEntireFat(&l.io, FAT_TYPE_16, 0, 0), ZK_OK);
  // Entry 5 of a FAT16 lies at bytes 10 and 11, low byte first, so the widened 0xFFFFFFF7 must
  // have been narrowed to 0xFFF7 again.
  EXPECT_EQ(l.io.bytes[10], 0xF7);
  EXPECT_EQ(l.io.bytes[11], 0xFF);
  EXPECT_TRUE(std::equal(before.begin(), before.begin() + 2048 * 2, l.io.bytes.begin()));
}

TEST(FatBlocks, OutOfRangeAndUnloadedAccessIsHarmless) {
  FAT_BLOCKS f(FAT_TYPE_32, 3000);
  EXPECT_EQ(f.GetNextCluster(5), 0u);
  f.SetNextCluster(5, 7);   // not loaded: nothing
  ASSERT_EQ(f.MakeEmpty(false), ZK_OK);
  // The 7 set before the table had any blocks must not turn up now.
  EXPECT_EQ(f.GetNextCluster(5), 0u);
  EXPECT_EQ(f.GetNextCluster(3000), 0u);
  // 3000 is the first index past the end; 0xFFFFFFFF is the largest u32 and would show an index
  // calculation that wraps. Both must leave the used total at 0.
  f.SetNextCluster(3000, 7);
  f.SetNextCluster(0xFFFFFFFF, 7);
  EXPECT_EQ(f.GetUsedTotal(), 0u);
  f.SetNextCluster(5, 0xFFFFFFFF);
  EXPECT_EQ(f.GetNextCluster(5), 0xFFFFFFFFu);
  EXPECT_EQ(f.GetUsedTotal(), 1u);
}

TEST(FatBlocks, ContiguousBlockIsOneRunAlternatingIsArray) {
  std::vector<u32> v(3072, 0);
  for (u32 i = 1024; i < 2047; ++i) v[i] = i + 1;   // block 1: one chain
  v[2047] = 0x0FFFFFFF;
  for (u32 i = 2048; i < 3072; i += 2) v[i] = 0x0FFFFFFF;   // block 2: alternating
  Loaded l(FAT_TYPE_32, 3072, true, v);
  BLOCK_DESCRIPTOR* b1 = Block(l.fat, 1);
  EXPECT_TRUE(b1->flags & BLK_RUN_LIST);
  // Entries 1024 to 2046 each hold their own index plus one and form a single run; the end value
  // at 2047 breaks that pattern and needs a second. Two runs of 8 bytes make 16.
  EXPECT_EQ(b1->size, 16u);   // the chain and its end value
  BLOCK_DESCRIPTOR* b2 = Block(l.fat, 2);
  EXPECT_TRUE(b2->flags & BLK_PLAIN_ARRAY);
  // As runs, the 512 separate end values alone would take 512 * 8 = 4096 bytes, no less than the
  // array's 1024 * 4, so the array form is expected.
  EXPECT_EQ(b2->size, 4096u);
  for (u32 i = 1024; i < 3072; ++i) ASSERT_EQ(l.fat.GetNextCluster(i), Expected(FAT_TYPE_32, v[i])) << i;
  u32 len = 0;
  ASSERT_EQ(l.fat.GetChainLength(1024, &len), ZK_OK);
  EXPECT_EQ(len, 1024u);
  // A whole block of one chain without its end is exactly one run of 8 bytes.
  std::vector<u32> w(2048, 0);
  // Entry 2047 links to 2048 in the next block, so the pattern holds for all 1024 entries and no
  // second run is needed.
  for (u32 i = 1024; i < 2048; ++i) w[i] = i + 1;
  Loaded m(FAT_TYPE_32, 4096, true, w);
  EXPECT_EQ(Block(m.fat, 1)->size, 8u);
}

TEST(FatBlocks, SmallBlocksAreNeverRunLists) {
  // The limit lies between the two counts: with 100 entries the block stays an array although run
  // lists are on, with 101 it becomes a run list.
  for (u32 n : {100u, 101u}) {
    std::vector<u32> v(n, 0);
    v[0] = 0x0FFFFFF8;
    v[1] = 0x0FFFFFFF;
    v[2] = 0x0FFFFFFF;
    Loaded l(FAT_TYPE_32, n, true, v);
    BLOCK_DESCRIPTOR* d = Block(l.fat, 0);
    EXPECT_EQ((d->flags & BLK_RUN_LIST) != 0, n == 101) << n;
    // Setting an entry keeps the values right in either form.
    l.fat.SetNextCluster(50, 51);
    l.fat.SetNextCluster(51, 0x0FFFFFFF);
    EXPECT_EQ(l.fat.GetNextCluster(50), 51u);
    EXPECT_EQ(l.fat.GetNextCluster(51), 0xFFFFFFFFu);
    EXPECT_EQ(l.fat.GetNextCluster(52), 0u);
  }
}

TEST(FatBlocks, OnlyNonZeroEntrySetToZeroMakesBlockAllZero) {
  for (bool runs : {false, true}) {
    std::vector<u32> v(4096, 0);
    v[0] = 0x0FFFFFF8;
    v[1] = 0x0FFFFFFF;
    Loaded l(FAT_TYPE_32, 4096, runs, v);
    EXPECT_TRUE(Block(l.fat, 2)->flags & BLK_ALL_ZERO);
    l.fat.SetNextCluster(2100, 0x0FFFFFFF, true);
    BLOCK_DESCRIPTOR* d = Block(l.fat, 2);
    EXPECT_FALSE(d->flags & BLK_ALL_ZERO);
    EXPECT_TRUE(d->flags & BLK_CHANGED);
    EXPECT_EQ(l.fat.GetHighestNonEmptyBlock(), 2u);
    EXPECT_TRUE(l.fat.IsChainHead(2100));
    l.fat.SetNextCluster(2100, 0);
    // Looked up afresh, so that the test doesn't rely on the old descriptor after the block has
    // changed its form.
    d = Block(l.fat, 2);
    EXPECT_TRUE(d->flags & BLK_ALL_ZERO) << runs;
    EXPECT_EQ(d->size, 0u);
    // Blocks 1 and 2 are both all zero now, so the highest non-empty block drops from 2 straight
    // to 0, which still holds entries 0 and 1.
    EXPECT_EQ(l.fat.GetHighestNonEmptyBlock(), 0u);
    EXPECT_FALSE(l.fat.IsUsed(2100));
    EXPECT_FALSE(l.fat.IsChainHead(2100));
  }
}

TEST(FatBlocks, ChainHeadsAfterLoading) {
  std::vector<u32> v(1024, 0);
  v[0] = 9;          // FAT[0] names cluster 9: no link
  v[1] = 0xFFFF;
  v[2] = 3;
  v[3] = 0xFFFF;     // chain 2 -> 3
  v[9] = 0xFFFF;     // only FAT[0] names it
  v[12] = 0xFFF7;    // bad
  v[20] = 21;
  v[21] = 22;
  v[22] = 0xFFF8;    // chain 20 -> 21 -> 22
  Loaded l(FAT_TYPE_16, 1024, false, v);
  std::vector<u32> heads;
  // The search includes its start cluster, hence c + 1 to get past the head just found; without it
  // the loop would never end.
  for (u32 c = l.fat.GetNextChainHead(0); c != FAT_NONE; c = l.fat.GetNextChainHead(c + 1)) heads.push_back(c);
  EXPECT_EQ(heads, (std::vector<u32>{2, 9, 20}));
  EXPECT_EQ(l.fat.GetChainCount(), 3u);
  EXPECT_EQ(l.fat.GetPrevCluster(3), 2u);
  EXPECT_EQ(l.fat.GetPrevCluster(22), 21u);
  EXPECT_EQ(l.fat.GetPrevCluster(9), 0u);
  EXPECT_EQ(l.fat.GetPrevCluster(2), 0u);
  EXPECT_EQ(l.fat.GetPrevCluster(30), 0u);   // free
  // Used are 2, 3, 9, 12, 20, 21 and 22, so a bad cluster counts as used although it heads no
  // chain. Entries 0 and 1 belong to neither total, which leaves 1024 - 2 - 7 = 1015 free.
  EXPECT_EQ(l.fat.GetUsedTotal(), 7u);
  EXPECT_EQ(l.fat.GetFreeTotal(), 1022u - 7u);
  EXPECT_EQ(l.fat.GetNextBadCluster(0), 12u);
  EXPECT_EQ(l.fat.GetNextBadCluster(13), FAT_NONE);
  EXPECT_EQ(l.fat.GetLastUsedCluster(), 22u);
}

TEST(FatBlocks, LargeFat32UpdateWritesOnlyChangedBlock) {
  const u32 entries = 300 * 128;   // 300 sectors
  std::vector<u32> v(entries, 0);
  v[0] = 0x0FFFFFF8;
  v[1] = 0x0FFFFFFF;
  v[2] = 0x0FFFFFFF;
  Loaded l(FAT_TYPE_32, entries, false, v);
  ASSERT_EQ(FatSectorsFor(FAT_TYPE_32, entries), 300u);
  l.fat.SetNextCluster(20000, 0x0FFFFFFF, true);
  ASSERT_EQ(l.fat.UpdateFat(&l.io, 0, true), ZK_OK);
  // 20000 / 1024 gives block 19, stored in sectors 152 to 159. Changing one entry is expected to
  // write its whole block and nothing else.
  u32 block = 20000 / 1024;
  std::set<u32> expect;
  for (u32 s = block * 8; s < block * 8 + 8; ++s) expect.insert(s);
  EXPECT_EQ(l.io.written, expect);
  // Byte 80003 is the highest byte of the little-endian end value 0x0FFFFFFF.
  EXPECT_EQ(l.io.bytes[20000 * 4 + 3], 0x0F);
  // Cleared: a second update writes nothing.
  l.io.written.clear();
  ASSERT_EQ(l.fat.UpdateFat(&l.io, 0, true), ZK_OK);
  EXPECT_TRUE(l.io.written.empty());
  // Two changes far apart: two separate 8-sector writes.
  l.fat.SetNextCluster(5, 6);
  l.fat.SetNextCluster(38000, 0x0FFFFFF7);
  ASSERT_EQ(l.fat.UpdateFat(&l.io, 0, false), ZK_OK);
  // 38000 lies in block 37, which starts at sector 296. The table ends at 300 sectors, so four are
  // left for that block.
  EXPECT_EQ(l.io.written.size(), 12u);   // 8 for block 0, 4 for the short last block
  EXPECT_EQ(l.io.bytes[38000 * 4], 0xF7);
}

TEST(FatBlocks, CyclicChainIsBounded) {
  std::vector<u32> v(5000, 0);
  v[0] = 0x0FFFFFF8;
  v[1] = 0x0FFFFFFF;
  for (u32 c = 10; c < 4000; ++c) v[c] = c + 1;
  v[4000] = 10;   // back to the start
  v[4100] = 4101;
  v[4101] = 0;    // runs into a free cluster
  v[4200] = 70000;   // beyond the FAT
  // Clusters start at 2, so a link to 1 is as invalid as one beyond the last entry.
  v[4300] = 1;
  for (bool runs : {false, true}) {
    Loaded l(FAT_TYPE_32, 5000, runs, v);
    // Starts at 99 so that the check for 0 shows the failing call itself reset it.
    u32 len = 99;
    EXPECT_EQ(l.fat.GetChainLength(10, &len), ZK_INVALID_CLUSTER);
    EXPECT_EQ(len, 0u);
    EXPECT_EQ(l.fat.GetChainLength(4100, &len), ZK_INVALID_CLUSTER);
    EXPECT_EQ(l.fat.GetChainLength(4200, &len), ZK_INVALID_CLUSTER);
    EXPECT_EQ(l.fat.GetChainLength(4300, &len), ZK_INVALID_CLUSTER);
    EXPECT_EQ(l.fat.GetChainLength(1, &len), ZK_INVALID_CLUSTER);
    EXPECT_EQ(l.fat.GetChainLength(5000, &len), ZK_INVALID_CLUSTER);
    // A self loop.
    l.fat.SetNextCluster(4500, 4500);
    EXPECT_EQ(l.fat.GetChainLength(4500, &len), ZK_INVALID_CLUSTER);
  }
}

// FAT12 entry packing, with entry counts whose last sector is partial.
TEST(FatBlocks, Fat12RoundTripsOddCounts) {
  // The counts sit around borders. 341 entries need 511.5 bytes and fit one sector; with 342,
  // entry 341 starts at byte 511 and is split over two sectors. 1023, 1024 and 1025 do the same
  // for a block, the last leaving one entry in a second block.
  for (u32 n : {2u, 3u, 341u, 342u, 1023u, 1024u, 1025u, 4086u}) {
    std::mt19937 rng(n);
    std::vector<u32> v(n);
    for (u32 i = 0; i < n; ++i) v[i] = (rng() % 3 == 0) ? 0 : (rng() & 0xFFF);
    for (bool runs : {false, true}) {
      Loaded l(FAT_TYPE_12, n, runs, v);
      for (u32 i = 0; i < n; ++i) ASSERT_EQ(l.fat.GetNextCluster(i), Expected(FAT_TYPE_12, v[i])) << n << " " << i;
      std::vector<u8> before = l.io.bytes;
      // Zeros rather than a filler, since the whole image is compared: the unused half byte after
      // an odd count and the spare sectors are zero in the image that Put built.
      std::fill(l.io.bytes.begin(), l.io.bytes.end(), 0);
      ASSERT_EQ(l.fat.WriteEntireFat(&l.io, FAT_TYPE_12, 0, 0), ZK_OK);
      EXPECT_EQ(before, l.io.bytes) << n;
      EXPECT_EQ(l.io.written.size(), FatSectorsFor(FAT_TYPE_12, n));
    }
  }
}

// Random entry changes in both packings agree with a plain reference, with the
// bitmaps, and with what is written in every width.
TEST(FatBlocks, RandomChangesMatchReference) {
  for (u16 type : {FAT_TYPE_12, FAT_TYPE_16, FAT_TYPE_32}) {
    // 4000 stays below 0xFF7 (4087), so no random link can be taken for a FAT12 bad or end mark.
    const u32 n = type == FAT_TYPE_12 ? 4000 : 5000;
    const u32 mask = type == FAT_TYPE_12 ? 0xFFF : type == FAT_TYPE_16 ? 0xFFFF : 0x0FFFFFFF;
    std::vector<u32> ref(n, 0);
    ref[0] = mask & 0x0FFFFFF8;
    ref[1] = mask;
    for (u32 c = 100; c < 3000; ++c) ref[c] = c + 1;   // long runs to start with
    ref[3000] = mask;
    // Both tables start from the same values and get identical changes, one with plain arrays and
    // one with run lists allowed, so a difference between them comes from the block form.
    Loaded a(type, n, false, ref);
    Loaded b(type, n, true, ref);
    std::mt19937 rng(type);
    for (int step = 0; step < 6000; ++step) {
      u32 e = 2 + rng() % (n - 2);
      u32 v;
      switch (rng() % 5) {
        case 0: v = 0; break;
        case 1: v = mask; break;
        // The last entry has no next cluster to link to, so it is freed instead.
        case 2: v = e + 1 < n ? e + 1 : 0; break;
        case 3: v = mask & 0x0FFFFFF7; break;
        default: v = 2 + rng() % (n - 2);
      }
      // SetNextCluster gets the bad and end marks in 28-bit form whatever the type, while ref
      // keeps the on-disk width. For FAT12, 0xFF7 is passed as 0x0FFFFFF7 and 0xFFF as 0x0FFFFFFF.
      u32 stored = v == (mask & 0x0FFFFFF7) ? 0x0FFFFFF7 : v == mask ? 0x0FFFFFFF : v;
      a.fat.SetNextCluster(e, stored);
      b.fat.SetNextCluster(e, stored);
      ref[e] = v;
      // One random entry per step keeps the loop quick; the pass after the loop compares every
      // cluster.
      u32 probe = 2 + rng() % (n - 2);
      ASSERT_EQ(a.fat.GetNextCluster(probe), Expected(type, ref[probe]));
      ASSERT_EQ(b.fat.GetNextCluster(probe), Expected(type, ref[probe])) << step;
      if (step % 500 == 0) {
        ASSERT_EQ(a.fat.CheckStructure(), 0u) << step;
        ASSERT_EQ(b.fat.CheckStructure(), 0u) << step;
      }
    }
    EXPECT_EQ(a.fat.CheckStructure(), 0u);
    EXPECT_EQ(b.fat.CheckStructure(), 0u);
    u32 used = 0, bad = 0;
    for (u32 c = 2; c < n; ++c) {
      ASSERT_EQ(a.fat.GetNextCluster(c), Expected(type, ref[c]));
      ASSERT_EQ(b.fat.GetNextCluster(c), Expected(type, ref[c]));
      ASSERT_EQ(b.fat.IsUsed(c), ref[c] != 0);
      if (ref[c]) ++used;
      if (ref[c] == (mask & 0x0FFFFFF7)) ++bad;
    }
    EXPECT_EQ(a.fat.GetUsedTotal(), used);
    EXPECT_EQ(b.fat.GetUsedTotal(), used);
    EXPECT_EQ(b.fat.GetFreeTotal(), n - 2 - used);
    u32 badSeen = 0;
    for (u32 c = b.fat.GetNextBadCluster(2); c != FAT_NONE; c = b.fat.GetNextBadCluster(c + 1)) ++badSeen;
    EXPECT_EQ(badSeen, bad);
    // Both write the same bytes, and they hold the reference values.
    ASSERT_EQ(a.fat.WriteEntireFat(&a.io, type, 0, 0), ZK_OK);
    ASSERT_EQ(b.fat.WriteEntireFat(&b.io, type, 0, 0), ZK_OK);
    EXPECT_EQ(a.io.bytes, b.io.bytes);
    // As large as the whole image, so the spare sectors must still be zero too.
    std::vector<u8> expect(a.io.bytes.size(), 0);
    for (u32 i = 0; i < n; ++i) Put(expect, 0, type, i, ref[i]);
    EXPECT_EQ(a.io.bytes, expect) << Width(type);
    // And a reload gives the same FAT.
    FAT_BLOCKS c(type, n);
    ASSERT_EQ(c.ReadFat(&a.io, 0), ZK_OK);
    for (u32 i = 0; i < n; ++i) ASSERT_EQ(c.GetNextCluster(i), Expected(type, ref[i]));
  }
}

TEST(FatBlocks, PrevClusterMatchesReference) {
  const u32 n = 6000;
  std::vector<u32> v(n, 0);
  v[0] = 0x0FFFFFF8;
  v[1] = 0x0FFFFFFF;
  std::mt19937 rng(7);
  std::vector<u32> perm;
  for (u32 c = 2; c < n; ++c) perm.push_back(c);
  std::shuffle(perm.begin(), perm.end(), rng);
  // Chains of random clusters, in random order: every link points somewhere else.
  for (size_t i = 0; i + 1 < 3000; ++i) v[perm[i]] = (i % 50 == 49) ? 0x0FFFFFFF : perm[i + 1];
  // The loop ends a chain at every fiftieth position but stops before 2999, which is a fiftieth
  // too and is closed here. That makes 3000 / 50 = 60 chains.
  v[perm[2999]] = 0x0FFFFFFF;
  for (bool runs : {false, true}) {
    Loaded l(FAT_TYPE_32, n, runs, v);
    // The shuffled clusters are distinct, so each has at most one predecessor and the map
    // overwrites none.
    std::map<u32, u32> prev;
    for (u32 c = 2; c < n; ++c)
      if (v[c] >= 2 && v[c] < n) prev[v[c]] = c;
    for (u32 c = 2; c < n; ++c) {
      u32 want = prev.count(c) ? prev[c] : 0;
      ASSERT_EQ(l.fat.GetPrevCluster(c), want) << c;
    }
    EXPECT_EQ(l.fat.GetChainCount(), 60u);
  }
}

TEST(FatBlocks, ReservedClustersAreNotFree) {
  FAT_BLOCKS f(FAT_TYPE_16, 1000);
  ASSERT_EQ(f.MakeEmpty(false), ZK_OK);
  f.SetNextCluster(2, 0x0FFFFFFF);
  f.ReserveClusters(3, 9);
  EXPECT_EQ(f.GetNextFreeCluster(2), 10u);
  EXPECT_EQ(f.GetNextFreeCluster(5), 10u);
  EXPECT_EQ(f.CountReservedClusters(2, 999), 7u);
  // Clusters 2 to 999 are 998 in number; one is used and seven are reserved, which leaves 990.
  EXPECT_EQ(f.CountFreeClusters(2, 999), 998u - 1 - 7);
  EXPECT_EQ(f.CountFreeClusters(2, 5000), 998u - 1 - 7);   // clamped to the last entry
  EXPECT_EQ(f.CountFreeClusters(9, 3), 0u);
  f.ReserveClusters(9, 3);   // backwards: ignored
  f.FreeReservedClusters(3, 9);
  EXPECT_EQ(f.GetNextFreeCluster(2), 3u);
  f.ReserveClusters(3, 999);
  EXPECT_EQ(f.GetNextFreeCluster(2), FAT_NONE);
}

TEST(FatBlocks, AddAndRemoveEntries) {
  for (bool runs : {false, true}) {
    std::vector<u32> v(1500, 0);
    v[0] = 0x0FFFFFF8;
    v[1] = 0x0FFFFFFF;
    for (u32 c = 1100; c < 1499; ++c) v[c] = c + 1;
    v[1499] = 0x0FFFFFFF;
    Loaded l(FAT_TYPE_32, 1500, runs, v);
    ASSERT_EQ(l.fat.AddEntries(2000), ZK_OK);
    EXPECT_EQ(l.fat.GetEntryCount(), 3500u);
    // Block 1 was short, with 1500 - 1024 = 476 entries, and must be filled up to 1024 before
    // further blocks follow.
    EXPECT_EQ(Block(l.fat, 1)->entries, 1024u);
    EXPECT_EQ(Block(l.fat, 3)->entries, 3500u - 3072u);
    EXPECT_EQ(l.fat.GetNextCluster(1499), 0xFFFFFFFFu);
    EXPECT_EQ(l.fat.GetNextCluster(1600), 0u);
    EXPECT_EQ(l.fat.GetNextFreeCluster(1500), 1500u);
    EXPECT_EQ(l.fat.GetFreeTotal(), 3498u - 400u);
    l.fat.SetNextCluster(3400, 0x0FFFFFFF);
    EXPECT_EQ(l.fat.GetNextCluster(3400), 0xFFFFFFFFu);
    // Removing 2300 entries cuts inside block 1 and drops the used entry 3400 with the later
    // blocks, so the used total must fall to clusters 1100 to 1199.
    l.fat.RemoveEntries(3500 - 1200);
    EXPECT_EQ(l.fat.GetEntryCount(), 1200u);
    // Entries that stay are not edited: 1199 keeps its link although 1200 is gone.
    EXPECT_EQ(l.fat.GetNextCluster(1199), 1200u);
    EXPECT_EQ(l.fat.GetNextCluster(1200), 0u);   // beyond the FAT now
    EXPECT_EQ(l.fat.GetUsedTotal(), 100u);
    EXPECT_EQ(l.fat.GetHighestNonEmptyBlock(), 1u);
    // Sized exactly, 1200 / 128 rounded up to 10 sectors, so a write beyond the shortened table
    // would fail with 56.
    MemIo out(FatSectorsFor(FAT_TYPE_32, 1200));
    ASSERT_EQ(l.fat.WriteEntireFat(&out, FAT_TYPE_32, 0, 0), ZK_OK);
  }
}

TEST(FatBlocks, MapModeAndUsedBitmapCopy) {
  CLUSTER_MAP_BLOCKS map(2000);
  ASSERT_EQ(map.MakeEmpty(true), ZK_OK);
  EXPECT_TRUE(map.IsMapMode());
  map.SetNextCluster(100, 1500);
  EXPECT_EQ(map.GetNextCluster(100), 1500u);
  EXPECT_EQ(map.GetPrevCluster(1500), 100u);   // found although 1500 is not "used"
  USAGE_BITMAP small, big;
  ASSERT_EQ(small.Create(100, false), ZK_OK);
  // Starts with its bits set, so the clear bits 101 and 0 prove that the copy clears as well as
  // sets.
  ASSERT_EQ(big.Create(4000, true), ZK_OK);
  EXPECT_EQ(map.CopyUsedClustBmp(&small), ZK_BAD_PARAMETER);
  ASSERT_EQ(map.CopyUsedClustBmp(&big), ZK_OK);
  EXPECT_TRUE(big.IsSet(100));
  EXPECT_FALSE(big.IsSet(101));
  EXPECT_FALSE(big.IsSet(0));
  EXPECT_TRUE(big.IsSet(2500));   // beyond the source: untouched
}

TEST(FatBlocks, CheckBlockFindsBrokenFacts) {
  std::vector<u32> v(2100, 0);
  for (u32 c = 1030; c < 1500; ++c) v[c] = c + 1;
  v[1500] = 0x0FFFFFFF;
  v[5] = 0x0FFFFFFF;
  for (bool runs : {false, true}) {
    Loaded l(FAT_TYPE_32, 2100, runs, v);
    for (u32 b = 0; b < 3; ++b) EXPECT_EQ(l.fat.CheckBlock(b, nullptr), ZK_OK) << b;
    EXPECT_EQ(l.fat.CheckStructure(), 0u);
    u8 summary[26];
    ASSERT_EQ(l.fat.CheckBlock(1, summary), ZK_OK);
    u16 entries;
    std::memcpy(&entries, summary + 6, 2);
    EXPECT_EQ(entries, 1024u);
    // 2100 entries make blocks 0 to 2, so block 3 does not exist.
    EXPECT_EQ(l.fat.CheckBlock(3, nullptr), 8000u);
    // A free count that disagrees with the entries is found.
    BLOCK_DESCRIPTOR* d = Block(l.fat, 1);
    // The stored count is changed directly while the entries stay as they were, so only a recount
    // can reveal it.
    reinterpret_cast<FAT_BLOCK_FACTS*>(d->derived.bytes)->freeEntries += 1;
    // CheckBlock's code depends on the form of the block, whereas CheckStructure returns 7 for
    // both.
    EXPECT_EQ(l.fat.CheckBlock(1, nullptr), runs ? 8007u : 8005u);
    EXPECT_EQ(l.fat.CheckStructure(), 7u);
  }
}

TEST(FatBlocks, ReadFailureIsReturned) {
  MemIo io(2);   // far too small for the FAT
  FAT_BLOCKS f(FAT_TYPE_16, 5000);
  // 5000 two-byte entries need 20 sectors, so a read must run past the two that exist. The I/O
  // object's own code has to come through, and the table must not count as loaded.
  EXPECT_EQ(f.ReadFat(&io, 0), 56u);
  EXPECT_FALSE(f.IsLoaded());
  EXPECT_EQ(f.ReadFat(nullptr, 0), ZK_BAD_PARAMETER);
}

namespace {

// Loading finds the same chain heads, used entries and predecessors as a plain
// reading of the values, whatever the block shapes: whole blocks inside one chain,
// chains that cross or end on block borders, the last block, bad and free entries.
TEST(FatBlocks, LoadedBitmapsMatchTheValues) {
  for (u16 type : {FAT_TYPE_16, FAT_TYPE_32}) {
    for (bool runLists : {false, true}) {
      SCOPED_TRACE(testing::Message() << Width(type) << (runLists ? " runs" : " arrays"));
      const u32 n = 5 * FAT_ENTRIES_PER_BLOCK + 300;
      const u32 mask = type == FAT_TYPE_16 ? 0xFFFF : 0x0FFFFFFF;
      std::vector<u32> ref(n, 0);
      ref[0] = mask & 0x0FFFFFF8;
      ref[1] = mask;
      auto chain = [&](u32 first, u32 last) {
        for (u32 c = first; c < last; ++c) ref[c] = c + 1;
        ref[last] = mask;
      };
      chain(2, 3 * FAT_ENTRIES_PER_BLOCK + 5);                  // fills blocks 1 and 2
      chain(3 * FAT_ENTRIES_PER_BLOCK + 6, 4 * FAT_ENTRIES_PER_BLOCK - 1);  // ends on a border
      // This chain starts right behind the end of the one before, so its first cluster must be a
      // head although its neighbour is used.
      chain(4 * FAT_ENTRIES_PER_BLOCK, 4 * FAT_ENTRIES_PER_BLOCK + 10);
      ref[4 * FAT_ENTRIES_PER_BLOCK + 20] = mask & 0x0FFFFFF7;  // bad
      chain(5 * FAT_ENTRIES_PER_BLOCK, n - 1);                   // the last, short block
      Loaded l(type, n, runLists, ref);
      std::vector<bool> linked(n, false);
      // Starts at 2 because entries 0 and 1 are not links.
      for (u32 e = 2; e < n; ++e)
        if (ref[e] >= 2 && ref[e] < n) linked[ref[e]] = true;
      u32 used = 0;
      for (u32 c = 2; c < n; ++c) {
        bool bad = ref[c] == (mask & 0x0FFFFFF7);
        ASSERT_EQ(l.fat.IsUsed(c), ref[c] != 0) << c;
        ASSERT_EQ(l.fat.IsChainHead(c), ref[c] != 0 && !bad && !linked[c]) << c;
        if (ref[c]) ++used;
      }
      EXPECT_EQ(l.fat.GetUsedTotal(), used);
      EXPECT_EQ(l.fat.GetChainCount(), 4u);
      // The predecessor is the last entry of the block before, so the search has to cross a block
      // border.
      EXPECT_EQ(l.fat.GetPrevCluster(2 * FAT_ENTRIES_PER_BLOCK), 2 * FAT_ENTRIES_PER_BLOCK - 1);
      EXPECT_EQ(l.fat.GetLastUsedCluster(), n - 1);
      EXPECT_EQ(l.fat.CheckStructure(), 0u);
    }
  }
}

}  // namespace
