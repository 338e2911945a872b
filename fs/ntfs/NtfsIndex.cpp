/*
 * Opens, searches and walks the B-tree indexes of NTFS file records, such as a directory's names.
 * OpenIndex copies the root value, sets up a reader for the allocation and, for names, fetches the
 * volume's upper-case table. Searches load a node with LoadNode, validate an entry with CheckEntry
 * before using its key, and go down through EntrySubnode and LoadSubnode. The entry a lookup
 * returns points into the index's root or its one cached block, so the next lookup may end its
 * life. Index flag 1 means ready, flag 4 that a block is cached.
 */
#include "fs/ntfs/NtfsIndex.h"

#include <bit>
#include <cstring>
#include <memory>
#include <utility>

#include "engine/core/CodePage.h"
#include "engine/core/DbgMgr.h"
#include "engine/disk/Disk.h"
#include "engine/fileaccess/FileProfile.h"
#include "fs/ntfs/NtfsFrs.h"
#include "fs/ntfs/NtfsNames.h"
#include "fs/ntfs/NtfsRecord.h"
#include "fs/ntfs/NtfsSupport.h"

namespace {

constexpr u32 kUpCaseRecord = 10;
constexpr u32 kUpCaseChars = 65536;
// Deeper than any sound tree (each level multiplies the keys by at least two):
// keeps a hostile chain of blocks from exhausting the stack of a walk.
constexpr u32 kDepthMax = 64;

bool PowerOfTwoIn(u32 n, u32 low, u32 high) { return n >= low && n <= high && (n & (n - 1)) == 0; }

char16_t Upper(const NTFS_INDEX& index, char16_t c) {
  if (!index.upcase || index.upcase->empty()) return static_cast<char16_t>(CpMapCharCase(c, 2));
  return c < index.upcase->size() ? (*index.upcase)[c] : c;
}

// Names as the index collates them: upper-cased, the shorter first when one is a
// prefix of the other. name2 is read unaligned from an entry.
int CompareName(const NTFS_INDEX& index, u32 length1, const char16_t* name1, u32 length2,
                const u8* name2) {
  // Negative when name1 sorts first. "AB" against "abc" agrees over the two common characters, so
  // the lengths decide and the result is -1.
  const u32 common = length1 < length2 ? length1 : length2;
  for (u32 i = 0; i < common; ++i) {
    const char16_t a = Upper(index, name1[i]);
    const char16_t b = Upper(index, static_cast<char16_t>(Get16(name2 + 2 * i)));
    if (a != b) return a < b ? -1 : 1;
  }
  if (length1 == length2) return 0;
  return length1 < length2 ? -1 : 1;
}

// Compared rather than subtracted: 0 - 0xFFFFFFFF would wrap to 1 and turn the order round.
int CompareU32(u32 a, u32 b) { return a < b ? -1 : a > b ? 1 : 0; }

void CopyName(const u8* key, char16_t* out, u32* length) {
  *length = key[FN_NAME_LENGTH];
  for (u32 i = 0; i < *length; ++i) out[i] = static_cast<char16_t>(Get16(key + FN_NAME + 2 * i));
}

}  // namespace

// Ends the life of entry pointers handed out from the block, so it must not run between a lookup
// and the use of its result. Entries in the root are unaffected.
void NTFS_INDEX::ReleaseCachedBlock() {
  cachedBlock.clear();
  cachedBlock.shrink_to_fit();
  cachedVcn = INDEX_NO_VCN;
  flags &= ~4u;
}

// The child's VCN fills the last 8 bytes of the entry: offset 96 when the entry is 104 long.
// Meaningful just for an entry with IE_SUBNODE that CheckEntry has passed, which guarantees a
// length of at least 24.
s64 EntrySubnode(const u8* entry) {
  return static_cast<s64>(Get64(entry + Get16(entry + IE_LENGTH) - 8));
}

ZKSTATUS LoadSubnode(NTFS_INDEX* index, s64 vcn, NODE_BUFFER* node) {
  // The root's own VCN pair is no block: a sub-node naming it is a cycle.
  if (vcn < 0) return ZK_BAD_INDEX_ENTRY;
  return LoadNode(index, vcn, node);
}

// Fills the index from a raw root value: 16 bytes of root header, then the index header with its
// entries. The value is copied, so the caller may drop its buffer. The ready flag is set last,
// after a trial load of the root node.
ZKSTATUS InitIndexFromRoot(NTFS_INDEX* index, const u8* rootValue, u32 rootLength,
                           u32 clusterBytes, bool large, u64 allocationBytes,
                           INDEX_READER reader) {
  if (!index || !rootValue) return ZK_BAD_PARAMETER;
  if (rootLength < 32 || !PowerOfTwoIn(clusterBytes, 512, 1u << 21)) return ZK_BAD_INDEX_ENTRY;
  index->root.assign(rootValue, rootValue + rootLength);
  index->collation = Get32(rootValue + 4);
  index->blockSize = Get32(rootValue + 8);
  // 2^31 would be allocated for every block and 0 divides: only real block sizes.
  if (!PowerOfTwoIn(index->blockSize, 512, 65536)) return ZK_INDEX_SIZE;
  // The unit in which sub-node VCNs count. With 4096-byte blocks, 4096-byte clusters make the
  // second block VCN 1; 65536-byte clusters switch to 512-byte units, and the second block is VCN
  // 8.
  index->vcnBytes = clusterBytes <= index->blockSize ? clusterBytes : NTFS_SECTOR_BYTES;
  index->large = large;
  index->allocationBytes = large ? allocationBytes : 0;
  if (large && rootValue[12] * index->vcnBytes != index->blockSize) return ZK_INDEX_SIZE;
  index->readAllocation = std::move(reader);
  NODE_BUFFER node;
  ZKSTATUS rc = LoadNode(index, INDEX_ROOT_VCN, &node);
  if (rc != ZK_OK) return rc;
  index->flags = 1;
  return ZK_OK;
}

ZKSTATUS LoadUpCase(NTFS_FILESYSTEM* volume, std::vector<char16_t>* table) {
  NTFS_FILESYSTEM::RECORD_SET set;
  ZKSTATUS rc = volume->ReadRecordSet(kUpCaseRecord, &set);
  if (rc != ZK_OK) return rc;
  // Read straight into the table (128 KiB, read at every start) and turned into
  // characters in place: each slot is read before it is written.
  table->assign(kUpCaseChars, 0);
  u8* bytes = reinterpret_cast<u8*>(table->data());
  u32 got = 0;
  {
    // The table holds these bytes for the mount: no copies in the sector cache.
    PHY_BULK_SCOPE bulk;
    rc = volume->ReadData(set, ATTR_TYPE_DATA, ATTR_NO_NAME, nullptr, 0, bytes, 2 * kUpCaseChars,
                          &got, nullptr);
  }
  if (rc != ZK_OK) return rc;
  // Characters the table does not reach stay as they are. On a little-endian host
  // the bytes read are already the characters.
  u32 c = 0;
  // A short read is handled here: 5 bytes give two whole characters, so the loop starts at 2 and
  // maps the rest to themselves. Left at 0, those characters would compare equal to one another.
  if constexpr (std::endian::native == std::endian::little) c = got / 2 < kUpCaseChars ? got / 2 : kUpCaseChars;
  for (; c < kUpCaseChars; ++c)
    (*table)[c] = 2 * c + 1 < got ? static_cast<char16_t>(Get16(bytes + 2 * c)) : static_cast<char16_t>(c);
  return ZK_OK;
}

// Loaded on the first request and shared from then on. The shared pointer lets an open index keep
// its table even if the volume drops its own reference.
ZKSTATUS NTFS_FILESYSTEM::UpCaseTable(std::shared_ptr<const std::vector<char16_t>>* table) {
  if (!upcase_) {
    auto loaded = std::make_shared<std::vector<char16_t>>();
    const ZKSTATUS rc = LoadUpCase(this, loaded.get());
    if (rc != ZK_OK) return rc;
    // A volume being laid out has no table on the disk yet: read again next time.
    if (flags_ & 0x40) {
      *table = std::move(loaded);
      return ZK_OK;
    }
    upcase_ = std::move(loaded);
  }
  *table = upcase_;
  return ZK_OK;
}

ZKSTATUS BuildEmptyIndexRoot(NTFS_FILESYSTEM* volume, u32 indexedType, u32 collation,
                             u8* value) {
  const u32 blockBytes = volume->IndexBlockBytes();
  const u32 cb = volume->ClusterBytes();
  // The per-block byte counts clusters, or 512-byte units when a cluster is larger.
  const u32 unit = cb <= blockBytes ? cb : NTFS_SECTOR_BYTES;
  // The count goes into one byte of the root, hence the limit of 255. Blocks of 4096 with
  // 1024-byte clusters give 4; with 65536-byte clusters the unit is 512 and the count 8.
  if (!unit || blockBytes % unit || blockBytes / unit > 255) return ZK_INDEX_SIZE;
  // Root header, index header, and the end entry alone.
  std::memset(value, 0, NTFS_EMPTY_ROOT_BYTES);
  Put32(value, indexedType);
  Put32(value + 4, collation);
  Put32(value + 8, blockBytes);
  value[12] = static_cast<u8>(blockBytes / unit);
  // Offsets in the index header count from that header, at byte 16, not from the value's start.
  // The first entry at 16 is therefore byte 32; used and allocated are both 32, a 16-byte header
  // plus the 16-byte end entry.
  Put32(value + 16, 16);
  Put32(value + 20, 32);
  Put32(value + 24, 32);
  Put16(value + 32 + IE_LENGTH, 16);
  Put16(value + 32 + IE_FLAGS, IE_END);
  return ZK_OK;
}

namespace {

// An empty root for one of the indexes whose keys are known: a directory's names,
// or $Secure's ids and hashes.
ZKSTATUS CreateEmptyRoot(NTFS_FILESYSTEM* volume, u32 recordNumber, const std::u16string& name) {
  u32 indexedType = 0;
  u32 collation = 0;
  if (name == u"$I30") {
    indexedType = ATTR_TYPE_FILE_NAME;
    collation = COLLATION_FILE_NAME;
  } else if (name == u"$SII") {
    collation = COLLATION_ULONG;
  } else if (name == u"$SDH") {
    collation = COLLATION_SECURITY_HASH;
  } else {
    return ZK_BAD_PARAMETER;
  }
  u8 value[NTFS_EMPTY_ROOT_BYTES];
  ZKSTATUS rc = BuildEmptyIndexRoot(volume, indexedType, collation, value);
  if (rc != ZK_OK) return rc;
  NTFS_FRS frs;
  rc = frs.Open(volume, recordNumber, FRS_MODE_IN_USE);
  u32 offset = 0;
  if (rc == ZK_OK)
    rc = frs.InsertResidentAttr(ATTR_TYPE_INDEX_ROOT, static_cast<u32>(name.size()), name.data(),
                                sizeof value, value, &offset);
  if (rc == ZK_OK) frs.MarkDirty(frs.Number());
  // Close runs after a failure too, and the earlier error wins over its result.
  const ZKSTATUS c = frs.Close();
  return rc != ZK_OK ? rc : c;
}

}  // namespace

// Mode 1 creates a missing root, mode 2 reports it as not found. On success the caller owns the
// index and ends it with CloseIndex; on failure *index is null, provided index itself was given.
// The name is counted by nameLength and needs no terminator. The case table comes last because the
// collation is known only after the root has been read.
ZKSTATUS OpenIndex(NTFS_FILESYSTEM* volume, u32 recordNumber, u32 mode, NTFS_INDEX** index,
                   u32 nameLength, const char16_t* name) {
  FILE_PROFILE_SCOPE timer("NTFS OpenIndex");
  if (!index) return ZK_BAD_PARAMETER;
  *index = nullptr;
  if (!volume || !name || (mode != 1 && mode != 2)) return ZK_BAD_PARAMETER;
  if (!volume->Mounted()) return ZK_NOT_LOADED;
  auto* ix = new NTFS_INDEX;
  ix->volume = volume;
  ix->recordNumber = recordNumber;
  ix->name.assign(name, nameLength);
  ZKSTATUS rc = volume->ReadRecordSet(recordNumber, &ix->set);
  std::vector<u8> rootValue(volume->RecordBytes());
  u32 got = 0;
  u64 rootSize = 0;
  if (rc == ZK_OK)
    rc = volume->ReadData(ix->set, ATTR_TYPE_INDEX_ROOT, static_cast<s32>(nameLength), name, 0,
                          rootValue.data(), static_cast<u32>(rootValue.size()), &got, &rootSize);
  if (rc == ZK_NTFS_NOT_FOUND && mode == 1) {
    // Only a missing root is made; the record is read again with it.
    rc = CreateEmptyRoot(volume, recordNumber, ix->name);
    if (rc == ZK_OK) rc = volume->ReadRecordSet(recordNumber, &ix->set);
    if (rc == ZK_OK)
      rc = volume->ReadData(ix->set, ATTR_TYPE_INDEX_ROOT, static_cast<s32>(nameLength), name, 0,
                            rootValue.data(), static_cast<u32>(rootValue.size()), &got, &rootSize);
  }
  u64 allocationBytes = 0;
  bool large = false;
  if (rc == ZK_OK) {
    u32 unused = 0;
    // A read of zero bytes that asks for the size alone. The index is large exactly when this
    // attribute exists; its absence is normal for a small index and no error.
    const ZKSTATUS arc = volume->ReadData(ix->set, ATTR_TYPE_INDEX_ALLOCATION,
                                          static_cast<s32>(nameLength), name, 0, nullptr, 0,
                                          &unused, &allocationBytes);
    if (arc == ZK_OK) large = true;
    else if (arc != ZK_NTFS_NOT_FOUND) rc = arc;
  }
  if (rc == ZK_OK) {
    // The reader is stored in the same heap object it points to, so that object has to stay at its
    // address: a copied NTFS_INDEX would still read through the old one.
    NTFS_INDEX* self = ix;
    rc = InitIndexFromRoot(ix, rootValue.data(), got, volume->ClusterBytes(), large,
                           allocationBytes, [self](u64 offset, u8* buffer, u32 length) {
                             u32 n = 0;
                             ZKSTATUS r = self->volume->ReadData(
                                 self->set, ATTR_TYPE_INDEX_ALLOCATION,
                                 static_cast<s32>(self->name.size()), self->name.data(), offset,
                                 buffer, length, &n, nullptr);
                             // A short read counts as damage, or the block's tail would be the
                             // zeros LoadNode filled in.
                             if (r == ZK_OK && n != length) r = ZK_BAD_INDEX_ENTRY;
                             return r;
                           });
  }
  if (rc == ZK_OK && ix->collation == COLLATION_FILE_NAME) rc = volume->UpCaseTable(&ix->upcase);
  if (rc != ZK_OK) {
    delete ix;
  } else {
    *index = ix;
  }
  return rc;
}

ZKSTATUS CloseIndex(NTFS_INDEX** index) {
  if (!index) return ZK_OK;
  delete *index;
  *index = nullptr;
  return ZK_OK;
}

// Loads the root or one allocation block and validates its frame, so that after ZK_OK first and
// used are bounds within the buffer. Entries are left to CheckEntry. Node flags are 1 for the root
// and 2 for a block. Offsets in a node count from its index header, at byte 16 of the root value
// and byte 24 of a block.
ZKSTATUS LoadNode(NTFS_INDEX* index, s64 vcn, NODE_BUFFER* node) {
  if (!index || !node) return ZK_BAD_PARAMETER;
  node->block.clear();
  node->vcn = vcn;
  u32 limit = 0;
  if (vcn == INDEX_ROOT_VCN) {
    node->flags = 1;
    // Points into the index's root rather than a copy, so entries found here outlive the node.
    node->header = index->root.data() + 16;
    limit = static_cast<u32>(index->root.size()) - 16;
  } else {
    if (!index->large) return ZK_NO_ALLOCATION;
    const u32 m = index->blockSize;
    // A sub-node names a whole block inside the allocation, at its own slot.
    if (vcn < 0 || static_cast<u64>(vcn) > (1ull << 40)) return ZK_BAD_INDEX_ENTRY;
    // The cap of 2^40 and a VCN unit of at most 65536 bytes keep the product within 2^56, so it
    // cannot wrap.
    const u64 offset = static_cast<u64>(vcn) * index->vcnBytes;
    // With 512-byte units and 4096-byte blocks, VCN 8 gives offset 4096 and passes, while VCN 3
    // gives 1536, inside a block, and is refused.
    if (offset % m || offset + m > index->allocationBytes) return ZK_BAD_INDEX_ENTRY;
    node->block.assign(m, 0);
    u8* b = node->block.data();
    ZKSTATUS rc = index->readAllocation ? index->readAllocation(offset, b, m) : ZK_NO_ALLOCATION;
    if (rc != ZK_OK) {
      DbgPrintf("NODE_BUFFER::Init: [Error] Failed to read IAB at offset %llu from disk. Result = %d\n",
                static_cast<unsigned long long>(vcn), static_cast<int>(rc));
      return rc;
    }
    if (std::memcmp(b, "INDX", 4) != 0) return ZK_BAD_INDEX_ENTRY;
    const u32 usa = Get16(b + 4);
    const u32 count = Get16(b + 6);
    // The array holds one check value plus one saved value per sector: 9 for a block of 4096. It
    // cannot begin before byte 40, where the 24-byte block header and the 16-byte index header
    // end.
    if (count != m / NTFS_SECTOR_BYTES + 1 || usa < 40 || usa % 2 || usa + 2 * count > m)
      return ZK_FIXUP;
    // Puts back the last two bytes of each sector. This has to precede the reading of entries,
    // which may lie across a sector's end.
    rc = RemoveFixups(b, b + usa, count - 1);
    if (rc != ZK_OK) return rc;
    // The block records its own VCN, so one that belongs to another place is caught here.
    if (static_cast<s64>(Get64(b + 16)) != vcn) return ZK_BAD_INDEX_ENTRY;
    node->flags = 2;
    node->header = b + 24;
    limit = m - 24;
    // Entries start past the update-sequence array.
    if (24 + Get32(b + 24) < usa + 2 * count) return ZK_BAD_INDEX_ENTRY;
  }
  const u32 first = Get32(node->header);
  const u32 used = Get32(node->header + 4);
  const u32 allocated = Get32(node->header + 8);
  // Leaves room for at least the 16-byte end entry. The root from BuildEmptyIndexRoot just passes:
  // first 16 and used 32 leave exactly 16.
  if (first < 16 || first % 8 || used > allocated || allocated > limit || first > used ||
      used - first < 16)
    return ZK_BAD_INDEX_ENTRY;
  node->first = first;
  node->used = used;
  return ZK_OK;
}

// Has to succeed before code reads the entry's key or sub-node, or steps to the next entry. An
// accepted length is at least 16, so a loop adding it moves forward and cannot pass node.used.
ZKSTATUS CheckEntry(const NTFS_INDEX& index, const NODE_BUFFER& node, u32 at) {
  // The test of at against used comes before the subtraction, which would otherwise wrap to a huge
  // remainder.
  if (at < node.first || at > node.used || node.used - at < 16) return ZK_BAD_INDEX_ENTRY;
  const u8* e = node.Entry(at);
  const u32 length = Get16(e + IE_LENGTH);
  const u32 keyLength = Get16(e + IE_KEY_LENGTH);
  const u32 flags = Get16(e + IE_FLAGS);
  const u32 tail = (flags & IE_SUBNODE) ? 8 : 0;
  if (length < 16 + tail || length % 8 || length > INDEX_ENTRY_MAX || length > node.used - at)
    return ZK_BAD_INDEX_ENTRY;
  if (flags & IE_END) return ZK_OK;
  if (16 + keyLength + tail > length) return ZK_BAD_INDEX_ENTRY;
  switch (index.collation) {
    case COLLATION_FILE_NAME:
      // The name's own length byte must agree with the key: 5 characters need FN_NAME + 10 bytes.
      if (keyLength < FN_NAME || FN_NAME + 2u * e[IE_KEY + FN_NAME_LENGTH] > keyLength)
        return ZK_BAD_INDEX_ENTRY;
      break;
    case COLLATION_ULONG:
      if (keyLength < 4) return ZK_BAD_INDEX_ENTRY;
      break;
    case COLLATION_SECURITY_HASH:
      if (keyLength < 8) return ZK_BAD_INDEX_ENTRY;
      break;
    default:
      break;
  }
  return ZK_OK;
}

// Negative when key sorts before the entry. keyLength guards the name case alone; for the numeric
// collations the caller supplies a key of at least 4 or 8 bytes.
int CompareIndexKeys(const NTFS_INDEX& index, const u8* key, u32 keyLength, const u8* entryKey,
                     u32 entryKeyLength) {
  switch (index.collation) {
    case COLLATION_FILE_NAME: {
      if (keyLength < FN_NAME || entryKeyLength < FN_NAME) return 1;
      char16_t name[256];
      u32 length = 0;
      CopyName(key, name, &length);
      return CompareName(index, length, name, entryKey[FN_NAME_LENGTH], entryKey + FN_NAME);
    }
    case COLLATION_ULONG:
      return CompareU32(Get32(key), Get32(entryKey));
    case COLLATION_SECURITY_HASH: {
      // The hash leads and the second value decides among equals: (5, 260) sorts before (5, 300).
      const int c = CompareU32(Get32(key), Get32(entryKey));
      return c ? c : CompareU32(Get32(key + 4), Get32(entryKey + 4));
    }
    default:
      return 1;   // no order: every key goes to the end
  }
}

// Searches one node without going down. Mode 1 looks for key and, when it is missing, still sets
// *entryAt and *position to the place where it belongs. Other modes run to the end entry. The
// position counts the keys before the result.
ZKSTATUS SearchNode(const NTFS_INDEX& index, const NODE_BUFFER& node, const u8* key,
                    u32 keyLength, u32 mode, u32* entryAt, u32* position) {
  if (!entryAt || !node.header || (mode == 1 && !key)) return ZK_BAD_PARAMETER;
  u32 passed = 0;
  u32 previous = 0;
  bool havePrevious = false;
  for (u32 at = node.first;;) {
    ZKSTATUS rc = CheckEntry(index, node, at);
    if (rc != ZK_OK) return rc;
    const u8* e = node.Entry(at);
    const u16 flags = Get16(e + IE_FLAGS);
    if (flags & IE_END) {
      // Mode 4 wants the last key of a leaf: with 3 keys the position is 2. When the end entry has
      // a sub-node, greater keys lie below it, so the end entry itself is returned with position
      // 3.
      if (mode == 4 && !(flags & IE_SUBNODE) && havePrevious) {
        *entryAt = previous;
        if (position) *position = passed - 1;
        return ZK_OK;
      }
      *entryAt = at;
      if (position) *position = passed;
      return mode == 1 ? ZK_FILE_NOT_FOUND : ZK_OK;
    }
    if (mode == 1) {
      const int c = CompareIndexKeys(index, key, keyLength, e + IE_KEY, Get16(e + IE_KEY_LENGTH));
      if (c <= 0) {
        *entryAt = at;
        if (position) *position = passed;
        return c == 0 ? ZK_OK : ZK_FILE_NOT_FOUND;
      }
    }
    previous = at;
    havePrevious = true;
    ++passed;
    at += Get16(e + IE_LENGTH);
  }
}

namespace {

// The descent of a lookup: target compared with an entry's key, negative when the
// target sorts before it. With leftmost, equal keys may also lie below the entry
// (a hash shared by several descriptors), so the descent goes on below a match.
template <typename Compare>
ZKSTATUS Descend(NTFS_INDEX* index, Compare compare, bool leftmost, const u8** entry) {
  *entry = nullptr;
  // Done first, so a failed or empty search leaves no old block behind for WriteCachedBlock.
  index->ReleaseCachedBlock();
  NODE_BUFFER node;
  ZKSTATUS rc = LoadNode(index, INDEX_ROOT_VCN, &node);
  if (rc != ZK_OK) return rc;
  NODE_BUFFER candidate;
  u32 candidateAt = 0;
  bool haveCandidate = false;
  for (u64 depth = 0;;) {
    u32 at = node.first;
    const u8* e = nullptr;
    bool match = false;
    for (;;) {
      rc = CheckEntry(*index, node, at);
      if (rc != ZK_OK) return rc;
      e = node.Entry(at);
      if (Get16(e + IE_FLAGS) & IE_END) break;
      const int c = compare(e);
      if (c > 0) {
        at += Get16(e + IE_LENGTH);
        continue;
      }
      match = c == 0;
      break;
    }
    if (match && !leftmost) {
      candidate = std::move(node);
      candidateAt = at;
      haveCandidate = true;
      break;
    }
    const bool sub = Get16(e + IE_FLAGS) & IE_SUBNODE;
    const s64 vcn = sub ? EntrySubnode(e) : INDEX_NO_VCN;
    // With leftmost, a match is kept and the descent continues. If hash 7 stands in the root and
    // again in a leaf below it, the leaf's entry replaces the root's; if nothing below matches,
    // the root's stays.
    if (match) {
      candidate = std::move(node);
      candidateAt = at;
      haveCandidate = true;
    }
    if (!sub) break;
    // A path without cycles cannot pass more blocks than the allocation has.
    if (++depth > index->BlockCount() || depth > kDepthMax) return ZK_BAD_INDEX_ENTRY;
    NODE_BUFFER below;
    rc = LoadSubnode(index, vcn, &below);
    if (rc != ZK_OK) return rc;
    node = std::move(below);
  }
  // Not found is ZK_OK with a null entry, so callers have to test the entry as well as the result.
  if (!haveCandidate) return ZK_OK;
  if (candidate.flags & 2) {
    index->cachedVcn = candidate.vcn;
    index->cachedBlock = std::move(candidate.block);
    index->flags |= 4;
    *entry = index->cachedBlock.data() + 24 + candidateAt;
  } else {
    *entry = index->root.data() + 16 + candidateAt;
  }
  return ZK_OK;
}

}  // namespace

namespace {

// The cached entry at at of a loaded node, the block kept when it is one.
const u8* KeepNode(NTFS_INDEX* index, NODE_BUFFER* node, u32 at) {
  // A root entry needs no cache, as the index itself holds the root. For a block, the node gives
  // its buffer up below and must not be searched afterwards.
  if (!(node->flags & 2)) return index->root.data() + 16 + at;
  index->cachedVcn = node->vcn;
  index->cachedBlock = std::move(node->block);
  index->flags |= 4;
  return index->cachedBlock.data() + 24 + at;
}

}  // namespace

namespace {

// Names in the order the index keeps them: without regard to case first, then, for
// names that differ only in case (POSIX names may stand side by side), by their
// code units.
int CompareNameExactly(const NTFS_INDEX& index, u32 length, const char16_t* name, const u8* e) {
  const u32 other = e[IE_KEY + FN_NAME_LENGTH];
  const u8* chars = e + IE_KEY + FN_NAME;
  const int c = CompareName(index, length, name, other, chars);
  if (c != 0) return c;
  // "readme" and "README" are equal so far; then r (0x72) against R (0x52) makes the first sort
  // after the second.
  for (u32 i = 0; i < length && i < other; ++i) {
    const char16_t b = static_cast<char16_t>(Get16(chars + 2 * i));
    if (name[i] != b) return name[i] < b ? -1 : 1;
  }
  return length == other ? 0 : length < other ? -1 : 1;
}

// An entry beside the place where the name belongs, in the node that holds it.
struct NAME_NEIGHBOUR {
  // Shared because both neighbours may sit in the same node while the descent has gone on to
  // another.
  std::shared_ptr<NODE_BUFFER> node;
  u32 at = 0;
  bool twin = false;   // equal to the name without regard to case
};

}  // namespace

// Prefers the entry with the exact case and falls back to one that differs in case alone. With
// neither it returns ZK_OK and a null entry.
ZKSTATUS FindEntry(NTFS_INDEX* index, u32 nameLength, const char16_t* name, const u8** entry) {
  if (!index || !entry || (!name && nameLength)) return ZK_BAD_PARAMETER;
  *entry = nullptr;
  if (!(index->flags & 1)) return ZK_NOT_LOADED;
  // For an index not ordered by names, nameLength carries the number to find and name is ignored.
  if (index->collation != COLLATION_FILE_NAME) return FindEntryByValue(index, nameLength, entry);
  index->ReleaseCachedBlock();
  auto node = std::make_shared<NODE_BUFFER>();
  ZKSTATUS rc = LoadNode(index, INDEX_ROOT_VCN, node.get());
  // One descent to the name with its case. When it is not there, an entry equal to
  // it without regard to case sorts right beside its place: the nearest entry before
  // or after that place, in the leaf or in a node passed on the way.
  NAME_NEIGHBOUR before, after;
  for (u64 depth = 0; rc == ZK_OK;) {
    u32 at = node->first;
    u32 previous = 0;
    bool havePrevious = false;
    const u8* e = nullptr;
    for (;; at += Get16(e + IE_LENGTH)) {
      rc = CheckEntry(*index, *node, at);
      if (rc != ZK_OK) return rc;
      e = node->Entry(at);
      if (Get16(e + IE_FLAGS) & IE_END) break;
      const int c = CompareNameExactly(*index, nameLength, name, e);
      if (c == 0) {
        *entry = KeepNode(index, node.get(), at);
        return ZK_OK;
      }
      if (c < 0) break;
      previous = at;
      havePrevious = true;
    }
    auto twin = [&](u32 offset) {
      const u8* x = node->Entry(offset);
      return CompareName(*index, nameLength, name, x[IE_KEY + FN_NAME_LENGTH],
                         x + IE_KEY + FN_NAME) == 0;
    };
    // Deeper neighbours lie closer to the place and replace those from above. A leaf that offers
    // none on one side leaves the upper one standing: past a leaf's last key, after is still an
    // entry met further up.
    if (havePrevious) before = NAME_NEIGHBOUR{node, previous, twin(previous)};
    if (!(Get16(e + IE_FLAGS) & IE_END)) after = NAME_NEIGHBOUR{node, at, twin(at)};
    if (!(Get16(e + IE_FLAGS) & IE_SUBNODE)) {
      const NAME_NEIGHBOUR* pick = before.twin ? &before : after.twin ? &after : nullptr;
      if (pick) *entry = KeepNode(index, pick->node.get(), pick->at);
      return ZK_OK;
    }
    if (++depth > index->BlockCount() || depth > kDepthMax) return ZK_BAD_INDEX_ENTRY;
    auto below = std::make_shared<NODE_BUFFER>();
    rc = LoadSubnode(index, EntrySubnode(e), below.get());
    node = std::move(below);
  }
  return rc;
}

// Compares the first 32 bits of the key. For COLLATION_SECURITY_HASH that is the hash alone, which
// several entries may share, so the leftmost of them is returned and the others follow it in key
// order.
ZKSTATUS FindEntryByValue(NTFS_INDEX* index, u32 value, const u8** entry) {
  if (!index || !entry) return ZK_BAD_PARAMETER;
  *entry = nullptr;
  if (!(index->flags & 1)) return ZK_NOT_LOADED;
  if (index->collation != COLLATION_ULONG && index->collation != COLLATION_SECURITY_HASH) {
    index->ReleaseCachedBlock();
    return ZK_OK;   // other collations never match
  }
  return Descend(
      index, [&](const u8* e) { return CompareU32(value, Get32(e + IE_KEY)); },
      index->collation == COLLATION_SECURITY_HASH, entry);
}

// Scans the root's own entries and does not go down. *entry is written just on a match, so the
// caller sets it to null first. The result points into index->root and outlives the local node.
ZKSTATUS SearchRootIndex(const NTFS_INDEX* index, u32 nameLength, const char16_t* name,
                         const u8** entry) {
  if (!index || !entry || (!name && nameLength)) {
    DbgPrintf("SearchRootIndex Error: NULL pointer passed as function parameter\n");
    return ZK_BAD_PARAMETER;
  }
  NODE_BUFFER node;
  ZKSTATUS rc = LoadNode(const_cast<NTFS_INDEX*>(index), INDEX_ROOT_VCN, &node);
  if (rc != ZK_OK) return rc;
  for (u32 at = node.first;;) {
    rc = CheckEntry(*index, node, at);
    if (rc != ZK_OK) return rc;
    const u8* e = node.Entry(at);
    if (Get16(e + IE_FLAGS) & IE_END) return ZK_OK;
    if (index->collation == COLLATION_FILE_NAME &&
        CompareName(*index, nameLength, name, e[IE_KEY + FN_NAME_LENGTH], e + IE_KEY + FN_NAME) == 0) {
      *entry = e;
      return ZK_OK;
    }
    at += Get16(e + IE_LENGTH);
  }
}


// Finds the leaf entry in front of which a new name belongs. In a leaf with A, C and the end
// entry, B yields C and D yields the end entry. A name on the path that is equal without regard to
// case gives ZK_FILE_EXISTS. An entry in a block comes with that block cached, ready for
// WriteCachedBlock.
ZKSTATUS FindInsertPoint(NTFS_INDEX* index, u32 nameLength, const char16_t* name, const u8** entry) {
  if (!index || !entry || (!name && nameLength)) return ZK_BAD_PARAMETER;
  *entry = nullptr;
  if (!(index->flags & 1)) return ZK_NOT_LOADED;
  if (index->collation != COLLATION_FILE_NAME) return ZK_BAD_PARAMETER;
  index->ReleaseCachedBlock();
  NODE_BUFFER node;
  ZKSTATUS rc = LoadNode(index, INDEX_ROOT_VCN, &node);
  for (u64 depth = 0; rc == ZK_OK;) {
    u32 at = node.first;
    const u8* e = nullptr;
    for (;; at += Get16(e + IE_LENGTH)) {
      rc = CheckEntry(*index, node, at);
      if (rc != ZK_OK) return rc;
      e = node.Entry(at);
      if (Get16(e + IE_FLAGS) & IE_END) break;
      const int c = CompareName(*index, nameLength, name, e[IE_KEY + FN_NAME_LENGTH], e + IE_KEY + FN_NAME);
      if (c == 0) return ZK_FILE_EXISTS;
      if (c < 0) break;
    }
    // A new key goes into a leaf: below the entry while it has a sub-node.
    if (!(Get16(e + IE_FLAGS) & IE_SUBNODE)) {
      *entry = KeepNode(index, &node, at);
      return ZK_OK;
    }
    if (++depth > index->BlockCount() || depth > kDepthMax) return ZK_BAD_INDEX_ENTRY;
    NODE_BUFFER below;
    rc = LoadSubnode(index, EntrySubnode(e), &below);
    node = std::move(below);
  }
  return rc;
}

// Takes a whole index entry, not a bare key, and returns the next greater one as a copy the caller
// owns. With M in the root and A, F in the leaf below it, the successor of F is M, remembered from
// the way down; that of M is the leftmost key below the entry after M.
ZKSTATUS ntfsBtreeSuccessorKey(NTFS_INDEX* index, const u8* key, std::vector<u8>* successor) {
  if (!index || !key || !successor) return ZK_BAD_PARAMETER;
  successor->clear();
  if (!(index->flags & 1)) return ZK_NOT_LOADED;
  const u32 keyLength = Get16(key + IE_KEY_LENGTH);
  if (!keyLength || (Get16(key + IE_FLAGS) & IE_END)) return ZK_BAD_PARAMETER;
  NODE_BUFFER node;
  ZKSTATUS rc = LoadNode(index, INDEX_ROOT_VCN, &node);
  // The least key above the subtree being searched: the entry last passed going down.
  std::vector<u8> above;
  bool found = false;
  for (u64 depth = 0; rc == ZK_OK;) {
    u32 at = node.first;
    const u8* e = nullptr;
    for (;; at += Get16(e + IE_LENGTH)) {
      rc = CheckEntry(*index, node, at);
      if (rc != ZK_OK) return rc;
      e = node.Entry(at);
      if (found || (Get16(e + IE_FLAGS) & IE_END)) break;
      const int c = CompareIndexKeys(*index, key + IE_KEY, keyLength, e + IE_KEY, Get16(e + IE_KEY_LENGTH));
      if (c < 0) break;
      if (c == 0) {
        // From here on the least key is the leftmost below the next entry.
        found = true;
        at += Get16(e + IE_LENGTH);
        rc = CheckEntry(*index, node, at);
        if (rc != ZK_OK) return rc;
        e = node.Entry(at);
        break;
      }
    }
    const bool end = Get16(e + IE_FLAGS) & IE_END;
    // Copied, because going down replaces the node the entry lies in. An end entry has no key and
    // leaves the earlier candidate in place.
    if (!end) above.assign(e, e + Get16(e + IE_LENGTH));
    if (!(Get16(e + IE_FLAGS) & IE_SUBNODE)) {
      if (!found) return ZK_FILE_NOT_FOUND;
      break;
    }
    if (++depth > index->BlockCount() || depth > kDepthMax) return ZK_BAD_INDEX_ENTRY;
    NODE_BUFFER below;
    rc = LoadSubnode(index, EntrySubnode(e), &below);
    node = std::move(below);
  }
  if (rc != ZK_OK) return rc;
  if (above.empty()) return ZK_FILE_NOT_FOUND;   // the key was the greatest
  // A key of its own: no sub-node.
  if (Get16(&above[IE_FLAGS]) & IE_SUBNODE) {
    // Cuts off the trailing 8-byte VCN: an entry of 104 bytes becomes 96, and its length and flag
    // have to follow.
    above.resize(above.size() - 8);
    Put16(&above[IE_LENGTH], static_cast<u16>(above.size()));
    Put16(&above[IE_FLAGS], Get16(&above[IE_FLAGS]) & ~IE_SUBNODE);
  }
  *successor = std::move(above);
  return ZK_OK;
}

// Writes back the block the last lookup left in the cache. Without one, because the entry lay in
// the root or nothing was found, it returns ZK_NEEDS_NONRESIDENT.
ZKSTATUS WriteCachedBlock(NTFS_INDEX* index) {
  if (!index || !(index->flags & 1) || !index->volume) return ZK_NOT_LOADED;
  if (!(index->flags & 4)) return ZK_NEEDS_NONRESIDENT;
  return WriteBlockAt(index, index->cachedVcn, index->cachedBlock.data());
}

// Expects the block as LoadNode leaves it, with fixups removed. The VCN has to meet the same
// bounds as in LoadNode, which keeps the write inside the allocation.
ZKSTATUS WriteBlockAt(NTFS_INDEX* index, s64 vcn, const u8* block) {
  if (!index || !(index->flags & 1) || !index->volume) return ZK_NOT_LOADED;
  if (!block) return ZK_BAD_PARAMETER;
  if (!index->large) return ZK_NO_ALLOCATION;
  const u32 m = index->blockSize;
  // A whole block at its own slot inside the allocation.
  if (vcn < 0 || static_cast<u64>(vcn) > (1ull << 40)) return ZK_BAD_INDEX_ENTRY;
  const u64 offset = static_cast<u64>(vcn) * index->vcnBytes;
  if (offset % m || offset + m > index->allocationBytes) return ZK_BAD_INDEX_ENTRY;
  const u32 usa = Get16(block + 4);
  const u32 count = Get16(block + 6);
  if (count < 2 || usa + 2ull * count > m || (count - 1) * NTFS_SECTOR_BYTES != m) return ZK_BAD_INDEX_ENTRY;
  // Fixups overwrite the end of each sector, so they go into a copy and the caller's block stays
  // readable.
  std::vector<u8> out(block, block + m);
  ApplyFixups(out.data(), out.data() + usa, count - 1);
  // The allocation's first part in the base record or an extension.
  const u8* record = nullptr;
  u32 at = 0;
  for (const auto& r : index->set.extensions) {
    if (FindAttrInRecord(r.second.data(), index->volume->RecordBytes(), ATTR_TYPE_INDEX_ALLOCATION,
                         static_cast<s32>(index->name.size()), index->name.data(), -1, 0, &at) == ZK_OK) {
      record = r.second.data();
      break;
    }
  }
  if (!record &&
      FindAttrInRecord(index->set.base.data(), index->volume->RecordBytes(), ATTR_TYPE_INDEX_ALLOCATION,
                       static_cast<s32>(index->name.size()), index->name.data(), -1, 0, &at) == ZK_OK)
    record = index->set.base.data();
  if (!record) return ZK_NO_ALLOCATION;
  return index->volume->WriteAttr(record, at, offset, out.data(), m);
}

namespace {

struct Walk {
  NTFS_INDEX* index;
  INDEX_ENTRY_CALLBACK onEntry;
  INDEX_BLOCK_CALLBACK onBlock;
  void* user;
  std::vector<bool> seen;
};

// Visits in key order: what lies below an entry comes before the entry itself. For M in the root,
// leaf A below it and leaf Z below the end entry, onEntry sees A, M, Z, with each node's end entry
// after its keys. A block goes to onBlock once its contents are done, the root not at all. A
// callback result other than ZK_OK stops the walk and is returned.
ZKSTATUS WalkNode(Walk& w, const NODE_BUFFER& node, u32 depth) {
  for (u32 at = node.first;;) {
    ZKSTATUS rc = CheckEntry(*w.index, node, at);
    if (rc != ZK_OK) return rc;
    const u8* e = node.Entry(at);
    const u16 flags = Get16(e + IE_FLAGS);
    if (flags & IE_SUBNODE) {
      if (!w.index->large) return ZK_NO_ALLOCATION;
      if (depth >= kDepthMax) return ZK_BAD_INDEX_ENTRY;
      const s64 vcn = EntrySubnode(e);
      NODE_BUFFER below;
      rc = LoadSubnode(w.index, vcn, &below);
      if (rc != ZK_OK) return rc;
      // Each block hangs from one entry: met again, the tree has a cycle.
      const u64 slot = static_cast<u64>(vcn) * w.index->vcnBytes / w.index->blockSize;
      if (w.seen[slot]) return ZK_BAD_INDEX_ENTRY;
      w.seen[slot] = true;
      rc = WalkNode(w, below, depth + 1);
      if (rc == ZK_OK && w.onBlock) rc = w.onBlock(w.index, vcn, below.block.data(), w.user);
      if (rc != ZK_OK) return rc;
    }
    // The end entry is passed on too, so onEntry has to test IE_END before reading a key.
    rc = w.onEntry(w.index, e, w.user);
    if (rc != ZK_OK || (flags & IE_END)) return rc;
    at += Get16(e + IE_LENGTH);
  }
}

}  // namespace

// onBlock may be null. The cached block is released, so entries from earlier lookups may be gone
// afterwards; a block's entry given to onEntry stays valid just while its block is being walked.
ZKSTATUS ntfsBtreeWalk(NTFS_INDEX* index, INDEX_ENTRY_CALLBACK onEntry,
                       INDEX_BLOCK_CALLBACK onBlock, void* user) {
  if (!index || !onEntry) return ZK_BAD_PARAMETER;
  if (!(index->flags & 1)) return ZK_NOT_LOADED;
  index->ReleaseCachedBlock();
  NODE_BUFFER root;
  ZKSTATUS rc = LoadNode(index, INDEX_ROOT_VCN, &root);
  if (rc != ZK_OK) return rc;
  Walk w{index, onEntry, onBlock, user, std::vector<bool>(index->BlockCount(), false)};
  return WalkNode(w, root, 0);
}
