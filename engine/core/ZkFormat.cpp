// The engine's printf-style formatter (Windows widths: long is 32 bits).
#include "engine/core/ZkFormat.h"

#include <cstdio>
#include <cstring>
#include <vector>

namespace {

// Bounded output: counts everything, stores what fits.
struct Sink {
  // Null makes the sink count without storing, which is how a length is measured.
  char* dst;
  size_t size;
  // Characters offered so far, not stored; it may pass size and becomes the formatter's return
  // value.
  size_t len;
  void Put(char c) {
    // Index size - 1 is kept free: with size 8, characters land in 0 to 6. Size 0 stores nothing.
    if (dst && len + 1 < size) dst[len] = c;
    ++len;
  }
  // What fits of n more bytes, keeping the last byte for the terminator.
  size_t Room(size_t n) const {
    // Tested before the subtraction, which is unsigned and would wrap for size 0 or a full buffer.
    // With size 8 and len 5, the room is 2.
    if (!dst || len + 1 >= size) return 0;
    return n < size - 1 - len ? n : size - 1 - len;
  }
  void Put(const char* s, size_t n) {
    if (size_t k = Room(n)) std::memcpy(dst + len, s, k);
    // Advances by n rather than by what was stored, so the full length stays right after a cut.
    len += n;
  }
  void Repeat(char c, size_t n) {
    if (size_t k = Room(n)) std::memset(dst + len, c, k);
    len += n;
  }
  // The Put methods write no terminator, so each formatting pass must end here. Cut text gets its
  // NUL in the last byte.
  void Finish() {
    if (dst && size > 0) dst[len < size ? len : size - 1] = '\0';
  }
};

enum class Width { W8, W16, W32, W64 };

struct Spec {
  bool left = false, plus = false, space = false, zero = false, alt = false;
  int width = -1;        // -1 none
  int precision = -1;    // -1 none
  // ParseSpec only notes the stars. Their values come from the arguments later, width before
  // precision, ahead of the value itself.
  bool widthStar = false, precisionStar = false;
  Width intWidth = Width::W32;
  bool wide = false;     // %ls %S %lc %C
  bool narrowForced = false;   // %hs %hc
  char conv = 0;
};

// Widths and precisions beyond this are cut: nothing the engine prints needs more.
constexpr int kMaxField = 4096;

// Reads one conversion after '%'; p points after the '%'. Answers the pointer
// after the conversion, or nullptr when the format ends inside it.
const char* ParseSpec(const char* p, Spec& s) {
  // Flags may come in any order and repeat. A leading 0 is taken here, so it is never read as part
  // of the width.
  for (;; ++p) {
    if (*p == '-') s.left = true;
    else if (*p == '+') s.plus = true;
    else if (*p == ' ') s.space = true;
    else if (*p == '0') s.zero = true;
    else if (*p == '#') s.alt = true;
    else break;
  }
  if (*p == '*') {
    s.widthStar = true;
    ++p;
  } else if (*p >= '0' && *p <= '9') {
    int w = 0;
    while (*p >= '0' && *p <= '9') {
      // Growth stops once the limit is reached, so a long digit run cannot overflow; the digits
      // are still consumed. 99999 stops at 9999 and is then cut to 4096.
      if (w < kMaxField) w = w * 10 + (*p - '0');
      ++p;
    }
    s.width = w > kMaxField ? kMaxField : w;
  }
  if (*p == '.') {
    ++p;
    if (*p == '*') {
      s.precisionStar = true;
      ++p;
    } else {
      // A dot without digits means precision 0, not a missing precision.
      int v = 0;
      while (*p >= '0' && *p <= '9') {
        if (v < kMaxField) v = v * 10 + (*p - '0');
        ++p;
      }
      s.precision = v > kMaxField ? kMaxField : v;
    }
  }
  // Size prefixes.
  if (p[0] == 'I' && p[1] == '6' && p[2] == '4') {
    s.intWidth = Width::W64;
    p += 3;
  } else if (p[0] == 'I' && p[1] == '3' && p[2] == '2') {
    s.intWidth = Width::W32;
    p += 3;
  } else if (p[0] == 'I') {
    s.intWidth = Width::W32;   // pointer-sized on the 32-bit system the texts are written for
    p += 1;
  } else if (p[0] == 'l' && p[1] == 'l') {
    s.intWidth = Width::W64;
    p += 2;
  } else if (p[0] == 'l') {
    s.intWidth = Width::W32;
    s.wide = true;   // only meaningful for s and c
    p += 1;
  } else if (p[0] == 'h' && p[1] == 'h') {
    s.intWidth = Width::W8;
    p += 2;
  } else if (p[0] == 'h') {
    s.intWidth = Width::W16;
    s.narrowForced = true;
    p += 1;
  } else if (p[0] == 'w') {
    s.wide = true;
    p += 1;
  } else if (p[0] == 'z' || p[0] == 'j' || p[0] == 't') {
    s.intWidth = Width::W64;   // host size_t and friends
    p += 1;
  } else if (p[0] == 'L') {
    p += 1;   // long double is double here
  }
  if (*p == '\0') return nullptr;
  s.conv = *p++;
  // Settles the wide flag now that the letter is known: S and C are wide unless h came first, s
  // and c keep what the prefix said, and others drop it, so %ld is not wide.
  if (s.conv == 'S' || s.conv == 'C') {
    if (!s.narrowForced) s.wide = true;
  } else if (s.conv != 's' && s.conv != 'c') {
    s.wide = false;
  }
  if (s.narrowForced && (s.conv == 's' || s.conv == 'c' || s.conv == 'S' || s.conv == 'C')) {
    s.wide = false;
  }
  return p;
}

// What a conversion consumes.
enum class Need { None, Int32, Int64, Double, String, WString, Pointer, Count, Unknown };

// Must agree with what FormatCore takes from Args for the same letter, because ZkFormatCheck
// approves arguments by this answer. 8 and 16-bit integers ask for Int32, since such values are
// promoted when passed.
Need NeedOf(const Spec& s) {
  switch (s.conv) {
    case 'd': case 'i': case 'u': case 'x': case 'X': case 'o':
      return s.intWidth == Width::W64 ? Need::Int64 : Need::Int32;
    case 'c': case 'C':
      return Need::Int32;
    case 'f': case 'F': case 'e': case 'E': case 'g': case 'G': case 'a': case 'A':
      return Need::Double;
    case 's': case 'S':
      return s.wide ? Need::WString : Need::String;
    case 'p':
      return Need::Pointer;
    case 'n':
      return Need::Count;
    case '%':
      return Need::None;
    default:
      return Need::Unknown;
  }
}

// Source of argument values.
class Args {
 public:
  virtual ~Args() = default;
  virtual s32 Int() = 0;            // width/precision stars
  virtual u64 Integer(Width w, bool isSigned) = 0;
  virtual double Real() = 0;
  virtual const char* Text() = 0;
  virtual const u16* WText() = 0;
  virtual const void* Ptr() = 0;
};

// Reads values by the types the format names; nothing here can check that the caller passed those
// types.
class VaArgs : public Args {
 public:
  // Works on a copy, so the caller's list is not advanced and can serve a second pass.
  explicit VaArgs(va_list ap) { va_copy(ap_, ap); }
  ~VaArgs() override { va_end(ap_); }
  s32 Int() override { return va_arg(ap_, int); }
  u64 Integer(Width w, bool isSigned) override {
    if (w == Width::W64) return va_arg(ap_, unsigned long long);
    // Variadic calls promote short and char to int, so the whole int is read and then cut. 65535
    // becomes -1 for %hd and stays 65535 for %hu.
    unsigned v = va_arg(ap_, unsigned);
    if (w == Width::W16) v = isSigned ? static_cast<u32>(static_cast<s32>(static_cast<s16>(v))) : (v & 0xFFFF);
    if (w == Width::W8) v = isSigned ? static_cast<u32>(static_cast<s32>(static_cast<s8>(v))) : (v & 0xFF);
    // Sign-extends to 64 bits so that FormatInteger can test the sign at one width.
    if (isSigned) return static_cast<u64>(static_cast<s64>(static_cast<s32>(v)));
    return v;
  }
  double Real() override { return va_arg(ap_, double); }
  const char* Text() override { return va_arg(ap_, const char*); }
  const u16* WText() override { return va_arg(ap_, const u16*); }
  const void* Ptr() override { return va_arg(ap_, const void*); }

 private:
  va_list ap_;
};

// Kinded arguments, already checked against the format.
class ArrayArgs : public Args {
 public:
  ArrayArgs(const ZK_ARG* a, u32 n) : a_(a), n_(n) {}
  s32 Int() override { return static_cast<s32>(Next().i32); }
  u64 Integer(Width w, bool isSigned) override {
    const ZK_ARG& v = Next();
    // Reads the union member that kind names; Fits has let only the two integer kinds through to
    // here.
    u64 x = v.kind == ZkArgKind::Int64 ? v.i64 : v.i32;
    // The argument's own sign decides, not the conversion's: a signed -1 stays -1 under %I64d,
    // while an unsigned 4294967295 stays 4294967295.
    if (v.kind == ZkArgKind::Int32 && w == Width::W64) {
      // Widening a 32-bit argument keeps its value.
      return v.isSigned ? static_cast<u64>(static_cast<s64>(static_cast<s32>(v.i32))) : v.i32;
    }
    if (w == Width::W64) return x;
    u32 v32 = static_cast<u32>(x);
    if (w == Width::W16) v32 = isSigned ? static_cast<u32>(static_cast<s32>(static_cast<s16>(v32))) : (v32 & 0xFFFF);
    if (w == Width::W8) v32 = isSigned ? static_cast<u32>(static_cast<s32>(static_cast<s8>(v32))) : (v32 & 0xFF);
    if (isSigned) return static_cast<u64>(static_cast<s64>(static_cast<s32>(v32)));
    return v32;
  }
  double Real() override { return Next().d; }
  const char* Text() override { return Next().s; }
  const u16* WText() override { return Next().ws; }
  const void* Ptr() override { return Next().p; }

 private:
  // Hands out arguments in order, and a zero once they run out instead of reading past the array.
  // ZkFormatArgs only gets here with matching counts.
  const ZK_ARG& Next() {
    static const ZK_ARG zero(static_cast<u32>(0));
    return i_ < n_ ? a_[i_++] : zero;
  }
  // Borrowed: the array and the texts it points to must outlive the formatting.
  const ZK_ARG* a_;
  u32 n_;
  u32 i_ = 0;
};

// Pads body to the field width; a longer body is never cut. Left alignment wins over zero padding,
// and callers forbid zeros for text, characters and pointers.
void PadField(Sink& out, const char* body, size_t n, const Spec& s, bool zeroPadAllowed) {
  size_t width = s.width > 0 ? static_cast<size_t>(s.width) : 0;
  size_t pad = width > n ? width - n : 0;
  if (s.left) {
    out.Put(body, n);
    out.Repeat(' ', pad);
    return;
  }
  if (s.zero && zeroPadAllowed && pad > 0) {
    // Zeros go after a sign or 0x prefix.
    size_t pre = 0;
    // For %08d and -42 the body has 3 characters and the padding is 5: the sign goes first, then
    // five zeros, then 42. For %#08x and 31, 0x1f becomes 0x00001f.
    if (n > 0 && (body[0] == '-' || body[0] == '+' || body[0] == ' ')) pre = 1;
    if (n >= pre + 2 && body[pre] == '0' && (body[pre + 1] == 'x' || body[pre + 1] == 'X')) pre += 2;
    out.Put(body, pre);
    out.Repeat('0', pad);
    out.Put(body + pre, n - pre);
    return;
  }
  out.Repeat(' ', pad);
  out.Put(body, n);
}

void FormatInteger(Sink& out, const Spec& s, u64 value, bool isSigned) {
  // Ample for the longest case, the 22 octal digits of a 64-bit value.
  char digits[80];
  size_t nd = 0;
  bool negative = false;
  u64 mag = value;
  if (isSigned && static_cast<s64>(value) < 0) {
    negative = true;
    // Negating in unsigned arithmetic also works for the lowest 64-bit value, whose positive form
    // does not fit a signed type.
    mag = 0 - value;
  }
  unsigned base = 10;
  const char* set = "0123456789abcdef";
  if (s.conv == 'x') base = 16;
  if (s.conv == 'X') {
    base = 16;
    set = "0123456789ABCDEF";
  }
  if (s.conv == 'o') base = 8;
  // Collects digits lowest first, to be reversed below. Zero gives none, so its single 0 comes
  // from the minimum digit count.
  while (mag != 0) {
    digits[nd++] = set[mag % base];
    mag /= base;
  }
  // Precision: minimum digits; precision 0 with value 0 prints nothing.
  size_t minDigits = s.precision >= 0 ? static_cast<size_t>(s.precision) : 1;
  std::string body;
  if (negative) body += '-';
  else if (isSigned && s.plus) body += '+';
  else if (isSigned && s.space) body += ' ';
  // A zero value gets no prefix, as in standard printf.
  if (s.alt && value != 0 && base == 16) body += s.conv == 'X' ? "0X" : "0x";
  size_t total = nd > minDigits ? nd : minDigits;
  // Added only when the precision has not already put a zero in front. %#o of 8 has digits 10 and
  // prints 010; a plain 0 already has its zero.
  if (s.alt && base == 8 && total == nd) ++total;   // a leading 0
  body.append(total - nd, '0');
  for (size_t i = nd; i > 0; --i) body += digits[i - 1];
  // An explicit precision turns zero padding off: %08.3d of 5 prints five blanks and 005.
  PadField(out, body.data(), body.size(), s, s.precision < 0);
}

// Rebuilds the conversion from the parsed Spec and lets snprintf do the digits and the padding.
// Star values are already resolved into width and precision, and size prefixes are left out
// because the value is a plain double.
void FormatReal(Sink& out, const Spec& s, double v) {
  std::string f = "%";
  if (s.left) f += '-';
  if (s.plus) f += '+';
  if (s.space) f += ' ';
  if (s.zero) f += '0';
  if (s.alt) f += '#';
  if (s.width >= 0) f += std::to_string(s.width);
  if (s.precision >= 0) {
    f += '.';
    f += std::to_string(s.precision);
  }
  f += s.conv;
  char small[128];
  // snprintf answers the full length even when it cut the text. 1e300 under %f needs 308
  // characters, so it takes the second pass into a heap buffer.
  int n = std::snprintf(small, sizeof small, f.c_str(), v);
  // A failed conversion adds nothing to the output.
  if (n < 0) return;
  if (static_cast<size_t>(n) < sizeof small) {
    out.Put(small, static_cast<size_t>(n));
    return;
  }
  std::vector<char> big(static_cast<size_t>(n) + 1);
  std::snprintf(big.data(), big.size(), f.c_str(), v);
  out.Put(big.data(), static_cast<size_t>(n));
}

// With a precision, at most that many bytes are read, so the text then needs no terminator within
// them. %.3s of abcdef prints abc, and the (null) substitute is cut in the same way.
void FormatText(Sink& out, const Spec& s, const char* text) {
  if (!text) text = "(null)";
  const size_t n =
      s.precision >= 0 ? strnlen(text, static_cast<size_t>(s.precision)) : std::strlen(text);
  PadField(out, text, n, s, false);
}

// Narrows first and lets FormatText apply width and precision. Each non-ASCII 16-bit unit gives
// one question mark, so a surrogate pair prints two. The source must be terminated even when a
// precision is given.
void FormatWText(Sink& out, const Spec& s, const u16* text) {
  std::string narrow;
  if (!text) {
    narrow = "(null)";
  } else {
    for (size_t i = 0; text[i]; ++i) narrow += text[i] < 0x80 ? static_cast<char>(text[i]) : '?';
  }
  FormatText(out, s, narrow.c_str());
}

// Runs the format once, taking arguments from either source through Args. The order of the reads
// is fixed: star width, star precision, value. CollectNeeds lists its needs in that same order.
void FormatCore(Sink& out, const char* format, Args& args) {
  if (!format) {
    out.Finish();
    return;
  }
  const char* p = format;
  while (*p) {
    if (*p != '%') {
      // The text up to the next conversion, in one piece.
      const char* percent = std::strchr(p, '%');
      const size_t n = percent ? static_cast<size_t>(percent - p) : std::strlen(p);
      out.Put(p, n);
      p += n;
      continue;
    }
    const char* start = p;
    Spec s;
    const char* after = ParseSpec(p + 1, s);
    if (!after) {   // a '%' at the end of the format stays as written
      out.Put(start, std::strlen(start));
      break;
    }
    p = after;
    if (s.widthStar) {
      int w = args.Int();
      // A negative star width means left alignment with the positive width: -10 acts like the -
      // flag and 10.
      if (w < 0) {
        s.left = true;
        // The lowest int has no positive counterpart, so it goes straight to the limit.
        w = w == INT32_MIN ? kMaxField : -w;
      }
      s.width = w > kMaxField ? kMaxField : w;
    }
    if (s.precisionStar) {
      int v = args.Int();
      // A negative star precision counts as none given, so the defaults of each conversion apply.
      s.precision = v < 0 ? -1 : (v > kMaxField ? kMaxField : v);
    }
    switch (s.conv) {
      // Takes no value argument.
      case '%':
        out.Put('%');
        break;
      case 'd': case 'i':
        FormatInteger(out, s, args.Integer(s.intWidth, true), true);
        break;
      case 'u': case 'x': case 'X': case 'o':
        FormatInteger(out, s, args.Integer(s.intWidth, false), false);
        break;
      case 'c': case 'C': {
        // Passed with an explicit length of 1, so a zero character is output as a byte instead of
        // ending the text.
        u32 c = static_cast<u32>(args.Integer(Width::W32, false));
        char ch = static_cast<char>(s.wide ? (c < 0x80 ? c : '?') : (c & 0xFF));
        PadField(out, &ch, 1, s, false);
        break;
      }
      case 'f': case 'F': case 'e': case 'E': case 'g': case 'G': case 'a': case 'A':
        FormatReal(out, s, args.Real());
        break;
      case 's': case 'S':
        if (s.wide) FormatWText(out, s, args.WText());
        else FormatText(out, s, args.Text());
        break;
      case 'p': {
        char buf[24];
        // The digits and any prefix follow the host library's %p; only the padding is done here.
        int n = std::snprintf(buf, sizeof buf, "%p", const_cast<void*>(args.Ptr()));
        PadField(out, buf, n > 0 ? static_cast<size_t>(n) : 0, s, false);
        break;
      }
      // The argument is still consumed, which keeps later conversions in step with theirs.
      case 'n':
        (void)args.Ptr();   // never written through: a format must not store into memory
        break;
      default:
        // start to p covers the whole conversion, flags and size included. No value argument is
        // taken for it.
        out.Put(start, static_cast<size_t>(p - start));   // unknown conversion: as written
        break;
    }
  }
  out.Finish();
}

// Kinds the format needs, in order; false when it holds an unknown conversion or %n.
bool CollectNeeds(const char* format, std::vector<Need>& needs) {
  // A null format needs nothing, so it passes the check only with no arguments.
  if (!format) return true;
  const char* p = format;
  while (*p) {
    if (*p != '%') {
      ++p;
      continue;
    }
    Spec s;
    const char* after = ParseSpec(p + 1, s);
    // A conversion cut off by the end of the format fails the check here, whereas FormatCore
    // prints it as written.
    if (!after) return false;
    p = after;
    // Stars come before the value because FormatCore reads them first.
    if (s.widthStar) needs.push_back(Need::Int32);
    if (s.precisionStar) needs.push_back(Need::Int32);
    Need n = NeedOf(s);
    if (n == Need::Unknown || n == Need::Count) return false;
    if (n != Need::None) needs.push_back(n);
  }
  return true;
}

bool Fits(Need n, const ZK_ARG& a) {
  switch (n) {
    case Need::Int32: return a.kind == ZkArgKind::Int32;
    // A 32-bit value may widen to 64, but not the reverse, which would drop the upper half.
    case Need::Int64: return a.kind == ZkArgKind::Int64 || a.kind == ZkArgKind::Int32;
    case Need::Double: return a.kind == ZkArgKind::Double;
    case Need::String: return a.kind == ZkArgKind::String;
    case Need::WString: return a.kind == ZkArgKind::WString;
    case Need::Pointer: return a.kind == ZkArgKind::Pointer;
    default: return false;
  }
}

// Prints by the argument's own kind, ignoring the format, so a mismatch in the format cannot
// misread the union.
void AppendRawArg(Sink& out, const ZK_ARG& a) {
  char buf[64];
  int n = 0;
  out.Put(' ');
  switch (a.kind) {
    case ZkArgKind::Int32:
      n = a.isSigned ? std::snprintf(buf, sizeof buf, "%d", static_cast<s32>(a.i32))
                     : std::snprintf(buf, sizeof buf, "%u", a.i32);
      break;
    case ZkArgKind::Int64:
      n = a.isSigned ? std::snprintf(buf, sizeof buf, "%lld", static_cast<long long>(a.i64))
                     : std::snprintf(buf, sizeof buf, "%llu", static_cast<unsigned long long>(a.i64));
      break;
    case ZkArgKind::Double:
      n = std::snprintf(buf, sizeof buf, "%f", a.d);
      break;
    case ZkArgKind::Pointer:
      n = std::snprintf(buf, sizeof buf, "%p", const_cast<void*>(a.p));
      break;
    case ZkArgKind::String: {
      const char* t = a.s ? a.s : "(null)";
      out.Put(t, std::strlen(t));
      return;
    }
    case ZkArgKind::WString: {
      // A default Spec has no width or precision, so the text comes out whole and unpadded.
      Spec s;
      FormatWText(out, s, a.ws);
      return;
    }
  }
  // %f of a very large double is longer than buf. n is then the wanted length, so only the 63
  // characters really stored are passed on.
  if (n > 0) out.Put(buf, static_cast<size_t>(n) < sizeof buf ? static_cast<size_t>(n) : sizeof buf - 1);
}

}  // namespace

// The result is the full length, so a value of size or more tells the caller the text was cut.
int ZkVFormat(char* dst, size_t size, const char* format, va_list args) {
  Sink out{dst, size, 0};
  VaArgs a(args);
  FormatCore(out, format, a);
  return static_cast<int>(out.len);
}

int ZkFormat(char* dst, size_t size, const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  int n = ZkVFormat(dst, size, format, ap);
  va_end(ap);
  return n;
}

int ZkVFormatLength(const char* format, va_list args) {
  // With no destination the sink only counts, so the length comes from the same code that writes
  // the text.
  return ZkVFormat(nullptr, 0, format, args);
}

std::string ZkVFormatString(const char* format, va_list args) {
  // Most texts fit a line: one pass into the stack, a second only when it was cut.
  char line[512];
  va_list copy;
  va_copy(copy, args);
  int n = ZkVFormat(line, sizeof line, format, copy);
  va_end(copy);
  // 511 characters still fit with the terminator; from 512 on, the text is formatted again at its
  // known length.
  if (static_cast<size_t>(n) < sizeof line) return std::string(line, static_cast<size_t>(n));
  // The extra byte takes the terminator, and the resize below removes it from the string.
  std::string s(static_cast<size_t>(n) + 1, '\0');
  ZkVFormat(s.data(), s.size(), format, args);
  s.resize(static_cast<size_t>(n));
  return s;
}

std::string ZkFormatString(const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  std::string s = ZkVFormatString(format, ap);
  va_end(ap);
  return s;
}

bool ZkFormatCheck(const char* format, const ZK_ARG* args, u32 count) {
  std::vector<Need> needs;
  if (!CollectNeeds(format, needs)) return false;
  // Stars count as arguments: %*d needs two, both of kind Int32.
  if (needs.size() != count) return false;
  for (u32 i = 0; i < count; ++i) {
    // A null array is accepted only with a count of 0, as this loop then does not run.
    if (!args || !Fits(needs[i], args[i])) return false;
  }
  return true;
}

int ZkFormatArgs(char* dst, size_t size, const char* format, const ZK_ARG* args, u32 count,
                 bool* fitted) {
  Sink out{dst, size, 0};
  bool ok = ZkFormatCheck(format, args, count);
  if (fitted) *fitted = ok;
  if (ok) {
    ArrayArgs a(args, count);
    FormatCore(out, format, a);
  } else {
    if (format) out.Put(format, std::strlen(format));
    // %s given the number 7 comes out as the text %s followed by a blank and 7, so the value is
    // still visible.
    for (u32 i = 0; args && i < count; ++i) AppendRawArg(out, args[i]);
    out.Finish();
  }
  return static_cast<int>(out.len);
}

std::string ZkFormatArgsString(const char* format, const ZK_ARG* args, u32 count, bool* fitted) {
  // Measures first, then writes. fitted is filled by this pass alone; the second one repeats the
  // same check on the same arguments.
  int n = ZkFormatArgs(nullptr, 0, format, args, count, fitted);
  std::string s(static_cast<size_t>(n) + 1, '\0');
  ZkFormatArgs(s.data(), s.size(), format, args, count);
  s.resize(static_cast<size_t>(n));
  return s;
}
