// Disks without a partition table: which images get a synthetic first track, and
// how the disk reads and writes behind it. Images come from the real tools.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "PlatformEnv.h"
#include "TestSupport.h"
#include "platform/Platform.h"

namespace {

using zktest::Quote;
using zktest::RunOk;

constexpr u64 kTrack = 63;

std::string Sbin(const std::string& command) { return "PATH=$PATH:/sbin:/usr/sbin " + command; }

class WholeDisk : public ::testing::Test {
 protected:
  void Serve(const std::string& image) {
    env.Set("ZK_STATE", dir.File("state")).Set("ZK_DISKS", image);
    ASSERT_EQ(env.Apply(), "");
  }
  HANDLE Open(DWORD access = GENERIC_READ) {
    return CreateFileA("\\\\.\\PhysicalDrive0", access, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                       OPEN_EXISTING, 0, nullptr);
  }
  // The non-empty entries of the layout.
  std::vector<PARTITION_INFORMATION> Layout() {
    HANDLE h = Open();
    EXPECT_NE(h, INVALID_HANDLE_VALUE);
    std::vector<char> buf(20000);
    DWORD got = 0;
    EXPECT_TRUE(DeviceIoControl(h, IOCTL_DISK_GET_DRIVE_LAYOUT, nullptr, 0, buf.data(),
                                static_cast<DWORD>(buf.size()), &got, nullptr));
    CloseHandle(h);
    auto* l = reinterpret_cast<DRIVE_LAYOUT_INFORMATION*>(buf.data());
    std::vector<PARTITION_INFORMATION> used;
    for (DWORD i = 0; i < l->PartitionCount; ++i) {
      if (l->PartitionEntry[i].PartitionType != 0) used.push_back(l->PartitionEntry[i]);
    }
    return used;
  }
  u64 DiskBytes() {
    HANDLE h = Open();
    GET_LENGTH_INFORMATION len{};
    DWORD got = 0;
    EXPECT_TRUE(DeviceIoControl(h, IOCTL_DISK_GET_LENGTH_INFO, nullptr, 0, &len, sizeof len, &got,
                                nullptr));
    CloseHandle(h);
    return static_cast<u64>(len.Length.QuadPart);
  }
  std::string Image(const std::string& name) { return dir.File(name); }
  zktest::TempDir dir;
  PlatformEnv env;
};

struct Made {
  const char* name;
  const char* command;  // {} is the image
  u64 bytes;            // image size made first (0: the command makes it)
  BYTE type;            // 0: no synthetic track
};

std::string Fill(std::string command, const std::string& image) {
  for (size_t at; (at = command.find("{}")) != std::string::npos;) command.replace(at, 2, Quote(image));
  return command;
}

// File systems made on a whole image: one primary partition of the fitting type
// from sector 63 on, covering the image.
TEST_F(WholeDisk, FileSystemFromTheFirstSectorIsOnePartition) {
  const Made cases[] = {
      {"floppy", "mkfs.fat -C -F 12 {} 1440", 0, 0x01},
      {"fat16small", "mkfs.fat -C -F 16 {} 16384", 0, 0x04},
      {"fat16", "mkfs.fat -C -F 16 {} 40960", 0, 0x06},
      {"stick", "mkfs.fat -C -F 32 {} 65536", 0, 0x0B},
      {"ntfs", "mkntfs -q -F -Q {}", 8u << 20, 0x07},
      {"ext2", "mke2fs -q -F -t ext2 {}", 8u << 20, 0x83},
      {"ext3", "mke2fs -q -F -t ext3 {} 6000", 8u << 20, 0x83},
  };
  for (const Made& c : cases) {
    SCOPED_TRACE(c.name);
    std::string image = Image(std::string(c.name) + ".img");
    if (c.bytes) RunOk("truncate -s " + std::to_string(c.bytes) + " " + Quote(image));
    RunOk(Sbin(Fill(c.command, image)) + " >/dev/null 2>&1");
    const std::string before = zktest::ReadSectors(image, 0, 4);
    std::string bytes;
    ASSERT_TRUE(zktest::ReadFile(image, bytes));
    const u64 sectors = bytes.size() / 512;
    Serve(image);
    auto layout = Layout();
    ASSERT_EQ(layout.size(), 1u);
    EXPECT_EQ(layout[0].PartitionType, c.type);
    EXPECT_EQ(layout[0].StartingOffset.QuadPart, static_cast<LONGLONG>(kTrack * 512));
    EXPECT_EQ(layout[0].PartitionLength.QuadPart, static_cast<LONGLONG>(sectors * 512));
    EXPECT_EQ(DiskBytes(), (kTrack + sectors) * 512);
    // Partition sector N is image sector N; the track after its MBR is zeros.
    HANDLE h = Open();
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    std::string disk(512 * 67, '\xAA');
    DWORD got = 0;
    ASSERT_TRUE(ReadFile(h, disk.data(), static_cast<DWORD>(disk.size()), &got, nullptr));
    CloseHandle(h);
    EXPECT_EQ(disk.substr(510, 2), "\x55\xAA");
    EXPECT_EQ(static_cast<u8>(disk[446 + 4]), c.type);
    EXPECT_EQ(disk.substr(512, 62 * 512), std::string(62 * 512, '\0'));
    EXPECT_EQ(disk.substr(kTrack * 512), before);
    // sfdisk reads the served MBR as one partition of the image's length.
    std::string mbr = Image("served-mbr.img");
    ASSERT_TRUE(zktest::WriteFile(mbr, disk.substr(0, 512)));
    RunOk("truncate -s " + std::to_string((kTrack + sectors) * 512) + " " + Quote(mbr));
    auto parts = zktest::SfdiskList(mbr);
    ASSERT_EQ(parts.size(), 1u);
    EXPECT_EQ(parts[0].start, kTrack);
    EXPECT_EQ(parts[0].size, sectors);
    EXPECT_EQ(parts[0].type, c.type);
  }
}

// Writes go to the image, shifted by the track; the track itself cannot be written.
TEST_F(WholeDisk, TrackIsWriteProtectedAndTheRestLandsInTheImage) {
  std::string image = Image("stick.img");
  RunOk(Sbin("mkfs.fat -C -F 32 " + Quote(image) + " 65536") + " >/dev/null");
  Serve(image);
  HANDLE h = Open(GENERIC_READ | GENERIC_WRITE);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  const std::string data(1024, 'Z');
  DWORD done = 0;
  for (LONG sector : {0L, 1L, 62L}) {
    SCOPED_TRACE(sector);
    ASSERT_NE(SetFilePointer(h, sector * 512, nullptr, FILE_BEGIN), INVALID_SET_FILE_POINTER);
    EXPECT_FALSE(WriteFile(h, data.data(), 1024, &done, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_WRITE_PROTECT));
  }
  const std::string boot = zktest::ReadSectors(image, 0, 1);
  ASSERT_NE(SetFilePointer(h, (63 + 5000) * 512, nullptr, FILE_BEGIN), INVALID_SET_FILE_POINTER);
  ASSERT_TRUE(WriteFile(h, data.data(), 1024, &done, nullptr));
  CloseHandle(h);
  EXPECT_EQ(zktest::ReadSectors(image, 5000, 2), data);
  EXPECT_EQ(zktest::ReadSectors(image, 0, 1), boot);
  // The partition as served can be locked whole; a sector more is outside the disk.
  u32 id = 0;
  EXPECT_EQ(platform::LockVolumeRange(0, 63, 65536 * 2, &id), platform::VolumeLockResult::Locked);
  EXPECT_TRUE(platform::UnlockVolumeRange(id));
  EXPECT_EQ(platform::LockVolumeRange(0, 63, 65536 * 2 + 1, &id),
            platform::VolumeLockResult::BadArgument);
}

// Images with a table of their own (or none that can be taken for missing) keep
// their layout: real tables whole and cut short, a whole-disk FAT later given a
// table by sfdisk (its boot sector stays beside the table), a zeroed sector 0, a GPT.
TEST_F(WholeDisk, NoRealTableIsTakenForAMissingOne) {
  const std::string dos = "label: dos\n2048,8192,c\n10240,4096,83\n";
  struct Case {
    const char* name;
    const char* mkfs;      // makes the image with a file system from sector 0; null: 8 MiB of zeros
    std::string table;     // sfdisk script written afterwards ("" for none)
    bool zeroSector0;
    u64 cutTo;             // bytes to cut the image to afterwards (0: whole)
    size_t entries;        // non-empty layout entries expected
  } cases[] = {
      {"mbr", nullptr, dos, false, 0, 2},
      {"mbr-cut", nullptr, dos, false, 6u << 20, 2},
      {"fat-then-sfdisk", "mkfs.fat -C -F 32 {} 16384", dos, false, 0, 2},
      {"fat-then-sfdisk-cut", "mkfs.fat -C -F 32 {} 16384", dos, false, 3u << 20, 2},
      {"fat-zeroed", "mkfs.fat -C -F 16 {} 16384", "", true, 0, 0},
      {"gpt", nullptr, "label: gpt\n2048,8192\n", false, 0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string image = Image(std::string(c.name) + ".img");
    if (c.mkfs) {
      RunOk(Sbin(Fill(c.mkfs, image)) + " >/dev/null 2>&1");
    } else {
      RunOk("truncate -s 8M " + Quote(image));
    }
    if (!c.table.empty()) {
      RunOk("printf " + Quote(c.table) + " | " +
            Sbin("sfdisk -q --no-reread --no-tell-kernel " + Quote(image)) + " >/dev/null 2>&1");
    }
    if (c.zeroSector0) {
      ASSERT_TRUE(zktest::WriteSectors(image, 0, std::string(512, '\0')));
    }
    if (c.cutTo) RunOk("truncate -s " + std::to_string(c.cutTo) + " " + Quote(image));
    Serve(image);
    auto layout = Layout();
    EXPECT_EQ(layout.size(), c.entries);
    for (const auto& e : layout) {
      EXPECT_NE(e.StartingOffset.QuadPart, static_cast<LONGLONG>(kTrack * 512));
    }
    // Served as it is: sector 0 of the disk is sector 0 of the image.
    HANDLE h = Open();
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    std::string s0(512, '\0');
    DWORD got = 0;
    ASSERT_TRUE(ReadFile(h, s0.data(), 512, &got, nullptr));
    CloseHandle(h);
    EXPECT_EQ(s0, zktest::ReadSectors(image, 0, 1));
  }
}

}  // namespace
