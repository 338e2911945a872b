// End-to-end tests of the file commands on ext2 and ext3 partitions inside a disk
// image (neither first on its disk), checked with e2fsprogs on the cut-out
// partitions.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "AppRun.h"
#include "tests/support/TestSupport.h"

using apptest::AppResult;
using apptest::HasLine;
using apptest::ReadFile;
using apptest::WriteFile;
using zktest::Quote;

namespace {

// 1: a small FAT12, 2: ext2 with 1 KiB blocks, 3: ext3 with 4 KiB blocks.
constexpr std::uint64_t kFatStart = 2048, kFatSects = 4096;
// Sector numbers of 512 bytes. Partition 2 runs from 8192 to 49152, just where partition 3 starts,
// and partition 3 ends at 81920. The partition script in Ext2Image repeats these figures as text,
// so a change here must be made there too.
constexpr std::uint64_t kStart2 = 8192, kSects2 = 40960;
constexpr std::uint64_t kStart3 = 49152, kSects3 = 32768;
// Takes three features off mke2fs's defaults. With them on, the program answers its commands with
// error 510, as the last test shows, so the tests that read or change files need volumes made with
// this string.
constexpr const char* kFeatures = "-O ^ext_attr,^resize_inode,^dir_index";

using apptest::Contains;

// Cuts line ends and blanks off the end, so that tool output can be compared with a plain string.
// Blanks inside, as in the label "Linux Data", stay, and an empty string comes back empty.
std::string Chomp(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

// One disk image in its own temporary directory. dir has to be declared before image, because
// members are initialised in that order and image takes its path from dir. A failed setup shows
// only in ok, so a test asserts ok before it uses anything else.
struct Ext2Image {
  zktest::TempDir dir;
  std::string image = dir.File("disk.img");
  bool ok = false;

  // tree2 and tree3: host directories copied in by mke2fs -d (none when empty).
  Ext2Image(const std::string& tree2 = "", const std::string& tree3 = "",
            const std::string& features2 = kFeatures) {
    // The steps are joined with && and stop at the first that fails, leaving ok false. The image
    // has 42 MiB, or 86016 sectors, which leaves room behind the end of partition 3 at 81920. The
    // table has to exist before the volumes are made inside it.
    ok = zktest::MakeImage(image, 42ull << 20,
                           "label: dos\n2048,4096,1\n8192,40960,83\n49152,32768,83\n") &&
         zktest::MkfsFat(image, kFatStart, kFatSects, "-F 12") &&
         zktest::MkfsExt(image, kStart2, kSects2,
                         "-t ext2 -b 1024 " + features2 + " -L 'Linux Data'" +
                             (tree2.empty() ? "" : " -d " + Quote(tree2))) &&
         zktest::MkfsExt(image, kStart3, kSects3,
                         "-t ext3 -b 4096 " + std::string(kFeatures) + " -L journalled" +
                             (tree3.empty() ? "" : " -d " + Quote(tree3)));
  }
  // Runs the program on the image itself, with the temporary directory passed along. What a run
  // changes is there for the next Run, Cut, Fsck or Debugfs.
  AppResult Run(const std::vector<std::string>& args) {
    return apptest::RunOnDisks(dir.path(), image, args);
  }
  static std::uint64_t Start(int part) { return part == 2 ? kStart2 : kStart3; }
  static std::uint64_t Sects(int part) { return part == 2 ? kSects2 : kSects3; }
  // Copies the partition out afresh under the same file name for each part, so a later call
  // replaces the earlier cut. A cut shows the volume as it was at the call: after a Run that
  // writes, cut again.
  std::string Cut(int part) {
    const std::string out = dir.File("part" + std::to_string(part) + ".img");
    zktest::CutPartition(image, Start(part), Sects(part), out);
    return out;
  }
  zktest::RunResult Fsck(int part) { return zktest::E2fsck(image, Start(part), Sects(part)); }
  // Works on a cut of the partition, never on the image directly. Error output is dropped and the
  // exit status is not looked at, so a request that fails shows up as missing text, not as a
  // failure. Paths with blanks need double quotes within the request, as debugfs splits it into
  // words itself.
  std::string Debugfs(int part, const std::string& request, bool write = false) {
    const std::string p = Cut(part);
    std::string out = zktest::Run("debugfs " + std::string(write ? "-w " : "") + "-R " +
                                  Quote(request) + " " + Quote(p) + " 2>/dev/null").output;
    // The change was made in the cut; without this step the image, and so the program under test,
    // would not see it.
    if (write) zktest::PastePartition(image, Start(part), p);
    // Without the tool's version line.
    if (out.rfind("debugfs ", 0) == 0) out = out.substr(out.find('\n') + 1);
    return out;
  }
  // Reads the number behind the first place where label stands in debugfs's stat output. It gives
  // -1 when the label is missing, as for a path that does not exist, so an expected value of 0
  // cannot be met by a missing file.
  long Stat(int part, const std::string& path, const std::string& label) {
    const std::string out = Debugfs(part, "stat \"" + path + "\"");
    const size_t at = out.find(label);
    // Base 0 lets the text choose the base: "0644" is read as octal and equals the literal 0644 in
    // the tests, a time written as 0x... is read as hexadecimal, and a link count as decimal.
    // Reading stops at the first character that does not belong to the number.
    return at == std::string::npos ? -1 : std::strtol(out.c_str() + at + label.size(), nullptr, 0);
  }
};

// A host tree with blanks in its names, a symbolic and a hard link.
std::string MakeTree(const zktest::TempDir& dir, const std::string& name) {
  // The returned directory holds "top", not the files themselves, so after mke2fs -d the tree lies
  // under /top of the volume.
  const std::string t = dir.File(name);
  // The 300,000 bytes need 293 blocks of 1 KiB, more than the 12 direct and 256 single-indirect
  // ones, so the file reaches the double-indirect blocks on ext2; with 4 KiB blocks its 74 blocks
  // need the single-indirect one. The links are made last, from inside top: "hard" needs its
  // target to exist, and "link" stores the bare name "target", which holds wherever the tree is
  // copied.
  zktest::RunOk("mkdir -p " + Quote(t + "/top/Sub Dir/deeper") + " " + Quote(t + "/top/empty") +
                " && head -c 300000 /dev/urandom > " + Quote(t + "/top/Sub Dir/big file.bin") +
                " && printf 'deep\\n' > " + Quote(t + "/top/Sub Dir/deeper/note.txt") +
                " && printf 'target text' > " + Quote(t + "/top/target") +
                " && cd " + Quote(t + "/top") + " && ln -s target link && ln target hard");
  return t;
}

// Partition numbers as the program counts them; they go straight into paths such as "2:\\top" and
// select the offsets in Ext2Image.
int Params[] = {2, 3};

// Carries nothing but the partition number: each test builds its own image, so no state passes
// from one test or partition to another.
class Ext2Commands : public ::testing::TestWithParam<int> {};

}  // namespace

// Names the two runs of a test "ext2" and "ext3" in place of the indexes 0 and 1, so a failure
// tells the partition at once.
INSTANTIATE_TEST_SUITE_P(Parts, Ext2Commands, ::testing::ValuesIn(Params),
                         [](const auto& info) { return info.param == 2 ? "ext2" : "ext3"; });

TEST(Ext2PartitionInfo, UsedSpaceAndLabelsAreE2fsprogs) {
  zktest::TempDir trees;
  Ext2Image img(MakeTree(trees, "t2"), MakeTree(trees, "t3"));
  ASSERT_TRUE(img.ok);
  AppResult r = img.Run({"-partition-info"});
  ASSERT_EQ(r.status, 0) << r.out;
  for (int part : {2, 3}) {
    const std::string p = img.Cut(part);
    const std::string head = zktest::Run("dumpe2fs -h " + Quote(p) + " 2>/dev/null").output;
    // The 12 is the length of "Free blocks:" and the 11 below that of "Block size:"; atol skips
    // the blanks that follow. With -h dumpe2fs prints the superblock without the block groups.
    const long freeBlocks = std::atol(head.c_str() + head.find("Free blocks:") + 12);
    const long blockSize = std::atol(head.c_str() + head.find("Block size:") + 11);
    const long freeSects = freeBlocks * blockSize / 512;
    // Used space in MiB, rounded to the nearest: 2048 sectors make 1 MiB and 1024 is half of that.
    // With 40960 sectors of which 35000 are free, 5960 are used, and (5960 + 1024) / 2048 gives 3.
    const long used = (static_cast<long>(Ext2Image::Sects(part)) - freeSects + 1024) / 2048;
    const std::string label = Chomp(zktest::Run("e2label " + Quote(p)).output);
    // Without this flag a listing that has no row for the partition would pass, as the checks in
    // the loop would not run.
    bool found = false;
    std::istringstream lines(r.out);
    for (std::string line; std::getline(lines, line);) {
      std::istringstream words(line);
      std::vector<std::string> w;
      for (std::string x; words >> x;) w.push_back(x);
      // The partition's row is the one with "2:" or "3:" as its fourth word. The label is looked
      // for in the whole line below, because "Linux Data" falls into two words here.
      if (w.size() < 8 || w[3] != std::to_string(part) + ":") continue;
      found = true;
      EXPECT_EQ(w[5], std::to_string(used)) << line;
      EXPECT_EQ(w[6], part == 2 ? "Ext2" : "Ext3") << line;
      EXPECT_TRUE(Contains(line, " " + label)) << line << " / " << label;
    }
    EXPECT_TRUE(found) << r.out;
  }
}

TEST_P(Ext2Commands, CopyOutMatchesDebugfsAndTheCrcListing) {
  const int part = GetParam();
  const std::string p = std::to_string(part) + ":";
  zktest::TempDir trees;
  const std::string tree = MakeTree(trees, "t");
  // The tree goes to the partition under test; the other one is formatted without it.
  Ext2Image img(part == 2 ? tree : "", part == 3 ? tree : "");
  ASSERT_TRUE(img.ok);
  AppResult r = img.Run({"-recursive", "yes", "-copy", p + "\\top", "out dir"});
  ASSERT_EQ(r.status, 0) << r.out;
  // rdump writes into a directory that exists and makes "top" inside it, hence ref/top in the
  // comparison.
  zktest::RunOk("mkdir " + Quote(img.dir.File("ref")));
  img.Debugfs(part, "rdump /top \"" + img.dir.File("ref") + "\"");
  // diff follows symbolic links, so a link that debugfs dumped as a link and a plain file with the
  // target's text count as equal.
  zktest::RunOk("cd " + Quote(img.dir.path()) + " && diff -r ref/top 'out dir'");
  r = img.Run({"-copy", p + "\\top\\Sub Dir\\big file.bin", "one.bin"});
  ASSERT_EQ(r.status, 0) << r.out;
  // Checked against the host's own file, so this result does not depend on debugfs.
  EXPECT_EQ(zktest::Sha256(img.dir.File("one.bin")), zktest::Sha256(tree + "/top/Sub Dir/big file.bin"));
  r = img.Run({"-compute-crc", "yes", "-list", p + "\\top\\Sub Dir\\*"});
  ASSERT_EQ(r.status, 0) << r.out;
  const std::string crc = Chomp(zktest::Run("python3 -c \"import zlib,sys\nprint('%08x' % (zlib.crc32(open("
                                            "sys.argv[1],'rb').read()) & 0xffffffff))\" " +
                                            Quote(tree + "/top/Sub Dir/big file.bin")).output);
  // The CRC stands directly before the full path, so this ties the value to its row: the same CRC
  // beside another name would not do.
  EXPECT_TRUE(Contains(r.out, crc + " \\top\\Sub Dir\\big file.bin")) << r.out << crc;
  EXPECT_TRUE(Contains(r.out, "300,000")) << r.out;
}

TEST_P(Ext2Commands, ChangesLeaveACleanVolumeThatDebugfsAgreesWith) {
  const int part = GetParam();
  const std::string p = std::to_string(part) + ":";
  Ext2Image img;
  ASSERT_TRUE(img.ok);
  const std::string tree = MakeTree(img.dir, "host tree");
  AppResult r = img.Run({"-recursive", "yes", "-copy", "host tree/top", p + "\\in"});
  ASSERT_EQ(r.status, 0) << r.out;
  // The commands of one run act in this order and build on each other: "gone dir" is made before
  // it is removed, note.txt leaves "deeper" before "Sub Dir" is moved, and the last two commands
  // use the names that the earlier ones gave.
  r = img.Run({"-mkdir", p + "\\made dir", "-mkdir", p + "\\gone dir", "-rmdir", p + "\\gone dir",
               "-rename", p + "\\in\\target", p + "\\in\\renamed target",
               "-move", p + "\\in\\Sub Dir\\deeper\\note.txt", p + "\\made dir",
               "-rename", p + "\\in\\Sub Dir", p + "\\made dir\\Sub Dir",
               "-delete", p + "\\in\\hard",
               "-attributes", "+r", p + "\\in\\renamed target",
               "-touch", "200102031405.06", p + "\\made dir\\note.txt"});
  ASSERT_EQ(r.status, 0) << r.out;
  zktest::RunResult fsck = img.Fsck(part);
  EXPECT_EQ(fsck.status, 0) << fsck.output;
  const std::string root = img.Debugfs(part, "ls -l /");
  // The blank before and the line end after the name make it a whole name at the end of a row, so
  // "remade dir" or "made dir2" would not match.
  EXPECT_TRUE(Contains(root, " made dir\n")) << root;
  EXPECT_FALSE(Contains(root, "gone dir")) << root;
  const std::string in = img.Debugfs(part, "ls -l /in");
  EXPECT_TRUE(Contains(in, " renamed target\n")) << in;
  EXPECT_FALSE(Contains(in, " hard\n")) << in;
  EXPECT_FALSE(Contains(in, "Sub Dir")) << in;
  // Copied in, the file is 0644; read-only takes its write bits.
  EXPECT_EQ(img.Stat(part, "/in/renamed target", "Mode:"), 0444);
  EXPECT_EQ(img.Stat(part, "/made dir/note.txt", "mtime:"), 981209106);   // 2001-02-03 14:05:06
  EXPECT_EQ(img.Debugfs(part, "cat \"/made dir/note.txt\""), "deep\n");
  // Its name in the root, its own "." and the ".." of "Sub Dir" make three. A new directory has
  // two, so this shows that the rename across directories raised the count of the new parent.
  EXPECT_EQ(img.Stat(part, "/made dir", "Links:"), 3);
  const std::string out = img.dir.File("dumped");
  img.Debugfs(part, "dump \"/made dir/Sub Dir/big file.bin\" \"" + out + "\"");
  EXPECT_EQ(zktest::Sha256(out), zktest::Sha256(tree + "/top/Sub Dir/big file.bin"));
  // One argument sets one attribute and clears another. Clearing r turns 0444 back into 0644: the
  // owner may write again, the group and others may not.
  r = img.Run({"-attributes", "+a-r", p + "\\in\\renamed target"});
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(img.Stat(part, "/in/renamed target", "Mode:"), 0644);
  // The tree holds the file with indirect blocks, so the e2fsck run that follows also tells
  // whether these were given back.
  r = img.Run({"-recursive", "yes", "-delete-tree", p + "\\made dir"});
  ASSERT_EQ(r.status, 0) << r.out;
  fsck = img.Fsck(part);
  EXPECT_EQ(fsck.status, 0) << fsck.output;
}

TEST_P(Ext2Commands, LinksClashesAndMovedDirectories) {
  const int part = GetParam();
  const std::string p = std::to_string(part) + ":";
  zktest::TempDir trees;
  const std::string tree = MakeTree(trees, "t");
  Ext2Image img(part == 2 ? tree : "", part == 3 ? tree : "");
  ASSERT_TRUE(img.ok);
  // The link itself goes and the file it names stays, which the count and the text of "target"
  // below confirm.
  AppResult r = img.Run({"-delete", p + "\\top\\link"});
  ASSERT_EQ(r.status, 0) << r.out;
  // "target" and "hard" are two names of one inode. Removing one must lower the link count from 2
  // to 1 and leave the blocks alone.
  r = img.Run({"-delete", p + "\\top\\hard"});
  ASSERT_EQ(r.status, 0) << r.out;
  zktest::RunResult fsck = img.Fsck(part);
  EXPECT_EQ(fsck.status, 0) << fsck.output;
  EXPECT_EQ(img.Stat(part, "/top/target", "Links:"), 1);
  EXPECT_EQ(img.Debugfs(part, "cat /top/target"), "target text");
  // Onto an existing name: refused, both names as they were.
  r = img.Run({"-rename", p + "\\top\\target", p + "\\top\\Sub Dir\\deeper\\note.txt"});
  EXPECT_NE(r.status, 0) << r.out;
  EXPECT_TRUE(Contains(r.err, "1126")) << r.err;
  EXPECT_EQ(img.Debugfs(part, "cat /top/target"), "target text");
  EXPECT_EQ(img.Debugfs(part, "cat \"/top/Sub Dir/deeper/note.txt\""), "deep\n");
  // A directory that gets another parent needs more than a new name: its ".." must point to the
  // new parent, and the link counts of both parents change. e2fsck checks the counts.
  r = img.Run({"-rename", p + "\\top\\Sub Dir\\deeper", p + "\\top\\empty\\deeper"});
  ASSERT_EQ(r.status, 0) << r.out;
  fsck = img.Fsck(part);
  EXPECT_EQ(fsck.status, 0) << fsck.output;
  const long empty = img.Stat(part, "/top/empty", "Inode:");
  const std::string ls = img.Debugfs(part, "ls -l /top/empty/deeper");
  // In debugfs's long listing a row starts with the inode number and ends with the name. From the
  // ".." row the code goes back to the line's start and reads the number there, which must be the
  // inode of /top/empty.
  const size_t at = ls.find(" ..\n");
  ASSERT_NE(at, std::string::npos) << ls;
  const size_t line = ls.rfind('\n', at);
  EXPECT_EQ(std::atol(ls.c_str() + (line == std::string::npos ? 0 : line + 1)), empty) << ls;
}

TEST(Ext2Hostile, BackslashNamesAreRefusedByTheWalks) {
  Ext2Image img;
  ASSERT_TRUE(img.ok);
  const std::string data = img.dir.File("data");
  WriteFile(data, "data");
  img.Debugfs(2, "mkdir /d", true);
  img.Debugfs(2, "write " + data + " victim", true);
  // Linux allows a backslash within a name, but in the program's paths it separates names. Joined
  // to "\\d\\", this name would read as \\d\\..\\victim and lead to the file in the root.
  img.Debugfs(2, "write " + data + " \"/d/..\\victim\"", true);
  const long before = img.Stat(2, "/victim", "mtime:");
  AppResult r = img.Run({"-touch", "200102031405.06", "2:\\d\\*"});
  EXPECT_NE(r.status, 0) << r.out;
  EXPECT_TRUE(Contains(r.err, "505")) << r.err;
  // The touch would have set a date in 2001, so an unchanged time shows that the file in the root
  // was not reached.
  EXPECT_EQ(img.Stat(2, "/victim", "mtime:"), before);
  r = img.Run({"-compute-crc", "yes", "-list", "2:\\d\\*"});
  EXPECT_NE(r.status, 0) << r.out;
  EXPECT_TRUE(Contains(r.err, "505")) << r.err;
  r = img.Run({"-attributes", "+r", "2:\\d\\*"});
  EXPECT_NE(r.status, 0) << r.out;
  // With +r applied the mode would have become 0444.
  EXPECT_EQ(img.Stat(2, "/victim", "Mode:"), 0644);
}

TEST(Ext2Hostile, RefusedVolumesGiveErrorsAndStayAsTheyWere) {
  zktest::TempDir trees;
  const std::string tree = MakeTree(trees, "t");
  // Partition 2 with Debian's default features; partition 3 needs journal recovery.
  Ext2Image img(tree, tree, "-O ^resize_inode");
  ASSERT_TRUE(img.ok);
  // The information listing still succeeds, although partition 2 has features that make the -list
  // below fail.
  AppResult info = img.Run({"-partition-info"});
  EXPECT_EQ(info.status, 0) << info.out;
  ASSERT_TRUE(img.ok);
  // Sets the flag in the superblock by hand, as on a volume that was not unmounted. The hashes are
  // taken after this, since the flag itself changes the partition's bytes.
  img.Debugfs(3, "feature needs_recovery", true);
  const std::string part2 = zktest::Sha256(img.Cut(2));
  const std::string part3 = zktest::Sha256(img.Cut(3));
  WriteFile(img.dir.File("in.txt"), "new");
  AppResult r = img.Run({"-list", "2:\\top"});
  EXPECT_NE(r.status, 0) << r.out;
  // With recovery pending, writing is refused but reading still works, as the next copy shows.
  r = img.Run({"-copy", "in.txt", "3:\\top"});
  EXPECT_NE(r.status, 0) << r.out;
  r = img.Run({"-copy", "3:\\top\\target", "back.txt"});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(ReadFile(img.dir.File("back.txt")), "target text");
  // Compares the whole partitions: a refused command may not leave even a changed time or count
  // behind.
  EXPECT_EQ(zktest::Sha256(img.Cut(2)), part2);
  EXPECT_EQ(zktest::Sha256(img.Cut(3)), part3);
}

TEST(Ext2Hostile, DirectoryRecordPastItsBlockIsAnError) {
  zktest::TempDir trees;
  const std::string tree = MakeTree(trees, "t");
  Ext2Image img(tree);
  ASSERT_TRUE(img.ok);
  // debugfs prints the directory's block numbers, and atol takes the first, the block that begins
  // with the "." record. Empty output would give 0, which the next line catches.
  const long block = std::atol(img.Debugfs(2, "blocks /top").c_str());
  ASSERT_GT(block, 0);
  // The first record ("." of 12 bytes) claims 2000 bytes of a 1 KiB block.
  const std::uint64_t sector = kStart2 + static_cast<std::uint64_t>(block) * 2;
  std::string s = zktest::ReadSectors(img.image, sector, 1);
  // The record length is a 16-bit little-endian number at offset 4, behind the inode number of
  // four bytes. 2000 is 0x07D0, so 0xD0 goes to byte 4 and 0x07 to byte 5.
  s[4] = static_cast<char>(2000 & 0xFF);
  s[5] = static_cast<char>(2000 >> 8);
  ASSERT_TRUE(zktest::WriteSectors(img.image, sector, s));
  const std::string before = zktest::Sha256(img.Cut(2));
  AppResult r = img.Run({"-recursive", "yes", "-compute-crc", "yes", "-list", "2:\\"});
  EXPECT_NE(r.status, 0) << r.out;
  // This copy has to read the damaged directory and would also add a name to it. The hash taken
  // after the damage shows that nothing was written before the error.
  r = img.Run({"-copy", "2:\\top\\target", "2:\\top\\copy"});
  EXPECT_NE(r.status, 0) << r.out;
  EXPECT_EQ(zktest::Sha256(img.Cut(2)), before);
}

// New files and directories get the usual modes and owner 0; a file copied over
// keeps its mode, owner and group.
TEST_P(Ext2Commands, NewFilesAreNotWorldWritableAndOverWritesKeepTheirOwner) {
  const int part = GetParam();
  const std::string p = std::to_string(part) + ":";
  Ext2Image img;
  ASSERT_TRUE(img.ok);
  zktest::WriteFile(img.dir.File("new file.txt"), "new text\n");
  zktest::WriteFile(img.dir.File("kept.txt"), "first\n");
  AppResult r = img.Run({"-copy", "new file.txt", p + "\\", "-mkdir", p + "\\new dir",
                         "-copy", "kept.txt", p + "\\"});
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(img.Stat(part, "/new file.txt", "Mode:"), 0644);
  EXPECT_EQ(img.Stat(part, "/new file.txt", "User:"), 0);
  EXPECT_EQ(img.Stat(part, "/new file.txt", "Group:"), 0);
  EXPECT_EQ(img.Stat(part, "/new dir", "Mode:"), 0755);
  EXPECT_EQ(img.Stat(part, "/new dir", "User:"), 0);
  // A Linux user's file, then copied over.
  img.Debugfs(part, "set_inode_field /kept.txt mode 0100600", true);
  img.Debugfs(part, "set_inode_field /kept.txt uid 1000", true);
  img.Debugfs(part, "set_inode_field /kept.txt gid 100", true);
  // Another text than the first, so that the cat below can tell a real overwrite from a copy that
  // left the old file in place.
  zktest::WriteFile(img.dir.File("kept.txt"), "second\n");
  r = img.Run({"-copy", "kept.txt", p + "\\"});
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(img.Debugfs(part, "cat /kept.txt"), "second\n");
  EXPECT_EQ(img.Stat(part, "/kept.txt", "Mode:"), 0600);
  EXPECT_EQ(img.Stat(part, "/kept.txt", "User:"), 1000);
  EXPECT_EQ(img.Stat(part, "/kept.txt", "Group:"), 100);
  zktest::RunResult fsck = img.Fsck(part);
  EXPECT_EQ(fsck.status, 0) << fsck.output;
}

// Copied over a larger file (also through a link to it), the file gives back every
// block past its new end, indirect ones included: the volume checks clean.
TEST_P(Ext2Commands, ASmallerOverWriteFreesTheOldBlocks) {
  const int part = GetParam();
  const std::string p = std::to_string(part) + ":";
  zktest::TempDir trees;
  const std::string t = trees.File("t");
  // big.bin reaches the double-indirect blocks of 1 KiB blocks and the single ones of
  // 4 KiB; sparse.bin has a block past the double-indirect range of both sizes.
  zktest::RunOk("mkdir -p " + Quote(t) + " && head -c 614400 /dev/urandom > " + Quote(t + "/big.bin") +
                " && printf A > " + Quote(t + "/sparse.bin") +
                " && printf Z | dd of=" + Quote(t + "/sparse.bin") +
                " bs=1 seek=4831838208 conv=notrunc status=none && ln -s sparse.bin " + Quote(t + "/link"));
  Ext2Image img(part == 2 ? t : "", part == 3 ? t : "");
  ASSERT_TRUE(img.ok);
  // Shows that the volume is clean before the program touches it, so errors found later come from
  // the overwrites.
  ASSERT_EQ(img.Fsck(part).status, 0);
  const std::string small(100, 's');
  WriteFile(img.dir.File("small file.txt"), small);
  AppResult r = img.Run({"-copy", "small file.txt", p + "\\big.bin", "-copy", "small file.txt", p + "\\link"});
  ASSERT_EQ(r.status, 0) << r.out;
  zktest::RunResult fsck = img.Fsck(part);
  EXPECT_EQ(fsck.status, 0) << fsck.output;
  EXPECT_EQ(img.Debugfs(part, "cat /big.bin"), small);
  EXPECT_EQ(img.Debugfs(part, "cat /sparse.bin"), small);
  EXPECT_EQ(img.Stat(part, "/link", "Mode:"), 0777);   // still the link
  // Blockcount is in units of 512 bytes: 100 bytes take one block, which is 2 units at 1 KiB and 8
  // at 4 KiB. A larger number would mean that old data or indirect blocks are still held.
  EXPECT_EQ(img.Stat(part, "/big.bin", "Blockcount:"), part == 2 ? 2 : 8);
  EXPECT_EQ(img.Stat(part, "/sparse.bin", "Blockcount:"), part == 2 ? 2 : 8);
}

namespace {

// printf %s adds no line end and leaves percent signs in the text alone, so the CRC covers exactly
// the given bytes.
std::string Crc32Of(const std::string& text) {
  return Chomp(zktest::Run("printf %s " + Quote(text) +
                           " | python3 -c \"import zlib,sys\nprint('%08x' % "
                           "(zlib.crc32(sys.stdin.buffer.read()) & 0xffffffff))\"")
                   .output);
}

// Links of every kind and a FIFO made by mke2fs -d, a device node by debugfs.
std::string MakeLinkTree(const zktest::TempDir& dir) {
  const std::string t = dir.File("links");
  // ext2 keeps a link target of less than 60 bytes in the inode and a longer one in a data block.
  // This path is long enough for the block, while d/rel stays in the inode, so both ways of
  // reading a link are used.
  const std::string slow = "./././././././././././././././././././././././././././././././././target.txt";
  // Link targets count from the link's own directory: d/rel names target.txt beside it, and
  // "outside" climbs above the root of the tree.
  zktest::RunOk("mkdir -p " + Quote(t + "/d") + " && printf 'target text' > " + Quote(t + "/d/target.txt") +
                " && cd " + Quote(t) + " && ln -s target.txt d/rel && ln -s " + slow +
                " d/slow && ln -s d dirlink && ln -s nowhere dangling && ln -s ../../d/target.txt outside"
                " && ln -s /etc/passwd absolute && mkfifo fifo");
  return t;
}

}  // namespace

TEST(Ext2Links, LinksToFilesAreTheirFilesAndTheRestAreNeverReadOrWalked) {
  zktest::TempDir trees;
  Ext2Image img(MakeLinkTree(trees));
  ASSERT_TRUE(img.ok);
  // Made on the volume because a device node on the host would need root rights.
  img.Debugfs(2, "mknod dev c 1 3", true);
  // debugfs reports no failure here, so without this check the later tests that "dev" is not
  // copied would pass even if it had never been made.
  ASSERT_TRUE(Contains(img.Debugfs(2, "ls -l /"), " dev")) << img.Debugfs(2, "ls -l /");
  const std::string crc = Crc32Of("target text");
  AppResult r = img.Run({"-recursive", "yes", "-compute-crc", "yes", "-list", "2:\\"});
  ASSERT_EQ(r.status, 0) << r.out;
  // 11 is the length of "target text": the rows of the links show the size, mode and CRC of the
  // file they lead to, not those of the link.
  for (const char* name : {"\\d\\rel", "\\d\\slow", "\\d\\target.txt"})
    EXPECT_TRUE(Contains(r.out, "11  644R " + crc + " " + name)) << r.out << name;
  // The others are listed as what they are, with no CRC, and never entered.
  for (const char* name : {"L777R          \\dirlink", "L777R          \\dangling",
                           "L777R          \\outside", "L777R          \\absolute",
                           "F644R          \\fifo", "C000R          \\dev"})
    EXPECT_TRUE(Contains(r.out, name)) << r.out << name;
  // A path that goes on behind "dirlink" would appear only if the walk had entered the link.
  EXPECT_FALSE(Contains(r.out, "\\dirlink\\")) << r.out;

  r = img.Run({"-recursive", "yes", "-copy", "2:\\", "out"});
  ASSERT_EQ(r.status, 0) << r.out;
  for (const char* name : {"d/rel", "d/slow", "d/target.txt"})
    EXPECT_EQ(ReadFile(img.dir.File(std::string("out/") + name)), "target text") << name;
  for (const char* name : {"dirlink", "dangling", "outside", "absolute", "fifo", "dev"})
    EXPECT_FALSE(apptest::FileExists(img.dir.File(std::string("out/") + name))) << name;

  // Named, a link to a file is followed; a FIFO or a link out of the volume is no file.
  r = img.Run({"-copy", "2:\\d\\slow", "one.txt"});
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(ReadFile(img.dir.File("one.txt")), "target text");
  for (const char* name : {"2:\\fifo", "2:\\outside", "2:\\absolute", "2:\\dangling"}) {
    r = img.Run({"-copy", name, "two.txt"});
    EXPECT_NE(r.status, 0) << name << r.out;
    // The refusal must come before the destination is made, or an empty two.txt would stay behind.
    EXPECT_FALSE(apptest::FileExists(img.dir.File("two.txt"))) << name;
  }

  // A removal takes the links and nodes themselves, never what a link names.
  r = img.Run({"-recursive", "yes", "-delete-tree", "2:\\"});
  ASSERT_EQ(r.status, 0) << r.out;
  zktest::RunResult fsck = img.Fsck(2);
  EXPECT_EQ(fsck.status, 0) << fsck.output;
  const std::string root = img.Debugfs(2, "ls /");
  // The blanks around "d" make it a name of its own; the letter alone would also match
  // "lost+found", which may stay.
  for (const char* name : {"dirlink", "dangling", "fifo", "dev", " d "})
    EXPECT_FALSE(Contains(root, name)) << root;
}

TEST(Ext2Paths, TheListingTakesSlashPaths) {
  zktest::TempDir trees;
  const std::string t = trees.File("t");
  zktest::RunOk("mkdir -p " + Quote(t + "/sub") + " && printf hello > " + Quote(t + "/hello.txt") +
                " && printf inner > " + Quote(t + "/sub/inner.txt"));
  Ext2Image img("", t);
  ASSERT_TRUE(img.ok);
  // Each case gives a path typed with "/" and the rows it must produce. The rows come back with
  // "/" too, and "/sub" with or without the last slash lists the directory's contents.
  struct Case {
    const char* path;
    std::vector<const char*> rows;
  } cases[] = {
      {"3:/", {"/hello.txt", "/sub/"}},
      {"3:/sub", {"/sub/inner.txt"}},
      {"3:/sub/", {"/sub/inner.txt"}},
      {"3:/*.txt", {"/hello.txt"}},
  };
  for (const Case& c : cases) {
    AppResult r = img.Run({"-list", c.path});
    EXPECT_EQ(r.status, 0) << c.path << r.out;
    EXPECT_FALSE(Contains(r.out, "is empty")) << c.path << r.out;
    // The blank before and the line end after make this the whole path column, so a row for
    // "/sub/inner.txt" cannot stand in for a shorter path.
    for (const char* row : c.rows) EXPECT_TRUE(Contains(r.out, std::string(" ") + row + "\n")) << c.path << r.out;
  }
}

TEST(Ext2Hostile, DefaultFeatureVolumesShowAsExtAndRefuseEveryCommand) {
  zktest::TempDir trees;
  const std::string tree = MakeTree(trees, "t");
  // mke2fs's own defaults: ext_attr, resize_inode, dir_index among them.
  Ext2Image img(tree, "", "");
  ASSERT_TRUE(img.ok);
  // The constructor makes partition 3 with the reduced features whatever it is given, so the
  // volume is made anew here with the defaults and its own label.
  ASSERT_TRUE(zktest::MkfsExt(img.image, kStart3, kSects3, "-t ext3 -L deb3 -d " + Quote(tree)));
  AppResult r = img.Run({"-partition-info"});
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_TRUE(Contains(r.out, " Ext2        Linux Data")) << r.out;
  EXPECT_TRUE(Contains(r.out, " Ext3        deb3")) << r.out;
  // Taken after the second format and before the first refused command, as the reference for the
  // comparison at the end.
  const std::string before2 = zktest::Sha256(img.Cut(2)), before3 = zktest::Sha256(img.Cut(3));
  WriteFile(img.dir.File("in.txt"), "new");
  for (const char* p : {"2:", "3:"}) {
    const std::string v = p;
    // Reading, writing and checking are all covered, with files copied in both directions, so a
    // command that skips the feature check would show up.
    const std::vector<std::vector<std::string>> commands = {
        {"-list", v + "\\"},
        {"-recursive", "yes", "-list", v + "\\*"},
        {"-list", v + "\\top\\target"},
        {"-copy", "in.txt", v + "\\"},
        {"-copy", v + "\\top\\target", "back.txt"},
        {"-mkdir", v + "\\made"},
        {"-delete", v + "\\top\\target"},
        {"-check-disk", v},
    };
    // A run for each command: in a single run, an error in the first could keep the others from
    // being tried.
    for (const auto& c : commands) {
      r = img.Run(c);
      EXPECT_NE(r.status, 0) << c.back() << r.out;
      EXPECT_TRUE(Contains(r.err, "Error 510: ")) << c.back() << r.err;
      // The error number goes to the error output and the names of the features to the normal one,
      // so both are looked at.
      EXPECT_TRUE(Contains(r.out, "features that are not supported: ext_attr, resize_inode, dir_index"))
          << c.back() << r.out;
    }
  }
  EXPECT_FALSE(apptest::FileExists(img.dir.File("back.txt")));
  EXPECT_EQ(zktest::Sha256(img.Cut(2)), before2);
  EXPECT_EQ(zktest::Sha256(img.Cut(3)), before3);
}
