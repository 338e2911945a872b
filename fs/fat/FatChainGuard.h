// The clusters a chain walk has passed, so that a chain that comes back to one of
// them (a cycle) is found at its first return instead of after as many links as
// the volume has clusters.
#pragma once
#include <array>
#include <unordered_set>

#include "engine/core/ZkTypes.h"

namespace fatfs {

class FAT_CHAIN_GUARD {
 public:
  // False when the walk has passed c already.
  bool Visit(u32 c) {
    // Most directories and files are short: a scan of a few held in place, a set
    // only beyond that.
    if (seen_.empty()) {
      for (u32 i = 0; i < count_; ++i)
        if (few_[i] == c) return false;
      if (count_ < kFew) {
        few_[count_++] = c;
        return true;
      }
      seen_.insert(few_.begin(), few_.end());
    }
    return seen_.insert(c).second;
  }
  void Reset() {
    count_ = 0;
    seen_.clear();
  }

 private:
  static constexpr u32 kFew = 64;
  std::array<u32, kFew> few_{};
  u32 count_ = 0;
  std::unordered_set<u32> seen_;
};

}  // namespace fatfs
