// Changes to an ext2 volume with the run cut after every number of disk writes in
// turn (the host layer's writes@0:N), then a fresh start: e2fsck -fn finds at most
// leaked space (blocks or inodes that nothing uses, counts that say so), the file
// holds only its own bytes, and a run that lost any write exits non-zero, while one
// that exits 0 leaves the volume clean with the change made. For a new directory and a
// rename only the last two are asked: their cut runs may leave a directory without its
// name or a link count off by one.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "AppRun.h"
#include "tests/support/TestSupport.h"
#include "tests/support/ext2_Volume.h"

using zktest::BeyondLeaks;
using zktest::NonZeroPattern;
using zktest::Quote;

namespace {

constexpr std::uint64_t kStart = 2048, kSects = 20480;   // ext2, 1 KiB blocks, two groups

// A file made of bytes [from, from + size) of a string, with holes for the zero pages:
// the tools and the engine flush what they open, and a full copy would make each
// flush write the whole image.
bool WriteSparse(const std::string& bytes, size_t from, size_t size, const std::string& file) {
  std::filesystem::remove(file);
  std::ofstream out(file, std::ios::binary);
  constexpr size_t kPage = 4096;
  const std::string zeros(kPage, '\0');
  for (size_t at = 0; at < size; at += kPage) {
    const size_t n = std::min(kPage, size - at);
    if (bytes.compare(from + at, n, zeros, 0, n) == 0) continue;
    out.seekp(static_cast<std::streamoff>(at));
    out.write(bytes.data() + from + at, static_cast<std::streamsize>(n));
  }
  out.close();
  std::filesystem::resize_file(file, size);
  return out.good();
}

struct CutCase {
  const char* name;
  std::vector<std::string> args;   // "@" stands for the host directory
  std::string path;                // the file on the volume
  std::string before, after;       // its bytes before and after the change (none: absent)
  bool existsBefore, existsAfter;
  // Cut runs are checked for leaks and bytes too; else only that they fail and that a
  // run that exits 0 made the whole change.
  bool everyCut = true;
};

class Ext2Cut : public ::testing::TestWithParam<CutCase> {};

std::string Debugfs(const std::string& part, const std::string& request) {
  std::string out = zktest::Run("debugfs -R " + Quote(request) + " " + Quote(part) + " 2>/dev/null").output;
  // Without the tool's version line.
  if (out.rfind("debugfs ", 0) == 0) out = out.substr(out.find('\n') + 1);
  return out;
}

// The inodes e2fsck -fn finds in use with no name (an empty one is named twice).
std::set<std::string> UnattachedInodes(const std::string& report) {
  std::set<std::string> out;
  std::istringstream in(report);
  for (std::string line; std::getline(in, line);) {
    for (const char* head : {"Unattached inode ", "Unattached zero-length inode "}) {
      if (line.rfind(head, 0) != 0) continue;
      const std::string rest = line.substr(std::strlen(head));
      out.insert(rest.substr(0, rest.find_first_not_of("0123456789")));
    }
  }
  return out;
}

// The bytes of the ext2 volume every cut run starts over: made by mke2fs from the
// host directory skeleton, in one partition.
void MakeBase(const zktest::TempDir& dir, const std::string& skeleton, std::string* baseBytes) {
  const std::string base = dir.File("base.img");
  ASSERT_TRUE(zktest::MakeImage(base, (kStart + kSects) * 512, "label: dos\n2048,20480,83\n"));
  ASSERT_TRUE(zktest::MkfsExt(base, kStart, kSects,
                              "-t ext2 -b 1024 -O ^ext_attr,^resize_inode,^dir_index -d " + Quote(skeleton)));
  ASSERT_TRUE(zktest::ReadFile(base, *baseBytes));
}

// One run of args cut after n writes over a fresh copy of the base image, with a
// fresh state; then a fresh start, which must list the volume, and e2fsck -fn of the
// partition the cut left.
void CutRun(const zktest::TempDir& dir, const std::string& baseBytes, const std::string& image,
            const std::string& part, int n, const std::vector<std::string>& args, const std::string& at,
            apptest::AppResult* r, zktest::RunResult* fsck) {
  ASSERT_TRUE(WriteSparse(baseBytes, 0, baseBytes.size(), image));
  std::filesystem::remove_all(dir.File("state"));
  setenv("ZK_STATE", dir.File("state").c_str(), 1);
  setenv("ZK_FAULTS", ("writes@0:" + std::to_string(n)).c_str(), 1);
  *r = apptest::RunApp(dir.path(), args);
  unsetenv("ZK_FAULTS");
  ASSERT_NE(r->status, -1) << at << ": the program did not exit\n" << r->out;
  const apptest::AppResult list = apptest::RunApp(dir.path(), {"-list", "1:\\"});
  EXPECT_EQ(list.status, 0) << at << "\n" << list.out;
  std::string after;
  ASSERT_TRUE(zktest::ReadFile(image, after));
  ASSERT_TRUE(WriteSparse(after, kStart * 512, kSects * 512, part));
  *fsck = zktest::Run("e2fsck -fn " + Quote(part) + " 2>&1");
}

// A directory whose path passes 255 bytes, as Linux makes them: a file copied into it
// is cut as any other.
const std::string kDeepDir = "deep/" + std::string(200, 'a') + "/" + std::string(200, 'b');

TEST_P(Ext2Cut, ACutRunFailsAndLeavesOwnBytesAndLeakedSpaceAtMost) {
  const CutCase& c = GetParam();
  zktest::TempDir dir;
  const std::string tree = dir.File("tree"), host = dir.File("host");
  std::filesystem::create_directories(tree + "/" + kDeepDir);
  std::filesystem::create_directories(host);
  // The old file reaches the double-indirect blocks; a neighbour must stay as it is.
  const std::string old = NonZeroPattern(614400, 1), neighbour = NonZeroPattern(5000, 2);
  ASSERT_TRUE(zktest::WriteFile(tree + "/big.bin", old));
  ASSERT_TRUE(zktest::WriteFile(tree + "/neighbour.txt", neighbour));
  ASSERT_TRUE(zktest::WriteFile(host + "/small file.bin", NonZeroPattern(3000, 3)));
  ASSERT_TRUE(zktest::WriteFile(host + "/new file.bin", NonZeroPattern(20000, 4)));
  const std::string image = dir.File("disk.img"), part = dir.File("part.img");
  std::string baseBytes;
  ASSERT_NO_FATAL_FAILURE(MakeBase(dir, tree, &baseBytes));
  std::vector<std::string> args;
  for (const std::string& a : c.args) args.push_back(a[0] == '@' ? host + a.substr(1) : a);
  const bool full = std::getenv("ZK_FULL_SWEEPS") && std::string(std::getenv("ZK_FULL_SWEEPS")) == "1";
  setenv("ZK_DISKS", image.c_str(), 1);
  setenv("TZ", "UTC", 1);
  int cleanAt = -1, cuts = 0;
  for (int n = 0; n < 5000 && cleanAt < 0; n += (full || n < 24) ? 1 : 7) {
    const std::string at = std::string(c.name) + ", cut after " + std::to_string(n) + " writes";
    apptest::AppResult r;
    zktest::RunResult fsck;
    ASSERT_NO_FATAL_FAILURE(CutRun(dir, baseBytes, image, part, n, args, at, &r, &fsck));
    if (c.everyCut || r.status == 0) {
      EXPECT_EQ(BeyondLeaks(fsck.output), "") << at << "\n" << fsck.output;
    }
    EXPECT_EQ(Debugfs(part, "cat /neighbour.txt"), neighbour) << at;
    const bool present = Debugfs(part, "stat " + c.path).find("Inode:") != std::string::npos;
    const std::string bytes = Debugfs(part, "cat " + c.path);
    if (r.status == 0) {
      // Every write landed: the change is whole and the volume clean.
      EXPECT_EQ(fsck.status, 0) << at << "\n" << fsck.output << r.out;
      EXPECT_EQ(fsck.output.find("? no"), std::string::npos) << at << "\n" << fsck.output;
      EXPECT_EQ(present, c.existsAfter) << at;
      if (c.existsAfter && !c.after.empty()) {
        EXPECT_TRUE(bytes == c.after) << at << ": " << bytes.size() << " bytes";
      }
      cleanAt = n;
      break;
    }
    ++cuts;
    if (!c.everyCut) continue;
    if (!present) {
      EXPECT_TRUE(!c.existsBefore || !c.existsAfter) << at << ": the file is gone";
      continue;
    }
    // Present: its old bytes, its new bytes, or (for a write under way) at every
    // place an old byte, a new byte or a hole, in a size of the old or the new file.
    if (bytes == c.before || bytes == c.after) continue;
    const size_t size = bytes.size();
    EXPECT_TRUE((c.existsBefore && size == c.before.size()) || size <= c.after.size())
        << at << ": " << size << " bytes";
    for (size_t i = 0; i < size; ++i) {
      const bool own = bytes[i] == 0 || (i < c.before.size() && bytes[i] == c.before[i]) ||
                       (i < c.after.size() && bytes[i] == c.after[i]);
      if (!own) {
        ADD_FAILURE() << at << ": byte " << i << " is neither old nor new";
        break;
      }
    }
    // A size the new file has is only written after its bytes.
    if (c.existsAfter && size == c.after.size() && c.existsBefore && size != c.before.size()) {
      EXPECT_TRUE(bytes == c.after) << at;
    }
  }
  unsetenv("ZK_DISKS");
  EXPECT_GE(cleanAt, 0) << c.name << ": the change never finished within the budgets tried";
  EXPECT_GT(cuts, 1) << c.name << ": too few writes to cut";
  if (cleanAt >= 0) {
    // Past the clean run's count nothing changes.
    ASSERT_TRUE(WriteSparse(baseBytes, 0, baseBytes.size(), image));
    setenv("ZK_DISKS", image.c_str(), 1);
    setenv("ZK_FAULTS", ("writes@0:" + std::to_string(cleanAt + 50)).c_str(), 1);
    apptest::AppResult r = apptest::RunApp(dir.path(), args);
    unsetenv("ZK_FAULTS");
    unsetenv("ZK_DISKS");
    EXPECT_EQ(r.status, 0) << r.out;
  }
}

const std::string kOld = NonZeroPattern(614400, 1), kSmall = NonZeroPattern(3000, 3), kNew = NonZeroPattern(20000, 4);

INSTANTIATE_TEST_SUITE_P(
    Changes, Ext2Cut,
    ::testing::Values(
        CutCase{"OverWriteBySmaller", {"-copy", "@/small file.bin", "1:\\big.bin"}, "/big.bin", kOld, kSmall, true, true},
        CutCase{"CopyInNewFile", {"-copy", "@/new file.bin", "1:\\"}, "\"/new file.bin\"", "", kNew, false, true},
        CutCase{"CopyIntoADeepDirectory",
                {"-copy", "@/new file.bin",
                 "1:\\deep\\" + std::string(200, 'a') + "\\" + std::string(200, 'b') + "\\"},
                "\"/" + kDeepDir + "/new file.bin\"", "", kNew, false, true},
        CutCase{"Delete", {"-delete", "1:\\big.bin"}, "/big.bin", kOld, "", true, false},
        CutCase{"Mkdir", {"-mkdir", "1:\\made dir"}, "\"/made dir\"", "", "", false, true, false},
        CutCase{"Rename", {"-rename", "1:\\big.bin", "a longer name.bin"}, "\"/a longer name.bin\"", "", kOld,
                false, true, false}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace

// A tree of files copied in with the run cut after every number of disk writes in
// turn: e2fsck -fn finds at most leaked space, every file the run reported copied is
// there whole, any other file holds only its own bytes or holes, and the run that is
// not cut leaves the whole tree and a clean volume. The directories are on the volume
// already (a new directory's cut runs are asked less, above).
TEST(Ext2TreeCut, EveryCutKeepsTheReportedFilesWholeAndLeaksAtMost) {
  zktest::InMemoryTemp memory;
  zktest::TempDir dir;
  const std::string host = dir.File("host");
  // Long names make the directories grow past a block; the sizes reach an indirect
  // block, and one file is empty.
  const size_t sizes[] = {1, 700, 1024, 2500, 5000, 13000, 0};
  std::vector<std::pair<std::string, std::string>> files;   // volume path below 1:\, bytes
  const std::pair<const char*, int> dirs[] = {{"tree/a", 26}, {"tree/a/deep", 8}, {"tree/b", 12}};
  int k = 0;
  for (const auto& [name, count] : dirs) {
    std::filesystem::create_directories(host + "/" + name);
    std::filesystem::create_directories(dir.File("skeleton/") + name);
    for (int i = 0; i < count; ++i, ++k) {
      const std::string file = std::string(name) + "/a file with a longer name " + std::to_string(k) + ".bin";
      const std::string bytes = NonZeroPattern(sizes[k % 7], 100 + static_cast<unsigned>(k));
      ASSERT_TRUE(zktest::WriteFile(host + "/" + file, bytes));
      files.emplace_back(file, bytes);
    }
  }
  const std::string image = dir.File("disk.img"), part = dir.File("part.img");
  std::string baseBytes;
  ASSERT_NO_FATAL_FAILURE(MakeBase(dir, dir.File("skeleton"), &baseBytes));
  const bool full = std::getenv("ZK_FULL_SWEEPS") && std::string(std::getenv("ZK_FULL_SWEEPS")) == "1";
  setenv("ZK_DISKS", image.c_str(), 1);
  setenv("TZ", "UTC", 1);
  int cleanAt = -1, cuts = 0;
  for (int n = 0; n < 5000 && cleanAt < 0; n += (full || n < 16) ? 1 : 5) {
    const std::string at = "cut after " + std::to_string(n) + " writes";
    apptest::AppResult r;
    zktest::RunResult fsck;
    ASSERT_NO_FATAL_FAILURE(
        CutRun(dir, baseBytes, image, part, n, {"-recursive", "yes", "-copy", host + "/tree", "1:\\tree"}, at, &r, &fsck));
    EXPECT_EQ(BeyondLeaks(fsck.output), "") << at << "\n" << fsck.output;
    const std::string dumped = dir.File("dumped");
    std::filesystem::remove_all(dumped);
    std::filesystem::create_directories(dumped);
    Debugfs(part, "rdump /tree " + dumped);
    int reported = 0;
    std::vector<const std::string*> inFlight;   // the bytes of each file not reported
    for (const auto& [file, bytes] : files) {
      std::string shown = file;
      std::replace(shown.begin(), shown.end(), '/', '\\');
      const bool done = r.out.find("Copied  \\" + shown + "\n") != std::string::npos;
      reported += done ? 1 : 0;
      if (!done) inFlight.push_back(&bytes);
      std::string back;
      const bool present = zktest::ReadFile(dumped + "/" + file, back);
      if (done || r.status == 0) {
        EXPECT_TRUE(present && back == bytes) << at << ": " << file << " reported copied, "
                                              << (present ? std::to_string(back.size()) + " bytes" : "absent");
        continue;
      }
      if (!present) continue;
      EXPECT_LE(back.size(), bytes.size()) << at << ": " << file;
      for (size_t i = 0; i < back.size() && i < bytes.size(); ++i)
        if (back[i] != 0 && back[i] != bytes[i]) {
          ADD_FAILURE() << at << ": " << file << " byte " << i << " is not the file's";
          break;
        }
    }
    // An inode that nothing names is the file the cut stopped (its inode may reach the
    // disk before its name): one at most, holding that file's bytes or holes only.
    const std::set<std::string> unnamed = UnattachedInodes(fsck.output);
    EXPECT_LE(unnamed.size(), 1u) << at << "\n" << fsck.output;
    for (const std::string& ino : unnamed) {
      const std::string back = Debugfs(part, "cat <" + ino + ">");
      const bool own = std::any_of(inFlight.begin(), inFlight.end(), [&](const std::string* bytes) {
        if (back.size() > bytes->size()) return false;
        for (size_t i = 0; i < back.size(); ++i)
          if (back[i] != 0 && back[i] != (*bytes)[i]) return false;
        return true;
      });
      EXPECT_TRUE(own) << at << ": inode " << ino << " that nothing names holds " << back.size()
                       << " bytes of no file in flight";
    }
    if (r.status == 0) {
      EXPECT_EQ(reported, static_cast<int>(files.size())) << at << "\n" << r.out;
      EXPECT_EQ(fsck.status, 0) << at << "\n" << fsck.output << r.out;
      cleanAt = n;
      break;
    }
    ++cuts;
  }
  unsetenv("ZK_DISKS");
  EXPECT_GE(cleanAt, 0) << "the copy never finished within the budgets tried";
  EXPECT_GT(cuts, static_cast<int>(files.size())) << "too few writes to cut";
}

// The last writes of a tree copy (the reserves given back, the descriptors and the
// superblock counts) belong to its status: each cut among them, run one by one,
// either fails the copy or leaves a clean volume.
TEST(Ext2TreeCut, TheLastWritesFailTheCopyOrLeaveItClean) {
  zktest::InMemoryTemp memory;
  zktest::TempDir dir;
  const std::string host = dir.File("host");
  std::filesystem::create_directories(host + "/tree/a");
  std::filesystem::create_directories(host + "/tree/b");
  for (int k = 0; k < 6; ++k) {
    ASSERT_TRUE(zktest::WriteFile(host + "/tree/a/f" + std::to_string(k) + ".bin",
                                  NonZeroPattern(7000 * (k + 1), 300 + static_cast<unsigned>(k))));
    ASSERT_TRUE(zktest::WriteFile(host + "/tree/b/g" + std::to_string(k) + ".bin",
                                  NonZeroPattern(3000 * (k + 1), 400 + static_cast<unsigned>(k))));
  }
  std::filesystem::create_directories(dir.File("skeleton"));
  const std::string image = dir.File("disk.img"), part = dir.File("part.img");
  std::string baseBytes;
  ASSERT_NO_FATAL_FAILURE(MakeBase(dir, dir.File("skeleton"), &baseBytes));
  setenv("ZK_DISKS", image.c_str(), 1);
  setenv("TZ", "UTC", 1);
  const std::vector<std::string> args = {"-recursive", "yes", "-copy", host + "/tree", "1:\\tree"};
  constexpr int kStep = 16;
  int cleanAt = -1;
  for (int n = 0; n < 5000 && cleanAt < 0; n += kStep) {
    apptest::AppResult r;
    zktest::RunResult fsck;
    const std::string at = "cut after " + std::to_string(n) + " writes";
    ASSERT_NO_FATAL_FAILURE(CutRun(dir, baseBytes, image, part, n, args, at, &r, &fsck));
    if (r.status == 0) {
      EXPECT_EQ(fsck.status, 0) << at << "\n" << fsck.output << r.out;
      cleanAt = n;
    }
  }
  ASSERT_GE(cleanAt, kStep) << "the copy never finished within the budgets tried";
  int failed = 0;
  for (int n = cleanAt - kStep; n < cleanAt; ++n) {
    const std::string at = "cut after " + std::to_string(n) + " writes";
    apptest::AppResult r;
    zktest::RunResult fsck;
    ASSERT_NO_FATAL_FAILURE(CutRun(dir, baseBytes, image, part, n, args, at, &r, &fsck));
    if (r.status == 0) {
      EXPECT_EQ(fsck.status, 0) << at << "\n" << fsck.output << r.out;
    } else {
      ++failed;
      EXPECT_EQ(BeyondLeaks(fsck.output), "") << at << "\n" << fsck.output;
    }
  }
  unsetenv("ZK_DISKS");
  EXPECT_GT(failed, 0) << "no cut before " << cleanAt << " failed the copy";
}
