// The Windows version mask and the gates built on it.
#pragma once
#include "engine/core/ZkTypes.h"

// One bit per Windows release: 0x100 Windows 95, 0x200 95 with a service release,
// 0x400 98, 0x800 Me, 0x10000 NT 3.x, 0x20000 NT 4, 0x40000 2000, 0x80000 XP and
// Server 2003, 0x100000 NT 6.x; 0 for anything else.
u32 GetOsVersionMask();
// The mask of a version record's numbers (platform id, major, minor, CSD text).
u32 OsVersionMaskOf(u32 platformId, u32 major, u32 minor, const char* csd);
// Masks the engine tests against.
constexpr u32 OS_MASK_NT_FAMILY = 0xFF0000;
constexpr u32 OS_MASK_WIN2000_ON = 0x1C0000;
constexpr u32 OS_MASK_WINXP_ON = 0x180000;
constexpr u32 OS_MASK_WIN6 = 0x100000;
constexpr u32 OS_MASK_NT4 = 0x20000;

u32 IsWin2000OrLater();
u32 IsWinXpOrLater();
u32 IsWin6OrLater();
// Always 1: the engine runs under Windows.
u32 zkIsWindowsHost();
