// End to end, as typed in bash: a copy or move over an existing file that its volume
// cannot hold is refused before anything is written (306, and a line that names the
// volume, says it is full and by how much), and the old file stays as it was; a copy
// that fits still replaces it. On FAT32, NTFS and ext3 volumes of 40 MiB and on a small
// host file system; read back by mtools, ntfscat and debugfs, checked by fsck.fat,
// ntfsfix and e2fsck.
#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "AppRun.h"
#include "tests/support/TestSupport.h"

namespace {

using zktest::Quote;
using zktest::RunResult;

constexpr std::uint64_t kStart = 2048, kSectors = 81920;   // 40 MiB
constexpr std::uint64_t kMiB = 1024 * 1024;

using apptest::Contains;

bool MakeBytes(const std::string& path, std::uint64_t bytes) {
  return zktest::Run("head -c " + std::to_string(bytes) + " /dev/urandom > " + Quote(path)).status == 0;
}

// The first bytes of a file, as a file of their own.
bool MakePrefix(const std::string& from, std::uint64_t bytes, const std::string& path) {
  return zktest::Run("head -c " + std::to_string(bytes) + " " + Quote(from) + " > " + Quote(path)).status == 0;
}

// zkaccess in dir as typed in bash, every word quoted, its output through a pipe.
RunResult Typed(const std::string& dir, const std::string& disks, const std::vector<std::string>& words,
                const std::string& env = "") {
  std::string line = "cd " + Quote(dir) + " && " + env + " TZ=UTC ZK_DISKS=" + Quote(disks) +
                     " ZK_STATE=" + Quote(dir + "/state") + " " + Quote(apptest::AppPath());
  for (const auto& w : words) {
    line += ' ';
    line += Quote(w);
  }
  return zktest::Run("bash -o pipefail -c " + Quote(line + " | cat") + " 2>&1");
}

// The number, thousands marked by commas, that a line of out gives between head and
// tail; -1 without such a line.
long long NumberBetween(const std::string& out, const std::string& head, const std::string& tail) {
  const size_t at = out.find(head);
  if (at == std::string::npos) return -1;
  const size_t from = at + head.size(), to = out.find(tail, from);
  if (to == std::string::npos) return -1;
  std::string digits;
  for (char c : out.substr(from, to - from))
    if (c != ',') digits += c;
  return digits.empty() ? -1 : std::stoll(digits);
}

// The KiB a "<volume> is full: the file needs N KiB more ..." line gives, -1 without one.
long long MissingKiB(const std::string& out, const std::string& volume) {
  return NumberBetween(out, "\t" + volume + " is full: the file needs ", " KiB more than it can have there\n");
}

// The bytes a "<volume> cannot hold the file: it is larger than the N bytes ..." line
// gives, -1 without one.
long long LargestFile(const std::string& out, const std::string& volume) {
  return NumberBetween(out, "\t" + volume + " cannot hold the file: it is larger than the ",
                       " bytes a file there can have\n");
}

const char kPartition[] = "Partition 1: on disk 1";

// One 40 MiB volume in partition 1 of an image, read back and checked by its own tools.
struct Kind {
  const char* name;
  const char* type;   // sfdisk type
  std::function<bool(const std::string& image)> make;
  // The file's bytes dumped into out; false when it is not there.
  std::function<bool(const std::string& image, const std::string& name, const std::string& out,
                     const std::string& work)>
      dump;
  std::function<RunResult(const std::string& image)> check;
};

std::string Cut(const std::string& image, const std::string& work) {
  const std::string part = work + "/part.img";
  zktest::CutPartition(image, kStart, kSectors, part);
  return part;
}

const Kind kFat32{
    "FAT32", "c", [](const std::string& i) { return zktest::MkfsFat(i, kStart, kSectors, "-F 32"); },
    [](const std::string& i, const std::string& n, const std::string& out, const std::string&) {
      return zktest::Run("MTOOLS_SKIP_CHECK=1 mcopy -n -i " + zktest::MtoolsImage(i, kStart) + " " +
                 Quote("::/" + n) + " " + Quote(out) + " 2>/dev/null").status == 0;
    },
    [](const std::string& i) { return zktest::FsckFat(i, kStart, kSectors); }};

const Kind kNtfs{
    "NTFS", "7", [](const std::string& i) { return zktest::MkfsNtfs(i, kStart, kSectors, "-L data"); },
    [](const std::string& i, const std::string& n, const std::string& out, const std::string& work) {
      return zktest::Run("ntfscat " + Quote(Cut(i, work)) + " " + Quote(n) + " > " + Quote(out) + " 2>/dev/null")
                 .status == 0;
    },
    [](const std::string& i) { return zktest::NtfsCheck(i, kStart, kSectors); }};

const Kind kExt3{
    "ext3", "83",
    [](const std::string& i) {
      return zktest::MkfsExt(i, kStart, kSectors, "-t ext3 -b 1024 -O ^ext_attr,^resize_inode,^dir_index");
    },
    [](const std::string& i, const std::string& n, const std::string& out, const std::string& work) {
      const std::string part = Cut(i, work);
      if (Contains(zktest::Run("debugfs -R " + Quote("stat \"" + n + "\"") + " " + Quote(part) + " 2>&1").output,
                   "File not found"))
        return false;
      return zktest::Run("debugfs -R " + Quote("dump \"" + n + "\" \"" + out + "\"") + " " + Quote(part) + " >/dev/null 2>&1")
                 .status == 0;
    },
    [](const std::string& i) { return zktest::E2fsck(i, kStart, kSectors); }};

// A disk of one such volume and the host files beside it.
struct Disk {
  const Kind& kind;
  zktest::TempDir dir;
  std::string image = dir.File("disk.img");
  bool ok = false;

  explicit Disk(const Kind& k) : kind(k) {
    ok = zktest::MakeImage(image, (kStart + kSectors) * 512,
                           "label: dos\n" + std::to_string(kStart) + "," + std::to_string(kSectors) + "," +
                               k.type + "\n") &&
         k.make(image);
  }
  std::string Host(const std::string& name) const { return dir.File(name); }
  RunResult Typed(const std::vector<std::string>& words, const std::string& env = "") {
    return ::Typed(dir.path(), image, words, env);
  }
  // The volume's file as its own tools read it: its SHA-256, "<missing>" when not there.
  std::string Read(const std::string& name) {
    const std::string out = dir.File("read back.bin");
    zktest::Run("rm -f " + Quote(out));
    if (!kind.dump(image, name, out, dir.path())) return "<missing>";
    return zktest::Sha256(out);
  }
  std::string Sha(const std::string& host) const { return zktest::Sha256(Host(host)); }
  // 20 MiB of host file old.bin copied in as \keep.bin.
  bool PutOld() {
    return ok && MakeBytes(Host("old.bin"), 20 * kMiB) && Typed({"-copy", "old.bin", "1:\\keep.bin"}).status == 0 &&
           Read("keep.bin") == Sha("old.bin");
  }
  std::string CheckerSays() {
    const RunResult r = kind.check(image);
    return r.status == 0 ? "" : r.output;
  }
};

bool Tools() {
  for (const char* t : {"mkfs.fat", "fsck.fat", "mcopy", "mdir", "mkntfs", "ntfscat", "ntfsfix", "mke2fs",
                        "debugfs", "dumpe2fs", "e2fsck"})
    if (!zktest::RequireTool(t)) return false;
  return true;
}

class OverwriteFit : public ::testing::TestWithParam<const Kind*> {
 protected:
  void SetUp() override {
    if (!Tools()) GTEST_SKIP() << "peer tools missing";
  }
};

// 20 MiB in, then 50 MiB over it: refused with the volume's cause line, and nothing on
// the disk changed; so for -move, which keeps both files, and for a copy to a new name.
TEST_P(OverwriteFit, AFileThatCannotFitIsRefusedAndTheOldOneKept) {
  Disk d(*GetParam());
  ASSERT_TRUE(d.PutOld());
  ASSERT_TRUE(MakeBytes(d.Host("new file.bin"), 50 * kMiB));
  const std::string old = d.Sha("old.bin");
  const std::string image = zktest::Sha256(d.image);

  const RunResult over = d.Typed({"-copy", "new file.bin", "1:\\keep.bin"});
  EXPECT_NE(over.status, 0) << over.output;
  EXPECT_TRUE(Contains(over.output, "Error 306: Failed during copy of \"new file.bin\" to \"1:\\keep.bin\"\n"))
      << over.output;
  const long long missing = MissingKiB(over.output, kPartition);
  // The data alone lacks what the old file and the free room cannot give.
  EXPECT_GT(missing, 0) << over.output;
  EXPECT_LE(missing, 30 * 1024) << over.output;
  EXPECT_EQ(zktest::Sha256(d.image), image) << "the refused copy wrote to the disk";

  const RunResult move = d.Typed({"-move", "new file.bin", "1:\\keep.bin"});
  EXPECT_NE(move.status, 0) << move.output;
  EXPECT_TRUE(Contains(move.output, "Error 306: Unable to move \"new file.bin\" to \"1:\\keep.bin\"\n"))
      << move.output;
  EXPECT_EQ(MissingKiB(move.output, kPartition), missing) << move.output;
  EXPECT_TRUE(apptest::FileExists(d.Host("new file.bin")));
  EXPECT_EQ(zktest::Sha256(d.image), image) << "the refused move wrote to the disk";

  // No old file: the same cause, and no file left.
  const RunResult fresh = d.Typed({"-copy", "new file.bin", "1:\\other name.bin"});
  EXPECT_NE(fresh.status, 0) << fresh.output;
  EXPECT_GT(MissingKiB(fresh.output, kPartition), missing) << fresh.output;
  EXPECT_EQ(d.Read("other name.bin"), "<missing>");

  EXPECT_EQ(d.Read("keep.bin"), old);
  EXPECT_EQ(d.CheckerSays(), "");
}

// What fits still replaces the old file, by copy and by move.
TEST_P(OverwriteFit, AFileThatFitsStillReplacesTheOldOne) {
  Disk d(*GetParam());
  ASSERT_TRUE(d.PutOld());
  ASSERT_TRUE(MakeBytes(d.Host("bigger.bin"), 24 * kMiB));
  ASSERT_TRUE(MakeBytes(d.Host("moved in.bin"), 9 * kMiB));

  const RunResult over = d.Typed({"-copy", "bigger.bin", "1:\\keep.bin"});
  ASSERT_EQ(over.status, 0) << over.output;
  EXPECT_FALSE(Contains(over.output, "is full")) << over.output;
  EXPECT_EQ(d.Read("keep.bin"), d.Sha("bigger.bin"));

  const std::string moved = d.Sha("moved in.bin");
  const RunResult move = d.Typed({"-move", "moved in.bin", "1:\\keep.bin"});
  ASSERT_EQ(move.status, 0) << move.output;
  EXPECT_EQ(d.Read("keep.bin"), moved);
  EXPECT_FALSE(apptest::FileExists(d.Host("moved in.bin")));
  EXPECT_EQ(d.CheckerSays(), "");
}

INSTANTIATE_TEST_SUITE_P(Volumes, OverwriteFit, ::testing::Values(&kFat32, &kNtfs, &kExt3),
                         [](const ::testing::TestParamInfo<const Kind*>& info) { return info.param->name; });

// mdir's "20 309 504 bytes free", as a number.
std::uint64_t BytesFree(const std::string& mdir) {
  size_t at = mdir.find(" bytes free");
  std::uint64_t v = 0, scale = 1;
  while (at > 0 && (std::isdigit(static_cast<unsigned char>(mdir[at - 1])) || mdir[at - 1] == ' ')) {
    --at;
    if (mdir[at] == ' ') continue;
    v += static_cast<std::uint64_t>(mdir[at] - '0') * scale;
    scale *= 10;
  }
  return v;
}

// A number after "label: " in a tool's output ("Free blocks:  13696").
std::uint64_t Figure(const std::string& text, const std::string& label) {
  const size_t at = text.find(label);
  if (at == std::string::npos) return 0;
  size_t from = at + label.size();
  while (from < text.size() && (text[from] == ' ' || text[from] == ':')) ++from;
  std::uint64_t v = 0;
  for (; from < text.size() && (std::isdigit(static_cast<unsigned char>(text[from])) || text[from] == ' ');
       ++from)
    if (text[from] != ' ') v = v * 10 + static_cast<std::uint64_t>(text[from] - '0');
  return v;
}

// Over the old file: fits + 1 bytes are refused by missingKiB and write nothing, fits
// bytes are written.
void ExpectBoundary(Disk& d, std::uint64_t fits, long long missingKiB) {
  ASSERT_TRUE(MakeBytes(d.Host("one more.bin"), fits + 1));
  ASSERT_TRUE(MakePrefix(d.Host("one more.bin"), fits, d.Host("exact.bin")));
  const std::string image = zktest::Sha256(d.image);
  const RunResult over = d.Typed({"-copy", "one more.bin", "1:\\keep.bin"});
  EXPECT_NE(over.status, 0) << over.output;
  EXPECT_EQ(MissingKiB(over.output, kPartition), missingKiB) << over.output;
  EXPECT_EQ(zktest::Sha256(d.image), image);
  EXPECT_EQ(d.Read("keep.bin"), d.Sha("old.bin"));
  const RunResult exact = d.Typed({"-copy", "exact.bin", "1:\\keep.bin"});
  ASSERT_EQ(exact.status, 0) << exact.output;
  EXPECT_EQ(d.Read("keep.bin"), d.Sha("exact.bin"));
  EXPECT_EQ(d.CheckerSays(), "");
}

// FAT keeps its chains in the FAT: a file as large as the free clusters and the old
// file's together is written, one byte more is refused by one cluster.
TEST(OverwriteFitBoundary, OnFatAFileThatExactlyFitsIsWritten) {
  if (!Tools()) GTEST_SKIP() << "peer tools missing";
  Disk d(kFat32);
  ASSERT_TRUE(d.PutOld());
  const std::string mdir = "MTOOLS_SKIP_CHECK=1 mdir -i " + zktest::MtoolsImage(d.image, kStart) + " ::";
  const std::uint64_t free = BytesFree(zktest::Run(mdir).output);
  const std::uint64_t cluster =
      Figure(zktest::Run("MTOOLS_SKIP_CHECK=1 minfo -i " + zktest::MtoolsImage(d.image, kStart) + " ::").output,
             "cluster size") * 512;
  ASSERT_GT(free, 0u);
  ASSERT_GT(cluster, 0u);
  // 20 MiB is whole clusters.
  ExpectBoundary(d, free + 20 * kMiB, static_cast<long long>((cluster + 1023) / 1024));
  EXPECT_TRUE(Contains(zktest::Run(mdir).output, " 0 bytes free")) << zktest::Run(mdir).output;
}

// Blocks a file of n data blocks takes under an ext2 block map: 12 direct pointers,
// then a single, a double and a triple indirect block of blockSize / 4 pointers each.
std::uint64_t MapBlocks(std::uint64_t n, std::uint64_t blockSize) {
  const std::uint64_t p = blockSize / 4;
  std::uint64_t total = n, left = n > 12 ? n - 12 : 0, span = 1;
  for (int level = 1; level <= 3 && left > 0; ++level) {
    span *= p;   // the data blocks under the level's top block
    const std::uint64_t here = left < span ? left : span;
    // Its pointer blocks, from those that point at the data up to the top one.
    std::uint64_t under = here;
    for (int k = 0; k < level; ++k) {
      under = (under + p - 1) / p;
      total += under;
    }
    left -= here;
  }
  return total;
}

// With 1 KiB blocks the indirect blocks decide: the largest file that the free blocks
// and the old file's blocks hold with its map is written and leaves what e2fsprogs
// counts; one byte more is refused by what its map needs beyond.
TEST(OverwriteFitBoundary, OnExt3TheIndirectBlocksAreCounted) {
  if (!Tools()) GTEST_SKIP() << "peer tools missing";
  Disk d(kExt3);
  ASSERT_TRUE(d.PutOld());
  const std::string part = Cut(d.image, d.dir.path());
  const std::uint64_t free = Figure(zktest::Run("dumpe2fs -h " + Quote(part) + " 2>/dev/null").output, "Free blocks");
  const std::uint64_t held =
      Figure(zktest::Run("debugfs -R 'stat keep.bin' " + Quote(part) + " 2>/dev/null").output, "Blockcount") / 2;
  ASSERT_EQ(held, MapBlocks(20 * 1024, 1024)) << "the old file's blocks as e2fsprogs counts them";
  const std::uint64_t room = free + held;
  std::uint64_t n = 0;
  while (MapBlocks(n + 1, 1024) <= room) ++n;
  // The data of one more block would fit; its map would not.
  ASSERT_LT(n + 1, room);
  ExpectBoundary(d, n * 1024, static_cast<long long>(MapBlocks(n + 1, 1024) - room));
  const std::string after = Cut(d.image, d.dir.path());
  EXPECT_EQ(Figure(zktest::Run("dumpe2fs -h " + Quote(after) + " 2>/dev/null").output, "Free blocks"),
            room - MapBlocks(n, 1024));
  EXPECT_EQ(Figure(zktest::Run("debugfs -R 'stat keep.bin' " + Quote(after) + " 2>/dev/null").output, "Blockcount"),
            2 * MapBlocks(n, 1024));
}

// A new file whose name takes the last free cluster for its directory runs out of room
// while it is written: the copy fails, says the volume is full, and leaves no file.
TEST(OverwriteFitMidway, ACopyThatRunsOutOfRoomSaysTheVolumeIsFull) {
  if (!Tools()) GTEST_SKIP() << "peer tools missing";
  Disk d(kFat32);
  ASSERT_TRUE(d.ok);
  // 512-byte clusters: the root's first cluster holds 16 entries.
  ASSERT_TRUE(zktest::MkfsFat(d.image, kStart, kSectors, "-F 32 -s 1"));
  for (int i = 1; i <= 16; ++i) {
    const std::string name = "F" + std::to_string(i) + ".TXT";
    apptest::WriteFile(d.Host(name), "x\n");
    ASSERT_TRUE(zktest::McopyIn(d.image, kStart, d.Host(name), "/" + name));
  }
  const std::string mdir = "MTOOLS_SKIP_CHECK=1 mdir -i " + zktest::MtoolsImage(d.image, kStart) + " ::";
  const std::uint64_t free = BytesFree(zktest::Run(mdir).output);
  ASSERT_GT(free, 0u);
  ASSERT_TRUE(MakeBytes(d.Host("all of it.bin"), free));

  const RunResult r = d.Typed({"-copy", "all of it.bin", "1:\\ALL.BIN"});
  EXPECT_NE(r.status, 0) << r.output;
  EXPECT_TRUE(Contains(r.output, "Error 306: Failed during copy of")) << r.output;
  EXPECT_EQ(MissingKiB(r.output, kPartition), 1) << r.output;
  EXPECT_EQ(d.Read("ALL.BIN"), "<missing>");
  EXPECT_EQ(d.CheckerSays(), "");
}

// A write that fails for another cause (a sector that cannot be written) does not say
// the volume is full, and the copy is deleted as before.
TEST(OverwriteFitLater, ABadSectorStillDeletesTheCopyAndNamesNoFullVolume) {
  if (!Tools()) GTEST_SKIP() << "peer tools missing";
  Disk d(kFat32);
  ASSERT_TRUE(d.PutOld());
  ASSERT_TRUE(MakeBytes(d.Host("mid.bin"), 10 * kMiB));
  // 10 MiB into the partition: inside the old file, within its first 10 MiB.
  const std::string bad = "ZK_FAULTS=write@0:" + std::to_string(kStart + 20480);
  const RunResult r = d.Typed({"-copy", "mid.bin", "1:\\keep.bin"}, bad);
  EXPECT_NE(r.status, 0) << r.output;
  EXPECT_FALSE(Contains(r.output, "is full")) << r.output;
  EXPECT_EQ(d.Read("keep.bin"), "<missing>");
  EXPECT_EQ(d.CheckerSays(), "");
}

// Sparse files of the given sizes on a second image, in an ext2 volume of 4 KiB blocks
// made by mke2fs -d: partition 2 beside a disk of one volume. A host file of 4 GiB or
// more is no source at all (the host file class answers 330 for its size).
struct Sources {
  zktest::TempDir dir;
  std::string image = dir.File("sources.img");
  bool ok = false;

  explicit Sources(const std::vector<std::pair<std::string, std::uint64_t>>& files) {
    const std::string tree = dir.File("tree");
    std::string make = "mkdir -p " + Quote(tree);
    for (const auto& [name, size] : files)
      make += " && truncate -s " + std::to_string(size) + " " + Quote(tree + "/" + name);
    ok = zktest::Run(make).status == 0 && zktest::MakeImage(image, 18 * kMiB, "label: dos\n2048,32768,83\n") &&
         zktest::MkfsExt(image, 2048, 32768,
                         "-t ext2 -b 4096 -O ^ext_attr,^resize_inode,^dir_index -d " + Quote(tree));
  }
};

// The first 64 MiB of an image, which hold its FATs: a file written there takes clusters.
std::string HeadSha(const std::string& image) {
  return zktest::Run("head -c 64M " + Quote(image) + " | sha256sum | cut -c1-64").output;
}

// A file one byte larger than any that the destination's format holds is refused before
// anything is written, over an existing file, to a new name and by -move, with a line
// that names the volume and that largest size; one of that size is not refused for it
// (on these 40 MiB volumes it is refused for room). FAT: 4 GiB - 1; ext3 with 1 KiB
// blocks: what 12 direct and three indirect levels of 256 pointers map, less a byte.
struct Largest {
  const Kind* kind;
  std::uint64_t largest;
};

class LargerThanAFileCanBe : public ::testing::TestWithParam<Largest> {
 protected:
  void SetUp() override {
    if (!Tools()) GTEST_SKIP() << "peer tools missing";
  }
};

TEST_P(LargerThanAFileCanBe, IsRefusedUpFrontAndTheOldFileKept) {
  const std::uint64_t largest = GetParam().largest;
  Disk d(*GetParam().kind);
  ASSERT_TRUE(d.PutOld());
  Sources src({{"too big.bin", largest + 1}, {"largest.bin", largest}});
  ASSERT_TRUE(src.ok);
  const std::string disks = d.image + ":" + src.image;
  const std::string image = zktest::Sha256(d.image), sources = zktest::Sha256(src.image);

  for (const char* target : {"1:\\keep.bin", "1:\\new name.bin"}) {
    for (const char* command : {"-copy", "-move"}) {
      const auto start = std::chrono::steady_clock::now();
      const RunResult r = Typed(d.dir.path(), disks, {command, "2:\\too big.bin", target});
      const auto seconds =
          std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start).count();
      EXPECT_NE(r.status, 0) << command << " " << target << "\n" << r.output;
      EXPECT_TRUE(Contains(r.output, "Error 306: ")) << r.output;
      EXPECT_EQ(LargestFile(r.output, kPartition), static_cast<long long>(largest)) << r.output;
      EXPECT_EQ(MissingKiB(r.output, kPartition), -1) << r.output;
      EXPECT_LT(seconds, 30) << "the refusal came after writing";
      EXPECT_EQ(zktest::Sha256(d.image), image) << command << " " << target << " wrote to the disk";
    }
  }
  EXPECT_EQ(zktest::Sha256(src.image), sources) << "a refused move deleted its source";

  const RunResult at = Typed(d.dir.path(), disks, {"-copy", "2:\\largest.bin", "1:\\keep.bin"});
  EXPECT_NE(at.status, 0) << at.output;
  EXPECT_EQ(LargestFile(at.output, kPartition), -1) << at.output;
  EXPECT_GT(MissingKiB(at.output, kPartition), 0) << at.output;
  EXPECT_EQ(zktest::Sha256(d.image), image);

  EXPECT_EQ(d.Read("keep.bin"), d.Sha("old.bin"));
  EXPECT_EQ(d.Read("new name.bin"), "<missing>");
  EXPECT_EQ(d.CheckerSays(), "");
}

INSTANTIATE_TEST_SUITE_P(Volumes, LargerThanAFileCanBe,
                         ::testing::Values(Largest{&kFat32, 0xFFFFFFFFull},
                                           Largest{&kExt3, (12 + 256 + 256 * 256 + 256ull * 256 * 256) * 1024 - 1}),
                         [](const ::testing::TestParamInfo<Largest>& info) { return info.param.kind->name; });

// On a FAT32 volume with room for 4 GiB + 1 bytes, only the size of a FAT file refuses
// them: no 4 GiB written for nothing, and the old file is kept rather than deleted when
// the write past 4 GiB - 1 fails.
TEST(LargerThanAFileCanBeOnALargeVolume, IsRefusedBeforeFourGiBAreWritten) {
  if (!Tools()) GTEST_SKIP() << "peer tools missing";
  zktest::TempDir dir;
  const std::string image = dir.File("large disk.img");
  const std::uint64_t sectors = 4352 * 2048;   // 4.25 GiB, sparse
  ASSERT_TRUE(zktest::MakeImage(image, (2048 + sectors) * 512, "label: dos\n2048," + std::to_string(sectors) + ",c\n"));
  ASSERT_TRUE(zktest::MkfsFat(image, 2048, sectors, "-F 32"));
  ASSERT_TRUE(MakeBytes(dir.File("old.bin"), kMiB));
  ASSERT_TRUE(zktest::McopyIn(image, 2048, dir.File("old.bin"), "/keep.bin"));
  const std::string mdir = "MTOOLS_SKIP_CHECK=1 mdir -i " + zktest::MtoolsImage(image, 2048) + " ::";
  const std::uint64_t free = BytesFree(zktest::Run(mdir).output);
  ASSERT_GT(free, 0x100000000ull + 64 * 1024) << "room for the file and its last cluster";
  Sources src({{"too big.bin", 0x100000001ull}});
  ASSERT_TRUE(src.ok);
  const std::string head = HeadSha(image);

  const auto start = std::chrono::steady_clock::now();
  const RunResult r = Typed(dir.path(), image + ":" + src.image, {"-copy", "2:\\too big.bin", "1:\\keep.bin"});
  const auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start).count();
  EXPECT_NE(r.status, 0) << r.output;
  EXPECT_TRUE(Contains(r.output, "Error 306: Failed during copy of \"2:\\too big.bin\" to \"1:\\keep.bin\"\n"))
      << r.output;
  EXPECT_EQ(LargestFile(r.output, kPartition), 0xFFFFFFFFll) << r.output;
  EXPECT_LT(seconds, 30);
  EXPECT_EQ(HeadSha(image), head) << "the refused copy took clusters";
  EXPECT_EQ(BytesFree(zktest::Run(mdir).output), free);
  std::string back, old;
  ASSERT_TRUE(zktest::McopyOut(image, 2048, "/keep.bin", back));
  ASSERT_TRUE(zktest::ReadFile(dir.File("old.bin"), old));
  EXPECT_TRUE(back == old) << "the old file changed";
}

// A small ext4 host file system, loop-mounted, that is unmounted at the end; needs root.
class HostMount {
 public:
  HostMount(const std::string& backing, const std::string& at) : at_(at) {
    mounted_ = zktest::Run("truncate -s 40M " + Quote(backing) + " && mke2fs -q -F -t ext4 " + Quote(backing) +
                   " && mkdir -p " + Quote(at) + " && mount -o loop " + Quote(backing) + " " + Quote(at) +
                   " 2>/dev/null").status == 0;
  }
  ~HostMount() {
    if (mounted_) zktest::Run("umount " + Quote(at_) + " 2>/dev/null");
  }
  bool mounted() const { return mounted_; }
  void Unmount() {
    if (mounted_ && zktest::Run("umount " + Quote(at_)).status == 0) mounted_ = false;
  }

 private:
  std::string at_;
  bool mounted_ = false;
};

// A host file overwritten from a partition on a full host file system: the same.
TEST(OverwriteFitHost, AHostFileThatCannotBeReplacedIsKept) {
  if (!Tools()) GTEST_SKIP() << "peer tools missing";
  zktest::TempDir dir;
  const std::string host = dir.File("host dir");
  HostMount mount(dir.File("host.img"), host);
  if (!mount.mounted()) GTEST_SKIP() << "cannot mount a loop file system here (needs root)";
  const std::string image = dir.File("disk.img");
  ASSERT_TRUE(zktest::MakeImage(image, 130 * kMiB, "label: dos\n2048,262144,c\n"));
  ASSERT_TRUE(zktest::MkfsFat(image, 2048, 262144, "-F 32"));
  ASSERT_TRUE(MakeBytes(dir.File("old.bin"), 20 * kMiB));
  ASSERT_TRUE(MakeBytes(dir.File("new.bin"), 50 * kMiB));
  ASSERT_TRUE(MakeBytes(dir.File("small.bin"), 5 * kMiB));
  for (const char* f : {"old.bin", "new.bin", "small.bin"})
    ASSERT_TRUE(zktest::McopyIn(image, 2048, dir.File(f), std::string("/") + f));
  const std::string kept = host + "/keep.bin";
  ASSERT_EQ(Typed(dir.path(), image, {"-copy", "1:\\old.bin", "host dir/keep.bin"}).status, 0);
  ASSERT_EQ(zktest::Sha256(kept), zktest::Sha256(dir.File("old.bin")));

  const std::string volume = "The host file system at " + std::filesystem::canonical(host).string();
  const RunResult over = Typed(dir.path(), image, {"-copy", "1:\\new.bin", "host dir/keep.bin"});
  EXPECT_NE(over.status, 0) << over.output;
  EXPECT_TRUE(Contains(over.output, "Error 306: Failed during copy of \"1:\\new.bin\" to \"host dir/keep.bin\"\n"))
      << over.output;
  const long long missing = MissingKiB(over.output, volume);
  EXPECT_GT(missing, 0) << over.output;
  EXPECT_EQ(zktest::Sha256(kept), zktest::Sha256(dir.File("old.bin")));

  const RunResult move = Typed(dir.path(), image, {"-move", "1:\\new.bin", "host dir/keep.bin"});
  EXPECT_NE(move.status, 0) << move.output;
  EXPECT_EQ(MissingKiB(move.output, volume), missing) << move.output;
  EXPECT_EQ(zktest::Sha256(kept), zktest::Sha256(dir.File("old.bin")));
  std::string back;
  EXPECT_TRUE(zktest::McopyOut(image, 2048, "/new.bin", back));
  EXPECT_EQ(back.size(), 50 * kMiB);

  const RunResult fits = Typed(dir.path(), image, {"-copy", "1:\\small.bin", "host dir/keep.bin"});
  EXPECT_EQ(fits.status, 0) << fits.output;
  EXPECT_EQ(zktest::Sha256(kept), zktest::Sha256(dir.File("small.bin")));
  mount.Unmount();
  const RunResult fsck = zktest::Run("e2fsck -fn " + Quote(dir.File("host.img")) + " 2>&1");
  EXPECT_EQ(fsck.status, 0) << fsck.output;
  EXPECT_EQ(zktest::FsckFat(image, 2048, 262144).status, 0);
}

}  // namespace
