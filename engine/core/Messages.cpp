// The embedded message resource and the %1..%4 formatter.
#include "engine/core/Messages.h"

#include <cstdio>
#include <cstring>
#include <new>
#include <vector>

#include "engine/core/CodePage.h"
#include "engine/core/DbgMgr.h"
#include "platform/System.h"

// Loads the message resource into g_languageResources, looks up texts and named sections in it,
// and fills markers in texts. LoadLanguageResources has ParseResourceHeader check the layout
// first, then builds two tables whose entries point into the text block and the section data.
// GetString and GetResourceSection search these tables by halves, so the resource itself must be
// in order: messages by id, sections by name. While nothing is loaded, lookups answer with the
// not-found text or 0. FormatMessageById joins both sides by passing the text GetString finds to
// FormatString.
LANGUAGE_RESOURCES g_languageResources;
STRING_FORMATTER* g_stringFormatter = nullptr;

namespace {

const char kSignature[] = "Marrowdale resource file\x1a\x0a";
const char kNotFound[] = "String Not Found";

u32 ReadU32(const u8* p) {
  return static_cast<u32>(p[0]) | static_cast<u32>(p[1]) << 8 | static_cast<u32>(p[2]) << 16 |
         static_cast<u32>(p[3]) << 24;
}

// Folds ASCII letters to upper case; other bytes, such as the signature's two control bytes, must
// match exactly. A NUL does not stop it, so both sides must hold n bytes.
bool SameLetters(const u8* a, const char* b, u32 n) {
  for (u32 i = 0; i < n; ++i) {
    u8 x = a[i], y = static_cast<u8>(b[i]);
    if (x >= 'a' && x <= 'z') x = static_cast<u8>(x - 32);
    if (y >= 'a' && y <= 'z') y = static_cast<u8>(y - 32);
    if (x != y) return false;
  }
  return true;
}

// The length test comes first because SameLetters would otherwise read past the end of a shorter
// s.
bool StartsWithNoCase(const char* s, const char* prefix) {
  size_t n = std::strlen(prefix);
  return std::strlen(s) >= n && SameLetters(reinterpret_cast<const u8*>(s), prefix, static_cast<u32>(n));
}

char* CopyText(const char* s) {
  size_t n = std::strlen(s);
  char* c = new (std::nothrow) char[n + 1];
  if (c) std::memcpy(c, s, n + 1);
  return c;
}

}  // namespace

// Walks the layout once: signature, version, total length, message count, text size, 8 index bytes
// per message, section count, then a NUL-ended name and a 4-byte size for each section. Any output
// pointer may be null. The index and the names in the table point into resource, which must
// outlive them.
bool ParseResourceHeader(const u8* resource, u32 length, u32* headerLength, u32* version,
                         u32* indexCount, u32* textSize, const u8** index, u32* sectionCount,
                         RESOURCE_SECTION_ENTRY** sectionTable, u32* sectionBytes) {
  u32 h = 0, ver = 0, n = 0, t = 0, m = 0, bytes = 0;
  const u8* idx = nullptr;
  RESOURCE_SECTION_ENTRY* table = nullptr;
  // Captures by reference, so it also frees a table allocated further down.
  auto fail = [&]() {
    delete[] table;
    if (headerLength) *headerLength = 0;
    if (version) *version = 0;
    if (indexCount) *indexCount = 0;
    if (textSize) *textSize = 0;
    if (index) *index = nullptr;
    if (sectionCount) *sectionCount = 0;
    if (sectionTable) *sectionTable = nullptr;
    if (sectionBytes) *sectionBytes = 0;
    return false;
  };
  // This also guarantees the 26 signature bytes that the next check reads.
  if (!resource || length <= 30) return fail();
  if (!SameLetters(resource, kSignature, RESOURCE_SIGNATURE_LENGTH)) return fail();
  u64 pos = RESOURCE_SIGNATURE_LENGTH;
  // Every field is checked against the end before it is read.
  auto readU32 = [&](u32* v) {
    if (pos + 4 > length) return false;
    *v = ReadU32(resource + pos);
    pos += 4;
    return true;
  };
  u32 total = 0;
  if (!readU32(&ver) || ver != 1) return fail();
  // The stored total must equal length exactly, so a cut or padded resource is refused.
  if (!readU32(&total) || total != length) return fail();
  if (!readU32(&n) || !readU32(&t)) return fail();
  // The 64-bit product keeps a large n from wrapping: 0x20000000 entries give 0x100000000 and fail
  // here, where 32 bits would give 0.
  if (pos + 8ull * n > length) return fail();
  idx = resource + pos;
  pos += 8ull * n;
  if (!readU32(&m)) return fail();
  // A name is at least its NUL and a size is 4 bytes: bounds m before allocating.
  if (static_cast<u64>(m) * 5 > length - pos) return fail();
  if (sectionTable) {
    table = new (std::nothrow) RESOURCE_SECTION_ENTRY[m ? m : 1];
    if (!table) return fail();
  }
  for (u32 i = 0; i < m; ++i) {
    u64 start = pos;
    while (pos < length && resource[pos] != 0) ++pos;
    if (pos >= length) return fail();
    ++pos;   // the NUL
    u32 size = 0;
    if (!readU32(&size)) return fail();
    // Without a table the walk still runs, because it checks the entries and finds where the
    // header ends.
    if (table) {
      table[i].name = reinterpret_cast<const char*>(resource + start);
      table[i].size = static_cast<s32>(size);
    }
  }
  h = static_cast<u32>(pos);
  if (static_cast<u64>(h) + t > length) return fail();
  // What follows header and texts is section data: length 1000, header 200 and texts 300 leave 500
  // bytes.
  bytes = length - t - h;
  if (headerLength) *headerLength = h;
  if (version) *version = ver;
  if (indexCount) *indexCount = n;
  if (textSize) *textSize = t;
  if (index) *index = idx;
  if (sectionCount) *sectionCount = m;
  if (sectionTable) *sectionTable = table;
  if (sectionBytes) *sectionBytes = bytes;
  return true;
}

LANGUAGE_RESOURCES::LANGUAGE_RESOURCES()
    : messages(nullptr), messageCount(0), sections(nullptr), sectionCount(0), textBlock(nullptr),
      sectionData(nullptr), ownsCopies(0), callersKind(0), runMode(0) {}

LANGUAGE_RESOURCES::~LANGUAGE_RESOURCES() {
  Clear();
  // The code pages and alternate forms were built from this object's resource.
  FreeCodePages();
}

// Section names are owned in either mode. The two blocks are freed only when ownsCopies is set;
// otherwise they point into the caller's resource. Pointers and counts are reset, so a second call
// finds nothing to free.
void LANGUAGE_RESOURCES::Clear() {
  delete[] messages;
  messages = nullptr;
  messageCount = 0;
  if (sections) {
    for (u32 i = 0; i < sectionCount; ++i) delete[] sections[i].name;
    delete[] sections;
  }
  sections = nullptr;
  sectionCount = 0;
  if (ownsCopies) {
    delete[] textBlock;
    delete[] sectionData;
  }
  textBlock = nullptr;
  sectionData = nullptr;
  ownsCopies = 0;
}

// A bad header leaves the loaded resource in place, while any later failure leaves nothing loaded.
// With copy false the tables point into resource, which must then stay alive as long as they are
// used.
bool LoadLanguageResources(const u8* resource, u32 length, bool copy) {
  u32 h, ver, n, t, m, bytes;
  const u8* index;
  RESOURCE_SECTION_ENTRY* table;
  if (!ParseResourceHeader(resource, length, &h, &ver, &n, &t, &index, &m, &table, &bytes)) {
    return false;
  }
  LANGUAGE_RESOURCES& lr = g_languageResources;
  lr.Clear();
  auto failed = [&]() {
    delete[] table;
    lr.Clear();
    return false;
  };
  // Texts: each positive-length entry takes the next text of the block.
  const char* texts = reinterpret_cast<const char*>(resource + h);
  const u8* data = resource + h + t;
  if (copy) {
    char* tc = new (std::nothrow) char[t ? t : 1];
    u8* dc = new (std::nothrow) u8[bytes ? bytes : 1];
    if (!tc || !dc) {
      delete[] tc;
      delete[] dc;
      return failed();
    }
    std::memcpy(tc, texts, t);
    std::memcpy(dc, data, bytes);
    lr.textBlock = tc;
    lr.sectionData = dc;
    lr.ownsCopies = 1;
  } else {
    lr.textBlock = texts;
    lr.sectionData = data;
  }
  lr.messages = new (std::nothrow) LANGUAGE_MESSAGE[n ? n : 1];
  if (!lr.messages) return failed();
  lr.messageCount = n;
  u64 offset = 0;
  for (u32 i = 0; i < n; ++i) {
    u32 id = ReadU32(index + 8 * i);
    // A positive length leaves out the NUL; zero or less refers to another message by its negated
    // position.
    s32 len = static_cast<s32>(ReadU32(index + 8 * i + 4));
    lr.messages[i].id = id;
    lr.messages[i].text = nullptr;
    if (len > 0) {
      // A text that would run past the block, or lacks its NUL, makes the resource bad.
      if (offset + static_cast<u64>(len) + 1 > t || lr.textBlock[offset + len] != '\0') {
        return failed();
      }
      lr.messages[i].text = lr.textBlock + offset;
      offset += static_cast<u64>(len) + 1;
    }
  }
  // A length of -5 shares the text of message 5. Entries are resolved in rising order, so one may
  // refer to an earlier shared entry but not to a later one, whose text is still null.
  for (u32 i = 0; i < n; ++i) {
    s32 len = static_cast<s32>(ReadU32(index + 8 * i + 4));
    if (len <= 0) {
      // Widening before the negation keeps the lowest s32 value from overflowing.
      u32 target = static_cast<u32>(-static_cast<s64>(len));
      if (target >= n || !lr.messages[target].text) return failed();
      lr.messages[i].text = lr.messages[target].text;
    }
  }
  // Sections; with copy the code pages and alternate forms stay out (already built).
  lr.sections = new (std::nothrow) LANGUAGE_SECTION[m ? m : 1];
  if (!lr.sections) return failed();
  lr.sectionCount = 0;
  std::vector<s32> position(m, -1);   // resource position -> table position
  u64 dataOffset = 0;
  for (u32 i = 0; i < m; ++i) {
    const char* name = table[i].name;
    s32 size = table[i].size;
    bool leftOut = copy && (StartsWithNoCase(name, "CODEPAGE_INFO") || StartsWithNoCase(name, "ALT_FORMS"));
    if (size > 0 && dataOffset + static_cast<u64>(size) > bytes) return failed();
    if (!leftOut) {
      LANGUAGE_SECTION& s = lr.sections[lr.sectionCount];
      // The name is copied before sectionCount grows, so after a failed copy Clear does not touch
      // this entry.
      s.name = CopyText(name);
      if (!s.name) return failed();
      s.data = size > 0 ? lr.sectionData + dataOffset : nullptr;
      s.size = size;
      position[i] = static_cast<s32>(lr.sectionCount);
      ++lr.sectionCount;
    }
    // A left-out section still moves the offset on, since its bytes remain in the data.
    if (size > 0) dataOffset += static_cast<u64>(size);
  }
  for (u32 i = 0; i < m; ++i) {
    if (position[i] < 0 || table[i].size > 0) continue;
    u32 target = static_cast<u32>(-static_cast<s64>(table[i].size));
    LANGUAGE_SECTION& s = lr.sections[position[i]];
    // Unlike a message, a section may only refer to an entry that has data of its own.
    if (target >= m || table[target].size <= 0) return failed();
    if (position[target] >= 0) {
      s.data = lr.sections[position[target]].data;
    } else {
      // The target was left out; it still has its place in the data.
      u64 off = 0;
      // Sizes of 40, -3 and 20 before the target give an offset of 60, as a reference takes no
      // space.
      for (u32 k = 0; k < target; ++k) {
        if (table[k].size > 0) off += static_cast<u64>(table[k].size);
      }
      s.data = lr.sectionData + off;
    }
    s.size = table[target].size;
  }
  delete[] table;
  return true;
}

// Narrows the range from lo up to, but not including, hi. The id difference is read as signed, so
// the order holds only for ids less than 2^31 apart.
const char* GetString(u32 id) {
  const LANGUAGE_RESOURCES& lr = g_languageResources;
  if (!lr.messages) return kNotFound;
  u32 lo = 0, hi = lr.messageCount;
  while (lo < hi) {
    u32 mid = lo + (hi - lo) / 2;
    s32 d = static_cast<s32>(id - lr.messages[mid].id);
    if (d == 0) return lr.messages[mid].text ? lr.messages[mid].text : kNotFound;
    if (d < 0) hi = mid;
    else lo = mid + 1;
  }
  return kNotFound;
}

// Searches for type, one space and name, so "A" and "B" look up "A B". Returns the size after
// copying, the negated size with nothing copied when the buffer is null or too small, and 0 when
// absent. A call with a null buffer thus tells how much to allocate.
s32 GetResourceSection(const char* name, const char* type, void* buffer, u32 bufferSize) {
  const LANGUAGE_RESOURCES& lr = g_languageResources;
  if (!lr.sections || lr.sectionCount == 0) return 0;
  char key[256];
  int n = std::snprintf(key, sizeof key, "%s %s", type ? type : "", name ? name : "");
  if (n < 0 || static_cast<size_t>(n) >= sizeof key) return 0;
  u32 lo = 0, hi = lr.sectionCount;
  while (lo < hi) {
    u32 mid = lo + (hi - lo) / 2;
    int c = std::strcmp(key, lr.sections[mid].name);   // strcmp compares as unsigned bytes
    if (c == 0) {
      const LANGUAGE_SECTION& s = lr.sections[mid];
      if (s.size <= 0) return 0;
      if (!buffer || bufferSize < static_cast<u32>(s.size)) return -s.size;
      std::memcpy(buffer, s.data, static_cast<size_t>(s.size));
      return s.size;
    }
    if (c < 0) hi = mid;
    else lo = mid + 1;
  }
  return 0;
}

// A buffer that cannot be allocated stays null; IsValid then fails and FormatString returns the
// message unfilled.
STRING_FORMATTER::STRING_FORMATTER() : buffers{nullptr, nullptr, nullptr}, index(0) {
  for (char*& b : buffers) {
    b = new (std::nothrow) char[STRING_FORMATTER_BUFFER];
    if (b) b[0] = '\0';
  }
}

STRING_FORMATTER::~STRING_FORMATTER() {
  for (char*& b : buffers) {
    delete[] b;
    b = nullptr;
  }
}

// The answer is message itself or one of the formatter's buffers, so the caller must not free it.
const char* FormatString(STRING_FORMATTER* formatter, const char* message, const char* value1,
                         const char* value2, const char* value3, const char* value4) {
  if (!message) return nullptr;
  if (!formatter) formatter = g_stringFormatter;
  if (!formatter) {
    // Before the engine's formatter exists (and in tools) a private one serves.
    static STRING_FORMATTER fallback;
    formatter = &fallback;
  }
  if (!formatter->IsValid()) return message;
  const char* values[4] = {value1, value2, value3, value4};
  // For "%1" and a value of 4095 characters, need is 3 + 4095 = 4098, exactly the limit of 4096 +
  // 2; the result and its NUL fill the buffer.
  u64 need = std::strlen(message) + 1;
  u32 given = 0;
  for (const char* v : values) {
    if (v) {
      need += std::strlen(v);
      ++given;
    }
  }
  // Each marker is at least 2 characters; the check is on the message with each
  // given value once.
  if (need > STRING_FORMATTER_BUFFER + 2ull * given) {
    DbgPrintf("FormatString: String too long\n");
    return message;
  }
  char* out = formatter->buffers[formatter->index];
  formatter->index = (formatter->index + 1) % 3;
  // A repeated marker can still outgrow the buffer: every write is bounded and the
  // text is cut at the end of the buffer.
  const u32 cap = STRING_FORMATTER_BUFFER - 1;
  u32 len = 0;
  bool cut = false;
  auto put = [&](const char* s, size_t n) {
    for (size_t i = 0; i < n; ++i) {
      if (len >= cap) {
        cut = true;
        return;
      }
      out[len++] = s[i];
    }
  };
  u32 markers = 0;
  for (const char* p = message; *p;) {
    if (*p != '%') {
      put(p, 1);
      ++p;
      continue;
    }
    char c = p[1];
    if (c == '%') {
      put("%", 1);
      p += 2;
      continue;
    }
    ++markers;
    if (c >= '1' && c <= '4') {
      const char* v = values[c - '1'];
      if (v) {
        put(v, std::strlen(v));
      } else {
        // The marker itself stays in the text, so the gap is visible to the reader.
        put(p, 2);
        DbgPrintf("FormatString: Substitution string %%%c missing\n", c);
      }
      p += 2;
    } else {
      put("%?", 2);
      DbgPrintf("FormatString: Substitution string %%? missing\n");
      // After a lone % at the end, stepping by 2 would jump over the NUL and read on past the
      // message.
      p += c ? 2 : 1;
    }
  }
  out[len] = '\0';
  if (cut) DbgPrintf("FormatString: String too long\n");
  // Counts markers met, not different ones: "%1 %1" with one value is 2 against 1. This only
  // causes a debug message; the text is returned either way.
  if (markers > 4) {
    DbgPrintf("FormatString: Too many substitute markers in string\n");
  } else if (markers != given) {
    DbgPrintf("FormatString: Number of substitute markers do not match input strings\n");
  }
  return out;
}

const char* FormatMessageById(STRING_FORMATTER* formatter, u32 id, const char* value1,
                              const char* value2, const char* value3, const char* value4) {
  return FormatString(formatter, GetString(id), value1, value2, value3, value4);
}

// Eleven bytes hold the ten digits of 4294967295 and the NUL.
char* ULongToText(char* buffer, u32 value) {
  if (buffer) std::snprintf(buffer, 11, "%u", value);
  return buffer;
}

u32 GetEngineRunMode() { return g_languageResources.runMode; }

void SetEngineRunMode(u32 mode) { g_languageResources.runMode = mode; }

// Keeps only the first byte of the user's separator, and falls back to a point when the query
// fails or gives an empty text.
char GetDecimalSeparator() {
  char sep[6] = {0};
  if (GetLocaleInfoA(LOCALE_USER_DEFAULT, LOCALE_SDECIMAL, sep, 5) <= 0 || sep[0] == '\0') return '.';
  return sep[0];
}
