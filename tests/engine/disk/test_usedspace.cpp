// Used and free space by partition kind, and labels on kinds without one.
#include <gtest/gtest.h>

#include <string>

#include "engine/disk/Disk.h"
#include "engine/disk/PI.h"
#include "engine/disk/UsedSpace.h"
#include "support/TestSupport.h"
#include "support/disk_Engine.h"

using namespace zktest;

namespace {

PART_INFO* FindPart(u32 start) {
  for (DISK_INFO* di = g_DiskList; di; di = di->Next)
    for (PART_INFO* pi = di->FirstPi; pi; pi = pi->Next)
      if (pi->StartSect == start && pi->Kind != PK_FREE && pi->Kind != PK_EPBR) return pi;
  return nullptr;
}

}  // namespace

TEST(UsedSpace, NullRecord) {
  EXPECT_EQ(zkUpdateUsedFreeSects(nullptr, 0), 4u);
  EXPECT_EQ(zkSetVolumeLabel(nullptr, "X"), 4u);
}

// A FAT partition whose free count is given is not opened: it works even when its
// boot sector has since become unreadable as FAT, which a measurement refuses.
TEST(UsedSpace, KnownFreeCountSkipsTheFileSystem) {
  TempDir dir;
  std::string img = dir.File("disk.img");
  ASSERT_TRUE(MakeImage(img, 24u << 20, "label: dos\n2048,40000,4\n"));
  ASSERT_TRUE(MkfsFat(img, 2048, 40000, "-F 16"));
  ASSERT_TRUE(MarkPreferenceSector(img));
  SetDiskEnvironment(dir, img);
  EngineSession engine;
  ASSERT_EQ(engine.Start(), ZK_OK);
  PART_INFO* pi = FindPart(2048);
  ASSERT_NE(pi, nullptr);
  ASSERT_EQ(pi->Kind, PK_FAT);
  const u32 measured = pi->FreeSects;
  EXPECT_GT(measured, 0u);
  EXPECT_EQ(zkUpdateUsedFreeSects(pi, 0), ZK_OK);
  EXPECT_EQ(pi->FreeSects, measured);
  std::string boot = ReadSectors(img, 2048, 1);
  boot[0x0D] = 0;   // sectors per cluster 0
  ASSERT_TRUE(WriteSectors(img, 2048, boot));
  EXPECT_EQ(zkUpdateUsedFreeSects(pi, 1234), ZK_OK);
  EXPECT_EQ(pi->FreeSects, 1234u);
  EXPECT_EQ(pi->UsedSects, pi->NumSects - 1234);
  EXPECT_EQ(zkUpdateUsedFreeSects(pi, 0), 102u);
}

// Swap: 8 sectors of header used; a label cannot be set. A Linux partition of no
// known file system: 101.
TEST(UsedSpace, SwapAndUnknownKinds) {
  TempDir dir;
  std::string img = dir.File("disk.img");
  ASSERT_TRUE(MakeImage(img, 60u << 20, "label: dos\n2048,100000,82\n102048,8192,83\n"));
  ASSERT_TRUE(MkSwap(img, 2048, 100000, ""));
  ASSERT_TRUE(MarkPreferenceSector(img));
  SetDiskEnvironment(dir, img);
  EngineSession engine;
  ASSERT_EQ(engine.Start(), ZK_OK);
  PART_INFO* swap = FindPart(2048);
  ASSERT_NE(swap, nullptr);
  ASSERT_EQ(swap->Kind, PK_LINUX_SWAP);
  EXPECT_EQ(zkUpdateUsedFreeSects(swap, 0), ZK_OK);
  EXPECT_EQ(swap->FreeSects, 99992u);
  EXPECT_EQ(swap->UsedSects, 8u);
  EXPECT_EQ(zkSetVolumeLabel(swap, "SWAP"), 1u);
  PART_INFO* other = FindPart(102048);
  ASSERT_NE(other, nullptr);
  if (other->Kind == PK_LINUX || other->Kind == PK_OTHER) {
    EXPECT_EQ(zkUpdateUsedFreeSects(other, 0), 101u);
  }
}

// A spanned set of three 1,000-sector members with 1,500 used sectors: used
// 1,000, 500, 0 and free 0, 500, 1,000.
TEST(UsedSpace, SpannedSetSpreadsUsage) {
  TempDir dir;
  std::string img = dir.File("disk.img");
  ASSERT_TRUE(MakeImage(img, 4u << 20, "label: dos\n2048,1000,6\n3048,1000,6\n4048,1000,6\n"));
  ASSERT_TRUE(MarkPreferenceSector(img));
  SetDiskEnvironment(dir, img);
  EngineSession engine;
  ASSERT_EQ(engine.Start(), ZK_OK);
  PART_INFO* m[3] = {FindPart(2048), FindPart(3048), FindPart(4048)};
  for (PART_INFO* p : m) ASSERT_NE(p, nullptr);
  PART_INFO saved[3];
  for (int i = 0; i < 3; ++i) saved[i] = *m[i];
  for (int i = 0; i < 3; ++i) {
    m[i]->MemberFlags |= PIM_SET_MEMBER;
    m[i]->FirstMember = m[0];
    m[i]->NextMember = i < 2 ? m[i + 1] : nullptr;
    m[i]->VolumeSects = 3000;
  }
  m[0]->Kind = PK_FAT;   // free count given: the set is not opened
  EXPECT_EQ(zkUpdateUsedFreeSects(m[0], 1500), ZK_OK);
  EXPECT_EQ(m[0]->UsedSects, 1000u);
  EXPECT_EQ(m[1]->UsedSects, 500u);
  EXPECT_EQ(m[2]->UsedSects, 0u);
  EXPECT_EQ(m[0]->FreeSects, 0u);
  EXPECT_EQ(m[1]->FreeSects, 500u);
  EXPECT_EQ(m[2]->FreeSects, 1000u);
  for (int i = 0; i < 3; ++i) {
    m[i]->MemberFlags = saved[i].MemberFlags;
    m[i]->FirstMember = saved[i].FirstMember;
    m[i]->NextMember = saved[i].NextMember;
    m[i]->VolumeSects = saved[i].VolumeSects;
    m[i]->Kind = saved[i].Kind;
  }
}
