// The in-memory FAT: blocks of 1,024 entries in the smallest of three forms, with
// used, chain-head and reserved bitmaps beside them.
#include "fs/fat/FatTable.h"

#include <cstring>
#include <new>

#include "engine/core/DbgMgr.h"
#include "engine/disk/Memory.h"
#include "engine/fsbase/UsageBitmap.h"

namespace {

// Reads a FAT12, FAT16 or FAT32 into blocks of 32-bit entries, answers link questions in both
// directions, takes changes and packs blocks back for writing. Loading goes from ReadFat through
// UnpackEntries and AddBlock to CompressBlockData, which picks a block's form and fills its
// counters and the bitmaps; SetNextCluster keeps these in step afterwards. Entries can be read or
// set only once ReadFat or MakeEmpty has set the loaded flag. Cached descriptors and runs must be
// reset when blocks or run data may move. Chain-head bits are settled late: GetPrevCluster sets
// one when its search finds no link.
constexpr u32 kSectorBytes = 512;

// The per-block counters live in the descriptor's spare bytes, so they travel with it and need no
// memory of their own. CompressBlockData zeroes them before filling them in.
FAT_BLOCK_FACTS& Facts(BLOCK_DESCRIPTOR* d) {
  return *reinterpret_cast<FAT_BLOCK_FACTS*>(d->derived.bytes);
}

// 1,024 entries take 1536, 2048 or 4096 bytes, which is whole sectors in each width, so no entry,
// not even a 12-bit one, straddles two blocks.
u32 SectorsPerBlock(u16 type) {
  return type == FAT_TYPE_12 ? 3 : type == FAT_TYPE_16 ? 4 : 8;
}

// A run list may hold this many runs for a block of n entries.
u32 MaxRuns(u32 n) { return (n * 2 - 8) / 8; }

// A run is either all free or counts up by one from its first value. The test for v != 0 matters
// when the sum wraps: after an end mark of 0xFFFFFFFF the expected value is 0, and a free entry
// would otherwise be taken into the run.
bool ContinuesRun(u32 runFirstValue, u32 runLength, u32 v) {
  if (runFirstValue == 0) return v == 0;
  return v != 0 && v == runFirstValue + runLength;
}

// Runs of the values; 0 (and nothing written past maxRuns) when they need more.
u32 BuildRuns(const u32* v, u32 n, FAT_RUN* out, u32 maxRuns) {
  // The values 5, 6, 7, 0, 0 become two runs: first 0, length 3, value 5, and first 3, length 2,
  // value 0. Runs come out in order and without gaps, which BlockValue and CheckBlock count on.
  u32 runs = 0;
  u32 i = 0;
  while (i < n) {
    u32 first = i;
    u32 value = v[i];
    u32 len = 1;
    while (i + len < n && len < 0xFFFF && ContinuesRun(value, len, v[i + len])) ++len;
    // Checked before the write, so an out array of maxRuns elements is enough.
    if (runs >= maxRuns) return 0;
    out[runs].first = static_cast<u16>(first);
    out[runs].length = static_cast<u16>(len);
    out[runs].value = value;
    ++runs;
    i += len;
  }
  return runs;
}

// Bad and end marks of the narrow types get their upper bits set, so one comparison with
// FAT_BAD_CLUSTER serves all three widths: 0xFF8 becomes 0xFFFFFFF8, while 0xFF6 stays a plain
// number. FAT32 values lose their top four bits, which are not part of the link.
u32 Widen(u16 type, u32 v) {
  switch (type) {
    case FAT_TYPE_12: return v >= 0xFF7 ? (v | 0xFFFFF000u) : v;
    case FAT_TYPE_16: return v >= 0xFFF7 ? (v | 0xFFFF0000u) : v;
    default: return v & 0x0FFFFFFF;
  }
}

// Unpacks entries of one block from on-disk bytes; bytes past avail read as 0.
void UnpackEntries(u16 type, const u8* p, u32 avail, u32* out, u32 entries) {
  // Whole FAT16 and FAT32 blocks, nearly all of a load, in loops the compiler
  // widens (little-endian host).
  if (type == FAT_TYPE_32 && static_cast<u64>(entries) * 4 <= avail) {
    std::memcpy(out, p, static_cast<size_t>(entries) * 4);
    for (u32 i = 0; i < entries; ++i) out[i] &= 0x0FFFFFFF;
    return;
  }
  if (type == FAT_TYPE_16 && static_cast<u64>(entries) * 2 <= avail) {
    for (u32 i = 0; i < entries; ++i) {
      u16 x;
      std::memcpy(&x, p + 2 * i, 2);
      out[i] = x >= 0xFFF7 ? (x | 0xFFFF0000u) : x;
    }
    return;
  }
  for (u32 i = 0; i < entries; ++i) {
    u32 v = 0;
    if (type == FAT_TYPE_12) {
      // Two 12-bit entries share three bytes. With the bytes 03 40 00, entry 0 reads 0x4003 at
      // offset 0 and keeps the low 12 bits, 3; entry 1 reads 0x0040 at offset 1 and shifts it down
      // to 4.
      u32 off = i * 3 / 2;
      u32 w = 0;
      if (off < avail) w = p[off];
      if (off + 1 < avail) w |= static_cast<u32>(p[off + 1]) << 8;
      v = (i & 1) ? (w >> 4) : (w & 0xFFF);
    } else if (type == FAT_TYPE_16) {
      u32 off = i * 2;
      if (off + 1 < avail) v = p[off] | (static_cast<u32>(p[off + 1]) << 8);
    } else {
      u32 off = i * 4;
      if (off + 3 < avail)
        v = p[off] | (static_cast<u32>(p[off + 1]) << 8) | (static_cast<u32>(p[off + 2]) << 16) |
            (static_cast<u32>(p[off + 3]) << 24);
    }
    out[i] = Widen(type, v);
  }
}

// Packs entries in the output width into dest (length bytes, zero-filled first).
void PackEntries(u16 type, const u32* v, u32 entries, u8* dest, u32 length) {
  // The zero fill is needed for FAT12, where neighbouring entries are ORed into the byte they
  // share. It also clears any space past the last entry.
  std::memset(dest, 0, length);
  for (u32 i = 0; i < entries; ++i) {
    u32 x = v[i];
    if (type == FAT_TYPE_12) {
      u32 off = i * 3 / 2;
      u32 w = (i & 1) ? ((x & 0xFFF) << 4) : (x & 0xFFF);
      if (off < length) dest[off] |= static_cast<u8>(w);
      if (off + 1 < length) dest[off + 1] |= static_cast<u8>(w >> 8);
    } else if (type == FAT_TYPE_16) {
      u32 off = i * 2;
      if (off + 1 >= length) break;
      // Taking the low bytes undoes the widening: 0xFFFFFFF8 is stored as 0xFFF8.
      dest[off] = static_cast<u8>(x);
      dest[off + 1] = static_cast<u8>(x >> 8);
    } else {
      u32 off = i * 4;
      if (off + 3 >= length) break;
      // The top four bits of a FAT32 entry are not part of the value.
      if (x >= FAT_BAD_CLUSTER) x &= 0x0FFFFFFF;
      dest[off] = static_cast<u8>(x);
      dest[off + 1] = static_cast<u8>(x >> 8);
      dest[off + 2] = static_cast<u8>(x >> 16);
      dest[off + 3] = static_cast<u8>(x >> 24);
    }
  }
}

// Handed to AddBlock through a const_cast. That works because CompressBlockData drops the pointer
// of an all-zero block without writing to it.
const u32 kZeroBlock[FAT_ENTRIES_PER_BLOCK] = {};

}  // namespace

u32 FatSectorsFor(u16 fatType, u32 entries) {
  // 64 bits keep n * 3 from overflowing. A FAT12 sector holds 1024 / 3 entries, so 2849 entries
  // give (8547 + 1023) / 1024 = 9 sectors.
  u64 n = entries;
  switch (fatType) {
    case FAT_TYPE_12: return static_cast<u32>((n * 3 + 1023) / 1024);
    case FAT_TYPE_16: return static_cast<u32>((n + 255) / 256);
    default: return static_cast<u32>((n + 127) / 128);
  }
}

FAT_BLOCKS::FAT_BLOCKS(u16 type, u32 n)
    : BLOCK_STORE(n / FAT_ENTRIES_PER_BLOCK + 1), entryCount(n), entryBytes(4), fatType(type),
      outputType(type), entriesPerBlock(FAT_ENTRIES_PER_BLOCK), loaded(false), mapMode(false),
      runLists(false), nextCacheDesc(nullptr), nextCacheRun(nullptr), prevCacheDesc(nullptr),
      prevCacheRun(nullptr), chainHeadBitmap(nullptr), usedBitmap(nullptr),
      reservedBitmap(nullptr), highestNonEmpty(0) {
  SetDefaultDataSize(4096);
  // The budget is never below 2 MiB once the memory layer is open without the page
  // file counted: a table that needs no more is not worth reading the system's
  // memory figures for (each start of a volume record builds one).
  constexpr u64 kLeastBudget = u64{2} << 20;
  // At 8 bytes per entry, 2 MiB covers 262,144 entries; up to there the memory query is skipped
  // when the flags allow it.
  const bool surelyFits = (g_MemoryFlags & MEM_LAYER_OPEN) && !(g_MemoryFlags & MEM_BUDGET_PAGEFILE) &&
                          static_cast<u64>(n) * 8 <= kLeastBudget;
  u32 budget = 0;
  if (!surelyFits &&
      (zkGetAvailableMemory(&budget) != ZK_OK || static_cast<u64>(budget) < static_cast<u64>(n) * 8)) {
    DbgPrintf("FAT_BLOCKS() - Using run lists to conserve memory.\n");
    runLists = true;
  }
  u32 bits = n ? n : 1;
  chainHeadBitmap = new (std::nothrow) USAGE_BITMAP;
  usedBitmap = new (std::nothrow) USAGE_BITMAP;
  reservedBitmap = new (std::nothrow) USAGE_BITMAP;
  bool ok = chainHeadBitmap && usedBitmap && reservedBitmap &&
            chainHeadBitmap->Create(bits, true) == ZK_OK &&
            usedBitmap->Create(bits, false) == ZK_OK &&
            reservedBitmap->Create(bits, false) == ZK_OK;
  if (!ok) {
    delete chainHeadBitmap;
    delete usedBitmap;
    delete reservedBitmap;
    // All three maps exist or none does, so methods can take one null map as "not usable"; ReadFat
    // and MakeEmpty then return ZK_NO_MEMORY.
    chainHeadBitmap = usedBitmap = reservedBitmap = nullptr;
    return;
  }
  chainHeadBitmap->ClearRange(0, 2);
  // Entries 0 and 1 stand for no cluster. Marked as used, they are not offered by the search for
  // free clusters.
  usedBitmap->SetRange(0, 2);
}

FAT_BLOCKS::~FAT_BLOCKS() {
  delete chainHeadBitmap;
  delete usedBitmap;
  delete reservedBitmap;
}

CLUSTER_MAP_BLOCKS::CLUSTER_MAP_BLOCKS(u32 n) : FAT_BLOCKS(FAT_TYPE_32, n) {}
CLUSTER_MAP_BLOCKS::~CLUSTER_MAP_BLOCKS() = default;

// To be called when descriptors may move or go, or when a run list is rebuilt; the cached pointers
// would otherwise lead into freed or shifted data.
void FAT_BLOCKS::ResetCaches() {
  nextCacheDesc = nullptr;
  nextCacheRun = nullptr;
  prevCacheDesc = nullptr;
  prevCacheRun = nullptr;
}

bool FAT_BLOCKS::IsChainHead(u32 e) { return chainHeadBitmap && chainHeadBitmap->IsSet(e); }
bool FAT_BLOCKS::IsUsed(u32 e) { return usedBitmap && usedBitmap->IsSet(e); }
bool FAT_BLOCKS::IsReserved(u32 e) { return reservedBitmap && reservedBitmap->IsSet(e); }

// ---------------------------------------------------------------- block forms

bool FAT_BLOCKS::CompressBlockData(BLOCK_DESCRIPTOR* d, u32) {
  std::memset(d->derived.bytes, 0, sizeof d->derived.bytes);
  FAT_BLOCK_FACTS& f = Facts(d);
  const u32 base = d->blockNumber * FAT_ENTRIES_PER_BLOCK;
  u32* v = static_cast<u32*>(d->data);
  u32 any = 0;   // no early exit: the loop widens, and most loaded blocks are all free
  for (u32 i = 0; v && i < d->entries; ++i) any |= v[i];
  if (any == 0) {
    d->flags |= BLK_ALL_ZERO;
    d->data = nullptr;
    d->size = 0;
    f.freeEntries = d->entries;
    if (chainHeadBitmap) {
      // Free entries are no chain heads. Block 0 starts at entry 2 here, and the test below skips
      // the call when the block has nothing beyond entries 0 and 1.
      u32 first = base < 2 ? 2 : base;
      if (base + d->entries > first) chainHeadBitmap->ClearRange(first, base + d->entries - first);
    }
    return true;
  }
  if (d->blockNumber > highestNonEmpty) highestNonEmpty = d->blockNumber;
  // Replaces the default size, so a short last block takes only its own bytes.
  d->size = static_cast<u16>(d->entries * 4);
  // The bitmaps only lose chain heads and gain used entries here, so the bits can be
  // gathered into runs (free space and contiguous chains give long ones) and written
  // a run at a time.
  struct PENDING_RUN {
    USAGE_BITMAP* map;
    bool set;
    u32 first = 0, count = 0;
    void Add(u32 bit) {
      // Consecutive bits extend the pending range, and any other bit writes the range out and
      // starts a new one. The bits may therefore come in any order; disorder only costs more
      // calls.
      if (count && bit == first + count) {
        ++count;
        return;
      }
      Flush();
      first = bit;
      count = 1;
    }
    void Flush() {
      if (count && map) set ? map->SetRange(first, count) : map->ClearRange(first, count);
      count = 0;
    }
  } heads{chainHeadBitmap, false}, used{usedBitmap, true};
  // The inside of a contiguous chain (each entry links to the next), the common
  // block of a large file: the same facts and bits as the loop below, in ranges.
  bool chain = base >= 2 && static_cast<u64>(base) + d->entries < entryCount && d->entries > 0;
  for (u32 i = 0; chain && i < d->entries; ++i) chain = v[i] == base + i + 1;
  if (chain) {
    f.lowestLink = base + 1;
    f.highestLink = base + d->entries;
    // The targets are base + 1 to base + entries, one past this block's own range. The first entry
    // keeps its head bit here, since its predecessor, if it has one, lies in another block.
    if (chainHeadBitmap) chainHeadBitmap->ClearRange(base + 1, d->entries);
    if (chainHeadBitmap && usedBitmap) usedBitmap->SetRange(base, d->entries);
  }
  for (u32 i = 0; !chain && i < d->entries; ++i) {
    u32 e = base + i;
    u32 x = v[i];
    bool tracked = e >= 2 && chainHeadBitmap && usedBitmap;
    if (x == 0) {
      ++f.freeEntries;
      if (tracked) heads.Add(e);
      continue;
    }
    if (x < FAT_BAD_CLUSTER) {
      // A lowestLink of 0 means that no link was seen. These bounds let SearchBlockForLink reject
      // a block without looking at its entries.
      if (f.lowestLink == 0 || x < f.lowestLink) f.lowestLink = x;
      if (x > f.highestLink) f.highestLink = x;
    }
    if (FatIsBad(x)) {
      ++f.badEntries;
      if (tracked) heads.Add(e);
    } else if (x < FAT_BAD_CLUSTER && x >= 2 && x < entryCount && e >= 2 && chainHeadBitmap) {
      heads.Add(x);
    }
    if (tracked) used.Add(e);
  }
  // The last ranges are still pending after the loop. Without the flush their bits would be lost,
  // for a block that is one long range all of them.
  heads.Flush();
  used.Flush();
  if (runLists && d->entries >= FAT_RUN_LIST_MIN_ENTRIES) {
    FAT_RUN runs[FAT_ENTRIES_PER_BLOCK / 4];
    // A full block may have at most (2048 - 8) / 8 = 255 runs, or 2040 bytes, so a list takes less
    // than half of the 4096-byte array and fits the 256 elements above.
    u32 count = BuildRuns(v, d->entries, runs, MaxRuns(d->entries));
    if (count) {
      // The list overwrites the array it was built from, which is the caller's buffer. This has to
      // come after the loops above, as they still read the plain values.
      std::memcpy(d->data, runs, count * sizeof(FAT_RUN));
      d->size = static_cast<u16>(count * sizeof(FAT_RUN));
      d->flags |= BLK_RUN_LIST;
      f.runCount = count;
      return true;
    }
  }
  d->flags |= BLK_PLAIN_ARRAY;
  return false;
}

u32 FAT_BLOCKS::BlockValue(BLOCK_DESCRIPTOR* d, u32 index, FAT_RUN** runCache) {
  if (d->flags & BLK_ALL_ZERO) return 0;
  if (d->flags & BLK_RUN_LIST) {
    FAT_RUN* runs = static_cast<FAT_RUN*>(d->data);
    u32 count = Facts(d).runCount;
    FAT_RUN* r = runCache ? *runCache : nullptr;
    // The cached run is used only if it lies in this block's list and covers index, so a stale one
    // costs a search, not a wrong value. A chain walk mostly stays within one run and hits here.
    if (!(r && r >= runs && r < runs + count && index >= r->first &&
          index < static_cast<u32>(r->first) + r->length)) {
      r = nullptr;
      for (u32 k = 0; k < count; ++k)
        if (static_cast<u32>(runs[k].first) + runs[k].length > index) {
          r = &runs[k];
          break;
        }
      if (runCache) *runCache = r;
    }
    if (!r || index < r->first) return 0;
    // Within a run the value rises with the entry: a run at 10 with value 200 gives 202 for index
    // 12. A free run gives 0 throughout.
    return r->value ? r->value + (index - r->first) : 0;
  }
  if (d->flags & BLK_PLAIN_ARRAY) return static_cast<u32*>(d->data)[index];
  DbgPrintf("FAT_BLOCKS::GetNextCluster: Get to end of function without another return\n");
  return 0;
}

void FAT_BLOCKS::BlockValues(BLOCK_DESCRIPTOR* d, u32* out) {
  // Writes d->entries values, so out needs room for that many; a full block needs 1,024.
  std::memset(out, 0, d->entries * sizeof(u32));
  if (d->flags & BLK_ALL_ZERO) return;
  if (d->flags & BLK_RUN_LIST) {
    const FAT_RUN* runs = static_cast<const FAT_RUN*>(d->data);
    for (u32 k = 0; k < Facts(d).runCount; ++k)
      for (u32 j = 0; j < runs[k].length && runs[k].first + j < d->entries; ++j)
        out[runs[k].first + j] = runs[k].value ? runs[k].value + j : 0;
    return;
  }
  if (d->flags & BLK_PLAIN_ARRAY) std::memcpy(out, d->data, d->entries * sizeof(u32));
}

bool FAT_BLOCKS::ExpandBlockData(BLOCK_DESCRIPTOR* d, void* dest, u32 length) {
  if (d->flags & BLK_ALL_ZERO) {
    std::memset(dest, 0, length);
    return true;
  }
  u32 values[FAT_ENTRIES_PER_BLOCK];
  BlockValues(d, values);
  // Packs in outputType, which may differ from the width that was read; this is how a FAT is
  // written out in another width. As true is returned for every form, the raw copy in GetBlockData
  // is not used for FAT blocks.
  PackEntries(outputType, values, d->entries, static_cast<u8*>(dest), length);
  return true;
}

ZKSTATUS FAT_BLOCKS::DeleteBlock(u32 n) {
  BLOCK_DESCRIPTOR* d = nullptr;
  // Entries that are neither free nor bad hold links or end marks. The deletion goes ahead all the
  // same; only the log tells of it.
  if (FindBlock(n, &d) == ZK_OK && Facts(d).freeEntries + Facts(d).badEntries != d->entries)
    DbgPrintf("DeleteBlock Warning: Deleting a block containing valid clusters\n");
  ResetCaches();
  return BLOCK_STORE::DeleteBlock(n);
}

// ---------------------------------------------------------------- disk I/O

ZKSTATUS FAT_BLOCKS::ReadFat(FAT_SECTOR_IO* io, u32 firstSector) {
  if (!io) return ZK_BAD_PARAMETER;
  if (!chainHeadBitmap || !usedBitmap || !reservedBitmap) return ZK_NO_MEMORY;
  // Sets every chain-head bit from entry 2 on and clears the used map, the state from which
  // CompressBlockData works. Without this, bits of the earlier load would remain.
  if (blockCount) ClearFat();
  fatType = outputType;
  const u32 n = entryCount;
  const u32 sectors = FatSectorsFor(fatType, n);
  const u32 spb = SectorsPerBlock(fatType);
  DbgPrintf("\nReading FAT - %d sectors at %d", sectors, firstSector);
  if (n == 0) {
    loaded = true;
    return ZK_OK;
  }
  u32 bufSectors = sectors < FAT_IO_MAX_SECTORS ? sectors : FAT_IO_MAX_SECTORS;
  // Rounded down to whole blocks, so that no block is split between two reads. A FAT smaller than
  // one block keeps its own sector count and is read in one piece.
  if (bufSectors >= spb) bufSectors -= bufSectors % spb;
  u8* buffer = nullptr;
  if (zkGetMemory(bufSectors * kSectorBytes, &buffer) != ZK_OK || !buffer) return ZK_NO_MEMORY;
  u32* conv = nullptr;
  if (zkGetMemory(FAT_ENTRIES_PER_BLOCK * 4, &conv) != ZK_OK || !conv) {
    (void)zkFreeMemory(&buffer);  // a free: it only logs a bad pointer
    return ZK_NO_ROOM_LEFT;
  }
  const u32 blocks = (n + FAT_ENTRIES_PER_BLOCK - 1) / FAT_ENTRIES_PER_BLOCK;
  const u32 blocksPerBuffer = bufSectors >= spb ? bufSectors / spb : 1;
  ZKSTATUS rc = ZK_OK;
  ResetCaches();
  for (u32 b = 0; b < blocks && rc == ZK_OK;) {
    u32 chunkBlocks = blocks - b < blocksPerBuffer ? blocks - b : blocksPerBuffer;
    u64 startSect = static_cast<u64>(b) * spb;
    u64 want = static_cast<u64>(chunkBlocks) * spb;
    // The last read stops at the end of the FAT: a final block may fill fewer sectors than a whole
    // one.
    u32 chunkSectors = static_cast<u32>(startSect + want > sectors ? sectors - startSect : want);
    // View can lend bytes already in memory and saves the copy; null means that they have to be
    // read into the buffer.
    const u8* bytes = io->View(firstSector + static_cast<u32>(startSect), chunkSectors);
    if (!bytes) {
      rc = io->Read(firstSector + static_cast<u32>(startSect), buffer, chunkSectors);
      if (rc != ZK_OK) break;
      bytes = buffer;
    }
    u32 chunkBytes = chunkSectors * kSectorBytes;
    for (u32 k = 0; k < chunkBlocks && rc == ZK_OK; ++k, ++b) {
      // Only the last block may be short: 2,500 entries make blocks of 1024, 1024 and 452.
      u32 entries = b + 1 == blocks ? n - b * FAT_ENTRIES_PER_BLOCK : FAT_ENTRIES_PER_BLOCK;
      u32 off = k * spb * kSectorBytes;
      UnpackEntries(fatType, bytes + off, off < chunkBytes ? chunkBytes - off : 0, conv, entries);
      // CompressBlockData runs inside this call and may turn conv into a run list. That does no
      // harm, as conv is filled afresh for the next block.
      rc = AddBlock(b, conv, fatType, static_cast<u16>(entries), ADD_LOADED, nullptr);
    }
  }
  (void)zkFreeMemory(&conv);
  (void)zkFreeMemory(&buffer);
  ResetCaches();
  // On an error the loaded flag stays false, so GetNextCluster answers 0 although some blocks are
  // stored.
  if (rc != ZK_OK) return rc;
  loaded = true;
  // Entries 0 and 1 are no links: a cluster that only they name is still a chain head.
  for (u32 e = 0; e < 2 && e < n; ++e) {
    u32 v = GetNextCluster(e);
    if (v != 0 && v <= n) GetPrevCluster(v);
  }
  return ZK_OK;
}

ZKSTATUS FAT_BLOCKS::WriteBlocks(FAT_SECTOR_IO* io, u8* buffer, u32 bufSectors, u32 firstBlock,
                                 u32 lastBlock, u32 firstSector, bool clearChanged) {
  // Writes every block from firstBlock to lastBlock, changed or not, in as few writes as the
  // buffer allows. The buffer must hold at least one block, or the whole FAT if that is smaller.
  const u32 spb = SectorsPerBlock(outputType);
  const u32 sectors = FatSectorsFor(outputType, entryCount);
  u32 fill = 0;
  u32 bufStartBlock = firstBlock;
  for (u32 b = firstBlock; b <= lastBlock; ++b) {
    u64 blockStart = static_cast<u64>(b) * spb;
    // The sector count follows from the entry count, so this keeps a write from running past the
    // end of the FAT.
    if (blockStart >= sectors) break;
    u32 blockSectors = static_cast<u32>(sectors - blockStart < spb ? sectors - blockStart : spb);
    // No room for this block: what is gathered goes out first, and the next write begins at block
    // b.
    if (fill + blockSectors > bufSectors) {
      ZKSTATUS rc = io->Write(firstSector + bufStartBlock * spb, buffer, fill);
      if (rc != ZK_OK) return rc;
      fill = 0;
      bufStartBlock = b;
    }
    u8* dest = buffer + fill * kSectorBytes;
    BLOCK_DESCRIPTOR* d = nullptr;
    if (FindBlock(b, &d) == ZK_OK) {
      ExpandBlockData(d, dest, blockSectors * kSectorBytes);
      if (clearChanged) d->flags &= static_cast<u16>(~BLK_CHANGED);
    } else {
      // A block that is not stored goes out as free entries, which keeps the later blocks at their
      // right sectors.
      std::memset(dest, 0, blockSectors * kSectorBytes);
    }
    fill += blockSectors;
  }
  if (fill) return io->Write(firstSector + bufStartBlock * spb, buffer, fill);
  return ZK_OK;
}

ZKSTATUS FAT_BLOCKS::WriteEntireFat(FAT_SECTOR_IO* io, u16 outType, u32 firstSector,
                                    u32 sectorsToCover) {
  if (!io) return ZK_BAD_PARAMETER;
  if (sectorsToCover != 0) DbgPrintf("Writing FAT - %d sectors at %d\n", sectorsToCover, firstSector);
  // The new width stays in force after the call: later updates use it, and ReadFat takes it as the
  // type to read.
  outputType = outType;
  const u32 spb = SectorsPerBlock(outputType);
  const u32 sectors = FatSectorsFor(outputType, entryCount);
  u32 bufSectors = sectors < FAT_IO_MAX_SECTORS ? sectors : FAT_IO_MAX_SECTORS;
  if (bufSectors == 0) bufSectors = 1;
  u8* buffer = nullptr;
  for (;;) {
    u32 use = bufSectors >= spb ? bufSectors - bufSectors % spb : bufSectors;
    if (zkGetMemory(use * kSectorBytes, &buffer) == ZK_OK && buffer) {
      bufSectors = use;
      break;
    }
    if (bufSectors < 192) return ZK_NO_ROOM_LEFT;
    // When memory is short, a smaller buffer is tried. 96 is a multiple of 3, 4 and 8, so a size
    // made of whole blocks stays so in each width; below 192 sectors the call gives up.
    bufSectors -= 96;
  }
  const u32 blocks = (entryCount + FAT_ENTRIES_PER_BLOCK - 1) / FAT_ENTRIES_PER_BLOCK;
  ZKSTATUS rc = blocks ? WriteBlocks(io, buffer, bufSectors, 0, blocks - 1, firstSector, false) : ZK_OK;
  if (rc == ZK_OK && sectorsToCover > sectors) {
    // The buffer still holds packed entries, so it is cleared before it fills the sectors between
    // the end of the FAT and sectorsToCover.
    std::memset(buffer, 0, bufSectors * kSectorBytes);
    for (u32 s = sectors; s < sectorsToCover && rc == ZK_OK;) {
      u32 piece = sectorsToCover - s < bufSectors ? sectorsToCover - s : bufSectors;
      rc = io->Write(firstSector + s, buffer, piece);
      s += piece;
    }
  }
  (void)zkFreeMemory(&buffer);
  return rc;
}

ZKSTATUS FAT_BLOCKS::UpdateFat(FAT_SECTOR_IO* io, u32 firstSector, bool clearChanged) {
  if (!io) return ZK_BAD_PARAMETER;
  const u32 sectors = FatSectorsFor(outputType, entryCount);
  const u32 blocks = (entryCount + FAT_ENTRIES_PER_BLOCK - 1) / FAT_ENTRIES_PER_BLOCK;
  // Small tables and the narrow types are rewritten whole; only a FAT32 of more than 255 sectors
  // is updated by changed blocks. Passing 0 as the cover leaves the sectors after the FAT alone.
  if (outputType != FAT_TYPE_32 || sectors <= 255) {
    ZKSTATUS rc = WriteEntireFat(io, outputType, firstSector, 0);
    if (rc != ZK_OK) return rc;
    DbgPrintf("Updated entire FAT starting at %d\n", firstSector);
    if (clearChanged) {
      // WriteEntireFat leaves the change marks alone, so they are cleared here, after the write
      // has succeeded.
      for (u32 b = 0; b < blocks; ++b) {
        BLOCK_DESCRIPTOR* d = nullptr;
        if (FindBlock(b, &d) == ZK_OK) d->flags &= static_cast<u16>(~BLK_CHANGED);
      }
    }
    return ZK_OK;
  }
  u8* buffer = nullptr;
  if (zkGetMemory(FAT_UPDATE_SECTORS * kSectorBytes, &buffer) != ZK_OK || !buffer)
    return ZK_NO_ROOM_LEFT;
  const u32 blocksPerBuffer = FAT_UPDATE_SECTORS / 8;
  u32 changed = 0;
  bool pending = false;
  u32 runStart = 0, lastChanged = 0;
  ZKSTATUS rc = ZK_OK;
  for (u32 b = 0; b < blocks && rc == ZK_OK; ++b) {
    BLOCK_DESCRIPTOR* d = nullptr;
    if (FindBlock(b, &d) != ZK_OK || !(d->flags & BLK_CHANGED)) continue;
    ++changed;
    // Changed blocks are joined into one write as long as the span from the first to the last fits
    // the buffer; unchanged blocks between them go along. With room for 4 blocks, changes in 2, 3
    // and 5 are written as 2 to 5, and a change in 6 starts the next span.
    if (pending && b - runStart + 1 > blocksPerBuffer) {
      rc = WriteBlocks(io, buffer, FAT_UPDATE_SECTORS, runStart, lastChanged, firstSector,
                       clearChanged);
      pending = false;
    }
    if (!pending) {
      pending = true;
      runStart = b;
    }
    lastChanged = b;
  }
  // The last span is still waiting when the loop ends.
  if (rc == ZK_OK && pending)
    rc = WriteBlocks(io, buffer, FAT_UPDATE_SECTORS, runStart, lastChanged, firstSector, clearChanged);
  (void)zkFreeMemory(&buffer);
  if (rc == ZK_OK) DbgPrintf("Updated FAT starting at %d - %d sectors changed\n", firstSector, changed);
  return rc;
}

// ---------------------------------------------------------------- entries

u32 FAT_BLOCKS::GetNextCluster(u32 entry) {
  if (!loaded) {
    DbgPrintf("FAT_BLOCKS::GetNextCluster: fat blocks not in memory return 0\n");
    return 0;
  }
  if (entry >= entryCount) {
    DbgPrintf("FAT_BLOCKS::GetNextCluster: invalid cluster number %u > %u\n", entry, entryCount);
    return 0;
  }
  u32 b = entry / FAT_ENTRIES_PER_BLOCK;
  // highestNonEmpty is an upper bound: too high costs a lookup, too low would hide links that
  // exist.
  if (b > highestNonEmpty) return 0;
  BLOCK_DESCRIPTOR* d = nextCacheDesc;
  // Chain walks tend to stay in one block, so the last descriptor is kept. The run cache belongs
  // to that block and is dropped when the block changes.
  if (!d || d->blockNumber != b) {
    ZKSTATUS rc = FindBlock(b, &d);
    if (rc != ZK_OK) {
      DbgPrintf("FAT_BLOCKS::GetNextCluster: FindBlock returned %d\n", static_cast<u32>(rc));
      return 0;
    }
    nextCacheDesc = d;
    nextCacheRun = nullptr;
  }
  u32 index = entry % FAT_ENTRIES_PER_BLOCK;
  if (index >= d->entries) return 0;
  u32 v = BlockValue(d, index, &nextCacheRun);
  // Bad and end marks come back with the top four bits set, whatever width they were read in:
  // 0x0FFFFFF8 is returned as 0xFFFFFFF8.
  return v >= FAT_BAD_CLUSTER ? (v | 0xF0000000u) : v;
}

bool FAT_BLOCKS::SetInAllZeroBlock(BLOCK_DESCRIPTOR* d, u32 index, u32 value) {
  FAT_BLOCK_FACTS& f = Facts(d);
  if (runLists && d->entries >= FAT_RUN_LIST_MIN_ENTRIES) {
    FAT_RUN* runs = nullptr;
    // 80 bytes hold ten runs where at most three are needed now, so the next few changes find
    // room. A failed allocation returns before the descriptor is touched.
    if (zkGetMemory(80, &runs) != ZK_OK || !runs) {
      DbgPrintf("SetClusterInAllZeroBlock: Out of Memory\n");
      return false;
    }
    u32 count = 0;
    u32 last = d->entries - 1;
    // Setting entry 5 of a full block gives the runs 0 to 4 free, entry 5 with the value, and 6 to
    // 1023 free (length 1018). The first or last one is left out when index is at that edge.
    if (index > 0) runs[count++] = FAT_RUN{0, static_cast<u16>(index), 0};
    runs[count++] = FAT_RUN{static_cast<u16>(index), 1, value};
    if (index < last) runs[count++] = FAT_RUN{static_cast<u16>(index + 1), static_cast<u16>(last - index), 0};
    d->data = runs;
    d->size = static_cast<u16>(count * sizeof(FAT_RUN));
    f.runCount = count;
    f.capacity = 80;
    d->flags = static_cast<u16>((d->flags & ~(BLK_ALL_ZERO | BLK_PLAIN_ARRAY)) | BLK_RUN_LIST | BLK_OWNED_DATA);
  } else {
    u32* arr = nullptr;
    if (zkGetMemory(d->entries * 4, &arr) != ZK_OK || !arr) {
      DbgPrintf("SetClusterInAllZeroBlock: Out of Memory\n");
      return false;
    }
    std::memset(arr, 0, d->entries * 4);
    arr[index] = value;
    d->data = arr;
    d->size = static_cast<u16>(d->entries * 4);
    f.capacity = d->entries * 4;
    d->flags = static_cast<u16>((d->flags & ~(BLK_ALL_ZERO | BLK_RUN_LIST)) | BLK_PLAIN_ARRAY | BLK_OWNED_DATA);
  }
  if (value <= entryCount) f.lowestLink = f.highestLink = value;
  return true;
}

bool FAT_BLOCKS::SetInRunListBlock(BLOCK_DESCRIPTOR* d, u32 index, u32 value) {
  FAT_BLOCK_FACTS& f = Facts(d);
  u32 values[FAT_ENTRIES_PER_BLOCK];
  // Changing one entry can split a run in three or join neighbours, so the whole block is
  // expanded, changed and packed again.
  BlockValues(d, values);
  values[index] = value;
  FAT_RUN runs[FAT_ENTRIES_PER_BLOCK / 4];
  u32 count = BuildRuns(values, d->entries, runs, MaxRuns(d->entries));
  // The runs are about to be rewritten or moved, so cached pointers to them must go.
  ResetCaches();
  // A list in the shared chunk has exactly its packed size, with other blocks' data possibly right
  // behind it. The first change that adds a run therefore moves it to memory of its own, and only
  // such memory is freed here.
  u32 have = (d->flags & BLK_OWNED_DATA) ? f.capacity : d->size;
  if (count) {
    u32 need = count * sizeof(FAT_RUN);
    if (need > have) {
      FAT_RUN* grown = nullptr;
      if (zkGetMemory(need + 80, &grown) != ZK_OK || !grown) {
        DbgPrintf("SetClusterInRunListBlock: Out of Memory\n");
        return false;
      }
      if (d->flags & BLK_OWNED_DATA) (void)zkFreeMemory(&d->data);
      d->data = grown;
      d->flags |= BLK_OWNED_DATA;
      f.capacity = need + 80;
    }
    std::memcpy(d->data, runs, need);
    d->size = static_cast<u16>(need);
    f.runCount = count;
    return true;
  }
  // Too many runs for a list: the block becomes a plain array.
  u32 bytes = d->entries * 4;
  void* arr = nullptr;
  if (zkGetMemory(bytes, &arr) != ZK_OK || !arr) {
    DbgPrintf("SetClusterInRunListBlock: Out of Memory\n");
    return false;
  }
  // The values were expanded before, so the old list can be freed as soon as the array is filled.
  // A failed allocation above leaves the old list in force.
  std::memcpy(arr, values, bytes);
  if (d->flags & BLK_OWNED_DATA) (void)zkFreeMemory(&d->data);
  d->data = arr;
  d->size = static_cast<u16>(bytes);
  f.capacity = bytes;
  f.runCount = 0;
  d->flags = static_cast<u16>((d->flags & ~BLK_RUN_LIST) | BLK_PLAIN_ARRAY | BLK_OWNED_DATA);
  return true;
}

bool FAT_BLOCKS::SetInArrayBlock(BLOCK_DESCRIPTOR* d, u32 index, u32 value) {
  // Written in place even when the array lies in a shared chunk, as its size does not change.
  static_cast<u32*>(d->data)[index] = value;
  return true;
}

void FAT_BLOCKS::LowerHighestNonEmpty() {
  // The search starts one block below the current value, so the caller must know that the current
  // block is empty or gone.
  u32 b = highestNonEmpty;
  while (b > 0) {
    --b;
    BLOCK_DESCRIPTOR* d = nullptr;
    if (FindBlock(b, &d) == ZK_OK && !(d->flags & BLK_ALL_ZERO)) {
      highestNonEmpty = b;
      return;
    }
  }
  highestNonEmpty = 0;
}

void FAT_BLOCKS::SetNextCluster(u32 entry, u32 value, bool chainHead) {
  if (!loaded) {
    DbgPrintf("SetNextCluster - FAT not in memory\n");
    return;
  }
  // Marks are brought to their 28-bit form, so callers may pass back what GetNextCluster returned,
  // such as 0xFFFFFFF8.
  if (value >= FAT_BAD_CLUSTER) value &= 0x0FFFFFFF;
  if (entry >= entryCount) {
    DbgPrintf("SetNextCluster - Attempting to set cluster %d ValidClusters = %d\n", entry, entryCount);
    return;
  }
  u32 b = entry / FAT_ENTRIES_PER_BLOCK;
  u32 index = entry % FAT_ENTRIES_PER_BLOCK;
  BLOCK_DESCRIPTOR* d = nullptr;
  if (FindBlock(b, &d) != ZK_OK) {
    DbgPrintf("SetNextCluster - Can't locate block %d\n", b);
    return;
  }
  if (index >= d->entries) {
    DbgPrintf("SetNextCluster - Block %d has only %d clusters\n", b, d->entries);
    return;
  }
  u32 old = BlockValue(d, index, nullptr);
  // Setting the same value again leaves the block unmarked, so it causes no write.
  if (old == value) return;
  FAT_BLOCK_FACTS& f = Facts(d);
  bool ok;
  if (d->flags & BLK_ALL_ZERO)
    ok = SetInAllZeroBlock(d, index, value);
  else if (d->flags & BLK_RUN_LIST)
    ok = SetInRunListBlock(d, index, value);
  else if (d->flags & BLK_PLAIN_ARRAY)
    ok = SetInArrayBlock(d, index, value);
  else
    ok = false;
  // When storage for the new value could not be had, the counters, bitmaps and change mark all
  // stay as they were.
  if (!ok) return;
  if (old == 0) --f.freeEntries;
  if (value == 0) ++f.freeEntries;
  if (FatIsBad(old)) --f.badEntries;
  if (FatIsBad(value)) ++f.badEntries;
  // The link bounds only widen here; removing a link does not narrow them. They may be too wide,
  // which costs a search, but they still cover each link in the block.
  if (value != 0 && value < FAT_BAD_CLUSTER) {
    if (f.lowestLink == 0 || value < f.lowestLink) f.lowestLink = value;
    if (value > f.highestLink) f.highestLink = value;
  }
  // With its last entry freed, the block returns to the all-zero form and gives up memory of its
  // own. The caches are reset because they may point to the runs just freed.
  if (f.freeEntries >= d->entries) {
    if (d->flags & BLK_OWNED_DATA) (void)zkFreeMemory(&d->data);
    d->data = nullptr;
    d->size = 0;
    d->flags = static_cast<u16>((d->flags & ~(BLK_RUN_LIST | BLK_PLAIN_ARRAY | BLK_OWNED_DATA)) | BLK_ALL_ZERO);
    f.freeEntries = d->entries;
    f.badEntries = 0;
    f.runCount = 0;
    f.lowestLink = f.highestLink = 0;
    f.capacity = 0;
    ResetCaches();
    if (b == highestNonEmpty) LowerHighestNonEmpty();
  }
  if (entry >= 2 && usedBitmap && chainHeadBitmap) {
    if (value != 0) {
      usedBitmap->SetBit(entry);
      // The target now has a predecessor, so it is no head. When a link is taken away, its former
      // target does not get the bit back here; GetPrevCluster sets it when next asked about that
      // cluster.
      if (value < FAT_BAD_CLUSTER && value >= 2 && value < entryCount) chainHeadBitmap->ClearBit(value);
      if (FatIsBad(value))
        chainHeadBitmap->ClearBit(entry);
      else if (chainHead)
        chainHeadBitmap->SetBit(entry);
      if (b > highestNonEmpty) highestNonEmpty = b;
    } else {
      usedBitmap->ClearBit(entry);
      chainHeadBitmap->ClearBit(entry);
    }
  } else if (value != 0 && b > highestNonEmpty) {
    highestNonEmpty = b;
  }
  d->flags |= BLK_CHANGED;
}

u32 FAT_BLOCKS::SearchBlockForLink(BLOCK_DESCRIPTOR* d, u32 x) {
  if (d->flags & BLK_ALL_ZERO) return FAT_NONE;
  FAT_BLOCK_FACTS& f = Facts(d);
  // Rejects the block without a search when x lies outside the range of links it has held, or when
  // it has had none.
  if (f.lowestLink == 0 || x < f.lowestLink || x > f.highestLink) return FAT_NONE;
  const u32 base = d->blockNumber * FAT_ENTRIES_PER_BLOCK;
  if (d->flags & BLK_RUN_LIST) {
    const FAT_RUN* runs = static_cast<const FAT_RUN*>(d->data);
    for (u32 k = 0; k < f.runCount; ++k) {
      const FAT_RUN& r = runs[k];
      if (r.value == 0 || r.value >= FAT_BAD_CLUSTER) continue;
      // The entry follows from the distance into the run: with base 1024 and a run at 10 of length
      // 5 and value 200, a search for 203 gives 1024 + 10 + 3 = 1037. No expansion is needed.
      if (x >= r.value && x - r.value < r.length) {
        u32 e = base + r.first + (x - r.value);
        if (e >= 2) return e;
      }
    }
    return FAT_NONE;
  }
  if (d->flags & BLK_PLAIN_ARRAY) {
    const u32* v = static_cast<const u32*>(d->data);
    for (u32 i = 0; i < d->entries; ++i)
      if (v[i] == x && base + i >= 2) return base + i;
  }
  return FAT_NONE;
}

u32 FAT_BLOCKS::GetPrevCluster(u32 x) {
  if (!loaded || x == 0 || x >= entryCount || !usedBitmap || !chainHeadBitmap) return 0;
  if (!mapMode && !usedBitmap->IsSet(x)) return 0;
  // A set bit settles the question without a search: nothing links to x.
  if (chainHeadBitmap->IsSet(x)) return 0;
  u32 hit = FAT_NONE;
  BLOCK_DESCRIPTOR* d = prevCacheDesc;
  // The block of the last hit is tried first, since successive questions often concern the same
  // chain.
  if (d) hit = SearchBlockForLink(d, x);
  const u32 own = x / FAT_ENTRIES_PER_BLOCK;
  for (u32 step = 0; hit == FAT_NONE; ++step) {
    // x's own block, then downwards, then upwards to the highest non-empty block.
    u32 b;
    // Links mostly stay close, so the search goes outwards from x's own block. With own = 2 and
    // highestNonEmpty = 4 the order is 2, 1, 0, 3, 4, and step 5 ends it.
    if (step <= own)
      b = own - step;
    else if (own + (step - own) <= highestNonEmpty)
      b = own + (step - own);
    else
      break;
    if (d && d->blockNumber == b) continue;
    BLOCK_DESCRIPTOR* cand = nullptr;
    if (FindBlock(b, &cand) != ZK_OK) continue;
    hit = SearchBlockForLink(cand, x);
    if (hit != FAT_NONE) prevCacheDesc = cand;
  }
  if (hit == FAT_NONE) {
    // No entry links to x, so it is a chain head after all. Recording that spares the next call
    // the search through all blocks.
    chainHeadBitmap->SetBit(x);
    return 0;
  }
  return hit;
}

u32 FAT_BLOCKS::GetNextUsedCluster(u32 from) {
  if (!usedBitmap || from >= entryCount) return FAT_NONE;
  u32 c = usedBitmap->GetNextSet(from);
  // The test also turns the bitmap's "none" value into FAT_NONE. The search includes from itself,
  // so a caller going on passes the last result plus 1.
  return c < entryCount ? c : FAT_NONE;
}

u32 FAT_BLOCKS::GetLastUsedCluster() {
  if (!usedBitmap) return FAT_NONE;
  // Bits 0 and 1 may be set, so a result below 2 means that no cluster is in use.
  return usedBitmap->GetPrevSet(entryCount);
}

u32 FAT_BLOCKS::GetNextFreeCluster(u32 from) {
  if (!usedBitmap || !reservedBitmap) return FAT_NONE;
  while (from < entryCount) {
    u32 c = usedBitmap->GetNextClear(from);
    if (c == BITMAP_NONE || c >= entryCount) return FAT_NONE;
    if (!reservedBitmap->IsSet(c)) return c;
    // Skips the whole reserved stretch, then asks the used map again: with 10 to 19 reserved and
    // 10 found first, the search goes on from 20, which may itself be in use.
    from = reservedBitmap->GetNextClear(c);
    if (from == BITMAP_NONE) return FAT_NONE;
  }
  return FAT_NONE;
}

u32 FAT_BLOCKS::GetNextChainHead(u32 from) {
  if (!chainHeadBitmap || from >= entryCount) return FAT_NONE;
  // Finds only heads whose bit is set. A cluster that lost its predecessor through a change shows
  // up here once GetPrevCluster has been asked about it.
  u32 c = chainHeadBitmap->GetNextSet(from);
  return c < entryCount ? c : FAT_NONE;
}

u32 FAT_BLOCKS::GetNextBadCluster(u32 from) {
  while (from < entryCount) {
    u32 b = from / FAT_ENTRIES_PER_BLOCK;
    if (b > highestNonEmpty) return FAT_NONE;
    BLOCK_DESCRIPTOR* d = nullptr;
    u32 blockEnd = (b + 1) * FAT_ENTRIES_PER_BLOCK;
    // The per-block count of bad entries lets blocks without any be passed over unread.
    if (FindBlock(b, &d) == ZK_OK && Facts(d).badEntries != 0) {
      for (u32 e = from; e < blockEnd && e < entryCount; ++e)
        if (FatIsBad(GetNextCluster(e))) return e;
    }
    from = blockEnd;
  }
  return FAT_NONE;
}

ZKSTATUS FAT_BLOCKS::GetChainLength(u32 start, u32* length) {
  if (length) *length = 0;
  if (start < 2 || start >= entryCount) return ZK_INVALID_CLUSTER;
  const u32 clusters = entryCount - 2;
  u32 count = 0;
  for (u32 c = start;;) {
    if (++count > clusters) return ZK_INVALID_CLUSTER;   // longer than the FAT: a cycle
    u32 v = GetNextCluster(c);
    if (v >= FAT_END_OF_CHAIN) break;
    // A chain must end in an end mark. A free entry, a bad mark or a number outside the table
    // makes it invalid, and length then stays 0.
    if (v < 2 || v >= entryCount || FatIsBad(v)) return ZK_INVALID_CLUSTER;
    c = v;
  }
  if (length) *length = count;
  return ZK_OK;
}

// ---------------------------------------------------------------- counting

u32 FAT_BLOCKS::CountUsedClusters(u32 a, u32 b) {
  // Both ends are counted. A range past the table is cut to the last entry with a warning, so the
  // result covers only entries that exist.
  if (b < a || !usedBitmap) return 0;
  if (a < 2) DbgPrintf("CountUsedClusters Warning - Including the first 2 clusters\n");
  if (b >= entryCount) {
    DbgPrintf("CountUsedClusters Warning - Trying to count beyond the last cluster\n");
    b = entryCount - 1;
  }
  return usedBitmap->GetSetCount(a, b, 0xFFFFFFFF);
}

u32 FAT_BLOCKS::CountReservedClusters(u32 a, u32 b) {
  if (b < a || !reservedBitmap) return 0;
  if (a < 2) DbgPrintf("CountReservedClusters Warning - Including the first 2 clusters\n");
  if (b >= entryCount) {
    DbgPrintf("CountReservedClusters Warning - Trying to count beyond the last cluster\n");
    b = entryCount - 1;
  }
  return reservedBitmap->GetSetCount(a, b, 0xFFFFFFFF);
}

u32 FAT_BLOCKS::CountFreeClusters(u32 a, u32 b) {
  if (b < a || !usedBitmap || !reservedBitmap) return 0;
  if (a < 2) DbgPrintf("CountFreeClusters Warning - Including the first 2 clusters\n");
  if (b >= entryCount) {
    DbgPrintf("CountFreeClusters Warning - Trying to count beyond the last cluster\n");
    b = entryCount - 1;
  }
  // Checked again because cutting b to the last entry may have moved it below a.
  if (b < a) return 0;
  // Free = clear in the used map and not reserved.
  u32 free = 0;
  for (u32 c = usedBitmap->GetNextClear(a); c != BITMAP_NONE && c <= b;) {
    u32 runEnd = usedBitmap->GetNextSet(c);
    // Clear stretches are counted whole. For 2 to 9 with 5 and 6 in use, the stretches 2 to 4 and
    // 7 to 9 give 3 + 3 = 6, less any reserved clusters in them.
    u32 last = (runEnd == BITMAP_NONE || runEnd > b + 1) ? b : runEnd - 1;
    u32 run = last - c + 1;
    free += run - reservedBitmap->GetSetCount(c, last, 0xFFFFFFFF);
    if (last >= b) break;
    c = usedBitmap->GetNextClear(last + 1);
  }
  return free;
}

u32 FAT_BLOCKS::GetFreeTotal() { return entryCount > 2 ? CountFreeClusters(2, entryCount - 1) : 0; }
u32 FAT_BLOCKS::GetUsedTotal() { return entryCount > 2 ? CountUsedClusters(2, entryCount - 1) : 0; }
u32 FAT_BLOCKS::GetReservedTotal() {
  return entryCount > 2 ? CountReservedClusters(2, entryCount - 1) : 0;
}
u32 FAT_BLOCKS::GetChainCount() { return chainHeadBitmap ? chainHeadBitmap->GetTotalSetCount() : 0; }

void FAT_BLOCKS::ReserveClusters(u32 a, u32 b) {
  if (!reservedBitmap) return;
  if (a > b) {
    DbgPrintf("ReserveClusters - Range start is greater than range end\n");
    return;
  }
  // Both ends are included. A reservation affects the free counts and the search for free
  // clusters; the entries themselves, and so what is written to disk, stay unchanged.
  reservedBitmap->SetRange(a, b - a + 1);
}

void FAT_BLOCKS::FreeReservedClusters(u32 a, u32 b) {
  if (!reservedBitmap) return;
  if (a > b) {
    DbgPrintf("FreeReservedClusters - Range start is greater than range end\n");
    return;
  }
  reservedBitmap->ClearRange(a, b - a + 1);
}

void FAT_BLOCKS::FreeRange(u32 a, u32 n) {
  // Each entry goes through SetNextCluster so that counters, bitmaps and change marks follow.
  // Entries past the end of the table are left out.
  for (u32 i = 0; i < n && a + i < entryCount; ++i) SetNextCluster(a + i, 0);
}

// ---------------------------------------------------------------- size and state

ZKSTATUS FAT_BLOCKS::AddEntries(u32 n) {
  if (n == 0) return ZK_OK;
  if (!usedBitmap || !chainHeadBitmap || !reservedBitmap) return ZK_NO_MEMORY;
  // Added in 64 bits, since the sum of two 32-bit counts could wrap and pass as a small table.
  if (static_cast<u64>(entryCount) + n > 0xFFFFFFF0u) return ZK_BAD_PARAMETER;
  const u32 newCount = entryCount + n;
  ZKSTATUS rc = usedBitmap->SetBitCount(newCount);
  if (rc == ZK_OK) rc = chainHeadBitmap->SetBitCount(newCount);
  if (rc == ZK_OK) rc = reservedBitmap->SetBitCount(newCount);
  if (rc != ZK_OK) return rc;
  // New entries are free, so they are neither in use nor chain heads nor reserved.
  usedBitmap->ClearRange(entryCount, n);
  chainHeadBitmap->ClearRange(entryCount, n);
  reservedBitmap->ClearRange(entryCount, n);
  ResetCaches();
  u32 remaining = n;
  // Going from 1,500 entries to 2,500, block 1 holds 476 and takes 548 more, and the other 452 go
  // into a new block 2.
  u32 nextBlock = (entryCount + FAT_ENTRIES_PER_BLOCK - 1) / FAT_ENTRIES_PER_BLOCK;
  if (entryCount % FAT_ENTRIES_PER_BLOCK != 0) {
    // Fill the partial last block with free entries.
    u32 b = entryCount / FAT_ENTRIES_PER_BLOCK;
    BLOCK_DESCRIPTOR* d = nullptr;
    if (FindBlock(b, &d) == ZK_OK) {
      u32 room = FAT_ENTRIES_PER_BLOCK - d->entries;
      u32 k = remaining < room ? remaining : room;
      FAT_BLOCK_FACTS& f = Facts(d);
      if (d->flags & BLK_PLAIN_ARRAY) {
        u32 bytes = (d->entries + k) * 4;
        u32* arr = nullptr;
        if (zkGetMemory(bytes, &arr) != ZK_OK || !arr) return ZK_NO_ROOM_LEFT;
        // The old array has no room for more entries, so a larger one replaces it; zeroing it
        // first makes the added entries free.
        std::memset(arr, 0, bytes);
        std::memcpy(arr, d->data, d->entries * 4);
        if (d->flags & BLK_OWNED_DATA) (void)zkFreeMemory(&d->data);
        d->data = arr;
        d->size = static_cast<u16>(bytes);
        f.capacity = bytes;
        d->flags |= BLK_OWNED_DATA;
      } else if (d->flags & BLK_RUN_LIST) {
        FAT_RUN* runs = static_cast<FAT_RUN*>(d->data);
        FAT_RUN& lastRun = runs[f.runCount - 1];
        // Runs must cover the block without a gap. A free run at the end just grows; otherwise one
        // free run is appended, for which the list may have to move to memory of its own.
        if (lastRun.value == 0) {
          lastRun.length = static_cast<u16>(lastRun.length + k);
        } else {
          u32 need = (f.runCount + 1) * sizeof(FAT_RUN);
          u32 have = (d->flags & BLK_OWNED_DATA) ? f.capacity : d->size;
          if (need > have) {
            FAT_RUN* grown = nullptr;
            if (zkGetMemory(need + 80, &grown) != ZK_OK || !grown) return ZK_NO_ROOM_LEFT;
            std::memcpy(grown, d->data, d->size);
            if (d->flags & BLK_OWNED_DATA) (void)zkFreeMemory(&d->data);
            d->data = grown;
            d->flags |= BLK_OWNED_DATA;
            f.capacity = need + 80;
          }
          static_cast<FAT_RUN*>(d->data)[f.runCount] =
              FAT_RUN{static_cast<u16>(d->entries), static_cast<u16>(k), 0};
          ++f.runCount;
          d->size = static_cast<u16>(need);
        }
      }
      // Raised only now, because the code above still needs the old count as the place where the
      // new entries begin. An all-zero block needs nothing but these counters.
      d->entries = static_cast<u16>(d->entries + k);
      f.freeEntries += k;
      d->flags |= BLK_CHANGED;
      remaining -= k;
    }
  }
  entryCount = newCount;
  // The block bitmap must cover the new numbers before the blocks are added. Added without the
  // loaded flag, they count as changed and are written by the next update.
  rc = SetBlockNumberLimit(entryCount / FAT_ENTRIES_PER_BLOCK + 1);
  if (rc != ZK_OK) return rc;
  while (remaining > 0) {
    u32 k = remaining < FAT_ENTRIES_PER_BLOCK ? remaining : FAT_ENTRIES_PER_BLOCK;
    rc = AddBlock(nextBlock, const_cast<u32*>(kZeroBlock), fatType, static_cast<u16>(k), 0, nullptr);
    if (rc != ZK_OK) return rc;
    ++nextBlock;
    remaining -= k;
  }
  ResetCaches();
  return ZK_OK;
}

void FAT_BLOCKS::RemoveEntries(u32 n) {
  if (n > entryCount) n = entryCount;
  if (n == 0) return;
  const u32 newCount = entryCount - n;
  ResetCaches();
  // Whole blocks past the new end go; a block cut in two keeps its first part only.
  u32 lastBlock = entryCount ? (entryCount - 1) / FAT_ENTRIES_PER_BLOCK : 0;
  // Goes down from the last block. Cutting 2,500 entries to 1,500 deletes block 2 and stops at
  // block 1, of which 476 entries are kept.
  for (u32 b = lastBlock + 1; b-- > 0;) {
    u32 base = b * FAT_ENTRIES_PER_BLOCK;
    if (base < newCount) {
      BLOCK_DESCRIPTOR* d = nullptr;
      u32 keep = newCount - base;
      if (FindBlock(b, &d) == ZK_OK && keep < d->entries) {
        u32 values[FAT_ENTRIES_PER_BLOCK];
        // The values are copied out first because deleting the block takes its descriptor away.
        // Adding it again picks the form and the counters anew for the shorter block.
        BlockValues(d, values);
        (void)BLOCK_STORE::DeleteBlock(b);  // found just above
        u32 savedHighest = highestNonEmpty;
        // Result dropped: a refused re-add (memory only, right after the same block was
        // freed) loses the block's first entries, which a later whole-FAT write would
        // then write as free; the remove has no status to carry it.
        (void)AddBlock(b, values, fatType, static_cast<u16>(keep), 0, nullptr);
        if (highestNonEmpty < savedHighest) highestNonEmpty = savedHighest;
      }
      break;
    }
    (void)DeleteBlock(b);  // a block never stored is already gone
  }
  entryCount = newCount;
  // A map that fails to shrink only keeps clear bits past the end.
  if (usedBitmap) (void)usedBitmap->SetBitCount(newCount ? newCount : 1);
  if (chainHeadBitmap) (void)chainHeadBitmap->SetBitCount(newCount ? newCount : 1);
  if (reservedBitmap) (void)reservedBitmap->SetBitCount(newCount ? newCount : 1);
  u32 blocksLeft = (newCount + FAT_ENTRIES_PER_BLOCK - 1) / FAT_ENTRIES_PER_BLOCK;
  if (highestNonEmpty >= blocksLeft) {
    // Set one past the last block left, because LowerHighestNonEmpty begins one below the current
    // value; so that last block is looked at too.
    highestNonEmpty = blocksLeft;
    LowerHighestNonEmpty();
  }
  ResetCaches();
}

ZKSTATUS FAT_BLOCKS::MakeEmpty(bool asMap) {
  if (!usedBitmap || !chainHeadBitmap || !reservedBitmap) return ZK_NO_MEMORY;
  // Clears the block store alone, not through ClearFat, so reserved clusters stay reserved.
  if (blockCount) BLOCK_STORE::Clear();
  ResetCaches();
  if (entryCount > 2) {
    chainHeadBitmap->ClearRange(2, entryCount - 2);
    usedBitmap->ClearRange(2, entryCount - 2);
  }
  const u32 blocks = (entryCount + FAT_ENTRIES_PER_BLOCK - 1) / FAT_ENTRIES_PER_BLOCK;
  for (u32 b = 0; b < blocks; ++b) {
    u32 k = b + 1 == blocks ? entryCount - b * FAT_ENTRIES_PER_BLOCK : FAT_ENTRIES_PER_BLOCK;
    // Every block is stored as all zero and marked changed, so a later update writes the emptied
    // table to disk.
    ZKSTATUS rc = AddBlock(b, const_cast<u32*>(kZeroBlock), fatType, static_cast<u16>(k), 0, nullptr);
    if (rc != ZK_OK) return rc;
  }
  highestNonEmpty = 0;
  loaded = true;
  if (asMap) {
    mapMode = true;
    // This must follow the AddBlock calls, which clear the head bits of free entries. In a map
    // every entry starts without a predecessor, and GetPrevCluster does not ask the used bits.
    if (entryCount > 2) chainHeadBitmap->SetRange(2, entryCount - 2);
    usedBitmap->ClearRange(0, 2);
  }
  return ZK_OK;
}

void FAT_BLOCKS::ClearFat() {
  BLOCK_STORE::Clear();
  if (entryCount > 2 && chainHeadBitmap && usedBitmap && reservedBitmap) {
    // Restores the maps to their state after construction, with all heads possible, as the next
    // load needs it. Reservations go as well.
    chainHeadBitmap->SetRange(2, entryCount - 2);
    usedBitmap->ClearRange(2, entryCount - 2);
    reservedBitmap->ClearRange(2, entryCount - 2);
  }
  highestNonEmpty = 0;
  ResetCaches();
  loaded = false;
}

ZKSTATUS FAT_BLOCKS::CopyUsedClustBmp(USAGE_BITMAP* dest) {
  if (!dest || !usedBitmap || dest->GetBitCount() < usedBitmap->GetBitCount()) {
    DbgPrintf("ERROR - FAT_BLOCKS::CopyUsedClustBmp: Destination bitmap is smaller than the source bitmap.\n");
    return ZK_BAD_PARAMETER;
  }
  const u32 bits = usedBitmap->GetBitCount();
  // Bits of a larger destination beyond the source's size are left alone. The set bits are copied
  // a stretch at a time, and a stretch with no clear bit after it ends at the bit count.
  dest->ClearRange(0, bits);
  for (u32 c = usedBitmap->GetNextSet(0); c != BITMAP_NONE && c < bits;) {
    u32 end = usedBitmap->GetNextClear(c);
    if (end == BITMAP_NONE || end > bits) end = bits;
    dest->SetRange(c, end - c);
    if (end >= bits) break;
    c = usedBitmap->GetNextSet(end);
  }
  return ZK_OK;
}

// ---------------------------------------------------------------- verification

ZKSTATUS FAT_BLOCKS::CheckBlock(u32 n, u8* summary) {
  DbgPrintf("Checking Block #%d\n", n);
  BLOCK_DESCRIPTOR* d = nullptr;
  if (FindBlock(n, &d) != ZK_OK) {
    DbgPrintf("CheckBlock Error: block %d not found\n", n);
    return ZK_CHECK_BLOCK_NOT_FOUND;
  }
  FAT_BLOCK_FACTS& f = Facts(d);
  if (summary) {
    // The summary buffer must hold 26 bytes: block number (4), flags, entries and size (2 each),
    // then the free, bad and run counts and the lowest link (4 each).
    std::memset(summary, 0, 26);
    u32 words[] = {d->blockNumber, f.freeEntries, f.badEntries, f.runCount, f.lowestLink};
    std::memcpy(summary, &words[0], 4);
    std::memcpy(summary + 4, &d->flags, 2);
    std::memcpy(summary + 6, &d->entries, 2);
    std::memcpy(summary + 8, &d->size, 2);
    std::memcpy(summary + 10, &words[1], 16);
  }
  if (d->blockNumber != n) {
    DbgPrintf("CheckBlock Error: found block %d for %d\n", d->blockNumber, n);
    return ZK_CHECK_BLOCK;
  }
  const u32 blocks = (entryCount + FAT_ENTRIES_PER_BLOCK - 1) / FAT_ENTRIES_PER_BLOCK;
  // Entry numbers are turned into block and index by plain division, so a short block anywhere but
  // at the end would misplace the entries after it.
  if (n + 1 < blocks && d->entries != FAT_ENTRIES_PER_BLOCK) {
    DbgPrintf("CheckBlock Error: block %d is neither last nor full (%d entries)\n", n, d->entries);
    return ZK_CHECK_BLOCK_NOT_FULL;
  }
  if (f.freeEntries > d->entries) {
    DbgPrintf("CheckBlock Error: block %d has more free entries than entries\n", n);
    return ZK_CHECK_BLOCK_FREE_PAST_ENTRIES;
  }
  if (d->flags & BLK_ALL_ZERO) {
    DbgPrintf("Block %d: all zero\n", n);
    if (d->size != 0) {
      DbgPrintf("CheckBlock Error: all-zero block %d has size %d\n", n, d->size);
      return ZK_CHECK_BLOCK_ZERO_SIZE;
    }
    if (f.freeEntries != d->entries) {
      DbgPrintf("CheckBlock Error: all-zero block %d counts %d free of %d\n", n, f.freeEntries, d->entries);
      return ZK_CHECK_BLOCK_ZERO_FREE;
    }
    return ZK_OK;
  }
  u32 values[FAT_ENTRIES_PER_BLOCK];
  u32 free = 0;
  if (d->flags & BLK_RUN_LIST) {
    DbgPrintf("Block %d: run list of %d runs\n", n, f.runCount);
    const FAT_RUN* runs = static_cast<const FAT_RUN*>(d->data);
    u32 covered = 0, runFree = 0;
    for (u32 k = 0; k < f.runCount; ++k) {
      // Each run must begin where the one before ended. A gap or overlap stops the count, and the
      // coverage test below then fails.
      if (runs[k].first != covered) break;
      covered += runs[k].length;
      if (runs[k].value == 0) runFree += runs[k].length;
    }
    if (covered != d->entries) {
      DbgPrintf("CheckBlock Error: run list of block %d covers %d of %d entries\n", n, covered, d->entries);
      return ZK_CHECK_BLOCK_RUN_ENTRIES;
    }
    if (runFree != f.freeEntries) {
      DbgPrintf("CheckBlock Error: run list of block %d has %d free entries, counted %d\n", n, runFree, f.freeEntries);
      return ZK_CHECK_BLOCK_RUN_FREE;
    }
  } else if (d->flags & BLK_PLAIN_ARRAY) {
    DbgPrintf("Block %d: plain array\n", n);
    if (d->size != d->entries * 4 && !((d->flags & BLK_OWNED_DATA) && d->size >= d->entries * 4)) {
      DbgPrintf("CheckBlock Error: array of block %d has size %d for %d entries\n", n, d->size, d->entries);
      return ZK_CHECK_BLOCK_ARRAY_SIZE;
    }
  } else {
    DbgPrintf("CheckBlock Error: block %d has no known form (flags 0x%x)\n", n, d->flags);
    return ZK_CHECK_BLOCK_FORM;
  }
  // Counts the free entries again from the expanded values, independent of the stored form, and
  // compares them with the counter that SetNextCluster keeps.
  BlockValues(d, values);
  for (u32 i = 0; i < d->entries; ++i)
    if (values[i] == 0) ++free;
  if (free != f.freeEntries) {
    DbgPrintf("CheckBlock Error: block %d has %d free entries, counted %d\n", n, free, f.freeEntries);
    return ZK_CHECK_BLOCK_FREE_COUNT;
  }
  if ((f.lowestLink != 0 && f.lowestLink >= FAT_BAD_CLUSTER) || f.highestLink >= FAT_BAD_CLUSTER) {
    DbgPrintf("CheckBlock Error: block %d links %d..%d beyond the entry count\n", n, f.lowestLink, f.highestLink);
    return ZK_CHECK_BLOCK_LINKS;
  }
  return ZK_OK;
}

u32 FAT_BLOCKS::CheckStructure() {
  // A result of 0 means that no contradiction was found, or that there was nothing to check.
  if (!loaded || !usedBitmap || !chainHeadBitmap || !reservedBitmap || entryCount < 2) return 0;
  // Each cluster must be in exactly one of the three counts; the 2 stands for entries 0 and 1. A
  // cluster both used and reserved makes the sum too large.
  if (static_cast<u64>(GetUsedTotal()) + GetFreeTotal() + GetReservedTotal() + 2 != entryCount) {
    DbgPrintf("Corrupt FAT_BLOCKS structure 1\n");
    return 1;
  }
  const u32 blocks = (entryCount + FAT_ENTRIES_PER_BLOCK - 1) / FAT_ENTRIES_PER_BLOCK;
  for (u32 b = 0; b < blocks; ++b) {
    // The blocks are checked before the entry walk below, which reads its values through them.
    if (CheckBlock(b, nullptr) != ZK_OK) {
      DbgPrintf("Corrupt FAT_BLOCKS structure 7\n");
      return 7;
    }
  }
  USAGE_BITMAP linked;
  if (linked.Create(entryCount, false) != ZK_OK) return 0;
  for (u32 e = 2; e < entryCount; ++e) {
    u32 v = GetNextCluster(e);
    if (v != 0 && !usedBitmap->IsSet(e)) {
      DbgPrintf("Corrupt FAT_BLOCKS structure 2\n");
      return 2;
    }
    if (v == 0 && usedBitmap->IsSet(e)) {
      DbgPrintf("Corrupt FAT_BLOCKS structure 3\n");
      return 3;
    }
    if (v == 0 && chainHeadBitmap->IsSet(e)) {
      DbgPrintf("Corrupt FAT_BLOCKS structure 4\n");
      return 4;
    }
    if (FatIsBad(v) && chainHeadBitmap->IsSet(e)) {
      DbgPrintf("Corrupt FAT_BLOCKS structure 5\n");
      return 5;
    }
    if (v >= 2 && v < entryCount) {
      // Two entries naming the same cluster are only logged: that is damage in the file system's
      // data, not in these structures.
      if (linked.IsSet(v)) DbgPrintf("Cross-linked cluster chain at %d->%d\n", e, v);
      linked.SetBit(v);
    }
  }
  // Needs a second pass, because the entry that links to e may come after it. The opposite case,
  // no link and no head bit, is allowed, since GetPrevCluster sets that bit late.
  for (u32 e = 2; e < entryCount; ++e) {
    if (linked.IsSet(e) && chainHeadBitmap->IsSet(e)) {
      DbgPrintf("Corrupt FAT_BLOCKS structure 6\n");
      return 6;
    }
  }
  return 0;
}
