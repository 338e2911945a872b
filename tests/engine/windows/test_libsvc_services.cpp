// Services, shares and the boot-time program list against the host layer's
// registry store and its machine without services.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "engine/core/AppCallbacks.h"
#include "engine/core/Engine.h"
#include "engine/core/Switches.h"
#include "engine/disk/LibServices.h"
#include "engine/disk/PI.h"
#include "engine/windows/Services.h"
#include "platform/Registry.h"
#include "platform/WinError.h"
#include "support/TestSupport.h"
#include "support/disk_Engine.h"
#include "support/libsvc_Engine.h"

using namespace zktest;

namespace {

// Drives the boot-time program list (the BootExecute value), the batch scheduling built on it, and
// the service, share and file helpers, through a LibsvcEngine set up for one Windows version. The
// helpers below read and write the value directly in the registry, so a test can plant a list,
// call the engine and compare what is stored afterwards. Raw bytes and split entries are kept
// apart because the list's closing empty string shows only in the raw form. Where engine start
// itself is tested on a planted list, the list has to be written before the engine is constructed.
const char kKey[] = "SYSTEM\\CurrentControlSet\\Control\\Session Manager";

// The value as raw bytes, "" when it cannot be read.
std::string ReadRaw() {
  HKEY key = nullptr;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kKey, 0, KEY_READ, &key) != ERROR_SUCCESS) return "";
  DWORD type = 0, size = 0;
  std::string out;
  // The first query passes no buffer and only learns the size; the second fetches the bytes. The
  // final resize follows the size the second call reports, and embedded NULs survive because the
  // length is explicit.
  if (RegQueryValueExA(key, "BootExecute", nullptr, &type, nullptr, &size) == ERROR_SUCCESS) {
    out.assign(size, '\0');
    RegQueryValueExA(key, "BootExecute", nullptr, &type, reinterpret_cast<LPBYTE>(out.data()),
                     &size);
    out.resize(size);
  }
  RegCloseKey(key);
  return out;
}

// Splits at each NUL and stops at the first empty string, so "a\0b\0\0" gives {a, b}. A last piece
// without a NUL still counts as an entry. Whether the end mark is there cannot be told from the
// result.
std::vector<std::string> ReadEntries() {
  std::string raw = ReadRaw();
  std::vector<std::string> out;
  size_t i = 0;
  while (i < raw.size() && raw[i]) {
    size_t j = raw.find('\0', i);
    if (j == std::string::npos) j = raw.size();
    out.push_back(raw.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

// Stores the bytes exactly as given, with no terminator added. The ASSERTs need a void function
// and leave only this helper: a calling test runs on with the failure recorded.
void WriteRaw(const std::string& raw) {
  HKEY key = nullptr;
  ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, kKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key,
                            nullptr),
            ERROR_SUCCESS);
  ASSERT_EQ(RegSetValueExA(key, "BootExecute", 0, REG_MULTI_SZ,
                           reinterpret_cast<const BYTE*>(raw.data()),
                           static_cast<DWORD>(raw.size())),
            ERROR_SUCCESS);
  RegCloseKey(key);
}

void WriteEntries(const std::vector<std::string>& entries) {
  std::string raw;
  // The NUL is built as a one-character string because appending the literal "\0" would add
  // nothing. {a, b} becomes "a\0b\0\0".
  for (const std::string& e : entries) raw += e + std::string(1, '\0');
  raw += std::string(1, '\0');
  WriteRaw(raw);
}

using Entries = std::vector<std::string>;

// Supplies the program and product names that go into the boot entry. The program is a plain
// member so that a test can swap in a bad name. Tests register a local object, so they must clear
// the callbacks before it goes out of scope.
class BootModeHost : public APP_CALLBACKS {
 public:
  const char* GetBootModeProgram() override { return program; }
  const char* GetAppShortName() override { return "ZKAccess"; }
  const char* program = "ZkBoot.exe";
};

}  // namespace

TEST(BootExecute, EmptyStoreAnswersTheWindowsDefaultAndXpStartSucceeds) {
  TempDir dir;
  LibsvcEngine engine(dir, "", "xp");
  EXPECT_EQ(engine.status, 0u);
  EXPECT_EQ(ReadEntries(), Entries{"autocheck autochk *"});
  EXPECT_TRUE(ntIsServiceDatabaseLocked());
  // The service database stays locked from start until Stop, which also hands back the log text
  // searched below.
  std::string log = engine.Stop();
  EXPECT_FALSE(ntIsServiceDatabaseLocked());
  EXPECT_NE(log.find("BootExecute key at start:"), std::string::npos);
  EXPECT_EQ(log.find("Bad BootExecute key"), std::string::npos);
}

TEST(BootExecute, VistaStartLeavesTheListUnchecked) {
  TempDir dir;
  SetDiskEnvironment(dir, "");
  // The same run-together pattern that an xp start repairs, so an unchanged list shows that the
  // version decides.
  WriteEntries({"autocheck autochk *autocheck x"});
  LibsvcEngine engine(dir, "", "vista");
  EXPECT_EQ(engine.status, 0u);
  EXPECT_TRUE(ntIsServiceDatabaseLocked());
  EXPECT_EQ(ReadEntries(), Entries{"autocheck autochk *autocheck x"});
  std::string log = engine.Stop();
  EXPECT_EQ(log.find("BootExecute key at start:"), std::string::npos);
}

TEST(BootExecute, StartRepairsAnEntryRunningIntoTheNext) {
  TempDir dir;
  SetDiskEnvironment(dir, "");
  WriteEntries({"autocheck autochk *autocheck zkboot /bat=\"x\"", "other entry"});
  LibsvcEngine engine(dir, "", "xp");
  EXPECT_EQ(engine.status, 0u);
  EXPECT_EQ(ReadEntries(),
            (Entries{"autocheck autochk *", "autocheck zkboot /bat=\"x\"", "other entry"}));
  // The list still ends with its empty string.
  std::string raw = ReadRaw();
  ASSERT_GE(raw.size(), 2u);
  // One NUL closes the last entry and the second is the empty string that ends the list.
  EXPECT_EQ(raw.substr(raw.size() - 2), std::string(2, '\0'));
  std::string log = engine.Stop();
  EXPECT_NE(log.find("ntCheckBootExecuteKey error: Bad BootExecute key in registry."),
            std::string::npos);
  EXPECT_NE(log.find("BootExecute after fix up:"), std::string::npos);
}

TEST(BootExecute, RepairTable) {
  struct Case {
    std::string in;
    bool fixed;
    std::string out;
  };
  const std::string z(1, '\0');
  // Each repair inserts one NUL after the '*' that runs into "autocheck". The last row grows from
  // 14 to 17 bytes: that NUL plus the two that close the list.
  const Case cases[] = {
      {"autocheck autochk *" + z + z, false, ""},
      {"autocheck autochk *autocheck autochk *" + z + z, true,
       "autocheck autochk *" + z + "autocheck autochk *" + z + z},
      {"a *autocheck b" + z + "c" + z + z, true, "a *" + z + "autocheck b" + z + "c" + z + z},
      // A second entry with the pattern is not the known corruption.
      {"x" + z + "y *autocheck" + z + z, false, ""},
      // No end-of-list mark in what was read: the repair adds one.
      {"p *autocheck q", true, "p *" + z + "autocheck q" + z + z},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    // The filler is not NUL, so bytes past the given length cannot pass for an end mark.
    std::vector<char> buffer(BOOT_EXECUTE_REPAIR_SIZE, 'X');
    std::memcpy(buffer.data(), c.in.data(), c.in.size());
    u32 length = 0;
    bool fixed = RepairBootExecuteValue(buffer.data(), static_cast<u32>(c.in.size()),
                                        BOOT_EXECUTE_REPAIR_SIZE, &length);
    EXPECT_EQ(fixed, c.fixed);
    if (fixed) {
      EXPECT_EQ(std::string(buffer.data(), length), c.out);
    }
  }
  // No room for the inserted NUL and the end mark: left alone.
  std::string tight = "a *autocheck";
  // Capacity equals the 12 bytes in use, while the repaired text would take 15.
  std::vector<char> small(tight.begin(), tight.end());
  u32 length = 0;
  EXPECT_FALSE(RepairBootExecuteValue(small.data(), static_cast<u32>(small.size()),
                                      static_cast<u32>(small.size()), &length));
}

TEST(BootExecute, OversizedValueIsLeftAlone) {
  TempDir dir;
  LibsvcEngine engine(dir, "", "xp", {}, false);
  // The first entry does carry the repairable pattern, so only the size can be what holds the
  // repair back. The check still reports success.
  Entries big{"autocheck autochk *autocheck x", std::string(BOOT_EXECUTE_REPAIR_SIZE, 'a')};
  WriteEntries(big);
  EXPECT_EQ(ntCheckBootExecuteKey(), 0u);
  EXPECT_EQ(ReadEntries(), big);
}

TEST(BootExecute, AutoConvScheduleAndUnschedule) {
  TempDir dir;
  LibsvcEngine engine(dir, "", "xp", {}, false);
  EXPECT_FALSE(ntIsAutoConvScheduled());
  // '@' and '[' are the ASCII neighbours of 'A' and 'Z', which pins both ends of the accepted
  // range; lower case is refused too.
  for (char bad : {'a', '1', '"', ' ', '\\', '@', '['}) EXPECT_EQ(ntScheduleAutoConv(bad), 4u);
  EXPECT_EQ(ReadEntries(), Entries{"autocheck autochk *"});
  EXPECT_EQ(ntScheduleAutoConv('D'), 0u);
  EXPECT_EQ(ReadEntries(), (Entries{"autocheck autochk *", "autocheck autoconv \\??\\D: /FS:NTFS"}));
  EXPECT_TRUE(ntIsAutoConvScheduled());
  EXPECT_EQ(ntUnscheduleAutoConv(), 0u);
  EXPECT_EQ(ReadEntries(), Entries{"autocheck autochk *"});
  EXPECT_FALSE(ntIsAutoConvScheduled());
  // Nothing to remove: nothing changes.
  EXPECT_EQ(ntUnscheduleAutoConv(), 0u);
  EXPECT_EQ(ReadEntries(), Entries{"autocheck autochk *"});
}

TEST(BootBatch, NewEntryFirstOldOneDroppedRestLowerCased) {
  TempDir dir;
  LibsvcEngine engine(dir, "", "xp", {}, false);
  BootModeHost host;
  SetAppCallbacks(&host);
  std::string batch = dir.File("jobs.txt");
  ASSERT_TRUE(WriteFile(batch, "-partition-info\n"));
  // The old zkboot entry is in upper case, so it is dropped only if the match ignores case.
  WriteEntries({"autocheck autochk *", "AUTOCHECK ZKBOOT /bat=\"old\"", "Other Tool"});
  // The restart that follows is refused by the host.
  EXPECT_EQ(zkBootAndProcessBatch(batch.c_str(), "C:\\run.log", nullptr), 186u);
  SetAppCallbacks(nullptr);
  Entries e = ReadEntries();
  ASSERT_EQ(e.size(), 3u);
  // rfind with position 0 is a starts-with test. The Windows directory that follows is left open,
  // so the rest is checked piece by piece.
  EXPECT_EQ(e[0].rfind("autocheck zkboot /bat=\"" + batch + "\" /win=\"", 0), 0u) << e[0];
  EXPECT_NE(e[0].find(" /log=\"C:\\run.log\""), std::string::npos) << e[0];
  EXPECT_EQ(e[0].find(" /dbg="), std::string::npos) << e[0];
  // 524288 is 0x80000, the version mask of the xp profile; the product name comes from the host
  // callback.
  EXPECT_NE(e[0].find(" /ver=524288 /prd=\"ZKAccess\""), std::string::npos) << e[0];
  EXPECT_EQ(e[1], "autocheck autochk *");
  EXPECT_EQ(e[2], "other tool");
}

TEST(BootBatch, RefusalsLeaveTheListAlone) {
  TempDir dir;
  LibsvcEngine engine(dir, "", "xp", {}, false);
  BootModeHost host;
  SetAppCallbacks(&host);
  std::string batch = dir.File("jobs.txt");
  ASSERT_TRUE(WriteFile(batch, "-partition-info\n"));
  struct Case {
    Entries before;
    // Borrows the characters of the local batch string, which must stay unchanged while the table
    // is in use.
    const char* batchPath;
    const char* logPath;
    ZKSTATUS rc;
  };
  // In the first four rows another disk program is already pending, and each kind has its own
  // status. The plain "autocheck autochk *" does not block, but the same program with arguments
  // does.
  const Case cases[] = {
      {{"autocheck autochk *", "autocheck autoconv \\??\\D: /FS:NTFS"}, batch.c_str(), nullptr,
       353},
      {{"autocheck autochk /f c:"}, batch.c_str(), nullptr, 352},
      {{"autocheck autontfs x"}, batch.c_str(), nullptr, 355},
      {{"autocheck autofat x"}, batch.c_str(), nullptr, 354},
      // A quote in a path could add switches of its own to the boot-time program.
      {{"autocheck autochk *"}, "C:\\a\" /x=\"b", nullptr, 4},
      {{"autocheck autochk *"}, batch.c_str(), "C:\\log\" /bat=\"evil", 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rc);
    WriteEntries(c.before);
    EXPECT_EQ(zkBootAndProcessBatch(c.batchPath, c.logPath, nullptr), c.rc);
    // The comparison is case-sensitive, so the "D:" and "NTFS" of the first row also show that the
    // list was not rewritten in lower case.
    EXPECT_EQ(ReadEntries(), c.before);
  }
  // The program name goes into the entry as well, so a quote there is refused like one in a path.
  host.program = "zk\"boot.exe";
  WriteEntries({"autocheck autochk *"});
  EXPECT_EQ(zkBootAndProcessBatch(batch.c_str(), nullptr, nullptr), 4u);
  EXPECT_EQ(ReadEntries(), Entries{"autocheck autochk *"});
  EXPECT_EQ(zkBootAndProcessBatch(nullptr, nullptr, nullptr), 958u);
  SetAppCallbacks(nullptr);
}

TEST(BootBatch, NoRebootSwitchSchedulesNothing) {
  TempDir dir;
  LibsvcEngine engine(dir, "", "xp", {{SW_NRB, nullptr}}, false);
  std::string batch = dir.File("jobs.txt");
  ASSERT_TRUE(WriteFile(batch, "x\n"));
  // With this switch the call answers success instead of the 186 of a refused restart, and the
  // list keeps its default.
  EXPECT_EQ(zkBootAndProcessBatch(batch.c_str(), nullptr, nullptr), 0u);
  EXPECT_EQ(ReadEntries(), Entries{"autocheck autochk *"});
}

// The check goes to the end of the list and the other entries are lower-cased. The second call
// finds it present and adds no duplicate.
TEST(BootBatch, ScheduleAutochkAddsTheCheckOnce) {
  TempDir dir;
  LibsvcEngine engine(dir, "", "xp", {}, false);
  WriteEntries({"Some Tool"});
  EXPECT_EQ(ScheduleAutochk(), 0u);
  EXPECT_EQ(ReadEntries(), (Entries{"some tool", "autocheck autochk *"}));
  EXPECT_EQ(ScheduleAutochk(), 0u);
  EXPECT_EQ(ReadEntries(), (Entries{"some tool", "autocheck autochk *"}));
}

TEST(BootBatch, EntryBuilder) {
  char out[512];
  // The null log path leaves out /log= altogether, while the true flag appears as /auc=FALSE.
  EXPECT_EQ(BuildBootBatchEntry(out, sizeof out, "zkboot", "C:\\b.txt", "C:\\WINDOWS", nullptr,
                                "C:\\d.txt", true, 524288, "ZK"),
            0u);
  EXPECT_STREQ(out,
               "autocheck zkboot /bat=\"C:\\b.txt\" /win=\"C:\\WINDOWS\" /dbg=\"C:\\d.txt\" "
               "/auc=FALSE /ver=524288 /prd=\"ZK\"");
  // The text up to /bat= takes 32 characters and /win= brings it to 50, past the 40 available. The
  // buffer is then left empty, not holding a cut-off entry that could be stored.
  EXPECT_EQ(BuildBootBatchEntry(out, 40, "zkboot", "C:\\b.txt", "C:\\WINDOWS", nullptr, nullptr,
                                false, 1, "ZK"),
            4u);
  EXPECT_STREQ(out, "");
  EXPECT_FALSE(IsSafeBootValue("a\"b"));
  EXPECT_TRUE(IsSafeBootValue("C:\\dir with blanks\\x"));
}

TEST(Services, MachineWithoutServices) {
  TempDir dir;
  LibsvcEngine engine(dir, "", "xp", {}, false);
  // Neither Netlogon nor LanmanServer exists: nothing to stop, nothing to restore.
  EXPECT_EQ(ntStopServer(), 0u);
  EXPECT_EQ(ntRestoreServices(), 0u);
  EXPECT_EQ(ntStopService(nullptr, "x"), 4u);
  // Deleting a share that does not exist counts as success.
  EXPECT_EQ(ntDeleteShare("Q$"), 0u);
  ntReleaseServiceStates();
}

TEST(Services, AdministrativeShares) {
  TempDir dir;
  LibsvcEngine engine(dir, "", "xp", {}, false);
  PART_INFO pi{};
  // Without a drive letter there is nothing to share, so both calls succeed without needing the
  // server service.
  pi.DriveLetter = PI_NO_LETTER;
  EXPECT_EQ(ntCreateAdministrativeShare(&pi), 0u);
  EXPECT_EQ(ntDeleteAdministrativeShare(&pi), 0u);
  pi.DriveLetter = 'Q';
  // The host has no server service: the share cannot be added, and that is reported.
  EXPECT_NE(ntCreateAdministrativeShare(&pi), 0u);
  EXPECT_EQ(ntDeleteAdministrativeShare(&pi), 0u);
  EXPECT_EQ(ntCreateShare(nullptr, "x", "Administrators", nullptr), 4u);
}

TEST(Services, UncompressAndQuestions) {
  TempDir dir;
  LibsvcEngine engine(dir, "", "xp", {}, false);
  EXPECT_EQ(ntUncompressFile(nullptr), 4u);
  EXPECT_EQ(ntUncompressFile("Z:\\nonexistent\\file.bin"), 301u);
  std::string plain = dir.File("plain.bin");
  ASSERT_TRUE(WriteFile(plain, "x"));
  // The host path becomes a Windows path on drive Z:, for example /tmp/plain.bin to
  // Z:\tmp\plain.bin.
  std::string windowsPath = "Z:" + plain;
  for (char& c : windowsPath)
    if (c == '/') c = '\\';
  // A file that is not compressed is no error.
  EXPECT_EQ(ntUncompressFile(windowsPath.c_str()), 0u);
  // The workstation profiles are no server; 2003 is.
  EXPECT_FALSE(ntIsServer());
  // The expected answer follows the effective user, so the test holds both as root and as an
  // ordinary user.
  EXPECT_EQ(ntIsAdministrator(), geteuid() == 0);
}

TEST(Services, ServerProfile) {
  TempDir dir;
  LibsvcEngine engine(dir, "", "2003", {}, false);
  EXPECT_TRUE(ntIsServer());
}
