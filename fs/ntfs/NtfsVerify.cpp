// The record and index verifiers of the NTFS check.
#include "fs/ntfs/NtfsVerify.h"

#include <cstring>
#include <memory>
#include <vector>

#include "engine/fsbase/UsageBitmap.h"
#include "fs/ntfs/NtfsFrs.h"
#include "fs/ntfs/NtfsFs.h"
#include "fs/ntfs/NtfsIndex.h"
#include "fs/ntfs/NtfsNames.h"
#include "fs/ntfs/NtfsRecord.h"
#include "fs/ntfs/NtfsSupport.h"

namespace {

constexpr u16 kAttrCompressed = 0x0001;
constexpr u16 kAttrEncrypted = 0x4000;
constexpr u16 kAttrSparse = 0x8000;
constexpr u32 kFileDirectoryBit = 0x10000000;
constexpr u32 kLastSystemRecord = 11;
const char16_t kI30[] = u"$I30";
constexpr u32 kIndexDepthMax = 64;   // far beyond any tree a volume's blocks can balance

// The lowest and highest VCN of each part of an attribute, in list order.
struct EXTENT {
  u64 lowest;
  u64 highest;
};

// An unnamed attribute gives an empty vector, which SameName matches only to a list entry with
// name length 0.
std::vector<u16> NameOf(const u8* attr) {
  u32 len = 0;
  const u8* p = AttrName(attr, &len);
  std::vector<u16> out(len);
  for (u32 i = 0; i < len; ++i) out[i] = Get16(p + 2 * i);
  return out;
}

// Compares code units exactly, with no case folding, because it looks for parts of one and the
// same attribute.
bool SameName(const u8* entryName, u32 len, const std::vector<u16>& name) {
  if (len != name.size()) return false;
  for (u32 i = 0; i < len; ++i)
    if (Get16(entryName + 2 * i) != name[i]) return false;
  return true;
}

// The parts of the attribute whose first part header is attr: through the list
// when the record has one, else the one part in the base record.
ZKSTATUS Extents(NTFS_FRS* frs, const u8* attr, std::vector<EXTENT>* out) {
  out->clear();
  const u32 type = Get32(attr + ATTR_TYPE);
  if (!frs->HasList()) {
    out->push_back({Get64(attr + ATTR_LOWEST_VCN), Get64(attr + ATTR_HIGHEST_VCN)});
    return ZK_OK;
  }
  const std::vector<u16> name = NameOf(attr);
  const std::vector<u8>& list = frs->List();
  // A tail shorter than an entry's fixed part ends this loop without an error; VerifyAttributeRuns
  // reports such a tail in its own walk of the list.
  for (u32 at = 0; at + LIST_NAME <= list.size();) {
    const u8* e = &list[at];
    const u32 len = Get16(e + LIST_LENGTH);
    // The lower bound also refuses a length of 0, which would keep the loop on one entry for ever.
    if (len < LIST_NAME || at + len > list.size()) return ZK_CHK_LIST_ENTRY;
    const u32 nameLen = e[LIST_NAME_LENGTH];
    // The name must lie inside the entry before it is compared. An entry whose name runs past its
    // end is passed over here as not matching.
    if (Get32(e + LIST_TYPE) == type && e[LIST_NAME_OFFSET] + 2u * nameLen <= len &&
        SameName(e + e[LIST_NAME_OFFSET], nameLen, name)) {
      u32 offset = 0;
      const u32 record = Get32(e + LIST_RECORD);
      ZKSTATUS rc = frs->FindAttrForListEntry(record, at, &offset);
      if (rc != ZK_OK) return rc;
      const u8* part = frs->Record(record) + offset;
      if (!part[ATTR_NONRESIDENT]) return ZK_NEEDS_RESIDENT;
      out->push_back({Get64(part + ATTR_LOWEST_VCN), Get64(part + ATTR_HIGHEST_VCN)});
    }
    at += len;
  }
  // When no list entry names the attribute, its own header stands in as the single part.
  if (out->empty()) out->push_back({Get64(attr + ATTR_LOWEST_VCN), Get64(attr + ATTR_HIGHEST_VCN)});
  return ZK_OK;
}

// Each part must start where the one before it ends: a gap gives 1542, an overlap
// 1543. last gets the highest VCN of the last part.
ZKSTATUS CheckExtents(const std::vector<EXTENT>& extents, u64* last) {
  // Starting at 0 makes a first part that begins later count as a gap. Parts 0-9 and 10-24 give a
  // last VCN of 24; 0-9 followed by 12-24 is a gap, and by 8-24 an overlap.
  u64 expect = 0;
  for (const EXTENT& x : extents) {
    if (x.lowest < expect) return ZK_CHK_EXTENT_OVERLAP;
    if (x.lowest > expect) return ZK_CHK_EXTENT_GAP;
    // An attribute without clusters has a highest VCN of all ones. The sum wraps to 0 and last
    // becomes all ones again, which CheckRunsAt then matches to a run total of 0.
    expect = x.highest + 1;
  }
  *last = expect - 1;
  return ZK_OK;
}

// Extents and CheckExtents together; a record without a list holds the one part,
// which needs no list of parts.
ZKSTATUS LastVcn(NTFS_FRS* frs, const u8* attr, u64* last) {
  if (!frs->HasList()) {
    // Same outcome as CheckExtents for one part: it can start too late but cannot overlap
    // anything.
    if (Get64(attr + ATTR_LOWEST_VCN) > 0) return ZK_CHK_EXTENT_GAP;
    *last = Get64(attr + ATTR_HIGHEST_VCN);
    return ZK_OK;
  }
  std::vector<EXTENT> extents;
  ZKSTATUS rc = Extents(frs, attr, &extents);
  if (rc == ZK_OK) rc = CheckExtents(extents, last);
  return rc;
}

// Both arguments are evaluated before the call, so a close passed as next runs even after a
// failure, and its result counts only if nothing failed earlier.
ZKSTATUS FirstFailure(ZKSTATUS first, ZKSTATUS next) { return first != ZK_OK ? first : next; }

// The sizes NTFS_ATTR gives, from its header found once (~0 without one): each of
// its getters looks the header up in the record again.
struct ATTR_SIZES {
  u64 allocated, data, initialized;
};
ATTR_SIZES SizesOf(const NTFS_ATTR* a, const u8* h) {
  // All ones is no multiple of a power-of-two cluster size above 1, so CheckRunsAt returns on its
  // size test before it reads through the null header.
  if (!h) return {~0ull, ~0ull, ~0ull};
  if (!a->NonResident()) {
    // A resident value has one length, which serves as all three sizes.
    const u64 v = Get32(h + ATTR_VALUE_LENGTH);
    return {v, v, v};
  }
  return {Get64(h + ATTR_ALLOCATED_SIZE), Get64(h + ATTR_DATA_SIZE), Get64(h + ATTR_INITIALIZED_SIZE)};
}

ZKSTATUS CheckRunsAt(NTFS_FRS* frs, NTFS_ATTR* attr, const u8* head, USAGE_BITMAP* claim, u32 encryptionTest,
                     u64* allocatedClusters, u32* compressed, u64* clusterlessClusters, u64* endVcn);

}  // namespace

ZKSTATUS ConversionTypeTest(u32 type) {
  // Refuses reparse points (0xC0), extended attributes (0xD0 and 0xE0), type 0xF0 and whatever
  // lies above 0xFF; 0x80, plain data, passes.
  if (type == 0xC0 || type == 0xD0 || type == 0xE0 || type == 0xF0 || type > 0xFF)
    return ZK_CHK_CONVERSION_TYPE;
  return ZK_OK;
}

// Moves *current one attribute forward. At the end marker it steps past the marker's 8 bytes and
// answers ZK_AT_END; on any other failure the cursor stays where it was.
ZKSTATUS NextAttributeRecord(const u8* record, u32 recordBytes, const u8** current) {
  if (!record || !current || !*current) return ZK_NOT_LOADED;
  const u8* at = *current;
  const u32 inUse = Get32(record + FRS_BYTES_IN_USE);
  // The bytes-in-use field comes from the record itself, so it is capped by the real record size
  // before it serves as a bound.
  const u32 limit = inUse < recordBytes ? inUse : recordBytes;
  if (at < record || at + 8 > record + limit) return ZK_CORRUPT;
  if (Get32(at + ATTR_TYPE) == ATTR_END) {
    *current = at + 8;
    return ZK_AT_END;
  }
  const u32 len = Get32(at + ATTR_LENGTH);
  if (len < 16 || len > recordBytes) return ZK_CORRUPT;
  // Kept as a 64-bit offset so a bad length cannot wrap. The next attribute must have 8 bytes,
  // enough for an end marker: from 0x38 a length of 0x60 leads to 0x98 and needs a limit of at
  // least 0xA0.
  const u64 next = static_cast<u64>(at - record) + len;
  if (next + 8 > limit) return ZK_CORRUPT;
  *current = record + next;
  return ZK_OK;
}

// allocatedClusters and clusterlessClusters are added to, so the caller zeroes them before the
// first attribute; compressed and endVcn are overwritten. An early failure may leave endVcn unset.
ZKSTATUS CheckAttributeRuns(NTFS_FRS* frs, NTFS_ATTR* attr, USAGE_BITMAP* claim, u32 encryptionTest,
                            u64* allocatedClusters, u32* compressed, u64* clusterlessClusters,
                            u64* endVcn) {
  return CheckRunsAt(frs, attr, attr->Header(), claim, encryptionTest, allocatedClusters, compressed,
                     clusterlessClusters, endVcn);
}

namespace {

// CheckAttributeRuns with the attribute's header at head.
ZKSTATUS CheckRunsAt(NTFS_FRS* frs, NTFS_ATTR* attr, const u8* head, USAGE_BITMAP* claim, u32 encryptionTest,
                     u64* allocatedClusters, u32* compressed, u64* clusterlessClusters, u64* endVcn) {
  NTFS_FILESYSTEM* volume = frs->Volume();
  const u32 cb = volume->ClusterBytes();
  const ATTR_SIZES sizes = SizesOf(attr, head);
  const u64 allocated = sizes.allocated;
  const u64 size = sizes.data;
  const u64 valid = sizes.initialized;
  // The sizes must nest: initialized within data, data within allocated, and allocated in whole
  // clusters. With 4096-byte clusters, 8192 allocated, 5000 data and 5000 initialized pass.
  if (allocated % cb != 0 || size > allocated || valid > size) return ZK_CHK_SIZES;
  const u16 flags = Get16(head + ATTR_FLAGS);
  if (encryptionTest && (flags & kAttrEncrypted)) return ZK_CHK_ENCRYPTED;
  *compressed = (flags & (kAttrCompressed | kAttrSparse)) ? 1 : 0;

  u64 last = 0;
  ZKSTATUS rc = LastVcn(frs, head, &last);
  if (rc != ZK_OK) return rc;

  // Every run is placed inside the map before any is claimed.
  u64 vcn = 0;
  // Because this pass only reads, a run beyond the map is refused with the claim map and the
  // totals untouched.
  for (const NTFS_RUN* r = attr->Runs(); r; r = r->next) {
    if (r->cluster >= 0 && static_cast<u64>(r->cluster) + r->count > claim->GetBitCount())
      return ZK_BAD_RUN;
    // Runs without a cluster count as well, since holes take up VCNs too.
    vcn += r->count;
  }
  ZKSTATUS found = ZK_OK;
  for (const NTFS_RUN* r = attr->Runs(); r; r = r->next) {
    if (r->cluster >= 0) {
      const u32 first = static_cast<u32>(r->cluster);
      // A set bit in claim means the cluster is still unclaimed, so a clear one inside the run
      // belongs to an earlier run, of this attribute or another. A run at 100 of 8 clusters tests
      // bits 100 to 107. The loop goes on after a clash so that claims and totals cover the
      // remaining runs.
      if (claim->GetClearCount(first, first + r->count - 1, 1) != 0) found = ZK_CHK_CROSS_LINK;
      claim->ClearRange(first, r->count);
      *allocatedClusters += r->count;
    } else if (*compressed) {
      *clusterlessClusters += r->count;
    }
  }
  *endVcn = vcn;
  // The runs must cover exactly VCN 0 to last: a last of 24 needs 25 clusters. This mismatch is
  // reported ahead of a cross-link.
  if (vcn != last + 1) return ZK_CHK_VCN_MISMATCH;
  return found;
}

}  // namespace

// Checks the nonresident attributes of one file by two routes: a walk over the base record, and
// the attribute list for those whose first part sits in another record. Clusters stay claimed in
// the map after the call, so passing the same map for several records is what exposes clashes
// between files. The totals are reset at the start and hold partial sums after a failure.
ZKSTATUS VerifyAttributeRuns(NTFS_FRS* frs, USAGE_BITMAP* claim, u32 encryptionTest,
                             NTFS_RUN_TOTALS* totals) {
  *totals = NTFS_RUN_TOTALS{};
  NTFS_FILESYSTEM* volume = frs->Volume();
  const u32 cb = volume->ClusterBytes();
  const u32 recordBytes = volume->RecordBytes();
  const u8* base = frs->Base();
  if (!base) return ZK_NOT_LOADED;
  ZKSTATUS found = ZK_OK;   // the remembered cross-link
  ZKSTATUS rc = ZK_OK;

  auto runCheck = [&](NTFS_ATTR* a, u32 checkSize) -> ZKSTATUS {
    // Nothing here changes the record: its header is found once.
    const u8* head = a->Header();
    const ATTR_SIZES sizes = SizesOf(a, head);
    const u64 clusters = sizes.allocated / cb;
    if (checkSize && clusters > 0xFFFFFFFFull) return ZK_CLUSTER_PAST_LIMIT;
    u64 end = 0;
    ZKSTATUS r = CheckRunsAt(frs, a, head, claim, encryptionTest, &totals->allocatedClusters,
                             &totals->compressed, &totals->clusterlessClusters, &end);
    // A cross-link is remembered and turned into success so the remaining attributes are still
    // claimed and checked. It is answered at the end unless another failure comes up.
    if (r == ZK_CHK_CROSS_LINK) {
      found = r;
      r = ZK_OK;
    }
    // The runs may not reach beyond the allocated size: 8192 bytes in 4096-byte clusters allow an
    // end VCN of at most 2.
    if (r == ZK_OK && checkSize && end > clusters) r = ZK_CHK_RUNS_PAST_SIZE;
    // Slack is the unused tail of the last cluster: 5000 bytes in 4096-byte clusters fill 904
    // bytes of the second and leave 3192.
    if (r == ZK_OK && sizes.data % cb) totals->slackBytes += cb - sizes.data % cb;
    return r;
  };
  auto openAndCheck = [&](u32 type, const u8* nameBytes, u32 nameLen, u32 checkSize) -> ZKSTATUS {
    // A name length is one byte on disk, at most 255, so 256 units are enough.
    char16_t name[256];
    for (u32 i = 0; i < nameLen; ++i) name[i] = static_cast<char16_t>(Get16(nameBytes + 2 * i));
    NTFS_ATTR* a = nullptr;
    ZKSTATUS r = frs->OpenAttr(ATTR_MODE_EITHER, type, nameLen ? static_cast<s32>(nameLen) : ATTR_NO_NAME,
                               name, 0, &a);
    if (r != ZK_OK) return r;
    // Set as soon as the open succeeds, also for resident data and before the runs are checked, so
    // it does not say the data passed.
    if (type == ATTR_TYPE_DATA && nameLen == 0) totals->unnamedDataOpened = true;
    // A resident attribute owns no clusters, so opening it is the whole test.
    if (a->NonResident()) r = runCheck(a, checkSize);
    return FirstFailure(r, frs->CloseAttr(&a));
  };

  u32 offset = 0;
  for (rc = FirstAttrInRecord(base, recordBytes, &offset); rc == ZK_OK;
       rc = NextAttrInRecord(base, recordBytes, &offset)) {
    const u8* attr = base + offset;
    const u32 type = Get32(attr + ATTR_TYPE);
    totals->lastType = type;
    if (attr[ATTR_NONRESIDENT]) {
      // NTFS keeps these three types inside the record, so a nonresident one is an error in
      // itself.
      if (type == ATTR_TYPE_STANDARD_INFORMATION || type == ATTR_TYPE_FILE_NAME || type == ATTR_TYPE_INDEX_ROOT) {
        rc = ZK_NEEDS_RESIDENT;
        break;
      }
      // Parts that start at a later VCN are skipped, since their runs are checked with the first
      // part; taking them again would claim the clusters twice.
      if (Get64(attr + ATTR_LOWEST_VCN) == 0) {
        // Parts joined across records must follow on from each other before the
        // runs can be read at all.
        u64 last = 0;
        rc = LastVcn(frs, attr, &last);
        u32 nameLen = 0;
        const u8* nameBytes = AttrName(attr, &nameLen);
        if (rc == ZK_OK) rc = openAndCheck(type, nameBytes, nameLen, 1);
        if (rc != ZK_OK) break;
      }
    }
    if (type == ATTR_TYPE_ATTRIBUTE_LIST) {
      const std::vector<u8>& list = frs->List();
      u32 previous = 0;
      for (u32 at = 0; at < list.size() && rc == ZK_OK;) {
        if (at + LIST_NAME > list.size()) {
          rc = ZK_CHK_LIST_ENTRY;
          break;
        }
        const u8* e = &list[at];
        const u32 entryType = Get32(e + LIST_TYPE);
        const u32 nameLen = e[LIST_NAME_LENGTH];
        const u32 len = Get16(e + LIST_LENGTH);
        // Stored before the tests, so after a failure lastType tells which type was being looked
        // at.
        totals->lastType = entryType;
        // Entries must be in ascending type order, equal types allowed. The length rule below is a
        // name starting at byte 26, padded to 8: no name or 3 characters give 32 bytes, 4
        // characters end at 34 and give 40, as 32 + 8 * (4 / 4).
        if (entryType < previous) rc = ZK_CHK_LIST_ORDER;
        else if ((nameLen && e[LIST_NAME_OFFSET] != LIST_NAME) || len != 32 + 8 * (nameLen / 4) ||
                 at + len > list.size())
          rc = ZK_CHK_LIST_ENTRY;
        if (rc != ZK_OK) break;
        previous = entryType;
        // Entries that point at the base record were covered by the outer walk, so only first
        // parts held elsewhere are opened here. The list's own entry is left out.
        if (Get32(e + LIST_RECORD) != frs->Number() && Get64(e + LIST_LOWEST_VCN) == 0 &&
            entryType != ATTR_TYPE_ATTRIBUTE_LIST)
          rc = openAndCheck(entryType, e + LIST_NAME, nameLen, 0);
        at += len;
      }
      if (rc != ZK_OK) break;
    }
  }
  // Reaching the end marker is the normal way out of the walk.
  if (rc == ZK_AT_END) rc = ZK_OK;
  return FirstFailure(rc, found);
}

// ---- The index verifier ----

namespace {

// Shared by the whole recursion; the pointers are borrowed from VerifyIndex and its caller. Bits
// in blocks are cleared as blocks are visited, and bits in unreferenced as entries name records,
// so what stays set afterwards was not reached. directoryMap, unreferenced, fatSize and dataOpens
// may be null, which turns off the checks that use them.
struct INDEX_WALK {
  NTFS_FRS* directory;
  NTFS_FILESYSTEM* volume;
  NTFS_ATTR* allocation;
  USAGE_BITMAP* blocks;   // copy of $BITMAP; null without one
  USAGE_BITMAP* directoryMap;
  USAGE_BITMAP* unreferenced;
  u32* lastRecord;
  u32* fatSize;
  u32 blockSize;
  const std::vector<bool>* dataOpens;
};

// Declared ahead because WalkNode calls CheckEntry, which calls WalkNode again for a child block.
ZKSTATUS WalkNode(INDEX_WALK& w, const u8* node, u32 nodeBytes, u32 depth);

// Entry bounds: at least 16 bytes (24 with a child), a multiple of 8, inside the
// node; a name entry's key and name inside it.
bool EntrySound(const u8* e, u32 room) {
  // The length and flags read next lie in these 16 bytes, so the room is tested first.
  if (room < 16) return false;
  const u32 len = Get16(e + IE_LENGTH);
  const u16 flags = Get16(e + IE_FLAGS);
  if (len < ((flags & IE_SUBNODE) ? 24u : 16u) || len % 8 || len > room) return false;
  if (!(flags & IE_END)) {
    if (len < 16 + FN_NAME) return false;
    const u32 nameBytes = 2u * e[16 + FN_NAME_LENGTH];
    // The child's VCN takes the last 8 bytes and must not overlap the name. Five characters need
    // 16 + 66 + 10 = 92 bytes, so a 96-byte entry; with a child it is 100, so 104.
    if (16 + FN_NAME + nameBytes + ((flags & IE_SUBNODE) ? 8 : 0) > len) return false;
  }
  return true;
}

u32 FatNameBytes(const u8* e) {
  const u8 ns = e[16 + FN_NAMESPACE];
  const u32 len = e[16 + FN_NAME_LENGTH];
  if (ns & FN_DOS) {
    // One 32-byte short entry. A name that is both DOS and Win32 but has a lower-case letter needs
    // a long-name entry too; one is enough, since such a name has at most 12 characters.
    u32 bytes = 32;
    if (ns & FN_WIN32)
      for (u32 i = 0; i < len; ++i) {
        const u16 c = Get16(e + 16 + FN_NAME + 2 * i);
        if (c >= 'a' && c <= 'z') {
          bytes += 32;
          break;
        }
      }
    return bytes;
  }
  // A long-name entry holds 13 characters, so 20 characters take 2 entries, 64 bytes. The matching
  // short name has an index entry of its own and is counted there.
  if (ns == FN_WIN32) return 32 * ((len + 12) / 13);
  return 0;
}

// The entry's record against the entry: sequence, links, the $FILE_NAME that
// matches it and the directory bits.
ZKSTATUS CheckEntryRecord(INDEX_WALK& w, const u8* e, u32 number) {
  NTFS_FRS* frs = nullptr;
  ZKSTATUS rc = w.volume->OpenFrs(number, FRS_MODE_IN_USE, &frs);
  if (rc != ZK_OK) return rc;
  const u8* base = frs->Base();
  const u32 recordBytes = w.volume->RecordBytes();
  const u8* key = e + IE_KEY;
  // A record's sequence number changes when it is reused, so a difference means the entry points
  // at an earlier file in that record.
  if (Get16(base + FRS_SEQUENCE) != Get16(e + 6)) rc = ZK_CHK_SEQUENCE;
  else if (Get16(base + FRS_LINKS) == 0) rc = ZK_CHK_NO_LINKS;

  const u8* matched = nullptr;
  const u8* firstName = nullptr;
  u32 names = 0;
  auto consider = [&](const u8* attr) -> ZKSTATUS {
    ++names;
    if (attr[ATTR_NONRESIDENT]) return ZK_NEEDS_RESIDENT;
    // Bit 0 of this resident flag byte says the attribute is indexed, which a name found through a
    // directory must be.
    if (!(attr[22] & 1)) return ZK_CHK_NOT_INDEXED;
    const u8* v = attr + Get16(attr + ATTR_VALUE_OFFSET);
    if (!firstName) firstName = v;
    const u32 vlen = Get32(attr + ATTR_VALUE_LENGTH);
    if (vlen < FN_NAME || FN_NAME + 2u * v[FN_NAME_LENGTH] > vlen) return ZK_CORRUPT;
    // A file with hard links has names under other parents. Those are passed over with ZK_OK and
    // no match, so the search goes on.
    if (std::memcmp(key + FN_PARENT, v + FN_PARENT, 8) != 0) return ZK_OK;
    // The low 48 bits of the reference are the record number; the upper 16 are the sequence.
    if ((Get64(key + FN_PARENT) & 0xFFFFFFFFFFFFull) != w.directory->Number()) return ZK_OK;
    // The same characters compare equal however case folds: the common case needs no copies.
    if (key[FN_NAME_LENGTH] == v[FN_NAME_LENGTH] &&
        std::memcmp(key + FN_NAME, v + FN_NAME, 2u * key[FN_NAME_LENGTH]) == 0) {
      matched = v;
      return ZK_OK;
    }
    char16_t a[256], b[256];
    for (u32 i = 0; i < key[FN_NAME_LENGTH]; ++i) a[i] = static_cast<char16_t>(Get16(key + FN_NAME + 2 * i));
    for (u32 i = 0; i < v[FN_NAME_LENGTH]; ++i) b[i] = static_cast<char16_t>(Get16(v + FN_NAME + 2 * i));
    if (CompareNames(key[FN_NAME_LENGTH], a, v[FN_NAME_LENGTH], b) == 0) matched = v;
    return ZK_OK;
  };
  u32 offset = 0;
  ZKSTATUS walk = ZK_OK;
  if (rc == ZK_OK)
    for (walk = FirstAttrInRecord(base, recordBytes, &offset); walk == ZK_OK && !matched;
         walk = NextAttrInRecord(base, recordBytes, &offset)) {
      const u8* attr = base + offset;
      const u32 type = Get32(attr + ATTR_TYPE);
      // Attributes are sorted by type within a record, so no name can follow a higher type.
      if (type > ATTR_TYPE_FILE_NAME) break;
      if (type == ATTR_TYPE_FILE_NAME) rc = consider(attr);
      if (rc != ZK_OK) break;
    }
  if (rc == ZK_OK && walk != ZK_OK && walk != ZK_AT_END) rc = walk;
  // Names moved to extension records are reached through the list. Entries for the base record are
  // skipped, as the walk above has seen them.
  if (rc == ZK_OK && !matched && frs->HasList()) {
    const std::vector<u8>& list = frs->List();
    for (u32 at = 0; at + LIST_NAME <= list.size() && rc == ZK_OK && !matched;) {
      const u8* le = &list[at];
      const u32 len = Get16(le + LIST_LENGTH);
      if (len < LIST_NAME || at + len > list.size()) {
        rc = ZK_CHK_LIST_ENTRY;
        break;
      }
      const u32 record = Get32(le + LIST_RECORD);
      if (Get32(le + LIST_TYPE) == ATTR_TYPE_FILE_NAME && record != number && Get64(le + LIST_LOWEST_VCN) == 0) {
        u32 where = 0;
        rc = frs->FindAttrForListEntry(record, at, &where);
        if (rc == ZK_OK) rc = consider(frs->Record(record) + where);
      }
      at += len;
    }
  }
  if (rc == ZK_OK && names == 0) rc = ZK_NAME_MISSING;
  if (rc == ZK_OK) {
    // Without a match the first name still supplies the flags, so a flag fault is reported ahead
    // of a name mismatch. firstName is set here, because consider fails before setting it or gets
    // past it.
    const u8* fn = matched ? matched : firstName;
    const u16 recFlags = Get16(base + FRS_FLAGS);
    const u32 entryFlags = Get32(key + FN_FLAGS);
    const u32 nameFlags = Get32(fn + FN_FLAGS);
    bool flagFault = false;
    NTFS_ATTR* a = nullptr;
    if (!(recFlags & (FRS_DIRECTORY | 4 | FRS_VIEW_INDEX))) {
      // A record already known to open its unnamed data is not opened again; a null vector or a
      // number beyond its end means unknown.
      const bool known = w.dataOpens && number < w.dataOpens->size() && (*w.dataOpens)[number];
      if (!known) rc = frs->OpenAttr(ATTR_MODE_EITHER, ATTR_TYPE_DATA, ATTR_NO_NAME, nullptr, 0, &a);
      if (!known && rc == ZK_OK) rc = frs->CloseAttr(&a);
      // A plain file must not have the directory bit in the entry or in the name. Records 1 to 11
      // must also agree on the creation time.
      if (rc == ZK_OK &&
          ((number >= 1 && number <= kLastSystemRecord && Get64(key + FN_CREATED) != Get64(fn + FN_CREATED)) ||
           (entryFlags & kFileDirectoryBit) || (nameFlags & kFileDirectoryBit)))
        flagFault = true;
    } else if (recFlags & FRS_DIRECTORY) {
      // A directory must have a resident $I30 root and carry the directory bit on both sides.
      rc = frs->OpenAttr(ATTR_MODE_RESIDENT, ATTR_TYPE_INDEX_ROOT, 4, kI30, 0, &a);
      if (rc == ZK_OK) rc = frs->CloseAttr(&a);
      if (rc == ZK_OK && !((entryFlags & kFileDirectoryBit) && (nameFlags & kFileDirectoryBit))) flagFault = true;
    }
    if (rc == ZK_OK) rc = flagFault ? ZK_CHK_FILE_FLAGS : (matched ? ZK_OK : ZK_CHK_NAME_MISMATCH);
  }
  return FirstFailure(rc, w.volume->CloseFrs(&frs));
}

// Goes down into the child block before judging the entry itself, so faults in the subtree are
// reported first. On failure the walk unwinds at once and leaves the remaining entries unvisited.
ZKSTATUS CheckEntry(INDEX_WALK& w, const u8* e, u32 depth) {
  const u32 number = Get32(e + IE_REFERENCE);
  *w.lastRecord = number;
  const u16 flags = Get16(e + IE_FLAGS);
  if (flags & IE_SUBNODE) {
    if (!w.blocks || !w.allocation) return ZK_CHK_NO_BITMAP;
    // The child's VCN is the last 8 bytes of the entry; EntrySound has made sure that a subnode
    // entry has at least 24.
    const u64 vcn = Get64(e + Get16(e + IE_LENGTH) - 8);
    const u64 offset = w.allocation->IndexBlockOffset(vcn);
    const u64 block = offset / w.blockSize;
    // A block number equal to the bit count names no block either.
    if (block >= w.blocks->GetBitCount()) return ZK_CHK_BLOCK_PAST_BITMAP;
    if (offset % w.blockSize || offset + w.blockSize > w.allocation->GetDataSize()) return ZK_BAD_INDEX_ENTRY;
    const u32 b = static_cast<u32>(block);
    // A clear bit means the block is not in use or was visited before, so a loop or a second
    // parent ends here too.
    if (w.blocks->IsClear(b)) return ZK_CHK_BLOCK_NOT_MARKED;
    // Each block is walked once, but a chain of them could still exhaust the stack.
    if (depth >= kIndexDepthMax) return ZK_BAD_INDEX_ENTRY;
    // Cleared before going down, so a descendant pointing back at this block fails the test above.
    w.blocks->ClearBit(b);
    std::vector<u8> buffer(w.blockSize);
    ZKSTATUS rc = w.allocation->ReadIndexBlock(offset, w.blockSize, buffer.data());
    if (rc != ZK_OK) return rc;
    // The index header of a block starts 24 bytes in, after the block's own header.
    rc = WalkNode(w, buffer.data() + 24, w.blockSize - 24, depth + 1);
    if (rc != ZK_OK) return rc;
    if (Get64(buffer.data() + 16) != vcn) return ZK_CHK_BLOCK_VCN;
  }
  // The upper 16 bits of the 48-bit record number, which must be 0 because numbers are kept in 32
  // bits.
  const u32 high = Get16(e + 4);
  const bool inRange = high == 0 && number < w.volume->GetMftBitmapBits() &&
                       (!w.unreferenced || number < w.unreferenced->GetBitCount());
  // Done before the deeper checks, so a record named by a faulty entry still counts as referenced.
  // End entries pass through here as well.
  if (inRange && w.unreferenced) w.unreferenced->ClearBit(number);
  if (!inRange) return ZK_CHK_BAD_REFERENCE;
  if (flags & IE_END) return ZK_OK;
  // The index's own shape only: the records it names are not read.
  if (!w.directoryMap) return number < w.volume->GetFrsCount() ? ZK_OK : ZK_CHK_BAD_REFERENCE;
  if (number >= w.volume->GetFrsCount()) return ZK_CHK_BAD_REFERENCE;
  const u8* key = e + IE_KEY;
  const u64 parent = Get64(key + FN_PARENT);
  if (Get16(key + 4) != 0) return ZK_CHK_BAD_REFERENCE;
  const u32 parentRecord = static_cast<u32>(parent);
  // A set bit marks a directory; the parent named in the key must be one.
  if (parentRecord >= w.directoryMap->GetBitCount() || w.directoryMap->IsClear(parentRecord))
    return ZK_CHK_PARENT_NOT_DIR;
  if (w.fatSize) {
    *w.fatSize += FatNameBytes(e);
    // FAT stores file sizes in 32 bits, so 4 GiB or more cannot be carried over. This is tested
    // only when a FAT size was asked for.
    if (Get64(key + FN_DATA_SIZE) >= 0x100000000ull) return ZK_CHK_FAT_FILE_SIZE;
  }
  return CheckEntryRecord(w, e, number);
}

// node points at an index header; nodeBytes is the room from there to the end
// of the root value or block.
ZKSTATUS WalkNode(INDEX_WALK& w, const u8* node, u32 nodeBytes, u32 depth) {
  if (nodeBytes < 16) return ZK_BAD_INDEX_ENTRY;
  const u32 first = Get32(node + 0);
  const u32 used = Get32(node + 4);
  // Offsets count from the index header, which takes 16 bytes itself. With first below used, the
  // room passed to EntrySound starts above 0.
  if (first < 16 || used > nodeBytes || first >= used) return ZK_BAD_INDEX_ENTRY;
  for (u32 at = first;;) {
    const u8* e = node + at;
    if (!EntrySound(e, used - at)) return ZK_BAD_INDEX_ENTRY;
    ZKSTATUS rc = CheckEntry(w, e, depth);
    if (rc != ZK_OK) return rc;
    if (Get16(e + IE_FLAGS) & IE_END) return ZK_OK;
    at += Get16(e + IE_LENGTH);
    // A node must close with an end entry, so running out of used bytes without one is an error.
    if (at >= used) return ZK_BAD_INDEX_ENTRY;
  }
}

}  // namespace

// Copies the root value, opens the block and bitmap attributes, walks the tree from the root and
// then looks for blocks nobody pointed at. smallestBlock is lowered, not set, so the caller gives
// it a starting value.
ZKSTATUS VerifyIndex(NTFS_FRS* directory, USAGE_BITMAP* directoryMap, USAGE_BITMAP* unreferenced,
                     u32* lastRecord, u32* smallestBlock, u32* fatSize, const std::vector<bool>* dataOpens) {
  NTFS_FILESYSTEM* volume = directory->Volume();
  NTFS_ATTR* root = nullptr;
  NTFS_ATTR* alloc = nullptr;
  NTFS_ATTR* bitmap = nullptr;
  ZKSTATUS rc = directory->OpenAttr(ATTR_MODE_RESIDENT, ATTR_TYPE_INDEX_ROOT, 4, kI30, 0, &root);
  if (rc != ZK_OK) return rc;
  u32 rootLength = 0;
  const u8* value = root->GetResidentValue(&rootLength);
  std::vector<u8> rootValue;
  // 32 bytes are the 16-byte root header plus a 16-byte index header.
  if (value && rootLength >= 32) rootValue.assign(value, value + rootLength);
  else rc = ZK_BAD_INDEX_ENTRY;
  u32 blockSize = 0;
  if (rc == ZK_OK) {
    blockSize = Get32(&rootValue[8]);
    // The size is stored twice, in bytes and as a per-block byte, and both must agree: 4096 with
    // 512-byte clusters needs the byte 8.
    if (blockSize == 0 || blockSize != RecordSize(rootValue[12], volume->ClusterBytes(), 1) || blockSize < 512)
      rc = ZK_INDEX_SIZE;
    else if (smallestBlock && blockSize < *smallestBlock)
      *smallestBlock = blockSize;
  }
  std::unique_ptr<USAGE_BITMAP> blocks;
  if (rc == ZK_OK) {
    ZKSTATUS a = directory->OpenAttr(ATTR_MODE_NONRESIDENT, ATTR_TYPE_INDEX_ALLOCATION, 4, kI30, 0, &alloc);
    // A small index fits in the root, so a missing allocation is fine. Allocation and bitmap must
    // then be both present or both absent.
    if (a != ZK_OK && a != ZK_NTFS_NOT_FOUND) rc = a;
    if (rc == ZK_OK) {
      ZKSTATUS b = directory->OpenAttr(ATTR_MODE_EITHER, ATTR_TYPE_BITMAP, 4, kI30, 0, &bitmap);
      if (b != ZK_OK && b != ZK_NTFS_NOT_FOUND) rc = b;
    }
    if (rc == ZK_OK && alloc && !bitmap) rc = ZK_CHK_NO_BITMAP;
    if (rc == ZK_OK && bitmap) {
      if (!alloc) {
        rc = ZK_CHK_BITMAP_ALONE;
      } else {
        const u64 bits = bitmap->GetDataSize() * 8;
        // The upper limit is the largest multiple of 8 that fits the 32-bit bit count.
        if (bits == 0 || bits > 0xFFFFFFF8ull) {
          rc = ZK_BAD_INDEX_ENTRY;
        } else {
          // The walk clears bits in this copy, not in the attribute.
          blocks = std::make_unique<USAGE_BITMAP>();
          rc = blocks->Create(static_cast<u32>(bits), false);
          if (rc == ZK_OK) rc = bitmap->ReadBits(blocks.get(), static_cast<u32>(bits));
        }
      }
    }
  }
  if (rc == ZK_OK) {
    if (fatSize) *fatSize = 0;
    u32 last = 0;
    INDEX_WALK w{directory, volume, alloc, blocks.get(), directoryMap, unreferenced,
                 lastRecord ? lastRecord : &last, fatSize, blockSize, dataOpens};
    rc = WalkNode(w, rootValue.data() + 16, rootLength - 16, 0);
    // Visited blocks had their bits cleared, so one still set is marked in use but not reached by
    // the tree. This means something only after a complete walk.
    if (rc == ZK_OK && blocks && blocks->GetNextSet(0) < blocks->GetBitCount()) rc = ZK_CHK_UNREACHED_BLOCK;
  }
  // Closed on success and failure alike; FirstFailure keeps the verifier's own finding ahead of a
  // close error.
  if (bitmap) rc = FirstFailure(rc, directory->CloseAttr(&bitmap));
  if (alloc) rc = FirstFailure(rc, directory->CloseAttr(&alloc));
  rc = FirstFailure(rc, directory->CloseAttr(&root));
  return rc;
}
