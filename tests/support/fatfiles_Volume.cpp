/*
 * Owns a disk image with a FAT partition and, between Start and Stop, an engine session over it.
 * The usual order is Make, Start, TakeFs, ReleaseFs, Stop, and then the outside tools on the
 * image. The partition pointer and the file-system object are valid only while the session runs,
 * so Stop drops them along with it, and the destructor calls Stop.
 */
#include "fatfiles_Volume.h"

#include <cstdio>

#include "disk_Engine.h"

#include "engine/disk/Disk.h"
#include "engine/disk/PI.h"
#include "engine/fsbase/FsFactory.h"
#include "fs/fat/FatFs.h"

namespace zktest {

FatTestVolume::~FatTestVolume() { Stop(); }

bool FatTestVolume::Make(const std::string& mkfsArgs, std::uint32_t sectors, unsigned type) {
  return Make(mkfsArgs, sectors, type, 2048, sectors);
}

bool FatTestVolume::Make(const std::string& mkfsArgs, std::uint32_t sectors, unsigned type, std::uint32_t roomAfter,
                         std::uint32_t formatSectors) {
  img_ = dir_.File("disk.img");
  sectors_ = sectors;
  char script[160];
  // The first partition ends before sector 6144, clear of the second one at kStart.
  std::snprintf(script, sizeof script, "label: dos\n2048,4096,1\n%u,%u,%x\n", kStart, sectors, type);
  if (!MakeImage(img_, (static_cast<std::uint64_t>(kStart) + sectors + roomAfter) * 512, script)) return false;
  if (!MkfsFat(img_, 2048, 4096, "-F 12")) return false;
  // When formatSectors is below sectors, the end of the partition stays outside the file system.
  if (!MkfsFat(img_, kStart, formatSectors, mkfsArgs)) return false;
  return MarkPreferenceSector(img_);
}

bool FatTestVolume::Start(const std::string& faults) {
  // An earlier session has to end before the environment is set for the new one.
  Stop();
  SetDiskEnvironment(dir_, img_, faults);
  session_ = std::make_unique<EngineSession>();
  if (session_->Start() != 0) return false;
  pi_ = PartitionAt(kStart);
  return pi_ != nullptr;
}

void FatTestVolume::Stop() {
  // The object goes first, while the engine that it was opened on still exists.
  ReleaseFs();
  session_.reset();
  pi_ = nullptr;
}

FAT_FILESYSTEM* FatTestVolume::TakeFs() {
  // Calls are not counted: a second TakeFs returns the same object, and one ReleaseFs ends it for
  // all holders.
  if (fs_) return fs_;
  if (!pi_) return nullptr;
  FILESYSTEM_BASE* base = nullptr;
  fs_ = OpenFatFileSystem(pi_, &base);
  if (!fs_ || fs_->InitIfNeeded() != 0) {
    // The base can be set even though opening or initialising failed, and has to be closed here
    // because ReleaseFs does nothing while fs_ is null.
    if (base) CloseFileSystem(&base);
    fs_ = nullptr;
  }
  return fs_;
}

void FatTestVolume::ReleaseFs() {
  if (!fs_) return;
  FILESYSTEM_BASE* base = fs_;
  CloseFileSystem(&base);
  fs_ = nullptr;
}

RunResult FatTestVolume::Fsck() const { return FsckFat(img_, kStart, sectors_); }

RunResult FatTestVolume::Mtools(const std::string& command) const {
  // "mdir -a ::/" -> "mdir -i img@@off -a ::/"
  size_t space = command.find(' ');
  std::string tool = command.substr(0, space);
  std::string rest = space == std::string::npos ? "" : command.substr(space);
  return Run("MTOOLS_SKIP_CHECK=1 MTOOLS_NO_VFAT=0 " + tool + " -i " + MtoolsImage(img_, kStart) + rest +
             " 2>&1");
}

}  // namespace zktest
