// A Windows registry hive file read and written offline, through the engine's file
// access on a partition: keys walked by "/"-separated path, values found by name
// pattern, read, and written back, the file growing by a bin when a value needs room.
// One hive is open at a time. Everything taken from the file is outside input: a
// cell is used only when it lies whole inside one bin of the bin data, is long
// enough for what is read from it, and names a cell of the right kind; otherwise
// 85, nothing read past and nothing written.
#pragma once
#include "engine/core/ZkTypes.h"

struct PART_INFO;

constexpr u32 HIVE_BASE_SIZE = 4096;          // cell offsets count from here
constexpr u32 HIVE_BIN_SIZE = 4096;           // bins are multiples of this
constexpr u32 HIVE_CELL_BUFFER = 4096;        // what one cell read holds, size field included
constexpr u32 HIVE_MAX_PATTERN = 31;
constexpr u32 HIVE_MAX_KEY_PATH = 255;
constexpr u32 HIVE_NO_NODE = 0xFFFFFFFF;

constexpr u32 HIVE_TYPE_STRING = 1;
constexpr u32 HIVE_TYPE_BINARY = 3;
constexpr u32 HIVE_TYPE_DWORD = 4;

// Opens the hive file at path on the partition with `handles` node handles; write
// non-zero opens it for reading and writing. fileName (may be none) gets the name
// kept in the base block, in UTF-8, within fileNameSize bytes.
ZKSTATUS ntregOpenKey(PART_INFO* pi, const char* path, u32 handles, u32 write, char* fileName,
                      u32 fileNameSize);
ZKSTATUS ntregCloseKey();
bool ntregIsOpen();

// A key node handle on the key at path ("" or "/" is the root).
ZKSTATUS ntregOpenNode(const char* path, u32* handle);
// The next subkey's name (8-bit, NUL-terminated within size bytes) and its length;
// 56 for a name that does not fit (the walk moves past it all the same).
ZKSTATUS ntregNextSubkey(u32 handle, char* name, u32 size, u32* nameLength);
// "key/path/pattern": a value handle on the key's first value whose name matches
// (pattern flag set) or is equal ("." the unnamed one). *slot is cleared on failure.
ZKSTATUS ntregOpenK(const char* pathAndPattern, u32 patternFlag, u32* slot);
ZKSTATUS ntregOpenValues(const char* pathAndPattern, u32* slot);
// The next matching value; 747 at the end, the handle then closed.
ZKSTATUS ntregOpenNextKey(u32 handle);
// Back to the first value of the key (the pattern kept).
ZKSTATUS ntregRewindValues(u32 handle);
u32 ntregGetValueLength(u32 handle);
u32 ntregGetValueType(u32 handle);
// The whole data into buffer (56 when bufferSize is smaller than the data).
ZKSTATUS ntregReadValue(u32 handle, void* buffer, u32 bufferSize);
ZKSTATUS ntregSetValue(u32 handle, const void* data, u32 length);
ZKSTATUS ntregCloseNode(u32 handle);
// The open key's or value's name ("[Default]" for the unnamed value).
ZKSTATUS ntregGetKeyName(u32 handle, char* buffer, u32 size);
ZKSTATUS ntregGetValueName(u32 handle, char* buffer, u32 size);
// The key's class name in UTF-8.
ZKSTATUS ntregGetClassName(u32 handle, char* buffer, u32 size);

// First free cell of at least size bytes, a bin appended when there is none.
ZKSTATUS ntregFindFree(u32 size, u32* cellOffset, u32* cellLength);
// Joins neighbouring free cells of the bin at this cell offset.
ZKSTATUS ntregMergeFreeBlocks(u32 binOffset);

// The base block's checksum rule: XOR of the first 127 words, 0xFFFFFFFF stored as
// 0xFFFFFFFE and 0 as 1.
u32 HiveChecksum(const u8* baseBlock);

// UTF-16LE (count units) and UTF-8. The lengths exclude the NUL; the conversions
// always terminate within size and answer false when the text does not fit or is
// not valid.
u32 HiveUtf8Length(const u16* text, u32 count);
bool HiveUtf16ToUtf8(const u16* text, u32 count, char* out, u32 size);
bool HiveUtf8ToUtf16(const char* text, u16* out, u32 size, u32* count);
bool HiveIsValidUtf16(const u16* text, u32 count);
