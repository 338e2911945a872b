// The extended-attribute file check: synthetic "EA DATA. SF" files (no Linux tool
// writes one) made by fixtures/ea_file.py and put into mkfs.fat volumes; every
// damage is a 2024 finding, never a crash. Also the value check on its own.
#include <gtest/gtest.h>

#include <algorithm>

#include <cstring>
#include <string>
#include <vector>

#include "engine/core/DbgMgr.h"
#include "engine/core/EnCheck.h"
#include "engine/core/ErrorList.h"
#include "engine/core/Options.h"
#include "engine/core/Switches.h"
#include "engine/disk/PI.h"
#include "fs/fat/FatEaCheck.h"
#include "support/TestSupport.h"
#include "support/disk_Engine.h"
#include "support/fatcheck_Fixtures.h"

using namespace zktest;

namespace {

// The volume with the generated EA file in its root under its real name.
bool AddEaFile(const TempDir& dir, const std::string& img, u32 clusterBytes, const std::string& variant) {
  const std::string ea = dir.File("ea.bin");
  if (Run("python3 " + Quote(FatFixtureScript("ea_file.py")) + " " + Quote(ea) + " " +
          std::to_string(clusterBytes) + " " + variant).status != 0)
    return false;
  if (!McopyIn(img, kFatCheckStart, ea, "/EADATA.SF")) return false;
  return DamageFat(img, "rename", "EADATA.SF", "EA DATA  SF");
}

struct EaCase {
  const char* variant;
  u32 expected;
  const char* logLine;   // the debug-log line of the finding
};

const EaCase kEaCases[] = {
    {"good", 0, ""},
    {"badsig", 2024, "EA Signature invalid"},
    {"firstbase0", 2024, "Invalid EA header (no handle table)"},
    {"decreasing", 2024, "Invalid EA header (values decreased)"},
    {"manypages", 2024, "Too many pages allocated in the EA file"},
    {"pagefirst", 2024, "Invalid EA page (first entry is not 0xFFFF)"},
    {"pagedecrease", 2024, "Invalid EA page (values decreased)"},
    {"recordsig", 2024, "EAFATHEAD Signature invalid"},
    {"external", 2024, "EA Stored externally"},
    {"sizefield", 2024, "EA Size field too small"},
    {"alloc", 2024, "EA Allocation too small for contained EA"},
    {"outside", 2024, "EA record outside the EA file"},
    {"hugelist", 2024, "EA record larger than 64 KB"},
    {"recursion", 2024, "EA Recursion level exceeded"},
    {"mvst", 2024, "EA MVST Attribute size exceeded"},
    {"mvstinvalid", 2024, "EA Contains invalid EA type"},
    {"truncated", 2024, "EA Signature invalid"},
    {"shorttable", 2024, "EA handle table outside the EA file"},
};

}  // namespace

// Each synthetic file through zkCheckEaFile and through the whole check: the good
// one passes, each damaged one is a 2024 finding of severity 96 and the check
// still ends.
TEST(FatEaCheck, SyntheticFilesGiveTheirFindings) {
  struct Vol {
    const FatCheckVolume* volume;
    u32 clusterBytes;
  };
  const Vol vols[] = {{&kFatCheckVolumes[1], 512}, {&kFatCheckVolumes[0], 2048}};
  for (const Vol& vol : vols) {
    TempDir baseDir;
    const std::string base = baseDir.File("base.img");
    ASSERT_TRUE(MakeFatCheckImage(base, *vol.volume));
    for (const EaCase& c : kEaCases) {
      // Larger clusters: the layouts whose record placement depends on them.
      const std::string name = c.variant;
      if (vol.clusterBytes != 512 && name != "good" && name != "alloc" && name != "outside" &&
          name != "recursion" && name != "pagefirst")
        continue;
      SCOPED_TRACE(std::string(vol.volume->name) + " " + c.variant);
      TempDir dir;
      const std::string img = dir.File("disk.img");
      ASSERT_EQ(zktest::Run("cp " + Quote(base) + " " + Quote(img)).status, 0);
      ASSERT_TRUE(AddEaFile(dir, img, vol.clusterBytes, c.variant));
      SetDiskEnvironment(dir, img);
      const std::string log = dir.File("debug.txt");
      {
        EngineSession engine;
        engine.SetSwitch(SW_DBG, log.c_str());
        ASSERT_EQ(engine.Start(), ZK_OK);
        ASSERT_NE(g_dbgMgr, nullptr);
        // The manager reads DBG when it starts; start it again with it set.
        g_dbgMgr->Uninit();
        ASSERT_EQ(g_dbgMgr->Init(), ZK_OK);
        g_dbgMgr->SetLevel(5);
        PART_INFO* pi = FatCheckPartition();
        ASSERT_NE(pi, nullptr);
        EXPECT_EQ(zkCheckEaFile(pi), c.expected);
        const u32 result = enCheck(pi, 0);
        const std::vector<Finding> f = CurrentFindings();
        EXPECT_EQ(result, c.expected);
        if (c.expected) {
          EXPECT_TRUE(HasFinding(f, c.expected, 96));
          EXPECT_EQ(f.size(), 1u);
        } else {
          EXPECT_TRUE(f.empty());
        }
        g_dbgMgr->Uninit();   // writes the log out
      }
      std::string text;
      ASSERT_TRUE(ReadFile(log, text));
      EXPECT_NE(text.find("CheckEas"), std::string::npos);
      if (c.logLine[0]) {
        EXPECT_NE(text.find(c.logLine), std::string::npos);
        EXPECT_NE(text.find("EA error"), std::string::npos);
      } else {
        EXPECT_EQ(text.find("EA error"), std::string::npos);
      }
    }
  }
}

// Without the file there is nothing to check; with the preference that skips
// the step a damaged file gives no finding.
TEST(FatEaCheck, MissingFileAndSkipPreference) {
  const FatCheckVolume& v = kFatCheckVolumes[1];
  TempDir dir;
  const std::string img = dir.File("disk.img");
  ASSERT_TRUE(MakeFatCheckImage(img, v));
  {
    SetDiskEnvironment(dir, img);
    EngineSession engine;
    ASSERT_EQ(engine.Start(), ZK_OK);
    EXPECT_EQ(zkCheckEaFile(FatCheckPartition()), ZK_OK);
  }
  ASSERT_TRUE(AddEaFile(dir, img, 512, "badsig"));
  SetDiskEnvironment(dir, img);
  EngineSession engine;
  ASSERT_EQ(engine.Start(), ZK_OK);
  PART_INFO* pi = FatCheckPartition();
  ASSERT_NE(pi, nullptr);
  ASSERT_NE(g_EnginePreferences, nullptr);
  g_EnginePreferences->SetSkipEaCheck(1);
  EXPECT_EQ(enCheck(pi, 0), ZK_OK);
  EXPECT_TRUE(CurrentFindings().empty());
  g_EnginePreferences->SetSkipEaCheck(0);
  EXPECT_EQ(enCheck(pi, 0), 2024u);
  EXPECT_EQ(zkCheckEaFile(nullptr), ZK_BAD_PARAMETER);
}

namespace {

std::vector<u8> Ascii(const std::string& text) {
  std::vector<u8> v(4 + text.size());
  v[0] = 0xFD;
  v[1] = 0xFF;
  v[2] = static_cast<u8>(text.size());
  std::copy(text.begin(), text.end(), v.begin() + 4);
  return v;
}

std::vector<u8> Nested(u32 levels) {
  std::vector<u8> v = Ascii("x");
  for (u32 i = 1; i < levels; ++i) {
    std::vector<u8> w = {0xDF, 0xFF, 1, 0};
    w.insert(w.end(), v.begin(), v.end());
    v = w;
  }
  return v;
}

// The value in a heap buffer of exactly its size, so that a read past it shows
// under the address sanitizer.
u32 Check(const std::vector<u8>& value, u32* left = nullptr) {
  std::vector<u8> exact(value);
  u32 r = static_cast<u32>(exact.size());
  const u32 rc = FatCheckEaValue(exact.empty() ? nullptr : exact.data(), &r);
  if (left) *left = r;
  return rc;
}

}  // namespace

TEST(FatEaCheck, ValueChecks) {
  u32 left = 0;
  EXPECT_EQ(Check(Ascii("hello"), &left), ZK_OK);
  EXPECT_EQ(left, 9u - 7u);   // 4 + 5 bytes, of which length + 2 are taken
  EXPECT_EQ(Check(Nested(20)), ZK_OK);
  EXPECT_EQ(Check(Nested(21)), ZK_EA_FILE_CORRUPT);
  EXPECT_EQ(Check(Nested(60)), ZK_EA_FILE_CORRUPT);
  // Nesting is counted per check: a failed deep one leaves none behind.
  EXPECT_EQ(Check(Nested(20)), ZK_OK);

  std::vector<u8> longer = Ascii("hello");
  longer[2] = 40;   // claims more than the value holds
  EXPECT_EQ(Check(longer), ZK_EA_FILE_CORRUPT);

  std::vector<u8> mvst = {0xDE, 0xFF, 0, 0, 2, 0};
  std::vector<u8> one = Ascii("ab");
  mvst.insert(mvst.end(), one.begin(), one.end());
  mvst.insert(mvst.end(), one.begin(), one.end());
  EXPECT_EQ(Check(mvst), ZK_OK);
  std::vector<u8> mvstShort(mvst.begin(), mvst.end() - 3);
  EXPECT_EQ(Check(mvstShort), ZK_EA_FILE_CORRUPT);
  std::vector<u8> mvstBad = {0xDE, 0xFF, 0, 0, 1, 0, 0x00, 0x90, 2, 0, 'z', 'z'};
  EXPECT_EQ(Check(mvstBad), ZK_EA_FILE_CORRUPT);
  std::vector<u8> mvstCount = {0xDE, 0xFF, 0, 0, 0xFF, 0xFF};   // 65,535 values, none there
  EXPECT_EQ(Check(mvstCount), ZK_EA_FILE_CORRUPT);
  std::vector<u8> mvmtCount = {0xDF, 0xFF, 0xFF, 0xFF};
  EXPECT_EQ(Check(mvmtCount), ZK_EA_FILE_CORRUPT);
  EXPECT_EQ(Check({0xDE, 0xFF, 0}), ZK_EA_FILE_CORRUPT);
  EXPECT_EQ(Check({0xDF}), ZK_EA_FILE_CORRUPT);

  // Another type with the high bit set is logged and passes; plain types pass.
  EXPECT_EQ(Check({0x00, 0x90, 1, 2}), ZK_OK);
  EXPECT_EQ(Check({0x01, 0x00}), ZK_OK);
  EXPECT_EQ(Check({}), ZK_BAD_POINTER);
  u32 zero = 0;
  u8 byte = 0;
  EXPECT_EQ(FatCheckEaValue(&byte, &zero), ZK_BAD_POINTER);
  EXPECT_EQ(FatCheckEaValue(&byte, nullptr), ZK_BAD_POINTER);
}
