// Native NT routines bound by name at run time from NTDLL.DLL, one thin wrapper per
// routine the engine calls, and the version tests that choose the restart call.
#pragma once
#include "engine/core/ZkTypes.h"
#include "platform/Native.h"
#include "platform/Version.h"

// Fills the routine table once (the flag is set after one pass, whatever the
// lookups gave; a routine that is not found stays null).
void ntBindNtdllRoutines();
// 1 once the table has been filled.
u32 ntNtdllRoutinesBound();
// The bound routine of that name (one of the 19 the table holds), or null.
FARPROC ntNtdllRoutine(const char* name);

// Wrappers: the caller's arguments unchanged, the routine's NT status back. A routine
// that was not found answers STATUS_NOT_IMPLEMENTED (the string routines: an empty
// string, and no match).
NTSTATUS NtShutdownSystem(SHUTDOWN_ACTION action);
void RtlInitUnicodeString(PUNICODE_STRING target, LPCWSTR source);
NTSTATUS NtOpenDirectoryObject(PHANDLE handle, ACCESS_MASK access, POBJECT_ATTRIBUTES attributes);
NTSTATUS NtOpenSymbolicLinkObject(PHANDLE handle, ACCESS_MASK access,
                                  POBJECT_ATTRIBUTES attributes);
NTSTATUS NtQuerySymbolicLinkObject(HANDLE handle, PUNICODE_STRING target, PULONG length);
NTSTATUS NtQueryDirectoryObject(HANDLE handle, PVOID buffer, ULONG length, BOOLEAN singleEntry,
                                BOOLEAN restart, PULONG context, PULONG returned);
NTSTATUS NtClose(HANDLE handle);
BOOLEAN RtlEqualUnicodeString(PCUNICODE_STRING a, PCUNICODE_STRING b, BOOLEAN caseInsensitive);

// GetVersionExA on a zeroed 148-byte record.
BOOL ntGetVersionInfo(OSVERSIONINFOA* info);
// NT platform, major above 5, or 5 with a minor other than 0.
u32 ntIsXpOrLater();
// XP or later with no suite bits: the restart uses NtShutdownSystem(1), else
// ExitWindowsEx.
u32 ntUseNativeShutdown();
