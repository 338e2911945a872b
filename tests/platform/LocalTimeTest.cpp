// Local and UTC file times in zones with daylight saving: each time takes the offset
// of its own instant, whatever the season of the clock.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "TestSupport.h"
#include "platform/Platform.h"

namespace {

using zktest::ZoneScope;

constexpr ULONGLONG kTicks = 10000000;

ULONGLONG Ticks(const FILETIME& ft) {
  return (static_cast<ULONGLONG>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
}
FILETIME Ft(ULONGLONG v) { return FILETIME{static_cast<DWORD>(v), static_cast<DWORD>(v >> 32)}; }

ULONGLONG At(WORD y, WORD mo, WORD d, WORD h, WORD mi, WORD s) {
  SYSTEMTIME st{y, mo, 0, d, h, mi, s, 0};
  FILETIME ft{};
  EXPECT_TRUE(SystemTimeToFileTime(&st, &ft)) << y << "-" << mo << "-" << d;
  return Ticks(ft);
}

ULONGLONG ToLocal(ULONGLONG utc) {
  FILETIME in = Ft(utc), out{};
  EXPECT_TRUE(FileTimeToLocalFileTime(&in, &out)) << utc;
  return Ticks(out);
}
ULONGLONG ToUtc(ULONGLONG local) {
  FILETIME in = Ft(local), out{};
  EXPECT_TRUE(LocalFileTimeToFileTime(&in, &out)) << local;
  return Ticks(out);
}

struct Wall {
  WORD y, mo, d, h, mi, s;
};

std::string Text(const Wall& w) {
  char b[40];
  std::snprintf(b, sizeof b, "%04u-%02u-%02u %02u:%02u:%02u", w.y, w.mo, w.d, w.h, w.mi, w.s);
  return b;
}

// Summer and winter instants of two zones each side of the equator and UTC, read in
// one December and one July: the season of the clock must not matter.
TEST(PlatformLocalTime, EachTimeTakesTheOffsetOfItsOwnInstant) {
  struct Case {
    const char* zone;
    Wall utc;
    Wall local;
  };
  const Case cases[] = {
      {"America/New_York", {2001, 7, 3, 18, 5, 6}, {2001, 7, 3, 14, 5, 6}},     // EDT, -4
      {"America/New_York", {2001, 12, 3, 19, 5, 6}, {2001, 12, 3, 14, 5, 6}},   // EST, -5
      {"America/New_York", {2040, 7, 3, 18, 5, 6}, {2040, 7, 3, 14, 5, 6}},     // past 2038: the zone's rule
      {"America/New_York", {1950, 1, 3, 5, 0, 0}, {1950, 1, 3, 0, 0, 0}},
      {"Europe/Berlin", {2001, 7, 3, 12, 5, 6}, {2001, 7, 3, 14, 5, 6}},        // CEST, +2
      {"Europe/Berlin", {2001, 12, 3, 13, 5, 6}, {2001, 12, 3, 14, 5, 6}},      // CET, +1
      {"Australia/Sydney", {2002, 1, 3, 3, 5, 6}, {2002, 1, 3, 14, 5, 6}},      // AEDT, +11
      {"Australia/Sydney", {2001, 7, 3, 4, 5, 6}, {2001, 7, 3, 14, 5, 6}},      // AEST, +10
      {"UTC", {2001, 7, 3, 14, 5, 6}, {2001, 7, 3, 14, 5, 6}},
      {"UTC", {2001, 12, 3, 14, 5, 6}, {2001, 12, 3, 14, 5, 6}},
  };
  for (const Case& c : cases) {
    ZoneScope zone(c.zone);
    const ULONGLONG utc = At(c.utc.y, c.utc.mo, c.utc.d, c.utc.h, c.utc.mi, c.utc.s) + 1234567;
    const ULONGLONG local = At(c.local.y, c.local.mo, c.local.d, c.local.h, c.local.mi, c.local.s) + 1234567;
    EXPECT_EQ(ToLocal(utc), local) << c.zone << " " << Text(c.utc);
    EXPECT_EQ(ToUtc(local), utc) << c.zone << " " << Text(c.local);
  }
}

// The hour a clock skips and the hour it repeats.
TEST(PlatformLocalTime, SpringGapAndRepeatedHour) {
  struct Case {
    const char* zone;
    Wall local;
    Wall utc;   // the instant the local time is taken as
  };
  const Case cases[] = {
      // Gaps: the time is read with the offset before the gap (02:30 is 03:30 daylight time).
      {"America/New_York", {2001, 4, 1, 2, 30, 0}, {2001, 4, 1, 7, 30, 0}},
      {"Europe/Berlin", {2001, 3, 25, 2, 30, 0}, {2001, 3, 25, 1, 30, 0}},
      {"Australia/Sydney", {2001, 10, 28, 2, 30, 0}, {2001, 10, 27, 16, 30, 0}},
      // Repeated hours: the later instant, standard time again.
      {"America/New_York", {2001, 10, 28, 1, 30, 0}, {2001, 10, 28, 6, 30, 0}},
      {"Europe/Berlin", {2001, 10, 28, 2, 30, 0}, {2001, 10, 28, 1, 30, 0}},
      {"Australia/Sydney", {2001, 3, 25, 2, 30, 0}, {2001, 3, 24, 16, 30, 0}},
  };
  for (const Case& c : cases) {
    ZoneScope zone(c.zone);
    const ULONGLONG local = At(c.local.y, c.local.mo, c.local.d, c.local.h, c.local.mi, c.local.s);
    const ULONGLONG utc = At(c.utc.y, c.utc.mo, c.utc.d, c.utc.h, c.utc.mi, c.utc.s);
    EXPECT_EQ(ToUtc(local), utc) << c.zone << " " << Text(c.local);
  }
  // Both instants of New York's repeated 01:30 read as 01:30.
  ZoneScope zone("America/New_York");
  EXPECT_EQ(ToLocal(At(2001, 10, 28, 5, 30, 0)), At(2001, 10, 28, 1, 30, 0));
  EXPECT_EQ(ToLocal(At(2001, 10, 28, 6, 30, 0)), At(2001, 10, 28, 1, 30, 0));
  // The minutes each side of the change in both directions.
  EXPECT_EQ(ToLocal(At(2001, 4, 1, 6, 59, 59)), At(2001, 4, 1, 1, 59, 59));
  EXPECT_EQ(ToLocal(At(2001, 4, 1, 7, 0, 0)), At(2001, 4, 1, 3, 0, 0));
  EXPECT_EQ(ToUtc(At(2001, 4, 1, 1, 59, 59)), At(2001, 4, 1, 6, 59, 59));
  EXPECT_EQ(ToUtc(At(2001, 4, 1, 3, 0, 0)), At(2001, 4, 1, 7, 0, 0));
  EXPECT_EQ(ToUtc(At(2001, 10, 28, 0, 59, 59)), At(2001, 10, 28, 4, 59, 59));
  EXPECT_EQ(ToUtc(At(2001, 10, 28, 2, 0, 0)), At(2001, 10, 28, 7, 0, 0));
}

// Local to UTC against the C runtime's mktime (tm_isdst -1) over many local times,
// near changes and far from them. Where mktime's answer shows the local time asked
// for, ours is that instant, or (in a repeated hour, where glibc's answer depends
// on its previous call) a later instant that shows it too. Where mktime's answer
// does not show it (a gap), ours is mktime's.
TEST(PlatformLocalTime, LocalToUtcAsMktimeTakesIt) {
  struct Span {
    int y, mo, d;
  };
  const Span spans[] = {{2001, 4, 1},  {2001, 10, 28},  {2001, 3, 25}, {2001, 10, 28}, {2024, 3, 10},
                        {2024, 11, 3}, {2024, 3, 31},  {2024, 10, 27}, {2024, 4, 7},  {2024, 10, 6},
                        {1918, 3, 31}, {1945, 9, 30}, {2050, 3, 13}, {2050, 11, 6}, {1970, 1, 1}};
  for (const char* z : {"America/New_York", "Europe/Berlin", "Australia/Sydney", "America/St_Johns",
                        "Australia/Lord_Howe", "Asia/Kolkata", "UTC"}) {
    ZoneScope zone(z);
    std::vector<std::tm> locals;
    for (const Span& s : spans)
      for (int minute = -36 * 60; minute <= 36 * 60; minute += 10) {
        std::tm t{};
        t.tm_year = s.y - 1900;
        t.tm_mon = s.mo - 1;
        t.tm_mday = s.d;
        t.tm_min = minute;
        timegm(&t);   // normalised fields of that wall time
        locals.push_back(t);
      }
    unsigned seed = 12345;
    for (int i = 0; i < 3000; ++i) {
      seed = seed * 1103515245u + 12345u;
      const time_t wall = static_cast<time_t>(-2208988800LL + static_cast<long long>(seed % 200000u) * 31557);
      std::tm t{};
      gmtime_r(&wall, &t);
      locals.push_back(t);
    }
    for (const std::tm& want : locals) {
      std::tm asked = want;
      asked.tm_isdst = -1;
      const time_t byMktime = mktime(&asked);
      const ULONGLONG local = At(static_cast<WORD>(want.tm_year + 1900), static_cast<WORD>(want.tm_mon + 1),
                                 static_cast<WORD>(want.tm_mday), static_cast<WORD>(want.tm_hour),
                                 static_cast<WORD>(want.tm_min), static_cast<WORD>(want.tm_sec));
      const ULONGLONG ours = ToUtc(local);
      const long long oursSeconds = static_cast<long long>(ours / kTicks) - 11644473600LL;
      std::tm shown{};
      localtime_r(&byMktime, &shown);
      const bool mktimeShowsIt = shown.tm_year == want.tm_year && shown.tm_mon == want.tm_mon &&
                                 shown.tm_mday == want.tm_mday && shown.tm_hour == want.tm_hour &&
                                 shown.tm_min == want.tm_min && shown.tm_sec == want.tm_sec;
      char text[40];
      std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &want);
      if (!mktimeShowsIt || oursSeconds == static_cast<long long>(byMktime)) {
        EXPECT_EQ(oursSeconds, static_cast<long long>(byMktime)) << z << " " << text;
        continue;
      }
      EXPECT_GT(oursSeconds, static_cast<long long>(byMktime)) << z << " " << text;
      EXPECT_EQ(ToLocal(ours), local) << z << " " << text;   // ours shows it too
    }
  }
}

// A time converted to local and back comes home, except in the hour a clock repeats,
// which comes back as its later instant.
TEST(PlatformLocalTime, UtcToLocalAndBack) {
  for (const char* z : {"America/New_York", "Europe/Berlin", "Australia/Sydney", "UTC"}) {
    ZoneScope zone(z);
    for (ULONGLONG t = At(2001, 1, 1, 0, 0, 0) + 7654321; t < At(2003, 1, 1, 0, 0, 0); t += 1800 * kTicks + 13) {
      const ULONGLONG back = ToUtc(ToLocal(t));
      if (back == t) continue;
      EXPECT_EQ(back, t + 3600 * kTicks) << z << " " << t;   // the earlier of a repeated hour
      EXPECT_EQ(ToLocal(back), ToLocal(t)) << z << " " << t;
    }
  }
}

TEST(PlatformLocalTime, RangeAndArguments) {
  ZoneScope zone("America/New_York");
  FILETIME in = Ft(0), out{};
  // 1601-01-01 00:00 UTC is still the last day of 1600 in New York: no file time holds it.
  EXPECT_FALSE(FileTimeToLocalFileTime(&in, &out));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  // Before its first rule New York kept local mean time, 4:56:02 behind UTC.
  EXPECT_TRUE(LocalFileTimeToFileTime(&in, &out));
  EXPECT_EQ(Ticks(out), (4 * 3600 + 56 * 60 + 2) * kTicks);
  in = Ft(0x7FFFFFFFFFFFFFFFULL);
  EXPECT_TRUE(FileTimeToLocalFileTime(&in, &out));   // west: the shift stays inside
  EXPECT_FALSE(LocalFileTimeToFileTime(&in, &out));  // back to UTC it passes the top
  EXPECT_FALSE(FileTimeToLocalFileTime(nullptr, &out));
  EXPECT_FALSE(LocalFileTimeToFileTime(&in, nullptr));
}

// Inside a hold the zone (TZ) is looked at once; each time still takes the offset
// of its own instant. After the hold a changed TZ is seen.
TEST(PlatformLocalTime, HoldLooksAtTheZoneOnce) {
  const char* oldTz = std::getenv("TZ");
  const std::string saved = oldTz ? oldTz : "";
  const long long hour = 3600LL * kTicks;
  const ULONGLONG summer = At(2001, 7, 3, 18, 5, 6), winter = At(2001, 12, 3, 19, 5, 6);
  auto behind = [&](ULONGLONG t) { return static_cast<long long>(t) - static_cast<long long>(ToLocal(t)); };
  setenv("TZ", "America/New_York", 1);   // no tzset: the conversions see it themselves
  EXPECT_EQ(behind(summer), 4 * hour);
  {
    platform::ZoneBiasHold hold;
    EXPECT_EQ(behind(winter), 5 * hour);
    EXPECT_EQ(behind(summer), 4 * hour);
    setenv("TZ", "UTC0", 1);
    EXPECT_EQ(behind(winter), 5 * hour);   // the zone as the hold's first conversion read it
    {
      platform::ZoneBiasHold inner;
      EXPECT_EQ(behind(summer), 4 * hour);
    }
    EXPECT_EQ(ToUtc(At(2001, 7, 3, 14, 5, 6)), summer);
  }
  EXPECT_EQ(behind(summer), 0);
  {
    platform::ZoneBiasHold hold;   // a new hold reads the zone as it is now
    setenv("TZ", "Europe/Berlin", 1);
    EXPECT_EQ(behind(summer), -2 * hour);
    EXPECT_EQ(behind(winter), -1 * hour);
  }
  if (oldTz) setenv("TZ", saved.c_str(), 1);
  else unsetenv("TZ");
  tzset();
}

}  // namespace
