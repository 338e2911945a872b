// NTFS merges with a version-1.x volume on one side, and a failing write in the
// removal of the secondary's system files.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "NtfsCheckDisk.h"
#include "NtfsMergeDisk.h"
#include "fs/ntfs/NtfsServices.h"
#include "fs/ntfs/NtfsMerge.h"
#include "fs/ntfs/NtfsNewRecord.h"
#include "fs/ntfs/NtfsSecurity.h"

namespace {

using namespace ntfstest;
using zktest::Quote;

bool Tools() {
  for (const char* t : {"mkntfs", "ntfscp", "ntfscat", "ntfsls", "ntfsinfo", "ntfsresize", "ntfsfix", "ntfssecaudit",
                        "sfdisk", "mkfs.fat", "ntfs-3g", "python3"})
    if (!zktest::RequireTool(t)) return false;
  return true;
}

const MergeLayout kTwoPrimaries{{2048, 34816}, {32768, 32768}, {false, false}, {"", ""}};

// mkntfs makes only 3.1: the helper turns a cut-out volume into the 1.2 layout a
// 1.x reader checks (version, record 9 as $Quota with an unnamed $DATA, its root
// entry renamed).
void MakeVersionOne(MergeDisk& disk, int i) {
  const std::string part = disk.Cut(i);
  const std::string helper = std::string(ZK_SOURCE_DIR) + "/tests/fs/ntfs/ntfs_make_v1.py";
  const auto r = zktest::Run("python3 " + Quote(helper) + " " + Quote(part) + " 2>&1");
  ASSERT_EQ(r.status, 0) << r.output;
  ASSERT_EQ(Trim(r.output), "1");
  disk.Paste(i, part);
}

struct Files {
  std::vector<std::string> paths;          // inside the volume
  std::map<std::string, std::string> md5;  // by path after the merge
  std::map<std::string, std::string> id;   // ntfsinfo's security id, by path after the merge
  std::map<std::string, std::string> sd;   // ntfssecaudit's descriptor dump, by path after the merge
};

// ntfscp'd files (the first with a descriptor of its own through ntfssecaudit when
// own is set) and a directory with a file made through the FUSE mount.
void Fill(MergeDisk& disk, int i, const std::string& prefix, bool own, Files* f) {
  const std::string part = disk.Cut(i);
  std::string script = "set -e\n";
  for (u32 k = 0; k < 3; ++k) {
    const std::string src = disk.Dir().File(prefix + " src " + std::to_string(k));
    SeededFile(src, 3000 + 9001 * k, k + (prefix == "t" ? 10u : 50u));
    const std::string name = prefix + " file " + std::to_string(k) + ".bin";
    script += "ntfscp -q " + Quote(part) + " " + Quote(src) + " " + Quote(name) + "\n";
    f->paths.push_back("/" + name);
  }
  if (own) script += "ntfssecaudit " + Quote(part) + " 640 " + Quote(f->paths[0]) + " >/dev/null\n";
  const std::string mnt = disk.Dir().File("mnt");
  script += "mkdir -p " + Quote(mnt) + "\nntfs-3g " + Quote(part) + " " + Quote(mnt) + "\n";
  script += "mkdir " + Quote(mnt + "/" + prefix + " dir") + "\n";
  script += "head -c 50000 /dev/urandom > " + Quote(mnt + "/" + prefix + " dir/inner.bin") + "\n";
  script += "umount " + Quote(mnt) + "\n";
  zktest::WriteFile(disk.Dir().File("fill.sh"), script);
  zktest::RunOk("bash " + Quote(disk.Dir().File("fill.sh")) + " 2>&1");
  f->paths.push_back("/" + prefix + " dir/inner.bin");
  disk.Paste(i, part);
}

std::string SecurityId(const std::string& part, const std::string& path) {
  const auto v = InfoValues(Info(part, "-F " + Quote(path)), "Security ID:");
  return v.empty() ? "" : v[0];
}

void Record(MergeDisk& disk, int i, Files* f, const std::string& under) {
  const std::string part = disk.Cut(i);
  for (const std::string& p : f->paths) {
    f->md5[under + p] = Md5(part, p);
    f->id[under + p] = SecurityId(part, p);
    AuditKeyLine(part, p, &f->sd[under + p]);
  }
}

// The md5 of record 9's security streams, by name ("" when one cannot be read).
std::map<std::string, std::string> SecureStreams(const std::string& part) {
  std::map<std::string, std::string> out;
  for (const char* a : {"-a 0x80 -n '$SDS'", "-a 0x90 -n '$SII'", "-a 0x90 -n '$SDH'", "-a 0xA0 -n '$SII'",
                        "-a 0xA0 -n '$SDH'"})
    out[a] = zktest::Run("ntfscat -i 9 " + std::string(a) + " " + Quote(part) + " 2>/dev/null | md5sum").output;
  return out;
}

// The descriptors of $SDS's first stretch, each entry's bytes by its id.
std::map<u32, std::string> SdsEntries(MergeDisk& disk, const std::string& part) {
  const std::string file = disk.Dir().File("sds.bin");
  zktest::Run("ntfscat -i 9 -a 0x80 -n '$SDS' " + Quote(part) + " > " + Quote(file) + " 2>/dev/null");
  const std::vector<u8> sds = ReadFile(file);
  std::map<u32, std::string> out;
  for (size_t p = 0; p + 20 <= sds.size() && p < 0x40000;) {
    const u32 length = Get32(&sds[p + 16]);
    if (length < 20 || p + length > sds.size()) break;
    out[Get32(&sds[p + 4])] = std::string(sds.begin() + p, sds.begin() + p + length);
    p = (p + length + 15) & ~size_t{15};
  }
  return out;
}

// What the check reports on a volume, with the result.
ZKSTATUS CheckFindings(MergeDisk& disk, int i, std::vector<Finding>* findings) {
  CheckHost host;
  if (g_ErrorList) {
    EXPECT_EQ(g_ErrorList->Clear(), 0u);
  }
  NTFS_CHECK_SUMMARY summary{};
  const ZKSTATUS rc = ntfsCheck(disk.Part(i), &summary, 0);
  *findings = host.findings;
  return rc;
}

// A volume whose version alone says 1.x while its record 9 is still $Secure is
// damaged for a 1.x reader: the check names record 9 (its name, its missing
// unnamed $DATA) as errors. The same volume laid out as 1.x checks clean.
TEST(NtfsMergeV1, TheCheckTellsAVersionOneLayoutFromAStampedVersion) {
  ASSERT_TRUE(Tools());
  MergeDisk disk;
  ASSERT_TRUE(disk.Make(kTwoPrimaries));
  SetMajorVersion(disk, 0, 1);
  MakeVersionOne(disk, 1);
  const std::string before = zktest::Sha256(disk.Image());
  ASSERT_TRUE(disk.Start());
  std::vector<Finding> stamped, laidOut;
  EXPECT_EQ(CheckFindings(disk, 0, &stamped), ZK_OK);
  EXPECT_EQ(CheckFindings(disk, 1, &laidOut), ZK_OK);
  ASSERT_EQ(stamped.size(), 2u);
  EXPECT_EQ(stamped[0].code, 1611u);  // named $Secure, not $Quota
  EXPECT_EQ(stamped[1].code, 1633u);  // no unnamed $DATA
  for (const Finding& f : stamped) {
    EXPECT_EQ(f.severity, 96u);
    ASSERT_FALSE(f.values.empty());
    EXPECT_EQ(f.values[0], 9u);
  }
  EXPECT_TRUE(laidOut.empty()) << laidOut[0].code;
  // The merge refuses the stamped volume on its check's verdict, before any write.
  EXPECT_EQ(MergeNtfsPartitions(disk.Part(0), disk.Part(1), 0, "MERGED"), 1611u);
  EXPECT_EQ(MergeNtfsPartitions(disk.Part(1), disk.Part(0), 0, "MERGED"), 1611u);
  disk.Stop();
  EXPECT_EQ(zktest::Sha256(disk.Image()), before);
  // ntfs-3g reads the laid-out volume as 1.2.
  const auto fix = zktest::Run("ntfsfix -n " + Quote(disk.Cut(1)) + " 2>&1");
  EXPECT_EQ(fix.status, 0) << fix.output;
  EXPECT_NE(fix.output.find("NTFS volume version is 1.2"), std::string::npos) << fix.output;
}

struct V1Case {
  const char* name;
  bool right;           // the target is the later partition
  bool versionOneTarget;
};

class NtfsMergeV1Side : public ::testing::TestWithParam<V1Case> {};

// The table, the tools' checks and every file's bytes; the security ids of every
// file and the target's security streams stay as they were.
TEST_P(NtfsMergeV1Side, MergesWithSecureAndIdsUnchanged) {
  ASSERT_TRUE(Tools());
  const V1Case c = GetParam();
  const MergeLayout& l = kTwoPrimaries;
  MergeDisk disk;
  ASSERT_TRUE(disk.Make(l));
  const int ti = c.right ? 1 : 0, si = 1 - ti;
  const int v1 = c.versionOneTarget ? ti : si;
  Files t, s;
  Fill(disk, ti, "t", ti != v1, &t);
  Fill(disk, si, "s", si != v1, &s);
  MakeVersionOne(disk, v1);
  Record(disk, ti, &t, "");
  Record(disk, si, &s, "/MERGED");
  const std::map<std::string, std::string> secure = SecureStreams(disk.Cut(ti));
  const std::map<u32, std::string> descriptors = SdsEntries(disk, disk.Cut(ti));
  const std::string fat = disk.FatSha();
  ASSERT_TRUE(disk.Start());
  const ZKSTATUS rc = MergeNtfsPartitions(disk.Part(ti), disk.Part(si), 0, "MERGED");
  disk.Stop();
  ASSERT_EQ(rc, ZK_OK) << [&] { const std::string x = disk.LogText(); return x.size() > 8000 ? x.substr(x.size() - 8000) : x; }();
  const u32 start = l.start[0], length = l.start[1] + l.sects[1] - l.start[0];
  u32 ntfsEntries = 0;
  for (const auto& e : zktest::SfdiskList(disk.Image())) {
    if (e.type != 0x07) continue;
    ++ntfsEntries;
    EXPECT_EQ(e.start, start);
    EXPECT_EQ(e.size, length);
  }
  EXPECT_EQ(ntfsEntries, 1u);
  const auto verify = zktest::Run("sfdisk --verify " + Quote(disk.Image()) + " 2>&1");
  EXPECT_EQ(verify.output.find("overlap"), std::string::npos) << verify.output;
  const std::string merged = disk.CutRange(start, length, "merged.img");
  const auto fix = zktest::Run("ntfsfix -n " + Quote(merged) + " 2>&1");
  EXPECT_EQ(fix.status, 0) << fix.output;
  EXPECT_NE(fix.output.find(c.versionOneTarget ? "version is 1.2" : "version is 3.1"), std::string::npos) << fix.output;
  const auto resize = zktest::Run("ntfsresize -i -f -n " + Quote(merged) + " 2>&1");
  EXPECT_EQ(resize.status, 0) << resize.output;
  const auto audit = zktest::Run("ntfssecaudit -a " + Quote(merged) + " 2>&1");
  EXPECT_EQ(audit.status, 0) << audit.output.substr(0, 4000);
  for (const Files* f : {&t, &s})
    for (const auto& [path, md5] : f->md5) {
      EXPECT_EQ(Md5(merged, path), md5) << path;
      EXPECT_EQ(SecurityId(merged, path), f->id.at(path)) << path;
      // A 3.x secondary's file that names its descriptor by id keeps its bytes on
      // a 1.x target too, which has no $Secure: the record holds them itself.
      if (c.versionOneTarget && f == &s && !f->id.at(path).empty()) {
        EXPECT_NE(Info(merged, "-F " + Quote(path)).find("$SECURITY_DESCRIPTOR (0x50)"), std::string::npos) << path;
      }
      std::string dump;
      AuditKeyLine(merged, path, &dump);
      EXPECT_FALSE(dump.empty()) << path;
      EXPECT_EQ(dump, f->sd.at(path)) << path;
    }
  if (c.versionOneTarget) {
    // Record 9 of a 1.x target is not touched.
    EXPECT_EQ(SecureStreams(merged), secure);
  } else {
    // Every descriptor the target held stays at its id with its bytes; what comes
    // is the volume's default file and directory descriptors, which a new record
    // (the merge directory) makes sure of.
    const std::map<u32, std::string> now = SdsEntries(disk, merged);
    ASSERT_GT(descriptors.size(), 2u);
    for (const auto& [id, bytes] : descriptors) {
      ASSERT_TRUE(now.count(id)) << id;
      EXPECT_EQ(now.at(id), bytes) << id;
    }
    std::set<std::string> defaults;
    for (u32 flags : {SECURITY_FLAGS_FILE, SECURITY_FLAGS_DIRECTORY}) {
      std::vector<u8> d;
      DefaultSecurityDescriptor(flags, &d);
      defaults.insert(std::string(d.begin(), d.end()));
    }
    for (const auto& [id, bytes] : now) {
      if (!descriptors.count(id)) {
        EXPECT_TRUE(defaults.count(bytes.substr(20))) << id;
      }
    }
    EXPECT_LE(now.size(), descriptors.size() + 2);
    const std::string dirId = SecurityId(merged, "/MERGED");
    ASSERT_FALSE(dirId.empty());
    EXPECT_TRUE(now.count(std::stoul(dirId))) << dirId;
  }
  EXPECT_TRUE(Tree(merged).count("/MERGED/s dir/inner.bin"));
  EXPECT_EQ(disk.FatSha(), fat);
}

const V1Case kV1Cases[] = {
    {"LeftVersionOneSecondary", false, false},
    {"LeftVersionOneTarget", false, true},
    {"RightVersionOneSecondary", true, false},
    {"RightVersionOneTarget", true, true},
};

INSTANTIATE_TEST_SUITE_P(Sides, NtfsMergeV1Side, ::testing::ValuesIn(kV1Cases),
                         [](const ::testing::TestParamInfo<V1Case>& i) { return std::string(i.param.name); });

// The record number ntfsinfo gives a path.
u32 RecordOf(const std::string& part, const std::string& path) {
  const std::string text = Info(part, "-F " + Quote(path));
  const size_t at = text.find("Dumping Inode ");
  return at == std::string::npos ? 0 : static_cast<u32>(std::stoul(text.substr(at + 14)));
}

// Sets the security id in record n's $STANDARD_INFORMATION of the partition's volume.
void SetSecurityIdOf(MergeDisk& disk, int i, u32 n, u32 id) {
  const std::string part = disk.Cut(i);
  const std::vector<u8> image = ReadFile(part);
  const u32 cb = Get16(&image[11]) * image[13];
  const u64 rec = Get64(&image[48]) * cb + n * 1024ull;
  const u8* r = &image[rec];
  const u32 at = Get16(r + FRS_FIRST_ATTR);
  ASSERT_EQ(Get32(r + at), ATTR_TYPE_STANDARD_INFORMATION);
  ASSERT_GE(Get32(r + at + ATTR_VALUE_LENGTH), 72u);
  const u64 byte = rec + at + Get16(r + at + ATTR_VALUE_OFFSET) + 52;
  ASSERT_LT(byte % 512, 508u);
  u8 bytes[4];
  Put32(bytes, id);
  WriteAt(part, byte, bytes, 4);
  disk.Paste(i, part);
}

struct CarryRefusal {
  const char* name;
  bool right;         // the target is the later partition
  bool missingId;     // else a record without room
  ZKSTATUS code;
  const char* line;   // in the debug log
};

class NtfsMergeV1Refusal : public ::testing::TestWithParam<CarryRefusal> {};

// A 1.x target has no $Secure, so a 3.x secondary's records take their
// descriptors along as their own: a record with no room for its descriptor, or
// one naming an id its $Secure lacks, refuses the merge before any write.
TEST_P(NtfsMergeV1Refusal, RefusesBeforeAnyWrite) {
  ASSERT_TRUE(Tools());
  const CarryRefusal c = GetParam();
  MergeDisk disk;
  ASSERT_TRUE(disk.Make(kTwoPrimaries));
  const int ti = c.right ? 1 : 0, si = 1 - ti;
  Files t, s;
  Fill(disk, ti, "t", false, &t);
  Fill(disk, si, "s", true, &s);
  if (c.missingId) {
    const u32 n = RecordOf(disk.Cut(si), "/s file 0.bin");
    ASSERT_GE(n, 16u);
    SetSecurityIdOf(disk, si, n, 0x7777);
  } else {
    // Resident data fills the record once its own descriptor has gone to $Secure.
    const std::string part = disk.Cut(si);
    const std::string mnt = disk.Dir().File("mnt");
    zktest::RunOk("mkdir -p " + Quote(mnt) + " && ntfs-3g " + Quote(part) + " " + Quote(mnt) +
                  " && head -c 640 /dev/urandom > " + Quote(mnt + "/s full.bin") + " && umount " + Quote(mnt) +
                  " && ntfssecaudit " + Quote(part) + " 640 '/s full.bin' >/dev/null 2>&1");
    const std::string info = Info(part, "-F '/s full.bin'");
    ASSERT_NE(info.find("Security ID:"), std::string::npos) << info;
    ASSERT_EQ(info.find("Resident: \t\t No"), std::string::npos) << info;
    disk.Paste(si, part);
  }
  MakeVersionOne(disk, ti);
  const std::string before = zktest::Sha256(disk.Image());
  ASSERT_TRUE(disk.Start());
  EXPECT_EQ(MergeNtfsPartitions(disk.Part(ti), disk.Part(si), 0, "MERGED"), c.code);
  disk.Stop();
  EXPECT_NE(disk.LogText().find(c.line), std::string::npos) << disk.LogText();
  EXPECT_EQ(zktest::Sha256(disk.Image()), before);
}

const CarryRefusal kCarryRefusals[] = {
    {"NoRoomLeft", false, false, 1519, "No room in record"},
    {"NoRoomRight", true, false, 1519, "No room in record"},
    {"MissingIdLeft", false, true, 504, "which the secondary lacks"},
};

INSTANTIATE_TEST_SUITE_P(Cases, NtfsMergeV1Refusal, ::testing::ValuesIn(kCarryRefusals),
                         [](const ::testing::TestParamInfo<CarryRefusal>& i) { return std::string(i.param.name); });

// The disk sector where a partition's MFT record n begins (records of 1 KiB).
u64 RecordSector(MergeDisk& disk, int i, u32 n) {
  const std::string boot = zktest::ReadSectors(disk.Image(), disk.Layout().start[i], 1);
  const u8* b = reinterpret_cast<const u8*>(boot.data());
  return disk.Layout().start[i] + Get64(b + 48) * b[13] + n * 2ull;
}

// Every sector the last steps write was written before by the renumbering: the
// second write of the secondary's record 2 is its removal, the second of its old
// root the root move's last write.
struct LateFault {
  const char* name;
  bool right;       // the target is the later partition
  u32 record;       // of the secondary, whose first sector fails
  u32 nth;          // on that sector's nth write
  const char* tag;  // the step that fails
};

class NtfsMergeLateFault : public ::testing::TestWithParam<LateFault> {};

// A failing write in a step that goes on to the boot records: the step's code, the
// boot sector and its backup name the merged size, one entry in the table, and
// the merged volume opens in ntfs-3g's tools with every file's bytes.
TEST_P(NtfsMergeLateFault, ReturnsTheStepsCodeAndLeavesAReadableVolume) {
  ASSERT_TRUE(Tools());
  const LateFault c = GetParam();
  const MergeLayout& l = kTwoPrimaries;
  MergeDisk disk;
  ASSERT_TRUE(disk.Make(l));
  const int ti = c.right ? 1 : 0, si = 1 - ti;
  Files t, s;
  Fill(disk, ti, "t", true, &t);
  Fill(disk, si, "s", true, &s);
  Record(disk, ti, &t, "");
  Record(disk, si, &s, "/MERGED");
  const std::string fat = disk.FatSha();
  const u64 sector = RecordSector(disk, si, c.record);
  ASSERT_TRUE(disk.Start("write@0:" + std::to_string(sector) + "#" + std::to_string(c.nth)));
  const ZKSTATUS rc = MergeNtfsPartitions(disk.Part(ti), disk.Part(si), 0, "MERGED");
  disk.Stop();
  const std::string log = disk.LogText();
  EXPECT_NE(rc, ZK_OK);
  EXPECT_NE(log.find(std::string("[") + c.tag + "] error " + std::to_string(rc)), std::string::npos) << log.substr(log.size() > 3000 ? log.size() - 3000 : 0);
  const u32 start = l.start[0], length = l.start[1] + l.sects[1] - l.start[0];
  for (u64 at : {u64{start}, u64{start} + length - 1}) {
    const std::string boot = zktest::ReadSectors(disk.Image(), at, 1);
    EXPECT_EQ(boot.substr(3, 8), "NTFS    ") << at;
    EXPECT_EQ(Get64(reinterpret_cast<const u8*>(boot.data()) + 40), length - 1u) << at;
  }
  u32 ntfsEntries = 0;
  for (const auto& e : zktest::SfdiskList(disk.Image())) {
    if (e.type != 0x07) continue;
    ++ntfsEntries;
    EXPECT_EQ(e.start, start);
    EXPECT_EQ(e.size, length);
  }
  EXPECT_EQ(ntfsEntries, 1u);
  const auto verify = zktest::Run("sfdisk --verify " + Quote(disk.Image()) + " 2>&1");
  EXPECT_EQ(verify.output.find("overlap"), std::string::npos) << verify.output;
  const std::string merged = disk.CutRange(start, length, "merged.img");
  // The tools open it: $MFT and its mirror agree, both boot sectors are sound.
  // (What the failed step left is for a repair: its records not yet removed still
  // claim their clusters.)
  const auto fix = zktest::Run("ntfsfix -n " + Quote(merged) + " 2>&1");
  EXPECT_EQ(fix.status, 0) << fix.output;
  const std::set<std::string> tree = Tree(merged);
  for (const Files* f : {&t, &s})
    for (const auto& [path, md5] : f->md5) {
      EXPECT_TRUE(tree.count(path)) << path;
      EXPECT_EQ(Md5(merged, path), md5) << path;
    }
  EXPECT_EQ(disk.FatSha(), fat);
}

const LateFault kLateFaults[] = {
    {"RemovalLeft", false, 2, 2, "DSYSFIL1"},
    {"RemovalRight", true, 2, 2, "DSYSFIL1"},
    {"RootMoveLeft", false, 5, 2, "MVROOT1"},
    {"RootMoveRight", true, 5, 2, "MVROOT1"},
};

INSTANTIATE_TEST_SUITE_P(Steps, NtfsMergeLateFault, ::testing::ValuesIn(kLateFaults),
                         [](const ::testing::TestParamInfo<LateFault>& i) { return std::string(i.param.name); });

}  // namespace
