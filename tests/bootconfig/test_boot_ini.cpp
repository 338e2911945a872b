// boot.ini after a partition change: the text rules, and the file on the boot
// disk's FAT partitions through the engine's file access (mtools and fsck.fat as
// oracles).
#include <gtest/gtest.h>

#include "bootconfig/BootIni.h"
#include "bootconfig/BootNumbers.h"
#include "bootfiles_Disks.h"
#include "engine/core/Switches.h"
#include "engine/disk/Disk.h"
#include "engine/disk/PI.h"

namespace {
using namespace zktest;

// Partitions 1 to 3 of disk 0, one of disk 1 and a line without numbers, with the default on 2.
// rdisk counts from 0 and partition from 1. The expected texts below are worked out from these
// lines, so a change here must be carried into them.
const char kIni[] =
    "[boot loader]\r\ntimeout=30\r\ndefault=multi(0)disk(0)rdisk(0)partition(2)\\WINDOWS\r\n"
    "[operating systems]\r\n"
    "multi(0)disk(0)rdisk(0)partition(1)\\WINNT=\"Windows 2000\" /fastdetect\r\n"
    "multi(0)disk(0)rdisk(0)partition(2)\\WINDOWS=\"Windows XP\" /noexecute=optin\r\n"
    "multi(0)disk(0)rdisk(0)partition(3)\\WINDOWS=\"Windows XP Copy\"\r\n"
    "multi(0)disk(0)rdisk(1)partition(3)\\WINDOWS=\"Other disk\"\r\n"
    "C:\\=\"Recovery\"\r\n";

// One call of RenumberBootIniText and its result. Code 4 removes a partition, 3 creates one and 2
// copies one; disk and partition name the one concerned. The second pair is the receiver of a
// removed partition or the original of a copy, and a partition2 of 0 means there is none.
struct TextCase {
  const char* name;
  u32 code, disk, partition, disk2, partition2;
  const char* in;
  const char* expected;   // null: unchanged
};

// Removing 2 from kIni drops its entry, turns 3 into 2 and leaves 1 and rdisk(1) alone; the
// default named 2, so it takes the first remaining entry, partition(1)\WINNT. Creating 2 goes the
// other way: 3 becomes 4 and 2 becomes 3. With a receiver on the same disk the removed partition's
// entries are renamed to it, not dropped. The receiver's number is the one after the removal, so
// old partition 3 behind a removed 2 is passed as 2.
const TextCase kTexts[] = {
    {"removing the default makes the first remaining entry the default", 4, 0, 2, 0, 0, kIni,
     "[boot loader]\r\ntimeout=30\r\ndefault=multi(0)disk(0)rdisk(0)partition(1)\\WINNT\r\n"
     "[operating systems]\r\n"
     "multi(0)disk(0)rdisk(0)partition(1)\\WINNT=\"Windows 2000\" /fastdetect\r\n"
     "multi(0)disk(0)rdisk(0)partition(2)\\WINDOWS=\"Windows XP Copy\"\r\n"
     "multi(0)disk(0)rdisk(1)partition(3)\\WINDOWS=\"Other disk\"\r\n"
     "C:\\=\"Recovery\"\r\n"},
    {"removing 1 shifts the default down, other disks untouched", 4, 0, 1, 0, 0, kIni,
     "[boot loader]\r\ntimeout=30\r\ndefault=multi(0)disk(0)rdisk(0)partition(1)\\WINDOWS\r\n"
     "[operating systems]\r\n"
     "multi(0)disk(0)rdisk(0)partition(1)\\WINDOWS=\"Windows XP\" /noexecute=optin\r\n"
     "multi(0)disk(0)rdisk(0)partition(2)\\WINDOWS=\"Windows XP Copy\"\r\n"
     "multi(0)disk(0)rdisk(1)partition(3)\\WINDOWS=\"Other disk\"\r\n"
     "C:\\=\"Recovery\"\r\n"},
    {"creating 2 shifts 2 and up", 3, 0, 2, 0, 0, kIni,
     "[boot loader]\r\ntimeout=30\r\ndefault=multi(0)disk(0)rdisk(0)partition(3)\\WINDOWS\r\n"
     "[operating systems]\r\n"
     "multi(0)disk(0)rdisk(0)partition(1)\\WINNT=\"Windows 2000\" /fastdetect\r\n"
     "multi(0)disk(0)rdisk(0)partition(3)\\WINDOWS=\"Windows XP\" /noexecute=optin\r\n"
     "multi(0)disk(0)rdisk(0)partition(4)\\WINDOWS=\"Windows XP Copy\"\r\n"
     "multi(0)disk(0)rdisk(1)partition(3)\\WINDOWS=\"Other disk\"\r\n"
     "C:\\=\"Recovery\"\r\n"},
    {"without the section no default rewrite", 4, 0, 1, 0, 0,
     "[boot loader]\r\ndefault=multi(0)disk(0)rdisk(0)partition(2)\\W\r\n"
     "multi(0)disk(0)rdisk(0)partition(1)\\A=\"A\"\r\nmulti(0)disk(0)rdisk(0)partition(2)\\W=\"W\"\r\n",
     "[boot loader]\r\ndefault=multi(0)disk(0)rdisk(0)partition(2)\\W\r\n"
     "multi(0)disk(0)rdisk(0)partition(1)\\W=\"W\"\r\n"},
    {"copy marks 1 and 2 give mark 3", 2, 0, 4, 0, 2,
     "[operating systems]\r\nmulti(0)disk(0)rdisk(0)partition(2)\\WINDOWS=\"XP\" /fastdetect\r\n"
     "multi(0)disk(0)rdisk(0)partition(5)\\WINDOWS=\"XP (#1)\"\r\n"
     "multi(0)disk(0)rdisk(0)partition(6)\\WINDOWS=\"XP (#2)\"",
     "[operating systems]\r\nmulti(0)disk(0)rdisk(0)partition(2)\\WINDOWS=\"XP\" /fastdetect\r\n"
     "multi(0)disk(0)rdisk(0)partition(5)\\WINDOWS=\"XP (#1)\"\r\n"
     "multi(0)disk(0)rdisk(0)partition(6)\\WINDOWS=\"XP (#2)\"\r\n"
     "multi(0)disk(0)rdisk(0)partition(4)\\WINDOWS=\"XP (#3)\" /fastdetect\r\n"},
    {"copy of an entry that is not there", 2, 0, 4, 0, 7, kIni, nullptr},
    {"numbers of 4 digits or without ) stay", 4, 0, 1, 0, 0,
     "[operating systems]\r\nmulti(0)disk(0)rdisk(0)partition(1000)\\A=\"A\"\r\n"
     "multi(0)disk(0)rdisk(0)partition(3\\B=\"B\"\r\nmulti(0)disk(0000)rdisk(0)partition(3)\\C=\"C\"\r\n",
     nullptr},
    {"resize changes nothing", 9, 0, 1, 0, 0, kIni, nullptr},
    {"a default line inside the section is not the default", 4, 0, 2, 0, 0,
     "[operating systems]\r\nmulti(0)disk(0)rdisk(0)partition(2)\\W=\"W\"\r\n"
     "multi(0)disk(0)rdisk(0)partition(3)\\X=\"X\"\r\n"
     "default=multi(0)disk(0)rdisk(0)partition(2)\\W\r\n",
     "[operating systems]\r\nmulti(0)disk(0)rdisk(0)partition(2)\\X=\"X\"\r\n"
     "default=multi(0)disk(0)rdisk(0)partition(2)\\W\r\n"},
    // A join: 3 went into 2, so the default on 3 names 2 and nothing is dropped.
    {"a removed default names the receiver before it", 4, 0, 3, 0, 2,
     "[boot loader]\r\ndefault=multi(0)disk(0)rdisk(0)partition(3)\\WINDOWS\r\n"
     "[operating systems]\r\nmulti(0)disk(0)rdisk(0)partition(2)\\A=\"A\"\r\n"
     "multi(0)disk(0)rdisk(0)partition(3)\\WINDOWS=\"W\"\r\n"
     "multi(0)disk(0)rdisk(0)partition(4)\\B=\"B\"\r\nmulti(0)disk(0)rdisk(1)partition(3)\\C=\"C\"\r\n",
     "[boot loader]\r\ndefault=multi(0)disk(0)rdisk(0)partition(2)\\WINDOWS\r\n"
     "[operating systems]\r\nmulti(0)disk(0)rdisk(0)partition(2)\\A=\"A\"\r\n"
     "multi(0)disk(0)rdisk(0)partition(2)\\WINDOWS=\"W\"\r\n"
     "multi(0)disk(0)rdisk(0)partition(3)\\B=\"B\"\r\nmulti(0)disk(0)rdisk(1)partition(3)\\C=\"C\"\r\n"},
    // 2 went into the partition after it, which is numbered 2 now.
    {"a receiver after the removed one takes its number", 4, 0, 2, 0, 2,
     "[boot loader]\r\ndefault=multi(0)disk(0)rdisk(0)partition(3)\\B\r\n"
     "[operating systems]\r\nmulti(0)disk(0)rdisk(0)partition(2)\\A=\"A\"\r\n"
     "multi(0)disk(0)rdisk(0)partition(3)\\B=\"B\"\r\n",
     "[boot loader]\r\ndefault=multi(0)disk(0)rdisk(0)partition(2)\\B\r\n"
     "[operating systems]\r\nmulti(0)disk(0)rdisk(0)partition(2)\\A=\"A\"\r\n"
     "multi(0)disk(0)rdisk(0)partition(2)\\B=\"B\"\r\n"},
    {"a receiver on another disk is none", 4, 0, 2, 1, 1, kIni,
     "[boot loader]\r\ntimeout=30\r\ndefault=multi(0)disk(0)rdisk(0)partition(1)\\WINNT\r\n"
     "[operating systems]\r\n"
     "multi(0)disk(0)rdisk(0)partition(1)\\WINNT=\"Windows 2000\" /fastdetect\r\n"
     "multi(0)disk(0)rdisk(0)partition(2)\\WINDOWS=\"Windows XP Copy\"\r\n"
     "multi(0)disk(0)rdisk(1)partition(3)\\WINDOWS=\"Other disk\"\r\n"
     "C:\\=\"Recovery\"\r\n"},
};

class BootIniText : public ::testing::TestWithParam<TextCase> {};

TEST_P(BootIniText, AsTheRulesSay) {
  const TextCase& c = GetParam();
  std::string out;
  // Even with nothing changed the output has to hold the whole input text, so a caller can use it
  // whatever the result.
  const bool changed = RenumberBootIniText(c.in, c.code, c.disk, c.partition, c.disk2,
                                           c.partition2, out);
  EXPECT_EQ(changed, c.expected != nullptr) << c.name;
  EXPECT_EQ(out, c.expected ? c.expected : c.in) << c.name;
}

INSTANTIATE_TEST_SUITE_P(Cases, BootIniText, ::testing::ValuesIn(kTexts));

// Disk 0 (the boot disk): FAT16 partitions 1 and 2 with a boot.ini each, FAT12 3.
// Disk 1: a FAT partition whose boot.ini is never touched (not the boot disk).
class BootIniFiles : public ::testing::Test {
 protected:
  // The engine is not started here, because the images have to be complete first and a test may
  // still alter them. The partitions lie end to end: 2048 + 20480 is 22528, and 22528 + 20480 is
  // 43008.
  void SetUp() override {
    ASSERT_TRUE(disks.Make({{"", 65536, "label: dos\n2048,20480,6\n22528,20480,6\n43008,8192,1\n"},
                            {"", 32768, "label: dos\n2048,20480,6\n"}}));
    ASSERT_TRUE(disks.Fat(0, 2048, 20480, "-F 16"));
    ASSERT_TRUE(disks.Fat(0, 22528, 20480, "-F 16"));
    ASSERT_TRUE(disks.Fat(0, 43008, 8192, "-F 12"));
    ASSERT_TRUE(disks.Fat(1, 2048, 20480, "-F 16"));
    const std::string ini = disks.Dir().File("boot.ini");
    ASSERT_TRUE(WriteFile(ini, kIni));
    // The attributes are set after the copy, on the file in the image. The FAT12 partition gets no
    // boot.ini, so the updates also meet a volume without one.
    for (auto [d, start] : {std::pair<int, u32>{0, 2048}, {0, 22528}, {1, 2048}}) {
      ASSERT_TRUE(McopyIn(disks.Image(d), start, ini, "/BOOT.INI"));
      RunOk("MTOOLS_SKIP_CHECK=1 mattrib -i " + MtoolsImage(disks.Image(d), start) + " +r +h +s ::/BOOT.INI");
    }
  }
  // Reads the image with outside tools, so call it after Stop, when the engine is done with it.
  // Rewriting the file must keep the system, hidden and read-only attributes and leave a file
  // system that fsck accepts.
  void ExpectIni(int d, u32 start, const std::string& expected) {
    std::string got;
    ASSERT_TRUE(McopyOut(disks.Image(d), start, "/BOOT.INI", got));
    EXPECT_EQ(got, expected) << d << " " << start;
    RunResult attr = RunOk("MTOOLS_SKIP_CHECK=1 mattrib -i " + MtoolsImage(disks.Image(d), start) + " ::/BOOT.INI");
    EXPECT_EQ(attr.output.substr(0, 9), "  A  SHR ") << attr.output;
    RunResult fsck = FsckFat(disks.Image(d), start, d == 0 && start == 43008 ? 8192 : 20480);
    EXPECT_EQ(fsck.status, 0) << fsck.output;
  }
  BootDisks disks;
};

TEST_F(BootIniFiles, RemovingTwoOnTheBootDiskKeepsAttributes) {
  ASSERT_TRUE(disks.Start());
  PART_INFO* second = disks.At(0, 22528);
  ASSERT_NE(second, nullptr);
  ASSERT_EQ(GetArcPartitionNumber(second), 2u);
  // The update works on the disk with this flag; NoBootDisk clears it to get the failure.
  ASSERT_TRUE(g_DiskList->Flags & DI_BIOS_BOOT);
  // Both files on the boot disk are rewritten, including the one on the partition named as
  // removed, which is still there at this point.
  EXPECT_EQ(UpdateNTBootFiles(4, second, nullptr), 0u);
  disks.Stop();
  std::string expected;
  // Code 9 changes nothing but fills the string with the whole text; the next call has to replace
  // that, not add to it.
  ASSERT_FALSE(RenumberBootIniText(kIni, 9, 0, 2, 0, 0, expected));
  ASSERT_TRUE(RenumberBootIniText(kIni, 4, 0, 2, 0, 0, expected));
  ExpectIni(0, 2048, expected);
  ExpectIni(0, 22528, expected);
  ExpectIni(1, 2048, kIni);
}

TEST_F(BootIniFiles, CreatingAndRemovingThroughTheDispatcher) {
  ASSERT_TRUE(disks.Start());
  PART_INFO* third = disks.At(0, 43008);
  ASSERT_NE(third, nullptr);
  // As after a join of 3 into 2: 3's entry names 2, the default stays on 2.
  REMOVED_PARTITION removed{3, 0, true, 3};
  // The record passed is the receiver at 22528, while the removed partition is described by the
  // structure. That matches the text call below with 3 removed and 2 receiving.
  EXPECT_EQ(UpdateDLAndDNs(4, disks.At(0, 22528), nullptr, &removed), 0u);
  std::string joined;
  ASSERT_TRUE(RenumberBootIniText(kIni, 4, 0, 3, 0, 2, joined));
  ASSERT_NE(joined.find("partition(2)\\WINDOWS=\"Windows XP Copy\""), std::string::npos) << joined;
  // This works on the file the call before has written, so the expected text is built from the
  // joined one: both entries on 2 become 3.
  EXPECT_EQ(UpdateDLAndDNs(3, disks.At(0, 22528), nullptr), 0u);
  disks.Stop();
  std::string expected;
  ASSERT_TRUE(RenumberBootIniText(joined, 3, 0, 2, 0, 0, expected));
  ExpectIni(0, 2048, expected);
  ExpectIni(1, 2048, kIni);
}

TEST_F(BootIniFiles, ACopyGetsAnEntryOfItsOwn) {
  ASSERT_TRUE(disks.Start());
  PART_INFO* copy = disks.At(0, 43008);
  PART_INFO* original = disks.At(0, 22528);
  ASSERT_EQ(GetArcPartitionNumber(copy), 3u);
  EXPECT_EQ(UpdateDLAndDNs(2, copy, original), 0u);
  disks.Stop();
  // kIni already has an entry for partition 3, and it stays. The new line goes to the end with the
  // original's options, and its title gets (#1) because no marked copy of "Windows XP" is there
  // yet.
  const std::string expected = std::string(kIni) +
      "multi(0)disk(0)rdisk(0)partition(3)\\WINDOWS=\"Windows XP (#1)\" /noexecute=optin\r\n";
  ExpectIni(0, 2048, expected);
  ExpectIni(0, 22528, expected);
  ExpectIni(1, 2048, kIni);
}

TEST_F(BootIniFiles, TwoMiBBootIniIsPassedOver) {
  std::string big(kIni);
  // Padding with blanks leaves the entries valid, so the size alone is why the file is passed
  // over.
  big.resize(2u << 20, ' ');
  const std::string file = disks.Dir().File("big.ini");
  ASSERT_TRUE(WriteFile(file, big));
  // The attributes come off so that the file can be replaced, and go back on because ExpectIni
  // looks for them.
  RunOk("MTOOLS_SKIP_CHECK=1 mattrib -i " + MtoolsImage(disks.Image(0), 22528) + " -r -h -s ::/BOOT.INI");
  ASSERT_TRUE(McopyIn(disks.Image(0), 22528, file, "/BOOT.INI"));
  RunOk("MTOOLS_SKIP_CHECK=1 mattrib -i " + MtoolsImage(disks.Image(0), 22528) + " +r +h +s ::/BOOT.INI");
  ASSERT_TRUE(disks.Start());
  // Passing over a file is no failure: the result is 0 and the other boot.ini is still renumbered.
  EXPECT_EQ(UpdateNTBootFiles(4, disks.At(0, 22528), nullptr), 0u);
  disks.Stop();
  std::string expected;
  ASSERT_TRUE(RenumberBootIniText(kIni, 4, 0, 2, 0, 0, expected));
  ExpectIni(0, 2048, expected);
  ExpectIni(0, 22528, big);
}

// boot.ini on an NTFS partition of the boot disk, next to a FAT one; ntfs-3g's
// tools put it there and read it back.
TEST(BootIniNtfs, RenumberedOnAnNtfsPartition) {
  BootDisks disks;
  ASSERT_TRUE(disks.Make({{"", 65536, "label: dos\n2048,20480,7\n22528,20480,6\n"}}));
  ASSERT_TRUE(MkfsNtfs(disks.Image(0), 2048, 20480, "-L system"));
  ASSERT_TRUE(disks.Fat(0, 22528, 20480, "-F 16"));
  const std::string ini = disks.Dir().File("boot.ini");
  const std::string part = disks.Dir().File("ntfs.part");
  ASSERT_TRUE(WriteFile(ini, kIni));
  // The ntfs-3g tools are given a file that holds just the volume, so the partition is cut out,
  // changed and pasted back before the engine starts.
  ASSERT_TRUE(CutPartition(disks.Image(0), 2048, 20480, part));
  ASSERT_EQ(RunOk("ntfscp -f " + Quote(part) + " " + Quote(ini) + " boot.ini").status, 0);
  ASSERT_TRUE(PastePartition(disks.Image(0), 2048, part));
  ASSERT_TRUE(disks.Start());
  PART_INFO* second = disks.At(0, 22528);
  ASSERT_NE(second, nullptr);
  ASSERT_EQ(disks.At(0, 2048)->Kind, PK_NTFS);
  // The FAT partition has no boot.ini, and the result is still 0.
  EXPECT_EQ(UpdateNTBootFiles(4, second, nullptr), 0u);
  disks.Stop();
  std::string expected;
  ASSERT_TRUE(RenumberBootIniText(kIni, 4, 0, 2, 0, 0, expected));
  // The file cut earlier holds the state before the update, so the partition is cut out again.
  // With -n ntfsfix only looks and writes nothing.
  ASSERT_TRUE(CutPartition(disks.Image(0), 2048, 20480, part));
  RunResult cat = RunOk("ntfscat " + Quote(part) + " boot.ini");
  EXPECT_EQ(cat.output, expected);
  RunResult fix = RunOk("ntfsfix -n " + Quote(part));
  EXPECT_EQ(fix.status, 0) << fix.output;
}

TEST_F(BootIniFiles, NoBootDisk) {
  ASSERT_TRUE(disks.Start());
  EXPECT_EQ(UpdateNTBootFiles(4, nullptr, nullptr), 4u);
  // Only the engine's records lose the flag, not the images. The update then has no disk to work
  // on, returns ZK_NO_BOOT_DISK and leaves boot.ini as it was.
  for (DISK_INFO* di = g_DiskList; di; di = di->Next) di->Flags &= ~DI_BIOS_BOOT;
  EXPECT_EQ(UpdateNTBootFiles(4, disks.At(0, 22528), nullptr), ZK_NO_BOOT_DISK);
  disks.Stop();
  ExpectIni(0, 2048, kIni);
}

}  // namespace
