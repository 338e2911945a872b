// FAT read: the input is the start of a FAT12/16/32 volume (the rest of its
// partition reads as zeros) behind a fixed MBR. Mounts it, walks and lists every
// directory with long and short names, reads every file, measures used space,
// reads the label and runs the FAT check; nothing may be written but the
// preference record.
#include <cstddef>
#include <cstdint>

#include "engine/disk/UsedSpace.h"
#include "engine/fsbase/FsFactory.h"
#include "fs/fat/FatCheck.h"
#include "fs/fat/FatFs.h"
#include "fuzz/FuzzSupport.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 512) return 0;
  platform::MemoryDisk& disk = zkfuzz::MakeFatDisk(data, size);
  disk.AllowWrites(1, 63);
  zkfuzz::AbortOnStrayWrite(disk, "write while reading");
  zkfuzz::EngineRun run(zkfuzz::kNo);
  PART_INFO* pi = run.PartitionAt(zkfuzz::kFatStart);
  if (!pi) return 0;
  // Held open for the whole input, so that every call below shares one mount.
  FILESYSTEM_BASE* base = nullptr;
  FAT_FILESYSTEM* fs = zkfuzz::OpenFat(pi, &base);
  // Not mountable: every call below would only try the mount again.
  if (!fs) return 0;
  u32 entries = 0;
  zkfuzz::WalkTree(pi, "\\", 0, entries);
  (void)zkUpdateUsedFreeSects(pi, 0);
  char label[64] = {};
  (void)fs->GetVolumeLabel(label, sizeof label);
  (void)FatCheck(fs);
  CloseFileSystem(&base);
  return 0;
}
