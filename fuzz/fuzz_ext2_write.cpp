// ext2 write: the volume of the read target, written through the file routines. A
// file is created and written (past one block, then cut back), directories made and
// removed, a file of the root renamed and deleted. Every write must fall inside the
// volume as its superblock sizes it (and the partition), clear of the boot block
// before the superblock; the preference record of track 0 aside.
#include <cstddef>
#include <cstdint>
#include <string>

#include "engine/fileaccess/FileAccess.h"
#include "engine/fileaccess/FileBase.h"
#include "engine/fsbase/FsFactory.h"
#include "fs/ext2/Ext2Fs.h"
#include "fuzz/FuzzSupport.h"

namespace {

// The first regular file of the root, or empty.
std::string FirstRootFile(PART_INFO* pi) {
  FILE_BASE* search = nullptr;
  FILE_FIND_INFO info{};
  std::string name;
  ZKSTATUS rc = zkFileFindFirst("\\*", pi, &search, &info, 0, 0xFFFFFFFF);
  for (int n = 0; rc == ZK_OK && n < 64; ++n) {
    if (!(info.attributes & ZK_ATTR_DIRECTORY) && !info.special && !zkFileIsUnsafeEntryName(info.name)) {
      name = info.name;
      break;
    }
    rc = zkFileFindNext(search, &info);
  }
  zkFileFindClose(&search);
  return name;
}

// The operations of one input, each going on whatever the one before gave.
void RunWrites(PART_INFO* pi) {
  static char block[6000];
  for (size_t i = 0; i < sizeof block; ++i) block[i] = static_cast<char>('a' + i % 26);
  FILE_BASE* f = nullptr;
  if (zkFileOpen(&f, "\\fuzz copy.txt", FILE_OPEN_CREATE_ALWAYS, pi, nullptr, 0) == ZK_OK) {
    u32 written = 0;
    (void)zkFileWrite(f, block, sizeof block, &written);
    (void)zkFileSetSize(f, 100, 0);
    zkFileClose(f, 1, nullptr);
  }
  (void)zkFileCreateDirectory("\\new dir", pi, 0);
  (void)zkFileCreateDirectory("\\new dir\\inner", pi, 0);
  if (zkFileOpen(&f, "\\new dir\\inner\\small.txt", FILE_OPEN_CREATE_NEW, pi, nullptr, 0) == ZK_OK) {
    u32 written = 0;
    (void)zkFileWrite(f, block, 10, &written);
    zkFileClose(f, 1, nullptr);
  }
  (void)zkFileRename("\\new dir\\inner\\small.txt", pi, "\\moved.txt", 0, 0, nullptr);
  (void)zkFileRemoveDirectory("\\new dir\\inner", pi, 0);
  (void)zkFileRemoveDirectory("\\new dir", pi, 0);
  const std::string victim = FirstRootFile(pi);
  if (!victim.empty()) {
    const std::string renamed = "\\renamed by fuzz with a longer name.dat";
    if (zkFileRename(("\\" + victim).c_str(), pi, renamed.c_str(), 0, 0, nullptr) == ZK_OK)
      (void)zkFileDelete(renamed.c_str(), pi, 0);
  }
  (void)zkFileDelete("\\moved.txt", pi, 0);
  (void)zkFileDelete("\\fuzz copy.txt", pi, 0);
}

}  // namespace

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
  if (OpenFileSystem(pi, &base, FS_MODE_SHARED, 0, nullptr) != ZK_OK) return 0;
  auto* fs = dynamic_cast<EXT2_FILESYSTEM*>(base);
  if (!fs || fs->InitIfNeeded() != ZK_OK || !fs->Handle()) {
    CloseFileSystem(&base);
    return 0;
  }
  const ext2_filsys h = fs->Handle();
  const u64 blockSectors = h->blocksize / 512;
  u64 end = static_cast<u64>(ext2fs_blocks_count(h->super)) * blockSectors;
  if (end > zkfuzz::kExt2Sectors) end = zkfuzz::kExt2Sectors;
  // The first 1024 bytes are the boot block: no structure of the volume lies there.
  disk.AllowWrites(zkfuzz::kFatStart + 2, zkfuzz::kFatStart + end);
  RunWrites(pi);
  CloseFileSystem(&base);
  return 0;
}
