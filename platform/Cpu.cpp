/*
 * Wraps the compiler's CPUID and time-stamp intrinsics, so that callers on other processors get
 * false or 0 instead of needing their own checks.
 */
#include "platform/Cpu.h"

#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#include <x86intrin.h>
#define ZK_X86 1
#endif

namespace platform {

bool HasCpuid() {
#ifdef ZK_X86
  return __get_cpuid_max(0, nullptr) != 0;
#else
  return false;
#endif
}

bool Cpuid(u32 leaf, u32 subLeaf, u32 regs[4]) {
  std::memset(regs, 0, 4 * sizeof(u32));
#ifdef ZK_X86
  // The top bit selects the basic or the extended range, each with its own highest leaf:
  // 0x80000002 is compared with the extended maximum.
  unsigned highest = __get_cpuid_max(leaf & 0x80000000u, nullptr);
  if (highest == 0 || leaf > highest) return false;
  unsigned a, b, c, d;
  __cpuid_count(leaf, subLeaf, a, b, c, d);
  regs[0] = a;
  regs[1] = b;
  regs[2] = c;
  regs[3] = d;
  return true;
#else
  (void)leaf;
  (void)subLeaf;
  return false;
#endif
}

bool HasTimeStampCounter() {
  u32 r[4];
  return Cpuid(1, 0, r) && (r[3] & 0x10);
}

u64 ReadTimeStampCounter() {
#ifdef ZK_X86
  // The check runs once, on the first call; later reads skip CPUID.
  static const bool has = HasTimeStampCounter();
  return has ? static_cast<u64>(__rdtsc()) : 0;
#else
  return 0;
#endif
}

}  // namespace platform
