// A tree copied into a FAT partition with the run cut at every write in turn (the
// host layer's writes@D:N fault): whatever the cut leaves, a file that is there holds
// its own bytes (all of them or a first part, never another file's or old disk
// contents), and the files that were there before are intact. Read back with mtools.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "AppRun.h"
#include "tests/support/TestSupport.h"

namespace {

constexpr std::uint64_t kStart = 2048, kSectors = 69632;   // FAT32, 512-byte clusters

// Bytes that differ from file to file and from place to place.
std::string Pattern(size_t n, unsigned seed) {
  std::string s(n, '\0');
  unsigned v = seed * 2654435761u + 1;
  for (auto& c : s) {
    v = v * 1103515245u + 12345u;
    c = static_cast<char>(v >> 16);
  }
  return s;
}

struct Item {
  std::string dosPath;   // under the partition's root
  std::string bytes;
};

std::vector<std::string> ListedPaths(const std::string& image) {
  zktest::RunResult r = zktest::Run("MTOOLS_SKIP_CHECK=1 mdir -/ -b -i " +
                                    zktest::MtoolsImage(image, kStart) + " ::/ 2>/dev/null");
  std::vector<std::string> paths;
  std::istringstream in(r.output);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("::/", 0) == 0) paths.push_back(line.substr(2));
  }
  return paths;
}

TEST(CopyCut, EveryCutOfATreeCopyLeavesOnlyOwnBytes) {
  zktest::TempDir dir;
  const std::string base = dir.File("base.img");
  ASSERT_TRUE(zktest::MakeImage(base, 40ull * 1024 * 1024, "label: dos\n2048,69632,c\n"));
  ASSERT_TRUE(zktest::MkfsFat(base, kStart, kSectors, "-F 32 -s 1"));
  // Files there before: in the root and in a directory the copy writes into.
  const std::vector<Item> before = {{"/Kept Before.bin", Pattern(2500, 1)},
                                    {"/tree/Old Inside.txt", Pattern(700, 2)}};
  ASSERT_TRUE(zktest::MmdIn(base, kStart, "/tree"));
  for (const Item& it : before) {
    const std::string host = dir.File("before.tmp");
    ASSERT_TRUE(zktest::WriteFile(host, it.bytes));
    ASSERT_TRUE(zktest::McopyIn(base, kStart, host, it.dosPath));
  }
  // Free clusters that hold an old file's bytes, which no new name may show.
  {
    const std::string host = dir.File("old.tmp");
    ASSERT_TRUE(zktest::WriteFile(host, Pattern(40000, 9)));
    ASSERT_TRUE(zktest::McopyIn(base, kStart, host, "/Deleted Old.bin"));
    ASSERT_EQ(zktest::Run("MTOOLS_SKIP_CHECK=1 mdel -i " + zktest::MtoolsImage(base, kStart) +
                          " '::/Deleted Old.bin'").status, 0);
  }
  // The tree: files across cluster counts, a subdirectory, an empty file.
  const std::vector<Item> tree = {{"/tree/first file.bin", Pattern(1800, 3)},
                                  {"/tree/sub dir/second.dat", Pattern(5000, 4)},
                                  {"/tree/sub dir/Third Name.txt", Pattern(300, 5)},
                                  {"/tree/empty.bin", ""}};
  for (const Item& it : tree) {
    std::filesystem::path p = dir.File("src" + it.dosPath);
    std::filesystem::create_directories(p.parent_path());
    ASSERT_TRUE(zktest::WriteFile(p.string(), it.bytes));
  }
  const std::string image = dir.File("disk.img");
  setenv("ZK_DISKS", image.c_str(), 1);
  setenv("TZ", "UTC", 1);
  bool finished = false;
  int cuts = 0;
  for (int n = 0; n < 3000 && !finished; ++n) {
    std::filesystem::copy_file(base, image, std::filesystem::copy_options::overwrite_existing);
    std::filesystem::remove_all(dir.File("state"));
    setenv("ZK_STATE", dir.File("state").c_str(), 1);
    setenv("ZK_FAULTS", ("writes@0:" + std::to_string(n)).c_str(), 1);
    apptest::AppResult r =
        apptest::RunApp(dir.path(), {"-recursive", "yes", "-copy", dir.File("src/tree"), "1:\\tree"});
    ASSERT_NE(r.status, -1) << "cut after " << n << " writes: the program did not exit\n" << r.out;
    const std::string at = "cut after " + std::to_string(n) + " writes";
    const std::vector<std::string> listed = ListedPaths(image);
    auto isListed = [&](const std::string& p) {
      for (const auto& l : listed)
        if (l == p) return true;
      return false;
    };
    for (const Item& it : before) {
      std::string bytes;
      ASSERT_TRUE(zktest::McopyOut(image, kStart, it.dosPath, bytes)) << at << ": " << it.dosPath;
      EXPECT_EQ(bytes, it.bytes) << at << ": " << it.dosPath << " changed";
    }
    size_t complete = 0;
    for (const Item& it : tree) {
      if (!isListed(it.dosPath)) continue;
      std::string bytes;
      ASSERT_TRUE(zktest::McopyOut(image, kStart, it.dosPath, bytes)) << at << ": " << it.dosPath;
      ASSERT_LE(bytes.size(), it.bytes.size()) << at << ": " << it.dosPath;
      EXPECT_EQ(bytes, it.bytes.substr(0, bytes.size()))
          << at << ": " << it.dosPath << " holds bytes that are not its own";
      if (bytes == it.bytes) ++complete;
    }
    if (r.status == 0) {
      // The budget was not reached: the copy is whole, and the volume clean.
      EXPECT_EQ(complete, tree.size()) << at << "\n" << r.out;
      zktest::RunResult f = zktest::FsckFat(image, kStart, kSectors);
      EXPECT_EQ(f.status, 0) << f.output;
      finished = true;
    } else {
      ++cuts;
    }
  }
  unsetenv("ZK_FAULTS");
  unsetenv("ZK_DISKS");
  EXPECT_TRUE(finished) << "the copy never finished within the write budgets tried";
  EXPECT_GT(cuts, 10) << "too few writes to cut";
}

}  // namespace
