/*
 * Checks what the platform layer reports about the machine: version records chosen by ZK_WINVER,
 * module and routine lookups, refused restarts, token groups, the service manager and shares.
 * Several calls with variable-sized results are made twice, first with too little room to learn
 * the size, then with a buffer of that size. Many checks read GetLastError right after the call
 * under test, because a later call may overwrite it.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <unistd.h>

#include "PlatformEnv.h"
#include "TestSupport.h"
#include "platform/Platform.h"

namespace {

// One row of expected answers: the setting to apply, then the values that the version calls and
// the native product-type routine must give for it.
struct Profile {
  const char* name;  // ZK_WINVER, nullptr for unset
  DWORD major, minor, build;
  WORD suite;
  BYTE product;
  NT_PRODUCT_TYPE ntProduct;
};

TEST(PlatformVersion, Profiles) {
  const Profile rows[] = {
      {nullptr, 5, 1, 2600, 0, VER_NT_WORKSTATION, NtProductWinNt},
      {"nt4", 4, 0, 1381, 0, VER_NT_WORKSTATION, NtProductWinNt},
      {"2000", 5, 0, 2195, 0, VER_NT_WORKSTATION, NtProductWinNt},
      {"xp", 5, 1, 2600, 0, VER_NT_WORKSTATION, NtProductWinNt},
      {"2003", 5, 2, 3790, 0x110, VER_NT_SERVER, NtProductServer},
      {"vista", 6, 0, 6002, 0, VER_NT_WORKSTATION, NtProductWinNt},
      {"7", 6, 1, 7601, 0, VER_NT_WORKSTATION, NtProductWinNt},
  };
  zktest::TempDir t;
  for (const auto& r : rows) {
    PlatformEnv env;
    env.Set("ZK_STATE", t.File("s"));
    // The null row needs an explicit Unset: a ZK_WINVER inherited from the caller's environment
    // would otherwise select the profile.
    if (r.name) env.Set("ZK_WINVER", r.name);
    else env.Unset("ZK_WINVER");
    ASSERT_EQ(env.Apply(), "");
    OSVERSIONINFOA v;
    // A non-zero fill keeps a field that the call failed to write from matching an expected 0 by
    // chance, as the minor version of nt4 could. The size has to be set after it.
    std::memset(&v, 0xCC, sizeof v);
    v.dwOSVersionInfoSize = sizeof v;
    ASSERT_TRUE(GetVersionExA(&v));
    EXPECT_EQ(v.dwMajorVersion, r.major);
    EXPECT_EQ(v.dwMinorVersion, r.minor);
    EXPECT_EQ(v.dwBuildNumber, r.build);
    EXPECT_EQ(v.dwPlatformId, VER_PLATFORM_WIN32_NT);
    EXPECT_EQ(std::strncmp(v.szCSDVersion, "Service Pack ", 13), 0);
    OSVERSIONINFOEXA ex{};
    // The size field tells the call which record it got; only the larger one has the suite mask
    // and product type.
    ex.dwOSVersionInfoSize = sizeof ex;
    ASSERT_TRUE(GetVersionExA(reinterpret_cast<LPOSVERSIONINFOA>(&ex)));
    EXPECT_EQ(ex.dwBuildNumber, r.build);
    EXPECT_EQ(ex.wSuiteMask, r.suite);
    EXPECT_EQ(ex.wProductType, r.product);
    // The product type through the native table, as the server test binds it.
    char sys[MAX_PATH];
    ASSERT_GT(GetSystemDirectoryA(sys, sizeof sys), 0u);
    std::string path = std::string(sys) + "\\ntdll.dll";
    HMODULE m = LoadLibraryA(path.c_str());
    ASSERT_NE(m, nullptr);
    auto fn = reinterpret_cast<PFN_RtlGetNtProductType>(GetProcAddress(m, "RtlGetNtProductType"));
    ASSERT_NE(fn, nullptr);
    NT_PRODUCT_TYPE p{};
    EXPECT_TRUE(fn(&p));
    EXPECT_EQ(p, r.ntProduct);
    EXPECT_TRUE(FreeLibrary(m));
  }
}

TEST(PlatformVersion, WrongRecordSize) {
  OSVERSIONINFOA v{};
  // 100 is neither the 148 bytes of the plain record nor the 156 of the extended one, so the call
  // must refuse it.
  v.dwOSVersionInfoSize = 100;
  EXPECT_FALSE(GetVersionExA(&v));
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
}

TEST(PlatformNative, TableLookups) {
  HMODULE nt = GetModuleHandleA("NTDLL.DLL");
  ASSERT_NE(nt, nullptr);
  // Module names match without regard to case and with .dll supplied when absent, while the
  // lower-case rtlgetntproducttype below shows that routine names must match exactly.
  EXPECT_EQ(GetModuleHandleA("ntdll"), nt);
  EXPECT_NE(GetModuleHandleA("kernel32.dll"), nullptr);
  EXPECT_NE(GetModuleHandleA("ws2_32.dll"), nullptr);
  EXPECT_EQ(GetModuleHandleA("wininet.dll"), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_MOD_NOT_FOUND);
  // Provided and lacking routines.
  for (const char* name : {"RtlGetNtProductType", "NtShutdownSystem", "RtlInitUnicodeString",
                           "RtlEqualUnicodeString", "NtClose", "NtOpenDirectoryObject",
                           "NtQuerySymbolicLinkObject", "NtOpenFile"}) {
    EXPECT_NE(GetProcAddress(nt, name), nullptr) << name;
  }
  for (const char* name : {"NtMapViewOfSection", "RtlStringFromGUID", "rtlgetntproducttype"}) {
    EXPECT_EQ(GetProcAddress(nt, name), nullptr) << name;
    EXPECT_EQ(GetLastError(), ERROR_PROC_NOT_FOUND);
  }
  EXPECT_EQ(GetProcAddress(nullptr, "NtClose"), nullptr);

  auto init = reinterpret_cast<PFN_RtlInitUnicodeString>(GetProcAddress(nt, "RtlInitUnicodeString"));
  auto equal =
      reinterpret_cast<PFN_RtlEqualUnicodeString>(GetProcAddress(nt, "RtlEqualUnicodeString"));
  UNICODE_STRING a, b;
  init(&a, u"\\Device\\Harddisk0");
  init(&b, u"\\DEVICE\\HARDDISK0");
  // Lengths are in bytes: the path has 17 characters, giving 34, and the terminator adds 2 to the
  // maximum only.
  EXPECT_EQ(a.Length, 34);
  EXPECT_EQ(a.MaximumLength, 36);
  EXPECT_FALSE(equal(&a, &b, FALSE));
  EXPECT_TRUE(equal(&a, &b, TRUE));
}

TEST(PlatformRestart, RefusedEveryWay) {
  HANDLE token = nullptr;
  ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY, &token));
  TOKEN_PRIVILEGES tp{};
  ASSERT_TRUE(LookupPrivilegeValueA(nullptr, SE_SHUTDOWN_NAME, &tp.Privileges[0].Luid));
  EXPECT_EQ(tp.Privileges[0].Luid.LowPart, 19u);
  tp.PrivilegeCount = 1;
  tp.Privileges[0].Attributes = SE_PRIVILEGE_ENABLED;
  // AdjustTokenPrivileges returns TRUE even when it grants nothing, so callers must also read the
  // last error to learn that the privilege was not assigned.
  EXPECT_TRUE(AdjustTokenPrivileges(token, FALSE, &tp, 0, nullptr, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_NOT_ALL_ASSIGNED);
  EXPECT_TRUE(CloseHandle(token));
  EXPECT_FALSE(AdjustTokenPrivileges(token, FALSE, &tp, 0, nullptr, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  EXPECT_FALSE(LookupPrivilegeValueA(nullptr, "SeNoSuchPrivilege", &tp.Privileges[0].Luid));
  EXPECT_EQ(GetLastError(), ERROR_NO_SUCH_PRIVILEGE);

  EXPECT_FALSE(ExitWindowsEx(EWX_REBOOT, SHTDN_REASON_MINOR_MAINTENANCE));
  EXPECT_EQ(GetLastError(), ERROR_PRIVILEGE_NOT_HELD);
  auto shutdown = reinterpret_cast<PFN_NtShutdownSystem>(
      GetProcAddress(GetModuleHandleA("NTDLL.DLL"), "NtShutdownSystem"));
  ASSERT_NE(shutdown, nullptr);
  // ExitWindowsEx just left the same error code behind; clearing it proves that the native call
  // sets its own.
  SetLastError(0);
  EXPECT_EQ(shutdown(ShutdownReboot), STATUS_PRIVILEGE_NOT_HELD);
  EXPECT_EQ(GetLastError(), ERROR_PRIVILEGE_NOT_HELD);
  // Still running: this line is reached.
  SUCCEED();
}

TEST(PlatformRestart, AdministratorGroupWhenRoot) {
  // The administrator test as the engine runs it: groups, size first; the alias SID.
  HANDLE token;
  ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token));
  DWORD need = 0;
  EXPECT_FALSE(GetTokenInformation(token, TokenGroups, nullptr, 0, &need));
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
  std::string buf(need, '\0');
  ASSERT_TRUE(GetTokenInformation(token, TokenGroups, buf.data(), need, &need));
  SID_IDENTIFIER_AUTHORITY nt = SECURITY_NT_AUTHORITY;
  PSID admins = nullptr;
  ASSERT_TRUE(AllocateAndInitializeSid(&nt, 2, SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_ADMINS,
                                       0, 0, 0, 0, 0, 0, &admins));
  auto* groups = reinterpret_cast<PTOKEN_GROUPS>(buf.data());
  bool isAdmin = false;
  // Accumulating with |= lets one match suffice and gives false for an empty group list;
  // EqualSid's BOOL is compared first so that a bool is combined.
  for (DWORD i = 0; i < groups->GroupCount; ++i) isAdmin |= EqualSid(groups->Groups[i].Sid, admins) != FALSE;
  EXPECT_EQ(isAdmin, geteuid() == 0);
  // The same SID as the account lookup gives.
  BYTE sid[16];
  // sidSize counts bytes and domSize counts characters. Sixteen bytes just fit this SID: 8 fixed
  // bytes plus two sub-authorities of 4.
  DWORD sidSize = sizeof sid, domSize = 16;
  WCHAR dom[16];
  SID_NAME_USE use;
  ASSERT_TRUE(LookupAccountNameW(nullptr, u"Administrators", sid, &sidSize, dom, &domSize, &use));
  EXPECT_TRUE(EqualSid(sid, admins));
  FreeSid(admins);
  CloseHandle(token);
}

TEST(PlatformServices, MachineWithoutServices) {
  SC_HANDLE m = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
  ASSERT_NE(m, nullptr);
  // Lock status: size first, then the record; not locked.
  DWORD need = 0;
  EXPECT_FALSE(QueryServiceLockStatusA(m, nullptr, 0, &need));
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
  // Strictly more than the record, since the strings it points to are stored behind it in the same
  // buffer.
  ASSERT_GT(need, sizeof(QUERY_SERVICE_LOCK_STATUSA));
  std::string buf(need, '\0');
  auto* st = reinterpret_cast<LPQUERY_SERVICE_LOCK_STATUSA>(buf.data());
  ASSERT_TRUE(QueryServiceLockStatusA(m, st, need, &need));
  EXPECT_EQ(st->fIsLocked, 0u);
  SC_LOCK lock = LockServiceDatabase(m);
  ASSERT_NE(lock, nullptr);
  ASSERT_TRUE(QueryServiceLockStatusA(m, st, need, &need));
  EXPECT_EQ(st->fIsLocked, 1u);
  // The lock is exclusive even against the handle that holds it, so a second request fails instead
  // of nesting.
  EXPECT_EQ(LockServiceDatabase(m), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_SERVICE_DATABASE_LOCKED);
  EXPECT_TRUE(UnlockServiceDatabase(lock));
  EXPECT_FALSE(UnlockServiceDatabase(lock));

  for (const char* name : {"Netlogon", "LanmanServer"}) {
    EXPECT_EQ(OpenServiceA(m, name, SERVICE_ALL_ACCESS), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_SERVICE_DOES_NOT_EXIST);
  }
  SERVICE_STATUS ss;
  EXPECT_FALSE(QueryServiceStatus(nullptr, &ss));
  EXPECT_FALSE(ControlService(nullptr, SERVICE_CONTROL_STOP, &ss));
  EXPECT_FALSE(StartServiceA(nullptr, 0, nullptr));
  EXPECT_TRUE(CloseServiceHandle(m));
  EXPECT_FALSE(CloseServiceHandle(m));

  // Shares: none exist, deleting finds none, adding is refused.
  WCHAR share[] = u"C$";
  WCHAR path[] = u"C:\\";
  // Starting from a non-null value proves that the failed query itself resets the pointer to null;
  // it is never dereferenced here.
  LPBYTE info = reinterpret_cast<LPBYTE>(1);
  DWORD type;
  EXPECT_EQ(NetShareCheck(nullptr, path, &type), NERR_DeviceNotShared);
  EXPECT_EQ(NetShareGetInfo(nullptr, share, 502, &info), NERR_NetNameNotFound);
  EXPECT_EQ(info, nullptr);
  EXPECT_EQ(NetShareDel(nullptr, share, 0), NERR_NetNameNotFound);
  SHARE_INFO_502 si{};
  EXPECT_NE(NetShareAdd(nullptr, 502, reinterpret_cast<LPBYTE>(&si), nullptr), NERR_Success);
}

TEST(PlatformServices, ShareSecurityDescriptor) {
  // The sequence the share code runs: SID size first, then the SID, the ACL of
  // SID length + 16 bytes, one access-allowed entry, the descriptor.
  DWORD sidSize = 4, domSize = 2;
  BYTE small[4];
  WCHAR dom[16];
  SID_NAME_USE use;
  EXPECT_FALSE(LookupAccountNameW(nullptr, u"Administrators", small, &sidSize, dom, &domSize, &use));
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
  ASSERT_EQ(sidSize, 16u);
  BYTE sid[16];
  // The failed lookup has put 16 into sidSize, which now serves as the capacity of sid; domSize is
  // set again because the same call may have changed it.
  domSize = 16;
  ASSERT_TRUE(LookupAccountNameW(nullptr, u"administrators", sid, &sidSize, dom, &domSize, &use));
  EXPECT_EQ(use, SidTypeAlias);
  EXPECT_EQ(GetLengthSid(sid), 16u);
  // The size is exact: 8 bytes of ACL header, 8 of entry header and access mask, and the 16-byte
  // SID make 32. The second entry below would need 24 more.
  std::string aclBuf(GetLengthSid(sid) + 16, '\0');
  auto* acl = reinterpret_cast<PACL>(aclBuf.data());
  ASSERT_TRUE(InitializeAcl(acl, static_cast<DWORD>(aclBuf.size()), ACL_REVISION));
  ASSERT_TRUE(AddAccessAllowedAce(acl, ACL_REVISION, GENERIC_ALL, sid));
  EXPECT_EQ(acl->AceCount, 1);
  EXPECT_FALSE(AddAccessAllowedAce(acl, ACL_REVISION, GENERIC_ALL, sid));  // no room left
  SECURITY_DESCRIPTOR sd;
  ASSERT_TRUE(InitializeSecurityDescriptor(&sd, SECURITY_DESCRIPTOR_REVISION));
  // The descriptor keeps the pointer instead of a copy, so aclBuf must outlive sd.
  ASSERT_TRUE(SetSecurityDescriptorDacl(&sd, TRUE, acl, FALSE));
  EXPECT_EQ(sd.Dacl, acl);
  EXPECT_FALSE(LookupAccountNameW(nullptr, u"Guest", sid, &sidSize, dom, &domSize, &use));
  EXPECT_EQ(GetLastError(), ERROR_NONE_MAPPED);
}

}  // namespace
