// A disk with two adjacent mkntfs partitions (each made in its own file and
// copied in) and a FAT partition after them, the engine over it, and what the
// merge tests read back with ntfs-3g's tools.
#pragma once
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "NtfsFileOpsDisk.h"
#include "NtfsTestDisk.h"
#include "disk_Engine.h"
#include "engine/core/DbgMgr.h"
#include "engine/core/Switches.h"
#include "engine/disk/PI.h"
#include "engine/fsbase/FsFactory.h"
#include "fs/ntfs/NtfsFs.h"
#include "fs/ntfs/NtfsMerge.h"
#include "fs/ntfs/NtfsRecord.h"
#include "fs/ntfs/NtfsSupport.h"
#include "platform/FaultTrace.h"
#include "platform/Faults.h"
#include "support/TestSupport.h"

namespace ntfstest {

struct MergeLayout {
  u32 start[2];     // the two NTFS partitions, in disk order
  u32 sects[2];
  bool logical[2];
  const char* mkntfs[2];
};

class MergeDisk {
 public:
  static constexpr u32 kFatSects = 4096;
  bool Make(const MergeLayout& l) {
    layout_ = l;
    img_ = dir_.File("merge disk.img");
    const u32 end = l.start[1] + l.sects[1];
    // On a MiB boundary: a FAT logical off it and not one track after its EBR
    // is a table error the engine bars the disk for (114), whatever the merge.
    fatStart_ = (end + 2048 + 2047) / 2048 * 2048;
    std::string script = "label: dos\n";
    const bool anyLogical = l.logical[0] || l.logical[1];
    if (l.logical[0] && !l.logical[1]) {
      // A logical before a primary: the extended partition holds only the logical,
      // the FAT partition is a primary after both.
      const u32 extStart = l.start[0] - 2048;
      script += std::to_string(l.start[1]) + "," + std::to_string(l.sects[1]) + ",7\n";
      script += std::to_string(extStart) + "," + std::to_string(l.start[0] + l.sects[0] - extStart) + ",5\n";
      script += std::to_string(fatStart_) + "," + std::to_string(kFatSects) + ",6\n";
      script += std::to_string(l.start[0]) + "," + std::to_string(l.sects[0]) + ",7\n";
    } else if (!anyLogical) {
      for (int i = 0; i < 2; ++i) script += std::to_string(l.start[i]) + "," + std::to_string(l.sects[i]) + ",7\n";
      script += std::to_string(fatStart_) + "," + std::to_string(kFatSects) + ",6\n";
    } else {
      // Primaries first, then the extended partition holding the logicals (each
      // logical's EBR 2048 sectors before it) and the FAT partition as the last one.
      for (int i = 0; i < 2; ++i)
        if (!l.logical[i]) script += std::to_string(l.start[i]) + "," + std::to_string(l.sects[i]) + ",7\n";
      const int first = l.logical[0] ? 0 : 1;
      const u32 extStart = l.start[first] - 2048;
      script += std::to_string(extStart) + "," + std::to_string(fatStart_ + kFatSects - extStart) + ",5\n";
      for (int i = 0; i < 2; ++i)
        if (l.logical[i]) script += std::to_string(l.start[i]) + "," + std::to_string(l.sects[i]) + ",7\n";
      script += std::to_string(fatStart_) + "," + std::to_string(kFatSects) + ",6\n";
    }
    const u64 bytes = (static_cast<u64>(fatStart_) + kFatSects + 2048) * 512;
    return zktest::MakeImage(img_, bytes, script) && zktest::MkfsNtfs(img_, l.start[0], l.sects[0], l.mkntfs[0]) &&
           zktest::MkfsNtfs(img_, l.start[1], l.sects[1], l.mkntfs[1]) &&
           zktest::MkfsFat(img_, fatStart_, kFatSects, "-F 12") && zktest::MarkPreferenceSector(img_);
  }
  std::string Cut(int i, const std::string& name = "") { return CutRange(layout_.start[i], layout_.sects[i], name); }
  std::string CutRange(u32 start, u32 sects, const std::string& name = "") {
    const std::string part = dir_.File(name.empty() ? "part " + std::to_string(start) + ".img" : name);
    EXPECT_TRUE(zktest::CutPartition(img_, start, sects, part));
    return part;
  }
  void Paste(int i, const std::string& part) { EXPECT_TRUE(zktest::PastePartition(img_, layout_.start[i], part)); }
  std::string FatSha() { return zktest::Sha256(CutRange(fatStart_, kFatSects, "fat.img")); }
  // both: the second partition must be there too (not after a merge).
  bool Start(const std::string& faults = "", bool both = true) {
    Stop();
    if (!session_.Start(dir_, img_, Log(), faults)) return false;
    for (int i = 0; i < 2; ++i) pi_[i] = zktest::PartitionAt(layout_.start[i]);
    return pi_[0] && (pi_[1] || !both);
  }
  // A fresh engine start and stop over the disk as it is, whatever its table holds.
  bool Restart() {
    Stop();
    const bool started = session_.Start(dir_, img_, Log(), "");
    Stop();
    return started;
  }
  NTFS_FILESYSTEM* Open(int i) { return ntfstest::OpenNtfsObject(pi_[i], &base_[i]); }
  NTFS_FILESYSTEM* Mount(int i) {
    NTFS_FILESYSTEM* v = Open(i);
    if (v && v->Init() != ZK_OK) return nullptr;
    return v;
  }
  void Close(int i) {
    if (base_[i]) CloseFileSystem(&base_[i]);
    base_[i] = nullptr;
  }
  void Stop() {
    Close(0);
    Close(1);
    session_.Stop();
    pi_[0] = pi_[1] = nullptr;
  }
  ~MergeDisk() { Stop(); }
  // Merges partition si into ti on a fresh copy of `orig` under the faults given:
  // the merge's status; writes: the writes the disk took.
  // trace: where the writes went (kept under a write budget only).
  ZKSTATUS MergeCopy(const std::string& orig, int ti, int si, const std::string& faults, u64* writes,
                     std::vector<platform::TracedWrite>* trace = nullptr) {
    zktest::RunOk("cp " + zktest::Quote(orig) + " " + zktest::Quote(img_));
    EXPECT_TRUE(Start(faults));
    const ZKSTATUS rc = MergeNtfsPartitions(pi_[ti], pi_[si], 0, "MERGED");
    *writes = platform::WritesDone(0);
    if (trace) *trace = platform::TracedWrites(0);
    Stop();
    return rc;
  }
  PART_INFO* Part(int i) const { return pi_[i]; }
  const MergeLayout& Layout() const { return layout_; }
  const std::string& Image() const { return img_; }
  const zktest::TempDir& Dir() const { return dir_; }
  std::string Log() const { return dir_.File("debug log.txt"); }
  std::string LogText() { return ntfstest::LogFileText(Log()); }
  u32 FatStart() const { return fatStart_; }
  // After the table was edited by hand: the partition now starts elsewhere.
  void SetStart(int i, u32 start) { layout_.start[i] = start; }

 private:
  zktest::TempDir dir_;
  std::string img_;
  MergeLayout layout_{};
  u32 fatStart_ = 0;
  ntfstest::LoggedSession session_;
  PART_INFO* pi_[2] = {nullptr, nullptr};
  FILESYSTEM_BASE* base_[2] = {nullptr, nullptr};
};

// Writes size bytes that depend on seed to a host file.
inline void SeededFile(const std::string& path, size_t size, unsigned seed) {
  std::string bytes(size, '\0');
  unsigned s = seed * 2654435761u + 7;
  for (size_t i = 0; i < size; ++i) {
    s = s * 1103515245u + 12345u;
    bytes[i] = static_cast<char>(s >> 16);
  }
  zktest::WriteFile(path, bytes);
}

// ntfssecaudit -v's descriptor of a file, as hex words in the dump's order.
inline std::string AuditKeyLine(const std::string& part, const std::string& path, std::string* dump) {
  const std::string out = zktest::Run("ntfssecaudit -v " + zktest::Quote(part) + " " + zktest::Quote(path) + " 2>&1").output;
  std::string key;
  const size_t at = out.find("Security key : ");
  if (at != std::string::npos) key = out.substr(at + 15, out.find('\n', at) - at - 15);
  if (dump) {
    dump->clear();
    for (size_t p = 0; p < out.size();) {
      size_t e = out.find('\n', p);
      if (e == std::string::npos) e = out.size();
      const std::string line = out.substr(p, e - p);
      p = e + 1;
      const size_t t = line.find_first_not_of(" \t");
      if (t == std::string::npos || line.size() < t + 9 || line.compare(t + 6, 2, "  ") != 0 ||
          line.substr(t, 6).find_first_not_of("0123456789abcdef") != std::string::npos)
        continue;
      *dump += line.substr(t + 8) + "\n";
    }
  }
  return key;
}

// Sets $VOLUME_INFORMATION's major version of the partition's volume.
inline void SetMajorVersion(MergeDisk& disk, int i, u8 major) {
  const std::string part = disk.Cut(i);
  const std::vector<u8> boot = ReadFile(part);
  const u32 cb = Get16(&boot[11]) * boot[13];
  const u64 mft = Get64(&boot[48]) * cb;
  const s8 raw = static_cast<s8>(boot[64]);
  const u32 recordBytes = raw < 0 ? 1u << -raw : raw * cb;
  const u64 rec = mft + 3ull * recordBytes;
  const u8* r = &boot[rec];
  for (u32 at = Get16(r + FRS_FIRST_ATTR); Get32(r + at) != ATTR_END; at += Get32(r + at + ATTR_LENGTH)) {
    if (Get32(r + at) != ATTR_TYPE_VOLUME_INFORMATION) continue;
    const u64 byte = rec + at + Get16(r + at + ATTR_VALUE_OFFSET) + 8;
    ASSERT_NE(byte % 512, 510u);
    WriteAt(part, byte, &major, 1);
    disk.Paste(i, part);
    return;
  }
  FAIL() << "no $VOLUME_INFORMATION";
}

// The tools a merge test reads the result back with.
inline bool HaveMergeTools() {
  for (const char* t : {"mkntfs", "ntfscp", "ntfscat", "ntfsls", "ntfsinfo", "ntfsresize", "ntfsfix", "ntfssecaudit",
                        "sfdisk", "mkfs.fat", "ntfs-3g"})
    if (!zktest::RequireTool(t)) return false;
  return true;
}

// Runs a bash script inside the cut partition mounted by ntfs-3g at "$M".
inline void RunInNtfsMount(const zktest::TempDir& dir, const std::string& part, const std::string& script) {
  const std::string mnt = dir.File("mnt");
  const std::string file = dir.File("in mount.sh");
  zktest::WriteFile(file, "set -e\nM=" + zktest::Quote(mnt) + "\n" + script);
  zktest::RunOk("mkdir -p " + zktest::Quote(mnt));
  zktest::RunOk("ntfs-3g " + zktest::Quote(part) + " " + zktest::Quote(mnt));
  const zktest::RunResult r = zktest::Run("bash " + zktest::Quote(file) + " 2>&1");
  zktest::Run("umount " + zktest::Quote(mnt) + " 2>&1");
  EXPECT_EQ(r.status, 0) << r.output;
}

// One side's files: their paths, and by path after the merge their md5 and
// descriptor dump.
struct MergeFiles {
  std::vector<std::string> files;
  std::map<std::string, std::string> md5;
  std::map<std::string, std::string> sd;
};

// ntfscp'd files, the first two with modes of their own, and a directory with two
// files made through the FUSE mount.
inline void FillMergeFiles(MergeDisk& disk, int i, const std::string& prefix, u32 count, MergeFiles* side) {
  std::string part = disk.Cut(i);
  std::string script = "set -e\n";
  for (u32 k = 0; k < count; ++k) {
    const std::string src = disk.Dir().File(prefix + " src " + std::to_string(k));
    SeededFile(src, 1000 + 7919 * k, static_cast<unsigned>(k + (prefix == "t" ? 100 : 500)));
    const std::string name = prefix + " file " + std::to_string(k) + ".bin";
    script += "ntfscp -q " + zktest::Quote(part) + " " + zktest::Quote(src) + " " + zktest::Quote(name) + "\n";
    side->files.push_back("/" + name);
  }
  script += "ntfssecaudit " + zktest::Quote(part) + " 640 " + zktest::Quote(side->files[0]) + " >/dev/null\n";
  if (count > 1)
    script += "ntfssecaudit " + zktest::Quote(part) + " " + (prefix == "t" ? "604" : "600") + " " +
              zktest::Quote(side->files[1]) + " >/dev/null\n";
  zktest::WriteFile(disk.Dir().File("fill.sh"), script);
  zktest::RunOk("bash " + zktest::Quote(disk.Dir().File("fill.sh")) + " 2>&1");
  RunInNtfsMount(disk.Dir(), part, "mkdir \"$M/" + prefix + " dir\"\nhead -c 70000 /dev/urandom > \"$M/" + prefix +
                                       " dir/inner a.bin\"\necho inner > \"$M/" + prefix + " dir/inner b.txt\"\n");
  side->files.push_back("/" + prefix + " dir/inner a.bin");
  side->files.push_back("/" + prefix + " dir/inner b.txt");
  disk.Paste(i, part);
}

inline void RecordMergeFiles(MergeDisk& disk, int i, MergeFiles* side, const std::string& under) {
  const std::string part = disk.Cut(i);
  side->md5.clear();
  side->sd.clear();
  for (const std::string& f : side->files) {
    side->md5[under + f] = Md5(part, f);
    std::string dump;
    AuditKeyLine(part, f, &dump);
    side->sd[under + f] = dump;
  }
}

// After a merge named "MERGED": one NTFS entry from the earlier start to the later
// end, the FAT partition where it was with its bytes, no overlap; the merged volume
// clean for ntfsresize, ntfsfix and ntfssecaudit, every file's bytes and descriptor
// at its path and the merge directory's entries naming it.
inline void ExpectMergedDisk(MergeDisk& disk, u32 start, u32 length, const MergeFiles& t, const MergeFiles& s,
                             const std::string& fatSha) {
  u32 ntfsEntries = 0, fatEntries = 0;
  for (const auto& e : zktest::SfdiskList(disk.Image())) {
    const bool extended = e.type == 0x05 || e.type == 0x0F || e.type == 0x85;
    if (e.type == 0x07) {
      ++ntfsEntries;
      EXPECT_EQ(e.start, start);
      EXPECT_EQ(e.size, length);
    } else if (extended) {
      EXPECT_TRUE(e.start + e.size <= start || e.start >= start + length ||
                  (e.start <= start && e.start + e.size >= start + length))
          << e.start << "+" << e.size;
    } else {
      EXPECT_EQ(e.type, 0x06u);
      EXPECT_EQ(e.start, disk.FatStart());
      ++fatEntries;
    }
  }
  EXPECT_EQ(ntfsEntries, 1u);
  EXPECT_EQ(fatEntries, 1u);
  const auto verify = zktest::Run("sfdisk --verify " + zktest::Quote(disk.Image()) + " 2>&1");
  EXPECT_EQ(verify.output.find("overlap"), std::string::npos) << verify.output;
  EXPECT_NE(verify.output.find("No errors detected"), std::string::npos) << verify.output;
  EXPECT_EQ(disk.FatSha(), fatSha);
  const std::string merged = disk.CutRange(start, length, "merged.img");
  const auto resize = zktest::Run("ntfsresize -i -f -n " + zktest::Quote(merged) + " 2>&1");
  EXPECT_EQ(resize.status, 0) << resize.output;
  const auto fix = zktest::Run("ntfsfix -n " + zktest::Quote(merged) + " 2>&1");
  EXPECT_EQ(fix.status, 0) << fix.output;
  const auto audit = zktest::Run("ntfssecaudit -a " + zktest::Quote(merged) + " 2>&1");
  EXPECT_EQ(audit.status, 0) << audit.output.substr(0, 4000);
  for (const MergeFiles* side : {&t, &s})
    for (const auto& [path, md5] : side->md5) {
      EXPECT_EQ(Md5(merged, path), md5) << path;
      std::string dump;
      AuditKeyLine(merged, path, &dump);
      EXPECT_EQ(dump, side->sd.at(path)) << path;
    }
  const std::set<std::string> tree = Tree(merged);
  EXPECT_TRUE(tree.count("/MERGED/s dir")) << zktest::RunOk("ntfsls -R " + zktest::Quote(merged)).output;
  const auto names = ShownNames(merged, "/MERGED/s file 0.bin");
  const std::string dirInfo = Info(merged, "-F /MERGED");
  ASSERT_FALSE(names.empty());
  const size_t at = dirInfo.find("Inode ");
  ASSERT_NE(at, std::string::npos);
  EXPECT_EQ(names[0].parent, std::stoull(dirInfo.substr(at + 6)));
}

}  // namespace ntfstest
