// The system area at the front of a NetWare partition: the partition header in
// sector 0, the four HOTFIX00 and MIRROR00 copies, partition identifiers and the
// mirror group that ties partitions of the same data together. Sectors are
// partition-relative; every routine goes through logical-I/O handles.
#pragma once
#include "engine/core/ZkTypes.h"

struct PART_INFO;
class Bitmap;

constexpr u32 NW_MIRROR_MEMBERS = 16;

// Little-endian fields of the on-disk sectors.
inline u16 NwGet16(const u8* p) { return static_cast<u16>(p[0] | (p[1] << 8)); }
inline u32 NwGet32(const u8* p) {
  return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<u32>(p[3]) << 24);
}
inline void NwPut16(u8* p, u16 v) {
  p[0] = static_cast<u8>(v);
  p[1] = static_cast<u8>(v >> 8);
}
inline void NwPut32(u8* p, u32 v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<u8>(v >> (8 * i));
}

// A logical-I/O handle on a record for the length of one call.
class NW_HANDLE {
 public:
  explicit NW_HANDLE(PART_INFO* pi);
  ~NW_HANDLE();
  NW_HANDLE(const NW_HANDLE&) = delete;
  NW_HANDLE& operator=(const NW_HANDLE&) = delete;
  u32 h = 0;
  ZKSTATUS rc;
};

// Update counters run 1..65535 and then 1 again; 0 is never a valid counter.
u16 NextUpdateCounter(u16 counter);
// Whether counter a was written after counter b (both non-zero): a lies less
// than half the ring ahead of b.
bool CounterNewer(u16 a, u16 b);

// A HOTFIX00 sector whose fields this system can follow safely: sectors per
// block 1 to 128, the area inside the partition, every listed table location's
// block inside area sectors 160 to the area's end.
bool HotfixSectorSound(const u8* sector, u32 partitionSects, u32 areaStart);
// Number of listed table-block locations (entries up to the first 0, at most 30).
u32 ListedTableBlocks(const u8* sector);

ZKSTATUS ReadPartitionHeaderSector(u32 handle, u8* sector512, u32* found);
ZKSTATUS ReadHotfixSector(u32 handle, u8* sector512, u32* found, u32 areaStart);
ZKSTATUS ReadHotfixSector(PART_INFO* pi, u8* sector512, u32* found, u32 areaStart);
ZKSTATUS WriteHotfixSectors(u32 handle, u8* sector512, u32 areaStart);
ZKSTATUS WriteHotfixSectors(PART_INFO* pi, u8* sector512, u32 areaStart);
ZKSTATUS ReadMirrorSector(u32 handle, u8* sector512, u32* found);
ZKSTATUS ReadMirrorSector(PART_INFO* pi, u8* sector512, u32* found);
ZKSTATUS WriteMirrorSectors(u32 handle, u8* sector512);
ZKSTATUS WriteMirrorSectors(PART_INFO* pi, u8* sector512);

// Default number of 8-sector blocks of a redirection area for a partition of
// `blocks` blocks.
u32 DefaultRedirectionBlocks(u32 blocks);
ZKSTATUS FormatNetWareAreas(PART_INFO* pi, u32 unusedFlag, u32 sectorsPerBlock, u32 areaSize,
                            u32 areaStart);
ZKSTATUS FormatNetWareAreasDefault(PART_INFO* pi, u32 unusedFlag, u32 sectorsPerBlock,
                                   u32* areaSize, u32 areaStart);

// unixTime 0 = now, kept apart from every identifier already in use.
u32 NewNetWarePartitionId(u32 unixTime);
ZKSTATUS GetHighestNetWarePartitionId(u32* id);
// Starts after *pi when one is passed in; disk and partition counts from 1.
ZKSTATUS FindPartInfoById(PART_INFO** pi, u32 id, u32* diskNumber, u32* partNumber);

ZKSTATUS GetFirstMirrorPartition(PART_INFO* pi, PART_INFO** out);
ZKSTATUS GetNextMirrorPartition(PART_INFO* pi, PART_INFO** out, u32* position);
ZKSTATUS GetMirrorPartner(PART_INFO* pi, PART_INFO** out, u32* diskNumber, u32* partNumber);
ZKSTATUS JoinMirrorGroup(PART_INFO* primary, PART_INFO* member);
ZKSTATUS LeaveMirrorGroup(PART_INFO* pi);

ZKSTATUS ReadNssExpandRecord(PART_INFO* pi, u32* sectorsAdded);
ZKSTATUS WriteNssExpandRecord(PART_INFO* pi, u32 previousSects);

// A region of a NetWare partition: the redirection area, a volume segment or a
// free gap between segments.
class NETWARE_AREA {
 public:
  virtual ~NETWARE_AREA() = default;
  virtual u32 GetStart() = 0;
  virtual void SetStart(u32 start) = 0;
  virtual u32 GetLength() = 0;
  virtual void SetLength(u32 length) = 0;
  virtual u32 GetSectorsPerBlock() = 0;
  virtual PART_INFO* SetOwner(PART_INFO* owner) = 0;
  virtual PART_INFO* GetOwner() = 0;
  virtual ZKSTATUS MarkUsed(Bitmap* bitmap, u32 flags) = 0;

  NETWARE_AREA* before = nullptr;
  NETWARE_AREA* after = nullptr;
};

class FREE_REGION : public NETWARE_AREA {
 public:
  u32 GetStart() override { return start; }
  void SetStart(u32 s) override { start = s; }
  u32 GetLength() override { return length; }
  void SetLength(u32 l) override { length = l; }
  u32 GetSectorsPerBlock() override { return 1; }
  PART_INFO* SetOwner(PART_INFO* o) override {
    PART_INFO* old = owner;
    owner = o;
    return old;
  }
  PART_INFO* GetOwner() override { return owner; }
  ZKSTATUS MarkUsed(Bitmap*, u32) override { return ZK_OK; }

 private:
  PART_INFO* owner = nullptr;
  u32 start = 0;
  u32 length = 0;
};
