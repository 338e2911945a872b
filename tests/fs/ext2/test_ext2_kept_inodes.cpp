// A file listed and then changed is read as it is now: the inodes a listing read serve
// the opens of its files only while nothing has changed them, whether the change came
// through the engine, straight to the disk, or through a library write that never
// reached the disk. Volumes made by mke2fs -d, the inode's place found by debugfs.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>

#include "engine/core/DateTime.h"
#include "engine/disk/LogIO.h"
#include "engine/fileaccess/FileAccess.h"
#include "engine/fileaccess/FileBase.h"
#include "engine/fsbase/DirList.h"
#include "fs/ext2/Ext2Fs.h"
#include "support/TestSupport.h"
#include "support/ext2_Volume.h"
#include "support/file_Io.h"

using namespace zktest;

namespace {

constexpr int kFiles = 12;

std::string Content(int i) { return "file " + std::to_string(i) + " holds these bytes\n"; }

// A volume whose directory d holds f0 .. f11.
bool MakeVolume(Ext2TestVolume& v) {
  const std::string t = v.Dir().File("tree");
  RunOk("mkdir -p " + Quote(t + "/d"));
  for (int i = 0; i < kFiles; ++i)
    if (!WriteFile(t + "/d/f" + std::to_string(i), Content(i))) return false;
  return v.Make("ext2", "-b 1024 -I 128 -d " + Quote(t));
}

// The names of d as a search lists them, with their sizes.
std::map<std::string, u64> Search(PART_INFO* pi) {
  std::map<std::string, u64> out;
  FILE_BASE* search = nullptr;
  FILE_FIND_INFO info;
  for (ZKSTATUS rc = zkFileFindFirst("\\d\\*.*", pi, &search, &info, 0, 0xFFFFFFFF); rc == ZK_OK;
       rc = zkFileFindNext(search, &info))
    out[info.name] = info.size;
  zkFileFindClose(&search);
  return out;
}

u64 ModificationOf(PART_INFO* pi, const char* path) {
  u64 c = 0, a = 0, m = 0, f = 0;
  EXPECT_EQ(zkFileGetDateTime(path, pi, &c, &a, &m, &f, 0), 0u) << path;
  return m;
}

// The engine's inode of a path is the library's own answer for it.
void ExpectLibraryInode(EXT2_FILESYSTEM* fs, const char* path) {
  ext2_ino_t ino = 0;
  ext2_inode ours{}, library{};
  ASSERT_EQ(fs->LookupInode(path, &ino, &ours), 0u) << path;
  ASSERT_EQ(ext2fs_read_inode(fs->Handle(), ino, &library), 0) << path;
  EXPECT_EQ(std::memcmp(&ours, &library, sizeof ours), 0) << path;
}

}  // namespace

// Changes through the engine between a search of d and the opens of its files: new
// times, a new attribute word, new bytes of another length.
TEST(Ext2KeptInodes, AFileChangedThroughTheEngineAfterTheSearchIsReadAsItIsNow) {
  Ext2TestVolume v;
  ASSERT_TRUE(MakeVolume(v));
  ASSERT_TRUE(v.Start());
  PART_INFO* pi = v.Part();
  // Held, as a tree copy holds it: the listing's inodes stay with the mounted volume.
  EXT2_FILESYSTEM* fs = v.TakeFs();
  ASSERT_NE(fs, nullptr);

  std::map<std::string, u64> listed = Search(pi);
  ASSERT_EQ(listed.size(), static_cast<size_t>(kFiles));
  const u64 before = ModificationOf(pi, "\\d\\f3");
  ASSERT_NE(before, 0u);
  listed = Search(pi);
  const u64 later = before + 86400ull * 10000000ull * 400;   // 400 days on
  ASSERT_EQ(zkFileSetDateTime("\\d\\f3", pi, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF,
                              static_cast<u32>(later), static_cast<u32>(later >> 32), 0xFFFFFFFF,
                              0xFFFFFFFF, 0),
            0u);
  EXPECT_EQ(ModificationOf(pi, "\\d\\f3"), later);
  ExpectLibraryInode(fs, "d/f3");

  listed = Search(pi);
  u32 word = 0;
  ASSERT_EQ(zkFileGetAttributes("\\d\\f4", &word, pi, 0), 0u);
  EXPECT_EQ(word & 1, 0u);
  listed = Search(pi);
  ASSERT_EQ(zkFileSetAttributes("\\d\\f4", word | 1, pi, 0), 0u);
  u32 after = 0;
  ASSERT_EQ(zkFileGetAttributes("\\d\\f4", &after, pi, 0), 0u);
  EXPECT_EQ(after & 1, 1u);
  ExpectLibraryInode(fs, "d/f4");

  listed = Search(pi);
  EXPECT_EQ(listed["f5"], Content(5).size());
  const std::string longer(5000, 'L');
  ASSERT_EQ(WriteAll(pi, "\\d\\f5", longer, FILE_OPEN_CREATE_ALWAYS), 0u);
  std::string back;
  ASSERT_EQ(ReadAll(pi, "\\d\\f5", back), 0u);
  EXPECT_TRUE(back == longer) << back.size();
  EXPECT_EQ(Search(pi)["f5"], longer.size());
  ExpectLibraryInode(fs, "d/f5");

  // The files nothing changed read as they were.
  for (int i : {0, 6, kFiles - 1}) {
    const std::string path = "\\d\\f" + std::to_string(i);
    ASSERT_EQ(ReadAll(pi, path, back), 0u) << path;
    EXPECT_EQ(back, Content(i)) << path;
  }
  v.ReleaseFs();
  v.Stop();
  const RunResult r = v.Fsck();
  EXPECT_EQ(r.status, 0) << r.output;
}

// The inode's bytes changed on the disk by another writer (a shorter size, another
// mtime) after the search: the open and the times are the new ones.
TEST(Ext2KeptInodes, AnInodeRewrittenOnTheDiskAfterTheSearchIsReadAsItIsNow) {
  Ext2TestVolume v;
  ASSERT_TRUE(MakeVolume(v));
  // "Inode 15 is part of block group 0\n\tlocated at block 37, offset 0x0700"
  const std::string where = v.Debugfs("imap /d/f3").output;
  const size_t at = where.find("located at block ");
  ASSERT_NE(at, std::string::npos) << where;
  const u32 block = static_cast<u32>(std::stoul(where.substr(at + 17)));
  const u32 offset = static_cast<u32>(std::stoul(where.substr(where.find("offset ", at) + 7), nullptr, 16));
  ASSERT_TRUE(v.Start());
  PART_INFO* pi = v.Part();
  EXT2_FILESYSTEM* fs = v.TakeFs();
  ASSERT_NE(fs, nullptr);
  ASSERT_EQ(Search(pi).size(), static_cast<size_t>(kFiles));

  u32 h = 0;
  ASSERT_EQ(zkLogOpen(pi, &h), 0u);
  const u32 sector = block * 2 + offset / 512;
  u8 bytes[512];
  ASSERT_EQ(zkLogRead(h, sector, bytes, 1), 0u);
  ext2_inode inode{};
  std::memcpy(&inode, bytes + offset % 512, sizeof inode);
  ASSERT_EQ(inode.i_size, Content(3).size());
  inode.i_size = 6;
  inode.i_mtime = 1262304000;   // 2010-01-01
  std::memcpy(bytes + offset % 512, &inode, sizeof inode);
  ASSERT_EQ(zkLogWrite(h, sector, bytes, 1), 0u);
  EXPECT_EQ(zkLogClose(h), 0u);
  // The library keeps no copy of its own: what it reads is the disk's.
  ext2fs_flush_icache(fs->Handle());

  std::string back;
  ASSERT_EQ(ReadAll(pi, "\\d\\f3", back), 0u);
  EXPECT_EQ(back, Content(3).substr(0, 6));
  ExpectLibraryInode(fs, "d/f3");
  EXPECT_EQ(ModificationOf(pi, "\\d\\f3"), UnixTimeToFileTime(1262304000));
  v.ReleaseFs();
}

// On a volume opened without write access the library takes an inode write into its
// own cache and refuses the disk: the engine's next answer for it is the library's.
TEST(Ext2KeptInodes, ALibraryInodeWriteThatNeverReachesTheDiskIsSeen) {
  Ext2TestVolume v;
  ASSERT_TRUE(MakeVolume(v));
  ASSERT_TRUE(v.Start());
  EXT2_FILESYSTEM* fs = v.TakeFs();
  ASSERT_NE(fs, nullptr);
  ASSERT_EQ(fs->UnInit(), 0u);
  fs->SetOpenReadOnly(true);
  ASSERT_EQ(fs->Init(), 0u);
  DIR_LIST list;
  list.SetDetailsWanted(1);
  ASSERT_EQ(fs->ReadDirectory(&list, "d", 0), 0u);
  ext2_ino_t ino = 0;
  ext2_inode inode{};
  ASSERT_EQ(fs->LookupInode("d/f7", &ino, &inode), 0u);
  ASSERT_EQ(ext2fs_read_inode(fs->Handle(), ino, &inode), 0);
  inode.i_size = 3;
  EXPECT_NE(ext2fs_write_inode(fs->Handle(), ino, &inode), 0);
  ExpectLibraryInode(fs, "d/f7");
  ext2_inode library{};
  ASSERT_EQ(ext2fs_read_inode(fs->Handle(), ino, &library), 0);
  EXPECT_EQ(library.i_size, 3u);
  v.ReleaseFs();
}
