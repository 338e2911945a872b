// Clocks and time. System time is UTC; local time follows the host's time zone (TZ).
// File times count 100-ns intervals from 1601-01-01 UTC; Unix time 0 is file time
// 116,444,736,000,000,000. The local/UTC file-time conversions use the zone's
// offset in force at the time converted (Windows uses today's bias for every time).
#pragma once
#include <ctime>

#include "platform/WinTypes.h"

constexpr ULONGLONG FILETIME_UNIX_EPOCH = 116444736000000000ULL;

void GetSystemTime(LPSYSTEMTIME time);
void GetLocalTime(LPSYSTEMTIME time);
void GetSystemTimeAsFileTime(LPFILETIME time);
// Fail (ERROR_INVALID_PARAMETER) for a file time at or above 2^63, or a calendar
// record outside 1601-30827 or with a field out of range; wDayOfWeek is ignored on
// input and filled on output.
BOOL FileTimeToSystemTime(const FILETIME* fileTime, LPSYSTEMTIME systemTime);
BOOL SystemTimeToFileTime(const SYSTEMTIME* systemTime, LPFILETIME fileTime);
BOOL FileTimeToLocalFileTime(const FILETIME* fileTime, LPFILETIME localFileTime);
// A local time that a clock repeats is taken as the later instant (standard time
// again); one in a spring gap with the offset before the gap (02:30 is 03:30
// daylight time), as mktime with tm_isdst -1 takes them.
BOOL LocalFileTimeToFileTime(const FILETIME* localFileTime, LPFILETIME fileTime);

namespace platform {
// While one lives on a thread, the conversions above look at the zone (TZ) once, at
// the first of them: the times of one directory entry convert under one reading of
// the zone, each still with the offset at its own instant.
class ZoneBiasHold {
 public:
  ZoneBiasHold();
  ~ZoneBiasHold();
  ZoneBiasHold(const ZoneBiasHold&) = delete;
  ZoneBiasHold& operator=(const ZoneBiasHold&) = delete;
};
}  // namespace platform

// Monotonic counter in nanoseconds (frequency 1,000,000,000).
BOOL QueryPerformanceCounter(PLARGE_INTEGER count);
BOOL QueryPerformanceFrequency(PLARGE_INTEGER frequency);
// Milliseconds since the host started (wraps after 49.7 days, as on Windows).
DWORD GetTickCount();
ULONGLONG GetTickCount64();
void Sleep(DWORD milliseconds);

// The C runtime's millisecond clock (_ftime).
struct _timeb {
  std::time_t time;
  unsigned short millitm;
  short timezone;  // minutes west of UTC
  short dstflag;
};
void _ftime(_timeb* tb);
