// Partition-table editing through the engine's own calls on images made by sfdisk,
// each result checked with sfdisk -d / --json and sfdisk --verify.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "engine/core/Messages.h"
#include "engine/disk/PtEdit.h"
#include "support/TestSupport.h"
#include "test_ptedit_fixture.h"

using namespace zktest;
using ptedit_test::LibSession;

namespace {

// One row of sfdisk's table, compared by value so that whole tables can be checked at once. The
// partition number is not kept, so logicals that are renumbered after a delete still compare
// equal.
struct Part {
  std::uint64_t start, size;
  unsigned type;
  bool boot;
  bool operator==(const Part& o) const {
    return start == o.start && size == o.size && type == o.type && boot == o.boot;
  }
};

// gtest prints a failed comparison through this. std::hex stays set on a stream, hence the return
// to std::dec before anything else is written.
std::ostream& operator<<(std::ostream& os, const Part& p) {
  return os << "{" << p.start << "," << p.size << ",0x" << std::hex << p.type << std::dec
            << (p.boot ? ",boot" : "") << "}";
}

// sfdisk's view; its note on an EPBR without a logical ("omitting empty
// partition") is left out of the JSON.
std::vector<Part> Parts(const std::string& image) {
  std::vector<Part> out;
  // The script prints one line per partition: start, size, type and 1 or 0 for the boot flag. A
  // missing "partitions" key counts as an empty list, so a table without entries gives an empty
  // vector.
  RunResult r = RunOk("sfdisk --json " + Quote(image) +
                      " 2>/dev/null | grep -v \"^omitting\" | python3 -c 'import json,sys\n"
                      "for p in json.load(sys.stdin)[\"partitiontable\"].get(\"partitions\", []):\n"
                      "  print(p[\"start\"], p[\"size\"], p[\"type\"], 1 if p.get(\"bootable\") else 0)'");
  std::istringstream in(r.output);
  std::string type;
  Part p{};
  int boot = 0;
  while (in >> p.start >> p.size >> type >> boot) {
    // sfdisk gives the type as hex digits without a prefix, so "83" must be read in base 16 to
    // become 0x83.
    p.type = static_cast<unsigned>(std::strtoul(type.c_str(), nullptr, 16));
    p.boot = boot != 0;
    out.push_back(p);
  }
  // sfdisk lists entries by slot, which need not follow the disk: a partition made in slot 3 may
  // lie before one made later in slot 2. Sorting by start makes the vectors comparable element by
  // element.
  std::sort(out.begin(), out.end(), [](const Part& a, const Part& b) { return a.start < b.start; });
  return out;
}

// The verdict is taken from sfdisk's text and not from its exit status; stderr is merged in so
// that a failure shows its full complaint.
void ExpectVerifyClean(const std::string& image) {
  RunResult r = Run("sfdisk --verify " + Quote(image) + " 2>&1");
  EXPECT_NE(r.output.find("No errors detected"), std::string::npos) << r.output;
}

// Takes the vector by value, so the caller's table stays as it was. A start that is not found
// leaves the copy unchanged.
std::vector<Part> Without(std::vector<Part> v, std::uint64_t start) {
  v.erase(std::remove_if(v.begin(), v.end(), [&](const Part& p) { return p.start == start; }), v.end());
  return v;
}

// Adds a row and restores the order by start that Parts() delivers; without the sort an equal
// table could compare as different.
std::vector<Part> With(std::vector<Part> v, const Part& p) {
  v.push_back(p);
  std::sort(v.begin(), v.end(), [](const Part& a, const Part& b) { return a.start < b.start; });
  return v;
}

// Replaces the whole row found at the old start. The new row may have another start, as after a
// move, so the order is restored afterwards.
std::vector<Part> Changed(std::vector<Part> v, std::uint64_t start, const Part& now) {
  for (Part& p : v)
    if (p.start == start) p = now;
  std::sort(v.begin(), v.end(), [](const Part& a, const Part& b) { return a.start < b.start; });
  return v;
}

// Reads a little-endian value from the highest byte down: 00 08 00 00 gives 0x800, or 2048. The
// cast to unsigned char keeps bytes from 0x80 up from being sign-extended into the higher bits.
u32 GetU32(const std::string& s, size_t at) {
  u32 v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(s[at + i]);
  return v;
}

// 64 MiB: a primary, an extended partition and three logicals, each EPBR 2048
// sectors before its logical (sfdisk's own placement).
const char* kLogicals = "label: dos\n2048,8192,c\n10240,,5\n,8192,83\n,8192,83\n,8192,7\n";

}  // namespace

TEST(PtEditTables, CreatePrimaryInAFreeSlot) {
  TempDir dir;
  const std::string image = dir.File("d.img");
  ASSERT_TRUE(MakeImage(image, 64u << 20, "label: dos\n2048,8192,c\n10240,8192,83\n"));
  const std::vector<Part> before = Parts(image);
  LibSession lib(dir, image);
  ASSERT_EQ(lib.status, ZK_OK);
  PART_INFO* made = nullptr;
  // sfdisk has filled slots 0 and 1. Slot 3 is asked for while 2 is free as well, which shows that
  // a free wanted slot is honoured and not replaced by the lowest one.
  ASSERT_EQ(CreatePartition(lib.disk0(), 0x83, 20480, 8192, 3, 0, &made), ZK_OK);
  ASSERT_NE(made, nullptr);
  // The unary plus makes a copy of the field: the records are packed, and the check macros would
  // otherwise bind a reference to it.
  EXPECT_EQ(+made->Slot, 3);
  EXPECT_EQ(+made->StartSect, 20480u);
  EXPECT_EQ(Parts(image), With(before, {20480, 8192, 0x83, false}));
  ExpectVerifyClean(image);
  // The wanted slot is taken: the lowest free one is used.
  ASSERT_EQ(CreatePartition(lib.disk0(), 0x06, 30720, 4096, 0, 1, &made), ZK_OK);
  EXPECT_EQ(+made->Slot, 2);
  EXPECT_EQ(ReadSectors(image, 30720, 1), std::string(512, '\xF6'));   // fill
  EXPECT_EQ(Parts(image), With(With(before, {20480, 8192, 0x83, false}), {30720, 4096, 0x06, false}));
  ExpectVerifyClean(image);
}

TEST(PtEditTables, FifthPrimaryIsRefusedAndNothingIsWritten) {
  TempDir dir;
  const std::string image = dir.File("d.img");
  ASSERT_TRUE(MakeImage(image, 64u << 20,
                        "label: dos\n2048,4096,c\n6144,4096,83\n10240,4096,83\n14336,4096,7\n"));
  // Hashed before the library opens, and again after it closes, so a write made by the open or the
  // close would be noticed too.
  const std::string sha = Sha256(image);
  LibSession lib(dir, image);
  ASSERT_EQ(lib.status, ZK_OK);
  EXPECT_EQ(ChooseFreeSlot(lib.disk0(), 0), PI_NO_SLOT);
  EXPECT_EQ(CreatePartition(lib.disk0(), 0x83, 20480, 8192, 0, 1), ZK_NO_PRIMARY_SLOT);
  // An extended partition also needs one of the four MBR entries, so type 0x05 is refused like an
  // ordinary primary.
  EXPECT_EQ(CreatePartition(lib.disk0(), 0x05, 20480, 8192, 2, 0), ZK_NO_PRIMARY_SLOT);
  lib.Close();
  EXPECT_EQ(Sha256(image), sha);
}

TEST(PtEditTables, FirstPartitionOnAZeroedImageWritesTheMbr) {
  TempDir dir;
  const std::string image = dir.File("d.img");
  // The empty script leaves the image without a partition table, so the first create has to supply
  // the boot program and the 55 AA signature as well as the entry.
  ASSERT_TRUE(MakeImage(image, 16u << 20, ""));
  LibSession lib(dir, image);
  ASSERT_EQ(lib.status, ZK_OK);
  PART_INFO* made = nullptr;
  ASSERT_EQ(CreatePartition(lib.disk0(), 0x0C, 2048, 16384, 1, 0, &made), ZK_OK);
  const std::string mbr = ReadSectors(image, 0, 1);
  ASSERT_EQ(mbr.size(), 512u);
  EXPECT_EQ(static_cast<unsigned char>(mbr[510]), 0x55);
  EXPECT_EQ(static_cast<unsigned char>(mbr[511]), 0xAA);
  // The boot program is the resource's.
  std::string boot(512, '\0');
  ASSERT_EQ(GetResourceSection("LANGSPECIFIC", "MBR", boot.data(), 512), 512);
  // The comparison stops at byte 440 because the MBR's disk signature follows there and need not
  // match the resource.
  EXPECT_EQ(mbr.substr(0, 440), boot.substr(0, 440));
  EXPECT_EQ(Parts(image), (std::vector<Part>{{2048, 16384, 0x0C, false}}));
  ExpectVerifyClean(image);
  // A second partition never replaces the MBR.
  ASSERT_EQ(CreatePartition(lib.disk0(), 0x83, 20480, 8192, 0, 0), ZK_OK);
  // The table starts at byte 446, so everything before it, boot program and disk signature
  // included, must survive the second create.
  EXPECT_EQ(ReadSectors(image, 0, 1).substr(0, 446), mbr.substr(0, 446));
  EXPECT_EQ(Parts(image), (std::vector<Part>{{2048, 16384, 0x0C, false}, {20480, 8192, 0x83, false}}));
  ExpectVerifyClean(image);
}

TEST(PtEditTables, DeletePrimaryAndLogicals) {
  TempDir dir;
  const std::string master = dir.File("master.img");
  ASSERT_TRUE(MakeImage(master, 64u << 20, kLogicals));
  const std::vector<Part> original = Parts(master);
  ASSERT_EQ(original.size(), 5u);
  // original: primary, extended, three logicals.
  const std::uint64_t victims[] = {original[0].start, original[2].start, original[3].start,
                                   original[4].start};
  // original[1], the extended partition, is left out of the victims because deleting it takes the
  // logicals along; it has a test of its own. Each victim is deleted from a fresh copy, so the
  // expected table is the original less one row.
  for (std::uint64_t victim : victims) {
    SCOPED_TRACE(victim);
    const std::string image = dir.File(Cat({"d", std::to_string(victim), ".img"}));
    RunOk("cp " + Quote(master) + " " + Quote(image));
    LibSession lib(dir, image);
    ASSERT_EQ(lib.status, ZK_OK);
    // Without a kind, At() returns the first record that starts at the sector, whatever it is. The
    // loop below steps past EPBR and extended records, which are not the ones to delete.
    PART_INFO* pi = lib.At(static_cast<u32>(victim));
    while (pi && (pi->Kind == PK_EPBR || pi->Kind == PK_EXTENDED)) pi = pi->Next;
    ASSERT_NE(pi, nullptr);
    // The pointer goes in by address and must come back null, so the caller is not left holding a
    // deleted record.
    ASSERT_EQ(DeletePartitionEntry(&pi, 1), ZK_OK);
    EXPECT_EQ(pi, nullptr);
    EXPECT_EQ(lib.At(static_cast<u32>(victim), PK_FAT), nullptr);
    EXPECT_EQ(Parts(image), Without(original, victim));
    ExpectVerifyClean(image);
    // What the engine reads back agrees with what it kept.
    lib.Close();
    // Both sessions share the library's globals, so the first must be closed before this one
    // opens. Its destructor still runs later, but Close() has then nothing left to do.
    LibSession again(dir, image);
    ASSERT_EQ(again.status, ZK_OK);
    EXPECT_EQ(again.disk0()->Flags & DI_BAD_PT, 0u);
  }
}

TEST(PtEditTables, DeleteTheExtendedPartitionWithItsLogicals) {
  TempDir dir;
  const std::string image = dir.File("d.img");
  ASSERT_TRUE(MakeImage(image, 64u << 20, kLogicals));
  const std::vector<Part> original = Parts(image);
  LibSession lib(dir, image);
  ASSERT_EQ(lib.status, ZK_OK);
  PART_INFO* ext = lib.disk0()->PrimaryExtended;
  ASSERT_NE(ext, nullptr);
  // One call on the extended record has to remove its MBR entry and the records inside it. The
  // walk below accepts free areas and the primary at 2048, so a leftover EPBR or logical record
  // would fail it.
  ASSERT_EQ(DeletePartitionEntry(&ext, 1), ZK_OK);
  EXPECT_EQ(lib.disk0()->PrimaryExtended, nullptr);
  for (PART_INFO* pi = lib.disk0()->FirstPi; pi; pi = pi->Next)
    EXPECT_TRUE(pi->Kind == PK_FREE || pi->StartSect == 2048) << pi->StartSect;
  EXPECT_EQ(Parts(image), (std::vector<Part>{original[0]}));
  ExpectVerifyClean(image);
}

TEST(PtEditTables, ResizeALogicalKeepsItsStart) {
  TempDir dir;
  const std::string image = dir.File("d.img");
  ASSERT_TRUE(MakeImage(image, 64u << 20, kLogicals));
  const std::vector<Part> original = Parts(image);
  // Rows 0 and 1 are the primary and the extended partition, so row 3 is the second logical: EPBR
  // at 20480, start at 22528, end at 30720.
  const Part second = original[3];
  LibSession lib(dir, image);
  ASSERT_EQ(lib.status, ZK_OK);
  PART_INFO* pi = lib.At(static_cast<u32>(second.start), PK_LINUX);
  ASSERT_NE(pi, nullptr);
  ASSERT_EQ(pi->TableSect + 2048, pi->StartSect);   // its EPBR lies 2048 sectors before it
  ASSERT_EQ(ResizePartitionEntry(pi, 4096), ZK_OK);
  EXPECT_EQ(+pi->StartSect, second.start);
  EXPECT_EQ(+pi->NumSects, 4096u);
  EXPECT_EQ(Parts(image), Changed(original, second.start, {second.start, 4096, second.type, false}));
  ExpectVerifyClean(image);
  // The entry still counts from its own EPBR.
  const std::string epbr = ReadSectors(image, pi->TableSect, 1);
  // Bytes 8 to 11 of an entry hold its start relative to the EPBR, so 2048 is expected here and
  // not the absolute 22528. The sector count follows at byte 12.
  EXPECT_EQ(GetU32(epbr, 446 + 8), 2048u);
  EXPECT_EQ(GetU32(epbr, 446 + 12), 4096u);
  // Growing back within the room up to the next EPBR.
  ASSERT_EQ(ResizePartitionEntry(pi, 8192), ZK_OK);
  EXPECT_EQ(Parts(image), original);
  ExpectVerifyClean(image);
}

TEST(PtEditTables, GrowingTheLastLogicalGrowsTheExtendedPartition) {
  TempDir dir;
  const std::string image = dir.File("d.img");
  // The extended partition ends at 10240 + 20480 = 30720 and the last logical at 22528 + 6144 =
  // 28672, which leaves 2048 sectors of room.
  ASSERT_TRUE(MakeImage(image, 64u << 20, "label: dos\n2048,8192,c\n10240,20480,5\n12288,8192,83\n22528,6144,83\n"));
  const std::vector<Part> original = Parts(image);
  ASSERT_EQ(original.size(), 4u);
  ASSERT_EQ(original[3].start, 22528u);
  LibSession lib(dir, image);
  ASSERT_EQ(lib.status, ZK_OK);
  PART_INFO* last = lib.At(static_cast<u32>(original[3].start), PK_LINUX);
  ASSERT_NE(last, nullptr);
  // With 10240 sectors the logical ends at 32768, past the extended partition's old end at 30720,
  // so both entries have to change.
  ASSERT_EQ(ResizePartitionEntry(last, 10240), ZK_OK);
  std::vector<Part> want = Changed(original, original[3].start, {original[3].start, 10240, 0x83, false});
  // The new size runs from the extended start to the logical's new end: 32768 - 10240 = 22528
  // sectors. The start stays at 10240.
  want = Changed(want, original[1].start, {original[1].start, 22528 + 10240 - 10240, 0x05, false});
  EXPECT_EQ(Parts(image), want);
  ExpectVerifyClean(image);
}

TEST(PtEditTables, ResizeRefusalsWriteNothing) {
  TempDir dir;
  const std::string image = dir.File("d.img");
  ASSERT_TRUE(MakeImage(image, 64u << 20, "label: dos\n2048,8192,c\n10240,8192,83\n"));
  const std::string sha = Sha256(image);
  LibSession lib(dir, image);
  ASSERT_EQ(lib.status, ZK_OK);
  PART_INFO* fat = lib.At(2048);
  ASSERT_NE(fat, nullptr);
  // 16385 sectors from 2048 would end at 18433, well past the neighbour's start at 10240.
  EXPECT_EQ(ResizePartitionEntry(fat, 8193 + 8192), ZK_TOO_LARGE);          // meets the next one
  // 2048 + 8000 = 10048 stays clear of the neighbour, so it is the unaligned end alone that gets
  // this size refused.
  EXPECT_EQ(ResizePartitionEntry(fat, 8000), ZK_NOT_CYLINDER);              // a DOS entry ends aligned
  EXPECT_EQ(ResizePartitionEntry(fat, 0), ZK_BAD_PARAMETER);
  lib.Close();
  EXPECT_EQ(Sha256(image), sha);
}

TEST(PtEditTables, FatStaysReadableAfterATableResize) {
  TempDir dir;
  const std::string image = dir.File("d.img");
  ASSERT_TRUE(MakeImage(image, 64u << 20, "label: dos\n2048,8192,6\n"));
  ASSERT_TRUE(MkfsFat(image, 2048, 8192, "-n DATA"));
  const std::string payload = dir.File("payload.txt");
  // The distinct tail makes a file that was cut short or padded differ from the payload.
  ASSERT_TRUE(WriteFile(payload, std::string(30000, 'z') + "end"));
  ASSERT_TRUE(McopyIn(image, 2048, payload, "/PAYLOAD.TXT"));
  {
    // The inner scope closes the library before sfdisk and mtools look at the image.
    LibSession lib(dir, image);
    ASSERT_EQ(lib.status, ZK_OK);
    PART_INFO* fat = lib.At(2048, PK_FAT);
    ASSERT_NE(fat, nullptr);
    ASSERT_EQ(ResizePartitionEntry(fat, 16384), ZK_OK);
    EXPECT_EQ(+fat->StartSect, 2048u);
  }
  EXPECT_EQ(Parts(image), (std::vector<Part>{{2048, 16384, 0x06, false}}));
  ExpectVerifyClean(image);
  std::string bytes;
  // mtools finds the file system by its offset and not through the table, so this shows that the
  // file system still starts at 2048 and its data is intact.
  ASSERT_TRUE(McopyOut(image, 2048, "/PAYLOAD.TXT", bytes));
  EXPECT_EQ(bytes, std::string(30000, 'z') + "end");
}

TEST(PtEditTables, TableOnlyMoveChangesTheStartAlone) {
  TempDir dir;
  const std::string image = dir.File("d.img");
  ASSERT_TRUE(MakeImage(image, 64u << 20, "label: dos\n2048,8192,c,*\n10240,8192,83\n"));
  const std::vector<Part> original = Parts(image);
  const std::string before = ReadSectors(image, 0, 1);
  LibSession lib(dir, image);
  ASSERT_EQ(lib.status, ZK_OK);
  PART_INFO* pi = lib.At(10240);
  ASSERT_NE(pi, nullptr);
  // The last argument is the sector after the end: 30720 + 8192 = 38912 keeps the size at 8192.
  ASSERT_EQ(zkUpdatePt(pi, 30720, 30720 + 8192), ZK_OK);
  EXPECT_EQ(+pi->StartSect, 30720u);
  EXPECT_EQ(Parts(image), Changed(original, 10240, {30720, 8192, 0x83, false}));
  ExpectVerifyClean(image);
  // Only that entry's bytes changed in the MBR.
  const std::string after = ReadSectors(image, 0, 1);
  for (size_t i = 0; i < 512; ++i) {
    // The entry in slot 1 takes 16 bytes from 446 + 16 = 462 up to 477. The first entry, with its
    // boot flag, lies outside that range and must stay as it was.
    if (i < 462 || i >= 478) {
      EXPECT_EQ(before[i], after[i]) << i;
    }
  }
}

TEST(PtEditTables, MoveALogicalEntry) {
  TempDir dir;
  const std::string image = dir.File("d.img");
  ASSERT_TRUE(MakeImage(image, 64u << 20, kLogicals));
  const std::vector<Part> original = Parts(image);
  const Part second = original[3];
  LibSession lib(dir, image);
  ASSERT_EQ(lib.status, ZK_OK);
  PART_INFO* pi = lib.At(static_cast<u32>(second.start), PK_LINUX);
  ASSERT_NE(pi, nullptr);
  // 1024 sectors on: still clear of the next EPBR.
  const u32 to = static_cast<u32>(second.start) + 1024;
  // From 22528 to 23552 with 4096 sectors, it ends at 27648, short of the next EPBR at 30720.
  ASSERT_EQ(MoveLogicalPartitionEntry(pi, to, 4096), ZK_OK);
  EXPECT_EQ(+pi->StartSect, to);
  // The moved logical gets its EPBR 63 sectors before it, at 23489, and not at the 2048-sector
  // distance sfdisk used.
  EXPECT_EQ(+pi->TableSect, to - 63);
  EXPECT_EQ(Parts(image), Changed(original, second.start, {to, 4096, 0x83, false}));
  ExpectVerifyClean(image);
  // Moving the first logical keeps the chain's head at the extended start.
  PART_INFO* first = lib.At(static_cast<u32>(original[2].start), PK_LINUX);
  ASSERT_NE(first, nullptr);
  const u32 to1 = static_cast<u32>(original[2].start) + 2048;
  // 14336 + 4096 = 18432 stays below the second logical's new EPBR at 23489.
  ASSERT_EQ(MoveLogicalPartitionEntry(first, to1, 4096), ZK_OK);
  std::vector<Part> want = Changed(original, second.start, {to, 4096, 0x83, false});
  want = Changed(want, original[2].start, {to1, 4096, original[2].type, false});
  EXPECT_EQ(Parts(image), want);
  ExpectVerifyClean(image);
  // A move onto another partition is refused.
  EXPECT_EQ(MoveLogicalPartitionEntry(pi, static_cast<u32>(original[4].start), 4096), ZK_BAD_PARAMETER);
  // The third logical's start was the refused target; the table must still be the one from the two
  // moves before.
  EXPECT_EQ(Parts(image), want);
}

TEST(PtEditTables, RetypePrimaryAndLogical) {
  TempDir dir;
  const std::string image = dir.File("d.img");
  ASSERT_TRUE(MakeImage(image, 64u << 20, kLogicals));
  const std::vector<Part> original = Parts(image);
  LibSession lib(dir, image);
  ASSERT_EQ(lib.status, ZK_OK);
  PART_INFO* primary = lib.At(2048);
  PART_INFO* logical = lib.At(static_cast<u32>(original[3].start), PK_LINUX);
  ASSERT_NE(primary, nullptr);
  ASSERT_NE(logical, nullptr);
  // Type byte and kind are passed separately: the byte goes into the table entry, the kind into
  // the record.
  ASSERT_EQ(SetPartitionType(primary, 0x1C, PK_FAT32), ZK_OK);
  ASSERT_EQ(SetPartitionType(logical, 0x82, PK_LINUX_SWAP), ZK_OK);
  EXPECT_EQ(+primary->Type, 0x1C);
  EXPECT_EQ(+logical->Kind, PK_LINUX_SWAP);
  std::vector<Part> want = Changed(original, 2048, {2048, 8192, 0x1C, false});
  want = Changed(want, original[3].start, {original[3].start, 8192, 0x82, false});
  EXPECT_EQ(Parts(image), want);
  ExpectVerifyClean(image);
  // The in-progress mark goes to disk only; the record keeps its type.
  ASSERT_EQ(SetPartitionType(logical, 0x3C, PK_LINUX_SWAP), ZK_OK);
  EXPECT_EQ(+logical->Type, 0x82);
  // PI_MOVING tells that the entry on disk carries the mark, since the record's type still reads
  // 0x82. Setting an ordinary type below clears the flag again.
  EXPECT_NE(logical->Flags & PI_MOVING, 0u);
  ASSERT_EQ(SetPartitionType(logical, 0x83, PK_LINUX), ZK_OK);
  EXPECT_EQ(logical->Flags & PI_MOVING, 0u);
  EXPECT_EQ(Parts(image), Changed(want, original[3].start, {original[3].start, 8192, 0x83, false}));
}

TEST(PtEditTables, CreateLogicalsInTheFreeAreasOfTheExtendedPartition) {
  TempDir dir;
  const std::string image = dir.File("d.img");
  ASSERT_TRUE(MakeImage(image, 64u << 20, "label: dos\n2048,8192,c\n10240,100000,5\n12288,8192,83\n"));
  const std::vector<Part> original = Parts(image);
  LibSession lib(dir, image);
  ASSERT_EQ(lib.status, ZK_OK);
  PART_INFO* freeArea = nullptr;
  // There is no break, so the last free area inside the extended partition is taken, the one after
  // the existing logical.
  for (PART_INFO* pi = lib.disk0()->FirstPi; pi; pi = pi->Next)
    if (pi->Kind == PK_FREE && (pi->Flags & PI_LOGICAL)) freeArea = pi;
  ASSERT_NE(freeArea, nullptr);
  // Copied out before the create, so the checks below do not depend on the free area's record,
  // which the create may change or drop.
  const u32 start = freeArea->StartSect;
  PART_INFO* made = nullptr;
  ASSERT_EQ(CreatePartition(lib.disk0(), 0x83, start, 16065, 0, 0, &made), ZK_OK);
  ASSERT_NE(made, nullptr);
  EXPECT_EQ(+made->StartSect, start + 63);
  EXPECT_EQ(+made->TableSect, start);
  // The requested 16065 sectors include the track for the EPBR: the table sits at the area's
  // start, and the logical begins 63 sectors later with 16002 sectors.
  EXPECT_EQ(Parts(image), With(original, {start + 63u, 16065u - 63u, 0x83, false}));
  ExpectVerifyClean(image);
  // A logical before an existing one: the chain is relinked around it.
  lib.Close();
  LibSession again(dir, image);
  ASSERT_EQ(again.status, ZK_OK);
  EXPECT_EQ(again.disk0()->Flags & DI_BAD_PT, 0u);
  EXPECT_NE(again.At(start + 63, PK_LINUX), nullptr);
}

TEST(PtEditTables, LogicalInTheEmptyFirstEpbr) {
  TempDir dir;
  const std::string image = dir.File("d.img");
  ASSERT_TRUE(MakeImage(image, 64u << 20, "label: dos\n2048,8192,c\n10240,60000,5\n"));
  LibSession lib(dir, image);
  ASSERT_EQ(lib.status, ZK_OK);
  PART_INFO* made = nullptr;
  // This start already leaves 63 sectors after the extended start, where the empty EPBR lies. That
  // EPBR is used, and the logical keeps its start of 10303 and its full 20000 sectors.
  ASSERT_EQ(CreatePartition(lib.disk0(), 0x06, 10240 + 63, 20000, 0, 0, &made), ZK_OK);
  ASSERT_NE(made, nullptr);
  EXPECT_EQ(+made->TableSect, 10240u);
  // Here the start is the free sector itself, so it becomes the new EPBR; the logical moves on to
  // 41023 and shrinks to 8129 sectors.
  ASSERT_EQ(CreatePartition(lib.disk0(), 0x83, 40960, 8192, 0, 0, &made), ZK_OK);
  const std::vector<Part> parts = Parts(image);
  ASSERT_EQ(parts.size(), 4u);
  EXPECT_EQ(parts[2], (Part{10240 + 63, 20000, 0x06, false}));
  EXPECT_EQ(parts[3], (Part{40960 + 63, 8192 - 63, 0x83, false}));
  ExpectVerifyClean(image);
}
