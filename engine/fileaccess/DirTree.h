// Whole directory trees over the file-access calls: count, copy, move, remove.
#pragma once
#include "engine/core/ZkTypes.h"

struct PART_INFO;
class Progress;

// Engine-wide counters of the running tree operation.
extern u64 g_TreeItemsCounted;
extern u64 g_TreeItemsDone;

// Source flag FILE_RECURSE (0x800) asks for subdirectories; FILE_ENGINE_IO passes on.
ZKSTATUS zkFileCountDirectoryTree(const char* dir, PART_INFO* pi, const char* pattern, u32 flags);
ZKSTATUS zkFileCopyDirectoryTree(const char* srcDir, PART_INFO* srcPi, const char* dstDir,
                                 PART_INFO* dstPi, const char* pattern, u32 srcFlags,
                                 u32 dstFlags);
ZKSTATUS zkFileMoveDirectoryTree(const char* srcDir, PART_INFO* srcPi, const char* dstDir,
                                 PART_INFO* dstPi, const char* pattern, u32 srcFlags,
                                 u32 dstFlags);
ZKSTATUS zkFileRemoveDirectoryTree(const char* dir, PART_INFO* pi, u32 flags);
// True when dstDir is a directory inside srcDir (not srcDir itself), where a recursive
// copy or move would walk into what it makes. Names compare as the file system that
// holds them compares them; host directories by identity.
bool zkFileIsInsideTree(const char* srcDir, PART_INFO* srcPi, u32 srcFlags, const char* dstDir,
                        PART_INFO* dstPi, u32 dstFlags);

ZKSTATUS zkFileSubCopyDirectoryTree(const char* srcDir, PART_INFO* srcPi, const char* dstDir,
                                    PART_INFO* dstPi, const char* pattern, u32 srcFlags,
                                    u32 dstFlags, Progress* progress);
ZKSTATUS zkFileSubMoveDirectoryTree(const char* srcDir, PART_INFO* srcPi, const char* dstDir,
                                    PART_INFO* dstPi, const char* pattern, u32 srcFlags,
                                    u32 dstFlags, Progress* progress);
ZKSTATUS zkFileSubRemoveDirectoryTree(const char* dir, PART_INFO* pi, u32 flags,
                                      Progress* progress);
