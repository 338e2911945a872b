// The processor's CPUID instruction and time-stamp counter, on x86 only: elsewhere
// the layer answers that there is no CPUID, and the counter reads 0.
#pragma once
#include "engine/core/ZkTypes.h"

namespace platform {

// Whether the CPUID instruction exists.
bool HasCpuid();
// Runs CPUID (leaf, sub-leaf) into regs[0..3] = EAX, EBX, ECX, EDX; false (regs
// zeroed) without CPUID or for a leaf above the processor's highest.
bool Cpuid(u32 leaf, u32 subLeaf, u32 regs[4]);
// Whether CPUID leaf 1 reports the time-stamp counter (EDX bit 4).
bool HasTimeStampCounter();
// The time-stamp counter; 0 without one.
u64 ReadTimeStampCounter();

}  // namespace platform
