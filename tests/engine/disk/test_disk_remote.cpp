// Sector I/O over a remote connection, the disk callback and EZ-Drive redirection.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "engine/core/Engine.h"
#include "engine/disk/Disk.h"
#include "engine/disk/Remote.h"
#include "support/TestSupport.h"
#include "support/disk_Engine.h"

using namespace zktest;

namespace {

// Reads four bytes, lowest first. The u8 casts stop a char of 0x80 or more from sign-extending
// over its neighbours, and the top byte is widened to u32 before the shift so that it cannot reach
// an int's sign bit. The caller must have checked that at + 3 is inside the string.
u32 U32(const std::string& s, size_t at) {
  return static_cast<u8>(s[at]) | static_cast<u8>(s[at + 1]) << 8 | static_cast<u8>(s[at + 2]) << 16 |
         static_cast<u32>(static_cast<u8>(s[at + 3])) << 24;
}

std::string Le32(u32 v) {
  std::string s(4, '\0');
  for (int i = 0; i < 4; ++i) s[i] = static_cast<char>(v >> (8 * i));
  return s;
}

// A scripted agent: records what is sent, answers from a queue.
struct FakeAgent : REMOTE_DISK_CONNECTION {
  // Grows over a whole test and is not cleared between calls, so fixed offsets into it describe
  // the first request only.
  std::string sent;
  std::string replies;
  u32 waiting = 0;
  ZKSTATUS SendAll(const void* buffer, u32 length, u32) override {
    sent.append(static_cast<const char*>(buffer), length);
    return ZK_OK;
  }
  ZKSTATUS ReceiveAll(void* buffer, u32 length, u32) override {
    // A queue that is too short stands for a lost connection: the call fails with 202 and consumes
    // nothing.
    if (replies.size() < length) return 202;
    std::memcpy(buffer, replies.data(), length);
    replies.erase(0, length);
    return ZK_OK;
  }
  ZKSTATUS IoControl(u32 command, u32* argument) override {
    if (command != 1) return 4;
    *argument = waiting;
    return ZK_OK;
  }
};

struct RemoteDisk : ::testing::Test {
  DISK_INFO di;
  FakeAgent agent;
  void SetUp() override {
    di.Flags = DI_REMOTE;
    di.Connection = &agent;
    di.RemoteDiskId = 3;
  }
  // Members are destroyed in reverse order, agent before di, so the pointer is cleared while both
  // still exist.
  void TearDown() override { di.Connection = nullptr; }
};

}  // namespace

TEST_F(RemoteDisk, ReadRequestAndData) {
  std::string data(2 * 512, 'd');
  // Three words come first, the last being the result, and then the 1024 data bytes.
  agent.replies = Le32(4) + Le32(12) + Le32(0) + data;
  std::vector<char> buf(2 * 512);
  ASSERT_EQ(phyRead(&di, 77, buf.data(), 2), ZK_OK);
  EXPECT_EQ(std::string(buf.data(), buf.size()), data);
  // Words sit at 0, 4, 10 and 14. The disk id from SetUp starts at byte 8, which leaves the sector
  // and count off 4-byte alignment.
  ASSERT_EQ(agent.sent.size(), 18u);
  EXPECT_EQ(U32(agent.sent, 0), 3u);
  EXPECT_EQ(U32(agent.sent, 4), 18u);
  EXPECT_EQ(static_cast<u8>(agent.sent[8]), 3);
  EXPECT_EQ(U32(agent.sent, 10), 77u);
  EXPECT_EQ(U32(agent.sent, 14), 2u);
}

TEST_F(RemoteDisk, ReadResultAndFailures) {
  // A failing reply ends at its result. If the read went on to ask for data, the empty queue would
  // turn this 48 into 202.
  agent.replies = Le32(4) + Le32(12) + Le32(48);
  std::vector<char> buf(512);
  EXPECT_EQ(phyRead(&di, 1, buf.data(), 1), 48u);
  agent.replies = Le32(4) + Le32(12) + Le32(51);
  EXPECT_EQ(phyRead(&di, 1, buf.data(), 1), 50u);  // 51 reads as 50
  agent.replies.clear();
  EXPECT_EQ(phyRead(&di, 1, buf.data(), 1), 202u);
}

TEST_F(RemoteDisk, WriteOutcomes) {
  std::string data(512, 'w');
  // The acknowledgement of type 6 carries the result, and is always waited for.
  agent.replies = Le32(6) + Le32(12) + Le32(0);
  EXPECT_EQ(phyWrite(&di, 9, data.data(), 1), ZK_OK);
  ASSERT_EQ(agent.sent.size(), 18u + 512u);
  EXPECT_EQ(U32(agent.sent, 0), 5u);
  EXPECT_EQ(U32(agent.sent, 4), 0u);
  EXPECT_EQ(U32(agent.sent, 10), 9u);
  EXPECT_EQ(agent.sent.substr(18), data);
  // The whole acknowledgement must be consumed, or its remainder would be taken for the start of
  // the next reply.
  EXPECT_TRUE(agent.replies.empty());
  agent.replies = Le32(6) + Le32(12) + Le32(41);
  EXPECT_EQ(phyWrite(&di, 9, data.data(), 1), 41u);
  // Any other message type.
  agent.replies = Le32(9) + Le32(12) + Le32(0);
  EXPECT_EQ(phyWrite(&di, 9, data.data(), 1), 200u);
  // No acknowledgement at all is a write fault, never a success.
  agent.replies.clear();
  EXPECT_EQ(phyWrite(&di, 9, data.data(), 1), 49u);
}

TEST(DiskCallback, ServesDisksFlaggedForIt) {
  // Static because a lambda passed as a plain function pointer cannot capture locals.
  static u32 seenSector = 0, seenCount = 0;
  DISK_INFO di;
  di.Flags = DI_ZKI;
  std::vector<char> buf(512);
  zkSetDiskCallback(nullptr);
  EXPECT_EQ(phyRead(&di, 5, buf.data(), 1), 50u);
  zkSetDiskCallback([](u32 sector, void* buffer, u32 count, DISK_INFO*) -> ZKSTATUS {
    seenSector = sector;
    seenCount = count;
    std::memset(buffer, 'z', count * 512);
    return 44;
  });
  EXPECT_EQ(phyRead(&di, 5, buf.data(), 1), 44u);  // returned unchanged
  EXPECT_EQ(seenSector, 5u);
  EXPECT_EQ(seenCount, 1u);
  EXPECT_EQ(buf[0], 'z');
  // The callback outlives this test unless it is cleared here.
  zkSetDiskCallback(nullptr);
}

TEST(EzDrive, SectorZeroIsRedirected) {
  TempDir dir;
  std::string a = MakePrimariesImage(dir);
  SetDiskEnvironment(dir, a);
  EngineSession s;
  ASSERT_EQ(s.Start(), ZK_OK);
  DISK_INFO* di = g_DiskList;
  ASSERT_NE(di, nullptr);
  di->Flags |= DI_EZDRIVE | DI_EZDRIVE_REDIRECT;
  std::vector<char> buf(2 * 512);
  ASSERT_EQ(phyRead(di, 0, buf.data(), 1), ZK_OK);
  EXPECT_EQ(std::string(buf.data(), 512), ReadSectors(a, 1, 1));
  // Only a single-sector request at 0 can be redirected. A longer one fails with 50 in both
  // directions, and the write must leave the image unchanged.
  EXPECT_EQ(phyRead(di, 0, buf.data(), 2), 50u);
  std::string sha = Sha256(a);
  EXPECT_EQ(phyWrite(di, 0, buf.data(), 2), 50u);
  EXPECT_EQ(Sha256(a), sha);
  std::string one(512, 'e');
  ASSERT_EQ(phyWrite(di, 0, one.data(), 1), ZK_OK);
  EXPECT_EQ(ReadSectors(a, 1, 1), one);
  // The write went to sector 1, so sector 0 must not hold its bytes.
  EXPECT_NE(ReadSectors(a, 0, 1), one);
  di->Flags &= ~(DI_EZDRIVE | DI_EZDRIVE_REDIRECT);
}
