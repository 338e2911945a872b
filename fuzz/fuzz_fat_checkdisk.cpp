// FAT check-disk walk: the same volume as the read target (FAT12/16 ones pass the
// geometry). Walks it checking, quietly, with EA checking, and with a mode-2
// callback that changes every third entry's attribute so that directories are
// written back; every write must fall inside the partition.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "fs/fat/FatCheckDisk.h"
#include "fuzz/FuzzSupport.h"

namespace {

u32 g_seen = 0;

ZKSTATUS Touch(u32, FLAT_FAT_IMAGE*, const char* path, u8* entry, u32* changed) {
  if (std::strlen(path) >= CHKDSK_PATH_BYTES + 260) zkfuzz::Fault("path past its bound", 0, 0);
  if (++g_seen % 3 == 0) {
    entry[11] ^= 0x20;
    *changed = 1;
  }
  return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 512) return 0;
  platform::MemoryDisk& disk = zkfuzz::MakeFatDisk(data, size);
  disk.AllowWrites(1, 63);
  disk.AllowWrites(zkfuzz::kFatStart, zkfuzz::kFatStart + zkfuzz::kFatSectors);
  zkfuzz::AbortOnStrayWrite(disk, "write outside the partition");
  zkfuzz::EngineRun run(zkfuzz::kNo);
  PART_INFO* pi = run.PartitionAt(zkfuzz::kFatStart);
  if (!pi) return 0;
  const u32 flagSets[] = {0, CHKDSK_EAS | CHKDSK_LOG_PATHS | CHKDSK_LOG_ENTRIES, CHKDSK_QUIET,
                          CHKDSK_CALLBACK | CHKDSK_CALLBACK_MODE2 | CHKDSK_QUIET, CHKDSK_CALLBACK};
  for (u32 flags : flagSets) {
    FLAT_FAT_IMAGE image;
    std::memset(&image, 0, sizeof image);
    CHKDSK_RESULTS results;
    g_seen = 0;
    (void)zkFatCheckDisk(pi, &image, &results, flags | CHKDSK_KEEP_IMAGE, Touch);
    // A kept image walked again in place.
    if (image.fatImage) (void)zkFatCheckDisk(pi, &image, &results, CHKDSK_USE_IMAGE, nullptr);
    FreeFlatFat(&image);
  }
  zkFatCheckDiskClearErrors();
  return 0;
}
