// The cluster executor on real volumes: move maps of every shape carried out and
// checked by fsck.fat, mtools and the FAT copies; refused maps leave the image as
// it was.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "engine/core/Progress.h"
#include "engine/disk/PI.h"
#include "fs/fat/FatDirBlock.h"
#include "fs/fat/FatExecutor.h"
#include "fs/fat/FatFs.h"
#include "fs/fat/FatGeometry.h"
#include "TestSupport.h"
#include "fatfiles_Volume.h"
#include "fatmove_Content.h"
#include "progress_Recorder.h"

namespace {

using zktest::FatKind;
using zktest::FatTestVolume;
using zktest::RunResult;

// What the volume's clusters are, read from its FAT.
struct Clusters {
  std::vector<u32> used;    // data clusters, ascending
  // A head is a used cluster that no other FAT entry points to. That takes in directories and, on
  // FAT32, the root chain as well as files.
  std::vector<u32> heads;   // first clusters of chains
  std::vector<u32> free;    // ascending
  std::vector<u32> dirs;    // directory clusters (the tree's)
  // Stays 0 on FAT12/16, where the root is a fixed area; the tests use 0 to mean that there is no
  // root cluster to move or check.
  u32 root = 0;             // FAT32 root cluster
};

// One pass over the FAT sorts the clusters and notes which ones are pointed to; heads and
// directories need a second pass, because a cluster's predecessor can have a higher number. The
// volume must be open, and the directory tree is left in fs->dirTree.
Clusters ScanClusters(FAT_FILESYSTEM* fs) {
  Clusters c;
  FAT_VOLUME_INFO* v = fs->volumeInfo;
  // Indexed by cluster number, so it needs one more element than the highest number.
  std::vector<bool> pointed(v->MaxCluster() + 1, false);
  for (u32 i = 2; i <= v->MaxCluster(); ++i) {
    const u32 n = v->GetNextCluster(i);
    // A bad cluster lands in neither list, so maps built from these lists use it neither as a
    // source nor as a target.
    if (n == 0) c.free.push_back(i);
    else if (!FatIsBad(n)) c.used.push_back(i);
    // End-of-chain marks and bad marks lie above MaxCluster, and the range test keeps them from
    // indexing past the vector.
    if (n >= 2 && n <= v->MaxCluster()) pointed[n] = true;
  }
  for (u32 i : c.used)
    if (!pointed[i]) c.heads.push_back(i);
  // IsDirCluster below needs a tree that has been read. One that is already there is used as it
  // is.
  if (!fs->dirTree) {
    fs->dirTree = new FAT_DIR_BLOCKS(fs, v->totalSectors);
    EXPECT_EQ(fs->dirTree->ReadDirectory(nullptr), 0u);
  }
  for (u32 i : c.used)
    if (fs->dirTree->IsDirCluster(i)) c.dirs.push_back(i);
  c.root = v->fatType == FAT_TYPE_32 ? v->rootCluster : 0;
  return c;
}

// Each test gets a fresh volume of each kind, so what one test does to the layout does not reach
// the next. Within a test the volume is opened and stopped several times, and outside tools read
// the image only between those spans.
class FatExecutor : public ::testing::TestWithParam<FatKind> {
 protected:
  // A fatal failure here, in Fill too, makes gtest skip the test body.
  void SetUp() override {
    const FatKind& k = GetParam();
    ASSERT_TRUE(vol.Make(k.mkfs, k.sectors, k.type));
    Fill();
  }

  // ASSERT_TRUE returns from this helper only; the calling test goes on with the failure recorded.
  void Put(const std::string& dos, const std::string& bytes) { ASSERT_TRUE(zktest::PutVolumeFile(vol, dos, bytes)); }
  static std::string Bytes(size_t n, unsigned seed) { return zktest::PatternBytes(n, seed); }
  void Fill() { ASSERT_TRUE(zktest::FillMixedContent(vol)); }

  // Everything an oracle sees: the listing and every file's md5.
  std::string Fingerprint() {
    // The text carries the exit status of its commands. Both must be 0, or two fingerprints of
    // failed reads could compare equal and prove nothing.
    const std::string f = zktest::ContentFingerprint(vol);
    EXPECT_NE(f.find("listing status 0\n"), std::string::npos) << f;
    EXPECT_NE(f.find("copy status 0\n"), std::string::npos) << f;
    return f;
  }

  // Returns a value, so it can only use EXPECT; the tests check the pointer themselves before
  // going on.
  FAT_FILESYSTEM* Open() {
    EXPECT_TRUE(vol.Start());
    FAT_FILESYSTEM* fs = vol.TakeFs();
    EXPECT_NE(fs, nullptr);
    return fs;
  }

  Clusters Scan(FAT_FILESYSTEM* fs) { return ScanClusters(fs); }

  // Replaces any earlier map with an empty one. Cluster numbers start at 2, so clusterCount + 2
  // entries let a cluster number serve directly as the index. An entry of 0 means that the cluster
  // stays.
  static void NewMap(FAT_VOLUME_INFO* v) {
    delete v->moveMap;
    v->moveMap = new CLUSTER_MAP_BLOCKS(v->clusterCount + 2);
    ASSERT_EQ(v->moveMap->MakeEmpty(true), 0u);
  }

  // The FAT copies as the image holds them.
  std::vector<std::string> FatCopies(u32 first, u32 sectors, u32 copies) {
    std::vector<std::string> out;
    // The copies lie back to back: with 100 sectors each, copy 1 starts 100 sectors after the
    // first.
    for (u32 k = 0; k < copies; ++k) out.push_back(zktest::ReadSectors(vol.Image(), vol.kStart + first + k * sectors, sectors));
    return out;
  }
  u32 BootRootCluster() {
    const std::string b = zktest::ReadSectors(vol.Image(), vol.kStart, 1);
    // Byte 44 of a FAT32 boot sector holds the root cluster as four little-endian bytes: 02 01 00
    // 00 gives 0x102. The last byte is widened first, since shifting it by 24 as an int could
    // reach the sign bit. On FAT12/16 these bytes mean something else, so callers must not ask
    // there.
    const unsigned char* p = reinterpret_cast<const unsigned char*>(b.data()) + 44;
    return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<u32>(p[3]) << 24);
  }

  FatTestVolume vol;
};

using MapMaker = std::function<std::map<u32, u32>(const Clusters&)>;

// The first free cluster followed by at least n used ones: the used ones move down by one.
std::map<u32, u32> RangeDown(const Clusters& c, u32 n) {
  // With cluster 50 free, 51 to 90 used and n = 40, the map is 51 to 50, 52 to 51, up to 90 to 89.
  // Only the first target is free; each other target is itself a source, so the moves depend on
  // their order. The map is empty when no run is long enough. At least one used cluster is
  // required.
  std::map<u32, u32> m;
  std::vector<bool> isUsed(c.used.back() + 2, false);
  for (u32 u : c.used) isUsed[u] = true;
  for (u32 f : c.free) {
    u32 k = 0;
    while (f + 1 + k < isUsed.size() && isUsed[f + 1 + k] && k < n) ++k;
    // The run is too short, so the next free cluster is tried.
    if (k < n) continue;
    for (u32 i = 1; i <= n; ++i) m[f + i] = f + i - 1;
    return m;
  }
  return m;
}

// The cases run one after another on the same volume, so each starts from the layout the last one
// left. Clusters change places, but the listing and file contents must equal those taken once
// before the first case.
TEST_P(FatExecutor, MapsOfEveryShapeKeepTheVolumeWhole) {
  struct Case {
    const char* what;
    MapMaker make;
  };
  const Case cases[] = {
      {"a range moved down", [](const Clusters& c) { return RangeDown(c, 40); }},
      {"pairs swapped",
       [](const Clusters& c) {
         // Pairs start at index 10 and step by 7, giving 10 and 11, then 17 and 18, so no cluster
         // is in two pairs. Each adds two entries, which makes at most 30 swaps.
         std::map<u32, u32> m;
         for (size_t i = 10; i + 1 < c.used.size() && m.size() < 60; i += 7) {
           m[c.used[i]] = c.used[i + 1];
           m[c.used[i + 1]] = c.used[i];
         }
         return m;
       }},
      {"a loop longer than the queue",
       [](const Clusters& c) {
         // Each cluster goes to the next in the list and the last goes to the first, so with n =
         // 1100 entry 1099 goes to entry 0. All targets are sources too: the loop offers no free
         // cluster to begin with.
         std::map<u32, u32> m;
         const size_t n = std::min<size_t>(c.used.size() - 2, 1100);
         for (size_t i = 0; i < n; ++i) m[c.used[i]] = c.used[(i + 1) % n];
         return m;
       }},
      {"directory clusters",
       [](const Clusters& c) {
         // Directories take free clusters from the top of the list downwards, far from where they
         // were if the volume fills from the bottom.
         std::map<u32, u32> m;
         size_t f = c.free.size();
         for (u32 d : c.dirs) m[d] = c.free[--f];
         return m;
       }},
      {"directory clusters trading places with first clusters of files",
       [](const Clusters& c) {
         // Each directory cluster is swapped with a chain head that is not a directory. A head
         // already used is in the map, so the inner loop passes it in the next round without h
         // being advanced here. The map just ends early when the heads run out.
         std::map<u32, u32> m;
         size_t h = 0;
         for (u32 d : c.dirs) {
           while (h < c.heads.size() && (m.count(c.heads[h]) || std::count(c.dirs.begin(), c.dirs.end(), c.heads[h])))
             ++h;
           if (h == c.heads.size() || m.count(d)) break;
           m[d] = c.heads[h];
           m[c.heads[h]] = d;
         }
         return m;
       }},
      {"first clusters of files",
       [](const Clusters& c) {
         // Targets start at the middle of the free list and go up, so at least as many free
         // clusters as heads must lie there.
         std::map<u32, u32> m;
         size_t f = c.free.size() / 2;
         for (u32 h : c.heads) m[h] = c.free[f++];
         return m;
       }},
      {"the root cluster",
       [](const Clusters& c) {
         // Empty on FAT12/16; the test loop passes over that case.
         std::map<u32, u32> m;
         if (c.root) m[c.root] = c.free[c.free.size() / 3];
         return m;
       }},
  };
  const std::string before = Fingerprint();
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    FAT_FILESYSTEM* fs = Open();
    ASSERT_NE(fs, nullptr);
    FAT_VOLUME_INFO* v = fs->volumeInfo;
    const Clusters c = Scan(fs);
    const std::map<u32, u32> m = k.make(c);
    if (m.empty() && !c.root) continue;   // the fixed root of FAT12/16 has no cluster
    ASSERT_FALSE(m.empty());
    NewMap(v);
    for (auto [from, to] : m) v->moveMap->SetNextCluster(from, to);
    // Worked out for each case, because on FAT32 the root can also be moved by maps not made for
    // it, such as the one for chain heads.
    const u32 wantRoot = c.root && m.count(c.root) ? m.at(c.root) : c.root;
    // Copied while the volume is open, since the FAT copies are read from the image after Stop.
    const u32 fatStart = v->firstFatSector, fatSectors = v->sectorsPerFat, copies = v->fatCount;
    ASSERT_EQ(fs->ExecuteMoveMap(), 0u);
    // Carrying out a move clears its entry, so a value left behind would mean a move that was not
    // done.
    for (auto [from, to] : m) EXPECT_EQ(v->moveMap->GetNextCluster(from), 0u) << from;
    EXPECT_EQ(v->rootCluster, wantRoot);
    vol.Stop();
    RunResult fsck = vol.Fsck();
    EXPECT_EQ(fsck.status, 0) << fsck.output;
    EXPECT_EQ(Fingerprint(), before);
    // fsck.fat looks at consistency; this demands that the copies match byte for byte.
    std::vector<std::string> fats = FatCopies(fatStart, fatSectors, copies);
    for (size_t i = 1; i < fats.size(); ++i) EXPECT_TRUE(fats[i] == fats[0]) << "FAT copy " << i;
    // rootCluster above was the value in memory; this is the one in the boot sector, which the
    // next open depends on.
    if (wantRoot) {
      EXPECT_EQ(BootRootCluster(), wantRoot);
    }
  }
}

// The hash covers the whole image from before the open to after the stop, so neither opening,
// refusing nor closing may change a single byte.
TEST_P(FatExecutor, RefusedMapsLeaveTheImageAsItWas) {
  struct Case {
    const char* what;
    std::function<std::map<u32, u32>(const Clusters&, u32 last)> make;
  };
  // Each map breaks one rule: a source must be in use, a target must not exceed MaxCluster, two
  // sources must not share a target, and a used target must itself move away.
  const Case cases[] = {
      {"a free source", [](const Clusters& c, u32) { return std::map<u32, u32>{{c.free[0], c.free[1]}}; }},
      {"a target past the last cluster", [](const Clusters& c, u32 last) { return std::map<u32, u32>{{c.used[3], last + 1}}; }},
      {"two sources, one target",
       [](const Clusters& c, u32) { return std::map<u32, u32>{{c.used[3], c.free[5]}, {c.used[4], c.free[5]}}; }},
      {"an occupied target that stays", [](const Clusters& c, u32) { return std::map<u32, u32>{{c.used[3], c.used[4]}}; }},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    const std::string sha = zktest::Sha256(vol.Image());
    FAT_FILESYSTEM* fs = Open();
    ASSERT_NE(fs, nullptr);
    FAT_VOLUME_INFO* v = fs->volumeInfo;
    const Clusters c = Scan(fs);
    NewMap(v);
    for (auto [from, to] : k.make(c, v->MaxCluster())) v->moveMap->SetNextCluster(from, to);
    EXPECT_EQ(fs->ExecuteMoveMap(), ZK_BAD_MOVE_MAP);
    vol.Stop();
    EXPECT_EQ(zktest::Sha256(vol.Image()), sha);
  }
  // An empty map does nothing at all.
  const std::string sha = zktest::Sha256(vol.Image());
  FAT_FILESYSTEM* fs = Open();
  ASSERT_NE(fs, nullptr);
  NewMap(fs->volumeInfo);
  EXPECT_EQ(fs->ExecuteMoveMap(), 0u);
  vol.Stop();
  EXPECT_EQ(zktest::Sha256(vol.Image()), sha);
}

TEST_P(FatExecutor, EvacuationEmptiesARangeOrRefusesBeforeAnyWrite) {
  // No room: the whole data area.
  {
    // With 2 to MaxCluster as the range, no cluster outside it is left to receive anything.
    const std::string sha = zktest::Sha256(vol.Image());
    FAT_FILESYSTEM* fs = Open();
    ASSERT_NE(fs, nullptr);
    EXPECT_EQ(fs->EvacuateClusters(2, fs->volumeInfo->MaxCluster()), ZK_LIMITS);
    vol.Stop();
    EXPECT_EQ(zktest::Sha256(vol.Image()), sha);
  }
  // A range of free clusters and a bad one: nothing moves.
  {
    FAT_FILESYSTEM* fs = Open();
    ASSERT_NE(fs, nullptr);
    FAT_VOLUME_INFO* v = fs->volumeInfo;
    const Clusters c = Scan(fs);
    // The free list is ascending, so 19 free clusters follow this one. The mark goes on a + 3,
    // inside the range a to a + 10.
    const u32 a = c.free[c.free.size() - 20];
    v->SetNextCluster(a + 3, FAT_BAD_CLUSTER_SET);
    // The mark has to reach the image before the hash is taken, or the hash would differ because
    // of the mark and not the evacuation.
    ASSERT_EQ(fs->FlushFat(), 0u);
    vol.Stop();
    const std::string sha = zktest::Sha256(vol.Image());
    fs = Open();
    ASSERT_NE(fs, nullptr);
    EXPECT_EQ(fs->EvacuateClusters(a, a + 10), 0u);
    vol.Stop();
    EXPECT_EQ(zktest::Sha256(vol.Image()), sha);
  }
  // The upper half of the used area, directories and chain starts among it, goes
  // to free clusters below and above.
  const std::string before = Fingerprint();   // the bad cluster counted
  FAT_FILESYSTEM* fs = Open();
  ASSERT_NE(fs, nullptr);
  FAT_VOLUME_INFO* v = fs->volumeInfo;
  const Clusters c = Scan(fs);
  // The middle entry of the used list, so about half of the used clusters lie in the range up to
  // the last one.
  const u32 a = c.used[c.used.size() / 2];
  const u32 last = c.used.back();
  ASSERT_GT(v->CountUsedClusters(a, last), 100u);
  ASSERT_EQ(fs->EvacuateClusters(a, last), 0u);
  // Bad clusters cannot be moved, so they are all that may still count as used in the range.
  EXPECT_EQ(v->CountUsedClusters(a, last), v->CountBadClusters(a, last));
  vol.Stop();
  RunResult fsck = vol.Fsck();
  EXPECT_EQ(fsck.status, 0) << fsck.output;
  EXPECT_EQ(Fingerprint(), before);
}

TEST_P(FatExecutor, RootCompactionKeepsLiveEntriesInOrder) {
  // A name such as "Root entry with a long name 10.txt" has 34 characters. At 13 per long-name
  // entry that makes 3 entries plus the short one, so 30 files take 120 entries.
  for (unsigned i = 0; i < 30; ++i) Put("/Root entry with a long name " + std::to_string(i) + ".txt", Bytes(100 + i, i));
  // Deleting every third file leaves ten gaps of four entries each between live ones, marked 0xE5.
  for (unsigned i = 0; i < 30; i += 3)
    ASSERT_EQ(vol.Mtools("mdel '::/Root entry with a long name " + std::to_string(i) + ".txt'").status, 0);
  const std::string before = Fingerprint();
  FAT_FILESYSTEM* fs = Open();
  ASSERT_NE(fs, nullptr);
  const bool fat32 = fs->volumeInfo->fatType == FAT_TYPE_32;
  // Each routine refuses the other kind of root with 2026. The wrong one is called first, and the
  // checks below would show any harm it did.
  EXPECT_EQ(fat32 ? fs->CompactFixedRoot(true) : fs->CompactDynRoot(true), 2026u);
  ASSERT_EQ(fat32 ? fs->CompactDynRoot(true) : fs->CompactFixedRoot(true), 0u);
  const u32 first = fat32 ? fs->volumeInfo->ClusterToSector(fs->volumeInfo->rootCluster) : fs->volumeInfo->FirstRootSect();
  // Eight sectors of 512 bytes hold 128 entries of the fixed root. On FAT32 only the root's first
  // cluster is read.
  const u32 span = fat32 ? fs->volumeInfo->sectorsPerCluster : 8;
  vol.Stop();
  RunResult fsck = vol.Fsck();
  EXPECT_EQ(fsck.status, 0) << fsck.output;
  EXPECT_EQ(Fingerprint(), before);
  // No deleted entry is left before the end of the entries.
  const std::string root = zktest::ReadSectors(vol.Image(), vol.kStart + first, span);
  bool ended = false;
  // A first byte of 0 ends the directory. Before it no entry may be 0xE5, and after it each one
  // must be 0 as well.
  for (size_t e = 0; e < root.size(); e += 32) {
    const unsigned char b = static_cast<unsigned char>(root[e]);
    if (b == 0) ended = true;
    else EXPECT_FALSE(ended || b == 0xE5) << "entry " << e / 32;
  }
  // The fixed root must end within the 128 entries read; on FAT32 a full first cluster has no end
  // mark, as the chain may go on.
  EXPECT_TRUE(ended || fat32);
}

// A cancel from the host stops the move between the Mover's steps; what was moved
// stays moved, the rest stays where it was, and the volume is whole.
TEST_P(FatExecutor, ACancelledEvacuationLeavesTheVolumeWhole) {
  const std::string before = Fingerprint();
  FAT_FILESYSTEM* fs = Open();
  ASSERT_NE(fs, nullptr);
  const Clusters c = Scan(fs);
  const u32 a = c.used[c.used.size() / 2];
  ZKSTATUS rc = ZK_OK;
  {
    // The recorder and the host live only in this block, so stopping the volume and checking it
    // run without the cancel in force.
    zktest::ProgressRecorder recorder;
    recorder.cancelAfter = 2;
    Progress host;
    host.SetText("Emptying clusters");
    rc = fs->EvacuateClusters(a, c.used.back());
    // Fewer notifications than this would mean the cancel had not been given yet.
    EXPECT_GE(recorder.notifications, 2u);
  }
  EXPECT_EQ(rc, ZK_CANCELED);
  vol.Stop();
  RunResult fsck = vol.Fsck();
  EXPECT_EQ(fsck.status, 0) << fsck.output;
  EXPECT_EQ(Fingerprint(), before);
}

INSTANTIATE_TEST_SUITE_P(Kinds, FatExecutor, ::testing::ValuesIn(zktest::kFatKinds),
                         [](const ::testing::TestParamInfo<FatKind>& i) { return std::string(i.param.name); });

}  // namespace

namespace {

// Run once with the fixed root completely full and once empty, the two ends of the range. The
// volume gets no label, so the files are the only root entries.
TEST(FatRootConversion, FixedRootToAChainAndBack) {
  for (const u32 files : {512u, 0u}) {
    SCOPED_TRACE(files);
    FatTestVolume vol;
    ASSERT_TRUE(vol.Make("-F 16 -s 2 -r 512", 40000, 0x06));
    if (files) {
      std::string list;
      for (u32 i = 0; i < files; ++i) {
        // Names run from F1000.TXT to F1511.TXT. They are plain 8.3 names, so each takes one entry
        // and 512 files fill the root exactly; a long name would take more.
        const std::string f = vol.Dir().File(zktest::Cat({"F", std::to_string(1000 + i), ".TXT"}));
        ASSERT_TRUE(zktest::WriteFile(f, "file " + std::to_string(i)));
        list.append(" ").append(zktest::Quote(f));
      }
      RunResult r = zktest::Run("MTOOLS_SKIP_CHECK=1 mcopy -i " + zktest::MtoolsImage(vol.Image(), vol.kStart) + list +
                                " ::/ 2>&1");
      ASSERT_EQ(r.status, 0) << r.output;
    }
    const std::string listing = vol.Mtools("mdir -a -/ ::/").output;
    ASSERT_TRUE(vol.Start());
    FAT_FILESYSTEM* fs = vol.TakeFs();
    ASSERT_NE(fs, nullptr);
    FAT_VOLUME_INFO* v = fs->volumeInfo;
    u32 count = 0;
    ASSERT_EQ(fs->CountRootEntries(&count, true), 0u);
    ASSERT_EQ(count, files);
    const u32 freeBefore = v->GetFreeClusterCount();
    u32 first = 0;
    ASSERT_EQ(fs->ConvertStaticRootToDynRoot(&first), 0u);
    ASSERT_GE(first, 2u);
    u32 length = 0;
    ASSERT_EQ(v->GetChainLength(first, &length), 0u);
    // 512 entries fill 32 sectors exactly: one cluster more; none still gets one.
    EXPECT_EQ(length, files ? 32 / v->sectorsPerCluster + 1 : 1u);
    // The free count must fall by just the length of the chain.
    EXPECT_EQ(freeBefore - v->GetFreeClusterCount(), length);
    // On the image before the way back (a volume reopened in this state is the
    // start-up recovery's to finish).
    const u32 rootSector = v->FirstRootSect();
    const std::string fixed = zktest::ReadSectors(vol.Image(), vol.kStart + rootSector, 2);
    // The fixed area now starts with an entry of this name, padded to the 11 bytes of a name
    // field, and the 0 at byte 32 ends the directory right after it.
    EXPECT_EQ(fixed.substr(0, 11), "DYN_ROOT   ");
    EXPECT_EQ(static_cast<unsigned char>(fixed[32]), 0u);
    const std::string chain = zktest::ReadSectors(vol.Image(), vol.kStart + v->ClusterToSector(first), 1);
    // The explicit length matters: a plain literal of zero bytes would become an empty string and
    // not match five of them.
    EXPECT_EQ(chain.substr(0, 5), files ? "F1000" : std::string(5, '\0'));
    EXPECT_EQ(v->newDynamicRootCluster, first);
    ASSERT_EQ(fs->ConvertDynRootToStatic(), 0u);
    // Converting back has to free the whole chain, the extra cluster included.
    EXPECT_EQ(fs->volumeInfo->GetFreeClusterCount(), freeBefore);
    vol.Stop();
    RunResult fsck = vol.Fsck();
    EXPECT_EQ(fsck.status, 0) << fsck.output;
    EXPECT_EQ(vol.Mtools("mdir -a -/ ::/").output, listing);
  }
}

}  // namespace

namespace {

TEST(FatRootConversion, RootChainBecomesASubdirectory) {
  FatTestVolume vol;
  ASSERT_TRUE(vol.Make("-F 16 -s 2 -n OLDROOT", 40000, 0x06));
  // File data made to look like a directory: bytes 32 to 43 are a ".." name with the directory
  // attribute 0x10. A conversion that changed ".." entries without knowing which clusters are
  // directories would damage this file.
  std::string dots(512, 'x');
  dots.replace(32, 12, std::string("..         \x10", 12));
  const std::string inner = "inner file data";
  ASSERT_TRUE(zktest::WriteFile(vol.Dir().File("dots"), dots));
  ASSERT_TRUE(zktest::WriteFile(vol.Dir().File("inner"), inner));
  ASSERT_TRUE(zktest::McopyIn(vol.Image(), vol.kStart, vol.Dir().File("dots"), "/DOTS.BIN"));
  // A directory in the root has a ".." start of 0. Once the old root is a subdirectory, that start
  // must name its first cluster instead.
  ASSERT_TRUE(zktest::MmdIn(vol.Image(), vol.kStart, "/Inner dir"));
  ASSERT_TRUE(zktest::McopyIn(vol.Image(), vol.kStart, vol.Dir().File("inner"), "/Inner dir/Some file.txt"));
  ASSERT_TRUE(vol.Start());
  FAT_FILESYSTEM* fs = vol.TakeFs();
  ASSERT_NE(fs, nullptr);
  // Data clusters begin at 2, so 1 cannot be the start of a chain.
  EXPECT_EQ(fs->ConvertDynRootToSubDir(1), ZK_BAD_PARAMETER);
  u32 first = 0;
  ASSERT_EQ(fs->ConvertStaticRootToDynRoot(&first), 0u);
  ASSERT_EQ(fs->ConvertDynRootToSubDir(first), 0u);
  vol.Stop();
  RunResult fsck = vol.Fsck();
  EXPECT_EQ(fsck.output.find("Free cluster summary"), std::string::npos) << fsck.output;
  // These are words from particular fsck.fat complaints: differing copies, lost clusters, and
  // wrong "." or ".." entries.
  for (const char* bad : {"differ", "Bad", "lost", "Reclaimed", "..", "\".\""})
    EXPECT_EQ(fsck.output.find(bad), std::string::npos) << bad << "\n" << fsck.output;
  std::string got;
  ASSERT_TRUE(zktest::McopyOut(vol.Image(), vol.kStart, "/DYN_ROOT/DOTS.BIN", got));
  EXPECT_EQ(got, dots);
  ASSERT_TRUE(zktest::McopyOut(vol.Image(), vol.kStart, "/DYN_ROOT/Inner dir/Some file.txt", got));
  EXPECT_EQ(got, inner);
  const std::string listing = vol.Mtools("mdir -a ::/DYN_ROOT").output;
  EXPECT_NE(listing.find("Inner dir"), std::string::npos) << listing;
  // The volume label was an entry of the old root and must not show up in the subdirectory.
  EXPECT_EQ(listing.find("OLDROOT"), std::string::npos) << listing;
}

// Above 100,000 clusters the move shows a "Processing cluster batch" record once
// per percent of the work.
TEST(FatExecutorProgress, ALargeMoveShowsOneBatchRecordPerPercent) {
  FatTestVolume vol;
  ASSERT_TRUE(vol.Make("-F 32 -s 1", 260000, 0x0B));
  // 52 MiB in clusters of one 512-byte sector takes 106,496 clusters, enough for the 100,500 to be
  // moved.
  ASSERT_TRUE(zktest::PutVolumeFile(vol, "/Large file.bin", zktest::PatternBytes(52u << 20, 3)));
  const std::string before = zktest::ContentFingerprint(vol);
  ASSERT_TRUE(vol.Start());
  FAT_FILESYSTEM* fs = vol.TakeFs();
  ASSERT_NE(fs, nullptr);
  FAT_VOLUME_INFO* v = fs->volumeInfo;
  const Clusters c = ScanClusters(fs);
  const size_t moving = 100500;
  ASSERT_GT(c.used.size(), moving);
  ASSERT_GT(c.free.size(), moving);
  delete v->moveMap;
  v->moveMap = new CLUSTER_MAP_BLOCKS(v->clusterCount + 2);
  ASSERT_EQ(v->moveMap->MakeEmpty(true), 0u);
  // The last 100,500 used clusters go to the last 100,500 free ones in the same order, so no
  // target is a source.
  for (size_t i = 0; i < moving; ++i) v->moveMap->SetNextCluster(c.used[c.used.size() - moving + i], c.free[c.free.size() - moving + i]);
  {
    zktest::ProgressRecorder recorder;
    ASSERT_EQ(fs->ExecuteMoveMap(), 0u);
    const u32 shown = recorder.textShown["Processing cluster batch"];
    // One record per percent is about 1,005 clusters each; one more or less is allowed for
    // rounding at the ends.
    EXPECT_GE(shown, 99u);
    EXPECT_LE(shown, 101u);
  }
  vol.Stop();
  RunResult fsck = vol.Fsck();
  EXPECT_EQ(fsck.status, 0) << fsck.output;
  EXPECT_EQ(zktest::ContentFingerprint(vol), before);
}

// Every file's md5 as mtools reads a bare volume image, the files fsck.fat saves
// lost chains in left out.
std::string FileSums(const std::string& volumeImage, const std::string& out) {
  // The folder is emptied first, so files from an earlier call cannot slip into the sums. Sorting
  // fixes the order for comparison, and names end in a zero byte so that spaces in them do no
  // harm. If a step before find fails, its status is the one returned.
  RunResult r = zktest::Run("rm -rf " + zktest::Quote(out) + " && mkdir " + zktest::Quote(out) +
                            " && MTOOLS_SKIP_CHECK=1 mcopy -s -n -i " + zktest::Quote(volumeImage) + " '::*' " +
                            zktest::Quote(out) + "/ && cd " + zktest::Quote(out) +
                            " && find . -type f ! -name 'FSCK*.REC' -print0 | sort -z | xargs -0 md5sum 2>&1");
  return "status " + std::to_string(r.status) + "\n" + r.output;
}

// Interrupted after any of its writes, an evacuation that moves directory clusters
// and chain starts reports a failure and leaves nothing worse than fsck.fat can
// mend without losing a file: lost clusters, differing FAT copies, stale "." and
// ".." starts.
TEST(FatExecutorCuts, AnEvacuationCutAfterAnyWriteLeavesEveryFile) {
  const zktest::FatKind& kind = zktest::kFatKinds[1];   // FAT16: a FAT copy is one write
  FatTestVolume vol;
  ASSERT_TRUE(vol.Make(kind.mkfs, kind.sectors, kind.type));
  ASSERT_TRUE(zktest::FillMixedContent(vol));
  const std::string part = vol.Dir().File("part.img");
  ASSERT_TRUE(zktest::CutPartition(vol.Image(), vol.kStart, vol.Sectors(), part));
  const std::string sums = FileSums(part, vol.Dir().File("sums"));
  ASSERT_NE(sums.find("status 0\n"), std::string::npos) << sums;
  const std::string saved = vol.Dir().File("saved.img");
  // Each round starts from this copy, so every cut meets the same layout.
  ASSERT_EQ(zktest::Run("cp --sparse=always " + zktest::Quote(vol.Image()) + " " + zktest::Quote(saved)).status, 0);

  u32 first = 0, last = 0;
  bool clean = false;
  bool movedDirs = false, movedStarts = false;
  // n is the number of writes let through. It rises by one until the evacuation succeeds, so each
  // write in turn is the point of failure. The bound of 2000 ends the loop if success does not
  // come, and the check of clean then fails.
  for (u32 n = 0; n < 2000 && !clean; ++n) {
    SCOPED_TRACE("writes@0:" + std::to_string(n));
    ASSERT_EQ(zktest::Run("cp --sparse=always " + zktest::Quote(saved) + " " + zktest::Quote(vol.Image())).status, 0);
    ASSERT_TRUE(vol.Start());
    FAT_FILESYSTEM* fs = vol.TakeFs();
    ASSERT_NE(fs, nullptr);
    const Clusters c = ScanClusters(fs);
    // Worked out once, as the restored image is the same in every round. The range runs from the
    // lowest directory cluster to the last used cluster.
    if (n == 0) {
      ASSERT_FALSE(c.dirs.empty());
      first = *std::min_element(c.dirs.begin(), c.dirs.end());
      last = c.used.back();
      // These flags show at the end that the range really held directories and chain starts.
      for (u32 d : c.dirs) movedDirs = movedDirs || (d >= first && d <= last);
      for (u32 h : c.heads) movedStarts = movedStarts || (h >= first && h <= last);
    }
    // Writes counted from here.
    zktest::SetDiskEnvironment(vol.Dir(), vol.Image(), "writes@0:" + std::to_string(n));
    const ZKSTATUS rc = fs->EvacuateClusters(first, last);
    vol.Stop();
    // Lifted only after Stop, so closing the volume cannot complete the interrupted work with
    // writes that get through.
    zktest::SetDiskEnvironment(vol.Dir(), vol.Image());
    if (rc == ZK_OK) {
      clean = true;
      RunResult fsck = vol.Fsck();
      EXPECT_EQ(fsck.status, 0) << fsck.output;
      break;
    }
    EXPECT_NE(rc, ZK_OK);
    // What fsck.fat may find: lost clusters, differing copies, stale "." and "..".
    RunResult fsck = vol.Fsck();
    std::istringstream lines(fsck.output);
    for (std::string line; std::getline(lines, line);) {
      // The whole line must match. The empty first alternative lets blank lines pass, and
      // "Reclaimed 3 unused clusters (1536 bytes)." is allowed, while any message not listed fails
      // the test.
      static const std::regex allowed(
          "|fsck\\.fat .*|FATs differ but appear to be intact\\.|  Using first FAT\\.|"
          "Reclaimed [0-9]+ unused clusters? \\([0-9]+ bytes\\)\\.|Leaving filesystem unchanged\\.|"
          "/.*|  Invalid '\\.\\.?' entry in the (first|second) slot\\. Fixing\\.|"
          ".*: [0-9]+ files, [0-9]+/[0-9]+ clusters");
      EXPECT_TRUE(std::regex_match(line, allowed)) << line << "\n" << fsck.output;
    }
    // fsck.fat mends it, and every file is as it was.
    ASSERT_TRUE(zktest::CutPartition(vol.Image(), vol.kStart, vol.Sectors(), part));
    // The status is not tested, since fsck.fat also returns nonzero when it has repaired
    // something. The second run, which changes nothing, must find the volume whole. Only the
    // cut-out copy is repaired.
    zktest::Run("fsck.fat -a " + zktest::Quote(part));
    RunResult after = zktest::Run("fsck.fat -n " + zktest::Quote(part));
    EXPECT_EQ(after.status, 0) << after.output;
    EXPECT_EQ(FileSums(part, vol.Dir().File("sums")), sums);
  }
  EXPECT_TRUE(clean);
  EXPECT_TRUE(movedDirs);
  EXPECT_TRUE(movedStarts);
}

}  // namespace
