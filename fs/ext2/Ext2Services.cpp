// ext2/ext3 entry points of the engine core: each takes the partition's object,
// mounts it, does its work and lets it go again.
#include "fs/ext2/Ext2Services.h"

#include <cstring>

#include "engine/disk/LogIO.h"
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
    return ZK_NO_MEMORY;
  }
  rc = (*v)->Init();
  if (rc != ZK_OK) CloseFileSystem(base);
  return rc;
}

u32 Le32(const u8* p) { return p[0] | p[1] << 8 | p[2] << 16 | static_cast<u32>(p[3]) << 24; }

// The superblock as it lies on the partition, for a volume the class refuses to
// mount: false when it cannot be read or is no refused ext2 superblock.
bool RefusedSuperBlock(PART_INFO* pi, u8 (&sb)[1024]) {
  if (!pi) return false;
  u32 h = 0;
  if (zkLogOpen(pi, &h) != ZK_OK) return false;
  const bool read = zkLogRead(h, 2, sb, 2) == ZK_OK;
  (void)zkLogClose(h);  // the handle is open: it closes
  return read && (sb[56] | sb[57] << 8) == EXT2_SUPER_MAGIC &&
         ext2RefusedFeatures(Le32(sb + 92), Le32(sb + 96), Le32(sb + 100), nullptr);
}

// UnInit after a successful operation; its result is then the result.
ZKSTATUS Release(FILESYSTEM_BASE** base, EXT2_FILESYSTEM* v, ZKSTATUS rc) {
  if (rc == ZK_OK) rc = v->UnInit();
  CloseFileSystem(base);
  return rc;
}

}  // namespace

ZKSTATUS ext2GetVolumeLabel(PART_INFO* pi, char* buffer, u32 bufferSize) {
  // A refused volume still shows its label.
  u8 sb[1024];
  if (buffer && bufferSize && RefusedSuperBlock(pi, sb)) {
    std::memset(buffer, 0, bufferSize);
    std::memcpy(buffer, sb + 120, bufferSize - 1 < 16 ? bufferSize - 1 : 16);
    return ZK_OK;
  }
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
  if (!freeSects) return ZK_BAD_PARAMETER;
  // A refused volume still shows its size and use, from its superblock.
  u8 sb[1024];
  if (RefusedSuperBlock(pi, sb)) {
    const u32 log = Le32(sb + 24);
    if (log > 6) return ZK_VERSION;
    const u64 free = static_cast<u64>(Le32(sb + 12)) * ((1024u << log) / 512);
    *freeSects = free > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<u32>(free);
    pi->FileCount = static_cast<s32>(Le32(sb + 0) - Le32(sb + 16));
    return ZK_OK;
  }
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
