// The volume registry and the NetWare file-system object over volumes that
// nwgen.py wrote: names registered at start, volumes shared and rebuilt, unique
// names, the partition figures and label, and the volume check.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>

#include "engine/core/ErrorList.h"
#include "engine/disk/Disk.h"
#include "engine/disk/PI.h"
#include "engine/fsbase/UsageBitmap.h"
#include "fs/netware/NetWareFs.h"
#include "fs/netware/NetWareRegistry.h"
#include "fs/netware/NetWareVolume.h"
#include "fs/netware/VolumeSegment.h"
#include "nw_Volumes.h"
#include "platform/Faults.h"
#include "progress_Recorder.h"
#include "sweep_Points.h"

using namespace zktest;

namespace {

// Walks the registry from its head and joins the names in list order, with a space after each one,
// the last included. A comparison with "SYS V5 " therefore checks the order of the nodes as well
// as their number, and a second node for the same name would show up as a repeated word.
std::string Registered() {
  std::string s;
  for (NW_VOLUME_NODE* n = NetWareRegistryHead(); n; n = n->next) s += std::string(n->name) + " ";
  return s;
}

// The volumes on disk and an engine started over them. The constructor cannot fail by itself: if
// the images were not made, the engine is still constructed, so a test asserts images.ok() first
// and started() after it, before it touches any partition.
struct Opened {
  explicit Opened(const TempDir& dir, const std::string& vols, const std::string& faults = "")
      : images(dir, vols), engine(dir, images.ok() ? images.disks() : "", faults) {}
  // images must stay declared before engine. Members are initialised in declaration order, and the
  // engine's initialiser already calls images.ok() and images.disks(). Destruction runs the other
  // way round, so the engine is gone before the images are.
  NwVolumes images;
  NwEngine engine;
};

// Finds a segment by name through the partition's own list, so the answer depends on the disk:
// asked for "SYS", the first partition gives segment 0 and the second gives segment 1. The
// segments of one volume are linked separately, through nextInVolume. A null partition or an
// unknown name gives null.
VOLUME_SEGMENT* Segment(PART_INFO* pi, const char* name) {
  for (VOLUME_SEGMENT* s = pi ? pi->NetWareVolumes : nullptr; s; s = s->nextInPartition) {
    char n[16];
    s->GetName(n);
    if (std::strcmp(n, name) == 0) return s;
  }
  return nullptr;
}

// The reader over both disks, the copy's patterns read as the source's.
std::string CopyQuery(const NwVolumes& images, const std::string& copy, const std::string& source,
                      const std::string& expr) {
  // Works on a copy of parts, so the images keep their own description. The first closing brace is
  // replaced by the alias member plus a brace of its own: for V5~1 made from V5, "}" becomes
  // ,"alias":{"V5~1":"V5"}} and the object stays closed. This needs the first "}" in parts to be
  // the one that ends its first object; a nested object placed before it would receive the alias
  // instead.
  std::string parts = images.parts;
  const std::string alias = ",\"alias\":{\"" + copy + "\":\"" + source + "\"}}";
  parts.replace(parts.find('}'), 1, alias);
  return NwVolumeQuery(parts, expr);
}

}  // namespace

TEST(NwRegistry, StartRegistersEveryNameOnce) {
  TempDir dir;
  Opened o(dir, NwStandardVolumes());
  ASSERT_TRUE(o.images.ok());
  ASSERT_EQ(o.engine.started(), ZK_OK);
  // SYS has a segment on each disk: one node for both. The usage pass built
  // the volumes and let them go again.
  EXPECT_EQ(Registered(), "SYS V5 ");
  // A node keeps its volume object while nobody holds a reference, so a count of 0 with a non-null
  // volume is the normal resting state after the start, not a leftover.
  for (NW_VOLUME_NODE* n = NetWareRegistryHead(); n; n = n->next) {
    ASSERT_NE(n->volume, nullptr);
    EXPECT_STREQ(n->volume->name, n->name);
    EXPECT_EQ(n->references, 0);
  }
}

TEST(NwRegistry, OpenSharesTheVolumeAndCountsReferences) {
  TempDir dir;
  Opened o(dir, NwStandardVolumes());
  ASSERT_TRUE(o.images.ok());
  ASSERT_EQ(o.engine.started(), ZK_OK);
  PART_INFO* a = o.engine.At(kNwStart, 0);
  PART_INFO* b = o.engine.At(kNwStart, 1);
  ASSERT_TRUE(a && b);
  VOLUME_SEGMENT* s0 = Segment(a, "SYS");
  ASSERT_TRUE(s0);
  NETWARE_VOLUME* v1 = nullptr;
  NETWARE_VOLUME* v2 = nullptr;
  ASSERT_EQ(NetWareOpenVolume(&v1, s0, a->Serial, 0), ZK_OK);
  // The second open goes in through the other disk's segment but passes the same partition serial
  // as the first. With the name and the serial both equal, it must return the very same object and
  // count a second reference to it.
  ASSERT_EQ(NetWareOpenVolume(&v2, Segment(b, "SYS"), a->Serial, 0), ZK_OK);
  EXPECT_EQ(v1, v2);
  EXPECT_EQ(std::to_string(v1->segmentsAttached), o.images.Query("r[\"SYS\"][\"segs\"]"));
  EXPECT_EQ(v1->firstSegment, s0);
  EXPECT_TRUE(v1->IsSpanned());
  EXPECT_STREQ(v1->ownerKey, "000.000.000.000");
  EXPECT_EQ(Registered(), "SYS V5 ");
  // NetWareReleaseVolume sets the caller's pointer to null on success, so the address is saved
  // here first. The two opens above are balanced by the two releases below, and the saved address
  // then serves for the one release too many, which must fail and leave its pointer as it was.
  NETWARE_VOLUME* keep = v1;
  EXPECT_EQ(NetWareReleaseVolume(&v1), ZK_OK);
  EXPECT_EQ(v1, nullptr);
  EXPECT_EQ(NetWareReleaseVolume(&v2), ZK_OK);
  // The volume stays registered at count 0: a further release is an error.
  NETWARE_VOLUME* again = keep;
  EXPECT_EQ(NetWareReleaseVolume(&again), ZK_BAD_VOLUME_REF);
  EXPECT_EQ(again, keep);

  // Through the other partition the cached volume is rebuilt.
  NETWARE_VOLUME* v3 = nullptr;
  ASSERT_EQ(NetWareOpenVolume(&v3, Segment(b, "SYS"), b->Serial, 0), ZK_OK);
  // The braces make a temporary copy of the field. EXPECT_EQ takes its arguments by reference, and
  // a reference cannot be bound to a member of a packed record such as PART_INFO. The same form is
  // used for the other numeric PART_INFO fields compared in these tests.
  EXPECT_EQ(v3->partitionId, u32{b->Serial});
  EXPECT_EQ(std::to_string(v3->segmentsAttached), o.images.Query("r[\"SYS\"][\"segs\"]"));
  // The rebuild makes a volume for the other partition's serial but links the existing segments
  // again. Segment 0 on the first disk still leads the chain, although the volume was opened
  // through segment 1.
  EXPECT_EQ(v3->firstSegment, s0);
  EXPECT_EQ(NetWareReleaseVolume(&v3), ZK_OK);
  EXPECT_EQ(Registered(), "SYS V5 ");

  NETWARE_VOLUME* v5 = nullptr;
  ASSERT_EQ(NetWareOpenVolume(&v5, Segment(a, "V5"), a->Serial, 0), ZK_OK);
  EXPECT_FALSE(v5->IsSpanned());
  EXPECT_EQ(NetWareReleaseVolume(&v5), ZK_OK);
}

TEST(NwRegistry, OpenByNameBuildsTheVolumeAndMissesGiveCodes) {
  TempDir dir;
  Opened o(dir, NwStandardVolumes());
  ASSERT_TRUE(o.images.ok());
  ASSERT_EQ(o.engine.started(), ZK_OK);
  NETWARE_VOLUME* v = nullptr;
  ASSERT_EQ(NetWareOpenVolumeByName("V5", kNwLocalKey, &v, 1), ZK_OK);
  ASSERT_TRUE(v);
  EXPECT_STREQ(v->name, "V5");
  EXPECT_EQ(std::to_string(v->blockCount), o.images.Query("r[\"V5\"][\"blocks\"]"));
  EXPECT_EQ(NetWareReleaseVolume(&v), ZK_OK);
  // A name no partition holds: registered, then no segment to build it from.
  EXPECT_EQ(NetWareOpenVolumeByName("NONE", kNwLocalKey, &v, 0), ZK_NO_SEGMENT);
  EXPECT_EQ(v, nullptr);
  // A remote key never matches a node without a volume: the retry ends.
  EXPECT_EQ(NetWareOpenVolumeByName("SYS", "010.000.000.001", &v, 0), ZK_BAD_VOLUME_REF);
  EXPECT_EQ(v, nullptr);
}

TEST(NwRegistry, UniqueNamesTakeTheNextFreeSuffix) {
  TempDir dir;
  Opened o(dir, NwStandardVolumes());
  ASSERT_TRUE(o.images.ok());
  ASSERT_EQ(o.engine.started(), ZK_OK);
  for (const char* n : {"DATA", "DATA~1", "ABCDEFGHIJKLMNO", "X~9", "Y"})
    ASSERT_EQ(NetWareRegisterName(n, kNwLocalKey), ZK_OK);
  // The first entry finds DATA and DATA~1 taken and gets DATA~2. An existing suffix is replaced
  // and the count goes on from it: X~9 gives X~A although X~1 is free. Names are at most 15
  // characters, so the long one is cut to 13 to make room for "~1". A free name comes back
  // unchanged. DATA and DATA~1 can both answer DATA~2 because the call does not register the name
  // it picks.
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"DATA", "DATA~2"},           {"DATA~1", "DATA~2"},
      {"ABCDEFGHIJKLMNO", "ABCDEFGHIJKLM~1"}, {"X~9", "X~A"},
      {"FREE", "FREE"},             {"SYS", "SYS~1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    char name[16] = {};
    std::strcpy(name, c.in);
    EXPECT_EQ(NetWareMakeUniqueName(name), ZK_OK);
    EXPECT_STREQ(name, c.out);
  }
  // Every suffix taken: no name in use is handed out.
  ASSERT_EQ(NetWareRegisterName("Y~1", kNwLocalKey), ZK_OK);
  // With "Y~1" registered above, these 34 characters complete the 35 possible suffixes, 1 to 9 and
  // then A to Z. Y itself is registered too, so the search below has nothing left to offer.
  const char* more = "23456789ABCDEFGHIJKLMNOPQRSTUVWXYZ";
  for (const char* c = more; *c; ++c) {
    const char n[4] = {'Y', '~', *c, 0};
    ASSERT_EQ(NetWareRegisterName(n, kNwLocalKey), ZK_OK);
  }
  char name[16] = "Y";
  EXPECT_EQ(NetWareMakeUniqueName(name), ZK_DUPLICATE_VOLUME_NAME_EXISTS);
  EXPECT_EQ(NetWareFindVolume("Y~Z", kNwLocalKey, 0) != nullptr, true);
}

TEST(NwRegistry, IterationVisitsOpenVolumesOnly) {
  TempDir dir;
  Opened o(dir, NwStandardVolumes());
  ASSERT_TRUE(o.images.ok());
  ASSERT_EQ(o.engine.started(), ZK_OK);
  char name[16], key[16];
  // A node without a volume is skipped.
  NetWareRemoveVolume("SYS", kNwLocalKey, 1);
  ASSERT_EQ(NetWareRegisterName("SYS", kNwLocalKey), ZK_OK);
  // NetWareNextVolume goes on from a position kept between calls, and NetWareFirstVolume sets it
  // back to the start. Without the second reset further down, the iteration would go on from the
  // end it has already reached.
  NetWareFirstVolume();
  ASSERT_EQ(NetWareNextVolume(name, key), ZK_OK);
  EXPECT_STREQ(name, "V5");
  EXPECT_STREQ(key, "000.000.000.000");
  EXPECT_EQ(NetWareNextVolume(name, key), ZK_AT_END);
  NETWARE_VOLUME* v = nullptr;
  ASSERT_EQ(NetWareOpenVolumeByName("SYS", "", &v, 0), ZK_OK);
  NetWareFirstVolume();
  ASSERT_EQ(NetWareNextVolume(name, key), ZK_OK);
  EXPECT_STREQ(name, "V5");
  ASSERT_EQ(NetWareNextVolume(name, key), ZK_OK);
  EXPECT_STREQ(name, "SYS");
  EXPECT_EQ(NetWareNextVolume(name, key), ZK_AT_END);
  EXPECT_EQ(NetWareReleaseVolume(&v), ZK_OK);
}

TEST(NwFs, FiguresAndLabelsAreTheModels) {
  TempDir dir;
  Opened o(dir, NwStandardVolumes());
  ASSERT_TRUE(o.images.ok());
  ASSERT_EQ(o.engine.started(), ZK_OK);
  // Both images are hashed once the engine has started and again at the end of the test, so
  // opening, refreshing usage, reading labels and checking must leave every byte on the disks
  // alone.
  const std::string before = Sha256(o.images.a) + Sha256(o.images.b);
  // The number in brackets in a label is the segment's number within its volume, not a count. The
  // second disk holds the second part of SYS, so its label reads SYS(1).
  struct Side {
    u32 disk;
    const char* label;
    std::string image;
  } sides[] = {{0, "SYS(0), V5(0)", o.images.a}, {1, "SYS(1)", o.images.b}};
  for (const Side& side : sides) {
    SCOPED_TRACE(side.label);
    PART_INFO* pi = o.engine.At(kNwStart, side.disk);
    ASSERT_TRUE(pi);
    NETWARE_FILESYSTEM* fs = nullptr;
    ASSERT_EQ(OpenNetWareFs(pi, &fs), ZK_OK);
    const std::string hx = "r[\"hotfix\"]";
    EXPECT_EQ(std::to_string(fs->DataStart()), NwQuery(side.image, kNwStart, kNwSects, "r[\"data_start\"]"));
    EXPECT_EQ(std::to_string(fs->LogicalDataSize()), NwQuery(side.image, kNwStart, kNwSects, hx + "[\"data_size\"]"));
    EXPECT_EQ(std::to_string(fs->PartitionId()), NwQuery(side.image, kNwStart, kNwSects, hx + "[\"id\"]"));
    // Free: the free blocks of each segment on this partition, then the room
    // outside the table sectors and the segments.
    u64 inside = 0, lengths = 0;
    for (const char* vol : {"SYS", "V5"}) {
      const std::string r = std::string("r[\"") + vol + "\"]";
      const int segs = std::stoi(o.images.Query(r + "[\"segs\"]"));
      // The model gives the block size as a shift: V5 with shift 5 has 1 << 5 = 32 sectors per
      // block.
      const u32 spb = 1u << std::stoi(o.images.Query(r + "[\"shift\"]"));
      for (int k = 0; k < segs; ++k) {
        const std::string at = Cat({"[", std::to_string(k), "]"});
        if (std::stoul(o.images.Query(r + "[\"seg_parts\"]" + at)) != side.disk) continue;
        const u64 len = std::stoull(o.images.Query(r + "[\"seg_len\"]" + at));
        // Free blocks are turned into sectors, and the tail of the segment that is too short for a
        // block counts as free as well. With 32 sectors per block, a segment of 6410 sectors has
        // 200 blocks and 10 such sectors.
        inside += std::stoull(o.images.Query(r + "[\"seg_free\"]" + at)) * spb + len % spb;
        lengths += len;
      }
    }
    const u64 room = kNwSects - fs->DataStart();
    // room is everything from the data start to the end of the partition. The 160 table sectors
    // and the full segment lengths are taken off, and the free share of the segments is added back
    // through inside. The last term drops the remainder below 8 sectors behind the logical data:
    // if room is 13 sectors larger than the logical size, 13 % 8 = 5 sectors are not counted as
    // free.
    const u64 expectFree = inside + room - 160 - lengths - (room - fs->LogicalDataSize()) % 8;
    // The usage figures and the short label are stored in the partition record by this call, so it
    // has to come before the comparisons with pi. The label with the volume names is a separate
    // text, built by GetVolumeLabel.
    ASSERT_EQ(fs->RefreshUsage(), ZK_OK);
    EXPECT_STREQ(pi->Label, "NETWARE");
    EXPECT_EQ(u64{pi->FreeSects}, expectFree);
    EXPECT_EQ(u64{pi->UsedSects}, kNwSects - expectFree);
    EXPECT_EQ(u64{pi->NetWareDataOffset}, fs->DataStart());
    char label[200];
    ASSERT_EQ(fs->GetVolumeLabel(label, sizeof label), ZK_OK);
    EXPECT_STREQ(label, side.label);
    // Starts at a value that is neither 0 nor 1, so the comparison passes only if the call really
    // stored its answer.
    u32 spanned = 9;
    ASSERT_EQ(fs->HasSpannedVolume(&spanned), ZK_OK);
    EXPECT_EQ(spanned, 1u);
    ERROR_LIST list;
    EXPECT_EQ(fs->CheckVolumes(&list, 0), ZK_OK);
    EXPECT_EQ(NwCodes(list, true), "");
    CloseNetWareFs(&fs);
  }
  EXPECT_EQ(Sha256(o.images.a) + Sha256(o.images.b), before);
}

TEST(NwFs, UsedMapsFollowTheFatAndTheLiveChains) {
  TempDir dir;
  Opened o(dir, NwStandardVolumes());
  ASSERT_TRUE(o.images.ok());
  ASSERT_EQ(o.engine.started(), ZK_OK);
  for (const char* name : {"SYS", "V5"}) {
    SCOPED_TRACE(name);
    NETWARE_VOLUME* v = nullptr;
    ASSERT_EQ(NetWareOpenVolumeByName(name, kNwLocalKey, &v, 0), ZK_OK);
    const std::string r = std::string("r[\"") + name + "\"]";
    USAGE_BITMAP* map = nullptr;
    // The caller owns the map that comes back and deletes it. With 0 as the last argument the
    // count matches every block the FAT marks as used, the blocks of deleted files included; the
    // second call, with 1, follows the chains of live files alone.
    ASSERT_EQ(v->UsedBlockMap(&map, 0), ZK_OK);
    EXPECT_EQ(std::to_string(map->GetTotalSetCount()), o.images.Query(r + "[\"used\"]"));
    delete map;
    // Chains only: no deleted file's block.
    ASSERT_EQ(v->UsedBlockMap(&map, 1), ZK_OK);
    EXPECT_EQ(std::to_string(map->GetTotalSetCount()), o.images.Query(r + "[\"live\"]"));
    EXPECT_EQ(map->sectorsPerUnit, v->sectorsPerBlock);
    delete map;
    EXPECT_EQ(NetWareReleaseVolume(&v), ZK_OK);
  }
  // The partition map: what the volumes' FATs say is used, plus the system area.
  PART_INFO* b = o.engine.At(kNwStart, 1);
  NETWARE_FILESYSTEM* fs = nullptr;
  ASSERT_EQ(OpenNetWareFs(b, &fs), ZK_OK);
  USAGE_BITMAP* map = nullptr;
  ASSERT_EQ(fs->GenerateBitmap(&map, 3), ZK_OK);
  ASSERT_TRUE(map);
  EXPECT_EQ(map->GetBitCount(), kNwSects);
  // The length of SYS segment 1 divided by its 8 sectors per block gives its blocks, and taking
  // off the free ones leaves the used ones. The partition map has one bit per sector, so the
  // comparison below multiplies by 8 again.
  const u32 usedSeg = std::stoi(o.images.Query("r[\"SYS\"][\"seg_len\"][1]")) / 8 -
                      std::stoi(o.images.Query("r[\"SYS\"][\"seg_free\"][1]"));
  // The 160 table sectors run from the data start to data start + 159. Whatever is set up to there
  // is system area and is subtracted, which leaves just the sectors used by the SYS segment. The
  // two single sectors tested below, at offsets 32 and 128, lie inside that area.
  u32 systemSets = map->GetSetCount(0, fs->DataStart() + 159, 0xFFFFFFFFu);
  EXPECT_EQ(map->GetTotalSetCount() - systemSets, usedSeg * 8);
  EXPECT_TRUE(map->IsSet(fs->DataStart() + 32));
  EXPECT_TRUE(map->IsSet(fs->DataStart() + 128));
  CloseNetWareFs(&fs);
}

TEST(NwFs, EachVolumeFindingHasItsCode) {
  // result: what the check answers; a finding of severity 128 ends it with its code.
  struct Case {
    const char* name;
    // Extra members for the SYS description. "seg_entry" changes the table entry of one segment,
    // so that it disagrees with its neighbour: a sync of 5 stands against the 1 in segment 0.
    // "entry" changes the entries of all segments alike.
    std::string sys;
    // Expected findings as code/severity, each followed by a space, in the order in which the
    // check reports them.
    const char* found;
    ZKSTATUS result;
  } cases[] = {
      {"sync of segment 1", "\"seg_entry\":{\"1\":{\"sync\":5}}", "1445/96 ", ZK_OK},
      // A segment whose blocks do not fit is never attached.
      {"block count of segment 1", "\"seg_entry\":{\"1\":{\"blocks\":1099}}", "1414/96 ", ZK_OK},
      {"first block of segment 1", "\"seg_entry\":{\"1\":{\"first\":601}}", "1414/96 ", ZK_OK},
      {"primary FAT of segment 1", "\"seg_entry\":{\"1\":{\"pfat\":7}}", "1449/96 ", ZK_OK},
      {"mirror FAT of segment 1", "\"seg_entry\":{\"1\":{\"mfat\":7}}", "1450/96 ", ZK_OK},
      {"primary directory of segment 1", "\"seg_entry\":{\"1\":{\"pdir\":7}}", "1451/96 ", ZK_OK},
      {"mirror directory of segment 1", "\"seg_entry\":{\"1\":{\"mdir\":7}}", "1452/96 ", ZK_OK},
      {"block counts of all", "\"entry\":{\"blocks\":1000}", "1414/96 ", ZK_OK},
      {"a cross-link in the FAT", "\"fat\":{\"20\":[1,22]}", "501/128 ", ZK_CROSS_LINKED},
  };
  // Every case gets its own directory, images and engine, because the changed entries are on disk
  // and are read when the engine starts. The hash is taken after the start, so it covers the open,
  // the check and the release.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    Opened o(dir, NwStandardVolumes(c.sys));
    ASSERT_TRUE(o.images.ok());
    ASSERT_EQ(o.engine.started(), ZK_OK);
    const std::string before = Sha256(o.images.a) + Sha256(o.images.b);
    NETWARE_VOLUME* v = nullptr;
    PART_INFO* a = o.engine.At(kNwStart, 0);
    ASSERT_EQ(NetWareOpenVolume(&v, Segment(a, "SYS"), a->Serial, 0), ZK_OK);
    ERROR_LIST list;
    EXPECT_EQ(v->Check(&list), c.result);
    EXPECT_EQ(NwCodes(list, true), c.found);
    EXPECT_EQ(NetWareReleaseVolume(&v), ZK_OK);
    EXPECT_EQ(Sha256(o.images.a) + Sha256(o.images.b), before);
  }
}

// The check shows its progress, also when the volumes themselves are skipped;
// a partition without segments shows none.
TEST(NwFs, TheCheckShowsItsProgress) {
  TempDir dir;
  NwVolumes images(dir, NwStandardVolumes());
  ASSERT_TRUE(images.ok());
  NwEngine engine(dir, images.disks());
  ASSERT_EQ(engine.started(), ZK_OK);
  PART_INFO* a = engine.At(kNwStart, 0);
  NETWARE_FILESYSTEM* fs = nullptr;
  ASSERT_EQ(OpenNetWareFs(a, &fs), ZK_OK);
  for (u32 skip : {0u, 1u}) {
    SCOPED_TRACE(skip ? "volumes skipped" : "volumes checked");
    // A new recorder for each pass, so a maximum of 100 cannot be left over from the pass before.
    // The text must appear exactly once for the partition, however many volumes are checked.
    ProgressRecorder shown;
    ERROR_LIST list;
    EXPECT_EQ(fs->CheckVolumes(&list, skip), ZK_OK);
    EXPECT_EQ(shown.textShown.count("Checking current integrity"), 1u);
    EXPECT_EQ(shown.maxPercent, 100u);
  }
  {
    // The volume check alone runs its own record to the end.
    ProgressRecorder shown;
    NETWARE_VOLUME* v = nullptr;
    ASSERT_EQ(NetWareOpenVolume(&v, Segment(a, "SYS"), a->Serial, 0), ZK_OK);
    ERROR_LIST list;
    EXPECT_EQ(v->Check(&list), ZK_OK);
    EXPECT_EQ(NetWareReleaseVolume(&v), ZK_OK);
    EXPECT_EQ(shown.maxPercent, 100u);
  }
  // Detaching the list makes the partition look as if it had no segments. It must be put back
  // before the file system is closed and the engine goes away. Only EXPECT is used in between: an
  // ASSERT would leave the test at once, with the list still detached.
  VOLUME_SEGMENT* segments = a->NetWareVolumes;
  a->NetWareVolumes = nullptr;
  {
    ProgressRecorder shown;
    ERROR_LIST list;
    EXPECT_EQ(fs->CheckVolumes(&list, 0), ZK_OK);
    EXPECT_EQ(shown.notifications, 0u);
  }
  a->NetWareVolumes = segments;
  CloseNetWareFs(&fs);
}

TEST(NwFs, AVolumeMissingASegmentIsReportedAndNotChecked) {
  TempDir dir;
  NwVolumes images(dir, NwStandardVolumes());
  ASSERT_TRUE(images.ok());
  // Only the first disk: SYS lacks its second segment.
  NwEngine engine(dir, images.a);
  ASSERT_EQ(engine.started(), ZK_OK);
  PART_INFO* a = engine.At(kNwStart, 0);
  NETWARE_FILESYSTEM* fs = nullptr;
  ASSERT_EQ(OpenNetWareFs(a, &fs), ZK_OK);
  ERROR_LIST list;
  EXPECT_EQ(fs->CheckVolumes(&list, 0), ZK_OK);
  EXPECT_EQ(NwCodes(list, true), "1414/96 ");
  // Its segment counts as used in full.
  ASSERT_EQ(fs->RefreshUsage(), ZK_OK);
  const u64 room = kNwSects - fs->DataStart();
  const u32 v5spb = 32;
  const u64 v5 = std::stoull(images.Query("r[\"V5\"][\"seg_free\"][0]")) * v5spb +
                 std::stoull(images.Query("r[\"V5\"][\"seg_len\"][0]")) % v5spb;
  const u64 lengths = std::stoull(images.Query("r[\"V5\"][\"seg_len\"][0]")) +
                      std::stoull(images.Query("r[\"SYS\"][\"seg_len\"][0]"));
  // Only V5 gives free sectors back. The length of the SYS segment is taken off through lengths
  // and nothing is added for it, because without the second disk its FAT cannot say which blocks
  // are free.
  EXPECT_EQ(u64{a->FreeSects}, v5 + room - 160 - lengths - (room - fs->LogicalDataSize()) % 8);
  CloseNetWareFs(&fs);
}

// Entries changed after the segments were attached: the findings the placement
// rules let through to the check.
TEST(NwFs, EntriesChangedInMemoryGiveTheirFindings) {
  TempDir dir;
  Opened o(dir, NwStandardVolumes());
  ASSERT_TRUE(o.images.ok());
  ASSERT_EQ(o.engine.started(), ZK_OK);
  // result: what the check answers; a FAT it cannot load ends it with that code.
  struct Case {
    const char* name;
    // A plain function pointer, which the lambdas convert to because they capture nothing. They
    // write straight into the raw entry bytes: the block shift is at offset 20, the number of
    // segments at 21, the segment number at 22, the block count at 32 and the first block at 36.
    void (*change)(NETWARE_VOLUME* v);
    const char* found;
    ZKSTATUS result;
  } cases[] = {
      {"block count of segment 1", [](NETWARE_VOLUME* v) { NwPut32(v->firstSegment->nextInVolume->entry + 32, 7); },
       "1448/96 ", ZK_OK},
      {"first block of segment 1", [](NETWARE_VOLUME* v) { NwPut32(v->firstSegment->nextInVolume->entry + 36, 601); },
       "1447/96 1447/96 ", ZK_INVALID_FAT},
      {"volume block count",
       [](NETWARE_VOLUME* v) {
         // The volume and all its entries are set to the same wrong count, so the entries still
         // agree with one another and only the comparison with the real segments fails, giving
         // 1441. A single differing entry gives 1448 instead, as in the first case.
         v->blockCount = 1000;
         for (VOLUME_SEGMENT* s = v->firstSegment; s; s = s->nextInVolume) NwPut32(s->entry + 32, 1000);
       },
       "1441/96 ", ZK_OK},
      {"block shift", [](NETWARE_VOLUME* v) { v->firstSegment->nextInVolume->entry[20] = 9; }, "1442/64 ", ZK_OK},
      {"segment number", [](NETWARE_VOLUME* v) { v->firstSegment->nextInVolume->entry[22] = 40; }, "1443/64 ", ZK_OK},
      {"number of segments", [](NETWARE_VOLUME* v) { v->firstSegment->entry[21] = 40; }, "1444/64 ", ZK_OK},
  };
  PART_INFO* a = o.engine.At(kNwStart, 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NETWARE_VOLUME* v = nullptr;
    ASSERT_EQ(NetWareOpenVolume(&v, Segment(a, "SYS"), a->Serial, 0), ZK_OK);
    // Guards the uses of firstSegment->nextInVolume, in the changes as well as in the copies
    // below, which would go through a null pointer if only one segment were attached.
    ASSERT_EQ(v->segmentsAttached, 2u);
    // All cases work on the same cached volume and the same segment objects, so a change left in
    // place would spoil the next case. Both 60-byte entries and the block count are saved here and
    // put back after the check. Keep to EXPECT between the change and the restore, since an ASSERT
    // would skip the restore.
    u8 saved[2][60];
    std::memcpy(saved[0], v->firstSegment->entry, 60);
    std::memcpy(saved[1], v->firstSegment->nextInVolume->entry, 60);
    const u32 blocks = v->blockCount;
    c.change(v);
    ERROR_LIST list;
    EXPECT_EQ(v->Check(&list), c.result);
    EXPECT_EQ(NwCodes(list, true), c.found);
    std::memcpy(v->firstSegment->entry, saved[0], 60);
    std::memcpy(v->firstSegment->nextInVolume->entry, saved[1], 60);
    v->blockCount = blocks;
    ERROR_LIST clean;
    // A second check on the restored entries must find nothing. This shows that an earlier
    // finding, or a FAT that failed to load, leaves nothing behind in the volume that would affect
    // later checks.
    EXPECT_EQ(v->Check(&clean), ZK_OK);
    EXPECT_EQ(NwCodes(clean, true), "");
    EXPECT_EQ(NetWareReleaseVolume(&v), ZK_OK);
  }
}

namespace {

// Shows the segment table of one partition as name, segment number and sync value, in table order.
// A partition for which the model reports no volumes gives "[]" rather than an error, which the
// delete test relies on.
std::string Table(const std::string& image) {
  return NwQuery(image, kNwStart, kNwSects, "[v[:3] for v in r.get(\"volumes\", [])]");
}

}  // namespace

TEST(NwRegistry, RenameGivesEverySegmentTheNameAndARaisedSync) {
  TempDir dir;
  Opened o(dir, NwStandardVolumes());
  ASSERT_TRUE(o.images.ok());
  ASSERT_EQ(o.engine.started(), ZK_OK);
  EXPECT_EQ(Table(o.images.a), "[[\"SYS\", 0, 1], [\"V5\", 0, 1]]");
  EXPECT_EQ(Table(o.images.b), "[[\"SYS\", 1, 1]]");
  EXPECT_EQ(NetWareRenameVolume("SYS", "V5", kNwLocalKey, 0), ZK_DUPLICATE_VOLUME_NAME_EXISTS);
  EXPECT_EQ(NetWareRenameVolume("NONE", "NEW", kNwLocalKey, 0x1111), ZK_DUPLICATE_VOLUME_NAME_EXISTS);
  const std::string before = Sha256(o.images.a) + Sha256(o.images.b);
  EXPECT_EQ(Sha256(o.images.a) + Sha256(o.images.b), before);
  ASSERT_EQ(NetWareRenameVolume("SYS", "DATA", kNwLocalKey, 0), ZK_OK);
  // Both SYS entries go from sync 1 to 2 together, on both disks. If only one were raised, the
  // check would report differing sync values. V5 shares the first table and keeps its 1.
  EXPECT_EQ(Table(o.images.a), "[[\"DATA\", 0, 2], [\"V5\", 0, 1]]");
  EXPECT_EQ(Table(o.images.b), "[[\"DATA\", 1, 2]]");
  // The model reads the renamed volume whole, every file's pattern in place.
  EXPECT_EQ(o.images.Query("r[\"DATA\"][\"segs\"]"), "2");
  EXPECT_EQ(CopyQuery(o.images, "DATA", "SYS", "all(f[\"ok\"] for f in r[\"DATA\"][\"files\"])"), "true");
  // The renamed volume is found at the end of the list, behind V5, and no node is left under the
  // old name.
  EXPECT_EQ(Registered(), "V5 DATA ");
  NETWARE_VOLUME* v = nullptr;
  ASSERT_EQ(NetWareOpenVolumeByName("DATA", kNwLocalKey, &v, 0), ZK_OK);
  EXPECT_EQ(v->segmentsAttached, 2u);
  EXPECT_EQ(v->syncValue, 2u);
  ERROR_LIST list;
  EXPECT_EQ(v->Check(&list), ZK_OK);
  EXPECT_EQ(NwCodes(list, true), "");
  EXPECT_EQ(NetWareReleaseVolume(&v), ZK_OK);
}

TEST(NwRegistry, DeleteRemovesEverySegmentOfTheVolume) {
  TempDir dir;
  Opened o(dir, NwStandardVolumes());
  ASSERT_TRUE(o.images.ok());
  ASSERT_EQ(o.engine.started(), ZK_OK);
  NETWARE_VOLUME* v = nullptr;
  ASSERT_EQ(NetWareOpenVolumeByName("SYS", kNwLocalKey, &v, 0), ZK_OK);
  // The delete takes over the caller's reference and sets the pointer to null, so no release
  // follows. One open volume is enough to remove the segments on both disks.
  ASSERT_EQ(NetWareDeleteVolume(&v), ZK_OK);
  EXPECT_EQ(v, nullptr);
  EXPECT_EQ(Table(o.images.a), "[[\"V5\", 0, 1]]");
  EXPECT_EQ(Table(o.images.b), "[]");
  EXPECT_EQ(o.images.Query("sorted(r)"), "[\"V5\"]");
  EXPECT_EQ(o.images.Query("all(f[\"ok\"] for f in r[\"V5\"][\"files\"])"), "true");
  EXPECT_EQ(Registered(), "V5 ");
  PART_INFO* a = o.engine.At(kNwStart, 0);
  PART_INFO* b = o.engine.At(kNwStart, 1);
  // The record is packed: its list heads are read by value.
  VOLUME_SEGMENT* const left = a->NetWareVolumes;
  VOLUME_SEGMENT* const none = b->NetWareVolumes;
  EXPECT_TRUE(none == nullptr);
  ASSERT_TRUE(left != nullptr);
  // V5 was the second entry of this table. With the SYS entry gone it moves up, and its segment in
  // memory must carry the new slot number, 0.
  EXPECT_EQ(left->slot, 0u);
  EXPECT_TRUE(left->nextInPartition == nullptr);
  // The partition's figures follow: nothing of b is taken by a segment now.
  NETWARE_FILESYSTEM* fs = nullptr;
  ASSERT_EQ(OpenNetWareFs(b, &fs), ZK_OK);
  const u64 room = kNwSects - fs->DataStart();
  // Unlike the figures of a partition that still has segments, nothing is taken off for the 160
  // table sectors: once the last segment is gone they count as free too.
  EXPECT_EQ(u64{b->FreeSects}, room - (room - fs->LogicalDataSize()) % 8);
  CloseNetWareFs(&fs);
}


TEST(NwRegistry, CopyIntoAnotherPartitionKeepsEveryChain) {
  for (u32 purge : {0u, 1u}) {
    SCOPED_TRACE(purge ? "purge" : "no purge");
    TempDir dir;
    Opened o(dir, NwStandardVolumes());
    ASSERT_TRUE(o.images.ok());
    ASSERT_EQ(o.engine.started(), ZK_OK);
    const std::string shaA = Sha256(o.images.a);
    PART_INFO* b = o.engine.At(kNwStart, 1);
    NETWARE_FILESYSTEM* fs = nullptr;
    ASSERT_EQ(OpenNetWareFs(b, &fs), ZK_OK);
    // With a null new name the copy picks a unique one itself. V5 is still registered, so the
    // result is V5~1.
    ASSERT_EQ(NetWareCopyVolume("V5", kNwLocalKey, fs, nullptr, 0, 0, purge), ZK_OK);
    CloseNetWareFs(&fs);
    EXPECT_EQ(Sha256(o.images.a), shaA);
    EXPECT_EQ(Table(o.images.b), "[[\"SYS\", 1, 1], [\"V5~1\", 0, 1]]");
    const std::string c = "r[\"V5~1\"]";
    // One query can read the source and the copy side by side, since the alias concerns V5~1
    // alone. Equal FAT, directory and file chains mean that the copy keeps the block numbers of
    // the source and is not packed together.
    auto q = [&](const std::string& e) { return CopyQuery(o.images, "V5~1", "V5", e); };
    EXPECT_EQ(q(c + "[\"segs\"]"), "1");
    EXPECT_EQ(q(c + "[\"blocks\"]"), q("r[\"V5\"][\"blocks\"]"));
    EXPECT_EQ(q(c + "[\"fat_chain\"]"), q("r[\"V5\"][\"fat_chain\"]"));
    EXPECT_EQ(q(c + "[\"dir_chain\"]"), q("r[\"V5\"][\"dir_chain\"]"));
    // The filter leaves out the deleted file, which one of the two runs purges. In Python "&"
    // binds tighter than "not", so the condition reads not (flags & 0x21).
    EXPECT_EQ(q("[f[\"chain\"] for f in " + c + "[\"files\"] if not f[\"flags\"] & 0x21]"),
              q("[f[\"chain\"] for f in r[\"V5\"][\"files\"] if not f[\"flags\"] & 0x21]"));
    EXPECT_EQ(q("all(f[\"ok\"] for f in " + c + "[\"files\"] if not f[\"flags\"] & 0x21)"), "true");
    EXPECT_EQ(q(c + "[\"mirror_agrees\"]"), "true");
    // The deleted file: kept with its blocks, or purged with its entry and chain.
    EXPECT_EQ(q("len([f for f in " + c + "[\"files\"] if f[\"flags\"] & 0x21])"), purge ? "0" : "1");
    // Without the purge the copy uses as many blocks as the source. With it, the blocks of the
    // deleted file are free, and the count falls to what the live files and tables of the source
    // use.
    EXPECT_EQ(q(c + "[\"used\"]"), purge ? q("r[\"V5\"][\"live\"]") : q("r[\"V5\"][\"used\"]"));
    EXPECT_EQ(Registered(), "SYS V5 V5~1 ");
    NETWARE_VOLUME* v = nullptr;
    ASSERT_EQ(NetWareOpenVolumeByName("V5~1", kNwLocalKey, &v, 0), ZK_OK);
    ERROR_LIST list;
    EXPECT_EQ(v->Check(&list), ZK_OK);
    EXPECT_EQ(NwCodes(list, true), "");
    EXPECT_EQ(v->syncValue, 1u);
    EXPECT_EQ(NetWareReleaseVolume(&v), ZK_OK);
  }
}

TEST(NwRegistry, MoveRemovesTheSourceAndRenames) {
  TempDir dir;
  Opened o(dir, NwStandardVolumes());
  ASSERT_TRUE(o.images.ok());
  ASSERT_EQ(o.engine.started(), ZK_OK);
  PART_INFO* b = o.engine.At(kNwStart, 1);
  NETWARE_FILESYSTEM* fs = nullptr;
  ASSERT_EQ(OpenNetWareFs(b, &fs), ZK_OK);
  // A taken new name is refused before anything is written.
  const std::string before = Sha256(o.images.a) + Sha256(o.images.b);
  EXPECT_EQ(NetWareMoveVolume("V5", kNwLocalKey, fs, "SYS", 0, 0), ZK_DUPLICATE_VOLUME_NAME_EXISTS);
  EXPECT_EQ(Sha256(o.images.a) + Sha256(o.images.b), before);
  // The spanned source's one-segment copy finds no region large enough.
  EXPECT_EQ(NetWareCopyVolume("SYS", kNwLocalKey, fs, nullptr, 0, 0, 0), ZK_NO_SUCH_REGION);
  EXPECT_EQ(Sha256(o.images.a) + Sha256(o.images.b), before);
  ASSERT_EQ(NetWareMoveVolume("V5", kNwLocalKey, fs, "ARCHIVE", 0, 0), ZK_OK);
  CloseNetWareFs(&fs);
  EXPECT_EQ(Table(o.images.a), "[[\"SYS\", 0, 1]]");
  // ARCHIVE stands at sync 2, where a plain copy has 1: the move copies first and then gives the
  // copy its new name, and a rename raises the sync value by one.
  EXPECT_EQ(Table(o.images.b), "[[\"SYS\", 1, 1], [\"ARCHIVE\", 0, 2]]");
  EXPECT_EQ(CopyQuery(o.images, "ARCHIVE", "V5", "all(f[\"ok\"] for f in r[\"ARCHIVE\"][\"files\"] if not f[\"flags\"] & 0x21)"),
            "true");
  EXPECT_EQ(Registered(), "SYS ARCHIVE ");
  EXPECT_EQ(o.images.Query("all(f[\"ok\"] for f in r[\"SYS\"][\"files\"])"), "true");
}

TEST(NwRegistry, NoRegionLargeEnoughGivesItsCodeBeforeAnyWrite) {
  TempDir dir;
  // The first disk's free room is smaller than V5.
  Opened o(dir, NwStandardVolumes());
  ASSERT_TRUE(o.images.ok());
  ASSERT_EQ(o.engine.started(), ZK_OK);
  PART_INFO* a = o.engine.At(kNwStart, 0);
  NETWARE_FILESYSTEM* fs = nullptr;
  ASSERT_EQ(OpenNetWareFs(a, &fs), ZK_OK);
  const std::string before = Sha256(o.images.a) + Sha256(o.images.b);
  EXPECT_EQ(NetWareCopyVolume("V5", kNwLocalKey, fs, nullptr, 0, 0, 0), ZK_NO_SUCH_REGION);
  EXPECT_EQ(Sha256(o.images.a) + Sha256(o.images.b), before);
  CloseNetWareFs(&fs);
}

// Entries no volume could have: the start, the usage pass and the check end in
// seconds with a code or a finding, nothing written, the figures inside the
// partition.
TEST(NwFs, HostileEntriesGiveCodesWithoutWrites) {
  struct Case {
    const char* name;
    // Values at the edge of what the arithmetic can hold: 4294967295 is the largest 32-bit number,
    // so adding any start sector to it wraps around, and 1 << 83 has no defined result in C++. A
    // start of 3 lies inside the first 160 sectors, which belong to the tables.
    std::string v5;
  } cases[] = {
      {"length past everything", "\"seg_entry\":{\"0\":{\"len\":4294967295}}"},
      {"block shift 83", "\"seg_entry\":{\"0\":{\"shift\":83}}"},
      {"segment number 77 of 200", "\"seg_entry\":{\"0\":{\"num\":77,\"segs\":200}}"},
      {"block count 0xFFFFFFFF", "\"entry\":{\"blocks\":4294967295}"},
      {"first block far away", "\"entry\":{\"first\":4000000000}"},
      {"tables past the volume", "\"entry\":{\"pfat\":4000000000,\"mdir\":4000000001}"},
      {"start inside the table sectors", "\"seg_entry\":{\"0\":{\"vstart\":3}}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    NwVolumes images(dir, NwStandardVolumes("", c.v5));
    ASSERT_TRUE(images.ok());
    // Hashed before the engine exists, unlike in the tests above, so that a write during the start
    // or the first usage pass would be noticed as well.
    const std::string before = Sha256(images.a) + Sha256(images.b);
    const auto t0 = std::chrono::steady_clock::now();
    {
      NwEngine engine(dir, images.disks());
      ASSERT_EQ(engine.started(), ZK_OK);
      PART_INFO* a = engine.At(kNwStart, 0);
      ASSERT_TRUE(a);
      EXPECT_LE(u64{a->FreeSects}, u64{a->NumSects});
      EXPECT_EQ(static_cast<u64>(a->UsedSects) + u64{a->FreeSects}, u64{a->NumSects});
      NETWARE_FILESYSTEM* fs = nullptr;
      ASSERT_EQ(OpenNetWareFs(a, &fs), ZK_OK);
      ERROR_LIST list;
      const ZKSTATUS rc = fs->CheckVolumes(&list, 0);
      // Either answer will do: a code that ends the check or at least one finding. What must not
      // happen is a check that succeeds with an empty list.
      EXPECT_TRUE(rc != ZK_OK || list.GetCount() > 0) << rc;
      USAGE_BITMAP* map = nullptr;
      if (fs->GenerateBitmap(&map, 3) == ZK_OK) {
        EXPECT_LE(map->GetTotalSetCount(), u32{a->NumSects});
      }
      u32 spanned = 0;
      (void)fs->HasSpannedVolume(&spanned);  // a damaged volume may answer either way: only no crash counts
      CloseNetWareFs(&fs);
    }
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(30));
    EXPECT_EQ(Sha256(images.a) + Sha256(images.b), before);
  }
}

TEST(NwFs, PartitionsWithASpannedVolumeAreMarked) {
  struct Case {
    const char* name;
    std::string vols;
    u32 mark;
  } cases[] = {
      {"SYS over both disks", NwStandardVolumes(), PIM_NW_MIXED_BLOCKS},
      {"V5 alone", "[{\"name\":\"V5\",\"shift\":5,\"segs\":[[0,4960,6400]],\"files\":[{\"name\":\"X\"}]}]", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    Opened o(dir, c.vols);
    ASSERT_TRUE(o.images.ok());
    ASSERT_EQ(o.engine.started(), ZK_OK);
    PART_INFO* pi = o.engine.At(kNwStart, 0);
    ASSERT_TRUE(pi);
    // The mask leaves just the one flag, so other bits in MemberFlags do not affect the result.
    EXPECT_EQ(u32{pi->MemberFlags} & PIM_NW_MIXED_BLOCKS, c.mark);
  }
}

// Each name has 15 characters, the longest that fits, and "(0)" makes 18. Eight of them with seven
// separators give 158 characters. The cut at 120 falls after six names and six separators, so the
// label ends with "LONGVOLUMENAME5(0), ".
TEST(NwFs, TheLabelIsCutAt120Characters) {
  std::string vols = "[";
  std::string full;
  for (int k = 0; k < 8; ++k) {
    const std::string name = "LONGVOLUMENAME" + std::to_string(k);
    // The segments lie end to end, starting right behind the 160 table sectors. The last one, k =
    // 7, starts at 160 + 9800 = 9960, which is the figure expected in the printout below.
    vols += std::string(k ? "," : "") + "{\"name\":\"" + name + "\",\"segs\":[[0," + std::to_string(160 + 1400 * k) +
            ",1400]],\"files\":[]}";
    full += (k ? ", " : "") + name + "(0)";
  }
  vols += "]";
  TempDir dir;
  Opened o(dir, vols);
  ASSERT_TRUE(o.images.ok());
  ASSERT_EQ(o.engine.started(), ZK_OK);
  NETWARE_FILESYSTEM* fs = nullptr;
  ASSERT_EQ(OpenNetWareFs(o.engine.At(kNwStart, 0), &fs), ZK_OK);
  // Larger than the 158 characters of the full text, so the cut comes from the label's own limit
  // and not from the size of the buffer.
  char label[300];
  ASSERT_EQ(fs->GetVolumeLabel(label, sizeof label), ZK_OK);
  ASSERT_GT(full.size(), 120u);
  EXPECT_EQ(std::string(label), full.substr(0, 120));
  EXPECT_EQ(o.images.Query("sorted(r)").find("LONGVOLUMENAME7") != std::string::npos, true);
  // The table printout lists every segment.
  const std::string table = fs->PrintSegmentTable();
  EXPECT_NE(table.find("\nNumber of Segment Entries: 8\n"), std::string::npos) << table;
  EXPECT_NE(table.find("Name               Segs Start Sect Sect in Seg\n"), std::string::npos);
  EXPECT_NE(table.find("LONGVOLUMENAME7(0)    1       9960        1400\n"), std::string::npos) << table;
  CloseNetWareFs(&fs);
}

// Every cut of a copy's and a move's writes fails, and afterwards the source or
// the copy reads whole with every pattern; a copy's source is never written.
TEST(NwRegistry, CutCopiesAndMovesNeverLoseTheVolume) {
  struct Case {
    const char* name;
    u32 moving;
    // The disk whose writes are limited: 1 is the target, 0 holds the source. There is no case for
    // a copy with its source cut, because a copy does not write to that disk.
    u32 disk;
  } cases[] = {{"copy, target cut", 0, 1}, {"move, target cut", 1, 1}, {"move, source cut", 1, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const u32 moving = c.moving;
    // The volumes are made once; every run starts from a copy of them.
    TempDir dir;
    NwVolumes images(dir, NwStandardVolumes());
    ASSERT_TRUE(images.ok());
    const std::string shaA = Sha256(images.a);
    ASSERT_TRUE(images.Save());
    auto copyVolume = [&](const std::string& faults, ZKSTATUS* rc, u64* writes) {
      NwCopyV5(images, 1, moving, c.disk, faults, rc, writes);
    };
    // The writes of an uncut run (a budget no run reaches) give the cuts to try.
    const std::string at = "writes@" + std::to_string(c.disk) + ":";
    ZKSTATUS rc = 1;
    u64 total = 0;
    // ASSERT inside the helper leaves only the helper. This macro makes a fatal failure there end
    // the test as well, instead of letting it go on with a result that was never set.
    ASSERT_NO_FATAL_FAILURE(copyVolume(at + "1000000000", &rc, &total));
    ASSERT_EQ(rc, ZK_OK);
    ASSERT_LT(total, 4000u);
    bool done = false;
    for (const u64 n : SweepPoints(0, total, {}, 16)) {
      SCOPED_TRACE(n);
      rc = 1;
      u64 writes = 0;
      ASSERT_NO_FATAL_FAILURE(copyVolume(at + std::to_string(n), &rc, &writes));
      done = rc == ZK_OK;
      // Success comes only with every write the uncut run made.
      EXPECT_EQ(done, n == total) << rc;
      EXPECT_LE(writes, n);
      const bool source = images.Query("\"V5\" in r and r[\"V5\"][\"segs\"] == 1 and all(f[\"ok\"] for f in "
                                       "r[\"V5\"][\"files\"] if not f[\"flags\"] & 0x21)") == "true";
      const bool copy = CopyQuery(images, "V5~1", "V5",
                                  "\"V5~1\" in r and r[\"V5~1\"][\"segs\"] == 1 and all(f[\"ok\"] for f in "
                                  "r[\"V5~1\"][\"files\"] if not f[\"flags\"] & 0x21)") == "true";
      // The rule behind the order of a move: the source may be taken apart only once the copy is
      // complete. At any cut at least one of the two must therefore be readable, with one segment
      // and the pattern of every live file in place.
      EXPECT_TRUE(source || copy);
      if (!moving) {
        EXPECT_EQ(Sha256(images.a), shaA);
      }
      if (done) {
        EXPECT_TRUE(copy);
        // After a finished run the source is still there if it was a copy, and gone if it was a
        // move.
        EXPECT_EQ(source, !moving);
      }
    }
  }
}
