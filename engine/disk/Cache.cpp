// Per-disk sector cache.
#include "engine/disk/Cache.h"

#include <cstring>
#include <new>

namespace {
constexpr u32 kSector = 512;
// Ages live in signed bytes: 1 to ways must fit.
constexpr u32 kMaxWays = 127;

// Whether a pass lives, by mode.
bool g_pass[2] = {false, false};

// Sectors of [start, start + count) that a 32-bit sector number reaches; a range
// that would wrap past the last sector is cut there, never folded onto sector 0.
u32 Reach(u32 start, u32 count) {
  u64 room = 0x100000000ull - start;
  return count < room ? count : static_cast<u32>(room);
}

// Calls copy(k, slot) for each sector start + k of the run that holds a cached
// copy: FindSlot's answer for each, with one division for the whole run.
template <class Copy>
void EachCached(u32 sets, u32 ways, const s8* ages, const u32* tags, u32 start, u32 count,
                Copy copy) {
  u32 set = start % sets;
  for (u32 k = 0; k < count; ++k, set = set + 1 == sets ? 0 : set + 1) {
    const u32 base = set * ways, sector = start + k;
    s64 slot = -1;
    for (u32 i = 0; i < ways; ++i)
      if (tags[base + i] == sector && ages[base + i] > 0) slot = base + i;
    if (slot >= 0) copy(k, static_cast<u32>(slot));
  }
}
}

template <u32 Mode>
DISK_CACHE::PASS<Mode>::PASS() : previous(g_pass[Mode]) {
  g_pass[Mode] = true;
}
template <u32 Mode>
DISK_CACHE::PASS<Mode>::~PASS() {
  g_pass[Mode] = previous;
}
template class DISK_CACHE::PASS<DISK_CACHE_READ>;
template class DISK_CACHE::PASS<DISK_CACHE_WRITE>;

DISK_CACHE::DISK_CACHE(u32 sizeSectors, u32 ways) {
  u32 n = sizeSectors < DISK_CACHE_MAX_SECTORS ? sizeSectors : DISK_CACHE_MAX_SECTORS;
  ways_ = (ways >= 2 && ways <= n / 64 && ways <= kMaxWays) ? ways : 2;
  sets_ = n / ways_;
  slots_ = sets_ * ways_;
  if (slots_ == 0) return;  // too small to hold one set: stays disabled
  data_ = new (std::nothrow) u8[static_cast<size_t>(slots_) * kSector];
  ages_ = new (std::nothrow) s8[slots_];
  tags_ = new (std::nothrow) u32[slots_];
  if (data_ && ages_ && tags_) {
    std::memset(ages_, 0, slots_);
    std::memset(tags_, 0, static_cast<size_t>(slots_) * sizeof(u32));
    enabled_ = 1;
  }
}

DISK_CACHE::~DISK_CACHE() {
  delete[] data_;
  delete[] ages_;
  delete[] tags_;
}

s64 DISK_CACHE::FindSlot(u32 sector) const {
  // Locals: the ages are bytes, which may alias anything, so members read in the
  // loop would be read again at each step.
  const u32 ways = ways_;
  const u32 base = (sector % sets_) * ways;
  const s8* ages = ages_ + base;
  const u32* tags = tags_ + base;
  s64 found = -1;
  for (u32 i = 0; i < ways; ++i)
    if (tags[i] == sector && ages[i] > 0) found = base + i;
  return found;
}

void DISK_CACHE::Promote(u32 set, u32 slot) {
  u32 base = set * ways_;
  s8 highest = 0;
  for (u32 i = 0; i < ways_; ++i)
    if (ages_[base + i] > highest) highest = ages_[base + i];
  s8 age = ages_[slot];
  if (age >= highest) return;
  for (u32 i = 0; i < ways_; ++i)
    if (ages_[base + i] > age) --ages_[base + i];
  ages_[slot] = highest;
}

u32 DISK_CACHE::LookupRun(void* dest, u32 start, u32 count, bool forward) {
  if (!enabled_) return 0;
  count = Reach(start, count);
  u8* out = static_cast<u8*>(dest);
  u32 served = 0;
  for (; served < count; ++served) {
    u32 s = forward ? start + served : start + (count - 1 - served);
    s64 slot = FindSlot(s);
    if (slot < 0) break;
    if (out) {
      u32 pos = forward ? served : count - 1 - served;
      std::memcpy(out + static_cast<size_t>(pos) * kSector,
                  SectorAt(static_cast<u32>(slot)), kSector);
    }
    Promote(s % sets_, static_cast<u32>(slot));
  }
  return served;
}

bool DISK_CACHE::Lookup(void* dest, u32 start, u32 count, u32* front, u32* back) {
  u32 f = 0, b = 0;
  if (count != 0) {
    f = LookupRun(dest, start, count, true);
    if (f < count)
      b = LookupRun(dest ? static_cast<u8*>(dest) + static_cast<size_t>(f) * kSector : nullptr,
                    start + f, count - f, false);
  }
  if (front) *front = f;
  if (back) *back = b;
  if (count == 0) return false;
  hitSectors_ += f + b;
  missedSectors_ += count - (f + b);
  if (f + b == 0) {
    ++misses_;
    return false;
  }
  if (f + b == count)
    ++fullHits_;
  else
    ++partialHits_;
  return true;
}

void DISK_CACHE::Insert(u32 mode, const void* source, u32 start, u32 count) {
  if (!enabled_) return;
  if (g_pass[mode == DISK_CACHE_READ ? DISK_CACHE_READ : DISK_CACHE_WRITE]) {
    Update(source, start, count);
    return;
  }
  count = Reach(start, count);
  const u8* in = static_cast<const u8*>(source);
  if (count > slots_ && (mode == DISK_CACHE_READ || !noNewOnWrite_)) {
    // A run longer than the cache leaves only its last slots_ sectors, ways_ in every
    // set, whatever came before: insert just those.
    in += static_cast<size_t>(count - slots_) * kSector;
    start += count - slots_;
    count = slots_;
  }
  // The sets of a run follow one another: one division for the whole run.
  u32 set = start % sets_;
  for (u32 k = 0; k < count; ++k, in += kSector, set = set + 1 == sets_ ? 0 : set + 1) {
    u32 s = start + k;
    u32 base = set * ways_;
    s64 found = -1;
    u32 lowest = base;
    s8 highest = 0;
    for (u32 i = 0; i < ways_; ++i) {
      u32 slot = base + i;
      if (ages_[slot] > 0 && tags_[slot] == s) found = slot;
      if (ages_[slot] < ages_[lowest]) lowest = slot;
      if (ages_[slot] > highest) highest = ages_[slot];
    }
    if (found >= 0) {
      Promote(set, static_cast<u32>(found));
      std::memcpy(SectorAt(static_cast<u32>(found)), in, kSector);
      continue;
    }
    if (noNewOnWrite_ && mode != DISK_CACHE_READ) continue;
    tags_[lowest] = s;
    if (ages_[lowest] == 0) {
      ages_[lowest] = static_cast<s8>(highest + 1);
      ++filled_;
    } else {
      for (u32 i = 0; i < ways_; ++i) --ages_[base + i];
      ages_[lowest] = static_cast<s8>(ways_);
    }
    std::memcpy(SectorAt(lowest), in, kSector);
  }
}

void DISK_CACHE::Drop(u32 start, u32 count) {
  if (!ages_ || slots_ == 0) return;
  count = Reach(start, count);
  for (u32 k = 0; k < count; ++k) {
    u32 s = start + k;
    s64 slot;
    // Every copy goes; the younger slots close the gap so that the ages of the
    // set stay 1 to its filled count.
    while ((slot = FindSlot(s)) >= 0) {
      u32 base = (s % sets_) * ways_;
      s8 age = ages_[slot];
      ages_[slot] = 0;
      for (u32 i = 0; i < ways_; ++i)
        if (ages_[base + i] > age) --ages_[base + i];
    }
  }
}

void DISK_CACHE::Update(const void* source, u32 start, u32 count) {
  if (!enabled_) return;
  const u8* in = static_cast<const u8*>(source);
  EachCached(sets_, ways_, ages_, tags_, start, Reach(start, count), [&](u32 k, u32 slot) {
    std::memcpy(SectorAt(slot), in + static_cast<size_t>(k) * kSector, kSector);
  });
}

void DISK_CACHE::Overlay(void* dest, u32 start, u32 count) const {
  if (!enabled_) return;
  u8* out = static_cast<u8*>(dest);
  EachCached(sets_, ways_, ages_, tags_, start, Reach(start, count), [&](u32 k, u32 slot) {
    std::memcpy(out + static_cast<size_t>(k) * kSector, SectorAt(slot), kSector);
  });
}

void DISK_CACHE::Enable(u32 on, u32 noNewOnWrite) {
  bool tables = data_ && ages_ && tags_ && slots_ != 0;
  if (on && !enabled_) {
    if (!tables) return;
    std::memset(ages_, 0, slots_);
    enabled_ = 1;
    noNewOnWrite_ = noNewOnWrite ? 1 : 0;
  } else if (!on && enabled_) {
    enabled_ = 0;
    noNewOnWrite_ = 0;
  } else if (on && enabled_) {
    noNewOnWrite_ = noNewOnWrite ? 1 : 0;
  }
}

void DISK_CACHE::Clear() {
  if (ages_) std::memset(ages_, 0, slots_);
}

void DISK_CACHE::ResetStats() {
  hitSectors_ = missedSectors_ = fullHits_ = partialHits_ = misses_ = 0;
}

void DISK_CACHE::GetStats(u32* hitSectors, u32* missedSectors, u32* fullHits, u32* partialHits,
                          u32* misses) const {
  if (hitSectors) *hitSectors = hitSectors_;
  if (missedSectors) *missedSectors = missedSectors_;
  if (fullHits) *fullHits = fullHits_;
  if (partialHits) *partialHits = partialHits_;
  if (misses) *misses = misses_;
}

u32 DISK_CACHE::AgeOf(u32 sector) const {
  if (!ages_ || slots_ == 0) return 0;
  s64 slot = FindSlot(sector);
  return slot < 0 ? 0 : static_cast<u32>(ages_[slot]);
}
