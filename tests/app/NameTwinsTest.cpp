// End-to-end tests of names as Linux and Windows write them: names that differ only
// in case, names that no path can carry, and shell words that hold commas, blanks
// and quotes. zkaccess runs as typed in bash over a disk with ext3 (1), FAT16 (2)
// and NTFS (3); results are read back with debugfs, mtools and ntfs-3g's tools.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "AppRun.h"
#include "ThreeVolumes.h"
#include "tests/support/TestSupport.h"

using zktest::Quote;

namespace {

using threevol::Contains;
using threevol::DebugfsWord;
using threevol::kFatStart;
using threevol::Tools;

// Partition 1 is ext3; extTree: a host directory that mke2fs -d copies into it.
struct NamesDisk : threevol::Disk {
  explicit NamesDisk(const std::string& extTree = "") : Disk(extTree, "ext3") {}
};

using threevol::HostRead;

// A source tree of three case twins, each with its own bytes.
const std::vector<std::pair<std::string, std::string>> kTwins = {
    {"README.TXT", "upper\n"}, {"ReadMe.txt", "mixed\n"}, {"readme.txt", "lower\n"}};

std::string MakeTwinTree(const zktest::TempDir& host) {
  const std::string tree = host.File("twins");
  zktest::RunOk("mkdir -p " + Quote(tree + "/sub"));
  for (const auto& t : kTwins) zktest::WriteFile(tree + "/" + t.first, t.second);
  zktest::WriteFile(tree + "/sub/A.txt", "A\n");
  zktest::WriteFile(tree + "/sub/a.txt", "a\n");
  zktest::WriteFile(tree + "/sub/plain, with blank.txt", "p\n");
  zktest::RunOk("mkdir -p " + Quote(tree + "/pair/Dir") + " " + Quote(tree + "/pair/dir"));
  zktest::WriteFile(tree + "/pair/Dir/x.txt", "X\n");
  zktest::WriteFile(tree + "/pair/dir/y.txt", "Y\n");
  return tree;
}

TEST(NameTwins, MoveToTheHostKeepsEveryCaseTwin) {
  if (!Tools()) GTEST_SKIP();
  zktest::TempDir host;
  const std::string tree = MakeTwinTree(host);
  NamesDisk d(tree);
  ASSERT_TRUE(d.ok);
  zktest::RunOk("mkdir " + Quote(d.Host("out")));
  const auto r = d.Typed({"-move", "1:\\*.txt", "out/"});
  EXPECT_EQ(r.status, 0) << r.output;
  for (const auto& t : kTwins) {
    EXPECT_EQ(HostRead(d.Host("out/" + t.first)), t.second) << t.first << "\n" << r.output;
    EXPECT_FALSE(d.ExtHas("/", t.first)) << t.first;
  }
  // A whole tree out and back in: every name as it was.
  const auto c = d.Typed({"-recursive", "yes", "-copy", "1:\\sub", "back/"});
  EXPECT_EQ(c.status, 0) << c.output;
  EXPECT_EQ(zktest::Run("diff -r " + Quote(tree + "/sub") + " " + Quote(d.Host("back"))).status, 0)
      << c.output;
  const auto pair = d.Typed({"-recursive", "yes", "-copy", "1:\\pair", "pair/"});
  EXPECT_EQ(pair.status, 0) << pair.output;
  EXPECT_EQ(zktest::Run("diff -r " + Quote(tree + "/pair") + " " + Quote(d.Host("pair"))).status,
            0)
      << pair.output;
  const auto in = d.Typed({"-recursive", "yes", "-copy", "back", "1:\\again"});
  EXPECT_EQ(in.status, 0) << in.output;
  EXPECT_EQ(d.ExtCat("/again/A.txt"), "A\n");
  EXPECT_EQ(d.ExtCat("/again/a.txt"), "a\n");
  EXPECT_EQ(d.ExtCat("/again/plain, with blank.txt"), "p\n");
  EXPECT_TRUE(d.Clean());
}

// FAT and NTFS hold one name of a group of twins: the first lands, the next is an
// error for that file, its source stays, and nothing is overwritten.
TEST(NameTwins, TwinsIntoATargetThatHoldsOneStopAtTheSecond) {
  if (!Tools()) GTEST_SKIP();
  zktest::TempDir host;
  NamesDisk d(MakeTwinTree(host));
  ASSERT_TRUE(d.ok);
  // The twins still on ext3, checked whole; answers the bytes of those gone.
  auto gone = [&d]() {
    std::vector<std::string> out;
    for (const auto& tw : kTwins) {
      if (d.ExtHas("/", tw.first)) {
        EXPECT_EQ(d.ExtCat("/" + tw.first), tw.second);
      } else {
        out.push_back(tw.second);
      }
    }
    return out;
  };
  // Three twins onto FAT: one moves, two stay; the two left onto NTFS: one moves.
  const auto fat = d.Typed({"-move", "1:\\*.txt", "2:\\d"});
  EXPECT_NE(fat.status, 0) << fat.output;
  EXPECT_TRUE(Contains(fat.output, "Error 300: Unable to move file")) << fat.output;
  EXPECT_TRUE(Contains(fat.output, "\tFile already exists")) << fat.output;
  const std::vector<std::string> afterFat = gone();
  ASSERT_EQ(afterFat.size(), 1u) << fat.output;
  EXPECT_EQ(d.FatCat("/d/readme.txt"), afterFat[0]);
  EXPECT_EQ(d.FatDir("/d").find("README~"), std::string::npos) << d.FatDir("/d");

  const auto ntfs = d.Typed({"-move", "1:\\*.txt", "3:\\d"});
  EXPECT_NE(ntfs.status, 0) << ntfs.output;
  EXPECT_TRUE(Contains(ntfs.output, "Error 300: Unable to move file")) << ntfs.output;
  const std::vector<std::string> afterNtfs = gone();
  ASSERT_EQ(afterNtfs.size(), 2u) << ntfs.output;
  const std::string ntfsBytes = afterNtfs[0] == afterFat[0] ? afterNtfs[1] : afterNtfs[0];
  // The one name NTFS holds, as ntfs-3g lists it.
  std::string name = d.NtfsList("/d");
  while (!name.empty() && name.back() == '\n') name.pop_back();
  EXPECT_EQ(std::count(name.begin(), name.end(), '\n'), 1) << name;   // "." and one name
  name = name.substr(name.rfind('\n') + 1);
  EXPECT_EQ(d.NtfsCat("/d/" + name), ntfsBytes) << name;

  // Directories alike: the second of two twins is not merged into the first.
  for (const std::string target : {"2:\\pair", "3:\\pair"}) {
    const auto p = d.Typed({"-recursive", "yes", "-copy", "1:\\pair", target});
    EXPECT_NE(p.status, 0) << p.output;
    EXPECT_TRUE(Contains(p.output, "Error 300: Unable to create directory \"\\pair\\"))
        << p.output;
    const auto l = d.Typed({"-recursive", "yes", "-list", target});
    EXPECT_EQ(Contains(l.output, "x.txt"), !Contains(l.output, "y.txt")) << l.output;
  }

  // A copy onto a file that was there before the command still replaces it.
  std::string last;
  for (const auto& tw : kTwins)
    if (d.ExtHas("/", tw.first)) last = tw.first;
  ASSERT_FALSE(last.empty());
  const auto c = d.Typed({"-copy", "1:\\" + last, "2:\\d\\"});
  EXPECT_EQ(c.status, 0) << c.output;
  EXPECT_EQ(d.FatCat("/d/readme.txt"), d.ExtCat("/" + last));
  EXPECT_TRUE(d.Clean());
}

TEST(NameTwins, NtfsReadsTheTwinAsNamed) {
  if (!Tools()) GTEST_SKIP();
  NamesDisk d;
  ASSERT_TRUE(d.ok);
  zktest::WriteFile(d.Host("U"), "upper\n");
  zktest::WriteFile(d.Host("L"), "lower\n");
  d.NtfsPut(d.Host("U"), "ABC.txt");
  d.NtfsPut(d.Host("L"), "abc.txt");
  ASSERT_TRUE(Contains(d.NtfsList("/"), "abc.txt")) << d.NtfsList("/");
  const auto l = d.Typed({"-compute-crc", "yes", "-list", "3:\\"});
  EXPECT_EQ(l.status, 0) << l.output;
  // zlib.crc32 of "upper\n" and "lower\n".
  EXPECT_TRUE(Contains(l.output, "cb008623 \\ABC.txt")) << l.output;
  EXPECT_TRUE(Contains(l.output, "90beed9a \\abc.txt")) << l.output;
  const auto c = d.Typed({"-copy", "3:\\abc.txt", "low.txt"});
  EXPECT_EQ(c.status, 0) << c.output;
  EXPECT_EQ(HostRead(d.Host("low.txt")), "lower\n");
  // A name in neither case still finds the first of them.
  const auto m = d.Typed({"-copy", "3:\\Abc.TXT", "any.txt"});
  EXPECT_EQ(m.status, 0) << m.output;
  EXPECT_EQ(HostRead(d.Host("any.txt")), "upper\n");
  // Written over by its exact name: the twin is untouched.
  zktest::WriteFile(d.Host("new"), "new\n");
  const auto w = d.Typed({"-copy", "new", "3:\\abc.txt"});
  EXPECT_EQ(w.status, 0) << w.output;
  EXPECT_EQ(d.NtfsCat("/abc.txt"), "new\n");
  EXPECT_EQ(d.NtfsCat("/ABC.txt"), "upper\n");
  const auto rn = d.Typed({"-rename", "3:\\abc.txt", "ABC.TXT"});
  EXPECT_TRUE(Contains(rn.output, "Error 300")) << rn.output;
  EXPECT_TRUE(d.Clean());
}

// Names that a path cannot carry: listed, and in a copy an error for that file in
// its turn, after the files before it.
TEST(NameTwins, NamesNoPathCanCarryAreListedAndStopACopyAtThemselves) {
  if (!Tools()) GTEST_SKIP();
  zktest::TempDir host;
  const std::vector<std::string> plain = {"f1.txt", "f2.txt", "f3.txt"};
  const std::vector<std::string> bad = {"unit:x.service", "back\\slash.txt"};
  for (size_t i = 0; i < bad.size(); ++i) {
    const std::string sub = host.File("tree/s" + std::to_string(i));
    zktest::RunOk("mkdir -p " + Quote(sub));
    for (const auto& n : plain) zktest::WriteFile(sub + "/" + n, n);
  }
  NamesDisk d(host.File("tree"));
  ASSERT_TRUE(d.ok);
  zktest::WriteFile(d.Host("bad"), "bad\n");
  for (size_t i = 0; i < bad.size(); ++i) {
    const std::string sub = "/s" + std::to_string(i);
    // Written after the others, so that the directory holds it last.
    d.Debugfs("write " + DebugfsWord(d.Host("bad")) + " " + DebugfsWord(sub + "/" + bad[i]), true);
    ASSERT_TRUE(d.ExtHas(sub, bad[i])) << d.Debugfs("ls -p " + sub);
  }
  const auto l = d.Typed({"-recursive", "yes", "-list", "1:\\"});
  EXPECT_EQ(l.status, 0) << l.output;
  for (size_t i = 0; i < bad.size(); ++i) {
    SCOPED_TRACE(bad[i]);
    const std::string shown = "\\s" + std::to_string(i) + "\\" + bad[i];
    EXPECT_TRUE(Contains(l.output, shown + "\n")) << l.output;
    const std::string out = "out" + std::to_string(i);
    const auto c = d.Typed({"-ignore-errors", "-recursive", "yes", "-copy",
                            "1:\\s" + std::to_string(i), out + "/"});
    EXPECT_NE(c.status, 0) << c.output;
    EXPECT_TRUE(Contains(c.output, "Unable to copy file \"" + shown + "\"")) << c.output;
    for (const auto& n : plain) EXPECT_EQ(HostRead(d.Host(out + "/" + n)), n) << c.output;
  }
  // Host names that FAT and NTFS cannot hold: an error naming the file, nothing made.
  const std::vector<std::string> hostBad = {"a:b.txt", "lt<x.txt", "pi|pe.txt", "q?m.txt",
                                            "dq\"x.txt"};
  for (size_t i = 0; i < hostBad.size(); ++i) {
    const std::string h = "h" + std::to_string(i);
    zktest::RunOk("mkdir " + Quote(d.Host(h)));
    zktest::WriteFile(d.Host(h + "/") + hostBad[i], "x\n");
    for (const std::string target : {"2:\\", "3:\\"}) {
      SCOPED_TRACE(hostBad[i] + " to " + target);
      const auto c = d.Typed({"-copy", h, target + h});
      EXPECT_NE(c.status, 0) << c.output;
      EXPECT_TRUE(Contains(c.output, hostBad[i] + "\"\n\twhile copying")) << c.output;
      const std::string left = target[0] == '2' ? d.FatDir("/" + h) : d.NtfsList("/" + h);
      EXPECT_EQ(left.find(".txt"), std::string::npos) << left;
    }
  }
  EXPECT_TRUE(d.Clean());
}

TEST(NameTwins, ShellWordsWithCommasAndQuotesStayWhole) {
  if (!Tools()) GTEST_SKIP();
  NamesDisk d;
  ASSERT_TRUE(d.ok);
  zktest::WriteFile(d.Host("ab"), "comma\n");
  ASSERT_TRUE(zktest::McopyIn(d.image, kFatStart, d.Host("ab"), "/a,b.txt"));
  const auto m = d.Typed({"-move", "2:\\a,b.txt", "out.txt"});
  EXPECT_EQ(m.status, 0) << m.output;
  EXPECT_EQ(HostRead(d.Host("out.txt")), "comma\n");
  EXPECT_FALSE(apptest::FileExists(d.Host("b.txt out.txt")));
  EXPECT_EQ(d.FatCat("/a,b.txt"), "<missing>");
  // Both quote characters, a blank and a comma in each word.
  const std::string from = "it's \"q\", one.txt";
  const std::string to = "to it's \"q\", two.txt";
  zktest::WriteFile(d.Host(from), "both\n");
  const auto c = d.Typed({"-copy", from, to});
  EXPECT_EQ(c.status, 0) << c.output;
  EXPECT_EQ(HostRead(d.Host(to)), "both\n");
  const auto l = d.Typed({"-list", from});
  EXPECT_EQ(l.status, 0) << l.output;
  EXPECT_TRUE(Contains(l.output, from)) << l.output;
  // A script line holds a comma inside quotes, as README says.
  zktest::WriteFile(d.Host("s.txt"), "copy out.txt '2:\\c,d.txt'\n");
  const auto s = d.Typed({"-script-file", "s.txt"});
  EXPECT_EQ(s.status, 0) << s.output;
  EXPECT_EQ(d.FatCat("/c,d.txt"), "comma\n");
  EXPECT_TRUE(d.Clean());
}

}  // namespace
