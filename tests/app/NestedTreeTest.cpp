// Trees nested deeper than the engine has logical-I/O handles: copied out, copied
// in and removed in full on FAT, NTFS and ext2, and left clean for the peer checker.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "AppRun.h"
#include "TestSupport.h"

namespace {

using apptest::AppResult;
using zktest::Quote;

constexpr std::uint64_t kStart = 2048, kSects = 40960;
// Deep enough to pass the 16 handles many times over, short enough ("\a" a level)
// for the path limits of the volumes and of the host.
constexpr int kLevels = 90;

struct Volume {
  const char* name;
  const char* type;
  bool (*make)(const std::string& image);
  zktest::RunResult (*check)(const std::string& image, std::uint64_t, std::uint64_t);
};

const Volume kVolumes[] = {
    {"fat", "6", [](const std::string& i) { return zktest::MkfsFat(i, kStart, kSects, "-F 16"); },
     zktest::FsckFat},
    {"ntfs", "7", [](const std::string& i) { return zktest::MkfsNtfs(i, kStart, kSects, ""); },
     zktest::NtfsCheck},
    {"ext2", "83",
     [](const std::string& i) {
       return zktest::MkfsExt(i, kStart, kSects, "-t ext2 -b 1024 -O ^ext_attr,^resize_inode,^dir_index");
     },
     zktest::E2fsck},
};

class NestedTree : public ::testing::TestWithParam<Volume> {};

}  // namespace

INSTANTIATE_TEST_SUITE_P(Volumes, NestedTree, ::testing::ValuesIn(kVolumes),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_P(NestedTree, CopiesAndRemovesEveryLevel) {
  const Volume& v = GetParam();
  zktest::TempDir dir;
  const std::string image = dir.File("d.img");
  ASSERT_TRUE(zktest::MakeImage(image, 24ull << 20, "label: dos\n2048,40960," + std::string(v.type) + "\n"));
  ASSERT_TRUE(v.make(image));
  std::string deep = "src";
  for (int i = 0; i < kLevels; ++i) {
    deep += "/a";
    if (i == kLevels / 2) zktest::RunOk("mkdir -p " + Quote(dir.File(deep)) + " && printf middle > " + Quote(dir.File(deep + "/m.txt")));
  }
  zktest::RunOk("mkdir -p " + Quote(dir.File(deep)) + " && printf bottom > " + Quote(dir.File(deep + "/b.txt")));
  auto run = [&](const std::vector<std::string>& args) {
    return apptest::RunOnDisks(dir.path(), image, args);
  };
  AppResult r = run({"-recursive", "yes", "-copy", "src", "1:\\t"});
  ASSERT_EQ(r.status, 0) << r.out;
  r = run({"-recursive", "yes", "-copy", "1:\\t", "o"});
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(zktest::Run("cd " + Quote(dir.path()) + " && diff -r src o").status, 0);
  r = run({"-recursive", "yes", "-list", "1:\\t"});
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_TRUE(r.out.find("\\b.txt") != std::string::npos) << r.out;
  r = run({"-recursive", "yes", "-delete-tree", "1:\\t"});
  ASSERT_EQ(r.status, 0) << r.out;
  const zktest::RunResult check = v.check(image, kStart, kSects);
  EXPECT_EQ(check.status, 0) << check.output;
  r = run({"-list", "1:\\t"});
  EXPECT_NE(r.status, 0) << r.out;
}
