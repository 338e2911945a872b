// Kinds, labels and serial numbers of partition records over real file systems,
// with blkid and the tools' own output as the oracle.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "support/TestSupport.h"
#include "engine/disk/Disk.h"
#include "engine/disk/Memory.h"
#include "engine/disk/PI.h"
#include "engine/disk/PartKind.h"
#include "fs/ntfs/NtfsServices.h"
#include "support/pi_Disk.h"

using namespace zktest;

namespace {

// Formats several real file systems side by side in one disk image, makes partition records
// straight from start, length and type, and compares them with blkid's answers and the raw
// sectors. The table of cases drives both halves: suite setup formats each place once, and each
// test that needs records opens the image with its own disk object. Some tests make one sector
// unreadable to follow the fallback paths. A few pick their case by index, so the order of the
// table matters.
constexpr std::uint64_t kMiB = 2048;   // sectors

// The tool picks the formatter in SetUpTestSuite, which gets args unchanged, and kind is what the
// record must show. In the table each place ends 1 MiB before the next: fat12 covers 1 to 5 MiB
// and fat16 starts at 6. The last one ends at 180 MiB, inside the 190 MiB image.
struct KindCase {
  const char* name;
  std::uint64_t start;
  std::uint64_t sectors;
  unsigned type;
  const char* tool;   // "fat", "ext", "ntfs", "swap", "zero"
  const char* args;
  unsigned kind;
};

// Each file system at its own place of one image; no partition table is needed
// because the records are made directly from (start, length, type).
const KindCase kCases[] = {
    {"fat12", 1 * kMiB, 4 * kMiB, 0x01, "fat", "-F 12 -n FAT12LBL -i 1234ABCD", PK_FAT},
    {"fat16", 6 * kMiB, 16 * kMiB, 0x06, "fat", "-F 16 -n DATA -i 0BADF00D", PK_FAT},
    {"fat16 no label", 23 * kMiB, 16 * kMiB, 0x0E, "fat", "-F 16 -i 00C0FFEE", PK_FAT},
    {"fat32", 40 * kMiB, 40 * kMiB, 0x0C, "fat", "-F 32 -n BIG32 -i 89ABCDEF", PK_FAT32},
    {"fat16 on an IFS type", 81 * kMiB, 16 * kMiB, 0x07, "fat", "-F 16 -n IFSFAT", PK_FAT},
    {"ext2 plain", 98 * kMiB, 8 * kMiB, 0x83, "ext", "-t ext2 -O ^ext_attr,^resize_inode,^dir_index",
     PK_EXT2},
    {"ext3 plain", 107 * kMiB, 8 * kMiB, 0x83, "ext", "-t ext3 -O ^ext_attr,^resize_inode,^dir_index",
     PK_EXT3},
    {"ext3 default", 116 * kMiB, 8 * kMiB, 0x83, "ext", "-t ext3", PK_EXT3},
    {"ext2 default", 125 * kMiB, 8 * kMiB, 0x83, "ext", "-t ext2", PK_EXT2},
    {"ntfs", 134 * kMiB, 16 * kMiB, 0x07, "ntfs", "-L NTVOL", PK_NTFS},
    {"swap", 151 * kMiB, 4 * kMiB, 0x82, "swap", "-L SWAPLBL", PK_LINUX_SWAP},
    {"zeroed FAT entry", 156 * kMiB, 4 * kMiB, 0x06, "zero", "", PK_UNFORMATTED},
    {"zeroed FAT32 entry", 161 * kMiB, 4 * kMiB, 0x0B, "zero", "", PK_UNFORMATTED},
    {"zeroed NTFS entry", 166 * kMiB, 4 * kMiB, 0x07, "zero", "", PK_UNFORMATTED},
    {"zeroed swap entry", 171 * kMiB, 4 * kMiB, 0x82, "zero", "", PK_OTHER},
    {"zeroed Linux entry", 176 * kMiB, 4 * kMiB, 0x83, "zero", "", PK_LINUX},
};

std::string RightTrim(std::string s) {
  while (!s.empty() && s.back() == ' ') s.pop_back();
  return s;
}

// "1234-ABCD" (FAT) or the 16 hex digits of NTFS: the low 32 bits as a number.
std::uint32_t SerialFromUuid(std::string uuid) {
  std::string hex;
  for (char c : uuid)
    if (c != '-') hex += c;
  // NTFS gives 16 digits, and the last 8 are the low half; FAT's 1234-ABCD is already 8 digits and
  // becomes 0x1234ABCD. std::stoul throws on an empty string, so callers check the UUID first.
  if (hex.size() > 8) hex = hex.substr(hex.size() - 8);
  return static_cast<std::uint32_t>(std::stoul(hex, nullptr, 16));
}

// Copies four bytes in host order, which matches the little-endian disk fields on a little-endian
// host. The caller keeps at + 4 within the string.
std::uint32_t ReadU32(const std::string& bytes, size_t at) {
  std::uint32_t v = 0;
  std::memcpy(&v, bytes.data() + at, 4);
  return v;
}

class PiKinds : public ::testing::Test {
 protected:
  // Runs once before the first test, so the tests share one image and must not change it. A "zero"
  // case matches no tool: made stays true and its place keeps what MakeImage put there.
  static void SetUpTestSuite() {
    dir_ = new TempDir();
    image_ = dir_->File("kinds.img");
    ASSERT_TRUE(MakeImage(image_, 190ull * 1024 * 1024, ""));
    for (const KindCase& c : kCases) {
      const std::string tool = c.tool;
      bool made = true;
      if (tool == "fat") made = MkfsFat(image_, c.start, c.sectors, c.args);
      if (tool == "ext") made = MkfsExt(image_, c.start, c.sectors, c.args);
      if (tool == "ntfs") made = MkfsNtfs(image_, c.start, c.sectors, c.args);
      if (tool == "swap") made = MkSwap(image_, c.start, c.sectors, c.args);
      ASSERT_TRUE(made) << c.name;
    }
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  static TempDir* dir_;
  static std::string image_;
};
TempDir* PiKinds::dir_ = nullptr;
std::string PiKinds::image_;

TEST_F(PiKinds, KindsLabelsAndSerialsMatchTheTools) {
  PiDisk disk(image_);
  ASSERT_TRUE(disk.ok());
  for (const KindCase& c : kCases) {
    SCOPED_TRACE(c.name);
    PART_INFO* pi = nullptr;
    ASSERT_EQ(NewPi(disk.di(), 0, nullptr, 0, static_cast<u32>(c.start),
                    static_cast<u32>(c.sectors), static_cast<u8>(c.type), 0, 0, 1, &pi),
              ZK_OK);
    ASSERT_NE(pi, nullptr);
    // Unary plus hands gtest a value instead of a reference to the field, and widens byte-sized
    // fields so that they print as numbers.
    EXPECT_EQ(+pi->Kind, c.kind);
    EXPECT_EQ(+pi->StartSect, c.start);
    EXPECT_EQ(+pi->NumSects, c.sectors);
    EXPECT_EQ(+pi->DriveLetter, '*');
    EXPECT_EQ(pi->Flags & PI_NO_USAGE, 0u);
    const std::string tool = c.tool;
    const std::string blkLabel = BlkidValue(image_, c.start, "LABEL");
    const std::string blkUuid = BlkidValue(image_, c.start, "UUID");

    if (tool == "fat") {
      // The boot-sector label keeps its blanks; blkid shows it trimmed.
      EXPECT_EQ(RightTrim(pi->Label), blkLabel);
      if (!blkLabel.empty()) {
        // FAT12LBL has 8 characters, so three blanks must follow it to fill the 11-byte field.
        EXPECT_EQ(std::strlen(pi->Label), 11u);
      }
      ASSERT_FALSE(blkUuid.empty());
      EXPECT_EQ(+pi->Serial, SerialFromUuid(blkUuid));
      EXPECT_EQ(+pi->BytesPerSect, 512);
      EXPECT_EQ(+pi->SectUnits, 1);
      const std::string boot = ReadSectors(image_, c.start, 1);
      const std::uint32_t total16 = static_cast<unsigned char>(boot[19]) |
                                    static_cast<unsigned char>(boot[20]) << 8;
      // A zero 16-bit total at byte 19 means that the count is in the 32-bit field at 32. The
      // FAT32 volume needs this, as its 81920 sectors do not fit in 16 bits.
      EXPECT_EQ(+pi->VolumeSects, total16 ? total16 : ReadU32(boot, 32));
    } else if (tool == "ntfs") {
      ASSERT_FALSE(blkUuid.empty());
      EXPECT_EQ(+pi->Serial, SerialFromUuid(blkUuid));
      EXPECT_EQ(+pi->BytesPerSect, 512);
      const std::string boot = ReadSectors(image_, c.start, 1);
      EXPECT_EQ(+pi->VolumeSects, ReadU32(boot, 40));
      // The label comes through the NTFS file system; while that cannot read it
      // the label is empty, never stale bytes.
      std::u16string text(257, u'\0');
      if (ntfsGetVolumeLabel(pi, text.data(), 514) == ZK_OK) {
        EXPECT_EQ(std::string(pi->Label), blkLabel);
      } else {
        EXPECT_STREQ(pi->Label, "");
      }
    } else if (tool == "swap") {
      EXPECT_EQ(BlkidValue(image_, c.start, "TYPE"), "swap");
      // The record's label is the signature text, not the SWAPLBL name given to the tool.
      EXPECT_STREQ(pi->Label, "SWAPSPACE2");
    } else if (tool == "zero" && c.kind == PK_UNFORMATTED) {
      EXPECT_EQ(+pi->UsedSects, 0u);
      EXPECT_EQ(+pi->FreeSects, c.sectors);
      EXPECT_STREQ(pi->Label, "");
    }
  }
}

// The default ext3 of mke2fs carries compatible features beyond the journal (0x3C),
// which the ext3 test refuses; the partition still shows as ext3 (kind 18) and is
// refused when it is used.
TEST_F(PiKinds, DefaultExt3CompatibleFeaturesAreWhatTheTestRefuses) {
  for (const KindCase& c : kCases) {
    if (std::string(c.tool) != "ext") continue;
    SCOPED_TRACE(c.name);
    // The ext superblock begins 1024 bytes, or two sectors, into the volume and is 1024 bytes
    // long.
    const std::string sb = ReadSectors(image_, c.start + 2, 2);
    ASSERT_EQ(sb.size(), 1024u);
    const std::uint32_t compat = ReadU32(sb, 92);
    const bool byDefault = std::string(c.name).find("default") != std::string::npos;
    EXPECT_EQ(BlkidValue(image_, c.start, "TYPE"), std::string(c.name).substr(0, 4));
    if (c.kind == PK_EXT3) {
      // 0x3C is the journal bit 0x4 plus 0x38 for extended attributes, resize inode and directory
      // index. The plain case switches those three off through -O, which leaves 0x4.
      EXPECT_EQ(compat, byDefault ? 0x3Cu : 0x4u);
    }
    EXPECT_EQ(IsExt3SuperBlock(sb.data()) != 0, c.kind == PK_EXT3 && !byDefault);
  }
}

// An unreadable FAT32 boot sector is taken from its backup at sector 6.
TEST_F(PiKinds, Fat32BootSectorFromTheBackupWhenTheFirstCannotBeRead) {
  const KindCase& c = kCases[3];
  ASSERT_EQ(c.kind, PK_FAT32);
  // The fault string names disk 0 and an absolute sector, here 40 * 2048 = 81920, so the backup at
  // 81926 can still be read.
  PiDisk disk(image_, "read@0:" + std::to_string(c.start));
  ASSERT_TRUE(disk.ok());
  PART_INFO* pi = nullptr;
  ASSERT_EQ(NewPi(disk.di(), 0, nullptr, 0, static_cast<u32>(c.start), static_cast<u32>(c.sectors),
                  0x0C, 0, 0, 1, &pi),
            ZK_OK);
  EXPECT_EQ(+pi->Kind, PK_FAT32);
  EXPECT_EQ(RightTrim(pi->Label), "BIG32");
  EXPECT_EQ(+pi->Serial, 0x89ABCDEFu);
  EXPECT_EQ(pi->Flags & PI_NO_USAGE, 0u);
}

// A FAT16 boot sector that cannot be read has no backup: usage unavailable.
TEST_F(PiKinds, UnreadableBootSectorMarksUsageUnavailable) {
  const KindCase& c = kCases[1];
  PiDisk disk(image_, "read@0:" + std::to_string(c.start));
  ASSERT_TRUE(disk.ok());
  PART_INFO* pi = nullptr;
  ASSERT_EQ(NewPi(disk.di(), 0, nullptr, 0, static_cast<u32>(c.start), static_cast<u32>(c.sectors),
                  0x06, 0, 0, 1, &pi),
            ZK_OK);
  EXPECT_EQ(+pi->Kind, PK_FAT);
  EXPECT_NE(pi->Flags & PI_NO_USAGE, 0u);
  EXPECT_STREQ(pi->Label, "");
}

TEST_F(PiKinds, UnreadableSuperBlockMarksUsageUnavailable) {
  const KindCase& c = kCases[5];
  // The superblock begins at sector 2 of the volume. Without it ext2 and ext3 cannot be told
  // apart, so the kind stays the general PK_LINUX.
  PiDisk disk(image_, "read@0:" + std::to_string(c.start + 2));
  ASSERT_TRUE(disk.ok());
  PART_INFO* pi = nullptr;
  ASSERT_EQ(NewPi(disk.di(), 0, nullptr, 0, static_cast<u32>(c.start), static_cast<u32>(c.sectors),
                  0x83, 0, 0, 1, &pi),
            ZK_OK);
  EXPECT_EQ(+pi->Kind, PK_LINUX);
  EXPECT_NE(pi->Flags & PI_NO_USAGE, 0u);
}

// ReadBootSect reads the first sector of the kinds that have a boot record.
TEST_F(PiKinds, ReadBootSectReadsTheFirstSectorOfKnownKinds) {
  PiDisk disk(image_);
  ASSERT_TRUE(disk.ok());
  for (const KindCase& c : kCases) {
    SCOPED_TRACE(c.name);
    PART_INFO* pi = nullptr;
    // The 0 before &pi makes a private record, which stays off the disk's list and is freed below.
    // The search for an active partition after the loop relies on these records not being listed.
    ASSERT_EQ(NewPi(disk.di(), 0, nullptr, 0, static_cast<u32>(c.start),
                    static_cast<u32>(c.sectors), static_cast<u8>(c.type), 0, 0, 0, &pi),
              ZK_OK);
    std::string buffer(512, '\0');
    const ZKSTATUS rc = ReadBootSect(pi, buffer.data());
    const bool known = c.kind == PK_FAT || c.kind == PK_NTFS || c.kind == PK_EXT2 ||
                       c.kind == PK_FAT32 || c.kind == PK_EXT3 || c.kind == PK_HPFS;
    if (known) {
      EXPECT_EQ(rc, ZK_OK);
      EXPECT_EQ(buffer, ReadSectors(image_, c.start, 1));
    } else {
      EXPECT_EQ(rc, ZK_UNKNOWN_FS);
    }
    EXPECT_NE(pi->Flags & PI_PRIVATE, 0u);
    EXPECT_EQ(zkFreeMemory(&pi), ZK_OK);
  }
  std::string buffer(512, '\0');
  // Without a record: the active partition of the BIOS boot disk.
  EXPECT_EQ(ReadBootSect(nullptr, buffer.data()), ZK_UNKNOWN_FS);   // no boot disk
  // With a null record ReadBootSect searches for one: the disk must be on the engine's list, carry
  // DI_BIOS_BOOT and hold a record made with boot flag 0x80. The steps below supply these in turn,
  // and the call succeeds once the active record is there.
  disk.Link();
  disk.di()->Flags |= DI_BIOS_BOOT;
  const KindCase& c = kCases[1];
  PART_INFO* pi = nullptr;
  ASSERT_EQ(NewPi(disk.di(), 0, nullptr, 0, static_cast<u32>(c.start), static_cast<u32>(c.sectors),
                  0x06, 0, 0, 1, &pi),
            ZK_OK);
  EXPECT_EQ(ReadBootSect(nullptr, buffer.data()), ZK_UNKNOWN_FS);   // none is active
  ASSERT_EQ(NewPi(disk.di(), 0, nullptr, 0x80, static_cast<u32>(c.start), static_cast<u32>(c.sectors),
                  0x06, 0, 1, 1, &pi),
            ZK_OK);
  EXPECT_EQ(ReadBootSect(nullptr, buffer.data()), ZK_OK);
  EXPECT_EQ(buffer, ReadSectors(image_, c.start, 1));
}

}  // namespace
