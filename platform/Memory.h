// Memory status: available physical memory is /proc/meminfo's MemAvailable, capped by
// the cgroup's limit less its usage; total is capped by the cgroup limit.
// GlobalMemoryStatus answers as to a 32-bit process: every value is capped at
// 0x7FFFFFFF bytes. GlobalMemoryStatusEx gives the full 64-bit values.
#pragma once
#include <cstddef>

#include "platform/WinTypes.h"

struct MEMORYSTATUS {
  DWORD dwLength;
  DWORD dwMemoryLoad;
  SIZE_T dwTotalPhys;
  SIZE_T dwAvailPhys;
  SIZE_T dwTotalPageFile;
  SIZE_T dwAvailPageFile;
  SIZE_T dwTotalVirtual;
  SIZE_T dwAvailVirtual;
};
using LPMEMORYSTATUS = MEMORYSTATUS*;

struct MEMORYSTATUSEX {
  DWORD dwLength;
  DWORD dwMemoryLoad;
  DWORDLONG ullTotalPhys;
  DWORDLONG ullAvailPhys;
  DWORDLONG ullTotalPageFile;
  DWORDLONG ullAvailPageFile;
  DWORDLONG ullTotalVirtual;
  DWORDLONG ullAvailVirtual;
  DWORDLONG ullAvailExtendedVirtual;
};
using LPMEMORYSTATUSEX = MEMORYSTATUSEX*;

void GlobalMemoryStatus(LPMEMORYSTATUS status);
// dwLength must be sizeof(MEMORYSTATUSEX), else ERROR_INVALID_PARAMETER.
BOOL GlobalMemoryStatusEx(LPMEMORYSTATUSEX status);

// True when any byte of [p, p + size) is not readable (writable) by the process,
// from the process's own memory map. A size of 0 is never bad.
BOOL IsBadReadPtr(const void* p, ULONG_PTR size);
BOOL IsBadWritePtr(LPVOID p, ULONG_PTR size);

namespace platform {
// At least size bytes, 2 MiB aligned and marked for large pages where the host has
// them (a large buffer read once then pays a few faults, not one per 4 KiB page);
// null when out of memory. Freed only by FreeLargeBuffer.
unsigned char* AllocateLargeBuffer(size_t size);
void FreeLargeBuffer(unsigned char* p);
}  // namespace platform
