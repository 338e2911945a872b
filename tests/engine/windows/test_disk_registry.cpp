// The NT 4 disk registry value over sfdisk images: the rebuild against sfdisk -d,
// disk signatures, volume sets read across their member boundary, and hostile
// stored values.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "engine/core/Engine.h"
#include "engine/core/Switches.h"
#include "engine/disk/Disk.h"
#include "engine/disk/LogIO.h"
#include "engine/disk/PI.h"
#include "engine/windows/DiskRegistry.h"
#include "engine/windows/DriveLayout.h"
#include "platform/Config.h"
#include "platform/Registry.h"
#include "support/TestSupport.h"
#include "support/disk_Engine.h"
#include "support/disk_Registry.h"

using namespace zktest;

namespace {

u32 R16(const std::vector<u8>& v, u32 at) { return v[at] | v[at + 1] << 8; }
// The fields are little-endian. The top byte is widened to u32 before the shift because as an int
// a value of 0x80 or more would run into the sign bit. The caller must keep at + 3 inside the
// vector, as the index is not checked.
u32 R32(const std::vector<u8>& v, u32 at) {
  return v[at] | v[at + 1] << 8 | v[at + 2] << 16 | static_cast<u32>(v[at + 3]) << 24;
}
u64 R64(const std::vector<u8>& v, u32 at) { return R32(v, at) | u64{R32(v, at + 4)} << 32; }
void W16(std::vector<u8>& v, u32 at, u32 x) {
  v[at] = static_cast<u8>(x);
  v[at + 1] = static_cast<u8>(x >> 8);
}
void W32(std::vector<u8>& v, u32 at, u32 x) {
  for (int i = 0; i < 4; ++i) v[at + i] = static_cast<u8>(x >> (8 * i));
}

// Tells whether the registry store was rewritten: the tests take the same inode number before and
// after as no write. That holds as long as a write puts a new file in place of the old one. A
// missing store gives 0.
ino_t StoreInode(const TempDir& dir) {
  struct stat st {};
  if (::stat(dir.File("state/registry").c_str(), &st) != 0) return 0;
  return st.st_ino;
}

struct RegistryTest : ::testing::Test {
  // The cached registry value belongs to the process and not to the fixture, so it is dropped
  // before and after each test; otherwise one test would work on another's value.
  void SetUp() override { ntDiskInfoDiscard(); }
  void TearDown() override {
    ntDiskInfoDiscard();
    // The configuration is reloaded after the variable is removed, so a Windows version chosen by
    // one test does not carry over to the next.
    unsetenv("ZK_WINVER");
    platform::ReloadConfig();
  }
  void StartOn(const std::string& disks, bool fdsp = false) {
    SetDiskEnvironment(dir, disks);
    session = std::make_unique<EngineSession>();
    // The switch has to be set before Start so that it is in force while the engine comes up.
    if (fdsp) session->SetSwitch(SW_FDSP);
    ASSERT_EQ(session->Start(), 0u);
  }
  // Counts along the engine's disk list from 0, in the order the tests expect to match the image
  // paths given to StartOn. Past the last disk it gives null.
  DISK_INFO* Disk(u32 n) {
    DISK_INFO* di = g_DiskList;
    while (di && n--) di = di->Next;
    return di;
  }
  TempDir dir;
  // Declared after dir and therefore destroyed first, so the session is gone before the directory
  // holding its images.
  std::unique_ptr<EngineSession> session;
};

constexpr char kPrimaries[] = "label: dos\nlabel-id: 0x12345678\n2048,8192,6\n10240,8192,c\n";
// The type 5 entry is an extended partition over sectors 6144 to 22527, and the last two entries
// are logical ones inside it. With the primary that makes three partitions the registry value
// should list.
constexpr char kLogicals[] = "label: dos\nlabel-id: 0x0badf00d\n2048,4096,6\n6144,16384,5\n"
                             "8192,4096,b\n14336,8192,6\n";

std::string Dump(const std::string& image) {
  // The label-id line is left out because a rebuild may give the disk a new signature; the rest of
  // the dump must stay equal.
  return Run("sfdisk -d " + Quote(image) + " | grep -v '^label-id'").output;
}

TEST_F(RegistryTest, ARebuildAgreesWithSfdiskAndSignsTheUnsignedDisk) {
  std::string a = dir.File("primaries.img"), b = dir.File("logicals.img");
  ASSERT_TRUE(MakeImage(a, 20 << 20, kPrimaries));
  ASSERT_TRUE(MakeImage(b, 24 << 20, kLogicals));
  ASSERT_TRUE(WriteSectors(b, 0, [&] {
    std::string s = ReadSectors(b, 0, 1);
    // The disk signature is the four bytes at offset 440 of the MBR. Zero stands for an unsigned
    // disk, which the rebuild has to sign.
    s.replace(440, 4, std::string(4, '\0'));  // label-id 0
    return s;
  }()));
  std::string beforeB = Dump(b);
  StartOn(a + ":" + b);
  UseProfile("nt4");
  ASSERT_EQ(ntDiskInfoRebuild(1), 0u);
  std::vector<u8> v;
  ASSERT_TRUE(StoredValue(v));
  ASSERT_TRUE(DiskInfoCheck(v.data(), static_cast<u32>(v.size())));
  // The header fields read here are the version at 0, the offset of the disk part at 12 and the
  // length of the fault-tolerance part at 24, which is 0 with no sets. The disk part opens with
  // its disk count.
  EXPECT_EQ(R32(v, 0), 3u);
  EXPECT_EQ(R32(v, 12), 44u);
  EXPECT_EQ(R32(v, 24), 0u);
  ASSERT_EQ(R16(v, 44), 2u);
  // Each description against sfdisk and the drive layout's numbers.
  const std::string images[2] = {a, b};
  // Descriptions follow one another from 48: a partition count, the signature at 4, then entries
  // of 52 bytes from 8. The first disk has two partitions, so the second description is at 48 + 8
  // + 104 = 160.
  u32 d = 48;
  for (int i = 0; i < 2; ++i) {
    std::vector<SfdiskPartition> parts = SfdiskList(images[i]);
    std::vector<SfdiskPartition> taken;
    for (const auto& p : parts)
      if (p.type != 5) taken.push_back(p);
    ASSERT_EQ(R16(v, d), taken.size()) << images[i];
    std::string mbr = ReadSectors(images[i], 0, 1);
    // The bytes go through u8 because a signed char of 0x80 or more would be sign-extended and
    // spoil the higher bytes.
    u32 sigOnDisk = static_cast<u8>(mbr[440]) | static_cast<u8>(mbr[441]) << 8 |
                    static_cast<u8>(mbr[442]) << 16 | static_cast<u32>(static_cast<u8>(mbr[443])) << 24;
    if (i == 0) {
      EXPECT_EQ(R32(v, d + 4), 0x12345678u);
    }
    EXPECT_NE(R32(v, d + 4), 0u);
    EXPECT_EQ(R32(v, d + 4), sigOnDisk);  // the new one reached the MBR
    DRIVE_LAYOUT_INFORMATION* layout = nullptr;
    u32 len = 0;
    ASSERT_EQ(ntGetDriveLayout(Disk(i)->hDisk, &layout, &len), 0u);
    for (size_t k = 0; k < taken.size(); ++k) {
      u32 e = d + 8 + 52 * static_cast<u32>(k);
      // Type 4 with group 0xFFFF is a partition that belongs to no set. Offsets and lengths are
      // stored in bytes, hence the 512.
      EXPECT_EQ(R32(v, e), 4u);
      EXPECT_EQ(R64(v, e + 8), taken[k].start * 512);
      EXPECT_EQ(R64(v, e + 16), taken[k].size * 512);
      EXPECT_EQ(R16(v, e + 44), 0xFFFFu);
      // The partition number comes from the drive layout, found by start offset. It stays 0 if no
      // layout entry starts there, which the check further down catches.
      u32 number = 0;
      for (u32 p = 0; p < layout->PartitionCount; ++p)
        if (static_cast<u64>(layout->PartitionEntry[p].StartingOffset.QuadPart) ==
            taken[k].start * 512)
          number = layout->PartitionEntry[p].PartitionNumber;
      EXPECT_EQ(R16(v, e + 42), number);
      EXPECT_NE(number, 0u);
    }
    ntFreeDriveLayout(layout);
    d += 8 + 52 * static_cast<u32>(taken.size());
  }
  EXPECT_EQ(Dump(b), beforeB);  // partitions unchanged
  // A second rebuild finds the same value and writes nothing.
  ino_t stored = StoreInode(dir);
  std::string mbrA = ReadSectors(a, 0, 1), mbrB = ReadSectors(b, 0, 1);
  ASSERT_EQ(ntDiskInfoRebuild(1), 0u);
  EXPECT_EQ(StoreInode(dir), stored);
  EXPECT_EQ(ReadSectors(a, 0, 1), mbrA);
  EXPECT_EQ(ReadSectors(b, 0, 1), mbrB);
}

TEST_F(RegistryTest, WithFdspTheUnsignedDiskKeepsItsMbr) {
  std::string b = dir.File("logicals.img");
  ASSERT_TRUE(MakeImage(b, 24 << 20, kLogicals));
  std::string mbr = ReadSectors(b, 0, 1);
  mbr.replace(440, 4, std::string(4, '\0'));
  ASSERT_TRUE(WriteSectors(b, 0, mbr));
  StartOn(b, true);
  UseProfile("nt4");
  ASSERT_EQ(ntDiskInfoRebuild(1), 0u);
  std::vector<u8> v;
  ASSERT_TRUE(StoredValue(v));
  // Offset 52 is the signature of the first description, at 48 + 4. The value gets one although
  // the MBR, compared next, must still hold zeros.
  EXPECT_NE(R32(v, 52), 0u);  // the value names a signature
  EXPECT_EQ(ReadSectors(b, 0, 1), mbr);
}

TEST_F(RegistryTest, LaterWindowsKeepNoDiskRegistry) {
  std::string a = dir.File("primaries.img");
  ASSERT_TRUE(MakeImage(a, 20 << 20, kPrimaries));
  StartOn(a);
  // No NT 4 profile is chosen here. The rebuild still reports success, but leaves no stored value.
  EXPECT_EQ(ntDiskInfoRebuild(1), 0u);
  std::vector<u8> v;
  EXPECT_FALSE(StoredValue(v));
}

TEST_F(RegistryTest, AMissingValueReadsAsTheDefault) {
  SetDiskEnvironment(dir, "");
  std::vector<u8>* v = nullptr;
  ASSERT_EQ(ntDiskInfoRead(&v), 0u);
  // A header of 44 bytes and a disk part of 4 that describes no disks.
  ASSERT_EQ(v->size(), 48u);
  EXPECT_EQ(R32(*v, 0), 3u);
  EXPECT_EQ(R32(*v, 12), 44u);
  EXPECT_TRUE(DiskInfoCheck(v->data(), 48));
}

// Two images, one member each; the value makes them one spanned volume.
TEST_F(RegistryTest, AVolumeSetReadsAcrossItsMemberBoundary) {
  std::string a = dir.File("member one.img"), b = dir.File("member two.img");
  ASSERT_TRUE(MakeImage(a, 8 << 20, "label: dos\nlabel-id: 0x11111111\n2048,6144,86\n"));
  ASSERT_TRUE(MakeImage(b, 8 << 20, "label: dos\nlabel-id: 0x22222222\n2048,8192,86\n"));
  std::string pa, pb;
  // Each sector is filled with one letter, lower case on the first disk and upper case on the
  // second, so a wrong sector or member shows in the data. Sectors 6141 to 6143 hold f, g and h;
  // the second member begins with A, B, C.
  for (u32 i = 0; i < 6144 * 512; i += 512) pa += std::string(512, static_cast<char>('a' + i / 512 % 26));
  for (u32 i = 0; i < 8192 * 512; i += 512) pb += std::string(512, static_cast<char>('A' + i / 512 % 26));
  ASSERT_TRUE(WriteSectors(a, 2048, pa));
  ASSERT_TRUE(WriteSectors(b, 2048, pb));
  StartOn(a + ":" + b);
  StoreValue(MakeValue({{0x11111111, {{2048, 6144, 3, 0, 0, 'E'}}},
                        {0x22222222, {{2048, 8192, 3, 0, 1, 'E'}}}},
                       {0, 1}));
  // The value was stored behind the engine's back, so the cached copy must go before the sets are
  // built from it.
  ntDiskInfoDiscard();
  ASSERT_EQ(ntBuildFtSets(), 0u);
  PART_INFO* one = nullptr;
  PART_INFO* two = nullptr;
  for (PART_INFO* p = Disk(0)->FirstPi; p; p = p->Next) if (p->StartSect == 2048) one = p;
  for (PART_INFO* p = Disk(1)->FirstPi; p; p = p->Next) if (p->StartSect == 2048) two = p;
  ASSERT_TRUE(one && two);
  // Copies: the records are packed, and a check must not bind to their fields.
  const u32 flags = one->MemberFlags, offset = two->MemberOffset, total = one->VolumeSects;
  PART_INFO* const next = one->NextMember;
  PART_INFO* const head = two->FirstMember;
  const int index = two->MemberIndex;
  const char letter = one->DriveLetter;
  EXPECT_TRUE(flags & PIM_SET_MEMBER);
  EXPECT_EQ(next, two);
  EXPECT_EQ(head, one);
  EXPECT_EQ(index, 1);
  // The second member begins in the volume where the first one ends, and the volume is as long as
  // both together, 14336 sectors.
  EXPECT_EQ(offset, 6144u);
  EXPECT_EQ(total, 6144u + 8192u);
  EXPECT_EQ(letter, 'E');
  u32 handle = 0;
  ASSERT_EQ(zkLogOpen(one, &handle), 0u);
  std::vector<char> buf(6 * 512);
  // Six sectors from volume sector 6141: three end the first member and three begin the second, so
  // a single read has to be split over two disks.
  ASSERT_EQ(zkLogRead(handle, 6144 - 3, buf.data(), 6), 0u);
  EXPECT_EQ(zkLogClose(handle), ZK_OK);
  EXPECT_EQ(std::string(buf.data(), buf.size()),
            ReadSectors(a, 2048 + 6144 - 3, 3) + ReadSectors(b, 2048, 3));
}

// A set entry edited in the cache (a member resized or moved) reaches the
// registry at the next rebuild, though the rebuild then makes the same bytes as
// the edited cache.
TEST_F(RegistryTest, AnEditedSetEntryIsStoredByTheNextRebuild) {
  std::string a = dir.File("member one.img"), b = dir.File("member two.img");
  ASSERT_TRUE(MakeImage(a, 8 << 20, "label: dos\nlabel-id: 0x11111111\n2048,6144,86\n"));
  ASSERT_TRUE(MakeImage(b, 8 << 20, "label: dos\nlabel-id: 0x22222222\n2048,8192,86\n"));
  StartOn(a + ":" + b);
  StoreValue(MakeValue({{0x11111111, {{2048, 6144, 3, 0, 0, 'E'}}},
                        {0x22222222, {{2048, 8192, 3, 0, 1, 'E'}}}},
                       {0, 1}));
  UseProfile("nt4");
  ntDiskInfoDiscard();
  ASSERT_EQ(ntBuildFtSets(), 0u);
  // Changes the entry on disk 1 that starts at sector 2048 to 9000 sectors, in the cache alone.
  // The image's partition table still says 8192, so the 9000 expected below can only come from the
  // edited entry.
  ASSERT_EQ(ntEnlargeFtSeg(1, 2048, 9000), 0u);
  ASSERT_EQ(ntDiskInfoRebuild(0), 0u);
  std::vector<u8> v;
  ASSERT_TRUE(StoredValue(v));
  ASSERT_TRUE(DiskInfoCheck(v.data(), static_cast<u32>(v.size())));
  // The second description's only entry.
  const u32 second = 48 + 8 + 52 * R16(v, 48);
  ASSERT_EQ(R16(v, second), 1u);
  EXPECT_EQ(R64(v, second + 8 + 8), 2048u * 512);
  EXPECT_EQ(R64(v, second + 8 + 16), 9000u * 512);
  // Stored once: a rebuild with nothing edited writes nothing.
  ino_t stored = StoreInode(dir);
  ASSERT_EQ(ntDiskInfoRebuild(0), 0u);
  EXPECT_EQ(StoreInode(dir), stored);
}

// Hostile stored values: no links, 85 from the rebuild and the edits, the stored
// value unchanged.
TEST_F(RegistryTest, HostileValuesAreRefusedWithoutHarm) {
  std::string a = dir.File("member one.img"), b = dir.File("member two.img");
  ASSERT_TRUE(MakeImage(a, 8 << 20, "label: dos\nlabel-id: 0x11111111\n2048,6144,86\n"));
  ASSERT_TRUE(MakeImage(b, 8 << 20, "label: dos\nlabel-id: 0x22222222\n2048,8192,86\n"));
  StartOn(a + ":" + b);
  UseProfile("nt4");
  const std::vector<u8> good = MakeValue({{0x11111111, {{2048, 6144, 3, 0, 0, 'E'}}},
                                          {0x22222222, {{2048, 8192, 3, 0, 1, 'E'}}}},
                                         {0, 1});
  // The unchanged value has to pass, so that each case below is refused for its one change and not
  // for a flaw they share.
  ASSERT_TRUE(DiskInfoCheck(good.data(), static_cast<u32>(good.size())));
  struct Hostile {
    const char* what;
    std::vector<u8> value;
  };
  std::vector<Hostile> cases;
  // Each case starts from a fresh copy of the good value, so changes do not add up.
  auto with = [&](const char* what, auto change) {
    std::vector<u8> v = good;
    change(v);
    cases.push_back({what, v});
  };
  with("disk offset past the end", [](auto& v) { W32(v, 12, 0xFFFFFFF0); });
  with("disk size past the end", [](auto& v) { W32(v, 16, 0x7FFFFFFF); });
  with("huge disk count", [](auto& v) { W16(v, 44, 0xFFFF); });
  with("huge partition count", [](auto& v) { W16(v, 48, 0xFFFF); });
  with("fault part past the end", [&](auto& v) { W32(v, 24, 0xFFFFFFFF); });
  // The offset of the fault-tolerance part is at 20. Its component count comes first, the member
  // count of the first component is at 4, and the first member record is at 16 with its entry
  // offset 8 bytes in.
  with("huge component count", [&](auto& v) { W16(v, R32(v, 20), 0xFFFF); });
  with("huge member count", [&](auto& v) { W16(v, R32(v, 20) + 4, 0xFFFF); });
  with("member entry offset outside", [&](auto& v) { W32(v, R32(v, 20) + 16 + 8, 0x7FFFFFF0); });
  with("member entry offset at the end", [&](auto& v) {
    // Ten bytes before the fault-tolerance part the offset itself is still in range, but an entry
    // of 52 bytes would run over into that part.
    W32(v, R32(v, 20) + 16 + 8, R32(v, 20) - 10);
  });
  // Shorter than the 44-byte header, so even the header fields cannot all be read.
  with("truncated", [](auto& v) { v.resize(40); });
  with("a lying 70 KiB value", [](auto& v) {
    v.resize(70 * 1024, 0xEE);
    W32(v, 16, 70 * 1024);  // disk information claims the whole value and then some
  });
  for (const Hostile& h : cases) {
    StoreValue(h.value);
    ntDiskInfoDiscard();
    EXPECT_EQ(ntBuildFtSets(), 0u) << h.what;
    for (DISK_INFO* di = g_DiskList; di; di = di->Next)
      for (PART_INFO* p = di->FirstPi; p; p = p->Next)
        EXPECT_FALSE(p->MemberFlags & PIM_SET_MEMBER) << h.what;
    // Dropped again so that the rebuild reads the stored value afresh and does not build on what
    // the set search left in the cache.
    ntDiskInfoDiscard();
    ZKSTATUS rc = ntDiskInfoRebuild(1);
    EXPECT_TRUE(rc == 85u || rc == 3u) << h.what << " " << rc;
    EXPECT_EQ(ntEnlargeFtSeg(0, 2048, 100), 85u) << h.what;
    EXPECT_EQ(ntChangeFtSeg(0, 2048, Disk(0)->FirstPi), 85u) << h.what;
    std::vector<u8> stored;
    ASSERT_TRUE(StoredValue(stored));
    // Refusing is not enough: after the failed rebuild and edits the stored bytes must be exactly
    // those put in.
    EXPECT_EQ(stored, h.value) << h.what;
    std::vector<u8> copy = h.value;
    u32 entry = 0;
    EXPECT_EQ(ntAddDiskInformation(Disk(0)->FirstPi, copy, &entry), 85u) << h.what;
  }
}

TEST(DiskRegistryValue, TwentyInsertsInARowAllLand) {
  DISK_INFO disk;
  disk.NtSignature = 0xCAFE0001;
  std::vector<u8> v = MakeValue({{0x0BAD0BAD, {{63, 100, 4, 0, 0, 0}}},
                                 {0xCAFE0001, {{100000, 50, 3, 0, 0, 'F'}}}},
                                {0, 1});
  const u32 firstMember = R32(v, R32(v, 20) + 16 + 8);
  std::vector<PART_INFO> parts(20);
  for (u32 i = 0; i < 20; ++i) {
    PART_INFO& p = parts[i];
    std::memset(&p, 0, sizeof p);
    p.Disk = &disk;
    // 7 and 20 share no factor, so each of the 20 places comes up once: 2048, 30720, 59392, 6144
    // and so on. The highest is 79872, so the entry at 100000 stays last.
    p.StartSect = 2048 + ((i * 7) % 20) * 4096;  // out of order
    p.NumSects = 4000;
    p.DriveLetter = PI_NO_LETTER;
    u32 entry = 0;
    ASSERT_EQ(ntAddDiskInformation(&p, v, &entry), 0u) << i;
    // Counts, lengths and member offsets must agree after each insert, not just at the end.
    ASSERT_TRUE(DiskInfoCheck(v.data(), static_cast<u32>(v.size()))) << i;
    EXPECT_EQ(R64(v, entry + 8), u64{p.StartSect} * 512);
    EXPECT_EQ(R32(v, entry), 4u);
    EXPECT_EQ(R16(v, entry + 44), 0xFFFFu);
  }
  // The vector has grown by exactly the entries added, with no slack beyond the length the value
  // itself states.
  EXPECT_EQ(v.size(), DiskInfoLength(v.data()));
  u32 d = 48 + 8 + 52;  // the second description
  ASSERT_EQ(R16(v, d), 21u);
  u64 last = 0;
  for (u32 i = 0; i < 21; ++i) {
    u64 start = R64(v, d + 8 + 52 * i + 8);
    // Strictly rising starts show that each entry was put in its sorted place, not appended, and
    // that none came in twice.
    EXPECT_GT(start, last);
    last = start;
  }
  // The members still name their entries: the first is before the inserts, the
  // second moved up with them.
  u32 ft = R32(v, 20);
  // The first member's entry stays at 56. The second's began at 116 and has moved up by 20 * 52 to
  // 1156; a member offset left as it was would now name a different partition.
  EXPECT_EQ(R32(v, ft + 16 + 8), firstMember);
  u32 second = R32(v, ft + 32 + 8);
  EXPECT_EQ(R64(v, second + 8), 100000u * 512);
  // And deleting one entry puts the member back by 52.
  u32 doomed = d + 8;
  // This removes the first entry of the second description, which lies before the member's entry,
  // so that entry moves down from 1156 to 1104.
  ASSERT_EQ(ntDeletePartInformation(doomed, 0xCAFE0001, v), 0u);
  EXPECT_EQ(R32(v, R32(v, 20) + 32 + 8), second - 52);
  EXPECT_TRUE(DiskInfoCheck(v.data(), static_cast<u32>(v.size())));
  // After the deletion the following entry has moved to this offset, so it is valid in itself. The
  // first call fails because it points one byte into an entry, the second because no description
  // has that signature.
  EXPECT_EQ(ntDeletePartInformation(doomed + 1, 0xCAFE0001, v), 85u);
  EXPECT_EQ(ntDeletePartInformation(doomed, 0x12341234, v), 85u);
}

TEST(DiskRegistryValue, EntriesAreFilledAsDescribed) {
  DISK_INFO disk;
  PART_INFO p;
  std::memset(&p, 0, sizeof p);
  p.Disk = &disk;
  p.DriveLetter = 'G';
  // Filled with 0xAA so that the fields expected to be 0 must really have been written.
  std::vector<u8> e(52, 0xAA);
  // After the start and length come the partition number 7, type 3, group 2 and member 1.
  ntSetFtPartitionEntry(e.data(), &p, 2048, 100, 7, 3, 2, 1);
  EXPECT_EQ(R64(e, 8), 2048u * 512);
  EXPECT_EQ(R64(e, 16), 100u * 512);
  EXPECT_EQ(R64(e, 24), 0u);
  EXPECT_EQ(e[40], 'G');
  EXPECT_EQ(e[41], 1);
  EXPECT_EQ(R16(e, 42), 7u);
  EXPECT_EQ(R32(e, 0), 3u);
  EXPECT_EQ(R32(e, 4), 0u);
  EXPECT_EQ(R16(e, 44), 2u);
  EXPECT_EQ(R16(e, 46), 1u);
  // A later member of a spanned set keeps its letter unassigned; type 4 has no group.
  p.MemberFlags = PIM_SET_MEMBER;
  p.MemberIndex = 1;
  // Run over the same entry as before: a number of -1 leaves the 7 in place, while type 4
  // overwrites the group and member passed in with 0.
  ntSetFtPartitionEntry(e.data(), &p, 2048, 100, -1, 4, 2, 1);
  EXPECT_EQ(e[41], 0);
  EXPECT_EQ(R16(e, 42), 7u);  // kept
  EXPECT_EQ(R16(e, 44), 0u);
  EXPECT_EQ(R16(e, 46), 0u);
}

}  // namespace
