/*
 * Converts file records between their on-disk and in-memory form, proves their layout and walks
 * their attributes. Fix-ups come off after a read and go on before a write, and a buffer in
 * on-disk form must not be walked until they are off again. CheckRecord examines the whole layout
 * once; the walk functions then repeat only the bounds and length tests they need to step, and
 * FindAttrInRecord is built on that walk. No state is kept between calls: the caller owns the
 * buffer and carries the current offset from one step to the next.
 */
#include "fs/ntfs/NtfsRecord.h"

#include <cstring>

#include "fs/ntfs/NtfsNames.h"
#include "fs/ntfs/NtfsSupport.h"

namespace {

constexpr u32 Round8(u32 n) { return (n + 7) & ~7u; }

bool IsFile(const u8* record) { return std::memcmp(record, "FILE", 4) == 0; }

// The update sequence of a record: offset at most 48, one word per sector plus the
// check value.
bool SoundSequence(const u8* record, u32 recordBytes) {
  // With 512-byte sectors a 1024-byte record needs a count of 3: the check value and two saved
  // words.
  return Get16(record + FRS_USA_OFFSET) <= 48 &&
         Get16(record + FRS_USA_COUNT) == recordBytes / NTFS_SECTOR_BYTES + 1;
}

// Whether the name of the attribute at a matches the wanted one.
bool NameMatches(const u8* attr, u32 attrLength, s32 nameLength, const char16_t* name) {
  const u32 length = attr[ATTR_NAME_LENGTH];
  if (nameLength == ATTR_ANY_NAME) return true;
  if (nameLength == ATTR_NO_NAME) return length == 0;
  // A negative length that is neither wildcard matches nothing; a wanted length of 0 matches
  // unnamed attributes and needs no name pointer.
  if (nameLength < 0 || length != static_cast<u32>(nameLength)) return false;
  if (length == 0) return true;
  const u32 offset = Get16(attr + ATTR_NAME_OFFSET);
  if (offset + 2 * length > attrLength || !name) return false;
  // The length comes from a single byte, so at most 255 characters are copied here.
  char16_t own[256];
  std::memcpy(own, attr + offset, 2 * length);   // the name may lie unaligned
  return CompareNames(length, own, length, name) == 0;
}

}  // namespace

ZKSTATUS RecordFromDisk(u8* record, u32 recordBytes, u32 mustBeInUse) {
  if (!IsFile(record)) return mustBeInUse ? ZK_NTFS_NOT_FILE : ZK_OK;
  // The flags at offset 22 can be read before the fix-ups come off, because those replace only the
  // last two bytes of each sector.
  if (mustBeInUse && !(Get16(record + FRS_FLAGS) & FRS_IN_USE)) return ZK_NOT_IN_USE;
  if (!SoundSequence(record, recordBytes)) return ZK_FIXUP;
  return RemoveFixups(record, record + Get16(record + FRS_USA_OFFSET),
                      recordBytes / NTFS_SECTOR_BYTES);
}

// On success the buffer is in on-disk form, with the check value at each sector's end, so
// RecordAfterWrite has to run before anyone reads attributes from it. On failure the buffer is
// unchanged.
ZKSTATUS RecordForDisk(u8* record, u32 recordBytes) {
  if (!IsFile(record)) return ZK_NTFS_NOT_FILE;
  if (!SoundSequence(record, recordBytes)) return ZK_FIXUP;
  ApplyFixups(record, record + Get16(record + FRS_USA_OFFSET), recordBytes / NTFS_SECTOR_BYTES);
  return ZK_OK;
}

// Nothing is checked here: call it only after RecordForDisk succeeded on the same buffer, which
// has validated the offset and count used below.
void RecordAfterWrite(u8* record, u32 recordBytes) {
  (void)RemoveFixups(record, record + Get16(record + FRS_USA_OFFSET),
                     recordBytes / NTFS_SECTOR_BYTES);
}

void FormatRecord(u8* record, u32 recordBytes, u16 flags, u32 recordNumber, u32 major,
                  u32 minor) {
  // Clearing also leaves the next instance at 0, so whoever adds an attribute must raise it above
  // that attribute's instance or CheckRecord refuses the record.
  std::memset(record, 0, recordBytes);
  std::memcpy(record, "FILE", 4);
  const u32 count = recordBytes / NTFS_SECTOR_BYTES + 1;
  const bool own = major >= 3 && minor != 0;
  const u32 usa = own ? 48 : 42;
  // For 1024 bytes in two sectors the count is 3: from 48 the array ends at 54 and attributes
  // start at 56; from 42 it ends at 48, where they start directly.
  const u32 first = Round8(usa + 2 * count);
  Put16(record + FRS_USA_OFFSET, static_cast<u16>(usa));
  Put16(record + FRS_USA_COUNT, static_cast<u16>(count));
  // An array at 42 would cover offset 44, so the number is stored only when the array starts at
  // 48.
  if (own) Put32(record + FRS_OWN_NUMBER, recordNumber);
  Put16(record + FRS_FIRST_ATTR, static_cast<u16>(first));
  Put16(record + FRS_FLAGS, flags);
  // The extra 8 bytes are the end marker and its pad, which CheckRecord demands inside the bytes
  // in use.
  Put32(record + FRS_BYTES_IN_USE, first + 8);
  Put32(record + FRS_BYTES_ALLOCATED, recordBytes);
  Put32(record + first, ATTR_END);
}

// Steps from attribute to attribute by their lengths and stops at the first fault. The list offset
// may already be set when a later attribute fails, so use it only after ZK_OK.
ZKSTATUS CheckRecord(const u8* record, u32 recordBytes, const RECORD_BASE* extensionOf,
                     u32* listOffset) {
  if (listOffset) *listOffset = 0;
  const u32 usa = Get16(record + FRS_USA_OFFSET);
  const u32 count = Get16(record + FRS_USA_COUNT);
  const u32 inUse = Get32(record + FRS_BYTES_IN_USE);
  const u32 first = Get16(record + FRS_FIRST_ATTR);
  if (usa > 48 || inUse > recordBytes) return ZK_CORRUPT;
  if (first == 0 || first != Round8(usa + 2 * count)) return ZK_CORRUPT;
  const u32 nextInstance = Get16(record + FRS_NEXT_INSTANCE);
  u32 previousType = 0;
  u32 d = first;
  for (;;) {
    // Room for a type and a length (or the end marker and its pad) before anything is read.
    if (d + 8 > inUse) return ZK_CORRUPT;
    const u8* a = record + d;
    const u32 type = Get32(a + ATTR_TYPE);
    if (type == ATTR_END) break;
    // With exactly 8 bytes left only the end marker fits.
    if (d + 8 >= inUse || d + 8 >= recordBytes) return ZK_CORRUPT;
    const u32 length = Get16(a + ATTR_LENGTH);
    // The minimum of 16 covers the header fields common to both forms, read below, and guarantees
    // that the loop advances.
    if (length < 16 || length > recordBytes || d + length > inUse) return ZK_CORRUPT;
    const u8 nonResident = a[ATTR_NONRESIDENT];
    if (nonResident > 1) return ZK_NONRESIDENT_FLAG;
    const u32 nameLength = a[ATTR_NAME_LENGTH];
    const u32 nameOffset = Get16(a + ATTR_NAME_OFFSET);
    const u32 nameBytes = 2 * nameLength;
    if (type == ATTR_TYPE_ATTRIBUTE_LIST) {
      if (extensionOf) return ZK_LIST_IN_EXTENSION;
      if (listOffset) *listOffset = d;
    }
    if (!nonResident) {
      if (length < 24) return ZK_CORRUPT;
      const u32 valueOffset = Get16(a + ATTR_VALUE_OFFSET);
      const u64 valueLength = Get32(a + ATTR_VALUE_LENGTH);
      // The value must follow the name directly, rounded to 8: a name of 5 characters ends at 34,
      // so the value starts at 40.
      if (valueOffset != Round8(24 + nameBytes)) return ZK_CORRUPT;
      // The sum is done in 64 bits: in 32 bits a length of 0xFFFFFFFF would round to 0 and pass.
      if (static_cast<u64>(valueOffset) + ((valueLength + 7) & ~7ull) > length)
        return ZK_CORRUPT;
      if (nameLength && (nameOffset < 24 || nameOffset + nameBytes > valueOffset))
        return ZK_CORRUPT;
    } else {
      if (length < 64) return ZK_CORRUPT;
      const u32 pairs = Get16(a + ATTR_PAIRS_OFFSET);
      if (pairs < 64 + nameBytes || pairs > length) return ZK_CORRUPT;
      if (nameLength && (nameOffset < 64 || nameOffset + nameBytes > pairs))
        return ZK_CORRUPT;
      if (type == ATTR_TYPE_ATTRIBUTE_LIST &&
          Get64(a + ATTR_DATA_SIZE) > Get64(a + ATTR_ALLOCATED_SIZE))
        return ZK_CORRUPT;
    }
    // Equal types may follow each other; FindAttrInRecord relies on the ascending order to stop
    // early.
    if (type < previousType) return ZK_TYPE_ORDER;
    if (Get16(a + ATTR_INSTANCE) >= nextInstance) return ZK_INSTANCE;
    previousType = type;
    d += length;
  }
  if (extensionOf) {
    const u8* base = record + FRS_BASE;
    // The base reference holds a 48-bit record number; its upper 16 bits must be 0 because the
    // expected number has only 32.
    if (Get32(base) != extensionOf->number || Get16(base + 4) != 0 ||
        Get16(base + 6) != extensionOf->sequence)
      return ZK_WRONG_BASE;
  }
  return ZK_OK;
}

ZKSTATUS FirstAttrInRecord(const u8* record, u32 recordBytes, u32* offset) {
  if (!(Get16(record + FRS_FLAGS) & FRS_IN_USE)) return ZK_NOT_IN_USE;
  const u32 first = Get16(record + FRS_FIRST_ATTR);
  const u32 inUse = Get32(record + FRS_BYTES_IN_USE);
  if (first == 0 || first + 8 > recordBytes || inUse > recordBytes) return ZK_CORRUPT;
  if (Get32(record + first) == ATTR_END) return ZK_AT_END;
  const u32 length = Get16(record + first + ATTR_LENGTH);
  if (length < 16 || length > recordBytes || first + length > inUse) return ZK_CORRUPT;
  *offset = first;
  return ZK_OK;
}

// The offset moves only on ZK_OK, so at the end marker or on a fault it still names the last
// attribute.
ZKSTATUS NextAttrInRecord(const u8* record, u32 recordBytes, u32* offset) {
  if (!offset || *offset == 0 || *offset + 8 > recordBytes) return ZK_NOT_LOADED;
  const u32 inUse = Get32(record + FRS_BYTES_IN_USE);
  const u32 length = Get16(record + *offset + ATTR_LENGTH);
  if (length < 16 || length > recordBytes || inUse > recordBytes) return ZK_CORRUPT;
  const u32 next = *offset + length;
  if (next + 8 > inUse) return ZK_CORRUPT;
  if (Get32(record + next) == ATTR_END) return ZK_AT_END;
  const u32 nextLength = Get16(record + next + ATTR_LENGTH);
  if (nextLength < 16 || nextLength > recordBytes || next + nextLength > inUse)
    return ZK_CORRUPT;
  *offset = next;
  return ZK_OK;
}

ZKSTATUS FindAttrInRecord(const u8* record, u32 recordBytes, u32 type, s32 nameLength,
                          const char16_t* name, s32 instance, u32 firstPart, u32* offset) {
  if (type == ATTR_END) return ZK_NOT_LOADED;
  u32 d = 0;
  ZKSTATUS rc = FirstAttrInRecord(record, recordBytes, &d);
  for (; rc == ZK_OK; rc = NextAttrInRecord(record, recordBytes, &d)) {
    const u8* a = record + d;
    const u32 t = Get32(a + ATTR_TYPE);
    if (t > type) break;
    if (t != type) continue;
    const u32 length = Get16(a + ATTR_LENGTH);
    if (!NameMatches(a, length, nameLength, name)) continue;
    if (instance >= 0 && Get16(a + ATTR_INSTANCE) != static_cast<u32>(instance)) continue;
    if (firstPart && a[ATTR_NONRESIDENT]) {
      // The lowest cluster number occupies bytes 16 to 23, hence the 24 bytes required before it
      // is read.
      if (length < 24 || Get64(a + ATTR_LOWEST_VCN) != 0) continue;
    }
    if (offset) *offset = d;
    return ZK_OK;
  }
  // A damaged record and one not in use end here too, so run CheckRecord first where the
  // difference matters.
  return ZK_NTFS_NOT_FOUND;
}

const u8* AttrName(const u8* attr, u32* nameLength) {
  if (nameLength) *nameLength = attr[ATTR_NAME_LENGTH];
  return attr + Get16(attr + ATTR_NAME_OFFSET);
}

ZKSTATUS CheckAttrList(const u8* list, u32 length) {
  u32 off = 0;
  while (off < length) {
    if (length - off < LIST_NAME) return ZK_CORRUPT;
    const u8* e = list + off;
    const u32 entryLength = Get16(e + LIST_LENGTH);
    const u32 nameBytes = 2u * e[LIST_NAME_LENGTH];
    // A 4-character name needs 26 + 8 = 34 bytes, so the shortest valid entry is 40. Length 0
    // fails here too, which keeps the loop moving.
    if (entryLength < LIST_NAME + nameBytes || entryLength % 8 || entryLength > length - off)
      return ZK_CORRUPT;
    if (nameBytes && e[LIST_NAME_OFFSET] + nameBytes > entryLength) return ZK_CORRUPT;
    off += entryLength;
  }
  return ZK_OK;
}

ZKSTATUS NextListEntryIn(const u8* list, u32 length, u32* offset) {
  if (!offset || *offset >= length || length - *offset < LIST_NAME) return ZK_BAD_PARAMETER;
  const u32 entryLength = Get16(list + *offset + LIST_LENGTH);
  if (entryLength == 0 || entryLength > length - *offset) return ZK_BAD_PARAMETER;
  if (*offset + entryLength >= length) return ZK_AT_END;
  *offset += entryLength;
  return ZK_OK;
}
