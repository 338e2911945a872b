// "Zk I/O Manager": libext2fs block transfers as logical I/O on the partition of the
// volume that was named last, with a one-block cache and the remapping a resize
// uses to send blocks to their new places.
#include <cstdlib>
#include <cstring>

#include "engine/disk/LogIO.h"
#include "engine/disk/PI.h"
#include "fs/ext2/Ext2Fs.h"
#include "fs/ext2/Ext2Internal.h"

namespace {

constexpr errcode_t kChannelMagic = EXT2_ET_MAGIC_IO_CHANNEL;        // 0x7F2BB705
constexpr errcode_t kPrivateMagic = EXT2_ET_MAGIC_UNIX_IO_CHANNEL;   // 0x7F2BB70E
constexpr errcode_t kPartialTooLong = EXT2_ET_INVALID_ARGUMENT;      // 0x7F2BB747

struct EXT2_IO_PRIVATE {
  errcode_t magic;
  EXT2_FILESYSTEM* volume;
  char* cache;
  s64 cachedBlock;
  u32 generation;   // the remap state the cached block was read under
};

EXT2_FILESYSTEM* g_current = nullptr;

bool g_remapOn = false;
EXT2_EXTENT* g_remapFrom = nullptr;
EXT2_EXTENT* g_remapTo = nullptr;
// Changes with every switch of the remap state: a block cached under another state
// may hold what lived at its other place.
u32 g_remapGeneration = 0;

bool Cached(const EXT2_IO_PRIVATE* p, u64 block) {
  return p->cachedBlock >= 0 && static_cast<u64>(p->cachedBlock) == block &&
         p->generation == g_remapGeneration;
}

void Remember(EXT2_IO_PRIVATE* p, u64 block) {
  p->cachedBlock = static_cast<s64>(block);
  p->generation = g_remapGeneration;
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
  if (!pi || sector + count > pi->NumSects || count > 0xFFFFFFFFull) return EXT2_ERR_OUT_OF_RANGE;
  const u32 h = static_cast<u32>(p->volume->handle);
  if (p->volume->handle < 0) return EXT2_ERR_OUT_OF_RANGE;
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
  auto* p = static_cast<EXT2_IO_PRIVATE*>(std::calloc(1, sizeof(EXT2_IO_PRIVATE)));
  char* copy = static_cast<char*>(std::malloc(std::strlen(name) + 1));
  char* cache = static_cast<char*>(std::malloc(1024));
  if (!ch || !p || !copy || !cache) {
    std::free(ch);
    std::free(p);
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
  p->magic = kPrivateMagic;
  p->volume = g_current;
  p->cache = cache;
  p->cachedBlock = -1;
  *out = ch;
  return 0;
}

errcode_t Close(io_channel ch) {
  if (!ch) return 0;
  EXT2_IO_PRIVATE* p = nullptr;
  errcode_t rc = Check(ch, &p);
  if (rc) return rc;
  if (--ch->refcount > 0) return 0;
  std::free(p->cache);
  std::free(p);
  std::free(ch->name);
  std::free(ch);
  return 0;
}

errcode_t SetBlockSize(io_channel ch, int size) {
  if (!ch) return 0;
  EXT2_IO_PRIVATE* p = nullptr;
  errcode_t rc = Check(ch, &p);
  if (rc) return rc;
  if (size == ch->block_size) return 0;
  if (size < 512 || size > 65536 || size % 512) return kPartialTooLong;
  p->cachedBlock = -1;
  char* cache = static_cast<char*>(std::realloc(p->cache, static_cast<size_t>(size)));
  if (!cache) return EXT2_ET_NO_MEMORY;
  p->cache = cache;
  ch->block_size = size;
  return 0;
}

errcode_t Read64(io_channel ch, unsigned long long block, int count, void* data) {
  if (!ch || !data || count == 0) return 0;
  EXT2_IO_PRIVATE* p = nullptr;
  errcode_t rc = Check(ch, &p);
  if (rc) return rc;
  const u32 bs = static_cast<u32>(ch->block_size);
  size_t bytes;
  if (!g_remapOn && count == 1 && Cached(p, block)) {
    std::memcpy(data, p->cache, bs);
    return 0;
  }
  if (count < 0) {
    bytes = static_cast<size_t>(-static_cast<s64>(count));
    if (bytes > bs) return kPartialTooLong;
    rc = Move(p, block, 1, bs, p->cache, false);
    if (rc == 0) {
      Remember(p, block);
      std::memcpy(data, p->cache, bytes);
      return 0;
    }
    p->cachedBlock = -1;
  } else {
    bytes = static_cast<size_t>(count) * bs;
    rc = Move(p, block, static_cast<u64>(count), bs, static_cast<char*>(data), false);
    if (rc == 0) {
      if (count == 1) {
        std::memcpy(p->cache, data, bs);
        Remember(p, block);
      }
      return 0;
    }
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
  if (p->volume->ReadOnly()) return EXT2_ERR_WRITE_PROTECTED;
  const u32 bs = static_cast<u32>(ch->block_size);
  size_t bytes;
  if (count != 1) p->cachedBlock = -1;
  if (count < 0) {
    bytes = static_cast<size_t>(-static_cast<s64>(count));
    if (bytes > bs) return kPartialTooLong;
    rc = Move(p, block, 1, bs, p->cache, false);
    if (rc == 0) {
      Remember(p, block);
      std::memcpy(p->cache, data, bytes);
      rc = Move(p, block, 1, bs, p->cache, true);
      if (rc == 0) return 0;
    }
    p->cachedBlock = -1;
  } else {
    bytes = static_cast<size_t>(count) * bs;
    rc = Move(p, block, static_cast<u64>(count), bs,
              const_cast<char*>(static_cast<const char*>(data)), true);
    if (rc == 0) {
      if (count == 1 && Cached(p, block)) std::memcpy(p->cache, data, bs);
      return 0;
    }
    // What the cache holds of that block is no longer known to be on the disk.
    if (p->cachedBlock >= 0 && static_cast<u64>(p->cachedBlock) >= block &&
        static_cast<u64>(p->cachedBlock) < block + static_cast<u64>(count))
      p->cachedBlock = -1;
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
  return Check(ch, &p);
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
