// The data-area shift and its completion at the next engine start: mtools-filled
// volumes from mkfs.fat -a are shifted onto the 4 KiB grid, cut after every write,
// and started again; the type byte, the FAT copies, fsck.fat, every file and the
// neighbouring partition must come through. Hand-made marks and hostile fixtures
// show what the start-up recovery does and leaves alone.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "engine/disk/PI.h"
#include "engine/fsbase/FsFactory.h"
#include "engine/disk/ResizeLimitsEntry.h"
#include "fs/fat/FatFs.h"
#include "fs/fat/FatLimits.h"
#include "fs/fat/FatRecover.h"
#include "platform/FaultTrace.h"
#include "support/TestSupport.h"
#include "support/autofix_Host.h"
#include "support/disk_Engine.h"
#include "support/sweep_Points.h"

using namespace zktest;

namespace {

constexpr u32 kStart = 2048;
constexpr u32 kOtherSectors = 2048;

u32 Le16(const std::string& s, size_t at) {
  return static_cast<u8>(s[at]) | (static_cast<u32>(static_cast<u8>(s[at + 1])) << 8);
}
u32 Le32(const std::string& s, size_t at) { return Le16(s, at) | (Le16(s, at + 2) << 16); }

struct Layout {
  u32 reserved, fats, spf, rootSectors;
  u32 FirstData() const { return reserved + fats * spf + rootSectors; }
};
Layout LayoutOf(const std::string& img) {
  const std::string b = ReadSectors(img, kStart, 1);
  Layout g{};
  g.reserved = Le16(b, 0x0E);
  g.fats = static_cast<u8>(b[0x10]);
  g.spf = Le16(b, 0x16) ? Le16(b, 0x16) : Le32(b, 0x24);
  g.rootSectors = (Le16(b, 0x11) * 32 + 511) / 512;
  return g;
}

u32 OtherStart(u32 sectors) { return (kStart + sectors + 2047) / 2048 * 2048; }

u8 TypeByte(const std::string& img) { return static_cast<u8>(ReadSectors(img, 0, 1)[446 + 4]); }

struct Fixture {
  const char* name;
  const char* args;
  u32 sectors;
  u8 type;   // what the engine types a volume of this size
};

struct Made {
  std::vector<std::pair<std::string, std::string>> files;   // DOS path, bytes
  std::string other;                                        // the next partition
};

std::string Pattern(size_t n, u32 seed) {
  std::string s(n, '\0');
  u32 x = seed * 2654435761u + 1;
  for (size_t i = 0; i < n; ++i) {
    x = x * 1103515245u + 12345u;
    s[i] = static_cast<char>(x >> 16);
  }
  return s;
}

// The volume at kStart with small files low, one file pushed into the tail by a
// filler that is deleted again, and a patterned partition after it.
bool MakeFixture(const TempDir& dir, const std::string& img, const Fixture& f, Made* made) {
  char script[160];
  std::snprintf(script, sizeof script, "label: dos\n%u,%u,%x\n%u,%u,83\n", kStart, f.sectors, f.type,
                OtherStart(f.sectors), kOtherSectors);
  if (!MakeImage(img, (static_cast<u64>(OtherStart(f.sectors)) + kOtherSectors + 2048) * 512, script)) return false;
  if (!MkfsFat(img, kStart, f.sectors, f.args)) return false;
  if (!MarkPreferenceSector(img)) return false;
  made->other = Pattern(kOtherSectors * 512, 99);
  if (!WriteSectors(img, OtherStart(f.sectors), made->other)) return false;
  if (!MmdIn(img, kStart, "/SUB DIR")) return false;
  const std::string host = dir.File("in.bin");
  auto put = [&](const std::string& dos, const std::string& bytes) {
    if (!WriteFile(host, bytes) || !McopyIn(img, kStart, host, dos)) return false;
    made->files.push_back({dos, bytes});
    return true;
  };
  if (!put("/A.TXT", Pattern(30 * 1024, 1)) || !put("/SUB DIR/B FILE.BIN", Pattern(5000, 2))) return false;
  // The filler leaves room for the tail file only at the volume's end.
  const Layout g = LayoutOf(img);
  const size_t fillerKiB = (f.sectors - g.FirstData()) / 2 - 82;
  if (!WriteFile(host, Pattern(fillerKiB * 1024, 3)) || !McopyIn(img, kStart, host, "/FILL.BIN"))
    return false;
  if (!put("/TAIL.BIN", Pattern(40 * 1024, 4))) return false;
  if (RunOk("MTOOLS_SKIP_CHECK=1 mdel -i " + MtoolsImage(img, kStart) + " ::/FILL.BIN").status != 0) return false;
  return put("/C.DAT", Pattern(9000, 5));
}

// The shift through the FAT object with the writes cut after `limit` (none: -1).
// trace: where the writes went (kept only with a limit).
ZKSTATUS RunShift(const TempDir& dir, const std::string& img, long limit,
                  std::vector<platform::TracedWrite>* trace = nullptr) {
  SetDiskEnvironment(dir, img);
  EngineSession engine;
  EXPECT_EQ(engine.Start(), ZK_OK);
  PART_INFO* pi = PartitionAt(kStart);
  if (!pi) return 9999;
  FILESYSTEM_BASE* base = nullptr;
  FAT_FILESYSTEM* fs = OpenFatFileSystem(pi, &base);
  if (!fs) return 9998;
  ZKSTATUS rc = fs->Init();
  if (limit >= 0) SetDiskEnvironment(dir, img, "writes@0:" + std::to_string(limit));
  if (rc == ZK_OK) rc = fs->AlignDataStart(8);
  CloseFileSystem(&base);
  if (trace) *trace = platform::TracedWrites(0);
  return rc;
}

// One engine start (the recovery runs in it), writes cut after `limit` (none: -1);
// trace: where the writes went (kept only with a limit).
void StartEngine(const TempDir& dir, const std::string& img, long limit = -1,
                 std::vector<platform::TracedWrite>* trace = nullptr) {
  SetDiskEnvironment(dir, img, limit >= 0 ? "writes@0:" + std::to_string(limit) : "");
  EngineSession engine;
  engine.Start();
  if (trace) *trace = platform::TracedWrites(0);
}

// A budget no run reaches: the whole run, traced.
constexpr long kUncut = 1000000000;

// The cuts after each write that touches one of `sectors`: what the tests read
// of a cut volume (type byte, boot sector, marks) changes only there.
std::vector<u64> CutsAfterWritesTo(const std::vector<platform::TracedWrite>& trace,
                                   const std::vector<u64>& sectors) {
  std::vector<u64> cuts;
  for (size_t i = 0; i < trace.size(); ++i)
    for (u64 s : sectors)
      if (s >= trace[i].sector && s < trace[i].sector + trace[i].count) {
        cuts.push_back(i + 1);
        break;
      }
  return cuts;
}

bool IsMarker(const std::string& s) {
  return s.size() >= 512 && IsAlignMarker(reinterpret_cast<const u8*>(s.data()));
}

// What a completed or recovered volume must show.
void ExpectRecovered(const TempDir& dir, const std::string& img, const Fixture& f, const Made& made) {
  EXPECT_EQ(TypeByte(img), f.type);
  const std::vector<SfdiskPartition> parts = SfdiskList(img);
  ASSERT_FALSE(parts.empty());
  EXPECT_EQ(parts[0].type, f.type);
  const Layout g = LayoutOf(img);
  const std::string c0 = ReadSectors(img, kStart + g.reserved, g.spf);
  for (u32 i = 1; i < g.fats; ++i)
    EXPECT_TRUE(c0 == ReadSectors(img, kStart + g.reserved + i * g.spf, g.spf)) << "copy " << i;
  EXPECT_EQ(static_cast<u8>(c0[0]), 0xF8);
  EXPECT_EQ(static_cast<u8>(c0[1]), 0xFF);
  EXPECT_EQ(static_cast<u8>(c0[2]), 0xFF);
  EXPECT_TRUE(ReadSectors(img, OtherStart(f.sectors), kOtherSectors) == made.other);
  for (const auto& file : made.files) {
    std::string bytes;
    EXPECT_TRUE(McopyOut(img, kStart, file.first, bytes)) << file.first;
    EXPECT_TRUE(bytes == file.second) << file.first;
  }
  const RunResult n = FsckFat(img, kStart, f.sectors);
  for (const char* bad : {"corrupt", "Bad media", "out of range", "ross-link", "free cluster", "Unable"})
    EXPECT_EQ(n.output.find(bad), std::string::npos) << n.output;
  // What fsck.fat may still find (lost clusters, a stale free count) it repairs
  // whole: a copy is clean afterwards.
  const std::string copy = dir.File("repaired.part");
  ASSERT_TRUE(CutPartition(img, kStart, f.sectors, copy));
  Run("fsck.fat -a " + Quote(copy));
  const RunResult after = Run("fsck.fat -n " + Quote(copy));
  EXPECT_EQ(after.status, 0) << n.output << after.output;
  // Another start changes nothing.
  const std::string before = Sha256(img);
  StartEngine(dir, img);
  EXPECT_EQ(Sha256(img), before);
}

const Fixture kFixtures[] = {
    {"FAT16 first FAT low byte 1", "-F 16 -s 1 -a -R 1", 8000, 0x04},
    {"FAT16 first FAT low byte 8", "-F 16 -s 1 -a -R 8", 8000, 0x04},
    {"FAT32 first FAT low byte 7", "-F 32 -s 1 -a -R 7", 70000, 0x0B},
    {"FAT32 first FAT low byte 0x21", "-F 32 -s 1 -a -R 33", 70000, 0x0B},
};

}  // namespace

// The shift without a cut puts the data area on the grid; the tail file is moved
// out of the space the shift takes.
TEST(FatShift, ShiftPutsTheDataAreaOnTheGrid) {
  for (const Fixture& f : kFixtures) {
    SCOPED_TRACE(f.name);
    TempDir dir;
    const std::string img = dir.File("disk.img");
    Made made;
    ASSERT_TRUE(MakeFixture(dir, img, f, &made));
    const Layout before = LayoutOf(img);
    ASSERT_NE((kStart + before.FirstData()) % 8, 0u);
    ASSERT_EQ(RunShift(dir, img, -1), ZK_OK);
    const Layout after = LayoutOf(img);
    EXPECT_EQ((kStart + after.FirstData()) % 8, 0u);
    EXPECT_GT(after.reserved, before.reserved + 64);
    const RunResult fsck = FsckFat(img, kStart, f.sectors);
    EXPECT_EQ(fsck.status, 0) << fsck.output;
    ExpectRecovered(dir, img, f, made);
  }
}

// Cut after every write of the shift, the next start completes or undoes it; at the
// cut after the last chunk and after the new boot sector the recovery itself is cut
// at each of its writes and run again.
// One fixture per test, so that the four long tables run side by side.
class FatShiftCuts : public ::testing::TestWithParam<Fixture> {};

TEST_P(FatShiftCuts, InterruptedShiftIsCompletedAtTheNextStart) {
  {
    const Fixture& f = GetParam();
    SCOPED_TRACE(f.name);
    TempDir dir;
    const std::string base = dir.File("base.img");
    Made made;
    ASSERT_TRUE(MakeFixture(dir, base, f, &made));
    const Layout orig = LayoutOf(base);
    const std::string img = dir.File("disk.img");
    // The whole shift's writes: the cuts run are a sample of them that keeps
    // every one after a write to the type byte, the boot sector or the marks.
    std::vector<platform::TracedWrite> trace;
    ASSERT_EQ(RunOk("cp " + Quote(base) + " " + Quote(img)).status, 0);
    ASSERT_EQ(RunShift(dir, img, kUncut, &trace), ZK_OK);
    ASSERT_LT(trace.size(), 4000u);
    const std::vector<u64> reads = {0, kStart, kStart + orig.reserved};
    bool lastChunkSeen = false, bootSeen = false;
    bool done = false;
    for (const u64 cutAt : SweepPoints(0, trace.size(), CutsAfterWritesTo(trace, reads))) {
      const long n = static_cast<long>(cutAt);
      SCOPED_TRACE(n);
      ASSERT_EQ(RunOk("cp " + Quote(base) + " " + Quote(img)).status, 0);
      done = RunShift(dir, img, n) == ZK_OK;
      // Success comes only with every write the uncut run made.
      EXPECT_EQ(done, cutAt == trace.size());
      if (done) break;
      const bool hidden = TypeByte(img) == 0x3C;
      const bool lastChunk = hidden && IsMarker(ReadSectors(img, kStart + orig.reserved, 1)) &&
                             LayoutOf(img).reserved == orig.reserved;
      const bool newBoot = hidden && LayoutOf(img).reserved != orig.reserved;
      if ((lastChunk && !lastChunkSeen) || (newBoot && !bootSeen)) {
        lastChunkSeen = lastChunkSeen || lastChunk;
        bootSeen = bootSeen || newBoot;
        const std::string cut = dir.File("cut.img");
        ASSERT_EQ(RunOk("cp " + Quote(img) + " " + Quote(cut)).status, 0);
        // The recovery's own writes, sampled the same way (its new layout included).
        std::vector<platform::TracedWrite> recovery;
        StartEngine(dir, img, kUncut, &recovery);
        ASSERT_LT(recovery.size(), 4000u);
        std::vector<u64> recoveryReads = reads;
        recoveryReads.push_back(kStart + LayoutOf(img).reserved);
        bool recovered = false;
        for (const u64 cutAt : SweepPoints(0, recovery.size(), CutsAfterWritesTo(recovery, recoveryReads), 16)) {
          if (recovered) break;
          const long k = static_cast<long>(cutAt);
          SCOPED_TRACE("recovery cut " + std::to_string(k));
          ASSERT_EQ(RunOk("cp " + Quote(cut) + " " + Quote(img)).status, 0);
          StartEngine(dir, img, k);
          recovered = TypeByte(img) != 0x3C && static_cast<u8>(ReadSectors(img, kStart + LayoutOf(img).reserved, 1)[0]) >= 8;
          StartEngine(dir, img);
          ExpectRecovered(dir, img, f, made);
          if (::testing::Test::HasFailure()) return;
        }
        ASSERT_EQ(RunOk("cp " + Quote(cut) + " " + Quote(img)).status, 0);
      }
      StartEngine(dir, img);
      ExpectRecovered(dir, img, f, made);
      if (::testing::Test::HasFailure()) return;
    }
    EXPECT_TRUE(done);
    EXPECT_TRUE(lastChunkSeen);
    EXPECT_TRUE(bootSeen);
  }
}

INSTANTIATE_TEST_SUITE_P(Fixtures, FatShiftCuts, ::testing::ValuesIn(kFixtures));

// An evacuation with the marks armed (as the shift runs it for the tail), cut after
// each of its writes: the next start puts the type byte back and cleans the marks,
// and every file is as it was.
TEST(FatShift, ArmedEvacuationCutIsCompletedAtTheNextStart) {
  for (const Fixture& f : {kFixtures[0], kFixtures[2]}) {
    SCOPED_TRACE(f.name);
    TempDir dir;
    const std::string base = dir.File("base.img");
    Made made;
    ASSERT_TRUE(MakeFixture(dir, base, f, &made));
    const std::string img = dir.File("disk.img");
    bool done = false, hiddenSeen = false;
    for (long n = 0; n < 4000 && !done; ++n) {
      SCOPED_TRACE(n);
      ASSERT_EQ(RunOk("cp " + Quote(base) + " " + Quote(img)).status, 0);
      ZKSTATUS rc = 9999;
      {
        SetDiskEnvironment(dir, img);
        EngineSession engine;
        EXPECT_EQ(engine.Start(), ZK_OK);
        PART_INFO* pi = PartitionAt(kStart);
        ASSERT_NE(pi, nullptr);
        FILESYSTEM_BASE* fb = nullptr;
        FAT_FILESYSTEM* fs = OpenFatFileSystem(pi, &fb);
        ASSERT_NE(fs, nullptr);
        ASSERT_EQ(fs->Init(), ZK_OK);
        const u32 last = fs->volumeInfo->MaxCluster();
        SetDiskEnvironment(dir, img, "writes@0:" + std::to_string(n));
        fs->marksArmed = 1;
        rc = fs->EvacuateClusters(last - 120, last);
        fs->marksArmed = 0;
        CloseFileSystem(&fb);
      }
      done = rc == ZK_OK;
      hiddenSeen = hiddenSeen || TypeByte(img) == 0x3C;
      StartEngine(dir, img);
      ExpectRecovered(dir, img, f, made);
      if (::testing::Test::HasFailure()) return;
    }
    EXPECT_TRUE(done);
    EXPECT_TRUE(hiddenSeen);
  }
}

namespace {

// FAT16 into FAT32 with 512-byte clusters through the FAT object, writes cut
// after `limit` (none: -1).
// trace: where the writes went (kept only with a limit).
ZKSTATUS RunConversion(const TempDir& dir, const std::string& img, long limit,
                       std::vector<platform::TracedWrite>* trace = nullptr) {
  SetDiskEnvironment(dir, img);
  EngineSession engine;
  EXPECT_EQ(engine.Start(), ZK_OK);
  PART_INFO* pi = PartitionAt(kStart);
  if (!pi) return 9999;
  PARTITION_LIMITS* pl = nullptr;
  if (enGetResizeLimits(pi, &pl, 1) != ZK_OK) return 9997;
  std::unique_ptr<FAT_LIMITS> limits(dynamic_cast<FAT_LIMITS*>(pl));
  if (!limits) return 9996;
  limits->SetSize(pi->NumSects, 0);
  limits->SetClusterSize(512);
  limits->SetFatType(3);
  EXPECT_EQ(limits->GetNewSize(), pi->NumSects);
  EXPECT_EQ(limits->GetFatType(), 3);
  EXPECT_EQ(limits->GetNewClusterSize(), 512u);
  FILESYSTEM_BASE* base = nullptr;
  FAT_FILESYSTEM* fs = OpenFatFileSystem(pi, &base);
  if (!fs) return 9998;
  ZKSTATUS rc = fs->InitIfNeeded();
  if (limit >= 0) SetDiskEnvironment(dir, img, "writes@0:" + std::to_string(limit));
  if (rc == ZK_OK) rc = fs->ResizeFatVolume(limits.get(), false);
  CloseFileSystem(&base);
  if (trace) *trace = platform::TracedWrites(0);
  return rc;
}

}  // namespace

// The partition ends on a cylinder, so the limits keep its size.
const Fixture kConversion{"FAT16 becoming FAT32", "-F 16 -s 2 -a", 78277, 0x06};

// Cut after every write of a FAT16-to-FAT32 change until the marks are cleaned
// before the rebuild: the next start gives the partition its type back with clean
// FAT copies and every file; from there on a cut stays typed 0x3C. The cuts are
// dealt out to four tests (N modulo 4), so that they run side by side.
class FatConversionCuts : public ::testing::TestWithParam<long> {};

TEST_P(FatConversionCuts, InterruptedConversionToFat32IsUndoneAtTheNextStart) {
  const Fixture& f = kConversion;
  TempDir dir;
  const std::string base = dir.File("base.img");
  Made made;
  ASSERT_TRUE(MakeFixture(dir, base, f, &made));
  const std::string img = dir.File("disk.img");
  // The whole change's writes: the cuts run are a sample of this test's share
  // that keeps the first one after each write to the type byte, the boot sector
  // or the marks (of either layout), where what the test reads can change.
  std::vector<platform::TracedWrite> trace;
  ASSERT_EQ(RunOk("cp " + Quote(base) + " " + Quote(img)).status, 0);
  const u32 oldReserved = LayoutOf(img).reserved;
  ASSERT_EQ(RunConversion(dir, img, kUncut, &trace), ZK_OK);
  ASSERT_LT(trace.size(), 4000u);
  const u32 newReserved = LayoutOf(img).reserved;
  std::vector<u64> keep;
  for (const u64 k : CutsAfterWritesTo(trace, {0, kStart, kStart + oldReserved, kStart + newReserved}))
    keep.push_back(k + (GetParam() + 4 - k % 4) % 4);
  std::vector<u64> cuts;
  for (const u64 n : SweepPoints(0, trace.size(), keep, 40))
    if (n % 4 == static_cast<u64>(GetParam())) cuts.push_back(n);
  bool hiddenSeen = false, markedSeen = false, staysHidden = false;
  // A cut run again with the next start after it: true when it stays hidden.
  auto hiddenAfterStart = [&](u64 n) {
    EXPECT_EQ(RunOk("cp " + Quote(base) + " " + Quote(img)).status, 0);
    EXPECT_NE(RunConversion(dir, img, static_cast<long>(n)), ZK_OK);
    StartEngine(dir, img);
    return TypeByte(img) == 0x3C;
  };
  u64 next = static_cast<u64>(GetParam());   // this share's first cut not yet run
  for (const u64 cut : cuts) {
    if (staysHidden) break;
    const long n = static_cast<long>(cut);
    SCOPED_TRACE(n);
    ASSERT_EQ(RunOk("cp " + Quote(base) + " " + Quote(img)).status, 0);
    ASSERT_NE(RunConversion(dir, img, n), ZK_OK) << "the change needs more writes than the cut passes";
    const bool hidden = TypeByte(img) == 0x3C;
    hiddenSeen = hiddenSeen || hidden;
    const bool marked = hidden || static_cast<u8>(ReadSectors(img, kStart + LayoutOf(img).reserved, 1)[0]) < 8;
    markedSeen = markedSeen || marked;
    StartEngine(dir, img);
    if (TypeByte(img) == 0x3C) {
      // What follows holds for the first cut that stays hidden: one the sample passed
      // over may be it (each run leaves the image as its own cut does).
      bool earlier = false;
      for (u64 m = next; m < cut && !earlier; m += 4) earlier = hiddenAfterStart(m);
      if (!earlier) {
        EXPECT_TRUE(hiddenAfterStart(cut));
      }
      // The marks were cleaned ahead of the rebuild: nothing tells the start what to do.
      const Layout g = LayoutOf(img);
      EXPECT_GE(static_cast<u8>(ReadSectors(img, kStart + g.reserved, 1)[0]), 8);
      // Only after the root went into its chain: an earlier hidden cut is a lost volume.
      EXPECT_EQ(ReadSectors(img, kStart + g.reserved + g.fats * g.spf, 1).substr(0, 11), "DYN_ROOT   ");
      staysHidden = true;
      break;
    }
    if (marked) {
      ExpectRecovered(dir, img, f, made);
    } else {
      // Unmarked: before the backup boot-sector file's marked flush, or after it
      // cleaned its marks and before the conversion set its own; the volume stays
      // visible with every file.
      EXPECT_EQ(TypeByte(img), f.type);
      for (const auto& file : made.files) {
        std::string bytes;
        EXPECT_TRUE(McopyOut(img, kStart, file.first, bytes)) << file.first;
        EXPECT_TRUE(bytes == file.second) << file.first;
      }
      EXPECT_TRUE(ReadSectors(img, OtherStart(f.sectors), kOtherSectors) == made.other);
    }
    if (::testing::Test::HasFailure()) return;
    next = cut + 4;
  }
  EXPECT_TRUE(markedSeen);
  EXPECT_TRUE(hiddenSeen);
  EXPECT_TRUE(staysHidden);
}

INSTANTIATE_TEST_SUITE_P(EveryFourthCut, FatConversionCuts, ::testing::Values(0L, 1L, 2L, 3L));

// Uncut, the same change gives a FAT32 volume fsck.fat passes.
TEST(FatShift, ConversionToFat32Completes) {
  const Fixture& f = kConversion;
  TempDir dir;
  const std::string img = dir.File("disk.img");
  Made made;
  ASSERT_TRUE(MakeFixture(dir, img, f, &made));
  ASSERT_EQ(RunConversion(dir, img, -1), ZK_OK);
  EXPECT_EQ(TypeByte(img), 0x0B);
  const RunResult fsck = FsckFat(img, kStart, f.sectors);
  EXPECT_EQ(fsck.status, 0) << fsck.output;
  for (const auto& file : made.files) {
    std::string bytes;
    EXPECT_TRUE(McopyOut(img, kStart, file.first, bytes)) << file.first;
    EXPECT_TRUE(bytes == file.second) << file.first;
  }
}

// A root conversion still pending when the shift runs keeps its mark: FAT entry 0
// is 4 | 2 during the shift and 2 after it, entry 1 the partition's type byte.
TEST(FatShift, PendingRootConversionStaysMarked) {
  const Fixture& f = kFixtures[0];
  TempDir dir;
  const std::string img = dir.File("disk.img");
  Made made;
  ASSERT_TRUE(MakeFixture(dir, img, f, &made));
  SetDiskEnvironment(dir, img);
  {
    EngineSession engine;
    ASSERT_EQ(engine.Start(), ZK_OK);
    FILESYSTEM_BASE* base = nullptr;
    FAT_FILESYSTEM* fs = OpenFatFileSystem(PartitionAt(kStart), &base);
    ASSERT_TRUE(fs);
    ASSERT_EQ(fs->Init(), ZK_OK);
    fs->volumeInfo->SetNextCluster(0, 2);
    EXPECT_EQ(fs->AlignDataStart(8), ZK_OK);
    CloseFileSystem(&base);
  }
  const Layout g = LayoutOf(img);
  EXPECT_EQ((kStart + g.FirstData()) % 8, 0u);
  for (u32 i = 0; i < g.fats; ++i) {
    const std::string copy = ReadSectors(img, kStart + g.reserved + i * g.spf, 1);
    EXPECT_EQ(Le16(copy, 0), 2u) << "copy " << i;
    EXPECT_EQ(Le16(copy, 2), f.type) << "copy " << i;
  }
  EXPECT_EQ(TypeByte(img), f.type);
}
