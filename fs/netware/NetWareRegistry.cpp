/*
 * Keeps a process-wide linked list of volume names, in which a node may also hold the volume
 * object built from its segments. Names can be registered without a volume; opening one builds the
 * object on demand and counts a reference on the node, which a release must give back. Looking up
 * with a partition id can discard a volume that came through another partition, so it is more than
 * a query. Copying claims a region under a unique name, fills and checks it, and for a move
 * deletes the source before any rename. Deleting works segment by segment through the owning file
 * system and drops the node last. Head, tail and cursor are shared by all of this, so nodes must
 * leave the list through code that keeps the three in step.
 */
#include "fs/netware/NetWareRegistry.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <new>
#include <vector>

#include "engine/core/ErrorList.h"
#include "engine/core/Progress.h"
#include "engine/fsbase/BadSect.h"
#include "engine/disk/Disk.h"
#include "engine/disk/LibServicesPartChange.h"
#include "engine/disk/PI.h"
#include "fs/netware/NetWareArea.h"
#include "fs/netware/NetWareFs.h"
#include "fs/netware/NetWareVolume.h"
#include "fs/netware/VolumeSegment.h"
#include "engine/core/MessageIds.h"

// Fifteen characters and the terminator fill the 16 bytes exactly, so the key can be compared with
// memcmp against a zero-padded one.
const char kNwLocalKey[16] = "000.000.000.000";

namespace {
}  // namespace

namespace {

NW_VOLUME_NODE* g_head = nullptr;
NW_VOLUME_NODE* g_tail = nullptr;
// Position of the NetWareFirstVolume and NetWareNextVolume walk; there is one for the whole
// process, so two walks cannot be nested.
NW_VOLUME_NODE* g_cursor = nullptr;

// A null or empty key means that any key will do.
bool KeyGiven(const char* key) { return key && *key; }

// At most 15 characters, the rest of the 16 bytes zero.
void CopyText15(char* to16, const char* from) {
  // Zeroing first guarantees the terminator and makes equal texts equal over all 16 bytes. A name
  // of 20 characters keeps its first 15.
  std::memset(to16, 0, 16);
  const size_t n = std::strlen(from);
  std::memcpy(to16, from, n > 15 ? 15 : n);
}

// Takes the node out of the list without deleting it; its volume is untouched. The walk from the
// head is needed to find the predecessor in a singly linked list.
void Unlink(NW_VOLUME_NODE* node) {
  NW_VOLUME_NODE* prev = nullptr;
  for (NW_VOLUME_NODE* n = g_head; n; prev = n, n = n->next) {
    if (n != node) continue;
    (prev ? prev->next : g_head) = n->next;
    if (g_tail == n) g_tail = prev;
    // A walk standing on this node goes on with the next one instead of pointing at memory about
    // to be freed.
    if (g_cursor == n) g_cursor = n->next;
    n->next = nullptr;
    return;
  }
}

// Closes and deletes the node's volume; the node keeps none.
void DropVolume(NW_VOLUME_NODE* node) {
  // The node is detached before the volume closes, so whatever walks the list meanwhile finds no
  // half-closed volume in it.
  NETWARE_VOLUME* v = node->volume;
  node->volume = nullptr;
  if (v) {
    v->Close();
    delete v;
  }
}

// Does not look for duplicates; callers search first. The node starts without a volume.
NW_VOLUME_NODE* Append(const char* name) {
  NW_VOLUME_NODE* n = new (std::nothrow) NW_VOLUME_NODE;
  if (!n) return nullptr;
  CopyText15(n->name, name);
  (g_tail ? g_tail->next : g_head) = n;
  g_tail = n;
  return n;
}

}  // namespace

NW_VOLUME_NODE* NetWareRegistryHead() { return g_head; }

// Gives the disk's peer address, or the local key when the record, its disk or the address is
// missing. The caller provides 16 bytes.
void NetWareDiskKey(const PART_INFO* pi, char* key) {
  const char* peer = pi && pi->Disk ? pi->Disk->PeerAddress : "";
  CopyText15(key, *peer ? peer : kNwLocalKey);
}

// A node with a volume is compared by the volume's own key. A node with just a name has no key
// stored and counts as local, so it matches the local key alone.
bool NetWareKeyMatches(const NW_VOLUME_NODE* node, const char* key) {
  if (node->volume) return std::strcmp(node->volume->ownerKey, key) == 0;
  char padded[16];
  CopyText15(padded, key);
  return std::memcmp(padded, kNwLocalKey, 16) == 0;
}

// Registers names only and builds no volumes. A volume with several local segments meets its own
// name again, which NetWareRegisterName accepts as done.
ZKSTATUS NetWareRegisterVolumes() {
  for (DISK_INFO* di = g_DiskList; di; di = di->Next)
    for (PART_INFO* pi = di->FirstPi; pi; pi = pi->Next) {
      if (pi->Kind != PK_NETWARE) continue;
      char key[16];
      NetWareDiskKey(pi, key);
      for (VOLUME_SEGMENT* s = pi->NetWareVolumes; s; s = s->nextInPartition) {
        char name[16];
        s->GetName(name);
        const ZKSTATUS rc = NetWareRegisterName(name, key);
        if (rc != ZK_OK) return rc;
      }
    }
  return ZK_OK;
}

void NetWareFreeVolumes() {
  while (g_head) {
    NW_VOLUME_NODE* n = g_head;
    // The head moves on before the volume is closed, so the list never contains the node being
    // destroyed. Reference counts are not consulted: volume pointers still held by callers are
    // invalid afterwards.
    g_head = n->next;
    n->next = nullptr;
    if (!g_head) g_tail = nullptr;
    DropVolume(n);
    delete n;
  }
  g_tail = g_cursor = nullptr;
}

namespace {

// As NetWareFindVolume; a node whose volume came through another partition is
// emptied and handed back in *emptied, so that it is filled again, not doubled.
NW_VOLUME_NODE* FindNode(const char* name, const char* key, u32 id, NW_VOLUME_NODE** emptied) {
  if (emptied) *emptied = nullptr;
  for (NW_VOLUME_NODE* n = g_head; n; n = n->next) {
    if (std::strcmp(n->name, name) != 0) continue;
    if (KeyGiven(key) && !NetWareKeyMatches(n, key)) continue;
    // An id of 0 accepts a volume from any partition. A different nonzero id deletes the volume
    // whatever its reference count, so pointers to it must not be used again.
    if (n->volume && id && id != n->volume->partitionId) {
      DropVolume(n);
      if (emptied) *emptied = n;
      return nullptr;
    }
    return n;
  }
  return nullptr;
}

}  // namespace

// Pass id 0 for a plain lookup. With another id the call can delete the volume it finds and return
// null, although the name stays registered.
NW_VOLUME_NODE* NetWareFindVolume(const char* name, const char* key, u32 id) {
  return FindNode(name, key, id, nullptr);
}

// Registering a name that is found under the key succeeds without adding a second node.
ZKSTATUS NetWareRegisterName(const char* name, const char* key) {
  if (NetWareFindVolume(name, key, 0)) return ZK_OK;
  return Append(name) ? ZK_OK : ZK_NO_MEMORY;
}

// Finds or adds the node, then builds its volume from the segment if it has none. The reference
// count is left alone; NetWareOpenVolume takes the reference. On null, the reason is in the
// result.
NW_VOLUME_NODE* NetWareRegisterVolume(const char* name, const char* key, VOLUME_SEGMENT* s, u32 id,
                                      ZKSTATUS* result, u32 bound) {
  *result = ZK_OK;
  NW_VOLUME_NODE* emptied = nullptr;
  NW_VOLUME_NODE* n = FindNode(name, key, id, &emptied);
  if (!n) n = emptied;
  const bool existed = n != nullptr;
  if (!n && !(n = Append(name))) {
    *result = ZK_NO_MEMORY;
    return nullptr;
  }
  // Without a segment just the name is registered. A volume already present is returned as it is,
  // and the segment passed in is not looked at.
  if (!s || n->volume) return n;
  NETWARE_VOLUME* v = new (std::nothrow) NETWARE_VOLUME(s, id);
  if (!v) {
    *result = ZK_NO_MEMORY;
    return nullptr;
  }
  n->volume = v;
  // Set before the segments are attached, so the mark is already in place while AttachSegments
  // runs.
  if (bound) v->boundToMirrorGroup = 1;
  const ZKSTATUS rc = v->AttachSegments();
  if (rc == ZK_OK) return n;
  DropVolume(n);
  if (existed) {
    Unlink(n);
    delete n;
  }
  *result = rc;
  return nullptr;
}

// Name and key come from the segment itself. Each success adds one reference that the caller gives
// back with NetWareReleaseVolume.
ZKSTATUS NetWareOpenVolume(NETWARE_VOLUME** out, VOLUME_SEGMENT* s, u32 id, u32 bound) {
  *out = nullptr;
  char name[16];
  char key[16];
  s->GetName(name);
  SegmentKey(s, key);
  NW_VOLUME_NODE* n = nullptr;
  for (NW_VOLUME_NODE* c = g_head; c; c = c->next)
    if (std::strcmp(c->name, name) == 0 && NetWareKeyMatches(c, key)) {
      n = c;
      break;
    }
  // Registration is needed when the name is unknown, has no volume yet, or has a volume that came
  // through a partition with another id. In the last case the old volume is replaced in the same
  // node.
  if (!n || !n->volume || (id && n->volume->partitionId != id)) {
    ZKSTATUS rc = ZK_OK;
    n = NetWareRegisterVolume(name, key, s, id, &rc, bound);
    if (!n) return rc;
    if (!n->volume) return ZK_NO_SEGMENT;
  }
  ++n->references;
  *out = n->volume;
  return ZK_OK;
}

namespace {

// A segment of that name on a disk of that key, to build a registered name's volume.
VOLUME_SEGMENT* FindNamedSegment(const char* name, const char* key, PART_INFO** where) {
  for (DISK_INFO* di = g_DiskList; di; di = di->Next)
    for (PART_INFO* pi = di->FirstPi; pi; pi = pi->Next) {
      if (pi->Kind != PK_NETWARE) continue;
      char k[16];
      NetWareDiskKey(pi, k);
      // An empty key accepts every disk, and then the first segment of that name in disk order
      // wins.
      if (KeyGiven(key) && std::strcmp(k, key) != 0) continue;
      for (VOLUME_SEGMENT* s = pi->NetWareVolumes; s; s = s->nextInPartition) {
        char n[16];
        s->GetName(n);
        if (std::strcmp(n, name) == 0) {
          *where = pi;
          return s;
        }
      }
    }
  return nullptr;
}

}  // namespace

// Opens by name, building the volume if only the name is registered. With follow set, a volume on
// a mirrored partition is rebuilt through the first partition of its group and marked as bound to
// it.
ZKSTATUS NetWareOpenVolumeByName(const char* name, const char* key, NETWARE_VOLUME** out, u32 follow) {
  *out = nullptr;
  // The first round may have to register the name; the second then finds it.
  for (int round = 0; round < 2; ++round) {
    NW_VOLUME_NODE* n = NetWareFindVolume(name, key, 0);
    if (!n) {
      // Registered once; a second miss is the registry's fault, not a loop.
      if (round || NetWareRegisterName(name, key) != ZK_OK) return ZK_BAD_VOLUME_REF;
      continue;
    }
    if (!n->volume) {
      // A name registered at start has no volume yet: it is built from a segment.
      PART_INFO* pi = nullptr;
      VOLUME_SEGMENT* s = FindNamedSegment(name, key, &pi);
      if (!s) return ZK_NO_SEGMENT;
      const ZKSTATUS rc = NetWareOpenVolume(out, s, pi->Serial, 0);
      if (rc != ZK_OK) return rc;
      NETWARE_VOLUME* v = *out;
      // Without follow, or when already bound, the volume just opened is the result. Otherwise its
      // reference is given back, since the mirror step below may replace the volume and takes a
      // reference of its own.
      if (!follow || v->boundToMirrorGroup) return ZK_OK;
      (void)NetWareReleaseVolume(out);  // releases a reference: nothing written
      n = NetWareFindVolume(name, key, 0);
      if (!n || !n->volume) return ZK_BAD_VOLUME_REF;
    }
    NETWARE_VOLUME* v = n->volume;
    PART_INFO* home = v->firstSegment ? v->firstSegment->GetOwner() : nullptr;
    // boundToMirrorGroup keeps a volume that was already redirected from being torn down and
    // rebuilt on each open.
    if (follow && !v->boundToMirrorGroup && home && (home->MemberFlags & 3) != 0) {
      PART_INFO* first = nullptr;
      if (GetFirstMirrorPartition(home, &first) != ZK_OK || !first) return ZK_PRIMARY_NOT_FOUND;
      // Saved first, because the volume that holds this pointer is deleted before the segment is
      // opened again.
      VOLUME_SEGMENT* s = v->firstSegment;
      // The segment outlives the volume: it stays with its partition.
      Unlink(n);
      DropVolume(n);
      delete n;
      return NetWareOpenVolume(out, s, first->Serial, 1);
    }
    ++n->references;
    *out = v;
    return ZK_OK;
  }
  return ZK_BAD_VOLUME_REF;
}

// Finds the node by the volume pointer and clears the caller's pointer on success only. At zero
// references the volume stays in the registry, ready for the next open.
ZKSTATUS NetWareReleaseVolume(NETWARE_VOLUME** v) {
  if (!g_head || !*v) return ZK_BAD_VOLUME_REF;
  for (NW_VOLUME_NODE* n = g_head; n; n = n->next)
    if (n->volume == *v) {
      // Keeps the count from going below zero when a release has no matching open.
      if (n->references <= 0) return ZK_BAD_VOLUME_REF;
      --n->references;
      *v = nullptr;
      return ZK_OK;
    }
  return ZK_BAD_VOLUME_REF;
}

// Removes the first match only and ignores its reference count. With deleteVolume zero the volume
// object survives, and whoever holds it must dispose of it.
void NetWareRemoveVolume(const char* name, const char* key, u32 deleteVolume) {
  for (NW_VOLUME_NODE* n = g_head; n; n = n->next) {
    if (std::strcmp(n->name, name) != 0 || (KeyGiven(key) && !NetWareKeyMatches(n, key))) continue;
    Unlink(n);
    if (deleteVolume) DropVolume(n);
    delete n;
    return;
  }
}

// For a volume whose owner disposes of it: the node goes, while the volume is neither closed nor
// deleted here.
void NetWareRemoveVolumeNode(NETWARE_VOLUME* v) {
  for (NW_VOLUME_NODE* n = g_head; n; n = n->next)
    if (n->volume == v) {
      Unlink(n);
      n->volume = nullptr;
      delete n;
      return;
    }
}

// Compares against every registered name, whatever its key. The buffer needs 16 bytes, as up to
// two characters and a terminator are added.
ZKSTATUS NetWareMakeUniqueName(char* name) {
  u32 len = static_cast<u32>(std::strlen(name));
  if (len > 15) name[len = 15] = '\0';
  u32 pos;
  // pos is the length the name has with its suffix. "DATA" gives 6 and becomes "DATA~1"; "DATA~1"
  // has its suffix already and keeps 6. A name of 15 characters gives up its last two for the
  // suffix.
  if (len >= 3 && name[len - 2] == '~' && std::isalnum(static_cast<unsigned char>(name[len - 3])))
    pos = len;
  else
    pos = len + 2 > 15 ? 15 : len + 2;
  for (NW_VOLUME_NODE* n = g_head; n;) {
    if (std::strcmp(n->name, name) != 0) {
      n = n->next;
      continue;
    }
    char& c = name[pos - 1];
    if (name[pos - 2] == '~' && c) {
      // Every suffix taken: the name would stay one in use.
      if (c == 'Z') return ZK_DUPLICATE_VOLUME_NAME_EXISTS;
      // Suffixes run from 1 to 9 and on from A to Z, so "DATA~9" is followed by "DATA~A".
      c = c == '9' ? 'A' : static_cast<char>(c + 1);
    } else {
      name[pos - 2] = '~';
      name[pos - 1] = '1';
      name[pos] = '\0';
    }
    // The changed name may equal a node already passed, so the search starts over.
    n = g_head;
  }
  return ZK_OK;
}

void NetWareFirstVolume() { g_cursor = g_head; }

NW_VOLUME_NODE* NetWareCurrentVolume() { return g_cursor; }

// Nodes without a volume are skipped, as they have no owner key to return. Both buffers need 16
// bytes.
ZKSTATUS NetWareNextVolume(char* nameOut, char* keyOut) {
  while (g_cursor && !g_cursor->volume) g_cursor = g_cursor->next;
  if (!g_cursor) return ZK_AT_END;
  std::memcpy(nameOut, g_cursor->name, 16);
  std::memcpy(keyOut, g_cursor->volume->ownerKey, 16);
  // Moved on before returning, so the caller may remove the volume just reported without upsetting
  // the walk.
  g_cursor = g_cursor->next;
  return ZK_OK;
}

// Deletes the segments from the first on, then the node and the object. The caller's pointer is
// cleared on success only. After a failure the volume stays registered, but segments already
// deleted do not come back.
ZKSTATUS NetWareDeleteVolume(NETWARE_VOLUME** vp) {
  NETWARE_VOLUME* v = *vp;
  if (!v) return ZK_BAD_VOLUME_REF;
  v->closing = 1;
  PART_INFO* pi = v->firstSegment ? v->firstSegment->GetOwner() : nullptr;
  ZKSTATUS rc = ZK_OK;
  while (v->firstSegment) {
    // A partition carrying just this mirror bit is not changed directly: the deletion is sent to
    // the first partition of its group.
    if (pi && (pi->MemberFlags & 3) == PIM_NW_MIRROR_1) {
      PART_INFO* first = nullptr;
      rc = GetFirstMirrorPartition(pi, &first);
      if (rc == ZK_OK && !first) rc = ZK_PRIMARY_NOT_FOUND;
      if (rc != ZK_OK) break;
      pi = first;
    }
    VOLUME_SEGMENT* s = v->firstSegment;
    // On a mirror primary the slot is the one of the same segment there.
    VOLUME_SEGMENT* at = s->GetOwner() == pi ? s : nullptr;
    if (!at && pi)
      for (VOLUME_SEGMENT* c = pi->NetWareVolumes; c; c = c->nextInPartition)
        if (std::memcmp(c->entry, s->entry, 23) == 0 && c->StartSector() == s->StartSector()) at = c;
    // Reached when the segment has no owner or the first partition has no segment with the same
    // leading 23 entry bytes and start; deleting by a guessed slot could hit another volume.
    if (!pi || !at) {
      rc = ZK_SEGMENT_NOT_FOUND;
      break;
    }
    NETWARE_FILESYSTEM* fs = nullptr;
    rc = OpenNetWareFs(pi, &fs);
    if (rc == ZK_OK) rc = fs->DeleteSegment(at->slot);
    CloseNetWareFs(&fs);
    if (rc == ZK_OK) rc = (zkRecordPartitionChange(79, pi, 0), ZK_OK);
    if (rc != ZK_OK) break;
    // A round that leaves the first segment in place would never end.
    if (v->firstSegment == s) {
      rc = ZK_SEGMENT_NOT_FOUND;
      break;
    }
    // The next segment may lie on another partition, so the owner is read again for each round.
    pi = v->firstSegment ? v->firstSegment->GetOwner() : nullptr;
  }
  if (rc != ZK_OK) {
    v->closing = 0;
    return rc;
  }
  v->closing = 0;
  for (NW_VOLUME_NODE* n = g_head; n; n = n->next)
    if (n->volume == v) {
      Unlink(n);
      n->volume = nullptr;
      delete n;
      break;
    }
  v->Close();
  delete v;
  *vp = nullptr;
  return ZK_OK;
}

// Renames through the open volume, writes its segment entries, then replaces the old node by one
// built under the new name.
ZKSTATUS NetWareRenameVolume(const char* oldName, const char* newName, const char* key, u32 id) {
  if (NetWareFindVolume(newName, key, 0)) return ZK_DUPLICATE_VOLUME_NAME_EXISTS;
  // With an id given, the old name must have a volume from that very partition; otherwise the
  // rename is refused before anything is written.
  if (id) {
    NW_VOLUME_NODE* n = NetWareFindVolume(oldName, key, id);
    if (!n || !n->volume) return ZK_DUPLICATE_VOLUME_NAME_EXISTS;
  }
  NETWARE_VOLUME* v = nullptr;
  ZKSTATUS rc = NetWareOpenVolumeByName(oldName, key, &v, 0);
  if (rc != ZK_OK) return rc;
  if (!v) return ZK_DUPLICATE_VOLUME_NAME_EXISTS;
  rc = v->Rename(newName);
  if (rc == ZK_OK) rc = v->WriteSegmentEntries(1);
  // These three are read while the volume exists, because removing the old name deletes it and the
  // new node is built from them.
  const u32 noted = v->partitionId;
  VOLUME_SEGMENT* first = v->firstSegment;
  PART_INFO* home = first ? first->GetOwner() : nullptr;
  (void)NetWareReleaseVolume(&v);  // releases a reference: nothing written
  if (rc != ZK_OK) return rc;
  // The old node goes with its volume; the segments stay with their partitions.
  NetWareRemoveVolume(oldName, key, 1);
  if (!first) return ZK_NO_SEGMENT;
  char k[16];
  SegmentKey(first, k);
  NW_VOLUME_NODE* n = NetWareRegisterVolume(newName, k, first, noted, &rc, 0);
  if (!n) return rc;
  zkRecordPartitionChange(78, home, 0);
  return ZK_OK;
}

namespace {

// The copy made so far goes again; the source is untouched.
void DropCopy(const char* unique, const char* key) {
  // Opening gives access to the segments, so deleting the volume also removes them from the
  // partition. If it cannot be opened, just the registry entry goes.
  NETWARE_VOLUME* copy = nullptr;
  if (NetWareOpenVolumeByName(unique, key, &copy, 0) == ZK_OK && copy) {
    // Already failing: only the reference goes.
    if (NetWareDeleteVolume(&copy) != ZK_OK) (void)NetWareReleaseVolume(&copy);
  } else {
    NetWareRemoveVolume(unique, key, 1);
  }
}

}  // namespace

// Holds one reference on the source throughout. Up to the change record a failure drops the copy
// and keeps the source; for a move the source is deleted only after the copy was checked. The
// result is a single segment, whatever number the source has.
ZKSTATUS NetWareCopyVolume(const char* name, const char* key, NETWARE_FILESYSTEM* target,
                           const char* newName, u32 moving, u32 testNewSpace, u32 purge) {
  if (!target) return ZK_NO_TARGET;
  Progress progress;
  progress.SetRange(0, 2);
  char targetKey[16];
  NetWareDiskKey(target->pi, targetKey);
  NETWARE_VOLUME* src = nullptr;
  ZKSTATUS rc = NetWareOpenVolumeByName(name, key, &src, 1);
  if (rc != ZK_OK) return rc;
  if (!src) return ZK_NO_SEGMENT;
  // For failures before a segment exists in the target: only the source reference has to be given
  // back.
  auto fail = [&](ZKSTATUS code) {
    if (src) (void)NetWareReleaseVolume(&src);  // releases a reference: nothing written
    return code;
  };
  if (!src->ShiftValid()) return fail(ZK_NOT_SUPPORTED);
  if (newName && *newName && NetWareFindVolume(newName, targetKey, 0)) return fail(ZK_DUPLICATE_VOLUME_NAME_EXISTS);
  const u64 need = static_cast<u64>(src->sectorsPerBlock) * src->blockCount;
  FREE_REGION region;
  bool found = false;
  // The first free region large enough is taken. A need beyond 32 bits cannot be stored in the
  // entry's length field, so the search is skipped and the copy refused.
  while (need <= 0xFFFFFFFFull && target->NextFreeRegion(&region) == ZK_OK)
    if (region.GetLength() >= need) {
      found = true;
      break;
    }
  if (!found) return fail(ZK_NO_SUCH_REGION);
  char unique[16] = {};
  std::memcpy(unique, src->name, 15);
  // The source still occupies its name, so "SYS" is copied as "SYS~1". Unless newName is given,
  // the copy keeps this name, after a move as well.
  if ((rc = NetWareMakeUniqueName(unique)) != ZK_OK) return fail(rc);
  u8 e[NW_ENTRY_BYTES] = {};
  const u32 n = static_cast<u32>(std::strlen(unique));
  e[0] = static_cast<u8>(n);
  std::memcpy(e + 1, unique, n);
  e[20] = static_cast<u8>(src->blockShift);
  e[21] = 1;
  e[23] = src->flags;
  // Segment starts are stored relative to the data start, so a region at 1000 with data starting
  // at 200 is entered as 800.
  NwPut32(e + 24, region.GetStart() - target->DataStart());
  NwPut32(e + 28, static_cast<u32>(need));
  NwPut32(e + 32, src->blockCount);
  NwPut32(e + 40, src->firstPrimaryFat);
  NwPut32(e + 44, src->firstMirrorFat);
  NwPut32(e + 48, src->firstPrimaryDir);
  NwPut32(e + 52, src->firstMirrorDir);
  VOLUME_SEGMENT* seg = nullptr;
  if ((rc = target->AddSegment(e, &seg)) != ZK_OK) {
    // A failed add may have written the table: whatever it made goes again.
    if (seg) DropCopy(unique, targetKey);
    return fail(rc);
  }
  NW_VOLUME_NODE* node = NetWareRegisterVolume(unique, key, seg, target->PartitionId(), &rc, 0);
  NETWARE_VOLUME* copy = nullptr;
  if (node && (rc = NetWareOpenVolumeByName(unique, targetKey, &copy, 1)) == ZK_OK && copy) {
    rc = copy->SetSegmentFields();
    (void)NetWareReleaseVolume(&copy);  // releases a reference: nothing written
  } else if (rc == ZK_OK) {
    rc = ZK_BAD_VOLUME_REF;
  }
  if (rc == ZK_OK) rc = progress.SetPercent(100);
  // The whole target partition is read, not just the chosen region, so a bad sector anywhere in it
  // refuses the copy.
  if (rc == ZK_OK && testNewSpace) {
    // Any unreadable sector of the target refuses the copy.
    progress.SetRange(2, 10);
    NW_HANDLE h(target->pi);
    BAD_SECT_LIST bad;
    rc = h.rc != ZK_OK ? h.rc : bad.TestSects(h.h, 0, target->pi->NumSects, MSG_CHECKING_BAD_SECTORS, 0);
    if (rc == ZK_OK && bad.GetCount()) rc = ZK_TOO_MANY_BAD;
    if (rc == ZK_OK) rc = progress.SetPercent(100);
  }
  if (rc == ZK_OK) {
    progress.SetRange(10, 90);
    rc = src->CopyToSegment(seg, purge, moving);
  }
  if (rc == ZK_OK) {
    (void)progress.DisallowCancel();  // from here on a cancel is not taken
    progress.SetRange(90, 100);
    // The copy is kept only when its partition checks clean.
    ERROR_LIST list;
    rc = target->CheckVolumes(&list, 0);
    ERROR_OBJECT* r = nullptr;
    // The check can succeed as a call and still list errors; the first one listed becomes the
    // status and makes the copy go.
    if (rc == ZK_OK && list.GetCount() && list.Retrieve(&r, 0) == ZK_OK && r) rc = r->code;
  }
  if (rc != ZK_OK) {
    (void)NetWareReleaseVolume(&src);  // releases a reference: nothing written
    DropCopy(unique, targetKey);
    return rc;
  }
  zkRecordPartitionChange(moving ? 77 : 76, target->pi, 0);
  if (moving) {
    // From here on the copy stays, whatever fails: it holds the data.
    rc = NetWareDeleteVolume(&src);
    // A successful delete has cleared src; if it is still set, the delete failed and the reference
    // remains to be returned.
    if (src) (void)NetWareReleaseVolume(&src);  // releases a reference: nothing written
    if (rc != ZK_OK) return rc;
  } else {
    (void)NetWareReleaseVolume(&src);  // releases a reference: nothing written
  }
  if (newName && *newName && (rc = NetWareRenameVolume(unique, newName, targetKey, target->PartitionId())) != ZK_OK)
    return rc;
  return progress.Done();
}

// A move is a copy that deletes its source once the copy has passed its check.
ZKSTATUS NetWareMoveVolume(const char* name, const char* key, NETWARE_FILESYSTEM* target,
                           const char* newName, u32 testNewSpace, u32 purge) {
  return NetWareCopyVolume(name, key, target, newName, 1, testNewSpace, purge);
}

// Returns 1 at the first repeated name on the local disks, with disk and partition numbers counted
// from 1. With no repeat it returns 0 and leaves the outputs alone. nameOut needs 20 bytes.
u32 NetWareFindDuplicateName(u32* diskNumber, u32* partNumber, char* nameOut, u32 withNumbers) {
  constexpr u32 kEntry = 20;
  std::vector<std::array<char, kEntry>> seen;
  u32 d = 0;
  for (DISK_INFO* di = g_DiskList; di; di = di->Next) {
    // Counted before remote disks are skipped, and partitions likewise below, so the numbers match
    // positions in the full lists.
    ++d;
    if (di->Flags & DI_REMOTE) continue;
    u32 p = 0;
    for (PART_INFO* pi = di->FirstPi; pi; pi = pi->Next) {
      ++p;
      // The second member of a mirror pair repeats its primary's names.
      if (pi->Kind != PK_NETWARE || pi->Type == 0x3D || (pi->MemberFlags & PIM_NW_MIRROR_1)) continue;
      for (VOLUME_SEGMENT* s = pi->NetWareVolumes; s; s = s->nextInPartition) {
        // Without numbers only segment 0 speaks for its volume; otherwise a volume of several
        // segments would be its own duplicate.
        if (!withNumbers && s->SegmentNumber() != 0) continue;
        char name[16];
        s->GetName(name);
        char full[32];
        if (withNumbers)
          std::snprintf(full, sizeof full, "%s(%u)", name, s->SegmentNumber());
        else
          std::snprintf(full, sizeof full, "%s", name);
        // Entries of the table hold 19 characters.
        std::array<char, kEntry> text{};
        // A name of 15 characters with "(12)" fits in 19 exactly; longer texts are cut and
        // compared in their cut form.
        std::memcpy(text.data(), full, std::min<size_t>(std::strlen(full), kEntry - 1));
        for (const auto& other : seen)
          if (std::strcmp(other.data(), text.data()) == 0) {
            *diskNumber = d;
            *partNumber = p;
            if (nameOut) std::memcpy(nameOut, text.data(), std::strlen(text.data()) + 1);
            return 1;
          }
        seen.push_back(text);
      }
    }
  }
  return 0;
}

// Marks the partitions that could take a copy of the volume and returns the number of places
// found, or 0 if the volume cannot be opened.
u32 NetWareCountTargets(const char* name, const char* key) {
  NETWARE_VOLUME* v = nullptr;
  if (NetWareOpenVolumeByName(name, key, &v, 0) != ZK_OK || !v) return 0;
  const u64 need = static_cast<u64>(v->sectorsPerBlock) * v->blockCount;
  u32 marks = 0;
  for (DISK_INFO* di = g_DiskList; di; di = di->Next) {
    u32 counted = 0;
    for (PART_INFO* pi = di->FirstPi; pi; pi = pi->Next)
      if (!(pi->Flags & PI_LOGICAL) && pi->Kind != PK_FREE) ++counted;
    const char* peer = di->PeerAddress;
    const bool keyed = !KeyGiven(key) || std::strcmp(key, kNwLocalKey) == 0 || std::strcmp(key, peer) == 0;
    for (PART_INFO* pi = di->FirstPi; pi; pi = pi->Next) {
      // Cleared before the key test, so marks from an earlier call vanish on disks that are now
      // excluded too.
      pi->Flags &= ~PI_COPY_CANDIDATE;
      if (!keyed) continue;
      if (pi->Kind == PK_FREE && pi->Type == 0) {
        // A partition created here also needs its redirection area, 8 sectors for each block, on
        // top of the volume.
        const u64 room = 8ull * DefaultRedirectionBlocks(pi->NumSects / 8) + need;
        // A new partition needs a free entry among the four of the partition table; logical
        // partitions were left out of the count.
        if (counted < 4 && pi->NumSects >= room) {
          pi->Flags |= PI_COPY_CANDIDATE;
          ++marks;
        }
      } else if (pi->Kind == PK_NETWARE && pi->Type != 0x3D) {
        u32 segments = 0;
        for (VOLUME_SEGMENT* s = pi->NetWareVolumes; s; s = s->nextInPartition) ++segments;
        if (segments >= NW_TABLE_ENTRIES) continue;
        NETWARE_FILESYSTEM* fs = nullptr;
        if (OpenNetWareFs(pi, &fs) != ZK_OK) continue;
        FREE_REGION region;
        while (fs->NextFreeRegion(&region) == ZK_OK)
          if (region.GetLength() >= need) {
            pi->Flags |= PI_COPY_CANDIDATE;
            // Counted per region: a partition with two large enough gaps adds 2 to the result.
            ++marks;
          }
        CloseNetWareFs(&fs);
      }
    }
  }
  (void)NetWareReleaseVolume(&v);  // releases a reference: nothing written
  return marks;
}
