// Engine entry points over partition records: the partner marks that a partition's
// copy candidates get, and the type byte of an unformatted partition.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "engine/core/Engine.h"
#include "engine/disk/Disk.h"
#include "engine/disk/LegalOps.h"
#include "engine/disk/PI.h"
#include "engine/disk/PtEdit.h"
#include "support/TestSupport.h"
#include "support/autofix_Host.h"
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

// An unformatted partition gets the type byte its size calls for, hidden when its
// type was hidden, written into its table entry (sfdisk reads it back); a partition
// of another kind is left alone.
TEST(UnformattedType, WrittenBySizeKeepingTheHiddenForm) {
  const struct {
    u32 sectors;
    u8 type;
    u8 expected;
  } cases[] = {
      {16384, 0x83, 0x01},    // below 0x8000 sectors
      {40000, 0x17, 0x14},    // below 0x10000, hidden
      {200000, 0x07, 0x06},   // below 0x400000
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sectors);
    zktest::TempDir dir;
    const std::string image = dir.File("u.img");
    char table[64];
    std::snprintf(table, sizeof table, "label: dos\n2048,%u,%x\n", c.sectors, c.type);
    ASSERT_TRUE(zktest::MakeImage(image, (2048ull + c.sectors + 2048) * 512, table));
    DISK_INFO* di = zktest::OpenImageDisk(image);
    ASSERT_NE(di, nullptr);
    di->Flags &= ~DI_BIOS_BOOT;
    PART_INFO* pi = nullptr;
    ASSERT_EQ(NewPi(di, 0, nullptr, 0, 2048, c.sectors, c.type, 0, 0, 1, &pi), ZK_OK);
    pi->Kind = PK_UNFORMATTED;
    EXPECT_EQ(UpdateUnformatted(pi), ZK_OK);
    EXPECT_EQ(+pi->Type, +c.expected);
    EXPECT_EQ(+pi->Kind, PK_UNFORMATTED);
    const std::string dump = zktest::Run("sfdisk -d " + zktest::Quote(image)).output;
    char want[16];
    std::snprintf(want, sizeof want, "type=%x", c.expected);
    EXPECT_NE(dump.find(want), std::string::npos) << dump;
    // Another kind: nothing is written.
    pi->Kind = PK_LINUX;
    pi->Type = 0x83;
    EXPECT_EQ(UpdateUnformatted(pi), ZK_OK);
    EXPECT_NE(zktest::Run("sfdisk -d " + zktest::Quote(image)).output.find(want), std::string::npos);
    zktest::CloseImageDisk(di);
  }
}
