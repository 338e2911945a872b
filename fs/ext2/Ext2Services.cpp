// ext2/ext3 entry points of the engine core: each takes the partition's object,
// mounts it, does its work and lets it go again.
#include "fs/ext2/Ext2Services.h"

#include "engine/disk/PI.h"
#include "engine/fsbase/FsFactory.h"
#include "fs/ext2/Ext2Fs.h"

namespace {

// The partition's mounted object; CloseFileSystem gives it back.
ZKSTATUS Take(PART_INFO* pi, FILESYSTEM_BASE** base, EXT2_FILESYSTEM** v) {
  *v = nullptr;
  ZKSTATUS rc = OpenFileSystem(pi, base, FS_MODE_SHARED, 0, nullptr);
  if (rc != ZK_OK) return rc;
  *v = dynamic_cast<EXT2_FILESYSTEM*>(*base);
  if (!*v) {
    CloseFileSystem(base);
    return FS_ERR_NO_MEMORY;
  }
  rc = (*v)->Init();
  if (rc != ZK_OK) CloseFileSystem(base);
  return rc;
}

// UnInit after a successful operation; its result is then the result.
ZKSTATUS Release(FILESYSTEM_BASE** base, EXT2_FILESYSTEM* v, ZKSTATUS rc) {
  if (rc == ZK_OK) rc = v->UnInit();
  CloseFileSystem(base);
  return rc;
}

}  // namespace

ZKSTATUS ext2GetVolumeLabel(PART_INFO* pi, char* buffer, u32 bufferSize) {
  FILESYSTEM_BASE* base = nullptr;
  EXT2_FILESYSTEM* v = nullptr;
  ZKSTATUS rc = Take(pi, &base, &v);
  if (rc != ZK_OK) return rc;
  return Release(&base, v, v->GetVolumeLabel(buffer, bufferSize));
}

ZKSTATUS ext2SetVolumeLabel(PART_INFO* pi, const char* label) {
  FILESYSTEM_BASE* base = nullptr;
  EXT2_FILESYSTEM* v = nullptr;
  ZKSTATUS rc = Take(pi, &base, &v);
  if (rc != ZK_OK) return rc;
  return Release(&base, v, v->SetVolumeLabel(label));
}

ZKSTATUS ext2GetUsedSects(PART_INFO* pi, u32* freeSects) {
  if (!pi) return ZK_OK;
  if (!freeSects) return FS_ERR_BAD_ARGUMENT;
  FILESYSTEM_BASE* base = nullptr;
  EXT2_FILESYSTEM* v = nullptr;
  ZKSTATUS rc = Take(pi, &base, &v);
  if (rc != ZK_OK) return rc;
  ext2_inode inode{};
  rc = ext2MapError(ext2fs_read_inode(v->Handle(), 1, &inode));
  if (rc == ZK_OK) {
    ext2_super_block* sb = v->Handle()->super;
    const u64 free = static_cast<u64>(v->SectorsPerBlock()) * ext2fs_free_blocks_count(sb);
    *freeSects = free > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<u32>(free);
    pi->FileCount = static_cast<s32>(sb->s_inodes_count - sb->s_free_inodes_count);
  }
  return Release(&base, v, rc);
}
