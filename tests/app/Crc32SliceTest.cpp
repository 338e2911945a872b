// The table-driven CRC-32 against a plain bit-at-a-time one, over every short
// length and every alignment, chained and in one piece.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "app/Crc32.h"

namespace {

u32 BitwiseCrc(const u8* p, size_t n, u32 previous) {
  u32 c = ~previous;
  for (size_t i = 0; i < n; ++i) {
    c ^= p[i];
    for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ 0xEDB88320u : c >> 1;
  }
  return ~c;
}

TEST(Crc32Slice, MatchesBitwiseAtEveryLengthAndAlignment) {
  CRC32 crc(0x04C11DB7);
  std::mt19937 rng(12345);
  std::vector<u8> storage(100 + 16 + 8);
  for (u32 offset = 0; offset < 16; ++offset) {
    for (u32 len = 0; len <= 100; ++len) {
      for (auto& b : storage) b = static_cast<u8>(rng());
      const u8* p = storage.data() + offset;
      const u32 expected = BitwiseCrc(p, len, 0);
      ASSERT_EQ(crc.Update(p, len, 0), expected) << "offset " << offset << " length " << len;
      ASSERT_EQ(crc.Checksum(p, len, 0), expected) << "offset " << offset << " length " << len;
      // Chained at every split point, with a non-zero start as well.
      for (u32 cut = 0; cut <= len; cut += 7) {
        const u32 first = crc.Update(p, cut, 0x5A5A1234u);
        ASSERT_EQ(crc.Update(p + cut, len - cut, first), BitwiseCrc(p, len, 0x5A5A1234u))
            << "offset " << offset << " length " << len << " cut " << cut;
      }
    }
  }
}

TEST(Crc32Slice, LongBufferAndKnownValues) {
  CRC32 crc(0x04C11DB7);
  std::vector<u8> big(65536 + 5);
  std::mt19937 rng(99);
  for (auto& b : big) b = static_cast<u8>(rng());
  EXPECT_EQ(crc.Update(big.data() + 3, 65536, 0), BitwiseCrc(big.data() + 3, 65536, 0));
  // All zeros and all ones stress the tables' last entries.
  std::vector<u8> zeros(4096, 0), ones(4096, 0xFF);
  EXPECT_EQ(crc.Update(zeros.data(), 4096, 0), BitwiseCrc(zeros.data(), 4096, 0));
  EXPECT_EQ(crc.Update(ones.data(), 4096, 0), BitwiseCrc(ones.data(), 4096, 0));
  const char text[] = "The quick brown fox jumps over the lazy dog";
  EXPECT_EQ(crc.Update(text, static_cast<u32>(std::strlen(text)), 0), 0x414FA339u);
}

}  // namespace
