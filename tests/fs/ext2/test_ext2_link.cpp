// The create's own link against the library's ext2fs_link: from the same directory
// blocks, every name lands in the same record with the same bytes, through a run of
// links that grows the directory; blocks the library's scan would change on its way
// are left to the library. Volumes made by mke2fs; the creates checked by e2fsck.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "fs/ext2/Ext2Fs.h"
#include "fs/ext2/Ext2Internal.h"
#include "support/TestSupport.h"
#include "support/ext2_Volume.h"

using namespace zktest;

namespace {

struct DIR_BLOCKS {
  std::vector<blk64_t> where;
  std::string bytes;
};

int CollectBlock(ext2_filsys, blk64_t* block, e2_blkcnt_t count, blk64_t, int, void* priv) {
  if (count >= 0) static_cast<std::vector<blk64_t>*>(priv)->push_back(*block);
  return 0;
}

// The directory's blocks as the disk holds them.
DIR_BLOCKS ReadDir(ext2_filsys fs, ext2_ino_t dir) {
  DIR_BLOCKS d;
  EXPECT_EQ(ext2fs_block_iterate3(fs, dir, BLOCK_FLAG_READ_ONLY, nullptr, CollectBlock, &d.where), 0);
  std::vector<char> block(fs->blocksize);
  for (blk64_t b : d.where) {
    EXPECT_EQ(io_channel_read_blk64(fs->io, b, 1, block.data()), 0);
    d.bytes.append(block.data(), block.size());
  }
  return d;
}

void WriteDir(ext2_filsys fs, const DIR_BLOCKS& d) {
  for (size_t i = 0; i < d.where.size(); ++i)
    ASSERT_EQ(io_channel_write_blk64(fs->io, d.where[i], 1, d.bytes.data() + i * fs->blocksize), 0);
}

// Names of lengths 1 to 255 in a fixed order, each one new.
std::string NameOf(unsigned i) {
  const unsigned len = 1 + (i * 37 + i / 3) % 255;
  std::string n = std::to_string(i);
  n += '-';
  while (n.size() < len) n += static_cast<char>('a' + (n.size() + i) % 26);
  n.resize(len < n.size() ? n.size() : len);
  return n;
}

// A directory "d" with names in it, then some of them unlinked by the library: unused
// records at the start of blocks and records grown over their removed neighbours.
ext2_ino_t MakeWornDirectory(ext2_filsys fs) {
  ext2_ino_t dir = 0;
  EXPECT_EQ(ext2fs_mkdir(fs, EXT2_ROOT_INO, 0, "d"), 0);
  EXPECT_EQ(ext2fs_lookup(fs, EXT2_ROOT_INO, "d", 1, nullptr, &dir), 0);
  for (unsigned i = 0; i < 60; ++i) {
    errcode_t rc = ext2fs_link(fs, dir, NameOf(1000 + i).c_str(), 11, EXT2_FT_REG_FILE);
    if (rc == EXT2_ET_DIR_NO_SPACE) {
      EXPECT_EQ(ext2fs_expand_dir(fs, dir), 0);
      rc = ext2fs_link(fs, dir, NameOf(1000 + i).c_str(), 11, EXT2_FT_REG_FILE);
    }
    EXPECT_EQ(rc, 0);
  }
  for (unsigned i = 0; i < 60; i += 3) EXPECT_EQ(ext2fs_unlink(fs, dir, NameOf(1000 + i).c_str(), 0, 0), 0);
  return dir;
}

}  // namespace

class Ext2Link : public ::testing::TestWithParam<const char*> {};

INSTANTIATE_TEST_SUITE_P(Kinds, Ext2Link, ::testing::Values("-b 1024", "-b 4096", "-b 1024 -O ^filetype"),
                         [](const auto& info) {
                           return std::string(std::strstr(info.param, "filetype") ? "NoFileType" : "") +
                                  (std::strstr(info.param, "4096") ? "Blocks4k" : "Blocks1k");
                         });

TEST_P(Ext2Link, EveryLinkWritesWhatTheLibraryWrites) {
  Ext2TestVolume v;
  ASSERT_TRUE(v.Make("ext2", GetParam()));
  ASSERT_TRUE(v.Start());
  EXT2_FILESYSTEM* volume = v.TakeFs();
  ASSERT_NE(volume, nullptr);
  ext2_filsys fs = volume->Handle();
  ASSERT_EQ(ext2fs_read_bitmaps(fs), 0);
  const ext2_ino_t dir = MakeWornDirectory(fs);
  EXT2_DIR_ROOM room;
  unsigned ours = 0, full = 0;
  for (unsigned i = 0; i < 400; ++i) {
    SCOPED_TRACE(i);
    const std::string name = NameOf(i);
    const ext2_ino_t ino = 12 + i;
    const DIR_BLOCKS before = ReadDir(fs, dir);
    const errcode_t theirs = ext2fs_link(fs, dir, name.c_str(), ino, EXT2_FT_REG_FILE);
    const DIR_BLOCKS library = ReadDir(fs, dir);
    ASSERT_NO_FATAL_FAILURE(WriteDir(fs, before));
    // Kept from the link before, as the creates keep it; loaded when dropped.
    if (room.ino != dir) ext2LoadRoom(fs, dir, &room);
    ASSERT_EQ(room.ino, dir);
    const errcode_t mine = ext2LinkInRoom(fs, &room, name.c_str(), ino, EXT2_FT_REG_FILE);
    ASSERT_EQ(mine, theirs);
    ASSERT_EQ(ReadDir(fs, dir).bytes, library.bytes);
    if (mine == EXT2_ET_DIR_NO_SPACE) {
      // Grown by the library, and the name linked by it, as a create does.
      ++full;
      EXPECT_EQ(room.ino, dir);
      ASSERT_EQ(ext2fs_expand_dir(fs, dir), 0);
      ASSERT_EQ(ext2fs_link(fs, dir, name.c_str(), ino, EXT2_FT_REG_FILE), 0);
      room.ino = 0;
    } else {
      ++ours;
    }
    // What is kept is what a fresh load finds.
    EXT2_DIR_ROOM fresh;
    ext2LoadRoom(fs, dir, &fresh);
    ASSERT_EQ(fresh.ino, dir);
    if (room.ino == dir) {
      ASSERT_EQ(fresh.slots.size(), room.slots.size());
      for (size_t s = 0; s < fresh.slots.size(); ++s) {
        EXPECT_EQ(fresh.slots[s].block, room.slots[s].block);
        EXPECT_EQ(fresh.slots[s].offset, room.slots[s].offset);
        EXPECT_EQ(fresh.slots[s].room, room.slots[s].room);
      }
    }
  }
  // Both ways were taken: links into room, and a directory grown many times.
  EXPECT_GT(ours, 300u);
  EXPECT_GT(full, 5u);
}

TEST_P(Ext2Link, ABlockTheScanWouldChangeIsLeftToTheLibrary) {
  Ext2TestVolume v;
  ASSERT_TRUE(v.Make("ext2", GetParam()));
  ASSERT_TRUE(v.Start());
  EXT2_FILESYSTEM* volume = v.TakeFs();
  ASSERT_NE(volume, nullptr);
  ext2_filsys fs = volume->Handle();
  ASSERT_EQ(ext2fs_read_bitmaps(fs), 0);
  const ext2_ino_t dir = MakeWornDirectory(fs);
  EXT2_DIR_ROOM room;
  ext2LoadRoom(fs, dir, &room);
  ASSERT_EQ(room.ino, dir);
  // An unused record after a used one (as other systems leave a removed name): the
  // library's scan joins it to the record before.
  DIR_BLOCKS d = ReadDir(fs, dir);
  const u32 bs = fs->blocksize;
  u32 offset = 0;
  for (int k = 0; k < 3; ++k) {
    ext2_dir_entry e{};
    std::memcpy(&e, d.bytes.data() + offset, 8);
    offset += e.rec_len;
  }
  ASSERT_LT(offset, bs - 8);
  std::memset(d.bytes.data() + offset, 0, 4);
  ASSERT_NO_FATAL_FAILURE(WriteDir(fs, d));
  ext2LoadRoom(fs, dir, &room);
  EXPECT_EQ(room.ino, 0u);
  // A record length that is no whole number of words, in the last block: damage, which
  // the library's scan reports when it gets there.
  d = ReadDir(fs, dir);
  ASSERT_GT(d.where.size(), 1u);
  d.bytes[(d.where.size() - 1) * bs + 4] = 13;
  ASSERT_NO_FATAL_FAILURE(WriteDir(fs, d));
  ext2LoadRoom(fs, dir, &room);
  EXPECT_EQ(room.ino, 0u);
}

TEST(Ext2LinkCreates, ManyCreatesInOneDirectoryAreAllNamedAndTheVolumeChecksClean) {
  Ext2TestVolume v;
  ASSERT_TRUE(v.Make("ext2", "-b 1024 -N 2048", 40960));
  ASSERT_TRUE(v.Start());
  EXT2_FILESYSTEM* volume = v.TakeFs();
  ASSERT_NE(volume, nullptr);
  ASSERT_EQ(volume->CreateDirectory("", "d"), ZK_OK);
  // Long and short names, a directory made and a name removed among them: the
  // directory grows over many blocks and its kept blocks are dropped and read again.
  std::vector<std::string> names;
  for (unsigned i = 0; i < 700; ++i) {
    std::string n = "f";
    n.append(std::to_string(i));
    n.append(i % 7 == 0 ? 120 : i % 40, 'x');
    ASSERT_EQ(volume->CreateFile(n.c_str(), "d"), ZK_OK) << n;
    names.push_back(n);
    if (i % 97 == 50) {
      ASSERT_EQ(volume->CreateDirectory("d", ("sub" + std::to_string(i)).c_str()), ZK_OK);
    }
    if (i % 113 == 60) {
      const std::string gone = names[names.size() - 10];
      ASSERT_EQ(volume->DeleteEntry("d", gone.c_str()), ZK_OK);
      names.erase(std::find(names.begin(), names.end(), gone));
    }
  }
  ASSERT_EQ(volume->Flush(), ZK_OK);
  v.Stop();
  const RunResult fsck = v.Fsck();
  EXPECT_EQ(fsck.status, 0) << fsck.output;
  const RunResult ls = v.Debugfs("ls -p /d");
  for (const std::string& n : names) EXPECT_NE(ls.output.find("/" + n + "/"), std::string::npos) << n;
}
