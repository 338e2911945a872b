// File and directory operations of an NTFS volume by path and by record number:
// lookup, new files and directories with their names, deletion, renames and moves,
// attributes, times, short names and the security id of new records. The volume's
// own operations are NTFS_FILESYSTEM members (NtfsFs.h); these are the free ones.
#pragma once
#include <string>
#include <vector>

#include "engine/core/ZkTypes.h"

class NTFS_FILESYSTEM;

constexpr u32 NTFS_ROOT_RECORD = 5;
// Records below it are the system files.
constexpr u32 NTFS_FIRST_USER_RECORD = 16;
constexpr u32 NTFS_NO_RECORD = ~0u;
// The four times, in the order of $STANDARD_INFORMATION.
constexpr u32 TIME_CREATED = 0;
constexpr u32 TIME_MODIFIED = 1;
constexpr u32 TIME_CHANGED = 2;
constexpr u32 TIME_ACCESSED = 3;
constexpr u64 NTFS_TIME_KEEP = ~0ull;

// A path without its drive or partition prefix (a ":" before the first "\"); any
// other ":" gives 505 (no name made here holds one). "\" alone becomes "." (the
// root's own entry), one leading "\" goes; an empty path or one that ends in "\"
// gives 505.
ZKSTATUS NormalizePath(const char16_t* path, std::u16string* out);
// A name a new entry may take: 1 to 255 characters that pass the NTFS name check,
// no "/", and not "." or "..".
bool IsValidNewName(const std::u16string& name);
// Walks the path from start (the root); 504 when a component is missing; the
// record and, when asked, the directory it was found in, and whether the walk went
// through a system directory ($Extend and what lies under it).
ZKSTATUS FindFile(NTFS_FILESYSTEM* volume, const char16_t* path, u32* record, u32* parent,
                  u32 start = NTFS_ROOT_RECORD, bool* inSystemDirectory = nullptr);
ZKSTATUS FindFrsByPath(NTFS_FILESYSTEM* volume, const char16_t* path, u32* record);
// 1 when the directory path exists (the root for an empty path), else 0.
u32 FindParentDirectory(NTFS_FILESYSTEM* volume, const char16_t* path, u32* record);
// The directory of a path: 503 when it is missing, 317 when it names a file.
ZKSTATUS LookupDirectory(NTFS_FILESYSTEM* volume, const std::u16string& path, u32* record);
// A copy of the directory's entry of that name; 504 when absent.
ZKSTATUS ReadDirEntry(NTFS_FILESYSTEM* volume, const char16_t* name, u32 nameLength,
                      u32 directory, std::vector<u8>* entry);
// The reference of record n: its number with its sequence number.
ZKSTATUS RecordReference(NTFS_FILESYSTEM* volume, u32 n, u64* reference);
// Every $FILE_NAME of the record that names the directory enters its index; the
// link count grows by one for each.
ZKSTATUS AddFrsToIndex(NTFS_FILESYSTEM* volume, u32 record, u32 directory);
// Frees the record, every extension record it has and, with release, every
// cluster of its non-resident attributes; with writeBitmaps both bitmaps and the
// MFT mirror are written.
ZKSTATUS DeleteFrs(NTFS_FILESYSTEM* volume, u32 record, u32 release, u32 writeBitmaps);
// The record's DOS name under the directory (any for NTFS_NO_RECORD); 1517 none.
ZKSTATUS GetShortNameInDir(NTFS_FILESYSTEM* volume, u32 record, u32 directory,
                           std::u16string* name);
// Moves the file or directory of a path into another directory.
ZKSTATUS MoveFileByPath(NTFS_FILESYSTEM* volume, const char* source, const char* directory);
// The security ids new files and directories get on 3.x (flags 0x10: the
// directory's): the default descriptor's entry in $Secure, added when none holds
// it. 4 below 3.0.
ZKSTATUS GetDefaultSecurityId(NTFS_FILESYSTEM* volume, u32 flags);
// The id of the default descriptor of those security flags (DefaultSecurityDescriptor)
// in $Secure, added when none holds it; 4 below 3.0.
ZKSTATUS SecurityIdForDefault(NTFS_FILESYSTEM* volume, u32 securityFlags, u32* id);

// ---- Shared by the operations ----
class NTFS_FRS;

// A resident $FILE_NAME of an open record: the record buffer holding it, the
// attribute's place there and a copy of its value.
struct FILE_NAME_AT {
  u32 record;
  u32 offset;
  std::vector<u8> value;
  u64 Parent() const;
  std::u16string Name() const;
  u8 NameSpace() const;
};
// Every resident $FILE_NAME of the record and its extension records, in memory.
std::vector<FILE_NAME_AT> CollectFileNames(NTFS_FRS* frs);
// The names the path of an entry stands for under its directory: the long name
// and, for a long name of name space 1, the DOS name that goes with it.
std::vector<FILE_NAME_AT> PathNames(const std::vector<FILE_NAME_AT>& names, u32 directory,
                                    const std::u16string& entryName, u8 entryNameSpace);
// Directory entries of the values (reference: the record they name) in or out of
// the directory's index; insert stops at the first failure (*done counts entries
// made), delete tries every one.
ZKSTATUS EnterNames(NTFS_FILESYSTEM* volume, u64 reference, u32 directory,
                    const std::vector<std::vector<u8>>& values, u32* done);
ZKSTATUS RemoveNames(NTFS_FILESYSTEM* volume, u64 reference, u32 directory,
                     const std::vector<std::vector<u8>>& values);
// Removes $FILE_NAME records (with their list entries) from an open record.
ZKSTATUS RemoveFileNameRecords(NTFS_FRS* frs, std::vector<FILE_NAME_AT> names);
// A DOS name for the long name under the directory; entries named in ignore (upper
// case) do not count as taken.
ZKSTATUS MakeShortNameExcept(NTFS_FILESYSTEM* volume, char16_t* buffer, u32 bytes,
                             const char16_t* longName, u32 directory, u32* fits,
                             const std::vector<std::u16string>& ignore);
// Raises (or lowers) the record's link count.
void AddLinks(NTFS_FRS* frs, int delta);
