// File record segments as bytes: the checks and fix-ups of a record read from or
// written to the MFT, the layout of an empty record, the check of a record's
// attributes and the walk over them, and the check of attribute-list entries. The
// open-record object builds on these; they touch nothing but the buffer given.
#pragma once
#include "engine/core/ZkTypes.h"

// Record header offsets.
constexpr u32 FRS_USA_OFFSET = 4;
constexpr u32 FRS_USA_COUNT = 6;
constexpr u32 FRS_SEQUENCE = 16;
constexpr u32 FRS_LINKS = 18;
constexpr u32 FRS_FIRST_ATTR = 20;
constexpr u32 FRS_FLAGS = 22;
constexpr u32 FRS_BYTES_IN_USE = 24;
constexpr u32 FRS_BYTES_ALLOCATED = 28;
constexpr u32 FRS_BASE = 32;
constexpr u32 FRS_NEXT_INSTANCE = 40;
constexpr u32 FRS_OWN_NUMBER = 44;
constexpr u16 FRS_IN_USE = 0x01;
constexpr u16 FRS_DIRECTORY = 0x02;
constexpr u16 FRS_VIEW_INDEX = 0x08;

// Attribute record offsets.
constexpr u32 ATTR_TYPE = 0;
constexpr u32 ATTR_LENGTH = 4;
constexpr u32 ATTR_NONRESIDENT = 8;
constexpr u32 ATTR_NAME_LENGTH = 9;
constexpr u32 ATTR_NAME_OFFSET = 10;
constexpr u32 ATTR_FLAGS = 12;
constexpr u32 ATTR_INSTANCE = 14;
constexpr u32 ATTR_VALUE_LENGTH = 16;
constexpr u32 ATTR_VALUE_OFFSET = 20;
constexpr u32 ATTR_LOWEST_VCN = 16;
constexpr u32 ATTR_HIGHEST_VCN = 24;
constexpr u32 ATTR_PAIRS_OFFSET = 32;
constexpr u32 ATTR_COMPRESSION_UNIT = 34;
constexpr u32 ATTR_ALLOCATED_SIZE = 40;
constexpr u32 ATTR_DATA_SIZE = 48;
constexpr u32 ATTR_INITIALIZED_SIZE = 56;
constexpr u32 ATTR_END = 0xFFFFFFFFu;

constexpr u32 ATTR_TYPE_STANDARD_INFORMATION = 0x10;
constexpr u32 ATTR_TYPE_ATTRIBUTE_LIST = 0x20;
constexpr u32 ATTR_TYPE_FILE_NAME = 0x30;
constexpr u32 ATTR_TYPE_VOLUME_NAME = 0x60;
constexpr u32 ATTR_TYPE_VOLUME_INFORMATION = 0x70;
constexpr u32 ATTR_TYPE_DATA = 0x80;
constexpr u32 ATTR_TYPE_INDEX_ROOT = 0x90;
constexpr u32 ATTR_TYPE_INDEX_ALLOCATION = 0xA0;
constexpr u32 ATTR_TYPE_BITMAP = 0xB0;

// Attribute-list entry offsets.
constexpr u32 LIST_TYPE = 0;
constexpr u32 LIST_LENGTH = 4;
constexpr u32 LIST_NAME_LENGTH = 6;
constexpr u32 LIST_NAME_OFFSET = 7;
constexpr u32 LIST_LOWEST_VCN = 8;
constexpr u32 LIST_RECORD = 16;
constexpr u32 LIST_SEQUENCE = 22;
constexpr u32 LIST_INSTANCE = 24;
constexpr u32 LIST_NAME = 26;

// Name-length wildcards of FindAttrInRecord.
constexpr s32 ATTR_ANY_NAME = -1;
constexpr s32 ATTR_NO_NAME = -2;

// Little-endian fields of a byte buffer.
inline u16 Get16(const u8* p) { return static_cast<u16>(p[0] | p[1] << 8); }
inline u32 Get32(const u8* p) { return Get16(p) | static_cast<u32>(Get16(p + 2)) << 16; }
inline u64 Get64(const u8* p) { return Get32(p) | static_cast<u64>(Get32(p + 4)) << 32; }
inline void Put16(u8* p, u16 v) {
  p[0] = static_cast<u8>(v);
  p[1] = static_cast<u8>(v >> 8);
}
inline void Put32(u8* p, u32 v) {
  Put16(p, static_cast<u16>(v));
  Put16(p + 2, static_cast<u16>(v >> 16));
}
inline void Put64(u8* p, u64 v) {
  Put32(p, static_cast<u32>(v));
  Put32(p + 4, static_cast<u32>(v >> 32));
}

// A record as read from the MFT: a buffer whose signature is not "FILE" is left as
// read (0), unless it must be in use (1507; 1552 for a record not in use). The
// update-sequence offset must be at most 48 and the count the record's sectors + 1;
// the fix-ups are then removed (1527 on any fault).
ZKSTATUS RecordFromDisk(u8* record, u32 recordBytes, u32 mustBeInUse);
// Before a write: "FILE" (1507) with a sound update sequence (1527); the fix-ups
// are applied. RecordAfterWrite removes them again, so the caller's copy is as it was.
ZKSTATUS RecordForDisk(u8* record, u32 recordBytes);
void RecordAfterWrite(u8* record, u32 recordBytes);
// An empty record: header, the end marker, nothing in use but what the flags say.
// On 3.x with a non-zero minor version the update sequence lies at 48 and the
// record's own number at 44, otherwise at 42.
void FormatRecord(u8* record, u32 recordBytes, u16 flags, u32 recordNumber, u32 major,
                  u32 minor);

// The checks of a record image without fix-ups: header, every attribute wholly
// inside the bytes in use with its name and value or mapping pairs inside it, types
// in order, instances below the next instance. An extension record must name the
// base record (number and sequence) and may hold no attribute list. listOffset gets
// the offset of the $ATTRIBUTE_LIST record, or 0.
struct RECORD_BASE {
  u32 number;     // the base record's number
  u16 sequence;   // and its sequence number
};
ZKSTATUS CheckRecord(const u8* record, u32 recordBytes, const RECORD_BASE* extensionOf,
                     u32* listOffset);

// The walk over the attributes of a checked record: 0 and the attribute, or 19 at
// the end marker; 1513 for a walk that leaves the bytes in use; FirstAttrInRecord
// also 1552 for a record not in use.
ZKSTATUS FirstAttrInRecord(const u8* record, u32 recordBytes, u32* offset);
ZKSTATUS NextAttrInRecord(const u8* record, u32 recordBytes, u32* offset);
// The first attribute of the type whose name matches (length ATTR_ANY_NAME: any,
// ATTR_NO_NAME: unnamed only; otherwise compared case-insensitively) and whose
// instance matches (below 0: any); with firstPart only a resident attribute or one
// that starts at cluster 0. 1517 when none does.
ZKSTATUS FindAttrInRecord(const u8* record, u32 recordBytes, u32 type, s32 nameLength,
                          const char16_t* name, s32 instance, u32 firstPart, u32* offset);
// The attribute's name (UTF-16, unaligned) and its length in characters.
const u8* AttrName(const u8* attr, u32* nameLength);

// An attribute list: every entry at least 26 + 2 x its name length long, a multiple
// of 8, with its name inside it, and the entries filling the list; else 1513.
ZKSTATUS CheckAttrList(const u8* list, u32 length);
// The entry after the one at offset inside a checked list, or 19 at its end.
ZKSTATUS NextListEntryIn(const u8* list, u32 length, u32* offset);
