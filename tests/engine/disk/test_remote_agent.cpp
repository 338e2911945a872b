// Remote disks over loopback against the test agent: set-up, partitions, file
// transfers, surface tests and every hostile answer of the agent.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "engine/core/Engine.h"
#include "engine/core/NetSocket.h"
#include "engine/core/Progress.h"
#include "engine/disk/Disk.h"
#include "engine/disk/LogIO.h"
#include "engine/disk/PI.h"
#include "engine/disk/Remote.h"
#include "engine/fileaccess/FileAccess.h"
#include "engine/fsbase/BadSect.h"
#include "platform/Platform.h"
#include "support/TestSupport.h"
#include "support/disk_Engine.h"
#include "support/remote_Agent.h"

using namespace zktest;

namespace {

// The sfdisk scripts in MakeImages spell out the same start and sizes as text, so a change here
// has to be made there too.
constexpr u64 kStart = 2048;
constexpr u64 kFat16Sects = 30000;
// With one sector per cluster this leaves more than the 65525 clusters that FAT32 needs; the 30000
// sectors above stay within the range of FAT16.
constexpr u64 kFat32Sects = 70000;

struct Images {
  std::string fat16, fat32;
};

// A FAT16 and a FAT32 disk, filled with mtools.
Images MakeImages(const TempDir& dir) {
  // The space in the second name also tests that paths are quoted in the shell commands.
  Images im{dir.File("sixteen.img"), dir.File("thirty two.img")};
  // The image ends exactly where the partition does: (2048 + 30000) * 512 bytes.
  EXPECT_TRUE(MakeImage(im.fat16, (kStart + kFat16Sects) * 512, "label: dos\n2048,30000,6\n"));
  EXPECT_TRUE(MkfsFat(im.fat16, kStart, kFat16Sects, "-F 16 -s 1 -n SIXTEEN"));
  EXPECT_TRUE(MakeImage(im.fat32, (kStart + kFat32Sects) * 512, "label: dos\n2048,70000,c\n"));
  EXPECT_TRUE(MkfsFat(im.fat32, kStart, kFat32Sects, "-F 32 -s 1 -n THIRTYTWO"));
  EXPECT_TRUE(MarkPreferenceSector(im.fat16));
  EXPECT_TRUE(MarkPreferenceSector(im.fat32));
  std::string data;
  // The product wraps at 32 bits, and the byte comes from bits 13 to 20. The pattern repeats only
  // after 2^21 bytes, more than the file holds, so a sector read from the wrong place shows up.
  for (u32 i = 0; i < 300000; ++i) data.push_back(static_cast<char>((i * 2654435761u) >> 13));
  EXPECT_TRUE(WriteFile(dir.File("data.bin"), data));
  EXPECT_TRUE(McopyIn(im.fat16, kStart, dir.File("data.bin"), "/DATA.BIN"));
  EXPECT_TRUE(McopyIn(im.fat32, kStart, dir.File("data.bin"), "/Some Data.bin"));
  return im;
}

// Keeps the order of g_DiskList, and the tests rely on it to match disks with the images given to
// the agent.
std::vector<DISK_INFO*> RemoteDisks() {
  std::vector<DISK_INFO*> out;
  for (DISK_INFO* di = g_DiskList; di; di = di->Next)
    if (di->Flags & DI_REMOTE) out.push_back(di);
  return out;
}

PART_INFO* PartAt(DISK_INFO* di, u64 start) {
  for (PART_INFO* p = di->FirstPi; p; p = p->Next)
    if (p->StartSect == start && p->Kind != PK_FREE) return p;
  return nullptr;
}

// Probes the file system inside the image at byte 2048 * 512 = 1048576, so no loop device is
// needed. Trailing blanks and the newline are cut off before the comparison.
std::string Blkid(const std::string& image, const std::string& tag) {
  RunResult r = Run("blkid -p -o value -s " + tag + " -O " + std::to_string(kStart * 512) + " " +
                    Quote(image) + " 2>/dev/null");
  std::string v = r.output;
  while (!v.empty() && (v.back() == '\n' || v.back() == ' ')) v.pop_back();
  return v;
}

// Zero is a status the callback can deliver, so 0xFFFFFFFF stands for "not called yet". SetUp
// restores it because the tests share the variable.
ZKSTATUS closedWith = 0xFFFFFFFF;
void OnAgentClose(ZKSTATUS status) { closedWith = status; }

// Engine without local disks; remote disks added by each test.
class RemoteAgentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The empty disk list has to be in place before the engine starts, so that the disks found
    // later are the agent's.
    SetDiskEnvironment(dir, "");
    ASSERT_EQ(session.Start(), 0u);
    g_RemoteTimeout = 30000;
    closedWith = 0xFFFFFFFF;
  }
  void TearDown() override {
    // The agent is a local of the test body and is gone by now, so clearing must also succeed with
    // the other end closed. The session member is destroyed after this, so the engine is still
    // running.
    EXPECT_EQ(ClearRemoteDisks(), 0u);
    EXPECT_TRUE(RemoteDisks().empty());
    EXPECT_EQ(NetSocketCount(), 0u);
    // Some tests shorten this global; it is put back for tests that do not use the fixture.
    g_RemoteTimeout = 30000;
  }
  TempDir dir;
  EngineSession session;
};

TEST_F(RemoteAgentTest, TheAgentsDisksShowWhatSfdiskAndBlkidSee) {
  Images im = MakeImages(dir);
  RemoteAgent agent({im.fat16, im.fat32});
  ASSERT_TRUE(agent.ok());
  ASSERT_EQ(InitRemoteDisk(agent.address().c_str(), OnAgentClose, nullptr), 0u);
  std::vector<DISK_INFO*> disks = RemoteDisks();
  ASSERT_EQ(disks.size(), 2u);
  const std::string images[2] = {im.fat16, im.fat32};
  const unsigned kinds[2] = {PK_FAT, PK_FAT32};
  for (int i = 0; i < 2; ++i) {
    DISK_INFO* di = disks[i];
    // Copies: the records are packed, and a check must not bind to their fields.
    const int id = di->RemoteDiskId;
    // The disks get the ids 3 and 4, in the order in which the images were given.
    EXPECT_EQ(id, 3 + i);
    EXPECT_STREQ(di->PeerAddress, agent.address().c_str());
    std::vector<SfdiskPartition> parts = SfdiskList(images[i]);
    ASSERT_EQ(parts.size(), 1u);
    PART_INFO* pi = PartAt(di, parts[0].start);
    ASSERT_NE(pi, nullptr) << images[i];
    const u64 sects = pi->NumSects;
    const unsigned type = pi->Type, kind = pi->Kind;
    EXPECT_EQ(sects, parts[0].size);
    EXPECT_EQ(type, parts[0].type);
    EXPECT_EQ(kind, kinds[i]);
    EXPECT_EQ(std::string(pi->Label), Blkid(images[i], "LABEL"));
  }
  // The read requests are the 18-byte form: type 3, length 18, id, first, count.
  bool sawRead = false;
  for (const auto& r : agent.Requests()) {
    // The first byte is the message type; other requests have other lengths and are passed over.
    if (r[0] != 3) continue;
    sawRead = true;
    ASSERT_EQ(r.size(), 18u);
    EXPECT_EQ(r[4], 18);
    EXPECT_TRUE(r[8] == 3 || r[8] == 4);
  }
  EXPECT_TRUE(sawRead);
  // The first request is a bare header: type 1 and the total length 8, both as 32-bit
  // little-endian numbers.
  EXPECT_EQ(agent.Requests()[0], (std::vector<u8>{1, 0, 0, 0, 8, 0, 0, 0}));
}

TEST_F(RemoteAgentTest, FilesCopiedOutAndInAgreeWithMtools) {
  Images im = MakeImages(dir);
  {
    // The scope ends the connection and the agent before mtools and fsck read the images.
    RemoteAgent agent({im.fat16, im.fat32});
    ASSERT_TRUE(agent.ok());
    ASSERT_EQ(InitRemoteDisk(agent.address().c_str(), nullptr, nullptr), 0u);
    std::vector<DISK_INFO*> disks = RemoteDisks();
    ASSERT_EQ(disks.size(), 2u);
    PART_INFO* p16 = PartAt(disks[0], kStart);
    PART_INFO* p32 = PartAt(disks[1], kStart);
    ASSERT_TRUE(p16 && p32);
    // A path is paired with its partition; a null partition means a file of the host. The copies
    // into the images below swap the two pairs.
    ASSERT_EQ(zkFileCopy("\\DATA.BIN", p16, dir.File("out16.bin").c_str(), nullptr, 0, 0, 0,
                         nullptr), 0u);
    ASSERT_EQ(zkFileCopy("\\Some Data.bin", p32, dir.File("out32.bin").c_str(), nullptr, 0, 0,
                         0, nullptr), 0u);
    std::string in;
    // 123457 is 241 * 512 + 65, so the last sector is partly filled and a length rounded to whole
    // sectors would be caught.
    for (u32 i = 0; i < 123457; ++i) in.push_back(static_cast<char>(i * 7 + (i >> 9)));
    ASSERT_TRUE(WriteFile(dir.File("in file.bin"), in));
    ASSERT_EQ(zkFileCopy(dir.File("in file.bin").c_str(), nullptr, "\\Copied In.bin", p32, 0, 0,
                         0, nullptr), 0u);
    ASSERT_EQ(zkFileCopy(dir.File("in file.bin").c_str(), nullptr, "\\COPIED.BIN", p16, 0, 0, 0,
                         nullptr), 0u);
    ASSERT_EQ(ClearRemoteDisks(), 0u);
  }
  std::string want16, want32, got16, got32;
  ASSERT_TRUE(McopyOut(im.fat16, kStart, "/DATA.BIN", want16));
  ASSERT_TRUE(McopyOut(im.fat32, kStart, "/Some Data.bin", want32));
  ASSERT_TRUE(ReadFile(dir.File("out16.bin"), got16));
  ASSERT_TRUE(ReadFile(dir.File("out32.bin"), got32));
  // Compared with the source file as well as with mtools' copy, so an error common to both readers
  // of the image would still show.
  EXPECT_EQ(Sha256(dir.File("out16.bin")), Sha256(dir.File("data.bin")));
  EXPECT_EQ(got16, want16);
  EXPECT_EQ(got32, want32);
  std::string in, back32, back16;
  ASSERT_TRUE(ReadFile(dir.File("in file.bin"), in));
  ASSERT_TRUE(McopyOut(im.fat32, kStart, "/Copied In.bin", back32));
  ASSERT_TRUE(McopyOut(im.fat16, kStart, "/COPIED.BIN", back16));
  EXPECT_EQ(back32, in);
  EXPECT_EQ(back16, in);
  // Equal contents do not prove the allocation tables and directory entries right after the
  // writes; fsck checks those.
  RunResult f16 = FsckFat(im.fat16, kStart, kFat16Sects);
  EXPECT_EQ(f16.status, 0) << f16.output;
  RunResult f32 = FsckFat(im.fat32, kStart, kFat32Sects);
  EXPECT_EQ(f32.status, 0) << f32.output;
}

// Only poll events are answered with a cancel; other events return 0 and let the work go on.
u32 CancelAtOnce(u32 event, u32, u32, u32, u32) {
  return event == ZK_PROGRESS_EVENT_POLL ? ZK_HOST_CANCEL : 0;
}
u32 stepNow = 0;
// Each call moves the time on by 1000, so a poll that waits for time to pass comes due without a
// real delay.
u32 StepClock() { return stepNow += 1000; }

TEST_F(RemoteAgentTest, ASurfaceTestGetsTheAgentsBadSectorsProgressAndCancel) {
  Images im = MakeImages(dir);
  RemoteAgent agent({im.fat16});
  ASSERT_TRUE(agent.ok());
  ASSERT_EQ(InitRemoteDisk(agent.address().c_str(), nullptr, nullptr), 0u);
  PART_INFO* pi = PartAt(RemoteDisks().at(0), kStart);
  ASSERT_NE(pi, nullptr);
  u32 handle = 0;
  ASSERT_EQ(zkLogOpen(pi, &handle), 0u);
  agent.SetTest({105, 2000}, {20, 60}, false);
  {
    BAD_SECT_LIST list;
    ASSERT_EQ(list.TestSects(handle, 100, 5000, 0, 0xFFFFFFFF), 0u);
    // The agent's sector numbers go into the list as reported: 105 stays 105 although the test
    // began at sector 100.
    ASSERT_EQ(list.GetCount(), 2u);
    EXPECT_TRUE(list.Contains(105));
    EXPECT_TRUE(list.Contains(2000));
  }
  // Type 7, length 22, disk id 3 in two bytes, first sector 100, count 0x1388 = 5000, and the last
  // argument as four bytes of 0xFF.
  std::vector<u8> want = {7, 0, 0, 0, 22, 0, 0, 0, 3, 0, 100, 0, 0, 0, 0x88, 0x13, 0, 0,
                          0xFF, 0xFF, 0xFF, 0xFF};
  EXPECT_EQ(agent.Requests().back(), want);
  // A cancel from the host sends message 10; the agent's result ends the test.
  agent.SetTest({}, {10}, true);
  {
    PROGRESS_MONITOR monitor;
    monitor.SetCallback(CancelAtOnce);
    monitor.SetMaxDepth(8);
    SetProgressPollClock(StepClock);
    BAD_SECT_LIST list;
    ZKSTATUS rc = list.TestSects(handle, 0, 5000, 0, 3);
    // The clock is a global hook and is taken out right after the call, before a check can end the
    // test.
    SetProgressPollClock(nullptr);
    EXPECT_EQ(rc, ZK_CANCELED);
    EXPECT_TRUE(agent.CancelSeen());
  }
  EXPECT_EQ(zkLogClose(handle), ZK_OK);
}

// Answers during the set-up: each a clear status and no disk of the set-up left.
TEST_F(RemoteAgentTest, HostileAnswersToTheSetUpAddNoDisk) {
  Images im = MakeImages(dir);
  // A silent agent is noticed only when the time runs out, so the limit is cut from 30000 to 500.
  g_RemoteTimeout = 500;
  struct Case {
    AgentFault fault;
    ZKSTATUS want;
  } cases[] = {
      {AgentFault::WrongListType, 200},   {AgentFault::ShortRecordList, 202},
      {AgentFault::SilentList, 217},
      {AgentFault::BadGeometry, 200},     {AgentFault::BadSectorsPerTrack, 200},
      {AgentFault::ZeroSectors, 200},
  };
  for (const Case& c : cases) {
    RemoteAgent agent({im.fat16, im.fat32}, c.fault);
    ASSERT_TRUE(agent.ok());
    EXPECT_EQ(InitRemoteDisk(agent.address().c_str(), nullptr, nullptr), c.want)
        << static_cast<int>(c.fault);
    EXPECT_TRUE(RemoteDisks().empty()) << static_cast<int>(c.fault);
    // Checked before any ClearRemoteDisks: a failed set-up has to close its own socket.
    EXPECT_EQ(NetSocketCount(), 0u);
  }
}

// The line closes once the disks are listed: the set-up ends, and no request of a
// disk that is left waits on the closed line.
TEST_F(RemoteAgentTest, ALineThatClosesAfterTheListHangsNothing) {
  Images im = MakeImages(dir);
  g_RemoteTimeout = 500;
  RemoteAgent agent({im.fat16}, AgentFault::CloseAfterList);
  ASSERT_TRUE(agent.ok());
  ZKSTATUS rc = InitRemoteDisk(agent.address().c_str(), nullptr, nullptr);
  std::vector<u8> buf(512);
  // Two outcomes are accepted: the set-up fails and leaves no disk, or it succeeds and leaves a
  // disk without partitions whose reads fail at once or at the time-out.
  for (DISK_INFO* di : RemoteDisks()) {
    EXPECT_EQ(rc, 0u);
    PART_INFO* const parts = di->FirstPi;
    EXPECT_EQ(parts, nullptr);
    EXPECT_NE(phyRead(di, 0, buf.data(), 1), 0u);
  }
  if (rc != 0) {
    EXPECT_TRUE(RemoteDisks().empty());
  }
}

// Answers after the set-up: a write is done only when acknowledged, a silent or
// broken read fails, and nothing hangs.
TEST_F(RemoteAgentTest, HostileAnswersToRequestsFailClearly) {
  Images im = MakeImages(dir);
  g_RemoteTimeout = 500;
  struct Case {
    AgentFault fault;
    bool write;
    ZKSTATUS want;
  } cases[] = {
      {AgentFault::NoWriteAck, true, 49},  {AgentFault::WrongWriteAck, true, 200},
      {AgentFault::SilentRead, false, 217}, {AgentFault::CloseMidReply, false, 202},
  };
  for (const Case& c : cases) {
    RemoteAgent agent({im.fat16}, c.fault);
    ASSERT_TRUE(agent.ok());
    // The set-up reads sectors itself, so the fault stays off until the disk is listed; otherwise
    // it would strike there and not at the request under test.
    agent.Arm(false);
    ASSERT_EQ(InitRemoteDisk(agent.address().c_str(), nullptr, nullptr), 0u);
    DISK_INFO* di = RemoteDisks().at(0);
    agent.Arm(true);
    std::vector<u8> buf(4 * 512, 0x5A);
    // Sectors 40 to 43 lie between the MBR and the partition at 2048, so the file system on the
    // shared image is untouched whether or not the write lands.
    ZKSTATUS rc = c.write ? phyWrite(di, 40, buf.data(), 4) : phyRead(di, 40, buf.data(), 4);
    EXPECT_EQ(rc, c.want) << static_cast<int>(c.fault);
    // Done in every round, so that at(0) in the next one finds the new agent's disk and not this
    // one.
    ASSERT_EQ(ClearRemoteDisks(), 0u);
  }
}

TEST_F(RemoteAgentTest, NoListenerAndBadAddressesAreRefused) {
  std::string address;
  {
    // This agent only supplies an address that was in use a moment ago; once the scope ends
    // nothing listens there, which gives 218 and not the 4 of a malformed address.
    RemoteAgent gone({});
    ASSERT_TRUE(gone.ok());
    address = gone.address();
  }
  EXPECT_EQ(InitRemoteDisk(address.c_str(), nullptr, nullptr), 218u);
  for (const char* bad : {"256.0.0.1", "127.0.0", "127.0.0.1.5", "127.0.0.x", "", "0.0.0.0"})
    EXPECT_EQ(InitRemoteDisk(bad, nullptr, nullptr), 4u) << bad;
  EXPECT_EQ(InitRemoteDisk(nullptr, nullptr, nullptr), 4u);
  EXPECT_TRUE(RemoteDisks().empty());
}

TEST_F(RemoteAgentTest, AnAgentWithoutDisksAddsNone) {
  RemoteAgent agent({});
  ASSERT_TRUE(agent.ok());
  // An empty list is a valid answer, so the set-up succeeds.
  EXPECT_EQ(InitRemoteDisk(agent.address().c_str(), nullptr, nullptr), 0u);
  EXPECT_TRUE(RemoteDisks().empty());
}

TEST_F(RemoteAgentTest, ClearingDropsTheDisksOfEveryAgent) {
  Images im = MakeImages(dir);
  RemoteAgent first({im.fat16}), second({im.fat32});
  ASSERT_TRUE(first.ok() && second.ok());
  ASSERT_EQ(InitRemoteDisk(first.address().c_str(), nullptr, nullptr), 0u);
  ASSERT_EQ(InitRemoteDisk(second.address().c_str(), nullptr, nullptr), 0u);
  std::vector<DISK_INFO*> disks = RemoteDisks();
  ASSERT_EQ(disks.size(), 2u);
  REMOTE_DISK_CONNECTION* const a = disks[0]->Connection;
  REMOTE_DISK_CONNECTION* const b = disks[1]->Connection;
  // Each agent has its own connection and socket, so one can fail without being mistaken for the
  // other. The pointers are compared before the clear, which drops the disks they came from.
  EXPECT_NE(a, b);
  EXPECT_EQ(NetSocketCount(), 2u);
  EXPECT_EQ(ClearRemoteDisks(), 0u);
  EXPECT_TRUE(RemoteDisks().empty());
  // Dropping the last connection also shuts the network layer down.
  EXPECT_FALSE(NetIsStarted());
}

TEST_F(RemoteAgentTest, TheCloseCallbackHearsTheAgentGo) {
  Images im = MakeImages(dir);
  RemoteAgent agent({im.fat16});
  ASSERT_TRUE(agent.ok());
  ASSERT_EQ(InitRemoteDisk(agent.address().c_str(), OnAgentClose, nullptr), 0u);
  agent.DropClient();
  // The close arrives as a window message on this thread.
  for (int i = 0; i < 400 && closedWith == 0xFFFFFFFF; ++i) {
    MSG msg;
    while (PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageA(&msg);
    // PeekMessage does not wait, so the loop sleeps between looks: 400 rounds of 5 ms allow about
    // two seconds for the close to arrive.
    Sleep(5);
  }
  EXPECT_EQ(closedWith, 0u);
  // The records stay until the engine stops; their requests fail.
  ASSERT_EQ(RemoteDisks().size(), 1u);
  std::vector<u8> buf(512);
  EXPECT_NE(phyRead(RemoteDisks()[0], 0, buf.data(), 1), 0u);
}

TEST(RemoteAgentEngine, EngineStopDropsRemoteDisks) {
  TempDir dir;
  SetDiskEnvironment(dir, "");
  Images im = MakeImages(dir);
  RemoteAgent agent({im.fat16});
  ASSERT_TRUE(agent.ok());
  {
    EngineSession session;
    ASSERT_EQ(session.Start(), 0u);
    ASSERT_EQ(InitRemoteDisk(agent.address().c_str(), nullptr, nullptr), 0u);
    EXPECT_EQ(NetSocketCount(), 1u);
    // No ClearRemoteDisks comes before this, so the stop itself has to close the socket and end
    // the network layer, while the agent is still connected.
    EXPECT_EQ(enStopEngine(), 0u);
    EXPECT_EQ(NetSocketCount(), 0u);
    EXPECT_FALSE(NetIsStarted());
  }
}

}  // namespace
