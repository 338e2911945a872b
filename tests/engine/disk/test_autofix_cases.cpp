// Repair cases beyond the basic fixtures: truncations that must not happen, the
// FAT32 backup sectors, ExtendedX, misplaced EPBRs, the geometry vote, bounded
// walks, unreadable tables and the pending-write queue.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "engine/core/AppCallbacks.h"
#include "engine/core/Engine.h"
#include "engine/core/Switches.h"
#include "engine/disk/AutoFix.h"
#include "engine/disk/Disk.h"
#include "engine/disk/EpbrRepair.h"
#include "engine/disk/PI.h"
#include "support/TestSupport.h"
#include "support/autofix_Host.h"
#include "support/disk_Engine.h"

using namespace zktest;

namespace {

constexpr u32 kYes = 3;
constexpr u32 kNo = 5;
constexpr u32 kCyl = 16065;

u32 StartOver(const TempDir& dir, const std::string& image, APP_CALLBACKS* host,
              const std::function<void(EngineSession&)>& switches = {},
              const std::string& faults = "") {
  SetDiskEnvironment(dir, image, faults);
  SetAppCallbacks(host);
  u32 rc;
  {
    EngineSession s;
    if (s.created() != ZK_OK) return s.created();
    if (switches) switches(s);
    rc = s.Start();
  }
  SetAppCallbacks(nullptr);
  unsetenv("ZK_FAULTS");
  return rc;
}

// The first sectors of an image: enough to hold every table of these fixtures.
std::string Head(const std::string& image, u32 sectors) { return ReadSectors(image, 0, sectors); }

// A FAT16 volume made for `fsSectors` in a partition at 2048 that says so, on a disk
// of `diskSectors`; fill (bytes, may be 0) is a file copied in before the cut.
bool MakeTooLongFat(const TempDir& dir, const std::string& image, u32 diskSectors, u32 fsSectors,
                    const std::string& mkfsArgs, u8 type, u64 fill) {
  if (!MakeImage(image, static_cast<u64>(diskSectors) * 512, "label: dos\n2048,1024,6\n")) return false;
  std::string whole = dir.File("whole.img");
  if (!MakeImage(whole, static_cast<u64>(fsSectors) * 512, "")) return false;
  if (!MkfsFat(whole, 0, fsSectors, mkfsArgs)) return false;
  if (fill) {
    std::string data = dir.File("fill.bin");
    if (RunOk("head -c " + std::to_string(fill) + " /dev/urandom > " + Quote(data)).status != 0)
      return false;
    if (!McopyIn(whole, 0, data, "/FILL.BIN")) return false;
  }
  std::string head = dir.File("head.img");
  if (!CutPartition(whole, 0, diskSectors - 2048, head)) return false;
  if (!PastePartition(image, 2048, head)) return false;
  PutChsEntry(image, 0, 0, type, 2048, 2048, fsSectors);
  return MarkPreferenceSector(image);
}

}  // namespace

// Partitions past the disk's end that must keep their length: data beyond the
// cut, a cut that would turn FAT16 into FAT12, a type without a FAT to cut.
TEST(AutoFixCases, TruncationThatWouldLoseSomethingIsNeverOffered) {
  struct Case {
    const char* name;
    u32 disk, fs;
    const char* args;
    u8 type;
    u64 fill;
  };
  const Case cases[] = {
      {"data beyond the cut", 24576, 32768, "-F 16 -s 2", 0x06, 12u << 20},
      {"FAT16 would read as FAT12", 6144, 8400, "-F 16 -s 1", 0x06, 0},
      {"no FAT type", 24576, 32768, "-F 16 -s 2", 0x83, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    std::string image = dir.File("t.img");
    ASSERT_TRUE(MakeTooLongFat(dir, image, c.disk, c.fs, c.args, c.type, c.fill));
    const std::string before = Sha256(image);
    AnsweringHost yes(kYes);
    StartOver(dir, image, &yes);
    EXPECT_EQ(yes.questions(), 0u) << yes.AllText();
    EXPECT_EQ(Sha256(image), before);
  }
  // The same volume without the file is cut: the cases above fail for their reason.
  TempDir dir;
  std::string image = dir.File("t.img");
  ASSERT_TRUE(MakeTooLongFat(dir, image, 24576, 32768, "-F 16 -s 2", 0x06, 0));
  AnsweringHost yes(kYes);
  StartOver(dir, image, &yes);
  EXPECT_EQ(yes.questions(), 1u);
  EXPECT_EQ(ImageU32(image, 0, 446 + 12), 24576u - 2048u);
  EXPECT_EQ(FsckFat(image, 2048, 24576 - 2048).status, 0);
}

// The backup boot sector is where the BPB names it; sector 3 is not touched.
TEST(AutoFixCases, Fat32CutWritesTheNamedBackupAndInvalidatesFreeCounts) {
  TempDir dir;
  std::string image = dir.File("t.img");
  const u32 disk = 81920, fs = 90000, len = disk - 2048;
  if (!MakeImage(image, static_cast<u64>(disk) * 512, "label: dos\n2048,1024,c\n")) FAIL();
  std::string whole = dir.File("whole.img");
  ASSERT_TRUE(MakeImage(whole, static_cast<u64>(fs) * 512, ""));
  ASSERT_TRUE(MkfsFat(whole, 0, fs, "-F 32 -s 1 -b 9"));
  std::string head = dir.File("head.img");
  ASSERT_TRUE(CutPartition(whole, 0, len, head));
  ASSERT_TRUE(PastePartition(image, 2048, head));
  PutChsEntry(image, 0, 0, 0x0C, 2048, 2048, fs);
  ASSERT_TRUE(MarkPreferenceSector(image));
  const std::string sector3 = ReadSectors(image, 2048 + 3, 1);
  ASSERT_NE(ImageU32(image, 2048, 32), 0u);
  ASSERT_EQ(ImageU32(image, 2048 + 9, 32), ImageU32(image, 2048, 32));

  AnsweringHost yes(kYes);
  EXPECT_EQ(StartOver(dir, image, &yes), ZK_OK);
  EXPECT_EQ(yes.questions(), 1u) << yes.AllText();
  EXPECT_NE(yes.AllText().find(std::to_string(len)), std::string::npos);
  EXPECT_EQ(ImageU32(image, 2048, 32), len);
  EXPECT_EQ(ImageU32(image, 2048 + 9, 32), len);
  EXPECT_EQ(ReadSectors(image, 2048 + 3, 1), sector3);
  EXPECT_EQ(ImageU32(image, 2048 + 1, 488), 0xFFFFFFFFu);
  EXPECT_EQ(ImageU32(image, 2048 + 10, 488), 0xFFFFFFFFu);
  RunResult r = FsckFat(image, 2048, len);
  EXPECT_EQ(r.status, 0) << r.output;
}

// An Extended (0x05) partition past cylinder 1024 is offered the ExtendedX type,
// asked like every other repair; FEX refuses it without a question.
TEST(AutoFixCases, ExtendedBeyondCylinder1024IsAskedBeforeRetyping) {
  const u64 sectors = 17000000;
  for (int mode = 0; mode < 3; ++mode) {
    SCOPED_TRACE(mode);
    TempDir dir;
    std::string image = dir.File("big.img");
    ASSERT_TRUE(MakeImage(image, sectors * 512, "label: dos\n2048,4096,6\n6144,,5\n8192,,c\n"));
    ASSERT_TRUE(MarkPreferenceSector(image));
    const std::string before = Head(image, 8192 + 1);
    AnsweringHost host(mode == 0 ? kYes : kNo);
    std::function<void(EngineSession&)> sw;
    if (mode == 2) sw = [](EngineSession& s) { s.SetSwitch(SW_FEX); };
    StartOver(dir, image, &host, sw);
    if (mode == 0) {
      ASSERT_GE(host.questions(), 1u);
      EXPECT_NE(host.texts()[0].find("ExtendedX"), std::string::npos) << host.texts()[0];
      EXPECT_EQ(static_cast<u8>(GetRawEntry(image, 0, 1)[4]), 0x0F);
      EXPECT_TRUE(SfdiskVerify(image).clean) << SfdiskVerify(image).output;
      AnsweringHost again(kYes);
      const std::string after = Head(image, 8192 + 1);
      StartOver(dir, image, &again);
      EXPECT_EQ(again.questions(), 0u) << again.AllText();
      EXPECT_EQ(Head(image, 8192 + 1), after);
    } else {
      EXPECT_EQ(host.questions(), mode == 1 ? 1u : 0u) << host.AllText();
      EXPECT_EQ(Head(image, 8192 + 1), before);
    }
  }
}

namespace {

// Five cylinders; the extended partition from cylinder 1 to the end.
bool MakeCylinderDisk(const std::string& image) {
  if (!MakeImage(image, 5ull * kCyl * 512, "")) return false;
  PutChsEntry(image, 0, 0, 0x05, kCyl, kCyl, 4 * kCyl);
  return MarkPreferenceSector(image);
}

}  // namespace

// A later EPBR far from its logical moves to one track before it.
TEST(AutoFixCases, MisplacedEpbrMovesOneTrackBeforeItsLogical) {
  TempDir dir;
  std::string image = dir.File("t.img");
  ASSERT_TRUE(MakeCylinderDisk(image));
  PutChsEntry(image, kCyl, 0, 0x83, kCyl + 63, 63, kCyl - 63);
  PutChsEntry(image, kCyl, 1, 0x05, 40000, 40000 - kCyl, 5 * kCyl - 40000);
  PutEmptyTable(image, 40000);
  PutChsEntry(image, 40000, 0, 0x83, 3 * kCyl + 63, 3 * kCyl + 63 - 40000, 2 * kCyl - 63);
  const auto before = SfdiskDumpList(image);
  ASSERT_EQ(before.size(), 3u);

  AnsweringHost yes(kYes);
  EXPECT_EQ(StartOver(dir, image, &yes), ZK_OK);
  EXPECT_EQ(yes.questions(), 1u) << yes.AllText();
  EXPECT_EQ(ImageU32(image, kCyl, 446 + 16 + 8), 3 * kCyl - kCyl);  // link to 48195
  EXPECT_EQ(ImageU32(image, 3 * kCyl, 446 + 8), 63u);
  EXPECT_EQ(SfdiskDumpList(image), before);
  EXPECT_TRUE(SfdiskVerify(image).clean) << SfdiskVerify(image).output;
}

// The sector one track before the logical lies inside the previous logical:
// nothing is offered.
TEST(AutoFixCases, EpbrIsNotMovedOntoAUsedSector) {
  TempDir dir;
  std::string image = dir.File("t.img");
  ASSERT_TRUE(MakeCylinderDisk(image));
  PutChsEntry(image, kCyl, 0, 0x83, kCyl + 63, 63, 3 * kCyl + 2 - (kCyl + 63));  // to 48197
  PutChsEntry(image, kCyl, 1, 0x05, 48200, 48200 - kCyl, 5 * kCyl - 48200);
  PutEmptyTable(image, 48200);
  PutChsEntry(image, 48200, 0, 0x83, 3 * kCyl + 63, 3 * kCyl + 63 - 48200, 2 * kCyl - 63);
  const std::string before = Sha256(image);
  AnsweringHost yes(kYes);
  StartOver(dir, image, &yes);
  EXPECT_EQ(yes.questions(), 0u) << yes.AllText();
  EXPECT_EQ(Sha256(image), before);
}

// The first logical far from the extended start gets an EPBR of its own; the
// first EPBR's link to the further EPBR is carried over.
TEST(AutoFixCases, FirstEpbrFixKeepsTheFurtherLogical) {
  TempDir dir;
  std::string image = dir.File("t.img");
  ASSERT_TRUE(MakeCylinderDisk(image));
  PutChsEntry(image, kCyl, 0, 0x83, 2 * kCyl + 63, kCyl + 63, kCyl - 63);
  PutChsEntry(image, kCyl, 1, 0x05, 3 * kCyl, 2 * kCyl, 2 * kCyl);
  PutEmptyTable(image, 3 * kCyl);
  PutChsEntry(image, 3 * kCyl, 0, 0x83, 3 * kCyl + 63, 63, 2 * kCyl - 63);
  const auto before = SfdiskDumpList(image);
  ASSERT_EQ(before.size(), 3u);
  {
    AnsweringHost no(kNo);
    const std::string sha = Sha256(image);
    StartOver(dir, image, &no);
    EXPECT_EQ(no.questions(), 1u);
    EXPECT_EQ(Sha256(image), sha);
  }
  AnsweringHost yes(kYes);
  EXPECT_EQ(StartOver(dir, image, &yes), ZK_OK);
  EXPECT_EQ(yes.questions(), 1u) << yes.AllText();
  EXPECT_EQ(SfdiskDumpList(image), before);
  EXPECT_EQ(ImageU32(image, 2 * kCyl, 446 + 8), 63u);                   // logical, one track
  EXPECT_EQ(ImageU32(image, 2 * kCyl, 446 + 16 + 8), 2 * kCyl);         // carried link
  EXPECT_EQ(static_cast<u8>(GetRawEntry(image, kCyl, 0)[4]), 0);        // old slot cleared
  EXPECT_EQ(ImageU32(image, kCyl, 446 + 16 + 8), kCyl);                 // link to the new EPBR
  EXPECT_TRUE(SfdiskVerify(image).clean) << SfdiskVerify(image).output;
}

// Two partitions laid out for 16 heads: one notice, no question, nothing written.
TEST(AutoFixCases, ForeignGeometryStopsWithANoticeOnly) {
  const u32 c16 = 16 * 63;
  for (int entries = 1; entries <= 2; ++entries) {
    SCOPED_TRACE(entries);
    TempDir dir;
    std::string image = dir.File("t.img");
    ASSERT_TRUE(MakeImage(image, 8u << 20, ""));
    for (int i = 0; i < entries; ++i) {
      u32 start = c16 * (1 + 4 * i), count = 3 * c16;
      std::string raw(16, '\0');
      // CHS for 16 heads, 63 sectors: start (c, 0, 1), end (c + 2, 15, 63).
      u32 c = start / c16, ce = c + 2;
      raw[1] = 0;
      raw[2] = static_cast<char>(1 | ((c >> 2) & 0xC0));
      raw[3] = static_cast<char>(c);
      raw[4] = 0x83;
      raw[5] = 15;
      raw[6] = static_cast<char>(63 | ((ce >> 2) & 0xC0));
      raw[7] = static_cast<char>(ce);
      for (int k = 0; k < 4; ++k) {
        raw[8 + k] = static_cast<char>(start >> (8 * k));
        raw[12 + k] = static_cast<char>(count >> (8 * k));
      }
      PutRawEntry(image, 0, i, raw);
    }
    ASSERT_TRUE(MarkPreferenceSector(image));
    const std::string before = Sha256(image);
    AnsweringHost yes(kYes);
    StartOver(dir, image, &yes);
    EXPECT_EQ(yes.questions(), 0u);
    EXPECT_EQ(yes.notices(), entries == 2 ? 1u : 0u) << yes.AllText();
    if (entries == 2) {
      EXPECT_NE(yes.AllText().find("different"), std::string::npos);
    }
    EXPECT_EQ(Sha256(image), before);
  }
}

// With IRE a failed read is zeros elsewhere; the repair reads without it, so a
// damaged table behind an unreadable EPBR is left as it is.
TEST(AutoFixCases, UnreadableTableIsNeverRewrittenFromZeros) {
  TempDir dir;
  std::string image = dir.File("t.img");
  ASSERT_TRUE(MakeImage(image, 24u << 20,
                        "label: dos\n2048,4096,6\n6144,,5\n8192,4096,83\n14336,4096,83\n20480,,83\n"));
  ASSERT_TRUE(MarkPreferenceSector(image));
  std::string a = GetRawEntry(image, 12288, 0), b = GetRawEntry(image, 12288, 1);
  PutRawEntry(image, 12288, 0, b);
  PutRawEntry(image, 12288, 1, a);
  const std::string before = Sha256(image);
  AnsweringHost yes(kYes);
  StartOver(dir, image, &yes, [](EngineSession& s) { s.SetSwitch(SW_IRE); }, "read@0:12288");
  EXPECT_EQ(yes.questions(), 0u) << yes.AllText();
  EXPECT_EQ(Sha256(image), before);
}

namespace {

// An extended partition at sector 1 whose chain has an EPBR in each of `n`
// sectors, each linking to the next.
std::string MakeLongChain(const TempDir& dir, u32 n) {
  std::string image = dir.File("chain.img");
  if (!MakeImage(image, static_cast<u64>(n + 2048) * 512, "")) return "";
  std::string all(static_cast<size_t>(n + 1) * 512, '\0');
  auto put = [&](u32 sector, int slot, u8 type, u32 lba, u32 count) {
    char* e = &all[static_cast<size_t>(sector) * 512 + 446 + 16 * slot];
    e[4] = static_cast<char>(type);
    for (int k = 0; k < 4; ++k) {
      e[8 + k] = static_cast<char>(lba >> (8 * k));
      e[12 + k] = static_cast<char>(count >> (8 * k));
    }
  };
  for (u32 s = 0; s <= n; ++s) {
    all[static_cast<size_t>(s) * 512 + 510] = 0x55;
    all[static_cast<size_t>(s) * 512 + 511] = static_cast<char>(0xAA);
  }
  put(0, 0, 0x05, 1, n + 1);
  for (u32 s = 1; s < n; ++s) put(s, 1, 0x05, s, 1);  // to sector s + 1
  if (!WriteSectors(image, 0, all)) return "";
  if (!MarkPreferenceSector(image)) return "";
  return image;
}

u32 CountEntries(AUTOFIX_ENTRY* list) {
  u32 n = 0;
  for (AUTOFIX_ENTRY* e = list; e; e = e->Next) ++n;
  return n;
}

}  // namespace

TEST(AutoFixCases, EntryListWalkIsBounded) {
  TempDir dir;
  for (u32 n : {10u, 5000u}) {
    SCOPED_TRACE(n);
    std::string image = MakeLongChain(dir, n);
    ASSERT_FALSE(image.empty());
    DISK_INFO* di = OpenImageDisk(image);
    ASSERT_NE(di, nullptr);
    AUTOFIX_ENTRY* list = nullptr;
    u32 truncated = 7;
    EXPECT_EQ(AutoFix::BuildEntryList(di, &list, &truncated), ZK_OK);
    if (n == 10) {
      EXPECT_EQ(truncated, 0u);
      EXPECT_EQ(CountEntries(list), 10u);  // the extended entry and nine links
    } else {
      EXPECT_EQ(truncated, 1u);
      EXPECT_LE(CountEntries(list), AF_MAX_TABLE_SECTORS + 1);
      EXPECT_GE(CountEntries(list), AF_MAX_TABLE_SECTORS - 1);
    }
    // Sorted by start, one entry per start, previous links set.
    AUTOFIX_ENTRY* prev = nullptr;
    for (AUTOFIX_ENTRY* e = list; e; e = e->Next) {
      EXPECT_EQ(e->Prev, prev);
      if (prev) {
        EXPECT_LT(prev->Start, e->Start);
      }
      prev = e;
    }
    AutoFix::FreeEntryList(&list);
    EXPECT_EQ(list, nullptr);
    CloseImageDisk(di);
  }
  // The whole start-up over the long chain ends, asks nothing and writes nothing.
  std::string image = dir.File("chain.img");
  const std::string before = Sha256(image);
  AnsweringHost yes(kYes);
  StartOver(dir, image, &yes);
  EXPECT_EQ(yes.questions(), 0u);
  EXPECT_EQ(Sha256(image), before);
}

TEST(AutoFixCases, EntryListSurvivesALoopingChain) {
  TempDir dir;
  std::string image = MakeLongChain(dir, 4);
  ASSERT_FALSE(image.empty());
  PutChsEntry(image, 4, 1, 0x05, 2, 1, 1);  // sector 4 links back to sector 2
  DISK_INFO* di = OpenImageDisk(image);
  ASSERT_NE(di, nullptr);
  AUTOFIX_ENTRY* list = nullptr;
  u32 truncated = 7;
  EXPECT_EQ(AutoFix::BuildEntryList(di, &list, &truncated), ZK_OK);
  EXPECT_EQ(truncated, 0u);
  EXPECT_EQ(CountEntries(list), 4u);
  AutoFix::FreeEntryList(&list);
  CloseImageDisk(di);
}

namespace {

// Answers yes, and after every repair puts the damaged table sector back through the
// engine's own writes (a thousand times at most), so that the table never settles.
class UndoingHost : public AnsweringHost {
 public:
  UndoingHost(DISK_INFO* di, std::string damaged)
      : AnsweringHost(kYes), di_(di), damaged_(std::move(damaged)) {}
  u32 MessageBox(const char* text, u32 buttons, const char* title, u32 extra) override {
    const u32 answer = AnsweringHost::MessageBox(text, buttons, title, extra);
    const bool question = (buttons & 0xF) == 0x4 || (buttons & 0xF) == 0xC;
    if (!question && notices() < 1000) {
      EXPECT_EQ(phyWrite(di_, 0, damaged_.data(), 1), ZK_OK);
    }
    return answer;
  }

 private:
  DISK_INFO* di_;
  std::string damaged_;
};

}  // namespace

// A table that every repair leaves damaged again ends the repair after its pass cap
// with "Partition table is bad" instead of asking for ever.
TEST(AutoFixCases, TableThatNeverSettlesStopsAtThePassCap) {
  TempDir dir;
  const std::string image = dir.File("unsettled.img");
  ASSERT_TRUE(MakeImage(image, 64ull << 20, "label: dos\n2048,40000,6\n"));
  ASSERT_TRUE(MkfsFat(image, 2048, 40000, "-F 16"));
  // The start's CHS names head 5, sector 9 of cylinder 0 where no boot sector is;
  // the LBA is right, so the repair rewrites the CHS.
  std::string mbr = ReadSectors(image, 0, 1);
  mbr[446 + 1] = 5;
  mbr[446 + 2] = 9;
  mbr[446 + 3] = 0;
  ASSERT_TRUE(WriteSectors(image, 0, mbr));
  EngineSession globals;
  ASSERT_EQ(globals.created(), ZK_OK);
  DISK_INFO* di = OpenImageDisk(image);
  ASSERT_NE(di, nullptr);
  UndoingHost host(di, mbr);
  SetAppCallbacks(&host);
  EXPECT_EQ(AutoFix(di), ZK_BAD_TABLE);
  SetAppCallbacks(nullptr);
  EXPECT_EQ(host.questions(), AF_MAX_PASSES);
  EXPECT_EQ(host.notices(), AF_MAX_PASSES);
  CloseImageDisk(di);
}

TEST(AutoFixCases, EntryKindOfPartitionRecords) {
  PART_INFO pi{};
  pi.Kind = PK_FAT;
  EXPECT_EQ(afGetEntryKind(&pi), AF_KIND_PRIMARY);
  pi.Kind = PK_EXTENDED;
  EXPECT_EQ(afGetEntryKind(&pi), AF_KIND_EXTENDED);
  pi.Flags = PI_LOGICAL;
  pi.Kind = PK_EPBR;
  EXPECT_EQ(afGetEntryKind(&pi), AF_KIND_EPBR);
  pi.Kind = PK_NTFS;
  EXPECT_EQ(afGetEntryKind(&pi), AF_KIND_LOGICAL);
  EXPECT_EQ(afGetEntryKind(nullptr), 0u);
}

TEST(AutoFixCases, PendingWriteQueueHoldsWritesBackUntilFlushed) {
  TempDir dir;
  std::string image = dir.File("q.img");
  ASSERT_TRUE(MakeImage(image, 1u << 20, ""));
  DISK_INFO* di = OpenImageDisk(image);
  ASSERT_NE(di, nullptr);
  std::string a(512, 'A'), b(1024, 'B'), c(512, 'C');
  {
    PENDING_WRITE_QUEUE q(di);
    u32 index = 99;
    ASSERT_EQ(q.Add(5, a.data(), 1, &index), ZK_OK);
    EXPECT_EQ(index, 0u);
    ASSERT_EQ(q.Add(6, b.data(), 2, &index), ZK_OK);
    EXPECT_EQ(index, 1u);
    ASSERT_EQ(q.Add(5, c.data(), 1, &index), ZK_OK);
    EXPECT_EQ(q.Count(), 3u);
    ASSERT_NE(q.Nth(1), nullptr);
    EXPECT_EQ(q.Nth(1)->Sector, 6u);
    EXPECT_EQ(q.Nth(3), nullptr);
    // Laid over the disk in queue order: the later write to 5 wins.
    std::string got(4 * 512, '\0');
    ASSERT_EQ(q.ReadThrough(4, got.data(), 4), ZK_OK);
    EXPECT_EQ(got.substr(0, 512), std::string(512, '\0'));
    EXPECT_EQ(got.substr(512, 512), c);
    EXPECT_EQ(got.substr(1024, 1024), b);
    EXPECT_EQ(ReadSectors(image, 5, 1), std::string(512, '\0'));  // nothing written yet
    q.Trim(2);
    EXPECT_EQ(q.Count(), 2u);
    ASSERT_EQ(q.FlushFirst(0), ZK_OK);
    EXPECT_EQ(q.Count(), 1u);
    EXPECT_EQ(ReadSectors(image, 5, 1), a);
    EXPECT_EQ(ReadSectors(image, 6, 1), std::string(512, '\0'));
    q.Discard();
    EXPECT_EQ(q.Count(), 0u);
    EXPECT_EQ(ReadSectors(image, 6, 1), std::string(512, '\0'));
    ASSERT_EQ(q.Add(6, b.data(), 2, nullptr), ZK_OK);
    ASSERT_EQ(q.Flush(), ZK_OK);
    EXPECT_EQ(q.Count(), 0u);
    EXPECT_EQ(ReadSectors(image, 6, 2), b);
  }
  CloseImageDisk(di);

  // A failed write stops the flush with its status and leaves the rest queued.
  di = OpenImageDisk(image, "write@0:20");
  ASSERT_NE(di, nullptr);
  {
    PENDING_WRITE_QUEUE q(di);
    ASSERT_EQ(q.Add(10, c.data(), 1, nullptr), ZK_OK);
    ASSERT_EQ(q.Add(20, c.data(), 1, nullptr), ZK_OK);
    ASSERT_EQ(q.Add(30, c.data(), 1, nullptr), ZK_OK);
    EXPECT_NE(q.Flush(), ZK_OK);
    EXPECT_EQ(q.Count(), 2u);
  }
  CloseImageDisk(di);
  EXPECT_EQ(ReadSectors(image, 10, 1), c);
  EXPECT_EQ(ReadSectors(image, 30, 1), std::string(512, '\0'));
}

namespace {

// The logicals image with the second EPBR's slots swapped: one question to fix.
std::string MakeSwappedEpbr(const TempDir& dir) {
  std::string image = dir.File("swapped.img");
  if (!MakeImage(image, 24u << 20,
                 "label: dos\n2048,4096,6\n6144,,5\n8192,4096,83\n14336,4096,83\n20480,,83\n"))
    return "";
  if (!MarkPreferenceSector(image)) return "";
  std::string a = GetRawEntry(image, 12288, 0), b = GetRawEntry(image, 12288, 1);
  PutRawEntry(image, 12288, 0, b);
  PutRawEntry(image, 12288, 1, a);
  return image;
}

}  // namespace

// AFX enabled by the host but not given, or NOAFX given: no examination at all.
TEST(AutoFixCases, SwitchesGateTheRepair) {
  struct Case {
    const char* name;
    std::function<void(EngineSession&)> sw;
    u32 questions;
  };
  const Case cases[] = {
      {"AFX enabled, not given", [](EngineSession&) { g_switchSet->Enable(SW_AFX); }, 0},
      {"AFX given", [](EngineSession& s) { s.SetSwitch(SW_AFX); }, 1},
      {"NOAFX given", [](EngineSession& s) { s.SetSwitch(SW_NOAFX); }, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    std::string image = MakeSwappedEpbr(dir);
    ASSERT_FALSE(image.empty());
    const std::string before = Sha256(image);
    AnsweringHost no(kNo);
    StartOver(dir, image, &no, c.sw);
    EXPECT_EQ(no.questions(), c.questions) << no.AllText();
    EXPECT_EQ(Sha256(image), before);
  }
}

// Without the MBR signature there is no table to repair.
TEST(AutoFixCases, UnsignedMbrGetsNoQuestion) {
  TempDir dir;
  std::string image = MakeSwappedEpbr(dir);
  ASSERT_FALSE(image.empty());
  std::string mbr = ReadSectors(image, 0, 1);
  mbr[510] = 0;
  mbr[511] = 0;
  ASSERT_TRUE(WriteSectors(image, 0, mbr));
  const std::string before = Sha256(image);
  AnsweringHost yes(kYes);
  StartOver(dir, image, &yes);
  EXPECT_EQ(yes.questions(), 0u) << yes.AllText();
  EXPECT_EQ(Sha256(image), before);
}

// A failed write of the repair reports its status and leaves the table it could
// not write as it was.
TEST(AutoFixCases, FailedWriteEndsTheRepair) {
  TempDir dir;
  std::string image = MakeSwappedEpbr(dir);
  ASSERT_FALSE(image.empty());
  const std::string before = Sha256(image);
  AnsweringHost yes(kYes);
  StartOver(dir, image, &yes, {}, "write@0:12288");
  EXPECT_EQ(yes.questions(), 1u);
  EXPECT_EQ(yes.notices(), 0u) << yes.AllText();
  EXPECT_EQ(Sha256(image), before);
}
