// Cluster-size changes of NTFS volumes written through an ntfs-3g mount (files all
// over the volume, fragmented, sparse and compressed ones, nested directories and
// a crowded root), checked by ntfs-3g's tools on the partition afterwards.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "NtfsFileOpsDisk.h"
#include "NtfsTestDisk.h"
#include "disk_Engine.h"
#include "engine/core/DbgMgr.h"
#include "engine/core/Switches.h"
#include "engine/disk/PI.h"
#include "engine/fsbase/BadSect.h"
#include "engine/fsbase/FsFactory.h"
#include "engine/fsbase/UsageBitmap.h"
#include "fs/ntfs/NtfsFs.h"
#include "fs/ntfs/NtfsRecluster.h"
#include "fs/ntfs/NtfsRecord.h"
#include "progress_Recorder.h"
#include "support/TestSupport.h"
#include "support/sweep_Points.h"

namespace {

using zktest::Quote;

constexpr u32 kStart = 2048;

bool Tools() {
  for (const char* t : {"mkntfs", "ntfs-3g", "mountpoint", "ntfscat", "ntfsls", "ntfsinfo", "ntfsresize", "ntfsfix",
                        "ntfssecaudit", "ntfscluster", "sfdisk", "python3"})
    if (!zktest::RequireTool(t)) return false;
  return true;
}

class ReclusterDisk {
 public:
  bool Make(const std::string& mkntfsArgs, u32 sects) {
    sects_ = sects;
    img_ = dir_.File("recluster disk.img");
    const std::string script = "label: dos\n" + std::to_string(kStart) + "," + std::to_string(sects) + ",7\n";
    return zktest::MakeImage(img_, (static_cast<u64>(kStart) + sects + 2048) * 512, script) &&
           zktest::MkfsNtfs(img_, kStart, sects, mkntfsArgs) && zktest::MarkPreferenceSector(img_);
  }
  std::string Cut(const std::string& name = "part.img") {
    const std::string part = dir_.File(name);
    EXPECT_TRUE(zktest::CutPartition(img_, kStart, sects_, part));
    return part;
  }
  void Paste(const std::string& part) { EXPECT_TRUE(zktest::PastePartition(img_, kStart, part)); }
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
  ~ReclusterDisk() { Stop(); }
  PART_INFO* Part() const { return pi_; }
  std::string Log() const { return dir_.File("debug log.txt"); }
  std::string LogText() { return ntfstest::LogFileText(Log()); }
  const std::string& Image() const { return img_; }
  const zktest::TempDir& Dir() const { return dir_; }
  u32 Sects() const { return sects_; }

 private:
  zktest::TempDir dir_;
  std::string img_;
  u32 sects_ = 0;
  ntfstest::LoggedSession session_;
  PART_INFO* pi_ = nullptr;
  FILESYSTEM_BASE* base_ = nullptr;
};

struct Snapshot {
  std::set<std::string> tree;
  std::map<std::string, std::string> md5;
};

std::string ForcedMd5(const std::string& part, const std::string& path) {
  return zktest::RunOk("ntfscat -f " + Quote(part) + " " + Quote(path) + " 2>/dev/null | md5sum").output.substr(0, 32);
}

u64 InfoNumber(const std::string& text, const std::string& label) {
  const auto v = ntfstest::InfoValues(text, label);
  return v.empty() ? 0 : std::stoull(v[0]);
}

// The part of ntfsinfo -v output that dumps the first attribute of a type.
std::string AttrDump(const std::string& text, const std::string& type) {
  const size_t at = text.find("Dumping attribute " + type);
  if (at == std::string::npos) return "";
  const size_t end = text.find("Dumping attribute", at + 1);
  return text.substr(at, end == std::string::npos ? std::string::npos : end - at);
}

struct RunLine {
  u64 vcn;
  s64 lcn;   // -1 for a hole
  u64 count;
};

// The runlist ntfsinfo -v prints for an attribute dump.
std::vector<RunLine> RunLines(const std::string& dump) {
  std::vector<RunLine> out;
  const size_t at = dump.find("Runlist:");
  if (at == std::string::npos) return out;
  std::istringstream in(dump.substr(dump.find('\n', at) + 1));
  std::string vcn, lcn, count;
  while (in >> vcn >> lcn >> count && vcn.rfind("0x", 0) == 0)
    out.push_back({std::stoull(vcn, nullptr, 16), lcn == "<HOLE>" ? -1 : static_cast<s64>(std::stoull(lcn, nullptr, 16)),
                   std::stoull(count, nullptr, 16)});
  return out;
}

// ntfscat's output (options, then a path or nothing) as bytes, through a file.
std::vector<u8> CatBytes(const std::string& part, const std::string& options, const std::string& path,
                         const std::string& out) {
  zktest::RunOk("ntfscat " + options + " " + Quote(part) + " " + path + " > " + Quote(out) + " 2>/dev/null");
  return ntfstest::ReadFile(out);
}

// An index block with its fix-ups taken out (ntfscat may have done so) and its
// update-sequence array cleared; false when it is not one.
bool UndoFixups(u8* block, u32 bytes) {
  if (std::memcmp(block, "INDX", 4) != 0) return false;
  const u32 usa = Get16(block + 4), count = Get16(block + 6);
  if (count != bytes / 512 + 1 || usa + 2 * count > bytes) return false;
  bool applied = true, removed = true;
  for (u32 i = 1; i < count; ++i) {
    applied = applied && Get16(block + i * 512 - 2) == Get16(block + usa);
    removed = removed && Get16(block + i * 512 - 2) == Get16(block + usa + 2 * i);
  }
  if (!applied && !removed) return false;
  for (u32 i = 1; applied && i < count; ++i) Put16(block + i * 512 - 2, Get16(block + usa + 2 * i));
  Put16(block + usa, 0);
  for (u32 i = 1; i < count; ++i) Put16(block + usa + 2 * i, 0);
  return true;
}

// An index block's own VCN and its entries' sub-node VCNs, in order.
std::vector<u64> BlockVcns(const u8* block, u32 bytes) {
  std::vector<u64> out{Get64(block + 16)};
  const u8* header = block + 24;
  const u32 first = Get32(header), end = Get32(header + 4);
  for (u32 at = first; at + 16 <= end && 24 + end <= bytes;) {
    const u8* e = header + at;
    const u32 length = Get16(e + 8);
    const u16 flags = Get16(e + 12);
    if (length < 16 || at + length > end) break;
    if (flags & 1) out.push_back(Get64(e + length - 8));
    if (flags & 2) break;
    at += length;
  }
  return out;
}

class NtfsRecluster : public ::testing::Test {
 protected:
  // Filler files deleted again leave the rest all over the volume; files of odd
  // cluster counts, a fragmented one, a sparse one with data between its holes,
  // compressed text, nested directories and, when crowded, 2,500 names in the root.
  void Fill(const std::string& mkntfsArgs, u32 sects, bool crowded, u32 fillers = 20) {
    ASSERT_TRUE(Tools());
    ASSERT_TRUE(disk_.Make(mkntfsArgs, sects));
    const std::string part = disk_.Cut();
    const std::string mnt = disk_.Dir().File("mnt");
    std::string text;
    for (int i = 0; text.size() < 200000; ++i) text += "line " + std::to_string(i % 977) + " of some text\n";
    const std::string textFile = disk_.Dir().File("text.txt");
    ASSERT_TRUE(zktest::WriteFile(textFile, text));
    std::string script =
        "set -e\nmkdir -p " + Quote(mnt) + "\nntfs-3g -o compression,no_detach " + Quote(part) + " " + Quote(mnt) +
        " >/dev/null 2>&1 & pid=$!\nfor i in $(seq 100); do mountpoint -q " + Quote(mnt) +
        " && break; sleep 0.05; done\nif ! mountpoint -q " + Quote(mnt) + "; then kill $pid; exit 77; fi\n" +
        "trap 'cd /; umount " + Quote(mnt) + "; wait $pid' EXIT\ncd " + Quote(mnt) + "\n" +
        "for i in $(seq " + std::to_string(fillers) + "); do head -c $((i * 7000 + 1234)) /dev/urandom > filler$i; " +
        "head -c $((i * 5000 + 777)) /dev/urandom > \"data file $i.bin\"; done\n" +
        "mkdir -p \"deep dir/level 2/level 3\"\n" +
        "for i in 1 2 3; do head -c $((i * 3333)) /dev/urandom > \"deep dir/level 2/level 3/n$i.bin\"; done\n" +
        "head -c 99999 /dev/urandom > \"deep dir/odd.bin\"\n" +
        "python3 -c \"\nf=open('sparse.bin','wb')\nimport os\nfor k in range(6):\n  f.seek(k*300000)\n  "
        "f.write(os.urandom(5000+k))\nf.truncate(2000000)\n\"\n" +
        "mkdir c\npython3 -c \"import os; os.setxattr('c', 'system.ntfs_attrib_be', bytes([0,0,8,0x10]))\"\n" +
        "for i in 1 2; do cp " + Quote(textFile) + " c/text$i.txt; done\n" +
        "for i in $(seq 2 2 " + std::to_string(fillers) + "); do rm filler$i; done\n" +
        "for i in $(seq 40); do head -c 2000 /dev/urandom >> fragmented.bin; head -c 1500 /dev/urandom > f$i.tmp; "
        "done\nrm f*.tmp\n";
    if (crowded) script += "for i in $(seq 2500); do echo \"root file $i\" > r$i.txt; done\n";
    const std::string sh = disk_.Dir().File("fuse.sh");
    ASSERT_TRUE(zktest::WriteFile(sh, script));
    const auto r = zktest::Run("bash " + Quote(sh) + " 2>&1");
    ASSERT_NE(r.status, 77) << "the fixture needs an ntfs-3g (FUSE) mount";
    ASSERT_EQ(r.status, 0) << r.output;
    disk_.Paste(part);
    for (u32 i = 1; i <= fillers; ++i) {
      files_.push_back("/data file " + std::to_string(i) + ".bin");
      if (i % 2) files_.push_back("/filler" + std::to_string(i));
    }
    for (const char* f : {"/deep dir/level 2/level 3/n1.bin", "/deep dir/level 2/level 3/n3.bin", "/deep dir/odd.bin",
                          "/sparse.bin", "/c/text1.txt", "/c/text2.txt", "/fragmented.bin"})
      files_.push_back(f);
    if (crowded) {
      for (int i = 1; i <= 2500; i += 50) files_.push_back("/r" + std::to_string(i) + ".txt");
      files_.push_back("/r2500.txt");
    }
    before_ = Take(part);
    from_ = static_cast<u32>(std::stoul(mkntfsArgs.substr(mkntfsArgs.find("-c ") + 3)));
    const std::string mft = AttrDump(ntfstest::Info(part, "-v -i 0"), "$DATA");
    recordsBefore_ = InfoNumber(mft, "Data size:") / 1024;
    ASSERT_GT(recordsBefore_, 15u) << mft;
    sparseBefore_ = CatBytes(part, "", Quote("/sparse.bin"), disk_.Dir().File("sparse before.bin"));
    sparseRunsBefore_ = RunLines(AttrDump(ntfstest::Info(part, "-v -F /sparse.bin"), "$DATA"));
    if (crowded) rootIndexBefore_ = CatBytes(part, "-i 5 -a 0xA0 -n '$I30'", "", disk_.Dir().File("root index.bin"));
    // ntfs-3g compresses only with clusters up to 4 KiB.
    const std::string info = ntfstest::Info(part, "-F /c/text1.txt");
    if (from_ <= 4096) {
      ASSERT_NE(info.find("COMPRESSED"), std::string::npos) << info;
    }
    sha_ = zktest::Sha256(disk_.Image());
  }

  Snapshot Take(const std::string& part) {
    Snapshot s;
    s.tree = ntfstest::Tree(part, "-l");
    for (const std::string& f : files_) s.md5[f] = ntfstest::Md5(part, f);
    return s;
  }

  ZKSTATUS Recluster(u32 bytes, const std::string& faults = "") {
    EXPECT_TRUE(disk_.Start(faults));
    if (!disk_.Part()) return ~0u;
    const ZKSTATUS rc = ntfsRecluster(disk_.Part(), bytes);
    disk_.Stop();
    return rc;
  }

  // The change run under a progress host that answers cancel from its cancelAfter-th
  // notification on (0: never); notifications gets how many it saw.
  ZKSTATUS ReclusterWithHost(u32 bytes, u32 cancelAfter, u32* notifications) {
    EXPECT_TRUE(disk_.Start());
    if (!disk_.Part()) return ~0u;
    ZKSTATUS rc = ZK_OK;
    {
      zktest::ProgressRecorder host;
      host.cancelAfter = cancelAfter;
      rc = ntfsRecluster(disk_.Part(), bytes);
      *notifications = host.notifications;
    }
    disk_.Stop();
    return rc;
  }

  // Every check of a finished change to clusters of bytes.
  void Check(u32 bytes, bool bad = false) {
    const std::string part = disk_.Cut("reclustered.img");
    const std::string info = ntfstest::Info(part, "-m");
    EXPECT_EQ(InfoNumber(info, "Cluster Size:"), bytes) << info;
    EXPECT_EQ(InfoNumber(info, "Volume Size in Clusters:"), (disk_.Sects() - 1) / (bytes / 512)) << info;
    const auto resize = zktest::Run(std::string("ntfsresize -i -f -n ") + (bad ? "-b " : "") + Quote(part) + " 2>&1");
    EXPECT_EQ(resize.status, 0) << resize.output;
    const auto fix = zktest::Run("ntfsfix -n " + Quote(part) + " 2>&1");
    EXPECT_EQ(fix.status, 0) << fix.output;
    const auto audit = zktest::Run("ntfssecaudit -a " + Quote(part) + " 2>&1");
    EXPECT_EQ(audit.status, 0) << audit.output;
    const Snapshot after = Take(part);
    EXPECT_EQ(after.tree, before_.tree);
    for (const auto& [f, md5] : before_.md5) EXPECT_EQ(after.md5.at(f), md5) << f;
    const std::string text = ntfstest::Info(part, "-v -F /c/text1.txt");
    EXPECT_EQ(text.find("COMPRESSED"), std::string::npos) << text;
    // The sparse file keeps holes: far fewer clusters than its length.
    const std::string sparse = ntfstest::Info(part, "-v -F /sparse.bin");
    EXPECT_NE(sparse.find("<HOLE>"), std::string::npos) << sparse;
    const auto real = ntfstest::InfoValues(sparse, "Compressed size:");
    ASSERT_FALSE(real.empty()) << sparse;
    EXPECT_LT(std::stoull(real.back()), 2000000u / 2) << sparse;
    CheckMft(part, bytes);
    CheckSparseClusters(part, bytes, sparse);
    if (!rootIndexBefore_.empty()) CheckRootIndex(part, bytes);
  }

  // Growing, the MFT's padding became records: its data size is its allocation,
  // the records past the old ones are empty and not in use, and their bits are
  // clear in the MFT bitmap, which covers every record.
  void CheckMft(const std::string& part, u32 bytes) {
    const std::string mft = AttrDump(ntfstest::Info(part, "-v -i 0"), "$DATA");
    const u64 size = InfoNumber(mft, "Data size:");
    const u64 records = size / 1024;
    if (bytes > from_) {
      EXPECT_EQ(size, InfoNumber(mft, "Allocated size:")) << mft;
      EXPECT_GE(records, recordsBefore_);
    } else {
      EXPECT_EQ(records, recordsBefore_) << mft;
    }
    const std::vector<u8> bitmap = CatBytes(part, "-i 0 -a 0xB0", "", disk_.Dir().File("mft bitmap.bin"));
    ASSERT_GE(bitmap.size() * 8, (records + 63) / 64 * 64);
    const std::vector<u8> table = CatBytes(part, "-i 0", "", disk_.Dir().File("mft.bin"));
    ASSERT_EQ(table.size(), size);
    for (u64 n = recordsBefore_; n < records; ++n) {
      EXPECT_FALSE(bitmap[n / 8] & (1u << (n % 8))) << n;
      EXPECT_EQ(std::memcmp(table.data() + n * 1024, "FILE", 4), 0) << n;
      EXPECT_FALSE(Get16(table.data() + n * 1024 + 22) & 1) << n;
    }
    mftGrown_ = records > recordsBefore_;
  }

  // Every real run of the sparse file holds on the disk what the file held before
  // at those offsets: clusters taken from its holes read as zeros.
  void CheckSparseClusters(const std::string& part, u32 bytes, const std::string& dump) {
    const std::vector<RunLine> runs = RunLines(AttrDump(dump, "$DATA"));
    ASSERT_FALSE(runs.empty()) << dump;
    const std::vector<u8> disk = ntfstest::ReadFile(part);
    u64 fromHoles = 0;
    for (const RunLine& r : runs) {
      if (r.lcn < 0) continue;
      for (u64 k = 0; k < r.count; ++k) {
        const u64 at = (r.vcn + k) * bytes;
        if (at >= sparseBefore_.size()) break;
        const u64 n = std::min<u64>(bytes, sparseBefore_.size() - at);
        const u64 lcnAt = (static_cast<u64>(r.lcn) + k) * bytes;
        ASSERT_LE(lcnAt + n, disk.size());
        EXPECT_EQ(std::memcmp(disk.data() + lcnAt, sparseBefore_.data() + at, n), 0) << "vcn " << r.vcn + k;
        // Old clusters of this new one that were a hole.
        for (u64 b = at; b < at + n; b += from_) {
          const u64 oldVcn = b / from_;
          for (const RunLine& o : sparseRunsBefore_)
            if (o.lcn < 0 && oldVcn >= o.vcn && oldVcn < o.vcn + o.count) {
              ++fromHoles;
              for (u64 i = 0; i < from_ && b + i < at + n; ++i) EXPECT_EQ(disk[lcnAt + (b - at) + i], 0) << oldVcn;
            }
        }
      }
    }
    // Growing pads the file's data runs from its holes.
    if (bytes > from_) {
      EXPECT_GT(fromHoles, 0u) << dump;
    }
  }

  // The root's index blocks lie at the same byte offsets, the same but for their
  // VCNs, which are in new units.
  void CheckRootIndex(const std::string& part, u32 bytes) {
    std::vector<u8> after = CatBytes(part, "-i 5 -a 0xA0 -n '$I30'", "", disk_.Dir().File("root index after.bin"));
    std::vector<u8> before = rootIndexBefore_;
    const u32 block = 4096;
    const u64 oldUnit = from_ <= 4096 ? from_ : 512, newUnit = bytes <= 4096 ? bytes : 512;
    ASSERT_GE(after.size(), before.size());
    u32 blocks = 0;
    for (u64 off = 0; off + block <= before.size(); off += block) {
      if (!UndoFixups(before.data() + off, block)) continue;
      ASSERT_TRUE(UndoFixups(after.data() + off, block)) << off;
      ++blocks;
      std::vector<u64> want = BlockVcns(before.data() + off, block);
      EXPECT_EQ(want[0], off / oldUnit);
      for (u64& v : want) v = v * oldUnit / newUnit;
      EXPECT_EQ(BlockVcns(after.data() + off, block), want) << off;
      // Everything else unchanged: the VCN fields written over with the old ones.
      Put64(after.data() + off + 16, Get64(before.data() + off + 16));
      u8* header = after.data() + off + 24;
      const u8* old = before.data() + off + 24;
      for (u32 at = Get32(header); at + 16 <= Get32(header + 4);) {
        u8* e = header + at;
        const u32 length = Get16(e + 8);
        if (length < 16) break;
        if (Get16(e + 12) & 1) Put64(e + length - 8, Get64(old + at + length - 8));
        if (Get16(e + 12) & 2) break;
        at += length;
      }
      EXPECT_EQ(std::memcmp(after.data() + off, before.data() + off, block), 0) << off;
    }
    EXPECT_GT(blocks, 1u);
  }

  ReclusterDisk disk_;
  std::vector<std::string> files_;
  Snapshot before_;
  std::string sha_;
  u32 from_ = 0;
  u64 recordsBefore_ = 0;
  bool mftGrown_ = false;
  std::vector<u8> sparseBefore_;
  std::vector<RunLine> sparseRunsBefore_;
  std::vector<u8> rootIndexBefore_;
};

struct Case {
  const char* mkntfs;
  u32 from;
  u32 to;
  u32 sects;
  bool crowded;
};

class NtfsReclusterTable : public NtfsRecluster, public ::testing::WithParamInterface<Case> {};

TEST_P(NtfsReclusterTable, KeepsEveryFile) {
  const Case c = GetParam();
  ASSERT_NO_FATAL_FAILURE(Fill(c.mkntfs, c.sects, c.crowded));
  ASSERT_EQ(Recluster(c.to), ZK_OK) << disk_.LogText();
  Check(c.to);
  if (c.to > c.from) {
    // Every growth here pads the MFT's allocation, which became records.
    EXPECT_TRUE(mftGrown_);
    // 99,999 bytes take an odd number of old clusters: one more pads them.
    const std::string info = ntfstest::Info(disk_.Cut("odd.img"), "-v -F " + Quote("/deep dir/odd.bin"));
    const auto allocated = ntfstest::InfoValues(info, "Allocated size:");
    ASSERT_FALSE(allocated.empty()) << info;
    EXPECT_EQ(std::stoull(allocated.back()), (99999u + c.to - 1) / c.to * c.to) << info;
  }
}

INSTANTIATE_TEST_SUITE_P(Sizes, NtfsReclusterTable,
                         ::testing::Values(Case{"-c 512", 512, 4096, 131072, true},
                                           Case{"-c 4096", 4096, 8192, 131072, true},
                                           Case{"-c 4096", 4096, 16384, 65536, false},
                                           Case{"-c 4096", 4096, 65536, 131072, false},
                                           Case{"-c 4096", 4096, 1024, 65536, true},
                                           Case{"-c 16384", 16384, 4096, 65536, false}),
                         [](const auto& info) {
                           return "c" + std::to_string(info.param.from) + "to" + std::to_string(info.param.to);
                         });

// Refusals come before any write: the image keeps every byte.
TEST_F(NtfsRecluster, RefusalsWriteNothing) {
  ASSERT_NO_FATAL_FAILURE(Fill("-c 4096", 65536, false, 4));
  struct Refusal {
    u32 bytes;
    ZKSTATUS want;
  };
  for (const Refusal& r : {Refusal{4096, ZK_UNCHANGED}, Refusal{3000, 4}, Refusal{256, 4},
                           Refusal{131072, 4}, Refusal{0, 4}}) {
    SCOPED_TRACE(r.bytes);
    EXPECT_EQ(Recluster(r.bytes), r.want);
    EXPECT_EQ(zktest::Sha256(disk_.Image()), sha_);
  }
}

TEST_F(NtfsRecluster, TooLittleRoomWritesNothing) {
  ASSERT_TRUE(Tools());
  ASSERT_TRUE(disk_.Make("-c 512", 16384));
  const std::string part = disk_.Cut();
  // Nearly full: far less free room than twice the records in use times 128.
  const std::string big = disk_.Dir().File("big");
  ASSERT_TRUE(zktest::WriteFile(big, std::string(5 * 1024 * 1024, 'x')));
  zktest::RunOk("ntfscp -q " + Quote(part) + " " + Quote(big) + " big.bin 2>&1");
  disk_.Paste(part);
  const std::string sha = zktest::Sha256(disk_.Image());
  EXPECT_EQ(Recluster(65536), ZK_RECLUSTER_ROOM);
  EXPECT_NE(disk_.LogText().find("[RECLU10] error 512"), std::string::npos) << disk_.LogText();
  EXPECT_EQ(zktest::Sha256(disk_.Image()), sha);
}

// A host that answers cancel from its first notification gets 7 and an untouched
// volume; one that answers it only later is not heard after the first write.
TEST_F(NtfsRecluster, CancelOnlyBeforeTheFirstWrite) {
  ASSERT_NO_FATAL_FAILURE(Fill("-c 4096", 65536, false, 6));
  const std::string orig = disk_.Dir().File("orig.img");
  zktest::RunOk("cp " + Quote(disk_.Image()) + " " + Quote(orig));
  u32 seen = 0;
  EXPECT_EQ(ReclusterWithHost(16384, 1, &seen), ZK_CANCELED);
  EXPECT_GE(seen, 1u);
  EXPECT_EQ(zktest::Sha256(disk_.Image()), sha_);
  u32 notifications = 0;
  ASSERT_EQ(ReclusterWithHost(16384, 0, &notifications), ZK_OK);
  ASSERT_GT(notifications, 4u);
  // A cancel from the middle of the run on.
  zktest::RunOk("cp " + Quote(orig) + " " + Quote(disk_.Image()));
  EXPECT_EQ(ReclusterWithHost(16384, notifications / 2, &seen), ZK_OK) << disk_.LogText();
  EXPECT_GE(seen, notifications / 2);
  Check(16384);
}

class NtfsReclusterBad : public NtfsRecluster {
 protected:
  // Bad sectors in free clusters, every step-th free cluster from first, some off
  // the new grid; answers the sectors.
  std::vector<u32> AddBad(u32 count, u32 step, u32 first) {
    std::vector<u32> sectors;
    EXPECT_TRUE(disk_.Start());
    NTFS_FILESYSTEM* v = disk_.Open();
    EXPECT_NE(v, nullptr);
    if (!v) return sectors;
    EXPECT_EQ(v->Init(), ZK_OK);
    USAGE_BITMAP* map = v->VolumeBitmap();
    const u32 spc = v->ClusterBytes() / 512;
    BAD_SECT_LIST list;
    for (u32 c = first; sectors.size() < count && c < v->ClusterCount(); c += step) {
      if (map->IsSet(c)) continue;
      sectors.push_back(c * spc + spc / 2);
      EXPECT_EQ(list.Add(sectors.back()), ZK_OK);
    }
    EXPECT_EQ(v->AddBadSectors(&list), ZK_OK);
    EXPECT_EQ(v->UnInit(), 0u);
    disk_.Stop();
    const std::string part = disk_.Cut("bad.img");
    before_ = Take(part);
    sha_ = zktest::Sha256(disk_.Image());
    return sectors;
  }
  void CheckBad(const std::vector<u32>& sectors, u32 bytes) {
    const std::string part = disk_.Cut("bad check.img");
    const std::string out = disk_.Dir().File("bitmap.bin");
    zktest::RunOk("ntfscat -i 6 " + Quote(part) + " > " + Quote(out) + " 2>/dev/null");
    const std::vector<u8> bits = ntfstest::ReadFile(out);
    const u32 spc = bytes / 512;
    const u64 w = (disk_.Sects() - 1) / spc;
    for (u32 s : sectors) {
      const u32 c = s / spc;
      if (c >= w) continue;
      const auto owner = zktest::Run("ntfscluster -c " + std::to_string(c) + " " + Quote(part) + " 2>&1");
      EXPECT_NE(owner.output.find("$BadClus"), std::string::npos) << c << owner.output;
      ASSERT_GT(bits.size(), c / 8);
      EXPECT_TRUE(bits[c / 8] & (1u << (c % 8))) << c;
    }
  }
};

TEST_F(NtfsReclusterBad, GrowingWidensBadClustersToTheNewGrid) {
  ASSERT_NO_FATAL_FAILURE(Fill("-c 4096", 65536, false, 8));
  const std::vector<u32> sectors = AddBad(6, 37, 1200);
  ASSERT_EQ(sectors.size(), 6u);
  ASSERT_EQ(Recluster(16384), ZK_OK) << disk_.LogText();
  Check(16384, true);
  CheckBad(sectors, 16384);
}

TEST_F(NtfsReclusterBad, ShrinkingKeepsBadClusters) {
  ASSERT_NO_FATAL_FAILURE(Fill("-c 4096", 65536, false, 8));
  const std::vector<u32> sectors = AddBad(5, 41, 1500);
  ASSERT_EQ(sectors.size(), 5u);
  ASSERT_EQ(Recluster(1024), ZK_OK) << disk_.LogText();
  Check(1024, true);
  CheckBad(sectors, 1024);
}

// More bad clusters apart than the allocator can keep reserved: the change either
// happens or stops with 728 before anything is written.
TEST_F(NtfsReclusterBad, ManyScatteredBadClusters) {
  ASSERT_NO_FATAL_FAILURE(Fill("-c 4096", 65536, false, 8));
  const std::vector<u32> sectors = AddBad(80, 29, 900);
  ASSERT_EQ(sectors.size(), 80u);
  const ZKSTATUS rc = Recluster(16384);
  if (rc == ZK_OK) {
    Check(16384, true);
    CheckBad(sectors, 16384);
  } else {
    EXPECT_EQ(rc, ZK_STATUS_728);
    EXPECT_EQ(zktest::Sha256(disk_.Image()), sha_);
    const std::string part = disk_.Cut("kept.img");
    EXPECT_EQ(InfoNumber(ntfstest::Info(part, "-m"), "Cluster Size:"), 4096u);
    EXPECT_EQ(zktest::Run("ntfsresize -i -f -n -b " + Quote(part) + " 2>&1").status, 0);
    for (const auto& [f, md5] : before_.md5) EXPECT_EQ(ntfstest::Md5(part, f), md5) << f;
  }
}

// A cut at every write in turn (stepped when there are many), each on a fresh
// copy: every cut is an error, and one in the first pass leaves the old cluster
// size with every file intact.
class NtfsReclusterCut : public NtfsRecluster {
 protected:
  void CutTable(u32 bytes) {
    const std::string orig = disk_.Dir().File("orig.img");
    zktest::RunOk("cp " + Quote(disk_.Image()) + " " + Quote(orig));
    const u32 oldBytes = 4096;
    // A whole run tells how many writes it makes and how many of them the first
    // pass made.
    ASSERT_EQ(Recluster(bytes, "writes@0:100000000"), ZK_OK);
    const std::string log = disk_.LogText();
    const size_t at = log.find("NTFS Recluster: first pass done, ");
    ASSERT_NE(at, std::string::npos) << log;
    const u32 first = static_cast<u32>(std::stoul(log.substr(at + 33)));
    u32 total = first;
    for (;; total += total / 4 + 1) {
      zktest::RunOk("cp " + Quote(orig) + " " + Quote(disk_.Image()));
      if (Recluster(bytes, "writes@0:" + std::to_string(total)) == ZK_OK) break;
      ASSERT_LT(total, 1u << 24);
    }
    u32 oldSeen = 0;
    u32 mirrorWindows = 0;
    // The cuts around the end of the first pass always.
    std::vector<u64> keep;
    for (u32 n = first > 3 ? first - 3 : 0; n < first + 3 && n < total; ++n) keep.push_back(n);
    u32 cuts = 0;
    for (const u64 n : zktest::SweepPoints(0, total - 1, keep)) {
      ++cuts;
      zktest::RunOk("cp " + Quote(orig) + " " + Quote(disk_.Image()));
      const ZKSTATUS rc = Recluster(bytes, "writes@0:" + std::to_string(n));
      // The run needs no more writes than this: every later cut succeeds as well.
      if (rc == ZK_OK) break;
      SCOPED_TRACE("cut after " + std::to_string(n) + " writes, result " + std::to_string(rc));
      const std::string part = disk_.Cut("cut.img");
      if (n >= first) continue;   // past the first pass: no promise but the error
      // ntfs-3g opens nothing while the mirror differs: the boot sector says it.
      EXPECT_EQ(static_cast<u8>(zktest::ReadSectors(part, 0, 1)[13]) * 512u, oldBytes);
      ++oldSeen;
      auto check = zktest::Run("ntfsresize -i -f -n " + Quote(part) + " 2>&1");
      if (check.output.find("Bad $MFTMirr lcn") != std::string::npos) {
        // The one cut between the boot sector that names the moved mirror's place
        // and the mirror's record, as in a resize.
        ++mirrorWindows;
        EXPECT_LE(mirrorWindows, 1u) << check.output;
        continue;
      }
      if (check.output.find("$MFTMirr does not match $MFT") != std::string::npos) {
        zktest::RunOk("ntfsfix " + Quote(part) + " 2>&1");
        check = zktest::Run("ntfsresize -i -f -n " + Quote(part) + " 2>&1");
      }
      EXPECT_EQ(check.output.find("missing"), std::string::npos) << check.output;
      for (const auto& [f, md5] : before_.md5) EXPECT_EQ(ForcedMd5(part, f), md5) << f << check.output;
      // Every directory lists too, not only opens by path.
      const zktest::RunResult walk = zktest::Run("ntfsls -f -R " + Quote(part) + " 2>&1");
      EXPECT_EQ(walk.status, 0) << walk.output;
      EXPECT_EQ(walk.output.find("Corrupt"), std::string::npos) << walk.output;
      for (const auto& [f, md5] : before_.md5)
        EXPECT_NE(walk.output.find(f.substr(f.find_last_of("/\\") + 1)), std::string::npos) << f << walk.output;
      if (HasFailure()) return;
    }
    EXPECT_GT(oldSeen, 0u);
    // Past the first pass the index blocks are rewritten in place with new VCNs and
    // only the boot sector makes them read right: those cuts are the window, named
    // and not checked beyond their error.
    std::printf("cut sweep | NTFS recluster %u -> %u | writes about %u | cuts %u | old %u (first pass, N 0..%u) | "
                "window N %u.. (not checked)\n",
                oldBytes, bytes, total, cuts, oldSeen, first - 1, first);
    zktest::RunOk("cp " + Quote(orig) + " " + Quote(disk_.Image()));
    ASSERT_EQ(Recluster(bytes), ZK_OK);
    Check(bytes);
  }
};

TEST_F(NtfsReclusterCut, Growth) {
  ASSERT_NO_FATAL_FAILURE(Fill("-c 4096", 65536, false, 6));
  CutTable(16384);
}

// Shrinking, the first pass rewrites the compressed files uncompressed.
TEST_F(NtfsReclusterCut, Shrink) {
  ASSERT_NO_FATAL_FAILURE(Fill("-c 4096", 65536, false, 6));
  CutTable(1024);
}

}  // namespace
