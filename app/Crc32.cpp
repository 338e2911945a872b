/*
 * Computes a reflected CRC-32 from tables that the constructor derives from its polynomial. Update
 * folds in eight bytes at a time and finishes the last zero to seven bytes singly; Checksum only
 * forwards to it.
 */
#include "app/Crc32.h"

#include <cstring>

namespace {

u32 Reflect32(u32 v) {
  u32 r = 0;
  for (int i = 0; i < 32; ++i) {
    r = (r << 1) | (v & 1);
    v >>= 1;
  }
  return r;
}

// Eight bytes as a little-endian word, whatever the alignment and host order.
inline u64 LoadLe64(const u8* p) {
  u64 v;
  std::memcpy(&v, p, sizeof v);
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
  v = __builtin_bswap64(v);
#endif
  return v;
}

}  // namespace

CRC32::CRC32(u32 poly) : polynomial(poly) {
  const u32 reflected = Reflect32(poly);
  for (u32 i = 0; i < 256; ++i) {
    u32 c = i;
    for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ reflected : c >> 1;
    table[i] = c;
    slice[0][i] = c;
  }
  for (u32 i = 0; i < 256; ++i) {
    // The loop over k must run upwards, because each slice is the previous one advanced by one
    // more zero byte.
    for (int k = 1; k < 8; ++k) {
      const u32 prev = slice[k - 1][i];
      slice[k][i] = slice[0][prev & 0xFF] ^ (prev >> 8);
    }
  }
}

u32 CRC32::Checksum(const void* data, u32 length, u32 previous) {
  return Update(data, length, previous);
}

u32 CRC32::Update(const void* data, u32 length, u32 previous) {
  const u8* p = static_cast<const u8*>(data);
  // The inversion here undoes the one at the return, so a piece's result can be passed as previous
  // for the next piece.
  u32 c = ~previous;
  while (length >= 8) {
    // The running CRC covers only the first four bytes. The first byte, in the low bits, has seven
    // bytes after it and therefore uses slice[7].
    const u64 w = LoadLe64(p) ^ c;
    c = slice[7][w & 0xFF] ^ slice[6][(w >> 8) & 0xFF] ^ slice[5][(w >> 16) & 0xFF] ^
        slice[4][(w >> 24) & 0xFF] ^ slice[3][(w >> 32) & 0xFF] ^ slice[2][(w >> 40) & 0xFF] ^
        slice[1][(w >> 48) & 0xFF] ^ slice[0][w >> 56];
    p += 8;
    length -= 8;
  }
  while (length--) c = table[(c ^ *p++) & 0xFF] ^ (c >> 8);
  return ~c;
}
