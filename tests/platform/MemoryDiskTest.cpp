// The memory disk on its own and behind "\\.\PhysicalDriveN": the same rules as an
// image file (whole sectors, no transfer past the end, injected faults), a write
// watcher, and the engine reading and writing a FAT volume held in memory, checked
// by fsck.fat and mtools on the bytes written out afterwards.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "PlatformEnv.h"
#include "TestSupport.h"
#include "engine/disk/Disk.h"
#include "engine/disk/PI.h"
#include "engine/fileaccess/FileAccess.h"
#include "engine/fileaccess/FileBase.h"
#include "platform/MemoryDisk.h"
#include "platform/Platform.h"
#include "support/disk_Engine.h"

namespace {

using platform::MemoryDisk;

std::string Sector(char fill) { return std::string(512, fill); }

TEST(MemoryDisk, UnwrittenSectorsReadAsZerosAndWritesStay) {
  MemoryDisk d(1000);
  std::string buf(512 * 3, 'x');
  ASSERT_TRUE(d.Read(997, 3, buf.data()));
  EXPECT_EQ(buf, std::string(512 * 3, '\0'));
  // A write across a 64-sector chunk boundary reads back whole.
  std::string data = Sector('a') + Sector('b') + Sector('c');
  ASSERT_TRUE(d.Write(63, 3, data.data()));
  ASSERT_TRUE(d.Read(63, 3, buf.data()));
  EXPECT_EQ(buf, data);
  EXPECT_EQ(d.Get(63 * 512 + 511, 2), "ab");
  d.Put(999 * 512 + 510, "zzzz");  // past the end: cut off
  EXPECT_EQ(d.Get(999 * 512 + 510, 4), std::string("zz\0\0", 4));
  EXPECT_EQ(d.WriteCount(), 1u);
  d.Clear();
  EXPECT_EQ(d.Get(63 * 512, 512), std::string(512, '\0'));
  EXPECT_EQ(d.WriteCount(), 0u);
}

TEST(MemoryDisk, TransfersPastTheEndFailAndMoveNothing) {
  MemoryDisk d(10);
  std::string buf(1024, 'q');
  EXPECT_FALSE(d.Read(9, 2, buf.data()));
  EXPECT_EQ(buf, std::string(1024, 'q'));
  EXPECT_FALSE(d.Read(~0ull, 1, buf.data()));
  EXPECT_FALSE(d.Write(9, 2, buf.data()));
  EXPECT_EQ(d.Get(9 * 512, 512), std::string(512, '\0'));
  EXPECT_TRUE(d.Write(9, 1, buf.data()));
}

TEST(MemoryDisk, WatcherSeesWritesOutsideTheAllowedRanges) {
  MemoryDisk d(100);
  std::vector<std::pair<u64, u64>> seen;
  d.SetWatcher([&](u64 s, u64 n) { seen.emplace_back(s, n); });
  std::string buf(512 * 4, 'w');
  EXPECT_TRUE(d.Write(0, 1, buf.data()));  // no range given: all allowed
  d.AllowWrites(10, 20);
  d.AllowWrites(1, 2);
  EXPECT_TRUE(d.Write(10, 4, buf.data()));
  EXPECT_TRUE(d.Write(1, 1, buf.data()));
  EXPECT_TRUE(seen.empty());
  EXPECT_TRUE(d.Write(18, 3, buf.data()));  // passes the range's end: still written
  EXPECT_TRUE(d.Write(0, 1, buf.data()));
  EXPECT_FALSE(d.Write(99, 2, buf.data()));  // past the disk: seen, then refused
  EXPECT_EQ(seen, (std::vector<std::pair<u64, u64>>{{18, 3}, {0, 1}, {99, 2}}));
}

class MemoryDiskHost : public ::testing::Test {
 protected:
  void SetUp() override {
    env.Set("ZK_STATE", dir.File("state")).Unset("ZK_DISKS").Unset("ZK_FAULTS");
    ASSERT_EQ(env.Apply(), "");
  }
  void TearDown() override { platform::UseMemoryDisks({}); }
  static HANDLE Open(int n) {
    std::string name = "\\\\.\\PhysicalDrive" + std::to_string(n);
    return CreateFileA(name.c_str(), GENERIC_READ | GENERIC_WRITE,
                       FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
  }
  static bool SeekSector(HANDLE h, u64 sector) {
    LARGE_INTEGER at;
    at.QuadPart = static_cast<LONGLONG>(sector * 512);
    return SetFilePointerEx(h, at, nullptr, FILE_BEGIN);
  }
  zktest::TempDir dir;
  PlatformEnv env;
};

TEST_F(MemoryDiskHost, ServedAsPhysicalDrivesWithImageRules) {
  auto a = std::make_shared<MemoryDisk>(2048), b = std::make_shared<MemoryDisk>(64);
  a->Put(5 * 512, Sector('5'));
  platform::UseMemoryDisks({a, b});
  ASSERT_EQ(platform::ConfigError(), "");
  ASSERT_EQ(platform::GetConfig().disks.size(), 2u);
  EXPECT_EQ(Open(2), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));

  HANDLE h = Open(0);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  GET_LENGTH_INFORMATION len{};
  DWORD got = 0;
  ASSERT_TRUE(DeviceIoControl(h, IOCTL_DISK_GET_LENGTH_INFO, nullptr, 0, &len, sizeof len, &got,
                              nullptr));
  EXPECT_EQ(len.Length.QuadPart, 2048 * 512);
  std::string buf(1024, '\0');
  ASSERT_TRUE(SeekSector(h, 5));
  ASSERT_TRUE(ReadFile(h, buf.data(), 1024, &got, nullptr));
  EXPECT_EQ(buf, Sector('5') + std::string(512, '\0'));
  std::string w = Sector('W');
  ASSERT_TRUE(SeekSector(h, 7));
  ASSERT_TRUE(WriteFile(h, w.data(), 512, &got, nullptr));
  EXPECT_EQ(a->Get(7 * 512, 512), w);
  // Past the end: failures, never short transfers.
  ASSERT_TRUE(SeekSector(h, 2047));
  EXPECT_FALSE(ReadFile(h, buf.data(), 1024, &got, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_READ_FAULT));
  EXPECT_FALSE(WriteFile(h, buf.data(), 1024, &got, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_WRITE_FAULT));
  EXPECT_EQ(a->Get(2047 * 512, 512), std::string(512, '\0'));
  // The handle keeps its disk after the list goes back to ZK_DISKS (none here).
  a.reset();
  platform::UseMemoryDisks({});
  EXPECT_TRUE(platform::GetConfig().disks.empty());
  ASSERT_TRUE(SeekSector(h, 7));
  ASSERT_TRUE(ReadFile(h, buf.data(), 512, &got, nullptr));
  EXPECT_EQ(buf.substr(0, 512), w);
  CloseHandle(h);
}

TEST_F(MemoryDiskHost, InjectedFaultsApply) {
  env.Set("ZK_FAULTS", "read@0:3,write@0:9");
  auto a = std::make_shared<MemoryDisk>(64);
  platform::UseMemoryDisks({a});
  ASSERT_EQ(platform::ConfigError(), "");
  HANDLE h = Open(0);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  std::string buf(512 * 2, 'f');
  DWORD got = 0;
  ASSERT_TRUE(SeekSector(h, 2));
  EXPECT_FALSE(ReadFile(h, buf.data(), 1024, &got, nullptr));
  ASSERT_TRUE(SeekSector(h, 8));
  EXPECT_FALSE(WriteFile(h, buf.data(), 1024, &got, nullptr));
  EXPECT_EQ(a->WriteCount(), 0u);
  ASSERT_TRUE(SeekSector(h, 10));
  EXPECT_TRUE(WriteFile(h, buf.data(), 1024, &got, nullptr));
  CloseHandle(h);
}

// A FAT16 volume made by mkfs.fat and mtools, behind an sfdisk table, loaded into
// memory: the engine lists it, copies a file in and makes a directory; the bytes
// written back out pass fsck.fat and show the new file to mtools.
TEST_F(MemoryDiskHost, EngineWorksOnAFatVolumeInMemory) {
  const std::string image = dir.File("disk.img");
  const u64 start = 2048, sectors = 20000;
  ASSERT_TRUE(zktest::MakeImage(image, (start + sectors) * 512, "label: dos\n2048,,6\n"));
  ASSERT_TRUE(zktest::MkfsFat(image, start, sectors, "-F 16 -s 1 -n MEMORY"));
  ASSERT_TRUE(zktest::MarkPreferenceSector(image));
  ASSERT_TRUE(zktest::WriteFile(dir.File("in.txt"), "held in memory\n"));
  ASSERT_TRUE(zktest::McopyIn(image, start, dir.File("in.txt"), "/Existing File.txt"));
  std::string bytes;
  ASSERT_TRUE(zktest::ReadFile(image, bytes));
  auto disk = std::make_shared<MemoryDisk>(bytes.size() / 512);
  disk->Put(0, bytes);
  platform::UseMemoryDisks({disk});
  {
    zktest::EngineSession session;
    ASSERT_EQ(session.Start(), 0u);
    PART_INFO* pi = nullptr;
    for (DISK_INFO* di = g_DiskList; di; di = di->Next)
      for (PART_INFO* p = di->FirstPi; p; p = p->Next)
        if (p->StartSect == start && p->Kind != PK_FREE) pi = p;
    ASSERT_NE(pi, nullptr);
    FILE_BASE* search = nullptr;
    FILE_FIND_INFO info{};
    std::string names;
    ZKSTATUS rc = zkFileFindFirst("\\*.*", pi, &search, &info, 0, 0xFFFFFFFF);
    for (; rc == ZK_OK; rc = zkFileFindNext(search, &info)) names += std::string(info.name) + "|";
    zkFileFindClose(&search);
    EXPECT_NE(names.find("Existing File.txt|"), std::string::npos) << names;
    ASSERT_EQ(zkFileCopy(dir.File("in.txt").c_str(), nullptr, "\\Copied In.txt", pi, 0, 0, 0,
                         nullptr),
              0u);
    ASSERT_EQ(zkFileCreateDirectory("\\New Dir", pi, 0), 0u);
  }
  // Nothing reached the image file; the memory disk holds the changes.
  std::string after;
  ASSERT_TRUE(zktest::ReadFile(image, after));
  EXPECT_EQ(after, bytes);
  const std::string out = dir.File("out.img");
  ASSERT_TRUE(zktest::WriteFile(out, disk->Get(0, bytes.size())));
  zktest::RunResult fsck = zktest::FsckFat(out, start, sectors);
  EXPECT_EQ(fsck.status, 0) << fsck.output;
  std::string copied;
  ASSERT_TRUE(zktest::McopyOut(out, start, "/Copied In.txt", copied));
  EXPECT_EQ(copied, "held in memory\n");
  zktest::RunResult dirs = zktest::Run("MTOOLS_SKIP_CHECK=1 mdir -i " +
                                       zktest::MtoolsImage(out, start) + " ::/ 2>&1");
  EXPECT_NE(dirs.output.find("New Dir"), std::string::npos) << dirs.output;
}

}  // namespace
