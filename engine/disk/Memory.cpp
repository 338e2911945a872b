// The engine's raw memory and the memory budget.
#include "engine/disk/Memory.h"

#include <cstdlib>
#include <initializer_list>
#include <mutex>
#include <unordered_set>

#include "engine/core/DbgMgr.h"
#include "platform/Memory.h"

u32 g_MemoryFlags = 0;

namespace {
constexpr u64 kReserve = 0x600000;    // kept free for the system: 6 MiB
constexpr u64 kMinimum = 0x200000;    // the least budget: 2 MiB
constexpr u64 kMaximum = 0x80000000;  // what a 32-bit process can address
// Blocks zkGetMemory handed out and not yet freed: freeing one of them needs no
// probe of the pointer (the probe costs system calls).
std::mutex g_liveMutex;
std::unordered_set<void*>& LiveBlocks() {
  static std::unordered_set<void*>* live = new std::unordered_set<void*>();
  return *live;
}

bool TakeLiveBlock(void* p) {
  std::lock_guard<std::mutex> lock(g_liveMutex);
  return LiveBlocks().erase(p) != 0;
}
}  // namespace

ZKSTATUS LibOpenMem() {
  if (g_MemoryFlags & MEM_LAYER_OPEN) return ZK_OK;
  g_MemoryFlags |= MEM_LAYER_OPEN;
  MEMORYSTATUS status{};
  status.dwLength = sizeof status;
  GlobalMemoryStatus(&status);
  DbgPrintf("LibOpenMem: QueryCorePhys = %lu\n", static_cast<u32>(status.dwTotalPhys));
  return ZK_OK;
}

ZKSTATUS zkGetMemory(u32 size, void** p) {
  if (!(g_MemoryFlags & MEM_LAYER_OPEN)) (void)LibOpenMem();  // always ZK_OK
  *p = nullptr;
  if (size == 0) {
    DbgPrintf("zkGetMemory: size = 0\n");
    return ZK_NO_MEMORY;
  }
  *p = std::malloc(size);
  if (!*p) return ZK_NO_MEMORY;
  try {
    std::lock_guard<std::mutex> lock(g_liveMutex);
    LiveBlocks().insert(*p);
  } catch (...) {
    // Unrecorded, the block is still freed, through the pointer check.
  }
  return ZK_OK;
}

ZKSTATUS zkFreeMemory(void** p) {
  if (!(g_MemoryFlags & MEM_LAYER_OPEN)) {
    DbgPrintf("zkFreeMemory: called before zkGetMemory\n");
    return ZK_BAD_POINTER;
  }
  if (!p || !*p) return ZK_OK;
  if (TakeLiveBlock(*p)) {
    std::free(*p);
    *p = nullptr;
    return ZK_OK;
  }
  if (IsBadReadPtr(*p, 1) || IsBadWritePtr(*p, 1)) {
    DbgPrintf("zkFreeMemory error: Bad pointer: 0x%lX\n",
              static_cast<u32>(reinterpret_cast<uintptr_t>(*p)));
    return ZK_OK;
  }
  std::free(*p);
  *p = nullptr;
  return ZK_OK;
}

ZKSTATUS zkGetAvailableMemory(u32* budget, u32* out1, u32* out2, u32* out3, u32* out4) {
  if (!(g_MemoryFlags & MEM_LAYER_OPEN)) (void)LibOpenMem();  // always ZK_OK
  MEMORYSTATUS status{};
  status.dwLength = sizeof status;
  GlobalMemoryStatus(&status);
  u64 value;
  if (g_MemoryFlags & MEM_BUDGET_PAGEFILE) {
    u64 page = status.dwAvailPageFile, phys = status.dwTotalPhys;
    value = page > phys ? page : phys;
  } else {
    u64 avail = status.dwAvailPhys;
    value = (avail <= kReserve || avail - kReserve <= kMinimum) ? kMinimum : avail - kReserve;
  }
  if (value > kMaximum) value = kMaximum;
  if (budget) *budget = static_cast<u32>(value);
  for (u32* p : {out1, out2, out3, out4})
    if (p) *p = 0;
  return ZK_OK;
}
