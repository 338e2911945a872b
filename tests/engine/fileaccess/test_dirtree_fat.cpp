// A host tree copied into a FAT partition holds the partition's lock from the
// first file to the last: another process is refused all through the copy, and
// a partition another process holds refuses the copy before anything is written.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "engine/disk/LogIO.h"
#include "engine/disk/PI.h"
#include "engine/fileaccess/DirTree.h"
#include "engine/fileaccess/FileAccess.h"
#include "engine/fileaccess/FileBase.h"
#include "support/TestSupport.h"
#include "support/fatfiles_Volume.h"

using namespace zktest;

namespace {

// A write lock on the partition's first byte through a description of its own,
// as another process would take it; true when it was granted (and released again).
bool OtherCanLock(const std::string& image, bool keep, int* keptFd = nullptr) {
  int fd = open(image.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return false;
  struct flock fl {};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = static_cast<off_t>(FatTestVolume::kStart) * 512;
  fl.l_len = 1;
  bool got = fcntl(fd, F_OFD_SETLK, &fl) == 0;
  if (got && keep && keptFd) {
    *keptFd = fd;
    return true;
  }
  close(fd);
  return got;
}

struct Probe {
  std::string image;
  std::vector<bool> otherGotIt;  // one per copied file
};
Probe* g_probe = nullptr;

ZKSTATUS AtEachFile(u32 event, const char*, u32, u32, u32, u32, void*) {
  if (g_probe && event == FILE_EVENT_TREE_COPY) g_probe->otherGotIt.push_back(OtherCanLock(g_probe->image, false));
  return 0;
}

void MakeHostTree(const std::string& root) {
  RunOk("mkdir -p " + Quote(root + "/sub dir/deeper") + " && cd " + Quote(root) +
        " && for i in 1 2 3; do printf 'file %s' $i > \"top $i.txt\"; "
        "printf 'inner %s' $i > \"sub dir/in $i.txt\"; printf 'deep %s' $i > \"sub dir/deeper/d$i\"; done");
}

}  // namespace

TEST(DirTreeFatLock, HeldFromTheFirstFileToTheLast) {
  FatTestVolume v;
  ASSERT_TRUE(v.Make("-F 16 -s 2", 40000, 0x06));
  ASSERT_TRUE(v.Start());
  TempDir host;
  const std::string src = host.File("tree");
  MakeHostTree(src);
  Probe probe{v.Image(), {}};
  g_probe = &probe;
  zkFileSetStatusCallback(&AtEachFile, nullptr);
  ZKSTATUS rc = zkFileCopyDirectoryTree(src.c_str(), nullptr, "\\copied", v.Part(), "*", FILE_RECURSE, 0);
  zkFileSetStatusCallback(nullptr, nullptr);
  g_probe = nullptr;
  EXPECT_EQ(rc, 0u);
  ASSERT_EQ(probe.otherGotIt.size(), 9u);
  for (size_t i = 0; i < probe.otherGotIt.size(); ++i) EXPECT_FALSE(probe.otherGotIt[i]) << "file " << i;
  // Released at the end, and nothing of this process left locked.
  EXPECT_TRUE(OtherCanLock(v.Image(), false));
  EXPECT_FALSE(v.Part()->Flags & PI_LOG_LOCKED);
  v.Stop();
  RunResult fsck = v.Fsck();
  EXPECT_EQ(fsck.status, 0) << fsck.output;
  TempDir out;
  RunOk("mcopy -s -i " + Quote(v.Image() + "@@" + std::to_string(u64(FatTestVolume::kStart) * 512)) +
        " ::/copied " + Quote(out.path()));
  RunResult diff = zktest::Run("diff -r " + Quote(src) + " " + Quote(out.File("copied")));
  EXPECT_EQ(diff.status, 0) << diff.output;
}

TEST(DirTreeFatLock, PartitionHeldElsewhereRefusesTheCopy) {
  FatTestVolume v;
  ASSERT_TRUE(v.Make("-F 16 -s 2", 40000, 0x06));
  ASSERT_TRUE(v.Start());
  TempDir host;
  const std::string src = host.File("tree");
  MakeHostTree(src);
  ASSERT_EQ(zkFileCreateDirectory("\\copied", v.Part(), 0), 0u);
  int other = -1;
  ASSERT_TRUE(OtherCanLock(v.Image(), true, &other));
  EXPECT_EQ(zkFileCopyDirectoryTree(src.c_str(), nullptr, "\\copied", v.Part(), "*", FILE_RECURSE, 0),
            ZK_CANNOT_LOCK_DRIVE);
  close(other);
  EXPECT_FALSE(v.Part()->Flags & PI_LOG_LOCKED);
  u32 attributes = 0;
  EXPECT_EQ(zkFileGetAttributes("\\copied\\top 1.txt", &attributes, v.Part(), 0), ZK_FILE_NOT_FOUND);
  // Once it is free the same copy goes through.
  EXPECT_EQ(zkFileCopyDirectoryTree(src.c_str(), nullptr, "\\copied", v.Part(), "*", FILE_RECURSE, 0), 0u);
  EXPECT_EQ(zkFileGetAttributes("\\copied\\sub dir\\deeper\\d3", &attributes, v.Part(), 0), 0u);
}
