// The FAT check through the engine's check entry over mkfs.fat volumes of each FAT
// type, clean and damaged on purpose; fsck.fat -n confirms every damage first.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/core/EnCheck.h"
#include "engine/core/ErrorList.h"
#include "engine/core/Switches.h"
#include "engine/disk/PI.h"
#include "engine/fsbase/FsFactory.h"
#include "fs/fat/FatCheck.h"
#include "fs/fat/FatFs.h"
#include "fs/fat/FatGeometry.h"
#include "support/TestSupport.h"
#include "support/disk_Engine.h"
#include "support/fatcheck_Fixtures.h"

using namespace zktest;

namespace {

struct CheckRun {
  u32 result = 0xFFFFFFFF;
  u32 flags = 0;
  std::vector<Finding> findings;
};

CheckRun RunCheck(const TempDir& dir, const std::string& img, bool alignSwitch = false) {
  CheckRun out;
  SetDiskEnvironment(dir, img);
  EngineSession engine;
  EXPECT_EQ(engine.created(), ZK_OK);
  if (alignSwitch) engine.SetSwitch(SW_AFC);
  EXPECT_EQ(engine.Start(), ZK_OK);
  PART_INFO* pi = FatCheckPartition();
  EXPECT_NE(pi, nullptr);
  if (!pi) return out;
  out.result = enCheck(pi, 0);
  out.flags = pi->Flags;
  out.findings = CurrentFindings();
  return out;
}

// The first data sector of the volume at kFatCheckStart, from its boot sector.
u32 DataStart(const std::string& img) {
  const std::string b = ReadSectors(img, kFatCheckStart, 1);
  auto u16at = [&](size_t o) { return static_cast<u32>(static_cast<u8>(b[o]) | static_cast<u8>(b[o + 1]) << 8); };
  u32 fatSectors = u16at(22);
  if (fatSectors == 0) fatSectors = u16at(36) | u16at(38) << 16;
  return u16at(14) + static_cast<u8>(b[16]) * fatSectors + (u16at(17) * 32 + 511) / 512;
}

std::string Describe(const std::vector<Finding>& f) {
  std::string s;
  for (const Finding& x : f) s += std::to_string(x.code) + "/" + std::to_string(x.severity) + " ";
  return s;
}

}  // namespace

// Clean volumes of each type: no finding, the clean result and the found-clean
// flag; the check writes nothing.
TEST(FatCheck, CleanVolumesGiveNoFinding) {
  for (const FatCheckVolume& v : kFatCheckVolumes) {
    SCOPED_TRACE(v.name);
    TempDir dir;
    const std::string img = dir.File("disk.img");
    ASSERT_TRUE(MakeFatCheckImage(img, v));
    RunResult fsck = FsckFat(img, kFatCheckStart, v.sectors);
    ASSERT_EQ(fsck.status, 0) << fsck.output;
    const std::string before = Sha256(img);
    CheckRun r = RunCheck(dir, img);
    EXPECT_EQ(r.result, ZK_OK);
    EXPECT_TRUE(r.findings.empty()) << Describe(r.findings);
    EXPECT_NE(r.flags & PI_CHECKED, 0u);
    EXPECT_EQ(Sha256(img), before);
  }
}

// Short names fsck.fat lets pass (characters some systems refuse, lower case) and
// long names, deep and shared by no one: no finding either.
TEST(FatCheck, EntriesFsckAcceptsGiveNoFinding) {
  const FatCheckVolume& v = kFatCheckVolumes[2];
  struct Case {
    const char* name;
    const char* as;
  };
  for (const Case& c : {Case{"A.BIN", "A+      BIN"}, Case{"B.BIN", "b       BIN"}, Case{"", ""}}) {
    SCOPED_TRACE(*c.name ? c.as : "long names");
    TempDir dir;
    const std::string img = dir.File("disk.img");
    ASSERT_TRUE(MakeFatCheckImage(img, v));
    if (*c.name) {
      ASSERT_TRUE(DamageFat(img, "rename", c.name, c.as));
    } else {
      ASSERT_TRUE(zktest::WriteFile(dir.File("a long file name.text"), "x"));
      ASSERT_TRUE(zktest::MmdIn(img, kFatCheckStart, "/SUB/Second level directory"));
      ASSERT_TRUE(zktest::McopyIn(img, kFatCheckStart, dir.File("a long file name.text"),
                                  "/SUB/Second level directory/a long file name.text"));
      ASSERT_TRUE(zktest::McopyIn(img, kFatCheckStart, dir.File("a long file name.text"), "/Another long name"));
    }
    RunResult fsck = FsckFat(img, kFatCheckStart, v.sectors);
    ASSERT_EQ(fsck.status, 0) << fsck.output;
    CheckRun r = RunCheck(dir, img);
    EXPECT_EQ(r.result, ZK_OK);
    EXPECT_TRUE(r.findings.empty()) << Describe(r.findings);
  }
}

struct DamageCase {
  const char* kind;
  const char* name1;
  const char* name2;
  const char* fsckSays;   // what fsck.fat -n prints for the damage
  u32 code;               // the finding expected
  u32 severity;
  u32 result;             // what the check entry answers
  u32 alsoCode;           // a second finding expected, 0 for none
};

const DamageCase kDamage[] = {
    {"lost", "", "", "Reclaimed 1 unused cluster", 2005, 96, 2005, 0},
    {"lostcycle", "", "", "Reclaimed 2 unused clusters", 2005, 96, 2005, 0},
    {"share", "A.BIN", "B.BIN", "share clusters", 501, 96, 501, 2005},
    {"crosslink", "A.BIN", "B.BIN", "cluster chain length is", 501, 128, 501, 0},
    {"size", "A.BIN", "", "cluster chain length is", 2003, 96, 2003, 0},
    {"zerostart", "A.BIN", "", "cluster chain length is 0", 2003, 96, 2003, 2005},
    {"invalid", "A.BIN", "", "out of range", 2004, 96, 2004, 0},
    // Mirrored copies that differ refuse writes: the check fails on them.
    {"fatdiff", "", "", "FATs differ but appear to be intact", 2001, 96, 2001, 0},
    {"cycle", "A.BIN", "", "Circular cluster chain", 501, 96, 501, 2003},
    // A chain through clusters the FAT calls free: the next copy in takes them.
    {"freechain", "SUB", "", "Contains a free cluster", 2004, 96, 2004, 0},
    {"freechain", "A.BIN", "", "Contains a free cluster", 2004, 96, 2004, 0},
    // Directory entries: warnings where nothing is lost.
    {"dot", "SUB", ".", "Invalid '.' entry", 500, 64, 0, 0},
    {"dot", "SUB", "..", "Invalid '..' entry", 500, 64, 0, 0},
    {"nodot", "SUB", ".", "Expected a valid '.' entry", 500, 64, 2005, 2005},
    {"nodot", "SUB", "..", "Expected a valid '..' entry", 500, 64, 2005, 2005},
    {"rename", "B.BIN", "A       BIN", "Duplicate directory entry", 502, 96, 502, 0},
    {"orphanlfn", "", "", "Orphaned long file name part", 1425, 64, 0, 0},
    {"rename", "A.BIN", "A?      BIN", "Bad short file name", 1425, 64, 0, 0},
};

// Each damage on each FAT type: fsck.fat sees it, the check reports its code and
// severity, the entry answers the most severe unfixed finding, and the check ends
// on every one of them.
TEST(FatCheck, DamagedVolumesGiveTheirFindings) {
  for (const FatCheckVolume& v : kFatCheckVolumes) {
    TempDir baseDir;
    const std::string base = baseDir.File("base.img");
    ASSERT_TRUE(MakeFatCheckImage(base, v));
    for (const DamageCase& c : kDamage) {
      SCOPED_TRACE(std::string(v.name) + " " + c.kind);
      TempDir dir;
      const std::string img = dir.File("disk.img");
      ASSERT_EQ(zktest::Run("cp " + Quote(base) + " " + Quote(img)).status, 0);
      ASSERT_TRUE(DamageFat(img, c.kind, c.name1, c.name2));
      RunResult fsck = FsckFat(img, kFatCheckStart, v.sectors);
      EXPECT_NE(fsck.output.find(c.fsckSays), std::string::npos) << fsck.output;
      EXPECT_NE(fsck.status, 0) << fsck.output;
      const std::string before = Sha256(img);
      CheckRun r = RunCheck(dir, img);
      EXPECT_EQ(r.result, c.result) << Describe(r.findings);
      EXPECT_TRUE(HasFinding(r.findings, c.code, c.severity)) << Describe(r.findings);
      if (c.alsoCode) {
        bool seen = false;
        for (const Finding& f : r.findings) seen = seen || f.code == c.alsoCode;
        EXPECT_TRUE(seen) << Describe(r.findings);
      }
      EXPECT_EQ((r.flags & PI_CHECKED) != 0, c.result == ZK_OK);
      EXPECT_EQ(Sha256(img), before);
    }
  }
}

// A warning of severity 96 followed by a halting cross-link of 128: the entry
// answers the 128 finding's code and the partition is not marked clean.
TEST(FatCheck, MostSevereFindingDecides) {
  const FatCheckVolume& v = kFatCheckVolumes[1];
  TempDir dir;
  const std::string img = dir.File("disk.img");
  ASSERT_TRUE(MakeFatCheckImage(img, v));
  ASSERT_TRUE(DamageFat(img, "invalid", "A.BIN"));
  ASSERT_TRUE(DamageFat(img, "crosslink", "A.BIN", "B.BIN"));
  CheckRun r = RunCheck(dir, img);
  EXPECT_EQ(r.result, 501u) << Describe(r.findings);
  EXPECT_TRUE(HasFinding(r.findings, 2004, 96)) << Describe(r.findings);
  EXPECT_TRUE(HasFinding(r.findings, 501, 128)) << Describe(r.findings);
  EXPECT_EQ(r.flags & PI_CHECKED, 0u);
}

// The counters the walk fills: a 1-byte file on 4 KB clusters adds 4,095 bytes
// of slack and one cluster; hidden files and directories are counted apart.
TEST(FatCheck, WalkFillsCounters) {
  TempDir dir;
  const std::string img = dir.File("disk.img");
  const FatCheckVolume v = {"FAT16 4K", "-F 16 -s 8", 40000, 0x06};
  ASSERT_TRUE(MakeFatCheckImage(img, v));
  ASSERT_TRUE(WriteFile(dir.File("one"), "x"));
  ASSERT_TRUE(McopyIn(img, kFatCheckStart, dir.File("one"), "/ONE.TXT"));
  ASSERT_EQ(zktest::Run("MTOOLS_SKIP_CHECK=1 mattrib -i " + MtoolsImage(img, kFatCheckStart) +
                        " +h ::/ONE.TXT").status, 0);
  SetDiskEnvironment(dir, img);
  EngineSession engine;
  ASSERT_EQ(engine.Start(), ZK_OK);
  FILESYSTEM_BASE* base = nullptr;
  FAT_FILESYSTEM* fs = OpenFatFileSystem(FatCheckPartition(), &base);
  ASSERT_NE(fs, nullptr);
  ASSERT_EQ(g_ErrorList->Reset(100, 30, 96), ZK_OK);
  EXPECT_EQ(FatCheck(fs), ZK_OK);
  EXPECT_EQ(g_ErrorList->GetCount(), 0u);
  // A.BIN 3,000, B.BIN 1,500, SUB/C.TXT 10, ONE.TXT 1 byte: one 4 KB cluster each.
  EXPECT_EQ(fs->stats.files, 4u);
  EXPECT_EQ(fs->stats.hiddenFiles, 1u);
  EXPECT_EQ(fs->stats.dirs, 1u);
  EXPECT_EQ(fs->stats.fileClusters, 4u);
  EXPECT_EQ(fs->stats.dirClusters, 1u);
  EXPECT_EQ(fs->stats.slackBytes, 4u * 4096 - 3000 - 1500 - 10 - 1);
  // The object keeps its boot sector and FAT, and no tree.
  ASSERT_NE(fs->volumeInfo, nullptr);
  EXPECT_TRUE(fs->volumeInfo->fat->IsLoaded());
  EXPECT_EQ(fs->dirTree, nullptr);
  CloseFileSystem(&base);
  EXPECT_EQ(FatCheck(nullptr), 4u);
}

// With AFC a volume whose data area is not on an 8-sector boundary is shifted up
// onto it before the check, which then finds it clean (fsck.fat agrees, the type
// byte is the one the engine gives a volume of that size). Without AFC, or on an aligned volume, the check runs as always and
// writes nothing.
TEST(FatCheck, AlignmentSwitchShiftsTheDataArea) {
  const struct {
    FatCheckVolume volume;
    bool aligned;
    u8 typeAfter;
  } cases[] = {
      {{"FAT16 unaligned", "-F 16 -s 1 -a -R 3", 20000, 0x04}, false, 0x04},
      {{"FAT32 unaligned", "-F 32 -s 1 -a -R 33", 70000, 0x0B}, false, 0x0B},
      {{"FAT16 aligned", "-F 16 -s 8", 40000, 0x06}, true, 0x06},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.volume.name);
    TempDir dir;
    const std::string img = dir.File("disk.img");
    ASSERT_TRUE(MakeFatCheckImage(img, c.volume));
    ASSERT_EQ(DataStart(img) % 8 == 0, c.aligned) << DataStart(img);
    const std::string before = Sha256(img);
    CheckRun without = RunCheck(dir, img, false);
    EXPECT_EQ(without.result, 0u) << Describe(without.findings);
    EXPECT_EQ(Sha256(img), before);
    CheckRun with = RunCheck(dir, img, true);
    EXPECT_EQ(with.result, 0u) << Describe(with.findings);
    EXPECT_EQ(DataStart(img) % 8, 0u) << DataStart(img);
    if (c.aligned) {
      EXPECT_EQ(Sha256(img), before);
    }
    RunResult fsck = FsckFat(img, kFatCheckStart, c.volume.sectors);
    EXPECT_EQ(fsck.status, 0) << fsck.output;
    EXPECT_EQ(static_cast<u8>(ReadSectors(img, 0, 1)[446 + 4]), c.typeAfter);
  }
}
