// Names on the host: UTF-8 as Linux keeps them, their upper case, Windows wildcards.
#include "platform/Files.h"

#include <sys/stat.h>

#include <locale.h>
#include <string>
#include <vector>
#include <wctype.h>

#include "platform/FilesInternal.h"

namespace platform {
namespace files {

// ---- names: UTF-8, as Linux keeps them ---------------------------------------------

void PutUtf8(std::string& out, char32_t u) {
  if (u < 0x80) {
    out += static_cast<char>(u);
  } else if (u < 0x800) {
    out += static_cast<char>(0xC0 | (u >> 6));
    out += static_cast<char>(0x80 | (u & 0x3F));
  } else if (u < 0x10000) {
    out += static_cast<char>(0xE0 | (u >> 12));
    out += static_cast<char>(0x80 | ((u >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (u & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (u >> 18));
    out += static_cast<char>(0x80 | ((u >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((u >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (u & 0x3F));
  }
}

}  // namespace files

namespace {

// One UTF-8 character at s[i]; 0 bytes used when the sequence is not UTF-8.
std::size_t GetUtf8(const std::string& s, std::size_t i, char32_t& u) {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  std::size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
  if (len == 0 || i + len > s.size()) return 0;
  if (len == 1) {
    u = c;
    return 1;
  }
  char32_t v = c & (0x7F >> len);
  for (std::size_t k = 1; k < len; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return 0;
    v = (v << 6) | (b(i + k) & 0x3F);
  }
  static const char32_t minimum[5] = {0, 0, 0x80, 0x800, 0x10000};
  if (v < minimum[len] || v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return 0;
  u = v;
  return len;
}

}  // namespace

namespace files {

std::u32string Points(const std::string& s) {
  std::u32string out;
  for (std::size_t i = 0; i < s.size();) {
    char32_t u;
    std::size_t len = GetUtf8(s, i, u);
    if (len == 0) {
      out += kRawByte + static_cast<unsigned char>(s[i]);
      ++i;
    } else {
      out += u;
      i += len;
    }
  }
  return out;
}

// Upper case of one character by the C library's Unicode tables (ASCII alone
// when they are missing).
char32_t UpperPoint(char32_t u) {
  if (u < 0x80) return (u >= 'a' && u <= 'z') ? u - 32 : u;
  if (u >= kRawByte) return u;
  static const locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  return utf8 ? static_cast<char32_t>(towupper_l(static_cast<wint_t>(u), utf8)) : u;
}

}  // namespace files

namespace {

// ---- wildcards ----------------------------------------------------------------------

// Pattern tokens: a character, or one of these.
constexpr int kStar = -1, kDosStar = -2, kDosQm = -3, kDosDot = -4;

std::vector<int> Compile(const std::string& text) {
  std::vector<int> t;
  const std::u32string pattern = Points(text);
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    char32_t c = pattern[i];
    char32_t next = i + 1 < pattern.size() ? pattern[i + 1] : 0;
    if (c == '?')
      t.push_back(kDosQm);
    else if (c == '*')
      t.push_back(next == '.' ? kDosStar : kStar);
    else if (c == '.' && (next == '?' || next == '*' || next == 0))
      t.push_back(kDosDot);
    else
      t.push_back(static_cast<int>(UpperPoint(c)));
  }
  return t;
}

}  // namespace

namespace files {

bool HasWildcards(const std::string& pattern) {
  if (pattern == "." || pattern == "..") return false;
  return pattern.find_first_of("*?") != std::string::npos ||
         (!pattern.empty() && pattern.back() == '.');
}

}  // namespace files

// Windows wildcard matching without case: '*' any run; '?' one character, or none
// at a dot or the end; '*' before a dot stops at the name's last dot; a dot before a
// wildcard or at the end also matches the end of the name.
bool WildcardMatch(const std::string& pattern, const std::string& text) {
  std::vector<int> t = Compile(pattern);
  const std::u32string name = Points(text);
  const std::size_t n = name.size(), m = t.size();
  std::size_t lastDot = name.rfind(U'.');
  // ok[j][i]: tokens j.. match name i..
  std::vector<std::vector<char>> ok(m + 1, std::vector<char>(n + 1, 0));
  ok[m][n] = 1;
  for (std::size_t j = m; j-- > 0;) {
    for (std::size_t i = n + 1; i-- > 0;) {
      int tok = t[j];
      bool r = false;
      if (tok == kStar) {
        r = ok[j + 1][i] || (i < n && ok[j][i + 1]);
      } else if (tok == kDosStar) {
        bool canEat = i < n && (lastDot == std::string::npos || i < lastDot);
        r = ok[j + 1][i] || (canEat && ok[j][i + 1]);
      } else if (tok == kDosQm) {
        if (i == n || name[i] == '.')
          r = ok[j + 1][i];
        else
          r = ok[j + 1][i + 1];
      } else if (tok == kDosDot) {
        r = (i < n && name[i] == '.' && ok[j + 1][i + 1]) || (i == n && ok[j + 1][i]);
      } else {
        r = i < n && static_cast<int>(UpperPoint(name[i])) == tok && ok[j + 1][i + 1];
      }
      ok[j][i] = r;
    }
  }
  return ok[0][0] != 0;
}

std::string AnsiToUtf8(const std::string& ansi) { return ansi; }

std::string Utf8ToAnsi(const std::string& utf8) { return utf8; }

bool IsUtf8(const std::string& text) {
  for (std::size_t i = 0; i < text.size();) {
    char32_t u;
    std::size_t len = GetUtf8(text, i, u);
    if (len == 0) return false;
    i += len;
  }
  return true;
}

std::u16string AnsiToUtf16(const std::string& ansi) {
  std::u16string out;
  for (char32_t u : Points(ansi)) {
    if (u >= kRawByte) {
      out += u'?';
    } else if (u >= 0x10000) {
      out += static_cast<char16_t>(0xD800 + ((u - 0x10000) >> 10));
      out += static_cast<char16_t>(0xDC00 + ((u - 0x10000) & 0x3FF));
    } else {
      out += static_cast<char16_t>(u);
    }
  }
  return out;
}

std::string Utf16ToAnsi(const std::u16string& utf16) {
  std::string out;
  for (std::size_t i = 0; i < utf16.size(); ++i) {
    char32_t u = utf16[i];
    if (u >= 0xD800 && u < 0xDC00 && i + 1 < utf16.size() && utf16[i + 1] >= 0xDC00 &&
        utf16[i + 1] < 0xE000)
      u = 0x10000 + ((u - 0xD800) << 10) + (utf16[++i] - 0xDC00);
    else if (u >= 0xD800 && u < 0xE000)
      u = '?';
    PutUtf8(out, u);
  }
  return out;
}

}  // namespace platform
