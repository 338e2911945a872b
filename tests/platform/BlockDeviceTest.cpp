// Block devices through loop devices over image files (needs root and loop devices;
// the test says so when it cannot run).
#include <gtest/gtest.h>

#include <string>

#include "PlatformEnv.h"
#include "TestSupport.h"
#include "platform/Platform.h"

namespace {

// Attaches an image to a free loop device for as long as the object lives. When losetup fails,
// device() stays empty and why() holds its output, which NEED_LOOP prints. Declare it after the
// TempDir, so that the device is detached before the image's directory goes.
class LoopDevice {
 public:
  LoopDevice(const std::string& image, const std::string& options) {
    auto r = zktest::Run("losetup -f --show " + options + " " + zktest::Quote(image));
    // rfind at position 0 is a prefix test. The name is cut at the newline because device() is
    // pasted into commands and into ZK_DISKS.
    if (r.status == 0 && r.output.rfind("/dev/loop", 0) == 0) {
      device_ = r.output.substr(0, r.output.find('\n'));
    } else {
      why_ = r.output;
    }
  }
  ~LoopDevice() {
    if (!device_.empty()) zktest::Run("losetup -d " + device_);
  }
  const std::string& device() const { return device_; }
  const std::string& why() const { return why_; }

 private:
  std::string device_, why_;
};

// Expands to a bare if whose GTEST_SKIP returns from the enclosing function, so it belongs in the
// test body itself, after the LoopDevice and before device() is used.
#define NEED_LOOP(loop)                                                             \
  if (geteuid() != 0 || (loop).device().empty())                                    \
  GTEST_SKIP() << "no loop device (needs root and /dev/loop*): " << (loop).why()

TEST(PlatformBlockDevice, SectorSizeOtherThan512IsRefused) {
  zktest::TempDir t;
  ASSERT_TRUE(zktest::MakeImage(t.File("big.img"), 8 << 20, ""));
  LoopDevice loop(t.File("big.img"), "-b 4096");
  NEED_LOOP(loop);
  PlatformEnv env;
  env.Set("ZK_STATE", t.File("state")).Set("ZK_DISKS", loop.device());
  EXPECT_EQ(env.Apply(), "ZK_DISKS: cannot use " + loop.device() +
                             ": its logical sector size is 4096 bytes, not 512");
}

TEST(PlatformBlockDevice, ReadsWritesAndEnds) {
  zktest::TempDir t;
  // 4 MiB is 8192 sectors and the partition takes 2048 to 6143, so sector 9, written below,
  // touches neither the table in sector 0 nor the partition.
  ASSERT_TRUE(zktest::MakeImage(t.File("d.img"), 4 << 20, "label: dos\n2048,4096,c\n"));
  std::string image = t.File("d.img");
  {
    LoopDevice loop(image, "");
    NEED_LOOP(loop);
    PlatformEnv env;
    env.Set("ZK_STATE", t.File("state")).Set("ZK_DISKS", loop.device());
    ASSERT_EQ(env.Apply(), "");
    ASSERT_EQ(platform::GetConfig().disks.size(), 1u);
    EXPECT_TRUE(platform::GetConfig().disks[0].blockDevice);
    EXPECT_EQ(platform::GetConfig().disks[0].sizeBytes, 4u << 20);
    HANDLE h = CreateFileA("\\\\.\\PhysicalDrive0", GENERIC_READ | GENERIC_WRITE, 3, nullptr,
                           OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    std::string buf(512, '\0');
    DWORD n;
    ASSERT_TRUE(ReadFile(h, buf.data(), 512, &n, nullptr));
    EXPECT_EQ(buf, zktest::ReadSectors(image, 0, 1));
    std::string data(512, 'B');
    SetFilePointer(h, 512 * 9, nullptr, FILE_BEGIN);
    ASSERT_TRUE(WriteFile(h, data.data(), 512, &n, nullptr));
    ASSERT_TRUE(FlushFileBuffers(h));
    // 4 << 20 is the first byte past the end (the last sector is 8191), so the read and the write
    // below both fail, each with its own error code.
    SetFilePointer(h, 4 << 20, nullptr, FILE_BEGIN);
    EXPECT_FALSE(ReadFile(h, buf.data(), 512, &n, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_READ_FAULT);
    EXPECT_FALSE(WriteFile(h, data.data(), 512, &n, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_WRITE_FAULT);
    DWORD got;
    EXPECT_TRUE(DeviceIoControl(h, IOCTL_DISK_INTERNAL_SET_VERIFY, nullptr, 0, nullptr, 0, &got,
                                nullptr));
    CloseHandle(h);
  }
  EXPECT_EQ(zktest::ReadSectors(image, 9, 1), std::string(512, 'B'));

  // A device the host made read-only is a read-only entry without ",ro".
  std::string before = zktest::Sha256(image);
  LoopDevice ro(image, "-r");
  NEED_LOOP(ro);
  PlatformEnv env;
  env.Set("ZK_STATE", t.File("state")).Set("ZK_DISKS", ro.device());
  ASSERT_EQ(env.Apply(), "");
  EXPECT_TRUE(platform::GetConfig().disks[0].readOnly);
  // Opening with GENERIC_WRITE still succeeds on a read-only entry; the refusal comes from
  // WriteFile.
  HANDLE h = CreateFileA("\\\\.\\PhysicalDrive0", GENERIC_READ | GENERIC_WRITE, 3, nullptr,
                         OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  std::string data(512, 'C');
  DWORD n;
  EXPECT_FALSE(WriteFile(h, data.data(), 512, &n, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_WRITE_PROTECT);
  CloseHandle(h);
  // The hash was taken after the first half wrote sector 9, so it covers this second half alone.
  EXPECT_EQ(zktest::Sha256(image), before);
}

}  // namespace

namespace {

// A file system mounted straight on a loop device: every range of it is held by the
// host and cannot be locked; after the unmount it can.
TEST(PlatformBlockDevice, MountedDeviceCannotBeLocked) {
  zktest::TempDir t;
  std::string image = t.File("fs.img");
  ASSERT_TRUE(zktest::MakeImage(image, 8 << 20, ""));
  // -F lets mkfs.ext4 work on a plain file. The file system fills the image, with no partition
  // table.
  ASSERT_EQ(zktest::Run("mkfs.ext4 -q -F " + zktest::Quote(image)).status, 0);
  LoopDevice loop(image, "");
  NEED_LOOP(loop);
  std::string mnt = t.File("mnt");
  ASSERT_EQ(zktest::Run("mkdir -p " + zktest::Quote(mnt)).status, 0);
  auto m = zktest::Run("mount " + loop.device() + " " + zktest::Quote(mnt));
  if (m.status != 0) GTEST_SKIP() << "cannot mount here: " << m.output;
  // Declared after t and loop, this guard is destroyed before them, so the unmount comes before
  // the detach and the removal of the directory, even when an ASSERT returns early. The done flag
  // keeps the destructor from repeating an explicit Now().
  struct Unmount {
    std::string dir;
    bool done = false;
    void Now() {
      if (!done) zktest::Run("umount " + zktest::Quote(dir));
      done = true;
    }
    ~Unmount() { Now(); }
  } unmount{mnt};
  PlatformEnv env;
  env.Set("ZK_STATE", t.File("state")).Set("ZK_DISKS", loop.device());
  ASSERT_EQ(env.Apply(), "");
  EXPECT_TRUE(platform::HostHoldsRange(0, 0, 16));
  u32 id = 0;
  // A refused lock leaves id at 0. The same call is repeated after the unmount, so the mount alone
  // makes the difference.
  EXPECT_EQ(platform::LockVolumeRange(0, 2048, 100, &id), platform::VolumeLockResult::Mounted);
  EXPECT_EQ(id, 0u);
  unmount.Now();
  EXPECT_FALSE(platform::HostHoldsRange(0, 0, 16));
  ASSERT_EQ(platform::LockVolumeRange(0, 2048, 100, &id), platform::VolumeLockResult::Locked);
  EXPECT_TRUE(platform::UnlockVolumeRange(id));
}

}  // namespace
