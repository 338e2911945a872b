// Threads and in-process events. Named events are shared by name within this
// process only (nothing system-wide); a name lives while a handle to it is open.
// CloseHandle releases a handle; a thread runs on after its handle is closed.
#pragma once
#include "platform/Handles.h"
#include "platform/WinTypes.h"

using LPTHREAD_START_ROUTINE = DWORD (*)(LPVOID parameter);

constexpr DWORD CREATE_SUSPENDED = 0x4;  // not offered: CreateThread fails
constexpr DWORD STILL_ACTIVE = 259;
constexpr DWORD WAIT_OBJECT_0 = 0;
constexpr DWORD WAIT_ABANDONED = 0x80;
constexpr DWORD WAIT_TIMEOUT = 0x102;
constexpr DWORD WAIT_FAILED = 0xFFFFFFFF;
constexpr DWORD SYNCHRONIZE = 0x00100000;
constexpr DWORD EVENT_MODIFY_STATE = 0x0002;
constexpr DWORD EVENT_ALL_ACCESS = 0x001F0003;

HANDLE CreateThread(LPSECURITY_ATTRIBUTES security, SIZE_T stackSize,
                    LPTHREAD_START_ROUTINE start, LPVOID parameter, DWORD flags,
                    LPDWORD threadId);
// STILL_ACTIVE while the thread runs, then its routine's result.
BOOL GetExitCodeThread(HANDLE thread, LPDWORD exitCode);
DWORD GetCurrentThreadId();

// A name that is already in use opens that event (initial state ignored) and sets
// the last error to ERROR_ALREADY_EXISTS; otherwise the last error is 0.
HANDLE CreateEventA(LPSECURITY_ATTRIBUTES security, BOOL manualReset, BOOL initialState,
                    LPCSTR name);
// Null with ERROR_FILE_NOT_FOUND when no event has that name.
HANDLE OpenEventA(DWORD access, BOOL inheritHandle, LPCSTR name);
BOOL SetEvent(HANDLE event);
BOOL ResetEvent(HANDLE event);
// Events and threads; an auto-reset event is reset by the wait it ends.
DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds);
