// The real zkaccess over images with NetWare volumes, as a user types it: the
// front end leaves the NetWare option unset, so nothing NetWare is read or written.
#include <gtest/gtest.h>

#include <string>

#include "nw_Volumes.h"

using namespace zktest;

namespace {

RunResult Zk(const TempDir& dir, const NwVolumes& images, const std::string& args) {
  // Output to a pipe, as from a shell; the program's own status comes back.
  const std::string line = "cd " + Quote(dir.path()) + " && ZK_DISKS=" + Quote(images.disks()) + " ZK_STATE=" +
                           Quote(dir.File("state")) + " " + Quote(std::string(ZK_BINARY_DIR) + "/zkaccess") +
                           " " + args + " 2>&1 | cat; exit ${PIPESTATUS[0]}";
  return Run("bash -c " + Quote(line));
}

}  // namespace

TEST(NwApp, WithoutTheOptionNetWarePartitionsAreListedAndLeftAlone) {
  TempDir dir;
  NwVolumes images(dir, NwStandardVolumes());
  ASSERT_TRUE(images.ok());
  const std::string before = Sha256(images.a) + Sha256(images.b);
  RunResult info = Zk(dir, images, "-partition-info");
  EXPECT_EQ(info.status, 0) << info.output;
  EXPECT_NE(info.output.find("NetWare"), std::string::npos) << info.output;
  // No volume name reaches the listing: the volumes are not read.
  EXPECT_EQ(info.output.find("SYS"), std::string::npos) << info.output;
  EXPECT_EQ(info.output.find("V5"), std::string::npos) << info.output;
  RunResult check = Zk(dir, images, "-check-disk 1:");
  EXPECT_NE(check.status, 0) << check.output;
  EXPECT_EQ(Sha256(images.a) + Sha256(images.b), before);
}
