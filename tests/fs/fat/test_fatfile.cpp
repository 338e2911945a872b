// The FAT file class end to end: volumes filled by mtools read back through the
// file-access calls, and trees written through them pass fsck.fat and read back
// with mtools; a 64 MiB copy in and out of FAT32; a FAT32 volume of 65,537
// clusters whose files start above cluster 0xFFFF.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "engine/fileaccess/FileAccess.h"
#include "engine/fileaccess/FileBase.h"
#include "fs/fat/FatFile.h"
#include "fs/fat/FatFs.h"
#include "fs/fat/FatOpenFile.h"
#include "support/TestSupport.h"
#include "support/fatfiles_Volume.h"
#include "support/file_Io.h"

using namespace zktest;

namespace {

std::string Pattern(size_t n, unsigned seed) {
  std::string s(n, '\0');
  unsigned x = seed * 2654435761u + 1;
  for (size_t i = 0; i < n; ++i) {
    x = x * 1103515245u + 12345u;
    s[i] = static_cast<char>(x >> 16);
  }
  return s;
}

u32 Le(const std::string& s, size_t at, int n) {
  u32 x = 0;
  for (int i = n - 1; i >= 0; --i) x = (x << 8) | static_cast<u8>(s[at + i]);
  return x;
}
void PutLe(std::string& s, size_t at, u32 x, int n) {
  for (int i = 0; i < n; ++i) s[at + i] = static_cast<char>(x >> (8 * i));
}

void ExpectFsckClean(const FatTestVolume& v, const std::string& what) {
  RunResult r = v.Fsck();
  EXPECT_EQ(r.status, 0) << what << "\n" << r.output;
  EXPECT_EQ(r.output.find("Wrong checksum"), std::string::npos) << what << "\n" << r.output;
  EXPECT_EQ(r.output.find("Bad short file name"), std::string::npos) << what << "\n" << r.output;
}

using Kind = FatKind;

const Kind kKinds[] = {
    {"FAT12", "-F 12 -s 2", 8000, 0x01},
    {"FAT16", "-F 16 -s 4", 40000, 0x06},
    {"FAT32", "-F 32 -s 1", 80000, 0x0B},
};

class FatFileKinds : public ::testing::TestWithParam<Kind> {};

// Files made by mtools read back identically through zkFileOpen and zkFileRead,
// and a search lists them under their long names.
TEST_P(FatFileKinds, MtoolsTreeReadsBack) {
  const Kind k = GetParam();
  FatTestVolume v;
  ASSERT_TRUE(v.Make(k.mkfs, k.sectors, k.type));
  const std::string a = Pattern(3000, 1), b = Pattern(9000, 2), c = Pattern(20000, 3);
  ASSERT_TRUE(WriteFile(v.Dir().File("a"), a));
  ASSERT_TRUE(WriteFile(v.Dir().File("b"), b));
  ASSERT_TRUE(WriteFile(v.Dir().File("c"), c));
  ASSERT_TRUE(WriteFile(v.Dir().File("empty"), ""));
  ASSERT_TRUE(MmdIn(v.Image(), v.kStart, "/Long Directory Name"));
  ASSERT_TRUE(MmdIn(v.Image(), v.kStart, "/Long Directory Name/nested"));
  ASSERT_TRUE(McopyIn(v.Image(), v.kStart, v.Dir().File("a"), "/Long Directory Name/nested/a file with a long name.txt"));
  ASSERT_TRUE(McopyIn(v.Image(), v.kStart, v.Dir().File("b"), "/lower.txt"));
  ASSERT_TRUE(McopyIn(v.Image(), v.kStart, v.Dir().File("a"), "/gap1.bin"));
  ASSERT_TRUE(McopyIn(v.Image(), v.kStart, v.Dir().File("b"), "/gap2.bin"));
  ASSERT_TRUE(McopyIn(v.Image(), v.kStart, v.Dir().File("a"), "/gap3.bin"));
  RunOk("MTOOLS_SKIP_CHECK=1 mdel -i " + MtoolsImage(v.Image(), v.kStart) + " ::/gap1.bin ::/gap3.bin");
  // The next file fills the holes left behind: a fragmented chain.
  ASSERT_TRUE(McopyIn(v.Image(), v.kStart, v.Dir().File("c"), "/Fragmented File.dat"));
  ASSERT_TRUE(McopyIn(v.Image(), v.kStart, v.Dir().File("empty"), "/Long Directory Name/empty file"));
  ASSERT_TRUE(v.Start());

  struct Expect {
    const char* path;
    const std::string* bytes;
  };
  const std::string none;
  const Expect files[] = {
      {"\\Long Directory Name\\nested\\a file with a long name.txt", &a},
      {"\\LONGDI~1\\NESTED\\AFILEW~1.TXT", &a},
      {"\\lower.txt", &b},
      {"\\LOWER.TXT", &b},
      {"\\gap2.bin", &b},
      {"\\Fragmented File.dat", &c},
      {"\\long directory name\\EMPTY FILE", &none},
  };
  for (const Expect& e : files) {
    std::string got;
    EXPECT_EQ(ReadAll(v.Part(), e.path, got), 0u) << e.path;
    EXPECT_TRUE(got == *e.bytes) << e.path << " " << got.size();
  }
  std::string got;
  EXPECT_EQ(ReadAll(v.Part(), "\\gap1.bin", got), ZK_FILE_NOT_FOUND);
  EXPECT_EQ(zkFileIsDirectory("\\Long Directory Name\\nested", v.Part(), 0), 0u);
  EXPECT_EQ(zkFileIsDirectory("\\lower.txt", v.Part(), 0), ZK_NOT_DIRECTORY);
  {
    // The class's own existence test answers 505 for a missing path.
    ZKFAT_FILE f;
    ASSERT_EQ(f.Init("\\nothing", FILE_OPEN_READ, v.Part(), nullptr), 0u);
    EXPECT_EQ(f.IsDirectory(), ZK_BAD_ENTRY_NAME);
    ASSERT_EQ(f.Init("\\Long Directory Name", FILE_OPEN_READ, v.Part(), nullptr), 0u);
    EXPECT_EQ(f.IsDirectory(), 0u);
  }

  FILE_BASE* search = nullptr;
  FILE_FIND_INFO info{};
  std::string names = "|";
  ZKSTATUS rc = zkFileFindFirst("\\*.*", v.Part(), &search, &info, 0, 0xFFFFFFFF);
  while (rc == ZK_OK) {
    names += std::string(info.name) + "|";
    rc = zkFileFindNext(search, &info);
  }
  zkFileFindClose(&search);
  EXPECT_NE(names.find("|Long Directory Name|"), std::string::npos) << names;
  EXPECT_NE(names.find("lower.txt|"), std::string::npos) << names;
  EXPECT_NE(names.find("Fragmented File.dat|"), std::string::npos) << names;
  EXPECT_EQ(names.find("gap1"), std::string::npos) << names;
  // A subdirectory's search leaves out its "." and ".." entries.
  names = "|";
  rc = zkFileFindFirst("\\Long Directory Name\\*.*", v.Part(), &search, &info, 0, 0xFFFFFFFF);
  while (rc == ZK_OK) {
    names += std::string(info.name) + "|";
    rc = zkFileFindNext(search, &info);
  }
  zkFileFindClose(&search);
  EXPECT_EQ(names, "|nested|empty file|");
}

// A tree written through the file-access calls passes fsck.fat and reads back with
// mtools byte for byte, with its names, attributes and times.
TEST_P(FatFileKinds, EngineTreeReadsBackWithMtools) {
  const Kind k = GetParam();
  FatTestVolume v;
  ASSERT_TRUE(v.Make(k.mkfs, k.sectors, k.type));
  ASSERT_TRUE(v.Start());
  PART_INFO* pi = v.Part();
  const std::string big = Pattern(70000, 7), small = Pattern(777, 8);
  EXPECT_EQ(zkFileCreateDirectory("\\Engine Dir", pi, 0), 0u);
  EXPECT_EQ(zkFileCreateDirectory("\\Engine Dir\\sub dir", pi, 0), 0u);
  EXPECT_EQ(zkFileCreateDirectory("\\Engine Dir\\sub dir", pi, 0), ZK_FILE_EXISTS);
  EXPECT_EQ(WriteAll(pi, "\\Engine Dir\\sub dir\\Big Data File.bin", big, FILE_OPEN_CREATE_ALWAYS), 0u);
  EXPECT_EQ(WriteAll(pi, "\\mixed.Txt", small, FILE_OPEN_CREATE_NEW), 0u);
  EXPECT_EQ(WriteAll(pi, "\\MIXED.TXT", small, FILE_OPEN_CREATE_NEW), ZK_FILE_EXISTS);
  EXPECT_EQ(WriteAll(pi, "\\mixed.Txt", small, FILE_OPEN_CREATE_APPEND), 0u);   // appended
  EXPECT_EQ(WriteAll(pi, "\\empty", "", FILE_OPEN_CREATE_ALWAYS), 0u);
  EXPECT_EQ(WriteAll(pi, "\\doomed.bin", big, FILE_OPEN_CREATE_ALWAYS), 0u);
  EXPECT_EQ(zkFileDelete("\\doomed.bin", pi, 0), 0u);
  EXPECT_EQ(WriteAll(pi, "\\to rename.txt", small, FILE_OPEN_CREATE_ALWAYS), 0u);
  EXPECT_EQ(zkFileRename("\\to rename.txt", pi, "\\Engine Dir\\renamed.txt", 0, 0, nullptr), 0u);
  EXPECT_EQ(zkFileCreateDirectory("\\gone", pi, 0), 0u);
  EXPECT_EQ(zkFileRemoveDirectory("\\Engine Dir", pi, 0), ZK_DIR_NOT_EMPTY);
  EXPECT_EQ(zkFileRemoveDirectory("\\gone", pi, 0), 0u);
  EXPECT_EQ(zkFileSetAttributes("\\mixed.Txt", ZK_ATTR_READONLY | ZK_ATTR_HIDDEN, pi, 0), 0u);
  // 2021-06-15 12:34:56 as a Windows file time.
  const u64 when = (1623760496ULL * 10000000ULL) + 116444736000000000ULL;
  EXPECT_EQ(zkFileSetDateTime("\\empty", pi, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF,
                              static_cast<u32>(when), static_cast<u32>(when >> 32), 0, 0, 0),
            0u);
  u32 attributes = 0;
  EXPECT_EQ(zkFileGetAttributes("\\mixed.Txt", &attributes, pi, 0), 0u);
  EXPECT_EQ(attributes, ZK_ATTR_READONLY | ZK_ATTR_HIDDEN);
  EXPECT_EQ(zkFileGetAttributes("\\", &attributes, pi, 0), 0u);
  EXPECT_EQ(attributes, 0x14u);
  v.Stop();

  ExpectFsckClean(v, k.name);
  std::string out;
  EXPECT_TRUE(McopyOut(v.Image(), v.kStart, "/Engine Dir/sub dir/Big Data File.bin", out));
  EXPECT_TRUE(out == big);
  EXPECT_TRUE(McopyOut(v.Image(), v.kStart, "/mixed.Txt", out));
  EXPECT_TRUE(out == small + small);
  EXPECT_TRUE(McopyOut(v.Image(), v.kStart, "/Engine Dir/renamed.txt", out));
  EXPECT_TRUE(out == small);
  EXPECT_FALSE(McopyOut(v.Image(), v.kStart, "/to rename.txt", out));
  RunResult dir = v.Mtools("mdir -a ::/");
  EXPECT_NE(dir.output.find("mixed.Txt"), std::string::npos) << dir.output;
  EXPECT_NE(dir.output.find("Engine Dir"), std::string::npos) << dir.output;
  EXPECT_EQ(dir.output.find("doomed"), std::string::npos) << dir.output;
  EXPECT_EQ(dir.output.find("gone"), std::string::npos) << dir.output;
  EXPECT_NE(dir.output.find("2021-06-15  12:34"), std::string::npos) << dir.output;
  RunResult attr = v.Mtools("mattrib ::/mixed.Txt");
  EXPECT_NE(attr.output.find("R"), std::string::npos) << attr.output;
  EXPECT_NE(attr.output.find("H"), std::string::npos) << attr.output;
  RunResult sub = v.Mtools("mdir -a \"::/Engine Dir/sub dir\"");
  EXPECT_NE(sub.output.find("Big Data File.bin"), std::string::npos) << sub.output;
}

INSTANTIATE_TEST_SUITE_P(Kinds, FatFileKinds, ::testing::ValuesIn(kKinds),
                         [](const ::testing::TestParamInfo<Kind>& i) { return std::string(i.param.name); });

// Reads at the end of a file: the class shortens them (305), and a position past
// the end gives 308; a write past 4 GiB is refused with 306, not wrapped.
TEST(FatFileClass, ReadEdgesAndLimits) {
  FatTestVolume v;
  ASSERT_TRUE(v.Make("-F 16 -s 1", 20000, 0x06));
  ASSERT_TRUE(v.Start());
  const std::string hundred = Pattern(100, 5);
  ASSERT_EQ(WriteAll(v.Part(), "\\hundred.bin", hundred, FILE_OPEN_CREATE_ALWAYS), 0u);
  FILE_BASE* f = nullptr;
  ASSERT_EQ(zkFileOpen(&f, "\\hundred.bin", FILE_OPEN_READWRITE, v.Part(), nullptr, 0), 0u);
  char buf[200];
  u32 got = 0;
  struct Case {
    u32 position;
    u32 want;
    ZKSTATUS rc;
    u32 got;
  };
  const Case cases[] = {{95, 100, ZK_FILE_SHORT_READ, 5}, {100, 100, ZK_FILE_SHORT_READ, 0}, {0, 100, 0, 100}};
  for (const Case& c : cases) {
    ASSERT_EQ(zkFileSeek(f, c.position, 0, FILE_SEEK_BEGIN), 0u);
    EXPECT_EQ(zkFileRead(f, buf, c.want, &got), c.rc) << c.position;
    EXPECT_EQ(got, c.got) << c.position;
    EXPECT_EQ(std::memcmp(buf, hundred.data() + c.position, got), 0);
  }
  EXPECT_EQ(zkFileSeek(f, 101, 0, FILE_SEEK_BEGIN), 46u);   // beyond the size
  EXPECT_EQ(zkFileSeek(f, 0, 1, FILE_SEEK_BEGIN), ZK_FILE_SEEK_FAILED);
  // Shrink, then read at a position that is now past the end.
  ASSERT_EQ(zkFileSeek(f, 90, 0, FILE_SEEK_BEGIN), 0u);
  ASSERT_EQ(zkFileSetSize(f, 50, 0), 0u);
  EXPECT_EQ(zkFileRead(f, buf, 1, &got), ZK_FILE_SEEK_FAILED);
  EXPECT_EQ(zkFileClose(f, 0, nullptr), 0u);

  // 32-bit positions: a record standing just below 4 GiB cannot write past it.
  ZKFAT_FILE* fat = new ZKFAT_FILE;
  ASSERT_EQ(fat->Init("\\hundred.bin", FILE_OPEN_READWRITE, v.Part(), nullptr), 0u);
  ASSERT_EQ(fat->Open(), 0u);
  fat->GetOpenFile()->position = 0xFFFFFFF0u;
  u32 written = 0;
  EXPECT_EQ(fat->Write(buf, 32, &written), ZK_FILE_WRITE_FAILED);
  EXPECT_EQ(written, 0u);
  fat->GetOpenFile()->position = 0;
  EXPECT_EQ(fat->Close(0, nullptr), 0u);
  delete fat;
  v.Stop();
  ExpectFsckClean(v, "limits");
  std::string out;
  EXPECT_TRUE(McopyOut(v.Image(), v.kStart, "/hundred.bin", out));
  EXPECT_TRUE(out == hundred.substr(0, 50));
}

// Nested takings of the file system share one lock; only the last release unlocks.
TEST(FatFileClass, NestedTakingsShareOneLock) {
  FatTestVolume v;
  ASSERT_TRUE(v.Make("-F 12", 4000, 0x01));
  ASSERT_TRUE(v.Start());
  ZKFAT_FILE f;
  ASSERT_EQ(f.Init("\\x", FILE_OPEN_READ, v.Part(), nullptr), 0u);
  EXPECT_EQ(f.UnInitFileSystem(), ZK_BAD_PARAMETER);   // nothing taken
  ASSERT_EQ(f.InitFileSystem(), 0u);
  FAT_FILESYSTEM* fs = f.GetFileSystem();
  ASSERT_NE(fs, nullptr);
  ASSERT_EQ(f.InitFileSystem(), 0u);
  EXPECT_EQ(f.GetUseCount(), 2);
  EXPECT_EQ(f.GetFileSystem(), fs);
  EXPECT_EQ(f.UnInitFileSystem(), 0u);
  EXPECT_NE(f.GetFileSystem(), nullptr);
  EXPECT_EQ(f.UnInitFileSystem(), 0u);
  EXPECT_EQ(f.GetFileSystem(), nullptr);
  EXPECT_EQ(f.Init("\\x", FILE_OPEN_READ, v.Part(), "stream"), ZK_BAD_PARAMETER);
}

// A 64 MiB host file copied into a FAT32 partition and back out through zkFileCopy
// comes back identical, and the volume passes fsck.fat.
TEST(FatFileClass, CopyOf64MiBThroughFat32) {
  FatTestVolume v;
  // Enough clusters that every tool reads it as FAT32 (mtools goes by the count).
  ASSERT_TRUE(v.Make("-F 32 -s 2", 200000, 0x0B));
  ASSERT_TRUE(v.Start());
  const std::string data = Pattern(64u << 20, 64);
  const std::string in = v.Dir().File("in.bin"), back = v.Dir().File("back.bin");
  ASSERT_TRUE(WriteFile(in, data));
  EXPECT_EQ(zkFileCopy(in.c_str(), nullptr, "\\Big Copy.bin", v.Part(), 0, 0, 0, nullptr), 0u);
  EXPECT_EQ(zkFileCopy("\\Big Copy.bin", v.Part(), back.c_str(), nullptr, 0, 0, 0, nullptr), 0u);
  v.Stop();
  EXPECT_EQ(Sha256(back), Sha256(in));
  ExpectFsckClean(v, "64 MiB");
  std::string out;
  EXPECT_TRUE(McopyOut(v.Image(), v.kStart, "/Big Copy.bin", out)) << v.Mtools("mdir -a ::/").output;
  EXPECT_EQ(out.size(), data.size());
  size_t diff = 0;
  while (diff < out.size() && diff < data.size() && out[diff] == data[diff]) ++diff;
  EXPECT_EQ(diff, data.size());
}

// A FAT32 volume of exactly 65,537 clusters: a file at cluster 0x10000 (high word 1)
// reads identically, and a new file placed there by the engine passes fsck.fat.
TEST(FatFileClass, Fat32HighWordAtCluster0x10000) {
  FatTestVolume v;
  ASSERT_TRUE(v.Make("-F 32 -s 1", 67000, 0x0B));
  std::string boot = ReadSectors(v.Image(), v.kStart, 1);
  const u32 reserved = Le(boot, 0x0E, 2), fats = static_cast<u8>(boot[0x10]), spf = Le(boot, 0x24, 4);
  const u32 total = reserved + fats * spf + 65537;
  ASSERT_LE(total, 67000u);
  PutLe(boot, 0x20, total, 4);
  ASSERT_TRUE(WriteSectors(v.Image(), v.kStart, boot));
  std::string backup = ReadSectors(v.Image(), v.kStart + 6, 1);
  PutLe(backup, 0x20, total, 4);
  ASSERT_TRUE(WriteSectors(v.Image(), v.kStart + 6, backup));
  std::string info = ReadSectors(v.Image(), v.kStart + 1, 1);
  PutLe(info, 488, 0xFFFFFFFF, 4);   // free count unknown
  PutLe(info, 492, 0xFFFFFFFF, 4);
  ASSERT_TRUE(WriteSectors(v.Image(), v.kStart + 1, info));
  // The filler takes clusters 3 .. 0xFFFF; the root is cluster 2.
  ASSERT_TRUE(WriteFile(v.Dir().File("filler"), Pattern((0x10000u - 3) * 512, 9)));
  const std::string target = Pattern(1200, 10);   // 3 clusters: 0x10000 .. 0x10002
  ASSERT_TRUE(WriteFile(v.Dir().File("target"), target));
  ASSERT_TRUE(McopyIn(v.Image(), v.kStart, v.Dir().File("filler"), "/FILLER"));
  ASSERT_TRUE(McopyIn(v.Image(), v.kStart, v.Dir().File("target"), "/TARGET.BIN"));
  ASSERT_TRUE(v.Start());
  FAT_FILESYSTEM* fs = v.TakeFs();
  ASSERT_NE(fs, nullptr);
  ASSERT_EQ(fs->volumeInfo->clusterCount, 65537u);
  FAT_OPEN_FILE* rec = nullptr;
  ASSERT_EQ(fatfs::OpenFile(fs, "TARGET.BIN", &rec, 0), 0u);
  EXPECT_EQ(rec->StartCluster(), 0x10000u);
  EXPECT_EQ(rec->entry[20], 1);
  delete rec;
  v.ReleaseFs();
  std::string got;
  EXPECT_EQ(ReadAll(v.Part(), "\\TARGET.BIN", got), 0u);
  EXPECT_TRUE(got == target);
  // Free cluster 0x10000 and write a new file: it starts there.
  EXPECT_EQ(zkFileDelete("\\TARGET.BIN", v.Part(), 0), 0u);
  const std::string fresh = Pattern(1000, 11);
  EXPECT_EQ(WriteAll(v.Part(), "\\Fresh File.bin", fresh, FILE_OPEN_CREATE_ALWAYS), 0u);
  fs = v.TakeFs();
  ASSERT_NE(fs, nullptr);
  ASSERT_EQ(fatfs::OpenFile(fs, "Fresh File.bin", &rec, 0), 0u);
  EXPECT_EQ(rec->StartCluster(), 0x10000u);
  delete rec;
  v.Stop();
  ExpectFsckClean(v, "65537 clusters");
  std::string out;
  EXPECT_TRUE(McopyOut(v.Image(), v.kStart, "/Fresh File.bin", out));
  EXPECT_TRUE(out == fresh);
}

}  // namespace

namespace {

// Sectors of the image that hold the FATs of the volume at FatTestVolume::kStart.
std::string FatAreaFault(const FatTestVolume& v) {
  const std::string b = ReadSectors(v.Image(), v.kStart, 1);
  const u32 reserved = Le(b, 14, 2), fats = static_cast<u8>(b[16]), perFat = Le(b, 22, 2);
  const u32 first = v.kStart + reserved;
  return "write@0:" + std::to_string(first) + "-" + std::to_string(first + fats * perFat - 1);
}

}  // namespace

// An open FAT file leaves the FAT and its entry in memory until it is closed: with
// every FAT sector failing to write, the writes succeed and the close fails; the
// volume then still holds the file's old size and chain (data first, then FAT,
// then entry).
TEST(FatFileClass, WritesLeaveTheFatToTheClose) {
  FatTestVolume v;
  ASSERT_TRUE(v.Make("-F 16 -s 1", 20000, 0x06));
  ASSERT_TRUE(WriteFile(v.Dir().File("old"), "old+"));
  ASSERT_TRUE(McopyIn(v.Image(), v.kStart, v.Dir().File("old"), "/DATA.BIN"));
  ASSERT_TRUE(v.Start(FatAreaFault(v)));
  FILE_BASE* f = nullptr;
  ASSERT_EQ(zkFileOpen(&f, "\\DATA.BIN", FILE_OPEN_READWRITE, v.Part(), nullptr, 0), 0u);
  const std::string data = Pattern(25000, 9);
  for (size_t at = 0; at < data.size(); at += 5000) {
    u32 done = 0;
    EXPECT_EQ(zkFileWrite(f, data.data() + at, 5000, &done), 0u) << at;
    EXPECT_EQ(done, 5000u);
  }
  EXPECT_NE(zkFileClose(f, 0, nullptr), 0u);
  v.Stop();
  ExpectFsckClean(v, "after the failed close");
  std::string bytes;
  ASSERT_TRUE(McopyOut(v.Image(), v.kStart, "/DATA.BIN", bytes));
  // The first cluster was written over in place; size and chain are the old ones.
  EXPECT_EQ(bytes, data.substr(0, 4));
  // Without the fault the same writes reach the disk at the close.
  ASSERT_TRUE(v.Start());
  EXPECT_EQ(WriteAll(v.Part(), "\\DATA.BIN", data, FILE_OPEN_READWRITE), 0u);
  v.Stop();
  ExpectFsckClean(v, "after the close");
  ASSERT_TRUE(McopyOut(v.Image(), v.kStart, "/DATA.BIN", bytes));
  EXPECT_TRUE(bytes == data);
}

// A create-append that fails (the volume fills up) deletes the destination only when
// it made it: an existing file is cut back to what it held, a new one is removed.
TEST(FatFileClass, FailedCreateAppendDeletesOnlyWhatItCreated) {
  FatTestVolume v;
  ASSERT_TRUE(v.Make("-F 12 -s 2", 6000, 0x01));
  ASSERT_TRUE(WriteFile(v.Dir().File("src"), Pattern(1800 * 1024, 4)));
  ASSERT_TRUE(WriteFile(v.Dir().File("old"), "old+"));
  ASSERT_TRUE(McopyIn(v.Image(), v.kStart, v.Dir().File("src"), "/SRC.BIN"));
  ASSERT_TRUE(McopyIn(v.Image(), v.kStart, v.Dir().File("old"), "/OLD.TXT"));
  const std::string freeBefore = v.Mtools("mdir ::/").output;
  ASSERT_TRUE(v.Start());
  EXPECT_NE(zkFileAppend("\\SRC.BIN", v.Part(), "\\OLD.TXT", v.Part(), 0, FILE_OPEN_CREATE_APPEND),
            0u);
  EXPECT_NE(zkFileAppend("\\SRC.BIN", v.Part(), "\\NEW.TXT", v.Part(), 0, FILE_OPEN_CREATE_APPEND),
            0u);
  v.Stop();
  ExpectFsckClean(v, "after the failed appends");
  std::string bytes;
  ASSERT_TRUE(McopyOut(v.Image(), v.kStart, "/OLD.TXT", bytes));
  EXPECT_EQ(bytes, "old+");
  EXPECT_FALSE(McopyOut(v.Image(), v.kStart, "/NEW.TXT", bytes));
  const std::string freeAfter = v.Mtools("mdir ::/").output;
  auto freeLine = [](const std::string& s) { return s.substr(s.rfind("bytes free") - 20); };
  EXPECT_EQ(freeLine(freeAfter), freeLine(freeBefore)) << freeAfter;
}
