// ext2 read: the input is the start of an ext2/ext3 volume (the rest of its
// partition reads as zeros) behind a fixed MBR. The library parses the superblock,
// descriptors, inodes and directory blocks; the volume class and the file routines
// walk what it gives: every directory is listed and every file read, the free
// space, label and a run list are asked for. Nothing may be written but the
// preference record.
#include <cstddef>
#include <cstdint>

#include "engine/fsbase/FsFactory.h"
#include "fs/ext2/Ext2Fs.h"
#include "fs/ext2/Ext2Services.h"
#include "fuzz/FuzzSupport.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2048) return 0;
  platform::MemoryDisk& disk = zkfuzz::MakeExt2Disk(data, size);
  disk.AllowWrites(1, 63);
  zkfuzz::AbortOnStrayWrite(disk, "write while reading");
  zkfuzz::EngineRun run(zkfuzz::kNo);
  PART_INFO* pi = run.PartitionAt(zkfuzz::kFatStart);
  if (!pi) return 0;
  FILESYSTEM_BASE* base = nullptr;
  EXT2_FILESYSTEM* fs = zkfuzz::OpenExt2(pi, &base);
  if (!fs) return 0;
  u32 entries = 0;
  zkfuzz::WalkTree(pi, "\\", 0, entries);
  char label[64] = {};
  (void)fs->GetVolumeLabel(label, sizeof label);
  delete fs->GetFileExtents("lost+found");
  USAGE_BITMAP* map = nullptr;
  (void)fs->GenerateBitmap(&map, 0);
  CloseFileSystem(&base);
  u32 freeSects = 0;
  (void)ext2GetUsedSects(pi, &freeSects);
  return 0;
}
