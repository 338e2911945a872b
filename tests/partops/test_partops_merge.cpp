// The merge entry over images made by sfdisk, mkfs.fat and mke2fs: the refusals
// (two disks, a data partition between, bad names, other kinds, a damaged second,
// a failed join) leave the image as it was, fstab and grub.conf on a third ext2
// partition included; after a join the boot files follow the removed partition's
// numbers, the receiver taking the removed one's.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "engine/core/DbgMgr.h"
#include "engine/core/Switches.h"
#include "engine/disk/Disk.h"
#include "engine/disk/PI.h"
#include "engine/disk/PtEdit.h"
#include "partops/Merge.h"
#include "platform/Config.h"
#include "support/TestSupport.h"
#include "support/disk_Engine.h"
#include "support/ext2_Volume.h"
#include "support/fatcheck_Fixtures.h"

using namespace zktest;

namespace {

constexpr u32 kCyl = 16065;
constexpr u32 kTrack = 63;
constexpr u32 kDiskCyl = 12;

struct Logical {
  u32 start;
  u32 sectors;
  u8 type;
};

void PutEntry(std::string& sector, int slot, u8 type, u32 lba, u32 relative, u32 count) {
  auto chs = [](u32 at, char* out) {
    u32 c = at / kCyl, h = at / kTrack % 255, s = at % kTrack + 1;
    if (c > 1023) c = 1023, h = 254, s = 63;
    out[0] = char(h);
    out[1] = char(s | ((c >> 2) & 0xC0));
    out[2] = char(c & 0xFF);
  };
  char* e = &sector[446 + 16 * slot];
  std::memset(e, 0, 16);
  e[4] = char(type);
  chs(lba, e + 1);
  chs(lba + count - 1, e + 5);
  std::memcpy(e + 8, &relative, 4);
  std::memcpy(e + 12, &count, 4);
}

// The EPBR chain of an extended partition: one EPBR a track before each logical.
bool WriteChain(const std::string& image, u32 extStart, const std::vector<Logical>& logicals) {
  for (size_t i = 0; i < logicals.size(); ++i) {
    std::string s(512, '\0');
    s[510] = char(0x55);
    s[511] = char(0xAA);
    const Logical& l = logicals[i];
    PutEntry(s, 0, l.type, l.start, kTrack, l.sectors);
    if (i + 1 < logicals.size()) {
      const Logical& n = logicals[i + 1];
      PutEntry(s, 1, 0x05, n.start - kTrack, n.start - kTrack - extStart, n.sectors + kTrack);
    }
    if (!WriteSectors(image, l.start - kTrack, s)) return false;
  }
  return true;
}

// The boot files on the ext2 partition, naming the two FAT partitions (/a, /b)
// and the ext2 one (/) by their Linux numbers: fstab, and grub.conf in both of its
// name forms.
std::string FstabText(const std::string& a, const std::string& b, const std::string& root) {
  return "/dev/hda" + a + " /a vfat defaults 0 0\n" + "/dev/hda" + b + " /b vfat defaults 0 0\n" +
         "/dev/hda" + root + " / ext2 defaults 0 1\n";
}
std::string GrubConfText(u32 a, u32 b, u32 root) {
  auto n = [](u32 v) { return std::to_string(v); };
  return "default 0\ntimeout 5\ntitle linux\nroot (hd0," + n(root - 1) + ")\nkernel /boot/vmlinuz root=/dev/hda" +
         n(root) + " ro\ntitle a\nroot (hd0," + n(a - 1) + ")\nchainloader +1\ntitle b\nrootnoverify (hd0," +
         n(b - 1) + ")\nchainloader +1\n";
}
constexpr const char* kGrubConf = "/boot/grub/grub.conf";

// One partition of a test disk: type 0x06 is made FAT16, 0x07 NTFS, the last 0x83
// ext2 holding the boot files; logicals get an EPBR a track before them.
struct Part {
  u32 start;
  u32 sectors;
  u8 type;
  bool logical;
};

// Logicals 5 and 6 (FAT16) and 7 (ext2 holding /etc/fstab and grub.conf) in an
// extended partition from cylinder 1; or, primary, the same three as primaries 1
// to 3. Other layouts through Build.
struct MergeDisk {
  TempDir dir;
  std::string image;
  std::vector<u32> starts;
  u32 ext2Start = 0, ext2Sectors = 0;
  bool Make(bool logical, u8 secondType = 0x06, u8 betweenType = 0) {
    const u32 base = logical ? kTrack : 0;
    starts = {kCyl + base, 3 * kCyl + base, 5 * kCyl + base};
    const u32 len = 2 * kCyl - base;
    std::vector<Part> parts = {{starts[0], len, 0x06, logical}, {starts[1], len, secondType, logical},
                               {starts[2], len, 0x83, logical}};
    if (betweenType) {
      // A data partition between the two FAT volumes.
      parts.insert(parts.begin() + 1, {2 * kCyl + base, kCyl - base, betweenType, logical});
      parts[0].sectors = kCyl - base;
      starts.insert(starts.begin() + 1, 2 * kCyl + base);
    }
    const char* first = logical ? "5" : "1";
    const char* second = logical ? "6" : "2";
    const char* third = logical ? "7" : "3";
    return Build(parts, logical ? kCyl : 0, logical ? (kDiskCyl - 1) * kCyl : 0,
                 FstabText(first, second, third),
                 GrubConfText(std::stoul(first), std::stoul(second), std::stoul(third)));
  }
  // parts in start order; an extended partition over [extStart, +extSectors) when
  // extSectors is not 0. grub's first stage goes into the MBR so that grub.conf is
  // renumbered too.
  bool Build(const std::vector<Part>& parts, u32 extStart, u32 extSectors, const std::string& fstab,
             const std::string& grubConf) {
    image = dir.File("merge disk.img");
    std::string script = "label: dos\n";
    bool extWritten = false;
    std::vector<Logical> logicals;
    for (const Part& p : parts) {
      if (p.logical) {
        if (!extWritten) script += std::to_string(extStart) + "," + std::to_string(extSectors) + ",5\n";
        extWritten = true;
        logicals.push_back({p.start, p.sectors, p.type});
        continue;
      }
      char line[64];
      std::snprintf(line, sizeof line, "%u,%u,%x\n", p.start, p.sectors, p.type);
      script += line;
    }
    if (!MakeImage(image, u64(kDiskCyl) * kCyl * 512, script)) return false;
    if (!logicals.empty() && !WriteChain(image, extStart, logicals)) return false;
    const Part* ext2 = nullptr;
    for (const Part& p : parts) {
      if (p.type == 0x06 && !MkfsFat(image, p.start, p.sectors, "-F 16 -s 1 -n MERGEVOL"))
        return false;
      // 512-byte clusters: the starts lie a whole number of clusters apart.
      if (p.type == 0x07 && !MkfsNtfs(image, p.start, p.sectors, "-c 512 -L mergevol")) return false;
      if (p.type == 0x83) ext2 = &p;
    }
    if (!ext2) return false;
    const std::string files = dir.File("etc tree");
    Run("mkdir -p " + Quote(files + "/etc") + " " + Quote(files + "/boot/grub"));
    WriteFile(files + "/etc/fstab", fstab);
    WriteFile(files + kGrubConf, grubConf);
    ext2Start = ext2->start;
    ext2Sectors = ext2->sectors;
    if (!MkfsExt(image, ext2Start, ext2Sectors,
                 std::string("-t ext2 -b 1024 ") + kExt2Features + " -d " + Quote(files)))
      return false;
    // grub-legacy's first stage as the updater knows it: version 3.2, stage 2 loaded
    // directly, no sector of its own named.
    std::string mbr = ReadSectors(image, 0, 1);
    if (mbr.size() != 512) return false;
    mbr[62] = 3;
    mbr[63] = 2;
    mbr[66] = 0x00;
    mbr[67] = char(0x80);
    return WriteSectors(image, 0, mbr) && MarkPreferenceSector(image);
  }
  // A file of the ext2 partition, as debugfs reads it.
  std::string Cat(const std::string& path) const {
    const std::string cut = dir.File("ext2.part");
    if (!CutPartition(image, ext2Start, ext2Sectors, cut)) return "cut failed";
    Run("debugfs -R " + Quote("cat " + path) + " " + Quote(cut) + " 2>/dev/null | cat > " +
        Quote(cut + ".out"));
    std::string text;
    ReadFile(cut + ".out", text);
    return text;
  }
  std::string Fstab() const { return Cat("/etc/fstab"); }
  std::string GrubConf() const { return Cat(kGrubConf); }
};

struct MergeRun {
  ZKSTATUS rc = 0xFFFF;
  std::string log;
};

// kind, name: as enMergePartitions takes them; other: a second disk's image.
MergeRun MergeOnce(MergeDisk& d, u32 firstAt, u32 secondAt, u32 kind, const char* name,
                   const std::string& other = "", u32 option = 0) {
  MergeRun out;
  const std::string log = d.dir.File("merge debug.txt");
  SetDiskEnvironment(d.dir, other.empty() ? d.image : d.image + ":" + other);
  {
    EngineSession engine;
    std::string windowsPath;
    if (!platform::HostToWindowsPath(log, windowsPath) || !g_dbgMgr) {
      ADD_FAILURE() << "debug log";
      return out;
    }
    engine.SetSwitch(SW_DBG, windowsPath.c_str());
    if (g_dbgMgr->Init() != ZK_OK) ADD_FAILURE() << "debug log";
    g_dbgMgr->SetLevel(5);
    if (engine.Start() != ZK_OK) {
      ADD_FAILURE() << "engine start";
      return out;
    }
    PART_INFO* first = PartitionAt(firstAt);
    PART_INFO* second = PartitionAt(secondAt);
    if (!first || !second) {
      ADD_FAILURE() << "no partition at " << firstAt << " or " << secondAt;
      return out;
    }
    out.rc = enMergePartitions(first, second, kind, option, name);
  }
  ReadFile(log, out.log);
  SetDiskEnvironment(d.dir, d.image);
  return out;
}

// A join that gives the second partition's entry up and answers 0.
ZKSTATUS JoinDropsTheSecond(PART_INFO*, PART_INFO* second, u32, u32, char*) {
  return DeletePartitionEntry(&second, 1);
}
ZKSTATUS JoinFails(PART_INFO*, PART_INFO*, u32, u32, char*) { return 2009; }

class Joins {
 public:
  Joins(MERGE_JOIN fat, MERGE_JOIN ntfs) { SetMergeJoins(fat, ntfs); }
  ~Joins() { SetMergeJoins(nullptr, nullptr); }
};

TEST(Merge, PartitionsOnTwoDisksAreRefused) {
  MergeDisk a, b;
  ASSERT_TRUE(a.Make(false));
  ASSERT_TRUE(b.Make(false));
  const std::string shaA = Sha256(a.image), shaB = Sha256(b.image);
  // The second disk's partition 2 starts where the first disk's does: pick it by disk.
  MergeRun out;
  SetDiskEnvironment(a.dir, a.image + ":" + b.image);
  const std::string log = a.dir.File("merge debug.txt");
  {
    EngineSession engine;
    std::string windowsPath;
    ASSERT_TRUE(platform::HostToWindowsPath(log, windowsPath));
    engine.SetSwitch(SW_DBG, windowsPath.c_str());
    ASSERT_EQ(g_dbgMgr->Init(), ZK_OK);
    g_dbgMgr->SetLevel(5);
    ASSERT_EQ(engine.Start(), ZK_OK);
    ASSERT_TRUE(g_DiskList && g_DiskList->Next);
    PART_INFO* first = nullptr;
    PART_INFO* second = nullptr;
    for (PART_INFO* r = g_DiskList->FirstPi; r; r = r->Next)
      if (r->StartSect == a.starts[0]) first = r;
    for (PART_INFO* r = g_DiskList->Next->FirstPi; r; r = r->Next)
      if (r->StartSect == b.starts[1]) second = r;
    ASSERT_TRUE(first && second);
    out.rc = enMergePartitions(first, second, MERGE_KIND_FAT, 0, "FROM B");
  }
  ReadFile(log, out.log);
  SetDiskEnvironment(a.dir, a.image);
  EXPECT_EQ(out.rc, ZK_INVALID_PAIR);
  EXPECT_NE(out.log.find("zkCanMerge: ERROR - Partitions not on same drive."), std::string::npos)
      << out.log;
  EXPECT_EQ(Sha256(a.image), shaA);
  EXPECT_EQ(Sha256(b.image), shaB);
}

TEST(Merge, RefusalsLeaveTheImageAndTheBootFiles) {
  Joins joins(JoinDropsTheSecond, JoinDropsTheSecond);
  struct Case {
    const char* what;
    bool logical;
    u8 secondType, betweenType;
    u32 kind;
    const char* name;
    ZKSTATUS want;
    const char* line;
  };
  const std::string longName(32, 'N');
  const std::vector<Case> cases = {
      {"a data partition between", false, 0x06, 0x83, MERGE_KIND_FAT, "OTHER", 95,
       "zkCanMerge: ERROR - data partition exists between merge candidates."},
      {"a logical data partition between", true, 0x06, 0x83, MERGE_KIND_FAT, "OTHER", 95,
       "zkCanMerge: ERROR - data partition exists between merge candidates."},
      {"an empty name", false, 0x06, 0, MERGE_KIND_FAT, "", 4, nullptr},
      {"a name over 31 characters", false, 0x06, 0, MERGE_KIND_FAT, longName.c_str(), 4, nullptr},
      {"NTFS into FAT", false, 0x07, 0, MERGE_KIND_FAT, "OTHER", 95,
       "enMergePartitions: ERROR - Merging a non-FAT partition into a FAT partition."},
      {"FAT as NTFS", false, 0x06, 0, MERGE_KIND_NTFS, "OTHER", 95,
       "enMergePartitions: ERROR - Merging a non-NTFS partition into a NTFS partition."},
      {"another kind", true, 0x06, 0, 9, "OTHER", 1, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    MergeDisk d;
    ASSERT_TRUE(d.Make(c.logical, c.secondType, c.betweenType));
    const std::string fstab = d.Fstab(), grub = d.GrubConf();
    ASSERT_NE(fstab.find("/dev/hda"), std::string::npos) << fstab;
    ASSERT_NE(grub.find("root (hd0,"), std::string::npos) << grub;
    const std::string before = Sha256(d.image);
    const u32 second = c.betweenType ? d.starts[2] : d.starts[1];
    MergeRun r = MergeOnce(d, d.starts[0], second, c.kind, c.name);
    EXPECT_EQ(r.rc, c.want);
    if (c.line) {
      EXPECT_NE(r.log.find(c.line), std::string::npos) << r.log;
    }
    EXPECT_EQ(Sha256(d.image), before);
    EXPECT_EQ(d.Fstab(), fstab);
    EXPECT_EQ(d.GrubConf(), grub);
  }
}

// A join that fails leaves fstab naming the partitions that are still there.
TEST(Merge, AFailedJoinLeavesTheBootFiles) {
  for (MERGE_JOIN join : {JoinFails}) {
    Joins joins(join, join);
    MergeDisk d;
    ASSERT_TRUE(d.Make(true));
    const std::string fstab = d.Fstab(), grub = d.GrubConf();
    MergeRun r = MergeOnce(d, d.starts[0], d.starts[1], MERGE_KIND_FAT, "SECOND");
    EXPECT_NE(r.rc, 0u);
    EXPECT_EQ(d.Fstab(), fstab);
    EXPECT_EQ(d.GrubConf(), grub);
    EXPECT_EQ(SfdiskList(d.image).size(), 4u);
  }
}

// After the join the removed partition's number goes to the receiver and the later
// logical partitions move down by one.
TEST(Merge, AfterTheJoinTheBootFilesFollowTheReceiverRule) {
  Joins joins(JoinDropsTheSecond, JoinDropsTheSecond);
  MergeDisk d;
  ASSERT_TRUE(d.Make(true));
  // Logicals 5, 6 and 7 are boot.ini's 1, 2 and 3; the default boots from 6.
  const std::string ini =
      "[boot loader]\r\ndefault=multi(0)disk(0)rdisk(0)partition(2)\\WINDOWS\r\n"
      "[operating systems]\r\nmulti(0)disk(0)rdisk(0)partition(1)\\A=\"A\"\r\n"
      "multi(0)disk(0)rdisk(0)partition(2)\\WINDOWS=\"W\"\r\n"
      "multi(0)disk(0)rdisk(0)partition(3)\\L=\"L\"\r\n";
  ASSERT_TRUE(WriteFile(d.dir.File("boot.ini"), ini));
  ASSERT_TRUE(McopyIn(d.image, d.starts[0], d.dir.File("boot.ini"), "/BOOT.INI"));
  MergeRun r = MergeOnce(d, d.starts[0], d.starts[1], MERGE_KIND_FAT, "SECOND");
  ASSERT_EQ(r.rc, 0u) << r.log;
  EXPECT_EQ(d.Fstab(), "/dev/hda5 /a vfat defaults 0 0\n/dev/hda5 /b vfat defaults 0 0\n"
                       "/dev/hda6 / ext2 defaults 0 1\n");
  EXPECT_EQ(d.GrubConf(), GrubConfText(5, 5, 6));
  // 6's entries follow its data into 5, the later ones move down.
  std::string got;
  ASSERT_TRUE(McopyOut(d.image, d.starts[0], "/BOOT.INI", got));
  EXPECT_EQ(got,
            "[boot loader]\r\ndefault=multi(0)disk(0)rdisk(0)partition(1)\\WINDOWS\r\n"
            "[operating systems]\r\nmulti(0)disk(0)rdisk(0)partition(1)\\A=\"A\"\r\n"
            "multi(0)disk(0)rdisk(0)partition(1)\\WINDOWS=\"W\"\r\n"
            "multi(0)disk(0)rdisk(0)partition(2)\\L=\"L\"\r\n");
  const std::vector<SfdiskPartition> parts = SfdiskList(d.image);
  ASSERT_EQ(parts.size(), 3u);
  EXPECT_EQ(parts[2].start, d.starts[2]);
  RunResult v = zktest::Run("sfdisk --verify " + Quote(d.image));
  EXPECT_EQ(v.status, 0) << v.output;
}

// The FAT join itself: two FAT16 logicals become one volume, the second's files
// under the folder, and fstab follows the receiver rule.
TEST(Merge, TwoFatLogicalsBecomeOneVolume) {
  MergeDisk d;
  ASSERT_TRUE(d.Make(true));
  const u32 len = 2 * kCyl - kTrack;
  const std::string first = std::string(70000, 'f') + "first\n";
  const std::string second = std::string(90000, 's') + "second\n";
  ASSERT_TRUE(WriteFile(d.dir.File("first.txt"), first));
  ASSERT_TRUE(WriteFile(d.dir.File("second.txt"), second));
  ASSERT_TRUE(McopyIn(d.image, d.starts[0], d.dir.File("first.txt"), "/FIRST.TXT"));
  ASSERT_TRUE(McopyIn(d.image, d.starts[1], d.dir.File("second.txt"), "/NOTE.TXT"));
  MergeRun r = MergeOnce(d, d.starts[0], d.starts[1], MERGE_KIND_FAT, "SECOND", "", 1);
  ASSERT_EQ(r.rc, 0u) << r.log;
  const std::vector<SfdiskPartition> parts = SfdiskList(d.image);
  ASSERT_EQ(parts.size(), 3u);
  EXPECT_EQ(parts[1].start, d.starts[0]);
  EXPECT_EQ(parts[1].start + parts[1].size, d.starts[1] + len);
  RunResult v = zktest::Run("sfdisk --verify " + Quote(d.image));
  EXPECT_EQ(v.status, 0) << v.output;
  const u32 merged = d.starts[1] + len - d.starts[0];
  RunResult check = FsckFat(d.image, d.starts[0], merged);
  EXPECT_EQ(check.status, 0) << check.output;
  std::string got;
  EXPECT_TRUE(McopyOut(d.image, d.starts[0], "/FIRST.TXT", got));
  EXPECT_EQ(got, first);
  EXPECT_TRUE(McopyOut(d.image, d.starts[0], "/SECOND/NOTE.TXT", got));
  EXPECT_EQ(got, second);
  EXPECT_EQ(d.Fstab(), "/dev/hda5 /a vfat defaults 0 0\n/dev/hda5 /b vfat defaults 0 0\n"
                       "/dev/hda6 / ext2 defaults 0 1\n");
  EXPECT_EQ(d.GrubConf(), GrubConfText(5, 5, 6));
}

// Where the second partition is when its join begins, and its volume then.
u32 g_secondStart = 0, g_secondLength = 0;
ZKSTATUS JoinNotesTheSecond(PART_INFO* first, PART_INFO* second, u32 kind, u32 option, char* name) {
  g_secondStart = second->StartSect;
  g_secondLength = second->NumSects;
  return JoinDropsTheSecond(first, second, kind, option, name);
}

// A primary second partition before a logical first one starts a track later on
// its cylinder: it is shrunk by that track and moved up by it before the join, its
// end staying where it was.
TEST(Merge, ASecondBeforeTheFirstTakesTheFirstsAlignment) {
  Joins joins(JoinNotesTheSecond, JoinNotesTheSecond);
  TempDir dir;
  const std::string image = dir.File("align disk.img");
  char script[128];
  std::snprintf(script, sizeof script, "label: dos\n%u,%u,6\n%u,%u,5\n", kCyl, 2 * kCyl,
                3 * kCyl, (kDiskCyl - 3) * kCyl);
  ASSERT_TRUE(MakeImage(image, u64(kDiskCyl) * kCyl * 512, script));
  const u32 firstAt = 3 * kCyl + kTrack;
  ASSERT_TRUE(WriteChain(image, 3 * kCyl, {{firstAt, 2 * kCyl - kTrack, 0x06}}));
  ASSERT_TRUE(MkfsFat(image, kCyl, 2 * kCyl, "-F 16 -s 1 -n SECONDVOL"));
  ASSERT_TRUE(MkfsFat(image, firstAt, 2 * kCyl - kTrack, "-F 16 -s 1 -n FIRSTVOL"));
  const std::string content = std::string(100000, 'q') + "the second's file\n";
  ASSERT_TRUE(WriteFile(dir.File("in.txt"), content));
  ASSERT_TRUE(McopyIn(image, kCyl, dir.File("in.txt"), "/NOTE.TXT"));
  ASSERT_TRUE(MarkPreferenceSector(image));
  g_secondStart = g_secondLength = 0;
  SetDiskEnvironment(dir, image);
  ZKSTATUS rc = 0xFFFF;
  {
    EngineSession engine;
    ASSERT_EQ(engine.Start(), ZK_OK);
    PART_INFO* first = PartitionAt(firstAt);
    PART_INFO* second = PartitionAt(kCyl);
    ASSERT_TRUE(first && second);
    rc = enMergePartitions(first, second, MERGE_KIND_FAT, 0, "SECOND");
  }
  EXPECT_EQ(rc, 0u);
  EXPECT_EQ(g_secondStart, kCyl + kTrack);
  EXPECT_EQ(g_secondLength, 2 * kCyl - kTrack);
  // The second's volume as the join found it.
  RunResult check = FsckFat(image, kCyl + kTrack, 2 * kCyl - kTrack);
  EXPECT_EQ(check.status, 0) << check.output;
  std::string got;
  EXPECT_TRUE(McopyOut(image, kCyl + kTrack, "/NOTE.TXT", got));
  EXPECT_EQ(got, content);
}

// A logical first partition before a primary second one: the extended partition
// must keep room, which a logical one track past a cylinder leaves and one off that
// grid does not.
TEST(Merge, ALogicalBeforeAPrimaryNeedsItsTrackOnTheCylinder) {
  Joins joins(JoinDropsTheSecond, JoinDropsTheSecond);
  for (u32 off : {0u, 100u}) {
    SCOPED_TRACE(off);
    TempDir dir;
    const std::string image = dir.File("pair disk.img");
    char script[128];
    std::snprintf(script, sizeof script, "label: dos\n%u,%u,5\n%u,%u,6\n", kCyl, 2 * kCyl, 3 * kCyl,
                  2 * kCyl);
    ASSERT_TRUE(MakeImage(image, u64(kDiskCyl) * kCyl * 512, script));
    const u32 logical = kCyl + kTrack + off;
    const u32 length = 3 * kCyl - logical;
    std::string head(512, '\0');
    head[510] = char(0x55);
    head[511] = char(0xAA);
    if (off) {
      PutEntry(head, 1, 0x05, logical - kTrack, off, length + kTrack);
      ASSERT_TRUE(WriteSectors(image, kCyl, head));
    }
    ASSERT_TRUE(WriteChain(image, kCyl, {{logical, length, 0x06}}));
    ASSERT_TRUE(MkfsFat(image, logical, length, "-F 16 -s 1 -n FIRSTVOL"));
    ASSERT_TRUE(MkfsFat(image, 3 * kCyl, 2 * kCyl, "-F 16 -s 1 -n SECONDVOL"));
    ASSERT_TRUE(MarkPreferenceSector(image));
    const std::string before = Sha256(image);
    MergeDisk d;
    d.image = image;
    MergeRun r = MergeOnce(d, logical, 3 * kCyl, MERGE_KIND_FAT, "SECOND");
    if (off == 0) {
      EXPECT_EQ(r.rc, 0u) << r.log;
      EXPECT_EQ(SfdiskList(image).size(), 2u);
    } else {
      EXPECT_EQ(r.rc, ZK_INVALID_PAIR);
      EXPECT_NE(r.log.find("zkCanMerge: ERROR - No room for extended partition."), std::string::npos);
      EXPECT_EQ(Sha256(image), before);
    }
  }
}

// What a pair test does with a volume of either kind: a file put in and read
// back, and the volume's own checker, over a range of the image.
struct PairFs {
  u32 kind;   // enMergePartitions' kind
  bool (*put)(MergeDisk& d, u32 start, u32 sectors, const std::string& host, const std::string& path);
  std::string (*get)(MergeDisk& d, u32 start, u32 sectors, const std::string& path);
  RunResult (*check)(MergeDisk& d, u32 start, u32 sectors);
  bool (*isType)(unsigned type);
};

const PairFs kFatFs = {
    MERGE_KIND_FAT,
    [](MergeDisk& d, u32 start, u32, const std::string& host, const std::string& path) {
      return McopyIn(d.image, start, host, path);
    },
    [](MergeDisk& d, u32 start, u32, const std::string& path) {
      std::string got;
      return McopyOut(d.image, start, path, got) ? got : std::string("(unreadable)");
    },
    [](MergeDisk& d, u32 start, u32 sectors) { return FsckFat(d.image, start, sectors); },
    [](unsigned t) { return t == 0x04 || t == 0x06 || t == 0x0E; },
};

const PairFs kNtfsFs = {
    MERGE_KIND_NTFS,
    [](MergeDisk& d, u32 start, u32 sectors, const std::string& host, const std::string& path) {
      const std::string cut = d.dir.File("ntfs in.part");
      return CutPartition(d.image, start, sectors, cut) &&
             RunOk("ntfscp -q " + Quote(cut) + " " + Quote(host) + " " + Quote(path)).status == 0 &&
             PastePartition(d.image, start, cut) && Run("rm -f " + Quote(cut)).status == 0;
    },
    [](MergeDisk& d, u32 start, u32 sectors, const std::string& path) {
      const std::string cut = d.dir.File("ntfs out.part");
      if (!CutPartition(d.image, start, sectors, cut)) return std::string("(cut failed)");
      Run("ntfscat " + Quote(cut) + " " + Quote(path) + " 2>/dev/null | cat > " + Quote(cut + ".out"));
      std::string got;
      ReadFile(cut + ".out", got);
      Run("rm -f " + Quote(cut));
      return got;
    },
    [](MergeDisk& d, u32 start, u32 sectors) {
      const std::string cut = d.dir.File("ntfs check.part");
      if (!CutPartition(d.image, start, sectors, cut)) return RunResult{1, "cut failed"};
      RunResult r = Run("ntfsresize -i -f -n " + Quote(cut) + " 2>&1");
      Run("rm -f " + Quote(cut));
      return r;
    },
    [](unsigned t) { return t == 0x07; },
};

// Pairs joined through the real joins: FAT and NTFS, primaries, logicals, a primary
// with a logical in both orders and a second before the first off its grid. One
// entry over both, the merged volume passes its checker, both volumes' files read
// back (the second's under the folder), the ext2 partition is untouched and its
// fstab and grub.conf follow the receiver rule.
struct PairCase {
  const char* id;
  const char* what;
  const PairFs* fs;
  std::vector<Part> parts;   // the pair (type 0x06 or 0x07) and the ext2 (0x83), in start order
  u32 extStart, extSectors;
  int first, second;         // indexes into parts
  u32 namesBefore[3];        // Linux numbers of /a (the first), /b (the second), /
  u32 namesAfter[3];
  u32 mergedStart, mergedEnd;
};

std::string Numbers(const u32 (&n)[3], int i) { return std::to_string(n[i]); }

void CheckPair(const PairCase& c) {
  MergeDisk d;
  ASSERT_TRUE(d.Build(c.parts, c.extStart, c.extSectors,
                      FstabText(Numbers(c.namesBefore, 0), Numbers(c.namesBefore, 1),
                                Numbers(c.namesBefore, 2)),
                      GrubConfText(c.namesBefore[0], c.namesBefore[1], c.namesBefore[2])));
  const PairFs& fs = *c.fs;
  const Part& first = c.parts[c.first];
  const Part& second = c.parts[c.second];
  const std::string one = std::string(70000, 'f') + "first\n";
  const std::string two = std::string(90000, 's') + "second\n";
  ASSERT_TRUE(WriteFile(d.dir.File("first.txt"), one));
  ASSERT_TRUE(WriteFile(d.dir.File("second.txt"), two));
  ASSERT_TRUE(fs.put(d, first.start, first.sectors, d.dir.File("first.txt"), "/FIRST.TXT"));
  ASSERT_TRUE(fs.put(d, second.start, second.sectors, d.dir.File("second.txt"), "/NOTE.TXT"));
  ASSERT_EQ(fs.get(d, second.start, second.sectors, "/NOTE.TXT"), two);
  const std::string fstab = d.Fstab(), grub = d.GrubConf();
  MergeRun r = MergeOnce(d, first.start, second.start, fs.kind, "SECOND", "", 1);
  ASSERT_EQ(r.rc, 0u) << r.log;
  const std::vector<SfdiskPartition> parts = SfdiskList(d.image);
  const SfdiskPartition* merged = nullptr;
  for (const SfdiskPartition& p : parts)
    if (p.start == c.mergedStart) merged = &p;
  ASSERT_TRUE(merged) << "no entry at " << c.mergedStart;
  EXPECT_EQ(merged->start + merged->size, c.mergedEnd);
  EXPECT_TRUE(fs.isType(merged->type)) << merged->type;
  size_t pair = 0, linux = 0;
  for (const SfdiskPartition& p : parts) {
    if (fs.isType(p.type)) ++pair;
    if (p.type == 0x83) {
      ++linux;
      EXPECT_EQ(p.start, d.ext2Start);
      EXPECT_EQ(p.size, d.ext2Sectors);
    }
  }
  EXPECT_EQ(pair, 1u);
  EXPECT_EQ(linux, 1u);
  RunResult v = zktest::Run("sfdisk --verify " + Quote(d.image));
  EXPECT_EQ(v.status, 0) << v.output;
  const u32 mergedSectors = c.mergedEnd - c.mergedStart;
  RunResult check = fs.check(d, c.mergedStart, mergedSectors);
  EXPECT_EQ(check.status, 0) << check.output;
  RunResult e2 = E2fsck(d.image, d.ext2Start, d.ext2Sectors);
  EXPECT_EQ(e2.status, 0) << e2.output;
  EXPECT_EQ(fs.get(d, c.mergedStart, mergedSectors, "/FIRST.TXT"), one);
  EXPECT_EQ(fs.get(d, c.mergedStart, mergedSectors, "/SECOND/NOTE.TXT"), two);
  EXPECT_EQ(d.Fstab(), FstabText(Numbers(c.namesAfter, 0), Numbers(c.namesAfter, 1),
                                 Numbers(c.namesAfter, 2)));
  EXPECT_EQ(d.GrubConf(), GrubConfText(c.namesAfter[0], c.namesAfter[1], c.namesAfter[2]));
}

class Pair : public ::testing::TestWithParam<PairCase> {};

TEST_P(Pair, JoinsIntoOneVolume) {
  SCOPED_TRACE(GetParam().what);
  CheckPair(GetParam());
}

const u32 kLen = 2 * kCyl - kTrack;
const PairCase kPairs[] = {
    {"FatPrimaryThenLogical", "a FAT primary first and the logical after it", &kFatFs,
     {{kCyl, 2 * kCyl, 0x06, false}, {3 * kCyl + kTrack, kLen, 0x06, true},
      {5 * kCyl + kTrack, kLen, 0x83, true}},
     3 * kCyl, (kDiskCyl - 3) * kCyl, 0, 1, {1, 5, 6}, {1, 1, 5}, kCyl, 5 * kCyl},
    {"FatLogicalThenPrimary", "a FAT primary first after the extended partition, the last logical before it",
     &kFatFs,
     {{kCyl + kTrack, kLen, 0x83, true}, {3 * kCyl + kTrack, kLen, 0x06, true},
      {5 * kCyl, 2 * kCyl, 0x06, false}},
     kCyl, 4 * kCyl, 2, 1, {2, 6, 5}, {2, 2, 5}, 3 * kCyl + kTrack, 7 * kCyl},
    {"FatSecondOffTheFirstsGrid", "a FAT second before the first a track off its grid: shrunk and moved first",
     &kFatFs,
     {{kCyl, 2 * kCyl + kTrack, 0x06, false}, {3 * kCyl + kTrack, kLen, 0x06, false},
      {5 * kCyl, 2 * kCyl, 0x83, false}},
     0, 0, 1, 0, {2, 1, 3}, {2, 1, 3}, kCyl + kTrack, 5 * kCyl},
    {"FatLogicalTargetThenPrimary", "a FAT logical first and the primary after the extended partition",
     &kFatFs,
     {{kCyl + kTrack, kLen, 0x06, true}, {3 * kCyl, 2 * kCyl, 0x06, false},
      {5 * kCyl, 2 * kCyl, 0x83, false}},
     kCyl, 2 * kCyl, 0, 1, {5, 2, 3}, {5, 2, 3}, kCyl + kTrack, 5 * kCyl},
    {"FatPrimaryThenLogicalTarget", "a FAT logical first and the primary before the extended partition",
     &kFatFs,
     {{kCyl, 2 * kCyl, 0x06, false}, {3 * kCyl + kTrack, kLen, 0x06, true},
      {5 * kCyl + kTrack, kLen, 0x83, true}},
     3 * kCyl, (kDiskCyl - 3) * kCyl, 1, 0, {5, 1, 6}, {5, 1, 6}, kCyl + kTrack, 5 * kCyl},
    {"NtfsPrimaries", "two NTFS primaries", &kNtfsFs,
     {{kCyl, 2 * kCyl, 0x07, false}, {3 * kCyl, 2 * kCyl, 0x07, false}, {5 * kCyl, 2 * kCyl, 0x83, false}},
     0, 0, 0, 1, {1, 2, 3}, {1, 2, 3}, kCyl, 5 * kCyl},
    {"NtfsSecondBeforeFirst", "an NTFS second before the first: the first takes its start", &kNtfsFs,
     {{kCyl, 2 * kCyl, 0x07, false}, {3 * kCyl, 2 * kCyl, 0x07, false}, {5 * kCyl, 2 * kCyl, 0x83, false}},
     0, 0, 1, 0, {2, 1, 3}, {2, 1, 3}, kCyl, 5 * kCyl},
    {"NtfsLogicals", "two NTFS logicals", &kNtfsFs,
     {{kCyl + kTrack, kLen, 0x07, true}, {3 * kCyl + kTrack, kLen, 0x07, true},
      {5 * kCyl + kTrack, kLen, 0x83, true}},
     kCyl, (kDiskCyl - 1) * kCyl, 0, 1, {5, 6, 7}, {5, 5, 6}, kCyl + kTrack, 5 * kCyl},
    {"NtfsPrimaryThenLogical", "an NTFS primary first and the logical after it", &kNtfsFs,
     {{kCyl, 2 * kCyl, 0x07, false}, {3 * kCyl + kTrack, kLen, 0x07, true},
      {5 * kCyl + kTrack, kLen, 0x83, true}},
     3 * kCyl, (kDiskCyl - 3) * kCyl, 0, 1, {1, 5, 6}, {1, 1, 5}, kCyl, 5 * kCyl},
};

INSTANTIATE_TEST_SUITE_P(Merge, Pair, ::testing::ValuesIn(kPairs),
                         [](const ::testing::TestParamInfo<PairCase>& i) { return i.param.id; });

// A second volume with cross-linked files is refused by the join before anything
// is written: the image and the boot files stay as they were.
TEST(Merge, ADamagedSecondIsRefused) {
  for (bool logical : {true, false}) {
    SCOPED_TRACE(logical ? "logicals" : "primaries");
    MergeDisk d;
    ASSERT_TRUE(d.Make(logical));
    ASSERT_TRUE(WriteFile(d.dir.File("a.bin"), std::string(5000, 'a')));
    ASSERT_TRUE(WriteFile(d.dir.File("b.bin"), std::string(3000, 'b')));
    ASSERT_TRUE(McopyIn(d.image, d.starts[1], d.dir.File("a.bin"), "/A.BIN"));
    ASSERT_TRUE(McopyIn(d.image, d.starts[1], d.dir.File("b.bin"), "/B.BIN"));
    RunResult damage = zktest::Run("python3 " + Quote(FatFixtureScript("fat_damage.py")) + " " +
                                   Quote(d.image) + " " + std::to_string(d.starts[1]) +
                                   " crosslink A.BIN B.BIN");
    ASSERT_EQ(damage.status, 0) << damage.output;
    ASSERT_NE(FsckFat(d.image, d.starts[1], 2 * kCyl - (d.starts[1] % kCyl)).status, 0);
    const std::string fstab = d.Fstab(), grub = d.GrubConf();
    const std::string before = Sha256(d.image);
    MergeRun r = MergeOnce(d, d.starts[0], d.starts[1], MERGE_KIND_FAT, "SECOND", "", 1);
    EXPECT_NE(r.rc, 0u) << r.log;
    EXPECT_NE(r.log.find("is cross-linked"), std::string::npos);
    EXPECT_EQ(Sha256(d.image), before);
    EXPECT_EQ(d.Fstab(), fstab);
    EXPECT_EQ(d.GrubConf(), grub);
  }
}

TEST(Merge, MissingRecordsAreBadArguments) {
  EXPECT_EQ(enMergePartitions(nullptr, nullptr, MERGE_KIND_FAT, 0, "X"), 4u);
  EXPECT_EQ(zkCanMerge(nullptr, nullptr), 4u);
}

}  // namespace
