// A disk held in memory that stands in for an image file: entry N of the list given
// to UseMemoryDisks is "\\.\PhysicalDriveN", with the same rules as an image (whole
// sectors, no transfer past the end, ZK_FAULTS applies). Sectors never written read
// as zeros and take no memory, so a disk of a few hundred MiB costs only what is put
// in it. Used by the fuzz targets, so that a run reads and writes no image file, and
// by tests that build their fixture in memory.
//
// A write can be watched: outside the allowed sector ranges it is handed to the
// watcher (a fuzz target aborts there) before it is done; an attempt past the end
// of the disk is handed over too, and then fails as on an image.
#pragma once
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/WinTypes.h"

namespace platform {

class MemoryDisk {
 public:
  explicit MemoryDisk(u64 sectors);
  MemoryDisk(const MemoryDisk&) = delete;
  MemoryDisk& operator=(const MemoryDisk&) = delete;

  u64 Sectors() const { return sectors_; }
  // Every sector zero again; no allowed ranges, no watcher, no writes counted.
  void Clear();
  // Whole sectors inside the disk; false (nothing moved) otherwise.
  bool Read(u64 sector, u64 count, void* out) const;
  bool Write(u64 sector, u64 count, const void* in);

  // Fixture set-up and inspection at a byte offset, without the watcher; bytes past
  // the end are dropped (Put) or read as zeros (Get).
  void Put(u64 offset, const void* data, std::size_t bytes);
  void Put(u64 offset, const std::string& bytes) { Put(offset, bytes.data(), bytes.size()); }
  std::string Get(u64 offset, std::size_t bytes) const;

  // Writes that touch a sector outside every allowed range [first, end) go to the
  // watcher first. With no range given every write inside the disk is allowed.
  using Watcher = std::function<void(u64 sector, u64 count)>;
  void AllowWrites(u64 first, u64 end) { allowed_.emplace_back(first, end); }
  void ClearAllowedWrites() { allowed_.clear(); }
  void SetWatcher(Watcher w) { watcher_ = std::move(w); }
  u64 WriteCount() const { return writes_; }

 private:
  static constexpr u64 kChunkSectors = 64;  // 32 KiB
  const u8* ChunkOf(u64 chunk) const;
  u8* ChunkFor(u64 chunk);
  bool Allowed(u64 sector, u64 count) const;

  u64 sectors_;
  std::unordered_map<u64, std::unique_ptr<u8[]>> chunks_;
  std::vector<std::pair<u64, u64>> allowed_;
  Watcher watcher_;
  u64 writes_ = 0;
};

// Serves these disks instead of the ZK_DISKS entries (and reads the configuration
// again); an empty list goes back to ZK_DISKS. The disks stay alive while served.
void UseMemoryDisks(std::vector<std::shared_ptr<MemoryDisk>> disks);

}  // namespace platform
