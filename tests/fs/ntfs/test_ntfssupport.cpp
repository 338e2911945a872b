// NTFS support routines: times against python3's datetime, attribute words, sizes,
// records and clusters, index-entry keys, the check's messages and CRC-32 against
// zlib.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "fs/ntfs/NtfsSupport.h"
#include "support/TestSupport.h"

namespace {

// Checks the small conversion and sizing routines of NtfsSupport, which share no state, through
// tables of inputs and results and through python3 as an independent reference. For the time
// checks CheckZone sets a zone, hands a list of NTFS times to a python program running in the same
// zone and reads one line back for each, in order. The CRC test works alike, with files in place
// of numbers. The table tests concentrate on values on both sides of a boundary.
constexpr u64 kOffset = 116444736000000000ull;
constexpr u64 kTicks = 10000000ull;

using zktest::ZoneScope;

// Times before 1970 or past the last 32-bit second both give 0, so 0 does not tell them apart from
// 1970 itself. Fractions of a second are dropped, never rounded up.
TEST(NtfsTimes, SecondsAndTheirLimits) {
  struct Case {
    u64 ntfs;
    u32 seconds;
  } cases[] = {
      {kOffset, 0},
      {kOffset - 1, 0},                                      // before 1970
      {0, 0},
      {kOffset + kTicks - 1, 0},                             // truncated
      {kOffset + kTicks, 1},
      {kOffset + kTicks * 0xFFFFFFFFull, 0xFFFFFFFFu},       // the last 32-bit second
      {kOffset + kTicks * 0xFFFFFFFFull + kTicks, 0},        // one second more
      {kOffset + kTicks * 1700000000ull + 9999999, 1700000000u},
  };
  for (const Case& c : cases) EXPECT_EQ(NtfsTimeToTime(c.ntfs), c.seconds) << c.ntfs;
  EXPECT_EQ(TimeToNtfsTime(0), kOffset);
  EXPECT_EQ(NtfsTimeToTime(TimeToNtfsTime(123456789)), 123456789u);
  // time() may read a coarser clock that is a second behind: either side may lead.
  const long long now = NtfsTimeToTime(NtfsTimeNow());
  const long long clock = static_cast<u32>(std::time(nullptr));
  // The values were widened to signed 64 bits, so neither order of subtraction can wrap.
  EXPECT_LE(now > clock ? now - clock : clock - now, 2);
}

// For each NTFS time: the DOS words (zone rules of that date; before 1980 or past
// 32-bit seconds the first DOS moment) and the calendar record of the local file
// time (the zone's offset at that instant, as the host's conversion has it), or "fail".
const char* kPython = R"PY(
import sys, os, datetime, zoneinfo
tz = zoneinfo.ZoneInfo(os.environ["TZ"])
OFF = 116444736000000000
base = datetime.datetime(1601, 1, 1)
for a in sys.argv[1:]:
    ft = int(a)
    s = (ft - OFF) // 10**7 if ft >= OFF else 0
    if s > 2**32 - 1: s = 0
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
        print(ft, dd, dt, "fail", 0, 0, 0, 0, 0, 0, 0)
        continue
    loc = base + datetime.timedelta(microseconds=ft // 10) + bias
    print(ft, dd, dt, loc.year, loc.month, loc.day, (loc.weekday() + 1) % 7,
          loc.hour, loc.minute, loc.second, loc.microsecond // 10000)
)PY";

// Runs the engine's conversions and python's under the same zone: ZoneScope sets it for this
// process and TZ= for the child. The zone name goes into the command unquoted, so it must be free
// of shell characters.
void CheckZone(const char* zone) {
  SCOPED_TRACE(zone);
  ZoneScope scope(zone);
  std::vector<u64> times = {0, 1, kOffset - 1, kOffset, kOffset + kTicks * 157766400ull};  // 1975
  // Among these are the seconds around 1980-01-01 UTC, 2000-02-29, the start of 2100, where the
  // DOS year stays at 2099, and the last 32-bit second with the one after it.
  const s64 seconds[] = {315532799, 315532800, 315561600,  946684799,  951782400, 1173582000,
                         1194159599, 1194159600, 1278000000, 1700000000, 1720000000, 2147483648ll,
                         4102444799ll, 4102444800ll, 4294967295ll, 4294967296ll, 5680281600ll};
  // The fractions test truncation: 1234567 ticks are 12 hundredths, and 9999999 ticks are 99 and
  // must not carry into the next second.
  for (s64 s : seconds)
    for (u64 f : {0ull, 1234567ull, 9999999ull}) times.push_back(kOffset + s * kTicks + f);
  std::string cmd = "TZ=";
  cmd += zone;
  cmd += " python3 -c ";
  cmd += zktest::Quote(kPython);
  for (u64 t : times) {
    cmd += ' ';
    cmd += std::to_string(t);
  }
  const zktest::RunResult r = zktest::RunOk(cmd);
  std::istringstream in(r.output);
  size_t seen = 0;
  u64 t;
  u32 dd, dt;
  std::string year;
  u32 month, day, dow, hour, minute, second, hundredths;
  // Extraction stops at the first line that does not parse, so the count of lines seen is compared
  // with the times sent; otherwise missing output would pass unnoticed.
  while (in >> t >> dd >> dt >> year >> month >> day >> dow >> hour >> minute >> second >>
         hundredths) {
    ++seen;
    SCOPED_TRACE(testing::Message() << "NTFS time " << t);
    u16 dosTime = 0xFFFF;
    EXPECT_EQ(NtfsTimeToDosDateTime(t, &dosTime), dd);
    EXPECT_EQ(dosTime, dt);
    // The time word is optional: with null the date must come out the same.
    EXPECT_EQ(NtfsTimeToDosDateTime(t, nullptr), dd);
    DATE_REC d{};
    TIME_REC h{};
    const ZKSTATUS rc = NtfsTimeToDateTime(t, &d, &h);
    if (year == "fail") {
      EXPECT_EQ(rc, 4u);
      continue;
    }
    ASSERT_EQ(rc, 0u);
    // The year is stored as a 16-bit distance from 1980, so earlier years wrap: 1601 - 1980 = -379
    // is kept as 65157.
    EXPECT_EQ(d.year, static_cast<u16>(std::stoul(year) - 1980));
    EXPECT_EQ(d.month, month);
    EXPECT_EQ(d.day, day);
    EXPECT_EQ(d.dayOfWeek, dow);
    EXPECT_EQ(h.hour, hour);
    EXPECT_EQ(h.minute, minute);
    EXPECT_EQ(h.second, second);
    EXPECT_EQ(h.hundredths, hundredths);
    // The single-purpose routines must fill the same records as the combined one. All four records
    // start zeroed, which lets them be compared as bytes.
    DATE_REC d2{};
    TIME_REC h2{};
    ASSERT_EQ(NtfsTimeToDate(t, &d2), 0u);
    ASSERT_EQ(NtfsTimeToTimeOfDay(t, &h2), 0u);
    EXPECT_EQ(std::memcmp(&d, &d2, sizeof d), 0);
    EXPECT_EQ(std::memcmp(&h, &h2, sizeof h), 0);
  }
  EXPECT_EQ(seen, times.size()) << r.output;
}

TEST(NtfsTimes, AgreeWithPythonInUtc) { CheckZone("UTC"); }
TEST(NtfsTimes, AgreeWithPythonInAZoneWithDaylightSaving) { CheckZone("Europe/Berlin"); }

TEST(NtfsTimes, A1975TimeGivesTheFirstDosDay) {
  const u64 t1975 = TimeToNtfsTime(157766400);   // 1975-01-01 00:00 UTC
  {
    ZoneScope z("UTC");
    // Starts at a value other than the expected one, so a routine that left the word alone would
    // be caught; the Berlin half does the same with 0.
    u16 dosTime = 1;
    EXPECT_EQ(NtfsTimeToDosDateTime(t1975, &dosTime), (0 << 9) | (1 << 5) | 1);
    EXPECT_EQ(dosTime, 0);
  }
  {
    // 1980-01-01 00:00 UTC is 01:00 in Berlin.
    ZoneScope z("Europe/Berlin");
    u16 dosTime = 0;
    EXPECT_EQ(NtfsTimeToDosDateTime(t1975, &dosTime), (0 << 9) | (1 << 5) | 1);
    // The limit to 1980 is applied in UTC, before the zone: local time is then 01:00, and the hour
    // sits in bits 11 and up.
    EXPECT_EQ(dosTime, 1 << 11);
  }
}

// The low bits of 0x27 keep their places, the others move, and the engine word carries 0x200 as a
// mark that its upper flags count. The NTFS word uses 0x200 for something else: it becomes the
// engine's 0x400, hence 0x600 with the mark.
TEST(NtfsAttributeWords, BothWays) {
  struct Case {
    u32 ntfs, engine;
  } toEngine[] = {
      {0, 0x200},
      {0x01 | 0x02 | 0x04 | 0x20, 0x200 | 0x27},
      {0x10000000, 0x210},
      {0x800, 0x240},
      {0x4000, 0x280},
      {0x200, 0x600},
      {0x10000000 | 0x800 | 0x4000 | 0x200 | 0x27, 0x200 | 0x10 | 0x40 | 0x80 | 0x400 | 0x27},
      {0x08 | 0x80 | 0x100, 0x200},   // flags without an engine bit
  };
  for (const Case& c : toEngine) EXPECT_EQ(NtfsFlagsToFileAttributes(c.ntfs), c.engine) << c.ntfs;
  struct Case2 {
    u32 engine, ntfs;
  } toNtfs[] = {
      {0x27, 0x27},
      {0x10, 0x10000000},
      {0x40 | 0x80 | 0x400, 0},           // without 0x200 they are not valid
      {0x240, 0x800},
      {0x280, 0x4000},
      {0x600, 0x200},
      {0x200 | 0x10 | 0x40 | 0x80 | 0x400 | 0x27, 0x10000000 | 0x800 | 0x4000 | 0x200 | 0x27},
  };
  for (const Case2& c : toNtfs) EXPECT_EQ(FileAttributesToNtfsFlags(c.engine), c.ntfs) << c.engine;
}

// With the flag set, a byte of 0x80 or more is a negative power of two: 0xF6 is -10, giving 1 <<
// 10 = 1024. At 0xE0, -32, the shift no longer fits and the size is 0. Without the flag the byte
// is a plain cluster count, 0xF6 * 512. A count of 2 gives 1024, not the product, with clusters of
// 8192 or 65536 bytes.
TEST(NtfsSizes, RecordSizeAndItsByte) {
  struct Case {
    u8 byte;
    u32 cluster, flag, bytes;
  } cases[] = {
      {0xF6, 4096, 1, 1024},  {0xF6, 512, 1, 1024},  {0xF3, 4096, 1, 8192},
      {0xF4, 65536, 1, 4096}, {0x80, 4096, 1, 0},    {0xA0, 4096, 1, 0},
      {0xE1, 4096, 1, 1u << 31}, {0xE0, 4096, 1, 0}, {2, 8192, 1, 1024},
      {1, 4096, 1, 4096},     {8, 512, 1, 4096},     {0xF6, 512, 0, 0xF6 * 512},
      {2, 65536, 0, 1024},
  };
  for (const Case& c : cases)
    EXPECT_EQ(RecordSize(c.byte, c.cluster, c.flag), c.bytes)
        << std::hex << unsigned(c.byte) << " " << c.cluster;
  struct Back {
    u32 bytes, cluster, flag;
    u8 byte;
  } back[] = {
      {1024, 4096, 1, 0xF6}, {4096, 4096, 1, 1},    {4096, 512, 1, 8},   {1024, 65536, 1, 0xF6},
      {1024, 65536, 0, 2},   {8192, 8192, 1, 0xF3}, {4096, 2048, 1, 2},
  };
  for (const Back& b : back) {
    EXPECT_EQ(RecordSizeByte(b.bytes, b.cluster, b.flag), b.byte) << b.bytes << " " << b.cluster;
    // Each byte must decode to the size it came from. This also holds for the row made with flag
    // 0, though the flag here is 1.
    EXPECT_EQ(RecordSize(b.byte, b.cluster, 1), b.bytes);
  }
  EXPECT_EQ(Log2(0), 0u);
  EXPECT_EQ(Log2(1), 0u);
  EXPECT_EQ(Log2(1024), 10u);
  // Rounds down to the power below.
  EXPECT_EQ(Log2(1025), 10u);
}

// Below version 3 the log is 1 MiB for small volumes, then one percent rounded up to 4096, then 4
// MiB. From version 3 it is 2 MiB, then grows in a line, then stays at 64 MiB. At 200 MiB the line
// gives 200 / 12288 of 63 MiB, 1075200 bytes, plus 1 MiB: 2123776.
TEST(NtfsSizes, DefaultLogFileSizeOnBothSidesOfEachBoundary) {
  constexpr u64 MiB = 1 << 20;
  struct Case {
    u64 volume;
    u32 major;
    u64 log;
  } cases[] = {
      {0x6400000 - 1, 1, MiB},
      {0x6400000, 1, (0x6400000 / 100 + 4095) / 4096 * 4096},
      {419470400 - 1, 1, (419470399ull / 100 + 4095) / 4096 * 4096},
      {419470400, 1, 4 * MiB},
      {0xC800000 - 1, 3, 2 * MiB},
      {0xC800000, 3, 0xC800000ull * 0x3F00000 / (3ull << 32) + MiB},
      {(3ull << 32) - 1, 3, ((3ull << 32) - 1) * 0x3F00000 / (3ull << 32) + MiB},
      {3ull << 32, 3, 64 * MiB},
      {1ull << 40, 3, 64 * MiB},
      {0, 2, MiB},
      {0, 3, 2 * MiB},
  };
  for (const Case& c : cases)
    EXPECT_EQ(DefaultLogFileSize(c.volume, c.major), c.log) << c.volume << " v" << c.major;
  // Just below 12 GiB the formula comes within a byte of 64 MiB.
  EXPECT_EQ(DefaultLogFileSize((3ull << 32) - 1, 3), 64 * MiB - 1);
}

// The cluster size doubles with each doubling of the volume from 0x100000 sectors on and stops at
// 8 sectors.
TEST(NtfsSizes, DefaultSectorsPerClusterAndTheSystemEstimate) {
  struct Case {
    u32 sectors, spc;
  } cases[] = {{0, 1},        {0xFFFFF, 1},  {0x100000, 2}, {0x1FFFFF, 2},
               {0x200000, 4}, {0x3FFFFF, 4}, {0x400000, 8}, {0xFFFFFFFF, 8}};
  for (const Case& c : cases) EXPECT_EQ(DefaultSectorsPerCluster(c.sectors), c.spc) << c.sectors;
  // 16 MiB: 32768 sectors, 1 sector a cluster, bitmap 8 sectors, $LogFile 2 MiB.
  EXPECT_EQ(EstimateSystemSectors(32768, 0, 0, 0), 4096u + 8 + 408);
  // With 8 sectors a cluster there are 4096 clusters, whose bits fill 512 bytes, one sector. A
  // third argument of 10 adds 30 sectors, and a nonzero last argument replaces the default log
  // size.
  EXPECT_EQ(EstimateSystemSectors(32768, 8, 10, 100), 100u + 1 + 30 + 408);
  // One cluster more than 32768 needs a bitmap byte more, 4097, and so a ninth sector.
  EXPECT_EQ(EstimateSystemSectors(32769, 1, 0, 1), 1u + 9 + 408);
}

TEST(NtfsRecords, ExtensionClustersAndOwnDescriptors) {
  u8 record[64] = {};
  EXPECT_EQ(IsExtensionRecord(record), 0u);
  // Bytes 32 to 39 hold the reference to the base record. Its last and first bytes are set in
  // turn, so a routine that looked at part of the field would fail.
  record[39] = 1;
  EXPECT_NE(IsExtensionRecord(record), 0u);
  record[39] = 0;
  record[32] = 0x10;
  EXPECT_NE(IsExtensionRecord(record), 0u);

  // Any negative cluster becomes 0xFFFFFFFF, so -5 comes back from ClusterTo64 as -1. Positive
  // values keep their low 32 bits, and 0xFFFFFFFE is an ordinary cluster number, not a negative
  // one.
  EXPECT_EQ(ClusterFrom64(-1), 0xFFFFFFFFu);
  EXPECT_EQ(ClusterFrom64(-5), 0xFFFFFFFFu);
  EXPECT_EQ(ClusterFrom64(0x123456789ll), 0x23456789u);
  EXPECT_EQ(ClusterTo64(0xFFFFFFFFu), -1);
  EXPECT_EQ(ClusterTo64(0xFFFFFFFEu), 0xFFFFFFFEll);
  EXPECT_EQ(ClusterTo64(7), 7);

  std::string own;
  for (u32 n = 0; n < 20; ++n) own += SystemRecordHasOwnDescriptor(n) ? '1' : '0';
  // One digit for each record number from 0: the ones stand at 3, 4, 5, 7 and 12 to 15.
  EXPECT_EQ(own, "00011101000011110000");
}

// Makes an index entry with its length at byte 8 and key length at byte 10, both little-endian,
// and the fill byte elsewhere. At least 16 bytes are made even for a shorter stated length, so the
// header always has room.
std::vector<u8> Entry(u16 length, u16 keyLength, u8 fill) {
  std::vector<u8> e(length < 16 ? 16 : length, fill);
  e[8] = static_cast<u8>(length);
  e[9] = static_cast<u8>(length >> 8);
  e[10] = static_cast<u8>(keyLength);
  e[11] = static_cast<u8>(keyLength >> 8);
  return e;
}

TEST(NtfsIndexEntries, KeysAreCheckedAndCopied) {
  std::vector<u8> two = Entry(32, 8, 0xA1);
  std::vector<u8> second = Entry(24, 4, 0xB2);
  two.insert(two.end(), second.begin(), second.end());
  u8 key[16];
  std::memset(key, 0xEE, sizeof key);
  const u8* next = nullptr;
  const u8* self = nullptr;
  u32 left = 0;
  // The 56 bytes are entries of 32 and 24. The first call moves next on by 32 and leaves 24, which
  // the second call uses up; just the 8 key bytes may be copied, so key[8] keeps its filler.
  ASSERT_EQ(NextIndexEntryKey(two.data(), 56, &next, &left, &self, key, 8), 0u);
  EXPECT_EQ(self, two.data());
  EXPECT_EQ(next, two.data() + 32);
  EXPECT_EQ(left, 24u);
  EXPECT_EQ(key[0], 0xA1);
  EXPECT_EQ(key[7], 0xA1);
  EXPECT_EQ(key[8], 0xEE);
  ASSERT_EQ(NextIndexEntryKey(next, left, &next, &left, &self, key, 16), 0u);
  EXPECT_EQ(left, 0u);
  EXPECT_EQ(key[0], 0xB2);

  struct Bad {
    u16 length, keyLength;
    u32 bytesLeft, keyBuffer;
  } bad[] = {
      {0, 0, 64, 64},    // no length
      {48, 8, 40, 64},   // longer than the bytes left
      {32, 17, 64, 64},  // key past the entry
      {32, 16, 8, 64},   // no room even for the header
      {64, 40, 64, 39},  // key longer than its buffer
  };
  for (const Bad& b : bad) {
    std::vector<u8> e = Entry(b.length, b.keyLength, 0xC3);
    e.resize(64, 0xC3);
    // Eight bytes more than the stated buffer size, so that a copy running past the end is seen as
    // well.
    std::vector<u8> buffer(b.keyBuffer + 8, 0x5A);
    const u8* n = nullptr;
    EXPECT_EQ(NextIndexEntryKey(e.data(), b.bytesLeft, &n, &left, &self, buffer.data(), b.keyBuffer),
              1526u)
        << b.length << " " << b.keyLength;
    for (u8 c : buffer) ASSERT_EQ(c, 0x5A);   // nothing copied
    EXPECT_EQ(n, nullptr);
  }
}

TEST(NtfsMisc, CheckCodesToMessages) {
  struct Case {
    u32 code, message;
  } cases[] = {{1680, 359}, {1682, 358}, {1685, 361}, {1686, 362}, {1687, 363},
               {1688, 366}, {1689, 364}, {1690, 357}, {1681, 360}, {0, 360}};
  // The last two rows, 1681 and 0, share message 360, while the others have messages of their own.
  for (const Case& c : cases) EXPECT_EQ(CheckCodeToMessage(c.code), c.message) << c.code;
}

TEST(NtfsMisc, Crc32AgreesWithZlib) {
  std::mt19937 rng(32);
  // The empty block must hash to 0 and still needs its file, so that python prints a line for it
  // and the results stay in step with the blocks.
  std::vector<std::vector<u8>> blocks = {{}, {'1', '2', '3', '4', '5', '6', '7', '8', '9'}};
  for (size_t size : {1u, 7u, 512u, 4099u, 65536u}) {
    std::vector<u8> b(size);
    for (u8& c : b) c = static_cast<u8>(rng());
    blocks.push_back(b);
  }
  zktest::TempDir dir;
  // The newline inside the quotes is part of the python program: a for statement cannot follow an
  // import on the same line.
  std::string cmd = "python3 -c 'import sys, zlib\nfor f in sys.argv[1:]: print(zlib.crc32(open(f, \"rb\").read()))'";
  for (size_t i = 0; i < blocks.size(); ++i) {
    const std::string f = dir.File(zktest::Cat({"b", std::to_string(i)}));
    FILE* out = std::fopen(f.c_str(), "wb");
    ASSERT_NE(out, nullptr);
    if (!blocks[i].empty()) std::fwrite(blocks[i].data(), 1, blocks[i].size(), out);
    std::fclose(out);
    cmd.append(" ").append(zktest::Quote(f));
  }
  std::istringstream in(zktest::RunOk(cmd).output);
  for (const std::vector<u8>& b : blocks) {
    unsigned long want = 0;
    ASSERT_TRUE(in >> want);
    EXPECT_EQ(Crc32(static_cast<u32>(b.size()), b.data()), want) << b.size();
  }
  // The customary check value of this CRC, which holds without python.
  EXPECT_EQ(Crc32(9, "123456789"), 0xCBF43926u);
}

}  // namespace
