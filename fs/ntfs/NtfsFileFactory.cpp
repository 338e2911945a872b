// No file class of this file system is built yet: paths on its partitions have no
// file I/O through the engine.
#include "fs/ntfs/NtfsFileFactory.h"

FILE_BASE* MakeNtfsFile(PART_INFO*) { return nullptr; }
