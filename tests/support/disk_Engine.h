// Engine start and stop over disk images, for the engine tests.
#pragma once
#include <cstdint>
#include <string>

#include "TestSupport.h"

struct PART_INFO;
class FILESYSTEM_BASE;
class FAT_FILESYSTEM;

namespace zktest {

// Sets ZK_DISKS (and ZK_STATE inside dir, ZK_FAULTS) for this process and makes the
// host layer read them again. An empty disks text unsets ZK_DISKS.
void SetDiskEnvironment(const TempDir& dir, const std::string& disks,
                        const std::string& faults = "");

// Puts the preference mark 0x94028FC2 at byte 396 of sector 10, so that start-up
// finds its record there and not in ZKDATA.002.
bool MarkPreferenceSector(const std::string& image);

// Engine-wide objects for one test; enStopEngine and enDestroyEngineGlobals at the end.
class EngineSession {
 public:
  EngineSession();
  ~EngineSession();
  EngineSession(const EngineSession&) = delete;
  EngineSession& operator=(const EngineSession&) = delete;
  std::uint32_t created() const { return created_; }
  // Sets a switch before the start (value may be null).
  void SetSwitch(std::uint32_t id, const char* value = nullptr);
  std::uint32_t Start();

 private:
  std::uint32_t created_;
};

// Two images: "primaries" (FAT16 and FAT32 entries) and "logicals" (a primary, an
// extended partition and three logical partitions).
std::string MakePrimariesImage(const TempDir& dir);
std::string MakeLogicalsImage(const TempDir& dir);

// The partition's FAT file-system object, opened shared (CloseFileSystem(base) gives
// it back); null when it cannot be opened or is not FAT.
FAT_FILESYSTEM* OpenFatFileSystem(PART_INFO* pi, FILESYSTEM_BASE** base);

// The record of the started engine's partition (not free space, not an EPBR) that
// starts at this sector, or null.
PART_INFO* PartitionAt(std::uint32_t startSector);

}  // namespace zktest
