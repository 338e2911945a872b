// The FAT file-system object over a started engine: volumes made by mkfs.fat open,
// their FATs write back unchanged, labels and serials agree with blkid, labels set
// through the engine satisfy fsck.fat, hostile boot sectors are refused without a
// write, and a flush interrupted between its marks leaves them on the disk.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>

#include "engine/disk/Disk.h"
#include "engine/disk/LogIO.h"
#include "engine/disk/PI.h"
#include "engine/disk/UsedSpace.h"
#include "engine/fsbase/FsFactory.h"
#include "fat_ImageIo.h"
#include "fs/fat/FatFs.h"
#include "fs/fat/FatVolumeLabel.h"
#include "support/TestSupport.h"
#include "support/disk_Engine.h"

using namespace zktest;

namespace {

constexpr u32 kStart = 2048;

u16 Le16(const std::string& s, size_t at) {
  return static_cast<u16>(static_cast<u8>(s[at]) | (static_cast<u8>(s[at + 1]) << 8));
}
u32 Le32(const std::string& s, size_t at) {
  return Le16(s, at) | (static_cast<u32>(Le16(s, at + 2)) << 16);
}

// One partition of `sectors` at kStart typed `type`, formatted with `args`.
bool MakeVolume(const std::string& img, u32 sectors, unsigned type, const std::string& args) {
  char script[128];
  std::snprintf(script, sizeof script, "label: dos\n%u,%u,%x\n", kStart, sectors, type);
  if (!MakeImage(img, (static_cast<u64>(kStart) + sectors + 2048) * 512, script)) return false;
  if (!MkfsFat(img, kStart, sectors, args)) return false;
  return MarkPreferenceSector(img);
}

PART_INFO* FindPart(u32 start) {
  for (DISK_INFO* di = g_DiskList; di; di = di->Next)
    for (PART_INFO* pi = di->FirstPi; pi; pi = pi->Next)
      if (pi->StartSect == start && pi->Kind != PK_FREE && pi->Kind != PK_EPBR) return pi;
  return nullptr;
}

// blkid's probe of the partition: NAME -> value.
std::map<std::string, std::string> Blkid(const std::string& img) {
  std::map<std::string, std::string> out;
  RunResult r = Run("blkid -p -o export -O " + std::to_string(static_cast<u64>(kStart) * 512) + " " +
                    Quote(img) + " 2>/dev/null");
  size_t pos = 0;
  while (pos < r.output.size()) {
    size_t nl = r.output.find('\n', pos);
    if (nl == std::string::npos) nl = r.output.size();
    std::string line = r.output.substr(pos, nl - pos);
    size_t eq = line.find('=');
    if (eq != std::string::npos) {
      // export form escapes spaces and the like with a backslash
      std::string value;
      for (size_t i = eq + 1; i < line.size(); ++i) {
        if (line[i] == '\\' && i + 1 < line.size()) ++i;
        value += line[i];
      }
      out[line.substr(0, eq)] = value;
    }
    pos = nl + 1;
  }
  return out;
}

// mdir's "bytes free", -1 when missing.
long long MdirBytesFree(const std::string& img) {
  RunResult r = Run("MTOOLS_SKIP_CHECK=1 mdir -i " + MtoolsImage(img, kStart) + " ::/ 2>&1");
  size_t at = r.output.find("bytes free");
  if (at == std::string::npos) return -1;
  size_t line = r.output.rfind('\n', at);
  std::string digits;
  for (size_t i = line == std::string::npos ? 0 : line + 1; i < at; ++i)
    if (r.output[i] >= '0' && r.output[i] <= '9') digits += r.output[i];
  return digits.empty() ? -1 : std::stoll(digits);
}

struct Geometry {
  u32 reserved, fats, spf, rootSectors, total, spc;
  bool fat32;
};

Geometry GeometryOf(const std::string& boot) {
  Geometry g{};
  g.spc = static_cast<u8>(boot[0x0D]);
  g.reserved = Le16(boot, 0x0E);
  g.fats = static_cast<u8>(boot[0x10]);
  g.fat32 = Le16(boot, 0x16) == 0;
  g.spf = g.fat32 ? Le32(boot, 0x24) : Le16(boot, 0x16);
  g.rootSectors = (Le16(boot, 0x11) * 32 + 511) / 512;
  g.total = Le16(boot, 0x13) ? Le16(boot, 0x13) : Le32(boot, 0x20);
  return g;
}

// Every FAT copy of the volume in the image, byte for byte.
std::string FatCopy(const std::string& img, const Geometry& g, u32 i) {
  return ReadSectors(img, kStart + g.reserved + static_cast<u64>(i) * g.spf, g.spf);
}

void ExpectCopiesEqual(const std::string& img, const Geometry& g, const char* what) {
  std::string first = FatCopy(img, g, 0);
  for (u32 i = 1; i < g.fats; ++i) EXPECT_TRUE(FatCopy(img, g, i) == first) << what << " copy " << i;
}

// fsck.fat -n on the cut-out partition: clean (status 0, no change offered).
void ExpectFsckClean(const std::string& img, u32 sectors, const char* what) {
  RunResult r = FsckFat(img, kStart, sectors);
  EXPECT_EQ(r.status, 0) << what << "\n" << r.output;
  EXPECT_EQ(r.output.find("differs"), std::string::npos) << what << "\n" << r.output;
  EXPECT_EQ(r.output.find("abel"), std::string::npos) << what << "\n" << r.output;
}

struct Volume {
  const char* args;
  u32 sectors;
  unsigned type;
  const char* label;   // as mkfs.fat was given it, "" for none
};

const Volume kVolumes[] = {
    {"-F 12 -s 1 -n SMALL12 -i 1234ABCD", 4000, 0x01, "SMALL12"},
    {"-F 12 -s 4 -i 0BADF00D", 16000, 0x01, ""},
    {"-F 16 -s 2 -n DATA16 -i 01020304", 40000, 0x04, "DATA16"},
    {"-F 16 -s 8 -n BIG16 -i 55667788", 100000, 0x06, "BIG16"},
    {"-F 32 -s 1 -n VOL32 -i CAFEBABE", 81920, 0x0B, "VOL32"},
    {"-F 32 -s 4 -i 0A0B0C0D", 300000, 0x0B, ""},
};

}  // namespace

// Volumes of each FAT type and several cluster sizes open; label, serial, used and
// free space agree with blkid, mtools and fsck.fat; the FAT writes back unchanged
// and the FAT32 boot sector, its backup and FSInfo stay as fsck.fat wants them.
TEST(FatFs, VolumesOpenAndAgreeWithTools) {
  for (const Volume& c : kVolumes) {
    SCOPED_TRACE(c.args);
    TempDir dir;
    std::string img = dir.File("disk.img");
    ASSERT_TRUE(MakeVolume(img, c.sectors, c.type, c.args));
    std::string host = dir.File("f");
    ASSERT_TRUE(WriteFile(host, std::string(70000, 'x')));
    ASSERT_TRUE(McopyIn(img, kStart, host, "/X.BIN"));
    FsckFatCounts fsck;
    ASSERT_TRUE(FsckFatCountsOf(img, kStart, c.sectors, fsck));
    const std::map<std::string, std::string> tags = Blkid(img);
    const long long mdirFree = MdirBytesFree(img);
    ASSERT_GT(mdirFree, 0);
    const std::string boot = ReadSectors(img, kStart, 1);
    const Geometry g = GeometryOf(boot);
    const std::string fatsBefore = ReadSectors(img, kStart + g.reserved, g.fats * g.spf);

    SetDiskEnvironment(dir, img);
    {
      EngineSession engine;
      ASSERT_EQ(engine.created(), ZK_OK);
      ASSERT_EQ(engine.Start(), ZK_OK);
      PART_INFO* pi = FindPart(kStart);
      ASSERT_NE(pi, nullptr);
      EXPECT_EQ(pi->Kind, g.fat32 ? PK_FAT32 : PK_FAT);
      EXPECT_EQ(pi->Flags & PI_NO_USAGE, 0u);
      // Used and free space at engine start.
      const u64 firstData = g.reserved + g.fats * g.spf + (g.fat32 ? 0 : g.rootSectors);
      const u64 freeSects = g.total - firstData - static_cast<u64>(fsck.used) * g.spc;
      EXPECT_EQ(pi->FreeSects, freeSects);
      EXPECT_EQ(pi->UsedSects, pi->NumSects - freeSects);
      EXPECT_EQ(static_cast<long long>(fsck.total - fsck.used) * g.spc * 512, mdirFree);
      // Label as blkid reads it (no LABEL tag for a volume without one).
      auto it = tags.find("LABEL");
      EXPECT_EQ(std::string(pi->Label), it == tags.end() ? std::string() : it->second);
      EXPECT_EQ(std::string(pi->Label), c.label);

      FILESYSTEM_BASE* base = nullptr;
      FAT_FILESYSTEM* fs = OpenFatFileSystem(pi, &base);
      ASSERT_NE(fs, nullptr);
      ASSERT_EQ(fs->InitIfNeeded(), ZK_OK);
      EXPECT_EQ(fs->volumeInfo->clusterCount, fsck.total);
      EXPECT_EQ(fs->volumeInfo->GetUsedClusterCount(), fsck.used);
      EXPECT_EQ(fs->clusterBytes, g.spc * 512);
      char serial[16];
      std::snprintf(serial, sizeof serial, "%04X-%04X", fs->GetSerialNumber() >> 16,
                    fs->GetSerialNumber() & 0xFFFF);
      EXPECT_EQ(tags.count("UUID") ? tags.at("UUID") : "", std::string(serial));
      char label[12];
      EXPECT_EQ(fs->GetVolumeLabel(label, sizeof label), ZK_OK);
      EXPECT_EQ(std::string(label), std::string(c.label[0] ? c.label : "NO NAME") +
                                        std::string(11 - std::strlen(c.label[0] ? c.label : "NO NAME"), ' '));
      // A short buffer is still terminated within itself.
      char shortLabel[4] = {'?', '?', '?', '?'};
      EXPECT_EQ(fs->GetVolumeLabel(shortLabel, sizeof shortLabel), ZK_OK);
      EXPECT_EQ(shortLabel[3], '\0');

      ASSERT_EQ(fs->WriteFat(0), ZK_OK);
      ASSERT_EQ(fs->FlushFat(), ZK_OK);
      CloseFileSystem(&base);
    }
    EXPECT_TRUE(ReadSectors(img, kStart + g.reserved, g.fats * g.spf) == fatsBefore);
    ExpectCopiesEqual(img, g, "after WriteFat");
    ExpectFsckClean(img, c.sectors, c.args);
    if (g.fat32) {
      std::string now = ReadSectors(img, kStart, 1);
      EXPECT_TRUE(ReadSectors(img, kStart + 6, 1) == now);
      std::string fsinfo = ReadSectors(img, kStart + 1, 1);
      EXPECT_TRUE(ReadSectors(img, kStart + 7, 1) == fsinfo);
      EXPECT_EQ(Le32(fsinfo, 488), fsck.total - fsck.used);
      u32 hint = Le32(fsinfo, 492);
      EXPECT_TRUE(hint >= 2 && hint <= fsck.total + 1) << hint;
      EXPECT_EQ(Le16(now, 0x28), Le16(boot, 0x28));   // extended flags back to mirroring
    }
    // The partition type byte is unchanged.
    EXPECT_EQ(static_cast<u8>(ReadSectors(img, 0, 1)[446 + 4]), c.type);
  }
}

// Labels set through the engine: normalised to upper case, 11 characters kept,
// removed when empty; fsck.fat stays clean and blkid sees the same label in the
// boot sector and the root directory.
TEST(FatFs, SetVolumeLabelKeepsToolsContent) {
  struct LabelCase {
    const char* label;
    const char* expect;   // what blkid and the record then hold, "" for none
  };
  const LabelCase labels[] = {{"lower", "LOWER"}, {"ABCDEFGHIJK", "ABCDEFGHIJK"}, {"", ""},
                              {"new one", "NEW ONE"}};
  for (const Volume& c : {kVolumes[0], kVolumes[2], kVolumes[4], kVolumes[5]}) {
    SCOPED_TRACE(c.args);
    TempDir dir;
    std::string img = dir.File("disk.img");
    ASSERT_TRUE(MakeVolume(img, c.sectors, c.type, c.args));
    const Geometry g = GeometryOf(ReadSectors(img, kStart, 1));
    for (const LabelCase& l : labels) {
      SCOPED_TRACE(l.label);
      SetDiskEnvironment(dir, img);
      {
        EngineSession engine;
        ASSERT_EQ(engine.Start(), ZK_OK);
        PART_INFO* pi = FindPart(kStart);
        ASSERT_NE(pi, nullptr);
        ASSERT_EQ(zkSetVolumeLabel(pi, l.label), ZK_OK);
        EXPECT_STREQ(pi->Label, l.expect);
        char back[PI_LABEL_SIZE];
        ASSERT_EQ(fatGetVolumeLabel(pi, back, sizeof back), ZK_OK);
        std::string want = l.expect[0] ? l.expect : "NO NAME";
        EXPECT_EQ(std::string(back), want + std::string(11 - want.size(), ' '));
      }
      ExpectFsckClean(img, c.sectors, l.label);
      ExpectCopiesEqual(img, g, l.label);
      std::map<std::string, std::string> tags = Blkid(img);
      EXPECT_EQ(tags["LABEL"], l.expect);
      EXPECT_EQ(tags["LABEL_FATBOOT"], l.expect);
      std::string boot = ReadSectors(img, kStart, 1);
      std::string field = boot.substr(g.fat32 ? 0x47 : 0x2B, 11);
      std::string want = l.expect[0] ? l.expect : "NO NAME";
      EXPECT_EQ(field, want + std::string(11 - want.size(), ' '));
      if (g.fat32) {
        EXPECT_TRUE(ReadSectors(img, kStart + 6, 1) == boot);
      }
      // A new start reads the label back.
      SetDiskEnvironment(dir, img);
      EngineSession again;
      ASSERT_EQ(again.Start(), ZK_OK);
      PART_INFO* pi = FindPart(kStart);
      ASSERT_NE(pi, nullptr);
      EXPECT_STREQ(pi->Label, l.expect);
    }
  }
}

// A label with characters FAT forbids, or longer than 11, is refused and nothing
// is written.
TEST(FatFs, BadLabelRefused) {
  TempDir dir;
  std::string img = dir.File("disk.img");
  ASSERT_TRUE(MakeVolume(img, 40000, 0x04, "-F 16 -n KEEP"));
  const std::string before = Sha256(img);
  SetDiskEnvironment(dir, img);
  {
    EngineSession engine;
    ASSERT_EQ(engine.Start(), ZK_OK);
    PART_INFO* pi = FindPart(kStart);
    ASSERT_NE(pi, nullptr);
    for (const char* bad : {"A*B", "a/b", "x.y", "TAB\tX"}) {
      EXPECT_EQ(zkSetVolumeLabel(pi, bad), ZK_BAD_PARAMETER) << bad;
      EXPECT_STREQ(pi->Label, "KEEP");
    }
  }
  EXPECT_EQ(Sha256(img), before);
}

// Hostile boot sectors give an error status at start-up and at Init, with no
// hang, no crash and no write; a cyclic FAT32 root chain still shows the
// boot-sector label.
TEST(FatFs, HostileBootSectorsRefusedWithoutWrite) {
  struct Patch {
    const char* what;
    u32 offset;
    u32 width;   // 1, 2 or 4
    u32 value;
  };
  const Patch patches16[] = {
      {"bytes per sector 0", 0x0B, 2, 0}, {"sectors per cluster 0", 0x0D, 1, 0},
      {"reserved 0", 0x0E, 2, 0},         {"FAT count 0", 0x10, 1, 0},
      {"total below data", 0x13, 2, 100}, {"bytes per sector 1024", 0x0B, 2, 1024},
  };
  const Patch patches32[] = {
      {"FAT32 sectors per FAT 0", 0x24, 4, 0}, {"root cluster 0", 0x2C, 4, 0},
      {"root cluster huge", 0x2C, 4, 0x0FFFFFF0}, {"total below data", 0x20, 4, 200},
  };
  auto run = [](const Volume& v, const Patch* ps, size_t n) {
    for (size_t i = 0; i < n; ++i) {
      const Patch& p = ps[i];
      SCOPED_TRACE(p.what);
      TempDir dir;
      std::string img = dir.File("disk.img");
      ASSERT_TRUE(MakeVolume(img, v.sectors, v.type, v.args));
      std::string boot = ReadSectors(img, kStart, 1);
      for (u32 k = 0; k < p.width; ++k) boot[p.offset + k] = static_cast<char>(p.value >> (8 * k));
      ASSERT_TRUE(WriteSectors(img, kStart, boot));
      const std::string before = Sha256(img);
      SetDiskEnvironment(dir, img);
      {
        EngineSession engine;
        ASSERT_EQ(engine.Start(), ZK_OK);
        PART_INFO* pi = FindPart(kStart);
        if (pi && (pi->Kind == PK_FAT || pi->Kind == PK_FAT32)) {
          FILESYSTEM_BASE* base = nullptr;
          ASSERT_EQ(OpenFileSystem(pi, &base, FS_MODE_SHARED, 0, nullptr), ZK_OK);
          EXPECT_NE(base->Init(), ZK_OK);
          char label[12];
          EXPECT_NE(base->GetVolumeLabel(label, sizeof label), ZK_OK);
          CloseFileSystem(&base);
          EXPECT_NE(zkUpdateUsedFreeSects(pi, 0), ZK_OK);
        }
      }
      EXPECT_EQ(Sha256(img), before);
    }
  };
  run(kVolumes[2], patches16, std::size(patches16));
  run(kVolumes[4], patches32, std::size(patches32));
}

TEST(FatFs, FourKSectorsRefused) {
  TempDir dir;
  std::string img = dir.File("disk.img");
  ASSERT_TRUE(MakeVolume(img, 40960, 0x06, "-S 4096"));
  const std::string before = Sha256(img);
  SetDiskEnvironment(dir, img);
  {
    EngineSession engine;
    ASSERT_EQ(engine.Start(), ZK_OK);
    PART_INFO* pi = FindPart(kStart);
    ASSERT_NE(pi, nullptr);
    if (pi->Kind == PK_FAT || pi->Kind == PK_FAT32) {
      FILESYSTEM_BASE* base = nullptr;
      ASSERT_EQ(OpenFileSystem(pi, &base, FS_MODE_SHARED, 0, nullptr), ZK_OK);
      EXPECT_EQ(base->Init(), ZK_BOOT_SECTOR);
      CloseFileSystem(&base);
    }
  }
  EXPECT_EQ(Sha256(img), before);
}

TEST(FatFs, CyclicRootChainFallsBackToBootLabel) {
  TempDir dir;
  std::string img = dir.File("disk.img");
  const Volume& v = kVolumes[4];
  ASSERT_TRUE(MakeVolume(img, v.sectors, v.type, "-F 32 -s 1 -n BOOTLBL"));
  const std::string bootSector = ReadSectors(img, kStart, 1);
  const Geometry g = GeometryOf(bootSector);
  // Root cluster 2 continues into 3, which leads back to 2; the root's entries
  // end nowhere (no entry with first byte 0) and carry no label.
  const u32 root = Le32(bootSector, 0x2C);
  ASSERT_EQ(root, 2u);
  for (u32 i = 0; i < g.fats; ++i) {
    u64 fatSect = kStart + g.reserved + static_cast<u64>(i) * g.spf;
    std::string fat = ReadSectors(img, fatSect, 1);
    fat[8] = 3; fat[9] = fat[10] = fat[11] = 0;
    fat[12] = 2; fat[13] = fat[14] = fat[15] = 0;
    ASSERT_TRUE(WriteSectors(img, fatSect, fat));
  }
  u64 dataStart = kStart + g.reserved + static_cast<u64>(g.fats) * g.spf;
  std::string filler;
  for (u32 e = 0; e < 16; ++e) {
    std::string entry = "FILLER  TXT";
    entry += std::string(1, '\x20') + std::string(20, '\0');
    filler += entry;
  }
  ASSERT_TRUE(WriteSectors(img, dataStart, filler));
  ASSERT_TRUE(WriteSectors(img, dataStart + 1, filler));
  const std::string before = Sha256(img);
  SetDiskEnvironment(dir, img);
  {
    EngineSession engine;
    ASSERT_EQ(engine.Start(), ZK_OK);   // a label read never fails the start
    PART_INFO* pi = FindPart(kStart);
    ASSERT_NE(pi, nullptr);
    EXPECT_STREQ(pi->Label, "BOOTLBL");
    FILESYSTEM_BASE* base = nullptr;
    FAT_FILESYSTEM* fs = OpenFatFileSystem(pi, &base);
    ASSERT_NE(fs, nullptr);
    ASSERT_EQ(fs->Init(), ZK_OK);
    char name[11];
    bool found = true;
    EXPECT_EQ(fs->FindRootLabel(name, &found), ZK_INVALID_CLUSTER);
    CloseFileSystem(&base);
  }
  EXPECT_EQ(Sha256(img), before);
}

// A flush with the marks armed ends with clean FAT[0]/FAT[1] and the type byte as
// before; interrupted after each of its writes, the partition is never typed 0x3C
// while no FAT copy carries a mark (copy 0's first sector is marked first), a
// marked copy keeps the real type in FAT[1], and interrupted between the marks
// both copies carry them with the type 0x3C.
TEST(FatFs, ArmedFlushAndInterruptedMarks) {
  const Volume v = {"-F 16 -s 2", 40000, 0x04, ""};
  bool betweenMarks = false;
  for (u32 limit = 0; limit <= 13; ++limit) {
    SCOPED_TRACE(limit);
    TempDir dir;
    std::string img = dir.File("disk.img");
    ASSERT_TRUE(MakeVolume(img, v.sectors, v.type, v.args));
    const Geometry g = GeometryOf(ReadSectors(img, kStart, 1));
    SetDiskEnvironment(dir, img);
    ZKSTATUS flush = ZK_OK;
    {
      EngineSession engine;
      ASSERT_EQ(engine.Start(), ZK_OK);
      PART_INFO* pi = FindPart(kStart);
      ASSERT_NE(pi, nullptr);
      FILESYSTEM_BASE* base = nullptr;
      FAT_FILESYSTEM* fs = OpenFatFileSystem(pi, &base);
      ASSERT_NE(fs, nullptr);
      ASSERT_EQ(fs->Init(), ZK_OK);
      // Writes counted from here: 13 means none fails.
      if (limit < 13) SetDiskEnvironment(dir, img, "writes@0:" + std::to_string(limit));
      fs->marksArmed = 1;
      flush = fs->FlushFat();
      fs->marksArmed = 0;
      CloseFileSystem(&base);
    }
    const u8 type = static_cast<u8>(ReadSectors(img, 0, 1)[446 + 4]);
    std::string c0 = FatCopy(img, g, 0), c1 = FatCopy(img, g, 1);
    auto marked = [](const std::string& f) { return static_cast<u8>(f[0]) < 8; };
    // 0x3C never stands without a mark; a mark always keeps the real type.
    if (type == 0x3C) {
      EXPECT_TRUE(marked(c0) || marked(c1));
    }
    for (const std::string* c : {&c0, &c1}) {
      if (marked(*c)) {
        EXPECT_EQ(static_cast<u8>((*c)[2]), v.type);
      }
    }
    if (flush != ZK_OK && type == 0x3C && marked(c0) && c0 == c1) {
      betweenMarks = true;
      EXPECT_EQ(c0.substr(0, 4), std::string("\x01\x00\x04\x00", 4));
    }
    if (limit == 13) {
      EXPECT_EQ(flush, ZK_OK);
      EXPECT_EQ(type, v.type);
      EXPECT_EQ(c0.substr(0, 4), std::string("\xF8\xFF\xFF\xFF", 4));
      EXPECT_TRUE(c0 == c1);
      ExpectFsckClean(img, v.sectors, "armed flush");
    }
  }
  EXPECT_TRUE(betweenMarks);
}

// While the "no EA file" flag is set nothing reaches the FAT; ending that state
// writes what was held into every copy.
TEST(FatFs, NoEaFileHoldsWritesUntilEnded) {
  TempDir dir;
  std::string img = dir.File("disk.img");
  ASSERT_TRUE(MakeVolume(img, 40000, 0x04, "-F 16 -s 2"));
  const Geometry g = GeometryOf(ReadSectors(img, kStart, 1));
  const std::string before = Sha256(img);
  SetDiskEnvironment(dir, img);
  EngineSession engine;
  ASSERT_EQ(engine.Start(), ZK_OK);
  PART_INFO* pi = FindPart(kStart);
  ASSERT_NE(pi, nullptr);
  FILESYSTEM_BASE* base = nullptr;
  FAT_FILESYSTEM* fs = OpenFatFileSystem(pi, &base);
  ASSERT_NE(fs, nullptr);
  ASSERT_EQ(fs->Init(), ZK_OK);
  {
    fs->noEaFile = 1;
    FAT_NO_EA_SCOPE scope(fs);
    fs->volumeInfo->SetNextCluster(100, FAT_END_OF_CHAIN);
    EXPECT_EQ(fs->FlushFat(), ZK_OK);
    EXPECT_EQ(fs->WriteFat(0), ZK_OK);
    EXPECT_EQ(Sha256(img), before);
  }
  EXPECT_EQ(fs->noEaFile, 0u);
  CloseFileSystem(&base);
  std::string c0 = FatCopy(img, g, 0);
  EXPECT_EQ(Le16(c0, 200), 0xFFF8);
  EXPECT_TRUE(FatCopy(img, g, 1) == c0);
}

// A FAT32 flush rewrites the boot sector, its backup and FSInfo only where their
// bytes change: with writes to those sectors failing, a flush that changes nothing
// and one that only moves the free count both succeed, FSInfo and its backup copy
// still follow the FAT, and the volume stays as fsck.fat wants it.
TEST(FatFs, Fat32FlushWritesOnlyChangedBootSectors) {
  const Volume v = kVolumes[4];
  TempDir dir;
  std::string img = dir.File("disk.img");
  ASSERT_TRUE(MakeVolume(img, v.sectors, v.type, v.args));
  std::string host = dir.File("f");
  ASSERT_TRUE(WriteFile(host, std::string(5000, 'x')));
  ASSERT_TRUE(McopyIn(img, kStart, host, "/X.BIN"));
  const Geometry g = GeometryOf(ReadSectors(img, kStart, 1));
  ASSERT_TRUE(g.fat32);
  FsckFatCounts fsck;
  ASSERT_TRUE(FsckFatCountsOf(img, kStart, v.sectors, fsck));
  const std::string boot = std::to_string(kStart) + ",write@0:" + std::to_string(kStart + 6);
  const std::string reserved =
      std::to_string(kStart) + "-" + std::to_string(kStart + g.reserved - 1);
  auto freeCount = [&](u32 sector) { return Le32(ReadSectors(img, kStart + sector, 1), 488); };
  SetDiskEnvironment(dir, img);
  {
    EngineSession engine;
    ASSERT_EQ(engine.Start(), ZK_OK);
    PART_INFO* pi = FindPart(kStart);
    ASSERT_NE(pi, nullptr);
    FILESYSTEM_BASE* base = nullptr;
    FAT_FILESYSTEM* fs = OpenFatFileSystem(pi, &base);
    ASSERT_NE(fs, nullptr);
    ASSERT_EQ(fs->Init(), ZK_OK);
    ASSERT_TRUE(fs->backupMatches);
    // The first flush may set the next-free hint; the second has nothing to change.
    ASSERT_EQ(fs->FlushFat(), ZK_OK);
    const std::string settled = ReadSectors(img, kStart, g.reserved);
    SetDiskEnvironment(dir, img, "write@0:" + reserved);
    EXPECT_EQ(fs->FlushFat(), ZK_OK);
    // One cluster taken: FSInfo and its copy change, the boot sectors do not.
    const u32 taken = fs->volumeInfo->FirstFreeCluster();
    SetDiskEnvironment(dir, img, "write@0:" + boot);
    fs->volumeInfo->SetNextCluster(taken, FAT_END_OF_CHAIN);
    EXPECT_EQ(fs->FlushFat(), ZK_OK);
    EXPECT_EQ(freeCount(1), fsck.total - fsck.used - 1);
    EXPECT_EQ(freeCount(7), fsck.total - fsck.used - 1);
    fs->volumeInfo->SetNextCluster(taken, 0);
    EXPECT_EQ(fs->FlushFat(), ZK_OK);
    SetDiskEnvironment(dir, img, "write@0:" + reserved);
    EXPECT_EQ(fs->FlushFat(), ZK_OK);
    EXPECT_TRUE(ReadSectors(img, kStart, g.reserved) == settled);
    SetDiskEnvironment(dir, img);
    CloseFileSystem(&base);
  }
  EXPECT_EQ(freeCount(1), fsck.total - fsck.used);
  EXPECT_TRUE(ReadSectors(img, kStart + 6, 1) == ReadSectors(img, kStart, 1));
  EXPECT_TRUE(ReadSectors(img, kStart + 7, 1) == ReadSectors(img, kStart + 1, 1));
  ExpectCopiesEqual(img, g, "after the flushes");
  ExpectFsckClean(img, v.sectors, "flushes");
}

// The FAT16 volume of 4,085 clusters (made at 4,093 and lowered by 8 sectors)
// opens as FAT16 and writes back byte for byte.
TEST(FatFs, Fat16Of4085Clusters) {
  TempDir dir;
  std::string img = dir.File("disk.img");
  // 4,093 clusters of one sector: mkfs.fat picks its FAT size; then the 16-bit
  // total drops by 8 sectors.
  ASSERT_TRUE(MakeVolume(img, 4160, 0x04, "-F 16 -s 1"));
  std::string boot = ReadSectors(img, kStart, 1);
  Geometry g = GeometryOf(boot);
  u32 firstData = g.reserved + g.fats * g.spf + g.rootSectors;
  u32 total = firstData + 4085;
  boot[0x13] = static_cast<char>(total & 0xFF);
  boot[0x14] = static_cast<char>(total >> 8);
  ASSERT_TRUE(WriteSectors(img, kStart, boot));
  FsckFatCounts fsck;
  ASSERT_TRUE(FsckFatCountsOf(img, kStart, total, fsck));
  ASSERT_EQ(fsck.total, 4085u);
  const std::string fats = ReadSectors(img, kStart + g.reserved, g.fats * g.spf);
  SetDiskEnvironment(dir, img);
  {
    EngineSession engine;
    ASSERT_EQ(engine.Start(), ZK_OK);
    PART_INFO* pi = FindPart(kStart);
    ASSERT_NE(pi, nullptr);
    FILESYSTEM_BASE* base = nullptr;
    FAT_FILESYSTEM* fs = OpenFatFileSystem(pi, &base);
    ASSERT_NE(fs, nullptr);
    ASSERT_EQ(fs->Init(), ZK_OK);
    EXPECT_EQ(fs->volumeInfo->fatType, FAT_TYPE_16);
    EXPECT_EQ(fs->volumeInfo->clusterCount, 4085u);
    EXPECT_EQ(fs->WriteFat(0), ZK_OK);
    CloseFileSystem(&base);
  }
  EXPECT_TRUE(ReadSectors(img, kStart + g.reserved, g.fats * g.spf) == fats);
}

// A new serial reaches the boot sector (and the FAT32 backup) as blkid reads it;
// geometry equal to the disk record's writes nothing, other values reach the BPB.
TEST(FatFs, SerialAndGeometry) {
  for (const Volume& c : {kVolumes[2], kVolumes[4]}) {
    SCOPED_TRACE(c.args);
    TempDir dir;
    std::string img = dir.File("disk.img");
    ASSERT_TRUE(MakeVolume(img, c.sectors, c.type, c.args));
    const Geometry g = GeometryOf(ReadSectors(img, kStart, 1));
    SetDiskEnvironment(dir, img);
    {
      EngineSession engine;
      ASSERT_EQ(engine.Start(), ZK_OK);
      PART_INFO* pi = FindPart(kStart);
      ASSERT_NE(pi, nullptr);
      FILESYSTEM_BASE* base = nullptr;
      FAT_FILESYSTEM* fs = OpenFatFileSystem(pi, &base);
      ASSERT_NE(fs, nullptr);
      ASSERT_EQ(fs->Init(), ZK_OK);
      const std::string before = Sha256(img);
      EXPECT_EQ(fs->SetGeometry(pi->Disk->Heads, pi->Disk->SectorsPerTrack), ZK_OK);
      EXPECT_EQ(Sha256(img), before);
      EXPECT_EQ(fs->SetSerialNumber(0x11223344), ZK_OK);
      EXPECT_EQ(pi->Serial, 0x11223344u);
      EXPECT_EQ(fs->GetSerialNumber(), 0x11223344u);
      EXPECT_EQ(fs->SetGeometry(128, 32), ZK_OK);
      CloseFileSystem(&base);
    }
    std::string boot = ReadSectors(img, kStart, 1);
    EXPECT_EQ(Le16(boot, 0x18), 32u);
    EXPECT_EQ(Le16(boot, 0x1A), 128u);
    EXPECT_EQ(Blkid(img)["UUID"], "1122-3344");
    ExpectFsckClean(img, c.sectors, "serial");
    ExpectCopiesEqual(img, g, "serial");
    if (g.fat32) {
      EXPECT_TRUE(ReadSectors(img, kStart + 6, 1) == boot);
    }
  }
}

// A geometry change rewrites an existing boot-sector copy file with the new boot
// sector and never makes one where there is none, even in a folder made for it.
TEST(FatFs, GeometryChangeRewritesOnlyExistingBootSectorCopies) {
  const Volume& c = kVolumes[2];
  TempDir dir;
  std::string img = dir.File("disk.img");
  ASSERT_TRUE(MakeVolume(img, c.sectors, c.type, c.args));
  ASSERT_TRUE(WriteFile(dir.File("copy"), std::string(512, 'x')));
  ASSERT_TRUE(MmdIn(img, kStart, "/$WIN_NT$.~BT"));
  ASSERT_TRUE(MmdIn(img, kStart, "/CMDCONS"));
  ASSERT_TRUE(McopyIn(img, kStart, dir.File("copy"), "/CMDCONS/BOOTSECT.DAT"));
  SetDiskEnvironment(dir, img);
  {
    EngineSession engine;
    ASSERT_EQ(engine.Start(), ZK_OK);
    PART_INFO* pi = FindPart(kStart);
    ASSERT_NE(pi, nullptr);
    FILESYSTEM_BASE* base = nullptr;
    FAT_FILESYSTEM* fs = OpenFatFileSystem(pi, &base);
    ASSERT_NE(fs, nullptr);
    ASSERT_EQ(fs->Init(), ZK_OK);
    EXPECT_EQ(fs->SetGeometry(128, 32), ZK_OK);
    CloseFileSystem(&base);
  }
  const std::string boot = ReadSectors(img, kStart, 1);
  EXPECT_EQ(Le16(boot, 0x1A), 128u);
  std::string copy;
  ASSERT_TRUE(McopyOut(img, kStart, "/CMDCONS/BOOTSECT.DAT", copy));
  EXPECT_TRUE(copy == boot);
  EXPECT_FALSE(McopyOut(img, kStart, "/$WIN_NT$.~BT/BOOTSECT.DAT", copy));
  ExpectFsckClean(img, c.sectors, "geometry");
}

// FAT32 WriteFat of two copies: interrupted after any write, the copies differ
// only while the extended flags turn mirroring off with a complete copy active
// (0x81 while copy 0 is written, 0x80 while copy 1 is); 0 again at the end.
TEST(FatFs, Fat32WriteFatActiveCopyAlwaysComplete) {
  const Volume& v = kVolumes[4];
  bool saw81 = false, saw80 = false, finished = false;
  for (u32 limit = 0; limit <= 16 && !finished; ++limit) {
    SCOPED_TRACE(limit);
    TempDir dir;
    std::string img = dir.File("disk.img");
    ASSERT_TRUE(MakeVolume(img, v.sectors, v.type, v.args));
    const Geometry g = GeometryOf(ReadSectors(img, kStart, 1));
    const std::string oldFat = FatCopy(img, g, 0);
    SetDiskEnvironment(dir, img);
    ZKSTATUS rc = ZK_OK;
    {
      EngineSession engine;
      ASSERT_EQ(engine.Start(), ZK_OK);
      PART_INFO* pi = FindPart(kStart);
      ASSERT_NE(pi, nullptr);
      FILESYSTEM_BASE* base = nullptr;
      FAT_FILESYSTEM* fs = OpenFatFileSystem(pi, &base);
      ASSERT_NE(fs, nullptr);
      ASSERT_EQ(fs->Init(), ZK_OK);
      fs->volumeInfo->SetNextCluster(100, FAT_END_OF_CHAIN);
      SetDiskEnvironment(dir, img, "writes@0:" + std::to_string(limit));
      rc = fs->WriteFat(0);
      CloseFileSystem(&base);
    }
    const std::string c0 = FatCopy(img, g, 0), c1 = FatCopy(img, g, 1);
    const u16 flags = Le16(ReadSectors(img, kStart, 1), 0x28);
    if (flags == 0x81) saw81 = true;
    if (flags == 0x80) saw80 = true;
    if (c0 != c1) {
      ASSERT_TRUE(flags & 0x80) << std::hex << flags;
      const std::string& active = (flags & 0x0F) == 0 ? c0 : c1;
      EXPECT_TRUE(active == oldFat || Le32(active, 400) == 0x0FFFFFF8);
    }
    if (rc == ZK_OK) {
      finished = true;
      EXPECT_EQ(flags, 0u);
      EXPECT_EQ(Le32(c0, 400), 0x0FFFFFF8u);
      EXPECT_TRUE(c0 == c1);
      EXPECT_TRUE(ReadSectors(img, kStart + 6, 1) == ReadSectors(img, kStart, 1));
    }
  }
  EXPECT_TRUE(finished);
  EXPECT_TRUE(saw81);
  EXPECT_TRUE(saw80);
}
