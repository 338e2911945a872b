// Merges where a logical partition is the one a sector off its neighbour's cluster
// grid, and where the shift of the later volume's data writes over the sector that
// holds a logical's entry.
#include <gtest/gtest.h>

#include <string>

#include "NtfsMergeDisk.h"
#include "fs/ntfs/NtfsMerge.h"
#include "sweep_Points.h"

namespace {

using namespace ntfstest;
using zktest::Quote;

struct ShiftCase {
  const char* name;
  MergeLayout layout;
  bool right;   // the target is the later partition
  // The later partition's entry sector moved to the sector just before it, so the
  // shift covers it (the later partition must be logical).
  bool ebrInShift = false;
};

u32 EntryLba(const std::string& sector, int slot) { return Get32(reinterpret_cast<const u8*>(&sector[446 + 16 * slot + 8])); }
u8 EntryType(const std::string& sector, int slot) { return static_cast<u8>(sector[446 + 16 * slot + 4]); }

// The later partition, logical, is made to start one sector after its entry
// sector, which lies 2048 sectors before its old start: the chain is walked to
// the sector that names it (sfdisk places it as it likes), which is written there
// with the new start, and the link to it from the chain's previous sector follows.
void MoveLogicalAgainstItsEbr(MergeDisk& disk) {
  const MergeLayout& l = disk.Layout();
  const std::string& img = disk.Image();
  const u32 ebr = l.start[1] - 2048;
  const u32 start = ebr + 1;
  const std::string mbr = zktest::ReadSectors(img, 0, 1);
  u32 extStart = 0;
  for (int i = 0; i < 4; ++i)
    if (EntryType(mbr, i) == 0x05) extStart = EntryLba(mbr, i);
  ASSERT_NE(extStart, 0u);
  u32 at = extStart, prev = 0;   // prev 0: the first entry sector, named by the MBR
  std::string sector;
  for (int n = 0; n < 8; ++n) {
    sector = zktest::ReadSectors(img, at, 1);
    ASSERT_EQ(sector.size(), 512u);
    if (at + EntryLba(sector, 0) == l.start[1]) break;
    ASSERT_EQ(EntryType(sector, 1), 0x05);
    prev = at;
    at = extStart + EntryLba(sector, 1);
  }
  ASSERT_EQ(at + EntryLba(sector, 0), l.start[1]);
  ASSERT_TRUE(prev != 0 || at == ebr) << "the first entry sector would have to move";
  Put32(reinterpret_cast<u8*>(&sector[446 + 8]), start - ebr);
  if (at != ebr) {
    ASSERT_TRUE(zktest::WriteSectors(img, at, std::string(512, '\0')));
  }
  ASSERT_TRUE(zktest::WriteSectors(img, ebr, sector));
  if (prev) {
    std::string p = zktest::ReadSectors(img, prev, 1);
    u8* link = reinterpret_cast<u8*>(&p[446 + 16]);
    Put32(link + 8, ebr - extStart);
    Put32(link + 12, start + l.sects[1] - ebr);
    ASSERT_TRUE(zktest::WriteSectors(img, prev, p));
  }
  ASSERT_TRUE(zktest::MkfsNtfs(img, start, l.sects[1], l.mkntfs[1]));
  disk.SetStart(1, start);
  const auto table = zktest::SfdiskList(img);
  bool found = false;
  for (const auto& e : table) found = found || (e.start == start && e.size == l.sects[1]);
  ASSERT_TRUE(found) << zktest::Run("sfdisk -d " + Quote(img)).output;
  const auto verify = zktest::Run("sfdisk --verify " + Quote(img) + " 2>&1");
  ASSERT_NE(verify.output.find("No errors detected"), std::string::npos) << verify.output;
}

void MakeDisk(MergeDisk& disk, const ShiftCase& c) {
  ASSERT_TRUE(disk.Make(c.layout));
  if (c.ebrInShift) MoveLogicalAgainstItsEbr(disk);
}

class NtfsMergeLogicals : public ::testing::TestWithParam<ShiftCase> {};

TEST_P(NtfsMergeLogicals, MergesWithTheShiftAndEveryFileKeepsItsBytes) {
  ASSERT_TRUE(HaveMergeTools());
  const ShiftCase c = GetParam();
  MergeDisk disk;
  MakeDisk(disk, c);
  if (HasFatalFailure()) return;
  const MergeLayout& l = disk.Layout();
  const u32 spc = 8;
  ASSERT_NE((l.start[1] - l.start[0]) % spc, 0u) << "the layout needs a shift";
  const int ti = c.right ? 1 : 0, si = 1 - ti;
  MergeFiles t, s;
  FillMergeFiles(disk, ti, "t", 3, &t);
  FillMergeFiles(disk, si, "s", 4, &s);
  RecordMergeFiles(disk, ti, &t, "");
  RecordMergeFiles(disk, si, &s, "/MERGED");
  const std::string fat = disk.FatSha();
  // The later volume's sector the shift moves onto the sector before it.
  const u32 ebr = l.start[1] - 1;
  const u32 remainder = (l.start[1] - l.start[0]) % spc;
  const std::string movedOntoEbr = zktest::ReadSectors(disk.Image(), l.start[1] + remainder - 1, 1);
  ASSERT_TRUE(disk.Start()) << disk.LogText().substr(0, 8000);
  const ZKSTATUS rc = MergeNtfsPartitions(disk.Part(ti), disk.Part(si), 0, "MERGED");
  disk.Stop();
  ASSERT_EQ(rc, ZK_OK) << [&] { const std::string g = disk.LogText(); return g.size() > 12000 ? g.substr(g.size() - 12000) : g; }();
  ExpectMergedDisk(disk, l.start[0], l.start[1] + l.sects[1] - l.start[0], t, s, fat);
  // The entry sector takes the volume's bytes meant for it once the table no
  // longer uses it.
  if (c.ebrInShift) {
    EXPECT_TRUE(zktest::ReadSectors(disk.Image(), ebr, 1) == movedOntoEbr);
  }
  // The engine reads the merged table back.
  ASSERT_TRUE(disk.Start("", false)) << disk.LogText().substr(0, 8000);
  PART_INFO* merged = zktest::PartitionAt(l.start[0]);
  ASSERT_NE(merged, nullptr);
  EXPECT_EQ(merged->NumSects, l.start[1] + l.sects[1] - l.start[0]);
  EXPECT_NE(zktest::PartitionAt(disk.FatStart()), nullptr);
  disk.Stop();
}

// 4 KiB clusters; each later start is one sector past a whole number of clusters
// from the earlier one.
const ShiftCase kShiftCases[] = {
    {"TwoLogicals", {{4096, 38913}, {32768, 32768}, {true, true}, {"", ""}}, false},
    {"PrimaryThenLogical", {{2048, 36865}, {32768, 32768}, {false, true}, {"", ""}}, false},
    {"LogicalThenPrimary", {{4096, 38913}, {32768, 32768}, {true, false}, {"", ""}}, false},
    {"RightTwoLogicals", {{4096, 38913}, {32768, 32768}, {true, true}, {"", ""}}, true},
    {"RightPrimaryThenLogical", {{2048, 36865}, {32768, 32768}, {false, true}, {"", ""}}, true},
    {"RightLogicalThenPrimary", {{4096, 38913}, {32768, 32768}, {true, false}, {"", ""}}, true},
    // The later logical right after its entry sector: the shift covers it, with
    // the later volume's boot sector (a one-sector shift) or its second sector.
    {"EbrInShiftTwoLogicals", {{4096, 38912}, {32768, 32768}, {true, true}, {"", ""}}, false, true},
    {"EbrInTwoSectorShift", {{4095, 38912}, {32768, 32768}, {true, true}, {"", ""}}, false, true},
    {"RightEbrInTwoSectorShift", {{4095, 38912}, {32768, 32768}, {true, true}, {"", ""}}, true, true},
    {"EbrInShiftPrimaryThenLogical", {{2048, 38912}, {34816, 32768}, {false, true}, {"", ""}}, false, true},
    {"RightEbrInShiftTwoLogicals", {{4096, 38912}, {32768, 32768}, {true, true}, {"", ""}}, true, true},
    {"RightEbrInShiftPrimaryThenLogical", {{2048, 38912}, {34816, 32768}, {false, true}, {"", ""}}, true, true},
};

INSTANTIATE_TEST_SUITE_P(Layouts, NtfsMergeLogicals, ::testing::ValuesIn(kShiftCases),
                         [](const ::testing::TestParamInfo<ShiftCase>& i) { return std::string(i.param.name); });

// The merge cut after every write, each on a fresh copy of the disk, where the
// shift covers a logical's entry sector: never a success, no overlap in the
// table, the chain leading to the FAT logical after them and its bytes untouched.
class NtfsMergeLogicalsCut : public ::testing::TestWithParam<ShiftCase> {};

TEST_P(NtfsMergeLogicalsCut, EveryCutIsAnErrorAndTheChainHolds) {
  ASSERT_TRUE(HaveMergeTools());
  const ShiftCase c = GetParam();
  MergeDisk disk;
  MakeDisk(disk, c);
  if (HasFatalFailure()) return;
  const MergeLayout& l = disk.Layout();
  const int ti = c.right ? 1 : 0, si = 1 - ti;
  MergeFiles t, s;
  FillMergeFiles(disk, ti, "t", 3, &t);
  FillMergeFiles(disk, si, "s", 3, &s);
  RecordMergeFiles(disk, ti, &t, "");
  RecordMergeFiles(disk, si, &s, "");
  const std::string orig = disk.Dir().File("orig.img");
  zktest::RunOk("cp " + Quote(disk.Image()) + " " + Quote(orig));
  const std::string fat = disk.FatSha();
  auto merge = [&](const std::string& faults, u64* writes) { return disk.MergeCopy(orig, ti, si, faults, writes); };
  // The writes of an uncut run (a budget no run reaches) give the cuts to try.
  u64 total = 0;
  ASSERT_EQ(merge("writes@0:1000000000", &total), ZK_OK);
  ASSERT_LT(total, 20000u) << "the merge never ended";
  EXPECT_GT(total, 10u);
  for (const u64 n : zktest::SweepPoints(0, total)) {
    u64 writes = 0;
    const ZKSTATUS rc = merge("writes@0:" + std::to_string(n), &writes);
    EXPECT_LE(writes, n);
    // Success comes only with every write the uncut run made.
    EXPECT_EQ(rc == ZK_OK, n == total) << "cut after " << n << " writes, result " << rc;
    if (rc == ZK_OK) break;
    SCOPED_TRACE("cut after " + std::to_string(n) + " writes, result " + std::to_string(rc));
    const auto verify = zktest::Run("sfdisk --verify " + Quote(disk.Image()) + " 2>&1");
    EXPECT_EQ(verify.output.find("overlap"), std::string::npos) << verify.output;
    EXPECT_EQ(disk.FatSha(), fat);
    // The chain still leads to the FAT logical: the shift never wrote over the
    // entry sector while the table needed it. A cut inside the extended
    // partition's move leaves its guard type, which the engine's start mends.
    bool fatThere = false, guarded = false;
    auto look = [&] {
      for (const auto& e : zktest::SfdiskList(disk.Image())) {
        fatThere = fatThere || (e.start == disk.FatStart() && e.type == 6);
        guarded = guarded || e.type == 0x3C;
      }
    };
    look();
    if (!fatThere && guarded) {
      LoggedSession engine;
      ASSERT_TRUE(engine.Start(disk.Dir(), disk.Image(), disk.Log(), ""));
      engine.Stop();
      look();
    }
    EXPECT_TRUE(fatThere) << zktest::Run("sfdisk -d " + Quote(disk.Image()) + " 2>&1").output;
    if (HasFailure()) return;
  }
  bool fatThere = false;
  for (const auto& e : zktest::SfdiskList(disk.Image())) fatThere = fatThere || (e.start == disk.FatStart() && e.type == 6);
  EXPECT_TRUE(fatThere) << zktest::Run("sfdisk -d " + Quote(disk.Image()) + " 2>&1").output;
  EXPECT_EQ(zktest::Run("sfdisk --verify " + Quote(disk.Image()) + " 2>&1").output.find("No errors detected") ==
                std::string::npos,
            false);
  const std::string merged = disk.CutRange(l.start[0], l.start[1] + l.sects[1] - l.start[0], "merged.img");
  EXPECT_EQ(zktest::Run("ntfsresize -i -f -n " + Quote(merged) + " 2>&1").status, 0);
  for (const auto& [path, md5] : t.md5) EXPECT_EQ(Md5(merged, path), md5) << path;
  for (const auto& [path, md5] : s.md5) EXPECT_EQ(Md5(merged, "/MERGED" + path), md5) << path;
}

const ShiftCase kCutCases[] = {
    {"TwoLogicals", {{4096, 38912}, {32768, 32768}, {true, true}, {"", ""}}, false, true},
    {"PrimaryThenLogical", {{2048, 38912}, {34816, 32768}, {false, true}, {"", ""}}, false, true},
    {"RightTwoLogicals", {{4096, 38912}, {32768, 32768}, {true, true}, {"", ""}}, true, true},
    {"RightPrimaryThenLogical", {{2048, 38912}, {34816, 32768}, {false, true}, {"", ""}}, true, true},
    {"TwoSectorShift", {{4095, 38912}, {32768, 32768}, {true, true}, {"", ""}}, false, true},
};

INSTANTIATE_TEST_SUITE_P(EbrInShift, NtfsMergeLogicalsCut, ::testing::ValuesIn(kCutCases),
                         [](const ::testing::TestParamInfo<ShiftCase>& i) { return std::string(i.param.name); });

}  // namespace
