/*
 * Makes an image with a FAT12 partition and an ext partition, runs the engine over it and examines
 * the ext partition with the e2fsprogs tools. Make comes first, then Start, then TakeFs, which
 * keeps one file-system object open until ReleaseFs or Stop. The tools work from the image file,
 * so they see only what has been written to it. BeyondLeaks reduces an e2fsck report to its first
 * complaint that is more than leaked space.
 */
#include "ext2_Volume.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>
#include <string>

#include "disk_Engine.h"

#include "engine/disk/Disk.h"
#include "engine/disk/PI.h"
#include "engine/fsbase/FsFactory.h"
#include "fs/ext2/Ext2Fs.h"

namespace zktest {

Ext2TestVolume::~Ext2TestVolume() { Stop(); }

bool Ext2TestVolume::Make(const std::string& type, const std::string& mkfsArgs,
                          std::uint32_t sectors, bool features) {
  img_ = dir_.File("disk.img");
  sectors_ = sectors;
  char script[160];
  std::snprintf(script, sizeof script, "label: dos\n2048,4096,1\n%u,%u,83\n", kStart, sectors);
  // The cast makes the byte count 64-bit before the multiplication; 2048 sectors stay free behind
  // the ext partition.
  if (!MakeImage(img_, (static_cast<std::uint64_t>(kStart) + sectors + 2048) * 512, script)) return false;
  if (!MkfsFat(img_, 2048, 4096, "-F 12")) return false;
  if (!MkfsExt(img_, kStart, sectors,
               "-t " + type + " " + (features ? std::string(kExt2Features) + " " : "") + mkfsArgs))
    return false;
  return MarkPreferenceSector(img_);
}

bool Ext2TestVolume::Start(const std::string& faults) {
  // Ends a previous run first, so a volume can be started again, for example with other faults.
  Stop();
  SetDiskEnvironment(dir_, img_, faults);
  session_ = std::make_unique<EngineSession>();
  if (session_->Start() != 0) return false;
  pi_ = PartitionAt(kStart);
  return pi_ != nullptr;
}

void Ext2TestVolume::Stop() {
  // The file system is released while the engine still exists. pi_ is cleared because its record
  // belongs to the session that has ended.
  ReleaseFs();
  session_.reset();
  pi_ = nullptr;
}

EXT2_FILESYSTEM* Ext2TestVolume::TakeFs() {
  if (fs_) return fs_;
  if (!pi_) return nullptr;
  if (OpenFileSystem(pi_, &base_, FS_MODE_SHARED, 0, nullptr) != 0) return nullptr;
  fs_ = dynamic_cast<EXT2_FILESYSTEM*>(base_);
  // On a wrong type or a failed initialisation the base is closed at once, so a null fs_ means
  // that nothing is open and a later call may try again.
  if (!fs_ || fs_->InitIfNeeded() != 0) {
    CloseFileSystem(&base_);
    fs_ = nullptr;
  }
  return fs_;
}

void Ext2TestVolume::ReleaseFs() {
  if (!fs_) return;
  // A failure here fails the test, but the file system is still closed.
  EXPECT_EQ(fs_->UnInit(), ZK_OK);
  CloseFileSystem(&base_);
  fs_ = nullptr;
}

std::string Ext2TestVolume::Cut() const {
  // Each cut uses the same file name, so a path returned earlier then names the newer copy.
  const std::string out = dir_.File("part.img");
  CutPartition(img_, kStart, sectors_, out);
  return out;
}

bool Ext2TestVolume::PutBack(const std::string& file) const {
  return PastePartition(img_, kStart, file);
}

RunResult Ext2TestVolume::Fsck() const { return E2fsck(img_, kStart, sectors_); }

// debugfs runs on a cut-out copy, which goes back into the image only when write is set.
RunResult Ext2TestVolume::Debugfs(const std::string& request, bool write) const {
  const std::string part = Cut();
  RunResult r = Run("debugfs " + std::string(write ? "-w " : "") + "-R " + Quote(request) + " " +
                    Quote(part) + " 2>&1");
  if (write) PutBack(part);
  return r;
}

RunResult Ext2TestVolume::Dumpe2fs(const std::string& args) const {
  return Run("dumpe2fs " + args + " " + Quote(Cut()) + " 2>/dev/null");
}

std::string NonZeroPattern(size_t n, unsigned seed) {
  std::string s(n, '\0');
  // Unsigned arithmetic wraps, so the same length and seed give the same bytes on each run.
  unsigned v = seed * 2654435761u + 7;
  for (auto& c : s) {
    v = v * 1103515245u + 12345u;
    c = static_cast<char>(v >> 16 | 1);   // never 0, so a hole shows
  }
  return s;
}

std::string BeyondLeaks(const std::string& report) {
  std::istringstream in(report);
  for (std::string line; std::getline(in, line);) {
    auto has = [&](const char* t) { return line.find(t) != std::string::npos; };
    auto starts = [&](const char* t) { return line.rfind(t, 0) == 0; };
    if (line.empty() || starts("Pass ") || starts("e2fsck ") || has(" files (") || starts("Fix? no") ||
        starts("Clear? no") || starts("Connect to /lost+found? no") || starts("Free blocks count wrong") ||
        starts("Free inodes count wrong") || starts("Directories count wrong") ||
        starts("Unattached zero-length inode") || starts("Unattached inode") || has("should be 0.") ||
        has("WARNING: Filesystem still has errors"))
      continue;
    // An inode that counts fewer blocks than it holds: they are marked used all the same.
    const size_t is = line.find(", i_blocks is "), should = line.find(", should be ");
    // The offsets 12 and 14 are the lengths of the two search texts. "i_blocks is 8, should be 16"
    // is passed over, while "is 16, should be 8" is reported.
    if (starts("Inode ") && is != std::string::npos && should != std::string::npos &&
        std::stoul(line.substr(should + 12)) > std::stoul(line.substr(is + 14)))
      continue;
    // Marked used but not in use ("-") is leaked; in use but marked free ("+") is not.
    if (starts("Block bitmap differences:") || starts("Inode bitmap differences:")) {
      std::istringstream items(line.substr(line.find(':') + 1));
      bool onlyFreed = true;
      // The first character decides for a range too: "-120 -(130--135)" is passed over, "-120 +45"
      // is returned.
      for (std::string item; items >> item;) onlyFreed = onlyFreed && item[0] == '-';
      if (onlyFreed) continue;
    }
    return line;
  }
  return "";
}

}  // namespace zktest
