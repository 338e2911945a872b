// Shared by the fuzz targets: a private state directory, an engine started over
// memory disks with a host that answers every question one way, a fixed MBR for
// the FAT targets, and the checks that turn a wrong write into a crash.
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/core/AppCallbacks.h"
#include "engine/core/ZkTypes.h"
#include "platform/MemoryDisk.h"

struct PART_INFO;
class EXT2_FILESYSTEM;
class FAT_FILESYSTEM;
class FILESYSTEM_BASE;
class NTFS_FILESYSTEM;

namespace zkfuzz {

// Once per process: ZK_STATE and the only drive letter inside a fresh temporary
// directory, no ZK_DISKS, no faults, no debug output.
void InitOnce();
// InitOnce, then the engine-wide objects (code pages, messages, switch table) kept
// for the whole run, for the targets that need no disk.
void InitWithEngineGlobals();

// Answers every question with one button (3 yes, 7 no) and every fix request no.
class AnsweringHost : public APP_CALLBACKS {
 public:
  explicit AnsweringHost(u32 answer) : answer_(answer) {}
  u32 MessageBox(const char* text, u32 buttons, const char* title, u32 extra) override;
  const char* GetAppName() override { return "ZKFuzz"; }

 private:
  u32 answer_;
};

constexpr u32 kYes = 3;
// The engine's question answers: 3 yes, 5 no.
constexpr u32 kNo = 5;

// The process's one disk (PhysicalDrive0), served from the first call on; each
// call gives it back cleared, and the end of an EngineRun clears it too. Reusing it keeps the configuration from being read
// again for every input.
platform::MemoryDisk& FreshDisk(u64 sectors);

// The engine over the disk for one input: created and started here, stopped and
// destroyed at the end of the scope.
class EngineRun {
 public:
  // options: the engine's option bits (the NetWare bit for the NetWare targets).
  explicit EngineRun(u32 answer, u32 options = 0);
  ~EngineRun();
  EngineRun(const EngineRun&) = delete;
  EngineRun& operator=(const EngineRun&) = delete;
  bool started() const { return started_; }
  // The partition record that starts at this sector, or null.
  PART_INFO* PartitionAt(u32 start) const;

 private:
  AnsweringHost host_;
  bool created_ = false;
  bool started_ = false;
};

// Prints what went wrong and aborts, so that libFuzzer keeps the input.
[[noreturn]] void Fault(const char* what, u64 sector, u64 count);

// Makes the watcher of a disk abort on a write outside its allowed ranges.
void AbortOnStrayWrite(platform::MemoryDisk& disk, const char* what);

// A disk holding one primary partition entry (CHS as sfdisk writes them) and the
// preference mark at byte 396 of sector 10, so the engine's start claims no sector.
constexpr u32 kFatStart = 2048;
constexpr u32 kFatSectors = 70000;
platform::MemoryDisk& MakeFatDisk(const u8* volume, std::size_t size);
// The same partition filled from a list of sectors: each a 4-byte little-endian
// sector number inside the partition, then its 512 bytes; the rest reads as zeros.
platform::MemoryDisk& MakeSectorListDisk(const u8* data, std::size_t size);

// The same with a Linux partition (type 0x83) of kExt2Sectors for an ext2 volume.
constexpr u32 kExt2Sectors = 16384;
platform::MemoryDisk& MakeExt2Disk(const u8* volume, std::size_t size);
// A fresh disk of diskSectors with one primary entry of the type and the
// preference mark; the partition itself reads as zeros.
platform::MemoryDisk& MakeOnePartitionDisk(u64 diskSectors, u32 start, u32 sectors, u8 type);

// The partition's FAT, ext2 or NTFS file system, initialised and held in *base until
// CloseFileSystem; null, with nothing held, when it is not one or does not mount.
FAT_FILESYSTEM* OpenFat(PART_INFO* pi, FILESYSTEM_BASE** base);
EXT2_FILESYSTEM* OpenExt2(PART_INFO* pi, FILESYSTEM_BASE** base);
NTFS_FILESYSTEM* OpenNtfs(PART_INFO* pi, FILESYSTEM_BASE** base);

// Walks the tree below dir (engine path, "\\" for the root) with find-first/next,
// reads every file (bounded) and asks each one's short name. Bounded in depth and
// entries so that a tree that loops into itself ends.
void WalkTree(PART_INFO* pi, const std::string& dir, int depth, u32& entries);

// One write of RunFileWrites on a partition: paths in the engine's form ("\\a\\b");
// to is a rename's new path. A create or append writes `bytes` bytes (0: a short
// text); a create cut back then sets the new file's size to `cutTo`.
struct FileWrite {
  enum Kind { kCreate, kCreateCutBack, kAppend, kMkdir, kRmdir, kRename, kDelete } kind;
  std::string path;
  std::string to;
  u32 bytes = 0;
  u32 cutTo = 0;
};
// Runs the writes in order through the file-access calls; a failed one does not stop
// the next (a damaged volume refuses most). A create puts a small text in a new
// file, an append adds one to a file that is there.
void RunFileWrites(PART_INFO* pi, const std::vector<FileWrite>& writes);
// The first file of the root by its long name ("\\" and the name), or empty.
std::string FirstRootFile(PART_INFO* pi);

}  // namespace zkfuzz
