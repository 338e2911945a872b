// Common base of the block containers: block data packed into 64 KB pool chunks,
// indexed by sorted block tables, with a bitmap of the block numbers present. The
// derived class packs and unpacks block data through two virtual operations.
#pragma once
#include "engine/core/ZkTypes.h"
#include "fs/fat/FatBlock.h"

class USAGE_BITMAP;

constexpr u32 BLOCK_POOL_CHUNK_BYTES = 65536;
constexpr u32 BLOCK_MAX_CHUNKS = 10000;
constexpr u32 BLOCK_MAX_TABLES = 2048;
constexpr u32 BLOCK_NONE = 0xFFFFFFFF;

// AddBlock flags.
constexpr u32 ADD_KEEP_CALLER_DATA = 0x1;  // point at the caller's data, copy nothing
constexpr u32 ADD_LOADED = 0x2;            // loaded from disk: not marked changed

class BLOCK_STORE {
 public:
  virtual ~BLOCK_STORE();
  virtual bool CompressBlockData(BLOCK_DESCRIPTOR* d, u32 addFlags);
  virtual bool ExpandBlockData(BLOCK_DESCRIPTOR* d, void* dest, u32 length);
  virtual ZKSTATUS DeleteBlock(u32 blockNumber);
  virtual ZKSTATUS ChangeBlockNumber(u32 oldNumber, u32 newNumber, bool keepUnchanged);

  explicit BLOCK_STORE(u32 blockNumberLimit);
  BLOCK_STORE(const BLOCK_STORE&) = delete;
  BLOCK_STORE& operator=(const BLOCK_STORE&) = delete;

  ZKSTATUS AddBlock(u32 blockNumber, void* data, u16 kind, u16 entries, u32 addFlags,
                    u32* copied);
  ZKSTATUS FindBlock(u32 blockNumber, BLOCK_DESCRIPTOR** out);
  ZKSTATUS GetBlockData(u32 blockNumber, void* dest, u32 length);
  void SetDefaultDataSize(u16 size) { defaultDataSize = size; }
  ZKSTATUS SetBlockNumberLimit(u32 limit);
  void Clear();
  u32 FirstBlockNumber();
  u32 NextBlockNumber(u32 after);
  u32 PrevBlockNumber(u32 before);
  u32 LastBlockNumber();

  u16 GetDefaultDataSize() const { return defaultDataSize; }
  u32 GetBlockCount() const { return blockCount; }
  u32 GetBlockNumberLimit() const { return blockNumberLimit; }
  u32 GetChunkCount() const { return chunkCount; }
  u32 GetTableCount() const { return tableCount; }
  u32 GetTableCursor() const { return tableCursor; }
  BLOCK_TABLE* GetTable(u32 i) const { return i < tableCount ? tables[i] : nullptr; }

 protected:
  u16 defaultDataSize;
  u32 blockCount;
  u32 blockNumberLimit;
  USAGE_BITMAP* blockBitmap;
  u8* currentChunk;
  u32 chunkFill;
  u8** chunks;
  u32 chunkCount;
  BLOCK_TABLE** tables;
  u32 tableCount;
  u32 tableCursor;
};
