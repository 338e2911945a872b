/*
 * Text routines behind the command reader: they cut a line into command name and argument, match
 * names, parse yes/no words and numbers, test wildcards, take paths apart and format numbers. No
 * state is kept between calls; results go into storage the caller passes, and a bad input shows in
 * the return value, leaving the error message to the caller. A line goes through ParseCommandLine
 * first, which leaves quotes in the argument; StripEnclosingQuotes or UnquotedArgument then
 * removes them. Path splitting builds on ParseNumber, which itself narrows the result of
 * ParseNumber64.
 */
#include "app/Parsing.h"

#include <cstring>
#include <vector>

#include "engine/core/CodePage.h"

namespace {

char Upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }
bool IsDash(char c) { return c == '-' || c == '_'; }
bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

}  // namespace

// Compares without regard to ASCII case, treating "-" and "_" as equal. A dash in the reference
// may be left out when typing, so "log-file" accepts "LOG_FILE" and "logfile". A dash typed where
// the reference has none fails, and so does an abbreviation, because the reference must be used up
// at the end.
bool MatchCommandName(const char* reference, const char* typed) {
  if (!reference || !typed || !*reference || !*typed) return false;
  while (*typed) {
    if (!*reference) return false;
    if (Upper(*reference) == Upper(*typed) || (IsDash(*reference) && IsDash(*typed))) {
      ++reference;
      ++typed;
    } else if (IsDash(*reference)) {
      ++reference;
    } else {
      return false;
    }
  }
  return *reference == 0;
}

// Answers 0 when a word matched and -1 otherwise; on -1 the value is left untouched, so callers
// must test the result before using it.
int ParseYesNo(const char* text, u8* value) {
  static const char* const yesWords[] = {"yes", "y", "on", "true", "t", "enable", "1"};
  static const char* const noWords[] = {"no", "n", "off", "false", "f", "disable", "0"};
  if (!text || !*text) return -1;
  for (const char* w : yesWords) {
    if (MatchCommandName(w, text)) {
      *value = 1;
      return 0;
    }
  }
  for (const char* w : noWords) {
    if (MatchCommandName(w, text)) {
      *value = 0;
      return 0;
    }
  }
  return -1;
}

// Returns how many characters were read, 0 meaning failure, so a caller finds trailing text at
// text + result. A leading "0" selects octal: "010" gives 8, while "08" reads just the "0" and
// returns 1.
u32 ParseNumber64(const char* text, u64* value) {
  if (value) *value = 0;
  if (!text) return 0;
  const char* p = text;
  bool negative = false;
  if (*p == '-') {
    negative = true;
    ++p;
  }
  const char* afterSign = p;
  u64 base = 10;
  // A hex digit must follow the "0x"; without one, "0xg" is read as the octal number 0 and reading
  // stops at the "x".
  if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X') &&
      ((p[2] >= '0' && p[2] <= '9') || (Upper(p[2]) >= 'A' && Upper(p[2]) <= 'F'))) {
    base = 16;
    p += 2;
  } else if (p[0] == '0') {
    base = 8;
    ++p;
  }
  u64 v = 0;
  for (;;) {
    char c = *p;
    u64 digit;
    if (c >= '0' && c <= '7') {
      digit = static_cast<u64>(c - '0');
    } else if ((c == '8' || c == '9') && base > 8) {
      digit = static_cast<u64>(c - '0');
    } else if (base == 16 && Upper(c) >= 'A' && Upper(c) <= 'F') {
      digit = static_cast<u64>(Upper(c) - 'A' + 10);
    } else {
      break;
    }
    // Any wrap of the 64-bit value is an overflow, not only a smaller result.
    u64 next;
    if (__builtin_mul_overflow(v, base, &next) || __builtin_add_overflow(next, digit, &next)) {
      return 0;
    }
    v = next;
    ++p;
  }
  if (v != 0) {
    char s = Upper(*p);
    // The suffix counts only at the end of a word: "10K" gives 10240 with 3 characters read, but
    // "10KB" gives 10 with 2 read, leaving "KB" to the caller.
    if ((s == 'K' || s == 'M' || s == 'G') && (p[1] == 0 || IsSpace(p[1]))) {
      u64 factor = s == 'K' ? 1024ull : s == 'M' ? 1048576ull : 1073741824ull;
      u64 product;
      if (__builtin_mul_overflow(v, factor, &product)) return 0;
      v = product;
      ++p;
    }
  }
  if (negative) {
    if (p == afterSign) return 0;
    // Two's complement negation. The largest magnitude that passes is 2^63, whose negation equals
    // itself; anything above it negates to a smaller number and is refused.
    u64 negated = 0 - v;
    if (negated < v) return 0;
    v = negated;
  }
  if (p == text) return 0;
  if (value) *value = v;
  return static_cast<u32>(p - text);
}

u32 ParseNumber(const char* text, u32* value) {
  u64 v = 0;
  u32 read = ParseNumber64(text, &v);
  if (value) *value = 0;
  if (read == 0) return 0;
  u32 high = static_cast<u32>(v >> 32);
  u32 low = static_cast<u32>(v);
  // Accepts 0 to 0xFFFFFFFF, or a sign-extended negative down to -2^31. "-1" yields 0xFFFFFFFF,
  // while "-2147483649" has a low half of 0x7FFFFFFF and fails.
  if (!(high == 0 || (high == 0xFFFFFFFFu && (low & 0x80000000u)))) return 0;
  if (value) *value = low;
  return read;
}

namespace {

// The matcher over zero-terminated texts of C; up gives a character's upper case.
template <class C, class Up>
bool MatchName(const C* name, const C* pattern, Up up) {
  const C* n = name;
  const C* p = pattern;
  const C* starName = nullptr;     // where the name stood after the last "*"
  const C* starPattern = nullptr;  // the pattern character after that "*"
  for (;;) {
    if (!*n) {
      while (*p == '*' || *p == '?') ++p;
      return *p == 0;
    }
    // A run of wildcards starting with "*" counts as one star, so the "?" in "*?b" demands no
    // character. The name then moves to the first place where the character after the run occurs.
    if (*p == '*') {
      while (*p == '*' || *p == '?') ++p;
      if (!*p) return true;
      while (*n && up(*n) != up(*p)) ++n;
      if (!*n) return false;
      starName = n;
      starPattern = p;
      continue;
    }
    if (*p && (*p == '?' || up(*p) == up(*n))) {
      ++p;
      ++n;
      continue;
    }
    // On a mismatch only the last star is retried, one occurrence further on. With "aab" and
    // "*ab", the first "a" fails at the second character, then the match restarts from the second
    // "a" and succeeds.
    if (!starPattern) return false;
    n = starName + 1;
    while (*n && up(*n) != up(*starPattern)) ++n;
    if (!*n) return false;
    starName = n;
    p = starPattern;
  }
}

}  // namespace

// An absent or empty pattern matches every name, just as "*" does.
bool WildcardMatchName(const char* name, const char* pattern) {
  if (!pattern || !*pattern || std::strcmp(pattern, "*") == 0) return true;
  if (!name) name = "";
  // UTF-8 names: "?" takes one character, and case goes beyond ASCII.
  if (CpGetApiKind() == CP_KIND_UTF8 && (CpHasHighBytes(name) || CpHasHighBytes(pattern))) {
    const std::vector<u32> n = CpUtf8Characters(name), p = CpUtf8Characters(pattern);
    return MatchName(n.data(), p.data(), CpFoldChar);
  }
  return MatchName(name, pattern, Upper);
}

namespace {

// The partition or drive name a path begins with ("1:", "C:", ":LABEL:"), as the
// path resolver reads one; 0 when there is none. A ":" anywhere else is part of a
// name (ext2 holds such names): splitting there would name another file.
u32 LeadingPrefixLength(const char* path) {
  u32 number = 0;
  const u32 digits = path[0] >= '0' && path[0] <= '9' ? ParseNumber(path, &number) : 0;
  if (digits > 0 && path[digits] == ':') return digits + 1;
  const char c = path[0];
  if (((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')) && path[1] == ':') return 2;
  if (c == ':') {
    const char* close = std::strchr(path + 1, ':');
    // A label needs at least two characters: ":AB:" is a prefix of length 4, ":A:" is none.
    if (close && close - (path + 1) >= 2) return static_cast<u32>(close - path) + 1;
  }
  return 0;
}

// After the last "\" or "/" that follows the prefix.
const char* AfterLastSeparator(const char* from) {
  const char* r = from;
  for (const char* p = from; *p; ++p)
    if (*p == '\\' || *p == '/') r = p + 1;
  return r;
}

}  // namespace

// Points into the path given, without copying. "1:file" yields "file", and a path ending in a
// separator yields an empty string.
const char* LastPathElement(const char* path) {
  if (!path) return path;
  return AfterLastSeparator(path + LeadingPrefixLength(path));
}

const char* NamePartAndPrefix(const char* path, u32* prefixLength) {
  if (prefixLength) *prefixLength = 0;
  if (!path) return path;
  const u32 prefix = LeadingPrefixLength(path);
  if (prefixLength) *prefixLength = prefix;
  return AfterLastSeparator(path + prefix);
}

void FormatNumber(u64 value, char* buffer, u32 size) {
  if (!buffer || size == 0) return;
  buffer[0] = 0;
  if (size == 1) return;
  char digits[24];
  u32 count = 0;
  do {
    digits[count++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value);
  // digits[] holds the number least significant first.
  u32 room = size - 1;
  // Too small a buffer gets "#" throughout instead of cut digits, which would read as a different
  // number.
  if (count > room) {
    std::memset(buffer, '#', room);
    buffer[room] = 0;
    return;
  }
  // Commas are all or nothing. 12345678 needs 10 characters with them: a size of 11 gives
  // "12,345,678", a size of 10 gives "12345678".
  bool commas = count + (count - 1) / 3 <= room;
  u32 out = 0;
  for (u32 i = count; i-- > 0;) {
    buffer[out++] = digits[i];
    if (commas && i > 0 && i % 3 == 0) buffer[out++] = ',';
  }
  buffer[out] = 0;
}

// Returns false for blank lines and comments as well as for unusable buffers. With an argument
// buffer the line itself is modified: it is ended after the argument, or after the name or "="
// when there is none, so commandStart then shows the trimmed command. An overlong name is cut
// silently, an overlong argument is cut and flagged.
bool ParseCommandLine(char* line, char* nameBuffer, u32 nameSize, char* argBuffer, u32 argSize,
                      bool* hasArgument, char** commandStart, bool* argumentTooLong) {
  if (hasArgument) *hasArgument = false;
  if (argumentTooLong) *argumentTooLong = false;
  if (!line || !nameBuffer || nameSize == 0) return false;
  if (argBuffer && argSize == 0) return false;
  char* p = line;
  while (IsSpace(*p)) ++p;
  if (!*p || *p == '#' || *p == ';' || (p[0] == '/' && p[1] == '/')) return false;
  if (commandStart) *commandStart = p;
  char* nameEnd = p;
  while (*nameEnd && *nameEnd != '=' && !IsSpace(*nameEnd)) ++nameEnd;
  u32 nameLength = static_cast<u32>(nameEnd - p);
  if (nameLength > nameSize - 1) nameLength = nameSize - 1;
  std::memcpy(nameBuffer, p, nameLength);
  nameBuffer[nameLength] = 0;
  if (!argBuffer) return true;
  argBuffer[0] = 0;
  char* q = nameEnd;
  while (IsSpace(*q)) ++q;
  if (*q == '=') {
    ++q;
    while (IsSpace(*q)) ++q;
  }
  if (!*q) {
    // No argument: the line ends after the name (or after the "=").
    char* cut = nameEnd;
    if (*cut == '=') {
      ++cut;
    } else {
      char* r = nameEnd;
      while (IsSpace(*r)) ++r;
      if (*r == '=') cut = r + 1;
    }
    *cut = 0;
    return true;
  }
  char* end = q + std::strlen(q);
  while (end > q && IsSpace(end[-1])) --end;
  *end = 0;
  u32 argLength = static_cast<u32>(end - q);
  if (argLength > argSize - 1) {
    argLength = argSize - 1;
    if (argumentTooLong) *argumentTooLong = true;
  }
  std::memcpy(argBuffer, q, argLength);
  argBuffer[argLength] = 0;
  if (hasArgument) *hasArgument = true;
  return true;
}

void StripEnclosingQuotes(const char* text, char* buffer, u32 size) {
  if (!buffer || size == 0) return;
  buffer[0] = 0;
  if (!text) return;
  size_t length = std::strlen(text);
  const char* from = text;
  // Quotes come off only as one enclosing pair. In "a" "b" the same quote also occurs inside, so
  // the text stays whole.
  if (length >= 2 && (text[0] == '"' || text[0] == '\'') && text[length - 1] == text[0] &&
      std::memchr(text + 1, text[0], length - 2) == nullptr) {
    from = text + 1;
    length -= 2;
  }
  if (length > size - 1) length = size - 1;
  std::memcpy(buffer, from, length);
  buffer[length] = 0;
}

// Null stays null, so a command can still tell a missing argument from an empty one.
const char* UnquotedArgument(const char* arg, char* buffer, u32 size) {
  if (!arg) return nullptr;
  StripEnclosingQuotes(arg, buffer, size);
  return buffer;
}

// Quotes a word only if it holds a blank or tab, preferring single quotes unless the word contains
// one. SplitPathArguments joins such words into the text that SplitRest reads.
std::string QuotedWord(const std::string& word) {
  if (word.find_first_of(" \t") == std::string::npos) return word;
  const char quote = word.find('\'') != std::string::npos ? '"' : '\'';
  return quote + word + quote;
}
