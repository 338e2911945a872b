// Changes to the volume itself, checked by the tools: labels through the engine's
// entry point (ntfslabel, ntfsfix -n), the serial number (blkid), geometry and
// hidden sectors with the backup boot sector, the MFT grown by records
// (ntfscluster, ntfsresize, ntfsfix -n) and the $LogFile restart pages' clients.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "NtfsTestDisk.h"
#include "engine/fsbase/UsageBitmap.h"
#include "fs/ntfs/NtfsFrs.h"
#include "fs/ntfs/NtfsFs.h"
#include "fs/ntfs/NtfsRecord.h"
#include "fs/ntfs/NtfsRunList.h"
#include "fs/ntfs/NtfsServices.h"
#include "fs/ntfs/NtfsSupport.h"
#include "support/TestSupport.h"

namespace {

using namespace ntfstest;

// Runs ntfsfix without writing, on the cut-out partition. A failure is recorded with the tool's
// output, stderr included, and the test goes on, so callers can ignore the returned status. It
// reads the image from outside the engine, so it belongs after disk.Stop().
int FixCheck(NtfsDisk& disk) {
  const zktest::RunResult r = zktest::Run("ntfsfix -n " + zktest::Quote(disk.Cut()) + " 2>&1");
  EXPECT_EQ(r.status, 0) << r.output;
  return r.status;
}

// Gives one 512-byte sector of an image file, or an empty vector when the file ends before that
// sector does. Two missing sectors would compare equal, so a caller checks the size before it
// relies on a comparison.
std::vector<u8> Sector(const std::string& image, u64 sector) {
  const std::vector<u8> all = ReadFile(image);
  if (all.size() < (sector + 1) * 512) return {};
  return std::vector<u8>(all.begin() + static_cast<long>(sector * 512),
                         all.begin() + static_cast<long>((sector + 1) * 512));
}

// Encodes each UTF-16 unit by itself, so the input has to stay within the Basic Multilingual
// Plane; a surrogate pair would not become one four-byte sequence.
std::string Utf8(const std::u16string& s) {
  std::string out;
  for (char16_t c : s) {
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      // Two bytes: U+00E9 gives 0xC0 | 3 = 0xC3, then 0x80 | 0x29 = 0xA9.
      out += static_cast<char>(0xC0 | c >> 6);
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      // Three bytes: U+20AC gives 0xE2, 0x82, 0xAC, from its top 4, middle 6 and low 6 bits.
      out += static_cast<char>(0xE0 | c >> 12);
      out += static_cast<char>(0x80 | (c >> 6 & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

TEST(NtfsVolumeLabel, SetThroughTheEngineReadsBackInTheTools) {
  for (const char* tool : {"mkntfs", "ntfslabel", "ntfsfix"}) ASSERT_TRUE(zktest::RequireTool(tool));
  NtfsDisk disk;
  // The volume starts with a label, so the empty first case has to remove one.
  ASSERT_TRUE(disk.Make("-c 4096 -L first"));
  const std::u16string longest(128, u'x');
  // Pairs of the label set and the label expected back. All run on the same volume, so each label
  // replaces the one before it and the order matters.
  const std::vector<std::pair<std::u16string, std::u16string>> cases = {
      {u"", u""},
      {u"Donn\u00e9es \u00e9t\u00e9 \u20ac", u"Donn\u00e9es \u00e9t\u00e9 \u20ac"},
      {longest, longest},
      {std::u16string(300, u'y'), std::u16string(255, u'y')},   // kept to 255 characters
      {u"short", u"short"},   // a shorter label after a long one
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(Utf8(c.second));
    ASSERT_TRUE(disk.Start());
    ASSERT_EQ(ntfsSetVolumeLabel(disk.Part(), c.first.c_str()), 0u);
    // Room for the longest label of 255 characters and its terminator, with one unit to spare. The
    // size passed below is in bytes, 514.
    char16_t back[257] = {};
    ASSERT_EQ(ntfsGetVolumeLabel(disk.Part(), back, sizeof back), 0u);
    EXPECT_EQ(std::u16string(back), c.second);
    disk.Stop();
    // The label is read a second time by a tool that shares no code with the engine; stderr is
    // dropped so that its messages can't mix with the label.
    const std::string shown =
        Trim(zktest::RunOk("ntfslabel " + zktest::Quote(disk.Cut()) + " 2>/dev/null").output);
    EXPECT_EQ(shown, Utf8(c.second));
    FixCheck(disk);
  }
}

TEST(NtfsBootSector, SerialGeometryAndHiddenSectorsWithTheBackup) {
  for (const char* tool : {"mkntfs", "blkid", "ntfsfix"}) ASSERT_TRUE(zktest::RequireTool(tool));
  NtfsDisk disk;
  ASSERT_TRUE(disk.Make("-c 4096"));
  // mkntfs was given the cut-out partition: hidden sectors 0 at first.
  ASSERT_TRUE(disk.Start());
  NTFS_FILESYSTEM* fs = disk.Open();
  ASSERT_NE(fs, nullptr);
  ASSERT_EQ(fs->Init(), 0u);
  const u8* boot = fs->BootSector();
  // Copied out while the volume is open, since boot points into the file system's own data. Offset
  // 26 holds the heads and 24 the sectors per track.
  const u32 heads = Get16(boot + 26), spt = Get16(boot + 24);
  disk.Stop();
  // Hashed after a complete mount and unmount, so anything those write is already in the image and
  // a later difference comes from SetGeometry.
  const std::string unchanged = zktest::Sha256(disk.Image());
  ASSERT_TRUE(disk.Start());
  fs = disk.Open();
  ASSERT_NE(fs, nullptr);
  ASSERT_EQ(fs->Init(), 0u);
  // The boot sector's own geometry writes nothing.
  EXPECT_EQ(fs->SetGeometry(heads, spt), 0u);
  disk.Stop();
  EXPECT_EQ(zktest::Sha256(disk.Image()), unchanged);

  ASSERT_TRUE(disk.Start());
  fs = disk.Open();
  ASSERT_NE(fs, nullptr);
  ASSERT_EQ(fs->Init(), 0u);
  ASSERT_EQ(fs->SetSerialNumber(0x1234ABCDu), 0u);
  EXPECT_EQ(fs->GetSerialNumber(), 0x1234ABCDu);
  ASSERT_EQ(fs->SetGeometry(77, 33), 0u);
  ASSERT_EQ(fs->UpdateHiddenSectors(), 0u);
  disk.Stop();
  // Probes the whole disk image at the partition's byte offset, not the cut-out copy.
  const std::string uuid = Trim(zktest::RunOk("blkid -p -O " + std::to_string(kStart * 512ull) +
                                              " -s UUID -o value " + zktest::Quote(disk.Image()))
                                    .output);
  // NTFS has a 64-bit serial and blkid prints all of it; the 32-bit value set above fills the low
  // half and the high half is zero.
  EXPECT_EQ(uuid, "000000001234ABCD");
  const std::vector<u8> first = Sector(disk.Image(), kStart);
  ASSERT_EQ(first.size(), 512u);
  EXPECT_EQ(Get16(&first[26]), 77u);
  EXPECT_EQ(Get16(&first[24]), 33u);
  // Hidden sectors, at offset 28, are the partition's start on the disk.
  EXPECT_EQ(Get32(&first[28]), kStart);
  // The backup boot sector is the partition's last sector and must match the first byte for byte
  // after all three changes.
  EXPECT_TRUE(Sector(disk.Image(), kStart + kSectors - 1) == first);
  FixCheck(disk);

  // A serial of 0 asks for a new one.
  ASSERT_TRUE(disk.Start());
  fs = disk.Open();
  ASSERT_NE(fs, nullptr);
  ASSERT_EQ(fs->Init(), 0u);
  ASSERT_EQ(fs->SetSerialNumber(0), 0u);
  EXPECT_NE(fs->GetSerialNumber(), 0x1234ABCDu);
  disk.Stop();
  EXPECT_TRUE(Sector(disk.Image(), kStart + kSectors - 1) == Sector(disk.Image(), kStart));
}

// Takes the initialized record count from ntfscluster's report as text: it finds the label, then
// the colon after it, and keeps the rest of that line without blanks. An absent label gives an
// empty string, which fails the callers' comparisons.
std::string InitializedRecords(NtfsDisk& disk) {
  const std::string out =
      zktest::RunOk("ntfscluster -i " + zktest::Quote(disk.Cut()) + " 2>/dev/null").output;
  const size_t at = out.find("initialized mft records");
  if (at == std::string::npos) return "";
  const size_t colon = out.find(':', at);
  std::string value = Trim(out.substr(colon + 1, out.find('\n', colon) - colon - 1));
  return value.substr(value.find_first_not_of(' '));
}

TEST(NtfsExtendMft, GrowsByRecordsAsTheToolsCountThem) {
  for (const char* tool : {"mkntfs", "ntfscluster", "ntfsresize", "ntfsfix"})
    ASSERT_TRUE(zktest::RequireTool(tool));
  NtfsDisk disk;
  ASSERT_TRUE(disk.Make("-c 4096"));
  ASSERT_EQ(InitializedRecords(disk), "27");
  struct Step {
    u32 more, round;
    u64 want;
  };
  // With round set, the new total goes up to a multiple of 8: 27 + 1 = 28 becomes 32, and 40 + 1 =
  // 41 becomes 48. Without it the count is exact: 32 + 8 = 40. Each step builds on the table left
  // by the one before.
  for (const Step s : {Step{1, 1, 32}, Step{8, 0, 40}, Step{1, 1, 48}}) {
    SCOPED_TRACE(s.want);
    ASSERT_TRUE(disk.Start());
    NTFS_FILESYSTEM* fs = disk.Open();
    ASSERT_NE(fs, nullptr);
    ASSERT_EQ(fs->Init(), 0u);
    ASSERT_EQ(fs->ExtendMft(s.more, s.round), 0u);
    EXPECT_EQ(fs->GetFrsCount(), s.want);
    // A new record reads as an empty one, not in use.
    std::vector<u8> record(fs->RecordBytes());
    // Records are numbered from 0, so the last of want records is want - 1.
    ASSERT_EQ(fs->ReadFrs(static_cast<u32>(s.want - 1), record.data(), 0), 0u);
    EXPECT_EQ(std::memcmp(record.data(), "FILE", 4), 0);
    EXPECT_EQ(Get16(record.data() + FRS_FLAGS) & FRS_IN_USE, 0);
    disk.Stop();
    EXPECT_EQ(InitializedRecords(disk), std::to_string(s.want));
    EXPECT_EQ(ResizeCheck(disk), 0);
    FixCheck(disk);
  }

  // With every record taken, a new one grows the table first.
  ASSERT_TRUE(disk.Start());
  NTFS_FILESYSTEM* fs = disk.Open();
  ASSERT_NE(fs, nullptr);
  ASSERT_EQ(fs->Init(), 0u);
  USAGE_BITMAP* map = fs->MftBitmap();
  // Remembers just the bits this loop sets, so that undoing them later leaves records that were
  // really in use marked.
  std::vector<u32> marked;
  for (u32 n = 16; n < 48; ++n)
    if (map->IsClear(n)) {
      map->SetBit(n);
      marked.push_back(n);
    }
  u32 n = 0;
  ASSERT_EQ(fs->AllocateFrs(0, &n), 0u);
  // The table was full at 48 records and grows by 8.
  EXPECT_EQ(fs->GetFrsCount(), 56u);
  EXPECT_EQ(n, 49u);   // the first free record is kept back
  // No file was made in the allocated record, so its bit is cleared along with the others before
  // the tools check the volume.
  marked.push_back(n);
  for (u32 m : marked) map->ClearBit(m);
  // The bits were changed directly on the map, so the file system has to be told before the
  // unmount.
  fs->MarkMftBitmapChanged();
  disk.Stop();
  EXPECT_EQ(InitializedRecords(disk), "56");
  EXPECT_EQ(ResizeCheck(disk), 0);
  FixCheck(disk);
}

TEST(NtfsLogFile, RestartPageClientsAreResetOnlyOnSoundPages) {
  ASSERT_TRUE(zktest::RequireTool("mkntfs"));
  NtfsDisk disk;
  ASSERT_TRUE(disk.Make("-c 4096"));
  // mkntfs leaves the log all 0xFF: no restart page, nothing written.
  const std::string fresh = zktest::Sha256(disk.Image());
  ASSERT_TRUE(disk.Start());
  NTFS_FILESYSTEM* fs = disk.Open();
  ASSERT_NE(fs, nullptr);
  ASSERT_EQ(fs->Init(), 0u);
  EXPECT_EQ(fs->ResetLogFileClients(), 1510u);
  disk.Stop();
  EXPECT_EQ(zktest::Sha256(disk.Image()), fresh);

  // Writes the two restart pages at offsets 0 and 4096 of the unnamed data of record 2, $LogFile.
  // It captures fs by reference and so uses whichever volume is open at the call. A failed ASSERT
  // in here leaves the lambda, not the test.
  const auto putPages = [&](const std::vector<u8>& a, const std::vector<u8>& b) {
    NTFS_FRS* log = nullptr;
    NTFS_ATTR* data = nullptr;
    ASSERT_EQ(fs->OpenFrs(2, FRS_MODE_IN_USE, &log), 0u);
    ASSERT_EQ(log->OpenAttr(ATTR_MODE_NONRESIDENT, ATTR_TYPE_DATA, ATTR_NO_NAME, nullptr, 0, &data), 0u);
    ASSERT_EQ(data->Write(0, a.data(), 4096), 0u);
    ASSERT_EQ(data->Write(4096, b.data(), 4096), 0u);
    EXPECT_EQ(log->CloseAttr(&data), 0u);
    EXPECT_EQ(fs->CloseFrs(&log), 0u);
  };
  const auto getPages = [&](std::vector<u8>* out) {
    NTFS_FRS* log = nullptr;
    NTFS_ATTR* data = nullptr;
    out->assign(8192, 0);
    ASSERT_EQ(fs->OpenFrs(2, FRS_MODE_IN_USE, &log), 0u);
    ASSERT_EQ(log->OpenAttr(ATTR_MODE_NONRESIDENT, ATTR_TYPE_DATA, ATTR_NO_NAME, nullptr, 0, &data), 0u);
    u32 got = 0;
    ASSERT_EQ(data->Read(0, out->data(), 8192, &got), 0u);
    EXPECT_EQ(log->CloseAttr(&data), 0u);
    EXPECT_EQ(fs->CloseFrs(&log), 0u);
  };

  ASSERT_TRUE(disk.Start());
  fs = disk.Open();
  ASSERT_NE(fs, nullptr);
  ASSERT_EQ(fs->Init(), 0u);
  // A client array past the page: an error, and neither page changes.
  const std::vector<u8> bad = RestartPage(4096 - 48 - 20);
  // The sound page comes first: if pages were reset one by one as they were checked, it would
  // already have changed when the bad one is found.
  putPages(RestartPage(64), bad);
  std::vector<u8> before, after;
  getPages(&before);
  EXPECT_EQ(fs->ResetLogFileClients(), 1510u);
  getPages(&after);
  EXPECT_TRUE(after == before);

  putPages(RestartPage(64), RestartPage(64));
  ASSERT_EQ(fs->ResetLogFileClients(), 0u);
  getPages(&after);
  for (u32 p = 0; p < 2; ++p) {
    u8* page = after.data() + p * 4096;
    // On disk the last two bytes of each 512-byte sector hold the update sequence number, so the
    // real bytes are put back on both sides before comparing. The array at 30 takes 9 words, bytes
    // 30 to 47, which the loop skips.
    ASSERT_EQ(RemoveFixups(page, page + 30, 8), 0u);
    std::vector<u8> want = RestartPage(64);
    ASSERT_EQ(RemoveFixups(want.data(), &want[30], 8), 0u);
    // The expected page differs from the one written in this word alone, at byte 48 + 64 + 20 =
    // 132.
    Put32(&want[48 + 64 + 20], 0);
    // Only the client's word and the update sequence differ.
    for (u32 i = 0; i < 4096; ++i)
      if (i < 30 || i >= 48) {
        EXPECT_EQ(page[i], want[i]) << "page " << p << " byte " << i;
      }
  }
  disk.Stop();
}

// A new volume laid out in memory over a boot sector: the version asked for (1.2
// for one not known), $MFT's records in one run at the boot sector's cluster, the
// clusters past the planned count taken, record 0 written by the unmount.
TEST(NtfsNewVolume, LaidOutInMemoryAndRecordZeroWrittenAtTheUnmount) {
  ASSERT_TRUE(zktest::RequireTool("mkntfs"));
  NtfsDisk disk;
  ASSERT_TRUE(disk.Make("-c 4096"));
  ASSERT_TRUE(disk.Start());
  NTFS_FILESYSTEM* fs = disk.Open();
  ASSERT_NE(fs, nullptr);
  ASSERT_EQ(fs->Init(), 0u);
  const u32 clusters = static_cast<u32>(fs->ClusterCount());
  // The boot sector's MFT cluster is a 64-bit field; its low half is enough for this small volume.
  const u32 mftCluster = Get32(fs->BootSector() + 48);
  const u32 rb = fs->RecordBytes();
  // The mounted volume was needed just for these values; it is closed so that InitVolume starts on
  // an object with nothing loaded. The disk itself stays started for all the cases.
  ASSERT_EQ(fs->UnInit(), 0u);
  struct Case {
    u32 major, minor, wantMajor, wantMinor, records;
  };
  for (const Case c : {Case{3, 1, 3, 1, 32}, Case{1, 2, 1, 2, 16}, Case{2, 0, 1, 2, 16}}) {
    SCOPED_TRACE(c.major);
    // Holding back 100 clusters leaves a tail in the bitmap that must show as taken.
    const u32 planned = clusters - 100;
    ASSERT_EQ(fs->InitVolume(planned, 1, 0, c.major, c.minor), 0u);
    EXPECT_EQ(fs->MajorVersion(), c.wantMajor);
    EXPECT_EQ(fs->MinorVersion(), c.wantMinor);
    EXPECT_EQ(fs->GetFrsCount(), c.records);
    // This is the full planned count; the clusters already taken for the MFT and its bitmap are
    // not subtracted.
    EXPECT_EQ(fs->FreeClustersAtMount(), planned);
    EXPECT_EQ(fs->fileSecurityId, 256u);
    EXPECT_EQ(fs->directorySecurityId, 257u);
    USAGE_BITMAP* records = fs->MftBitmap();
    EXPECT_EQ(records->GetBitCount(), 64u);
    EXPECT_EQ(records->GetTotalSetCount(), 16u);
    EXPECT_TRUE(records->IsSet(15));
    EXPECT_TRUE(records->IsClear(16));
    // With 1024-byte records, 32 of them fill 8 clusters and 16 fill 4.
    const u32 mftClusters = c.records * rb / 4096;
    USAGE_BITMAP* map = fs->VolumeBitmap();
    for (u32 k = 0; k < mftClusters; ++k) EXPECT_TRUE(map->IsSet(mftCluster + k)) << k;
    // The cluster directly after the run is passed over here; the total below allows one more
    // cluster for the MFT's bitmap.
    EXPECT_TRUE(map->IsClear(mftCluster + mftClusters + 1));
    EXPECT_TRUE(map->IsClear(planned - 1));
    EXPECT_TRUE(map->IsSet(planned));
    EXPECT_TRUE(map->IsSet(map->GetBitCount() - 1));
    // Taken: the MFT's run, its bitmap's cluster and what lies past the planned count.
    EXPECT_EQ(map->GetTotalSetCount(), mftClusters + 1 + (map->GetBitCount() - planned));
    ASSERT_EQ(fs->UnInit(), 0u);

    std::vector<u8> image = ReadFile(disk.Image());
    // The 64-bit casts matter: a 32-bit product would wrap from cluster 1048576 on, at 4 GiB.
    std::vector<u8> record(image.begin() + static_cast<long>(static_cast<u64>(kStart) * 512 + static_cast<u64>(mftCluster) * 4096),
                           image.begin() + static_cast<long>(static_cast<u64>(kStart) * 512 + static_cast<u64>(mftCluster) * 4096 + rb));
    // The record has to be turned back from its on-disk form before it can be checked and
    // searched.
    ASSERT_EQ(RecordFromDisk(record.data(), rb, 1), 0u);
    ASSERT_EQ(CheckRecord(record.data(), rb, nullptr, nullptr), 0u);
    u32 at = 0;
    ASSERT_EQ(FindAttrInRecord(record.data(), rb, ATTR_TYPE_DATA, ATTR_NO_NAME, nullptr, -1, 1, &at), 0u);
    const u8* d = &record[at];
    ASSERT_TRUE(d[ATTR_NONRESIDENT]);
    EXPECT_EQ(Get64(d + ATTR_DATA_SIZE), static_cast<u64>(c.records) * rb);
    RUN_DECODE runs;
    // The decoded runs are a linked list owned by the test and freed below. A null next after the
    // first node shows that the MFT is in one piece.
    ASSERT_EQ(DecodePartRuns(d, Get16(d + ATTR_LENGTH), clusters, &runs), 0u);
    ASSERT_NE(runs.first, nullptr);
    EXPECT_EQ(runs.first->cluster, static_cast<s32>(mftCluster));
    EXPECT_EQ(runs.first->count, mftClusters);
    EXPECT_EQ(runs.first->next, nullptr);
    FreeNodes(&runs.first);
    ASSERT_EQ(FindAttrInRecord(record.data(), rb, ATTR_TYPE_BITMAP, ATTR_NO_NAME, nullptr, -1, 1, &at), 0u);
    // 8 bytes are the 64 bits seen in the map above.
    EXPECT_EQ(Get64(&record[at + ATTR_DATA_SIZE]), 8u);
    ASSERT_EQ(FindAttrInRecord(record.data(), rb, ATTR_TYPE_FILE_NAME, ATTR_ANY_NAME, nullptr, -1, 1, &at), 0u);
    // The value offset counts from the attribute's start, not the record's. In a file name value,
    // byte 64 is the length in characters and the name starts at 66, so 4 characters are 8 bytes
    // to compare.
    const u8* name = &record[at + Get16(&record[at + ATTR_VALUE_OFFSET])];
    EXPECT_EQ(name[64], 4u);
    EXPECT_EQ(std::memcmp(name + 66, u"$MFT", 8), 0);
  }
  disk.Stop();
}

}  // namespace
