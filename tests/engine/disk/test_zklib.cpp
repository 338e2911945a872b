// The disk library: start and stop over sfdisk-made images, bad disk lists, and
// partition tables whose EPBR chain loops.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "engine/core/DbgMgr.h"
#include "engine/core/Engine.h"
#include "engine/disk/Disk.h"
#include "engine/disk/PI.h"
#include "platform/Config.h"
#include "support/TestSupport.h"
#include "support/disk_Engine.h"

using namespace zktest;

namespace {

constexpr u32 kIpe = 0x00000200;

// Starts of the records that stand for real partitions (no EPBR links, no free
// areas), in list order.
std::vector<u64> PartitionStarts(DISK_INFO* di) {
  std::vector<u64> starts;
  for (PART_INFO* pi = di->FirstPi; pi; pi = pi->Next)
    if (pi->Kind != PK_EPBR && pi->Kind != PK_FREE) starts.push_back(pi->StartSect);
  return starts;
}

// The partition starts as sfdisk lists them (in table order, which for these
// images is start order).
std::vector<u64> SfdiskStarts(const std::string& image) {
  std::vector<u64> starts;
  for (const zktest::SfdiskPartition& p : zktest::SfdiskList(image)) starts.push_back(p.start);
  return starts;
}

// Rewrites entry `slot` of the table sector at `sector` of an image.
void PutEntry(const std::string& image, u64 sector, int slot, u8 type, u32 lba, u32 count) {
  std::string s = ReadSectors(image, sector, 1);
  ASSERT_EQ(s.size(), 512u);
  char* e = &s[446 + 16 * slot];
  for (int i = 0; i < 16; ++i) e[i] = 0;
  e[4] = static_cast<char>(type);
  for (int i = 0; i < 4; ++i) {
    e[8 + i] = static_cast<char>(lba >> (8 * i));
    e[12 + i] = static_cast<char>(count >> (8 * i));
  }
  ASSERT_TRUE(WriteSectors(image, sector, s));
}

std::string Demo() { return std::string(ZK_BINARY_DIR) + "/tools/zk_engine_demo"; }

}  // namespace

TEST(ZkLib, StartAndStopOverTwoImagesChangesNothing) {
  TempDir dir;
  std::string a = MakePrimariesImage(dir), b = MakeLogicalsImage(dir);
  ASSERT_FALSE(a.empty());
  ASSERT_FALSE(b.empty());
  std::string shaA = Sha256(a), shaB = Sha256(b);
  SetDiskEnvironment(dir, a + ":" + b);
  {
    EngineSession s;
    ASSERT_EQ(s.created(), ZK_OK);
    ASSERT_EQ(s.Start(), ZK_OK);
    EXPECT_EQ(enGetEngineState(), ENGINE_INITIALISED);
    DISK_INFO* head = nullptr;
    ASSERT_EQ(enGetDiskList(&head), ZK_OK);
    ASSERT_NE(head, nullptr);
    ASSERT_NE(head->Next, nullptr);
    EXPECT_EQ(head->Next->Next, nullptr);
    EXPECT_EQ(head->DiskNumber, 0);
    EXPECT_EQ(head->Next->DiskNumber, 1);
    EXPECT_EQ(head->DiskSects, 16384u);
    EXPECT_EQ(head->Next->DiskSects, 32768u);
    EXPECT_EQ(head->Heads, 255);
    EXPECT_EQ(head->SectorsPerTrack, 63);
    EXPECT_EQ(head->EndOfArea, head->DiskSects);
    EXPECT_EQ(head->Sects1024, 1024u * 255 * 63);

    EXPECT_EQ(PartitionStarts(head), SfdiskStarts(a));
    EXPECT_EQ(PartitionStarts(head->Next), SfdiskStarts(b));
    // Logical partitions carry the EPBR flag and the sector of their EPBR.
    int logicals = 0;
    for (PART_INFO* pi = head->Next->FirstPi; pi; pi = pi->Next) {
      if (pi->Kind == PK_EPBR || !(pi->Flags & PI_LOGICAL)) continue;
      ++logicals;
      EXPECT_NE(pi->TableSect, 0u);
      EXPECT_LT(pi->TableSect, pi->StartSect);
    }
    EXPECT_EQ(logicals, 3);
    ASSERT_NE(head->Next->PrimaryExtended, nullptr);
    EXPECT_EQ(head->Next->PrimaryExtended->StartSect, 6144u);

    EXPECT_EQ(enStopEngine(), ZK_OK);
    EXPECT_EQ(enGetEngineState(), ENGINE_STOPPED);
    EXPECT_EQ(g_DiskList, nullptr);
  }
  EXPECT_EQ(Sha256(a), shaA);
  EXPECT_EQ(Sha256(b), shaB);
}

TEST(ZkLib, RestartRebuildsTheRecords) {
  TempDir dir;
  std::string b = MakeLogicalsImage(dir);
  SetDiskEnvironment(dir, b);
  EngineSession s;
  ASSERT_EQ(s.Start(), ZK_OK);
  std::vector<u64> before = PartitionStarts(g_DiskList);
  EXPECT_EQ(enRestartEngine(), ZK_OK);
  ASSERT_NE(g_DiskList, nullptr);
  EXPECT_EQ(PartitionStarts(g_DiskList), before);
  EXPECT_EQ(enGetEngineState(), ENGINE_INITIALISED);
}

TEST(ZkLib, NoDisksStarts) {
  TempDir dir;
  SetDiskEnvironment(dir, "");
  EngineSession s;
  ASSERT_EQ(s.Start(), ZK_OK);
  EXPECT_EQ(enGetEngineState(), ENGINE_INITIALISED);
  EXPECT_EQ(g_DiskList, nullptr);
  EXPECT_EQ(enStopEngine(), ZK_OK);
}

TEST(ZkLib, UnpartitionedDiskIsListed) {
  TempDir dir;
  std::string blank = dir.File("blank.img");
  ASSERT_TRUE(MakeImage(blank, 2u << 20, ""));
  SetDiskEnvironment(dir, blank);
  EngineSession s;
  ASSERT_EQ(s.Start(), ZK_OK);
  ASSERT_NE(g_DiskList, nullptr);
  EXPECT_EQ(g_DiskList->DiskSects, 4096u);
  EXPECT_EQ(PartitionStarts(g_DiskList), std::vector<u64>{});
}

// A missing image, a directory, an empty file and a malformed entry: the engine
// refuses to start and the host gets a message naming the problem.
TEST(ZkLib, BadDiskListsFailClearly) {
  TempDir dir;
  std::string good = MakePrimariesImage(dir);
  std::string empty = dir.File("empty.img");
  ASSERT_TRUE(WriteFile(empty, ""));
  zktest::RunOk("mkdir -p " + Quote(dir.File("adir")));
  const std::string cases[] = {dir.File("missing.img"), dir.File("adir"), empty,
                               good + ",rw,zz", good + "::" + good};
  for (const std::string& disks : cases) {
    SCOPED_TRACE(disks);
    SetDiskEnvironment(dir, disks);
    EXPECT_FALSE(platform::ConfigError().empty());
    {
      EngineSession s;
      ASSERT_EQ(s.created(), ZK_OK);
      EXPECT_NE(s.Start(), ZK_OK);
      EXPECT_EQ(g_DiskList, nullptr);
    }
    RunResult r = zktest::Run("ZK_DISKS=" + Quote(disks) + " ZK_STATE=" + Quote(dir.File("state")) + " " +
                      Quote(Demo()));
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.output.find("ZK_DISKS"), std::string::npos) << r.output;
  }
}

TEST(ZkLib, StopAfterAFailedOpenAnswersOk) {
  TempDir dir;
  SetDiskEnvironment(dir, dir.File("missing.img"));
  EngineSession s;
  EXPECT_NE(s.Start(), ZK_OK);
  EXPECT_EQ(enGetEngineState(), ENGINE_STOPPED);
  EXPECT_EQ(enStopEngine(), ZK_OK);
}

// A start that fails after the disks were opened frees their records, so the next
// start lists each disk once.
TEST(ZkLib, FailedStartLeavesNoDiskRecords) {
  TempDir dir;
  std::string b = MakeLogicalsImage(dir);
  ASSERT_FALSE(b.empty());
  PutEntry(b, 6144, 1, 0x05, 0, 4096);  // first EPBR links to itself: 100 without IPE
  SetDiskEnvironment(dir, b);
  {
    EngineSession s;
    EXPECT_EQ(s.Start(), 100u);
    EXPECT_EQ(g_DiskList, nullptr);
  }
  EngineSession s;
  s.SetSwitch(kIpe);
  ASSERT_EQ(s.Start(), ZK_OK);
  ASSERT_NE(g_DiskList, nullptr);
  EXPECT_EQ(g_DiskList->Next, nullptr);
}

// An EPBR whose link points back at itself, and two EPBRs that point at each
// other: a table with a second chain (100), or with IPE the chain ends there.
TEST(ZkLib, LoopingEpbrChainsEnd) {
  struct Case {
    const char* name;
    int loop;  // 0 self, 1 pair
  } cases[] = {{"self", 0}, {"pair", 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    std::string b = MakeLogicalsImage(dir);
    ASSERT_FALSE(b.empty());
    // Extended partition at 6144; EPBRs at 6144, 10240 and 14336.
    if (c.loop == 1)
      PutEntry(b, 10240, 1, 0x05, 0, 4096);  // second EPBR links back to the first
    else
      PutEntry(b, 6144, 1, 0x05, 0, 4096);  // first EPBR links to itself
    std::string sha = Sha256(b);
    SetDiskEnvironment(dir, b);
    {
      EngineSession s;
      EXPECT_EQ(s.Start(), 100u);
    }
    {
      EngineSession s;
      s.SetSwitch(kIpe);
      ASSERT_EQ(s.Start(), ZK_OK);
      ASSERT_NE(g_DiskList, nullptr);
      std::vector<u64> expected = c.loop == 1 ? std::vector<u64>{2048, 6144, 8192, 12288}
                                              : std::vector<u64>{2048, 6144, 8192};
      EXPECT_EQ(PartitionStarts(g_DiskList), expected);
    }
    EXPECT_EQ(Sha256(b), sha);
  }
}

// A link whose sum with the extended start passes 2^32 points past the end of the
// disk (a read fault, 50, even with IPE), never round to the MBR.
TEST(ZkLib, WrappingEpbrLinkIsPastTheEnd) {
  TempDir dir;
  std::string b = MakeLogicalsImage(dir);
  PutEntry(b, 6144, 1, 0x05, 0xFFFFFFFFu - 6143, 4096);
  SetDiskEnvironment(dir, b);
  {
    EngineSession s;
    EXPECT_EQ(s.Start(), 50u);
  }
  EngineSession s;
  s.SetSwitch(kIpe);
  EXPECT_EQ(s.Start(), 50u);
}

TEST(ZkLib, EpbrWithoutSignatureEndsTheChain) {
  TempDir dir;
  std::string b = MakeLogicalsImage(dir);
  std::string s = ReadSectors(b, 10240, 1);
  s[510] = 0;
  s[511] = 0;
  ASSERT_TRUE(WriteSectors(b, 10240, s));
  SetDiskEnvironment(dir, b);
  EngineSession e;
  ASSERT_EQ(e.Start(), ZK_OK);
  EXPECT_EQ(PartitionStarts(g_DiskList), (std::vector<u64>{2048, 6144, 8192}));
}

TEST(ZkLib, TwoExtendedEntriesInTheMbr) {
  TempDir dir;
  std::string b = MakeLogicalsImage(dir);
  PutEntry(b, 0, 3, 0x0F, 30000, 1000);
  SetDiskEnvironment(dir, b);
  {
    EngineSession s;
    EXPECT_EQ(s.Start(), 100u);
  }
  EngineSession s;
  s.SetSwitch(kIpe);
  EXPECT_EQ(s.Start(), ZK_OK);
}

TEST(ZkLib, OmittedDiskStaysListedWithoutRecords) {
  TempDir dir;
  std::string a = MakePrimariesImage(dir), b = MakeLogicalsImage(dir);
  SetDiskEnvironment(dir, a + ":" + b);
  EngineSession s;
  s.SetSwitch(0x40004000, "2");  // OMIT
  ASSERT_EQ(s.Start(), ZK_OK);
  ASSERT_NE(g_DiskList, nullptr);
  DISK_INFO* second = g_DiskList->Next;
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(second->DiskNumber, 1);
  EXPECT_EQ(second->Cylinders, 1u);
  EXPECT_EQ(second->Heads, 1);
  EXPECT_EQ(second->SectorsPerTrack, 1);
  EXPECT_EQ(second->FirstPi, nullptr);
  EXPECT_FALSE(PartitionStarts(g_DiskList).empty());
}

// The debug log of a machine without disks carries the start-up warning.
TEST(ZkLib, NoDisksWarningInTheDebugLog) {
  TempDir dir;
  SetDiskEnvironment(dir, "");
  std::string log = dir.File("debug.txt");
  std::string winLog;
  ASSERT_TRUE(platform::HostToWindowsPath(log, winLog));
  {
    EngineSession s;
    s.SetSwitch(0x00000010, winLog.c_str());  // DBG
    ASSERT_NE(g_dbgMgr, nullptr);
    ASSERT_EQ(g_dbgMgr->Init(), ZK_OK);
    g_dbgMgr->SetLevel(4);
    ASSERT_EQ(s.Start(), ZK_OK);
    EXPECT_EQ(enGetEngineState(), ENGINE_INITIALISED);
    EXPECT_EQ(enStopEngine(), ZK_OK);
  }
  std::string text;
  ASSERT_TRUE(ReadFile(log, text));
  EXPECT_NE(text.find("enStartEngine - Warning: No hard disks are present on the workstation"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("Begin Engine Initialization"), std::string::npos);
}

// A chain of more EPBRs than any disk holds logical partitions ends like a loop.
TEST(ZkLib, EndlessEpbrChainIsBounded) {
  TempDir dir;
  std::string img = dir.File("chain.img");
  ASSERT_TRUE(MakeImage(img, 4u << 20, "label: dos\n2048,4096,5\n"));
  const u32 kLinks = 1100;
  std::string sectors;
  for (u32 i = 0; i < kLinks; ++i) {
    std::string s(512, '\0');
    char* e = &s[446 + 16];
    e[4] = 0x05;
    u32 lba = i + 1, count = 1;
    for (int k = 0; k < 4; ++k) {
      e[8 + k] = static_cast<char>(lba >> (8 * k));
      e[12 + k] = static_cast<char>(count >> (8 * k));
    }
    s[510] = 0x55;
    s[511] = static_cast<char>(0xAA);
    sectors += s;
  }
  ASSERT_TRUE(WriteSectors(img, 2048, sectors));
  SetDiskEnvironment(dir, img);
  {
    EngineSession s;
    EXPECT_EQ(s.Start(), 100u);
  }
  EngineSession s;
  s.SetSwitch(kIpe);
  ASSERT_EQ(s.Start(), ZK_OK);
  ASSERT_NE(g_DiskList, nullptr);
  u32 records = 0;
  for (PART_INFO* pi = g_DiskList->FirstPi; pi; pi = pi->Next) ++records;
  EXPECT_LE(records, 1030u);
}

TEST(ZkLib, SetDiskReadOnly) {
  TempDir dir;
  std::string a = MakePrimariesImage(dir);
  SetDiskEnvironment(dir, a);
  EngineSession s;
  ASSERT_EQ(s.Start(), ZK_OK);
  ASSERT_NE(g_DiskList, nullptr);
  EXPECT_EQ(enSetDiskReadOnly(0, 1), ZK_OK);
  EXPECT_NE(g_DiskList->Flags & DI_READ_ONLY, 0u);
  EXPECT_EQ(enSetDiskReadOnly(0, 7), ZK_OK);  // changes nothing
  EXPECT_NE(g_DiskList->Flags & DI_READ_ONLY, 0u);
  EXPECT_EQ(enSetDiskReadOnly(0, 0), ZK_OK);
  EXPECT_EQ(g_DiskList->Flags & DI_READ_ONLY, 0u);
  EXPECT_EQ(enSetDiskReadOnly(5, 1), 4u);
}
