// The points a long sweep runs (cuts of a write trace, sizes of a resize): every
// one when ZK_FULL_SWEEPS=1, else a dense sample that keeps the edges that matter.
#pragma once
#include <cstdint>
#include <vector>

namespace zktest {

// True when ZK_FULL_SWEEPS=1: the sweeps run every point.
bool FullSweeps();

// The points from first to last (both included), ascending and without repeats.
// The short form keeps the first and last few, every point of `keep` (the
// boundaries a test computes: relocation windows, changes of state) and an even
// stride in between, about `budget` points besides those of `keep` (a test that
// sweeps many cases gives each a share of its budget).
std::vector<uint64_t> SweepPoints(uint64_t first, uint64_t last, const std::vector<uint64_t>& keep = {},
                                  uint64_t budget = 40);

}  // namespace zktest
