// A disk or host file whose backing store runs out of room only at the flush: a loop
// device (or a file system on one) over a sparse image on a tmpfs that is too small.
// The writes go to the page cache and succeed; the flush fails. The copy must fail
// with it, never print "Copied" with different bytes on the medium. Needs root (mount,
// losetup); skipped without.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "AppRun.h"
#include "tests/support/TestSupport.h"

namespace {

// 30 MiB of random bytes: more than the tmpfs holds.
bool MakeBigFile(const std::string& path) {
  return zktest::Run("head -c 30M /dev/urandom > " + zktest::Quote(path)).status == 0;
}

// A 16 MiB tmpfs mounted in the temporary directory; unmounted at the end.
class SmallTmpfs {
 public:
  explicit SmallTmpfs(const std::string& dir) : dir_(dir) {
    mounted_ = zktest::Run("mkdir -p " + zktest::Quote(dir_) + " && mount -t tmpfs -o size=16m tmpfs " +
                           zktest::Quote(dir_) + " 2>/dev/null").status == 0;
  }
  ~SmallTmpfs() {
    for (const std::string& m : inner_) zktest::Run("umount " + zktest::Quote(m) + " 2>/dev/null");
    if (!loop_.empty()) zktest::Run("losetup -d " + loop_ + " 2>/dev/null");
    if (mounted_) zktest::Run("umount " + zktest::Quote(dir_) + " 2>/dev/null");
  }
  bool mounted() const { return mounted_; }
  // A loop device over an image in the tmpfs.
  std::string Loop(const std::string& image) {
    zktest::RunResult r = zktest::Run("losetup -f --show " + zktest::Quote(image) + " 2>/dev/null");
    if (r.status != 0) return "";
    loop_ = r.output.substr(0, r.output.find('\n'));
    return loop_;
  }
  void MountedAt(const std::string& m) { inner_.push_back(m); }

 private:
  std::string dir_, loop_;
  std::vector<std::string> inner_;
  bool mounted_ = false;
};

// A file copy and a tree copy: a tree's files are flushed together at its end, and
// the tree must fail all the same.
struct CopyForm {
  const char* name;
  bool tree;
};
class FlushFailureOf : public ::testing::TestWithParam<CopyForm> {
 protected:
  // A file copy says nothing of a copy; a tree names each file as it is written, and
  // its summary says the run ended in an error.
  void ExpectNoCopyReported(const apptest::AppResult& r) {
    if (GetParam().tree)
      EXPECT_NE(r.out.find(" Before Error"), std::string::npos) << r.out;
    else
      EXPECT_EQ(r.out.find("Copied"), std::string::npos) << r.out;
  }
};

TEST_P(FlushFailureOf, CopyInOntoADiskThatFailsItsFlushFails) {
  zktest::TempDir dir;
  SmallTmpfs store(dir.File("store"));
  if (!store.mounted()) GTEST_SKIP() << "no tmpfs mount here (needs root)";
  const std::string image = dir.File("store/disk.img");
  // 48 MiB of FAT16 on 16 MiB of room: sparse until written.
  ASSERT_EQ(zktest::Run("truncate -s 48M " + zktest::Quote(image)).status, 0);
  ASSERT_EQ(zktest::Run("echo 'start=2048, type=6' | sfdisk -q " + zktest::Quote(image)).status, 0);
  ASSERT_TRUE(zktest::MkfsFat(image, 2048, 96256, "-F 16"));
  const std::string loop = store.Loop(image);
  if (loop.empty()) GTEST_SKIP() << "no loop device here";
  ASSERT_EQ(zktest::Run("mkdir -p " + zktest::Quote(dir.File("src dir/sub"))).status, 0);
  ASSERT_TRUE(MakeBigFile(dir.File("src dir/sub/big file.bin")));

  setenv("ZK_DISKS", loop.c_str(), 1);
  apptest::AppResult r =
      GetParam().tree ? apptest::RunApp(dir.path(), {"-recursive", "yes", "-copy", "src dir/", "1:\\"})
                      : apptest::RunApp(dir.path(), {"-copy", "src dir/sub/big file.bin", "1:\\"});
  unsetenv("ZK_DISKS");
  EXPECT_NE(r.status, 0) << r.out;
  ExpectNoCopyReported(r);
  EXPECT_TRUE(apptest::HasErrLine(r, "\tDisk 1 (" + loop + ") could not be written")) << r.err;
}

TEST_P(FlushFailureOf, CopyOutToAHostFileThatFailsItsFlushFailsAndLeavesNoFile) {
  zktest::TempDir dir;
  SmallTmpfs store(dir.File("store"));
  if (!store.mounted()) GTEST_SKIP() << "no tmpfs mount here (needs root)";
  // The host directory: an ext2 file system on a loop device whose backing file
  // cannot grow past the tmpfs.
  const std::string backing = dir.File("store/host.img");
  const std::string host = dir.File("host dir");
  ASSERT_EQ(zktest::Run("truncate -s 64M " + zktest::Quote(backing) + " && mke2fs -q -F " +
                        zktest::Quote(backing) + " && mkdir -p " + zktest::Quote(host)).status, 0);
  if (zktest::Run("mount -o loop " + zktest::Quote(backing) + " " + zktest::Quote(host) +
                  " 2>/dev/null").status != 0)
    GTEST_SKIP() << "cannot mount a loop file system here";
  store.MountedAt(host);

  const std::string image = dir.File("disk.img");
  ASSERT_TRUE(zktest::MakeImage(image, 48ull << 20, "label: dos\n2048,96256,6\n"));
  ASSERT_TRUE(zktest::MkfsFat(image, 2048, 96256, "-F 16"));
  ASSERT_TRUE(MakeBigFile(dir.File("big.bin")));
  ASSERT_EQ(zktest::Run("echo small > " + zktest::Quote(dir.File("small.txt"))).status, 0);
  ASSERT_TRUE(zktest::McopyIn(image, 2048, dir.File("small.txt"), "/SMALL.TXT"));
  ASSERT_TRUE(zktest::McopyIn(image, 2048, dir.File("big.bin"), "/BIG.BIN"));

  setenv("ZK_DISKS", image.c_str(), 1);
  apptest::AppResult r =
      GetParam().tree ? apptest::RunApp(dir.path(), {"-recursive", "yes", "-copy", "1:\\", "host dir/"})
                      : apptest::RunApp(dir.path(), {"-copy", "1:\\BIG.BIN", "host dir/"});
  unsetenv("ZK_DISKS");
  EXPECT_NE(r.status, 0) << r.out;
  ExpectNoCopyReported(r);
  EXPECT_FALSE(apptest::FileExists(host + "/BIG.BIN")) << r.out;
}

// The bytes of a host file as its disk holds them, not as the page cache does: a page
// whose write-back failed stays cached, clean, with the bytes that never got there.
std::string OnDisk(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "";
  fdatasync(fd);
  posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
  std::string bytes;
  char buf[1 << 16];
  for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) bytes.append(buf, static_cast<size_t>(n));
  close(fd);
  return bytes;
}

// A tree of 1,000 files out to a host file system whose disk runs out of room at the
// flush: the copy fails, and every file it leaves there is whole on that disk.
TEST(FlushFailureOfATree, AThousandFilesOutOntoAHostDiskThatFailsLeaveOnlyWholeFiles) {
  zktest::TempDir dir;
  SmallTmpfs store(dir.File("store"));
  if (!store.mounted()) GTEST_SKIP() << "no tmpfs mount here (needs root)";
  const std::string backing = dir.File("store/host.img");
  const std::string host = dir.File("host dir");
  // One block group, whose metadata is written beforehand: the inodes and names reach
  // the disk, and only the data that finds no room there fails.
  ASSERT_EQ(zktest::Run("head -c 4M /dev/zero > " + zktest::Quote(backing) +
                        " && truncate -s 64M " + zktest::Quote(backing) +
                        " && mke2fs -q -F -b 4096 -N 2048 -E nodiscard " + zktest::Quote(backing) +
                        " && mkdir -p " + zktest::Quote(host)).status, 0);
  if (zktest::Run("mount -o loop " + zktest::Quote(backing) + " " + zktest::Quote(host) +
                  " 2>/dev/null").status != 0)
    GTEST_SKIP() << "cannot mount a loop file system here";
  store.MountedAt(host);

  // 1,000 files of 24 KiB in ten directories: 24 MB, more than the 16 MiB under the
  // host disk.
  const std::string src = dir.File("src");
  ASSERT_EQ(zktest::Run("mkdir -p " + zktest::Quote(src) + " && cd " + zktest::Quote(src) +
                        " && for d in 0 1 2 3 4 5 6 7 8 9; do mkdir d$d; for f in $(seq 0 99); do "
                        "head -c 24K /dev/urandom > d$d/f$f.bin; done; done").status, 0);
  const std::string image = dir.File("disk.img");
  ASSERT_TRUE(zktest::MakeImage(image, 48ull << 20, "label: dos\n2048,96256,6\n"));
  ASSERT_TRUE(zktest::MkfsFat(image, 2048, 96256, "-F 16"));
  ASSERT_EQ(zktest::Run("MTOOLS_SKIP_CHECK=1 mcopy -s -i " + zktest::Quote(image + "@@1048576") +
                        " " + zktest::Quote(src) + " ::/").status, 0);

  setenv("ZK_DISKS", image.c_str(), 1);
  apptest::AppResult r =
      apptest::RunApp(dir.path(), {"-recursive", "yes", "-copy", "1:\\src", "host dir/"});
  unsetenv("ZK_DISKS");
  EXPECT_NE(r.status, 0) << r.out;
  EXPECT_NE(r.out.find(" Before Error"), std::string::npos) << r.out;
  EXPECT_TRUE(
      apptest::HasErrLine(r, "\t(Description of Error #303: The file could not be closed.)"))
      << r.err;
  int left = 0, whole = 0;
  for (int d = 0; d < 10; ++d) {
    for (int f = 0; f < 100; ++f) {
      const std::string name = "/d" + std::to_string(d) + "/f" + std::to_string(f) + ".bin";
      if (!apptest::FileExists(host + name)) continue;
      ++left;
      const bool same = OnDisk(host + name) == apptest::ReadFile(src + name);
      whole += same ? 1 : 0;
      EXPECT_TRUE(same) << name << " is left but is not on its disk";
    }
  }
  EXPECT_LT(left, 1000);  // the disk could not hold them all
  EXPECT_EQ(left, whole);
}

INSTANTIATE_TEST_SUITE_P(Forms, FlushFailureOf,
                         ::testing::Values(CopyForm{"File", false}, CopyForm{"Tree", true}),
                         [](const ::testing::TestParamInfo<CopyForm>& info) { return info.param.name; });

}  // namespace
