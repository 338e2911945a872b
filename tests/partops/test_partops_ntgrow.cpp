// Online growth of mounted NTFS volumes over disk images: no image partition is
// mounted by Windows, so every growth is refused before or by the host, and the
// image is never touched.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "engine/disk/Disk.h"
#include "engine/disk/PI.h"
#include "partops/NtGrowVolume.h"
#include "platform/Config.h"
#include "platform/Disk.h"
#include "platform/WinError.h"
#include "support/TestSupport.h"
#include "support/disk_Engine.h"

using namespace zktest;

namespace {

// Checks the growth calls for mounted volumes against one NTFS partition on a fresh image per
// test. SetUp formats the volume, records the image's hash and starts an engine session. The tests
// then call the growth functions and compare their status codes. TearDown ends the session and
// hashes the image again, so every test also proves that nothing was written.
constexpr u32 kStart = 2048;
constexpr u32 kSects = 16384;

class NtGrow : public ::testing::Test {
 protected:
  void SetUp() override {
    image = dir.File("ntfs disk.img");
    // The 8,192 sectors behind the partition leave room for the growth the tests request, so lack
    // of space cannot be the reason for a refusal.
    ASSERT_TRUE(MakeImage(image, u64(kStart + kSects + 8192) * 512,
                          "label: dos\n2048,16384,7\n"));
    ASSERT_TRUE(MkfsNtfs(image, kStart, kSects, "-L grow"));
    ASSERT_TRUE(MarkPreferenceSector(image));
    before = Sha256(image);
    SetDiskEnvironment(dir, image);
    engine = std::make_unique<EngineSession>();
    ASSERT_EQ(engine->Start(), ZK_OK);
    pi = PartitionAt(kStart);
    ASSERT_NE(pi, nullptr);
  }
  // The session ends before the image is hashed, and the version setting is dropped and reloaded
  // so that it does not reach the next test.
  void TearDown() override {
    engine.reset();
    unsetenv("ZK_WINVER");
    platform::ReloadConfig();
    if (!image.empty()) {
      EXPECT_EQ(Sha256(image), before);
    }
  }
  void SetWinVer(const char* name) {
    setenv("ZK_WINVER", name, 1);
    platform::ReloadConfig();
  }

  TempDir dir;
  std::string image, before;
  std::unique_ptr<EngineSession> engine;
  PART_INFO* pi = nullptr;
};

TEST_F(NtGrow, NoGrowthAShrinkOrAnUnmountedVolumeGiveFour) {
  const u32 length = pi->NumSects;
  EXPECT_EQ(ntGrowVolume(nullptr, length + 100), 4u);
  EXPECT_EQ(ntGrowVolume(pi, length), 4u);
  EXPECT_EQ(ntGrowVolume(pi, length - 1), 4u);
  EXPECT_EQ(ntGrowVolume(pi, length + 8192), 4u);   // Windows has not mounted it
  pi->DriveLetter = 'E';                            // a letter Windows does not know
  EXPECT_EQ(ntGrowVolume(pi, length + 8192), 4u);
  EXPECT_EQ(pi->NumSects, length);
}

TEST_F(NtGrow, NtFourRefusesTheGrowthAndEveryCall) {
  SetWinVer("nt4");
  const u32 length = pi->NumSects;
  EXPECT_EQ(ntGrowVolume(pi, length + 8192), 1u);
  // An unchanged length gives 4 even under "nt4", where a real growth gives 1.
  EXPECT_EQ(ntGrowVolume(pi, length), 4u);   // the length is checked first
  EXPECT_EQ(ntGrowPartition(nullptr, 'D', 100), 1u);
  STORAGE_DEVICE_NUMBER number{};
  EXPECT_EQ(ntGetStorageDeviceNumber('D', &number, sizeof number), 1u);
  EXPECT_EQ(ntExtendVolume('D', 100), 1u);
  EXPECT_EQ(pi->NumSects, length);
}

TEST_F(NtGrow, CallsWithALetterGetTheHostsAnswerMapped) {
  const ZKSTATUS notFound = ConvertOsError(ERROR_FILE_NOT_FOUND);
  // Were the mapped code 0, the comparisons below would also accept success.
  ASSERT_NE(notFound, 0u);
  STORAGE_DEVICE_NUMBER number{};
  // A marker value: a failed query must leave it as it is.
  u32 sects = 77;
  for (char letter : {'D', 'z'}) {
    SCOPED_TRACE(letter);
    EXPECT_EQ(ntGrowPartition(nullptr, letter, 100), notFound);
    EXPECT_EQ(ntGetStorageDeviceNumber(letter, &number, sizeof number), notFound);
    EXPECT_EQ(ntGetPartitionSects(letter, &sects), notFound);
    EXPECT_EQ(ntExtendVolume(letter, 100000), notFound);
  }
  EXPECT_EQ(sects, 77u);
  EXPECT_EQ(ntGetPartitionSects('D', nullptr), 4u);
  for (char letter : {'A', 'B', 'a', 'b', '1'}) {
    SCOPED_TRACE(letter);
    EXPECT_EQ(ntGetStorageDeviceNumber(letter, &number, sizeof number), 4u);
    EXPECT_EQ(ntGrowPartition(nullptr, letter, 100), 4u);
  }
}

}  // namespace
