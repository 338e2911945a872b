/*
 * Checks the system services of the platform layer against the Linux host they run on: memory
 * figures, pointer probes, clocks, CPU identification, signals, directories, drive letters and
 * locale. Where the host offers a second source, such as /proc/meminfo or time(), the two are
 * compared with a tolerance, because they are read at different moments. Several tests change
 * state that belongs to the whole process, namely TZ, the signal handlers and the environment, and
 * put it back at their end so that later tests are not affected. The path tests share a fixture
 * that maps one drive letter and a state directory into a temporary directory.
 */
#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <string>
#include <sys/stat.h>

#include "PlatformEnv.h"
#include "TestSupport.h"
#include "platform/Platform.h"

namespace {

TEST(PlatformMemory, StatusIsSane) {
  MEMORYSTATUSEX ex{};
  // The caller must fill in the structure's size first; the end of this test shows that a wrong
  // one, 12, makes the call fail.
  ex.dwLength = sizeof ex;
  ASSERT_TRUE(GlobalMemoryStatusEx(&ex));
  EXPECT_GT(ex.ullTotalPhys, 0u);
  EXPECT_GT(ex.ullAvailPhys, 0u);
  EXPECT_LE(ex.ullAvailPhys, ex.ullTotalPhys);
  EXPECT_LE(ex.dwMemoryLoad, 100u);
  // Never above what /proc/meminfo calls available.
  std::ifstream f("/proc/meminfo");
  std::string key;
  unsigned long long kb = 0, avail = 0;
  std::string rest;
  // Each line is a key, a number and perhaps a unit. getline swallows the unit so that the next
  // pass starts at a key; the number is in KiB, hence the factor 1024.
  while (f >> key >> kb) {
    std::getline(f, rest);
    if (key == "MemAvailable:") avail = kb * 1024;
  }
  ASSERT_GT(avail, 0u);
  // Read a moment apart, so allow for other processes freeing memory meanwhile.
  EXPECT_LE(ex.ullAvailPhys, avail + avail / 4 + (256ull << 20));

  MEMORYSTATUS s{};
  GlobalMemoryStatus(&s);
  EXPECT_EQ(s.dwLength, sizeof s);
  EXPECT_GT(s.dwTotalPhys, 0u);
  EXPECT_LE(s.dwAvailPhys, s.dwTotalPhys);
  EXPECT_LE(s.dwTotalPhys, 0x7FFFFFFFu);  // as a 32-bit process sees it

  ex.dwLength = 12;
  EXPECT_FALSE(GlobalMemoryStatusEx(&ex));
}

TEST(PlatformMemory, BadPointers) {
  // A static constant lands in read-only memory, so the same address must pass the read probe and
  // fail the write probe.
  static const char literal[] = "read only";
  int local = 0;
  std::string heap(100, 'x');
  EXPECT_FALSE(IsBadReadPtr(literal, sizeof literal));
  EXPECT_TRUE(IsBadWritePtr(const_cast<char*>(literal), 1));
  EXPECT_FALSE(IsBadWritePtr(&local, sizeof local));
  EXPECT_FALSE(IsBadWritePtr(heap.data(), heap.size()));
  EXPECT_TRUE(IsBadReadPtr(nullptr, 1));
  // Not null but still in the first page, which is not mapped, so the probe must test the address
  // and not merely compare it with null.
  EXPECT_TRUE(IsBadReadPtr(reinterpret_cast<void*>(16), 1));
  // A range of zero bytes touches nothing, so even a null pointer is good.
  EXPECT_FALSE(IsBadReadPtr(nullptr, 0));
}

TEST(PlatformClock, FileTimeEpochAndCalendar) {
  struct Row {
    SYSTEMTIME st;
    ULONGLONG ticks;
  };
  // Fields run year, month, weekday, day, then the time; ticks are 100 ns units since 1601. The
  // weekday must be right, because the whole structure is compared after the trip back. 1970 gives
  // 11644473600 seconds times 10000000, and 29 February 2000 covers a century year that is a leap
  // year.
  const Row rows[] = {
      {{1601, 1, 1, 1, 0, 0, 0, 0}, 0},
      {{1970, 1, 4, 1, 0, 0, 0, 0}, 116444736000000000ULL},
      {{2000, 2, 2, 29, 12, 34, 56, 789}, 125963012967890000ULL},
      {{1980, 1, 2, 1, 0, 0, 0, 0}, 119600064000000000ULL},
      {{30827, 12, 5, 31, 23, 59, 59, 999}, 0x7FFF35F4F06C58F0ULL},
  };
  for (const auto& r : rows) {
    FILETIME ft;
    ASSERT_TRUE(SystemTimeToFileTime(&r.st, &ft)) << r.st.wYear;
    ULONGLONG v = (static_cast<ULONGLONG>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
    EXPECT_EQ(v, r.ticks) << r.st.wYear;
    SYSTEMTIME back;
    ASSERT_TRUE(FileTimeToSystemTime(&ft, &back));
    EXPECT_EQ(std::memcmp(&back, &r.st, sizeof back), 0) << r.st.wYear << " weekday " << back.wDayOfWeek;
  }
  // Each row breaks one rule: a year before 1601, 29 February in a common year, month 13, hour 24,
  // second 60 and millisecond 1000.
  const SYSTEMTIME bad[] = {{1600, 12, 0, 31, 0, 0, 0, 0}, {2001, 2, 0, 29, 0, 0, 0, 0},
                            {2000, 13, 0, 1, 0, 0, 0, 0},  {2000, 1, 0, 1, 24, 0, 0, 0},
                            {2000, 1, 0, 1, 0, 0, 60, 0},  {2000, 1, 0, 1, 0, 0, 0, 1000}};
  for (const auto& st : bad) {
    FILETIME ft;
    EXPECT_FALSE(SystemTimeToFileTime(&st, &ft)) << st.wYear << "-" << st.wMonth << "-" << st.wDay;
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  }
  // The low half comes first in the structure, so this is 0x8000000000000000: the top bit is set,
  // which the conversion refuses.
  FILETIME huge{0, 0x80000000u};
  SYSTEMTIME st;
  EXPECT_FALSE(FileTimeToSystemTime(&huge, &st));
}

TEST(PlatformClock, NowAgreesWithHost) {
  FILETIME ft;
  GetSystemTimeAsFileTime(&ft);
  time_t now = time(nullptr);
  ULONGLONG v = (static_cast<ULONGLONG>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
  // Moves the 1601-based count to the Unix epoch and divides by the 10000000 ticks in a second, to
  // compare it with time().
  long long secs = static_cast<long long>((v - FILETIME_UNIX_EPOCH) / 10000000);
  EXPECT_LE(std::llabs(secs - static_cast<long long>(now)), 2);
  SYSTEMTIME st;
  GetSystemTime(&st);
  struct tm g;
  gmtime_r(&now, &g);
  EXPECT_EQ(st.wYear, g.tm_year + 1900);
  EXPECT_EQ(st.wDayOfWeek, static_cast<WORD>(g.tm_wday));
}

TEST(PlatformClock, LocalFollowsTimeZone) {
  PlatformEnv env;
  const char* oldTz = std::getenv("TZ");
  // Copied at once, since the pointer from getenv may no longer be valid after setenv. From here
  // on oldTz serves only to tell whether TZ was set.
  std::string saved = oldTz ? oldTz : "";
  setenv("TZ", "EST5", 1);  // five hours west, no daylight time
  // The C library takes up the changed TZ here; the same call after the restore below puts the old
  // zone back in force.
  tzset();
  FILETIME utc{0, 0}, local, back;
  ULONGLONG v = 130000000000000000ULL;
  utc.dwLowDateTime = static_cast<DWORD>(v);
  utc.dwHighDateTime = static_cast<DWORD>(v >> 32);
  ASSERT_TRUE(FileTimeToLocalFileTime(&utc, &local));
  ULONGLONG l = (static_cast<ULONGLONG>(local.dwHighDateTime) << 32) | local.dwLowDateTime;
  // Local time is behind UTC, so the difference is positive: 18000 seconds, or 180000000000 ticks.
  EXPECT_EQ(v - l, 5ULL * 3600 * 10000000);
  ASSERT_TRUE(LocalFileTimeToFileTime(&local, &back));
  EXPECT_EQ(std::memcmp(&back, &utc, sizeof back), 0);
  SYSTEMTIME sys, loc;
  GetSystemTime(&sys);
  GetLocalTime(&loc);
  FILETIME fs, fl;
  ASSERT_TRUE(SystemTimeToFileTime(&sys, &fs));
  ASSERT_TRUE(SystemTimeToFileTime(&loc, &fl));
  // Signed on purpose: the difference of two readings may be negative, and an unsigned one would
  // wrap to a huge value.
  auto ticks = [](const FILETIME& f) {
    return static_cast<long long>((static_cast<ULONGLONG>(f.dwHighDateTime) << 32) | f.dwLowDateTime);
  };
  long long behind = (ticks(fs) - ticks(fl)) / 10000000;  // seconds local is behind UTC
  // The two clocks were read one after the other, so a second may have turned in between.
  EXPECT_LE(std::llabs(behind - 5 * 3600), 2) << behind;
  _timeb tb;
  _ftime(&tb);
  // Counted in minutes west of UTC: 5 times 60.
  EXPECT_EQ(tb.timezone, 300);
  EXPECT_EQ(tb.dstflag, 0);
  if (oldTz) setenv("TZ", saved.c_str(), 1);
  else unsetenv("TZ");
  tzset();
}

TEST(PlatformClock, CountersMoveForward) {
  LARGE_INTEGER f, a, b;
  ASSERT_TRUE(QueryPerformanceFrequency(&f));
  EXPECT_EQ(f.QuadPart, 1000000000LL);
  ASSERT_TRUE(QueryPerformanceCounter(&a));
  DWORD t0 = GetTickCount();
  Sleep(30);
  ASSERT_TRUE(QueryPerformanceCounter(&b));
  // At 1000000000 counts per second one count is a nanosecond, so 30 ms are 30000000 counts.
  EXPECT_GE(b.QuadPart - a.QuadPart, 30LL * 1000000);
  // One millisecond less than the sleep, because both readings are cut to whole milliseconds. The
  // unsigned subtraction stays right if the counter wraps.
  EXPECT_GE(GetTickCount() - t0, 29u);
}

TEST(PlatformCpu, CpuidAndCounter) {
  u32 r[4];
  // Without the instruction the wrappers must still answer, with false and 0, and the remaining
  // checks do not apply.
  if (!platform::HasCpuid()) {
    EXPECT_FALSE(platform::Cpuid(0, 0, r));
    EXPECT_EQ(platform::ReadTimeStampCounter(), 0u);
    return;
  }
  ASSERT_TRUE(platform::Cpuid(0, 0, r));
  EXPECT_GE(r[0], 1u);  // highest standard leaf
  char vendor[13] = {};
  // The vendor text lies in EBX, EDX, ECX in that order, while r holds EAX, EBX, ECX, EDX; hence
  // indexes 1, 3, 2. The 13th byte stays zero and ends the string.
  std::memcpy(vendor, &r[1], 4);
  std::memcpy(vendor + 4, &r[3], 4);
  std::memcpy(vendor + 8, &r[2], 4);
  EXPECT_GT(std::strlen(vendor), 0u);
  EXPECT_FALSE(platform::Cpuid(r[0] + 1, 0, r));  // above the highest leaf
  if (platform::HasTimeStampCounter()) {
    u64 a = platform::ReadTimeStampCounter();
    u64 b = platform::ReadTimeStampCounter();
    EXPECT_GT(a, 0u);
    EXPECT_GE(b, a);
  }
}

// Written inside signal handlers and read by the test, so they need a type that is written whole
// and volatile to keep the reads from being cached.
volatile std::sig_atomic_t ctrlFlag = 0;
volatile std::sig_atomic_t lastSignal = 0;
void EngineHandler(int sig) {
  ctrlFlag = 1;
  lastSignal = sig;
}
// Starts at -1 because CTRL_C_EVENT is 0; a zero start would pass the first check even if the
// routine never ran.
volatile std::sig_atomic_t routineType = -1;
BOOL CtrlRoutine(DWORD type) {
  routineType = static_cast<std::sig_atomic_t>(type);
  return TRUE;
}

TEST(PlatformConsole, SigintAndSigtermSetTheFlag) {
  ASSERT_TRUE(platform::InstallSignal(ZK_SIGINT, EngineHandler));
  ASSERT_TRUE(platform::InstallSignal(ZK_SIGTERM, EngineHandler));
  EXPECT_TRUE(platform::InstallSignal(ZK_SIGBREAK, EngineHandler));
  EXPECT_FALSE(platform::InstallSignal(11, EngineHandler));
  // Discards whatever was counted earlier, so the 3 expected below covers just the three raises in
  // between.
  platform::TakeSignalCount();
  // raise returns only after the handler has run in this thread, so the flag can be checked on the
  // next line without waiting.
  raise(SIGINT);
  EXPECT_EQ(ctrlFlag, 1);
  EXPECT_EQ(lastSignal, ZK_SIGINT);
  ctrlFlag = 0;
  raise(SIGINT);  // still installed after the first
  EXPECT_EQ(ctrlFlag, 1);
  ctrlFlag = 0;
  raise(SIGTERM);
  EXPECT_EQ(ctrlFlag, 1);
  EXPECT_EQ(lastSignal, ZK_SIGTERM);
  EXPECT_EQ(platform::TakeSignalCount(), 3u);

  ASSERT_TRUE(SetConsoleCtrlHandler(CtrlRoutine, TRUE));
  raise(SIGINT);
  EXPECT_EQ(routineType, static_cast<std::sig_atomic_t>(CTRL_C_EVENT));
  raise(SIGTERM);
  EXPECT_EQ(routineType, static_cast<std::sig_atomic_t>(CTRL_CLOSE_EVENT));
  // Removes the routine, and the two calls below the handlers, so that nothing installed here
  // outlives the test.
  EXPECT_TRUE(SetConsoleCtrlHandler(CtrlRoutine, FALSE));
  platform::InstallSignal(ZK_SIGINT, nullptr);
  platform::InstallSignal(ZK_SIGTERM, nullptr);
}

// The block runs in a child process. Its exit(0) is reached only if the signal did not kill the
// child, and then the KilledBySignal check fails.
TEST(PlatformConsole, UnhandledSigintStillEndsTheProcess) {
  // With nothing installed, Ctrl-C ends the program as it would on Windows.
  EXPECT_EXIT(
      {
        platform::InstallSignal(ZK_SIGINT, nullptr);
        raise(SIGINT);
        std::exit(0);
      },
      ::testing::KilledBySignal(SIGINT), "");
}

class PlatformPaths : public ::testing::Test {
 protected:
  void SetUp() override {
    T = RealDir(dir.path());
    mkdir((T + "/host").c_str(), 0755);
    env.Set("ZK_STATE", T + "/state").Set("ZK_DRIVES", "H=" + T + "/host").Unset("ZK_DEBUG_OUTPUT");
    ASSERT_EQ(env.Apply(), "");
  }
  // Gives the name under which a host path shows up on drive Z:, for example /tmp/a becomes
  // Z:\tmp\a.
  static std::string Win(const std::string& host) {
    std::string w = host;
    for (char& c : w) if (c == '/') c = '\\';
    return "Z:" + w;
  }
  zktest::TempDir dir;
  std::string T;
  PlatformEnv env;
};

TEST_F(PlatformPaths, WindowsAndSystemDirectories) {
  char buf[MAX_PATH];
  UINT n = GetWindowsDirectoryA(buf, sizeof buf);
  ASSERT_GT(n, 0u);
  EXPECT_EQ(std::string(buf), Win(T + "/state/windows"));
  EXPECT_EQ(n, std::strlen(buf));
  struct stat st;
  EXPECT_EQ(stat((T + "/state/windows").c_str(), &st), 0);  // made at first use
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  char tiny[4];
  // On success the result leaves out the null, but for a buffer that is too small it is the size
  // to allocate, null included; hence n + 1.
  EXPECT_EQ(GetWindowsDirectoryA(tiny, sizeof tiny), n + 1);  // the size needed
  n = GetSystemDirectoryA(buf, sizeof buf);
  EXPECT_EQ(std::string(buf), Win(T + "/state/windows/system32"));

  char shortBuf[MAX_PATH];
  GetWindowsDirectoryA(buf, sizeof buf);
  // There are no separate short names here: an existing path comes back unchanged, while a missing
  // one gives 0 and an error.
  DWORD s = GetShortPathNameA(buf, shortBuf, sizeof shortBuf);
  EXPECT_EQ(s, std::strlen(buf));
  EXPECT_STREQ(shortBuf, buf);
  std::string missing = std::string(buf) + "\\nothing";
  EXPECT_EQ(GetShortPathNameA(missing.c_str(), shortBuf, sizeof shortBuf), 0u);
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
}

TEST_F(PlatformPaths, ModuleFileNameIsTheProgram) {
  char buf[MAX_PATH];
  DWORD n = GetModuleFileNameA(nullptr, buf, sizeof buf);
  ASSERT_GT(n, 0u);
  std::string name = buf;
  EXPECT_EQ(name.rfind("Z:\\", 0), 0u);
  EXPECT_NE(name.find("test_platform"), std::string::npos);
  char tiny[5];
  // A short buffer is filled, not refused: four characters and a null, with the buffer size as the
  // result. The error code tells this from success.
  EXPECT_EQ(GetModuleFileNameA(nullptr, tiny, sizeof tiny), 5u);
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
  EXPECT_EQ(std::string(tiny), name.substr(0, 4));
}

TEST_F(PlatformPaths, DriveLettersAreNetworkDrives) {
  // Bit 0 is A:, so H: is bit 7 and Z: is bit 25. Z: is present although ZK_DRIVES names only H:.
  EXPECT_EQ(GetLogicalDrives(), (1u << ('H' - 'A')) | (1u << ('Z' - 'A')));
  EXPECT_EQ(GetDriveTypeA("H:\\"), DRIVE_REMOTE);
  EXPECT_EQ(GetDriveTypeA("z:"), DRIVE_REMOTE);
  EXPECT_EQ(GetDriveTypeA("C:\\"), DRIVE_NO_ROOT_DIR);
  EXPECT_EQ(GetDriveTypeA("\\\\.\\PhysicalDrive0\\"), DRIVE_NO_ROOT_DIR);
  EXPECT_EQ(GetDriveTypeA(nullptr), DRIVE_REMOTE);  // the current directory is on Z:
}

TEST_F(PlatformPaths, DebugOutputQuietUnlessAsked) {
  testing::internal::CaptureStderr();
  OutputDebugStringA("quiet line\n");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  // The variable takes effect through the Apply that follows, which reloads the configuration. The
  // fixture's env undoes it after the test.
  env.Set("ZK_DEBUG_OUTPUT", "1");
  ASSERT_EQ(env.Apply(), "");
  testing::internal::CaptureStderr();
  OutputDebugStringA("loud line\n");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "loud line\n");
}

TEST(PlatformLocale, DecimalSeparator) {
  char buf[5];
  // The count includes the null, so "." gives 2. A null buffer of size 0 asks for the same figure,
  // and an unknown item gives 0.
  EXPECT_EQ(GetLocaleInfoA(LOCALE_USER_DEFAULT, LOCALE_SDECIMAL, buf, sizeof buf), 2);
  EXPECT_STREQ(buf, ".");
  EXPECT_EQ(GetLocaleInfoA(LOCALE_USER_DEFAULT, LOCALE_SDECIMAL, nullptr, 0), 2);
  EXPECT_EQ(GetLocaleInfoA(LOCALE_USER_DEFAULT, 0x9999, buf, sizeof buf), 0);
}

}  // namespace
