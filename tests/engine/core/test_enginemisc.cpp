// Engine entry points over partition records: the partner marks that a partition's
// copy candidates get.
#include <gtest/gtest.h>

#include "engine/core/Engine.h"
#include "engine/disk/Disk.h"
#include "engine/disk/LegalOps.h"
#include "engine/disk/PI.h"
#include "engine/disk/PtEdit.h"
#include "support/pi_Disk.h"

using namespace zktest;

namespace {

PART_INFO* FreeAt(DISK_INFO* di, u32 start) {
  for (PART_INFO* r = di->FirstPi; r; r = r->Next)
    if (r->Kind == PK_FREE && r->StartSect == start) return r;
  return nullptr;
}

}  // namespace

// A movable partition marks the free areas it fits into and clears a stale mark on
// one it does not fit; a free area marks the partitions that fit into it.
TEST(PartnerCandidates, MarksWhatFitsAndClearsTheRest) {
  DISK_INFO* di = NewBareDisk(4000000);
  ASSERT_NE(di, nullptr);
  g_DiskList = di;
  PART_INFO* part = nullptr;
  ASSERT_EQ(NewPi(di, 0, nullptr, 0, 16065, 16065, 0xDA, 0, 0, 1, &part), ZK_OK);
  part->Type = 0x83;
  part->Kind = PK_EXT2;
  ASSERT_EQ(AddFreeSpaceEntry(64260, 32130, di, 0), ZK_OK);
  ASSERT_EQ(AddFreeSpaceEntry(200000, 1000, di, 0), ZK_OK);   // too small
  PART_INFO* roomy = FreeAt(di, 64260);
  PART_INFO* small = FreeAt(di, 200000);
  ASSERT_NE(roomy, nullptr);
  ASSERT_NE(small, nullptr);
  roomy->Flags &= ~PI_COPY_CANDIDATE;
  small->Flags |= PI_COPY_CANDIDATE;
  part->Flags &= ~PI_COPY_CANDIDATE;

  EXPECT_EQ(enMarkPartnerCandidates(part), ZK_OK);
  EXPECT_NE(roomy->Flags & PI_COPY_CANDIDATE, 0u);
  EXPECT_EQ(small->Flags & PI_COPY_CANDIDATE, 0u);

  EXPECT_EQ(enMarkPartnerCandidates(roomy), ZK_OK);
  EXPECT_NE(part->Flags & PI_COPY_CANDIDATE, 0u);
  EXPECT_EQ(enMarkPartnerCandidates(small), ZK_OK);
  EXPECT_EQ(part->Flags & PI_COPY_CANDIDATE, 0u);
  EXPECT_EQ(enMarkPartnerCandidates(nullptr), ZK_OK);
  g_DiskList = nullptr;
  DeleteBareDisk(di);
}
