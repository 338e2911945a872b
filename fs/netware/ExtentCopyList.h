// Batched copies of sector extents within a partition: nodes carry (source,
// target, count) and a buffer; one pass reads every source, a second writes every
// target. The redirected form reads and writes through the redirection areas of
// the source and target partitions, so redirected home blocks go to their spares.
#pragma once
#include "engine/core/ZkTypes.h"

class REDIRECTION_AREA;

struct EXTENT_NODE {
  EXTENT_NODE* next;
  u32 source;   // 0: not read
  u32 target;   // 0: not written
  u32 count;
  u8* buffer;
  u32 capacity;
  s32 result;   // -1 while a pass has not come to the node
};

// The budget the copy buffers are sized by: the engine's memory budget unless a
// test has set one (0 restores the engine's).
void SetExtentCopyBudget(u32 bytes);
u32 ExtentCopyBudget();

class EXTENT_COPY_LIST {
 public:
  EXTENT_COPY_LIST() = default;
  virtual ~EXTENT_COPY_LIST();
  EXTENT_COPY_LIST(const EXTENT_COPY_LIST&) = delete;
  EXTENT_COPY_LIST& operator=(const EXTENT_COPY_LIST&) = delete;
  virtual ZKSTATUS ReadAll(u32 handle);
  virtual ZKSTATUS WriteAll(u32 handle);

  ZKSTATUS MakePool(u32 n);
  u32 AddBuffer(u8* buffer, u32 bytes);
  EXTENT_NODE* TakeReady();
  void Activate(EXTENT_NODE* node);
  void Recycle();
  u32 CountActive();
  EXTENT_NODE* FindBySource(u32 sector);
  EXTENT_NODE* FindByTarget(u32 sector);

  EXTENT_NODE* freeList = nullptr;
  EXTENT_NODE* ready = nullptr;
  EXTENT_NODE* active = nullptr;
  EXTENT_NODE* pool = nullptr;
  u32 sort = 0;
  u32 poolSize = 0;

 protected:
  void SortActive(bool bySource);
  template <class Key>
  static void SortList(EXTENT_NODE** list, Key key);
  // One pass; `piece` moves one node's extent. Runs of nodes that follow on in
  // sectors and in memory, with nothing redirected in the area, go as one transfer.
  template <class Piece>
  ZKSTATUS Pass(bool reading, u32 handle, REDIRECTION_AREA* area, Piece piece);
};

class REDIRECTED_COPY_LIST : public EXTENT_COPY_LIST {
 public:
  REDIRECTED_COPY_LIST() = default;
  ~REDIRECTED_COPY_LIST() override;
  ZKSTATUS ReadAll(u32 handle) override;
  ZKSTATUS WriteAll(u32 handle) override;
  ZKSTATUS SetSourceArea(REDIRECTION_AREA* area);
  ZKSTATUS SetTargetArea(REDIRECTION_AREA* area);
  ZKSTATUS SetupBuffers(u32 blockBytes, u32 reserve, u32 chunkBytes);

  u8** bufferBlocks = nullptr;
  u32 bufferBlockCount = 0;
  u32 nodeCount = 0;
  REDIRECTION_AREA* sourceArea = nullptr;
  REDIRECTION_AREA* targetArea = nullptr;

 private:
  ZKSTATUS Through(u32 handle, bool reading);
};
