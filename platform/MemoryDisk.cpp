/*
 * Stores a disk as a sparse map of fixed-size chunks keyed by chunk number, which transfers walk
 * piece by piece. Writing creates a zero-filled chunk on first touch; reading creates none and
 * gives zeros where a chunk is absent. Read and Write take whole sectors and refuse a range that
 * leaves the disk, while Put and Get take byte offsets and cut it short. Nothing here locks, so
 * callers sharing a disk between threads must order their calls.
 */
#include "platform/MemoryDisk.h"

#include <algorithm>
#include <cstring>

#include "platform/Config.h"
#include "platform/Disk.h"

namespace platform {

MemoryDisk::MemoryDisk(u64 sectors) : sectors_(sectors) {}

void MemoryDisk::Clear() {
  chunks_.clear();
  allowed_.clear();
  watcher_ = nullptr;
  writes_ = 0;
}

const u8* MemoryDisk::ChunkOf(u64 chunk) const {
  auto it = chunks_.find(chunk);
  return it == chunks_.end() ? nullptr : it->second.get();
}

u8* MemoryDisk::ChunkFor(u64 chunk) {
  // A new chunk number gets a null entry here, filled through the reference.
  auto& slot = chunks_[chunk];
  if (!slot) {
    slot = std::make_unique<u8[]>(kChunkSectors * kSectorSize);
    std::memset(slot.get(), 0, kChunkSectors * kSectorSize);
  }
  return slot.get();
}

bool MemoryDisk::Read(u64 sector, u64 count, void* out) const {
  // Compared with the sectors left, since sector + count could wrap.
  if (sector > sectors_ || count > sectors_ - sector) return false;
  auto* p = static_cast<u8*>(out);
  for (u64 s = sector; s < sector + count;) {
    const u64 chunk = s / kChunkSectors, within = s % kChunkSectors;
    // Stops at the chunk's end: 10 sectors from 60 go as 4 from chunk 0, then 6 from chunk 1.
    const u64 n = std::min(kChunkSectors - within, sector + count - s);
    const u8* c = ChunkOf(chunk);
    if (c)
      std::memcpy(p, c + within * kSectorSize, n * kSectorSize);
    else
      std::memset(p, 0, n * kSectorSize);
    p += n * kSectorSize;
    s += n;
  }
  return true;
}

bool MemoryDisk::Allowed(u64 sector, u64 count) const {
  if (allowed_.empty()) return true;
  // The write must fit in a single range; adjoining ranges are not merged.
  for (const auto& [first, end] : allowed_)
    if (sector >= first && sector < end && count <= end - sector) return true;
  return false;
}

bool MemoryDisk::Write(u64 sector, u64 count, const void* in) {
  const bool inside = sector <= sectors_ && count <= sectors_ - sector;
  // Runs before any byte changes; if the watcher returns, a write inside the disk still goes
  // ahead.
  if ((!inside || !Allowed(sector, count)) && watcher_) watcher_(sector, count);
  if (!inside) return false;
  // Counts accepted calls, not sectors; Put is not counted.
  ++writes_;
  const auto* p = static_cast<const u8*>(in);
  for (u64 s = sector; s < sector + count;) {
    const u64 chunk = s / kChunkSectors, within = s % kChunkSectors;
    const u64 n = std::min(kChunkSectors - within, sector + count - s);
    std::memcpy(ChunkFor(chunk) + within * kSectorSize, p, n * kSectorSize);
    p += n * kSectorSize;
    s += n;
  }
  return true;
}

void MemoryDisk::Put(u64 offset, const void* data, std::size_t bytes) {
  const u64 size = sectors_ * kSectorSize;
  // Also keeps size - offset below from wrapping.
  if (offset >= size) return;
  bytes = static_cast<std::size_t>(std::min<u64>(bytes, size - offset));
  const auto* p = static_cast<const u8*>(data);
  const u64 chunkBytes = kChunkSectors * kSectorSize;
  while (bytes) {
    const u64 within = offset % chunkBytes;
    const std::size_t n = static_cast<std::size_t>(std::min<u64>(chunkBytes - within, bytes));
    std::memcpy(ChunkFor(offset / chunkBytes) + within, p, n);
    p += n;
    offset += n;
    bytes -= n;
  }
}

std::string MemoryDisk::Get(u64 offset, std::size_t bytes) const {
  std::string out(bytes, '\0');
  const u64 size = sectors_ * kSectorSize;
  const u64 chunkBytes = kChunkSectors * kSectorSize;
  // Bytes past the disk's end keep the zeros the string was built with.
  for (std::size_t done = 0; done < bytes && offset + done < size;) {
    const u64 at = offset + done, within = at % chunkBytes;
    const std::size_t n =
        static_cast<std::size_t>(std::min<u64>({chunkBytes - within, bytes - done, size - at}));
    if (const u8* c = ChunkOf(at / chunkBytes)) std::memcpy(out.data() + done, c + within, n);
    done += n;
  }
  return out;
}

}  // namespace platform
