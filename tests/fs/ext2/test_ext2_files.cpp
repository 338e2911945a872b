// ext2 file routines and the file class over volumes made and filled by mke2fs and
// debugfs, checked with debugfs and e2fsck on the cut-out partition.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "engine/disk/LogIO.h"
#include "engine/fileaccess/FileAccess.h"
#include "engine/fileaccess/FileBase.h"
#include "engine/fsbase/DirList.h"
#include "fs/ext2/Ext2File.h"
#include "fs/ext2/Ext2Fs.h"
#include "support/TestSupport.h"
#include "support/ext2_Volume.h"
#include "support/file_Io.h"

using namespace zktest;

namespace {

std::string Pattern(size_t n, unsigned seed) {
  std::string s(n, '\0');
  unsigned x = seed * 2654435761u + 1;
  for (auto& c : s) {
    x = x * 1103515245u + 12345u;
    c = static_cast<char>(x >> 16);
  }
  return s;
}

std::string Sha256Of(const std::string& bytes, const TempDir& dir) {
  const std::string f = dir.File("engine-bytes");
  WriteFile(f, bytes);
  return Sha256(f);
}

// The host tree that mke2fs -d copies in.
std::string MakeTree(const TempDir& dir) {
  const std::string t = dir.File("tree");
  RunOk("mkdir -p " + Quote(t + "/etc") + " " + Quote(t + "/Sub Dir/deeper") + " " + Quote(t + "/empty dir"));
  WriteFile(t + "/etc/fstab", "/dev/hda1 / ext2 defaults 0 1\n");
  WriteFile(t + "/Sub Dir/big.bin", Pattern(300000, 1));
  WriteFile(t + "/Sub Dir/deeper/note.txt", "deep\n");
  WriteFile(t + "/hundred", std::string(100, 'h'));
  RunOk("cd " + Quote(t) + " && ln -s hundred link && ln hundred hard");
  return t;
}

void ExpectClean(const Ext2TestVolume& v, const std::string& what) {
  RunResult r = v.Fsck();
  EXPECT_EQ(r.status, 0) << what << "\n" << r.output;
}

// Number after "Links: " in debugfs stat output.
int Links(const Ext2TestVolume& v, const std::string& path) {
  const std::string out = v.Debugfs("stat \"" + path + "\"").output;
  const size_t at = out.find("Links: ");
  return at == std::string::npos ? -1 : std::atoi(out.c_str() + at + 7);
}

// The number after a label in a debugfs answer, -1 when none.
long Number(const Ext2TestVolume& v, const std::string& request, const std::string& label) {
  const std::string out = v.Debugfs(request).output;
  const size_t at = out.find(label);
  return at == std::string::npos ? -1 : std::atol(out.c_str() + at + label.size());
}

// The inode that the ".." entry of a directory names.
long DotDotOf(const Ext2TestVolume& v, const std::string& dir) {
  const std::string out = v.Debugfs("ls -l \"" + dir + "\"").output;
  size_t at = out.find(" ..\n");
  if (at == std::string::npos) return -1;
  const size_t line = out.rfind('\n', at);
  return std::atol(out.c_str() + (line == std::string::npos ? 0 : line + 1));
}

class Ext2Files : public ::testing::TestWithParam<const char*> {};

}  // namespace

INSTANTIATE_TEST_SUITE_P(Kinds, Ext2Files, ::testing::Values("ext2 -b 1024", "ext3 -b 4096"),
                         [](const auto& info) { return std::string(info.param).substr(0, 4); });

TEST_P(Ext2Files, FilesReadBackAsDebugfsDumpsThem) {
  Ext2TestVolume v;
  const std::string param = GetParam();
  const std::string tree = MakeTree(v.Dir());
  ASSERT_TRUE(v.Make(param.substr(0, 4), param.substr(5) + " -d " + Quote(tree)));
  ASSERT_TRUE(v.Start());
  // The symbolic link reads as its target.
  const struct {
    const char* engine;
    const char* debugfs;
  } files[] = {{"\\Sub Dir\\big.bin", "/Sub Dir/big.bin"},
               {"\\etc\\fstab", "/etc/fstab"},
               {"\\Sub Dir\\deeper\\note.txt", "/Sub Dir/deeper/note.txt"},
               {"\\link", "/hundred"}};
  std::string engine[4];
  for (int i = 0; i < 4; ++i) ASSERT_EQ(ReadAll(v.Part(), files[i].engine, engine[i]), 0u) << files[i].engine;
  v.Stop();
  for (int i = 0; i < 4; ++i) {
    const std::string out = v.Dir().File("dumped");
    v.Debugfs("dump \"" + std::string(files[i].debugfs) + "\" " + out);
    std::string ref;
    ASSERT_TRUE(ReadFile(out, ref));
    EXPECT_EQ(Sha256(out), Sha256Of(engine[i], v.Dir())) << files[i].engine;
    EXPECT_FALSE(ref.empty());
    std::remove(out.c_str());
  }
}

TEST_P(Ext2Files, WritesRenamesAndDeletesLeaveACleanVolume) {
  Ext2TestVolume v;
  const std::string param = GetParam();
  const std::string tree = MakeTree(v.Dir());
  ASSERT_TRUE(v.Make(param.substr(0, 4), param.substr(5) + " -d " + Quote(tree)));
  ASSERT_TRUE(v.Start());
  PART_INFO* pi = v.Part();
  const std::string big = Pattern(1200000, 5);
  EXPECT_EQ(zkFileCreateDirectory("\\New Dir", pi, 0), 0u);
  EXPECT_EQ(zkFileCreateDirectory("\\New Dir", pi, 0), ZK_FILE_EXISTS);
  EXPECT_EQ(WriteAll(pi, "\\New Dir\\big copy.bin", big, FILE_OPEN_CREATE_NEW), 0u);
  EXPECT_EQ(WriteAll(pi, "\\New Dir\\big copy.bin", "x", FILE_OPEN_CREATE_NEW), ZK_FILE_EXISTS);
  // One letter to two: a new entry; three letters to one: rewritten in place.
  EXPECT_EQ(WriteAll(pi, "\\a", "A", FILE_OPEN_CREATE_NEW), 0u);
  EXPECT_EQ(zkFileRename("\\a", pi, "\\ab", 0, 0, nullptr), 0u);
  EXPECT_EQ(WriteAll(pi, "\\abc", "C", FILE_OPEN_CREATE_NEW), 0u);
  EXPECT_EQ(zkFileRename("\\abc", pi, "\\c", 0, 0, nullptr), 0u);
  EXPECT_EQ(zkFileDelete("\\etc\\fstab", pi, 0), 0u);
  EXPECT_EQ(zkFileRemoveDirectory("\\empty dir", pi, 0), 0u);
  EXPECT_EQ(zkFileRemoveDirectory("\\Sub Dir", pi, 0), ZK_DIR_NOT_EMPTY);
  std::string back;
  EXPECT_EQ(ReadAll(pi, "\\New Dir\\big copy.bin", back), 0u);
  EXPECT_EQ(back, big);
  v.Stop();
  ExpectClean(v, "after the changes");
  const std::string ls = v.Debugfs("ls -l /").output;
  EXPECT_NE(ls.find(" ab\n"), std::string::npos) << ls;
  EXPECT_NE(ls.find(" c\n"), std::string::npos) << ls;
  EXPECT_EQ(ls.find(" abc\n"), std::string::npos) << ls;
  EXPECT_EQ(ls.find("empty dir"), std::string::npos) << ls;
  EXPECT_EQ(v.Debugfs("ls -l /etc").output.find("fstab"), std::string::npos);
  const std::string out = v.Dir().File("dumped");
  v.Debugfs("dump \"/New Dir/big copy.bin\" " + out);
  std::string ref;
  ASSERT_TRUE(ReadFile(out, ref));
  EXPECT_EQ(ref, big);
}

TEST_P(Ext2Files, LinksAreNamesNotTheirTargets) {
  Ext2TestVolume v;
  const std::string param = GetParam();
  const std::string tree = MakeTree(v.Dir());
  ASSERT_TRUE(v.Make(param.substr(0, 4), param.substr(5) + " -d " + Quote(tree)));
  ASSERT_TRUE(v.Start());
  EXPECT_EQ(zkFileDelete("\\link", v.Part(), 0), 0u);
  EXPECT_EQ(zkFileDelete("\\hard", v.Part(), 0), 0u);
  std::string back;
  EXPECT_EQ(ReadAll(v.Part(), "\\hundred", back), 0u);
  EXPECT_EQ(back, std::string(100, 'h'));
  v.Stop();
  ExpectClean(v, "after deleting the links");
  EXPECT_EQ(Links(v, "/hundred"), 1);
  const std::string out = v.Dir().File("dumped");
  v.Debugfs("dump /hundred " + out);
  ASSERT_TRUE(ReadFile(out, back));
  EXPECT_EQ(back, std::string(100, 'h'));
  EXPECT_EQ(v.Debugfs("ls /").output.find("link"), std::string::npos);
}

TEST_P(Ext2Files, RenameRefusesAnExistingNameAndMovesDirectoriesWhole) {
  Ext2TestVolume v;
  const std::string param = GetParam();
  const std::string tree = MakeTree(v.Dir());
  ASSERT_TRUE(v.Make(param.substr(0, 4), param.substr(5) + " -d " + Quote(tree)));
  ASSERT_TRUE(v.Start());
  PART_INFO* pi = v.Part();
  EXPECT_EQ(zkFileRename("\\hundred", pi, "\\etc\\fstab", 0, 0, nullptr), ZK_DIR_EXISTS);
  EXPECT_EQ(zkFileRename("\\Sub Dir", pi, "\\Sub Dir\\deeper\\inside", 0, 0, nullptr), 505u);
  EXPECT_EQ(zkFileRename("\\Sub Dir", pi, "\\etc\\Moved Dir", 0, 0, nullptr), 0u);
  std::string back;
  EXPECT_EQ(ReadAll(pi, "\\etc\\Moved Dir\\deeper\\note.txt", back), 0u);
  EXPECT_EQ(back, "deep\n");
  v.Stop();
  ExpectClean(v, "after the move");
  EXPECT_NE(v.Debugfs("cat /etc/fstab").output.find("/dev/hda1"), std::string::npos);
  EXPECT_EQ(Links(v, "/hundred"), 2);
  // ".." of the moved directory is its new parent, whose link count went up by one.
  EXPECT_EQ(DotDotOf(v, "/etc/Moved Dir"), Number(v, "stat /etc", "Inode: "));
  const std::string etc = v.Debugfs("stat /etc").output;
  EXPECT_EQ(Links(v, "/etc"), 3) << etc;   // its entry, ".", and ".." of the moved directory
}

TEST_P(Ext2Files, FileClassEdges) {
  Ext2TestVolume v;
  const std::string param = GetParam();
  const std::string tree = MakeTree(v.Dir());
  ASSERT_TRUE(v.Make(param.substr(0, 4), param.substr(5) + " -d " + Quote(tree)));
  ASSERT_TRUE(v.Start());
  PART_INFO* pi = v.Part();
  FILE_BASE* f = nullptr;
  ASSERT_EQ(zkFileOpen(&f, "\\hundred", FILE_OPEN_READ, pi, nullptr, 0), 0u);
  char buf[200];
  u32 got = 0;
  EXPECT_EQ(zkFileSeek(f, 90, 0, FILE_SEEK_BEGIN), 0u);
  EXPECT_EQ(zkFileRead(f, buf, 100, &got), ZK_FILE_SHORT_READ);
  EXPECT_EQ(got, 10u);
  EXPECT_EQ(zkFileRead(f, buf, 100, &got), ZK_FILE_SHORT_READ);
  EXPECT_EQ(got, 0u);
  EXPECT_EQ(zkFileSeek(f, 1, 0, FILE_SEEK_END), ZK_FILE_SEEK_FAILED);
  EXPECT_EQ(zkFileSeek(f, 500, 0, FILE_SEEK_BEGIN), 0u);
  u32 w = 0;
  EXPECT_NE(zkFileWrite(f, "x", 1, &w), 0u);   // opened for reading
  EXPECT_EQ(zkFileClose(f, 0, nullptr), 0u);
  EXPECT_EQ(zkFileIsDirectory("\\hundred", pi, 0), ZK_NOT_DIRECTORY);
  EXPECT_EQ(zkFileIsDirectory("\\Sub Dir", pi, 0), 0u);
  EXPECT_EQ(WriteAll(pi, "\\hundred", "x", FILE_OPEN_CREATE_NEW), ZK_FILE_EXISTS);
  EXPECT_EQ(WriteAll(pi, "\\fresh", "", FILE_OPEN_CREATE_APPEND), 0u);
  EXPECT_EQ(WriteAll(pi, "\\fresh", "tail", FILE_OPEN_CREATE_APPEND), 0u);
  EXPECT_EQ(WriteAll(pi, "\\fresh", "", FILE_OPEN_CREATE_ALWAYS), 0u);   // kept as it is
  std::string back;
  EXPECT_EQ(ReadAll(pi, "\\fresh", back), 0u);
  EXPECT_EQ(back, "tail");
  // A search with "*.*" lists every name but "." and "..".
  FILE_BASE* search = nullptr;
  FILE_FIND_INFO info;
  std::string names;
  for (ZKSTATUS rc = zkFileFindFirst("\\Sub Dir\\*.*", pi, &search, &info, 0, 0xFFFFFFFF);
       rc == ZK_OK; rc = zkFileFindNext(search, &info))
    names += std::string(info.name) + ";";
  zkFileFindClose(&search);
  EXPECT_EQ(names, "big.bin;deeper;");
  // A name over 255 bytes, and a path over Linux's 4,095, are refused, not cut to a
  // shorter name.
  const std::string name255(255, 'n');
  EXPECT_EQ(zkFileDelete(("\\" + name255 + "x").c_str(), pi, 0), 505u);
  std::string deep;
  for (int i = 0; i < 16; ++i) deep += "\\" + name255;   // 4,095 bytes without the first "\"
  EXPECT_EQ(zkFileDelete((deep + "x").c_str(), pi, 0), 505u);
  v.Stop();
  ExpectClean(v, "after the edges");
}

// A write into new blocks puts its bytes on the disk itself. What follows through the
// same handle sees them: a read, a write into the same block, writes one after
// another; and a write after a read of a hole, whose zeros the library's buffer holds.
TEST_P(Ext2Files, WritesIntoNewBlocksReadBackThroughTheirHandle) {
  Ext2TestVolume v;
  const std::string param = GetParam();
  ASSERT_TRUE(v.Make(param.substr(0, 4), param.substr(5)));
  ASSERT_TRUE(v.Start());
  EXT2_FILESYSTEM* fs = v.TakeFs();
  ASSERT_NE(fs, nullptr);
  // New blocks come as the file class takes them.
  std::optional<EXT2_ALLOC_SCOPE> alloc(fs);
  const std::string a = Pattern(1500, 1), b = Pattern(700, 2), c = Pattern(3000, 3);
  auto readAt = [](EXT2_FILE_HOLDER* h, u64 at, size_t n) {
    std::string got(n, '\x55');
    EXPECT_EQ(ext2FileSeek(h, at), ZK_OK);
    EXPECT_EQ(ext2FileRead(h, got.data(), static_cast<u32>(n)), ZK_OK);
    return got;
  };
  EXT2_FILE_HOLDER* h = nullptr;
  ASSERT_EQ(fs->CreateFile("one", ""), ZK_OK);
  ASSERT_EQ(fs->OpenFile("/one", &h, true), ZK_OK);
  ASSERT_EQ(ext2FileWrite(h, a.data(), static_cast<u32>(a.size())), ZK_OK);
  EXPECT_EQ(readAt(h, 0, a.size()), a);
  ASSERT_EQ(ext2FileWrite(h, b.data(), static_cast<u32>(b.size())), ZK_OK);
  EXPECT_EQ(readAt(h, 0, a.size() + b.size()), a + b);
  ASSERT_EQ(ext2FileClose(h), ZK_OK);

  ASSERT_EQ(fs->CreateFile("two", ""), ZK_OK);
  ASSERT_EQ(fs->OpenFile("/two", &h, true), ZK_OK);
  for (size_t at = 0; at < c.size(); at += 1000)
    ASSERT_EQ(ext2FileWrite(h, c.data() + at, 1000), ZK_OK) << at;
  ASSERT_EQ(ext2FileClose(h), ZK_OK);

  ASSERT_EQ(fs->CreateFile("three", ""), ZK_OK);
  ASSERT_EQ(fs->OpenFile("/three", &h, true), ZK_OK);
  ASSERT_EQ(ext2FileSetSize(h, 100), ZK_OK);
  EXPECT_EQ(readAt(h, 0, 50), std::string(50, '\0'));
  ASSERT_EQ(ext2FileSeek(h, 50), ZK_OK);
  ASSERT_EQ(ext2FileWrite(h, c.data(), static_cast<u32>(c.size())), ZK_OK);
  EXPECT_EQ(readAt(h, 0, 50 + c.size()), std::string(50, '\0') + c);
  ASSERT_EQ(ext2FileClose(h), ZK_OK);
  alloc.reset();
  v.ReleaseFs();
  v.Stop();
  ExpectClean(v, "after the writes");
  const struct {
    const char* name;
    std::string bytes;
  } files[] = {{"/one", a + b}, {"/two", c}, {"/three", std::string(50, '\0') + c}};
  for (const auto& f : files) {
    const std::string out = v.Dir().File("dumped");
    v.Debugfs(std::string("dump ") + f.name + " " + out);
    std::string got;
    ASSERT_TRUE(ReadFile(out, got)) << f.name;
    EXPECT_EQ(got, f.bytes) << f.name;
    std::remove(out.c_str());
  }
}

TEST_P(Ext2Files, AttributesAndTimesReachTheInode) {
  Ext2TestVolume v;
  const std::string param = GetParam();
  const std::string tree = MakeTree(v.Dir());
  ASSERT_TRUE(v.Make(param.substr(0, 4), param.substr(5) + " -d " + Quote(tree)));
  ASSERT_TRUE(v.Start());
  PART_INFO* pi = v.Part();
  u32 word = 0;
  ASSERT_EQ(zkFileGetAttributes("\\etc\\fstab", &word, pi, 0), 0u);
  EXPECT_EQ(word >> 16, 0100644u);
  EXPECT_EQ(word & 0x1, 0u);
  EXPECT_EQ(zkFileSetAttributes("\\etc\\fstab", word | 0x1, pi, 0), 0u);   // +r
  ASSERT_EQ(zkFileGetAttributes("\\etc\\fstab", &word, pi, 0), 0u);
  EXPECT_EQ(word >> 16, 0100444u);
  EXPECT_EQ(zkFileSetAttributes("\\etc\\fstab", word & ~0x1u, pi, 0), 0u);   // -r
  ASSERT_EQ(zkFileGetAttributes("\\etc\\fstab", &word, pi, 0), 0u);
  EXPECT_EQ(word >> 16, 0100644u);
  EXPECT_EQ(zkFileSetAttributes("\\hundred", 0x1, pi, 0), 0u);   // no mode in the word
  // 2020-01-02 03:04:05 UTC as a Windows file time.
  const u64 t = (1577934245ull + 11644473600ull) * 10000000ull;
  EXPECT_EQ(zkFileSetDateTime("\\etc\\fstab", pi, ~0u, ~0u, ~0u, ~0u, static_cast<u32>(t),
                              static_cast<u32>(t >> 32), ~0u, ~0u, 0),
            0u);
  u64 c = 0, a = 0, m = 0, fourth = 0;
  EXPECT_EQ(zkFileGetDateTime("\\etc\\fstab", pi, &c, &a, &m, &fourth, 0), 0u);
  EXPECT_EQ(m, t);
  // Times set on an open file stay when the file grows after them.
  FILE_BASE* f = nullptr;
  ASSERT_EQ(zkFileOpen(&f, "\\hundred", FILE_OPEN_APPEND, pi, nullptr, 0), 0u);
  EXPECT_EQ(f->SetDateTime(~0ull, ~0ull, t, ~0ull), 0u);
  const std::string more(5000, 'm');
  u32 done = 0;
  EXPECT_EQ(zkFileWrite(f, more.data(), static_cast<u32>(more.size()), &done), 0u);
  EXPECT_EQ(f->SetAttributes(0x1), 0u);
  EXPECT_EQ(zkFileWrite(f, more.data(), static_cast<u32>(more.size()), &done), 0u);
  EXPECT_EQ(zkFileClose(f, 0, nullptr), 0u);
  v.Stop();
  ExpectClean(v, "after the attributes");
  const std::string grown = v.Debugfs("stat /hundred").output;
  EXPECT_NE(grown.find("mtime: 0x5e0d5da5"), std::string::npos) << grown;
  EXPECT_NE(grown.find("Size: 10100"), std::string::npos) << grown;
  const std::string st = v.Debugfs("stat /etc/fstab").output;
  EXPECT_NE(st.find("Mode:  0644"), std::string::npos) << st;
  EXPECT_NE(st.find("mtime: 0x5e0d5da5"), std::string::npos) << st;
  // Read-only takes the write bits of the mode it had (0644).
  EXPECT_NE(grown.find("Mode:  0444"), std::string::npos) << grown;
}

TEST(Ext2FilesLarge, SparseFilePastFourGiBListsAndReadsInFull) {
  Ext2TestVolume v;
  const std::string t = v.Dir().File("tree");
  RunOk("mkdir -p " + Quote(t) + " && truncate -s 4G " + Quote(t + "/sparse") +
        " && printf 'TAIL-END' >> " + Quote(t + "/sparse"));
  ASSERT_TRUE(v.Make("ext2", "-b 4096 -d " + Quote(t)));
  ASSERT_TRUE(v.Start());
  PART_INFO* pi = v.Part();
  FILE_BASE* search = nullptr;
  FILE_FIND_INFO info;
  ASSERT_EQ(zkFileFindFirst("\\sparse", pi, &search, &info, 0, 0xFFFFFFFF), 0u);
  zkFileFindClose(&search);
  EXPECT_EQ(info.size, (4ull << 30) + 8);
  FILE_BASE* f = nullptr;
  ASSERT_EQ(zkFileOpen(&f, "\\sparse", FILE_OPEN_READ, pi, nullptr, 0), 0u);
  u64 size = 0;
  EXPECT_EQ(zkFileGetSize(f, &size), 0u);
  EXPECT_EQ(size, (4ull << 30) + 8);
  EXPECT_EQ(zkFileSeek(f, 0, 1, FILE_SEEK_BEGIN), 0u);
  char buf[16] = {};
  u32 got = 0;
  EXPECT_EQ(zkFileRead(f, buf, sizeof buf, &got), ZK_FILE_SHORT_READ);
  EXPECT_EQ(std::string(buf, got), "TAIL-END");
  EXPECT_EQ(zkFileClose(f, 0, nullptr), 0u);
  // The run list of a file with holes is none, and asking fills nothing.
  EXT2_FILESYSTEM* fs = v.TakeFs();
  ASSERT_NE(fs, nullptr);
  const u64 freeBefore = ext2fs_free_blocks_count(fs->Handle()->super);
  EXPECT_EQ(fs->GetFileExtents("sparse"), nullptr);
  EXPECT_EQ(ext2fs_free_blocks_count(fs->Handle()->super), freeBefore);
  v.Stop();
  ExpectClean(v, "after the sparse file");
}

TEST(Ext2FilesExtents, RunListIsTheFilesBlocks) {
  Ext2TestVolume v;
  const std::string t = v.Dir().File("tree");
  RunOk("mkdir -p " + Quote(t));
  WriteFile(t + "/data", Pattern(5000, 3));
  ASSERT_TRUE(v.Make("ext2", "-b 1024 -d " + Quote(t)));
  ASSERT_TRUE(v.Start());
  EXT2_FILESYSTEM* fs = v.TakeFs();
  ASSERT_NE(fs, nullptr);
  FILE_EXTENTS* runs = fs->GetFileExtents("data");
  ASSERT_NE(runs, nullptr);
  std::string mine;
  for (u32 i = 0; i < runs->GetCount(); ++i) {
    EXPECT_EQ(runs->GetRuns()[i].count, 2u);
    mine += std::to_string(runs->GetRuns()[i].start / 2) + " ";
  }
  delete runs;
  v.Stop();
  // debugfs "blocks" lists the data blocks in file order.
  std::string ref = v.Debugfs("blocks /data").output;
  ref = ref.substr(ref.find('\n') + 1);
  while (!ref.empty() && (ref.back() == '\n' || ref.back() == ' ')) ref.pop_back();
  EXPECT_EQ(mine, ref + " ");
}

// Small files written until the volume is full: the write that finds no block for
// its bytes fails, and every file whose write succeeded reads back whole.
TEST(Ext2FilesFull, EveryWriteThatSucceedsKeepsItsBytes) {
  Ext2TestVolume v;
  ASSERT_TRUE(v.Make("ext2", "-b 1024 -m 0 -N 4096", 8192));
  ASSERT_TRUE(v.Start());
  PART_INFO* pi = v.Part();
  const size_t sizes[] = {2500, 3000, 1800};   // 3, 3 and 2 blocks
  std::vector<std::string> written;
  ZKSTATUS rc = ZK_OK;
  {
    // One flush of the disk at the end, as a tree copy does.
    LOG_FLUSH_BATCH batch;
    for (unsigned i = 0; rc == ZK_OK && i < 4000; ++i) {
      const std::string name = "\\f" + std::to_string(i);
      rc = WriteAll(pi, name, Pattern(sizes[i % 3], i), FILE_OPEN_CREATE_NEW);
      if (rc == ZK_OK) written.push_back(name);
    }
    EXPECT_EQ(batch.Finish(), ZK_OK);
  }
  EXPECT_NE(rc, ZK_OK) << "the volume never filled";
  ASSERT_GT(written.size(), 100u);
  // Room for two blocks of the three a file needs: its write fails.
  const size_t twoBlocks = written.size() / 3 * 3 - 1;
  ASSERT_EQ(zkFileDelete(written[twoBlocks].c_str(), pi, 0), ZK_OK);
  EXPECT_NE(WriteAll(pi, "\\last", Pattern(3000, 7), FILE_OPEN_CREATE_NEW), ZK_OK);
  for (size_t i = 0; i < written.size(); ++i) {
    if (i == twoBlocks) continue;
    std::string back;
    ASSERT_EQ(ReadAll(pi, written[i], back), ZK_OK) << written[i];
    EXPECT_EQ(back, Pattern(sizes[i % 3], static_cast<unsigned>(i))) << written[i];
  }
  v.Stop();
  ExpectClean(v, "when full");
}

TEST(Ext2FilesDirectory, AddingToAFullDirectoryGrowsIt) {
  Ext2TestVolume v;
  const std::string t = v.Dir().File("tree");
  RunOk("mkdir -p " + Quote(t + "/full"));
  // 1 KiB blocks: 60 names of 12 bytes fill the directory's first block.
  for (int i = 0; i < 60; ++i) WriteFile(t + "/full/name" + std::to_string(1000 + i), "x");
  WriteFile(t + "/mover", "moved");
  ASSERT_TRUE(v.Make("ext2", "-b 1024 -d " + Quote(t)));
  const long before = Number(v, "stat /full", "Size: ");
  ASSERT_TRUE(v.Start());
  EXPECT_EQ(zkFileRename("\\mover", v.Part(), "\\full\\a-rather-long-name-for-the-moved-file", 0, 0,
                         nullptr),
            0u);
  v.Stop();
  ExpectClean(v, "after the move into a full directory");
  EXPECT_NE(v.Debugfs("cat /full/a-rather-long-name-for-the-moved-file").output.find("moved"),
            std::string::npos);
  EXPECT_GT(Number(v, "stat /full", "Size: "), before);
}

// The attribute word onto an inode's mode: a word without a mode keeps the present
// mode (or the 0644/0755 of a new inode) and read-only rules only its write bits.
TEST(Ext2AttributesToMode, ReadOnlyRulesTheWriteBitsOfThePresentMode) {
  struct Case {
    u32 word;
    u16 present;
    u16 want;
  } cases[] = {
      {0x20, 0, 0100644},             // a new file from FAT: never world-writable
      {0x21, 0, 0100444},
      {0x10, 0, 040755},
      {0x11, 0, 040555},
      {0x21, 0100640, 0100440},       // read-only clears the write bits it finds
      {0x20, 0100444, 0100644},       // cleared: the owner gets his back
      {0x20, 0100600, 0100600},       // otherwise the mode stays
      {0x11, 040750, 040550},
      {0x81A40100, 0100600, 0100644},  // a word with a mode carries it
      {0x81A40101, 0100600, 0100444},
  };
  for (const Case& c : cases) {
    ext2_inode inode{};
    inode.i_mode = c.present;
    inode.i_uid = 1000;
    inode.i_gid = 100;
    ext2AttributesToMode(c.word, &inode);
    EXPECT_EQ(inode.i_mode, c.want) << std::hex << c.word << " on " << std::oct << c.present;
    EXPECT_EQ(inode.i_uid, 1000) << std::hex << c.word;   // no owner bits: owner kept
    EXPECT_EQ(inode.i_gid, 100) << std::hex << c.word;
  }
  ext2_inode inode{};
  inode.i_mode = 0100600;
  inode.i_uid = 1000;
  inode.i_gid = 100;
  ext2AttributesToMode(0x3020, &inode);
  EXPECT_EQ(inode.i_uid, 0);
  EXPECT_EQ(inode.i_gid, 0);
}
