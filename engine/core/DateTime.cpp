// Conversions between file times, UNIX seconds, DOS words and the engine's records.
#include "engine/core/DateTime.h"

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>

#include "platform/Clock.h"

namespace {

// Indexed directly by month number, with 0 for January in slot 1. The sixteen slots cover every
// value of a four-bit DOS month field, so months 0 and 13 to 15 read 0 instead of running past the
// end. The figures are for a common year; DosDateTimeToUnixTime adds the leap day itself.
const u16 kDaysBeforeMonth[16] = {0, 0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334,
                                  0, 0, 0};

// The century rule matters here because packed DOS years run from 1980 to 2107: 2000 is a leap
// year, 2100 is not.
bool IsGregorianLeap(u32 year) {
  return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

// Leap days in the years 1 .. year by the Gregorian rule.
u64 LeapDaysThrough(u64 year) { return year / 4 - year / 100 + year / 400; }

// The C runtime's local time for t. The zone is read again only when TZ changes:
// localtime() looks at the zone file at every call, several times a file written.
bool LocalTime(std::time_t t, std::tm* out) {
  // These statics are shared by all threads. The lock covers the zone check and tzset(), while the
  // conversion itself runs outside it.
  static std::mutex m;
  static bool loaded = false;
  static std::string zone;
  {
    std::lock_guard<std::mutex> g(m);
    const char* tz = std::getenv("TZ");
    // The "=" prefix keeps a TZ that is set but empty ("=") apart from one that is not set at all
    // ("").
    std::string now = tz ? std::string("=") + tz : std::string();
    if (!loaded || now != zone) {
      tzset();
      zone = now;
      loaded = true;
    }
  }
  // POSIX does not require localtime_r to read the zone by itself, so the tzset() above has to
  // come first.
  return localtime_r(&t, out) != nullptr;
}

FILETIME Split(u64 value) {
  FILETIME ft;
  ft.dwLowDateTime = static_cast<DWORD>(value);
  ft.dwHighDateTime = static_cast<DWORD>(value >> 32);
  return ft;
}

u64 Join(const FILETIME& ft) {
  // The high half is widened before the shift, since shifting a 32-bit value by 32 is undefined.
  return (static_cast<u64>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
}

// Local calendar record of a UTC file time, through the host's conversions.
bool ToLocalSystemTime(u64 fileTime, SYSTEMTIME* st) {
  FILETIME utc = Split(fileTime), local{};
  if (!FileTimeToLocalFileTime(&utc, &local)) return false;
  return FileTimeToSystemTime(&local, st) != 0;
}

// File time of unsigned UNIX seconds (ext2 and NTFS keep them unsigned).
u64 UnsignedUnixToFileTime(u32 seconds) {
  // Widening comes before the multiplication, so seconds from 0x80000000 up stay dates after 2038
  // and do not turn into dates before 1970.
  return static_cast<u64>(seconds) * ZK_FILETIME_UNITS_PER_SECOND + ZK_FILETIME_EPOCH_OFFSET;
}

// Raised by each GenerateSerialNumber call, so that calls within the same clock reading use
// different multipliers.
u32 g_serialCounter = 0;

// 9999-12-31 23:59:59 UTC: the last second every local-time conversion can hold.
constexpr u64 kLastCalendarSecond = 253402300799ULL;

}  // namespace

// The sum is done in signed 64 bits so that negative seconds reach back before 1970: -1 gives the
// epoch offset less one second.
u64 UnixTimeToFileTime(s32 seconds) {
  return static_cast<u64>(static_cast<s64>(seconds) * static_cast<s64>(ZK_FILETIME_UNITS_PER_SECOND) +
                          static_cast<s64>(ZK_FILETIME_EPOCH_OFFSET));
}

// Fractions of a second are dropped. Times before 1970 and times whose seconds pass 32 bits both
// give 0, so a caller cannot tell them from the epoch itself.
u32 FileTimeToUnixTime(u64 fileTime) {
  if (fileTime < ZK_FILETIME_EPOCH_OFFSET) return 0;
  u64 seconds = (fileTime - ZK_FILETIME_EPOCH_OFFSET) / ZK_FILETIME_UNITS_PER_SECOND;
  return seconds > 0xFFFFFFFFULL ? 0 : static_cast<u32>(seconds);
}

u32 FileTimeToUnixTime(const FILETIME* fileTime) {
  return fileTime ? FileTimeToUnixTime(Join(*fileTime)) : 0;
}

// Takes the records as local time and returns UTC. The year counts from 1980 and hundredths become
// milliseconds: year 44 with 25 hundredths is 2024 and 250 ms. A null record or a refused
// conversion gives 0. The weekday is not used.
u64 DateTimeToFileTime(const DATE_REC* date, const TIME_REC* time) {
  if (!date || !time) return 0;
  SYSTEMTIME st{};
  st.wYear = static_cast<WORD>(date->year + 1980);
  st.wMonth = date->month;
  st.wDay = date->day;
  st.wHour = time->hour;
  st.wMinute = time->minute;
  st.wSecond = time->second;
  st.wMilliseconds = static_cast<WORD>(time->hundredths * 10);
  FILETIME local{}, utc{};
  if (!SystemTimeToFileTime(&st, &local)) return 0;
  if (!LocalFileTimeToFileTime(&local, &utc)) return 0;
  return Join(utc);
}

namespace {
// Packs the fields as they stand, with no zone applied. The result is 0 if the host refuses them,
// because ft starts cleared.
u64 TicksOf(WORD year, WORD month, WORD day, WORD hour, WORD minute, WORD second, WORD ms) {
  SYSTEMTIME st{};
  st.wYear = year;
  st.wMonth = month;
  st.wDay = day;
  st.wHour = hour;
  st.wMinute = minute;
  st.wSecond = second;
  st.wMilliseconds = ms;
  FILETIME ft{};
  SystemTimeToFileTime(&st, &ft);
  return Join(ft);
}
}  // namespace

// Both values are worked out once, so that each later conversion needs no calendar arithmetic.
LOCAL_TIME_ROUND_TRIP::LOCAL_TIME_ROUND_TRIP() {
  const DATE_REC date{1, 1, 0, 0};
  const TIME_REC time{0, 0, 0, 0};
  default_ = DateTimeToFileTime(&date, &time);
  // A file time counts 100 ns units, so 10000 is one millisecond. Added to the last millisecond of
  // 30827, it gives the first tick of the year 30828.
  tooLate_ = TicksOf(30827, 12, 31, 23, 59, 59, 999) + 10000;
}

// The records' way without the records: to local time, cut to the hundredth, back.
// Each time takes the zone's offset at its own instant, both ways.
u64 LOCAL_TIME_ROUND_TRIP::operator()(u64 fileTime, bool* converted) const {
  bool ok = false;
  // The caller may pass null; the local flag then takes its place, and the code below can write
  // without testing.
  if (!converted) converted = &ok;
  FILETIME utc = Split(fileTime), shifted{};
  // FileTimeToSystemTime refuses a time with the top bit set.
  *converted = FileTimeToLocalFileTime(&utc, &shifted) && !(Join(shifted) >> 63);
  // A failed first step gives the default time with the flag false. The later failures return 0
  // with the flag still true.
  if (!*converted) return default_;
  const u64 local = Join(shifted);
  // SystemTimeToFileTime takes no year past 30827: DateTimeToFileTime answers 0.
  if (local >= tooLate_) return 0;
  // 100000 ticks are one hundredth of a second, the finest step TIME_REC holds. A remainder of
  // 123456789 ticks (12.3456789 s) is cut to 123400000 (12.34 s).
  FILETIME cut = Split(local - local % 100000), back{};
  if (!LocalFileTimeToFileTime(&cut, &back)) return 0;
  return Join(back);
}

// Either record may be null. When the conversion fails, the records are left all zero, and month 0
// and day 0 mark them as no real date.
void FileTimeToDateTime(u64 fileTime, DATE_REC* date, TIME_REC* time) {
  SYSTEMTIME st{};
  bool ok = ToLocalSystemTime(fileTime, &st);
  if (date) {
    std::memset(date, 0, sizeof *date);
    if (ok) {
      date->day = static_cast<u8>(st.wDay);
      date->month = static_cast<u8>(st.wMonth);
      // A year before 1980 wraps in 16 bits: 1979 is stored as 65535, and the 16-bit cast in
      // DateTimeToFileTime turns it back into 1979.
      date->year = static_cast<u16>(st.wYear - 1980);
      date->dayOfWeek = static_cast<u8>(st.wDayOfWeek);
    }
  }
  if (time) {
    std::memset(time, 0, sizeof *time);
    if (ok) {
      time->hour = static_cast<u8>(st.wHour);
      time->minute = static_cast<u8>(st.wMinute);
      time->second = static_cast<u8>(st.wSecond);
      time->hundredths = static_cast<u8>(st.wMilliseconds / 10);
    }
  }
}

void FileTimeToDateTime(const FILETIME* fileTime, DATE_REC* date, TIME_REC* time) {
  if (!fileTime) {
    if (date) std::memset(date, 0, sizeof *date);
    if (time) std::memset(time, 0, sizeof *time);
    return;
  }
  FileTimeToDateTime(Join(*fileTime), date, time);
}

// The stamp counts years from 1970 and months from 0, so March 2024 is year 54, month 2. On a
// failed conversion the result is null, but the stamp has already been cleared.
TIME_STAMP_REC* FileTimeToTimeStamp(u64 fileTime, TIME_STAMP_REC* stamp) {
  if (!stamp) return nullptr;
  std::memset(stamp, 0, sizeof *stamp);
  SYSTEMTIME st{};
  if (!ToLocalSystemTime(fileTime, &st)) return nullptr;
  stamp->year = static_cast<u8>(st.wYear - 1970);
  stamp->month = static_cast<u8>(st.wMonth - 1);
  stamp->day = static_cast<u8>(st.wDay);
  stamp->hour = static_cast<u8>(st.wHour);
  stamp->minute = static_cast<u8>(st.wMinute);
  stamp->second = static_cast<u8>(st.wSecond);
  stamp->milliseconds = st.wMilliseconds;
  return stamp;
}

void TimeStampToDateTime(const TIME_STAMP_REC* stamp, DATE_REC* date, TIME_REC* time) {
  if (!stamp) return;
  if (date) {
    date->day = stamp->day;
    date->month = static_cast<u8>(stamp->month + 1);
    // The two records' year bases lie ten years apart: 54 in the stamp is 44 in the date, both
    // 2024.
    date->year = static_cast<u16>(stamp->year - 10);
    // The stamp carries no weekday, and 255 lies outside the range 0 to 6.
    date->dayOfWeek = 255;
  }
  if (time) {
    time->hour = stamp->hour;
    time->minute = stamp->minute;
    time->second = stamp->second;
    time->hundredths = static_cast<u8>(stamp->milliseconds / 10);
  }
}

// Inverse of TimeStampToDateTime, except that milliseconds return only to the hundredth: 987
// becomes 98 there and 980 here. A null record leaves its half of the stamp untouched.
void DateTimeToTimeStamp(const DATE_REC* date, const TIME_REC* time, TIME_STAMP_REC* stamp) {
  if (!stamp) return;
  if (date) {
    stamp->year = static_cast<u8>(date->year + 10);
    stamp->month = static_cast<u8>(date->month - 1);
    stamp->day = date->day;
  }
  if (time) {
    stamp->hour = time->hour;
    stamp->minute = time->minute;
    stamp->second = time->second;
    stamp->milliseconds = static_cast<u16>(time->hundredths * 10);
  }
}

void FileTimeToDosDateTime(u64 fileTime, u16* dosDate, u16* dosTime) {
  // Whole seconds in 64 bits: a time past 2106 still ends at the 2099 cap, not at 1980.
  u64 seconds = fileTime < ZK_FILETIME_EPOCH_OFFSET
                    ? 0
                    : (fileTime - ZK_FILETIME_EPOCH_OFFSET) / ZK_FILETIME_UNITS_PER_SECOND;
  // Raising the time to the DOS epoch is done in UTC. West of Greenwich the local date can still
  // fall on 1979-12-31, which the tm_year test below catches.
  if (seconds < ZK_DOS_EPOCH_UNIX) seconds = ZK_DOS_EPOCH_UNIX;
  if (seconds > kLastCalendarSecond) seconds = kLastCalendarSecond;
  std::time_t t = static_cast<std::time_t>(seconds);
  // The C runtime's local time, with the zone's rules for that date.
  std::tm local{};
  const std::tm* tm = LocalTime(t, &local) ? &local : nullptr;
  // Stays the answer, with time 0, when the conversion fails or the local year is before 1980.
  u16 date = (0 << 9) | (1 << 5) | 1;   // 1980-01-01
  u16 tim = 0;
  if (tm && tm->tm_year >= 80) {
    u32 year = 1900 + static_cast<u32>(tm->tm_year);
    // Only the year is capped; month, day and time of day are kept, so 2150-06-15 becomes
    // 2099-06-15.
    if (year >= 2100) year = 2099;
    // The multipliers stand for shifts by 11 and 5 bits, and seconds are stored halved: 13:45:31
    // is 26624 + 1440 + 15 = 28079.
    tim = static_cast<u16>(tm->tm_hour * 2048 + tm->tm_min * 32 + tm->tm_sec / 2);
    // Year from 1980 above bit 9, month from 1 above bit 5, day below: 2024-03-15 is 22528 + 96 +
    // 15 = 22639.
    date = static_cast<u16>((year - 1980) * 512 + (tm->tm_mon + 1) * 32 + tm->tm_mday);
  }
  if (dosDate) *dosDate = date;
  if (dosTime) *dosTime = tim;
}

// Only unpacks the bits, with no range check and no zone. Seconds come back even, and the words
// carry no weekday, hence 255.
void DosDateTimeToDateTime(u16 dosDate, u16 dosTime, DATE_REC* date, TIME_REC* time) {
  if (date) {
    date->day = static_cast<u8>(dosDate & 0x1F);
    date->month = static_cast<u8>((dosDate >> 5) & 0x0F);
    date->year = static_cast<u16>(dosDate >> 9);
    date->dayOfWeek = 255;
  }
  if (time) {
    time->hour = static_cast<u8>(dosTime >> 11);
    time->minute = static_cast<u8>((dosTime >> 5) & 0x3F);
    time->second = static_cast<u8>((dosTime & 0x1F) * 2);
    time->hundredths = 0;
  }
}

// Each half is written only when both its record and its destination are given. The masks keep an
// oversized field from spilling into its neighbour, and an odd second is rounded down.
void DateTimeToDosDateTime(const DATE_REC* date, const TIME_REC* time, u16* dosDate,
                           u16* dosTime) {
  if (date && dosDate) DateToDosDate(date, dosDate);
  if (time && dosTime)
    *dosTime = static_cast<u16>(((time->hour & 0x1F) << 11) | ((time->minute & 0x3F) << 5) |
                                ((time->second / 2) & 0x1F));
}

void DateToDosDate(const DATE_REC* date, u16* dosDate) {
  if (!date || !dosDate) return;
  *dosDate = static_cast<u16>(((date->year & 0x7F) << 9) | ((date->month & 0x0F) << 5) |
                              (date->day & 0x1F));
}

// Pure arithmetic on the packed fields, with no zone applied. The result is 64-bit because the
// last DOS years pass the 32-bit limit in 2106.
u64 DosDateTimeToUnixTime(u16 dosDate, u16 dosTime) {
  u64 y = dosDate >> 9;
  u64 m = (dosDate >> 5) & 0x0F;
  u64 day = dosDate & 0x1F;
  u64 hour = dosTime >> 11;
  u64 minute = (dosTime >> 5) & 0x3F;
  // 3649 is the ten 365-day years from 1970 to 1980 less one, because day starts at 1. For
  // 1980-01-01 this gives 3650, and the two leap days added below (1972 and 1976) make 3652 days,
  // or 315532800 seconds.
  u64 days = y * 365 + kDaysBeforeMonth[m] + day + 3649;
  // The time word counts two-second steps, so minutes are turned into 30 such steps and the sum is
  // doubled at the end.
  u64 seconds = ((((days * 24 + hour) * 60 + minute) * 30) + (dosTime & 0x1F)) * 2;
  u32 year = static_cast<u32>(1980 + y);
  // The year's own leap day counts only from March on; the table holds common-year figures.
  if (m > 2 && IsGregorianLeap(year)) seconds += 86400;
  // Leap days of the years 1970 .. year - 1, by the Gregorian rule (2100 is none).
  seconds += (LeapDaysThrough(year - 1) - LeapDaysThrough(1969)) * 86400;
  return seconds;
}

// Gives the local date of unsigned UNIX seconds. Zero is refused as a parameter error, so the
// epoch itself cannot be converted, and on an error the record is left unchanged.
ZKSTATUS TimeToDosDate(u32 seconds, DATE_REC* date) {
  if (seconds == 0 || !date) return ZK_BAD_PARAMETER;
  SYSTEMTIME st{};
  if (!ToLocalSystemTime(UnsignedUnixToFileTime(seconds), &st)) return ZK_BAD_PARAMETER;
  date->day = static_cast<u8>(st.wDay);
  date->month = static_cast<u8>(st.wMonth);
  date->year = static_cast<u16>(st.wYear - 1980);
  date->dayOfWeek = 0;
  return ZK_OK;
}

ZKSTATUS TimeToDosTime(u32 seconds, TIME_REC* time) {
  if (seconds == 0 || !time) return ZK_BAD_PARAMETER;
  SYSTEMTIME st{};
  if (!ToLocalSystemTime(UnsignedUnixToFileTime(seconds), &st)) return ZK_BAD_PARAMETER;
  time->hour = static_cast<u8>(st.wHour);
  time->minute = static_cast<u8>(st.wMinute);
  time->second = static_cast<u8>(st.wSecond);
  time->hundredths = static_cast<u8>(st.wMilliseconds / 10);
  return ZK_OK;
}

// Reads the UTC clock, not local time. The year is the full number here, unlike the 1980-based
// year of DATE_REC.
void DosGetDate(DOS_CLOCK_DATE* date) {
  if (!date) return;
  SYSTEMTIME st{};
  GetSystemTime(&st);
  date->day = static_cast<u8>(st.wDay);
  date->month = static_cast<u8>(st.wMonth);
  date->year = st.wYear;
  date->dayOfWeek = static_cast<u8>(st.wDayOfWeek);
}

void DosGetTime(DOS_CLOCK_TIME* time) {
  if (!time) return;
  SYSTEMTIME st{};
  GetSystemTime(&st);
  time->hour = static_cast<u8>(st.wHour);
  time->minute = static_cast<u8>(st.wMinute);
  time->second = static_cast<u8>(st.wSecond);
  time->hundredths = static_cast<u8>(st.wMilliseconds / 10);
}

u64 GetSystemTimeAsFileTime() {
  SYSTEMTIME st{};
  GetSystemTime(&st);
  FILETIME ft{};
  if (!SystemTimeToFileTime(&st, &ft)) return 0;
  return Join(ft);
}

// The local clock's fields are packed without going back to UTC, so the value is shifted by the
// zone's offset and is not comparable with GetSystemTimeAsFileTime.
u64 GetLocalTimeAsFileTime() {
  SYSTEMTIME st{};
  GetLocalTime(&st);
  FILETIME ft{};
  if (!SystemTimeToFileTime(&st, &ft)) return 0;
  return Join(ft);
}

u32 GetSystemUnixTime() { return FileTimeToUnixTime(GetSystemTimeAsFileTime()); }
u32 GetLocalUnixTime() { return FileTimeToUnixTime(GetLocalTimeAsFileTime()); }

// Passes the UTC clock through the packed DOS form, so the result moves in steps of two seconds.
u64 GetCurrentDosUnixTime() {
  DOS_CLOCK_DATE d{};
  DOS_CLOCK_TIME t{};
  DosGetDate(&d);
  DosGetTime(&t);
  u32 year = d.year < 1980 ? 0 : d.year - 1980u;
  // The year field has seven bits; beyond 127 it would overflow the 16-bit word.
  if (year > 127) year = 127;
  u16 dosDate = static_cast<u16>((year << 9) | ((d.month & 0x0F) << 5) | (d.day & 0x1F));
  u16 dosTime = static_cast<u16>(((t.hour & 0x1F) << 11) | ((t.minute & 0x3F) << 5) |
                                 ((t.second / 2) & 0x1F));
  return DosDateTimeToUnixTime(dosDate, dosTime);
}

u32 GenerateSerialNumber() {
  ++g_serialCounter;
  u32 now = static_cast<u32>(GetCurrentDosUnixTime());
  // The product wraps at 32 bits. With now at 1000, a third call gives 1001 * 3 = 3003. If the
  // product wraps to zero, the plain time is returned instead.
  u32 serial = (now + 1) * g_serialCounter;
  return serial ? serial : now;
}

// Subtracts field by field, borrowing from the next larger one, and changes end while doing so. An
// end earlier than start is taken as the next day, so the result is always below 24 hours for
// valid times.
void TimeDifference(TIME_REC* diff, const TIME_REC* start, TIME_REC* end) {
  if (!diff || !start || !end) return;
  if (end->hundredths < start->hundredths) {
    end->hundredths = static_cast<u8>(end->hundredths + 100);
    end->second = static_cast<u8>(end->second - 1);
  }
  // The second test catches a borrow from 0, which wraps the byte to 255. From 23:59:59.50 to
  // 00:00:00.25, the seconds go 0, 255, 59; the minutes follow the same way and the hour ends at
  // 23, leaving a difference of 75 hundredths.
  if (end->second < start->second || end->second > 60) {
    end->second = static_cast<u8>(end->second + 60);
    end->minute = static_cast<u8>(end->minute - 1);
  }
  if (end->minute < start->minute || end->minute > 60) {
    end->minute = static_cast<u8>(end->minute + 60);
    end->hour = static_cast<u8>(end->hour - 1);
  }
  if (end->hour < start->hour || end->hour > 24) end->hour = static_cast<u8>(end->hour + 24);
  diff->hundredths = static_cast<u8>(end->hundredths - start->hundredths);
  diff->second = static_cast<u8>(end->second - start->second);
  diff->minute = static_cast<u8>(end->minute - start->minute);
  diff->hour = static_cast<u8>(end->hour - start->hour);
}

u64 FileTimeToUInt64(const FILETIME* fileTime) { return fileTime ? Join(*fileTime) : 0; }

void UInt64ToFileTime(u64 value, FILETIME* fileTime) {
  if (fileTime) *fileTime = Split(value);
}

void StoreUnixTimeAsFileTime(s32 seconds, FILETIME* fileTime) {
  UInt64ToFileTime(UnixTimeToFileTime(seconds), fileTime);
}

void StoreDateTimeAsFileTime(const DATE_REC* date, const TIME_REC* time, FILETIME* fileTime) {
  UInt64ToFileTime(DateTimeToFileTime(date, time), fileTime);
}

// Midnight is local time, so the UTC result usually has a time of day other than zero.
u64 DateToFileTime(const DATE_REC* date) {
  TIME_REC midnight{0, 0, 0, 0};
  return DateTimeToFileTime(date, &midnight);
}

// Zero covers null records, refused dates and times outside the unsigned 32-bit range, as well as
// the epoch.
u32 DateTimeToUnixTime(const DATE_REC* date, const TIME_REC* time) {
  return FileTimeToUnixTime(DateTimeToFileTime(date, time));
}

u32 DateToUnixTime(const DATE_REC* date) { return FileTimeToUnixTime(DateToFileTime(date)); }

// Seconds are signed here, so negative values give dates before 1970, whereas TimeToDosDate reads
// the same bits as unsigned.
void UnixTimeToDateTime(s32 seconds, DATE_REC* date, TIME_REC* time) {
  FileTimeToDateTime(UnixTimeToFileTime(seconds), date, time);
}

TIME_STAMP_REC* UnixTimeToTimeStamp(s32 seconds, TIME_STAMP_REC* stamp) {
  return FileTimeToTimeStamp(UnixTimeToFileTime(seconds), stamp);
}

u32 IsFloppyDriveLetter(char letter) {
  return (letter == 'A' || letter == 'B' || letter == 'a' || letter == 'b') ? 1 : 0;
}
