// Ctrl-C and SIGTERM through sigaction. The handler only counts and forwards to the
// routines installed; those must be async-signal-safe.
#include "platform/Console.h"

#include <atomic>
#include <csignal>

#include "platform/Files.h"
#include "platform/WinError.h"

namespace {

// The handler can interrupt any thread at any point, so what it shares with the installers is held
// in atomics and needs no lock.
std::atomic<ZK_SIGNAL_HANDLER> intHandler{nullptr};
std::atomic<ZK_SIGNAL_HANDLER> termHandler{nullptr};
std::atomic<PHANDLER_ROUTINE> ctrlRoutine{nullptr};
std::atomic<bool> ignoreCtrlC{false};
std::atomic<u32> signalCount{0};
// An atomic that fell back to a lock could hang the program when a signal interrupts the thread
// holding it.
static_assert(std::atomic<u32>::is_always_lock_free);
static_assert(std::atomic<ZK_SIGNAL_HANDLER>::is_always_lock_free);

// Offers the signal to the C-runtime handler first, then to the control routine. A handler counts
// as having taken it; the routine does so only by returning nonzero.
void OnSignal(int sig) {
  signalCount.fetch_add(1);
  int win = sig == SIGINT ? ZK_SIGINT : ZK_SIGTERM;
  bool handled = false;
  if (ZK_SIGNAL_HANDLER h = (sig == SIGINT ? intHandler : termHandler).load()) {
    h(win);
    handled = true;
  }
  if (PHANDLER_ROUTINE r = ctrlRoutine.load()) {
    if (r(sig == SIGINT ? CTRL_C_EVENT : CTRL_CLOSE_EVENT)) handled = true;
  }
  if (sig == SIGINT && ignoreCtrlC.load()) handled = true;
  if (!handled) {
    // Nobody took it: the default action, as Windows ends the process.
    struct sigaction dfl = {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    sigaction(sig, &dfl, nullptr);
    // The signal is blocked while its own handler runs, so this one stays pending and ends the
    // process when OnSignal returns.
    raise(sig);
  }
}

bool Catch(int sig) {
  struct sigaction sa = {};
  sa.sa_handler = OnSignal;
  sigemptyset(&sa.sa_mask);
  // Slow system calls that can be restarted resume after the handler instead of failing with
  // EINTR.
  sa.sa_flags = SA_RESTART;
  return sigaction(sig, &sa, nullptr) == 0;
}

void Default(int sig) {
  struct sigaction sa = {};
  sa.sa_handler = SIG_DFL;
  sigemptyset(&sa.sa_mask);
  sigaction(sig, &sa, nullptr);
}

// The control routine serves both signals, while the ignore flag counts for SIGINT alone.
bool AnyFor(int sig) {
  if (ctrlRoutine.load()) return true;
  return sig == SIGINT ? (intHandler.load() || ignoreCtrlC.load()) : termHandler.load() != nullptr;
}

}  // namespace

namespace platform {

bool InstallSignal(int windowsSignal, ZK_SIGNAL_HANDLER handler) {
  switch (windowsSignal) {
    case ZK_SIGINT:
      intHandler = handler;
      // A null handler removes only this user: the signal stays caught while the control routine
      // or the ignore flag still needs it.
      return AnyFor(SIGINT) ? Catch(SIGINT) : (Default(SIGINT), true);
    case ZK_SIGTERM:
      termHandler = handler;
      return AnyFor(SIGTERM) ? Catch(SIGTERM) : (Default(SIGTERM), true);
    case ZK_SIGBREAK:
      return true;  // Linux has no Ctrl-Break
    default:
      return false;
  }
}

// Reading and clearing are one step, so a signal arriving in between is not lost.
u32 TakeSignalCount() { return signalCount.exchange(0); }

}  // namespace platform

BOOL SetConsoleCtrlHandler(PHANDLER_ROUTINE routine, BOOL add) {
  if (!routine) {
    // Only the flag changes; a routine installed earlier stays and is still called.
    ignoreCtrlC = add != FALSE;
  } else if (add) {
    ctrlRoutine = routine;
  } else if (ctrlRoutine.load() == routine) {
    ctrlRoutine = nullptr;
  } else {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  for (int sig : {SIGINT, SIGTERM}) {
    if (AnyFor(sig)) {
      Catch(sig);
    } else {
      Default(sig);
    }
  }
  return TRUE;
}

namespace platform {

std::string ConsoleText(const std::string& text) { return text; }

std::string TypedText(const std::string& typed) { return typed; }

}  // namespace platform
