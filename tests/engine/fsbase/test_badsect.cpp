// The bad-sector list: growth, ranges, merging, sorting, and the surface test over
// a disk whose reads a callback answers and over a remote agent.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <random>
#include <set>
#include <vector>

#include "engine/core/Progress.h"
#include "engine/disk/Disk.h"
#include "engine/disk/LogIO.h"
#include "engine/disk/PI.h"
#include "engine/disk/Remote.h"
#include "engine/fsbase/BadSect.h"
#include "pi_Disk.h"

namespace {

// Checks BAD_SECT_LIST first as a plain list of sector numbers and then through TestSects, which
// reads a range and appends the sectors that fail. For a local disk the reads end in ScriptedRead,
// which logs each request and fails those that touch a sector marked bad in the fixture's script.
// For a remote disk FakeAgent records what is sent and plays back reply bytes that the test queued
// before the call. The disk callback, the poll clock and g_script are shared by the whole process,
// so they are reset after use.
std::vector<u32> Numbers(const BAD_SECT_LIST& list) {
  return std::vector<u32>(list.GetSectors(), list.GetSectors() + list.GetCount());
}

// Stops at the first failing Add and leaves the numbers before it in the list.
ZKSTATUS AddAll(BAD_SECT_LIST& list, const std::vector<u32>& v) {
  for (u32 s : v) {
    ZKSTATUS rc = list.Add(s);
    if (rc != ZK_OK) return rc;
  }
  return ZK_OK;
}

// What AddList means, step by step: append each number not yet held, then sort.
std::vector<u32> ModelAddList(std::vector<u32> mine, const std::vector<u32>& other) {
  // An empty second list returns before the sort, because AddList then leaves even an unsorted
  // list as it was.
  if (other.empty()) return mine;
  // The search also covers numbers appended a moment ago, so a number twice in other is added
  // once. Duplicates that mine held from the start stay.
  for (u32 s : other)
    if (std::find(mine.begin(), mine.end(), s) == mine.end()) mine.push_back(s);
  std::sort(mine.begin(), mine.end());
  return mine;
}

}  // namespace

TEST(BadSectList, GrowsBy512NumbersAndKeepsEveryEarlierNumber) {
  BAD_SECT_LIST list;
  EXPECT_EQ(list.GetCount(), 0u);
  EXPECT_EQ(list.GetCapacityBytes(), 0u);
  EXPECT_EQ(list.GetSectors(), nullptr);
  ASSERT_EQ(list.Add(7), ZK_OK);
  // One step is 512 numbers of 4 bytes, 2048 bytes.
  EXPECT_EQ(list.GetCapacityBytes(), 2048u);
  for (u32 i = 1; i < 512; ++i) ASSERT_EQ(list.Add(1000 + i), ZK_OK);
  EXPECT_EQ(list.GetCount(), 512u);
  EXPECT_EQ(list.GetCapacityBytes(), 2048u);
  ASSERT_EQ(list.Add(0xFFFFFFFFu), ZK_OK);   // the 513th
  EXPECT_EQ(list.GetCount(), 513u);
  EXPECT_EQ(list.GetCapacityBytes(), 4096u);
  EXPECT_EQ(list.GetAt(0), 7u);
  for (u32 i = 1; i < 512; ++i) ASSERT_EQ(list.GetAt(i), 1000 + i);
  EXPECT_EQ(list.GetAt(512), 0xFFFFFFFFu);
  // Number i lands at index i from here on. 1100 numbers need 4400 bytes, more than 4096, which
  // takes a third step to 6144.
  for (u32 i = 513; i < 1100; ++i) ASSERT_EQ(list.Add(i), ZK_OK);
  EXPECT_EQ(list.GetCapacityBytes(), 6144u);
  EXPECT_EQ(list.GetAt(0), 7u);
  EXPECT_EQ(list.GetAt(1099), 1099u);
}

TEST(BadSectList, AddRangeAndContains) {
  BAD_SECT_LIST list;
  EXPECT_FALSE(list.Contains(0));
  ASSERT_EQ(list.AddRange(10, 5), ZK_OK);
  EXPECT_EQ(Numbers(list), (std::vector<u32>{10, 11, 12, 13, 14}));
  ASSERT_EQ(list.AddRange(99, 0), ZK_OK);
  EXPECT_EQ(list.GetCount(), 5u);
  EXPECT_TRUE(list.Contains(10));
  EXPECT_TRUE(list.Contains(14));
  EXPECT_FALSE(list.Contains(15));
  EXPECT_FALSE(list.Contains(9));
  // A range past the last sector number adds what exists and says so.
  EXPECT_EQ(list.AddRange(0xFFFFFFFEu, 4), ZK_BAD_PARAMETER);
  EXPECT_EQ(Numbers(list), (std::vector<u32>{10, 11, 12, 13, 14, 0xFFFFFFFEu, 0xFFFFFFFFu}));
  // The range ends exactly on the last sector number, so it is valid. That number is already held
  // and the count still goes from 7 to 8: AddRange does not filter duplicates.
  ASSERT_EQ(list.AddRange(0xFFFFFFFFu, 1), ZK_OK);
  EXPECT_EQ(list.GetCount(), 8u);
}

TEST(BadSectList, SortIsUnsignedAndLeavesShortListsAlone) {
  BAD_SECT_LIST list;
  // Sorting has to cope with a list that has no storage yet.
  list.Sort();
  EXPECT_EQ(list.GetCount(), 0u);
  // A signed comparison would put 0x80000000 and 0xFFFFFFFF before 0. The two 5s show that sorting
  // drops nothing.
  ASSERT_EQ(AddAll(list, {0x80000000u, 5, 0xFFFFFFFFu, 0, 5, 0x7FFFFFFFu}), ZK_OK);
  list.Sort();
  EXPECT_EQ(Numbers(list), (std::vector<u32>{0, 5, 5, 0x7FFFFFFFu, 0x80000000u, 0xFFFFFFFFu}));
  BAD_SECT_LIST one;
  ASSERT_EQ(one.Add(3), ZK_OK);
  one.Sort();
  EXPECT_EQ(Numbers(one), (std::vector<u32>{3}));
}

TEST(BadSectList, AddListAddsOnlyNewNumbersAndSorts) {
  BAD_SECT_LIST list;
  EXPECT_EQ(list.AddList(nullptr), ZK_BAD_PARAMETER);
  BAD_SECT_LIST empty;
  ASSERT_EQ(AddAll(list, {50, 10, 30}), ZK_OK);
  ASSERT_EQ(list.AddList(&empty), ZK_OK);
  EXPECT_EQ(Numbers(list), (std::vector<u32>{50, 10, 30}));   // untouched, not sorted

  BAD_SECT_LIST other;
  ASSERT_EQ(AddAll(other, {30, 20, 20, 0xF0000000u, 10, 40}), ZK_OK);
  ASSERT_EQ(list.AddList(&other), ZK_OK);
  EXPECT_EQ(Numbers(list), (std::vector<u32>{10, 20, 30, 40, 50, 0xF0000000u}));
  // The merge reads the other list without sorting it or removing its duplicates.
  EXPECT_EQ(Numbers(other), (std::vector<u32>{30, 20, 20, 0xF0000000u, 10, 40}));

  BAD_SECT_LIST fresh;
  // Even with nothing to compare against at first, the second 20 must be recognised as already
  // added.
  ASSERT_EQ(fresh.AddList(&other), ZK_OK);
  EXPECT_EQ(Numbers(fresh), (std::vector<u32>{10, 20, 30, 40, 0xF0000000u}));
  // Merging a list into itself changes nothing but the order.
  BAD_SECT_LIST self;
  ASSERT_EQ(AddAll(self, {9, 1, 9}), ZK_OK);
  ASSERT_EQ(self.AddList(&self), ZK_OK);
  EXPECT_EQ(Numbers(self), (std::vector<u32>{1, 9, 9}));
}

TEST(BadSectList, AddListGrowsAtOnceByTheOthersSizePlus2048) {
  BAD_SECT_LIST list;
  for (u32 i = 0; i < 512; ++i) ASSERT_EQ(list.Add(i * 2), ZK_OK);
  ASSERT_EQ(list.GetCapacityBytes(), 2048u);
  BAD_SECT_LIST other;
  for (u32 i = 0; i < 10; ++i) ASSERT_EQ(other.Add(i * 2 + 1), ZK_OK);
  ASSERT_EQ(list.AddList(&other), ZK_OK);
  // Old size 2048, plus 10 numbers of 4 bytes, plus 2048 to spare: 4136 bytes. The growth is
  // computed from the whole other list before it is known how many numbers are new.
  EXPECT_EQ(list.GetCapacityBytes(), 2048u + 40u + 2048u);
  EXPECT_EQ(list.GetCount(), 522u);
  // Room enough already: no growth.
  BAD_SECT_LIST small;
  ASSERT_EQ(small.Add(1), ZK_OK);
  BAD_SECT_LIST two;
  ASSERT_EQ(AddAll(two, {2, 3}), ZK_OK);
  // Three numbers need 12 of the 2048 bytes.
  ASSERT_EQ(small.AddList(&two), ZK_OK);
  EXPECT_EQ(small.GetCapacityBytes(), 2048u);
}

TEST(BadSectList, AddListAgreesWithTheStepByStepModel) {
  // The fixed seed makes a failing round repeatable.
  std::mt19937 rng(20261218);
  for (int round = 0; round < 300; ++round) {
    // Small ranges force many duplicates within and between the lists, large ones leave mostly
    // distinct numbers.
    u32 range = 1 + rng() % 2000;
    std::vector<u32> a(rng() % 700), b(rng() % 700);
    for (u32& x : a) x = rng() % range;
    for (u32& x : b) x = rng() % range;
    // Rounds 0, 7, 14 and so on merge an empty list, the case in which the order must stay
    // untouched.
    if (round % 7 == 0) b.clear();
    BAD_SECT_LIST la, lb;
    ASSERT_EQ(AddAll(la, a), ZK_OK);
    ASSERT_EQ(AddAll(lb, b), ZK_OK);
    ASSERT_EQ(la.AddList(&lb), ZK_OK);
    ASSERT_EQ(Numbers(la), ModelAddList(a, b)) << "round " << round;
  }
}

TEST(BadSectList, AddListOfLongListsIsExact) {
  BAD_SECT_LIST a, b;
  std::set<u32> want;
  for (u32 i = 0; i < 300000; ++i) {
    // a gets the multiples of 3 up to 899997 in rising order, b the even numbers from 600000 down
    // to 2. They share the 100000 multiples of 6, so 500000 numbers remain. Comparing all pairs
    // would take up to 90 billion steps, so lists of this length also show whether the merge
    // scales.
    ASSERT_EQ(a.Add(i * 3), ZK_OK);
    ASSERT_EQ(b.Add(600000 - i * 2), ZK_OK);
    want.insert(i * 3);
    want.insert(600000 - i * 2);
  }
  ASSERT_EQ(a.AddList(&b), ZK_OK);
  EXPECT_EQ(Numbers(a), std::vector<u32>(want.begin(), want.end()));
}

TEST(BadSectList, DerivedListsAreFreedThroughTheBase) {
  struct OWN_LIST : BAD_SECT_LIST {
    explicit OWN_LIST(int* d) : deleted(d) {}
    ~OWN_LIST() override { ++*deleted; }
    int* deleted;
  };
  int deleted = 0;
  // The delete goes through a base pointer, so the derived destructor runs only because the base
  // declares its own virtual.
  BAD_SECT_LIST* list = new OWN_LIST(&deleted);
  ASSERT_EQ(list->AddRange(1, 1000), ZK_OK);
  delete list;
  EXPECT_EQ(deleted, 1);
}

// ---- surface test on a disk whose reads a callback answers ----

namespace {

// The reads list holds first sector and count of each request, failed ones included.
struct ScriptedDisk {
  std::set<u32> bad;            // absolute sectors that fail
  ZKSTATUS badStatus = 50;      // "Read fault"
  std::vector<std::pair<u32, u32>> reads;
};
// ScriptedRead is a plain function and gets no script among its arguments, so it finds the running
// fixture's script here.
ScriptedDisk* g_script = nullptr;

ZKSTATUS ScriptedRead(u32 sector, void* buffer, u32 count, DISK_INFO*) {
  // Logged before the outcome is decided, so the tests can count failed attempts and retries.
  g_script->reads.push_back({sector, count});
  // One bad sector fails the whole request and leaves the buffer unfilled, so the caller cannot
  // tell from the status which sector it was.
  for (u32 i = 0; i < count; ++i)
    if (g_script->bad.count(sector + i)) return g_script->badStatus;
  std::memset(buffer, 0x5A, static_cast<size_t>(count) * 512);
  return ZK_OK;
}

// Not zero, so that mixing up partition-relative and absolute sector numbers shows in the results.
constexpr u32 kStart = 10000;   // partition start on the disk

class SurfaceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    di = zktest::NewBareDisk(1u << 20);
    pi.Flags = PI_VALID;
    pi.Disk = di;
    pi.StartSect = kStart;
    // The partition covers absolute sectors 10000 to 14999.
    pi.NumSects = 5000;
    pi.Kind = PK_LINUX;
    g_script = &script;
    zkSetDiskCallback(ScriptedRead);
    ASSERT_EQ(zkLogOpen(&pi, &handle), ZK_OK);
  }
  // Goes backwards through the setup: the handle is closed while the partition, its disk and the
  // script still exist, and the disk is deleted last.
  void TearDown() override {
    EXPECT_EQ(zkLogClose(handle), ZK_OK);
    zkSetDiskCallback(nullptr);
    g_script = nullptr;
    zktest::DeleteBareDisk(di);
  }
  // Partition-relative bad sectors.
  void Bad(std::initializer_list<u32> rel) {
    for (u32 s : rel) script.bad.insert(kStart + s);
  }

  ScriptedDisk script;
  DISK_INFO* di = nullptr;
  PART_INFO pi{};
  u32 handle = 0;
};

}  // namespace

TEST_F(SurfaceTest, GoodMediaIsReadIn630SectorChunks) {
  BAD_SECT_LIST list;
  // 1300 sectors from 100 split into 630 + 630 + 40, starting at 100, 730 and 1360. The last chunk
  // is cut to what is left.
  ASSERT_EQ(list.TestSects(handle, 100, 1300, 0, 5), ZK_OK);
  EXPECT_EQ(list.GetCount(), 0u);
  std::vector<std::pair<u32, u32>> want = {
      {kStart + 100, 630}, {kStart + 730, 630}, {kStart + 1360, 40}};
  EXPECT_EQ(script.reads, want);
}

TEST_F(SurfaceTest, OnlyTheFailingChunkIsReadAgainSectorBySector) {
  // Both lie in the second chunk, 630 to 1259, so one failed chunk has to yield two bad sectors.
  Bad({700, 701});
  BAD_SECT_LIST list;
  ASSERT_EQ(list.Add(4), ZK_OK);   // the test only appends
  ASSERT_EQ(list.TestSects(handle, 0, 1300, 0, 10), ZK_OK);
  EXPECT_EQ(Numbers(list), (std::vector<u32>{4, 700, 701}));
  // 0..629 in one read, 630..1259 fails and is read again one by one, then the rest.
  ASSERT_EQ(script.reads.size(), 1u + 1u + 630u + 1u);
  EXPECT_EQ(script.reads[1], (std::pair<u32, u32>{kStart + 630, 630}));
  EXPECT_EQ(script.reads[2], (std::pair<u32, u32>{kStart + 630, 1}));
  EXPECT_EQ(script.reads.back(), (std::pair<u32, u32>{kStart + 1260, 40}));
}

TEST_F(SurfaceTest, TheLimitCountsBadSectorsDown) {
  struct Case {
    u32 limit;
    ZKSTATUS rc;
    std::vector<u32> listed;
  };
  // Each bad sector is listed first and then takes one off the limit; reaching zero ends the test.
  // With 2, sector 5 leaves 1 and sector 640 leaves 0, so 641 is not looked at. With 4, three bad
  // sectors leave 1 and the test completes. A limit of 0 acts like 1 and does not wrap round to a
  // huge number.
  const Case cases[] = {
      {0, ZK_TOO_MANY_BAD, {5}},
      {1, ZK_TOO_MANY_BAD, {5}},
      {2, ZK_TOO_MANY_BAD, {5, 640}},
      {3, ZK_TOO_MANY_BAD, {5, 640, 641}},
      {4, ZK_OK, {5, 640, 641}},
  };
  Bad({5, 640, 641});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.limit);
    BAD_SECT_LIST list;
    EXPECT_EQ(list.TestSects(handle, 0, 2000, 0, c.limit), c.rc);
    EXPECT_EQ(Numbers(list), c.listed);
  }
}

TEST_F(SurfaceTest, FatalReadStatusesEndTheTestWithoutRetries) {
  Bad({10});
  // These statuses concern the whole read rather than one sector, so they come back unchanged and
  // nothing is listed.
  for (ZKSTATUS fatal : {6u, 40u, 41u, 44u, 53u}) {
    SCOPED_TRACE(fatal);
    script.badStatus = fatal;
    script.reads.clear();
    BAD_SECT_LIST list;
    EXPECT_EQ(list.TestSects(handle, 0, 100, 0, 5), fatal);
    EXPECT_EQ(list.GetCount(), 0u);
    // A single read proves that the failed chunk was not tried again sector by sector.
    EXPECT_EQ(script.reads.size(), 1u);
  }
  // Any other failure is a bad sector.
  script.badStatus = 45;
  BAD_SECT_LIST list;
  EXPECT_EQ(list.TestSects(handle, 0, 100, 0, 5), ZK_OK);
  EXPECT_EQ(Numbers(list), (std::vector<u32>{10}));
}

// The range is checked chunk by chunk, not as a whole at the start, so good chunks before the end
// are still read. The case at 0xFFFFFF00 matters because start plus count wraps to 0x100 in 32
// bits, which would look like a sector inside the partition.
TEST_F(SurfaceTest, RangePastTheEndAndEmptyTests) {
  BAD_SECT_LIST list;
  EXPECT_EQ(list.TestSects(handle, 0, 0, 0, 0), ZK_OK);
  EXPECT_TRUE(script.reads.empty());
  // 4990..4999 exist; the chunk 4990..5009 does not fit.
  EXPECT_EQ(list.TestSects(handle, 4990, 20, 0, 5), ZK_OUT_OF_RANGE);
  EXPECT_EQ(list.GetCount(), 0u);
  EXPECT_TRUE(script.reads.empty());
  // The good first chunk is read, the one past the end ends the test.
  EXPECT_EQ(list.TestSects(handle, 4000, 1000 + 630, 0, 5), ZK_OUT_OF_RANGE);
  // Chunk 4000 to 4629 fits. The next, 4630 to 5259, passes the end at 5000 and is refused whole,
  // although 4630 to 4999 exist.
  EXPECT_EQ(script.reads.size(), 1u);
  EXPECT_EQ(list.GetCount(), 0u);
  // Sector numbers beyond 32 bits are past any partition.
  EXPECT_EQ(list.TestSects(handle, 0xFFFFFF00u, 0x200, 0, 5), ZK_OUT_OF_RANGE);
  EXPECT_EQ(list.TestSects(0xFFFFFFFFu, 0, 10, 0, 5), ZK_BAD_HANDLE);
  EXPECT_EQ(list.GetCount(), 0u);
}

namespace {
int g_events = 0;
// The answer 0 lets the work go on.
u32 CountEvents(u32, u32, u32, u32, u32) {
  ++g_events;
  return 0;
}
}  // namespace

TEST_F(SurfaceTest, OnlyTestsOfMoreThan1000SectorsReportProgress) {
  PROGRESS_MONITOR monitor;
  monitor.SetCallback(CountEvents);
  monitor.SetMaxDepth(8);
  BAD_SECT_LIST list;
  g_events = 0;
  // Exactly 1000 sectors still count as a short test; the next call, with one more, is the first
  // to report.
  ASSERT_EQ(list.TestSects(handle, 0, 1000, 0, 5), ZK_OK);
  EXPECT_EQ(g_events, 0);
  ASSERT_EQ(list.TestSects(handle, 0, 1001, 0, 5), ZK_OK);
  EXPECT_GT(g_events, 0);
  // The test has to take its progress record off again when it ends.
  EXPECT_EQ(GetProgressCount(), 0u);
}

namespace {
u32 g_pollTime = 0;
// Each call moves the time on by 10, so polling does not depend on how fast the test runs.
u32 StepClock() { return g_pollTime += 10; }
// Cancels on poll events and lets the others pass with 0. The remote cancel test uses it too.
u32 AnswerCancel(u32 event, u32, u32, u32, u32) {
  return event == ZK_PROGRESS_EVENT_POLL ? ZK_HOST_CANCEL : 0;
}
}  // namespace

TEST_F(SurfaceTest, ACancelFromTheHostEndsTheTest) {
  PROGRESS_MONITOR monitor;
  monitor.SetCallback(AnswerCancel);
  monitor.SetMaxDepth(8);
  SetProgressPollClock(StepClock);
  BAD_SECT_LIST list;
  ZKSTATUS rc = list.TestSects(handle, 0, 3000, 0, 5);
  // Taken off before the checks, so that later tests do not run on the stepped clock.
  SetProgressPollClock(nullptr);
  EXPECT_EQ(rc, ZK_CANCELED);
  // Ended after the first chunk.
  EXPECT_EQ(script.reads.size(), 1u);
}

// ---- remote agent ----

namespace {

// Stands in for the connection to an agent. Replies are one flat byte queue, so how the caller
// splits its receives does not matter. Each SendAll call becomes one entry in sent, which lets the
// tests count messages.
class FakeAgent : public REMOTE_DISK_CONNECTION {
 public:
  ZKSTATUS SendAll(const void* buffer, u32 length, u32) override {
    // A failed send is not recorded, and the status 203 must reach the caller as it is.
    if (failSend) return 203;
    const u8* p = static_cast<const u8*>(buffer);
    sent.emplace_back(p, p + length);
    return ZK_OK;
  }
  ZKSTATUS ReceiveAll(void* buffer, u32 length, u32) override {
    // Noted before the length check, so receives that fail are counted as well.
    progressSeen.push_back(GetProgressCount());
    // Too few queued bytes act as a dropped connection: 202, with nothing taken from the queue.
    if (replies.size() < length) return 202;
    u8* p = static_cast<u8*>(buffer);
    for (u32 i = 0; i < length; ++i) {
      p[i] = replies.front();
      replies.pop_front();
    }
    return ZK_OK;
  }
  void Word(u32 v) {
    // Low byte first: 0x1234 is queued as 34 12 00 00.
    for (int i = 0; i < 4; ++i) replies.push_back(static_cast<u8>(v >> (8 * i)));
  }
  void Progress(u32 percent) {
    Word(BSL_MSG_PROGRESS);
    // The length covers the whole message, header included: three words of 4 bytes.
    Word(12);
    Word(percent);
  }
  void Result(u32 status, const std::vector<u32>& sectors) {
    Word(BSL_MSG_RESULT);
    // Type, length, status and count make 16 bytes, then 4 for each sector: two sectors give 24.
    Word(16 + 4 * static_cast<u32>(sectors.size()));
    Word(status);
    Word(static_cast<u32>(sectors.size()));
    for (u32 s : sectors) Word(s);
  }

  std::deque<u8> replies;
  std::vector<std::vector<u8>> sent;
  std::vector<u32> progressSeen;
  bool failSend = false;
};

class RemoteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    di.Flags = DI_REMOTE;
    di.DiskNumber = DISK_NUMBER_REMOTE;
    di.RemoteDiskId = 0x1234;
    di.Connection = &agent;
    pi.Flags = PI_VALID;
    pi.Disk = &di;
    pi.NumSects = 100000;
    ASSERT_EQ(zkLogOpen(&pi, &handle), ZK_OK);
  }
  void TearDown() override {
    EXPECT_EQ(zkLogClose(handle), ZK_OK);
    // The agent belongs to the fixture, not to the disk, so the disk lets go of it before either
    // is destroyed.
    di.Connection = nullptr;
  }
  FakeAgent agent;
  DISK_INFO di;
  PART_INFO pi{};
  u32 handle = 0;
};

}  // namespace

TEST_F(RemoteTest, SendsTheRequestAndAddsTheAgentsSectors) {
  // A progress message ahead of the result must be read and passed over without ending the
  // exchange.
  agent.Progress(40);
  agent.Result(0, {117, 149});
  BAD_SECT_LIST list;
  ASSERT_EQ(list.Add(3), ZK_OK);
  ASSERT_EQ(list.TestSects(handle, 100, 50, 0, 3), ZK_OK);
  EXPECT_EQ(Numbers(list), (std::vector<u32>{3, 117, 149}));
  ASSERT_EQ(agent.sent.size(), 1u);
  // Type 7 and length 22, then the disk id in two bytes with no padding after it, then first
  // sector 100, count 50 and limit 3 in four bytes each: 8 + 2 + 12 = 22.
  const std::vector<u8> request = {7, 0, 0, 0,  22, 0, 0, 0,  0x34, 0x12, 100, 0,
                                   0, 0, 50, 0, 0,  0, 3, 0,  0,    0};
  EXPECT_EQ(agent.sent[0], request);
  EXPECT_TRUE(agent.replies.empty());
}

TEST_F(RemoteTest, AnEmptySuccessfulResultLeavesTheListAlone) {
  agent.Result(0, {});
  BAD_SECT_LIST list;
  ASSERT_EQ(list.AddRange(5, 2), ZK_OK);
  EXPECT_EQ(list.TestSects(handle, 0, 10, 0, 0), ZK_OK);
  EXPECT_EQ(Numbers(list), (std::vector<u32>{5, 6}));
}

TEST_F(RemoteTest, TheAgentsStatusEndsTheTestWithItsSectorsKept) {
  agent.Result(ZK_TOO_MANY_BAD, {7, 8, 9});
  BAD_SECT_LIST list;
  // A status other than ZK_OK does not discard the sectors that came with it.
  EXPECT_EQ(list.TestSects(handle, 0, 10, 0, 3), ZK_TOO_MANY_BAD);
  EXPECT_EQ(Numbers(list), (std::vector<u32>{7, 8, 9}));
}

// The agent's result is outside input: more sectors than were tested, or any outside
// the tested range, is refused and nothing of it is added.
TEST_F(RemoteTest, AResultThatCannotBeTrueAddsNothing) {
  struct Case {
    u32 first, count;
    std::vector<u32> sectors;
  };
  // In the first case each number lies in the range 100 to 101, so the count alone gives it away.
  // In the third, 120 is valid but must not be added either: all numbers are checked before the
  // first one goes into the list.
  const Case cases[] = {
      {100, 2, {100, 101, 100}},  // more than were tested
      {100, 50, {99}},            // below the range
      {100, 50, {120, 150}},      // just past its end
      {0, 10, {0xFFFFFFFF}},
  };
  for (const Case& c : cases) {
    // A refused reply may leave unread bytes, which the next case would take for its own header.
    agent.replies.clear();
    agent.Result(0, c.sectors);
    BAD_SECT_LIST list;
    EXPECT_EQ(list.TestSects(handle, c.first, c.count, 0, 3), ZK_BAD_REPLY) << c.first;
    EXPECT_EQ(list.GetCount(), 0u);
  }
  // A count far beyond the sectors tested is refused before any allocation.
  agent.replies.clear();
  agent.Word(BSL_MSG_RESULT);
  agent.Word(16);
  agent.Word(0);
  // Four bytes for each of 0x40000000 sectors is exactly 2^32, which wraps to 0 in 32 bits and
  // would then agree with the length of 16 sent above.
  agent.Word(0x40000000);
  BAD_SECT_LIST list;
  EXPECT_EQ(list.TestSects(handle, 0, 10, 0, 3), ZK_BAD_REPLY);
}

TEST_F(RemoteTest, UnexpectedRepliesAndBrokenConnections) {
  BAD_SECT_LIST list;
  // A bare header of type 5, which is not an answer to this request.
  agent.Word(5);
  agent.Word(8);
  EXPECT_EQ(list.TestSects(handle, 0, 10, 0, 3), ZK_BAD_REPLY);

  agent.replies.clear();
  agent.Word(BSL_MSG_RESULT);   // the header alone, then the line drops
  agent.Word(16);
  EXPECT_EQ(list.TestSects(handle, 0, 10, 0, 3), 202u);

  agent.replies.clear();
  agent.Word(BSL_MSG_RESULT);
  agent.Word(16);
  agent.Word(0);
  agent.Word(2);
  // The number that did arrive must not be added, since the result is incomplete.
  agent.Word(1);   // one of the two promised numbers
  EXPECT_EQ(list.TestSects(handle, 0, 10, 0, 3), 202u);

  agent.replies.clear();
  agent.failSend = true;
  // A good result is waiting, but after a failed send it must not be read.
  agent.Result(0, {1});
  EXPECT_EQ(list.TestSects(handle, 0, 10, 0, 3), 203u);
  // The same list went through all the broken exchanges above, so this covers each of them.
  EXPECT_EQ(list.GetCount(), 0u);

  // A remote disk without a connection cannot be asked.
  di.Connection = nullptr;
  EXPECT_NE(list.TestSects(handle, 0, 10, 0, 3), ZK_OK);
  di.Connection = &agent;
}

TEST_F(RemoteTest, ProgressRecordOnlyAbove1000Sectors) {
  agent.Result(0, {});
  BAD_SECT_LIST list;
  // Counts are compared with this start value, so records opened elsewhere do not matter.
  u32 before = GetProgressCount();
  ASSERT_EQ(list.TestSects(handle, 0, 1000, 0, 3), ZK_OK);
  // Without this check the loop below would pass on an empty list.
  ASSERT_FALSE(agent.progressSeen.empty());
  for (u32 n : agent.progressSeen) EXPECT_EQ(n, before);
  agent.progressSeen.clear();
  agent.Result(0, {});
  ASSERT_EQ(list.TestSects(handle, 0, 1001, 0, 3), ZK_OK);
  ASSERT_FALSE(agent.progressSeen.empty());
  // One record is open during each receive, and it is gone again after the call.
  for (u32 n : agent.progressSeen) EXPECT_EQ(n, before + 1);
  EXPECT_EQ(GetProgressCount(), before);
}

TEST_F(RemoteTest, ACancelledProgressAnswerSendsTheCancelMessage) {
  PROGRESS_MONITOR monitor;
  monitor.SetCallback(AnswerCancel);
  monitor.SetMaxDepth(8);
  SetProgressPollClock(StepClock);
  // The progress message gives the caller the moment to poll the host, which answers with a
  // cancel.
  agent.Progress(10);
  // Sending the cancel does not end the exchange: the agent's closing result is still awaited, and
  // its status is what the test returns.
  agent.Result(ZK_CANCELED, {});
  BAD_SECT_LIST list;
  ZKSTATUS rc = list.TestSects(handle, 0, 5000, 0, 3);
  SetProgressPollClock(nullptr);
  EXPECT_EQ(rc, ZK_CANCELED);
  ASSERT_EQ(agent.sent.size(), 2u);
  // The cancel is a header alone, type 10 and length 8, sent after the request as the second
  // message.
  EXPECT_EQ(agent.sent[1], (std::vector<u8>{10, 0, 0, 0, 8, 0, 0, 0}));
}
