// A disk with two adjacent mkntfs partitions (each made in its own file and
// copied in) and a FAT partition after them, the engine over it, and what the
// merge tests read back with ntfs-3g's tools.
#pragma once
#include <memory>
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
#include "fs/ntfs/NtfsRecord.h"
#include "fs/ntfs/NtfsSupport.h"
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
    fatStart_ = end + 2048;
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
  PART_INFO* Part(int i) const { return pi_[i]; }
  const MergeLayout& Layout() const { return layout_; }
  const std::string& Image() const { return img_; }
  const zktest::TempDir& Dir() const { return dir_; }
  std::string Log() const { return dir_.File("debug log.txt"); }
  std::string LogText() { return ntfstest::LogFileText(Log()); }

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

}  // namespace ntfstest
