// The NetWare partition after a copy or move, and the volume operations left:
// the copy's fix-up (beside its source, in its place, joining its mirror group),
// a new identity, segments lent to a temporary record, bad sectors, hiding a
// mirror group, duplicate names, copy targets, the copy's read test and progress,
// cuts over a copy inside one partition and hostile sizes.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "engine/core/ErrorList.h"
#include "engine/disk/Disk.h"
#include "engine/disk/LegalOps.h"
#include "engine/disk/PI.h"
#include "engine/disk/PtEdit.h"
#include "engine/fsbase/BadSect.h"
#include "engine/fsbase/UsageBitmap.h"
#include "partops/Move.h"
#include "fs/netware/NetWareArea.h"
#include "fs/netware/NetWareFs.h"
#include "fs/netware/NetWareRegistry.h"
#include "fs/netware/NetWareVolume.h"
#include "fs/netware/RedirectionArea.h"
#include "fs/netware/VolumeSegment.h"
#include "nw_Volumes.h"
#include "progress_Recorder.h"
#include "sweep_Points.h"

using namespace zktest;

namespace {

constexpr u32 kSource = 0x1111;
constexpr u32 kMember = 0x2222;
constexpr u32 kSpare = 23;      // a free spare block of a 248-sector area
constexpr u32 kHome = 1000;     // its home, data-relative, outside every segment

// A segs entry gives the partition index, the first data sector and the length. V5 therefore
// covers data sectors 4960 to 11359, which leaves kHome outside it.
const char* kV5 = "[{\"name\":\"V5\",\"shift\":5,\"segs\":[[0,4960,6400]],"
                  "\"files\":[{\"name\":\"X\",\"blocks\":4},{\"name\":\"Y\",\"blocks\":1,\"deleted\":32}]}]";

// Names come in registry order, each followed by a space, so expected strings need the trailing
// space and an empty registry gives an empty string.
std::string Registered() {
  std::string s;
  for (NW_VOLUME_NODE* n = NetWareRegistryHead(); n; n = n->next) s += std::string(n->name) + " ";
  return s;
}

// The default in get makes a partition without volumes answer "[]" instead of failing the query.
// Only the first three fields of an entry are kept, so the expected strings don't depend on where
// a segment lies.
std::string Table(const std::string& image) {
  return NwQuery(image, kNwStart, kNwSects, "[v[:3] for v in r.get(\"volumes\", [])]");
}

std::string Q(const std::string& image, const std::string& expr) {
  return NwQuery(image, kNwStart, kNwSects, expr);
}

// Builds the value from the highest byte down. The cast to u8 matters where char is signed: a byte
// of 0x80 or more would otherwise be sign-extended and set the upper bits. The caller must have
// four bytes from at onwards.
u32 Le32(const std::string& bytes, size_t at) {
  u32 v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<u8>(bytes[at + i]);
  return v;
}

// Three disks: a the mirror primary holding V5 (with one redirected block), b its
// mirror member, c a sector copy of a's partition.
struct Trio {
  // Returns early with ok still false when an image can't be made, so a test has to check ok
  // before it uses the disks.
  explicit Trio(const TempDir& dir, const std::string& vols = kV5) {
    a = dir.File("a.img");
    b = dir.File("b.img");
    c = dir.File("c.img");
    const std::string table =
        "label: dos\n" + std::to_string(kNwStart) + "," + std::to_string(kNwSects) + ",65\n";
    for (const std::string& image : {a, b, c})
      if (!MakeImage(image, 8u << 20, table) || !MarkPreferenceSector(image)) return;
    // A copyOf of -1 leaves the copy_of entry out. The redirect entry hangs on the identifier, not
    // on the image, so both a and c get it: c starts out with the same identifier and the same
    // redirected block as its source.
    auto part = [](const std::string& image, u32 id, int copyOf) {
      return "{\"image\":\"" + image + "\",\"start\":" + std::to_string(kNwStart) + ",\"sects\":" +
             std::to_string(kNwSects) + ",\"id\":" + std::to_string(id) + ",\"area\":" +
             std::to_string(kNwArea) + ",\"mirror\":[" + std::to_string(kSource) + "," +
             std::to_string(kMember) + "]" + (copyOf >= 0 ? ",\"copy_of\":" + std::to_string(copyOf) : "") +
             (id == kSource ? ",\"redirect\":{\"" + std::to_string(kSpare) + "\":" + std::to_string(kHome) + "}" : "") +
             "}";
    };
    parts = "[" + part(a, kSource, -1) + "," + part(b, kMember, 0) + "," + part(c, kSource, 0) + "]";
    ok = NwMakeVolumes("{\"parts\":" + parts + ",\"vols\":" + vols + "}");
  }
  // This order fixes the disk index passed to engine.At: 0 is a, 1 is b and 2 is c.
  std::string disks() const { return a + ":" + b + ":" + c; }
  std::string a, b, c, parts;
  bool ok = false;
};

struct Opened {
  explicit Opened(const TempDir& dir, const std::string& vols = NwStandardVolumes(), const std::string& faults = "")
      : images(dir, vols), engine(dir, images.ok() ? images.disks() : "", faults) {}
  // Members are built in the order they are declared, and engine reads images in its initializer,
  // so images must stay first. Destruction runs backwards, which closes the engine before the
  // images go. If the images failed, the engine is given an empty disk list; check images.ok()
  // before engine.started().
  NwVolumes images;
  NwEngine engine;
};

}  // namespace

TEST(NwFsCopy, ACopyBesideItsSourceGetsAnIdentityOfItsOwn) {
  for (u32 join : {0u, 1u}) {
    SCOPED_TRACE(join ? "joining the group" : "standing alone");
    TempDir dir;
    Trio t(dir);
    ASSERT_TRUE(t.ok);
    // The spare must hold the data at the outset; otherwise the later checks that the block went
    // home would pass without any work being done.
    ASSERT_EQ(Q(t.c, "r[\"redirected\"]"), "[[" + std::to_string(kSpare) + ", " + std::to_string(kHome) + ", true]]");
    const std::string before = Sha256(t.a) + Sha256(t.b);
    NwEngine engine(dir, t.disks());
    ASSERT_EQ(engine.started(), ZK_OK);
    PART_INFO* a = engine.At(kNwStart, 0);
    PART_INFO* c = engine.At(kNwStart, 2);
    ASSERT_TRUE(a && c);
    ASSERT_EQ(u32{c->Serial}, kSource);
    const u32 aMirror = a->MemberFlags & 3;
    NETWARE_FILESYSTEM* fs = nullptr;
    ASSERT_EQ(OpenNetWareFs(c, &fs), ZK_OK);
    // Both bits are set in the record in both rounds, while the third argument of FixAfterCopy is
    // 0 or the join bit alone. The result thus shows that the argument decides. It also shows when
    // the record's bits are cleared: only after joining.
    c->Flags |= NW_COPY_TAKES_PLACE | NW_COPY_JOINS_GROUP;
    BAD_SECT_LIST bad;
    ASSERT_EQ(fs->FixAfterCopy(&bad, a, join ? NW_COPY_JOINS_GROUP : 0), ZK_OK);
    const u32 id = c->Serial;
    EXPECT_NE(id, kSource);
    EXPECT_NE(id, kMember);
    EXPECT_EQ(fs->PartitionId(), id);
    EXPECT_EQ(u32{c->NetWareDataOffset}, kNwArea);
    CloseNetWareFs(&fs);
    // The copy's own sectors carry the identifier; its redirected data is home.
    EXPECT_EQ(Q(t.c, "[r[\"hotfix\"][\"id\"], r[\"mirror\"][\"id\"]]"),
              "[" + std::to_string(id) + ", " + std::to_string(id) + "]");
    EXPECT_EQ(Q(t.c, "r[\"rt\"][" + std::to_string(kSpare) + "]"), "0");
    EXPECT_EQ(Q(t.c, "r[\"redirected\"]"), "[]");
    // The block is looked up under kSource although the partition now has another identifier: the
    // contents were copied from the source and still carry its pattern. What changes is the place,
    // from the spare back to its home.
    EXPECT_EQ(NwBlock(t.c, kNwStart, kNwArea + kHome, kSource, kHome, 8), "data");
    EXPECT_EQ(Table(t.c), "[[\"V5\", 0, 1]]");
    // One V5 is registered, not two: the copy has its segment table on disk but adds no second
    // volume of that name to the registry.
    EXPECT_EQ(Registered(), "V5 ");
    if (!join) {
      // The source's group is left as it was.
      EXPECT_EQ(Sha256(t.a) + Sha256(t.b), before);
      EXPECT_EQ(u32{a->MemberFlags} & 3, aMirror);
      EXPECT_EQ(Q(t.c, "r[\"mirror\"][\"list\"]"), "[" + std::to_string(id) + "]");
      EXPECT_EQ(u32{c->MemberFlags} & 3, 0u);
      EXPECT_NE(u32{c->Flags} & (NW_COPY_TAKES_PLACE | NW_COPY_JOINS_GROUP), 0u);
    } else {
      // The new identifier goes to the end of the list, behind the two members already there, and
      // the same list has to reach the three disks, the source's and the other member's included.
      const std::string group = "[" + std::to_string(kSource) + ", " + std::to_string(kMember) + ", " +
                                std::to_string(id) + "]";
      for (const std::string& image : {t.a, t.b, t.c}) EXPECT_EQ(Q(image, "r[\"mirror\"][\"list\"]"), group);
      EXPECT_EQ(u32{c->MemberFlags} & 3, PIM_NW_MIRROR_1);
      EXPECT_EQ(u32{c->Flags} & (NW_COPY_TAKES_PLACE | NW_COPY_JOINS_GROUP), 0u);
    }
  }
}

TEST(NwFsCopy, ACopyTakingItsSourcesPlaceTakesItsIdentityAndSegments) {
  TempDir dir;
  Trio t(dir);
  ASSERT_TRUE(t.ok);
  const std::string memberBefore = Sha256(t.b);
  NwEngine engine(dir, t.disks());
  ASSERT_EQ(engine.started(), ZK_OK);
  PART_INFO* a = engine.At(kNwStart, 0);
  PART_INFO* c = engine.At(kNwStart, 2);
  ASSERT_TRUE(a && c);
  const u32 aMirror = a->MemberFlags & 3;
  ASSERT_EQ(aMirror, PIM_NW_MIRROR_2);
  // Serial and the mirror bits are spoiled first, so the matches with the source further down can
  // only come from FixAfterCopy and not from the values c was opened with.
  c->Serial = 0x7777;
  c->MemberFlags &= ~3u;
  NETWARE_FILESYSTEM* fs = nullptr;
  ASSERT_EQ(OpenNetWareFs(c, &fs), ZK_OK);
  // A null bad sector list is accepted here, unlike a null source.
  ASSERT_EQ(fs->FixAfterCopy(nullptr, a, NW_COPY_TAKES_PLACE), ZK_OK);
  CloseNetWareFs(&fs);
  EXPECT_EQ(u32{c->Serial}, kSource);
  EXPECT_EQ(u32{c->MemberFlags} & 3, aMirror);
  EXPECT_EQ(u32{a->MemberFlags} & 3, 0u);
  EXPECT_TRUE(a->NetWareVolumes == nullptr);
  // The segment records themselves have changed hands: a's list is empty, and each record hanging
  // on c must name c as its owner, or later access through the volume would go to the old
  // partition.
  for (VOLUME_SEGMENT* s = c->NetWareVolumes; s; s = s->nextInPartition) EXPECT_EQ(s->GetOwner(), c);
  // The source's segments are gone; its mirror member was not reached.
  EXPECT_EQ(Table(t.a), "[]");
  EXPECT_EQ(Sha256(t.b), memberBefore);
  EXPECT_EQ(Table(t.c), "[[\"V5\", 0, 1]]");
  EXPECT_EQ(NwBlock(t.c, kNwStart, kNwArea + kHome, kSource, kHome, 8), "data");
  NETWARE_VOLUME* v = nullptr;
  // Opening by name goes through the registry, so this shows that the volume is still found after
  // its segments moved and that its structures check without findings on the new partition.
  ASSERT_EQ(NetWareOpenVolumeByName("V5", kNwLocalKey, &v, 0), ZK_OK);
  ASSERT_TRUE(v);
  ERROR_LIST list;
  EXPECT_EQ(v->Check(&list), ZK_OK);
  EXPECT_EQ(NwCodes(list, true), "");
  EXPECT_EQ(NetWareReleaseVolume(&v), ZK_OK);
}

TEST(NwFsCopy, FixAfterCopyRefusesAMissingSource) {
  TempDir dir;
  Opened o(dir);
  ASSERT_TRUE(o.images.ok());
  ASSERT_EQ(o.engine.started(), ZK_OK);
  PART_INFO* a = o.engine.At(kNwStart, 0);
  NETWARE_FILESYSTEM* fs = nullptr;
  ASSERT_EQ(OpenNetWareFs(a, &fs), ZK_OK);
  const std::string before = Sha256(o.images.a);
  EXPECT_EQ(fs->FixAfterCopy(nullptr, nullptr, 0), ZK_BAD_PARAMETER);
  // A partition can't be its own source either: fs was opened on a, and naming a as the source
  // gives the same code as null. The hash below shows that neither refusal wrote to the disk.
  EXPECT_EQ(fs->FixAfterCopy(nullptr, a, 0), ZK_BAD_PARAMETER);
  CloseNetWareFs(&fs);
  EXPECT_EQ(Sha256(o.images.a), before);
}

TEST(NwFsCopy, ANewIdentityOfAHeaderPartitionGoesIntoSectorZero) {
  TempDir dir;
  const std::string a = dir.File("a.img");
  ASSERT_TRUE(MakeImage(a, 8u << 20, "label: dos\n" + std::to_string(kNwStart) + "," + std::to_string(kNwSects) + ",65\n"));
  ASSERT_TRUE(MarkPreferenceSector(a));
  const std::string parts = "[{\"image\":\"" + a + "\",\"start\":" + std::to_string(kNwStart) + ",\"sects\":" +
                            std::to_string(kNwSects) + ",\"id\":4660,\"header\":1,\"area\":0}]";
  ASSERT_TRUE(NwMakeVolumes("{\"parts\":" + parts + ",\"vols\":" + std::string(kV5) + "}"));
  const std::string sector0 = ReadSectors(a, kNwStart, 1);
  NwEngine engine(dir, a);
  ASSERT_EQ(engine.started(), ZK_OK);
  PART_INFO* pi = engine.At(kNwStart, 0);
  ASSERT_TRUE(pi);
  NETWARE_FILESYSTEM* fs = nullptr;
  ASSERT_EQ(OpenNetWareFs(pi, &fs), ZK_OK);
  ASSERT_TRUE(fs->header);
  ASSERT_EQ(fs->NewIdentity(), ZK_OK);
  const u32 id = pi->Serial;
  EXPECT_NE(id, 4660u);
  EXPECT_EQ(fs->PartitionId(), id);
  CloseNetWareFs(&fs);
  const std::string now = ReadSectors(a, kNwStart, 1);
  // The identifier sits in bytes 24 to 27 of sector 0, low byte first, which is why the comparison
  // below cuts out exactly those four bytes.
  EXPECT_EQ(Le32(now, 24), id);
  // Only the identifier changed.
  EXPECT_EQ(now.substr(0, 24) + now.substr(28), sector0.substr(0, 24) + sector0.substr(28));
  EXPECT_EQ(Q(a, "r[\"header_id\"]"), std::to_string(id));
}

TEST(NwFsCopy, TheAreaHeaderDropsTableLocationsItDoesNotNeed) {
  TempDir dir;
  Opened o(dir);
  ASSERT_TRUE(o.images.ok());
  ASSERT_EQ(o.engine.started(), ZK_OK);
  PART_INFO* a = o.engine.At(kNwStart, 0);
  NETWARE_FILESYSTEM* fs = nullptr;
  ASSERT_EQ(OpenNetWareFs(a, &fs), ZK_OK);
  ASSERT_TRUE(fs->area);
  // Taken before the write, so the entry that is needed can be compared with its old bytes.
  // Locations start at byte 28 and are 16 bytes apart; the stray one is entry 3, at byte 76.
  const std::string first = ReadSectors(o.images.a, kNwStart + 32, 1);
  // A stray location past the one table block the area needs.
  NwPut32(fs->area->header + 28 + 16 * 3, 200);
  fs->SetPartitionId(0x4242);
  ASSERT_EQ(WriteAreaHeader(fs), ZK_OK);
  EXPECT_EQ(fs->PartitionId(), 0x4242u);
  CloseNetWareFs(&fs);
  // The header is kept four times, at sectors 32, 64, 96 and 128 of the partition. WriteAreaHeader
  // has to renew each copy, with the new identifier, entry 0 as it was and entry 3 zeroed.
  for (u32 copy = 1; copy <= 4; ++copy) {
    const std::string s = ReadSectors(o.images.a, kNwStart + 32 * copy, 1);
    EXPECT_EQ(s.substr(0, 8), "HOTFIX00");
    EXPECT_EQ(Le32(s, 8), 0x4242u);
    EXPECT_EQ(Le32(s, 28 + 16 * 3), 0u);
    EXPECT_EQ(s.substr(28, 16), first.substr(28, 16));
  }
  EXPECT_EQ(Q(o.images.a, "r[\"hotfix\"][\"counter\"]"), "2");
}

TEST(NwFsCopy, SegmentsLentToATemporaryRecordComeBack) {
  TempDir dir;
  Opened o(dir);
  ASSERT_TRUE(o.images.ok());
  ASSERT_EQ(o.engine.started(), ZK_OK);
  PART_INFO* a = o.engine.At(kNwStart, 0);
  ASSERT_TRUE(a && a->NetWareVolumes);
  u32 own = 0;
  {
    // The partition's own count, taken before any lending, is the measure for the map made through
    // the temporary record.
    NETWARE_FILESYSTEM* fs = nullptr;
    ASSERT_EQ(OpenNetWareFs(a, &fs), ZK_OK);
    USAGE_BITMAP* map = nullptr;
    ASSERT_EQ(fs->GenerateBitmap(&map, 3), ZK_OK);
    own = map->GetTotalSetCount();
    CloseNetWareFs(&fs);
  }
  for (u32 finish : {0u, 1u}) {
    SCOPED_TRACE(finish ? "bound back to the partition" : "closed early");
    PART_INFO* clone = ClonePartInfo(a);
    ASSERT_TRUE(clone);
    // The clone starts as a copy of a's record. Its FileSystem pointer is cleared so that the
    // object built on it below doesn't share one with a.
    clone->FileSystem = nullptr;
    a->Flags |= PI_MOVING;
    {
      // The scope matters: in the round that closes early nothing ends the lending explicitly, so
      // the destructor has to give the segments back before the owner check after the block.
      NETWARE_FILESYSTEM fs(clone);
      ASSERT_EQ(fs.Init(), ZK_OK);
      BAD_SECT_LIST bad;
      USAGE_BITMAP* map = nullptr;
      ASSERT_EQ(fs.GenerateBitmapWithBadList(&map, &bad, a), ZK_OK);
      ASSERT_TRUE(map);
      // The temporary record sees every segment and maps what the partition maps.
      EXPECT_EQ(map->GetTotalSetCount(), own);
      EXPECT_EQ(fs.segmentsLent, 1u);
      // Lending changes only the owner. The segments stay linked in a's list, so the loop walks a
      // and expects clone.
      for (VOLUME_SEGMENT* s = a->NetWareVolumes; s; s = s->nextInPartition) EXPECT_EQ(s->GetOwner(), clone);
      if (finish) {
        fs.SetPartInfo(a);
        // Sectors go in as absolute disk sectors. SetBadSectors takes off the partition's start,
        // in the list it is given: StartSect + 900 becomes 900. A caller must not use that list as
        // absolute afterwards.
        ASSERT_EQ(bad.Add(a->StartSect + 5), ZK_OK);
        ASSERT_EQ(bad.Add(a->StartSect + 900), ZK_OK);
        EXPECT_EQ(fs.SetBadSectors(&bad), ZK_OK);
        // The caller's list is partition-relative now.
        EXPECT_EQ(bad.GetAt(0), 5u);
        EXPECT_EQ(bad.GetAt(1), 900u);
        EXPECT_EQ(fs.segmentsLent, 0u);
      }
    }
    for (VOLUME_SEGMENT* s = a->NetWareVolumes; s; s = s->nextInPartition) EXPECT_EQ(s->GetOwner(), a);
    // The clone must hold no segments by the time it is freed, since the records belong to a's
    // list and are used again in the next round.
    EXPECT_TRUE(clone->NetWareVolumes == nullptr);
    a->Flags &= ~PI_MOVING;
    ASSERT_EQ(FreePartInfoClone(&clone), ZK_OK);
  }
  // Bad sectors refuse the map; a segment owned elsewhere refuses the lending.
  PART_INFO* clone = ClonePartInfo(a);
  ASSERT_TRUE(clone);
  clone->FileSystem = nullptr;
  a->Flags |= PI_MOVING;
  {
    NETWARE_FILESYSTEM fs(clone);
    ASSERT_EQ(fs.Init(), ZK_OK);
    BAD_SECT_LIST bad;
    ASSERT_EQ(bad.Add(a->StartSect + 7), ZK_OK);
    USAGE_BITMAP* map = nullptr;
    EXPECT_EQ(fs.GenerateBitmapWithBadList(&map, &bad, a), 1035u);
    EXPECT_EQ(map, nullptr);
    // Ends whatever the refused call had begun, so that the second attempt meets the foreign owner
    // set below and not a leftover of the first.
    fs.EndLending();
    PART_INFO* other = o.engine.At(kNwStart, 1);
    // One segment owned by a partition that is neither a nor the clone is enough to refuse the
    // lending. The owner is put back afterwards by hand; the loop below then shows that the
    // refusal left no segment with the clone.
    a->NetWareVolumes->SetOwner(other);
    BAD_SECT_LIST none;
    EXPECT_EQ(fs.GenerateBitmapWithBadList(&map, &none, a), ZK_LENT_OWNER);
    a->NetWareVolumes->SetOwner(a);
  }
  a->Flags &= ~PI_MOVING;
  for (VOLUME_SEGMENT* s = a->NetWareVolumes; s; s = s->nextInPartition) EXPECT_EQ(s->GetOwner(), a);
  ASSERT_EQ(FreePartInfoClone(&clone), ZK_OK);
}

TEST(NwFsCopy, HidingReachesTheWholeMirrorGroupWhenAsked) {
  for (u32 all : {0u, 1u}) {
    SCOPED_TRACE(all ? "every member" : "this partition");
    TempDir dir;
    Trio t(dir);
    ASSERT_TRUE(t.ok);
    NwEngine engine(dir, t.disks());
    ASSERT_EQ(engine.started(), ZK_OK);
    PART_INFO* a = engine.At(kNwStart, 0);
    PART_INFO* b = engine.At(kNwStart, 1);
    PART_INFO* c = engine.At(kNwStart, 2);
    ASSERT_TRUE(a && b && c);
    NETWARE_FILESYSTEM* fs = nullptr;
    // The call is made on b, the member that isn't the primary, so with all set the change has to
    // travel through the mirror list to a.
    ASSERT_EQ(OpenNetWareFs(b, &fs), ZK_OK);
    ASSERT_EQ(fs->HideWithMirrors(all), ZK_OK);
    CloseNetWareFs(&fs);
    auto type = [](const std::string& image) {
      // Byte 4 of the first partition table entry, which starts at byte 446 of the disk's first
      // sector, is the type. It goes from 0x65 to 0x3D, and the record in memory must follow the
      // disk.
      return static_cast<u32>(static_cast<u8>(ReadSectors(image, 0, 1)[446 + 4]));
    };
    EXPECT_EQ(type(t.b), 0x3Du);
    EXPECT_EQ(u32{b->Type}, 0x3Du);
    EXPECT_EQ(type(t.a), all ? 0x3Du : 0x65u);
    EXPECT_EQ(u32{a->Type}, all ? 0x3Du : 0x65u);
    // The copy is no listed member's record.
    EXPECT_EQ(type(t.c), 0x65u);
  }
}

TEST(NwRegistry, DuplicateNamesAreFoundOnLocalPartitions) {
  struct Case {
    const char* name;
    bool trio;
    u32 numbers;
    u32 found;
    const char* text;
    // Disks count from 1 here, so 3 is image c, while engine.At counts from 0; hence the k.disk -
    // 1 below. SYS has a segment on each of two disks under one name, and that must not count as a
    // duplicate.
    u32 disk;
  } cases[] = {
      {"spanned SYS, names only", false, 0, 0, "", 0},
      {"spanned SYS, with numbers", false, 1, 0, "", 0},
      {"a copy beside its source", true, 0, 1, "V5", 3},
      {"a copy beside its source, with numbers", true, 1, 1, "V5(0)", 3},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    TempDir dir;
    std::string disks;
    std::unique_ptr<Trio> t;
    std::unique_ptr<NwVolumes> images;
    if (k.trio) {
      t = std::make_unique<Trio>(dir);
      ASSERT_TRUE(t->ok);
      disks = t->disks();
    } else {
      images = std::make_unique<NwVolumes>(dir, NwStandardVolumes());
      ASSERT_TRUE(images->ok());
      disks = images->disks();
    }
    NwEngine engine(dir, disks);
    ASSERT_EQ(engine.started(), ZK_OK);
    u32 disk = 0, part = 0;
    char name[32] = "unchanged";
    EXPECT_EQ(NetWareFindDuplicateName(&disk, &part, name, k.numbers), k.found);
    if (!k.found) continue;
    EXPECT_EQ(std::string(name), k.text);
    EXPECT_EQ(disk, k.disk);
    u32 position = 0;
    u32 d = 1;
    for (DISK_INFO* di = g_DiskList; di; di = di->Next, ++d)
      if (d == k.disk) {
        u32 p = 0;
        // The increment comes first in the condition and so runs for each record, matching or not.
        // That makes p the 1-based place in the disk's whole list, which is what the function
        // reports in part.
        for (PART_INFO* pi = di->FirstPi; pi; pi = pi->Next)
          if (++p && pi == engine.At(kNwStart, k.disk - 1)) position = p;
      }
    EXPECT_EQ(part, position);
  }
}

TEST(NwRegistry, TargetsAreTheRegionsThatHoldTheVolume) {
  struct Case {
    const char* volume;
    u32 marks;
  } cases[] = {{"V5", 1}, {"SYS", 0}, {"NOSUCH", 0}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.volume);
    TempDir dir;
    Opened o(dir);
    ASSERT_TRUE(o.images.ok());
    ASSERT_EQ(o.engine.started(), ZK_OK);
    PART_INFO* a = o.engine.At(kNwStart, 0);
    PART_INFO* b = o.engine.At(kNwStart, 1);
    // Marked beforehand to show that the count also clears a stale mark: a has too little room in
    // both cases that get as far as the flag checks.
    a->Flags |= PI_COPY_CANDIDATE;
    EXPECT_EQ(NetWareCountTargets(k.volume, kNwLocalKey), k.marks);
    // With an unknown volume only the count is checked; nothing is asserted about the marks.
    if (std::strcmp(k.volume, "NOSUCH") == 0) continue;
    // Too little room on the first disk, V5's size after SYS's segment on the second.
    EXPECT_EQ(u32{a->Flags} & PI_COPY_CANDIDATE, 0u);
    EXPECT_EQ(u32{b->Flags} & PI_COPY_CANDIDATE, k.marks ? PI_COPY_CANDIDATE : 0u);
  }
}

TEST(NwFs, ThePartitionSegmentTablePrintsEverySegment) {
  TempDir dir;
  Opened o(dir);
  ASSERT_TRUE(o.images.ok());
  ASSERT_EQ(o.engine.started(), ZK_OK);
  // The Segs column counts the volume's segments wherever they lie, so SYS shows 2 although one
  // row of it is here. The starts fit together: SYS runs from 160 for 4800 sectors, and V5 begins
  // at 4960.
  const std::string text = PrintPartitionSegmentTable(o.engine.At(kNwStart, 0));
  EXPECT_EQ(text,
            "\nNumber of Segment Entries: 2\n"
            "Name               Segs Start Sect Sect in Seg\n"
            "SYS            (0)    2        160        4800\n"
            "V5             (0)    1       4960        6400\n");
}

TEST(NwRegistry, TheCopysReadTestAndProgressRecords) {
  struct Case {
    const char* name;
    u32 moving;
    u32 test;
    std::string faults;
    ZKSTATUS rc;
  } cases[] = {
      {"copy with the test", 0, 1, "", ZK_OK},
      {"move without the test", 1, 0, "", ZK_OK},
      {"an unreadable target sector", 0, 1,
       "read@1:" + std::to_string(kNwStart + kNwArea + 9000), ZK_TOO_MANY_BAD},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    Opened o(dir, NwStandardVolumes(), c.faults);
    ASSERT_TRUE(o.images.ok());
    ASSERT_EQ(o.engine.started(), ZK_OK);
    const std::string shaA = Sha256(o.images.a);
    const std::string tableB = Table(o.images.b);
    NETWARE_FILESYSTEM* fs = nullptr;
    ASSERT_EQ(OpenNetWareFs(o.engine.At(kNwStart, 1), &fs), ZK_OK);
    // Must exist before the copy starts, or the texts and percentages it collects would be missed.
    ProgressRecorder shown;
    EXPECT_EQ(NetWareCopyVolume("V5", kNwLocalKey, fs, nullptr, c.moving, c.test, 0), c.rc);
    CloseNetWareFs(&fs);
    EXPECT_EQ(shown.textShown.count("Checking for bad sectors"), c.test ? 1u : 0u);
    if (c.rc != ZK_OK) {
      // The refused copy is gone again; the source was never written.
      EXPECT_EQ(Table(o.images.b), tableB);
      EXPECT_EQ(Sha256(o.images.a), shaA);
      EXPECT_EQ(Registered(), "SYS V5 ");
      continue;
    }
    EXPECT_EQ(shown.textShown.count(c.moving ? "Moving volume" : "Copying volume"), 1u);
    EXPECT_EQ(shown.maxPercent, 100u);
    // The target gets the name V5~1 because V5 is still registered while the copy is made. A move
    // drops V5 at the end but doesn't rename the copy back.
    EXPECT_EQ(Registered(), c.moving ? "SYS V5~1 " : "SYS V5 V5~1 ");
  }
}

// A copy and a move inside one partition: every cut of its writes fails, and
// the source or the copy always reads whole.
TEST(NwRegistry, CutCopiesInsideOnePartitionNeverLoseTheVolume) {
  // The volume is kept short, 3200 sectors from 160, so that a second one of its size has room
  // behind it in the same partition.
  const std::string vols = "[{\"name\":\"V5\",\"shift\":5,\"segs\":[[0,160,3200]],"
                           "\"files\":[{\"name\":\"X\",\"blocks\":4},{\"name\":\"Y\",\"blocks\":1,\"deleted\":32}]}]";
  for (u32 moving : {0u, 1u}) {
    SCOPED_TRACE(moving ? "move" : "copy");
    // The volumes are made once; every run starts from a copy of them.
    TempDir dir;
    NwVolumes images(dir, vols);
    ASSERT_TRUE(images.ok());
    ASSERT_TRUE(images.Save());
    // The writes of an uncut run (a budget no run reaches) give the cuts to try.
    ZKSTATUS rc = 1;
    u64 total = 0;
    ASSERT_NO_FATAL_FAILURE(NwCopyV5(images, 0, moving, 0, "writes@0:1000000000", &rc, &total));
    ASSERT_EQ(rc, ZK_OK);
    ASSERT_LT(total, 4000u);
    bool done = false;
    for (const u64 n : SweepPoints(0, total, {}, 20)) {
      SCOPED_TRACE(n);
      // Set to a failure value before each run, so a run that never stores its result can't pass
      // for a success.
      rc = 1;
      u64 writes = 0;
      ASSERT_NO_FATAL_FAILURE(NwCopyV5(images, 0, moving, 0, "writes@0:" + std::to_string(n), &rc, &writes));
      done = rc == ZK_OK;
      // Success comes only with every write the uncut run made.
      EXPECT_EQ(done, n == total) << rc;
      EXPECT_LE(writes, n);
      const std::string whole = "all(f[\"ok\"] for f in r[\"%\"][\"files\"] if not f[\"flags\"] & 0x21)";
      auto reads = [&](const std::string& name) {
        // The test for the name comes first and short-circuits, so a missing volume reads as false
        // instead of failing the query. The name then replaces the first % in the text, which has
        // to stay the only one.
        std::string e = "\"" + name + "\" in r and " + whole;
        e.replace(e.find('%'), 1, name);
        std::string parts = images.parts;
        // The alias goes in before the first closing brace, that is, into the first partition's
        // object. This works only as long as that object has no nested braces.
        parts.replace(parts.find('}'), 1, ",\"alias\":{\"V5~1\":\"V5\"}}");
        return NwVolumeQuery(parts, e) == "true";
      };
      const bool source = reads("V5");
      const bool copy = reads("V5~1");
      EXPECT_TRUE(source || copy);
      if (done) {
        EXPECT_TRUE(copy);
        EXPECT_EQ(source, !moving);
        EXPECT_EQ(Q(images.a, "[v[:2] for v in r[\"volumes\"]]"),
                  moving ? "[[\"V5~1\", 0]]" : "[[\"V5\", 0], [\"V5~1\", 0]]");
      }
    }
  }
}

// A copy size that passes 32 bits is refused before anything is written.
TEST(NwRegistry, ACopySizePastThirtyTwoBitsFindsNoRegion) {
  TempDir dir;
  Opened o(dir);
  ASSERT_TRUE(o.images.ok());
  ASSERT_EQ(o.engine.started(), ZK_OK);
  NETWARE_VOLUME* v = nullptr;
  ASSERT_EQ(NetWareOpenVolumeByName("V5", kNwLocalKey, &v, 0), ZK_OK);
  ASSERT_TRUE(v);
  ASSERT_EQ(v->sectorsPerBlock, 32u);
  // 32 sectors x 0x08000001 blocks wraps to 32 sectors in 32 bits.
  v->blockCount = 0x08000001u;
  ASSERT_EQ(NetWareReleaseVolume(&v), ZK_OK);
  const std::string before = Sha256(o.images.a) + Sha256(o.images.b);
  NETWARE_FILESYSTEM* fs = nullptr;
  ASSERT_EQ(OpenNetWareFs(o.engine.At(kNwStart, 1), &fs), ZK_OK);
  EXPECT_EQ(NetWareCopyVolume("V5", kNwLocalKey, fs, nullptr, 0, 0, 0), ZK_NO_SUCH_REGION);
  CloseNetWareFs(&fs);
  EXPECT_EQ(Sha256(o.images.a) + Sha256(o.images.b), before);
  EXPECT_EQ(Registered(), "SYS V5 ");
}

// Sizes of the system area that do not fit the partition: a clear code or
// finding in seconds, nothing written.
TEST(NwFs, HostileAreaSizesGiveCodesWithoutWrites) {
  struct Case {
    const char* name;
    bool header;
    u32 offset;   // of the size field in sector 0 or in every HOTFIX00 copy
    u32 value;
    // Sizes that are too small stop Init with a code. Sizes that are too large still open, and the
    // volume check has to report them in codes.
    ZKSTATUS init;
    const char* codes;
  } cases[] = {
      {"header size 0", true, 20, 0, ZK_BAD_REDIRECT_AREA, ""},
      {"header size 31", true, 20, 31, ZK_BAD_REDIRECT_AREA, ""},
      {"header size 191", true, 20, 191, ZK_BAD_REDIRECT_AREA, ""},
      {"header size past the partition", true, 20, kNwSects + 4096, ZK_OK, "1467/96 "},
      {"header size 0xFFFFFFFF", true, 20, 0xFFFFFFFFu, ZK_OK, "1467/96 "},
      // The area's own check finds it as well.
      {"area data size past the partition", false, 20, kNwSects, ZK_OK, "1467/64 1467/96 "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string a = dir.File("a.img");
    ASSERT_TRUE(MakeImage(a, 8u << 20, "label: dos\n" + std::to_string(kNwStart) + "," + std::to_string(kNwSects) + ",65\n"));
    ASSERT_TRUE(MarkPreferenceSector(a));
    const std::string parts = "[{\"image\":\"" + a + "\",\"start\":" + std::to_string(kNwStart) + ",\"sects\":" +
                              std::to_string(kNwSects) + ",\"id\":4660," +
                              (c.header ? "\"header\":1,\"area\":0" : "\"area\":" + std::to_string(kNwArea)) + "}]";
    ASSERT_TRUE(NwMakeVolumes("{\"parts\":" + parts + ",\"vols\":" + std::string(kV5) + "}"));
    std::string value(4, '\0');
    for (int i = 0; i < 4; ++i) value[i] = static_cast<char>(c.value >> (8 * i));
    // The four area copies get the same bad size, so no intact copy is left to fall back on. A
    // header partition has the field in sector 0 alone.
    const std::vector<u32> sectors = c.header ? std::vector<u32>{0} : std::vector<u32>{32, 64, 96, 128};
    for (u32 s : sectors) {
      std::string sector = ReadSectors(a, kNwStart + s, 1);
      sector.replace(c.offset, 4, value);
      ASSERT_TRUE(WriteSectors(a, kNwStart + s, sector));
    }
    // Hashed after the size was patched in, so the comparison at the end covers only what the
    // engine does.
    const std::string before = Sha256(a);
    const auto t0 = std::chrono::steady_clock::now();
    {
      NwEngine engine(dir, a);
      ASSERT_EQ(engine.started(), ZK_OK);
      PART_INFO* pi = engine.At(kNwStart, 0);
      ASSERT_TRUE(pi);
      // Catches an unsigned wrap: subtracting an area larger than the partition would give a huge
      // free count.
      EXPECT_LE(u64{pi->FreeSects}, u64{pi->NumSects});
      NETWARE_FILESYSTEM* fs = nullptr;
      EXPECT_EQ(OpenNetWareFs(pi, &fs), c.init);
      if (fs) {
        ERROR_LIST list;
        EXPECT_EQ(fs->CheckVolumes(&list, 1), ZK_OK);
        EXPECT_EQ(NwCodes(list, true), c.codes);
        EXPECT_LE(u64{fs->CountFreeSectors()}, u64{pi->NumSects});
        CloseNetWareFs(&fs);
      }
    }
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(30));
    EXPECT_EQ(Sha256(a), before);
  }
}

// A NetWare partition moved to a lower start through the engine: the mover reads
// the volumes through its temporary record, so every block goes along.
TEST(NwFsCopy, APartitionMovedDownKeepsItsVolumes) {
  // Moves go by whole cylinders of 255 x 63 sectors.
  constexpr u32 kCyl = 16065;
  constexpr u32 kOld = 2 * kCyl;
  constexpr u32 kNew = kCyl;
  TempDir dir;
  const std::string a = dir.File("a.img");
  ASSERT_TRUE(MakeImage(a, 24u << 20, "label: dos\n" + std::to_string(kOld) + "," + std::to_string(kNwSects) + ",65\n"));
  ASSERT_TRUE(MarkPreferenceSector(a));
  // Takes the start as a parameter so that the same questions can be put to the old place before
  // the move and to the new one after it.
  auto parts = [&](u32 start) {
    return "[{\"image\":\"" + a + "\",\"start\":" + std::to_string(start) + ",\"sects\":" +
           std::to_string(kNwSects) + ",\"id\":4660,\"area\":" + std::to_string(kNwArea) + "}]";
  };
  ASSERT_TRUE(NwMakeVolumes("{\"parts\":" + parts(kOld) + ",\"vols\":" + std::string(kV5) + "}"));
  const std::string whole = "all(f[\"ok\"] for f in r[\"V5\"][\"files\"] if not f[\"flags\"] & 0x21)";
  ASSERT_EQ(NwVolumeQuery(parts(kOld), whole), "true");
  // None of these values may depend on where the partition starts, so the answers before and after
  // the move must be equal as text.
  const std::string shape = "[r[\"V5\"][\"fat_chain\"], r[\"V5\"][\"dir_chain\"], r[\"V5\"][\"used\"], r[\"V5\"][\"mirror_agrees\"]]";
  const std::string before = NwVolumeQuery(parts(kOld), shape);
  {
    NwEngine engine(dir, a);
    ASSERT_EQ(engine.started(), ZK_OK);
    PART_INFO* pi = engine.At(kOld, 0);
    ASSERT_TRUE(pi);
    // NetWare partitions move only when every kind may.
    zkAllowMoveAny();
    ASSERT_EQ(enMove(pi, kNew, 0), ZK_OK);
    EXPECT_EQ(u32{pi->StartSect}, kNew);
    for (VOLUME_SEGMENT* s = pi->NetWareVolumes; s; s = s->nextInPartition) EXPECT_EQ(s->GetOwner(), pi);
    // The loop above passes on an empty list too; this makes sure the partition still has its
    // segments.
    ASSERT_TRUE(pi->NetWareVolumes != nullptr);
  }
  EXPECT_EQ(NwVolumeQuery(parts(kNew), whole), "true");
  EXPECT_EQ(NwVolumeQuery(parts(kNew), shape), before);
}
