// Message windows and per-thread queues (see Messages.h).
#include "platform/Messages.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <string>

#include "platform/Threads.h"
#include "platform/WinError.h"

namespace {

// Keeps window classes, windows and message queues in process memory. One State record, guarded by
// its mutex, holds them: a class must be registered before a window can be created from it, and a
// window must exist before a message can be posted to it. A post lands in the queue of the
// window's owner thread, which takes it out with PeekMessageA and hands it to DispatchMessageA to
// run the window procedure. Procedures are called with the mutex released, so they may call back
// into these functions.
struct Window {
  WNDPROC proc;
  DWORD owner;
  std::map<std::string, HANDLE> props;
};

struct State {
  // Not recursive: a thread that holds it must not call another function here that locks it.
  std::mutex m;
  std::condition_variable posted;
  std::map<std::string, WNDCLASSEXA> classes;
  std::map<ULONG_PTR, Window> windows;
  std::map<DWORD, std::deque<MSG>> queues;
  // Handles are counters, not pointers: the first window is 0x10010, the next 0x10020. Values are
  // not handed out again after DestroyWindow.
  ULONG_PTR nextWindow = 0x10010;
};

State& S() {
  static State* s = new State;  // lives past static destruction: threads may post late
  return *s;
}

// The caller must hold s.m, and may use the returned pointer only while it still does.
Window* Find(State& s, HWND w) {
  auto it = s.windows.find(reinterpret_cast<ULONG_PTR>(w));
  return it == s.windows.end() ? nullptr : &it->second;
}

}  // namespace

ATOM RegisterClassExA(const WNDCLASSEXA* c) {
  if (!c || !c->lpszClassName || !c->lpfnWndProc || c->cbSize != sizeof(WNDCLASSEXA)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  State& s = S();
  std::lock_guard<std::mutex> g(s.m);
  if (s.classes.count(c->lpszClassName)) {
    SetLastError(ERROR_CLASS_ALREADY_EXISTS);
    return 0;
  }
  WNDCLASSEXA copy = *c;
  copy.lpszClassName = nullptr;  // the key keeps the name
  s.classes[c->lpszClassName] = copy;
  // Classes are never removed, so the growing count gives each a distinct atom: the first is
  // 0xC001, the second 0xC002.
  return static_cast<ATOM>(0xC000 + s.classes.size());
}

BOOL GetClassInfoExA(HINSTANCE, LPCSTR name, WNDCLASSEXA* out) {
  State& s = S();
  std::lock_guard<std::mutex> g(s.m);
  auto it = name ? s.classes.find(name) : s.classes.end();
  if (it == s.classes.end()) {
    SetLastError(ERROR_CLASS_DOES_NOT_EXIST);
    return FALSE;
  }
  if (out) {
    *out = it->second;
    // Points into the map key, which stays valid because class entries are never erased.
    out->lpszClassName = it->first.c_str();
  }
  return TRUE;
}

HWND CreateWindowExA(DWORD, LPCSTR className, LPCSTR, DWORD, int, int, int, int, HWND, HANDLE,
                     HINSTANCE, LPVOID) {
  DWORD owner = GetCurrentThreadId();
  State& s = S();
  std::lock_guard<std::mutex> g(s.m);
  auto it = className ? s.classes.find(className) : s.classes.end();
  if (it == s.classes.end()) {
    SetLastError(ERROR_CLASS_DOES_NOT_EXIST);
    return nullptr;
  }
  ULONG_PTR id = s.nextWindow;
  s.nextWindow += 0x10;
  // The procedure is copied from the class here, so later calls need no class lookup.
  s.windows[id] = Window{it->second.lpfnWndProc, owner, {}};
  return reinterpret_cast<HWND>(id);
}

BOOL IsWindow(HWND w) {
  State& s = S();
  std::lock_guard<std::mutex> g(s.m);
  return Find(s, w) ? TRUE : FALSE;
}

BOOL DestroyWindow(HWND w) {
  State& s = S();
  WNDPROC proc;
  {
    std::lock_guard<std::mutex> g(s.m);
    Window* win = Find(s, w);
    if (!win) {
      SetLastError(ERROR_INVALID_WINDOW_HANDLE);
      return FALSE;
    }
    proc = win->proc;
  }
  // The window is still in the map during this call, so the procedure can read or remove its
  // properties while handling WM_DESTROY.
  proc(w, WM_DESTROY, 0, 0);
  std::lock_guard<std::mutex> g(s.m);
  s.windows.erase(reinterpret_cast<ULONG_PTR>(w));
  // Purges every thread's queue, so no message already queued for this handle is delivered later.
  for (auto& [thread, q] : s.queues) {
    for (auto it = q.begin(); it != q.end();) it = it->hwnd == w ? q.erase(it) : std::next(it);
  }
  return TRUE;
}

BOOL SetPropA(HWND w, LPCSTR name, HANDLE value) {
  State& s = S();
  std::lock_guard<std::mutex> g(s.m);
  Window* win = Find(s, w);
  if (!win || !name) {
    SetLastError(win ? ERROR_INVALID_PARAMETER : ERROR_INVALID_WINDOW_HANDLE);
    return FALSE;
  }
  win->props[name] = value;
  return TRUE;
}

HANDLE GetPropA(HWND w, LPCSTR name) {
  State& s = S();
  std::lock_guard<std::mutex> g(s.m);
  Window* win = Find(s, w);
  // Null means a bad window, a null name, a missing property or a stored null; the last error is
  // not set to tell them apart.
  if (!win || !name) return nullptr;
  auto it = win->props.find(name);
  return it == win->props.end() ? nullptr : it->second;
}

HANDLE RemovePropA(HWND w, LPCSTR name) {
  State& s = S();
  std::lock_guard<std::mutex> g(s.m);
  Window* win = Find(s, w);
  if (!win || !name) return nullptr;
  auto it = win->props.find(name);
  if (it == win->props.end()) return nullptr;
  HANDLE v = it->second;
  win->props.erase(it);
  return v;
}

LRESULT DefWindowProcA(HWND, UINT, WPARAM, LPARAM) { return 0; }

BOOL PostMessageA(HWND w, UINT message, WPARAM wp, LPARAM lp) {
  State& s = S();
  std::lock_guard<std::mutex> g(s.m);
  Window* win = Find(s, w);
  if (!win) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return FALSE;
  }
  s.queues[win->owner].push_back(MSG{w, message, wp, lp, 0, {0, 0}});
  // Waiters of all threads share this condition, so all are woken and each checks its own queue.
  s.posted.notify_all();
  return TRUE;
}

BOOL PeekMessageA(LPMSG msg, HWND w, UINT first, UINT last, UINT remove) {
  State& s = S();
  std::lock_guard<std::mutex> g(s.m);
  auto qit = s.queues.find(GetCurrentThreadId());
  if (qit == s.queues.end()) return FALSE;
  auto& q = qit->second;
  for (auto it = q.begin(); it != q.end(); ++it) {
    if (w && it->hwnd != w) continue;
    // A range of 0 to 0 means no filter. Otherwise both ends are included, and messages that don't
    // match stay queued in order.
    if ((first || last) && (it->message < first || it->message > last)) continue;
    if (msg) *msg = *it;
    // Erasing invalidates the iterator, which is fine only because the function returns at once.
    if (remove & PM_REMOVE) q.erase(it);
    return TRUE;
  }
  return FALSE;
}

BOOL TranslateMessage(const MSG*) { return FALSE; }

LRESULT DispatchMessageA(const MSG* msg) {
  if (!msg) return 0;
  WNDPROC proc;
  {
    State& s = S();
    std::lock_guard<std::mutex> g(s.m);
    Window* win = Find(s, msg->hwnd);
    if (!win) return 0;
    // Copied out so that the call below runs without the lock.
    proc = win->proc;
  }
  return proc(msg->hwnd, msg->message, msg->wParam, msg->lParam);
}

DWORD MsgWaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL waitAll,
                                DWORD milliseconds, DWORD) {
  if (waitAll || (count && !handles)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return WAIT_FAILED;
  }
  auto start = std::chrono::steady_clock::now();
  DWORD self = GetCurrentThreadId();
  State& s = S();
  for (;;) {
    // Handles are polled first, without the lock, so a signalled handle wins over a queued message
    // and the lowest index wins among handles. With two handles, a message gives WAIT_OBJECT_0 +
    // 2.
    for (DWORD i = 0; i < count; ++i) {
      DWORD r = WaitForSingleObject(handles[i], 0);
      if (r == WAIT_OBJECT_0) return WAIT_OBJECT_0 + i;
      if (r == WAIT_FAILED) return WAIT_FAILED;
    }
    std::unique_lock<std::mutex> g(s.m);
    auto qit = s.queues.find(self);
    if (qit != s.queues.end() && !qit->second.empty()) return WAIT_OBJECT_0 + count;
    auto waited = std::chrono::steady_clock::now() - start;
    // Tested after a full look at handles and queue, so a timeout of 0 still checks everything
    // once.
    if (milliseconds != INFINITE && waited >= std::chrono::milliseconds(milliseconds))
      return WAIT_TIMEOUT;
    // Handles have no shared wake-up with the queue: look again every few ms.
    s.posted.wait_for(g, std::chrono::milliseconds(5));
  }
}
