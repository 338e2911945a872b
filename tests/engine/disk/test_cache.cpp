// The sector cache: its geometry and replacement on their own, then behind
// phyRead/phyWrite on an sfdisk image, where it must be invisible except in speed.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "engine/core/Timer.h"
#include "engine/disk/Cache.h"
#include "engine/disk/Disk.h"
#include "platform/Config.h"
#include "platform/Disk.h"
#include "platform/Handles.h"
#include "support/TestSupport.h"

using namespace zktest;

namespace {

// A sector whose bytes name it and a generation.
std::vector<u8> Pattern(u32 sector, u32 count, u8 generation) {
  std::vector<u8> b(static_cast<size_t>(count) * 512);
  for (u32 k = 0; k < count; ++k)
    for (u32 i = 0; i < 512; ++i)
      b[k * 512 + i] = static_cast<u8>((sector + k) * 7 + i + generation * 31);
  return b;
}

void Fill(DISK_CACHE& c, u32 sector, u8 generation, u32 mode = DISK_CACHE_READ) {
  std::vector<u8> b = Pattern(sector, 1, generation);
  c.Insert(mode, b.data(), sector, 1);
}

// A disk record over ZK_DISKS entry 0 opened for reading and writing.
class ImageDisk {
 public:
  ImageDisk(const std::string& image, u32 sectors, const std::string& faults = "") {
    setenv("ZK_DISKS", image.c_str(), 1);
    if (faults.empty())
      unsetenv("ZK_FAULTS");
    else
      setenv("ZK_FAULTS", faults.c_str(), 1);
    platform::ReloadConfig();
    di_ = new DISK_INFO();
    di_->hDisk = CreateFileA("\\\\.\\PhysicalDrive0", GENERIC_READ | GENERIC_WRITE,
                             FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0,
                             nullptr);
    di_->DiskSects = di_->EndOfArea = sectors;
    di_->Heads = di_->XlatHeads = 255;
    di_->SectorsPerTrack = di_->XlatSectorsPerTrack = 63;
  }
  ~ImageDisk() {
    CloseHandle(di_->hDisk);
    delete di_;
    unsetenv("ZK_FAULTS");
    unsetenv("ZK_DISKS");
    platform::ReloadConfig();
  }
  bool ok() const { return di_->hDisk != INVALID_HANDLE_VALUE; }
  DISK_INFO* di() const { return di_; }
  DISK_CACHE* cache() const { return di_->Cache; }

 private:
  DISK_INFO* di_;
};

std::string MakeDataImage(const TempDir& dir, const std::string& name, u32 sectors) {
  std::string image = dir.File(name);
  if (!MakeImage(image, static_cast<u64>(sectors) * 512, "label: dos\n2048,,83\n")) return "";
  // Distinct bytes everywhere, so that a wrong sector can never look right.
  RunOk("python3 -c \"import sys; f=open(sys.argv[1],'r+b'); f.seek(2048*512); "
        "f.write(bytes((i*13+(i>>9))&255 for i in range((" +
        std::to_string(sectors) + "-2048)*512)))\" " + Quote(image));
  return image;
}

}  // namespace

TEST(DiskCache, GeometryFromSizeAndWays) {
  struct Case {
    u32 size, ways, wantWays, wantSets, wantSlots;
  } cases[] = {
      {2048, 4, 4, 512, 2048},  // 2048 / 64 = 32 allows 4
      {200, 4, 2, 100, 200},    // 200 / 64 = 3 is below 4
      {1001, 2, 2, 500, 1000},  // the odd sector is dropped
      {2048, 1, 2, 1024, 2048}, // below 2 falls back to 2
      {65536, 200, 2, 32768, 65536},  // ages are signed bytes: at most 127 ways
      {65536, 127, 127, 516, 65532},
  };
  for (const Case& c : cases) {
    DISK_CACHE cache(c.size, c.ways);
    EXPECT_EQ(cache.GetWays(), c.wantWays) << c.size << "/" << c.ways;
    EXPECT_EQ(cache.GetSets(), c.wantSets) << c.size << "/" << c.ways;
    EXPECT_EQ(cache.GetSlots(), c.wantSlots) << c.size << "/" << c.ways;
    EXPECT_TRUE(cache.IsEnabled());
  }
}

TEST(DiskCache, TooSmallForOneSetStaysDisabled) {
  for (u32 size : {0u, 1u}) {
    DISK_CACHE cache(size, 4);
    EXPECT_FALSE(cache.IsEnabled());
    u8 b[512] = {1};
    cache.Insert(DISK_CACHE_READ, b, 0, 1);
    u32 front = 9, back = 9;
    EXPECT_FALSE(cache.Lookup(b, 0, 1, &front, &back));
    EXPECT_EQ(front, 0u);
    EXPECT_EQ(back, 0u);
    cache.Enable(1, 0);
    EXPECT_FALSE(cache.IsEnabled());
  }
}

TEST(DiskCache, FrontAndBackRunsAndCounters) {
  DISK_CACHE cache(2048, 4);
  for (u32 s : {10u, 11u, 19u}) Fill(cache, s, 1);
  std::vector<u8> out(10 * 512, 0xEE);
  u32 front = 0, back = 0;
  EXPECT_TRUE(cache.Lookup(out.data(), 10, 10, &front, &back));
  EXPECT_EQ(front, 2u);
  EXPECT_EQ(back, 1u);
  std::vector<u8> want10 = Pattern(10, 2, 1), want19 = Pattern(19, 1, 1);
  EXPECT_EQ(std::memcmp(out.data(), want10.data(), 1024), 0);
  EXPECT_EQ(std::memcmp(out.data() + 9 * 512, want19.data(), 512), 0);
  for (size_t i = 1024; i < 9 * 512; ++i) ASSERT_EQ(out[i], 0xEE) << i;  // middle untouched

  EXPECT_TRUE(cache.Lookup(out.data(), 10, 2, &front, &back));  // full hit
  EXPECT_FALSE(cache.Lookup(out.data(), 100, 3, &front, &back)); // miss
  EXPECT_FALSE(cache.Lookup(out.data(), 10, 0, &front, &back));  // count 0
  u32 hit = 0, missed = 0, full = 0, partial = 0, misses = 0;
  cache.GetStats(&hit, &missed, &full, &partial, &misses);
  EXPECT_EQ(hit, 5u);
  EXPECT_EQ(missed, 10u);
  EXPECT_EQ(full, 1u);
  EXPECT_EQ(partial, 1u);
  EXPECT_EQ(misses, 1u);
  cache.GetStats(nullptr, nullptr, nullptr, nullptr, nullptr);
  cache.ResetStats();
  cache.GetStats(&hit, &missed, &full, &partial, &misses);
  EXPECT_EQ(hit + missed + full + partial + misses, 0u);
}

TEST(DiskCache, FullSetReplacesLeastRecentlyUsed) {
  DISK_CACHE cache(512, 4);  // 128 sets: sectors s, s+128, ... share a set
  const u32 sets = cache.GetSets();
  ASSERT_EQ(sets, 128u);
  u32 a = 5, b = 5 + sets, c = 5 + 2 * sets, d = 5 + 3 * sets, e = 5 + 4 * sets;
  for (u32 s : {a, b, c, d}) Fill(cache, s, 1);
  EXPECT_EQ(cache.AgeOf(a), 1u);
  EXPECT_EQ(cache.AgeOf(d), 4u);
  // Reading a makes it the most recent; b is now the oldest.
  u8 buf[512];
  EXPECT_EQ(cache.LookupRun(buf, a, 1, true), 1u);
  EXPECT_EQ(cache.AgeOf(a), 4u);
  EXPECT_EQ(cache.AgeOf(b), 1u);
  EXPECT_EQ(cache.AgeOf(c), 2u);
  EXPECT_EQ(cache.AgeOf(d), 3u);
  Fill(cache, e, 1);
  EXPECT_EQ(cache.AgeOf(b), 0u);  // replaced
  EXPECT_EQ(cache.AgeOf(e), 4u);
  EXPECT_EQ(cache.AgeOf(c), 1u);  // the others keep their order
  EXPECT_EQ(cache.AgeOf(d), 2u);
  EXPECT_EQ(cache.AgeOf(a), 3u);
  EXPECT_EQ(cache.GetFilled(), 4u);
}

TEST(DiskCache, NoNewOnWriteUpdatesOnlyCachedSectors) {
  DISK_CACHE cache(2048, 4);
  Fill(cache, 7, 1);
  cache.Enable(1, 1);  // already on: only the write rule changes, data stays
  EXPECT_EQ(cache.GetNoNewOnWrite(), 1u);
  EXPECT_EQ(cache.AgeOf(7), 1u);
  Fill(cache, 8, 2, DISK_CACHE_WRITE);
  EXPECT_EQ(cache.AgeOf(8), 0u);
  Fill(cache, 7, 2, DISK_CACHE_WRITE);
  u8 buf[512];
  ASSERT_EQ(cache.LookupRun(buf, 7, 1, true), 1u);
  EXPECT_EQ(std::memcmp(buf, Pattern(7, 1, 2).data(), 512), 0);
  Fill(cache, 9, 2, DISK_CACHE_READ);  // reads still bring sectors in
  EXPECT_GT(cache.AgeOf(9), 0u);

  cache.Enable(0, 1);  // off clears the write rule and serves nothing
  EXPECT_FALSE(cache.IsEnabled());
  EXPECT_EQ(cache.GetNoNewOnWrite(), 0u);
  EXPECT_EQ(cache.LookupRun(buf, 7, 1, true), 0u);
  cache.Enable(1, 0);  // on again: starts empty
  EXPECT_TRUE(cache.IsEnabled());
  EXPECT_EQ(cache.AgeOf(7), 0u);
}

TEST(DiskCache, DropForgetsAndKeepsAgesCompact) {
  DISK_CACHE cache(512, 4);
  const u32 sets = cache.GetSets();
  u32 s[4] = {3, 3 + sets, 3 + 2 * sets, 3 + 3 * sets};
  for (u32 x : s) Fill(cache, x, 1);
  cache.Drop(s[1], 1);
  EXPECT_EQ(cache.AgeOf(s[1]), 0u);
  EXPECT_EQ(cache.AgeOf(s[0]), 1u);
  EXPECT_EQ(cache.AgeOf(s[2]), 2u);
  EXPECT_EQ(cache.AgeOf(s[3]), 3u);
  // The freed slot is reused without any age passing the way count.
  Fill(cache, 3 + 4 * sets, 1);
  Fill(cache, 3 + 5 * sets, 1);
  for (u32 k = 0; k < 6; ++k) EXPECT_LE(cache.AgeOf(3 + k * sets), 4u);
  EXPECT_EQ(cache.AgeOf(s[0]), 0u);  // the oldest went
}

TEST(DiskCache, RangeAtTheTopOfTheSectorSpaceNeverWraps) {
  DISK_CACHE cache(2048, 4);
  Fill(cache, 0, 1);
  std::vector<u8> b = Pattern(0xFFFFFFFE, 4, 1);
  cache.Insert(DISK_CACHE_READ, b.data(), 0xFFFFFFFE, 4);  // only two sectors exist
  u8 out[512];
  ASSERT_EQ(cache.LookupRun(out, 0, 1, true), 1u);
  EXPECT_EQ(std::memcmp(out, Pattern(0, 1, 1).data(), 512), 0);  // sector 0 unharmed
  std::vector<u8> four(4 * 512);
  u32 front = 0, back = 0;
  cache.Lookup(four.data(), 0xFFFFFFFE, 4, &front, &back);
  EXPECT_EQ(front, 2u);
  EXPECT_EQ(back, 0u);
}

// A table of interleaved reads and writes, run against two copies of one image, one
// with the cache and one without: every read and the final images must agree, and
// every read must agree with the image file itself.
TEST(DiskCache, InvisibleBehindPhysicalIo) {
  if (!RequireTool("sfdisk") || !RequireTool("python3")) return;
  TempDir dir;
  const u32 sectors = 8192;
  std::string on = MakeDataImage(dir, "on.img", sectors);
  ASSERT_FALSE(on.empty());
  std::string off = dir.File("off.img");
  RunOk("cp " + Quote(on) + " " + Quote(off));

  struct Op {
    bool write;
    u32 sector, count;
    u8 generation;
  } ops[] = {
      {false, 2048, 16, 0},  {false, 2050, 4, 0},   {true, 2052, 8, 1},   {false, 2040, 32, 0},
      {false, 2048, 64, 0},  {true, 2048, 1, 2},    {false, 2047, 3, 0},  {true, 0, 1, 3},
      {false, 0, 4, 0},      {false, 2180, 200, 0}, {true, 2200, 50, 4},  {false, 2100, 300, 0},
      {false, 2048, 500, 0}, {true, 4000, 300, 5},  {false, 3990, 400, 0}, {true, 4100, 2, 6},
      {false, 4090, 30, 0},  {false, 8190, 2, 0},   {true, 8191, 1, 7},   {false, 8180, 12, 0},
      {false, 2048, 64, 0},  {true, 2048, 64, 8},   {false, 2040, 80, 0},
  };
  std::vector<std::vector<u8>> results[2];
  const std::string images[2] = {on, off};
  for (int run = 0; run < 2; ++run) {
    ImageDisk disk(images[run], sectors);
    ASSERT_TRUE(disk.ok());
    if (run == 0) {
      disk.di()->SetCache(128, 2);  // small: sets overflow and sectors are evicted
      ASSERT_NE(disk.cache(), nullptr);
      ASSERT_TRUE(disk.cache()->IsEnabled());
    }
    for (const Op& op : ops) {
      if (op.write) {
        std::vector<u8> data = Pattern(op.sector, op.count, op.generation);
        ASSERT_EQ(phyWrite(disk.di(), op.sector, data.data(), op.count), ZK_OK);
      } else {
        std::vector<u8> data(static_cast<size_t>(op.count) * 512, 0xA5);
        // An odd buffer address takes the bounce path too.
        std::vector<u8> raw(data.size() + 1);
        u8* at = (op.sector & 1) ? raw.data() + 1 : data.data();
        ASSERT_EQ(phyRead(disk.di(), op.sector, at, op.count), ZK_OK) << op.sector;
        if (at != data.data()) std::memcpy(data.data(), at, data.size());
        std::string file = ReadSectors(images[run], op.sector, op.count);
        ASSERT_EQ(file.size(), data.size());
        EXPECT_EQ(std::memcmp(file.data(), data.data(), data.size()), 0)
            << "run " << run << " read at " << op.sector;
        results[run].push_back(std::move(data));
      }
    }
    if (run == 0) {
      u32 hit = 0;
      disk.cache()->GetStats(&hit, nullptr, nullptr, nullptr, nullptr);
      EXPECT_GT(hit, 0u);  // the cache did serve reads
    }
  }
  ASSERT_EQ(results[0].size(), results[1].size());
  for (size_t i = 0; i < results[0].size(); ++i) EXPECT_EQ(results[0][i], results[1][i]) << i;
  EXPECT_EQ(Sha256(on), Sha256(off));
}

// A write that fails must leave nothing new in the cache: later reads give what the
// disk holds, whether the sector was cached before or not.
TEST(DiskCache, FailedWriteLeavesNothingNew) {
  if (!RequireTool("sfdisk") || !RequireTool("python3")) return;
  TempDir dir;
  const u32 sectors = 4096;
  std::string image = MakeDataImage(dir, "f.img", sectors);
  ASSERT_FALSE(image.empty());
  ImageDisk disk(image, sectors, "write@0:3000-3001");
  ASSERT_TRUE(disk.ok());
  disk.di()->SetCache(2048, 4);
  ASSERT_TRUE(disk.cache()->IsEnabled());
  std::string before = Sha256(image);

  struct Case {
    u32 sector, count;
    bool cachedBefore;
  } cases[] = {{3000, 1, false}, {3001, 1, true}, {2998, 6, true}, {2996, 8, false}};
  for (const Case& c : cases) {
    std::vector<u8> old(static_cast<size_t>(c.count) * 512);
    if (c.cachedBefore) {
      ASSERT_EQ(phyRead(disk.di(), c.sector, old.data(), c.count), ZK_OK);
    }
    std::vector<u8> fresh = Pattern(c.sector, c.count, 9);
    EXPECT_NE(phyWrite(disk.di(), c.sector, fresh.data(), c.count), ZK_OK) << c.sector;
    for (u32 k = 0; k < c.count; ++k)
      EXPECT_EQ(disk.cache()->AgeOf(c.sector + k), 0u) << c.sector + k;
    std::vector<u8> back(old.size());
    ASSERT_EQ(phyRead(disk.di(), c.sector, back.data(), c.count), ZK_OK);
    std::string file = ReadSectors(image, c.sector, c.count);
    EXPECT_EQ(std::memcmp(file.data(), back.data(), back.size()), 0) << c.sector;
    EXPECT_NE(std::memcmp(fresh.data(), back.data(), back.size()), 0) << c.sector;
  }
  EXPECT_EQ(Sha256(image), before);
}

namespace {

// A run longer than the cache leaves what inserting it sector by sector leaves: the
// same sectors, bytes and ages; written runs under no-new-on-write change only what
// is held.
TEST(DiskCache, RunLongerThanTheCacheEqualsSectorBySector) {
  for (u32 mode : {DISK_CACHE_READ, DISK_CACHE_WRITE}) {
    for (u32 noNew : {0u, 1u}) {
      DISK_CACHE whole(256, 4), single(256, 4);
      whole.Enable(1, noNew);
      single.Enable(1, noNew);
      for (u32 s : {3u, 70u, 1000u, 1001u, 5000u}) {
        Fill(whole, s, 1);
        Fill(single, s, 1);
      }
      const u32 first = 900, count = 3 * whole.GetSlots() + 5;
      std::vector<u8> run = Pattern(first, count, 2);
      whole.Insert(mode, run.data(), first, count);
      for (u32 k = 0; k < count; ++k) single.Insert(mode, run.data() + k * 512, first + k, 1);
      for (u32 s = 0; s < 6000; ++s) {
        ASSERT_EQ(whole.AgeOf(s), single.AgeOf(s)) << "sector " << s << " mode " << mode << noNew;
        if (!whole.AgeOf(s)) continue;
        std::vector<u8> a(512), b(512);
        ASSERT_EQ(whole.LookupRun(a.data(), s, 1, true), 1u);
        ASSERT_EQ(single.LookupRun(b.data(), s, 1, true), 1u);
        ASSERT_EQ(a, b) << "sector " << s;
      }
    }
  }
}

// Reads under a pass bring no sector in and change no age; a held sector takes the
// bytes read (the disk's), as a read through the cache would leave it. Writes under a
// pass still go through the cache.
TEST(DiskCache, ReadsPassAddNothingAndRefreshWhatIsHeld) {
  DISK_CACHE cache(512, 4);
  for (u32 s : {20u, 22u}) Fill(cache, s, 1);
  const u32 age20 = cache.AgeOf(20), age22 = cache.AgeOf(22);
  {
    DISK_CACHE::READS_PASS pass;
    std::vector<u8> read = Pattern(18, 8, 2);
    cache.Insert(DISK_CACHE_READ, read.data(), 18, 8);
    Fill(cache, 40, 3, DISK_CACHE_WRITE);
  }
  for (u32 s = 18; s < 26; ++s)
    if (s != 20 && s != 22) {
      EXPECT_EQ(cache.AgeOf(s), 0u) << s;
    }
  EXPECT_EQ(cache.AgeOf(20), age20);
  EXPECT_EQ(cache.AgeOf(22), age22);
  EXPECT_GT(cache.AgeOf(40), 0u);
  for (u32 s : {20u, 22u}) {
    std::vector<u8> got(512), want = Pattern(s, 1, 2);
    ASSERT_EQ(cache.LookupRun(got.data(), s, 1, true), 1u);
    EXPECT_EQ(got, want) << s;
  }
  // Passes nest; the cache takes reads again once the last one ends.
  {
    DISK_CACHE::READS_PASS outer;
    { DISK_CACHE::READS_PASS inner; }
    Fill(cache, 60, 1);
    EXPECT_EQ(cache.AgeOf(60), 0u);
  }
  Fill(cache, 60, 1);
  EXPECT_GT(cache.AgeOf(60), 0u);
}

// Behind phyRead and phyWrite, reads under a pass answer what the disk holds, before
// and after writes over sectors the cache holds or not, and leave no sector of theirs
// in the cache that was not there.
TEST(DiskCache, ReadsPassBehindPhysicalIoReadWhatIsWritten) {
  if (!RequireTool("sfdisk") || !RequireTool("python3")) return;
  TempDir dir;
  const u32 sectors = 8192;
  std::string image = MakeDataImage(dir, "pass.img", sectors);
  ASSERT_FALSE(image.empty());
  ImageDisk disk(image, sectors);
  ASSERT_TRUE(disk.ok());
  disk.di()->SetCache(1024, 4);
  ASSERT_TRUE(disk.cache()->IsEnabled());
  struct Op {
    bool write, pass;
    u32 sector, count;
    u8 generation;
  } ops[] = {
      {false, false, 2048, 8, 0}, {false, true, 2048, 8, 0},  {false, true, 2100, 8, 0},
      {true, false, 2100, 8, 1},  {false, true, 2100, 8, 0},  {false, true, 2096, 16, 0},
      {true, true, 2052, 2, 2},   {false, true, 2048, 8, 0},  {false, false, 2300, 4, 0},
      {true, false, 2302, 4, 3},  {false, true, 2298, 12, 0}, {true, true, 2400, 40, 4},
      {false, true, 2390, 60, 0}, {false, false, 2390, 60, 0},
  };
  std::vector<bool> held(sectors, false);
  for (const Op& op : ops) {
    if (op.write) {
      std::vector<u8> data = Pattern(op.sector, op.count, op.generation);
      DISK_CACHE::READS_PASS pass;
      ASSERT_EQ(phyWrite(disk.di(), op.sector, data.data(), op.count), ZK_OK);
    } else {
      std::vector<u32> before(op.count);
      for (u32 k = 0; k < op.count; ++k) before[k] = disk.cache()->AgeOf(op.sector + k);
      std::vector<u8> data(static_cast<size_t>(op.count) * 512, 0xA5);
      if (op.pass) {
        DISK_CACHE::READS_PASS pass;
        ASSERT_EQ(phyRead(disk.di(), op.sector, data.data(), op.count), ZK_OK);
      } else {
        ASSERT_EQ(phyRead(disk.di(), op.sector, data.data(), op.count), ZK_OK);
      }
      const std::string file = ReadSectors(image, op.sector, op.count);
      ASSERT_EQ(file.size(), data.size());
      EXPECT_EQ(std::memcmp(file.data(), data.data(), data.size()), 0) << "read at " << op.sector;
      if (op.pass)
        for (u32 k = 0; k < op.count; ++k)
          if (before[k] == 0) {
            EXPECT_EQ(disk.cache()->AgeOf(op.sector + k), 0u) << op.sector + k;
          }
    }
  }
}

}  // namespace

namespace {

u32 TimerCalls(TIMER_REGISTRY* reg, const char* name) {
  for (TIMER* t = reg->FirstTimer(); t; t = reg->NextTimer(t))
    if (t->GetName() && std::strcmp(t->GetName(), name) == 0) return t->GetCalls();
  return 0;
}

// The disk timers count every read in the registry of the moment: a registry made
// after another was released gets its own timers, and a timer deleted from it is
// made again, never reached through a stale pointer.
TEST(DiskTimers, EveryReadCountsInTheCurrentRegistry) {
  if (!RequireTool("sfdisk") || !RequireTool("python3")) return;
  TempDir dir;
  std::string image = MakeDataImage(dir, "t.img", 4096);
  ASSERT_FALSE(image.empty());
  ImageDisk disk(image, 4096);
  ASSERT_TRUE(disk.ok());
  std::vector<u8> b(512);
  for (int round = 0; round < 2; ++round) {
    TIMER_REGISTRY* reg = AcquireTimerRegistry();
    if (!reg) GTEST_SKIP() << "no timer registry on this processor";
    for (u32 s = 0; s < 3; ++s) ASSERT_EQ(phyRead(disk.di(), 2048 + s, b.data(), 1), ZK_OK);
    EXPECT_EQ(TimerCalls(reg, "PhyRead"), 3u) << "round " << round;
    for (TIMER* t = reg->FirstTimer(); t; t = reg->NextTimer(t))
      if (t->GetName() && std::strcmp(t->GetName(), "PhyRead") == 0) {
        DeleteTimer(t);
        break;
      }
    ASSERT_EQ(phyRead(disk.di(), 2048, b.data(), 1), ZK_OK);
    EXPECT_EQ(TimerCalls(reg, "PhyRead"), 1u) << "round " << round << ", after the delete";
    ReleaseTimerRegistry();
  }
}

}  // namespace
