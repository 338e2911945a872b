// The volume and MFT bitmaps of a mounted mkntfs volume: loaded as ntfscat shows
// them, written back sector by sector where they changed, records and clusters
// handed out and taken back, checked by ntfscat and ntfsresize.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "NtfsTestDisk.h"
#include "engine/disk/Disk.h"
#include "engine/disk/LogIO.h"
#include "engine/fsbase/UsageBitmap.h"
#include "fs/ntfs/NtfsFrs.h"
#include "fs/ntfs/NtfsFs.h"
#include "fs/ntfs/NtfsRecord.h"
#include "fs/ntfs/NtfsRunList.h"
#include "support/TestSupport.h"

namespace {

using namespace ntfstest;

std::vector<u8> Bits(USAGE_BITMAP* map, size_t bytes) {
  std::vector<u8> out((map->GetBitCount() + 7) / 8);
  EXPECT_EQ(map->GetBits(0, out.data(), static_cast<u32>(out.size())), 0u);
  out.resize(bytes);
  return out;
}

// Where a byte of $Bitmap's value lies in the partition.
u64 BitmapByteOffset(NTFS_FILESYSTEM* fs, u64 byte) {
  std::vector<u8> record(fs->RecordBytes());
  u32 at = 0;
  EXPECT_EQ(fs->ReadFrs(6, record.data(), 1), 0u);
  EXPECT_EQ(FindAttrInRecord(record.data(), fs->RecordBytes(), ATTR_TYPE_DATA, ATTR_NO_NAME, nullptr,
                             -1, 1, &at), 0u);
  RUN_DECODE runs;
  EXPECT_EQ(DecodePartRuns(record.data() + at, Get16(record.data() + at + ATTR_LENGTH),
                           fs->ClusterCount(), &runs), 0u);
  u64 vcn = byte / fs->ClusterBytes(), offset = 0;
  for (NTFS_RUN* r = runs.first; r; r = r->next) {
    if (vcn < r->count) {
      offset = (static_cast<u64>(r->cluster) + vcn) * fs->ClusterBytes() + byte % fs->ClusterBytes();
      break;
    }
    vcn -= r->count;
  }
  FreeNodes(&runs.first);
  return offset;
}

class NtfsBitmaps : public ::testing::TestWithParam<u32> {};

TEST_P(NtfsBitmaps, LoadAsTheToolsShowAndWriteOnlyWhatChanged) {
  for (const char* tool : {"mkntfs", "ntfscat", "ntfsresize"}) ASSERT_TRUE(zktest::RequireTool(tool));
  NtfsDisk disk;
  ASSERT_TRUE(disk.Make("-c " + std::to_string(GetParam())));
  const std::vector<u8> volume = Cat(disk, "-i 6");
  const std::vector<u8> mft = Cat(disk, "-a 0xB0 -i 0");
  ASSERT_FALSE(volume.empty());
  ASSERT_FALSE(mft.empty());
  const std::string before = zktest::Sha256(disk.Image());

  ASSERT_TRUE(disk.Start());
  NTFS_FILESYSTEM* fs = disk.Open();
  ASSERT_NE(fs, nullptr);
  ASSERT_EQ(fs->Init(), 0u);
  u64 clear = 0;
  for (u64 c = 0; c < fs->ClusterCount(); ++c) clear += !(volume[c / 8] >> (c % 8) & 1);
  // Counted from the disk before the bitmap is loaded, and from it after.
  u64 counted = 0;
  ASSERT_EQ(fs->CountFreeClusters(&counted), 0u);
  EXPECT_EQ(counted, clear);
  EXPECT_TRUE(Bits(fs->VolumeBitmap(), volume.size()) == volume);
  EXPECT_TRUE(Bits(fs->MftBitmap(), mft.size()) == mft);
  EXPECT_EQ(fs->FreeClustersAtMount(), clear);
  ASSERT_EQ(fs->CountFreeClusters(&counted), 0u);
  EXPECT_EQ(counted, clear);

  // Nothing changed: nothing written, not even at the unmount.
  EXPECT_EQ(fs->WriteVolumeBitmap(), 0u);
  EXPECT_EQ(fs->WriteMftBitmap(), 0u);
  disk.Stop();
  EXPECT_EQ(zktest::Sha256(disk.Image()), before);

  ASSERT_TRUE(disk.Start());
  fs = disk.Open();
  ASSERT_EQ(fs->Init(), 0u);
  NTFS_RUN* runs = nullptr;
  ASSERT_EQ(fs->AllocateRuns(5, nullptr, 0, 1, 1, &runs), 0u);
  ASSERT_NE(runs, nullptr);
  EXPECT_EQ(runs->next, nullptr);
  EXPECT_EQ(runs->count, 5u);
  EXPECT_GE(static_cast<u64>(runs->cluster), fs->DefaultHint());
  const u32 first = static_cast<u32>(runs->cluster);
  // A byte of another sector of the bitmap changed behind the engine's back stays
  // as it is: only the sector that changed in memory is written.
  const u64 far = first / 8 >= 512 ? 0 : volume.size() - 1;
  const bool poke = far / 512 != first / 8 / 512;
  const u64 farAt = kStart * 512ull + BitmapByteOffset(fs, far);
  const u8 poked = static_cast<u8>(volume[far] ^ 0x5A);
  if (poke) WriteAt(disk.Image(), farAt, &poked, 1);
  EXPECT_TRUE(fs->VolumeBitmapChanged());
  EXPECT_EQ(fs->WriteVolumeBitmap(), 0u);
  EXPECT_FALSE(fs->VolumeBitmapChanged());
  disk.Stop();
  std::vector<u8> want = volume;
  for (u32 c = first; c < first + 5; ++c) want[c / 8] |= static_cast<u8>(1u << (c % 8));
  if (poke) want[far] = poked;
  EXPECT_TRUE(Cat(disk, "-i 6") == want);
  if (poke) WriteAt(disk.Image(), farAt, &volume[far], 1);
  // The tools see clusters that no file owns.
  EXPECT_NE(ResizeCheck(disk), 0);

  ASSERT_TRUE(disk.Start());
  fs = disk.Open();
  ASSERT_EQ(fs->Init(), 0u);
  ASSERT_EQ(fs->ReleaseRuns(runs), 0u);
  FreeNodes(&runs);
  disk.Stop();   // the unmount writes the changed bitmap
  EXPECT_TRUE(Cat(disk, "-i 6") == volume);
  EXPECT_EQ(ResizeCheck(disk), 0);
  EXPECT_EQ(zktest::Sha256(disk.Image()), before);
}

// Runs of 512-byte sectors in which two images differ: the writes a whole
// comparison makes.
u32 ChangedStretches(const std::vector<u8>& a, const std::vector<u8>& b) {
  u32 stretches = 0;
  bool in = false;
  for (size_t at = 0; at < a.size(); at += 512) {
    const size_t n = std::min<size_t>(512, a.size() - at);
    const bool differs = std::memcmp(a.data() + at, b.data() + at, n) != 0;
    if (differs && !in) ++stretches;
    in = differs;
  }
  return stretches;
}

TEST(NtfsBitmaps, ChangedBlocksAreWrittenAsAWholeComparisonWould) {
  for (const char* tool : {"mkntfs", "ntfscat"}) ASSERT_TRUE(zktest::RequireTool(tool));
  NtfsDisk disk;
  // 512-byte clusters: a volume bitmap of five blocks of the in-memory map.
  ASSERT_TRUE(disk.Make("-c 512", 4 * BITMAP_BLOCK_BITS + 16384));
  const std::vector<u8> volume = Cat(disk, "-i 6");
  ASSERT_GT(volume.size(), 4u * BITMAP_BLOCK_BYTES);
  ASSERT_TRUE(disk.Start());
  NTFS_FILESYSTEM* fs = disk.Open();
  ASSERT_NE(fs, nullptr);
  ASSERT_EQ(fs->Init(), 0u);
  USAGE_BITMAP* map = fs->VolumeBitmap();
  ASSERT_NE(map, nullptr);
  // Clear clusters in a block, or at a block's end and the next one's start.
  const auto clearAt = [&](u32 from, u32 n) {
    std::vector<u32> out;
    for (u32 c = from; out.size() < n && c < fs->ClusterCount(); ++c)
      if (map->IsClear(c)) out.push_back(c);
    return out;
  };
  const u32 block = BITMAP_BLOCK_BITS;
  const std::vector<u32> across = clearAt(block - 8 * 520, 8 * 1100);   // sectors on both sides
  const std::vector<u32> late = clearAt(3 * block + 9000, 3);
  const std::vector<u32> last = clearAt(4 * block + 100, 2);
  ASSERT_EQ(across.size(), 8u * 1100);
  ASSERT_FALSE(late.empty());
  ASSERT_FALSE(last.empty());
  ASSERT_LT(across.front(), block);
  ASSERT_GE(across.back(), block);

  struct Round {
    const char* what;
    std::vector<std::pair<u32, bool>> bits;   // cluster, set
  };
  std::vector<Round> rounds(4);
  rounds[0].what = "one stretch across two blocks";
  for (u32 c : across) rounds[0].bits.push_back({c, true});
  rounds[1].what = "a bit set and cleared again, and bits of two far blocks";
  rounds[1].bits = {{late[0], true}, {late[0], false}, {late.back(), true}, {last[0], true}};
  rounds[2].what = "the stretch cleared again";
  for (u32 c : across) rounds[2].bits.push_back({c, false});
  rounds[3].what = "nothing changed";
  std::vector<u8> onDisk = volume;
  for (const Round& r : rounds) {
    for (const auto& [c, set] : r.bits) {
      if (set) map->SetBit(c);
      else map->ClearBit(c);
    }
    fs->MarkVolumeBitmapChanged();
    const std::vector<u8> now = Bits(map, volume.size());
    const u64 before = phyWriteCount();
    EXPECT_EQ(fs->WriteVolumeBitmap(), 0u) << r.what;
    EXPECT_EQ(phyWriteCount() - before, ChangedStretches(onDisk, now)) << r.what;
    onDisk = now;
  }
  EXPECT_NE(ChangedStretches(volume, onDisk), 0u);
  disk.Stop();
  EXPECT_TRUE(Cat(disk, "-i 6") == onDisk);
}

u32 ClearBelow(USAGE_BITMAP* map, u64 limit) {
  return map->GetClearCount(0, static_cast<u32>(limit - 1), 0xFFFFFFFFu);
}

TEST(NtfsAllocate, ClustersGrowInPlaceStayBelowThePlanAndFailWhole) {
  ASSERT_TRUE(zktest::RequireTool("mkntfs"));
  NtfsDisk disk;
  ASSERT_TRUE(disk.Make("-c 4096"));
  ASSERT_TRUE(disk.Start());
  NTFS_FILESYSTEM* fs = disk.Open();
  ASSERT_NE(fs, nullptr);
  ASSERT_EQ(fs->Init(), 0u);
  USAGE_BITMAP* map = fs->VolumeBitmap();
  const u64 n = fs->ClusterCount();
  const u32 free = ClearBelow(map, n);
  ASSERT_EQ(free, fs->FreeClustersAtMount());

  NTFS_RUN* a = nullptr;
  NTFS_RUN* b = nullptr;
  ASSERT_EQ(fs->AllocateRuns(5, nullptr, 0, 1, 1, &a), 0u);
  // Next to a neighbour the new clusters continue it.
  ASSERT_EQ(fs->AllocateRuns(3, a, 0, 0, 1, &b), 0u);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b->cluster, a->cluster + 5);
  EXPECT_EQ(b->count, 3u);
  EXPECT_EQ(ClearBelow(map, n), free - 8);
  ASSERT_EQ(fs->ReleaseRuns(b), 0u);
  FreeNodes(&b);

  // Without keep the clusters are found but left clear.
  ASSERT_EQ(fs->AllocateRuns(4, nullptr, 0, 0, 0, &b), 0u);
  ASSERT_NE(b, nullptr);
  EXPECT_TRUE(map->IsClear(static_cast<u32>(b->cluster)));
  EXPECT_EQ(ClearBelow(map, n), free - 5);
  FreeNodes(&b);

  // More than is free: an error and nothing taken.
  const std::vector<u8> before = Bits(map, map->GetBitCount() / 8);
  EXPECT_EQ(fs->AllocateRuns(free - 5 + 1, nullptr, 0, 0, 1, &b), ZK_PARTITION_FULL);
  EXPECT_EQ(b, nullptr);
  EXPECT_TRUE(Bits(map, map->GetBitCount() / 8) == before);
  EXPECT_EQ(fs->AllocateRuns(0, nullptr, 0, 0, 1, &b), 4u);

  // Every free cluster, in runs of free gaps, then back.
  ASSERT_EQ(fs->AllocateRuns(free - 5, nullptr, 0, 0, 1, &b), 0u);
  EXPECT_EQ(ClearBelow(map, n), 0u);
  u64 total = 0;
  for (NTFS_RUN* r = b; r; r = r->next) {
    total += r->count;
    EXPECT_LE(static_cast<u64>(r->cluster) + r->count, n);
  }
  EXPECT_EQ(total, free - 5u);
  ASSERT_EQ(fs->ReleaseRuns(b), 0u);
  ASSERT_EQ(fs->ReleaseRuns(a), 0u);
  EXPECT_EQ(ClearBelow(map, n), free);
  FreeNodes(&a);
  FreeNodes(&b);
  disk.Stop();
  ASSERT_TRUE(zktest::RequireTool("ntfsresize"));
  EXPECT_EQ(ResizeCheck(disk), 0);
}

// Allocation next to a neighbour over a laid-out stretch of the volume bitmap:
// used and free segments from a base cluster; the previous, neighbour and next
// runs name used segments.
struct PlaceCase {
  const char* what;
  std::vector<std::pair<bool, u32>> segments;   // used?, length
  int prev, neighbour, next;                    // segment indexes, -1 none
  u32 count, granularity, contiguous;
  std::vector<std::pair<u32, u32>> want;        // runs inside the stretch: offset, length
  std::pair<u32, u32> reserved;                 // offset, length (0: none)
};

TEST(NtfsAllocate, PiecesNextToTheNeighbourAndReservedExtents) {
  ASSERT_TRUE(zktest::RequireTool("mkntfs"));
  NtfsDisk disk;
  ASSERT_TRUE(disk.Make("-c 512"));
  ASSERT_TRUE(disk.Start());
  NTFS_FILESYSTEM* fs = disk.Open();
  ASSERT_NE(fs, nullptr);
  ASSERT_EQ(fs->Init(), 0u);
  USAGE_BITMAP* map = fs->VolumeBitmap();
  // A free stretch well below the hint, so searches from the hint stay out of it.
  const u32 found = map->FindClearRun(0, 208, 0, static_cast<u32>(fs->AllocationHint()));
  ASSERT_NE(found, 0xFFFFFFFFu);
  const u32 base = (found + 7) / 8 * 8;   // whole units of the granularity below
  ASSERT_LT(base + 200, fs->AllocationHint());
  const std::vector<PlaceCase> cases = {
      {"6 after the run and 5 after the one before give 6 + 4",
       {{true, 10}, {false, 5}, {true, 5}, {true, 10}, {false, 6}, {true, 4}}, 0, 3, -1, 10, 0, 0,
       {{30, 6}, {10, 4}}, {0, 0}},
      {"with the contiguous flag both are given back",
       {{true, 10}, {false, 5}, {true, 5}, {true, 10}, {false, 6}, {true, 4}}, 0, 3, -1, 10, 0, 1,
       {}, {0, 0}},
      {"a gap that holds the count takes it whole",
       {{true, 10}, {false, 5}, {true, 5}, {true, 10}, {false, 6}, {true, 4}}, 0, 3, -1, 4, 0, 0,
       {{30, 4}}, {0, 0}},
      {"A, B and C together",
       {{true, 10}, {false, 3}, {true, 7}, {true, 10}, {false, 3}, {true, 7}, {false, 3}, {true, 7}},
       0, 3, 7, 8, 0, 0, {{30, 3}, {10, 3}, {40, 2}}, {0, 0}},
      {"A and C when B is not enough with A",
       {{true, 10}, {false, 1}, {true, 9}, {true, 10}, {false, 3}, {true, 7}, {false, 4}, {true, 7}},
       0, 3, 7, 6, 0, 0, {{30, 3}, {40, 3}}, {0, 0}},
      {"a gap touching a reserved extent is passed over",
       {{true, 10}, {false, 5}, {true, 5}, {true, 10}, {false, 6}, {true, 4}}, 0, 3, -1, 3, 0, 0,
       {{10, 3}}, {35, 1}},
      {"with a granularity positions and counts are whole units",
       {{true, 10}, {false, 10}, {true, 10}, {true, 10}, {false, 12}, {true, 8}}, 0, 3, -1, 5, 4, 0,
       {{40, 8}}, {0, 0}},
  };
  for (const PlaceCase& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<u32> starts;
    u32 at = base;
    for (const auto& seg : c.segments) {
      starts.push_back(at);
      if (seg.first) map->SetRange(at, seg.second);
      else map->ClearRange(at, seg.second);
      at += seg.second;
    }
    const u32 end = at;
    NTFS_RUN* list = nullptr;
    NTFS_RUN* neighbour = nullptr;
    for (int i : {c.prev, c.neighbour, c.next}) {
      if (i < 0) continue;
      NTFS_RUN* made = nullptr;
      ASSERT_EQ(InsertNode(&list, nullptr, static_cast<s32>(starts[i]), c.segments[i].second, RUN_INSERT_END, &made), 0u);
      if (i == c.neighbour) neighbour = made;
    }
    fs->ClearReservedExtents();
    if (c.reserved.second) {
      ASSERT_NE(fs->AddReservedExtent(base + c.reserved.first, c.reserved.second), nullptr);
    }
    NTFS_RUN* got = nullptr;
    ASSERT_EQ(fs->AllocateRuns(c.count, neighbour, c.granularity, c.contiguous, 1, &got), 0u);
    std::vector<std::pair<u32, u32>> inside;
    u64 total = 0;
    u32 runs = 0;
    for (NTFS_RUN* r = got; r; r = r->next) {
      ++runs;
      total += r->count;
      const u32 cl = static_cast<u32>(r->cluster);
      if (cl >= base && cl < end) inside.emplace_back(cl - base, r->count);
      EXPECT_FALSE(map->IsClear(cl));
      if (c.granularity) {
        EXPECT_EQ(cl % c.granularity, 0u);
        EXPECT_EQ(r->count % c.granularity, 0u);
      }
    }
    EXPECT_EQ(inside, c.want);
    EXPECT_EQ(total, c.granularity ? (c.count + c.granularity - 1) / c.granularity * c.granularity : c.count);
    if (c.contiguous) {
      EXPECT_EQ(runs, 1u);
    }
    ASSERT_EQ(fs->ReleaseRuns(got), 0u);
    FreeNodes(&got);
    FreeNodes(&list);
    map->ClearRange(base, end - base);
  }

  // A search from the hint is clipped at a reserved extent and goes on after it.
  fs->ClearReservedExtents();
  const u32 from = map->FindClearRun(static_cast<u32>(fs->AllocationHint()), 20, 0, static_cast<u32>(fs->ClusterCount()));
  ASSERT_NE(from, 0xFFFFFFFFu);
  map->SetRange(static_cast<u32>(fs->AllocationHint()), from - static_cast<u32>(fs->AllocationHint()));
  ASSERT_NE(fs->AddReservedExtent(from + 2, 3), nullptr);
  // An extent added right in front of another merges with it.
  ASSERT_NE(fs->AddReservedExtent(from + 1, 1), nullptr);
  ASSERT_EQ(fs->ReservedExtents().size(), 1u);
  EXPECT_EQ(fs->ReservedExtents()[0].first, from + 1);
  EXPECT_EQ(fs->ReservedExtents()[0].count, 4u);
  NTFS_RUN* got = nullptr;
  ASSERT_EQ(fs->AllocateRuns(4, nullptr, 0, 0, 1, &got), 0u);
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(static_cast<u32>(got->cluster), from);
  EXPECT_EQ(got->count, 1u);
  ASSERT_NE(got->next, nullptr);
  EXPECT_EQ(static_cast<u32>(got->next->cluster), from + 5);
  EXPECT_EQ(got->next->count, 3u);
  EXPECT_EQ(fs->IsReservedExtentInUse(), 0u);
  FreeNodes(&got);
  disk.Close();
}

TEST(NtfsAllocate, ATotalPastThePartitionGetsClustersOnlyInsideIt) {
  ASSERT_TRUE(zktest::RequireTool("mkntfs"));
  NtfsDisk disk;
  ASSERT_TRUE(disk.Make("-c 4096"));
  u8 total[8];
  Put64(total, kSectors * 2ull);
  WriteAt(disk.Image(), kStart * 512ull + 40, total, 8);
  ASSERT_TRUE(disk.Start());
  NTFS_FILESYSTEM* fs = disk.Open();
  ASSERT_NE(fs, nullptr);
  ASSERT_EQ(fs->Init(), 0u);
  const u64 planned = fs->PlannedClusterCount();
  ASSERT_LT(planned, fs->ClusterCount());
  const u32 free = ClearBelow(fs->VolumeBitmap(), planned);
  NTFS_RUN* runs = nullptr;
  ASSERT_EQ(fs->AllocateRuns(free, nullptr, 0, 0, 1, &runs), 0u);
  for (NTFS_RUN* r = runs; r; r = r->next) EXPECT_LE(static_cast<u64>(r->cluster) + r->count, planned);
  NTFS_RUN* more = nullptr;
  EXPECT_EQ(fs->AllocateRuns(1, nullptr, 0, 0, 1, &more), ZK_PARTITION_FULL);
  FreeNodes(&runs);
  disk.Close();
}

TEST(NtfsAllocate, RecordsComeFromTheMftBitmap) {
  for (const char* tool : {"mkntfs", "ntfscat", "ntfscp"}) ASSERT_TRUE(zktest::RequireTool(tool));
  NtfsDisk disk;
  ASSERT_TRUE(disk.Make("-c 4096"));
  {
    const std::string part = disk.Cut();
    const std::string file = disk.Dir().File("one file.txt");
    ASSERT_TRUE(zktest::WriteFile(file, "some bytes\n"));
    for (const char* name : {"a", "b", "c", "d"})
      zktest::RunOk("ntfscp -q " + zktest::Quote(part) + " " + zktest::Quote(file) + " " + name);
    disk.Paste(part);
  }
  const std::vector<u8> mft = Cat(disk, "-a 0xB0 -i 0");
  ASSERT_TRUE(disk.Start());
  NTFS_FILESYSTEM* fs = disk.Open();
  ASSERT_NE(fs, nullptr);
  ASSERT_EQ(fs->Init(), 0u);
  USAGE_BITMAP* map = fs->MftBitmap();
  const u32 records = static_cast<u32>(fs->GetFrsCount());
  // The new files' records: the in-use ones from 24 up.
  std::vector<u32> used;
  for (u32 r = 24; r < records; ++r)
    if (map->IsSet(r)) used.push_back(r);
  ASSERT_GE(used.size(), 6u);
  const u32 x = used[used.size() - 3], y = used[used.size() - 1];
  EXPECT_EQ(fs->FreeFrs(x), 0u);
  EXPECT_EQ(fs->FreeFrs(y), 0u);
  EXPECT_EQ(fs->FreeFrs(5), 4u);
  EXPECT_EQ(fs->FreeFrs(records), 4u);
  // An ordinary record passes over the first free one inside the table.
  u32 first = map->GetNextClear(24);
  u32 want = first < records ? map->GetNextClear(first + 1) : first;
  u32 got = 0;
  ASSERT_LT(want, records);
  ASSERT_EQ(fs->AllocateFrs(0, &got), 0u);
  EXPECT_EQ(got, want);
  EXPECT_TRUE(map->IsSet(got));
  // A system record takes the first free one from 16.
  const u32 system = map->GetNextClear(16);
  ASSERT_EQ(fs->AllocateFrs(1, &got), 0u);
  EXPECT_EQ(got, system);
  EXPECT_TRUE(fs->MftBitmapChanged());
  EXPECT_EQ(fs->WriteMftBitmap(), 0u);
  EXPECT_FALSE(fs->MftBitmapChanged());
  const std::vector<u8> mine = Bits(map, mft.size());
  disk.Stop();
  EXPECT_TRUE(Cat(disk, "-a 0xB0 -i 0") == mine);
  EXPECT_FALSE(mine == mft);
}

TEST(NtfsWriteAttr, OverwritesInsideTheInitializedBytesOnly) {
  for (const char* tool : {"mkntfs", "ntfscat", "ntfscp"}) ASSERT_TRUE(zktest::RequireTool(tool));
  NtfsDisk disk;
  ASSERT_TRUE(disk.Make("-c 4096"));
  const std::string file = disk.Dir().File("some data.bin");
  zktest::RunOk("head -c 20000 /dev/urandom > " + zktest::Quote(file));
  {
    const std::string part = disk.Cut();
    zktest::RunOk("ntfscp -q " + zktest::Quote(part) + " " + zktest::Quote(file) + " data.bin");
    disk.Paste(part);
  }
  std::vector<u8> want = ReadFile(file);
  ASSERT_EQ(want.size(), 20000u);
  ASSERT_TRUE(disk.Start());
  NTFS_FILESYSTEM* fs = disk.Open();
  ASSERT_NE(fs, nullptr);
  ASSERT_EQ(fs->Init(), 0u);
  // The file's record: the first one from 64 up whose $DATA holds 20000 bytes.
  std::vector<u8> record(fs->RecordBytes());
  u32 n = 64, at = 0;
  for (; n < fs->GetFrsCount(); ++n) {
    if (fs->ReadFrs(n, record.data(), 1) != 0u) continue;
    if (FindAttrInRecord(record.data(), fs->RecordBytes(), ATTR_TYPE_DATA, ATTR_NO_NAME, nullptr, -1,
                         1, &at) == 0u &&
        record[at + ATTR_NONRESIDENT] && Get64(record.data() + at + ATTR_DATA_SIZE) == 20000)
      break;
  }
  ASSERT_LT(n, fs->GetFrsCount());
  // Across a cluster boundary and not on sector bounds.
  const std::string text = "bytes written over the data across a cluster";
  ASSERT_EQ(fs->WriteAttr(record.data(), at, 4096 - 17, text.data(), static_cast<u32>(text.size())), 0u);
  std::copy(text.begin(), text.end(), want.begin() + 4096 - 17);
  EXPECT_EQ(fs->WriteAttr(record.data(), at, 19990, text.data(), static_cast<u32>(text.size())), 46u);
  disk.Stop();
  EXPECT_TRUE(Cat(disk, "-i " + std::to_string(n)) == want);
}

// A volume mounted once stays mounted across InitIfNeeded while only the object
// itself writes; a write by anything else mounts it afresh, so that nothing it
// keeps in memory (the volume bitmap, $UpCase) stands for an older disk; and no
// new mount happens under records still open.
TEST(NtfsKeptMount, StaysMountedUntilAnotherPathWrites) {
  ASSERT_TRUE(zktest::RequireTool("mkntfs"));
  NtfsDisk disk;
  ASSERT_TRUE(disk.Make(""));
  ASSERT_TRUE(disk.Start());
  NTFS_FILESYSTEM* fs = disk.Open();
  ASSERT_NE(fs, nullptr);
  ASSERT_EQ(fs->InitIfNeeded(), 0u);
  std::shared_ptr<const std::vector<char16_t>> table, again;
  ASSERT_EQ(fs->UpCaseTable(&table), 0u);
  ASSERT_TRUE(table && table->size() == 65536u);
  EXPECT_EQ(table->at('a'), u'A');

  // Its own writes keep the mount: the same table comes back.
  NTFS_RUN* runs = nullptr;
  ASSERT_EQ(fs->AllocateRuns(3, nullptr, 0, 1, 1, &runs), 0u);
  ASSERT_NE(runs, nullptr);
  const u32 taken = static_cast<u32>(runs->cluster);
  ASSERT_EQ(fs->WriteVolumeBitmap(), 0u);
  ASSERT_EQ(fs->InitIfNeeded(), 0u);
  ASSERT_EQ(fs->UpCaseTable(&again), 0u);
  EXPECT_EQ(again.get(), table.get());
  EXPECT_TRUE(fs->VolumeBitmap()->IsSet(taken));

  // Another handle sets the bit of a free cluster on the disk.
  const u32 free = fs->VolumeBitmap()->GetNextClear(taken + 3);
  ASSERT_LT(free, fs->ClusterCount());
  const u64 at = BitmapByteOffset(fs, free / 8);
  u32 h = 0;
  ASSERT_EQ(zkLogOpen(disk.Part(), &h), 0u);
  std::vector<u8> sector(512);
  ASSERT_EQ(zkLogRead(h, static_cast<u32>(at / 512), sector.data(), 1), 0u);
  sector[at % 512] |= static_cast<u8>(1u << (free % 8));

  // Not under an open record: it stays as it is until the record is closed.
  NTFS_FRS* root = nullptr;
  ASSERT_EQ(fs->OpenFrs(5, FRS_MODE_IN_USE, &root), 0u);
  ASSERT_EQ(zkLogWrite(h, static_cast<u32>(at / 512), sector.data(), 1), 0u);
  ASSERT_EQ(zkLogClose(h), 0u);
  ASSERT_EQ(fs->InitIfNeeded(), 0u);
  ASSERT_EQ(fs->UpCaseTable(&again), 0u);
  EXPECT_EQ(again.get(), table.get());
  EXPECT_TRUE(root->Valid());
  EXPECT_EQ(root->Number(), 5u);
  EXPECT_EQ(fs->CloseFrs(&root), 0u);

  ASSERT_EQ(fs->InitIfNeeded(), 0u);
  ASSERT_EQ(fs->UpCaseTable(&again), 0u);
  EXPECT_NE(again.get(), table.get());
  EXPECT_TRUE(again && *again == *table);
  ASSERT_NE(fs->VolumeBitmap(), nullptr);
  EXPECT_TRUE(fs->VolumeBitmap()->IsSet(free));
  EXPECT_TRUE(fs->VolumeBitmap()->IsSet(taken));
  FreeNodes(&runs);
}

INSTANTIATE_TEST_SUITE_P(Clusters, NtfsBitmaps, ::testing::Values(512u, 4096u, 65536u));

}  // namespace
