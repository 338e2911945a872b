// The file-system factory: the one object of a partition, shared by reference
// count. Users call OpenFileSystem, then InitIfNeeded (or Init), the operations,
// then CloseFileSystem; the last close deletes the object.
#pragma once
#include "engine/core/ZkTypes.h"
#include "engine/fsbase/FsBase.h"

struct PART_INFO;

// *created after OpenFileSystem.
constexpr u32 FS_CREATED_EXISTING = 1;
constexpr u32 FS_CREATED_NEW = 2;

// mode: FS_MODE_EXCLUSIVE or shared. kind: a file-system kind to use in place of
// the partition's own when a new object is made, 0 = the partition's. created may
// be null. 0; 53 while the partition's object is held for exclusive use; 3 when
// the object cannot be made; 4 for a null partition or out pointer.
ZKSTATUS OpenFileSystem(PART_INFO* pi, FILESYSTEM_BASE** fs, u32 mode, u32 kind, u32* created);
// Releases one use; the last deletes the object and clears the partition's field.
// Always sets *fs to none.
void CloseFileSystem(FILESYSTEM_BASE** fs);

// The kind that selects the class: the argument unless 0, else the partition's;
// NetWare counts as 0 unless the engine's NetWare option is set.
u32 FileSystemKind(const PART_INFO* pi, u32 kind);
