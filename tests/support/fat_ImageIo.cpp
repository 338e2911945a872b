/*
 * Reads and writes sectors of one partition inside an image with plain positioned file calls, and
 * makes and measures FAT partitions with outside tools. The I/O object holds one descriptor for
 * its whole life and adds the partition's start to each sector number, so callers count sectors
 * from 0. The two functions at the end work on the image by path and need no such object.
 */
#include "fat_ImageIo.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "TestSupport.h"

namespace zktest {

ImageSectorIo::ImageSectorIo(const std::string& image, std::uint64_t start,
                             std::uint64_t sectors)
    : start_(start), sectors_(sectors) {
  // A failed open leaves a negative descriptor and is not reported here; callers ask ok().
  fd_ = ::open(image.c_str(), O_RDWR);
}

ImageSectorIo::~ImageSectorIo() {
  if (fd_ >= 0) ::close(fd_);
}

ZKSTATUS ImageSectorIo::Read(u32 sector, void* buffer, u32 count) {
  // The sum is made in 64 bits so that it cannot wrap: sector 0xFFFFFFFF with count 2 would come
  // out as 1 in 32 bits and pass.
  if (static_cast<std::uint64_t>(sector) + count > sectors_) return 56;
  ssize_t want = static_cast<ssize_t>(count) * 512;
  ssize_t got = ::pread(fd_, buffer, want, static_cast<off_t>((start_ + sector) * 512));
  // A short read sets no errno, so it gets the fixed code 10038 instead.
  if (got != want) return 10000 + (got < 0 ? errno : 38);
  return 0;
}

ZKSTATUS ImageSectorIo::Write(u32 sector, const void* buffer, u32 count) {
  if (static_cast<std::uint64_t>(sector) + count > sectors_) return 56;
  // Counted before the transfer, so a write that the file then refuses is included, while one
  // outside the partition is not.
  ++writes_;
  sectorsWritten_ += count;
  ssize_t want = static_cast<ssize_t>(count) * 512;
  ssize_t got = ::pwrite(fd_, buffer, want, static_cast<off_t>((start_ + sector) * 512));
  if (got != want) return 10000 + (got < 0 ? errno : 28);
  return 0;
}

bool MakeFatPartition(const std::string& image, std::uint64_t partStart,
                      std::uint64_t partSectors, const std::string& mkfsArgs) {
  // The first partition fills the space from sector 2048 up to partStart, so partStart must be
  // above 2048; 8192 gives it 6144 sectors.
  std::uint64_t diskSectors = partStart + partSectors + 2048;
  std::string script = "label: dos\n2048," + std::to_string(partStart - 2048) + ",83\n" +
                       std::to_string(partStart) + "," + std::to_string(partSectors) + ",6\n";
  if (!MakeImage(image, diskSectors * 512, script)) return false;
  return MkfsFat(image, partStart, partSectors, mkfsArgs);
}

bool FsckFatCountsOf(const std::string& image, std::uint64_t start, std::uint64_t sectors,
                     FsckFatCounts& out) {
  TempDir dir;
  std::string cut = dir.File("part.img");
  if (!CutPartition(image, start, sectors, cut)) return false;
  RunResult r = Run("fsck.fat -n -v " + Quote(cut) + " 2>&1");
  out.status = r.status;
  out.output = r.output;
  // "N files, used/total clusters"
  size_t at = r.output.find(" clusters", r.output.find("files, "));
  // In "3 files, 12/4000 clusters" the search runs back from " clusters" to "files, ", and
  // skipping its 7 characters leaves "12/4000".
  size_t comma = r.output.rfind("files, ", at);
  if (at == std::string::npos || comma == std::string::npos) return false;
  std::string pair = r.output.substr(comma + 7, at - comma - 7);
  size_t slash = pair.find('/');
  if (slash == std::string::npos) return false;
  out.used = static_cast<std::uint32_t>(std::strtoul(pair.substr(0, slash).c_str(), nullptr, 10));
  out.total = static_cast<std::uint32_t>(std::strtoul(pair.substr(slash + 1).c_str(), nullptr, 10));
  // "2 FATs, 16 bit entries"
  size_t bits = r.output.find(" bit entries");
  // This line is optional: without it the function still succeeds and out.bits keeps the value it
  // came with.
  if (bits != std::string::npos) {
    size_t b = r.output.rfind(' ', bits - 1);
    out.bits = static_cast<unsigned>(std::strtoul(r.output.c_str() + b + 1, nullptr, 10));
  }
  return true;
}

}  // namespace zktest
