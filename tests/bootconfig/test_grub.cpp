// grub after partition changes: grub.conf names, and the first stage found only on
// the BIOS boot disk's MBR.
#include <gtest/gtest.h>

#include "bootconfig/BootNumbers.h"
#include "bootconfig/Grub.h"
#include "bootfiles_Disks.h"
#include <cstring>

#include "engine/disk/Disk.h"
#include "engine/disk/PI.h"

namespace {
using namespace zktest;

// grub counts partitions from 0 and Linux from 1, so (hd0,5) and hda6 are the same partition and
// must change together. The hd1 and hdb names belong to another disk and stay in each case.
const char kConf[] =
    "default 0\nroot (hd0,5)\nkernel /vmlinuz root=/dev/hda6 resume=/dev/hda7\n"
    "title b\nroot (hd0,7)\nkernel /k root=/dev/hda8\ntitle c\nroot (hd0,0)\nkernel /k root=/dev/hda1 x=/dev/hda10\n"
    "title d\nroot (hd1,5)\nkernel /k root=/dev/hdb6\n";

struct GrubCase {
  const char* name;
  LINUX_RENUMBER r;
  // Linux numbers of the stage-2 partition before and after, 0 for none. They correct names which
  // the change itself would leave alone.
  u32 oldStage2, newStage2;
  const char* expected;   // null: unchanged
};

// In the first case both the removal and the stage-2 pair turn 8 into 7; applying one after the
// other would give 6. In the third, hda1 becomes hda2 but hda10 must not become hda20, so numbers
// are compared whole. In the last, the pair alone turns (hd0,7) and hda8 into (hd0,8) and hda9.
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
  // True is returned exactly when the text changed, and out must hold the unchanged text
  // otherwise.
  EXPECT_EQ(RenumberGrubText(kConf, 0, c.r, c.oldStage2, c.newStage2, out), c.expected != nullptr)
      << c.name;
  EXPECT_EQ(out, c.expected ? c.expected : kConf) << c.name;
}

INSTANTIATE_TEST_SUITE_P(Cases, GrubText, ::testing::ValuesIn(kCases));

// A first stage written by hand: version 3.2 at 62, the stage-2 address at 66.
std::string FirstStage(const std::string& mbr, u16 address, bool signature) {
  // Starts from the disk's own MBR so that the partition table survives.
  std::string s = mbr;
  s[62] = 3;
  s[63] = 2;
  s[66] = static_cast<char>(address);
  s[67] = static_cast<char>(address >> 8);
  // Low byte of the 32-bit stage-2 sector at 68, which the test expects back as sector 1.
  s[68] = 1;
  // Clearing the 0x55 at 510 breaks the 0xAA55 signature and leaves the grub bytes as they are.
  if (!signature) s[510] = 0;
  return s;
}

// The two disks carry different stage addresses, so the kind reported tells which MBR was read:
// 0x2000 means stage 1.5 on disk 0 and 0x8000 means stage 2 on disk 1.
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
  // Finding no grub is not an error: the status is 0 and the answer is the null disk.
  EXPECT_EQ(IsGrubInstalled(&disk, &sector, &kind, -1), 0u);
  EXPECT_EQ(disk, nullptr);   // no 0xAA55: no grub
  // The image is rewritten only between Stop and the next Start, so the engine reads the new MBR.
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
  // Exactly one disk carries the flag after this, as the flag was cleared on disk 0 just before.
  g_DiskList->Next->Flags |= DI_BIOS_BOOT;
  EXPECT_EQ(IsGrubInstalled(&disk, &sector, &kind, -1), 0u);
  EXPECT_EQ(disk, g_DiskList->Next);
  EXPECT_EQ(kind, GRUB_STAGE2);
  // Hashed while the engine runs, so whatever Start wrote to the image is already in it and the
  // comparison covers the update calls.
  const std::string sha = Sha256(disks.Image(0));
  EXPECT_EQ(UpdateGrub(BOOT_CHANGE_MOVED, 1, 1, 0), 0u);
  g_DiskList->Next->Flags &= ~DI_BIOS_BOOT;
  // With the flag on neither disk there is no boot disk to look at, and that is an error, unlike a
  // missing grub.
  EXPECT_EQ(UpdateGrub(BOOT_CHANGE_MOVED, 1, 1, 0), ZK_BAD_PARAMETER);
  disks.Stop();
  EXPECT_EQ(Sha256(disks.Image(0)), sha);
}

}  // namespace

// grub-legacy's own installer is the oracle: grub run on a copy with the new layout
// writes the bytes the update must write.
namespace {

// Runs grub's shell on an image; the commands after "device (hd0) image".
bool GrubShell(const TempDir& dir, const std::string& image, const std::string& commands) {
  // The device line comes first because the later commands name (hd0), which must already stand
  // for the image.
  const std::string file = dir.File("grub.cmd");
  if (!WriteFile(file, "device (hd0) " + image + "\n" + commands + "quit\n")) return false;
  // The empty device map leaves the device line as the one mapping, so grub sees the image and not
  // the machine's disks. The timeout ends a grub that waits for input.
  RunResult r = RunOk("timeout 120 grub --batch --device-map=/dev/null < " + Quote(file) + " 2>&1");
  // Success is judged by the output; "rror" matches both "Error" and "error".
  const bool ok = r.output.find("rror") == std::string::npos;
  EXPECT_TRUE(ok) << r.output;
  return ok;
}

// grub's stage files and a grub.conf into /boot/grub of an ext2 partition.
bool PutGrubFiles(const TempDir& dir, const std::string& image, u32 start, u32 sectors,
                  const std::string& conf) {
  // debugfs expects the file system at the start of its file, so the partition is cut out, filled
  // and pasted back at the same sector.
  const std::string part = dir.File("grubpart.img"), confFile = dir.File("grub.conf"),
                    cmds = dir.File("debugfs.cmd");
  if (!CutPartition(image, start, sectors, part) || !WriteFile(confFile, conf)) return false;
  // The directories are made one by one, parent first, before the files are written into them.
  std::string c = "mkdir boot\nmkdir boot/grub\n";
  for (const char* f : {"stage1", "stage2", "e2fs_stage1_5"})
    c += std::string("write /usr/lib/grub/x86_64-pc/") + f + " boot/grub/" + f + "\n";
  c += "write " + confFile + " boot/grub/grub.conf\n";
  if (!WriteFile(cmds, c)) return false;
  if (RunOk("debugfs -w -f " + Quote(cmds) + " " + Quote(part) + " >/dev/null 2>&1").status != 0)
    return false;
  const bool ok = PastePartition(image, start, part);
  Run("rm -f " + Quote(part));
  return ok;
}

bool Copy(const std::string& from, const std::string& to) {
  // Zero blocks become holes, which keeps the copies of mostly empty images small.
  return RunOk("cp --sparse=always " + Quote(from) + " " + Quote(to)).status == 0;
}

// One change that alters the number of the grub partition but not its place. The test runs grub's
// setup with rootBefore, applies change, then runs setup with rootAfter on a copy to get the
// expected bytes.
struct Stage15Case {
  const char* name;
  const char* before;       // sfdisk script
  // Start sector of the partition with grub's files; it holds before and after the change.
  u32 grubStart;
  const char* rootBefore;   // grub's root before and after the change
  const char* rootAfter;
  const char* change;       // shell command on the image (IMG)
  u32 code;
  const char* conf;
  const char* confAfter;
};

// In the first case 5 is removed, so the old 6 at 22528 becomes 5. Its second root line already
// says (hd0,4) and stays, because the removed partition's name now means the receiver. In the
// second case hda2 becomes hda3, while hda3 and hda20 stay.
const Stage15Case kStage15[] = {
    {"logical 5 removed into the stage-2 partition",
     "label: dos\n2048,8192,83\n10240,,5\n12288,8192,83\n22528,8192,83\n32768,8192,83\n", 22528,
     "(hd0,5)", "(hd0,4)", "sfdisk -q --delete IMG 5", 4,
     "root (hd0,5)\nkernel /vmlinuz root=/dev/hda6 x=/dev/hda7 y=/dev/hda1 z=/dev/hda10\n"
     "root (hd0,4)\n",
     "root (hd0,4)\nkernel /vmlinuz root=/dev/hda5 x=/dev/hda6 y=/dev/hda1 z=/dev/hda9\n"
     "root (hd0,4)\n"},
    {"primary 2 renumbered to 3", "label: dos\n2048,8192,83\n10240,8192,83\n", 10240, "(hd0,1)",
     "(hd0,2)",
     "printf 'label: dos\\nIMG1 : start=2048, size=8192, type=83\\nIMG3 : start=10240, size=8192, "
     "type=83\\n' | sfdisk -q IMG",
     20, "root (hd0,1)\nkernel /k root=/dev/hda2 x=/dev/hda3 y=/dev/hda20\n",
     "root (hd0,2)\nkernel /k root=/dev/hda3 x=/dev/hda3 y=/dev/hda20\n"},
};

class GrubStage15 : public ::testing::TestWithParam<Stage15Case> {};

TEST_P(GrubStage15, MbrAndStage15AsAFreshSetupOnTheNewLayout) {
  const Stage15Case& c = GetParam();
  BootDisks disks;
  ASSERT_TRUE(disks.Make({{"", 65536, c.before}}));
  const std::string& img = disks.Image(0);
  ASSERT_TRUE(disks.Ext2(0, c.grubStart, 8192, ""));
  ASSERT_TRUE(PutGrubFiles(disks.Dir(), img, c.grubStart, 8192, c.conf));
  // setup places the first stage in the MBR and a stage 1.5 in the sectors after it, and that
  // stage 1.5 remembers the partition by number.
  ASSERT_TRUE(GrubShell(disks.Dir(), img, std::string("root ") + c.rootBefore + "\nsetup (hd0)\n"));
  std::string change = c.change;
  for (size_t at; (at = change.find("IMG")) != std::string::npos;) change.replace(at, 3, Quote(img));
  RunOk(change);
  const std::string fresh = disks.Dir().File("fresh.img");
  // Copied after the table change, so both images have the new layout and differ only in which
  // grub setup they carry.
  ASSERT_TRUE(Copy(img, fresh));
  ASSERT_TRUE(GrubShell(disks.Dir(), fresh, std::string("root ") + c.rootAfter + "\nsetup (hd0)\n"));
  const std::string freshMbr = ReadSectors(fresh, 0, 1), freshStage = ReadSectors(fresh, 2, 1);
  // If this byte were already equal, the same comparison after the update would pass without any
  // update.
  ASSERT_NE(ReadSectors(img, 2, 1)[25], freshStage[25]);   // the change needs an update

  ASSERT_TRUE(disks.Start());
  // The partition is found by its unchanged start, so the record has the new number.
  PART_INFO* pi = disks.At(0, c.grubStart);
  ASSERT_NE(pi, nullptr);
  if (c.code == BOOT_CHANGE_REMOVED) {
    // Only the removed number, 5, identifies the partition that is gone; pi is the receiver.
    const REMOVED_PARTITION removed{5, 0, false, 0};
    EXPECT_EQ(UpdateDLAndDNs(c.code, pi, nullptr, &removed), 0u);
  } else {
    PART_INFO before = *pi;   // the partition as numbered before
    // Slots count from 0, so slot 1 is primary 2, the number before the change.
    before.Slot = 1;
    before.Flags |= PI_PRIVATE;
    EXPECT_EQ(UpdateDLAndDNs(c.code, pi, &before), 0u);
  }
  disks.Stop();
  // Bytes 62 to 71 hold the version, the stage address and the stage-2 sector.
  EXPECT_EQ(ReadSectors(img, 0, 1).substr(62, 10), freshMbr.substr(62, 10));
  EXPECT_EQ(ReadSectors(img, 2, 1)[25], freshStage[25]);
  EXPECT_EQ(disks.Cat(0, c.grubStart, 8192, "/boot/grub/grub.conf"), c.confAfter);
  RunResult fsck = E2fsck(img, c.grubStart, 8192);
  EXPECT_EQ(fsck.status, 0) << fsck.output;
}

INSTANTIATE_TEST_SUITE_P(Cases, GrubStage15, ::testing::ValuesIn(kStage15));

// The stage-2 disk alone, or second behind a disk 0 that is not the boot disk.
class GrubStage2Move : public ::testing::TestWithParam<bool> {};

// The MBR here loads stage 2 directly, so both its pointer and the block list inside stage 2 hold
// absolute sectors that go stale with the move. In the second run the grub disk is disk 1, yet
// grub's shell still calls it (hd0).
TEST_P(GrubStage2Move, MoveGivesTheMbrPointerAndBlockListOfAFreshInstall) {
  const bool second = GetParam();
  BootDisks disks;
  std::vector<BootDisk> list;
  // This disk must go first in the list so that the grub disk becomes index 1.
  if (second) list.push_back({"", 65536, "label: dos\n2048,8192,83\n"});
  list.push_back({"", 65536, "label: dos\n2048,8192,83\n"});
  ASSERT_TRUE(disks.Make(list));
  const std::string& img = disks.Image(second ? 1 : 0);
  ASSERT_TRUE(disks.Ext2(second ? 1 : 0, 2048, 8192, ""));
  ASSERT_TRUE(PutGrubFiles(disks.Dir(), img, 2048, 8192, "root (hd0,0)\n"));
  const std::string install =
      "root (hd0,0)\ninstall /boot/grub/stage1 (hd0) /boot/grub/stage2 p /boot/grub/grub.conf\n";
  ASSERT_TRUE(GrubShell(disks.Dir(), img, install));
  if (second) {   // disk 0 carries a first stage too, which must stay as it is
    const std::string mbr0 = ReadSectors(disks.Image(0), 0, 1);
    ASSERT_TRUE(WriteSectors(disks.Image(0), 0, FirstStage(mbr0, 0x8000, true)));
  }
  // dd moves the partition's data, sfdisk its entry.
  const std::string part = disks.Dir().File("moved.img");
  // The old and new places, 2048 to 10239 and 30720 to 38911, do not overlap. The old data stays
  // behind, so a stage 2 can still be read at its former sectors.
  ASSERT_TRUE(CutPartition(img, 2048, 8192, part));
  ASSERT_TRUE(PastePartition(img, 30720, part));
  RunOk("echo 30720,8192,83 | sfdisk -q -N 1 " + Quote(img));
  const std::string fresh = disks.Dir().File("fresh.img");
  ASSERT_TRUE(Copy(img, fresh));
  ASSERT_TRUE(GrubShell(disks.Dir(), fresh, install));
  const std::string freshMbr = ReadSectors(fresh, 0, 1);
  u32 first = 0;
  std::memcpy(&first, freshMbr.data() + 68, 4);
  // Shows that the reference install points into the moved partition and not at the data left
  // behind.
  ASSERT_GE(first, 30720u);
  const std::string freshStage = ReadSectors(fresh, first, 1);
  // As with stage 1.5, the pointer must differ beforehand or the check after the update would
  // prove nothing.
  ASSERT_NE(ReadSectors(img, 0, 1).substr(68, 4), freshMbr.substr(68, 4));
  const std::string sha0 = second ? Sha256(disks.Image(0)) : "";

  ASSERT_TRUE(disks.Start());
  if (second) {
    g_DiskList->Flags &= ~DI_BIOS_BOOT;
    g_DiskList->Next->Flags |= DI_BIOS_BOOT;
  }
  // The partition number is 1 before and after, since a move changes the place alone. The last
  // argument is the disk's index.
  EXPECT_EQ(UpdateGrub(BOOT_CHANGE_MOVED, 1, 1, second ? 1 : 0), 0u);
  disks.Stop();
  EXPECT_EQ(ReadSectors(img, 0, 1).substr(68, 4), freshMbr.substr(68, 4));
  // The block list fills the last 64 bytes of stage 2's first sector. The sector found in the
  // fresh copy is valid for img too, because both hold the same moved files.
  EXPECT_EQ(ReadSectors(img, first, 1).substr(448, 64), freshStage.substr(448, 64));
  if (second) {
    EXPECT_EQ(Sha256(disks.Image(0)), sha0);
  }
}

INSTANTIATE_TEST_SUITE_P(BootDisk, GrubStage2Move, ::testing::Bool());

// Partitions 5 and 6 both hold a stage 2, so the files alone do not tell which one the MBR uses.
// The update has to return 0 and leave both configurations alone, even though they name hda6, the
// number said to have changed.
TEST(GrubStage2, TwoStage2FilesChangeNothing) {
  BootDisks disks;
  ASSERT_TRUE(disks.Make({{"", 65536, "label: dos\n2048,8192,83\n10240,,5\n12288,8192,83\n22528,8192,83\n"}}));
  const std::string& img = disks.Image(0);
  ASSERT_TRUE(disks.Ext2(0, 12288, 8192, ""));
  ASSERT_TRUE(disks.Ext2(0, 22528, 8192, ""));
  ASSERT_TRUE(PutGrubFiles(disks.Dir(), img, 12288, 8192, "root (hd0,4)\nkernel /k root=/dev/hda6\n"));
  ASSERT_TRUE(PutGrubFiles(disks.Dir(), img, 22528, 8192, "root (hd0,5)\nkernel /k root=/dev/hda6\n"));
  ASSERT_TRUE(GrubShell(disks.Dir(), img, "root (hd0,5)\nsetup (hd0)\n"));
  std::string was;
  // Read before Start, so the comparison spans the whole engine run.
  ASSERT_TRUE(ReadFile(img, was));
  ASSERT_TRUE(disks.Start());
  EXPECT_EQ(UpdateGrub(BOOT_CHANGE_RENUMBERED, 6, 7, 0), 0u);
  disks.Stop();
  std::string now;
  ASSERT_TRUE(ReadFile(img, now));
  // The MBR, grub's embedded stage 1.5 and both partitions stay as they were (the
  // engine's start-up keeps its own record in the first track, past grub's).
  auto same = [&](size_t first, size_t count) {
    // Compared sector by sector so that a failure names the sector that changed.
    for (size_t sector = first; sector < first + count; ++sector)
      EXPECT_EQ(now.compare(sector * 512, 512, was, sector * 512, 512), 0) << "sector " << sector;
  };
  same(0, 20);
  same(12288, 8192);
  same(22528, 8192);
}

}  // namespace
