// What the host is shown of the outermost progress record while an operation runs:
// every text it had and the highest percent it reached.
#pragma once
#include <map>
#include <set>
#include <string>
#include <vector>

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
  // How often each text came up at a level (a new record, or a record's new
  // text), and the
  // notifications seen; from cancelAfter notifications on (0: never) the host
  // answers "cancel".
  std::map<std::string, u32> textShown;
  u32 notifications = 0;
  u32 cancelAfter = 0;

 private:
  static u32 Host(u32 event, u32, u32 levels, u32, u32) {
    ProgressRecorder* r = current_;
    if (r && event == ZK_PROGRESS_EVENT_NOTIFY) {
      ++r->notifications;
      const char* text = r->monitor_.GetProgressText(0);
      if (text && *text) r->texts.insert(text);
      std::vector<std::string> now;
      for (u32 level = 0; level < levels && level < 32; ++level) {
        now.emplace_back(r->monitor_.GetProgressText(level));
        if ((level >= r->shown_.size() || r->shown_[level] != now.back()) && !now.back().empty())
          ++r->textShown[now.back()];
      }
      r->shown_ = now;
      const u32 percent = r->monitor_.GetProgressPercent(0);
      if (percent > r->maxPercent) r->maxPercent = percent;
    }
    if (r && r->cancelAfter && r->notifications >= r->cancelAfter) return ZK_HOST_CANCEL;
    return 0;
  }
  static inline ProgressRecorder* current_ = nullptr;
  std::vector<std::string> shown_;   // the texts of the levels at the last notification
  PROGRESS_MONITOR monitor_;
};

}  // namespace zktest
