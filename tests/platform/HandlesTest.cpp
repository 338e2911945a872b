// The handle table under CloseHandle: which objects it closes, slots that are used
// again by another kind, descriptors a sync batch holds, and threads that open and
// close at once.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "PlatformEnv.h"
#include "TestSupport.h"
#include "platform/Platform.h"

namespace {

class PlatformHandles : public ::testing::Test {
 protected:
  void SetUp() override {
    T = RealDir(dir.path());
    ASSERT_TRUE(zktest::MakeImage(T + "/a.img", 1 << 20, ""));
    // Sector s starts with s: a read shows which sector it got.
    for (u32 s = 1; s < 8; ++s) {
      std::string sector(512, static_cast<char>(0xA0 + s));
      std::memcpy(&sector[0], &s, 4);
      ASSERT_TRUE(zktest::WriteSectors(T + "/a.img", s, sector));
    }
    env.Set("ZK_STATE", T + "/state").Set("ZK_DISKS", T + "/a.img").Set("ZK_DRIVES", "D=" + T);
    ASSERT_EQ(env.Apply(), "");
  }
  static HANDLE OpenDisk() {
    return CreateFileA("\\\\.\\PhysicalDrive0", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                       nullptr, OPEN_EXISTING, 0, nullptr);
  }
  static HANDLE NewFile(const std::string& win) {
    return CreateFileA(win.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL,
                       nullptr);
  }
  // The number at the start of the disk's sector s, read through h; ~0 when the read fails.
  static u32 SectorTag(HANDLE h, u32 s) {
    if (SetFilePointer(h, static_cast<LONG>(s * 512), nullptr, FILE_BEGIN) == INVALID_SET_FILE_POINTER)
      return ~0u;
    char buf[512];
    DWORD got = 0;
    if (!ReadFile(h, buf, sizeof buf, &got, nullptr) || got != sizeof buf) return ~0u;
    u32 tag;
    std::memcpy(&tag, buf, 4);
    return tag;
  }
  static int OpenDescriptors() {
    int n = 0;
    if (DIR* d = opendir("/proc/self/fd")) {
      while (readdir(d)) ++n;
      closedir(d);
    }
    return n;
  }
  zktest::TempDir dir;
  std::string T;
  PlatformEnv env;
};

TEST_F(PlatformHandles, CloseHandleLeavesSearchesAndKeysToTheirOwnClose) {
  ASSERT_TRUE(zktest::WriteFile(T + "/one.txt", "1"));
  ASSERT_TRUE(zktest::WriteFile(T + "/two.txt", "2"));
  WIN32_FIND_DATAA d;
  HANDLE search = FindFirstFileA("D:\\*.txt", &d);
  ASSERT_NE(search, INVALID_HANDLE_VALUE);
  EXPECT_FALSE(CloseHandle(search));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  // Still the open search, and still its close's to end.
  EXPECT_TRUE(FindNextFileA(search, &d));
  EXPECT_TRUE(FindClose(search));
  EXPECT_FALSE(FindClose(search));

  HKEY key = nullptr;
  ASSERT_EQ(RegCreateKeyExA(HKEY_CURRENT_USER, "Software\\ZkHandlesTest", 0, nullptr, 0,
                            KEY_ALL_ACCESS, nullptr, &key, nullptr),
            ERROR_SUCCESS);
  EXPECT_FALSE(CloseHandle(key));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  EXPECT_EQ(RegCloseKey(key), ERROR_SUCCESS);
  EXPECT_NE(RegCloseKey(key), ERROR_SUCCESS);
}

TEST_F(PlatformHandles, ASlotUsedAgainServesItsNewObject) {
  // A host file's handle, closed: the disk opened next takes its slot, and reads and
  // seeks on that handle go to the disk.
  HANDLE file = NewFile("D:\\f.bin");
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  DWORD put = 0;
  ASSERT_TRUE(WriteFile(file, "abc", 3, &put, nullptr));
  ASSERT_TRUE(CloseHandle(file));
  EXPECT_FALSE(CloseHandle(file));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  HANDLE disk = OpenDisk();
  ASSERT_NE(disk, INVALID_HANDLE_VALUE);
  EXPECT_EQ(disk, file);
  EXPECT_EQ(SectorTag(disk, 5), 5u);
  LARGE_INTEGER size;
  EXPECT_TRUE(GetFileSizeEx(disk, &size));
  EXPECT_EQ(size.QuadPart, 1 << 20);
  ASSERT_TRUE(CloseHandle(disk));

  // And the other way: the file opened after the disk reads as the file.
  HANDLE again = CreateFileA("D:\\f.bin", GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0,
                             nullptr);
  ASSERT_NE(again, INVALID_HANDLE_VALUE);
  EXPECT_EQ(again, disk);
  char buf[8] = {};
  DWORD got = 0;
  EXPECT_TRUE(ReadFile(again, buf, sizeof buf, &got, nullptr));
  EXPECT_EQ(std::string(buf, got), "abc");
  EXPECT_TRUE(GetFileSizeEx(again, &size));
  EXPECT_EQ(size.QuadPart, 3);
  ASSERT_TRUE(CloseHandle(again));
  EXPECT_FALSE(ReadFile(again, buf, sizeof buf, &got, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  // Closed, it is no file any more: not a file's refusal but an unknown handle.
  DWORD returned = 0;
  EXPECT_FALSE(DeviceIoControl(again, IOCTL_DISK_GET_DRIVE_GEOMETRY, nullptr, 0, buf, sizeof buf,
                               &returned, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

TEST_F(PlatformHandles, ABatchHoldsFewDescriptorsAndLetsAllGo) {
  const int before = OpenDescriptors();
  // A batch holds a quarter of the descriptor limit, at most 4,096.
  struct rlimit r {};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &r), 0);
  const int held = r.rlim_cur == RLIM_INFINITY
                       ? 1024
                       : std::clamp(static_cast<int>(r.rlim_cur / 4), 16, 4096);
  const int kFiles = held + 300;  // more than one batch of held descriptors
  int most = before;
  {
    platform::HostSyncBatch batch;
    for (int i = 0; i < kFiles; ++i) {
      const std::string name = "D:\\batch-" + std::to_string(i) + ".txt";
      HANDLE h = NewFile(name);
      ASSERT_NE(h, INVALID_HANDLE_VALUE) << name << " error " << GetLastError();
      const std::string data = "file " + std::to_string(i);
      DWORD put = 0;
      ASSERT_TRUE(WriteFile(h, data.data(), static_cast<DWORD>(data.size()), &put, nullptr));
      ASSERT_TRUE(CloseHandle(h));
      if (i % 64 == 0 || i == held - 2) most = std::max(most, OpenDescriptors());
      if (i == held - 1) {
        EXPECT_EQ(OpenDescriptors(), before);  // a full batch goes at once
      }
    }
    EXPECT_TRUE(batch.Finish());
  }
  EXPECT_EQ(OpenDescriptors(), before);
  EXPECT_GT(most, before);        // the closes were held
  EXPECT_LE(most, before + held + 1);  // and let go a batch at a time
  for (int i = 0; i < kFiles; ++i) {
    std::string s;
    ASSERT_TRUE(zktest::ReadFile(T + "/batch-" + std::to_string(i) + ".txt", s));
    EXPECT_EQ(s, "file " + std::to_string(i));
  }
}

TEST_F(PlatformHandles, ThreadsOpeningAndClosingAtOnceKeepTheirObjects) {
  // Writers make files while readers use disk handles: every transfer reaches its own
  // object, whatever slots the others take and give back meanwhile.
  constexpr int kWriters = 3, kReaders = 2, kFiles = 150;
  std::atomic<bool> writing{true};
  std::atomic<int> badReads{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < kReaders; ++r) {
    readers.emplace_back([&] {
      while (writing.load()) {
        HANDLE disk = OpenDisk();
        if (disk == INVALID_HANDLE_VALUE) {
          ++badReads;
          continue;
        }
        for (u32 s = 1; s < 8; ++s) {
          if (SectorTag(disk, s) != s) ++badReads;
        }
        if (!CloseHandle(disk)) ++badReads;
      }
    });
  }
  std::vector<std::thread> writers;
  std::atomic<int> badWrites{0};
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      for (int i = 0; i < kFiles; ++i) {
        const std::string name = "D:\\t" + std::to_string(w) + "-" + std::to_string(i);
        HANDLE h = NewFile(name);
        if (h == INVALID_HANDLE_VALUE) {
          ++badWrites;
          continue;
        }
        const std::string data(100 + i, static_cast<char>('a' + w));
        DWORD put = 0;
        if (!WriteFile(h, data.data(), static_cast<DWORD>(data.size()), &put, nullptr) ||
            put != data.size() || !platform::SetFileAttributesByHandle(h, FILE_ATTRIBUTE_READONLY) ||
            !CloseHandle(h))
          ++badWrites;
      }
    });
  }
  for (auto& t : writers) t.join();
  writing = false;
  for (auto& t : readers) t.join();
  EXPECT_EQ(badWrites.load(), 0);
  EXPECT_EQ(badReads.load(), 0);
  for (int w = 0; w < kWriters; ++w) {
    for (int i = 0; i < kFiles; ++i) {
      const std::string name = "D:\\t" + std::to_string(w) + "-" + std::to_string(i);
      std::string s;
      ASSERT_TRUE(zktest::ReadFile(T + "/t" + std::to_string(w) + "-" + std::to_string(i), s));
      EXPECT_EQ(s, std::string(100 + i, static_cast<char>('a' + w))) << name;
      EXPECT_EQ(GetFileAttributesA(name.c_str()) & FILE_ATTRIBUTE_READONLY,
                static_cast<DWORD>(FILE_ATTRIBUTE_READONLY))
          << name;
    }
  }
}

}  // namespace
