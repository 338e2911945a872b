// FAT long and short names.
#include "fs/fat/FatName.h"

#include <cstring>
#include <new>

#include "engine/core/CodePage.h"

namespace {

// The 13 UTF-16 places of a long-name entry.
constexpr u8 kLfnPlaces[LFN_CHARS_PER_ENTRY] = {1, 3, 5, 7, 9, 14, 16, 18, 20, 22, 24, 28, 30};

// Gives the double-byte answer and the page number from one query, so that a whole scan with
// CharLen uses one code page. codePage may be null.
bool ApiIsDbcs(u32* codePage) {
  u32 cp = CpGetApiCodePage();
  if (codePage) *codePage = cp;
  return CpIsDbcsCodePage(cp);
}

// Puts the place together from single bytes, low byte first, because most places lie at odd
// offsets. Bytes 0x41 0x00 give 0x0041.
u16 PlaceAt(const u8* entry, u32 j) {
  const u8* p = entry + kLfnPlaces[j];
  return static_cast<u16>(p[0] | (p[1] << 8));
}

// Byte length of the character at p (1, or 2 for a lead byte with its trail).
u32 CharLen(const char* p, bool dbcs, u32 cp) {
  // A lead byte right before the NUL counts as one byte, so a loop that steps by this length can't
  // jump over the end of the string.
  if (dbcs && CpIsLeadByte(static_cast<u8>(*p), cp) && p[1] != 0) return 2;
  return 1;
}

// dest needs room for count + 1 bytes, as the NUL is added here and src need not have one at that
// place.
void CopyBytes(char* dest, const char* src, u32 count) {
  std::memcpy(dest, src, count);
  dest[count] = 0;
}

}  // namespace

// Steps by whole characters, because the trail byte of a double-byte character can have the value
// of a plain one such as '\\' and must not count as a hit.
const char* DbcsStrChr(const char* text, char c) {
  if (!text) return nullptr;
  u32 cp = 0;
  bool dbcs = ApiIsDbcs(&cp);
  for (const char* p = text; *p; p += CharLen(p, dbcs, cp))
    if (*p == c && CharLen(p, dbcs, cp) == 1) return p;
  // The loop stops before the NUL, so a search for 0 is answered here with the place of the
  // terminator, as strchr does.
  return c == 0 ? text + std::strlen(text) : nullptr;
}

// Walks forward and remembers the last hit, since a byte read from the end can't be told to be a
// trail byte. A search for 0 gives null here, unlike DbcsStrChr.
const char* DbcsStrRChr(const char* text, char c) {
  if (!text) return nullptr;
  u32 cp = 0;
  bool dbcs = ApiIsDbcs(&cp);
  const char* found = nullptr;
  for (const char* p = text; *p; p += CharLen(p, dbcs, cp))
    if (*p == c && CharLen(p, dbcs, cp) == 1) found = p;
  return found;
}

bool DbcsIsChar(const char* position, char c) {
  if (!position || *position != c) return false;
  u32 cp = 0;
  bool dbcs = ApiIsDbcs(&cp);
  // A lead byte that happens to equal c is only half of a character, so it is no match.
  return !(dbcs && CpIsLeadByte(static_cast<u8>(*position), cp));
}

// Gives start itself when there is nothing before the position, so a caller that shortens a string
// with it can't run below its beginning.
const char* DbcsCharPrev(const char* start, const char* position, u32 codePage) {
  if (!start || !position || position <= start) return start;
  if (!CpIsDbcsCodePage(codePage)) return position - 1;
  // Walk from the start: a byte before the position may be a trail byte.
  const char* p = start;
  const char* prev = start;
  while (p < position) {
    prev = p;
    // The test against position keeps the walk from jumping past it. For a lead byte, its trail
    // and 'a' with position 3, p goes 0, 2, 3 and the result is start + 2.
    p += (CpIsLeadByte(static_cast<u8>(*p), codePage) && p + 1 < position) ? 2 : 1;
  }
  return prev;
}

const u16* WideStrChr(const u16* text, u16 c) {
  if (!text) return nullptr;
  for (const u16* p = text;; ++p) {
    // Compared before the end test, so a search for 0 finds the terminator.
    if (*p == c) return p;
    if (*p == 0) return nullptr;
  }
}

const u16* WideStrRChr(const u16* text, u16 c) {
  if (!text) return nullptr;
  const u16* found = nullptr;
  // The loop ends at the NUL without comparing it, so a search for 0 gives null here, unlike
  // WideStrChr.
  for (const u16* p = text; *p; ++p)
    if (*p == c) found = p;
  return found;
}

bool WideIsChar(const u16* position, u16 c) { return position && *position == c; }

// Null counts as an empty string.
u32 WideStrLen(const u16* text) {
  u32 n = 0;
  if (text)
    while (text[n]) ++n;
  return n;
}

// Only a drive letter and ":" at the very start: a name that ends in ":" is no
// prefix, and skipping it would name a file from the root.
template <class CHAR>
static const CHAR* AfterPrefix(const CHAR* path) {
  // Null comes back as null. Below, path[1] is read only after a letter in path[0], so an empty
  // path is not read past its NUL.
  if (!path) return path;
  const bool letter = (path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z');
  return letter && path[1] == ':' ? path + 2 : path;
}

const char* SkipPathPrefix(const char* path) { return AfterPrefix(path); }
const u16* wSkipPathPrefix(const u16* path) { return AfterPrefix(path); }

// Fills the 11 places with blanks and writes the base from place 0 and the extension from place 8.
// "ab.c" gives "AB", six blanks, "C" and two blanks, and returns 3, since neither the dot nor the
// blanks count.
u32 MakeDirEntryName(const char* dotted, u8* out11, u32 attrFlags) {
  if (!out11) return 0;
  // Done before the test of dotted, so a null name still leaves a defined, blank form.
  std::memset(out11, ' ', 11);
  if (!dotted) return 0;
  const bool label = (attrFlags & 0x08) != 0;
  const char* s = dotted;
  if (!label) {
    // One leading backslash and whatever stands up to the first colon are dropped. A label skips
    // this step and keeps such characters.
    if (*s == '\\') ++s;
    const char* colon = std::strchr(s, ':');
    if (colon) s = colon + 1;
    // The dot entries keep their dots.
    if (std::strcmp(s, ".") == 0 || std::strcmp(s, "..") == 0) {
      u32 n = static_cast<u32>(std::strlen(s));
      std::memcpy(out11, s, n);
      return n;
    }
  }
  u32 cp = 0;
  const bool dbcs = ApiIsDbcs(&cp);
  u32 pos = 0;
  u32 placed = 0;
  // Ends at the next backslash or when all 11 places are filled. Without a dot the base runs on
  // into the extension places, which is how an undotted name of eleven characters is stored.
  while (*s && *s != '\\' && pos <= 10) {
    u8 b = static_cast<u8>(*s);
    // In a label the dot is an ordinary character and takes a place of its own.
    if (b == '.' && !label) {
      pos = 8;
      ++s;
      continue;
    }
    if (dbcs && CpIsLeadByte(b, cp)) {
      if (s[1] != 0 && pos < 9) {
        out11[pos++] = b;
        out11[pos++] = static_cast<u8>(s[1]);
        placed += 2;
      } else {
        out11[pos++] = '_';
        ++placed;
      }
      // A lead byte at the end of the string steps by one only, so that the loop still meets the
      // NUL.
      s += s[1] ? 2 : 1;
      continue;
    }
    // Only a to z are raised here. Bytes from 0x80 up go in unchanged, so a caller that wants them
    // in upper case must convert them first, as AddLongName does.
    if (b >= 'a' && b <= 'z') b = static_cast<u8>(b - 'a' + 'A');
    out11[pos++] = b;
    ++placed;
    ++s;
  }
  // 0xE5 in the first place would read as a deleted entry.
  if (out11[0] == FAT_DELETED_MARK) out11[0] = FAT_E5_STORED;
  return placed;
}

// Judges one byte alone. Dots and blanks pass, and so do bytes from 128 up; the number and place
// of dots is checked by IsValidShortName and the pairing of lead bytes by IsValidShortNameChars.
bool IsShortNameChar(u8 c) {
  if (c >= 128) return true;
  if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return true;
  // strchr also finds the terminator of its list, so 0 has to be ruled out first.
  return c != 0 && std::strchr(" !#$%&'()-.^_{}~@`", c) != nullptr;
}

// An empty name passes, as there is no character to refuse; IsValidShortName turns it away itself.
bool IsValidShortNameChars(const char* name) {
  if (!name) return false;
  u32 cp = 0;
  const bool dbcs = ApiIsDbcs(&cp);
  for (const char* p = name; *p;) {
    u8 b = static_cast<u8>(*p);
    if (b < 0x80) {
      if (!IsShortNameChar(b)) return false;
      ++p;
    } else if (dbcs && CpIsLeadByte(b, cp)) {
      if (!p[1]) return false;   // a lead byte without its trail
      // The trail byte is skipped unchecked, because it may have the value of a character that is
      // forbidden on its own.
      p += 2;
    } else {
      ++p;
    }
  }
  return true;
}

// Accepts at most one dot, with 1 to 8 bytes before it and 0 to 3 after it. "README.TXT" has
// length 10, base 6 and ext 10 - 6 - 1 = 3. Lengths are in bytes, so a double-byte character
// counts twice.
bool IsValidShortName(const char* name, bool allowEleven) {
  if (!name || !*name) return false;
  const char* dot = DbcsStrChr(name, '.');
  u32 len = static_cast<u32>(std::strlen(name));
  // Eleven bytes without a dot are the undotted directory form, taken only when the caller allows
  // it.
  if (!dot) return len <= (allowEleven ? 11u : 8u) && IsValidShortNameChars(name);
  if (DbcsStrChr(dot + 1, '.')) return false;
  u32 base = static_cast<u32>(dot - name);
  u32 ext = len - base - 1;
  // A name must not begin with its dot: the entry would start with a blank.
  if (base == 0 || base > 8 || ext > 3) return false;
  return IsValidShortNameChars(name);
}

bool wIsValidShortName(const u16* name, bool allowEleven) {
  if (!name) return false;
  // 8 + 1 + 3 characters are the most a dotted short name can have. At up to two bytes each they
  // need 24 bytes and a NUL, which fits in oem.
  if (WideStrLen(name) > 12) return false;
  char oem[SHORT_NAME_DOTTED * 2 + 2];
  CpConvertString(CP_KIND_DOS, oem, CP_KIND_UTF16, name, sizeof oem);
  return IsValidShortName(oem, allowEleven);
}

// Takes what a short name may hold and six more characters. Everything above 127 passes, so
// surrogate halves are not checked for being paired.
bool IsLongNameChar(u16 c) {
  if (c > 127) return true;
  if (IsShortNameChar(static_cast<u8>(c))) return true;
  return c != 0 && std::strchr("+,;=[]", static_cast<char>(c)) != nullptr;
}

bool wIsValidLongName(const u16* name) {
  if (!name || !*name) return false;
  // "." and ".." name a directory and its parent, never an entry of their own.
  if (name[0] == '.' && (name[1] == 0 || (name[1] == '.' && name[2] == 0))) return false;
  u32 n = 0;
  // The length is tested inside the loop, so the check gives up at the 256th character however
  // long the string is.
  for (; name[n]; ++n)
    if (n >= LFN_MAX_CHARS || !IsLongNameChar(name[n])) return false;
  return true;
}

// Works in steps: upper case, conversion to the OEM page, replacing and dropping characters, then
// cutting to 8 and 3 bytes with "~1" where something was lost. "Long File Name.text" becomes
// "LONGFILENAME.TEXT" and then "LONGFI~1.TEX".
ZKSTATUS wBuildBasisName(const u16* longName, char* basis, bool* caseDiffers, bool* lossy) {
  if (!longName || !basis) return ZK_BAD_PARAMETER;
  u16 upper[LFN_MAX_CHARS + 2];
  u32 n = 0;
  // Copies at most 256 characters, so the NUL written after the loop falls at the latest into the
  // last of the 257 places.
  while (longName[n] && n < LFN_MAX_CHARS + 1) {
    upper[n] = longName[n];
    ++n;
  }
  upper[n] = 0;
  CpStrUpr(CP_KIND_UTF16, upper);
  // True when raising the name to upper case changed any character. It is taken before the
  // conversion, so it concerns case alone.
  bool differs = false;
  for (u32 i = 0; i < n; ++i)
    if (upper[i] != longName[i]) differs = true;
  if (caseDiffers) *caseDiffers = differs;

  char oem[258];
  CpConvertString(CP_KIND_DOS, oem, CP_KIND_UTF16, upper, 257);
  // Ends the string even if the conversion filled its 257 bytes without a NUL.
  oem[257] = 0;

  u32 cp = 0;
  const bool dbcs = ApiIsDbcs(&cp);
  bool isLossy = false;
  for (char* p = oem; *p; p += CharLen(p, dbcs, cp)) {
    // These characters have no place in a short name. Only single-byte characters are tested, so
    // that a trail byte isn't overwritten with '_'.
    if (CharLen(p, dbcs, cp) == 1 && std::strchr("+,;=?[]", *p)) {
      *p = '_';
      isLossy = true;
    }
  }
  // Blanks and every dot but the last (with something kept before it) go.
  const char* lastDot = DbcsStrRChr(oem, '.');
  char kept[258];
  u32 k = 0;
  for (const char* p = oem; *p;) {
    u32 cl = CharLen(p, dbcs, cp);
    if (cl == 1 && *p == ' ') {
      isLossy = true;
    } else if (cl == 1 && *p == '.') {
      // Only the last dot can separate an extension, and only with a base before it: "a.b.c" gives
      // "AB.C", while ".profile" gives "PROFILE". A dropped dot counts as a loss and leads to a
      // numeric tail.
      if (p == lastDot && k > 0)
        kept[k++] = '.';
      else
        isLossy = true;
    } else {
      // Copies the character whole, so a double-byte character is never cut in two.
      for (u32 j = 0; j < cl; ++j) kept[k++] = p[j];
    }
    p += cl;
  }
  kept[k] = 0;

  const char* dot = DbcsStrChr(kept, '.');
  u32 baseLen = dot ? static_cast<u32>(dot - kept) : k;
  const char* ext = dot ? dot + 1 : kept + k;
  u32 extLen = static_cast<u32>(std::strlen(ext));

  // The first 8 bytes of the base, never splitting a double-byte character; the
  // byte lengths of its characters are kept for the tail.
  u32 charStart[9];
  u32 chars = 0;
  u32 b = 0;
  while (b < baseLen) {
    u32 cl = CharLen(kept + b, dbcs, cp);
    // Stops before a character that would cross the 8-byte limit, so taken can be 7 when a
    // double-byte character begins at byte 7.
    if (b + cl > 8) break;
    charStart[chars++] = b;
    b += cl;
  }
  u32 taken = b;
  // The tail is added when the base or the extension was cut or a character was lost, since
  // different long names could then give the same short one.
  const bool tail = baseLen > 8 || extLen > 3 || isLossy;
  char out[SHORT_NAME_DOTTED + 4];
  if (tail) {
    u32 keep = taken;
    // Up to 6 bytes leave room for "~1". With eight single bytes the loop steps back from start 7
    // to start 6, so keep is 6 and the result has exactly 8 bytes.
    if (taken > 6) {
      // Drop whole characters from the end until two bytes are free.
      u32 c = chars;
      while (c > 0 && taken - charStart[c - 1] < 2) --c;
      keep = c > 0 ? charStart[c - 1] : 0;
      if (taken - keep < 2) keep = 0;
      // keep must leave room: base + "~1" at most 8 bytes.
      while (keep + 2 > 8 && c > 0) keep = charStart[--c];
    }
    CopyBytes(out, kept, keep);
    std::strcat(out, "~1");
  } else {
    CopyBytes(out, kept, taken);
  }
  if (extLen > 0) {
    u32 e = 0;
    while (e < extLen) {
      u32 cl = CharLen(ext + e, dbcs, cp);
      // The extension is cut by whole characters too: two double-byte characters make 4 bytes, and
      // only the first of them is kept.
      if (e + cl > 3) break;
      e += cl;
    }
    u32 o = static_cast<u32>(std::strlen(out));
    out[o] = '.';
    CopyBytes(out + o + 1, ext, e);
  }
  // At most 8 + 1 + 3 bytes and the NUL, which is the SHORT_NAME_DOTTED the caller must provide.
  std::strcpy(basis, out);
  // Reports the tail, so it is true for a name that was merely too long as well as for one with
  // replaced characters.
  if (lossy) *lossy = tail;
  return ZK_OK;
}

// Counts up the digits after the last '~' of the base and leaves the extension alone. On false the
// name is unchanged, because it is written only once the new base is complete.
bool IncrementNumericTail(char* name) {
  if (!name) return false;
  u32 cp = 0;
  const bool dbcs = ApiIsDbcs(&cp);
  const char* dotp = DbcsStrChr(name, '.');
  u32 baseLen = dotp ? static_cast<u32>(dotp - name) : static_cast<u32>(std::strlen(name));
  char rest[SHORT_NAME_DOTTED + 2];
  // The dot and the extension are saved first, since the new base is copied over them in name.
  std::strncpy(rest, name + baseLen, sizeof rest - 1);
  rest[sizeof rest - 1] = 0;
  char base[SHORT_NAME_DOTTED + 4];
  if (baseLen > 8) return false;
  CopyBytes(base, name, baseLen);

  const char* tilde = DbcsStrRChr(base, '~');
  if (!tilde) {
    // Keep the base within 8 bytes with its tail.
    u32 len = baseLen;
    // Takes off whole characters until two bytes are free: "ABCDEFGH" goes from 8 to 6 bytes and
    // becomes "ABCDEF~1".
    while (len + 2 > 8) {
      const char* prev = DbcsCharPrev(base, base + len, cp);
      len = static_cast<u32>(prev - base);
    }
    base[len] = 0;
    std::strcat(base, "~1");
    std::strcpy(name, base);
    std::strcat(name, rest);
    return true;
  }
  u32 t = static_cast<u32>(tilde - base);
  // A '~' at the very end of the base has no number to count up.
  if (t + 1 >= baseLen) return false;
  char digits[9];
  CopyBytes(digits, base + t + 1, baseLen - t - 1);
  u32 nd = baseLen - t - 1;
  for (u32 i = 0; i < nd; ++i)
    if (digits[i] < '0' || digits[i] > '9') return false;
  bool carry = true;
  // Adds one from the last digit leftwards and stops when there is no carry: "~19" turns 9 into 0
  // and 1 into 2, giving "~20".
  for (u32 i = nd; i-- > 0 && carry;) {
    if (digits[i] == '9') {
      digits[i] = '0';
    } else {
      ++digits[i];
      carry = false;
    }
  }
  char nb[SHORT_NAME_DOTTED + 4];
  if (carry) {
    // With at most one byte before the '~' nothing could be given up without emptying the base, so
    // the sequence ends.
    if (t <= 1) return false;
    // The tail gains a digit; the character before the '~' gives way.
    const char* prev = dbcs ? DbcsCharPrev(base, base + t, cp) : base + t - 1;
    u32 cut = static_cast<u32>(prev - base);
    CopyBytes(nb, base, cut);
    // The digits are all zeros by now, so a 1 before them gives the next number: "ABCDEF~9" has
    // digits "0" and cut 5 and becomes "ABCDE~10". A shorter base gives up a character as well.
    std::strcat(nb, "~1");
    std::strcat(nb, digits);
  } else {
    CopyBytes(nb, base, t + 1);
    std::strcat(nb, digits);
  }
  std::strcpy(name, nb);
  std::strcat(name, rest);
  return true;
}

// Rotates the sum right by one bit and adds the next byte modulo 256, so the order of the bytes
// matters. It runs over the stored form, in which a leading 0xE5 is already 0x05; writer and
// readers must both use that form.
u8 LfnChecksum(const u8* name11) {
  u8 sum = 0;
  if (!name11) return 0;
  for (u32 i = 0; i < 11; ++i) sum = static_cast<u8>(((sum & 1) << 7) + (sum >> 1) + name11[i]);
  return sum;
}

ZKSTATUS BuildLfnEntries(const u16* longName, const char* shortName, u8** entries, u32* count) {
  if (!entries) return ZK_BAD_PARAMETER;
  *entries = nullptr;
  if (!count || !longName || !shortName) return ZK_BAD_PARAMETER;
  *count = 0;
  u32 len = WideStrLen(longName);
  if (len == 0 || len > LFN_MAX_CHARS) return ZK_BAD_PARAMETER;
  u8 name11[11];
  MakeDirEntryName(shortName, name11, 0);
  const u8 sum = LfnChecksum(name11);
  // The closing NUL takes a place too. For 20 characters n is 21 and (21 + 12) / 13 gives 2
  // pieces.
  const u32 n = len + 1;
  const u32 pieces = (n + LFN_CHARS_PER_ENTRY - 1) / LFN_CHARS_PER_ENTRY;
  u8* a = new (std::nothrow) u8[pieces * FAT_DIR_ENTRY_BYTES];
  if (!a) return ZK_NO_MEMORY;
  // Bytes 12, 26 and 27 aren't written below and stay zero; the readers refuse a piece whose byte
  // 12 is not zero.
  std::memset(a, 0, pieces * FAT_DIR_ENTRY_BYTES);
  for (u32 p = 1; p <= pieces; ++p) {
    // The pieces lie in reverse, with piece 1 directly before the short entry. Two pieces are
    // stored with the ordinals 0x42 and 0x01.
    u8* e = a + (pieces - p) * FAT_DIR_ENTRY_BYTES;
    e[0] = static_cast<u8>(p | (p == pieces ? LFN_LAST_PIECE : 0));
    e[11] = FAT_ATTR_LONG_NAME;
    e[13] = sum;
    for (u32 j = 0; j < LFN_CHARS_PER_ENTRY; ++j) {
      u32 idx = (p - 1) * LFN_CHARS_PER_ENTRY + j;
      // After the name comes one NUL, and the places left over are filled with 0xFFFF.
      u16 v = idx < len ? longName[idx] : (idx == len ? 0 : 0xFFFF);
      e[kLfnPlaces[j]] = static_cast<u8>(v);
      e[kLfnPlaces[j] + 1] = static_cast<u8>(v >> 8);
    }
  }
  *entries = a;
  *count = pieces;
  return ZK_OK;
}

// Start with *ordinal 1. On ZK_PREVIOUS_SECTOR the ordinal already names the next piece wanted, so
// the caller calls again with the same name buffer and the last index of the sector before. A
// negative index gives that result at once.
ZKSTATUS ReadLfnBackward(const u8* entries, s32 index, u32* ordinal, u16* name, u8 checksum) {
  if (!entries || !ordinal || !name || index >= 64) return ZK_BAD_PARAMETER;
  while (index >= 0) {
    const u8* e = entries + static_cast<u32>(index) * FAT_DIR_ENTRY_BYTES;
    const u32 k = *ordinal;
    // Also bounds the writes: piece 20 fills places 247 to 259 and its NUL goes to 260, the last
    // of LFN_NAME_BUFFER.
    if (k < 1 || k > LFN_MAX_ORDINAL) return ZK_NO_NAME;
    if (e[0] == FAT_DELETED_MARK || e[0] == 0 || e[11] != FAT_ATTR_LONG_NAME ||
        (e[0] & LFN_ORDINAL_MASK) != k || e[12] != 0 || e[13] != checksum)
      return ZK_NO_NAME;
    const bool last = (e[0] & LFN_LAST_PIECE) != 0;
    u32 pos = (k - 1) * LFN_CHARS_PER_ENTRY;
    for (u32 j = 0; j < LFN_CHARS_PER_ENTRY; ++j) {
      u16 c = PlaceAt(e, j);
      // A NUL may end the name only in the last piece. In an earlier one the name is cut there and
      // reported as truncated, and an empty name counts as none.
      if (c == 0) {
        name[pos] = 0;
        if (!last) return ZK_TRUNCATED;
        return (pos == 0 || pos > LFN_MAX_CHARS) ? ZK_NO_NAME : ZK_OK;
      }
      name[pos++] = c;
    }
    // Ends the name after each piece, so that the buffer is a proper string whenever the call
    // returns.
    name[pos] = 0;
    // A completely filled twentieth piece would make 260 characters, more than a name may have.
    if (last) return pos > LFN_MAX_CHARS ? ZK_NO_NAME : ZK_OK;
    *ordinal = k + 1;
    --index;
  }
  return ZK_PREVIOUS_SECTOR;
}

// name is filled only for a whole name; for any other result it is made an empty string.
ZKSTATUS ReadLfnBackwardInKind(const u8* entries, s32 index, u32* ordinal, char* name,
                               u8 checksum) {
  if (!name) return ZK_BAD_PARAMETER;
  u16 wide[LFN_NAME_BUFFER];
  wide[0] = 0;
  ZKSTATUS rc = ReadLfnBackward(entries, index, ordinal, wide, checksum);
  if (rc == ZK_OK)
    CpConvertString(CpGetApiKind(), name, CP_KIND_UTF16, wide, 256);
  else
    name[0] = 0;
  return rc;
}

// With expected at 0 only a piece with the last-piece bit can start a name, so stray pieces are
// ignored until one arrives.
void LFN_ASSEMBLER::Reset() {
  expected = 0;
  pieces = 0;
  length = 0;
  checksum = 0;
  complete = false;
  buffer[0] = 0;
}

// Pieces come highest ordinal first, so each one is written to the place its ordinal gives. The
// attribute byte is not looked at; the caller must pass long-name entries only.
void LFN_ASSEMBLER::FeedLongEntry(const u8* e) {
  if (!e) return;
  const u32 n = e[0] & LFN_ORDINAL_MASK;
  const bool last = (e[0] & LFN_LAST_PIECE) != 0;
  if (e[0] == FAT_DELETED_MARK || n < 1 || n > LFN_MAX_ORDINAL || e[12] != 0) {
    Reset();
    return;
  }
  // A last piece starts a new name whatever was in progress. The reset comes first because it
  // clears the checksum that is set next; later pieces must carry that checksum and an ordinal one
  // lower than the piece before.
  if (last) {
    Reset();
    checksum = e[13];
  } else if (expected == 0 || complete || n + 1 != expected || e[13] != checksum) {
    Reset();
    return;
  }
  const u32 pos = (n - 1) * LFN_CHARS_PER_ENTRY;
  for (u32 j = 0; j < LFN_CHARS_PER_ENTRY; ++j) {
    u16 c = PlaceAt(e, j);
    if (c == 0) {
      if (!last) {
        Reset();
        return;
      }
      // The last piece arrives first and fixes the length. With ordinal 2 and a NUL at j 6 it is
      // 13 + 6 = 19; a last piece without a NUL is handled below as a full one.
      length = pos + j;
      break;
    }
    buffer[pos + j] = c;
    if (last && j + 1 == LFN_CHARS_PER_ENTRY) length = pos + LFN_CHARS_PER_ENTRY;
  }
  if (last && (length == 0 || length > LFN_MAX_CHARS)) {
    Reset();
    return;
  }
  // Holds the ordinal just taken, and the next piece is accepted only if its own is one less.
  // After 0x43 come 2 and then 1, which completes the name.
  expected = n;
  ++pieces;
  complete = (n == 1);
}

bool LFN_ASSEMBLER::TakeName(const u8* shortEntry, u16* name) {
  // The checksum ties the pieces to this entry: when a short name was replaced without its pieces,
  // the sums normally differ and the old long name is not used.
  bool ok = complete && shortEntry && name && LfnChecksum(shortEntry) == checksum;
  if (ok) {
    std::memcpy(name, buffer, length * sizeof(u16));
    name[length] = 0;
  }
  // Dropped on failure as well, so pieces can't be joined to a later short entry.
  Reset();
  return ok;
}

namespace {
constexpr u32 kSlotBytes = 12;
u32 HashName(const u8* n) {
  u32 h = 2166136261u;
  // The product is meant to wrap around in 32 bits; the callers use only the low bits as a slot
  // number.
  for (u32 i = 0; i < 11; ++i) h = (h ^ n[i]) * 16777619u;
  return h;
}
}  // namespace

// An empty set owns no memory. Contains answers for capacity 0 itself, and the first Add
// allocates.
SHORT_NAME_SET::SHORT_NAME_SET() : slots(nullptr), capacity(0), used(0), probes(0) {}

SHORT_NAME_SET::~SHORT_NAME_SET() { delete[] slots; }

ZKSTATUS SHORT_NAME_SET::Grow() {
  // Doubling from 64 keeps the capacity a power of two, which the & (capacity - 1) used in place
  // of a remainder depends on.
  u32 cap = capacity ? capacity * 2 : 64;
  u8* fresh = new (std::nothrow) u8[static_cast<size_t>(cap) * kSlotBytes];
  // The old table is still untouched here, so the set stays usable when memory runs out.
  if (!fresh) return ZK_NO_MEMORY;
  std::memset(fresh, 0, static_cast<size_t>(cap) * kSlotBytes);
  for (u32 i = 0; i < capacity; ++i) {
    const u8* s = slots + static_cast<size_t>(i) * kSlotBytes;
    if (!s[11]) continue;
    // A slot number depends on the capacity, so each name is placed anew instead of being copied
    // to its old number.
    u32 at = HashName(s) & (cap - 1);
    while (fresh[static_cast<size_t>(at) * kSlotBytes + 11]) at = (at + 1) & (cap - 1);
    std::memcpy(fresh + static_cast<size_t>(at) * kSlotBytes, s, kSlotBytes);
  }
  delete[] slots;
  slots = fresh;
  capacity = cap;
  return ZK_OK;
}

bool SHORT_NAME_SET::Contains(const u8* n) {
  if (!n || !capacity) return false;
  // Tries slot after slot and wraps at the end. An unused slot proves the name absent, because
  // names are never removed; Add keeps at least half of the slots unused, so the loop ends.
  for (u32 at = HashName(n) & (capacity - 1);; at = (at + 1) & (capacity - 1)) {
    ++probes;
    const u8* s = slots + static_cast<size_t>(at) * kSlotBytes;
    if (!s[11]) return false;
    if (std::memcmp(s, n, 11) == 0) return true;
  }
}

ZKSTATUS SHORT_NAME_SET::Add(const u8* n) {
  if (!n) return ZK_BAD_PARAMETER;
  // A name already held is a success and isn't counted twice.
  if (Contains(n)) return ZK_OK;
  // Keeps the table at most half full. With 64 slots the 32nd name still fits (64 > 64 is false)
  // and the 33rd grows it to 128.
  if ((used + 1) * 2 > capacity) {
    ZKSTATUS rc = Grow();
    if (rc != ZK_OK) return rc;
  }
  // Computed after Grow, since the slot depends on the new capacity.
  u32 at = HashName(n) & (capacity - 1);
  while (slots[static_cast<size_t>(at) * kSlotBytes + 11]) at = (at + 1) & (capacity - 1);
  u8* s = slots + static_cast<size_t>(at) * kSlotBytes;
  std::memcpy(s, n, 11);
  s[11] = 1;
  ++used;
  return ZK_OK;
}

// Lets a long name such as "notes.txt" block the short name NOTES.TXT. A name that can't be a
// short name blocks nothing, so it is skipped with ZK_OK.
ZKSTATUS SHORT_NAME_SET::AddLongName(const u16* longName) {
  if (!longName || WideStrLen(longName) > 12) return ZK_OK;
  u16 upper[16];
  u32 n = WideStrLen(longName);
  std::memcpy(upper, longName, (n + 1) * sizeof(u16));
  CpStrUpr(CP_KIND_UTF16, upper);
  char oem[32];
  CpConvertString(CP_KIND_DOS, oem, CP_KIND_UTF16, upper, sizeof oem);
  if (!IsValidShortName(oem, false)) return ZK_OK;
  u8 name11[11];
  MakeDirEntryName(oem, name11, 0);
  return Add(name11);
}

// The name passed in is the first candidate itself. If "FOO~1.TXT" is held and "FOO~2.TXT" is not,
// the result is "FOO~2.TXT" with tried at 2. On failure name holds the last candidate looked at.
ZKSTATUS FindFreeNumericTail(char* name, SHORT_NAME_SET* taken, u32* tried) {
  if (tried) *tried = 0;
  if (!name || !taken) return ZK_BAD_PARAMETER;
  for (;;) {
    u8 name11[11];
    MakeDirEntryName(name, name11, 0);
    if (tried) ++*tried;
    if (!taken->Contains(name11)) return ZK_OK;
    if (!IncrementNumericTail(name)) return ZK_FILE_CREATE_FAILED;
  }
}
