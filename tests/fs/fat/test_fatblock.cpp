// Block tables and the block store.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <random>
#include <vector>

#include "fs/fat/FatBlock.h"
#include "fs/fat/FatStore.h"

namespace {

// Checks the table that keeps block descriptors sorted by number, and the store that spreads
// blocks over several such tables and keeps their data in shared chunks. Table tests use
// descriptors whose size equals their number, so a descriptor can still be recognised after it is
// renumbered. Store tests set the default data size before the first add, then pass 16-word blocks
// and read them back through the descriptor or by copy. The last test runs random operations on a
// store and a std::map side by side and compares them after each step.
BLOCK_DESCRIPTOR Desc(u32 n) {
  BLOCK_DESCRIPTOR d;
  std::memset(&d, 0, sizeof d);
  d.blockNumber = n;
  d.size = static_cast<u16>(n);
  return d;
}

// Reads entries by position, not by look-up, so the comparison shows the stored order itself.
std::vector<u32> Order(const BLOCK_TABLE& t) {
  std::vector<u32> v;
  for (u32 i = 0; i < t.GetUsed(); ++i) v.push_back(t.At(i)->blockNumber);
  return v;
}

// 16 words of data whose first word is the block number (never all zero).
struct Data {
  u32 w[16];
  explicit Data(u32 n, u32 fill = 0) {
    for (u32 i = 0; i < 16; ++i) w[i] = fill;
    // Adding 1 keeps block 0 from being all zero, since the store keeps no data for such blocks.
    // Block 3 therefore reads back 4 in its first word.
    w[0] = n + 1;
  }
};

}  // namespace

TEST(BlockTable, AscendingAppendsAndLowerInsertsAtFront) {
  BLOCK_TABLE t(10);
  for (u32 n : {5u, 9u, 12u}) {
    BLOCK_DESCRIPTOR d = Desc(n);
    ASSERT_EQ(t.AddEntry(&d), ZK_OK);
    EXPECT_EQ(t.GetCursor(), t.GetUsed() - 1);   // appended
  }
  BLOCK_DESCRIPTOR d = Desc(2);
  ASSERT_EQ(t.AddEntry(&d), ZK_OK);
  EXPECT_EQ(t.GetLowest(), 2u);
  EXPECT_EQ(t.GetHighest(), 12u);
  // After an insert the cursor rests on the new entry, here at the front.
  EXPECT_EQ(t.GetCursor(), 0u);
  EXPECT_EQ(Order(t), (std::vector<u32>{2, 5, 9, 12}));
  d = Desc(7);
  ASSERT_EQ(t.AddEntry(&d), ZK_OK);
  EXPECT_EQ(Order(t), (std::vector<u32>{2, 5, 7, 9, 12}));
  // A duplicate is refused without using a slot: five of the ten entries stay used and five stay
  // free.
  d = Desc(9);
  EXPECT_EQ(t.AddEntry(&d), ZK_EXISTS);
  EXPECT_EQ(t.GetUsed(), 5u);
  EXPECT_EQ(t.GetFree(), 5u);
  BLOCK_DESCRIPTOR* hit = nullptr;
  for (u32 n : {2u, 5u, 7u, 9u, 12u}) {
    ASSERT_EQ(t.Lookup(n, &hit), ZK_OK) << n;
    EXPECT_EQ(hit->blockNumber, n);
    EXPECT_EQ(hit->size, n);
  }
  // These numbers lie below the lowest entry (0), in gaps between entries (3 and 8) and above the
  // highest (13 and the largest u32), so both the bounds and the search inside them are exercised.
  for (u32 n : {0u, 3u, 8u, 13u, 0xFFFFFFFFu}) EXPECT_EQ(t.Lookup(n, &hit), ZK_BLOCK_NOT_FOUND) << n;
  EXPECT_EQ(t.Lookup(2, nullptr), ZK_BAD_PARAMETER);
}

TEST(BlockTable, FullTableRefuses) {
  BLOCK_TABLE t(3);
  for (u32 n = 0; n < 3; ++n) {
    BLOCK_DESCRIPTOR d = Desc(n);
    ASSERT_EQ(t.AddEntry(&d), ZK_OK);
  }
  BLOCK_DESCRIPTOR d = Desc(3);
  // Block 3 would simply be appended, so the refusal comes from the capacity of 3 and not from the
  // order.
  EXPECT_EQ(t.AddEntry(&d), ZK_BLK_TABLE_FULL);
  EXPECT_EQ(t.AddEntry(nullptr), ZK_BAD_PARAMETER);
}

TEST(BlockTable, RenumberKeepsOrder) {
  BLOCK_TABLE t(10);
  for (u32 n : {2u, 5u, 7u}) {
    BLOCK_DESCRIPTOR d = Desc(n);
    ASSERT_EQ(t.AddEntry(&d), ZK_OK);
  }
  // Moving the last entry into the middle must also lower the upper bound, from 7 to 5.
  ASSERT_EQ(t.ChangeBlockNumber(7, 3), ZK_OK);
  EXPECT_EQ(Order(t), (std::vector<u32>{2, 3, 5}));
  EXPECT_EQ(t.GetHighest(), 5u);
  // Here the first entry becomes the last, so both bounds change: the lowest rises to 3 and the
  // highest to 40.
  ASSERT_EQ(t.ChangeBlockNumber(2, 40), ZK_OK);
  EXPECT_EQ(Order(t), (std::vector<u32>{3, 5, 40}));
  EXPECT_EQ(t.GetLowest(), 3u);
  EXPECT_EQ(t.GetHighest(), 40u);
  BLOCK_DESCRIPTOR* hit = nullptr;
  ASSERT_EQ(t.Lookup(40, &hit), ZK_OK);
  EXPECT_EQ(hit->size, 2u);   // the descriptor moved with its new number
  EXPECT_EQ(t.ChangeBlockNumber(99, 1), ZK_BLOCK_NOT_FOUND);
}

TEST(BlockTable, DeletingTheOnlyEntryEmptiesBounds) {
  BLOCK_TABLE t(4);
  BLOCK_DESCRIPTOR d = Desc(6);
  ASSERT_EQ(t.AddEntry(&d), ZK_OK);
  EXPECT_EQ(t.DeleteEntry(5), ZK_BLOCK_NOT_FOUND);
  ASSERT_EQ(t.DeleteEntry(6), ZK_OK);
  EXPECT_EQ(t.GetUsed(), 0u);
  // An empty table has its lowest bound above its highest, so no block number can fall between
  // them.
  EXPECT_EQ(t.GetLowest(), 0xFFFFFFFFu);
  EXPECT_EQ(t.GetHighest(), 0u);
  BLOCK_DESCRIPTOR* hit = nullptr;
  EXPECT_EQ(t.Lookup(6, &hit), ZK_BLOCK_NOT_FOUND);
}

TEST(BlockStore, SecondTableAfterThousandBlocks) {
  // The limit of 16 given here is no hard cap for AddBlock: adding block 1000 raises it to at
  // least 1001. Renumbering does not raise it.
  BLOCK_STORE s(16);
  s.SetDefaultDataSize(sizeof(Data::w));
  for (u32 n = 0; n < 1001; ++n) {
    Data d(n);
    u32 copied = 0;
    ASSERT_EQ(s.AddBlock(n, d.w, 7, 16, 0, &copied), ZK_OK) << n;
    EXPECT_EQ(copied, 1u);
  }
  EXPECT_EQ(s.GetTableCount(), 2u);
  EXPECT_EQ(s.GetBlockCount(), 1001u);
  EXPECT_GE(s.GetBlockNumberLimit(), 1001u);
  BLOCK_DESCRIPTOR* d = nullptr;
  ASSERT_EQ(s.FindBlock(1000, &d), ZK_OK);
  // The table cursor follows the last look-up: block 1000 lies in the second table, block 3 in the
  // first.
  EXPECT_EQ(s.GetTableCursor(), 1u);
  ASSERT_EQ(s.FindBlock(3, &d), ZK_OK);
  EXPECT_EQ(s.GetTableCursor(), 0u);
  EXPECT_EQ(static_cast<u32*>(d->data)[0], 4u);
  EXPECT_EQ(d->kind, 7u);
  EXPECT_EQ(d->flags & BLK_CHANGED, BLK_CHANGED);
  // 64-byte blocks share 64 KB chunks.
  EXPECT_EQ(s.GetChunkCount(), (1001u * 64 + 65535) / 65536);
  EXPECT_EQ(s.FirstBlockNumber(), 0u);
  EXPECT_EQ(s.LastBlockNumber(), 1000u);
  EXPECT_EQ(s.NextBlockNumber(1000), BLOCK_NONE);
  EXPECT_EQ(s.PrevBlockNumber(1000), 999u);
}

TEST(BlockStore, ExistingNumberLeavesStoreUnchanged) {
  BLOCK_STORE s(8);
  s.SetDefaultDataSize(sizeof(Data::w));
  Data a(1, 0x11);
  ASSERT_EQ(s.AddBlock(1, a.w, 0, 16, 0, nullptr), ZK_OK);
  Data b(1, 0x22);
  EXPECT_EQ(s.AddBlock(1, b.w, 0, 16, 0, nullptr), ZK_EXISTS);
  EXPECT_EQ(s.GetBlockCount(), 1u);
  u32 out[16];
  ASSERT_EQ(s.GetBlockData(1, out, sizeof out), ZK_OK);
  // Word 5 carries the fill and tells the two blocks apart. Word 0 would not, because it is 2 in
  // both.
  EXPECT_EQ(out[5], 0x11u);
}

TEST(BlockStore, AllZeroBlockTakesNoPoolSpace) {
  BLOCK_STORE s(8);
  s.SetDefaultDataSize(64);
  u32 zero[16] = {};
  // The odd starting value shows that the call really writes 0 to the counter.
  u32 copied = 9;
  ASSERT_EQ(s.AddBlock(4, zero, 0, 16, ADD_LOADED, &copied), ZK_OK);
  EXPECT_EQ(copied, 0u);
  EXPECT_EQ(s.GetChunkCount(), 0u);
  BLOCK_DESCRIPTOR* d = nullptr;
  ASSERT_EQ(s.FindBlock(4, &d), ZK_OK);
  EXPECT_EQ(d->flags, BLK_ALL_ZERO);   // loaded: not marked changed
  EXPECT_EQ(d->size, 0u);
  // The buffer is larger than the 64-byte default and is filled with a non-zero byte first, so
  // each zero read back was written by GetBlockData.
  u8 out[100];
  std::memset(out, 0xAB, sizeof out);
  ASSERT_EQ(s.GetBlockData(4, out, sizeof out), ZK_OK);
  for (u8 c : out) ASSERT_EQ(c, 0);
}

TEST(BlockStore, GetDataZeroFillsPastThePackedSize) {
  BLOCK_STORE s(4);
  s.SetDefaultDataSize(64);
  Data a(0, 0x7);
  ASSERT_EQ(s.AddBlock(0, a.w, 0, 16, 0, nullptr), ZK_OK);
  u8 out[80];
  std::memset(out, 0xCD, sizeof out);
  ASSERT_EQ(s.GetBlockData(0, out, sizeof out), ZK_OK);
  EXPECT_EQ(std::memcmp(out, a.w, 64), 0);
  // The last 16 bytes lie past the 64 stored ones and must be cleared, not left at 0xCD.
  for (u32 i = 64; i < 80; ++i) EXPECT_EQ(out[i], 0) << i;
  EXPECT_EQ(s.GetBlockData(1, out, sizeof out), ZK_BLOCK_NOT_FOUND);
  EXPECT_EQ(s.GetBlockData(0, nullptr, 8), ZK_BAD_PARAMETER);
}

TEST(BlockStore, RenumberRules) {
  BLOCK_STORE s(10);
  s.SetDefaultDataSize(64);
  for (u32 n : {2u, 5u, 7u}) {
    // ADD_LOADED leaves BLK_CHANGED clear, so a flag seen later must come from the renumbering.
    Data d(n);
    ASSERT_EQ(s.AddBlock(n, d.w, 0, 16, ADD_LOADED, nullptr), ZK_OK);
  }
  // With a limit of 10 the highest valid number is 9, so 10 is refused even though no block has
  // it.
  EXPECT_EQ(s.ChangeBlockNumber(7, 10, false), ZK_STATUS_4003);
  EXPECT_EQ(s.ChangeBlockNumber(7, 5, false), ZK_EXISTS);
  EXPECT_EQ(s.ChangeBlockNumber(8, 3, false), ZK_BLOCK_NOT_FOUND);
  ASSERT_EQ(s.ChangeBlockNumber(7, 3, false), ZK_OK);
  BLOCK_DESCRIPTOR* d = nullptr;
  EXPECT_EQ(s.FindBlock(7, &d), ZK_BLOCK_NOT_FOUND);
  ASSERT_EQ(s.FindBlock(3, &d), ZK_OK);
  EXPECT_EQ(static_cast<u32*>(d->data)[0], 8u);
  EXPECT_TRUE(d->flags & BLK_CHANGED);
  // Passing true as the last argument renumbers without marking the block changed, unlike the call
  // with false above.
  ASSERT_EQ(s.ChangeBlockNumber(5, 6, true), ZK_OK);
  ASSERT_EQ(s.FindBlock(6, &d), ZK_OK);
  EXPECT_FALSE(d->flags & BLK_CHANGED);
  // Block 5 is now 6, so the walk from 3 has to reach the new number.
  EXPECT_EQ(s.NextBlockNumber(3), 6u);
  std::vector<u32> order;
  BLOCK_TABLE* t = s.GetTable(0);
  for (u32 i = 0; i < t->GetUsed(); ++i) order.push_back(t->At(i)->blockNumber);
  EXPECT_EQ(order, (std::vector<u32>{2, 3, 6}));
}

TEST(BlockStore, ClearKeepsLimitAndEmpties) {
  BLOCK_STORE s(20);
  s.SetDefaultDataSize(64);
  for (u32 n = 0; n < 5; ++n) {
    Data d(n);
    ASSERT_EQ(s.AddBlock(n, d.w, 0, 16, 0, nullptr), ZK_OK);
  }
  s.Clear();
  EXPECT_EQ(s.GetBlockCount(), 0u);
  EXPECT_EQ(s.GetChunkCount(), 0u);
  EXPECT_EQ(s.GetBlockNumberLimit(), 20u);
  EXPECT_EQ(s.FirstBlockNumber(), BLOCK_NONE);
  BLOCK_DESCRIPTOR* d = nullptr;
  EXPECT_EQ(s.FindBlock(0, &d), ZK_BLOCK_NOT_FOUND);
  // A cleared store must accept blocks again, including a number it held before.
  Data again(0);
  EXPECT_EQ(s.AddBlock(0, again.w, 0, 16, 0, nullptr), ZK_OK);
}

// Random adds, look-ups, deletes and renumbers against a reference map.
TEST(BlockStore, RandomOperationsMatchReference) {
  // The numbers drawn stay below 3000, so the limit of 4000 is never the reason for a refusal.
  BLOCK_STORE s(4000);
  s.SetDefaultDataSize(64);
  std::map<u32, u32> ref;   // block number -> first word
  // The fixed seed makes each run repeat the same sequence, so a failing step can be reproduced.
  std::mt19937 rng(1234);
  for (int step = 0; step < 20000; ++step) {
    u32 n = rng() % 3000;
    switch (rng() % 4) {
      case 0: {
        // The fill is random and may be 0, but the first word is at least 1, so each block has
        // stored data that the look-up can read.
        Data d(n, rng());
        ZKSTATUS rc = s.AddBlock(n, d.w, 0, 16, 0, nullptr);
        if (ref.count(n)) {
          ASSERT_EQ(rc, ZK_EXISTS);
        } else {
          ASSERT_EQ(rc, ZK_OK);
          ref[n] = d.w[0];
        }
        break;
      }
      case 1: {
        BLOCK_DESCRIPTOR* d = nullptr;
        ZKSTATUS rc = s.FindBlock(n, &d);
        if (ref.count(n)) {
          ASSERT_EQ(rc, ZK_OK) << n;
          ASSERT_EQ(d->blockNumber, n);
          ASSERT_EQ(static_cast<u32*>(d->data)[0], ref[n]);
        } else {
          ASSERT_EQ(rc, ZK_BLOCK_NOT_FOUND);
        }
        break;
      }
      case 2: {
        ZKSTATUS rc = s.DeleteBlock(n);
        ASSERT_EQ(rc, ref.count(n) ? ZK_OK : ZK_BLOCK_NOT_FOUND);
        ref.erase(n);
        break;
      }
      default: {
        u32 to = rng() % 3000;
        ZKSTATUS rc = s.ChangeBlockNumber(n, to, false);
        // The target is tested first because the store reports ZK_EXISTS for a taken number even
        // when the source block is missing. The same answer is expected when an existing block is
        // renumbered to its own number.
        if (ref.count(to))
          ASSERT_EQ(rc, ZK_EXISTS);
        else if (!ref.count(n))
          ASSERT_EQ(rc, ZK_BLOCK_NOT_FOUND);
        else {
          ASSERT_EQ(rc, ZK_OK);
          // The first word moves along unchanged, so after a renumbering it no longer equals the
          // block number plus 1. That is why the reference keeps the word itself.
          ref[to] = ref[n];
          ref.erase(n);
        }
      }
    }
    ASSERT_EQ(s.GetBlockCount(), ref.size());
  }
  u32 expect = ref.empty() ? BLOCK_NONE : ref.begin()->first;
  EXPECT_EQ(s.FirstBlockNumber(), expect);
  // std::map iterates in ascending order, so each neighbour in it is the block that
  // NextBlockNumber must return, with BLOCK_NONE after the last.
  for (auto it = ref.begin(); it != ref.end(); ++it) {
    auto nx = std::next(it);
    EXPECT_EQ(s.NextBlockNumber(it->first), nx == ref.end() ? BLOCK_NONE : nx->first);
  }
}
