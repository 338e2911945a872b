// Little-endian fields of on-disk records, read and written byte by byte (no
// alignment or host byte order assumed).
#pragma once
#include "engine/core/ZkTypes.h"

inline u16 Le16(const u8* p) { return static_cast<u16>(p[0] | (p[1] << 8)); }
inline u32 Le32(const u8* p) {
  return p[0] | (static_cast<u32>(p[1]) << 8) | (static_cast<u32>(p[2]) << 16) |
         (static_cast<u32>(p[3]) << 24);
}
inline void Put16(u8* p, u32 v) {
  p[0] = static_cast<u8>(v);
  p[1] = static_cast<u8>(v >> 8);
}
inline void Put32(u8* p, u32 v) {
  Put16(p, v);
  Put16(p + 2, v >> 16);
}
