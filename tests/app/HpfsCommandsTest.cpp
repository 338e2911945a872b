// An HPFS partition as zkaccess shows it, typed in bash with the output to a pipe:
// the type and the boot-sector label from recognition, no usage, and check-disk
// answers that the operation is not supported. The volume comes from the
// generator kept with the HPFS tests.
#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "AppRun.h"
#include "tests/support/TestSupport.h"
#include "tests/support/disk_Engine.h"

namespace {

zktest::RunResult Typed(const zktest::TempDir& dir, const std::string& image,
                        const std::string& words) {
  const std::string line = "cd " + zktest::Quote(dir.path()) + " && ZK_DISKS=" +
                           zktest::Quote(image) + " ZK_STATE=" + zktest::Quote(dir.File("state")) +
                           " " + zktest::Quote(apptest::AppPath()) + " " + words + " | cat";
  return zktest::Run("bash -o pipefail -c " + zktest::Quote(line));
}

}  // namespace

TEST(HpfsCommands, PartitionInfoShowsTypeAndLabelAndCheckDiskIsNotSupported) {
  zktest::TempDir dir;
  const std::string image = dir.File("an hpfs disk.img");
  ASSERT_TRUE(zktest::MakeImage(image, 48u << 20, "label: dos\n2048,40960,7\n"));
  ASSERT_EQ(zktest::RunOk("python3 " +
                          zktest::Quote(std::string(ZK_SOURCE_DIR) + "/tests/fs/hpfs/make_hpfs.py") +
                          " " + zktest::Quote(image) + " --start 2048 --total 40960 --label OS2DATA")
                .status,
            0);
  ASSERT_TRUE(zktest::MarkPreferenceSector(image));
  const std::string before = zktest::Sha256(image);
  zktest::RunResult info = Typed(dir, image, "-partition-info");
  ASSERT_EQ(info.status, 0) << info.output;
  std::string row;
  std::istringstream in(info.output);
  for (std::string line; std::getline(in, line);)
    if (line.find("OS2DATA") != std::string::npos) row = line;
  ASSERT_FALSE(row.empty()) << info.output;
  EXPECT_NE(row.find("HPFS"), std::string::npos) << row;
  EXPECT_NE(row.find(" 20 "), std::string::npos) << row;   // 40960 sectors: 20 MiB

  zktest::RunResult check = Typed(dir, image, "-check-disk 1:");
  EXPECT_NE(check.status, 0) << check.output;
  EXPECT_NE(check.output.find("not supported"), std::string::npos) << check.output;
  // Its usage is not measured, but its boot sector reads: no cause line says otherwise.
  EXPECT_EQ(check.output.find("cannot be read"), std::string::npos) << check.output;
  EXPECT_EQ(zktest::Sha256(image), before);
}
