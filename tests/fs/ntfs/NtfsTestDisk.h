// A disk whose second partition is a mkntfs volume, the engine over it, and the
// byte helpers the NTFS tests share.
#pragma once
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "disk_Engine.h"
#include "engine/core/DbgMgr.h"
#include "engine/core/Switches.h"
#include "engine/disk/Disk.h"
#include "engine/disk/PI.h"
#include "engine/fsbase/FsFactory.h"
#include "fs/ntfs/NtfsFs.h"
#include "fs/ntfs/NtfsRecord.h"
#include "fs/ntfs/NtfsSupport.h"
#include "support/TestSupport.h"

namespace ntfstest {

// The engine over a test disk with its debug log at level 6 (a fresh log writer
// each start), and the partition's NTFS object through the factory.
class LoggedSession {
 public:
  bool Start(const zktest::TempDir& dir, const std::string& img, const std::string& log,
             const std::string& faults) {
    Stop();
    zktest::SetDiskEnvironment(dir, img, faults);
    session_ = std::make_unique<zktest::EngineSession>();
    session_->SetSwitch(SW_DBG, log.c_str());
    session_->SetSwitch(SW_LVL, "6");
    if (g_dbgMgr) {
      DbgTestResetWriter();
      if (g_dbgMgr->Init() != ZK_OK) return false;
    }
    return session_->Start() == 0;
  }
  void Stop() { session_.reset(); }

 private:
  std::unique_ptr<zktest::EngineSession> session_;
};

// The partition's NTFS object, not yet mounted; *base holds it (closed first).
inline NTFS_FILESYSTEM* OpenNtfsObject(PART_INFO* pi, FILESYSTEM_BASE** base) {
  if (*base) CloseFileSystem(base);
  *base = nullptr;
  if (!pi || OpenFileSystem(pi, base, FS_MODE_SHARED, PK_NTFS, nullptr) != ZK_OK) return nullptr;
  return dynamic_cast<NTFS_FILESYSTEM*>(*base);
}

inline std::string LogFileText(const std::string& log) {
  std::string text;
  zktest::ReadFile(log, text);
  return text;
}

constexpr std::uint32_t kStart = 8192;
constexpr std::uint32_t kSectors = 49152;   // 24 MiB

inline std::vector<u8> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<u8>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

inline void WriteAt(const std::string& path, u64 offset, const void* bytes, size_t n) {
  std::fstream f(path, std::ios::binary | std::ios::in | std::ios::out);
  ASSERT_TRUE(f);
  f.seekp(static_cast<std::streamoff>(offset));
  f.write(static_cast<const char*>(bytes), static_cast<std::streamsize>(n));
}

inline std::string Trim(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

// A disk whose second partition is an NTFS volume made by mkntfs, and the engine
// over it.
class NtfsDisk {
 public:
  bool Make(const std::string& mkntfsArgs, std::uint32_t sectors = kSectors) {
    img_ = dir_.File("disk image.img");
    sectors_ = sectors;
    const std::string script = "label: dos\n2048,4096,1\n" + std::to_string(kStart) + "," +
                               std::to_string(sectors) + ",7\n";
    return zktest::MakeImage(img_, (static_cast<u64>(kStart) + sectors + 2048) * 512, script) &&
           zktest::MkfsFat(img_, 2048, 4096, "-F 12") &&
           zktest::MkfsNtfs(img_, kStart, sectors, mkntfsArgs) &&
           zktest::MarkPreferenceSector(img_);
  }
  // The cut-out partition for ntfs-3g's tools, which take no offset.
  std::string Cut() {
    const std::string part = dir_.File("part.img");
    EXPECT_TRUE(zktest::CutPartition(img_, kStart, sectors_, part));
    return part;
  }
  void Paste(const std::string& part) { EXPECT_TRUE(zktest::PastePartition(img_, kStart, part)); }
  // faults: a ZK_FAULTS value for this start.
  bool Start(const std::string& faults = "") {
    Stop();
    zktest::SetDiskEnvironment(dir_, img_, faults);
    session_ = std::make_unique<zktest::EngineSession>();
    if (session_->Start() != 0) return false;
    pi_ = zktest::PartitionAt(kStart);
    return pi_ != nullptr;
  }
  // The partition's NTFS object, not yet mounted (whatever the start made of it).
  NTFS_FILESYSTEM* Open() { return OpenNtfsObject(pi_, &base_); }
  void Close() {
    if (base_) CloseFileSystem(&base_);
    base_ = nullptr;
  }
  void Stop() {
    Close();
    session_.reset();
    pi_ = nullptr;
  }
  ~NtfsDisk() { Stop(); }
  const std::string& Image() const { return img_; }
  const zktest::TempDir& Dir() const { return dir_; }
  PART_INFO* Part() const { return pi_; }

 private:
  zktest::TempDir dir_;
  std::string img_;
  std::uint32_t sectors_ = kSectors;
  std::unique_ptr<zktest::EngineSession> session_;
  PART_INFO* pi_ = nullptr;
  FILESYSTEM_BASE* base_ = nullptr;
};

// A bash script that runs body (lines, with set -e) while ntfs-3g has the partition
// mounted at mnt, with the mount's options; it exits 77 where FUSE cannot mount.
// The daemon writes the volume out after umount returns, so the script waits for it.
inline std::string UnderNtfs3gMount(const std::string& part, const std::string& mnt, const std::string& body,
                                    const std::string& options = "") {
  return "set -e\nmnt=" + zktest::Quote(mnt) + "\nmkdir -p \"$mnt\"\nntfs-3g -o " +
         (options.empty() ? "" : options + ",") + "no_detach " + zktest::Quote(part) +
         " \"$mnt\" >/dev/null 2>&1 & pid=$!\n"
         "for i in $(seq 100); do mountpoint -q \"$mnt\" && break; sleep 0.05; done\n"
         "if ! mountpoint -q \"$mnt\"; then kill $pid; exit 77; fi\n"
         "trap 'umount \"$mnt\"; wait $pid' EXIT\n" +
         body;
}

// Bytes of an attribute as ntfscat gives them ("-i 6", "-a 0xB0 -i 0").
inline std::vector<u8> Cat(NtfsDisk& disk, const std::string& args) {
  const std::string part = disk.Cut();
  const std::string out = disk.Dir().File("cat out.bin");
  zktest::RunOk("ntfscat " + args + " " + zktest::Quote(part) + " 2>/dev/null > " + zktest::Quote(out));
  return ReadFile(out);
}

// A restart page as Windows leaves it in $LogFile: the restart area at 48 with a
// current LSN whose high half (area + 4) is no offset, its client array clientArray
// bytes into it, the client record's word at 20 set; fix-ups applied.
inline std::vector<u8> RestartPage(u16 clientArray) {
  std::vector<u8> page(4096, 0);
  std::memcpy(page.data(), "RSTR", 4);
  Put16(&page[4], 30);
  Put16(&page[6], 9);
  Put32(&page[16], 4096);
  Put32(&page[20], 4096);
  Put16(&page[24], 48);
  Put16(&page[28], 1);
  Put64(&page[48], 0x00012345'00ABCDEFull);
  Put16(&page[48 + 22], clientArray);
  for (u32 i = 0; i < 64; ++i) page[48 + 64 + i] = static_cast<u8>(0xA0 + i);
  ApplyFixups(page.data(), &page[30], 8);
  return page;
}

// Cluster accounting as ntfsresize checks it: 0 when the bitmap matches the runs.
inline int ResizeCheck(NtfsDisk& disk) {
  const std::string part = disk.Cut();
  return zktest::Run("ntfsresize -i -f -n " + zktest::Quote(part) + " 2>&1").status;
}

}  // namespace ntfstest
