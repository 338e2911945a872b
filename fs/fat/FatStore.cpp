// Block store: packed block data in 64 KB pool chunks, indexed by block tables.
#include "fs/fat/FatStore.h"

#include <cstring>
#include <new>

#include "engine/core/DbgMgr.h"
#include "engine/disk/Memory.h"
#include "engine/fsbase/UsageBitmap.h"

// Holds numbered blocks whose packed bytes lie in shared chunks and whose descriptors lie in
// tables. AddBlock fills a descriptor, lets the virtual CompressBlockData shrink it, copies what
// is left into the current chunk and files the descriptor in the last table; the bitmap bit is set
// once that has worked. Lookups ask the bitmap first, then the tables, starting at tableCursor,
// the table of the last hit, which DeleteBlock and ChangeBlockNumber use right after FindBlock.
// Failed allocations here leave null pointers, which AddBlock reports as ZK_NO_MEMORY.
BLOCK_STORE::BLOCK_STORE(u32 limit)
    : defaultDataSize(0), blockCount(0), blockNumberLimit(limit), blockBitmap(nullptr),
      currentChunk(nullptr), chunkFill(0), chunks(nullptr), chunkCount(0), tables(nullptr),
      tableCount(0), tableCursor(0) {
  chunks = new (std::nothrow) u8*[BLOCK_MAX_CHUNKS];
  tables = new (std::nothrow) BLOCK_TABLE*[BLOCK_MAX_TABLES];
  blockBitmap = new (std::nothrow) USAGE_BITMAP;
  if (blockBitmap && blockBitmap->Create(limit ? limit : 1, false) != ZK_OK) {
    delete blockBitmap;
    blockBitmap = nullptr;
  }
}

BLOCK_STORE::~BLOCK_STORE() {
  // Clear ends by making a fresh bitmap, so the bitmap is deleted after it, not before.
  Clear();
  delete blockBitmap;
  delete[] chunks;
  delete[] tables;
}

bool BLOCK_STORE::CompressBlockData(BLOCK_DESCRIPTOR* d, u32) {
  const u32* w = static_cast<const u32*>(d->data);
  // Null data counts as all zero. The size of 0 set below is what makes AddBlock take no chunk
  // space for such a block.
  if (w) {
    for (u32 i = 0; i < d->entries; ++i)
      if (w[i] != 0) return false;
  }
  d->flags |= BLK_ALL_ZERO;
  d->data = nullptr;
  d->size = 0;
  return true;
}

bool BLOCK_STORE::ExpandBlockData(BLOCK_DESCRIPTOR* d, void* dest, u32 length) {
  // False tells GetBlockData that dest is untouched and the stored bytes are to be copied as they
  // are.
  if (!(d->flags & BLK_ALL_ZERO)) return false;
  std::memset(dest, 0, length);
  return true;
}

ZKSTATUS BLOCK_STORE::AddBlock(u32 n, void* data, u16 kind, u16 entries, u32 addFlags,
                               u32* copied) {
  if (copied) *copied = 0;
  if (!blockBitmap || !chunks || !tables) return ZK_NO_MEMORY;
  if (n < blockBitmap->GetBitCount() && blockBitmap->IsSet(n)) {
    DbgPrintf("AddBlock Error: block %d already exists\n", n);
    return ZK_EXISTS;
  }
  BLOCK_DESCRIPTOR d;
  std::memset(&d, 0, sizeof d);
  d.blockNumber = n;
  d.data = data;
  d.flags = (addFlags & ADD_LOADED) ? 0 : BLK_CHANGED;
  d.kind = kind;
  d.size = defaultDataSize;
  d.entries = entries;
  // Packing comes before the copy so that the chunk takes only the packed size. It may replace
  // d.data and d.size and may write over the caller's buffer.
  CompressBlockData(&d, addFlags);

  bool intoPool = false;
  if (d.size != 0 && !(addFlags & ADD_KEEP_CALLER_DATA) && !(d.flags & BLK_OWNED_DATA)) {
    if (!d.data) return ZK_BAD_PARAMETER;
    // A block is not split between chunks: what is left of a chunk too small for it stays unused.
    // Sixteen blocks of 4096 bytes fill a chunk exactly, and the seventeenth opens the next.
    if (!currentChunk || BLOCK_POOL_CHUNK_BYTES - chunkFill < d.size) {
      if (chunkCount >= BLOCK_MAX_CHUNKS) return ZK_NO_ROOM_LEFT;
      u8* chunk = nullptr;
      if (zkGetMemory(BLOCK_POOL_CHUNK_BYTES, &chunk) != ZK_OK || !chunk) return ZK_NO_MEMORY;
      chunks[chunkCount++] = chunk;
      currentChunk = chunk;
      chunkFill = 0;
    }
    std::memcpy(currentChunk + chunkFill, d.data, d.size);
    d.data = currentChunk + chunkFill;
    chunkFill += d.size;
    intoPool = true;
  }

  // A number past the limit raises the limit and the bitmap with it; ChangeBlockNumber refuses
  // such a number instead.
  if (n >= blockNumberLimit || n >= blockBitmap->GetBitCount()) {
    ZKSTATUS rc = blockBitmap->SetBitCount(n + 1);
    if (rc != ZK_OK) return rc;
    if (n >= blockNumberLimit) blockNumberLimit = n + 1;
  }

  auto newTable = [&]() -> ZKSTATUS {
    if (tableCount >= BLOCK_MAX_TABLES) return ZK_NO_ROOM_LEFT;
    BLOCK_TABLE* t = new (std::nothrow) BLOCK_TABLE(BLOCK_TABLE_CAPACITY);
    if (!t) return ZK_NO_ROOM_LEFT;
    tables[tableCount++] = t;
    return ZK_OK;
  };
  if (tableCount == 0) {
    ZKSTATUS rc = newTable();
    if (rc != ZK_OK) return rc;
  }
  // Only the last table takes new entries, so neighbouring numbers may end up in different tables.
  // That is why FindBlock has to try each table.
  ZKSTATUS rc = tables[tableCount - 1]->AddEntry(&d);
  if (rc == ZK_BLK_TABLE_FULL) {
    rc = newTable();
    if (rc != ZK_OK) return rc;
    rc = tables[tableCount - 1]->AddEntry(&d);
  }
  if (rc != ZK_OK) return rc;
  ++blockCount;
  blockBitmap->SetBit(n);
  if (copied) *copied = intoPool ? 1 : 0;
  return ZK_OK;
}

ZKSTATUS BLOCK_STORE::FindBlock(u32 n, BLOCK_DESCRIPTOR** out) {
  if (!out) return ZK_BAD_PARAMETER;
  *out = nullptr;
  if (!blockBitmap) return ZK_NO_MEMORY;
  if (blockCount == 0 || n >= blockBitmap->GetBitCount() || !blockBitmap->IsSet(n))
    return ZK_BLOCK_NOT_FOUND;
  if (tableCursor >= tableCount) tableCursor = 0;
  for (u32 k = 0; k < tableCount; ++k) {
    // The search starts at the table of the last hit and wraps round: with 4 tables and the cursor
    // at 2 the order is 2, 3, 0, 1.
    u32 t = (tableCursor + k) % tableCount;
    if (tables[t]->Lookup(n, out) == ZK_OK) {
      tableCursor = t;
      return ZK_OK;
    }
  }
  DbgPrintf("FindBlock Error: Block bitmap inconsistant\n");
  return ZK_BLOCK_NOT_FOUND;
}

ZKSTATUS BLOCK_STORE::GetBlockData(u32 n, void* dest, u32 length) {
  if (!dest) return ZK_BAD_PARAMETER;
  BLOCK_DESCRIPTOR* d = nullptr;
  ZKSTATUS rc = FindBlock(n, &d);
  if (rc != ZK_OK) return rc;
  if (ExpandBlockData(d, dest, length)) return ZK_OK;
  u32 take = d->size < length ? d->size : length;
  if (take && d->data) std::memcpy(dest, d->data, take);
  // A block shorter than the request is padded with zeros, so all of dest is defined on success.
  if (take < length) std::memset(static_cast<u8*>(dest) + take, 0, length - take);
  return ZK_OK;
}

ZKSTATUS BLOCK_STORE::DeleteBlock(u32 n) {
  BLOCK_DESCRIPTOR* d = nullptr;
  ZKSTATUS rc = FindBlock(n, &d);
  if (rc != ZK_OK) return rc;
  // FindBlock has just left tableCursor on the table that holds n. The block's chunk bytes are not
  // reused; chunks go as a whole in Clear.
  rc = tables[tableCursor]->DeleteEntry(n);
  if (rc != ZK_OK) return rc;
  --blockCount;
  blockBitmap->ClearBit(n);
  return ZK_OK;
}

ZKSTATUS BLOCK_STORE::ChangeBlockNumber(u32 oldNumber, u32 newNumber, bool keepUnchanged) {
  if (newNumber >= blockNumberLimit) {
    DbgPrintf("ChangeBlockNumber - Unable to change %d to %d (new number is beyond %d)\n",
              oldNumber, newNumber, blockNumberLimit);
    return ZK_STATUS_4003;
  }
  if (blockBitmap && newNumber < blockBitmap->GetBitCount() && blockBitmap->IsSet(newNumber)) {
    DbgPrintf("ChangeBlockNumber Error: Trying to change block %d to %d but it already exists\n",
              oldNumber, newNumber);
    return ZK_EXISTS;
  }
  BLOCK_DESCRIPTOR* d = nullptr;
  ZKSTATUS rc = FindBlock(oldNumber, &d);
  if (rc != ZK_OK) return rc;
  BLOCK_TABLE* t = tables[tableCursor];
  rc = t->ChangeBlockNumber(oldNumber, newNumber);
  if (rc != ZK_OK) return rc;
  if (!keepUnchanged) {
    BLOCK_DESCRIPTOR* moved = t->At(t->GetCursor());
    if (moved && moved->blockNumber == newNumber) moved->flags |= BLK_CHANGED;
  }
  blockBitmap->ClearBit(oldNumber);
  blockBitmap->SetBit(newNumber);
  return ZK_OK;
}

ZKSTATUS BLOCK_STORE::SetBlockNumberLimit(u32 limit) {
  if (limit != blockNumberLimit && blockBitmap) {
    // The bitmap is resized first, so a failure keeps the old limit.
    ZKSTATUS rc = blockBitmap->SetBitCount(limit ? limit : 1);
    if (rc != ZK_OK) return rc;
  }
  blockNumberLimit = limit;
  return ZK_OK;
}

void BLOCK_STORE::Clear() {
  for (u32 i = 0; tables && i < tableCount; ++i) delete tables[i];
  tableCount = 0;
  tableCursor = 0;
  // A free only logs a bad pointer: nothing to pass on.
  for (u32 i = 0; chunks && i < chunkCount; ++i) (void)zkFreeMemory(&chunks[i]);
  chunkCount = 0;
  currentChunk = nullptr;
  chunkFill = 0;
  delete blockBitmap;
  blockBitmap = new (std::nothrow) USAGE_BITMAP;
  // The number limit outlives Clear, so the emptied store takes the same block numbers again.
  if (blockBitmap && blockBitmap->Create(blockNumberLimit ? blockNumberLimit : 1, false) != ZK_OK) {
    delete blockBitmap;
    blockBitmap = nullptr;
  }
  blockCount = 0;
}

u32 BLOCK_STORE::FirstBlockNumber() { return blockBitmap ? blockBitmap->GetNextSet(0) : BLOCK_NONE; }

u32 BLOCK_STORE::NextBlockNumber(u32 after) {
  // BLOCK_NONE plus 1 would wrap to 0 and start the walk again from the first block.
  if (!blockBitmap || after == BLOCK_NONE) return BLOCK_NONE;
  return blockBitmap->GetNextSet(after + 1);
}

u32 BLOCK_STORE::PrevBlockNumber(u32 before) {
  if (!blockBitmap || before == 0) return BLOCK_NONE;
  return blockBitmap->GetPrevSet(before);
}

u32 BLOCK_STORE::LastBlockNumber() {
  return blockBitmap ? blockBitmap->GetPrevSet(blockBitmap->GetBitCount()) : BLOCK_NONE;
}
