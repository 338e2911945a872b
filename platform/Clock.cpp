// Time: clock_gettime for clocks, our own calendar arithmetic for conversions (no
// dependence on the host's time_t range).
#include "platform/Clock.h"

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <mutex>

#include "platform/WinError.h"

namespace {

constexpr u64 kTicksPerSecond = 10000000;
constexpr s64 kDaysFrom1601To1970 = 134774;

// Days since 1970-01-01 of a proleptic Gregorian date.
s64 DaysFromCivil(s64 y, unsigned m, unsigned d) {
  y -= m <= 2;
  const s64 era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<s64>(doe) - 719468;
}

void CivilFromDays(s64 z, s64& y, unsigned& m, unsigned& d) {
  z += 719468;
  const s64 era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<s64>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  y += m <= 2;
}

bool IsLeap(s64 y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

unsigned DaysInMonth(s64 y, unsigned m) {
  static const unsigned days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && IsLeap(y) ? 29 : days[m - 1];
}

u64 ToU64(const FILETIME& ft) {
  return (static_cast<u64>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
}
FILETIME FromU64(u64 v) {
  FILETIME ft;
  ft.dwLowDateTime = static_cast<DWORD>(v);
  ft.dwHighDateTime = static_cast<DWORD>(v >> 32);
  return ft;
}

// File ticks (since 1601) -> calendar record.
void TicksToSystemTime(u64 ticks, SYSTEMTIME& st) {
  u64 secs = ticks / kTicksPerSecond;
  s64 days = static_cast<s64>(secs / 86400);
  u64 rem = secs % 86400;
  s64 y;
  unsigned m, d;
  CivilFromDays(days - kDaysFrom1601To1970, y, m, d);
  st.wYear = static_cast<WORD>(y);
  st.wMonth = static_cast<WORD>(m);
  st.wDay = static_cast<WORD>(d);
  st.wDayOfWeek = static_cast<WORD>((days + 1) % 7);  // 1601-01-01 was a Monday
  st.wHour = static_cast<WORD>(rem / 3600);
  st.wMinute = static_cast<WORD>(rem / 60 % 60);
  st.wSecond = static_cast<WORD>(rem % 60);
  st.wMilliseconds = static_cast<WORD>(ticks % kTicksPerSecond / 10000);
}

u64 NowTicks() {
  timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return FILETIME_UNIX_EPOCH + static_cast<u64>(ts.tv_sec) * kTicksPerSecond +
         static_cast<u64>(ts.tv_nsec) / 100;
}

// The zone's rules. glibc's localtime_r reads TZ once, at its first call; a process
// that changes TZ (tests, a caller's setenv) is seen here through tzset. With TZ set,
// tzset only compares it with the zone it holds; with none it reads the zone file
// again, so then it runs only when TZ has just been removed. Inside a hold the zone
// is looked at once: the times of one directory entry are converted under one
// reading of it, each with the offset at its own instant.
std::mutex zoneMutex;
bool zoneRead = false;
bool zoneWasSet = false;
thread_local int zoneHolds = 0;
thread_local bool zoneHeld = false;

void ReadZone() {
  if (zoneHolds > 0 && zoneHeld) return;
  {
    std::lock_guard<std::mutex> guard(zoneMutex);
    const bool set = std::getenv("TZ") != nullptr;
    if (set || !zoneRead || zoneWasSet) tzset();
    zoneWasSet = set;
    zoneRead = true;
  }
  if (zoneHolds > 0) zoneHeld = true;
}

// Seconds east of UTC in force at an instant (seconds since 1970, UTC), by the zone's
// rules for that instant, as ls and date show it.
bool OffsetAt(s64 seconds, s64* offset) {
  const std::time_t t = static_cast<std::time_t>(seconds);
  struct tm lt;
  if (static_cast<s64>(t) != seconds || !localtime_r(&t, &lt)) return false;
  *offset = lt.tm_gmtoff;
  return true;
}

// No zone moves its clocks by more than a day at once (Samoa and Kiritimati skipped
// one): every offset that can apply to a local time is in force within this of it.
constexpr s64 kZoneReach = 26 * 3600;

// The UTC instant of a local time (both in seconds since 1970). In the hour a clock
// repeats, the later instant (standard time again), which mktime with tm_isdst -1
// gives in a fresh process (glibc's later answers depend on its previous call). In
// a spring gap, the time read with the offset before the gap, as mktime gives it:
// 02:30 in New York's gap is 07:30 UTC, 03:30 daylight time.
bool UtcOfLocal(s64 local, s64* utc) {
  s64 before = 0, after = 0, at = 0;
  if (!OffsetAt(local - kZoneReach, &before) || !OffsetAt(local + kZoneReach, &after)) return false;
  if (before == after) {
    // The usual case: one offset all around, and it holds at the instant it gives.
    if (!OffsetAt(local - before, &at)) return false;
    if (at == before) {
      *utc = local - before;
      return true;
    }
  }
  // Near a change: each offset that may apply, kept when it holds at its own instant.
  s64 candidates[4] = {before, after, 0, 0};
  if (!OffsetAt(local - before, &candidates[2]) || !OffsetAt(local - after, &candidates[3])) return false;
  bool found = false;
  s64 best = 0;
  for (s64 c : candidates) {
    s64 held = 0;
    if (!OffsetAt(local - c, &held)) return false;
    if (held != c) continue;
    if (!found || local - c > best) best = local - c;
    found = true;
  }
  *utc = found ? best : local - before;
  return true;
}

// Whole seconds since 1970 of a file time (floor), and the seconds 1601-1970.
constexpr s64 kSecondsFrom1601To1970 = static_cast<s64>(FILETIME_UNIX_EPOCH / kTicksPerSecond);
s64 UnixSeconds(const FILETIME& ft) {
  return static_cast<s64>(ToU64(ft) / kTicksPerSecond) - kSecondsFrom1601To1970;
}

}  // namespace

namespace platform {
ZoneBiasHold::ZoneBiasHold() {
  if (zoneHolds++ == 0) zoneHeld = false;
}
ZoneBiasHold::~ZoneBiasHold() { --zoneHolds; }
}  // namespace platform

void GetSystemTime(LPSYSTEMTIME time) {
  if (time) TicksToSystemTime(NowTicks(), *time);
}

void GetLocalTime(LPSYSTEMTIME time) {
  if (!time) return;
  timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  struct tm lt;
  time_t secs = ts.tv_sec;
  localtime_r(&secs, &lt);
  time->wYear = static_cast<WORD>(lt.tm_year + 1900);
  time->wMonth = static_cast<WORD>(lt.tm_mon + 1);
  time->wDay = static_cast<WORD>(lt.tm_mday);
  time->wDayOfWeek = static_cast<WORD>(lt.tm_wday);
  time->wHour = static_cast<WORD>(lt.tm_hour);
  time->wMinute = static_cast<WORD>(lt.tm_min);
  time->wSecond = static_cast<WORD>(lt.tm_sec > 59 ? 59 : lt.tm_sec);
  time->wMilliseconds = static_cast<WORD>(ts.tv_nsec / 1000000);
}

void GetSystemTimeAsFileTime(LPFILETIME time) {
  if (time) *time = FromU64(NowTicks());
}

BOOL FileTimeToSystemTime(const FILETIME* fileTime, LPSYSTEMTIME systemTime) {
  if (!fileTime || !systemTime || (fileTime->dwHighDateTime & 0x80000000u)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  TicksToSystemTime(ToU64(*fileTime), *systemTime);
  return TRUE;
}

BOOL SystemTimeToFileTime(const SYSTEMTIME* st, LPFILETIME fileTime) {
  if (!st || !fileTime || st->wYear < 1601 || st->wYear > 30827 || st->wMonth < 1 ||
      st->wMonth > 12 || st->wDay < 1 || st->wDay > DaysInMonth(st->wYear, st->wMonth) ||
      st->wHour > 23 || st->wMinute > 59 || st->wSecond > 59 || st->wMilliseconds > 999) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  s64 days = DaysFromCivil(st->wYear, st->wMonth, st->wDay) + kDaysFrom1601To1970;
  u64 secs = static_cast<u64>(days) * 86400 + st->wHour * 3600u + st->wMinute * 60u + st->wSecond;
  *fileTime = FromU64(secs * kTicksPerSecond + st->wMilliseconds * 10000ull);
  return TRUE;
}

namespace {
BOOL Shift(const FILETIME* in, LPFILETIME out, s64 seconds) {
  if (!in || !out) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  s64 delta = seconds * static_cast<s64>(kTicksPerSecond);
  u64 v = ToU64(*in);
  if ((delta < 0 && v < static_cast<u64>(-delta)) ||
      (delta > 0 && v > 0x7FFFFFFFFFFFFFFFull - static_cast<u64>(delta))) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // Unsigned: a time past 2^63 shifted west would overflow a signed sum.
  *out = FromU64(v + static_cast<u64>(delta));
  return TRUE;
}
}  // namespace

// Both directions take the zone's offset at the time converted, not today's (Windows
// applies today's bias to every time): a July time reads as daylight time in December,
// as ls, mtools and ntfs-3g read it, and a time converted there and back comes home.
BOOL FileTimeToLocalFileTime(const FILETIME* fileTime, LPFILETIME localFileTime) {
  if (!fileTime || !localFileTime) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  ReadZone();
  s64 offset = 0;
  if (!OffsetAt(UnixSeconds(*fileTime), &offset)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  return Shift(fileTime, localFileTime, offset);
}

BOOL LocalFileTimeToFileTime(const FILETIME* localFileTime, LPFILETIME fileTime) {
  if (!localFileTime || !fileTime) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  ReadZone();
  const s64 local = UnixSeconds(*localFileTime);
  s64 utc = 0;
  if (!UtcOfLocal(local, &utc)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  return Shift(localFileTime, fileTime, utc - local);
}

BOOL QueryPerformanceCounter(PLARGE_INTEGER count) {
  if (!count) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  count->QuadPart = static_cast<LONGLONG>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
  return TRUE;
}

BOOL QueryPerformanceFrequency(PLARGE_INTEGER frequency) {
  if (!frequency) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  frequency->QuadPart = 1000000000LL;
  return TRUE;
}

ULONGLONG GetTickCount64() {
  timespec ts;
  clock_gettime(CLOCK_BOOTTIME, &ts);
  return static_cast<ULONGLONG>(ts.tv_sec) * 1000 + static_cast<ULONGLONG>(ts.tv_nsec) / 1000000;
}

DWORD GetTickCount() { return static_cast<DWORD>(GetTickCount64()); }

void Sleep(DWORD milliseconds) {
  timespec ts;
  ts.tv_sec = milliseconds / 1000;
  ts.tv_nsec = static_cast<long>(milliseconds % 1000) * 1000000L;
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

void _ftime(_timeb* tb) {
  if (!tb) return;
  timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  struct tm lt;
  time_t secs = ts.tv_sec;
  localtime_r(&secs, &lt);
  tb->time = ts.tv_sec;
  tb->millitm = static_cast<unsigned short>(ts.tv_nsec / 1000000);
  tb->dstflag = static_cast<short>(lt.tm_isdst > 0);
  // Minutes west of UTC, of the zone's standard time.
  tb->timezone = static_cast<short>(-(lt.tm_gmtoff - (lt.tm_isdst > 0 ? 3600 : 0)) / 60);
}
