// NTFS run lists and the small parsers under them. The input read as mapping
// pairs: decoded pair by pair inside its bytes, each pair encoded again and
// decoded to the same numbers, its runs put in a run set and intersected with a
// shifted copy. Read as view-index entries: walked with their keys copied into a
// small buffer. Read as a block with update-sequence fix-ups (offset and count
// checked as the callers do): removed, applied and removed again, which must give
// the same bytes.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "fs/ntfs/NtfsPairs.h"
#include "fs/ntfs/NtfsRunSet.h"
#include "fs/ntfs/NtfsSupport.h"
#include "fuzz/FuzzSupport.h"

namespace {

[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "==zkfuzz== %s\n", what);
  std::abort();
}

void Pairs(const uint8_t* data, size_t size) {
  std::vector<u8> bytes(data, data + size);   // exactly the input: a read past it shows
  const u8* p = bytes.data();
  const u8* end = p + bytes.size();
  NTFS_RUN* list = nullptr;
  NTFS_RUN* shifted = nullptr;
  s64 lcn = 0;
  for (int n = 0; p < end && *p && n < 256; ++n) {
    s64 length = 0, offset = 0;
    const u8* next = nullptr;
    if (DecodePair(p, static_cast<u32>(end - p), &next, &length, &offset) != ZK_OK) break;
    if (next <= p || next > end) Fail("pair moved outside its bytes");
    const u32 lengthBytes = *p & 0x0F, offsetBytes = *p >> 4;
    if (lengthBytes <= 8 && offsetBytes <= 8) {
      u32 encoded = 0;
      const u8* again = EncodePair(length, offset, offsetBytes == 0, &encoded);
      s64 l2 = 0, o2 = 0;
      const u8* after = nullptr;
      if (DecodePair(again, encoded, &after, &l2, &o2) != ZK_OK || after != again + encoded ||
          l2 != length || (offsetBytes && o2 != offset))
        Fail("pair does not encode back");
    }
    lcn = static_cast<s64>(static_cast<u64>(lcn) + static_cast<u64>(offset));
    const s32 cluster = offsetBytes == 0 ? NTFS_RUN_HOLE
                        : lcn < 0 || lcn > 0x7FFFFFFF ? NTFS_RUN_MINUS1
                                                      : static_cast<s32>(lcn);
    const u32 count = static_cast<u32>(length) & 0xFFFF;
    (void)InsertNode(&list, nullptr, cluster, count, RUN_INSERT_END);
    (void)InsertNode(&shifted, shifted, cluster < 0 ? cluster : cluster / 2, count + 3,
                     RUN_INSERT_BEFORE);
    p = next;
  }
  if (list) {
    RUN_SET a, b;
    if (a.CopyFrom(list) == ZK_OK && b.Append(shifted, 1) == ZK_OK) {
      NTFS_RUN* common = a.Intersect(b);
      for (NTFS_RUN* r = common; r; r = r->next)
        if (r->cluster < 0 || r->count == 0) Fail("intersection holds no clusters");
      FreeNodes(&common);
    }
  }
  FreeNodes(&list);
  FreeNodes(&shifted);
}

void Entries(const uint8_t* data, size_t size) {
  std::vector<u8> bytes(data, data + size);
  const u8* p = bytes.data();
  u32 left = static_cast<u32>(bytes.size());
  u8 key[40];
  for (int n = 0; n < 512 && left; ++n) {
    const u8* next = nullptr;
    const u8* self = nullptr;
    u32 nextLeft = 0;
    if (NextIndexEntryKey(p, left, &next, &nextLeft, &self, key, sizeof key) != ZK_OK) break;
    if (self != p || next <= p || nextLeft >= left) Fail("entry walk does not move on");
    p = next;
    left = nextLeft;
  }
}

void Block(const uint8_t* data, size_t size) {
  if (size < NTFS_SECTOR_BYTES || size % NTFS_SECTOR_BYTES || size > 64 * 1024) return;
  std::vector<u8> block(data, data + size);
  const u32 usa = block[4] | block[5] << 8;
  const u32 count = block[6] | block[7] << 8;
  const u32 sectors = static_cast<u32>(size / NTFS_SECTOR_BYTES);
  // The callers' checks: the array inside the first sector, one word per sector.
  if (count != sectors + 1 || usa < 8 || usa + 2 * count > NTFS_SECTOR_BYTES - 2) return;
  if (RemoveFixups(block.data(), block.data() + usa, sectors) != ZK_OK) return;
  const std::vector<u8> plain(block);
  ApplyFixups(block.data(), block.data() + usa, sectors);
  if (RemoveFixups(block.data(), block.data() + usa, sectors) != ZK_OK) Fail("fix-ups do not remove again");
  block[usa] = plain[usa];
  block[usa + 1] = plain[usa + 1];
  if (block != plain) Fail("fix-ups do not round-trip");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  zkfuzz::InitWithEngineGlobals();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Pairs(data, size);
  Entries(data, size);
  Block(data, size);
  return 0;
}
