// Date and time conversions, pinned against python3's datetime in three time zones.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <sstream>
#include <string>
#include <vector>

#include "TestSupport.h"
#include "engine/core/DateTime.h"
#include "platform/Clock.h"

namespace {

using zktest::ZoneScope;

// File times count steps of 100 nanoseconds, so one second is ten million of them.
constexpr u64 kTicks = 10000000ULL;

// The seconds are signed so that dates before 1970 work: FromUnix(-1) is the epoch offset less
// 10000000. The fraction is in 100 ns steps and must stay below kTicks to remain within the same
// second.
u64 FromUnix(s64 seconds, u64 fraction = 0) {
  return static_cast<u64>(static_cast<s64>(ZK_FILETIME_EPOCH_OFFSET) + seconds * static_cast<s64>(kTicks)) +
         fraction;
}

// For each file time: the DOS words (zone rules of that date, clamped) and the
// calendar record of the local file time (the zone's offset at that instant, both alike).
const char* kPythonScript = R"PY(
import sys, os, datetime, zoneinfo
tz = zoneinfo.ZoneInfo(os.environ["TZ"])
OFF = 116444736000000000
base = datetime.datetime(1601, 1, 1)
assert (datetime.datetime(1970, 1, 1) - base) == datetime.timedelta(microseconds=OFF // 10)
for a in sys.argv[1:]:
    ft = int(a)
    s = (ft - OFF) // 10**7 if ft >= OFF else 0
    s = max(s, 315532800)
    lt = datetime.datetime.fromtimestamp(s, tz)
    if lt.year < 1980:
        dd, dt = 0x21, 0
    else:
        dd = ((min(lt.year, 2099) - 1980) << 9) | (lt.month << 5) | lt.day
        dt = (lt.hour << 11) | (lt.minute << 5) | (lt.second // 2)
    utc = base + datetime.timedelta(microseconds=ft // 10)
    bias = utc.replace(tzinfo=datetime.timezone.utc).astimezone(tz).utcoffset()
    if ft + bias.total_seconds() * 10**7 < 0:
        # No local file time before 1601: the conversion fails and the records are zeroed.
        print(ft, dd, dt, 1980, 0, 0, 0, 0, 0, 0, 0)
        continue
    loc = base + datetime.timedelta(microseconds=ft // 10) + bias
    print(ft, dd, dt, loc.year, loc.month, loc.day, (loc.weekday() + 1) % 7,
          loc.hour, loc.minute, loc.second, loc.microsecond // 10000)
)PY";

// One line of the script's output, in the order it prints them. Month 0 marks a file time with no
// local form; its year is then 1980, so that the year less 1980 gives the 0 of a zeroed record.
struct Expected {
  u64 ft;
  u32 dosDate, dosTime;
  u32 year, month, day, dow, hour, minute, second, hundredths;
};

// TZ is set for the child process only, and one run answers for the whole list. Reading stops at
// the first field that is not a number, so a Python error shows up as a short count, with the
// output in the message.
std::vector<Expected> AskPython(const char* zone, const std::vector<u64>& fts) {
  std::string cmd = std::string("TZ=") + zone + " python3 -c " + zktest::Quote(kPythonScript);
  for (u64 ft : fts) cmd.append(" ").append(std::to_string(ft));
  zktest::RunResult r = zktest::RunOk(cmd);
  std::vector<Expected> out;
  std::istringstream in(r.output);
  Expected e{};
  while (in >> e.ft >> e.dosDate >> e.dosTime >> e.year >> e.month >> e.day >> e.dow >> e.hour >>
         e.minute >> e.second >> e.hundredths)
    out.push_back(e);
  EXPECT_EQ(out.size(), fts.size()) << r.output;
  return out;
}

// Most seconds come in pairs on either side of a boundary: 315532800 is the start of 1980 in UTC,
// 315550800 the same midnight in New York, 951782400 the leap day of 2000, and 2147483648 the
// first value past a signed 32-bit time. 4107542400 is 1 March 2100, a year with no leap day.
std::vector<u64> SampleFileTimes() {
  const s64 seconds[] = {
      0,          1,          86399,      31536000,   157766400,  315532799,  315532800,
      315532801,  315550800,  315561599,  315561600,  631152000,  946684799,  946684800,
      951782399,  951782400,  1110000000, 1173582000, 1194159599, 1194159600, 1278000000,
      1700000000, 1720000000, 2000000000, 2147483647, 2147483648, 3000000000, 4102444799,
      4102444800, 4107542399, 4107542400, 4133980799, 4133980800, 4294967295};
  // The last fraction is one step short of the next second, so a conversion that rounds instead of
  // cutting off would give the wrong second.
  const u64 fractions[] = {0, 1234567, 9999999};
  std::vector<u64> out;
  for (s64 s : seconds)
    for (u64 f : fractions) out.push_back(FromUnix(s, f));
  out.push_back(FromUnix(-631152000));                    // 1950
  out.push_back(FromUnix(5680281600LL));                  // 2150-01-01
  out.push_back(FromUnix(5695747200LL, 5000000));         // 2150-06-29
  out.push_back(0);                                       // 1601
  return out;
}

// Compares the conversions with Python for each sample in one zone. The ZoneScope sets the zone
// for this process and the argument to AskPython sets it for the child, so both must name the same
// one.
void CheckZone(const char* zone) {
  SCOPED_TRACE(zone);
  ZoneScope scope(zone);
  std::vector<u64> fts = SampleFileTimes();
  std::vector<Expected> want = AskPython(zone, fts);
  // Without this stop, a short answer from Python would leave samples unchecked, as the loop runs
  // over the answers only.
  ASSERT_EQ(want.size(), fts.size());
  for (const Expected& e : want) {
    SCOPED_TRACE(testing::Message() << "file time " << e.ft);
    u16 dd = 0, dt = 0;
    FileTimeToDosDateTime(e.ft, &dd, &dt);
    EXPECT_EQ(dd, e.dosDate);
    EXPECT_EQ(dt, e.dosTime);

    DATE_REC d{};
    TIME_REC t{};
    FileTimeToDateTime(e.ft, &d, &t);
    // The record holds years from 1980 in 16 bits, and earlier years wrap: 1950 gives -30, stored
    // as 65506. The cast makes the expected value wrap in the same way.
    EXPECT_EQ(d.year, static_cast<u16>(e.year - 1980));
    EXPECT_EQ(d.month, e.month);
    EXPECT_EQ(d.day, e.day);
    EXPECT_EQ(d.dayOfWeek, e.dow);
    EXPECT_EQ(t.hour, e.hour);
    EXPECT_EQ(t.minute, e.minute);
    EXPECT_EQ(t.second, e.second);
    EXPECT_EQ(t.hundredths, e.hundredths);

    TIME_STAMP_REC ts{};
    // Time stamps count years from 1970, and the guard keeps that count within 0 to 255. The month
    // test is needed as well, because a zeroed answer carries the year 1980 and would pass the
    // year test alone.
    if (e.month != 0 && e.year >= 1970 && e.year < 1970 + 256) {
      ASSERT_EQ(FileTimeToTimeStamp(e.ft, &ts), &ts);
      EXPECT_EQ(ts.year, e.year - 1970);
      EXPECT_EQ(ts.month, e.month - 1);
      EXPECT_EQ(ts.day, e.day);
      EXPECT_EQ(ts.second, e.second);
    }

    // The records drop what is below a hundredth, which is 100000 steps. In New York the sample
    // 1194159599 is 01:59:59 on the night the clocks go back in 2007, a local time that occurs
    // twice; this check holds only if the later one, in standard time, is chosen.
    if (e.year >= 1980 && e.year <= 9999) {
      // Back from the local records: the same time, to the hundredth.
      EXPECT_EQ(DateTimeToFileTime(&d, &t), e.ft - e.ft % 100000);
    }

    // Zero stands both for 1970 itself and for times that do not fit 32 bits, and the two calls
    // below refuse it, so such samples are skipped. Whole seconds carry no hundredths, and the
    // weekday is expected as 0 here, whatever d holds.
    u32 unix = FileTimeToUnixTime(e.ft);
    if (unix != 0) {
      DATE_REC d2{};
      TIME_REC t2{};
      ASSERT_EQ(TimeToDosDate(unix, &d2), 0u);
      ASSERT_EQ(TimeToDosTime(unix, &t2), 0u);
      EXPECT_EQ(d2.year, d.year);
      EXPECT_EQ(d2.month, d.month);
      EXPECT_EQ(d2.day, d.day);
      EXPECT_EQ(d2.dayOfWeek, 0);
      EXPECT_EQ(t2.hour, t.hour);
      EXPECT_EQ(t2.minute, t.minute);
      EXPECT_EQ(t2.second, t.second);
      EXPECT_EQ(t2.hundredths, 0);
    }
  }
}

// The three zones cover no offset, an eastern one and a western one with summer time. File time 0
// has no local form west of UTC, so New York is the one that reaches the zeroed records.
TEST(DateTime, ConversionsInUtc) { CheckZone("UTC"); }
TEST(DateTime, ConversionsInTokyo) { CheckZone("Asia/Tokyo"); }
TEST(DateTime, ConversionsInNewYork) { CheckZone("America/New_York"); }

TEST(DateTime, DosClampsEastAndWestOfUtc) {
  // A moment in 1975. It is first raised to 1980-01-01 00:00 UTC and only then turned into local
  // time, which is why Tokyo shows 09:00.
  const u64 in1975 = FromUnix(170000000);
  u16 dd, dt;
  {
    ZoneScope z("Asia/Tokyo");
    FileTimeToDosDateTime(in1975, &dd, &dt);
    EXPECT_EQ(dd, 0x21);            // 1980-01-01
    EXPECT_EQ(dt, 9 << 11);         // 09:00:00, the local time of 1980-01-01 00:00 UTC
  }
  {
    // Here the raised moment is still 19:00 on 31 December 1979, a year that DOS words cannot
    // hold, so the result falls back to 0x21 (year 0, month 1, day 1) and time 0.
    ZoneScope z("America/New_York");
    FileTimeToDosDateTime(in1975, &dd, &dt);
    EXPECT_EQ(dd, 0x21);
    EXPECT_EQ(dt, 0);
  }
  ZoneScope z("UTC");
  FileTimeToDosDateTime(FromUnix(5695747200LL), &dd, &dt);   // 2150-06-29
  // Only the year is capped; month and day stay those of the real date. The seven year bits could
  // reach 2107, but the limit kept here is 2099.
  EXPECT_EQ(dd >> 9, 2099u - 1980u);
  EXPECT_EQ((dd >> 5) & 15, 6u);
  EXPECT_EQ(dd & 31, 29u);
  FileTimeToDosDateTime(FromUnix(4102444799LL), &dd, &dt);   // 2099-12-31 23:59:59
  EXPECT_EQ(dd, ((2099 - 1980) << 9) | (12 << 5) | 31);
  EXPECT_EQ(dt, (23 << 11) | (59 << 5) | 29);                // 23:59:58
}

TEST(DateTime, EpochOffsetIsTheStandardOne) {
  EXPECT_EQ(UnixTimeToFileTime(0), 116444736000000000ULL);
  EXPECT_EQ(FileTimeToUnixTime(116444736000000000ULL), 0u);
  // Times outside the 32-bit range give 0 instead of wrapping. That holds one step before 1970 and
  // at 4294967296 seconds, while 4294967295 still converts.
  EXPECT_EQ(FileTimeToUnixTime(116444736000000000ULL - 1), 0u);
  EXPECT_EQ(FileTimeToUnixTime(116444736000000000ULL + 4294967295ULL * kTicks), 4294967295u);
  EXPECT_EQ(FileTimeToUnixTime(116444736000000000ULL + 4294967296ULL * kTicks), 0u);
  EXPECT_EQ(UnixTimeToFileTime(-1), 116444736000000000ULL - kTicks);
  EXPECT_EQ(UnixTimeToFileTime(1700000000), FromUnix(1700000000));
  FILETIME ft{};
  StoreUnixTimeAsFileTime(1, &ft);
  EXPECT_EQ(FileTimeToUInt64(&ft), 116444736000000000ULL + kTicks);
  EXPECT_EQ(FileTimeToUnixTime(&ft), 1u);
  UInt64ToFileTime(0x0123456789ABCDEFULL, &ft);
  EXPECT_EQ(ft.dwLowDateTime, 0x89ABCDEFu);
  EXPECT_EQ(ft.dwHighDateTime, 0x01234567u);
  // Another reader of the file time, GNU date, agrees on the second.
  zktest::RunResult r = zktest::RunOk("TZ=UTC date -d @1700000000 +%Y-%m-%dT%H:%M:%S");
  DATE_REC d{};
  TIME_REC t{};
  ZoneScope z("UTC");
  // This gives local time, so the scope above sets UTC to agree with the TZ given to date. The
  // newline in the format matches the one that date prints.
  UnixTimeToDateTime(1700000000, &d, &t);
  char text[32];
  std::snprintf(text, sizeof text, "%04u-%02u-%02uT%02u:%02u:%02u\n", d.year + 1980u, d.month + 0u,
                d.day + 0u, t.hour + 0u, t.minute + 0u, t.second + 0u);
  EXPECT_EQ(r.output, text);
}

// DOS words taken as UTC, against calendar.timegm; covers 2100 (no leap day) and 2101-2107.
TEST(DateTime, DosDateTimeToUnixTimeMatchesPython) {
  struct W {
    u32 y, m, d, hh, mm, ss;
  };
  // Seconds are even because DOS words store them halved. The pair in February 2106 straddles the
  // 32-bit limit: 06:28:14 is 4294967294 and 06:28:16 is 4294967296, so the result has to be wider
  // than 32 bits.
  const W words[] = {{1980, 1, 1, 0, 0, 0},    {1980, 2, 29, 12, 0, 0},   {1980, 3, 1, 0, 0, 0},
                     {1999, 12, 31, 23, 59, 58}, {2000, 2, 29, 0, 0, 0},  {2000, 3, 1, 0, 0, 0},
                     {2038, 1, 19, 3, 14, 6},    {2096, 2, 29, 1, 2, 4},  {2096, 3, 1, 0, 0, 0},
                     {2099, 12, 31, 23, 59, 58}, {2100, 2, 28, 23, 59, 58}, {2100, 3, 1, 0, 0, 0},
                     {2100, 12, 31, 0, 0, 0},    {2101, 1, 1, 0, 0, 0},   {2101, 6, 15, 8, 30, 0},
                     {2104, 2, 29, 0, 0, 0},     {2104, 3, 1, 0, 0, 0},   {2106, 2, 7, 6, 28, 14},
                     {2106, 2, 7, 6, 28, 16},    {2107, 1, 1, 0, 0, 0},   {2107, 12, 31, 23, 59, 58}};
  std::string cmd = "python3 -c " + zktest::Quote(
                                        "import sys, calendar\n"
                                        "a = list(map(int, sys.argv[1:]))\n"
                                        "for i in range(0, len(a), 6):\n"
                                        "    print(calendar.timegm(tuple(a[i:i+6])))\n");
  // The script reads its arguments in groups of six, so the order must stay year, month, day,
  // hour, minute, second.
  for (const W& w : words)
    for (u32 v : {w.y, w.m, w.d, w.hh, w.mm, w.ss}) cmd.append(" ").append(std::to_string(v));
  zktest::RunResult r = zktest::RunOk(cmd);
  std::istringstream in(r.output);
  for (const char* zone : {"UTC", "Asia/Tokyo", "America/New_York"}) {
    ZoneScope z(zone);   // the words are UTC whatever the zone
    // A new stream for each zone, since the same answers are read from the start each time.
    std::istringstream again(r.output);
    for (const W& w : words) {
      u64 want = 0;
      ASSERT_TRUE(again >> want);
      // Year from 1980 in the top seven bits, then four for the month and five for the day:
      // 1980-02-29 becomes 2 * 32 + 29 = 93.
      u16 dd = static_cast<u16>(((w.y - 1980) << 9) | (w.m << 5) | w.d);
      u16 dt = static_cast<u16>((w.hh << 11) | (w.mm << 5) | (w.ss / 2));
      EXPECT_EQ(DosDateTimeToUnixTime(dd, dt), want) << zone << " " << w.y << "-" << w.m << "-" << w.d;
    }
  }
  EXPECT_EQ(DosDateTimeToUnixTime(0x21, 0), 315532800u);
}

TEST(DateTime, DosWordsAndRecords) {
  DATE_REC d{};
  TIME_REC t{};
  // 0xBF7D splits into hour 23, minute 59 and 29 two-second units, hence second 58. Year 44 is
  // 2024, and DOS words carry no weekday, which the record shows as 255.
  DosDateTimeToDateTime(static_cast<u16>((44 << 9) | (6 << 5) | 15), 0xBF7D, &d, &t);
  EXPECT_EQ(d.day, 15);
  EXPECT_EQ(d.month, 6);
  EXPECT_EQ(d.year, 44);
  EXPECT_EQ(d.dayOfWeek, 255);
  EXPECT_EQ(t.hour, 23);
  EXPECT_EQ(t.minute, 59);
  EXPECT_EQ(t.second, 58);
  EXPECT_EQ(t.hundredths, 0);
  u16 dd = 0, dt = 0;
  t.second = 59;   // odd seconds go down to the even one
  DateTimeToDosDateTime(&d, &t, &dd, &dt);
  EXPECT_EQ(dd, (44 << 9) | (6 << 5) | 15);
  EXPECT_EQ(dt, 0xBF7D);
  u16 only = 0;
  DateToDosDate(&d, &only);
  EXPECT_EQ(only, dd);

  TIME_STAMP_REC ts{};
  DateTimeToTimeStamp(&d, &t, &ts);
  // The two forms differ in their bases: year 44 from 1980 is 54 from 1970, and month 6 becomes 5
  // because time stamps count months from 0.
  EXPECT_EQ(ts.year, 54);
  EXPECT_EQ(ts.month, 5);
  EXPECT_EQ(ts.day, 15);
  EXPECT_EQ(ts.milliseconds, 0);
  ts.milliseconds = 990;
  DATE_REC d2{};
  TIME_REC t2{};
  TimeStampToDateTime(&ts, &d2, &t2);
  EXPECT_EQ(d2.year, 44);
  EXPECT_EQ(d2.month, 6);
  EXPECT_EQ(d2.dayOfWeek, 255);
  EXPECT_EQ(t2.hundredths, 99);
  EXPECT_EQ(t2.second, 59);
}

TEST(DateTime, BadArguments) {
  DATE_REC d{};
  TIME_REC t{};
  EXPECT_EQ(TimeToDosDate(0, &d), 4u);
  EXPECT_EQ(TimeToDosTime(0, &t), 4u);
  EXPECT_EQ(TimeToDosDate(1000, nullptr), 4u);
  EXPECT_EQ(TimeToDosTime(1000, nullptr), 4u);
  // A file time the calendar cannot hold zeroes both records.
  std::memset(&d, 0x55, sizeof d);
  // Filled with a non-zero pattern so that the zeros checked below must come from the call.
  std::memset(&t, 0x55, sizeof t);
  FileTimeToDateTime(0xFFFFFFFFFFFFFFFFULL, &d, &t);
  EXPECT_EQ(d.day, 0);
  EXPECT_EQ(d.year, 0);
  EXPECT_EQ(t.hour, 0);
  TIME_STAMP_REC ts{};
  EXPECT_EQ(FileTimeToTimeStamp(0xFFFFFFFFFFFFFFFFULL, &ts), nullptr);
  EXPECT_EQ(ts.day, 0);
  // The fields run day, month, year, weekday, so this is day 0 of month 13. A date that cannot be
  // converted gives file time 0.
  DATE_REC bad{0, 13, 20, 0};
  TIME_REC mid{0, 0, 0, 0};
  EXPECT_EQ(DateTimeToFileTime(&bad, &mid), 0u);
}

TEST(DateTime, DateOnlyAndUnixForms) {
  ZoneScope z("Asia/Tokyo");
  DATE_REC d{1, 1, 0, 0};
  // Midnight local in Tokyo is 15:00 UTC of the day before.
  EXPECT_EQ(DateToUnixTime(&d), 315532800u - 9 * 3600);
  TIME_REC t{12, 0, 0, 0};
  EXPECT_EQ(DateTimeToUnixTime(&d, &t), 315532800u + 3 * 3600);
  FILETIME ft{};
  StoreDateTimeAsFileTime(&d, &t, &ft);
  EXPECT_EQ(FileTimeToUInt64(&ft), FromUnix(315532800 + 3 * 3600));
  EXPECT_EQ(DateToFileTime(&d), FromUnix(315532800 - 9 * 3600));
  TIME_STAMP_REC ts{};
  // Time 0 is valid for this call, unlike TimeToDosDate, and is 09:00 on 1 January 1970 in Tokyo.
  ASSERT_EQ(UnixTimeToTimeStamp(0, &ts), &ts);
  EXPECT_EQ(ts.year, 0);
  EXPECT_EQ(ts.hour, 9);
}

TEST(DateTime, ClockAndSerialNumbers) {
  ZoneScope z("UTC");
  u32 before = static_cast<u32>(std::time(nullptr));
  u32 sys = GetSystemUnixTime();
  u32 after = static_cast<u32>(std::time(nullptr));
  EXPECT_GE(sys, before);
  // time() may read a coarser clock, a second behind at a second's turn.
  EXPECT_LE(sys, after + 1);
  // The DOS clock moves in steps of two seconds, so the value is even and may lag the real time by
  // up to two seconds.
  u64 dos = GetCurrentDosUnixTime();
  EXPECT_EQ(dos % 2, 0u);
  EXPECT_LE(dos, static_cast<u64>(after) + 1);
  EXPECT_GE(dos + 2, before);
  DOS_CLOCK_DATE cd{};
  DosGetDate(&cd);
  EXPECT_GE(cd.year, 2020);
  EXPECT_GE(cd.month, 1);
  EXPECT_LE(cd.month, 12);
  DOS_CLOCK_TIME ct{};
  DosGetTime(&ct);
  EXPECT_LE(ct.hour, 23);
  EXPECT_LE(ct.hundredths, 99);
  u32 a = GenerateSerialNumber();
  u32 b = GenerateSerialNumber();
  EXPECT_NE(a, b);
  EXPECT_NE(a, 0u);
  // In UTC the local clock is the system clock.
  u64 local = GetLocalTimeAsFileTime(), utc = GetSystemTimeAsFileTime();
  EXPECT_LT(local > utc ? local - utc : utc - local, 5 * kTicks);
  EXPECT_LE(GetLocalUnixTime() > GetSystemUnixTime() ? GetLocalUnixTime() - GetSystemUnixTime()
                                                     : GetSystemUnixTime() - GetLocalUnixTime(),
            5u);
}

TEST(DateTime, LocalClockIsNotConvertedToUtc) {
  ZoneScope z("Asia/Tokyo");
  // The local value is the wall clock written as a file time, so in Tokyo it runs nine hours
  // ahead. The unsigned difference is made signed so that a clock behind UTC would come out
  // negative, not huge.
  s64 diff = static_cast<s64>(GetLocalTimeAsFileTime() - GetSystemTimeAsFileTime());
  EXPECT_NEAR(static_cast<double>(diff) / kTicks, 9 * 3600.0, 5.0);
}

TEST(DateTime, TimeDifferenceBorrows) {
  struct C {
    TIME_REC start, end, want;
  };
  // The second case borrows through every field: 100 - 99 leaves 1 hundredth, and seconds, minutes
  // and hours all come to 0. In the third, 15 - 30 borrows an hour to give 45 minutes, and 0 - 1 -
  // 23 hours is brought back to 0 by adding a day.
  const C cases[] = {
      {{10, 0, 0, 0}, {12, 30, 15, 50}, {2, 30, 15, 50}},
      {{10, 59, 59, 99}, {11, 0, 0, 0}, {0, 0, 0, 1}},
      {{23, 30, 0, 0}, {0, 15, 0, 0}, {0, 45, 0, 0}},   // past midnight
      {{8, 20, 40, 0}, {9, 10, 30, 0}, {0, 49, 50, 0}},
  };
  for (const C& c : cases) {
    // The end is handed over as a copy, so the table stays as written whatever the call does to
    // it.
    TIME_REC end = c.end, diff{};
    TimeDifference(&diff, &c.start, &end);
    EXPECT_EQ(diff.hour, c.want.hour);
    EXPECT_EQ(diff.minute, c.want.minute);
    EXPECT_EQ(diff.second, c.want.second);
    EXPECT_EQ(diff.hundredths, c.want.hundredths);
  }
}

TEST(DateTime, FloppyLetters) {
  for (char c : {'A', 'B', 'a', 'b'}) EXPECT_EQ(IsFloppyDriveLetter(c), 1u) << c;
  for (char c : {'C', 'z', '1', '\0'}) EXPECT_EQ(IsFloppyDriveLetter(c), 0u) << c;
}

}  // namespace

// A change of TZ is followed at the next conversion, with no tzset of the caller's.
TEST(DateTime, DosStampFollowsAChangeOfTz) {
  const char* old = std::getenv("TZ");
  // Copied at once, because the text getenv points to may change with the setenv calls below.
  const std::string saved = old ? old : "";
  const u64 when = FromUnix(1700000000);  // 2023-11-14 22:13:20 UTC
  u16 dd = 0, utc = 0, east = 0, back = 0;
  setenv("TZ", "UTC", 1);
  FileTimeToDosDateTime(when, &dd, &utc);
  // Five hours west of UTC with no summer time, so 22:13 becomes 17:13. Going back to UTC
  // afterwards shows that neither zone is held over from an earlier call.
  setenv("TZ", "EST5", 1);
  FileTimeToDosDateTime(when, &dd, &east);
  setenv("TZ", "UTC", 1);
  FileTimeToDosDateTime(when, &dd, &back);
  if (old)
    setenv("TZ", saved.c_str(), 1);
  else
    unsetenv("TZ");
  // Makes the C library take up the restored zone before later tests run. An unset TZ is removed
  // again above, since an empty one would mean UTC and not the system's zone.
  tzset();
  EXPECT_EQ(utc >> 11, 22);
  EXPECT_EQ(east >> 11, 17);
  EXPECT_EQ(back, utc);
}

namespace {

// A time kept as local records and handed out again, one conversion at a time: the
// records of the local time to the hundredth, or the list's default date when the
// local time has none.
u64 ThroughRecords(u64 t, bool* converted) {
  FILETIME utc{static_cast<DWORD>(t), static_cast<DWORD>(t >> 32)}, local{};
  SYSTEMTIME st{};
  // 1 January 1980, midnight local time; it stays in place when either conversion fails, and the
  // return value is then made from it.
  DATE_REC date{1, 1, 0, 0};
  TIME_REC time{0, 0, 0, 0};
  *converted = FileTimeToLocalFileTime(&utc, &local) && FileTimeToSystemTime(&local, &st);
  if (*converted) {
    date = {static_cast<u8>(st.wDay), static_cast<u8>(st.wMonth), static_cast<u16>(st.wYear - 1980), 0};
    time = {static_cast<u8>(st.wHour), static_cast<u8>(st.wMinute), static_cast<u8>(st.wSecond),
            static_cast<u8>(st.wMilliseconds / 10)};
  }
  return DateTimeToFileTime(&date, &time);
}

// Gathers times where a step may fail or round: around one hundredth (100000 steps), within hours
// of 0, where a western offset goes below zero, and near the upper limits.
std::vector<u64> EdgeTimes() {
  std::vector<u64> v = {0, 1, 99999, 100000, 100001, 3600 * kTicks - 1, 14 * 3600 * kTicks,
                        FromUnix(0), FromUnix(315532800), FromUnix(1700000000, 1234567),
                        FromUnix(1700000000, 9999999)};
  // The last years a SYSTEMTIME holds, and the top of the 63 bits.
  FILETIME ft{};
  SYSTEMTIME last{30827, 12, 0, 31, 23, 59, 59, 999};
  EXPECT_TRUE(SystemTimeToFileTime(&last, &ft));
  const u64 end = (static_cast<u64>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
  // Fifteen hours is more than the largest offset among the zones tested, Kiritimati's fourteen,
  // so these values fall on both sides of the limit in every zone.
  for (s64 d : {s64{-15 * 3600}, s64{-1}, s64{0}, s64{1}, s64{15 * 3600}})
    v.push_back(static_cast<u64>(static_cast<s64>(end) + d * static_cast<s64>(kTicks)));
  for (u64 top : {u64{0x7FFFFFFFFFFFFFFFULL}, u64{0x8000000000000000ULL}, ~u64{0}})
    for (u64 back : {u64{0}, u64{1}, 3600 * kTicks, 15 * 3600 * kTicks}) v.push_back(top - back);
  // A fixed start makes each run use the same times. It must not be zero, since shifts and xors of
  // zero only give zero.
  u64 x = 88172645463325252ULL;   // xorshift: times spread over the whole 64 bits
  for (int i = 0; i < 2000; ++i) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    // Odd rounds keep all 64 bits; even ones shift right by 0 to 8 places, which brings in smaller
    // times that more often convert.
    v.push_back(i % 2 ? x : x >> (i % 9));
  }
  return v;
}

}  // namespace

TEST(DateTime, RoundTripThroughLocalRecordsTakesOneOffset) {
  for (const char* zone :
       {"UTC", "Asia/Tokyo", "America/New_York", "Asia/Kolkata", "America/St_Johns", "Pacific/Kiritimati"}) {
    ZoneScope z(zone);
    // Built after the zone is set, so that it works in the same zone as ThroughRecords, whose
    // separate conversions serve as the reference.
    const LOCAL_TIME_ROUND_TRIP roundTrip;
    for (u64 t : EdgeTimes()) {
      // got starts as true, so a call that never wrote it would be noticed for times that have no
      // local form.
      bool want = false, got = !want;
      const u64 expected = ThroughRecords(t, &want);
      EXPECT_EQ(roundTrip(t, &got), expected) << zone << " " << t;
      EXPECT_EQ(got, want) << zone << " " << t;
    }
  }
}

