// The disk list at start: one image named twice (directly, by a second path or by
// a link) or a named pipe stops the program at once with a clear error, before
// anything is written.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include <sys/stat.h>
#include <unistd.h>

#include "AppRun.h"
#include "TestSupport.h"
#include "fatcheck_Fixtures.h"

namespace {

using apptest::AppResult;

bool Contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

TEST(HostileDiskList, OneImageNamedTwiceOrAPipeIsRefusedAtStart) {
  zktest::TempDir dir;
  const std::string image = dir.File("d.img");
  ASSERT_TRUE(zktest::MakeFatCheckImage(image, zktest::kFatCheckVolumes[1]));
  ASSERT_TRUE(zktest::WriteFile(dir.File("new file.txt"), "new"));
  ASSERT_EQ(symlink(image.c_str(), dir.File("link.img").c_str()), 0);
  ASSERT_EQ(mkfifo(dir.File("pipe").c_str(), 0600), 0);
  const std::string before = zktest::Sha256(image);
  for (const std::string& disks : {image + ":" + image, image + ":" + dir.File("link.img"),
                                   dir.File("pipe")}) {
    SCOPED_TRACE(disks);
    setenv("ZK_DISKS", disks.c_str(), 1);
    setenv("ZK_STATE", dir.File("state").c_str(), 1);
    AppResult r = apptest::RunAppAs(dir.path(), "/usr/bin/timeout",
                                    {"20", apptest::AppPath(), "-copy", "new file.txt", "1:\\"});
    unsetenv("ZK_DISKS");
    EXPECT_NE(r.status, 124) << "the start did not end";
    EXPECT_NE(r.status, 0) << r.out;
    const std::string text = r.out + r.err;
    EXPECT_TRUE(Contains(text, "same disk") || Contains(text, "not an image file")) << text;
  }
  EXPECT_EQ(zktest::Sha256(image), before);
}

}  // namespace
