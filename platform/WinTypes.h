// Windows-shaped base types of the host layer. Sizes follow 32-bit Windows where the
// engine keeps on-disk or spec-sized values (DWORD and LONG are 32 bits); pointer-sized
// values (HANDLE, SIZE_T, ULONG_PTR) follow the host.
#pragma once
#include <cstddef>
#include <cstdint>

#include "engine/core/ZkTypes.h"

#ifndef WINAPI
#define WINAPI
#endif
#ifndef TRUE
#define TRUE 1
#endif
#ifndef FALSE
#define FALSE 0
#endif

using BOOL = int;
using BOOLEAN = u8;
using BYTE = u8;
using UCHAR = u8;
using CHAR = char;
using WORD = u16;
using USHORT = u16;
using SHORT = s16;
using DWORD = u32;
using UINT = u32;
using ULONG = u32;
using LONG = s32;
using INT = int;
using LONGLONG = s64;
using ULONGLONG = u64;
using DWORDLONG = u64;
using DWORD64 = u64;
// UTF-16 code unit (Windows' wchar_t is 16 bits; the host's is not).
using WCHAR = char16_t;
using SIZE_T = std::size_t;
using ULONG_PTR = std::uintptr_t;
using LONG_PTR = std::intptr_t;
using DWORD_PTR = std::uintptr_t;
using LPVOID = void*;
using PVOID = void*;
using LPCVOID = const void*;
using LPSTR = char*;
using LPCSTR = const char*;
using PSTR = char*;
using PCSTR = const char*;
using LPWSTR = WCHAR*;
using LPCWSTR = const WCHAR*;
using PWSTR = WCHAR*;
using LPBYTE = BYTE*;
using PBYTE = BYTE*;
using LPWORD = WORD*;
using LPDWORD = DWORD*;
using PDWORD = DWORD*;
using LPLONG = LONG*;
using PLONG = LONG*;
using PULONG = ULONG*;
using LPBOOL = BOOL*;
using LCID = DWORD;
using LCTYPE = DWORD;

// A handle is an opaque pointer-sized value; the layer maps it to its own objects
// (disk entries, events, threads, registry keys, service handles) through a table.
using HANDLE = void*;
using PHANDLE = HANDLE*;
using LPHANDLE = HANDLE*;
struct HINSTANCE__;
using HMODULE = HINSTANCE__*;
using HINSTANCE = HINSTANCE__*;
// Generic function pointer, cast by the caller to the routine's real type.
using FARPROC = void (*)();

#define INVALID_HANDLE_VALUE ((HANDLE)(LONG_PTR)-1)

union LARGE_INTEGER {
  struct {
    DWORD LowPart;
    LONG HighPart;
  };
  struct {
    DWORD LowPart;
    LONG HighPart;
  } u;
  LONGLONG QuadPart;
};
using PLARGE_INTEGER = LARGE_INTEGER*;

union ULARGE_INTEGER {
  struct {
    DWORD LowPart;
    DWORD HighPart;
  };
  struct {
    DWORD LowPart;
    DWORD HighPart;
  } u;
  ULONGLONG QuadPart;
};
using PULARGE_INTEGER = ULARGE_INTEGER*;

// 100-ns intervals since 1601-01-01 UTC.
struct FILETIME {
  DWORD dwLowDateTime;
  DWORD dwHighDateTime;
};
using LPFILETIME = FILETIME*;
using PFILETIME = FILETIME*;

struct SYSTEMTIME {
  WORD wYear;
  WORD wMonth;
  WORD wDayOfWeek;
  WORD wDay;
  WORD wHour;
  WORD wMinute;
  WORD wSecond;
  WORD wMilliseconds;
};
using LPSYSTEMTIME = SYSTEMTIME*;
using PSYSTEMTIME = SYSTEMTIME*;

struct SECURITY_ATTRIBUTES {
  DWORD nLength;
  LPVOID lpSecurityDescriptor;
  BOOL bInheritHandle;
};
using LPSECURITY_ATTRIBUTES = SECURITY_ATTRIBUTES*;
using PSECURITY_ATTRIBUTES = SECURITY_ATTRIBUTES*;

// Asynchronous I/O is not offered; calls given an OVERLAPPED fail with
// ERROR_INVALID_PARAMETER.
struct OVERLAPPED {
  ULONG_PTR Internal;
  ULONG_PTR InternalHigh;
  DWORD Offset;
  DWORD OffsetHigh;
  HANDLE hEvent;
};
using LPOVERLAPPED = OVERLAPPED*;

// Security identifier (variable length; see platform/Services.h and Restart.h).
using PSID = PVOID;

struct LUID {
  DWORD LowPart;
  LONG HighPart;
};
using PLUID = LUID*;

constexpr DWORD MAX_PATH = 260;
// The longest host path the file calls (platform/Files.h) take, in its full
// "Z:\..." form and in UTF-8 bytes, with the NUL: Linux's PATH_MAX. MAX_PATH is
// Windows' own limit, which a CJK path reaches in 86 characters; no host path here
// is held to it.
constexpr DWORD HOST_PATH_MAX = 4096;
constexpr DWORD INFINITE = 0xFFFFFFFF;

static_assert(sizeof(LARGE_INTEGER) == 8);
static_assert(sizeof(FILETIME) == 8);
static_assert(sizeof(SYSTEMTIME) == 16);
