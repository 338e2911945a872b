// File data read ahead over small files that follow each other on the disk: each
// read gives the file's own bytes, a write anywhere (through a file or straight to
// the sectors) is seen by the next read, a sector that cannot be read fails only the
// file that holds it, with the status it fails with alone, and one disk read serves
// several files.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "engine/core/Timer.h"
#include "engine/disk/LogIO.h"
#include "fs/fat/FatFs.h"
#include "fs/fat/FatNamespace.h"
#include "fs/fat/FatOpenFile.h"
#include "support/TestSupport.h"
#include "support/fatfiles_Volume.h"

using namespace zktest;

namespace {

constexpr int kFiles = 12;
constexpr size_t kBytes = 700;   // two clusters of one sector, the second in part

std::string Name(int i) { return "FILE" + std::to_string(i) + ".BIN"; }

std::string Content(int i, char salt) {
  std::string s(kBytes, '\0');
  for (size_t k = 0; k < kBytes; ++k) s[k] = static_cast<char>(salt + i * 31 + k * 7 + (k >> 8));
  return s;
}

// Reads the whole file; its status.
ZKSTATUS ReadAll(FAT_FILESYSTEM* fs, const std::string& name, std::string* out) {
  FAT_OPEN_FILE* f = nullptr;
  ZKSTATUS rc = fatfs::OpenFile(fs, name.c_str(), &f, 0);
  if (rc != ZK_OK) return rc;
  out->assign(kBytes, '\0');
  rc = fatfs::Read(fs, f, out->data(), kBytes);
  delete f;
  return rc;
}

class FatReadAhead : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(v.Make("-F 32 -s 1", 80000, 0x0B));
    ASSERT_TRUE(v.Start());
    FAT_FILESYSTEM* fs = v.TakeFs();
    ASSERT_NE(fs, nullptr);
    for (int i = 0; i < kFiles; ++i) {
      ASSERT_EQ(fatfs::CreateFile(fs, Name(i).c_str(), 0x20), 0u);
      FAT_OPEN_FILE* f = nullptr;
      ASSERT_EQ(fatfs::OpenFile(fs, Name(i).c_str(), &f, 0), 0u);
      const std::string c = Content(i, 'a');
      ASSERT_EQ(fatfs::Write(fs, f, c.data(), kBytes), 0u);
      ASSERT_EQ(f->Flush(), 0u);
      first.push_back(fs->volumeInfo->ClusterToSector(f->StartCluster()));
      delete f;
    }
    for (int i = 1; i < kFiles; ++i) ASSERT_EQ(first[i], first[i - 1] + 2) << "the files follow each other";
    v.Stop();
  }
  FatTestVolume v;
  std::vector<u32> first;   // each file's first data sector in the partition
};

TEST_F(FatReadAhead, EachReadGivesTheFilesOwnBytes) {
  ASSERT_TRUE(v.Start());
  FAT_FILESYSTEM* fs = v.TakeFs();
  ASSERT_NE(fs, nullptr);
  TIMER_REGISTRY* reg = AcquireTimerRegistry();
  auto reads = [&]() -> u64 {
    if (!reg) return 0;
    for (TIMER* t = reg->FirstTimer(); t; t = reg->NextTimer(t))
      if (t->GetName() && std::strcmp(t->GetName(), "PhyRead") == 0) return t->GetCalls();
    return 0;
  };
  std::string got;
  ASSERT_EQ(ReadAll(fs, Name(0), &got), 0u);
  EXPECT_EQ(got, Content(0, 'a'));
  const u64 before = reads();
  for (int i = 1; i < kFiles; ++i) {
    ASSERT_EQ(ReadAll(fs, Name(i), &got), 0u) << i;
    EXPECT_EQ(got, Content(i, 'a')) << i;
  }
  if (reg) {
    // Two reads a file without the window (sector and part sector), and the lookups
    // read their directory sector from the cache.
    EXPECT_LT(reads() - before, static_cast<u64>(kFiles - 1) * 2) << "one window served several files";
    ReleaseTimerRegistry();
  }

  // Backwards and out of order: still each file's own bytes.
  for (int i : {kFiles - 1, 3, 2, 7, 0, 8}) {
    ASSERT_EQ(ReadAll(fs, Name(i), &got), 0u) << i;
    EXPECT_EQ(got, Content(i, 'a')) << i;
  }
}

TEST_F(FatReadAhead, AWriteIsSeenByTheNextRead) {
  ASSERT_TRUE(v.Start());
  FAT_FILESYSTEM* fs = v.TakeFs();
  ASSERT_NE(fs, nullptr);
  std::string got;
  ASSERT_EQ(ReadAll(fs, Name(0), &got), 0u);
  ASSERT_EQ(ReadAll(fs, Name(1), &got), 0u);   // the window now holds the files after it
  // Through a file.
  FAT_OPEN_FILE* f = nullptr;
  ASSERT_EQ(fatfs::OpenFile(fs, Name(2).c_str(), &f, 0), 0u);
  const std::string changed = Content(2, 'z');
  ASSERT_EQ(fatfs::Write(fs, f, changed.data(), kBytes), 0u);
  ASSERT_EQ(f->Flush(), 0u);
  delete f;
  ASSERT_EQ(ReadAll(fs, Name(2), &got), 0u);
  EXPECT_EQ(got, changed);
  // Straight to the sectors of the next file.
  std::string raw = Content(3, 'q');
  raw.resize(1024, 'r');
  ASSERT_EQ(zkLogWrite(static_cast<u32>(fs->handle), first[3], raw.data(), 2), 0u);
  ASSERT_EQ(ReadAll(fs, Name(3), &got), 0u);
  EXPECT_EQ(got, raw.substr(0, kBytes));
  ASSERT_EQ(ReadAll(fs, Name(4), &got), 0u);
  EXPECT_EQ(got, Content(4, 'a'));
  v.ReleaseFs();
  v.Stop();
  RunResult r = v.Fsck();
  EXPECT_EQ(r.status, 0) << r.output;
}

TEST_F(FatReadAhead, AnUnreadableSectorFailsOnlyItsFile) {
  const int bad = 5;
  const std::string fault =
      "read@0:" + std::to_string(FatTestVolume::kStart + first[bad] + 1);
  // The status that file's read has on its own, with nothing read before it.
  ASSERT_TRUE(v.Start(fault));
  FAT_FILESYSTEM* fs = v.TakeFs();
  ASSERT_NE(fs, nullptr);
  std::string got;
  const ZKSTATUS alone = ReadAll(fs, Name(bad), &got);
  ASSERT_NE(alone, 0u);
  v.Stop();

  ASSERT_TRUE(v.Start(fault));
  fs = v.TakeFs();
  ASSERT_NE(fs, nullptr);
  for (int i = 0; i < kFiles; ++i) {
    const ZKSTATUS rc = ReadAll(fs, Name(i), &got);
    if (i == bad) {
      EXPECT_EQ(rc, alone);
    } else {
      ASSERT_EQ(rc, 0u) << i;
      EXPECT_EQ(got, Content(i, 'a')) << i;
    }
  }
}

}  // namespace
