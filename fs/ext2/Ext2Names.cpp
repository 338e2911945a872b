// Names on an ext2 volume are UTF-8 bytes, as Linux writes them. A name that is
// not UTF-8 is shown with each byte outside a UTF-8 character as "%XX" (upper-case
// hex) and each '%' as "%25", so that the shown name is UTF-8 and turns back into
// the same bytes. A UTF-8 name that holds such a sequence ("%25", "%80" to "%FF")
// is shown the same way, so that no shown name reads as another.
#include <cstring>
#include <string>

#include "engine/core/CodePage.h"
#include "fs/ext2/Ext2Internal.h"

namespace {

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// The byte of an escape at p ("%25" or "%80" to "%FF"), or -1.
int EscapeAt(const char* p, size_t left) {
  if (left < 3 || p[0] != '%') return -1;
  const int hi = HexDigit(p[1]), lo = HexDigit(p[2]);
  if (hi < 0 || lo < 0) return -1;
  const int b = hi * 16 + lo;
  return b == '%' || b >= 0x80 ? b : -1;
}

bool NeedsEscape(const char* raw, size_t n) {
  const std::string s(raw, n);
  if (!CpIsUtf8(s.c_str())) return true;
  for (size_t i = 0; i < n; ++i)
    if (EscapeAt(raw + i, n - i) >= 0) return true;
  return false;
}

// The bytes of one shown name; false when the name is no shown form of any
// bytes (it would not list as given).
bool VolumeComponent(const std::string& shown, std::string& raw) {
  // Not UTF-8: bytes as a host name gave them, never a shown form.
  if (!CpIsUtf8(shown.c_str()) || shown.find('%') == std::string::npos) {
    raw = shown;
    return true;
  }
  raw.clear();
  for (size_t i = 0; i < shown.size();) {
    const int b = EscapeAt(shown.data() + i, shown.size() - i);
    if (b >= 0) {
      raw += static_cast<char>(b);
      i += 3;
    } else {
      raw += shown[i++];
    }
  }
  return ext2ShowName(raw.data(), raw.size()) == shown;
}

}  // namespace

std::string ext2ShowName(const char* raw, size_t n) {
  // ASCII without a '%' shows as it is (the usual name): no decoding needed.
  size_t i = 0;
  while (i < n && static_cast<u8>(raw[i]) < 0x80 && raw[i] != '%') ++i;
  if (i == n || !NeedsEscape(raw, n)) return std::string(raw, n);
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  const u8* p = reinterpret_cast<const u8*>(raw);
  const std::string s(raw, n);   // zero-terminated for the decoder
  const u8* z = reinterpret_cast<const u8*>(s.c_str());
  for (size_t i = 0; i < n;) {
    const u32 len = p[i] == 0 ? 0 : CpUtf8Decode(z + i, nullptr);
    if (len && p[i] != '%') {
      out.append(raw + i, len);
      i += len;
    } else {
      out += '%';
      out += kHex[p[i] >> 4];
      out += kHex[p[i] & 15];
      ++i;
    }
  }
  return out;
}

size_t ext2PathBytes(const char* path) {
  std::string shown(path);
  if (!shown.empty() && (shown.front() == '\\' || shown.front() == '/')) shown.erase(0, 1);
  if (!shown.empty() && (shown.back() == '\\' || shown.back() == '/')) shown.pop_back();
  std::string raw;
  return ext2VolumePath(shown.c_str(), raw) ? raw.size() : shown.size();
}

bool ext2VolumePath(const char* shown, std::string& raw) {
  raw.clear();
  if (!shown) return false;
  if (!std::strchr(shown, '%')) {
    raw = shown;
    return true;
  }
  std::string part, bytes;
  for (const char* p = shown;; ++p) {
    if (*p == '/' || *p == '\\' || *p == 0) {
      if (!VolumeComponent(part, bytes)) return false;
      raw += bytes;
      part.clear();
      if (!*p) return true;
      raw += *p;
    } else {
      part += *p;
    }
  }
}
