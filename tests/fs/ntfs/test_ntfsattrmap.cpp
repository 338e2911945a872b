// Mapping positions and offsets to clusters, and moving clusters of a file copied
// in by ntfscp: the engine's answers checked against the bytes on the disk, and
// after each move ntfscat's bytes and ntfsresize's cluster accounting.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "NtfsTestDisk.h"
#include "engine/fsbase/UsageBitmap.h"
#include "fs/ntfs/NtfsFrs.h"
#include "fs/ntfs/NtfsFs.h"
#include "fs/ntfs/NtfsRecord.h"
#include "fs/ntfs/NtfsSupport.h"
#include "support/TestSupport.h"

namespace {

using namespace ntfstest;

constexpr u32 kCb = 4096;

bool Tools() {
  for (const char* tool : {"mkntfs", "ntfscp", "ntfscat", "ntfsresize", "ntfstruncate"})
    if (!zktest::RequireTool(tool)) return false;
  return true;
}

std::vector<u8> Bytes(size_t n, u32 seed) {
  std::mt19937 gen(seed);
  std::vector<u8> v(n);
  for (auto& b : v) b = static_cast<u8>(gen());
  return v;
}

// A volume with one file of the given bytes (record 64), its tail made sparse to
// sparseTo bytes when that is larger.
void MakeFile(NtfsDisk& disk, const std::vector<u8>& bytes, u64 sparseTo = 0) {
  ASSERT_TRUE(disk.Make("-c " + std::to_string(kCb)));
  const std::string part = disk.Cut();
  const std::string src = disk.Dir().File("src file.bin");
  FILE* out = std::fopen(src.c_str(), "wb");
  ASSERT_NE(out, nullptr);
  std::fwrite(bytes.data(), 1, bytes.size(), out);
  std::fclose(out);
  zktest::RunOk("ntfscp -q " + zktest::Quote(part) + " " + zktest::Quote(src) + " f.bin");
  if (sparseTo) zktest::RunOk("ntfstruncate " + zktest::Quote(part) + " 64 " + std::to_string(sparseTo) + " 2>&1");
  disk.Paste(part);
}

// The bytes of volume cluster c as the image holds them.
std::vector<u8> ClusterOnDisk(NtfsDisk& disk, u64 c) {
  const std::vector<u8> img = ReadFile(disk.Image());
  const size_t at = static_cast<size_t>(kStart) * 512 + static_cast<size_t>(c) * kCb;
  return std::vector<u8>(img.begin() + at, img.begin() + at + kCb);
}

// The first free gap of n clusters from the top of the allocator's range down.
u32 FreeGapFromTop(NTFS_FILESYSTEM* fs, u32 n) {
  u32 run = 0;
  for (u64 c = fs->PlannedClusterCount(); c-- > 0;) {
    run = fs->VolumeBitmap()->IsClear(static_cast<u32>(c)) ? run + 1 : 0;
    if (run == n) return static_cast<u32>(c);
  }
  return 0;
}

struct Open {
  NTFS_FILESYSTEM* fs = nullptr;
  NTFS_FRS* f = nullptr;
  NTFS_ATTR* d = nullptr;
  void Start(NtfsDisk& disk) {
    ASSERT_TRUE(disk.Start());
    fs = disk.Open();
    ASSERT_NE(fs, nullptr);
    ASSERT_EQ(fs->Init(), 0u);
    ASSERT_EQ(fs->OpenFrs(64, FRS_MODE_IN_USE, &f), 0u);
    ASSERT_EQ(f->OpenAttr(ATTR_MODE_NONRESIDENT, ATTR_TYPE_DATA, ATTR_NO_NAME, nullptr, 0, &d), 0u);
  }
  void Finish(NtfsDisk& disk) {
    EXPECT_EQ(f->CloseAttr(&d), 0u);
    EXPECT_EQ(fs->CloseFrs(&f), 0u);
    disk.Stop();
  }
};

std::vector<std::pair<s32, u32>> RunsOf(const NTFS_ATTR* d) {
  std::vector<std::pair<s32, u32>> v;
  for (const NTFS_RUN* r = d->Runs(); r; r = r->next) v.emplace_back(r->cluster, r->count);
  return v;
}

TEST(NtfsMapping, OffsetsMapToTheClustersHoldingTheBytes) {
  ASSERT_TRUE(Tools());
  NtfsDisk disk;
  const std::vector<u8> bytes = Bytes(10 * kCb + 123, 5);
  MakeFile(disk, bytes, 1000000);
  Open o;
  o.Start(disk);
  std::vector<std::pair<u64, u64>> seen;   // offset, cluster
  for (u64 offset : {u64{0}, u64{4000}, u64{kCb}, u64{5 * kCb + 17}, u64{10 * kCb + 100}}) {
    u64 c = 0;
    u32 in = 0, left = 0;
    ASSERT_EQ(o.d->MapOffset(offset, &c, &in, &left), 0u) << offset;
    EXPECT_EQ(in, offset % kCb);
    EXPECT_GE(left, 1u);
    s64 fromPairs = 0;
    u32 leftPairs = 0;
    ASSERT_EQ(o.d->LookupClusterFromPairs(offset / kCb, &fromPairs, &leftPairs, nullptr, nullptr), 0u);
    EXPECT_EQ(static_cast<u64>(fromPairs), c);
    EXPECT_EQ(leftPairs, left);
    seen.emplace_back(offset, c);
  }
  // The hole after the data, and past the data.
  u64 c = 0;
  EXPECT_EQ(o.d->MapOffset(600000, &c, nullptr, nullptr), ZK_HOLE);
  EXPECT_EQ(o.d->MapOffset(1000001, &c, nullptr, nullptr), ZK_SEEK_ERROR);
  EXPECT_EQ(o.d->LookupCluster(o.d->ClusterCount(), nullptr, nullptr, nullptr, nullptr, nullptr), ZK_AT_END);
  s64 hole = 0;
  ASSERT_EQ(o.d->LookupClusterFromPairs(200, &hole, nullptr, nullptr, nullptr), 0u);
  EXPECT_EQ(hole, NTFS_RUN_HOLE);
  // Backwards after forwards: the cached run must not answer a position before it.
  s64 back = 0;
  ASSERT_EQ(o.d->LookupCluster(0, &back, nullptr, nullptr, nullptr, nullptr), 0u);
  EXPECT_EQ(static_cast<u64>(back), static_cast<u64>(o.d->Runs()->cluster));
  u32 count = 0, shortest = 0, longest = 0, average = 0, lowest = 0, highest = 0;
  ASSERT_EQ(o.d->RunStats(&count, &shortest, &longest, &average, &lowest, &highest), 0u);
  EXPECT_EQ(count, 2u);
  EXPECT_EQ(shortest, 11u);
  EXPECT_EQ(longest, o.d->ClusterCount() - 11);
  EXPECT_EQ(average, o.d->ClusterCount() / 2);
  EXPECT_EQ(lowest, static_cast<u32>(o.d->Runs()->cluster));
  EXPECT_EQ(highest, lowest + 10);
  NTFS_RUN* run = nullptr;
  u64 position = 1;
  ASSERT_EQ(o.d->FindRunByCluster(lowest + 11, &run, &position), 0u);   // end included
  EXPECT_EQ(position, 0u);
  EXPECT_EQ(o.d->FindRunByCluster(lowest + 12, &run, &position), ZK_AT_END);
  o.Finish(disk);
  // The mapped clusters hold the file's bytes.
  for (const auto& s : seen) {
    const std::vector<u8> onDisk = ClusterOnDisk(disk, s.second);
    EXPECT_EQ(onDisk[s.first % kCb], bytes[s.first]) << s.first;
  }
}

TEST(NtfsMapping, AResidentValueMapsIntoItsRecord) {
  ASSERT_TRUE(Tools());
  NtfsDisk disk;
  const std::vector<u8> bytes = Bytes(300, 6);
  MakeFile(disk, bytes);
  ASSERT_TRUE(disk.Start());
  NTFS_FILESYSTEM* fs = disk.Open();
  ASSERT_NE(fs, nullptr);
  ASSERT_EQ(fs->Init(), 0u);
  NTFS_FRS* f = nullptr;
  NTFS_ATTR* d = nullptr;
  ASSERT_EQ(fs->OpenFrs(64, FRS_MODE_IN_USE, &f), 0u);
  ASSERT_EQ(f->OpenAttr(ATTR_MODE_EITHER, ATTR_TYPE_DATA, ATTR_NO_NAME, nullptr, 0, &d), 0u);
  ASSERT_FALSE(d->NonResident());
  u64 at = 0;
  ASSERT_EQ(d->MapOffset(10, &at, nullptr, nullptr), 0u);
  ASSERT_LT(at, fs->RecordBytes());
  EXPECT_EQ(f->Base()[at], bytes[10]);
  u32 length = 0;
  const u8* value = d->GetResidentValue(&length);
  ASSERT_NE(value, nullptr);
  EXPECT_EQ(std::vector<u8>(value, value + length), bytes);
  EXPECT_EQ(value, f->Base() + at - 10);
  EXPECT_EQ(d->MapOffset(301, &at, nullptr, nullptr), ZK_SEEK_ERROR);
  EXPECT_EQ(d->LookupCluster(0, nullptr, nullptr, nullptr, nullptr, nullptr), ZK_NEEDS_NONRESIDENT);
  EXPECT_EQ(f->CloseAttr(&d), 0u);
  EXPECT_EQ(fs->CloseFrs(&f), 0u);
  disk.Stop();
}

// Each move keeps the file's bytes and the cluster accounting.
TEST(NtfsClusterMoves, RunsMovedCutAndJoinedKeepTheData) {
  ASSERT_TRUE(Tools());
  NtfsDisk disk;
  const u32 n = 12;
  std::vector<u8> bytes = Bytes(n * kCb, 7);
  MakeFile(disk, bytes);
  {
    // Positions 3..6 to a free place high up: the run splits in three.
    Open o;
    o.Start(disk);
    ASSERT_EQ(o.d->RunCount(), 1u);
    const u32 first = static_cast<u32>(o.d->Runs()->cluster);
    const u32 target = FreeGapFromTop(o.fs, 4);
    ASSERT_GT(target, first + n);
    // A used target is refused before anything moves.
    EXPECT_EQ(o.d->MoveRunsTo(3, first, 4), 1538u);
    ASSERT_EQ(o.d->MoveRunsTo(3, target, 4), 0u);
    EXPECT_EQ(RunsOf(o.d), (std::vector<std::pair<s32, u32>>{
                               {static_cast<s32>(first), 3}, {static_cast<s32>(target), 4},
                               {static_cast<s32>(first + 7), 5}}));
    EXPECT_TRUE(o.fs->VolumeBitmap()->IsClear(first + 3));
    EXPECT_TRUE(o.fs->VolumeBitmap()->IsSet(target + 3));
    o.Finish(disk);
  }
  EXPECT_EQ(Cat(disk, "-i 64"), bytes);
  EXPECT_EQ(ResizeCheck(disk), 0);
  {
    // The moved run comes back next to the others: the runs join into one.
    Open o;
    o.Start(disk);
    NTFS_RUN* second = o.d->Runs()->next;
    ASSERT_NE(second, nullptr);
    ASSERT_EQ(o.d->RelocateRun(second, 0, 0), 0u);
    u32 count = 0;
    ASSERT_EQ(o.d->RunStats(&count, nullptr, nullptr, nullptr, nullptr, nullptr), 0u);
    EXPECT_EQ(count, 1u);
    EXPECT_EQ(o.d->ClusterCount(), n);
    o.Finish(disk);
  }
  EXPECT_EQ(Cat(disk, "-i 64"), bytes);
  EXPECT_EQ(ResizeCheck(disk), 0);
  {
    // Split again, then all of it onto one run high up.
    Open o;
    o.Start(disk);
    const u32 first = static_cast<u32>(o.d->Runs()->cluster);
    ASSERT_EQ(o.d->MoveRunsTo(5, FreeGapFromTop(o.fs, 2), 2), 0u);
    ASSERT_EQ(o.d->RunCount(), 3u);
    const u32 target = FreeGapFromTop(o.fs, n);
    EXPECT_EQ(o.d->MoveAttrToOneRun(first + 1, n), 1538u);
    ASSERT_EQ(o.d->MoveAttrToOneRun(target, n), 0u);
    EXPECT_EQ(RunsOf(o.d), (std::vector<std::pair<s32, u32>>{{static_cast<s32>(target), n}}));
    o.Finish(disk);
  }
  EXPECT_EQ(Cat(disk, "-i 64"), bytes);
  EXPECT_EQ(ResizeCheck(disk), 0);
  {
    // Clusters 2..4 cut out: the later data moves down, the size follows.
    Open o;
    o.Start(disk);
    const u32 first = static_cast<u32>(o.d->Runs()->cluster);
    EXPECT_EQ(o.d->CutClusters(first + n + 1, 1), ZK_AT_END);
    ASSERT_EQ(o.d->CutClusters(first + 2, 3), 0u);
    EXPECT_EQ(RunsOf(o.d), (std::vector<std::pair<s32, u32>>{{static_cast<s32>(first), 2},
                                                             {static_cast<s32>(first + 5), n - 5}}));
    EXPECT_TRUE(o.fs->VolumeBitmap()->IsClear(first + 3));
    ASSERT_EQ(o.d->SetSizes(static_cast<u64>(n - 3) * kCb, ~0ull, ~0ull, 1), 0u);
    o.Finish(disk);
  }
  bytes.erase(bytes.begin() + 2 * kCb, bytes.begin() + 5 * kCb);
  EXPECT_EQ(Cat(disk, "-i 64"), bytes);
  EXPECT_EQ(ResizeCheck(disk), 0);
}

TEST(NtfsClusterMoves, OverlappingCopiesKeepTheData) {
  ASSERT_TRUE(Tools());
  NtfsDisk disk;
  const u32 n = 8;
  const std::vector<u8> bytes = Bytes(n * kCb, 8);
  MakeFile(disk, bytes);
  Open o;
  o.Start(disk);
  const u32 first = static_cast<u32>(o.d->Runs()->cluster);
  ASSERT_TRUE(o.fs->VolumeBitmap()->IsClear(first + n) && o.fs->VolumeBitmap()->IsClear(first + n + 1));
  // Two clusters up over itself, then back down: one copy over its own source.
  EXPECT_EQ(o.d->MoveRunsTo(0, first + 2, n), 1538u);
  ASSERT_EQ(o.d->MoveAttrToOneRun(first + 2, n), 0u);
  EXPECT_EQ(RunsOf(o.d), (std::vector<std::pair<s32, u32>>{{static_cast<s32>(first + 2), n}}));
  EXPECT_TRUE(o.fs->VolumeBitmap()->IsClear(first) && o.fs->VolumeBitmap()->IsSet(first + n + 1));
  o.Finish(disk);
  EXPECT_EQ(Cat(disk, "-i 64"), bytes);
  EXPECT_EQ(ResizeCheck(disk), 0);
  o.Start(disk);
  ASSERT_EQ(o.d->MoveAttrToOneRun(first, n), 0u);
  EXPECT_EQ(o.d->Runs()->cluster, static_cast<s32>(first));
  EXPECT_TRUE(o.fs->VolumeBitmap()->IsClear(first + n + 1));
  o.Finish(disk);
  EXPECT_EQ(Cat(disk, "-i 64"), bytes);
  EXPECT_EQ(ResizeCheck(disk), 0);
}

// The tail of a run from k on goes to the free gap next to it.
TEST(NtfsClusterMoves, ARunsTailRelocatesNextToIt) {
  ASSERT_TRUE(Tools());
  NtfsDisk disk;
  const std::vector<u8> bytes = Bytes(8 * kCb, 12);
  MakeFile(disk, bytes);
  Open o;
  o.Start(disk);
  const u32 first = static_cast<u32>(o.d->Runs()->cluster);
  for (u32 c = first + 8; c < first + 13; ++c) ASSERT_TRUE(o.fs->VolumeBitmap()->IsClear(c));
  EXPECT_EQ(o.d->RelocateRun(const_cast<NTFS_RUN*>(o.d->Runs()), 9, 0), ZK_STATUS_955);
  ASSERT_EQ(o.d->RelocateRun(const_cast<NTFS_RUN*>(o.d->Runs()), 3, 0), 0u);
  EXPECT_EQ(RunsOf(o.d), (std::vector<std::pair<s32, u32>>{{static_cast<s32>(first), 3},
                                                           {static_cast<s32>(first + 8), 5}}));
  EXPECT_TRUE(o.fs->VolumeBitmap()->IsClear(first + 3));
  o.Finish(disk);
  EXPECT_EQ(Cat(disk, "-i 64"), bytes);
  EXPECT_EQ(ResizeCheck(disk), 0);
}

// A run list freed whole and appended again: the clusters come back with their data.
TEST(NtfsRunLists, FreedAndAppendedAgain) {
  ASSERT_TRUE(Tools());
  NtfsDisk disk;
  const std::vector<u8> bytes = Bytes(5 * kCb, 10);
  MakeFile(disk, bytes);
  Open o;
  o.Start(disk);
  EXPECT_EQ(o.d->GetResidentValue(nullptr), nullptr);
  NTFS_RUN* saved = nullptr;
  for (const NTFS_RUN* r = o.d->Runs(); r; r = r->next)
    ASSERT_EQ(InsertNode(&saved, nullptr, r->cluster, r->count, RUN_INSERT_END), 0u);
  ASSERT_NE(saved, nullptr);
  const u64 freeBefore = o.fs->VolumeBitmap()->GetTotalClearCount();
  ASSERT_EQ(o.d->FreeRuns(), 0u);
  EXPECT_EQ(o.d->Runs(), nullptr);
  EXPECT_FALSE(o.d->RunsChanged());
  EXPECT_EQ(o.fs->VolumeBitmap()->GetTotalClearCount(), freeBefore + 5);
  ASSERT_EQ(o.d->AppendRuns(saved), 0u);
  EXPECT_EQ(RunsOf(o.d), (std::vector<std::pair<s32, u32>>{{saved->cluster, 5}}));
  EXPECT_EQ(o.fs->VolumeBitmap()->GetTotalClearCount(), freeBefore);
  FreeNodes(&saved);
  o.Finish(disk);
  EXPECT_EQ(Cat(disk, "-i 64"), bytes);
  EXPECT_EQ(ResizeCheck(disk), 0);
}

// Runs past a smaller planned count mapped through extent lists.
TEST(NtfsShrinkInPlace, RunsPastThePlannedCountFollowTheExtents) {
  ASSERT_TRUE(Tools());
  NtfsDisk disk;
  MakeFile(disk, Bytes(6 * kCb, 9));
  u32 f = 0;
  {
    Open o;
    o.Start(disk);
    f = static_cast<u32>(o.d->Runs()->cluster);
    o.Finish(disk);
  }
  ASSERT_TRUE(disk.Start());
  NTFS_FILESYSTEM* fs = disk.Open();
  ASSERT_NE(fs, nullptr);
  ASSERT_EQ(fs->InitVolume(f + 2, 0, 0, 1, 2), 0u);
  ASSERT_EQ(fs->PlannedClusterCount(), f + 2u);
  NTFS_FRS* frs = nullptr;
  NTFS_ATTR* d = nullptr;
  ASSERT_EQ(fs->OpenFrs(64, FRS_MODE_IN_USE, &frs), 0u);
  ASSERT_EQ(frs->OpenAttr(ATTR_MODE_NONRESIDENT, ATTR_TYPE_DATA, ATTR_NO_NAME, nullptr, 0, &d), 0u);
  // Old: f+2..f+3 at offsets 0-1, f+4.. at 2 on; new: 3 clusters at 100, then 200.
  SOTF_EXTENT old2{f + 4, 10, nullptr}, old1{f + 2, 2, &old2};
  SOTF_EXTENT new2{200, 10, nullptr}, new1{100, 3, &new2};
  SOTF_EXTENT shortNew{100, 1, nullptr}, elsewhere{f + 50, 4, nullptr};
  // The run is split at the planned count, whatever follows.
  EXPECT_EQ(d->FixSotfRun(const_cast<NTFS_RUN*>(d->Runs()), &elsewhere, &new1), 1547u);
  ASSERT_EQ(RunsOf(d), (std::vector<std::pair<s32, u32>>{{static_cast<s32>(f), 2},
                                                         {static_cast<s32>(f + 2), 4}}));
  NTFS_RUN* beyond = d->Runs()->next;
  EXPECT_EQ(d->FixSotfRun(beyond, &old1, &shortNew), 1547u);
  EXPECT_EQ(d->FixSotfRun(beyond, &old1, nullptr), 1547u);
  EXPECT_EQ(d->RunCount(), 2u);
  ASSERT_EQ(d->FixSotfRun(beyond, &old1, &new1), 0u);
  EXPECT_EQ(RunsOf(d), (std::vector<std::pair<s32, u32>>{
                           {static_cast<s32>(f), 2}, {100, 3}, {200, 1}}));
  // A run wholly below the planned count is left alone.
  ASSERT_EQ(d->FixSotfRun(const_cast<NTFS_RUN*>(d->Runs()), &old1, &new1), 0u);
  EXPECT_EQ(d->RunCount(), 3u);
  // The scratch volume is dropped: the data itself was not moved.
  EXPECT_EQ(frs->CloseAttr(&d), 0u);
  EXPECT_EQ(fs->CloseFrs(&frs), 0u);
  disk.Stop();
}

}  // namespace

namespace {

// Cluster c of the image overwritten behind the engine's back.
void OverwriteCluster(NtfsDisk& disk, u64 c, u8 fill) {
  const std::vector<u8> bytes(kCb, fill);
  WriteAt(disk.Image(), static_cast<u64>(kStart) * 512 + c * kCb, bytes.data(), bytes.size());
}

}  // namespace

// Sixteen slots: a miss takes the first empty slot, then the oldest one, the lowest
// among equals; a hit makes a slot the youngest.
TEST(NtfsClusterCache, SlotsAreTakenByAge) {
  ASSERT_TRUE(Tools());
  NtfsDisk disk;
  MakeFile(disk, Bytes(2 * kCb, 3));
  ASSERT_TRUE(disk.Start());
  NTFS_FILESYSTEM* fs = disk.Open();
  ASSERT_NE(fs, nullptr);
  u8* buffer = nullptr;
  u32 slot = 99;
  EXPECT_EQ(fs->LoadCluster(0, &buffer, &slot), ZK_NOT_LOADED);
  ASSERT_EQ(fs->Init(), 0u);
  fs->ClearClusterCache();
  for (u32 c = 0; c < 16; ++c) {
    ASSERT_EQ(fs->LoadCluster(100 + c, &buffer, &slot), 0u);
    EXPECT_EQ(slot, c);
  }
  u8* first = nullptr;
  ASSERT_EQ(fs->LoadCluster(100, &first, &slot), 0u);
  EXPECT_EQ(slot, 0u);
  ASSERT_EQ(fs->LoadCluster(200, &buffer, &slot), 0u);   // slot 1 is now the oldest
  EXPECT_EQ(slot, 1u);
  EXPECT_NE(buffer, first);
  // Every slot hit once more: all of age 0, and the next miss takes slot 0.
  for (u32 c : {100u, 200u, 102u, 103u, 104u, 105u, 106u, 107u, 108u, 109u, 110u, 111u, 112u, 113u, 114u, 115u})
    ASSERT_EQ(fs->LoadCluster(c, &buffer, &slot), 0u);
  ASSERT_EQ(fs->LoadCluster(300, &buffer, &slot), 0u);
  EXPECT_EQ(slot, 0u);
  EXPECT_EQ(fs->StoreCluster(16), ZK_BAD_PARAMETER);
  EXPECT_FALSE(fs->ClusterStored());
  disk.Stop();
}

// A partial read goes through the cache (a second read does not see the disk
// change until the cache is cleared); a partial write is stored at once, and a
// direct write of whole clusters is not hidden by an older cached copy.
TEST(NtfsClusterCache, PartialClustersGoThroughTheWriteThroughCache) {
  ASSERT_TRUE(Tools());
  NtfsDisk disk;
  std::vector<u8> bytes = Bytes(4 * kCb, 21);
  MakeFile(disk, bytes);
  Open o;
  o.Start(disk);
  const u64 first = static_cast<u64>(o.d->Runs()->cluster);
  std::vector<u8> got(100);
  u32 n = 0;
  ASSERT_EQ(o.d->Read(4000, got.data(), 100, &n), 0u);
  EXPECT_EQ(std::vector<u8>(bytes.begin() + 4000, bytes.begin() + 4100), got);
  // Both clusters the read touched are cached now.
  OverwriteCluster(disk, first, 0xAA);
  OverwriteCluster(disk, first + 1, 0xBB);
  ASSERT_EQ(o.d->Read(4000, got.data(), 100, &n), 0u);
  EXPECT_EQ(std::vector<u8>(bytes.begin() + 4000, bytes.begin() + 4100), got);
  o.fs->ClearClusterCache();
  ASSERT_EQ(o.d->Read(4000, got.data(), 100, &n), 0u);
  EXPECT_EQ(got[0], 0xAA);
  EXPECT_EQ(got[99], 0xBB);
  // Put the file's bytes back whole (direct), then a partial write stored at once.
  ASSERT_EQ(o.d->Write(0, bytes.data(), 2 * kCb), 0u);
  EXPECT_FALSE(o.fs->ClusterStored());
  ASSERT_EQ(o.d->Read(4000, got.data(), 100, &n), 0u);
  EXPECT_EQ(std::vector<u8>(bytes.begin() + 4000, bytes.begin() + 4100), got);
  const std::vector<u8> patch(300, 0x5C);
  ASSERT_EQ(o.d->Write(2 * kCb - 100, patch.data(), 300), 0u);
  EXPECT_TRUE(o.fs->ClusterStored());
  std::copy(patch.begin(), patch.end(), bytes.begin() + 2 * kCb - 100);
  EXPECT_EQ(ClusterOnDisk(disk, first + 1), std::vector<u8>(bytes.begin() + kCb, bytes.begin() + 2 * kCb));
  EXPECT_EQ(ClusterOnDisk(disk, first + 2), std::vector<u8>(bytes.begin() + 2 * kCb, bytes.begin() + 3 * kCb));
  o.Finish(disk);
  EXPECT_EQ(Cat(disk, "-i 64"), bytes);
  EXPECT_EQ(ResizeCheck(disk), 0);
}

namespace {

// Every other free cluster of the allocator's range marked used in memory (no gap
// of two is left) but the last keep free ones; the clusters marked, to be given
// back before the bitmap is written.
std::vector<u32> Fragment(NTFS_FILESYSTEM* fs, u32 keep) {
  std::vector<u32> free;
  for (u32 c = 0; c < fs->PlannedClusterCount(); ++c)
    if (fs->VolumeBitmap()->IsClear(c)) free.push_back(c);
  std::vector<u32> marked;
  for (size_t i = 0; i < free.size(); ++i) {
    const bool kept = keep == ~0u ? i % 2 == 1 : i >= free.size() - keep && i % 2 == 1;
    if (!kept) {
      fs->VolumeBitmap()->SetBit(free[i]);
      marked.push_back(free[i]);
    }
  }
  return marked;
}

void Unfragment(NTFS_FILESYSTEM* fs, const std::vector<u32>& marked) {
  for (u32 c : marked) fs->VolumeBitmap()->ClearBit(c);
}

}  // namespace

// With no single free place for the run, only its clusters inside reserved extents
// move, each part to single free clusters; the rest of the run stays put.
TEST(NtfsClusterMoves, WithoutOnePlaceOnlyTheReservedPartsMove) {
  ASSERT_TRUE(Tools());
  NtfsDisk disk;
  const std::vector<u8> bytes = Bytes(10 * kCb, 31);
  MakeFile(disk, bytes);
  Open o;
  o.Start(disk);
  const u32 first = static_cast<u32>(o.d->Runs()->cluster);
  ASSERT_EQ(o.d->RunCount(), 1u);
  // Nothing reserved inside the run: nothing can move.
  std::vector<u32> marked = Fragment(o.fs, ~0u);
  EXPECT_EQ(o.d->RelocateRun(const_cast<NTFS_RUN*>(o.d->Runs()), 0, 0), ZK_PARTITION_FULL);
  EXPECT_EQ(RunsOf(o.d), (std::vector<std::pair<s32, u32>>{{static_cast<s32>(first), 10}}));
  // Clusters 2..3 and 6..7 of the run reserved, and 9 with the cluster after it.
  ASSERT_NE(o.fs->AddReservedExtent(first + 2, 2), nullptr);
  ASSERT_NE(o.fs->AddReservedExtent(first + 6, 2), nullptr);
  ASSERT_NE(o.fs->AddReservedExtent(first + 9, 2), nullptr);
  ASSERT_EQ(o.d->RelocateRun(const_cast<NTFS_RUN*>(o.d->Runs()), 0, 0), 0u);
  const std::vector<std::pair<s32, u32>> runs = RunsOf(o.d);
  ASSERT_GE(runs.size(), 8u);
  EXPECT_EQ(runs[0], (std::pair<s32, u32>{static_cast<s32>(first), 2}));
  u32 total = 0;
  for (const auto& [c, count] : runs) {
    total += count;
    const u32 end = static_cast<u32>(c) + count;
    const bool keptPart = c == static_cast<s32>(first) || c == static_cast<s32>(first + 4) ||
                          c == static_cast<s32>(first + 8);
    if (!keptPart) {
      EXPECT_TRUE(end <= first || static_cast<u32>(c) >= first + 11) << c;
    }
  }
  EXPECT_EQ(total, 10u);
  EXPECT_EQ(o.fs->IsReservedExtentInUse(), 0u);
  Unfragment(o.fs, marked);
  o.fs->ClearReservedExtents();
  o.Finish(disk);
  EXPECT_EQ(Cat(disk, "-i 64"), bytes);
  EXPECT_EQ(ResizeCheck(disk), 0);
}

// A reserved part that cannot be placed whole gives 728; the parts before it have
// moved and the run list still holds every cluster of the file.
TEST(NtfsClusterMoves, AReservedPartWithoutRoomIsNotPlaced) {
  ASSERT_TRUE(Tools());
  NtfsDisk disk;
  const std::vector<u8> bytes = Bytes(10 * kCb, 32);
  MakeFile(disk, bytes);
  Open o;
  o.Start(disk);
  const u32 first = static_cast<u32>(o.d->Runs()->cluster);
  // Four single free clusters left: the first part (2) fits, the second (3) not.
  std::vector<u32> marked = Fragment(o.fs, 8);
  ASSERT_NE(o.fs->AddReservedExtent(first + 1, 2), nullptr);
  ASSERT_NE(o.fs->AddReservedExtent(first + 5, 3), nullptr);
  EXPECT_EQ(o.d->RelocateRun(const_cast<NTFS_RUN*>(o.d->Runs()), 0, 0), 728u);
  EXPECT_EQ(o.d->ClusterCount(), 10u);
  const std::vector<std::pair<s32, u32>> runs = RunsOf(o.d);
  EXPECT_EQ(runs.front(), (std::pair<s32, u32>{static_cast<s32>(first), 1}));
  EXPECT_EQ(runs.back(), (std::pair<s32, u32>{static_cast<s32>(first + 3), 7}));
  EXPECT_TRUE(o.fs->VolumeBitmap()->IsClear(first + 1) && o.fs->VolumeBitmap()->IsClear(first + 2));
  Unfragment(o.fs, marked);
  o.fs->ClearReservedExtents();
  o.Finish(disk);
  EXPECT_EQ(Cat(disk, "-i 64"), bytes);
  EXPECT_EQ(ResizeCheck(disk), 0);
}

// Runs put into a list as one block, in their order, by each mode.
TEST(NtfsRunLists, RunNodesGoInAsOneBlock) {
  ASSERT_TRUE(Tools());
  NtfsDisk disk;
  MakeFile(disk, Bytes(kCb, 33));
  Open o;
  o.Start(disk);
  NTFS_RUN* block = nullptr;
  ASSERT_EQ(o.d->InsertRunNode(&block, nullptr, 100, 1, RUN_INSERT_END), 0u);   // empty: the only run
  ASSERT_EQ(o.d->InsertRunNode(&block, nullptr, 200, 2, RUN_INSERT_END), 0u);
  struct Case {
    u32 mode;
    bool useSecond;   // the reference is the list's second run
    std::vector<s32> clusters;
  };
  const Case cases[] = {
      {RUN_INSERT_BEFORE, true, {1, 100, 200, 2, 3}},
      {RUN_INSERT_AFTER, false, {1, 100, 200, 2, 3}},
      {RUN_INSERT_END, false, {1, 2, 3, 100, 200}},
      {RUN_INSERT_BEFORE_LAST, false, {1, 2, 100, 200, 3}},
  };
  for (const Case& c : cases) {
    NTFS_RUN* list = nullptr;
    for (s32 k : {1, 2, 3}) ASSERT_EQ(o.d->InsertRunNode(&list, nullptr, k, 1, RUN_INSERT_END), 0u);
    ASSERT_EQ(o.d->InsertRunNodes(&list, c.useSecond ? list->next : list, block, c.mode), 0u);
    std::vector<s32> got;
    for (const NTFS_RUN* r = list; r; r = r->next) {
      got.push_back(r->cluster);
      if (r->next) {
        EXPECT_EQ(r->next->prev, r);
      }
    }
    EXPECT_EQ(got, c.clusters) << c.mode;
    o.d->FreeRunList(&list);
    EXPECT_EQ(list, nullptr);
  }
  // Into an empty list with mode 1; a mode that does not fit leaves the list as it was.
  NTFS_RUN* list = nullptr;
  ASSERT_EQ(o.d->InsertRunNodes(&list, nullptr, block, RUN_INSERT_ONLY), 0u);
  EXPECT_EQ(list->cluster, 100);
  EXPECT_EQ(list->next->cluster, 200);
  EXPECT_EQ(o.d->InsertRunNodes(&list, nullptr, block, RUN_INSERT_AFTER), ZK_BAD_PARAMETER);
  EXPECT_EQ(o.d->InsertRunNodes(&list, nullptr, block, 9), ZK_BAD_PARAMETER);
  EXPECT_EQ(list->next->next, nullptr);
  o.d->FreeRunList(&list);
  o.d->FreeRunList(&block);
  o.Finish(disk);
}

// $Bitmap's value read into a bitmap gives the volume's own bitmap; a changed bit
// written back through the attribute is what ntfsresize then counts.
TEST(NtfsRunLists, BitmapValuesReadAndWrittenAsBits) {
  ASSERT_TRUE(Tools());
  NtfsDisk disk;
  MakeFile(disk, Bytes(kCb, 34));
  ASSERT_TRUE(disk.Start());
  NTFS_FILESYSTEM* fs = disk.Open();
  ASSERT_NE(fs, nullptr);
  ASSERT_EQ(fs->Init(), 0u);
  NTFS_FRS* f = nullptr;
  NTFS_ATTR* d = nullptr;
  ASSERT_EQ(fs->OpenFrs(6, FRS_MODE_IN_USE, &f), 0u);
  ASSERT_EQ(f->OpenAttr(ATTR_MODE_EITHER, ATTR_TYPE_DATA, ATTR_NO_NAME, nullptr, 0, &d), 0u);
  // The whole value: the bits past the last cluster are part of it.
  const u32 bits = static_cast<u32>(d->GetDataSize() * 8);
  USAGE_BITMAP read;
  ASSERT_EQ(read.Create(bits, false), 0u);
  EXPECT_EQ(d->ReadBits(nullptr, bits), ZK_BAD_PARAMETER);
  ASSERT_EQ(d->ReadBits(&read, bits), 0u);
  for (u32 c = 0; c < fs->ClusterCount(); ++c) ASSERT_EQ(read.IsSet(c), fs->VolumeBitmap()->IsSet(c)) << c;
  EXPECT_EQ(d->ReadBits(&read, bits + 8), ZK_SEEK_ERROR);
  // A used cluster cleared in the value only: ntfsresize finds the mismatch.
  const u32 used = fs->VolumeBitmap()->GetNextSet(100);
  read.ClearBit(used);
  ASSERT_EQ(d->WriteBits(&read, bits), 0u);
  EXPECT_EQ(f->CloseAttr(&d), 0u);
  EXPECT_EQ(fs->CloseFrs(&f), 0u);
  disk.Stop();
  EXPECT_NE(ResizeCheck(disk), 0);
  ASSERT_TRUE(disk.Start());
  fs = disk.Open();
  ASSERT_NE(fs, nullptr);
  ASSERT_EQ(fs->Init(), 0u);
  EXPECT_TRUE(fs->VolumeBitmap()->IsClear(used));
  ASSERT_EQ(fs->OpenFrs(6, FRS_MODE_IN_USE, &f), 0u);
  ASSERT_EQ(f->OpenAttr(ATTR_MODE_EITHER, ATTR_TYPE_DATA, ATTR_NO_NAME, nullptr, 0, &d), 0u);
  read.SetBit(used);
  ASSERT_EQ(d->WriteBits(&read, bits), 0u);
  EXPECT_EQ(f->CloseAttr(&d), 0u);
  EXPECT_EQ(fs->CloseFrs(&f), 0u);
  disk.Stop();
  EXPECT_EQ(ResizeCheck(disk), 0);
}
