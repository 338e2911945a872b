// New FAT volumes laid by Format over sfdisk partitions (empty, former FAT, ext2 and
// swap ones): fsck.fat, blkid, sfdisk and mtools judge every result; refusals
// leave the image as it was; the default cluster-size tables at their edges.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "engine/core/Options.h"
#include "engine/core/Switches.h"
#include "engine/disk/PI.h"
#include "fs/fat/FatCalc.h"
#include "fs/fat/FatFormat.h"
#include "fs/fat/FatFs.h"
#include "support/TestSupport.h"
#include "support/disk_Engine.h"

using namespace zktest;

namespace {

// In sectors. Being a multiple of 8, it makes a data area that is aligned to 8 sectors inside the
// partition aligned on the disk as well.
constexpr u32 kStart = 2048;

// Reads a little-endian field by starting at its last byte: 34 12 gives 0x12, then 0x1234. The
// cast to unsigned char keeps bytes of 0x80 and up from sign-extending into the upper bits. At
// most 4 bytes fit the result.
u32 Le(const std::string& b, size_t at, int bytes) {
  u32 v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(b[at + i]);
  return v;
}

// What lies in the partition before the format.
enum class Before { Blank, Fat, Ext2, Swap };

// Builds an image with one DOS partition at kStart and 2048 spare sectors behind it, then fills
// the partition as asked. The preference sector is marked last, and only if the filling succeeded.
bool MakeDisk(const std::string& img, u32 sectors, unsigned type, Before before) {
  char script[96];
  std::snprintf(script, sizeof script, "label: dos\n%u,%u,%x\n", kStart, sectors, type);
  // The sum is widened before the multiplication: the 16,775,200-sector partition used below needs
  // an image of 8,590,999,552 bytes, which 32 bits cannot hold.
  if (!MakeImage(img, (static_cast<u64>(kStart) + sectors + 2048) * 512, script)) return false;
  bool ok = true;
  switch (before) {
    case Before::Blank: break;
    // The fixed label and serial number give the old volume a known identity, so a later check can
    // tell a new volume from leftovers of this one.
    case Before::Fat: ok = MkfsFat(img, kStart, sectors, "-F 16 -n OLDLABEL -i 12345678"); break;
    case Before::Ext2: ok = MkfsExt(img, kStart, sectors, "-t ext2"); break;
    case Before::Swap: ok = MkSwap(img, kStart, sectors, ""); break;
  }
  return ok && MarkPreferenceSector(img);
}

// Probes only the partition's byte range and returns the tags as a map, with the exit status under
// the lower-case key "status". A tag that blkid did not report has no key, so callers test count()
// before at(), which would throw.
std::map<std::string, std::string> Blkid(const std::string& img, u32 sectors) {
  std::map<std::string, std::string> out;
  RunResult r = zktest::Run("blkid -p -o export -O " + std::to_string(u64{kStart} * 512) + " -S " +
                    std::to_string(u64{sectors} * 512) + " " + Quote(img) + " 2>&1");
  out["status"] = std::to_string(r.status);
  size_t pos = 0;
  while (pos < r.output.size()) {
    size_t nl = r.output.find('\n', pos);
    // A last line without a newline ends at the end of the output, so it is still parsed and the
    // loop still terminates.
    if (nl == std::string::npos) nl = r.output.size();
    const std::string line = r.output.substr(pos, nl - pos);
    const size_t eq = line.find('=');
    if (eq != std::string::npos) {
      // The export form escapes blanks and the like with a backslash.
      std::string value;
      for (size_t i = eq + 1; i < line.size(); ++i) {
        if (line[i] == '\\' && i + 1 < line.size()) ++i;
        value += line[i];
      }
      out[line.substr(0, eq)] = value;
    }
    pos = nl + 1;
  }
  return out;
}

// Format through a started engine: the partition's own FAT object over the record,
// locked first unless told not to.
ZKSTATUS FormatPartition(const TempDir& dir, const std::string& img, const char* label, u32 kind,
                         bool lock = true, u32 surface = 0, const std::string& faults = "",
                         u32 switchId = 0) {
  // The image, the faults and the switch are all in place before Start, so the engine comes up
  // with them.
  SetDiskEnvironment(dir, img, faults);
  EngineSession engine;
  if (switchId) engine.SetSwitch(switchId);
  // The three odd return values tell a failed setup step apart from a result of Format: the start,
  // the partition lookup or the lock.
  if (engine.Start() != ZK_OK) return 0xDEAD;
  PART_INFO* pi = PartitionAt(kStart);
  if (!pi) return 0xDEAE;
  // Declared after the session, so it is destroyed first, while the engine still exists.
  FAT_FILESYSTEM fs(pi);
  if (lock && fs.Lock() != ZK_OK) return 0xDEAF;
  const ZKSTATUS rc = fs.Format(label, surface, kind);
  // The unlock runs after a failed format too, but its status is returned only when Format itself
  // succeeded, so the first error is the one reported.
  const ZKSTATUS unlocked = lock ? fs.Unlock(0) : ZK_OK;
  return rc != ZK_OK ? rc : unlocked;
}

// Layout read back from a boot sector. Sizes are in sectors, and firstData counts from the start
// of the partition, not of the disk.
struct Laid {
  u32 spc, reserved, fats, perFat, rootEntries, total, firstData, rootCluster;
  bool fat32;
};

Laid Geometry(const std::string& img) {
  const std::string b = ReadSectors(img, kStart, 1);
  Laid g{};
  g.spc = static_cast<u8>(b[13]);
  g.reserved = Le(b, 14, 2);
  g.fats = static_cast<u8>(b[16]);
  g.rootEntries = Le(b, 17, 2);
  // A zero 16-bit FAT size marks FAT32, whose size is in the 32-bit field at offset 36 instead.
  g.fat32 = Le(b, 22, 2) == 0;
  g.perFat = g.fat32 ? Le(b, 36, 4) : Le(b, 22, 2);
  // The 16-bit total is zero when the count is held in the 32-bit field.
  g.total = Le(b, 19, 2) ? Le(b, 19, 2) : Le(b, 32, 4);
  // Root entries take 32 bytes each, rounded up to whole sectors: 512 entries fill 32 sectors.
  // FAT32 has 0 entries here, and (0 + 511) / 512 adds nothing.
  g.firstData = g.reserved + g.fats * g.perFat + (g.rootEntries * 32 + 511) / 512;
  g.rootCluster = g.fat32 ? Le(b, 44, 4) : 0;
  return g;
}

struct SizeCase {
  const char* what;
  u32 sectors;
  unsigned typeBefore;
  Before before;
  u32 kind;          // 15 FAT32, 1 FAT12/16
  u32 spc;           // the default the table gives
  unsigned typeAfter;
  const char* fsckBits;   // fsck.fat -v names the FAT width
};

// PK_FAT covers both FAT12 and FAT16, and the cluster count decides the width. At 32,737 sectors,
// 8-sector clusters still give 12-bit entries; one sector more drops the cluster to 4, which
// doubles the count and gives 16-bit ones. Type 0x04 is for FAT16 below 65,536 sectors, 0x06 for
// larger ones.
const SizeCase kSizes[] = {
    {"FAT12 on a blank partition", 8000, 0x06, Before::Blank, PK_FAT, 8, 0x01, "12 bit entries"},
    {"FAT16 at 32,737 sectors", 32737, 0x06, Before::Blank, PK_FAT, 8, 0x01, "12 bit entries"},
    {"FAT16 at 32,738 sectors", 32738, 0x06, Before::Blank, PK_FAT, 4, 0x04, "16 bit entries"},
    {"FAT16 over a FAT16 volume", 100000, 0x06, Before::Fat, PK_FAT, 4, 0x06, "16 bit entries"},
    {"FAT16 over ext2", 70000, 0x83, Before::Ext2, PK_FAT, 4, 0x06, "16 bit entries"},
    {"FAT32 over swap", 140000, 0x82, Before::Swap, PK_FAT32, 1, 0x0B, "32 bit entries"},
    {"FAT32 over ext2", 200000, 0x83, Before::Ext2, PK_FAT32, 1, 0x0B, "32 bit entries"},
};

}  // namespace

TEST(FatFormat, DefaultClusterSizeTables) {
  struct Row {
    u32 sectors;
    u32 fat16, fat32;
  };
  // Most rows sit on either side of a step. From 262,096 up, the FAT16 steps come from its limit
  // of 65,524 clusters: 262,096 / 4 is exactly 65,524, so one more sector needs clusters of 8. A 0
  // in the fat16 column skips the FAT16 checks for that row.
  const Row rows[] = {
      {1, 8, 1},          {32737, 8, 1},       {32738, 4, 1},       {262096, 4, 1},
      {262097, 8, 1},     {524192, 8, 1},      {524193, 16, 1},     {1048384, 16, 1},
      {1048385, 32, 1},   {2095104, 32, 1},    {2095105, 32, 2},    {2096768, 32, 2},
      {2096769, 64, 2},   {4192256, 64, 2},    {4192257, 64, 4},    {4193536, 64, 4},
      {8386560, 0, 4},    {8386561, 0, 8},     {16775168, 0, 8},    {16775169, 0, 16},
      {33552384, 0, 16},  {33552385, 0, 32},   {67106816, 0, 32},   {67106817, 0, 64},
      {0xFFFFFFFF, 0, 64},
  };
  for (const Row& r : rows) {
    u32 spc = 0;
    if (r.fat16) {
      EXPECT_EQ(DefaultFat16ClusterSize(r.sectors, &spc), ZK_OK) << r.sectors;
      EXPECT_EQ(spc, r.fat16) << r.sectors;
      // The call that takes the FAT type must agree with the direct one.
      EXPECT_EQ(DefaultClusterSize(FAT_TYPE_16, r.sectors, &spc), ZK_OK);
      EXPECT_EQ(spc, r.fat16) << r.sectors;
    }
    EXPECT_EQ(DefaultFat32ClusterSize(r.sectors, &spc), ZK_OK) << r.sectors;
    EXPECT_EQ(spc, r.fat32) << r.sectors;
    EXPECT_EQ(DefaultClusterSize(FAT_TYPE_32, r.sectors, &spc), ZK_OK);
    EXPECT_EQ(spc, r.fat32) << r.sectors;
  }
  // 128 only where 64 KB clusters are allowed; beyond that no FAT16 size fits.
  u32 spc = 0;
  // 4,193,536 sectors are 65,524 clusters of 64, so one more sector would need 128, which is
  // refused unless allowed by the argument or by the preference.
  EXPECT_EQ(DefaultFat16ClusterSize(4193537, &spc), ZK_FATFMT_64K_NOT_ALLOWED);
  EXPECT_EQ(DefaultFat16ClusterSize(8387072, &spc, true), ZK_OK);
  EXPECT_EQ(spc, 128u);
  ENGINE_PREFERENCES* saved = g_EnginePreferences;
  ENGINE_PREFERENCES prefs;
  prefs.SetAllow64KClusters(1);
  // Here the preference alone grants the 128-sector cluster, without the third argument. prefs is
  // a local, so the global must be put back before the test returns; the checks in between are
  // EXPECTs, which let a failing run reach that line.
  g_EnginePreferences = &prefs;
  spc = 0;
  EXPECT_EQ(DefaultFat16ClusterSize(8387072, &spc), ZK_OK);
  EXPECT_EQ(spc, 128u);
  // One sector past 65,524 * 128 = 8,387,072: no cluster size fits, even with 64 KB clusters
  // allowed.
  EXPECT_EQ(DefaultFat16ClusterSize(8387073, &spc, true), ZK_INVALID_FAT_PARAMETERS);
  g_EnginePreferences = saved;
  EXPECT_EQ(DefaultFat16ClusterSize(100, nullptr), ZK_BAD_PARAMETER);
  EXPECT_EQ(DefaultFat32ClusterSize(100, nullptr), ZK_BAD_PARAMETER);
}

TEST(FatFormat, F4KKeepsLargeFat32VolumesAtFourKClusters) {
  SWITCH_SET* saved = g_switchSet;
  SWITCH_SET set;
  g_switchSet = &set;
  set.Enable(SW_F4K);
  ASSERT_EQ(set.Set(SW_F4K, nullptr), ZK_OK);
  // Without the switch the table gives 16, 32, 64 and 64 for these sizes.
  for (u32 sectors : {16775169u, 33552385u, 67106817u, 0xFFFFFFFFu}) {
    u32 spc = 0;
    EXPECT_EQ(DefaultFat32ClusterSize(sectors, &spc), ZK_OK);
    EXPECT_EQ(spc, 8u) << sectors;
  }
  u32 spc = 0;
  // The switch is an upper limit and not a fixed size: where the table gives 8 or less, its value
  // stands.
  EXPECT_EQ(DefaultFat32ClusterSize(8386561, &spc), ZK_OK);
  EXPECT_EQ(spc, 8u);
  EXPECT_EQ(DefaultFat32ClusterSize(4192257, &spc), ZK_OK);
  EXPECT_EQ(spc, 4u);
  g_switchSet = saved;
}

class FatFormatSizes : public ::testing::TestWithParam<SizeCase> {};

TEST_P(FatFormatSizes, VolumeThatTheToolsAccept) {
  const SizeCase& c = GetParam();
  TempDir dir;
  const std::string img = dir.File("disk.img");
  ASSERT_TRUE(MakeDisk(img, c.sectors, c.typeBefore, c.before));
  // Taken before the format, to compare the volume's UUID afterwards.
  const auto old = Blkid(img, c.sectors);

  ASSERT_EQ(FormatPartition(dir, img, "New Vol", c.kind), ZK_OK);

  const Laid g = Geometry(img);
  EXPECT_EQ(g.spc, c.spc);
  EXPECT_EQ(g.fat32, c.kind == PK_FAT32);
  EXPECT_EQ(g.firstData % 8, 0u) << "first data sector " << g.firstData;
  EXPECT_LE(g.total, c.sectors);
  EXPECT_EQ(Le(ReadSectors(img, kStart, 1), 0x1C, 4), kStart) << "hidden sectors";

  // fsck.fat expects the volume to begin at the start of the file, so the partition is cut out
  // into a file of its own. That file is a copy and has to be cut again after mtools changes the
  // image.
  const std::string part = dir.File("part.img");
  ASSERT_TRUE(CutPartition(img, kStart, c.sectors, part));
  RunResult fsck = zktest::Run("fsck.fat -n -v " + Quote(part) + " 2>&1");
  EXPECT_EQ(fsck.status, 0) << fsck.output;
  EXPECT_NE(fsck.output.find(c.fsckBits), std::string::npos) << fsck.output;

  const auto now = Blkid(img, c.sectors);
  EXPECT_EQ(now.at("status"), "0");
  EXPECT_EQ(now.count("TYPE") ? now.at("TYPE") : "", "vfat");
  // The label was given as "New Vol" and is stored in upper case.
  EXPECT_EQ(now.count("LABEL") ? now.at("LABEL") : "", "NEW VOL");
  ASSERT_TRUE(now.count("UUID"));
  if (old.count("UUID")) {
    EXPECT_NE(now.at("UUID"), old.at("UUID"));
  }
  // blkid must not take the new boot sector for a partition table.
  EXPECT_EQ(now.count("PTTYPE"), 0u);

  const auto parts = SfdiskList(img);
  ASSERT_EQ(parts.size(), 1u);
  // Format also rewrites the type in the partition table, but leaves the start and size alone.
  EXPECT_EQ(parts[0].type, c.typeAfter);
  EXPECT_EQ(parts[0].start, kStart);
  EXPECT_EQ(parts[0].size, c.sectors);

  // A file written by mtools reads back the same; the volume stays clean.
  std::string bytes;
  // 70,000 bytes need a chain in every case: 137 clusters of one sector, or 18 of eight.
  for (int i = 0; i < 70000; ++i) bytes += static_cast<char>('a' + (i * 7) % 26);
  ASSERT_TRUE(WriteFile(dir.File("in.bin"), bytes));
  ASSERT_TRUE(McopyIn(img, kStart, dir.File("in.bin"), "/FILE.BIN"));
  std::string back;
  ASSERT_TRUE(McopyOut(img, kStart, "/FILE.BIN", back));
  EXPECT_EQ(back, bytes);
  ASSERT_TRUE(CutPartition(img, kStart, c.sectors, part));
  fsck = zktest::Run("fsck.fat -n " + Quote(part) + " 2>&1");
  EXPECT_EQ(fsck.status, 0) << fsck.output;
}

INSTANTIATE_TEST_SUITE_P(Table, FatFormatSizes, ::testing::ValuesIn(kSizes),
                         [](const ::testing::TestParamInfo<SizeCase>& i) {
                           std::string n = i.param.what;
                           // Test names may hold only letters, digits and underscores, so "FAT16
                           // at 32,737 sectors" becomes FAT16_at_32_737_sectors.
                           for (char& ch : n)
                             if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
                           return n;
                         });

TEST(FatFormat, UnlockedPartitionIsRefusedBeforeAnyWrite) {
  TempDir dir;
  const std::string img = dir.File("disk.img");
  ASSERT_TRUE(MakeDisk(img, 40000, 0x83, Before::Ext2));
  const std::string before = Sha256(img);
  EXPECT_EQ(FormatPartition(dir, img, "X", PK_FAT, false), ZK_LOCK_VIOLATION);
  EXPECT_EQ(Sha256(img), before);
}

TEST(FatFormat, BadLabelIsRefusedBeforeAnyWrite) {
  TempDir dir;
  const std::string img = dir.File("disk.img");
  ASSERT_TRUE(MakeDisk(img, 40000, 0x06, Before::Fat));
  const std::string before = Sha256(img);
  // One label has a character FAT forbids, the next has 12 characters where 11 fit.
  EXPECT_EQ(FormatPartition(dir, img, "A*B", PK_FAT), ZK_BAD_PARAMETER);
  EXPECT_EQ(FormatPartition(dir, img, "TWELVECHARSX", PK_FAT), ZK_BAD_PARAMETER);
  EXPECT_EQ(Sha256(img), before);
}

TEST(FatFormat, TooSmallForFat32IsALayoutFailureBeforeAnyWrite) {
  TempDir dir;
  const std::string img = dir.File("disk.img");
  ASSERT_TRUE(MakeDisk(img, 40000, 0x06, Before::Fat));
  const std::string before = Sha256(img);
  // Even with one-sector clusters, 40,000 sectors give fewer than the 65,525 clusters FAT32 needs.
  EXPECT_EQ(FormatPartition(dir, img, "X", PK_FAT32), ZK_INVALID_FAT_PARAMETERS);
  EXPECT_EQ(Sha256(img), before);
}

TEST(FatFormat, Fat32RootClusterEndsItsChainInEveryCopy) {
  TempDir dir;
  const std::string img = dir.File("disk.img");
  ASSERT_TRUE(MakeDisk(img, 140000, 0x83, Before::Ext2));
  ASSERT_EQ(FormatPartition(dir, img, nullptr, PK_FAT32), ZK_OK);
  const Laid g = Geometry(img);
  ASSERT_TRUE(g.fat32);
  ASSERT_GE(g.rootCluster, 2u);
  for (u32 copy = 0; copy < g.fats; ++copy) {
    // One sector holds entries 0 to 127, enough as long as the root cluster lies near the start.
    const std::string fat = ReadSectors(img, kStart + g.reserved + copy * g.perFat, 1);
    // Only the low 28 bits of a FAT32 entry count; 0x0FFFFFF8 and above end a chain.
    EXPECT_GE(Le(fat, g.rootCluster * 4, 4) & 0x0FFFFFFF, 0x0FFFFFF8u) << "copy " << copy;
    EXPECT_EQ(Le(fat, 0, 4) & 0x0FFFFFFF, 0x0FFFFFF8u);
  }
  // The root cluster holds no entry; the backup boot sector is the primary.
  const std::string root = ReadSectors(img, kStart + g.firstData + (g.rootCluster - 2) * g.spc, g.spc);
  EXPECT_EQ(root, std::string(root.size(), '\0'));
  EXPECT_EQ(ReadSectors(img, kStart + 6, 1), ReadSectors(img, kStart, 1));
  const std::string part = dir.File("part.img");
  ASSERT_TRUE(CutPartition(img, kStart, 140000, part));
  RunResult fsck = zktest::Run("fsck.fat -n " + Quote(part) + " 2>&1");
  EXPECT_EQ(fsck.status, 0) << fsck.output;
  EXPECT_EQ(fsck.output.find("differences"), std::string::npos) << fsck.output;
  const auto now = Blkid(img, 140000);
  // A null label leaves the volume without a name, which is also why the root cluster is all
  // zeros.
  EXPECT_EQ(now.count("LABEL"), 0u);
}

TEST(FatFormat, SurfaceTestMarksBadDataSectorsAndRefusesBadSystemArea) {
  TempDir dir;
  const std::string img = dir.File("disk.img");
  const u32 sectors = 40000;
  ASSERT_TRUE(MakeDisk(img, sectors, 0x06, Before::Blank));
  // A sector well inside the data area: its cluster becomes bad.
  const u32 badRel = 30001;
  // Fault sectors count from the start of the disk, hence the added kStart.
  ASSERT_EQ(FormatPartition(dir, img, "SURF", PK_FAT, true, 1, "read@0:" + std::to_string(kStart + badRel)),
            ZK_OK);
  const Laid g = Geometry(img);
  // Data clusters are numbered from 2. If the data began at sector 200, say, with 4 sectors a
  // cluster, sector 30,001 would fall in cluster 29,801 / 4 + 2 = 7452.
  const u32 cluster = (badRel - g.firstData) / g.spc + 2;
  for (u32 copy = 0; copy < g.fats; ++copy) {
    const std::string fat = ReadSectors(img, kStart + g.reserved + copy * g.perFat, g.perFat);
    // 0xFFF7 marks a bad cluster in FAT16. The entry before it must stay 0, which shows that the
    // mark did not spread to a good neighbour.
    EXPECT_EQ(Le(fat, cluster * 2, 2), 0xFFF7u) << "copy " << copy;
    EXPECT_EQ(Le(fat, (cluster - 1) * 2, 2), 0u);
  }
  const std::string part = dir.File("part.img");
  ASSERT_TRUE(CutPartition(img, kStart, sectors, part));
  RunResult fsck = zktest::Run("fsck.fat -n " + Quote(part) + " 2>&1");
  EXPECT_EQ(fsck.status, 0) << fsck.output;

  // A bad sector in the FAT area: 509.
  EXPECT_EQ(FormatPartition(dir, img, "SURF", PK_FAT, true, 1, "read@0:" + std::to_string(kStart + 3)),
            ZK_FS_AREA);
  // Without the surface test the final read test of the system area finds it.
  EXPECT_EQ(FormatPartition(dir, img, "SURF", PK_FAT, true, 0, "read@0:" + std::to_string(kStart + 3)),
            ZK_FS_AREA);
}

TEST(FatFormat, F4KFormatsALargeFat32PartitionWithFourKClusters) {
  TempDir dir;
  const std::string img = dir.File("disk.img");
  const u32 sectors = 16775200;   // past 16,775,168 and past cylinder 1024
  ASSERT_TRUE(MakeDisk(img, sectors, 0x83, Before::Blank));
  ASSERT_EQ(FormatPartition(dir, img, "BIG", PK_FAT32, true, 0, "", SW_F4K), ZK_OK);
  const Laid g = Geometry(img);
  EXPECT_TRUE(g.fat32);
  EXPECT_EQ(g.spc, 8u);
  EXPECT_EQ(g.firstData % 8, 0u);
  const auto parts = SfdiskList(img);
  ASSERT_EQ(parts.size(), 1u);
  // 0x0C is the FAT32 type addressed by LBA, where the smaller FAT32 cases get 0x0B.
  EXPECT_EQ(parts[0].type, 0x0Cu);
  // mtools takes the volume and a file round trip.
  ASSERT_TRUE(WriteFile(dir.File("in"), "four k clusters\n"));
  ASSERT_TRUE(McopyIn(img, kStart, dir.File("in"), "/F4K.TXT"));
  std::string back;
  ASSERT_TRUE(McopyOut(img, kStart, "/F4K.TXT", back));
  EXPECT_EQ(back, "four k clusters\n");
  const RunResult info = zktest::Run("MTOOLS_SKIP_CHECK=1 minfo -i " + MtoolsImage(img, kStart) + " :: 2>&1");
  EXPECT_NE(info.output.find("cluster size: 8 sectors"), std::string::npos) << info.output;
  // Without the switch the table's 16 holds.
  ASSERT_TRUE(MakeDisk(img, sectors, 0x83, Before::Blank));
  ASSERT_EQ(FormatPartition(dir, img, "BIG", PK_FAT32), ZK_OK);
  EXPECT_EQ(Geometry(img).spc, 16u);
}
