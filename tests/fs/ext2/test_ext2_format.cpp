// ext2 operations that no command reaches: formatting, the partition information
// record, the overhead estimate and the patch of grub's stage 2.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "engine/disk/PI.h"
#include "fs/ext2/Ext2Fs.h"
#include "support/TestSupport.h"
#include "support/ext2_Volume.h"

using namespace zktest;

namespace {

// Reads the number after the first occurrence of the label: atol skips the padding blanks and
// stops at the first character that is no digit. A missing label gives -1, which no real count
// equals, so the caller's comparison fails instead of passing on a 0.
long Field(const std::string& text, const std::string& label) {
  const size_t at = text.find(label);
  return at == std::string::npos ? -1 : std::atol(text.c_str() + at + label.size());
}

// Builds the value from the highest byte down, so the bytes 20 08 with n = 2 give 0x08 and then
// 0x0820. The cast to u8 keeps bytes of 0x80 and above from being sign-extended into the rest. n
// may be at most 4, and s must hold at + n bytes.
u32 Le(const std::string& s, size_t at, int n) {
  u32 x = 0;
  for (int i = n - 1; i >= 0; --i) x = (x << 8) | static_cast<u8>(s[at + i]);
  return x;
}

}  // namespace

TEST(Ext2Format, NewVolumesPassE2fsck) {
  const struct {
    u32 kind, blockSize;
    const char* label;
    u32 test;   // read-test every sector first
  } cases[] = {{9, 1024, "FORMATTED", 0}, {18, 4096, "journalled", 0}, {9, 0, "default size", 0},
               {18, 1024, "small blocks", 0}, {9, 1024, "read-tested", 1}};
  for (const auto& c : cases) {
    Ext2TestVolume v;
    // Some other volume was there before: what it held must not show.
    ASSERT_TRUE(v.Make("ext2", "-b 4096 -N 5000"));
    ASSERT_TRUE(v.Start());
    EXPECT_EQ(ext2Format(v.Part(), c.kind, c.label, c.test, c.blockSize), 0u) << c.kind;
    EXPECT_EQ(v.Part()->Kind, c.kind);
    v.Stop();
    RunResult r = v.Fsck();
    EXPECT_EQ(r.status, 0) << c.kind << " " << c.blockSize << "\n" << r.output;
    const std::string head = v.Dumpe2fs("-h").output;
    // A block size of 0 leaves the choice to the formatter, which is expected to take 4096.
    EXPECT_EQ(Field(head, "Block size:"), c.blockSize ? c.blockSize : 4096) << head;
    // Kind 18 must come out with a journal and kind 9 without one; the equality checks both
    // directions.
    EXPECT_EQ(c.kind == 18, head.find("has_journal") != std::string::npos) << head;
    std::string label = zktest::Run("e2label " + Quote(v.Cut())).output;
    while (!label.empty() && label.back() == '\n') label.pop_back();
    EXPECT_EQ(label, c.label);
    EXPECT_NE(v.Debugfs("ls -l /").output.find("lost+found"), std::string::npos);
  }
}

TEST(Ext2Format, PartitionInformationIsTheSuperblocks) {
  Ext2TestVolume v;
  ASSERT_TRUE(v.Make("ext2", "-b 1024"));
  // Taken before the engine starts, so the expected numbers come from e2fsprogs alone.
  const std::string head = v.Dumpe2fs("-h").output;
  ASSERT_TRUE(v.Start());
  EXT2_PARTITION_INFO info{};
  ASSERT_EQ(ext2GetPartitionInfo(v.Part(), &info), 0u);
  EXPECT_EQ(info.firstSector, Ext2TestVolume::kStart);
  // The last sector is inclusive, hence the - 1.
  EXPECT_EQ(info.lastSector, Ext2TestVolume::kStart + v.Sectors() - 1);
  EXPECT_EQ(static_cast<long>(info.blockCount), Field(head, "Block count:"));
  EXPECT_EQ(static_cast<long>(info.freeBlocks), Field(head, "Free blocks:"));
  EXPECT_EQ(static_cast<long>(info.inodeCount), Field(head, "Inode count:"));
  EXPECT_EQ(static_cast<long>(info.blocksPerGroup), Field(head, "Blocks per group:"));
  EXPECT_EQ(info.sectorsPerBlock, 2u);
  // Used means every block that is not free, file system metadata included, at two 512-byte
  // sectors per 1 KiB block.
  EXPECT_EQ(info.usedSectors, 2 * (info.blockCount - info.freeBlocks));
  EXPECT_EQ(info.freeSectors + info.usedSectors, v.Sectors());
}

TEST(Ext2Format, OverheadEstimate) {
  const struct {
    // A size too small to format gives -1, and 0 sectors per block gives the same estimate as 2.
    u32 sectors, spb, count;
    s32 overhead;
  } cases[] = {{10, 2, 0, -1}, {0, 0, 0, -1}, {40960, 2, 0, 1334}, {40960, 0, 0, 1334}};
  for (const auto& c : cases) EXPECT_EQ(ext2FormatOverhead(c.sectors, c.spb, c.count), c.overhead) << c.sectors;
}

TEST(Ext2Grub, StageTwoBlocklistAndPartitionNumber) {
  const struct {
    // The count leaves out the file's first sector: 2560 bytes are 5 sectors, so 4 remain. They
    // fill only half of the third 1 KiB block, so a count taken from whole blocks would give 5 and
    // fail.
    size_t size;
    u32 sectors;
  } cases[] = {{2560, 4}, {3072, 5}};
  for (const auto& c : cases) {
    Ext2TestVolume v;
    const std::string t = v.Dir().File("tree");
    RunOk("mkdir -p " + Quote(t + "/boot/grub"));
    std::string stage2(c.size, 's');
    stage2[512 + 10] = static_cast<char>(0xFF);   // a fresh stage 2: GRUB's 0xFFFFFF at 520
    stage2[512 + 11] = 0;
    WriteFile(t + "/boot/grub/stage2", stage2);
    ASSERT_TRUE(v.Make("ext2", "-b 1024 -d " + Quote(t)));
    std::string blocks = v.Debugfs("blocks /boot/grub/stage2").output;
    // Drops the first line of the output, so that atol starts at the file's first block number.
    blocks = blocks.substr(blocks.find('\n') + 1);
    const long first = std::atol(blocks.c_str());
    ASSERT_GT(first, 0) << blocks;
    ASSERT_TRUE(v.Start());
    EXT2_FILESYSTEM* fs = v.TakeFs();
    ASSERT_NE(fs, nullptr);
    // The 99 shows that the call really stores the old number, which is expected to be 0 for the
    // 0xFF byte set above.
    u32 sector = 0, oldNumber = 99, newNumber = 0;
    ASSERT_EQ(fs->UpdateGrubStage2(&sector, &oldNumber, &newNumber), 0u);
    v.Stop();
    // File system blocks count from the start of the partition, two sectors each; the reported
    // sector counts from the start of the disk.
    const u32 at = Ext2TestVolume::kStart + static_cast<u32>(first) * 2;
    EXPECT_EQ(sector, at);
    EXPECT_EQ(oldNumber, 0u);
    EXPECT_EQ(newNumber, 2u);   // the second primary
    const std::string header = ReadSectors(v.Image(), at, 2);
    // The blocklist entry closes the first sector: start at 504, count at 508, a last word at 510.
    // The file's blocks lie in one run, so a single entry starting at the second sector covers the
    // rest.
    EXPECT_EQ(Le(header, 504, 4), at + 1);
    EXPECT_EQ(Le(header, 508, 2), c.sectors);
    EXPECT_EQ(Le(header, 510, 2), 0x820u);
    // The file was filled with 's', so a zero here was written by the update; it ends the list
    // after the one entry.
    EXPECT_EQ(Le(header, 496, 4), 0u);
    // The stored partition number counts from 0, so the reported 2 is a 1 on the disk.
    EXPECT_EQ(Le(header, 522, 2), 1u);
    EXPECT_EQ(v.Fsck().status, 0);
  }
}

TEST(Ext2Grub, StageTwoWithAHoleIsRefused) {
  Ext2TestVolume v;
  const std::string t = v.Dir().File("tree");
  // The file ends up 20004 bytes long, with data only in its first and last 1 KiB blocks (0 and
  // 19).
  RunOk("mkdir -p " + Quote(t + "/grub") + " && printf head > " + Quote(t + "/grub/stage2") +
        " && truncate -s 20000 " + Quote(t + "/grub/stage2") + " && printf tail >> " +
        Quote(t + "/grub/stage2"));
  ASSERT_TRUE(v.Make("ext2", "-b 1024 -d " + Quote(t)));
  // Hashed before the start and again after the stop: a refusal must come before anything is
  // written.
  const std::string before = Sha256(v.Image());
  ASSERT_TRUE(v.Start());
  EXT2_FILESYSTEM* fs = v.TakeFs();
  ASSERT_NE(fs, nullptr);
  u32 sector = 0, oldNumber = 0, newNumber = 0;
  EXPECT_NE(fs->UpdateGrubStage2(&sector, &oldNumber, &newNumber), 0u);
  v.Stop();
  EXPECT_EQ(Sha256(v.Image()), before);
}

TEST(Ext2Grub, StageTwoOfTooManyRunsOrBlocksOutsideIsRefused) {
  // Block pointers set by debugfs: every other block far away (ten runs), or one
  // block past the end of the volume.
  const char* edits[] = {"block[1] 15001 block[3] 15003 block[5] 15005 block[7] 15007 block[9] 15009",
                         "block[2] 999999"};
  for (const char* edit : edits) {
    Ext2TestVolume v;
    const std::string t = v.Dir().File("tree");
    RunOk("mkdir -p " + Quote(t + "/boot/grub"));
    // Ten blocks exactly, so all of them are reached through the inode's twelve direct pointers,
    // which the edits set by index.
    WriteFile(t + "/boot/grub/stage2", std::string(10 * 1024, 's'));
    ASSERT_TRUE(v.Make("ext2", "-b 1024 -d " + Quote(t)));
    std::string words = edit;
    // Takes one "field value" pair per round, so the words must come in pairs with single spaces.
    // At the last pair b is npos: substr clips the value to the end of the string, and at moves to
    // the end to stop the loop.
    for (size_t at = 0; at < words.size();) {
      const size_t a = words.find(' ', at), b = words.find(' ', a + 1);
      const std::string field = words.substr(at, a - at), value = words.substr(a + 1, b - a - 1);
      v.Debugfs("sif /boot/grub/stage2 " + field + " " + value, true);
      at = b == std::string::npos ? words.size() : b + 1;
    }
    // Taken after the edits, so that only what the engine does is compared.
    const std::string before = Sha256(v.Image());
    ASSERT_TRUE(v.Start());
    EXT2_FILESYSTEM* fs = v.TakeFs();
    ASSERT_NE(fs, nullptr);
    u32 sector = 0, oldNumber = 0, newNumber = 0;
    EXPECT_NE(fs->UpdateGrubStage2(&sector, &oldNumber, &newNumber), 0u) << edit;
    v.Stop();
    EXPECT_EQ(Sha256(v.Image()), before) << edit;
  }
}
