// LILO fixtures written onto an ext2 partition: addresses relocated after a move,
// root devices renumbered, and hostile chains that end with a status.
#include <gtest/gtest.h>

#include <cstring>

#include "bootconfig/BootNumbers.h"
#include "bootconfig/Lilo.h"
#include "bootfiles_Disks.h"
#include "engine/disk/Disk.h"
#include "engine/disk/PI.h"
#include "engine/windows/OsGates.h"

namespace {
using namespace zktest;

// No data is moved: the pieces lie at kNew from the start, while their addresses still count from
// kOld, 3096. Relocating must add 1000 to each address in the old range, 3096 to 19479.
constexpr u32 kNew = 4096, kSectors = 16384, kShift = 1000, kOld = kNew - kShift;
// Partition-relative places of the pieces, in the free end of the volume.
constexpr u32 kTable = 16000, kMap1 = 16010, kMap2 = 16011, kImage = 16020, kText = 16021,
              kRoot = 16022, kList = 16030, kFurther = 16031;

// LILO's five-byte linear address: low 16 bits, flags with the disk, bits 16 to 23, then the
// count. Sector 20096 is 0x4E80 and gives 80 4E C0 00 01.
std::string Linear(u32 sector, u32 disk = 0, u8 count = 1) {
  std::string a(5, '\0');
  a[0] = static_cast<char>(sector);
  a[1] = static_cast<char>(sector >> 8);
  a[2] = static_cast<char>(0xC0 | disk);
  a[3] = static_cast<char>(sector >> 16);
  a[4] = static_cast<char>(count);
  return a;
}
std::string Chs(u32 sector, u8 count = 1) {
  // Uses 255 heads and 63 sectors. Sector 20097 gives cylinder 1, head 64, sector 1, as CHS
  // sectors count from 1. Bits 8 and 9 of the cylinder go into the top of the sector byte.
  const u32 c = sector / (255 * 63), h = sector / 63 % 255, s = sector % 63 + 1;
  std::string a(5, '\0');
  a[0] = static_cast<char>(s | (c >> 8 & 3) << 6);
  a[1] = static_cast<char>(c);
  a[2] = static_cast<char>(0x80);
  a[3] = static_cast<char>(h);
  a[4] = static_cast<char>(count);
  return a;
}
// Overwrites as many bytes as it inserts, so the piece keeps its length as long as the bytes fit.
void Put(std::string& s, size_t at, const std::string& bytes) { s.replace(at, bytes.size(), bytes); }
// Must run after the last edit of a table, since the word it stores covers all the words after it.
void Checksum(std::string& table) {
  u16 sum = 0xABCD;
  for (size_t i = 2; i < 1024; i += 2)
    sum ^= static_cast<u16>(static_cast<u8>(table[i]) | static_cast<u8>(table[i + 1]) << 8);
  table[0] = static_cast<char>(sum);
  table[1] = static_cast<char>(sum >> 8);
}

// The pieces as LILO wrote them before the move (base kOld) or as they must be
// after it (base kNew); the boot sector in the old or new layout.
struct Fixture {
  std::string boot, table, map1, map2, image, text, root, list;
};
// The same pieces serve as input and as expected result; the base alone decides which. Some
// addresses deliberately lie on another disk or outside the partition, and the tests put those
// back by hand.
Fixture Build(u32 base, const std::string& mbr, bool oldLayout) {
  Fixture f;
  f.boot = mbr;
  std::string head(102, '\0');
  Put(head, 6, "LILO");
  head[10] = 1;
  Put(head, 24, Linear(base + kTable));
  Put(head, 29, Chs(base + kTable + 1));
  // Nothing is written at kFurther itself; only the address to it is checked.
  Put(head, 34, Linear(base + kFurther));
  Put(head, 42, Chs(base + kList));
  Put(head, 52, Linear(base + 100) + Linear(7, 0) + Linear(base + 200, 1));
  // The old layout leaves out bytes 2 to 5 and 47 to 51 of the head: 6 to 46 move to 2, and 52 to
  // 101 move to 43.
  if (oldLayout) {
    Put(f.boot, 0, head.substr(0, 2));
    Put(f.boot, 2, head.substr(6, 41));
    Put(f.boot, 43, head.substr(52, 50));
  } else {
    Put(f.boot, 0, head);
  }
  f.table.assign(1024, '\0');
  f.table[4] = 'L';
  // The length is given because the string contains zero bytes, at which a plain literal would
  // end.
  Put(f.table, 4 + 32, std::string("\1\0\0\0", 4));
  Put(f.table, 4 + 36, Linear(base + kMap1));
  Put(f.table, 4 + 41, Chs(base + kImage));
  Checksum(f.table);
  f.map1.assign(512, '\0');
  // One linear and one CHS address in the range, one on disk 1, and sector 20000, which is past
  // the old range but inside the new one. It must stay, so the old range is what counts.
  Put(f.map1, 0, Linear(base + 300) + Chs(base + 301) + Linear(base + 300, 2) + Linear(20000));
  // The last address of a map sector, at 505, leads to the next map sector.
  Put(f.map1, 505, Linear(base + kMap2));
  f.map2.assign(512, '\0');
  Put(f.map2, 0, Linear(base + 400));
  f.image.assign(512, '\0');
  Put(f.image, 5, Linear(base + kText));
  Put(f.image, 10, Linear(base + kRoot));
  f.text.assign(512, '\0');
  // Root devices are hex numbers, major then minor: 306 is hda6 and 1606 is hdc6.
  Put(f.text, 0, "auto root=306 ro root=305 root=1606");
  f.root.assign(512, '\0');
  // The same device 0x0306 in binary, low byte first.
  f.root[508] = 0x06;
  f.root[509] = 0x03;
  f.list.assign(512, '\0');
  Put(f.list, 0, Linear(base + 500) + Linear(30));
  return f;
}

class Lilo : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(disks.Make({{"", 32768, "label: dos\n4096,16384,83\n"},
                            {"", 8192, "label: dos\n2048,4096,c\n"}}));
    ASSERT_TRUE(disks.Ext2(0, kNew, kSectors, ""));
  }
  void Write(const Fixture& f) {
    const std::string& img = disks.Image(0);
    ASSERT_TRUE(WriteSectors(img, 0, f.boot));
    ASSERT_TRUE(WriteSectors(img, kNew + kTable, f.table));
    ASSERT_TRUE(WriteSectors(img, kNew + kMap1, f.map1));
    ASSERT_TRUE(WriteSectors(img, kNew + kMap2, f.map2));
    ASSERT_TRUE(WriteSectors(img, kNew + kImage, f.image));
    ASSERT_TRUE(WriteSectors(img, kNew + kText, f.text));
    ASSERT_TRUE(WriteSectors(img, kNew + kRoot, f.root));
    ASSERT_TRUE(WriteSectors(img, kNew + kList, f.list));
  }
  void Expect(const Fixture& f) {
    const std::string& img = disks.Image(0);
    EXPECT_EQ(ReadSectors(img, 0, 1), f.boot);
    EXPECT_EQ(ReadSectors(img, kNew + kTable, 2), f.table);
    EXPECT_EQ(ReadSectors(img, kNew + kMap1, 1), f.map1);
    EXPECT_EQ(ReadSectors(img, kNew + kMap2, 1), f.map2);
    EXPECT_EQ(ReadSectors(img, kNew + kImage, 1), f.image);
    EXPECT_EQ(ReadSectors(img, kNew + kText, 1), f.text);
    EXPECT_EQ(ReadSectors(img, kNew + kRoot, 1), f.root);
    EXPECT_EQ(ReadSectors(img, kNew + kList, 1), f.list);
  }
  BootDisks disks;
};

TEST_F(Lilo, MoveRelocatesEveryAddressOfTheMovedRangeOnceInBothLayouts) {
  for (bool oldLayout : {false, true}) {
    // On the second pass this still holds the head left by the first. That does no harm, since
    // input and expected result are both built on it.
    const std::string mbr = ReadSectors(disks.Image(0), 0, 1);
    Write(Build(kOld, mbr, oldLayout));
    ASSERT_TRUE(disks.Start());
    PART_INFO* pi = disks.At(0, kNew);
    ASSERT_NE(pi, nullptr);
    // The engine's after-change step is the caller.
    u32 mount = 0;
    // The old layout goes through the engine's general step and the new one through the direct
    // call, so both entries are covered.
    if (oldLayout) EXPECT_EQ(zkAfterPartitionChange(10, pi, &mount, kOld, kNew), 0u);
    else EXPECT_EQ(UpdateLiloAfterMove(10, pi, kOld, kNew), 0u);
    EXPECT_EQ(UpdateLiloAfterMove(10, pi, kNew, kNew), 0u);   // no move: nothing
    // Code 9 is a resize, which must not relocate even with two different starts. Most addresses
    // still lie in the old range after the first call, so a second relocation would show.
    EXPECT_EQ(UpdateLiloAfterMove(9, pi, kOld, kNew), 0u);
    disks.Stop();
    Fixture expected = Build(kNew, mbr, oldLayout);
    // Addresses of another disk and outside the range stay.
    Put(expected.map1, 10, Linear(kOld + 300, 2));
    Put(expected.map1, 15, Linear(20000));
    // The second address of the group at 52 in the new layout is at 57; in the old layout the
    // group starts at 43, so it is at 48.
    Put(expected.boot, oldLayout ? 48 : 57, Linear(7, 0));
    Put(expected.boot, oldLayout ? 53 : 62, Linear(kOld + 200, 1));
    Put(expected.list, 5, Linear(30));
    Expect(expected);
    RunResult fsck = E2fsck(disks.Image(0), kNew, kSectors);
    EXPECT_EQ(fsck.status, 0) << fsck.output;
  }
}

TEST_F(Lilo, RemovalRenumbersRootDevicesOfTheFirstDisk) {
  const std::string mbr = ReadSectors(disks.Image(0), 0, 1);
  // Built on kNew because nothing moves here; only the device numbers may change.
  Fixture f = Build(kNew, mbr, false);
  Write(f);
  ASSERT_TRUE(disks.Start());
  const LINUX_RENUMBER r{4, 6, 0, 5, false};
  EXPECT_EQ(UpdateLinuxBootFiles(0, r), 0u);
  disks.Stop();
  // 306 becomes 305, the 305 already there stays, and hdc's 1606 is not on the changed disk.
  Put(f.text, 0, "auto root=305 ro root=305 root=1606");
  f.root[508] = 0x05;
  Expect(f);
}

// Hostile pieces end with a status and change nothing but what the rules rewrite.
TEST_F(Lilo, HostileChainsEnd) {
  const std::string mbr = ReadSectors(disks.Image(0), 0, 1);
  struct Hostile {
    const char* name;
    // A plain function pointer is enough because the edits capture nothing.
    void (*edit)(Fixture&);
  };
  const Hostile cases[] = {
      {"chain naming itself", [](Fixture& f) { Put(f.map2, 505, Linear(kOld + kMap2)); }},
      {"chain back to its first", [](Fixture& f) { Put(f.map2, 505, Linear(kOld + kMap1)); }},
      {"address past the disk", [](Fixture& f) { Put(f.map2, 505, Linear(0xFFFFF0)); }},
      {"255 sectors from the partition's last",
       [](Fixture& f) { Put(f.map2, 505, Linear(kOld + kSectors - 1, 0, 255)); }},
      {"19 descriptors and no end",
       [](Fixture& f) {
         // Copies the first descriptor into the 18 after it. 19 times 52 bytes after the 4-byte
         // start reach 992, so the table is full without an empty descriptor to end it.
         for (int i = 1; i < 19; ++i) f.table.replace(4 + i * 52, 52, f.table.substr(4, 52));
         // The checksum is renewed so that the table is still accepted and the missing end is what
         // gets tested.
         Checksum(f.table);
       }},
  };
  for (const Hostile& h : cases) {
    Fixture before = Build(kOld, mbr, false);
    h.edit(before);
    Write(before);
    std::string was;
    // Taken after the pieces are written, so that later differences come from the engine.
    ASSERT_TRUE(ReadFile(disks.Image(0), was));
    ASSERT_TRUE(disks.Start());
    EXPECT_EQ(UpdateLiloAfterMove(10, disks.At(0, kNew), kOld, kNew), 0u) << h.name;
    EXPECT_EQ(UpdateLinuxBootFiles(0, LINUX_RENUMBER{4, 6, 0, 5, false}), 0u) << h.name;
    disks.Stop();
    // The map sectors were relocated once: the second map's own addresses moved by
    // exactly one shift.
    const std::string map2 = ReadSectors(disks.Image(0), kNew + kMap2, 1);
    // One shift turns 3496 into 4496. That is still inside the old range, so visiting the sector
    // again through the loop would give 5496.
    EXPECT_EQ(map2.substr(0, 5), Linear(kNew + 400)) << h.name;
    const std::string map1 = ReadSectors(disks.Image(0), kNew + kMap1, 1);
    EXPECT_EQ(map1.substr(0, 5), Linear(kNew + 300)) << h.name;
    const std::string text = ReadSectors(disks.Image(0), kNew + kText, 1);
    EXPECT_EQ(text.substr(0, 35), "auto root=305 ro root=305 root=1606") << h.name;
    // Only LILO's own sectors were written.
    std::string now;
    ASSERT_TRUE(ReadFile(disks.Image(0), now));
    ASSERT_EQ(now.size(), was.size());
    // The table takes two sectors; sector 0 is allowed separately below.
    const u32 pieces[] = {kTable, kTable + 1, kMap1, kMap2, kImage, kText, kRoot, kList};
    for (size_t sector = 0; sector < now.size() / 512; ++sector) {
      if (now.compare(sector * 512, 512, was, sector * 512, 512) == 0) continue;
      bool allowed = sector == 0;
      for (u32 p : pieces) allowed |= sector == kNew + p;
      EXPECT_TRUE(allowed) << h.name << ": sector " << sector;
    }
  }
}

TEST(LiloLayout, OldLayoutRoundTripsAndChecksumIsTheXorOfTheWords) {
  u8 raw[512];
  // Neighbouring bytes differ in this pattern, so a block copied to the wrong offset shows up.
  for (int i = 0; i < 512; ++i) raw[i] = static_cast<u8>(i * 7);
  // The signature at 2 instead of 6 marks the old layout.
  std::memcpy(raw + 2, "LILO", 4);
  LILO_BOOT_SECTOR b;
  LiloNormalise(raw, &b);
  EXPECT_TRUE(b.OldLayout);
  EXPECT_EQ(std::memcmp(b.Image + 6, "LILO", 4), 0);
  EXPECT_EQ(std::memcmp(b.Image + 52, raw + 43, 50), 0);
  u8 back[512];
  LiloDenormalise(b, back);
  EXPECT_EQ(std::memcmp(back, raw, 512), 0);
  u8 table[1024] = {};
  table[2] = 0x34;
  table[3] = 0x12;
  table[1023] = 0x80;
  // The words start at byte 2: 0x34 and 0x12 make 0x1234, and 0x80 in the last byte is the high
  // half of 0x8000.
  EXPECT_EQ(LiloTableChecksum(table), 0xABCD ^ 0x1234 ^ 0x8000);
}

}  // namespace
