// HPFS volume: the input is a list of sectors of the partition, each a 4-byte
// little-endian partition-relative sector number followed by its 512 bytes (boot
// sector, superblock, band list, bitmaps, bad-block list); every other sector of
// the 9,000,000-sector partition reads as zeros. Builds the used map, walks the
// bad-block list, reads the label, and adds and clears bad sectors. Nothing may be
// written in the partition's first 16 sectors or its spare block, nor past the
// partition.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "engine/fsbase/BadSect.h"
#include "engine/fsbase/FsFactory.h"
#include "engine/fsbase/UsageBitmap.h"
#include "fs/hpfs/HpfsFs.h"
#include "fuzz/FuzzSupport.h"

namespace {
constexpr u32 kStart = 2048;
constexpr u32 kSectors = 9000000;   // room for more than 512 bands
constexpr std::size_t kRecord = 4 + 512;
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  platform::MemoryDisk& disk =
      zkfuzz::MakeOnePartitionDisk(kStart + kSectors + 2048, kStart, kSectors, 0x07);
  for (size_t at = 0; at + kRecord <= size; at += kRecord) {
    const u32 n = static_cast<u32>(data[at]) | static_cast<u32>(data[at + 1]) << 8 |
                  static_cast<u32>(data[at + 2]) << 16 | static_cast<u32>(data[at + 3]) << 24;
    disk.Put((u64(kStart) + n % kSectors) * 512, data + at + 4, 512);
  }
  disk.AllowWrites(1, 63);
  zkfuzz::AbortOnStrayWrite(disk, "write while reading");
  zkfuzz::EngineRun run(zkfuzz::kNo);
  PART_INFO* pi = run.PartitionAt(kStart);
  if (!pi) return 0;
  FILESYSTEM_BASE* base = nullptr;
  if (OpenFileSystem(pi, &base, FS_MODE_SHARED, 0, nullptr) != ZK_OK) return 0;
  auto* fs = dynamic_cast<HPFS_FILESYSTEM*>(base);
  if (fs) {
    char label[64];
    std::memset(label, 'x', sizeof label);
    (void)fs->GetVolumeLabel(label, sizeof label);
    if (std::strlen(label) > HPFS_LABEL_BYTES) zkfuzz::Fault("label past its field", 0, 0);
    (void)hpfsGetVolumeLabel(pi, label, 5);
    USAGE_BITMAP* map = nullptr;
    (void)fs->GenerateBitmap(&map, 0);
    BAD_SECT_LIST listed;
    (void)fs->GetBadSectors(&listed);
    (void)fs->ListBadSectorsInRange(&listed, kStart, kStart + kSectors);
    u32 first = 0;
    (void)fs->FindFreeRun(&first, 4);

    // The bitmaps, lists and superblock may change; the fixed area and the spare
    // block may not.
    disk.AllowWrites(kStart + HPFS_SUPERBLOCK_SECT, kStart + HPFS_SUPERBLOCK_SECT + 1);
    disk.AllowWrites(kStart + HPFS_FIRST_FREE_SECT, kStart + kSectors);
    zkfuzz::AbortOnStrayWrite(disk, "write outside the volume's lists and bitmaps");
    BAD_SECT_LIST bad;
    for (u32 s : {40u, 41u, 5000u, 20000u, 8400000u}) (void)bad.Add(s);
    (void)fs->AddBadSectors(&bad);
    BAD_SECT_LIST target;
    (void)target.Add(kStart + 100);
    (void)fs->GenerateBitmapWithBadList(&map, &target, pi);
    (void)fs->MarkSectorsUsed(30, 100);
    (void)fs->ClearBadSectors();
  }
  CloseFileSystem(&base);
  return 0;
}
