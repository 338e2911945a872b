// Usage figures of NTFS partitions against ntfsinfo -m, the MFT bitmap as ntfscat
// gives it, $LogFile's size by ntfsinfo and the boot sector, on volumes of three
// cluster sizes, empty and with files copied in.
#include <gtest/gtest.h>

#include <cstring>
#include <regex>
#include <string>
#include <vector>

#include "NtfsTestDisk.h"
#include "engine/disk/Disk.h"
#include "engine/disk/PI.h"
#include "fs/ntfs/NtfsRecord.h"
#include "fs/ntfs/NtfsRunList.h"
#include "fs/ntfs/NtfsServices.h"
#include "fs/ntfs/NtfsSupport.h"
#include "support/TestSupport.h"

namespace {

using namespace ntfstest;

// Stops at the first tool RequireTool turns down. The tests in this file assert the result, so a
// missing tool fails them instead of skipping them.
bool Tools() {
  for (const char* tool : {"mkntfs", "ntfsinfo", "ntfscat", "ntfscp"})
    if (!zktest::RequireTool(tool)) return false;
  return true;
}

// Finds the name, a colon and the first run of digits after it. The name goes into the pattern as
// regex text, so a name with special characters would need escaping. A missing field is recorded
// as a failure but does not stop the test: the caller goes on with 0.
u64 Field(const std::string& text, const std::string& name) {
  std::smatch m;
  EXPECT_TRUE(std::regex_search(text, m, std::regex(name + ":\\s*(\\d+)"))) << name << text;
  return m.empty() ? 0 : std::stoull(m[1]);
}

// Works on the cut-out partition, because ntfscp takes a volume and not a whole disk image. The
// files reach the disk only with the Paste at the end.
void Fill(NtfsDisk& disk) {
  const std::string part = disk.Cut();
  for (int i = 0; i < 12; ++i) {
    const std::string src = disk.Dir().File(zktest::Cat({"f", std::to_string(i)}));
    // Sizes run from 3000 bytes (i = 0) to 993000 (i = 11). With 64 KiB clusters the first file
    // takes one cluster and the last 16; with 512-byte clusters they take 6 and 1940. Even the
    // smallest is larger than a 1024-byte record, so its data needs clusters.
    zktest::RunOk("head -c " + std::to_string(3000 + i * 90000) + " /dev/urandom > " + zktest::Quote(src));
    zktest::RunOk("ntfscp -q " + zktest::Quote(part) + " " + zktest::Quote(src) + " " +
                  zktest::Quote("file " + std::to_string(i)));
  }
  disk.Paste(part);
}

// What the tools say of one volume. Units differ: freeClusters counts clusters, logBytes counts
// bytes, and records is the number of set bits in the MFT bitmap, so the tests convert before they
// compare with sector figures.
struct Oracle {
  u64 freeClusters, clusterBytes, records, logBytes;
};

Oracle Ask(NtfsDisk& disk) {
  const std::string part = disk.Cut();
  const std::string m = zktest::Run("ntfsinfo -m " + zktest::Quote(part) + " 2>&1").output;
  // Zeroed first, because records is summed up bit by bit below.
  Oracle o{};
  o.freeClusters = Field(m, "Free Clusters");
  o.clusterBytes = Field(m, "Cluster Size");
  // Attribute 0xB0 of record 0 is the $BITMAP of $MFT itself, one bit for each file record.
  const std::vector<u8> bits = ntfstest::Cat(disk, "-a 0xB0 -i 0");
  const std::string mft = zktest::Run("ntfsinfo -v -i 0 " + zktest::Quote(part) + " 2>&1").output;
  // Records the MFT holds: its data size over the record size.
  std::smatch dm;
  // The lazy match crosses line ends and stops at the first "Data size" after $DATA, so the sizes
  // of attributes listed before it are passed over.
  EXPECT_TRUE(std::regex_search(mft, dm, std::regex("\\$DATA[\\s\\S]*?Data size:\\s*(\\d+)")));
  const u64 count = std::stoull(dm[1]) / Field(m, "MFT Record Size");
  // Bits are stored lowest first: record 11 is bit 3 of byte 1. The record count bounds the loop
  // because the bitmap may be longer than the MFT, and the second bound keeps a short bitmap from
  // being read past its end.
  for (u64 n = 0; n < count && n / 8 < bits.size(); ++n) o.records += (bits[n / 8] >> (n % 8)) & 1;
  const std::string log = zktest::Run("ntfsinfo -v -i 2 " + zktest::Quote(part) + " 2>&1").output;
  std::smatch lm;
  EXPECT_TRUE(std::regex_search(log, lm, std::regex("\\$DATA[\\s\\S]*?Allocated size:\\s*(\\d+)")));
  o.logBytes = std::stoull(lm[1]);
  return o;
}

// The parameter is the cluster size in bytes, handed to mkntfs with -c.
class NtfsUsage : public ::testing::TestWithParam<u32> {};

TEST_P(NtfsUsage, FiguresAgreeWithTheTools) {
  ASSERT_TRUE(Tools());
  for (bool filled : {false, true}) {
    SCOPED_TRACE(filled ? "filled" : "empty");
    NtfsDisk disk;
    ASSERT_TRUE(disk.Make("-c " + std::to_string(GetParam())));
    if (filled) Fill(disk);
    const Oracle o = Ask(disk);
    ASSERT_EQ(o.clusterBytes, GetParam());
    // Sectors in a cluster: 1, 8 or 128 for the three sizes.
    const u32 spc = GetParam() / 512;
    ASSERT_TRUE(disk.Start());
    PART_INFO* pi = disk.Part();
    // Neither start value can pass for a result: -7 cast to u64 is far above any record count, and
    // 12345 has to give way to the log size the tools found.
    pi->FileCount = -7;
    u32 freeSects = 0, logSects = 12345;
    ASSERT_EQ(ntfsEstimateFilesAndFreeSects(pi, &freeSects, &logSects), 0u);
    EXPECT_EQ(freeSects, o.freeClusters * spc);
    EXPECT_EQ(static_cast<u64>(pi->FileCount), o.records);
    EXPECT_EQ(logSects, o.logBytes / 512);
    // The start's usage pass gave the partition the same figures.
    EXPECT_EQ(static_cast<u32>(pi->UsedSects), kSectors - o.freeClusters * spc);
    EXPECT_EQ(static_cast<u32>(pi->LogFileSects), o.logBytes / 512);

    // Packed: every field is read as a value.
    NTFS_PARTITION_FIGURES f;
    // A field the call leaves unwritten would read as 0xCC bytes and fail its comparison, also
    // where 0 is expected, as for badSectors.
    std::memset(&f, 0xCC, sizeof f);
    ASSERT_EQ(ntfsGetPartitionFigures(pi, &f), 0u);
    // Read straight from the image, so the expected values do not come from the engine's own
    // parsing.
    const std::string boot = zktest::ReadSectors(disk.Image(), kStart, 1);
    const u8* b = reinterpret_cast<const u8*>(boot.data());
    EXPECT_EQ(static_cast<u32>(f.firstSector), kStart);
    EXPECT_EQ(static_cast<u32>(f.lastSector), kStart + kSectors - 1);
    // The cylinder, head and sector of both ends are worked out with the disk's own geometry, and
    // each conversion has to succeed before its values count.
    u32 cyl = 0;
    u16 head = 0, sect = 0;
    EXPECT_EQ(LbaToChs(kStart, pi->Disk, &cyl, &head, &sect), 0u);
    EXPECT_EQ(static_cast<u32>(f.firstCylinder), cyl);
    EXPECT_EQ(static_cast<u32>(f.firstHead), head);
    EXPECT_EQ(static_cast<u32>(f.firstSect), sect);
    EXPECT_EQ(LbaToChs(kStart + kSectors - 1, pi->Disk, &cyl, &head, &sect), 0u);
    EXPECT_EQ(static_cast<u32>(f.lastCylinder), cyl);
    EXPECT_EQ(static_cast<u32>(f.lastHead), head);
    EXPECT_EQ(static_cast<u32>(f.lastSect), sect);
    EXPECT_EQ(static_cast<u32>(f.diskHeads), pi->Disk->Heads);
    EXPECT_EQ(static_cast<u32>(f.diskSectorsPerTrack), pi->Disk->SectorsPerTrack);
    EXPECT_EQ(static_cast<u32>(f.diskCylinders), pi->Disk->Cylinders);
    // Offset 40 of an NTFS boot sector holds the volume's sector count, and offset 48 the cluster
    // where the MFT starts.
    EXPECT_EQ(static_cast<u32>(f.totalSectors), Get64(b + 40));
    EXPECT_EQ(static_cast<u32>(f.bytesPerSector), 512);
    EXPECT_EQ(static_cast<u32>(f.sectorsPerCluster), spc);
    EXPECT_EQ(static_cast<u32>(f.mftCluster), Get64(b + 48));
    EXPECT_EQ(static_cast<u32>(f.recordBytes), 1024);
    EXPECT_EQ(static_cast<u32>(f.majorVersion), 3);
    EXPECT_EQ(static_cast<u32>(f.minorVersion), 1);
    EXPECT_EQ(static_cast<u32>(f.freeSectors), o.freeClusters * spc);
    EXPECT_EQ(static_cast<u32>(f.badSectors), 0u);
    // Used is taken here from the boot sector's total, while UsedSects above is counted from the
    // partition's kSectors.
    EXPECT_EQ(static_cast<u32>(f.usedSectors), static_cast<u32>(f.totalSectors) - static_cast<u32>(f.freeSectors));
    disk.Stop();
  }
}

INSTANTIATE_TEST_SUITE_P(Clusters, NtfsUsage, ::testing::Values(512u, 4096u, 65536u));

// A volume bitmap larger than one read (the start counts it in pieces), whose
// last byte holds bits past the last cluster: the free figure is ntfsinfo's.
TEST(NtfsUsageEdges, ABitmapCountedInPiecesAgreesWithTheTools) {
  ASSERT_TRUE(Tools());
  constexpr u32 kBig = 1u << 20;   // 512 MiB of 512-byte clusters: a 128 KiB bitmap
  NtfsDisk disk;
  ASSERT_TRUE(disk.Make("-c 512", kBig));
  Fill(disk);
  const Oracle o = Ask(disk);
  ASSERT_EQ(o.clusterBytes, 512u);
  ASSERT_TRUE(disk.Start());
  u32 freeSects = 0, logSects = 0;
  ASSERT_EQ(ntfsEstimateFilesAndFreeSects(disk.Part(), &freeSects, &logSects), 0u);
  // A cluster is one sector here, so the tools' cluster count is compared without scaling.
  EXPECT_EQ(freeSects, o.freeClusters);
  EXPECT_EQ(static_cast<u32>(disk.Part()->UsedSects), kBig - o.freeClusters);
  disk.Stop();
}

TEST(NtfsUsageEdges, FreeAboveTheVolumeSectorsAndAMissingLogFile) {
  ASSERT_TRUE(Tools());
  NtfsDisk disk;
  ASSERT_TRUE(disk.Make("-c 4096"));
  const Oracle o = Ask(disk);
  ASSERT_TRUE(disk.Start());
  PART_INFO* pi = disk.Part();
  // Whole clusters of 8 sectors in kSectors - 1, less the free ones, turned back into sectors.
  const u32 used = static_cast<u32>((kSectors - 1) / 8 - o.freeClusters) * 8;   // the clusters in use
  // Fewer volume sectors than the free ones: free is what the used ones leave.
  pi->VolumeSects = static_cast<u32>(o.freeClusters * 8 - 100);
  u32 freeSects = 0, logSects = 0;
  ASSERT_EQ(ntfsEstimateFilesAndFreeSects(pi, &freeSects, &logSects), 0u);
  // With 1000 free and 50 used clusters, VolumeSects would be 7900 and used 400. The 8000 free
  // sectors exceed 7900, so 7500 is expected.
  EXPECT_EQ(freeSects, pi->VolumeSects - used);
  disk.Stop();
  // $LogFile's $DATA no longer found: free sectors and file count come, the log
  // size stays as it was.
  const std::string boot = zktest::ReadSectors(disk.Image(), kStart, 1);
  // Byte position of the MFT in the image: the partition's start plus the MFT's cluster from the
  // boot sector, times the 4096 bytes of a cluster.
  const u64 mftAt = static_cast<u64>(kStart) * 512 + Get64(reinterpret_cast<const u8*>(boot.data()) + 48) * 4096;
  std::vector<u8> img = ReadFile(disk.Image());
  u8* rec = img.data() + mftAt + 2 * 1024;
  u32 at = Get16(rec + 20);
  // Steps from attribute to attribute by the length at offset 4 until the $DATA type. Meeting the
  // end marker fails the test instead of walking off the record.
  while (Get32(rec + at) != 0x80) {
    ASSERT_NE(Get32(rec + at), 0xFFFFFFFFu);
    at += Get32(rec + at + 4);
  }
  // Only the four type bytes change. The length stays, so the attributes behind it can still be
  // reached.
  const u8 other[4] = {0xF0, 0, 0, 0};
  WriteAt(disk.Image(), mftAt + 2 * 1024 + at, other, 4);
  // The free figure expected below is the tools' own again: the VolumeSects changed in memory
  // above must not outlive the restart.
  ASSERT_TRUE(disk.Start());
  pi = disk.Part();
  logSects = 777;
  freeSects = 0;
  pi->FileCount = 0;
  ASSERT_EQ(ntfsEstimateFilesAndFreeSects(pi, &freeSects, &logSects), 0u);
  EXPECT_EQ(logSects, 777u);
  EXPECT_EQ(freeSects, o.freeClusters * 8);
  EXPECT_EQ(static_cast<u64>(pi->FileCount), o.records);
  disk.Stop();
}

TEST(NtfsUsageEdges, AVolumeOfTwoToThe32SectorsIsRefused) {
  ASSERT_TRUE(Tools());
  NtfsDisk disk;
  ASSERT_TRUE(disk.Make("-c 4096"));
  ASSERT_TRUE(disk.Start());
  NTFS_PARTITION_FIGURES f;
  ASSERT_EQ(ntfsGetPartitionFigures(disk.Part(), &f), 0u);
  disk.Stop();
  // Cut to 32 bits this count would read 49151, a believable size, so the refusal has to come from
  // the full 64 bits.
  const u8 big[8] = {0xFF, 0xBF, 0, 0, 1, 0, 0, 0};   // 2^32 + 49151
  WriteAt(disk.Image(), static_cast<u64>(kStart) * 512 + 40, big, 8);
  // The start itself still has to succeed; it is the figures call that refuses the volume.
  ASSERT_TRUE(disk.Start());
  const ZKSTATUS rc = ntfsGetPartitionFigures(disk.Part(), &f);
  EXPECT_EQ(rc, ZK_CLUSTER_RANGE);
  disk.Stop();
}

}  // namespace
