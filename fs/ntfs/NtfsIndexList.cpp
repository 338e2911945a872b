// Directory listings from a $I30 index, and the walks over records and attributes.
#include <cstring>

#include "engine/core/CodePage.h"
#include "engine/core/DbgMgr.h"
#include "engine/fsbase/DirList.h"
#include "engine/fsbase/UsageBitmap.h"
#include "fs/ntfs/NtfsIndex.h"
#include "fs/ntfs/NtfsNames.h"
#include "fs/ntfs/NtfsRecord.h"
#include "fs/ntfs/NtfsSupport.h"

namespace {

// Records 0 to 15 belong to NTFS itself. ListEntry leaves them out of listings, and ForEachFrs
// lets the caller reorder just this range.
constexpr u32 kFirstUserRecord = 16;
constexpr u32 kTextBytes = 1024;
// A file reference holds the record number in its low 48 bits and a sequence number in the top 16:
// 0x0005000000000030 masks to record 0x30.
constexpr u64 kReferenceMask = 0xFFFFFFFFFFFFull;

// UTF-16 (unaligned, length characters) in the interface code page, terminated
// (the rest of out is not read); the text ends at a character 0.
void ToText(const u8* name, u32 length, char* out) {
  u16 wide[NTFS_NAME_MAX_CHARS + 1];
  u32 i = 0;
  bool ascii = true;
  for (; i < length && i < NTFS_NAME_MAX_CHARS; ++i) {
    wide[i] = Get16(name + 2 * i);
    if (wide[i] >= 0x80) ascii = false;
  }
  wide[i] = 0;
  // Most names are ASCII, which UTF-8 holds byte for byte (a name fills at most
  // 255 of the 1024 bytes): no conversion for them.
  if (ascii && CpGetApiKind() == CP_KIND_UTF8) {
    u32 n = 0;
    for (; n < i && wide[n]; ++n) out[n] = static_cast<char>(wide[n]);
    out[n] = 0;
    return;
  }
  CpConvertString(CpGetApiKind(), out, CP_KIND_UTF16, wide, kTextBytes);
}

// A file with separate long and DOS names has two index entries, and the mode picks one of them. A
// name that serves as both has a single FN_WIN32_DOS entry, which passes in either kind of mode.
bool ModeShows(u32 mode, u8 nameSpace) {
  switch (mode) {
    case LIST_LONG_NAMES:
    case LIST_WITH_SHORT_NAMES:
      return nameSpace != FN_DOS;
    case LIST_SHORT_NAMES:
      return nameSpace == FN_DOS || nameSpace == FN_WIN32_DOS;
    default:
      return true;
  }
}

struct Listing {
  u32 mode;
  NTFS_LIST_SINK sink;
  void* user;
  ZKSTATUS unread;   // the first record that could not be read; its entry is left out
  // Each entry's record is read for its short name into the same buffers.
  FRS_VISIT frs;
  std::u16string dos;
};

// Declared ahead because ListEntry calls it; the body follows MatchDosName, which it hands to
// ForEachAttribute.
ZKSTATUS ReadShortName(FRS_VISIT* frs, NTFS_FILESYSTEM* volume, u32 recordNumber, u64 parent,
                       std::u16string* shortName, u64* size);

// Called by ntfsBtreeWalk for the entries of the index. ZK_OK without a call to the sink skips an
// entry; another result is passed back to the walk.
ZKSTATUS ListEntry(NTFS_INDEX* index, const u8* e, void* user) {
  auto* l = static_cast<Listing*>(user);
  // The end entry carries no key, so this test must come before the key is read.
  if ((Get16(e + IE_FLAGS) & IE_END) || !Get16(e + IE_KEY_LENGTH)) return ZK_OK;
  const u64 reference = Get64(e + IE_REFERENCE) & kReferenceMask;
  if (reference < kFirstUserRecord) return ZK_OK;
  const u8* key = e + IE_KEY;
  if (!ModeShows(l->mode, key[FN_NAMESPACE])) return ZK_OK;
  char name[kTextBytes];
  ToText(key + FN_NAME, key[FN_NAME_LENGTH], name);
  char shortName[kTextBytes];   // filled (and read) in the short-name mode only
  shortName[0] = 0;
  if (l->mode == LIST_WITH_SHORT_NAMES) {
    // ReadShortName takes a 32-bit record number; a larger reference would be cut down to some
    // other record.
    if (reference > 0xFFFFFFFFu) return ZK_BAD_INDEX_ENTRY;
    std::u16string& dos = l->dos;
    // The size stays the entry's: Windows keeps the index entries current, not
    // the DOS $FILE_NAME in the record.
    ZKSTATUS rc = ReadShortName(&l->frs, index->volume, static_cast<u32>(reference),
                                Get64(key + FN_PARENT), &dos, nullptr);
    if (rc == ZK_NO_MEMORY) return rc;
    if (rc != ZK_OK) {
      // One damaged record leaves the rest of the directory listable.
      DbgPrintf("TraverseIndexBuffer [Warning] Record %lu of %s unreadable. zkRet == %d\n",
                static_cast<unsigned long>(reference), name, static_cast<u32>(rc));
      if (l->unread == ZK_OK) l->unread = rc;
      return ZK_OK;
    }
    // A record without a DOS name under this parent gives an empty string here, while a null
    // shortName in NTFS_LISTED means that the mode does not ask for short names.
    ToText(reinterpret_cast<const u8*>(dos.data()), static_cast<u32>(dos.size()), shortName);
  }
  NTFS_LISTED listed;
  listed.name = name;
  listed.shortName = l->mode == LIST_WITH_SHORT_NAMES ? shortName : nullptr;
  listed.attributes = NtfsFlagsToFileAttributes(Get32(key + FN_FLAGS));
  listed.size = Get64(key + FN_DATA_SIZE);
  listed.modified = Get64(key + FN_MODIFIED);
  listed.created = Get64(key + FN_CREATED);
  listed.accessed = Get64(key + FN_ACCESSED);
  return l->sink(listed, l->user);
}

}  // namespace

// The sink behind the DIR_LIST overload of TraverseIndex; user is the list. Without details
// wanted, size and times are passed over and no time is converted.
ZKSTATUS AddListedToDirList(const NTFS_LISTED& e, void* user) {
  auto* list = static_cast<DIR_LIST*>(user);
  if (!list->DetailsWanted()) {
    if (e.shortName) return list->AddWithShortName(e.name, e.shortName, e.attributes, 0, 0);
    return list->Add(e.name, e.attributes, 0, 0);
  }
  DATE_REC modDate{}, creDate{}, accDate{};
  TIME_REC modTime{}, creTime{}, accTime{};
  // A time that cannot be converted is only logged; the entry is still added.
  if (NtfsTimeToDateTime(e.modified, &modDate, &modTime) != ZK_OK)
    DbgPrintf("TraverseIndexBuffer [Warning] Failed to get modification time for %s\n", e.name);
  if (NtfsTimeToDateTime(e.created, &creDate, &creTime) != ZK_OK)
    DbgPrintf("TraverseIndexBuffer [Warning] Failed to get creation time for %s\n", e.name);
  if (NtfsTimeToDateTime(e.accessed, &accDate, &accTime) != ZK_OK)
    DbgPrintf("TraverseIndexBuffer [Warning] Failed to get last access time for %s\n", e.name);
  // This call needs a short name, so the long one stands in when there is none. The size goes in
  // as two halves: 0x140000000 (5 GiB) becomes low 0x40000000 and high 1.
  return list->AddWithShortName(e.name, e.shortName ? e.shortName : e.name, e.attributes,
                                static_cast<u32>(e.size), static_cast<u32>(e.size >> 32), &modDate,
                                &modTime, DIR_POSITION_NONE, &creDate, &creTime, &accDate, &accTime);
}

namespace {

// What MatchDosName looks for and where it puts the result; size may be null when the caller does
// not need it.
struct ShortNameSearch {
  u64 parent;
  std::u16string* name;
  u64* size;
};

ZKSTATUS MatchDosName(ATTR_VISIT* attr, void* user) {
  auto* s = static_cast<ShortNameSearch*>(user);
  const u8* a = attr->Attr();
  if (a[ATTR_NONRESIDENT]) return ZK_OK;
  const u8* v = a + Get16(a + ATTR_VALUE_OFFSET);
  const u32 length = Get32(a + ATTR_VALUE_LENGTH);
  // The fixed part must fit before the name length in it can be trusted as a count; then the name
  // must fit too. A name of 12 characters needs FN_NAME + 24 bytes.
  if (length < FN_NAME || FN_NAME + 2u * v[FN_NAME_LENGTH] > length) return ZK_CORRUPT;
  // A file with hard links has names in several directories, so only those under the requested
  // parent count. The sequence numbers are masked off on both sides.
  if ((Get64(v + FN_PARENT) & kReferenceMask) != (s->parent & kReferenceMask)) return ZK_OK;
  if (v[FN_NAMESPACE] != FN_DOS && v[FN_NAMESPACE] != FN_WIN32_DOS) return ZK_OK;
  // Two DOS names (a damaged record) leave the last one.
  s->name->clear();
  for (u32 i = 0; i < v[FN_NAME_LENGTH]; ++i) s->name->push_back(static_cast<char16_t>(Get16(v + FN_NAME + 2 * i)));
  if (s->size) *s->size = Get64(v + FN_DATA_SIZE);
  return ZK_OK;
}

}  // namespace

namespace {

// Fills shortName from the record's $FILE_NAME attributes. Finding no DOS name is not an error:
// the result is ZK_OK with shortName empty and *size untouched.
ZKSTATUS ReadShortName(FRS_VISIT* frs, NTFS_FILESYSTEM* volume, u32 recordNumber, u64 parent,
                       std::u16string* shortName, u64* size) {
  if (!volume || !shortName) return ZK_BAD_PARAMETER;
  shortName->clear();
  frs->volume = volume;
  frs->number = recordNumber;
  // Makes ForEachAttribute start from set.base and follow the attribute list, so a name moved to
  // an extension record is found as well.
  frs->isBase = true;
  frs->record.clear();
  ZKSTATUS rc = volume->ReadRecordSet(recordNumber, &frs->set);
  if (rc != ZK_OK) return rc;
  frs->record = frs->set.base;
  ShortNameSearch search{parent, shortName, size};
  return ForEachAttribute(frs, ATTR_TYPE_FILE_NAME, RESIDENCY_RESIDENT, MatchDosName, &search);
}

}  // namespace

// For a single lookup, with buffers of its own; a listing calls ReadShortName directly to reuse
// one FRS_VISIT for all its entries.
ZKSTATUS GetShortName(NTFS_FILESYSTEM* volume, u32 recordNumber, u64 parent,
                      std::u16string* shortName, u64* size) {
  FRS_VISIT frs;
  return ReadShortName(&frs, volume, recordNumber, parent, shortName, size);
}

ZKSTATUS TraverseIndex(NTFS_INDEX* index, u32 mode, NTFS_LIST_SINK sink, void* user) {
  if (!index || !sink) return ZK_BAD_PARAMETER;
  // Only a directory index holds $FILE_NAME keys.
  if (index->collation != COLLATION_FILE_NAME) return ZK_BAD_PARAMETER;
  if (mode == LIST_WITH_SHORT_NAMES && !index->volume) return ZK_BAD_PARAMETER;
  Listing l{mode, sink, user, ZK_OK, {}, {}};
  const ZKSTATUS rc = ntfsBtreeWalk(index, ListEntry, nullptr, &l);
  // A failed walk takes precedence. Otherwise the first unreadable record is reported, although
  // the sink has by then received the other entries, so an error here can come with a usable
  // listing.
  return rc != ZK_OK ? rc : l.unread;
}

ZKSTATUS TraverseIndex(NTFS_INDEX* index, u32 mode, DIR_LIST* list) {
  if (!list) return ZK_BAD_PARAMETER;
  return TraverseIndex(index, mode, AddListedToDirList, list);
}

namespace {

// Type 0 matches every type. A nonresident attribute may be split into pieces, of which only the
// one starting at VCN 0 passes, so each attribute is visited once. Resident attributes have no VCN
// field, hence the order of the last test.
bool Wanted(const u8* a, u32 type, u32 residency) {
  if (type && Get32(a + ATTR_TYPE) != type) return false;
  if (residency != RESIDENCY_ANY && a[ATTR_NONRESIDENT] != residency) return false;
  return !a[ATTR_NONRESIDENT] || Get64(a + ATTR_LOWEST_VCN) == 0;
}

}  // namespace

// Works in two passes: the record's own attributes up to an attribute list, then the entries of
// that list, which lead to the other records of the set. A callback result other than ZK_OK ends
// the visit and is returned.
ZKSTATUS ForEachAttribute(FRS_VISIT* frs, u32 type, u32 residency, ATTR_CALLBACK callback,
                          void* user) {
  if (!frs || !callback || !frs->volume) return ZK_BAD_PARAMETER;
  const u32 bytes = frs->volume->RecordBytes();
  const u8* base = frs->isBase ? frs->set.base.data() : frs->record.data();
  ATTR_VISIT visit;
  visit.frs = frs;
  visit.recordNumber = frs->number;
  visit.record = base;
  u32 at = 0;
  ZKSTATUS rc = FirstAttrInRecord(base, bytes, &at);
  for (; rc == ZK_OK; rc = NextAttrInRecord(base, bytes, &at)) {
    const u8* a = base + at;
    const u32 t = Get32(a + ATTR_TYPE);
    // Attributes are sorted by type, so nothing wanted can follow a higher one.
    if (type && t > type) return ZK_OK;
    // Leaves the loop with rc still ZK_OK, which is what lets the code below go on to the list;
    // running out of attributes gives ZK_AT_END instead.
    if (t == ATTR_TYPE_ATTRIBUTE_LIST && frs->isBase && !frs->set.list.empty()) break;
    if (!Wanted(a, type, residency)) continue;
    visit.offset = at;
    rc = callback(&visit, user);
    if (rc != ZK_OK) return rc;
  }
  if (rc == ZK_AT_END) return ZK_OK;
  if (rc != ZK_OK) return rc;
  // Types below the list's sort before it in the base record, so the first pass has already seen
  // them.
  if (type && type < ATTR_TYPE_ATTRIBUTE_LIST) return ZK_OK;
  // The list names every attribute of the record set, in type order.
  const std::vector<u8>& list = frs->set.list;
  for (u32 e = 0; e < list.size(); e += Get16(&list[e + LIST_LENGTH])) {
    const u8* entry = &list[e];
    const u32 t = Get32(entry + LIST_TYPE);
    // Lower types were handled in the first pass. A nonzero lowest VCN marks a later piece: an
    // attribute split at VCNs 0, 100 and 200 has three entries but gets one callback.
    if (t <= ATTR_TYPE_ATTRIBUTE_LIST || Get64(entry + LIST_LOWEST_VCN) != 0) continue;
    if (type && t > type) return ZK_OK;
    if (type && t != type) continue;
    const u32 ref = Get32(entry + LIST_RECORD);
    const u8* record = frs->set.Record(ref);
    char16_t name[256] = {};
    const u32 nameLength = entry[LIST_NAME_LENGTH];
    std::memcpy(name, entry + entry[LIST_NAME_OFFSET], 2 * nameLength);
    // The instance number tells apart attributes that share type and name. An entry whose record
    // or attribute cannot be found ends the visit with an error rather than being passed over.
    if (!record ||
        FindAttrInRecord(record, bytes, t, nameLength ? static_cast<s32>(nameLength) : ATTR_NO_NAME,
                         name, Get16(entry + LIST_INSTANCE), 0, &at) != ZK_OK)
      return ZK_PART_MISSING;
    // A list entry does not tell whether its attribute is resident, so that is tested on the
    // attribute itself.
    if (!Wanted(record + at, type, residency)) continue;
    visit.recordNumber = ref;
    visit.record = record;
    visit.offset = at;
    rc = callback(&visit, user);
    if (rc != ZK_OK) return rc;
  }
  return ZK_OK;
}

// Visits the records marked in use in the MFT bitmap. For each one onRecord runs first, then
// onAttribute per attribute, then after; any of the three may be null. The first failure, from a
// read or a callback, stops the walk.
ZKSTATUS ForEachFrs(NTFS_FILESYSTEM* volume, FRS_CALLBACK onRecord, ATTR_CALLBACK onAttribute,
                    FRS_CALLBACK after, u32 residency, u32 reverse, const u32* order, void* user) {
  if (!volume) return ZK_BAD_PARAMETER;
  if (!volume->Mounted() || !volume->MftBitmap()) return ZK_NOT_LOADED;
  const u64 n = volume->GetFrsCount();
  USAGE_BITMAP* bitmap = volume->MftBitmap();
  for (u64 i = 0; i < n; ++i) {
    u64 number = reverse ? n - 1 - i : i;
    // Applied after the reversal, so order is indexed by record number and needs 16 entries. With
    // n = 100 and reverse set, the walk starts at 99 and reaches order[15] at i = 84.
    if (order && number < kFirstUserRecord) number = order[number];
    // The bitmap may be shorter than the record count, so the range is tested before the bit.
    if (number >= n || number >= bitmap->GetBitCount() || !bitmap->IsSet(static_cast<u32>(number)))
      continue;
    FRS_VISIT frs;
    frs.volume = volume;
    frs.number = static_cast<u32>(number);
    frs.record.assign(volume->RecordBytes(), 0);
    ZKSTATUS rc = volume->ReadFrs(frs.number, frs.record.data(), 1);
    if (rc != ZK_OK) return rc;
    frs.isBase = !IsExtensionRecord(frs.record.data());
    if (frs.isBase) {
      rc = volume->ReadRecordSet(frs.number, &frs.set);
    } else {
      // An extension record names its base by record number and, 6 bytes further on, sequence
      // number; CheckRecord gets both to compare against.
      const RECORD_BASE base{Get32(frs.record.data() + FRS_BASE),
                             Get16(frs.record.data() + FRS_BASE + 6)};
      rc = CheckRecord(frs.record.data(), volume->RecordBytes(), &base, nullptr);
    }
    if (rc != ZK_OK) return rc;
    if (onRecord && (rc = onRecord(&frs, user)) != ZK_OK) return rc;
    // Attributes in extension records are reached through their base record's list; visiting them
    // here too would report them twice.
    if (frs.isBase && onAttribute &&
        (rc = ForEachAttribute(&frs, 0, residency, onAttribute, user)) != ZK_OK)
      return rc;
    if (after && (rc = after(&frs, user)) != ZK_OK) return rc;
  }
  return ZK_OK;
}
