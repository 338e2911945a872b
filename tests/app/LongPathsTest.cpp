// Long names and deep trees between the host and FAT32, NTFS and ext2, typed as in
// bash: a host path is held to Linux's 4,096 bytes in its full form (not Windows'
// 260), a path on a volume to that volume's own limit; a path past its target's limit
// is refused with its code and named as too long. Results are checked by the peers'
// tools.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <cstdio>
#include <string>
#include <vector>

#include "AppRun.h"
#include "tests/support/TestSupport.h"

using apptest::AppResult;
using apptest::WriteFile;
using zktest::Quote;

namespace {

// 1: FAT32, 2: NTFS, 3: ext2.
constexpr std::uint64_t kStart[] = {0, 2048, 83968, 165888};
constexpr std::uint64_t kSects[] = {0, 81920, 81920, 81920};
// The longest path inside each volume, without its leading separator, in bytes:
// FAT and NTFS paths are the engine's 259 characters with the "\" in front, an ext2
// path Linux's 4,095 bytes.
constexpr size_t kVolumePathMax[] = {0, 258, 258, 4095};
// The deepest path the crossing test puts inside each volume: the volume's limit, on
// ext2 2,000 bytes (its limit is the host's own, which a tree below a 1,000-byte host
// directory cannot reach).
constexpr size_t kCrossingPath[] = {0, 258, 258, 2000};
const char* const kKind[] = {"", "fat32", "ntfs", "ext2"};

using apptest::Contains;

struct Volumes {
  zktest::TempDir dir;
  std::string image = dir.File("disk.img");
  bool ok = false;

  Volumes() {
    ok = zktest::RequireTool("mkntfs") && zktest::RequireTool("ntfsfix") &&
         zktest::RequireTool("e2fsck") && zktest::RequireTool("fsck.fat") &&
         zktest::MakeImage(image, 128ull << 20,
                           "label: dos\n2048,81920,c\n83968,81920,7\n165888,81920,83\n") &&
         zktest::MkfsFat(image, kStart[1], kSects[1], "-F 32") &&
         zktest::MkfsNtfs(image, kStart[2], kSects[2], "") &&
         zktest::MkfsExt(image, kStart[3], kSects[3],
                         "-t ext2 -O ^ext_attr,^resize_inode,^dir_index");
  }
  // Run in cwd, its state kept in the temporary directory whatever cwd is (the
  // engine's Windows directory lies there, in 260-character buffers).
  AppResult Run(const std::string& cwd, const std::vector<std::string>& args) {
    setenv("ZK_DISKS", image.c_str(), 1);
    setenv("ZK_STATE", dir.File("state").c_str(), 1);
    setenv("TZ", "UTC", 1);
    AppResult r = apptest::RunApp(cwd, args);
    unsetenv("ZK_DISKS");
    return r;
  }
  zktest::RunResult Check(int part) {
    if (part == 1) return zktest::FsckFat(image, kStart[part], kSects[part]);
    if (part == 2) return zktest::NtfsCheck(image, kStart[part], kSects[part]);
    return zktest::E2fsck(image, kStart[part], kSects[part]);
  }
};

// A host directory below dir whose path passes length bytes, in components of 200.
std::string DeepHostDir(const std::string& dir, size_t length) {
  std::string p = dir;
  for (int i = 0; p.size() < length; ++i) {
    char head[24];
    std::snprintf(head, sizeof head, "p%02d_", i);
    p.append("/").append(head).append(196, 'p');
  }
  zktest::RunOk("mkdir -p " + Quote(p));
  return p;
}

// The 255-character name, legal on FAT, NTFS, ext2 and Linux.
std::string LongName() { return std::string(251, 'n').append(".txt"); }

// Names in several scripts, some in a subdirectory of their own script.
const std::vector<std::string> kScriptNames = {
    "scripts/Café résumé naïve.txt", "scripts/Ελληνικά κείμενα.txt", "scripts/日本語の名前.txt",
    "scripts/😀 emoji 🎉.txt", "scripts/Ελληνικά/中文目录/한국어.txt"};

// The directory chain below "chain" as deep as a volume path of volumeMax bytes
// allows, ending in a file whose path is exactly that long (extra bytes more).
std::string ChainFile(size_t volumeMax, size_t extra = 0) {
  std::string rel = "chain";
  for (int i = 1; rel.size() + 10 + 12 <= volumeMax; ++i) {
    char level[24];
    std::snprintf(level, sizeof level, "/level_%02d", i);
    rel += level;
  }
  const size_t room = volumeMax + extra - rel.size() - 1;
  return rel.append("/end").append(room - 7, 'e').append(".txt");
}

// Every file and its modification time in seconds, as find shows them.
std::string FileTimes(const std::string& top) {
  return zktest::Run("cd " + Quote(top) + " && find . -type f -printf '%P %Ts\\n' | LC_ALL=C sort").output;
}

// The tree of one target: the long name, the scripts and the chain, each file with
// its own time on an even second (FAT keeps two-second times).
std::vector<std::string> MakeTree(const std::string& top, int part) {
  std::vector<std::string> files = {LongName()};
  files.insert(files.end(), kScriptNames.begin(), kScriptNames.end());
  files.push_back(ChainFile(kCrossingPath[part]));
  std::int64_t when = 994169106;  // 2001-07-03 14:05:06 UTC
  for (const std::string& f : files) {
    const std::string path = top + "/" + f;
    zktest::RunOk("mkdir -p " + Quote(path.substr(0, path.rfind('/'))));
    WriteFile(path, "content of " + f + "\n");
    zktest::RunOk("touch -d @" + std::to_string(when) + " " + Quote(path));
    when += 3602;
  }
  return files;
}

class LongPaths : public ::testing::TestWithParam<int> {};
// The volumes whose limit a typed path can pass (ext2's is the host's own).
class TypedLongPaths : public ::testing::TestWithParam<int> {};

}  // namespace

INSTANTIATE_TEST_SUITE_P(Targets, LongPaths, ::testing::Values(1, 2, 3),
                         [](const auto& info) { return std::string(kKind[info.param]); });
INSTANTIATE_TEST_SUITE_P(Targets, TypedLongPaths, ::testing::Values(1, 2),
                         [](const auto& info) { return std::string(kKind[info.param]); });

// The tree crosses onto the volume and back, below host directories whose paths pass
// 1,000 bytes, equal to the byte and the second, and the volume stays clean.
TEST_P(LongPaths, ADeepTreeWithALongNameCrossesBothWays) {
  const int part = GetParam();
  Volumes v;
  ASSERT_TRUE(v.ok);
  const std::string deep = DeepHostDir(v.dir.path(), 1000);
  ASSERT_GT(deep.size(), 1000u);
  const std::string tree = deep + "/tree";
  const std::vector<std::string> files = MakeTree(tree, part);
  const std::string root = std::to_string(part) + ":\\";

  // In from an absolute path, as typed.
  AppResult in = v.Run(v.dir.path(), {"-recursive", "yes", "-copy", tree, root});
  ASSERT_EQ(in.status, 0) << in.out << in.err;
  EXPECT_TRUE(Contains(in.out, ", Files:" + std::to_string(files.size()))) << in.out;
  zktest::RunResult check = v.Check(part);
  EXPECT_EQ(check.status, 0) << check.output;

  // The deepest file and the long name are there by the volume's own full path.
  std::string deepest = "\\" + ChainFile(kCrossingPath[part]);
  for (char& c : deepest)
    if (c == '/') c = '\\';
  AppResult listed = v.Run(v.dir.path(), {"-list", root + deepest.substr(1)});
  EXPECT_EQ(listed.status, 0) << listed.out << listed.err;
  AppResult named = v.Run(v.dir.path(), {"-list", root + LongName()});
  EXPECT_EQ(named.status, 0) << named.out << named.err;

  // Out again, run from inside the deep directory with a relative target: the full
  // host paths pass 1,000 bytes.
  AppResult out = v.Run(deep, {"-recursive", "yes", "-copy", root, "back/"});
  ASSERT_EQ(out.status, 0) << out.out << out.err;
  const std::string back = deep + "/back";
  // ext2's own lost+found comes out with the rest.
  zktest::RunResult diff = zktest::Run("diff -r -x lost+found " + Quote(tree) + " " + Quote(back));
  EXPECT_EQ(diff.status, 0) << diff.output;
  EXPECT_EQ(FileTimes(back), FileTimes(tree));
  EXPECT_EQ(ChainFile(kCrossingPath[part]).size(), kCrossingPath[part]);
  // Listed whole, with every file's CRC, by its absolute path.
  AppResult hostList = v.Run(v.dir.path(), {"-recursive", "yes", "-compute-crc", "yes", "-list", back});
  EXPECT_EQ(hostList.status, 0) << hostList.out << hostList.err;
  const std::string chain = ChainFile(kCrossingPath[part]);
  EXPECT_TRUE(Contains(hostList.out, chain.substr(chain.rfind('/') + 1))) << hostList.out;
  EXPECT_TRUE(Contains(hostList.out, LongName())) << hostList.out;
  EXPECT_GT(back.size() + 1 + ChainFile(kCrossingPath[part]).size(), 1200u);

  // One file alone, each way, by the long name.
  AppResult one = v.Run(deep, {"-copy", root + LongName(), "single/"});
  ASSERT_EQ(one.status, 0) << one.out << one.err;
  EXPECT_EQ(apptest::ReadFile(deep + "/single/" + LongName()), "content of " + LongName() + "\n");
  AppResult again = v.Run(deep, {"-copy", "single/" + LongName(), root + "again.txt"});
  ASSERT_EQ(again.status, 0) << again.out << again.err;
  check = v.Check(part);
  EXPECT_EQ(check.status, 0) << check.output;
}

// A path one byte longer than its volume holds: refused with the volume's code and
// named as too long; nothing is made, and the volume stays clean.
TEST_P(TypedLongPaths, APathPastTheVolumesLimitIsNamedTooLong) {
  const int part = GetParam();
  Volumes v;
  ASSERT_TRUE(v.ok);
  const std::string code = "4";
  const int status = 4;
  WriteFile(v.dir.File("f.txt"), "f\n");
  std::string over = ChainFile(kVolumePathMax[part], 1);
  const std::string dir = over.substr(0, over.rfind('/'));
  std::string target = std::to_string(part) + ":\\" + over;
  for (char& c : target)
    if (c == '/') c = '\\';
  // A tree copy stops there: what came before it stays (the directories too), the
  // error names the path.
  const std::string tree = v.dir.File("tree");
  zktest::RunOk("mkdir -p " + Quote(tree + "/" + dir));
  WriteFile(tree + "/a first.txt", "first\n");
  WriteFile(tree + "/" + over, "over\n");
  AppResult t = v.Run(v.dir.path(), {"-recursive", "yes", "-copy", tree, std::to_string(part) + ":\\"});
  EXPECT_EQ(t.status, status) << t.out << t.err;
  EXPECT_TRUE(Contains(t.err, "length is too long")) << t.err;
  EXPECT_TRUE(Contains(t.err, "end")) << t.err;
  EXPECT_TRUE(Contains(t.out, "Before Error")) << t.out;
  AppResult first = v.Run(v.dir.path(), {"-list", std::to_string(part) + ":\\a first.txt"});
  EXPECT_EQ(first.status, 0) << first.out << first.err;
  // One file alone to that directory: refused alike, nothing made.
  std::string made = std::to_string(part) + ":\\" + dir;
  for (char& c : made)
    if (c == '/') c = '\\';

  AppResult r = v.Run(v.dir.path(), {"-copy", "f.txt", target});
  EXPECT_EQ(r.status, status) << r.out << r.err;
  EXPECT_TRUE(Contains(r.err, "Error " + code + ": Path/File Name \"")) << r.err;
  EXPECT_TRUE(Contains(r.err, "length is too long")) << r.err;
  AppResult listed = v.Run(v.dir.path(), {"-list", made + "\\"});
  EXPECT_TRUE(Contains(listed.out, "is empty")) << listed.out;

  zktest::RunResult check = v.Check(part);
  EXPECT_EQ(check.status, 0) << check.output;
}

// Names of 200 bytes for a relative path of exactly length bytes ending in the file
// end; they hold "%41" (no escape the volume decodes: three bytes).
std::string RelativeOfLength(size_t length, const std::string& end) {
  std::string rel;
  for (int i = 0; rel.size() + 201 + 1 + end.size() < length; ++i) {
    char head[24];
    std::snprintf(head, sizeof head, "r%02d %%41 ", i);
    rel.append(head).append(200 - std::strlen(head), 'r').append("/");
  }
  const size_t room = length - rel.size() - end.size();
  return rel.append(room, 's').append(end);
}

std::string Backslashed(std::string path) {
  for (char& c : path)
    if (c == '/') c = '\\';
  return path;
}

// Linux's own limit holds inside an ext2 volume: below a directory whose path is
// 2,000 bytes, a tree whose deepest file makes a path of 4,095 bytes is written and
// reads back equal, and one a byte longer stops the copy there with 505 and the error
// names that file's source path as too long; what came before stays, and the volume
// stays clean.
TEST(LongExt2Paths, APathPastLinuxsLimitInsideTheVolumeIsNamedTooLong) {
  Volumes v;
  ASSERT_TRUE(v.ok);
  // The directory on the volume, made by a copy of a host tree of directories alone.
  std::string prefix = "prefix";
  while (prefix.size() < 2000) {
    const size_t n = std::min<size_t>(200, 2000 - prefix.size() - 1);
    prefix.append("/").append(n, 'p');
  }
  ASSERT_EQ(prefix.size(), 2000u);
  zktest::RunOk("mkdir -p " + Quote(v.dir.File(prefix)));
  AppResult made = v.Run(v.dir.path(), {"-recursive", "yes", "-copy", v.dir.File("prefix"), "3:\\prefix"});
  ASSERT_EQ(made.status, 0) << made.out << made.err;
  const std::string target = "3:\\" + Backslashed(prefix);

  const std::string fits = RelativeOfLength(kVolumePathMax[3] - prefix.size() - 1, "end of fits.txt");
  ASSERT_EQ(prefix.size() + 1 + fits.size(), 4095u);
  zktest::RunOk("mkdir -p " + Quote(v.dir.File("fits/" + fits.substr(0, fits.rfind('/')))));
  WriteFile(v.dir.File("fits/" + fits), "at the limit\n");
  AppResult in = v.Run(v.dir.path(), {"-recursive", "yes", "-copy", v.dir.File("fits"), target});
  ASSERT_EQ(in.status, 0) << in.out << in.err;
  AppResult listed = v.Run(v.dir.path(), {"-recursive", "yes", "-list", target});
  EXPECT_EQ(listed.status, 0) << listed.out << listed.err;
  EXPECT_TRUE(Contains(listed.out, "end of fits.txt")) << listed.out;
  // e2fsprogs' own reading of the volume, and ours, give the tree back.
  const std::string part = v.dir.File("ext2.img"), dumped = v.dir.File("dumped");
  ASSERT_TRUE(zktest::CutPartition(v.image, kStart[3], kSects[3], part));
  zktest::RunOk("mkdir " + Quote(dumped) + " && debugfs -R " + Quote("rdump /" + prefix + " " + dumped) + " " +
                Quote(part) + " 2>&1");
  const std::string lastOfPrefix = prefix.substr(prefix.rfind('/') + 1);
  EXPECT_EQ(zktest::Run("diff -r " + Quote(v.dir.File("fits")) + " " + Quote(dumped + "/" + lastOfPrefix)).status, 0);
  AppResult out = v.Run(v.dir.path(), {"-recursive", "yes", "-copy", target, "back/"});
  ASSERT_EQ(out.status, 0) << out.out << out.err;
  zktest::RunResult diff = zktest::Run("diff -r " + Quote(v.dir.File("fits")) + " " + Quote(v.dir.File("back")));
  EXPECT_EQ(diff.status, 0) << diff.output;

  const std::string over = RelativeOfLength(kVolumePathMax[3] + 1 - prefix.size() - 1, "end of over.txt");
  zktest::RunOk("mkdir -p " + Quote(v.dir.File("over/" + over.substr(0, over.rfind('/')))));
  WriteFile(v.dir.File("over/a first.txt"), "first\n");
  WriteFile(v.dir.File("over/" + over), "past the limit\n");
  AppResult t = v.Run(v.dir.path(), {"-recursive", "yes", "-copy", v.dir.File("over"), target});
  EXPECT_EQ(t.status, 255) << t.out << t.err;  // 505: the exit status stops at 255
  EXPECT_TRUE(Contains(t.err, "Error 505: Path/File Name \"")) << t.err;
  EXPECT_TRUE(Contains(t.err, Backslashed("over/" + over) + "\" length is too long")) << t.err;
  EXPECT_TRUE(Contains(t.out, "Before Error")) << t.out;
  AppResult first = v.Run(v.dir.path(), {"-list", target + "\\a first.txt"});
  EXPECT_EQ(first.status, 0) << first.out << first.err;
  zktest::RunResult check = v.Check(3);
  EXPECT_EQ(check.status, 0) << check.output;
}

// A host directory below base whose path is exactly length bytes.
std::string HostDirOfLength(const std::string& base, size_t length) {
  std::string p = base;
  while (length - p.size() > 201) p.append("/").append(200, 'h');
  p.push_back('/');
  p.resize(length, 'q');
  zktest::RunOk("mkdir -p " + Quote(p));
  return p;
}

// The host's own limit: a target whose full host path ("Z:" and the host path with
// "\" for "/") reaches 4,096 bytes with its NUL is refused with 4 and named as too
// long; one byte less is written.
TEST(LongHostPaths, AHostPathAtLinuxsLimitIsNamedTooLong) {
  Volumes v;
  ASSERT_TRUE(v.ok);
  WriteFile(v.dir.File(LongName()), "long\n");
  AppResult in = v.Run(v.dir.path(), {"-copy", LongName(), "1:\\"});
  ASSERT_EQ(in.status, 0) << in.out << in.err;
  const size_t name = LongName().size();
  const std::string fits = HostDirOfLength(v.dir.path(), 4095 - 2 - 1 - name);
  AppResult ok = v.Run(fits, {"-copy", "1:\\" + LongName(), "."});
  EXPECT_EQ(ok.status, 0) << ok.out << ok.err;
  EXPECT_EQ(zktest::Run("cd " + Quote(fits) + " && cat " + Quote(LongName())).output, "long\n");

  const std::string past = HostDirOfLength(v.dir.File("other"), 4096 - 2 - 1 - name);
  AppResult r = v.Run(past, {"-copy", "1:\\" + LongName(), "."});
  EXPECT_EQ(r.status, 4) << r.out << r.err;
  EXPECT_TRUE(Contains(r.err, "Error 4: Path/File Name \"")) << r.err;
  EXPECT_TRUE(Contains(r.err, "length is too long")) << r.err;
  EXPECT_EQ(zktest::Run("cd " + Quote(past) + " && ls -A").output.find(LongName()), std::string::npos);
}
