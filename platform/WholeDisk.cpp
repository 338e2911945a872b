// Disks without a partition table: a file system from the first sector on (floppy
// images, USB sticks, what mkfs.fat -C, mkntfs -F and mke2fs make on a whole file).
#include <cstring>

#include "platform/Disk.h"

namespace platform {
namespace {

u16 Le16(const u8* p) { return static_cast<u16>(p[0] | (p[1] << 8)); }
u32 Le32(const u8* p) {
  return static_cast<u32>(p[0]) | (static_cast<u32>(p[1]) << 8) | (static_cast<u32>(p[2]) << 16) |
         (static_cast<u32>(p[3]) << 24);
}
u64 Le64(const u8* p) { return Le32(p) | (static_cast<u64>(Le32(p + 4)) << 32); }
void Put32(u8* p, u32 v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<u8>(v >> (8 * i));
}

bool PowerOfTwo(u32 v) { return v != 0 && (v & (v - 1)) == 0; }

// The first byte of a FAT: a media byte, or the in-progress bits of an
// interrupted multi-step operation (values below 8).
bool IsFatMark(u8 b) { return b == 0xF0 || b >= 0xF8 || (b >= 1 && b < 8); }

// The partition type a FAT boot sector fits, or 0 when sector 0 is no FAT boot
// sector that fits the image.
BYTE FatType(SectorReader read, void* context, u64 imageSectors, const u8* b) {
  if (b[0] != 0xEB && b[0] != 0xE9) return 0;
  const u32 bps = Le16(b + 11), spc = b[13], reserved = Le16(b + 14), fats = b[16];
  const u32 rootEntries = Le16(b + 17);
  if (bps < 512 || bps > 4096 || !PowerOfTwo(bps) || !PowerOfTwo(spc)) return 0;
  if (fats < 1 || fats > 2 || reserved < 1) return 0;
  const u64 total = Le16(b + 19) ? Le16(b + 19) : Le32(b + 32);
  const u64 fatSectors = Le16(b + 22) ? Le16(b + 22) : Le32(b + 36);
  const u64 imageBytes = imageSectors * kSectorSize;
  if (total == 0 || fatSectors == 0 || total * bps > imageBytes) return 0;
  const u64 rootSectors = (static_cast<u64>(rootEntries) * 32 + bps - 1) / bps;
  const u64 meta = reserved + fats * fatSectors + rootSectors;
  if (meta >= total) return 0;
  for (u32 i = 0; i < fats; ++i) {
    const u64 byte = (reserved + i * fatSectors) * bps;
    u8 sector[kSectorSize];
    if (!read(context, byte / kSectorSize, sector) || !IsFatMark(sector[byte % kSectorSize])) {
      return 0;
    }
  }
  // The FAT kind follows from the cluster count, as every FAT driver decides it.
  const u64 clusters = (total - meta) / spc;
  const u64 endSector = kSectorsPerTrack + imageSectors;
  if (clusters < 4085) return 0x01;
  if (clusters < 65525) return total * bps / kSectorSize < 0x10000 ? 0x04 : 0x06;
  return endSector <= 1024ull * kHeads * kSectorsPerTrack ? 0x0B : 0x0C;
}

// The table area of a boot sector holds no table: all zero, or boot code that no
// table entry can be read from (a flag other than 0x00/0x80, and no entry with a
// proper flag, a type and an extent inside the image).
bool NoTableIn(const u8* b, u64 imageSectors) {
  bool zero = true, oddFlag = false, entry = false;
  for (int i = 0; i < 4; ++i) {
    const u8* e = b + 446 + 16 * i;
    for (int k = 0; k < 16; ++k) zero = zero && e[k] == 0;
    if (e[0] != 0x00 && e[0] != 0x80) oddFlag = true;
    const u64 start = Le32(e + 8), count = Le32(e + 12);
    if ((e[0] == 0x00 || e[0] == 0x80) && e[4] != 0 && start < imageSectors &&
        count <= imageSectors - start) {
      entry = true;
    }
  }
  return zero || (oddFlag && !entry);
}

}  // namespace

BYTE WholeDiskType(SectorReader read, void* context, u64 imageSectors) {
  // The synthetic track and the image must fit the table's 32-bit sector numbers.
  if (imageSectors < 8 || imageSectors > 0xFFFFFFFFull - kSectorsPerTrack) return 0;
  u8 b[kSectorSize], next[kSectorSize];
  if (!read(context, 0, b) || !read(context, 1, next)) return 0;
  // A GPT (its protective entry or its header) is a table, whatever sector 0 looks like.
  if (std::memcmp(next, "EFI PART", 8) == 0) return 0;
  for (int i = 0; i < 4; ++i) {
    if (b[446 + 16 * i + 4] == 0xEE) return 0;
  }
  const bool mark = b[510] == 0x55 && b[511] == 0xAA;
  if (std::memcmp(b + 3, "NTFS    ", 8) == 0) {
    const u64 sectors = Le64(b + 40);
    if (sectors == 0 || sectors > imageSectors || Le16(b + 11) != kSectorSize) return 0;
    return NoTableIn(b, imageSectors) ? 0x07 : 0;
  }
  if (BYTE type = FatType(read, context, imageSectors, b)) {
    return NoTableIn(b, imageSectors) ? type : 0;
  }
  if (mark) return 0;
  // ext2/3: the superblock at byte 1024, its blocks inside the image.
  u8 super[kSectorSize];
  if (!read(context, 2, super) || Le16(super + 56) != 0xEF53) return 0;
  const u32 logBlock = Le32(super + 24);
  const u64 blocks = Le32(super + 4);
  if (logBlock > 6 || blocks == 0 || (blocks << (10 + logBlock)) > imageSectors * kSectorSize) {
    return 0;
  }
  return 0x83;
}

void MakeSyntheticMbr(BYTE type, u64 imageSectors, u32 signature, u8* mbr) {
  std::memset(mbr, 0, kSectorSize);
  Put32(mbr + 440, signature);
  u8* e = mbr + 446;
  auto chs = [](u64 lba, u8* p) {
    u64 c = lba / (kHeads * kSectorsPerTrack);
    u64 h = lba / kSectorsPerTrack % kHeads, s = lba % kSectorsPerTrack + 1;
    if (c > 1023) c = 1023, h = kHeads - 1, s = kSectorsPerTrack;
    p[0] = static_cast<u8>(h);
    p[1] = static_cast<u8>(s | ((c >> 2) & 0xC0));
    p[2] = static_cast<u8>(c);
  };
  chs(kSectorsPerTrack, e + 1);
  e[4] = type;
  chs(kSectorsPerTrack + imageSectors - 1, e + 5);
  Put32(e + 8, kSectorsPerTrack);
  Put32(e + 12, static_cast<u32>(imageSectors));
  mbr[510] = 0x55;
  mbr[511] = 0xAA;
}

}  // namespace platform
