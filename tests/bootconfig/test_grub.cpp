// grub after partition changes: grub.conf names, and the first stage found only on
// the BIOS boot disk's MBR.
#include <gtest/gtest.h>

#include "bootconfig/BootNumbers.h"
#include "bootconfig/Grub.h"
#include "bootfiles_Disks.h"
#include "engine/disk/Disk.h"

namespace {
using namespace zktest;

const char kConf[] =
    "default 0\nroot (hd0,5)\nkernel /vmlinuz root=/dev/hda6 resume=/dev/hda7\n"
    "title b\nroot (hd0,7)\nkernel /k root=/dev/hda8\ntitle c\nroot (hd0,0)\nkernel /k root=/dev/hda1 x=/dev/hda10\n"
    "title d\nroot (hd1,5)\nkernel /k root=/dev/hdb6\n";

struct GrubCase {
  const char* name;
  LINUX_RENUMBER r;
  u32 oldStage2, newStage2;
  const char* expected;   // null: unchanged
};

const GrubCase kCases[] = {
    {"removed 6 into 5: 6 names 5, later ones shift down, stage 2 follows once",
     {4, 6, 0, 5, false}, 8, 7,
     "default 0\nroot (hd0,4)\nkernel /vmlinuz root=/dev/hda5 resume=/dev/hda6\n"
     "title b\nroot (hd0,6)\nkernel /k root=/dev/hda7\ntitle c\nroot (hd0,0)\nkernel /k root=/dev/hda1 x=/dev/hda9\n"
     "title d\nroot (hd1,5)\nkernel /k root=/dev/hdb6\n"},
    {"removed slot 4: nothing", {4, 4, 0, 1, true}, 0, 0, nullptr},
    {"renumbered 1 to 2: hda10 kept", {20, 2, 1, 0, false}, 0, 0,
     "default 0\nroot (hd0,5)\nkernel /vmlinuz root=/dev/hda6 resume=/dev/hda7\n"
     "title b\nroot (hd0,7)\nkernel /k root=/dev/hda8\ntitle c\nroot (hd0,1)\nkernel /k root=/dev/hda2 x=/dev/hda10\n"
     "title d\nroot (hd1,5)\nkernel /k root=/dev/hdb6\n"},
    {"moved: only a stale stage-2 number", {10, 8, 8, 0, false}, 8, 9,
     "default 0\nroot (hd0,5)\nkernel /vmlinuz root=/dev/hda6 resume=/dev/hda7\n"
     "title b\nroot (hd0,8)\nkernel /k root=/dev/hda9\ntitle c\nroot (hd0,0)\nkernel /k root=/dev/hda1 x=/dev/hda10\n"
     "title d\nroot (hd1,5)\nkernel /k root=/dev/hdb6\n"},
};

class GrubText : public ::testing::TestWithParam<GrubCase> {};

TEST_P(GrubText, NamesFollowTheChange) {
  const GrubCase& c = GetParam();
  std::string out;
  EXPECT_EQ(RenumberGrubText(kConf, 0, c.r, c.oldStage2, c.newStage2, out), c.expected != nullptr)
      << c.name;
  EXPECT_EQ(out, c.expected ? c.expected : kConf) << c.name;
}

INSTANTIATE_TEST_SUITE_P(Cases, GrubText, ::testing::ValuesIn(kCases));

// A first stage written by hand: version 3.2 at 62, the stage-2 address at 66.
std::string FirstStage(const std::string& mbr, u16 address, bool signature) {
  std::string s = mbr;
  s[62] = 3;
  s[63] = 2;
  s[66] = static_cast<char>(address);
  s[67] = static_cast<char>(address >> 8);
  s[68] = 1;
  if (!signature) s[510] = 0;
  return s;
}

TEST(GrubInstalled, OnlyTheBootDisksMbrWithItsSignatureCounts) {
  BootDisks disks;
  ASSERT_TRUE(disks.Make({{"", 16384, "label: dos\n2048,4096,83\n"},
                          {"", 16384, "label: dos\n2048,4096,83\n"}}));
  const std::string mbr0 = ReadSectors(disks.Image(0), 0, 1);
  ASSERT_TRUE(WriteSectors(disks.Image(0), 0, FirstStage(mbr0, 0x2000, false)));
  ASSERT_TRUE(disks.Start());
  DISK_INFO* disk = nullptr;
  u32 sector = 0, kind = 0;
  ASSERT_TRUE(g_DiskList->Flags & DI_BIOS_BOOT);
  EXPECT_EQ(IsGrubInstalled(&disk, &sector, &kind, -1), 0u);
  EXPECT_EQ(disk, nullptr);   // no 0xAA55: no grub
  disks.Stop();
  ASSERT_TRUE(WriteSectors(disks.Image(0), 0, FirstStage(mbr0, 0x2000, true)));
  const std::string mbr1 = ReadSectors(disks.Image(1), 0, 1);
  ASSERT_TRUE(WriteSectors(disks.Image(1), 0, FirstStage(mbr1, 0x8000, true)));
  ASSERT_TRUE(disks.Start());
  EXPECT_EQ(IsGrubInstalled(&disk, &sector, &kind, -1), 0u);
  EXPECT_EQ(disk, g_DiskList);
  EXPECT_EQ(kind, GRUB_STAGE15);
  EXPECT_EQ(sector, 1u);
  EXPECT_EQ(IsGrubInstalled(&disk, &sector, &kind, 0), 0u);   // omitted: not installed
  EXPECT_EQ(disk, nullptr);
  // Disk 1 as boot disk: its stage is the one found, and disk 0 stays as it was.
  g_DiskList->Flags &= ~DI_BIOS_BOOT;
  g_DiskList->Next->Flags |= DI_BIOS_BOOT;
  EXPECT_EQ(IsGrubInstalled(&disk, &sector, &kind, -1), 0u);
  EXPECT_EQ(disk, g_DiskList->Next);
  EXPECT_EQ(kind, GRUB_STAGE2);
  const std::string sha = Sha256(disks.Image(0));
  EXPECT_EQ(UpdateGrub(BOOT_CHANGE_MOVED, 1, 1, 0), 0u);
  g_DiskList->Next->Flags &= ~DI_BIOS_BOOT;
  EXPECT_EQ(UpdateGrub(BOOT_CHANGE_MOVED, 1, 1, 0), GRUB_NO_BOOT_DISK);
  disks.Stop();
  EXPECT_EQ(Sha256(disks.Image(0)), sha);
}

}  // namespace
