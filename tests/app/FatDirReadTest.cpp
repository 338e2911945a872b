// A FAT directory is read a cluster at a time: a sector of the directory's cluster
// that cannot be read, past the directory's end mark, must not cost it any entry, with
// failed reads reported or turned into zeros (the IRE switch).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "AppRun.h"
#include "tests/support/TestSupport.h"

using namespace apptest;

namespace {

constexpr std::uint64_t kStart = 2048, kSectors = 600000;   // enough clusters of 8 sectors for FAT32

std::uint32_t Le(const std::string& s, size_t at, int bytes) {
  std::uint32_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = v << 8 | static_cast<unsigned char>(s[at + i]);
  return v;
}

TEST(FatDirRead, AnUnreadableSectorPastTheEndCostsNoEntry) {
  zktest::TempDir dir;
  const std::string image = dir.File("disk.img");
  ASSERT_TRUE(zktest::MakeImage(image, 300u << 20, "label: dos\n2048,600000,c\n"));
  ASSERT_TRUE(zktest::MkfsFat(image, kStart, kSectors, "-F 32 -s 8"));
  ASSERT_TRUE(zktest::MmdIn(image, kStart, "/sub"));
  std::vector<std::string> names;
  for (int i = 0; i < 12; ++i) names.push_back("file number " + std::to_string(10 + i) + ".txt");
  for (const std::string& name : names) {
    const std::string host = dir.File(name);
    ASSERT_TRUE(zktest::WriteFile(host, "bytes of " + name));
    ASSERT_TRUE(zktest::McopyIn(image, kStart, host, "/sub/" + name));
  }
  // The directory's first cluster (its short entry in the root's first sector): the
  // names and their long entries fill its first three sectors. No sector of it is
  // read before the listing.
  const std::string boot = zktest::ReadSectors(image, kStart, 1);
  const std::uint32_t reserved = Le(boot, 14, 2), fats = static_cast<unsigned char>(boot[16]);
  const std::uint32_t perFat = Le(boot, 36, 4), spc = static_cast<unsigned char>(boot[13]);
  ASSERT_EQ(spc, 8u);
  ASSERT_EQ(Le(boot, 44, 4), 2u);   // root cluster
  const std::uint64_t data = kStart + reserved + static_cast<std::uint64_t>(fats) * perFat;
  const std::string root = zktest::ReadSectors(image, data, 1);
  std::uint32_t cluster = 0;
  for (size_t at = 0; at + 32 <= root.size(); at += 32)
    if (root.compare(at, 11, "SUB        ") == 0) cluster = Le(root, at + 20, 2) << 16 | Le(root, at + 26, 2);
  ASSERT_GE(cluster, 3u);
  const std::uint64_t first = data + static_cast<std::uint64_t>(cluster - 2) * spc;
  ASSERT_NE(zktest::ReadSectors(image, first + 2, 1), std::string(512, '\0'));
  ASSERT_EQ(zktest::ReadSectors(image, first + 3, 1), std::string(512, '\0'));
  const std::string bad = "read@0:" + std::to_string(first + 5);
  for (const bool ignore : {false, true}) {
    SCOPED_TRACE(ignore ? "IRE" : "plain");
    std::vector<std::string> args;
    if (ignore) args = {"-engine", "IRE"};
    for (const char* a : {"-list", "1:\\sub"}) args.push_back(a);
    setenv("ZK_FAULTS", bad.c_str(), 1);
    AppResult r = RunOnDisks(dir.path(), image, args);
    unsetenv("ZK_FAULTS");
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    for (const std::string& name : names)
      EXPECT_NE(r.out.find("\\" + name), std::string::npos) << name << "\n" << r.out;
    EXPECT_NE(r.out.find("12 files"), std::string::npos) << r.out;
  }
}

}  // namespace
