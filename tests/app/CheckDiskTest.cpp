// check-disk end to end: the real program over FAT volumes, clean and damaged on
// purpose, in agreement with fsck.fat -n.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "AppRun.h"
#include "TestSupport.h"
#include "disk_Engine.h"
#include "fatcheck_Fixtures.h"

namespace {

using apptest::AppResult;

struct Case {
  const char* damage;  // fat_damage.py kind, or "" for a clean volume
  const char* name1;
  const char* name2;
  bool succeeds;       // "completed successfully" and exit 0
  const char* code;    // a finding code that the output must name, or ""
};

class CheckDiskCommand : public ::testing::TestWithParam<int> {};

TEST_P(CheckDiskCommand, CleanAndDamagedFatVolumes) {
  const zktest::FatCheckVolume& v = zktest::kFatCheckVolumes[GetParam()];
  const Case cases[] = {
      {"", "", "", true, ""},
      {"fatdiff", "", "", false, "2001"},
      {"lost", "", "", false, "2005"},
      {"size", "A.BIN", "", false, "2003"},
      {"crosslink", "A.BIN", "B.BIN", false, "501"},
      {"cycle", "A.BIN", "", false, "501"},
      {"freechain", "SUB", "", false, "2004"},
  };
  {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(v.name) + " " + (*c.damage ? c.damage : "clean"));
      zktest::TempDir dir;
      const std::string image = dir.File("d.img");
      ASSERT_TRUE(zktest::MakeFatCheckImage(image, v));
      if (*c.damage) {
        ASSERT_TRUE(zktest::DamageFat(image, c.damage, c.name1, c.name2));
      }
      zktest::RunResult fsck = zktest::FsckFat(image, zktest::kFatCheckStart, v.sectors);
      // fsck.fat sees the damage too (FAT copies that differ leave its status 0 or 1).
      if (!*c.damage) {
        EXPECT_EQ(fsck.status, 0) << fsck.output;
      }
      if (!c.succeeds) {
        EXPECT_NE(fsck.status, 0) << fsck.output;
      }
      const std::string before = zktest::Sha256(image);

      setenv("ZK_DISKS", image.c_str(), 1);
      setenv("ZK_STATE", dir.File("state").c_str(), 1);
      AppResult r = apptest::RunApp(dir.path(), {"-check-disk", "1:"});
      const bool completed =
          r.out.find("Check Disk on 1: completed successfully") != std::string::npos;
      EXPECT_EQ(completed, c.succeeds) << r.out;
      EXPECT_EQ(r.status == 0, c.succeeds) << r.out;
      if (*c.code) {
        EXPECT_NE(r.err.find(c.code), std::string::npos) << r.err;
      }
      // Without "fix" the check changes nothing.
      EXPECT_EQ(zktest::Sha256(image), before);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(FatTypes, CheckDiskCommand, ::testing::Values(0, 1, 2));

// With "fix", a FAT check that finds problems says that it does not repair them; a
// clean one, and one without "fix", do not.
TEST(CheckDiskFix, FatCheckSaysItDoesNotRepair) {
  const std::string line = "The FAT check reports problems; it does not repair them";
  const zktest::FatCheckVolume& v = zktest::kFatCheckVolumes[0];
  struct {
    const char* damage;
    std::vector<std::string> args;
    bool said;
  } cases[] = {
      {"lost", {"-check-disk", "fix", "1:"}, true},
      {"lost", {"-check-disk", "1:"}, false},
      {"", {"-check-disk", "fix", "1:"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(*c.damage ? c.damage : "clean") + " " + c.args[1]);
    zktest::TempDir dir;
    const std::string image = dir.File("d.img");
    ASSERT_TRUE(zktest::MakeFatCheckImage(image, v));
    if (*c.damage) {
      ASSERT_TRUE(zktest::DamageFat(image, c.damage, "", ""));
    }
    setenv("ZK_DISKS", image.c_str(), 1);
    setenv("ZK_STATE", dir.File("state").c_str(), 1);
    AppResult r = apptest::RunApp(dir.path(), c.args);
    EXPECT_EQ(apptest::HasLine(r, line), c.said) << r.out;
    EXPECT_EQ(r.status == 0, !*c.damage) << r.out;
  }
}

// A partition whose type names a file system that is not there (no boot-sector
// signature): the engine passes it as clean without a look, so check-disk, typed in
// bash into a pipe, must answer that it cannot check it instead of a success.
TEST(CheckDiskUnformatted, ReportsNotSupportedAndFails) {
  struct {
    const char* type;
    const char* words;
  } cases[] = {
      {"7", "-check-disk 1:"},
      {"c", "-check-disk 1:"},
      {"7", "-check-disk fix,1:"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("type ") + c.type + ": " + c.words);
    zktest::TempDir dir;
    const std::string image = dir.File("an empty disk.img");
    ASSERT_TRUE(zktest::MakeImage(image, 8u << 20,
                                  std::string("label: dos\n2048,8192,") + c.type + "\n"));
    ASSERT_TRUE(zktest::MarkPreferenceSector(image));
    const std::string before = zktest::Sha256(image);
    auto typed = [&](const std::string& words) {
      const std::string line = "cd " + zktest::Quote(dir.path()) + " && ZK_DISKS=" +
                               zktest::Quote(image) + " ZK_STATE=" +
                               zktest::Quote(dir.File("state")) + " " +
                               zktest::Quote(apptest::AppPath()) + " " + words + " | cat";
      return zktest::Run("bash -o pipefail -c " + zktest::Quote(line));
    };
    zktest::RunResult info = typed("-partition-info");
    ASSERT_EQ(info.status, 0) << info.output;
    ASSERT_NE(info.output.find("Unformatted"), std::string::npos) << info.output;
    zktest::RunResult check = typed(c.words);
    EXPECT_NE(check.status, 0) << check.output;
    EXPECT_EQ(check.output.find("completed successfully"), std::string::npos) << check.output;
    EXPECT_NE(check.output.find("Check disk Error"), std::string::npos) << check.output;
    EXPECT_NE(check.output.find("not supported"), std::string::npos) << check.output;
    EXPECT_EQ(zktest::Sha256(image), before);
  }
}

}  // namespace
