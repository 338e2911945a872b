// The clusters a chain walk has passed, so that a chain that comes back to one of
// them (a cycle) is found at its first return instead of after as many links as
// the volume has clusters.
#pragma once
#include <unordered_set>
#include <vector>

#include "engine/core/ZkTypes.h"

namespace fatfs {

class FAT_CHAIN_GUARD {
 public:
  // False when the walk has passed c already.
  bool Visit(u32 c) {
    // Most directories and files are short: a plain scan, a set only beyond that.
    if (seen_.empty()) {
      for (u32 x : few_)
        if (x == c) return false;
      if (few_.size() < kFew) {
        few_.push_back(c);
        return true;
      }
      seen_.insert(few_.begin(), few_.end());
    }
    return seen_.insert(c).second;
  }
  void Reset() {
    few_.clear();
    seen_.clear();
  }

 private:
  static constexpr size_t kFew = 64;
  std::vector<u32> few_;
  std::unordered_set<u32> seen_;
};

}  // namespace fatfs
