// Physical sector I/O against the image as plain file I/O sees it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "support/TestSupport.h"
#include "support/disk_Engine.h"
#include "engine/core/Engine.h"
#include "engine/disk/Cache.h"
#include "engine/disk/Disk.h"

using namespace zktest;

namespace {

std::string Pattern(unsigned count, unsigned seed) {
  std::string s(count * 512, '\0');
  for (size_t i = 0; i < s.size(); ++i) s[i] = static_cast<char>((i * 131 + seed * 7 + i / 512) & 0xFF);
  return s;
}

struct PhyIo : ::testing::Test {
  TempDir dir;
  std::string image;
  void Open(const std::string& suffix = "", const std::string& faults = "") {
    image = MakePrimariesImage(dir);
    ASSERT_FALSE(image.empty());
    SetDiskEnvironment(dir, image + suffix, faults);
  }
};

}  // namespace

TEST_F(PhyIo, ReadsMatchTheImage) {
  Open();
  // Something recognisable beyond the table sectors.
  ASSERT_TRUE(WriteSectors(image, 3000, Pattern(40, 1)));
  EngineSession s;
  ASSERT_EQ(s.created(), ZK_OK);
  ASSERT_EQ(s.Start(), ZK_OK);
  DISK_INFO* di = g_DiskList;
  ASSERT_NE(di, nullptr);
  EXPECT_EQ(di->DiskSects, 16384u);

  std::vector<char> buf(40 * 512);
  ASSERT_EQ(phyRead(di, 3000, buf.data(), 40), ZK_OK);
  EXPECT_EQ(std::string(buf.data(), buf.size()), ReadSectors(image, 3000, 40));
  ASSERT_EQ(phyRead(di, 0, buf.data(), 1), ZK_OK);
  EXPECT_EQ(std::string(buf.data(), 512), ReadSectors(image, 0, 1));

  // A buffer that is not 8-byte aligned goes through a bounce buffer.
  std::vector<char> odd(3 * 512 + 3);
  ASSERT_EQ(phyRead(di, 3001, odd.data() + 3, 3), ZK_OK);
  EXPECT_EQ(std::string(odd.data() + 3, 3 * 512), ReadSectors(image, 3001, 3));

  // The last sector reads; one more fails as a read fault, never a short read.
  EXPECT_EQ(phyRead(di, 16383, buf.data(), 1), ZK_OK);
  EXPECT_EQ(phyRead(di, 16384, buf.data(), 1), 50u);
  EXPECT_EQ(phyRead(di, 16380, buf.data(), 8), 50u);
  // A sector number whose sum with the count passes 2^32 is past the end too.
  EXPECT_EQ(phyRead(di, 0xFFFFFFFFu, buf.data(), 2), 50u);
  // A count of 0 moves nothing.
  EXPECT_EQ(phyRead(di, 5, buf.data(), 0), ZK_OK);
}

TEST_F(PhyIo, WritesLandWhereDdSeesThem) {
  Open();
  EngineSession s;
  ASSERT_EQ(s.Start(), ZK_OK);
  DISK_INFO* di = g_DiskList;
  ASSERT_NE(di, nullptr);

  std::string data = Pattern(5, 2);
  ASSERT_EQ(phyWrite(di, 4000, data.data(), 5), ZK_OK);
  EXPECT_EQ(ReadSectors(image, 4000, 5), data);

  const std::string odd = Cat({"x", Pattern(2, 3)});
  ASSERT_EQ(phyWrite(di, 4100, odd.data() + 1, 2), ZK_OK);
  EXPECT_EQ(ReadSectors(image, 4100, 2), odd.substr(1));

  std::string before = Sha256(image);
  EXPECT_EQ(phyWrite(di, 16384, data.data(), 1), 49u);
  EXPECT_EQ(phyWrite(di, 16382, data.data(), 5), 49u);
  EXPECT_EQ(phyWrite(di, 0xFFFFFFFEu, data.data(), 3), 49u);
  EXPECT_EQ(Sha256(image), before);
}

TEST_F(PhyIo, ReadOnlyEntryRefusesWrites) {
  Open(",ro");
  std::string before = Sha256(image);
  {
    EngineSession s;
    ASSERT_EQ(s.Start(), ZK_OK);
    DISK_INFO* di = g_DiskList;
    ASSERT_NE(di, nullptr);
    std::string data = Pattern(1, 4);
    EXPECT_EQ(phyWrite(di, 100, data.data(), 1), 41u);  // write protected
    std::vector<char> buf(512);
    EXPECT_EQ(phyRead(di, 100, buf.data(), 1), ZK_OK);
  }
  EXPECT_EQ(Sha256(image), before);
}

TEST_F(PhyIo, InjectedIoErrors) {
  Open("", "read@0:3100,write@0:3200-3201");
  EngineSession s;
  ASSERT_EQ(s.Start(), ZK_OK);
  DISK_INFO* di = g_DiskList;
  ASSERT_NE(di, nullptr);
  std::vector<char> buf(4 * 512);
  EXPECT_EQ(phyRead(di, 3100, buf.data(), 1), 50u);
  EXPECT_EQ(phyRead(di, 3098, buf.data(), 4), 50u);
  EXPECT_EQ(phyRead(di, 3101, buf.data(), 1), ZK_OK);
  std::string data = Pattern(2, 5);
  std::string before = ReadSectors(image, 3200, 2);
  EXPECT_EQ(phyWrite(di, 3200, data.data(), 2), 49u);
  EXPECT_EQ(ReadSectors(image, 3200, 2), before);
  EXPECT_EQ(phyWrite(di, 3202, data.data(), 1), ZK_OK);
}

TEST_F(PhyIo, IreTurnsAFailedReadIntoZeros) {
  Open("", "read@0:3300");
  EngineSession s;
  s.SetSwitch(0x00000400);  // IRE
  ASSERT_EQ(s.Start(), ZK_OK);
  std::vector<char> buf(2 * 512, 'q');
  EXPECT_EQ(phyRead(g_DiskList, 3300, buf.data(), 2), ZK_OK);
  EXPECT_EQ(std::string(buf.data(), buf.size()), std::string(buf.size(), '\0'));
}

// Bulk transfers pass the cache: they bring no sectors in, yet a read through the
// cache after a bulk write, and a bulk read after a write through the cache, answer
// the last bytes written.
TEST_F(PhyIo, BulkTransfersPassTheCacheAndStayCoherent) {
  Open();
  EngineSession s;
  ASSERT_EQ(s.Start(), ZK_OK);
  DISK_INFO* di = g_DiskList;
  ASSERT_NE(di, nullptr);
  di->SetCache(4096, 4);
  ASSERT_TRUE(di->Cache && di->Cache->IsEnabled());
  const u32 n = PHY_BULK_SECTORS * 2, half = n / 2;
  const size_t halfBytes = static_cast<size_t>(half) * 512;

  const std::string first = Pattern(n, 4);
  ASSERT_EQ(phyWrite(di, 3000, first.data(), n), ZK_OK);
  ASSERT_GT(di->Cache->AgeOf(3000 + n - 1), 0u);

  // A bulk write over the back half and past it: the held copies take its bytes, the
  // sectors past the first write stay out.
  const std::string second = Pattern(n, 5);
  {
    PHY_BULK_SCOPE bulk;
    ASSERT_EQ(phyWrite(di, 3000 + half, second.data(), n), ZK_OK);
    // A request below the bulk size is cached as always.
    std::vector<char> one(512);
    ASSERT_EQ(phyRead(di, 5000, one.data(), 1), ZK_OK);
    EXPECT_GT(di->Cache->AgeOf(5000), 0u);
  }
  EXPECT_EQ(di->Cache->AgeOf(3000 + n), 0u);
  EXPECT_EQ(di->Cache->AgeOf(3000 + n + half - 1), 0u);
  EXPECT_EQ(ReadSectors(image, 3000 + half, n), second);
  std::vector<char> held(halfBytes);
  u32 front = 0, back = 0;
  ASSERT_TRUE(di->Cache->Lookup(held.data(), 3000 + half, half, &front, &back));
  EXPECT_EQ(front, half);
  EXPECT_EQ(std::string(held.data(), held.size()), second.substr(0, halfBytes));
  std::vector<char> buf(static_cast<size_t>(n + 20) * 512);
  ASSERT_EQ(phyRead(di, 3000, buf.data(), n), ZK_OK);
  EXPECT_EQ(std::string(buf.data(), static_cast<size_t>(n) * 512),
            first.substr(0, halfBytes) + second.substr(0, halfBytes));

  // The disk changed behind the cache (as under a write it has not passed on): a bulk
  // read around the held sectors answers them from the cache, the rest from the disk,
  // and takes none of the rest in.
  ASSERT_TRUE(WriteSectors(image, 3000, Pattern(n, 6)));
  std::string want = ReadSectors(image, 2990, n + 20);
  want.replace(10 * 512, static_cast<size_t>(n) * 512, first.substr(0, halfBytes) + second.substr(0, halfBytes));
  {
    PHY_BULK_SCOPE bulk;
    ASSERT_EQ(phyRead(di, 2990, buf.data(), n + 20), ZK_OK);
  }
  EXPECT_EQ(std::string(buf.data(), buf.size()), want);
  EXPECT_EQ(di->Cache->AgeOf(2990), 0u);
  EXPECT_EQ(di->Cache->AgeOf(3000 + n + 5), 0u);
}

// A bulk write that fails leaves no cached copy of its sectors: the cache never
// answers with bytes the disk may not hold.
TEST_F(PhyIo, AFailedBulkWriteDropsTheCachedCopies) {
  Open("", "write@0:3210");
  EngineSession s;
  ASSERT_EQ(s.Start(), ZK_OK);
  DISK_INFO* di = g_DiskList;
  ASSERT_NE(di, nullptr);
  di->SetCache(4096, 4);
  ASSERT_TRUE(di->Cache && di->Cache->IsEnabled());
  std::vector<char> buf(8 * 512);
  ASSERT_EQ(phyRead(di, 3200, buf.data(), 8), ZK_OK);
  ASSERT_GT(di->Cache->AgeOf(3204), 0u);
  // Over the held sectors and the failing one.
  static_assert(PHY_BULK_SECTORS * 2 > 20, "the write reaches sector 3210");
  const std::string data = Pattern(PHY_BULK_SECTORS * 2, 7);
  {
    PHY_BULK_SCOPE bulk;
    EXPECT_NE(phyWrite(di, 3190, data.data(), PHY_BULK_SECTORS * 2), ZK_OK);
  }
  for (u32 sector = 3200; sector < 3208; ++sector) EXPECT_EQ(di->Cache->AgeOf(sector), 0u) << sector;
}

// One image named three times (the later names read-only) is one ring of records:
// a write through the writable name drops what the other names' caches hold of
// those sectors, whether the write is bulk or not, and counts for their file
// systems; a write through a read-only name still fails and changes nothing.
TEST_F(PhyIo, NamesOfOneImageSeeEachOthersWrites) {
  Open();
  const std::string other = MakeLogicalsImage(dir);
  ASSERT_FALSE(other.empty());
  SetDiskEnvironment(dir, image + ":" + other + ":" + image + ",ro:" + image + ",ro");
  EngineSession s;
  ASSERT_EQ(s.Start(), ZK_OK);
  DISK_INFO* disks[4] = {};
  DISK_INFO* at = g_DiskList;
  for (DISK_INFO*& d : disks) {
    ASSERT_NE(at, nullptr);
    d = at;
    at = at->Next;
    d->SetCache(4096, 4);
  }
  DISK_INFO* const writer = disks[0];
  DISK_INFO* const elsewhere = disks[1];
  DISK_INFO* const names[2] = {disks[2], disks[3]};
  // The ring holds the three names of the image, not the other image.
  EXPECT_EQ(static_cast<DISK_INFO*>(elsewhere->SameImage), nullptr);
  std::vector<DISK_INFO*> ring;
  for (DISK_INFO* d = writer->SameImage; d && d != writer && ring.size() < 4; d = d->SameImage) ring.push_back(d);
  ASSERT_EQ(ring.size(), 2u);
  EXPECT_NE(std::find(ring.begin(), ring.end(), names[0]), ring.end());
  EXPECT_NE(std::find(ring.begin(), ring.end(), names[1]), ring.end());

  const u32 n = PHY_BULK_SECTORS * 2;
  std::vector<char> buf(static_cast<size_t>(n) * 512);
  for (DISK_INFO* d : names) {
    ASSERT_EQ(phyRead(d, 3000, buf.data(), n), ZK_OK);
    ASSERT_GT(d->Cache->AgeOf(3000), 0u);
  }
  ASSERT_EQ(phyRead(elsewhere, 3000, buf.data(), n), ZK_OK);
  const u64 seenBefore = names[0]->OtherNameWrites;

  const std::string first = Pattern(4, 8);
  ASSERT_EQ(phyWrite(writer, 3001, first.data(), 4), ZK_OK);
  const std::string second = Pattern(n, 9);
  {
    PHY_BULK_SCOPE bulk;
    ASSERT_EQ(phyWrite(writer, 3000 + n / 2, second.data(), n), ZK_OK);
  }
  const std::string want = ReadSectors(image, 3000, n);
  ASSERT_EQ(want.substr(512, first.size()), first);
  for (DISK_INFO* d : names) {
    EXPECT_EQ(u64{d->OtherNameWrites}, seenBefore + 2);  // a packed field: copied, not bound
    ASSERT_EQ(phyRead(d, 3000, buf.data(), n), ZK_OK);
    EXPECT_EQ(std::string(buf.data(), buf.size()), want);
  }
  EXPECT_EQ(u64{writer->OtherNameWrites}, 0u);
  EXPECT_EQ(u64{elsewhere->OtherNameWrites}, 0u);
  // The other image kept its cached sectors: it was not written.
  EXPECT_GT(elsewhere->Cache->AgeOf(3001), 0u);

  // A read-only name stays read-only.
  EXPECT_EQ(phyWrite(names[0], 3000, Pattern(1, 10).data(), 1), 41u);
  EXPECT_EQ(ReadSectors(image, 3000, n), want);
  ASSERT_EQ(phyRead(writer, 3000, buf.data(), n), ZK_OK);
  EXPECT_EQ(std::string(buf.data(), buf.size()), want);
}

TEST(ConvertOsError, Table) {
  struct Row {
    u32 error, status;
  } rows[] = {{0, 0},    {1, 702},  {6, 702},  {15, 702}, {87, 702}, {111, 702}, {117, 702},
              {2, 504},  {19, 41},  {21, 44},  {142, 44}, {23, 45},  {27, 48},   {29, 49},
              {88, 49},  {30, 50},  {31, 51},  {33, 53},  {108, 53}, {119, 40},  {167, 27},
              {1117, 11117}, {5, 10005}};
  for (const Row& r : rows) EXPECT_EQ(ConvertOsError(r.error), r.status) << "error " << r.error;
}

TEST(LbaToChs, UsesTheTranslatedGeometry) {
  DISK_INFO di;
  di.XlatHeads = 255;
  di.XlatSectorsPerTrack = 63;
  di.Heads = 16;  // not used for conversions
  di.SectorsPerTrack = 17;
  u32 c = 0;
  u16 h = 0, s = 0;
  ASSERT_EQ(LbaToChs(16065 * 1500 + 63 * 2 + 5, &di, &c, &h, &s), ZK_OK);
  EXPECT_EQ(c, 1500u);  // never capped at 1023
  EXPECT_EQ(h, 2u);
  EXPECT_EQ(s, 6u);
  CHS_ADDRESS chs{};
  ASSERT_EQ(LbaToChs(0, &di, &chs), ZK_OK);
  EXPECT_EQ(chs.Cylinder, 0u);
  EXPECT_EQ(chs.Head, 0u);
  EXPECT_EQ(chs.Sector, 1u);
}

TEST(DiskInfo, RemoteRecordRoundTrip) {
  unsigned char rec[110] = {};
  const unsigned char fields[30] = {7, 0, 0x80, 0, 0x10, 0x01, 0xFF, 0, 63, 0, 1, 0, 0, 0, 0x11,
                                    0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x08, 1, 2, 3, 4, 9, 8, 7, 6};
  std::memcpy(rec, fields, sizeof fields);
  DISK_INFO di(reinterpret_cast<const REMOTE_DISK_RECORD*>(rec));
  EXPECT_EQ(di.DiskNumber, 0xFFFF);
  EXPECT_EQ(di.RemoteDiskId, 7);
  EXPECT_EQ(di.BiosDriveId, 0x80);
  EXPECT_EQ(di.Cylinders, 0x110u);
  EXPECT_EQ(di.Heads, 255);
  EXPECT_EQ(di.SectorsPerTrack, 63);
  EXPECT_EQ(di.XlatCylinders, 0x110u);
  EXPECT_EQ(di.Flags, DI_LARGE_ACCESS);
  EXPECT_EQ(di.Sects1024, 0x44332211u);
  EXPECT_EQ(di.DiskSects, 0x08776655u);
  EXPECT_EQ(di.EndOfArea, 0x04030201u);
  EXPECT_EQ(di.NtSignature, 0x06070809u);
  EXPECT_STREQ(di.PeerAddress, "000.000.000.000");
  DISK_CACHE* cache = di.Cache;  // a packed field: read it by value
  EXPECT_EQ(cache, nullptr);
  unsigned char back[110] = {};
  di.ExportRemoteRecord(reinterpret_cast<REMOTE_DISK_RECORD*>(back));
  EXPECT_EQ(std::memcmp(back, fields, 10), 0);
  EXPECT_EQ(back[10], 1);
  EXPECT_EQ(std::memcmp(back + 14, fields + 14, 16), 0);
}
