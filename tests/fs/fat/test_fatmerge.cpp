// Merges of two sfdisk partitions made by mkfs.fat and filled with mtools. After a
// merge sfdisk shows one entry over both, fsck.fat finds nothing, every file of the
// target is at its path and every file of the second under \NAME with its md5, and
// blkid shows the target's serial. Refused merges leave the image byte for byte.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "engine/disk/Disk.h"
#include "engine/disk/PI.h"
#include "engine/fsbase/FsFactory.h"
#include "fs/fat/FatCalc.h"
#include "fs/fat/FatFs.h"
#include "fs/fat/FatMerge.h"
#include "support/TestSupport.h"
#include "support/disk_Engine.h"
#include "sweep_Points.h"

using namespace zktest;

namespace {

struct Part {
  u32 start, sectors;
  unsigned type;     // sfdisk type
  const char* mkfs;  // mkfs.fat arguments
  bool logical = false;
};

struct Entry {
  u64 start, size;
  unsigned type;
};

struct MergeCase {
  const char* name;
  std::vector<Part> parts;   // in disk order; an extended partition is made for logicals
  int target, second;        // indexes into parts
  u32 kind, spc;
  u32 merged;                // the merged entry's type byte
  std::vector<Entry> rest;   // the entries after the merged one
  bool bootSectFile = false; // a FAT12/16 target that became FAT32 keeps BOOTSECT.F16
  u32 extendedSectors = 0;   // 0: the extended partition runs to the disk's end
  u32 rootFiles = 0;         // more long-named files in the target's root (a longer root)
};

// md5 of every file below a host folder, by path relative to it.
std::map<std::string, std::string> Md5Tree(const std::string& folder) {
  std::map<std::string, std::string> out;
  const RunResult r =
      RunOk("cd " + Quote(folder) + " && find . -type f -print0 | sort -z | xargs -0 -r md5sum");
  size_t at = 0;
  while (at < r.output.size()) {
    size_t nl = r.output.find('\n', at);
    if (nl == std::string::npos) nl = r.output.size();
    const std::string line = r.output.substr(at, nl - at);
    if (line.size() > 36) out[line.substr(34)] = line.substr(0, 32);
    at = nl + 1;
  }
  return out;
}

// The whole tree of a FAT partition copied out with mcopy -s.
std::map<std::string, std::string> VolumeTree(const TempDir& dir, const std::string& image, u32 start,
                                              const std::string& as) {
  const std::string folder = dir.File(as);
  RunOk("rm -rf " + Quote(folder) + " && mkdir -p " + Quote(folder));
  const RunResult r = Run("MTOOLS_SKIP_CHECK=1 mcopy -s -n -i " + MtoolsImage(image, start) + " '::/*' " +
                          Quote(folder));
  EXPECT_EQ(r.status, 0) << r.output;
  return Md5Tree(folder);
}

std::string Blkid(const std::string& image, u32 start, const char* tag) {
  const RunResult r = Run("blkid -p -o value -s " + std::string(tag) + " -O " + std::to_string(u64{start} * 512) +
                          " " + Quote(image));
  std::string v = r.output;
  while (!v.empty() && (v.back() == '\n' || v.back() == ' ')) v.pop_back();
  return v;
}

std::string Pattern(size_t n, u32 seed) {
  std::string s(n, '\0');
  u32 x = seed * 2654435761u + 7;
  for (size_t i = 0; i < n; ++i) {
    x = x * 1103515245u + 12345u;
    s[i] = static_cast<char>(x >> 16);
  }
  return s;
}

struct Disk {
  TempDir dir;
  std::string image;
  std::vector<Part> parts;
  EngineSession* session = nullptr;

  ~Disk() { delete session; }

  bool Make(const std::vector<Part>& ps, u64 bytes, u32 extendedSectors = 0) {
    parts = ps;
    image = dir.File("disk.img");
    std::string script = "label: dos\n";
    bool extended = false;
    for (const Part& p : ps) {
      if (p.logical && !extended) {
        // The extended partition from 2048 sectors before the first logical to the end.
        script += std::to_string(p.start - 2048) + "," +
                  (extendedSectors ? std::to_string(extendedSectors) : std::string()) + ",5\n";
        extended = true;
      }
      script += std::to_string(p.start) + "," + std::to_string(p.sectors) + "," + Hex(p.type) + "\n";
    }
    if (!MakeImage(image, bytes, script)) return false;
    for (size_t i = 0; i < ps.size(); ++i) {
      const Part& p = ps[i];
      if (!MkfsFat(image, p.start, p.sectors, std::string(p.mkfs) + " -n VOL" + std::to_string(i)))
        return false;
      if (!Fill(p.start, static_cast<u32>(i))) return false;
    }
    return MarkPreferenceSector(image);
  }

  static std::string Hex(unsigned t) {
    char b[8];
    std::snprintf(b, sizeof b, "%x", t);
    return b;
  }

  // Files at the root and in subdirectories, long names among them.
  bool Fill(u32 start, u32 seed) {
    const std::string host = dir.File("in.bin");
    auto put = [&](const std::string& dos, size_t bytes, u32 s) {
      return WriteFile(host, Pattern(bytes, seed * 100 + s)) && McopyIn(image, start, host, dos);
    };
    return MmdIn(image, start, "/SUB") && MmdIn(image, start, "/SUB/Deeper Folder") &&
           put("/ROOT.TXT", 3000, 1) && put("/A long file name.bin", 70000, 2) &&
           put("/SUB/IN SUB.DAT", 5000, 3) && put("/SUB/Deeper Folder/last one.txt", 123457, 4) &&
           put("/EMPTY.TXT", 0, 5);
  }

  bool Start() {
    delete session;
    SetDiskEnvironment(dir, image);
    session = new EngineSession();
    return session->Start() == 0;
  }
  void Stop() {
    delete session;
    session = nullptr;
  }
};

void ExpectTreeUnder(const std::map<std::string, std::string>& part, const std::map<std::string, std::string>& merged,
                     const std::string& prefix) {
  ASSERT_FALSE(part.empty());
  for (const auto& [path, md5] : part) {
    const std::string at = prefix.empty() ? path : "./" + prefix + path.substr(2);
    auto it = merged.find(at);
    ASSERT_NE(it, merged.end()) << at;
    EXPECT_EQ(it->second, md5) << at;
  }
}

const MergeCase kCases[] = {
    {"FAT16 + FAT16 -> FAT16",
     {{2048, 32768, 0x06, "-F 16 -s 4"}, {34816, 32768, 0x06, "-F 16 -s 4"}},
     0, 1, FATMERGE_KIND_FAT16, 4, 0x06, {}, false, 0},
    {"FAT16 + FAT16 with 1 KiB clusters -> FAT16 with 2 KiB clusters",
     {{2048, 32768, 0x06, "-F 16 -s 2"}, {34816, 32768, 0x06, "-F 16 -s 2 -a -R 3"}},
     0, 1, FATMERGE_KIND_FAT16, 4, 0x06, {}, false, 0},
    {"FAT16 second into a FAT32 target on the left",
     {{2048, 81920, 0x0B, "-F 32 -s 1"}, {83968, 32768, 0x06, "-F 16 -s 1"}},
     0, 1, FATMERGE_KIND_FAT32, 1, 0x0B, {}, false, 0},
    {"FAT16 second into a FAT32 target on the right",
     {{2048, 32768, 0x06, "-F 16 -s 1"}, {34816, 81920, 0x0B, "-F 32 -s 1"}},
     1, 0, FATMERGE_KIND_FAT32, 1, 0x0B, {}, false, 0},
    {"FAT32 target on the left into FAT16",
     {{2048, 81920, 0x0B, "-F 32 -s 1"}, {83968, 32768, 0x06, "-F 16 -s 1"}},
     0, 1, FATMERGE_KIND_FAT16, 2, 0x06, {}, false, 0},
    {"FAT32 target on the right into FAT16",
     {{2048, 32768, 0x06, "-F 16 -s 1"}, {34816, 81920, 0x0B, "-F 32 -s 1"}},
     1, 0, FATMERGE_KIND_FAT16, 2, 0x06, {}, false, 0},
    {"FAT32 target with a root of many clusters into FAT16",
     {{2048, 81920, 0x0B, "-F 32 -s 1"}, {83968, 32768, 0x06, "-F 16 -s 1"}},
     0, 1, FATMERGE_KIND_FAT16, 2, 0x06, {}, false, 0, 60},
    {"FAT12 + FAT16 -> FAT32",
     {{2048, 4000, 0x01, "-F 12 -s 1"}, {8192, 61440, 0x06, "-F 16 -s 1"}},
     0, 1, FATMERGE_KIND_FAT32, 1, 0x0B, {}, true, 0},
    {"FAT12 + FAT16 -> FAT32 with larger clusters than the FAT12 volume's",
     {{2048, 4000, 0x01, "-F 12 -s 1"}, {8192, 258048, 0x06, "-F 16 -s 4"}},
     0, 1, FATMERGE_KIND_FAT32, 4, 0x0B, {}, true, 0},
    {"FAT16 primary + FAT16 logical, extended partition deleted",
     {{2048, 32768, 0x06, "-F 16 -s 4"}, {36864, 32768, 0x06, "-F 16 -s 4", true}},
     0, 1, FATMERGE_KIND_FAT16, 4, 0x06, {}, false, 0},
    {"FAT16 primary + FAT16 logical, extended partition starts after it",
     {{2048, 32768, 0x06, "-F 16 -s 4"},
      {36864, 32768, 0x06, "-F 16 -s 4", true},
      {71680, 8192, 0x01, "-F 12", true}},
     0, 1, FATMERGE_KIND_FAT16, 4, 0x06, {{69632, 327680 - 69632, 0x05}, {71680, 8192, 0x01}}, false, 0},
    {"FAT16 logical second into a FAT16 primary target after the extended partition",
     {{4096, 32768, 0x06, "-F 16 -s 4", true}, {36864, 32768, 0x06, "-F 16 -s 4"}},
     1, 0, FATMERGE_KIND_FAT16, 4, 0x06, {}, false, 34816},
    {"FAT16 logical target after a FAT16 primary, extended start a track below its EPBR",
     {{2048, 32768, 0x06, "-F 16 -s 4"}, {36864, 32768, 0x06, "-F 16 -s 4", true}},
     1, 0, FATMERGE_KIND_FAT16, 4, 0x06, {{1922, 327680 - 1922, 0x05}}, false, 0},
    {"FAT16 logical target after a FAT16 primary, extended start on the cylinder below",
     {{18432, 32768, 0x06, "-F 16 -s 4"}, {53248, 32768, 0x06, "-F 16 -s 4", true}},
     1, 0, FATMERGE_KIND_FAT16, 4, 0x06, {{16065, 327680 - 16065, 0x05}}, false, 0},
    {"FAT16 logical target before a FAT16 primary, extended partition grown over it",
     {{4096, 32768, 0x06, "-F 16 -s 4", true}, {36864, 32768, 0x06, "-F 16 -s 4"}},
     0, 1, FATMERGE_KIND_FAT16, 4, 0x06, {{2048, 69632 - 2048, 0x05}}, false, 34816},
    {"two FAT16 logicals",
     {{4096, 32768, 0x06, "-F 16 -s 4", true}, {38912, 32768, 0x06, "-F 16 -s 4", true}},
     0, 1, FATMERGE_KIND_FAT16, 4, 0x06, {{2048, 327680 - 2048, 0x05}}, false, 0},
    {"two FAT16 logicals, the target on the right",
     {{4096, 32768, 0x06, "-F 16 -s 4", true}, {38912, 32768, 0x06, "-F 16 -s 4", true}},
     1, 0, FATMERGE_KIND_FAT16, 4, 0x06, {{2048, 327680 - 2048, 0x05}}, false, 0},
};

class FatMerge : public ::testing::TestWithParam<MergeCase> {};

TEST_P(FatMerge, MergedVolumeHoldsBothTrees) {
  const MergeCase& c = GetParam();
  Disk d;
  ASSERT_TRUE(d.Make(c.parts, 160ull << 20, c.extendedSectors));
  const Part& t = c.parts[c.target];
  for (u32 i = 0; i < c.rootFiles; ++i) {
    // The root grows between the files' clusters: its chain is not contiguous.
    const std::string host = d.dir.File("root.bin");
    ASSERT_TRUE(WriteFile(host, Pattern(700 + i, i)));
    ASSERT_TRUE(McopyIn(d.image, t.start, host, "/Root file number " + std::to_string(i) + ".txt"));
  }
  const Part& s = c.parts[c.second];
  const Part& left = t.start < s.start ? t : s;
  const Part& right = t.start < s.start ? s : t;
  const auto targetTree = VolumeTree(d.dir, d.image, t.start, "target");
  const auto secondTree = VolumeTree(d.dir, d.image, s.start, "second");
  const std::string uuid = Blkid(d.image, t.start, "UUID");
  const std::string bootBefore = ReadSectors(d.image, t.start, 1);
  std::map<size_t, std::map<std::string, std::string>> others;
  for (size_t i = 0; i < c.parts.size(); ++i)
    if (static_cast<int>(i) != c.target && static_cast<int>(i) != c.second)
      others[i] = VolumeTree(d.dir, d.image, c.parts[i].start, "other");
  ASSERT_FALSE(uuid.empty());

  ASSERT_TRUE(d.Start());
  PART_INFO* tp = PartitionAt(t.start);
  PART_INFO* sp = PartitionAt(s.start);
  ASSERT_TRUE(tp && sp);
  char name[32] = "MERGED";
  ASSERT_EQ(MergeFatPartitions(tp, sp, c.kind, c.spc, name), 0u);
  EXPECT_STREQ(name, "MERGED");
  d.Stop();

  const u32 length = right.start + right.sectors - left.start;
  const std::vector<SfdiskPartition> table = SfdiskList(d.image);
  ASSERT_EQ(table.size(), 1 + c.rest.size()) << zktest::Run("sfdisk -d " + Quote(d.image)).output;
  std::vector<SfdiskPartition> rest;
  bool found = false;
  for (const SfdiskPartition& p : table) {
    if (p.start != left.start) {
      rest.push_back(p);
      continue;
    }
    found = true;
    EXPECT_EQ(p.size, length);
    EXPECT_EQ(p.type, c.merged);
    EXPECT_EQ(p.logical, t.logical);
  }
  EXPECT_TRUE(found) << zktest::Run("sfdisk -d " + Quote(d.image)).output;
  ASSERT_EQ(rest.size(), c.rest.size());
  for (size_t i = 0; i < c.rest.size(); ++i) {
    EXPECT_EQ(rest[i].start, c.rest[i].start) << i;
    EXPECT_EQ(rest[i].size, c.rest[i].size) << i;
    EXPECT_EQ(rest[i].type, c.rest[i].type) << i;
  }
  const RunResult verify = zktest::Run("sfdisk --verify " + Quote(d.image));
  EXPECT_EQ(verify.status, 0) << verify.output;

  const RunResult fsck = FsckFat(d.image, left.start, length);
  EXPECT_EQ(fsck.status, 0) << fsck.output;
  const auto merged = VolumeTree(d.dir, d.image, left.start, "merged");
  ExpectTreeUnder(targetTree, merged, "");
  ExpectTreeUnder(secondTree, merged, "MERGED/");
  EXPECT_EQ(merged.size(), targetTree.size() + secondTree.size() + (c.bootSectFile ? 1 : 0));
  if (c.bootSectFile) {
    std::string saved;
    ASSERT_TRUE(McopyOut(d.image, left.start, "/BOOTSECT.F16", saved));
    EXPECT_TRUE(saved.substr(0, 512) == bootBefore);
  }
  EXPECT_EQ(Blkid(d.image, left.start, "UUID"), uuid);
  const std::string label = Blkid(d.image, left.start, "LABEL");
  EXPECT_EQ(label, "VOL" + std::to_string(c.target)) << label;

  // The target's boot code stays where the FAT class does.
  const bool was32 = c.parts[c.target].type == 0x0B || c.parts[c.target].type == 0x0C;
  if (was32 == (c.kind == FATMERGE_KIND_FAT32)) {
    const size_t code = was32 ? 0x5A : 0x3E;
    const std::string now = ReadSectors(d.image, left.start, 1);
    EXPECT_TRUE(now.substr(code, 0x1FE - code) == bootBefore.substr(code, 0x1FE - code));
  }
  // Partitions that took no part are as they were.
  for (size_t i = 0; i < c.parts.size(); ++i) {
    if (static_cast<int>(i) == c.target || static_cast<int>(i) == c.second) continue;
    EXPECT_TRUE(VolumeTree(d.dir, d.image, c.parts[i].start, "other") == others[i]) << i;
    EXPECT_EQ(FsckFat(d.image, c.parts[i].start, c.parts[i].sectors).status, 0) << i;
  }

  // The engine reads the merged partition as one FAT volume at its next start.
  ASSERT_TRUE(d.Start());
  PART_INFO* pi = PartitionAt(left.start);
  ASSERT_TRUE(pi);
  EXPECT_EQ(pi->NumSects, length);
  EXPECT_TRUE(pi->Kind == PK_FAT || pi->Kind == PK_FAT32);
}

INSTANTIATE_TEST_SUITE_P(Cases, FatMerge, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<MergeCase>& info) {
                           std::string n;
                           for (const char* p = info.param.name; *p; ++p)
                             n += (std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_');
                           return n;
                         });

}  // namespace

namespace {

// Two FAT16 partitions, the second at kRight; the engine started over the image.
constexpr u32 kLeft = 2048, kLeftSectors = 32768, kRight = 34816, kRightSectors = 61440;

struct Pair : Disk {
  bool Make(const char* rightMkfs = "-F 16 -s 4") {
    return Disk::Make({{kLeft, kLeftSectors, 0x06, "-F 16 -s 4"}, {kRight, kRightSectors, 0x06, rightMkfs}},
                      64ull << 20);
  }
};

u32 Le16At(const std::string& s, size_t at) {
  return static_cast<u8>(s[at]) | (static_cast<u32>(static_cast<u8>(s[at + 1])) << 8);
}

TEST(FatMergeName, ExistingNamesGetTheNextNumber) {
  Pair d;
  ASSERT_TRUE(d.Make());
  ASSERT_TRUE(MmdIn(d.image, kLeft, "/MERGED"));
  const std::string host = d.dir.File("x.bin");
  ASSERT_TRUE(WriteFile(host, "x") && McopyIn(d.image, kLeft, host, "/MERGED.001"));
  ASSERT_TRUE(McopyIn(d.image, kLeft, host, "/DATA.TXT"));
  const auto secondTree = VolumeTree(d.dir, d.image, kRight, "second");
  ASSERT_TRUE(d.Start());

  // The directory check alone: the number takes the extension's place.
  {
    FILESYSTEM_BASE* base = nullptr;
    FAT_FILESYSTEM* fs = OpenFatFileSystem(PartitionAt(kLeft), &base);
    ASSERT_TRUE(fs);
    ASSERT_EQ(fs->Init(), 0u);
    struct NameCase {
      const char* in;
      ZKSTATUS rc;
      const char* out;
    };
    for (const NameCase& n : {NameCase{"FREE", 0, "FREE"}, NameCase{"DATA.TXT", 0, "DATA.001"},
                              NameCase{"MERGED", 0, "MERGED.002"}, NameCase{"TOO.LONGEXT", 4, "TOO.LONGEXT"},
                              NameCase{"NINECHARS", 4, "NINECHARS"}, NameCase{"A*B", 4, "A*B"}}) {
      char name[14] = {};
      std::strncpy(name, n.in, sizeof name - 1);
      EXPECT_EQ(zkValidateMergeDirectory(fs, name), n.rc) << n.in;
      EXPECT_STREQ(name, n.out);
    }
    EXPECT_EQ(zkValidateMergeDirectory(nullptr, nullptr), 4u);
    CloseFileSystem(&base);
  }

  char name[32] = "merged";
  ASSERT_EQ(MergeFatPartitions(PartitionAt(kLeft), PartitionAt(kRight), FATMERGE_KIND_FAT16, 4, name), 0u);
  EXPECT_STREQ(name, "MERGED.002");
  d.Stop();
  const RunResult fsck = FsckFat(d.image, kLeft, kRight + kRightSectors - kLeft);
  EXPECT_EQ(fsck.status, 0) << fsck.output;
  const auto merged = VolumeTree(d.dir, d.image, kLeft, "merged");
  ExpectTreeUnder(secondTree, merged, "MERGED.002/");
}

enum class Refusal {
  TwoDisks,
  PartitionBetween,
  LongName,
  LayoutTooSmall,
  TooManyClusters,
  CrossLink,
  SamePartition,
  LogicalTarget
};

struct RefusalCase {
  const char* name;
  Refusal what;
  ZKSTATUS rc;   // 0: any failure
};

// Makes the second volume's ROOT.TXT share its first cluster with the long-named file.
bool CrossLink(const std::string& image, u32 start) {
  const std::string boot = ReadSectors(image, start, 1);
  const u32 reserved = Le16At(boot, 0x0E), fats = static_cast<u8>(boot[0x10]), spf = Le16At(boot, 0x16);
  const u32 rootAt = start + reserved + fats * spf;
  std::string root = ReadSectors(image, rootAt, 1);
  size_t rootTxt = std::string::npos, other = std::string::npos;
  for (size_t i = 0; i < 512; i += 32) {
    if (root.compare(i, 11, "ROOT    TXT") == 0) rootTxt = i;
    if (root.compare(i, 8, "ALONGF~1") == 0) other = i;
  }
  if (rootTxt == std::string::npos || other == std::string::npos) return false;
  root.replace(rootTxt + 26, 2, root.substr(other + 26, 2));
  return WriteSectors(image, rootAt, root);
}

class FatMergeRefused : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(FatMergeRefused, ImagesStayByteForByte) {
  const RefusalCase& c = GetParam();
  Disk d;
  std::vector<Part> parts = {{kLeft, kLeftSectors, 0x06, "-F 16 -s 4"}, {kRight, kRightSectors, 0x06, "-F 16 -s 4"}};
  if (c.what == Refusal::PartitionBetween)
    parts = {{kLeft, kLeftSectors, 0x06, "-F 16 -s 4"}, {kRight, 8192, 0x01, "-F 12"},
             {kRight + 8192, kRightSectors - 8192, 0x06, "-F 16 -s 4"}};
  // A primary at sector 2 leaves no room below it for the extended start.
  if (c.what == Refusal::LogicalTarget)
    parts = {{2, kRight - 2, 0x06, "-F 16 -s 4"}, {kRight + 2048, kRightSectors - 2048, 0x06, "-F 16 -s 4", true}};
  ASSERT_TRUE(d.Make(parts, 64ull << 20));
  std::string second = d.image;
  u32 secondStart = parts.back().start;
  if (c.what == Refusal::TwoDisks) {
    second = d.dir.File("other.img");
    ASSERT_TRUE(MakeImage(second, 64ull << 20, "label: dos\n2048,61440,6\n"));
    ASSERT_TRUE(MkfsFat(second, 2048, 61440, "-F 16 -s 4") && MarkPreferenceSector(second));
    secondStart = 2048;
  }
  if (c.what == Refusal::CrossLink) {
    ASSERT_TRUE(CrossLink(d.image, kRight));
  }
  const std::string before = Sha256(d.image), beforeSecond = Sha256(second);

  SetDiskEnvironment(d.dir, c.what == Refusal::TwoDisks ? d.image + ":" + second : d.image);
  {
    EngineSession engine;
    ASSERT_EQ(engine.Start(), 0u);
    PART_INFO* t = PartitionAt(parts.front().start);
    PART_INFO* s = nullptr;
    for (DISK_INFO* di = g_DiskList; di; di = di->Next)
      for (PART_INFO* r = di->FirstPi; r; r = r->Next)
        if (r->StartSect == secondStart && (r->Kind == PK_FAT || r->Kind == PK_FAT32) &&
            (c.what != Refusal::TwoDisks || di->DiskNumber == 1))
          s = r;
    if (c.what == Refusal::SamePartition) s = t;
    if (c.what == Refusal::LogicalTarget) {
      t = PartitionAt(secondStart);
      s = PartitionAt(parts.front().start);
    }
    ASSERT_TRUE(t && s);
    char name[32] = "MERGED";
    if (c.what == Refusal::LongName) std::strcpy(name, "NOT AN 8.3 NAME");
    u32 kind = FATMERGE_KIND_FAT16, spc = 4;
    if (c.what == Refusal::LayoutTooSmall) kind = FATMERGE_KIND_FAT32;   // 96 MiB of 2 KiB clusters
    if (c.what == Refusal::TooManyClusters) spc = 1;                     // past FAT16's count
    const ZKSTATUS rc = MergeFatPartitions(t, s, kind, spc, name);
    if (c.rc) {
      EXPECT_EQ(rc, c.rc);
    } else {
      EXPECT_NE(rc, 0u);
    }
    // The second's check finds the shared cluster (and the size it no longer matches).
    if (c.what == Refusal::CrossLink) {
      EXPECT_TRUE(rc == 501 || rc == 2003) << rc;
    }
    EXPECT_EQ(MergeFatPartitions(nullptr, s, kind, spc, name), 4u);
    EXPECT_EQ(MergeFatPartitions(t, s, 7, spc, name), 4u);
    EXPECT_EQ(MergeFatPartitions(t, s, kind, 3, name), 4u);
    EXPECT_EQ(MergeFatPartitions(t, s, kind, spc, nullptr), 4u);
  }
  EXPECT_EQ(Sha256(d.image), before);
  EXPECT_EQ(Sha256(second), beforeSecond);
}

const RefusalCase kRefusals[] = {
    {"two disks", Refusal::TwoDisks, 4},
    {"a partition between", Refusal::PartitionBetween, 4},
    {"the same partition twice", Refusal::SamePartition, 4},
    {"a name that is not 8.3", Refusal::LongName, 4},
    {"a FAT32 layout too small", Refusal::LayoutTooSmall, 0},
    {"more clusters than FAT16 holds", Refusal::TooManyClusters, 0},
    {"a cross-link in the second", Refusal::CrossLink, 0},
    {"a logical target with no room for the extended start below the primary", Refusal::LogicalTarget, 4},
};

INSTANTIATE_TEST_SUITE_P(Cases, FatMergeRefused, ::testing::ValuesIn(kRefusals),
                         [](const ::testing::TestParamInfo<RefusalCase>& info) {
                           std::string n;
                           for (const char* p = info.param.name; *p; ++p)
                             n += (std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_');
                           return n;
                         });

}  // namespace

namespace {

// The sectors the right volume's shift moves its areas by, worked out as the merge
// plans it (equal cluster sizes, so the left volume's own phase).
u32 PlannedShiftSectors(const std::string& image, u32 spc) {
  const std::string lb = ReadSectors(image, kLeft, 1), rb = ReadSectors(image, kRight, 1);
  auto firstData = [](const std::string& b) {
    return Le16At(b, 0x0E) + static_cast<u8>(b[0x10]) * Le16At(b, 0x16) + (Le16At(b, 0x11) * 32 + 511) / 512;
  };
  FAT_LAYOUT layout{};
  CalcFatLayout(1, 512, kRight + kRightSectors - kLeft, spc, firstData(lb), 2, Le16At(lb, 0x11), false, &layout);
  const u64 n = u64{kLeft} + layout.firstDataSector, d = u64{kRight} + firstData(rb);
  u32 shift = n < d ? static_cast<u32>((d - n) % spc) : static_cast<u32>((n - d) % spc);
  if (n < d && shift) shift = spc - shift;
  return shift ? shift + 64 : 0;
}

// A write fault where the shift's last chunk lands: the merge stops with the failing
// write's status; the next start completes the shift, and both volumes hold every
// file, the second's under \DYN_ROOT.
TEST(FatMergeFault, FailedShiftOfTheSecondIsCompletedAtTheNextStart) {
  Pair d;
  ASSERT_TRUE(d.Make("-F 16 -s 4 -a -R 3"));   // a data area off the merged grid
  const u32 s = PlannedShiftSectors(d.image, 4);
  ASSERT_NE(s, 0u) << "no shift in this layout";
  const auto targetTree = VolumeTree(d.dir, d.image, kLeft, "target");
  const auto secondTree = VolumeTree(d.dir, d.image, kRight, "second");
  // The shift copies from the top down; its first chunk lands just above the used
  // data (the new root chain among it, a cluster or two past the files), where
  // nothing before the shift writes.
  const std::string rb = ReadSectors(d.image, kRight, 1);
  const u32 reserved = Le16At(rb, 0x0E), spf = Le16At(rb, 0x16), spc = static_cast<u8>(rb[0x0D]);
  const u32 firstData = reserved + 2 * spf + (Le16At(rb, 0x11) * 32 + 511) / 512;
  const std::string fat = ReadSectors(d.image, kRight + reserved, spf);
  u32 last = 2;
  for (u32 c = 2; c * 2 + 1 < fat.size(); ++c)
    if (Le16At(fat, c * 2) != 0) last = c;
  const u32 usedEnd = kRight + firstData + (last - 1) * spc;
  const std::string fault = "write@0:" + std::to_string(usedEnd + 16) + "-" + std::to_string(usedEnd + 40);
  SetDiskEnvironment(d.dir, d.image, fault);
  {
    EngineSession engine;
    ASSERT_EQ(engine.Start(), 0u);
    char name[32] = "MERGED";
    const ZKSTATUS rc = MergeFatPartitions(PartitionAt(kLeft), PartitionAt(kRight), FATMERGE_KIND_FAT16, 4, name);
    EXPECT_NE(rc, 0u);
    EXPECT_NE(rc, 4u);
  }
  // The next start, without the fault.
  ASSERT_TRUE(d.Start());
  d.Stop();
  const std::vector<SfdiskPartition> table = SfdiskList(d.image);
  ASSERT_EQ(table.size(), 2u);
  EXPECT_EQ(table[0].type, 0x06u);
  // The completion types a FAT16 volume below 65,536 sectors 0x04.
  EXPECT_TRUE(table[1].type == 0x06u || table[1].type == 0x04u) << table[1].type;
  for (const auto& [start, sectors] : {std::pair<u32, u32>{kLeft, kLeftSectors}, {kRight, kRightSectors}}) {
    const RunResult fsck = FsckFat(d.image, start, sectors);
    for (const char* bad : {"corrupt", "Bad media", "out of range", "ross-link", "Unable", "Bad FAT"})
      EXPECT_EQ(fsck.output.find(bad), std::string::npos) << fsck.output;
    const std::string copy = d.dir.File("repaired.part");
    ASSERT_TRUE(CutPartition(d.image, start, sectors, copy));
    zktest::Run("fsck.fat -a " + Quote(copy));
    const RunResult after = zktest::Run("fsck.fat -n " + Quote(copy));
    EXPECT_EQ(after.status, 0) << fsck.output << after.output;
  }
  EXPECT_TRUE(VolumeTree(d.dir, d.image, kLeft, "target after") == targetTree);
  const auto second = VolumeTree(d.dir, d.image, kRight, "second after");
  ExpectTreeUnder(secondTree, second, "DYN_ROOT/");
  EXPECT_EQ(second.size(), secondTree.size());
}

}  // namespace

namespace {

// Free bytes of a FAT partition as mdir counts them.
u64 FreeBytes(const std::string& image, u32 start) {
  const RunResult r = RunOk("MTOOLS_SKIP_CHECK=1 mdir -i " + MtoolsImage(image, start) + " ::/");
  const size_t at = r.output.find(" bytes free");
  if (at == std::string::npos) return 0;
  size_t from = r.output.rfind('\n', at);
  std::string digits;
  for (size_t i = from == std::string::npos ? 0 : from + 1; i < at; ++i)
    if (std::isdigit(static_cast<unsigned char>(r.output[i]))) digits += r.output[i];
  return digits.empty() ? 0 : std::stoull(digits);
}

// A second volume with room for its root chain but none to clear the shift's tail:
// the merge fails after the root became a subdirectory, and the volume is left a
// sound one (FAT entry 0 the media mark again), its files under \DYN_ROOT.
TEST(FatMergeFault, FailureAfterTheRootBecameASubdirectoryLeavesASoundVolume) {
  Pair d;
  ASSERT_TRUE(d.Make("-F 16 -s 4 -a -R 3"));
  ASSERT_NE(PlannedShiftSectors(d.image, 4), 0u);
  const u64 free = FreeBytes(d.image, kRight);
  ASSERT_GT(free, 8u * 2048);
  const std::string host = d.dir.File("filler.bin");
  ASSERT_TRUE(WriteFile(host, Pattern(free - 3 * 2048, 77)) && McopyIn(d.image, kRight, host, "/FILLER.BIN"));
  const auto targetTree = VolumeTree(d.dir, d.image, kLeft, "target");
  const auto secondTree = VolumeTree(d.dir, d.image, kRight, "second");
  const std::string leftBefore = ReadSectors(d.image, kLeft, kLeftSectors);
  ASSERT_TRUE(d.Start());
  char name[32] = "MERGED";
  const ZKSTATUS rc = MergeFatPartitions(PartitionAt(kLeft), PartitionAt(kRight), FATMERGE_KIND_FAT16, 4, name);
  EXPECT_NE(rc, 0u);
  d.Stop();
  EXPECT_TRUE(ReadSectors(d.image, kLeft, kLeftSectors) == leftBefore);
  const std::string rb = ReadSectors(d.image, kRight, 1);
  const std::string fat = ReadSectors(d.image, kRight + Le16At(rb, 0x0E), 1);
  EXPECT_EQ(static_cast<u8>(fat[0]), 0xF8);
  EXPECT_EQ(static_cast<u8>(fat[1]), 0xFF);
  // fsck.fat finds at most the boot sector's label, whose root entry went with the
  // root (a subdirectory holds none).
  const RunResult fsck = FsckFat(d.image, kRight, kRightSectors);
  if (fsck.status != 0) {
    EXPECT_NE(fsck.output.find("there is no volume label in root directory"), std::string::npos) << fsck.output;
    for (const char* bad : {"corrupt", "Bad media", "out of range", "ross-link", "Unable", "lost", "Free cluster"})
      EXPECT_EQ(fsck.output.find(bad), std::string::npos) << fsck.output;
  }
  const auto second = VolumeTree(d.dir, d.image, kRight, "second after");
  ExpectTreeUnder(secondTree, second, "DYN_ROOT/");
  EXPECT_TRUE(VolumeTree(d.dir, d.image, kLeft, "target after") == targetTree);
  // The next start finds nothing to complete.
  const std::string image = Sha256(d.image);
  ASSERT_TRUE(d.Start());
  d.Stop();
  EXPECT_EQ(Sha256(d.image), image);
}

}  // namespace

namespace {

// The end of the used data of a FAT16 partition (absolute sector after its last used
// cluster), from FAT copy 1.
u32 UsedEnd(const std::string& image, u32 start) {
  const std::string b = ReadSectors(image, start, 1);
  const u32 reserved = Le16At(b, 0x0E), spf = Le16At(b, 0x16), spc = static_cast<u8>(b[0x0D]);
  const u32 firstData = reserved + 2 * spf + (Le16At(b, 0x11) * 32 + 511) / 512;
  const std::string fat = ReadSectors(image, start + reserved, spf);
  u32 last = 2;
  for (u32 c = 2; c * 2 + 1 < fat.size(); ++c)
    if (Le16At(fat, c * 2) != 0) last = c;
  return start + firstData + (last - 1) * spc;
}

// A FAT16 target that was to become FAT32 has its root chain put back when the
// second's shift fails: it stays a sound FAT16 volume with every file.
TEST(FatMergeFault, FailedShiftPutsBackTheTargetsRoot) {
  Disk d;
  constexpr u32 kR = 2048 + 65536, kRSectors = 81920;
  ASSERT_TRUE(d.Make({{2048, 65536, 0x06, "-F 16 -s 2"}, {kR, kRSectors, 0x06, "-F 16 -s 2 -a -R 3"}}, 160ull << 20));
  const auto targetTree = VolumeTree(d.dir, d.image, 2048, "target");
  const std::string boot = ReadSectors(d.image, 2048, 1);
  const u32 fatAt = 2048 + Le16At(boot, 0x0E), rootAt = fatAt + 2 * Le16At(boot, 0x16);
  const std::string rootBefore = ReadSectors(d.image, rootAt, 32);
  const u32 end = UsedEnd(d.image, kR);
  SetDiskEnvironment(d.dir, d.image, "write@0:" + std::to_string(end + 16) + "-" + std::to_string(end + 40));
  {
    EngineSession engine;
    ASSERT_EQ(engine.Start(), 0u);
    char name[32] = "MERGED";
    const ZKSTATUS rc = MergeFatPartitions(PartitionAt(2048), PartitionAt(kR), FATMERGE_KIND_FAT32, 2, name);
    EXPECT_NE(rc, 0u);
    EXPECT_NE(rc, 4u);
  }
  const std::string fat = ReadSectors(d.image, fatAt, 1);
  EXPECT_EQ(static_cast<u8>(fat[0]), 0xF8);
  const RunResult fsck = FsckFat(d.image, 2048, 65536);
  EXPECT_EQ(fsck.status, 0) << fsck.output;
  auto after = VolumeTree(d.dir, d.image, 2048, "target after");
  EXPECT_EQ(after.erase("./BOOTSECT.F16"), 1u);
  EXPECT_TRUE(after == targetTree);
  // The fixed root holds the old entries again (the boot-sector file's entry added).
  const std::string rootAfter = ReadSectors(d.image, rootAt, 32);
  EXPECT_EQ(rootAfter.find("DYN_ROOT"), std::string::npos);
  EXPECT_EQ(rootAfter.compare(0, 32, rootBefore, 0, 32), 0);
}

}  // namespace

namespace {

// A logical target after a primary: the disk takes only the first N writes. The
// least N that lets the merge through is found by halving; every cut among the
// writes before it that follow the new FAT (the table's edits, the boot sector, the
// type byte) is a failure; after the next start the table is one sfdisk accepts and
// the merged volume, written before, is whole.
TEST(FatMergeFault, CutsInTheTableEditsOfALogicalTargetAfterAPrimary) {
  Disk d;
  constexpr u32 kP = 2048, kL = 36864, kLSectors = 24576;
  ASSERT_TRUE(d.Make({{kP, 32768, 0x06, "-F 16 -s 4"}, {kL, kLSectors, 0x06, "-F 16 -s 4", true}}, 64ull << 20));
  const auto targetTree = VolumeTree(d.dir, d.image, kL, "target");
  const auto secondTree = VolumeTree(d.dir, d.image, kP, "second");
  const std::string original = d.dir.File("original.img");
  RunOk("cp --sparse=always " + Quote(d.image) + " " + Quote(original));
  auto merge = [&](u32 n) {
    RunOk("cp --sparse=always " + Quote(original) + " " + Quote(d.image));
    SetDiskEnvironment(d.dir, d.image, "writes@0:" + std::to_string(n));
    EngineSession engine;
    if (engine.Start() != 0) return ZKSTATUS(0xFFFF);
    char name[32] = "MERGED";
    return MergeFatPartitions(PartitionAt(kL), PartitionAt(kP), FATMERGE_KIND_FAT16, 4, name);
  };
  u32 lo = 0, hi = 20000;
  ASSERT_EQ(merge(hi), 0u);
  while (lo < hi) {
    const u32 mid = (lo + hi) / 2;
    if (merge(mid) == 0) hi = mid;
    else lo = mid + 1;
  }
  const u32 all = lo;
  const u32 length = kL + kLSectors - kP;
  // Every write under ZK_FULL_SWEEPS=1; by default a sample and the last 24 (the
  // table's edits after the new FAT).
  const bool full = zktest::FullSweeps();
  std::vector<u32> cuts;
  for (u32 i = 0; i < 8; ++i) cuts.push_back(u32(u64(all) * i / 8));
  for (u32 n = full ? 0 : (all > 24 ? all - 24 : 0); n < all; ++n) cuts.push_back(n);
  std::sort(cuts.begin(), cuts.end());
  cuts.erase(std::unique(cuts.begin(), cuts.end()), cuts.end());
  u32 cutsAfterFat = 0, old = 0, window = 0, windowFirst = 0, windowLast = 0;
  for (u32 n : cuts) {
    SCOPED_TRACE("writes@0:" + std::to_string(n));
    const ZKSTATUS rc = merge(n);
    EXPECT_NE(rc, 0u);
    // The next start, without the fault, finds what the cut left.
    EXPECT_TRUE(d.Start());
    d.Stop();
    const RunResult verify = zktest::Run("sfdisk --verify " + Quote(d.image));
    EXPECT_EQ(verify.status, 0) << verify.output;
    // Both volumes as they were (both entries, both checks clean, every file).
    const std::vector<SfdiskPartition> parts = SfdiskList(d.image);
    const auto data = std::count_if(parts.begin(), parts.end(),
                                    [](const SfdiskPartition& p) { return p.type != 0x05 && p.type != 0x0F; });
    if (data == 2 && FsckFat(d.image, kP, 32768).status == 0 &&
        FsckFat(d.image, kL, kLSectors).status == 0 && VolumeTree(d.dir, d.image, kL, "target") == targetTree &&
        VolumeTree(d.dir, d.image, kP, "second") == secondTree) {
      ++old;
      continue;
    }
    if (FsckFat(d.image, kP, length).status != 0) {   // the rebuild's window: the new FAT not yet written
      if (window == 0) windowFirst = n;
      windowLast = n;
      ++window;
      continue;
    }
    ++cutsAfterFat;
    const auto merged = VolumeTree(d.dir, d.image, kP, "merged");
    ExpectTreeUnder(targetTree, merged, "");
    ExpectTreeUnder(secondTree, merged, "MERGED/");
  }
  std::printf("cut sweep | FAT merge (logical into primary) | writes %u | cuts %zu | old %u | new %u | window %u "
              "(N %u..%u)\n",
              all, cuts.size(), old, cutsAfterFat, window, windowFirst, windowLast);
  EXPECT_GT(cutsAfterFat, 0u);
}

}  // namespace

namespace {

// A FAT16 target on the right that was to become FAT32: its shift fails, and after
// the next start it is a sound FAT16 volume with its fixed root and every file.
TEST(FatMergeFault, FailedShiftOfARightTargetLeavesItsFixedRoot) {
  Disk d;
  constexpr u32 kR = 2048 + 65536, kRSectors = 81920;
  ASSERT_TRUE(d.Make({{2048, 65536, 0x06, "-F 16 -s 2"}, {kR, kRSectors, 0x06, "-F 16 -s 2 -a -R 3"}}, 160ull << 20));
  const auto targetTree = VolumeTree(d.dir, d.image, kR, "target");
  const u32 end = UsedEnd(d.image, kR);
  SetDiskEnvironment(d.dir, d.image, "write@0:" + std::to_string(end + 16) + "-" + std::to_string(end + 40));
  {
    EngineSession engine;
    ASSERT_EQ(engine.Start(), 0u);
    char name[32] = "MERGED";
    const ZKSTATUS rc = MergeFatPartitions(PartitionAt(kR), PartitionAt(2048), FATMERGE_KIND_FAT32, 2, name);
    EXPECT_NE(rc, 0u);
    EXPECT_NE(rc, 4u);
  }
  ASSERT_TRUE(d.Start());
  d.Stop();
  const RunResult fsck = FsckFat(d.image, kR, kRSectors);
  EXPECT_EQ(fsck.status, 0) << fsck.output;
  auto after = VolumeTree(d.dir, d.image, kR, "target after");
  after.erase("./BOOTSECT.F16");
  EXPECT_TRUE(after == targetTree);
  EXPECT_EQ(after.count("./DYN_ROOT/ROOT.TXT"), 0u);
  const std::string boot = ReadSectors(d.image, kR, 1);
  const std::string fat = ReadSectors(d.image, kR + Le16At(boot, 0x0E), 1);
  EXPECT_EQ(static_cast<u8>(fat[0]), 0xF8);
}

}  // namespace
