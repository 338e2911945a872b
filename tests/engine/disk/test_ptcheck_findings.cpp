// Partition-table checks: the findings written to the debug log for hand-patched
// tables, none for clean sfdisk layouts, the list checks that fail a disk, and the
// partition report.
#include <gtest/gtest.h>

#include <functional>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "engine/core/Switches.h"
#include "engine/disk/PtCheck.h"
#include "engine/disk/PtEdit.h"
#include "support/TestSupport.h"
#include "test_ptedit_fixture.h"

using namespace zktest;
using ptedit_test::LibSession;

namespace {

// Gives 16065 sectors per cylinder, the unit behind the cylinder-aligned numbers in these tests.
constexpr u32 kHeads = 255, kSpt = 63;

void PutU32(std::string& s, size_t at, u32 v) {
  for (int i = 0; i < 4; ++i) s[at + i] = static_cast<char>(v >> (8 * i));
}

// The on-disk order is head, sector, cylinder. Bits 8 and 9 of the cylinder go into the top of the
// sector byte: cylinder 300 is stored as 0x2C with 0x40 added to the sector. Higher bits are
// dropped, so only cylinders up to 1023 survive intact.
void PutChs(std::string& s, size_t at, u32 c, u32 h, u32 sec) {
  s[at] = static_cast<char>(h);
  s[at + 1] = static_cast<char>((sec & 0x3F) | ((c >> 2) & 0xC0));
  s[at + 2] = static_cast<char>(c);
}

// Heads and cylinders count from 0 but sectors from 1, hence the final + 1. Sector 2048 gives
// cylinder 0, head 32, sector 33.
void PutActualChs(std::string& s, size_t at, u32 lba) {
  PutChs(s, at, lba / (kHeads * kSpt), (lba / kSpt) % kHeads, lba % kSpt + 1);
}

// Entry `slot` of a table sector: start and length, with the actual CHS of both ends.
void SetEntry(std::string& sector, int slot, u32 lbaField, u32 absStart, u32 length) {
  // lbaField and absStart differ in an EPBR, whose start fields are relative while CHS is
  // absolute. The active flag and type byte are left as they were, so a patch that fills an empty
  // slot has to set the type itself. For slot 0 the begin CHS lands at 447 and the end CHS at 451,
  // the offsets the patches below use.
  const size_t e = 446 + 16 * slot;
  PutU32(sector, e + 8, lbaField);
  PutU32(sector, e + 12, length);
  PutActualChs(sector, e + 1, absStart);
  // A zero length puts the end on the start sector; subtracting 1 regardless would give the sector
  // before it.
  PutActualChs(sector, e + 5, absStart + (length ? length - 1 : 0));
}

using Patch = std::function<void(const std::string& image)>;

void PatchSector(const std::string& image, u32 sector, const std::function<void(std::string&)>& f) {
  std::string s = ReadSectors(image, sector, 1);
  // Checked before the patch runs, because patches write at fixed offsets up to the end of the
  // table.
  ASSERT_EQ(s.size(), 512u);
  f(s);
  ASSERT_TRUE(WriteSectors(image, sector, s));
}

// Repeated codes collapse into one, and lines marked as warnings do not match, so tests that want
// none of those search the log separately.
std::set<unsigned> ErrorCodes(const std::string& log) {
  std::set<unsigned> codes;
  std::regex re("Error #([0-9]+)");
  for (auto it = std::sregex_iterator(log.begin(), log.end(), re); it != std::sregex_iterator(); ++it)
    codes.insert(static_cast<unsigned>(std::stoul((*it)[1])));
  return codes;
}

std::string ReadLog(const std::string& path) {
  std::string bytes;
  ReadFile(path, bytes);
  return bytes;
}

// Plain copies of what a session showed, so tests can look at them after the library has closed
// and its records are gone.
struct Opened {
  std::string log;
  u32 status = 0;
  bool bad = false;
  u32 badCode = 0;
  unsigned records = 0;
};

Opened OpenAndLog(const TempDir& dir, const std::string& image, std::vector<u32> switches = {}) {
  Opened o;
  const std::string logPath = dir.File("dbg.txt");
  {
    // The inner block ends the session before the log is read, so whatever is written up to the
    // close is included.
    LibSession lib(dir, image, logPath, switches);
    o.status = lib.status;
    DISK_INFO* di = lib.disk0();
    if (di) {
      o.bad = (di->Flags & DI_BAD_PT) != 0;
      // On a disk marked bad, the record that replaces the list carries the code of the failed
      // check in TableSect.
      if (o.bad && di->FirstPi) o.badCode = di->FirstPi->TableSect;
      // Counts every record, EPBRs and free areas included, not just partitions.
      for (PART_INFO* pi = di->FirstPi; pi; pi = pi->Next) ++o.records;
    }
  }
  o.log = ReadLog(logPath);
  return o;
}

// Occupies sectors 2048 to 10239; the true CHS of its start is 0/32/33, against which the patched
// values are wrong.
const char* kOneFat16 = "label: dos\n2048,8192,6\n";

struct FindingCase {
  const char* name;
  const char* script;
  std::function<void(const std::string&)> patch;
  unsigned code;       // must be found
  u32 failsDisk;       // the list-check code that replaces the disk's records, or 0
};

}  // namespace

TEST(PtCheckFindings, HandPatchedTablesGiveTheirFindings) {
  // The image has 8 whole cylinders, 0 to 7, so cylinder 9 is past the end. Moved starts keep the
  // end at 10239 by shortening the length: 315 is head 5, sector 1, and 100 is head 1, sector 38.
  // In the overlap case the second primary starts at 8192, inside the first. In the EPBR case the
  // logical lies 100 sectors after its table at 10240, not 63.
  const FindingCase cases[] = {
      {"wrong begin CHS", kOneFat16,
       [](const std::string& img) { PatchSector(img, 0, [](std::string& s) { PutChs(s, 447, 0, 5, 33); }); },
       116, 0},
      {"begins after the end of the disk", kOneFat16,
       [](const std::string& img) { PatchSector(img, 0, [](std::string& s) { PutChs(s, 447, 9, 32, 33); }); },
       107, 0},
      {"starts off a head boundary", kOneFat16,
       [](const std::string& img) { PatchSector(img, 0, [](std::string& s) { SetEntry(s, 0, 315, 315, 10240 - 315); }); },
       105, 0},
      {"starts off sector one", kOneFat16,
       [](const std::string& img) { PatchSector(img, 0, [](std::string& s) { SetEntry(s, 0, 100, 100, 10140); }); },
       106, 0},
      {"ends off a cylinder", kOneFat16,
       [](const std::string& img) { PatchSector(img, 0, [](std::string& s) { SetEntry(s, 0, 2048, 2048, 1000); }); },
       108, 0},
      {"ends after the end of the disk", kOneFat16,
       [](const std::string& img) {
         PatchSector(img, 0, [](std::string& s) {
           // Must precede PutChs, since SetEntry rewrites the end CHS too. Head 254 and sector 63
           // form a proper cylinder end, so only the cylinder number is out of range.
           SetEntry(s, 0, 2048, 2048, 1000);
           PutChs(s, 451, 9, 254, 63);
         });
       },
       109, 0},
      {"sector count inconsistent", kOneFat16,
       [](const std::string& img) {
         PatchSector(img, 0, [](std::string& s) {
           // The length says 4096 sectors, but the end CHS is then moved to 10239, so the two CHS
           // values span 8192.
           SetEntry(s, 0, 2048, 2048, 4096);
           PutActualChs(s, 451, 10239);
         });
       },
       110, 0},
      {"no sectors", kOneFat16,
       [](const std::string& img) { PatchSector(img, 0, [](std::string& s) { SetEntry(s, 0, 2048, 2048, 0); }); },
       104, 0},
      {"overlapping primaries", "label: dos\n2048,8192,6\n10240,8192,83\n",
       [](const std::string& img) { PatchSector(img, 0, [](std::string& s) { SetEntry(s, 1, 8192, 8192, 8192); }); },
       113, 113},
      {"logical not one track after its EPBR", "label: dos\n2048,8192,c\n10240,,5\n12288,8192,6\n",
       [](const std::string& img) { PatchSector(img, 10240, [](std::string& s) { SetEntry(s, 0, 100, 10340, 8192); }); },
       114, 114},
      {"chain back toward the start", "label: dos\n2048,8192,c\n10240,,5\n12288,8192,83\n22528,8192,83\n",
       [](const std::string& img) {
         // Sector 20480 holds the second and last EPBR, whose slot 1 is empty. The new link of
         // 1000 counts from the extended start 10240 and so leads to 11240, before the EPBR that
         // holds it.
         PatchSector(img, 20480, [](std::string& s) {
           SetEntry(s, 1, 1000, 11240, 100);
           s[446 + 16 + 4] = 0x05;
         });
       },
       120, 0},
  };
  for (const FindingCase& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string image = dir.File("d.img");
    ASSERT_TRUE(MakeImage(image, 64u << 20, c.script));
    c.patch(image);
    Opened o = OpenAndLog(dir, image);
    // A failed list check stays with its disk: the open itself succeeds even when the records are
    // replaced.
    EXPECT_EQ(o.status, ZK_OK);
    const std::set<unsigned> found = ErrorCodes(o.log);
    // Only the expected code has to be present, because one patch may break several rules at once.
    EXPECT_TRUE(found.count(c.code)) << o.log;
    if (c.failsDisk) {
      EXPECT_TRUE(o.bad);
      EXPECT_EQ(o.badCode, c.failsDisk);
      EXPECT_EQ(o.records, 1u);
    } else {
      EXPECT_FALSE(o.bad);
    }
  }
}

TEST(PtCheckFindings, WithIpeOverlappingPrimariesKeepTheirRecords) {
  TempDir dir;
  const std::string image = dir.File("d.img");
  ASSERT_TRUE(MakeImage(image, 64u << 20, "label: dos\n2048,8192,6\n10240,8192,83\n"));
  PatchSector(image, 0, [](std::string& s) { SetEntry(s, 1, 8192, 8192, 8192); });
  // SW_IPE does not silence the finding; it only keeps the failed check from replacing the disk's
  // records.
  Opened o = OpenAndLog(dir, image, {SW_IPE});
  EXPECT_TRUE(ErrorCodes(o.log).count(113));
  EXPECT_FALSE(o.bad);
  EXPECT_GE(o.records, 2u);
}

TEST(PtCheckFindings, CleanLayoutsGiveNoErrors) {
  // 2048-aligned, as sfdisk makes it, with logicals 2048 sectors after their EPBR.
  {
    TempDir dir;
    const std::string image = dir.File("d.img");
    ASSERT_TRUE(MakeImage(image, 64u << 20,
                          "label: dos\n2048,8192,c,*\n10240,,5\n,8192,83\n,8192,6\n,8192,7\n"));
    Opened o = OpenAndLog(dir, image);
    EXPECT_EQ(o.status, ZK_OK);
    EXPECT_FALSE(o.bad);
    EXPECT_TRUE(ErrorCodes(o.log).empty()) << o.log;
    EXPECT_EQ(o.log.find("Warning #"), std::string::npos) << o.log;
    // Type 0x0C always shows placeholders with the actual values.
    EXPECT_NE(o.log.find("[Large Drive Placeholders]"), std::string::npos);
  }
  // From sector 63 with cylinder-aligned ends; the logicals one track after their
  // EPBR (the second one made by the engine at a cylinder start).
  {
    TempDir dir;
    const std::string image = dir.File("d.img");
    // Exactly 8 cylinders. The first primary runs from 63 to the end of cylinder 0, the extended
    // partition fills cylinders 1 to 4, and its logical starts at 16065 + 63 = 16128 and ends with
    // cylinder 1, leaving cylinder 2 free for the engine.
    ASSERT_TRUE(MakeImage(image, 16065ull * 8 * 512,
                          "label: dos\ngrain: 512\n63,16002,6,*\n16065,64260,5\n16128,16002,83\n"
                          "80325,16065,83\n"));
    // Shows the layout is clean before the engine edits it, so a later finding can only come from
    // the new partition.
    Opened first = OpenAndLog(dir, image);
    EXPECT_FALSE(first.bad);
    EXPECT_TRUE(ErrorCodes(first.log).empty()) << first.log;
    {
      LibSession lib(dir, image);
      ASSERT_EQ(lib.status, ZK_OK);
      PART_INFO* made = nullptr;
      // The requested area starts at cylinder 2, sector 32130. The EPBR takes that first track and
      // the partition starts 63 sectors later, at 32193.
      ASSERT_EQ(CreatePartition(lib.disk0(), 0x06, 32130, 16065, 0, 0, &made), ZK_OK);
      ASSERT_NE(made, nullptr);
      EXPECT_EQ(+made->StartSect, 32193u);
    }
    // Runs after the inner block has closed the library, so sfdisk judges the finished table on
    // disk.
    RunResult verify = zktest::Run("sfdisk --verify " + Quote(image));
    EXPECT_NE(verify.output.find("No errors detected"), std::string::npos) << verify.output;
    Opened o = OpenAndLog(dir, image);
    EXPECT_FALSE(o.bad);
    EXPECT_TRUE(ErrorCodes(o.log).empty()) << o.log;
    EXPECT_EQ(o.log.find("Warning #"), std::string::npos) << o.log;
    // This message carries neither the error nor the warning mark, so the two checks above would
    // miss it.
    EXPECT_EQ(o.log.find("is not one head away"), std::string::npos) << o.log;
  }
}

TEST(PtCheckFindings, PartitionReport) {
  TempDir dir;
  const std::string image = dir.File("d.img");
  ASSERT_TRUE(MakeImage(image, 64u << 20, "label: dos\n2048,8192,6,*\n10240,,5\n,8192,83\n"));
  Opened o = OpenAndLog(dir, image);
  // 8 cylinders of 255 x 63 sectors: 62.75 MiB shown as 62.8.
  EXPECT_NE(o.log.find("Disk 0:  62.8 Megabytes\r\n"), std::string::npos) << o.log;
  EXPECT_NE(o.log.find("Letter:Label  Type            Status   Size MB  Sector     #     Sector    Sectors\r\n"),
            std::string::npos);
  EXPECT_TRUE(std::regex_search(o.log, std::regex(R"( FAT16B          Pri,Boot      4\.0          0 0       2048       8192\r\n)")))
      << o.log;
  // The EPBR row spans its table and the logical behind it: 10240 up to 20480 is 10240 sectors, or
  // 5.0 MiB.
  EXPECT_TRUE(std::regex_search(o.log, std::regex(R"( EPBR            Log           5\.0       None -      10240      10240\r\n)")))
      << o.log;
  EXPECT_TRUE(std::regex_search(o.log, std::regex(R"( Linux Ext2      Log           4\.0      10240 0      12288       8192\r\n)")))
      << o.log;
  // The free row starts one track into the next whole cylinder, 32130 + 63 = 32193, and its 96327
  // sectors end at 128520, the end of cylinder 7.
  EXPECT_TRUE(std::regex_search(o.log, std::regex(R"( Unallocated     Log          47\.0       None -      32193      96327\r\n)")))
      << o.log;
}

TEST(PtCheckFindings, MegabytesAndTypeNames) {
  EXPECT_STREQ(FormatMegabytes(1000000), "488.3");
  EXPECT_STREQ(FormatMegabytes(2048), "1.0");
  EXPECT_STREQ(FormatMegabytes(2047), "1.0");   // 0.99 rounds into the next MiB
  EXPECT_STREQ(FormatMegabytes(0), "0.0");
  // The largest 32-bit sector count also rounds up, to a full 2097152.0, so the carry must not
  // overflow.
  EXPECT_STREQ(FormatMegabytes(0xFFFFFFFFu), "2097152.0");
  PART_INFO pi{};
  // Type alone does not settle the name: 0x87 and 0x12 appear twice, with the kind or member flags
  // choosing between two names. A type without a name, such as 0xAB, gives its number when the
  // second argument is 1 and an empty string when it is 0.
  struct Name {
    u8 type, kind;
    u32 memberFlags;
    const char* withNumber;
    const char* without;
  } names[] = {
      {0x44, PK_OTHER, 0, "Hollin", "Hollin"},
      {0xAB, PK_OTHER, 0, "Type AB", ""},
      {0x06, PK_FAT, 0, "FAT16B", "FAT16B"},
      {0x07, PK_NTFS, 0, "NTFS", "NTFS"},
      {0x17, PK_NTFS, 0, "Hidden NTFS", "Hidden NTFS"},
      {0x87, PK_NTFS, 0, "NT Stripe/Vol Set", "NT Stripe/Vol Set"},
      {0x87, PK_OTHER, 0, "NT FT Set", "NT FT Set"},
      {0x12, PK_FAT, PIM_COMPAQ_UTILITY, "Compaq", "Compaq"},
      {0x12, PK_OTHER, 0, "Utility", "Utility"},
      {0x00, PK_FREE, 0, "Unallocated", "Unallocated"},
      {0x05, PK_EPBR, 0, "EPBR", "EPBR"},
      {0x83, PK_EXT3, 0, "Linux Ext3", "Linux Ext3"},
      {0x3C, PK_RECOVERY, 0, "ZkRP", "ZkRP"},
  };
  for (const Name& n : names) {
    pi.Type = n.type;
    pi.Kind = n.kind;
    pi.MemberFlags = n.memberFlags;
    EXPECT_STREQ(GetPartitionTypeName(&pi, 1), n.withNumber) << std::hex << unsigned(n.type);
    EXPECT_STREQ(GetPartitionTypeName(&pi, 0), n.without) << std::hex << unsigned(n.type);
  }
}

TEST(PtCheckFindings, ChsPlaceholders) {
  DISK_INFO di;
  di.Heads = di.XlatHeads = 255;
  di.SectorsPerTrack = di.XlatSectorsPerTrack = 63;
  di.Cylinders = di.XlatCylinders = 2000;
  // The disk is larger than the 1024 cylinders CHS can address, so it has sectors on both sides of
  // that limit for the checks below.
  di.Sects1024 = 1024u * 16065u;
  di.DiskSects = 2000u * 16065u;
  // 1023/254/63 counts as a placeholder even for type 0x06, while 1022/254/63 does so for 0x65 but
  // not for 0x06.
  EXPECT_TRUE(IsChsPlaceholder(1023, 254, 63, &di, 0x06, 2048));
  EXPECT_TRUE(IsChsPlaceholder(1022, 254, 63, &di, 0x65, 2048));
  EXPECT_FALSE(IsChsPlaceholder(1022, 254, 63, &di, 0x06, 2048));
  EXPECT_TRUE(IsChsPlaceholder(0, 32, 33, &di, 0x0C, 2048));   // LBA types always
  EXPECT_FALSE(IsChsPlaceholder(0, 32, 33, &di, 0x06, 2048));
  // Cylinder 1030 stored in 10 bits as 6.
  const u32 beyond = 1030u * 16065u + 5 * 63;
  EXPECT_TRUE(IsChsPlaceholder(6, 5, 1, &di, 0x06, beyond));
  EXPECT_TRUE(IsChsPlaceholder(100, 0, 1, &di, 0x06, beyond));   // beyond cylinder 1024
  // Sector 63 really is 0/1/1 and lies below the limit, so for a non-LBA type the value is
  // genuine.
  EXPECT_FALSE(IsChsPlaceholder(0, 1, 1, &di, 0x06, 63));
}
