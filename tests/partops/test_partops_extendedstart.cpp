// The start of an extended partition moved up (past an emptied first logical) and
// down (into free space before it): sfdisk reads the chain afterwards with every
// logical partition where it was, and sfdisk --verify finds nothing. Refusals and a
// failing EPBR write leave the image as it was.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/disk/Disk.h"
#include "engine/disk/PI.h"
#include "engine/disk/PtEdit.h"
#include "partops/PartOpsServices.h"
#include "support/TestSupport.h"
#include "support/disk_Engine.h"

using namespace zktest;

namespace {

struct Disk {
  TempDir dir;
  std::string image;
  EngineSession* session = nullptr;
  DISK_INFO* di = nullptr;
  bool Make(u64 bytes, const char* table, const std::string& faults = "") {
    image = dir.File("disk.img");
    if (!MakeImage(image, bytes, table) || !MarkPreferenceSector(image)) return false;
    return Start(faults);
  }
  bool Start(const std::string& faults = "") {
    delete session;
    SetDiskEnvironment(dir, image, faults);
    session = new EngineSession();
    if (session->Start() != 0) return false;
    di = FindDiskInfo(0);
    return di != nullptr;
  }
  ~Disk() { delete session; }
  PART_INFO* Find(u32 start, u8 kind) const {
    for (PART_INFO* r = di->FirstPi; r; r = r->Next)
      if (r->StartSect == start && r->Kind == kind) return r;
    return nullptr;
  }
  PART_INFO* Extended() const { return di->PrimaryExtended; }
};

struct Entry {
  u64 start, size;
  unsigned type;
  bool logical;
};

std::vector<Entry> Entries(const std::string& image) {
  std::vector<Entry> out;
  for (const SfdiskPartition& p : SfdiskList(image)) out.push_back({p.start, p.size, p.type, p.logical});
  return out;
}

void ExpectTable(const std::string& image, const std::vector<Entry>& want) {
  const std::vector<Entry> got = Entries(image);
  ASSERT_EQ(got.size(), want.size()) << RunOk("sfdisk -d " + Quote(image)).output;
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(got[i].start, want[i].start) << i;
    EXPECT_EQ(got[i].size, want[i].size) << i;
    EXPECT_EQ(got[i].type, want[i].type) << i;
    EXPECT_EQ(got[i].logical, want[i].logical) << i;
  }
  const RunResult verify = Run("sfdisk --verify " + Quote(image));
  EXPECT_EQ(verify.status, 0) << verify.output;
  EXPECT_EQ(verify.output.find("rror:"), std::string::npos) << verify.output;
}

constexpr const char* kTwoLogicals =
    "label: dos\n2048,4096,6\n6144,,5\n8192,2048,83\n12288,2048,82\n";

TEST(ExtendedStart, UpToTheNextEpbrAndIntoFreeSpace) {
  struct Case {
    u32 newStart;   // 10240: the second logical's EPBR; 9000: free space before it
  };
  for (const Case c : {Case{10240}, Case{9000}}) {
    SCOPED_TRACE(c.newStart);
    Disk d;
    ASSERT_TRUE(d.Make(16u << 20, kTwoLogicals));
    PART_INFO* first = d.Find(8192, PK_LINUX);
    ASSERT_TRUE(first);
    ASSERT_EQ(DeletePartitionEntry(&first, 1), 0u);
    ASSERT_EQ(MoveExtendedPartitionStart(d.Extended(), c.newStart), 0u);
    EXPECT_EQ(d.Extended()->StartSect, c.newStart);
    EXPECT_EQ(d.Extended()->NumSects, 32768u - c.newStart);
    EXPECT_EQ(d.Extended()->Type, 0x05);
    EXPECT_EQ(d.Extended()->Kind, PK_EXTENDED);
    ExpectTable(d.image, {{2048, 4096, 0x06, false},
                          {c.newStart, 32768u - c.newStart, 0x05, false},
                          {12288, 2048, 0x82, true}});
    // The engine reads the same chain at its next start.
    ASSERT_TRUE(d.Start());
    ASSERT_TRUE(d.Extended());
    EXPECT_EQ(d.Extended()->StartSect, c.newStart);
    EXPECT_TRUE(PartitionAt(12288));
    // A partition made in the freed space lands in the chain.
    ASSERT_EQ(CreatePartition(d.di, 0x83, 14336 + 2048, 4096, 0, 0), 0u);
    ExpectTable(d.image, {{2048, 4096, 0x06, false},
                          {c.newStart, 32768u - c.newStart, 0x05, false},
                          {12288, 2048, 0x82, true},
                          {16384 + 63, 4096 - 63, 0x83, true}});
  }
}

TEST(ExtendedStart, DownIntoFreeSpaceKeepsEveryLogical) {
  Disk d;
  ASSERT_TRUE(d.Make(16u << 20, "label: dos\n2048,2048,6\n8192,,5\n10240,2048,83\n14336,2048,83\n"));
  ASSERT_EQ(MoveExtendedPartitionStart(d.Extended(), 6144), 0u);
  EXPECT_EQ(d.Extended()->StartSect, 6144u);
  ExpectTable(d.image, {{2048, 2048, 0x06, false},
                        {6144, 32768 - 6144, 0x05, false},
                        {10240, 2048, 0x83, true},
                        {14336, 2048, 0x83, true}});
  ASSERT_TRUE(d.Start());
  EXPECT_EQ(d.Extended()->StartSect, 6144u);
  EXPECT_TRUE(d.Find(10240, PK_LINUX) && d.Find(14336, PK_LINUX));
  // And back up to the first logical's EPBR.
  ASSERT_EQ(MoveExtendedPartitionStart(d.Extended(), 8192), 0u);
  ExpectTable(d.image, {{2048, 2048, 0x06, false},
                        {8192, 32768 - 8192, 0x05, false},
                        {10240, 2048, 0x83, true},
                        {14336, 2048, 0x83, true}});
}

TEST(ExtendedStart, EndPastCylinder1024GivesType0F) {
  // A sparse 9 GiB disk: the extended partition ends past cylinder 1024.
  Disk d;
  ASSERT_TRUE(d.Make(9ull << 30, "label: dos\n2048,2048,6\n8192,,5\n10240,2048,83\n"));
  ASSERT_GT(u64{d.Extended()->StartSect} + d.Extended()->NumSects, u64{d.di->Sects1024});
  const u32 size = d.Extended()->NumSects + 8192 - 6144;
  ASSERT_EQ(MoveExtendedPartitionStart(d.Extended(), 6144), 0u);
  EXPECT_EQ(d.Extended()->Type, 0x0F);
  ExpectTable(d.image, {{2048, 2048, 0x06, false}, {6144, size, 0x0F, false}, {10240, 2048, 0x83, true}});
}

TEST(ExtendedStart, RefusalsWriteNothing) {
  Disk d;
  ASSERT_TRUE(d.Make(16u << 20, kTwoLogicals));
  const std::string before = Sha256(d.image);
  EXPECT_EQ(MoveExtendedPartitionStart(nullptr, 8192), 4u);
  EXPECT_EQ(MoveExtendedPartitionStart(d.Find(2048, PK_FAT), 1024), 4u);   // not extended
  EXPECT_EQ(MoveExtendedPartitionStart(d.Extended(), 9000), 4u);   // cuts off a logical
  EXPECT_EQ(MoveExtendedPartitionStart(d.Extended(), 4096), 4u);   // over the primary
  EXPECT_EQ(MoveExtendedPartitionStart(d.Extended(), 32768), 4u);  // past its end
  EXPECT_EQ(MoveExtendedPartitionStart(d.Extended(), 6144), 0u);   // where it is
  EXPECT_EQ(Sha256(d.image), before);
  EXPECT_EQ(d.Extended()->StartSect, 6144u);
  EXPECT_EQ(d.Extended()->Type, 0x05);
}

TEST(ExtendedStart, FailingEpbrWriteIsReturned) {
  Disk d;
  ASSERT_TRUE(d.Make(16u << 20, kTwoLogicals, "write@0:9000"));
  PART_INFO* first = d.Find(8192, PK_LINUX);
  ASSERT_TRUE(first);
  ASSERT_EQ(DeletePartitionEntry(&first, 1), 0u);
  const std::string before = Sha256(d.image);
  EXPECT_NE(MoveExtendedPartitionStart(d.Extended(), 9000), 0u);
  // The move stopped before the extended entry changed; its type is put back.
  EXPECT_EQ(Sha256(d.image), before);
  ExpectTable(d.image, {{2048, 4096, 0x06, false}, {6144, 26624, 0x05, false}, {12288, 2048, 0x82, true}});
}

// A cut at any write of a move leaves the guard type on the extended entry. Where
// the chain is whole (before the links are rewritten, or after), the next start
// gives the entry its type back and finds every logical partition where it was;
// a chain half rewritten keeps the guard, the primaries still there.
TEST(ExtendedStart, ACutMoveIsTypedExtendedAgainWhereItsChainIsWhole) {
  const char* table = "label: dos\n2048,2048,6\n8192,,5\n10240,2048,83\n14336,2048,83\n";
  bool done = false;
  int restored = 0, kept = 0;
  for (int n = 0; n < 40 && !done; ++n) {
    SCOPED_TRACE("cut after " + std::to_string(n) + " writes");
    Disk d;
    ASSERT_TRUE(d.Make(16u << 20, table, "writes@0:" + std::to_string(n)));
    done = MoveExtendedPartitionStart(d.Extended(), 6144) == 0;
    ASSERT_TRUE(d.Start());
    bool primary = false;
    for (PART_INFO* r = d.di->FirstPi; r; r = r->Next) primary = primary || r->StartSect == 2048;
    EXPECT_TRUE(primary);
    const std::vector<Entry> entries = Entries(d.image);
    bool guard = false;
    for (const Entry& e : entries) guard = guard || e.type == 0x3C;
    if (guard) {
      ++kept;
      EXPECT_FALSE(d.Extended());
      continue;
    }
    ++restored;
    ASSERT_TRUE(d.Extended());
    EXPECT_TRUE(d.Find(10240, PK_LINUX) && d.Find(14336, PK_LINUX)) << RunOk("sfdisk -d " + Quote(d.image)).output;
    const RunResult verify = zktest::Run("sfdisk --verify " + Quote(d.image));
    EXPECT_EQ(verify.output.find("rror:"), std::string::npos) << verify.output;
  }
  EXPECT_TRUE(done);
  // The guard's own write and the new head's write leave a whole chain.
  EXPECT_GE(restored, 3) << kept;
}

// A cut at every write of a move, the one between the entry's move and the
// links' rewrite included, and a single failing write at each place (the move
// goes on with its undo, the disk stays writable): the next start leaves a table
// that sfdisk reads and verifies, both logical partitions where they were with
// their bytes, and no guard type.
TEST(ExtendedStart, EveryCutOfAMoveLeavesAReadableTable) {
  const char* table = "label: dos\n2048,2048,6\n8192,,5\n10240,2048,83\n14336,2048,83\n";
  Disk origin;
  ASSERT_TRUE(origin.Make(16u << 20, table));
  std::string logicals[2];
  for (int i = 0; i < 2; ++i) {
    std::string bytes(2048 * 512, '\0');
    for (size_t k = 0; k < bytes.size(); ++k) bytes[k] = static_cast<char>((k * 7 + i * 13) >> 3);
    ASSERT_TRUE(WriteSectors(origin.image, i ? 14336 : 10240, bytes));
    logicals[i] = bytes;
  }
  std::string image;
  ASSERT_TRUE(ReadFile(origin.image, image));
  // One engine at a time: the runs below start their own.
  delete origin.session;
  origin.session = nullptr;
  struct Form {
    const char* name;
    std::string (*faults)(int n);
  };
  const Form forms[] = {
      {"cut", [](int n) { return "writes@0:" + std::to_string(n); }},
      {"one failing write", [](int n) { return "write@0:0-32767#" + std::to_string(n + 1); }},
  };
  for (const Form& form : forms) {
    bool done = false;
    for (int n = 0; n < 40 && !done; ++n) {
      SCOPED_TRACE(std::string(form.name) + " after " + std::to_string(n) + " writes");
      Disk d;
      d.image = d.dir.File("disk.img");
      ASSERT_TRUE(WriteFile(d.image, image));
      ASSERT_TRUE(d.Start(form.faults(n)));
      done = MoveExtendedPartitionStart(d.Extended(), 6144) == 0;
      ASSERT_TRUE(d.Start());
      int found = 0;
      for (const Entry& e : Entries(d.image)) {
        EXPECT_NE(e.type, 0x3Cu);
        if (e.logical && e.size == 2048 && (e.start == 10240 || e.start == 14336)) ++found;
        if (e.type == 0x05) {
          EXPECT_TRUE(e.start == 8192 || e.start == 6144) << e.start;
        }
      }
      EXPECT_EQ(found, 2) << RunOk("sfdisk -d " + Quote(d.image)).output;
      const RunResult verify = zktest::Run("sfdisk --verify " + Quote(d.image));
      EXPECT_EQ(verify.status, 0) << verify.output;
      EXPECT_EQ(verify.output.find("rror:"), std::string::npos) << verify.output;
      EXPECT_TRUE(d.Find(10240, PK_LINUX) && d.Find(14336, PK_LINUX));
      EXPECT_TRUE(ReadSectors(d.image, 10240, 2048) == logicals[0]);
      EXPECT_TRUE(ReadSectors(d.image, 14336, 2048) == logicals[1]);
    }
    EXPECT_TRUE(done) << form.name;
  }
}

}  // namespace
