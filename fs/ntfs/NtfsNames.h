// NTFS names and paths in UTF-16: comparison as the volume collates them, the
// checks of names and paths, path splitting and widening of engine texts.
#pragma once
#include "engine/core/ZkTypes.h"

constexpr u32 NTFS_NAME_MAX_CHARS = 255;
constexpr u32 NTFS_ASCII_WIDEN_MAX = 256;

// Upper-cased character by character; the first difference as upper1 - upper2.
// When one name ends first, positive when name1 is the longer, negative otherwise.
int CompareNames(u32 length1, const char16_t* name1, u32 length2, const char16_t* name2);
// Zero-terminated texts.
u32 IsValidNtfsName(const char16_t* name);
u32 IsValidNtfsPath(const char16_t* path);
// Copies the component before the separator into buffer (bufferChars with its
// terminator) and answers the rest after the separator. The last component (no
// separator) is copied too and gives 746 with rest at the terminator; an empty
// path or component 747; a component too long for the buffer 3000.
ZKSTATUS NextPathComponent(const char16_t* path, char16_t separator, const char16_t** rest,
                           char16_t* buffer, u32 bufferChars);
// Cuts the text at the last (or first) occurrence of the character, writing a
// terminator there; 746 when there is none.
ZKSTATUS SplitAtLastChar(char16_t* path, char16_t c, char16_t** name);
ZKSTATUS SplitAtChar(char16_t* text, char16_t c, char16_t** rest, char16_t** head);
// A new zeroed buffer of 2 x length + 2 bytes holding the text converted from the
// interface code page (free it with zkFreeMemory); 4 for a missing argument, 3
// without memory.
ZKSTATUS AnsiToUtf16(const char* text, char16_t** out);
// Widens up to 256 bytes of text into buffer (256 characters), stopping at the
// first 0; no terminator is added.
void AsciiToUtf16(const char* text, u32* count, char16_t* buffer);
