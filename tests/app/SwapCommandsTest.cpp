// partition-info and check-disk on swap partitions, typed as a user would in bash:
// a disk path with blanks, the output to a pipe. Areas by mkswap; damaged ones are
// refused and left as they were.
#include <gtest/gtest.h>

#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "AppRun.h"
#include "tests/support/TestSupport.h"
#include "tests/support/disk_Engine.h"
#include "tests/support/swap_Areas.h"

namespace {

// Partition 1 takes sectors 2048 to 4095, so partition 2 begins right after it.
constexpr std::uint64_t kSwapStart = 4096;   // the second partition of the disk

// A disk whose second partition is a swap area of `sects` made by mkswap.
std::string SwapDisk(const zktest::TempDir& dir, std::uint64_t sects) {
  const std::string image = dir.File("my disks/swap disk.img");
  zktest::Run("mkdir -p " + zktest::Quote(dir.File("my disks")));
  // The image runs 2048 sectors past the end of the swap partition. These checks are EXPECT
  // because gtest's ASSERT macros cannot return from a function with a value; a failed step is
  // recorded and the test goes on.
  EXPECT_TRUE(zktest::MakeImage(image, (kSwapStart + sects + 2048) * 512,
                                "label: dos\n2048,2048,83\n4096," + std::to_string(sects) + ",82\n"));
  EXPECT_TRUE(zktest::MkSwapArea(image, kSwapStart, sects,
                                 "-L 'my swap' -U 0b9e2a4c-1d3f-4e5a-8b7c-6d5e4f3a2b1c"));
  EXPECT_TRUE(zktest::MarkPreferenceSector(image));
  return image;
}

// zkaccess with these words, in bash, output through cat.
zktest::RunResult Typed(const zktest::TempDir& dir, const std::string& image,
                        const std::string& words) {
  // Paths are quoted once here for bash -c and the whole line once more below for the outer shell,
  // so blanks survive both. The state file stays in the temporary directory, apart from other
  // runs.
  const std::string line = "cd " + zktest::Quote(dir.path()) + " && ZK_DISKS=" +
                           zktest::Quote(image) + " ZK_STATE=" + zktest::Quote(dir.File("state")) +
                           " " + zktest::Quote(apptest::AppPath()) + " " + words + " | cat";
  // Without pipefail the status would be that of cat, and a refused command would look like a
  // success.
  return zktest::Run("bash -o pipefail -c " + zktest::Quote(line));
}

std::vector<std::string> Words(const std::string& line) {
  std::istringstream in(line);
  std::vector<std::string> w;
  for (std::string s; in >> s;) w.push_back(s);
  return w;
}

// The words of the partition-info row that names LSWAP.
std::vector<std::string> SwapRow(const std::string& out) {
  // With no such row the result is empty, so callers check the size before they index it.
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);)
    if (line.find("LSWAP") != std::string::npos) return Words(line);
  return {};
}

// Eight sectors of 512 bytes are 4096 bytes, the first page of the area.
std::string Header(const std::string& image) { return zktest::ReadSectors(image, kSwapStart, 8); }

// Writes in the host's byte order; at + 4 must not pass the end of the page.
void PutU32(std::string& page, size_t at, std::uint32_t v) { std::memcpy(&page[at], &v, 4); }

}  // namespace

TEST(SwapCommands, PartitionInfoAndCheckDiskOnMkswapAreas) {
  for (std::uint64_t sects : {2048ull, 131072ull, 6291456ull}) {   // 1 MiB, 64 MiB, 3 GiB
    SCOPED_TRACE(sects);
    zktest::TempDir dir;
    const std::string image = SwapDisk(dir, sects);
    zktest::RunResult info = Typed(dir, image, "-partition-info");
    ASSERT_EQ(info.status, 0) << info.output;
    std::vector<std::string> row = SwapRow(info.output);
    // Eight words put type at 6 or more, so the lookups back to type - 3 stay inside the row.
    ASSERT_GE(row.size(), 8u) << info.output;
    // ... 2: size used LSWAP SWAPSPACE2
    const size_t type = row.size() - 2;
    EXPECT_EQ(row[type], "LSWAP");
    EXPECT_EQ(row[type + 1], "SWAPSPACE2");
    EXPECT_EQ(row[type - 1], "0") << "used MiB";
    // Adding 1024 sectors rounds to the nearest MiB: 131072 sectors give 132096 / 2048 = 64.
    EXPECT_EQ(row[type - 2], std::to_string((sects + 1024) / 2048)) << "size MiB";
    EXPECT_EQ(row[type - 3], "2:");

    const std::string before = Header(image);
    zktest::RunResult check = Typed(dir, image, "-check-disk 2:");
    EXPECT_EQ(check.status, 0) << check.output;
    EXPECT_NE(check.output.find("Check Disk on 2: completed successfully"), std::string::npos)
        << check.output;
    EXPECT_EQ(Header(image), before);
    EXPECT_EQ(zktest::SwapBlkid(image, kSwapStart, "LABEL"), "my swap");
  }
}

TEST(SwapCommands, CheckDiskRefusesDamagedHeaders) {
  const std::uint64_t sects = 8192;
  struct Case {
    const char* what;
    size_t at;
    // For the last page, 8192 sectors hold 1024 pages of 4 KiB, so 1029 lies beyond the partition.
    // The bad page list has room for 637 entries in a 4 KiB header, fewer than 700.
    std::uint32_t value;
    const char* code;
  } cases[] = {
      {"version 2", 1024, 2, "102"},
      {"last page past the partition", 1028, sects / 8 + 5, "56"},
      {"700 bad pages", 1032, 700, "102"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A new disk for each case keeps one damage from hiding another.
    zktest::TempDir dir;
    const std::string image = SwapDisk(dir, sects);
    std::string page = Header(image);
    PutU32(page, c.at, c.value);
    ASSERT_TRUE(zktest::WriteSectors(image, kSwapStart, page));
    // Hashed after the damage is written, over the whole image, so a write anywhere on the disk
    // shows up.
    const std::string before = zktest::Sha256(image);
    zktest::RunResult check = Typed(dir, image, "-check-disk 2:");
    EXPECT_NE(check.status, 0) << check.output;
    EXPECT_EQ(check.output.find("completed successfully"), std::string::npos) << check.output;
    EXPECT_NE(check.output.find(c.code), std::string::npos) << check.output;
    EXPECT_EQ(zktest::Sha256(image), before);
  }
}
