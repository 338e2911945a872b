// Segments of NetWare volumes grown, shrunk and moved in place over volumes that
// nwgen.py wrote: afterwards the reader follows every chain to the same patterns
// in the same order, both table and directory copies agree, every segment entry
// tells the same of its volume and the volume check is clean.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <string>

#include "engine/core/ErrorList.h"
#include "engine/disk/Disk.h"
#include "engine/disk/PI.h"
#include "fs/netware/NetWareFs.h"
#include "fs/netware/NetWareRegistry.h"
#include "fs/netware/NetWareVolume.h"
#include "fs/netware/NetWareVolumeFat.h"
#include "fs/netware/RedirectionArea.h"
#include "fs/netware/SegmentResizeRecord.h"
#include "fs/netware/VolumeSegment.h"
#include "nw_Volumes.h"
#include "platform/Faults.h"
#include "sweep_Points.h"

using namespace zktest;

namespace {

// SYS (4 KiB blocks) over both disks with used blocks at the ends of both
// segments; V5 (16 KiB blocks) on the first disk with room on either side.
std::string Volumes() {
  return "[{\"name\":\"SYS\",\"shift\":3,\"segs\":[[0,800,3200],[1,800,3200]],\"dirblocks\":2,"
         "\"files\":[{\"name\":\"A.TXT\",\"blocks\":3},{\"name\":\"D\",\"dir\":1},"
         "{\"name\":\"B\",\"kind\":1,\"blocks\":2,\"parent\":3},"
         "{\"name\":\"OLD\",\"blocks\":2,\"deleted\":1},{\"name\":\"BIG\",\"blocks\":120},"
         "{\"name\":\"TAIL\",\"at\":[395,396,397,398,399]},{\"name\":\"T2\",\"at\":[420,798,799]},"
         "{\"name\":\"E\",\"blocks\":0}]},"
         "{\"name\":\"V5\",\"shift\":5,\"segs\":[[0,6400,3200]],"
         "\"files\":[{\"name\":\"X\",\"blocks\":4},{\"name\":\"Y\",\"blocks\":1,\"deleted\":32},"
         "{\"name\":\"VT\",\"at\":[97,98,99]}]}]";
}

// Every chain's patterns in order, per volume.
const char* kPatterns =
    "{n: [[f[\"name\"], f[\"pats\"]] for f in v[\"files\"]] + [v[\"chain_pats\"]] for n, v in r.items()}";
// Chains whole, copies equal, entries agreeing.
const char* kHealthy =
    "all(\"error\" not in v and v[\"mirror_agrees\"] and v[\"mdir_same\"] and "
    "all(e == v[\"seg_entries\"][0] for e in v[\"seg_entries\"]) and "
    "all(-1 not in f[\"pats\"] for f in v[\"files\"]) and "
    "all(-1 not in c for c in v[\"chain_pats\"]) for v in r.values())";

VOLUME_SEGMENT* Segment(PART_INFO* pi, const char* name) {
  for (VOLUME_SEGMENT* s = pi ? pi->NetWareVolumes : nullptr; s; s = s->nextInPartition) {
    char n[16];
    s->GetName(n);
    if (std::strcmp(n, name) == 0) return s;
  }
  return nullptr;
}

// A fresh engine over the images: every partition's volumes check clean.
std::string CheckAfresh(const TempDir& dir, const NwVolumes& images) {
  NwEngine engine(dir, images.disks());
  if (engine.started() != ZK_OK) return "engine " + std::to_string(engine.started());
  std::string out;
  for (u32 disk = 0; disk < 2; ++disk) {
    NETWARE_FILESYSTEM* fs = nullptr;
    ZKSTATUS rc = OpenNetWareFs(engine.At(kNwStart, disk), &fs);
    if (rc != ZK_OK) return "open " + std::to_string(rc);
    ERROR_LIST list;
    rc = fs->CheckVolumes(&list, 0);
    out += std::to_string(rc) + ":" + NwCodes(list);
    CloseNetWareFs(&fs);
  }
  return out;
}

struct Step {
  const char* name;
  u32 disk;
  const char* volume;
  s32 startBy;   // sectors the start moves
  s32 lengthBy;  // sectors the length changes by
  u32 mode;
  u32 expectLength;  // 0: the requested one
};

ZKSTATUS RunStep(const TempDir& dir, const NwVolumes& images, const Step& c, u32* lengthOut,
                 const std::string& faults = "", u32* checkedOut = nullptr, u64* writesOut = nullptr) {
  NwEngine engine(dir, images.disks(), faults);
  if (engine.started() != ZK_OK) return 9999;
  PART_INFO* pi = engine.At(kNwStart, c.disk);
  VOLUME_SEGMENT* s = Segment(pi, c.volume);
  if (!s) return 9998;
  pi->Flags |= PI_CHECKED;
  SEGMENT_RESIZE_RECORD r(s, c.mode);
  r.newStart = static_cast<u32>(static_cast<s64>(s->StartSector()) + c.startBy);
  r.newLength = static_cast<u32>(static_cast<s64>(s->GetLength()) + c.lengthBy);
  const ZKSTATUS rc = s->ResizeMove(&r, 0, 0);
  if (lengthOut) *lengthOut = s->GetLength();
  if (checkedOut) *checkedOut = pi->Flags & PI_CHECKED;
  if (writesOut) *writesOut = platform::WritesDone(c.disk);
  return rc;
}

}  // namespace

TEST(NwSegResize, GrowShrinkAndMoveKeepEveryChain) {
  const Step steps[] = {
      {"SYS second segment grows at its end", 1, "SYS", 0, 800, NW_RESIZE_KEEP_START, 0},
      {"V5 grows at its end", 0, "V5", 0, 1600, NW_RESIZE_KEEP_START, 0},
      {"V5 grows at its start", 0, "V5", -1600, 1600, NW_RESIZE_KEEP_END, 0},
      {"SYS first segment grows at its start", 0, "SYS", -640, 640, NW_RESIZE_KEEP_END, 0},
      {"SYS second segment grows at its start", 1, "SYS", -320, 320, NW_RESIZE_KEEP_END, 0},
      {"SYS first segment shrinks at its end", 0, "SYS", 0, -400, NW_RESIZE_KEEP_START, 0},
      {"SYS second segment shrinks at its start", 1, "SYS", 400, -400, NW_RESIZE_KEEP_END, 0},
      {"V5 shrinks at its start", 0, "V5", 640, -640, NW_RESIZE_KEEP_END, 0},
      {"V5 shrinks at its end", 0, "V5", 0, -640, NW_RESIZE_KEEP_START, 0},
      {"SYS first segment shrinks at its start (the tables and directory move)", 0, "SYS", 80, -80,
       NW_RESIZE_KEEP_END, 0},
      {"V5 moves up by less than its length", 0, "V5", 1600, 0, NW_RESIZE_BOTH, 0},
      {"SYS first segment moves up by less than its length", 0, "SYS", 800, 0, NW_RESIZE_BOTH, 0},
      {"V5 moves down by less than its length", 0, "V5", -1600, 0, NW_RESIZE_BOTH, 0},
      {"SYS second segment moves down, whole", 1, "SYS", -320, 0, NW_RESIZE_RELOCATE, 0},
  };
  for (const Step& c : steps) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    NwVolumes images(dir, Volumes());
    ASSERT_TRUE(images.ok());
    ASSERT_EQ(images.Query(kHealthy), "true");
    const std::string before = images.Query(kPatterns);
    const u32 seg = c.disk == 1 ? 1 : 0;
    const std::string v = std::string("r[\"") + c.volume + "\"]";
    const std::string vs = v + "[\"seg_vstart\"][" + std::to_string(seg) + "]";
    const long startBefore = std::stol(images.Query(vs));
    u32 length = 0;
    ASSERT_EQ(RunStep(dir, images, c, &length), ZK_OK);
    EXPECT_EQ(images.Query(kHealthy), "true");
    EXPECT_EQ(images.Query(kPatterns), before);
    EXPECT_EQ(images.Query(v + "[\"seg_len\"][" + std::to_string(seg) + "]"), std::to_string(length));
    EXPECT_EQ(std::stol(images.Query(vs)), startBefore + c.startBy);
    EXPECT_EQ(CheckAfresh(dir, images), "0:0:");
  }
}

TEST(NwSegResize, ShrinkStopsAtTheKeptSize) {
  const Step steps[] = {
      {"SYS first segment at its end", 0, "SYS", 0, -3192, NW_RESIZE_KEEP_START, 0},
      {"V5 at its end", 0, "V5", 0, -3168, NW_RESIZE_KEEP_START, 0},
      {"V5 at its start, the end kept", 0, "V5", 3168, -3168, NW_RESIZE_KEEP_END, 0},
      {"SYS second segment at its start, the end kept", 1, "SYS", 3192, -3192, NW_RESIZE_KEEP_END, 0},
  };
  for (const Step& c : steps) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    NwVolumes images(dir, Volumes());
    ASSERT_TRUE(images.ok());
    const std::string before = images.Query(kPatterns);
    const u32 seg = c.disk == 1 ? 1 : 0;
    const std::string v = std::string("r[\"") + c.volume + "\"]";
    const u32 spb = std::string(c.volume) == "V5" ? 32 : 8;
    const u32 oldLength = std::stoul(images.Query(v + "[\"seg_len\"][" + std::to_string(seg) + "]"));
    const u32 oldStart = std::stoul(images.Query(v + "[\"seg_vstart\"][" + std::to_string(seg) + "]"));
    const u32 freeBlocks = std::stoul(images.Query(v + "[\"seg_free\"][" + std::to_string(seg) + "]"));
    u32 length = 0;
    ASSERT_EQ(RunStep(dir, images, c, &length), ZK_OK);
    // The kept size: the used blocks, and one more in a volume's first segment;
    // a segment that needs a table block less keeps that too.
    EXPECT_LT(length, oldLength);
    EXPECT_LE(length, oldLength - freeBlocks * spb + (seg == 0 ? spb : 0));
    EXPECT_EQ(length % spb, 0u);
    EXPECT_EQ(images.Query(v + "[\"seg_free\"][" + std::to_string(seg) + "]"), seg == 0 ? "1" : "0");
    EXPECT_EQ(images.Query(kHealthy), "true");
    EXPECT_EQ(images.Query(kPatterns), before);
    const u32 newStart = std::stoul(images.Query(v + "[\"seg_vstart\"][" + std::to_string(seg) + "]"));
    if (c.mode == NW_RESIZE_KEEP_END) {
      EXPECT_EQ(newStart + length, oldStart + oldLength);
    } else {
      EXPECT_EQ(newStart, oldStart);
    }
    EXPECT_EQ(CheckAfresh(dir, images), "0:0:");
  }
}

TEST(NwSegResize, ACutDirectoryHeadMovesTheFirstDirectoryBlock) {
  TempDir dir;
  NwVolumes images(dir, Volumes());
  ASSERT_TRUE(images.ok());
  const std::string before = images.Query(kPatterns);
  // The first segment's first ten blocks hold both tables' and both
  // directories' first blocks.
  const std::string heads = "r[\"SYS\"][\"seg_entries\"][0][3:7]";
  ASSERT_EQ(images.Query(heads), "[0, 64, 1, 3]");
  u32 length = 0;
  ASSERT_EQ(RunStep(dir, images, {"", 0, "SYS", 80, -80, NW_RESIZE_KEEP_END, 0}, &length), ZK_OK);
  EXPECT_EQ(length, 3120u);
  EXPECT_EQ(images.Query(kHealthy), "true");
  EXPECT_EQ(images.Query(kPatterns), before);
  // The tables are back on their places; the directory starts elsewhere.
  EXPECT_EQ(images.Query("r[\"SYS\"][\"seg_entries\"][0][3:5]"), "[0, 64]");
  EXPECT_EQ(images.Query("r[\"SYS\"][\"seg_entries\"][0][5] not in (0, 1)"), "true");
  EXPECT_EQ(images.Query("r[\"SYS\"][\"dir_chain\"][0] == r[\"SYS\"][\"seg_entries\"][0][5]"), "true");
  EXPECT_EQ(CheckAfresh(dir, images), "0:0:");
}

TEST(NwSegResize, RefusalsComeBeforeAnyWrite) {
  TempDir dir;
  NwVolumes images(dir, Volumes());
  ASSERT_TRUE(images.ok());
  const std::string before = Sha256(images.a) + Sha256(images.b);
  {
    NwEngine engine(dir, images.disks());
    ASSERT_EQ(engine.started(), ZK_OK);
    VOLUME_SEGMENT* v5 = Segment(engine.At(kNwStart, 0), "V5");
    ASSERT_TRUE(v5);
    // A move by half a block.
    SEGMENT_RESIZE_RECORD r(v5, NW_RESIZE_BOTH);
    r.newStart = v5->StartSector() + 16;
    EXPECT_EQ(v5->ResizeMove(&r, 0, 0), 1481);
    // A grow at the start by a distance that is not whole blocks.
    SEGMENT_RESIZE_RECORD g(v5, NW_RESIZE_KEEP_END);
    g.newStart = v5->StartSector() - 48;
    g.newLength = v5->GetLength() + 48;
    EXPECT_EQ(v5->ResizeMove(&g, 0, 0), 1481);
    EXPECT_EQ(Sha256(images.a) + Sha256(images.b), before);
    // The FAT in use elsewhere.
    NETWARE_VOLUME* v = nullptr;
    ASSERT_EQ(NetWareOpenVolume(&v, v5, engine.At(kNwStart, 0)->Serial, 0), ZK_OK);
    NETWARE_VOLUME_FAT* fat = nullptr;
    ASSERT_EQ(v->GetFat(&fat), ZK_OK);
    SEGMENT_RESIZE_RECORD grow(v5, NW_RESIZE_KEEP_START);
    grow.newLength = v5->GetLength() + 320;
    EXPECT_EQ(v5->ResizeMove(&grow, 0, 0), ZK_FAT_IN_USE);
    NETWARE_VOLUME_FAT* second = nullptr;
    ASSERT_EQ(v->GetFat(&second), ZK_OK);
    // Passed in while another user holds it too.
    EXPECT_EQ(v5->Grow(v5->GetLength() + 320, v5->GetStart(), &fat), ZK_FAT_IN_USE);
    EXPECT_EQ(v5->Shrink(v5->GetLength() - 320, v5->GetStart(), &fat), ZK_FAT_IN_USE);
    v->ReleaseFat(&second);
    v->ReleaseFat(&fat);
    // Below the kept size.
    EXPECT_EQ(v5->Shrink(32, v5->GetStart(), nullptr), ZK_NO_ROOM);
    EXPECT_EQ(NetWareReleaseVolume(&v), ZK_OK);
  }
  EXPECT_EQ(Sha256(images.a) + Sha256(images.b), before);
}

// A failing write of a directory block: the step fails and the volume is as
// it was before it.
TEST(NwSegResize, AFailedDirectoryWriteLeavesTheVolumeAsBefore) {
  struct Case {
    const char* name;
    Step step;
    std::string fault;
  } cases[] = {
      {"V5 grows at its start",
       {"", 0, "V5", -1600, 1600, NW_RESIZE_KEEP_END, 0},
       "write@0:" + std::to_string(NwBlockSector(6400, 1, 32))},
      {"SYS second segment shrinks at its start",
       {"", 1, "SYS", 80, -80, NW_RESIZE_KEEP_END, 0},
       "write@0:" + std::to_string(NwBlockSector(800, 1, 8))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    NwVolumes images(dir, Volumes());
    ASSERT_TRUE(images.ok());
    const std::string before = images.Query(kPatterns);
    const std::string layout = images.Query(
        "{n: [v[\"seg_len\"], v[\"seg_vstart\"], v[\"fat_chain\"], "
        "v[\"dir_chain\"]] for n, v in r.items()}");
    u32 length = 0, checked = 0;
    EXPECT_NE(RunStep(dir, images, c.step, &length, c.fault, &checked), ZK_OK);
    EXPECT_NE(checked, 0u);
    EXPECT_EQ(images.Query(kHealthy), "true");
    EXPECT_EQ(images.Query(kPatterns), before);
    EXPECT_EQ(images.Query("{n: [v[\"seg_len\"], v[\"seg_vstart\"], v[\"fat_chain\"], "
                           "v[\"dir_chain\"]] for n, v in r.items()}"),
              layout);
    EXPECT_EQ(CheckAfresh(dir, images), "0:0:");
  }
}

namespace {

// The image's bytes outside the NetWare partition.
std::string Outside(const std::string& image) {
  std::FILE* f = std::fopen(image.c_str(), "rb");
  if (!f) return "";
  std::string all;
  char buf[65536];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) all.append(buf, n);
  std::fclose(f);
  const size_t from = static_cast<size_t>(kNwStart) * 512, to = from + static_cast<size_t>(kNwSects) * 512;
  if (all.size() < to) return "short";
  all.replace(from, to - from, to - from, '\0');
  return std::to_string(std::hash<std::string>{}(all));
}

}  // namespace

// Every cut of an in-place shrink that relocates blocks: never a success before
// the clean run's count, nothing written outside the partitions, and a volume
// that is not whole again has its partition's checked-clean mark cleared.
TEST(NwSegResize, CutShrinksNeverClaimSuccess) {
  const Step steps[] = {
      {"SYS second segment at its start", 1, "SYS", 400, -400, NW_RESIZE_KEEP_END, 0},
      {"SYS first segment at its start, the first table and directory blocks moving", 0, "SYS", 80, -80,
       NW_RESIZE_KEEP_END, 0},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    // The volumes are made once; every run starts from a copy of them.
    TempDir made;
    NwVolumes images(made, Volumes());
    ASSERT_TRUE(images.ok());
    ASSERT_TRUE(images.Save());
    const std::string before = images.Query(kPatterns);
    const std::string outA = Outside(images.a), outB = Outside(images.b);
    const std::string at = "writes@" + std::to_string(step.disk) + ":";
    // The writes of an uncut run (a budget no run reaches) give the cuts to try.
    u64 total = 0;
    {
      TempDir dir;
      u32 length = 0;
      ASSERT_EQ(RunStep(dir, images, step, &length, at + "1000000000", nullptr, &total), ZK_OK);
    }
    ASSERT_LT(total, 3000u);
    bool done = false;
    u32 intact = 0;
    for (const u64 n : SweepPoints(0, total, {}, 20)) {
      SCOPED_TRACE(n);
      ASSERT_TRUE(images.Restore());
      TempDir dir;
      u32 length = 0, checked = 0;
      u64 writes = 0;
      const ZKSTATUS rc = RunStep(dir, images, step, &length, at + std::to_string(n), &checked, &writes);
      done = rc == ZK_OK;
      // Success comes only with every write the uncut run made.
      EXPECT_EQ(done, n == total) << rc;
      EXPECT_LE(writes, n);
      EXPECT_EQ(Outside(images.a), outA);
      EXPECT_EQ(Outside(images.b), outB);
      const bool whole = images.Query(kHealthy) == "true" && images.Query(kPatterns) == before;
      if (done) {
        EXPECT_TRUE(whole);
        EXPECT_EQ(CheckAfresh(dir, images), "0:0:");
      } else {
        // Still marked checked only when the volume is whole.
        if (checked) {
          EXPECT_TRUE(whole);
        }
        intact += whole;
      }
      if (n == 0) {
        EXPECT_FALSE(done);
        EXPECT_TRUE(whole);
      }
    }
    EXPECT_GT(intact, 0u);
  }
}

// A volume over two disks copied into one segment: its tables are laid out
// afresh, the blocks in their way moved.
TEST(NwSegResize, ASpannedVolumeCopiedIntoOneSegment) {
  TempDir dir;
  NwVolumes images(dir, Volumes());
  ASSERT_TRUE(images.ok());
  const std::string shaA = Sha256(images.a);
  {
    NwEngine engine(dir, images.disks());
    ASSERT_EQ(engine.started(), ZK_OK);
    NETWARE_FILESYSTEM* fs = nullptr;
    ASSERT_EQ(OpenNetWareFs(engine.At(kNwStart, 1), &fs), ZK_OK);
    ASSERT_EQ(NetWareCopyVolume("SYS", kNwLocalKey, fs, nullptr, 0, 0, 0), ZK_OK);
    CloseNetWareFs(&fs);
  }
  EXPECT_EQ(Sha256(images.a), shaA);
  std::string parts = images.parts;
  parts.replace(parts.find('}'), 1, ",\"alias\":{\"SYS~1\":\"SYS\"}}");
  auto q = [&](const std::string& e) { return NwVolumeQuery(parts, e); };
  EXPECT_EQ(q("r[\"SYS~1\"][\"segs\"]"), "1");
  EXPECT_EQ(q("r[\"SYS~1\"][\"blocks\"] == r[\"SYS\"][\"blocks\"]"), "true");
  EXPECT_EQ(q(kHealthy), "true");
  // The same patterns in the same order in every chain.
  EXPECT_EQ(
      q("[[f[\"name\"], f[\"pats\"]] for f in r[\"SYS~1\"][\"files\"]] + [r[\"SYS~1\"][\"chain_pats\"]]"),
      q("[[f[\"name\"], f[\"pats\"]] for f in r[\"SYS\"][\"files\"]] + [r[\"SYS\"][\"chain_pats\"]]"));
  // One segment's layout: both table copies at the start.
  EXPECT_EQ(q("r[\"SYS~1\"][\"fat_chain\"]"), "[0, 1]");
  EXPECT_EQ(q("r[\"SYS~1\"][\"mfat_chain\"]"), "[64, 65]");
  EXPECT_EQ(CheckAfresh(dir, images), "0:0:");
}

TEST(NwSegResize, FreeEntriesNegativeLinksAndCutTableRanges) {
  TempDir dir;
  NwVolumes images(dir, Volumes());
  ASSERT_TRUE(images.ok());
  NwEngine engine(dir, images.disks());
  ASSERT_EQ(engine.started(), ZK_OK);
  auto v = NwOpenVolume("SYS");
  ASSERT_TRUE(v);
  NETWARE_VOLUME_FAT fat(v.get(), 0);
  ASSERT_EQ(fat.Allocate(), ZK_OK);
  ASSERT_EQ(fat.Load(), ZK_OK);
  // Free from the start on, else wrapping round from the range's first block.
  fat.rangeLow = 390;
  fat.rangeHigh = 402;
  EXPECT_EQ(fat.FindFreeEntry(395), 401u);
  fat.rangeHigh = 399;
  EXPECT_EQ(fat.FindFreeEntry(395), 390u);
  fat.rangeLow = 395;
  EXPECT_EQ(fat.FindFreeEntry(395), 0u);
  EXPECT_TRUE(fat.IsLinkNegative(399));   // TAIL's last block
  EXPECT_FALSE(fat.IsLinkNegative(398));
  EXPECT_FALSE(fat.IsLinkNegative(390));  // free
  fat.entries[390].Link = NW_FAT_RESERVED;
  EXPECT_TRUE(fat.IsLinkNegative(390));
  fat.entries[390].Link = 0;
  // Cutting the first table blocks out moves both first blocks on and
  // renumbers the rest of each chain.
  fat.rangeLow = 0;
  fat.rangeHigh = fat.entryCount - 1;
  ASSERT_EQ(images.Query("[r[\"SYS\"][\"fat_chain\"], r[\"SYS\"][\"mfat_chain\"]]"), "[[0, 400], [64, 464]]");
  const u32 sync = v->syncValue;
  ASSERT_EQ(fat.CutFatChainsRange(0, 100), ZK_OK);
  EXPECT_EQ(v->firstPrimaryFat, 400u);
  EXPECT_EQ(v->firstMirrorFat, 464u);
  EXPECT_EQ(fat.entries[400].Value, 0u);
  EXPECT_EQ(fat.entries[464].Value, 0u);
  EXPECT_EQ(fat.entries[0].Link, 0u);
  EXPECT_EQ(fat.entries[64].Link, 0u);
  // The entries were written with the new first blocks.
  EXPECT_GT(v->syncValue, sync);
  EXPECT_EQ(images.Query("r[\"SYS\"][\"seg_entries\"][1][3:5]"), "[400, 464]");
}

// A shrink that moves a block the redirection area stands in for copies it from
// its spare; when the area's table cannot be read for the copy, the shrink fails
// before anything is written rather than moving the stale home block.
TEST(NwSegResize, AShrinkOverARedirectedBlockNeedsTheAreaTable) {
  for (bool unreadable : {false, true}) {
    SCOPED_TRACE(unreadable ? "table unreadable" : "table readable");
    TempDir dir;
    // The second block of VT (volume block 98, in the cut range) is hot-fixed.
    NwVolumes images(dir, Volumes(), ",\"hotfixed\":[[23,\"V5\",\"VT\",1]]");
    ASSERT_TRUE(images.ok());
    const std::string before = Sha256(images.a) + Sha256(images.b);
    ZKSTATUS rc = ZK_OK;
    {
      NwEngine engine(dir, images.disks());
      ASSERT_EQ(engine.started(), ZK_OK);
      PART_INFO* a = engine.At(kNwStart, 0);
      VOLUME_SEGMENT* s = Segment(a, "V5");
      ASSERT_TRUE(s);
      // The partition's object keeps the table it has read; the copy list reads it
      // again for its own copies.
      NETWARE_FILESYSTEM* fs = nullptr;
      ASSERT_EQ(OpenNetWareFs(a, &fs), ZK_OK);
      ASSERT_TRUE(fs->area);
      u32 redirected = 0;
      ASSERT_EQ(fs->area->CountRedirectedInRange(&redirected, s->GetStart(), s->GetLength()), ZK_OK);
      ASSERT_EQ(redirected, 1u);
      if (unreadable) {
        // Both copies of every Redirection Table block.
        std::string faults;
        for (u32 k = 0; k < 30 && NwGet32(fs->area->header + 28 + 16 * k) != 0; ++k)
          for (u32 copy : {0u, 8u}) {
            const u32 at = kNwStart + NwGet32(fs->area->header + 28 + 16 * k + copy);
            faults += (faults.empty() ? "read@0:" : ",read@0:") + std::to_string(at) + "-" +
                      std::to_string(at + 7);
          }
        SetDiskEnvironment(dir, images.disks(), faults);
      }
      SEGMENT_RESIZE_RECORD r(s, NW_RESIZE_KEEP_START);
      r.newLength = s->GetLength() - 640;
      rc = s->ResizeMove(&r, 0, 0);
      CloseNetWareFs(&fs);
    }
    if (unreadable) {
      EXPECT_NE(rc, ZK_OK);
      EXPECT_EQ(Sha256(images.a) + Sha256(images.b), before);
    } else {
      EXPECT_EQ(rc, ZK_OK);
      EXPECT_EQ(images.Query("r[\"V5\"][\"seg_len\"]"), "[2560]");
      // Read in place, every chain holds its own data: the moved block came from
      // the spare.
      EXPECT_EQ(images.Query(kHealthy), "true");
    }
    EXPECT_EQ(CheckAfresh(dir, images), "0:0:");
  }
}

TEST(NwSegResize, MemoryNeededCountsTheTableAndTheDirectory) {
  TempDir dir;
  NwVolumes images(dir, Volumes());
  ASSERT_TRUE(images.ok());
  NwEngine engine(dir, images.disks());
  ASSERT_EQ(engine.started(), ZK_OK);
  VOLUME_SEGMENT* s = Segment(engine.At(kNwStart, 1), "SYS");
  ASSERT_TRUE(s);
  SEGMENT_RESIZE_RECORD r(s, NW_RESIZE_KEEP_START);
  r.newLength = s->GetLength() + 8 * 400;
  u64 bytes = 0;
  ASSERT_EQ(s->ResizeMemoryNeeded(&r, &bytes), ZK_OK);
  // 1200 blocks need 3 table blocks of 8 sectors; the directory has 2 blocks.
  EXPECT_EQ(bytes, 4u * (1200 + 3 * 8 * 128) + 2u * 8 * 512);
}

TEST(NwSegResize, TheNewSpaceIsReadTestedFirst) {
  TempDir dir;
  NwVolumes images(dir, Volumes());
  ASSERT_TRUE(images.ok());
  const std::string before = Sha256(images.a) + Sha256(images.b);
  // An unreadable sector where V5 would grow to.
  const std::string fault = "read@0:" + std::to_string(NwBlockSector(6400, 110, 32));
  {
    NwEngine engine(dir, images.disks(), fault);
    ASSERT_EQ(engine.started(), ZK_OK);
    VOLUME_SEGMENT* s = Segment(engine.At(kNwStart, 0), "V5");
    ASSERT_TRUE(s);
    SEGMENT_RESIZE_RECORD r(s, NW_RESIZE_KEEP_START);
    r.newLength = s->GetLength() + 32 * 20;
    EXPECT_NE(s->ResizeMove(&r, 0, 1), ZK_OK);
    EXPECT_EQ(s->GetLength(), 3200u);
  }
  EXPECT_EQ(Sha256(images.a) + Sha256(images.b), before);
  // Readable, the grow goes on.
  {
    NwEngine engine(dir, images.disks());
    ASSERT_EQ(engine.started(), ZK_OK);
    VOLUME_SEGMENT* s = Segment(engine.At(kNwStart, 0), "V5");
    ASSERT_TRUE(s);
    SEGMENT_RESIZE_RECORD r(s, NW_RESIZE_KEEP_START);
    r.newLength = s->GetLength() + 32 * 20;
    EXPECT_EQ(s->ResizeMove(&r, 0, 1), ZK_OK);
  }
  EXPECT_EQ(images.Query("r[\"V5\"][\"seg_len\"]"), "[3840]");
  EXPECT_EQ(images.Query(kHealthy), "true");
}

// Tables off their places in a segment with one free block: the mirror is given
// up, the primary laid out, then the mirror again; both copies stand at the end.
TEST(NwSegResize, AFitWithoutRoomForBothCopiesLaysThemOutInTurn) {
  TempDir dir;
  NwVolumes images(dir,
                   "[{\"name\":\"V5\",\"shift\":5,\"segs\":[[0,6400,3200]],\"pfat_at\":[5],\"mfat_at\":[6],"
                   "\"files\":[{\"name\":\"X\",\"blocks\":61}]}]");
  ASSERT_TRUE(images.ok());
  ASSERT_EQ(images.Query("[r[\"V5\"][\"free\"], r[\"V5\"][\"fat_chain\"], r[\"V5\"][\"dir_chain\"]]"),
            "[1, [5], [0]]");
  const std::string before = images.Query(kPatterns);
  {
    NwEngine engine(dir, images.disks());
    ASSERT_EQ(engine.started(), ZK_OK);
    auto v = NwOpenVolume("V5");
    ASSERT_TRUE(v);
    ASSERT_EQ(v->FitFatToSegments(0, nullptr, nullptr), ZK_OK);
    EXPECT_EQ(v->singleFatCopy, 0u);
  }
  EXPECT_EQ(images.Query("[r[\"V5\"][\"fat_chain\"], r[\"V5\"][\"mfat_chain\"]]"), "[[0], [16]]");
  EXPECT_EQ(images.Query("r[\"V5\"][\"dir_chain\"] != [0]"), "true");
  EXPECT_EQ(images.Query(kHealthy), "true");
  EXPECT_EQ(images.Query(kPatterns), before);
  EXPECT_EQ(CheckAfresh(dir, images), "0:0:");
}
