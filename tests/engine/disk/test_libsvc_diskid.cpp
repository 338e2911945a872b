// Disk identification and the start-up tests: disk overlays in sector 0, a Windows
// left in hibernation, msdos.sys values and the Windows partition.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "engine/core/Switches.h"
#include "engine/disk/Disk.h"
#include "engine/disk/DiskId.h"
#include "engine/disk/PI.h"
#include "engine/fileaccess/FileAccess.h"
#include "engine/fileaccess/FileBase.h"
#include "support/TestSupport.h"
#include "support/disk_Engine.h"
#include "support/libsvc_Engine.h"

using namespace zktest;

namespace {

// The tests clear and compare only these bits, so other flags the engine has set on the disk stay
// as they are.
constexpr u32 kOverlayFlags = DI_EZDRIVE | DI_EZDRIVE_REDIRECT | DI_DISK_MANAGER | DI_DM_TYPE54 |
                              DI_DM_55AA;

// Low byte first, as the boot sector stores words: 430 (0x1AE) is written as AE 01. The string
// must already reach past at + 1.
void Put16(std::string& s, size_t at, unsigned v) {
  s[at] = static_cast<char>(v & 0xFF);
  s[at + 1] = static_cast<char>(v >> 8);
}

// A FAT16 partition at 2048 (14336 sectors) of an 8 MiB image.
std::string MakeFatImage(const TempDir& dir, const std::string& name) {
  std::string image = dir.File(name);
  // 2048 + 14336 sectors fill the 8 MiB exactly. With one sector per cluster the volume has more
  // than the 4085 clusters FAT16 needs; at four per cluster, 14336 sectors would give fewer than
  // 3584. A failed step returns an empty name, which the tests check for.
  if (!MakeImage(image, 8u << 20, "label: dos\n2048,14336,6\n")) return "";
  if (!MarkPreferenceSector(image)) return "";
  if (!MkfsFat(image, 2048, 14336, "-F 16 -s 1")) return "";
  return image;
}

std::string HostFile(const TempDir& dir, const std::string& name, const std::string& bytes) {
  std::string path = dir.File(name);
  // A failed write is reported but the path is still returned, since a function with a result
  // cannot use ASSERT.
  EXPECT_TRUE(WriteFile(path, bytes));
  return path;
}

// Whether the engine opens the file on this FAT partition: the start-up tests that
// read hiberfil.sys or msdos.sys stand on it.
bool FatFilesReadable(PART_INFO* pi, const char* path) {
  FILE_BASE* f = nullptr;
  // A null partition is turned down before the open, so the result of FirstFat can be passed
  // straight in. Success takes both a zero status and a handle.
  if (!pi || zkFileOpen(&f, path, FILE_OPEN_READ, pi, nullptr, 0) != 0 || !f) return false;
  EXPECT_EQ(zkFileClose(f, 0, nullptr), ZK_OK);
  return true;
}

PART_INFO* FirstFat(DISK_INFO* di) {
  // A null disk gives a null partition, so a disk that was not found ends as a failed check and
  // not as a crash.
  for (PART_INFO* pi = di ? di->FirstPi : nullptr; pi; pi = pi->Next)
    if (pi->Kind == PK_FAT || pi->Kind == PK_FAT32) return pi;
  return nullptr;
}

}  // namespace

TEST(DiskId, DiskManagerSignature) {
  TempDir dir;
  std::string image = MakePrimariesImage(dir);
  ASSERT_FALSE(image.empty());
  // Each case starts from this copy, so that no signature or partition type carries over from the
  // case before.
  const std::string original = ReadSectors(image, 0, 1);
  LibsvcEngine engine(dir, image);
  ASSERT_EQ(engine.status, 0u);
  DISK_INFO* di = FindDiskInfo(0);
  ASSERT_NE(di, nullptr);
  EXPECT_EQ(di->Flags & kOverlayFlags, 0u);

  struct Case {
    const char* name;
    unsigned offset;       // the word at byte 2
    unsigned at;           // where the two bytes go
    unsigned char b0, b1;
    bool type54;
    u32 flags;
  };
  // The word at byte 2 says where the signature is looked for. AA 55 there means Disk Manager, and
  // a partition of type 0x54 adds its own flag. The reversed pair sets DI_DM_55AA alone, even with
  // such an entry. Offset 430 is the last one accepted, and a signature at 300 does not count when
  // the word says 256.
  const Case cases[] = {
      {"0xAA 0x55 at the offset", 256, 256, 0xAA, 0x55, false, DI_DISK_MANAGER},
      {"with a 0x54 entry", 256, 256, 0xAA, 0x55, true, DI_DISK_MANAGER | DI_DM_TYPE54},
      {"reversed order", 256, 256, 0x55, 0xAA, true, DI_DM_55AA},
      {"offset 430", 430, 430, 0xAA, 0x55, false, DI_DISK_MANAGER},
      {"offset 431 is too far", 431, 431, 0xAA, 0x55, true, 0},
      {"no signature at the offset", 256, 300, 0xAA, 0x55, true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string s = original;
    Put16(s, 2, c.offset);
    s[c.at] = static_cast<char>(c.b0);
    s[c.at + 1] = static_cast<char>(c.b1);
    // 450 is the type byte of the first table entry (446 + 4), so this is the type of the second,
    // at 466.
    if (c.type54) s[450 + 16] = 0x54;
    ASSERT_TRUE(WriteSectors(image, 0, s));
    // Cleared before each call, so that a flag from an earlier case cannot pass for a result of
    // this one.
    di->Flags &= ~kOverlayFlags;
    // The engine is already running, so the function is called directly and has to find the sector
    // as it was just written.
    EXPECT_EQ(SetDiskManagerInstalledFlag(di), 0u);
    EXPECT_EQ(di->Flags & kOverlayFlags, c.flags);
  }
  ASSERT_TRUE(WriteSectors(image, 0, original));
  di->Flags &= ~kOverlayFlags;
  EXPECT_EQ(SetDiskManagerInstalledFlag(nullptr), 4u);
  EXPECT_EQ(SetEZDriveInstalledFlag(nullptr), 4u);
}

TEST(DiskId, EzDriveSignature) {
  TempDir dir;
  std::string image = MakePrimariesImage(dir);
  ASSERT_FALSE(image.empty());
  const std::string s0 = ReadSectors(image, 0, 1), s2 = ReadSectors(image, 2, 1),
                    s3 = ReadSectors(image, 3, 1);
  LibsvcEngine engine(dir, image);
  ASSERT_EQ(engine.status, 0u);
  DISK_INFO* di = FindDiskInfo(0);
  ASSERT_NE(di, nullptr);

  struct Case {
    const char* name;
    bool entry55;
    int sector;       // sector holding "AERMH", 0 for none
    unsigned at;
    bool redirectBit;
    ZKSTATUS rc;
    u32 flags;
  };
  // A 0x55 entry sets the redirect flag by itself, even where the missing signature makes the call
  // return 90. Without such an entry, the redirect bit in the signature's sector decides. 506 is
  // the last position searched: at 507 the five letters would still fit the sector, yet they are
  // not found.
  const Case cases[] = {
      {"0x55 entry without AERMH is corrupt", true, 0, 0, false, 90, DI_EZDRIVE_REDIRECT},
      {"0x55 entry and AERMH at 506 of sector 3", true, 3, 506, false, 0,
       DI_EZDRIVE | DI_EZDRIVE_REDIRECT},
      {"AERMH in sector 2 with the redirect bit", false, 2, 100, true, 0,
       DI_EZDRIVE | DI_EZDRIVE_REDIRECT},
      {"AERMH in sector 2 without the bit", false, 2, 0, false, 0, DI_EZDRIVE},
      {"AERMH past 506 is not looked for", false, 3, 507, false, 0, 0},
      {"nothing", false, 0, 0, false, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string a = s0, b = s2, d = s3;
    if (c.entry55) a[446 + 16 + 4] = 0x55;
    // Sector 0 also lands on d here, but the test below then leaves the buffer unchanged.
    std::string& sig = c.sector == 2 ? b : d;
    if (c.sector) {
      size_t n = std::min<size_t>(5, 512 - c.at);
      std::memcpy(&sig[c.at], "AERMH", n);
      // Byte 90 of the sector that holds the signature; bit 0 is the redirect bit. None of the
      // signature positions used in the table overlaps it.
      if (c.redirectBit) sig[90] = 1;
    }
    // Sectors 0, 2 and 3 are rewritten every time, which also wipes a signature the previous case
    // left in one of them.
    ASSERT_TRUE(WriteSectors(image, 0, a));
    ASSERT_TRUE(WriteSectors(image, 2, b));
    ASSERT_TRUE(WriteSectors(image, 3, d));
    di->Flags &= ~kOverlayFlags;
    EXPECT_EQ(SetEZDriveInstalledFlag(di), c.rc);
    EXPECT_EQ(di->Flags & kOverlayFlags, c.flags);
  }
  di->Flags &= ~kOverlayFlags;
  ASSERT_TRUE(WriteSectors(image, 0, s0));
  ASSERT_TRUE(WriteSectors(image, 2, s2));
  ASSERT_TRUE(WriteSectors(image, 3, s3));
}

TEST(DiskId, OverlaysAtStartUp) {
  TempDir dir;
  {
    std::string image = MakePrimariesImage(dir);
    ASSERT_FALSE(image.empty());
    std::string s = ReadSectors(image, 0, 1);
    // This time the signature is on the disk before the engine starts, so the flag has to come
    // from the start-up itself. The word at byte 2 points to 200, where AA 55 follows.
    Put16(s, 2, 200);
    s[200] = static_cast<char>(0xAA);
    s[201] = 0x55;
    ASSERT_TRUE(WriteSectors(image, 0, s));
    LibsvcEngine engine(dir, image);
    EXPECT_EQ(engine.status, 0u);
    DISK_INFO* di = FindDiskInfo(0);
    ASSERT_NE(di, nullptr);
    EXPECT_EQ(di->Flags & kOverlayFlags, DI_DISK_MANAGER);
  }
  {
    // An EZ-Drive entry whose signature is gone stops the start.
    std::string image = MakePrimariesImage(dir);
    ASSERT_FALSE(image.empty());
    std::string s = ReadSectors(image, 0, 1);
    s[446 + 16 + 4] = 0x55;
    ASSERT_TRUE(WriteSectors(image, 0, s));
    LibsvcEngine engine(dir, image);
    // The start reports 87 here, while a direct call of SetEZDriveInstalledFlag on the same
    // condition returns 90.
    EXPECT_EQ(engine.status, 87u);
    std::string log = engine.Stop();
    EXPECT_NE(log.find("EZDrive signature not detected, EZDrive is corrupt."), std::string::npos);
  }
}

TEST(DiskId, HibernateSignatureDecision) {
  std::string page(512, '\0');
  std::memcpy(&page[0], "hibr", 4);
  // The pointer stays good through the changes below, since they overwrite bytes in place and
  // never resize the string.
  const u8* p = reinterpret_cast<const u8*>(page.data());
  EXPECT_TRUE(IsW2kHibernateSignature(p, 512));
  EXPECT_FALSE(IsW2kHibernateSignature(p, 511));   // shorter than 512 bytes
  std::memcpy(&page[0], "HIBR", 4);
  EXPECT_FALSE(IsW2kHibernateSignature(p, 512));
  std::memcpy(&page[0], "wakeJSYP", 8);
  EXPECT_TRUE(IsMillenniumHibernateSignature(p, 512));
  // The eight signature bytes are all within the 100, but a buffer shorter than 512 is refused
  // before they count.
  EXPECT_FALSE(IsMillenniumHibernateSignature(p, 100));
  EXPECT_FALSE(IsW2kHibernateSignature(nullptr, 512));
}

TEST(DiskId, HibernationFileAtStartUp) {
  {
    TempDir dir;
    std::string image = MakeFatImage(dir, "probe.img");
    ASSERT_FALSE(image.empty());
    ASSERT_TRUE(McopyIn(image, 2048, HostFile(dir, "hiberfil.sys", "x"), "HIBERFIL.SYS"));
    // SW_IHF lets the start go on in spite of a hibernation file. This run shows that the engine
    // can open the file on FAT at all; otherwise a status of 0 in the cases below could just mean
    // that it was not read.
    LibsvcEngine engine(dir, image, "xp", {{SW_IHF, nullptr}});
    ASSERT_EQ(engine.status, 0u);
    ASSERT_TRUE(FatFilesReadable(FirstFat(FindDiskInfo(0)), "\\hiberfil.sys"));
  }
  struct Case {
    const char* name;
    std::string content;
    bool ihf;
    ZKSTATUS rc;
  };
  // The full files are 1024 bytes and the short one 104, under the 512 the signature test asks
  // for. Only lower-case "hibr" in a full file stops the start, with 98, and SW_IHF lifts even
  // that.
  const Case cases[] = {
      {"hibr", "hibr" + std::string(1020, 'x'), false, 98},
      {"HIBR", "HIBR" + std::string(1020, 'x'), false, 0},
      {"short hibr", "hibr" + std::string(100, 'x'), false, 0},
      {"hibr with IHF", "hibr" + std::string(1020, 'x'), true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    std::string image = MakeFatImage(dir, "hib.img");
    ASSERT_FALSE(image.empty());
    ASSERT_TRUE(McopyIn(image, 2048, HostFile(dir, "hiberfil.sys", c.content), "HIBERFIL.SYS"));
    std::vector<std::pair<u32, const char*>> sw;
    if (c.ihf) sw.push_back({SW_IHF, nullptr});
    LibsvcEngine engine(dir, image, "xp", sw);
    EXPECT_EQ(engine.status, c.rc);
    std::string log = engine.Stop();
    if (!c.ihf) {
      EXPECT_NE(log.find("hiberfile.sys found."), std::string::npos);
    }
  }
}

TEST(DiskId, HibernationTestTreatsUnreadableFilesAsAbsent) {
  // Whatever the file classes can do, a FAT partition without hiberfil.sys or
  // msdos.sys never stops the start.
  TempDir dir;
  std::string image = MakeFatImage(dir, "plain.img");
  ASSERT_FALSE(image.empty());
  LibsvcEngine engine(dir, image);
  EXPECT_EQ(engine.status, 0u);
  std::string log = engine.Stop();
  // The two log lines show that both searches were made, so the status of 0 does not come from
  // tests that were skipped.
  EXPECT_NE(log.find("hiberfile.sys NOT found."), std::string::npos);
  EXPECT_NE(log.find("under Millennium primaries"), std::string::npos);
}

TEST(DiskId, MsdosSysText) {
  char a[MSDOS_SYS_DIR_SIZE + 8], b[MSDOS_SYS_DIR_SIZE], h[MSDOS_SYS_DIR_SIZE];
  // Covers the awkward forms in one text: keys in mixed case, a tab and a blank before a value,
  // and a comment after a semicolon. HostWinBootDir contains the name WinBootDir and comes first,
  // so a plain substring search would put "C:" into b.
  std::string text =
      "[Paths]\r\nHostWinBootDir=\t C:\r\nwindir=C:\\WINDOWS;x\r\nWinBootDir=D:\\W98\r\n";
  ParseMsdosSysText(text.data(), static_cast<u32>(text.size()), a, b, h);
  EXPECT_STREQ(a, "C:\\WINDOWS");
  EXPECT_STREQ(b, "D:\\W98");
  EXPECT_STREQ(h, "C:");
  // Nine bytes or less give nothing.
  ParseMsdosSysText("WinDir=C:", 9, a, b, h);
  // a still held the directory from the first call, so this also shows that refused text clears
  // the output.
  EXPECT_STREQ(a, "");
  // A value longer than the outputs is cut, never copied past them.
  std::string longDir = "C:\\" + std::string(600, 'W');
  std::string big = "WinDir=" + longDir + "\r\n";
  // a is eight bytes longer than the size the parser works with. The fill pattern makes a write
  // past that size visible in the loop below. Null for the other two outputs is allowed.
  std::memset(a, 0x5A, sizeof a);
  ParseMsdosSysText(big.data(), static_cast<u32>(big.size()), a, nullptr, nullptr);
  // One place is kept for the terminating zero, so the 603 characters are cut to
  // MSDOS_SYS_DIR_SIZE - 1.
  EXPECT_EQ(std::strlen(a), MSDOS_SYS_DIR_SIZE - 1);
  EXPECT_EQ(std::string(a), longDir.substr(0, MSDOS_SYS_DIR_SIZE - 1));
  for (size_t i = MSDOS_SYS_DIR_SIZE; i < sizeof a; ++i) EXPECT_EQ(a[i], 0x5A) << i;
}

TEST(DiskId, MillenniumHibernationAndMsdosSys) {
  TempDir dir;
  std::string image = MakeFatImage(dir, "me.img");
  ASSERT_FALSE(image.empty());
  std::string msdos =
      "[Paths]\r\nwindir=C:\\WINDOWS\r\nWinBootDir=C:\\WINDOWS\r\nHostWinBootDir=\t C:\r\n";
  ASSERT_TRUE(McopyIn(image, 2048, HostFile(dir, "msdos.sys", msdos), "MSDOS.SYS"));
  // The directory has to exist before the hibernation file can be copied into it. It is the one
  // msdos.sys names, which is how the start-up test gets to VMMHIBER.W9X.
  ASSERT_TRUE(MmdIn(image, 2048, "WINDOWS"));
  ASSERT_TRUE(McopyIn(image, 2048, HostFile(dir, "vmm", "wakeJSYP" + std::string(600, 'z')),
                      "WINDOWS/VMMHIBER.W9X"));
  {
    // As with hiberfil.sys, a first run with SW_IHF shows that msdos.sys can be opened, so that
    // the 99 below rests on the file's contents. Each engine is in its own block and is gone
    // before the next opens the image.
    LibsvcEngine engine(dir, image, "xp", {{SW_IHF, nullptr}});
    ASSERT_EQ(engine.status, 0u);
    ASSERT_TRUE(FatFilesReadable(FirstFat(FindDiskInfo(0)), "\\msdos.sys"));
  }
  {
    LibsvcEngine engine(dir, image);
    EXPECT_EQ(engine.status, 99u);
  }
  {
    LibsvcEngine engine(dir, image, "xp", {{SW_IHF, nullptr}});
    ASSERT_EQ(engine.status, 0u);
    PART_INFO* pi = FirstFat(FindDiskInfo(0));
    ASSERT_NE(pi, nullptr);
    char a[MSDOS_SYS_DIR_SIZE], b[MSDOS_SYS_DIR_SIZE], h[MSDOS_SYS_DIR_SIZE];
    EXPECT_EQ(ReadMsdosSysDirs(pi, a, b, h), 0u);
    EXPECT_STREQ(a, "C:\\WINDOWS");
    EXPECT_STREQ(b, "C:\\WINDOWS");
    EXPECT_STREQ(h, "C:");
    // A null partition returns 4 and still empties the output, which held "C:\WINDOWS" until now.
    EXPECT_EQ(ReadMsdosSysDirs(nullptr, a, nullptr, nullptr), 4u);
    EXPECT_STREQ(a, "");
  }
}

TEST(DiskId, NoWindowsPartitionOnImages) {
  TempDir dir;
  std::string image = MakePrimariesImage(dir);
  ASSERT_FALSE(image.empty());
  LibsvcEngine engine(dir, image);
  ASSERT_EQ(engine.status, 0u);
  EXPECT_EQ(MarkWindowsPartition(), 0u);
  EXPECT_EQ(GetWindowsPartition(), nullptr);
  PART_INFO* pi = FindDiskInfo(0)->FirstPi;
  ASSERT_NE(pi, nullptr);
  // The flag is set by hand to show that GetWindowsPartition goes by PI_WINDOWS_DIR. It is cleared
  // again so the engine ends with the state it had.
  pi->Flags |= PI_WINDOWS_DIR;
  EXPECT_EQ(GetWindowsPartition(), pi);
  pi->Flags &= ~PI_WINDOWS_DIR;
}

TEST(DiskId, BiosDriveIdOfAnImage) {
  TempDir dir;
  std::string image = MakePrimariesImage(dir);
  ASSERT_FALSE(image.empty());
  LibsvcEngine engine(dir, image);
  ASSERT_EQ(engine.status, 0u);
  // The host layer has no firmware detection data and no ArcName links.
  EXPECT_FALSE(IsArcBootDisk(0));
  // With no firmware data to match the image against, the drive id stays 0 rather than taking a
  // BIOS number such as 0x80.
  EXPECT_EQ(FindDiskInfo(0)->BiosDriveId, 0);
  EXPECT_EQ(IsFAT32Supported(), 0u);
  EXPECT_EQ(IsMSDOS7orGreaterRunning(), 0u);
}
