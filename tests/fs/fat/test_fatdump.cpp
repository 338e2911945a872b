/*
 * Formats real FAT12, FAT16 and FAT32 volumes, loads their FATs and checks that a FAT dumped to a
 * file can be read back unchanged, while a damaged dump is refused. Volume does the preparation
 * and leaves the outcome in ok, which both tests assert before they use vi.fat. The round trip
 * holds the dump against the raw image bytes and against a second table filled from the dump. The
 * damage test starts from one good dump and alters copies of it.
 */
#include <gtest/gtest.h>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include "fs/fat/FatGeometry.h"
#include "fs/fat/FatTable.h"
#include "support/TestSupport.h"

namespace {

// Sectors of an image held in memory.
class ImageIo : public FAT_SECTOR_IO {
 public:
  explicit ImageIo(std::string b) : bytes(std::move(b)) {}
  ZKSTATUS Read(u32 sector, void* buffer, u32 count) override {
    // The sum is widened to 64 bits first, so a large sector number cannot wrap round and pass the
    // bounds check.
    if ((static_cast<u64>(sector) + count) * 512 > bytes.size()) return 56;
    std::memcpy(buffer, &bytes[static_cast<size_t>(sector) * 512], count * 512);
    return ZK_OK;
  }
  ZKSTATUS Write(u32, const void*, u32) override { return 56; }
  std::string bytes;
};

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}
void WriteAll(const std::string& path, const std::string& data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
}
u32 U32At(const std::string& s, size_t off) {
  u32 v = 0;
  std::memcpy(&v, s.data() + off, 4);
  return v;
}

struct Volume {
  FAT_VOLUME_INFO vi;
  bool ok = false;
  // Formats an image, puts files on it and loads its FAT.
  Volume(const zktest::TempDir& dir, const std::string& args, u32 sectors) {
    const std::string img = dir.File("vol.img");
    { std::ofstream(img, std::ios::binary).close(); }
    std::error_code ec;
    // resize_file needs an existing file, hence the empty one created just before.
    std::filesystem::resize_file(img, u64(sectors) * 512, ec);
    if (ec) { ADD_FAILURE() << "resize"; return; }
    if (!zktest::MkfsFat(img, 0, sectors, args)) { ADD_FAILURE() << "mkfs.fat " << args; return; }
    // With one-sector clusters these sizes take 10, 137 and 1 clusters, so the FAT holds long
    // chains as well as a chain of a single entry.
    WriteAll(dir.File("a.bin"), std::string(5000, 'a'));
    WriteAll(dir.File("b.bin"), std::string(70000, 'b'));
    WriteAll(dir.File("c.bin"), std::string(1, 'c'));
    for (const char* n : {"a.bin", "b.bin", "c.bin"})
      if (!zktest::McopyIn(img, 0, dir.File(n), std::string("/") + n)) { ADD_FAILURE() << "mcopy " << n; return; }
    ImageIo io(ReadAll(img));
    // ParseBootSector has to come first: it fills in vi.fat and vi.firstFatSector, which ReadFat
    // needs.
    if (vi.ParseBootSector(reinterpret_cast<const u8*>(io.bytes.data())) != ZK_OK || !vi.fat) { ADD_FAILURE() << "boot sector"; return; }
    ok = vi.fat->ReadFat(&io, vi.firstFatSector) == ZK_OK;
  }
};

struct DumpCase {
  const char* args;
  u32 sectors;
  u16 type;
};

TEST(FatDump, RoundTripOfRealVolumes) {
  const DumpCase cases[] = {
      {"-F 12", 8192, FAT_TYPE_12},
      {"-F 16 -s 1", 8192, FAT_TYPE_16},
      {"-F 32 -s 1", 70000, FAT_TYPE_32},
  };
  for (const DumpCase& t : cases) {
    zktest::TempDir dir;
    Volume v(dir, t.args, t.sectors);
    ASSERT_TRUE(v.ok) << t.args;
    FAT_BLOCKS& src = *v.vi.fat;
    ASSERT_EQ(src.GetFatType(), t.type);
    const u32 n = src.GetEntryCount();
    // Data clusters are numbered from 2, and n counts the two reserved entries too, so n - 1 is
    // the last cluster.
    ASSERT_GT(src.CountUsedClusters(2, n - 1), 3u);
    const std::string dump = dir.File("fat.dmp");
    ASSERT_EQ(src.WriteFatToFile(dump.c_str()), ZK_OK) << t.args;

    const std::string bytes = ReadAll(dump);
    // A 24-byte header is followed by the FAT in whole sectors.
    ASSERT_EQ(bytes.size(), 24u + u64(FatSectorsFor(t.type, n)) * 512) << t.args;
    EXPECT_EQ(static_cast<u8>(bytes[0]) | (static_cast<u8>(bytes[1]) << 8), 24);
    EXPECT_EQ(static_cast<u8>(bytes[2]), t.type);
    EXPECT_EQ(U32At(bytes, 4), n);
    EXPECT_EQ(U32At(bytes, 8), src.CountUsedClusters(2, n - 1));
    EXPECT_EQ(U32At(bytes, 12), src.GetChainCount());
    // The FAT after the header is the on-disk FAT of the image, entry for entry
    // (the first sector holds the media byte and the end marks).
    const std::string img = ReadAll(dir.File("vol.img"));
    // A FAT12 entry takes a byte and a half; for an odd n the division drops the last half byte,
    // so 5 entries compare 7 bytes.
    const u32 fatBytes = (t.type == FAT_TYPE_12 ? n * 3 / 2 : t.type == FAT_TYPE_16 ? n * 2 : n * 4);
    std::string onDisk = img.substr(u64(v.vi.firstFatSector) * 512, fatBytes);
    std::string dumped = bytes.substr(24, fatBytes);
    if (t.type == FAT_TYPE_32)
      for (u32 i = 0; i < n; ++i) {
        // The top four bits of a FAT32 entry are reserved and not part of the cluster number, so
        // they are cleared on both sides.
        onDisk[i * 4 + 3] = static_cast<char>(onDisk[i * 4 + 3] & 0x0F);
        dumped[i * 4 + 3] = static_cast<char>(dumped[i * 4 + 3] & 0x0F);
      }
    // Four bytes cover entries 0 and 1 on FAT16, entry 0 on FAT32, and on FAT12 also the low byte
    // of entry 2, which the entry loop below still compares.
    EXPECT_EQ(dumped.substr(4), onDisk.substr(4)) << t.args;

    FAT_BLOCKS back(t.type, n);
    ASSERT_EQ(back.ReadFatFromFile(dump.c_str()), ZK_OK) << t.args;
    u32 differ = 0;
    for (u32 e = 2; e < n; ++e)
      if (back.GetNextCluster(e) != src.GetNextCluster(e)) ++differ;
    EXPECT_EQ(differ, 0u) << t.args;
    EXPECT_EQ(back.CountUsedClusters(2, n - 1), src.CountUsedClusters(2, n - 1));
    EXPECT_EQ(back.GetChainCount(), src.GetChainCount());
  }
}

TEST(FatDump, DamagedDumpsAreRefused) {
  zktest::TempDir dir;
  Volume v(dir, "-F 16 -s 1", 8192);
  ASSERT_TRUE(v.ok);
  FAT_BLOCKS& src = *v.vi.fat;
  const u32 n = src.GetEntryCount();
  const std::string dump = dir.File("fat.dmp");
  ASSERT_EQ(src.WriteFatToFile(dump.c_str()), ZK_OK);
  const std::string good = ReadAll(dump);

  struct Damage {
    const char* what;
    std::string bytes;
  };
  std::string badHeader = good; badHeader[0] = 23;
  std::string badType = good; badType[2] = 7;
  std::string otherType = good; otherType[2] = 3;
  // Even if the low byte wraps from 255 to 0, the count differs from n.
  std::string otherCount = good; otherCount[4] = static_cast<char>(otherCount[4] + 1);
  const Damage damages[] = {
      {"empty", std::string()},
      {"short header", good.substr(0, 10)},
      {"header only", good.substr(0, 24)},
      {"cut FAT", good.substr(0, good.size() - 100)},
      {"header size", badHeader},
      {"type out of range", badType},
      {"other type", otherType},
      {"other entry count", otherCount},
  };
  for (const Damage& d : damages) {
    const std::string path = dir.File("bad.dmp");
    WriteAll(path, d.bytes);
    // A fresh table for each dump keeps one refusal from influencing the next.
    FAT_BLOCKS back(FAT_TYPE_16, n);
    EXPECT_NE(back.ReadFatFromFile(path.c_str()), ZK_OK) << d.what;
  }
  FAT_BLOCKS back(FAT_TYPE_16, n);
  EXPECT_NE(back.ReadFatFromFile(dir.File("missing.dmp").c_str()), ZK_OK);
  EXPECT_NE(back.ReadFatFromFile(nullptr), ZK_OK);
  EXPECT_NE(src.WriteFatToFile(dir.File("no/such/dir/x.dmp").c_str()), ZK_OK);
}

}  // namespace
