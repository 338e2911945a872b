// The file class for files that Windows serves (the host directories here).
#pragma once
#include "engine/fileaccess/FileBase.h"
#include "platform/WinTypes.h"

class WIN32_FILE : public FILE_BASE {
 public:
  WIN32_FILE();
  ~WIN32_FILE() override;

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
  // Bytes, from the host file system's own counts (GetHostRoom).
  ZKSTATUS RoomFor(u64 size, FILE_ROOM* room) override;

  // Cuts the open file back to a size (SetSize keeps a Windows file's size as
  // written; a failed append needs the real cut).
  ZKSTATUS Truncate(u64 size);

  // Engine attribute word <-> Windows attributes.
  static u32 ToWindowsAttributes(u32 engine);
  static u32 FromWindowsAttributes(u32 windows);

 private:
  void* fileHandle;      // INVALID_HANDLE_VALUE when none
  u32 desiredAccess;
  u32 shareMode;
  u32 creationDisposition;
  void* searchHandle;    // INVALID_HANDLE_VALUE when none
  char searchDir[HOST_PATH_MAX];
  u8 attributesDeferred;
  u32 deferredAttributes;
  // Made by this handle with the host's new-file attributes (archive only).
  u8 createdPlain = 0;
};
