// Segment moves, copies and merges over volumes that nwgen.py wrote: into free
// regions of the same and another partition, overlapping moves in either
// direction, merges across gaps, redirected blocks, a mirror pair, refusals
// before any write, a failed target table and cuts of every write.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "engine/core/ErrorList.h"
#include "engine/core/Options.h"
#include "engine/core/Progress.h"
#include "engine/disk/Disk.h"
#include "engine/disk/PI.h"
#include "fs/netware/ExtentCopyList.h"
#include "fs/netware/NetWareFs.h"
#include "fs/netware/NetWareRegistry.h"
#include "fs/netware/SegmentResizeRecord.h"
#include "fs/netware/VolumeSegment.h"
#include "nw_Cancel.h"
#include "nw_Volumes.h"

using namespace zktest;

namespace {

constexpr u32 kDs = kNwArea;  // data start of the generator's partitions

std::string Table(const std::string& image) {
  return NwQuery(image, kNwStart, kNwSects, "[[v[0], v[1], v[3], v[4]] for v in r.get(\"volumes\", [])]");
}

// The entry fields every segment of a volume must share, per image.
std::string Shared(const std::string& image) {
  return NwQuery(image, kNwStart, kNwSects,
                 "sorted([[e[\"name\"], e[\"sync\"], e[\"segs\"], e[\"blocks\"], e[\"pfat\"], e[\"mfat\"], "
                 "e[\"pdir\"], e[\"mdir\"]] for e in r.get(\"entries\", [])])");
}

std::string OnePart(const std::string& image, int id) {
  return "[{\"image\":\"" + image + "\",\"start\":" + std::to_string(kNwStart) + ",\"sects\":" +
         std::to_string(kNwSects) + ",\"id\":" + std::to_string(id) + ",\"area\":" + std::to_string(kNwArea) + "}]";
}

std::string Bytes(const std::string& image, u64 sector, u32 count) {
  std::ifstream f(image, std::ios::binary);
  std::string out(static_cast<size_t>(count) * 512, '\0');
  f.seekg(static_cast<std::streamoff>(sector * 512));
  f.read(out.data(), static_cast<std::streamsize>(out.size()));
  return out;
}

// What the reader finds of one volume: its files' chains (block numbers do not
// change in a move or merge) and whether every chain holds its patterns, the
// FAT and directory copies agree.
std::string Chains(const std::string& parts, const std::string& name) {
  const std::string v = "r[\"" + name + "\"]";
  return NwVolumeQuery(parts, "[f[\"chain\"] for f in " + v + "[\"files\"]] if \"" + name + "\" in r else None");
}

// The block numbers the patterns of each file's chain were written for, in chain
// order: the chains before a move that renumbers blocks.
std::string Pats(const std::string& parts, const std::string& name) {
  const std::string v = "r[\"" + name + "\"]";
  return NwVolumeQuery(parts, "[f[\"pats\"] for f in " + v + "[\"files\"]] if \"" + name + "\" in r else None");
}

// The volume's tables read and its FAT and directory copies agree.
std::string Sound(const std::string& parts, const std::string& name) {
  const std::string v = "r[\"" + name + "\"]";
  return NwVolumeQuery(parts, "\"" + name + "\" in r and \"error\" not in " + v + " and " + v +
                                  "[\"mirror_agrees\"] and " + v + "[\"mdir_same\"]");
}

std::string Whole(const std::string& parts, const std::string& name) {
  const std::string v = "r[\"" + name + "\"]";
  return NwVolumeQuery(parts, "\"" + name + "\" in r and \"error\" not in " + v + " and all(f[\"ok\"] for f in " +
                                  v + "[\"files\"]) and " + v + "[\"mirror_agrees\"] and " + v + "[\"mdir_same\"]");
}

// Every partition's segment placement and volumes check clean in a new engine
// run over the images.
std::string CheckClean(const TempDir& dir, const NwVolumes& images) {
  NwEngine engine(dir, images.disks());
  if (engine.started() != ZK_OK) return "start " + std::to_string(engine.started());
  std::string found;
  for (u32 d = 0; d < 2; ++d) {
    NETWARE_FILESYSTEM* fs = nullptr;
    if (OpenNetWareFs(engine.At(kNwStart, d), &fs) != ZK_OK) return "open";
    ERROR_LIST list;
    const ZKSTATUS rc = fs->CheckVolumes(&list, 0);
    if (rc != ZK_OK) found += "rc " + std::to_string(rc) + " ";
    for (u32 i = 0; i < list.GetCount(); ++i) {
      ERROR_OBJECT* r = nullptr;
      if (list.Retrieve(&r, i) == ZK_OK && r) found += std::to_string(r->code) + " ";
    }
    CloseNetWareFs(&fs);
  }
  return found;
}

VOLUME_SEGMENT* Named(PART_INFO* pi, const char* name, u32 number = 0) {
  for (VOLUME_SEGMENT* s = pi ? pi->NetWareVolumes : nullptr; s; s = s->nextInPartition) {
    char n[16];
    s->GetName(n);
    if (std::strcmp(n, name) == 0 && s->SegmentNumber() == number) return s;
  }
  return nullptr;
}

// A region by place, with the segments around it on that partition.
FREE_REGION Region(PART_INFO* pi, u32 start, u32 length) {
  FREE_REGION r;
  r.SetOwner(pi);
  r.SetStart(start);
  r.SetLength(length);
  for (VOLUME_SEGMENT* s = pi->NetWareVolumes; s; s = s->nextInPartition) {
    if (s->GetStart() + s->GetLength() <= start) r.before = s;
    if (s->GetStart() >= start + length && !r.after) r.after = s;
  }
  return r;
}

const std::string kFiles =
    "\"files\":[{\"name\":\"X\",\"blocks\":4},{\"name\":\"Y\",\"blocks\":3},{\"name\":\"OLD\",\"blocks\":2,"
    "\"deleted\":1}]";

std::string Vols(u32 sysStart, u32 sysLen, u32 v5Start, u32 v5Len) {
  return "[{\"name\":\"SYS\",\"shift\":3,\"segs\":[[0," + std::to_string(sysStart) + "," + std::to_string(sysLen) +
         "]]," + kFiles + "},{\"name\":\"V5\",\"shift\":5,\"segs\":[[0," + std::to_string(v5Start) + "," +
         std::to_string(v5Len) + "]]," + kFiles + "}]";
}

// The started engine's partitions (a on the first disk, b on the second), the
// file system of a and that of the target partition with its first free region
// (when asked); both file systems are closed when this goes.
struct MoveFromA {
  void Open(NwEngine& engine, u32 toDisk = 1, bool firstFree = true) {
    ASSERT_EQ(engine.started(), ZK_OK);
    a = engine.At(kNwStart, 0);
    b = engine.At(kNwStart, 1);
    to = engine.At(kNwStart, toDisk);
    ASSERT_EQ(OpenNetWareFs(a, &fs), ZK_OK);
    ASSERT_EQ(OpenNetWareFs(to, &target), ZK_OK);
    if (firstFree) {
      ASSERT_EQ(target->NextFreeRegion(&region), ZK_OK);
    }
  }
  ~MoveFromA() {
    if (target) CloseNetWareFs(&target);
    if (fs) CloseNetWareFs(&fs);
  }
  PART_INFO* a = nullptr;
  PART_INFO* b = nullptr;
  PART_INFO* to = nullptr;
  NETWARE_FILESYSTEM* fs = nullptr;
  NETWARE_FILESYSTEM* target = nullptr;
  FREE_REGION region;
};

}  // namespace

// The copy buffers cut to one 64 KiB block: a move takes many batches.
struct SmallBatches {
  SmallBatches() { SetExtentCopyBudget(2 * (65536 + 10240)); }
  ~SmallBatches() { SetExtentCopyBudget(0); }
};

// Into a free region of the other partition, far up the same partition, up by
// less than its length (copied from the end down) and down by less than its
// length, in small batches: the patterns stay in their chains, the tables say
// where.
TEST(NwSegMove, MovesIntoFreeRegions) {
  SmallBatches small;
  struct Case {
    const char* name;
    std::string vols;
    u32 toDisk;
    u32 start;    // data-relative start of the region, 0: the first free region
    std::string tableA, tableB;
  } cases[] = {
      {"another partition", NwStandardVolumes(), 1, 0, "[[\"SYS\", 0, 160, 4800]]",
       "[[\"SYS\", 1, 160, 4000], [\"V5\", 0, 4160, 6400]]"},
      {"same partition, far", Vols(160, 2400, 2560, 3200), 0, 0,
       "[[\"SYS\", 0, 160, 2400], [\"V5\", 0, 5760, 3200]]", "[]"},
      {"up by half its length", Vols(160, 2400, 2560, 3200), 0, 4160,
       "[[\"SYS\", 0, 160, 2400], [\"V5\", 0, 4160, 3200]]", "[]"},
      {"up by one block", Vols(160, 2400, 2560, 3200), 0, 2592,
       "[[\"SYS\", 0, 160, 2400], [\"V5\", 0, 2592, 3200]]", "[]"},
      {"down by half its length", Vols(160, 2400, 4160, 3200), 0, 2560,
       "[[\"SYS\", 0, 160, 2400], [\"V5\", 0, 2560, 3200]]", "[]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    NwVolumes images(dir, c.vols);
    ASSERT_TRUE(images.ok());
    const std::string chains = Chains(images.parts, "V5"), sys = Chains(images.parts, "SYS");
    ASSERT_EQ(Whole(images.parts, "V5"), "true");
    {
      NwEngine engine(dir, images.disks());
      MoveFromA m;
      ASSERT_NO_FATAL_FAILURE(m.Open(engine, c.toDisk, !c.start));
      VOLUME_SEGMENT* v5 = Named(m.a, "V5");
      ASSERT_NE(v5, nullptr);
      if (c.start) {
        // The region may overlap the segment itself, never its neighbours.
        m.region = Region(m.to, kDs + c.start, v5->GetLength());
        if (m.region.after == v5) m.region.after = nullptr;
        if (m.region.before == v5) m.region.before = nullptr;
      } else {
        EXPECT_EQ(m.region.GetOwner(), m.to);
      }
      EXPECT_EQ(m.fs->MoveSegmentToRegion(v5->slot, &m.region, 0), ZK_OK);
    }
    EXPECT_EQ(Table(images.a), c.tableA);
    EXPECT_EQ(Table(images.b), c.tableB);
    EXPECT_EQ(Chains(images.parts, "V5"), chains);
    EXPECT_EQ(Chains(images.parts, "SYS"), sys);
    EXPECT_EQ(Whole(images.parts, "V5"), "true");
    EXPECT_EQ(Whole(images.parts, "SYS"), "true");
    EXPECT_EQ(CheckClean(dir, images), "");
  }
}

TEST(NwSegMove, CopyLeavesTheSourceAndAddsTheSegment) {
  TempDir dir;
  NwVolumes images(dir, NwStandardVolumes());
  ASSERT_TRUE(images.ok());
  const std::string shaA = Sha256(images.a);
  {
    NwEngine engine(dir, images.disks());
    MoveFromA m;
    ASSERT_NO_FATAL_FAILURE(m.Open(engine));
    EXPECT_EQ(m.fs->CopySegmentToRegion(Named(m.a, "V5")->slot, &m.region, 0), ZK_OK);
  }
  EXPECT_EQ(Sha256(images.a), shaA);
  EXPECT_EQ(Table(images.b), "[[\"SYS\", 1, 160, 4000], [\"V5\", 0, 4160, 6400]]");
  EXPECT_EQ(Whole(OnePart(images.b, 0x2222), "V5"), "true");
  EXPECT_EQ(Chains(OnePart(images.b, 0x2222), "V5"), Chains(OnePart(images.a, 0x1111), "V5"));
}

// A gap of 7 sectors is never a free region, one of 8 is.
TEST(NwSegMove, SevenSectorGapsAreNeverOffered) {
  for (u32 gap : {7u, 8u}) {
    SCOPED_TRACE(gap);
    TempDir dir;
    NwVolumes images(dir, Vols(160, 2400, 2560 + gap, 3200));
    ASSERT_TRUE(images.ok());
    NwEngine engine(dir, images.disks());
    ASSERT_EQ(engine.started(), ZK_OK);
    PART_INFO* a = engine.At(kNwStart, 0);
    NETWARE_FILESYSTEM* fs = nullptr;
    ASSERT_EQ(OpenNetWareFs(a, &fs), ZK_OK);
    FREE_REGION r;
    ASSERT_EQ(fs->NextFreeRegion(&r), ZK_OK);
    if (gap == 8) {
      EXPECT_EQ(r.GetStart(), kDs + 2560);
      EXPECT_EQ(r.GetLength(), 8u);
      EXPECT_EQ(r.before, Named(a, "SYS"));
      EXPECT_EQ(r.after, Named(a, "V5"));
      ASSERT_EQ(fs->NextFreeRegion(&r), ZK_OK);
    }
    EXPECT_EQ(r.GetStart(), kDs + 2560 + gap + 3200);
    EXPECT_EQ(r.GetLength(), kNwSects - kDs - (2560 + gap + 3200));
    EXPECT_EQ(r.before, Named(a, "V5"));
    EXPECT_EQ(r.after, nullptr);
    EXPECT_EQ(fs->NextFreeRegion(&r), ZK_NO_SUCH_REGION);
    CloseNetWareFs(&fs);
  }
}

TEST(NwSegMove, CheckRegionFindsEmptyAndOverlappingRegions) {
  TempDir dir;
  NwVolumes images(dir, Vols(160, 2400, 2568, 3200));
  ASSERT_TRUE(images.ok());
  NwEngine engine(dir, images.disks());
  ASSERT_EQ(engine.started(), ZK_OK);
  PART_INFO* a = engine.At(kNwStart, 0);
  VOLUME_SEGMENT* sys = Named(a, "SYS");
  VOLUME_SEGMENT* v5 = Named(a, "V5");
  FREE_REGION r;
  r.SetOwner(a);
  EXPECT_EQ(CheckRegion(&r, nullptr), ZK_NO_SUCH_REGION);
  r.SetStart(kDs + 2560);
  r.SetLength(8);
  r.before = sys;
  r.after = v5;
  EXPECT_EQ(CheckRegion(&r, nullptr), ZK_OK);
  r.SetLength(9);
  EXPECT_EQ(CheckRegion(&r, nullptr), ZK_NO_SUCH_REGION);
  r.SetStart(kDs + 2559);
  r.SetLength(8);
  EXPECT_EQ(CheckRegion(&r, nullptr), ZK_NO_SUCH_REGION);
  // With a list the overlap is a finding of severity 128, which stops the check.
  r.SetLength(10);
  ERROR_LIST list;
  EXPECT_EQ(CheckRegion(&r, &list), ZK_NO_SUCH_REGION);
  ASSERT_EQ(list.GetCount(), 1u);
  ERROR_OBJECT* e = nullptr;
  ASSERT_EQ(list.Retrieve(&e, 0), ZK_OK);
  EXPECT_EQ(e->code, ZK_NO_SUCH_REGION);
  EXPECT_EQ(e->severity, 128u);
  ERROR_LIST clean;
  r.SetStart(kDs + 2560);
  r.SetLength(8);
  EXPECT_EQ(CheckRegion(&r, &clean), ZK_OK);
  EXPECT_EQ(clean.GetCount(), 0u);
}

// Merging the two segments of a volume across a gap of whole blocks moves the
// second down through its own resize; across one that is not whole blocks, or one
// farther than the second segment's length, through a free region. The volume
// then has one segment holding every block.
TEST(NwSegMove, MergesAcrossGaps) {
  const std::string big = "{\"name\":\"BIG\",\"blocks\":540}";
  for (u32 gap : {16u, 12u, 1680u}) {
    SCOPED_TRACE(gap);
    TempDir dir;
    const std::string vols = "[{\"name\":\"SYS\",\"shift\":3,\"segs\":[[0,160,4160],[0," + std::to_string(4320 + gap) +
                             ",800]],\"files\":[{\"name\":\"X\",\"blocks\":4}," + big + "]}]";
    NwVolumes images(dir, vols);
    ASSERT_TRUE(images.ok());
    const std::string chains = Chains(images.parts, "SYS");
    ASSERT_EQ(Whole(images.parts, "SYS"), "true");
    {
      NwEngine engine(dir, images.disks());
      ASSERT_EQ(engine.started(), ZK_OK);
      PART_INFO* a = engine.At(kNwStart, 0);
      NETWARE_FILESYSTEM* fs = nullptr;
      ASSERT_EQ(OpenNetWareFs(a, &fs), ZK_OK);
      EXPECT_EQ(fs->MergeSegments(0, 0), ZK_OK);
      CloseNetWareFs(&fs);
    }
    EXPECT_EQ(Table(images.a), "[[\"SYS\", 0, 160, 4960]]");
    EXPECT_EQ(NwQuery(images.a, kNwStart, kNwSects, "[[e[\"segs\"], e[\"first\"]] for e in r[\"entries\"]]"),
              "[[1, 0]]");
    // Blocks may be renumbered; each chain holds the same patterns in order.
    EXPECT_EQ(Pats(images.parts, "SYS"), chains);
    EXPECT_EQ(Sound(images.parts, "SYS"), "true");
    EXPECT_EQ(CheckClean(dir, images), "");
  }
}

// Blocks the redirection area stands in for are read from their spares on the
// source and written to the spares on the target.
TEST(NwSegMove, RedirectedBlocksAreReadAndWrittenAtTheirSpares) {
  const std::string vols = "[{\"name\":\"V5\",\"shift\":5,\"segs\":[[0,160,3200]]," + kFiles + "}]";
  {
    SCOPED_TRACE("source");
    TempDir dir;
    NwVolumes images(dir, vols, ",\"hotfixed\":[[23,\"V5\",\"X\",1]]");
    ASSERT_TRUE(images.ok());
    // Read in place, the hot-fixed block is not the file's.
    EXPECT_EQ(NwVolumeQuery(OnePart(images.a, 0x1111), "[f[\"ok\"] for f in r[\"V5\"][\"files\"]]"),
              "[false, true, true]");
    {
      NwEngine engine(dir, images.disks());
      MoveFromA m;
      ASSERT_NO_FATAL_FAILURE(m.Open(engine));
      EXPECT_EQ(m.fs->MoveSegmentToRegion(0, &m.region, 0), ZK_OK);
    }
    EXPECT_EQ(Table(images.b), "[[\"V5\", 0, 160, 3200]]");
    EXPECT_EQ(Whole(OnePart(images.b, 0x2222), "V5"), "true");
  }
  {
    SCOPED_TRACE("target");
    TempDir dir;
    // The target's spare 23 stands in for the first 8 sectors the segment's first
    // block (a FAT block) will take.
    NwVolumes images(dir, vols, "", ",\"redirect\":{\"23\":160}");
    ASSERT_TRUE(images.ok());
    const std::string fat = Bytes(images.a, kNwStart + kDs + 160, 8);
    {
      NwEngine engine(dir, images.disks());
      ASSERT_EQ(engine.started(), ZK_OK);
      PART_INFO* a = engine.At(kNwStart, 0);
      NETWARE_FILESYSTEM* fs = nullptr;
      ASSERT_EQ(OpenNetWareFs(a, &fs), ZK_OK);
      FREE_REGION region = Region(engine.At(kNwStart, 1), kDs + 160, 3200);
      EXPECT_EQ(fs->MoveSegmentToRegion(0, &region, 0), ZK_OK);
      CloseNetWareFs(&fs);
    }
    EXPECT_EQ(Bytes(images.b, kNwStart + 23 * 8, 8), fat);
    EXPECT_EQ(NwBlock(images.b, kNwStart, kDs + 160, 0x2222, 160, 8), "home");
    EXPECT_EQ(Bytes(images.b, kNwStart + kDs + 168, 24), Bytes(images.a, kNwStart + kDs + 168, 24));
  }
}

// A move on the primary of a mirror pair is repeated on the member: its old
// segment goes, the new one comes with the same data.
TEST(NwSegMove, AMirrorMemberFollows) {
  TempDir dir;
  const std::string mirror = ",\"mirror\":[4369,8738]";
  NwVolumes images(dir, Vols(160, 2400, 2560, 3200), mirror, mirror + ",\"copy_of\":0");
  ASSERT_TRUE(images.ok());
  const std::string chains = Chains(OnePart(images.a, 0x1111), "V5");
  {
    NwEngine engine(dir, images.disks());
    ASSERT_EQ(engine.started(), ZK_OK);
    PART_INFO* a = engine.At(kNwStart, 0);
    ASSERT_EQ(a->MemberFlags & 3, PIM_NW_MIRROR_2);
    ASSERT_EQ(engine.At(kNwStart, 1)->MemberFlags & 3, PIM_NW_MIRROR_1);
    NETWARE_FILESYSTEM* fs = nullptr;
    ASSERT_EQ(OpenNetWareFs(a, &fs), ZK_OK);
    FREE_REGION region;
    ASSERT_EQ(fs->NextFreeRegion(&region), ZK_OK);
    EXPECT_EQ(fs->MoveSegmentToRegion(Named(a, "V5")->slot, &region, 0), ZK_OK);
    CloseNetWareFs(&fs);
  }
  const std::string table = "[[\"SYS\", 0, 160, 2400], [\"V5\", 0, 5760, 3200]]";
  EXPECT_EQ(Table(images.a), table);
  EXPECT_EQ(Table(images.b), table);
  EXPECT_EQ(Shared(images.a), Shared(images.b));
  for (const auto& [image, id] : {std::pair{images.a, 0x1111}, std::pair{images.b, 0x2222}}) {
    SCOPED_TRACE(image);
    EXPECT_EQ(Chains(OnePart(image, id), "V5"), chains);
    EXPECT_EQ(Whole(OnePart(image, id), "V5"), "true");
    EXPECT_EQ(Whole(OnePart(image, id), "SYS"), "true");
  }
  EXPECT_EQ(Bytes(images.a, kNwStart + kDs + 5760, 3200), Bytes(images.b, kNwStart + kDs + 5760, 3200));
}

// Refusals come before anything is written.
TEST(NwSegMove, RefusalsComeBeforeAnyWrite) {
  struct Case {
    const char* name;
    ZKSTATUS code;
  } cases[] = {{"empty slot", ZK_SEGMENT_NOT_FOUND},
               {"region overlapping the next segment", ZK_NO_SUCH_REGION},
               {"no further region", ZK_NO_SUCH_REGION},
               {"eight segments on the target", ZK_TOO_MANY_SEGMENTS},
               {"next segment of another volume", ZK_NOT_ADJACENT},
               {"region smaller than the segment", ZK_BAD_REGION},
               {"region inside the table sectors", ZK_BAD_REGION}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    std::string bKeys;
    const std::string name = c.name;
    if (name == "eight segments on the target") {
      bKeys = ",\"volumes\":[";
      for (int k = 0; k < 8; ++k)
        bKeys += std::string(k ? "," : "") + "{\"name\":\"T" + std::to_string(k) + "\",\"vstart\":" +
                 std::to_string(160 + 64 * k) + ",\"len\":64,\"blocks\":8}";
      bKeys += "]";
    }
    NwVolumes images(dir, NwStandardVolumes(), "", bKeys);
    ASSERT_TRUE(images.ok());
    const std::string before = Sha256(images.a) + Sha256(images.b);
    {
      NwEngine engine(dir, images.disks());
      ASSERT_EQ(engine.started(), ZK_OK);
      PART_INFO* a = engine.At(kNwStart, 0);
      PART_INFO* b = engine.At(kNwStart, 1);
      NETWARE_FILESYSTEM* fs = nullptr;
      ASSERT_EQ(OpenNetWareFs(a, &fs), ZK_OK);
      const u32 v5 = Named(a, "V5")->slot;
      ZKSTATUS rc = ZK_OK;
      if (name == "empty slot") {
        FREE_REGION r = Region(b, kDs + 4160, 6400);
        rc = fs->MoveSegmentToRegion(5, &r, 0);
      } else if (name == "region overlapping the next segment") {
        FREE_REGION r = Region(a, kDs + 4800, 6400);
        r.after = Named(a, "V5");
        r.before = Named(a, "SYS");
        rc = fs->MoveSegmentToRegion(0, &r, 0);
      } else if (name == "no further region") {
        FREE_REGION r;
        ASSERT_EQ(fs->NextFreeRegion(&r), ZK_OK);
        rc = fs->NextFreeRegion(&r);
      } else if (name == "eight segments on the target") {
        FREE_REGION r = Region(b, kDs + 4160, 6400);
        rc = fs->MoveSegmentToRegion(v5, &r, 0);
      } else if (name == "next segment of another volume") {
        rc = fs->MergeWithNext(Named(a, "SYS")->slot, 0);
        if (rc == ZK_NOT_ADJACENT) rc = fs->MergeSegments(Named(a, "SYS")->slot, 0);
      } else if (name == "region smaller than the segment") {
        FREE_REGION r;
        ASSERT_EQ(fs->NextFreeRegion(&r), ZK_OK);
        rc = fs->MoveSegmentToRegion(v5, &r, 0);
      } else {
        NETWARE_FILESYSTEM* target = nullptr;
        ASSERT_EQ(OpenNetWareFs(b, &target), ZK_OK);
        FREE_REGION r;
        ASSERT_EQ(target->NextFreeRegion(&r), ZK_OK);
        r.SetStart(kDs + 100);
        r.before = nullptr;
        r.after = nullptr;
        CloseNetWareFs(&target);
        // SYS's second segment stands at the front of b: a region before it.
        FREE_REGION e = Region(b, kDs + 60, 90);
        e.after = nullptr;
        rc = fs->MoveSegmentToRegion(v5, &e, 0);
        EXPECT_EQ(rc, ZK_BAD_REGION);
        rc = fs->MoveSegmentToRegion(v5, &r, 0);
      }
      EXPECT_EQ(rc, c.code);
      CloseNetWareFs(&fs);
    }
    EXPECT_EQ(Sha256(images.a) + Sha256(images.b), before);
  }
}

// A failed write of the target's table during a move into another partition: the
// failure is returned, the segment stays where it was, on disk and in memory.
TEST(NwSegMove, AFailedTargetTableLeavesTheVolumeWhereItWas) {
  for (u32 copy : {1u, 3u}) {
    SCOPED_TRACE(copy);
    TempDir dir;
    NwVolumes images(dir, NwStandardVolumes());
    ASSERT_TRUE(images.ok());
    const std::string tableA = Table(images.a), tableB = Table(images.b);
    const std::string chains = Chains(images.parts, "V5");
    {
      const u32 sector = kNwStart + kDs + 32 * copy;
      NwEngine engine(dir, images.disks(), "write@1:" + std::to_string(sector));
      MoveFromA m;
      ASSERT_NO_FATAL_FAILURE(m.Open(engine));
      VOLUME_SEGMENT* v5 = Named(m.a, "V5");
      EXPECT_NE(m.fs->MoveSegmentToRegion(v5->slot, &m.region, 0), ZK_OK);
      EXPECT_EQ(v5->GetOwner(), m.a);
      EXPECT_EQ(Named(m.a, "V5"), v5);
      EXPECT_EQ(Named(m.b, "V5"), nullptr);
      EXPECT_EQ(v5->StartSector(), 4960u);
    }
    EXPECT_EQ(Table(images.a), tableA);
    EXPECT_EQ(Table(images.b), tableB);
    EXPECT_EQ(Chains(images.parts, "V5"), chains);
    EXPECT_EQ(Whole(images.parts, "V5"), "true");
    EXPECT_EQ(Whole(images.parts, "SYS"), "true");
    EXPECT_EQ(CheckClean(dir, images), "");
  }
}

// Every cut of a move into another partition's writes, on either disk: the
// volume reads whole with every pattern afterwards.
TEST(NwSegMove, CutMovesNeverLoseTheVolume) {
  for (u32 disk : {1u, 0u}) {
    SCOPED_TRACE(disk);
    bool done = false;
    for (u32 n = 0; !done; ++n) {
      SCOPED_TRACE(n);
      ASSERT_LT(n, 400u);
      TempDir dir;
      NwVolumes images(dir, NwStandardVolumes());
      ASSERT_TRUE(images.ok());
      const std::string chains = Chains(images.parts, "V5");
      ZKSTATUS rc;
      {
        NwEngine engine(dir, images.disks(), "writes@" + std::to_string(disk) + ":" + std::to_string(n));
        MoveFromA m;
        ASSERT_NO_FATAL_FAILURE(m.Open(engine));
        rc = m.fs->MoveSegmentToRegion(Named(m.a, "V5")->slot, &m.region, 0);
      }
      done = rc == ZK_OK;
      EXPECT_EQ(Chains(images.parts, "V5"), chains);
      EXPECT_EQ(Whole(images.parts, "V5"), "true");
      EXPECT_EQ(Whole(images.parts, "SYS"), "true");
      if (done) {
        EXPECT_EQ(Table(images.a), "[[\"SYS\", 0, 160, 4800]]");
        EXPECT_EQ(CheckClean(dir, images), "");
      }
    }
  }
}

// A record whose new place does not overlap the old one moves the segment whole;
// one that overlaps it goes through the segment's own resize.
TEST(NwSegMove, RecordsMoveTheSegment) {
  for (u32 to : {6400u, 2592u}) {
    SCOPED_TRACE(to);
    TempDir dir;
    NwVolumes images(dir, Vols(160, 2400, 2560, 3200));
    ASSERT_TRUE(images.ok());
    const std::string chains = Chains(images.parts, "V5");
    {
      NwEngine engine(dir, images.disks());
      ASSERT_EQ(engine.started(), ZK_OK);
      PART_INFO* a = engine.At(kNwStart, 0);
      NETWARE_FILESYSTEM* fs = nullptr;
      ASSERT_EQ(OpenNetWareFs(a, &fs), ZK_OK);
      VOLUME_SEGMENT* v5 = Named(a, "V5");
      SEGMENT_RESIZE_RECORD record(v5, NW_RESIZE_BOTH);
      ASSERT_EQ(v5->GetLimits(&record, fs), ZK_OK);
      record.SetNewStart(to, 0);
      record.newStart = to;
      EXPECT_EQ(fs->ResizeOrMoveSegment(v5->slot, &record, 0), ZK_OK);
      EXPECT_EQ(record.mode, NW_RESIZE_RELOCATE);
      EXPECT_EQ(fs->ResizeOrMoveSegment(7, &record, 0), ZK_SEGMENT_NOT_FOUND);
      CloseNetWareFs(&fs);
    }
    EXPECT_EQ(Table(images.a), "[[\"SYS\", 0, 160, 2400], [\"V5\", 0, " + std::to_string(to) + ", 3200]]");
    EXPECT_EQ(Pats(images.parts, "V5"), chains);
    EXPECT_EQ(Sound(images.parts, "V5"), "true");
    EXPECT_EQ(CheckClean(dir, images), "");
  }
}

// A cancel while the new place is read-tested ends the move with nothing written;
// once the copy has written, cancels are no longer taken and the move completes.
TEST(NwSegMove, CancelOnlyBeforeTheFirstWrite) {
  SmallBatches small;
  for (u32 test : {1u, 0u}) {
    SCOPED_TRACE(test);
    TempDir dir;
    NwVolumes images(dir, NwStandardVolumes());
    ASSERT_TRUE(images.ok());
    const std::string before = Sha256(images.a) + Sha256(images.b);
    ZKSTATUS rc;
    {
      NwEngine engine(dir, images.disks());
      MoveFromA m;
      ASSERT_NO_FATAL_FAILURE(m.Open(engine));
      ASSERT_NE(g_EnginePreferences, nullptr);
      NwAlwaysCancel cancel;
      Progress outer;
      rc = m.fs->MoveSegmentToRegion(Named(m.a, "V5")->slot, &m.region, test);
    }
    if (test) {
      EXPECT_EQ(rc, ZK_CANCELED);
      EXPECT_EQ(Sha256(images.a) + Sha256(images.b), before);
    } else {
      EXPECT_EQ(rc, ZK_OK);
      EXPECT_EQ(Table(images.b), "[[\"SYS\", 1, 160, 4000], [\"V5\", 0, 4160, 6400]]");
      EXPECT_EQ(Whole(images.parts, "V5"), "true");
    }
  }
}

// A merge on the primary of a mirror pair is repeated on the member.
TEST(NwSegMove, AMirrorMemberMergesToo) {
  TempDir dir;
  const std::string mirror = ",\"mirror\":[4369,8738]";
  const std::string vols = "[{\"name\":\"SYS\",\"shift\":3,\"segs\":[[0,160,4160],[0,4332,800]],"
                           "\"files\":[{\"name\":\"X\",\"blocks\":4},{\"name\":\"BIG\",\"blocks\":540}]}]";
  NwVolumes images(dir, vols, mirror, mirror + ",\"copy_of\":0");
  ASSERT_TRUE(images.ok());
  const std::string chains = Chains(OnePart(images.a, 0x1111), "SYS");
  {
    NwEngine engine(dir, images.disks());
    ASSERT_EQ(engine.started(), ZK_OK);
    PART_INFO* a = engine.At(kNwStart, 0);
    ASSERT_EQ(a->MemberFlags & 3, PIM_NW_MIRROR_2);
    NETWARE_FILESYSTEM* fs = nullptr;
    ASSERT_EQ(OpenNetWareFs(a, &fs), ZK_OK);
    EXPECT_EQ(fs->MergeSegments(0, 0), ZK_OK);
    CloseNetWareFs(&fs);
  }
  EXPECT_EQ(Table(images.a), "[[\"SYS\", 0, 160, 4960]]");
  EXPECT_EQ(Table(images.b), "[[\"SYS\", 0, 160, 4960]]");
  EXPECT_EQ(Shared(images.a), Shared(images.b));
  for (const auto& [image, id] : {std::pair{images.a, 0x1111}, std::pair{images.b, 0x2222}}) {
    SCOPED_TRACE(image);
    EXPECT_EQ(Pats(OnePart(image, id), "SYS"), chains);
    EXPECT_EQ(Sound(OnePart(image, id), "SYS"), "true");
  }
}

// A record on the primary of a mirror pair: the member's segment in the same slot
// follows with a copy of the record.
TEST(NwSegMove, AMirrorMemberFollowsARecord) {
  TempDir dir;
  const std::string mirror = ",\"mirror\":[4369,8738]";
  NwVolumes images(dir, Vols(160, 2400, 2560, 3200), mirror, mirror + ",\"copy_of\":0");
  ASSERT_TRUE(images.ok());
  const std::string chains = Chains(OnePart(images.a, 0x1111), "V5");
  {
    NwEngine engine(dir, images.disks());
    ASSERT_EQ(engine.started(), ZK_OK);
    PART_INFO* a = engine.At(kNwStart, 0);
    NETWARE_FILESYSTEM* fs = nullptr;
    ASSERT_EQ(OpenNetWareFs(a, &fs), ZK_OK);
    VOLUME_SEGMENT* v5 = Named(a, "V5");
    SEGMENT_RESIZE_RECORD record(v5, NW_RESIZE_BOTH);
    ASSERT_EQ(v5->GetLimits(&record, fs), ZK_OK);
    record.SetNewStart(2592, 0);
    EXPECT_EQ(fs->ResizeOrMoveSegment(v5->slot, &record, 0), ZK_OK);
    CloseNetWareFs(&fs);
  }
  const std::string table = "[[\"SYS\", 0, 160, 2400], [\"V5\", 0, 2592, 3200]]";
  EXPECT_EQ(Table(images.a), table);
  EXPECT_EQ(Table(images.b), table);
  for (const auto& [image, id] : {std::pair{images.a, 0x1111}, std::pair{images.b, 0x2222}}) {
    SCOPED_TRACE(image);
    EXPECT_EQ(Pats(OnePart(image, id), "V5"), chains);
    EXPECT_EQ(Sound(OnePart(image, id), "V5"), "true");
  }
}
