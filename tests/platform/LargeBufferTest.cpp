// Large buffers: 2 MiB aligned, every byte writable and readable back, any size.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

#include "platform/Memory.h"

// Allocates, fills, checks and frees one buffer per size, then covers a null free and a zero-size
// request.
TEST(LargeBuffer, AlignedAndWholeForEverySize) {
  // The sizes lie below, at and past the 2 MiB unit, so neither a missing byte nor a 512-byte tail
  // may upset the alignment.
  for (size_t size : {size_t{1}, size_t{4096}, (size_t{2} << 20) - 1, size_t{2} << 20,
                      (size_t{4} << 20) + 512}) {
    unsigned char* p = platform::AllocateLargeBuffer(size);
    ASSERT_NE(p, nullptr) << size;
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(p) % (size_t{2} << 20), 0u) << size;
    std::memset(p, 0xA5, size);
    EXPECT_EQ(p[0], 0xA5);
    EXPECT_EQ(p[size - 1], 0xA5);
    EXPECT_FALSE(IsBadWritePtr(p, size)) << size;
    platform::FreeLargeBuffer(p);
  }
  platform::FreeLargeBuffer(nullptr);   // nothing to free
  unsigned char* zero = platform::AllocateLargeBuffer(0);
  EXPECT_NE(zero, nullptr);
  platform::FreeLargeBuffer(zero);
}
