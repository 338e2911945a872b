// HPFS volume: band bitmaps, the bad-block list and the boot-sector fields. Every
// sector the superblock, the band list or the bad-block list names is checked
// against the volume before it is read or written, so a damaged volume gives 102
// rather than a write over the boot sector or a walk without end.
#include "fs/hpfs/HpfsFs.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <unordered_set>

#include "engine/core/DateTime.h"
#include "engine/disk/Disk.h"
#include "engine/disk/LogIO.h"
#include "engine/disk/PI.h"
#include "engine/fsbase/BadSect.h"
#include "engine/fsbase/UsageBitmap.h"

namespace {

// Copied byte by byte because a field such as the serial at byte 39 is not aligned for a u32.
u32 GetU32(const u8* p) {
  u32 v;
  std::memcpy(&v, p, 4);
  return v;
}
void PutU32(u8* p, u32 v) { std::memcpy(p, &v, 4); }
void PutU16(u8* p, u16 v) { std::memcpy(p, &v, 2); }

// Sectors of band b inside a volume of total sectors.
u32 BandSects(u32 band, u32 total) {
  // band must be below BandCount, or total - first wraps. A volume of 40000 sectors has three
  // bands; band 2 starts at 32768 and gets 7232 sectors.
  const u64 first = u64(band) * HPFS_BAND_SECTS;
  return static_cast<u32>(std::min<u64>(HPFS_BAND_SECTS, total - first));
}

// The label bytes: up to the first NUL, at most the 11 bytes of the field, and at
// most length - 1 so that the buffer stays terminated.
void CopyLabel(const u8* boot, char* buffer, u32 length) {
  std::memset(buffer, 0, length);
  u32 n = 0;
  while (n < HPFS_LABEL_BYTES && n + 1 < length && boot[HPFS_BOOT_LABEL + n]) {
    buffer[n] = static_cast<char>(boot[HPFS_BOOT_LABEL + n]);
    ++n;
  }
}

}  // namespace

HPFS_FILESYSTEM::HPFS_FILESYSTEM(PART_INFO* partition) : FILESYSTEM_BASE(partition) {
  std::memset(superBlock, 0, sizeof superBlock);
  std::memset(spareBlock, 0, sizeof spareBlock);
  // An unreadable superblock stays zero: its total of 0 refuses every operation.
  if (zkLogRead(static_cast<u32>(handle), HPFS_SUPERBLOCK_SECT, superBlock, 1) != ZK_OK) {
    std::memset(superBlock, 0, sizeof superBlock);
    return;
  }
  // Zeros here make FlushSpareBlock find its bit clear, so it does not write an empty sector over
  // the one on disk.
  if (zkLogRead(static_cast<u32>(handle), HPFS_SPAREBLOCK_SECT, spareBlock, 1) != ZK_OK)
    std::memset(spareBlock, 0, sizeof spareBlock);
}

u32 HPFS_FILESYSTEM::TotalSects() const { return GetU32(superBlock + HPFS_SB_TOTAL); }
u32 HPFS_FILESYSTEM::BadCount() const { return GetU32(superBlock + HPFS_SB_BAD_COUNT); }

u32 HPFS_FILESYSTEM::BandCount() const {
  return static_cast<u32>((u64(TotalSects()) + HPFS_BAND_SECTS - 1) / HPFS_BAND_SECTS);
}

bool HPFS_FILESYSTEM::BlockInVolume(u32 sector) const {
  // The sum is made in 64 bits, since a damaged pointer near 0xFFFFFFFF would wrap in 32 bits and
  // pass.
  return sector >= HPFS_FIRST_FREE_SECT && u64(sector) + HPFS_BLOCK_SECTS <= TotalSects();
}

// ReadBandMap, GetBadSectors and ListBadSectorsInRange run this first, because the steps after it
// rely on the superblock's total and list sectors.
ZKSTATUS HPFS_FILESYSTEM::CheckVolume() const {
  const u32 total = TotalSects();
  if (!pi || total == 0 || total > pi->NumSects) return ZK_BOOT_SECTOR;
  // One list block names 512 bands. A volume of 10000000 sectors has 611 bands and so needs 2
  // blocks, 8 sectors in a row from bandList.
  const u32 blocks = (BandCount() + HPFS_BANDS_PER_BLOCK - 1) / HPFS_BANDS_PER_BLOCK;
  const u64 bandList = GetU32(superBlock + HPFS_SB_BAND_LIST);
  if (bandList < HPFS_FIRST_FREE_SECT || bandList + u64(blocks) * HPFS_BLOCK_SECTS > total)
    return ZK_BOOT_SECTOR;
  if (!BlockInVolume(GetU32(superBlock + HPFS_SB_BAD_LIST))) return ZK_BOOT_SECTOR;
  return ZK_OK;
}

ZKSTATUS HPFS_FILESYSTEM::ReadBlock(u32 sector, u8* block) {
  return zkLogRead(static_cast<u32>(handle), sector, block, HPFS_BLOCK_SECTS);
}

ZKSTATUS HPFS_FILESYSTEM::WriteBlock(u32 sector, const u8* block) {
  return zkLogWrite(static_cast<u32>(handle), sector, block, HPFS_BLOCK_SECTS);
}

ZKSTATUS HPFS_FILESYSTEM::WriteSuperBlock() {
  return zkLogWrite(static_cast<u32>(handle), HPFS_SUPERBLOCK_SECT, superBlock, 1);
}

ZKSTATUS HPFS_FILESYSTEM::ReadBoot(u8* boot) {
  return zkLogRead(static_cast<u32>(handle), 0, boot, 1);
}

ZKSTATUS HPFS_FILESYSTEM::WriteBoot(const u8* boot) {
  return zkLogWrite(static_cast<u32>(handle), 0, boot, 1);
}

ZKSTATUS HPFS_FILESYSTEM::ReadBandMap(std::vector<u32>& bitmaps) {
  ZKSTATUS rc = CheckVolume();
  if (rc != ZK_OK) return rc;
  const u32 bands = BandCount();
  try {
    bitmaps.assign(bands, 0);
  } catch (const std::bad_alloc&) {
    return ZK_NO_MEMORY;
  }
  u8 block[HPFS_BLOCK_BYTES];
  const u32 bandList = GetU32(superBlock + HPFS_SB_BAND_LIST);
  for (u32 band = 0; band < bands; ++band) {
    if (band % HPFS_BANDS_PER_BLOCK == 0) {
      rc = ReadBlock(bandList + band / HPFS_BANDS_PER_BLOCK * HPFS_BLOCK_SECTS, block);
      if (rc != ZK_OK) return rc;
    }
    const u32 sector = GetU32(block + 4 * (band % HPFS_BANDS_PER_BLOCK));
    if (!BlockInVolume(sector)) return ZK_BOOT_SECTOR;
    bitmaps[band] = sector;
  }
  return ZK_OK;
}

// Follows the links in slot 0 from the superblock's list sector and reads as many entries as
// BadCount says. The callers have CheckVolume pass first, directly or through ReadBandMap.
ZKSTATUS HPFS_FILESYSTEM::WalkBadChain(BadChain& chain) {
  chain = BadChain{};
  u32 left = BadCount();
  // The blocks the count needs bound the walk; a chain that comes back to a block
  // is damaged.
  const u64 needed = std::max<u64>(1, (u64(left) + HPFS_BAD_PER_BLOCK - 1) / HPFS_BAD_PER_BLOCK);
  const u32 total = TotalSects();
  u8 block[HPFS_BLOCK_BYTES];
  u32 at = GetU32(superBlock + HPFS_SB_BAD_LIST);
  try {
    std::unordered_set<u32> seen;
    for (u64 i = 0; i < needed; ++i) {
      if (!BlockInVolume(at) || !seen.insert(at).second) return ZK_BOOT_SECTOR;
      ZKSTATUS rc = ReadBlock(at, block);
      if (rc != ZK_OK) return rc;
      chain.blocks.push_back(at);
      // A count of 600 takes 511 entries from the first block and 89 from the second, where
      // lastUsedSlots ends as 90.
      const u32 here = std::min(left, HPFS_BAD_PER_BLOCK);
      for (u32 slot = 1; slot <= here; ++slot) {
        const u32 sector = GetU32(block + 4 * slot);
        // An entry past the volume is skipped here but keeps its slot, so lastUsedSlots still
        // points AddBadSectors at the first unused slot.
        if (sector < total) chain.sectors.push_back(sector);
      }
      chain.lastUsedSlots = 1 + here;
      left -= here;
      if (left == 0) break;
      at = GetU32(block);
      // The count names more entries than the chain holds.
      if (at == 0) return ZK_BOOT_SECTOR;
    }
  } catch (const std::bad_alloc&) {
    return ZK_NO_MEMORY;
  }
  return ZK_OK;
}

// Builds the map in a local object and stores it in usageMap only when complete, so a failure
// leaves usageMap null. The previous map is deleted on entry, which ends the life of a pointer
// handed out by an earlier call.
ZKSTATUS HPFS_FILESYSTEM::GenerateBitmap(USAGE_BITMAP** map, u32) {
  if (map) *map = nullptr;
  delete usageMap;
  usageMap = nullptr;
  std::vector<u32> bitmaps;
  ZKSTATUS rc = ReadBandMap(bitmaps);
  if (rc != ZK_OK) return rc;
  BadChain chain;
  if (BadCount() != 0) {
    rc = WalkBadChain(chain);
    if (rc != ZK_OK) return rc;
  }
  const u32 total = TotalSects();
  USAGE_BITMAP* made = new (std::nothrow) USAGE_BITMAP;
  if (!made || !made->GetBitmap() || made->Create(total, false) != ZK_OK) {
    delete made;
    return ZK_NO_MEMORY;
  }
  u8 bits[HPFS_BLOCK_BYTES];
  for (u32 band = 0; band < bitmaps.size() && rc == ZK_OK; ++band) {
    rc = ReadBlock(bitmaps[band], bits);
    if (rc != ZK_OK) break;
    const u32 base = band * HPFS_BAND_SECTS;
    const u32 sects = BandSects(band, total);
    const u32 bytes = (sects + 7) / 8;
    for (u32 i = 0; i < bytes; ++i) {
      const u32 first = base + i * 8;
      // The last byte may reach past the volume: with 40001 sectors it starts at sector 40000 and
      // only 1 bit counts.
      const u32 here = std::min<u32>(8, total - first);
      // The disk bitmap has a set bit for a free sector, the usage map for a used one. A byte of
      // 0xF0 therefore marks the first four of its sectors used, bit 0 being the lowest sector.
      if (bits[i] == 0xFF) continue;
      if (bits[i] == 0) {
        made->SetRange(first, here);
        continue;
      }
      for (u32 j = 0; j < here; ++j)
        if (!((bits[i] >> j) & 1)) made->SetBit(first + j);
    }
  }
  if (rc != ZK_OK) {
    delete made;
    return rc;
  }
  // Bad sectors hold no data.
  for (u32 sector : chain.sectors) made->ClearBit(sector);
  made->sectorsPerUnit = 1;
  made->unitCount = total;
  usageMap = made;
  if (map) *map = usageMap;
  return ZK_OK;
}

// First fit, band by band. The run starts anew with each band, so free sectors on both sides of a
// band boundary are not joined, and a length above 16384 ends in ZK_NO_FREE_RUN. Nothing is marked
// used here; AddBadSectors does that itself with SetRangeIn.
ZKSTATUS HPFS_FILESYSTEM::FindFreeRunIn(const std::vector<u32>& bitmaps, u32* first, u32 length) {
  if (!first || length == 0) return ZK_NO_FREE_RUN;
  const u32 total = TotalSects();
  u8 bits[HPFS_BLOCK_BYTES];
  for (u32 band = 0; band < bitmaps.size(); ++band) {
    ZKSTATUS rc = ReadBlock(bitmaps[band], bits);
    if (rc != ZK_OK) return rc;
    const u32 base = band * HPFS_BAND_SECTS;
    // Up to 7 sectors at the end of a volume are not offered: with 40001 sectors the last band has
    // 7233, which gives 904 bytes and leaves out sector 40000.
    const u32 bytes = BandSects(band, total) / 8;   // whole bytes only
    u32 runStart = 0, run = 0;
    for (u32 i = 0; i < bytes; ++i) {
      const u8 b = bits[i];
      if (length == 1) {
        if (b == 0) continue;
        u32 j = 0;
        while (!((b >> j) & 1)) ++j;
        *first = base + i * 8 + j;
        return ZK_OK;
      }
      if (b == 0) {
        run = 0;
      } else if (b == 0xFF) {
        if (run == 0) runStart = base + i * 8;
        run += 8;
      } else {
        // Stopping at run == length keeps a used bit later in the byte from resetting a run that
        // is already long enough. For length 6 with bytes 0xF0 and 0x03, sectors 4 to 7 and 8 to 9
        // make up the run and the result is sector 4.
        for (u32 j = 0; j < 8 && run < length; ++j) {
          if ((b >> j) & 1) {
            if (run == 0) runStart = base + i * 8 + j;
            ++run;
          } else {
            run = 0;
          }
        }
      }
      if (run >= length) {
        *first = runStart;
        return ZK_OK;
      }
    }
  }
  return ZK_NO_FREE_RUN;
}

ZKSTATUS HPFS_FILESYSTEM::FindFreeRun(u32* first, u32 length) {
  if (!first || length == 0) return ZK_NO_FREE_RUN;
  std::vector<u32> bitmaps;
  ZKSTATUS rc = ReadBandMap(bitmaps);
  return rc != ZK_OK ? rc : FindFreeRunIn(bitmaps, first, length);
}

// Reads, changes and writes one bitmap block per band touched. When a later band fails, the bands
// already written keep their change.
ZKSTATUS HPFS_FILESYSTEM::SetRangeIn(const std::vector<u32>& bitmaps, u32 first, u32 count,
                                     bool used) {
  const u32 total = TotalSects();
  if (first >= total) return ZK_PAST_END;
  count = static_cast<u32>(std::min<u64>(count, total - first));
  u8 bits[HPFS_BLOCK_BYTES];
  u32 at = first;
  const u32 end = first + count;
  while (at < end) {
    const u32 band = at / HPFS_BAND_SECTS;
    if (band >= bitmaps.size()) return ZK_PAST_END;
    ZKSTATUS rc = ReadBlock(bitmaps[band], bits);
    if (rc != ZK_OK) return rc;
    const u32 bandEnd = static_cast<u32>(std::min<u64>(u64(band + 1) * HPFS_BAND_SECTS, end));
    while (at < bandEnd) {
      const u32 bit = at % HPFS_BAND_SECTS;
      // Whole bytes are set at once and the rest bit by bit. Sectors 5 to 24 change bits 5 to 7,
      // then bytes 1 and 2, then bit 0 of byte 3.
      if (bit % 8 == 0 && bandEnd - at >= 8) {
        bits[bit / 8] = used ? 0x00 : 0xFF;
        at += 8;
      } else {
        if (used)
          bits[bit / 8] &= u8(~(1u << (bit % 8)));
        else
          bits[bit / 8] |= u8(1u << (bit % 8));
        ++at;
      }
    }
    rc = WriteBlock(bitmaps[band], bits);
    if (rc != ZK_OK) return rc;
  }
  return ZK_OK;
}

ZKSTATUS HPFS_FILESYSTEM::SetBitmapRange(u32 first, u32 count, bool used) {
  std::vector<u32> bitmaps;
  ZKSTATUS rc = ReadBandMap(bitmaps);
  if (rc != ZK_OK) return rc;
  return SetRangeIn(bitmaps, first, count, used);
}

// Appends volume-relative sectors to the chain, leaving out those already listed or repeated. The
// order on disk is bitmaps first, then list blocks, then the count in the superblock, so the count
// does not name an entry before it is stored.
ZKSTATUS HPFS_FILESYSTEM::AddBadSectors(BAD_SECT_LIST* list) {
  if (!list) return ZK_BAD_POINTER;
  if (list->GetCount() == 0) return ZK_OK;
  std::vector<u32> bitmaps;
  ZKSTATUS rc = ReadBandMap(bitmaps);
  if (rc != ZK_OK) return rc;
  BadChain chain;
  // With a count of 0 the chain is not walked: the first block is filled from slot 1, the default
  // of lastUsedSlots.
  u32 last = GetU32(superBlock + HPFS_SB_BAD_LIST);
  if (BadCount() != 0) {
    rc = WalkBadChain(chain);
    if (rc != ZK_OK) return rc;
    last = chain.blocks.back();
  }
  const u32 total = TotalSects();
  std::vector<u32> add;
  try {
    std::unordered_set<u32> listed(chain.sectors.begin(), chain.sectors.end());
    for (u32 i = 0; i < list->GetCount(); ++i) {
      const u32 sector = list->GetAt(i);
      // Past the volume a sector holds nothing HPFS could lose.
      if (sector < total && listed.insert(sector).second) add.push_back(sector);
    }
  } catch (const std::bad_alloc&) {
    return ZK_NO_MEMORY;
  }
  if (add.empty()) return ZK_OK;
  std::sort(add.begin(), add.end());
  // Marked used first, so that a new list block never lands on one of them.
  for (u32 sector : add) {
    rc = SetRangeIn(bitmaps, sector, 1, true);
    if (rc != ZK_OK) return rc;
  }

  u8 block[HPFS_BLOCK_BYTES];
  rc = ReadBlock(last, block);
  if (rc != ZK_OK) return rc;
  u32 used = chain.lastUsedSlots;
  u32 added = 0;
  for (u32 sector : add) {
    // Slots 1 to 511 are full, so a new block is needed. It is marked used and linked from slot 0
    // of the full block, which must be written before the buffer is reused for the new one.
    if (used == HPFS_BAD_PER_BLOCK + 1) {
      u32 fresh = 0;
      rc = FindFreeRunIn(bitmaps, &fresh, HPFS_BLOCK_SECTS);
      // A damaged bitmap can show sectors 0 to 17 as free; a list block must not land there.
      if (rc == ZK_OK && !BlockInVolume(fresh)) rc = ZK_NO_FREE_RUN;
      if (rc == ZK_OK) rc = SetRangeIn(bitmaps, fresh, HPFS_BLOCK_SECTS, true);
      if (rc != ZK_OK) break;
      PutU32(block, fresh);
      rc = WriteBlock(last, block);
      if (rc != ZK_OK) break;
      last = fresh;
      // The cleared buffer gives the new block a link of 0 and none of the old block's entries.
      std::memset(block, 0, sizeof block);
      used = 1;
    }
    PutU32(block + 4 * used++, sector);
    ++added;
  }
  // What was stored is kept and counted, also after a failure.
  ZKSTATUS wrc = WriteBlock(last, block);
  if (wrc == ZK_OK) {
    PutU32(superBlock + HPFS_SB_BAD_COUNT, BadCount() + added);
    wrc = WriteSuperBlock();
  }
  return rc != ZK_OK ? rc : wrc;
}

// Frees the listed sectors in the bitmaps, zeroes their slots and gives back the list blocks
// except the first, which the superblock keeps naming for the next AddBadSectors. The chain is
// walked before the first write, so a chain that fails the walk is left as it was.
ZKSTATUS HPFS_FILESYSTEM::ClearBadSectors() {
  if (BadCount() == 0) return ZK_OK;
  std::vector<u32> bitmaps;
  ZKSTATUS rc = ReadBandMap(bitmaps);
  if (rc != ZK_OK) return rc;
  BadChain chain;
  rc = WalkBadChain(chain);
  if (rc != ZK_OK) return rc;
  const u32 total = TotalSects();
  u32 left = BadCount();
  u8 block[HPFS_BLOCK_BYTES];
  for (size_t k = 0; k < chain.blocks.size(); ++k) {
    const u32 at = chain.blocks[k];
    rc = ReadBlock(at, block);
    if (rc != ZK_OK) return rc;
    const u32 here = std::min(left, HPFS_BAD_PER_BLOCK);
    for (u32 slot = 1; slot <= here; ++slot) {
      const u32 sector = GetU32(block + 4 * slot);
      if (sector < total) {
        rc = SetRangeIn(bitmaps, sector, 1, false);
        if (rc != ZK_OK) return rc;
      }
      PutU32(block + 4 * slot, 0);
    }
    left -= here;
    PutU32(block, 0);
    rc = WriteBlock(at, block);
    if (rc == ZK_OK && k != 0) rc = SetRangeIn(bitmaps, at, HPFS_BLOCK_SECTS, false);
    if (rc != ZK_OK) return rc;
  }
  PutU32(superBlock + HPFS_SB_BAD_COUNT, 0);
  return WriteSuperBlock();
}

// Replaces the whole list; an empty one only clears. The input holds disk sectors, which are
// rewritten in the caller's own list to count from the volume start. With the volume at 2048,
// sector 2148 becomes 100.
ZKSTATUS HPFS_FILESYSTEM::SetBadSectors(BAD_SECT_LIST* list) {
  if (!list) return ZK_BAD_POINTER;
  ZKSTATUS rc = ClearBadSectors();
  if (rc != ZK_OK || list->GetCount() == 0) return rc;
  u32* sectors = const_cast<u32*>(list->GetSectors());
  for (u32 i = 0; i < list->GetCount(); ++i) sectors[i] -= pi->StartSect;
  return AddBadSectors(list);
}

// Adds sectors counted from the volume start, unlike ListBadSectorsInRange, which adds disk
// sectors. A count of 0 returns ZK_OK without checking the volume.
ZKSTATUS HPFS_FILESYSTEM::GetBadSectors(BAD_SECT_LIST* list) {
  if (!list) return ZK_BAD_POINTER;
  if (BadCount() == 0) return ZK_OK;
  ZKSTATUS rc = CheckVolume();
  BadChain chain;
  if (rc == ZK_OK) rc = WalkBadChain(chain);
  for (size_t i = 0; rc == ZK_OK && i < chain.sectors.size(); ++i) rc = list->Add(chain.sectors[i]);
  return rc;
}

ZKSTATUS HPFS_FILESYSTEM::ListBadSectorsInRange(BAD_SECT_LIST* list, u32 low, u32 high) {
  if (!list) return ZK_BAD_POINTER;
  if (BadCount() == 0) return ZK_OK;
  ZKSTATUS rc = CheckVolume();
  BadChain chain;
  if (rc == ZK_OK) rc = WalkBadChain(chain);
  for (size_t i = 0; rc == ZK_OK && i < chain.sectors.size(); ++i) {
    // 64 bits keep the sum from wrapping; as high is a u32, a sum that passes the test also fits
    // the cast.
    const u64 sector = u64(pi->StartSect) + chain.sectors[i];
    if (sector >= low && sector <= high) rc = list->Add(static_cast<u32>(sector));
  }
  return rc;
}

// Builds the usage map and holds it against the bad sectors at the target, where volume sector n
// would lie at target start + n. A used sector that meets a bad one drops the map. The entries of
// list are disk sectors, and this volume's own bad sectors in the searched range are added to it.
ZKSTATUS HPFS_FILESYSTEM::GenerateBitmapWithBadList(USAGE_BITMAP** map, BAD_SECT_LIST* list,
                                                    PART_INFO* target) {
  ZKSTATUS rc = GenerateBitmap(map, 0);
  if (rc != ZK_OK) return rc;
  if (!list || !target) return ZK_BAD_POINTER;
  if (target->Disk == pi->Disk) {
    const PART_INFO* higher = target->StartSect > pi->StartSect ? target : pi;
    // With both partitions 500 sectors long, pi at 1000 and target at 1200, low is 1200 and high
    // 1500, so disk sectors 1200 to 1499 are searched.
    const u64 low = std::max(target->StartSect, pi->StartSect);
    const u64 high = u64(std::min(target->StartSect, pi->StartSect)) + higher->NumSects;
    if (high > low) {
      rc = ListBadSectorsInRange(list, static_cast<u32>(low), static_cast<u32>(high - 1));
      if (rc != ZK_OK) return rc;
    }
  }
  for (u32 i = 0; i < list->GetCount(); ++i) {
    const u32 sector = list->GetAt(i);
    if (sector < target->StartSect) continue;
    const u32 rel = sector - target->StartSect;
    if (rel < usageMap->GetBitCount() && usageMap->IsSet(rel)) {
      delete usageMap;
      usageMap = nullptr;
      if (map) *map = nullptr;
      return ZK_BAD_SECTOR_IN_AREA;
    }
  }
  return ZK_OK;
}

ZKSTATUS HPFS_FILESYSTEM::UpdateHiddenSectors() {
  if (!pi) return ZK_BAD_PARAMETER;
  u8 boot[512];
  ZKSTATUS rc = ReadBoot(boot);
  if (rc != ZK_OK) return rc;
  // A logical partition gets the sectors per track of its disk, or 0 without a disk record; any
  // other gets its start sector.
  const u32 hidden = (pi->Flags & PI_LOGICAL) ? (pi->Disk ? pi->Disk->SectorsPerTrack : 0)
                                             : pi->StartSect;
  PutU32(boot + HPFS_BOOT_HIDDEN, hidden);
  return WriteBoot(boot);
}

u32 HPFS_FILESYSTEM::GetSerialNumber() {
  u8 boot[512];
  return ReadBoot(boot) == ZK_OK ? GetU32(boot + HPFS_BOOT_SERIAL) : 0;
}

// A serial of 0 asks for a generated one. The partition record takes the value only after the boot
// sector is written.
ZKSTATUS HPFS_FILESYSTEM::SetSerialNumber(u32 serial) {
  if (serial == 0) serial = GenerateSerialNumber();
  u8 boot[512];
  ZKSTATUS rc = ReadBoot(boot);
  if (rc != ZK_OK) return rc;
  PutU32(boot + HPFS_BOOT_SERIAL, serial);
  rc = WriteBoot(boot);
  if (rc == ZK_OK && pi) pi->Serial = serial;
  return rc;
}

ZKSTATUS HPFS_FILESYSTEM::GetVolumeLabel(char* buffer, u32 length) {
  if (!buffer || length == 0) return ZK_BAD_PARAMETER;
  u8 boot[512];
  ZKSTATUS rc = ReadBoot(boot);
  if (rc != ZK_OK) return rc;
  CopyLabel(boot, buffer, length);
  return ZK_OK;
}

ZKSTATUS HPFS_FILESYSTEM::SetGeometry(u32 heads, u32 sectorsPerTrack) {
  u8 boot[512];
  ZKSTATUS rc = ReadBoot(boot);
  if (rc != ZK_OK) return rc;
  PutU16(boot + HPFS_BOOT_SPT, static_cast<u16>(sectorsPerTrack));
  PutU16(boot + HPFS_BOOT_HEADS, static_cast<u16>(heads));
  return WriteBoot(boot);
}

// Clears bit 0 of byte 8 and writes the sector only when that bit was set, so a second call writes
// nothing.
ZKSTATUS HPFS_FILESYSTEM::FlushSpareBlock() {
  if (!(spareBlock[8] & 1)) return ZK_OK;
  spareBlock[8] &= u8(~1u);
  return zkLogWrite(static_cast<u32>(handle), HPFS_SPAREBLOCK_SECT, spareBlock, 1);
}

// Needs no HPFS_FILESYSTEM, so the superblock is neither read nor checked. The buffer stays
// unchanged when the boot sector cannot be read.
ZKSTATUS hpfsGetVolumeLabel(PART_INFO* pi, char* buffer, u32 length) {
  if (!pi || !buffer || length == 0) return ZK_BAD_PARAMETER;
  u32 h = 0;
  ZKSTATUS rc = zkLogOpen(pi, &h);
  if (rc != ZK_OK) return rc;
  u8 boot[512];
  rc = zkLogRead(h, 0, boot, 1);
  if (rc == ZK_OK) CopyLabel(boot, buffer, length);
  (void)zkLogClose(h);  // the handle is open: it closes
  return rc;
}
