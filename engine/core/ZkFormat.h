// The engine's one printf-style formatter.
//
// Texts of the engine are written for a system where `long` is 32 bits wide:
// %ld/%lu/%lx take 32-bit values, %I64d/%I64u/%I64x (and %lld/%llu) take 64-bit
// values, %hd/%hu 16-bit ones. Every write is bounded by the destination size.
#pragma once
#include <cstdarg>
#include <cstddef>
#include <string>

#include "engine/core/ZkTypes.h"

// Formats into dst (always NUL-terminated when size > 0, never written past size).
// Answers the length the whole text needs without its NUL, as snprintf does.
int ZkFormat(char* dst, size_t size, const char* format, ...);
int ZkVFormat(char* dst, size_t size, const char* format, va_list args);

// Same, answering a std::string of any length.
std::string ZkFormatString(const char* format, ...);
std::string ZkVFormatString(const char* format, va_list args);

// Length the formatted text needs (without its NUL).
int ZkVFormatLength(const char* format, va_list args);

// ---- Checked formatting: arguments carry their kinds. ----

enum class ZkArgKind : u8 {
  Int32,    // %d %i %u %x %X %o %c, with no size, h or l
  Int64,    // %I64d %I64u %I64x, %lld %llu %llx
  Double,   // %f %e %E %g %G
  String,   // %s (a null text prints as "(null)")
  WString,  // %S or %ls: UTF-16 text, printed with non-ASCII as '?'
  Pointer,  // %p
};

struct ZK_ARG {
  ZkArgKind kind;
  bool isSigned = false;   // integers only: how a raw dump prints them
  union {
    u32 i32;
    u64 i64;
    double d;
    const char* s;
    const u16* ws;
    const void* p;
  };
  ZK_ARG(s32 v) : kind(ZkArgKind::Int32), isSigned(true), i32(static_cast<u32>(v)) {}
  ZK_ARG(u32 v) : kind(ZkArgKind::Int32), i32(v) {}
  ZK_ARG(ZKSTATUS v) : kind(ZkArgKind::Int32), i32(v) {}
  ZK_ARG(s16 v) : kind(ZkArgKind::Int32), isSigned(true), i32(static_cast<u32>(static_cast<s32>(v))) {}
  ZK_ARG(u16 v) : kind(ZkArgKind::Int32), i32(v) {}
  ZK_ARG(char v) : kind(ZkArgKind::Int32), i32(static_cast<u8>(v)) {}
  ZK_ARG(u8 v) : kind(ZkArgKind::Int32), i32(v) {}
  ZK_ARG(s64 v) : kind(ZkArgKind::Int64), isSigned(true), i64(static_cast<u64>(v)) {}
  ZK_ARG(u64 v) : kind(ZkArgKind::Int64), i64(v) {}
  ZK_ARG(long long v) : kind(ZkArgKind::Int64), isSigned(true), i64(static_cast<u64>(v)) {}
  ZK_ARG(unsigned long long v) : kind(ZkArgKind::Int64), i64(static_cast<u64>(v)) {}
  ZK_ARG(double v) : kind(ZkArgKind::Double), d(v) {}
  ZK_ARG(const char* v) : kind(ZkArgKind::String), s(v) {}
  ZK_ARG(char* v) : kind(ZkArgKind::String), s(v) {}
  ZK_ARG(const u16* v) : kind(ZkArgKind::WString), ws(v) {}
  ZK_ARG(u16* v) : kind(ZkArgKind::WString), ws(v) {}
  ZK_ARG(const void* v) : kind(ZkArgKind::Pointer), p(v) {}
  ZK_ARG(void* v) : kind(ZkArgKind::Pointer), p(v) {}
};

// True when every conversion of the format has an argument of a fitting kind and
// no argument is left over. %n is never accepted.
bool ZkFormatCheck(const char* format, const ZK_ARG* args, u32 count);

// Formats with kinded arguments. When the conversions do not fit the arguments
// (ZkFormatCheck false) the raw format text is written followed by each argument
// (a blank before each, formatted by its own kind) and *fitted (when given) is
// false. Answers the length the whole text needs, as ZkFormat.
int ZkFormatArgs(char* dst, size_t size, const char* format, const ZK_ARG* args, u32 count,
                 bool* fitted = nullptr);
std::string ZkFormatArgsString(const char* format, const ZK_ARG* args, u32 count,
                               bool* fitted = nullptr);

template <class... T>
int ZkFormatChecked(char* dst, size_t size, const char* format, T... values) {
  if constexpr (sizeof...(T) == 0) {
    return ZkFormatArgs(dst, size, format, nullptr, 0);
  } else {
    const ZK_ARG args[] = {ZK_ARG(values)...};
    return ZkFormatArgs(dst, size, format, args, sizeof...(T));
  }
}
