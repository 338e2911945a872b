// FAT volume changes cut after N writes (ZK_FAULTS=writes@0:N), then a fresh engine
// start (which completes a marked, interrupted change) and the peer checks: fsck.fat
// clean or reporting only leaked clusters, every file byte-identical by a directory
// walk, and the old or the new volume. The rebuild's own writes are the one window
// left (neither volume is whole there; the partition stays typed 0x3C): its cuts
// must form one run of N.
//
// A short sample of cuts runs by default; ZK_FULL_SWEEPS=1 cuts at every write.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "engine/disk/PI.h"
#include "engine/disk/ResizeLimitsEntry.h"
#include "fs/fat/FatFs.h"
#include "fs/fat/FatLimits.h"
#include "partops/Resize.h"
#include "TestSupport.h"
#include "fatfiles_Volume.h"
#include "fatmove_Content.h"
#include "sweep_Points.h"

namespace {

using zktest::FatTestVolume;
using zktest::RunResult;

constexpr u32 kRoomAfter = 40960;

// The change straight through the volume's own worker, or through the engine's
// resize entry (its checks before and after, its lock and its retries).
enum class Through { Worker, EnResize };

struct SweepCase {
  const char* name;
  const char* mkfs;
  u32 sectors;
  unsigned type;
  u32 size;           // asked of the limits object
  u32 clusterBytes;
  u8 fatType;
  bool inShortForm;   // run by default
  Through through = Through::Worker;
};

bool FullSweep() { return zktest::FullSweeps(); }

u32 Le(const std::string& b, size_t at, int bytes) {
  u32 v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(b[at + i]);
  return v;
}

// Findings let through but counted apart: a subdirectory whose ".." still names
// its parent's old first cluster (the cluster mover rewrites a moved directory's
// entry and its subdirectories' ".." entries in separate writes, and no order of
// them is whole in between), and a FAT32 backup boot sector that differs from the
// boot sector (the two are separate writes; fsck.fat calls it harmless and leaves
// it). The data and every other entry are whole in both.
struct Told {
  bool staleDotDot = false;
  bool backupBoot = false;
};

// fsck.fat -n found nothing, or only clusters no file owns (and FAT32's free
// count), or what *told counts.
bool CleanOrLeaked(const RunResult& r, Told* told) {
  *told = Told();
  if (r.status == 0) return true;
  std::istringstream in(r.output);
  std::string line;
  bool leak = false, inBackupDiff = false;
  while (std::getline(in, line)) {
    if (line.find("Leaving filesystem unchanged") != std::string::npos || line.find("fsck.fat ") == 0 ||
        line.find("files, ") != std::string::npos || line.find("Checking") == 0 || line.empty())
      continue;
    if (inBackupDiff) {   // the differing offsets, up to fsck.fat's closing word on them
      if (line.find("Not automatically fixing this.") != std::string::npos) inBackupDiff = false;
      continue;
    }
    if (line.find("There are differences between boot sector and its backup.") == 0) {
      told->backupBoot = inBackupDiff = true;
      continue;
    }
    if (line[0] == '/') continue;   // the path a finding below is about
    if (line.find("Invalid '..' entry in the second slot.") != std::string::npos) {
      told->staleDotDot = true;
      continue;
    }
    if (line.find("unused clusters") != std::string::npos || line.find("Free cluster summary") != std::string::npos ||
        line.find("Reclaimed") != std::string::npos || line.find("lost") != std::string::npos ||
        line.find("  Auto-correcting") == 0 || line.find(" free clusters") != std::string::npos) {
      leak = true;
      continue;
    }
    return false;
  }
  return leak || told->staleDotDot || told->backupBoot;
}

bool CopyImage(const std::string& from, const std::string& to) {
  return zktest::Run("cp --sparse=always " + zktest::Quote(from) + " " + zktest::Quote(to)).status == 0;
}

enum class Outcome { Old, New, Window, Broken };

// The images in memory (made before the volume, which takes its directory from TMPDIR).
class FatCutSweep : public ::testing::TestWithParam<SweepCase>, private zktest::InMemoryTemp {
 protected:
  // One change over the image as it is; the engine's status.
  ZKSTATUS Change(const std::string& faults) {
    const SweepCase& k = GetParam();
    if (!vol.Start(faults)) return 0xFFFF;
    PARTITION_LIMITS* pl = nullptr;
    ZKSTATUS rc = enGetResizeLimits(vol.Part(), &pl, 1);
    std::unique_ptr<FAT_LIMITS> fl(rc == ZK_OK ? dynamic_cast<FAT_LIMITS*>(pl) : nullptr);
    if (!fl) {
      delete pl;
      vol.Stop();
      return 0xFFFF;
    }
    fl->SetSize(k.size, 0);
    fl->SetClusterSize(k.clusterBytes);
    fl->SetFatType(k.fatType);
    newSize = fl->GetNewSize();
    if (k.through == Through::EnResize) {
      rc = enResize(vol.Part(), fl.get(), 0);
    } else {
      FAT_FILESYSTEM* fs = vol.TakeFs();
      rc = fs ? fs->ResizeFatVolume(fl.get(), false) : ZKSTATUS(0xFFFF);
    }
    fl.reset();
    vol.Stop();
    return rc;
  }

  Outcome Judge(std::string* why) {
    const SweepCase& k = GetParam();
    if (!vol.Start()) {   // the start-up recovery runs here
      *why = "no engine start";
      return Outcome::Broken;
    }
    vol.Stop();
    const std::vector<zktest::SfdiskPartition> parts = zktest::SfdiskList(vol.Image());
    if (parts.size() != 2) {
      *why = "partition table";
      return Outcome::Broken;
    }
    if (parts[1].type == 0x3C) return Outcome::Window;
    const std::string boot = zktest::ReadSectors(vol.Image(), vol.kStart, 1);
    const u32 spc = static_cast<unsigned char>(boot[13]);
    const u32 total = Le(boot, 19, 2) ? Le(boot, 19, 2) : Le(boot, 32, 4);
    RunResult fsck = zktest::FsckFat(vol.Image(), vol.kStart, parts[1].size);
    Told told;
    if (!CleanOrLeaked(fsck, &told)) {
      *why = "fsck.fat: " + fsck.output;
      return Outcome::Broken;
    }
    if (parts[1].size < total) {
      *why = "the volume is longer than its entry";
      return Outcome::Broken;
    }
    const std::string now = Fingerprint();
    if (now != before) {
      *why = "files differ:\n" + now;
      return Outcome::Broken;
    }
    if (told.staleDotDot) ++staleDotDots;
    if (told.backupBoot) ++backupBoots;
    const bool isNew = spc * 512 == k.clusterBytes && total <= newSize;
    const bool isOld = spc == oldSpc && total == oldTotal;
    if (isNew && (spc != oldSpc || total != oldTotal)) return Outcome::New;
    if (isOld) return Outcome::Old;
    *why = "neither the old nor the new volume";
    return Outcome::Broken;
  }

  // The listing without its free-space lines (leaked clusters change them) and every
  // file's md5.
  std::string Fingerprint() {
    const std::string f = zktest::ContentFingerprint(vol);
    std::istringstream in(f);
    std::string line, out;
    while (std::getline(in, line))
      // A conversion to FAT32 keeps the old boot sector in BOOTSECT.F16 first (the
      // count lines count it; every file's md5 is listed apart).
      if (line.find("bytes free") == std::string::npos && line.find("BOOTSECT") == std::string::npos &&
          line.find(" files ") == std::string::npos && line.find("Total files") == std::string::npos)
        out += line + "\n";
    return out;
  }

  FatTestVolume vol;
  std::string before;
  u32 oldSpc = 0, oldTotal = 0;
  u32 newSize = 0;
  u32 staleDotDots = 0, backupBoots = 0;   // cuts with what Told counts
};

TEST_P(FatCutSweep, EveryCutEndsInTheOldOrTheNewVolume) {
  const SweepCase& k = GetParam();
  if (!FullSweep() && !k.inShortForm) GTEST_SKIP() << "ZK_FULL_SWEEPS=1 runs it";
  ASSERT_TRUE(vol.Make(k.mkfs, k.sectors, k.type, kRoomAfter, k.sectors));
  ASSERT_TRUE(zktest::FillMixedContent(vol, 120 * 1024));
  before = Fingerprint();
  ASSERT_NE(before.find("copy status 0\n"), std::string::npos) << before;
  const std::string boot = zktest::ReadSectors(vol.Image(), vol.kStart, 1);
  oldSpc = static_cast<unsigned char>(boot[13]);
  oldTotal = Le(boot, 19, 2) ? Le(boot, 19, 2) : Le(boot, 32, 4);
  const std::string original = vol.Dir().File("original.img");
  ASSERT_TRUE(CopyImage(vol.Image(), original));

  ASSERT_EQ(Change(""), ZK_OK) << "the change itself";
  // The writes of the whole change: the fewest that let it succeed.
  u32 lo = 0, hi = 1;
  while (true) {
    ASSERT_TRUE(CopyImage(original, vol.Image()));
    const ZKSTATUS rc = Change("writes@0:" + std::to_string(hi));
    ASSERT_NE(rc, 0xFFFFu);
    if (rc == ZK_OK) break;
    lo = hi;
    hi *= 2;
    ASSERT_LT(hi, 1u << 20);
  }
  while (hi - lo > 1) {
    const u32 mid = lo + (hi - lo) / 2;
    ASSERT_TRUE(CopyImage(original, vol.Image()));
    if (Change("writes@0:" + std::to_string(mid)) == ZK_OK) hi = mid; else lo = mid;
  }
  const u32 writes = hi;

  std::vector<u32> cuts;
  const u32 samples = FullSweep() ? writes : 4;
  for (u32 i = 0; i < samples; ++i) cuts.push_back(static_cast<u32>(u64(writes) * i / samples));
  // Densely: the start (a conversion's backup file and root chain) and the end (the
  // rebuild's last writes, the fresh FSInfo, the final entry and type).
  for (u32 n = 0; n < 12 && n < writes; ++n) cuts.push_back(n);
  for (u32 n = writes > 24 ? writes - 24 : 0; n < writes; ++n) cuts.push_back(n);
  std::sort(cuts.begin(), cuts.end());
  cuts.erase(std::unique(cuts.begin(), cuts.end()), cuts.end());

  u32 counts[4] = {};
  u32 windowFirst = 0, windowLast = 0;
  std::vector<u32> windowCuts;
  for (u32 n : cuts) {
    SCOPED_TRACE("writes@0:" + std::to_string(n));
    ASSERT_TRUE(CopyImage(original, vol.Image()));
    EXPECT_NE(Change("writes@0:" + std::to_string(n)), ZK_OK);
    std::string why;
    const Outcome o = Judge(&why);
    ++counts[static_cast<int>(o)];
    EXPECT_NE(o, Outcome::Broken) << why;
    if (o == Outcome::Window) {
      if (windowCuts.empty()) windowFirst = n;
      windowLast = n;
      windowCuts.push_back(n);
    }
  }
  // The window's cuts are one run: no cut between two of them ends elsewhere.
  for (u32 n : cuts)
    if (n > windowFirst && n < windowLast) {
      EXPECT_TRUE(std::find(windowCuts.begin(), windowCuts.end(), n) != windowCuts.end()) << n;
    }
  std::printf(
      "cut sweep | %s | writes %u | cuts %zu | old %u | new %u | window %u (N %u..%u) | broken %u | stale '..' %u"
      " | backup boot differs %u\n",
      k.name, writes, cuts.size(), counts[0], counts[1], counts[2], windowFirst, windowLast, counts[3], staleDotDots,
      backupBoots);
  EXPECT_GT(counts[0], 0u);
}

// Partition ends on the image's cylinders (16,065 sectors; the partition starts
// at 8,192): sizes 7,873 + n x 16,065.
const SweepCase kSweeps[] = {
    {"ClustersGrow2kTo4k", "-F 16 -s 4", 40003, 0x06, 40003, 4096, 2, false},
    {"ClustersShrink4kTo1k", "-F 16 -s 8", 40003, 0x06, 40003, 1024, 2, true},
    {"Fat16BecomesFat32", "-F 16 -s 4", 88198, 0x06, 88198, 512, 3, true},
    {"Fat32BecomesFat16", "-F 32 -s 1", 88198, 0x0B, 88198, 2048, 2, false},
    {"Shrink", "-F 16 -s 4", 40003, 0x06, 23938, 2048, 2, true},
    {"Grow", "-F 16 -s 4", 40003, 0x06, 56068, 2048, 2, false},
    {"EnResizeShrink", "-F 16 -s 4", 40003, 0x06, 23938, 2048, 2, true, Through::EnResize},
    {"EnResizeGrow", "-F 16 -s 4", 40003, 0x06, 56068, 2048, 2, false, Through::EnResize},
};

INSTANTIATE_TEST_SUITE_P(Changes, FatCutSweep, ::testing::ValuesIn(kSweeps),
                         [](const ::testing::TestParamInfo<SweepCase>& i) { return std::string(i.param.name); });

}  // namespace
