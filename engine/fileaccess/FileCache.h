// A whole file held in one memory buffer of fixed capacity (the debug log uses it).
#pragma once
#include "engine/fileaccess/FileBase.h"

class ZKCACHE_FILE : public FILE_BASE {
 public:
  explicit ZKCACHE_FILE(u32 capacity);
  ~ZKCACHE_FILE() override;

  ZKSTATUS Init(const char* path, u32 flags, PART_INFO* pi, const char* stream) override;
  ZKSTATUS Open() override;
  // A write-back word with any bit but 0x10000 writes modified contents back; when
  // that fails and outBuffer is given, the caller takes the buffer.
  ZKSTATUS Close(u32 writeBack, u8** outBuffer) override;
  ZKSTATUS Read(void* buffer, u32 count, u32* read) override;
  ZKSTATUS Write(const void* buffer, u32 count, u32* written) override;
  ZKSTATUS Seek(u32 offsetLow, s32 offsetHigh, u32 origin) override;
  ZKSTATUS GetPosition(u64* out) override;
  ZKSTATUS Size(u64* out) override;
  ZKSTATUS SetSize(u32 sizeLow, u32 sizeHigh) override;
  ZKSTATUS GetAttributes(u32* attributes) override;
  ZKSTATUS SetAttributes(u32 attributes) override;

  u32 GetCapacity() const { return capacity; }
  u32 GetDataLength() const { return dataLength; }

 private:
  u8* buffer;
  u32 dataLength;
  u32 capacity;
  u8 appendMode;
};
