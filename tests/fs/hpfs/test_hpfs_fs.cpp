// The HPFS volume class over synthetic volumes from make_hpfs.py (kept here; no
// Linux tool makes HPFS): the used map against what the generator marked, the
// bad-block list, the boot-sector fields, and damaged volumes that must give an
// error with nothing written.
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "engine/disk/PI.h"
#include "engine/fsbase/BadSect.h"
#include "engine/fsbase/FsFactory.h"
#include "engine/fsbase/UsageBitmap.h"
#include "fs/hpfs/HpfsFs.h"
#include "support/TestSupport.h"
#include "support/disk_Engine.h"

using namespace zktest;

namespace {

constexpr u32 kStart = 4096;

// What the generator says it made.
struct Layout {
  std::vector<std::pair<u32, u32>> used;
  std::vector<u32> bad, badBlocks, bitmaps;
  u32 bandList = 0;
  bool ok = false;
  bool IsUsed(u32 s) const {
    for (auto& r : used)
      if (s >= r.first && s < r.first + r.second) return true;
    return false;
  }
  u64 UsedCount() const {
    u64 n = 0;
    for (auto& r : used) n += r.second;
    return n;
  }
};

// A disk whose second partition (type 7, `sects`) holds a generated volume.
Layout MakeHpfs(const TempDir& dir, std::string& image, u32 total, const std::string& extra,
                u32 sects = 0) {
  if (!sects) sects = total;
  image = dir.File("hpfs disk.img");
  Layout l;
  if (!MakeImage(image, (u64(kStart) + sects + 2048) * 512,
                 "label: dos\n2048,2048,83\n" + std::to_string(kStart) + "," +
                     std::to_string(sects) + ",7\n"))
    return l;
  RunResult r = RunOk("python3 " + Quote(std::string(ZK_SOURCE_DIR) + "/tests/fs/hpfs/make_hpfs.py") +
                      " " + Quote(image) + " --start " + std::to_string(kStart) + " --total " +
                      std::to_string(total) + " --sectors " + std::to_string(sects) + " " + extra);
  if (r.status != 0) return l;
  std::istringstream in(r.output);
  for (std::string word; in >> word;) {
    u64 a = 0, b = 0;
    if (word == "used") {
      in >> a >> b;
      l.used.push_back({u32(a), u32(b)});
    } else if (word == "bad") {
      in >> a;
      l.bad.push_back(u32(a));
    } else if (word == "badblock") {
      in >> a;
      l.badBlocks.push_back(u32(a));
    } else if (word == "bitmap") {
      in >> a >> b;
      l.bitmaps.push_back(u32(b));
    } else if (word == "bandlist") {
      in >> a;
      l.bandList = u32(a);
    }
  }
  l.ok = MarkPreferenceSector(image);
  return l;
}

struct OpenHpfs {
  explicit OpenHpfs(PART_INFO* pi) {
    if (pi && OpenFileSystem(pi, &base, FS_MODE_SHARED, 0, nullptr) == ZK_OK)
      fs = dynamic_cast<HPFS_FILESYSTEM*>(base);
  }
  ~OpenHpfs() {
    if (base) CloseFileSystem(&base);
  }
  FILESYSTEM_BASE* base = nullptr;
  HPFS_FILESYSTEM* fs = nullptr;
};

PART_INFO* StartOn(const TempDir& dir, const std::string& image, EngineSession& engine) {
  SetDiskEnvironment(dir, image);
  EXPECT_EQ(engine.Start(), ZK_OK);
  PART_INFO* pi = PartitionAt(kStart);
  EXPECT_NE(pi, nullptr);
  if (pi) {
    EXPECT_EQ(pi->Kind, PK_HPFS);
  }
  return pi;
}

u32 U32At(const std::string& s, size_t at) {
  u32 v = 0;
  std::memcpy(&v, s.data() + at, 4);
  return v;
}

// Whether the band bitmaps on disk mark the sector free.
bool FreeOnDisk(const std::string& image, const Layout& l, u32 s) {
  const std::string bits = ReadSectors(image, kStart + l.bitmaps[s / 16384], 4);
  const u32 i = s % 16384;
  return (u8(bits[i / 8]) >> (i % 8)) & 1;
}

}  // namespace

// The map is exactly what the bitmaps mark used, bad sectors free: a partial last
// band, an exact multiple of a band, one sector more, and a sparse volume of more
// than 512 bands that reads the second band-list block.
TEST(HpfsFs, GenerateBitmapMarksWhatTheBitmapsMark) {
  struct Case {
    u32 total, bad;
  } cases[] = {{40000, 5}, {32768, 0}, {32769, 0}, {8404993, 511}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.total);
    TempDir dir;
    std::string image;
    Layout l = MakeHpfs(dir, image, c.total, "--bad " + std::to_string(c.bad));
    ASSERT_TRUE(l.ok);
    EngineSession engine;
    PART_INFO* pi = StartOn(dir, image, engine);
    ASSERT_NE(pi, nullptr);
    OpenHpfs h(pi);
    ASSERT_NE(h.fs, nullptr);
    USAGE_BITMAP* map = nullptr;
    ASSERT_EQ(h.fs->GenerateBitmap(&map, 0), ZK_OK);
    ASSERT_NE(map, nullptr);
    EXPECT_EQ(map->unitCount, c.total);
    EXPECT_EQ(map->sectorsPerUnit, 1u);
    EXPECT_EQ(map->GetTotalSetCount(), l.UsedCount());
    for (auto& r : l.used) {
      EXPECT_EQ(map->GetSetCount(r.first, r.first + r.second - 1, r.second), r.second)
          << r.first << "+" << r.second;
    }
    for (u32 b : l.bad) EXPECT_FALSE(map->IsSet(b)) << b;
    EXPECT_TRUE(map->IsSet(c.total - 1));
    BAD_SECT_LIST listed;
    EXPECT_EQ(h.fs->GetBadSectors(&listed), ZK_OK);
    ASSERT_EQ(listed.GetCount(), c.bad);
    for (u32 i = 0; i < c.bad; ++i) EXPECT_EQ(listed.GetAt(i), l.bad[i]);
  }
}

// The 512th bad sector takes a new list block from free space, linked from the full
// one; adding sectors already listed writes nothing.
TEST(HpfsFs, AddBadSectorsGrowsTheChain) {
  TempDir dir;
  std::string image;
  Layout l = MakeHpfs(dir, image, 40000, "--bad 511");
  ASSERT_TRUE(l.ok);
  ASSERT_EQ(l.badBlocks.size(), 1u);
  EngineSession engine;
  PART_INFO* pi = StartOn(dir, image, engine);
  ASSERT_NE(pi, nullptr);
  OpenHpfs h(pi);
  ASSERT_NE(h.fs, nullptr);
  const std::string before = Sha256(image);
  BAD_SECT_LIST again;
  // Listed ones, and one past the volume, which holds nothing to keep.
  for (u32 b : {l.bad[0], l.bad[300], l.bad[510], 40000u}) ASSERT_EQ(again.Add(b), ZK_OK);
  EXPECT_EQ(h.fs->AddBadSectors(&again), ZK_OK);
  EXPECT_EQ(Sha256(image), before);
  BAD_SECT_LIST empty;
  EXPECT_EQ(h.fs->AddBadSectors(&empty), ZK_OK);
  EXPECT_EQ(h.fs->AddBadSectors(nullptr), 6u);
  EXPECT_EQ(Sha256(image), before);

  const u32 fresh = 30001;
  ASSERT_FALSE(l.IsUsed(fresh));
  BAD_SECT_LIST one;
  ASSERT_EQ(one.Add(fresh), ZK_OK);
  ASSERT_EQ(one.Add(l.bad[7]), ZK_OK);
  EXPECT_EQ(h.fs->AddBadSectors(&one), ZK_OK);

  const std::string super = ReadSectors(image, kStart + 16, 1);
  EXPECT_EQ(U32At(super, 20), 512u);
  const std::string first = ReadSectors(image, kStart + l.badBlocks[0], 4);
  const u32 link = U32At(first, 0);
  ASSERT_NE(link, 0u);
  for (u32 s = link; s < link + 4; ++s) {
    EXPECT_FALSE(l.IsUsed(s)) << "new block over used sector " << s;
    EXPECT_FALSE(FreeOnDisk(image, l, s)) << s;
  }
  for (u32 i = 0; i < 511; ++i) ASSERT_EQ(U32At(first, 4 + 4 * i), l.bad[i]);
  const std::string second = ReadSectors(image, kStart + link, 4);
  EXPECT_EQ(U32At(second, 0), 0u);
  EXPECT_EQ(U32At(second, 4), fresh);
  EXPECT_EQ(U32At(second, 8), 0u);
  EXPECT_FALSE(FreeOnDisk(image, l, fresh));
  BAD_SECT_LIST listed;
  EXPECT_EQ(h.fs->GetBadSectors(&listed), ZK_OK);
  EXPECT_EQ(listed.GetCount(), 512u);
  EXPECT_TRUE(listed.Contains(fresh));
  USAGE_BITMAP* map = nullptr;
  ASSERT_EQ(h.fs->GenerateBitmap(&map, 0), ZK_OK);
  EXPECT_FALSE(map->IsSet(fresh));
  EXPECT_TRUE(map->IsSet(link));
}

// The new list block is taken from space that none of the sectors being added lies in.
TEST(HpfsFs, NewListBlockAvoidsTheSectorsBeingAdded) {
  TempDir dir;
  std::string image;
  Layout l = MakeHpfs(dir, image, 40000, "--bad 511");
  ASSERT_TRUE(l.ok);
  EngineSession engine;
  PART_INFO* pi = StartOn(dir, image, engine);
  ASSERT_NE(pi, nullptr);
  OpenHpfs h(pi);
  ASSERT_NE(h.fs, nullptr);
  u32 firstFree = 0;
  ASSERT_EQ(h.fs->FindFreeRun(&firstFree, 4), ZK_OK);
  BAD_SECT_LIST add;
  ASSERT_EQ(add.Add(30001), ZK_OK);
  ASSERT_EQ(add.Add(firstFree + 1), ZK_OK);
  EXPECT_EQ(h.fs->AddBadSectors(&add), ZK_OK);
  const u32 link = U32At(ReadSectors(image, kStart + l.badBlocks[0], 4), 0);
  ASSERT_NE(link, 0u);
  EXPECT_TRUE(link > firstFree + 1 || link + 4 <= firstFree + 1) << link;
  BAD_SECT_LIST listed;
  EXPECT_EQ(h.fs->GetBadSectors(&listed), ZK_OK);
  EXPECT_EQ(listed.GetCount(), 513u);
  EXPECT_TRUE(listed.Contains(firstFree + 1));
}

// Clearing a two-block list frees every entry and the second block; the first block
// stays, empty, and the count is 0.
TEST(HpfsFs, ClearBadSectorsOnTwoBlocks) {
  TempDir dir;
  std::string image;
  Layout l = MakeHpfs(dir, image, 40000, "--bad 600");
  ASSERT_TRUE(l.ok);
  ASSERT_EQ(l.badBlocks.size(), 2u);
  EngineSession engine;
  PART_INFO* pi = StartOn(dir, image, engine);
  ASSERT_NE(pi, nullptr);
  OpenHpfs h(pi);
  ASSERT_NE(h.fs, nullptr);
  for (u32 b : l.bad) ASSERT_FALSE(FreeOnDisk(image, l, b));
  EXPECT_EQ(h.fs->ClearBadSectors(), ZK_OK);
  EXPECT_EQ(U32At(ReadSectors(image, kStart + 16, 1), 20), 0u);
  for (u32 b : l.bad) EXPECT_TRUE(FreeOnDisk(image, l, b)) << b;
  for (u32 s = l.badBlocks[1]; s < l.badBlocks[1] + 4; ++s) EXPECT_TRUE(FreeOnDisk(image, l, s));
  for (u32 s = l.badBlocks[0]; s < l.badBlocks[0] + 4; ++s) EXPECT_FALSE(FreeOnDisk(image, l, s));
  EXPECT_EQ(ReadSectors(image, kStart + l.badBlocks[0], 4), std::string(2048, '\0'));
  USAGE_BITMAP* map = nullptr;
  ASSERT_EQ(h.fs->GenerateBitmap(&map, 0), ZK_OK);
  EXPECT_EQ(map->GetTotalSetCount(), l.UsedCount() - 4);
  EXPECT_EQ(h.fs->ClearBadSectors(), ZK_OK);   // nothing listed: nothing to do

  // SetBadSectors takes absolute sectors and replaces the list.
  BAD_SECT_LIST list;
  ASSERT_EQ(list.Add(kStart + 20001), ZK_OK);
  EXPECT_EQ(h.fs->SetBadSectors(&list), ZK_OK);
  BAD_SECT_LIST listed;
  EXPECT_EQ(h.fs->GetBadSectors(&listed), ZK_OK);
  ASSERT_EQ(listed.GetCount(), 1u);
  EXPECT_EQ(listed.GetAt(0), 20001u);
  EXPECT_EQ(h.fs->SetBadSectors(nullptr), 6u);
}

// The boot-sector fields: each call changes only its own bytes.
TEST(HpfsFs, BootFieldsChangeAlone) {
  TempDir dir;
  std::string image;
  Layout l = MakeHpfs(dir, image, 40000, "--bad 3 --serial 0x11223344 --label 'MY VOL'");
  ASSERT_TRUE(l.ok);
  EngineSession engine;
  PART_INFO* pi = StartOn(dir, image, engine);
  ASSERT_NE(pi, nullptr);
  OpenHpfs h(pi);
  ASSERT_NE(h.fs, nullptr);
  EXPECT_EQ(h.fs->GetSerialNumber(), 0x11223344u);
  char label[32];
  std::memset(label, 'x', sizeof label);
  EXPECT_EQ(h.fs->GetVolumeLabel(label, sizeof label), ZK_OK);
  EXPECT_STREQ(label, "MY VOL     ");
  std::memset(label, 'x', sizeof label);
  EXPECT_EQ(hpfsGetVolumeLabel(pi, label, 4), ZK_OK);
  EXPECT_STREQ(label, "MY ");
  EXPECT_EQ(label[4], 'x');
  EXPECT_EQ(hpfsGetVolumeLabel(nullptr, label, 4), 4u);
  EXPECT_EQ(h.fs->GetVolumeLabel(nullptr, 4), 4u);

  struct Step {
    const char* what;
    size_t at;
    std::string bytes;
  } steps[] = {{"hidden", 28, std::string("\x00\x10\x00\x00", 4)},
               {"geometry", 24, std::string("\x20\x00\x40\x00", 4)},
               {"serial", 39, std::string("\xEF\xBE\xAD\xDE", 4)}};
  std::string whole = ReadSectors(image, kStart, 40000);
  // The generator wrote hidden = 4096 already: make the call visible.
  whole[28] = 0;
  whole[29] = 0;
  ASSERT_TRUE(WriteSectors(image, kStart, whole.substr(0, 512)));
  for (const Step& s : steps) {
    SCOPED_TRACE(s.what);
    ZKSTATUS rc = 1;
    if (std::string(s.what) == "hidden") rc = h.fs->UpdateHiddenSectors();
    if (std::string(s.what) == "geometry") rc = h.fs->SetGeometry(64, 32);
    if (std::string(s.what) == "serial") rc = h.fs->SetSerialNumber(0xDEADBEEF);
    ASSERT_EQ(rc, ZK_OK);
    whole.replace(s.at, s.bytes.size(), s.bytes);
    EXPECT_TRUE(ReadSectors(image, kStart, 40000) == whole);
  }
  EXPECT_EQ(+pi->Serial, 0xDEADBEEFu);
  EXPECT_EQ(h.fs->SetSerialNumber(0), ZK_OK);
  EXPECT_NE(+pi->Serial, 0xDEADBEEFu);
  EXPECT_EQ(h.fs->GetSerialNumber(), +pi->Serial);
}

// A bad sector of the move target under used data gives 122 and no map; the
// partition's own bad sectors count where the target overlaps it.
TEST(HpfsFs, MoveTargetBadSectorUnderUsedData) {
  TempDir dir;
  std::string image;
  Layout l = MakeHpfs(dir, image, 40000, "--bad 3", 48000);
  ASSERT_TRUE(l.ok);
  EngineSession engine;
  PART_INFO* pi = StartOn(dir, image, engine);
  ASSERT_NE(pi, nullptr);
  OpenHpfs h(pi);
  ASSERT_NE(h.fs, nullptr);
  PART_INFO target = *pi;
  target.StartSect = 60000;   // apart from the partition
  USAGE_BITMAP* map = nullptr;
  BAD_SECT_LIST free;
  ASSERT_EQ(free.Add(target.StartSect + 30001), ZK_OK);
  EXPECT_EQ(h.fs->GenerateBitmapWithBadList(&map, &free, &target), ZK_OK);
  EXPECT_NE(map, nullptr);
  EXPECT_EQ(h.fs->GenerateBitmapWithBadList(&map, nullptr, &target), 6u);
  BAD_SECT_LIST under;
  ASSERT_EQ(under.Add(target.StartSect + l.used[2].first), ZK_OK);
  EXPECT_EQ(h.fs->GenerateBitmapWithBadList(&map, &under, &target), 122u);
  EXPECT_EQ(map, nullptr);
  EXPECT_EQ(h.fs->usageMap, nullptr);
  // Moved up by 4000 sectors: the own bad sector 4000 lies under the target's sector 0.
  target.StartSect = kStart + 4000;
  ASSERT_EQ(l.bad[0], 4000u);
  BAD_SECT_LIST none;
  EXPECT_EQ(h.fs->GenerateBitmapWithBadList(&map, &none, &target), 122u);
  EXPECT_TRUE(none.Contains(kStart + 4000));
  BAD_SECT_LIST ranged;
  EXPECT_EQ(h.fs->ListBadSectorsInRange(&ranged, kStart + 4001, kStart + 4006), ZK_OK);
  ASSERT_EQ(ranged.GetCount(), 2u);
  EXPECT_EQ(ranged.GetAt(0), kStart + 4003);
}

TEST(HpfsFs, FreeRunsAndRanges) {
  TempDir dir;
  std::string image;
  Layout l = MakeHpfs(dir, image, 40000, "");
  ASSERT_TRUE(l.ok);
  EngineSession engine;
  PART_INFO* pi = StartOn(dir, image, engine);
  ASSERT_NE(pi, nullptr);
  OpenHpfs h(pi);
  ASSERT_NE(h.fs, nullptr);
  // The expected answer from the generator's layout: whole bytes, within a band.
  auto expected = [&](u32 n) -> u32 {
    for (u32 s = 0; s + n <= 40000; ++s) {
      bool ok = (s / 16384) == ((s + n - 1) / 16384);
      for (u32 k = 0; ok && k < n; ++k) ok = !l.IsUsed(s + k);
      if (ok) return s;
    }
    return 0;
  };
  u32 first = 0;
  EXPECT_EQ(h.fs->FindFreeRun(&first, 0), 1046u);
  for (u32 n : {1u, 4u, 30u}) {
    ASSERT_EQ(h.fs->FindFreeRun(&first, n), ZK_OK) << n;
    EXPECT_EQ(first, expected(n)) << n;
  }
  EXPECT_EQ(h.fs->FindFreeRun(&first, 16385), 1046u);
  EXPECT_EQ(h.fs->SetBitmapRange(40000, 1, true), 967u);
  // A run across a band edge and to the volume's end, inside bytes and over whole ones.
  ASSERT_FALSE(l.IsUsed(16377) || l.IsUsed(16388));
  ASSERT_EQ(h.fs->MarkSectorsUsed(16378, 10), ZK_OK);
  ASSERT_EQ(h.fs->MarkSectorsUsed(39990, 100), ZK_OK);
  USAGE_BITMAP* map = nullptr;
  ASSERT_EQ(h.fs->GenerateBitmap(&map, 0), ZK_OK);
  EXPECT_EQ(map->GetSetCount(16378, 16387, 100), 10u);
  EXPECT_FALSE(map->IsSet(16377));
  EXPECT_FALSE(map->IsSet(16388));
  EXPECT_EQ(map->GetSetCount(39990, 39999, 100), 10u);
  ASSERT_EQ(h.fs->MarkSectorsFree(16379, 8), ZK_OK);
  ASSERT_EQ(h.fs->GenerateBitmap(&map, 0), ZK_OK);
  EXPECT_EQ(map->GetSetCount(16378, 16387, 100), 2u);
  EXPECT_TRUE(map->IsSet(16378));
  EXPECT_TRUE(map->IsSet(16387));
}

TEST(HpfsFs, SpareBlockFlush) {
  TempDir dir;
  std::string image;
  Layout l = MakeHpfs(dir, image, 40000, "");
  ASSERT_TRUE(l.ok);
  EngineSession engine;
  PART_INFO* pi = StartOn(dir, image, engine);
  ASSERT_NE(pi, nullptr);
  OpenHpfs h(pi);
  ASSERT_NE(h.fs, nullptr);
  const std::string before = Sha256(image);
  EXPECT_EQ(h.fs->FlushSpareBlock(), ZK_OK);
  EXPECT_EQ(Sha256(image), before);
  h.fs->spareBlock[8] |= 0x3;
  EXPECT_EQ(h.fs->FlushSpareBlock(), ZK_OK);
  const std::string spare = ReadSectors(image, kStart + 17, 1);
  EXPECT_EQ(u8(spare[8]), 0x2);
  EXPECT_EQ(U32At(spare, 0), 0xF9911849u);
}

// Damaged volumes: an error, never a hang or a write; the label stays within its
// 11 bytes when the boot sector holds no NUL.
TEST(HpfsFs, HostileVolumesWriteNothing) {
  struct Case {
    const char* damage;
    bool bands;   // the band walk is refused
    bool chain;   // the bad-block walk is refused
  } cases[] = {{"total-past", true, true},
               {"total-zero", true, true},
               {"cycle", false, true},
               {"bandlist-zero", true, false}};
  for (const Case& c : cases) {
    const char* damage = c.damage;
    SCOPED_TRACE(damage);
    TempDir dir;
    std::string image;
    Layout l = MakeHpfs(dir, image, 40000, std::string("--bad 600 --damage ") + damage);
    ASSERT_TRUE(l.ok);
    EngineSession engine;
    PART_INFO* pi = StartOn(dir, image, engine);
    ASSERT_NE(pi, nullptr);
    OpenHpfs h(pi);
    ASSERT_NE(h.fs, nullptr);
    const std::string before = Sha256(image);
    USAGE_BITMAP* map = nullptr;
    EXPECT_EQ(h.fs->GenerateBitmap(&map, 0), 102u);
    EXPECT_EQ(map, nullptr);
    BAD_SECT_LIST add;
    ASSERT_EQ(add.Add(30001), ZK_OK);
    EXPECT_EQ(h.fs->AddBadSectors(&add), 102u);
    EXPECT_EQ(h.fs->ClearBadSectors(), 102u);
    if (c.bands) {
      EXPECT_EQ(h.fs->MarkSectorsUsed(30001, 4), 102u);
      u32 first = 0;
      EXPECT_EQ(h.fs->FindFreeRun(&first, 4), 102u);
    }
    if (c.chain) {
      BAD_SECT_LIST listed;
      EXPECT_EQ(h.fs->GetBadSectors(&listed), 102u);
      EXPECT_EQ(h.fs->ListBadSectorsInRange(&listed, 0, 0xFFFFFFFF), 102u);
    }
    EXPECT_EQ(Sha256(image), before);
  }
  TempDir dir;
  std::string image;
  Layout l = MakeHpfs(dir, image, 40000, "--damage no-nul --label ABCDEFGHIJK");
  ASSERT_TRUE(l.ok);
  EngineSession engine;
  PART_INFO* pi = StartOn(dir, image, engine);
  ASSERT_NE(pi, nullptr);
  OpenHpfs h(pi);
  ASSERT_NE(h.fs, nullptr);
  char label[300];
  std::memset(label, 'x', sizeof label);
  EXPECT_EQ(h.fs->GetVolumeLabel(label, sizeof label), ZK_OK);
  EXPECT_STREQ(label, "ABCDEFGHIJK");
  std::memset(label, 'x', sizeof label);
  EXPECT_EQ(hpfsGetVolumeLabel(pi, label, sizeof label), ZK_OK);
  EXPECT_STREQ(label, "ABCDEFGHIJK");
}
