// A progress record for the length of a scope: completed and freed on every exit.
#pragma once
#include <new>

#include "engine/core/Progress.h"

class FAT_PROGRESS_SCOPE {
 public:
  FAT_PROGRESS_SCOPE() : p(new (std::nothrow) Progress()) {}
  // make false: empty until Reset(true).
  explicit FAT_PROGRESS_SCOPE(bool make) : p(make ? new (std::nothrow) Progress() : nullptr) {}
  ~FAT_PROGRESS_SCOPE() { Reset(); }
  FAT_PROGRESS_SCOPE(const FAT_PROGRESS_SCOPE&) = delete;
  FAT_PROGRESS_SCOPE& operator=(const FAT_PROGRESS_SCOPE&) = delete;

  Progress* operator->() const { return p; }
  Progress* Get() const { return p; }
  explicit operator bool() const { return p != nullptr; }
  // Completes and frees the record now; a fresh one takes its place when again.
  void Reset(bool again = false) {
    if (p) {
      (void)p->Done();  // the scope is ending: a cancel seen now has nothing left to stop
      delete p;
    }
    p = again ? new (std::nothrow) Progress() : nullptr;
  }

 private:
  Progress* p;
};
