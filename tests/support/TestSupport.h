// Helpers shared by the tests: temporary folders, running tools, disk images made
// with the real tools (sfdisk, mkfs.fat, mke2fs, mkntfs, mkswap) and checks made by
// them (fsck.fat, e2fsck, ntfsfix, mtools, sfdisk). A missing tool fails the test.
#pragma once
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace zktest {

struct RunResult {
  int status = -1;      // exit status, or -1 when the command could not run
  std::string output;   // stdout and stderr together
};

// Runs a shell command line; never throws.
RunResult Run(const std::string& command);
// Runs and fails the current test (ADD_FAILURE) when the exit status is not 0.
RunResult RunOk(const std::string& command);
// Quotes a word for the shell.
std::string Quote(const std::string& word);
// The parts one after another. GCC 12 at -O3 takes "text" + <temporary string>
// for an overlapping copy (a false -Wrestrict); this builds the same text by appending.
std::string Cat(std::initializer_list<std::string_view> parts);
// Fails the current test when a tool is not on PATH (or /sbin, /usr/sbin).
bool RequireTool(const std::string& tool);

// A fresh directory below $TMPDIR that is removed with everything in it.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string File(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// While it lives, TMPDIR names /dev/shm (when it can be written there), so that the
// TempDirs made meanwhile are in memory: the engine's syncs of an image cost nothing
// there, which long cut sweeps need. The old TMPDIR comes back at its end.
class InMemoryTemp {
 public:
  InMemoryTemp();
  ~InMemoryTemp();
  InMemoryTemp(const InMemoryTemp&) = delete;
  InMemoryTemp& operator=(const InMemoryTemp&) = delete;

 private:
  std::string saved_;
  bool had_ = false;
};

// While it lives, the process runs in the time zone given (TZ, read again through
// tzset); the old TZ, or none, comes back at its end.
class ZoneScope {
 public:
  explicit ZoneScope(const char* zone);
  ~ZoneScope();
  ZoneScope(const ZoneScope&) = delete;
  ZoneScope& operator=(const ZoneScope&) = delete;

 private:
  std::string saved_;
  bool had_ = false;
};

// Makes a zero-filled image of the given size and writes the table given as an
// sfdisk script ("label: dos\n2048,8192,c\n..."); an empty script leaves it blank.
bool MakeImage(const std::string& image, std::uint64_t sizeBytes,
               const std::string& sfdiskScript);

// One partition as `sfdisk --json` reports it.
struct SfdiskPartition {
  std::uint64_t start = 0;
  std::uint64_t size = 0;
  unsigned type = 0;
  bool bootable = false;
  bool logical = false;  // partition number 5 or above
};
std::vector<SfdiskPartition> SfdiskList(const std::string& image);

// Formats the byte range [start, start + sectors) * 512 of an image. Extra
// arguments go before the device (for example "-F 32 -n DATA").
bool MkfsFat(const std::string& image, std::uint64_t startSector, std::uint64_t sectors,
             const std::string& args);
bool MkfsExt(const std::string& image, std::uint64_t startSector, std::uint64_t sectors,
             const std::string& args);
bool MkfsNtfs(const std::string& image, std::uint64_t startSector, std::uint64_t sectors,
              const std::string& args);
bool MkSwap(const std::string& image, std::uint64_t startSector, std::uint64_t sectors,
            const std::string& args);

// Copies sectors [start, start + count) of an image into a file of its own.
bool CutPartition(const std::string& image, std::uint64_t startSector, std::uint64_t sectors,
                  const std::string& out);
// Writes a file's bytes into an image at a sector, without truncating the image.
bool PastePartition(const std::string& image, std::uint64_t startSector, const std::string& in);

// Read-only checks of the partition at a sector; the result carries the tool's
// exit status and its messages.
RunResult FsckFat(const std::string& image, std::uint64_t startSector, std::uint64_t sectors);
RunResult E2fsck(const std::string& image, std::uint64_t startSector, std::uint64_t sectors);
RunResult NtfsCheck(const std::string& image, std::uint64_t startSector, std::uint64_t sectors);

// mtools on the partition at a sector of an image ("img@@offset").
std::string MtoolsImage(const std::string& image, std::uint64_t startSector);
bool McopyIn(const std::string& image, std::uint64_t startSector, const std::string& hostFile,
             const std::string& dosPath);
bool MmdIn(const std::string& image, std::uint64_t startSector, const std::string& dosPath);
// Reads a file out of a FAT partition; false when mcopy fails.
bool McopyOut(const std::string& image, std::uint64_t startSector, const std::string& dosPath,
              std::string& bytes);

// Whole-file helpers.
bool ReadFile(const std::string& path, std::string& bytes);
bool WriteFile(const std::string& path, const std::string& bytes);
std::string Sha256(const std::string& path);
// Reads or writes 512-byte sectors of an image with plain file I/O (the oracle for
// the engine's own sector I/O).
std::string ReadSectors(const std::string& image, std::uint64_t sector, std::uint32_t count);
bool WriteSectors(const std::string& image, std::uint64_t sector, const std::string& bytes);

// A fixture kept outside the repository (images made by other systems): the file in
// $ZK_FIXTURES, else in shared/fixtures beside the source tree or one of its
// parents; empty when there is none.
std::string SharedFixture(const std::string& name);

}  // namespace zktest
