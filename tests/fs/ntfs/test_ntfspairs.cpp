// The numbers of the mapping pairs.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "fs/ntfs/NtfsPairs.h"

namespace {

// Checks the byte form of NTFS mapping pairs: first the signed little-endian numbers alone, then
// whole pairs of a header byte, a length and an offset. Encoded values are compared with fixed
// bytes and decoded again. Truncated input must fail without touching the outputs, and a long
// random list must decode back to exactly its end.
TEST(NtfsPairs, EncodeSignedKeepsValueAndSign) {
  struct Case {
    s64 value;
    std::vector<u8> bytes;
  } cases[] = {
      {0, {0x00}},
      {0x7F, {0x7F}},
      {0x80, {0x80, 0x00}},
      {-1, {0xFF}},
      {-128, {0x80}},
      {-129, {0x7F, 0xFF}},
      {0x80000000ll, {0x00, 0x00, 0x00, 0x80, 0x00}},
      {0x0123456789ABCDEFll, {0xEF, 0xCD, 0xAB, 0x89, 0x67, 0x45, 0x23, 0x01}},
      {INT64_MIN, {0, 0, 0, 0, 0, 0, 0, 0x80}},
      {INT64_MAX, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F}},
  };
  for (const Case& c : cases) {
    u8 out[8];
    std::memset(out, 0xEE, sizeof out);
    const u32 n = EncodeSigned(c.value, out);
    ASSERT_EQ(n, c.bytes.size()) << c.value;
    EXPECT_EQ(std::memcmp(out, c.bytes.data(), n), 0) << c.value;
    EXPECT_EQ(DecodeSigned(n, out), c.value);
  }
}

TEST(NtfsPairs, DecodeSignedCounts) {
  // The last byte taken carries the sign. Two bytes 80 FF still give -128, so a redundant sign
  // byte is harmless, while a third byte 01 makes the number positive.
  const u8 bytes[16] = {0x80, 0xFF, 0x01, 0x02, 0x03, 0x04, 0x05, 0x86, 0x77};
  EXPECT_EQ(DecodeSigned(1, bytes), -128);
  EXPECT_EQ(DecodeSigned(2, bytes), -128);
  EXPECT_EQ(DecodeSigned(3, bytes), 0x01FF80);
  EXPECT_EQ(DecodeSigned(8, bytes), static_cast<s64>(0x860504030201FF80ull));
  // A count comes from four header bits and can reach 15, but an s64 holds eight bytes; counts of
  // 0 or above 8 yield 0.
  for (u32 count : {0u, 9u, 15u}) EXPECT_EQ(DecodeSigned(count, bytes), 0) << count;
}

TEST(NtfsPairs, EncodePairForms) {
  struct Case {
    s64 length, offset;
    u32 hole;
    // The header's low half counts the length bytes and its high half the offset bytes: 0x25 means
    // five and two, so the pair takes 1 + 5 + 2 = 8 bytes.
    std::vector<u8> bytes;
  } cases[] = {
      {0x0102030405ll, 0x80, 0, {0x25, 0x05, 0x04, 0x03, 0x02, 0x01, 0x80, 0x00}},
      {16, 0, 1, {0x01, 0x10}},                       // a hole
      {16, 0, 0, {0x11, 0x10, 0x00}},                 // offset 0, not a hole
      {8, -1, 1, {0x11, 0x08, 0xFF}},                 // the hole flag only drops an offset of 0
      {0x100, -0x81, 0, {0x22, 0x00, 0x01, 0x7F, 0xFF}},
  };
  for (const Case& c : cases) {
    u32 size = 0;
    const u8* p = EncodePair(c.length, c.offset, c.hole, &size);
    ASSERT_EQ(size, c.bytes.size()) << c.length << " " << c.offset;
    EXPECT_EQ(std::memcmp(p, c.bytes.data(), size), 0);
    // The offset starts as 0x55 so that a hole, which stores no offset bytes, shows whether
    // DecodePair really writes the 0.
    s64 length = 0, offset = 0x55;
    const u8* next = nullptr;
    ASSERT_EQ(DecodePair(p, size, &next, &length, &offset), 0u);
    EXPECT_EQ(next, p + size);
    EXPECT_EQ(length, c.length);
    // A hole and a real offset of 0 decode alike; only the header's high half, 0 or 1 here, tells
    // them apart.
    EXPECT_EQ(offset, (c.hole && c.offset == 0) ? 0 : c.offset);
  }
}

TEST(NtfsPairs, DecodePairStaysInsideItsBytes) {
  // A length count of 9: nine bytes taken, the length 0.
  const u8 nine[] = {0x19, 1, 2, 3, 4, 5, 6, 7, 8, 9, 0x22};
  s64 length = -5, offset = -5;
  const u8* next = nullptr;
  ASSERT_EQ(DecodePair(nine, sizeof nine, &next, &length, &offset), 0u);
  EXPECT_EQ(length, 0);
  EXPECT_EQ(offset, 0x22);
  EXPECT_EQ(next, nine + sizeof nine);

  // Headers whose bytes do not fit: 1533 before reading them. The buffers are
  // exactly as long as given, so a read past them shows under the sanitizer.
  struct Case {
    std::vector<u8> bytes;
    // 0x21 needs 1 + 1 + 2 = 4 bytes, so 3 are one too few; 0x11 needs 3 and gets 2.
    u32 left;
  } cases[] = {
      {{0x11}, 1},            // a header at the last byte of the buffer
      {{0x88}, 1},
      {{0xFF}, 1},            // 30 bytes announced
      {{0x21, 0x05, 0x01}, 3},
      {{0x11, 0x05}, 2},
      {{}, 0},                // no header at all
  };
  for (const Case& c : cases) {
    std::vector<u8> exact(c.bytes);
    length = offset = 77;
    next = nullptr;
    // An empty vector's data() may be null, so the zero-length case borrows a valid pointer and
    // tests the count alone.
    const u8* p = exact.empty() ? nine : exact.data();
    EXPECT_EQ(DecodePair(p, c.left, &next, &length, &offset), 1533u) << c.left;
    EXPECT_EQ(next, nullptr);
    EXPECT_EQ(length, 77);
    EXPECT_EQ(offset, 77);
  }
}

TEST(NtfsPairs, RandomPairsRoundTrip) {
  std::mt19937_64 rng(1533);
  std::vector<u8> list;
  std::vector<std::pair<s64, s64>> want;
  for (int i = 0; i < 2000; ++i) {
    const int shift = static_cast<int>(rng() % 63);
    // Varying the shift spreads the values over small and large magnitudes, so that pairs of many
    // different byte counts follow one another.
    const s64 length = static_cast<s64>(rng() >> (shift + 1)) + 1;
    s64 offset = static_cast<s64>(rng() >> (shift + 1));
    if (rng() & 1) offset = -offset;
    u32 size = 0;
    const u8* p = EncodePair(length, offset, 0, &size);
    // The bytes are copied out before the next EncodePair call, so the list does not depend on how
    // long the returned pointer stays good.
    list.insert(list.end(), p, p + size);
    want.push_back({length, offset});
  }
  const u8* p = list.data();
  const u8* end = list.data() + list.size();
  for (const auto& w : want) {
    s64 length = 0, offset = 0;
    // p is both input and output: the remaining size is worked out before the call moves p to the
    // next pair.
    ASSERT_EQ(DecodePair(p, static_cast<u32>(end - p), &p, &length, &offset), 0u);
    EXPECT_EQ(length, w.first);
    EXPECT_EQ(offset, w.second);
  }
  EXPECT_EQ(p, end);
}

}  // namespace
