// Boot Manager tables over sfdisk images that make_bootman.py (kept here) fills in:
// a Boot Manager partition, primaries and logicals on disks 0 and 1. The bytes each
// operation should leave come from the same script and are read back from the image.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "bootconfig/BootManager.h"
#include "engine/core/DbgMgr.h"
#include "engine/core/Switches.h"
#include "engine/disk/Disk.h"
#include "engine/disk/PI.h"
#include "platform/Config.h"
#include "support/TestSupport.h"
#include "support/disk_Engine.h"

using namespace zktest;

namespace {

// Sectors in one cylinder at 255 heads of 63 sectors, 16065. The table names starts by cylinder,
// head and sector, so a multiple of this has head 0 and sector 1.
constexpr u32 kCyl = 255 * 63;
constexpr u32 kBm = 2048;          // Boot Manager partition of disk 0
constexpr u32 kD0Fat16 = 4096;     // "WARP4"
constexpr u32 kD0Fat32 = 8192;     // "WINXPPRO"
constexpr u32 kD0Extended = 12288;
constexpr u32 kD0Linux = 14336;    // logical "LINUX"
constexpr u32 kD0Swap = 18432;     // logical without an alias
constexpr u32 kD1Fat16 = 2048;     // "DOSSIX"; the extended one starts at 8192
constexpr u32 kD1Linux = 10240;    // logical "DEBIAN"
// 300 * 16065 is 4819500, the number written out in kDisk1Table and kFixtureItems; the three must
// agree.
constexpr u32 kD1Far = 300 * kCyl; // "FARAWAY", above cylinder 256
constexpr u32 kOldLow = 5 * kCyl;  // entries that no partition starts at
constexpr u32 kOldFar = 280 * kCyl;
constexpr u32 kOldOs = 1 * kCyl;

// The extended partition at 12288 gives no size, so it takes the rest of the disk and has room for
// the two logical ones after it.
const char* const kDisk0Table =
    "label: dos\n2048,2048,a\n4096,4096,6\n8192,4096,c\n12288,,5\n14336,2048,83\n18432,2048,82\n";
const char* const kDisk1Table = "label: dos\n2048,4096,6\n4819500,2048,7\n8192,8192,5\n10240,2048,83\n";
// Each --entry takes the next 16-byte slot of its disk: on disk 0 slot 1 is WARP4, slot 2 the
// stale OLDOS and slot 3 WINXPPRO. The tests count on these slots by byte offset. The extended
// partitions get no entry, and the names of logical ones go in through --ebr.
const char* const kFixtureItems =
    " --entry 0:2048:0: --entry 0:4096:1:WARP4 --entry 0:c1:1:OLDOS --entry 0:8192:1:WINXPPRO"
    " --entry 1:2048:1:DOSSIX --entry 1:4819500:1:FARAWAY --entry 1:c280:1:OLDFAR"
    " --entry 1:c5:1:OLDLOW --ebr 0:14336:1:LINUX --ebr 1:10240:1:DEBIAN";

std::string Script() { return std::string(ZK_SOURCE_DIR) + "/tests/bootconfig/make_bootman.py"; }

// Turns the script's hex output into bytes, "0a80" giving 0x0A 0x80. It stops at a newline or when
// fewer than two characters are left. Digits must be lower case, as letters are counted from 'a'.
std::string FromHex(const std::string& text) {
  std::string out;
  auto digit = [](char c) { return c <= '9' ? c - '0' : c - 'a' + 10; };
  for (size_t i = 0; i + 1 < text.size() && text[i] != '\n'; i += 2)
    out.push_back(static_cast<char>(digit(text[i]) * 16 + digit(text[i + 1])));
  return out;
}

PART_INFO* RecordAt(u32 disk, u32 start) {
  for (DISK_INFO* di = g_DiskList; di; di = di->Next)
    if (di->DiskNumber == disk)
      for (PART_INFO* pi = di->FirstPi; pi; pi = pi->Next)
        if (pi->StartSect == start && pi->Kind != PK_FREE && pi->Kind != PK_EPBR) return pi;
  return nullptr;
}

DISK_INFO* DiskAt(u32 disk) {
  for (DISK_INFO* di = g_DiskList; di; di = di->Next)
    if (di->DiskNumber == disk) return di;
  return nullptr;
}

// The field is eight characters padded with blanks and may lack a terminator, so reading stops at
// 8.
std::string Trim(const char* name) {
  std::string s(name, strnlen(name, 8));
  while (!s.empty() && s.back() == ' ') s.pop_back();
  return s;
}

// Images and one engine over them. Make comes first, then Start, then Faults. The Expect methods
// run the script on the image files as they are at that moment, so call them before the operation
// under test changes the disk. The engine is owned here: a test that deletes it early has to null
// the pointer.
struct Fixture {
  TempDir dir;
  std::vector<std::string> images;
  EngineSession* engine = nullptr;

  // extraDisks: small disks with one primary each after disks 0 and 1.
  bool Make(bool mark = true, unsigned extraDisks = 0) {
    images = {dir.File("disk 0.img"), dir.File("disk 1.img")};
    if (!MakeImage(images[0], 64u << 20, kDisk0Table)) return false;
    if (!MakeImage(images[1], (u64(kD1Far) + 4096) * 512, kDisk1Table)) return false;
    for (unsigned n = 0; n < extraDisks; ++n) {
      images.push_back(dir.File("disk" + std::to_string(n + 2) + ".img"));
      if (!MakeImage(images.back(), 2u << 20, "label: dos\n2048,1024,6\n")) return false;
    }
    for (const std::string& image : images)
      if (!MarkPreferenceSector(image)) return false;
    RunResult r = RunOk("python3 " + Quote(Script()) + " fixture " + Quote(images[0]) + " " +
                        Quote(images[1]) + (mark ? "" : " --no-mark") + kFixtureItems);
    return r.status == 0;
  }

  std::string Disks() const {
    std::string disks;
    for (const std::string& image : images) disks += (disks.empty() ? "" : ":") + image;
    return disks;
  }
  // debugLog: a debug log to write (empty: none).
  bool Start(const std::string& debugLog = "") {
    SetDiskEnvironment(dir, Disks());
    engine = new EngineSession();
    if (engine->created() != ZK_OK) return false;
    if (!debugLog.empty()) {
      std::string windowsPath;
      if (!platform::HostToWindowsPath(debugLog, windowsPath) || !g_dbgMgr) return false;
      engine->SetSwitch(SW_DBG, windowsPath.c_str());
      if (g_dbgMgr->Init() != ZK_OK) return false;
      g_dbgMgr->SetLevel(5);
    }
    return engine->Start() == ZK_OK;
  }
  // Faults of the started engine's disks from here on.
  void Faults(const std::string& faults) { SetDiskEnvironment(dir, Disks(), faults); }

  std::string AllImages() const {
    std::string out;
    for (const std::string& image : images) out.append(" ").append(Quote(image));
    return out;
  }
  // The table the script expects after the operations (empty on a script failure).
  std::string ExpectTable(const std::string& ops) const {
    // A failed script gives an empty string. Checking for BM_TABLE_BYTES before the operation
    // shows that as a script failure and not as a wrong table.
    RunResult r = RunOk("python3 " + Quote(Script()) + " table" + AllImages() + " " + ops);
    return r.status == 0 ? FromHex(r.output) : "";
  }
  std::string ExpectEbr(u32 start, u32 value, const std::string& alias) const {
    RunResult r = RunOk("python3 " + Quote(Script()) + " ebr " + Quote(images[0]) + " " +
                        std::to_string(start) + " " + std::to_string(value) + " " + alias);
    return r.status == 0 ? FromHex(r.output) : "";
  }
  // Three sectors are 1536 bytes, 24 disks of four 16-byte slots. An entry holds disk, head,
  // sector, cylinder, value, eight name characters and three reserved bytes, so a name lies at
  // disk * 64 + slot * 16 + 5.
  std::string TableOnDisk() const { return ReadSectors(images[0], kBm + 3, 3); }
  // The tests use bytes 6 and 7 (the wait in ticks, low byte first), 9 (the menu flag) and 20 to
  // 27 (the default's name).
  std::string SettingsOnDisk() const { return ReadSectors(images[0], kBm + 1, 1); }

  ~Fixture() { delete engine; }
};

std::string InMemory(const BOOT_MANAGER_TABLE& t) {
  return t.Table() ? std::string(reinterpret_cast<const char*>(t.Table()), BM_TABLE_BYTES) : "";
}

class BootManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(RequireTool("sfdisk"));
    ASSERT_TRUE(f.Make());
    ASSERT_TRUE(f.Start());
  }
  Fixture f;
};

}  // namespace

// Open must reach the same record by both ways. Given a record that is no Boot Manager it does not
// fall back to searching, and Partition stays null.
TEST_F(BootManagerTest, OpenBySearchAndByRecord) {
  BOOT_MANAGER_TABLE bySearch;
  ASSERT_EQ(bySearch.Open(nullptr), ZK_OK);
  EXPECT_EQ(bySearch.Partition(), RecordAt(0, kBm));
  EXPECT_EQ(bySearch.IsBootManagerInstalled(), 1u);

  BOOT_MANAGER_TABLE byRecord;
  EXPECT_EQ(byRecord.Open(RecordAt(0, kBm)), ZK_OK);
  EXPECT_EQ(byRecord.Partition(), RecordAt(0, kBm));
  BOOT_MANAGER_TABLE wrong;
  EXPECT_EQ(wrong.Open(RecordAt(0, kD0Fat16)), ZK_NOT_FOUND);
  EXPECT_EQ(wrong.Partition(), nullptr);
}

// With --no-mark the partition still has type 0x0A, yet opening, loading and naming answer
// ZK_NOT_FOUND and leave the table's sectors alone. Asking for flags still succeeds.
TEST(BootManagerMark, TypeWithoutMarkIsNotTaken) {
  ASSERT_TRUE(RequireTool("sfdisk"));
  Fixture f;
  ASSERT_TRUE(f.Make(false));
  ASSERT_TRUE(f.Start());
  PART_INFO* bm = RecordAt(0, kBm);
  ASSERT_NE(bm, nullptr);
  EXPECT_EQ(bm->Type, 0x0A);
  const std::string before = f.TableOnDisk();
  BOOT_MANAGER_TABLE t;
  EXPECT_EQ(t.Open(nullptr), ZK_NOT_FOUND);
  EXPECT_EQ(t.Open(bm), ZK_NOT_FOUND);
  EXPECT_EQ(t.IsBootManagerInstalled(), 0u);
  EXPECT_EQ(t.LoadBMTable(), ZK_NOT_FOUND);
  EXPECT_EQ(t.SetAlias(RecordAt(0, kD0Fat16), "NEW", 1), ZK_NOT_FOUND);
  PART_INFO* pi = RecordAt(0, kD0Fat16);
  pi->BootMgrValue = 1;
  pi->BootMgrFlags = 0xFFFFFFFF;
  // With a Boot Manager present, value 1 and the default bit would give 0x28000003, as
  // BootManagerFlags shows. Without one only the default bit survives.
  EXPECT_EQ(t.GetBootManagerFlags(pi), ZK_OK);
  EXPECT_EQ(pi->BootMgrFlags, BMF_DEFAULT);   // bit 0 kept, nothing added
  EXPECT_EQ(f.TableOnDisk(), before);
}

// Table stays null until a load has succeeded, and the loaded bytes equal the sectors on the disk.
TEST_F(BootManagerTest, LoadReadsSectorsThreeToFive) {
  BOOT_MANAGER_TABLE t;
  EXPECT_EQ(t.Table(), nullptr);
  ASSERT_EQ(t.LoadBMTable(), ZK_OK);
  const std::string table = InMemory(t);
  EXPECT_EQ(table, f.TableOnDisk());
  EXPECT_EQ(table.substr(16 + 5, 8), "WARP4   ");   // disk 0, slot 1
  EXPECT_EQ(table.substr(64 + 16 + 5, 8), "FARAWAY ");  // disk 1, slot 1
}

TEST(BootManagerLog, TableAndSettingsAreLogged) {
  ASSERT_TRUE(RequireTool("sfdisk"));
  Fixture f;
  ASSERT_TRUE(f.Make());
  const std::string log = f.dir.File("debug log.txt");
  ASSERT_TRUE(f.Start(log));
  {
    BOOT_MANAGER_TABLE t;
    ASSERT_EQ(t.LoadBMTable(), ZK_OK);
    BOOT_MANAGER_PREFS p{};
    ASSERT_EQ(t.GetBootManagerPrefs(&p), ZK_OK);
  }
  delete f.engine;   // the stop writes the log out
  // Without this ~Fixture would delete the engine a second time.
  f.engine = nullptr;
  std::string text;
  ASSERT_TRUE(ReadFile(log, text));
  std::erase(text, '\r');
  // Each string is searched for by itself, so their order in the log is not checked. 4096 shows as
  // 0, 65, 2 because 65 * 63 is 4095 and sectors count from 1.
  for (const char* line : {
           "LoadBMTable: H  S Boot Alias      Reserved\n",
           "  128,   0, 32,33 0x00 \"        \" 0x000000\n",   // the Boot Manager's own entry
           "    0,   0, 65, 2 0x01 \"WARP4   \" 0x000000\n",
           "    0,   1,  0, 1 0x01 \"OLDOS   \" 0x000000\n",
           "    1, 300,  0, 1 0x01 \"FARAWAY \" 0x000000\n",
           "GetBootManagerPrefs: dchs 0x80 32 33 0 mu 0x0001 tt 0xFFFF\n"
           "  ss 0x00 ee 0x01 id 0x5A rb 0x00\n",
           "  default \"WARP4   \"\n  index 1 \"WARP4   \"\n  index 2 \"WINXPPRO\"\n",
           "  last    \"DOSSIX  \"\n"})
    EXPECT_NE(text.find(line), std::string::npos) << line;
}

// The Boot Manager's entry gives eight blanks, while a partition without an entry gives an empty
// string and value 0. Both return ZK_OK. The filler put into the outputs shows up if GetAlias
// leaves one unwritten.
TEST_F(BootManagerTest, GetAliasOfEachPrimary) {
  struct Case {
    u32 disk, start;
    const char* alias;
    u8 value;
  } cases[] = {
      {0, kBm, "        ", 0},       {0, kD0Fat16, "WARP4   ", 1}, {0, kD0Fat32, "WINXPPRO", 1},
      {1, kD1Fat16, "DOSSIX  ", 1},  {1, kD1Far, "FARAWAY ", 1},
      {0, kD0Extended, "", 0},       // no entry
      {0, kD0Linux, "", 0},          // logical: kept in its extended boot record
  };
  BOOT_MANAGER_TABLE t;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.disk) + ":" + std::to_string(c.start));
    PART_INFO* pi = RecordAt(c.disk, c.start);
    ASSERT_NE(pi, nullptr);
    char alias[9];
    std::memset(alias, 'x', sizeof alias);
    u8 value = 0xEE;
    ASSERT_EQ(t.GetAlias(pi, alias, &value), ZK_OK);
    EXPECT_STREQ(alias, c.alias);
    EXPECT_EQ(value, c.value);
  }
  // Logical records carry what their extended boot records hold.
  EXPECT_EQ(Trim(RecordAt(0, kD0Linux)->BootMgrName), "LINUX");
  EXPECT_EQ(Trim(RecordAt(1, kD1Linux)->BootMgrName), "DEBIAN");
}

// Naming one primary rebuilds the four slots of its disk from the engine's records. OLDOS matches
// no partition and drops out, so WINXPPRO moves from slot 3 to slot 2 and is looked for at 32 + 5.
TEST_F(BootManagerTest, SetAliasOnPrimaryRebuildsItsDisk) {
  const std::string expected = f.ExpectTable("--set-alias 0:4096:1:NEWNAME");
  ASSERT_EQ(expected.size(), BM_TABLE_BYTES);
  BOOT_MANAGER_TABLE t;
  ASSERT_EQ(t.SetAlias(RecordAt(0, kD0Fat16), "NEWNAME", 1), ZK_OK);
  EXPECT_EQ(f.TableOnDisk(), expected);
  EXPECT_EQ(expected.substr(16 + 5, 8), "NEWNAME ");
  // The other primaries of the disk keep their names, the stale entry is gone.
  EXPECT_EQ(expected.substr(32 + 5, 8), "WINXPPRO");
  EXPECT_EQ(expected.find("OLDOS"), std::string::npos);
  EXPECT_EQ(Trim(RecordAt(0, kD0Fat16)->BootMgrName), "NEWNAME");

  // Without an alias a primary's entry is blank.
  BOOT_MANAGER_TABLE again;
  ASSERT_EQ(again.SetAlias(RecordAt(0, kD0Fat16), nullptr, 0), ZK_OK);
  const std::string table = f.TableOnDisk();
  EXPECT_EQ(table.substr(16 + 4, 9), std::string(1, '\0') + "        ");
  EXPECT_EQ(table.substr(32 + 5, 8), "WINXPPRO");
}

// A logical partition keeps its value at byte 394 and its name from byte 395 of the extended boot
// record at TableSect. The partition entries in that sector and the Boot Manager table must not
// change, which the sfdisk dump and tableBefore check. Without an alias the start stands in: 18432
// is 0x4800, stored as "00004800".
TEST_F(BootManagerTest, SetAliasOnLogicalWritesItsExtendedBootRecord) {
  ASSERT_TRUE(RequireTool("sfdisk"));
  const std::string dumpBefore = RunOk("sfdisk -d " + Quote(f.images[0])).output;
  const std::string tableBefore = f.TableOnDisk();
  struct Case {
    u32 start;
    const char* alias;   // null: none
    const char* arg;
    const char* stored;
  } cases[] = {
      {kD0Linux, "BOOTLNX", "BOOTLNX", "BOOTLNX "},
      {kD0Swap, nullptr, "-", "00004800"},   // its start as 8 lower-case hex digits
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arg);
    PART_INFO* pi = RecordAt(0, c.start);
    ASSERT_NE(pi, nullptr);
    ASSERT_TRUE(pi->Flags & PI_LOGICAL);
    const std::string expected = f.ExpectEbr(c.start, 1, c.arg);
    ASSERT_EQ(expected.size(), 512u);
    BOOT_MANAGER_TABLE t;
    ASSERT_EQ(t.SetAlias(pi, c.alias, 1), ZK_OK);
    const std::string ebr = ReadSectors(f.images[0], pi->TableSect, 1);
    EXPECT_EQ(ebr, expected);
    EXPECT_EQ(ebr.substr(395, 8), c.stored);
    EXPECT_EQ(static_cast<u8>(ebr[394]), 1);
    EXPECT_EQ(Trim(pi->BootMgrName), Trim(c.stored));
  }
  EXPECT_EQ(RunOk("sfdisk -d " + Quote(f.images[0])).output, dumpBefore);
  EXPECT_EQ(RunOk("sfdisk --verify " + Quote(f.images[0])).status, 0);
  EXPECT_EQ(f.TableOnDisk(), tableBefore);
}

// The signature is wiped after the engine has started, so SetAlias must read the sector again to
// notice. It refuses before changing anything: the sector, the table and the name in the record
// stay.
TEST_F(BootManagerTest, LogicalWithoutSignatureIsRefused) {
  PART_INFO* pi = RecordAt(0, kD0Linux);
  ASSERT_NE(pi, nullptr);
  std::string ebr = ReadSectors(f.images[0], pi->TableSect, 1);
  ebr[510] = 0;
  ebr[511] = 0;
  ASSERT_TRUE(WriteSectors(f.images[0], pi->TableSect, ebr));
  const std::string table = f.TableOnDisk();
  BOOT_MANAGER_TABLE t;
  EXPECT_EQ(t.SetAlias(pi, "BOOTLNX", 1), ZK_BAD_EBR);
  EXPECT_EQ(ReadSectors(f.images[0], pi->TableSect, 1), ebr);
  EXPECT_EQ(f.TableOnDisk(), table);
  EXPECT_EQ(Trim(pi->BootMgrName), "LINUX");
}

TEST_F(BootManagerTest, ReadAndWriteFailuresAreReturned) {
  const std::string table = f.TableOnDisk();
  const std::string settings = f.SettingsOnDisk();
  PART_INFO* primary = RecordAt(0, kD0Fat16);
  PART_INFO* logical = RecordAt(0, kD0Linux);
  ASSERT_TRUE(primary && logical);

  // kBm + 4 is the second of the three table sectors, so the load fails half way and must not
  // leave a partial table behind. Each fault gets a table object of its own, which has nothing
  // read earlier to fall back on.
  f.Faults("read@0:" + std::to_string(kBm + 4));
  BOOT_MANAGER_TABLE unreadable;
  EXPECT_NE(unreadable.LoadBMTable(), ZK_OK);
  EXPECT_EQ(unreadable.Table(), nullptr);
  EXPECT_NE(unreadable.SetAlias(primary, "NEWNAME", 1), ZK_OK);
  EXPECT_NE(unreadable.RebuildDiskEntries(-1), ZK_OK);
  EXPECT_EQ(Trim(primary->BootMgrName), "");   // the record is left as it was

  f.Faults("read@0:" + std::to_string(logical->TableSect));
  BOOT_MANAGER_TABLE noEbr;
  const ZKSTATUS rc = noEbr.SetAlias(logical, "BOOTLNX", 1);
  EXPECT_NE(rc, ZK_OK);
  // A sector that cannot be read is told apart from one without a signature.
  EXPECT_NE(rc, ZK_BAD_EBR);
  EXPECT_EQ(Trim(logical->BootMgrName), "LINUX");

  f.Faults("write@0:" + std::to_string(kBm + 1));
  BOOT_MANAGER_TABLE readOnlySettings;
  BOOT_MANAGER_PREFS p{0, 10, 0};
  EXPECT_NE(readOnlySettings.SetBootManagerPrefs(&p), ZK_OK);
  EXPECT_NE(readOnlySettings.SetDefaultBoot(primary), ZK_OK);
  f.Faults("");
  EXPECT_EQ(f.TableOnDisk(), table);
  EXPECT_EQ(f.SettingsOnDisk(), settings);
}

// Only the entry moves here, from 8192 to 8192 + 2 * 16065 = 40322; the partition and its record
// stay at 8192. On the way back the entry no longer matches the record's start, so it is the old
// start passed in that finds it.
TEST_F(BootManagerTest, MoveEntryNamesTheNewStart) {
  const u32 moved = kD0Fat32 + 2 * kCyl;
  const std::string original = f.TableOnDisk();
  const std::string expected = f.ExpectTable("--move 0:8192:" + std::to_string(moved));
  ASSERT_EQ(expected.size(), BM_TABLE_BYTES);
  BOOT_MANAGER_TABLE t;
  ASSERT_EQ(t.MoveEntry(RecordAt(0, kD0Fat32), kD0Fat32, moved), ZK_OK);
  const std::string table = f.TableOnDisk();
  EXPECT_EQ(table, expected);
  // 8192 is cylinder 0, head 130, sector 3; two cylinders on only the cylinder changes.
  EXPECT_EQ(static_cast<u8>(table[48 + 1]), 130);
  EXPECT_EQ(static_cast<u8>(table[48 + 2]), 3);
  EXPECT_EQ(static_cast<u8>(table[48 + 3]), 2);
  EXPECT_EQ(table.substr(48 + 5, 8), "WINXPPRO");

  // A logical partition has no entry to move.
  ASSERT_EQ(BOOT_MANAGER_TABLE::BootManagerPartitionMoved(RecordAt(0, kD0Linux), kD0Linux,
                                                          kD0Linux + kCyl),
            ZK_OK);
  EXPECT_EQ(f.TableOnDisk(), expected);
  // Through the one-call form, back again.
  ASSERT_EQ(BOOT_MANAGER_TABLE::BootManagerPartitionMoved(RecordAt(0, kD0Fat32), moved, kD0Fat32),
            ZK_OK);
  EXPECT_EQ(f.TableOnDisk(), original);
}

// Since nothing is written, each round starts from the fixture's bytes with a new object. The
// check that memory and disk differ shows that the rebuild did something: both disks have stale
// entries to lose.
TEST_F(BootManagerTest, RebuildOneDiskAndAll) {
  for (const char* which : {"0", "1", "all"}) {
    SCOPED_TRACE(which);
    const std::string expected = f.ExpectTable(std::string("--rebuild ") + which);
    ASSERT_EQ(expected.size(), BM_TABLE_BYTES);
    const std::string onDisk = f.TableOnDisk();
    BOOT_MANAGER_TABLE t;
    const std::string arg = which;
    ASSERT_EQ(t.RebuildDiskEntries(arg == "all" ? -1 : std::stoi(arg)), ZK_OK);
    EXPECT_EQ(InMemory(t), expected);
    EXPECT_NE(InMemory(t), onDisk);
    EXPECT_EQ(f.TableOnDisk(), onDisk);   // a rebuild alone writes nothing
  }
  const std::string all = f.ExpectTable("--rebuild all");
  // The Boot Manager's own entry, the extended partition's and the far one.
  EXPECT_EQ(static_cast<u8>(all[0]), 0x80);
  // After a rebuild the slots follow the start sectors, so disk 1's extended partition at 8192
  // takes slot 1 and FARAWAY moves to slot 2. The bytes are disk 1, head 130, sector 3, cylinder
  // 0, value 0. The length is passed because the text holds zero bytes.
  EXPECT_EQ(all.substr(64 + 16, 5), std::string("\x01\x82\x03\x00\x00", 5));
  EXPECT_EQ(all.substr(64 + 32 + 5, 8), "FARAWAY ");
}

TEST_F(BootManagerTest, TimeoutAndMenuFlag) {
  BOOT_MANAGER_TABLE t;
  BOOT_MANAGER_PREFS p{};
  ASSERT_EQ(t.GetBootManagerPrefs(&p), ZK_OK);
  EXPECT_EQ(p.NoTimeout, 1);
  // 0xFFFF in the tick field means no timeout, and the seconds then read as 999.
  EXPECT_EQ(p.TimeoutSeconds, 999);
  EXPECT_EQ(p.MenuFlag, 1);

  const std::string before = f.SettingsOnDisk();
  p = {0, 10, 0};
  ASSERT_EQ(t.SetBootManagerPrefs(&p), ZK_OK);
  std::string after = f.SettingsOnDisk();
  // The wait is stored at 18 ticks a second: 10 seconds are 180, which fits in the low byte.
  EXPECT_EQ(static_cast<u8>(after[6]), 180);
  EXPECT_EQ(static_cast<u8>(after[7]), 0);
  EXPECT_EQ(static_cast<u8>(after[9]), 0);
  // Putting the three expected bytes back shows that no other byte of the sector changed.
  std::string rest = after;
  rest[6] = before[6];
  rest[7] = before[7];
  rest[9] = before[9];
  EXPECT_EQ(rest, before);
  BOOT_MANAGER_PREFS back{};
  ASSERT_EQ(t.GetBootManagerPrefs(&back), ZK_OK);
  EXPECT_EQ(back.NoTimeout, 0);
  EXPECT_EQ(back.TimeoutSeconds, 10);
  EXPECT_EQ(back.MenuFlag, 0);

  p = {1, 30, 1};
  ASSERT_EQ(t.SetBootManagerPrefs(&p), ZK_OK);
  after = f.SettingsOnDisk();
  EXPECT_EQ(static_cast<u8>(after[6]), 0xFF);
  EXPECT_EQ(static_cast<u8>(after[7]), 0xFF);
  EXPECT_EQ(static_cast<u8>(after[9]), 1);
  // A wait too long for the tick count stays a wait, never "no timeout".
  p = {0, 5000, 1};
  // 5000 * 18 is 90000, more than 16 bits hold, and the stored count must not come out as 0xFFFF.
  ASSERT_EQ(t.SetBootManagerPrefs(&p), ZK_OK);
  ASSERT_EQ(t.GetBootManagerPrefs(&back), ZK_OK);
  EXPECT_EQ(back.NoTimeout, 0);
}

// The settings keep the default as a name, which ReadDefaultBoot turns back into a record and
// marks. The records live on from round to round, so the later rounds also show that the earlier
// mark is cleared, on another disk too.
TEST_F(BootManagerTest, DefaultEntryMarksExactlyOneRecord) {
  struct Case {
    u32 disk, start;
    const char* stored;
  } cases[] = {
      {0, kD0Fat32, "WINXPPRO"},   // 8 characters
      {1, kD1Fat16, "DOSSIX  "},   // shorter
      {1, kD1Linux, "DEBIAN  "},   // a logical one
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stored);
    BOOT_MANAGER_TABLE t;
    ASSERT_EQ(t.LoadBMTable(), ZK_OK);
    PART_INFO* chosen = RecordAt(c.disk, c.start);
    ASSERT_NE(chosen, nullptr);
    ASSERT_EQ(t.SetDefaultBoot(chosen), ZK_OK);
    EXPECT_EQ(f.SettingsOnDisk().substr(20, 8), c.stored);
    PART_INFO* marked = nullptr;
    ASSERT_EQ(t.ReadDefaultBoot(&marked), ZK_OK);
    EXPECT_EQ(marked, chosen);
    for (DISK_INFO* di = g_DiskList; di; di = di->Next)
      for (PART_INFO* pi = di->FirstPi; pi; pi = pi->Next)
        EXPECT_EQ(pi->BootMgrFlags & BMF_DEFAULT, pi == chosen ? 1u : 0u)
            << di->DiskNumber << ":" << pi->StartSect;
  }
}

// Nothing is loaded or set beforehand, so the name the script stored is all that leads to the
// record.
TEST_F(BootManagerTest, FixtureDefaultIsFoundByAFreshTable) {
  BOOT_MANAGER_TABLE t;
  PART_INFO* marked = nullptr;
  ASSERT_EQ(t.ReadDefaultBoot(&marked), ZK_OK);
  EXPECT_EQ(marked, RecordAt(0, kD0Fat16));   // "WARP4"
  EXPECT_EQ(RecordAt(0, kD0Fat32)->BootMgrFlags & BMF_DEFAULT, 0u);
}

// As the settings hold a name, renaming the default partition must rewrite it there too, or the
// stored name would match no partition. ReadDefaultBoot runs first to set the mark, and takes null
// when the record itself is not wanted.
TEST_F(BootManagerTest, SetAliasOfTheDefaultRenamesTheDefault) {
  BOOT_MANAGER_TABLE t;
  ASSERT_EQ(t.ReadDefaultBoot(nullptr), ZK_OK);
  PART_INFO* pi = RecordAt(0, kD0Fat16);
  ASSERT_EQ(pi->BootMgrFlags & BMF_DEFAULT, 1u);
  ASSERT_EQ(t.SetAlias(pi, "ECS", 1), ZK_OK);
  EXPECT_EQ(f.SettingsOnDisk().substr(20, 8), "ECS     ");
  EXPECT_EQ(pi->BootMgrFlags & BMF_DEFAULT, 1u);
}

TEST_F(BootManagerTest, BootManagerFlags) {
  PART_INFO* bootable = RecordAt(0, kD0Fat16);
  ASSERT_NE(bootable, nullptr);
  {
    // A fresh table finds the value of a primary in its entry.
    BOOT_MANAGER_TABLE fresh;
    ASSERT_EQ(fresh.GetBootManagerFlags(bootable), ZK_OK);
    EXPECT_EQ(bootable->BootMgrFlags, 0x38000002u);
  }
  BOOT_MANAGER_TABLE t;
  ASSERT_EQ(t.LoadBMTable(), ZK_OK);
  PART_INFO* ebrLink = nullptr;
  PART_INFO* freeArea = nullptr;
  for (PART_INFO* pi = DiskAt(0)->FirstPi; pi; pi = pi->Next) {
    if (pi->Kind == PK_EPBR && !ebrLink) ebrLink = pi;
    if (pi->Kind == PK_FREE && !freeArea) freeArea = pi;
  }
  ASSERT_NE(ebrLink, nullptr);
  ASSERT_NE(freeArea, nullptr);
  // Bit 0 is kept as the caller left it and the other bits are worked out anew: 0xFFFFFFFE becomes
  // 0x38000002. The default lacks the 0x10000000 that a bootable partition has otherwise. A record
  // without a value gets 0x40000000 instead, and the last four rows gain no bit at all.
  struct Case {
    PART_INFO* pi;
    u32 before, after;
  } cases[] = {
      {bootable, 0xFFFFFFFE, 0x38000002},   // bootable, not the default
      {bootable, 0x00000001, 0x28000003},   // bootable default
      {RecordAt(0, kD0Swap), 0x00000000, 0x40000000},   // no value: may be added
      {RecordAt(0, kD0Swap), 0x00000001, 0x40000001},
      {RecordAt(0, kBm), 0x00000000, 0x00000000},
      {RecordAt(0, kD0Extended), 0x12345678, 0x00000000},
      {ebrLink, 0x00000000, 0x00000000},
      {freeArea, 0x00000001, 0x00000001},
  };
  for (const Case& c : cases) {
    ASSERT_NE(c.pi, nullptr);
    c.pi->BootMgrFlags = c.before;
    EXPECT_EQ(t.GetBootManagerFlags(c.pi), ZK_OK);
    EXPECT_EQ(c.pi->BootMgrFlags, c.after) << c.pi->StartSect << " from " << c.before;
  }
  EXPECT_EQ(t.GetBootManagerFlags(nullptr), ZK_NO_RECORD);
}

// An orphan is an entry whose start no partition has. The answer may lie below or above the sector
// asked for: 4819400 gives 4498200, and 70000 gives 80325. An exact match wins even where a
// partition starts, and 0 means there is none. Keeping only eight bits of the cylinder would turn
// 280 into 24.
TEST_F(BootManagerTest, OrphanEntryBelowAndAboveCylinder256) {
  BOOT_MANAGER_TABLE t;
  struct Case {
    u32 disk, sector, expected;
  } cases[] = {
      {1, kD1Far - 100, kOldFar},    // the live entry above 256 is no orphan
      {1, kOldFar + 5, kOldFar},
      {1, kOldLow, kOldLow},         // equal: that entry
      {1, kD1Far, kD1Far},           // equal, though a partition starts there
      {1, 70000, kOldLow},
      {0, 16000, kOldOs},
      {0, kD0Fat32 + 1, kOldOs},
  };
  for (const Case& c : cases)
    EXPECT_EQ(t.FindOrphanEntryStart(DiskAt(c.disk), c.sector), c.expected)
        << c.disk << ":" << c.sector;
  // With the orphans gone only the emptied slot is left, which stands for start 0.
  ASSERT_EQ(t.RebuildDiskEntries(-1), ZK_OK);
  EXPECT_EQ(t.FindOrphanEntryStart(DiskAt(1), kD1Far - 100), 0u);
  EXPECT_EQ(t.FindOrphanEntryStart(DiskAt(0), 16000), 0u);
}

// The table's 1536 bytes have room for disks 0 to 23. For disks 24 and 25 the calls still succeed,
// but find and change nothing.
TEST(BootManagerManyDisks, DisksPastTheTableHaveNoEntries) {
  ASSERT_TRUE(RequireTool("sfdisk"));
  Fixture f;
  ASSERT_TRUE(f.Make(true, 24));   // disks 0 to 25
  ASSERT_TRUE(f.Start());
  ASSERT_NE(DiskAt(25), nullptr);
  PART_INFO* d24 = RecordAt(24, 2048);
  PART_INFO* d25 = RecordAt(25, 2048);
  PART_INFO* d23 = RecordAt(23, 2048);
  ASSERT_TRUE(d24 && d25 && d23);
  for (PART_INFO* pi : {d23, d24, d25}) {
    std::strcpy(pi->BootMgrName, "FARDISK ");
    pi->BootMgrValue = 1;
  }
  const std::string onDisk = f.TableOnDisk();

  BOOT_MANAGER_TABLE t;
  char alias[9] = "xxxxxxxx";
  u8 value = 9;
  EXPECT_EQ(t.GetAlias(d24, alias, &value), ZK_OK);
  EXPECT_STREQ(alias, "");
  EXPECT_EQ(value, 0);
  EXPECT_EQ(t.MoveEntry(d25, 2048, 2048 + kCyl), ZK_OK);
  EXPECT_EQ(f.TableOnDisk(), onDisk);
  EXPECT_EQ(t.FindOrphanEntryStart(DiskAt(24), 2048), 0u);

  // The slots of disk 24 would begin at 24 * 64 = 1536, just past the end of the table.
  ASSERT_EQ(t.RebuildDiskEntries(24), ZK_OK);
  EXPECT_EQ(InMemory(t), onDisk);
  ASSERT_EQ(t.RebuildDiskEntries(-1), ZK_OK);
  // Records changed here, so the script's view of them is given as set-alias.
  const std::string expected =
      f.ExpectTable("--rebuild all --set-alias 23:2048:1:FARDISK");
  ASSERT_EQ(expected.size(), BM_TABLE_BYTES);
  EXPECT_EQ(InMemory(t), expected);
  EXPECT_EQ(expected.substr(23 * 64 + 5, 8), "FARDISK ");
  // Disk 25 gets no entry, but the call writes out the table that was rebuilt in memory before, so
  // the disk matches the expected bytes only now.
  ASSERT_EQ(t.SetAlias(d25, "LAST", 1), ZK_OK);
  EXPECT_EQ(f.TableOnDisk(), expected);
}
