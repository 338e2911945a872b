// Code pages: tables from the resource, conversions, case and double-byte tests.
#include "engine/core/CodePage.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <vector>

#include "engine/core/Messages.h"

namespace {

// Converts text between UTF-16, UTF-8 and the code pages of a resource, and upper-cases and
// compares text in those forms. LoadCodePages must succeed first: it fills the lists that own the
// tables, and the kind pointers that merely refer to them. Conversions between different code
// pages go character by character through Unicode, with ToUnicode on one table and
// AppendFromUnicode on the other. Without a table, conversions that need it give an empty text,
// and the case functions fall back to ASCII. The loaded tables point into the resource, which must
// therefore outlive them.
CODEPAGE_LIST* g_codePages = nullptr;
ALT_FORMS_LIST* g_altForms = nullptr;
// Borrowed pointers into g_codePages, indexed by kind. Several kinds may share one object, so
// nothing is deleted through this array.
CODEPAGE_INFO* g_kindInfo[5] = {nullptr, nullptr, nullptr, nullptr, nullptr};
CODEPAGE_INFO* g_apiCodePage = nullptr;

// Bytewise and little-endian, because table fields sit at odd alignments; the rows, for example,
// begin at offset 30.
u16 Rd16(const u8* p) { return static_cast<u16>(p[0] | p[1] << 8); }
u32 Rd32(const u8* p) {
  return static_cast<u32>(p[0]) | static_cast<u32>(p[1]) << 8 | static_cast<u32>(p[2]) << 16 |
         static_cast<u32>(p[3]) << 24;
}

// UTF-16 texts may sit at any address: read and write them bytewise.
u16 WAt(const void* base, size_t i) {
  u16 v;
  std::memcpy(&v, static_cast<const u8*>(base) + 2 * i, 2);
  return v;
}
void WPut(void* base, size_t i, u16 v) { std::memcpy(static_cast<u8*>(base) + 2 * i, &v, 2); }

char AsciiUpper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c; }
char AsciiLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

// False when s ends before the prefix does.
bool PrefixNoCase(const char* s, const char* prefix) {
  for (; *prefix; ++s, ++prefix) {
    if (!*s || AsciiUpper(*s) != AsciiUpper(*prefix)) return false;
  }
  return true;
}

bool EqualNoCase(const char* a, const char* b) {
  for (; *a && *b; ++a, ++b) {
    if (AsciiUpper(*a) != AsciiUpper(*b)) return false;
  }
  return *a == *b;
}

// Case ranges: c in [first, last] with (c - first) % step == 0 becomes c + delta.
struct CaseRange {
  u16 first, last, step;
  s32 delta;
};

// Must stay in ascending order, because ApplyRanges stops at the first range that begins above the
// character. A step can pack two lone letters into one row: {0x0188, 0x018C, 4} covers just those
// two. With step 2, 0x0103 becomes 0x0102 while 0x0102 is left as it is.
const CaseRange kUpper[] = {
    {0x0061, 0x007A, 1, -32}, {0x00E0, 0x00F6, 1, -32}, {0x00F8, 0x00FE, 1, -32}, {0x00FF, 0x00FF, 1, 121},
    {0x0101, 0x012F, 2, -1}, {0x0133, 0x0137, 2, -1}, {0x013A, 0x0148, 2, -1}, {0x014B, 0x0177, 2, -1},
    {0x017A, 0x017E, 2, -1}, {0x0183, 0x0185, 2, -1}, {0x0188, 0x018C, 4, -1}, {0x0192, 0x0199, 7, -1},
    {0x01A1, 0x01A5, 2, -1}, {0x01A8, 0x01AD, 5, -1}, {0x01B0, 0x01B0, 1, -1}, {0x01B4, 0x01B6, 2, -1},
    {0x01B9, 0x01BD, 4, -1}, {0x01C6, 0x01CC, 3, -2}, {0x01CE, 0x01DC, 2, -1}, {0x01DD, 0x01DD, 1, -79},
    {0x01DF, 0x01EF, 2, -1}, {0x01F3, 0x01F3, 1, -2}, {0x01F5, 0x01F5, 1, -1}, {0x01FB, 0x01FF, 2, -1},
    {0x0201, 0x0217, 2, -1}, {0x0253, 0x0253, 1, -210}, {0x0254, 0x0254, 1, -206}, {0x0256, 0x0257, 1, -205},
    {0x0259, 0x0259, 1, -202}, {0x025B, 0x025B, 1, -203}, {0x0260, 0x0260, 1, -205}, {0x0263, 0x0263, 1, -207},
    {0x0268, 0x0268, 1, -209}, {0x0269, 0x026F, 6, -211}, {0x0272, 0x0272, 1, -213}, {0x0275, 0x0275, 1, -214},
    {0x0283, 0x0288, 5, -218}, {0x028A, 0x028B, 1, -217}, {0x0292, 0x0292, 1, -219},
    {0x03AC, 0x03AC, 1, -38}, {0x03AD, 0x03AF, 1, -37}, {0x03B1, 0x03C1, 1, -32}, {0x03C3, 0x03CB, 1, -32},
    {0x03CC, 0x03CC, 1, -64}, {0x03CD, 0x03CE, 1, -63}, {0x03E3, 0x03EF, 2, -1},
    {0x0430, 0x044F, 1, -32}, {0x0451, 0x045C, 1, -80}, {0x045E, 0x045F, 1, -80}, {0x0461, 0x0481, 2, -1},
    {0x0491, 0x04BF, 2, -1}, {0x04C2, 0x04C2, 1, -1}, {0x04C4, 0x04CC, 4, -1}, {0x04D1, 0x04EB, 2, -1},
    {0x04EF, 0x04F5, 2, -1}, {0x04F9, 0x04F9, 1, -1},
    {0x0561, 0x0586, 1, -48},
    {0x10D0, 0x10F5, 1, -48},
    {0x1E01, 0x1E95, 2, -1}, {0x1EA1, 0x1EF9, 2, -1},
    {0x1F00, 0x1F07, 1, 8}, {0x1F10, 0x1F15, 1, 8}, {0x1F20, 0x1F27, 1, 8}, {0x1F30, 0x1F37, 1, 8},
    {0x1F40, 0x1F45, 1, 8}, {0x1F51, 0x1F57, 2, 8}, {0x1F60, 0x1F67, 1, 8}, {0x1F70, 0x1F71, 1, 74},
    {0x1F72, 0x1F75, 1, 86}, {0x1F76, 0x1F77, 1, 100}, {0x1F78, 0x1F79, 1, 128}, {0x1F7A, 0x1F7B, 1, 112},
    {0x1F7C, 0x1F7D, 1, 126}, {0x1FB0, 0x1FB1, 1, 8}, {0x1FD0, 0x1FD1, 1, 8}, {0x1FE0, 0x1FE1, 1, 8},
    {0x1FE5, 0x1FE5, 1, 7},
    {0x2170, 0x217F, 1, -16},
    {0x24D0, 0x24E9, 1, -26},
    {0xFF41, 0xFF5A, 1, -32},
};

u16 ApplyRanges(const CaseRange* ranges, size_t n, u16 c, bool skipGeorgian) {
  for (size_t i = 0; i < n; ++i) {
    const CaseRange& r = ranges[i];
    if (c < r.first) break;
    if (c > r.last) continue;
    // A failed step test must go on to the next range, as ranges can nest in the lower-case table:
    // 0x0189 lies inside 0x0187 to 0x018B with step 4, but its own range follows and maps it to
    // 0x0256.
    if ((c - r.first) % r.step != 0) continue;
    // Ranges that begin at 0x10xx are the Georgian ones; with the flag set those letters stay as
    // they are.
    if (skipGeorgian && (r.first >> 8) == 0x10) return c;
    return static_cast<u16>(static_cast<s32>(c) + r.delta);
  }
  return c;
}

// The lower-case table reverses the upper-case ranges.
const std::vector<CaseRange>& LowerRanges() {
  // Built once, on first use. Both ends move by the delta and the delta changes sign: {0x61, 0x7A,
  // -32} becomes {0x41, 0x5A, +32}.
  static const std::vector<CaseRange> lower = [] {
    std::vector<CaseRange> v;
    for (const CaseRange& r : kUpper) {
      v.push_back({static_cast<u16>(r.first + r.delta), static_cast<u16>(r.last + r.delta), r.step, -r.delta});
    }
    // Reversing breaks the order ApplyRanges needs: 0x00FF turns into 0x0178, which belongs after
    // the range that starts at 0x0100.
    std::sort(v.begin(), v.end(), [](const CaseRange& a, const CaseRange& b) { return a.first < b.first; });
    return v;
  }();
  return lower;
}

struct LeadRange {
  u8 first, last;
};

bool InRanges(u8 b, const LeadRange* r, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    if (b >= r[i].first && b <= r[i].last) return true;
  }
  return false;
}

// Writes code point cp as UTF-8 (1 to 4 bytes) and returns the length.
u32 EncodeUtf8(u32 cp, u8* out) {
  // The lead byte carries the high bits and each later byte six more: 0xE9 becomes C3 A9. An
  // unpaired surrogate is written as three bytes like any other value below 0x10000.
  if (cp < 0x80) {
    out[0] = static_cast<u8>(cp);
    return 1;
  }
  if (cp < 0x800) {
    out[0] = static_cast<u8>(0xC0 | cp >> 6);
    out[1] = static_cast<u8>(0x80 | (cp & 0x3F));
    return 2;
  }
  if (cp < 0x10000) {
    out[0] = static_cast<u8>(0xE0 | cp >> 12);
    out[1] = static_cast<u8>(0x80 | (cp >> 6 & 0x3F));
    out[2] = static_cast<u8>(0x80 | (cp & 0x3F));
    return 3;
  }
  out[0] = static_cast<u8>(0xF0 | cp >> 18);
  out[1] = static_cast<u8>(0x80 | (cp >> 12 & 0x3F));
  out[2] = static_cast<u8>(0x80 | (cp >> 6 & 0x3F));
  out[3] = static_cast<u8>(0x80 | (cp & 0x3F));
  return 4;
}

// The code point of the UTF-8 character at p and the pointer after it; a byte
// that is not UTF-8 is "?" and one byte long.
const u8* NextUtf8(const u8* p, u32* cp) {
  // The caller must test for the NUL first. At the end of the text the decoder returns 0 as well,
  // and the step of one byte would pass the terminator.
  u32 n = CpUtf8Decode(p, cp);
  if (n) return p + n;
  *cp = '?';
  return p + 1;
}

// The code point of the UTF-16 character at index *i (a pair counts as one),
// advancing *i past it.
u32 NextUtf16(const void* text, size_t* i) {
  // D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. A surrogate without its partner is
  // returned as it is, and reading one unit ahead at most meets the terminator.
  u32 c = WAt(text, (*i)++);
  if (c >= 0xD800 && c < 0xDC00) {
    u32 low = WAt(text, *i);
    if (low >= 0xDC00 && low < 0xE000) {
      ++*i;
      return 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
    }
  }
  return c;
}

// Conversions where either side is UTF-8; the destination is already zeroed.
void ConvertUtf8(u32 destKind, void* dest, u32 sourceKind, const void* source, u32 destSize) {
  const u8* p = static_cast<const u8*>(source);
  if (destKind == CP_KIND_UTF16) {
    if (destSize < 2) return;
    // One unit is kept back for the NUL, which is already there because the destination was
    // zeroed.
    size_t room = destSize / 2 - 1;
    for (size_t i = 0; i < room && *p;) {
      u32 cp;
      const u8* next = NextUtf8(p, &cp);
      if (cp >= 0x10000) {
        // Stops before a pair that would not fit whole, so the text never ends in half a
        // character.
        if (i + 2 > room) break;
        WPut(dest, i++, static_cast<u16>(0xD800 + ((cp - 0x10000) >> 10)));
        WPut(dest, i++, static_cast<u16>(0xDC00 + ((cp - 0x10000) & 0x3FF)));
      } else {
        WPut(dest, i++, static_cast<u16>(cp));
      }
      p = next;
    }
    return;
  }
  u8* out = static_cast<u8*>(dest);
  u32 written = 0;
  if (destKind == CP_KIND_UTF8) {
    const CODEPAGE_INFO* src = nullptr;
    if (sourceKind != CP_KIND_UTF16 && sourceKind != CP_KIND_UTF8) {
      src = GetCodePageInfo(sourceKind);
      if (!src) return;   // no table: empty
    }
    size_t i = 0;
    for (;;) {
      u32 cp;
      u8 bytes[4];
      u32 n;
      if (sourceKind == CP_KIND_UTF16) {
        if (!WAt(source, i)) break;
        n = EncodeUtf8(NextUtf16(source, &i), bytes);
      } else if (!*p) {
        break;
      } else if (sourceKind == CP_KIND_UTF8) {
        // The bytes as they are, cut only between characters.
        n = CpUtf8Decode(p, &cp);
        // A byte that is not valid UTF-8 is copied unchanged, unlike the other targets, where it
        // becomes "?".
        if (!n) n = 1;
        std::memcpy(bytes, p, n);
        p += n;
      } else {
        n = EncodeUtf8(src->ToUnicode(p), bytes);
        p = src->NextChar(p);
      }
      // Room for the NUL is counted before each character is copied, so a cut falls between
      // characters.
      if (written + n + 1 > destSize) break;
      std::memcpy(out + written, bytes, n);
      written += n;
    }
    return;
  }
  const CODEPAGE_INFO* dst = GetCodePageInfo(destKind);
  if (!dst) return;
  while (*p) {
    u32 cp;
    p = NextUtf8(p, &cp);
    // The tables hold 16-bit characters, so anything from 0x10000 up is written as "?".
    if (!dst->AppendFromUnicode(cp < 0x10000 ? static_cast<u16>(cp) : u16{'?'}, out, &written, destSize))
      break;
  }
}

}  // namespace

// Returns the byte length of one character, or 0 for null, the end of the text or a malformed
// sequence. E2 82 AC gives 3 and code point 0x20AC. *codePoint is written only on success.
u32 CpUtf8Decode(const u8* p, u32* codePoint) {
  if (!p || !p[0]) return 0;
  const u8 b = p[0];
  u32 n, cp;
  u8 lo = 0x80, hi = 0xBF;
  if (b < 0x80) {
    if (codePoint) *codePoint = b;
    return 1;
  } else if (b >= 0xC2 && b <= 0xDF) {
    n = 2;
    cp = b & 0x1F;
  } else if (b >= 0xE0 && b <= 0xEF) {
    n = 3;
    cp = b & 0x0F;
    // The narrowed second byte refuses values that have a shorter form, as do the lead bytes C0
    // and C1 by being left out. F4 with at most 8F ends the range at 0x10FFFF.
    if (b == 0xE0) lo = 0xA0;
  } else if (b >= 0xF0 && b <= 0xF4) {
    n = 4;
    cp = b & 0x07;
    if (b == 0xF0) lo = 0x90;
    if (b == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  for (u32 k = 1; k < n; ++k) {
    const u8 c = p[k];
    // The NUL fails this test too, so a sequence cut off by the end of the text is not read past
    // it.
    if (c < (k == 1 ? lo : 0x80) || c > (k == 1 ? hi : 0xBF)) return 0;
    cp = cp << 6 | (c & 0x3F);
  }
  if (codePoint) *codePoint = cp;
  return n;
}

// A null or empty text counts as valid.
bool CpIsUtf8(const char* text) {
  if (!text) return true;
  const u8* p = reinterpret_cast<const u8*>(text);
  while (*p) {
    u32 n = CpUtf8Decode(p, nullptr);
    if (!n) return false;
    p += n;
  }
  return true;
}

// One number per character, closed by a 0, so even a null text gives one element. A byte that does
// not decode is kept as CP_RAW_BYTE plus its value, and the walk goes on with the next byte.
std::vector<u32> CpUtf8Characters(const char* text) {
  std::vector<u32> out;
  const u8* p = reinterpret_cast<const u8*>(text ? text : "");
  while (*p) {
    u32 c = 0;
    const u32 n = CpUtf8Decode(p, &c);
    out.push_back(n ? c : CP_RAW_BYTE + *p);
    p += n ? n : 1;
  }
  out.push_back(0);
  return out;
}

// The case table covers 16-bit characters; higher ones are returned unchanged.
u32 CpFoldChar(u32 c) { return c < 0x10000 ? CpMapCharCase(static_cast<u16>(c), 2) : c; }

bool CpHasHighBytes(const char* text) {
  for (; text && *text; ++text)
    if (static_cast<u8>(*text) >= 0x80) return true;
  return false;
}

// Unlike the overload for terminated text, this one reads exactly length bytes and does not stop
// at a NUL.
bool CpHasHighBytes(const char* text, size_t length) {
  size_t i = 0;
  for (; i + 8 <= length; i += 8) {
    u64 word;
    // Copied into a word because text may sit at any address. The mask tests the top bit of eight
    // bytes at once, and the loop below takes the remaining zero to seven.
    std::memcpy(&word, text + i, sizeof word);
    if (word & 0x8080808080808080ull) return true;
  }
  for (; i < length; ++i) {
    if (static_cast<u8>(text[i]) >= 0x80) return true;
  }
  return false;
}

// ---- ALT_FORMS_LIST ----

ALT_FORMS_LIST::ALT_FORMS_LIST() : head(nullptr), tail(nullptr), count(0) {}

ALT_FORMS_LIST::~ALT_FORMS_LIST() {
  while (head) {
    ALT_FORMS_TABLE* t = head;
    head = t->next;
    delete[] t->name;
    if (t->ownsCopy) delete[] t->rows;
    delete t;
  }
  tail = nullptr;
  count = 0;
}

// A name already in the list, whatever its case, returns true and keeps the first table. The name
// is copied in each case, the rows only on request; otherwise they must outlive the list. Find
// searches by halves, so the rows must ascend by character.
bool ALT_FORMS_LIST::Add(const char* name, const u8* rows, u32 rowCount, bool copy) {
  for (ALT_FORMS_TABLE* t = head; t; t = t->next) {
    if (EqualNoCase(t->name, name)) return true;
  }
  ALT_FORMS_TABLE* t = new (std::nothrow) ALT_FORMS_TABLE();
  if (!t) return false;
  size_t n = std::strlen(name);
  t->name = new (std::nothrow) char[n + 1];
  if (!t->name) {
    delete t;
    return false;
  }
  std::memcpy(t->name, name, n + 1);
  t->rows = rows;
  t->ownsCopy = 0;
  if (copy) {
    u8* c = new (std::nothrow) u8[rowCount * 4 + 1];
    if (!c) {
      delete[] t->name;
      delete t;
      return false;
    }
    std::memcpy(c, rows, rowCount * 4);
    t->rows = c;
    t->ownsCopy = 1;
  }
  t->rowCount = rowCount;
  t->next = nullptr;
  if (tail) tail->next = t;
  else head = t;
  tail = t;
  ++count;
  return true;
}

// Each row is four bytes, a character and its replacement. Tables are tried in the order they were
// added and the first hit wins.
bool ALT_FORMS_LIST::Find(u16 c, u16* replacement) const {
  for (const ALT_FORMS_TABLE* t = head; t; t = t->next) {
    u32 lo = 0, hi = t->rowCount;
    while (lo < hi) {
      u32 mid = lo + (hi - lo) / 2;
      u16 v = Rd16(t->rows + 4 * mid);
      if (v == c) {
        *replacement = Rd16(t->rows + 4 * mid + 2);
        return true;
      }
      if (v < c) lo = mid + 1;
      else hi = mid;
    }
  }
  return false;
}

// ---- CODEPAGE_INFO ----

CODEPAGE_INFO::CODEPAGE_INFO()
    : next(nullptr), ownsTable(0), table(nullptr), altForms(nullptr), codePage(0), leadRanges(nullptr),
      rows(nullptr), rowCount(0), cells(nullptr), cellCount(0), firstTrail(0), reverse(nullptr),
      reverseCount(0), lowCodes{}, leadBytes{}, leadCount(0), trailSpan(0) {}

CODEPAGE_INFO::~CODEPAGE_INFO() { Free(); }

// Rows, cells and lead ranges point into the table, so they are cleared along with it. The table
// itself is deleted only if Init copied it.
void CODEPAGE_INFO::Free() {
  if (ownsTable) delete[] table;
  table = nullptr;
  ownsTable = 0;
  delete[] reverse;
  reverse = nullptr;
  reverseCount = 0;
  rows = cells = leadRanges = nullptr;
  rowCount = cellCount = leadCount = 0;
}

// Checks a table before using it and builds the reverse index. Its size is at 0, the page number
// at 4, six lead byte ranges at 14, the row count at 26 and the rows at 30; the cell count and, if
// that is not zero, the double-byte part follow. Each failure after the first checks calls Free,
// so no half-filled object remains.
bool CODEPAGE_INFO::Init(const u8* t, u32 size, ALT_FORMS_LIST* alt, bool copy) {
  Free();
  if (!t || size < 4 || Rd32(t) != size) return false;
  if (copy) {
    u8* c = new (std::nothrow) u8[size];
    if (!c) return false;
    std::memcpy(c, t, size);
    t = c;
    ownsTable = 1;
  }
  table = t;
  altForms = alt;
  // The row count occupies bytes 26 to 29, so a shorter table cannot be read any further.
  if (size <= 30) {
    Free();
    return false;
  }
  codePage = Rd32(t + 4);
  leadRanges = t + 14;
  u32 n = Rd32(t + 26);
  // The rows and the cell count after them must lie inside the table.
  if (static_cast<u64>(30) + 4ull * n + 4 > size) {
    Free();
    return false;
  }
  rows = t + 30;
  rowCount = n;
  for (u32 i = 1; i < n; ++i) {
    if (Rd16(rows + 4 * i) <= Rd16(rows + 4 * (i - 1))) {   // binary search needs ascending codes
      Free();
      return false;
    }
  }
  u32 c = Rd32(t + 30 + 4 * n);
  if (c > 0) {
    u64 base = 30 + 4ull * n;
    if (base + 12 > size) {
      Free();
      return false;
    }
    firstTrail = Rd32(t + base + 4);
    u32 l = Rd32(t + base + 8);
    // Each lead byte has one cell per trail byte from firstTrail to 255. With firstTrail 64 and 60
    // lead bytes that is 60 * 192 = 11520 cells, and these must end exactly where the table ends.
    if (firstTrail == 0 || firstTrail > 255 || l == 0 || l > 128 ||
        static_cast<u64>(l) * (256 - firstTrail) != c || base + 12 + 2ull * c != size) {
      Free();
      return false;
    }
    trailSpan = 256 - firstTrail;
    cells = t + base + 12;
    cellCount = c;
    leadCount = 0;
    // Collects the lead bytes in ascending order, which fixes each one's row of cells and lets
    // CodeToUnicode search them by halves.
    for (u32 b = leadRanges[0]; b != 0 && b <= 255; ++b) {
      if (IsLeadByte(static_cast<u8>(b))) {
        if (leadCount >= 128) break;
        leadBytes[leadCount++] = static_cast<u8>(b);
      }
    }
    leadBytes[leadCount] = 0;
    if (leadCount != l) {   // the cells would not match the lead bytes
      Free();
      return false;
    }
  }
  reverse = new (std::nothrow) CODEPAGE_REVERSE[n + cellCount + 1];
  if (!reverse) {
    Free();
    return false;
  }
  u32 k = 0;
  for (u32 i = 0; i < n; ++i) reverse[k++] = {Rd16(rows + 4 * i), Rd16(rows + 4 * i + 2)};
  for (u32 i = 0; i < cellCount; ++i) {
    // Rebuilds the code from the cell's position: with firstTrail 64, cell 200 belongs to lead
    // byte number 1 and trail byte 64 + 8 = 72.
    u16 code = static_cast<u16>(leadBytes[i / trailSpan] * 256 + i % trailSpan + firstTrail);
    reverse[k++] = {code, Rd16(cells + 2 * i)};
  }
  reverseCount = k;
  // Where two codes give one character the lower code wins.
  std::stable_sort(reverse, reverse + k,
                   [](const CODEPAGE_REVERSE& a, const CODEPAGE_REVERSE& b) { return a.unicode < b.unicode; });
  // Needs the sorted index, so it comes last. 0xFFFF marks a character without a code of its own,
  // and UnicodeToCode then takes the longer way.
  for (u16 u = 0; u < 128; ++u)
    if (!ReverseLookup(u, &lowCodes[u])) lowCodes[u] = 0xFFFF;
  return true;
}

// A first byte of 0 ends the list, and the ranges must ascend because the search stops at one that
// begins above the byte. A page without cells has no lead bytes.
bool CODEPAGE_INFO::IsLeadByte(u8 byte) const {
  if (!cellCount || !leadRanges) return false;
  for (u32 i = 0; i < 6; ++i) {
    u8 first = leadRanges[2 * i], last = leadRanges[2 * i + 1];
    if (first == 0 || first > byte) break;
    if (byte <= last) return true;
  }
  return false;
}

u16 CODEPAGE_INFO::LookupSingle(u8 byte) const {
  u32 lo = 0, hi = rowCount;
  while (lo < hi) {
    u32 mid = lo + (hi - lo) / 2;
    u16 code = Rd16(rows + 4 * mid);
    if (code == byte) return Rd16(rows + 4 * mid + 2);
    if (code < byte) lo = mid + 1;
    else hi = mid;
  }
  return '?';
}

// Takes a double-byte code with the lead byte in the high half. A code that has no character gives
// "?", and control codes below 0x20 stand for themselves.
u16 CODEPAGE_INFO::CodeToUnicode(u16 code) const {
  if (code < 0x20) return code;
  if (code > 0xFF) {
    u8 lead = static_cast<u8>(code >> 8), trail = static_cast<u8>(code);
    if (!cellCount || !IsLeadByte(lead) || trail < firstTrail) return '?';
    const u8* pos = std::lower_bound(leadBytes, leadBytes + leadCount, lead);
    u32 li = (pos < leadBytes + leadCount && *pos == lead) ? static_cast<u32>(pos - leadBytes) : 0;
    return Rd16(cells + 2 * (li * trailSpan + trail - firstTrail));
  }
  if (cellCount && IsLeadByte(static_cast<u8>(code))) return '?';   // a lone lead byte
  return LookupSingle(static_cast<u8>(code));
}

// Looks at the second byte only after a lead byte, so a terminated text is not read past its NUL.
u16 CODEPAGE_INFO::ToUnicode(const u8* character) const {
  u8 b = character[0];
  if (b < 0x20) return b;
  if (cellCount && IsLeadByte(b)) {
    u8 trail = character[1];
    // A lead byte without a proper trail byte has no character.
    if (trail == 0 || trail < firstTrail) return '?';
    return CodeToUnicode(static_cast<u16>(b << 8 | trail));
  }
  return LookupSingle(b);
}

bool CODEPAGE_INFO::ReverseLookup(u16 unicode, u16* code) const {
  CODEPAGE_REVERSE key{0, unicode};
  // lower_bound finds the first of equal entries, which after the stable sort in Init is the one
  // with the lowest code.
  const CODEPAGE_REVERSE* p = std::lower_bound(
      reverse, reverse + reverseCount, key,
      [](const CODEPAGE_REVERSE& a, const CODEPAGE_REVERSE& b) { return a.unicode < b.unicode; });
  if (p < reverse + reverseCount && p->unicode == unicode) {
    *code = p->code;
    return true;
  }
  return false;
}

// Tries the cache for characters below 128, then the index, then a replacement from the
// alternative forms. "?" is the last resort, so a caller cannot tell it from a real question mark.
u16 CODEPAGE_INFO::UnicodeToCode(u16 unicode) const {
  if (unicode < 128 && reverse && lowCodes[unicode] != 0xFFFF) return lowCodes[unicode];
  u16 code;
  if (ReverseLookup(unicode, &code)) return code;
  u16 alt;
  if (altForms && altForms->Find(unicode, &alt) && ReverseLookup(alt, &code)) return code;
  return '?';
}

bool CODEPAGE_INFO::AppendFromUnicode(u16 unicode, u8* dest, u32* written, u32 destSize) const {
  u16 code = UnicodeToCode(unicode);
  u32 n = code < 256 ? 1 : 2;
  // The character goes in whole or not at all: on false neither dest nor *written has changed. One
  // byte is held back for the NUL.
  if (static_cast<u64>(*written) + n + 1 > destSize) return false;
  if (n == 2) {
    dest[(*written)++] = static_cast<u8>(code >> 8);
    dest[(*written)++] = static_cast<u8>(code);
  } else {
    dest[(*written)++] = static_cast<u8>(code);
  }
  dest[*written] = 0;
  return true;
}

// Puts the first byte in the low half, the reverse of what CodeToUnicode takes: the pair 81 40
// gives 0x4081 here and is 0x8140 there.
u16 CODEPAGE_INFO::GetCharCode(const u8* p) const {
  if (cellCount && IsLeadByte(p[0]) && p[1] != 0 && p[1] >= firstTrail) return static_cast<u16>(p[0] | p[1] << 8);
  return p[0];
}

const u8* CODEPAGE_INFO::NextChar(const u8* p) const {
  // A lead byte without a proper trail byte counts as one byte, so the step does not jump over the
  // NUL. ToUnicode gives "?" for the same case.
  if (cellCount && IsLeadByte(p[0]) && p[1] != 0 && p[1] >= firstTrail) return p + 2;
  return p + 1;
}

const u8* CODEPAGE_INFO::PrevChar(const u8* start, const u8* p) const {
  if (p <= start) return start;
  if (p - start >= 2 && IsLeadByte(p[-2])) return p - 2;
  return p - 1;
}

// ---- CODEPAGE_LIST ----

CODEPAGE_LIST::CODEPAGE_LIST() : head(nullptr), tail(nullptr), count(0) {}

CODEPAGE_LIST::~CODEPAGE_LIST() {
  while (head) {
    CODEPAGE_INFO* i = head;
    head = i->next;
    delete i;
  }
  tail = nullptr;
  count = 0;
}

CODEPAGE_INFO* CODEPAGE_LIST::Find(u32 codePage) const {
  for (CODEPAGE_INFO* i = head; i; i = i->next) {
    if (i->GetCodePageNumber() == codePage) return i;
  }
  return nullptr;
}

// The list owns info from here on and deletes it in its destructor.
void CODEPAGE_LIST::Append(CODEPAGE_INFO* info) {
  info->next = nullptr;
  if (tail) tail->next = info;
  else head = info;
  tail = info;
  ++count;
}

// ---- Loading ----

void FreeCodePages() {
  // Clears the borrowed pointers along with the lists. Pointers obtained earlier from
  // GetCodePageInfo are invalid afterwards.
  delete g_codePages;
  g_codePages = nullptr;
  delete g_altForms;
  g_altForms = nullptr;
  for (CODEPAGE_INFO*& k : g_kindInfo) k = nullptr;
  g_apiCodePage = nullptr;
}

// Builds the tables from the resource's sections in two passes over their sizes and one over their
// names. Any error drops everything loaded, and the earlier tables are gone by then too.
bool LoadCodePages(const u8* resource, u32 length, u32 callersKind) {
  u32 h, ver, n, t, m, bytes;
  const u8* index;
  RESOURCE_SECTION_ENTRY* table;
  // A new load replaces the tables of an earlier one (which may point into a
  // resource that is gone).
  FreeCodePages();
  if (!ParseResourceHeader(resource, length, &h, &ver, &n, &t, &index, &m, &table, &bytes)) return false;
  struct Sec {
    const char* name;
    const u8* data;
    s32 size;
  };
  std::vector<Sec> secs(m);
  const u8* data = resource + h + t;
  u64 off = 0;
  bool ok = true;
  for (u32 i = 0; i < m; ++i) {
    secs[i] = {table[i].name, nullptr, table[i].size};
    // Sections with a positive size lie one after another, so each offset is the sum of the
    // positive sizes before it.
    if (table[i].size > 0) {
      if (off + static_cast<u64>(table[i].size) > bytes) ok = false;
      else secs[i].data = data + off;
      off += static_cast<u64>(table[i].size);
    }
  }
  for (u32 i = 0; ok && i < m; ++i) {
    if (secs[i].size > 0) continue;
    // A size of zero or less names another section whose data is shared: -3 means section 3. The
    // wider type keeps the lowest s32 from overflowing when negated.
    u32 target = static_cast<u32>(-static_cast<s64>(secs[i].size));
    // The target must have data of its own, so a reference to another reference, or to itself, is
    // refused.
    if (target >= m || table[target].size <= 0) {
      ok = false;
      break;
    }
    secs[i].data = secs[target].data;
    secs[i].size = secs[target].size;
  }
  delete[] table;
  g_languageResources.callersKind = callersKind;
  g_codePages = new (std::nothrow) CODEPAGE_LIST();
  g_altForms = new (std::nothrow) ALT_FORMS_LIST();
  if (!g_codePages || !g_altForms) ok = false;
  for (u32 i = 0; ok && i < m; ++i) {
    const Sec& s = secs[i];
    if (PrefixNoCase(s.name, "CODEPAGE_INFO")) {
      if (!s.data || s.size < 8) {
        ok = false;
        break;
      }
      u32 number = Rd32(s.data + 4);
      // Sections with the same page number share the object already loaded, and the later
      // section's data is not read further.
      CODEPAGE_INFO* info = g_codePages->Find(number);
      if (!info) {
        info = new (std::nothrow) CODEPAGE_INFO();
        if (!info) {
          ok = false;
          break;
        }
        // The tables receive the list of alternative forms while it may still be empty; it is
        // consulted at lookup, so the order of the sections does not matter.
        if (!info->Init(s.data, static_cast<u32>(s.size), g_altForms, false)) {
          delete info;
          ok = false;
          break;
        }
        g_codePages->Append(info);
      }
      // Skips the 13 characters of "CODEPAGE_INFO"; the rest of the name, with its blank, says
      // which kind the table serves.
      const char* rest = s.name + 13;
      if (EqualNoCase(rest, " CP_WIN")) g_kindInfo[CP_KIND_WIN] = info;
      else if (EqualNoCase(rest, " CP_DOS")) g_kindInfo[CP_KIND_DOS] = info;
      else if (EqualNoCase(rest, " CP_MAC")) g_kindInfo[CP_KIND_MAC] = info;
      else if (EqualNoCase(rest, " CP_BIOS")) g_kindInfo[CP_KIND_BIOS] = info;
      else if (EqualNoCase(rest, " CP_UNIX")) g_kindInfo[CP_KIND_UNIX] = info;
    } else if (PrefixNoCase(s.name, "ALT_FORMS") && s.name[9] == ' ') {
      if (s.size > 0 && !g_altForms->Add(s.name + 10, s.data, static_cast<u32>(s.size) / 4, false)) ok = false;
    }
  }
  if (ok) {
    // The WIN table is required. A missing DOS table is replaced by WIN when that is double-byte,
    // otherwise by BIOS; a missing BIOS table is replaced by DOS, but for a double-byte WIN the
    // load fails. MAC and UNIX may stay without a table.
    CODEPAGE_INFO* win = g_kindInfo[CP_KIND_WIN];
    if (!win) {
      ok = false;
    } else {
      if (!g_kindInfo[CP_KIND_DOS]) {
        g_kindInfo[CP_KIND_DOS] = win->HasDoubleByte() ? win : g_kindInfo[CP_KIND_BIOS];
        if (!g_kindInfo[CP_KIND_DOS]) ok = false;
      }
      if (ok && !g_kindInfo[CP_KIND_BIOS]) {
        if (!g_kindInfo[CP_KIND_DOS] || win->HasDoubleByte()) ok = false;
        else g_kindInfo[CP_KIND_BIOS] = g_kindInfo[CP_KIND_DOS];
      }
    }
  }
  if (ok && callersKind != CP_KIND_UTF8) {
    g_apiCodePage = GetCodePageInfo(callersKind);
    if (!g_apiCodePage) ok = false;
  }
  if (!ok) FreeCodePages();
  return ok;
}

CODEPAGE_INFO* GetCodePageInfo(u32 kind) { return kind <= CP_KIND_MAC ? g_kindInfo[kind] : nullptr; }

u32 CpGetApiKind() { return g_languageResources.callersKind; }

u32 CpGetApiCodePage() {
  // The list is tested too, because callersKind keeps its value after a load that failed.
  if (CpGetApiKind() == CP_KIND_UTF8 && g_codePages) return CP_UTF8_CODE_PAGE;
  return g_apiCodePage ? g_apiCodePage->GetCodePageNumber() : 0;
}

bool CpHasKind(u32 kind) {
  return kind == CP_KIND_UTF16 || kind == CP_KIND_UTF8 || GetCodePageInfo(kind) != nullptr;
}

// ---- Conversion ----

void* CpConvertString(u32 destKind, void* dest, u32 sourceKind, const void* source, u32 destSize) {
  if (!dest || destSize == 0) return dest;
  // Converting a text in place: the destination is cleared first, so work from a copy.
  std::vector<u8> copy;
  // The length includes the terminator, since the copy has to end like the original.
  if (source) {
    const u8* s = static_cast<const u8*>(source);
    const u8* d = static_cast<const u8*>(dest);
    size_t len = 0;
    if (sourceKind == CP_KIND_UTF16) {
      while (WAt(source, len)) ++len;
      len = 2 * (len + 1);
    } else {
      len = std::strlen(reinterpret_cast<const char*>(s)) + 1;
    }
    // True when the two byte ranges share at least one byte, so a partial overlap is handled like
    // a conversion in place.
    if (s < d + destSize && d < s + len) {
      copy.assign(s, s + len);
      source = copy.data();
    }
  }
  // Zeroing the whole destination ends the text at any cut, which is why the loops below that fill
  // UTF-16 write no NUL.
  std::memset(dest, 0, destSize);
  if (!source) return dest;
  if (destKind == CP_KIND_UTF8 || sourceKind == CP_KIND_UTF8) {
    ConvertUtf8(destKind, dest, sourceKind, source, destSize);
    return dest;
  }
  if (destKind == CP_KIND_UTF16) {
    if (destSize < 2) return dest;
    size_t room = destSize / 2 - 1;
    if (sourceKind == CP_KIND_UTF16) {
      for (size_t i = 0; i < room; ++i) {
        u16 c = WAt(source, i);
        if (!c) break;
        WPut(dest, i, c);
      }
      return dest;
    }
    const CODEPAGE_INFO* src = GetCodePageInfo(sourceKind);
    if (!src) return dest;
    const u8* p = static_cast<const u8*>(source);
    for (size_t i = 0; i < room && *p; ++i) {
      WPut(dest, i, src->ToUnicode(p));
      p = src->NextChar(p);
    }
    return dest;
  }
  u8* out = static_cast<u8*>(dest);
  const CODEPAGE_INFO* dst = GetCodePageInfo(destKind);
  if (!dst) return dest;   // no table for the destination: empty (also for MAC)
  auto copyBytes = [&]() {
    const u8* p = static_cast<const u8*>(source);
    u32 i = 0;
    while (i + 1 < destSize && p[i]) {
      out[i] = p[i];
      ++i;
    }
  };
  if (sourceKind == destKind) {
    copyBytes();
    return dest;
  }
  u32 written = 0;
  if (sourceKind == CP_KIND_UTF16) {
    for (size_t i = 0;; ++i) {
      u16 c = WAt(source, i);
      if (!c || !dst->AppendFromUnicode(c, out, &written, destSize)) break;
    }
    return dest;
  }
  const CODEPAGE_INFO* src = GetCodePageInfo(sourceKind);
  if (!src) return dest;
  // Two kinds can share one table. Copying the bytes then also keeps codes that would come back as
  // "?" after a trip through Unicode.
  if (src == dst) {
    copyBytes();
    return dest;
  }
  const u8* p = static_cast<const u8*>(source);
  while (*p) {
    if (!dst->AppendFromUnicode(src->ToUnicode(p), out, &written, destSize)) break;
    p = src->NextChar(p);
  }
  return dest;
}

// Mode 0 adds single characters the ranges do not cover, such as 0x0131 to 0x0049. Mode 2, used by
// the text functions here, adds just the final sigma and leaves Georgian letters alone. Other
// modes use the ranges as they are.
u16 CpMapCharCase(u16 c, u32 mode) {
  if (mode == 2 && c == 0x03C2) return 0x03A3;
  if (mode == 0) {
    switch (c) {
      case 0x0131: return 0x0049;
      case 0x01C5: return 0x01C4;
      case 0x01C8: return 0x01C7;
      case 0x01CB: return 0x01CA;
      case 0x01F2: return 0x01F1;
      case 0x03C2: return 0x03A3;
      case 0x03D0: return 0x0392;
      case 0x03D1: return 0x0398;
      case 0x03D5: return 0x03A6;
      case 0x03D6: return 0x03A0;
      case 0x03F0: return 0x039A;
      case 0x03F1: return 0x03A1;
      default: break;
    }
  }
  return ApplyRanges(kUpper, sizeof kUpper / sizeof kUpper[0], c, mode == 2);
}

u16 CpMapCharLower(u16 c) {
  const std::vector<CaseRange>& lower = LowerRanges();
  return ApplyRanges(lower.data(), lower.size(), c, false);
}

// Works in place and keeps the length of the text: a character is replaced only by a form of equal
// size.
void* CpStrUpr(u32 kind, void* text) {
  if (!text) return text;
  if (kind == CP_KIND_UTF16) {
    for (size_t i = 0;; ++i) {
      u16 c = WAt(text, i);
      if (!c) break;
      WPut(text, i, CpMapCharCase(c, 2));
    }
    return text;
  }
  u8* p = static_cast<u8*>(text);
  if (kind == CP_KIND_UTF8) {
    while (*p) {
      u32 cp;
      u32 n = CpUtf8Decode(p, &cp);
      if (!n) {
        // A byte that is not UTF-8 stays as it is.
        ++p;
        continue;
      }
      if (cp < 0x10000) {
        u8 up[4];
        // A form of another length would move the rest of the text: leave it.
        if (EncodeUtf8(CpMapCharCase(static_cast<u16>(cp), 2), up) == n) std::memcpy(p, up, n);
      }
      p += n;
    }
    return text;
  }
  const CODEPAGE_INFO* info = GetCodePageInfo(kind);
  if (!info) {
    for (; *p; ++p) *p = static_cast<u8>(AsciiUpper(static_cast<char>(*p)));
    return text;
  }
  while (*p) {
    const u8* next = info->NextChar(p);
    u32 oldLen = static_cast<u32>(next - p);
    u16 u = info->ToUnicode(p);
    u16 up = CpMapCharCase(u, 2);
    // A code without a character reads as "?", which has no other case, so its bytes are left
    // untouched.
    if (up != u) {
      u8 scratch[4];
      u32 written = 0;
      if (!info->AppendFromUnicode(up, scratch, &written, sizeof scratch)) break;
      // A form of another length would move the rest of the text: leave it.
      if (written == oldLen) std::memcpy(p, scratch, written);
    }
    p += oldLen;
  }
  return text;
}

// Compares at most count characters, or 16-bit units for UTF-16, by their upper-case forms. Two
// null texts are equal, and a null one sorts before any other.
int CpStrNICmp(u32 kind, const void* text1, const void* text2, u32 count) {
  if (!text1 || !text2) return text1 == text2 ? 0 : (text1 ? 1 : -1);
  if (kind == CP_KIND_UTF16) {
    for (u32 i = 0; i < count; ++i) {
      u16 a = WAt(text1, i), b = WAt(text2, i);
      if (!a || !b) {
        if (!a && !b) return 0;
        return !a ? -static_cast<int>(b) : static_cast<int>(a);
      }
      int d = static_cast<int>(CpMapCharCase(a, 2)) - static_cast<int>(CpMapCharCase(b, 2));
      if (d) return d;
    }
    return 0;
  }
  const u8* p = static_cast<const u8*>(text1);
  const u8* q = static_cast<const u8*>(text2);
  if (kind == CP_KIND_UTF8) {
    for (u32 i = 0; i < count; ++i) {
      u32 a = 0, b = 0;
      // A text that has ended is not advanced and gives 0, so the shorter one sorts first.
      if (*p) p = NextUtf8(p, &a);
      if (*q) q = NextUtf8(q, &b);
      if (!a || !b) return !a && !b ? 0 : static_cast<int>(a) - static_cast<int>(b);
      int d = static_cast<int>(CpFoldChar(a)) - static_cast<int>(CpFoldChar(b));
      if (d) return d;
    }
    return 0;
  }
  const CODEPAGE_INFO* info = GetCodePageInfo(kind);
  if (!info) {
    for (u32 i = 0; i < count; ++i) {
      // Without a table ASCII letters are compared in lower case, so "_" (0x5F) sorts before "A"
      // taken as 0x61, while the branches that use upper case put it after 0x41.
      int a = static_cast<u8>(AsciiLower(static_cast<char>(p[i])));
      int b = static_cast<u8>(AsciiLower(static_cast<char>(q[i])));
      if (a != b || !a) return a - b;
    }
    return 0;
  }
  for (u32 i = 0; i < count; ++i) {
    if (!*p || !*q) {
      if (!*p && !*q) return 0;
      return !*p ? -static_cast<int>(static_cast<s8>(*q)) : static_cast<int>(static_cast<s8>(*p));
    }
    int d = static_cast<int>(CpMapCharCase(info->ToUnicode(p), 2)) -
            static_cast<int>(CpMapCharCase(info->ToUnicode(q), 2));
    if (d) return d;
    p = info->NextChar(p);
    q = info->NextChar(q);
  }
  return 0;
}

int CpStrICmp(u32 kind, const void* text1, const void* text2) {
  // The largest count stands in for no limit; the comparison ends at the terminators.
  return CpStrNICmp(kind, text1, text2, 0xFFFFFFFF);
}

u16 CpCharUpper(u32 kind, u16 code) {
  const CODEPAGE_INFO* info = GetCodePageInfo(kind);
  if (!info) return static_cast<u8>(AsciiUpper(static_cast<char>(code & 0xFF)));
  // With UTF-16 callers the code is taken as a Unicode character. Otherwise it is a code of the
  // page, with any lead byte in the high half.
  if (CpGetApiKind() == CP_KIND_UTF16) return CpMapCharCase(code, 2);
  u16 u = info->CodeToUnicode(code);
  u16 up = CpMapCharCase(u, 2);
  // An unchanged character returns the code as given, so a code the table does not know is not
  // turned into "?".
  return up == u ? code : info->UnicodeToCode(up);
}

bool CpIsDbcsCodePage(u32 codePage) {
  return codePage == 932 || codePage == 936 || codePage == 949 || codePage == 950;
}

// Uses fixed ranges and not the loaded tables, so it works before LoadCodePages. Any page other
// than these four has no lead bytes.
bool CpIsLeadByte(u8 byte, u32 codePage) {
  static const LeadRange k932[] = {{0x81, 0x84}, {0x87, 0x9F}, {0xE0, 0xEA}, {0xED, 0xEE}, {0xFA, 0xFC}};
  static const LeadRange k936[] = {{0x81, 0xFE}};
  static const LeadRange k949[] = {{0x81, 0xC8}, {0xCA, 0xFD}};
  static const LeadRange k950[] = {{0xA1, 0xC6}, {0xC9, 0xF9}};
  switch (codePage) {
    case 932: return InRanges(byte, k932, 5);
    case 936: return InRanges(byte, k936, 1);
    case 949: return InRanges(byte, k949, 2);
    case 950: return InRanges(byte, k950, 2);
    default: return false;
  }
}

// Meaningful just for a byte that follows a lead byte: 0x41 is a trail byte of page 949 but also
// the letter "A" on its own.
bool CpIsTrailByte(u8 byte, u32 codePage) {
  static const LeadRange k932[] = {{0x40, 0xFC}};
  static const LeadRange k936[] = {{0xA1, 0xFE}};
  static const LeadRange k949[] = {{0x41, 0x5A}, {0x61, 0x7A}, {0x81, 0xFE}};
  static const LeadRange k950[] = {{0x40, 0xFE}};
  switch (codePage) {
    case 932: return InRanges(byte, k932, 1);
    case 936: return InRanges(byte, k936, 1);
    case 949: return InRanges(byte, k949, 3);
    case 950: return InRanges(byte, k950, 1);
    default: return false;
  }
}
