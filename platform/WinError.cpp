/*
 * Keeps the last Windows error code separately for each thread, initially zero.
 */
#include "platform/WinError.h"

namespace {
thread_local DWORD lastError = 0;
}

DWORD GetLastError() { return lastError; }
void SetLastError(DWORD error) { lastError = error; }
