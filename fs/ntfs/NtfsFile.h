// The file object of the file-access interface for files on NTFS partitions that
// the engine reads and writes itself.
#pragma once
#include <string>
#include <vector>

#include "engine/core/ZkTypes.h"
#include "engine/fileaccess/DirSearch.h"
#include "engine/fileaccess/FileBase.h"

class NTFS_FILESYSTEM;
struct NTFS_OPEN_FILE;
class DIR_LIST;

// A running find-first/next: the matching entries of the directory, read whole at
// find-first, with their names in one block of text.
struct NTFS_SEARCH {
  struct FOUND {
    u32 name;        // offsets into text, each name terminated
    u32 shortName;
    u32 attributes;
    u64 size;
    u64 created;
    u64 modified;
    u64 accessed;
  };
  std::string text;
  std::vector<FOUND> found;
  size_t next = 0;
  bool active = false;
  ZKSTATUS end = 0;
  // Drops the entries; true when a search was running.
  bool Reset();
};

class ZKNTFS_FILE : public FILE_BASE {
 public:
  ZKNTFS_FILE();
  ~ZKNTFS_FILE() override;

  ZKSTATUS Init(const char* path, u32 flags, PART_INFO* pi, const char* stream) override;
  ZKSTATUS Open() override;
  ZKSTATUS InitFileSystem() override;
  ZKSTATUS UnInitFileSystem() override;
  // InitFileSystem for an operation that writes: refused while the volume's system
  // files are unfit to write by.
  ZKSTATUS InitForWrite();
  ZKSTATUS Close(u32 writeBack, u8** outBuffer) override;
  ZKSTATUS Delete() override;
  ZKSTATUS Read(void* buffer, u32 count, u32* read) override;
  ZKSTATUS Write(const void* buffer, u32 count, u32* written) override;
  ZKSTATUS Seek(u32 offsetLow, s32 offsetHigh, u32 origin) override;
  ZKSTATUS GetPosition(u64* out) override;
  ZKSTATUS Size(u64* out) override;
  ZKSTATUS SetSize(u32 sizeLow, u32 sizeHigh) override;
  ZKSTATUS GetAttributes(u32* attributes) override;
  ZKSTATUS SetAttributes(u32 attributes) override;
  ZKSTATUS GetDateTime(u64* creation, u64* lastAccess, u64* modification, u64* fourth) override;
  ZKSTATUS SetDateTime(u64 creation, u64 lastAccess, u64 modification, u64 fourth) override;
  ZKSTATUS GetShortName(char* buffer) override;
  ZKSTATUS SetShortName(const char* shortName) override;
  ZKSTATUS Rename(const char* newPath, u32 setShortName, char* shortNameBuffer) override;
  ZKSTATUS IsDirectory() override;
  ZKSTATUS CreateDir() override;
  ZKSTATUS RemoveDir() override;
  ZKSTATUS FSFindFirst(const char* pattern, FILE_FIND_INFO* info, u32 value) override;
  ZKSTATUS FSFindNext(FILE_FIND_INFO* info) override;
  void FSFindClose() override;
  // Clusters: a lower bound of the need (the data's clusters, none for a file small
  // enough to stay in its record; no MFT growth), the volume's free ones and those
  // of the file's non-resident data.
  ZKSTATUS RoomFor(u64 size, FILE_ROOM* room) override;

  // A path without its drive or partition prefix (a ":" before the first "\"):
  // the rest is passed on as it stands.
  static const char* StripPrefix(const char* path);

  NTFS_FILESYSTEM* GetFileSystem() const { return fileSystem; }
  NTFS_OPEN_FILE* GetOpenFile() const { return openFile; }
  u8 GetUseCount() const { return useCount; }

 private:
  // The path's record and directory, looked up once (the file system taken).
  ZKSTATUS Lookup();
  // Lookup for a change: the system records (below 16) and everything inside a
  // system directory ($Extend) are refused with 25, a missing name inside one as
  // well; with rootAllowed the root is not.
  ZKSTATUS LookupForChange(bool rootAllowed = false);
  // 25 when the path (the prefix stripped) is a system file or lies inside a
  // system directory.
  ZKSTATUS RefuseSystemPath(const char* p);

  NTFS_FILESYSTEM* fileSystem;
  u32 record;
  u32 parentRecord;
  // Whether the last walk of the path went through a system directory: the one that
  // found record, or the one that missed the name a new record then took.
  bool walkInSystem = false;
  NTFS_OPEN_FILE* openFile;
  s32 logHandle;
  u32 volumeWasLocked;
  u8 useCount;
  NTFS_SEARCH search;
};
