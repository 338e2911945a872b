// Check of the OS/2 extended-attribute file "EA DATA. SF" of a FAT volume. Every
// damage is a 2024 finding with its log line; the check stops at the first one.
#pragma once
#include "engine/core/ZkTypes.h"

struct PART_INFO;
class FAT_FILESYSTEM;

constexpr u32 FATEA_GROUP_BASES = 240;
constexpr u32 FATEA_HANDLES_PER_PAGE = 128;
constexpr u32 FATEA_MAX_PAGES = 256;
constexpr u32 FATEA_RECORD_BUFFER = 65536;
constexpr u32 FATEA_MAX_NESTING = 20;
constexpr u16 FATEA_NO_HANDLE = 0xFFFF;

// 0 (also when the volume has no EA file), 2024, or an I/O or memory status.
// fs must be initialised (boot sector and FAT loaded).
ZKSTATUS FatCheckEas(FAT_FILESYSTEM* fs);
// v: a typed value of *remaining bytes; *remaining shrinks by what the value takes.
ZKSTATUS FatCheckEaValue(const u8* v, u32* remaining);
// Opens the partition's file system, initialises it, checks its EA file, closes it.
ZKSTATUS zkCheckEaFile(PART_INFO* pi);
