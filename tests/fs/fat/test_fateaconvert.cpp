// The extended-attribute file across a cluster-size change: files built here (no
// Linux tool writes one) are put into mkfs.fat volumes under "EA DATA. SF",
// converted, and read back through the engine and checked by fsck.fat and the
// EA check.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/disk/PI.h"
#include "engine/disk/ResizeLimitsEntry.h"
#include "engine/fsbase/FsFactory.h"
#include "fs/fat/FatEaCheck.h"
#include "fs/fat/FatFs.h"
#include "fs/fat/FatGeometry.h"
#include "fs/fat/FatLimits.h"
#include "fs/fat/FatOpenFile.h"
#include "support/TestSupport.h"
#include "support/disk_Engine.h"
#include "support/fatcheck_Fixtures.h"

using namespace zktest;

namespace {

// The path form of the name: base "EA DATA" and an extension that begins with a space.
constexpr const char* kEaName = "EA DATA. SF";

// Stores the low byte first and keeps just the low 16 bits of v.
void Put16(std::string& s, size_t at, u32 v) {
  s[at] = static_cast<char>(v & 0xFF);
  s[at + 1] = static_cast<char>((v >> 8) & 0xFF);
}
u32 Get16(const std::string& s, size_t at) {
  // Without the unsigned casts a byte such as 0xFF would be sign-extended and spoil the upper bits
  // of the result.
  return static_cast<unsigned char>(s[at]) | (static_cast<unsigned char>(s[at + 1]) << 8);
}

// An EA file of cb-byte clusters: a header area of headerClusters clusters, then
// one attribute per entry of attrs (its length in clusters and the data size its
// first sector records). Handles 1, 2, ... carry them, every other one is free.
struct EaLayout {
  u32 headerClusters;
  std::vector<std::pair<u32, u32>> attrs;   // clusters, data bytes after the head
};

// Lays out "ED", then group bases from byte 32, the end cluster at 510 and handle words from 512,
// followed by the attribute records. A handle's word is its distance in clusters from the group
// base, so {3, {5, 1}} gives base 3, offsets 0 and 5, and end 9. The header must be larger than
// 512 bytes and have room for the handles used. A word16 of 0 leaves the first base alone, so
// 0xFFFFFFFF is the way to ask for a stored 0.
std::string BuildEa(u32 cb, const EaLayout& l, u32 word16 = 0) {
  std::string f(static_cast<size_t>(l.headerClusters) * cb, '\0');
  f[0] = 'E';
  f[1] = 'D';
  // Handle words fill the header after its first 512 bytes: three 512-byte clusters hold 512 of
  // them, one 2 KB cluster holds 768. Handle 0 keeps 0xFFFF because attributes start at handle 1.
  const u32 handles = (l.headerClusters * cb - 512) / 2;
  for (u32 h = 0; h < handles; ++h) Put16(f, 512 + 2 * h, 0xFFFF);
  u32 at = l.headerClusters;
  for (size_t i = 0; i < l.attrs.size(); ++i) {
    Put16(f, 512 + 2 * (i + 1), at - l.headerClusters);
    std::string rec(static_cast<size_t>(l.attrs[i].first) * cb, '\0');
    rec[0] = 'E';
    rec[1] = 'A';
    // The recorded size excludes the 26 bytes in front of this field's position, so 1500 here
    // stands for 1526 bytes in the trim test.
    Put16(rec, 26, l.attrs[i].second);
    // The letters depend on the attribute's index, so a comparison notices when one attribute's
    // bytes land in another's place.
    for (size_t b = 30; b < rec.size(); ++b) rec[b] = static_cast<char>('a' + (b * 7 + i) % 26);
    f += rec;
    at += l.attrs[i].first;
  }
  // The 239 bases end at byte 509, directly before the end word at 510.
  for (u32 g = 0; g < 239; ++g) Put16(f, 32 + 2 * g, l.headerClusters);
  Put16(f, 510, at);
  if (word16) Put16(f, 32, word16 == 0xFFFFFFFF ? 0 : word16);
  return f;
}

class FatEaConvert : public ::testing::Test {
 protected:
  // volume: kFatCheckVolumes index; the file goes in under its real name.
  void Make(u32 volume, const std::string& ea) {
    img = dir.File("disk.img");
    ASSERT_TRUE(MakeFatCheckImage(img, kFatCheckVolumes[volume]));
    const std::string host = dir.File("ea.bin");
    ASSERT_TRUE(WriteFile(host, ea));
    ASSERT_TRUE(McopyIn(img, kFatCheckStart, host, "/EADATA.SF"));
    // The directory entry stores 11 bytes without a dot: "EA DATA " padded to eight, then " SF".
    // The rename works on the image itself, so it has to follow the copy.
    ASSERT_TRUE(DamageFat(img, "rename", "EADATA.SF", "EA DATA  SF"));
    SetDiskEnvironment(dir, img);
  }
  // Starts a session on the image that Make prepared. The returned pointer stays the fixture's and
  // is valid until Close; it is null if the partition or its file system could not be opened, so
  // callers assert on it.
  FAT_FILESYSTEM* Open() {
    engine = std::make_unique<EngineSession>();
    EXPECT_EQ(engine->Start(), ZK_OK);
    pi = FatCheckPartition();
    EXPECT_NE(pi, nullptr);
    fs = pi ? OpenFatFileSystem(pi, &base) : nullptr;
    EXPECT_NE(fs, nullptr);
    if (fs) {
      EXPECT_EQ(fs->InitIfNeeded(), 0u);
    }
    return fs;
  }
  // The file system is closed before the engine it runs on goes away. Tests call this before
  // fsck.fat, mtools or a hash looks at the image, and the check on base lets it follow a failed
  // Open.
  void Close() {
    if (base) CloseFileSystem(&base);
    fs = nullptr;
    engine.reset();
  }
  // The whole file as the engine reads it.
  std::string ReadEaFile() {
    FAT_OPEN_FILE* f = nullptr;
    EXPECT_EQ(fatfs::OpenFile(fs, kEaName, &f, 0), 0u);
    if (!f) return "";
    // The length comes from the open file, so a test that checks the string's size also checks the
    // size the file reports.
    std::string out(f->FileSize(), '\0');
    EXPECT_EQ(fatfs::Read(fs, f, out.data(), f->FileSize()), 0u);
    delete f;
    return out;
  }
  // Counts the clusters linked in the FAT instead of deriving them from the file size, so a test
  // can hold the two against each other.
  u32 ChainLength() {
    FAT_OPEN_FILE* f = nullptr;
    EXPECT_EQ(fatfs::OpenFile(fs, kEaName, &f, 0), 0u);
    u32 n = 0;
    if (f) {
      EXPECT_EQ(fs->volumeInfo->GetChainLength(f->StartCluster(), &n), 0u);
    }
    delete f;
    return n;
  }

  TempDir dir;
  std::string img;
  std::unique_ptr<EngineSession> engine;
  PART_INFO* pi = nullptr;
  // The handle that Close gives back; fs is opened together with it and must not be used
  // afterwards.
  FILESYSTEM_BASE* base = nullptr;
  FAT_FILESYSTEM* fs = nullptr;
};

TEST_F(FatEaConvert, GrowingPadsToWholeNewClustersAndHalvesOffsets) {
  struct Case {
    const char* what;
    EaLayout layout;
    u32 wantWord16;
    std::vector<u32> wantOffsets;   // handles 1.. in new clusters
    u32 wantEnd;
    u32 wantLaterBase;              // groups 1.. (every padding lies before them)
    std::vector<u32> oldPlaces;     // where each attribute now starts, in old clusters
  };
  // The layouts are built on their own: GCC 12 misreads one nested in the table as
  // maybe uninitialized when the table is destroyed.
  const EaLayout oddHeader{3, {{5, 2000}, {1, 100}}};
  const EaLayout wholePairs{2, {{2, 600}, {4, 1800}}};
  // In the first case the 3 header clusters are padded to 4, the 5 to 6 and the 1 to 2, 12 old
  // clusters in all. The base becomes 4 / 2 = 2, the second attribute starts at old cluster 10 and
  // gets offset (10 - 4) / 2 = 3, and the end is 12 / 2 = 6. In the second case every part is even
  // already, so 8 old clusters simply become 4.
  const Case cases[] = {
      {"a header of 3 clusters becomes 4 old (2 new); 5 clusters become 6",
       oddHeader, 2, {0, 3}, 6, 2, {4, 10}},
      {"whole pairs stay as they are", wholePairs, 1, {0, 1}, 4, 1, {2, 4}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    const std::string ea = BuildEa(512, k.layout);
    Make(1, ea);   // FAT16, 512-byte clusters
    ASSERT_NE(Open(), nullptr);
    // The 2 is the new cluster size in sectors, not a ratio: it doubles the 512-byte clusters here
    // and halves the 2 KB clusters in the shrinking test.
    ASSERT_EQ(fs->ConvertEaFileBefore(kEaName, 2), 0u);
    const std::string after = ReadEaFile();
    EXPECT_EQ(after.size() % 1024, 0u);
    // The volume itself still has 512-byte clusters at this point; just the file's layout and
    // header words are already in new units.
    EXPECT_EQ(ChainLength() * 512, after.size());
    EXPECT_EQ(Get16(after, 32), k.wantWord16);
    for (u32 g = 1; g < 239; ++g) EXPECT_EQ(Get16(after, 32 + 2 * g), k.wantLaterBase) << g;
    EXPECT_EQ(Get16(after, 510), k.wantEnd);
    EXPECT_EQ(Get16(after, 512), 0xFFFFu);
    for (size_t i = 0; i < k.wantOffsets.size(); ++i) EXPECT_EQ(Get16(after, 512 + 2 * (i + 1)), k.wantOffsets[i]);
    // Free handles stay free.
    for (u32 h = static_cast<u32>(k.wantOffsets.size()) + 1; h < 256; ++h) EXPECT_EQ(Get16(after, 512 + 2 * h), 0xFFFFu) << h;
    // Each attribute's clusters kept their bytes at its new place.
    u32 at = k.layout.headerClusters;
    for (size_t i = 0; i < k.layout.attrs.size(); ++i) {
      // The length is the one before padding, so the contents of padding clusters are not
      // compared.
      const u32 n = k.layout.attrs[i].first * 512;
      EXPECT_EQ(after.substr(static_cast<size_t>(k.oldPlaces[i]) * 512, n), ea.substr(static_cast<size_t>(at) * 512, n)) << i;
      at += k.layout.attrs[i].first;
    }
    Close();
    RunResult r = FsckFat(img, kFatCheckStart, kFatCheckVolumes[1].sectors);
    EXPECT_EQ(r.status, 0) << r.output;
  }
}

TEST_F(FatEaConvert, ShrinkingDoublesOffsets) {
  // FAT12 with 2 KB clusters halved: every base and offset doubles.
  const std::string ea = BuildEa(2048, {1, {{2, 1500}, {1, 300}, {3, 5000}}});
  // The file has 1 + 2 + 1 + 3 = 7 clusters, with base 1 and offsets 0, 2 and 3. Halving the
  // cluster size turns these into end 14, base 2 and offsets 0, 4 and 6.
  Make(0, ea);
  ASSERT_NE(Open(), nullptr);
  ASSERT_EQ(fs->ConvertEaFileBefore(kEaName, 2), 0u);
  const std::string after = ReadEaFile();
  // A 2 KB cluster splits into two whole 1 KB clusters, so no padding is needed and the size
  // stays.
  EXPECT_EQ(after.size(), ea.size());
  EXPECT_EQ(Get16(after, 32), 2u);
  EXPECT_EQ(Get16(after, 34), 2u);
  EXPECT_EQ(Get16(after, 510), 14u);
  EXPECT_EQ(Get16(after, 512), 0xFFFFu);
  EXPECT_EQ(Get16(after, 514), 0u);
  EXPECT_EQ(Get16(after, 516), 4u);
  EXPECT_EQ(Get16(after, 518), 6u);
  EXPECT_EQ(Get16(after, 520), 0xFFFFu);
  // Just the header's words change; the attribute records keep their bytes and their places.
  EXPECT_EQ(after.substr(2048), ea.substr(2048));
  Close();
  RunResult r = FsckFat(img, kFatCheckStart, kFatCheckVolumes[0].sectors);
  EXPECT_EQ(r.status, 0) << r.output;
}

TEST_F(FatEaConvert, TheTrimGivesBackWhatAttributesNoLongerNeed) {
  // 1,526 bytes need 1 of 2 clusters, 326 bytes 1 of 1, 5,026 bytes 3 of 3.
  const std::string ea = BuildEa(2048, {1, {{2, 1500}, {1, 300}, {3, 5000}}});
  Make(0, ea);
  ASSERT_NE(Open(), nullptr);
  const u32 freeBefore = fs->volumeInfo->GetFreeClusterCount();
  ASSERT_EQ(fs->ConvertEaFileAfter(kEaName), 0u);
  const std::string after = ReadEaFile();
  // One header cluster plus 1, 1 and 3 for the attributes; the file had 7, so exactly one returns
  // to the free count.
  EXPECT_EQ(ChainLength(), 6u);
  EXPECT_EQ(after.size(), 6u * 2048);
  EXPECT_EQ(fs->volumeInfo->GetFreeClusterCount(), freeBefore + 1);
  EXPECT_EQ(Get16(after, 32), 1u);
  EXPECT_EQ(Get16(after, 34), 1u);
  EXPECT_EQ(Get16(after, 510), 6u);
  EXPECT_EQ(Get16(after, 514), 0u);
  EXPECT_EQ(Get16(after, 516), 1u);
  EXPECT_EQ(Get16(after, 518), 2u);
  EXPECT_EQ(after.substr(2048, 2048), ea.substr(2048, 2048));
  // Old cluster 2, the unneeded second one of the first attribute, is gone, and everything from
  // old cluster 3 on has moved down by one.
  EXPECT_EQ(after.substr(2 * 2048), ea.substr(3 * 2048));
  Close();
  RunResult r = FsckFat(img, kFatCheckStart, kFatCheckVolumes[0].sectors);
  EXPECT_EQ(r.status, 0) << r.output;
}

TEST_F(FatEaConvert, AGoodFileKeepsItsAttributesThroughTheTrim) {
  const std::string host = dir.File("good.bin");
  ASSERT_EQ(zktest::Run("python3 " + Quote(FatFixtureScript("ea_file.py")) + " " + Quote(host) + " 512 good").status, 0);
  std::string ea;
  ASSERT_TRUE(ReadFile(host, ea));
  Make(1, ea);
  ASSERT_NE(Open(), nullptr);
  std::vector<std::string> before;
  for (u32 h = 1; h <= 3; ++h) {
    std::string b(4096, '\0');
    ASSERT_EQ(fatfs::ReadEa(fs, h, reinterpret_cast<u8*>(b.data()), 4096), 0u) << h;
    // One 512-byte cluster's worth of each attribute is kept for the comparison after the trim.
    before.push_back(b.substr(0, 512));
  }
  ASSERT_EQ(fs->ConvertEaFileAfter(kEaName), 0u);
  Close();
  // A new session reads the attributes from the image again, not from state the conversion left in
  // memory.
  ASSERT_NE(Open(), nullptr);
  EXPECT_EQ(zkCheckEaFile(pi), 0u);
  for (u32 h = 1; h <= 3; ++h) {
    std::string b(4096, '\0');
    ASSERT_EQ(fatfs::ReadEa(fs, h, reinterpret_cast<u8*>(b.data()), 4096), 0u) << h;
    EXPECT_EQ(b.substr(0, 512), before[h - 1]) << h;
  }
  Close();
  RunResult r = FsckFat(img, kFatCheckStart, kFatCheckVolumes[1].sectors);
  EXPECT_EQ(r.status, 0) << r.output;
}

TEST_F(FatEaConvert, AHeaderThatLiesIsRefusedBeforeAnyWrite) {
  struct Case {
    const char* what;
    std::string file;
  };
  std::string pastEnd = BuildEa(512, {2, {{1, 100}, {1, 100}}});
  // The four-cluster file has base 2, so offset 9 would place the attribute at cluster 11.
  Put16(pastEnd, 512 + 4, 9);   // handle 2 past word 255
  std::string falling = BuildEa(512, {2, {{1, 100}, {1, 100}}});
  // The right offsets are 0 and 1; swapping them makes the second handle point before the first.
  Put16(falling, 512 + 2, 1);
  Put16(falling, 512 + 4, 0);
  std::string endPastChain = BuildEa(512, {2, {{1, 100}}});
  // The chain has just 3 clusters: two for the header and one for the attribute.
  Put16(endPastChain, 510, 40);
  const Case cases[] = {
      {"word 16 of 0", BuildEa(512, {2, {{1, 100}}}, 0xFFFFFFFF)},
      {"a table past the file's chain", BuildEa(512, {2, {{1, 100}}}, 9)},
      {"a table past 240 groups", BuildEa(512, {2, {{1, 100}}}, 300)},
      {"an offset past word 255", pastEnd},
      {"offsets that fall", falling},
      {"an end past the chain", endPastChain},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    Make(1, k.file);
    // The hash is taken before the engine opens the volume, so the comparison after Close covers
    // opening and closing as well as both refused conversions.
    const std::string sha = Sha256(img);
    ASSERT_NE(Open(), nullptr);
    EXPECT_EQ(fs->ConvertEaFileBefore(kEaName, 2), 2004u);
    EXPECT_EQ(fs->ConvertEaFileAfter(kEaName), 2004u);
    Close();
    EXPECT_EQ(Sha256(img), sha);
  }
}

}  // namespace

namespace {

TEST_F(FatEaConvert, ARescaleThatWouldOverflowIsRefusedBeforeAnyWrite) {
  // Halving 2 KB clusters doubles every base: 0x9000 no longer fits in 16 bits.
  std::string ea = BuildEa(2048, {1, {{1, 100}}});
  // This is the base of group 5. Doubled it would be 0x12000, which would lose its top bit in a
  // 16-bit word; the expected status differs from the 2004 given for a malformed header.
  Put16(ea, 32 + 2 * 5, 0x9000);
  Make(0, ea);
  const std::string sha = Sha256(img);
  ASSERT_NE(Open(), nullptr);
  EXPECT_EQ(fs->ConvertEaFileBefore(kEaName, 2), 2026u);
  Close();
  EXPECT_EQ(Sha256(img), sha);
}

}  // namespace

namespace {

TEST_F(FatEaConvert, NoRoomToPadIsRefusedBeforeAnyWrite) {
  // Two attributes of one 512-byte cluster each need one padding cluster each
  // when the size doubles; the volume is filled up to a single free cluster.
  Make(1, BuildEa(512, {2, {{1, 100}, {1, 100}}}));
  ASSERT_NE(Open(), nullptr);
  // Measured with the attribute file already in place, so the filler can be sized to leave one
  // cluster. The session is closed before mcopy changes the image behind it.
  const u32 freeClusters = fs->volumeInfo->GetFreeClusterCount();
  Close();
  // Keeps freeClusters - 1 above zero, so the filler really occupies clusters.
  ASSERT_GT(freeClusters, 1u);
  const std::string filler = dir.File("filler.bin");
  ASSERT_TRUE(WriteFile(filler, std::string(static_cast<size_t>(freeClusters - 1) * 512, 'f')));
  ASSERT_TRUE(McopyIn(img, kFatCheckStart, filler, "/FILLER.BIN"));
  const std::string sha = Sha256(img);
  ASSERT_NE(Open(), nullptr);
  // Confirms the setup: one cluster is free while two are needed, so the refusal below is about
  // room. The header's two clusters are already a whole pair and need no padding.
  ASSERT_EQ(fs->volumeInfo->GetFreeClusterCount(), 1u);
  EXPECT_EQ(fs->ConvertEaFileBefore(kEaName, 2), 2008u);
  Close();
  EXPECT_EQ(Sha256(img), sha);
}

}  // namespace

namespace {

// The whole change through the limits object: same size and start, another
// cluster size (the FAT type as given).
ZKSTATUS ChangeClusterSize(FAT_FILESYSTEM* fs, PART_INFO* pi, u32 clusterBytes, u8 type) {
  PARTITION_LIMITS* pl = nullptr;
  EXPECT_EQ(enGetResizeLimits(pi, &pl, 1), 0u);
  // The setters used below belong to FAT_LIMITS, so another kind of limits object ends the call
  // with an error. The object belongs to this function and is deleted on either path.
  auto* fl = dynamic_cast<FAT_LIMITS*>(pl);
  EXPECT_NE(fl, nullptr);
  if (!fl) {
    delete pl;
    return ZK_BAD_PARAMETER;
  }
  // Start, sector count and root entries are passed back as they are, which leaves the cluster
  // size and the FAT type as the things that can change.
  fl->SetNewStartAndSize(pi->StartSect, fs->volumeInfo->totalSectors, clusterBytes);
  fl->SetFatTypeAndRootEntries(type, fs->volumeInfo->rootEntries);
  const ZKSTATUS rc = fs->ResizeFatVolume(fl, false);
  delete fl;
  return rc;
}

TEST_F(FatEaConvert, AClusterSizeChangeKeepsEveryAttribute) {
  const std::string host = dir.File("good.bin");
  ASSERT_EQ(zktest::Run("python3 " + Quote(FatFixtureScript("ea_file.py")) + " " + Quote(host) + " 512 good").status, 0);
  std::string ea;
  ASSERT_TRUE(ReadFile(host, ea));
  Make(1, ea);   // FAT16, 512-byte clusters
  ASSERT_NE(Open(), nullptr);
  std::vector<std::string> before;
  for (u32 h = 1; h <= 3; ++h) {
    std::string b(4096, '\0');
    ASSERT_EQ(fatfs::ReadEa(fs, h, reinterpret_cast<u8*>(b.data()), 4096), 0u) << h;
    before.push_back(b.substr(0, 512));
  }
  // 2048 bytes are 4 sectors, the value checked after reopening; the last argument 2 keeps the
  // volume FAT16.
  ASSERT_EQ(ChangeClusterSize(fs, pi, 2048, 2), 0u);
  Close();
  RunResult r = FsckFat(img, kFatCheckStart, kFatCheckVolumes[1].sectors);
  EXPECT_EQ(r.status, 0) << r.output;
  // The new cluster size and the attributes are checked from a fresh session, after fsck.fat has
  // accepted the image.
  ASSERT_NE(Open(), nullptr);
  EXPECT_EQ(fs->volumeInfo->sectorsPerCluster, 4u);
  EXPECT_EQ(zkCheckEaFile(pi), 0u);
  for (u32 h = 1; h <= 3; ++h) {
    std::string b(4096, '\0');
    ASSERT_EQ(fatfs::ReadEa(fs, h, reinterpret_cast<u8*>(b.data()), 4096), 0u) << h;
    EXPECT_EQ(b.substr(0, 512), before[h - 1]) << h;
  }
  // The working copy is gone; the file keeps its name.
  FAT_OPEN_FILE* f = nullptr;
  EXPECT_EQ(fatfs::OpenFile(fs, "\xFF^DATA.XRV", &f, 0), ZK_FILE_NOT_FOUND);
  delete f;
  Close();
  RunResult l = zktest::Run("MTOOLS_SKIP_CHECK=1 mdir -a -i " + MtoolsImage(img, kFatCheckStart) + " ::/");
  EXPECT_EQ(l.status, 0) << l.output;
  // Its own 8.3 entry, no long name.
  EXPECT_NE(l.output.find("\nEA DATA   SF      8192 "), std::string::npos) << l.output;
  // The spelling with a dot would appear in the listing if a long name had been written. The 8192
  // bytes expected above are four of the new 2 KB clusters.
  EXPECT_EQ(l.output.find("EA DATA. SF"), std::string::npos) << l.output;
  EXPECT_EQ(l.output.find("XRV"), std::string::npos) << l.output;
}

// Takes header faults that the direct conversion tests refuse and sends them through the whole
// resize. The same status must come back, and the unchanged hash shows that the refusal comes
// before the resize has altered the volume.
TEST_F(FatEaConvert, AChangeTheFileCannotFollowIsRefusedBeforeAnyWrite) {
  struct Case {
    const char* what;
    u32 volume;
    std::string file;
    u32 clusterBytes;
    u8 type;
    ZKSTATUS want;
  };
  std::string overflow = BuildEa(2048, {1, {{1, 100}}});
  Put16(overflow, 32 + 2 * 5, 0x9000);
  std::string pastEnd = BuildEa(512, {2, {{1, 100}, {1, 100}}});
  Put16(pastEnd, 512 + 4, 9);
  // Volume 0 goes from 2 KB to 1 KB clusters with type 1, volume 1 from 512 bytes to 1 KB with
  // type 2, so both directions of change are covered.
  const Case cases[] = {
      {"halving doubles a base past 16 bits", 0, overflow, 1024, 1, 2026},
      {"word 16 of 0", 1, BuildEa(512, {2, {{1, 100}}}, 0xFFFFFFFF), 1024, 2, 2004},
      {"a table past 240 groups", 1, BuildEa(512, {2, {{1, 100}}}, 300), 1024, 2, 2004},
      {"an offset past word 255", 1, pastEnd, 1024, 2, 2004},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    Make(k.volume, k.file);
    const std::string sha = Sha256(img);
    ASSERT_NE(Open(), nullptr);
    EXPECT_EQ(ChangeClusterSize(fs, pi, k.clusterBytes, k.type), k.want);
    Close();
    EXPECT_EQ(Sha256(img), sha);
  }
}

}  // namespace
