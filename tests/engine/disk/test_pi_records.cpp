// Partition records made from table entries: absolute addresses, list order, the
// whole-disk records, boot-sector and superblock details on crafted sectors.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "support/TestSupport.h"
#include "engine/core/CodePage.h"
#include "engine/core/Engine.h"
#include "engine/core/Messages.h"
#include "engine/core/Options.h"
#include "engine/disk/Disk.h"
#include "engine/disk/Memory.h"
#include "engine/disk/PI.h"
#include "engine/disk/PartKind.h"
#include "engine/disk/PtEdit.h"
#include "engine/disk/ZkLib.h"
#include "support/pi_Disk.h"

using namespace zktest;

namespace {

// Builds partition tables, boot sectors and superblocks in memory and checks the records the
// engine makes of them. Most table tests feed entries slot by slot to InitPi, or call NewPi
// directly, on a bare disk whose sectors cannot be read, and then look at the disk's record list,
// flags and primary extended partition. That partition has to be recorded before chain links are
// added, as links are measured from it. The later tests pass crafted sectors to the Apply
// functions with a lone record on no disk.
void PutU16(u8* p, u16 v) {
  p[0] = static_cast<u8>(v);
  p[1] = static_cast<u8>(v >> 8);
}
void PutU32(u8* p, u32 v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<u8>(v >> (8 * i));
}

// Types that need no sector reads: the kind comes from the type byte alone.
constexpr u8 kPlainType = 0xDA;

// Owns one DISK_INFO: the constructor makes it and the destructor hands it to DeleteBareDisk. Do
// not copy a BareDisk, as both copies would delete the same disk, and do not keep the pointer from
// get() past its scope.
class BareDisk {
 public:
  explicit BareDisk(u32 sectors) : di_(NewBareDisk(sectors)) {}
  ~BareDisk() { DeleteBareDisk(di_); }
  DISK_INFO* operator->() const { return di_; }
  DISK_INFO* get() const { return di_; }

 private:
  DISK_INFO* di_;
};

// Snapshot of the list in link order, so that a test can compare the whole order at once. It holds
// the list's own pointers, which go stale when a record is freed or the list is replaced.
std::vector<PART_INFO*> Records(const DISK_INFO* di) {
  std::vector<PART_INFO*> out;
  for (PART_INFO* pi = di->FirstPi; pi; pi = pi->Next) out.push_back(pi);
  return out;
}

// Fills the slots from the first on and leaves the rest zero. Pass at most four entries, the slots
// of a partition table.
TABLE_SECTOR Table(std::initializer_list<PT_ENTRY> entries) {
  TABLE_SECTOR t{};
  t.Signature = 0xAA55;
  int i = 0;
  for (const PT_ENTRY& e : entries) t.Entries[i++] = e;
  return t;
}

// The start is stored as given; whether it is absolute or relative depends on the table the entry
// is put in, since InitPi adds a base for an EPBR. Fields not set here stay zero.
PT_ENTRY Entry(u8 type, u32 start, u32 length, u8 boot = 0) {
  PT_ENTRY e{};
  e.BootFlag = boot;
  e.Type = type;
  e.StartLba = start;
  e.NumSects = length;
  return e;
}

TEST(PiRecords, NewPiFillsTheRecordAsMade) {
  BareDisk disk(4000000);
  PART_INFO* pi = nullptr;
  // Arguments in order: disk, boot-manager value and name, boot flag, start, length, type, table
  // sector, slot, list flag and the result pointer.
  ASSERT_EQ(NewPi(disk.get(), 7, "BOOT    ", 0x80, 100, 5000, kPlainType, 0, 2, 1, &pi), ZK_OK);
  ASSERT_NE(pi, nullptr);
  EXPECT_EQ(+pi->Disk, disk.get());
  // The mask compares the whole low half of the flags, so a further bit set there fails the test.
  EXPECT_EQ(pi->Flags & 0xFFFF, PI_VALID | PI_ACTIVE);
  EXPECT_EQ(+pi->StartSect, 100u);
  EXPECT_EQ(+pi->NumSects, 5000u);
  EXPECT_EQ(+pi->UsedSects, 5000u);
  EXPECT_EQ(+pi->VolumeSects, 5000u);
  EXPECT_EQ(+pi->MaxSize, 5000u);
  EXPECT_EQ(+pi->FileCount, 1);
  EXPECT_EQ(+pi->SectsPerCyl, 16065u);
  // A cylinder is 255 * 63 = 16065 sectors, so from sector 100 the next one is 15965 away.
  EXPECT_EQ(+pi->ToNextCyl, 16065u - 100u);
  EXPECT_EQ(+pi->TableSect, 0u);
  EXPECT_EQ(+pi->Slot, 2);
  EXPECT_EQ(+pi->Type, kPlainType);
  EXPECT_EQ(+pi->Kind, PK_OTHER);
  EXPECT_EQ(+pi->DriveLetter, '*');
  EXPECT_STREQ(pi->BootMgrName, "BOOT");
  EXPECT_EQ(+pi->BootMgrValue, 7);
  EXPECT_EQ(+pi->BytesPerSect, 512);
  EXPECT_EQ(+pi->SectUnits, 1);
  EXPECT_EQ(+pi->FileSystem, nullptr);
  EXPECT_EQ(+disk->FirstPi, pi);

  PART_INFO* copy = nullptr;
  // A list flag of 0 gives a private record: the disk still counts one record, and the caller has
  // to free this one.
  ASSERT_EQ(NewPi(disk.get(), 0, nullptr, 0, 200, 10, kPlainType, 0, 1, 0, &copy), ZK_OK);
  EXPECT_NE(copy->Flags & PI_PRIVATE, 0u);
  EXPECT_EQ(CountRecords(disk.get()), 1u);
  EXPECT_EQ(zkFreeMemory(&copy), ZK_OK);
  EXPECT_EQ(NewPi(nullptr, 0, nullptr, 0, 0, 1, kPlainType, 0, 0, 1, &copy), ZK_NO_BOOT_DISK);
}

// The cylinder-1024 mark is computed in 64 bits: an end past 2^32 is beyond it,
// never a wrapped small number.
TEST(PiRecords, EndBeyondCylinder1024In64Bits) {
  // The mark is sector 1024 * 16065 = 16450560 and is compared with start plus length. From
  // 16450550 a length of 10 ends right on the mark and is still within; 11 passes it. In 32 bits
  // the last case would wrap to 1.
  struct Case {
    u32 start, length;
    bool beyond;
  } cases[] = {
      {63, 1000, false},
      {1024u * 16065u - 10, 10, false},
      {1024u * 16065u - 10, 11, true},
      {0xFFFFFF00u, 0x200, true},   // wraps to 0x100 in 32 bits
      {0x80000000u, 0x80000001u, true},
  };
  BareDisk disk(0xFFFFFFFFu);
  for (const Case& c : cases) {
    PART_INFO* pi = nullptr;
    ASSERT_EQ(NewPi(disk.get(), 0, nullptr, 0, c.start, c.length, kPlainType, 0, 0, 0, &pi), ZK_OK);
    EXPECT_EQ((pi->Flags & PI_BEYOND_1024) != 0, c.beyond) << c.start << "+" << c.length;
    EXPECT_EQ(zkFreeMemory(&pi), ZK_OK);
  }
}

TEST(PiRecords, KindsFromTheTypeByte) {
  struct Case {
    u8 type;
    u32 tableSect;
    u8 kind;
  } cases[] = {
      {0x02, 0, PK_XENIX}, {0x03, 0, PK_XENIX},       {0xFF, 0, PK_XENIX},
      {0x05, 0, PK_EXTENDED}, {0x0F, 0, PK_EXTENDED}, {0x85, 0, PK_EXTENDED},
      {0x0A, 0, PK_BOOT_MANAGER}, {0x3D, 0, PK_NETWARE}, {0x51, 0, PK_NETWARE},
      {0x64, 0, PK_NETWARE},  {0x65, 0, PK_NETWARE},  {0x3C, 0, PK_RECOVERY},
      {0x42, 0, PK_DYNAMIC},  {0xA5, 0, PK_OTHER},    {0x8E, 0, PK_OTHER},
  };
  for (const auto& c : cases) {
    // Each case gets its own disk, as DI_DYNAMIC and PrimaryExtended belong to the disk and would
    // carry over from earlier cases.
    BareDisk disk(4000000);
    PART_INFO* pi = nullptr;
    ASSERT_EQ(NewPi(disk.get(), 0, nullptr, 0, 2048, 4096, c.type, c.tableSect, 0, 1, &pi), ZK_OK);
    EXPECT_EQ(+pi->Kind, c.kind) << std::hex << unsigned(c.type);
    EXPECT_EQ((disk->Flags & DI_DYNAMIC) != 0, c.type == 0x42);
    EXPECT_EQ(disk->PrimaryExtended == pi, c.kind == PK_EXTENDED);
  }
  // The kind table itself, for the types that also read sectors.
  EXPECT_EQ(KindFromType(0x01), PK_FAT);
  EXPECT_EQ(KindFromType(0x12), PK_FAT);
  EXPECT_EQ(KindFromType(0xDE), PK_FAT);
  EXPECT_EQ(KindFromType(0x1E), PK_FAT);
  EXPECT_EQ(KindFromType(0x17), PK_HPFS);
  EXPECT_EQ(KindFromType(0x1C), PK_FAT32);
  EXPECT_EQ(KindFromType(0x81), PK_LINUX);
  // Swap starts as PK_OTHER; the signature read from the partition is what turns it into
  // PK_LINUX_SWAP.
  EXPECT_EQ(KindFromType(0x82), PK_OTHER);
}

// Types whose boot sector cannot be read keep their type kind and are marked.
TEST(PiRecords, UnreadableSectorsKeepTheTypeKind) {
  BareDisk disk(4000000);
  for (u8 type : {0x06, 0x0C, 0x07, 0x83}) {
    PART_INFO* pi = nullptr;
    ASSERT_EQ(NewPi(disk.get(), 0, nullptr, 0, 2048, 4096, type, 0, 0, 0, &pi), ZK_OK);
    EXPECT_EQ(+pi->Kind, KindFromType(type));
    EXPECT_NE(pi->Flags & PI_NO_USAGE, 0u);
    EXPECT_EQ(zkFreeMemory(&pi), ZK_OK);
  }
}

TEST(PiRecords, EpbrEntriesBecomeAbsolute) {
  BareDisk disk(4000000);
  TABLE_SECTOR mbr = Table({Entry(0x05, 500000, 3000000)});
  ASSERT_EQ(InitPi(&mbr, disk.get(), 0, 0, 0), ZK_OK);
  ASSERT_NE(+disk->PrimaryExtended, nullptr);
  EXPECT_EQ(+disk->PrimaryExtended->StartSect, 500000u);

  // A logical entry is relative to its own EPBR, a link to the primary extended partition: 1000000
  // + 63 = 1000063, but 500000 + 2000000 = 2500000. That is why the MBR entry has to go in first.
  TABLE_SECTOR epbr = Table({Entry(kPlainType, 63, 1000), Entry(0x05, 2000000, 5000)});
  std::memcpy(epbr.BootMgrName, "LINUX   ", 8);
  epbr.BootMgrFlag = 3;
  ASSERT_EQ(InitPi(&epbr, disk.get(), 1000000, 0, 0), ZK_OK);
  ASSERT_EQ(InitPi(&epbr, disk.get(), 1000000, 1, 0), ZK_OK);
  // The copy is made absolute in place: the chain walk reads the next EPBR there.
  EXPECT_EQ(+epbr.Entries[0].StartLba, 1000063u);
  EXPECT_EQ(+epbr.Entries[1].StartLba, 2500000u);

  auto r = Records(disk.get());
  ASSERT_EQ(r.size(), 3u);
  EXPECT_EQ(+r[0]->Kind, PK_EXTENDED);
  EXPECT_EQ(+r[1]->StartSect, 1000063u);
  EXPECT_EQ(r[1]->Flags & PI_LOGICAL, PI_LOGICAL);
  EXPECT_EQ(+r[1]->TableSect, 1000000u);
  EXPECT_EQ(+r[1]->Slot, 0);
  EXPECT_STREQ(r[1]->BootMgrName, "LINUX");
  EXPECT_EQ(+r[1]->BootMgrValue, 3);
  EXPECT_EQ(+r[2]->StartSect, 2500000u);
  EXPECT_EQ(+r[2]->Kind, PK_EPBR);
  EXPECT_EQ(+r[2]->Slot, 1);
  EXPECT_STREQ(r[2]->BootMgrName, "");   // links carry no boot-manager name
}

TEST(PiRecords, EpbrLinkWithoutExtendedPartitionFails) {
  BareDisk disk(4000000);
  TABLE_SECTOR epbr = Table({Entry(0x05, 100, 100)});
  // The disk has no extended partition, so the link has no base to be measured from, and the call
  // fails without adding a record.
  EXPECT_EQ(InitPi(&epbr, disk.get(), 5000, 0, 0), ZK_NO_EXTENDED);
  EXPECT_EQ(CountRecords(disk.get()), 0u);
  EXPECT_EQ(InitPi(&epbr, nullptr, 5000, 0, 0), ZK_NO_BOOT_DISK);
  // Status 4 answers a bad argument: here a missing table, on the next line slot 4, one past the
  // last slot 3.
  EXPECT_EQ(InitPi(nullptr, disk.get(), 0, 0, 0), 4u);
  EXPECT_EQ(InitPi(&epbr, disk.get(), 0, 4, 0), 4u);
}

// A start past 2^32 stays past the end of the disk instead of wrapping round.
TEST(PiRecords, AbsoluteStartNeverWraps) {
  BareDisk disk(4000000);
  TABLE_SECTOR mbr = Table({Entry(0x0F, 0xFFFFF000u, 0x800)});
  ASSERT_EQ(InitPi(&mbr, disk.get(), 0, 0, 0), ZK_OK);
  TABLE_SECTOR epbr = Table({Entry(kPlainType, 0x2000, 100), Entry(0x05, 0x3000, 100)});
  // 0xFFFFF000 + 0x2000 is 0x100001000, which would wrap to sector 0x1000 near the front of the
  // disk. The sum is held at 0xFFFFFFFF instead, and so is the link's, at + 0x3000.
  ASSERT_EQ(InitPi(&epbr, disk.get(), 0xFFFFF000u, 0, 0), ZK_OK);
  ASSERT_EQ(InitPi(&epbr, disk.get(), 0xFFFFF000u, 1, 0), ZK_OK);
  EXPECT_EQ(+epbr.Entries[0].StartLba, 0xFFFFFFFFu);
  EXPECT_EQ(+epbr.Entries[1].StartLba, 0xFFFFFFFFu);
  for (PART_INFO* pi : Records(disk.get()))
    EXPECT_GE(static_cast<u64>(pi->StartSect), static_cast<u64>(disk->DiskSects));
}

TEST(PiRecords, ListOrderOnEqualStarts) {
  BareDisk disk(4000000);
  PART_INFO *a, *b, *ext, *link, *logical, *c;
  // The three records at 5000 go in as logical, link, extended and must come out the other way
  // round, so their role decides the order there. The two plain ones at 1000 keep the order in
  // which they were added.
  ASSERT_EQ(NewPi(disk.get(), 0, nullptr, 0, 9000, 10, kPlainType, 0, 0, 1, &c), ZK_OK);
  ASSERT_EQ(NewPi(disk.get(), 0, nullptr, 0, 1000, 10, kPlainType, 0, 1, 1, &a), ZK_OK);
  ASSERT_EQ(NewPi(disk.get(), 0, nullptr, 0, 5000, 10, kPlainType, 5000, 0, 1, &logical), ZK_OK);
  ASSERT_EQ(NewPi(disk.get(), 0, nullptr, 0, 5000, 10, 0x05, 5000, 1, 1, &link), ZK_OK);
  ASSERT_EQ(NewPi(disk.get(), 0, nullptr, 0, 5000, 4000, 0x05, 0, 2, 1, &ext), ZK_OK);
  ASSERT_EQ(NewPi(disk.get(), 0, nullptr, 0, 1000, 20, kPlainType, 0, 3, 1, &b), ZK_OK);
  std::vector<PART_INFO*> want = {a, b, ext, link, logical, c};
  EXPECT_EQ(Records(disk.get()), want);
  // The link has type 0x05 too and was added earlier, but its table sector is 5000, not 0, so it
  // does not become the chain base.
  EXPECT_EQ(+disk->PrimaryExtended, ext);
  // Inserting a record that is already listed changes nothing.
  EXPECT_EQ(InsertPartInfo(disk.get(), logical), ZK_OK);
  EXPECT_EQ(Records(disk.get()), want);
}

TEST(PiRecords, OnlyTheFirstExtendedEntryIsTheChainBase) {
  BareDisk disk(4000000);
  // The second entry starts lower on the disk, at 20000, yet the base stays with the first one
  // handed in: slot order counts, not position.
  TABLE_SECTOR mbr = Table({Entry(0x05, 100000, 50000), Entry(0x0F, 20000, 5000)});
  ASSERT_EQ(InitPi(&mbr, disk.get(), 0, 0, 1), ZK_OK);
  ASSERT_EQ(InitPi(&mbr, disk.get(), 0, 1, 1), ZK_OK);
  ASSERT_NE(+disk->PrimaryExtended, nullptr);
  EXPECT_EQ(+disk->PrimaryExtended->StartSect, 100000u);
}

TEST(PiRecords, BadMbrReplacesTheListUnlessIgnored) {
  BareDisk disk(4000000);
  TABLE_SECTOR mbr = Table({Entry(kPlainType, 63, 1000), Entry(0x05, 5000, 1000)});
  ASSERT_EQ(InitPi(&mbr, disk.get(), 0, 0, 0), ZK_OK);
  ASSERT_EQ(InitPi(&mbr, disk.get(), 0, 1, 0), ZK_OK);
  // A sector of 0 reports nothing, and a last argument of 1 ignores the bad table; either way the
  // list stays as it is.
  EXPECT_EQ(BadMbr(disk.get(), 0, 0), ZK_OK);
  EXPECT_EQ(BadMbr(disk.get(), 113, 1), ZK_OK);
  EXPECT_EQ(CountRecords(disk.get()), 2u);
  EXPECT_EQ(disk->Flags & DI_BAD_PT, 0u);

  EXPECT_EQ(BadMbr(disk.get(), 113, 0), ZK_OK);
  ASSERT_EQ(CountRecords(disk.get()), 1u);
  const PART_INFO* pi = disk->FirstPi;
  EXPECT_EQ(+pi->Kind, PK_BAD_TABLE);
  EXPECT_EQ(+pi->TableSect, 113u);
  EXPECT_EQ(+pi->DriveLetter, '*');
  // The one record covers the disk in full cylinders of 255 heads and 63 sectors. PrimaryExtended
  // has to be cleared along with the old list, as it pointed to a record in it.
  EXPECT_EQ(+pi->NumSects, disk->Cylinders * 255u * 63u);
  EXPECT_EQ(+pi->VolumeSects, 0u);
  EXPECT_EQ(+pi->Disk, disk.get());
  EXPECT_EQ(+disk->PrimaryExtended, nullptr);
  EXPECT_NE(disk->Flags & DI_BAD_PT, 0u);
}

TEST(PiRecords, HandleLdmMakesOneWholeDiskRecord) {
  BareDisk disk(4000000);
  TABLE_SECTOR mbr = Table({Entry(kPlainType, 63, 1000), Entry(0x42, 2048, 100000)});
  ASSERT_EQ(InitPi(&mbr, disk.get(), 0, 0, 0), ZK_OK);
  ASSERT_EQ(InitPi(&mbr, disk.get(), 0, 1, 0), ZK_OK);
  EXPECT_NE(disk->Flags & DI_DYNAMIC, 0u);
  // InitPi has set DI_DYNAMIC on meeting type 0x42. CompleteDnPi then puts one record for the disk
  // in place of both, so it has to run after the entries are in.
  ASSERT_EQ(CompleteDnPi(disk.get(), 0), ZK_OK);
  ASSERT_EQ(CountRecords(disk.get()), 1u);
  const PART_INFO* pi = disk->FirstPi;
  const u32 sectors = disk->Cylinders * 255u * 63u;
  EXPECT_EQ(+pi->Kind, PK_DYNAMIC);
  EXPECT_EQ(+pi->Type, 0x42);
  EXPECT_EQ(+pi->NumSects, sectors);
  EXPECT_EQ(+pi->UsedSects, sectors);
  EXPECT_EQ(+pi->VolumeSects, sectors);
  EXPECT_EQ(+pi->OccupiedSects, sectors);
  EXPECT_EQ(+pi->SectsPerCyl, 16065u);
  // A full cylinder, as for a start on a cylinder boundary; a start of 100 gave 16065 - 100.
  EXPECT_EQ(+pi->ToNextCyl, 16065u);
  EXPECT_EQ(+pi->SectsPerUnit, 1u);
  EXPECT_EQ(+pi->DriveLetter, '*');
  EXPECT_EQ(+disk->PrimaryExtended, nullptr);
}

TEST(PiRecords, CompleteDnPiAddsTheFirstEpbrRecord) {
  BareDisk disk(4000000);
  TABLE_SECTOR mbr = Table({Entry(kPlainType, 2048, 1000), Entry(0x05, 10000, 50000)});
  ASSERT_EQ(InitPi(&mbr, disk.get(), 0, 0, 0), ZK_OK);
  ASSERT_EQ(InitPi(&mbr, disk.get(), 0, 1, 0), ZK_OK);
  // The MBR's extended entry leads to the first EPBR, so no link record stands for it and
  // CompleteDnPi makes one. It runs from 10000 to the end of the first logical partition: 10000 +
  // 2048 + 8000 = 20048, a length of 10048.
  TABLE_SECTOR first = Table({Entry(kPlainType, 2048, 8000), Entry(0x05, 20000, 9000)});
  ASSERT_EQ(InitPi(&first, disk.get(), 10000, 0, 0), ZK_OK);
  ASSERT_EQ(InitPi(&first, disk.get(), 10000, 1, 0), ZK_OK);
  ASSERT_EQ(CompleteDnPi(disk.get(), 0), ZK_OK);
  auto r = Records(disk.get());
  ASSERT_EQ(r.size(), 5u);
  EXPECT_EQ(+r[1]->Kind, PK_EXTENDED);
  EXPECT_EQ(+r[2]->Kind, PK_EPBR);
  EXPECT_EQ(+r[2]->StartSect, 10000u);
  EXPECT_EQ(+r[2]->NumSects, 2048u + 8000u);   // to the end of the first logical
  // No table entry describes this record, hence the marker values for slot and table sector.
  EXPECT_EQ(+r[2]->Slot, PI_NO_SLOT);
  EXPECT_EQ(+r[2]->TableSect, PI_NO_TABLE_SECTOR);
  EXPECT_EQ(+r[3]->StartSect, 12048u);
  EXPECT_EQ(+r[4]->StartSect, 30000u);
  EXPECT_EQ(CompleteDnPi(nullptr, 0), ZK_NO_BOOT_DISK);
}

TEST(PiRecords, EmptyFirstEpbrSpansOneTrack) {
  BareDisk disk(4000000);
  TABLE_SECTOR mbr = Table({Entry(0x0F, 10000, 50000)});
  ASSERT_EQ(InitPi(&mbr, disk.get(), 0, 0, 0), ZK_OK);
  // There is no logical partition whose end could set the length, so the EPBR record falls back to
  // the 63 sectors of one track.
  ASSERT_EQ(CompleteDnPi(disk.get(), 0), ZK_OK);
  auto r = Records(disk.get());
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(+r[1]->Kind, PK_EPBR);
  EXPECT_EQ(+r[1]->NumSects, 63u);
}

TEST(PiRecords, FreeAreasAndFreeingRecords) {
  BareDisk disk(4000000);
  PART_INFO* a = nullptr;
  ASSERT_EQ(NewPi(disk.get(), 0, nullptr, 0, 5000, 100, kPlainType, 0, 0, 1, &a), ZK_OK);
  // Added after the record at 5000 but listed in front of it, since the list is sorted by start.
  ASSERT_EQ(AddFreeSpaceEntry(63, 4000, disk.get(), 0), ZK_OK);
  ASSERT_EQ(AddFreeSpaceEntry(9000, 0, disk.get(), 0), ZK_OK);   // adds nothing
  auto r = Records(disk.get());
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(+r[0]->Kind, PK_FREE);
  EXPECT_EQ(+r[0]->UsedSects, 0u);
  EXPECT_EQ(+r[0]->FreeSects, 4000u);
  EXPECT_EQ(+r[0]->Slot, PI_NO_SLOT);
  EXPECT_EQ(r[0]->Flags & (PI_LOGICAL | PI_PRIVATE), 0u);
  EXPECT_NE(disk->Flags & DI_FREE_SPACE, 0u);
  // A free area keeps kind 3 whatever the type byte says.
  EXPECT_EQ(DetectPartitionKind(r[0]), ZK_OK);
  EXPECT_EQ(+r[0]->Kind, PK_FREE);
  ASSERT_EQ(RemoveFreeSpaceEntries(disk.get()), ZK_OK);
  EXPECT_EQ(Records(disk.get()), std::vector<PART_INFO*>{a});
  EXPECT_EQ(disk->Flags & DI_FREE_SPACE, 0u);
  // Frees a listed record: it leaves the disk's list and the caller's pointer is set to null.
  ASSERT_EQ(FreePartInfo(&a), ZK_OK);
  EXPECT_EQ(a, nullptr);
  EXPECT_EQ(CountRecords(disk.get()), 0u);
}

// A 0x3C entry is handed to the start-up recovery, which reads its boot sector: on
// a disk that cannot be read the table counts as bad and no kind-14 record joins it.
TEST(PiRecords, RecoveryMarkerEntryOnAnUnreadableDiskIsABadTable) {
  BareDisk disk(4000000);
  TABLE_SECTOR mbr = Table({Entry(0x3C, 2048, 10000)});
  ASSERT_EQ(InitPi(&mbr, disk.get(), 0, 0, 0), ZK_OK);
  ASSERT_EQ(CountRecords(disk.get()), 1u);
  EXPECT_NE(+disk->FirstPi->Kind, PK_RECOVERY);
  EXPECT_NE(disk->Flags & DI_BAD_PT, 0u);
}

// NetWare records are filled only while the engine's NetWare option is on; with it
// on, a blank partition's area reads find nothing.
TEST(PiRecords, NetWarePartOnlyWithTheOption) {
  ENGINE_OPTIONS options(0);
  // The global points at a local object, so it is set back to null at the end of the test.
  g_EngineOptions = &options;
  TempDir dir;
  setenv("ZK_STATE", dir.File("state").c_str(), 1);
  const std::string image = dir.File("d.img");
  ASSERT_TRUE(MakeImage(image, 8 * 1024 * 1024, ""));
  for (u32 on : {0u, 1u}) {
    options.word = on ? ZK_OPTION_NETWARE : 0;
    PiDisk disk(image);
    ASSERT_TRUE(disk.ok());
    TABLE_SECTOR mbr = Table({Entry(0x65, 2048, 8192)});
    ASSERT_EQ(InitPi(&mbr, disk.di(), 0, 0, 0), ZK_OK);
    ASSERT_EQ(CountRecords(disk.di()), 1u);
    PART_INFO* pi = disk.di()->FirstPi;
    EXPECT_EQ(+pi->Kind, PK_NETWARE);
    // With the option on the label reads NETWARE although no area is found; the data offset,
    // serial and volume list stay empty in both rounds.
    EXPECT_STREQ(pi->Label, on ? "NETWARE" : "");
    EXPECT_EQ(+pi->NetWareDataOffset, 0u);   // no NetWare area found
    EXPECT_EQ(+pi->Serial, 0u);
    EXPECT_EQ(+pi->NetWareVolumes, nullptr);
    EXPECT_EQ(pi->MemberFlags & (PIM_NW_MIRROR_1 | PIM_NW_MIRROR_2), 0u);
    FreeNetWareVolumeInfo(pi);
    EXPECT_EQ(+pi->NetWareDataOffset, 0u);
  }
  g_EngineOptions = nullptr;
  unsetenv("ZK_STATE");
}

TEST(PiRecords, CheckDiskEndCylinder) {
  BareDisk disk(4000000);
  // Cylinder numbers in a table entry have ten bits, 0 to 1023, so 1024 is the first one refused.
  EXPECT_EQ(CheckDiskEndCylinder(disk.get(), 1024), ZK_CYLINDER_TOO_LARGE);
  EXPECT_EQ(CheckDiskEndCylinder(disk.get(), 5000), ZK_CYLINDER_TOO_LARGE);
  // Below cylinder 1024 the last sector is read; a bare disk cannot read it.
  EXPECT_NE(CheckDiskEndCylinder(disk.get(), 300), ZK_OK);
  EXPECT_EQ(CheckDiskEndCylinder(nullptr, 3), ZK_NO_BOOT_DISK);
}

// FindDiskInfo and DriveLetters look at the engine's disk list. Partitions in disk
// images carry no Windows drive letters; the Windows directory of the host layer
// lies on a host-directory drive, so finding none is no error.
TEST(PiRecords, DriveLettersOverImagesGiveNoneAndSucceed) {
  TempDir dir;
  setenv("ZK_STATE", dir.File("state").c_str(), 1);
  const std::string image = dir.File("d.img");
  ASSERT_TRUE(MakeImage(image, 8 * 1024 * 1024, "label: dos\n2048,4096,83\n"));
  PiDisk disk(image);
  ASSERT_TRUE(disk.ok());
  disk.Link();
  EXPECT_EQ(FindDiskInfo(0), disk.di());
  EXPECT_EQ(FindDiskInfo(7), nullptr);
  PART_INFO* pi = nullptr;
  ASSERT_EQ(NewPi(disk.di(), 0, nullptr, 0, 2048, 4096, 0x83, 0, 0, 1, &pi), ZK_OK);
  EXPECT_EQ(DriveLetters(), ZK_OK);
  EXPECT_EQ(+pi->DriveLetter, '*');
  EXPECT_EQ(pi->Flags & PI_WINDOWS_LETTER, 0u);
  u32 number = 0, start = 0;
  // No partition here carries C, so the search ends in an error; a null output pointer is turned
  // away with status 4.
  EXPECT_NE(GetDriveAndSector('C', &number, &start), ZK_OK);
  EXPECT_EQ(GetDriveAndSector('C', nullptr, &start), 4u);
  unsetenv("ZK_STATE");
}

// ---- Boot sectors and superblocks made by hand ----

struct SectorRecord {
  // A lone record tied to no disk, so the Apply functions work on the given bytes alone. The sizes
  // start at 1000 to show whether a boot sector changed them: after FatBoot, 123456 means that its
  // total was taken and 1000 that it was not.
  PART_INFO pi{};
  explicit SectorRecord(u8 type, u8 kind) {
    pi.Type = type;
    pi.Kind = kind;
    pi.NumSects = 1000;
    pi.UsedSects = 1000;
    pi.VolumeSects = 1000;
    pi.BytesPerSect = 512;
    pi.SectUnits = 1;
  }
};

// The 16-bit sector total at byte 19 is zero so that the 32-bit one at 32 counts. Byte 38 holds
// 0x29, the mark that serial, label and file-system name follow. Exactly 11 and 8 bytes are copied
// from the two strings, so shorter names must be padded with blanks.
std::vector<u8> FatBoot(const char* label11, const char* fsName = "FAT16   ", u16 bytes = 512) {
  std::vector<u8> b(512, 0);
  PutU16(&b[11], bytes);
  PutU16(&b[19], 0);
  PutU32(&b[32], 123456);
  b[38] = 0x29;
  PutU32(&b[39], 0xDEADBEEF);
  std::memcpy(&b[43], label11, 11);
  std::memcpy(&b[54], fsName, 8);
  PutU16(&b[510], 0xAA55);
  return b;
}

// Just the exact padded text NO NAME counts as no label. One more letter, a leading blank or a
// double blank makes it an ordinary label, which is kept in full.
TEST(PiBootSector, FatLabels) {
  struct Case {
    const char* raw;
    const char* label;
  } cases[] = {
      {"NO NAME    ", ""},
      {"DATA       ", "DATA       "},   // the blanks are kept
      {"NO NAMEX   ", "NO NAMEX   "},
      {" NO NAME   ", " NO NAME   "},
      {"NO  NAME   ", "NO  NAME   "},
      {"ABCDEFGHIJK", "ABCDEFGHIJK"},
  };
  for (const Case& c : cases) {
    SectorRecord r(0x06, PK_FAT);
    auto b = FatBoot(c.raw);
    ASSERT_EQ(ApplyBootSector(&r.pi, b.data()), ZK_OK);
    EXPECT_STREQ(r.pi.Label, c.label) << c.raw;
    EXPECT_EQ(+r.pi.Serial, 0xDEADBEEFu);
    EXPECT_EQ(+r.pi.VolumeSects, 123456u);
    EXPECT_EQ(+r.pi.Kind, PK_FAT);
  }
}

// Labels travel from the DOS code page (850) into the callers' (1252).
TEST(PiBootSector, FatLabelIsConvertedFromTheDosCodePage) {
  // The code pages have to be loaded before a label is converted, and g_CallerStringKind picks the
  // target. Both are global, so they are undone at the end for the tests that follow.
  ASSERT_TRUE(LoadCodePages(GetResourceFileData(), GetResourceFileLength(), CP_KIND_WIN));
  const u32 savedKind = g_CallerStringKind;
  g_CallerStringKind = CP_KIND_WIN;
  SectorRecord r(0x06, PK_FAT);
  // The T ends the hex escape before it, as it is no hex digit; with the seven blanks the label
  // comes to 11 bytes.
  auto b = FatBoot("\x90T\x82       \x99");   // E acute, T, e acute, ..., O diaeresis
  ASSERT_EQ(ApplyBootSector(&r.pi, b.data()), ZK_OK);
  EXPECT_STREQ(r.pi.Label, "\xC9T\xE9       \xD6");
  g_CallerStringKind = savedKind;
  FreeCodePages();
}

TEST(PiBootSector, KindFromTheBootSectorAndSectorSizes) {
  {
    SectorRecord r(0x07, PK_HPFS);   // an IFS entry holding FAT
    auto b = FatBoot("VOL        ", "FAT12   ", 2048);
    ASSERT_EQ(ApplyBootSector(&r.pi, b.data()), ZK_OK);
    EXPECT_EQ(+r.pi.Kind, PK_FAT);
    // The size is counted in 512-byte units: 2048 / 512 = 4.
    EXPECT_EQ(+r.pi.BytesPerSect, 2048);
    EXPECT_EQ(+r.pi.SectUnits, 4);
  }
  {
    SectorRecord r(0x06, PK_FAT);   // odd sector size: no whole units
    auto b = FatBoot("VOL        ", "FAT16   ", 1000);
    ASSERT_EQ(ApplyBootSector(&r.pi, b.data()), ZK_OK);
    EXPECT_EQ(+r.pi.BytesPerSect, 1000);
    // 1000 / 512 leaves a remainder, so the unit count is 0 and not a rounded 1 or 2.
    EXPECT_EQ(+r.pi.SectUnits, 0);
  }
  {
    SectorRecord r(0x06, PK_FAT);   // HPFS boot sector: sizes stay as made
    auto b = FatBoot("OS2VOL     ", "HPFS    ", 1024);
    ASSERT_EQ(ApplyBootSector(&r.pi, b.data()), ZK_OK);
    // The name in the boot sector overrides the kind from the type byte. The label is still read,
    // but the 1024-byte sector size is not taken over.
    EXPECT_EQ(+r.pi.Kind, PK_HPFS);
    EXPECT_EQ(+r.pi.BytesPerSect, 512);
    EXPECT_STREQ(r.pi.Label, "OS2VOL     ");
  }
  {
    SectorRecord r(0x06, PK_FAT);   // no extended boot signature: nothing read
    auto b = FatBoot("IGNORED    ");
    b[38] = 0;
    ASSERT_EQ(ApplyBootSector(&r.pi, b.data()), ZK_OK);
    EXPECT_STREQ(r.pi.Label, "");
    EXPECT_EQ(+r.pi.Serial, 0u);
    EXPECT_EQ(+r.pi.VolumeSects, 1000u);
  }
  {
    SectorRecord r(0x06, PK_FAT);
    auto b = FatBoot("X          ");
    // Breaks the 0x55 0xAA pair that ends a boot sector. The partition then counts as unformatted,
    // with its 1000 sectors free.
    b[510] = 0;
    ASSERT_EQ(ApplyBootSector(&r.pi, b.data()), ZK_OK);
    EXPECT_EQ(+r.pi.Kind, PK_UNFORMATTED);
    EXPECT_EQ(+r.pi.UsedSects, 0u);
    EXPECT_EQ(+r.pi.FreeSects, 1000u);
  }
}

TEST(PiBootSector, Fat32FieldsByType) {
  SectorRecord r(0x0C, PK_FAT32);
  std::vector<u8> b(512, 0);
  PutU16(&b[11], 512);
  PutU16(&b[19], 0);
  PutU32(&b[32], 2000000);
  // FAT32 has its serial at 67 and its label at 71, not at 39 and 43, and type 0x0C selects these
  // places. Byte 66 is left zero, so here the fields are read without a 0x29 mark.
  PutU32(&b[67], 0x01020304);
  std::memcpy(&b[71], "NO NAME    ", 11);
  PutU16(&b[510], 0xAA55);
  ASSERT_EQ(ApplyBootSector(&r.pi, b.data()), ZK_OK);
  EXPECT_EQ(+r.pi.Kind, PK_FAT32);
  EXPECT_EQ(+r.pi.VolumeSects, 2000000u);
  EXPECT_EQ(+r.pi.Serial, 0x01020304u);
  EXPECT_STREQ(r.pi.Label, "");
}

TEST(PiBootSector, UtilityPartitions) {
  {
    SectorRecord r(0x12, PK_FAT);
    auto b = FatBoot("UTIL       ");
    // The mark sits in bytes 39 to 42, where the serial number otherwise is.
    std::memcpy(&b[39], "EISA", 4);
    ASSERT_EQ(ApplyBootSector(&r.pi, b.data()), ZK_OK);
    EXPECT_NE(r.pi.MemberFlags & PIM_COMPAQ_UTILITY, 0u);
    // Read again after byte 39 changed: no longer a utility partition.
    auto c = FatBoot("UTIL       ");
    ASSERT_EQ(ApplyBootSector(&r.pi, c.data()), ZK_OK);
    EXPECT_EQ(+r.pi.Kind, PK_UNFORMATTED);
  }
  {
    SectorRecord r(0x12, PK_FAT);
    auto b = FatBoot("HP_UTILITY ");
    ASSERT_EQ(ApplyBootSector(&r.pi, b.data()), ZK_OK);
    EXPECT_NE(r.pi.MemberFlags & PIM_HP_UTILITY, 0u);
    EXPECT_EQ(r.pi.MemberFlags & PIM_COMPAQ_UTILITY, 0u);
  }
  {
    SectorRecord r(0x06, PK_FAT);   // only type 0x12 is a utility type
    auto b = FatBoot("HP_UTILITY ");
    std::memcpy(&b[39], "EISA", 4);
    ASSERT_EQ(ApplyBootSector(&r.pi, b.data()), ZK_OK);
    EXPECT_EQ(+r.pi.MemberFlags, 0u);
  }
}

TEST(PiBootSector, NtfsNeedsItsZeroFields) {
  auto ntfs = [] {
    std::vector<u8> b(512, 0);
    std::memcpy(&b[3], "NTFS    ", 8);
    PutU16(&b[11], 512);
    PutU32(&b[40], 777777);
    PutU32(&b[72], 0xCAFEBABE);
    PutU16(&b[510], 0xAA55);
    return b;
  };
  {
    SectorRecord r(0x07, PK_HPFS);
    r.pi.MemberFlags = PIM_SET_MEMBER;   // set members read no label
    auto b = ntfs();
    ASSERT_EQ(ApplyBootSector(&r.pi, b.data()), ZK_OK);
    EXPECT_EQ(+r.pi.Kind, PK_NTFS);
    EXPECT_EQ(+r.pi.Serial, 0xCAFEBABEu);
    EXPECT_EQ(+r.pi.VolumeSects, 777777u);
  }
  {
    SectorRecord r(0x07, PK_HPFS);
    auto b = ntfs();
    // NTFS keeps the 16-bit sector total at zero. With 5 there the name alone is not enough: the
    // kind stays HPFS and the serial is not taken.
    PutU16(&b[19], 5);
    ASSERT_EQ(ApplyBootSector(&r.pi, b.data()), ZK_OK);
    EXPECT_EQ(+r.pi.Kind, PK_HPFS);
    EXPECT_EQ(+r.pi.Serial, 0u);
  }
}

// Takes compat before revision, although revision comes first in the sector, at 76 before 92; mind
// this when adding rows. Bytes not set stay zero.
std::vector<u8> SuperBlock(u16 magic, u32 compat, u32 revision, u32 incompat, u32 roCompat) {
  std::vector<u8> s(1024, 0);
  PutU16(&s[56], magic);
  PutU32(&s[76], revision);
  PutU32(&s[92], compat);
  PutU32(&s[96], incompat);
  PutU32(&s[100], roCompat);
  return s;
}

// The strict test and the kind are separate answers. In the strict test compat 0x4 and 0x7 pass
// but 0xC fails on bit 0x8, incompat 0x2 and 0xE pass but 0x12 fails on bit 0x10, and revision 2
// and read-only feature 0x4 fail. The kind asks less: with magic 0xEF53, bit 0x4 of compat gives
// ext3 and its absence ext2, while another magic leaves PK_LINUX.
TEST(PiSuperBlock, Ext3TestAndKinds) {
  struct Case {
    u16 magic;
    u32 compat, revision, incompat, roCompat;
    bool ext3;
    u8 kind;
  } cases[] = {
      {0xEF53, 0x4, 1, 0x2, 0x3, true, PK_EXT3},
      {0xEF53, 0x7, 0, 0xE, 0x0, true, PK_EXT3},
      {0xEF53, 0x0, 1, 0x2, 0x3, false, PK_EXT2},
      {0xEF53, 0x38, 1, 0x2, 0x3, false, PK_EXT2},
      // A journal with features the ext3 test refuses (mke2fs's default ext3 first)
      // is still ext3: the volume is refused when it is used.
      {0xEF53, 0x3C, 1, 0x2, 0x3, false, PK_EXT3},
      {0xEF53, 0xC, 1, 0x2, 0x3, false, PK_EXT3},
      {0xEF53, 0x4, 2, 0x2, 0x3, false, PK_EXT3},
      {0xEF53, 0x4, 1, 0x12, 0x3, false, PK_EXT3},
      {0xEF53, 0x4, 1, 0x1, 0x3, false, PK_EXT3},
      {0xEF53, 0x4, 1, 0x2, 0x4, false, PK_EXT3},
      {0xEF51, 0x4, 1, 0x2, 0x3, false, PK_LINUX},
      {0x137D, 0x0, 0, 0x0, 0x0, false, PK_LINUX},
      {0x0000, 0x4, 1, 0x2, 0x3, false, PK_LINUX},
  };
  for (const Case& c : cases) {
    auto s = SuperBlock(c.magic, c.compat, c.revision, c.incompat, c.roCompat);
    EXPECT_EQ(IsExt3SuperBlock(s.data()) != 0, c.ext3) << std::hex << c.compat;
    SectorRecord r(0x83, PK_LINUX);
    ApplySuperBlock(&r.pi, s.data());
    EXPECT_EQ(+r.pi.Kind, c.kind) << std::hex << c.magic << " " << c.compat;
  }
  EXPECT_EQ(IsExt3SuperBlock(nullptr), 0u);
  // These magics lie at byte 16 and the ext magic at byte 56 stays zero, so the kind remains plain
  // PK_LINUX.
  for (u16 minix : {0x137F, 0x138F, 0x2468}) {
    std::vector<u8> s(1024, 0);
    PutU16(&s[16], minix);
    SectorRecord r(0x81, PK_LINUX);
    ApplySuperBlock(&r.pi, s.data());
    EXPECT_EQ(+r.pi.Kind, PK_LINUX);
  }
}

TEST(PiSwap, SignatureAndLabel) {
  struct Case {
    const char* tail;
    u8 kind;
  } cases[] = {{"SWAPSPACE2", PK_LINUX_SWAP}, {"SWAP-SPACE", PK_LINUX_SWAP}, {"SWAPSPACE3", PK_OTHER}};
  for (const Case& c : cases) {
    std::vector<u8> s(512, 0);
    // Ten bytes from 502 on end exactly at 512, as the signature closes the sector.
    std::memcpy(&s[502], c.tail, 10);
    SectorRecord r(0x82, PK_OTHER);
    // Old text in the label shows that it is replaced and ended after ten characters. The last
    // byte stays zero, so the string is terminated in any case.
    std::memset(r.pi.Label, 'x', sizeof(r.pi.Label) - 1);
    ApplySwapSignature(&r.pi, s.data());
    EXPECT_EQ(+r.pi.Kind, c.kind);
    // The text lands in the label even when it is no known signature, as SWAPSPACE3 with kind
    // PK_OTHER shows.
    EXPECT_STREQ(r.pi.Label, c.tail);
  }
}

}  // namespace
