// Drive layout, partition information, drive letters and engine start and stop
// over sfdisk-made images, checked against sfdisk and against the host layer's
// drive letters.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "engine/core/DbgMgr.h"
#include "engine/core/Engine.h"
#include "engine/core/Switches.h"
#include "engine/disk/Disk.h"
#include "engine/disk/PI.h"
#include "engine/disk/ZkLib.h"
#include "engine/windows/DiskGeometry.h"
#include "engine/windows/DriveLayout.h"
#include "engine/windows/DriveLetters.h"
#include "engine/windows/OsGates.h"
#include "engine/windows/OsVersion.h"
#include "engine/windows/VolumesTest.h"
#include "platform/Config.h"
#include "platform/Drives.h"
#include "platform/Registry.h"
#include "platform/WinError.h"
#include "support/TestSupport.h"
#include "support/disk_Engine.h"

using namespace zktest;

namespace {

// Primaries (one active), an extended partition with two logicals and a gap between
// them, a gap before the extended partition, and a primary after it.
const char kLayoutScript[] =
    "label: dos\n2048,4096,6,*\n8192,20480,5\n28672,,7\n10240,2048,83\n14336,4096,c\n";

std::string MakeLayoutImage(const TempDir& dir, const std::string& name) {
  const std::string image = dir.File(name);
  if (!MakeImage(image, 16u << 20, kLayoutScript)) return "";
  if (!MarkPreferenceSector(image)) return "";
  return image;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Engine session with its debug log at level 6 in a file of the test.
class LoggedEngine {
 public:
  LoggedEngine(const TempDir& dir, const std::string& disks, const char* winver = "xp",
               const std::string& drives = "")
      : log_(dir.File("debug.txt")) {
    setenv("ZK_WINVER", winver, 1);
    if (drives.empty())
      unsetenv("ZK_DRIVES");
    else
      setenv("ZK_DRIVES", drives.c_str(), 1);
    SetDiskEnvironment(dir, disks);
    session_ = new EngineSession();
    session_->SetSwitch(SW_DBG, log_.c_str());
    session_->SetSwitch(SW_LVL, "6");
    if (g_dbgMgr) {
      DbgTestResetWriter();
      EXPECT_EQ(g_dbgMgr->Init(), ZK_OK);
    }
    status = session_->Start();
  }
  ~LoggedEngine() {
    Stop();
    unsetenv("ZK_WINVER");
    unsetenv("ZK_DRIVES");
    unsetenv("ZK_DISKS");
    platform::ReloadConfig();
  }
  // Stops the engine and answers the whole debug log.
  std::string Stop() {
    if (session_) {
      delete session_;
      session_ = nullptr;
      // A start that failed inside the disk library leaves its disk records behind
      // (the stop closes the library only after a successful open).
      if (g_DiskList) {
        EXPECT_EQ(zkLibClose(), ZK_OK);
      }
    }
    return ReadFile(log_);
  }
  DISK_INFO* Disk(u32 number) const { return FindDiskInfo(number); }
  ZKSTATUS status = 0;

 private:
  std::string log_;
  EngineSession* session_ = nullptr;
};

// The layout entries that are partitions (neither empty nor containers).
std::vector<PARTITION_INFORMATION> Partitions(const DRIVE_LAYOUT_INFORMATION* layout) {
  std::vector<PARTITION_INFORMATION> out;
  for (u32 i = 0; i < layout->PartitionCount; ++i) {
    const PARTITION_INFORMATION& p = layout->PartitionEntry[i];
    if (p.PartitionType != 0 && p.PartitionType != 0x05 && p.PartitionType != 0x0F) out.push_back(p);
  }
  return out;
}

void ExpectLayoutMatchesSfdisk(DISK_INFO* di, const std::string& image) {
  DRIVE_LAYOUT_INFORMATION* layout = nullptr;
  u32 length = 0;
  ASSERT_EQ(ntGetDriveLayout(di->hDisk, &layout, &length), ZK_OK);
  ASSERT_NE(layout, nullptr);
  EXPECT_EQ(length, 8 + 32 * layout->PartitionCount);
  EXPECT_EQ(layout->PartitionCount % 4, 0u);  // four entries per table

  std::vector<SfdiskPartition> sf = SfdiskList(image);
  std::vector<SfdiskPartition> sfParts;
  const SfdiskPartition* sfExtended = nullptr;
  u32 logicals = 0;
  for (const SfdiskPartition& p : sf) {
    if (p.type == 0x05 || p.type == 0x0F) sfExtended = &p;
    else sfParts.push_back(p);
    if (p.logical) ++logicals;
  }
  // The MBR and one EBR per logical partition.
  EXPECT_EQ(layout->PartitionCount, 4 * (1 + logicals));

  std::vector<PARTITION_INFORMATION> parts = Partitions(layout);
  ASSERT_EQ(parts.size(), sfParts.size());
  for (size_t i = 0; i < parts.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(static_cast<u64>(parts[i].StartingOffset.QuadPart), sfParts[i].start * 512);
    EXPECT_EQ(static_cast<u64>(parts[i].PartitionLength.QuadPart), sfParts[i].size * 512);
    EXPECT_EQ(parts[i].PartitionType, sfParts[i].type);
    EXPECT_EQ(parts[i].BootIndicator != 0, sfParts[i].bootable);
    // Windows numbers partitions in order of appearance, from 1.
    EXPECT_EQ(parts[i].PartitionNumber, i + 1);

    PARTITION_INFORMATION info{};
    ASSERT_EQ(ntGetPartitionInfoFromStartSect(di->DiskNumber, static_cast<u32>(sfParts[i].start),
                                              &info, sizeof info),
              ZK_OK);
    EXPECT_EQ(std::memcmp(&info, &parts[i], sizeof info), 0);
    u32 number = 0;
    ASSERT_EQ(ntGetPartitionNumber(di->DiskNumber, static_cast<u32>(sfParts[i].start), &number), ZK_OK);
    EXPECT_EQ(number, i + 1);
  }
  if (sfExtended) {
    bool found = false;
    for (u32 i = 0; i < 4; ++i) {
      const PARTITION_INFORMATION& p = layout->PartitionEntry[i];
      if (p.PartitionType != 0x05) continue;
      found = true;
      EXPECT_EQ(static_cast<u64>(p.StartingOffset.QuadPart), sfExtended->start * 512);
      EXPECT_EQ(static_cast<u64>(p.PartitionLength.QuadPart), sfExtended->size * 512);
      EXPECT_EQ(p.PartitionNumber, 0u);
    }
    EXPECT_TRUE(found);
  }
  ntFreeDriveLayout(layout);
}

}  // namespace

TEST(DriveLayout, AgreesWithSfdiskAndFollowsChanges) {
  TempDir dir;
  const std::string a = MakeLayoutImage(dir, "a.img");
  ASSERT_FALSE(a.empty());
  LoggedEngine engine(dir, a);
  ASSERT_EQ(engine.status, ZK_OK);
  DISK_INFO* di = engine.Disk(0);
  ASSERT_NE(di, nullptr);
  ExpectLayoutMatchesSfdisk(di, a);

  // Starts that no entry has: the gap before the extended partition, the gap
  // between the logicals, a sector past the disk.
  PARTITION_INFORMATION info{};
  EXPECT_EQ(ntGetPartitionInfoFromStartSect(0, 6144, &info, sizeof info), 986u);
  EXPECT_EQ(ntGetPartitionInfoFromStartSect(0, 13000, &info, sizeof info), 986u);
  EXPECT_EQ(ntGetPartitionInfoFromStartSect(0, 40000, &info, sizeof info), 986u);
  EXPECT_EQ(ntGetPartitionInfoFromStartSect(7, 2048, &info, sizeof info), 986u);  // no disk 7
  // A short buffer gets what fits.
  u8 small[8];
  std::memset(small, 0xEE, sizeof small);
  ASSERT_EQ(ntGetPartitionInfoFromStartSect(0, 2048, small, sizeof small), ZK_OK);
  const u64 offset = 2048ull * 512;
  EXPECT_EQ(std::memcmp(small, &offset, 8), 0);

  // The engine writes a new table behind the driver's back: the next read sees it.
  RunOk("printf 'label: dos\\n2048,4096,6,*\\n8192,20480,5\\n28672,,7\\n6144,2048,e\\n"
        "10240,2048,83\\n' | PATH=$PATH:/sbin:/usr/sbin sfdisk --no-reread --no-tell-kernel -q " +
        Quote(a));
  ExpectLayoutMatchesSfdisk(di, a);

  // Reporting a layout to the driver: a no-op on an image, whatever the form.
  DRIVE_LAYOUT_INFORMATION* layout = nullptr;
  u32 length = 0;
  ASSERT_EQ(ntGetDriveLayout(di->hDisk, &layout, &length), ZK_OK);
  const std::string before = Sha256(a);
  EXPECT_EQ(ntSetDriveLayout(di->hDisk, layout, length), ZK_OK);
  EXPECT_EQ(Sha256(a), before);
  // A count that the given bytes do not hold is refused.
  EXPECT_EQ(ntSetDriveLayout(di->hDisk, layout, 8 + 32 * (layout->PartitionCount - 1)), 4u);
  EXPECT_EQ(ntSetDriveLayout(di->hDisk, nullptr, 0), 4u);
  ntFreeDriveLayout(layout);

  // The new partition in the gap, as the table editor would report it.
  PART_INFO created{};
  created.Disk = di;
  created.StartSect = 6144;
  created.NumSects = 2048;
  created.Type = 0x0E;
  created.Kind = PK_FAT;
  created.BytesPerSect = 512;
  created.DriveLetter = PI_NO_LETTER;
  created.Flags = PI_VALID;
  EXPECT_EQ(zkNotifyCreated(&created, PK_FAT, PI_NO_LETTER), ZK_OK);
  EXPECT_EQ(created.DriveLetter, PI_NO_LETTER);
  EXPECT_EQ(Sha256(a), before);
  // A wanted letter cannot be mounted on this host: the record neither keeps it
  // nor counts as held by Windows.
  created.Flags = PI_VALID;
  EXPECT_NE(zkNotifyCreated(&created, PK_FAT, 'H'), ZK_OK);
  EXPECT_EQ(created.DriveLetter, PI_NO_LETTER);
  EXPECT_FALSE(created.Flags & PI_WINDOWS_LETTER);
  EXPECT_EQ(zkNotifyDeleted(&created), ZK_OK);
  EXPECT_EQ(Sha256(a), before);
  // A partition the driver does not list.
  PART_INFO stranger = created;
  stranger.StartSect = 30000;
  stranger.NumSects = 100;
  EXPECT_EQ(ntNotifyCreated(&stranger, PK_FAT, PI_NO_LETTER), 986u);

  const std::string log = engine.Stop();
  EXPECT_NE(log.find("ntInvalidatePartitionTable complete (zkRet == 0"), std::string::npos);
  EXPECT_NE(log.find("PartitionCount: 12"), std::string::npos);
  // The first entry of the dump: the active FAT16 partition at 1 MiB.
  EXPECT_NE(log.find("\r\n         0           1048576            2097152      800  01  06  01    1"),
            std::string::npos);
  EXPECT_NE(log.find("ntSetDriveLayout complete (zkRet == 0)"), std::string::npos);
  EXPECT_NE(log.find("ntNotifyCreated complete: zkRet == 0"), std::string::npos);
  // No mount manager: no poll and no retry started.
  EXPECT_EQ(log.find("Starting to poll"), std::string::npos);
  EXPECT_EQ(log.find("trying again"), std::string::npos);
  EXPECT_EQ(log.find("tried"), std::string::npos);
}

TEST(DriveLayout, GeometryAndDiskQueries) {
  TempDir dir;
  const std::string a = MakeLayoutImage(dir, "a.img");
  const std::string b = dir.File("b.img");
  ASSERT_TRUE(MakeImage(b, 8u << 20, "label: dos\n2048,,c\n"));
  ASSERT_TRUE(MarkPreferenceSector(b));
  LoggedEngine engine(dir, a + ":" + b);
  ASSERT_EQ(engine.status, ZK_OK);
  DISK_INFO* d0 = engine.Disk(0);
  DISK_INFO* d1 = engine.Disk(1);
  ASSERT_NE(d0, nullptr);
  ASSERT_NE(d1, nullptr);

  u8 buffer[24];
  EXPECT_EQ(ntGetDriveGeometry(d0->hDisk, buffer, 20), 4u);
  DISK_GEOMETRY g{};
  ASSERT_EQ(ntGetDriveGeometry(d0->hDisk, &g, sizeof g), ZK_OK);
  EXPECT_EQ(g.BytesPerSector, 512u);
  EXPECT_EQ(g.TracksPerCylinder, 255u);
  EXPECT_EQ(g.SectorsPerTrack, 63u);
  EXPECT_EQ(g.Cylinders.QuadPart, 32768 / 16065);

  PARTITION_INFORMATION whole{};
  ASSERT_EQ(ntGetPartitionInfo(d1->hDisk, &whole, sizeof whole), ZK_OK);
  EXPECT_EQ(whole.PartitionLength.QuadPart, 8ll << 20);
  EXPECT_EQ(ntGetDiskLengthBytes(0), 16ull << 20);
  EXPECT_EQ(ntGetDiskLengthBytes(1), 8ull << 20);
  EXPECT_EQ(ntGetDiskLengthBytes(9), 0u);

  // No firmware names here: disks keep their order.
  EXPECT_EQ(ntGetBiosDriveId(nullptr, 0), 4);
  EXPECT_EQ(ntGetBiosDriveId(g_DiskList, 0), 0);
  EXPECT_EQ(ntGetBiosDriveId(g_DiskList, 1), 1);

  // Windows 2000 and later mark the lowest disk as the boot disk, no partition.
  EXPECT_TRUE(d0->Flags & DI_BIOS_BOOT);
  EXPECT_FALSE(d1->Flags & DI_BIOS_BOOT);
  PART_INFO system{};
  char letter = 'Q';
  EXPECT_EQ(ntGetSystemPartition(&system, &letter), 184u);
  EXPECT_EQ(letter, PI_NO_LETTER);
  EXPECT_EQ(ntGetSystemPartition(nullptr, &letter), 4u);
}

TEST(DriveLetters, MappedLettersAreNetworkDrivesAndNeverPartitions) {
  TempDir dir;
  for (const char* sub : {"c", "d", "y"}) RunOk("mkdir -p " + Quote(dir.File(sub)));
  const std::string drives = "C=" + dir.File("c") + ":D=" + dir.File("d") + ":Y=" + dir.File("y");
  const std::string a = MakeLayoutImage(dir, "a.img");
  const std::string b = MakeLayoutImage(dir, "b.img");
  LoggedEngine engine(dir, a + ":" + b, "xp", drives);
  ASSERT_EQ(engine.status, ZK_OK);

  const u32 mapped = (1u << 2) | (1u << 3) | (1u << 24) | (1u << 25);  // C, D, Y, Z
  EXPECT_EQ(ntGetAvailDriveLetters(), mapped);
  EXPECT_EQ(zkGetAvailDriveLetters(), mapped);
  EXPECT_EQ(ntGetFirstFreeDriveLetter(), 'E');
  EXPECT_EQ(zkGetFirstFreeDriveLetter(), 'E');
  EXPECT_EQ(GetNumberOfMountPoints(), NT_NO_LETTER_MASK);  // no mount manager
  for (u32 index = 1; index <= 26; ++index) {
    const char letter = static_cast<char>('A' + index - 1);
    SCOPED_TRACE(letter);
    const bool isMapped = (mapped >> (index - 1)) & 1;
    const char root[4] = {letter, ':', '\\', '\0'};
    EXPECT_EQ(GetDriveTypeA(root), isMapped ? DRIVE_REMOTE : DRIVE_NO_ROOT_DIR);
    u32 disk = 99, start = 99;
    EXPECT_EQ(ntGetDriveAndSector(index, &disk, &start), 117u);
    EXPECT_EQ(disk, 99u);
    PARTITION_INFORMATION info{};
    EXPECT_EQ(ntGetPartitionInfoFromDL(letter, &info, sizeof info), 986u);
    char device[1024];
    EXPECT_NE(ntGetDeviceNameFromDL(letter, device), ZK_OK);  // no object namespace
  }
  u32 disk = 0, start = 0;
  EXPECT_EQ(ntGetDriveAndSector(0, &disk, &start), 4u);
  EXPECT_EQ(ntGetDriveAndSector(3, nullptr, &start), 4u);
  char found = 0;
  EXPECT_EQ(ntGetDriveLetterFromDevice("\\Device\\Harddisk0\\Partition1", &found), 1u);

  // No partition record carries a letter or counts as held by Windows.
  for (DISK_INFO* di = g_DiskList; di; di = di->Next)
    for (PART_INFO* pi = di->FirstPi; pi; pi = pi->Next) {
      EXPECT_EQ(pi->DriveLetter, PI_NO_LETTER);
      EXPECT_FALSE(pi->Flags & PI_WINDOWS_LETTER);
      EXPECT_EQ(zkQueryIsMounted(pi), 0u);
    }

  // Giving a partition a letter: a mapped letter is another device's, a free one
  // cannot be mounted here; either way the record stays without a letter.
  PART_INFO* fat = nullptr;
  for (PART_INFO* pi = engine.Disk(0)->FirstPi; pi; pi = pi->Next)
    if (pi->StartSect == 2048) fat = pi;
  ASSERT_NE(fat, nullptr);
  for (char letter : {'Y', 'Z', 'H'}) {
    SCOPED_TRACE(letter);
    EXPECT_NE(zkAssignDriveLetter(fat, letter), ZK_OK);
    EXPECT_EQ(fat->DriveLetter, PI_NO_LETTER);
    EXPECT_FALSE(fat->Flags & PI_WINDOWS_LETTER);
    EXPECT_FALSE(fat->Flags & PI_LOG_LOCKED);
  }
  // Removing no letter works.
  EXPECT_EQ(zkAssignDriveLetter(fat, PI_NO_LETTER), ZK_OK);
  EXPECT_EQ(fat->DriveLetter, PI_NO_LETTER);
  EXPECT_FALSE(fat->Flags & PI_WINDOWS_LETTER);
  // A mapped letter put into a record by hand is not this partition's mount.
  fat->DriveLetter = 'Y';
  EXPECT_NE(ntNotifyMount(fat, NT_NO_PARTITION_NUMBER), ZK_OK);
  EXPECT_EQ(fat->DriveLetter, PI_NO_LETTER);
  fat->DriveLetter = 'Y';
  fat->Flags |= PI_LOG_LOCKED;
  EXPECT_EQ(zkNotifyDismount(fat), ZK_OK);  // nothing of ours is mounted there
  fat->Flags &= ~PI_LOG_LOCKED;
  fat->DriveLetter = PI_NO_LETTER;

  // Removing every letter leaves no record with one.
  fat->DriveLetter = 'H';
  fat->Flags |= PI_WINDOWS_LETTER;
  EXPECT_EQ(ntRemoveAllDriveLetters(), ZK_OK);
  for (DISK_INFO* di = g_DiskList; di; di = di->Next)
    for (PART_INFO* pi = di->FirstPi; pi; pi = pi->Next) {
      EXPECT_EQ(pi->DriveLetter, PI_NO_LETTER);
      EXPECT_FALSE(pi->Flags & PI_WINDOWS_LETTER);
    }

  // After a change that keeps the start: no letter to mount.
  u32 out = 7;
  EXPECT_EQ(zkAfterPartitionChange(11, fat, &out, fat->StartSect, fat->StartSect), ZK_OK);
  EXPECT_EQ(out, 0u);
  EXPECT_EQ(zkAfterPartitionChange(11, fat, nullptr, fat->StartSect, 0), ZK_OK);

  const std::string log = engine.Stop();
  EXPECT_EQ(log.find("trying again"), std::string::npos);
  EXPECT_EQ(log.find("Starting to poll"), std::string::npos);
}

TEST(EngineStart, TwoImagesUnderEveryProfile) {
  struct Case {
    const char* winver;
    bool severalDrives;
    ZKSTATUS expected;
  } cases[] = {
      {"xp", false, ZK_OK},   {"xp", true, ZK_OK},    {"2000", false, ZK_OK},
      {"2003", true, ZK_OK},  {"vista", true, ZK_OK}, {"7", false, ZK_OK},
      {"nt4", false, 504},   // "File not found": this machine has no "SYSTEM\Setup"
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.winver) + (c.severalDrives ? " several drives" : ""));
    TempDir dir;
    const std::string a = MakeLayoutImage(dir, "a.img");
    const std::string b = MakeLayoutImage(dir, "b.img");
    std::string drives;
    if (c.severalDrives) {
      for (const char* sub : {"w", "x", "y"}) RunOk("mkdir -p " + Quote(dir.File(sub)));
      drives = "W=" + dir.File("w") + ":X=" + dir.File("x") + ":Y=" + dir.File("y");
    }
    const std::string shaA = Sha256(a), shaB = Sha256(b);
    LoggedEngine engine(dir, a + ":" + b, c.winver, drives);
    EXPECT_EQ(engine.status, c.expected);
    if (c.expected == ZK_OK) {
      ASSERT_NE(engine.Disk(0), nullptr);
      ASSERT_NE(engine.Disk(1), nullptr);
      EXPECT_TRUE(engine.Disk(0)->Flags & DI_BIOS_BOOT);
      EXPECT_FALSE(engine.Disk(1)->Flags & DI_BIOS_BOOT);
    }
    const std::string log = engine.Stop();
    EXPECT_EQ(Sha256(a), shaA);
    EXPECT_EQ(Sha256(b), shaB);
    EXPECT_EQ(log.find("trying again"), std::string::npos);
    EXPECT_EQ(log.find("Starting to poll"), std::string::npos);
    if (c.expected == ZK_OK) {
      EXPECT_NE(log.find("ntSetSystemPartition: complete, disk #0 is a boot disk"), std::string::npos);
    }
  }
}

TEST(EngineStart, Nt4NeedsALetteredSystemPartition) {
  // The value names a partition device, but image partitions carry no Windows
  // letter: the system partition cannot be identified.
  TempDir dir;
  const std::string a = MakeLayoutImage(dir, "a.img");
  setenv("ZK_STATE", dir.File("state").c_str(), 1);
  platform::ReloadConfig();
  HKEY key = nullptr;
  ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "SYSTEM\\Setup", 0, nullptr, 0, KEY_ALL_ACCESS,
                            nullptr, &key, nullptr),
            ERROR_SUCCESS);
  const char value[] = "\\Device\\Harddisk0\\Partition1";
  ASSERT_EQ(RegSetValueExA(key, "SystemPartition", 0, REG_SZ, reinterpret_cast<const BYTE*>(value),
                           sizeof value),
            ERROR_SUCCESS);
  RegCloseKey(key);
  LoggedEngine engine(dir, a, "nt4");
  EXPECT_EQ(engine.status, 184u);
  const std::string log = engine.Stop();
  EXPECT_NE(log.find("ntSetSystemPartition: complete (zkRet == 184)  \\Device\\Harddisk0\\Partition1"),
            std::string::npos);
}

namespace {

// A mount manager that answers as the test wants.
struct MountManager {
  std::vector<std::string> defines;
  u32 sleeps = 0;
  u32 maskBefore = 1u << 2;  // C:
  u32 maskAfter = 1u << 2;
  u32 changeAfterSleeps = 0xFFFFFFFF;
};
MountManager g_mm;

BOOL MmDefine(DWORD flags, LPCSTR device, LPCSTR target) {
  g_mm.defines.push_back(std::to_string(flags) + " " + (device ? device : "") + " " +
                         (target ? target : ""));
  return TRUE;
}
BOOL MmGetVolumeName(LPCSTR, LPSTR name, DWORD size) {
  std::snprintf(name, size, "\\\\?\\Volume{00000000-0000-0000-0000-000000000002}\\");
  return TRUE;
}
BOOL MmSetMountPoint(LPCSTR, LPCSTR) { return TRUE; }
void MmSleep(u32) { ++g_mm.sleeps; }
u32 MmMask() { return g_mm.sleeps >= g_mm.changeAfterSleeps ? g_mm.maskAfter : g_mm.maskBefore; }

void InstallMountManager() {
  VOLUME_TEST_HOOKS hooks{};
  hooks.getVolumeName = &MmGetVolumeName;
  hooks.setMountPoint = &MmSetMountPoint;
  hooks.defineDosDevice = &MmDefine;
  hooks.sleep = &MmSleep;
  hooks.letterMask = &MmMask;
  ntTestSetVolumeHooks(&hooks);
}

}  // namespace

TEST(NotifyCreated, PollEndsAfterThirtySecondsAndTheEngineMountsTheLetter) {
  TempDir dir;
  const std::string a = MakeLayoutImage(dir, "a.img");
  ASSERT_TRUE(RunOk("printf 'label: dos\\n2048,4096,6,*\\n8192,20480,5\\n28672,,7\\n6144,2048,e\\n"
                    "10240,2048,83\\n' | PATH=$PATH:/sbin:/usr/sbin sfdisk -q " + Quote(a))
                  .status == 0);
  LoggedEngine engine(dir, a);
  ASSERT_EQ(engine.status, ZK_OK);
  g_mm = MountManager{};
  InstallMountManager();
  PART_INFO created{};
  created.Disk = engine.Disk(0);
  created.StartSect = 6144;
  created.NumSects = 2048;
  created.Type = 0x0E;
  created.Kind = PK_FAT;
  created.BytesPerSect = 512;
  created.DriveLetter = PI_NO_LETTER;
  created.Flags = PI_VALID;
  EXPECT_EQ(ntNotifyCreated(&created, PK_FAT, 'H'), ZK_OK);
  ntTestSetVolumeHooks(nullptr);
  EXPECT_EQ(g_mm.sleeps, 30000u / 200u);
  EXPECT_EQ(created.DriveLetter, 'H');
  EXPECT_TRUE(created.Flags & PI_WINDOWS_LETTER);
  // Windows' number of the new partition: the fourth MBR entry, third partition.
  ASSERT_FALSE(g_mm.defines.empty());
  EXPECT_EQ(g_mm.defines[0], "1 H: \\Device\\Harddisk0\\Partition3");
  const std::string log = engine.Stop();
  EXPECT_NE(log.find("Waited 30000ms for MountManager"), std::string::npos);
  EXPECT_NE(log.find("no drive letter found"), std::string::npos);
}

TEST(NotifyCreated, AWrongSystemLetterIsReplacedByTheWantedOne) {
  TempDir dir;
  const std::string a = MakeLayoutImage(dir, "a.img");
  LoggedEngine engine(dir, a);
  ASSERT_EQ(engine.status, ZK_OK);
  PART_INFO* fat = nullptr;
  for (PART_INFO* pi = engine.Disk(0)->FirstPi; pi; pi = pi->Next)
    if (pi->StartSect == 2048) fat = pi;
  ASSERT_NE(fat, nullptr);
  g_mm = MountManager{};
  g_mm.maskAfter = (1u << 2) | (1u << 6);  // G: appears after the third wait
  g_mm.changeAfterSleeps = 3;
  InstallMountManager();
  EXPECT_EQ(ntNotifyCreated(fat, PK_FAT, 'H'), ZK_OK);
  ntTestSetVolumeHooks(nullptr);
  EXPECT_EQ(g_mm.sleeps, 3u);
  EXPECT_EQ(fat->DriveLetter, 'H');
  EXPECT_TRUE(fat->Flags & PI_WINDOWS_LETTER);
  EXPECT_FALSE(fat->Flags & PI_LOG_LOCKED);
  ASSERT_FALSE(g_mm.defines.empty());
  EXPECT_EQ(g_mm.defines[0], "1 H: \\Device\\Harddisk0\\Partition1");
  fat->DriveLetter = PI_NO_LETTER;
  fat->Flags &= ~PI_WINDOWS_LETTER;
  const std::string log = engine.Stop();
  EXPECT_NE(log.find("drive letter G found"), std::string::npos);
  EXPECT_NE(log.find("wrong drive letter (G:)"), std::string::npos);
}
