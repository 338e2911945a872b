// The flat FAT image of FAT12/16 volumes made by mkfs.fat: geometry against the
// boot sector and fsck.fat, the 12/16-bit threshold at 4,085 clusters, hostile
// boot sectors, and FAT12 unpacking that never reads past its source.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "engine/disk/Memory.h"
#include "engine/disk/PI.h"
#include "fat_ImageIo.h"
#include "fs/fat/FatFlatImage.h"
#include "support/TestSupport.h"
#include "support/disk_Engine.h"
#include "support/fatcheck_Fixtures.h"

using namespace zktest;

namespace {

u32 Le16(const std::string& s, size_t at) {
  return static_cast<u8>(s[at]) | (static_cast<u32>(static_cast<u8>(s[at + 1])) << 8);
}

bool MakeVolume(const std::string& img, u32 sectors, unsigned type, const std::string& args) {
  char script[128];
  std::snprintf(script, sizeof script, "label: dos\n%u,%u,%x\n", kFatCheckStart, sectors, type);
  if (!MakeImage(img, (static_cast<u64>(kFatCheckStart) + sectors + 2048) * 512, script)) return false;
  if (!MkfsFat(img, kFatCheckStart, sectors, args)) return false;
  return MarkPreferenceSector(img);
}

void PutLe16(std::string& s, size_t at, u32 v) {
  s[at] = static_cast<char>(v & 0xFF);
  s[at + 1] = static_cast<char>((v >> 8) & 0xFF);
}
void PutLe32(std::string& s, size_t at, u32 v) {
  PutLe16(s, at, v & 0xFFFF);
  PutLe16(s, at + 2, v >> 16);
}

}  // namespace

TEST(FatFlatImage, UnpackFat12) {
  // Entries 0xFF7, 0xFF6, 0x123, 0xFFF packed in pairs of three bytes.
  const u8 packed[6] = {0xF7, 0x6F, 0xFF, 0x23, 0xF1, 0xFF};
  std::vector<u16> out(8, 0xAAAA);
  u16* end = UnpackFat12(out.data(), packed, 3, sizeof packed, static_cast<u32>(out.size()));
  EXPECT_EQ(end - out.data(), 4);
  EXPECT_EQ(out[0], 0xFFF7);
  EXPECT_EQ(out[1], 0x0FF6);
  EXPECT_EQ(out[2], 0x0123);
  EXPECT_EQ(out[3], 0xFFFF);
  EXPECT_EQ(out[4], 0xAAAA);

  // An even count stops after the lone even entry.
  std::fill(out.begin(), out.end(), 0xAAAA);
  end = UnpackFat12(out.data(), packed, 2, sizeof packed, static_cast<u32>(out.size()));
  EXPECT_EQ(end - out.data(), 3);
  EXPECT_EQ(out[3], 0xAAAA);

  // A highest cluster beyond the source: only what the source holds, read from a
  // heap buffer of exactly its size (the sanitizer build sees any overrun).
  std::unique_ptr<u8[]> exact(new u8[4]{0x01, 0x20, 0x00, 0x45});
  std::fill(out.begin(), out.end(), 0xAAAA);
  end = UnpackFat12(out.data(), exact.get(), 4000, 4, static_cast<u32>(out.size()));
  EXPECT_EQ(end - out.data(), 2);
  EXPECT_EQ(out[0], 0x001);
  EXPECT_EQ(out[1], 0x002);
  // The destination bound holds as well.
  std::fill(out.begin(), out.end(), 0xAAAA);
  end = UnpackFat12(out.data(), packed, 3, sizeof packed, 3);
  EXPECT_EQ(end - out.data(), 3);
  EXPECT_EQ(out[3], 0xAAAA);
}

// FAT12 and FAT16 volumes: the geometry as the boot sector gives it, the cluster
// count fsck.fat sees, and the image equal to the FAT decoded here.
TEST(FatFlatImage, GeometryAndImageAgreeWithVolume) {
  struct Case {
    const char* args;
    u32 sectors;
    unsigned type;
    u8 bits;
  };
  const Case cases[] = {{"-F 12 -s 2", 6000, 0x01, 12}, {"-F 16 -s 1", 30000, 0x06, 16}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    TempDir dir;
    const std::string img = dir.File("disk.img");
    ASSERT_TRUE(MakeVolume(img, c.sectors, c.type, c.args));
    const std::string host = dir.File("f");
    ASSERT_TRUE(WriteFile(host, std::string(9000, 'q')));
    ASSERT_TRUE(McopyIn(img, kFatCheckStart, host, "/F.BIN"));
    FsckFatCounts fsck;
    ASSERT_TRUE(FsckFatCountsOf(img, kFatCheckStart, c.sectors, fsck));
    const std::string boot = ReadSectors(img, kFatCheckStart, 1);
    const u32 reserved = Le16(boot, 0x0E), fats = static_cast<u8>(boot[0x10]);
    const u32 perFat = Le16(boot, 0x16), rootEntries = Le16(boot, 0x11);
    const std::string fat = ReadSectors(img, kFatCheckStart + reserved, perFat);

    SetDiskEnvironment(dir, img);
    EngineSession engine;
    ASSERT_EQ(engine.Start(), ZK_OK);
    PART_INFO* pi = FatCheckPartition();
    ASSERT_NE(pi, nullptr);
    FLAT_FAT_IMAGE rec;
    std::memset(&rec, 0, sizeof rec);
    ASSERT_EQ(LoadFlatFat(pi, &rec), ZK_OK);
    EXPECT_EQ(rec.fatBits, c.bits);
    EXPECT_EQ(rec.highestCluster, fsck.total + 1);
    EXPECT_EQ(rec.firstRootSector, reserved + fats * perFat);
    EXPECT_EQ(rec.firstDataSector, reserved + fats * perFat + (rootEntries * 32 + 511) / 512);
    EXPECT_EQ(rec.clusterBytes, static_cast<u8>(boot[0x0D]) * 512u);
    EXPECT_EQ(1u << rec.clusterShift, static_cast<u8>(boot[0x0D]));
    EXPECT_EQ(rec.clusterMask, static_cast<u8>(boot[0x0D]) - 1);
    EXPECT_EQ(std::memcmp(rec.bootSector, boot.data(), 512), 0);
    ASSERT_NE(rec.fatImage, nullptr);
    ASSERT_GE(rec.fatEntries, rec.highestCluster + 1u);
    u32 used = 0;
    for (u32 i = 0; i <= rec.highestCluster; ++i) {
      u32 e;
      if (c.bits == 16) {
        e = Le16(fat, i * 2);
      } else {
        const u32 w = Le16(fat, i * 3 / 2);
        e = (i & 1) ? w >> 4 : w & 0xFFF;
        if (e > 0xFF6) e |= 0xF000;
      }
      ASSERT_EQ(rec.fatImage[i], e) << i;
      if (i >= 2 && e != 0) ++used;
    }
    EXPECT_EQ(used, fsck.used);
    // A second load keeps the image it has.
    u16* image = rec.fatImage;
    EXPECT_EQ(LoadFlatFat(pi, &rec), ZK_OK);
    EXPECT_EQ(rec.fatImage, image);
    FreeFlatFat(&rec);
    EXPECT_EQ(rec.fatImage, nullptr);
    EXPECT_EQ(LoadFlatFat(nullptr, &rec), ZK_BAD_PARAMETER);
    EXPECT_EQ(ReadFlatFatGeometry(pi, nullptr), ZK_BAD_PARAMETER);
  }
}

// 4,084 clusters are FAT12, 4,085 FAT16, as dosfstools and Linux read them.
TEST(FatFlatImage, TwelveSixteenThreshold) {
  for (u32 clusters : {4084u, 4085u}) {
    SCOPED_TRACE(clusters);
    TempDir dir;
    const std::string img = dir.File("disk.img");
    ASSERT_TRUE(MakeVolume(img, 4160, 0x04, "-F 16 -s 1"));
    std::string boot = ReadSectors(img, kFatCheckStart, 1);
    const u32 firstData = Le16(boot, 0x0E) + static_cast<u8>(boot[0x10]) * Le16(boot, 0x16) +
                          (Le16(boot, 0x11) * 32 + 511) / 512;
    PutLe16(boot, 0x13, firstData + clusters);
    ASSERT_TRUE(WriteSectors(img, kFatCheckStart, boot));
    FsckFatCounts fsck;
    ASSERT_TRUE(FsckFatCountsOf(img, kFatCheckStart, firstData + clusters, fsck));
    EXPECT_EQ(fsck.total, clusters);
    SetDiskEnvironment(dir, img);
    EngineSession engine;
    ASSERT_EQ(engine.Start(), ZK_OK);
    PART_INFO* pi = FatCheckPartition();
    ASSERT_NE(pi, nullptr);
    FLAT_FAT_IMAGE rec;
    std::memset(&rec, 0, sizeof rec);
    ASSERT_EQ(ReadFlatFatGeometry(pi, &rec), ZK_OK);
    EXPECT_EQ(rec.highestCluster, clusters + 1);
    EXPECT_EQ(rec.fatBits, clusters < 4085 ? 12 : 16);
  }
}

// Boot sectors that do not fit: too big for the partition (2012), clusters above
// 64 KB (2007), zero or broken sizes and FATs too small (2013); none crashes.
TEST(FatFlatImage, HostileBootSectorsRefused) {
  struct Case {
    const char* what;
    void (*patch)(std::string&);
    u32 expected;
  };
  const Case cases[] = {
      {"70000 sectors on 69999", [](std::string& b) { PutLe16(b, 0x13, 0); PutLe32(b, 0x20, 70000); }, 2012},
      {"total equal to the partition", [](std::string& b) { PutLe16(b, 0x13, 0); PutLe32(b, 0x20, 69999); }, 0},
      {"128 KB clusters", [](std::string& b) { b[0x0D] = static_cast<char>(0x80); PutLe16(b, 0x0B, 1024); }, 2007},
      {"zero sectors per cluster", [](std::string& b) { b[0x0D] = 0; }, 2013},
      {"zero bytes per sector", [](std::string& b) { PutLe16(b, 0x0B, 0); }, 2013},
      {"FAT too small", [](std::string& b) { PutLe16(b, 0x16, 2); }, 2013},
      {"root past the end", [](std::string& b) { PutLe16(b, 0x16, 0xFFFF); }, 2013},
  };
  TempDir baseDir;
  const std::string base = baseDir.File("base.img");
  ASSERT_TRUE(MakeVolume(base, 69999, 0x06, "-F 16 -s 4"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const std::string img = dir.File("disk.img");
    ASSERT_EQ(zktest::Run("cp " + Quote(base) + " " + Quote(img)).status, 0);
    std::string boot = ReadSectors(img, kFatCheckStart, 1);
    c.patch(boot);
    ASSERT_TRUE(WriteSectors(img, kFatCheckStart, boot));
    SetDiskEnvironment(dir, img);
    EngineSession engine;
    ASSERT_EQ(engine.Start(), ZK_OK);
    PART_INFO* pi = FatCheckPartition();
    ASSERT_NE(pi, nullptr);
    FLAT_FAT_IMAGE rec;
    std::memset(&rec, 0, sizeof rec);
    const u32 rc = LoadFlatFat(pi, &rec);
    EXPECT_EQ(rc, c.expected);
    if (rc != ZK_OK) {
      EXPECT_EQ(rec.fatImage, nullptr);
    } else {
      EXPECT_NE(rec.fatImage, nullptr);
    }
    FreeFlatFat(&rec);
  }
}
