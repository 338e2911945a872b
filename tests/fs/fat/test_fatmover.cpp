// The cluster copy queue: sorted, merged transfers and buffers that stay with
// their jobs.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "fs/fat/FatMover.h"
#include "fs/fat/FatTable.h"

namespace {

// A disk of numbered sectors in memory that counts its transfers.
class MemoryDisk : public FAT_SECTOR_IO {
 public:
  explicit MemoryDisk(u32 sectors) : bytes(static_cast<size_t>(sectors) * 512) {
    // Each sector begins with its own number and is otherwise zero, so after a copy Tag tells
    // which source sector landed at a given place.
    for (u32 s = 0; s < sectors; ++s) std::memcpy(&bytes[s * 512], &s, sizeof s);
  }
  ZKSTATUS Read(u32 sector, void* buffer, u32 count) override {
    // Logged before the range check, so a refused transfer is counted too.
    reads.push_back({sector, count});
    // Any non-zero status would do; 27 differs from the 29 of Write, so the caller's result shows
    // which direction failed.
    if ((sector + count) * 512ull > bytes.size()) return 27;
    std::memcpy(buffer, &bytes[sector * 512ull], count * 512ull);
    return 0;
  }
  ZKSTATUS Write(u32 sector, const void* buffer, u32 count) override {
    writes.push_back({sector, count});
    if ((sector + count) * 512ull > bytes.size()) return 29;
    std::memcpy(&bytes[sector * 512ull], buffer, count * 512ull);
    return 0;
  }
  u32 Tag(u32 sector) const {
    u32 v;
    std::memcpy(&v, &bytes[sector * 512ull], sizeof v);
    return v;
  }
  std::vector<u8> bytes;
  std::vector<std::pair<u32, u32>> reads, writes;
};

constexpr u32 kSpc = 4;   // sectors per cluster

TEST(FatMover, ContiguousSourcesAreOneReadAndTargetRunsOneWriteEach) {
  MemoryDisk disk(4000);
  Mover m(&disk, kSpc * 512);
  ASSERT_EQ(m.Init(10), 0u);
  EXPECT_EQ(m.GetCapacity(), 10u);
  // Queued out of order: sources 100..119 (one run), targets in two runs.
  const u32 src[] = {108, 100, 116, 104, 112};
  // In source order the targets are 2000, 2004, 2008, 3000 and 3004, which gives the runs
  // 2000..2011 and 3000..3007, hence two writes.
  const u32 dst[] = {2008, 2000, 3004, 2004, 3000};
  for (int i = 0; i < 5; ++i) ASSERT_EQ(m.AddJob(src[i], dst[i], 0), 1u);
  ASSERT_EQ(m.ReadSources(), 0u);
  ASSERT_EQ(disk.reads.size(), 1u);
  EXPECT_EQ(disk.reads[0], (std::pair<u32, u32>{100, 20}));
  ASSERT_EQ(m.WriteTargets(), 0u);
  EXPECT_EQ(disk.writes.size(), 2u);
  for (int i = 0; i < 5; ++i)
    for (u32 k = 0; k < kSpc; ++k) EXPECT_EQ(disk.Tag(dst[i] + k), src[i] + k) << i;
  // A second read phase has nothing left to read.
  ASSERT_EQ(m.ReadSources(), 0u);
  // The log is never reset, so a count still at 1 means the second call made no transfer.
  EXPECT_EQ(disk.reads.size(), 1u);
}

TEST(FatMover, SourcesUpToAHundredSectorsApartShareARead) {
  struct Case {
    u32 gap;
    size_t reads;
  };
  // The gap is counted from start to start: sources 200..203 and 300..303 share a read although 96
  // unused sectors lie between them, while a start at 301 needs a second one.
  for (const Case c : {Case{100, 1}, Case{101, 2}}) {
    SCOPED_TRACE(c.gap);
    MemoryDisk disk(4000);
    Mover m(&disk, kSpc * 512);
    ASSERT_EQ(m.Init(4), 0u);
    // The higher source is queued first, so the two can only merge once the jobs are sorted.
    ASSERT_EQ(m.AddJob(200 + c.gap, 1000, 0), 1u);
    ASSERT_EQ(m.AddJob(200, 1100, 0), 1u);
    ASSERT_EQ(m.ReadSources(), 0u);
    EXPECT_EQ(disk.reads.size(), c.reads);
    ASSERT_EQ(m.WriteTargets(), 0u);
    EXPECT_EQ(disk.Tag(1000), 200 + c.gap);
    EXPECT_EQ(disk.Tag(1100 + 3), 203u);
  }
}

TEST(FatMover, SortingKeepsEachBufferWithItsJobAndFindsByTemporary) {
  MemoryDisk disk(4000);
  Mover m(&disk, kSpc * 512);
  ASSERT_EQ(m.Init(3), 0u);
  // Source, target and temporary places each put the three jobs in a different order, so a buffer
  // that did not move with its job would show up as a wrong tag.
  ASSERT_EQ(m.AddJob(300, 900, 1500), 1u);
  ASSERT_EQ(m.AddJob(100, 800, 1600), 1u);
  ASSERT_EQ(m.AddJob(200, 700, 1400), 1u);
  EXPECT_EQ(m.AddJob(400, 600, 0), 0u);   // full
  EXPECT_EQ(m.GetFreeSlots(), 0u);
  ASSERT_EQ(m.ReadSources(), 0u);
  ASSERT_EQ(m.WriteTemporaries(), 0u);
  // Reads at this distance of 100 may merge, but a write across the gap would overwrite the
  // sectors between.
  EXPECT_EQ(disk.writes.size(), 3u);   // 1400, 1500 and 1600 are not adjacent
  for (u32 i = 0; i < m.GetCount(); ++i) {
    const MOVER_JOB* j = m.Job(i);
    u32 tag;
    std::memcpy(&tag, j->buffer, sizeof tag);
    const u32 want = j->temporary == 1400 ? 200 : j->temporary == 1500 ? 300 : 100;
    EXPECT_EQ(tag, want) << j->temporary;
  }
  // The second argument is a sector offset within the cluster: source 300 plus 2 gives tag 302.
  u8* b = m.FindJobBuffer(1500, 2);
  ASSERT_NE(b, nullptr);
  u32 tag;
  std::memcpy(&tag, b, sizeof tag);
  EXPECT_EQ(tag, 302u);
  // Offsets run from 0 to kSpc - 1, and only the first sector of a temporary place is matched, so
  // 1501 finds nothing.
  EXPECT_EQ(m.FindJobBuffer(1500, kSpc), nullptr);
  EXPECT_EQ(m.FindJobBuffer(1501, 0), nullptr);
  ASSERT_EQ(m.WriteTargets(), 0u);
  EXPECT_EQ(disk.Tag(700 + 1), 201u);
  EXPECT_EQ(disk.Tag(1600), 100u);
  m.Clear();
  EXPECT_EQ(m.GetCount(), 0u);
  EXPECT_EQ(m.GetCapacity(), 3u);
}

TEST(FatMover, AFailedReadStopsThePhaseWithItsStatus) {
  MemoryDisk disk(1000);
  Mover m(&disk, kSpc * 512);
  ASSERT_EQ(m.Init(2), 0u);
  // Sector 5000 lies past the end of the 1000-sector disk, so Read returns 27, which must come
  // back unchanged.
  ASSERT_EQ(m.AddJob(5000, 100, 0), 1u);
  EXPECT_EQ(m.ReadSources(), 27u);
  EXPECT_TRUE(disk.writes.empty());
}

}  // namespace
