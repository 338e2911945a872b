// Bad clusters in $BadClus:$Bad: added in free clusters, read back, cleared and
// replaced, with ntfsinfo's run list, ntfscluster's owner, ntfsresize's check and a
// copy that fills the volume as judges.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "NtfsTestDisk.h"
#include "engine/disk/PI.h"
#include "engine/fsbase/BadSect.h"
#include "engine/fsbase/UsageBitmap.h"
#include "fs/ntfs/NtfsFrs.h"
#include "fs/ntfs/NtfsFs.h"
#include "fs/ntfs/NtfsRecord.h"
#include "fs/ntfs/NtfsSupport.h"
#include "support/TestSupport.h"

namespace {

using namespace ntfstest;

// Sectors per cluster: 8 sectors of 512 bytes make 4096. It must match the "-c 4096" that SetUp
// formats with, since sector numbers are built as cluster * kSpc and turned back by dividing.
constexpr u32 kSpc = 8;   // 4096-byte clusters

// Stops at the first tool that RequireTool turns down; SetUp asserts on the result, so no test
// body runs without these tools.
bool Tools() {
  for (const char* tool : {"mkntfs", "ntfsinfo", "ntfscluster", "ntfsresize", "ntfscp"})
    if (!zktest::RequireTool(tool)) return false;
  return true;
}

// Sectors of one cluster fold into one entry: sectors 81 and 85 both give cluster 10. Tests that
// care about the number of sectors check GetCount separately.
std::set<u32> Clusters(const BAD_SECT_LIST& list) {
  std::set<u32> out;
  for (u32 i = 0; i < list.GetCount(); ++i) out.insert(list.GetAt(i) / kSpc);
  return out;
}

// $Bad's runs as ntfsinfo prints them: (VCN, LCN) of every run with clusters.
std::vector<std::pair<u64, u64>> BadRunsByNtfsinfo(NtfsDisk& disk, u64* holes) {
  const std::string part = disk.Cut();
  const std::string info = zktest::Run("ntfsinfo -v -i 8 " + zktest::Quote(part) + " 2>&1").output;
  // The search for runs starts at the $Bad attribute, so run lists printed before it are not
  // picked up.
  const size_t at = info.find("'$Bad'");
  // EXPECT rather than ASSERT, because ASSERT can't be used in a function that returns a value;
  // the early return below handles the missing attribute.
  EXPECT_NE(at, std::string::npos) << info;
  std::vector<std::pair<u64, u64>> runs;
  *holes = 0;
  if (at == std::string::npos) return runs;
  const std::string tail = info.substr(at);
  // Three tab-separated columns: VCN, LCN or <HOLE>, and length, with the numbers in hex.
  const std::regex line("\\t\\t\\t(0x[0-9a-f]+)\\t\\t(0x[0-9a-f]+|<HOLE>)\\t\\t(0x[0-9a-f]+)");
  for (std::sregex_iterator it(tail.begin(), tail.end(), line), end; it != end; ++it) {
    if ((*it)[2] == "<HOLE>") {
      ++*holes;
      continue;
    }
    const u64 vcn = std::stoull((*it)[1], nullptr, 16), lcn = std::stoull((*it)[2], nullptr, 16);
    // A run is unrolled into one pair per cluster: VCN 0x10, LCN 0x10, length 2 gives (16,16) and
    // (17,17). The size of the result is therefore a number of clusters, however the runs were
    // merged on disk.
    for (u64 k = 0; k < std::stoull((*it)[3], nullptr, 16); ++k) runs.emplace_back(vcn + k, lcn + k);
  }
  return runs;
}

std::string Owner(NtfsDisk& disk, u32 cluster) {
  const std::string part = disk.Cut();
  return zktest::Run("ntfscluster -c " + std::to_string(cluster) + " " + zktest::Quote(part) + " 2>&1").output;
}

// The first cluster of n free ones from the middle of the volume up.
u32 FreeRun(NTFS_FILESYSTEM* fs, u32 n) {
  u32 run = 0;
  // The loop ends before the last cluster, so a returned run never includes it and tests can use
  // that cluster separately.
  for (u32 c = static_cast<u32>(fs->ClusterCount() / 2); c < fs->ClusterCount() - 1; ++c) {
    // A used cluster sets the length back to 0. With n = 4 and clusters 10 to 13 clear, the count
    // reaches 4 at c = 13 and 13 + 1 - 4 = 10 is returned.
    run = fs->VolumeBitmap()->IsClear(c) ? run + 1 : 0;
    if (run == n) return c + 1 - n;
  }
  ADD_FAILURE() << "no free run of " << n;
  return 0;
}

// Each test gets a freshly formatted volume, mounted through fs_. Tests alternate between the
// engine and the outside tools: Stop comes before Cut hands the partition to a tool, and Mount is
// needed before the engine is used again.
class NtfsBadClusters : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(Tools());
    ASSERT_TRUE(disk_.Make("-c 4096"));
    Mount();
  }
  // The order is start the disk, open the file system, then Init. A failed ASSERT here returns
  // from Mount only; when SetUp is the caller it still keeps the test body from running.
  void Mount() {
    ASSERT_TRUE(disk_.Start());
    fs_ = disk_.Open();
    ASSERT_NE(fs_, nullptr);
    ASSERT_EQ(fs_->Init(), 0u);
  }
  // Bad-stream runs as the engine holds them.
  std::vector<std::pair<s32, u32>> StreamRuns(u64* dataSize) {
    NTFS_FRS* f = nullptr;
    NTFS_ATTR* d = nullptr;
    std::vector<std::pair<s32, u32>> runs;
    // MFT record 8 is $BadClus; its bad list is the data attribute named $Bad, hence the name
    // length of 4 below.
    EXPECT_EQ(fs_->OpenFrs(8, FRS_MODE_IN_USE, &f), 0u);
    EXPECT_EQ(f->OpenAttr(ATTR_MODE_NONRESIDENT, ATTR_TYPE_DATA, 4, u"$Bad", 0, &d), 0u);
    // Holes are copied too, with their negative cluster number, so the counts add up to the whole
    // stream. The runs are copied before the attribute that holds them is closed.
    for (const NTFS_RUN* r = d->Runs(); r; r = r->next) runs.emplace_back(r->cluster, r->count);
    if (dataSize) *dataSize = d->GetDataSize();
    // Closed in reverse order of opening: the attribute first, then its record.
    EXPECT_EQ(f->CloseAttr(&d), 0u);
    EXPECT_EQ(fs_->CloseFrs(&f), 0u);
    return runs;
  }
  NtfsDisk disk_;
  // Set by Mount. Tests don't use it between Stop and the next Mount.
  NTFS_FILESYSTEM* fs_ = nullptr;
};

TEST_F(NtfsBadClusters, AddedInFreeClustersTheyStayAtTheirOwnPositions) {
  const u32 last = static_cast<u32>(fs_->ClusterCount() - 1);
  ASSERT_TRUE(fs_->VolumeBitmap()->IsClear(last));
  // 60 free clusters leave room for a single cluster, a pair 40 further on, and free gaps between
  // and after them that have to show up as holes.
  const u32 one = FreeRun(fs_, 60);
  const u32 pair = one + 40;
  // Also stops the test if FreeRun gave up and returned 0, as cluster 0 holds the boot sector and
  // is in use.
  for (u32 c : {one, pair, pair + 1}) ASSERT_TRUE(fs_->VolumeBitmap()->IsClear(c));
  BAD_SECT_LIST list;
  // Two sectors in one cluster, two neighbours, the last cluster; unsorted.
  for (u32 s : {last * kSpc + 7, one * kSpc + 5, pair * kSpc, one * kSpc + 1, (pair + 1) * kSpc + 3})
    ASSERT_EQ(list.Add(s), 0u);
  // AddBadSectors takes sectors relative to the partition, so kStart is not added here, unlike for
  // SetBadSectors.
  ASSERT_EQ(fs_->AddBadSectors(&list), 0u);
  BAD_SECT_LIST back;
  ASSERT_EQ(fs_->GetBadSectors(&back), 0u);
  // Five sectors in four clusters went in; whole clusters come back, 4 * 8 = 32 sectors.
  EXPECT_EQ(back.GetCount(), 4 * kSpc);
  EXPECT_EQ(Clusters(back), (std::set<u32>{one, pair, pair + 1, last}));
  for (u32 c : {one, pair, pair + 1, last}) EXPECT_TRUE(fs_->VolumeBitmap()->IsSet(c)) << c;
  // Adding one again, with one more: nothing doubles.
  BAD_SECT_LIST more;
  ASSERT_EQ(more.Add(one * kSpc), 0u);
  ASSERT_EQ(more.Add((one + 2) * kSpc), 0u);
  ASSERT_EQ(fs_->AddBadSectors(&more), 0u);
  BAD_SECT_LIST again;
  ASSERT_EQ(fs_->GetBadSectors(&again), 0u);
  EXPECT_EQ(Clusters(again), (std::set<u32>{one, one + 2, pair, pair + 1, last}));
  u64 size = 0;
  u64 covered = 0;
  // Bad runs and holes together must span the volume exactly, so adding a cluster has to split a
  // hole without changing the stream's length.
  for (const auto& [c, n] : StreamRuns(&size)) covered += n;
  EXPECT_EQ(covered, fs_->ClusterCount());
  disk_.Stop();
  u64 holes = 0;
  const auto runs = BadRunsByNtfsinfo(disk_, &holes);
  // Five clusters, not five runs: the neighbours pair and pair + 1 count separately because the
  // helper unrolls runs.
  ASSERT_EQ(runs.size(), 5u);
  // In $Bad a cluster's position in the stream is its position on the volume, so VCN and LCN must
  // agree.
  for (const auto& [vcn, lcn] : runs) EXPECT_EQ(vcn, lcn);
  EXPECT_GE(holes, 3u);
  for (u32 c : {one, pair + 1, last}) EXPECT_NE(Owner(disk_, c).find("$BadClus"), std::string::npos) << c;
  const std::string part = disk_.Cut();
  // With -n ntfsresize writes nothing, and -b makes it accept a volume that has bad clusters; the
  // exit status is the verdict of its consistency check.
  const zktest::RunResult check = zktest::Run("ntfsresize -i -f -n -b " + zktest::Quote(part) + " 2>&1");
  EXPECT_EQ(check.status, 0) << check.output;
  // A copy that fills the volume goes around them.
  const std::string free = zktest::Run("ntfsinfo -m " + zktest::Quote(part) + " 2>&1").output;
  std::smatch m;
  ASSERT_TRUE(std::regex_search(free, m, std::regex("Free Clusters:\\s*(\\d+)"))) << free;
  // 64 clusters are held back so that the copy has room for its own metadata. With 1000 free
  // clusters the file is 936 * 4096 = 3833856 bytes.
  const u64 fill = (std::stoull(m[1]) - 64) * 4096;
  const std::string src = disk_.Dir().File("fill.bin");
  zktest::RunOk("head -c " + std::to_string(fill) + " /dev/urandom > " + zktest::Quote(src));
  zktest::RunOk("ntfscp -q " + zktest::Quote(part) + " " + zktest::Quote(src) + " fill.bin 2>&1");
  // Owner cuts the partition out again, so the changed copy has to be put back first for fill.bin
  // to be seen.
  disk_.Paste(part);
  for (u32 c : {one, one + 2, pair, pair + 1, last}) {
    const std::string owner = Owner(disk_, c);
    EXPECT_NE(owner.find("$BadClus"), std::string::npos) << c << owner;
    EXPECT_EQ(owner.find("fill.bin"), std::string::npos) << c << owner;
  }
}

TEST_F(NtfsBadClusters, AClusterAFileUsesIsLeftOut) {
  // The first used cluster from 100 on, then the first free one after it: one to be refused and
  // one to be taken in the same call.
  const u32 used = static_cast<u32>(fs_->VolumeBitmap()->GetNextSet(100));
  ASSERT_LT(used, fs_->ClusterCount());
  const u32 spare = static_cast<u32>(fs_->VolumeBitmap()->GetNextClear(used));
  BAD_SECT_LIST list;
  ASSERT_EQ(list.Add(used * kSpc), 0u);
  ASSERT_EQ(list.Add(spare * kSpc), 0u);
  // A cluster in use is skipped without an error, and the rest of the list is still added.
  ASSERT_EQ(fs_->AddBadSectors(&list), 0u);
  BAD_SECT_LIST back;
  ASSERT_EQ(fs_->GetBadSectors(&back), 0u);
  EXPECT_EQ(Clusters(back), (std::set<u32>{spare}));
  disk_.Stop();
  const std::string part = disk_.Cut();
  EXPECT_EQ(zktest::Run("ntfsresize -i -f -n -b " + zktest::Quote(part) + " 2>&1").status, 0);
}

TEST_F(NtfsBadClusters, SetTakesAbsoluteSectorsAndClearLeavesOneHole) {
  const u32 a = FreeRun(fs_, 10), b = a + 9;
  BAD_SECT_LIST list;
  ASSERT_EQ(list.Add(a * kSpc), 0u);
  ASSERT_EQ(fs_->AddBadSectors(&list), 0u);
  // Absolute sectors are stored relative to the partition; a cluster no longer
  // listed is free again.
  BAD_SECT_LIST absolute;
  // Sector 2 of cluster b, counted from the start of the disk. If kStart were not taken off,
  // another cluster would be marked.
  ASSERT_EQ(absolute.Add(kStart + b * kSpc + 2), 0u);
  ASSERT_EQ(fs_->SetBadSectors(&absolute), 0u);
  BAD_SECT_LIST back;
  ASSERT_EQ(fs_->GetBadSectors(&back), 0u);
  EXPECT_EQ(Clusters(back), (std::set<u32>{b}));
  // SetBadSectors replaces the list instead of adding to it, so a loses its bitmap bit while b
  // gains one.
  EXPECT_TRUE(fs_->VolumeBitmap()->IsClear(a));
  EXPECT_TRUE(fs_->VolumeBitmap()->IsSet(b));
  disk_.Stop();
  u64 holes = 0;
  const auto onDisk = BadRunsByNtfsinfo(disk_, &holes);
  ASSERT_EQ(onDisk.size(), 1u);
  EXPECT_EQ(onDisk[0], (std::pair<u64, u64>{b, b}));
  const std::string part = disk_.Cut();
  const zktest::RunResult check = zktest::Run("ntfsresize -i -f -n -b " + zktest::Quote(part) + " 2>&1");
  EXPECT_EQ(check.status, 0) << check.output;
  // Clearing forgets them in one hole over the volume; the bitmap is left.
  Mount();
  ASSERT_EQ(fs_->ClearBadSectors(), 0u);
  u64 size = 0;
  const auto runs = StreamRuns(&size);
  ASSERT_EQ(runs.size(), 1u);
  // A negative cluster number marks a hole.
  EXPECT_LT(runs[0].first, 0);
  EXPECT_EQ(runs[0].second, fs_->ClusterCount());
  EXPECT_EQ(size, fs_->ClusterCount() * 4096);
  BAD_SECT_LIST none;
  ASSERT_EQ(fs_->GetBadSectors(&none), 0u);
  EXPECT_EQ(none.GetCount(), 0u);
  // ClearBadSectors empties the list only; b stays allocated in the bitmap, unlike a after
  // SetBadSectors.
  EXPECT_TRUE(fs_->VolumeBitmap()->IsSet(b));
  disk_.Stop();
  EXPECT_EQ(BadRunsByNtfsinfo(disk_, &holes).size(), 0u);
  EXPECT_EQ(holes, 1u);
}

TEST_F(NtfsBadClusters, UnmountedVolumeIsRefused) {
  disk_.Stop();
  ASSERT_TRUE(disk_.Start());
  NTFS_FILESYSTEM* fs = disk_.Open();
  ASSERT_NE(fs, nullptr);
  // The calls below need a volume that is open but not mounted, whichever state Open leaves it in.
  if (fs->Mounted()) {
    ASSERT_EQ(fs->UnInit(), 0u);
  }
  BAD_SECT_LIST list;
  EXPECT_EQ(fs->GetBadSectors(&list), ZK_NOT_LOADED);
  EXPECT_EQ(fs->AddBadSectors(&list), ZK_NOT_LOADED);
  EXPECT_EQ(fs->ClearBadSectors(), ZK_NOT_LOADED);
}

// ---- Usage maps ----

// A volume with files copied in by ntfscp (optionally a 1 MiB PAGEFILE.SYS).
void CopyFiles(NtfsDisk& disk, bool pagefile, std::vector<std::string>* names) {
  const std::string part = disk.Cut();
  for (int i = 0; i < 4; ++i) {
    // Sizes are 20000, 90000, 160000 and 230000 bytes, so each file takes several clusters of its
    // own, from 5 for the first.
    const std::string src = disk.Dir().File(zktest::Cat({"f", std::to_string(i)}));
    zktest::RunOk("head -c " + std::to_string(20000 + i * 70000) + " /dev/urandom > " + zktest::Quote(src));
    const std::string name = "file " + std::to_string(i) + ".bin";
    zktest::RunOk("ntfscp -q " + zktest::Quote(part) + " " + zktest::Quote(src) + " " + zktest::Quote(name));
    names->push_back(name);
  }
  // PAGEFILE.SYS is not added to names, so callers that loop over names see the ordinary files
  // only.
  if (pagefile) {
    const std::string src = disk.Dir().File("page");
    zktest::RunOk("head -c 1048576 /dev/urandom > " + zktest::Quote(src));
    zktest::RunOk("ntfscp -q " + zktest::Quote(part) + " " + zktest::Quote(src) + " PAGEFILE.SYS");
  }
  // The tools changed the cut-out partition; this brings the files onto the disk that Mount will
  // start.
  disk.Paste(part);
}

// Returns md5sum's whole output line, which is good enough for comparing one call with another.
std::string Md5(NtfsDisk& disk, const std::string& name) {
  const std::string part = disk.Cut();
  return zktest::Run("ntfscat " + zktest::Quote(part) + " " + zktest::Quote("/" + name) + " | md5sum").output;
}

TEST_F(NtfsBadClusters, MapsLeaveOutBadClustersAndUserData) {
  disk_.Stop();
  std::vector<std::string> names;
  CopyFiles(disk_, false, &names);
  std::vector<std::string> sums;
  for (const auto& n : names) sums.push_back(Md5(disk_, n));
  Mount();
  // The second of four free clusters, so the bad one has free neighbours on both sides and a bit
  // cleared next to it would not go unnoticed as its own.
  const u32 bad = FreeRun(fs_, 4) + 1;
  BAD_SECT_LIST list;
  ASSERT_EQ(list.Add(bad * kSpc), 0u);
  ASSERT_EQ(fs_->AddBadSectors(&list), 0u);
  const u32 count = static_cast<u32>(fs_->ClusterCount());
  USAGE_BITMAP* map = nullptr;
  ASSERT_EQ(fs_->GenerateBitmap(&map, 2), 0u);
  ASSERT_NE(map, nullptr);
  EXPECT_EQ(map->unitCount, count);
  EXPECT_EQ(map->sectorsPerUnit, kSpc);
  std::vector<u32> clear;
  for (u32 c = 0; c < count; ++c) {
    // The flag-2 map equals the volume bitmap except for the bad cluster, which is set there but
    // clear here.
    EXPECT_EQ(map->IsSet(c), fs_->VolumeBitmap()->IsSet(c) && c != bad) << c;
    // Collected now, because map is overwritten by the next GenerateBitmap call and the list is
    // needed after the volume is stopped.
    if (!map->IsSet(c)) clear.push_back(c);
  }
  EXPECT_EQ(map->lastUsedUnit, map->GetPrevSet(count));
  u32 minimum = 0;
  ASSERT_EQ(fs_->CalcMinSotf(&minimum), 0u);
  // CalcMinSotf gives a count of clusters and lastSystemUnit an index, hence the difference of
  // one.
  EXPECT_EQ(map->lastSystemUnit, minimum - 1);
  // Without flag 2 what stays set is no user file's data.
  ASSERT_EQ(fs_->GenerateBitmap(&map, 0), 0u);
  std::vector<std::pair<u32, u32>> set;
  for (u32 c = 0; c < count; ++c)
    if (map->IsSet(c)) {
      // Joins neighbouring set clusters into inclusive ranges: 5, 6, 7, 9 becomes (5,7) and (9,9).
      // That keeps the number of ntfscluster runs below small.
      if (!set.empty() && set.back().second + 1 == c)
        set.back().second = c;
      else
        set.emplace_back(c, c);
    }
  // Holds only if the map still has set clusters; an empty map would make the owner check below
  // pass without testing anything.
  EXPECT_LT(fs_->VolumeBitmap()->GetTotalSetCount() - map->GetTotalSetCount(), fs_->VolumeBitmap()->GetTotalSetCount());
  disk_.Stop();
  // Zeroing every cluster the flag-2 map leaves clear changes no file.
  {
    std::vector<u8> zeros(4096, 0);
    // The partition starts kStart sectors of 512 bytes into the image. The casts keep the product
    // in 64 bits, as c * 4096 would overflow 32 bits from cluster 1048576 on.
    for (u32 c : clear) WriteAt(disk_.Image(), static_cast<u64>(kStart) * 512 + static_cast<u64>(c) * 4096, zeros.data(), 4096);
  }
  for (size_t i = 0; i < names.size(); ++i) EXPECT_EQ(Md5(disk_, names[i]), sums[i]) << names[i];
  const std::string part = disk_.Cut();
  for (const auto& [a, b] : set) {
    const std::string owners = zktest::Run("ntfscluster -c " + std::to_string(a) + "-" + std::to_string(b) + " " +
                                           zktest::Quote(part) + " 2>&1").output;
    for (const auto& n : names) EXPECT_EQ(owners.find(n), std::string::npos) << a << "-" << b << owners;
  }
}

TEST_F(NtfsBadClusters, APagingFileKeepsItsFirstClusterOnly) {
  disk_.Stop();
  std::vector<std::string> names;
  CopyFiles(disk_, true, &names);
  Mount();
  // The file's clusters, from the engine's own records.
  USAGE_BITMAP* plain = nullptr;
  ASSERT_EQ(fs_->GenerateBitmap(&plain, 2), 0u);
  std::vector<u8> before(fs_->ClusterCount());
  // Copied out so that the comparison doesn't depend on what the second GenerateBitmap does with
  // the first map.
  for (u32 c = 0; c < fs_->ClusterCount(); ++c) before[c] = plain->IsSet(c);
  USAGE_BITMAP* map = nullptr;
  // Adding 0x10 to flag 2 drops the paging file's clusters after its first.
  ASSERT_EQ(fs_->GenerateBitmap(&map, 2 | 0x10), 0u);
  std::vector<u32> dropped;
  for (u32 c = 0; c < fs_->ClusterCount(); ++c) {
    if (before[c] && !map->IsSet(c)) dropped.push_back(c);
    // The extra flag may only clear bits, never set one that the plain map had clear.
    EXPECT_FALSE(!before[c] && map->IsSet(c)) << c;
  }
  ASSERT_EQ(dropped.size(), 255u);   // 256 clusters, the first kept
  // The dropped clusters still count for lastSystemUnit, though their bits are clear. The loop ran
  // upwards, so back() is the highest of them.
  EXPECT_GE(map->lastSystemUnit, dropped.back());
  disk_.Stop();
  const std::string part = disk_.Cut();
  for (u32 c : {dropped.front(), dropped.back()})
    EXPECT_NE(zktest::Run("ntfscluster -c " + std::to_string(c) + " " + zktest::Quote(part) + " 2>&1").output.find("PAGEFILE.SYS"),
              std::string::npos);
  // The cluster just before the first dropped one must be the file's kept first cluster; this
  // counts on ntfscp having placed the two side by side.
  EXPECT_NE(zktest::Run("ntfscluster -c " + std::to_string(dropped.front() - 1) + " " + zktest::Quote(part) + " 2>&1")
                .output.find("PAGEFILE.SYS"),
            std::string::npos);
}

TEST_F(NtfsBadClusters, TwoMapsAndTheirErrors) {
  USAGE_BITMAP* first = nullptr;
  USAGE_BITMAP* second = nullptr;
  // Bit 1 asks for the first map and bit 2 for the second; asking for a map without a place to put
  // it is an error.
  EXPECT_EQ(fs_->GenerateBitmaps(nullptr, &second, 1), ZK_BAD_PARAMETER);
  EXPECT_EQ(fs_->GenerateBitmaps(&first, nullptr, 2), ZK_BAD_PARAMETER);
  EXPECT_EQ(second, nullptr);
  ASSERT_EQ(fs_->GenerateBitmaps(&first, &second, 3), 0u);
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  // On this volume the second map comes back allocated but with no bit set.
  EXPECT_EQ(second->GetSetCount(0, static_cast<u32>(fs_->ClusterCount() - 1), 0xFFFFFFFFu), 0u);
  // The second map belongs to the caller, who deletes it; the first is not deleted here.
  delete second;
}

TEST_F(NtfsBadClusters, TheSmallestShrinkKeepsTheSystemFiles) {
  u32 minimum = 0;
  ASSERT_EQ(fs_->CalcMinSotf(&minimum), 0u);
  u64 highest = 0;
  // Records 0, 2 and 6 are $MFT, $LogFile and $Bitmap.
  for (u32 record : {0u, 2u, 6u}) {
    NTFS_FRS* f = nullptr;
    NTFS_ATTR* d = nullptr;
    ASSERT_EQ(fs_->OpenFrs(record, FRS_MODE_IN_USE, &f), 0u);
    ASSERT_EQ(f->OpenAttr(ATTR_MODE_NONRESIDENT, ATTR_TYPE_DATA, ATTR_NO_NAME, nullptr, 0, &d), 0u);
    for (const NTFS_RUN* r = d->Runs(); r; r = r->next)
      if (r->cluster >= 0) highest = std::max<u64>(highest, static_cast<u64>(r->cluster) + r->count - 1);
    ASSERT_EQ(f->CloseAttr(&d), 0u);
    ASSERT_EQ(fs_->CloseFrs(&f), 0u);
  }
  // The minimum is a size in clusters, so with 107 as the highest cluster it must be at least 108.
  EXPECT_GE(minimum, highest + 1);
  EXPECT_LE(minimum, fs_->ClusterCount());
  // The shrunken volume also has to hold as many clusters as are in use now.
  EXPECT_GE(minimum, fs_->VolumeBitmap()->GetSetCount(0, static_cast<u32>(fs_->ClusterCount() - 1), 0xFFFFFFFFu));
}

TEST_F(NtfsBadClusters, TheBadListOfAMoveTakesTheTargetsSectors) {
  const u32 bad = FreeRun(fs_, 4) + 1;
  BAD_SECT_LIST list;
  ASSERT_EQ(list.Add(bad * kSpc + 3), 0u);
  ASSERT_EQ(fs_->AddBadSectors(&list), 0u);
  // Makes the same check after the call below meaningful: the flag is known to be off beforehand.
  ASSERT_FALSE(fs_->VolumeBitmapChanged());
  BAD_SECT_LIST forMove;
  USAGE_BITMAP* map = nullptr;
  ASSERT_EQ(fs_->GenerateBitmapWithBadList(&map, &forMove, disk_.Part()), 0u);
  // The result is the volume's own bitmap, not a copy. The bad cluster's bit is cleared in it, yet
  // the bitmap must not count as changed.
  EXPECT_EQ(map, fs_->VolumeBitmap());
  EXPECT_EQ(forMove.GetCount(), kSpc);
  // The one sector added comes back as its whole cluster, 8 sectors, now counted from the start of
  // the disk.
  EXPECT_EQ(forMove.GetAt(0), kStart + bad * kSpc);
  EXPECT_TRUE(map->IsClear(bad));
  EXPECT_FALSE(fs_->VolumeBitmapChanged());
  // A bad sector of the target in a used cluster.
  BAD_SECT_LIST used;
  // The partition's first sector lies in cluster 0, which the boot sector occupies, so data could
  // not be moved there and the call fails.
  ASSERT_EQ(used.Add(kStart + 0), 0u);
  EXPECT_EQ(fs_->GenerateBitmapWithBadList(&map, &used, disk_.Part()), ZK_BAD_SECTOR_IN_AREA);
}

}  // namespace
