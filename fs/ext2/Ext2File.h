// The file object of the file-access interface for files on ext2 and ext3
// partitions.
#pragma once
#include <string>

#include "engine/core/DateTime.h"
#include "engine/core/ZkTypes.h"
#include "engine/fileaccess/FileBase.h"

class EXT2_FILESYSTEM;
struct EXT2_FILE_HOLDER;
class DIR_LIST;

// The file times of a search's entries: the entries of a directory share a few
// times, and each conversion asks the clock's zone for its offset. An answer stands
// within the clock's second it was made in, as the offset does.
class EXT2_SEARCH_TIMES {
 public:
  void Within(s64 second);
  void Forget();
  u64 FileTime(const DATE_REC& date, const TIME_REC& time);

 private:
  struct STAMP {
    DATE_REC date;
    TIME_REC time;
    u64 fileTime;
  };
  static constexpr u32 kHeld = 4;
  STAMP held[kHeld] = {};
  u32 count = 0;
  u32 next = 0;
  s64 now = -1;
};

class ZKEXT2_FILE : public FILE_BASE {
 public:
  ZKEXT2_FILE();
  ~ZKEXT2_FILE() override;

  ZKSTATUS Init(const char* path, u32 flags, PART_INFO* pi, const char* stream) override;
  ZKSTATUS Open() override;
  ZKSTATUS InitFileSystem() override;
  ZKSTATUS UnInitFileSystem() override;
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
  ZKSTATUS Rename(const char* newPath, u32 setShortName, char* shortNameBuffer) override;
  ZKSTATUS IsDirectory() override;
  ZKSTATUS CreateDir() override;
  ZKSTATUS RemoveDir() override;
  ZKSTATUS FSFindFirst(const char* pattern, FILE_FIND_INFO* info, u32 value) override;
  ZKSTATUS FSFindNext(FILE_FIND_INFO* info) override;
  void FSFindClose() override;
  // Blocks (Ext2Room.cpp): the allocator's, the file's i_blocks, and what a block map
  // of the size takes.
  ZKSTATUS RoomFor(u64 size, FILE_ROOM* room) override;

  // Path forms: "\" to "/"; after the drive letter and ":", without one leading and
  // one trailing "/"; split at the last "/"; a search pattern split at the last "\".
  static ZKSTATUS SlashPath(char* text);
  static const char* AfterDrive(const char* path);
  static std::string MakePath(const char* path);
  static void SplitPath(const char* path, std::string& dir, std::string& name);
  static ZKSTATUS SplitPattern(const char* path, std::string& dir, std::string& pattern);
  // Entries of a directory other than "." and ".." that match a pattern.
  ZKSTATUS ListMatching(const char* dir, const char* pattern, DIR_LIST* out);

  EXT2_FILESYSTEM* GetFileSystem() const { return fileSystem; }

 private:
  // The open file for an operation: the one open, or one opened for reading here
  // (*opened then tells the caller to close it).
  ZKSTATUS OpenForQuery(bool* opened);
  // After a change: the volume's changed structures written and the disk flushed, so
  // the operation reports a write that did not land; rc when it failed already.
  ZKSTATUS Settle(ZKSTATUS rc);

  EXT2_FILESYSTEM* fileSystem;
  EXT2_FILE_HOLDER* openFile;
  s32 logHandle;
  u32 lockNotOurs;
  u8 useCount;
  DIR_LIST* searchList;
  u32 searchPosition;
  u32 searchBlockSize = 0;   // of the volume the search list came from
  bool writeBehind = false;
  EXT2_SEARCH_TIMES searchTimes;
};
