// Named profiler timers of the file-access calls ("zkFileOpen", "InitFileAccess", ...).
#pragma once
#include "engine/core/Timer.h"

// Times one call under a name of the current timer registry; a call nested in one
// already timed under the same name counts once, in the outer call.
class FILE_PROFILE_SCOPE {
 public:
  explicit FILE_PROFILE_SCOPE(const char* name) : timer(nullptr) {
    Take(FindOrMakeTimer(GetTimerRegistry(), name));
  }
  explicit FILE_PROFILE_SCOPE(TIMER_SITE& site) : timer(nullptr) { Take(site.Get()); }
  ~FILE_PROFILE_SCOPE() {
    if (timer) timer->Stop();
  }
  FILE_PROFILE_SCOPE(const FILE_PROFILE_SCOPE&) = delete;
  FILE_PROFILE_SCOPE& operator=(const FILE_PROFILE_SCOPE&) = delete;

 private:
  void Take(TIMER* t) {
    if (t && !t->GetRunning()) {
      timer = t;
      timer->Start();
    }
  }
  TIMER* timer;
};
