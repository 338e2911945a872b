// The engine's raw memory: buffers from zkGetMemory/zkFreeMemory and the memory
// budget that operations size their buffers by.
#pragma once
#include "engine/core/ZkTypes.h"

// Memory-layer state bits.
constexpr u32 MEM_LAYER_OPEN = 0x1;
constexpr u32 MEM_BUDGET_PAGEFILE = 0x2;  // switch UVM: count the page file
extern u32 g_MemoryFlags;

ZKSTATUS LibOpenMem();
// Size 0 is refused (3); so is an allocation that fails (3).
ZKSTATUS zkGetMemory(u32 size, void** p);
// Frees a pointer from zkGetMemory and nulls it; a null pointer is fine.
ZKSTATUS zkFreeMemory(void** p);

template <class T>
inline ZKSTATUS zkGetMemory(u32 size, T** p) {
  void* v = nullptr;
  ZKSTATUS rc = zkGetMemory(size, &v);
  *p = static_cast<T*>(v);
  return rc;
}
template <class T>
inline ZKSTATUS zkFreeMemory(T** p) {
  void* v = const_cast<void*>(static_cast<const void*>(*p));
  ZKSTATUS rc = zkFreeMemory(&v);
  *p = static_cast<T*>(v);
  return rc;
}

// Budget in bytes: available physical memory less 6 MiB, at least 2 MiB; with
// the page-file mark the larger of the free page file and the total physical
// memory. Capped at what a 32-bit process can address (2 GiB). The four further
// outputs may be null and are always 0.
ZKSTATUS zkGetAvailableMemory(u32* budget, u32* out1 = nullptr, u32* out2 = nullptr,
                              u32* out3 = nullptr, u32* out4 = nullptr);
