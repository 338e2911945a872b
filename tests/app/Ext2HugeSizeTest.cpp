// End to end: an ext2 inode whose size passes the largest a block map addresses
// (12 + p + p^2 + p^3 blocks less one byte, p = block size / 4: 17,247,252,479
// bytes at 1 KiB blocks) is that file's own error in a listing, a CRC listing and a
// copy, at once and without reading holes up to that size; the other files, a file
// of exactly that size and a large sparse file list and copy as before. Sizes set
// with debugfs; CRCs from zlib.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "AppRun.h"
#include "tests/support/TestSupport.h"

using apptest::AppResult;
using apptest::HasErrLine;
using apptest::HasLine;
using zktest::Quote;
using zktest::RunOk;

namespace {

constexpr std::uint64_t kLargest1k = 16843020ull * 1024 - 1;
constexpr std::uint64_t kSparseBytes = 64ull << 20;

using apptest::Contains;

std::string Crc32Of(const std::string& path) {
  return zktest::Run("python3 -c 'import sys,zlib; print(\"%08x\" % zlib.crc32(open(sys.argv[1],\"rb\").read()))' " +
                     Quote(path))
      .output.substr(0, 8);
}

struct HugeSizeVolume {
  zktest::TempDir dir;
  std::string image = dir.File("ext2 disk.img");
  std::string src = dir.File("src");
  bool ok = false;

  HugeSizeVolume() {
    RunOk("mkdir -p " + Quote(src));
    apptest::WriteFile(src + "/a.txt", "first file\n");
    apptest::WriteFile(src + "/huge file.bin", "one block\n");
    apptest::WriteFile(src + "/enormous.bin", "one block\n");
    RunOk("mkdir -p " + Quote(src + "/edge"));
    apptest::WriteFile(src + "/edge/limit.bin", "one block\n");
    apptest::WriteFile(src + "/z last.txt", "last file\n");
    // A sparse file: its tail written, the rest a hole.
    RunOk("truncate -s " + std::to_string(kSparseBytes) + " " + Quote(src + "/sparse.bin") +
          " && printf 'tail' | dd of=" + Quote(src + "/sparse.bin") + " bs=1 seek=" +
          std::to_string(kSparseBytes - 4) + " conv=notrunc status=none");
    if (!zktest::RequireTool("mke2fs") || !zktest::RequireTool("debugfs")) return;
    ok = RunOk("mke2fs -q -F -t ext2 -b 1024 -O ^ext_attr,^resize_inode,^dir_index,^extent -d " +
               Quote(src) + " " + Quote(image) + " 16M")
             .status == 0;
    // Past the largest by one byte, far past it (2^60), and exactly the largest.
    ok = ok && SetSize("/huge file.bin", kLargest1k + 1) && SetSize("/enormous.bin", 1ull << 60) &&
         SetSize("/edge/limit.bin", kLargest1k);
  }
  bool SetSize(const std::string& file, std::uint64_t size) {
    zktest::Run("debugfs -w -R " + Quote("sif \"" + file + "\" size " + std::to_string(size)) + " " +
                Quote(image));
    const std::string stat =
        zktest::Run("debugfs -R " + Quote("stat \"" + file + "\"") + " " + Quote(image)).output;
    return Contains(stat, "Size: " + std::to_string(size) + "\n");
  }
  AppResult Run(const std::vector<std::string>& args) {
    return apptest::RunOnDisks(dir.path(), image, args);
  }
};

const char* const kBadFiles[] = {"\\enormous.bin", "\\huge file.bin"};

std::string FaultLine(const std::string& path) {
  return "Error 1210: Unable to read \"" + path + "\": its size is past what its file system can address";
}

// A plain and a CRC listing: each such file is its error, the others are rows.
TEST(Ext2HugeSize, ListingNamesTheFileAndGoesOn) {
  HugeSizeVolume v;
  ASSERT_TRUE(v.ok);
  // The check names the same sizes (e2fsck takes one byte more as the largest, so
  // it names only the far one).
  AppResult check = v.Run({"-check-disk", "1:"});
  EXPECT_TRUE(Contains(check.out + check.err, "Error 1210: Inode ")) << check.out << check.err;
  const zktest::RunResult fsck = zktest::Run("e2fsck -fn " + Quote(v.image));
  EXPECT_TRUE(Contains(fsck.output, "i_size is 1152921504606846976, should be 1024")) << fsck.output;
  for (const char* crc : {"no", "yes"}) {
    SCOPED_TRACE(crc);
    const auto start = std::chrono::steady_clock::now();
    AppResult r = v.Run({"-ignore-errors", "-compute-crc", crc, "-list", "1:\\"});
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_LT(seconds, 5.0);
    EXPECT_EQ(r.status, 255) << r.out << r.err;
    for (const char* bad : kBadFiles) {
      EXPECT_TRUE(HasErrLine(r, FaultLine(bad))) << r.err;
      EXPECT_FALSE(Contains(r.out, std::string(bad) + "\n")) << r.out;
    }
    const bool withCrc = std::string(crc) == "yes";
    auto row = [&](const std::string& file) {
      const std::string crcColumn = withCrc ? zktest::Cat({" ", Crc32Of(v.src + "/" + file)}) : "";
      return zktest::Cat({"  644R", crcColumn, " \\", file, "\n"});
    };
    for (const char* file : {"a.txt", "sparse.bin", "z last.txt"})
      EXPECT_TRUE(Contains(r.out, row(file))) << file << "\n" << r.out;
    EXPECT_TRUE(Contains(r.out, "67,108,864" + row("sparse.bin"))) << r.out;
    EXPECT_TRUE(HasLine(r, "Listed 2 directories, 3 files with a combined size of 67,108,885 bytes"))
        << r.out;
    // Without -ignore-errors the listing stops at such a file as at any it cannot read.
    AppResult stopped = v.Run({"-compute-crc", crc, "-list", "1:\\"});
    EXPECT_EQ(stopped.status, 255);
    EXPECT_TRUE(HasErrLine(stopped, "Aborting due to previous error")) << stopped.err;
  }
  // A file of exactly the largest size is listed with it.
  AppResult edge = v.Run({"-list", "1:\\edge"});
  EXPECT_EQ(edge.status, 0) << edge.err;
  EXPECT_TRUE(Contains(edge.out, "17,247,252,479  644R \\edge\\limit.bin\n")) << edge.out;
  // The file named alone.
  for (const char* bad : kBadFiles) {
    AppResult one = v.Run({"-compute-crc", "yes", "-list", std::string("1:") + bad});
    EXPECT_EQ(one.status, 255);
    EXPECT_TRUE(HasErrLine(one, FaultLine(bad))) << one.err;
  }
}

// A copy of such a file fails at once and leaves no file behind; a large sparse
// file copies whole.
TEST(Ext2HugeSize, CopyOutFailsForThatFileAlone) {
  HugeSizeVolume v;
  ASSERT_TRUE(v.ok);
  const std::string before = zktest::Sha256(v.image);
  for (const char* bad : kBadFiles) {
    SCOPED_TRACE(bad);
    const auto start = std::chrono::steady_clock::now();
    AppResult r = v.Run({"-copy", std::string("1:") + bad, "out.bin"});
    EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), 5.0);
    EXPECT_EQ(r.status, 255) << r.out;
    EXPECT_TRUE(Contains(r.err, "Error 1210: ")) << r.err;
    EXPECT_FALSE(apptest::FileExists(v.dir.File("out.bin")));
  }
  AppResult good = v.Run({"-copy", "1:\\sparse.bin", "sparse out.bin", "-copy", "1:\\a.txt", "a.txt"});
  ASSERT_EQ(good.status, 0) << good.err;
  EXPECT_EQ(zktest::Sha256(v.dir.File("sparse out.bin")), zktest::Sha256(v.src + "/sparse.bin"));
  EXPECT_EQ(apptest::ReadFile(v.dir.File("a.txt")), "first file\n");
  // Reads leave the volume as it was.
  EXPECT_EQ(zktest::Sha256(v.image), before);
}

// Written over, such a file takes the new size: the copy mends it, e2fsck agrees.
TEST(Ext2HugeSize, CopyOverSuchAFileGivesItItsNewSize) {
  HugeSizeVolume v;
  ASSERT_TRUE(v.ok);
  apptest::WriteFile(v.dir.File("new.txt"), "new bytes\n");
  AppResult r = v.Run({"-copy", "new.txt", "1:\\huge file.bin", "-copy", "new.txt", "1:\\enormous.bin",
                       "-compute-crc", "yes", "-list", "1:\\"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_TRUE(Contains(r.out, "10  644R " + Crc32Of(v.dir.File("new.txt")) + " \\huge file.bin")) << r.out;
  const zktest::RunResult fsck = zktest::Run("e2fsck -fn " + Quote(v.image));
  EXPECT_EQ(fsck.status, 0) << fsck.output;
}

}  // namespace
