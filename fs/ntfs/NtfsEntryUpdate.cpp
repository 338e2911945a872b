// Directory entries refreshed from a record's $FILE_NAME values.
#include "fs/ntfs/NtfsEntryUpdate.h"

#include <cstring>
#include <vector>

#include "engine/fileaccess/FileProfile.h"
#include "fs/ntfs/NtfsFrs.h"
#include "fs/ntfs/NtfsIndex.h"
#include "fs/ntfs/NtfsRecord.h"
#include "fs/ntfs/NtfsSupport.h"

namespace {

constexpr u64 kRecordMask = (1ull << 48) - 1;

// Byte ranges of the key each mask bit stands for.
struct FIELD {
  u32 bit;
  u32 offset;
  u32 bytes;
};
constexpr FIELD kFields[] = {
    {DIR_ENTRY_CREATED, FN_CREATED, 8},  {DIR_ENTRY_MODIFIED, FN_MODIFIED, 8},
    {DIR_ENTRY_CHANGED, 24, 8},          {DIR_ENTRY_ACCESSED, FN_ACCESSED, 8},
    {DIR_ENTRY_ALLOCATED, 40, 8},        {DIR_ENTRY_DATA_SIZE, FN_DATA_SIZE, 8},
    {DIR_ENTRY_FLAGS, FN_FLAGS, 4},      {DIR_ENTRY_WORD_62, 62, 2},
};

const char16_t kI30[] = u"$I30";

// The resident $FILE_NAME values of a record image, copied out.
std::vector<std::vector<u8>> FileNameValues(const u8* record, u32 recordBytes) {
  std::vector<std::vector<u8>> values;
  u32 at = 0;
  ZKSTATUS rc = FirstAttrInRecord(record, recordBytes, &at);
  while (rc == ZK_OK) {
    const u8* a = record + at;
    if (Get32(a) == ATTR_TYPE_FILE_NAME && !a[ATTR_NONRESIDENT]) {
      const u32 offset = Get16(a + ATTR_VALUE_OFFSET);
      const u32 length = Get32(a + ATTR_VALUE_LENGTH);
      if (offset + static_cast<u64>(length) <= Get32(a + ATTR_LENGTH))
        values.emplace_back(a + offset, a + offset + length);
    }
    rc = NextAttrInRecord(record, recordBytes, &at);
  }
  return values;
}

bool SoundValue(const u8* fileName, u32 fileNameLength) {
  return fileName && fileNameLength >= FN_NAME && FN_NAME + 2u * fileName[FN_NAME_LENGTH] <= fileNameLength;
}

// The value's entry in an index open on its directory: the entry's own key with
// the chosen fields of the value over it.
ZKSTATUS UpdateEntryIn(NTFS_INDEX* index, const u8* fileName, u32 mask) {
  const u32 nameLength = fileName[FN_NAME_LENGTH];
  std::u16string name(nameLength, u'\0');
  for (u32 i = 0; i < nameLength; ++i) name[i] = static_cast<char16_t>(Get16(fileName + FN_NAME + 2 * i));
  const u8* entry = nullptr;
  ZKSTATUS rc = FindEntry(index, nameLength, name.data(), &entry);
  if (rc == ZK_OK && !entry) rc = ZK_FILE_NOT_FOUND;
  if (rc != ZK_OK) return rc;
  const u32 keyLength = Get16(entry + IE_KEY_LENGTH);
  std::vector<u8> key(entry + IE_KEY, entry + IE_KEY + keyLength);
  for (const FIELD& f : kFields)
    if (mask & f.bit) std::memcpy(&key[f.offset], fileName + f.offset, f.bytes);
  return UpdateDirEntry(index, key.data(), keyLength);
}

// A record's names mostly share one directory (the long name and its DOS name):
// its index is opened once for them. An update re-reads the index's record and
// root as it closes, so the open index stays current; after a failure the next
// value opens it afresh, as it would on its own.
ZKSTATUS UpdateAll(NTFS_FILESYSTEM* volume, const std::vector<std::vector<u8>>& values, u32 mask) {
  ZKSTATUS first = ZK_OK;
  NTFS_INDEX* index = nullptr;
  for (const auto& v : values) {
    ZKSTATUS rc = ZK_OK;
    const u64 directory = SoundValue(v.data(), static_cast<u32>(v.size()))
                              ? Get64(v.data() + FN_PARENT) & kRecordMask
                              : ~0ull;
    if (directory > 0xffffffffull) {
      rc = ZK_BAD_PARAMETER;
    } else {
      if (index && index->recordNumber != directory) (void)CloseIndex(&index);  // frees a copy in memory: always 0
      if (!index) rc = OpenIndex(volume, static_cast<u32>(directory), 2, &index, 4, kI30);
      if (rc == ZK_OK) rc = UpdateEntryIn(index, v.data(), mask);
      if (rc != ZK_OK) (void)CloseIndex(&index);  // frees a copy in memory: always 0
    }
    if (rc != ZK_OK && first == ZK_OK) first = rc;
  }
  (void)CloseIndex(&index);  // frees a copy in memory: always 0
  return first;
}

}  // namespace

ZKSTATUS UpdateDirEntry(NTFS_FILESYSTEM* volume, const u8* fileName, u32 fileNameLength,
                        u32 mask, u64 parent) {
  if (!volume || !SoundValue(fileName, fileNameLength)) return ZK_BAD_PARAMETER;
  const u64 directory = (parent == ~0ull ? Get64(fileName + FN_PARENT) : parent) & kRecordMask;
  if (directory > 0xffffffffull) return ZK_BAD_PARAMETER;
  NTFS_INDEX* index = nullptr;
  ZKSTATUS rc = OpenIndex(volume, static_cast<u32>(directory), 2, &index, 4, kI30);
  if (rc != ZK_OK) return rc;
  rc = UpdateEntryIn(index, fileName, mask);
  (void)CloseIndex(&index);  // frees a copy in memory: always 0
  return rc;
}

ZKSTATUS UpdateIEs(NTFS_FILESYSTEM* volume, u32 recordNumber) {
  FILE_PROFILE_SCOPE timer("NTFS UpdateIEs");
  if (!volume) return ZK_BAD_PARAMETER;
  NTFS_FILESYSTEM::RECORD_SET set;
  ZKSTATUS rc = volume->ReadRecordSet(recordNumber, &set);
  if (rc != ZK_OK) return rc;
  if (set.base.size() < FRS_BASE + 8 || !(Get16(&set.base[FRS_FLAGS]) & FRS_IN_USE))
    return ZK_NOT_IN_USE;
  std::vector<std::vector<u8>> values = FileNameValues(set.base.data(), volume->RecordBytes());
  for (const auto& [n, bytes] : set.extensions) {
    std::vector<std::vector<u8>> more = FileNameValues(bytes.data(), volume->RecordBytes());
    values.insert(values.end(), more.begin(), more.end());
  }
  return UpdateAll(volume, values, DIR_ENTRY_ALL);
}

ZKSTATUS UpdateFileNameEntries(NTFS_FRS* frs, u32 mask) {
  if (!frs || !frs->Base()) return ZK_BAD_PARAMETER;
  NTFS_FILESYSTEM* volume = frs->Volume();
  std::vector<std::vector<u8>> values;
  for (u32 m : frs->RecordNumbers()) {
    std::vector<std::vector<u8>> more = FileNameValues(frs->Record(m), volume->RecordBytes());
    values.insert(values.end(), more.begin(), more.end());
  }
  return UpdateAll(volume, values, mask);
}
