// Threads over std::thread and in-process events with a name registry.
#include "platform/Threads.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "platform/Internal.h"
#include "platform/WinError.h"

namespace platform {
namespace {

// Starts at 1 because 0 in ownThreadId means that the thread has no number yet. CreateThread and
// GetCurrentThreadId both draw from it.
std::atomic<DWORD> nextThreadId{1};
thread_local DWORD ownThreadId = 0;

// Shared by the handle and the running thread. The done flag, not exitCode, tells that the thread
// has ended, because a routine may itself return 259, the value of STILL_ACTIVE.
struct ThreadObject : Object {
  ThreadObject() : Object(ObjKind::Thread) {}
  std::mutex m;
  std::condition_variable cv;
  bool done = false;
  DWORD exitCode = STILL_ACTIVE;
};

// The mutex m guards signaled; manualReset is set before the event is shared and not changed
// afterwards.
struct EventObject : Object {
  EventObject() : Object(ObjKind::Event) {}
  std::mutex m;
  std::condition_variable cv;
  bool manualReset = false;
  bool signaled = false;
};

// Guards the map from Names(). Both are function-local statics, so they are built at first use and
// work even during static initialization elsewhere.
std::mutex& NamesLock() {
  static std::mutex m;
  return m;
}
// Weak pointers keep a name from holding its event alive; an entry may therefore outlive its event
// until CreateEventA sweeps it out.
std::map<std::string, std::weak_ptr<EventObject>>& Names() {
  static std::map<std::string, std::weak_ptr<EventObject>> n;
  return n;
}

// Waits on an object's condition until ready() holds or the time runs out; on
// success runs taken() under the same lock (an auto-reset event resets there).
template <class Obj, class Ready, class Taken>
bool WaitOn(Obj& o, DWORD ms, Ready ready, Taken taken) {
  // The condition is checked before sleeping and after each wakeup, so spurious wakeups do no harm
  // and a time of 0 simply polls.
  std::unique_lock<std::mutex> lk(o.m);
  // Needs its own branch: INFINITE taken as milliseconds would end after about 49.7 days.
  if (ms == INFINITE) {
    o.cv.wait(lk, ready);
  } else if (!o.cv.wait_for(lk, std::chrono::milliseconds(ms), ready)) {
    return false;
  }
  taken();
  return true;
}

}  // namespace
}  // namespace platform

using namespace platform;

HANDLE CreateThread(LPSECURITY_ATTRIBUTES, SIZE_T, LPTHREAD_START_ROUTINE start,
                    LPVOID parameter, DWORD flags, LPDWORD threadId) {
  if (!start || (flags & CREATE_SUSPENDED)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  auto t = std::make_shared<ThreadObject>();
  DWORD id = nextThreadId++;
  // The handle is made before the thread starts, so a failure here leaves no thread running
  // without one.
  HANDLE h = AddHandle(t);
  if (!h) return nullptr;
  try {
    // The lambda holds its own reference to the object, so the detached thread can still store its
    // result after the handle is closed.
    std::thread([t, start, parameter, id] {
      // Set before the routine runs, so GetCurrentThreadId inside it returns the number reported
      // through threadId.
      ownThreadId = id;
      DWORD code = start(parameter);
      // Code and flag change under one lock, so a waiter that sees done also sees the final exit
      // code.
      std::lock_guard<std::mutex> g(t->m);
      t->exitCode = code;
      t->done = true;
      t->cv.notify_all();
    }).detach();
  } catch (...) {
    // std::thread throws when no thread can be started; the handle added above is then taken back.
    RemoveHandle(h, ObjKind::Thread);
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  if (threadId) *threadId = id;
  return h;
}

BOOL GetExitCodeThread(HANDLE thread, LPDWORD exitCode) {
  auto t = FindHandleAs<ThreadObject>(thread, ObjKind::Thread);
  if (!t || !exitCode) {
    SetLastError(t ? ERROR_INVALID_PARAMETER : ERROR_INVALID_HANDLE);
    return FALSE;
  }
  std::lock_guard<std::mutex> g(t->m);
  *exitCode = t->exitCode;
  return TRUE;
}

DWORD GetCurrentThreadId() {
  // Threads not started by CreateThread, such as the main one, get their number at the first call
  // and keep it.
  if (ownThreadId == 0) ownThreadId = nextThreadId++;
  return ownThreadId;
}

HANDLE CreateEventA(LPSECURITY_ATTRIBUTES, BOOL manualReset, BOOL initialState, LPCSTR name) {
  std::shared_ptr<EventObject> e;
  bool existed = false;
  // A null or empty name makes a private event that never enters the registry.
  if (name && *name) {
    std::lock_guard<std::mutex> g(NamesLock());
    auto& names = Names();
    for (auto it = names.begin(); it != names.end();) {  // forget dead names
      it = it->second.expired() ? names.erase(it) : std::next(it);
    }
    auto it = names.find(name);
    if (it != names.end()) {
      e = it->second.lock();
      existed = true;
    } else {
      e = std::make_shared<EventObject>();
      e->manualReset = manualReset != FALSE;
      e->signaled = initialState != FALSE;
      names[name] = e;
    }
  } else {
    e = std::make_shared<EventObject>();
    e->manualReset = manualReset != FALSE;
    e->signaled = initialState != FALSE;
  }
  HANDLE h = AddHandle(e);
  if (!h) return nullptr;
  SetLastError(existed ? ERROR_ALREADY_EXISTS : NO_ERROR);
  return h;
}

HANDLE OpenEventA(DWORD, BOOL, LPCSTR name) {
  if (!name || !*name) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  std::shared_ptr<EventObject> e;
  {
    std::lock_guard<std::mutex> g(NamesLock());
    auto it = Names().find(name);
    // lock() yields null when the event has already died, so a leftover entry is reported as not
    // found, just like a missing one.
    if (it != Names().end()) e = it->second.lock();
  }
  if (!e) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return nullptr;
  }
  return AddHandle(e);
}

BOOL SetEvent(HANDLE event) {
  auto e = FindHandleAs<EventObject>(event, ObjKind::Event);
  if (!e) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  std::lock_guard<std::mutex> g(e->m);
  // Changed under the lock so that a waiter between its check and its sleep cannot miss the
  // signal. Signals do not add up: two calls with nobody waiting let a single auto-reset wait
  // through.
  e->signaled = true;
  if (e->manualReset) {
    e->cv.notify_all();
  } else {
    // An auto-reset event satisfies one wait, so waking more threads would just send them back to
    // sleep.
    e->cv.notify_one();
  }
  return TRUE;
}

BOOL ResetEvent(HANDLE event) {
  auto e = FindHandleAs<EventObject>(event, ObjKind::Event);
  if (!e) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  std::lock_guard<std::mutex> g(e->m);
  // No notify is needed, because waits end when signaled becomes true, never when it becomes
  // false.
  e->signaled = false;
  return TRUE;
}

DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds) {
  // The shared pointer e keeps the event alive for the whole wait, even if another thread closes
  // the handle meanwhile.
  if (auto e = FindHandleAs<EventObject>(handle, ObjKind::Event)) {
    EventObject& ev = *e;
    bool ok = WaitOn(ev, milliseconds, [&ev] { return ev.signaled; },
                     [&ev] {
                       if (!ev.manualReset) ev.signaled = false;
                     });
    return ok ? WAIT_OBJECT_0 : WAIT_TIMEOUT;
  }
  if (auto t = FindHandleAs<ThreadObject>(handle, ObjKind::Thread)) {
    ThreadObject& th = *t;
    // Nothing is consumed here: done stays true, so every later wait on an ended thread succeeds
    // at once.
    return WaitOn(th, milliseconds, [&th] { return th.done; }, [] {}) ? WAIT_OBJECT_0
                                                                         : WAIT_TIMEOUT;
  }
  SetLastError(ERROR_INVALID_HANDLE);
  return WAIT_FAILED;
}
