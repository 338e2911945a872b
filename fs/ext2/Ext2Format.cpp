// Operations on whole ext2/ext3 partitions that no command reaches: formatting,
// the information record, the overhead estimate, and the patch of grub's stage 2.
#include <cstring>
#include <new>
#include <vector>

#include "bootconfig/BootNumbers.h"
#include "engine/disk/Disk.h"
#include "engine/disk/LogIO.h"
#include "engine/disk/PI.h"
#include "engine/fsbase/BadSect.h"
#include "engine/fsbase/FsFactory.h"
#include "fs/ext2/Ext2Fs.h"
#include "engine/core/MessageIds.h"

namespace {

constexpr u8 kKindUnformatted = 17;

// The tables' places must already be set by ext2fs_allocate_tables. The buffer holds eight blocks
// and the last write of a group is shorter: 214 table blocks take 26 writes of 8 and one of 6.
errcode_t ZeroInodeTables(ext2_filsys fs) {
  std::vector<char> zeros(static_cast<size_t>(fs->blocksize) * 8, 0);
  for (dgrp_t g = 0; g < fs->group_desc_count; ++g) {
    blk64_t b = ext2fs_inode_table_loc(fs, g);
    for (u32 left = fs->inode_blocks_per_group; left;) {
      const u32 n = left < 8 ? left : 8;
      errcode_t rc = io_channel_write_blk64(fs->io, b, static_cast<int>(n), zeros.data());
      if (rc) return rc;
      b += n;
      left -= n;
    }
  }
  return 0;
}

// A bad block among the primary superblock and descriptors fails the format; the
// others are marked used (those in a group's copies were counted free).
errcode_t ApplyBadBlocks(ext2_filsys fs, ext2_badblocks_list list) {
  const blk64_t first = fs->super->s_first_data_block;
  ext2_badblocks_iterate it = nullptr;
  errcode_t rc = ext2fs_badblocks_list_iterate_begin(list, &it);
  if (rc) return rc;
  blk_t b = 0;
  while (ext2fs_badblocks_list_iterate(it, &b)) {
    // Both ways out of the loop end the iterator, as the library allocates it.
    if (b >= first && b <= first + fs->desc_blocks + 1) {
      ext2fs_badblocks_list_iterate_end(it);
      return EXT2_ET_BASE;   // mapped to 1100
    }
    // A block already in the map is passed over, since counting it again would lower the group's
    // and the volume's free counts twice.
    if (!ext2fs_test_block_bitmap2(fs->block_map, b)) ext2fs_block_alloc_stats2(fs, b, +1);
  }
  ext2fs_badblocks_list_iterate_end(it);
  return 0;
}

// Inode 0 lets the library pick the inode, so the lookup has to fetch its number. The new
// directory has one block and each expansion adds one: 1 + 11 = 12, as many as an inode addresses
// without an indirect block. fsck can then reconnect files there without allocating.
errcode_t LostAndFound(ext2_filsys fs) {
  errcode_t rc = ext2fs_mkdir(fs, EXT2_ROOT_INO, 0, "lost+found");
  ext2_ino_t ino = 0;
  if (rc == 0) rc = ext2fs_lookup(fs, EXT2_ROOT_INO, "lost+found", 10, nullptr, &ino);
  for (int i = 0; rc == 0 && i < 11; ++i) rc = ext2fs_expand_dir(fs, ino);
  return rc;
}

// Marks inodes 3 up to the one before the first ordinary inode, 3 to 10 when that is 11. The root
// is taken by its own mkdir, and ext2Format marks the bad-blocks inode itself.
void ReserveInodes(ext2_filsys fs) {
  const ext2_ino_t firstFree =
      fs->super->s_rev_level >= EXT2_DYNAMIC_REV ? fs->super->s_first_ino : EXT2_GOOD_OLD_FIRST_INO;
  for (ext2_ino_t i = EXT2_ROOT_INO + 1; i < firstFree; ++i) ext2fs_inode_alloc_stats2(fs, i, +1, 0);
}

}  // namespace

ZKSTATUS ext2Format(PART_INFO* pi, u32 kind, const char* label, u32 test, u32 blockSize) {
  if (!pi || (kind != PK_EXT2 && kind != PK_EXT3)) return ZK_BAD_PARAMETER;
  FILESYSTEM_BASE* base = nullptr;
  ZKSTATUS st = OpenFileSystem(pi, &base, FS_MODE_SHARED, PK_EXT2, nullptr);
  if (st != ZK_OK) return st;
  auto* v = dynamic_cast<EXT2_FILESYSTEM*>(base);
  if (!v) {
    CloseFileSystem(&base);
    return ZK_NO_MEMORY;
  }
  st = v->Mount(0, blockSize, true);
  if (st != ZK_OK) {
    CloseFileSystem(&base);
    return st;
  }
  ext2_filsys fs = v->Handle();
  // Kept because the partition carries the unformatted kind while the work runs; the end of the
  // function sets either the new kind or this one.
  const u8 oldKind = pi->Kind;
  pi->Kind = kKindUnformatted;
  // A revision-1 volume: the journal's feature bit needs one.
  fs->super->s_rev_level = EXT2_DYNAMIC_REV;
  fs->super->s_first_ino = EXT2_GOOD_OLD_FIRST_INO;
  fs->super->s_inode_size = EXT2_GOOD_OLD_INODE_SIZE;
  (void)v->SetVolumeLabel(label);  // a writable new handle: always ZK_OK
  errcode_t rc = 0;
  ext2_badblocks_list bad = nullptr;
  rc = ext2fs_badblocks_list_create(&bad, 0);
  if (rc == 0 && test) {
    BAD_SECT_LIST sectors;
    st = sectors.TestSects(static_cast<u32>(v->handle), 0, pi->NumSects, MSG_CHECKING_BAD_SECTORS, 0);
    if (st != ZK_OK) rc = st;
    if (rc == 0) {
      // The empty list is freed first because the conversion hands back a list of its own through
      // the same pointer. Whichever list is held at the end, empty or filled, is freed once after
      // the last step.
      ext2fs_badblocks_list_free(bad);
      bad = nullptr;
      rc = ext2BadSectorsToBlockList(v, &sectors, &bad);
    }
  }
  // From here the order matters: the tables need places before they can be zeroed, the root
  // directory must exist before lost+found is linked into it, and each step is skipped once rc is
  // set.
  if (rc == 0) rc = ext2fs_allocate_tables(fs);
  if (rc == 0 && test) rc = ApplyBadBlocks(fs, bad);
  if (rc == 0) rc = ZeroInodeTables(fs);
  if (rc == 0) rc = ext2fs_mkdir(fs, EXT2_ROOT_INO, EXT2_ROOT_INO, nullptr);
  if (rc == 0) rc = LostAndFound(fs);
  if (rc == 0) {
    ReserveInodes(fs);
    ext2fs_inode_alloc_stats2(fs, EXT2_BAD_INO, +1, 0);
    rc = ext2fs_update_bb_inode(fs, bad);
  }
  if (rc == 0 && kind == PK_EXT3) {
    const blk64_t count = ext2fs_blocks_count(fs->super);
    // The size is in blocks: up to 32767 blocks get 1024, fewer than 262144 get 4096, larger
    // volumes 8192. A volume of 100000 blocks of 1 KB so gets a 4 MB journal.
    const blk_t journal = count <= 0x7FFF ? 1024 : count < 0x40000 ? 4096 : 8192;
    rc = ext2fs_add_journal_inode(fs, journal, 0);
  }
  if (bad) ext2fs_badblocks_list_free(bad);
  if (rc == 0) {
    st = v->UnInit();
  } else {
    // Nothing of a failed format is written over what was there.
    st = ext2MapError(rc);
  }
  pi->Kind = st == ZK_OK ? static_cast<u8>(kind) : oldKind;
  CloseFileSystem(&base);
  return st;
}

// Works out the sectors a format would take, or -1 if the volume is too small; b is sectors per
// block, 0 meaning 2. With sectors = 204800, b = 2, c = 0 there are 102400 blocks in 13 groups,
// each losing v = 247 + 1 + 3 = 251 blocks, so the result is 2 * (13 + 13 * 251) = 6552.
s32 ext2FormatOverhead(u32 sectors, u32 b, u32 c) {
  if (b == 0) b = 2;
  u64 o = sectors / b;
  // Blocks per group: one bitmap block has b * 512 * 8 bits.
  const u64 m = static_cast<u64>(b) * 4096;
  for (;;) {
    const u64 h = (o + m - 1) / m;
    if (h == 0) return -1;
    // One inode for every 4096 bytes, shared among the groups and rounded up, then capped at what
    // one bitmap block can map.
    u64 r = (b * o / 8 + h - 1) / h;
    if (r > m) r = m;
    const u64 g = (h + b * 16 - 1) / (b * 16);
    const u64 l = static_cast<u64>(b) * 512;
    const u64 f = static_cast<u64>(b) * 4;
    // Adding f, the inodes in one block at 128 bytes each, before dividing rounds the table up to
    // whole blocks. The inode count is then that table's capacity, cut to a multiple of 8.
    const u64 r2 = (4 * b * (((r + f) * 128 - 1) / l)) & ~7ull;
    const u64 t = ((r2 + f) * 128 - 1) / l;
    const u64 v = t + g + 3;
    if (h == 1) {
      if (o % m == 0) return static_cast<s32>(b * ((c + 27) / 2 + h * v + (sectors / b - o)));
      if (o % m < v) return -1;
    }
    // A last group with under 50 blocks left after its own overhead is dropped, and everything is
    // computed again for the smaller volume. For 16584 sectors and b = 2, 8292 blocks leave 100 in
    // the second group, so o becomes 8192 and those 100 blocks are added to the overhead. If the
    // only group is dropped, o reaches 0 and the next pass returns -1.
    if (o % m != 0 && o % m < v + 50) {
      o -= o % m;
      continue;
    }
    return static_cast<s32>(b * ((c + 27) / 2 + h * v + (sectors / b - o)));
  }
}

ZKSTATUS ext2GetPartitionInfo(PART_INFO* pi, EXT2_PARTITION_INFO* out) {
  if (!pi) return ZK_BAD_PARAMETER;
  FILESYSTEM_BASE* base = nullptr;
  ZKSTATUS st = OpenFileSystem(pi, &base, FS_MODE_SHARED, 0, nullptr);
  if (st != ZK_OK) return st;
  auto* v = dynamic_cast<EXT2_FILESYSTEM*>(base);
  if (!v) {
    CloseFileSystem(&base);
    return ZK_NO_MEMORY;
  }
  st = v->Init();
  // A null out is allowed: the volume is then only opened, initialised and closed, and the status
  // tells whether that worked.
  if (st == ZK_OK && out) {
    ext2_filsys fs = v->Handle();
    ext2_super_block* sb = fs->super;
    std::memset(out, 0, sizeof *out);
    out->firstSector = pi->StartSect;
    out->lastSector = pi->StartSect + pi->NumSects - 1;
    if (pi->Disk) {
      // Both always ZK_OK.
      (void)LbaToChs(out->firstSector, pi->Disk, &out->firstCyl, &out->firstHead, &out->firstSect);
      (void)LbaToChs(out->lastSector, pi->Disk, &out->lastCyl, &out->lastHead, &out->lastSect);
      out->diskCylinders = pi->Disk->Cylinders;
      out->diskHeads = pi->Disk->Heads;
      out->diskSectorsPerTrack = pi->Disk->SectorsPerTrack;
    }
    out->partitionSectors = out->partitionSectors2 = pi->NumSects;
    ext2_inode bb{};
    // i_blocks counts 512-byte sectors, so it needs no scaling. If the read fails the field keeps
    // the 0 from the memset.
    if (ext2fs_read_inode(fs, EXT2_BAD_INO, &bb) == 0) out->badSectors = bb.i_blocks;
    const u64 used = static_cast<u64>(v->SectorsPerBlock()) *
                     (ext2fs_blocks_count(sb) - ext2fs_free_blocks_count(sb));
    // Bad blocks are marked used in the bitmap, so they are taken out here to be reported once.
    // Both subtractions stop at 0 instead of wrapping.
    out->usedSectors = static_cast<u32>(used > out->badSectors ? used - out->badSectors : 0);
    const u64 taken = static_cast<u64>(out->usedSectors) + out->badSectors;
    out->freeSectors = static_cast<u32>(pi->NumSects > taken ? pi->NumSects - taken : 0);
    out->revision = sb->s_rev_level;
    out->minorRevision = sb->s_minor_rev_level;
    out->bytesPerSector = 512;
    out->sectorsPerBlock = v->SectorsPerBlock();
    out->inodeCount = sb->s_inodes_count;
    out->blockCount = sb->s_blocks_count;
    out->reservedBlocks = sb->s_r_blocks_count;
    out->freeBlocks = sb->s_free_blocks_count;
    out->freeInodes = sb->s_free_inodes_count;
    out->firstDataBlock = sb->s_first_data_block;
    out->logBlockSize = sb->s_log_block_size;
    out->blocksPerGroup = sb->s_blocks_per_group;
    out->inodesPerGroup = sb->s_inodes_per_group;
    out->mountTime = sb->s_mtime;
    out->writeTime = sb->s_wtime;
    out->mountCount = sb->s_mnt_count;
    out->maxMountCount = static_cast<u16>(sb->s_max_mnt_count);
    out->state = sb->s_state;
    out->errors = sb->s_errors;
    out->lastCheck = sb->s_lastcheck;
    out->checkInterval = sb->s_checkinterval;
  }
  if (st == ZK_OK) st = v->UnInit();
  CloseFileSystem(&base);
  return st;
}

// Stage 2's blocklist is rebuilt from where its blocks lie. A file with a hole, a
// block outside the volume or more runs than the 8 entries below byte 512 is
// refused before anything is written.
ZKSTATUS EXT2_FILESYSTEM::UpdateGrubStage2(u32* firstSector, u32* oldNumber, u32* newNumber) {
  if (!fs || !pi) return ZK_NOT_LOADED;
  if (readOnly) return ZK_WRITE_PROTECTED;
  ext2_ino_t ino = 0;
  ext2_inode inode{};
  // The second path serves a volume that is itself mounted as /boot, where grub's directory lies
  // at the root.
  ZKSTATUS st = LookupInode("boot/grub/stage2", &ino, &inode);
  if (st != ZK_OK) st = LookupInode("grub/stage2", &ino, &inode);
  if (st != ZK_OK) return st;
  const u64 size = EXT2_I_SIZE(&inode);
  const u64 blocks = (size + fs->blocksize - 1) / fs->blocksize;
  // The upper limit bounds the reservation and the mapping loop below.
  if (blocks == 0 || blocks > 0x100000) return ZK_BAD_PARAMETER;
  std::vector<blk64_t> map;
  map.reserve(blocks);
  for (u64 i = 0; i < blocks; ++i) {
    blk64_t phys = 0;
    errcode_t rc = ext2fs_bmap2(fs, ino, &inode, nullptr, 0, i, nullptr, &phys);
    if (rc) return ext2MapError(rc);
    if (phys == 0 || phys < fs->super->s_first_data_block || phys >= ext2fs_blocks_count(fs->super))
      return ZK_BAD_PARAMETER;
    map.push_back(phys);
  }
  const u32 spb = sectorsPerBlock;
  struct RUN {
    u32 first, count, segment;
  };
  std::vector<RUN> runs;
  // The first run starts one sector late and is one shorter, because the file's first sector holds
  // the blocklist and is not listed in it.
  RUN cur{static_cast<u32>(map[0] * spb + pi->StartSect + 1), spb - 1, 0};
  for (u64 i = 1; i < blocks; ++i) {
    if (map[i] == map[i - 1] + 1) {
      cur.count += spb;
      continue;
    }
    if (cur.count) runs.push_back(cur);
    cur = {static_cast<u32>(map[i] * spb + pi->StartSect), spb, 0};
  }
  const u32 tail = static_cast<u32>(size % fs->blocksize);
  // The last block counts only the sectors the file reaches. With 8 sectors per block and a tail
  // of 1000 bytes, 2 are kept and 6 taken off. A file of one sector leaves a count of 0 and no
  // run.
  if (tail) cur.count -= spb - (tail + 511) / 512;
  if (cur.count) runs.push_back(cur);
  if (runs.size() > 8) return ZK_BAD_PARAMETER;
  u32 before = 1;   // file sectors ahead of a run: the first one is the header
  for (RUN& r : runs) {
    // A sector is 32 segments of 16 bytes, and file sector 0 belongs at address 0x8000, which is
    // 64 sectors up. The first run gets 65 * 32 = 0x820; if it has 7 sectors, the next gets 72 *
    // 32 = 0x900.
    r.segment = (before + 64) * 32;
    before += r.count;
  }
  *firstSector = static_cast<u32>(map[0] * spb + pi->StartSect);
  // Two sectors: the blocklist ends the first, and the partition number is in the second.
  u8 header[1024];
  st = phyReadNoOverride(pi->Disk, *firstSector, header, 2);
  if (st != ZK_OK) return st;
  std::memset(header + 448, 0, 64);
  // Entries are 8 bytes and run downwards from 504, so the eighth lands at 448, where the cleared
  // area begins. This is why more than 8 runs are refused above.
  u32 at = 504;
  for (const RUN& r : runs) {
    std::memcpy(header + at, &r.first, 4);
    const u16 count = static_cast<u16>(r.count), segment = static_cast<u16>(r.segment);
    std::memcpy(header + at + 4, &count, 2);
    std::memcpy(header + at + 6, &segment, 2);
    at -= 8;
  }
  // A fresh stage 2 holds 0xFF in the low byte (GRUB's 0xFFFFFF at byte 520): none.
  *oldNumber = header[522] == 0xFF ? 0 : static_cast<u32>(header[522] | header[523] << 8) + 1;
  *newNumber = GetLinuxPartitionNumber(pi);
  // The number is stored from zero: partition 5 is written as 4 and read back as 5. No number
  // becomes 0xFFFF, whose low byte reads back as none.
  const u16 word = static_cast<u16>(*newNumber ? *newNumber - 1 : 0xFFFF);
  std::memcpy(header + 522, &word, 2);
  return phyWrite(pi->Disk, *firstSector, header, 2);
}
