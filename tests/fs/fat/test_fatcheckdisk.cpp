// The check-disk walk over FAT12/16 volumes made by mkfs.fat and filled by mtools:
// its counts against fsck.fat and mdir, the damaged fixtures' findings where
// fsck.fat finds the same damage, callbacks (a mode-2 rename written back), and
// hostile trees that must end with a code, not a hang or an overrun.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "engine/disk/Memory.h"
#include "engine/disk/PI.h"
#include "fs/fat/FatCheckDisk.h"
#include "fs/fat/FatName.h"
#include "support/TestSupport.h"
#include "support/disk_Engine.h"
#include "support/fatcheck_Fixtures.h"

using namespace zktest;

namespace {

// Builds the value from the highest byte down, since FAT fields are little-endian: bytes 34 12
// read with bytes = 2 give 0x12, then 0x1234. The cast to unsigned char keeps bytes above 0x7F
// from being sign-extended into the result. The caller has to make sure that at + bytes lies
// within the string.
u32 Le(const std::string& b, size_t at, int bytes) {
  u32 v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(b[at + i]);
  return v;
}
// The reverse of Le: the low byte goes first, and bytes are overwritten in place, so the string
// has to be long enough already.
void Put(std::string& b, size_t at, u32 v, int bytes) {
  for (int i = 0; i < bytes; ++i) b[at + i] = static_cast<char>((v >> (8 * i)) & 0xFF);
}

// What one walk left behind, copied out because the engine session and the FAT record are gone
// when RunWalk returns. An rc still at 0xFFFFFFFF means the walk was not reached: the engine did
// not start or there was no partition.
struct Walked {
  ZKSTATUS rc = 0xFFFFFFFF;
  CHKDSK_RESULTS res{};
  // Codes of this walk alone, and just those that fitted into the error list's slots.
  std::vector<u32> codes;
  // Findings of this walk by the list's counter, which can be higher than codes.size() when the
  // slots are full.
  u32 count = 0;
  s32 fileCount = 0;
  u32 piFlags = 0;
  std::vector<u16> fat;       // the image kept with CHKDSK_KEEP_IMAGE
  bool bitmapKept = false;
};

// State shared between the tests and Collect, which is a free function. RunWalk empties g_paths
// before each walk, but the rename names and g_stopWith stay set until the test resets them.
std::vector<std::string> g_paths;
// Raw directory names, 8 + 3 bytes padded with blanks and without a dot. Both are read for 11
// bytes, and g_renameTo has to be set whenever g_renameFrom is.
const char* g_renameFrom = nullptr;
const char* g_renameTo = nullptr;
ZKSTATUS g_stopWith = 0;

// Records the path before any rename, so g_paths shows the old name. A rename changes the entry in
// the walk's buffer and reports it through *changed; whether it reaches the disk depends on the
// callback mode. A nonzero g_stopWith ends the walk with that status.
ZKSTATUS Collect(u32, FLAT_FAT_IMAGE*, const char* path, u8* entry, u32* changed) {
  g_paths.push_back(path);
  if (g_renameFrom && std::memcmp(entry, g_renameFrom, 11) == 0) {
    std::memcpy(entry, g_renameTo, 11);
    *changed = 1;
  }
  return g_stopWith;
}

// One walk in an engine session of its own. With clearList false the findings of earlier walks
// stay in the list, and this walk's share is taken as the difference from the count before it.
Walked RunWalk(const TempDir& dir, const std::string& img, u32 flags, CHKDSK_CALLBACK_FN cb = nullptr,
               bool clearList = true) {
  Walked w;
  SetDiskEnvironment(dir, img);
  EngineSession engine;
  if (engine.Start() != ZK_OK) return w;
  PART_INFO* pi = FatCheckPartition();
  if (!pi) return w;
  if (clearList) zkFatCheckDiskClearErrors();
  // Read after the optional clearing; taken earlier, it would make the difference below wrong.
  const u32 before = zkFatCheckDiskErrors()->count;
  g_paths.clear();
  FLAT_FAT_IMAGE rec;
  // FreeFlatFat below runs even when the walk refused its arguments, so the record's pointers have
  // to start as null.
  std::memset(&rec, 0, sizeof rec);
  w.rc = zkFatCheckDisk(pi, &rec, &w.res, flags, cb);
  const CHKDSK_ERROR_LIST* list = zkFatCheckDiskErrors();
  w.count = list->count - before;
  // The counter can run past the slots, hence the second bound. With 30 slots filled by an earlier
  // walk, one new finding raises count to 31: w.count becomes 1 while w.codes stays empty.
  for (u32 i = before; i < list->count && i < CHKDSK_ERROR_SLOTS; ++i) w.codes.push_back(list->codes[i]);
  w.fileCount = pi->FileCount;
  w.piFlags = pi->Flags;
  // The image has to be copied here, because FreeFlatFat releases it a few lines down.
  if (rec.fatImage) w.fat.assign(rec.fatImage, rec.fatImage + rec.fatEntries);
  w.bitmapKept = rec.clusterBitmap != nullptr;
  FreeFlatFat(&rec);
  return w;
}

// Searches the recorded codes only; a finding that came after the slots were full is not seen
// here, so such tests use count.
bool Has(const Walked& w, u32 code) { return std::find(w.codes.begin(), w.codes.end(), code) != w.codes.end(); }

std::string CodesText(const Walked& w) {
  std::string s = "rc " + std::to_string(w.rc) + " codes";
  for (u32 c : w.codes) s.append(" ").append(std::to_string(c));
  return s;
}

// fsck.fat -n -v of the partition at kFatCheckStart.
RunResult Fsck(const TempDir& dir, const std::string& img, u32 sectors) {
  // fsck.fat is given a file that starts with the boot sector, so the partition is first cut out
  // of the disk image.
  const std::string part = dir.File("cut.img");
  if (!CutPartition(img, kFatCheckStart, sectors, part)) return {};
  return zktest::Run("fsck.fat -n -v " + Quote(part) + " 2>&1");
}

// The volume's boot-sector geometry.
struct Geo {
  // firstRoot and firstData are sectors counted from the start of the volume, so kFatCheckStart
  // has to be added to reach them in the image.
  u32 spc, reserved, fats, perFat, rootEntries, firstRoot, firstData;
};
// Valid for FAT12 and FAT16 only: it takes the FAT size from the 16-bit field at 22, which FAT32
// leaves at zero. The root directory is rounded up to whole sectors: 512 entries are 16,384 bytes,
// so 32 sectors.
Geo GeoOf(const std::string& img) {
  const std::string b = ReadSectors(img, kFatCheckStart, 1);
  Geo g{};
  g.spc = static_cast<u8>(b[13]);
  g.reserved = Le(b, 14, 2);
  g.fats = static_cast<u8>(b[16]);
  g.rootEntries = Le(b, 17, 2);
  g.perFat = Le(b, 22, 2);
  g.firstRoot = g.reserved + g.fats * g.perFat;
  g.firstData = g.firstRoot + (g.rootEntries * 32 + 511) / 512;
  return g;
}

// Offset (in the image) of the entry with this 11-byte name in the directory whose
// first sector is `sector` (sectors sectors long); npos when none.
u64 FindEntry(const std::string& img, u32 sector, u32 sectors, const char* name11) {
  // The sector passed in counts from the start of the volume, while the offset returned counts
  // from the start of the image, ready for ReadAt and WriteAt.
  const std::string d = ReadSectors(img, kFatCheckStart + sector, sectors);
  for (size_t at = 0; at + 32 <= d.size(); at += 32) {
    // A first byte of 0 marks the end of a FAT directory; what follows is unused and must not be
    // matched.
    if (d[at] == 0) break;
    // Attribute 0x0F marks a piece of a long name, whose first 11 bytes are not a short name.
    if (std::memcmp(d.data() + at, name11, 11) == 0 && d[at + 11] != 0x0F)
      return (static_cast<u64>(kFatCheckStart) + sector) * 512 + at;
  }
  return std::string::npos;
}

// Reads whole sectors and cuts the range out. For offset 1000 and 32 bytes it starts at sector 1
// and needs (488 + 32 + 511) / 512 = 2 sectors, because the range crosses a sector boundary.
std::string ReadAt(const std::string& img, u64 offset, size_t n) {
  std::string s = ReadSectors(img, offset / 512, static_cast<u32>((offset % 512 + n + 511) / 512));
  return s.substr(offset % 512, n);
}
// Reads the sectors, replaces the bytes and writes the sectors back, so the neighbouring bytes
// survive. The replacement has the same length as what it replaces, which keeps the buffer a whole
// number of sectors.
bool WriteAt(const std::string& img, u64 offset, const std::string& bytes) {
  std::string s = ReadSectors(img, offset / 512, static_cast<u32>((offset % 512 + bytes.size() + 511) / 512));
  s.replace(offset % 512, bytes.size(), bytes);
  return WriteSectors(img, offset / 512, s);
}

// Start cluster of a directory in the root, from the 16-bit field at 26 of its entry. It returns 0
// when there is no such entry; data clusters begin at 2, so the two cannot be confused.
u32 SubStart(const std::string& img, const Geo& g, const char* name11 = "SUB        ") {
  const u64 at = FindEntry(img, g.firstRoot, g.firstData - g.firstRoot, name11);
  return at == std::string::npos ? 0 : Le(ReadAt(img, at, 32), 26, 2);
}

// A volume of the FAT kind with nested directories, long names, hidden and empty
// files, filled by mtools.
struct Rich {
  const char* name;
  const char* mkfs;
  u32 sectors;
  unsigned type;
};
// The sizes keep each volume on its side of the 4,085-cluster limit: 6,000 sectors at 2 per
// cluster give fewer than 3,000 clusters, while 40,000 at 1 per cluster stay far above it.
const Rich kRich[] = {
    {"FAT12", "-F 12 -s 2", 6000, 0x01},
    {"FAT16", "-F 16 -s 1", 40000, 0x06},
};

// Builds the partition, formats it and fills it. The directories are made before the files that go
// into them, and the hidden attribute is set last, on a file already copied. The commands are
// joined by &&, so the first failure makes the whole function return false.
bool MakeRich(const TempDir& dir, const std::string& img, const Rich& v, const std::string& extra = "") {
  char script[96];
  std::snprintf(script, sizeof script, "label: dos\n%u,%u,%x\n", kFatCheckStart, v.sectors, v.type);
  if (!MakeImage(img, (static_cast<u64>(kFatCheckStart) + v.sectors + 2048) * 512, script)) return false;
  // The label adds an entry to the root that fsck.fat counts as a file; the count test allows for
  // it with its + 1.
  if (!MkfsFat(img, kFatCheckStart, v.sectors, std::string(v.mkfs) + " -n RICH " + extra)) return false;
  if (!MarkPreferenceSector(img)) return false;
  std::string big;
  for (int i = 0; i < 9000; ++i) big += static_cast<char>('0' + i % 10);
  // The sizes matter to the test: 9,000 bytes span several clusters, 4 bytes take one, and an
  // empty file counts as a file but holds no cluster.
  if (!WriteFile(dir.File("big"), big) || !WriteFile(dir.File("small"), "tiny") || !WriteFile(dir.File("empty"), ""))
    return false;
  const std::string i = MtoolsImage(img, kFatCheckStart);
  const std::string cmds =
      "mmd -i " + i + " ::/DOCS ::/DOCS/Inner\\ Folder ::/EMPTYDIR && "
      "mcopy -i " + i + " " + Quote(dir.File("big")) + " ::/BIG.BIN && "
      "mcopy -i " + i + " " + Quote(dir.File("small")) + " '::/A long file name.txt' && "
      "mcopy -i " + i + " " + Quote(dir.File("empty")) + " ::/EMPTY.TXT && "
      "mcopy -i " + i + " " + Quote(dir.File("big")) + " '::/DOCS/Inner Folder/deep.bin' && "
      "mcopy -i " + i + " " + Quote(dir.File("small")) + " ::/DOCS/HIDDEN.TXT && "
      "mattrib -i " + i + " +h ::/DOCS/HIDDEN.TXT";
  return zktest::Run("MTOOLS_SKIP_CHECK=1 " + cmds).status == 0;
}

}  // namespace

class FatCheckDiskClean : public ::testing::TestWithParam<Rich> {};

// Compares one walk with two independent counts of the same volume, by fsck.fat and by mdir, and
// with the numbers that follow from what MakeRich put there. A second walk then checks the paths
// handed to a callback.
TEST_P(FatCheckDiskClean, CountsMatchFsckAndMdir) {
  const Rich& v = GetParam();
  TempDir dir;
  const std::string img = dir.File("disk.img");
  // Bad clusters marked by mkfs.fat from a list of blocks (1 KiB each).
  ASSERT_TRUE(WriteFile(dir.File("bad.txt"), "2000\n2001\n2500\n"));
  ASSERT_TRUE(MakeRich(dir, img, v, "-l " + Quote(dir.File("bad.txt"))));
  const RunResult fsck = Fsck(dir, img, v.sectors);
  ASSERT_EQ(fsck.status, 0) << fsck.output;
  std::smatch m;
  ASSERT_TRUE(std::regex_search(fsck.output, m, std::regex(R"(([0-9]+) files, ([0-9]+)/([0-9]+) clusters)")))
      << fsck.output;
  const u32 fsckFiles = std::stoul(m[1]), fsckUsed = std::stoul(m[2]), fsckTotal = std::stoul(m[3]);

  const Walked w = RunWalk(dir, img, 0);
  EXPECT_EQ(w.rc, ZK_OK) << CodesText(w);
  EXPECT_TRUE(w.codes.empty()) << CodesText(w);
  const CHKDSK_RESULTS& r = w.res;
  // fsck.fat counts the label entry among its files.
  EXPECT_EQ(r.files + r.hiddenFiles + r.dirs + 1, fsckFiles);
  // fsck.fat counts bad clusters as used, while the walk keeps them apart, so they are added here.
  EXPECT_EQ(r.usedClusters + r.badClusters, fsckUsed);
  EXPECT_EQ(r.volumeClusters, fsckTotal);
  // 1 KiB blocks 2000, 2001 and 2500 of the volume lie in 2 or 3 clusters.
  const Geo g = GeoOf(img);
  // Collected in a set because two sectors of a block may share a cluster. Block 2000 is sectors
  // 4000 and 4001; each becomes a cluster by its distance from firstData, plus 2 for the first
  // data cluster. With one sector per cluster the six sectors are six clusters.
  std::set<u32> bad;
  for (u32 block : {2000u, 2001u, 2500u})
    for (u32 s = block * 2; s < block * 2 + 2; ++s) bad.insert((s - g.firstData) / g.spc + 2);
  EXPECT_EQ(r.badClusters, bad.size());
  // DOCS, Inner Folder and EMPTYDIR; the root is not counted.
  EXPECT_EQ(r.dirs, 3u);
  EXPECT_EQ(r.hiddenFiles, 1u);
  EXPECT_EQ(r.files, 4u);
  // "A long file name.txt" (two pieces) and "Inner Folder" (one); mtools gives
  // "deep.bin" no long name, only the lower-case bits of its 8.3 entry.
  EXPECT_EQ(r.longNamed, 2u);
  EXPECT_EQ(r.longNameEntries, 3u);
  // Two copies of the 9,000-byte file and two of the 4-byte one, so the hidden file's bytes are
  // included although the file itself is counted apart.
  EXPECT_EQ(r.fileBytes, 9000u * 2 + 4 * 2);
  // 9,000 bytes round up to 18 sectors of 512, and each 4-byte file takes one.
  EXPECT_EQ(r.fileSectors, 18u * 2 + 2);
  EXPECT_EQ(r.bytesPerSector, 512u);
  EXPECT_EQ(r.sectorsPerCluster, g.spc);
  // Each size is rounded up to whole clusters: at 2 sectors per cluster 9,000 bytes take 9, so the
  // total is 2 * 9 + 2 = 20; at 1 sector it is 2 * 18 + 2 = 38.
  EXPECT_EQ(r.fileClusters, 2 * ((9000 + 512 * g.spc - 1) / (512 * g.spc)) + 2);
  // The bad clusters stand on both sides and cancel out: what is used has to be exactly what
  // directories and files hold, or something would be lost.
  EXPECT_EQ(r.dirClusters + r.fileClusters + r.badClusters, r.usedClusters + r.badClusters);
  // The partition's count covers visible files and directories. Here fsck.fat says 9, less the
  // label and the one hidden file, which gives 7.
  EXPECT_EQ(w.fileCount, static_cast<s32>(fsckFiles - 1 - r.hiddenFiles));
  EXPECT_EQ(w.piFlags & PI_NO_USAGE, 0u);

  // mdir's own count of entries, directories among them (without "." and "..").
  const RunResult mdir = zktest::Run("MTOOLS_SKIP_CHECK=1 mdir -/ -a -i " + MtoolsImage(img, kFatCheckStart) + " ::/ 2>&1");
  ASSERT_EQ(mdir.status, 0) << mdir.output;
  u32 dirs = 0, entries = 0;
  std::istringstream in(mdir.output);
  for (std::string line; std::getline(in, line);) {
    // Drops the headings, blank lines and totals of the listing, so that what remains is one line
    // per entry.
    if (line.rfind("Directory for", 0) == 0 || line.empty() || line[0] == ' ' || line.rfind("Total", 0) == 0)
      continue;
    if (line.rfind(".  ", 0) == 0 || line.rfind(".. ", 0) == 0) continue;
    if (line.find("<DIR>") != std::string::npos) ++dirs;
    ++entries;
  }
  EXPECT_EQ(dirs, r.dirs) << mdir.output;
  EXPECT_EQ(entries, r.dirs + r.files + r.hiddenFiles) << mdir.output;

  // Mode 1 hands every file and directory over with its full path, long names first.
  const Walked c = RunWalk(dir, img, CHKDSK_CALLBACK, Collect);
  EXPECT_EQ(c.rc, ZK_OK);
  std::set<std::string> paths(g_paths.begin(), g_paths.end());
  const std::set<std::string> want = {"\\DOCS",      "\\DOCS\\Inner Folder", "\\DOCS\\Inner Folder\\DEEP.BIN",
                                      "\\DOCS\\HIDDEN.TXT", "\\EMPTYDIR", "\\BIG.BIN",
                                      "\\A long file name.txt", "\\EMPTY.TXT"};
  EXPECT_EQ(paths, want);
  // The set comparison would hide a path handed over twice; comparing the number of calls catches
  // it.
  EXPECT_EQ(g_paths.size(), want.size());
}

INSTANTIATE_TEST_SUITE_P(Kinds, FatCheckDiskClean, ::testing::ValuesIn(kRich),
                         [](const ::testing::TestParamInfo<Rich>& i) { return std::string(i.param.name); });

struct DamageCase {
  const char* kind;
  const char* name1;
  const char* name2;
  u32 code;
};
// The code only has to be among the findings, so a damage that leads to several needs just one
// listed here.
const DamageCase kDamage[] = {
    {"lost", "", "", ZK_LOST_CLUSTERS},
    {"lostcycle", "", "", ZK_LOST_CLUSTERS},
    {"share", "A.BIN", "B.BIN", ZK_CROSS_LINKED},
    {"crosslink", "A.BIN", "B.BIN", ZK_CROSS_LINKED},
    {"cycle", "A.BIN", "", ZK_CROSS_LINKED},
    {"size", "A.BIN", "", ZK_SIZE_MISMATCH},
    {"invalid", "A.BIN", "", ZK_INVALID_FAT},
    {"zerostart", "A.BIN", "", ZK_LOST_CLUSTERS},
    {"dot", "SUB", ".", ZK_SUBDIRECTORY_CORRUPTED},
    {"nodot", "SUB", "..", ZK_SUBDIRECTORY_CORRUPTED},
};

TEST(FatCheckDisk, DamagedFixturesGiveTheirCodes) {
  // Only the first two volumes, because this walk works on FAT12 and FAT16.
  for (int k = 0; k < 2; ++k) {
    const FatCheckVolume& v = kFatCheckVolumes[k];
    for (const DamageCase& d : kDamage) {
      SCOPED_TRACE(std::string(v.name) + " " + d.kind);
      TempDir dir;
      const std::string img = dir.File("disk.img");
      ASSERT_TRUE(MakeFatCheckImage(img, v));
      ASSERT_TRUE(DamageFat(img, d.kind, d.name1, d.name2));
      // Confirms with an independent tool that the fixture is really damaged before the walk is
      // judged on it.
      EXPECT_NE(Fsck(dir, img, v.sectors).status, 0) << "fsck.fat sees no damage";
      const Walked w = RunWalk(dir, img, 0);
      // Findings alone do not make the walk fail: it goes to the end and returns ZK_OK, and the
      // damage shows in the error list.
      EXPECT_EQ(w.rc, ZK_OK) << CodesText(w);
      EXPECT_TRUE(Has(w, d.code)) << CodesText(w);
      // Stopping at the first error returns it.
      const Walked first = RunWalk(dir, img, CHKDSK_STOP_FIRST);
      EXPECT_EQ(first.count, 1u) << CodesText(first);
      // The expectation above does not end the test when it fails, so an empty list is handled
      // here instead of being indexed.
      EXPECT_EQ(first.rc, first.codes.empty() ? 0u : first.codes[0]);
      // A walk that stopped early has incomplete counts, and the flag on the partition says so.
      EXPECT_NE(first.piFlags & PI_NO_USAGE, 0u);
    }
  }
}

// Puts two damages into one volume: a start cluster outside the volume in A.BIN's entry, and a FAT
// entry of 1 in B.BIN's chain. The first one also cuts A.BIN's old chain off from any entry, which
// is why lost clusters are expected as well.
TEST(FatCheckDisk, InvalidStartClusterAndFatEntryOfOne) {
  const FatCheckVolume& v = kFatCheckVolumes[1];
  TempDir dir;
  const std::string img = dir.File("disk.img");
  ASSERT_TRUE(MakeFatCheckImage(img, v));
  const Geo g = GeoOf(img);
  const u64 a = FindEntry(img, g.firstRoot, g.firstData - g.firstRoot, "A       BIN");
  ASSERT_NE(a, std::string::npos);
  std::string e = ReadAt(img, a, 32);
  const u32 startA = Le(e, 26, 2);
  Put(e, 26, 0xFF00, 2);   // past the highest cluster, no end mark
  ASSERT_TRUE(WriteAt(img, a, e));
  // B.BIN's first FAT entry becomes 1 in both copies.
  const u64 b = FindEntry(img, g.firstRoot, g.firstData - g.firstRoot, "B       BIN");
  const u32 startB = Le(ReadAt(img, b, 32), 26, 2);
  // Every copy gets the same value, so the FATs stay alike and the entry itself is the only FAT
  // damage. A FAT16 entry lies at twice its cluster number, so this needs a FAT16 volume.
  for (u32 copy = 0; copy < g.fats; ++copy)
    ASSERT_TRUE(WriteAt(img, (static_cast<u64>(kFatCheckStart) + g.reserved + copy * g.perFat) * 512 + startB * 2,
                        std::string("\x01\x00", 2)));
  EXPECT_NE(Fsck(dir, img, v.sectors).status, 0);
  const Walked w = RunWalk(dir, img, CHKDSK_KEEP_IMAGE);
  EXPECT_EQ(w.rc, ZK_OK);
  EXPECT_TRUE(Has(w, ZK_INVALID_CLUSTER)) << CodesText(w);
  EXPECT_TRUE(Has(w, ZK_INVALID_FAT)) << CodesText(w);
  EXPECT_TRUE(Has(w, ZK_LOST_CLUSTERS)) << CodesText(w);   // A.BIN's old chain
  // Has to stop the test on failure, since the next line indexes the copied image.
  ASSERT_GT(w.fat.size(), startB);
  EXPECT_EQ(w.fat[startB], 0xFFF8);   // repaired in the image only
  EXPECT_TRUE(w.bitmapKept);
  // Shows that A.BIN had a real chain before its start was overwritten, as data clusters begin at
  // 2.
  EXPECT_GT(startA, 1u);
  // The disk's FAT is untouched.
  EXPECT_EQ(ReadAt(img, (static_cast<u64>(kFatCheckStart) + g.reserved) * 512 + startB * 2, 2), std::string("\x01\x00", 2));
}

TEST(FatCheckDisk, ErrorStopCountsOnlyThisWalksFindings) {
  const FatCheckVolume& v = kFatCheckVolumes[1];
  TempDir dir;
  const std::string img = dir.File("disk.img");
  ASSERT_TRUE(MakeFatCheckImage(img, v));
  // 40 lost one-cluster chains: the walk stops at its 30th finding.
  for (int i = 0; i < 40; ++i) ASSERT_TRUE(DamageFat(img, "lost"));
  const Walked w = RunWalk(dir, img, 0);
  EXPECT_EQ(w.rc, ZK_LOST_CLUSTERS);
  EXPECT_EQ(w.count, CHKDSK_ERROR_SLOTS);
  EXPECT_NE(w.piFlags & PI_NO_USAGE, 0u);
  // A volume with one finding checked after it in the same run goes to its end.
  TempDir dir2;
  const std::string one = dir2.File("disk.img");
  ASSERT_TRUE(MakeFatCheckImage(one, v));
  ASSERT_TRUE(DamageFat(one, "lost"));
  // The list is kept on purpose: it already holds the 30 findings of the first walk. A limit
  // applied to the whole list would stop this walk at its first finding.
  const Walked c = RunWalk(dir2, one, 0, nullptr, false);
  EXPECT_EQ(c.rc, ZK_OK);
  // The count is compared and not the code, because the slots are full and the new code is not
  // recorded in them.
  EXPECT_EQ(c.count, 1u);
  EXPECT_EQ(c.piFlags & PI_NO_USAGE, 0u);
  EXPECT_GE(zkFatCheckDiskErrors()->count, CHKDSK_ERROR_SLOTS);
}

// Renames C.TXT through the callback and reads the volume back with mdir, fsck.fat and mcopy.
// After that come the two cases that must leave the disk as it is: a callback without mode 2, and
// one that returns an error.
TEST(FatCheckDisk, Mode2CallbackRenameIsWrittenBack) {
  const FatCheckVolume& v = kFatCheckVolumes[0];
  TempDir dir;
  const std::string img = dir.File("disk.img");
  ASSERT_TRUE(MakeFatCheckImage(img, v));
  const std::string before = FatTreeDigest(img);
  g_renameFrom = "C       TXT";
  g_renameTo = "RENAMED TXT";
  const Walked w = RunWalk(dir, img, CHKDSK_CALLBACK | CHKDSK_CALLBACK_MODE2, Collect);
  g_renameFrom = g_renameTo = nullptr;
  EXPECT_EQ(w.rc, ZK_OK);
  // The old name is expected, since Collect stores the path before it changes the entry.
  EXPECT_NE(std::find(g_paths.begin(), g_paths.end(), "\\SUB\\C.TXT"), g_paths.end());
  const RunResult mdir = zktest::Run("MTOOLS_SKIP_CHECK=1 mdir -i " + MtoolsImage(img, kFatCheckStart) + " ::/SUB 2>&1");
  // mdir pads the name to 8 columns before the extension, so RENAMED is followed by two blanks,
  // and C by eight in the check below.
  EXPECT_NE(mdir.output.find("RENAMED  TXT"), std::string::npos) << mdir.output;
  EXPECT_EQ(mdir.output.find("C        TXT"), std::string::npos) << mdir.output;
  EXPECT_EQ(Fsck(dir, img, v.sectors).status, 0);
  std::string bytes;
  ASSERT_TRUE(McopyOut(img, kFatCheckStart, "/SUB/RENAMED.TXT", bytes));
  // The content read under the new name shows that the rename left the start cluster and the size
  // of the entry alone.
  EXPECT_EQ(bytes, "0123456789");
  EXPECT_NE(before, FatTreeDigest(img));

  // A mode-1 callback changes the buffer only; a failing one ends the walk with its status.
  g_renameFrom = "B       BIN";
  g_renameTo = "ZZZ     BIN";
  // Taken after the mode-2 rename, so that it stands for the state the next two walks must not
  // change.
  const std::string sha = Sha256(img);
  Walked m1 = RunWalk(dir, img, CHKDSK_CALLBACK, Collect);
  EXPECT_EQ(m1.rc, ZK_OK);
  EXPECT_EQ(Sha256(img), sha);
  g_renameFrom = g_renameTo = nullptr;
  g_stopWith = 1234;
  m1 = RunWalk(dir, img, CHKDSK_CALLBACK | CHKDSK_CALLBACK_MODE2, Collect);
  g_stopWith = 0;
  EXPECT_EQ(m1.rc, 1234u);
  // The walk ended at the very first callback, before a second path was handed over.
  EXPECT_EQ(g_paths.size(), 1u);
  EXPECT_EQ(Sha256(img), sha);
}

// The volume has a shared chain and a lost cluster. With a callback a quiet walk reports neither
// and just hands over the entries; without one it finds the first but not the second.
TEST(FatCheckDisk, QuietWalkWithCallbackChecksNothing) {
  const FatCheckVolume& v = kFatCheckVolumes[1];
  TempDir dir;
  const std::string img = dir.File("disk.img");
  ASSERT_TRUE(MakeFatCheckImage(img, v));
  ASSERT_TRUE(DamageFat(img, "share", "A.BIN", "B.BIN"));
  ASSERT_TRUE(DamageFat(img, "lost"));
  Walked w = RunWalk(dir, img, CHKDSK_QUIET | CHKDSK_CALLBACK, Collect);
  EXPECT_EQ(w.rc, ZK_OK);
  EXPECT_EQ(w.count, 0u) << CodesText(w);
  EXPECT_EQ(g_paths.size(), 4u);   // A.BIN, B.BIN, SUB, SUB\C.TXT
  // A quiet walk without a callback makes its own bitmap: the cross link is found,
  // the lost cluster is not looked for.
  w = RunWalk(dir, img, CHKDSK_QUIET);
  EXPECT_EQ(w.rc, ZK_OK);
  EXPECT_TRUE(Has(w, ZK_CROSS_LINKED)) << CodesText(w);
  EXPECT_FALSE(Has(w, ZK_LOST_CLUSTERS)) << CodesText(w);
}

// Trees no real volume holds: each walk must end, with a code where the tree is wrong.
class FatCheckDiskHostile : public ::testing::Test {
 protected:
  // Each test starts from a fresh clean volume. The geometry is read once here and stays valid,
  // because the tests change directories, FAT entries and data but not the boot sector.
  void SetUp() override {
    img = dir.File("disk.img");
    ASSERT_TRUE(MakeFatCheckImage(img, kFatCheckVolumes[1]));
    g = GeoOf(img);
  }
  // The full walk has to reach its end and record the code. The quiet walks with a callback, in
  // mode 2 and mode 1, are only required to end with ZK_OK; a test that expects findings from them
  // checks those itself. Collect renames nothing here, so the walks see the same image.
  void ExpectEnds(u32 code, bool alsoQuiet = true) {
    Walked w = RunWalk(dir, img, 0);
    EXPECT_EQ(w.rc, ZK_OK) << CodesText(w);
    EXPECT_TRUE(Has(w, code)) << CodesText(w);
    if (alsoQuiet) {
      w = RunWalk(dir, img, CHKDSK_QUIET | CHKDSK_CALLBACK | CHKDSK_CALLBACK_MODE2, Collect);
      EXPECT_EQ(w.rc, ZK_OK) << CodesText(w);
      w = RunWalk(dir, img, CHKDSK_QUIET | CHKDSK_CALLBACK, Collect);
      EXPECT_EQ(w.rc, ZK_OK) << CodesText(w);
    }
  }
  TempDir dir;
  std::string img;
  Geo g{};
};

// INNER's entry gets the start cluster of SUB, the directory it lies in, so following it would
// give SUB\INNER\INNER and so on without end.
TEST_F(FatCheckDiskHostile, DirectoryPointingAtItsParent) {
  ASSERT_TRUE(MmdIn(img, kFatCheckStart, "/SUB/INNER"));
  const u32 sub = SubStart(img, g);
  ASSERT_GE(sub, 2u);
  // Cluster numbers begin at 2, so cluster 2 is the first data sector and each further one lies
  // spc sectors on.
  const u32 first = g.firstData + (sub - 2) * g.spc;
  const u64 inner = FindEntry(img, first, g.spc, "INNER      ");
  ASSERT_NE(inner, std::string::npos);
  std::string e = ReadAt(img, inner, 32);
  Put(e, 26, sub, 2);
  ASSERT_TRUE(WriteAt(img, inner, e));
  EXPECT_NE(Fsck(dir, img, kFatCheckVolumes[1].sectors).status, 0);
  ExpectEnds(ZK_CROSS_LINKED);
  // Without chain checks the loop is met on the path.
  const Walked q = RunWalk(dir, img, CHKDSK_QUIET | CHKDSK_CALLBACK, Collect);
  EXPECT_TRUE(Has(q, ZK_SUBDIRECTORY_CORRUPTED)) << CodesText(q);
}

TEST_F(FatCheckDiskHostile, CyclicDirectoryChain) {
  ASSERT_TRUE(DamageFat(img, "cycle", "SUB"));
  EXPECT_NE(Fsck(dir, img, kFatCheckVolumes[1].sectors).status, 0);
  ExpectEnds(ZK_CROSS_LINKED);
  // Without chain checks the directory is read until it holds 65,536 entries.
  const Walked q = RunWalk(dir, img, CHKDSK_QUIET | CHKDSK_CALLBACK, Collect);
  EXPECT_EQ(q.rc, ZK_OK);
  EXPECT_TRUE(Has(q, ZK_SUBDIRECTORY_CORRUPTED)) << CodesText(q);
  // A sector holds 16 entries of 32 bytes, so the limit of 65,536 entries is reached after 4,096
  // sectors; the root's own sectors come on top.
  EXPECT_EQ(q.res.dirSectorsRead, (g.firstData - g.firstRoot) + CHKDSK_MAX_DIR_ENTRIES / 16);
}

TEST_F(FatCheckDiskHostile, FortyLevels) {
  std::string path = "/SUB";
  for (int i = 0; i < 40; ++i) {
    path += "/D" + std::to_string(i);
    ASSERT_TRUE(MmdIn(img, kFatCheckStart, path));
  }
  ASSERT_EQ(Fsck(dir, img, kFatCheckVolumes[1].sectors).status, 0);
  const Walked w = RunWalk(dir, img, 0);
  EXPECT_EQ(w.rc, ZK_OK);
  EXPECT_TRUE(Has(w, ZK_SUBDIRECTORY_CORRUPTED)) << CodesText(w);
  // The root, SUB and 32 levels below it are walked; the rest is left (lost).
  EXPECT_EQ(w.res.dirs, 1u + 32u + 1u);
  EXPECT_TRUE(Has(w, ZK_LOST_CLUSTERS)) << CodesText(w);
  const Walked c = RunWalk(dir, img, CHKDSK_CALLBACK | CHKDSK_CALLBACK_MODE2, Collect);
  EXPECT_EQ(c.rc, ZK_OK);
  size_t longest = 0;
  for (const std::string& p : g_paths) longest = std::max<size_t>(longest, std::count(p.begin(), p.end(), '\\'));
  // The deepest path handed over ends in D32: one backslash for SUB and 33 for D0 to D32. D33 to
  // D39 are not reached.
  EXPECT_EQ(longest, 34u);
}

TEST_F(FatCheckDiskHostile, TwentyPieceLongName) {
  // 20 full pieces (260 characters, no terminator) before an 8.3 entry.
  const u64 b = FindEntry(img, g.firstRoot, g.firstData - g.firstRoot, "B       BIN");
  ASSERT_NE(b, std::string::npos);
  std::string root = ReadSectors(img, kFatCheckStart + g.firstRoot, g.firstData - g.firstRoot);
  // Finds the end of the root directory by its first zero byte. From there the root needs 21 free
  // entries, 20 for the pieces and one for the short name.
  size_t free = 0;
  while (root[free] != 0) free += 32;
  std::string shortEntry = ReadAt(img, b, 32);
  std::memcpy(shortEntry.data(), "LONGNAMEBIN", 11);
  // Each piece carries this checksum of the 11-byte short name, which ties the pieces to the entry
  // behind them; it has to be computed after the new name is in place.
  const u8 sum = LfnChecksum(reinterpret_cast<const u8*>(shortEntry.data()));
  // Byte offsets of the 13 UTF-16 characters of a piece, which lie in three groups of 5, 6 and 2.
  // Only the low bytes are set; the zeros of the fresh piece serve as high bytes.
  static const int at[13] = {1, 3, 5, 7, 9, 14, 16, 18, 20, 22, 24, 28, 30};
  // The pieces are stored in reverse, the last part of the name first, and that one has 0x40 added
  // to its number: 20 becomes 0x54.
  for (int n = 20; n >= 1; --n) {
    std::string piece(32, '\0');
    piece[0] = static_cast<char>(n | (n == 20 ? 0x40 : 0));
    piece[11] = 0x0F;
    piece[13] = static_cast<char>(sum);
    // Gives every position a known letter. Piece 1 starts the name, so its first character is 'a'
    // + 1 = 'b', which the path check below relies on.
    for (int i = 0; i < 13; ++i) piece[at[i]] = static_cast<char>('a' + (n + i) % 26);
    root.replace(free, 32, piece);
    free += 32;
  }
  root.replace(free, 32, shortEntry);   // shares B.BIN's chain: a cross link too
  ASSERT_TRUE(WriteSectors(img, kFatCheckStart + g.firstRoot, root));
  const Walked w = RunWalk(dir, img, 0);
  EXPECT_EQ(w.rc, ZK_OK);
  EXPECT_EQ(w.res.longNamed, 1u);
  EXPECT_TRUE(Has(w, ZK_CROSS_LINKED)) << CodesText(w);
  const Walked c = RunWalk(dir, img, CHKDSK_CALLBACK, Collect);
  EXPECT_EQ(c.rc, ZK_OK);
  bool seen = false;
  for (const std::string& p : g_paths)
    if (p.size() == 260 && p[0] == '\\' && p[1] == 'b') seen = true;   // 259 characters kept
  EXPECT_TRUE(seen);
}

TEST_F(FatCheckDiskHostile, HugeEaHandleTable) {
  // "EA DATA. SF" whose header claims 400 clusters of handle table, all allocated.
  std::string ea(400 * 512, '\0');
  ea[0] = 'E';
  ea[1] = 'D';
  Put(ea, 32, 400, 2);
  ASSERT_TRUE(WriteFile(dir.File("ea"), ea));
  // Copied under a plain name and then renamed in the raw entry, because the real name contains
  // blanks.
  ASSERT_TRUE(McopyIn(img, kFatCheckStart, dir.File("ea"), "/EADATA.SF"));
  ASSERT_TRUE(DamageFat(img, "rename", "EADATA.SF", "EA DATA  SF"));
  const Walked w = RunWalk(dir, img, CHKDSK_EAS);
  // The status itself is left open; this only shows that the walk ran and replaced the preset
  // value.
  EXPECT_NE(w.rc, 0xFFFFFFFFu);
  EXPECT_TRUE(Has(w, ZK_EA_FILE)) << CodesText(w);
  EXPECT_TRUE(Has(w, ZK_EA_ORPHANED)) << CodesText(w);
  EXPECT_EQ(w.res.eaFileSize, ea.size());
  // Without the signature the file is refused as a whole.
  const u64 at = FindEntry(img, g.firstRoot, g.firstData - g.firstRoot, "EA DATA  SF");
  ASSERT_NE(at, std::string::npos);
  const u32 c = Le(ReadAt(img, at, 32), 26, 2);
  // Overwrites the two signature letters at the start of the file's first cluster.
  ASSERT_TRUE(WriteAt(img, (static_cast<u64>(kFatCheckStart) + g.firstData + (c - 2) * g.spc) * 512, "XX"));
  const Walked x = RunWalk(dir, img, CHKDSK_EAS);
  EXPECT_TRUE(Has(x, ZK_EA_FILE)) << CodesText(x);
  // A file refused for its signature is not searched for handles, so the orphan finding of the
  // first walk must be gone.
  EXPECT_FALSE(Has(x, ZK_EA_ORPHANED)) << CodesText(x);
}

// The refused calls share one zeroed record, and none may leave an image in it. The later part
// follows ownership: the caller keeps the image and bitmap across a second walk and releases both
// with FreeFlatFat.
TEST(FatCheckDisk, ArgumentsAndCallerImage) {
  FLAT_FAT_IMAGE rec;
  std::memset(&rec, 0, sizeof rec);
  CHKDSK_RESULTS r;
  EXPECT_EQ(zkFatCheckDisk(nullptr, &rec, &r, 0, nullptr), ZK_BAD_PARAMETER);
  const FatCheckVolume& v = kFatCheckVolumes[1];
  TempDir dir;
  const std::string img = dir.File("disk.img");
  ASSERT_TRUE(MakeFatCheckImage(img, v));
  SetDiskEnvironment(dir, img);
  EngineSession engine;
  ASSERT_EQ(engine.Start(), ZK_OK);
  PART_INFO* pi = FatCheckPartition();
  ASSERT_NE(pi, nullptr);
  EXPECT_EQ(zkFatCheckDisk(pi, &rec, &r, CHKDSK_CALLBACK, nullptr), ZK_BAD_PARAMETER);
  EXPECT_EQ(zkFatCheckDisk(pi, nullptr, &r, 0, nullptr), ZK_BAD_PARAMETER);
  // 0x0800 without an image in the record: refused, nothing kept.
  EXPECT_EQ(zkFatCheckDisk(pi, &rec, &r, CHKDSK_USE_IMAGE, nullptr), ZK_BAD_PARAMETER);
  // A kept image walked again with 0x0800 stays the caller's.
  zkFatCheckDiskClearErrors();
  ASSERT_EQ(zkFatCheckDisk(pi, &rec, &r, CHKDSK_KEEP_IMAGE, nullptr), ZK_OK);
  ASSERT_NE(rec.fatImage, nullptr);
  u16* image = rec.fatImage;
  EXPECT_EQ(zkFatCheckDisk(pi, &rec, &r, CHKDSK_USE_IMAGE, nullptr), ZK_OK);
  // The same pointer shows that the second walk neither replaced nor released the image, even
  // without CHKDSK_KEEP_IMAGE.
  EXPECT_EQ(rec.fatImage, image);
  EXPECT_NE(rec.clusterBitmap, nullptr);
  EXPECT_EQ(zkFatCheckDiskErrors()->count, 0u);
  EXPECT_EQ(r.files, 3u);
  FreeFlatFat(&rec);
  EXPECT_EQ(rec.clusterBitmap, nullptr);
  EXPECT_EQ(rec.fatImage, nullptr);
}

TEST_F(FatCheckDiskHostile, DirectoryWithAnInvalidStartIsNotEntered) {
  const u64 at = FindEntry(img, g.firstRoot, g.firstData - g.firstRoot, "SUB        ");
  ASSERT_NE(at, std::string::npos);
  std::string e = ReadAt(img, at, 32);
  Put(e, 26, 0xFF00, 2);
  ASSERT_TRUE(WriteAt(img, at, e));
  EXPECT_NE(Fsck(dir, img, kFatCheckVolumes[1].sectors).status, 0);
  const Walked w = RunWalk(dir, img, 0);
  EXPECT_EQ(w.rc, ZK_OK);
  EXPECT_TRUE(Has(w, ZK_INVALID_CLUSTER)) << CodesText(w);
  // SUB is counted from its entry in the root although its content is not read.
  EXPECT_EQ(w.res.dirs, 1u);
  EXPECT_EQ(w.res.files, 2u);   // C.TXT below it is not reached
  // Only the root's sectors were read, which shows that nothing was fetched for the invalid start
  // cluster.
  EXPECT_EQ(w.res.dirSectorsRead, g.firstData - g.firstRoot);
  const Walked q = RunWalk(dir, img, CHKDSK_QUIET | CHKDSK_CALLBACK, Collect);
  EXPECT_EQ(q.rc, ZK_OK);
  const std::set<std::string> paths(g_paths.begin(), g_paths.end());
  // The callback still gets SUB itself, but nothing below it, so the start cluster is checked in a
  // quiet walk too.
  EXPECT_EQ(paths, (std::set<std::string>{"\\A.BIN", "\\B.BIN", "\\SUB"}));
}
