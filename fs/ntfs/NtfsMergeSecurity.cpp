// The secondary's security descriptors joined into the target's $Secure before its
// records are renumbered: everything is read and checked first, and the target is
// written only once the whole mapping is known.
#include <cstring>

#include "engine/core/DbgMgr.h"
#include "fs/ntfs/NtfsFileOps.h"
#include "fs/ntfs/NtfsFrs.h"
#include "fs/ntfs/NtfsFs.h"
#include "fs/ntfs/NtfsIndex.h"
#include "fs/ntfs/NtfsMerge.h"
#include "fs/ntfs/NtfsRecord.h"
#include "fs/ntfs/NtfsSecurity.h"
#include "fs/ntfs/NtfsSupport.h"

namespace {

// $Secure is record 9 on 3.x volumes; both views and the $SDS stream are opened through this
// number.
constexpr u32 kSecureRecord = 9;
// The id fills bytes 52 to 55 of the value, past the end of the 48-byte short form, so it may be
// touched only when the value has at least 72 bytes.
constexpr u32 kSiOwnIdAt = 52;
constexpr u32 kSiNtfs3Length = 72;

// What CollectEntry needs, passed through the tree walk's untyped user pointer. The entries vector
// belongs to the caller.
struct Collect {
  std::vector<SECURE_ENTRY>* entries;
  u64 sdsSize;
};

// Called by the walk for an $SII entry: it checks the entry alone, without reading $SDS, and
// appends it to the list. End entries and entries without a key carry no descriptor and are passed
// over.
ZKSTATUS CollectEntry(NTFS_INDEX*, const u8* e, void* user) {
  auto* c = static_cast<Collect*>(user);
  if ((Get16(e + IE_FLAGS) & IE_END) || Get16(e + IE_KEY_LENGTH) == 0) return ZK_OK;
  const u32 length = Get16(e + IE_LENGTH);
  const u32 dataAt = Get16(e + 0);
  const u32 dataLength = Get16(e + 2);
  // The 4-byte key sits at IE_KEY, so data beginning before IE_KEY + 4 would overlap it. Data
  // running past the entry's own length would make the reads below take bytes of the next entry.
  if (Get16(e + IE_KEY_LENGTH) != 4 || dataLength < SDS_HEADER_BYTES || dataAt < IE_KEY + 4 ||
      dataAt + dataLength > length)
    return ZK_BAD_INDEX_ENTRY;
  const u8* h = e + dataAt;
  SECURE_ENTRY s;
  s.hash = Get32(h);
  s.id = Get32(h + 4);
  s.offset = Get64(h + 8);
  s.length = Get32(h + 16);
  if (s.id != Get32(e + IE_KEY)) return ZK_BAD_INDEX_ENTRY;
  // Strictly ascending also rules out duplicates, which lets a lookup by id stop at the first
  // match.
  if (!c->entries->empty() && s.id <= c->entries->back().id) return ZK_BAD_INDEX_ENTRY;
  // The offset is compared with the stream size before the subtraction, which could otherwise
  // wrap. An entry may not cross into the mirror half: 40 bytes at 0x3FFF0 would end beyond
  // 0x40000 and are refused.
  if (s.length < SDS_HEADER_BYTES + SECURITY_DESCRIPTOR_MIN || s.offset % 16 ||
      s.offset > c->sdsSize || s.length > c->sdsSize - s.offset ||
      s.offset % SDS_STRETCH + s.length > SDS_MIRROR_DISTANCE)
    return ZK_BAD_INDEX_ENTRY;
  c->entries->push_back(s);
  return ZK_OK;
}

// The $SDS data size and a reader over a volume's record 9.
ZKSTATUS OpenSds(NTFS_FILESYSTEM* volume, NTFS_FILESYSTEM::RECORD_SET* set, u64* size) {
  // Reading zero bytes at offset 0 is enough to learn the stream's size. The record set is filled
  // here and stays with the caller for the later reads.
  ZKSTATUS rc = volume->ReadRecordSet(kSecureRecord, set);
  u8 probe[1];
  u32 got = 0;
  if (rc == ZK_OK) rc = volume->ReadData(*set, ATTR_TYPE_DATA, 4, u"$SDS", 0, probe, 0, &got, size);
  return rc;
}

// The reader keeps both pointers, not copies, so the volume and the record set must outlive it. A
// read that succeeds but comes back short counts as a bad entry.
SDS_READER SdsReader(NTFS_FILESYSTEM* volume, const NTFS_FILESYSTEM::RECORD_SET* set) {
  return [volume, set](u64 offset, u8* buffer, u32 length) -> ZKSTATUS {
    u32 got = 0;
    const ZKSTATUS rc =
        volume->ReadData(*set, ATTR_TYPE_DATA, 4, u"$SDS", offset, buffer, length, &got, nullptr);
    if (rc != ZK_OK) return rc;
    return got == length ? ZK_OK : ZK_BAD_INDEX_ENTRY;
  };
}

// One volume's $Secure held in memory. entries[i] and descriptors[i] belong together once
// ReadVolumeSecure has succeeded; after a failure the two may differ in length.
struct VolumeSecure {
  NTFS_FILESYSTEM::RECORD_SET set;
  std::vector<SECURE_ENTRY> entries;
  std::vector<std::vector<u8>> descriptors;   // each entry's descriptor bytes
  u32 nextId = FIRST_SECURITY_ID;
  u64 nextOffset = 0;
};

// The next free id (one above the highest, at least 256) and $SDS offset of a volume.
ZKSTATUS ScanTargetSecurityIds(NTFS_INDEX* sii, u32 major, u32* nextId, u64* nextOffset) {
  return ScanSecurityIds(sii, major, nextId, nextOffset);
}

// Gathers everything the plan needs from one volume: the stream's size, the checked $SII entries,
// the next free id and offset, and last the descriptor bytes. The first failing step makes the
// later ones fall through, but the index is closed either way.
ZKSTATUS ReadVolumeSecure(NTFS_FILESYSTEM* volume, VolumeSecure* out) {
  u64 size = 0;
  ZKSTATUS rc = OpenSds(volume, &out->set, &size);
  NTFS_INDEX* sii = nullptr;
  if (rc == ZK_OK) rc = OpenIndex(volume, kSecureRecord, 2, &sii, 4, u"$SII");
  const SDS_READER read = SdsReader(volume, &out->set);
  if (rc == ZK_OK) rc = ReadSecureEntries(sii, read, size, &out->entries);
  if (rc == ZK_OK) rc = ScanTargetSecurityIds(sii, volume->MajorVersion(), &out->nextId, &out->nextOffset);
  (void)CloseIndex(&sii);  // frees a copy in memory: always 0
  for (size_t i = 0; rc == ZK_OK && i < out->entries.size(); ++i) {
    const SECURE_ENTRY& e = out->entries[i];
    // The subtraction cannot wrap, since CollectEntry accepts only lengths of a header plus at
    // least 20 bytes.
    std::vector<u8> d(e.length - SDS_HEADER_BYTES);
    rc = read(e.offset + SDS_HEADER_BYTES, d.data(), static_cast<u32>(d.size()));
    out->descriptors.push_back(std::move(d));
  }
  return rc;
}

// A reused row: a target descriptor (or one copied before in this merge) with the
// same hash and the same bytes. Equal hash alone is no proof: the bytes decide.
bool FillHashMappingTable(const VolumeSecure& t, const SECURITY_ID_MAP& map, const SECURE_ENTRY& e,
                          const std::vector<u8>& d, SECURITY_MAP_ROW* row) {
  // The hash is a quick filter; comparing the vectors covers both length and content.
  for (size_t k = 0; k < t.entries.size(); ++k)
    if (t.entries[k].hash == e.hash && t.descriptors[k] == d) {
      row->targetId = t.entries[k].id;
      row->targetOffset = t.entries[k].offset;
      return true;
    }
  // Catches duplicates within the secondary itself. Only copy rows keep their bytes, so reused
  // rows are left out, and no hash is needed because the bytes are compared directly.
  for (const SECURITY_MAP_ROW& r : map.rows)
    if (r.copy && r.descriptor == d) {
      row->targetId = r.targetId;
      row->targetOffset = r.targetOffset;
      return true;
    }
  return false;
}

// The next id and a $SDS place by the stretch rule for a copied descriptor.
u32 NextSecurityIdAndOffset(u32* nextId, u64* nextOffset, u32 descriptorLength, u64* offset) {
  // descriptorLength is without the $SDS header. The running offset moves past the stored form, so
  // the next copied descriptor is planned behind this one. With nextId at 0x108 the call returns
  // 0x108 and leaves 0x109.
  const u64 at = ChooseSdsOffset(*nextOffset, SdsStoredLength(descriptorLength));
  *offset = at;
  *nextOffset = at + SdsStoredLength(descriptorLength);
  return (*nextId)++;
}

// One copied descriptor into the target's $Secure: both $SDS copies, then $SII and
// $SDH. The indexes are opened again for each row, so that each one is written
// through before the next.
ZKSTATUS WriteSecurityDescriptor(NTFS_FILESYSTEM* target, const SECURITY_MAP_ROW& r) {
  NTFS_INDEX* sii = nullptr;
  NTFS_INDEX* sdh = nullptr;
  ZKSTATUS rc = OpenIndex(target, kSecureRecord, 2, &sii, 4, u"$SII");
  if (rc == ZK_OK) rc = OpenIndex(target, kSecureRecord, 2, &sdh, 4, u"$SDH");
  u64 placed = 0;
  if (rc == ZK_OK)
    rc = AddSecurityDescriptor(sii, sdh, r.descriptor.data(), static_cast<u32>(r.descriptor.size()), r.targetId,
                               r.targetOffset, &placed);
  // The places of the later rows were worked out from this one, so a descriptor stored anywhere
  // but at its planned offset ends the copy.
  if (rc == ZK_OK && placed != r.targetOffset) rc = ZK_BAD_INDEX_ENTRY;
  (void)CloseIndex(&sii);  // frees a copy in memory: always 0
  (void)CloseIndex(&sdh);  // frees a copy in memory: always 0
  return rc;
}

}  // namespace

ZKSTATUS ReadSecureEntries(NTFS_INDEX* sii, const SDS_READER& read, u64 sdsSize,
                           std::vector<SECURE_ENTRY>* entries) {
  if (!sii || !read || !entries) return ZK_BAD_PARAMETER;
  entries->clear();
  Collect c{entries, sdsSize};
  // The walk only collects; the stream is read afterwards, entry by entry, from the finished list.
  ZKSTATUS rc = ntfsBtreeWalk(sii, CollectEntry, nullptr, &c);
  std::vector<u8> bytes;
  for (size_t i = 0; rc == ZK_OK && i < entries->size(); ++i) {
    const SECURE_ENTRY& e = (*entries)[i];
    bytes.resize(e.length);
    rc = read(e.offset, bytes.data(), e.length);
    if (rc != ZK_OK) break;
    // The $SDS header must repeat the $SII data field by field, and the hash is computed anew over
    // the descriptor without its header. The indexing stays in range because an entry is at least
    // a header and 20 bytes long.
    if (Get32(&bytes[0]) != e.hash || Get32(&bytes[4]) != e.id || Get64(&bytes[8]) != e.offset ||
        Get32(&bytes[16]) != e.length ||
        SecurityHash(&bytes[SDS_HEADER_BYTES], e.length - SDS_HEADER_BYTES) != e.hash)
      rc = ZK_BAD_INDEX_ENTRY;
  }
  // A failure hands back an empty list, not the entries that passed before it.
  if (rc != ZK_OK) entries->clear();
  return rc;
}

u32 SECURITY_ID_MAP::Map(u32 secondaryId) const {
  // An id without a row comes back unchanged, so an empty map leaves the records as they are.
  for (const SECURITY_MAP_ROW& r : rows)
    if (r.secondaryId == secondaryId) return r.targetId;
  return secondaryId;
}

ZKSTATUS PlanSecurityMerge(NTFS_FILESYSTEM* target, NTFS_FILESYSTEM* secondary,
                           SECURITY_ID_MAP* map) {
  if (!target || !secondary || !map) return ZK_BAD_PARAMETER;
  // Cleared before the version test, so that rows of an earlier plan cannot survive in a map meant
  // to be empty.
  map->rows.clear();
  if (target->MajorVersion() < 3 || secondary->MajorVersion() < 3) return ZK_OK;
  VolumeSecure t, s;
  ZKSTATUS rc = ReadVolumeSecure(secondary, &s);
  if (rc != ZK_OK) {
    DbgPrintf("PlanSecurityMerge: [Error] The secondary's $Secure does not hold together. zkRet == %d\n",
              static_cast<int>(rc));
    return rc;
  }
  rc = ReadVolumeSecure(target, &t);
  if (rc != ZK_OK) {
    DbgPrintf("PlanSecurityMerge: [Error] The target's $Secure does not hold together. zkRet == %d\n",
              static_cast<int>(rc));
    return rc;
  }
  // The limit counts the secondary's entries, reused ones included: 925 pass, 926 are refused.
  if (s.entries.size() > SECURITY_MAP_ROWS) {
    DbgPrintf("CreateSecurityHashMappingTable: [Error] Too many security IDs to finish the mapping table.\n");
    return ZK_BAD_PARAMETER;
  }
  // The counters run on in memory from the target's present end. The plan therefore holds only
  // while the target's $Secure stays unchanged until the copy.
  u32 nextId = t.nextId;
  u64 nextOffset = t.nextOffset;
  for (size_t i = 0; i < s.entries.size(); ++i) {
    const SECURE_ENTRY& e = s.entries[i];
    const std::vector<u8>& d = s.descriptors[i];
    SECURITY_MAP_ROW row;
    row.secondaryId = e.id;
    row.sourceOffset = e.offset;
    row.length = e.length;
    // Say the target's next id is 0x108 and the secondary holds 0x100, known to the target as
    // 0x100, then 0x101, which is new, and 0x102 with the bytes of 0x101. The rows map to 0x100,
    // 0x108 and 0x108, and only the second is a copy row.
    if (!FillHashMappingTable(t, *map, e, d, &row)) {
      row.targetId = NextSecurityIdAndOffset(&nextId, &nextOffset, static_cast<u32>(d.size()), &row.targetOffset);
      row.copy = 1;
      row.descriptor = d;
    }
    map->rows.push_back(std::move(row));
  }
  return ZK_OK;
}

ZKSTATUS CopySecurityData(NTFS_FILESYSTEM* target, const SECURITY_ID_MAP& map) {
  if (!target) return ZK_BAD_PARAMETER;
  ZKSTATUS rc = ZK_OK;
  // Rows go in map order, which is also the order in which ids and offsets were handed out. The
  // first failure ends the loop, and the rows before it are not taken back here.
  for (const SECURITY_MAP_ROW& r : map.rows) {
    if (!r.copy) continue;
    DbgPrintf("CopySecurityData: Changing security ID 0x%lx on secondary FS to 0x%lx on target FS.\n",
              static_cast<unsigned long>(r.secondaryId), static_cast<unsigned long>(r.targetId));
    if ((rc = WriteSecurityDescriptor(target, r)) != ZK_OK) {
      DbgPrintf("CopySecurityData: [Error] Could not add security ID 0x%lx. zkRet == %d\n",
                static_cast<unsigned long>(r.targetId), static_cast<int>(rc));
      return rc;
    }
  }
  // This comes after the copy rows: an entry added earlier could take an id or a place the plan
  // has already given out.
  if (target->MajorVersion() >= 3) rc = GetDefaultSecurityId(target, 0x10);
  return rc;
}

ZKSTATUS MergeSecurityData(NTFS_FILESYSTEM* target, NTFS_FILESYSTEM* secondary,
                           SECURITY_ID_MAP* map) {
  ZKSTATUS rc = PlanSecurityMerge(target, secondary, map);
  // An empty map, from a volume below 3.0 or a secondary without entries, skips the copy and with
  // it the step for the default directory descriptor.
  if (rc == ZK_OK && !map->rows.empty()) rc = CopySecurityData(target, *map);
  return rc;
}

ZKSTATUS UpdateNtfs3SecurityId(NTFS_FRS* record, const SECURITY_ID_MAP& map, bool* changed) {
  // Reset before any check, so the caller reads a defined value on every failure path too.
  if (changed) *changed = false;
  if (!record) return ZK_BAD_PARAMETER;
  NTFS_ATTR* si = nullptr;
  ZKSTATUS rc = record->OpenAttr(ATTR_MODE_EITHER, ATTR_TYPE_STANDARD_INFORMATION, 0, nullptr, 0, &si);
  if (rc != ZK_OK) {
    DbgPrintf("UpdateNtfs3SecurityId failed. zkRet == %d\n", static_cast<int>(rc));
    return rc;
  }
  u32 length = 0;
  u8* value = si->NonResident() ? nullptr : si->GetResidentValue(&length);
  if (!value) rc = ZK_NEEDS_RESIDENT;
  // A 48-byte value has no id: it is left alone and the call still succeeds with changed false.
  if (rc == ZK_OK && length >= kSiNtfs3Length) {
    const u32 id = Get32(value + kSiOwnIdAt);
    // Run this once per record. The two id ranges overlap, so a record moved from 0x101 to 0x108
    // would be mapped again if the secondary had a 0x108 of its own.
    const u32 mapped = map.Map(id);
    if (mapped != id) {
      Put32(value + kSiOwnIdAt, mapped);
      si->MarkChanged();
      if (changed) *changed = true;
    }
  }
  // The attribute is closed after a failure as well; an earlier error takes precedence over the
  // one from closing.
  const ZKSTATUS c = record->CloseAttr(&si);
  return rc == ZK_OK ? c : rc;
}

ZKSTATUS ReadSecurityDescriptors(NTFS_FILESYSTEM* volume, std::map<u32, std::vector<u8>>* byId) {
  if (!volume || !byId) return ZK_BAD_PARAMETER;
  byId->clear();
  VolumeSecure v;
  const ZKSTATUS rc = ReadVolumeSecure(volume, &v);
  if (rc != ZK_OK) {
    DbgPrintf("ReadSecurityDescriptors: [Error] The secondary's $Secure does not hold together. zkRet == %d\n",
              static_cast<int>(rc));
    return rc;
  }
  // The ids are strictly ascending, so no entry overwrites another, and the bytes can be moved out
  // because v ends with this function.
  for (size_t i = 0; i < v.entries.size(); ++i) (*byId)[v.entries[i].id] = std::move(v.descriptors[i]);
  return ZK_OK;
}
