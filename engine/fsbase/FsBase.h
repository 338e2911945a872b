// Base class of every file-system object. A partition record holds at most one
// such object, shared by reference count through OpenFileSystem/CloseFileSystem
// (FsFactory.h). The base answers every operation neutrally, so a partition whose
// file system the engine does not know still has an object to ask.
#pragma once
#include "engine/core/ZkTypes.h"

struct PART_INFO;
class USAGE_BITMAP;
class BAD_SECT_LIST;
class DIR_LIST;

// Open modes.
constexpr u32 FS_MODE_SHARED = 0;
constexpr u32 FS_MODE_EXCLUSIVE = 1;

constexpr s32 FS_NO_HANDLE = -1;

// GenerateBitmap / GenerateBitmaps flags.
constexpr u32 FS_BITMAP_SYSTEM_USED = 0x1;  // count the fixed system area as used
constexpr u32 FS_BITMAP_SECOND = 0x2;       // GenerateBitmaps: also an empty second map

// FileMatch flags.
constexpr u32 FILE_MATCH_STANDARD = 0x1;    // only names the debug line
constexpr u32 FILE_MATCH_RECURSE = 0x2;     // walk the subdirectories too
constexpr u32 FILE_MATCH_DIRS = 0x4;        // list the directories met as well

// FileMatch limits: pending directories and the longest joined path (with its NUL).
constexpr u32 FILE_MATCH_STACK_DEPTH = 10000;
constexpr u32 FILE_MATCH_PATH_SIZE = 500;

// A file's run list: start sector and count per run, in file order.
struct FILE_EXTENT {
  u32 start;
  u32 count;
};

class FILE_EXTENTS {
 public:
  virtual ~FILE_EXTENTS();
  FILE_EXTENTS();
  FILE_EXTENTS(const FILE_EXTENTS&) = delete;
  FILE_EXTENTS& operator=(const FILE_EXTENTS&) = delete;

  ZKSTATUS Add(u32 start, u32 count);
  u32 GetCount() const { return count; }
  const FILE_EXTENT* GetRuns() const { return runs; }

 private:
  FILE_EXTENT* runs;
  u32 count;
  u32 capacity;   // in runs
};

class FILESYSTEM_BASE {
 public:
  virtual ~FILESYSTEM_BASE();
  virtual ZKSTATUS Init();
  virtual ZKSTATUS InitIfNeeded();
  virtual ZKSTATUS UnInit();
  virtual ZKSTATUS AddBadSectors(BAD_SECT_LIST* list);
  virtual ZKSTATUS ClearBadSectors();
  // The map stays the object's; *map only points to it.
  virtual ZKSTATUS GenerateBitmap(USAGE_BITMAP** map, u32 flags);
  // The second map belongs to the caller.
  virtual ZKSTATUS GenerateBitmaps(USAGE_BITMAP** map, USAGE_BITMAP** second, u32 flags);
  virtual ZKSTATUS GenerateBitmapWithBadList(USAGE_BITMAP** map, BAD_SECT_LIST* list,
                                             PART_INFO* target);
  virtual ZKSTATUS SetBadSectors(BAD_SECT_LIST* list);
  virtual ZKSTATUS GenerateBitmapNoBad(USAGE_BITMAP** map, BAD_SECT_LIST* list);
  virtual ZKSTATUS FixAfterCopy(u32 value1, u32 value2, u32 value3);
  virtual ZKSTATUS UpdateHiddenSectors();
  virtual ZKSTATUS Resize(u32 currentSects, u32 newSects, void* context1, void* context2);
  virtual ZKSTATUS ReadDirectory(DIR_LIST* list, const char* path, u32 flags);
  virtual ZKSTATUS GetDirList(DIR_LIST* list, const char* path, u32 flags);
  // A new run list that the caller deletes, or none.
  virtual FILE_EXTENTS* GetFileExtents(const char* path);
  virtual ZKSTATUS FileMatch(const char* patternPath, u32 flags, DIR_LIST* list);
  virtual u32 GetSerialNumber();
  virtual ZKSTATUS SetSerialNumber(u32 serial);
  virtual ZKSTATUS GetVolumeLabel(char* buffer, u32 length);
  virtual ZKSTATUS SetGeometry(u32 heads, u32 sectorsPerTrack);
  virtual ZKSTATUS GetBadSectors(BAD_SECT_LIST* list);
  // Writes what the object holds back for its unmount (counts, descriptors), so that
  // an operation over many files reports it; the unmount then finds nothing left.
  virtual ZKSTATUS SettleVolume();

  // Opens a logical handle on the partition; a failed open leaves the handle at -1
  // and every later sector access through it fails.
  explicit FILESYSTEM_BASE(PART_INFO* pi);
  FILESYSTEM_BASE(const FILESYSTEM_BASE&) = delete;
  FILESYSTEM_BASE& operator=(const FILESYSTEM_BASE&) = delete;

  // Rebinds the object (and its handle) to another partition record.
  void SetPartInfo(PART_INFO* newPi);
  ZKSTATUS Lock();
  // Unlocks only what this object locked; the options go to zkLogUnlock.
  ZKSTATUS Unlock(u32 options);

  USAGE_BITMAP* usageMap;   // owned, may be null
  u32 openCount;            // OpenFileSystem calls not yet closed
  u32 mode;                 // FS_MODE_EXCLUSIVE, or shared
  PART_INFO* pi;
  s32 handle;               // logical-I/O handle, FS_NO_HANDLE when none
  u32 locked;               // 1 while this object holds zkLogLock on its handle
};
