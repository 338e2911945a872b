// The built-in boot code: installed by enWriteFatBootCode on mkfs.fat volumes in
// active partitions behind the project's MBR, then booted by qemu into a stand-in
// loader that prints one line on the serial port. Also the boot-sector backup file
// and the saved boot-sector files.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <set>
#include <sstream>
#include <string>

#include "engine/core/Engine.h"
#include "engine/disk/Disk.h"
#include "engine/disk/LogIO.h"
#include "engine/disk/PI.h"
#include "fs/fat/FatBootImages.h"
#include "fs/fat/FatFs.h"
#include "fs/fat/FatOpenFile.h"
#include "TestSupport.h"
#include "disk_Engine.h"
#include "fatfiles_Volume.h"

namespace {

using zktest::Quote;
using zktest::Run;
using zktest::RunResult;
using zktest::TempDir;

// Checks boot code on FAT volumes twice over: by the bytes it leaves in the image and, for the
// parameterised cases, by whether it starts a loader. The boot test goes through the exported call
// with a PART_INFO; the others mainly take a FAT_FILESYSTEM from a test volume and call its
// methods directly. A check usually reads the sectors, runs one operation, reads them again and
// compares the code area, the volume's own fields and the untouched sectors separately. The mtools
// and fsck checks after an operation run once the engine has been stopped, so they see the
// finished image.
constexpr std::uint32_t kStart = 2048;

std::string StandinSource() { return std::string(ZK_SOURCE_DIR) + "/tests/fs/fat/fixtures/standin_loader.asm"; }

// The shell's `command -v` exits with 0 when the program is found, so nothing is started just to
// probe for it.
bool HaveQemu() { return Run("command -v qemu-system-i386 >/dev/null 2>&1").status == 0; }

// The stand-in loader named `name` ("IO.SYS", "NTLDR") assembled into out.
bool AssembleStandin(const std::string& name, const std::string& out) {
  // The outer single quotes are for the shell and the inner double quotes reach nasm, so NAME is
  // defined as a string literal. The name goes in unescaped and must not contain quotes itself.
  return zktest::RunOk("nasm -f bin -DNAME='\"" + name + "\"' -o " + Quote(out) + " " +
                       Quote(StandinSource()) + " 2>&1")
             .status == 0;
}

// minfo's lines less those the boot-code write sets from the disk (CHS, hidden
// sectors, the OEM name) and the image's own name.
std::string MinfoFacts(const std::string& image) {
  // The image argument carries the partition's start, since the file holds a whole disk and the
  // volume begins at sector 2048.
  RunResult r = Run("MTOOLS_SKIP_CHECK=1 minfo -i " + zktest::MtoolsImage(image, kStart) + " :: 2>&1");
  std::istringstream in(r.output);
  std::string line, kept;
  for (; std::getline(in, line);) {
    // Matching is by substring and drops the entire line. A wanted fact on the same line as one of
    // these words would be lost to the comparison too.
    if (line.find("sectors per track") != std::string::npos || line.find("heads") != std::string::npos ||
        line.find("hidden sectors") != std::string::npos || line.find("banner") != std::string::npos ||
        line.find("cylinders") != std::string::npos || line.find("filename") != std::string::npos ||
        line.find("mformat ") != std::string::npos)
      continue;
    // getline removes the line end; putting it back keeps neighbouring lines apart in the compared
    // text.
    kept += line + "\n";
  }
  return kept;
}

// One volume layout with the loader code to install on it, and the sectors that the installation
// is allowed to touch.
struct BootCase {
  const char* name;
  const char* mkfs;
  std::uint32_t sectors;
  // The partition type as hexadecimal text for the partition script; "c" also selects the FSInfo
  // check in the test.
  const char* type;
  // The value given to enWriteFatBootCode: 1 in the rows for IO.SYS, MSDOS.SYS and WINBOOT.SYS, 3
  // in those for NTLDR.
  std::uint8_t loader;
  const char* file;        // the stand-in's name in the root
  // Sector numbers count from the start of the volume, not of the disk. Listing 12 does more than
  // permit a change: the test then requires one.
  std::set<std::uint32_t> mayChange;
};

// GoogleTest finds this by argument-dependent lookup and uses it to show the parameter; it has to
// stay in the namespace of BootCase.
void PrintTo(const BootCase& c, std::ostream* os) { *os << c.name; }

class FatBootImages : public ::testing::TestWithParam<BootCase> {};

// Builds a partitioned disk, puts files on it, installs the code through the engine, compares the
// volume before and after, and boots the same image. The byte checks come before the boot, so that
// whatever the guest does cannot disturb them.
TEST_P(FatBootImages, InstalledCodeBootsTheStandinAndKeepsTheVolume) {
  const BootCase& c = GetParam();
  if (!HaveQemu()) GTEST_SKIP() << "qemu-system-i386 is not installed";
  ASSERT_TRUE(zktest::RequireTool("nasm"));
  TempDir dir;
  const std::string img = dir.File("disk.img");
  char script[96];
  // A partition script of start, size, type and the active flag; the FAT32 rows give
  // "2048,80000,c,*". The active flag is what the boot code in the MBR looks for.
  std::snprintf(script, sizeof script, "label: dos\n%u,%u,%s,*\n", kStart, c.sectors, c.type);
  // 64 sectors are left after the partition. For 6,000 sectors the image is (2048 + 6000 + 64) *
  // 512 = 4,153,344 bytes; the cast makes the product 64-bit.
  ASSERT_TRUE(zktest::MakeImage(img, (static_cast<std::uint64_t>(kStart) + c.sectors + 64) * 512, script));
  ASSERT_TRUE(zktest::MkfsFat(img, kStart, c.sectors, std::string(c.mkfs) + " -n ZKBOOT"));
  std::string mbr;
  ASSERT_TRUE(zktest::ReadFile(std::string(ZK_BINARY_DIR) + "/resources/mbr.bin", mbr));
  // Only the first 440 bytes come from mbr.bin. The rest of sector 0 stays as the partitioning
  // left it, because it holds the disk signature, the partition table and the closing 55 AA.
  ASSERT_TRUE(zktest::WriteSectors(img, 0, mbr.substr(0, 440) + zktest::ReadSectors(img, 0, 1).substr(440)));
  // A hole of one cluster before another file: the loader's chain is not contiguous.
  const std::string standin = dir.File("standin.bin");
  ASSERT_TRUE(AssembleStandin(c.file == std::string("NTLDR") ? "NTLDR" : "IO.SYS", standin));
  // 700 bytes fill one cluster of 1,024 bytes but need two of 512, so the hole left by A depends
  // on the row's cluster size.
  ASSERT_TRUE(zktest::WriteFile(dir.File("a"), std::string(700, 'a')));
  ASSERT_TRUE(zktest::WriteFile(dir.File("b"), std::string(700, 'b')));
  ASSERT_TRUE(zktest::McopyIn(img, kStart, dir.File("a"), "/A"));
  ASSERT_TRUE(zktest::McopyIn(img, kStart, dir.File("b"), "/B"));
  zktest::RunOk("MTOOLS_SKIP_CHECK=1 mdel -i " + zktest::MtoolsImage(img, kStart) + " ::/A 2>&1");
  ASSERT_TRUE(zktest::McopyIn(img, kStart, standin, std::string("/") + c.file));
  ASSERT_TRUE(zktest::MarkPreferenceSector(img));

  // Both references are taken after the last file has been copied in; taken earlier, those copies
  // would show up as changes made by the boot code.
  const std::string facts = MinfoFacts(img);
  const std::string before = zktest::ReadSectors(img, kStart, c.sectors);
  {
    // The environment has to name the image before the session starts. The enclosing block ends
    // the session before the image is read again and handed to qemu.
    zktest::SetDiskEnvironment(dir, img);
    zktest::EngineSession session;
    ASSERT_EQ(session.Start(), 0u);
    PART_INFO* part = zktest::PartitionAt(kStart);
    ASSERT_NE(part, nullptr);
    ASSERT_EQ(enWriteFatBootCode(part, c.loader), 0u);
  }
  const std::string after = zktest::ReadSectors(img, kStart, c.sectors);
  ASSERT_EQ(after.size(), before.size());
  std::set<std::uint32_t> changed;
  // Compares sector by sector. The largest volume has 80,000 sectors, so s * 512 stays near 41
  // million and fits in 32 bits.
  for (std::uint32_t s = 0; s < c.sectors; ++s)
    if (before.compare(s * 512, 512, after, s * 512, 512) != 0) changed.insert(s);
  // Without this an installation that wrote nothing would pass the checks on allowed sectors.
  EXPECT_TRUE(changed.count(0));
  for (std::uint32_t s : changed) {
    EXPECT_TRUE(c.mayChange.count(s)) << "sector " << s << " changed";
  }
  // Applies to the FAT32 NTLDR row, whose code continues in sector 12. If that sector were left
  // alone, the first part would have nothing to go on with.
  if (c.mayChange.count(12)) {
    EXPECT_TRUE(changed.count(12)) << "no continuation sector";
  }
  if (std::string(c.type) == "c") {
    // FSInfo is sector 1 of the volume; the eight bytes at 488 are the free cluster count and the
    // next-free hint. Sector 1 is in the allowed set, so the set alone would not catch counts
    // overwritten by the image.
    EXPECT_EQ(before.substr(512 + 488, 8), after.substr(512 + 488, 8)) << "FSInfo counts";
  }
  EXPECT_EQ(MinfoFacts(img), facts);
  std::uint32_t hidden = 0;
  // The hidden-sector field at 0x1C must equal the partition's start, 2048, since boot code adds
  // it to volume sectors to get disk sectors. memcpy avoids an unaligned read.
  std::memcpy(&hidden, after.data() + 0x1C, 4);
  EXPECT_EQ(hidden, kStart);
  RunResult fsck = zktest::FsckFat(img, kStart, c.sectors);
  EXPECT_EQ(fsck.status, 0) << fsck.output;

  const std::string serial = dir.File("serial.out");
  // The time limit ends a guest that hangs. The isa-debug-exit device lets the guest end qemu by
  // writing to port 0xf4, and qemu's status is then odd, so a status other than 0 is no failure
  // and is only printed.
  RunResult boot = zktest::Run("timeout 60 qemu-system-i386 -nographic -monitor none -net none -no-reboot -m 16 "
                       "-serial file:" + Quote(serial) +
                       " -device isa-debug-exit,iobase=0xf4,iosize=0x04 -drive file=" + Quote(img) +
                       ",format=raw,if=ide 2>&1");
  std::string out;
  zktest::ReadFile(serial, out);
  const std::string want = std::string("STAND-IN ") + (c.file == std::string("NTLDR") ? "NTLDR" : "IO.SYS") +
                           " STARTED";
  EXPECT_NE(out.find(want), std::string::npos) << "qemu status " << boot.status << ":\n" << out;
}

INSTANTIATE_TEST_SUITE_P(
    Loaders, FatBootImages,
    ::testing::Values(BootCase{"Fat12IoSys", "-F 12 -s 2", 6000, "1", 1, "IO.SYS", {0}},
                      BootCase{"Fat16IoSys", "-F 16", 32768, "6", 1, "IO.SYS", {0}},
                      BootCase{"Fat16Ntldr", "-F 16", 32768, "6", 3, "NTLDR", {0}},
                      BootCase{"Fat16MsdosSys", "-F 16 -s 2", 32768, "6", 1, "MSDOS.SYS", {0}},
                      BootCase{"Fat32IoSys", "-F 32 -s 1", 80000, "c", 1, "IO.SYS", {0, 1, 2}},
                      BootCase{"Fat32Ntldr", "-F 32 -s 1", 80000, "c", 3, "NTLDR", {0, 1, 2, 12}},
                      BootCase{"Fat32WinbootSys", "-F 32 -s 1", 80000, "c", 1, "WINBOOT.SYS", {0, 1, 2}}),
    [](const ::testing::TestParamInfo<BootCase>& i) { return std::string(i.param.name); });

// Each call has one bad argument: loader type 2 with a real partition, then no partition with a
// valid type. Both must give 4, and the boot sector must still hold its old bytes.
TEST(FatBootCode, WriteRefusesLoaderTypesOtherThanOneAndThree) {
  zktest::FatTestVolume vol;
  ASSERT_TRUE(vol.Make("-F 16 -s 2", 40000, 0x06));
  ASSERT_TRUE(vol.Start());
  const std::string before = zktest::ReadSectors(vol.Image(), vol.kStart, 1);
  EXPECT_EQ(enWriteFatBootCode(vol.Part(), 2), 4u);
  EXPECT_EQ(enWriteFatBootCode(nullptr, 1), 4u);
  vol.Stop();
  EXPECT_EQ(zktest::ReadSectors(vol.Image(), vol.kStart, 1), before);
}

// ---- recognition, replacement and BOOTSECT.F16 on a FAT16 volume ----

class FatBootSectFile : public ::testing::Test {
 protected:
  // Starts each test on a fresh FAT16 volume that still has mkfs.fat's own boot code.
  void SetUp() override {
    ASSERT_TRUE(vol.Make("-F 16 -s 2 -n SAVED", 40000, 0x06));
    ASSERT_TRUE(vol.Start());
    fs = vol.TakeFs();
    ASSERT_NE(fs, nullptr);
  }
  // Reads through the engine's handle rather than the image file, so it needs a started volume.
  // The check inside is an EXPECT because ASSERT cannot be used in a function that returns a
  // value.
  std::string Sector0() {
    u8 b[512];
    EXPECT_EQ(zkLogRead(static_cast<u32>(fs->handle), 0, b, 1), 0u);
    return std::string(reinterpret_cast<char*>(b), 512);
  }
  // A one-sector image of the loader type whose code area carries a mark.
  std::string MarkedImage(u32 type, const char* mark) {
    std::string s(reinterpret_cast<const char*>(type == 1 ? FAT_BOOT_FAT16_IOSYS : FAT_BOOT_FAT16_NTLDR), 512);
    // 0x1F0 is 496, so the 8 characters of "FILECODE" end before 504 and leave the signature at
    // 510 alone. A mark longer than 14 characters would run into it. Equal lengths keep the string
    // at 512 bytes.
    s.replace(0x1F0, std::strlen(mark), mark);
    return s;
  }
  zktest::FatTestVolume vol;
  // Tests stop using this once vol is stopped; one that remakes the volume has to take a new
  // pointer.
  FAT_FILESYSTEM* fs = nullptr;
};

// The names are searched as 11-byte directory names padded with spaces, without a dot. The
// overload without an argument looks at the volume's own boot sector.
TEST_F(FatBootSectFile, RecognitionOfTheLoaderNames) {
  std::string s(512, '\0');
  EXPECT_EQ(fs->DetectBootLoader(reinterpret_cast<const u8*>(s.data())), 0u);
  EXPECT_FALSE(fs->HasKnownBootCode(reinterpret_cast<const u8*>(s.data())));
  s.replace(500, 11, "IO      SYS");   // the last offset searched
  EXPECT_EQ(fs->DetectBootLoader(reinterpret_cast<const u8*>(s.data())), 1u);
  EXPECT_TRUE(fs->HasIoSysBootCode(reinterpret_cast<const u8*>(s.data())));
  // The sector now holds both names, NTLDR at 3 and IO.SYS at 500, and the answer is 3. A change
  // to the search order has to keep that result.
  s.replace(3, 11, "NTLDR      ");
  EXPECT_EQ(fs->DetectBootLoader(reinterpret_cast<const u8*>(s.data())), 3u);
  EXPECT_TRUE(fs->HasNtldrBootCode(reinterpret_cast<const u8*>(s.data())));
  std::string tail(512, '\0');
  // Starting at 501 the name fills bytes 501 to 511, one start past the last offset searched, so
  // it is not found.
  tail.replace(501, 11, "IO      SYS");   // would reach past the sector's last byte
  EXPECT_EQ(fs->DetectBootLoader(reinterpret_cast<const u8*>(tail.data())), 0u);
  // mkfs.fat's boot sector names neither.
  EXPECT_EQ(fs->DetectBootLoader(), 0u);
  u8 buf[512];
  // A null buffer and an unknown loader type both give 4; a valid type fills the buffer with code
  // that detection then recognises.
  EXPECT_EQ(fs->GetBootCode(nullptr, 1), 4u);
  EXPECT_EQ(fs->GetBootCode(buf, 2), 4u);
  ASSERT_EQ(fs->GetBootCode(buf, 3), 0u);
  EXPECT_EQ(fs->DetectBootLoader(buf), 3u);
}

// For each row, ReplaceBootCode is tried on a copy of the sector in memory, and RefreshBootCode
// must then leave exactly those bytes on the disk.
TEST_F(FatBootSectFile, EdgeCasesOfReplaceAndRefresh) {
  struct Case {
    const char* what;
    u32 volumeLoader;      // 0: mkfs.fat's own code stays
    u32 fileLoader;        // 0: no BOOTSECT.F16
    bool wantFileCode;     // else the built-in image of the volume's loader
  };
  // The saved file's code is taken only if it names the same loader as the volume. With a
  // different loader or no file the built-in image is used, and a volume with neither loader is
  // left as it is.
  const Case cases[] = {
      {"neither loader", 0, 1, false},
      {"file and volume name IO.SYS", 1, 1, true},
      {"file names NTLDR, volume IO.SYS", 1, 3, false},
      {"no file", 3, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // SetUp, or the previous round, has left a started volume. The file system object is released
    // and the volume stopped before a new image is made.
    vol.ReleaseFs();
    vol.Stop();
    ASSERT_TRUE(vol.Make("-F 16 -s 2 -n SAVED", 40000, 0x06));
    ASSERT_TRUE(vol.Start());
    fs = vol.TakeFs();
    ASSERT_NE(fs, nullptr);
    const std::string mkfsSector = Sector0();
    if (c.volumeLoader) {
      ASSERT_EQ(fs->InstallBootCode(c.volumeLoader), 0u);
    }
    std::string fileSector;
    if (c.fileLoader) {
      fileSector = MarkedImage(c.fileLoader, "FILECODE");
      ASSERT_EQ(fs->WriteBootSectFile(reinterpret_cast<const u8*>(fileSector.data())), 0u);
    }
    // Read after the file was written, so it is the state that ReplaceBootCode starts from.
    const std::string installed = Sector0();
    std::string b = installed;
    ASSERT_EQ(fs->ReplaceBootCode(reinterpret_cast<u8*>(b.data()), true), 0u);
    // Unrecognised code must survive even though an IO.SYS file is present, and the call still
    // reports success. There is nothing to refresh, so the round ends here.
    if (!c.volumeLoader) {
      EXPECT_EQ(b, mkfsSector);
      continue;
    }
    // The BPB is the volume's in either case.
    EXPECT_EQ(b.substr(0x0B, 0x3E - 0x0B), installed.substr(0x0B, 0x3E - 0x0B));
    if (c.wantFileCode) {
      // On FAT16 the code begins at 0x3E, after the BPB and its extension. The mark at 0x1F0 lies
      // in this part and tells the file's code from the built-in image.
      EXPECT_EQ(b.substr(0x3E), fileSector.substr(0x3E));
    } else {
      const u8* image = c.volumeLoader == 1 ? FAT_BOOT_FAT16_IOSYS : FAT_BOOT_FAT16_NTLDR;
      EXPECT_EQ(b.substr(0x3E), std::string(reinterpret_cast<const char*>(image) + 0x3E, 512 - 0x3E));
    }
    ASSERT_EQ(fs->RefreshBootCode(), 0u);
    EXPECT_EQ(Sector0(), b);
  }
}

// Follows one sector through the file and back: saved, read, saved again, then restored over
// altered code.
TEST_F(FatBootSectFile, BackupFileIsOneHiddenSystemSectorThatReadsBack) {
  const std::string sector0 = Sector0();
  ASSERT_EQ(fs->BackupBootSector(), 0u);
  u8 back[512];
  ASSERT_EQ(fs->ReadBootSectFile(back), 0u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(back), 512), sector0);
  // Written again: the existing file is reused.
  ASSERT_EQ(fs->BackupBootSector(), 0u);
  // Restored over a changed sector 0: the file's code with the present BPB.
  std::string changed = sector0;
  // 0x100 is well inside the code area, so the restore has to bring these bytes back from the
  // file.
  changed.replace(0x100, 4, "XXXX");
  ASSERT_EQ(zkLogWrite(static_cast<u32>(fs->handle), 0, changed.data(), 1), 0u);
  ASSERT_EQ(fs->RestoreBootSectorFromFile(), 0u);
  EXPECT_EQ(Sector0().substr(0x100, 4), sector0.substr(0x100, 4));
  vol.Stop();
  zktest::RunResult attrs = vol.Mtools("mattrib ::/BOOTSECT.F16");
  // mattrib prints the attribute letters in fixed columns: archive, then system, hidden and
  // read-only.
  EXPECT_NE(attrs.output.find("A  SHR"), std::string::npos) << attrs.output;
  std::string bytes;
  ASSERT_TRUE(zktest::McopyOut(vol.Image(), vol.kStart, "/BOOTSECT.F16", bytes));
  // Comparing whole strings also checks the length: the file must be exactly 512 bytes.
  EXPECT_EQ(bytes, sector0);
  zktest::RunResult fsck = vol.Fsck();
  EXPECT_EQ(fsck.status, 0) << fsck.output;
}

// SetUp leaves no BOOTSECT.F16 on the volume. The restore passes on the same code, 504, as the
// read it depends on.
TEST_F(FatBootSectFile, ReadingAMissingBackupFileIsFileNotFound) {
  u8 b[512];
  EXPECT_EQ(fs->ReadBootSectFile(b), 504u);
  EXPECT_EQ(fs->RestoreBootSectorFromFile(), 504u);
}

// Each volume has one usable copy and one too short; the names change places between the rows, so
// both file names are tried in both roles.
TEST(FatSavedBootSectors, CopiesTakeTheVolumesBpbAndMissingOrShortOnesAreSkipped) {
  struct Case {
    const char* mkfs;
    std::uint32_t sectors;
    unsigned type;
    const char* present;   // a whole-sector copy
    const char* shortOne;  // shorter than a sector
  };
  const Case cases[] = {
      {"-F 16 -s 2", 40000, 0x06, "/BOOTSECT.DOS", "/BOOTSECT.W40"},
      {"-F 32 -s 1", 80000, 0x0B, "/BOOTSECT.W40", "/BOOTSECT.DOS"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mkfs);
    zktest::FatTestVolume vol;
    ASSERT_TRUE(vol.Make(c.mkfs, c.sectors, c.type));
    // The fill byte makes fields taken from the volume stand out. The jump and the 55 AA at the
    // end give the copy the outer form of a boot sector.
    std::string copy(512, '\x5A');
    copy.replace(0, 3, "\xEB\x3C\x90");
    copy.replace(510, 2, "\x55\xAA");
    ASSERT_TRUE(zktest::WriteFile(vol.Dir().File("copy"), copy));
    ASSERT_TRUE(zktest::WriteFile(vol.Dir().File("short"), std::string(100, 's')));
    ASSERT_TRUE(zktest::McopyIn(vol.Image(), vol.kStart, vol.Dir().File("copy"), c.present));
    ASSERT_TRUE(zktest::McopyIn(vol.Image(), vol.kStart, vol.Dir().File("short"), c.shortOne));
    ASSERT_TRUE(vol.Start());
    FAT_FILESYSTEM* fs = vol.TakeFs();
    ASSERT_NE(fs, nullptr);
    u8 boot[512];
    ASSERT_EQ(zkLogRead(static_cast<u32>(fs->handle), 0, boot, 1), 0u);
    ASSERT_EQ(fs->UpdateSavedBootSectors(), 0u);
    vol.Stop();
    std::string got, shortGot;
    ASSERT_TRUE(zktest::McopyOut(vol.Image(), vol.kStart, c.present, got));
    ASSERT_TRUE(zktest::McopyOut(vol.Image(), vol.kStart, c.shortOne, shortGot));
    ASSERT_EQ(got.size(), 512u);
    const bool is32 = c.type == 0x0B;
    // Sizes, FAT geometry and serial number from the volume; the code stays.
    EXPECT_EQ(got.substr(0x0B, 0x18 - 0x0B), std::string(reinterpret_cast<char*>(boot) + 0x0B, 0x18 - 0x0B));
    // The serial number sits at 0x27 in a FAT12/16 boot sector and at 0x43 in a FAT32 one, whose
    // BPB is 28 bytes longer.
    const size_t serial = is32 ? 0x43 : 0x27;
    EXPECT_EQ(got.substr(serial, 4), std::string(reinterpret_cast<char*>(boot) + serial, 4));
    EXPECT_EQ(got.substr(0x100, 16), copy.substr(0x100, 16));
    // A short file is no error: the update returned 0 and the 100 bytes are as they were.
    EXPECT_EQ(shortGot, std::string(100, 's'));
    zktest::RunResult fsck = vol.Fsck();
    EXPECT_EQ(fsck.status, 0) << fsck.output;
  }
}

// The volume gets IO.SYS code while the saved copy holds altered NTLDR code. This shows that a
// saved copy is renewed by the loader it names, not by the one on the volume.
TEST(FatBootCode, Fat32RefreshKeepsFsInfoCountsAndUpdatesSavedCode) {
  zktest::FatTestVolume vol;
  ASSERT_TRUE(vol.Make("-F 32 -s 1", 80000, 0x0B));
  std::string copy(reinterpret_cast<const char*>(FAT_BOOT_FAT32_NTLDR), 512);
  // The altered bytes lie past 0x5A, where FAT32 code begins, so the update has to overwrite them
  // for the comparison at the end to hold.
  copy.replace(0x100, 8, "OLD CODE");
  ASSERT_TRUE(zktest::WriteFile(vol.Dir().File("copy"), copy));
  ASSERT_TRUE(zktest::McopyIn(vol.Image(), vol.kStart, vol.Dir().File("copy"), "/BOOTSECT.DOS"));
  ASSERT_TRUE(vol.Start());
  FAT_FILESYSTEM* fs = vol.TakeFs();
  ASSERT_NE(fs, nullptr);
  ASSERT_EQ(fs->InstallBootCode(1), 0u);
  // 13 sectors are 0 to 12: the boot sector, FSInfo, the usual backup at 6 and the NTLDR
  // continuation sector.
  const std::string before = zktest::ReadSectors(vol.Image(), vol.kStart, 13);
  ASSERT_EQ(fs->RefreshBootCode(), 0u);
  ASSERT_EQ(fs->UpdateSavedBootCode(), 0u);
  vol.Stop();
  const std::string after = zktest::ReadSectors(vol.Image(), vol.kStart, 13);
  EXPECT_EQ(after, before);   // the same code again: nothing changes, FSInfo included
  std::string got;
  ASSERT_TRUE(zktest::McopyOut(vol.Image(), vol.kStart, "/BOOTSECT.DOS", got));
  EXPECT_EQ(got.substr(0x5A), std::string(reinterpret_cast<const char*>(FAT_BOOT_FAT32_NTLDR) + 0x5A, 512 - 0x5A));
  EXPECT_EQ(got.substr(0x0B, 0x0D), before.substr(0x0B, 0x0D));
}

}  // namespace

namespace {

TEST(FatBootCode, BootSectorWithFreshCodeTakesTheIoSysImage) {
  for (const auto& k : {zktest::kFatKinds[0], zktest::kFatKinds[2]}) {
    SCOPED_TRACE(k.name);
    zktest::FatTestVolume vol;
    ASSERT_TRUE(vol.Make(k.mkfs, k.sectors, k.type));
    const std::string before = zktest::ReadSectors(vol.Image(), vol.kStart, 3);
    ASSERT_TRUE(vol.Start());
    FAT_FILESYSTEM* fs = vol.TakeFs();
    ASSERT_NE(fs, nullptr);
    const bool is32 = fs->volumeInfo->fatType == FAT_TYPE_32;
    ASSERT_EQ(fs->WriteBootSector(true), 0u);
    EXPECT_EQ(fs->DetectBootLoader(), 1u);
    vol.Stop();
    const std::string after = zktest::ReadSectors(vol.Image(), vol.kStart, 3);
    // The start of the code depends on the BPB's length: 0x5A on FAT32, 0x3E otherwise. Comparing
    // from an earlier offset would include fields that belong to the volume.
    const size_t code = is32 ? 0x5A : 0x3E;
    const u8* image = is32 ? FAT_BOOT_FAT32_IOSYS : FAT_BOOT_FAT16_IOSYS;
    EXPECT_EQ(after.substr(code, 512 - code), std::string(reinterpret_cast<const char*>(image) + code, 512 - code));
    const size_t serial = is32 ? 0x43 : 0x27;
    EXPECT_EQ(after.substr(serial, 4), before.substr(serial, 4));
    EXPECT_EQ(after.substr(0x1C, 4), before.substr(0x1C, 4));   // hidden sectors as on the disk
    if (is32) {
      // The third sector holds more FAT32 code and must match the image in full. The second is
      // FSInfo, so just its free count is compared with the old one.
      EXPECT_EQ(after.substr(1024), std::string(reinterpret_cast<const char*>(image) + 1024, 512));
      EXPECT_EQ(after.substr(512 + 488, 4), before.substr(512 + 488, 4));   // the free count
    }
    zktest::RunResult fsck = vol.Fsck();
    EXPECT_EQ(fsck.status, 0) << fsck.output;
  }
}

}  // namespace

namespace {

// Loader 3 on FAT32 needs sector 12 besides the first sectors, so it must be reserved and clear of
// the backup. With 8 reserved sectors the FAT begins at 8 and owns sector 12; loader 1 does not
// use that sector and is accepted there.
TEST(FatBootCode, Fat32CodeGoesOnlyWhereTheReservedSectorsHoldIt) {
  struct Case {
    const char* mkfs;
    u32 loader;
    ZKSTATUS want;
  };
  const Case cases[] = {
      {"-F 32 -s 1 -R 8 -b 6", 3, ZK_NOT_SUPPORTED},   // sector 12 is the FAT's
      {"-F 32 -s 1 -R 8 -b 6", 1, ZK_OK},
      {"-F 32 -s 1 -R 32 -b 20", 1, ZK_OK},
      {"-F 32 -s 1 -R 32 -b 11", 3, ZK_NOT_SUPPORTED},  // the backup covers 12
      {"-F 32 -s 1 -R 32 -b 20", 3, ZK_OK},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.mkfs) + " loader " + std::to_string(c.loader));
    zktest::FatTestVolume vol;
    ASSERT_TRUE(vol.Make(c.mkfs, 80000, 0x0B));
    // 40 sectors take in the largest reserved area here, 32, and the first sectors of the FAT
    // behind it.
    const std::string before = zktest::ReadSectors(vol.Image(), vol.kStart, 40);
    ASSERT_TRUE(vol.Start());
    FAT_FILESYSTEM* fs = vol.TakeFs();
    ASSERT_NE(fs, nullptr);
    EXPECT_EQ(fs->InstallBootCode(c.loader), c.want);
    vol.Stop();
    const std::string after = zktest::ReadSectors(vol.Image(), vol.kStart, 40);
    if (c.want != ZK_OK) {
      // A refusal has to come before the first write. Comparing to a bool keeps 20 KB of binary
      // data out of the failure message.
      EXPECT_TRUE(after == before);
      continue;
    }
    // fsck would report FAT entries overwritten by code.
    zktest::RunResult fsck = vol.Fsck();
    EXPECT_EQ(fsck.status, 0) << fsck.output;
  }
}

}  // namespace
