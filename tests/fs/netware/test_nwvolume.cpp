// The volume table: reading and merging the four copies, the segment objects and
// their lists, checked against nwgen.py's reader.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "engine/disk/PI.h"
#include "fs/netware/NetWareServices.h"
#include "fs/netware/VolumeSegment.h"
#include "nw_Gen.h"

using namespace zktest;

namespace {

// These two numbers are repeated as plain text in Spec and in the label line of Disk, and kArea
// repeats the "area" value there. Change them together, or engine.At(kStart) and the read fault
// further down will point at the wrong sector.
constexpr u32 kStart = 2048;
constexpr u32 kSects = 16384;
constexpr u32 kArea = 248;

// The argument is pasted in as raw JSON members between "area" and the closing brace, so it must
// not be empty and must not begin or end with a comma.
std::string Spec(const std::string& more) {
  return "{\"start\":2048,\"sects\":16384,\"id\":99,\"area\":248," + more + "}";
}

// The steps run in this order because NwMake fills a partition that the label line has already
// created. An empty string means that one of the steps failed, so callers assert on it before they
// open an engine. The image is 16 MiB, or 32768 sectors of 512 bytes, which leaves room for the
// partition's end at 2048 + 16384 = 18432.
std::string Disk(const TempDir& dir, const std::string& spec) {
  const std::string image = dir.File("d.img");
  if (!MakeImage(image, 16u << 20, "label: dos\n2048,16384,65\n")) return "";
  if (!MarkPreferenceSector(image)) return "";
  if (!NwMake(image, spec)) return "";
  return image;
}

// The two segments touch: SYS covers sectors 160 to 4159 and VOL1 begins at 4160. The sync values
// 7 and 5 matter to the rewrite test at the end, which raises VOL1 to 6.
const std::string kTwo =
    "\"volumes\":[{\"name\":\"SYS\",\"sync\":7,\"vstart\":160,\"len\":4000},"
    "{\"name\":\"VOL1\",\"sync\":5,\"vstart\":4160,\"len\":4000}]";

// Prints a table sector in the same text form as the model's r['volumes'], so that the two can be
// compared as strings. Entries start at byte 32 and take 60 bytes; the tuple is name, segment
// number (byte 22), sync (16), start (24) and length (28).
std::string Entries(const u8* table) {
  std::string s = "[";
  for (u32 k = 0; k < VolumeTableEntries(table); ++k) {
    const u8* e = table + 32 + 60 * k;
    // The name has 15 bytes between its length byte and the sync field at 16. A larger length byte
    // is cut here so that sync bytes are not printed as text.
    const u32 n = e[0] > 15 ? 15 : e[0];
    s += std::string(k ? ", " : "") + "[\"" + std::string(reinterpret_cast<const char*>(e + 1), n) +
         "\", " + std::to_string(e[22]) + ", " + std::to_string(NwGet32(e + 16)) + ", " +
         std::to_string(NwGet32(e + 24)) + ", " + std::to_string(NwGet32(e + 28)) + "]";
  }
  return s + "]";
}

}  // namespace

// Replacing by position and sync alone would fail the reordered case. There, position 0 holds VOL1
// with sync 6 in the first copy and SYS with sync 7 in the second; since 7 > 6, SYS would appear
// twice and VOL1 would vanish. In the first case SYS goes from 4 to 6, while V2 stays at 9 because
// the third copy offers 8.
TEST(NwVolume, LaterCopiesReplaceOnlyTheSameSegmentWithAGreaterSync) {
  struct Case {
    const char* name;
    std::string more;
    const char* merged;
  } cases[] = {
      {"copies 1 and 3, sync 4 and 6",
       "\"volumes\":[{\"name\":\"SYS\",\"sync\":4,\"vstart\":160,\"len\":100},"
       "{\"name\":\"V2\",\"sync\":9,\"vstart\":300,\"len\":100}],"
       "\"vcopies\":[{},{\"valid\":0},{\"sync\":{\"0\":6,\"1\":8}},{\"valid\":0}]",
       "[[\"SYS\", 0, 6, 160, 100], [\"V2\", 0, 9, 300, 100]]"},
      {"entry 1 newer in copy 3",
       "\"volumes\":[{\"name\":\"SYS\",\"sync\":4,\"vstart\":160,\"len\":100},"
       "{\"name\":\"V2\",\"sync\":9,\"vstart\":300,\"len\":100}],"
       "\"vcopies\":[{},{\"valid\":0},{\"sync\":{\"1\":10}},{\"valid\":0}]",
       "[[\"SYS\", 0, 4, 160, 100], [\"V2\", 0, 10, 300, 100]]"},
      // A cut after the first copy of a rewrite that moved a volume: the stale
      // copies' entries at the same positions belong to other segments.
      {"reordered table",
       "\"volumes\":[{\"name\":\"VOL1\",\"sync\":6,\"vstart\":160,\"len\":4000},"
       "{\"name\":\"SYS\",\"sync\":7,\"vstart\":4160,\"len\":4000}],"
       "\"vcopies\":[{},{\"volumes\":[{\"name\":\"SYS\",\"sync\":7,\"vstart\":4160,\"len\":4000},"
       "{\"name\":\"VOL1\",\"sync\":5,\"vstart\":8160,\"len\":4000}]},{\"volumes\":[{\"name\":"
       "\"SYS\",\"sync\":7,\"vstart\":4160,\"len\":4000},{\"name\":\"VOL1\",\"sync\":5,\"vstart\":"
       "8160,\"len\":4000}]},{}]",
       "[[\"VOL1\", 0, 6, 160, 4000], [\"SYS\", 0, 7, 4160, 4000]]"},
      {"count 200 reads 8",
       "\"vcount\":200,\"volumes\":[{\"name\":\"A\",\"vstart\":160,\"len\":8},{\"name\":\"B\","
       "\"vstart\":168,\"len\":8},{\"name\":\"C\",\"vstart\":176,\"len\":8},{\"name\":\"D\","
       "\"vstart\":184,\"len\":8},{\"name\":\"E\",\"vstart\":192,\"len\":8},{\"name\":\"F\","
       "\"vstart\":200,\"len\":8},{\"name\":\"G\",\"vstart\":208,\"len\":8},{\"name\":\"H\","
       "\"vstart\":216,\"len\":8}]",
       "[[\"A\", 0, 1, 160, 8], [\"B\", 0, 1, 168, 8], [\"C\", 0, 1, 176, 8], [\"D\", 0, 1, 184, "
       "8], [\"E\", 0, 1, 192, 8], [\"F\", 0, 1, 200, 8], [\"G\", 0, 1, 208, 8], [\"H\", 0, 1, "
       "216, 8]]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string image = Disk(dir, Spec(c.more));
    ASSERT_FALSE(image.empty());
    NwEngine engine(dir, image);
    ASSERT_EQ(engine.started(), ZK_OK);
    PART_INFO* pi = engine.At(kStart);
    ASSERT_NE(pi, nullptr);
    u8 table[512];
    ASSERT_EQ(ReadPartitionVolumeTable(pi, table), ZK_OK);
    // Engine and model are both held to the same literal, so a mistake they share would still show
    // up.
    EXPECT_EQ(Entries(table), c.merged);
    EXPECT_EQ(NwQuery(image, kStart, kSects, "r['volumes']"), c.merged);
    // The record's segment list is the merged table, in table order.
    u32 k = 0;
    // A segment's slot is its position in the merged table, and its entry holds the 60 bytes
    // unchanged. The count after the loop catches a list that ends early or runs on past the
    // table.
    for (VOLUME_SEGMENT* s = pi->NetWareVolumes; s; s = s->nextInPartition, ++k) {
      EXPECT_EQ(s->slot, k);
      EXPECT_EQ(std::memcmp(s->entry, table + 32 + 60 * k, 60), 0);
    }
    EXPECT_EQ(k, VolumeTableEntries(table));
  }
}

// An invalid copy is passed over, but a copy that cannot be read fails the whole call, even if the
// others are good. The first half has no valid copy at all and expects an empty segment list next
// to the error code.
TEST(NwVolume, NoValidCopyOrAnUnreadableOne) {
  TempDir dir;
  const std::string image =
      Disk(dir, Spec(kTwo + ",\"vcopies\":[{\"valid\":0},{\"valid\":0},{\"valid\":0},{\"valid\":0}]"));
  ASSERT_FALSE(image.empty());
  {
    NwEngine engine(dir, image);
    PART_INFO* pi = engine.At(kStart);
    ASSERT_NE(pi, nullptr);
    u8 table[512];
    EXPECT_EQ(ReadPartitionVolumeTable(pi, table), ZK_NO_VOLUME_TABLE);
    EXPECT_EQ(+pi->NetWareVolumes, nullptr);
  }
  // The first engine has gone out of scope by now, so the image is not rewritten while an engine
  // has it open.
  ASSERT_TRUE(NwMake(image, Spec(kTwo)));
  // The fault hits sector 2048 + 248 + 96 = 2392 of disk 0, where one of the table copies lies.
  NwEngine engine(dir, image, "read@0:" + std::to_string(kStart + kArea + 96));
  PART_INFO* pi = engine.At(kStart);
  ASSERT_NE(pi, nullptr);
  u8 table[512];
  EXPECT_EQ(ReadPartitionVolumeTable(pi, table), 50u);
}

TEST(NwVolume, OptionUnsetLoadsNoSegments) {
  TempDir dir;
  const std::string image = Disk(dir, Spec(kTwo));
  ASSERT_FALSE(image.empty());
  // The partition record must be found either way; the option decides just whether its segment
  // list is filled.
  for (bool on : {false, true}) {
    NwEngine engine(dir, image, "", on);
    PART_INFO* pi = engine.At(kStart);
    ASSERT_NE(pi, nullptr);
    EXPECT_EQ(pi->NetWareVolumes != nullptr, on);
  }
}

// Entries are outside input: nothing they say overruns a field, shifts by an
// undefined amount or sends I/O outside the partition; the table is kept as read.
TEST(NwVolume, HostileEntriesAreKeptButRefused) {
  struct Case {
    const char* name;
    std::string entry;
    ZKSTATUS code;
  } cases[] = {
      {"name length 255", "\"namelen\":255,\"name\":\"ABCDEFGHIJKLMNO\"", ZK_OK},
      {"shift 9", "\"shift\":9", ZK_BAD_SEGMENT_SHIFT},
      {"shift 200", "\"shift\":200", ZK_BAD_SEGMENT_SHIFT},
      {"33 segments", "\"segs\":33", ZK_BAD_SEGMENT_TOTAL},
      {"segment 32", "\"num\":32", ZK_BAD_SEGMENT_NUMBER},
      {"start in the table sectors", "\"vstart\":10", ZK_BAD_SEGMENT_START},
      {"no length", "\"len\":0", ZK_BAD_SEGMENT_LENGTH},
      {"end past the partition", "\"vstart\":4294967000,\"len\":4000", ZK_BAD_SEGMENT_LENGTH},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    std::string e = "{\"name\":\"SYS\",\"vstart\":160,\"len\":4000";
    // The case's members follow the defaults, so a repeated key such as "len" depends on the
    // generator's parser keeping the last value. In the last case, 4294967000 + 4000 wraps to 3704
    // in 32 bits, which would look like an end inside the partition; the check must not be fooled
    // by that sum.
    e += "," + c.entry + "}";
    const std::string image = Disk(dir, Spec("\"volumes\":[" + e + "]"));
    ASSERT_FALSE(image.empty());
    const std::string before = Sha256(image);
    NwEngine engine(dir, image);
    PART_INFO* pi = engine.At(kStart);
    ASSERT_NE(pi, nullptr);
    VOLUME_SEGMENT* s = pi->NetWareVolumes;
    // A bad entry still gets a segment object on the list; refusing it is left to Validate.
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->Validate(nullptr), c.code);
    char name[16];
    s->GetName(name);
    // Fifteen characters and the terminator just fill the 16-byte buffer, even when the length
    // byte says 255.
    EXPECT_LE(std::strlen(name), 15u);
    const u32 spb = s->GetSectorsPerBlock();
    // With a shift of 200 the block size must still come out between 1 and 128 sectors. The two
    // calls below have their results dropped, since for such entries it matters that they return,
    // not what they return.
    EXPECT_TRUE(spb >= 1 && spb <= 128);
    (void)s->BlockToSector(s->FirstBlock() + 3);
    (void)s->WholeBlockSectors();
    // Written back as read.
    u8 built[512], read[512];
    // The return value is the number of entries placed in the sector. The comparison starts at
    // byte 32, so the header is not part of it.
    ASSERT_EQ(BuildVolumeTableSector(s, built), 1u);
    ASSERT_EQ(ReadPartitionVolumeTable(pi, read), ZK_OK);
    EXPECT_EQ(std::memcmp(built + 32, read + 32, 60), 0);
    EXPECT_EQ(Sha256(image), before);
  }
}

TEST(NwVolume, SegmentNamesAndLists) {
  u8 entry[60] = {};
  // Byte 20 is the block shift: 3 gives 1 << 3 = 8 sectors per block. Byte 22 is the number that
  // GetNameWithNumber puts in brackets.
  entry[20] = 3;
  entry[22] = 2;
  NwPut32(entry + 24, 160);
  NwPut32(entry + 28, 1000);
  VOLUME_SEGMENT a(nullptr, entry, 0);
  a.SetName("SYS");
  char text[32];
  a.GetNameWithNumber(text);
  EXPECT_STREQ(text, "SYS(2)");
  // The 23 characters are cut to the 15 that fit, and the length byte is set to match.
  a.SetName("A_VERY_LONG_VOLUME_NAME");
  a.GetName(text);
  EXPECT_STREQ(text, "A_VERY_LONG_VOL");
  EXPECT_EQ(+a.entry[0], 15u);
  EXPECT_EQ(a.BlockToSector(5), 160u + 40);
  // Sector 41 of the segment lies inside block 5, because 41 / 8 rounds down.
  EXPECT_EQ(a.SectorToBlock(160 + 41), 5u);

  // Segment a covers 160 to 1159, so b touches it without overlapping and must be accepted. The
  // buffer is reused for the later segments, so the list checks rely on the objects keeping their
  // own bytes.
  NwPut32(entry + 24, 1160);
  VOLUME_SEGMENT b(nullptr, entry, 1);
  NwPut32(entry + 24, 600);   // starts inside a
  VOLUME_SEGMENT inside(nullptr, entry, 2);
  NwPut32(entry + 24, 5000);
  // Start 5000 overlaps nothing, so the refusal below can come from slot 8 alone: the table has
  // slots 0 to 7.
  VOLUME_SEGMENT ninth(nullptr, entry, 8);
  VOLUME_SEGMENT* list = nullptr;
  // The later segment goes in first, to show that the list is ordered by start and that the head
  // pointer moves.
  ASSERT_EQ(InsertSegmentByStart(&b, &list), ZK_OK);
  ASSERT_EQ(InsertSegmentByStart(&a, &list), ZK_OK);
  EXPECT_EQ(list, &a);
  EXPECT_EQ(a.nextInPartition, &b);
  EXPECT_EQ(InsertSegmentByStart(&inside, &list), ZK_BAD_SEGMENT_START);
  EXPECT_EQ(InsertSegmentByStart(&ninth, &list), ZK_SEGMENT_COUNT);
  EXPECT_EQ(FindSegmentBySlot(list, 1), &b);
  EXPECT_EQ(FindSegmentBySlot(list, 5), nullptr);
  // Unlinking returns the segment that followed. When the first one is removed, the head moves on
  // and the new first segment loses its back link.
  EXPECT_EQ(UnlinkSegmentFromPartition(&a, &list), &b);
  EXPECT_EQ(list, &b);
  EXPECT_EQ(b.prevInPartition, nullptr);
  UnlinkSegmentFromPartition(&b, &list);
  EXPECT_EQ(list, nullptr);
}

// A rewrite that reorders the segments, cut after every number of writes: never
// success, and the reader then finds the old table or the new one, whole.
TEST(NwVolume, CutReorderingRewritesFindOldOrNew) {
  const std::string oldTable = "[[\"SYS\", 0, 7, 160, 4000], [\"VOL1\", 0, 5, 4160, 4000]]";
  const std::string newTable = "[[\"VOL1\", 0, 6, 160, 4000], [\"SYS\", 0, 7, 4160, 4000]]";
  // n is the number of writes let through before the fault. A rewrite takes four, one for each
  // copy, so n = 4 is the run that completes.
  for (u32 n = 0; n < 5; ++n) {
    SCOPED_TRACE(n);
    TempDir dir;
    const std::string image = Disk(dir, Spec(kTwo));
    ASSERT_FALSE(image.empty());
    ZKSTATUS rc;
    {
      NwEngine engine(dir, image, "writes@0:" + std::to_string(n));
      PART_INFO* pi = engine.At(kStart);
      ASSERT_NE(pi, nullptr);
      VOLUME_SEGMENT* sys = pi->NetWareVolumes;
      ASSERT_NE(sys, nullptr);
      VOLUME_SEGMENT* vol1 = sys->nextInPartition;
      ASSERT_NE(vol1, nullptr);
      // VOL1 moves to the front: its start and sync change, the order flips.
      NwPut32(vol1->entry + 24, 160);
      NwPut32(vol1->entry + 16, 6);
      NwPut32(sys->entry + 24, 4160);
      VOLUME_SEGMENT* list = pi->NetWareVolumes;
      // Both segments come off before either goes back. With the new starts already in their
      // entries, inserting one next to a stale neighbour could be refused as an overlap or end up
      // in the wrong order.
      UnlinkSegmentFromPartition(vol1, &list);
      UnlinkSegmentFromPartition(sys, &list);
      ASSERT_EQ(InsertSegmentByStart(vol1, &list), ZK_OK);
      ASSERT_EQ(InsertSegmentByStart(sys, &list), ZK_OK);
      pi->NetWareVolumes = list;
      u8 sector[512];
      // Entries follow list order, so the list must be complete before the sector is built.
      ASSERT_EQ(BuildVolumeTableSector(list, sector), 2u);
      rc = WriteVolumeTable(pi, pi->NetWareDataOffset, sector);
    }
    // The engine that made the cut is closed by now, so both readers see just what reached the
    // image.
    const std::string got = NwQuery(image, kStart, kSects, "r['volumes']");
    {
      // The engine reads what the model reads.
      NwEngine engine(dir, image);
      u8 table[512];
      ASSERT_EQ(ReadPartitionVolumeTable(engine.At(kStart), table), ZK_OK);
      EXPECT_EQ(Entries(table), got);
    }
    if (n < 4) {
      EXPECT_NE(rc, ZK_OK);
      // Either table is fine, since it depends on which copies were written. A mixture is not,
      // such as SYS listed twice or both volumes starting at 160.
      EXPECT_TRUE(got == oldTable || got == newTable) << got;
    } else {
      EXPECT_EQ(rc, ZK_OK);
      EXPECT_EQ(got, newTable);
    }
  }
}
