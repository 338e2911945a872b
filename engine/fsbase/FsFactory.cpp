// The file-system factory: one object per partition record, shared by reference
// count, taken for exclusive use by mode 1.
#include "engine/fsbase/FsFactory.h"

#include <new>

#include "engine/core/DbgMgr.h"
#include "engine/core/Options.h"
#include "engine/disk/PI.h"
#include "fs/ext2/Ext2Factory.h"
#include "fs/fat/FatFactory.h"
#include "fs/hpfs/HpfsFactory.h"
#include "fs/netware/NetWareFactory.h"
#include "fs/ntfs/NtfsFactory.h"
#include "fs/swap/SwapFactory.h"

namespace {

// The class the kind selects; none when that file system cannot make an object.
FILESYSTEM_BASE* MakeObject(PART_INFO* pi, u32 kind) {
  // FAT and FAT32 share one maker, as do ext2 and ext3, so those makers must tell the two apart
  // themselves if they need to. A kind with no case here gets the plain base object.
  switch (kind) {
    case PK_FAT:
    case PK_FAT32:
      return MakeFatFileSystem(pi);
    case PK_NTFS:
      return MakeNtfsFileSystem(pi);
    case PK_HPFS:
      return MakeHpfsFileSystem(pi);
    case PK_EXT2:
    case PK_EXT3:
      return MakeExt2FileSystem(pi);
    case PK_LINUX_SWAP:
      return MakeSwapFileSystem(pi);
    case PK_NETWARE:
      return MakeNetWareFileSystem(pi);
    default:
      return new (std::nothrow) FILESYSTEM_BASE(pi);
  }
}

}  // namespace

u32 FileSystemKind(const PART_INFO* pi, u32 kind) {
  // A kind passed in wins over the partition's own. A null partition with kind 0 stays at 0.
  if (kind == 0 && pi) kind = pi->Kind;
  // Tested after the fallback, so the option governs a passed kind and the partition's own alike.
  // A missing options object counts as the option not set.
  if (kind == PK_NETWARE && !(g_EngineOptions && g_EngineOptions->Test(ZK_OPTION_NETWARE)))
    kind = 0;
  return kind;
}

ZKSTATUS OpenFileSystem(PART_INFO* pi, FILESYSTEM_BASE** fs, u32 mode, u32 kind, u32* created) {
  // The outputs are set before the argument check, so a failed call leaves *fs null. *created then
  // still reads as existing and means something only after ZK_OK.
  if (fs) *fs = nullptr;
  if (created) *created = FS_CREATED_EXISTING;
  if (!pi || !fs) return ZK_BAD_PARAMETER;

  FILESYSTEM_BASE* object = pi->FileSystem;
  if (object) {
    if (object->mode == FS_MODE_EXCLUSIVE) return ZK_LOCK_VIOLATION;
  } else {
    u32 use = FileSystemKind(pi, kind);
    object = MakeObject(pi, use);
    if (!object) {
      DbgPrintf("OpenFileSystem: cannot make the file-system object for kind %lu\n", use);
      return ZK_NO_MEMORY;
    }
    if (created) *created = FS_CREATED_NEW;
  }
  pi->FileSystem = object;
  ++object->openCount;
  // The mode belongs to the shared object, not to one user: the latest open sets it for all.
  object->mode = mode;
  *fs = object;
  return ZK_OK;
}

void CloseFileSystem(FILESYSTEM_BASE** fs) {
  if (!fs) return;
  FILESYSTEM_BASE* object = *fs;
  if (object) {
    // A count of 0 is only logged; decrementing it would wrap the unsigned count.
    if (object->openCount == 0) {
      DbgPrintf("CloseFileSystem: Closed more than opened\n");
    } else if (--object->openCount == 0) {
      // The record is read before the delete, because the object is gone afterwards. The field is
      // cleared only if it still points to this object, so a record that holds another one keeps
      // it.
      PART_INFO* pi = object->pi;
      bool held = pi && pi->FileSystem == object;
      delete object;
      if (held) pi->FileSystem = nullptr;
    }
  }
  *fs = nullptr;
}
