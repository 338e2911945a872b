// FAT open-file records: reads, writes, seeks and size changes over the sector runs,
// the order of data, FAT and entry on the disk, zeroing what a size change adds,
// deferred records, and the start cluster's high word.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "fs/fat/FatDirIo.h"
#include "fs/fat/FatFs.h"
#include "fs/fat/FatNamespace.h"
#include "fs/fat/FatOpenFile.h"
#include "support/TestSupport.h"
#include "support/fatfiles_Volume.h"

using namespace zktest;

namespace {

std::string Bytes(size_t n, char seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(seed + i * 13 + (i >> 9));
  return s;
}

void ExpectFsckClean(const FatTestVolume& v, const std::string& what) {
  RunResult r = v.Fsck();
  EXPECT_EQ(r.status, 0) << what << "\n" << r.output;
}

class FatOpenFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(v.Make("-F 16 -s 1", 20000, 0x06));
    ASSERT_TRUE(v.Start());
    fs = v.TakeFs();
    ASSERT_NE(fs, nullptr);
  }
  FAT_OPEN_FILE* Create(const char* name) {
    EXPECT_EQ(fatfs::CreateFile(fs, name, 0x00), 0u);
    FAT_OPEN_FILE* f = nullptr;
    EXPECT_EQ(fatfs::OpenFile(fs, name, &f, 0), 0u);
    return f;
  }
  std::string DiskFatSector(u32 i) {
    return ReadSectors(v.Image(), v.kStart + fs->volumeInfo->firstFatSector + i, 1);
  }
  FatTestVolume v;
  FAT_FILESYSTEM* fs = nullptr;
};

// One byte into an empty file takes the volume's first free cluster and stamps the
// entry; sizes and positions follow, and reads at the end are refused with 56.
TEST_F(FatOpenFileTest, FirstByteAndReadRange) {
  const u32 firstFree = fs->volumeInfo->FindFreeCluster(0);
  FAT_OPEN_FILE* f = Create("ONE.BIN");
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->StartCluster(), 0u);
  EXPECT_EQ(fatfs::Write(fs, f, "x", 1), 0u);
  EXPECT_EQ(f->StartCluster(), firstFree);
  EXPECT_EQ(f->FileSize(), 1u);
  EXPECT_TRUE(f->entry[11] & 0x20);
  EXPECT_NE(GetU16(f->entry + 24), 0u);
  delete f;
  // The entry on the disk says the same (not deferred).
  ASSERT_EQ(fatfs::OpenFile(fs, "ONE.BIN", &f, 0), 0u);
  EXPECT_EQ(f->FileSize(), 1u);
  EXPECT_EQ(f->StartCluster(), firstFree);
  delete f;

  f = Create("HUNDRED.BIN");
  const std::string h = Bytes(100, 1);
  ASSERT_EQ(fatfs::Write(fs, f, h.data(), 100), 0u);
  char buf[16];
  ASSERT_EQ(fatfs::Seek(fs, f, 95), 0u);
  EXPECT_EQ(fatfs::Read(fs, f, buf, 10), 56u);
  EXPECT_EQ(f->position, 95u);
  EXPECT_EQ(fatfs::Read(fs, f, buf, 5), 0u);
  EXPECT_EQ(std::memcmp(buf, h.data() + 95, 5), 0);
  EXPECT_EQ(fatfs::Seek(fs, f, 101), 46u);
  EXPECT_EQ(fatfs::Write(fs, nullptr, buf, 1), 4u);
  EXPECT_EQ(fatfs::Read(fs, f, nullptr, 1), 4u);
  delete f;
}

// A file that fills its last cluster can be sought to its end; the next write takes
// a new cluster and goes on there. Reads across runs return exactly what was written.
TEST_F(FatOpenFileTest, SeekToFullEndAndFragmentedReads) {
  const u32 cb = fs->volumeInfo->sectorsPerCluster * 512;
  FAT_OPEN_FILE* a = Create("A.BIN");
  FAT_OPEN_FILE* b = Create("B.BIN");
  // Interleaved writes make both chains fragmented.
  std::string da, db;
  for (int i = 0; i < 6; ++i) {
    std::string pa = Bytes(cb, static_cast<char>(i)), pb = Bytes(cb, static_cast<char>(50 + i));
    ASSERT_EQ(fatfs::Write(fs, a, pa.data(), cb), 0u);
    ASSERT_EQ(fatfs::Write(fs, b, pb.data(), cb), 0u);
    da += pa;
    db += pb;
  }
  ASSERT_EQ(fatfs::Seek(fs, a, 6 * cb), 0u);
  EXPECT_GE(a->currentCluster, 0x0FFFFFF7u);
  ASSERT_EQ(fatfs::Write(fs, a, "tail", 4), 0u);
  da += "tail";
  EXPECT_EQ(a->FileSize(), 6 * cb + 4);
  // A read that starts and ends inside sectors and crosses runs.
  std::string got(3 * cb + 10, '\0');
  ASSERT_EQ(fatfs::Seek(fs, a, cb - 7), 0u);
  ASSERT_EQ(fatfs::Read(fs, a, got.data(), static_cast<u32>(got.size())), 0u);
  EXPECT_TRUE(got == da.substr(cb - 7, got.size()));
  delete a;
  delete b;
  v.ReleaseFs();
  v.Stop();
  ExpectFsckClean(v, "fragmented");
  std::string out;
  EXPECT_TRUE(McopyOut(v.Image(), v.kStart, "/A.BIN", out));
  EXPECT_TRUE(out == da);
  EXPECT_TRUE(McopyOut(v.Image(), v.kStart, "/B.BIN", out));
  EXPECT_TRUE(out == db);
}

// Size changes: growth reads as zeros even over clusters that held old data; 0 frees
// every cluster and clears the start cluster; 1 allocates anew.
TEST_F(FatOpenFileTest, SetFileSizeZeroesAndFrees) {
  const u32 cb = fs->volumeInfo->sectorsPerCluster * 512;
  // Leave old data in free clusters.
  FAT_OPEN_FILE* junk = Create("JUNK.BIN");
  std::string j(8 * cb, '\xAA');
  ASSERT_EQ(fatfs::Write(fs, junk, j.data(), static_cast<u32>(j.size())), 0u);
  delete junk;
  ASSERT_EQ(fatfs::DeleteFile(fs, "JUNK.BIN", 0), 0u);
  const u32 freeBefore = fs->volumeInfo->GetFreeClusterCount();

  FAT_OPEN_FILE* f = Create("GROW.BIN");
  ASSERT_EQ(fatfs::Write(fs, f, "0123456789", 10), 0u);
  ASSERT_EQ(fatfs::SetFileSize(fs, f, 3 * cb + 5), 0u);
  EXPECT_EQ(f->FileSize(), 3 * cb + 5);
  std::string got(3 * cb + 5, '\x11');
  ASSERT_EQ(fatfs::Seek(fs, f, 0), 0u);
  ASSERT_EQ(fatfs::Read(fs, f, got.data(), static_cast<u32>(got.size())), 0u);
  EXPECT_EQ(got.substr(0, 10), "0123456789");
  EXPECT_EQ(got.substr(10), std::string(got.size() - 10, '\0'));
  EXPECT_EQ(fs->volumeInfo->GetFreeClusterCount(), freeBefore - 4);

  ASSERT_EQ(fatfs::SetFileSize(fs, f, 0), 0u);
  EXPECT_EQ(f->StartCluster(), 0u);
  EXPECT_EQ(f->FileSize(), 0u);
  EXPECT_EQ(fs->volumeInfo->GetFreeClusterCount(), freeBefore);
  f->position = 0;
  ASSERT_EQ(fatfs::SetFileSize(fs, f, 1), 0u);
  EXPECT_GE(f->StartCluster(), 2u);
  EXPECT_EQ(fs->volumeInfo->GetFreeClusterCount(), freeBefore - 1);
  char c = 'x';
  ASSERT_EQ(fatfs::Seek(fs, f, 0), 0u);
  ASSERT_EQ(fatfs::Read(fs, f, &c, 1), 0u);
  EXPECT_EQ(c, '\0');
  delete f;
  // Directories are not resized or written as files.
  ASSERT_EQ(fatfs::CreateFile(fs, "DIR", 0x10), 0u);
  ASSERT_EQ(fatfs::OpenFile(fs, "DIR", &f, 0x10), 0u);
  EXPECT_EQ(fatfs::SetFileSize(fs, f, 10), 1u);
  EXPECT_EQ(fatfs::Write(fs, f, "x", 1), 1u);
  delete f;
  v.ReleaseFs();
  v.Stop();
  ExpectFsckClean(v, "sizes");
}

// Shrinking walks the chain forward once to the new end and frees the rest: FAT
// lookups grow with the chain's length, never with its square, and no link is
// searched backwards.
TEST_F(FatOpenFileTest, ShrinkWalksTheChainForwardOnce) {
  const u32 cb = fs->volumeInfo->sectorsPerCluster * 512;
  const u32 n = 8000;
  FAT_OPEN_FILE* f = Create("LONG.BIN");
  ASSERT_EQ(fatfs::SetFileSize(fs, f, n * cb), 0u);
  delete f;
  for (const u32 keep : {n - 1, n / 2, 1u}) {
    SCOPED_TRACE(keep);
    ASSERT_EQ(fatfs::OpenFile(fs, "LONG.BIN", &f, 0), 0u);
    const u32 have = f->FileSize() / cb;
    fs->volumeInfo->nextLookups = 0;
    fs->volumeInfo->prevLookups = 0;
    ASSERT_EQ(fatfs::SetFileSize(fs, f, keep * cb), 0u);
    EXPECT_LE(fs->volumeInfo->nextLookups, 3u * have + 16) << have;
    EXPECT_EQ(fs->volumeInfo->prevLookups, 0u);
    u32 length = 0;
    EXPECT_EQ(fs->volumeInfo->GetChainLength(f->StartCluster(), &length), 0u);
    EXPECT_EQ(length, keep);
    delete f;
  }
  v.ReleaseFs();
  v.Stop();
  ExpectFsckClean(v, "shrunk");
}

// A growing write whose data cannot reach the disk publishes neither FAT nor entry,
// and gives its clusters back: later FAT flushes leave the volume clean.
TEST_F(FatOpenFileTest, FailedGrowingWritePublishesNothing) {
  FAT_OPEN_FILE* f = Create("KEEP.BIN");
  const std::string first = Bytes(1000, 3);
  ASSERT_EQ(fatfs::Write(fs, f, first.data(), 1000), 0u);
  const u32 start = f->StartCluster();
  delete f;
  const u32 badSector = v.kStart + fs->volumeInfo->ClusterToSector(start + 4);
  v.ReleaseFs();
  ASSERT_TRUE(v.Start("write@0:" + std::to_string(badSector)));
  fs = v.TakeFs();
  ASSERT_NE(fs, nullptr);
  const std::string fatBefore = DiskFatSector(0);
  const u32 freeBefore = fs->volumeInfo->GetFreeClusterCount();
  ASSERT_EQ(fatfs::OpenFile(fs, "KEEP.BIN", &f, 0), 0u);
  ASSERT_EQ(fatfs::Seek(fs, f, 1000), 0u);
  const std::string more = Bytes(6000, 9);
  EXPECT_NE(fatfs::Write(fs, f, more.data(), 6000), 0u);
  EXPECT_EQ(f->FileSize(), 1000u);
  delete f;
  EXPECT_EQ(DiskFatSector(0), fatBefore);
  EXPECT_EQ(fs->volumeInfo->GetFreeClusterCount(), freeBefore);
  // Another change flushes the FAT: it must agree with the directory.
  ASSERT_EQ(fatfs::CreateFile(fs, "OTHER", 0x10), 0u);
  v.ReleaseFs();
  v.Stop();
  ExpectFsckClean(v, "failed write");
  std::string out;
  EXPECT_TRUE(McopyOut(v.Image(), v.kStart, "/KEEP.BIN", out));
  EXPECT_TRUE(out == first);
}

// A deferred record leaves the FAT and the entry to Flush.
TEST_F(FatOpenFileTest, DeferredRecordFlushesOnce) {
  FAT_OPEN_FILE* f = Create("LATE.BIN");
  f->deferred = 1;
  const std::string fatBefore = DiskFatSector(0);
  const std::string data = Bytes(5000, 4);
  for (int i = 0; i < 5; ++i) ASSERT_EQ(fatfs::Write(fs, f, data.data() + i * 1000, 1000), 0u);
  EXPECT_EQ(f->needsFlush, 1u);
  EXPECT_EQ(DiskFatSector(0), fatBefore);
  FAT_OPEN_FILE* g = nullptr;
  ASSERT_EQ(fatfs::OpenFile(fs, "LATE.BIN", &g, 0), 0u);
  EXPECT_EQ(g->FileSize(), 0u);
  delete g;
  ASSERT_EQ(f->Flush(), 0u);
  EXPECT_EQ(f->needsFlush, 0u);
  EXPECT_NE(DiskFatSector(0), fatBefore);
  delete f;
  v.ReleaseFs();
  v.Stop();
  ExpectFsckClean(v, "deferred");
  std::string out;
  EXPECT_TRUE(McopyOut(v.Image(), v.kStart, "/LATE.BIN", out));
  EXPECT_TRUE(out == data);
}

// On FAT16 bytes 20-21 hold the EA handle: a new start cluster never touches them.
// A broken chain in memory makes a read fetch the FAT from the disk once more.
TEST_F(FatOpenFileTest, Fat16HandleWordAndFatReread) {
  FAT_OPEN_FILE* f = Create("EA.BIN");
  f->entry[20] = 0x34;
  f->entry[21] = 0x12;
  ASSERT_EQ(fatfs::Write(fs, f, "hello", 5), 0u);
  EXPECT_EQ(f->entry[20], 0x34);
  EXPECT_EQ(f->entry[21], 0x12);
  const u32 start = f->StartCluster();
  delete f;
  ASSERT_EQ(fatfs::OpenFile(fs, "EA.BIN", &f, 0), 0u);
  EXPECT_EQ(GetU16(f->entry + 20), 0x1234u);
  EXPECT_EQ(f->StartCluster(), start);
  fs->volumeInfo->SetNextCluster(start, 0);   // broken in memory only
  char buf[5];
  EXPECT_EQ(fatfs::Read(fs, f, buf, 5), 0u);
  EXPECT_EQ(std::memcmp(buf, "hello", 5), 0);
  delete f;
}

}  // namespace

namespace {

// The OS/2 EA file's handle table: handles map to clusters of the file, deleted and
// out-of-range handles are refused, an EA record larger than the buffer gives 2016.
TEST_F(FatOpenFileTest, EaHandles) {
  const u32 cb = fs->volumeInfo->sectorsPerCluster * 512;
  ASSERT_EQ(cb, 512u);
  // Header area of two clusters: the header sector and a table of 256 handles.
  std::string ea(4 * cb, '\0');
  ea[0] = 'E';
  ea[1] = 'D';
  auto put16 = [&](size_t at, u16 x) {
    ea[at] = static_cast<char>(x);
    ea[at + 1] = static_cast<char>(x >> 8);
  };
  put16(32, 2);        // group 0: handles 0..127, base 2
  put16(34, 0xFFFF);   // group 1 has no records
  for (u32 h = 0; h < 256; ++h) put16(512 + 2 * h, 0xFFFF);
  put16(512 + 0, 0);   // handle 0 -> cluster 2
  put16(512 + 4, 1);   // handle 2 -> cluster 3
  ea[2 * cb] = 'E';
  ea[2 * cb + 1] = 'A';
  ea[2 * cb + 26] = 10;   // a list of 10 bytes
  ea[3 * cb] = 'E';
  ea[3 * cb + 1] = 'A';
  const u32 huge = 65511;
  for (int i = 0; i < 4; ++i) ea[3 * cb + 26 + i] = static_cast<char>(huge >> (8 * i));
  FAT_OPEN_FILE* f = Create("EADATA.SF");
  ASSERT_EQ(fatfs::Write(fs, f, ea.data(), static_cast<u32>(ea.size())), 0u);
  std::memcpy(f->entry, "EA DATA  SF", 11);
  ASSERT_EQ(f->WriteEntry(), 0u);
  delete f;

  ASSERT_EQ(fatfs::LoadEaIndex(fs), 0u);
  u32 cluster = 0;
  EXPECT_EQ(fatfs::EaHandleToCluster(fs, 0, &cluster), 0u);
  EXPECT_EQ(cluster, 2u);
  EXPECT_EQ(fatfs::EaHandleToCluster(fs, 2, &cluster), 0u);
  EXPECT_EQ(cluster, 3u);
  EXPECT_EQ(fatfs::EaHandleToCluster(fs, 1, &cluster), 2018u);
  EXPECT_EQ(fatfs::EaHandleToCluster(fs, 200, &cluster), 2018u);
  EXPECT_EQ(fatfs::EaHandleToCluster(fs, 256, &cluster), 2017u);
  EXPECT_EQ(fatfs::EaHandleToCluster(fs, 0, nullptr), 4u);
  std::string buffer(65536, '\0');
  u8* b = reinterpret_cast<u8*>(buffer.data());
  EXPECT_EQ(fatfs::ReadEa(fs, 0, b, 65536), 0u);
  EXPECT_EQ(buffer.substr(0, 2), "EA");
  EXPECT_EQ(fatfs::ReadEa(fs, 2, b, 65536), 2016u);
  EXPECT_EQ(fatfs::ReadEa(fs, 1, b, 65536), 2018u);
  fatfs::CloseEaFile(fs);
  EXPECT_EQ(fs->eaFile, nullptr);
}

}  // namespace

namespace {

// The cluster-at-a-time write grows the file to the next 8 MiB above its end; what
// lies beyond the bytes written reads as zeros.
TEST_F(FatOpenFileTest, WriteByClustersGrowsBy8MiB) {
  FAT_OPEN_FILE* f = Create("BYCLUST.BIN");
  const std::string data = Bytes(3000, 6);
  ASSERT_EQ(fatfs::WriteByClusters(fs, f, data.data(), 3000), 0u);
  EXPECT_EQ(f->FileSize(), 8u << 20);
  EXPECT_EQ(f->position, 3000u);
  std::string back(6000, '\x55');
  ASSERT_EQ(fatfs::Seek(fs, f, 0), 0u);
  ASSERT_EQ(fatfs::Read(fs, f, back.data(), 6000), 0u);
  EXPECT_TRUE(back.substr(0, 3000) == data);
  EXPECT_EQ(back.substr(3000), std::string(3000, '\0'));
  delete f;
  v.ReleaseFs();
  v.Stop();
  ExpectFsckClean(v, "by clusters");
}

}  // namespace
