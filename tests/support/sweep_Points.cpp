#include "sweep_Points.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <set>

namespace zktest {

bool FullSweeps() {
  const char* e = std::getenv("ZK_FULL_SWEEPS");
  return e && std::strcmp(e, "1") == 0;
}

std::vector<uint64_t> SweepPoints(uint64_t first, uint64_t last, const std::vector<uint64_t>& keep,
                                  uint64_t budget) {
  std::vector<uint64_t> all;
  if (last < first) return all;
  const uint64_t count = last - first + 1;
  if (FullSweeps() || count <= budget) {
    for (uint64_t n = first; n <= last; ++n) all.push_back(n);
    return all;
  }
  std::set<uint64_t> pick;
  auto add = [&](uint64_t n) {
    if (n >= first && n <= last) pick.insert(n);
  };
  // Four at each end, fewer for a small budget (a sweep over many cases).
  const uint64_t kEdge = std::clamp<uint64_t>(budget / 8, 1, 4);
  for (uint64_t k = 0; k < kEdge; ++k) {
    add(first + k);
    add(last - k);
  }
  for (uint64_t n : keep) add(n);
  // The stride is odd so that it does not keep landing on the same phase of a
  // regular write pattern (a sector of a table every 8 writes, say).
  const uint64_t inner = budget > 2 * kEdge ? budget - 2 * kEdge : 1;
  uint64_t stride = std::max<uint64_t>(1, count / (inner + 1));
  if (stride > 1 && stride % 2 == 0) ++stride;
  for (uint64_t n = first + kEdge + stride / 2; n + kEdge <= last; n += stride) add(n);
  all.assign(pick.begin(), pick.end());
  return all;
}

}  // namespace zktest
