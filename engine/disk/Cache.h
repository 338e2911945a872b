// Per-disk sector cache: set-associative, keyed by sector number, least recently
// used replacement inside each set. phyRead asks it for the leading and trailing
// runs of a request; phyRead adds what it read and phyWrite what it writes.
#pragma once
#include "engine/core/ZkTypes.h"

// Largest number of sectors one disk caches (about 4 GiB of data).
constexpr u32 DISK_CACHE_MAX_SECTORS = 0x7FFFFF;

// Insert modes.
constexpr u32 DISK_CACHE_READ = 0;
constexpr u32 DISK_CACHE_WRITE = 1;

class DISK_CACHE {
 public:
  // While one lives, sectors of that mode (read or written) are data that nothing
  // reads again through the cache: a file copied out, or blocks a file system keeps
  // a copy of itself. They insert none, and only refresh the copies a cache holds of
  // them, so every cache keeps what its disk holds without taking a copy of each sector.
  template <u32 Mode>
  class PASS {
   public:
    PASS();
    ~PASS();
    PASS(const PASS&) = delete;
    PASS& operator=(const PASS&) = delete;

   private:
    bool previous;
  };
  using READS_PASS = PASS<DISK_CACHE_READ>;
  using WRITES_PASS = PASS<DISK_CACHE_WRITE>;

  virtual ~DISK_CACHE();
  DISK_CACHE(u32 sizeSectors, u32 ways);
  DISK_CACHE(const DISK_CACHE&) = delete;
  DISK_CACHE& operator=(const DISK_CACHE&) = delete;

  bool IsEnabled() const { return enabled_ != 0; }
  // True when any sector was served; front and back are the leading and trailing
  // runs copied into dest.
  bool Lookup(void* dest, u32 start, u32 count, u32* front, u32* back);
  // dest may be null (only promotes). Sectors found before the first miss.
  u32 LookupRun(void* dest, u32 start, u32 count, bool forward);
  void Insert(u32 mode, const void* source, u32 start, u32 count);
  // Forgets the sectors of a range (after a write that failed), so the cache never
  // answers with data the disk does not hold.
  void Drop(u32 start, u32 count);
  // Overwrites the copies it holds of a range that is written past the cache (bulk
  // data); brings no new sectors in and leaves the ages as they are.
  void Update(const void* source, u32 start, u32 count);
  // Copies the sectors it holds of a range over dest (a bulk read from the disk), so
  // such a read answers what a read through the cache would; no ages or counts change.
  void Overlay(void* dest, u32 start, u32 count) const;
  void Enable(u32 on, u32 noNewOnWrite);
  void Clear();
  void ResetStats();
  void GetStats(u32* hitSectors, u32* missedSectors, u32* fullHits, u32* partialHits,
                u32* misses) const;

  u32 GetSets() const { return sets_; }
  u32 GetWays() const { return ways_; }
  u32 GetSlots() const { return slots_; }
  u32 GetFilled() const { return filled_; }
  u32 GetNoNewOnWrite() const { return noNewOnWrite_; }
  // Whether a sector is held, and its age (0 when not held); for the statistics
  // report and tests.
  u32 AgeOf(u32 sector) const;

 private:
  // The slot holding a sector in its set, or -1.
  s64 FindSlot(u32 sector) const;
  void Promote(u32 set, u32 slot);
  // A slot's bytes. They lie way by way: the sectors of a run, which fill
  // consecutive sets, lie side by side, so a short run touches few fresh pages.
  u8* SectorAt(u32 slot) const {
    return data_ + (static_cast<size_t>(slot % ways_) * sets_ + slot / ways_) * 512;
  }

  u8 enabled_ = 0;
  u8 noNewOnWrite_ = 0;
  u32 slots_ = 0;
  u32 filled_ = 0;
  u32 sets_ = 0;
  u32 ways_ = 0;
  u8* data_ = nullptr;
  u32 hitSectors_ = 0;
  u32 missedSectors_ = 0;
  u32 fullHits_ = 0;
  u32 partialHits_ = 0;
  u32 misses_ = 0;
  s8* ages_ = nullptr;
  u32* tags_ = nullptr;
};
