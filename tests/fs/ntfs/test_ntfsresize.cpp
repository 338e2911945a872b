// Growth and shrink of NTFS volumes with data all over them, checked by ntfs-3g's
// tools on the partition cut out at its new size; the FAT partition after it must
// keep every byte.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <iterator>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "NtfsFileOpsDisk.h"
#include "NtfsTestDisk.h"
#include "disk_Engine.h"
#include "engine/core/DbgMgr.h"
#include "engine/core/Progress.h"
#include "engine/core/Switches.h"
#include "engine/disk/LogIO.h"
#include "engine/fsbase/BadSect.h"
#include "engine/disk/PI.h"
#include "engine/fsbase/FsFactory.h"
#include "engine/fsbase/UsageBitmap.h"
#include "fs/ntfs/NtfsFrs.h"
#include "fs/ntfs/NtfsFs.h"
#include "fs/ntfs/NtfsResize.h"
#include "support/TestSupport.h"

namespace {

using ntfstest::RecordSector;
using zktest::Quote;

constexpr u32 kStart = 2048;
constexpr u32 kSects = 32768;    // 16 MiB
constexpr u32 kRoom = 24576;     // free space after it
constexpr u32 kFatStart = kStart + kSects + kRoom;
constexpr u32 kFatSects = 8192;

bool Tools() {
  for (const char* t : {"mkntfs", "ntfscp", "ntfscat", "ntfsls", "ntfsinfo", "ntfsresize", "ntfsfix",
                        "ntfssecaudit", "ntfstruncate", "ntfscluster", "sfdisk", "mkfs.fat"})
    if (!zktest::RequireTool(t)) return false;
  return true;
}

// Bytes that differ per file and do not compress.
std::string Bytes(size_t n, u32 seed) {
  std::string s(n, '\0');
  u32 x = seed * 2654435761u + 1;
  for (size_t i = 0; i < n; ++i) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    s[i] = static_cast<char>(x);
  }
  return s;
}

class ResizeDisk {
 public:
  // The NTFS partition's length (kSects unless set before Make); the free room and
  // the FAT partition follow it.
  void SetSects(u32 sects) {
    sects_ = sects;
    fatStart_ = kStart + sects + kRoom;
  }
  u32 Sects() const { return sects_; }
  bool Make(const std::string& mkntfsArgs) {
    img_ = dir_.File("resize disk.img");
    const std::string script = "label: dos\n" + std::to_string(kStart) + "," + std::to_string(sects_) + ",7\n" +
                               std::to_string(fatStart_) + "," + std::to_string(kFatSects) + ",6\n";
    return zktest::MakeImage(img_, (static_cast<u64>(fatStart_) + kFatSects + 2048) * 512, script) &&
           zktest::MkfsNtfs(img_, kStart, sects_, mkntfsArgs) && zktest::MkfsFat(img_, fatStart_, kFatSects, "-F 12") &&
           zktest::MarkPreferenceSector(img_);
  }
  std::string Cut(u32 sects, const std::string& name = "part.img") {
    const std::string part = dir_.File(name);
    EXPECT_TRUE(zktest::CutPartition(img_, kStart, sects, part));
    return part;
  }
  void Paste(const std::string& part) { EXPECT_TRUE(zktest::PastePartition(img_, kStart, part)); }
  std::string FatSha() {
    const std::string fat = dir_.File("fat.img");
    EXPECT_TRUE(zktest::CutPartition(img_, fatStart_, kFatSects, fat));
    return zktest::Sha256(fat);
  }
  bool Start(const std::string& faults = "") {
    Stop();
    if (!session_.Start(dir_, img_, Log(), faults)) return false;
    pi_ = zktest::PartitionAt(kStart);
    return pi_ != nullptr;
  }
  NTFS_FILESYSTEM* Open() { return ntfstest::OpenNtfsObject(pi_, &base_); }
  void Close() {
    if (base_) CloseFileSystem(&base_);
    base_ = nullptr;
  }
  void Stop() {
    Close();
    session_.Stop();
    pi_ = nullptr;
  }
  ~ResizeDisk() { Stop(); }
  PART_INFO* Part() const { return pi_; }
  std::string Log() const { return dir_.File("debug log.txt"); }
  std::string LogText() { return ntfstest::LogFileText(Log()); }
  const std::string& Image() const { return img_; }
  const zktest::TempDir& Dir() const { return dir_; }

 private:
  zktest::TempDir dir_;
  std::string img_;
  u32 sects_ = kSects;
  u32 fatStart_ = kFatStart;
  ntfstest::LoggedSession session_;
  PART_INFO* pi_ = nullptr;
  FILESYSTEM_BASE* base_ = nullptr;
};

// What a resize must keep: the listing with sizes and times, and every file's md5.
struct Snapshot {
  std::set<std::string> tree;
  std::set<std::string> names;
  std::map<std::string, std::string> md5;
};

Snapshot Take(const std::string& part, const std::vector<std::string>& files) {
  Snapshot s;
  s.tree = ntfstest::Tree(part, "-l");
  s.names = ntfstest::Tree(part);
  for (const std::string& f : files) s.md5[f] = ntfstest::Md5(part, f);
  return s;
}

u64 InfoClusters(const std::string& part) {
  const auto v = ntfstest::InfoValues(ntfstest::Info(part, "-m"), "Volume Size in Clusters:");
  return v.empty() ? 0 : std::stoull(v[0]);
}

class NtfsResize : public ::testing::Test {
 protected:
  // Files copied in by ntfscp, every other one deleted through the engine, then a
  // file that fills the holes (fragmented), a sparse one and a paging file.
  void Fill(const std::string& mkntfsArgs, u32 count, size_t bytes) {
    ASSERT_TRUE(Tools());
    ASSERT_TRUE(disk_.Make(mkntfsArgs));
    std::string part = disk_.Cut(disk_.Sects());
    std::string script = "set -e\n";
    for (u32 i = 0; i < count; ++i) {
      const std::string src = disk_.Dir().File("src" + std::to_string(i));
      ASSERT_TRUE(zktest::WriteFile(src, Bytes(bytes, i)));
      script += "ntfscp -q " + Quote(part) + " " + Quote(src) + " " + Quote("file " + std::to_string(i) + ".bin") + "\n";
    }
    const std::string sh = disk_.Dir().File("fill.sh");
    ASSERT_TRUE(zktest::WriteFile(sh, script));
    zktest::RunOk("bash " + Quote(sh) + " 2>&1");
    disk_.Paste(part);
    ASSERT_TRUE(disk_.Start());
    NTFS_FILESYSTEM* v = disk_.Open();
    ASSERT_NE(v, nullptr);
    ASSERT_EQ(v->Init(), ZK_OK);
    for (u32 i = 0; i < count; i += 2)
      ASSERT_EQ(v->DeleteFile(("\\file " + std::to_string(i) + ".bin").c_str()), ZK_OK) << i;
    ASSERT_EQ(v->UnInit(), ZK_OK);
    disk_.Stop();
    for (u32 i = 1; i < count; i += 2) files_.push_back("/file " + std::to_string(i) + ".bin");
    part = disk_.Cut(disk_.Sects());
    const std::string frag = disk_.Dir().File("fragmented");
    ASSERT_TRUE(zktest::WriteFile(frag, Bytes(bytes * 3, 777)));
    const std::string small = disk_.Dir().File("small");
    ASSERT_TRUE(zktest::WriteFile(small, Bytes(5000, 778)));
    const std::string paging = disk_.Dir().File("paging");
    ASSERT_TRUE(zktest::WriteFile(paging, Bytes(300000, 779)));
    zktest::RunOk("ntfscp -q " + Quote(part) + " " + Quote(frag) + " fragmented.bin 2>&1");
    zktest::RunOk("ntfscp -q " + Quote(part) + " " + Quote(small) + " sparse.bin 2>&1");
    zktest::RunOk("ntfscp -q " + Quote(part) + " " + Quote(paging) + " PAGEFILE.SYS 2>&1");
    const std::string inode =
        zktest::RunOk("ntfsinfo -F /sparse.bin " + Quote(part) + " 2>/dev/null | head -1").output;
    const u64 sparseRecord = std::stoull(inode.substr(inode.find("Inode ") + 6));
    zktest::RunOk("ntfstruncate " + Quote(part) + " " + std::to_string(sparseRecord) + " 900000 2>&1");
    disk_.Paste(part);
    for (const char* f : {"/fragmented.bin", "/sparse.bin", "/PAGEFILE.SYS"}) files_.push_back(f);
    before_ = Take(part, files_);
    ASSERT_EQ(before_.md5.size(), files_.size());
    fat_ = disk_.FatSha();
  }

  ZKSTATUS Resize(u32 sects, u32 keepTable = 0, u32 flags = 0, const std::string& faults = "") {
    EXPECT_TRUE(disk_.Start(faults));
    if (!disk_.Part()) return ~0u;
    const ZKSTATUS rc = ntfsResize(disk_.Part(), sects, keepTable, flags);
    disk_.Stop();
    return rc;
  }

  // Every check of a finished resize to sects sectors.
  // badSectors: the volume knows bad clusters (ntfsresize then wants -b).
  void Check(u32 sects, u32 entrySects, u32 clusterBytes, bool badSectors = false) {
    const auto table = zktest::SfdiskList(disk_.Image());
    ASSERT_GE(table.size(), 2u);
    EXPECT_EQ(table[0].size, entrySects);
    const std::string part = disk_.Cut(sects, "resized.img");
    const auto resize =
        zktest::Run(std::string("ntfsresize -i -f -n ") + (badSectors ? "-b " : "") + Quote(part) + " 2>&1");
    EXPECT_EQ(resize.status, 0) << resize.output;
    const auto fix = zktest::Run("ntfsfix -n " + Quote(part) + " 2>&1");
    EXPECT_EQ(fix.status, 0) << fix.output;
    EXPECT_EQ(InfoClusters(part), (sects - 1) / (clusterBytes / 512));
    const Snapshot after = Take(part, files_);
    EXPECT_EQ(after.tree, before_.tree);
    for (const auto& [f, md5] : before_.md5) EXPECT_EQ(after.md5.at(f), md5) << f;
    const auto audit = zktest::Run("ntfssecaudit -a " + Quote(part) + " 2>&1");
    EXPECT_EQ(audit.status, 0) << audit.output;
    EXPECT_EQ(disk_.FatSha(), fat_);
  }

  ResizeDisk disk_;
  std::vector<std::string> files_;
  Snapshot before_;
  std::string fat_;
};

struct ShrinkCase {
  const char* mkntfs;
  u32 clusterBytes;
  u32 count;
  size_t bytes;
};

class NtfsShrink : public NtfsResize, public ::testing::WithParamInterface<ShrinkCase> {};

TEST_P(NtfsShrink, ToAboutHalfMovesEverythingPastTheEnd) {
  const ShrinkCase c = GetParam();
  ASSERT_NO_FATAL_FAILURE(Fill(c.mkntfs, c.count, c.bytes));
  const u32 sects = 18432;   // 9 MiB: the log and the mirror lie past it
  ASSERT_EQ(Resize(sects), ZK_OK);
  Check(sects, sects, c.clusterBytes);
}

TEST_P(NtfsShrink, SameClusterCountOnlyChangesTheEntryAndTheTotal) {
  const ShrinkCase c = GetParam();
  ASSERT_NO_FATAL_FAILURE(Fill(c.mkntfs, c.count, c.bytes));
  const u32 spc = c.clusterBytes / 512;
  if (spc > 1) {
    // One sector less still leaves (S - 1) / spc clusters.
    ASSERT_EQ(Resize(kSects - 1, 1), ZK_OK);
    const auto table = zktest::SfdiskList(disk_.Image());
    ASSERT_GE(table.size(), 1u);
    EXPECT_EQ(table[0].size, kSects - 1) << "the same cluster count changes the entry whatever the flag";
    Check(kSects - 1, kSects - 1, c.clusterBytes);
  }
}

TEST_P(NtfsShrink, ToTheSmallestShrinkInPlace) {
  const ShrinkCase c = GetParam();
  ASSERT_NO_FATAL_FAILURE(Fill(c.mkntfs, c.count, c.bytes));
  ASSERT_TRUE(disk_.Start());
  NTFS_FILESYSTEM* v = disk_.Open();
  ASSERT_NE(v, nullptr);
  ASSERT_EQ(v->Init(), ZK_OK);
  u32 clusters = 0;
  ASSERT_EQ(v->CalcMinSotf(&clusters), ZK_OK);
  EXPECT_EQ(v->UnInit(), 0u);
  disk_.Stop();
  const u32 spc = c.clusterBytes / 512;
  const u32 sects = clusters * spc + 1;
  ASSERT_LT(sects, kSects);
  // The table keeps its entry: the partition is cut out at the volume's size.
  ASSERT_EQ(Resize(sects, 1), ZK_OK);
  Check(sects, kSects, c.clusterBytes);
}

INSTANTIATE_TEST_SUITE_P(Clusters, NtfsShrink,
                         ::testing::Values(ShrinkCase{"-c 512", 512, 40, 60000},
                                           ShrinkCase{"-c 4096", 4096, 40, 80000},
                                           ShrinkCase{"-c 65536", 65536, 24, 120000}),
                         [](const auto& info) { return "c" + std::to_string(info.param.clusterBytes); });

TEST_F(NtfsResize, GrowIntoTheFreeSpace) {
  ASSERT_NO_FATAL_FAILURE(Fill("-c 4096", 40, 80000));
  const u32 sects = kSects + kRoom;
  ASSERT_EQ(Resize(sects), ZK_OK);
  Check(sects, sects, 4096);
}

// A cut at every write of the resize in turn (the volume's records and bitmaps
// written up to it, nothing after), each on a fresh copy: the volume then mounts
// at its old size or its new one with every file intact.
class NtfsResizeCut : public NtfsResize {
 protected:
  static std::string ForcedMd5(const std::string& part, const std::string& path) {
    return zktest::RunOk("ntfscat -f " + Quote(part) + " " + Quote(path) + " 2>/dev/null | md5sum").output.substr(0, 32);
  }
  // name: the table line's name for the operation.
  void CutTable(u32 sects, u32 clusterBytes = 4096, const char* name = "") {
    const std::string orig = disk_.Dir().File("orig.img");
    zktest::RunOk("cp " + Quote(disk_.Image()) + " " + Quote(orig));
    const bool shrink = sects < disk_.Sects();
    const u64 oldTotal = disk_.Sects() - 1;
    u32 mirrorWindows = 0, bootWindows = 0, backupAtOldEnd = 0, mirrorsSet = 0, oldVolumes = 0, newVolumes = 0, leaked = 0;
    u32 n = 0;
    for (;; ++n) {
      ASSERT_LT(n, 5000u) << "the resize never ended";
      zktest::RunOk("cp " + Quote(orig) + " " + Quote(disk_.Image()));
      const ZKSTATUS rc = Resize(sects, 0, 0, "writes@0:" + std::to_string(n));
      if (rc == ZK_OK) break;
      SCOPED_TRACE("cut after " + std::to_string(n) + " writes, result " + std::to_string(rc));
      // A fresh engine start over the cut disk, then the peer checkers.
      ASSERT_TRUE(disk_.Start());
      disk_.Stop();
      const auto table = zktest::SfdiskList(disk_.Image());
      ASSERT_GE(table.size(), 2u);
      const u64 entry = table[0].size;
      if (shrink) {
        EXPECT_EQ(entry, disk_.Sects());
      } else {
        EXPECT_TRUE(entry == disk_.Sects() || entry == sects) << entry;
      }
      const std::string part = disk_.Cut(static_cast<u32>(entry), "cut.img");
      const std::string boot = zktest::ReadSectors(part, 0, 1);
      u64 total = 0;
      for (int i = 7; i >= 0; --i) total = total << 8 | static_cast<u8>(boot[40 + i]);
      EXPECT_LT(total, entry);
      if (total == oldTotal) {
        ++oldVolumes;
      } else {
        EXPECT_EQ(total, u64{sects} - 1);
        ++newVolumes;
      }
      auto check = zktest::Run("ntfsresize -i -f -n " + Quote(part) + " 2>&1");
      if (check.output.find("Bad $MFTMirr lcn") != std::string::npos) {
        // The one cut between the moved mirror's record and the boot sector that
        // names its place: ntfs-3g compares the two before anything else.
        ++mirrorWindows;
        EXPECT_LE(mirrorWindows, 1u) << check.output;
        continue;
      }
      if (check.output.find("$MFTMirr does not match $MFT") != std::string::npos) {
        // Records 0 to 3 went out before the mirror: ntfsfix sets the mirror right.
        ++mirrorsSet;
        zktest::RunOk("ntfsfix " + Quote(part) + " 2>&1");
        check = zktest::Run("ntfsresize -i -f -n " + Quote(part) + " 2>&1");
        SCOPED_TRACE("after ntfsfix: " + check.output);
      }
      EXPECT_EQ(check.output.find("missing"), std::string::npos) << check.output << zktest::Run("cmp -l " + Quote(orig) + " " + Quote(disk_.Image()) + " | awk '{print int(($1-1)/512)}' | uniq -c | head -20").output;
      if (check.status != 0) {
        ++leaked;
        EXPECT_NE(check.output.find("extra"), std::string::npos) << check.output;
        EXPECT_EQ(check.output.find("ERROR(") , std::string::npos) << check.output;
      }
      // ntfsfix's checks: the boot sector, its backup at the partition's end, the
      // mirror and the log. A boot sector and its backup are two writes: a cut
      // between them leaves the two different (the mirror's new place, the grown
      // size). Shrinking, the entry changes last: from the new boot sector on, the
      // old entry's last sector holds the old volume's backup until then. ntfsfix
      // sets both right.
      const auto fix = zktest::Run("ntfsfix -n " + Quote(part) + " 2>&1");
      if (fix.status != 0 && fix.output.find("alternate boot sector... BAD") != std::string::npos) {
        if (shrink && total != oldTotal) {
          ++backupAtOldEnd;
        } else {
          ++bootWindows;
          EXPECT_LE(bootWindows, 2u) << fix.output;
        }
        const std::string mended = disk_.Dir().File("mended.img");
        zktest::RunOk("cp " + Quote(part) + " " + Quote(mended));
        zktest::Run("ntfsfix " + Quote(mended) + " 2>&1");
        const auto again = zktest::Run("ntfsfix -n " + Quote(mended) + " 2>&1");
        EXPECT_EQ(again.status, 0) << again.output;
      } else {
        EXPECT_EQ(fix.status, 0) << fix.output;
      }
      // ntfsfix leaves the volume marked for a check: walked and read with force.
      std::set<std::string> walked = ntfstest::Tree(part, "-f");
      // ntfs-3g says on standard output that it forced the mount.
      for (auto i = walked.begin(); i != walked.end();)
        i = i->find("WARNING: Dirty volume") != std::string::npos ? walked.erase(i) : std::next(i);
      EXPECT_EQ(walked, before_.names);
      for (const auto& [f, md5] : before_.md5) EXPECT_EQ(ForcedMd5(part, f), md5) << f;
      EXPECT_EQ(disk_.FatSha(), fat_);
      if (HasFailure()) return;
    }
    std::printf("cut sweep | NTFS resize %s | writes %u | cuts %u | old %u | new %u | leaked only %u | mirror set "
                "right by ntfsfix %u | mirror record ahead of the boot sector %u | boot sector ahead of its backup %u | new volume, old backup at the entry's end %u\n",
                name, n, n, oldVolumes, newVolumes, leaked, mirrorsSet, mirrorWindows, bootWindows, backupAtOldEnd);
    Check(sects, sects, clusterBytes);
  }
};

TEST_F(NtfsResizeCut, ShrinkPastTheMirrorAndTheLog) {
  ASSERT_NO_FATAL_FAILURE(Fill("-c 4096", 12, 30000));
  CutTable(14336, 4096, "shrink past the mirror and the log");
}

TEST_F(NtfsResizeCut, GrowthThatMovesTheBitmap) {
  ASSERT_NO_FATAL_FAILURE(Fill("-c 512", 12, 30000));
  CutTable(kSects + kRoom, 512, "growth that moves the bitmap");
}

TEST_F(NtfsResizeCut, Growth) {
  ASSERT_NO_FATAL_FAILURE(Fill("-c 4096", 12, 30000));
  CutTable(kSects + kRoom, 4096, "growth");
}

// 64 KiB clusters, 32 MiB, to 137 clusters: the middle cluster is $Bitmap's, so the
// bitmap moves along with the log and the mirror.
TEST_F(NtfsResizeCut, ShrinkThatMovesTheBitmap) {
  disk_.SetSects(65536);
  ASSERT_NO_FATAL_FAILURE(Fill("-c 65536", 8, 100000));
  CutTable(137 * 128 + 1, 65536, "shrink that moves the bitmap");
}

// The shrink in place with a relocation list made as the resize entry makes it:
// the used runs past cluster N (the volume bitmap less the bad clusters), copied to
// free clusters from the low end up; cluster N itself is left to the shrink.
class NtfsShrinkOnTheFly : public NtfsResize {
 protected:
  struct Lists {
    std::vector<SOTF_EXTENT> from, to;
    void Link() {
      for (size_t i = 0; i + 1 < from.size(); ++i) from[i].next = &from[i + 1];
      for (size_t i = 0; i + 1 < to.size(); ++i) to[i].next = &to[i + 1];
    }
    SOTF_EXTENT* From() { return from.empty() ? nullptr : from.data(); }
    SOTF_EXTENT* To() { return to.empty() ? nullptr : to.data(); }
  };

  // Marks two free clusters bad, one below n and one past it; answers them.
  std::pair<u32, u32> AddBad(NTFS_FILESYSTEM* v, u32 n) {
    USAGE_BITMAP* map = v->VolumeBitmap();
    u32 low = n / 4, high = n + 40;
    while (map->IsSet(low)) ++low;
    while (map->IsSet(high)) ++high;
    BAD_SECT_LIST list;
    EXPECT_EQ(list.Add(low * 8), ZK_OK);
    EXPECT_EQ(list.Add(high * 8), ZK_OK);
    EXPECT_EQ(v->AddBadSectors(&list), ZK_OK);
    return {low, high};
  }

  Lists Build(NTFS_FILESYSTEM* v, u32 n) {
    Lists l;
    USAGE_BITMAP* used = nullptr;
    EXPECT_EQ(v->GenerateBitmap(&used, 2), ZK_OK);
    if (!used) return l;
    const u32 o = static_cast<u32>(v->ClusterCount());
    for (u32 c = n + 1; c < o; ++c) {
      if (!used->IsSet(c)) continue;
      if (!l.from.empty() && l.from.back().first + l.from.back().count == c) ++l.from.back().count;
      else l.from.push_back({c, 1, nullptr});
    }
    u64 need = 0;
    for (const SOTF_EXTENT& e : l.from) need += e.count;
    USAGE_BITMAP* bits = v->VolumeBitmap();
    for (u32 c = 1; c < n && need; ++c) {
      if (bits->IsSet(c) || c == n / 2) continue;
      if (!l.to.empty() && l.to.back().first + l.to.back().count == c) ++l.to.back().count;
      else l.to.push_back({c, 1, nullptr});
      --need;
    }
    EXPECT_EQ(need, 0u);
    l.Link();
    return l;
  }

  // The caller's part: the clusters copied to their new places.
  void Copy(NTFS_FILESYSTEM* v, const Lists& l) {
    std::vector<u32> from, to;
    for (const SOTF_EXTENT& e : l.from)
      for (u32 i = 0; i < e.count; ++i) from.push_back(e.first + i);
    for (const SOTF_EXTENT& e : l.to)
      for (u32 i = 0; i < e.count; ++i) to.push_back(e.first + i);
    ASSERT_EQ(from.size(), to.size());
    std::vector<u8> buffer(4096);
    for (size_t i = 0; i < from.size(); ++i) {
      ASSERT_EQ(zkLogRead(static_cast<u32>(v->handle), from[i] * 8, buffer.data(), 8), ZK_OK);
      ASSERT_EQ(zkLogWrite(static_cast<u32>(v->handle), to[i] * 8, buffer.data(), 8), ZK_OK);
    }
  }
};

TEST_F(NtfsShrinkOnTheFly, MovesTheListedRunsAndKeepsTheBadClustersBelowTheEnd) {
  ASSERT_NO_FATAL_FAILURE(Fill("-c 4096", 40, 80000));
  const u32 sects = 20480;
  const u32 n = (sects - 1) / 8;
  ASSERT_TRUE(disk_.Start());
  NTFS_FILESYSTEM* v = disk_.Open();
  ASSERT_NE(v, nullptr);
  ASSERT_EQ(v->Init(), ZK_OK);
  const auto [low, high] = AddBad(v, n);
  const bool endUsed = v->VolumeBitmap()->IsSet(n);
  ASSERT_TRUE(endUsed) << "the log reaches cluster N";
  Lists l = Build(v, n);
  ASSERT_FALSE(l.from.empty());
  ASSERT_NO_FATAL_FAILURE(Copy(v, l));
  ASSERT_EQ(v->Resize(kSects, sects, l.From(), l.To()), ZK_OK);
  disk_.Stop();
  const std::string log = disk_.LogText();
  EXPECT_NE(log.find("NtfsSOTF - Total Blocks moved = "), std::string::npos) << log;
  if (endUsed) {
    const size_t at = log.find("NtfsSOTF - End cluster moved to cluster ");
    ASSERT_NE(at, std::string::npos) << log;
    EXPECT_NE(std::stoul(log.substr(at + 40)), n / 2) << "never onto the middle cluster";
  }
  // The caller changes the entry: the partition is cut out at the new size.
  const std::string part = disk_.Cut(sects, "otf.img");
  const auto check = zktest::Run("ntfsresize -i -f -n -b " + Quote(part) + " 2>&1");
  EXPECT_EQ(check.status, 0) << check.output;
  EXPECT_EQ(zktest::Run("ntfsfix -n " + Quote(part) + " 2>&1").status, 0);
  EXPECT_EQ(InfoClusters(part), n);
  const Snapshot after = Take(part, files_);
  for (const auto& [f, md5] : before_.md5) {
    // The paging file keeps only its first cluster.
    if (f != "/PAGEFILE.SYS") {
      EXPECT_EQ(after.md5.at(f), md5) << f;
    }
  }
  const auto bad = zktest::Run("ntfscluster -c " + std::to_string(low) + " " + Quote(part) + " 2>&1");
  EXPECT_NE(bad.output.find("$BadClus"), std::string::npos) << bad.output;
  const std::string out = disk_.Dir().File("otf bitmap.bin");
  zktest::RunOk("ntfscat -i 6 " + Quote(part) + " > " + Quote(out) + " 2>/dev/null");
  const std::vector<u8> bits = ntfstest::ReadFile(out);
  ASSERT_GT(bits.size(), low / 8);
  EXPECT_TRUE(bits[low / 8] & (1u << (low % 8))) << "a bad cluster below the end stays used";
  EXPECT_GT(high, n);
  EXPECT_EQ(disk_.FatSha(), fat_);
}

TEST_F(NtfsShrinkOnTheFly, ConflictingNewRunsMoveNothing) {
  ASSERT_NO_FATAL_FAILURE(Fill("-c 4096", 40, 80000));
  const u32 sects = 20480;
  const u32 n = (sects - 1) / 8;
  struct Case {
    const char* name;
    const char* text;
  };
  for (const Case& c : {Case{"a new run in use", "zkShrinkNtfsOnTheFly fatal error, bitmap conflicts with pNewRuns."},
                        Case{"a new run past the end", "zkShrinkNtfsOnTheFly fatal error, cluster is outside partition."}}) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(disk_.Start());
    NTFS_FILESYSTEM* v = disk_.Open();
    ASSERT_NE(v, nullptr);
    ASSERT_EQ(v->Init(), ZK_OK);
    Lists l = Build(v, n);
    ASSERT_GE(l.to.size(), 1u);
    if (std::string(c.name) == "a new run in use") {
      l.to.back().first = v->MftFirstCluster();
    } else {
      l.to.back().first = n;
    }
    ASSERT_EQ(v->Resize(kSects, sects, l.From(), l.To()), ZK_SHRINK_ROOM);
    disk_.Stop();
    EXPECT_NE(disk_.LogText().find(c.text), std::string::npos) << disk_.LogText();
    // Nothing listed moved: the old size keeps every file.
    const std::string part = disk_.Cut(kSects, "conflict.img");
    for (const auto& [f, md5] : before_.md5)
      if (f != "/PAGEFILE.SYS") {
        EXPECT_EQ(ntfstest::Md5(part, f), md5) << f;
      }
    EXPECT_EQ(ntfstest::Tree(part), before_.names);
  }
}

// A record the walk rewrites cannot be written: the failure comes back and the old
// size keeps every file, its bitmap marking at most clusters no file uses.
TEST_F(NtfsResize, AFailingRecordWriteLeavesTheOldSize) {
  ASSERT_NO_FATAL_FAILURE(Fill("-c 4096", 40, 80000));
  const u32 sects = 18432;
  const u32 n = (sects - 1) / 8;
  std::string part = disk_.Cut(kSects);
  const std::string owners =
      zktest::RunOk("ntfscluster -c " + std::to_string(n) + "-4094 " + Quote(part) + " 2>/dev/null").output;
  const size_t at = owners.find("/file ");
  ASSERT_NE(at, std::string::npos) << owners;
  const size_t inode = owners.rfind("Inode ", at);
  const u32 record = static_cast<u32>(std::stoul(owners.substr(inode + 6)));
  const u64 sector = RecordSector(part, record, 4096);
  ASSERT_GT(sector, 0u);
  const std::string sha = zktest::Sha256(disk_.Image());
  const ZKSTATUS rc = Resize(sects, 0, 0, "write@0:" + std::to_string(kStart + sector));
  EXPECT_NE(rc, ZK_OK);
  EXPECT_NE(zktest::Sha256(disk_.Image()), sha) << "the walk had begun";
  const auto table = zktest::SfdiskList(disk_.Image());
  ASSERT_GE(table.size(), 2u);
  EXPECT_EQ(table[0].size, kSects);
  part = disk_.Cut(kSects, "failed.img");
  const auto check = zktest::Run("ntfsresize -i -f -n " + Quote(part) + " 2>&1");
  EXPECT_EQ(check.output.find("missing"), std::string::npos) << check.output;
  EXPECT_EQ(check.output.find("ERROR("), std::string::npos) << check.output;
  EXPECT_EQ(InfoClusters(part), (kSects - 1) / 8u);
  for (const auto& [f, md5] : before_.md5) EXPECT_EQ(ntfstest::Md5(part, f), md5) << f;
  EXPECT_EQ(ntfstest::Tree(part, "-l"), before_.tree);
  EXPECT_EQ(disk_.FatSha(), fat_);
}

// A record's unnamed $DATA runs as ntfsinfo shows them: (LCN, length) pairs.
std::vector<std::pair<u64, u64>> DataRuns(const std::string& part, u32 record) {
  const std::string text = ntfstest::Info(part, "-v -i " + std::to_string(record));
  std::vector<std::pair<u64, u64>> out;
  const size_t data = text.find("Dumping attribute $DATA");
  if (data == std::string::npos || text.find("Runlist:", data) == std::string::npos) return out;
  std::istringstream lines(text.substr(text.find("Runlist:", data)));
  std::string line;
  std::getline(lines, line);
  while (std::getline(lines, line)) {
    std::istringstream row(line);
    std::string vcn, lcn, length;
    if (!(row >> vcn >> lcn >> length) || vcn.rfind("0x", 0) != 0) break;
    out.emplace_back(std::stoull(lcn, nullptr, 16), std::stoull(length, nullptr, 16));
  }
  return out;
}

std::vector<std::pair<u64, u64>> BitmapRuns(const std::string& part) { return DataRuns(part, 6); }

// $Bad's length in bytes and the volume's in clusters, as ntfsinfo reads them.
u64 BadBytes(const std::string& part) {
  const auto sizes = ntfstest::InfoValues(ntfstest::Info(part, "-i 8"), "Data size:");
  return sizes.empty() ? 0 : std::stoull(sizes.back());
}

// A growth whose write fails once, at the new bitmap or at the records 6 and 8
// that describe the new size: the disk stays writable, yet after the failure
// nothing more of the new size reaches it (no record written at close). The
// volume is the old one with $Bad at its length, or the new one; ntfsfix finds
// nothing, ntfsresize at most leaked clusters, and every file reads as it was.
TEST_F(NtfsResize, GrowthWhoseWriteFailsOnceKeepsTheOldSizeWhole) {
  ASSERT_NO_FATAL_FAILURE(Fill("-c 4096", 12, 30000));
  const u32 sects = kSects + kRoom;
  const std::string old = disk_.Cut(kSects, "old.img");
  const auto bitmap = BitmapRuns(old);
  ASSERT_FALSE(bitmap.empty());
  struct Target {
    const char* name;
    u64 first, count;
  };
  const Target targets[] = {{"the bitmap", bitmap[0].first * 8, bitmap[0].second * 8},
                            {"record 6", RecordSector(old, 6, 4096), 2},
                            {"record 8", RecordSector(old, 8, 4096), 2}};
  const std::string orig = disk_.Dir().File("orig.img");
  zktest::RunOk("cp " + Quote(disk_.Image()) + " " + Quote(orig));
  for (const Target& t : targets) {
    ASSERT_GT(t.first, 0u) << t.name;
    const std::string range = std::to_string(kStart + t.first) + "-" + std::to_string(kStart + t.first + t.count - 1);
    u32 k = 1;
    for (;; ++k) {
      ASSERT_LT(k, 40u) << t.name;
      zktest::RunOk("cp " + Quote(orig) + " " + Quote(disk_.Image()));
      const ZKSTATUS rc = Resize(sects, 0, 0, "write@0:" + range + "#" + std::to_string(k));
      if (rc == ZK_OK) break;
      SCOPED_TRACE(std::string(t.name) + ": write " + std::to_string(k) + " failed with " + std::to_string(rc));
      const auto table = zktest::SfdiskList(disk_.Image());
      ASSERT_GE(table.size(), 2u);
      const u32 entry = static_cast<u32>(table[0].size);
      EXPECT_TRUE(entry == kSects || entry == sects) << entry;
      const std::string part = disk_.Cut(entry, "failed.img");
      const u64 clusters = InfoClusters(part);
      EXPECT_TRUE(clusters == (kSects - 1) / 8 || clusters == (sects - 1) / 8) << clusters;
      EXPECT_EQ(BadBytes(part), clusters * 4096);
      // The new size's last write (the bits the old size kept set) may leave
      // clusters marked that no file uses: leaked space only.
      const auto resize = zktest::Run("ntfsresize -i -f -n " + Quote(part) + " 2>&1");
      EXPECT_EQ(resize.output.find("missing"), std::string::npos) << resize.output;
      if (resize.status != 0) {
        EXPECT_NE(resize.output.find("extra cluster"), std::string::npos) << resize.output;
      }
      const auto fix = zktest::Run("ntfsfix -n " + Quote(part) + " 2>&1");
      EXPECT_EQ(fix.status, 0) << fix.output;
      EXPECT_EQ(ntfstest::Tree(part, "-l"), before_.tree);
      for (const auto& [f, md5] : before_.md5) EXPECT_EQ(ntfstest::Md5(part, f), md5) << f;
      EXPECT_EQ(disk_.FatSha(), fat_);
      if (HasFailure()) return;
    }
    EXPECT_GT(k, 1u) << t.name << ": no write of the growth touched it";
  }
  Check(sects, sects, 4096);
}

// Growth on 512-byte clusters needs a longer $Bitmap. mkntfs puts a file right
// after it, so the first growth moves it; a second growth then finds free clusters
// after its new place and grows it there.
TEST_F(NtfsResize, GrowthMovesTheBitmapThenGrowsItInPlace) {
  ASSERT_NO_FATAL_FAILURE(Fill("-c 512", 30, 30000));
  const auto old = BitmapRuns(disk_.Cut(kSects, "old.img"));
  ASSERT_EQ(old.size(), 1u);
  const u32 first = kSects + kRoom / 2;
  ASSERT_EQ(Resize(first), ZK_OK);
  Check(first, first, 512);
  const auto moved = BitmapRuns(disk_.Cut(first, "moved.img"));
  ASSERT_EQ(moved.size(), 1u);
  EXPECT_NE(moved[0].first, old[0].first);
  EXPECT_EQ(moved[0].second, ((first - 1 + 63) / 64 * 64 / 8 + 511) / 512);
  const u32 second = kSects + kRoom;
  ASSERT_EQ(Resize(second), ZK_OK);
  Check(second, second, 512);
  const auto grown = BitmapRuns(disk_.Cut(second, "grown.img"));
  ASSERT_EQ(grown.size(), 1u);
  EXPECT_EQ(grown[0].first, moved[0].first);
  EXPECT_EQ(grown[0].second, ((second - 1 + 63) / 64 * 64 / 8 + 511) / 512);
}

// Written through an ntfs-3g mount: 2,500 files in the root, compressed files,
// and filler files deleted again so that the rest lies all over the volume.
TEST_F(NtfsResize, ShrinkWithCompressedFilesAndACrowdedRoot) {
  ASSERT_TRUE(Tools());
  for (const char* t : {"ntfs-3g", "python3", "mountpoint"}) ASSERT_TRUE(zktest::RequireTool(t));
  ASSERT_TRUE(disk_.Make("-c 4096"));
  const std::string part = disk_.Cut(kSects);
  const std::string mnt = disk_.Dir().File("mnt");
  std::string text;
  for (int i = 0; text.size() < 300000; ++i) text += "line " + std::to_string(i % 977) + " of some text\n";
  const std::string textFile = disk_.Dir().File("text.txt");
  ASSERT_TRUE(zktest::WriteFile(textFile, text));
  const std::string script =
      "set -e\nmkdir -p " + Quote(mnt) + "\nntfs-3g -o compression,no_detach " + Quote(part) + " " + Quote(mnt) +
      " >/dev/null 2>&1 & pid=$!\nfor i in $(seq 100); do mountpoint -q " + Quote(mnt) +
      " && break; sleep 0.05; done\nif ! mountpoint -q " + Quote(mnt) + "; then kill $pid; exit 77; fi\n" +
      "trap 'cd /; umount " + Quote(mnt) + "; wait $pid' EXIT\ncd " + Quote(mnt) + "\n" +
      "for i in $(seq 30); do head -c 300000 /dev/urandom > filler$i; done\n" +
      "for i in $(seq 2500); do echo \"root file $i\" > r$i.txt; done\n" +
      "mkdir c\npython3 -c \"import os; os.setxattr('c', 'system.ntfs_attrib_be', bytes([0,0,8,0x10]))\"\n" +
      "for i in 1 2 3; do cp " + Quote(textFile) + " c/text$i.txt; done\n" +
      "head -c 200000 /dev/urandom > c/random.bin\n" +
      "for i in $(seq 30); do rm filler$i; done\n";
  const std::string sh = disk_.Dir().File("fuse.sh");
  ASSERT_TRUE(zktest::WriteFile(sh, script));
  const auto r = zktest::Run("bash " + Quote(sh) + " 2>&1");
  ASSERT_NE(r.status, 77) << "the fixture needs an ntfs-3g (FUSE) mount";
  ASSERT_EQ(r.status, 0) << r.output;
  disk_.Paste(part);
  for (const char* f : {"/c/text1.txt", "/c/text2.txt", "/c/text3.txt", "/c/random.bin"}) files_.push_back(f);
  for (int i = 1; i <= 2500; i += 99) files_.push_back("/r" + std::to_string(i) + ".txt");
  before_ = Take(part, files_);
  ASSERT_EQ(before_.names.size(), 2500u + 5u);
  const std::string info = ntfstest::Info(part, "-F /c/text1.txt");
  ASSERT_NE(info.find("COMPRESSED"), std::string::npos) << info;
  fat_ = disk_.FatSha();
  const u32 sects = 18432;
  ASSERT_EQ(Resize(sects), ZK_OK);
  Check(sects, sects, 4096);
}

// The walk alone: the MFT's first clusters, the mirror and a file's data lie in
// reserved extents and move out; the boot sector names the MFT's and the mirror's
// new places.
TEST_F(NtfsResize, RelocateClustersMovesTheMftAndTheMirror) {
  ASSERT_NO_FATAL_FAILURE(Fill("-c 4096", 20, 40000));
  ASSERT_TRUE(disk_.Start());
  NTFS_FILESYSTEM* v = disk_.Open();
  ASSERT_NE(v, nullptr);
  ASSERT_EQ(v->Init(), ZK_OK);
  const u32 mft = v->MftFirstCluster(), mirror = v->MirrorFirstCluster();
  ASSERT_NE(v->AddReservedExtent(mft, 4), nullptr);
  ASSERT_NE(v->AddReservedExtent(mirror, 1), nullptr);
  ASSERT_NE(v->AddReservedExtent(3000, 200), nullptr);
  ASSERT_EQ(RelocateClusters(v, nullptr, 0, 0, nullptr, nullptr, 0, 0, 0), ZK_OK);
  EXPECT_FALSE(v->IsReservedExtentInUse());
  const u32 newMft = v->MftFirstCluster(), newMirror = v->MirrorFirstCluster();
  EXPECT_NE(newMft, mft);
  EXPECT_NE(newMirror, mirror);
  EXPECT_EQ(v->UnInit(), ZK_OK);
  disk_.Stop();
  const std::string part = disk_.Cut(kSects, "walked.img");
  const std::string boot = zktest::ReadSectors(part, 0, 1);
  auto at = [&](int o) {
    u64 x = 0;
    for (int i = 7; i >= 0; --i) x = x << 8 | static_cast<u8>(boot[o + i]);
    return x;
  };
  EXPECT_EQ(at(48), newMft);
  EXPECT_EQ(at(56), newMirror);
  EXPECT_TRUE(ntfstest::VolumeClean(part));
  const Snapshot after = Take(part, files_);
  EXPECT_EQ(after.tree, before_.tree);
  for (const auto& [f, md5] : before_.md5) EXPECT_EQ(after.md5.at(f), md5) << f;
}

// Refusals come before any write: the image keeps every byte.
TEST_F(NtfsResize, RefusalsWriteNothing) {
  ASSERT_NO_FATAL_FAILURE(Fill("-c 4096", 40, 80000));
  const std::string sha = zktest::Sha256(disk_.Image());
  struct Case {
    const char* name;
    u32 sects;
    ZKSTATUS want;
    const char* logged;
  };
  const Case cases[] = {
      {"no room for the data", 4096, ZK_SHRINK_ROOM, "[IBITM04] error 506, deficient "},
      {"past the disk's end", kFatStart + kFatSects + 4096 - kStart, ~0u, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ZKSTATUS rc = Resize(c.sects);
    if (c.want == ~0u) {
      EXPECT_NE(rc, ZK_OK);
    } else {
      EXPECT_EQ(rc, c.want);
    }
    if (c.logged) {
      EXPECT_NE(disk_.LogText().find(c.logged), std::string::npos) << disk_.LogText();
    }
    EXPECT_EQ(zktest::Sha256(disk_.Image()), sha);
  }
}

TEST_F(NtfsResize, KeepTableLeavesTheEntry) {
  ASSERT_NO_FATAL_FAILURE(Fill("-c 4096", 40, 80000));
  ASSERT_EQ(Resize(20480, 1), ZK_OK);
  Check(20480, kSects, 4096);
}

// Growth with the new area tested: the unreadable sector's cluster joins $Bad at
// its own position and is used in the bitmap.
TEST_F(NtfsResize, GrowthTestsTheNewArea) {
  ASSERT_NO_FATAL_FAILURE(Fill("-c 4096", 40, 80000));
  const u32 sects = kSects + kRoom;
  const u32 badRel = kSects + 4000;
  ASSERT_EQ(Resize(sects, 0, NTFS_RESIZE_TEST_BAD, "read@0:" + std::to_string(kStart + badRel)), ZK_OK);
  Check(sects, sects, 4096, true);
  const std::string part = disk_.Cut(sects, "bad.img");
  const u32 cluster = badRel / 8;
  const auto owner = zktest::Run("ntfscluster -c " + std::to_string(cluster) + " " + Quote(part) + " 2>&1");
  EXPECT_NE(owner.output.find("$BadClus"), std::string::npos) << owner.output;
  const auto bad = zktest::Run("ntfsresize -i -f -n -b " + Quote(part) + " 2>&1");
  EXPECT_EQ(bad.status, 0) << bad.output;
  // Used in the bitmap: $Bitmap's bit for the cluster.
  const std::string out = disk_.Dir().File("bitmap.bin");
  zktest::RunOk("ntfscat -i 6 " + Quote(part) + " > " + Quote(out) + " 2>/dev/null");
  const std::vector<u8> bits = ntfstest::ReadFile(out);
  ASSERT_GT(bits.size(), cluster / 8);
  EXPECT_TRUE(bits[cluster / 8] & (1u << (cluster % 8)));
}

// What a host is shown while the resize runs under a caller's record: at every
// notification the caller's percent (the resize's own record has no text; its
// percent reaches the caller's unchanged) and the text of the stage's record.
class StageHost {
 public:
  static constexpr const char* kCallerText = "Resizing partition";
  struct Seen {
    std::string stage;
    u32 percent;
  };
  StageHost() {
    current_ = this;
    monitor_.SetMaxDepth(8);
    monitor_.SetCallback(&Host);
  }
  ~StageHost() { current_ = nullptr; }
  std::vector<Seen> seen;

  // The stages in the order they came, each once.
  std::vector<std::string> Stages() const {
    std::vector<std::string> out;
    for (const Seen& s : seen)
      if (!s.stage.empty() && (out.empty() || out.back() != s.stage)) out.push_back(s.stage);
    return out;
  }

 private:
  static u32 Host(u32 event, u32, u32 levels, u32, u32) {
    StageHost* h = current_;
    if (!h || event != ZK_PROGRESS_EVENT_NOTIFY) return 0;
    for (u32 level = 0; level < levels; ++level)
      if (std::string(h->monitor_.GetProgressText(level)) == kCallerText) {
        h->seen.push_back({level + 1 < levels ? h->monitor_.GetProgressText(level + 1) : "",
                           h->monitor_.GetProgressPercent(level)});
        break;
      }
    return 0;
  }
  static inline StageHost* current_ = nullptr;
  PROGRESS_MONITOR monitor_;
};

struct StageCase {
  const char* name;
  u32 sects;
  u32 flags;
  bool badSector;   // a sector of the new area reads badly
  bool walks;       // clusters lie in the way: the walk runs
  std::vector<std::string> stages;
};

// The stages' shares of the resize's record: reading 0-10, the bad-sector test
// 10-20, the structures 20-90, writing 90-100; the walk reports as it goes.
TEST_F(NtfsResize, ProgressShowsEachStageInItsRange) {
  const std::map<std::string, std::pair<u32, u32>> ranges = {
      {"Reading data", {0, 10}},
      {"Checking for bad sectors", {10, 20}},
      {"Clearing truncated partition", {20, 90}},
      {"Changing structures", {20, 90}},
      {"Writing data", {90, 100}},
  };
  const StageCase cases[] = {
      {"shrink", 18432, 0, false, true, {"Reading data", "Clearing truncated partition", "Writing data"}},
      {"growth with the test",
       kSects + kRoom,
       NTFS_RESIZE_TEST_BAD,
       true,
       false,
       {"Reading data", "Checking for bad sectors", "Changing structures", "Writing data"}},
  };
  ASSERT_NO_FATAL_FAILURE(Fill("-c 4096", 40, 80000));
  const std::string orig = disk_.Dir().File("orig.img");
  zktest::RunOk("cp " + Quote(disk_.Image()) + " " + Quote(orig));
  for (const StageCase& c : cases) {
    SCOPED_TRACE(c.name);
    zktest::RunOk("cp " + Quote(orig) + " " + Quote(disk_.Image()));
    ASSERT_TRUE(disk_.Start(c.badSector ? "read@0:" + std::to_string(kStart + kSects + 4000) : ""));
    StageHost host;
    u32 outer = 0;
    ZKSTATUS rc = ~0u;
    {
      Progress caller;
      caller.SetTextById(502);   // StageHost::kCallerText
      rc = ntfsResize(disk_.Part(), c.sects, 0, c.flags);
      outer = caller.GetPercent();
    }
    disk_.Stop();
    ASSERT_EQ(rc, ZK_OK);
    EXPECT_EQ(outer, 100u);
    EXPECT_EQ(host.Stages(), c.stages);
    u32 last = 0, walked = 0;
    std::set<u32> structures;
    std::string stage;
    for (const StageHost::Seen& s : host.seen) {
      EXPECT_GE(s.percent, last) << s.stage;
      last = s.percent;
      if (s.stage.empty()) continue;
      const auto range = ranges.at(s.stage);
      // A new stage's record shows the resize where the last one left it until
      // it reports.
      if (s.stage == stage) {
        EXPECT_GE(s.percent, range.first) << s.stage;
      }
      stage = s.stage;
      EXPECT_LE(s.percent, range.second) << s.stage;
      if (range.first == 20) structures.insert(s.percent);
    }
    for (u32 p : structures)
      if (p > 27 && p < 83) ++walked;
    if (c.walks) {
      EXPECT_GE(walked, 10u) << "the walk between 10 and 90 of its stage";
    }
    Check(c.sects, c.sects, 4096, c.badSector);
  }
}

// On 64 KiB clusters mkntfs puts $Bitmap low, at cluster 68 of a 32 MiB volume: a
// shrink to 137 clusters has its middle cluster there, so the bitmap moves (the log
// and the mirror past the end move too).
TEST_F(NtfsResize, ShrinkMovesTheBitmap) {
  disk_.SetSects(65536);
  ASSERT_NO_FATAL_FAILURE(Fill("-c 65536", 8, 100000));
  const auto old = BitmapRuns(disk_.Cut(disk_.Sects(), "old.img"));
  ASSERT_EQ(old.size(), 1u);
  const u32 n = 137;
  ASSERT_EQ(old[0].first, n / 2) << "the fixture wants the middle cluster in $Bitmap";
  const u32 sects = n * 128 + 1;
  ASSERT_EQ(Resize(sects), ZK_OK) << disk_.LogText();
  Check(sects, sects, 65536);
  const auto moved = BitmapRuns(disk_.Cut(sects, "moved.img"));
  ASSERT_EQ(moved.size(), 1u);
  EXPECT_NE(moved[0].first, old[0].first);
  EXPECT_LT(moved[0].first, n);
  EXPECT_EQ(moved[0].second, 1u);
}

// The MFT grown late: through an ntfs-3g mount the volume is filled, its top files
// deleted and 2,500 files made, so the MFT's new runs land near the end; then the
// big files go. A shrink to 2,400 clusters lies below those runs.
class NtfsLateMft : public NtfsResizeCut {
 protected:
  static constexpr u32 kN = 2400;
  void GrowMftLate() {
    ASSERT_TRUE(Tools());
    for (const char* t : {"ntfs-3g", "mountpoint"}) ASSERT_TRUE(zktest::RequireTool(t));
    ASSERT_TRUE(disk_.Make("-c 4096"));
    const std::string part = disk_.Cut(kSects);
    const std::string mnt = disk_.Dir().File("mnt");
    const std::string script =
        "mkdir -p " + Quote(mnt) + "\nntfs-3g -o no_detach " + Quote(part) + " " + Quote(mnt) +
        " >/dev/null 2>&1 & pid=$!\nfor i in $(seq 100); do mountpoint -q " + Quote(mnt) +
        " && break; sleep 0.05; done\nif ! mountpoint -q " + Quote(mnt) + "; then kill $pid; exit 77; fi\n" +
        "trap 'cd /; umount " + Quote(mnt) + "; wait $pid' EXIT\ncd " + Quote(mnt) + "\n" +
        "for i in $(seq 13); do head -c 1000000 /dev/urandom > big$i 2>/dev/null || true; done\n" +
        "set -e\nrm -f big12 big13\n" +
        "for i in $(seq 2500); do echo \"late $i\" > \"late $i.txt\"; done\n" +
        "for i in $(seq 2 11); do rm big$i; done\n";
    const std::string sh = disk_.Dir().File("fuse.sh");
    ASSERT_TRUE(zktest::WriteFile(sh, script));
    const auto r = zktest::Run("bash " + Quote(sh) + " 2>&1");
    ASSERT_NE(r.status, 77) << "the fixture needs an ntfs-3g (FUSE) mount";
    ASSERT_EQ(r.status, 0) << r.output;
    disk_.Paste(part);
    files_.push_back("/big1");
    for (int i = 1; i <= 2500; i += 97) files_.push_back("/late " + std::to_string(i) + ".txt");
    before_ = Take(part, files_);
    ASSERT_EQ(before_.names.size(), 2500u + 1u);
    fat_ = disk_.FatSha();
    u64 past = 0;
    for (const auto& [lcn, length] : DataRuns(part, 0))
      if (lcn + length > kN) past += lcn + length - std::max<u64>(lcn, kN);
    ASSERT_GT(past, 0u) << "the fixture wants MFT clusters past the new end";
  }
};

TEST_F(NtfsLateMft, ShrinkMovesTheMftDown) {
  ASSERT_NO_FATAL_FAILURE(GrowMftLate());
  const u32 sects = kN * 8 + 1;
  ASSERT_EQ(Resize(sects), ZK_OK) << disk_.LogText();
  Check(sects, sects, 4096);
  const auto after = DataRuns(disk_.Cut(sects, "moved.img"), 0);
  ASSERT_FALSE(after.empty());
  for (const auto& [lcn, length] : after) EXPECT_LE(lcn + length, kN);
}

TEST_F(NtfsLateMft, CutTableOfAShrinkThatMovesTheMft) {
  ASSERT_NO_FATAL_FAILURE(GrowMftLate());
  CutTable(kN * 8 + 1, 4096, "shrink that moves the MFT");
}

// $Boot's record that does not read ends a growth and a shrink with its step tag
// before anything is written.
TEST_F(NtfsResize, AnUnreadableBootRecordStopsBeforeAnyWrite) {
  ASSERT_NO_FATAL_FAILURE(Fill("-c 4096", 12, 30000));
  const u64 sector = RecordSector(disk_.Cut(kSects), 7, 4096);
  ASSERT_GT(sector, 0u);
  std::string record = zktest::ReadSectors(disk_.Image(), kStart + sector, 1);
  ASSERT_EQ(record.substr(0, 4), "FILE");
  record.replace(0, 4, "BAAD");
  ASSERT_TRUE(zktest::WriteSectors(disk_.Image(), kStart + sector, record));
  const std::string sha = zktest::Sha256(disk_.Image());
  for (u32 sects : {kSects + kRoom, 20480u}) {
    SCOPED_TRACE(sects);
    EXPECT_NE(Resize(sects), ZK_OK);
    EXPECT_NE(disk_.LogText().find("NTFS Resize: [OBOOT101] error "), std::string::npos) << disk_.LogText();
    EXPECT_EQ(zktest::Sha256(disk_.Image()), sha);
  }
}

}  // namespace
