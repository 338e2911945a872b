// How a host sync batch reaches the disk, with the syncfs and fdatasync calls seen
// and made to fail: one syncfs of the file system on the descriptor of the first file
// opened; after its error, each file's own sync finds which files failed, and those
// are removed; an error that no file owns still fails the batch; the file-by-file way
// (an old kernel, FUSE) syncs each file and never the file system.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <set>
#include <string>
#include <vector>

#include "PlatformEnv.h"
#include "TestSupport.h"
#include "platform/Platform.h"

namespace {

// What the batch asked of the host, by the name of the file each descriptor holds.
struct Seen {
  std::vector<std::string> wholes, files;
  bool wholeFails = false;
  std::set<std::string> filesFailing;  // names whose own sync fails
};
Seen* g_seen = nullptr;

std::string NameOfFd(int fd) {
  char link[64], target[4096];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  ssize_t n = readlink(link, target, sizeof target - 1);
  if (n < 0) return "";
  std::string path(target, static_cast<size_t>(n));
  return path.substr(path.rfind('/') + 1);
}
int FakeSyncFs(int fd) {
  g_seen->wholes.push_back(NameOfFd(fd));
  if (!g_seen->wholeFails) return 0;
  errno = EIO;
  return -1;
}
int FakeSyncFile(int fd) {
  const std::string name = NameOfFd(fd);
  g_seen->files.push_back(name);
  if (!g_seen->filesFailing.count(name)) return 0;
  errno = EIO;
  return -1;
}
const platform::HostSyncCalls kFake{FakeSyncFs, FakeSyncFile};

class HostSyncBatchWays : public ::testing::Test {
 protected:
  void SetUp() override {
    T = RealDir(dir.path());
    env.Set("ZK_STATE", T + "/state").Set("ZK_DRIVES", "D=" + T);
    ASSERT_EQ(env.Apply(), "");
    g_seen = &seen;
    platform::SetHostSyncCallsForTest(&kFake);
  }
  void TearDown() override {
    platform::SetHostSyncCallsForTest(nullptr);
    platform::SetHostSyncWayForTest(platform::HostSyncWay::Auto);
    g_seen = nullptr;
  }
  static HANDLE Create(const std::string& name) {
    return CreateFileA(Win(name).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                       FILE_ATTRIBUTE_NORMAL, nullptr);
  }
  static bool Write(HANDLE h, const std::string& bytes) {
    DWORD put = 0;
    return WriteFile(h, bytes.data(), static_cast<DWORD>(bytes.size()), &put, nullptr) &&
           put == bytes.size();
  }
  static std::string Name(int i) {
    std::string s = std::to_string(i);
    s.insert(0, 1, 'f');
    s.append(".txt");
    return s;
  }
  static std::string Bytes(int i) {
    std::string s = std::to_string(i);
    s.insert(0, "bytes of ");
    return s;
  }
  static std::string Win(const std::string& name) {
    std::string s = "D:\\";
    s.append(name);
    return s;
  }
  // n files written and closed inside one batch; its Finish.
  bool CopyInBatch(int n) {
    platform::HostSyncBatch batch;
    for (int i = 0; i < n; ++i) {
      HANDLE h = Create(Name(i));
      if (h == INVALID_HANDLE_VALUE || !Write(h, Bytes(i)) || !CloseHandle(h)) return false;
    }
    const bool ok = batch.Finish();
    error = ok ? 0 : GetLastError();
    return ok;
  }
  bool Exists(int i) const { return access((T + "/" + Name(i)).c_str(), F_OK) == 0; }
  std::string Content(int i) const {
    std::string s;
    return zktest::ReadFile(T + "/" + Name(i), s) ? s : "";
  }

  zktest::TempDir dir;
  std::string T;
  PlatformEnv env;
  Seen seen;
  DWORD error = 0;
};

TEST_F(HostSyncBatchWays, OneSyncfsOnTheFirstOpenedFileAndNoFileSyncs) {
  platform::SetHostSyncWayForTest(platform::HostSyncWay::Whole);
  {
    platform::HostSyncBatch batch;
    // Opened first, closed last: its descriptor is the one older than every write.
    HANDLE first = Create("first.txt");
    ASSERT_NE(first, INVALID_HANDLE_VALUE);
    for (int i = 0; i < 300; ++i) {
      HANDLE h = Create(Name(i));
      ASSERT_NE(h, INVALID_HANDLE_VALUE);
      ASSERT_TRUE(Write(h, Bytes(i)));
      ASSERT_TRUE(CloseHandle(h));
    }
    ASSERT_TRUE(Write(first, "first"));
    ASSERT_TRUE(CloseHandle(first));
    EXPECT_TRUE(seen.wholes.empty());  // nothing waits before the batch's end
    EXPECT_TRUE(batch.Finish());
  }
  EXPECT_EQ(seen.wholes, std::vector<std::string>{"first.txt"});
  EXPECT_TRUE(seen.files.empty());
  for (int i = 0; i < 300; ++i) EXPECT_EQ(Content(i), Bytes(i)) << i;
}

TEST_F(HostSyncBatchWays, AfterASyncfsErrorEachFilesOwnSyncFindsTheFailedOnesAndTheyGo) {
  platform::SetHostSyncWayForTest(platform::HostSyncWay::Whole);
  seen.wholeFails = true;
  seen.filesFailing = {Name(0), Name(57), Name(199)};
  EXPECT_FALSE(CopyInBatch(200));
  EXPECT_EQ(error, static_cast<DWORD>(ERROR_IO_DEVICE));
  EXPECT_EQ(seen.wholes.size(), 1u);
  EXPECT_EQ(seen.files.size(), 200u);  // every file held was asked
  for (int i = 0; i < 200; ++i) {
    if (seen.filesFailing.count(Name(i)))
      EXPECT_FALSE(Exists(i)) << i;
    else
      EXPECT_EQ(Content(i), Bytes(i)) << i;
  }
}

TEST_F(HostSyncBatchWays, ASyncfsErrorNoFileOwnsStillFailsAndRemovesNothing) {
  platform::SetHostSyncWayForTest(platform::HostSyncWay::Whole);
  seen.wholeFails = true;
  EXPECT_FALSE(CopyInBatch(50));
  EXPECT_EQ(error, static_cast<DWORD>(ERROR_IO_DEVICE));
  EXPECT_EQ(seen.files.size(), 50u);
  for (int i = 0; i < 50; ++i) EXPECT_EQ(Content(i), Bytes(i)) << i;
  // The next batch starts clean.
  seen = Seen{};
  platform::HostSyncBatch again;
  EXPECT_TRUE(again.Finish());
}

TEST_F(HostSyncBatchWays, FileByFileSyncsEachAndNeverTheFileSystem) {
  platform::SetHostSyncWayForTest(platform::HostSyncWay::PerFile);
  EXPECT_TRUE(CopyInBatch(40));
  EXPECT_TRUE(seen.wholes.empty());
  std::vector<std::string> want;
  for (int i = 0; i < 40; ++i) want.push_back(Name(i));
  EXPECT_EQ(seen.files, want);

  seen = Seen{};
  seen.filesFailing = {Name(3)};
  for (int i = 0; i < 40; ++i) ASSERT_TRUE(DeleteFileA(Win(Name(i)).c_str())) << i;
  EXPECT_FALSE(CopyInBatch(40));
  EXPECT_TRUE(seen.wholes.empty());
  EXPECT_FALSE(Exists(3));
  EXPECT_EQ(Content(4), Bytes(4));
}

// More files than a batch holds at once: each drain is one syncfs, on a file of its own
// part, and no descriptor is left.
TEST_F(HostSyncBatchWays, ADrainOfHeldFilesSyncsOnceForEachPart) {
  platform::SetHostSyncWayForTest(platform::HostSyncWay::Whole);
  struct rlimit r {};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &r), 0);
  const size_t held = r.rlim_cur == RLIM_INFINITY
                          ? 1024
                          : std::clamp<size_t>(static_cast<size_t>(r.rlim_cur) / 4, 16, 4096);
  const int n = static_cast<int>(held + held / 2);
  EXPECT_TRUE(CopyInBatch(n));
  ASSERT_EQ(seen.wholes.size(), 2u);
  EXPECT_EQ(seen.wholes[0], Name(0));
  EXPECT_EQ(seen.wholes[1], Name(static_cast<int>(held)));
  EXPECT_TRUE(seen.files.empty());
  EXPECT_EQ(Content(n - 1), Bytes(n - 1));
}

// A file system in memory has no disk to wait for: nothing is asked of it.
TEST_F(HostSyncBatchWays, AFileSystemInMemoryIsNotSynced) {
  zktest::InMemoryTemp memory;
  zktest::TempDir shm;
  if (RealDir(shm.path()).rfind("/dev/shm", 0) != 0) GTEST_SKIP() << "no /dev/shm here";
  env.Set("ZK_DRIVES", "D=" + RealDir(shm.path()));
  ASSERT_EQ(env.Apply(), "");
  T = RealDir(shm.path());
  EXPECT_TRUE(CopyInBatch(20));
  EXPECT_TRUE(seen.wholes.empty());
  EXPECT_TRUE(seen.files.empty());
  EXPECT_EQ(Content(19), Bytes(19));
}

}  // namespace
