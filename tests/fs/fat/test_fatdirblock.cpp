// The in-memory directory tree: trees made with mtools read into directory blocks
// match mdir and mattrib; hostile directories end in an error or the 8.3 name, never
// a crash, a hang or a write; edits of entries and start clusters.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "engine/core/CodePage.h"
#include "engine/core/Messages.h"
#include "fat_ImageIo.h"
#include "fs/fat/FatDirBlock.h"
#include "fs/fat/FatDirIo.h"
#include "fs/fat/FatGeometry.h"
#include "fs/fat/FatName.h"
#include "fs/fat/FatStartList.h"
#include "support/TestSupport.h"

using namespace zktest;

namespace {

// First sector of the partition in every test image. ImageSectorIo gets it once, so sector 0 in
// its calls is the boot sector, while the mtools and fsck helpers are given it on each call.
constexpr u32 kStart = 4096;

// A volume opened for one test. The steps behind ok run in order and stop at the first failure,
// since ReadFat needs the geometry that ParseBootSector took from sector 0. The FAT lives in
// memory from then on: a change made through vi reaches the image only when a test writes the FAT
// out itself.
struct Volume {
  Volume(const std::string& img, u32 sectors) : io(img, kStart, sectors) {
    u8 boot[512];
    ok = io.ok() && io.Read(0, boot, 1) == ZK_OK && vi.ParseBootSector(boot) == ZK_OK &&
         vi.fat->ReadFat(&io, vi.firstFatSector) == ZK_OK;
  }
  ImageSectorIo io;
  FAT_VOLUME_INFO vi;
  bool ok = false;
};

// What both listings record for one path. Directories get size 0 in ListTree and in MtoolsTree
// alike, so the comparison depends on the dir flag, the attributes and real file sizes.
struct Info {
  bool dir = false;
  u32 size = 0;
  std::string attrs;
  bool operator==(const Info& o) const { return dir == o.dir && size == o.size && attrs == o.attrs; }
};

// Encodes each 16-bit unit on its own up to the zero unit. For 0xE9 the two-byte branch gives 0xC0
// | 3 = 0xC3 and 0x80 | 0x29 = 0xA9, the bytes mtools prints for that letter.
std::string Utf8(const u16* w) {
  std::string out;
  for (; *w; ++w) {
    u32 c = *w;
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 63));
    } else {
      out += static_cast<char>(0xE0 | (c >> 12));
      out += static_cast<char>(0x80 | ((c >> 6) & 63));
      out += static_cast<char>(0x80 | (c & 63));
    }
  }
  return out;
}

// The letters must come in the order A, S, H, R, because MtoolsTree builds its string in that
// order and Info compares the strings as they are.
std::string AttrLetters(u8 a) {
  std::string s;
  if (a & 0x20) s += 'A';
  if (a & 0x04) s += 'S';
  if (a & 0x02) s += 'H';
  if (a & 0x01) s += 'R';
  return s;
}

// The blocks of one directory in order, from the store (0 = the root).
std::vector<u32> DirBlocks(FAT_VOLUME_INFO& vi, u32 cluster) {
  std::vector<u32> out;
  // A FAT12 or FAT16 root is a fixed run of sectors outside the cluster area, so it has no chain
  // to follow. A FAT32 root is an ordinary chain from rootCluster.
  if (cluster == 0 && vi.fatType != 3) {
    for (u32 i = 0; i < vi.RootDirSectors(); ++i) out.push_back(vi.FirstRootSect() + i);
    return out;
  }
  if (cluster == 0) cluster = vi.rootCluster;
  // The range check ends the walk at an end mark, a free entry or a start cluster beyond the
  // volume, which then yields no blocks. The count n stops a chain that loops, as no sound chain
  // is longer than clusterCount; until then a looped chain repeats its blocks in the result.
  for (u32 n = 0; cluster >= 2 && cluster <= vi.MaxCluster() && n < vi.clusterCount; ++n) {
    for (u32 i = 0; i < vi.sectorsPerCluster; ++i) out.push_back(vi.ClusterToSector(cluster) + i);
    cluster = vi.GetNextCluster(cluster);
  }
  return out;
}

// Lists the tree held by the store as mdir shows it: long name, else the 8.3 name
// with the NT lower-case bits; sizes and attributes.
void ListTree(FAT_DIR_BLOCKS& db, FAT_VOLUME_INFO& vi, u32 cluster, const std::string& path,
              std::map<std::string, Info>& out, int depth = 0) {
  ASSERT_LT(depth, 64);
  // The test's own walk skips directories it has listed (hostile loops).
  static thread_local std::set<u32> seen;
  // The set is static and outlives a call, so each top-level call has to empty it; otherwise a
  // second listing would find the root already seen and come back empty.
  if (depth == 0) seen.clear();
  // The root is entered as 0. A FAT32 entry that names rootCluster is therefore walked once more
  // under its own path, but the subdirectories found there are already in the set and are not
  // entered again.
  if (!seen.insert(cluster).second) return;
  LFN_ASSEMBLER lfn;
  for (u32 b : DirBlocks(vi, cluster)) {
    u8 buf[512];
    if (db.GetBlockData(b, buf, 512) != ZK_OK) return;
    for (u32 i = 0; i < 16; ++i) {
      const u8* e = buf + i * 32;
      // A zero first byte ends the whole directory, not just this block, so later blocks are not
      // looked at.
      if (e[0] == 0) return;
      if (e[0] == 0xE5) {
        // A deleted entry breaks a run of long-name pieces. Without the reset, pieces in front of
        // it could be joined to the next live entry.
        lfn.Reset();
        continue;
      }
      // This test must come before the one for 0x08 below, because 0x0F contains the volume label
      // bit and the pieces would be skipped as labels.
      if (e[11] == 0x0F) {
        lfn.FeedLongEntry(e);
        continue;
      }
      u16 wide[LFN_NAME_BUFFER];
      std::string name;
      // The long name is used only if the pieces gathered so far belong to this entry; otherwise
      // the 8.3 name stands in. The hostile cases rely on that fallback.
      if (lfn.TakeName(e, wide)) {
        name = Utf8(wide);
      } else {
        char d[16];
        MakeDisplayName(e, d);
        name = d;
      }
      if ((e[11] & 0x08) || name == "." || name == "..") continue;
      Info inf;
      inf.dir = (e[11] & 0x10) != 0;
      inf.size = inf.dir ? 0 : GetU32(e + 28);
      inf.attrs = AttrLetters(e[11]);
      std::string full = path + "/" + name;
      // Recorded before the descent, so a directory that loops or has a bad start cluster still
      // appears in the listing even when nothing below it can be walked.
      out[full] = inf;
      if (inf.dir) ListTree(db, vi, GetEntryStartCluster(e, vi.fatType), full, out, depth + 1);
    }
  }
}

// The same tree as mdir -/ -a (names, sizes, directories) and mattrib -/ (attributes).
std::map<std::string, Info> MtoolsTree(const std::string& img) {
  // Two passes over mtools output: mdir yields the paths, types and sizes, then mattrib adds
  // letters to paths already found. The image is only read, so it can be compared with a store
  // loaded from the same state.
  std::map<std::string, Info> out;
  const std::string m = MtoolsImage(img, kStart);
  RunResult dir = RunOk("mdir -/ -a -i " + m + " ::/");
  std::istringstream in(dir.output);
  std::string line, section;
  while (std::getline(in, line)) {
    if (line.rfind("Directory for ::", 0) == 0) {
      // The header "Directory for ::/Sub Dir" leaves "/Sub Dir" as the section. For the root the
      // remaining "/" is emptied, or its paths would begin with two slashes.
      section = line.substr(std::strlen("Directory for ::"));
      if (section == "/") section = "";
      continue;
    }
    // Group 1 is the padded short name, group 2 the size or <DIR>, group 3 the long name if the
    // row has one. Totals, free-space lines and headers lack the date and time and do not match.
    static const std::regex row(R"(^(.+?)\s+(<DIR>|\d+)\s+\d{4}-\d\d-\d\d\s+\d+:\d\d(?: (.*))?$)");
    std::smatch m;
    if (!std::regex_match(line, m, row)) continue;
    std::istringstream parts(m[1].str());
    std::string base, ext;
    parts >> base >> ext;
    if (base.empty() || base == "." || base == "..") continue;
    std::string lfn = m[3].str();
    while (!lfn.empty() && lfn.front() == ' ') lfn.erase(0, 1);
    while (!lfn.empty() && lfn.back() == ' ') lfn.pop_back();
    // Without a long name the two columns are joined again: "UPPER" and "TXT" give UPPER.TXT, and
    // a name with no extension gets no dot.
    std::string name = !lfn.empty() ? lfn : (ext.empty() ? base : base + "." + ext);
    Info inf;
    inf.dir = m[2].str() == "<DIR>";
    inf.size = inf.dir ? 0 : static_cast<u32>(std::stoul(m[2].str()));
    out[section + "/" + name] = inf;
  }
  RunResult attr = RunOk("mattrib -/ -i " + m + " ::/");
  std::istringstream ain(attr.output);
  while (std::getline(ain, line)) {
    size_t at = line.find("::/");
    if (at == std::string::npos) continue;
    // Skipping two characters drops "::" and keeps the slash, so the path has the same form as the
    // keys of out. Flags are searched only in the text before it, where letters of the name cannot
    // be mistaken for them.
    std::string path = line.substr(at + 2);
    std::string letters;
    for (char c : std::string("ASHR"))
      if (line.substr(0, at).find(c) != std::string::npos) letters += c;
    if (out.count(path)) out[path].attrs = letters;
  }
  return out;
}

class FatDirBlocks : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(LoadCodePages(GetResourceFileData(), GetResourceFileLength(), CP_KIND_WIN)); }
};

struct Layout {
  const char* args;
  u32 sectors;
};

// The tree that several tests count on: 4 files in the root, 40 in "Sub Dir" and 1 in "deeper",
// thus 45 files, 2 of them empty, and 3 directories. Any change here also changes the totals,
// sizes and short names those tests expect. A failed assertion leaves just this function, not the
// test that called it.
void FillTree(const TempDir& dir, const std::string& img) {
  std::string small = dir.File("small"), empty = dir.File("empty"), mid = dir.File("mid");
  ASSERT_TRUE(WriteFile(small, "hello\n"));
  ASSERT_TRUE(WriteFile(empty, ""));
  ASSERT_TRUE(WriteFile(mid, std::string(70000, 'm')));
  ASSERT_TRUE(McopyIn(img, kStart, small, "/Hello World.txt"));
  ASSERT_TRUE(McopyIn(img, kStart, empty, "/lower.txt"));
  ASSERT_TRUE(McopyIn(img, kStart, empty, "/UPPER.TXT"));
  ASSERT_TRUE(McopyIn(img, kStart, mid, "/MixedCase.Bin"));
  ASSERT_TRUE(MmdIn(img, kStart, "/Sub Dir"));
  ASSERT_TRUE(MmdIn(img, kStart, "/Sub Dir/deeper"));
  ASSERT_TRUE(MmdIn(img, kStart, "/emptydir"));
  ASSERT_TRUE(McopyIn(img, kStart, small, "/Sub Dir/deeper/A long long long long name with many pieces.text"));
  // Enough long names to spread one directory over several clusters.
  for (int i = 0; i < 40; ++i)
    ASSERT_TRUE(McopyIn(img, kStart, small, "/Sub Dir/file number " + std::to_string(i) + " of many.txt"));
  // Hidden and read-only go on one file, system without archive on another, so the attribute
  // comparison has to tell the letters apart.
  RunOk("mattrib -i " + MtoolsImage(img, kStart) + " +h +r ::/lower.txt");
  RunOk("mattrib -i " + MtoolsImage(img, kStart) + " +s -a ::/UPPER.TXT");
}

}  // namespace

TEST_F(FatDirBlocks, MtoolsTreesReadAsMdirShowsThem) {
  for (const Layout& l : {Layout{"-F 12 -s 4", 8000}, Layout{"-F 16 -s 1", 40000}, Layout{"-F 32 -s 1", 70000}}) {
    TempDir dir;
    std::string img = dir.File("disk.img");
    ASSERT_TRUE(MakeFatPartition(img, kStart, l.sectors, l.args));
    FillTree(dir, img);
    Volume v(img, l.sectors);
    ASSERT_TRUE(v.ok) << l.args;
    FAT_DIR_BLOCKS db(&v.vi, &v.io, v.vi.totalSectors);
    ASSERT_EQ(db.ReadDirectory(nullptr), ZK_OK) << l.args;
    EXPECT_EQ(db.entryForm, v.vi.fatType == 3 ? DIR_FORM_32 : DIR_FORM_16);
    std::map<std::string, Info> mine;
    ListTree(db, v.vi, 0, "", mine);
    std::map<std::string, Info> theirs = MtoolsTree(img);
    // Equal sizes together with a match for every mdir path make the two trees the same. The loop
    // alone would not notice an extra entry in the store's listing.
    EXPECT_EQ(mine.size(), theirs.size()) << l.args;
    for (const auto& [path, inf] : theirs) {
      auto it = mine.find(path);
      ASSERT_NE(it, mine.end()) << l.args << " missing " << path;
      EXPECT_TRUE(it->second == inf) << l.args << " " << path << " size " << it->second.size << "/" << inf.size
                                     << " attrs " << it->second.attrs << "/" << inf.attrs;
    }
    // Counts: 43 files + 3 subdirectories; dot entries of each subdirectory.
    EXPECT_EQ(db.totals[DIRCNT_SUBDIRS], 3u);
    EXPECT_EQ(db.totals[DIRCNT_DOTS], 6u);
    EXPECT_EQ(db.totals[DIRCNT_FILES], 45u);
    // The two empty files, lower.txt and UPPER.TXT, which have start cluster 0.
    EXPECT_EQ(db.filesWithoutClusters, 2u);
    // 40 numbered files, "Hello World.txt", "MixedCase.Bin" and the one in "deeper" make 43. It is
    // a lower bound because mtools may store lower.txt with a long name or with the lower-case
    // bits.
    EXPECT_GE(db.filesWithLfn, 43u);
    u32 sum = 0;
    for (u32 k = 0; k < DIRCNT_KINDS; ++k) sum += db.totals[k];
    // Each entry must be counted under exactly one kind; a missed or doubly counted one breaks the
    // sum.
    EXPECT_EQ(sum, db.totalEntries);
    // Every directory cluster is marked, and the start-cluster list finds each
    // subdirectory's own entry, its "." entry and its subdirectories' "..".
    ASSERT_NE(db.startList, nullptr);
    EXPECT_GE(db.startList->GetCount(), 40u);
    u8* e = db.FindFirstEntryByCluster(0);
    // Cluster 0 means "no cluster" for empty files and "the root" in a "..", so such entries must
    // not be found through the start-cluster list.
    EXPECT_EQ(e, nullptr);
    u32 dirs = 0;
    for (u8* d = db.FirstDirEntry(); d; d = db.NextDirEntry(false)) ++dirs;
    EXPECT_EQ(dirs, 7u);  // three own entries, three ".", the ".." of deeper (".." of the root is 0)
    EXPECT_EQ(v.io.writes(), 0u);
    ASSERT_EQ(db.WriteDirectory(false, false), ZK_OK);
    // Nothing was edited since the read, so writing the directory back must not touch the disk.
    EXPECT_EQ(v.io.writes(), 0u);
  }
}

namespace {

// Finds an entry by its 11-byte name in a directory on disk (0 = root); its sector
// and index, false when absent.
bool FindOnDisk(Volume& v, u32 cluster, const char* name11, u32* sector, u32* index) {
  // Reads the sectors from the image, not from a store, but follows the chain in v's in-memory
  // FAT. The name is compared as the raw, space-padded 11 bytes, and the search does not stop at a
  // zero entry.
  for (u32 b : DirBlocks(v.vi, cluster)) {
    u8 buf[512];
    if (v.io.Read(b, buf, 1) != ZK_OK) return false;
    for (u32 i = 0; i < 16; ++i)
      if (std::memcmp(buf + i * 32, name11, 11) == 0) {
        *sector = b;
        *index = i;
        return true;
      }
  }
  return false;
}

u32 StartOf(Volume& v, u32 cluster, const char* name11) {
  u32 s = 0, i = 0;
  // 0 stands for an absent name and also for a file without clusters. Callers must check it before
  // passing it on as a directory, since 0 as a directory means the root.
  if (!FindOnDisk(v, cluster, name11, &s, &i)) return 0;
  u8 buf[512];
  EXPECT_EQ(v.io.Read(s, buf, 1), ZK_OK);
  return GetEntryStartCluster(buf + i * 32, v.vi.fatType);
}

// Reads the sector, replaces one 32-byte slot and writes it back, leaving the other 15 as they
// were. The index must be 0 to 15 and entry must hold 32 bytes. A store that has already loaded
// the sector does not see the change.
void PatchEntry(Volume& v, u32 sector, u32 index, const std::vector<u8>& entry) {
  u8 buf[512];
  ASSERT_EQ(v.io.Read(sector, buf, 1), ZK_OK);
  std::memcpy(buf + index * 32, entry.data(), 32);
  ASSERT_EQ(v.io.Write(sector, buf, 1), ZK_OK);
}

// Builds a short entry whose size and times stay zero. The name must supply at least 11
// characters, as that many bytes are copied without a length check.
std::vector<u8> Entry(const char* name11, u8 attr, u32 cluster, u8 fatType) {
  std::vector<u8> e(32, 0);
  std::memcpy(e.data(), name11, 11);
  e[11] = attr;
  SetEntryStartCluster(e.data(), cluster, fatType);
  return e;
}

// One way to damage the tree FillTree makes. The damage function runs before the store reads
// anything, and returns "?" when the entry it wants to damage is not there, so a setup that failed
// is not taken for a pass.
struct Hostile {
  const char* what;
  const char* args;
  u32 sectors;
  // Damages the image (on disk) or the volume's FAT (in memory); returns the path
  // the listing must show, or "" for none.
  std::string (*damage)(Volume& v);
  const char* mustNotShow;
};

}  // namespace

TEST_F(FatDirBlocks, HostileDirectoriesEndInTheShortNameOrAnError) {
  const Hostile cases[] = {
      {"stale long name with a wrong checksum", "-F 16 -s 1", 40000,
       [](Volume& v) -> std::string {
         u32 s = 0, i = 0;
         if (!FindOnDisk(v, 0, "HELLOW~1TXT", &s, &i)) return "?";
         u8 buf[512];
         EXPECT_EQ(v.io.Read(s, buf, 1), ZK_OK);
         // Replaces only the 8.3 name. The long-name pieces before it keep the checksum of
         // HELLOW~1TXT and must no longer be joined to this entry.
         std::memcpy(buf + i * 32, "STALE   TXT", 11);
         EXPECT_EQ(v.io.Write(s, buf, 1), ZK_OK);
         return "/STALE.TXT";
       },
       "/Hello World.txt"},
      {"40 long-name pieces in a row", "-F 16 -s 1", 40000,
       [](Volume& v) -> std::string {
         std::vector<u8> s = Entry("VICTIM  TXT", 0x20, 0, 2);
         // The checksum is right on purpose, so it cannot be the reason for refusing the pieces.
         // What remains is their number: 40 pieces of 13 characters are 520, where a long name has
         // at most 255.
         const u8 sum = LfnChecksum(s.data());
         const u32 root = v.vi.FirstRootSect() + 10;   // free root sectors
         for (u32 k = 1; k <= 40; ++k) {
           std::vector<u8> e(32, 0);
           e[0] = static_cast<u8>(k | (k == 40 ? 0x40 : 0));
           e[11] = 0x0F;
           e[13] = sum;
           for (int p : {1, 3, 5, 7, 9, 14, 16, 18, 20, 22, 24, 28, 30}) e[p] = 'q';
           // Pieces stand on disk in descending order: number 40, marked as last with 0x40, goes
           // to slot 0 and number 1 to slot 39. The short entry follows in slot 40, which is
           // sector root + 2, index 8.
           u32 slot = 40 - k;
           PatchEntry(v, root + slot / 16, slot % 16, e);
         }
         PatchEntry(v, root + 40 / 16, 40 % 16, s);
         // Everything before it in the root is in use, so the entry is reachable.
         u8 buf[512];
         for (u32 b = v.vi.FirstRootSect(); b < root; ++b) {
           EXPECT_EQ(v.io.Read(b, buf, 1), ZK_OK);
           for (u32 i = 0; i < 16; ++i)
             if (buf[i * 32] == 0) {
               // A zero byte would end the root before the planted entries, so each unused slot up
               // to there becomes a deleted one.
               buf[i * 32] = 0xE5;
               buf[i * 32 + 11] = 0x20;
             }
           EXPECT_EQ(v.io.Write(b, buf, 1), ZK_OK);
         }
         return "/VICTIM.TXT";
       },
       nullptr},
      {"subdirectory pointing at its parent (FAT16)", "-F 16 -s 1", 40000,
       [](Volume& v) -> std::string {
         u32 a = StartOf(v, 0, "SUBDIR~1   ");
         u32 d = StartOf(v, a, "DEEPER     ");
         u32 s = 0, i = 0;
         if (!a || !d || !FindOnDisk(v, d, "ALONGL~1TEX", &s, &i)) return "?";
         // "deeper" holds ".", "..", four pieces for the 48-character name and its short entry in
         // slot 6, so the loop entry lands in the free slot 7 of the same sector.
         PatchEntry(v, s, i + 1, Entry("LOOP       ", 0x10, a, v.vi.fatType));
         return "/Sub Dir/deeper/LOOP";
       },
       nullptr},
      {"subdirectory pointing at the root (FAT32)", "-F 32 -s 1", 70000,
       [](Volume& v) -> std::string {
         u32 a = StartOf(v, 0, "SUBDIR~1   ");
         u32 s = 0, i = 0;
         if (!a || !FindOnDisk(v, a, "DEEPER     ", &s, &i)) return "?";
         // The slot after DEEPER belongs to the long name of a file copied later, and the patch
         // overwrites it. That file may then show under its short name, which this case does not
         // look at.
         PatchEntry(v, s, i + 1, Entry("ROOTLOOP   ", 0x10, v.vi.rootCluster, v.vi.fatType));
         return "/Sub Dir/ROOTLOOP";
       },
       nullptr},
      {"cyclic directory chain", "-F 16 -s 1", 40000,
       [](Volume& v) -> std::string {
         u32 a = StartOf(v, 0, "SUBDIR~1   ");
         u32 last = a;
         // End marks are compared in their 28-bit form even on this FAT16 volume, because that is
         // how the in-memory FAT returns them. The 40 names of three slots each spread the
         // directory over eight one-sector clusters, so a last cluster equal to the first means
         // the setup failed.
         for (u32 n = 0; n < 100 && v.vi.GetNextCluster(last) < 0x0FFFFFF7; ++n) last = v.vi.GetNextCluster(last);
         if (last == a) return "?";
         // Closes the loop in memory only. The store follows chains through the same vi, so the
         // image need not change.
         v.vi.SetNextCluster(last, a);
         return "/Sub Dir/deeper";
       },
       nullptr},
      {"directory chain looping on itself (FAT32)", "-F 32 -s 1", 70000,
       [](Volume& v) -> std::string {
         u32 a = StartOf(v, 0, "EMPTYDIR   ");
         v.vi.SetNextCluster(a, a);
         return "/emptydir";
       },
       nullptr},
      {"start cluster beyond the volume", "-F 16 -s 1", 40000,
       [](Volume& v) -> std::string {
         u32 s = 0, i = 0;
         if (!FindOnDisk(v, 0, "EMPTYDIR   ", &s, &i)) return "?";
         u8 buf[512];
         EXPECT_EQ(v.io.Read(s, buf, 1), ZK_OK);
         // 0xFFF0 is cluster 65,520, more than a volume of 40,000 sectors can have. The low half
         // of the start cluster is at offset 26.
         PutU16(buf + i * 32 + 26, 0xFFF0);
         EXPECT_EQ(v.io.Write(s, buf, 1), ZK_OK);
         return "/emptydir";
       },
       nullptr},
      {"subdirectory naming a file's data", "-F 16 -s 1", 40000,
       [](Volume& v) -> std::string {
         u32 f = StartOf(v, 0, "MIXEDC~1BIN");
         u32 s = 0, i = 0;
         if (!f || !FindOnDisk(v, 0, "EMPTYDIR   ", &s, &i)) return "?";
         u8 buf[512];
         EXPECT_EQ(v.io.Read(s, buf, 1), ZK_OK);
         // The directory now starts in a file full of 'm' (0x6D). Read as an attribute byte that
         // has the label bit 0x08 set and the directory bit 0x10 clear, so ListTree skips the
         // false entries and descends into none of them.
         PutU16(buf + i * 32 + 26, static_cast<u16>(f));
         EXPECT_EQ(v.io.Write(s, buf, 1), ZK_OK);
         return "/emptydir";
       },
       nullptr},
  };
  for (const Hostile& h : cases) {
    TempDir dir;
    std::string img = dir.File("disk.img");
    ASSERT_TRUE(MakeFatPartition(img, kStart, h.sectors, h.args));
    FillTree(dir, img);
    Volume v(img, h.sectors);
    ASSERT_TRUE(v.ok) << h.what;
    const std::string shown = h.damage(v);
    ASSERT_NE(shown, "?") << h.what;
    // Taken after the damage, which may itself have written sectors; from here on reading must add
    // none.
    const u64 writesBefore = v.io.writes();
    FAT_DIR_BLOCKS db(&v.vi, &v.io, v.vi.totalSectors);
    EXPECT_EQ(db.ReadDirectory(nullptr), ZK_OK) << h.what;
    EXPECT_EQ(v.io.writes(), writesBefore) << h.what;
    // No block beyond the volume, none read twice.
    EXPECT_LT(db.LastBlockNumber(), v.vi.totalSectors) << h.what;
    // Even if the 137 sectors of MixedCase.Bin are read as a directory, the total stays below 200.
    // A chain followed round and round would not.
    EXPECT_LE(db.GetBlockCount(), 200u) << h.what;
    std::map<std::string, Info> mine;
    ListTree(db, v.vi, 0, "", mine);
    EXPECT_TRUE(mine.count(shown)) << h.what << ": " << shown;
    if (h.mustNotShow) { EXPECT_FALSE(mine.count(h.mustNotShow)) << h.what; }
    EXPECT_TRUE(mine.count("/UPPER.TXT")) << h.what;
    EXPECT_TRUE(db.startList->TestList()) << h.what;
  }
}

TEST_F(FatDirBlocks, FixedRootEndsAtTheFirstEntryAfterAFreeOne) {
  struct Case {
    u32 offending;
    u32 blocks;
  };
  // Slots 0 to 4 are used and slot 5 is free. A late entry in slot 20 is sector 1, index 4, and
  // two blocks are held; in slot 16 it is the very first of sector 1, and that block is not held.
  // In both cases the late entry is left out of the five used ones.
  for (const Case& c : {Case{20, 2}, Case{16, 1}}) {
    TempDir dir;
    std::string img = dir.File("disk.img");
    ASSERT_TRUE(MakeFatPartition(img, kStart, 40000, "-F 16 -s 1"));
    Volume v(img, 40000);
    ASSERT_TRUE(v.ok);
    const u32 root = v.vi.FirstRootSect();
    for (u32 i = 0; i < 5; ++i) {
      char n[12];
      std::snprintf(n, sizeof n, "FILE%u   TXT", i);
      PatchEntry(v, root, i, Entry(n, 0x20, 0, 2));
    }
    PatchEntry(v, root + c.offending / 16, c.offending % 16, Entry("LATE    TXT", 0x20, 0, 2));
    FAT_DIR_BLOCKS db(&v.vi, &v.io, v.vi.totalSectors);
    ASSERT_EQ(db.ReadDirectory(nullptr), ZK_OK);
    EXPECT_EQ(db.GetBlockCount(), c.blocks) << c.offending;
    EXPECT_EQ(db.CountRootUsedEntries(), 5u);
    EXPECT_TRUE(db.loaded);
  }
}

TEST_F(FatDirBlocks, MovingADirectoryClusterRewritesEveryEntryNamingIt) {
  for (const Layout& l : {Layout{"-F 16 -s 4", 40000}, Layout{"-F 32 -s 1", 70000}}) {
    TempDir dir;
    std::string img = dir.File("disk.img");
    ASSERT_TRUE(MakeFatPartition(img, kStart, l.sectors, l.args));
    for (const char* d : {"/P", "/P/a", "/P/b", "/P/c"}) ASSERT_TRUE(MmdIn(img, kStart, d));
    Volume v(img, l.sectors);
    ASSERT_TRUE(v.ok);
    FAT_DIR_BLOCKS db(&v.vi, &v.io, v.vi.totalSectors);
    ASSERT_EQ(db.ReadDirectory(nullptr), ZK_OK);
    const u32 p = StartOf(v, 0, "P          ");
    ASSERT_GE(p, 2u);
    ASSERT_TRUE(db.IsDirCluster(p));
    const u32 n = v.vi.FindFreeCluster(p + 50);
    ASSERT_GE(n, 2u);
    // Room for an old and new value per share plus the closing zero. The filler is not zero, so
    // the end found by the loop below must have been written by the call.
    std::vector<u32> out(2 * db.GetMaxClusterShares() + 1, 0xDEAD);
    ASSERT_GE(db.GetMaxClusterShares(), 5u);
    ASSERT_EQ(db.MoveDirCluster(p, n, false, true, false, out.data()), ZK_OK);
    u32 pairs = 0;
    while (out[pairs * 2] != 0) ++pairs;
    // Five entries name the cluster of /P: its own entry in the root, its "." entry, and the ".."
    // of a, b and c. Missing one would leave a directory pointing at the old cluster.
    EXPECT_EQ(pairs, 5u) << l.args;
    EXPECT_TRUE(db.IsDirCluster(n));
    EXPECT_FALSE(db.IsDirCluster(p));
    u32 found = 0;
    for (u8* e = db.FindFirstEntryByCluster(n); e; e = db.FindNextEntryByCluster(n, false)) {
      EXPECT_EQ(db.EntryStartCluster(e), n);
      ++found;
    }
    EXPECT_EQ(found, 5u);
    EXPECT_EQ(db.FindFirstEntryByCluster(p), nullptr);
    // Carry the move to the disk: data blocks, then the FAT.
    ASSERT_EQ(db.WriteDirectory(false, false), ZK_OK);
    // /P has a single cluster, so the new one gets an end mark and the old one becomes free. Every
    // FAT copy is then written, as fsck.fat would report copies that differ.
    v.vi.SetNextCluster(n, 0x0FFFFFFF);
    v.vi.SetNextCluster(p, 0);
    for (u32 i = 0; i < v.vi.fatCount; ++i)
      ASSERT_EQ(v.vi.fat->WriteEntireFat(&v.io, v.vi.fatType, v.vi.firstFatSector + i * v.vi.sectorsPerFat,
                                         v.vi.sectorsPerFat),
                ZK_OK);
    FsckFatCounts fsck;
    ASSERT_TRUE(FsckFatCountsOf(img, kStart, l.sectors, fsck));
    EXPECT_EQ(fsck.status, 0) << l.args << fsck.output;
    RunResult md = RunOk("mdir -/ -b -i " + MtoolsImage(img, kStart) + " ::/");
    for (const char* d : {"::/P/a/", "::/P/b/", "::/P/c/"}) EXPECT_NE(md.output.find(d), std::string::npos) << md.output;

    // No entry uses the old cluster any more.
    EXPECT_EQ(db.UpdateStartingCluster(p, n, true, false, nullptr), 4003u);
    // With the third argument true an update that finds no entry is an error (4003); with false it
    // is accepted.
    EXPECT_EQ(db.UpdateStartingCluster(p, n, false, false, nullptr), ZK_OK);
    // A FAT32 root has no entry that names it. Moving its cluster succeeds all the same and must
    // update rootCluster and rootFirstBlock together, or the store would look for the root at its
    // old place.
    if (v.vi.fatType == 3) {
      const u32 root = v.vi.rootCluster;
      const u32 to = v.vi.FindFreeCluster(n + 10);
      ASSERT_EQ(db.UpdateStartingCluster(root, to, true, false, nullptr), ZK_OK);
      EXPECT_EQ(v.vi.rootCluster, to);
      EXPECT_EQ(db.rootFirstBlock, v.vi.ClusterToSector(to));
    }
  }
}

TEST_F(FatDirBlocks, EntryEditsInMemory) {
  TempDir dir;
  std::string img = dir.File("disk.img");
  ASSERT_TRUE(MakeFatPartition(img, kStart, 40000, "-F 16 -s 1"));
  ASSERT_TRUE(MmdIn(img, kStart, "/D"));
  Volume v(img, 40000);
  ASSERT_TRUE(v.ok);
  FAT_DIR_BLOCKS db(&v.vi, &v.io, v.vi.totalSectors);
  ASSERT_EQ(db.ReadDirectory(nullptr), ZK_OK);
  const u32 d = StartOf(v, 0, "D          ");
  const u32 dBlock = v.vi.ClusterToSector(d);

  // CreateDirEntry: the high half only for FAT32.
  u8* e = nullptr;
  // 0x12345 is split into 0x2345 at offset 26 and 1 at offset 20. The entry is allocated for the
  // caller, who frees it with delete[].
  ASSERT_EQ(FAT_DIR_BLOCKS::CreateDirEntry(&e, "NEW     TXT", 0x20, 0x12345, 77, 15), ZK_OK);
  EXPECT_EQ(GetU16(e + 26), 0x2345);
  EXPECT_EQ(GetU16(e + 20), 0x1);
  EXPECT_EQ(GetU32(e + 28), 77u);
  delete[] e;
  ASSERT_EQ(FAT_DIR_BLOCKS::CreateDirEntry(&e, "NEW     TXT", 0x20, 0x12345, 77, 1), ZK_OK);
  EXPECT_EQ(GetU16(e + 20), 0);
  delete[] e;
  // Three refusals with status 4: a name that is not 11 characters long, an unknown last argument,
  // and no place for the result.
  EXPECT_EQ(FAT_DIR_BLOCKS::CreateDirEntry(&e, "SHORT", 0x20, 2, 0, 1), 4u);
  EXPECT_EQ(FAT_DIR_BLOCKS::CreateDirEntry(&e, "NEW     TXT", 0x20, 2, 0, 7), 4u);
  EXPECT_EQ(FAT_DIR_BLOCKS::CreateDirEntry(nullptr, "NEW     TXT", 0x20, 2, 0, 1), 4u);
  ASSERT_EQ(FAT_DIR_BLOCKS::CreateDirEntry(&e, "NEW     TXT", 0x20, 0, 0, 1), ZK_OK);

  // AddEntry: a free slot first, then deleted ones, a full block takes none.
  const u32 filesBefore = db.totals[DIRCNT_FILES];
  ASSERT_TRUE(db.AddEntry(dBlock, e));
  EXPECT_EQ(db.totals[DIRCNT_FILES], filesBefore + 1);
  u8 buf[512];
  ASSERT_EQ(db.GetBlockData(dBlock, buf, 512), ZK_OK);
  // Slots 0 and 1 of a subdirectory are "." and "..", so the first free one is 2.
  EXPECT_EQ(std::memcmp(buf + 2 * 32, "NEW     TXT", 11), 0);
  for (u32 i = 3; i < 16; ++i) {
    std::vector<u8> f = Entry("DEL     TXT", 0x20, 0, 2);
    // Slot 9 is stored as already deleted, yet the entry for i = 10 must still go to slot 10. Had
    // it reused slot 9, the check for NEW in that slot below would fail.
    f[0] = static_cast<u8>(i == 9 ? 0xE5 : 'F' + i);
    ASSERT_TRUE(db.AddEntry(dBlock, f.data()));
  }
  ASSERT_TRUE(db.AddEntry(dBlock, e));   // reuses the deleted slot 9
  ASSERT_EQ(db.GetBlockData(dBlock, buf, 512), ZK_OK);
  EXPECT_EQ(std::memcmp(buf + 9 * 32, "NEW     TXT", 11), 0);
  EXPECT_FALSE(db.AddEntry(dBlock, e));
  EXPECT_FALSE(db.AddEntry(0, e));
  EXPECT_EQ(db.CountUsedEntries(dBlock), 16u);
  // The directory has one cluster: AddDirectoryEntry goes on to the next block of
  // it and then gives up, never extending it.
  u32 placed = 0;
  while (db.AddDirectoryEntry(dBlock, e) == ZK_OK) ++placed;
  EXPECT_EQ(placed, 0u);
  EXPECT_EQ(db.AddDirectoryEntry(dBlock, e), 2009u);
  // An empty block added and filled.
  const u32 spare = v.vi.ClusterToSector(v.vi.FindFreeCluster(d + 20));
  ASSERT_EQ(db.AddEmptyBlock(spare), ZK_OK);
  EXPECT_TRUE(db.IsBlockEmpty(spare));
  ASSERT_TRUE(db.AddEntry(spare, e));
  EXPECT_FALSE(db.IsBlockEmpty(spare));
  delete[] e;

  // Form 4 without wide clusters: a new cluster of 0x10000 keeps only its low half.
  u8* de = db.FindFirstEntryByCluster(d);
  ASSERT_NE(de, nullptr);
  ASSERT_EQ(db.UpdateStartingCluster(d, 0x10000, true, false, nullptr), ZK_OK);
  EXPECT_EQ(GetU16(de + 26), 0);
  EXPECT_EQ(GetU16(de + 20), 0);   // the EA handle place is not written

  // SetDirectoryType (5) clears handles of ordinary entries, not of long-name ones.
  ASSERT_EQ(db.GetBlockData(dBlock, buf, 512), ZK_OK);
  u32 b = 0, idx = 0;
  (void)b;
  (void)idx;
  BLOCK_DESCRIPTOR* desc = nullptr;
  ASSERT_EQ(db.FindBlock(dBlock, &desc), ZK_OK);
  // Points into the store's own block, so these edits change the loaded directory directly and
  // bypass its counters and its start-cluster list.
  u8* raw = static_cast<u8*>(desc->data);
  PutU16(raw + 3 * 32 + 20, 0x4242);
  raw[4 * 32 + 11] = 0x0F;
  PutU16(raw + 4 * 32 + 20, 0x4343);
  db.SetDirectoryType(DIR_FORM_32);
  // On FAT32 offset 20 is the high half of the start cluster. A handle of 0x4242 left there would
  // turn cluster 5 into 0x42420005. In a long-name entry the same bytes are characters and must
  // stay.
  EXPECT_EQ(GetU16(raw + 3 * 32 + 20), 0);
  EXPECT_EQ(GetU16(raw + 4 * 32 + 20), 0x4343);
  EXPECT_EQ(db.entryForm, DIR_FORM_32);

  FAT_DIR_BLOCK_CHECK rec;
  EXPECT_EQ(db.CheckBlock(dBlock, &rec), ZK_OK);
  // entryForm was set to DIR_FORM_32 just above, so the form reported here is not simply a copy of
  // it.
  EXPECT_EQ(rec.form, DIR_FORM_16);
  EXPECT_EQ(db.CheckBlock(7, &rec), 4000u);
  // Deleting a block takes its counts out of the totals.
  const u32 total = db.totalEntries;
  ASSERT_EQ(db.DeleteBlock(spare), ZK_OK);
  // The total counts slots, not used entries: the spare block holds one file, but all 16 of its
  // slots leave the count.
  EXPECT_EQ(db.totalEntries, total - 16);
  EXPECT_TRUE(db.startList->TestList());
}

TEST_F(FatDirBlocks, BuiltLongNamesAndE5NamesPassFsckAndMtools) {
  TempDir dir;
  std::string img = dir.File("disk.img");
  ASSERT_TRUE(MakeFatPartition(img, kStart, 40000, "-F 16 -s 1"));
  Volume v(img, 40000);
  ASSERT_TRUE(v.ok);
  struct Name {
    std::u16string lfn;
    const char* sfn;
  };
  // The lengths test the edges of the 13-character piece. "abcdefghijklm" fills one piece exactly
  // and leaves no room for a closing zero; 255 characters need 20 pieces, 19 full ones and one
  // with 8.
  const Name names[] = {{u"readme.txt", "README.TXT"},
                        {u"My Document.text", "MYDOCU~1.TEX"},
                        {u"abcdefghijklm", "ABCDEF~1"},
                        {std::u16string(255, u'w'), "WWWWWW~1"},
                        {u"caf\u00e9 \u00fcber.txt", "CAFBER~1.TXT"}};
  const u32 root = v.vi.FirstRootSect();
  u32 slot = 0;
  auto put = [&](const u8* e) {
    PatchEntry(v, root + slot / 16, slot % 16, std::vector<u8>(e, e + 32));
    ++slot;
  };
  for (const Name& n : names) {
    u8* entries = nullptr;
    u32 count = 0;
    // The short name goes in as well because each piece carries its checksum. MakeDirEntryName
    // below must produce the same 11 bytes, or fsck.fat reports a wrong checksum. The pieces are
    // written in the order returned, directly before the short entry.
    ASSERT_EQ(BuildLfnEntries(reinterpret_cast<const u16*>(n.lfn.c_str()), n.sfn, &entries, &count), ZK_OK);
    for (u32 i = 0; i < count; ++i) put(entries + i * 32);
    delete[] entries;
    std::vector<u8> s(32, 0);
    MakeDirEntryName(n.sfn, s.data(), 0);
    s[11] = 0x20;
    put(s.data());
  }
  // A short name that begins with 0xE5 in CP850 is stored as 0x05.
  std::vector<u8> e5(32, 0);
  MakeDirEntryName("\xE5XTRA.TXT", e5.data(), 0);
  e5[11] = 0x20;
  // A stored 0xE5 would mark the entry as deleted. The checks at the end see the other side of the
  // same rule: six files and no deleted entry.
  ASSERT_EQ(e5[0], 0x05);
  put(e5.data());

  FsckFatCounts fsck;
  ASSERT_TRUE(FsckFatCountsOf(img, kStart, 40000, fsck));
  EXPECT_EQ(fsck.status, 0) << fsck.output;
  EXPECT_EQ(fsck.output.find("Wrong checksum"), std::string::npos) << fsck.output;
  EXPECT_EQ(fsck.output.find("Bad short file name"), std::string::npos) << fsck.output;
  std::map<std::string, Info> theirs = MtoolsTree(img);
  EXPECT_EQ(theirs.size(), 6u);
  for (const char* p : {"/readme.txt", "/My Document.text", "/abcdefghijklm", "/caf\xc3\xa9 \xc3\xbc" "ber.txt"})
    EXPECT_TRUE(theirs.count(p)) << p;
  EXPECT_TRUE(theirs.count("/" + std::string(255, 'w')));
  // Read back through the store: the same names, the 0x05 name as a file.
  FAT_DIR_BLOCKS db(&v.vi, &v.io, v.vi.totalSectors);
  ASSERT_EQ(db.ReadDirectory(nullptr), ZK_OK);
  std::map<std::string, Info> mine;
  ListTree(db, v.vi, 0, "", mine);
  EXPECT_EQ(mine.size(), 6u);
  // Paths that do not begin with an ASCII character are left out, because mtools prints the 0xE5
  // name in UTF-8 while the store's listing has the raw byte. That name is checked on its own
  // below.
  for (const auto& [path, inf] : theirs)
    if (path.size() > 1 && static_cast<u8>(path[1]) < 0x80) { EXPECT_TRUE(mine.count(path)) << path; }
  EXPECT_TRUE(mine.count("/\xE5XTRA.TXT"));
  EXPECT_EQ(db.totals[DIRCNT_FILES], 6u);
  EXPECT_EQ(db.totals[DIRCNT_DELETED], 0u);
}

TEST_F(FatDirBlocks, ClusterSizeChangeAndRootConversion) {
  {
    TempDir dir;
    std::string img = dir.File("disk.img");
    ASSERT_TRUE(MakeFatPartition(img, kStart, 40000, "-F 16 -s 1"));
    ASSERT_TRUE(MmdIn(img, kStart, "/D"));
    Volume v(img, 40000);
    ASSERT_TRUE(v.ok);
    FAT_DIR_BLOCKS db(&v.vi, &v.io, v.vi.totalSectors);
    ASSERT_EQ(db.ReadDirectory(nullptr), ZK_OK);
    const u32 dBlock = v.vi.ClusterToSector(StartOf(v, 0, "D          "));
    const u32 before = db.GetBlockCount();
    // With 4 sectors per cluster the directory's single block needs three more behind it. They
    // must exist and be empty, or whatever lay in those sectors would be read as entries. Going
    // back to 1 removes them again.
    db.ChangeClusterSize(4);
    EXPECT_EQ(db.sectorsPerCluster, 4u);
    BLOCK_DESCRIPTOR* d = nullptr;
    for (u32 j = 1; j < 4; ++j) {
      ASSERT_EQ(db.FindBlock(dBlock + j, &d), ZK_OK) << j;
      EXPECT_TRUE(db.IsBlockEmpty(dBlock + j));
    }
    EXPECT_GT(db.GetBlockCount(), before);
    db.ChangeClusterSize(1);
    for (u32 j = 1; j < 4; ++j) EXPECT_NE(db.FindBlock(dBlock + j, &d), ZK_OK) << j;
    EXPECT_EQ(db.FindBlock(dBlock, &d), ZK_OK);
  }
  {
    TempDir dir;
    std::string img = dir.File("disk.img");
    ASSERT_TRUE(MakeFatPartition(img, kStart, 70000, "-F 32 -s 1"));
    std::string f = dir.File("f");
    ASSERT_TRUE(WriteFile(f, "x"));
    for (int i = 0; i < 20; ++i) ASSERT_TRUE(McopyIn(img, kStart, f, "/F" + std::to_string(i)));
    Volume v(img, 70000);
    ASSERT_TRUE(v.ok);
    FAT_DIR_BLOCKS db(&v.vi, &v.io, v.vi.totalSectors);
    ASSERT_EQ(db.ReadDirectory(nullptr), ZK_OK);
    const u32 rootCluster = v.vi.rootCluster;
    const u32 chainSectors = 2;   // 20 short entries take two 512-byte clusters
    u8 first[512];
    // Copied out before the conversion, which moves rootFirstBlock to the new place.
    ASSERT_EQ(db.GetBlockData(db.rootFirstBlock, first, 512), ZK_OK);
    // 20 entries of 32 bytes are 640 bytes, so one sector is too few and the call returns 2009.
    // The conversion that follows shows that the refusal left the root usable.
    EXPECT_EQ(db.ConvertRootToFixed(100, chainSectors - 1), 2009u);
    ASSERT_EQ(db.ConvertRootToFixed(100, 32), ZK_OK);
    EXPECT_EQ(db.rootFirstBlock, 100u);
    EXPECT_EQ(db.entryForm, DIR_FORM_16);
    // 32 sectors of 16 slots each. All 32 blocks must be held afterwards, not just the two with
    // entries, since a fixed root has its full length on disk.
    EXPECT_EQ(v.vi.rootEntries, 512u);
    // The old root chain is freed in the in-memory FAT, as a fixed root owns no clusters.
    EXPECT_EQ(v.vi.GetNextCluster(rootCluster), 0u);
    u8 moved[512];
    ASSERT_EQ(db.GetBlockData(100, moved, 512), ZK_OK);
    EXPECT_EQ(std::memcmp(first, moved, 512), 0);
    BLOCK_DESCRIPTOR* d = nullptr;
    for (u32 b = 100; b < 132; ++b) EXPECT_EQ(db.FindBlock(b, &d), ZK_OK) << b;
    EXPECT_EQ(db.CountRootUsedEntries(), 20u);
  }
}

TEST_F(FatDirBlocks, OnDemandReadsOnlyTheDirectoriesAskedFor) {
  TempDir dir;
  std::string img = dir.File("disk.img");
  ASSERT_TRUE(MakeFatPartition(img, kStart, 70000, "-F 32 -s 1"));
  FillTree(dir, img);
  Volume v(img, 70000);
  ASSERT_TRUE(v.ok);
  FAT_DIR_BLOCKS db(&v.vi, &v.io, v.vi.totalSectors);
  // Init prepares the store without reading a directory: it counts as loaded while it holds no
  // block. The tests below then show that asking for "deeper" brings in neither its parent nor the
  // root.
  ASSERT_EQ(db.Init(nullptr), ZK_OK);
  EXPECT_TRUE(db.loaded);
  EXPECT_TRUE(db.onDemand);
  EXPECT_EQ(db.GetBlockCount(), 0u);
  // Both lookups go to the image, so they load nothing into the store. If the outer one fails it
  // passes 0 and searches the root, where DEEPER is not found, and the assertion below catches
  // that.
  const u32 deeper = StartOf(v, StartOf(v, 0, "SUBDIR~1   "), "DEEPER     ");
  ASSERT_GE(deeper, 2u);
  ASSERT_EQ(db.ReadSubDirectoryOnDemand(deeper, nullptr), ZK_OK);
  EXPECT_EQ(db.GetBlockCount(), 1u);
  EXPECT_TRUE(db.IsDirCluster(deeper));
  EXPECT_FALSE(db.IsDirCluster(v.vi.rootCluster));
  // Asking again reads nothing twice.
  ASSERT_EQ(db.ReadSubDirectoryOnDemand(deeper, nullptr), ZK_OK);
  EXPECT_EQ(db.GetBlockCount(), 1u);
  EXPECT_EQ(db.totals[DIRCNT_FILES], 1u);
  // Without a read there is no directory-cluster bitmap: 6.
  FAT_DIR_BLOCKS bare(&v.vi, &v.io, v.vi.totalSectors);
  // This store had neither Init nor ReadDirectory called, so the read is refused instead of
  // running without the bitmap.
  EXPECT_EQ(bare.ReadSubDirectory(deeper, false, nullptr), 6u);
}

TEST_F(FatDirBlocks, SizeTreeCountsSectorsAtEveryClusterSize) {
  TempDir dir;
  std::string img = dir.File("disk.img");
  ASSERT_TRUE(MakeFatPartition(img, kStart, 40000, "-F 16 -s 1"));
  FillTree(dir, img);
  Volume v(img, 40000);
  ASSERT_TRUE(v.ok);
  FAT_DIR_BLOCKS db(&v.vi, &v.io, v.vi.totalSectors);
  DIR_SIZE_NODE root;
  ASSERT_EQ(db.ReadDirectory(nullptr, &root), ZK_OK);
  std::map<std::string, DIR_SIZE_NODE*> top;
  u32 entries = 0;
  for (DIR_SIZE_NODE* c = root.child; c; c = c->next) {
    top[Utf8(c->name)] = c;
    entries += c->entryCount;
  }
  EXPECT_EQ(root.entryCount, entries);
  ASSERT_EQ(top.size(), 6u);
  for (const char* n : {"Hello World.txt", "lower.txt", "UPPER.TXT", "MixedCase.Bin", "Sub Dir", "emptydir"})
    ASSERT_TRUE(top.count(n)) << n;
  EXPECT_EQ(top["Hello World.txt"]->entryCount, 3u);   // 15 characters: two pieces
  EXPECT_EQ(top["UPPER.TXT"]->entryCount, 1u);
  const u32 big = (70000 + 511) / 512;
  for (u32 i = 0; i < 8; ++i) {
    const u32 unit = 1u << i;
    // 70,000 bytes are 137 sectors, rounded up to whole clusters of 1 to 128 sectors: 144 at 8 per
    // cluster (i = 3) and 256 at 128 (i = 7). A six-byte file takes one cluster at each size and
    // an empty one takes none.
    EXPECT_EQ(top["MixedCase.Bin"]->sectors[i], (big + unit - 1) / unit * unit) << i;
    EXPECT_EQ(top["Hello World.txt"]->sectors[i], unit) << i;
    EXPECT_EQ(top["lower.txt"]->sectors[i], 0u) << i;
  }
  u32 subLen = 0, deeperLen = 0;
  const u32 sub = StartOf(v, 0, "SUBDIR~1   ");
  ASSERT_EQ(v.vi.GetChainLength(sub, &subLen), ZK_OK);
  ASSERT_EQ(v.vi.GetChainLength(StartOf(v, sub, "DEEPER     "), &deeperLen), ZK_OK);
  DIR_SIZE_NODE* s = top["Sub Dir"];
  EXPECT_TRUE(s->isDir);
  // A directory's sectors include its own chain and everything below it: 40 files of one sector
  // each, the chain of "deeper" and the one file in it. With chains of 8 and 1 that is 8 + 40 + 1
  // + 1 = 50.
  EXPECT_EQ(s->sectors[0], subLen + 40 + deeperLen + 1);
  ASSERT_NE(s->child, nullptr);
  EXPECT_EQ(Utf8(s->child->name), "deeper");   // subdirectories only below the root
  EXPECT_EQ(s->child->next, nullptr);
  EXPECT_EQ(s->child->sectors[0], deeperLen + 1);
  u32 sum = 0;
  for (DIR_SIZE_NODE* c = root.child; c; c = c->next) sum += c->sectors[0];
  EXPECT_EQ(root.sectors[0], sum);   // the fixed root has no clusters of its own
}
