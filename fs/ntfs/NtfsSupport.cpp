/*
 * Converts between the byte layouts NTFS keeps on disk and the values the engine works with.
 * Sixteen-bit fields are put together from single bytes, so buffers need no alignment. ApplyFixups
 * and RemoveFixups are a pair around disk transfers, the first before a write and the second after
 * a read. The date and time-of-day forms share one conversion, while the DOS form goes through
 * 32-bit Unix seconds and takes over that range. The system-area estimate falls back on the
 * cluster and log size defaults. Only the CRC table outlives a call.
 */
#include "fs/ntfs/NtfsSupport.h"

#include <cstring>

#include "engine/core/MessageIds.h"
#include "platform/Clock.h"

namespace {

u16 Get16(const u8* p) { return static_cast<u16>(p[0] | p[1] << 8); }
void Put16(u8* p, u16 v) {
  p[0] = static_cast<u8>(v);
  p[1] = static_cast<u8>(v >> 8);
}

constexpr u64 kUnitsPerSecond = 10000000ull;

}  // namespace

ZKSTATUS RemoveFixups(u8* block, u8* array, u32 sectors) {
  const u16 check = Get16(array);
  for (u32 i = 0; i < sectors; ++i) {
    u8* tail = block + (i + 1) * NTFS_SECTOR_BYTES - 2;
    // Words are restored in place as the loop goes, so a block that fails after the first sector
    // is half converted and must be read again before another try.
    if (Get16(tail) != check) return ZK_FIXUP;
    std::memcpy(tail, array + 2 + 2 * i, 2);
  }
  return ZK_OK;
}

void ApplyFixups(u8* block, u8* array, u32 sectors) {
  const u16 check = static_cast<u16>(Get16(array) + 1);
  Put16(array, check);
  for (u32 i = 0; i < sectors; ++i) {
    u8* tail = block + (i + 1) * NTFS_SECTOR_BYTES - 2;
    // The real word must be saved before the check value covers it. Applying twice without
    // RemoveFixups in between would save the check value itself and lose the data.
    std::memcpy(array + 2 + 2 * i, tail, 2);
    Put16(tail, check);
  }
}

u32 NtfsTimeToTime(u64 ntfsTime) {
  // Tested first because the unsigned subtraction would wrap a time before 1970 to a huge value.
  if (ntfsTime < NTFS_EPOCH_OFFSET) return 0;
  const u64 seconds = (ntfsTime - NTFS_EPOCH_OFFSET) / kUnitsPerSecond;
  return seconds > 0xFFFFFFFFull ? 0 : static_cast<u32>(seconds);
}

u64 NtfsTimeNow() { return TimeToNtfsTime(GetSystemUnixTime()); }

ZKSTATUS NtfsTimeToDateTime(u64 ntfsTime, DATE_REC* date, TIME_REC* timeOfDay) {
  FILETIME utc, local{};
  utc.dwLowDateTime = static_cast<DWORD>(ntfsTime);
  utc.dwHighDateTime = static_cast<DWORD>(ntfsTime >> 32);
  SYSTEMTIME st{};
  if (!FileTimeToLocalFileTime(&utc, &local) || !FileTimeToSystemTime(&local, &st))
    return ZK_BAD_PARAMETER;
  if (date) {
    date->day = static_cast<u8>(st.wDay);
    date->month = static_cast<u8>(st.wMonth);
    // Years are counted from 1980, so 2024 is stored as 44.
    date->year = static_cast<u16>(st.wYear - 1980);
    date->dayOfWeek = static_cast<u8>(st.wDayOfWeek);
  }
  if (timeOfDay) {
    timeOfDay->hour = static_cast<u8>(st.wHour);
    timeOfDay->minute = static_cast<u8>(st.wMinute);
    timeOfDay->second = static_cast<u8>(st.wSecond);
    timeOfDay->hundredths = static_cast<u8>(st.wMilliseconds / 10);
  }
  return ZK_OK;
}

ZKSTATUS NtfsTimeToDate(u64 ntfsTime, DATE_REC* date) {
  return NtfsTimeToDateTime(ntfsTime, date, nullptr);
}

ZKSTATUS NtfsTimeToTimeOfDay(u64 ntfsTime, TIME_REC* timeOfDay) {
  return NtfsTimeToDateTime(ntfsTime, nullptr, timeOfDay);
}

u16 NtfsTimeToDosDateTime(u64 ntfsTime, u16* dosTime) {
  u32 seconds = NtfsTimeToTime(ntfsTime);
  // NtfsTimeToTime answers 0 at both ends of its range, so this one test catches times that are
  // too early and too late alike.
  if (seconds < ZK_DOS_EPOCH_UNIX) seconds = ZK_DOS_EPOCH_UNIX;
  // The engine's conversion takes the zone's rules of that date, caps the year at
  // 2099 and keeps a local time before 1980 (west of UTC) at 1980-01-01 00:00.
  u16 date = 0, tim = 0;
  FileTimeToDosDateTime(TimeToNtfsTime(seconds), &date, &tim);
  if (dosTime) *dosTime = tim;
  return date;
}

u32 NtfsFlagsToFileAttributes(u32 ntfsFlags) {
  // The bits in 0x27 have the same value in both words and are copied as they are; the others are
  // moved one by one. For example 0x10000021 gives 0x200 | 0x21 | 0x10 = 0x231.
  u32 a = ZK_ATTR_EXTRA_VALID | (ntfsFlags & 0x27);
  if (ntfsFlags & NTFS_FLAG_DIRECTORY) a |= 0x10;
  if (ntfsFlags & NTFS_FLAG_COMPRESSED) a |= 0x40;
  if (ntfsFlags & NTFS_FLAG_ENCRYPTED) a |= 0x80;
  // 0x200 means sparse in the NTFS word but marks valid extra bits in the engine's, so this bit
  // has to be moved, not masked across.
  if (ntfsFlags & NTFS_FLAG_SPARSE) a |= 0x400;
  return a;
}

u32 FileAttributesToNtfsFlags(u32 attributes) {
  u32 f = attributes & 0x27;
  if (attributes & 0x10) f |= NTFS_FLAG_DIRECTORY;
  // Without the marker these three bits are ignored, so a plain attribute word cannot turn a file
  // into a compressed or encrypted one.
  if (attributes & ZK_ATTR_EXTRA_VALID) {
    if (attributes & 0x40) f |= NTFS_FLAG_COMPRESSED;
    if (attributes & 0x80) f |= NTFS_FLAG_ENCRYPTED;
    if (attributes & 0x400) f |= NTFS_FLAG_SPARSE;
  }
  return f;
}

u32 RecordSize(u8 clustersPerRecord, u32 clusterBytes, u32 signedByte) {
  if (signedByte && (clustersPerRecord & 0x80)) {
    // Byte 0xF6 is 246, so the power is 10 and the size 1024.
    const u32 power = 256u - clustersPerRecord;   // the negated byte, 1..128
    return power > 31 ? 0 : 1u << power;
  }
  // On clusters above 4096 bytes the byte counts 512-byte units: 8 stands for 4096 bytes.
  if (clusterBytes > 4096) return clustersPerRecord * 512u;
  return clustersPerRecord * clusterBytes;
}

u32 Log2(u32 n) {
  u32 k = 0;
  while (n > 1) {
    n >>= 1;
    ++k;
  }
  return k;
}

u8 RecordSizeByte(u32 recordBytes, u32 clusterBytes, u32 signedByte) {
  // Log2(1024) is 10, and minus 10 as a byte is 0xF6. Log2 rounds down, so in this form a size
  // that is no power of two would not come back from RecordSize.
  const u8 negatedLog = static_cast<u8>(0u - Log2(recordBytes));
  if (clusterBytes > 4096) return signedByte ? negatedLog : static_cast<u8>(recordBytes / 512);
  if (recordBytes < clusterBytes || clusterBytes == 0) return negatedLog;
  return static_cast<u8>(recordBytes / clusterBytes);
}

u64 DefaultLogFileSize(u64 volumeBytes, u32 majorVersion) {
  constexpr u64 MiB = 1024 * 1024;
  if (majorVersion < 3) {
    if (volumeBytes < 0x6400000ull) return 1 * MiB;
    // One percent of the volume, rounded up to 4096 bytes: 200 MiB gives 2 MiB.
    if (volumeBytes < 419470400ull) return (volumeBytes / 100 + 4095) / 4096 * 4096;
    return 4 * MiB;
  }
  if (volumeBytes < 0xC800000ull) return 2 * MiB;
  constexpr u64 k12G = 3ull << 32;
  if (volumeBytes >= k12G) return 64 * MiB;
  // A straight line from 1 MiB up to 64 MiB at 12 GiB: 6 GiB gives 31.5 + 1 = 32.5 MiB. The cut
  // above keeps the product below 2^60, so it fits 64 bits.
  return volumeBytes * 0x3F00000ull / k12G + MiB;
}

u32 DefaultSectorsPerCluster(u32 volumeSectors) {
  if (volumeSectors < 0x100000) return 1;
  if (volumeSectors <= 0x1FFFFF) return 2;
  if (volumeSectors < 0x400000) return 4;
  return 8;
}

u32 EstimateSystemSectors(u32 volumeSectors, u32 sectorsPerCluster, u32 count, u32 logSectors) {
  if (sectorsPerCluster == 0) sectorsPerCluster = DefaultSectorsPerCluster(volumeSectors);
  // One 512-byte bitmap sector has 4096 bits, one per cluster. With 8 sectors per cluster it
  // covers 32768 sectors, so 0x400000 sectors need 128 of them.
  const u64 bitsPerBitmapSector = static_cast<u64>(sectorsPerCluster) * 4096;
  const u64 bitmap = (volumeSectors + bitsPerBitmapSector - 1) / bitsPerBitmapSector;
  u64 log = logSectors;
  if (log == 0) log = DefaultLogFileSize(static_cast<u64>(volumeSectors) * 512, 3) / 512;
  return static_cast<u32>(log + bitmap + 3ull * count + 408);
}

u32 IsExtensionRecord(const u8* record) {
  for (int i = 0; i < 8; ++i)
    if (record[32 + i]) return 1;
  return 0;
}

u32 ClusterFrom64(s64 cluster) {
  // 0xFFFFFFFF is the 32-bit form of "no cluster" and comes back from ClusterTo64 as -1, so real
  // cluster numbers must stay below it.
  return cluster < 0 ? 0xFFFFFFFFu : static_cast<u32>(cluster);
}

s64 ClusterTo64(u32 cluster) { return cluster == 0xFFFFFFFFu ? -1 : static_cast<s64>(cluster); }

u32 SystemRecordHasOwnDescriptor(u32 n) {
  return (n >= 3 && n <= 5) || n == 7 || (n >= 12 && n <= 15) ? 1 : 0;
}

ZKSTATUS NextIndexEntryKey(const u8* entry, u32 bytesLeft, const u8** next, u32* nextLeft,
                           const u8** thisEntry, u8* key, u32 keyBufferBytes) {
  if (!entry || bytesLeft < 16) return ZK_BAD_INDEX_ENTRY;
  const u32 length = Get16(entry + 8);
  const u32 keyLength = Get16(entry + 10);
  // A length of 0 is refused because a caller stepping by it would stay on the same entry.
  if (length == 0 || length > bytesLeft || keyLength + 16 > length) return ZK_BAD_INDEX_ENTRY;
  if (keyLength > keyBufferBytes || (keyLength && !key)) return ZK_BAD_INDEX_ENTRY;
  if (keyLength) std::memcpy(key, entry + 16, keyLength);
  if (next) *next = entry + length;
  // Feeding next and this count back in walks the entries. The caller must stop by itself: a count
  // of 0 gives the same error as a damaged entry.
  if (nextLeft) *nextLeft = bytesLeft - length;
  if (thisEntry) *thisEntry = entry;
  return ZK_OK;
}

u32 CheckCodeToMessage(u32 code) {
  switch (code) {
    case 1680: return MSG_CONVERSION_FINDING_1680;
    case 1682: return MSG_CONVERSION_ATTRIBUTE_TYPE;
    case 1685: return MSG_CONVERSION_HARD_LINKS;
    case 1686: return MSG_CONVERSION_NAMED_STREAM;
    case 1687: return MSG_CONVERSION_FINDING_1687;
    case 1688: return MSG_CONVERSION_FINDING_1688;
    case 1689: return MSG_CONVERSION_FILE_VERSIONS;
    case 1690: return MSG_CONVERSION_FINDING_1690;
    default: return MSG_CONVERSION_OTHER;
  }
}

u32 Crc32(u32 length, const void* bytes) {
  // Built on the first call; C++ runs this initialisation once even when several threads arrive
  // together.
  static const auto table = [] {
    struct T {
      u32 v[256];
    } t{};
    for (u32 i = 0; i < 256; ++i) {
      u32 c = i;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      t.v[i] = c;
    }
    return t;
  }();
  const u8* p = static_cast<const u8*>(bytes);
  u32 crc = 0xFFFFFFFFu;
  for (u32 i = 0; i < length; ++i) crc = table.v[(crc ^ p[i]) & 0xFF] ^ (crc >> 8);
  // A length of 0 gives 0 without reading bytes.
  return ~crc;
}
