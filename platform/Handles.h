// Closing any handle of the layer: disks, events, threads, tokens.
// Registry keys, service handles and modules have their own close calls.
#pragma once
#include "platform/WinTypes.h"

BOOL CloseHandle(HANDLE handle);
// The pseudo handle of the own process (what Windows answers, (HANDLE)-1).
HANDLE GetCurrentProcess();
DWORD GetCurrentProcessId();
