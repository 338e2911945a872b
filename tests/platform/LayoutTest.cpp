// Drive layout and partition information of disk images, against sfdisk.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "PlatformEnv.h"
#include "TestSupport.h"
#include "platform/Platform.h"

namespace {

// Writes DOS-partitioned images, serves them as physical drives and checks the partition tables
// that DeviceIoControl reports for them. A test makes its images first, passes their paths to
// Serve, and then reads a drive through Layout or a handle of its own. Layouts are flat arrays
// with four slots per table, the MBR first and then each EBR in chain order, so an index is table
// * 4 + slot. Damaged chains are made by patching EBR bytes, and the table cap is tested on the
// parser directly with a synthetic disk.
constexpr u64 kImageBytes = 64ull << 20;  // 131072 sectors

// Primaries (one of them bootable), an extended partition with a gap before it and
// two logicals with a gap between them.
const char kScript[] =
    "label: dos\n"
    "start=2048, size=4096, type=c, bootable\n"
    "start=6144, size=2048, type=83\n"
    "start=12288, size=60000, type=5\n"
    "start=14336, size=4096, type=83\n"
    "start=24576, size=8192, type=7\n";

class PlatformLayout : public ::testing::Test {
 protected:
  void SetUp() override { T = RealDir(dir.path()); }
  // Takes a colon-separated list of image paths; the position in the list is the drive number. An
  // empty string from Apply means the settings were accepted.
  void Serve(const std::string& disks) {
    env.Set("ZK_STATE", T + "/state").Set("ZK_DISKS", disks);
    ASSERT_EQ(env.Apply(), "");
  }
  // Opens the drive afresh on each call, so a table changed between two calls shows up in the
  // second. The checks are EXPECT because gtest's ASSERT macros need a function that returns void.
  std::vector<PARTITION_INFORMATION> Layout(int disk, u32* signature = nullptr,
                                            DWORD* returned = nullptr) {
    std::string name = "\\\\.\\PhysicalDrive" + std::to_string(disk);
    HANDLE h = CreateFileA(name.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                           OPEN_EXISTING, 0, nullptr);
    EXPECT_NE(h, INVALID_HANDLE_VALUE);
    // Room for 624 entries of 32 bytes after the 8-byte header, more than the 512 that 128 tables
    // can give.
    std::vector<char> buf(20000);
    DWORD got = 0;
    EXPECT_TRUE(DeviceIoControl(h, IOCTL_DISK_GET_DRIVE_LAYOUT, nullptr, 0, buf.data(),
                                static_cast<DWORD>(buf.size()), &got, nullptr));
    CloseHandle(h);
    auto* l = reinterpret_cast<DRIVE_LAYOUT_INFORMATION*>(buf.data());
    if (signature) *signature = l->Signature;
    if (returned) *returned = got;
    // The returned size covers the header and the reported entries only, not the whole buffer: 12
    // entries give 8 + 384 = 392 bytes, an empty layout gives 8.
    EXPECT_EQ(got, 8 + 32 * l->PartitionCount);
    return std::vector<PARTITION_INFORMATION>(l->PartitionEntry,
                                              l->PartitionEntry + l->PartitionCount);
  }
  zktest::TempDir dir;
  std::string T;
  PlatformEnv env;
};

// Every sfdisk partition appears once in the layout with its start, size, type and
// boot flag; the non-empty entries are exactly those.
void AgreesWithSfdisk(const std::vector<PARTITION_INFORMATION>& layout, const std::string& image) {
  auto parts = zktest::SfdiskList(image);
  ASSERT_FALSE(parts.empty());
  // Non-empty entries, without the EBR links (sfdisk lists no entry for those).
  std::size_t used = 0;
  for (std::size_t i = 0; i < layout.size(); ++i) {
    BYTE t = layout[i].PartitionType;
    // An extended type counts only in the MBR's slots 0 to 3, where it is the container; from
    // index 4 on it is a link. For kScript, entries 0, 1, 2, 4 and 8 count and link 5 does not,
    // which makes sfdisk's five.
    used += t != 0 && (i < 4 || (t != PARTITION_EXTENDED && t != PARTITION_XINT13_EXTENDED));
  }
  EXPECT_EQ(used, parts.size());
  for (const auto& p : parts) {
    int found = 0;
    for (const auto& e : layout) {
      // Layout offsets are in bytes and sfdisk's in sectors. Start and type together pick the
      // entry, so a partition reported twice gives found == 2 and fails just like a missing one.
      if (static_cast<u64>(e.StartingOffset.QuadPart) == p.start * 512 &&
          e.PartitionType == p.type) {
        ++found;
        // The length of a type 5 container is left out of the comparison; its start, type and boot
        // flag still count.
        if (p.type != 5) {
          EXPECT_EQ(static_cast<u64>(e.PartitionLength.QuadPart), p.size * 512) << p.start;
        }
        EXPECT_EQ(e.BootIndicator != 0, p.bootable) << p.start;
      }
    }
    EXPECT_EQ(found, 1) << "partition at " << p.start;
  }
}

TEST_F(PlatformLayout, PrimariesExtendedLogicalsAndGaps) {
  std::string img = T + "/disk.img";
  ASSERT_TRUE(zktest::MakeImage(img, kImageBytes, kScript));
  Serve(img);
  u32 signature = 0;
  auto layout = Layout(0, &signature);
  // The MBR and two EBRs, four entries each, empty slots included.
  ASSERT_EQ(layout.size(), 12u);
  AgreesWithSfdisk(layout, img);
  std::string mbr = zktest::ReadSectors(img, 0, 1);
  u32 disk = 0;
  // The disk signature is the four bytes at offset 440 of the MBR, just ahead of the partition
  // table at 446.
  std::memcpy(&disk, &mbr[440], 4);
  EXPECT_EQ(signature, disk);
  // Windows numbers: primaries first, then logicals in chain order; containers 0.
  struct Want {
    std::size_t index;
    u64 start;
    BYTE type;
    DWORD number;
    DWORD hidden;
    bool recognized;
  } wants[] = {{0, 2048, 0x0C, 1, 2048, true},
               {1, 6144, 0x83, 2, 6144, false},
               {2, 12288, 0x05, 0, 12288, false},
               {4, 14336, 0x83, 3, 2048, false},
               {5, 24576 - 2048, 0x05, 0, 24576 - 2048 - 12288, false},
               {8, 24576, 0x07, 4, 2048, true}};
  for (const auto& w : wants) {
    const auto& e = layout[w.index];
    EXPECT_EQ(static_cast<u64>(e.StartingOffset.QuadPart), w.start * 512) << w.index;
    EXPECT_EQ(e.PartitionType, w.type) << w.index;
    EXPECT_EQ(e.PartitionNumber, w.number) << w.index;
    EXPECT_EQ(e.HiddenSectors, w.hidden) << w.index;
    EXPECT_EQ(e.RecognizedPartition != 0, w.recognized) << w.index;
  }
  // Slot 3 of the MBR, slots 2 and 3 of EBR 1 and slots 1 to 3 of EBR 2 are unused, yet they keep
  // their places in the array.
  for (std::size_t i : {3u, 6u, 7u, 9u, 10u, 11u}) {
    EXPECT_EQ(layout[i].PartitionType, 0) << i;
    EXPECT_EQ(layout[i].PartitionLength.QuadPart, 0) << i;
  }
}

TEST_F(PlatformLayout, ExtendedFormAndSmallBuffers) {
  std::string img = T + "/disk.img";
  ASSERT_TRUE(zktest::MakeImage(img, kImageBytes, kScript));
  Serve(img);
  auto old = Layout(0);
  HANDLE h =
      CreateFileA("\\\\.\\PhysicalDrive0", GENERIC_READ, 3, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  // Exactly the size of the answer, a 48-byte header and twelve 144-byte entries, or 1776 bytes. A
  // buffer with no spare room must be accepted.
  std::vector<char> buf(48 + 144 * 12);
  DWORD got = 0;
  ASSERT_TRUE(DeviceIoControl(h, IOCTL_DISK_GET_DRIVE_LAYOUT_EX, nullptr, 0, buf.data(),
                              static_cast<DWORD>(buf.size()), &got, nullptr));
  EXPECT_EQ(got, buf.size());
  auto* x = reinterpret_cast<DRIVE_LAYOUT_INFORMATION_EX*>(buf.data());
  EXPECT_EQ(x->PartitionStyle, static_cast<DWORD>(PARTITION_STYLE_MBR));
  ASSERT_EQ(x->PartitionCount, 12u);
  for (std::size_t i = 0; i < 12; ++i) {
    EXPECT_EQ(x->PartitionEntry[i].StartingOffset.QuadPart, old[i].StartingOffset.QuadPart);
    EXPECT_EQ(x->PartitionEntry[i].PartitionLength.QuadPart, old[i].PartitionLength.QuadPart);
    EXPECT_EQ(x->PartitionEntry[i].PartitionNumber, old[i].PartitionNumber);
    EXPECT_EQ(x->PartitionEntry[i].Mbr.PartitionType, old[i].PartitionType);
    EXPECT_EQ(x->PartitionEntry[i].Mbr.HiddenSectors, old[i].HiddenSectors);
  }
  // One byte short of the answer: refused, as Windows does.
  EXPECT_FALSE(DeviceIoControl(h, IOCTL_DISK_GET_DRIVE_LAYOUT_EX, nullptr, 0, buf.data(),
                               static_cast<DWORD>(buf.size() - 1), &got, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
  // The older form needs 392 bytes for these twelve entries, so 100 bytes hold the header and two
  // entries but not the whole answer.
  EXPECT_FALSE(
      DeviceIoControl(h, IOCTL_DISK_GET_DRIVE_LAYOUT, nullptr, 0, buf.data(), 100, &got, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
  // The disk handle is partition 0: the whole disk.
  PARTITION_INFORMATION p;
  ASSERT_TRUE(
      DeviceIoControl(h, IOCTL_DISK_GET_PARTITION_INFO, nullptr, 0, &p, sizeof p, &got, nullptr));
  EXPECT_EQ(got, 32u);
  EXPECT_EQ(static_cast<u64>(p.PartitionLength.QuadPart), kImageBytes);
  EXPECT_EQ(p.StartingOffset.QuadPart, 0);
  STORAGE_DEVICE_NUMBER n;
  ASSERT_TRUE(
      DeviceIoControl(h, IOCTL_STORAGE_GET_DEVICE_NUMBER, nullptr, 0, &n, sizeof n, &got, nullptr));
  EXPECT_EQ(n.DeviceNumber, 0u);
  EXPECT_EQ(n.PartitionNumber, 0u);
  CloseHandle(h);
}

TEST_F(PlatformLayout, LoopsAndBadLinksEndTheChain) {
  // One logical; its EBR then links to itself, and in a second image back to the first EBR.
  std::string img = T + "/loop.img";
  ASSERT_TRUE(zktest::MakeImage(img, kImageBytes, kScript));
  // EBR 2 lies 2048 sectors ahead of its logical, at 22528. Link starts count from the first EBR
  // at 12288, not from the EBR that holds them.
  const u64 ebr1 = 12288, ebr2 = 24576 - 2048;
  // Self link: EBR 2's link slot points at EBR 2 (relative to the extended start).
  std::string s = zktest::ReadSectors(img, ebr2, 1);
  // Slot 1 of the table, which is empty in the last EBR of a chain. Within the 16-byte entry, byte
  // 4 is the type, bytes 8 to 11 the start and 12 to 15 the length.
  u8* link = reinterpret_cast<u8*>(&s[446 + 16]);
  link[4] = 0x05;
  u32 rel = static_cast<u32>(ebr2 - ebr1), len = 2048;
  std::memcpy(link + 8, &rel, 4);
  std::memcpy(link + 12, &len, 4);
  ASSERT_TRUE(zktest::WriteSectors(img, ebr2, s));
  // Back link: a copy where EBR 2 points to EBR 1.
  std::string back = T + "/back.img";
  ASSERT_TRUE(zktest::RunOk("cp " + zktest::Quote(img) + " " + zktest::Quote(back)).status == 0);
  // Zero sectors from the extended start is EBR 1 itself. The sector in s is patched again and
  // written to the copy only, so img keeps its self link.
  rel = 0;
  std::memcpy(link + 8, &rel, 4);
  ASSERT_TRUE(zktest::WriteSectors(back, ebr2, s));
  // A link outside the extended partition.
  std::string out = T + "/out.img";
  ASSERT_TRUE(zktest::RunOk("cp " + zktest::Quote(img) + " " + zktest::Quote(out)).status == 0);
  // Sector 12288 + 100000 = 112288 is past the 60000-sector container but still on the
  // 131072-sector disk, so the container's bounds have to stop the walk, not the end of the disk.
  rel = 100000;
  std::memcpy(link + 8, &rel, 4);
  ASSERT_TRUE(zktest::WriteSectors(out, ebr2, s));
  // No table mark at all.
  std::string raw = T + "/raw.img";
  ASSERT_TRUE(zktest::MakeImage(raw, 1 << 20, ""));
  Serve(img + ":" + back + ":" + out + ":" + raw);
  for (int d = 0; d < 3; ++d) {
    auto layout = Layout(d);
    ASSERT_EQ(layout.size(), 12u) << d;  // MBR, EBR 1, EBR 2 once
    EXPECT_EQ(layout[8].PartitionType, 0x07) << d;
    EXPECT_EQ(layout[8].PartitionNumber, 4u) << d;
    EXPECT_EQ(layout[9].PartitionType, 0x05) << d;  // the bad link is reported, not followed
  }
  // Starts at a nonzero value so that the zero checked below must have come from the drive's
  // answer.
  u32 signature = 1;
  auto none = Layout(3, &signature);
  EXPECT_TRUE(none.empty());
  EXPECT_EQ(signature, 0u);
}

TEST(PlatformLayoutParser, ManyEbrsAreCapped) {
  // A chain of 300 EBRs, each linking to the next sector: the walk stops at 128 tables.
  struct Disk {
    // Sector 0 is an MBR with one container at sector 1; any other sector is an EBR holding a
    // one-sector logical and a link. Sector 5, for example, has link start 5, which counted from
    // sector 1 leads to sector 6. The chain never loops, so loop detection cannot end it.
    static bool Read(void*, u64 sector, u8* buf) {
      std::memset(buf, 0, 512);
      buf[510] = 0x55;
      buf[511] = 0xAA;
      u8* e = buf + 446;
      if (sector == 0) {
        e[4] = 0x05;
        u32 start = 1, len = 1000;
        std::memcpy(e + 8, &start, 4);
        std::memcpy(e + 12, &len, 4);
        return true;
      }
      e[4] = 0x83;
      u32 one = 1;
      std::memcpy(e + 8, &one, 4);
      std::memcpy(e + 12, &one, 4);
      e += 16;
      e[4] = 0x05;
      u32 rel = static_cast<u32>(sector);  // next EBR = sector + 1, relative to sector 1
      std::memcpy(e + 8, &rel, 4);
      std::memcpy(e + 12, &one, 4);
      return true;
    }
  };
  std::vector<PARTITION_INFORMATION> entries;
  u32 sig = 0;
  ASSERT_TRUE(platform::ReadDriveLayout(&Disk::Read, nullptr, 100000, entries, sig));
  // The MBR is one of the 128 tables, which leaves 127 EBRs. Index 4 is the first EBR's logical,
  // and the last entry is an empty slot, so the final table is reported in full.
  EXPECT_EQ(entries.size(), 128u * 4);
  EXPECT_EQ(entries[4].PartitionNumber, 1u);
  EXPECT_EQ(entries.back().PartitionType, 0);
}

TEST_F(PlatformLayout, SettingALayoutOnAnImageChangesNothing) {
  std::string img = T + "/disk.img", ro = T + "/ro.img";
  ASSERT_TRUE(zktest::MakeImage(img, kImageBytes, kScript));
  ASSERT_TRUE(zktest::MakeImage(ro, kImageBytes, kScript));
  Serve(img + ":" + ro + ",ro");
  std::string before = zktest::Sha256(img);
  auto layout = Layout(0);
  std::vector<char> in(8 + 32 * layout.size());
  auto* l = reinterpret_cast<DRIVE_LAYOUT_INFORMATION*>(in.data());
  l->PartitionCount = static_cast<DWORD>(layout.size());
  for (std::size_t i = 0; i < layout.size(); ++i) {
    l->PartitionEntry[i] = layout[i];
    // Marks every entry for rewriting, so the unchanged hash below shows that even an explicit
    // request leaves the image alone.
    l->PartitionEntry[i].RewritePartition = TRUE;
  }
  for (int d = 0; d < 2; ++d) {
    std::string name = "\\\\.\\PhysicalDrive" + std::to_string(d);
    // Opening for writing must succeed on the read-only image too; the refusal comes only from the
    // set-layout call.
    HANDLE h = CreateFileA(name.c_str(), GENERIC_READ | GENERIC_WRITE, 3, nullptr, OPEN_EXISTING, 0,
                           nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    DWORD got = 0;
    BOOL ok = DeviceIoControl(h, IOCTL_DISK_SET_DRIVE_LAYOUT, in.data(),
                              static_cast<DWORD>(in.size()), nullptr, 0, &got, nullptr);
    if (d == 0) {
      EXPECT_TRUE(ok);
    } else {
      EXPECT_FALSE(ok);
      EXPECT_EQ(GetLastError(), ERROR_WRITE_PROTECT);
    }
    CloseHandle(h);
  }
  // Has to be compared before sfdisk edits the same image below.
  EXPECT_EQ(zktest::Sha256(img), before);
  // A table the engine writes itself is what the next read reports.
  ASSERT_TRUE(zktest::RunOk("echo 'start=2048, size=4000, type=6' | sfdisk -q -N 1 " +
                            zktest::Quote(img) + " >/dev/null 2>&1")
                  .status == 0);
  auto again = Layout(0);
  // Partition 1 went from type 0x0C with 4096 sectors to type 6 with 4000, so a layout remembered
  // from the first read would fail here.
  EXPECT_EQ(again[0].PartitionType, 0x06);
  EXPECT_EQ(again[0].PartitionLength.QuadPart, 4000 * 512);
  AgreesWithSfdisk(again, img);
}

}  // namespace
