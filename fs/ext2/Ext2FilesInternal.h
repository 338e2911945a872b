// Shared by two of the ext2 volume's file routines (Ext2Paths.cpp, Ext2OpenFiles.cpp)
// and not beyond them. Both are defined in Ext2Paths.cpp.
#pragma once
#include <ext2fs/ext2fs.h>

#include <string>

#include "engine/core/ZkTypes.h"
#include "fs/ext2/Ext2Fs.h"

// The library's form of a path: its bytes, at most EXT2_MAX_PATH of them, and a path
// that begins with "\", ".\" or "..\" has its backslashes turned into slashes. A
// longer path is refused, never cut (cut, it could name another file).
ZKSTATUS ext2LibraryPath(const char* path, std::string& out);

// An inode as the library reads it, or as it was kept.
errcode_t ext2ReadInode(ext2_filsys fs, const EXT2_KNOWN_INODES* known, ext2_ino_t ino, ext2_inode* out);
