// Two adjacent NTFS partitions merged into the first: the table, the checks of
// ntfs-3g's tools on the merged volume, every file's bytes and descriptor at its
// new path, and the partition after them untouched.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "NtfsMergeDisk.h"
#include "fs/ntfs/NtfsMerge.h"

namespace {

using namespace ntfstest;
using zktest::Quote;

bool Tools() {
  for (const char* t : {"mkntfs", "ntfscp", "ntfscat", "ntfsls", "ntfsinfo", "ntfsresize", "ntfsfix", "ntfssecaudit",
                        "sfdisk", "mkfs.fat", "ntfs-3g"})
    if (!zktest::RequireTool(t)) return false;
  return true;
}

// Runs a bash script inside the cut partition mounted by ntfs-3g at "$M".
void WithMount(const zktest::TempDir& dir, const std::string& part, const std::string& script) {
  const std::string mnt = dir.File("mnt");
  const std::string file = dir.File("in mount.sh");
  zktest::WriteFile(file, "set -e\nM=" + Quote(mnt) + "\n" + script);
  zktest::RunOk("mkdir -p " + Quote(mnt));
  zktest::RunOk("ntfs-3g " + Quote(part) + " " + Quote(mnt));
  const zktest::RunResult r = zktest::Run("bash " + Quote(file) + " 2>&1");
  zktest::Run("umount " + Quote(mnt) + " 2>&1");
  EXPECT_EQ(r.status, 0) << r.output;
}

struct Side {
  std::vector<std::string> files;          // paths inside the volume
  std::map<std::string, std::string> md5;  // by path after the merge
  std::map<std::string, std::string> sd;   // descriptor dumps by path after the merge
};

// ntfscp'd files, a few with modes of their own, and a directory with two files
// made through the FUSE mount.
void FillSide(MergeDisk& disk, int i, const std::string& prefix, u32 count, Side* side) {
  std::string part = disk.Cut(i);
  std::string script = "set -e\n";
  for (u32 k = 0; k < count; ++k) {
    const std::string src = disk.Dir().File(prefix + " src " + std::to_string(k));
    SeededFile(src, 1000 + 7919 * k, static_cast<unsigned>(k + (prefix == "t" ? 100 : 500)));
    const std::string name = prefix + " file " + std::to_string(k) + ".bin";
    script += "ntfscp -q " + Quote(part) + " " + Quote(src) + " " + Quote(name) + "\n";
    side->files.push_back("/" + name);
  }
  script += "ntfssecaudit " + Quote(part) + " 640 " + Quote(side->files[0]) + " >/dev/null\n";
  if (count > 1) script += "ntfssecaudit " + Quote(part) + " " + (prefix == "t" ? "604" : "600") + " " + Quote(side->files[1]) + " >/dev/null\n";
  zktest::WriteFile(disk.Dir().File("fill.sh"), script);
  zktest::RunOk("bash " + Quote(disk.Dir().File("fill.sh")) + " 2>&1");
  WithMount(disk.Dir(), part, "mkdir \"$M/" + prefix + " dir\"\nhead -c 70000 /dev/urandom > \"$M/" + prefix +
                                  " dir/inner a.bin\"\necho inner > \"$M/" + prefix + " dir/inner b.txt\"\n");
  side->files.push_back("/" + prefix + " dir/inner a.bin");
  side->files.push_back("/" + prefix + " dir/inner b.txt");
  disk.Paste(i, part);
}

void Record(MergeDisk& disk, int i, Side* side, const std::string& under) {
  const std::string part = disk.Cut(i);
  std::map<std::string, std::string> md5, sd;
  for (const std::string& f : side->files) {
    md5[under + f] = Md5(part, f);
    std::string dump;
    AuditKeyLine(part, f, &dump);
    sd[under + f] = dump;
  }
  side->md5 = md5;
  side->sd = sd;
}

struct Case {
  const char* name;
  MergeLayout layout;
  u32 secondaryFiles;
};

class NtfsMerge : public ::testing::TestWithParam<Case> {};

TEST_P(NtfsMerge, MergesAndEveryFileKeepsItsBytesAndDescriptor) {
  ASSERT_TRUE(Tools());
  const Case c = GetParam();
  MergeDisk disk;
  ASSERT_TRUE(disk.Make(c.layout));
  Side t, s;
  FillSide(disk, 0, "t", 3, &t);
  FillSide(disk, 1, "s", c.secondaryFiles, &s);
  Record(disk, 0, &t, "");
  Record(disk, 1, &s, "/MERGED");
  const std::string fat = disk.FatSha();
  ASSERT_TRUE(disk.Start());
  const ZKSTATUS rc = MergeNtfsPartitions(disk.Part(0), disk.Part(1), 0, "MERGED");
  disk.Stop();
  ASSERT_EQ(rc, ZK_OK) << [&] { const std::string l = disk.LogText(); return l.size() > 12000 ? l.substr(l.size() - 12000) : l; }();
  const auto table = zktest::SfdiskList(disk.Image());
  const u32 start = c.layout.start[0];
  const u32 length = c.layout.start[1] + c.layout.sects[1] - start;
  ASSERT_EQ(table.size(), 2u);
  EXPECT_EQ(table[0].start, start);
  EXPECT_EQ(table[0].size, length);
  const std::string merged = disk.CutRange(start, length, "merged.img");
  const auto resize = zktest::Run("ntfsresize -i -f -n " + Quote(merged) + " 2>&1");
  EXPECT_EQ(resize.status, 0) << resize.output;
  const auto fix = zktest::Run("ntfsfix -n " + Quote(merged) + " 2>&1");
  EXPECT_EQ(fix.status, 0) << fix.output;
  const auto audit = zktest::Run("ntfssecaudit -a " + Quote(merged) + " 2>&1");
  EXPECT_EQ(audit.status, 0) << audit.output.substr(0, 4000);
  for (const Side* side : {&t, &s})
    for (const auto& [path, md5] : side->md5) {
      EXPECT_EQ(Md5(merged, path), md5) << path;
      std::string dump;
      AuditKeyLine(merged, path, &dump);
      EXPECT_EQ(dump, side->sd.at(path)) << path;
    }
  // The merge directory lists the secondary's root, whose entries name it.
  const std::set<std::string> tree = Tree(merged);
  EXPECT_TRUE(tree.count("/MERGED/s dir")) << zktest::RunOk("ntfsls -R " + Quote(merged)).output;
  const auto names = ShownNames(merged, "/MERGED/s file 0.bin");
  const std::string dirInfo = Info(merged, "-F /MERGED");
  ASSERT_FALSE(names.empty());
  const size_t at = dirInfo.find("Inode ");
  ASSERT_NE(at, std::string::npos);
  EXPECT_EQ(names[0].parent, std::stoull(dirInfo.substr(at + 6)));
  EXPECT_EQ(disk.FatSha(), fat);
}

const Case kCases[] = {
    {"TwoPrimaries4K", {{2048, 34816}, {32768, 32768}, {false, false}, {"", ""}}, 6},
};

INSTANTIATE_TEST_SUITE_P(Layouts, NtfsMerge, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& i) { return std::string(i.param.name); });

}  // namespace
