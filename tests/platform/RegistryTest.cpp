/*
 * Exercises the registry calls against a store file kept under a temporary state directory. Each
 * test changes or reads values through key handles, then often calls ReloadConfig so that the next
 * open has to take its answers from the file and not from memory. The tests pin down what callers
 * rely on: names match in any case, sizes follow the Windows in-and-out convention, values
 * enumerate in creation order, and a failed write or an unreadable store leaves the file as it
 * was. The fixture must apply its environment before the first registry call, because that decides
 * where the store lives.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "PlatformEnv.h"
#include "TestSupport.h"
#include "platform/Platform.h"

namespace {

const char kSessionManager[] = "SYSTEM\\CurrentControlSet\\Control\\Session Manager";

class PlatformRegistry : public ::testing::Test {
 protected:
  // The state directory lies inside a fresh temporary one, so no test sees another's store. Disks
  // and drives are unset to keep the caller's own environment out of the result.
  void SetUp() override {
    T = RealDir(dir.path());
    env.Set("ZK_STATE", T + "/state").Unset("ZK_DISKS").Unset("ZK_DRIVES");
    ASSERT_EQ(env.Apply(), "");
  }
  // Members are destroyed in reverse order, so env restores the variables and reloads while dir
  // still exists. Keep dir declared before env.
  zktest::TempDir dir;
  std::string T;
  PlatformEnv env;
};

TEST_F(PlatformRegistry, FirstUseHoldsBootExecute) {
  HKEY key;
  ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, kSessionManager, 0, KEY_ALL_ACCESS, &key),
            static_cast<LSTATUS>(ERROR_SUCCESS));
  DWORD type = 0, size = 0;
  // A null data pointer asks for type and size alone. The lower-case name also checks that lookup
  // ignores case.
  ASSERT_EQ(RegQueryValueExA(key, "bootexecute", nullptr, &type, nullptr, &size), 0);
  EXPECT_EQ(type, REG_MULTI_SZ);
  // 19 characters, the written null and the literal's own null make 21 bytes: one string's
  // terminator, then the one that ends the list.
  const char expected[] = "autocheck autochk *\0";
  ASSERT_EQ(size, sizeof expected);
  char small[4];
  DWORD smallSize = sizeof small;
  EXPECT_EQ(RegQueryValueExA(key, "BootExecute", nullptr, nullptr, reinterpret_cast<BYTE*>(small),
                             &smallSize),
            static_cast<LSTATUS>(ERROR_MORE_DATA));
  // A buffer that is too small still gets the full size back, here 21, so a caller can allocate
  // and retry.
  EXPECT_EQ(smallSize, sizeof expected);
  // Filled with 'x' so that both closing nulls must come from the call and cannot be left over
  // from the buffer.
  std::string buf(size, 'x');
  ASSERT_EQ(RegQueryValueExA(key, "BootExecute", nullptr, &type,
                             reinterpret_cast<BYTE*>(buf.data()), &size),
            0);
  EXPECT_EQ(buf, std::string(expected, sizeof expected));
  EXPECT_EQ(RegCloseKey(key), 0);
  // Nothing was written by reading.
  struct stat st;
  EXPECT_NE(stat(platform::RegistryStorePath().c_str(), &st), 0);
  // A Windows PE key does not exist.
  EXPECT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SYSTEM\\CurrentControlSet\\Control\\MiniNT", 0,
                          KEY_ALL_ACCESS, &key),
            static_cast<LSTATUS>(ERROR_FILE_NOT_FOUND));
}

TEST_F(PlatformRegistry, TypedRoundTripAcrossReload) {
  HKEY key;
  DWORD disp = 0;
  // Test does not exist yet either; the call creates the missing parent along with Deep, and Test
  // is opened on its own further down.
  ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "SYSTEM\\Test\\Deep", 0, nullptr, 0,
                            KEY_ALL_ACCESS, nullptr, &key, &disp),
            0);
  EXPECT_EQ(disp, REG_CREATED_NEW_KEY);
  const DWORD dword = 0xA1B2C3D4;
  // Nulls, a newline, a space and 0xFF would break a store that wrote raw text or stopped at a
  // null; the value name ending in a newline below tests the same for names.
  const BYTE binary[] = {0, 1, 2, 0xFF, '\n', ' ', 0};
  const char text[] = "C:\\WINDOWS";
  const char multi[] = "one\0two words\0\0";
  ASSERT_EQ(RegSetValueExA(key, "D", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&dword), 4), 0);
  ASSERT_EQ(RegSetValueExA(key, "Bin Value\n", 0, REG_BINARY, binary, sizeof binary), 0);
  ASSERT_EQ(RegSetValueExA(key, "S", 0, REG_SZ, reinterpret_cast<const BYTE*>(text), sizeof text), 0);
  // The literal occupies 16 bytes; leaving out the compiler's own null stores 15, which already
  // include the two nulls that end the list.
  ASSERT_EQ(RegSetValueExA(key, "M", 0, REG_MULTI_SZ, reinterpret_cast<const BYTE*>(multi),
                           sizeof multi - 1),
            0);
  // An empty name sets the key's default value, which the table below reads back with a null name.
  // The size 2 covers 'x' and its null.
  ASSERT_EQ(RegSetValueExA(key, "", 0, REG_SZ, reinterpret_cast<const BYTE*>("x"), 2), 0);
  RegCloseKey(key);

  // A fresh process (here: a reload) reads the same values from the file.
  platform::ReloadConfig();
  ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "system\\test\\DEEP", 0, KEY_READ, &key), 0);
  struct Expect {
    const char* name;
    DWORD type;
    std::string data;
  };
  // Some names are spelled in another case than when they were set, so the lookup must ignore case
  // after a reload as well.
  const Expect rows[] = {
      {"d", REG_DWORD, std::string(reinterpret_cast<const char*>(&dword), 4)},
      {"BIN VALUE\n", REG_BINARY, std::string(reinterpret_cast<const char*>(binary), sizeof binary)},
      {"S", REG_SZ, std::string(text, sizeof text)},
      {"M", REG_MULTI_SZ, std::string(multi, sizeof multi - 1)},
      {nullptr, REG_SZ, std::string("x\0", 2)},
  };
  for (const auto& r : rows) {
    // The size is both input and output: the call overwrites it with the length found, so it has
    // to be reset to the buffer's capacity for each row.
    DWORD type = 0, size = 64;
    char buf[64];
    ASSERT_EQ(RegQueryValueExA(key, r.name, nullptr, &type, reinterpret_cast<BYTE*>(buf), &size), 0)
        << (r.name ? r.name : "(default)");
    EXPECT_EQ(type, r.type);
    EXPECT_EQ(std::string(buf, size), r.data);
  }
  // Enumeration in order of creation.
  char name[64];
  DWORD nameSize = sizeof name;
  // Index 2 is the third value set, after "D" and "Bin Value\n". On return nameSize is the length
  // without the null, so it must be set again before the next call.
  ASSERT_EQ(RegEnumValueA(key, 2, name, &nameSize, nullptr, nullptr, nullptr, nullptr), 0);
  EXPECT_STREQ(name, "S");
  EXPECT_EQ(nameSize, 1u);
  nameSize = sizeof name;
  // Five values were set, at indexes 0 to 4, so 5 is the first one past the end.
  EXPECT_EQ(RegEnumValueA(key, 5, name, &nameSize, nullptr, nullptr, nullptr, nullptr),
            static_cast<LSTATUS>(ERROR_NO_MORE_ITEMS));
  // Delete a value, then it is gone after a reload too.
  ASSERT_EQ(RegDeleteValueA(key, "s"), 0);
  EXPECT_EQ(RegDeleteValueA(key, "s"), static_cast<LSTATUS>(ERROR_FILE_NOT_FOUND));
  RegCloseKey(key);
  platform::ReloadConfig();
  ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SYSTEM\\Test\\Deep", 0, KEY_READ, &key), 0);
  DWORD size = 0;
  EXPECT_EQ(RegQueryValueExA(key, "S", nullptr, nullptr, nullptr, &size),
            static_cast<LSTATUS>(ERROR_FILE_NOT_FOUND));
  RegCloseKey(key);

  HKEY test;
  ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SYSTEM\\Test", 0, KEY_READ, &test), 0);
  nameSize = sizeof name;
  ASSERT_EQ(RegEnumKeyExA(test, 0, name, &nameSize, nullptr, nullptr, nullptr, nullptr), 0);
  EXPECT_STREQ(name, "Deep");
  EXPECT_EQ(RegDeleteKeyA(HKEY_LOCAL_MACHINE, "SYSTEM\\Test"),
            static_cast<LSTATUS>(ERROR_ACCESS_DENIED));  // has a subkey
  // The subkey is named relative to the open handle. With Deep gone, the enumeration that follows
  // finds nothing at index 0.
  EXPECT_EQ(RegDeleteKeyA(test, "Deep"), 0);
  nameSize = sizeof name;
  EXPECT_EQ(RegEnumKeyExA(test, 0, name, &nameSize, nullptr, nullptr, nullptr, nullptr),
            static_cast<LSTATUS>(ERROR_NO_MORE_ITEMS));
  RegCloseKey(test);
  EXPECT_EQ(RegCloseKey(test), static_cast<LSTATUS>(ERROR_INVALID_HANDLE));

  // The existing key opens as existing.
  ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "System\\TEST", 0, nullptr, 0, KEY_ALL_ACCESS,
                            nullptr, &key, &disp),
            0);
  EXPECT_EQ(disp, REG_OPENED_EXISTING_KEY);
  RegCloseKey(key);
}

TEST_F(PlatformRegistry, WriteIsAtomicAndFailureChangesNothing) {
  HKEY key;
  ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, kSessionManager, 0, KEY_ALL_ACCESS, &key), 0);
  const DWORD one = 1;
  ASSERT_EQ(RegSetValueExA(key, "V1", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&one), 4), 0);
  std::string store = platform::RegistryStorePath();
  std::string before;
  ASSERT_TRUE(zktest::ReadFile(store, before));
  // rfind with position 0 can match only at the start, so this checks that the file begins with
  // its format line.
  EXPECT_EQ(before.rfind("ZKREG 1\n", 0), 0u);
  // No temporary file is left behind.
  EXPECT_EQ(zktest::Run("ls -A " + zktest::Quote(T + "/state")).output, "registry\n");

  // The temporary file cannot be made (a directory holds its name; this stops root
  // too): the set fails and nothing changes, neither the file nor what the store answers.
  std::string tmp = store + ".tmp." + std::to_string(getpid());
  // The name has to match the one the store builds for its temporary file, process id included. If
  // that scheme changes, this directory blocks nothing and the set below succeeds.
  ASSERT_EQ(mkdir(tmp.c_str(), 0755), 0);
  const DWORD two = 2;
  EXPECT_EQ(RegSetValueExA(key, "V1", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&two), 4),
            static_cast<LSTATUS>(ERROR_CANTWRITE));
  EXPECT_EQ(GetLastError(), ERROR_CANTWRITE);
  // Frees the name again, or the later set of V1 would fail too.
  rmdir(tmp.c_str());
  DWORD v = 0, size = 4;
  // Read without a reload, so this shows that the value in memory also stayed at 1, not only the
  // file.
  ASSERT_EQ(RegQueryValueExA(key, "V1", nullptr, nullptr, reinterpret_cast<BYTE*>(&v), &size), 0);
  EXPECT_EQ(v, 1u);
  std::string after;
  ASSERT_TRUE(zktest::ReadFile(store, after));
  EXPECT_EQ(after, before);
  // And the next change goes through whole.
  ASSERT_EQ(RegSetValueExA(key, "V1", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&two), 4), 0);
  // Drops what is in memory, so the 2 read below can come only from the file.
  platform::ReloadConfig();
  RegCloseKey(key);
  ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, kSessionManager, 0, KEY_ALL_ACCESS, &key), 0);
  size = 4;
  ASSERT_EQ(RegQueryValueExA(key, "V1", nullptr, nullptr, reinterpret_cast<BYTE*>(&v), &size), 0);
  EXPECT_EQ(v, 2u);
  size = 0;
  // BootExecute was never set here, yet it is still answered after the reload from a written
  // store: saving V1 did not lose the built-in value.
  EXPECT_EQ(RegQueryValueExA(key, "BootExecute", nullptr, nullptr, nullptr, &size), 0);
  EXPECT_EQ(size, 21u);
  RegCloseKey(key);
}

TEST_F(PlatformRegistry, DamagedStoreIsRefusedNotOverwritten) {
  // The damaged file is put in place before any registry call, so the directory may not exist yet.
  // An existing one is fine, as the result is ignored.
  mkdir((T + "/state").c_str(), 0755);
  ASSERT_TRUE(zktest::WriteFile(platform::RegistryStorePath(), "garbage\n"));
  // Makes the store read the damaged file on its next use instead of answering from anything
  // loaded earlier.
  platform::ReloadConfig();
  HKEY key;
  EXPECT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "SYSTEM\\X", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                            &key, nullptr),
            static_cast<LSTATUS>(ERROR_BADDB));
  std::string text;
  ASSERT_TRUE(zktest::ReadFile(platform::RegistryStorePath(), text));
  EXPECT_EQ(text, "garbage\n");
}

}  // namespace
