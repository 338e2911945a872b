// Code pages: conversion of names between the BIOS, DOS, Windows, UNIX,
// Macintosh and UTF-16 encodings, case mapping and double-byte tests.
#pragma once
#include <cstddef>
#include <vector>

#include "engine/core/ZkTypes.h"

// Code-page kinds.
constexpr u32 CP_KIND_BIOS = 0;
constexpr u32 CP_KIND_DOS = 1;
constexpr u32 CP_KIND_WIN = 2;
constexpr u32 CP_KIND_UNIX = 3;
constexpr u32 CP_KIND_MAC = 4;
constexpr u32 CP_KIND_UTF16 = 7;
// UTF-8, built in as UTF-16 is: the callers' kind on Linux, where names are UTF-8.
constexpr u32 CP_KIND_UTF8 = 8;
constexpr u32 CP_UTF8_CODE_PAGE = 65001;

constexpr u32 CODEPAGE_TABLE_HEADER = 30;   // fixed part before the single-byte rows

struct CODEPAGE_REVERSE {
  u16 code;
  u16 unicode;
};

struct ALT_FORMS_ROW {
  u16 character;
  u16 replacement;
};

struct ALT_FORMS_TABLE {
  char* name;
  const u8* rows;     // ALT_FORMS_ROW layout, little-endian
  u32 rowCount;
  u8 ownsCopy;
  ALT_FORMS_TABLE* next;
};

class ALT_FORMS_LIST {
 public:
  ALT_FORMS_LIST();
  ~ALT_FORMS_LIST();
  ALT_FORMS_LIST(const ALT_FORMS_LIST&) = delete;
  ALT_FORMS_LIST& operator=(const ALT_FORMS_LIST&) = delete;
  // A name already present (any case) is not added again.
  bool Add(const char* name, const u8* rows, u32 rowCount, bool copy);
  // Replacement of c from the first table that has it; false when none has it.
  bool Find(u16 c, u16* replacement) const;

  ALT_FORMS_TABLE* head;
  ALT_FORMS_TABLE* tail;
  u32 count;
};

class CODEPAGE_INFO {
 public:
  CODEPAGE_INFO();
  ~CODEPAGE_INFO();
  CODEPAGE_INFO(const CODEPAGE_INFO&) = delete;
  CODEPAGE_INFO& operator=(const CODEPAGE_INFO&) = delete;

  bool Init(const u8* table, u32 size, ALT_FORMS_LIST* altForms, bool copy);
  u16 ToUnicode(const u8* character) const;
  u16 CodeToUnicode(u16 code) const;
  u16 UnicodeToCode(u16 unicode) const;
  bool AppendFromUnicode(u16 unicode, u8* dest, u32* written, u32 destSize) const;
  u16 GetCharCode(const u8* p) const;
  const u8* NextChar(const u8* p) const;
  const u8* PrevChar(const u8* start, const u8* p) const;
  bool IsLeadByte(u8 byte) const;
  bool HasDoubleByte() const { return cellCount != 0; }
  u32 GetCodePageNumber() const { return codePage; }

  CODEPAGE_INFO* next;   // CODEPAGE_LIST link

 private:
  void Free();
  u16 LookupSingle(u8 byte) const;
  bool ReverseLookup(u16 unicode, u16* code) const;

  u8 ownsTable;
  const u8* table;
  ALT_FORMS_LIST* altForms;
  u32 codePage;
  const u8* leadRanges;
  const u8* rows;
  u32 rowCount;
  const u8* cells;
  u32 cellCount;
  u32 firstTrail;
  CODEPAGE_REVERSE* reverse;
  u32 reverseCount;
  // Codes of the characters below U+0080, the bulk of every name (0xFFFF: none).
  u16 lowCodes[128];
  u8 leadBytes[129];
  u32 leadCount;
  u32 trailSpan;
};

class CODEPAGE_LIST {
 public:
  CODEPAGE_LIST();
  ~CODEPAGE_LIST();
  CODEPAGE_LIST(const CODEPAGE_LIST&) = delete;
  CODEPAGE_LIST& operator=(const CODEPAGE_LIST&) = delete;
  CODEPAGE_INFO* Find(u32 codePage) const;
  void Append(CODEPAGE_INFO* info);

  CODEPAGE_INFO* head;
  CODEPAGE_INFO* tail;
  u32 count;
};

bool LoadCodePages(const u8* resource, u32 length, u32 callersKind);
// Drops every code page and alternate-forms table (done at exit).
void FreeCodePages();
CODEPAGE_INFO* GetCodePageInfo(u32 kind);
u32 CpGetApiKind();
u32 CpGetApiCodePage();
// True for a kind that converts: UTF-16, UTF-8 or a kind with a table.
bool CpHasKind(u32 kind);

// One UTF-8 character at p (at most 4 bytes, zero ends the text): its byte length
// and code point, 0 when the bytes there are not UTF-8. An encoded lone surrogate
// is taken, so that a UTF-16 name holding one crosses to UTF-8 and back.
u32 CpUtf8Decode(const u8* p, u32* codePoint);
// True when the whole zero-terminated text is UTF-8.
bool CpIsUtf8(const char* text);
// A UTF-8 text as its characters, zero-terminated: a byte that is not UTF-8 is
// CP_RAW_BYTE plus the byte, apart from every character.
constexpr u32 CP_RAW_BYTE = 0x110000;
std::vector<u32> CpUtf8Characters(const char* text);
// A character of any plane upper-cased for comparison (CpMapCharCase, mode 2).
u32 CpFoldChar(u32 c);
// True when the text holds a byte at or above 0x80.
bool CpHasHighBytes(const char* text);
// The same of length bytes, eight at a step (every printed piece is asked).
bool CpHasHighBytes(const char* text, size_t length);

// Converts a zero-terminated text; the destination (destSize bytes) is always
// zero-terminated. UTF-16 texts are arrays of u16.
void* CpConvertString(u32 destKind, void* dest, u32 sourceKind, const void* source, u32 destSize);
void* CpStrUpr(u32 kind, void* text);
int CpStrICmp(u32 kind, const void* text1, const void* text2);
int CpStrNICmp(u32 kind, const void* text1, const void* text2, u32 count);
u16 CpMapCharCase(u16 c, u32 mode);
u16 CpCharUpper(u32 kind, u16 code);
u16 CpMapCharLower(u16 c);
bool CpIsDbcsCodePage(u32 codePage);
bool CpIsLeadByte(u8 byte, u32 codePage);
bool CpIsTrailByte(u8 byte, u32 codePage);
