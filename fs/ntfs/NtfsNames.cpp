/*
 * Compares, checks, splits and widens names and paths held as UTF-16. The path check cuts a path
 * at its backslashes and puts each component through the same test as a single name.
 * NextPathComponent copies a component out and leaves the path intact, while the two SplitAt
 * functions cut the caller's text in place. AnsiToUtf16 converts through the interface code page
 * into a buffer the caller must free; AsciiToUtf16 widens byte by byte into the caller's own.
 */
#include "fs/ntfs/NtfsNames.h"

#include <cstring>

#include "engine/core/CodePage.h"
#include "engine/disk/Memory.h"
#include "fs/ntfs/NtfsFileOps.h"
#include "fs/ntfs/NtfsSupport.h"

namespace {

u32 Length(const char16_t* s) {
  u32 n = 0;
  while (s[n]) ++n;
  return n;
}

bool ValidName(const char16_t* name, u32 length) {
  if (length < 1 || length > NTFS_NAME_MAX_CHARS) return false;
  for (u32 i = 0; i < length; ++i) {
    const char16_t c = name[i];
    // Only these characters are refused; '/', '*' and '?' pass.
    if ((c >= 1 && c <= 31) || c == u'\\' || c == u'<' || c == u'>' || c == u':' ||
        c == u'"' || c == u'|')
      return false;
  }
  return true;
}

}  // namespace

int CompareNames(u32 length1, const char16_t* name1, u32 length2, const char16_t* name2) {
  // Only the shared length is folded and compared. "AB" against "abC" finds no difference there
  // and gives -67, the negated code of 'C'.
  const u32 common = length1 < length2 ? length1 : length2;
  for (u32 i = 0; i < common; ++i) {
    if (name1[i] == name2[i]) continue;   // equal characters fold alike
    const int a = CpMapCharCase(static_cast<u16>(name1[i]), 2);
    const int b = CpMapCharCase(static_cast<u16>(name2[i]), 2);
    if (a != b) return a - b;
  }
  // The longer name's next character; a zero character there still tells them apart.
  if (length1 > length2) return name1[common] ? static_cast<int>(name1[common]) : 1;
  if (length2 > length1) return name2[common] ? -static_cast<int>(name2[common]) : -1;
  return 0;
}

u32 IsValidNtfsName(const char16_t* name) {
  if (!name) return 0;
  return ValidName(name, Length(name)) ? 1 : 0;
}

u32 IsValidNtfsPath(const char16_t* path) {
  if (!path) return 0;
  u32 length = Length(path);
  // One leading backslash is dropped. A lone backslash keeps its length of 1 and fails the next
  // test.
  if (length > 1 && path[0] == u'\\') {
    ++path;
    --length;
  }
  if (length == 0 || path[length - 1] == u'\\') return 0;
  u32 start = 0;
  // Running to i == length checks the last component too: "ab\c" is tested as 2 characters from 0,
  // then 1 from 3. A doubled backslash gives an empty component, which ValidName refuses.
  for (u32 i = 0; i <= length; ++i) {
    if (i == length || path[i] == u'\\') {
      if (!ValidName(path + start, i - start)) return 0;
      start = i + 1;
    }
  }
  return 1;
}

ZKSTATUS NextPathComponent(const char16_t* path, char16_t separator, const char16_t** rest,
                           char16_t* buffer, u32 bufferChars) {
  if (!path || !path[0]) return ZK_STATUS_747;
  u32 n = 0;
  while (path[n] && path[n] != separator) ++n;
  if (n == 0) return ZK_STATUS_747;
  // The terminator counts, so a name of 255 characters needs a buffer of 256.
  if (!buffer || n + 1 > bufferChars) return ZK_COMPONENT_LONG;
  std::memcpy(buffer, path, n * sizeof(char16_t));
  buffer[n] = 0;
  if (!path[n]) {
    if (rest) *rest = path + n;
    return ZK_NO_SEPARATOR;
  }
  if (rest) *rest = path + n + 1;
  return ZK_OK;
}

ZKSTATUS SplitAtLastChar(char16_t* path, char16_t c, char16_t** name) {
  if (!path) return ZK_BAD_PARAMETER;
  char16_t* last = nullptr;
  for (char16_t* p = path; *p; ++p)
    if (*p == c) last = p;
  if (!last) return ZK_NO_SEPARATOR;
  *last = 0;
  if (name) *name = last + 1;
  return ZK_OK;
}

ZKSTATUS SplitAtChar(char16_t* text, char16_t c, char16_t** rest, char16_t** head) {
  if (!text) return ZK_BAD_PARAMETER;
  char16_t* p = text;
  while (*p && *p != c) ++p;
  if (!*p) return ZK_NO_SEPARATOR;
  *p = 0;
  if (rest) *rest = p + 1;
  if (head) *head = text;
  return ZK_OK;
}

ZKSTATUS AnsiToUtf16(const char* text, char16_t** out) {
  if (!text || !out) return ZK_BAD_PARAMETER;
  *out = nullptr;
  // Bytes that are not UTF-8 name no NTFS name; widened to '?', they would name
  // another file.
  if (CpGetApiKind() == CP_KIND_UTF8 && !CpIsUtf8(text)) return ZK_BAD_ENTRY_NAME;
  const size_t length = std::strlen(text);
  // Keeps the byte count within 32 bits: 2 x 0x7FFFFFF0 + 2 is 0xFFFFFFE2.
  if (length > 0x7FFFFFF0u) return ZK_NO_MEMORY;
  const u32 bytes = static_cast<u32>(2 * length + 2);
  void* buffer = nullptr;
  if (zkGetMemory(bytes, &buffer) != ZK_OK || !buffer) return ZK_NO_MEMORY;
  std::memset(buffer, 0, bytes);
  CpConvertString(CP_KIND_UTF16, buffer, CpGetApiKind(), text, bytes);
  *out = static_cast<char16_t*>(buffer);
  return ZK_OK;
}

void AsciiToUtf16(const char* text, u32* count, char16_t* buffer) {
  u32 n = 0;
  if (text && buffer)
    for (; n < NTFS_ASCII_WIDEN_MAX && text[n]; ++n)
      buffer[n] = static_cast<unsigned char>(text[n]);
  if (count) *count = n;
}
