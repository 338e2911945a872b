// FAT long and short names: character classes, the 11-byte directory form, basis
// names with numeric tails, the long-name checksum and entry layout, and the
// reading of a long name backwards from its short entry. Also the small
// double-byte-aware string routines of the path code.
#pragma once
#include "engine/core/ZkTypes.h"

constexpr u32 LFN_MAX_CHARS = 255;       // longest long name, without its NUL
constexpr u32 LFN_MAX_ORDINAL = 20;      // ceiling((255 + 1) / 13)
constexpr u32 LFN_CHARS_PER_ENTRY = 13;
constexpr u32 LFN_NAME_BUFFER = 261;     // u16 places a long-name reader may fill (20 x 13 + NUL)
constexpr u8 LFN_LAST_PIECE = 0x40;      // ordinal bit of the piece farthest from the short entry
constexpr u8 LFN_ORDINAL_MASK = 0x3F;
constexpr u8 FAT_ATTR_LONG_NAME = 0x0F;
constexpr u32 FAT_DIR_ENTRY_BYTES = 32;
constexpr u32 SHORT_NAME_DOTTED = 13;    // 8 + '.' + 3 + NUL
constexpr u8 FAT_DELETED_MARK = 0xE5;
constexpr u8 FAT_E5_STORED = 0x05;       // a name that really begins with 0xE5

// Double-byte-aware string routines, in the callers' code page.
const char* DbcsStrChr(const char* text, char c);
const char* DbcsStrRChr(const char* text, char c);
// position: a place inside text that starts a character.
bool DbcsIsChar(const char* position, char c);
const char* DbcsCharPrev(const char* start, const char* position, u32 codePage);
const u16* WideStrChr(const u16* text, u16 c);
const u16* WideStrRChr(const u16* text, u16 c);
bool WideIsChar(const u16* position, u16 c);
u32 WideStrLen(const u16* text);
// A path without its drive: the text after a letter and ":" that begin it; any
// other ":" belongs to a name and stays.
const char* SkipPathPrefix(const char* path);
const u16* wSkipPathPrefix(const u16* path);

// The 11-byte directory form of a dotted name (OEM code page); the number of bytes
// placed. A leading 0xE5 is stored as 0x05. attrFlags 0x08: a volume label.
u32 MakeDirEntryName(const char* dotted, u8* out11, u32 attrFlags);
bool IsShortNameChar(u8 c);
bool IsValidShortNameChars(const char* name);
bool IsValidShortName(const char* name, bool allowEleven);
bool wIsValidShortName(const u16* name, bool allowEleven);
bool IsLongNameChar(u16 c);
bool wIsValidLongName(const u16* name);

// basis: at least SHORT_NAME_DOTTED bytes, OEM code page. Returns 0.
ZKSTATUS wBuildBasisName(const u16* longName, char* basis, bool* caseDiffers, bool* lossy);
// In place; false when no next name can be made.
bool IncrementNumericTail(char* name);

u8 LfnChecksum(const u8* name11);

// A new array of *count long-name entries (32 bytes each) in directory order, freed
// by the caller with delete[]. 4 for a missing argument or a name that is empty or
// longer than LFN_MAX_CHARS; 3 for memory.
ZKSTATUS BuildLfnEntries(const u16* longName, const char* shortName, u8** entries, u32* count);

// Reads long-name pieces backwards from entries[index] (the entry before the short
// entry) while index >= 0. Each piece must be a long-name entry with ordinal *ordinal
// (1 to 20), byte 12 zero and the checksum of the short entry's name; the name
// (LFN_NAME_BUFFER places) is appended to from its current length. 0: whole name;
// 3001: no (valid) long name; 3002: continue in the previous sector; 3003: cut off.
ZKSTATUS ReadLfnBackward(const u8* entries, s32 index, u32* ordinal, u16* name, u8 checksum);
// As ReadLfnBackward, delivering the whole name in the callers' kind (256 bytes).
ZKSTATUS ReadLfnBackwardInKind(const u8* entries, s32 index, u32* ordinal, char* name,
                               u8 checksum);

// Forward assembly of long names while a directory is read entry by entry, across
// sector and cluster boundaries. Feed every entry in directory order; for a short
// entry, TakeName gives the long name when a complete, consecutive set with the
// entry's checksum stood directly before it.
class LFN_ASSEMBLER {
 public:
  LFN_ASSEMBLER() { Reset(); }
  void Reset();
  // A long-name entry: piece taken or state dropped. Anything else: call TakeName.
  void FeedLongEntry(const u8* entry);
  // For a short entry: true with the name (LFN_NAME_BUFFER places) when it has one.
  // The state is always dropped afterwards.
  bool TakeName(const u8* shortEntry, u16* name);
  u32 PieceCount() const { return pieces; }

 private:
  u16 buffer[LFN_NAME_BUFFER];
  u32 expected;     // next ordinal wanted, 0 = no name in progress
  u32 pieces;
  u32 length;       // characters of the name (known from the last piece)
  u8 checksum;
  bool complete;
};

// The names a directory already holds, gathered in one scan, so that a numeric-tail
// search costs one directory scan in all rather than one per candidate.
class SHORT_NAME_SET {
 public:
  SHORT_NAME_SET();
  ~SHORT_NAME_SET();
  SHORT_NAME_SET(const SHORT_NAME_SET&) = delete;
  SHORT_NAME_SET& operator=(const SHORT_NAME_SET&) = delete;

  // name11: the 11-byte directory form. 3 when memory runs out.
  ZKSTATUS Add(const u8* name11);
  // A long name counts when it is a valid short name (compared without case).
  ZKSTATUS AddLongName(const u16* longName);
  bool Contains(const u8* name11);
  u32 Count() const { return used; }
  u64 Probes() const { return probes; }

 private:
  ZKSTATUS Grow();
  u8* slots;       // capacity x 12 bytes: 11 name bytes and a used flag
  u32 capacity;
  u32 used;
  u64 probes;
};

// From a dotted basis (in place), the first name of the numeric-tail sequence that
// the set does not hold: 0, or 302 when the tails run out. tried: candidates looked at.
ZKSTATUS FindFreeNumericTail(char* name, SHORT_NAME_SET* taken, u32* tried);
