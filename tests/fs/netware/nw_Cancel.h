// The user asking to cancel at every poll while one of these lives: polls come
// on every tick of a clock that moves on each call.
#pragma once
#include "engine/core/Options.h"
#include "engine/core/Progress.h"

namespace zktest {

class NwAlwaysCancel {
 public:
  NwAlwaysCancel() {
    monitor_.SetMaxDepth(8);
    monitor_.SetCallback(Cancel);
    SetProgressPollClock(Tick);
    if (g_EnginePreferences) g_EnginePreferences->SetAllowUserCancel(1);
  }
  ~NwAlwaysCancel() { SetProgressPollClock(nullptr); }
  NwAlwaysCancel(const NwAlwaysCancel&) = delete;
  NwAlwaysCancel& operator=(const NwAlwaysCancel&) = delete;

 private:
  static u32 Tick() {
    static u32 tick = 0;
    return tick += 2;
  }
  static u32 Cancel(u32 event, u32, u32, u32, u32) { return event == ZK_PROGRESS_EVENT_POLL ? ZK_HOST_CANCEL : 0; }
  PROGRESS_MONITOR monitor_;
};

}  // namespace zktest
