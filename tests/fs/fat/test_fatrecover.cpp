// The start-up recovery of a FAT partition left by an interrupted operation, over
// hand-made marks: which copy is the source, the root put back from its chain, the
// type byte taken from FAT[1], the user's answer, and hostile fixtures that must
// be left alone without a write outside the partition.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "fs/fat/FatRecover.h"
#include "support/TestSupport.h"
#include "support/autofix_Host.h"
#include "support/disk_Engine.h"

using namespace zktest;

namespace {

// The partition under test ends at sector 10048 (2048 + 8000). The second one starts at 10240 and
// holds a fixed fill, so a write that runs on into it shows up.
constexpr u32 kStart = 2048;
constexpr u32 kSectors = 8000;
constexpr u32 kOther = 10240;
constexpr u32 kOtherSectors = 2048;

u32 Le16(const std::string& s, size_t at) {
  return static_cast<u8>(s[at]) | (static_cast<u32>(static_cast<u8>(s[at + 1])) << 8);
}

// Sector numbers counted from the start of the image, since kStart is already added in. A FAT copy
// is named by its index, 0 or 1.
struct Layout {
  u32 reserved, fats, spf, rootSectors;
  u32 Fat(u32 i) const { return kStart + reserved + i * spf; }
  u32 Root() const { return kStart + reserved + fats * spf; }
  u32 Data() const { return Root() + rootSectors; }
};
// Reads the 16-bit FAT size at 0x16, which FAT32 leaves zero, so this fits FAT12 and FAT16 only.
// The root size is rounded up to whole sectors: 512 entries of 32 bytes give 32.
Layout LayoutOf(const std::string& img) {
  const std::string b = ReadSectors(img, kStart, 1);
  return {Le16(b, 0x0E), static_cast<u8>(b[0x10]), Le16(b, 0x16), (Le16(b, 0x11) * 32 + 511) / 512};
}

// The partition table starts at byte 446 of sector 0 and the type is byte 4 of an entry, so this
// is the first partition's type.
u8 TypeByte(const std::string& img) { return static_cast<u8>(ReadSectors(img, 0, 1)[446 + 4]); }
void SetType(const std::string& img, u8 type) { WriteSectors(img, 0, [&] {
    std::string s = ReadSectors(img, 0, 1);
    s[446 + 4] = static_cast<char>(type);
    return s;
  }());
}
// Reads, changes and writes back one sector. The bytes must end within it, because replace would
// otherwise make the string longer than a sector.
void Poke(const std::string& img, u32 sector, size_t at, const std::string& bytes) {
  std::string s = ReadSectors(img, sector, 1);
  s.replace(at, bytes.size(), bytes);
  WriteSectors(img, sector, s);
}
// Builds the string byte by byte so that zeros are kept; a plain string literal would end at the
// first one.
std::string Bytes(std::initializer_list<int> v) {
  std::string s;
  for (int c : v) s += static_cast<char>(c);
  return s;
}

// The file's bytes follow a fixed pattern over 20000 bytes, which is 40 clusters at one sector
// each. These and the directory take low clusters, so the tests can use numbers from 1000 up for
// their own chains.
bool MakeVolume(const TempDir& dir, const std::string& img, const std::string& args, u8 type) {
  char script[128];
  std::snprintf(script, sizeof script, "label: dos\n%u,%u,%x\n%u,%u,83\n", kStart, kSectors, type, kOther,
                kOtherSectors);
  if (!MakeImage(img, (static_cast<u64>(kOther) + kOtherSectors + 2048) * 512, script)) return false;
  if (!MkfsFat(img, kStart, kSectors, args + " -n RECOVERME")) return false;
  if (!MarkPreferenceSector(img)) return false;
  if (!WriteSectors(img, kOther, std::string(kOtherSectors * 512, '\x5A'))) return false;
  const std::string host = dir.File("file.bin");
  std::string data(20000, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7 + 3);
  return WriteFile(host, data) && McopyIn(img, kStart, host, "/DATA FILE.BIN") && MmdIn(img, kStart, "/DIR");
}

struct Case {
  const char* name;
  const char* args;
  u8 typeBefore;
  u32 answer;        // 0: no host installed
  // Changes the volume; the image made from it is the one recovered.
  std::function<void(const std::string&, const Layout&)> damage;
  // Compared only when a host is installed, because the host is what counts the questions.
  bool asked;
  u8 typeAfter;      // 0: the image stays byte-identical
};

}  // namespace

// Each case gets a fresh image, is damaged, goes through one engine start and is then compared
// with what was read before. The FAT marks are little-endian: 1, 0, 4, 0 means FAT[0] = 1 and
// FAT[1] = 4, and 4 is the type expected back.
TEST(FatRecover, MarkedPartitionsAtEngineStart) {
  const Case cases[] = {
      {"0x3C with media bytes is not asked about", "-F 16 -s 1", 0x3C, 3,
       [](const std::string&, const Layout&) {}, false, 0},
      {"only copy 0 marked: copy 1 is the source", "-F 16 -s 1", 0x3C, 0,
       [](const std::string& img, const Layout& g) {
         // Copy 0 gets garbage in its second sector as well as the mark, so taking it as the
         // source would spoil the comparison with the clean FAT.
         Poke(img, g.Fat(0), 0, Bytes({1, 0, 4, 0}));
         Poke(img, g.Fat(0) + 1, 0, std::string(64, '\xAB'));
       },
       true, 0x04},
      {"both copies marked: copy 0 is the source", "-F 16 -s 1", 0x3C, 3,
       [](const std::string& img, const Layout& g) {
         Poke(img, g.Fat(0), 0, Bytes({1, 0, 4, 0}));
         Poke(img, g.Fat(1), 0, Bytes({1, 0, 4, 0}));
         // This time the garbage is in copy 1, so a result equal to the clean FAT shows that copy
         // 0 was used.
         Poke(img, g.Fat(1) + 1, 0, std::string(64, '\xAB'));
       },
       true, 0x04},
      {"answer no leaves 0x3C", "-F 16 -s 1", 0x3C, 5,
       [](const std::string& img, const Layout& g) { Poke(img, g.Fat(0), 0, Bytes({1, 0, 4, 0})); }, true, 0},
      {"FAT12 type 0x0E from the nibbles", "-F 12 -s 2", 0x3C, 3,
       [](const std::string& img, const Layout& g) { Poke(img, g.Fat(0), 0, Bytes({1, 0xE0, 0x00})); }, true,
       0x0E},
      {"bit 1 without DYN_ROOT leaves the root", "-F 16 -s 1", 0x3C, 3,
       [](const std::string& img, const Layout& g) {
         Poke(img, g.Fat(0), 0, Bytes({2, 0, 4, 0}));
         Poke(img, g.Fat(1), 0, Bytes({2, 0, 4, 0}));
       },
       true, 0x04},
      {"visible volume with FAT[0] 1 and FAT[1] 0xFFFF", "-F 16 -s 1", 0x04, 3,
       [](const std::string& img, const Layout& g) { Poke(img, g.Fat(0), 0, Bytes({1, 0, 0xFF, 0xFF})); }, false,
       0},
      {"visible volume cut after the marks", "-F 16 -s 1", 0x04, 3,
       [](const std::string& img, const Layout& g) { Poke(img, g.Fat(0), 0, Bytes({1, 0, 4, 0})); }, true, 0x04},
      {"BPB past the partition", "-F 16 -s 1", 0x3C, 3,
       [](const std::string& img, const Layout& g) {
         Poke(img, kStart, 0x13, Bytes({0x28, 0x23}));   // 9000 sectors
         Poke(img, g.Fat(0), 0, Bytes({1, 0, 4, 0}));
       },
       false, 0},
      {"marker with a wrong F", "-F 16 -s 1", 0x3C, 3,
       [](const std::string& img, const Layout& g) {
         // FAT[0] is 4 in both copies here, and a marker sector is placed far into the data area,
         // beyond the clusters the files use.
         Poke(img, g.Fat(0), 0, Bytes({4, 0, 4, 0}));
         Poke(img, g.Fat(1), 0, Bytes({4, 0, 4, 0}));
         u8 m[512];
         FillAlignMarker(m, kStart + g.reserved + 5, 64, 71);
         WriteSectors(img, g.Data() + 3000, std::string(reinterpret_cast<char*>(m), 512));
       },
       true, 0x04},
      {"stale marker of a finished shift", "-F 16 -s 1", 0x3C, 3,
       [](const std::string& img, const Layout& g) {
         Poke(img, g.Fat(0), 0, Bytes({4, 0, 4, 0}));
         Poke(img, g.Fat(1), 0, Bytes({4, 0, 4, 0}));
         u8 m[512];
         // The sector given here plus 71 is exactly where FAT copy 0 lies now.
         FillAlignMarker(m, kStart + g.reserved - 71, 64, 71);
         WriteSectors(img, g.Data() + 3500, std::string(reinterpret_cast<char*>(m), 512));
       },
       true, 0x04},
      {"cyclic DYN_ROOT chain", "-F 16 -s 1", 0x3C, 3,
       [](const std::string& img, const Layout& g) {
         // The entry of cluster 3000 names cluster 3000 itself. It lies at byte 6000 of each copy,
         // that is sector 11, offset 368. The constant also lets its two bytes stand in the int
         // list without a narrowing error.
         const u32 c = 3000;
         for (u32 i = 0; i < 2; ++i) {
           Poke(img, g.Fat(i), 0, Bytes({2, 0, 4, 0}));
           Poke(img, g.Fat(i) + c * 2 / 512, c * 2 % 512, Bytes({c & 0xFF, c >> 8}));
         }
         // A 32-byte directory entry: 11 bytes of name, the directory attribute, 14 zeros, the
         // start cluster at offset 26 and a zero size.
         std::string e = "DYN_ROOT   " + Bytes({0x10}) + std::string(14, '\0') + Bytes({c & 0xFF, c >> 8}) +
                         std::string(4, '\0');
         Poke(img, g.Root(), 0, e);
       },
       true, 0x04},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string img = dir.File("disk.img");
    ASSERT_TRUE(MakeVolume(dir, img, c.args, 0x04));
    // Found by searching the arguments for "12", so a new case must not have those digits
    // elsewhere, such as in a cluster size of 128.
    const bool fat12 = std::string(c.args).find("12") != std::string::npos;
    if (fat12) SetType(img, 0x01);
    const Layout g = LayoutOf(img);
    // Taken before the damage, as the FAT that recovery has to restore, media bytes included.
    const std::string cleanFat = ReadSectors(img, g.Fat(1), g.spf);
    c.damage(img, g);
    SetType(img, c.typeBefore);
    // Hashed after the damage and the type change, so an equal hash later means the engine start
    // left the image as it was.
    const std::string before = Sha256(img);
    const std::string mbr = ReadSectors(img, 0, 1);
    u32 questions = 0;
    {
      // The host is declared before the engine and so outlives it. Both are gone at the end of the
      // block, before the image is read again.
      std::unique_ptr<AnsweringHost> host;
      if (c.answer) host = std::make_unique<AnsweringHost>(c.answer);
      SetDiskEnvironment(dir, img);
      EngineSession engine;
      engine.Start();
      if (host) questions = host->questions();
    }
    if (c.answer) {
      EXPECT_EQ(questions > 0, c.asked);
    }
    // Nothing outside the partition but its type byte.
    std::string mbrAfter = ReadSectors(img, 0, 1);
    // The old type byte is put in, so that the comparison covers the rest of sector 0.
    mbrAfter[446 + 4] = mbr[446 + 4];
    EXPECT_TRUE(mbrAfter == mbr);
    EXPECT_TRUE(ReadSectors(img, kOther, kOtherSectors) == std::string(kOtherSectors * 512, '\x5A'));
    if (c.typeAfter == 0) {
      EXPECT_EQ(Sha256(img), before);
      continue;
    }
    EXPECT_EQ(TypeByte(img), c.typeAfter);
    const std::string c0 = ReadSectors(img, g.Fat(0), g.spf), c1 = ReadSectors(img, g.Fat(1), g.spf);
    EXPECT_TRUE(c0 == c1);
    EXPECT_EQ(static_cast<u8>(c0[0]), 0xF8);
    // Chosen by the case's name: renaming that case would send it through the wrong checks.
    const bool cyclic = std::string(c.name).find("cyclic") != std::string::npos;
    // A broken chain is no root to put back: the fixed root keeps its entry.
    if (cyclic) {
      EXPECT_EQ(ReadSectors(img, g.Root(), 1).substr(0, 8), "DYN_ROOT");
    } else {
      EXPECT_TRUE(c0 == cleanFat);
      std::string bytes;
      EXPECT_TRUE(McopyOut(img, kStart, "/DATA FILE.BIN", bytes));
      EXPECT_EQ(bytes.size(), 20000u);
      const RunResult fsck = FsckFat(img, kStart, kSectors);
      EXPECT_EQ(fsck.status, 0) << fsck.output;
    }
  }
}

// A root moved into a chain ("DYN_ROOT" in the fixed root, bit 1) goes back to the
// fixed area and its chain is freed in both copies: the volume is as mkfs.fat and
// mtools left it.
TEST(FatRecover, RootMovedIntoAChainIsPutBack) {
  for (const char* args : {"-F 16 -s 1", "-F 12 -s 2"}) {
    SCOPED_TRACE(args);
    TempDir dir;
    const std::string img = dir.File("disk.img");
    ASSERT_TRUE(MakeVolume(dir, img, args, 0x04));
    const bool fat12 = std::string(args).find("12") != std::string::npos;
    if (fat12) SetType(img, 0x01);
    const Layout g = LayoutOf(img);
    const u32 spc = static_cast<u8>(ReadSectors(img, kStart, 1)[0x0D]);
    const std::string root = ReadSectors(img, g.Root(), g.rootSectors);
    const std::string cleanFat = ReadSectors(img, g.Fat(0), g.spf);
    // Rounded up to whole clusters: a 32-sector root takes 32 clusters of one sector or 16 of two.
    const u32 first = 1000, count = (g.rootSectors + spc - 1) / spc;
    for (u32 k = 0; k < count; ++k) {
      const u32 c = first + k;
      // Data clusters are numbered from 2, hence the subtraction.
      WriteSectors(img, g.Data() + (c - 2) * spc, root.substr(k * spc * 512, spc * 512));
      const u32 next = k + 1 < count ? c + 1 : (fat12 ? 0xFFF : 0xFFFF);
      for (u32 i = 0; i < 2; ++i) {
        std::string f = ReadSectors(img, g.Fat(i), g.spf);
        if (fat12) {
          // FAT12 packs two entries into three bytes. Cluster 1000 is even and takes the low 12
          // bits at byte 1500; 1001 is odd and takes the high 12 bits at byte 1501. The masks keep
          // the neighbour's nibble in the shared byte.
          const size_t at = c * 3 / 2;
          u32 v = static_cast<u8>(f[at]) | (static_cast<u8>(f[at + 1]) << 8);
          v = (c & 1) ? ((v & 0x000F) | (next << 4)) : ((v & 0xF000) | next);
          f[at] = static_cast<char>(v);
          f[at + 1] = static_cast<char>(v >> 8);
        } else {
          f[c * 2] = static_cast<char>(next);
          f[c * 2 + 1] = static_cast<char>(next >> 8);
        }
        if (fat12) f.replace(0, 3, Bytes({2, 0x10, 0x00}));   // type 0x01
        else f.replace(0, 4, Bytes({2, 0, 4, 0}));
        WriteSectors(img, g.Fat(i), f);
      }
    }
    // The fixed root keeps nothing but the DYN_ROOT entry, so its old contents can come back only
    // from the chain.
    std::string fixed(g.rootSectors * 512, '\0');
    fixed.replace(0, 32, "DYN_ROOT   " + Bytes({0x10}) + std::string(14, '\0') + Bytes({first & 0xFF, first >> 8}) +
                             std::string(4, '\0'));
    WriteSectors(img, g.Root(), fixed);
    SetType(img, 0x3C);
    {
      AnsweringHost host(3);
      SetDiskEnvironment(dir, img);
      EngineSession engine;
      engine.Start();
      EXPECT_EQ(host.questions(), 1u);
    }
    EXPECT_EQ(TypeByte(img), fat12 ? 0x01 : 0x04);
    EXPECT_TRUE(ReadSectors(img, g.Root(), g.rootSectors) == root);
    // Equality with the FAT read before the chain was built also shows that the chain's clusters
    // are free again and the mark is gone.
    EXPECT_TRUE(ReadSectors(img, g.Fat(0), g.spf) == cleanFat);
    EXPECT_TRUE(ReadSectors(img, g.Fat(1), g.spf) == cleanFat);
    const RunResult fsck = FsckFat(img, kStart, kSectors);
    EXPECT_EQ(fsck.status, 0) << fsck.output;
  }
}
