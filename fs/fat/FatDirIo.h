// Fields of a 32-byte FAT directory entry: classes, the start cluster (both words on
// FAT32 only; on FAT12/16 bytes 20-21 hold an OS/2 EA handle), time stamps and the
// dotted 8.3 text.
#pragma once
#include "engine/core/ZkTypes.h"

constexpr u32 DIRENT_NT_BYTE = 12;
constexpr u8 DIRENT_NT_LOWER_NAME = 0x08;   // base shown in lower case (NT, Linux)
constexpr u8 DIRENT_NT_LOWER_EXT = 0x10;    // extension shown in lower case
constexpr u8 FAT_ATTR_DIRECTORY = 0x10;
constexpr u8 FAT_ATTR_LABEL = 0x08;
constexpr u8 FAT_ATTR_ARCHIVE = 0x20;

u16 GetU16(const u8* p);
u32 GetU32(const u8* p);
void PutU16(u8* p, u16 v);
void PutU32(u8* p, u32 v);

bool IsFileEntry(const u8* entry);
bool IsDirectoryEntry(const u8* entry);
bool IsVolumeLabelEntry(const u8* entry);
void ClearEntryExtras(u8* entry);

// fatType: 1 FAT12, 2 FAT16, 3 FAT32. The high word counts on FAT32 only.
u32 GetEntryStartCluster(const u8* entry, u8 fatType);
// Labels are left alone; FAT12/16 never write bytes 20-21 (the EA handle).
void SetEntryStartCluster(u8* entry, u32 cluster, u8 fatType);

// The 8.3 text (13 bytes) in the OEM code page; a stored 0x05 reads as 0xE5.
void MakeDottedName(const u8* entry, char* out);
// As MakeDottedName, with the NT lower-case bits of byte 12 applied (the form
// listings show for an entry without a long name).
void MakeDisplayName(const u8* entry, char* out);

u16 FatDate(u32 year, u32 month, u32 day);
u16 FatTime(u32 hour, u32 minute, u32 second);
void FatDateDecode(u16 date, u32* day, u32* month, u32* year);

// Stamps from the local clock: the write date and time; the same and the access date
// (the new write date); the creation hundredths, time and date and the access date
// (the entry's write date).
void StampWriteTime(u8* entry);
void StampWriteAndAccess(u8* entry);
void StampCreation(u8* entry);
