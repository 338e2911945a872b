// Names of existing FAT entries: the long name read backwards from its short entry
// across sector and cluster boundaries, the long-name entries of an open file or of
// a path, the long and short names by path, and the basis name for a long name in
// the callers' code-page kind. Paths are those of the namespace lookups.
#pragma once
#include "engine/core/ZkTypes.h"
#include "fs/fat/FatName.h"

class FAT_FILESYSTEM;
class FAT_OPEN_FILE;

constexpr u32 LFN_KIND_BYTES = 768;   // a long name in the callers' kind (UTF-8: 3 bytes a place)
constexpr u32 LFN_ENTRIES_BYTES = LFN_MAX_ORDINAL * FAT_DIR_ENTRY_BYTES;  // all pieces of one name

namespace fatfs {

// The long name of the short entry `entryIndex` of directory sector `sectorOrdinal`
// (counted from 0 in the directory named by its start cluster), read back through at
// most that sector and the two before it. name: LFN_NAME_BUFFER places; ordinal (may
// be none): the piece reached. 0; 3001 (no or a broken name, or nothing before the
// entry); 3002 or 3003 from the last sector read; 504 when the directory ends before
// the sector (2004 for a broken chain); 3, 4 or a read status.
ZKSTATUS ReadLfnAcross(FAT_FILESYSTEM* fs, u32 directory, u32 sectorOrdinal, u32 entryIndex,
                       u16* name, u32* ordinal);
// The same with the name in the callers' kind (LFN_KIND_BYTES).
ZKSTATUS ReadLfnAcrossInKind(FAT_FILESYSTEM* fs, u32 directory, u32 sectorOrdinal,
                             u32 entryIndex, char* name, u32* ordinal);

// The long-name entries before the open file's entry, in directory order, into buffer
// (LFN_ENTRIES_BYTES); *count: how many (0 when none, nothing copied).
ZKSTATUS ReadLfnEntries(FAT_FILESYSTEM* fs, FAT_OPEN_FILE* file, u8* buffer, u32* count);
ZKSTATUS ReadLfnEntriesByPath(FAT_FILESYSTEM* fs, const char* path, u8* buffer, u32* count);
ZKSTATUS wReadLfnEntriesByPath(FAT_FILESYSTEM* fs, const u16* path, u8* buffer, u32* count);
// 0 when the path has no long name or cannot be opened.
u32 GetLfnEntryCountByPath(FAT_FILESYSTEM* fs, const char* path);
u32 wGetLfnEntryCountByPath(FAT_FILESYSTEM* fs, const u16* path);

// The long name of the entry at path; an entry without one gives the 8.3 name as
// listings show it. name: LFN_KIND_BYTES in the callers' kind / LFN_NAME_BUFFER places.
ZKSTATUS GetLongNameByPath(FAT_FILESYSTEM* fs, const char* path, char* name);
ZKSTATUS GetLongNameByPathW(FAT_FILESYSTEM* fs, const char* path, u16* name);

// The entry's short name in dotted form, UTF-16 (SHORT_NAME_DOTTED places).
ZKSTATUS wGetShortName(FAT_FILESYSTEM* fs, const u16* path, u16* name);

// wGetBasisNameFromLFN for a long name in the callers' kind; shortName: dotted, OEM.
ZKSTATUS GetBasisNameFromLFN(FAT_FILESYSTEM* fs, const char* longName, char* shortName,
                             u32 directory);

// CpConvertString for names, with the same result: a text of ASCII characters that
// fits, between UTF-16, UTF-8 and a DOS table that maps ASCII to itself, is copied
// as it is instead of converted character by character (a listing names every entry
// this way).
void* ConvertName(u32 destKind, void* dest, u32 sourceKind, const void* source, u32 destSize);

}  // namespace fatfs
