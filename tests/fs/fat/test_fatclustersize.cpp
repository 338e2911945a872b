// In-place changes of FAT volumes made by mkfs.fat and filled with mtools: other
// cluster sizes, FAT types, sizes and root sizes chosen through the limits object.
// fsck.fat, mtools, blkid and sfdisk judge every result; refused changes leave the
// image as it was.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/disk/LogIO.h"
#include "engine/disk/PI.h"
#include "engine/disk/ResizeLimitsEntry.h"
#include "engine/fsbase/BadSect.h"
#include "engine/fsbase/FsBase.h"
#include "fs/fat/FatFs.h"
#include "fs/fat/FatGeometry.h"
#include "fs/fat/FatLimits.h"
#include "partops/Resize.h"
#include "TestSupport.h"
#include "fatfiles_Volume.h"
#include "fatmove_Content.h"

namespace {

using zktest::FatTestVolume;
using zktest::RunResult;

constexpr u32 kRoomAfter = 40960;

struct Step {
  u32 size;          // asked of the limits object
  u32 clusterBytes;
  u8 fatType;        // 1, 2 or 3
  u32 rootEntries;   // 0: as the limits choose
};

struct ChangeCase {
  const char* name;
  const char* mkfs;
  u32 partition;     // sectors
  u32 formatted;     // sectors mkfs.fat formats
  unsigned type;
  std::vector<Step> steps;
};

std::string Lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

u32 Le(const std::string& b, size_t at, int bytes) {
  u32 v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(b[at + i]);
  return v;
}

// The rest of the line that starts with key.
std::string Field(const std::string& text, const std::string& key) {
  const std::string all = "\n" + text;
  const size_t at = all.find("\n" + key);
  if (at == std::string::npos) return "";
  const size_t from = at + 1 + key.size();
  const size_t end = all.find('\n', from);
  return all.substr(from, end == std::string::npos ? std::string::npos : end - from);
}

class FatChange : public ::testing::Test {
 protected:
  // Content, a file in the last cluster and two bad clusters among the free ones.
  void Fill() {
    ASSERT_TRUE(zktest::FillMixedContent(vol, 400 * 1024));
    ASSERT_TRUE(vol.Start());
    FAT_FILESYSTEM* fs = vol.TakeFs();
    ASSERT_NE(fs, nullptr);
    FAT_VOLUME_INFO* v = fs->volumeInfo;
    const u32 cb = v->sectorsPerCluster * 512;
    u32 freeBytes = v->GetFreeClusterCount() * cb;
    const u32 last = v->MaxCluster();
    ASSERT_EQ(v->GetNextCluster(last), 0u);
    BAD_SECT_LIST list;
    const u32 mid = v->MaxCluster() / 2;
    for (u32 c = mid, n = 0; c < last && n < 2; c += 7)
      if (v->GetNextCluster(c) == 0) {
        ASSERT_EQ(list.Add(vol.kStart + v->ClusterToSector(c) + (n ? v->sectorsPerCluster - 1 : 0)), 0u);
        bad.push_back(v->ClusterToSector(c) + (n ? v->sectorsPerCluster - 1 : 0));
        ++n;
        freeBytes -= cb;
      }
    ASSERT_EQ(fs->SetBadSectors(&list), 0u);
    const u32 fsInfo = v->fatType == FAT_TYPE_32 ? v->fsInfoSector : 0;
    vol.Stop();
    // mtools allocates from the FSInfo hint on: from cluster 2 here.
    if (fsInfo) {
      std::string s = zktest::ReadSectors(vol.Image(), vol.kStart + fsInfo, 1);
      s.replace(492, 4, "\xFF\xFF\xFF\xFF");
      ASSERT_TRUE(zktest::WriteSectors(vol.Image(), vol.kStart + fsInfo, s));
    }
    // A filler takes every free cluster but one, so the next file lands in the last.
    ASSERT_TRUE(zktest::PutVolumeFile(vol, "/FILLER.BIN", std::string(freeBytes - cb, 'f')));
    ASSERT_TRUE(zktest::PutVolumeFile(vol, "/LASTCLUS.TXT", zktest::PatternBytes(cb / 2 + 3, 11)));
    ASSERT_EQ(vol.Mtools("mdel ::/FILLER.BIN").status, 0);
    ASSERT_TRUE(vol.Start());
    fs = vol.TakeFs();
    ASSERT_NE(fs, nullptr);
    ASSERT_NE(fs->volumeInfo->GetNextCluster(fs->volumeInfo->MaxCluster()), 0u) << "nothing in the last cluster";
    vol.Stop();
    RunResult fsck = vol.Fsck();
    ASSERT_EQ(fsck.status, 0) << fsck.output;
  }

  // Listing without the free-space lines, attributes and every file's md5.
  std::string Fingerprint() {
    std::string f = zktest::ContentFingerprint(vol);
    EXPECT_NE(f.find("copy status 0\n"), std::string::npos) << f;
    std::string out;
    size_t from = 0;
    while (from < f.size()) {
      size_t end = f.find('\n', from);
      if (end == std::string::npos) end = f.size();
      const std::string line = f.substr(from, end - from);
      if (line.find("bytes free") == std::string::npos) out += line + "\n";
      from = end + 1;
    }
    RunResult a = vol.Mtools("mattrib -/ ::/");
    EXPECT_EQ(a.status, 0) << a.output;
    return out + a.output;
  }

  std::string Blkid() {
    return zktest::Run("blkid -p -O " + std::to_string(u64{vol.kStart} * 512) + " -o export " +
                       zktest::Quote(vol.Image()))
        .output;
  }

  // The limits object with the step's choice made; null when it was not admitted.
  std::unique_ptr<FAT_LIMITS> Choose(const Step& s) {
    PARTITION_LIMITS* pl = nullptr;
    EXPECT_EQ(enGetResizeLimits(vol.Part(), &pl, 1), 0u);
    std::unique_ptr<FAT_LIMITS> fl(dynamic_cast<FAT_LIMITS*>(pl));
    EXPECT_NE(fl, nullptr);
    if (!fl) {
      delete pl;
      return nullptr;
    }
    fl->SetSize(s.size, 0);
    fl->SetClusterSize(s.clusterBytes);
    fl->SetFatType(s.fatType);
    if (s.rootEntries) fl->SetFatTypeAndRootEntries(s.fatType, s.rootEntries);
    EXPECT_EQ(fl->GetNewClusterSize(), s.clusterBytes);
    EXPECT_EQ(fl->GetFatType(), s.fatType);
    if (fl->GetNewClusterSize() != s.clusterBytes || fl->GetFatType() != s.fatType) return nullptr;
    return fl;
  }

  void CheckVolume(const Step& s, u32 size, const std::string& before, const std::string& uuid, u8 oldType) {
    RunResult fsck = zktest::FsckFat(vol.Image(), vol.kStart, size);
    EXPECT_EQ(fsck.status, 0) << fsck.output;
    if (oldType != 3 && s.fatType == 3) {
      // The old boot sector is kept in the root.
      RunResult l = vol.Mtools("mdir -a ::/BOOTSECT.F16");
      EXPECT_EQ(l.status, 0) << l.output;
      EXPECT_EQ(vol.Mtools("mattrib -r -s -h ::/BOOTSECT.F16").status, 0);
      EXPECT_EQ(vol.Mtools("mdel ::/BOOTSECT.F16").status, 0);
    }
    const std::string after = Fingerprint();
    if (oldType == 3 && s.fatType != 3) {
      EXPECT_EQ(Lower(after), Lower(before));
    } else {
      EXPECT_EQ(after, before);
    }
    const std::string id = Blkid();
    EXPECT_EQ(Field(id, "UUID="), uuid);
    EXPECT_EQ(Field(id, "VERSION="), s.fatType == 3 ? "FAT32" : s.fatType == 2 ? "FAT16" : "FAT12");
    RunResult info = vol.Mtools("minfo ::");
    EXPECT_EQ(Field(info.output, "cluster size: "), std::to_string(s.clusterBytes / 512) + " sectors") << info.output;
    const std::vector<zktest::SfdiskPartition> parts = zktest::SfdiskList(vol.Image());
    ASSERT_EQ(parts.size(), 2u);
    EXPECT_EQ(parts[1].size, size);
    const unsigned t = parts[1].type;
    if (s.fatType == 3) {
      EXPECT_TRUE(t == 0x0B || t == 0x0C) << t;
    } else if (s.fatType == 2) {
      EXPECT_TRUE(t == 0x04 || t == 0x06 || t == 0x0E) << t;
    } else {
      EXPECT_EQ(t, 0x01u);
    }
    // FAT copies alike; FAT32: the backup boot sector is the primary.
    const std::string boot = zktest::ReadSectors(vol.Image(), vol.kStart, 1);
    const u32 reserved = Le(boot, 14, 2), fats = static_cast<unsigned char>(boot[16]);
    u32 fatSectors = Le(boot, 22, 2);
    if (fatSectors == 0) fatSectors = Le(boot, 36, 4);
    ASSERT_EQ(fats, 2u);
    EXPECT_TRUE(zktest::ReadSectors(vol.Image(), vol.kStart + reserved, fatSectors) ==
                zktest::ReadSectors(vol.Image(), vol.kStart + reserved + fatSectors, fatSectors));
    if (s.fatType == 3) {
      const u32 backup = Le(boot, 50, 2);
      ASSERT_EQ(backup, 6u);
      EXPECT_TRUE(zktest::ReadSectors(vol.Image(), vol.kStart + backup, 1) == boot);
    }
    // The bad sectors still lie in bad clusters.
    ASSERT_TRUE(vol.Start());
    FAT_FILESYSTEM* fs = vol.TakeFs();
    ASSERT_NE(fs, nullptr);
    FAT_VOLUME_INFO* v = fs->volumeInfo;
    EXPECT_EQ(v->sectorsPerCluster * 512u, s.clusterBytes);
    for (u32 b : bad)
      if (b < v->ClusterToSector(v->MaxCluster() + 1)) {
        EXPECT_TRUE(FatIsBad(v->GetNextCluster(v->SectorToCluster(b)))) << b;
      }
    vol.Stop();
  }

  FatTestVolume vol;
  std::vector<u32> bad;   // partition-relative
};

class FatClusterSize : public FatChange, public ::testing::WithParamInterface<ChangeCase> {};

TEST_P(FatClusterSize, EveryFileAndNameSurvivesTheChange) {
  const ChangeCase& k = GetParam();
  ASSERT_TRUE(vol.Make(k.mkfs, k.partition, k.type, kRoomAfter, k.formatted));
  Fill();
  std::string before = Fingerprint();
  const std::string uuid = Field(Blkid(), "UUID=");
  ASSERT_FALSE(uuid.empty());
  u8 oldType = k.type == 0x0B ? 3 : k.type == 0x01 ? 1 : 2;
  for (const Step& s : k.steps) {
    SCOPED_TRACE(std::to_string(s.clusterBytes) + " bytes, type " + std::to_string(s.fatType));
    ASSERT_TRUE(vol.Start());
    std::unique_ptr<FAT_LIMITS> limits = Choose(s);
    ASSERT_NE(limits, nullptr);
    const u32 size = limits->GetNewSize();
    if (s.rootEntries) {
      EXPECT_EQ(limits->GetNewRootEntries(), s.rootEntries);
    }
    FAT_FILESYSTEM* fs = vol.TakeFs();
    ASSERT_NE(fs, nullptr);
    // Added sectors are read-tested (none of them is bad).
    ASSERT_EQ(fs->ResizeFatVolume(limits.get(), true), 0u);
    if (s.rootEntries) {
      EXPECT_EQ(fs->volumeInfo->rootEntries, s.rootEntries);
    }
    limits.reset();
    vol.Stop();
    CheckVolume(s, size, before, uuid, oldType);
    if (HasFailure()) return;
    before = Fingerprint();
    oldType = s.fatType;
  }
}

// The limits object puts partition ends on the image's cylinders (16,065 sectors;
// the partition starts at 8,192): sizes 7,873 + n x 16,065.
const ChangeCase kChanges[] = {
    {"Fat16Grows2kTo4kTo32k", "-F 16 -s 4", 40003, 40003, 0x06, {{40003, 4096, 2, 0}, {40003, 32768, 1, 0}}},
    {"Fat16Shrinks4kTo1k", "-F 16 -s 8", 40003, 40003, 0x06, {{40003, 1024, 2, 0}}},
    {"Fat16BecomesFat32", "-F 16 -s 4", 88198, 88198, 0x06, {{88198, 512, 3, 0}}},
    {"Fat32BecomesFat16", "-F 32 -s 1", 88198, 88198, 0x0B, {{88198, 2048, 2, 0}}},
    {"Fat12GrowsIntoFat16", "-F 12 -s 2", 7873, 7873, 0x01, {{23938, 1024, 2, 0}}},
    {"PlainGrowAndShrink", "-F 16 -s 4", 40003, 40003, 0x06, {{56068, 2048, 2, 0}, {23938, 2048, 2, 0}}},
    // The volume fills its partition (whole KiB, no rounding): its size is kept.
    {"RootSize", "-F 16 -s 4 -a", 56068, 56068, 0x06, {{56068, 2048, 2, 1024}}},
};

INSTANTIATE_TEST_SUITE_P(Changes, FatClusterSize, ::testing::ValuesIn(kChanges),
                         [](const ::testing::TestParamInfo<ChangeCase>& i) { return std::string(i.param.name); });

// The caller copies the clusters past the new end lower down (as dd would), the
// resize slot re-places them and rebuilds the volume at its new size.
TEST_F(FatChange, AShrinkAfterTheCallerMovedTheTail) {
  constexpr u32 kNew = 23938;
  ASSERT_TRUE(vol.Make("-F 16 -s 4", 40003, 0x06, kRoomAfter, 40003));
  Fill();
  const std::string before = Fingerprint();
  const std::string uuid = Field(Blkid(), "UUID=");
  ASSERT_TRUE(vol.Start());
  FAT_FILESYSTEM* fs = vol.TakeFs();
  ASSERT_NE(fs, nullptr);
  FAT_VOLUME_INFO* v = fs->volumeInfo;
  const u32 spc = v->sectorsPerCluster;
  const u32 h = static_cast<u32>(fs->handle);
  FILE_EXTENTS from, to;
  std::vector<u8> buf(spc * 512);
  u32 target = 2;
  u32 moved = 0;
  for (u32 c = v->SectorToCluster(kNew - 2048); c <= v->MaxCluster(); ++c) {
    const u32 e = v->GetNextCluster(c);
    if (e == 0 || FatIsBad(e)) continue;
    while (v->GetNextCluster(target) != 0) ++target;
    ASSERT_LT(v->ClusterToSector(target) + spc, kNew - 2048);
    ASSERT_EQ(zkLogRead(h, v->ClusterToSector(c), buf.data(), spc), 0u);
    ASSERT_EQ(zkLogWrite(h, v->ClusterToSector(target), buf.data(), spc), 0u);
    ASSERT_EQ(from.Add(v->ClusterToSector(c), spc), 0u);
    ASSERT_EQ(to.Add(v->ClusterToSector(target), spc), 0u);
    ++target;
    ++moved;
  }
  ASSERT_GT(moved, 0u);   // at least the file in the last cluster
  ASSERT_EQ(fs->Resize(0, kNew, &from, &to), 0u);
  vol.Stop();
  CheckVolume({kNew, 2048, 2, 0}, kNew, before, uuid, 2);
}

// A grow that fails after the partition entry was lengthened gets the old length
// back; the volume stays typed 0x3C, as the rebuild had begun.
TEST_F(FatChange, AFailedGrowGetsItsOldLengthBack) {
  ASSERT_TRUE(vol.Make("-F 16 -s 4", 40003, 0x06, kRoomAfter, 40003));
  ASSERT_TRUE(zktest::FillMixedContent(vol, 100 * 1024));
  // The rebuild's boot-sector write fails.
  ASSERT_TRUE(vol.Start("write@0:" + std::to_string(vol.kStart)));
  std::unique_ptr<FAT_LIMITS> limits = Choose({56068, 2048, 2, 0});
  ASSERT_NE(limits, nullptr);
  ASSERT_EQ(limits->GetNewSize(), 56068u);
  FAT_FILESYSTEM* fs = vol.TakeFs();
  ASSERT_NE(fs, nullptr);
  EXPECT_NE(fs->ResizeFatVolume(limits.get(), false), 0u);
  EXPECT_EQ(vol.Part()->NumSects, 40003u);
  vol.Stop();
  const std::vector<zktest::SfdiskPartition> parts = zktest::SfdiskList(vol.Image());
  ASSERT_EQ(parts.size(), 2u);
  EXPECT_EQ(parts[1].size, 40003u);
  EXPECT_EQ(parts[1].type, 0x3Cu);
}

// Whatever refuses a change does so before the first write.
TEST_F(FatChange, RefusedChangesLeaveTheImageAsItWas) {
  struct Case {
    const char* what;
    const char* mkfs;
    u32 sectors;
    unsigned type;
    std::function<void(FatTestVolume&)> prepare;
    u32 clusterBytes;
    u8 fatType;
    bool exact;   // the choice placed as it stands, past the limits tables
    ZKSTATUS want;
  };
  const Case cases[] = {
      {"FAT16 with too few clusters for it", "-F 16 -s 4", 40003, 0x06,
       [](FatTestVolume& v) { ASSERT_TRUE(zktest::FillMixedContent(v, 100 * 1024)); }, 32768, 2, true, 2026},
      {"a bad cluster where the larger FATs go", "-F 16 -s 8", 40003, 0x06,
       [](FatTestVolume& v) {
         ASSERT_TRUE(v.Start());
         FAT_FILESYSTEM* fs = v.TakeFs();
         ASSERT_NE(fs, nullptr);
         BAD_SECT_LIST list;
         ASSERT_EQ(list.Add(v.kStart + fs->volumeInfo->ClusterToSector(3)), 0u);
         ASSERT_EQ(fs->SetBadSectors(&list), 0u);
         v.Stop();
         ASSERT_TRUE(zktest::FillMixedContent(v, 100 * 1024));
       },
       1024, 2, false, ZK_FS_AREA},
      {"more one-cluster files than the larger clusters give groups", "-F 12 -s 2", 7873, 0x01,
       [](FatTestVolume& v) {
         const std::string many = v.Dir().File("many");
         ASSERT_EQ(zktest::Run("mkdir " + zktest::Quote(many)).status, 0);
         for (int i = 0; i < 140; ++i) ASSERT_TRUE(zktest::WriteFile(many + "/F" + std::to_string(i) + ".TXT", "x"));
         ASSERT_TRUE(zktest::MmdIn(v.Image(), v.kStart, "/MANY"));
         RunResult r = zktest::Run("MTOOLS_SKIP_CHECK=1 mcopy -i " + zktest::MtoolsImage(v.Image(), v.kStart) +
                                   " " + zktest::Quote(many) + "/* ::/MANY/ 2>&1");
         ASSERT_EQ(r.status, 0) << r.output;
       },
       32768, 1, true, ZK_LIMITS},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    vol.Stop();
    ASSERT_TRUE(vol.Make(k.mkfs, k.sectors, k.type, kRoomAfter, k.sectors));
    k.prepare(vol);
    if (HasFatalFailure()) return;
    const std::string sha = zktest::Sha256(vol.Image());
    ASSERT_TRUE(vol.Start());
    std::unique_ptr<FAT_LIMITS> limits;
    if (k.exact) {
      PARTITION_LIMITS* pl = nullptr;
      ASSERT_EQ(enGetResizeLimits(vol.Part(), &pl, 1), 0u);
      limits.reset(dynamic_cast<FAT_LIMITS*>(pl));
      ASSERT_NE(limits, nullptr);
    } else {
      limits = Choose({k.sectors, k.clusterBytes, k.fatType, 0});
      ASSERT_NE(limits, nullptr);
    }
    FAT_FILESYSTEM* fs = vol.TakeFs();
    ASSERT_NE(fs, nullptr);
    if (k.exact) {
      limits->SetNewStartAndSize(vol.Part()->StartSect, vol.Part()->NumSects, k.clusterBytes);
      limits->SetFatTypeAndRootEntries(k.fatType, fs->volumeInfo->rootEntries);
    }
    EXPECT_EQ(fs->ResizeFatVolume(limits.get(), false), k.want);
    vol.Stop();
    EXPECT_EQ(zktest::Sha256(vol.Image()), sha);
  }
}

// Without "EA DATA. SF" the no-fail resize lets the old volume take the added
// sectors before anything moves; a full volume must move its displaced clusters
// there, past cluster 0xFFFF when it becomes FAT32 with small clusters.
TEST_F(FatChange, GrowthWithoutAnEaFileMovesIntoTheAddedSectors) {
  struct Case {
    const char* what;
    const char* mkfs;
    bool full;   // every free cluster taken before the change
    Step step;
  };
  const Case cases[] = {
      {"a plain grow", "-F 16 -s 4", false, {56068, 2048, 2, 0}},
      {"a grow into larger clusters", "-F 16 -s 4", false, {56068, 4096, 2, 0}},
      {"a full FAT16 grown into FAT32", "-F 16 -s 1", true, {72133, 512, 3, 0}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    vol.Stop();
    bad.clear();
    ASSERT_TRUE(vol.Make(k.mkfs, 40003, 0x06, kRoomAfter, 40003));
    Fill();
    if (HasFatalFailure()) return;
    if (k.full) {
      ASSERT_TRUE(vol.Start());
      FAT_FILESYSTEM* fs = vol.TakeFs();
      ASSERT_NE(fs, nullptr);
      const u32 freeBytes = fs->volumeInfo->GetFreeClusterCount() * fs->volumeInfo->sectorsPerCluster * 512;
      vol.Stop();
      ASSERT_TRUE(zktest::PutVolumeFile(vol, "/FULL.BIN", zktest::PatternBytes(freeBytes, 5)));
    }
    const std::string before = Fingerprint();
    const std::string uuid = Field(Blkid(), "UUID=");
    ASSERT_TRUE(vol.Start());
    PARTITION_LIMITS* pl = nullptr;
    ASSERT_EQ(enGetNoFailResizeLimits(vol.Part(), &pl, 1), 0u);
    std::unique_ptr<FAT_LIMITS> limits(dynamic_cast<FAT_LIMITS*>(pl));
    ASSERT_NE(limits, nullptr);
    limits->SetSize(k.step.size, 0);
    limits->SetClusterSize(k.step.clusterBytes);
    limits->SetFatType(k.step.fatType);
    ASSERT_EQ(limits->GetNewSize(), k.step.size);
    ASSERT_EQ(limits->GetNewClusterSize(), k.step.clusterBytes);
    ASSERT_EQ(limits->GetFatType(), k.step.fatType);
    ASSERT_EQ(enNoFailResize(vol.Part(), limits.get(), 0), 0u);
    EXPECT_EQ(vol.Part()->NumSects, k.step.size);
    limits.reset();
    vol.Stop();
    CheckVolume(k.step, k.step.size, before, uuid, 2);
    if (HasFailure()) return;
  }
}

}  // namespace

namespace {

// A length the partition table refuses (off every cylinder and MiB; past the room
// after the partition) is refused before the volume is touched.
TEST_F(FatChange, AnEntryLengthTheTableRefusesWritesNothing) {
  struct Case {
    const char* what;
    const char* mkfs;
    u32 sectors;
    unsigned type;
    u32 size;           // 0: as the limits place it
    u32 clusterBytes;   // 0: as it is
    ZKSTATUS want;
  };
  const Case cases[] = {
      {"a FAT16 grown to a length off the cylinders", "-F 16 -s 4", 40003, 0x06, 41003, 0, 720},
      {"FAT32 clusters of 16 KiB that need more sectors than the disk has", "-F 32 -s 1", 88198, 0x0B, 0, 16384,
       719},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    vol.Stop();
    ASSERT_TRUE(vol.Make(k.mkfs, k.sectors, k.type, kRoomAfter, k.sectors));
    ASSERT_TRUE(zktest::FillMixedContent(vol, 100 * 1024));
    const std::string sha = zktest::Sha256(vol.Image());
    ASSERT_TRUE(vol.Start());
    PARTITION_LIMITS* pl = nullptr;
    ASSERT_EQ(enGetResizeLimits(vol.Part(), &pl, 1), 0u);
    std::unique_ptr<FAT_LIMITS> limits(dynamic_cast<FAT_LIMITS*>(pl));
    ASSERT_NE(limits, nullptr);
    if (k.size) {
      limits->SetSize(k.size, 0);
      ASSERT_EQ(limits->GetNewSize(), k.size);
    }
    if (k.clusterBytes) {
      limits->SetClusterSize(k.clusterBytes);
      ASSERT_EQ(limits->GetNewClusterSize(), k.clusterBytes);
    }
    FAT_FILESYSTEM* fs = vol.TakeFs();
    ASSERT_NE(fs, nullptr);
    EXPECT_EQ(fs->ResizeFatVolume(limits.get(), false), k.want);
    limits.reset();
    vol.Stop();
    EXPECT_EQ(zktest::Sha256(vol.Image()), sha);
  }
}

}  // namespace
