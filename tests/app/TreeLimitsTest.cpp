// Trees the program cannot take whole: directories nested past the search path
// limit are named in the listing's and the copy's errors instead of being passed
// over, and long names the code page cannot hold are copied under their short names.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "AppRun.h"
#include "TestSupport.h"
#include "fatcheck_Fixtures.h"

namespace {

using apptest::AppResult;
using zktest::kFatCheckStart;

using apptest::Contains;

struct Tree {
  zktest::TempDir dir;
  std::string image = dir.File("d.img");
  bool ok = zktest::MakeFatCheckImage(image, zktest::kFatCheckVolumes[1]);

  AppResult Run(const std::vector<std::string>& args) {
    setenv("ZK_DISKS", image.c_str(), 1);
    setenv("ZK_STATE", dir.File("state").c_str(), 1);
    std::vector<std::string> words = {"120", apptest::AppPath()};
    words.insert(words.end(), args.begin(), args.end());
    AppResult r = apptest::RunAppAs(dir.path(), "/usr/bin/timeout", words);
    unsetenv("ZK_DISKS");
    return r;
  }
  std::string Mtools() const { return zktest::MtoolsImage(image, kFatCheckStart); }
};

// Seven levels of 56-character names below SUB: level 4 still fits a search path,
// level 5 does not.
std::string Level(int i) {
  return "Directory_level_" + std::to_string(i) + "_with_a_rather_long_name_for_test_" + std::to_string(i) +
         "xx";
}

bool MakeDeep(Tree& t, std::string* deepest) {
  std::string p = "/SUB";
  for (int i = 1; i <= 7; ++i) {
    p.append("/").append(Level(i));
    if (!zktest::MmdIn(t.image, kFatCheckStart, p)) return false;
  }
  const std::string host = t.dir.File("deep.txt");
  *deepest = p;
  return zktest::WriteFile(host, "deep") && zktest::McopyIn(t.image, kFatCheckStart, host, p + "/DEEP.TXT");
}

TEST(DeepTree, TheListingNamesTheSubdirectoryItCannotSearch) {
  Tree t;
  ASSERT_TRUE(t.ok);
  std::string deepest;
  ASSERT_TRUE(MakeDeep(t, &deepest));
  AppResult r = t.Run({"-recursive", "yes", "-list", "1:\\"});
  EXPECT_NE(r.status, 0) << r.out;
  EXPECT_TRUE(Contains(r.err, "length is too long")) << r.err;
  std::string five = "\\SUB";
  for (int i = 1; i <= 5; ++i) five.append("\\").append(Level(i));
  EXPECT_TRUE(Contains(r.err, "\"" + five + "\"")) << r.err;
  EXPECT_TRUE(Contains(r.out, "C.TXT")) << r.out;
}

TEST(DeepTree, ACopyOfTheTreeFailsBeforeItCopiesAndNamesThePath) {
  Tree t;
  ASSERT_TRUE(t.ok);
  std::string deepest;
  ASSERT_TRUE(MakeDeep(t, &deepest));
  const std::string out = t.dir.File("out");
  ASSERT_EQ(zktest::Run("mkdir " + zktest::Quote(out)).status, 0);
  AppResult r = t.Run({"-recursive", "yes", "-copy", "1:\\SUB\\*", out + "/"});
  EXPECT_NE(r.status, 0) << r.out;
  EXPECT_TRUE(Contains(r.err, "length is too long")) << r.err;
  EXPECT_TRUE(Contains(r.err, Level(5))) << r.err;
  // Counted first: nothing was copied.
  EXPECT_EQ(zktest::Run("find " + zktest::Quote(out) + " -mindepth 1 | wc -l").output, "0\n");
}

TEST(CodePageNames, ATreeCopyTakesALongNameNoCodePageHoldsWhole) {
  Tree t;
  ASSERT_TRUE(t.ok);
  const std::string host = t.dir.File("日記.txt");
  ASSERT_TRUE(zktest::WriteFile(host, "diary"));
  ASSERT_TRUE(zktest::WriteFile(t.dir.File("zz after.txt"), "after"));
  setenv("MTOOLS_SKIP_CHECK", "1", 1);
  ASSERT_EQ(zktest::Run("LC_ALL=C.UTF-8 mcopy -i " + t.Mtools() + " " + zktest::Quote(host) + " " +
                        zktest::Quote(t.dir.File("zz after.txt")) + " ::/SUB/")
                .status,
            0);
  // Listed by its long name, beside the short name mtools gave it.
  AppResult list = t.Run({"-short-name", "yes", "-list", "1:\\SUB\\"});
  ASSERT_EQ(list.status, 0) << list.out;
  EXPECT_TRUE(Contains(list.out, "\\SUB\\日記.txt")) << list.out;
  EXPECT_FALSE(Contains(list.out, "??.txt")) << list.out;

  const std::string out = t.dir.File("out");
  ASSERT_EQ(zktest::Run("mkdir " + zktest::Quote(out)).status, 0);
  AppResult r = t.Run({"-recursive", "yes", "-copy", "1:\\SUB\\*", out + "/"});
  EXPECT_EQ(r.status, 0) << r.out;
  std::string bytes;
  ASSERT_TRUE(zktest::ReadFile(out + "/日記.txt", bytes)) << r.out;
  EXPECT_EQ(bytes, "diary");
  // The tree went on after it.
  ASSERT_TRUE(zktest::ReadFile(out + "/zz after.txt", bytes)) << r.out;
  EXPECT_EQ(bytes, "after");
  ASSERT_TRUE(zktest::ReadFile(out + "/C.TXT", bytes)) << r.out;
}

}  // namespace
