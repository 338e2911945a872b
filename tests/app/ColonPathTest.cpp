// End-to-end tests of paths with a name that ends in ":" after the partition prefix
// ("1:\dir\zz:\f.txt"), and of rename's one-letter new name. zkaccess runs as typed
// in bash over a disk with ext2 (1), FAT16 (2) and NTFS (3) and over a host
// directory; results are read back with debugfs, mtools and ntfs-3g's tools. A path
// names exactly the file its names name, or fails and changes nothing.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "AppRun.h"
#include "ThreeVolumes.h"
#include "tests/support/TestSupport.h"

using zktest::Quote;

namespace {

using threevol::Contains;
using threevol::kFatStart;

bool Tools() { return threevol::Tools() && zktest::RequireTool("sha256sum"); }

// \f.txt, \e.txt and \dir\f.txt on every partition, each with its own bytes; ext2
// also holds a real directory "in:" and a file "dir/a:b".
struct ColonDisk : threevol::Disk {
  ColonDisk() : Disk(Later{}) {
    const std::string tree = dir.File("tree");
    zktest::RunOk("mkdir -p " + Quote(tree + "/dir") + " " + Quote(tree + "/in:"));
    zktest::WriteFile(tree + "/f.txt", "root f\n");
    zktest::WriteFile(tree + "/e.txt", "root e\n");
    zktest::WriteFile(tree + "/dir/f.txt", "dir f\n");
    zktest::WriteFile(tree + "/dir/a:b", "colon name\n");
    zktest::WriteFile(tree + "/in:/f.txt", "in colon dir\n");
    zktest::WriteFile(dir.File("in.txt"), "from host\n");
    ok = threevol::MakeDisk(image, "ext2", tree);
    if (!ok) return;
    ok = zktest::McopyIn(image, kFatStart, tree + "/f.txt", "/f.txt") &&
         zktest::McopyIn(image, kFatStart, tree + "/e.txt", "/e.txt") &&
         zktest::MmdIn(image, kFatStart, "/dir") &&
         zktest::McopyIn(image, kFatStart, tree + "/dir/f.txt", "/dir/f.txt");
    // No ntfs-3g tool makes a directory: zkaccess makes \dir, ntfscp fills it.
    const auto made = Typed({"-mkdir", "3:\\dir"});
    ok = ok && made.status == 0;
    NtfsPut(tree + "/f.txt", "f.txt");
    NtfsPut(tree + "/e.txt", "e.txt");
    NtfsPut(tree + "/dir/f.txt", "dir/f.txt");
  }
  // The three files each partition starts with, read by its peer tool.
  std::string Read(int part, const std::string& path) {
    if (part == 1) {
      const size_t slash = path.rfind('/');
      const std::string parent = slash == 0 ? "/" : path.substr(0, slash);
      return ExtHas(parent, path.substr(slash + 1)) ? ExtCat(path) : "<missing>";
    }
    if (part == 2) return FatCat(path);
    return NtfsCat(path);
  }
  std::string Sum() { return zktest::Sha256(image); }
};

// Commands whose paths name a file through a name that ends in ":" that no volume
// holds; "@" stands for the partition ("1:") or the host directory ("Z:\...\h").
const std::vector<std::vector<std::string>> kColonCommands = {
    {"-list", "@\\a:\\"},
    {"-list", "@\\dir\\a:\\f.txt"},
    {"-copy", "@\\dir\\x:\\f.txt", "got"},
    {"-copy", "@\\x:\\f.txt", "got"},
    {"-copy", "in.txt", "@\\dir\\x:\\f.txt"},
    {"-copy", "in.txt", "@\\x:\\f.txt"},
    {"-recursive", "yes", "-copy", "@\\zz:\\", "gottree"},
    {"-recursive", "yes", "-copy", "tree", "@\\x:\\sub"},
    {"-delete", "@\\dir\\zz:\\f.txt"},
    {"-delete", "@\\zz:\\f.txt"},
    {"-delete", "@\\z:\\f.txt"},
    {"-delete", "@\\zz:\\*.txt"},
    {"-delete-tree", "@\\zz:\\dir"},
    {"-delete-tree", "@\\dir\\zz:\\"},
    {"-rmdir", "@\\zz:\\dir"},
    {"-mkdir", "@\\qq:\\newdir"},
    {"-rename", "@\\zz:\\f.txt", "g.txt"},
    {"-rename", "@\\e.txt", "@\\zz:\\g.txt"},
    {"-attributes", "+r", "@\\zz:\\f.txt"},
    {"-attributes", "+h", "@\\zz:\\*.txt"},
    {"-touch", "200107031405.06", "@\\zz:\\f.txt"},
    {"-touch", "200107031405.06", "@\\dir\\zz:\\*"},
};

std::vector<std::string> WithPlace(const std::vector<std::string>& words, const std::string& place) {
  std::vector<std::string> out;
  for (std::string w : words) {
    if (w[0] == '@') w = place + w.substr(1);
    out.push_back(w);
  }
  return out;
}

std::string Shown(const std::vector<std::string>& words) {
  std::string s;
  for (const auto& w : words) {
    s += ' ';
    s += Quote(w);
  }
  return s;
}

}  // namespace

// On each volume every such command fails with 504 or 505 and leaves the disk as it
// was, byte for byte; the files the dropped prefix would have reached are intact.
TEST(ColonPath, NoVolumeActsOnAnotherFile) {
  if (!Tools()) GTEST_SKIP();
  ColonDisk d;
  ASSERT_TRUE(d.ok);
  const std::string before = d.Sum();
  for (int part : {1, 2, 3}) {
    for (const auto& c : kColonCommands) {
      const auto words = WithPlace(c, std::to_string(part) + ":");
      const auto r = d.Typed(words);
      EXPECT_NE(r.status, 0) << Shown(words) << "\n" << r.output;
      EXPECT_TRUE(Contains(r.output, "Error 504") || Contains(r.output, "Error 505"))
          << Shown(words) << "\n" << r.output;
      EXPECT_FALSE(Contains(r.output, "\tDeleted ") || Contains(r.output, "\tTouched ") ||
                   Contains(r.output, "Copied ") || Contains(r.output, "\tCopied"))
          << Shown(words) << "\n" << r.output;
      EXPECT_FALSE(apptest::FileExists(d.dir.File("got"))) << Shown(words);
      EXPECT_EQ(d.Sum(), before) << Shown(words) << "\n" << r.output;
    }
    // Script lines resolve their paths as command lines do.
    for (const std::string line : {"delete @\\dir\\zz:\\f.txt", "delete-tree \"@\\zz:\\dir\"",
                                   "copy @\\x:\\f.txt got"}) {
      std::string text = line;
      text.replace(text.find('@'), 1, std::to_string(part) + ":");
      zktest::WriteFile(d.dir.File("lines.txt"), text + "\n");
      const auto r = d.Typed({"-script-file", "lines.txt"});
      EXPECT_NE(r.status, 0) << text << "\n" << r.output;
      EXPECT_TRUE(Contains(r.output, "Error 504") || Contains(r.output, "Error 505"))
          << text << "\n" << r.output;
      EXPECT_EQ(d.Sum(), before) << text << "\n" << r.output;
    }
    EXPECT_EQ(d.Read(part, "/f.txt"), "root f\n") << part;
    EXPECT_EQ(d.Read(part, "/e.txt"), "root e\n") << part;
    EXPECT_EQ(d.Read(part, "/dir/f.txt"), "dir f\n") << part;
  }
  EXPECT_FALSE(Contains(d.FatDir("/"), "newdir")) << d.FatDir("/");
  EXPECT_FALSE(d.ExtHas("/", "newdir"));
  EXPECT_FALSE(Contains(d.NtfsList("/"), "newdir"));
  EXPECT_TRUE(d.Clean());
}

// On the host, as on Windows, a name holds no ":": the command fails and the
// directory stays as it was, and no file of such a name is made.
TEST(ColonPath, HostNamesHoldNoColon) {
  if (!Tools()) GTEST_SKIP();
  ColonDisk d;
  ASSERT_TRUE(d.ok);
  const std::string h = d.dir.File("h");
  zktest::RunOk("mkdir -p " + Quote(h + "/dir") + " && printf 'host f\\n' > " + Quote(h + "/f.txt") +
                " && printf 'host e\\n' > " + Quote(h + "/e.txt") + " && printf 'host dir f\\n' > " +
                Quote(h + "/dir/f.txt") + " && cp -a " + Quote(h) + " " + Quote(d.dir.File("h.orig")));
  std::string win = "Z:" + h;
  for (char& c : win)
    if (c == '/') c = '\\';
  const std::string before = d.Sum();
  std::vector<std::vector<std::string>> commands = kColonCommands;
  commands.push_back({"-copy", "1:\\f.txt", "@\\x:\\f.txt"});
  commands.push_back({"-copy", "1:\\f.txt", "@\\n:m"});
  commands.push_back({"-copy", "in.txt", "h/a:b"});
  commands.push_back({"-mkdir", "h/qq:"});
  commands.push_back({"-rename", "h/f.txt", "h/g:h"});
  commands.push_back({"-delete", "h/dir/zz:/f.txt"});
  for (const auto& c : commands) {
    const auto words = WithPlace(c, win);
    const auto r = d.Typed(words);
    EXPECT_NE(r.status, 0) << Shown(words) << "\n" << r.output;
    EXPECT_FALSE(Contains(r.output, "\tDeleted ") || Contains(r.output, "\tTouched ") ||
                 Contains(r.output, "Copied ") || Contains(r.output, "\tCopied"))
        << Shown(words) << "\n" << r.output;
    EXPECT_FALSE(apptest::FileExists(d.dir.File("got"))) << Shown(words);
    EXPECT_EQ(zktest::Run("diff -r " + Quote(d.dir.File("h.orig")) + " " + Quote(h) + " 2>&1").output,
              "")
        << Shown(words) << "\n" << r.output;
    EXPECT_EQ(d.Sum(), before) << Shown(words);
  }
}

// A real directory whose name ends in ":" (ext2 holds one) is that directory, and a
// file named "a:b" is that file: each command acts on it and on nothing else.
TEST(ColonPath, Ext2NamesWithAColonAreThemselves) {
  if (!Tools()) GTEST_SKIP();
  ColonDisk d;
  ASSERT_TRUE(d.ok);
  auto r = d.Typed({"-copy", "1:\\in:\\f.txt", "got"});
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_EQ(apptest::ReadFile(d.dir.File("got")), "in colon dir\n");
  // "in:*" names the names in the root that begin with "in:", not the files in "in:".
  r = d.Typed({"-copy", "1:\\in:*", "pattern"});
  EXPECT_FALSE(apptest::FileExists(d.dir.File("pattern/f.txt"))) << r.output;
  r = d.Typed({"-list", "1:\\in:\\"});
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_TRUE(Contains(r.output, "\\in:\\f.txt")) << r.output;
  EXPECT_FALSE(Contains(r.output, "e.txt")) << r.output;
  r = d.Typed({"-copy", "in.txt", "1:\\in:\\new.txt", "-touch", "200107031405.06",
               "1:\\in:\\new.txt", "-rename", "1:\\dir\\a:b", "c.txt"});
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_EQ(d.ExtCat("/in:/new.txt"), "from host\n");
  EXPECT_TRUE(Contains(d.Debugfs("stat \"/in:/new.txt\""), "2001")) << d.Debugfs("stat \"/in:/new.txt\"");
  EXPECT_EQ(d.ExtCat("/dir/c.txt"), "colon name\n");
  EXPECT_FALSE(d.ExtHas("/dir", "a:b"));
  r = d.Typed({"-delete", "1:\\in:\\f.txt"});
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_FALSE(d.ExtHas("/in:", "f.txt"));
  EXPECT_EQ(d.ExtCat("/f.txt"), "root f\n");
  r = d.Typed({"-delete-tree", "1:\\in:"});
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_FALSE(d.ExtHas("/", "in:"));
  EXPECT_EQ(d.ExtCat("/f.txt"), "root f\n");
  EXPECT_EQ(d.ExtCat("/e.txt"), "root e\n");
  EXPECT_EQ(d.ExtCat("/dir/f.txt"), "dir f\n");
  EXPECT_TRUE(d.Clean());
}

// rename's new name of one letter that no partition or drive carries is a plain
// name in the old name's directory; a letter that ZK_DRIVES carries stays a drive.
TEST(ColonPath, RenameToOneLetterStaysInItsDirectory) {
  if (!Tools()) GTEST_SKIP();
  ColonDisk d;
  ASSERT_TRUE(d.ok);
  for (int part : {1, 2, 3}) {
    const std::string p = std::to_string(part) + ":";
    auto r = d.Typed({"-rename", p + "\\e.txt", "b", "-rename", p + "\\dir\\f.txt", "q"});
    EXPECT_EQ(r.status, 0) << part << "\n" << r.output;
    EXPECT_EQ(d.Read(part, "/b"), "root e\n") << part << "\n" << r.output;
    EXPECT_EQ(d.Read(part, "/e.txt"), "<missing>") << part;
    EXPECT_EQ(d.Read(part, "/dir/q"), "dir f\n") << part << "\n" << r.output;
  }
  const std::string before = d.Sum();
  const std::string drive = d.dir.File("drive b");
  zktest::RunOk("mkdir " + Quote(drive));
  auto r = d.Typed({"-rename", "2:\\b", "b"}, "ZK_DRIVES=" + Quote("B=" + drive));
  EXPECT_NE(r.status, 0) << r.output;
  EXPECT_TRUE(Contains(r.output, "Error 313")) << r.output;
  EXPECT_EQ(d.Sum(), before);
  EXPECT_EQ(zktest::Run("ls -A " + Quote(drive)).output, "");
  // Z is a drive by default: it keeps its meaning too.
  r = d.Typed({"-rename", "1:\\b", "z"});
  EXPECT_TRUE(Contains(r.output, "Error 313")) << r.output;
  EXPECT_EQ(d.Sum(), before);
  EXPECT_TRUE(d.Clean());
}
