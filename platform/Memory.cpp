// Memory status from /proc/meminfo and the cgroup limits; pointer checks from the
// process's memory map.
#include "platform/Memory.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "platform/WinError.h"

namespace {

struct Snapshot {
  u64 total = 0, avail = 0, swapTotal = 0, swapFree = 0;
};

bool ReadU64File(const std::string& path, u64& v) {
  std::ifstream f(path);
  std::string s;
  if (!(f >> s) || s == "max") return false;
  try {
    v = std::stoull(s);
  } catch (...) {
    return false;
  }
  return true;
}

// The tightest room (limit - usage) and limit over the cgroup and its parents.
void ApplyCgroup(Snapshot& s) {
  std::ifstream cg("/proc/self/cgroup");
  std::string line;
  while (std::getline(cg, line)) {
    if (line.rfind("0::", 0) == 0) {  // cgroup v2
      std::string path = line.substr(3);
      for (;;) {
        std::string dir = "/sys/fs/cgroup" + (path == "/" ? std::string() : path);
        u64 limit, usage;
        if (ReadU64File(dir + "/memory.max", limit)) {
          s.total = std::min(s.total, limit);
          if (ReadU64File(dir + "/memory.current", usage))
            s.avail = std::min(s.avail, limit > usage ? limit - usage : 0);
        }
        if (path.empty() || path == "/") break;
        auto slash = path.rfind('/');
        path = slash == 0 ? "/" : path.substr(0, slash);
      }
    }
  }
  u64 limit, usage;  // cgroup v1
  if (ReadU64File("/sys/fs/cgroup/memory/memory.limit_in_bytes", limit) && limit < s.total) {
    s.total = limit;
    if (ReadU64File("/sys/fs/cgroup/memory/memory.usage_in_bytes", usage))
      s.avail = std::min(s.avail, limit > usage ? limit - usage : 0);
  }
  s.avail = std::min(s.avail, s.total);
}

Snapshot Take() {
  Snapshot s;
  std::ifstream f("/proc/meminfo");
  std::string key;
  u64 kb;
  std::string unit;
  bool haveAvail = false;
  u64 memFree = 0;
  while (f >> key >> kb) {
    std::getline(f, unit);
    if (key == "MemTotal:") s.total = kb * 1024;
    else if (key == "MemAvailable:") s.avail = kb * 1024, haveAvail = true;
    else if (key == "MemFree:") memFree = kb * 1024;
    else if (key == "SwapTotal:") s.swapTotal = kb * 1024;
    else if (key == "SwapFree:") s.swapFree = kb * 1024;
  }
  if (!haveAvail) s.avail = memFree;
  ApplyCgroup(s);
  return s;
}

DWORD Load(const Snapshot& s) {
  return s.total ? static_cast<DWORD>((s.total - s.avail) * 100 / s.total) : 0;
}

// One mapping of /proc/self/maps.
bool RangeHas(const void* p, ULONG_PTR size, char perm) {
  if (size == 0) return true;
  auto start = reinterpret_cast<std::uintptr_t>(p);
  if (start == 0 || start + size < start) return false;
  std::uintptr_t end = start + size, cur = start;
  FILE* f = std::fopen("/proc/self/maps", "re");
  if (!f) return false;
  char line[512];
  bool ok = false;
  while (std::fgets(line, sizeof line, f)) {
    unsigned long lo, hi;
    char perms[5] = {0};
    if (std::sscanf(line, "%lx-%lx %4s", &lo, &hi, perms) != 3) continue;
    if (hi <= cur) continue;
    if (lo > cur) break;  // a hole
    bool has = perm == 'r' ? perms[0] == 'r' : perms[1] == 'w';
    if (!has) break;
    cur = hi;
    if (cur >= end) {
      ok = true;
      break;
    }
  }
  std::fclose(f);
  return ok;
}

}  // namespace

void GlobalMemoryStatus(LPMEMORYSTATUS status) {
  if (!status) return;
  // A 32-bit process sees every value capped at 2 GiB - 1.
  constexpr u64 cap = 0x7FFFFFFF;
  Snapshot s = Take();
  status->dwLength = sizeof(MEMORYSTATUS);
  status->dwMemoryLoad = Load(s);
  status->dwTotalPhys = static_cast<SIZE_T>(std::min(s.total, cap));
  status->dwAvailPhys = static_cast<SIZE_T>(std::min(s.avail, cap));
  status->dwTotalPageFile = static_cast<SIZE_T>(std::min(s.total + s.swapTotal, cap));
  status->dwAvailPageFile = static_cast<SIZE_T>(std::min(s.avail + s.swapFree, cap));
  status->dwTotalVirtual = static_cast<SIZE_T>(0x7FFE0000);
  status->dwAvailVirtual = static_cast<SIZE_T>(0x7FFE0000);
}

BOOL GlobalMemoryStatusEx(LPMEMORYSTATUSEX status) {
  if (!status || status->dwLength != sizeof(MEMORYSTATUSEX)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  Snapshot s = Take();
  status->dwMemoryLoad = Load(s);
  status->ullTotalPhys = s.total;
  status->ullAvailPhys = s.avail;
  status->ullTotalPageFile = s.total + s.swapTotal;
  status->ullAvailPageFile = s.avail + s.swapFree;
  status->ullTotalVirtual = 0x7FFFFFFFFFFFULL;
  status->ullAvailVirtual = 0x7FFFFFFFFFFFULL;
  status->ullAvailExtendedVirtual = 0;
  return TRUE;
}

BOOL IsBadReadPtr(const void* p, ULONG_PTR size) { return RangeHas(p, size, 'r') ? FALSE : TRUE; }

BOOL IsBadWritePtr(LPVOID p, ULONG_PTR size) { return RangeHas(p, size, 'w') ? FALSE : TRUE; }
