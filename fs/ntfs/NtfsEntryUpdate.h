// Directory entries that follow a record's $FILE_NAME values: a directory entry
// repeats its file name's times, sizes and flags, so a change to those in the
// record is carried into the "$I30" index of each directory that names it.
#pragma once
#include "engine/core/ZkTypes.h"

class NTFS_FILESYSTEM;
class NTFS_FRS;

// Fields an entry update copies from the $FILE_NAME value.
constexpr u32 DIR_ENTRY_PARENT = 0x1;
constexpr u32 DIR_ENTRY_CREATED = 0x10;
constexpr u32 DIR_ENTRY_MODIFIED = 0x20;
constexpr u32 DIR_ENTRY_CHANGED = 0x40;
constexpr u32 DIR_ENTRY_ACCESSED = 0x80;
constexpr u32 DIR_ENTRY_ALLOCATED = 0x100;
constexpr u32 DIR_ENTRY_DATA_SIZE = 0x200;
constexpr u32 DIR_ENTRY_FLAGS = 0x1000;
constexpr u32 DIR_ENTRY_WORD_62 = 0x10000;
constexpr u32 DIR_ENTRY_SIZES = DIR_ENTRY_ALLOCATED | DIR_ENTRY_DATA_SIZE;
constexpr u32 DIR_ENTRY_ALL = DIR_ENTRY_PARENT | DIR_ENTRY_CREATED | DIR_ENTRY_MODIFIED |
                                DIR_ENTRY_CHANGED | DIR_ENTRY_ACCESSED | DIR_ENTRY_SIZES |
                                DIR_ENTRY_FLAGS | DIR_ENTRY_WORD_62;

// The entry of the value's name in the directory parent (the value's own parent
// for ~0) takes the fields of the mask from the value; 504 when the directory has
// no such name. The key's parent reference always stays the directory's own: the
// entry lives there.
ZKSTATUS UpdateDirEntry(NTFS_FILESYSTEM* volume, const u8* fileName, u32 fileNameLength,
                        u32 mask, u64 parent);
// Every $FILE_NAME of in-use base record n refreshes its directory entry whole;
// every name is tried, the first failure returned.
ZKSTATUS UpdateIEs(NTFS_FILESYSTEM* volume, u32 recordNumber);
// The same for the $FILE_NAMEs of an open record as it stands in memory, for the
// fields of the mask.
ZKSTATUS UpdateFileNameEntries(NTFS_FRS* frs, u32 mask);
