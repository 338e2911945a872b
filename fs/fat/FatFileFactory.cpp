// No file class of this file system is built yet: paths on its partitions have no
// file I/O through the engine.
#include "fs/fat/FatFileFactory.h"

FILE_BASE* MakeFatFile(PART_INFO*) { return nullptr; }
