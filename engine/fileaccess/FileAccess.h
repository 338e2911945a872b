// The file-access interface: every file the engine or its host reads and writes, on
// a partition or through Windows, goes through these calls.
#pragma once
#include <string>

#include "engine/core/ZkTypes.h"
#include "engine/fileaccess/FileBase.h"

struct PART_INFO;
class Progress;

// True when the file object choice, or the partition's file system, refuses the path
// for its length alone (FILE_PARTITION_PATH_MAX, HOST_PATH_MAX; ext2's EXT2_MAX_PATH bytes),
// so that a caller can say so rather than only give the status. Asks nothing of the
// medium.
bool zkFilePathTooLong(const char* path, PART_INFO* pi, u32 flags);

// Status events (low bits) and their qualifiers.
constexpr u32 FILE_EVENT_COPY_BLOCK = 1;
constexpr u32 FILE_EVENT_TREE_COPY = 2;
constexpr u32 FILE_EVENT_TREE_MOVE = 4;
constexpr u32 FILE_EVENT_DELETE = 8;
constexpr u32 FILE_EVENT_TREE_REMOVE = 16;
constexpr u32 FILE_EVENT_APPEND_BLOCK = 32;
constexpr u32 FILE_EVENT_DIRECTORY = 0x40000000;
constexpr u32 FILE_EVENT_EXCLUDED = 0x20000000;
constexpr u32 FILE_EVENT_FAILED = 0x80000000;
// Sent before a tree entry whose long name the callers' code page cannot hold (it
// arrives with '?' for the characters it lacks): the path shows that name, and the
// entry is copied, moved or removed under its short name.
constexpr u32 FILE_EVENT_SHORT_NAME = 0x10000000;
// With FILE_EVENT_FAILED, from a tree copy or move: the item's path, on either side, is
// longer than its target takes; the path names the item's source.
constexpr u32 FILE_EVENT_TOO_LONG = 0x08000000;

// The u64 values travel as two u32 each, low word first.
using FILE_STATUS_CALLBACK = ZKSTATUS (*)(u32 event, const char* path, u32 doneLow,
                                          u32 doneHigh, u32 totalLow, u32 totalHigh,
                                          void* user);
using FILE_EXCLUDE_CALLBACK = u8 (*)(const char* path, u32 attributes, u64 creation,
                                     u64 lastAccess, u64 modification, void* user);
using DIR_EXCLUDE_CALLBACK = u8 (*)(const char* path, void* user);

void zkFileSetStatusCallback(FILE_STATUS_CALLBACK callback, void* user);
void zkFileSetFileExcludeCallback(FILE_EXCLUDE_CALLBACK callback, void* user);
void zkFileSetDirExcludeCallback(DIR_EXCLUDE_CALLBACK callback, void* user);

// Engine-internal: send a status event, ask the exclude callbacks (0 = keep).
ZKSTATUS zkFileSendStatus(u32 event, const char* path, u64 done, u64 total);
u8 zkFileAskFileExclude(const char* path, u32 attributes, u64 creation, u64 lastAccess,
                        u64 modification);
u8 zkFileAskDirExclude(const char* path);
// The current file progress (none by default); answers the previous one.
Progress* zkFileSetCurrentProgress(Progress* progress);
Progress* zkFileGetCurrentProgress();

// The copy's same-file test: equal names, or two names of one host file.
bool zkFileIsSameFile(const char* srcPath, PART_INFO* srcPi, u32 srcFlags, const char* dstPath,
                      PART_INFO* dstPi, u32 dstFlags);

// Open files.
ZKSTATUS zkFileOpen(FILE_BASE** out, const char* path, u32 flags, PART_INFO* pi,
                    const char* stream, u32 cacheCapacity);
ZKSTATUS zkFileClose(FILE_BASE* file, u32 writeBack, u8** outBuffer);
ZKSTATUS zkFileRead(FILE_BASE* file, void* buffer, u32 count, u32* read);
ZKSTATUS zkFileWrite(FILE_BASE* file, const void* buffer, u32 count, u32* written);
ZKSTATUS zkFileSeek(FILE_BASE* file, u32 offsetLow, s32 offsetHigh, u32 origin);
ZKSTATUS zkFileGetPosition(FILE_BASE* file, u64* out);
ZKSTATUS zkFileGetSize(FILE_BASE* file, u64* out);
ZKSTATUS zkFileSetSize(FILE_BASE* file, u32 sizeLow, u32 sizeHigh);

// Paths.
ZKSTATUS zkFileGetAttributes(const char* path, u32* attributes, PART_INFO* pi, u32 flags);
ZKSTATUS zkFileSetAttributes(const char* path, u32 attributes, PART_INFO* pi, u32 flags);
ZKSTATUS zkFileGetDateTime(const char* path, PART_INFO* pi, u64* creation, u64* lastAccess,
                           u64* modification, u64* fourth, u32 flags);
ZKSTATUS zkFileSetDateTime(const char* path, PART_INFO* pi, u32 creationLow, u32 creationHigh,
                           u32 lastAccessLow, u32 lastAccessHigh, u32 modificationLow,
                           u32 modificationHigh, u32 fourthLow, u32 fourthHigh, u32 flags);
ZKSTATUS zkFileGetShortName(const char* path, PART_INFO* pi, char* buffer, u32 flags);
ZKSTATUS zkFileSetShortName(const char* path, PART_INFO* pi, const char* name, u32 flags);
ZKSTATUS zkFileIsDirectory(const char* path, PART_INFO* pi, u32 flags);
ZKSTATUS zkFileRename(const char* path, PART_INFO* pi, const char* newPath, u32 setShortName,
                      u32 flags, char* shortNameBuffer);
ZKSTATUS zkFileCreateDirectory(const char* path, PART_INFO* pi, u32 flags);
ZKSTATUS zkFileRemoveDirectory(const char* path, PART_INFO* pi, u32 flags);
// A path whose last component holds "*" or "?" deletes by pattern.
ZKSTATUS zkFileDelete(const char* path, PART_INFO* pi, u32 flags);

// Whole files.
ZKSTATUS zkFileCopy(const char* srcPath, PART_INFO* srcPi, const char* dstPath,
                    PART_INFO* dstPi, u32 unused, u32 srcFlags, u32 dstFlags,
                    char* shortNameBuffer);
ZKSTATUS zkFileAppend(const char* srcPath, PART_INFO* srcPi, const char* dstPath,
                      PART_INFO* dstPi, u32 srcFlags, u32 dstFlags);
ZKSTATUS zkFileMove(const char* srcPath, PART_INFO* srcPi, const char* dstPath,
                    PART_INFO* dstPi, u32 setShortName, u32 srcFlags, u32 dstFlags,
                    char* shortNameBuffer);

// The volume that a copy or append found too small for its file, before it wrote
// (a copy over an existing file then keeps it) or when a write failed: the partition
// (none for a host file system, then the mount point), and the bytes it lacks past its
// free room and what the file held, or, for a file larger than any that the volume's
// format holds, that largest size. Taken once, by the first call after it was set.
struct FILE_FULL_VOLUME {
  PART_INFO* pi = nullptr;
  std::string hostVolume;
  u64 missingBytes = 0;
  u64 maxFileBytes = 0;
};
bool zkFileTakeFullVolume(FILE_FULL_VOLUME* out);

// Directory searches; the search object must be none on entry. Callers pass -1 as value.
ZKSTATUS zkFileFindFirst(const char* pattern, PART_INFO* pi, FILE_BASE** search,
                         FILE_FIND_INFO* info, u32 flags, u32 value);
ZKSTATUS zkFileFindNext(FILE_BASE* search, FILE_FIND_INFO* info);
void zkFileFindClose(FILE_BASE** search);

// Windows-file calls.
ZKSTATUS zkOsFileGetAttributes(const char* path, u32* attributes);
ZKSTATUS zkOsFileSetAttributes(const char* path, u32 attributes);
ZKSTATUS zkOsFileRename(const char* path, const char* newPath);
// "/" or "\" as the path separator rule of the wildcard delete.
char zkFileGetPathSeparator(const char* path, PART_INFO* pi);
// Splits at the last separator: dir gets the part before it (with the separator),
// name the rest; each buffer holds size characters.
ZKSTATUS zkFileSplitPath(const char* path, char* dir, u32 dirSize, char* name, u32 nameSize);
// A directory-entry name that must never become part of a path: empty, "." or
// "..", or holding "\", "/" or ":" (checked in the program's code page).
bool zkFileIsUnsafeEntryName(const char* name);
// "[Error]: errno = %i. %s\n" through DbgPrintf.
void zkFileReportErrno();
