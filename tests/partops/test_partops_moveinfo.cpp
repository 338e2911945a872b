// The free room around partitions of an sfdisk-made disk: gaps between primaries,
// free space inside the extended partition, and the disk's end. Free areas are the
// engine's own records of the unused cylinders.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "support/TestSupport.h"
#include "support/disk_Engine.h"
#include "engine/disk/Disk.h"
#include "engine/disk/PI.h"
#include "partops/PartOpsServices.h"

using namespace zktest;

namespace {

constexpr u32 kCyl = 255 * 63;
constexpr u32 kDisk = 409600;   // 200 MiB

u64 End(const PART_INFO* r) { return u64{r->StartSect} + r->NumSects; }

struct Disk {
  TempDir dir;
  EngineSession* session = nullptr;
  DISK_INFO* di = nullptr;
  bool Make(const char* table) {
    const std::string image = dir.File("disk.img");
    if (!MakeImage(image, u64{kDisk} * 512, table) || !MarkPreferenceSector(image)) return false;
    SetDiskEnvironment(dir, image);
    session = new EngineSession();
    if (session->Start() != 0) return false;
    di = FindDiskInfo(0);
    return di != nullptr;
  }
  ~Disk() { delete session; }
  PART_INFO* Find(u32 start, u8 kind) const {
    for (PART_INFO* r = di->FirstPi; r; r = r->Next)
      if (r->StartSect == start && r->Kind == kind) return r;
    return nullptr;
  }
  // The free area that ends last at or before sector `before`.
  PART_INFO* FreeBefore(u32 before) const {
    PART_INFO* found = nullptr;
    for (PART_INFO* r = di->FirstPi; r; r = r->Next)
      if (r->Kind == PK_FREE && End(r) <= before) found = r;
    return found;
  }
};

MOVE_INFO Info(PART_INFO* pi) {
  MOVE_INFO m{0xDEAD, 0xDEAD, 0xDEAD};
  EXPECT_EQ(enGetMoveInfo(pi, &m), 0u);
  return m;
}

u32 RoomToGrow(const PART_INFO* pi) {
  return static_cast<u32>(std::min<u64>(pi->MaxSize - pi->NumSects, kDisk - End(pi)));
}

TEST(MoveInfo, RoomAroundPrimariesAndLogicals) {
  // p1, a gap of less than a cylinder, p2, a gap, the extended partition with two
  // logical partitions (a gap between them) and free space after them.
  Disk d;
  ASSERT_TRUE(d.Make("label: dos\n2048,20480,83\n40960,20480,83\n81920,,5\n83968,20480,83\n"
                     "143360,20480,83\n"));
  PART_INFO* p1 = d.Find(2048, PK_LINUX);
  PART_INFO* p2 = d.Find(40960, PK_LINUX);
  PART_INFO* ext = d.Find(81920, PK_EXTENDED);
  PART_INFO* l5 = d.Find(83968, PK_LINUX);
  PART_INFO* l6 = d.Find(143360, PK_LINUX);
  ASSERT_TRUE(p1 && p2 && ext && l5 && l6);
  PART_INFO* beforeExt = d.FreeBefore(81920);
  PART_INFO* betweenLogicals = d.FreeBefore(141312);
  ASSERT_TRUE(beforeExt && betweenLogicals);
  ASSERT_EQ(beforeExt->Flags & PI_LOGICAL, 0u);
  ASSERT_NE(betweenLogicals->Flags & PI_LOGICAL, 0u);

  MOVE_INFO m = Info(p2);
  EXPECT_EQ(m.Length, 20480u);
  EXPECT_EQ(m.RoomBefore, 0u);   // no whole cylinder free after p1
  EXPECT_EQ(m.RoomAfter, 81920u - 61440u);
  EXPECT_EQ(Info(p1).RoomAfter, 40960u - 22528u);

  m = Info(ext);
  EXPECT_EQ(m.RoomBefore, beforeExt->NumSects / kCyl * kCyl);
  EXPECT_GT(m.RoomBefore, 0u);
  EXPECT_EQ(m.RoomAfter, 0u);   // a logical partition comes first inside it

  // The first logical partition may take the free primary space before the
  // extended partition (the extended start moves with it).
  m = Info(l5);
  EXPECT_EQ(m.RoomBefore, beforeExt->NumSects);
  EXPECT_EQ(m.RoomAfter, RoomToGrow(l5));
  // A logical partition after free space inside the extended partition.
  m = Info(l6);
  EXPECT_EQ(m.RoomBefore, betweenLogicals->NumSects);
  EXPECT_GT(m.RoomBefore, 0u);
  EXPECT_EQ(m.RoomAfter, RoomToGrow(l6));
  EXPECT_LT(m.RoomAfter, kDisk - End(l6) + 1);
}

TEST(MoveInfo, EmptyExtendedPartition) {
  // An extended partition that holds no logical partition yet.
  Disk d;
  ASSERT_TRUE(d.Make("label: dos\n2048,20480,83\n81920,,5\n"));
  PART_INFO* ext = d.Find(81920, PK_EXTENDED);
  ASSERT_TRUE(ext);
  PART_INFO* inside = d.FreeBefore(kDisk);
  ASSERT_TRUE(inside);
  ASSERT_NE(inside->Flags & PI_LOGICAL, 0u);
  // Its start can move through its free space, keeping one cylinder.
  MOVE_INFO m = Info(ext);
  EXPECT_EQ(m.RoomAfter, End(inside) - 81920 - kCyl);
  EXPECT_EQ(m.RoomBefore, d.FreeBefore(81920)->NumSects / kCyl * kCyl);
}

}  // namespace
