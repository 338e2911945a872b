// The FAT check: FAT copies, chains, cross-links, invalid entries, links to bad
// clusters, file sizes and start clusters, lost chains and the extended-attribute
// file. Findings go to g_ErrorList; nothing on the volume changes.
#pragma once
#include "engine/core/ZkTypes.h"

class FAT_FILESYSTEM;
class USAGE_BITMAP;

constexpr u32 FATCHK_SEV_WARNING = 64;
constexpr u32 FATCHK_SEV_ERROR = 96;
constexpr u32 FATCHK_SEV_HALT = 128;

constexpr u32 FATCHK_COMPARE_CHUNK = 1048576;
constexpr u32 FATCHK_DIR_READ_LIMIT = 10000;

// The whole check of the volume behind fs (its object need not be initialised):
// 0 when the check ran to its end, else an I/O, memory or error-list stop status.
ZKSTATUS FatCheck(FAT_FILESYSTEM* fs);

// The entries of every directory: "." and ".." (first and second, naming the
// directory and its parent; 500, a warning), one 8.3 name twice (502, an error: the
// second entry cannot be reached by name), long-name pieces without their 8.3 entry
// and 8.3 names with characters no 8.3 name holds (1425, warnings).
ZKSTATUS FatCheckDirectoryEntries(FAT_FILESYSTEM* fs);

// The per-entry check of the directory walk: start cluster, cross-links, size
// against the chain; counters go to fs->stats. entry: 32 bytes.
ZKSTATUS FatCheckEntry(FAT_FILESYSTEM* fs, const u8* entry, USAGE_BITMAP* map, bool isDir);
