// DOS devices and volume mount points: no mount manager on this host.
#include <gtest/gtest.h>

#include <string>

#include "PlatformEnv.h"
#include "TestSupport.h"
#include "platform/Platform.h"

namespace {

// Maps the single letter H to a temporary directory. The tests then check that device names are
// answered from this mapping alone, and that calls to define names or mount points fail.
class PlatformDosDevices : public ::testing::Test {
 protected:
  void SetUp() override {
    T = RealDir(dir.path());
    env.Set("ZK_STATE", T + "/state").Set("ZK_DRIVES", "H=" + T);
    ASSERT_EQ(env.Apply(), "");
  }
  zktest::TempDir dir;
  std::string T;
  PlatformEnv env;
};

TEST_F(PlatformDosDevices, DefineFailsAtOnceWithoutARetryCode) {
  // With the error cleared first, a nonzero code afterwards must come from the call itself.
  SetLastError(0);
  EXPECT_FALSE(DefineDosDeviceA(DDD_RAW_TARGET_PATH, "G:", "\\Device\\Harddisk0\\Partition1"));
  DWORD e = GetLastError();
  EXPECT_NE(e, 0u);
  EXPECT_NE(e, ERROR_FILE_NOT_FOUND);
  EXPECT_NE(e, ERROR_INVALID_PARAMETER);
  EXPECT_FALSE(DefineDosDeviceA(DDD_REMOVE_DEFINITION | DDD_EXACT_MATCH_ON_REMOVE, "G:", nullptr));
}

TEST_F(PlatformDosDevices, QueryAnswersMappedLettersOnly) {
  char buf[256];
  // The letter is asked in lower case but answered in upper case.
  DWORD n = QueryDosDeviceA("h:", buf, sizeof buf);
  ASSERT_GT(n, 0u);
  EXPECT_EQ(std::string(buf), "\\Device\\HostDirectory\\H");
  // The count includes the string's own NUL and one more that closes the list: 23 characters and
  // two NULs make 25.
  EXPECT_EQ(buf[n - 1], '\0');
  EXPECT_EQ(buf[n - 2], '\0');
  // Z: answers although ZK_DRIVES does not name it.
  EXPECT_GT(QueryDosDeviceA("Z:", buf, sizeof buf), 0u);
  // A letter must be mapped and written without a backslash, so even "H:\" is not found.
  for (const char* name : {"C:", "G:", "H:\\", "PhysicalDrive0", ""}) {
    EXPECT_EQ(QueryDosDeviceA(name, buf, sizeof buf), 0u) << name;
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND) << name;
  }
  EXPECT_EQ(QueryDosDeviceA("H:", buf, 4), 0u);
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
  // All names: "H:", "Z:", then the closing NUL.
  n = QueryDosDeviceA(nullptr, buf, sizeof buf);
  // The explicit length is needed because the text has NULs inside it; two names of three bytes
  // and the closing NUL make 7.
  EXPECT_EQ(std::string(buf, n), std::string("H:\0Z:\0\0", 7));
}

TEST_F(PlatformDosDevices, MountPointRoutinesBoundByNameFailAtOnce) {
  HMODULE k = LoadLibraryA("kernel32.dll");
  ASSERT_NE(k, nullptr);
  auto getName = reinterpret_cast<PFN_GetVolumeNameForVolumeMountPointA>(
      GetProcAddress(k, "GetVolumeNameForVolumeMountPointA"));
  auto setPoint =
      reinterpret_cast<PFN_SetVolumeMountPointA>(GetProcAddress(k, "SetVolumeMountPointA"));
  auto delPoint =
      reinterpret_cast<PFN_DeleteVolumeMountPointA>(GetProcAddress(k, "DeleteVolumeMountPointA"));
  ASSERT_NE(getName, nullptr);
  ASSERT_NE(setPoint, nullptr);
  ASSERT_NE(delPoint, nullptr);
  // The preset text shows that the failing call empties the buffer.
  char name[260] = "x";
  EXPECT_FALSE(getName("H:\\", name, sizeof name));
  EXPECT_EQ(name[0], '\0');
  // The list is built once, so both checks see the same saved error code.
  for (DWORD e : {GetLastError()}) {
    EXPECT_NE(e, ERROR_FILE_NOT_FOUND);
    EXPECT_NE(e, ERROR_INVALID_PARAMETER);
  }
  EXPECT_FALSE(setPoint("G:\\", "\\\\?\\Volume{0}\\"));
  EXPECT_NE(GetLastError(), ERROR_FILE_NOT_FOUND);
  EXPECT_NE(GetLastError(), ERROR_INVALID_PARAMETER);
  EXPECT_FALSE(delPoint("G:\\"));
  EXPECT_EQ(GetProcAddress(k, "NoSuchRoutine"), nullptr);
  FreeLibrary(k);
}

}  // namespace

namespace {

TEST_F(PlatformDosDevices, NoMountedDevicesInTheRegistry) {
  HKEY key = nullptr;
  // Registry calls return their error code directly, so the last error is not consulted here.
  EXPECT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SYSTEM\\MountedDevices", 0, KEY_QUERY_VALUE, &key),
            static_cast<LSTATUS>(ERROR_FILE_NOT_FOUND));
  EXPECT_EQ(key, nullptr);
}

}  // namespace
