// The in-memory directory tree saved to a file and loaded back, and its structure
// check for the FAT check.
#include <cstring>
#include <new>

#include "engine/core/DbgMgr.h"
#include "engine/core/ErrorList.h"
#include "engine/core/Progress.h"
#include "engine/disk/Memory.h"
#include "engine/fileaccess/FileAccess.h"
#include "engine/fsbase/UsageBitmap.h"
#include "fs/fat/FatCheck.h"
#include "fs/fat/FatDirBlock.h"
#include "fs/fat/FatDirIo.h"
#include "fs/fat/FatFs.h"
#include "fs/fat/FatGeometry.h"
#include "fs/fat/FatName.h"

namespace {

// Writes the in-memory directory blocks to a file as bare 512-byte sectors, rebuilds a store from
// such a file, and checks a store's counts and entries against the FAT. The sectors carry no block
// numbers, so a load depends on a bitmap that names the blocks in the order they were written. The
// reload joins both: it saves the old store, copies its presence bitmap, replaces the store and
// loads the new one.
constexpr u32 kBlockBytes = 512;

}  // namespace

// With blocks 19, 20 and 40 present the file is 1536 bytes long and block 40 lies at offset 1024.
ZKSTATUS FAT_DIR_BLOCKS::SaveDirectory(FILE_BASE* file) {
  if (!file) return ZK_BAD_PARAMETER;
  u8* buffer = nullptr;
  if (zkGetMemory(kBlockBytes, &buffer) != ZK_OK || !buffer) return ZK_NO_MEMORY;
  ZKSTATUS rc = ZK_OK;
  for (u32 b = FirstBlockNumber(); b != BLOCK_NONE && rc == ZK_OK; b = NextBlockNumber(b)) {
    rc = GetBlockData(b, buffer, kBlockBytes);
    if (rc != ZK_OK) break;
    u32 done = 0;
    rc = zkFileWrite(file, buffer, kBlockBytes, &done);
    // A short count fails the save even with an OK status, since a missing byte would shift every
    // later block on loading.
    if (rc == ZK_OK && done != kBlockBytes) rc = ZK_FILE_SHORT_WRITE;
  }
  (void)zkFreeMemory(&buffer);  // a free: it only logs a bad pointer
  return rc;
}

ZKSTATUS FAT_DIR_BLOCKS::LoadDirectory(FILE_BASE* file, USAGE_BITMAP* saved, u32 firstUnit) {
  if (!file || !saved) return ZK_BAD_PARAMETER;
  clusterMap = nullptr;
  ZKSTATUS rc = Prepare("LoadDirectory");
  if (rc != ZK_OK) return rc;
  const u32 unit = saved->sectorsPerUnit ? saved->sectorsPerUnit : 1;
  const u64 unitBytes = static_cast<u64>(unit) * kBlockBytes;
  if (unitBytes > 0xFFFFFFFFull) return ZK_BAD_PARAMETER;
  u8* buffer = nullptr;
  if (zkGetMemory(static_cast<u32>(unitBytes), &buffer) != ZK_OK || !buffer) return ZK_NO_MEMORY;
  const u32 firstData = volume->FirstDataSect();
  for (u32 b = saved->GetNextSet(firstUnit); b != BITMAP_NONE && rc == ZK_OK; b = saved->GetNextSet(b + 1)) {
    const u64 first = static_cast<u64>(b) * unit;
    // The whole unit must lie below the limit: with a limit of 100 and units of 8 blocks, bit 12
    // gives 96 + 8 = 104 and ends the load before its data is read. The test also makes the later
    // cast to 32 bits exact.
    if (first + unit > blockLimit) {
      DbgPrintf("LoadDirectory - Block %lu is beyond the volume\n", static_cast<unsigned long>(first));
      rc = ZK_BAD_PARAMETER;
      break;
    }
    u32 done = 0;
    rc = zkFileRead(file, buffer, static_cast<u32>(unitBytes), &done);
    if (rc == ZK_OK && done != unitBytes) rc = ZK_FILE_SHORT_READ;
    if (rc != ZK_OK) {
      DbgPrintf("LoadDirectory - Unable to read from file\n");
      break;
    }
    for (u32 i = 0; i < unit && rc == ZK_OK; ++i) {
      const u32 block = static_cast<u32>(first) + i;
      u8 copy[kBlockBytes];
      std::memcpy(copy, buffer + static_cast<size_t>(i) * kBlockBytes, kBlockBytes);
      rc = AddBlock(block, copy, entryForm, DIR_ENTRIES_PER_BLOCK, 0, nullptr);
      // Sectors before the data area, such as a fixed root, belong to no cluster and get no bit.
      if (rc == ZK_OK && block >= firstData) {
        const u32 c = volume->SectorToCluster(block);
        if (dirClusters && c < dirClusters->GetBitCount()) dirClusters->SetBit(c);
      }
    }
  }
  (void)zkFreeMemory(&buffer);
  // A load that stopped early leaves a tree that is not the volume's: not loaded.
  if (rc != ZK_OK) return rc;
  loaded = 1;
  changed = 1;
  return ZK_OK;
}

// Until the new store takes its place, a failure returns with the caller's pointer still on the
// old one. After that the pointer holds the new store, even when the file cannot be opened or
// loaded.
ZKSTATUS FAT_DIR_BLOCKS::SaveAndReload(FAT_DIR_BLOCKS** store, const char* path) {
  if (!store || !*store || !path) return ZK_BAD_PARAMETER;
  FAT_DIR_BLOCKS* old = *store;
  FILE_BASE* file = nullptr;
  ZKSTATUS rc = zkFileOpen(&file, path, FILE_OPEN_CREATE_ALWAYS, nullptr, nullptr, 0);
  if (rc != ZK_OK) return rc;
  rc = old->SaveDirectory(file);
  ZKSTATUS closed = zkFileClose(file, 1, nullptr);
  if (rc == ZK_OK) rc = closed;
  if (rc != ZK_OK) return rc;
  USAGE_BITMAP presence;
  if (!old->blockBitmap) return ZK_BAD_POINTER;
  // The copy has to exist before the old store is deleted, because the load needs it afterwards.
  rc = presence.CopyFrom(old->blockBitmap);
  if (rc != ZK_OK) return rc;
  presence.sectorsPerUnit = 1;
  FAT_FILESYSTEM* fs = old->fileSystem;
  // Blocks added beyond the limit raised the store's own limit.
  const u32 limit = old->GetBlockNumberLimit() > old->blockLimit ? old->GetBlockNumberLimit() : old->blockLimit;
  FAT_DIR_BLOCKS* fresh = fs ? new (std::nothrow) FAT_DIR_BLOCKS(fs, limit)
                             : new (std::nothrow) FAT_DIR_BLOCKS(old->volume, old->io, limit);
  if (!fresh) return ZK_NO_MEMORY;
  // The file system owns its tree: it follows the new one.
  if (fs && fs->dirTree == old) fs->dirTree = fresh;
  delete old;
  *store = fresh;
  rc = zkFileOpen(&file, path, FILE_OPEN_READ, nullptr, nullptr, 0);
  if (rc != ZK_OK) return rc;
  rc = fresh->LoadDirectory(file, &presence, 0);
  closed = zkFileClose(file, 0, nullptr);
  return rc != ZK_OK ? rc : closed;
}

// The cap is tested only in the entry walk, so with a cap of 1 the two count checks can still
// bring the result to 2.
u32 FAT_DIR_BLOCKS::CheckStructure(USAGE_BITMAP* clusters, u32 errorCap) {
  u32 errors = 0;
  auto capped = [&]() { return errorCap != 0 && errors >= errorCap; };
  u32 sum = 0;
  for (u32 k = 0; k < DIRCNT_KINDS; ++k) sum += totals[k];
  if (sum != totalEntries) {
    DbgPrintf("Corrupt FAT_DIR_BLOCKS structure (Entry Count Mismatch)\n");
    ++errors;
  }
  const bool fat32 = entryForm == DIR_FORM_32;
  if (volume && volume->fat) {
    // A file without clusters has no chain, and the FAT32 root has a chain without an entry. Ten
    // files, two of them empty, and three subdirectories need 11 chains on FAT16 (11 + 2 = 10 + 3)
    // and 12 on FAT32 (12 + 2 = 10 + 3 + 1).
    const u64 chains = static_cast<u64>(volume->fat->GetChainCount()) + filesWithoutClusters;
    const u64 wanted = static_cast<u64>(totals[DIRCNT_FILES]) + totals[DIRCNT_SUBDIRS] + (fat32 ? 1 : 0);
    if (chains != wanted) {
      DbgPrintf(fat32 ? "Corrupt FAT_DIR_BLOCKS structure (FAT32 Chain Mismatch)\n"
                      : "Corrupt FAT_DIR_BLOCKS structure (FAT16 Chain Mismatch)\n");
      ++errors;
    }
  }
  FAT_FILESYSTEM* fs = fileSystem;
  if (!fs || !fs->volumeInfo || !fs->volumeInfo->fat || !clusters) {
    DbgPrintf("CheckStructure - No file system or cluster map for the entry check\n");
    return errors;
  }
  // Without a progress record the check still runs; only its display is lost.
  Progress* progress = new (std::nothrow) Progress();
  // Each entry that the entry check reports is one error.
  auto check = [&](const u8* e, bool isDir) {
    const u32 before = g_ErrorList ? g_ErrorList->GetCount() : 0;
    const ZKSTATUS rc = FatCheckEntry(fs, e, clusters, isDir);
    const u32 after = g_ErrorList ? g_ErrorList->GetCount() : 0;
    if (rc != ZK_OK || after != before) ++errors;
  };
  const u32 blocks = GetBlockCount();
  u32 walked = 0;
  bool complete = true;
  u8 data[kBlockBytes];
  for (u32 b = FirstBlockNumber(); b != BLOCK_NONE && !capped(); b = NextBlockNumber(b)) {
    if (GetBlockData(b, data, kBlockBytes) != ZK_OK) {
      DbgPrintf("Corrupt FAT_DIR_BLOCKS structure (Block %d missing)\n", b);
    } else {
      for (u32 i = 0; i < DIR_ENTRIES_PER_BLOCK && !capped(); ++i) {
        const u8* e = data + i * FAT_DIR_ENTRY_BYTES;
        if (e[0] == 0) break;
        if (e[0] == FAT_DELETED_MARK || e[11] == FAT_ATTR_LONG_NAME || (e[11] & FAT_ATTR_LABEL)) continue;
        if (e[11] & FAT_ATTR_DIRECTORY) {
          // The dot entries repeat start clusters that belong to other entries or to the root.
          if (e[0] != '.') check(e, true);
        } else {
          check(e, false);
        }
      }
    }
    ++walked;
    // A status other than OK stops the walk, and the root check below is then left out too.
    if (progress && progress->SetPosition(walked, blocks) != ZK_OK) {
      complete = false;
      break;
    }
  }
  if (capped()) complete = false;
  if (complete && fat32 && volume) {
    // The FAT32 root has no directory entry of its own, so one is made up in memory to send its
    // chain through the same check.
    u8 root[FAT_DIR_ENTRY_BYTES] = {'R', 'O', 'O', 'T'};
    root[11] = FAT_ATTR_DIRECTORY;
    SetEntryStartCluster(root, volume->SectorToCluster(rootFirstBlock), FAT_TYPE_32);
    check(root, true);
  }
  if (progress) {
    (void)progress->Done();  // the walk is over: its count stands
    delete progress;
  }
  return errors;
}
