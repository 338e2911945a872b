// touch, touch-access, touch-create and attributes: one file, or every entry that
// a wildcard in the last element matches.
#include <cstring>
#include <ctime>
#include <string>

#include "app/CommandApp.h"
#include "app/Parsing.h"
#include "engine/core/DateTime.h"
#include "engine/fileaccess/FileAccess.h"

namespace {

// Both constants hold the same bits but go to different calls: this one is the attribute mask of
// the wildcard search, kUnchanged fills the two arguments behind the three times in
// zkFileSetDateTime.
constexpr u32 kAllAttributes = 0xFFFFFFFF;
constexpr u32 kUnchanged = 0xFFFFFFFF;

bool IsBlank(char c) { return c == ' ' || c == '\t'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool HasWildcards(const char* s) { return std::strpbrk(s, "*?") != nullptr; }

// Does no checking of its own: the caller must have seen n digits at p. It is used for 2 or 4
// digits, so v cannot overflow; "2024" builds up as 2, 20, 202, 2024.
u32 Digits(const char* p, u32 n) {
  u32 v = 0;
  for (u32 i = 0; i < n; ++i) v = v * 10 + static_cast<u32>(p[i] - '0');
  return v;
}

// 64-bit seconds: the years up to 2099 lie beyond 32-bit seconds.
u64 SecondsToFileTime(s64 seconds) {
  // A negative count still works. Midnight of 1 January 1970 in a zone one hour ahead of UTC is
  // -3600; the cast wraps it, and adding the offset in the same unsigned arithmetic wraps it back
  // to a moment one hour before the epoch.
  return static_cast<u64>(seconds) * ZK_FILETIME_UNITS_PER_SECOND + ZK_FILETIME_EPOCH_OFFSET;
}

// Skips blanks, tabs and at most one comma; false at a second comma.
bool SkipSeparators(const char*& p) {
  // On success p rests on the first character that is no separator, which may be the closing NUL,
  // so callers still have to test for an empty rest. " , x" stops at x, while ",,x" fails with p
  // on the second comma.
  bool comma = false;
  for (;; ++p) {
    if (IsBlank(*p)) continue;
    if (*p == ',') {
      if (comma) return false;
      comma = true;
      continue;
    }
    return true;
  }
}

// Where an entry's name goes: after the partition prefix's ":" and the last "/" or "\".
size_t NameStart(const char* path) {
  // Callers cut the path at this offset to get the directory with its separator: "C:\dir\*.txt"
  // gives 7, so the part kept is "C:\dir\". The prefix value is needed by the call but not here.
  u32 prefix = 0;
  const char* name = NamePartAndPrefix(path, &prefix);
  return static_cast<size_t>(name - path);
}

// The wall time that the fields name, normalised as the calendar conversion
// normalises them (minute 60 is the next hour).
std::tm NormalisedWallTime(const std::tm& fields) {
  // timegm reads the fields as UTC, which has no clock changes, so the round trip alters nothing
  // but fields that overflow: 30 February 2024 comes back as 1 March. It works on a copy because
  // timegm writes to its argument.
  std::tm copy = fields;
  const std::time_t asUtc = timegm(&copy);
  std::tm wall{};
  gmtime_r(&asUtc, &wall);
  return wall;
}

// Whether the local clock shows that wall time at the instant.
bool ShowsWallTime(std::time_t instant, const std::tm& wall) {
  // The daylight-saving flag is left out of the comparison, so both instants of a repeated hour
  // pass. An instant that localtime_r cannot convert counts as no match.
  std::tm local{};
  if (!localtime_r(&instant, &local)) return false;
  return local.tm_year == wall.tm_year && local.tm_mon == wall.tm_mon && local.tm_mday == wall.tm_mday &&
         local.tm_hour == wall.tm_hour && local.tm_min == wall.tm_min && local.tm_sec == wall.tm_sec;
}

bool IsDotEntry(const char* name) { return !std::strcmp(name, ".") || !std::strcmp(name, ".."); }

}  // namespace

u32 COMMAND_APP::CmdTouch(const char* arg) { return TouchCommand(arg, 2); }
u32 COMMAND_APP::CmdTouchAccess(const char* arg) { return TouchCommand(arg, 1); }
u32 COMMAND_APP::CmdTouchCreate(const char* arg) { return TouchCommand(arg, 0); }

// stamp is the index into both word lists and into times[] below: 0 creation, 1 last access, 2
// last modification. The argument is parsed in full before the engine starts, so a mistyped time
// touches no disk.
u32 COMMAND_APP::TouchCommand(const char* arg, u32 stamp) {
  static const char* const kDefaultNames[] = {"Touch-Create", "Touch-Access", "Touch"};
  static const char* const kWords[] = {"creation", "last access", "last modification"};
  const char* name = CommandName(kDefaultNames[stamp]);
  const char* word = kWords[stamp];
  if (!arg) return ErrorMessage(ZK_BAD_PARAMETER, "No argument specified to %s command", name);

  const char* p = arg;
  bool timeGiven = false;
  // The current time stays in force when the argument has no time and also when it says "now"; the
  // branch for "now" merely steps over the word.
  s64 seconds = static_cast<s64>(std::time(nullptr));
  // The length of the leading digit run picks the time format. A run followed by ":" is no time
  // but the start of a path, as in "12:\file".
  u32 n = 0;
  while (IsDigit(p[n])) ++n;
  // A blank or comma must follow, so "nowhere.txt" and a bare "now" remain file names. The tests
  // run left to right and stop at the first mismatch, which keeps them from reading past the NUL
  // of a short argument.
  if ((p[0] == 'n' || p[0] == 'N') && (p[1] == 'o' || p[1] == 'O') && (p[2] == 'w' || p[2] == 'W') &&
      (IsBlank(p[3]) || p[3] == ',')) {
    timeGiven = true;
    p += 3;
  } else if (n > 0 && p[n] != ':') {
    // 8 digits are MMDDhhmm, 10 put YY in front and 12 put YYYY. An unquoted name that begins with
    // digits ends up here too: 2024.txt has a run of 4 and is refused, whereas in quotes the run
    // is 0 and it is read as a path.
    if (n != 8 && n != 10 && n != 12) {
      return ErrorMessage(ZK_BAD_PARAMETER, "Invalid time format for %s command", name);
    }
    const char* digits = p;
    const char* after = p + n;
    u32 sec = 0;
    if (*after == '.') {
      // Seconds take exactly two digits. Pointing after at an empty string makes the separator
      // test below fail, so ".5" and ".123" get the same format message as other malformed times.
      if (!IsDigit(after[1]) || !IsDigit(after[2]) || IsDigit(after[3])) after = "";
      else {
        sec = Digits(after + 1, 2);
        after += 3;
      }
    }
    if (!IsBlank(*after) && *after != ',') {
      return ErrorMessage(ZK_BAD_PARAMETER,
                          "Invalid time format to command %s\n\tFormat should be "
                          "[[YY]YY]MMDDhhmm[.ss]",
                          name);
    }
    // The present local time supplies two things: the year for the 8-digit form and the
    // daylight-saving state for the first conversion.
    std::time_t now = std::time(nullptr);
    std::tm current{};
    localtime_r(&now, &current);
    int year;
    const char* q = digits;
    if (n == 12) {
      year = static_cast<int>(Digits(q, 4));
      q += 4;
    } else if (n == 10) {
      u32 yy = Digits(q, 2);
      // Two-digit years pivot at 70: 69 means 2069 and 70 means 1970.
      year = static_cast<int>(yy < 70 ? 2000 + yy : 1900 + yy);
      q += 2;
    } else {
      year = current.tm_year + 1900;
    }
    // The two-digit form yields 1970 to 2069 by itself, so this limit matters for a typed
    // four-digit year or the clock's own year.
    if (year < 1970 || year > 2099) {
      return ErrorMessage(ZK_BAD_PARAMETER, "%s", "Year is not in range of 1970 to 2099");
    }
    std::tm t{};
    t.tm_year = year - 1900;
    // tm_mon counts from 0, so June (06) is stored as 5. Month and day are not range-checked here;
    // the conversion carries an excess onward, and month 13 becomes January of the next year.
    t.tm_mon = static_cast<int>(Digits(q, 2)) - 1;
    t.tm_mday = static_cast<int>(Digits(q + 2, 2));
    // The hour is reduced instead of carried: 24 becomes 00 of the same day, while minute 60 does
    // move into the next hour.
    t.tm_hour = static_cast<int>(Digits(q + 4, 2) % 24);
    t.tm_min = static_cast<int>(Digits(q + 6, 2));
    t.tm_sec = static_cast<int>(sec);
    // From the current daylight-saving state; again with the other one when the
    // time lies in it.
    t.tm_isdst = current.tm_isdst > 0 ? 1 : 0;
    // mktime rewrites the structure it is given. Working on copies keeps t as typed, both for a
    // second pass and for the wall-time check.
    std::tm first = t;
    std::time_t converted = std::mktime(&first);
    // Example: in winter the user types 12:00 on a July day. The first pass reads it as standard
    // time, which is 13:00 on the summer clock, and reports daylight saving; the second pass, told
    // so, yields 12:00 summer time.
    if (first.tm_isdst >= 0 && (first.tm_isdst > 0) != (t.tm_isdst > 0)) {
      std::tm second = t;
      second.tm_isdst = first.tm_isdst > 0 ? 1 : 0;
      converted = std::mktime(&second);
    }
    // A wall time that a clock change skips (spring forward) is no instant: the
    // conversion would move it an hour; GNU touch refuses it as well. A repeated
    // hour (fall back) exists twice and keeps the instant the passes chose.
    const std::tm wall = NormalisedWallTime(t);
    // This also catches a failed mktime. Its -1 is the instant one second before the epoch, which
    // passes only if the user really named that moment.
    if (!ShowsWallTime(converted, wall)) {
      return ErrorMessage(ZK_BAD_PARAMETER,
                          "Invalid time for %s command: %04d/%02d/%02d %02d:%02d:%02d does not exist "
                          "in the local time zone (the clock skips it)",
                          name, wall.tm_year + 1900, wall.tm_mon + 1, wall.tm_mday, wall.tm_hour, wall.tm_min,
                          wall.tm_sec);
    }
    seconds = static_cast<s64>(converted);
    timeGiven = true;
    p = after;
  }
  // Separators are skipped only behind a time. Without one, p still stands at the start of the
  // argument, and the path is taken from there unchanged.
  if (timeGiven && !SkipSeparators(p)) {
    return ErrorMessage(ZK_BAD_PARAMETER, "Invalid argument to %s command", name);
  }
  if (!*p) return ErrorMessage(ZK_BAD_PARAMETER, "No files specified for %s command", name);
  char typed[FE_LINE_CHARS + 1];
  StripEnclosingQuotes(p, typed, sizeof typed);

  const u64 fileTime = SecondsToFileTime(seconds);
  u32 rc = InitEngine(true);
  if (rc != ZK_OK) return rc;
  PART_INFO* pi = nullptr;
  char path[FE_PATH_BUFFER];
  rc = ResolveArgument(typed, destFlags, &pi, path);
  if (rc != ZK_OK) return rc;

  // Slots left at FILE_TIME_UNCHANGED keep the stamps the command does not name. setTime passes
  // each 64-bit value as a low and a high half, in the order creation, access, modification.
  u64 times[3] = {FILE_TIME_UNCHANGED, FILE_TIME_UNCHANGED, FILE_TIME_UNCHANGED};
  times[stamp] = fileTime;
  auto setTime = [&](const char* target) {
    return zkFileSetDateTime(target, pi, static_cast<u32>(times[0]), static_cast<u32>(times[0] >> 32),
                             static_cast<u32>(times[1]), static_cast<u32>(times[1] >> 32),
                             static_cast<u32>(times[2]), static_cast<u32>(times[2] >> 32),
                             kUnchanged, kUnchanged, destFlags);
  };
  // The test looks at the resolved path. A file named outright is set directly, without the
  // exclusion test that the walk below applies to its matches.
  if (!HasWildcards(path)) {
    rc = setTime(path);
    if (rc != ZK_OK) return ErrorMessage(rc, "Unable to update %s time for \"%s\"", word, path);
    return ZK_OK;
  }

  FILE_BASE* search = nullptr;
  FILE_FIND_INFO info;
  rc = zkFileFindFirst(path, pi, &search, &info, destFlags, kAllAttributes);
  // Either status means that nothing matched, so both are reported as ZK_FILE_NOT_FOUND. The
  // search is closed on the failure paths as well.
  if (rc == ZK_AT_END || rc == ZK_FILE_NOT_FOUND) {
    zkFileFindClose(&search);
    return ErrorMessage(ZK_FILE_NOT_FOUND, "No files match \"%s\" in command %s", typed, name);
  }
  if (rc != ZK_OK) {
    zkFileFindClose(&search);
    return ErrorMessage(rc, "Unable to find %s for command %s", typed, name);
  }
  PrintLine("Updating %s time of \"%s\"", word, typed);
  const std::string dir(path, NameStart(path));
  // The exclusion partition stays set for the whole walk and has to be reset afterwards. For that
  // reason the loop leaves by break and not by return: both exits share the cleanup below.
  SetExcludePartition(pi);
  u32 result = ZK_OK;
  for (;;) {
    // The short name stands in when the entry has no long one.
    const char* entry = info.name[0] ? info.name : info.shortName;
    // The directory itself and its parent are never changed by a walk.
    if (!IsDotEntry(entry) && zkFileIsUnsafeEntryName(entry)) {
      // Joined to its directory such a name would reach another file.
      result = ErrorMessage(ZK_BAD_ENTRY_NAME, "Refusing directory entry \"%s%s\"", dir.c_str(), entry);
      break;
    }
    if (!IsDotEntry(entry)) {
      std::string full = dir + entry;
      u32 prefix = 0;
      // The exclusion test wants the prefix value of the joined path, so it is worked out afresh
      // for each entry.
      NamePartAndPrefix(full.c_str(), &prefix);
      if (!IsFileExcluded(full.c_str(), info.attributes, prefix)) {
        rc = setTime(full.c_str());
        // The first failure ends the walk. Entries touched before it keep their new time; nothing
        // is rolled back.
        if (rc != ZK_OK) {
          result = ErrorMessage(rc, "Unable to update %s time for \"%s\"", word, full.c_str());
          break;
        }
        PrintLine("\tTouched %s", full.c_str());
      }
    }
    rc = zkFileFindNext(search, &info);
    // Reaching the end leaves result at ZK_OK, even if the exclusion test passed over each match.
    if (rc == ZK_AT_END) break;
    if (rc != ZK_OK) {
      result = ErrorMessage(rc, "%s", "Error processing files");
      break;
    }
  }
  zkFileFindClose(&search);
  SetExcludePartition(nullptr);
  return result;
}

// Parses the changes into two masks, then applies them to one file or to the matches of a
// wildcard. named holds the bits mentioned with either sign, plus those to be set: "+rh-s" gives
// named 0x07 and plus 0x03.
u32 COMMAND_APP::CmdAttributes(const char* arg) {
  const char* name = CommandName("Attributes");
  if (!arg) return ErrorMessage(ZK_BAD_PARAMETER, "No argument specified to %s command", name);
  u32 named = 0;
  u32 plus = 0;
  int sign = 0;   // 0 none yet, 1 "+", -1 "-"
  // A changes word with blanks ('+h +s') comes quoted from the command line: its
  // quotes go, and the path follows the closing one.
  // A whole argument in one pair of quotes is read without them.
  char whole[FE_LINE_CHARS + 1];
  StripEnclosingQuotes(arg, whole, sizeof whole);
  std::string quotedChanges;
  const char* afterQuote = nullptr;
  // A difference shows that quotes around the entire argument were removed, so parsing goes on in
  // the stripped copy. Otherwise a leading quote can enclose just the changes word.
  if (std::strcmp(whole, arg) != 0) {
    arg = whole;
  } else if (arg[0] == '"' || arg[0] == '\'') {
    if (const char* close = std::strchr(arg + 1, arg[0])) {
      quotedChanges.assign(arg + 1, close);
      afterQuote = close + 1;
    }
  }
  // p may point into quotedChanges, so that string must stay alive and unmodified until p moves on
  // to afterQuote.
  const char* p = afterQuote ? quotedChanges.c_str() : arg;
  for (; *p; ++p) {
    char c = *p;
    if (c == '+') {
      sign = 1;
      continue;
    }
    if (c == '-') {
      sign = -1;
      continue;
    }
    if (c == ',') {
      break;
    }
    if (IsBlank(c)) {
      const char* q = p;
      while (IsBlank(*q)) ++q;
      // Blanks before another sign join two groups of changes, as in "+h +s"; other blanks end the
      // changes. p is set one short because the loop's ++p then lands on the sign. A file name
      // that starts with a sign therefore needs a comma in front: "+r,-x.txt".
      if (*q == '+' || *q == '-') {
        p = q - 1;
        continue;
      }
      break;
    }
    u32 bit = 0;
    switch (c) {
      case 'r': case 'R': bit = 0x01; break;
      case 'h': case 'H': bit = 0x02; break;
      case 's': case 'S': bit = 0x04; break;
      case 'a': case 'A': bit = 0x20; break;
      default: break;
    }
    // A letter needs a sign somewhere before it, and that sign holds for the letters that follow
    // until the next one.
    if (!bit || sign == 0) return ErrorMessage(ZK_BAD_PARAMETER, "%s", "Attribute not specified");
    // named covers both signs, so the contradictory "+r-r" is refused just like "+rr".
    if (named & bit) {
      return ErrorMessage(ZK_BAD_PARAMETER, "Attribute %c was specified multiple times", c);
    }
    named |= bit;
    if (sign > 0) plus |= bit;
  }
  if (afterQuote) {
    // The quoted word holds the changes alone.
    if (!SkipSeparators(p)) return ErrorMessage(ZK_BAD_PARAMETER, "Invalid argument to %s", name);
    if (*p) return ErrorMessage(ZK_BAD_PARAMETER, "%s", "Attribute not specified");
    p = afterQuote;
  }
  if (!SkipSeparators(p)) return ErrorMessage(ZK_BAD_PARAMETER, "Invalid argument to %s", name);
  if (!named) return ErrorMessage(ZK_BAD_PARAMETER, "No attributes specified for %s", name);
  if (!*p) return ErrorMessage(ZK_BAD_PARAMETER, "No files specified for %s", name);
  char typed[FE_LINE_CHARS + 1];
  StripEnclosingQuotes(p, typed, sizeof typed);

  u32 rc = InitEngine(true);
  if (rc != ZK_OK) return rc;
  PART_INFO* pi = nullptr;
  char path[FE_PATH_BUFFER];
  rc = ResolveArgument(typed, destFlags, &pi, path);
  if (rc != ZK_OK) return rc;
  // plus is a subset of named, so bits that were not mentioned survive. With "+h-r", named is 0x03
  // and plus 0x02, and an old word of 0x21 becomes 0x22.
  auto newWord = [named, plus](u32 old) { return (old & ~named) | plus; };

  if (!HasWildcards(path)) {
    // The set call takes a complete word, so the present one is read first. The walk below uses
    // the attributes from the search record instead.
    u32 old = 0;
    rc = zkFileGetAttributes(path, &old, pi, destFlags);
    if (rc != ZK_OK) return ErrorMessage(rc, "Unable to get attributes of \"%s\"", path);
    rc = zkFileSetAttributes(path, newWord(old), pi, destFlags);
    if (rc != ZK_OK) return ErrorMessage(rc, "Unable to set attributes of \"%s\"", path);
    return ZK_OK;
  }

  FILE_BASE* search = nullptr;
  FILE_FIND_INFO info;
  rc = zkFileFindFirst(path, pi, &search, &info, destFlags, kAllAttributes);
  if (rc == ZK_AT_END || rc == ZK_FILE_NOT_FOUND) {
    zkFileFindClose(&search);
    return ErrorMessage(ZK_FILE_NOT_FOUND, "No files match \"%s\" in command %s", typed, name);
  }
  if (rc != ZK_OK) {
    zkFileFindClose(&search);
    return ErrorMessage(rc, "Unable to find %s for command %s", typed, name);
  }
  PrintLine("Setting attributes of \"%s\"", typed);
  const std::string dir(path, NameStart(path));
  SetExcludePartition(pi);
  u32 result = ZK_OK;
  for (;;) {
    const char* entry = info.name[0] ? info.name : info.shortName;
    // As in the touch walk, such a name stops the command, and entries already changed stay
    // changed.
    if (!IsDotEntry(entry) && zkFileIsUnsafeEntryName(entry)) {
      result = ErrorMessage(ZK_BAD_ENTRY_NAME, "Refusing directory entry \"%s%s\"", dir.c_str(), entry);
      break;
    }
    if (!IsDotEntry(entry)) {
      std::string full = dir + entry;
      u32 prefix = 0;
      NamePartAndPrefix(full.c_str(), &prefix);
      if (!IsFileExcluded(full.c_str(), info.attributes, prefix)) {
        u32 word = newWord(info.attributes);
        rc = zkFileSetAttributes(full.c_str(), word, pi, destFlags);
        if (rc != ZK_OK) {
          result = ErrorMessage(rc, "Unable to set attributes of \"%s\"", full.c_str());
          break;
        }
        char letters[8];
        AttributeLetters(word, letters);
        PrintLine("\t%5s %s", letters, full.c_str());
      }
    }
    rc = zkFileFindNext(search, &info);
    if (rc == ZK_AT_END) break;
    if (rc != ZK_OK) {
      result = ErrorMessage(rc, "%s", "Error processing files");
      break;
    }
  }
  // Reached from the normal end and from each break, so the search and the exclusion partition are
  // released on both.
  zkFileFindClose(&search);
  SetExcludePartition(nullptr);
  return result;
}
