// Ctrl-C and termination. SIGINT and SIGTERM are caught with sigaction; the handler
// runs in signal context, so what it calls must be async-signal-safe (set a flag).
#pragma once
#include <string>

#include "platform/WinTypes.h"

// C-runtime signal numbers as Windows has them.
constexpr int ZK_SIGINT = 2;
constexpr int ZK_SIGTERM = 15;
constexpr int ZK_SIGBREAK = 21;  // Ctrl-Break: no such signal on Linux

using ZK_SIGNAL_HANDLER = void (*)(int windowsSignal);

namespace platform {
// The C runtime's signal() for the Windows numbers above: SIGINT and SIGTERM get the
// handler (called with 2 or 15); SIGBREAK is accepted and never raised. The handler
// stays installed (there is no reset to the default). False for other numbers.
bool InstallSignal(int windowsSignal, ZK_SIGNAL_HANDLER handler);
// Count of SIGINT/SIGTERM deliveries the layer has seen since the last call; clears it.
u32 TakeSignalCount();

// The program's text is UTF-8, as Linux gives and shows it: what leaves for the
// console, the log file and the error file, and the command-line words and script
// lines that come in, cross unchanged.
std::string ConsoleText(const std::string& text);
std::string TypedText(const std::string& typed);
}  // namespace platform

constexpr DWORD CTRL_C_EVENT = 0;
constexpr DWORD CTRL_BREAK_EVENT = 1;
constexpr DWORD CTRL_CLOSE_EVENT = 2;
constexpr DWORD CTRL_LOGOFF_EVENT = 5;
constexpr DWORD CTRL_SHUTDOWN_EVENT = 6;

using PHANDLER_ROUTINE = BOOL (*)(DWORD ctrlType);
// SIGINT calls the routine with CTRL_C_EVENT, SIGTERM with CTRL_CLOSE_EVENT. One
// routine at a time; add = FALSE removes it. A null routine with add = TRUE ignores Ctrl-C.
BOOL SetConsoleCtrlHandler(PHANDLER_ROUTINE routine, BOOL add);
