// An LZNT1 encoder for tests, written from the stream format: 4096-byte chunks,
// each compressed (flag bytes, literals and back-references with the split
// between displacement and length set by the output position) when that is
// shorter, else stored. Greedy longest match; slow, for small inputs.
#pragma once
#include <cstddef>
#include <vector>

#include "engine/core/ZkTypes.h"

namespace ntfstest {

inline std::vector<u8> Lznt1Compress(const std::vector<u8>& data) {
  std::vector<u8> out;
  for (size_t start = 0; start < data.size(); start += 4096) {
    const size_t n = data.size() - start < 4096 ? data.size() - start : 4096;
    const u8* c = data.data() + start;
    std::vector<u8> body;
    size_t p = 0;
    while (p < n) {
      const size_t flagAt = body.size();
      body.push_back(0);
      for (u32 bit = 0; bit < 8 && p < n; ++bit) {
        u32 lengthBits = 12;
        for (size_t x = p ? p - 1 : 0; x >= 16; x >>= 1) --lengthBits;
        size_t maxLength = (size_t{1} << lengthBits) + 2;
        if (maxLength > n - p) maxLength = n - p;
        size_t maxDisplacement = size_t{1} << (16 - lengthBits);
        if (maxDisplacement > p) maxDisplacement = p;
        size_t best = 0, bestDisplacement = 0;
        for (size_t d = 1; d <= maxDisplacement; ++d) {
          size_t l = 0;
          while (l < maxLength && c[p + l] == c[p + l - d]) ++l;
          if (l > best) {
            best = l;
            bestDisplacement = d;
          }
        }
        if (best >= 3) {
          body[flagAt] |= static_cast<u8>(1u << bit);
          const u32 item = static_cast<u32>((bestDisplacement - 1) << lengthBits | (best - 3));
          body.push_back(static_cast<u8>(item));
          body.push_back(static_cast<u8>(item >> 8));
          p += best;
        } else {
          body.push_back(c[p++]);
        }
      }
    }
    u32 header = 0;
    if (body.size() < n) {
      header = 0xB000 | static_cast<u32>(body.size() - 1);
    } else {
      header = 0x3000 | static_cast<u32>(n - 1);
      body.assign(c, c + n);
    }
    out.push_back(static_cast<u8>(header));
    out.push_back(static_cast<u8>(header >> 8));
    out.insert(out.end(), body.begin(), body.end());
  }
  return out;
}

}  // namespace ntfstest
