// Dates and times: Windows file times, UNIX seconds, DOS date and time words and the
// engine's date and time records, the clock, and volume serial numbers.
#pragma once
#include "engine/core/ZkTypes.h"
#include "platform/WinTypes.h"

// File time of 1970-01-01 00:00:00 UTC (100-ns units since 1601).
constexpr u64 ZK_FILETIME_EPOCH_OFFSET = 116444736000000000ULL;
constexpr u64 ZK_FILETIME_UNITS_PER_SECOND = 10000000ULL;
// 1980-01-01 00:00:00 UTC, the first time a DOS date can hold.
constexpr u32 ZK_DOS_EPOCH_UNIX = 315532800;

#pragma pack(push, 1)
struct DATE_REC {
  u8 day;         // 1-31
  u8 month;       // 1-12
  u16 year;       // years since 1980
  u8 dayOfWeek;   // 0 = Sunday, 255 = none given
};
struct TIME_REC {
  u8 hour;
  u8 minute;
  u8 second;
  u8 hundredths;
};
struct TIME_STAMP_REC {
  u8 year;        // years since 1970, modulo 256
  u8 month;       // 0-11
  u8 day;
  u8 hour;
  u8 minute;
  u8 second;
  u16 milliseconds;
};
// The clock records of DosGetDate and DosGetTime.
struct DOS_CLOCK_DATE {
  u8 day;
  u8 month;
  u16 year;       // full year
  u8 dayOfWeek;
};
struct DOS_CLOCK_TIME {
  u8 hour;
  u8 minute;
  u8 second;
  u8 hundredths;
};
#pragma pack(pop)
static_assert(sizeof(DATE_REC) == 5);
static_assert(sizeof(TIME_REC) == 4);
static_assert(sizeof(TIME_STAMP_REC) == 8);

// ---- Core conversions ----
u64 UnixTimeToFileTime(s32 seconds);
// 0 when the value lies before 1970 or the seconds do not fit in 32 bits.
u32 FileTimeToUnixTime(u64 fileTime);
u32 FileTimeToUnixTime(const FILETIME* fileTime);
// The records are local time; the answer is UTC. 0 for an impossible date.
u64 DateTimeToFileTime(const DATE_REC* date, const TIME_REC* time);
// What a UTC file time becomes when a directory reader keeps it as local records
// (to the hundredth) and a search hands it out again through DateTimeToFileTime;
// one the local records cannot hold comes back as the list's default date, 1
// January 1980 local. Each time takes the zone's offset at its own instant, as the
// records' way does.
class LOCAL_TIME_ROUND_TRIP {
 public:
  LOCAL_TIME_ROUND_TRIP();
  // converted: whether the time had local records (else the default came back).
  u64 operator()(u64 fileTime, bool* converted) const;

 private:
  u64 default_ = 0;
  u64 tooLate_ = 0;      // 30828-01-01: SystemTimeToFileTime takes no later year
};
// Local time of a UTC file time; both records zeroed when a conversion fails.
void FileTimeToDateTime(u64 fileTime, DATE_REC* date, TIME_REC* time);
void FileTimeToDateTime(const FILETIME* fileTime, DATE_REC* date, TIME_REC* time);
// Local time in the compact record; answers the record, or none (record zeroed).
TIME_STAMP_REC* FileTimeToTimeStamp(u64 fileTime, TIME_STAMP_REC* stamp);
void TimeStampToDateTime(const TIME_STAMP_REC* stamp, DATE_REC* date, TIME_REC* time);
void DateTimeToTimeStamp(const DATE_REC* date, const TIME_REC* time, TIME_STAMP_REC* stamp);
// Local DOS words, clamped to 1980-01-01 00:00:00 and to the year 2099.
void FileTimeToDosDateTime(u64 fileTime, u16* dosDate, u16* dosTime);
void DosDateTimeToDateTime(u16 dosDate, u16 dosTime, DATE_REC* date, TIME_REC* time);
void DateTimeToDosDateTime(const DATE_REC* date, const TIME_REC* time, u16* dosDate,
                           u16* dosTime);
void DateToDosDate(const DATE_REC* date, u16* dosDate);
// The DOS fields taken as UTC. 64 bits: DOS dates reach past 2106, beyond 32-bit seconds.
u64 DosDateTimeToUnixTime(u16 dosDate, u16 dosTime);
// Local date and time of UNIX seconds; 4 ("Bad argument/parameter") for 0 seconds,
// a missing record or a failed conversion.
ZKSTATUS TimeToDosDate(u32 seconds, DATE_REC* date);
ZKSTATUS TimeToDosTime(u32 seconds, TIME_REC* time);

// ---- Clock ----
void DosGetDate(DOS_CLOCK_DATE* date);   // UTC
void DosGetTime(DOS_CLOCK_TIME* time);   // UTC
u64 GetSystemTimeAsFileTime();           // UTC clock
u64 GetLocalTimeAsFileTime();            // local clock, not converted to UTC
u32 GetSystemUnixTime();
u32 GetLocalUnixTime();
u64 GetCurrentDosUnixTime();             // UTC, whole even seconds
u32 GenerateSerialNumber();
// end - start field by field; the borrows are made in *end itself.
void TimeDifference(TIME_REC* diff, const TIME_REC* start, TIME_REC* end);

// ---- Forms with out parameters and combinations ----
u64 FileTimeToUInt64(const FILETIME* fileTime);
void UInt64ToFileTime(u64 value, FILETIME* fileTime);
void StoreUnixTimeAsFileTime(s32 seconds, FILETIME* fileTime);
void StoreDateTimeAsFileTime(const DATE_REC* date, const TIME_REC* time, FILETIME* fileTime);
u64 DateToFileTime(const DATE_REC* date);
u32 DateTimeToUnixTime(const DATE_REC* date, const TIME_REC* time);
u32 DateToUnixTime(const DATE_REC* date);
void UnixTimeToDateTime(s32 seconds, DATE_REC* date, TIME_REC* time);
TIME_STAMP_REC* UnixTimeToTimeStamp(s32 seconds, TIME_STAMP_REC* stamp);

u32 IsFloppyDriveLetter(char letter);
