// Partition range locks between processes.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "PlatformEnv.h"
#include "TestSupport.h"
#include "platform/Platform.h"

namespace {

using platform::LockVolumeRange;
using platform::UnlockVolumeRange;
using platform::VolumeLockResult;

class PlatformVolumeLock : public ::testing::Test {
 protected:
  void SetUp() override {
    T = RealDir(dir.path());
    img = T + "/disk.img";
    ASSERT_TRUE(zktest::MakeImage(img, 8 << 20, "label: dos\n2048,4096,c\n6144,4096,83\n"));
    env.Set("ZK_STATE", T + "/state").Set("ZK_DISKS", img + ":" + img + ",ro");
    ASSERT_EQ(env.Apply(), "");
  }
  // Runs a lock attempt in a child process and answers its result.
  static int InChild(u64 start, u64 sectors) {
    pid_t pid = fork();
    if (pid == 0) {
      u32 id = 0;
      VolumeLockResult r = LockVolumeRange(0, start, sectors, &id);
      _exit(static_cast<int>(r));
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  // Whether another program (python's fcntl.lockf, POSIX record locks) can lock the range.
  bool PythonCanLock(u64 start, u64 sectors) {
    std::string cmd =
        "python3 -c 'import fcntl,os,sys\nfd=os.open(sys.argv[1],os.O_RDWR)\n"
        "try:\n  fcntl.lockf(fd,fcntl.LOCK_EX|fcntl.LOCK_NB," +
        std::to_string(sectors * 512) + "," + std::to_string(start * 512) +
        ")\nexcept OSError:\n  sys.exit(3)' " + zktest::Quote(img);
    return zktest::Run(cmd).status == 0;
  }
  zktest::TempDir dir;
  std::string T, img;
  PlatformEnv env;
};

TEST_F(PlatformVolumeLock, SecondProcessIsRefused) {
  u32 id = 0;
  ASSERT_EQ(LockVolumeRange(0, 2048, 4096, &id), VolumeLockResult::Locked);
  EXPECT_NE(id, 0u);
  EXPECT_EQ(InChild(2048, 4096), static_cast<int>(VolumeLockResult::Busy));
  EXPECT_EQ(InChild(4000, 10), static_cast<int>(VolumeLockResult::Busy));      // overlapping
  EXPECT_EQ(InChild(6144, 4096), static_cast<int>(VolumeLockResult::Locked));  // the other one
  EXPECT_FALSE(PythonCanLock(2048, 4096));
  EXPECT_TRUE(PythonCanLock(6144, 4096));
  // Closing a disk handle of the same image keeps the lock (it has its own descriptor).
  HANDLE h = CreateFileA("\\\\.\\PhysicalDrive0", GENERIC_READ | GENERIC_WRITE, 3, nullptr,
                         OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  CloseHandle(h);
  EXPECT_FALSE(PythonCanLock(2048, 4096));
  // Within the process an overlapping lock (a logical inside an extended partition)
  // succeeds; the overlap stays held until both are released.
  u32 id2 = 0;
  ASSERT_EQ(LockVolumeRange(0, 3000, 100, &id2), VolumeLockResult::Locked);
  EXPECT_NE(id2, id);
  ASSERT_TRUE(UnlockVolumeRange(id));
  EXPECT_FALSE(UnlockVolumeRange(id));
  EXPECT_FALSE(PythonCanLock(3000, 100));
  EXPECT_EQ(InChild(3050, 1), static_cast<int>(VolumeLockResult::Busy));
  EXPECT_TRUE(PythonCanLock(2048, 952));
  EXPECT_TRUE(PythonCanLock(3100, 3044));
  ASSERT_TRUE(UnlockVolumeRange(id2));
  EXPECT_EQ(InChild(2048, 4096), static_cast<int>(VolumeLockResult::Locked));
  EXPECT_TRUE(PythonCanLock(2048, 4096));
}

TEST_F(PlatformVolumeLock, AnotherHolderKeepsUsOut) {
  // A child holds the lock while the parent tries.
  int ready[2], done[2];
  ASSERT_EQ(pipe(ready), 0);
  ASSERT_EQ(pipe(done), 0);
  pid_t pid = fork();
  if (pid == 0) {
    u32 id = 0;
    char c = LockVolumeRange(0, 2048, 4096, &id) == VolumeLockResult::Locked ? 'L' : 'F';
    (void)!write(ready[1], &c, 1);
    (void)!read(done[0], &c, 1);
    _exit(0);
  }
  char c = 0;
  ASSERT_EQ(read(ready[0], &c, 1), 1);
  EXPECT_EQ(c, 'L');
  u32 id = 0;
  EXPECT_EQ(LockVolumeRange(0, 2048, 4096, &id), VolumeLockResult::Busy);
  EXPECT_EQ(id, 0u);
  (void)!write(done[1], "x", 1);
  waitpid(pid, nullptr, 0);
  // The lock went with the process.
  EXPECT_EQ(LockVolumeRange(0, 2048, 4096, &id), VolumeLockResult::Locked);
  EXPECT_TRUE(UnlockVolumeRange(id));
  for (int fd : {ready[0], ready[1], done[0], done[1]}) close(fd);
}

TEST_F(PlatformVolumeLock, BadArgumentsAndReadOnlyEntries) {
  u32 id = 0;
  EXPECT_EQ(LockVolumeRange(5, 0, 1, &id), VolumeLockResult::BadArgument);
  EXPECT_EQ(LockVolumeRange(0, 16384, 1, &id), VolumeLockResult::BadArgument);  // past the end
  EXPECT_EQ(LockVolumeRange(0, 16000, 1000, &id), VolumeLockResult::BadArgument);
  EXPECT_EQ(LockVolumeRange(0, 1, ~0ull, &id), VolumeLockResult::BadArgument);
  EXPECT_EQ(LockVolumeRange(0, 0, 0, &id), VolumeLockResult::BadArgument);
  EXPECT_EQ(LockVolumeRange(0, 0, 1, nullptr), VolumeLockResult::BadArgument);
  // A read-only entry takes a read lock: still a writer elsewhere is kept out.
  ASSERT_EQ(LockVolumeRange(1, 6144, 4096, &id), VolumeLockResult::Locked);
  EXPECT_FALSE(PythonCanLock(6144, 4096));
  EXPECT_EQ(InChild(6144, 4096), static_cast<int>(VolumeLockResult::Busy));
  EXPECT_TRUE(UnlockVolumeRange(id));
  EXPECT_FALSE(platform::HostHoldsRange(0, 2048, 4096));  // images are never host-mounted
}

}  // namespace
