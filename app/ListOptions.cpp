/*
 * Prints the listing's table and keeps its running totals, with yes/no commands choosing the
 * columns. Header and rows read the same settings, so these must not change between them or the
 * columns stop lining up. PrintListRow takes a null record as the header; for an entry it first
 * lets PrintRowAtOnce build the whole line, and falls back to printing it in pieces. Both ways
 * must produce the same text, and whichever prints the row also counts it, so totals are reset
 * before a listing and printed after its last row.
 */
#include "app/ListOptions.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "app/Crc32.h"
#include "app/Parsing.h"
#include "engine/core/CodePage.h"
#include "platform/Clock.h"

namespace {

// File times count steps of 100 nanoseconds, so this is half a second.
constexpr u64 kHalfSecond = 5000000;
constexpr u64 kDirectorySize = ~0ULL;
constexpr u32 kUnixStyle = 0x100;
constexpr u32 kNumberBuffer = 40;

// A number in decimal, padded on the left with pad to width characters, as
// printf's "%<width>u" (pad ' ') and "%0<width>u" (pad '0') print it.
char* PutNumber(char* p, unsigned value, int width, char pad) {
  // Room for the ten digits of the largest 32-bit value. They come out last digit first and are
  // copied in reverse.
  char digits[12];
  int n = 0;
  // The body runs before the test, so a value of 0 still yields one digit.
  do {
    digits[n++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value);
  // The width is a minimum: 7 at width 2 becomes "07", while a five-digit year at width 4 keeps
  // all its digits.
  for (int i = n; i < width; ++i) *p++ = pad;
  while (n) *p++ = digits[--n];
  // Returns the place after the last character and writes no terminator; the caller adds its own.
  return p;
}

}  // namespace

void FormatFileTime(u64 fileTime, char* buffer) {
  // Set first, so that a time of 0 or a failed conversion leaves an empty text.
  buffer[0] = 0;
  if (fileTime == 0) return;
  // The seconds field drops the fraction, so adding half a second beforehand rounds to the
  // nearest: 12:00:59.7 shows as 12:01:00, with the carry worked out by the conversion.
  u64 rounded = fileTime + kHalfSecond;
  FILETIME utc{static_cast<DWORD>(rounded), static_cast<DWORD>(rounded >> 32)};
  FILETIME local{};
  SYSTEMTIME st{};
  if (!FileTimeToLocalFileTime(&utc, &local)) return;
  if (!FileTimeToSystemTime(&local, &st)) return;
  // "%4u/%02u/%02u %02u:%02u:%02u", cut to 19 characters; written digit by digit,
  // as this runs several times a listed entry. ("%02u" prints what "%02.0f" of the
  // same whole number would.)
  char text[64];
  char* p = text;
  p = PutNumber(p, st.wYear, 4, ' ');
  *p++ = '/';
  p = PutNumber(p, st.wMonth, 2, '0');
  *p++ = '/';
  p = PutNumber(p, st.wDay, 2, '0');
  *p++ = ' ';
  p = PutNumber(p, st.wHour, 2, '0');
  *p++ = ':';
  p = PutNumber(p, st.wMinute, 2, '0');
  *p++ = ':';
  p = PutNumber(p, st.wSecond, 2, '0');
  size_t n = static_cast<size_t>(p - text);
  // Four year digits make exactly 19 characters. A five-digit year makes 20 and loses the last
  // digit of its seconds, which keeps the caller's 20-byte buffer from overflowing.
  if (n > 19) n = 19;
  std::memcpy(buffer, text, n);
  buffer[n] = 0;
}

void AttributeLetters(u32 attributes, char* buffer) {
  char* p = buffer;
  if (attributes & kUnixStyle) {
    // A UNIX-style entry carries its mode in the upper 16 bits. For 0x41ED0100 the mode is 0x41ED,
    // which gives "D755" and a blank in the place of the "R".
    const u32 mode = attributes >> 16;
    switch (mode & 0xF000) {
      case 0x1000: *p++ = 'F'; break;
      case 0x2000: *p++ = 'C'; break;
      case 0x4000: *p++ = 'D'; break;
      case 0x6000: *p++ = 'B'; break;
      case 0xA000: *p++ = 'L'; break;
      case 0xC000: *p++ = 'S'; break;
      // Other types, regular files (0x8000) among them, leave a blank so that the permission
      // digits stay in their place.
      default: *p++ = ' '; break;
    }
    *p++ = static_cast<char>('0' + ((mode >> 6) & 7));
    *p++ = static_cast<char>('0' + ((mode >> 3) & 7));
    *p++ = static_cast<char>('0' + (mode & 7));
    *p++ = (attributes & 0x1000) ? 'R' : ' ';
  } else {
    // These letters are packed without gaps, so 0x21 gives "RA"; the caller's field width aligns
    // them.
    if (attributes & 0x01) *p++ = 'R';
    if (attributes & 0x02) *p++ = 'H';
    if (attributes & 0x04) *p++ = 'S';
    if (attributes & 0x10) *p++ = 'D';
    if (attributes & 0x20) *p++ = 'A';
    // Bit 0x200 alone gives no letter; both bits must be set.
    if ((attributes & 0x200) && (attributes & 0x40)) *p++ = 'C';
  }
  *p = 0;
}

// OUTPUT_LOG is a virtual base, so this initialiser counts only when a LIST_OPTIONS is itself the
// complete object; a class derived from it initialises OUTPUT_LOG in its own constructor.
LIST_OPTIONS::LIST_OPTIONS() : OUTPUT_LOG(nullptr) {}

LIST_OPTIONS::~LIST_OPTIONS() {
  // This class owns the CRC object even though the listing code allocates it. It may still be null
  // here, which delete accepts.
  delete crc;
  crc = nullptr;
}

u32 LIST_OPTIONS::ColumnSetting(const char* arg, u8* setting, const char* emptyText,
                                const char* badText) {
  // A command given without an argument switches its column on. An empty or unreadable argument is
  // an error and leaves the setting as it was.
  if (!arg) {
    *setting = 1;
    return ZK_OK;
  }
  if (!*arg) return ErrorMessage(ZK_STATUS_955, "%s", emptyText);
  // Parsed into a local first, so a refused argument cannot disturb the setting.
  u8 yes = 0;
  if (ParseYesNo(arg, &yes) != 0) {
    return ErrorMessage(ZK_STATUS_955, "\"%s\" is not a valid argument for %s command",
                        arg, badText);
  }
  *setting = yes;
  return ZK_OK;
}

u32 LIST_OPTIONS::CmdComputeCrc(const char* arg) {
  return ColumnSetting(arg, &showCrc, "CRC command must specify yes/no", "CRC");
}
u32 LIST_OPTIONS::CmdCreateDate(const char* arg) {
  return ColumnSetting(arg, &showCreate, "CreateDate command must specify yes/no", "CreateDate");
}
u32 LIST_OPTIONS::CmdModifyDate(const char* arg) {
  return ColumnSetting(arg, &showModify, "ModifyDate command must specify yes/no", "ModifyDate");
}
u32 LIST_OPTIONS::CmdAccessDate(const char* arg) {
  return ColumnSetting(arg, &showAccess, "AccessDate command must specify yes/no", "AccessDate");
}
u32 LIST_OPTIONS::CmdShowAttributes(const char* arg) {
  return ColumnSetting(arg, &showAttributes, "Attribute command must specify yes/no", "Attribute");
}
u32 LIST_OPTIONS::CmdShortName(const char* arg) {
  const char* name = CommandName("Short-Name");
  // The empty argument is handled here because its message contains the name from CommandName; the
  // empty text passed on below is therefore not printed.
  if (arg && !*arg) {
    return ErrorMessage(ZK_STATUS_955, "%s command must specify yes/no", name);
  }
  return ColumnSetting(arg, &showShortName, "", name);
}

void LIST_OPTIONS::ResetListTotals() {
  filesListed = 0;
  dirsListed = 0;
  bytesListed = 0;
}

void LIST_OPTIONS::PrintListTotals() {
  char bytes[kNumberBuffer];
  FormatNumber(bytesListed, bytes, sizeof bytes);
  PrintLine("Listed %u directories, %u files with a combined size of %s bytes", dirsListed,
            filesListed, bytes);
}

void LIST_OPTIONS::PrintListRow(const LIST_RECORD* r) {
  if (!r) {
    if (showModify) {
      PrintRowBegin("%-19.19s", "Modification Time");
    } else {
      // The row is opened even without its first column, so that the pieces after it have a row to
      // continue.
      PrintRowBegin("%s", "");
    }
    if (showCreate) PrintRowMore("|%-19.19s", "Creation Time");
    if (showAccess) PrintRowMore("|%-19.19s", "Last Access Time");
    PrintRowMore("|%-15.15s", "Size");
    if (showAttributes) PrintRowMore("|%-5.5s", "Attributes");
    if (showCrc) PrintRowMore("|%-8.8s", "CRC");
    if (showShortName) PrintRowMore("|%-12s", "Short Name");
    PrintEnd("%s", "|Path/File Name");
    return;
  }
  // A refused row has been neither printed nor counted, so the code below can start it afresh.
  if (RowAtOnce() && PrintRowAtOnce(r)) return;
  char text[20];
  if (showModify) {
    FormatFileTime(r->modificationTime, text);
    PrintRowBegin("%19s", text);
  } else {
    PrintRowBegin("%s", "");
  }
  if (showCreate) {
    FormatFileTime(r->creationTime, text);
    PrintRowMore(" %19s", text);
  }
  if (showAccess) {
    FormatFileTime(r->accessTime, text);
    PrintRowMore(" %19s", text);
  }
  // Tested before isFile, so a record with this size shows "<DIR>" and adds nothing to the byte
  // total.
  if (r->size == kDirectorySize) {
    PrintRowMore(" %-15s", "<DIR>");
  } else if (r->isFile) {
    char number[kNumberBuffer];
    FormatNumber(r->size, number, sizeof number);
    PrintRowMore(" %15s", number);
    bytesListed += r->size;
  } else {
    PrintRowMore(" %15s", "");
  }
  if (showAttributes) {
    char letters[8];
    AttributeLetters(r->attributes, letters);
    PrintRowMore(" %5s", letters);
  }
  // Padded to 12 characters, not bytes: an 8.3 name in UTF-8 may take more bytes.
  std::string shortName = r->shortName ? r->shortName : "";
  // The result holds one element more than the name has characters. A name of 8 characters in 9
  // bytes thus still gets 4 blanks, where a printf width would count bytes and add 3.
  const size_t chars = CpUtf8Characters(shortName.c_str()).size() - 1;
  if (chars < 12) shortName.append(12 - chars, ' ');
  if (!r->isFile) {
    ++dirsListed;
    if (showCrc) PrintRowMore(" %8s", "");
    if (showShortName) PrintRowMore(" %s", shortName.c_str());
    const char* sep = (r->attributes & kUnixStyle) ? "/" : "\\";
    size_t n = std::strlen(r->name);
    // A name that already ends in the separator, such as a root, does not get a second one.
    if (n > 0 && r->name[n - 1] == sep[0]) sep = "";
    PrintEnd(" %s%s%s", r->prefix, r->name, sep);
  } else {
    ++filesListed;
    // A file that could not be read (errors ignored) shows no CRC at all.
    if (showCrc && r->crcKnown) {
      PrintRowMore(" %08x", r->crc);
    } else if (showCrc) {
      PrintRowMore(" %8s", "");
    }
    if (showShortName) PrintRowMore(" %s", shortName.c_str());
    PrintEnd(" %s%s", r->prefix, r->name);
  }
}

namespace {

// printf's "%<width>s" (right) and "%-<width>s" (left) of a text.
void PutField(std::string& row, const char* text, size_t width, bool left) {
  // The width is a minimum here too: "12" at width 5 gets three blanks, and a longer text is kept
  // whole.
  const size_t n = std::strlen(text);
  if (!left && n < width) row.append(width - n, ' ');
  row.append(text, n);
  if (left && n < width) row.append(width - n, ' ');
}

bool Plain(const std::string& text) {
  for (char c : text)
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  return true;
}

}  // namespace

// The row of PrintListRow's pieces put together here and written at once: a
// listing prints one for every entry.
bool LIST_OPTIONS::PrintRowAtOnce(const LIST_RECORD* r) {
  // The string is a member, so its storage can be reused from row to row.
  std::string& row = rowText;
  row.clear();
  char text[20];
  platform::ZoneBiasHold oneZone;   // the row's times under one reading of the zone
  if (showModify) {
    FormatFileTime(r->modificationTime, text);
    PutField(row, text, 19, false);
  }
  if (showCreate) {
    FormatFileTime(r->creationTime, text);
    row += ' ';
    PutField(row, text, 19, false);
  }
  if (showAccess) {
    FormatFileTime(r->accessTime, text);
    row += ' ';
    PutField(row, text, 19, false);
  }
  row += ' ';
  if (r->size == kDirectorySize) {
    PutField(row, "<DIR>", 15, true);
  } else if (r->isFile) {
    char number[kNumberBuffer];
    FormatNumber(r->size, number, sizeof number);
    PutField(row, number, 15, false);
  } else {
    PutField(row, "", 15, false);
  }
  if (showAttributes) {
    char letters[8];
    AttributeLetters(r->attributes, letters);
    row += ' ';
    PutField(row, letters, 5, false);
  }
  if (showCrc) {
    row += ' ';
    // A directory, or a file whose CRC is not known, gets eight blanks so that the columns after
    // it stay aligned.
    if (r->isFile && r->crcKnown) {
      char hex[12];
      std::snprintf(hex, sizeof hex, "%08x", r->crc);
      row += hex;
    } else {
      PutField(row, "", 8, false);
    }
  }
  if (showShortName) {
    // Padded to 12 characters; plain text has a byte a character.
    row += ' ';
    // Padding by bytes is enough: a row holding any byte from 0x80 up is given up below, and
    // PrintListRow then pads it by characters.
    PutField(row, r->shortName ? r->shortName : "", 12, true);
  }
  row += ' ';
  // "%s" of none prints "(null)".
  row += r->prefix ? r->prefix : "(null)";
  row += r->name ? r->name : "(null)";
  if (!r->isFile && r->name) {
    const char sep = (r->attributes & kUnixStyle) ? '/' : '\\';
    const size_t n = std::strlen(r->name);
    if (!(n > 0 && r->name[n - 1] == sep)) row += sep;
  } else if (!r->isFile) {
    row += (r->attributes & kUnixStyle) ? '/' : '\\';
  }
  // Text from 0x80 takes its console form piece by piece: the pieces' way.
  if (!Plain(row)) return false;
  // The totals change only after the last point where the row can be refused; counted earlier, a
  // refused row would be counted again by the pieces.
  if (r->isFile) {
    ++filesListed;
    // Keeps the byte total equal to that of the pieces, which skip a file whose size is all ones.
    if (r->size != kDirectorySize) bytesListed += r->size;
  } else {
    ++dirsListed;
  }
  PrintRowText(row.c_str(), row.size());
  return true;
}

