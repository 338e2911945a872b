// The LZNT1 decoder: the input decoded into output buffers of several sizes, each
// one byte short of a guarded area whose bytes must stay as they were, and the
// unused count must lie inside the buffer.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "fs/ntfs/NtfsCompress.h"

namespace {

[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "==zkfuzz== %s\n", what);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 1 << 17) return 0;
  const std::vector<u8> in(data, data + size);   // exactly the input: a read past it shows
  constexpr u32 kGuard = 64;
  for (u32 capacity : {0u, 1u, 17u, 4095u, 4096u, 4097u, 65536u}) {
    std::vector<u8> out(capacity + kGuard, 0xA5);
    u32 unused = 0xFFFFFFFFu;
    const ZKSTATUS rc = Lznt1Decompress(in.data(), static_cast<u32>(in.size()), capacity, out.data(), &unused);
    for (u32 i = capacity; i < out.size(); ++i)
      if (out[i] != 0xA5) Fail("write past the output");
    if (rc == ZK_OK && unused > capacity) Fail("unused count past the output");
  }
  return 0;
}
