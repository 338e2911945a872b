// The operating-system gates under every Windows version profile of the host layer,
// the native routine table and the version tests behind the restart call.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "engine/disk/Disk.h"
#include "engine/disk/PI.h"
#include "engine/windows/DiskGeometry.h"
#include "engine/windows/DriveLetters.h"
#include "engine/windows/NativeNt.h"
#include "engine/windows/OsGates.h"
#include "engine/windows/OsVersion.h"
#include "engine/windows/VolumesTest.h"
#include "platform/Config.h"
#include "platform/Registry.h"
#include "platform/WinError.h"
#include "support/TestSupport.h"

using namespace zktest;

namespace {

// Runs with one version profile and a fresh state directory.
class Profile {
 public:
  Profile(const TempDir& dir, const char* winver) {
    setenv("ZK_WINVER", winver, 1);
    setenv("ZK_STATE", dir.File("state").c_str(), 1);
    unsetenv("ZK_DISKS");
    unsetenv("ZK_DRIVES");
    platform::ReloadConfig();
  }
  ~Profile() {
    ntTestSetVolumeHooks(nullptr);
    unsetenv("ZK_WINVER");
    unsetenv("ZK_STATE");
    platform::ReloadConfig();
  }
};

// What the fake mount-point routines saw.
struct Calls {
  std::vector<std::string> defines;  // "flags device target"
  u32 getVolumeName = 0;
  u32 setMountPoint = 0;
  u32 deleteMountPoint = 0;
  std::vector<u32> sleeps;
  DWORD getVolumeError = 0;  // 0: succeed
  DWORD setMountError = 0;
};
Calls g_calls;

BOOL FakeDefine(DWORD flags, LPCSTR device, LPCSTR target) {
  g_calls.defines.push_back(std::to_string(flags) + " " + (device ? device : "") + " " +
                            (target ? target : ""));
  return TRUE;
}
BOOL FakeGetVolumeName(LPCSTR, LPSTR name, DWORD size) {
  ++g_calls.getVolumeName;
  if (g_calls.getVolumeError) {
    SetLastError(g_calls.getVolumeError);
    return FALSE;
  }
  std::snprintf(name, size, "\\\\?\\Volume{00000000-0000-0000-0000-000000000001}\\");
  return TRUE;
}
BOOL FakeSetMountPoint(LPCSTR, LPCSTR) {
  ++g_calls.setMountPoint;
  if (g_calls.setMountError) {
    SetLastError(g_calls.setMountError);
    return FALSE;
  }
  return TRUE;
}
BOOL FakeDeleteMountPoint(LPCSTR) {
  ++g_calls.deleteMountPoint;
  return TRUE;
}
void FakeSleep(u32 ms) { g_calls.sleeps.push_back(ms); }

void InstallFakes() {
  g_calls = Calls{};
  VOLUME_TEST_HOOKS hooks{};
  hooks.getVolumeName = &FakeGetVolumeName;
  hooks.setMountPoint = &FakeSetMountPoint;
  hooks.deleteMountPoint = &FakeDeleteMountPoint;
  hooks.defineDosDevice = &FakeDefine;
  hooks.sleep = &FakeSleep;
  ntTestSetVolumeHooks(&hooks);
}

struct ProfileCase {
  const char* winver;
  u32 mask;
  bool win2000, winXp, win6;
  bool xpOrLater;       // ntIsXpOrLater
  bool nativeRestart;   // ntUseNativeShutdown
  bool mountPoints;     // letters go through the mount-point routines (else DOS devices)
};

const ProfileCase kProfiles[] = {
    {"nt4", 0x20000, false, false, false, false, false, false},
    {"2000", 0x40000, true, false, false, false, false, true},
    {"xp", 0x80000, true, true, false, true, true, true},
    {"2003", 0x80000, true, true, false, true, false, true},  // server suites set
    {"vista", 0x100000, true, true, true, true, true, true},
    {"7", 0x100000, true, true, true, true, true, true},
};

}  // namespace

TEST(OsGates, EveryProfileChoosesItsServices) {
  for (const ProfileCase& c : kProfiles) {
    SCOPED_TRACE(c.winver);
    TempDir dir;
    Profile profile(dir, c.winver);
    EXPECT_EQ(GetOsVersionMask(), c.mask);
    EXPECT_EQ(IsWin2000OrLater() != 0, c.win2000);
    EXPECT_EQ(IsWinXpOrLater() != 0, c.winXp);
    EXPECT_EQ(IsWin6OrLater() != 0, c.win6);
    EXPECT_NE(GetOsVersionMask() & OS_MASK_NT_FAMILY, 0u);
    EXPECT_EQ(ntIsXpOrLater() != 0, c.xpOrLater);
    EXPECT_EQ(ntUseNativeShutdown() != 0, c.nativeRestart);
    EXPECT_EQ(zkIsWindowsHost(), 1u);
    // Only the 2003 profile is a server edition.
    EXPECT_EQ(zkIsServer(), std::string(c.winver) == "2003" ? 1u : 0u);

    // Automatic mounting is a question only from Windows 2000 on.
    EXPECT_EQ(ntQueryWillAutoMount(0x07) != 0, c.win2000);
    EXPECT_EQ(ntQueryWillAutoMount(0x83), 0u);
    EXPECT_EQ(ntQueryWillAutoMount(0x05), 0u);
    // Which types get a letter.
    EXPECT_EQ(ntWillNtMountType(0x0B, PK_FAT32) != 0, c.win2000);
    EXPECT_EQ(ntWillNtMountType(0x86, PK_FAT), 1u);
    EXPECT_EQ(ntWillNtMountType(0x83, PK_EXT2), 0u);
    EXPECT_EQ(ntWillNtMountType(0x05, PK_EXTENDED), 0u);
    EXPECT_EQ(zkWillNtMountType(0x07, PK_HPFS) != 0, c.win2000);

    // The pre-installation environment is asked about only from Windows 2000 on.
    EXPECT_EQ(zkIsWindowsPe(), 0u);
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "SYSTEM\\CurrentControlSet\\Control\\MiniNT", 0,
                              nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    RegCloseKey(key);
    EXPECT_EQ(zkIsWindowsPe() != 0, c.win2000);

    // The layer's Windows directory lies on a network drive.
    EXPECT_EQ(zkIsWindowsOnRemoteDrive(), 1u);
    EXPECT_EQ(zkIsWindowsDrive('Z'), 1u);
    EXPECT_EQ(zkIsWindowsDrive('z'), 1u);
    EXPECT_EQ(zkIsWindowsDrive('C'), 0u);

    // Letters: DOS devices on NT 4, mount points from Windows 2000 on.
    InstallFakes();
    EXPECT_EQ(ntDefineDriveLetter('H', 0, 1), ZK_OK);
    if (c.mountPoints) {
      EXPECT_EQ(g_calls.getVolumeName, 1u);
      EXPECT_EQ(g_calls.setMountPoint, 1u);
      ASSERT_EQ(g_calls.defines.size(), 2u);  // the temporary device, made and removed
      EXPECT_EQ(g_calls.defines[0], "1 H: \\Device\\Harddisk0\\Partition1");
      EXPECT_EQ(g_calls.defines[1], "7 H: \\Device\\Harddisk0\\Partition1");
    } else {
      EXPECT_EQ(g_calls.getVolumeName, 0u);
      EXPECT_EQ(g_calls.setMountPoint, 0u);
      ASSERT_EQ(g_calls.defines.size(), 1u);
      EXPECT_EQ(g_calls.defines[0], "1 H: \\Device\\Harddisk0\\Partition1");
    }
    g_calls = Calls{};
    EXPECT_EQ(ntDeleteSymbolicLink('H'), ZK_OK);
    EXPECT_EQ(g_calls.deleteMountPoint, c.mountPoints ? 1u : 0u);
    EXPECT_EQ(g_calls.defines.size(), c.mountPoints ? 0u : 1u);
    EXPECT_TRUE(g_calls.sleeps.empty());
    ntTestSetVolumeHooks(nullptr);

    // The system partition: the lowest disk from Windows 2000 on; on NT 4 the
    // registry value, which this machine does not have.
    DISK_INFO* saved = g_DiskList;
    DISK_INFO d0, d1;
    d1.DiskNumber = 1;
    d0.DiskNumber = 0;
    d1.Next = &d0;  // list order is not disk order
    g_DiskList = &d1;
    const ZKSTATUS sys = ntSetSystemPartition();
    g_DiskList = saved;
    d1.Next = nullptr;
    if (c.win2000) {
      EXPECT_EQ(sys, ZK_OK);
      EXPECT_TRUE(d0.Flags & DI_BIOS_BOOT);
      EXPECT_FALSE(d1.Flags & DI_BIOS_BOOT);
    } else {
      EXPECT_EQ(sys, 504u);  // "File not found": no "SYSTEM\Setup"
      EXPECT_FALSE(d0.Flags & DI_BIOS_BOOT);
    }
  }
}

TEST(OsGates, VersionMaskOfOtherReleases) {
  struct Case {
    u32 platform, major, minor;
    const char* csd;
    u32 mask;
  } cases[] = {
      {1, 4, 0, "", 0x100},        {1, 4, 0, " B", 0x200},   {1, 4, 0, "C", 0x200},
      {1, 4, 0, " A", 0x100},      {1, 4, 10, "", 0x400},    {1, 4, 89, "", 0x400},
      {1, 4, 90, "", 0x800},       {1, 3, 0, "", 0},         {2, 3, 51, "", 0x10000},
      {2, 4, 0, "", 0x20000},      {2, 5, 0, "", 0x40000},   {2, 5, 1, "", 0x80000},
      {2, 5, 2, "", 0x80000},      {2, 6, 1, "", 0x100000},  {2, 10, 0, "", 0},
      {0, 3, 1, "", 1},            {0, 3, 5, "", 2},         {0, 4, 0, "", 4},
      {0, 5, 0, "", 8},            {0, 7, 5, "", 32},        {0, 7, 10, "", 64},
      {0, 9, 0, "", 16},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.platform) + " " + std::to_string(c.major) + "." +
                 std::to_string(c.minor));
    EXPECT_EQ(OsVersionMaskOf(c.platform, c.major, c.minor, c.csd), c.mask);
  }
}

TEST(NativeNt, RoutinesAreBoundOnceAndMissingOnesAnswerNotImplemented) {
  ntBindNtdllRoutines();
  EXPECT_EQ(ntNtdllRoutinesBound(), 1u);
  EXPECT_NE(ntNtdllRoutine("NtShutdownSystem"), nullptr);
  EXPECT_NE(ntNtdllRoutine("NtClose"), nullptr);
  EXPECT_NE(ntNtdllRoutine("RtlInitUnicodeString"), nullptr);
  EXPECT_EQ(ntNtdllRoutine("NtGetEverything"), nullptr);  // not in the table
  // The layer refuses the restart: the wrapper gives its status back unchanged.
  EXPECT_EQ(NtShutdownSystem(ShutdownReboot), STATUS_PRIVILEGE_NOT_HELD);

  UNICODE_STRING a{}, b{};
  RtlInitUnicodeString(&a, u"\\ArcName");
  EXPECT_EQ(a.Length, 16u);
  RtlInitUnicodeString(&b, u"\\ARCNAME");
  EXPECT_TRUE(RtlEqualUnicodeString(&a, &b, TRUE));
  EXPECT_FALSE(RtlEqualUnicodeString(&a, &b, FALSE));

  // No object directory on this host: "\ArcName" is not found, and NtClose of a
  // handle that was never opened fails.
  OBJECT_ATTRIBUTES attributes{sizeof(OBJECT_ATTRIBUTES), nullptr, &a, OBJ_CASE_INSENSITIVE,
                               nullptr, nullptr};
  HANDLE h = nullptr;
  EXPECT_EQ(NtOpenDirectoryObject(&h, 1, &attributes), STATUS_OBJECT_NAME_NOT_FOUND);
  EXPECT_EQ(NtOpenSymbolicLinkObject(&h, 1, &attributes), STATUS_OBJECT_NAME_NOT_FOUND);
  EXPECT_LT(NtClose(reinterpret_cast<HANDLE>(0x12345)), 0);
}

TEST(OsGates, SectorsPerClusterFor) {
  EXPECT_EQ(zkSectorsPerClusterFor(0), 1u);
  EXPECT_EQ(zkSectorsPerClusterFor(0xFFF4 + 542), 1u);
  EXPECT_EQ(zkSectorsPerClusterFor(0xFFF4 + 543), 2u);
  EXPECT_EQ(zkSectorsPerClusterFor(2ull * 0xFFF4 + 542), 2u);
  EXPECT_EQ(zkSectorsPerClusterFor(2ull * 0xFFF4 + 543), 4u);
  // Past 32-bit sector numbers the search still ends, with the smallest power.
  for (u64 sectors : {4294181406ull, 4294181407ull, 0x100000000ull, 5000000000ull,
                      0x7FFFFFFFFFull}) {
    SCOPED_TRACE(sectors);
    const u64 p = zkSectorsPerClusterFor(sectors);
    ASSERT_NE(p, 0u);
    EXPECT_EQ(p & (p - 1), 0u);
    EXPECT_GE(p * 0xFFF4 + 542, sectors);
    if (p > 1) {
      EXPECT_LT(p / 2 * 0xFFF4 + 542, sectors);
    }
  }
  EXPECT_EQ(zkSectorsPerClusterFor(4294181406ull), 65536u);
}

TEST(OsGates, WrappersSkipRemoteDisksAndRefuseNull) {
  TempDir dir;
  Profile profile(dir, "xp");
  EXPECT_EQ(zkNotifyMount(nullptr), 4u);
  EXPECT_EQ(zkNotifyDismount(nullptr), 4u);
  EXPECT_EQ(zkNotifyCreated(nullptr, PK_FAT, 'H'), 4u);
  EXPECT_EQ(zkNotifyDeleted(nullptr), 4u);
  EXPECT_EQ(zkQueryIsMounted(nullptr), 4u);
  EXPECT_EQ(zkAssignDriveLetter(nullptr, 'H'), 4u);
  u32 out = 7;
  EXPECT_EQ(zkHasLetterToMount(nullptr, &out), 4u);
  EXPECT_EQ(zkAfterPartitionChange(10, nullptr, &out, 0, 0), 4u);

  // A remote disk's partition: Windows does not see it, nothing is asked of it.
  InstallFakes();
  DISK_INFO remote;
  remote.Flags = DI_REMOTE;
  remote.DiskNumber = DISK_NUMBER_REMOTE;
  PART_INFO pi{};
  pi.Disk = &remote;
  pi.DriveLetter = 'H';
  pi.Flags = PI_VALID;
  EXPECT_EQ(zkNotifyMount(&pi), ZK_OK);
  EXPECT_EQ(zkNotifyDismount(&pi), ZK_OK);
  EXPECT_EQ(zkNotifyCreated(&pi, PK_FAT, 'J'), ZK_OK);
  EXPECT_EQ(zkNotifyDeleted(&pi), ZK_OK);
  EXPECT_EQ(zkQueryIsMounted(&pi), ZK_OK);
  EXPECT_EQ(pi.DriveLetter, 'H');
  EXPECT_FALSE(pi.Flags & PI_WINDOWS_LETTER);
  // A letter for it is recorded, but Windows never holds it.
  EXPECT_EQ(zkAssignDriveLetter(&pi, 'K'), ZK_OK);
  EXPECT_EQ(pi.DriveLetter, 'K');
  EXPECT_FALSE(pi.Flags & PI_WINDOWS_LETTER);
  EXPECT_TRUE(g_calls.defines.empty());
  EXPECT_EQ(g_calls.getVolumeName, 0u);
  remote.Flags = 0;  // no cache or handle to release

  // A local partition that is not log-locked cannot be dismounted.
  DISK_INFO local;
  local.DiskNumber = 0;
  PART_INFO lp{};
  lp.Disk = &local;
  lp.DriveLetter = 'H';
  EXPECT_EQ(zkNotifyDismount(&lp), 53u);

  // Letters still to mount.
  out = 7;
  lp.DriveLetter = PI_NO_LETTER;
  EXPECT_EQ(zkHasLetterToMount(&lp, &out), ZK_OK);
  EXPECT_EQ(out, 7u);  // no letter: left alone
  lp.DriveLetter = 'H';
  EXPECT_EQ(zkHasLetterToMount(&lp, &out), ZK_OK);
  EXPECT_EQ(out, 1u);
  lp.Flags |= PI_WINDOWS_LETTER;
  EXPECT_EQ(zkHasLetterToMount(&lp, &out), ZK_OK);
  EXPECT_EQ(out, 0u);
  out = 0;
  EXPECT_EQ(zkSetOutTrue(nullptr, &out), ZK_OK);
  EXPECT_EQ(out, 1u);
}

TEST(Volumes, MountPointRetriesFollowTheirRules) {
  TempDir dir;
  Profile profile(dir, "xp");
  // Error 2: five questions in all, waits of 2, 4, 8 and 16 seconds, the temporary
  // device made again after each.
  InstallFakes();
  g_calls.getVolumeError = ERROR_FILE_NOT_FOUND;
  EXPECT_EQ(ntDefineDriveLetter('H', 0, 1), 504u);
  EXPECT_EQ(g_calls.getVolumeName, 5u);
  EXPECT_EQ(g_calls.sleeps, (std::vector<u32>{2000, 4000, 8000, 16000}));
  EXPECT_EQ(g_calls.setMountPoint, 0u);
  // made, 5 x (removed, made), removed at the end
  EXPECT_EQ(g_calls.defines.size(), 12u);

  // Error 87: the same count, no new device.
  InstallFakes();
  g_calls.getVolumeError = ERROR_INVALID_PARAMETER;
  EXPECT_EQ(ntDefineDriveLetter('H', 0, 1), 702u);
  EXPECT_EQ(g_calls.getVolumeName, 5u);
  EXPECT_EQ(g_calls.sleeps.size(), 4u);
  EXPECT_EQ(g_calls.defines.size(), 2u);

  // Any other error ends at once.
  InstallFakes();
  g_calls.getVolumeError = ERROR_ACCESS_DENIED;
  EXPECT_NE(ntDefineDriveLetter('H', 0, 1), ZK_OK);
  EXPECT_EQ(g_calls.getVolumeName, 1u);
  EXPECT_TRUE(g_calls.sleeps.empty());

  // The mount point itself: the same rule.
  InstallFakes();
  g_calls.setMountError = ERROR_FILE_NOT_FOUND;
  EXPECT_EQ(ntDefineDriveLetter('H', 0, 1), 504u);
  EXPECT_EQ(g_calls.getVolumeName, 1u);
  EXPECT_EQ(g_calls.setMountPoint, 5u);
  EXPECT_EQ(g_calls.sleeps, (std::vector<u32>{2000, 4000, 8000, 16000}));

  // The host layer's own routines fail at once: no retry starts.
  g_calls = Calls{};
  VOLUME_TEST_HOOKS sleepOnly{};
  sleepOnly.sleep = &FakeSleep;
  ntTestSetVolumeHooks(&sleepOnly);
  const ZKSTATUS rc = ntDefineDriveLetter('H', 0, 1);
  EXPECT_NE(rc, ZK_OK);
  EXPECT_NE(rc, 504u);
  EXPECT_NE(rc, 702u);
  EXPECT_TRUE(g_calls.sleeps.empty());
  EXPECT_NE(ntDeleteSymbolicLink('H'), ZK_OK);  // no mount manager to ask
  EXPECT_TRUE(g_calls.sleeps.empty());
  for (char c : {'A', 'B', '*', 'a'}) EXPECT_EQ(ntDeleteSymbolicLink(c), ZK_OK);
}
