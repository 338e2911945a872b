#include "fs/ntfs/NtfsSecurity.h"

#include "fs/ntfs/NtfsIndex.h"
#include "fs/ntfs/NtfsRecord.h"
#include "fs/ntfs/NtfsSupport.h"

namespace {

// S-1-5-32-544 (administrators), S-1-5-18 (system), S-1-1-0 (everyone).
void PutSid(std::vector<u8>& d, u32 at, u8 authority, const u32* subs, u8 count) {
  d[at] = 1;
  d[at + 1] = count;
  d[at + 7] = authority;
  for (u8 i = 0; i < count; ++i) Put32(&d[at + 8 + 4 * i], subs[i]);
}
const u32 kAdministrators[] = {32, 544};
const u32 kSystem[] = {18};
const u32 kEveryone[] = {0};

void PutAce(std::vector<u8>& d, u32 at, u8 aceFlags, u16 size, u32 mask) {
  d[at] = 0;   // access allowed
  d[at + 1] = aceFlags;
  Put16(&d[at + 2], size);
  Put32(&d[at + 4], mask);
}

}  // namespace

u32 SecurityHash(const u8* descriptor, u32 length) {
  u32 hash = 0;
  for (u32 i = 0; i + 4 <= length; i += 4) hash = ((hash << 3) | (hash >> 29)) + Get32(descriptor + i);
  return hash;
}

void DefaultSecurityDescriptor(u32 flags, std::vector<u8>* descriptor) {
  const bool single = flags & 2;
  const u32 owner = single ? 48 : 72;
  std::vector<u8>& d = *descriptor;
  d.assign(single ? 80 : 104, 0);
  d[0] = 1;
  Put16(&d[2], flags ? 0x8004 : 0x8404);
  Put32(&d[4], owner);
  Put32(&d[8], owner + 16);
  Put32(&d[16], 20);
  d[20] = 2;
  Put16(&d[22], single ? 28 : 52);
  Put16(&d[24], single ? 1 : 2);
  // The first ACE by the flags.
  u8 aceFlags = 0;
  u32 mask = 0x120089;
  const u32* sid = kSystem;
  u8 authority = 5;
  if (flags & 1) {
    mask = 0x1F01FF;
    if (flags & 0x10) {
      aceFlags = 3;   // object and container inherit
      sid = kEveryone;
      authority = 1;
    } else if (!(flags & 0x100)) {
      sid = kEveryone;
      authority = 1;
    }
  }
  PutAce(d, 28, aceFlags, 20, mask);
  PutSid(d, 36, authority, sid, 1);
  if (!single) {
    PutAce(d, 48, 0, 24, (flags & 1) ? 0x12019F : 0x120089);
    PutSid(d, 56, 5, kAdministrators, 2);
  }
  PutSid(d, owner, 5, kAdministrators, 2);
  PutSid(d, owner + 16, 5, kAdministrators, 2);
}

u32 SdsStoredLength(u32 length) { return (length + SDS_HEADER_BYTES + 15) / 16 * 16; }

namespace {

struct Scan {
  u32 nextId = FIRST_SECURITY_ID;
  u64 nextOffset = 0;
};

ZKSTATUS ScanEntry(NTFS_INDEX*, const u8* e, void* user) {
  auto* s = static_cast<Scan*>(user);
  if ((Get16(e + IE_FLAGS) & IE_END) || Get16(e + IE_KEY_LENGTH) == 0) return ZK_OK;
  // The $SDS header in the entry's data part, which must lie inside the entry.
  const u32 dataAt = Get16(e + 0);
  const u32 dataLength = Get16(e + 2);
  const u32 length = Get16(e + IE_LENGTH);
  if (dataLength < SDS_HEADER_BYTES || dataAt < IE_KEY || dataAt + dataLength > length)
    return NTFS_ERR_INDEX_ENTRY;
  const u32 id = Get32(e + IE_KEY);
  if (id >= s->nextId) s->nextId = id + 1;
  const u8* header = e + dataAt;
  const u64 end = Get64(header + 8) + (static_cast<u64>(Get32(header + 16)) + 15) / 16 * 16;
  if (end > s->nextOffset) s->nextOffset = end;
  return ZK_OK;
}

}  // namespace

ZKSTATUS ScanSecurityIds(NTFS_INDEX* sii, u32 majorVersion, u32* nextId, u64* nextOffset) {
  if (!sii || !nextId || !nextOffset || majorVersion < 3) return NTFS_ERR_ARGUMENT;
  Scan s;
  const ZKSTATUS rc = ntfsBtreeWalk(sii, ScanEntry, nullptr, &s);
  if (rc != ZK_OK) return rc;
  *nextId = s.nextId;
  *nextOffset = s.nextOffset;
  return ZK_OK;
}

u64 ChooseSdsOffset(u64 offset, u32 stored) {
  offset = (offset + 15) / 16 * 16;
  const u64 stretch = offset / SDS_STRETCH * SDS_STRETCH;
  if (offset + stored <= stretch + SDS_MIRROR_DISTANCE) return offset;
  return stretch + SDS_STRETCH;
}
