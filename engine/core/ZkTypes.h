// Basic types shared by every engine folder.
#pragma once
#include <cstddef>
#include <cstdint>
#include <type_traits>

using u8 = std::uint8_t;
using u16 = std::uint16_t;
using u32 = std::uint32_t;
using u64 = std::uint64_t;
using s8 = std::int8_t;
using s16 = std::int16_t;
using s32 = std::int32_t;
using s64 = std::int64_t;

// Every engine operation answers a status code; 0 (ZK_OK) is success. The codes'
// names: engine/core/StatusCodes.h, included at the end. A type of its own so that
// a result dropped unread is a compiler warning; it converts to and from u32 freely,
// so the number at every boundary (wire, exit status, 10000 + Windows error) stays.
// Through a varargs call it goes as static_cast<u32>(status).
struct [[nodiscard]] ZKSTATUS {
  u32 value;
  ZKSTATUS() = default;
  constexpr ZKSTATUS(u32 v) : value(v) {}
  constexpr operator u32() const { return value; }
};
static_assert(sizeof(ZKSTATUS) == 4 && alignof(ZKSTATUS) == 4);
static_assert(std::is_trivially_copyable_v<ZKSTATUS> && std::is_standard_layout_v<ZKSTATUS>);

// A Windows error without an engine code of its own travels as 10000 + the error.
constexpr ZKSTATUS ZK_WINERR_BASE = 10000;

#include "engine/core/StatusCodes.h"
