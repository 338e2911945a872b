// Two adjacent NTFS partitions merged into the first: the table, the checks of
// ntfs-3g's tools on the merged volume, every file's bytes and descriptor at its
// new path, and the partition after them untouched.
#include <gtest/gtest.h>

#include <cstdio>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "NtfsMergeDisk.h"
#include "sweep_Points.h"
#include "engine/fsbase/BadSect.h"
#include "engine/fsbase/UsageBitmap.h"
#include "fs/ntfs/NtfsFrs.h"
#include "fs/ntfs/NtfsIndex.h"
#include "fs/ntfs/NtfsMerge.h"
#include "fs/ntfs/NtfsRecord.h"
#include "fs/ntfs/NtfsSecurity.h"
#include "fs/ntfs/NtfsSupport.h"

namespace {

using namespace ntfstest;
using zktest::Quote;

struct Case {
  const char* name;
  MergeLayout layout;
  u32 secondaryFiles;
  u32 crowd;    // small files made in the secondary's root through the mount
  bool right;   // the target is the later partition
};

class NtfsMerge : public ::testing::TestWithParam<Case> {};

TEST_P(NtfsMerge, MergesAndEveryFileKeepsItsBytesAndDescriptor) {
  ASSERT_TRUE(HaveMergeTools());
  const Case c = GetParam();
  MergeDisk disk;
  ASSERT_TRUE(disk.Make(c.layout));
  const int ti = c.right ? 1 : 0, si = 1 - ti;
  MergeFiles t, s;
  FillMergeFiles(disk, ti, "t", 3, &t);
  FillMergeFiles(disk, si, "s", c.secondaryFiles, &s);
  if (c.crowd) {
    const std::string part = disk.Cut(si);
    RunInNtfsMount(disk.Dir(), part,
                   "for i in $(seq 1 " + std::to_string(c.crowd) +
                       "); do echo \"crowd $i\" > \"$M/crowd $i.txt\"; done\n");
    disk.Paste(si, part);
    for (u32 k = 1; k <= c.crowd; k += 499) s.files.push_back("/crowd " + std::to_string(k) + ".txt");
  }
  RecordMergeFiles(disk, ti, &t, "");
  RecordMergeFiles(disk, si, &s, "/MERGED");
  const std::string fat = disk.FatSha();
  ASSERT_TRUE(disk.Start());
  // The merged record's usage figures are both partitions'.
  PART_INFO* mergedPi = disk.Part(ti);
  const u64 used = u64{mergedPi->UsedSects} + disk.Part(si)->UsedSects;
  const u64 free = u64{mergedPi->FreeSects} + disk.Part(si)->FreeSects;
  const s64 files = s64{mergedPi->FileCount} + disk.Part(si)->FileCount;
  EXPECT_GT(used, 0u);
  EXPECT_GT(files, 2);
  const ZKSTATUS rc = MergeNtfsPartitions(disk.Part(ti), disk.Part(si), 0, "MERGED");
  if (rc == ZK_OK) {
    EXPECT_EQ(mergedPi->UsedSects, used);
    EXPECT_EQ(mergedPi->FreeSects, free);
    EXPECT_EQ(mergedPi->FileCount, files);
  }
  disk.Stop();
  ASSERT_EQ(rc, ZK_OK) << [&] { const std::string l = disk.LogText(); return l.size() > 12000 ? l.substr(l.size() - 12000) : l; }();
  const u32 start = c.layout.start[0];
  const u32 length = c.layout.start[1] + c.layout.sects[1] - start;
  ExpectMergedDisk(disk, start, length, t, s, fat);
  if (c.crowd) {
    const std::string merged = disk.CutRange(start, length, "merged.img");
    EXPECT_TRUE(Tree(merged).count("/MERGED/crowd " + std::to_string(c.crowd) + ".txt"));
  }
}

const Case kCases[] = {
    {"TwoPrimaries4K", {{2048, 34816}, {32768, 32768}, {false, false}, {"", ""}}, 6, 0, false},
    {"TwoPrimaries512", {{2048, 34816}, {32768, 32768}, {false, false}, {"-c 512", "-c 512"}}, 6, 0, false},
    {"CrowdedSecondaryRoot", {{2048, 34816}, {32768, 40960}, {false, false}, {"", ""}}, 3, 2500, false},
    {"UnequalSizesGap", {{2048, 43008}, {36864, 24576}, {false, false}, {"", ""}}, 4, 0, false},
    {"TwoLogicals", {{4096, 38912}, {32768, 32768}, {true, true}, {"", ""}}, 4, 0, false},
    {"PrimaryThenLogical", {{2048, 36864}, {32768, 32768}, {false, true}, {"", ""}}, 4, 0, false},
    {"LogicalThenPrimary", {{4096, 38912}, {32768, 32768}, {true, false}, {"", ""}}, 4, 0, false},
    {"ShiftedPrimaries", {{2048, 34817}, {32769, 32768}, {false, false}, {"", ""}}, 5, 0, false},
    {"ShiftedPrimaries1KGap", {{2048, 36867}, {32768, 32768}, {false, false}, {"-c 1024", "-c 1024"}}, 4, 0, false},
    {"RightTwoPrimaries4K", {{2048, 34816}, {32768, 32768}, {false, false}, {"", ""}}, 6, 0, true},
    {"RightTwoPrimaries512", {{2048, 34816}, {32768, 32768}, {false, false}, {"-c 512", "-c 512"}}, 6, 0, true},
    {"RightCrowdedSecondaryRoot", {{2048, 43008}, {40960, 32768}, {false, false}, {"", ""}}, 3, 2500, true},
    {"RightTwoLogicals", {{4096, 38912}, {32768, 32768}, {true, true}, {"", ""}}, 4, 0, true},
    {"RightPrimaryThenLogical", {{2048, 36864}, {32768, 32768}, {false, true}, {"", ""}}, 4, 0, true},
    {"RightLogicalThenPrimary", {{4096, 38912}, {32768, 32768}, {true, false}, {"", ""}}, 4, 0, true},
    {"RightShiftedPrimaries", {{2048, 34817}, {32769, 32768}, {false, false}, {"", ""}}, 5, 0, true},
};

INSTANTIATE_TEST_SUITE_P(Layouts, NtfsMerge, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& i) { return std::string(i.param.name); });

}  // namespace

namespace {

// A free cluster of the volume marked bad through the engine; its number back.
u32 MarkBad(NTFS_FILESYSTEM* v, u32 from) {
  USAGE_BITMAP* map = v->VolumeBitmap();
  u32 c = from;
  while (map->IsSet(c)) ++c;
  BAD_SECT_LIST list;
  EXPECT_EQ(list.Add(c * (v->ClusterBytes() / 512)), ZK_OK);
  EXPECT_EQ(v->AddBadSectors(&list), ZK_OK);
  return c;
}

class NtfsMergeBad : public ::testing::TestWithParam<bool> {};

TEST_P(NtfsMergeBad, BadClustersOfBothLieInBadAtTheirMergedClusters) {
  ASSERT_TRUE(HaveMergeTools());
  const bool right = GetParam();
  const int ti = right ? 1 : 0, si = 1 - ti;
  const MergeLayout l{{2048, 34816}, {32768, 32768}, {false, false}, {"", ""}};
  MergeDisk disk;
  ASSERT_TRUE(disk.Make(l));
  MergeFiles t, s;
  FillMergeFiles(disk, ti, "t", 3, &t);
  FillMergeFiles(disk, si, "s", 3, &s);
  RecordMergeFiles(disk, ti, &t, "");
  RecordMergeFiles(disk, si, &s, "/MERGED");
  ASSERT_TRUE(disk.Start());
  u32 badT = 0, badS = 0;
  {
    NTFS_FILESYSTEM* a = disk.Mount(ti);
    NTFS_FILESYSTEM* b = disk.Mount(si);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    badT = MarkBad(a, 2000);
    badS = MarkBad(b, 1500);
    ASSERT_EQ(a->UnInit(), ZK_OK);
    ASSERT_EQ(b->UnInit(), ZK_OK);
  }
  disk.Stop();
  ASSERT_TRUE(disk.Start());
  const ZKSTATUS rc = MergeNtfsPartitions(disk.Part(ti), disk.Part(si), 0, "MERGED");
  disk.Stop();
  ASSERT_EQ(rc, ZK_OK);
  // Where each volume's cluster 0 lies in the merged one.
  const u32 offset = (l.start[1] - l.start[0]) / 8;
  const u32 atT = right ? offset : 0, atS = right ? 0 : offset;
  const std::string merged = disk.CutRange(l.start[0], l.start[1] + l.sects[1] - l.start[0], "merged.img");
  const auto resize = zktest::Run("ntfsresize -i -f -n -b " + Quote(merged) + " 2>&1");
  EXPECT_EQ(resize.status, 0) << resize.output;
  EXPECT_NE(resize.output.find("at least 2 bad sectors"), std::string::npos) << resize.output;
  for (const MergeFiles* side : {&t, &s})
    for (const auto& [path, md5] : side->md5) EXPECT_EQ(Md5(merged, path), md5) << path;
  // ntfscluster finds each bad cluster in $BadClus, no file's cluster among them.
  for (u32 c : {atT + badT, atS + badS}) {
    const std::string out = zktest::Run("ntfscluster -f -c " + std::to_string(c) + " " + Quote(merged) + " 2>&1").output;
    EXPECT_NE(out.find("$BadClus"), std::string::npos) << c << "\n" << out;
    EXPECT_NE(out.find("one inode found"), std::string::npos) << c << "\n" << out;
  }
  // Through the engine: both in $Bad at their merged clusters, both marked used.
  ASSERT_TRUE(disk.Start("", false));
  PART_INFO* pi = zktest::PartitionAt(l.start[0]);
  ASSERT_NE(pi, nullptr);
  FILESYSTEM_BASE* base = nullptr;
  ASSERT_EQ(OpenFileSystem(pi, &base, FS_MODE_SHARED, PK_NTFS, nullptr), ZK_OK);
  auto* v = dynamic_cast<NTFS_FILESYSTEM*>(base);
  ASSERT_NE(v, nullptr);
  ASSERT_EQ(v->Init(), ZK_OK);
  BAD_SECT_LIST list;
  ASSERT_EQ(v->GetBadSectors(&list), ZK_OK);
  EXPECT_TRUE(list.Contains((atT + badT) * 8)) << badT;
  EXPECT_TRUE(list.Contains((atS + badS) * 8)) << badS;
  u64 count = 0;
  ASSERT_EQ(v->GetBadClusterCount(&count), ZK_OK);
  EXPECT_EQ(count, 2u);
  EXPECT_TRUE(v->VolumeBitmap()->IsSet(atT + badT));
  EXPECT_TRUE(v->VolumeBitmap()->IsSet(atS + badS));
  EXPECT_EQ(v->UnInit(), 0u);
  CloseFileSystem(&base);
}

INSTANTIATE_TEST_SUITE_P(Directions, NtfsMergeBad, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& i) { return std::string(i.param ? "Right" : "Left"); });

struct Refusal {
  const char* name;
  MergeLayout layout;
  ZKSTATUS expected;
  // 0 none, 1 descriptors past the table, 2 a hostile $SII, 3 a bad cluster in the
  // later volume, 4 two files of the secondary sharing clusters
  int prepare;
  bool right = false;   // the target is the later partition
};

class NtfsMergeRefusal : public ::testing::TestWithParam<Refusal> {};

TEST_P(NtfsMergeRefusal, NothingIsWritten) {
  ASSERT_TRUE(HaveMergeTools());
  const Refusal c = GetParam();
  MergeDisk disk;
  ASSERT_TRUE(disk.Make(c.layout));
  const int ti = c.right ? 1 : 0;
  MergeFiles t, s;
  FillMergeFiles(disk, ti, "t", 2, &t);
  FillMergeFiles(disk, 1 - ti, "s", 2, &s);
  if (c.prepare) {
    ASSERT_TRUE(disk.Start());
    // The later volume, or for the cross-link the secondary.
    NTFS_FILESYSTEM* v = disk.Mount(c.prepare == 4 && c.right ? 0 : 1);
    ASSERT_NE(v, nullptr);
    if (c.prepare == 1) {
      NTFS_INDEX* sii = nullptr;
      NTFS_INDEX* sdh = nullptr;
      ASSERT_EQ(OpenIndex(v, 9, 2, &sii, 4, u"$SII"), 0u);
      ASSERT_EQ(OpenIndex(v, 9, 2, &sdh, 4, u"$SDH"), 0u);
      u32 id = 0;
      u64 offset = 0, placed = 0;
      ASSERT_EQ(ScanSecurityIds(sii, v->MajorVersion(), &id, &offset), 0u);
      for (u32 k = 0; k < SECURITY_MAP_ROWS; ++k, ++id) {
        std::vector<u8> d;
        DefaultSecurityDescriptor(1, &d);
        Put32(&d[32], 0x100000 + k);
        ASSERT_EQ(AddSecurityDescriptor(sii, sdh, d.data(), static_cast<u32>(d.size()), id, offset, &placed), 0u);
        offset = placed + SdsStoredLength(static_cast<u32>(d.size()));
      }
      EXPECT_EQ(CloseIndex(&sii), 0u);
      EXPECT_EQ(CloseIndex(&sdh), 0u);
    } else if (c.prepare == 2) {
      NTFS_FRS frs;
      ASSERT_EQ(frs.Open(v, 9, FRS_MODE_IN_USE), ZK_OK);
      NTFS_ATTR* root = nullptr;
      ASSERT_EQ(frs.OpenAttr(ATTR_MODE_RESIDENT, ATTR_TYPE_INDEX_ROOT, 4, u"$SII", 0, &root), ZK_OK);
      u32 length = 0;
      u8* value = root->GetResidentValue(&length);
      ASSERT_NE(value, nullptr);
      const u32 first = 16 + Get32(value + 16);
      Put64(value + first + 28, 0x7FFFFFF0);   // the first entry's $SDS offset
      root->MarkChanged();
      ASSERT_EQ(frs.CloseAttr(&root), ZK_OK);
      ASSERT_EQ(frs.Close(), ZK_OK);
    } else if (c.prepare == 4) {
      // The small file's runs name the big one's first clusters.
      u32 big = 0, small = 0, parent = 0;
      ASSERT_EQ(v->FindFileByPath("\\s dir\\inner a.bin", &big, &parent), ZK_OK);
      ASSERT_EQ(v->FindFileByPath("\\s file 1.bin", &small, &parent), ZK_OK);
      NTFS_FRS* frs = nullptr;
      NTFS_ATTR* data = nullptr;
      ASSERT_EQ(v->OpenFrsAttr(big, ATTR_TYPE_DATA, ATTR_NO_NAME, nullptr, &frs, &data), ZK_OK);
      ASSERT_TRUE(data->NonResident() && data->Runs());
      const s64 lcn = data->Runs()->cluster;
      EXPECT_EQ(v->CloseFrsAttr(&frs, &data), 0u);
      ASSERT_EQ(v->OpenFrsAttr(small, ATTR_TYPE_DATA, ATTR_NO_NAME, nullptr, &frs, &data), ZK_OK);
      ASSERT_TRUE(data->NonResident());
      const u64 count = data->ClusterCount();
      ASSERT_EQ(data->TruncateClusters(0), ZK_OK);
      ASSERT_EQ(data->AppendRun(static_cast<s32>(lcn), static_cast<u32>(count)), ZK_OK);
      ASSERT_EQ(frs->Flush(), ZK_OK);
      EXPECT_EQ(v->CloseFrsAttr(&frs, &data), 0u);
    } else {
      MarkBad(v, 1500);
    }
    ASSERT_EQ(v->UnInit(), ZK_OK);
    disk.Stop();
  }
  if (c.prepare == 4) {
    const auto damaged = zktest::Run("ntfsresize -i -f -n " + Quote(disk.Cut(c.right ? 0 : 1)) + " 2>&1");
    EXPECT_NE(damaged.status, 0) << damaged.output;
  }
  const std::string before = zktest::Sha256(disk.Image());
  ASSERT_TRUE(disk.Start());
  EXPECT_EQ(MergeNtfsPartitions(disk.Part(ti), disk.Part(1 - ti), 0, "MERGED"), c.expected);
  disk.Stop();
  EXPECT_EQ(zktest::Sha256(disk.Image()), before);
}

const Refusal kRefusals[] = {
    {"DifferentClusterSizes", {{2048, 34816}, {32768, 32768}, {false, false}, {"", "-c 1024"}}, 1503, 0},
    {"MoreDescriptorsThanTheTableHolds", {{2048, 34816}, {32768, 32768}, {false, false}, {"", ""}}, 4, 1},
    {"HostileSecure", {{2048, 34816}, {32768, 32768}, {false, false}, {"", ""}}, ZK_BAD_INDEX_ENTRY, 2},
    {"BadClusterInAShiftedVolume", {{2048, 34817}, {32769, 32768}, {false, false}, {"", ""}}, 122, 3},
    {"CrossLinkedSecondary", {{2048, 34816}, {32768, 32768}, {false, false}, {"", ""}}, 501, 4},
    {"CrossLinkedSecondaryRight", {{2048, 34816}, {32768, 32768}, {false, false}, {"", ""}}, 501, 4, true},
    {"BadClusterInAShiftedTarget", {{2048, 34817}, {32769, 32768}, {false, false}, {"", ""}}, 122, 3, true},
    {"DifferentClusterSizesRight", {{2048, 34816}, {32768, 32768}, {false, false}, {"-c 1024", ""}}, 1503, 0, true},
};

INSTANTIATE_TEST_SUITE_P(Cases, NtfsMergeRefusal, ::testing::ValuesIn(kRefusals),
                         [](const ::testing::TestParamInfo<Refusal>& i) { return std::string(i.param.name); });

}  // namespace

namespace {

// The merge cut after every few writes, each on a fresh copy of the disk, then a
// fresh engine start: an error each time, never an overlap in the table. Every cut
// up to the first write into the secondary's range leaves both volumes whole; from
// there the cuts are a window (neither volume whole: the secondary's records
// renumbered and its data shifted, the merged volume not yet naming them) until the
// merged volume lists the secondary's root in the merge directory with nothing it
// cannot read; every later cut leaves the merged partition whole.
struct CutCase {
  const char* name;
  MergeLayout layout;
  bool right;
};

// ntfsls -R's paths, or nothing when the walk fails; force: also on a volume
// marked for a check.
std::set<std::string> Walk(const std::string& part, bool force = false) {
  const std::string extra = force ? "-f" : "";
  if (zktest::Run("ntfsls -R " + extra + " " + Quote(part) + " >/dev/null 2>&1").status != 0) return {};
  std::set<std::string> tree = Tree(part, extra);
  // ntfs-3g says on standard output that it forced the mount.
  for (auto i = tree.begin(); i != tree.end();)
    i = i->find("WARNING: Dirty volume") != std::string::npos ? tree.erase(i) : std::next(i);
  return tree;
}

// What a cut volume is: not whole (why says how), whole, or whole with the
// secondary's system files still listed in the merge directory (their deletion
// was cut; their clusters are leaked). Whole: the walk lists tree (the merge
// directory aside when alsoMerged), every file of md5 reads its bytes, and
// ntfsresize finds at most leaked clusters. mirrored: the walk only went once
// ntfsfix had set the MFT mirror right (a cut between a record and its mirror).
enum class Kind { kNotWhole, kWhole, kLeftovers };
Kind Assess(const std::string& part, const std::set<std::string>& tree, const std::map<std::string, std::string>& md5,
            bool alsoMerged, bool* mirrored, std::string* why) {
  std::set<std::string> walked = Walk(part);
  *mirrored = false;
  if (walked.empty() &&
      zktest::Run("ntfsfix -n " + Quote(part) + " 2>&1").output.find("$MFTMirr does not match $MFT") !=
          std::string::npos) {
    // ntfsfix marks the volume for a check.
    zktest::Run("ntfsfix " + Quote(part) + " >/dev/null 2>&1");
    *mirrored = true;
    walked = Walk(part, true);
  }
  if (alsoMerged) walked.erase("/MERGED");
  bool leftovers = false;
  for (const std::string& p : walked) {
    if (tree.count(p)) continue;
    if (p.rfind("/MERGED/$", 0) == 0) {
      leftovers = true;
      continue;
    }
    *why = "the walk lists " + p;
    return Kind::kNotWhole;
  }
  for (const std::string& p : tree) {
    if (!walked.count(p)) {
      *why = "the walk does not list " + p;
      return Kind::kNotWhole;
    }
  }
  for (const auto& [path, sum] : md5) {
    const std::string cat = std::string("ntfscat ") + (*mirrored ? "-f " : "") + Quote(part) + " " + Quote(path);
    if (zktest::Run(cat + " 2>/dev/null | md5sum").output.substr(0, 32) != sum) {
      *why = path + " changed";
      return Kind::kNotWhole;
    }
  }
  const auto check = zktest::Run("ntfsresize -i -f -n " + Quote(part) + " 2>&1");
  if (check.status != 0 && (check.output.find("extra") == std::string::npos ||
                            check.output.find("missing") != std::string::npos ||
                            check.output.find("ERROR(") != std::string::npos)) {
    *why = "ntfsresize: " + check.output;
    return Kind::kNotWhole;
  }
  return leftovers ? Kind::kLeftovers : Kind::kWhole;
}

class NtfsMergeCut : public ::testing::TestWithParam<CutCase> {};

TEST_P(NtfsMergeCut, EveryCutLeavesAWholeVolumeOutsideItsWindow) {
  ASSERT_TRUE(HaveMergeTools());
  const CutCase c = GetParam();
  const MergeLayout& l = c.layout;
  MergeDisk disk;
  ASSERT_TRUE(disk.Make(l));
  const int ti = c.right ? 1 : 0, si = 1 - ti;
  MergeFiles t, s;
  FillMergeFiles(disk, ti, "t", 3, &t);
  FillMergeFiles(disk, si, "s", 4, &s);
  RecordMergeFiles(disk, ti, &t, "");
  RecordMergeFiles(disk, si, &s, "");
  const std::string orig = disk.Dir().File("orig.img");
  zktest::RunOk("cp " + Quote(disk.Image()) + " " + Quote(orig));
  const std::string secondary = zktest::Sha256(disk.Cut(si, "secondary before.img"));
  const std::set<std::string> tTree = Walk(disk.Cut(ti, "target before.img"));
  const std::set<std::string> sTree = Walk(disk.Cut(si, "secondary before.img"));
  ASSERT_FALSE(tTree.empty());
  ASSERT_FALSE(sTree.empty());
  // The merged volume: the target's tree, the secondary's under the merge directory.
  std::set<std::string> mergedTree = tTree;
  mergedTree.insert("/MERGED");
  std::map<std::string, std::string> mergedMd5 = t.md5;
  for (const std::string& p : sTree) mergedTree.insert("/MERGED" + p);
  for (const auto& [path, sum] : s.md5) mergedMd5["/MERGED" + path] = sum;
  const std::string fat = disk.FatSha();
  const size_t entries = zktest::SfdiskList(orig).size();
  // The writes of an uncut run (a budget no run reaches) give the cuts to try;
  // where they went gives the first write into the secondary and into the table.
  u64 total = 0;
  std::vector<platform::TracedWrite> trace;
  ASSERT_EQ(disk.MergeCopy(orig, ti, si, "writes@0:1000000000", &total, &trace), ZK_OK);
  ASSERT_LT(total, 20000u) << "the merge never ended";
  ASSERT_EQ(trace.size(), total);
  EXPECT_GT(total, 10u);
  const u64 sFirst = l.start[si], sEnd = sFirst + l.sects[si];
  auto inVolume = [&](const platform::TracedWrite& w, int i) {
    return w.sector < u64{l.start[i]} + l.sects[i] && w.sector + w.count > l.start[i];
  };
  u64 firstIntoSecondary = total, firstIntoTable = total;
  for (u64 k = 0; k < total; ++k) {
    const platform::TracedWrite& w = trace[k];
    if (firstIntoSecondary == total && w.sector < sEnd && w.sector + w.count > sFirst) firstIntoSecondary = k;
    if (firstIntoTable == total && !inVolume(w, 0) && !inVolume(w, 1)) firstIntoTable = k;
  }
  ASSERT_LT(firstIntoSecondary, firstIntoTable);
  u32 old = 0, merged = 0, window = 0, leftovers = 0, mirrorCuts = 0;
  u64 windowFirst = 0, windowLast = 0;
  const std::vector<u64> cuts = zktest::SweepPoints(
      0, total, {firstIntoSecondary, firstIntoSecondary + 1, firstIntoTable, firstIntoTable + 1});
  for (const u64 n : cuts) {
    u64 writes = 0;
    const ZKSTATUS rc = disk.MergeCopy(orig, ti, si, "writes@0:" + std::to_string(n), &writes);
    EXPECT_LE(writes, n);
    // Success comes only with every write the uncut run made.
    EXPECT_EQ(rc == ZK_OK, n == total) << "cut after " << n << " writes, result " << rc;
    SCOPED_TRACE("cut after " + std::to_string(n) + " writes, result " + std::to_string(rc));
    ASSERT_TRUE(disk.Restart());
    const auto verify = zktest::Run("sfdisk --verify " + Quote(disk.Image()) + " 2>&1");
    EXPECT_EQ(verify.output.find("overlap"), std::string::npos) << verify.output;
    const auto table = zktest::SfdiskList(disk.Image());
    ASSERT_GE(table.size(), 2u);
    EXPECT_EQ(disk.FatSha(), fat);
    std::string why;
    bool isOld = false, isNew = false, mirrored = false;
    Kind kind = Kind::kNotWhole;
    if (table.size() == entries) {
      kind = Assess(disk.Cut(ti, "target now.img"), tTree, t.md5, true, &mirrored, &why);
      isOld = kind == Kind::kWhole && zktest::Sha256(disk.Cut(si, "secondary now.img")) == secondary;
    } else {
      EXPECT_EQ(table.size(), entries - 1);
      kind = Assess(disk.CutRange(l.start[0], l.start[1] + l.sects[1] - l.start[0], "merged.img"), mergedTree,
                    mergedMd5, false, &mirrored, &why);
      isNew = kind != Kind::kNotWhole;
      if (kind == Kind::kLeftovers) ++leftovers;
    }
    if (mirrored) ++mirrorCuts;
    if (n <= firstIntoSecondary) {
      EXPECT_TRUE(isOld) << why;
    }
    if (isOld) {
      ++old;
      EXPECT_EQ(window + merged, 0u) << "the old volumes again after the window";
    } else if (isNew) {
      ++merged;
    } else {
      EXPECT_EQ(merged, 0u) << "a cut after the merged volume was whole leaves it not whole: " << why;
      if (!window++) windowFirst = n;
      windowLast = n;
    }
    if (HasFailure()) return;
    if (rc == ZK_OK) break;
  }
  EXPECT_GT(old, 0u);
  EXPECT_GT(merged, 0u);
  // A record and its mirror are two writes: one cut between them per change of
  // records 0 to 3.
  EXPECT_LE(mirrorCuts, 4u);
  std::printf("cut sweep | NTFS merge %s | writes %llu | cuts %zu | old %u | new %u (%u with the secondary's system "
              "files in the merge directory) | window %u (N %llu..%llu; first write into the secondary %llu, into "
              "the table %llu) | mirror set right by ntfsfix %u\n",
              c.name, static_cast<unsigned long long>(total), cuts.size(), old, merged, leftovers, window,
              static_cast<unsigned long long>(windowFirst), static_cast<unsigned long long>(windowLast),
              static_cast<unsigned long long>(firstIntoSecondary + 1),
              static_cast<unsigned long long>(firstIntoTable + 1), mirrorCuts);
  const std::string mergedPart = disk.CutRange(l.start[0], l.start[1] + l.sects[1] - l.start[0], "merged.img");
  EXPECT_EQ(zktest::Run("ntfsresize -i -f -n " + Quote(mergedPart) + " 2>&1").status, 0);
  EXPECT_EQ(zktest::Run("ntfsfix -n " + Quote(mergedPart) + " 2>&1").status, 0);
}

const CutCase kCutCases[] = {
    {"Left", {{2048, 34816}, {32768, 32768}, {false, false}, {"", ""}}, false},
    {"LeftShifted", {{2048, 34817}, {32769, 32768}, {false, false}, {"", ""}}, false},
    {"Right", {{2048, 34816}, {32768, 32768}, {false, false}, {"", ""}}, true},
    {"RightLogicals", {{4096, 38912}, {32768, 32768}, {true, true}, {"", ""}}, true},
};

INSTANTIATE_TEST_SUITE_P(Cases, NtfsMergeCut, ::testing::ValuesIn(kCutCases),
                         [](const ::testing::TestParamInfo<CutCase>& i) { return std::string(i.param.name); });

}  // namespace

namespace {

// The runs of used clusters the shift moves: found from a position, clipped to the
// limit and to the chunk's room, none past the last.
TEST(NtfsMergeRuns, NextUsedRunFindsAndClipsRuns) {
  const std::vector<u8> map = {0x3C, 0xFF, 0x00, 0x01, 0x00, 0x00, 0x00, 0x80};
  struct Row {
    u64 position, limit, maximum;
    u64 length, start, after;
  };
  const Row rows[] = {
      {0, 64, 100, 4, 2, 6},     // bits 2-5
      {6, 64, 100, 8, 8, 16},    // a whole byte
      {8, 64, 3, 3, 8, 11},      // clipped to the room left
      {11, 64, 100, 5, 11, 16},  // the rest of it
      {8, 12, 100, 4, 8, 12},    // clipped to the limit
      {16, 64, 100, 1, 24, 25},  // across an empty byte
      {25, 64, 100, 1, 63, 64},  // the last bit
      {25, 60, 100, 0, 60, 60},  // none below the limit
      {64, 64, 100, 0, 64, 64},
  };
  for (const Row& r : rows) {
    u64 start = 0, after = 0;
    EXPECT_EQ(NextUsedRun(map, r.position, r.limit, r.maximum, &start, &after), r.length) << r.position;
    EXPECT_EQ(start, r.start) << r.position;
    EXPECT_EQ(after, r.after) << r.position;
  }
}

}  // namespace
