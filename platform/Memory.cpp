// Memory status from /proc/meminfo and the cgroup limits; pointer checks from the
// process's memory map.
#include "platform/Memory.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <string_view>

#include "platform/WinError.h"

namespace {

struct Snapshot {
  u64 total = 0, avail = 0, swapTotal = 0, swapFree = 0;
};

// A small proc or cgroup file, whole and 0-ended: a run asks several times, and a
// stream costs more than the read.
bool ReadSmall(const char* path, char* buf, size_t size) {
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  size_t n = 0;
  while (n + 1 < size) {
    ssize_t r = read(fd, buf + n, size - 1 - n);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    n += static_cast<size_t>(r);
  }
  close(fd);
  buf[n] = 0;
  return true;
}

// The file's first word as a number; "max" (no limit) and junk are none.
bool ReadU64File(const std::string& path, u64& v) {
  char text[64];
  if (!ReadSmall(path.c_str(), text, sizeof text)) return false;
  const char* p = text;
  while (*p == ' ' || *p == '\t' || *p == '\n') ++p;
  if (std::strncmp(p, "max", 3) == 0 && (p[3] == 0 || std::isspace(static_cast<unsigned char>(p[3])))) return false;
  char* end = nullptr;
  errno = 0;
  const unsigned long long n = std::strtoull(p, &end, 10);
  if (end == p || errno == ERANGE) return false;
  v = n;
  return true;
}

// The tightest room (limit - usage) and limit over the cgroup and its parents.
void ApplyCgroup(Snapshot& s) {
  char text[4096];
  if (!ReadSmall("/proc/self/cgroup", text, sizeof text)) text[0] = 0;
  std::istringstream cg(text);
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
  char text[8192];
  if (!ReadSmall("/proc/meminfo", text, sizeof text)) text[0] = 0;
  bool haveAvail = false;
  u64 memFree = 0;
  // Lines of "Key:  value kB"; the first one that is not stops the reading.
  for (const char* p = text; *p;) {
    const char* keyEnd = p;
    while (*keyEnd && !std::isspace(static_cast<unsigned char>(*keyEnd))) ++keyEnd;
    char* end = nullptr;
    const u64 kb = std::strtoull(keyEnd, &end, 10);
    if (keyEnd == p || end == keyEnd) break;
    const std::string_view key(p, static_cast<size_t>(keyEnd - p));
    if (key == "MemTotal:") s.total = kb * 1024;
    else if (key == "MemAvailable:") s.avail = kb * 1024, haveAvail = true;
    else if (key == "MemFree:") memFree = kb * 1024;
    else if (key == "SwapTotal:") s.swapTotal = kb * 1024;
    else if (key == "SwapFree:") s.swapFree = kb * 1024;
    const char* nl = std::strchr(end, '\n');
    if (!nl) break;
    p = nl + 1;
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

namespace {

// Probes one byte of every page in the range through the kernel, which answers
// EFAULT for memory the process cannot reach, without a fault of its own. Like
// Windows, the write probe writes back the byte it read. Answers -1 when the
// kernel refuses the calls themselves, so the caller falls back to the map.
int ProbeRange(const void* p, ULONG_PTR size, bool write) {
  if (size == 0) return 1;
  auto start = reinterpret_cast<std::uintptr_t>(p);
  if (start == 0 || start + size < start) return 0;
  const std::uintptr_t page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
  const pid_t self = getpid();
  std::uintptr_t at = start;
  while (true) {
    unsigned char byte = 0;
    iovec local{&byte, 1};
    iovec remote{reinterpret_cast<void*>(at), 1};
    ssize_t n = process_vm_readv(self, &local, 1, &remote, 1, 0);
    if (n < 0) return (errno == EFAULT) ? 0 : -1;
    if (write) {
      n = process_vm_writev(self, &local, 1, &remote, 1, 0);
      if (n < 0) return (errno == EFAULT) ? 0 : -1;
    }
    std::uintptr_t next = (at / page + 1) * page;
    if (next >= start + size || next < at) return 1;
    at = next;
  }
}

}  // namespace

BOOL IsBadReadPtr(const void* p, ULONG_PTR size) {
  int r = ProbeRange(p, size, false);
  if (r < 0) r = RangeHas(p, size, 'r') ? 1 : 0;
  return r ? FALSE : TRUE;
}

BOOL IsBadWritePtr(LPVOID p, ULONG_PTR size) {
  int r = ProbeRange(p, size, true);
  if (r < 0) r = RangeHas(p, size, 'w') ? 1 : 0;
  return r ? FALSE : TRUE;
}

namespace platform {

unsigned char* AllocateLargeBuffer(size_t size) {
  constexpr size_t kLarge = size_t{2} << 20;
  if (size == 0) size = 1;
  const size_t rounded = (size + kLarge - 1) & ~(kLarge - 1);
  void* p = nullptr;
  if (rounded < size || posix_memalign(&p, kLarge, rounded) != 0) return nullptr;
#ifdef MADV_HUGEPAGE
  madvise(p, rounded, MADV_HUGEPAGE);   // advice only: a refusal leaves small pages
#endif
  return static_cast<unsigned char*>(p);
}

void FreeLargeBuffer(unsigned char* p) { std::free(p); }

}  // namespace platform
