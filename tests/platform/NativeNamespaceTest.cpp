// The native object-namespace routines: no links or directories, disks by device name.
#include <gtest/gtest.h>

#include <string>

#include "PlatformEnv.h"
#include "TestSupport.h"
#include "platform/Platform.h"

namespace {

// Looks a routine up in the ntdll module that is already loaded, so no reference is taken and
// nothing has to be released. The cast is unchecked: F must match the routine's real signature,
// and an unknown name yields a null pointer that fails only when it is called.
template <class F>
F Bind(const char* name) {
  HMODULE ntdll = GetModuleHandleA("ntdll.dll");
  return reinterpret_cast<F>(GetProcAddress(ntdll, name));
}

TEST(PlatformNativeNamespace, EveryRoutineTheDiskLayerBindsIsThere) {
  HMODULE ntdll = LoadLibraryA("C:\\WINDOWS\\system32\\ntdll.dll");
  ASSERT_NE(ntdll, nullptr);
  for (const char* name :
       {"RtlInitAnsiString", "RtlAnsiStringToUnicodeString", "RtlUnicodeStringToAnsiString",
        "RtlFreeUnicodeString", "ZwOpenSymbolicLinkObject", "ZwQuerySymbolicLinkObject", "ZwClose",
        "NtClose", "NtCreateFile", "NtOpenDirectoryObject", "NtQueryDirectoryObject",
        "NtOpenSymbolicLinkObject", "NtQuerySymbolicLinkObject", "NtOpenFile"}) {
    EXPECT_NE(GetProcAddress(ntdll, name), nullptr) << name;
  }
  FreeLibrary(ntdll);
}

TEST(PlatformNativeNamespace, StringsRoundTrip) {
  auto initAnsi = Bind<PFN_RtlInitAnsiString>("RtlInitAnsiString");
  auto toUnicode = Bind<PFN_RtlAnsiStringToUnicodeString>("RtlAnsiStringToUnicodeString");
  auto toAnsi = Bind<PFN_RtlUnicodeStringToAnsiString>("RtlUnicodeStringToAnsiString");
  auto freeUnicode = Bind<PFN_RtlFreeUnicodeString>("RtlFreeUnicodeString");
  ANSI_STRING a;
  // The "ANSI" strings are UTF-8, as names are on Linux.
  initAnsi(&a, "\\??\\C:\xc3\xa9\xe2\x82\xac");
  // Length counts bytes without the terminator: 6 for the prefix up to the colon, 2 for the first
  // accented letter and 3 for the euro sign.
  EXPECT_EQ(a.Length, 11);
  UNICODE_STRING u{0, 0, nullptr};
  // TRUE makes the routine allocate the buffer, which is why u starts empty and must go back
  // through RtlFreeUnicodeString.
  ASSERT_EQ(toUnicode(&u, &a, TRUE), STATUS_SUCCESS);
  // Still bytes, not characters: 8 UTF-16 units of 2 bytes each.
  EXPECT_EQ(u.Length, 16);
  EXPECT_EQ(u.Buffer[6], u'\u00e9');
  EXPECT_EQ(u.Buffer[7], u'\u20ac');
  char out[32];
  // FALSE makes the routine write into the caller's buffer, so MaximumLength has to carry its real
  // size.
  ANSI_STRING back{0, sizeof out, out};
  ASSERT_EQ(toAnsi(&back, &u, FALSE), STATUS_SUCCESS);
  EXPECT_EQ(std::string(back.Buffer, back.Length), "\\??\\C:\xc3\xa9\xe2\x82\xac");
  char tiny[4];
  ANSI_STRING small{0, sizeof tiny, tiny};
  EXPECT_EQ(toAnsi(&small, &u, FALSE), STATUS_BUFFER_OVERFLOW);
  freeUnicode(&u);
  EXPECT_EQ(u.Buffer, nullptr);
}

TEST(PlatformNativeNamespace, NoLinksNoDirectoriesDisksByDeviceName) {
  zktest::TempDir dir;
  std::string T = RealDir(dir.path());
  // The 4 MiB image holds a partition table with one entry, so a later failure to open Partition1
  // is not for want of a partition.
  ASSERT_TRUE(zktest::MakeImage(T + "/d.img", 4 << 20, "label: dos\n2048,2048,c\n"));
  PlatformEnv env;
  env.Set("ZK_STATE", T + "/state").Set("ZK_DISKS", T + "/d.img");
  ASSERT_EQ(env.Apply(), "");
  auto initUnicode = Bind<PFN_RtlInitUnicodeString>("RtlInitUnicodeString");
  auto openLink = Bind<PFN_NtOpenSymbolicLinkObject>("ZwOpenSymbolicLinkObject");
  auto openDir = Bind<PFN_NtOpenDirectoryObject>("NtOpenDirectoryObject");
  auto create = Bind<PFN_NtCreateFile>("NtCreateFile");
  auto closeH = Bind<PFN_NtClose>("ZwClose");
  UNICODE_STRING name;
  // The attributes keep a pointer to name, so each initUnicode call below redirects the same oa to
  // another object.
  OBJECT_ATTRIBUTES oa{sizeof(OBJECT_ATTRIBUTES), nullptr, &name,
                       OBJ_CASE_INSENSITIVE,      nullptr, nullptr};
  // Starts non-null so that the null check after the failed open proves the routine cleared the
  // handle.
  HANDLE h = reinterpret_cast<HANDLE>(1);
  initUnicode(&name, u"\\ArcName\\multi(0)disk(0)rdisk(0)");
  EXPECT_EQ(openLink(&h, 0xF0001, &oa), STATUS_OBJECT_NAME_NOT_FOUND);
  EXPECT_EQ(h, nullptr);
  initUnicode(&name, u"\\ArcName");
  EXPECT_EQ(openDir(&h, 1, &oa), STATUS_OBJECT_NAME_NOT_FOUND);
  IO_STATUS_BLOCK io;
  initUnicode(&name, u"\\Device\\Harddisk0\\Partition0");
  ASSERT_EQ(create(&h, 0xC0100000, &oa, &io, nullptr, 0x80, 3, 1, 0x60, nullptr, 0),
            STATUS_SUCCESS);
  PARTITION_INFORMATION p;
  DWORD got = 0;
  ASSERT_TRUE(
      DeviceIoControl(h, IOCTL_DISK_GET_PARTITION_INFO, nullptr, 0, &p, sizeof p, &got, nullptr));
  // Partition0 stands for the whole disk, so its length is the full image, 4194304 bytes.
  EXPECT_EQ(p.PartitionLength.QuadPart, 4 << 20);
  EXPECT_EQ(closeH(h), STATUS_SUCCESS);
  // The first name has a table entry in the image but is not offered as an object; the second asks
  // for another disk while ZK_DISKS lists one. On the first pass h still holds the closed handle's
  // value, so the null check shows that a failed create resets it.
  for (const char16_t* missing :
       {u"\\Device\\Harddisk0\\Partition1", u"\\Device\\Harddisk1\\Partition0",
        u"\\Device\\HarddiskVolume1"}) {
    initUnicode(&name, missing);
    EXPECT_EQ(create(&h, 0xC0100000, &oa, &io, nullptr, 0x80, 3, 1, 0x60, nullptr, 0),
              STATUS_OBJECT_NAME_NOT_FOUND);
    EXPECT_EQ(h, nullptr);
  }
}

}  // namespace
