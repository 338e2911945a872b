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
#include "ThreeVolumes.h"
#include "fatcheck_Fixtures.h"

namespace {

using apptest::AppResult;
using threevol::Where;

using apptest::Contains;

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

// A disk list with an empty entry names the entry as the user counts it.
TEST(HostileDiskList, AnEmptyEntryIsNamedByItsNumberFromOne) {
  zktest::TempDir dir;
  const std::string image = dir.File("disk.img");
  ASSERT_TRUE(zktest::MakeFatCheckImage(image, zktest::kFatCheckVolumes[1]));
  const std::string before = zktest::Sha256(image);
  for (const auto& [disks, entry] : {std::pair<std::string, std::string>{"disk.img:", "2"},
                                     {":disk.img", "1"},
                                     {"disk.img:disk.img,ro::", "3"}}) {
    SCOPED_TRACE(disks);
    const std::string line = "cd " + zktest::Quote(dir.path()) + " && ZK_DISKS=" +
                             zktest::Quote(disks) + " ZK_STATE=" + zktest::Quote(dir.File("state")) +
                             " " + zktest::Quote(apptest::AppPath()) + " -partition-info 2>&1 | cat";
    const zktest::RunResult r = zktest::Run("bash -o pipefail -c " + zktest::Quote(line));
    EXPECT_NE(r.status, 0) << r.output;
    EXPECT_TRUE(Contains(r.output, "ZK_DISKS: entry " + entry + " has no path\n")) << r.output;
  }
  EXPECT_EQ(zktest::Sha256(image), before);
}

// One image named twice, the second name read-only, is one disk in a run: what is
// written through the first name is listed and read through the second at once,
// whether or not the second name's file system was opened before; an overwrite
// and a file allocated after that file system read the volume read back new; a
// write through the second name is still refused. The peers read the volume as
// the first name left it.
class TwoNamesOfOneImage : public ::testing::TestWithParam<std::tuple<Where, bool>> {};

TEST_P(TwoNamesOfOneImage, AgreeWithinOneRun) {
  if (!threevol::Tools()) GTEST_SKIP();
  const auto [where, listFirst] = GetParam();
  threevol::Disk d;
  ASSERT_TRUE(d.ok);
  d.disks = "three.img:three.img,ro";
  const int first = where == Where::kExt2 ? 1 : where == Where::kFat ? 2 : 3;
  const std::string write = std::to_string(first) + ":\\";
  const std::string read = std::to_string(first + 3) + ":\\";
  std::string a(3000, '\0'), b(2500, '\0');
  for (size_t i = 0; i < a.size(); ++i) a[i] = static_cast<char>('a' + i % 23);
  for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<char>('A' + i % 19);
  ASSERT_TRUE(zktest::WriteFile(d.Host("a file.txt"), a));
  ASSERT_TRUE(zktest::WriteFile(d.Host("b file.txt"), b));

  std::vector<std::string> words;
  if (listFirst) words = {"-list", read};
  for (const std::string& w : std::vector<std::string>
       {"-copy", "a file.txt", write + "new file.bin", "-list", read + "new file.bin", "-copy",
        read + "new file.bin", "back a.bin", "-over-write", "yes", "-copy", "b file.txt",
        write + "new file.bin", "-copy", read + "new file.bin", "back b.bin", "-copy",
        "a file.txt", write + "second.bin", "-copy", read + "second.bin", "back c.bin", "-copy",
        "a file.txt", read + "refused.bin"})
    words.push_back(w);
  const zktest::RunResult r = d.Typed(words);
  bool listed = false;
  for (const std::string& line : apptest::Lines(r.output)) {
    const std::string name = " \\new file.bin";
    listed = listed || (Contains(line, " 3,000 ") && line.size() > name.size() &&
                        line.compare(line.size() - name.size(), name.size(), name) == 0);
  }
  EXPECT_TRUE(listed) << r.output;
  EXPECT_FALSE(Contains(r.output, "No files match")) << r.output;
  EXPECT_EQ(threevol::HostRead(d.Host("back a.bin")), a) << r.output;
  EXPECT_EQ(threevol::HostRead(d.Host("back b.bin")), b) << r.output;
  // Written after the second name's file system had read the volume's allocation.
  EXPECT_EQ(threevol::HostRead(d.Host("back c.bin")), a) << r.output;
  // Only the last command fails: the read-only name refuses the write.
  EXPECT_EQ(r.status, 41) << r.output;
  size_t errors = 0;
  for (const std::string& line : apptest::Lines(r.output)) errors += line.rfind("Error ", 0) == 0;
  EXPECT_EQ(errors, 1u) << r.output;
  EXPECT_TRUE(Contains(r.output, "to \"" + read + "refused.bin\"")) << r.output;
  EXPECT_EQ(threevol::Read(d, where, "/new file.bin"), b);
  EXPECT_EQ(threevol::Read(d, where, "/refused.bin"), "<missing>");
  EXPECT_EQ(d.CheckersSay(), "");
}

INSTANTIATE_TEST_SUITE_P(
    Volumes, TwoNamesOfOneImage,
    ::testing::Combine(::testing::Values(Where::kExt2, Where::kFat, Where::kNtfs), ::testing::Bool()),
    [](const auto& info) {
      return std::string(threevol::NameOf(std::get<0>(info.param))) +
             (std::get<1>(info.param) ? "ListedFirst" : "NotListedFirst");
    });

// An image cut shorter than its partition table (as truncate leaves a 170 MiB disk
// at 40 MiB): FAT16 inside it, NTFS running past its end, ext2 wholly beyond it.
struct CutDisk : threevol::Disk {
  CutDisk() : Disk(Later{}) {
    image = dir.File("cut disk.img");
    ok = zktest::MakeImage(image, 170ull << 20,
                           "label: dos\n2048,40960,6\n43008,102400,7\n145408,,83\n") &&
         zktest::MkfsFat(image, 2048, 40960, "-F 16") &&
         zktest::MkfsNtfs(image, 43008, 102400, "-L cut") &&
         zktest::MkfsExt(image, 145408, 202752, "-t ext2 -b 1024") &&
         zktest::Run("truncate -s 40M " + zktest::Quote(image)).status == 0;
  }
};

bool HasOutputLine(const std::string& output, const std::string& want) {
  for (const std::string& line : apptest::Lines(output))
    if (line == want) return true;
  return false;
}

// The volume inside works; the other two are named so under their partition-info
// rows and after the error of each command on them; nothing is written.
TEST(TruncatedImage, PartitionsPastItsEndSayWhy) {
  if (!threevol::Tools()) GTEST_SKIP();
  CutDisk d;
  ASSERT_TRUE(d.ok);
  ASSERT_TRUE(zktest::WriteFile(d.Host("a file.txt"), "some bytes\n"));
  const std::string before = zktest::Sha256(d.image);
  const std::string ntfsCause =
      "it ends at sector 145407 (71 MiB), past the end of its image cut disk.img of 81920 "
      "sectors (40 MiB)";
  const std::string extCause =
      "it lies wholly past the end of its image cut disk.img of 81920 sectors (40 MiB): it "
      "starts at sector 145408 and ends at sector 348159 (170 MiB)";
  d.disks = "cut disk.img";

  const zktest::RunResult info = d.Typed({"-partition-info"});
  ASSERT_EQ(info.status, 0) << info.output;
  const auto lines = apptest::Lines(info.output);
  auto under = [&](const std::string& row) {
    for (size_t i = 0; i + 1 < lines.size(); ++i)
      if (lines[i].rfind(row, 0) == 0) return lines[i + 1];
    return std::string("<no row>");
  };
  EXPECT_EQ(under("  1     2     *:       2:"), "     I" + ntfsCause.substr(1)) << info.output;
  EXPECT_EQ(under("  1     3     *:       3:"), "     I" + extCause.substr(1)) << info.output;
  EXPECT_EQ(under("  1     1     *:       1:").rfind("  1     2", 0), 0u) << info.output;

  struct Case {
    std::string part, cause;
  };
  for (const Case& c : {Case{"2", ntfsCause}, Case{"3", extCause}}) {
    for (const std::vector<std::string>& words :
         {std::vector<std::string>{"-list", c.part + ":\\"},
          {"-copy", "a file.txt", c.part + ":\\"},
          {"-check-disk", c.part + ":"},
          {"-check-disk", "fix", c.part + ":"}}) {
      SCOPED_TRACE(words.front() + " " + words.back());
      const zktest::RunResult r = d.Typed(words);
      EXPECT_NE(r.status, 0) << r.output;
      EXPECT_TRUE(Contains(r.output, "\n\t(Description of Error #")) << r.output;
      EXPECT_TRUE(HasOutputLine(r.output, "\tPartition " + c.part + ": on disk 1: " + c.cause))
          << r.output;
    }
  }
  EXPECT_EQ(zktest::Sha256(d.image), before);
  const zktest::RunResult inside = d.Typed({"-copy", "a file.txt", "1:\\", "-list", "1:\\"});
  EXPECT_EQ(inside.status, 0) << inside.output;
  EXPECT_FALSE(Contains(inside.output, "past the end")) << inside.output;
  std::string bytes;
  EXPECT_TRUE(zktest::McopyOut(d.image, 2048, "/a file.txt", bytes));
  EXPECT_EQ(bytes, "some bytes\n");
  EXPECT_EQ(zktest::FsckFat(d.image, 2048, 40960).status, 0);
}

}  // namespace
