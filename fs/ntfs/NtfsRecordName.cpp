/*
 * Builds a text for one file record of an NTFS partition: its file name, a colon and the low 32
 * bits of the parent directory's record number. GetRecordNameText opens the volume just for this
 * call, NameText reads and checks the record and formats the text, and the volume is closed again
 * whether or not that worked. The text is allocated with zkGetMemory and handed to the caller,
 * whose pointer stays null on failure.
 */
#include <cstdio>
#include <cstring>
#include <new>
#include <vector>

#include "engine/core/CodePage.h"
#include "engine/disk/Memory.h"
#include "engine/disk/PI.h"
#include "engine/fsbase/FsFactory.h"
#include "fs/ntfs/NtfsFs.h"
#include "fs/ntfs/NtfsNames.h"
#include "fs/ntfs/NtfsRecord.h"
#include "fs/ntfs/NtfsSupport.h"

namespace {

// A name of 255 characters, up to three bytes each in the interface code page,
// the ":", ten digits and the terminator.
constexpr u32 kTextBytes = NTFS_NAME_MAX_CHARS * 3 + 1 + 10 + 1;

ZKSTATUS NameText(NTFS_FILESYSTEM* fs, u32 n, char** text) {
  std::vector<u8> record(fs->RecordBytes());
  ZKSTATUS rc = fs->ReadFrs(n, record.data(), 1);
  // This check puts the attribute's value inside the record, which the reads through its offset
  // and length below depend on.
  if (rc == ZK_OK) rc = CheckRecord(record.data(), fs->RecordBytes(), nullptr, nullptr);
  u32 at = 0;
  if (rc == ZK_OK)
    rc = FindAttrInRecord(record.data(), fs->RecordBytes(), ATTR_TYPE_FILE_NAME, ATTR_ANY_NAME,
                          nullptr, -1, 1, &at);
  if (rc != ZK_OK) return rc;
  const u8* a = &record[at];
  if (a[ATTR_NONRESIDENT]) return ZK_NEEDS_RESIDENT;
  const u8* value = a + Get16(a + ATTR_VALUE_OFFSET);
  const u32 valueLength = Get32(a + ATTR_VALUE_LENGTH);
  // The fixed part is 66 bytes with the character count at 64: a 5-character name needs 76.
  if (valueLength < 66 || 66u + 2u * value[64] > valueLength) return ZK_CORRUPT;
  u16 name[NTFS_NAME_MAX_CHARS + 1] = {};
  std::memcpy(name, value + 66, 2u * value[64]);
  char* out = nullptr;
  if (zkGetMemory(kTextBytes, &out) != ZK_OK || !out) return ZK_NO_MEMORY;
  std::memset(out, 0, kTextBytes);
  // The 12 bytes held back are for the colon, ten digits and the terminator.
  CpConvertString(CpGetApiKind(), out, CP_KIND_UTF16, name, kTextBytes - 12);
  const size_t used = std::strlen(out);
  std::snprintf(out + used, kTextBytes - used, ":%u", Get32(value));
  *text = out;
  return ZK_OK;
}

}  // namespace

ZKSTATUS GetRecordNameText(PART_INFO* pi, u32 recordNumber, char** text) {
  if (!text) return ZK_BAD_PARAMETER;
  *text = nullptr;
  if (!pi || pi->Kind != PK_NTFS) return ZK_BAD_PARAMETER;
  FILESYSTEM_BASE* base = nullptr;
  ZKSTATUS rc = OpenFileSystem(pi, &base, FS_MODE_SHARED, 0, nullptr);
  if (rc != ZK_OK) return rc;
  NTFS_FILESYSTEM* fs = dynamic_cast<NTFS_FILESYSTEM*>(base);
  rc = fs ? fs->Init() : ZK_BAD_PARAMETER;
  if (rc == ZK_OK) rc = NameText(fs, recordNumber, text);
  CloseFileSystem(&base);
  return rc;
}
