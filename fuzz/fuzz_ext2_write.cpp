// ext2 write: the volume of the read target, written through the file routines. A
// file is created and written (past one block, then cut back), directories made and
// removed, a file of the root renamed and deleted. Every write must fall inside the
// volume as its superblock sizes it (and the partition), clear of the boot block
// before the superblock; the preference record of track 0 aside.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "engine/fsbase/FsFactory.h"
#include "fs/ext2/Ext2Fs.h"
#include "fuzz/FuzzSupport.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2048) return 0;
  platform::MemoryDisk& disk = zkfuzz::MakeExt2Disk(data, size);
  // Until the volume's size is known, only the preference record.
  disk.AllowWrites(1, 63);
  zkfuzz::AbortOnStrayWrite(disk, "write outside the volume");
  zkfuzz::EngineRun run(zkfuzz::kNo);
  PART_INFO* pi = run.PartitionAt(zkfuzz::kFatStart);
  if (!pi) return 0;
  // Held open for the whole input, so that every call below shares one mount.
  FILESYSTEM_BASE* base = nullptr;
  EXT2_FILESYSTEM* fs = zkfuzz::OpenExt2(pi, &base);
  if (!fs) return 0;
  if (!fs->Handle()) {
    CloseFileSystem(&base);
    return 0;
  }
  const ext2_filsys h = fs->Handle();
  const u64 blockSectors = h->blocksize / 512;
  u64 end = static_cast<u64>(ext2fs_blocks_count(h->super)) * blockSectors;
  if (end > zkfuzz::kExt2Sectors) end = zkfuzz::kExt2Sectors;
  // The first 1024 bytes are the boot block: no structure of the volume lies there.
  disk.AllowWrites(zkfuzz::kFatStart + 2, zkfuzz::kFatStart + end);
  const std::string victim = zkfuzz::FirstRootFile(pi);
  using W = zkfuzz::FileWrite;
  std::vector<W> writes = {
      {W::kCreateCutBack, "\\fuzz copy.txt", "", 6000, 100},   // past one block, then cut back
      {W::kMkdir, "\\new dir", ""},
      {W::kMkdir, "\\new dir\\inner", ""},
      {W::kCreate, "\\new dir\\inner\\small.txt", "", 10},
      {W::kRename, "\\new dir\\inner\\small.txt", "\\moved.txt"},
      {W::kRmdir, "\\new dir\\inner", ""},
      {W::kRmdir, "\\new dir", ""},
  };
  if (!victim.empty()) {
    writes.push_back({W::kRename, victim, "\\renamed by fuzz with a longer name.dat"});
    writes.push_back({W::kDelete, "\\renamed by fuzz with a longer name.dat", ""});
  }
  writes.push_back({W::kDelete, "\\moved.txt", ""});
  writes.push_back({W::kDelete, "\\fuzz copy.txt", ""});
  zkfuzz::RunFileWrites(pi, writes);
  CloseFileSystem(&base);
  return 0;
}
