// Partition records read at library open (zkLibOpen over ZK_DISKS) against
// sfdisk's own view of the tables, and hostile EPBR chains.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "support/TestSupport.h"
#include "support/pi_Disk.h"
#include "engine/core/Switches.h"
#include "engine/disk/Disk.h"
#include "engine/disk/PI.h"
#include "engine/disk/ZkLib.h"
#include "platform/Config.h"

using namespace zktest;

namespace {

bool IsExtended(unsigned type) { return type == 0x05 || type == 0x0F || type == 0x85; }

// Opens the library over one image in a fresh state directory; closes it again.
class LibOver {
 public:
  // The variables are set before ReloadConfig and ReloadConfig runs before zkLibOpen, so each
  // instance opens its own image. With ipe true, a switch set is installed in g_switchSet and
  // SW_IPE is turned on before the open as well, since the tests need it in force while the tables
  // are read.
  LibOver(const TempDir& dir, const std::string& image, bool ipe = false) {
    setenv("ZK_STATE", dir.File("state").c_str(), 1);
    setenv("ZK_DISKS", image.c_str(), 1);
    unsetenv("ZK_FAULTS");
    platform::ReloadConfig();
    if (ipe) {
      switches_ = new SWITCH_SET();
      g_switchSet = switches_;
      switches_->Enable(SW_IPE);
      EXPECT_EQ(switches_->Set(SW_IPE, nullptr), ZK_OK);
    }
    status = zkLibOpen();
  }
  // The close comes first, so g_switchSet still points at a live set while the library shuts down;
  // only then is the pointer cleared and the set deleted. The close must return ZK_OK even after
  // an open that failed, because the hostile-chain test destroys an instance whose status is 100.
  ~LibOver() {
    EXPECT_EQ(zkLibClose(), ZK_OK);
    if (switches_) {
      g_switchSet = nullptr;
      delete switches_;
    }
    unsetenv("ZK_STATE");
    unsetenv("ZK_DISKS");
  }
  DISK_INFO* disk0() const {
    for (DISK_INFO* di = g_DiskList; di; di = di->Next)
      if (di->DiskNumber == 0) return di;
    return nullptr;
  }
  ZKSTATUS status = 0;

 private:
  // Stays null unless the constructor got ipe; the destructor uses that to tell whether
  // g_switchSet is its own to clear.
  SWITCH_SET* switches_ = nullptr;
};

struct Layout {
  const char* name;
  std::uint64_t megabytes;
  const char* script;   // empty: no partition table at all
};

// An empty start or size field leaves the choice to sfdisk, so the tests take expected values from
// its listing and not from these scripts. The gaps layout fixes every number: its extended
// partition covers 40960 to 81919, with logicals at 49152 and 73728 and unused space before,
// between and after them.
const Layout kLayouts[] = {
    {"primaries only", 64,
     "label: dos\n2048,8192,c,*\n10240,16384,83\n26624,4096,82\n30720,8192,7\n"},
    {"extended 0x05 with three logicals", 64,
     "label: dos\n2048,8192,6\n10240,,5\n,16384,83\n,8192,c\n,8192,7\n"},
    {"extended 0x0F with three logicals", 64,
     "label: dos\n2048,8192,e\n10240,,f\n,16384,83\n,8192,b,*\n,8192,82\n"},
    {"gaps between partitions", 64,
     "label: dos\n4096,4096,83\n20480,8192,6\n40960,40960,5\n49152,4096,83\n73728,4096,83\n"},
    {"no 0xAA55 signature", 16, ""},
};

TEST(PiTables, RecordsMatchSfdisk) {
  for (const Layout& layout : kLayouts) {
    SCOPED_TRACE(layout.name);
    TempDir dir;
    const std::string image = dir.File("disk.img");
    ASSERT_TRUE(MakeImage(image, layout.megabytes * 1024 * 1024, layout.script));
    std::vector<SfdiskPartition> want;
    if (*layout.script) want = SfdiskList(image);
    if (*layout.script) {
      // Guards against a listing that failed to parse: an empty list would otherwise be compared
      // with the engine's records as if it were the expected result.
      ASSERT_FALSE(want.empty());
    }
    // The engine's list is ordered by start, so the listing gets the same order and the two can be
    // compared index by index. An extended partition starts before its logicals and therefore
    // sorts ahead of them.
    std::sort(want.begin(), want.end(),
              [](const SfdiskPartition& a, const SfdiskPartition& b) { return a.start < b.start; });
    const std::string before = Sha256(image);

    // Declared after dir, so the library is closed before the directory object is destroyed.
    LibOver lib(dir, image);
    ASSERT_EQ(lib.status, ZK_OK);
    DISK_INFO* di = lib.disk0();
    ASSERT_NE(di, nullptr);
    EXPECT_EQ(di->Flags & DI_BAD_PT, 0u);

    std::vector<const PART_INFO*> got;
    u32 epbrs = 0, free = 0;
    const PART_INFO* prev = nullptr;
    for (const PART_INFO* pi = di->FirstPi; pi; pi = pi->Next) {
      if (prev) {
        // Equal starts are allowed because the first EPBR sits in the first sector of the extended
        // partition. The unary plus makes a value of the field, so the gtest macros, which take
        // references, do not bind to the struct member itself.
        EXPECT_LE(+prev->StartSect, +pi->StartSect);   // sorted by start
      }
      prev = pi;
      EXPECT_EQ(+pi->Disk, di);
      // EPBR and free records have no line in sfdisk's listing, so they are counted apart. The
      // extended partition itself has one and goes into got with the ordinary partitions.
      if (pi->Kind == PK_EPBR) {
        ++epbrs;
        EXPECT_NE(pi->Flags & PI_LOGICAL, 0u);
      } else if (pi->Kind == PK_FREE) {
        ++free;
      } else {
        got.push_back(pi);
      }
    }
    // Must stop the test on a mismatch, since the loop below indexes got with positions from want.
    ASSERT_EQ(got.size(), want.size());
    const SfdiskPartition* extended = nullptr;
    for (const SfdiskPartition& p : want)
      if (IsExtended(p.type)) extended = &p;
    for (size_t i = 0; i < want.size(); ++i) {
      const SfdiskPartition& w = want[i];
      const PART_INFO* pi = got[i];
      SCOPED_TRACE(w.start);
      EXPECT_EQ(+pi->StartSect, w.start);
      EXPECT_EQ(+pi->NumSects, w.size);
      EXPECT_EQ(+pi->Type, w.type);
      EXPECT_EQ((pi->Flags & PI_ACTIVE) != 0, w.bootable);
      EXPECT_EQ((pi->Flags & PI_LOGICAL) != 0, w.logical);
      if (w.logical) {
        ASSERT_NE(extended, nullptr);
        // TableSect is the sector of the table that describes the partition: for a logical its
        // EPBR, which lies inside the extended partition and before the data, and for a primary
        // sector 0.
        EXPECT_LT(+pi->TableSect, +pi->StartSect);
        EXPECT_GE(+pi->TableSect, +extended->start);
      } else {
        EXPECT_EQ(+pi->TableSect, 0u);
      }
      if (IsExtended(w.type)) {
        EXPECT_EQ(+pi->Kind, PK_EXTENDED);
        EXPECT_EQ(+di->PrimaryExtended, pi);
      }
    }
    if (extended) {
      // One EPBR record per logical partition: the first spans its contents, the
      // others come from the links.
      u32 logicals = 0;
      for (const PART_INFO* pi : got) logicals += (pi->Flags & PI_LOGICAL) ? 1 : 0;
      EXPECT_EQ(epbrs, logicals);
    } else {
      EXPECT_EQ(epbrs, 0u);
      EXPECT_EQ(+di->PrimaryExtended, nullptr);
    }
    if (!*layout.script) {
      // A disk without a table is one free area.
      ASSERT_EQ(free, 1u);
      // The assertion above leaves at least one record in the list, so FirstPi is not null here.
      EXPECT_EQ(+di->FirstPi->StartSect, 0u);
      EXPECT_EQ(+di->FirstPi->NumSects, +di->DiskSects);
    }
    EXPECT_EQ(Sha256(image), before);   // reading changes nothing
  }
}

// Kinds and labels of primaries and logicals as the library open finds them.
TEST(PiTables, KindsThroughTheLibraryOpen) {
  TempDir dir;
  const std::string image = dir.File("disk.img");
  ASSERT_TRUE(MakeImage(image, 112ull * 1024 * 1024,
                        "label: dos\n2048,32768,6\n34816,8192,0\n43008,,f\n,16384,83\n,8192,82\n"
                        ",24576,7\n,16384,83\n"));
  std::vector<SfdiskPartition> parts = SfdiskList(image);
  // The count pins the indexes used below: 0 is the FAT primary, 1 the type 0 entry, 2 the
  // extended partition, 3 to 6 the logicals.
  ASSERT_EQ(parts.size(), 7u);
  // Entries 3 and 6 both have table type 0x83 yet expect different kinds, so the type byte alone
  // cannot give the answer; the file system inside must be read.
  struct Want {
    size_t index;
    const char* mkfs;
    unsigned kind;
  } wants[] = {{0, "fat", PK_FAT},   {3, "ext3", PK_EXT3}, {4, "swap", PK_LINUX_SWAP},
               {5, "ntfs", PK_NTFS}, {6, "ext2", PK_EXT2}};
  for (const Want& w : wants) {
    const SfdiskPartition& p = parts[w.index];
    const std::string mkfs = w.mkfs;
    // Stays false for a name that matches no branch, so a mistyped entry in wants fails the
    // assertion.
    bool made = false;
    if (mkfs == "fat") made = MkfsFat(image, p.start, p.size, "-F 16 -n PRIMARY");
    if (mkfs == "ext3")
      made = MkfsExt(image, p.start, p.size, "-t ext3 -O ^ext_attr,^resize_inode,^dir_index");
    if (mkfs == "ext2") made = MkfsExt(image, p.start, p.size, "-t ext2");
    if (mkfs == "swap") made = MkSwap(image, p.start, p.size, "");
    if (mkfs == "ntfs") made = MkfsNtfs(image, p.start, p.size, "");
    ASSERT_TRUE(made) << mkfs;
  }
  // Opened only after the file systems are written, because the kinds, labels and serials checked
  // below are those found at open.
  LibOver lib(dir, image);
  ASSERT_EQ(lib.status, ZK_OK);
  DISK_INFO* di = lib.disk0();
  ASSERT_NE(di, nullptr);
  for (const Want& w : wants) {
    const SfdiskPartition& p = parts[w.index];
    SCOPED_TRACE(w.mkfs);
    const PART_INFO* found = nullptr;
    for (const PART_INFO* pi = di->FirstPi; pi; pi = pi->Next)
      if (pi->StartSect == p.start && pi->Kind != PK_EPBR && pi->Kind != PK_FREE) found = pi;
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(+found->Kind, w.kind);
    EXPECT_EQ((found->Flags & PI_LOGICAL) != 0, p.logical);
    const std::string uuid = BlkidValue(image, p.start, "UUID");
    if (w.kind == PK_FAT) {
      // A FAT volume label is 11 bytes padded with spaces, and the record keeps the padding: 7
      // letters and 4 spaces.
      EXPECT_EQ(std::string(found->Label), "PRIMARY    ");
      EXPECT_EQ(uuid.size(), 9u);
      char serial[16];
      // blkid prints a FAT serial as two groups of four hex digits, so 0x1234ABCD becomes
      // 1234-ABCD.
      std::snprintf(serial, sizeof serial, "%04X-%04X", found->Serial >> 16, found->Serial & 0xFFFF);
      EXPECT_EQ(uuid, serial);
    }
    if (w.kind == PK_NTFS) {
      ASSERT_EQ(uuid.size(), 16u);
      // An NTFS serial has 64 bits, printed as 16 hex digits; the record holds the low 32, which
      // are the last 8 digits.
      EXPECT_EQ(+found->Serial, std::stoul(uuid.substr(8), nullptr, 16));
    }
    if (w.kind == PK_LINUX_SWAP) {
      EXPECT_STREQ(found->Label, "SWAPSPACE2");
    }
  }
  // A table entry of type 0 makes no record.
  for (const PART_INFO* pi = di->FirstPi; pi; pi = pi->Next) EXPECT_NE(+pi->StartSect, 34816u);
}

// ---- Hostile chains: written by hand, since no tool writes them ----

void PutU32(std::string& s, size_t at, std::uint32_t v) {
  // Little-endian, as partition tables require: 2048 is stored as 00 08 00 00.
  for (int i = 0; i < 4; ++i) s[at + i] = static_cast<char>(v >> (8 * i));
}

// Each entry is {type, start, length}, written from offset 446 in steps of 16 bytes; the active
// flag and the CHS fields stay zero. Four entries at most fit, as the fourth ends at 510 where the
// signature begins.
std::string TableSector(std::initializer_list<std::array<std::uint32_t, 3>> entries) {
  std::string s(512, '\0');
  size_t at = 446;
  for (const auto& e : entries) {
    s[at + 4] = static_cast<char>(e[0]);
    PutU32(s, at + 8, e[1]);
    PutU32(s, at + 12, e[2]);
    at += 16;
  }
  s[510] = 0x55;
  s[511] = static_cast<char>(0xAA);
  return s;
}

constexpr std::uint32_t kExtStart = 2048;
constexpr std::uint32_t kExtLength = 200000;

// EPBR number i at kExtStart + 64 i, each with one logical of 32 sectors (type
// 0xDA) and a link to EPBR next(i); next(i) < 0 ends the chain.
template <class Next>
void WriteChain(const std::string& image, int count, Next next) {
  // Start fields have different bases: the logical's 2 counts from its own EPBR, the link's 64 n
  // from the start of the extended partition. EPBR 1 is at 2112, its logical at 2114, and a link
  // to EPBR 2 holds 128, giving 2176. A failed assertion leaves only this helper, not the calling
  // test.
  ASSERT_TRUE(WriteSectors(image, 0, TableSector({{0x05, kExtStart, kExtLength}})));
  for (int i = 0; i < count; ++i) {
    const std::uint32_t at = kExtStart + 64u * i;
    const int n = next(i);
    std::string s = n < 0 ? TableSector({{0xDA, 2, 32}})
                          : TableSector({{0xDA, 2, 32}, {0x05, 64u * n, 64}});
    ASSERT_TRUE(WriteSectors(image, at, s));
  }
}

// The flag alone is not enough, because EPBR records carry PI_LOGICAL too.
u32 CountLogicals(const DISK_INFO* di) {
  u32 n = 0;
  for (const PART_INFO* pi = di->FirstPi; pi; pi = pi->Next)
    if ((pi->Flags & PI_LOGICAL) && pi->Kind != PK_EPBR && pi->Kind != PK_FREE) ++n;
  return n;
}

struct ChainCase {
  const char* name;
  int count;
  int (*next)(int);
  u32 logicalsWithIpe;   // partitions read before the chain ends
};

// The loops must yield each partition once, so five EPBRs in a ring give 5 and not more. The last
// chain does end, after 1500 links, but reading is expected to stop at 1024. Its 1500 slots of 64
// sectors take 96000 sectors and fit in kExtLength.
const ChainCase kChains[] = {
    {"self-linked EPBR", 1, [](int) { return 0; }, 1},
    {"two EPBRs linked to each other", 2, [](int i) { return 1 - i; }, 2},
    {"loop back to the first EPBR", 5, [](int i) { return (i + 1) % 5; }, 5},
    {"endless chain", 1500, [](int i) { return i + 1 < 1500 ? i + 1 : -1; }, 1024},
};

TEST(PiTables, HostileChainsAreBounded) {
  for (const ChainCase& c : kChains) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string image = dir.File("chain.img");
    ASSERT_TRUE(MakeImage(image, 128ull * 1024 * 1024, ""));
    WriteChain(image, c.count, c.next);
    {
      LibOver lib(dir, image);
      EXPECT_EQ(lib.status, 100u);   // "Partition table is bad": two EPBR chains
    }
    {
      // With SW_IPE on, the same image opens: the disk is not marked bad and keeps the logicals
      // read before the chain was cut off. The session above has ended by now, as both use the
      // same global state.
      LibOver lib(dir, image, true);
      ASSERT_EQ(lib.status, ZK_OK);
      DISK_INFO* di = lib.disk0();
      ASSERT_NE(di, nullptr);
      EXPECT_EQ(di->Flags & DI_BAD_PT, 0u);
      EXPECT_EQ(CountLogicals(di), c.logicalsWithIpe);
      ASSERT_NE(+di->PrimaryExtended, nullptr);
      EXPECT_EQ(+di->PrimaryExtended->StartSect, kExtStart);
    }
  }
}

// A well-formed chain written the same way reads whole (the writer is sound).
TEST(PiTables, HandWrittenChainReadsWhole) {
  TempDir dir;
  const std::string image = dir.File("chain.img");
  ASSERT_TRUE(MakeImage(image, 128ull * 1024 * 1024, ""));
  WriteChain(image, 6, [](int i) { return i + 1 < 6 ? i + 1 : -1; });
  LibOver lib(dir, image);
  ASSERT_EQ(lib.status, ZK_OK);
  DISK_INFO* di = lib.disk0();
  ASSERT_NE(di, nullptr);
  EXPECT_EQ(CountLogicals(di), 6u);
  u32 i = 0;
  for (const PART_INFO* pi = di->FirstPi; pi; pi = pi->Next) {
    if (!(pi->Flags & PI_LOGICAL) || pi->Kind != PK_OTHER) continue;
    // Relies on the list being sorted by start, so the i-th logical met belongs to EPBR i. For i =
    // 3 the EPBR is at 2240 and the partition at 2242.
    EXPECT_EQ(+pi->StartSect, kExtStart + 64u * i + 2);
    EXPECT_EQ(+pi->TableSect, kExtStart + 64u * i);
    ++i;
  }
}

}  // namespace
