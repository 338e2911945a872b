// End-to-end tests of names that differ only in case, as each file system takes them:
// ext2 and the host (Linux) keep zz.txt and ZZ.TXT apart, FAT and NTFS take them as
// one name. A rename or copy onto its own name in another case makes that name where
// case counts and is refused where it does not; a copy never writes over its own
// source, however the destination spells it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ThreeVolumes.h"

using threevol::Contains;
using threevol::Has;
using threevol::HostRead;
using threevol::NameOf;
using threevol::Names;
using threevol::Read;
using threevol::Where;
using zktest::Quote;

namespace {

// The same files on every volume: zz.txt, "my dir/Case Name.txt", and on ext2 and
// the host the twins tw.txt and TW.TXT, which FAT and NTFS cannot hold.
struct CaseDisk {
  zktest::TempDir host;
  threevol::Disk d;
  bool ok = false;

  static std::string Tree(const zktest::TempDir& host) {
    const std::string tree = host.File("tree");
    zktest::RunOk("mkdir -p " + Quote(tree + "/my dir"));
    zktest::WriteFile(tree + "/zz.txt", "zz\n");
    zktest::WriteFile(tree + "/my dir/Case Name.txt", "blank\n");
    zktest::WriteFile(tree + "/tw.txt", "lower\n");
    zktest::WriteFile(tree + "/TW.TXT", "upper\n");
    return tree;
  }
  CaseDisk() : d(Tree(host)) {
    const std::string tree = host.File("tree");
    ok = d.ok && zktest::McopyIn(d.image, threevol::kFatStart, tree + "/zz.txt", "/zz.txt") &&
         zktest::MmdIn(d.image, threevol::kFatStart, "/my dir") &&
         zktest::McopyIn(d.image, threevol::kFatStart, tree + "/my dir/Case Name.txt",
                         "/my dir/Case Name.txt");
    d.NtfsPut(tree + "/zz.txt", "zz.txt");
    zktest::RunOk("cp -a " + Quote(tree) + "/. " + Quote(d.dir.path()));
  }
};

struct RenameCase {
  Where where;
  std::string oldArg, newArg;   // as typed
  std::string dir, oldName, newName;
  bool renames;
  std::string code;             // the error code shown when refused
};

TEST(CaseRules, RenameToItsOwnNameInAnotherCase) {
  if (!threevol::Tools()) GTEST_SKIP();
  CaseDisk c;
  ASSERT_TRUE(c.ok);
  const RenameCase cases[] = {
      {Where::kExt2, "1:\\zz.txt", "ZZ.TXT", "/", "zz.txt", "ZZ.TXT", true, ""},
      {Where::kExt2, "1:\\my dir\\Case Name.txt", "CASE NAME.TXT", "/my dir", "Case Name.txt",
       "CASE NAME.TXT", true, ""},
      // Another file holds that exact name: refused, both stay.
      {Where::kExt2, "1:\\tw.txt", "TW.TXT", "/", "tw.txt", "TW.TXT", false, ""},
      {Where::kHost, "zz.txt", "ZZ.TXT", "/", "zz.txt", "ZZ.TXT", true, ""},
      {Where::kHost, "my dir/Case Name.txt", "CASE NAME.TXT", "/my dir", "Case Name.txt",
       "CASE NAME.TXT", true, ""},
      {Where::kHost, "tw.txt", "TW.TXT", "/", "tw.txt", "TW.TXT", false, "Error 300"},
      // Names without regard to case: the same name, as before.
      {Where::kFat, "2:\\zz.txt", "ZZ.TXT", "/", "zz.txt", "ZZ.TXT", false, "Error 300"},
      {Where::kFat, "2:\\my dir\\Case Name.txt", "CASE NAME.TXT", "/my dir", "Case Name.txt",
       "CASE NAME.TXT", false, "Error 300"},
      {Where::kNtfs, "3:\\zz.txt", "ZZ.TXT", "/", "zz.txt", "ZZ.TXT", false, "Error 300"},
  };
  for (const RenameCase& t : cases) {
    SCOPED_TRACE(std::string(NameOf(t.where)) + ": " + t.oldArg + " -> " + t.newArg);
    const std::string prefix = t.dir == "/" ? "/" : t.dir + "/";
    const std::string before = Read(c.d, t.where, prefix + t.oldName);
    const std::string twin = Read(c.d, t.where, prefix + t.newName);
    const auto r = c.d.Typed({"-rename", t.oldArg, t.newArg});
    const std::vector<std::string> names = Names(c.d, t.where, t.dir);
    if (t.renames) {
      EXPECT_EQ(r.status, 0) << r.output;
      EXPECT_TRUE(Has(names, t.newName)) << r.output;
      EXPECT_FALSE(Has(names, t.oldName)) << r.output;
      EXPECT_EQ(Read(c.d, t.where, prefix + t.newName), before);
    } else {
      EXPECT_NE(r.status, 0) << r.output;
      EXPECT_TRUE(Contains(r.output, "Unable to rename")) << r.output;
      if (!t.code.empty()) {
        EXPECT_TRUE(Contains(r.output, t.code)) << r.output;
      }
      EXPECT_TRUE(Has(names, t.oldName)) << r.output;
      EXPECT_EQ(Read(c.d, t.where, prefix + t.oldName), before);
      if (t.where == Where::kExt2 || t.where == Where::kHost) {
        EXPECT_EQ(Read(c.d, t.where, prefix + t.newName), twin);
      } else {
        EXPECT_FALSE(Has(names, t.newName)) << r.output;
      }
    }
  }
  EXPECT_EQ(c.d.CheckersSay(), "");
}

// The rename of a name to itself in another case, cut after every number of disk
// writes in turn: the volume stays clean and holds the file under one of its two
// names with its bytes; a run that exits 0 made the new one.
TEST(CaseRules, ACutCaseOnlyRenameOnExt2LeavesOneNameAndACleanVolume) {
  if (!threevol::Tools()) GTEST_SKIP();
  CaseDisk c;
  ASSERT_TRUE(c.ok);
  const std::string base = c.d.dir.File("base.img");
  zktest::RunOk("cp " + Quote(c.d.image) + " " + Quote(base));
  int cut = 0, whole = -1;
  for (int n = 0; n < 40 && whole < 0; ++n) {
    SCOPED_TRACE("cut after " + std::to_string(n) + " writes");
    zktest::RunOk("cp " + Quote(base) + " " + Quote(c.d.image) + " && rm -rf " +
                  Quote(c.d.dir.File("state")));
    const auto r = c.d.Typed({"-rename", "1:\\my dir\\Case Name.txt", "CASE NAME.TXT"},
                             "ZK_FAULTS=writes@0:" + std::to_string(n));
    const auto list = c.d.Typed({"-list", "1:\\my dir"});
    EXPECT_EQ(list.status, 0) << list.output;
    const auto fsck = zktest::E2fsck(c.d.image, threevol::kExtStart, threevol::kExtSects);
    EXPECT_EQ(fsck.status, 0) << fsck.output << r.output;
    const std::vector<std::string> names = c.d.ExtNames("/my dir");
    const bool renamed = Has(names, "CASE NAME.TXT");
    EXPECT_NE(renamed, Has(names, "Case Name.txt")) << r.output;
    EXPECT_EQ(c.d.ExtCat(renamed ? "/my dir/CASE NAME.TXT" : "/my dir/Case Name.txt"), "blank\n");
    if (r.status == 0) {
      EXPECT_TRUE(renamed) << r.output;
      whole = n;
    } else {
      ++cut;
    }
  }
  EXPECT_GE(whole, 0);
  EXPECT_GE(cut, 1);
}

struct CopyCase {
  Where where;
  std::string from, to;          // as typed
  std::string path, twinPath;    // the source and the twin on the volume
  bool makesTwin;
};

TEST(CaseRules, CopyToItsOwnNameInAnotherCase) {
  if (!threevol::Tools()) GTEST_SKIP();
  CaseDisk c;
  ASSERT_TRUE(c.ok);
  const CopyCase cases[] = {
      {Where::kExt2, "1:\\zz.txt", "1:\\ZZ.TXT", "/zz.txt", "/ZZ.TXT", true},
      {Where::kExt2, "1:\\my dir\\Case Name.txt", "1:\\my dir\\CASE NAME.TXT",
       "/my dir/Case Name.txt", "/my dir/CASE NAME.TXT", true},
      {Where::kHost, "zz.txt", "./ZZ.TXT", "/zz.txt", "/ZZ.TXT", true},
      {Where::kHost, "my dir/Case Name.txt", "my dir/CASE NAME.TXT", "/my dir/Case Name.txt",
       "/my dir/CASE NAME.TXT", true},
      {Where::kFat, "2:\\zz.txt", "2:\\ZZ.TXT", "/zz.txt", "/ZZ.TXT", false},
      {Where::kNtfs, "3:\\zz.txt", "3:\\ZZ.TXT", "/zz.txt", "/ZZ.TXT", false},
  };
  for (const CopyCase& t : cases) {
    SCOPED_TRACE(std::string(NameOf(t.where)) + ": " + t.from + " -> " + t.to);
    const std::string before = Read(c.d, t.where, t.path);
    ASSERT_NE(before, "<missing>");
    const auto r = c.d.Typed({"-copy", t.from, t.to});
    const std::string dir = t.path.substr(0, t.path.rfind('/'));
    const std::vector<std::string> names = Names(c.d, t.where, dir.empty() ? "/" : dir);
    const std::string name = t.path.substr(t.path.rfind('/') + 1);
    const std::string twinName = t.twinPath.substr(t.twinPath.rfind('/') + 1);
    EXPECT_EQ(Read(c.d, t.where, t.path), before);
    EXPECT_TRUE(Has(names, name)) << r.output;
    if (t.makesTwin) {
      EXPECT_EQ(r.status, 0) << r.output;
      EXPECT_TRUE(Has(names, twinName)) << r.output;
      EXPECT_EQ(Read(c.d, t.where, t.twinPath), before);
    } else {
      EXPECT_NE(r.status, 0) << r.output;
      EXPECT_TRUE(Contains(r.output, "Error 300")) << r.output;
      EXPECT_TRUE(Contains(r.output, "\tFile already exists")) << r.output;
      EXPECT_FALSE(Has(names, twinName)) << r.output;
    }
  }
  EXPECT_EQ(c.d.CheckersSay(), "");
}

// On the host a copy onto its own source is refused by the file's identity, whatever
// the spelling: the write would truncate the source before a byte is read.
TEST(CaseRules, HostCopyOntoItselfIsRefusedInEverySpelling) {
  if (!threevol::Tools()) GTEST_SKIP();
  threevol::Disk d;
  ASSERT_TRUE(d.ok);
  const std::string bytes = "self bytes\n";
  zktest::WriteFile(d.Host("self.bin"), bytes);
  zktest::WriteFile(d.Host("only one.bin"), bytes);
  zktest::RunOk("mkdir " + Quote(d.Host("sub")));
  zktest::RunOk("cd " + Quote(d.dir.path()) + " && ln self.bin hard.bin && ln -s self.bin link.bin");
  // A case twin of its name is a file of its own: made, the source untouched.
  const auto twin = d.Typed({"-copy", "self.bin", "./SELF.BIN"});
  EXPECT_EQ(twin.status, 0) << twin.output;
  EXPECT_EQ(HostRead(d.Host("SELF.BIN")), bytes);
  EXPECT_EQ(HostRead(d.Host("self.bin")), bytes);
  EXPECT_EQ(zktest::Run("cd " + Quote(d.dir.path()) + " && stat -c %i self.bin SELF.BIN | uniq | wc -l")
                .output,
            "2\n");

  struct Spelling {
    std::string from, to;
  };
  const Spelling refused[] = {
      {"self.bin", "self.bin"},
      {"self.bin", "./self.bin"},
      {"self.bin", d.Host("self.bin")},
      {"self.bin", "sub/../self.bin"},
      {"self.bin", "hard.bin"},
      {"self.bin", "link.bin"},
      // The read finds a name in another case; the write names that same file.
      {"Only One.BIN", "only one.bin"},
  };
  for (const Spelling& s : refused) {
    SCOPED_TRACE(s.from + " -> " + s.to);
    const std::string listed = zktest::Run("cd " + Quote(d.dir.path()) + " && ls -A").output;
    const auto r = d.Typed({"-copy", s.from, s.to});
    EXPECT_NE(r.status, 0) << r.output;
    EXPECT_TRUE(Contains(r.output, "Error 300")) << r.output;
    EXPECT_TRUE(Contains(r.output, "\tFile already exists")) << r.output;
    EXPECT_EQ(HostRead(d.Host("self.bin")), bytes);
    EXPECT_EQ(HostRead(d.Host("only one.bin")), bytes);
    EXPECT_EQ(zktest::Run("cd " + Quote(d.dir.path()) + " && ls -A").output, listed);
  }
}

}  // namespace
