// Extent copy lists: the pool, the two passes, and reads and writes that go
// through a redirection area.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "engine/disk/LogIO.h"
#include "engine/disk/PI.h"
#include "fs/netware/ExtentCopyList.h"
#include "fs/netware/RedirectionArea.h"
#include "nw_Gen.h"

using namespace zktest;

namespace {

// Both values are written out again as literals in Disk, in the partition line and in the NwMake
// request, so a change here needs the same change there.
constexpr u32 kStart = 2048;
constexpr u32 kId = 4369;

// Returns the image path, or an empty string as soon as one step fails, which the caller must
// check. The text in more lands just before the closing brace of the request, so it is either
// empty or begins with a comma.
std::string Disk(const TempDir& dir, const std::string& more) {
  const std::string image = dir.File("d.img");
  if (!MakeImage(image, 16u << 20, "label: dos\n2048,16384,65\n")) return "";
  if (!MarkPreferenceSector(image)) return "";
  if (!NwMake(image, "{\"start\":2048,\"sects\":16384,\"id\":4369,\"area\":248" + more + "}"))
    return "";
  return image;
}

std::string Sector(char c) { return std::string(512, c); }

}  // namespace

// One buffer plus the reserve is 65536 + 10240 = 75776. Half of the first budget is 75775, one
// byte short, so no node is made. The second affords one buffer, cut into 65536 / 4096 = 16 nodes.
// Half of the third less the reserve is 3 * 65536 + 500: three buffers, 48 nodes, and 500 bytes
// that make no node.
TEST(NwExtents, SetupBuffersNeedsHalfTheBudgetAboveOneBufferAndItsReserve) {
  struct Row {
    u32 budget;
    ZKSTATUS rc;
    u32 nodes;
  } rows[] = {{2 * 75776 - 2, ZK_NO_MEMORY, 0}, {2 * 75776, ZK_OK, 16},
              {2 * (10240 + 3 * 65536) + 1000, ZK_OK, 48}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.budget);
    SetExtentCopyBudget(r.budget);
    REDIRECTED_COPY_LIST list;
    EXPECT_EQ(list.SetupBuffers(65536, 10240, 4096), r.rc);
    EXPECT_EQ(list.nodeCount, r.nodes);
    u32 ready = 0;
    while (EXTENT_NODE* n = list.TakeReady()) {
      EXPECT_EQ(n->capacity, 4096u);
      ++ready;
    }
    EXPECT_EQ(ready, r.nodes);
  }
  // The budget is set outside the list, so without this the last row's value would stay in force
  // for later tests.
  SetExtentCopyBudget(0);
}

TEST(NwExtents, PoolAndLists) {
  EXTENT_COPY_LIST list;
  ASSERT_EQ(list.MakePool(2), ZK_OK);
  u8 a[1024], b[1024], c[1024];
  EXPECT_EQ(list.AddBuffer(a, sizeof a), 1u);
  EXPECT_EQ(list.AddBuffer(b, sizeof b), 1u);
  EXPECT_EQ(list.AddBuffer(c, sizeof c), 0u);   // no free node left
  EXTENT_NODE* n = list.TakeReady();
  ASSERT_NE(n, nullptr);
  EXPECT_EQ(n->next, nullptr);
  n->source = 100;
  n->target = 300;
  n->count = 2;
  list.Activate(n);
  EXPECT_EQ(list.CountActive(), 1u);
  // A node covers source up to, but not including, source + count: with 100 and 2, sector 101
  // matches and 102 does not.
  EXPECT_EQ(list.FindBySource(101), n);
  EXPECT_EQ(list.FindBySource(102), nullptr);
  EXPECT_EQ(list.FindByTarget(300), n);
  list.Recycle();
  EXPECT_EQ(list.CountActive(), 0u);
  EXPECT_EQ(n->source + n->target + n->count, 0u);
  // Two nodes are ready at this point: the one that was never taken, and the one Recycle brought
  // back from the active list.
  EXPECT_NE(list.TakeReady(), nullptr);
  EXPECT_NE(list.TakeReady(), nullptr);
  EXPECT_EQ(list.TakeReady(), nullptr);
}

// Source 0: written but not read; target 0: read but not written. The passes go
// in sector order whatever order the nodes were queued in.
TEST(NwExtents, NodesWithoutSourceOrTarget) {
  TempDir dir;
  const std::string image = Disk(dir, "");
  ASSERT_FALSE(image.empty());
  ASSERT_TRUE(WriteSectors(image, kStart + 5000, Sector('A') + Sector('B')));
  ASSERT_TRUE(WriteSectors(image, kStart + 6000, Sector('C')));
  NwEngine engine(dir, image);
  PART_INFO* pi = engine.At(kStart);
  ASSERT_NE(pi, nullptr);
  u32 h = 0;
  ASSERT_EQ(zkLogOpen(pi, &h), ZK_OK);
  EXTENT_COPY_LIST list;
  list.sort = 1;
  ASSERT_EQ(list.MakePool(3), ZK_OK);
  std::vector<u8> b1(1024), b2(512), b3(512, 'Z');
  list.AddBuffer(b1.data(), 1024);
  list.AddBuffer(b2.data(), 512);
  list.AddBuffer(b3.data(), 512);
  // Nodes come back last in, first out: b3, b2, then b1. The checks on b2 and b3 below rest on
  // that order.
  EXTENT_NODE* write = list.TakeReady();   // b3: written only
  *write = {nullptr, 0, 7000, 1, write->buffer, write->capacity, 0};
  EXTENT_NODE* read = list.TakeReady();    // b2: read only
  *read = {nullptr, 6000, 0, 1, read->buffer, read->capacity, 0};
  EXTENT_NODE* both = list.TakeReady();    // b1
  *both = {nullptr, 5000, 8000, 2, both->buffer, both->capacity, 0};
  list.Activate(write);
  list.Activate(read);
  list.Activate(both);
  ASSERT_EQ(list.ReadAll(h), ZK_OK);
  // Sorted by source: the write-only node first, then 5000 and 6000.
  EXPECT_EQ(list.active, write);
  EXPECT_EQ(list.active->next->source, 5000u);
  EXPECT_EQ(list.active->next->next->source, 6000u);
  // A pass leaves -1 on a node it skips, so result speaks for the latest pass only: the read after
  // ReadAll, the write after WriteAll.
  EXPECT_EQ(write->result, -1);            // never read
  EXPECT_EQ(b2[0], 'C');
  EXPECT_EQ(b3[0], 'Z');
  ASSERT_EQ(list.WriteAll(h), ZK_OK);
  EXPECT_EQ(read->result, -1);             // never written
  EXPECT_EQ(zkLogClose(h), ZK_OK);
  EXPECT_EQ(ReadSectors(image, kStart + 7000, 1), Sector('Z'));
  EXPECT_EQ(ReadSectors(image, kStart + 8000, 2), Sector('A') + Sector('B'));
}

// An extent that starts inside a redirected home block takes the rest of that
// block from its spare and the sectors after it from their places; written
// through the target area, the redirected part goes to the spare.
TEST(NwExtents, ExtentsThroughRedirectedHomes) {
  TempDir dir;
  const std::string image = Disk(dir, ",\"redirect\":{\"23\":800}");
  ASSERT_FALSE(image.empty());
  const u32 home = 248 + 800;
  ASSERT_TRUE(WriteSectors(image, kStart + home + 8, Sector('N') + Sector('M')));
  NwEngine engine(dir, image);
  PART_INFO* pi = engine.At(kStart);
  ASSERT_NE(pi, nullptr);
  REDIRECTION_AREA area(pi, 0u);
  ASSERT_EQ(area.Load(), ZK_OK);
  u32 h = 0;
  ASSERT_EQ(zkLogOpen(pi, &h), ZK_OK);
  {
    REDIRECTED_COPY_LIST list;
    ASSERT_EQ(list.SetSourceArea(&area), ZK_OK);
    ASSERT_EQ(list.MakePool(1), ZK_OK);
    std::vector<u8> buf(7 * 512);
    list.AddBuffer(buf.data(), buf.size());
    EXTENT_NODE* n = list.TakeReady();
    // Spare block 23 starts at sector 23 * 8 = 184 and stands in for the eight sectors from home.
    // Starting 3 sectors in, the read takes 5 from the spare (187 to 191) and the last 2 from home
    // + 8.
    n->source = home + 3;
    n->target = 0;
    n->count = 7;
    list.Activate(n);
    ASSERT_EQ(list.ReadAll(h), ZK_OK);
    const std::string got(reinterpret_cast<char*>(buf.data()), buf.size());
    const std::string spare = ReadSectors(image, kStart + 23 * 8 + 3, 5);
    EXPECT_EQ(got.substr(0, 5 * 512), spare);
    EXPECT_EQ(got.substr(5 * 512), Sector('N') + Sector('M'));
    EXPECT_NE(spare, ReadSectors(image, kStart + home + 3, 5));   // the home holds other bytes
  }
  {
    REDIRECTED_COPY_LIST list;
    ASSERT_EQ(list.SetTargetArea(&area), ZK_OK);
    ASSERT_EQ(list.MakePool(1), ZK_OK);
    std::vector<u8> buf(4 * 512, 'W');
    list.AddBuffer(buf.data(), buf.size());
    EXTENT_NODE* n = list.TakeReady();
    // Only the target is set, so this node is written without a read. Of its 4 sectors from home +
    // 6, the first 2 belong to the redirected block and go to the spare; the other 2 land at home
    // + 8.
    n->target = home + 6;
    n->count = 4;
    list.Activate(n);
    ASSERT_EQ(list.WriteAll(h), ZK_OK);
  }
  EXPECT_EQ(zkLogClose(h), ZK_OK);
  EXPECT_EQ(ReadSectors(image, kStart + 23 * 8 + 6, 2), Sector('W') + Sector('W'));
  EXPECT_EQ(ReadSectors(image, kStart + home + 8, 2), Sector('W') + Sector('W'));
  EXPECT_EQ(NwBlock(image, kStart, home, kId, 800, 8), "home");   // untouched
}
