#include "app/Crc32.h"

namespace {

u32 Reflect32(u32 v) {
  u32 r = 0;
  for (int i = 0; i < 32; ++i) {
    r = (r << 1) | (v & 1);
    v >>= 1;
  }
  return r;
}

}  // namespace

CRC32::CRC32(u32 poly) : polynomial(poly) {
  const u32 reflected = Reflect32(poly);
  for (u32 i = 0; i < 256; ++i) {
    u32 c = i;
    for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ reflected : c >> 1;
    table[i] = c;
  }
}

u32 CRC32::Checksum(const void* data, u32 length, u32 previous) {
  return Update(data, length, previous);
}

u32 CRC32::Update(const void* data, u32 length, u32 previous) {
  const u8* p = static_cast<const u8*>(data);
  u32 c = ~previous;
#define ZK_CRC_STEP() c = table[(c ^ *p++) & 0xFF] ^ (c >> 8)
  while (length >= 8) {
    ZK_CRC_STEP(); ZK_CRC_STEP(); ZK_CRC_STEP(); ZK_CRC_STEP();
    ZK_CRC_STEP(); ZK_CRC_STEP(); ZK_CRC_STEP(); ZK_CRC_STEP();
    length -= 8;
  }
  while (length--) ZK_CRC_STEP();
#undef ZK_CRC_STEP
  return ~c;
}
