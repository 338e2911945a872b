// The partition check entry: the choice by file-system kind, the result taken from
// the error list, the found-clean flag, the lock, and the strict-check switch.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "engine/core/EnCheck.h"
#include "engine/core/ErrorList.h"
#include "engine/core/Switches.h"
#include "engine/disk/LogIO.h"
#include "engine/disk/PI.h"
#include "support/TestSupport.h"
#include "support/disk_Engine.h"
#include "support/fatcheck_Fixtures.h"

using namespace zktest;

namespace {

PART_INFO MadeUp(u8 kind) {
  PART_INFO pi;
  std::memset(&pi, 0, sizeof pi);
  pi.Kind = kind;
  pi.DriveLetter = '*';
  return pi;
}

}  // namespace

// Kinds that need no volume: unformatted is clean without a check, a bad table
// reports its stored code at severity 128, other kinds are not supported; once
// the list holds a finding it decides for the kinds without a checker too.
TEST(EnCheck, KindsWithoutVolume) {
  TempDir dir;
  SetDiskEnvironment(dir, "");
  EngineSession engine;
  ASSERT_EQ(engine.created(), ZK_OK);
  ASSERT_NE(g_ErrorList, nullptr);
  EXPECT_EQ(enCheck(nullptr, 0), ZK_BAD_PARAMETER);
  EXPECT_EQ(zkCheckFs(nullptr, nullptr, 0), ZK_BAD_PARAMETER);
  EXPECT_EQ(zkCheckNTRegAlignment(), ZK_OK);
  ASSERT_EQ(g_ErrorList->Reset(ENCHECK_LIST_CAPACITY, ENCHECK_COUNTED_MAX, ENCHECK_THRESHOLD), ZK_OK);

  PART_INFO unformatted = MadeUp(PK_UNFORMATTED);
  EXPECT_EQ(zkCheckFs(&unformatted, nullptr, 0), ZK_OK);
  EXPECT_NE(unformatted.Flags & PI_CHECKED, 0u);

  PART_INFO other = MadeUp(PK_HPFS);
  EXPECT_EQ(zkCheckFs(&other, nullptr, 0), ZK_NOT_SUPPORTED);
  EXPECT_EQ(other.Flags & PI_CHECKED, 0u);
  PART_INFO netware = MadeUp(PK_NETWARE);   // the NetWare option is not set
  EXPECT_EQ(zkCheckFs(&netware, nullptr, 0), ZK_NOT_SUPPORTED);
  EXPECT_EQ(g_ErrorList->GetCount(), 0u);

  PART_INFO bad = MadeUp(PK_BAD_TABLE);
  bad.TableSect = 1234;
  EXPECT_EQ(zkCheckFs(&bad, nullptr, 0), 1234u);
  ASSERT_EQ(g_ErrorList->GetCount(), 1u);
  ERROR_OBJECT* rec = nullptr;
  ASSERT_EQ(g_ErrorList->Retrieve(&rec, 0), ZK_OK);
  EXPECT_EQ(rec->code, 1234u);
  EXPECT_EQ(rec->severity, 128u);
  EXPECT_EQ(bad.Flags & PI_CHECKED, 0u);

  // The unfixed finding now in the list decides the kinds without a checker.
  PART_INFO unformatted2 = MadeUp(PK_UNFORMATTED);
  EXPECT_EQ(zkCheckFs(&unformatted2, nullptr, 0), 1234u);
  EXPECT_EQ(unformatted2.Flags & PI_CHECKED, 0u);
  EXPECT_EQ(zkCheckFs(&other, nullptr, 0), 1234u);
  // Fixed, it no longer counts.
  rec->fixed = 1;
  EXPECT_EQ(zkCheckFs(&unformatted2, nullptr, 0), ZK_OK);
  EXPECT_NE(unformatted2.Flags & PI_CHECKED, 0u);
}

// A clean FAT volume: the check answers 0, marks the partition clean and leaves
// the error list at the check's limits; a held lock answers 993 and leaves no
// handle of the check open.
TEST(EnCheck, CleanVolumeAndHeldLock) {
  TempDir dir;
  const std::string img = dir.File("disk.img");
  ASSERT_TRUE(MakeFatCheckImage(img, kFatCheckVolumes[1]));
  SetDiskEnvironment(dir, img);
  EngineSession engine;
  ASSERT_EQ(engine.Start(), ZK_OK);
  PART_INFO* pi = FatCheckPartition();
  ASSERT_NE(pi, nullptr);
  pi->Flags &= ~PI_CHECKED;
  EXPECT_EQ(enCheck(pi, 0), ZK_OK);
  EXPECT_NE(pi->Flags & PI_CHECKED, 0u);
  EXPECT_EQ(g_ErrorList->GetCountedMax(), ENCHECK_COUNTED_MAX);
  EXPECT_EQ(g_ErrorList->GetThreshold(), ENCHECK_THRESHOLD);
  EXPECT_EQ(g_ErrorList->GetCount(), 0u);

  u32 h = 0;
  ASSERT_EQ(zkLogOpen(pi, &h), ZK_OK);
  ASSERT_EQ(zkLogLock(h), ZK_OK);
  EXPECT_EQ(enCheck(pi, 0), ZK_OPEN_FILES);
  // All other 15 handles are still free.
  std::vector<u32> opened;
  for (;;) {
    u32 x = 0;
    if (zkLogOpen(pi, &x) != ZK_OK) break;
    opened.push_back(x);
  }
  EXPECT_EQ(opened.size(), ZK_LOG_HANDLES - 1);
  for (u32 x : opened) EXPECT_EQ(zkLogClose(x), ZK_OK);
  EXPECT_EQ(zkLogUnlock(h, 0), ZK_OK);
  EXPECT_EQ(zkLogClose(h), ZK_OK);
  // Free again, the check runs.
  EXPECT_EQ(enCheck(pi, 0), ZK_OK);
}

// With SFC the first counted finding halts the check with its own code.
TEST(EnCheck, StrictSwitchHaltsAtFirstFinding) {
  for (bool strict : {false, true}) {
    SCOPED_TRACE(strict);
    TempDir dir;
    const std::string img = dir.File("disk.img");
    ASSERT_TRUE(MakeFatCheckImage(img, kFatCheckVolumes[1]));
    // A size of 3,000 bytes with no start cluster (2003), its chain left lost (2005).
    ASSERT_TRUE(DamageFat(img, "zerostart", "A.BIN"));
    SetDiskEnvironment(dir, img);
    EngineSession engine;
    if (strict) engine.SetSwitch(SW_SFC);
    ASSERT_EQ(engine.Start(), ZK_OK);
    PART_INFO* pi = FatCheckPartition();
    ASSERT_NE(pi, nullptr);
    EXPECT_EQ(enCheck(pi, 0), 2003u);
    const std::vector<Finding> f = CurrentFindings();
    ASSERT_FALSE(f.empty());
    EXPECT_EQ(f[0].code, 2003u);
    if (strict) {
      EXPECT_EQ(f.size(), 1u);
      EXPECT_EQ(g_ErrorList->GetCountedMax(), 1u);
    } else {
      EXPECT_TRUE(HasFinding(f, 2005, 96));
    }
    EXPECT_EQ(pi->Flags & PI_CHECKED, 0u);
  }
}
