// The file object of the file-access interface for files on FAT partitions that the
// engine reads and writes itself.
#pragma once
#include "engine/core/ZkTypes.h"
#include "engine/fileaccess/DirSearch.h"
#include "engine/fileaccess/FileBase.h"

class FAT_FILESYSTEM;
class FAT_OPEN_FILE;
class DIR_LIST;

class ZKFAT_FILE : public FILE_BASE {
 public:
  ZKFAT_FILE();
  ~ZKFAT_FILE() override;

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
  ZKSTATUS GetShortName(char* buffer) override;
  ZKSTATUS SetShortName(const char* shortName) override;
  ZKSTATUS Rename(const char* newPath, u32 setShortName, char* shortNameBuffer) override;
  ZKSTATUS IsDirectory() override;
  ZKSTATUS CreateDir() override;
  ZKSTATUS RemoveDir() override;
  ZKSTATUS FSFindFirst(const char* pattern, FILE_FIND_INFO* info, u32 value) override;
  ZKSTATUS FSFindNext(FILE_FIND_INFO* info) override;
  void FSFindClose() override;
  // Clusters: the volume's free ones, the file's chain, and what the size needs (the
  // chain itself lives in the FAT).
  ZKSTATUS RoomFor(u64 size, FILE_ROOM* room) override;

  FAT_FILESYSTEM* GetFileSystem() const { return fileSystem; }
  FAT_OPEN_FILE* GetOpenFile() const { return openFile; }
  u8 GetUseCount() const { return useCount; }

 private:
  // The path as the FAT code takes it: after the first ':', one leading '\' removed.
  const char* FatPath() const;
  // InitFileSystem for an operation that writes: the volume's write refusal, if any.
  ZKSTATUS InitForWrite();

  FAT_FILESYSTEM* fileSystem;
  FAT_OPEN_FILE* openFile;
  s32 logHandle;
  u32 volumeWasLocked;
  u8 useCount;
  DIR_SEARCH search;
};
