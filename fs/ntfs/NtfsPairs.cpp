/*
 * Packs signed numbers into few bytes and joins two of them behind a header byte. Encoding fills
 * in the header last, once both counts are known; decoding reads it first to find the second
 * number. Callers share one static output buffer, so concurrent encoding needs a lock.
 */
#include "fs/ntfs/NtfsPairs.h"

#include "fs/ntfs/NtfsSupport.h"

s64 DecodeSigned(u32 count, const u8* bytes) {
  if (count < 1 || count > 8) return 0;
  u64 v = 0;
  for (u32 i = 0; i < count; ++i) v |= static_cast<u64>(bytes[i]) << (8 * i);
  // A set top bit fills the bytes above: the single byte 0xFE becomes -2. Eight bytes need no
  // filling, and a shift by 64 would be undefined.
  if (count < 8 && (bytes[count - 1] & 0x80)) v |= ~0ull << (8 * count);
  return static_cast<s64>(v);
}

ZKSTATUS DecodePair(const u8* pair, u32 bytesLeft, const u8** next, s64* length, s64* offset) {
  if (!pair || bytesLeft < 1) return ZK_BAD_RUN;
  const u32 lengthBytes = pair[0] & 0x0F;
  const u32 offsetBytes = pair[0] >> 4;
  if (1 + lengthBytes + offsetBytes > bytesLeft) return ZK_BAD_RUN;
  if (length) *length = DecodeSigned(lengthBytes, pair + 1);
  if (offset) *offset = DecodeSigned(offsetBytes, pair + 1 + lengthBytes);
  if (next) *next = pair + 1 + lengthBytes + offsetBytes;
  return ZK_OK;
}

u32 EncodeSigned(s64 value, u8* dest) {
  const u64 v = static_cast<u64>(value);
  u32 count = 8;
  if (value < 0) {
    while (count > 1 && ((v >> (8 * (count - 1))) & 0xFF) == 0xFF &&
           ((v >> (8 * (count - 2))) & 0x80))
      --count;
  } else {
    // 128 keeps two bytes, 80 00, because 80 alone would decode as -128.
    while (count > 1 && ((v >> (8 * (count - 1))) & 0xFF) == 0 &&
           !((v >> (8 * (count - 2))) & 0x80))
      --count;
  }
  for (u32 i = 0; i < count; ++i) dest[i] = static_cast<u8>(v >> (8 * i));
  return count;
}

const u8* EncodePair(s64 length, s64 offset, u32 hole, u32* size) {
  static u8 buffer[NTFS_PAIR_MAX_BYTES];
  const u32 lengthBytes = EncodeSigned(length, buffer + 1);
  u32 offsetBytes = 0;
  if (!(hole && offset == 0)) offsetBytes = EncodeSigned(offset, buffer + 1 + lengthBytes);
  buffer[0] = static_cast<u8>(offsetBytes << 4 | lengthBytes);
  if (size) *size = 1 + lengthBytes + offsetBytes;
  return buffer;
}
