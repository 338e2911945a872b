// Overwriting a partition with zeros, sector tests, the standard MBR and cylinder
// rounding.
#include <gtest/gtest.h>

#include <string>

#include "engine/disk/Disk.h"
#include "engine/disk/LibServices.h"
#include "engine/disk/PI.h"
#include "support/TestSupport.h"
#include "support/disk_Engine.h"
#include "support/libsvc_Engine.h"

using namespace zktest;

namespace {

// Builds small DOS-partitioned disk images, starts an engine over them, calls one library service
// and then checks raw sectors or files in the image. The engine's own partition records are the
// input to the services, while the expected bytes are read from the image file, so a wrong record
// cannot hide a wrong write. The table and the marked sector are in place before LibsvcEngine is
// constructed, because records are looked up straight after it. The rounding and file name checks
// need no image and run from tables of cases.
PART_INFO* At(u32 start) {
  DISK_INFO* di = FindDiskInfo(0);
  for (PART_INFO* pi = di ? di->FirstPi : nullptr; pi; pi = pi->Next)
    if (pi->StartSect == start && pi->Kind != PK_FREE && pi->Kind != PK_EPBR) return pi;
  return nullptr;
}

// A count of zero gives an empty string without a read. The count is narrowed to 32 bits, which
// the images here never come near.
std::string Range(const std::string& image, u64 from, u64 count) {
  return count ? ReadSectors(image, from, static_cast<u32>(count)) : std::string();
}

}  // namespace

TEST(Overwrite, PartitionIsZeroedAndNothingElseChanges) {
  struct Case {
    const char* name;
    u32 start, sectors;
  };
  // 1000 sectors: two pieces (630 and 370) and no progress record; 3000 with one.
  for (const Case& c : {Case{"1000 sectors", 4096, 1000}, Case{"3000 sectors", 4096, 3000}}) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    std::string image = dir.File("o.img");
    const u32 total = 16384;
    // Both neighbours hold a file system, so damage on either side shows. The last entry has no
    // length and runs to the end of the disk: 16384 - 10240 = 6144 sectors.
    ASSERT_TRUE(MakeImage(image, total * 512ull,
                          "label: dos\n2048,2048,6\n" + std::to_string(c.start) + "," +
                              std::to_string(c.sectors) + ",6\n10240,,83\n"));
    ASSERT_TRUE(MarkPreferenceSector(image));
    ASSERT_TRUE(MkfsFat(image, 2048, 2048, ""));
    ASSERT_TRUE(MkfsFat(image, c.start, c.sectors, "-n VICTIM"));
    ASSERT_TRUE(MkfsExt(image, 10240, total - 10240, "-t ext2"));
    LibsvcEngine engine(dir, image);
    ASSERT_EQ(engine.status, 0u);
    // The two ranges cover everything but the victim, gaps and partition table included. For 1000
    // sectors they are 0 to 4095 and 5096 to 16383.
    std::string before = Range(image, 0, c.start);
    std::string after = Range(image, c.start + c.sectors, total - c.start - c.sectors);
    // The victim must be recognisable first, otherwise finding nothing at the end would prove
    // nothing. The offset is in bytes: 4096 * 512 = 2097152.
    ASSERT_NE(zktest::Run("blkid -p -O " + std::to_string(c.start * 512ull) + " " + Quote(image)).status,
              2);
    PART_INFO* pi = At(c.start);
    ASSERT_NE(pi, nullptr);
    EXPECT_EQ(zkOverwritePartition(pi), 0u);
    // Stopping first means the comparison sees what the engine leaves behind after its shutdown.
    engine.Stop();
    // Compared whole, without printing megabytes on a failure.
    EXPECT_TRUE(Range(image, 0, c.start) == before);
    EXPECT_TRUE(Range(image, c.start + c.sectors, total - c.start - c.sectors) == after);
    EXPECT_TRUE(Range(image, c.start, c.sectors) == std::string(c.sectors * 512ull, '\0'));
    // blkid exits with 2 when it finds nothing.
    RunResult r = zktest::Run("blkid -p -O " + std::to_string(c.start * 512ull) + " " + Quote(image));
    EXPECT_EQ(r.status, 2) << r.output;
  }
}

// Host record locks do not conflict within one process, so a separate Python process has to hold
// the range. It locks 4096 * 512 bytes from offset 2048 * 512, exactly the partition.
TEST(Overwrite, LockFailureStopsBeforeAnyWrite) {
  TempDir dir;
  std::string image = dir.File("l.img");
  ASSERT_TRUE(MakeImage(image, 8u << 20, "label: dos\n2048,4096,6\n"));
  ASSERT_TRUE(MarkPreferenceSector(image));
  ASSERT_TRUE(MkfsFat(image, 2048, 4096, ""));
  LibsvcEngine engine(dir, image);
  ASSERT_EQ(engine.status, 0u);
  PART_INFO* pi = At(2048);
  ASSERT_NE(pi, nullptr);
  std::string ready = dir.File("ready"), release = dir.File("release");
  // Another process holds the host lock of the partition's byte range.
  std::string script =
      "import fcntl,os,time,sys\n"
      "f=open(sys.argv[1],'r+b')\n"
      "fcntl.lockf(f,fcntl.LOCK_EX,4096*512,2048*512,0)\n"
      "open(sys.argv[2],'w').close()\n"
      "t=time.time()\n"
      "while not os.path.exists(sys.argv[3]) and time.time()-t<60: time.sleep(0.05)\n";
  std::string py = dir.File("hold.py");
  ASSERT_TRUE(WriteFile(py, script));
  std::string cmd = "python3 " + Quote(py) + " " + Quote(image) + " " + Quote(ready) + " " +
                    Quote(release) + " >/dev/null 2>&1 &";
  // The command runs in the background, so status 0 says only that the shell launched it. The
  // ready file, created after the lock is taken, is the real signal.
  ASSERT_EQ(zktest::Run(cmd).status, 0);
  // Waits up to 600 * 0.05 = 30 seconds. The holder gives up by itself after 60, so an aborted
  // test does not leave it running for good.
  for (int i = 0; i < 600 && zktest::Run("test -e " + Quote(ready)).status != 0; ++i) zktest::Run("sleep 0.05");
  ASSERT_EQ(zktest::Run("test -e " + Quote(ready)).status, 0);
  std::string content = Range(image, 2048, 4096);
  ZKSTATUS rc = zkOverwritePartition(pi);
  // The holder is released before the checks, whatever the call returned.
  WriteFile(release, "");
  EXPECT_NE(rc, 0u);
  EXPECT_TRUE(Range(image, 2048, 4096) == content);
  EXPECT_EQ(zkOverwritePartition(nullptr), 4u);
}

TEST(LibServices, RoundSectorToCylinder) {
  DISK_INFO di;
  // One cylinder is 255 * 63 = 16065 sectors, and every expected value is a multiple of it.
  di.Heads = 255;
  di.SectorsPerTrack = 63;
  struct Case {
    u32 sector, mode, want;
  };
  // Mode 2 goes to the nearest boundary, with the turn at 16065 / 2 = 8032 in integers: 8031 falls
  // to 0 and 8032 rises to 16065. Mode 0 rounds down; modes 1 and 7 round up, so 16066 becomes
  // 32130. Zero stays zero.
  const Case cases[] = {
      {8040, 2, 16065}, {8000, 2, 0},     {8031, 2, 0},      {8032, 2, 16065},
      {16065, 0, 16065}, {16066, 0, 16065}, {16066, 1, 32130}, {16066, 7, 32130},
      {0, 1, 0},
  };
  for (const Case& c : cases)
    EXPECT_EQ(RoundSectorToCylinder(&di, c.sector, c.mode), c.want)
        << c.sector << " mode " << c.mode;
}

TEST(LibServices, MbrWrittenOnlyWhenMissing) {
  TempDir dir;
  std::string image = dir.File("m.img");
  ASSERT_TRUE(MakeImage(image, 4u << 20, "label: dos\n2048,2048,6\n"));
  ASSERT_TRUE(MarkPreferenceSector(image));
  LibsvcEngine engine(dir, image);
  ASSERT_EQ(engine.status, 0u);
  DISK_INFO* di = FindDiskInfo(0);
  ASSERT_NE(di, nullptr);
  // Starts at a value the call would not report, so the 0 below proves that it is set even when
  // nothing is written.
  u32 written = 7;
  const std::string table = ReadSectors(image, 0, 1);
  EXPECT_EQ(WriteMbrIfMissing(di, &written), 0u);
  EXPECT_EQ(written, 0u);
  EXPECT_EQ(ReadSectors(image, 0, 1), table);
  // The sector is wiped behind the running engine, so the next call has to notice the state on
  // disk and not the table read at start.
  ASSERT_TRUE(WriteSectors(image, 0, std::string(512, '\0')));
  EXPECT_EQ(WriteMbrIfMissing(di, &written), 0u);
  EXPECT_EQ(written, 1u);
  std::string s = ReadSectors(image, 0, 1);
  // The cast matters: where char is signed, 0xAA would compare as a negative number.
  EXPECT_EQ(static_cast<u8>(s[510]), 0x55);
  EXPECT_EQ(static_cast<u8>(s[511]), 0xAA);
  EXPECT_EQ(WriteMbrIfMissing(nullptr, &written), 4u);
}

TEST(LibServices, FormattedSinceStartAndSectorTests) {
  TempDir dir;
  std::string image = dir.File("f.img");
  ASSERT_TRUE(MakeImage(image, 4u << 20, "label: dos\n2048,4096,6\n"));
  ASSERT_TRUE(MarkPreferenceSector(image));
  LibsvcEngine engine(dir, image);
  ASSERT_EQ(engine.status, 0u);
  PART_INFO* pi = At(2048);
  ASSERT_NE(pi, nullptr);
  EXPECT_EQ(CheckFormattedSinceStart(pi), 0u);
  // Formatting happens after the engine has started, which is the change the second check must
  // report as 119.
  ASSERT_TRUE(MkfsFat(image, 2048, 4096, ""));
  EXPECT_EQ(CheckFormattedSinceStart(pi), 119u);
  // 4 MiB is 8192 sectors, so 8191 is the last one and 8192 the first past the end.
  EXPECT_EQ(TestReadSector(FindDiskInfo(0), 8191), 0u);
  EXPECT_NE(TestReadSector(FindDiskInfo(0), 8192), 0u);
  EXPECT_EQ(TestReadSector0(nullptr), 4u);
}

TEST(LibServices, AvDataFileNames) {
  struct Case {
    const char* name;
    bool av;
  };
  // The prefix matches in either case, nothing need follow it before the dot, and the extension
  // only has to begin with DAT. A slash, backslash or colon rejects the name.
  const Case cases[] = {
      {"QRMSYS01.DAT", true},  {"qrmsys.dat", true},     {"QRMSYSAB.DATA", true},
      {"QRMSYS01.TXT", false}, {"QRMSY01.DAT", false},   {"QRMSYS\\..DAT", false},
      {"QRMSYS/1.DAT", false}, {"QRMSYS:1.DAT", false},  {"QRMSYS01", false},
      {"", false},             {nullptr, false},
  };
  // A null name is replaced in the message because streaming a null char pointer is undefined.
  for (const Case& c : cases)
    EXPECT_EQ(IsAvDataFileName(c.name), c.av) << (c.name ? c.name : "(null)");
}

TEST(LibServices, AvDataFilesAreRemoved) {
  TempDir dir;
  std::string image = dir.File("av.img");
  ASSERT_TRUE(MakeImage(image, 8u << 20, "label: dos\n2048,14336,6\n"));
  ASSERT_TRUE(MarkPreferenceSector(image));
  // FAT16 needs at least 4085 clusters. One sector per cluster gives enough from 14336 sectors,
  // while four would leave at most 3584.
  ASSERT_TRUE(MkfsFat(image, 2048, 14336, "-F 16 -s 1"));
  ASSERT_TRUE(MmdIn(image, 2048, "WLFTREE"));
  std::string f = dir.File("f");
  ASSERT_TRUE(WriteFile(f, "position data"));
  ASSERT_TRUE(McopyIn(image, 2048, f, "WLFTREE/QRMSYS01.DAT"));
  ASSERT_TRUE(McopyIn(image, 2048, f, "WLFTREE/KEEP.DAT"));
  {
    // The inner scope ends the engine before the image is read with outside tools.
    LibsvcEngine engine(dir, image);
    ASSERT_EQ(engine.status, 0u);
    PART_INFO* pi = At(2048);
    ASSERT_NE(pi, nullptr);
    EXPECT_EQ(RemoveAvDataFilesOnPartition(pi), 0u);
    // A null partition answers 6 here, not the 4 of the other services.
    EXPECT_EQ(RemoveAvDataFilesOnPartition(nullptr), 6u);
  }
  std::string bytes;
  EXPECT_FALSE(McopyOut(image, 2048, "WLFTREE/QRMSYS01.DAT", bytes));
  EXPECT_TRUE(McopyOut(image, 2048, "WLFTREE/KEEP.DAT", bytes));
  EXPECT_EQ(bytes, "position data");
  // A clean check shows that the removal also left the directory and the allocation tables
  // consistent.
  EXPECT_EQ(FsckFat(image, 2048, 14336).status, 0);
}

TEST(LibServices, NoAvDirectoryIsSuccess) {
  TempDir dir;
  std::string image = dir.File("noav.img");
  ASSERT_TRUE(MakeImage(image, 8u << 20, "label: dos\n2048,14336,6\n"));
  ASSERT_TRUE(MarkPreferenceSector(image));
  ASSERT_TRUE(MkfsFat(image, 2048, 14336, "-F 16 -s 1"));
  LibsvcEngine engine(dir, image);
  ASSERT_EQ(engine.status, 0u);
  // The volume has no WLFTREE directory, and having nothing to remove counts as success.
  EXPECT_EQ(RemoveAvDataFilesOnPartition(At(2048)), 0u);
  EXPECT_EQ(zkRemoveAvDataFiles(), 0u);
}

TEST(LibServices, RewritePrimaryEntriesRenumbersAndClearsTheRest) {
  TempDir dir;
  std::string image = dir.File("r.img");
  ASSERT_TRUE(MakeImage(image, 8u << 20, "label: dos\n2048,2048,6\n4096,2048,83\n"));
  ASSERT_TRUE(MarkPreferenceSector(image));
  // Move the two entries to slots 1 and 3.
  std::string s = ReadSectors(image, 0, 1);
  // Table entries are 16 bytes each from offset 446, so slot n begins at 446 + 16 * n: 462 is slot
  // 1 and 494 is slot 3.
  std::string e0 = s.substr(446, 16), e1 = s.substr(462, 16);
  s.replace(446, 64, std::string(64, '\0'));
  s.replace(462, 16, e0);
  s.replace(494, 16, e1);
  ASSERT_TRUE(WriteSectors(image, 0, s));
  {
    LibsvcEngine engine(dir, image);
    ASSERT_EQ(engine.status, 0u);
    EXPECT_EQ(RewritePrimaryEntries(FindDiskInfo(0)), 0u);
    // The records in memory must follow the renumbering, not just the sector on disk.
    EXPECT_EQ(At(2048)->Slot, 0u);
    EXPECT_EQ(At(4096)->Slot, 1u);
  }
  std::string t = ReadSectors(image, 0, 1);
  EXPECT_EQ(t.substr(446 + 8, 8), e0.substr(8, 8));   // LBA and length
  EXPECT_EQ(t.substr(462 + 8, 8), e1.substr(8, 8));
  EXPECT_EQ(static_cast<u8>(t[446 + 4]), 0x06);
  EXPECT_EQ(static_cast<u8>(t[462 + 4]), 0x83);
  // Slots 2 and 3 must be empty. A leftover in slot 3 would list the partition at 4096 twice.
  EXPECT_EQ(t.substr(478, 32), std::string(32, '\0'));
  EXPECT_EQ(zktest::Run("sfdisk --verify " + Quote(image)).status, 0);
  EXPECT_EQ(RewritePrimaryEntries(nullptr), 4u);
}
