// Logical I/O handles over sfdisk images through a started engine: bounds, where
// sectors land (checked with dd), spanned sets, the remap overlay, the write test
// with and without IRE, and the logical volume lock within one process and across
// two.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "engine/core/Engine.h"
#include "engine/core/Switches.h"
#include "engine/disk/Disk.h"
#include "engine/disk/LogIO.h"
#include "engine/disk/RebootMgr.h"
#include "engine/disk/PI.h"
#include "platform/Threads.h"
#include "support/TestSupport.h"
#include "support/disk_Engine.h"

using namespace zktest;

namespace {

// Partition 1: 100 sectors at 2048; partition 2: 2048 sectors at 4096.
constexpr u32 kP1 = 2048;
constexpr u32 kP1Sects = 100;
constexpr u32 kP2 = 4096;

std::string MakeSmallImage(const TempDir& dir, const std::string& name) {
  std::string image = dir.File(name);
  if (!MakeImage(image, 4u << 20, "label: dos\n2048,100,83\n4096,2048,83\n")) return "";
  if (!MarkPreferenceSector(image)) return "";
  // Bytes that differ in every sector, so a sector in the wrong place shows.
  RunOk("python3 -c \"import sys; f=open(sys.argv[1],'r+b'); f.seek(2048*512); "
        "f.write(bytes((i*29+(i>>9)*3)&255 for i in range(4096*512)))\" " + Quote(image));
  return image;
}

PART_INFO* FindPi(DISK_INFO* di, u32 start) {
  for (; di; di = di->Next)
    for (PART_INFO* pi = di->FirstPi; pi; pi = pi->Next)
      if (pi->StartSect == start && pi->Kind != PK_FREE && pi->Kind != PK_EPBR) return pi;
  return nullptr;
}

std::vector<u8> Pattern(u32 seed, u32 count) {
  std::vector<u8> b(static_cast<size_t>(count) * 512);
  for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<u8>(seed * 101 + i * 7 + (i >> 9));
  return b;
}

std::string AsString(const std::vector<u8>& v) { return std::string(v.begin(), v.end()); }

std::string SelfPath() {
  char buf[4096];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return "";
  buf[n] = '\0';
  return buf;
}

// Runs this test binary's helper mode in a child process: it starts its own engine
// over the same ZK_DISKS, locks the partition at `start` and exits with the lock's
// status; "hold" leaves without unlocking.
int RunChild(const std::string& action, u32 start) {
  RunResult r = Run("ZK_LOGIO_CHILD=" + action + ":" + std::to_string(start) + " " +
                    Quote(SelfPath()) + " --gtest_filter=LogIOChild.Helper >/dev/null 2>&1; echo $?");
  return std::atoi(r.output.c_str());
}

struct Session {
  TempDir dir;
  std::string image;
  EngineSession* engine = nullptr;
  PART_INFO* p1 = nullptr;
  PART_INFO* p2 = nullptr;

  bool Start(const std::string& faults = "", bool ire = false) {
    image = MakeSmallImage(dir, "disk.img");
    if (image.empty()) return false;
    SetDiskEnvironment(dir, image, faults);
    engine = new EngineSession();
    if (engine->created() != ZK_OK) return false;
    if (ire) engine->SetSwitch(SW_IRE);
    if (engine->Start() != ZK_OK) return false;
    p1 = FindPi(g_DiskList, kP1);
    p2 = FindPi(g_DiskList, kP2);
    return p1 && p2 && p1->NumSects == kP1Sects;
  }
  ~Session() { delete engine; }
};

}  // namespace

// Helper mode of the two-process lock test; does nothing in an ordinary run.
TEST(LogIOChild, Helper) {
  const char* mode = std::getenv("ZK_LOGIO_CHILD");
  if (!mode) GTEST_SKIP() << "runs only as the child of LogIOLock.TwoProcesses";
  std::string m = mode;
  std::string action = m.substr(0, m.find(':'));
  u32 start = static_cast<u32>(std::strtoul(m.c_str() + m.find(':') + 1, nullptr, 10));
  int rc = 250;
  {
    EngineSession s;
    if (s.Start() == ZK_OK) {
      PART_INFO* pi = FindPi(g_DiskList, start);
      u32 h = 0;
      if (pi && zkLogOpen(pi, &h) == ZK_OK) {
        rc = static_cast<int>(zkLogLock(h));
        if (action == "hold") std::_Exit(rc);  // leaves with the lock held
        if (rc == ZK_OK) rc = static_cast<int>(zkLogUnlock(h, 0));
        const ZKSTATUS closed = zkLogClose(h);
        if (rc == ZK_OK) rc = static_cast<int>(closed);
      } else {
        rc = 251;
      }
    }
  }
  std::_Exit(rc);
}

TEST(LogIOHandles, TableOfSixteen) {
  Session s;
  ASSERT_TRUE(s.Start());
  EXPECT_EQ(zkLogOpen(nullptr, nullptr), 4u);
  u32 saved = s.p1->Flags;
  s.p1->Flags &= ~PI_VALID;
  u32 h = 99;
  EXPECT_EQ(zkLogOpen(s.p1, &h), 4u);
  s.p1->Flags = saved;

  std::vector<u32> handles;
  for (int i = 0; i < 16; ++i) {
    ASSERT_EQ(zkLogOpen(i % 2 ? s.p1 : s.p2, &h), ZK_OK) << i;
    EXPECT_LT(h, 16u);
    handles.push_back(h);
  }
  EXPECT_EQ(zkLogOpen(s.p1, &h), 21u);  // a 17th
  EXPECT_EQ(zkLogIsOpen(handles[3]), ZK_OK);
  EXPECT_EQ(zkLogIsOpen(16), 4u);
  u32 found = 99;
  ASSERT_EQ(zkLogFindHandle(s.p2, &found), ZK_OK);
  EXPECT_EQ(found, handles[0]);
  PART_INFO* got = nullptr;
  ASSERT_EQ(zkLogGetPartInfo(handles[1], &got), ZK_OK);
  EXPECT_EQ(got, s.p1);
  EXPECT_EQ(zkLogGetPartInfo(16, &got), 21u);
  EXPECT_EQ(zkLogSetPartInfo(16, s.p1), 21u);

  for (u32 x : handles) EXPECT_EQ(zkLogClose(x), ZK_OK);
  EXPECT_EQ(zkLogClose(handles[0]), 4u);  // already closed
  EXPECT_EQ(zkLogClose(16), 4u);
  EXPECT_EQ(zkLogIsOpen(handles[0]), 4u);
  EXPECT_EQ(zkLogFindHandle(s.p1, &found), 21u);
  u8 b[512];
  EXPECT_EQ(zkLogRead(handles[0], 0, b, 1), 21u);
  EXPECT_EQ(zkLogWrite(handles[0], 0, b, 1), 21u);
  EXPECT_EQ(zkLogRead(16, 0, b, 1), 21u);
}

// Requests that pass the end of a 100-sector partition, also where a 32-bit sum of
// sector and count would wrap, give 56 and move no byte either way.
TEST(LogIOBounds, OutOfRangeTransfersNothing) {
  Session s;
  ASSERT_TRUE(s.Start());
  u32 h = 0;
  ASSERT_EQ(zkLogOpen(s.p1, &h), ZK_OK);
  std::string before = Sha256(s.image);
  struct Case {
    u32 sector, count;
    ZKSTATUS want;
  } cases[] = {
      {90, 20, 56},          {100, 1, 56},          {99, 2, 56},
      {0xFFFFFFF0u, 0x20, 56}, {1, 0xFFFFFFFFu, 56}, {0x80000000u, 0x80000000u, 56},
      {0, 100, ZK_OK},       {99, 1, ZK_OK},        {50, 0, ZK_OK},
  };
  std::vector<u8> buf(128 * 512);
  for (const Case& c : cases) {
    std::memset(buf.data(), 0xCC, buf.size());
    EXPECT_EQ(zkLogRead(h, c.sector, buf.data(), c.count), c.want) << c.sector << "+" << c.count;
    if (c.want != ZK_OK || c.count == 0) {
      for (size_t i = 0; i < buf.size(); ++i) ASSERT_EQ(buf[i], 0xCC) << c.sector << " byte " << i;
    } else {
      std::string file = ReadSectors(s.image, kP1 + c.sector, c.count);
      EXPECT_EQ(std::string(buf.begin(), buf.begin() + c.count * 512), file) << c.sector;
    }
    if (c.want != ZK_OK) {
      std::vector<u8> data = Pattern(c.sector, 32);
      EXPECT_EQ(zkLogWrite(h, c.sector, data.data(), c.count), c.want) << c.sector;
    }
  }
  EXPECT_EQ(Sha256(s.image), before);
  EXPECT_EQ(zkLogClose(h), ZK_OK);
}

// A write to partition sector k lands at the partition's start + k and nowhere
// else; a read of k gives what dd put there.
TEST(LogIOBounds, SectorsLandAtStartPlusK) {
  Session s;
  ASSERT_TRUE(s.Start());
  u32 h1 = 0, h2 = 0;
  ASSERT_EQ(zkLogOpen(s.p1, &h1), ZK_OK);
  ASSERT_EQ(zkLogOpen(s.p2, &h2), ZK_OK);
  struct Case {
    u32 handle, start, k, count;
  } cases[] = {{h1, kP1, 0, 1}, {h1, kP1, 57, 3}, {h1, kP1, 99, 1}, {h2, kP2, 0, 8}, {h2, kP2, 2047, 1}};
  for (const Case& c : cases) {
    std::string left = ReadSectors(s.image, c.start + c.k - (c.k ? 1 : 0), 1);
    std::string right = ReadSectors(s.image, c.start + c.k + c.count, 1);
    std::vector<u8> data = Pattern(c.start + c.k, c.count);
    ASSERT_EQ(zkLogWrite(c.handle, c.k, data.data(), c.count), ZK_OK);
    EXPECT_EQ(ReadSectors(s.image, c.start + c.k, c.count), AsString(data)) << c.k;
    if (c.k) {
      EXPECT_EQ(ReadSectors(s.image, c.start + c.k - 1, 1), left);
    }
    EXPECT_EQ(ReadSectors(s.image, c.start + c.k + c.count, 1), right);

    std::vector<u8> other = Pattern(c.start + c.k + 1000, c.count);
    ASSERT_TRUE(WriteSectors(s.image, c.start + c.k, AsString(other)));
    std::vector<u8> back(other.size());
    ASSERT_EQ(zkLogRead(c.handle, c.k, back.data(), c.count), ZK_OK);
    EXPECT_EQ(back, other) << c.k;
  }
  EXPECT_EQ(zkLogClose(h1), ZK_OK);
  EXPECT_EQ(zkLogClose(h2), ZK_OK);
}

// Two partitions on two disks made one spanned set: a transfer across the member
// boundary is split and each part goes to its own disk.
TEST(LogIOSpanned, SplitAtTheMemberBoundary) {
  TempDir dir;
  std::string a = MakeSmallImage(dir, "a.img"), b = MakeSmallImage(dir, "b.img");
  ASSERT_FALSE(a.empty());
  ASSERT_FALSE(b.empty());
  SetDiskEnvironment(dir, a + ":" + b);
  EngineSession engine;
  ASSERT_EQ(engine.Start(), ZK_OK);
  ASSERT_NE(g_DiskList, nullptr);
  ASSERT_NE(g_DiskList->Next, nullptr);
  PART_INFO* m0 = FindPi(g_DiskList, kP1);
  PART_INFO* m1 = FindPi(g_DiskList->Next, kP1);
  ASSERT_TRUE(m0 && m1 && m0 != m1);
  m0->MemberFlags |= PIM_SET_MEMBER;
  m1->MemberFlags |= PIM_SET_MEMBER;
  m0->FirstMember = m1->FirstMember = m0;
  m0->NextMember = m1;
  m1->NextMember = nullptr;
  m0->MemberOffset = 0;
  m1->MemberOffset = kP1Sects;
  m1->MemberIndex = 1;

  u32 h = 0;
  ASSERT_EQ(zkLogOpen(m1, &h), ZK_OK);  // the second member opens the first
  PART_INFO* got = nullptr;
  ASSERT_EQ(zkLogGetPartInfo(h, &got), ZK_OK);
  EXPECT_EQ(got, m0);

  std::vector<u8> data = Pattern(5, 10);
  ASSERT_EQ(zkLogWrite(h, 95, data.data(), 10), ZK_OK);
  EXPECT_EQ(ReadSectors(a, kP1 + 95, 5), AsString(data).substr(0, 5 * 512));
  EXPECT_EQ(ReadSectors(b, kP1, 5), AsString(data).substr(5 * 512));
  std::vector<u8> back(10 * 512);
  ASSERT_EQ(zkLogRead(h, 95, back.data(), 10), ZK_OK);
  EXPECT_EQ(back, data);

  EXPECT_EQ(zkLogRead(h, 2 * kP1Sects, back.data(), 1), 1448u);  // past the last member
  PART_INFO* member = nullptr;
  u32 offset = 0, run = 0;
  EXPECT_EQ(FindSpannedMember(m1, 0, 1, &member, &offset, &run), 1456u);
  ASSERT_EQ(FindSpannedMember(m0, 130, 100, &member, &offset, &run), ZK_OK);
  EXPECT_EQ(member, m1);
  EXPECT_EQ(offset, 30u);
  EXPECT_EQ(run, 70u);

  // The lock covers every member.
  ASSERT_EQ(zkLogLock(h), ZK_OK);
  EXPECT_TRUE(m0->Flags & PI_LOG_LOCKED);
  EXPECT_TRUE(m1->Flags & PI_LOG_LOCKED);
  ASSERT_EQ(zkLogUnlock(h, 0), ZK_OK);
  EXPECT_FALSE(m1->Flags & PI_LOG_LOCKED);
  EXPECT_EQ(zkLogClose(h), ZK_OK);

  for (PART_INFO* m : {m0, m1}) {
    m->MemberFlags &= ~PIM_SET_MEMBER;
    m->FirstMember = m->NextMember = nullptr;
    m->MemberOffset = 0;
    m->MemberIndex = 0;
  }
}

// The overlay sends source extents to target extents and passes everything else.
TEST(LogIORemap, SourceExtentsGoToTargets) {
  Session s;
  ASSERT_TRUE(s.Start());
  u32 h = 0;
  ASSERT_EQ(zkLogOpen(s.p2, &h), ZK_OK);
  // Unit 4: sectors 40-47 and 60-63 map to 200-207 and 300-303.
  LOG_REMAP_EXTENT src2{15, 1, nullptr}, src1{10, 2, &src2};
  LOG_REMAP_EXTENT dst2{75, 1, nullptr}, dst1{50, 2, &dst2};
  zkLogSetRemap(&src1, &dst1, 4);
  std::vector<u8> got(40 * 512);
  ASSERT_EQ(zkLogRead(h, 30, got.data(), 40), ZK_OK);  // 30-69
  std::string want = ReadSectors(s.image, kP2 + 30, 10) + ReadSectors(s.image, kP2 + 200, 8) +
                     ReadSectors(s.image, kP2 + 48, 12) + ReadSectors(s.image, kP2 + 300, 4) +
                     ReadSectors(s.image, kP2 + 64, 6);
  EXPECT_EQ(AsString(got), want);
  std::vector<u8> data = Pattern(77, 2);
  ASSERT_EQ(zkLogWrite(h, 61, data.data(), 2), ZK_OK);
  EXPECT_EQ(ReadSectors(s.image, kP2 + 301, 2), AsString(data));
  zkLogClearRemap();
  ASSERT_EQ(zkLogRead(h, 30, got.data(), 40), ZK_OK);
  EXPECT_EQ(AsString(got), ReadSectors(s.image, kP2 + 30, 40));
  EXPECT_EQ(zkLogClose(h), ZK_OK);
}

TEST(LogIOLock, LockUnlockAndCounted) {
  Session s;
  ASSERT_TRUE(s.Start());
  EXPECT_EQ(IsLockable(s.p1), 1u);
  u32 h = 0;
  ASSERT_EQ(zkLogOpen(s.p1, &h), ZK_OK);
  EXPECT_EQ(zkLogLock(16), 21u);
  EXPECT_EQ(zkLogUnlock(16, 0), 21u);
  EXPECT_EQ(zkLogUnlock(h, 0), 30u);
  ASSERT_EQ(zkLogLock(h), ZK_OK);
  EXPECT_TRUE(s.p1->Flags & PI_LOG_LOCKED);
  EXPECT_EQ(zkLogLock(h), 29u);
  u32 h2 = 0;
  ASSERT_EQ(zkLogOpen(s.p1, &h2), ZK_OK);
  EXPECT_EQ(zkLogLock(h2), 29u);  // another handle on the same record
  EXPECT_EQ(zkLogUnlockCounted(h), 30u);  // not taken through the counted call
  ASSERT_EQ(zkLogUnlock(h2, 0), ZK_OK);
  EXPECT_FALSE(s.p1->Flags & PI_LOG_LOCKED);
  EXPECT_EQ(zkLogUnlock(h, 0), 30u);

  ASSERT_EQ(zkLogLockCounted(h), ZK_OK);
  EXPECT_EQ(s.p1->LockBits & 1u, 1u);
  EXPECT_TRUE(s.p1->Flags & PI_LOG_LOCKED);
  ASSERT_EQ(zkLogUnlockCounted(h), ZK_OK);
  EXPECT_EQ(s.p1->LockBits & 1u, 0u);
  EXPECT_FALSE(s.p1->Flags & PI_LOG_LOCKED);
  EXPECT_EQ(zkLogUnlockCounted(h), 30u);

  // A quarantined record is only ever log-locked.
  s.p1->Flags |= PI_QUARANTINED;
  ASSERT_EQ(zkLogLock(h), ZK_OK);
  ASSERT_EQ(zkLogUnlock(h, LOG_UNLOCK_QUARANTINE), ZK_OK);
  EXPECT_FALSE(s.p1->Flags & PI_LOG_LOCKED);
  s.p1->Flags &= ~PI_QUARANTINED;

  // Quarantining a partition with a drive letter records it as unsafe until the
  // restart; a second unlock finds nothing locked.
  ASSERT_NE(g_RebootManager, nullptr);
  g_RebootManager->Clear();
  const auto letter = s.p1->DriveLetter;
  s.p1->DriveLetter = 'Q';
  ASSERT_EQ(zkLogLock(h), ZK_OK);
  ASSERT_EQ(zkLogUnlock(h, LOG_UNLOCK_QUARANTINE), ZK_OK);
  EXPECT_TRUE(s.p1->Flags & PI_QUARANTINED);
  EXPECT_FALSE(s.p1->Flags & PI_LOG_LOCKED);
  const REBOOT_ENTRY* e = g_RebootManager->FirstEntry();
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->Events & RB_UNSAFE, RB_UNSAFE);
  EXPECT_EQ(e->Disk, s.p1->Disk->DiskNumber);
  EXPECT_EQ(e->Start, s.p1->StartSect);
  EXPECT_EQ(zkLogUnlock(h, LOG_UNLOCK_QUARANTINE), 30u);
  g_RebootManager->Clear();
  s.p1->Flags &= ~PI_QUARANTINED;
  s.p1->DriveLetter = letter;
  EXPECT_EQ(zkLogClose(h2), ZK_OK);
  EXPECT_EQ(zkLogClose(h), ZK_OK);
}

// The second of two processes is refused with 27 while the first holds the lock;
// the lock goes at unlock, at the last close and when its process ends.
TEST(LogIOLock, TwoProcesses) {
  Session s;
  ASSERT_TRUE(s.Start());
  ASSERT_FALSE(SelfPath().empty());
  std::string before = Sha256(s.image);
  u32 h = 0;
  ASSERT_EQ(zkLogOpen(s.p1, &h), ZK_OK);
  ASSERT_EQ(zkLogLock(h), ZK_OK);
  EXPECT_EQ(RunChild("lock", kP1), 27);
  EXPECT_EQ(RunChild("lock", kP2), 0);  // another partition of the same disk
  ASSERT_EQ(zkLogUnlock(h, 0), ZK_OK);
  EXPECT_EQ(RunChild("lock", kP1), 0);

  ASSERT_EQ(zkLogLock(h), ZK_OK);
  EXPECT_EQ(RunChild("lock", kP1), 27);
  ASSERT_EQ(zkLogClose(h), ZK_OK);  // the last handle takes the lock with it
  EXPECT_FALSE(s.p1->Flags & PI_LOG_LOCKED);
  EXPECT_EQ(RunChild("lock", kP1), 0);

  // A child that ends while holding the lock leaves nothing behind.
  EXPECT_EQ(RunChild("hold", kP1), 0);
  ASSERT_EQ(zkLogOpen(s.p1, &h), ZK_OK);
  EXPECT_EQ(zkLogLock(h), ZK_OK);
  EXPECT_EQ(zkLogUnlock(h, 0), ZK_OK);
  EXPECT_EQ(zkLogClose(h), ZK_OK);
  EXPECT_EQ(Sha256(s.image), before);  // locking writes nothing
}

// A hold keeps the lock against another process for its life and gives it back at
// the end; over a lock already taken in this process it holds nothing and leaves
// that lock as it found it.
TEST(LogIOLock, HoldForTheLengthOfAnOperation) {
  Session s;
  ASSERT_TRUE(s.Start());
  {
    LOG_LOCK_HOLD hold(s.p1);
    EXPECT_TRUE(hold.Held());
    EXPECT_TRUE(s.p1->Flags & PI_LOG_LOCKED);
    EXPECT_EQ(RunChild("lock", kP1), 27);
    u32 h = 0;
    ASSERT_EQ(zkLogOpen(s.p1, &h), ZK_OK);
    EXPECT_EQ(zkLogLock(h), 29u);  // what each file's own lock finds
    EXPECT_EQ(zkLogClose(h), ZK_OK);                 // and its close keeps the hold's lock
    EXPECT_EQ(RunChild("lock", kP1), 27);
  }
  EXPECT_FALSE(s.p1->Flags & PI_LOG_LOCKED);
  EXPECT_EQ(RunChild("lock", kP1), 0);

  u32 h = 0;
  ASSERT_EQ(zkLogOpen(s.p1, &h), ZK_OK);
  ASSERT_EQ(zkLogLock(h), ZK_OK);
  {
    LOG_LOCK_HOLD hold(s.p1);
    EXPECT_FALSE(hold.Held());
  }
  EXPECT_TRUE(s.p1->Flags & PI_LOG_LOCKED);
  EXPECT_EQ(RunChild("lock", kP1), 27);
  EXPECT_EQ(zkLogUnlock(h, 0), ZK_OK);
  EXPECT_EQ(zkLogClose(h), ZK_OK);

  LOG_LOCK_HOLD none(nullptr);
  EXPECT_FALSE(none.Held());
}

// An engine restart in the same process rebuilds the records; a lock held on the
// old record must not keep the new one from being locked.
TEST(LogIOLock, RestartReleasesHostLocks) {
  Session s;
  ASSERT_TRUE(s.Start());
  u32 h = 0;
  ASSERT_EQ(zkLogOpen(s.p1, &h), ZK_OK);
  ASSERT_EQ(zkLogLock(h), ZK_OK);
  ASSERT_EQ(enRestartEngine(), ZK_OK);
  PART_INFO* pi = FindPi(g_DiskList, kP1);
  ASSERT_NE(pi, nullptr);
  ASSERT_EQ(zkLogOpen(pi, &h), ZK_OK);
  EXPECT_EQ(zkLogLock(h), ZK_OK);
  EXPECT_EQ(zkLogUnlock(h, 0), ZK_OK);
  EXPECT_EQ(zkLogClose(h), ZK_OK);
}

TEST(LogIOWriteTest, RewritesWhatItReadsAndChangesNothing) {
  Session s;
  ASSERT_TRUE(s.Start());
  std::string before = Sha256(s.image);
  u32 h = 0;
  ASSERT_EQ(zkLogOpen(s.p1, &h), ZK_OK);
  s.p1->MemberFlags &= ~PIM_WRITE_TESTED;
  ASSERT_EQ(zkLogWriteTest(h), ZK_OK);
  EXPECT_TRUE(s.p1->MemberFlags & PIM_WRITE_TESTED);
  EXPECT_EQ(Sha256(s.image), before);
  EXPECT_EQ(zkLogClose(h), ZK_OK);
}

// With IRE set, a sector that cannot be read fails the write test with its read
// status and is never written back as zeros, while ordinary reads still get the
// override.
TEST(LogIOWriteTest, UnreadableSectorIsNeverOverwrittenUnderIre) {
  struct Case {
    u32 bad;            // unreadable disk sector
    bool logical;       // through the partition's first sector, else the MBR
  } cases[] = {{kP1, true}, {0, false}};
  for (const Case& c : cases) {
    Session s;
    // The MBR fault applies only after start-up has read the tables.
    ASSERT_TRUE(s.Start(c.logical ? "read@0:" + std::to_string(c.bad) : "", true));
    ASSERT_TRUE(SwIsSet(SW_IRE));
    if (!c.logical) {
      SetDiskEnvironment(s.dir, s.image, "read@0:0");  // faults are read per transfer
    }
    std::string sector = ReadSectors(s.image, c.bad, 1);
    u32 h = 0;
    ASSERT_EQ(zkLogOpen(s.p1, &h), ZK_OK);

    std::vector<u8> b(512, 0xCC);
    EXPECT_EQ(phyRead(s.p1->Disk, c.bad, b.data(), 1), ZK_OK);  // the override itself
    EXPECT_EQ(b, std::vector<u8>(512, 0));
    EXPECT_EQ(phyReadNoOverride(s.p1->Disk, c.bad, b.data(), 1), 50u);
    EXPECT_TRUE(SwIsSet(SW_IRE));  // still set afterwards

    s.p1->MemberFlags &= ~PIM_WRITE_TESTED;
    EXPECT_EQ(zkLogWriteTest(h), 50u) << c.bad;
    EXPECT_FALSE(s.p1->MemberFlags & PIM_WRITE_TESTED);
    EXPECT_EQ(ReadSectors(s.image, c.bad, 1), sector) << c.bad;
    if (c.logical) {
      EXPECT_EQ(zkLogReadNoOverride(h, 0, b.data(), 1), 50u);
      EXPECT_EQ(zkLogRead(h, 0, b.data(), 1), ZK_OK);
    }
    EXPECT_EQ(zkLogClose(h), ZK_OK);
  }
}

namespace {
u32 EndsAtOnce(void*) { return 7; }
}  // namespace

// The lock workers signal their in-process start event and end with the volume
// control's result; the main thread's wait hands back the worker's exit code.
TEST(LogIOWorkers, StartEventAndExitCode) {
  Session s;
  ASSERT_TRUE(s.Start());
  HANDLE t = CreateThread(nullptr, 0, EndsAtOnce, nullptr, 0, nullptr);
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(WaitForLockThread(t), 7u);
  CloseHandle(t);

  // Without the start event the worker cannot report and fails.
  t = CreateThread(nullptr, 0, ThreadedUnlock, nullptr, 0, nullptr);
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(WaitForLockThread(t), 0u);
  CloseHandle(t);

  HANDLE event = CreateEventA(nullptr, FALSE, FALSE, "zk_threaded_unlock_init_done");
  ASSERT_NE(event, nullptr);
  HANDLE disk = s.p1->Disk->hDisk;
  t = CreateThread(nullptr, 0, ThreadedUnlock, disk, 0, nullptr);
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(WaitForSingleObject(event, 5000), WAIT_OBJECT_0);
  // A whole-disk handle is no volume: the control fails and the exit code says so.
  EXPECT_EQ(WaitForLockThread(t), 0u);
  CloseHandle(t);
  CloseHandle(event);
}
