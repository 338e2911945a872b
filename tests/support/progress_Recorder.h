// What the host is shown of the outermost progress record while an operation runs:
// every text it had and the highest percent it reached.
#pragma once
#include <set>
#include <string>

#include "engine/core/Progress.h"

namespace zktest {

class ProgressRecorder {
 public:
  ProgressRecorder() {
    current_ = this;
    monitor_.SetMaxDepth(8);
    monitor_.SetCallback(&Host);
  }
  ~ProgressRecorder() { current_ = nullptr; }
  ProgressRecorder(const ProgressRecorder&) = delete;
  ProgressRecorder& operator=(const ProgressRecorder&) = delete;

  std::set<std::string> texts;
  u32 maxPercent = 0;

 private:
  static u32 Host(u32 event, u32, u32, u32, u32) {
    ProgressRecorder* r = current_;
    if (r && event == ZK_PROGRESS_EVENT_NOTIFY) {
      const char* text = r->monitor_.GetProgressText(0);
      if (text && *text) r->texts.insert(text);
      const u32 percent = r->monitor_.GetProgressPercent(0);
      if (percent > r->maxPercent) r->maxPercent = percent;
    }
    return 0;
  }
  static inline ProgressRecorder* current_ = nullptr;
  PROGRESS_MONITOR monitor_;
};

}  // namespace zktest
