// The drive layout as Windows reports it, from the layer's own walk of the MBR and
// the EBR chain.
#include <cstring>
#include <set>

#include "platform/Disk.h"

namespace platform {
namespace {

constexpr u32 kMaxTables = 128;  // the MBR and 127 EBRs: 512 entries, 16 KiB of layout

u32 Le32(const u8* p) {
  return static_cast<u32>(p[0]) | (static_cast<u32>(p[1]) << 8) | (static_cast<u32>(p[2]) << 16) |
         (static_cast<u32>(p[3]) << 24);
}

bool IsContainer(BYTE type) {
  return type == PARTITION_EXTENDED || type == PARTITION_XINT13_EXTENDED;
}

}  // namespace

bool IsRecognizedPartitionType(BYTE type) {
  switch (type & 0x7F) {  // the top bit marks a fault-tolerant member
    case 0x01:            // FAT12
    case 0x04:            // FAT16 below 32 MiB
    case 0x06:            // FAT16
    case 0x07:            // NTFS / IFS
    case 0x0B:            // FAT32
    case 0x0C:            // FAT32, LBA
    case 0x0E:            // FAT16, LBA
      return true;
    default:
      return false;
  }
}

bool ReadDriveLayout(SectorReader read, void* context, u64 diskSectors,
                     std::vector<PARTITION_INFORMATION>& entries, u32& signature) {
  entries.clear();
  signature = 0;
  u8 sector[512];
  if (!read(context, 0, sector)) return false;
  if (sector[510] != 0x55 || sector[511] != 0xAA) return true;  // no table: a raw disk
  signature = Le32(sector + 440);

  u32 number = 1;
  u64 extStart = 0, extSectors = 0;
  std::set<u64> seen{0};
  u64 tableSector = 0;
  for (u32 table = 0; table < kMaxTables; ++table) {
    const bool isMbr = table == 0;
    u64 nextEbr = 0;
    for (int i = 0; i < 4; ++i) {
      const u8* e = sector + 446 + 16 * i;
      PARTITION_INFORMATION p;
      std::memset(&p, 0, sizeof p);
      const BYTE type = e[4];
      if (type != PARTITION_ENTRY_UNUSED) {
        const u64 rel = Le32(e + 8), count = Le32(e + 12);
        const bool container = IsContainer(type);
        // MBR entries are absolute; in an EBR a logical is relative to its EBR and the
        // link to the next EBR relative to the extended partition's start.
        u64 start = isMbr ? rel : (container ? extStart + rel : tableSector + rel);
        p.StartingOffset.QuadPart = static_cast<LONGLONG>(start * 512);
        p.PartitionLength.QuadPart = static_cast<LONGLONG>(count * 512);
        p.HiddenSectors = static_cast<DWORD>(rel);
        p.PartitionType = type;
        p.BootIndicator = e[0] == 0x80;
        p.RecognizedPartition = IsRecognizedPartitionType(type);
        p.PartitionNumber = container ? 0 : number++;
        if (container) {
          if (isMbr && extSectors == 0) {
            extStart = start;
            extSectors = count;
            nextEbr = start;
          } else if (!isMbr && nextEbr == 0) {
            nextEbr = start;
          }
        }
      }
      entries.push_back(p);
    }
    // The next EBR must lie inside the extended partition and the disk, be new, and
    // carry the table mark.
    if (nextEbr == 0 || extSectors == 0 || nextEbr < extStart || nextEbr >= extStart + extSectors ||
        nextEbr >= diskSectors || seen.count(nextEbr)) {
      break;
    }
    seen.insert(nextEbr);
    if (!read(context, nextEbr, sector) || sector[510] != 0x55 || sector[511] != 0xAA) break;
    tableSector = nextEbr;
  }
  return true;
}

}  // namespace platform
