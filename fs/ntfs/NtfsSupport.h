// Stateless routines every NTFS piece shares: update-sequence fix-ups, NTFS times,
// the attribute-word mapping, record and $LogFile sizes, record numbers and
// clusters, index-entry keys, the check's message ids and CRC-32. Mapping-pair
// numbers are in NtfsPairs.h, names and paths in NtfsNames.h, run sets in
// NtfsRunSet.h.
#pragma once
#include "engine/core/DateTime.h"
#include "engine/core/ZkTypes.h"
#include "fs/ntfs/NtfsServices.h"

constexpr u32 NTFS_SECTOR_BYTES = 512;

// ---- Update-sequence fix-ups ----
// array: the check value and one saved word per 512-byte sector (unaligned bytes
// are fine). The caller has checked that array and sectors fit the block.
// Restores each sector's last word; 1527 at the first sector whose last word is not
// the check value (the sectors before it are restored already).
ZKSTATUS RemoveFixups(u8* block, u8* array, u32 sectors);
// Before a write: the check value grows by one (0xFFFF becomes 0), each sector's
// last word is saved in the array and replaced by the check value.
void ApplyFixups(u8* block, u8* array, u32 sectors);

// ---- Times (100-ns units since 1601-01-01 UTC) ----
// Seconds since 1970, truncated; 0 before 1970 or beyond 2^32 - 1 seconds.
u32 NtfsTimeToTime(u64 ntfsTime);
u64 NtfsTimeNow();
// Local calendar date and time of day (the host's file-time conversions); 4 when a
// conversion fails. Either record may be null.
ZKSTATUS NtfsTimeToDateTime(u64 ntfsTime, DATE_REC* date, TIME_REC* timeOfDay);
ZKSTATUS NtfsTimeToDate(u64 ntfsTime, DATE_REC* date);
ZKSTATUS NtfsTimeToTimeOfDay(u64 ntfsTime, TIME_REC* timeOfDay);
// The local DOS date (returned) and time word (when asked for); times before
// 1980-01-01 00:00 UTC, and times past 32-bit seconds, count as that moment.
u16 NtfsTimeToDosDateTime(u64 ntfsTime, u16* dosTime);

// ---- Attribute words ----
constexpr u32 NTFS_FLAG_SPARSE = 0x200;
constexpr u32 NTFS_FLAG_COMPRESSED = 0x800;
constexpr u32 NTFS_FLAG_ENCRYPTED = 0x4000;
constexpr u32 NTFS_FLAG_DIRECTORY = 0x10000000;
constexpr u32 ZK_ATTR_EXTRA_VALID = 0x200;   // engine bits 0x40, 0x80, 0x400 are valid
u32 NtfsFlagsToFileAttributes(u32 ntfsFlags);
u32 FileAttributesToNtfsFlags(u32 attributes);

// ---- Sizes ----
// Record (or index-block) bytes of a clusters-per-record byte; 0 for a power of
// two that does not fit 32 bits (callers refuse 0 as a size).
u32 RecordSize(u8 clustersPerRecord, u32 clusterBytes, u32 signedByte);
u8 RecordSizeByte(u32 recordBytes, u32 clusterBytes, u32 signedByte);
// Halvings of n until it is at most 1.
u32 Log2(u32 n);
u64 DefaultLogFileSize(u64 volumeBytes, u32 majorVersion);
u32 DefaultSectorsPerCluster(u32 volumeSectors);
// sectorsPerCluster and logSectors 0 take the defaults.
u32 EstimateSystemSectors(u32 volumeSectors, u32 sectorsPerCluster, u32 count, u32 logSectors);

// ---- Records and clusters ----
// Non-zero when the base reference at offset 32 of a record is set.
u32 IsExtensionRecord(const u8* record);
u32 ClusterFrom64(s64 cluster);
s64 ClusterTo64(u32 cluster);
u32 SystemRecordHasOwnDescriptor(u32 recordNumber);

// ---- View-index entries ----
// One entry of a view index: its length (16-bit at 8) is non-zero and fits the
// bytes left, its key (length 16-bit at 10, at 16) lies inside it and fits the key
// buffer; otherwise 1526 and nothing is copied. Answers the entry, the next entry
// and the bytes left after this one.
ZKSTATUS NextIndexEntryKey(const u8* entry, u32 bytesLeft, const u8** next, u32* nextLeft,
                           const u8** thisEntry, u8* key, u32 keyBufferBytes);

// ---- Misc ----
// Message id of a conversion-check code.
u32 CheckCodeToMessage(u32 code);
// The standard CRC-32 (reflected 0xEDB88320, start all ones, complemented).
u32 Crc32(u32 length, const void* bytes);
