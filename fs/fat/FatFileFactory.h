// The file-access hook for this file system's file class.
#pragma once

struct PART_INFO;
class FILE_BASE;

// A new, uninitialised file object for a path on the partition, or none when this
// file system has no file class yet (the caller then answers 321).
FILE_BASE* MakeFatFile(PART_INFO* pi);
