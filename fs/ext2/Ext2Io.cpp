// "Zk I/O Manager": libext2fs block transfers as logical I/O on the partition of the
// volume that was named last, with a cache of the blocks as the disk holds them and
// the remapping a resize uses to send blocks to their new places.
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <unordered_map>
#include <vector>

#include "engine/core/Switches.h"
#include "engine/disk/Cache.h"
#include "engine/disk/Disk.h"
#include "engine/disk/LogIO.h"
#include "engine/disk/PI.h"
#include "fs/ext2/Ext2Fs.h"
#include "fs/ext2/Ext2Internal.h"

namespace {

constexpr errcode_t kChannelMagic = EXT2_ET_MAGIC_IO_CHANNEL;        // 0x7F2BB705
constexpr errcode_t kPrivateMagic = EXT2_ET_MAGIC_UNIX_IO_CHANNEL;   // 0x7F2BB70E
constexpr errcode_t kPartialTooLong = EXT2_ET_INVALID_ARGUMENT;      // 0x7F2BB747

EXT2_FILESYSTEM* g_current = nullptr;
// File data read or written, while an EXT2_DATA_SCOPE says so.
bool g_data[2] = {false, false};

bool g_remapOn = false;
EXT2_EXTENT* g_remapFrom = nullptr;
EXT2_EXTENT* g_remapTo = nullptr;
// Changes with every switch of the remap state: a block cached under another state
// may hold what lived at its other place.
u32 g_remapGeneration = 0;

// Blocks as the disk holds them, as last read or written one at a time through the
// channel: the library reads its bitmaps, descriptors, inode-table and directory
// blocks again and again, and writes many of them back unchanged at each flush (the
// bitmaps of every group). A write of what the disk already holds is left out, which
// changes no byte on the disk and no order among the writes that do change it. A
// write to any disk by anything else (another channel, another file system) empties
// the cache, as does a switch of the remap state.
class EXT2_BLOCK_CACHE {
 public:
  // The library's superblock writes switch the channel to 1 KiB blocks and back: a
  // smaller size keeps what is held in the larger one, a larger size starts anew.
  void SetBlockSize(u32 size) {
    if (size <= blockSize && !tags.empty()) return;
    Clear();
    blockSize = size;
    capacity = static_cast<u32>(kBytes / size);
  }
  u32 BlockSize() const { return blockSize; }
  // Empties it when the disk may have changed under it.
  void Check() {
    if (writesSeen != phyWriteCount() || generation != g_remapGeneration) {
      Clear();
      writesSeen = phyWriteCount();
      generation = g_remapGeneration;
    }
  }
  const char* Find(u64 block) const {
    auto it = slots.find(block);
    return it == slots.end() ? nullptr : At(it->second);
  }
  void Put(u64 block, const void* bytes) {
    auto it = slots.find(block);
    u32 slot;
    if (it != slots.end()) {
      slot = it->second;
    } else if (tags.size() < capacity) {
      slot = static_cast<u32>(tags.size());
      // Room comes a chunk at a time: a growing buffer would be copied, and held
      // twice while it is, at each step. Without room the block is not kept.
      if (slot % kChunkBlocks == 0) {
        char* chunk = new (std::nothrow) char[static_cast<size_t>(kChunkBlocks) * blockSize];
        if (!chunk) return;
        chunks.emplace_back(chunk);
      }
      tags.push_back(block);
      slots.emplace(block, slot);
    } else {
      // Oldest first out: the library's working set is small, a sweep is not.
      slot = next;
      next = next + 1 == capacity ? 0 : next + 1;
      if (tags[slot] != kNone) slots.erase(tags[slot]);
      tags[slot] = block;
      slots.emplace(block, slot);
    }
    std::memcpy(At(slot), bytes, blockSize);
  }
  // Blocks [block, block + count) of size bs were written with bytes, or may hold
  // anything (null).
  void Written(u64 block, u64 count, u32 bs, const char* bytes) {
    if (slots.empty()) return;
    if (bs != blockSize) {
      const u64 first = block * bs / blockSize, end = ((block + count) * bs + blockSize - 1) / blockSize;
      block = first;
      count = end - first;
      bytes = nullptr;
    }
    for (u64 i = 0; i < count; ++i) {
      auto it = slots.find(block + i);
      if (it == slots.end()) continue;
      if (bytes) {
        std::memcpy(At(it->second), bytes + i * blockSize, blockSize);
      } else {
        tags[it->second] = kNone;
        slots.erase(it);
      }
    }
  }
  // Around a transfer of the channel's own: its disk writes keep the cache.
  void After(u64 before) {
    if (writesSeen == before) writesSeen = phyWriteCount();
  }
  void Clear() {
    slots.clear();
    tags.clear();
    chunks.clear();
    next = 0;
  }

 private:
  // A walk reuses what it read last (a directory's inodes as its files are opened).
  // A larger cache held more of a big tree's early blocks without saving reads: at
  // 4 MiB a copy of 50,000 files made 0.3% fewer transfers and held 3 MiB more.
  static constexpr size_t kBytes = 1u << 20;
  static constexpr u32 kChunkBlocks = 64;
  static constexpr u64 kNone = ~0ull;
  char* At(u32 slot) const {
    return chunks[slot / kChunkBlocks].get() + static_cast<size_t>(slot % kChunkBlocks) * blockSize;
  }
  u32 blockSize = 1024;
  u32 capacity = kBytes / 1024;
  u32 next = 0;
  u64 writesSeen = 0;
  u32 generation = 0;
  std::unordered_map<u64, u32> slots;
  std::vector<u64> tags;
  std::vector<std::unique_ptr<char[]>> chunks;
};

// How the next single-block write may pass the held blocks (EXT2_WRITE_ORDER_SCOPE).
EXT2_WRITE_ORDER g_order = EXT2_WRITE_ORDER::IN_TURN;
blk64_t g_orderAfter = 0;

struct EXT2_HELD_BLOCK {
  u64 block = 0;
  std::vector<char> bytes;
};

struct EXT2_IO_PRIVATE {
  errcode_t magic = kPrivateMagic;
  EXT2_FILESYSTEM* volume = nullptr;
  char* cache = nullptr;   // one block: a partial-block transfer's whole block
  EXT2_BLOCK_CACHE blocks;
  // Blocks written, not yet on the disk, while the volume allows it: one written again
  // at once (an inode its file's size, times and mode change one after another) reaches
  // the disk once, with its last bytes. Normally only the last block written is held,
  // and it goes before any other write, so the disk sees the writes in their order. A
  // new name's directory block may be held after its inode's block (both go in that
  // order), and a block nothing on the disk names may go ahead of them (see
  // EXT2_WRITE_ORDER_SCOPE). They all go at every flush.
  static constexpr size_t kMostHeld = 2;
  EXT2_HELD_BLOCK held[kMostHeld];
  size_t heldCount = 0;
  EXT2_HELD_BLOCK* FindHeld(u64 block) {
    for (size_t i = 0; i < heldCount; ++i)
      if (held[i].block == block) return &held[i];
    return nullptr;
  }
  void Hold(u64 block, const char* data, u32 bs) {
    EXT2_HELD_BLOCK& h = held[heldCount++];
    h.block = block;
    h.bytes.assign(data, data + bs);
  }
};

errcode_t WriteNow(EXT2_IO_PRIVATE* p, u64 block, u64 blocks, u32 bs, const char* data, bool keep = true);

// The held blocks go to the disk, in their order; after a failure the rest stay off
// it (a name never goes without its inode), and none of them is held any longer.
errcode_t WriteHeld(EXT2_IO_PRIVATE* p) {
  const size_t n = p->heldCount;
  p->heldCount = 0;
  for (size_t i = 0; i < n; ++i) {
    EXT2_HELD_BLOCK& h = p->held[i];
    p->blocks.Check();
    const char* disk = p->blocks.Find(h.block);
    if (disk && std::memcmp(disk, h.bytes.data(), h.bytes.size()) == 0) continue;
    errcode_t rc = WriteNow(p, h.block, 1, p->blocks.BlockSize(), h.bytes.data());
    if (rc) return rc;
  }
  return 0;
}

errcode_t Check(io_channel ch, EXT2_IO_PRIVATE** priv) {
  if (ch->magic != kChannelMagic) return kChannelMagic;
  auto* p = static_cast<EXT2_IO_PRIVATE*>(ch->private_data);
  if (!p || p->magic != kPrivateMagic) return kPrivateMagic;
  *priv = p;
  return 0;
}

bool InFromList(u64 first, u64 count) {
  for (const EXT2_EXTENT* e = g_remapFrom; e; e = e->next) {
    const u64 a = e->first, b = static_cast<u64>(e->first) + e->count;
    if (first < b && first + count > a) return true;
  }
  return false;
}

bool RemapApplies(u64 block, u64 count) {
  return g_remapOn && g_remapFrom && g_remapTo && InFromList(block, count);
}

// One logical transfer of whole blocks. Block numbers and sector counts are taken
// in 64 bits: a block past the partition is refused, never wrapped onto low sectors.
errcode_t Transfer(EXT2_IO_PRIVATE* p, u64 block, u64 blocks, u32 spb, void* buffer, bool write) {
  const u64 sector = block * spb;
  const u64 count = blocks * spb;
  PART_INFO* pi = p->volume->pi;
  if (!pi || sector + count > pi->NumSects || count > 0xFFFFFFFFull) return ZK_OUT_OF_RANGE;
  const u32 h = static_cast<u32>(p->volume->handle);
  if (p->volume->handle < 0) return ZK_OUT_OF_RANGE;
  ZKSTATUS rc = write ? zkLogWrite(h, static_cast<u32>(sector), buffer, static_cast<u32>(count))
                      : zkLogRead(h, static_cast<u32>(sector), buffer, static_cast<u32>(count));
  return rc;
}

// A transfer that goes through the remap lists: runs of consecutive target blocks.
errcode_t RemappedTransfer(EXT2_IO_PRIVATE* p, u64 block, u64 blocks, u32 spb, u32 blockSize,
                           char* buffer, bool write) {
  if (blocks < 2) return Transfer(p, ext2RemapBlock(static_cast<u32>(block)), 1, spb, buffer, write);
  u64 i = 0;
  while (i < blocks) {
    const u64 start = ext2RemapBlock(static_cast<u32>(block + i));
    u64 run = 1;
    while (i + run < blocks && ext2RemapBlock(static_cast<u32>(block + i + run)) == start + run) ++run;
    errcode_t rc = Transfer(p, start, run, spb, buffer + i * blockSize, write);
    if (rc) return rc;
    i += run;
  }
  return 0;
}

errcode_t Move(EXT2_IO_PRIVATE* p, u64 block, u64 blocks, u32 blockSize, char* buffer, bool write) {
  const u32 spb = blockSize / 512;
  if (spb == 0) return kPartialTooLong;
  if (RemapApplies(block, blocks)) return RemappedTransfer(p, block, blocks, spb, blockSize, buffer, write);
  return Transfer(p, block, blocks, spb, buffer, write);
}

errcode_t Open(const char* name, int, io_channel* out) {
  if (!out) return 0;
  if (!name || !g_current || std::strcmp(name, g_current->DeviceName()) != 0)
    return EXT2_ET_BAD_DEVICE_NAME;
  auto* ch = static_cast<io_channel>(std::calloc(1, sizeof(struct_io_channel)));
  auto* p = new (std::nothrow) EXT2_IO_PRIVATE;
  char* copy = static_cast<char*>(std::malloc(std::strlen(name) + 1));
  char* cache = static_cast<char*>(std::malloc(1024));
  if (!ch || !p || !copy || !cache) {
    std::free(ch);
    delete p;
    std::free(copy);
    std::free(cache);
    return EXT2_ET_NO_MEMORY;
  }
  std::strcpy(copy, name);
  ch->magic = kChannelMagic;
  ch->manager = ext2IoManager();
  ch->name = copy;
  ch->block_size = 1024;
  ch->refcount = 1;
  ch->private_data = p;
  p->volume = g_current;
  p->cache = cache;
  p->blocks.SetBlockSize(1024);
  *out = ch;
  return 0;
}

errcode_t Close(io_channel ch) {
  if (!ch) return 0;
  EXT2_IO_PRIVATE* p = nullptr;
  errcode_t rc = Check(ch, &p);
  if (rc) return rc;
  if (--ch->refcount > 0) return 0;
  rc = WriteHeld(p);
  std::free(p->cache);
  delete p;
  std::free(ch->name);
  std::free(ch);
  return rc;
}

errcode_t SetBlockSize(io_channel ch, int size) {
  if (!ch) return 0;
  EXT2_IO_PRIVATE* p = nullptr;
  errcode_t rc = Check(ch, &p);
  if (rc) return rc;
  if (size == ch->block_size) return 0;
  if (size < 512 || size > 65536 || size % 512) return kPartialTooLong;
  rc = WriteHeld(p);
  if (rc) return rc;
  p->blocks.SetBlockSize(static_cast<u32>(size));
  char* cache = static_cast<char*>(std::realloc(p->cache, static_cast<size_t>(size)));
  if (!cache) return EXT2_ET_NO_MEMORY;
  p->cache = cache;
  ch->block_size = size;
  return 0;
}

// Runs of blocks are an inode-table scan or file data, moved once: they pass the
// sector cache, whose copying costs more than the transfer.
errcode_t MoveRun(EXT2_IO_PRIVATE* p, u64 block, u64 blocks, u32 bs, char* data, bool write) {
  if (blocks < 2) return Move(p, block, blocks, bs, data, write);
  PHY_BULK_SCOPE bulk;
  return Move(p, block, blocks, bs, data, write);
}

// Reads whole blocks; a single block comes from the cache when it holds it, else
// from the disk into the cache. The cache is left aside while remapping is on.
errcode_t ReadBlocks(EXT2_IO_PRIVATE* p, u64 block, u64 blocks, u32 bs, char* data) {
  const bool cached = !g_remapOn && blocks == 1 && bs == p->blocks.BlockSize();
  if (p->heldCount) {
    if (cached) {
      if (const EXT2_HELD_BLOCK* h = p->FindHeld(block)) {
        std::memcpy(data, h->bytes.data(), bs);
        return 0;
      }
    }
    // A read over a held block in another form finds it on the disk.
    const u64 hb = p->blocks.BlockSize();
    for (size_t i = 0; i < p->heldCount; ++i) {
      const u64 at = p->held[i].block;
      if (block * bs < (at + 1) * hb && at * hb < (block + blocks) * bs) {
        errcode_t rc = WriteHeld(p);
        if (rc) return rc;
        break;
      }
    }
  }
  if (cached) {
    p->blocks.Check();
    if (const char* held = p->blocks.Find(block)) {
      std::memcpy(data, held, bs);
      return 0;
    }
  }
  // File data read once: the sector cache takes no copy either.
  std::optional<DISK_CACHE::READS_PASS> pass;
  if (g_data[false]) pass.emplace();
  errcode_t rc = MoveRun(p, block, blocks, bs, data, false);
  pass.reset();
  // Under IRE a sector that failed reads as zeros that the disk does not hold.
  if (rc == 0 && cached && !g_data[false] && !SwIsSet(SW_IRE)) p->blocks.Put(block, data);
  return rc;
}

// Writes whole blocks; a single block the disk is known to hold already is not
// written again.
errcode_t WriteBlocks(EXT2_IO_PRIVATE* p, u64 block, u64 blocks, u32 bs, const char* data) {
  const bool cached = !g_remapOn && blocks == 1 && bs == p->blocks.BlockSize();
  // The way the scope asked for holds for one write only.
  const EXT2_WRITE_ORDER order = cached ? g_order : EXT2_WRITE_ORDER::IN_TURN;
  g_order = EXT2_WRITE_ORDER::IN_TURN;
  p->blocks.Check();
  if (cached) {
    if (EXT2_HELD_BLOCK* h = p->FindHeld(block)) {
      std::memcpy(h->bytes.data(), data, bs);
      return 0;
    }
    const char* disk = p->blocks.Find(block);
    if (disk && std::memcmp(disk, data, bs) == 0) return 0;
    // Nothing on the disk names the block: what is held may follow it.
    if (order == EXT2_WRITE_ORDER::UNNAMED) return WriteNow(p, block, blocks, bs, data, !g_data[true]);
    // A new name behind its inode, held alone: the two reach the disk in that order.
    if (order == EXT2_WRITE_ORDER::AFTER_HELD && p->volume->WriteBehind() && p->heldCount == 1 &&
        p->held[0].block == g_orderAfter) {
      p->Hold(block, data, bs);
      return 0;
    }
  }
  // Every other write that reaches the disk comes after the held ones.
  errcode_t heldRc = WriteHeld(p);
  if (heldRc) return heldRc;
  if (cached && p->volume->WriteBehind()) {
    p->Hold(block, data, bs);
    return 0;
  }
  return WriteNow(p, block, blocks, bs, data, !g_data[true]);
}

// Writes whole blocks to the disk, and keeps the cache what the disk holds. A block
// not to keep (file data) updates the copies the caches hold and adds none.
errcode_t WriteNow(EXT2_IO_PRIVATE* p, u64 block, u64 blocks, u32 bs, const char* data, bool keep) {
  const bool single = !g_remapOn && blocks == 1 && bs == p->blocks.BlockSize();
  const bool cached = single && keep;
  p->blocks.Check();
  const u64 before = phyWriteCount();
  // A block this cache keeps, or file data: the sector cache takes no copy of its own.
  std::optional<DISK_CACHE::WRITES_PASS> pass;
  if (single) pass.emplace();
  errcode_t rc = MoveRun(p, block, blocks, bs, const_cast<char*>(data), true);
  pass.reset();
  p->blocks.After(before);
  if (rc != 0) {
    // What the disk holds of those blocks is no longer known.
    p->blocks.Written(block, blocks, bs, nullptr);
  } else if (cached) {
    p->blocks.Put(block, data);
  } else {
    p->blocks.Written(block, blocks, bs, data);
  }
  return rc;
}

errcode_t Read64(io_channel ch, unsigned long long block, int count, void* data) {
  if (!ch || !data || count == 0) return 0;
  EXT2_IO_PRIVATE* p = nullptr;
  errcode_t rc = Check(ch, &p);
  if (rc) return rc;
  const u32 bs = static_cast<u32>(ch->block_size);
  size_t bytes;
  if (count < 0) {
    bytes = static_cast<size_t>(-static_cast<s64>(count));
    if (bytes > bs) return kPartialTooLong;
    rc = ReadBlocks(p, block, 1, bs, p->cache);
    if (rc == 0) {
      std::memcpy(data, p->cache, bytes);
      return 0;
    }
  } else {
    bytes = static_cast<size_t>(count) * bs;
    rc = ReadBlocks(p, block, static_cast<u64>(count), bs, static_cast<char*>(data));
    if (rc == 0) return 0;
  }
  std::memset(data, 0, bytes);
  if (ch->read_error) return ch->read_error(ch, static_cast<unsigned long>(block), count, data, bytes, 0, rc);
  return rc;
}

errcode_t Write64(io_channel ch, unsigned long long block, int count, const void* data) {
  if (!ch || !data || count == 0) return 0;
  EXT2_IO_PRIVATE* p = nullptr;
  errcode_t rc = Check(ch, &p);
  if (rc) return rc;
  // A volume mounted read-only never reaches the disk, whatever the library asks.
  if (p->volume->ReadOnly()) return ZK_WRITE_PROTECTED;
  const u32 bs = static_cast<u32>(ch->block_size);
  size_t bytes;
  if (count < 0) {
    bytes = static_cast<size_t>(-static_cast<s64>(count));
    if (bytes > bs) return kPartialTooLong;
    rc = ReadBlocks(p, block, 1, bs, p->cache);
    if (rc == 0) {
      std::memcpy(p->cache, data, bytes);
      rc = WriteBlocks(p, block, 1, bs, p->cache);
      if (rc == 0) return 0;
    }
  } else {
    bytes = static_cast<size_t>(count) * bs;
    rc = WriteBlocks(p, block, static_cast<u64>(count), bs, static_cast<const char*>(data));
    if (rc == 0) return 0;
  }
  if (ch->write_error)
    return ch->write_error(ch, static_cast<unsigned long>(block), count, data, bytes, 0, rc);
  return rc;
}

errcode_t Read(io_channel ch, unsigned long block, int count, void* data) {
  return Read64(ch, block, count, data);
}

errcode_t Write(io_channel ch, unsigned long block, int count, const void* data) {
  return Write64(ch, block, count, data);
}

errcode_t Flush(io_channel ch) {
  if (!ch) return 0;
  EXT2_IO_PRIVATE* p = nullptr;
  errcode_t rc = Check(ch, &p);
  return rc ? rc : WriteHeld(p);
}

struct_io_manager MakeManager() {
  struct_io_manager m{};
  m.magic = EXT2_ET_MAGIC_IO_MANAGER;
  m.name = "Zk I/O Manager";
  m.open = Open;
  m.close = Close;
  m.set_blksize = SetBlockSize;
  m.read_blk = Read;
  m.write_blk = Write;
  m.flush = Flush;
  m.read_blk64 = Read64;
  m.write_blk64 = Write64;
  return m;
}

struct_io_manager g_manager = MakeManager();

}  // namespace

io_manager ext2IoManager() { return &g_manager; }

template <bool Writes>
EXT2_DATA_SCOPE<Writes>::EXT2_DATA_SCOPE(bool on) : previous(g_data[Writes]) {
  g_data[Writes] = previous || on;
}
template <bool Writes>
EXT2_DATA_SCOPE<Writes>::~EXT2_DATA_SCOPE() {
  g_data[Writes] = previous;
}
template class EXT2_DATA_SCOPE<false>;
template class EXT2_DATA_SCOPE<true>;

EXT2_WRITE_ORDER_SCOPE::EXT2_WRITE_ORDER_SCOPE(EXT2_WRITE_ORDER order, blk64_t after) {
  g_order = order;
  g_orderAfter = after;
}
EXT2_WRITE_ORDER_SCOPE::~EXT2_WRITE_ORDER_SCOPE() { g_order = EXT2_WRITE_ORDER::IN_TURN; }

void ext2SetCurrentVolume(EXT2_FILESYSTEM* v) { g_current = v; }

void ext2ForgetVolume(EXT2_FILESYSTEM* v) {
  if (g_current == v) g_current = nullptr;
}

void ext2SetRemap(bool on, EXT2_EXTENT* from, EXT2_EXTENT* to) {
  ++g_remapGeneration;
  g_remapOn = on;
  g_remapFrom = from;
  g_remapTo = to;
}

bool ext2RemapActive() { return g_remapOn && g_remapFrom && g_remapTo; }

u32 ext2RemapBlock(u32 block) {
  if (!g_remapFrom || !g_remapTo) return block;
  u64 position = 0;
  bool found = false;
  for (const EXT2_EXTENT* e = g_remapFrom; e; e = e->next) {
    if (block >= e->first && static_cast<u64>(block) < static_cast<u64>(e->first) + e->count) {
      position += block - e->first;
      found = true;
      break;
    }
    position += e->count;
  }
  if (!found) return block;
  u64 before = 0;
  for (const EXT2_EXTENT* e = g_remapTo; e; e = e->next) {
    if (position < before + e->count) return static_cast<u32>(e->first + (position - before));
    before += e->count;
  }
  return block;
}
