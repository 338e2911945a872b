// Basic types shared by every engine folder.
#pragma once
#include <cstddef>
#include <cstdint>

using u8 = std::uint8_t;
using u16 = std::uint16_t;
using u32 = std::uint32_t;
using u64 = std::uint64_t;
using s8 = std::int8_t;
using s16 = std::int16_t;
using s32 = std::int32_t;
using s64 = std::int64_t;

// Every engine operation answers a status code; 0 (ZK_OK) is success. The codes'
// names: engine/core/StatusCodes.h, included at the end.
using ZKSTATUS = u32;

// A Windows error without an engine code of its own travels as 10000 + the error.
constexpr ZKSTATUS ZK_WINERR_BASE = 10000;

#include "engine/core/StatusCodes.h"
