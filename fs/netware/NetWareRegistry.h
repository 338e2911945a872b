// The registry of NetWare volumes for the engine run: one node per volume name and
// owner key, the volume object built in it on first open and shared by reference
// count; and the volume operations on top of it.
#pragma once
#include "engine/core/ZkTypes.h"

struct PART_INFO;
class NETWARE_VOLUME;
class VOLUME_SEGMENT;

extern const char kNwLocalKey[16];

struct NW_VOLUME_NODE {
  s32 references = 0;
  char name[16] = {};
  NW_VOLUME_NODE* next = nullptr;
  NETWARE_VOLUME* volume = nullptr;
};

// The owner key of a partition's disk: its peer address, the local key when empty.
void NetWareDiskKey(const PART_INFO* pi, char* key16);
bool NetWareKeyMatches(const NW_VOLUME_NODE* node, const char* key);

ZKSTATUS NetWareRegisterVolumes();
void NetWareFreeVolumes();
NW_VOLUME_NODE* NetWareFindVolume(const char* name, const char* key, u32 partitionId);
ZKSTATUS NetWareRegisterName(const char* name, const char* key);
NW_VOLUME_NODE* NetWareRegisterVolume(const char* name, const char* key, VOLUME_SEGMENT* segment,
                                      u32 partitionId, ZKSTATUS* result, u32 boundToMirrorGroup);
ZKSTATUS NetWareOpenVolume(NETWARE_VOLUME** volume, VOLUME_SEGMENT* segment, u32 partitionId,
                           u32 boundToMirrorGroup);
ZKSTATUS NetWareOpenVolumeByName(const char* name, const char* key, NETWARE_VOLUME** volume,
                                 u32 followMirrorGroup);
ZKSTATUS NetWareReleaseVolume(NETWARE_VOLUME** volume);
void NetWareRemoveVolume(const char* name, const char* key, u32 deleteVolume);
void NetWareRemoveVolumeNode(NETWARE_VOLUME* volume);
// Changes the name in place to one no node has (NAME~1 .. NAME~Z); 1484 when every
// suffix is taken.
ZKSTATUS NetWareMakeUniqueName(char* name);
ZKSTATUS NetWareDeleteVolume(NETWARE_VOLUME** volume);
class NETWARE_FILESYSTEM;
// Copies (or moves) the volume into the first free region of the target partition
// that holds it, under a unique name, then renames it when a new name is given.
// From the source's delete on, no failure deletes the copy.
ZKSTATUS NetWareCopyVolume(const char* name, const char* key, NETWARE_FILESYSTEM* target,
                           const char* newName, u32 moving, u32 testNewSpace, u32 purge);
ZKSTATUS NetWareMoveVolume(const char* name, const char* key, NETWARE_FILESYSTEM* target,
                           const char* newName, u32 testNewSpace, u32 purge);
ZKSTATUS NetWareRenameVolume(const char* oldName, const char* newName, const char* key,
                             u32 partitionId);

void NetWareFirstVolume();
NW_VOLUME_NODE* NetWareCurrentVolume();
ZKSTATUS NetWareNextVolume(char* nameOut16, char* keyOut16);

// The registry's list head, for tests.
NW_VOLUME_NODE* NetWareRegistryHead();

// The first segment name (with its number when asked) that a local NetWare
// partition repeats: 1 with its disk and partition (from 1) and the name, else 0.
u32 NetWareFindDuplicateName(u32* diskNumber, u32* partNumber, char* nameOut, u32 withNumbers);
// Marks the records a copy of the volume could go to (candidate flag) and
// answers the number of marks.
u32 NetWareCountTargets(const char* name, const char* key);
