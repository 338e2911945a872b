// The ext2/ext3 volume object: mount and unmount through libext2fs, the feature
// gate, labels, bad blocks and the usage map.
#include "fs/ext2/Ext2Fs.h"

#include <cstdio>
#include <cstring>
#include <new>
#include <set>
#include <string>

#include "engine/core/AppCallbacks.h"
#include "engine/core/DbgMgr.h"
#include "engine/disk/Disk.h"
#include "engine/disk/PI.h"
#include "engine/fsbase/BadSect.h"
#include "engine/fsbase/UsageBitmap.h"
#include "fs/ext2/Ext2Internal.h"
#include "fs/ext2/Ext2Resize.h"

namespace {

// Library code offsets (code - 0x7F2BB700) and their engine codes.
struct ERROR_PAIR {
  u32 n;
  ZKSTATUS code;
};
// Rows are grouped by engine code, not sorted by offset, so the lookup in ext2MapError scans them
// one by one. Offsets with no row, such as 16, come out as ZK_MISC.
constexpr ERROR_PAIR kErrorMap[] = {
    {1, 1102},  {2, 1102},  {3, 1102},  {4, 1102},  {5, 1102},  {6, 1102},  {7, 1102},
    {8, 1102},  {9, 1102},  {10, 1102}, {11, 1102}, {12, 1102}, {13, 1102}, {14, 1102},
    {15, 1102}, {19, 1103}, {20, 510},  {21, 1104}, {22, 1105}, {28, 1105}, {30, 1105},
    {32, 1105}, {33, 1105}, {23, 1106}, {27, 1106}, {29, 1106}, {31, 1106}, {24, 1107},
    {25, 1107}, {26, 1107}, {34, 1108}, {35, 1109}, {38, 1110}, {41, 1111}, {48, 1111},
    {49, 1111}, {50, 1111}, {42, 1112}, {45, 1112}, {46, 1112}, {47, 1112}, {44, 1113},
    {53, 1114}, {54, 1114}, {55, 1114}, {59, 1115}, {60, 1116}, {64, 1117}, {67, 510},
    {68, 510},  {70, 3},    {71, 4},    {72, 1120}, {73, 1121}, {74, 1122}, {76, 504},
    {77, 1124}, {78, 1125}, {79, 1126}, {81, 7},    {80, 1101},
};
// A row added or removed must change this count too, so a row lost in an edit stops the build.
static_assert(sizeof kErrorMap / sizeof kErrorMap[0] == 61);

// A set bit outside these three masks makes ext2RefusedFeatures refuse the volume. Adding a bit
// here admits volumes that carry it to every write path of the class.
constexpr u32 kCompatKnown = 0x7;            // dir_prealloc, imagic_inodes, has_journal
constexpr u32 kIncompatKnown = 0x2 | 0x4 | 0x8;  // filetype, needs_recovery, journal_dev
constexpr u32 kRoCompatKnown = 0x3;          // sparse_super, large_file
// This bit is also in kIncompatKnown, so a volume that needs recovery is not refused. Mount opens
// it without write access instead.
constexpr u32 kIncompatRecover = 0x4;

u32 g_deviceCounter = 0;

// Only refused bits are looked up here, so the features in the known masks need no row. A bit with
// no row still gets a numbered name.
struct FEATURE_NAME {
  u32 word;   // 0 compatible, 1 incompatible, 2 read-only compatible
  u32 bit;
  const char* name;
};

// The names mke2fs and tune2fs use for the features a volume may carry.
constexpr FEATURE_NAME kFeatureNames[] = {
    {0, 0x8, "ext_attr"},        {0, 0x10, "resize_inode"},   {0, 0x20, "dir_index"},
    {0, 0x40, "lazy_bg"},        {0, 0x200, "sparse_super2"}, {0, 0x400, "fast_commit"},
    {0, 0x800, "stable_inodes"}, {0, 0x1000, "orphan_file"},  {1, 0x1, "compression"},
    {1, 0x10, "meta_bg"},        {1, 0x40, "extent"},         {1, 0x80, "64bit"},
    {1, 0x100, "mmp"},           {1, 0x200, "flex_bg"},       {1, 0x400, "ea_inode"},
    {1, 0x1000, "dirdata"},      {1, 0x2000, "metadata_csum_seed"}, {1, 0x4000, "large_dir"},
    {1, 0x8000, "inline_data"},  {1, 0x10000, "encrypt"},     {1, 0x20000, "casefold"},
    {2, 0x4, "btree_dir"},       {2, 0x8, "huge_file"},       {2, 0x10, "uninit_bg"},
    {2, 0x20, "dir_nlink"},      {2, 0x40, "extra_isize"},    {2, 0x100, "quota"},
    {2, 0x200, "bigalloc"},      {2, 0x400, "metadata_csum"}, {2, 0x1000, "read-only"},
    {2, 0x2000, "project"},      {2, 0x4000, "shared_blocks"}, {2, 0x8000, "verity"},
    {2, 0x10000, "orphan_present"},
};

// Refused volumes are named once a run, not at every file of a command.
std::set<const PART_INFO*> g_namedRefusals;

}  // namespace

// Strips the known bits from each word and names what remains. An incompat word of 0x42, for
// example, leaves 0x40 and gives "extent". When nothing is refused, *names is left as it was.
bool ext2RefusedFeatures(u32 compat, u32 incompat, u32 roCompat, std::string* names) {
  const u32 extra[3] = {compat & ~kCompatKnown, incompat & ~kIncompatKnown, roCompat & ~kRoCompatKnown};
  if (!extra[0] && !extra[1] && !extra[2]) return false;
  if (!names) return true;
  names->clear();
  for (u32 w = 0; w < 3; ++w) {
    // The loop ends once bit passes the highest refused bit. The test for zero covers bit 31,
    // where the next shift drops the bit out of the word and would otherwise loop forever.
    for (u32 bit = 1; bit && bit <= extra[w]; bit <<= 1) {
      if (!(extra[w] & bit)) continue;
      const char* name = nullptr;
      for (const FEATURE_NAME& f : kFeatureNames)
        if (f.word == w && f.bit == bit) name = f.name;
      // Declared outside the branch below because name may point into it until it is appended.
      char unknown[32];
      if (!name) {
        // As e2fsprogs names a bit it has no name for.
        int n = 0;
        while (!((bit >> n) & 1)) ++n;
        // The number is the bit's position and the letter its word: incompatible bit 0x800 has no
        // row and becomes FEATURE_I11.
        std::snprintf(unknown, sizeof unknown, "FEATURE_%c%d", "CIR"[w], n);
        name = unknown;
      }
      if (!names->empty()) *names += ", ";
      *names += name;
    }
  }
  return true;
}

void ext2NameRefusal(const PART_INFO* pi, const std::string& names) {
  // The set compares PART_INFO addresses, not contents, and insert reports whether the address was
  // new. Later refusals of the same partition return here without a message.
  if (!g_namedRefusals.insert(pi).second) return;
  const std::string text = "This ext2/ext3 volume uses features that are not supported: " + names;
  DbgPrintf("%s\n", text.c_str());
  GetAppCallbacks()->MessageBox(text.c_str(), 0, nullptr, 0);
}

// Zero is success, and a code below the library's base passes through unchanged. Engine codes lie
// below it, so mapping a result twice does no harm. From the base upwards the offset is looked up:
// base + 20 gives 510.
ZKSTATUS ext2MapError(errcode_t code) {
  if (code == 0) return ZK_OK;
  if (code < static_cast<errcode_t>(EXT2_ET_BASE)) return static_cast<ZKSTATUS>(code);
  const errcode_t n = code - EXT2_ET_BASE;
  for (const ERROR_PAIR& p : kErrorMap)
    if (static_cast<errcode_t>(p.n) == n) return p.code;
  return ZK_MISC;
}

EXT2_FILESYSTEM::EXT2_FILESYSTEM(PART_INFO* p)
    : FILESYSTEM_BASE(p), fs(nullptr), initialised(0), sectorsPerBlock(0), blockCount(0), flags(0),
      readOnly(false) {
  // A per-object counter: the I/O manager opens only the volume named last.
  std::snprintf(deviceName, sizeof deviceName, "%08lX",
                static_cast<unsigned long>(++g_deviceCounter));
}

// UnInit keeps the handle when its close fails, which is the case the test below catches. The
// volume is forgotten last, because the close may still write through the I/O manager.
EXT2_FILESYSTEM::~EXT2_FILESYSTEM() {
  (void)UnInit();  // a destructor has nowhere to report: users unmount first
  if (fs) {
    // A close that failed: give the memory back without writing.
    ext2fs_free(fs);
    fs = nullptr;
  }
  ext2ForgetVolume(this);
}

ZKSTATUS EXT2_FILESYSTEM::Init() { return Mount(0, 0, false); }

// The flag is set by a successful Mount and cleared by UnInit, so repeated calls while mounted
// cost nothing.
ZKSTATUS EXT2_FILESYSTEM::InitIfNeeded() { return initialised ? ZK_OK : Init(); }

// Opening keeps a handle that is already there and just refreshes the cached sizes. Creating
// discards it and builds a new one. Both ways meet at the end, where rc decides whether the handle
// is kept or freed, so a check that fails after a good open need only set rc.
ZKSTATUS EXT2_FILESYSTEM::Mount(u32 superblock, u32 blockSize, bool create) {
  // This must come before the library opens anything, since the I/O manager accepts just the
  // volume named last.
  ext2SetCurrentVolume(this);
  DropNames();
  errcode_t rc = 0;
  if (!create) {
    if (!fs) {
      readOnly = openReadOnly;
      rc = ext2fs_open(deviceName, (openReadOnly ? 0 : EXT2_FLAG_RW) | EXT2_FLAG_64BITS, static_cast<int>(superblock),
                       blockSize, ext2IoManager(), &fs);
      if (rc == 0) {
        const ext2_super_block* sb = fs->super;
        std::string names;
        if (ext2RefusedFeatures(sb->s_feature_compat, sb->s_feature_incompat,
                                sb->s_feature_ro_compat, &names)) {
          // The handle is still open at this point. The non-zero rc skips the steps that follow
          // and lets the end of the method free it.
          rc = EXT2_ET_UNSUPP_FEATURE;
          ext2NameRefusal(pi, names);
        }
        // The first data block follows from the block size; another value leads the
        // library's bitmap reader past its buffers.
        else if (sb->s_first_data_block != (fs->blocksize == 1024 ? 1u : 0u))
          rc = EXT2_ET_CORRUPT_SUPERBLOCK;
      }
      if (rc == 0 && !openReadOnly) {
        // A journal that waits for replay would be played over our changes at the
        // next mount; a volume larger than its partition cannot be written safely.
        const u64 sects = ext2fs_blocks_count(fs->super) * static_cast<u64>(fs->blocksize / 512);
        if ((fs->super->s_feature_incompat & kIncompatRecover) || !pi || sects > pi->NumSects) {
          // The writable handle is freed without writing and the volume opened again without
          // EXT2_FLAG_RW, so the library holds no write access either. The pointer is cleared
          // first so that a failed second open leaves nothing stale to free.
          ext2fs_free(fs);
          fs = nullptr;
          readOnly = true;
          rc = ext2fs_open(deviceName, EXT2_FLAG_64BITS, static_cast<int>(superblock), blockSize,
                           ext2IoManager(), &fs);
        }
      }
      if (rc == 0 && pi) pi->SectsPerUnit = fs->blocksize / 512;
    }
  } else {
    readOnly = false;
    const u32 bytes = blockSize ? blockSize : 4096;
    // Fields left zero make ext2fs_initialize choose its own defaults. Just the sizes and the
    // reserve are set here.
    ext2_super_block sb{};
    const u32 spb = bytes / 512;
    // The superblock stores the block size as a shift of 1,024: 1,024 gives 0 and 4,096 gives 2.
    u32 log = 0;
    while ((1024u << log) < bytes) ++log;
    // Whole blocks only: 1,000,007 sectors at 8 per block give 125,000 blocks, and the last 7
    // sectors stay outside the volume. With no partition, or a block size below one sector, the
    // count is 0 and no division by zero takes place.
    ext2fs_blocks_count_set(&sb, pi && spb ? pi->NumSects / spb : 0);
    sb.s_log_block_size = log;
    sb.s_log_cluster_size = log;
    // One block in twenty is kept for the superuser: 6,250 of 125,000.
    ext2fs_r_blocks_count_set(&sb, ext2fs_blocks_count(&sb) / 20);
    // The old volume is being replaced, so its handle goes without writing its pending changes.
    if (fs) {
      ext2fs_free(fs);
      fs = nullptr;
    }
    // This builds the superblock and group layout in memory. It makes no root directory and no
    // inode tables.
    rc = ext2fs_initialize(deviceName, EXT2_FLAG_64BITS, &sb, ext2IoManager(), &fs);
    if (rc == 0 && pi) pi->SectsPerUnit = spb;
  }
  if (rc == 0) {
    // Bit 0 tells UnInit that the handle came from a completed mount and must be closed.
    flags |= 1;
    sectorsPerBlock = fs->blocksize / 512;
    // An opened volume's count fits in 32 bits because the 64bit feature is among those refused.
    blockCount = static_cast<u32>(ext2fs_blocks_count(fs->super));
    initialised = 1;
  } else if (fs) {
    // Reached when a check rejected a volume that had opened. Freeing writes nothing to it.
    ext2fs_free(fs);
    fs = nullptr;
  }
  return ext2MapError(rc);
}

// The reserves go back before the close, so the bitmaps it writes no longer count them as used. If
// the close fails, handle and flags stay, and a second call can try again.
ZKSTATUS EXT2_FILESYSTEM::UnInit() {
  initialised = 0;
  DropNames();
  ReleaseReserved();
  reserveBatch = inodeBatch = 0;
  if ((flags & 1) && fs) {
    errcode_t rc = ext2fs_close2(fs, 0);
    if (rc) return ext2MapError(rc);
  }
  fs = nullptr;
  flags = 0;
  return ZK_OK;
}

ZKSTATUS EXT2_FILESYSTEM::Flush() {
  ReleaseReserved();
  // A handle without changes, or one opened without write access, has nothing to write and counts
  // as success.
  if (!fs || readOnly || !(fs->flags & EXT2_FLAG_RW) || !(fs->flags & EXT2_FLAG_DIRTY)) return ZK_OK;
  // Only the primary copies: the backups keep the fields that never change here, and
  // the final close writes them all.
  const int saved = fs->flags & EXT2_FLAG_MASTER_SB_ONLY;
  fs->flags |= EXT2_FLAG_MASTER_SB_ONLY;
  // Only the library's default writer is replaced. A handle with another writer, or with none,
  // keeps what it has.
  if (fs->write_bitmaps == ext2fs_write_bitmaps) fs->write_bitmaps = ext2WriteBitmaps;
  errcode_t rc = ext2fs_flush2(fs, 0);
  // Just this one bit returns to its earlier state. Other flags the flush changed, such as the
  // dirty one, must keep their new values.
  fs->flags = (fs->flags & ~EXT2_FLAG_MASTER_SB_ONLY) | saved;
  // A failed flush leaves the handle dirty: the final close tries again.
  if (rc) ext2fs_mark_super_dirty(fs);
  return ext2MapError(rc);
}

ZKSTATUS EXT2_FILESYSTEM::SettleHeld() { return ZK_OK; }

ZKSTATUS EXT2_FILESYSTEM::SettleVolume() {
  const errcode_t released = ReleaseReserved();
  errcode_t rc = 0;
  // All copies with the library's own writer, as the unmount would: the unmount
  // then has nothing left to write.
  if (fs && !readOnly && (fs->flags & EXT2_FLAG_RW) && (fs->flags & EXT2_FLAG_DIRTY)) {
    rc = ext2fs_flush2(fs, 0);
    // Left dirty, the unmount tries again.
    if (rc) ext2fs_mark_super_dirty(fs);
  }
  // The flush is attempted even if giving back the reserves failed, and the earlier error is the
  // one reported.
  return ext2MapError(released ? released : rc);
}

ZKSTATUS EXT2_FILESYSTEM::EndWriteBehind() {
  // Begins nest: with two open, the first end lowers the count to 1 and returns, and the second
  // flushes. An end without a begin is ignored, so the count cannot wrap below zero.
  if (writeBehind == 0 || --writeBehind > 0 || !fs || !fs->io) return ZK_OK;
  return ext2MapError(io_channel_flush(fs->io));
}

// The caller must have a handle open and frees the list it gets. After an error *list is null.
ZKSTATUS EXT2_FILESYSTEM::ReadBadBlocks(ext2_badblocks_list* list) {
  *list = nullptr;
  errcode_t rc = ext2fs_read_bb_inode(fs, list);
  // A failed read may leave a list made for it.
  if (rc && *list) {
    ext2fs_badblocks_list_free(*list);
    *list = nullptr;
  }
  return ext2MapError(rc);
}

errcode_t ext2BadSectorsToBlockList(EXT2_FILESYSTEM* v, BAD_SECT_LIST* sectors,
                                    ext2_badblocks_list* out) {
  *out = nullptr;
  ext2_filsys fs = v->Handle();
  errcode_t rc = ext2fs_badblocks_list_create(out, 0);
  if (rc) return rc;
  const u32 spb = fs->blocksize / 512;
  const u64 count = ext2fs_blocks_count(fs->super);
  // A null sector list gives an empty block list, not an error. On success the caller owns the
  // result.
  for (u32 i = 0; sectors && i < sectors->GetCount(); ++i) {
    // Rounds down to the block that holds the sector: at 8 sectors per block, 80 to 87 all give
    // block 10, which the library's list holds once. The 0xFFFFFFFF that SetBadSectors writes for
    // a sector before the partition becomes block 536,870,911 and is skipped unless the volume has
    // such a block.
    const u64 block = sectors->GetSectors()[i] / spb;
    // Only blocks of the volume: the block count itself is one past its end.
    if (block < fs->super->s_first_data_block || block >= count) continue;
    rc = ext2fs_badblocks_list_add(*out, static_cast<blk_t>(block));
    if (rc) {
      ext2fs_badblocks_list_free(*out);
      *out = nullptr;
      return rc;
    }
  }
  return 0;
}

// Adds to the caller's list, or makes one when *sectors is null. After a failure a list made here
// is deleted, while a caller's list keeps the ranges added before the error.
ZKSTATUS ext2BadBlocksToSectorList(ext2_badblocks_list list, BAD_SECT_LIST** sectors,
                                   u32 blockSize, u32 partitionFirst, u32 first, u32 last) {
  bool made = false;
  if (!*sectors) {
    *sectors = new (std::nothrow) BAD_SECT_LIST;
    if (!*sectors) return ext2MapError(EXT2_ET_NO_MEMORY);
    made = true;
  }
  const u32 spb = blockSize / 512;
  ext2_badblocks_iterate it = nullptr;
  errcode_t rc = ext2fs_badblocks_list_iterate_begin(list, &it);
  ZKSTATUS result = ext2MapError(rc);
  if (rc == 0) {
    blk_t b = 0;
    while (ext2fs_badblocks_list_iterate(it, &b)) {
      // Both ends are included.
      if (b < first || b > last) continue;
      // With 4,096-byte blocks and a partition starting at sector 2048, block 10 becomes the 8
      // sectors from 2128.
      result = (*sectors)->AddRange(partitionFirst + b * spb, spb);
      if (result != ZK_OK) break;
    }
    ext2fs_badblocks_list_iterate_end(it);
  }
  if (result != ZK_OK && made) {
    delete *sectors;
    *sectors = nullptr;
  }
  return result;
}

// Converts the sectors, merges in the recorded blocks, rewrites the bad-block inode and then marks
// the blocks used. The bitmap and the free counts change in memory and reach the disk with a later
// flush or the unmount.
ZKSTATUS EXT2_FILESYSTEM::AddBadSectors(BAD_SECT_LIST* list) {
  if (!list) return ZK_OK;
  if (!fs) return ZK_NOT_LOADED;
  if (readOnly) return ZK_WRITE_PROTECTED;
  ext2_badblocks_list bb = nullptr;
  // Needed before the inode is rewritten, which may allocate blocks, and for the usage test
  // further down.
  errcode_t rc = ext2fs_read_bitmaps(fs);
  if (rc == 0) rc = ext2BadSectorsToBlockList(this, list, &bb);
  if (rc == 0) {
    // The listed blocks join what the bad-block inode already holds, and are in use.
    ext2_badblocks_list old = nullptr;
    // The update below replaces the inode's whole content, so any old block missing from bb would
    // be lost from the record.
    rc = ext2fs_read_bb_inode(fs, &old);
    ext2_badblocks_iterate it = nullptr;
    if (rc == 0 && old && ext2fs_badblocks_list_iterate_begin(old, &it) == 0) {
      blk_t b = 0;
      while (rc == 0 && ext2fs_badblocks_list_iterate(it, &b)) rc = ext2fs_badblocks_list_add(bb, b);
      ext2fs_badblocks_list_iterate_end(it);
    }
    if (old) ext2fs_badblocks_list_free(old);
  }
  if (rc == 0) rc = ext2fs_update_bb_inode(fs, bb);
  ext2_badblocks_iterate it = nullptr;
  if (rc == 0 && ext2fs_badblocks_list_iterate_begin(bb, &it) == 0) {
    blk_t b = 0;
    // Marking a block used lowers the free counts without looking at its state. The test keeps a
    // block already in use, such as one recorded earlier, from being counted twice.
    while (ext2fs_badblocks_list_iterate(it, &b))
      if (!ext2fs_test_block_bitmap2(fs->block_map, b)) ext2fs_block_alloc_stats2(fs, b, +1);
    ext2fs_badblocks_list_iterate_end(it);
  }
  if (bb) ext2fs_badblocks_list_free(bb);
  return ext2MapError(rc);
}

ZKSTATUS EXT2_FILESYSTEM::ClearBadSectors() {
  if (!fs) return ZK_NOT_LOADED;
  if (readOnly) return ZK_WRITE_PROTECTED;
  errcode_t rc = ext2fs_read_bitmaps(fs);
  ext2_badblocks_list old = nullptr, bb = nullptr;
  // The old list must be read before the empty one is written over it, since it says which blocks
  // to free afterwards.
  if (rc == 0) rc = ext2fs_read_bb_inode(fs, &old);
  if (rc == 0) rc = ext2fs_badblocks_list_create(&bb, 0);
  if (rc == 0) rc = ext2fs_update_bb_inode(fs, bb);
  // Blocks that were bad belonged to nothing else: they are free again.
  ext2_badblocks_iterate it = nullptr;
  if (rc == 0 && old && ext2fs_badblocks_list_iterate_begin(old, &it) == 0) {
    blk_t b = 0;
    // The test skips numbers outside the volume and blocks already free, because freeing a block
    // twice would raise the free counts too far.
    while (ext2fs_badblocks_list_iterate(it, &b))
      if (b >= fs->super->s_first_data_block && b < ext2fs_blocks_count(fs->super) &&
          ext2fs_test_block_bitmap2(fs->block_map, b))
        ext2fs_block_alloc_stats2(fs, b, -1);
    ext2fs_badblocks_list_iterate_end(it);
  }
  if (old) ext2fs_badblocks_list_free(old);
  if (bb) ext2fs_badblocks_list_free(bb);
  return ext2MapError(rc);
}

// Takes absolute sectors and replaces the whole record: clear first, then add. A null list just
// clears. If adding fails, the old record is already gone.
ZKSTATUS EXT2_FILESYSTEM::SetBadSectors(BAD_SECT_LIST* list) {
  if (!(flags & 1) || !fs) return ZK_NOT_LOADED;
  ZKSTATUS rc = ClearBadSectors();
  if (rc != ZK_OK) return rc;
  if (!list) return ZK_OK;
  const u32 first = pi ? pi->StartSect : 0;
  // The caller's list becomes partition-relative, as the engine's lists are kept.
  u32* s = const_cast<u32*>(list->GetSectors());
  // With a partition at sector 2048, sector 2128 becomes 80. The list is changed in place, so
  // passing the same one again would subtract the start a second time.
  for (u32 i = 0; i < list->GetCount(); ++i) s[i] = s[i] >= first ? s[i] - first : 0xFFFFFFFF;
  return AddBadSectors(list);
}

// Builds the map from the block bitmap and keeps it in usageMap. The object owns it, so the
// pointer in *out is good until the next call replaces it. With no volume open the call succeeds
// and leaves *out untouched.
ZKSTATUS EXT2_FILESYSTEM::GenerateBitmap(USAGE_BITMAP** out, u32) {
  if (!fs) return ZK_OK;
  errcode_t rc = 0;
  if (!fs->block_map) rc = ext2fs_read_bitmaps(fs);
  if (rc) return ext2MapError(rc);
  ext2_badblocks_list bb = nullptr;
  ZKSTATUS st = ReadBadBlocks(&bb);
  if (st != ZK_OK) return st;
  auto* map = new (std::nothrow) USAGE_BITMAP;
  if (!map) {
    ext2fs_badblocks_list_free(bb);
    return ZK_NO_MEMORY;
  }
  const u32 count = blockCount;
  map->unitCount = count;
  map->sectorsPerUnit = sectorsPerBlock;
  st = map->Create(count, false);
  if (st != ZK_OK) {
    delete map;
    ext2fs_badblocks_list_free(bb);
    return st;
  }
  map->ClearRange(0, count);
  // With 1,024-byte blocks the volume's bitmap starts at block 1, so block 0 must not be tested.
  // It is set separately below.
  for (u64 b = fs->super->s_first_data_block; b < count; ++b)
    if (ext2fs_test_block_bitmap2(fs->block_map, b)) map->SetBit(static_cast<u32>(b));
  ext2_badblocks_iterate it = nullptr;
  if (bb && ext2fs_badblocks_list_iterate_begin(bb, &it) == 0) {
    blk_t b = 0;
    // The volume's bitmap marks bad blocks as used. Here they are cleared again, so the map does
    // not show them as holding data.
    while (ext2fs_badblocks_list_iterate(it, &b))
      if (b < count) map->ClearBit(b);
    ext2fs_badblocks_list_iterate_end(it);
  }
  // Done after the bad blocks are cleared and before the search for the last used unit, which then
  // finds a set bit even when no other block is in use.
  if (count) map->SetBit(0);
  map->lastUsedUnit = map->GetPrevSet(count);
  // The division gives 1 for 1,024-byte blocks and 0 for larger ones. With 4,096-byte blocks, 256
  // inode table blocks and 3 descriptor blocks the result is 259.
  map->lastSystemUnit = 1024 / fs->blocksize + fs->inode_blocks_per_group + fs->desc_blocks;
  if (bb) ext2fs_badblocks_list_free(bb);
  // The old map is deleted only now, so a failure above leaves the previous one in place.
  delete usageMap;
  usageMap = map;
  if (out) *out = map;
  return ZK_OK;
}

ZKSTATUS EXT2_FILESYSTEM::GenerateBitmaps(USAGE_BITMAP** out, USAGE_BITMAP** second, u32 f) {
  ZKSTATUS rc = GenerateBitmap(out, f);
  // GenerateBitmap can succeed without storing a map, so callers should set *out to null
  // beforehand for this test to work.
  if (rc != ZK_OK || !out || !second || !(f & FS_BITMAP_SECOND) || !*out) return rc;
  // The second map has the same size with every bit clear. It is not stored in the object, so the
  // caller must delete it, unlike the first.
  auto* two = new (std::nothrow) USAGE_BITMAP;
  if (!two || two->Create((*out)->unitCount, false) != ZK_OK) {
    delete two;
    return ZK_NO_MEMORY;
  }
  two->unitCount = (*out)->unitCount;
  two->sectorsPerUnit = (*out)->sectorsPerUnit;
  two->ClearRange(0, two->unitCount);
  *second = two;
  return ZK_OK;
}

// When the target shares the disk and overlaps this volume, the bad blocks in the overlapping part
// are first added to list as absolute sectors. The usage map is built in either case.
ZKSTATUS EXT2_FILESYSTEM::GenerateBitmapWithBadList(USAGE_BITMAP** out, BAD_SECT_LIST* list,
                                                    PART_INFO* target) {
  if (target && pi && target->Disk == pi->Disk && sectorsPerBlock) {
    // Held in 64 bits so that start plus length cannot wrap near the end of a large disk.
    const u64 S = pi->StartSect, T = target->StartSect, L = target->NumSects;
    bool overlap = false;
    u32 first = 0, last = 0;
    if (S <= T && T < S + L) {
      overlap = true;
      // The target starts inside the volume: with S 2048, T 10240 and 8 sectors per block, the
      // range begins at block 1024 and runs to the end.
      first = static_cast<u32>((T - S) / sectorsPerBlock);
      last = blockCount;
    } else if (S <= T + L && T + L < S + L) {
      overlap = true;
      // The target starts before the volume and ends inside it: with S 10240, T 2048 and L 20000,
      // the range is blocks 0 to 1476.
      last = static_cast<u32>((T + L - S) / sectorsPerBlock);
    }
    if (overlap && fs && list) {
      ext2_badblocks_list bb = nullptr;
      ZKSTATUS rc = ReadBadBlocks(&bb);
      if (rc != ZK_OK) return rc;
      BAD_SECT_LIST* l = list;
      rc = ext2BadBlocksToSectorList(bb, &l, fs->blocksize, pi->StartSect, first, last);
      ext2fs_badblocks_list_free(bb);
      if (rc != ZK_OK) return rc;
      list->Sort();
    }
  }
  return GenerateBitmap(out, 0);
}

// The ext2 superblock does not record where its partition starts, so there is nothing to rewrite.
ZKSTATUS EXT2_FILESYSTEM::UpdateHiddenSectors() { return ZK_OK; }

// A resize of a volume whose blocks are being relocated: the caller has stored the
// from-list's blocks at the to-list's places, so transfers follow the lists and
// moved blocks get the remapped places as their new numbers.
ZKSTATUS EXT2_FILESYSTEM::Resize(u32, u32 newSects, void* context1, void* context2) {
  DISK_INFO* di = pi ? pi->Disk : nullptr;
  // Only a cache made here is deleted at the end. One that was already on the disk stays.
  const bool madeCache = di && !di->Cache;
  if (madeCache) di->SetCache(2048, 4);
  // The remap is global, so it must surround nothing but the resize and be switched off whatever
  // the result. That is why the status is stored and not returned directly.
  ext2SetRemap(true, static_cast<EXT2_EXTENT*>(context1), static_cast<EXT2_EXTENT*>(context2));
  const ZKSTATUS st = ext2Resize(pi, newSects, nullptr);
  ext2SetRemap(false, nullptr, nullptr);
  if (madeCache) di->DeleteCache();
  return st;
}

ZKSTATUS EXT2_FILESYSTEM::GetVolumeLabel(char* buffer, u32 length) {
  if (!buffer) return ZK_BAD_PARAMETER;
  if (length == 0) return ZK_OK;
  // Cleared before the handle is checked, so the caller gets an empty string even when no volume
  // is open.
  std::memset(buffer, 0, length);
  if (!fs) return ZK_NOT_LOADED;
  // The field is 16 bytes and has no terminator when full. A caller needs 17 bytes for a full
  // label, as a 16-byte buffer gets 15 characters.
  const u32 n = length < 16 ? length : 16;
  std::memcpy(buffer, fs->super->s_volume_name, n);
  buffer[length - 1] = 0;
  return ZK_OK;
}

ZKSTATUS EXT2_FILESYSTEM::SetVolumeLabel(const char* text) {
  if (!fs) return ZK_OK;
  if (readOnly) return ZK_WRITE_PROTECTED;
  // Clearing the whole field first keeps the tail of a longer old label from showing after a
  // shorter new one.
  std::memset(fs->super->s_volume_name, 0, sizeof fs->super->s_volume_name);
  if (text) {
    size_t n = std::strlen(text);
    if (n > 16) n = 16;
    std::memcpy(fs->super->s_volume_name, text, n);
  }
  // The label changes in memory only. The next flush or the unmount writes it.
  ext2fs_mark_super_dirty(fs);
  return ZK_OK;
}

// Returns a copy of source with each group's inode table also marked used. The caller owns the
// copy, and source is not changed.
ZKSTATUS EXT2_FILESYSTEM::MarkInodeTables(USAGE_BITMAP* source, USAGE_BITMAP** out) {
  if (!source || !out || !fs) return ZK_BAD_PARAMETER;
  auto* map = new (std::nothrow) USAGE_BITMAP;
  if (!map || map->Create(source->unitCount, false) != ZK_OK) {
    delete map;
    return ZK_NO_MEMORY;
  }
  map->unitCount = source->unitCount;
  map->sectorsPerUnit = source->sectorsPerUnit;
  ZKSTATUS rc = map->CopyFrom(source);
  if (rc != ZK_OK) {
    delete map;
    return rc;
  }
  for (dgrp_t g = 0; g < fs->group_desc_count; ++g) {
    const blk64_t t = ext2fs_inode_table_loc(fs, g);
    // A table is marked only if it fits the map whole: with 1,000 units, 100 blocks from 900 are
    // marked, while 100 from 901 are skipped.
    if (t + fs->inode_blocks_per_group <= map->unitCount)
      map->SetRange(static_cast<u32>(t), fs->inode_blocks_per_group);
  }
  *out = map;
  return ZK_OK;
}
