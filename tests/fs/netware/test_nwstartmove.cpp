// Partition resizes whose plan moves a segment's start in place: a shrink to
// the limits' minimum at the end and at the start, with and without a
// redirection area, and cuts over one; checked with nwgen.py's reader, sfdisk
// and a fresh engine's volume check.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "engine/core/ErrorList.h"
#include "engine/disk/PI.h"
#include "engine/disk/ResizeLimitsEntry.h"
#include "fs/netware/NetWareFs.h"
#include "fs/netware/NetWareLimits.h"
#include "fs/netware/NetWareRegistry.h"
#include "fs/netware/SegmentResizeRecord.h"
#include "fs/netware/VolumeSegment.h"
#include "nw_Gen.h"
#include "nw_Resize.h"
#include "partops/Resize.h"
#include "platform/FaultTrace.h"
#include "sweep_Points.h"
#include "platform/Faults.h"

using namespace zktest;

namespace {

// Whole cylinders of the 255 x 63 grid the host layer gives the images.
constexpr u32 kCyl = 16065;
constexpr u32 kStart = kCyl;
constexpr u32 kSects = 5 * kCyl;
constexpr u64 kImageBytes = 8ull * kCyl * 512;

// tail: sectors left after the data area.
std::string Parts(const std::string& image, u32 start, u32 area, u32 sects, u32 tail = 0) {
  return "[{\"image\":\"" + image + "\",\"start\":" + std::to_string(start) + ",\"sects\":" +
         std::to_string(sects) + ",\"id\":4660,\"area\":" + std::to_string(area) +
         (area ? "" : ",\"header\":1") + (tail ? ",\"tail\":" + std::to_string(tail) : "") + "}]";
}

struct Disk {
  Disk(const TempDir& dir, u32 area, const std::string& vols, u32 tail = 0) : area(area) {
    image = dir.File("a.img");
    ok = MakeImage(image, kImageBytes,
                   "label: dos\n" + std::to_string(kStart) + "," + std::to_string(kSects) + ",65\n") &&
         MarkPreferenceSector(image) &&
         NwMakeVolumes("{\"parts\":" + Parts(image, kStart, area, kSects, tail) + ",\"vols\":" + vols + "}");
  }
  std::string Volumes(u32 start, u32 sects, const std::string& expr) const {
    return NwVolumeQuery(Parts(image, start, area, sects), expr);
  }
  std::vector<std::string> Volumes(u32 start, u32 sects, const std::vector<std::string>& exprs) const {
    return NwVolumeQueries(Parts(image, start, area, sects), exprs);
  }
  u32 area;
  std::string image;
  bool ok = false;
};

// Chains whole and entries agreeing, the mirrors aside.
const char* kChainsWhole =
    "all('error' not in v and "
    "all(e == v['seg_entries'][0] for e in v['seg_entries']) and "
    "all(-1 not in f['pats'] for f in v['files']) and "
    "all(-1 not in c for c in v['chain_pats']) for v in r.values())";
// The partition's limits, keeping its end (a resize at the start) or its start.
void OpenLimits(NwEngine& engine, bool atStart, PART_INFO** pi, std::unique_ptr<NETWARE_LIMITS>* l) {
  ASSERT_NO_FATAL_FAILURE(NwOpenLimits(engine, kStart, pi, l));
  if (atStart)
    (*l)->KeepEnd();
  else
    (*l)->KeepStart();
}

// Does the plan hold a record that moves a segment's start in place?
bool MovesAStartInPlace(NETWARE_LIMITS* l) {
  for (u32 k = 0; k < NW_TABLE_ENTRIES; ++k) {
    const SEGMENT_RESIZE_RECORD* r = l->GetSegmentRecord(k);
    if (r && r->mode != NW_RESIZE_RELOCATE && r->newStart != r->currentStart) return true;
  }
  return false;
}

}  // namespace

// DATA with 4 KiB blocks first, SYS with 16 KiB blocks after it.
const std::string kSmallBlocksFirst =
    "[{\"name\":\"DATA\",\"shift\":3,\"segs\":[[0,160,16000]],"
    "\"files\":[{\"name\":\"X\",\"blocks\":40},{\"name\":\"Y\",\"blocks\":3}]},"
    "{\"name\":\"SYS\",\"shift\":5,\"segs\":[[0,20000,16000]],\"dirblocks\":2,"
    "\"files\":[{\"name\":\"A.TXT\",\"blocks\":20},{\"name\":\"B\",\"blocks\":9}]}]";

// The minimum cuts both segments: the second comes down to the first's new
// end, or, at the start, the first goes up to the second's new start.
TEST(NwStartMove, AShrinkToTheMinimumPasses) {
  struct Case {
    const char* name;
    u32 area;
    bool atStart;
    std::string vols;
    u32 size;  // 0: the limits' minimum
    u32 tail = 0;
  } cases[] = {
      {"at the end with an area", 2048, false, NwTwoVolumes(160, 20000), 0},
      {"at the end without an area", 0, false, NwTwoVolumes(160, 20000), 0},
      // The area shrinks by whole blocks of the first segment only: the second,
      // with larger blocks, keeps its grid counted from the new data start.
      {"at the end with an area, larger blocks second", 2048, false, kSmallBlocksFirst, 0},
      {"at the end with an area, larger blocks second, to 40000", 2048, false, kSmallBlocksFirst, 40000},
      // The area's new size keeps the low bits of its old one; rounded down it
      // would push DATA's end past the new data area.
      {"at the start with an area", 2048, true, NwTwoVolumes(20000, 40000), 0},
      // An area is made at the new front; the header's data size is not whole
      // blocks, and the segments keep their own block grid.
      {"at the start without an area", 0, true, NwTwoVolumes(20000, 40000), 0},
      // The segments need the data size unrounded: the partition grows to hold them.
      {"at the start without an area, to 24000", 0, true, NwTwoVolumes(20000, 40000), 24000},
      // SYS moves whole up to DATA's new start, above DATA's old place.
      {"at the start without an area, to 33000", 0, true, NwTwoVolumes(20000, 40000), 33000},
      // The plan counts a tail as room: it joins the data area before DATA
      // moves into it.
      {"at the start with an area and a tail", 2048, true, NwTwoVolumes(20000, 40000), 0, 4000},
      {"at the start without an area, with a tail", 0, true, NwTwoVolumes(20000, 40000), 0, 4000},
      {"at the start without an area, with a tail, to 33000", 0, true, NwTwoVolumes(20000, 40000), 33000, 4000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    Disk d(dir, c.area, c.vols, c.tail);
    ASSERT_TRUE(d.ok);
    const std::string files = d.Volumes(kStart, kSects, kNwPatterns);
    u32 newStart = 0, newSects = 0;
    {
      NwEngine engine(dir, d.image);
      PART_INFO* pi = nullptr;
      std::unique_ptr<NETWARE_LIMITS> l;
      ASSERT_NO_FATAL_FAILURE(OpenLimits(engine, c.atStart, &pi, &l));
      l->SetSize(c.size ? c.size : l->GetMin(), c.atStart ? 0 : 1);
      ASSERT_EQ(l->LastStatus(), ZK_OK);
      // Some segment moves: in place at its start, or whole.
      bool moves = false;
      for (u32 k = 0; k < NW_TABLE_ENTRIES; ++k)
        if (const SEGMENT_RESIZE_RECORD* r = l->GetSegmentRecord(k)) moves |= r->newStart != r->currentStart;
      ASSERT_TRUE(moves);
      if (!c.size) {
        ASSERT_TRUE(MovesAStartInPlace(l.get()));
      }
      newSects = l->NewSize();
      newStart = c.atStart ? kStart + kSects - newSects : kStart;
      ASSERT_LT(newSects, kSects);
      const ZKSTATUS rc = enResize(pi, l.get(), 0);
      EXPECT_EQ(rc, ZK_OK);
      if (rc != ZK_OK) continue;
      EXPECT_EQ(u32{pi->NumSects}, newSects);
    }
    NwExpectResized(dir, d, newStart, newSects, files, kNwHealthy, kNwPatterns);
  }
}

namespace {

// The image's bytes outside the NetWare partition's first extent.
std::string Outside(const std::string& image) {
  std::FILE* f = std::fopen(image.c_str(), "rb");
  if (!f) return "";
  std::string all;
  char buf[65536];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) all.append(buf, n);
  std::fclose(f);
  const size_t from = static_cast<size_t>(kStart) * 512, to = from + static_cast<size_t>(kSects) * 512;
  if (all.size() < to) return "short";
  all.replace(from, to - from, to - from, '\0');
  // The partition table's entries change with the resize.
  all.replace(446, 64, 64, '\0');
  return std::to_string(std::hash<std::string>{}(all));
}

}  // namespace

// A shrink to the minimum at the start, both segments shrinking at their
// start, cut after every number of writes: no success before the clean run,
// nothing written outside the partition, the partition unchecked after a
// failure, and whatever entry the table shows finds a table. While blocks
// relocate (from a copy of several blocks to the next volume-table write, found
// in the clean run's writes) every chain is whole with every pattern, and for
// each shrink that table write is the one that moves its start; a FAT or
// directory mirror may lag its primary by the one block being saved.
TEST(NwStartMove, CutStartShrinksNeverClaimSuccessEarly) {
  TempDir dir;
  Disk clean(dir, 2048, NwTwoVolumes(20000, 40000));
  ASSERT_TRUE(clean.ok);
  const std::string before = clean.Volumes(kStart, kSects, kNwPatterns);
  const std::string outside = Outside(clean.image);
  const std::string pristine = dir.File("pristine.img");
  ASSERT_EQ(RunOk("cp --sparse=always " + Quote(clean.image) + " " + Quote(pristine)).status, 0);
  // One resize on a fresh copy: its status, planned size, the partition's
  // checked-clean flag afterwards and the writes the disk took.
  auto resize = [&](const std::string& faults, u32* newSects, u32* checked, u64* writes,
                    std::vector<platform::TracedWrite>* trace = nullptr) -> ZKSTATUS {
    ZKSTATUS rc = 0;
    EXPECT_EQ(RunOk("cp --sparse=always " + Quote(pristine) + " " + Quote(clean.image)).status, 0);
    NwEngine engine(dir, clean.image, faults);
    EXPECT_EQ(engine.started(), ZK_OK);
    PART_INFO* pi = engine.At(kStart);
    if (!pi) {
      ADD_FAILURE() << "no partition at the start";
      return 1;
    }
    auto l = NwLimits(pi, &rc);
    if (rc != ZK_OK) return rc;
    l->KeepEnd();
    l->SetSize(l->GetMin(), 0);
    EXPECT_EQ(l->LastStatus(), ZK_OK);
    EXPECT_TRUE(MovesAStartInPlace(l.get()));
    *newSects = l->NewSize();
    rc = enResize(pi, l.get(), 0);
    *checked = pi->Flags & PI_CHECKED;
    *writes = platform::WritesDone(0);
    if (trace) *trace = platform::TracedWrites(0);
    return rc;
  };
  u32 cleanSects = 0, cleanChecked = 0;
  u64 cleanWrites = 0;
  std::vector<platform::TracedWrite> trace;
  // A budget no run reaches keeps the trace.
  ASSERT_EQ(resize("writes@0:1000000000", &cleanSects, &cleanChecked, &cleanWrites, &trace), ZK_OK);
  ASSERT_GT(cleanWrites, 0u);
  ASSERT_EQ(trace.size(), cleanWrites);
  EXPECT_NE(cleanChecked, 0u);
  // The relocation windows: cuts after a copy of more blocks than the largest
  // block, up to the next write of a volume-table copy.
  const u32 dataStart = kStart + std::stoul(NwQuery(pristine, kStart, kSects, "r['data_start']"));
  const u32 spbMax = std::stoul(clean.Volumes(kStart, kSects, "max(1 << v['shift'] for v in r.values())"));
  auto onTable = [&](const platform::TracedWrite& w) {
    for (u32 k = 1; k <= 4; ++k)
      if (w.count == 1 && w.sector == dataStart + 32 * k) return true;
    return false;
  };
  std::vector<bool> relocating(cleanWrites + 1, false);
  std::vector<std::pair<size_t, size_t>> windows;  // cuts before the copy, after the table write
  for (size_t i = 0; i < trace.size(); ++i) {
    if (trace[i].count <= spbMax) continue;
    size_t j = i;
    while (j < trace.size() && !onTable(trace[j])) ++j;
    for (size_t n = i + 1; n <= j; ++n) relocating[n] = true;
    windows.push_back({i, std::min<size_t>(j + 1, cleanWrites)});
    i = j;
  }
  // The segments' starts as the table shows them, by cut.
  std::vector<std::string> startsAt(cleanWrites + 1);
  bool done = false;
  u32 whole = 0;
  std::vector<u64> keep;
  for (const auto& w : windows) keep.insert(keep.end(), {w.first, w.second});
  for (const u64 n : SweepPoints(0, cleanWrites, keep)) {
    SCOPED_TRACE("writes " + std::to_string(n));
    u32 newSects = 0, checked = 0;
    u64 writes = 0;
    const ZKSTATUS rc = resize("writes@0:" + std::to_string(n), &newSects, &checked, &writes);
    done = rc == ZK_OK;
    // Success only with every write the clean run made; a failure leaves the
    // partition unchecked.
    EXPECT_EQ(done, n == cleanWrites) << rc;
    EXPECT_LE(writes, n);
    if (!done) {
      EXPECT_EQ(checked, 0u);
    }
    EXPECT_EQ(Outside(clean.image), outside);
    const std::string entry = NwEntry(clean.image);
    const u32 start = std::stoul(entry), sects = std::stoul(entry.substr(entry.find(',') + 1));
    const u32 newStart = kStart + kSects - newSects;
    ASSERT_TRUE((start == kStart && sects == kSects) || (start == newStart && sects == newSects)) << entry;
    // One reading of the volumes gives every value below.
    const std::vector<std::string> q = clean.Volumes(
        start, sects, {"sorted(r)", kNwHealthy, kNwPatterns, "{n: v.get('seg_vstart') for n, v in r.items()}",
                       kChainsWhole});
    // The volume table is found at every cut.
    EXPECT_EQ(q[0], "[\"DATA\", \"SYS\"]");
    const bool intact = q[1] == "true" && q[2] == before;
    startsAt[n] = q[3];
    if (relocating[n]) {
      EXPECT_EQ(q[4], "true");
      EXPECT_EQ(q[2], before);
    }
    if (done) {
      EXPECT_EQ(sects, newSects);
      NwExpectResized(dir, clean, start, sects, before, kNwHealthy, kNwPatterns);
    } else {
      whole += intact;
    }
    if (n == 0) {
      EXPECT_FALSE(done);
      EXPECT_TRUE(intact);
    }
  }
  // Both segments shrink at their start: the blocks of each relocate with the
  // old layout whole until the table write that moves its start.
  u32 switches = 0;
  for (const auto& w : windows) switches += startsAt[w.first] != startsAt[w.second];
  EXPECT_GE(switches, 2u);
  // Later steps (a grow's FAT saved after its entries, the FAT refitted, the
  // front moved) claim only the honest failure; many cuts leave it whole.
  EXPECT_GT(whole, 0u);
}

// Plans the segments cannot follow are refused before any write: a start
// moved in place by other than whole blocks, a segment left inside the cut.
TEST(NwStartMove, PlansTheSegmentsCannotFollowAreRefusedBeforeAnyWrite) {
  struct Case {
    const char* name;
    u32 size;  // 0: the limits' minimum
    u32 slot;
    std::function<void(SEGMENT_RESIZE_RECORD*)> tamper;
  } cases[] = {
      {"SYS off its block grid", 0, 0, [](SEGMENT_RESIZE_RECORD* r) { r->newStart -= 8; }},
      {"SYS left at its old start, inside the cut", 24000, 0,
       [](SEGMENT_RESIZE_RECORD* r) { r->newStart = r->currentStart; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    Disk d(dir, 0, NwTwoVolumes(20000, 40000));
    ASSERT_TRUE(d.ok);
    const std::string before = Sha256(d.image);
    {
      NwEngine engine(dir, d.image);
      PART_INFO* pi = nullptr;
      std::unique_ptr<NETWARE_LIMITS> l;
      ASSERT_NO_FATAL_FAILURE(NwOpenLimits(engine, kStart, &pi, &l));
      l->KeepEnd();
      l->SetSize(c.size ? c.size : l->GetMin(), 0);
      ASSERT_EQ(l->LastStatus(), ZK_OK);
      SEGMENT_RESIZE_RECORD* r = l->GetSegmentRecord(c.slot);
      ASSERT_TRUE(r);
      c.tamper(r);
      EXPECT_EQ(enResize(pi, l.get(), 0), ZK_BAD_SEGMENT_LIMITS);
    }
    EXPECT_EQ(Sha256(d.image), before);
  }
}


// Sizes from the limits' minimum up to the current one, at either end, over
// layouts with and without an area (of odd sizes too) and with tails: each
// resize passes the oracle.
TEST(NwStartMove, EverySizeFromTheMinimumUpPasses) {
  struct Case {
    u32 area, tail;
    bool atStart;
    u32 sysStart, dataStart;
  } cases[] = {
      {2048, 0, false, 160, 20000}, {0, 0, false, 160, 20000},   {2048, 4000, false, 160, 20000},
      {2048, 13, false, 300, 30000}, {1004, 0, false, 160, 30000}, {2048, 0, true, 20000, 40000},
      {0, 0, true, 300, 60000},      {2048, 4000, true, 20000, 40000}, {0, 4000, true, 20000, 40000},
      {1000, 0, true, 20000, 40000}, {1004, 3, true, 300, 50000},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    // The short form: the minimum, the largest step and one between, a different one by layout.
    std::vector<u32> steps = {0, 1 + static_cast<u32>(i % 7), 8};
    if (FullSweeps()) steps = {0, 1, 2, 3, 4, 5, 6, 7, 8};
    for (const u32 step : steps) {
      SCOPED_TRACE("area " + std::to_string(c.area) + " tail " + std::to_string(c.tail) +
                   (c.atStart ? " at the start" : " at the end") + " step " + std::to_string(step));
      TempDir dir;
      Disk d(dir, c.area, NwTwoVolumes(c.sysStart, c.dataStart), c.tail);
      ASSERT_TRUE(d.ok);
      const std::string files = d.Volumes(kStart, kSects, kNwPatterns);
      u32 newSects = 0;
      {
        NwEngine engine(dir, d.image);
        PART_INFO* pi = nullptr;
        std::unique_ptr<NETWARE_LIMITS> l;
        ASSERT_NO_FATAL_FAILURE(OpenLimits(engine, c.atStart, &pi, &l));
        // Off the cylinder grid and off the block grids, by a different amount each step.
        l->SetSize(l->GetMin() + (kSects - l->GetMin()) * step / 9 + 13 * step, 0);
        ASSERT_EQ(l->LastStatus(), ZK_OK);
        newSects = l->NewSize();
        ASSERT_EQ(enResize(pi, l.get(), 0), ZK_OK);
      }
      NwExpectResized(dir, d, c.atStart ? kStart + kSects - newSects : kStart, newSects, files, kNwHealthy,
                      kNwPatterns);
    }
  }
}


// A partition holding the first segment of a volume spanned over two disks,
// shrunk to its minimum at the start: the spanned segment moves whole, the
// other volume's segment shrinks at its start, and the volume on the second
// disk stays whole.
TEST(NwStartMove, ASpannedVolumeFollowsAShrinkToTheMinimumAtTheStart) {
  const std::string vols =
      "[{\"name\":\"SYS\",\"shift\":5,\"segs\":[[0,20000,16000],[1,160,16000]],\"dirblocks\":2,"
      "\"files\":[{\"name\":\"A.TXT\",\"blocks\":900},{\"name\":\"B\",\"blocks\":9}]},"
      "{\"name\":\"DATA\",\"shift\":3,\"segs\":[[0,40000,16000]],"
      "\"files\":[{\"name\":\"X\",\"blocks\":40},{\"name\":\"Y\",\"blocks\":3}]}]";
  for (const u32 area : {2048u, 0u}) {
    SCOPED_TRACE(area ? "with an area" : "without an area");
    TempDir dir;
    const std::string a = dir.File("a.img"), b = dir.File("b.img");
    const std::string table = "label: dos\n" + std::to_string(kStart) + "," + std::to_string(kSects) + ",65\n";
    ASSERT_TRUE(MakeImage(a, kImageBytes, table) && MarkPreferenceSector(a) && MakeImage(b, kImageBytes, table) &&
                MarkPreferenceSector(b));
    // The first disk's partition at (start, sects), the second's as made, with
    // an identifier of its own.
    std::string second = Parts(b, kStart, area, kSects);
    second.replace(second.find("4660"), 4, "4661");
    auto parts = [&](u32 start, u32 sects) {
      const std::string first = Parts(a, start, area, sects);
      return first.substr(0, first.size() - 1) + "," + second.substr(1);
    };
    ASSERT_TRUE(NwMakeVolumes("{\"parts\":" + parts(kStart, kSects) + ",\"vols\":" + vols + "}"));
    const std::string files = NwVolumeQuery(parts(kStart, kSects), kNwPatterns);
    ASSERT_EQ(NwVolumeQuery(parts(kStart, kSects), "r['SYS']['seg_entries'][0][1]"), "2");
    u32 newSects = 0;
    {
      NwEngine engine(dir, a + ":" + b);
      ASSERT_EQ(engine.started(), ZK_OK);
      PART_INFO* pi = engine.At(kStart, 0);
      ASSERT_TRUE(pi);
      ZKSTATUS rc = 0;
      auto l = NwLimits(pi, &rc);
      ASSERT_EQ(rc, ZK_OK);
      l->KeepEnd();
      l->SetSize(l->GetMin(), 0);
      ASSERT_EQ(l->LastStatus(), ZK_OK);
      const SEGMENT_RESIZE_RECORD* sys = l->GetSegmentRecord(0);
      ASSERT_TRUE(sys && l->GetSegmentRecord(1));
      EXPECT_EQ(sys->mode, NW_RESIZE_RELOCATE);
      newSects = l->NewSize();
      ASSERT_EQ(enResize(pi, l.get(), 0), ZK_OK);
    }
    const u32 newStart = kStart + kSects - newSects;
    EXPECT_EQ(NwVolumeQuery(parts(newStart, newSects), kNwHealthy), "true");
    EXPECT_EQ(NwVolumeQuery(parts(newStart, newSects), kNwPatterns), files);
    EXPECT_EQ(NwEntry(a), std::to_string(newStart) + "," + std::to_string(newSects));
    EXPECT_EQ(NwEntry(b), std::to_string(kStart) + "," + std::to_string(kSects));
    NwEngine again(dir, a + ":" + b);
    ASSERT_EQ(again.started(), ZK_OK);
    for (PART_INFO* pi : {again.At(newStart, 0), again.At(kStart, 1)}) NwExpectChecksClean(pi);
  }
}
