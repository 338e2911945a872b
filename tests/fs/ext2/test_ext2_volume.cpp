// The ext2/ext3 volume class: mounting, the feature gate, free space and labels,
// bad blocks, the usage map, the remap lists and the error table, checked against
// dumpe2fs, e2label and e2fsck.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "engine/disk/PI.h"
#include "engine/fileaccess/FileAccess.h"
#include "engine/fileaccess/FileBase.h"
#include "engine/fsbase/BadSect.h"
#include "engine/fsbase/UsageBitmap.h"
#include "fs/ext2/Ext2Fs.h"
#include "fs/ext2/Ext2Services.h"
#include "support/TestSupport.h"
#include "support/ext2_Volume.h"

using namespace zktest;

namespace {

// Gives the number after the first place the label occurs: atol skips the padding and stops at the
// first character that is not a digit, so "Block size:   1024" gives 1024. A missing label gives
// -1, which no real count can be; a label with no number after it gives 0.
long Field(const std::string& text, const std::string& label) {
  const size_t at = text.find(label);
  return at == std::string::npos ? -1 : std::atol(text.c_str() + at + label.size());
}

// Without the tool's version line.
std::string Trimmed(std::string s) {
  // Only a leading version line is dropped, up to and including its newline. If no newline
  // follows, the start becomes the string's size and the result is empty.
  if (s.rfind("dumpe2fs ", 0) == 0) s = s.substr(s.find('\n') == std::string::npos ? s.size() : s.find('\n') + 1);
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

}  // namespace

// Zero, small codes such as 56 and negative ones pass through unchanged, while codes from
// EXT2_ET_BASE upward are translated. Several library codes may share one engine code: offsets 0,
// 16 and 82 all give 1100.
TEST(Ext2ErrorMap, LibraryCodesBecomeEngineCodes) {
  const struct {
    errcode_t in;
    ZKSTATUS out;
  } cases[] = {{0, 0},
               {56, 56},
               {-5, static_cast<ZKSTATUS>(-5)},
               {EXT2_ET_BASE, 1100},
               {EXT2_ET_BASE + 1, 1102},
               {EXT2_ET_BASE + 19, 1103},
               {EXT2_ET_BASE + 20, 510},
               {EXT2_ET_BASE + 70, 3},
               {EXT2_ET_NO_MEMORY, 3},
               {EXT2_ET_BASE + 76, 504},
               {EXT2_ET_BASE + 79, 1126},
               {EXT2_ET_BASE + 80, 1101},
               {EXT2_ET_BASE + 81, 7},
               {EXT2_ET_BASE + 82, 1100},
               {EXT2_ET_BASE + 16, 1100}};
  for (const auto& c : cases) EXPECT_EQ(ext2MapError(c.in), c.out) << c.in;
}

// The two lists are matched by position, not run by run. The first covers 3 + 2 blocks and the
// second 3 + 1, so block 100, at position 3, goes to 20, the start of the second target run. Block
// 101, at position 4, has no target left and stays itself, as do blocks in neither source run,
// such as 7 and 53.
TEST(Ext2Remap, BlocksFollowTheListsInOrder) {
  EXT2_EXTENT from2{100, 2, nullptr}, from1{50, 3, &from2};
  EXT2_EXTENT to2{20, 1, nullptr}, to1{10, 3, &to2};
  ext2SetRemap(true, &from1, &to1);
  const struct {
    u32 block, stored;
  } cases[] = {{50, 10}, {51, 11}, {52, 12}, {100, 20}, {101, 101}, {7, 7}, {53, 53}};
  for (const auto& c : cases) EXPECT_EQ(ext2RemapBlock(c.block), c.stored) << c.block;
  // The remap stays in force from call to call, so it is switched off before the test ends; a
  // block that was listed then maps to itself again.
  ext2SetRemap(false, nullptr, nullptr);
  EXPECT_EQ(ext2RemapBlock(50), 50u);
}

// The parameter holds the file system type in its first four characters and the mke2fs options
// from the sixth on; the tests split it with substr(0, 4) and substr(5).
class Ext2Volume : public ::testing::TestWithParam<const char*> {};

// The type alone serves as the test's name suffix, since gtest takes only letters, digits and
// underscores there. Two parameters of the same type would clash.
INSTANTIATE_TEST_SUITE_P(Kinds, Ext2Volume, ::testing::Values("ext2 -b 1024", "ext3 -b 4096"),
                         [](const auto& info) { return std::string(info.param).substr(0, 4); });

TEST_P(Ext2Volume, FreeSectorsAndLabelAreWhatE2fsprogsSee) {
  Ext2TestVolume v;
  const std::string param = GetParam();
  ASSERT_TRUE(v.Make(param.substr(0, 4), param.substr(5) + " -L 'Some Label'"));
  const std::string head = v.Dumpe2fs("-h").output;
  const long freeBlocks = Field(head, "Free blocks:");
  const long blockSize = Field(head, "Block size:");
  ASSERT_GT(freeBlocks, 0);
  ASSERT_TRUE(v.Start());
  u32 freeSects = 0;
  // The count filled in is of free sectors, in units of 512 bytes: a free block counts as 2
  // sectors at 1024 bytes and as 8 at 4096.
  ASSERT_EQ(ext2GetUsedSects(v.Part(), &freeSects), 0u);
  EXPECT_EQ(static_cast<long>(freeSects), freeBlocks * blockSize / 512);
  char label[257] = {};
  ASSERT_EQ(ext2GetVolumeLabel(v.Part(), label, sizeof label), 0u);
  EXPECT_EQ(std::string(label), Trimmed(zktest::Run("e2label " + Quote(v.Cut())).output));
  // The ten characters of the label need eleven bytes with the terminator. A buffer of ten gets
  // the first nine and the terminator, and the call still succeeds.
  char small[10];
  ASSERT_EQ(ext2GetVolumeLabel(v.Part(), small, sizeof small), 0u);
  EXPECT_EQ(std::string(small), "Some Labe");
  // A label of 20 characters is stored as its first 16.
  ASSERT_EQ(ext2SetVolumeLabel(v.Part(), "ABCDEFGHIJKLMNOPQRST"), 0u);
  v.Stop();
  EXPECT_EQ(Trimmed(zktest::Run("e2label " + Quote(v.Cut())).output), "ABCDEFGHIJKLMNOP");
  EXPECT_EQ(v.Fsck().status, 0) << v.Fsck().output;
}

TEST_P(Ext2Volume, BadSectorsReachTheBadBlockInode) {
  Ext2TestVolume v;
  const std::string param = GetParam();
  ASSERT_TRUE(v.Make(param.substr(0, 4), param.substr(5)));
  const long blockSize = Field(v.Dumpe2fs("-h").output, "Block size:");
  // Sectors per block: 2 for the 1024-byte volume, 8 for the 4096-byte one.
  const u32 spb = static_cast<u32>(blockSize / 512);
  const u32 blocks = v.Sectors() / spb;
  ASSERT_TRUE(v.Start());
  EXT2_FILESYSTEM* fs = v.TakeFs();
  ASSERT_NE(fs, nullptr);
  // Two free blocks near the end, and the block numbered like the block count,
  // which lies outside the volume.
  BAD_SECT_LIST list;
  // The list holds sectors of the disk, not of the partition, so the partition's start is added to
  // each.
  const u32 first = v.Part()->StartSect;
  ASSERT_EQ(list.Add(first + (blocks - 5) * spb), ZK_OK);
  // This is the second sector of its block, not the first: one bad sector anywhere in a block
  // marks the whole block.
  ASSERT_EQ(list.Add(first + (blocks - 3) * spb + 1), ZK_OK);
  ASSERT_EQ(list.Add(first + blocks * spb), ZK_OK);
  ASSERT_EQ(fs->SetBadSectors(&list), 0u);
  USAGE_BITMAP* map = nullptr;
  ASSERT_EQ(fs->GenerateBitmap(&map, 0), 0u);
  ASSERT_NE(map, nullptr);
  // Bits are indexed by block number from 0, and block 0 counts as used with either block size,
  // even at 1024 bytes where the superblock lies in block 1.
  EXPECT_TRUE(map->IsSet(0));
  EXPECT_FALSE(map->IsSet(blocks - 5));   // bad blocks count as free
  EXPECT_FALSE(map->IsSet(blocks - 3));
  EXPECT_EQ(map->unitCount, blocks);
  v.Stop();
  // Exactly two blocks are listed: the sector past the volume's end was dropped without making
  // SetBadSectors fail.
  EXPECT_EQ(Trimmed(v.Dumpe2fs("-b").output),
            std::to_string(blocks - 5) + "\n" + std::to_string(blocks - 3));
  RunResult r = v.Fsck();
  EXPECT_EQ(r.status, 0) << r.output;
  // Cleared again, the blocks are free and the volume clean.
  ASSERT_TRUE(v.Start());
  fs = v.TakeFs();
  ASSERT_NE(fs, nullptr);
  EXPECT_EQ(fs->ClearBadSectors(), 0u);
  v.Stop();
  EXPECT_EQ(Trimmed(v.Dumpe2fs("-b").output), "");
  r = v.Fsck();
  EXPECT_EQ(r.status, 0) << r.output;
}

TEST(Ext2VolumeGate, DefaultFeaturesAreRefused) {
  Ext2TestVolume v;
  ASSERT_TRUE(v.Make("ext2", "-b 1024", 40960, false));
  ASSERT_TRUE(v.Start());
  // Its free space still shows, read from the superblock; its files are refused.
  u32 freeSects = 0;
  EXPECT_EQ(ext2GetUsedSects(v.Part(), &freeSects), 0u);
  const std::string header = v.Dumpe2fs("-h").output;
  const size_t at = header.find("Free blocks:");
  ASSERT_NE(at, std::string::npos) << header;
  // The 12 skips the length of "Free blocks:", and stoul passes over the spaces after it.
  EXPECT_EQ(freeSects, 2 * std::stoul(header.substr(at + 12)));   // 1 KiB blocks
  FILE_BASE* f = nullptr;
  // Start succeeds on such a volume; the refusal comes only when a file is opened, as ZK_VERSION.
  EXPECT_EQ(zkFileOpen(&f, "\\lost+found", FILE_OPEN_READ, v.Part(), nullptr, 0), ZK_VERSION);
}

TEST(Ext2VolumeGate, JournalThatNeedsRecoveryMountsReadOnly) {
  Ext2TestVolume v;
  const std::string t = v.Dir().File("tree");
  RunOk("mkdir -p " + Quote(t) + " && printf keep > " + Quote(t + "/kept"));
  ASSERT_TRUE(v.Make("ext3", "-b 1024 -d " + Quote(t)));
  // This sets the feature flag before the hash is taken, so the hash covers the volume in the
  // state it is mounted in.
  v.Debugfs("feature needs_recovery", true);
  const std::string before = Sha256(v.Cut());
  ASSERT_TRUE(v.Start());
  PART_INFO* pi = v.Part();
  FILE_BASE* f = nullptr;
  ASSERT_EQ(zkFileOpen(&f, "\\kept", FILE_OPEN_READ, pi, nullptr, 0), 0u);
  char buf[8];
  u32 got = 0;
  // The file has 4 bytes and 8 are asked for: the read reports a short read, yet still delivers
  // the bytes and their count.
  EXPECT_EQ(zkFileRead(f, buf, sizeof buf, &got), ZK_FILE_SHORT_READ);
  EXPECT_EQ(std::string(buf, got), "keep");
  EXPECT_EQ(zkFileClose(f, 0, nullptr), 0u);
  EXPECT_EQ(zkFileOpen(&f, "\\new", FILE_OPEN_CREATE_NEW, pi, nullptr, 0), ZK_WRITE_PROTECTED);
  EXPECT_EQ(zkFileOpen(&f, "\\kept", FILE_OPEN_READWRITE, pi, nullptr, 0), ZK_WRITE_PROTECTED);
  EXPECT_EQ(zkFileDelete("\\kept", pi, 0), ZK_WRITE_PROTECTED);
  EXPECT_EQ(zkFileCreateDirectory("\\dir", pi, 0), ZK_WRITE_PROTECTED);
  EXPECT_EQ(zkFileRename("\\kept", pi, "\\other", 0, 0, nullptr), ZK_WRITE_PROTECTED);
  EXPECT_EQ(zkFileSetAttributes("\\kept", 0x1, pi, 0), ZK_WRITE_PROTECTED);
  EXPECT_EQ(ext2SetVolumeLabel(pi, "x"), ZK_WRITE_PROTECTED);
  v.Stop();
  // The hash is taken after Stop, so it would also show a write made while mounting or closing,
  // not just one from the refused calls.
  EXPECT_EQ(Sha256(v.Cut()), before);
}

TEST(Ext2VolumeHostile, BlocksPastThePartitionAreRefused) {
  Ext2TestVolume v;
  const std::string t = v.Dir().File("tree");
  RunOk("mkdir -p " + Quote(t) + " && printf keep > " + Quote(t + "/kept"));
  ASSERT_TRUE(v.Make("ext2", "-b 1024 -d " + Quote(t)));
  ASSERT_TRUE(v.Start());
  EXT2_FILESYSTEM* fs = v.TakeFs();
  ASSERT_NE(fs, nullptr);
  // A block past the partition is refused, never wrapped onto low sectors.
  char block[1024];
  // With two sectors to a block, Sectors() / 2 is the first block past the end and the one before
  // it the last valid block, which must still read.
  EXPECT_EQ(io_channel_read_blk64(fs->Handle()->io, v.Sectors() / 2, 1, block), ZK_OUT_OF_RANGE);
  // Block 2^31 + 1 starts at sector 2^32 + 2, which cut to 32 bits would be sector 2, inside the
  // partition.
  EXPECT_EQ(io_channel_read_blk64(fs->Handle()->io, (1ull << 31) + 1, 1, block), ZK_OUT_OF_RANGE);
  EXPECT_EQ(io_channel_write_blk64(fs->Handle()->io, (1ull << 31) + 1, 1, block), ZK_OUT_OF_RANGE);
  EXPECT_EQ(io_channel_read_blk64(fs->Handle()->io, v.Sectors() / 2 - 1, 1, block), 0);
  v.Stop();
  // The superblock claims four times the partition: no write reaches the image.
  v.Debugfs("ssv blocks_count " + std::to_string(2 * v.Sectors()), true);
  const std::string before = Sha256(v.Cut());
  ASSERT_TRUE(v.Start());
  FILE_BASE* f = nullptr;
  // Any error will do here; what counts is the unchanged hash below.
  EXPECT_NE(zkFileOpen(&f, "\\new", FILE_OPEN_CREATE_NEW, v.Part(), nullptr, 0), 0u);
  EXPECT_NE(zkFileCreateDirectory("\\dir", v.Part(), 0), 0u);
  v.Stop();
  EXPECT_EQ(Sha256(v.Cut()), before);
}

TEST(Ext2IoManager, RemappedBlocksAndPartialReads) {
  Ext2TestVolume v;
  ASSERT_TRUE(v.Make("ext2", "-b 1024"));
  // Blocks 5000 to 5003 of the volume are stored at 10000, 10001, 10002 and 12000.
  const u32 stored[] = {10000, 10001, 10002, 12000};
  for (u32 i = 0; i < 4; ++i)
    ASSERT_TRUE(WriteSectors(v.Image(), Ext2TestVolume::kStart + stored[i] * 2,
                             std::string(1024, static_cast<char>('A' + i))));
  ASSERT_TRUE(v.Start());
  EXT2_FILESYSTEM* fs = v.TakeFs();
  ASSERT_NE(fs, nullptr);
  io_channel io = fs->Handle()->io;
  EXT2_EXTENT from{5000, 4, nullptr};
  // The four source blocks form one run but their targets form two, so a single read of four
  // blocks has to be split after the third.
  EXT2_EXTENT to2{12000, 1, nullptr}, to1{10000, 3, &to2};
  ext2SetRemap(true, &from, &to1);
  // The buffer is one block longer than the read and filled with 'z', so bytes written past the
  // fourth block would show.
  std::string got(5 * 1024, 'z');
  EXPECT_EQ(io_channel_read_blk64(io, 5000, 4, got.data()), 0);
  EXPECT_EQ(got.substr(0, 4096), std::string(1024, 'A') + std::string(1024, 'B') +
                                     std::string(1024, 'C') + std::string(1024, 'D'));
  // A run never reads past the asked count.
  EXPECT_EQ(got.substr(4096), std::string(1024, 'z'));
  // A read that starts inside the source run: 5003 is at position 3, past the three blocks of the
  // first target run, so it comes from 12000.
  EXPECT_EQ(io_channel_read_blk64(io, 5003, 1, got.data()), 0);
  EXPECT_EQ(got.substr(0, 1024), std::string(1024, 'D'));
  ext2SetRemap(false, nullptr, nullptr);
  EXPECT_EQ(io_channel_read_blk64(io, 5003, 1, got.data()), 0);
  EXPECT_NE(got.substr(0, 1024), std::string(1024, 'D'));
  // A partial read of more bytes than a block is refused.
  EXPECT_EQ(ext2MapError(io_channel_read_blk64(io, 1, -1025, got.data())), ZK_BAD_PARAMETER);
  EXPECT_EQ(io_channel_read_blk64(io, 1, -1024, got.data()), 0);
  v.Stop();
  EXPECT_EQ(v.Fsck().status, 0);
}
