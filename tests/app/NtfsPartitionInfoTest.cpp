// partition-info on NTFS partitions, typed as a user would in bash (a disk path
// with blanks, the output to a pipe): the used column against ntfsinfo's free
// clusters, on volumes of three cluster sizes that are not first on their disk,
// empty and with files copied in by ntfscp.
#include <gtest/gtest.h>

#include <cstdio>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "AppRun.h"
#include "tests/support/TestSupport.h"
#include "tests/support/disk_Engine.h"

namespace {

// Checks the size and used columns that -partition-info prints for an NTFS partition against
// figures worked out from ntfsinfo's free cluster count. For three cluster sizes, empty and
// filled, the test builds a new image, cuts out the partition, optionally fills and pastes it
// back, then asks both programs. The paste must come before the app runs, or the two would look at
// different volumes.
constexpr std::uint64_t kStart = 8192;
constexpr std::uint64_t kSects = 65536;   // 32 MiB

// Unlike the paths, words goes into the command line unquoted, so it may hold several arguments.
// pipefail passes on a failure of the app that cat would hide.
zktest::RunResult Typed(const zktest::TempDir& dir, const std::string& image, const std::string& words) {
  const std::string line = "cd " + zktest::Quote(dir.path()) + " && ZK_DISKS=" + zktest::Quote(image) +
                           " ZK_STATE=" + zktest::Quote(dir.File("state")) + " " +
                           zktest::Quote(apptest::AppPath()) + " " + words + " | cat";
  return zktest::Run("bash -o pipefail -c " + zktest::Quote(line));
}

// Splits the first line containing " NTFS" at blanks. Without such a line the result is empty,
// which the caller's size check turns into a failure.
std::vector<std::string> NtfsRow(const std::string& out) {
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);)
    if (line.find(" NTFS") != std::string::npos) {
      std::istringstream words(line);
      std::vector<std::string> w;
      for (std::string s; words >> s;) w.push_back(s);
      return w;
    }
  return {};
}

TEST(NtfsPartitionInfo, UsedColumnIsWhatTheFreeClustersLeave) {
  for (const char* tool : {"mkntfs", "ntfsinfo", "ntfscp", "mkfs.fat"}) ASSERT_TRUE(zktest::RequireTool(tool));
  for (std::uint32_t cluster : {512u, 4096u, 65536u}) {
    for (bool filled : {false, true}) {
      SCOPED_TRACE(std::to_string(cluster) + (filled ? " filled" : " empty"));
      zktest::TempDir dir;
      zktest::Run("mkdir -p " + zktest::Quote(dir.File("my disks")));
      const std::string image = dir.File("my disks/ntfs disk.img");
      ASSERT_TRUE(zktest::MakeImage(image, (kStart + kSects + 2048) * 512,
                                    "label: dos\n2048,4096,1\n" + std::to_string(kStart) + "," +
                                        std::to_string(kSects) + ",7\n"));
      ASSERT_TRUE(zktest::MkfsFat(image, 2048, 4096, "-F 12"));
      ASSERT_TRUE(zktest::MkfsNtfs(image, kStart, kSects, "-c " + std::to_string(cluster)));
      ASSERT_TRUE(zktest::MarkPreferenceSector(image));
      const std::string part = dir.File("part.img");
      ASSERT_TRUE(zktest::CutPartition(image, kStart, kSects, part));
      if (filled) {
        // ntfscp changes the cut-out file, which ntfsinfo reads below.
        const std::string src = dir.File("some data.bin");
        zktest::RunOk("head -c 9000000 /dev/urandom > " + zktest::Quote(src));
        zktest::RunOk("ntfscp -q " + zktest::Quote(part) + " " + zktest::Quote(src) + " data.bin");
        ASSERT_TRUE(zktest::PastePartition(image, kStart, part));
      }
      // Kept in a variable because the match results point into this string and are read after the
      // search.
      const std::string m = zktest::Run("ntfsinfo -m " + zktest::Quote(part) + " 2>&1").output;
      std::smatch fm;
      ASSERT_TRUE(std::regex_search(m, fm, std::regex("Free Clusters:\\s*(\\d+)"))) << m;
      // Free clusters become sectors, and the rest becomes MiB. With 4096-byte clusters and 6000
      // free, 65536 - 6000 * 8 = 17536 sectors, or 8.56 MiB, which prints as "9".
      const double used = (static_cast<double>(kSects) - std::stod(fm[1]) * (cluster / 512)) / 2048;
      char expect[32];
      std::snprintf(expect, sizeof expect, "%.0f", used);
      const zktest::RunResult info = Typed(dir, image, "-partition-info");
      ASSERT_EQ(info.status, 0) << info.output;
      const std::vector<std::string> row = NtfsRow(info.output);
      ASSERT_GE(row.size(), 4u) << info.output;
      size_t type = 0;
      while (type < row.size() && row[type] != "NTFS") ++type;
      ASSERT_LT(type, row.size());
      // The columns are counted back from the type, so two must precede it, or the unsigned index
      // would wrap.
      ASSERT_GE(type, 2u);
      EXPECT_EQ(row[type - 1], expect) << info.output;
      EXPECT_EQ(row[type - 2], std::to_string(kSects / 2048)) << info.output;
      if (filled) {
        // 9000000 bytes are about 8.6 MiB, a lower bound that does not depend on ntfsinfo.
        EXPECT_GE(std::stod(row[type - 1]), 8.0);
      }
    }
  }
}

}  // namespace
