/*
 * Makes default security descriptors, hashes descriptors and files them in the $Secure record.
 * AddSecurityDescriptor ties the steps together: it hashes the descriptor, picks a place in $SDS,
 * writes the entry and its mirror copy, then inserts the same header into $SII and $SDH.
 * ScanSecurityIds walks $SII for the next free id and the end of the used $SDS space, from which
 * an addition can start.
 */
#include "fs/ntfs/NtfsSecurity.h"

#include <cstring>

#include "engine/core/DbgMgr.h"
#include "fs/ntfs/NtfsFrs.h"
#include "fs/ntfs/NtfsIndex.h"
#include "fs/ntfs/NtfsRecord.h"
#include "fs/ntfs/NtfsSupport.h"

namespace {

// S-1-5-32-544 (administrators), S-1-5-18 (system), S-1-1-0 (everyone).
void PutSid(std::vector<u8>& d, u32 at, u8 authority, const u32* subs, u8 count) {
  // The authority is a 6-byte big-endian number, so a small value goes into its last byte at
  // offset 7. The bytes before it are not written and rely on the buffer being zeroed. A SID takes
  // 8 + 4 * count bytes: 12 with one sub-authority, 16 with two.
  d[at] = 1;
  d[at + 1] = count;
  d[at + 7] = authority;
  for (u8 i = 0; i < count; ++i) Put32(&d[at + 8 + 4 * i], subs[i]);
}
const u32 kAdministrators[] = {32, 544};
const u32 kSystem[] = {18};
const u32 kEveryone[] = {0};

// size covers the 8 bytes written here and the SID that follows: 8 + 12 = 20 or 8 + 16 = 24.
void PutAce(std::vector<u8>& d, u32 at, u8 aceFlags, u16 size, u32 mask) {
  d[at] = 0;   // access allowed
  d[at + 1] = aceFlags;
  Put16(&d[at + 2], size);
  Put32(&d[at + 4], mask);
}

}  // namespace

u32 SecurityHash(const u8* descriptor, u32 length) {
  u32 hash = 0;
  // Rotates left by 3 before each addition, so the order of the words matters: the words 1, 2 give
  // 1 * 8 + 2 = 10, while 2, 1 give 17.
  for (u32 i = 0; i + 4 <= length; i += 4) hash = ((hash << 3) | (hash >> 29)) + Get32(descriptor + i);
  return hash;
}

// Layout: a 20-byte header, the ACL header at 20, the first ACE at 28, an optional second ACE at
// 48, then owner and group with 16 bytes each. With flag 2 there is one ACE and the total is 48 +
// 32 = 80 bytes, otherwise 72 + 32 = 104.
void DefaultSecurityDescriptor(u32 flags, std::vector<u8>* descriptor) {
  const bool single = flags & 2;
  const u32 owner = single ? 48 : 72;
  std::vector<u8>& d = *descriptor;
  d.assign(single ? 80 : 104, 0);
  d[0] = 1;
  // Both values mean self-relative with a DACL present; flags of 0 add the auto-inherited bit.
  Put16(&d[2], flags ? 0x8004 : 0x8404);
  Put32(&d[4], owner);
  Put32(&d[8], owner + 16);
  // The DACL follows the header directly; the SACL offset at 12 stays 0, which means none.
  Put32(&d[16], 20);
  d[20] = 2;
  // The ACL size counts its own 8 bytes: 8 + 20 = 28, or 8 + 20 + 24 = 52.
  Put16(&d[22], single ? 28 : 52);
  Put16(&d[24], single ? 1 : 2);
  // The first ACE by the flags.
  u8 aceFlags = 0;
  u32 mask = 0x120089;
  const u32* sid = kSystem;
  u8 authority = 5;
  // Without flag 1 the first ACE stays read access for system, whatever 0x10 and 0x100 say. With
  // it the access is full, and 0x10 is tested before 0x100: everyone with inheritance, else system
  // for 0x100, else everyone.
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

// An 80-byte descriptor needs 100 bytes with its header and takes 112.
u32 SdsStoredLength(u32 length) { return (length + SDS_HEADER_BYTES + 15) / 16 * 16; }

namespace {

// The starting values are the answer for an index without entries: id 256 at offset 0.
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
    return ZK_BAD_INDEX_ENTRY;
  const u32 id = Get32(e + IE_KEY);
  // The highest id and the furthest end are tracked apart, as they need not come from the same
  // entry.
  if (id >= s->nextId) s->nextId = id + 1;
  const u8* header = e + dataAt;
  // The length in the header includes the header but not the padding: an entry at 128 with length
  // 100 ends at 128 + 112 = 240.
  const u64 end = Get64(header + 8) + (static_cast<u64>(Get32(header + 16)) + 15) / 16 * 16;
  if (end > s->nextOffset) s->nextOffset = end;
  return ZK_OK;
}

}  // namespace

ZKSTATUS ScanSecurityIds(NTFS_INDEX* sii, u32 majorVersion, u32* nextId, u64* nextOffset) {
  if (!sii || !nextId || !nextOffset || majorVersion < 3) return ZK_BAD_PARAMETER;
  Scan s;
  const ZKSTATUS rc = ntfsBtreeWalk(sii, ScanEntry, nullptr, &s);
  // The outputs are written only after a complete walk, so a failure leaves them as they were.
  if (rc != ZK_OK) return rc;
  *nextId = s.nextId;
  *nextOffset = s.nextOffset;
  return ZK_OK;
}

u64 ChooseSdsOffset(u64 offset, u32 stored) {
  offset = (offset + 15) / 16 * 16;
  const u64 stretch = offset / SDS_STRETCH * SDS_STRETCH;
  // An entry may end exactly at the half. 112 bytes at 0x3FFF0 would cross 0x40000 and go to
  // 0x80000, and so does any offset already in the mirror half.
  if (offset + stored <= stretch + SDS_MIRROR_DISTANCE) return offset;
  return stretch + SDS_STRETCH;
}

namespace {

constexpr u32 kSecureRecord = 9;

void PutSdsHeader(u8* h, u32 hash, u32 id, u64 offset, u32 entryLength) {
  Put32(h, hash);
  Put32(h + 4, id);
  Put64(h + 8, offset);
  Put32(h + 16, entryLength);
}

}  // namespace

// Each step runs only while rc is ZK_OK, but the closes and the bitmap write are tried regardless;
// the first error is the one returned.
ZKSTATUS WriteSdsEntry(NTFS_FILESYSTEM* volume, const u8* descriptor, u32 length, u32 id,
                       u64 offset, u32 hash) {
  if (!volume || !descriptor) return ZK_BAD_PARAMETER;
  const u32 e = length + SDS_HEADER_BYTES;
  const u32 r = SdsStoredLength(length);
  const u64 m = offset + SDS_MIRROR_DISTANCE;
  // The stream must reach the end of the mirror copy, not just of the primary one. An 80-byte
  // descriptor at 0 ends at 0x40000 + 112, and the allocation is rounded up to 0x80000.
  const u64 end = m + r;
  NTFS_FRS frs;
  ZKSTATUS rc = frs.Open(volume, kSecureRecord, FRS_MODE_IN_USE);
  NTFS_ATTR* sds = nullptr;
  if (rc == ZK_OK) rc = frs.OpenAttr(ATTR_MODE_NONRESIDENT, ATTR_TYPE_DATA, 4, u"$SDS", 0, &sds);
  const u32 cb = volume->ClusterBytes();
  // The stream grows by whole 256 KiB: one run at a time keeps its run list short
  // in the crowded $Secure record.
  const u64 grown = (end + SDS_MIRROR_DISTANCE - 1) / SDS_MIRROR_DISTANCE * SDS_MIRROR_DISTANCE;
  if (rc == ZK_OK && sds->ClusterCount() * cb < end)
    rc = sds->AddClusts(static_cast<u32>((grown - sds->ClusterCount() * cb + cb - 1) / cb));
  const u64 d = rc == ZK_OK ? sds->GetDataSize() : 0;
  if (rc == ZK_OK && d < end) rc = sds->SetSizes(end, sds->ClusterCount() * cb, end, 1);
  // New bytes up to the mirror copy are zeros, once (the primary copy goes over them).
  if (rc == ZK_OK && d < m) {
    // This has to precede the primary write: when the old data ends at or before offset, the zeros
    // cover that place too.
    const std::vector<u8> zeros(64 * 1024, 0);
    for (u64 at = d; at < m && rc == ZK_OK;) {
      const u32 n = static_cast<u32>(m - at < zeros.size() ? m - at : zeros.size());
      rc = sds->Write(at, zeros.data(), n);
      at += n;
    }
  }
  std::vector<u8> entry(r, 0);
  // The mirror copy carries the same header, so its offset field also names the primary place.
  PutSdsHeader(entry.data(), hash, id, offset, e);
  std::memcpy(entry.data() + SDS_HEADER_BYTES, descriptor, length);
  if (rc == ZK_OK) rc = sds->Write(offset, entry.data(), r);
  if (rc == ZK_OK) rc = sds->Write(m, entry.data(), r);
  if (sds) {
    const ZKSTATUS c = frs.CloseAttr(&sds);
    if (rc == ZK_OK) rc = c;
  }
  const ZKSTATUS c = frs.Close();
  if (rc == ZK_OK) rc = c;
  if (volume->VolumeBitmapChanged()) {
    const ZKSTATUS b = volume->WriteVolumeBitmap();
    if (rc == ZK_OK) rc = b;
  }
  return rc;
}

// The 4-byte key is followed by the data at 20, and the 20-byte header ends the entry at 40.
ZKSTATUS AddItemToSii(NTFS_INDEX* sii, u32 id, u64 offset, u32 entryLength, u32 hash) {
  u8 e[40] = {};
  Put16(e + 0, 20);   // data offset
  Put16(e + 2, SDS_HEADER_BYTES);
  Put16(e + IE_LENGTH, 40);
  Put16(e + IE_KEY_LENGTH, 4);
  Put32(e + IE_KEY, id);
  PutSdsHeader(e + 20, hash, id, offset, entryLength);
  const ZKSTATUS rc = ntfsBtreeInsertKey(sii, e);
  if (rc != ZK_OK)
    DbgPrintf("AddItemToSii: [Error %lX] Failure adding entry 0x%lx to $SII index\n",
              static_cast<unsigned long>(rc), static_cast<unsigned long>(id));
  return rc;
}

// The key is the hash followed by the id, so descriptors with equal hashes still get different
// keys. The data at 24 ends at 44, and the entry is padded to 48.
ZKSTATUS AddItemToSdh(NTFS_INDEX* sdh, u32 id, u64 offset, u32 entryLength, u32 hash) {
  u8 e[48] = {};
  Put16(e + 0, 24);
  Put16(e + 2, SDS_HEADER_BYTES);
  Put16(e + IE_LENGTH, 48);
  Put16(e + IE_KEY_LENGTH, 8);
  Put32(e + IE_KEY, hash);
  Put32(e + IE_KEY + 4, id);
  PutSdsHeader(e + 24, hash, id, offset, entryLength);
  const ZKSTATUS rc = ntfsBtreeInsertKey(sdh, e);
  if (rc != ZK_OK)
    DbgPrintf("AddItemToSdh: [Error %lX] Failure adding entry 0x%lX to $SDH index\n",
              static_cast<unsigned long>(rc), static_cast<unsigned long>(id));
  return rc;
}

ZKSTATUS AddSecurityDescriptor(NTFS_INDEX* sii, NTFS_INDEX* sdh, const u8* descriptor,
                               u32 length, u32 id, u64 offset, u64* placed) {
  if (!sii || !sdh || !descriptor || !sii->volume) return ZK_BAD_PARAMETER;
  const u32 hash = SecurityHash(descriptor, length);
  const u64 at = ChooseSdsOffset(offset, SdsStoredLength(length));
  // The descriptor first: no index entry may name a descriptor that is not there.
  ZKSTATUS rc = WriteSdsEntry(sii->volume, descriptor, length, id, at, hash);
  if (rc == ZK_OK) rc = AddItemToSii(sii, id, at, length + SDS_HEADER_BYTES, hash);
  if (rc == ZK_OK) rc = AddItemToSdh(sdh, id, at, length + SDS_HEADER_BYTES, hash);
  // Set only when the stream and both indexes have taken the entry.
  if (rc == ZK_OK && placed) *placed = at;
  return rc;
}
