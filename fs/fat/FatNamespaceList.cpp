// Listing one FAT directory into a DIR_LIST with long and short names.
#include <cstring>

#include "engine/core/CodePage.h"
#include "engine/core/DateTime.h"
#include "engine/fsbase/DirList.h"
#include "fs/fat/FatDirIo.h"
#include "fs/fat/FatFs.h"
#include "fs/fat/FatName.h"
#include "fs/fat/FatNamespace.h"
#include "fs/fat/FatNamespaceWalk.h"
#include "fs/fat/FatOpenFile.h"

namespace fatfs {

namespace {

bool ValidDate(const DATE_REC& d) { return d.day != 0 && d.month >= 1 && d.month <= 12 && d.year <= 2099 - 1980; }
bool ValidTime(const TIME_REC& t) { return t.hour <= 23 && t.minute <= 59 && t.second <= 59; }

}  // namespace

ZKSTATUS ListDirectory(FAT_FILESYSTEM* fs, DIR_LIST* list, const char* path, u32 mode) {
  if (!fs || !fs->volumeInfo || !list || !path) return FATNS_ERR_ARGUMENT;
  FAT_VOLUME_INFO* v = fs->volumeInfo;
  const char* p = path;
  const char* colon = std::strchr(p, ':');
  if (colon) p = colon + 1;
  while (*p == '\\') ++p;
  u32 directory = RootDirectory(v);
  if (*p) {
    FAT_OPEN_FILE* f = nullptr;
    ZKSTATUS rc = OpenFile(fs, p, &f, FAT_ATTR_DIRECTORY);
    if (rc != ZK_OK) return rc;
    directory = f->StartCluster();
    delete f;
    if (directory == 0) directory = RootDirectory(v);
  }
  FAT_DIR_CURSOR cur(fs, directory);
  LFN_ASSEMBLER lfn;
  u16 wide[LFN_NAME_BUFFER];
  u8 sector[FAT_SECTOR_BYTES];
  u32 s = 0, index = 0;
  while (cur.Next(&s)) {
    ZKSTATUS rc = ReadDirSectors(fs, sector, s, 1);
    if (rc != ZK_OK) return rc;
    for (u32 i = 0; i < 16; ++i, ++index) {
      const u8* e = sector + i * 32;
      if (e[0] == 0) return ZK_OK;
      if (e[0] == FAT_DELETED_MARK) {
        lfn.Reset();
        continue;
      }
      if ((e[11] & 0x3F) == FAT_ATTR_LONG_NAME) {
        lfn.FeedLongEntry(e);
        continue;
      }
      const bool hasLong = lfn.TakeName(e, wide);
      if (e[11] & FAT_ATTR_LABEL) continue;
      char oem[SHORT_NAME_DOTTED + 1];
      char shortName[SHORT_NAME_DOTTED * 2 + 2];
      char name[LFN_NAME_BUFFER * 3];
      MakeDottedName(e, oem);
      CpConvertString(CpGetApiKind(), shortName, CP_KIND_DOS, oem, sizeof shortName);
      if (hasLong && (mode & 1)) {
        CpConvertString(CpGetApiKind(), name, CP_KIND_UTF16, wide, sizeof name);
      } else {
        // An 8.3 entry shows the case that the lower-case bits of byte 12 give it.
        MakeDisplayName(e, oem);
        CpConvertString(CpGetApiKind(), name, CP_KIND_DOS, oem, sizeof name);
      }
      DATE_REC md{}, cd{}, ad{};
      TIME_REC mt{}, ct{}, at{};
      DosDateTimeToDateTime(GetU16(e + 24), GetU16(e + 22), &md, &mt);
      DosDateTimeToDateTime(GetU16(e + 16), GetU16(e + 14), &cd, &ct);
      DosDateTimeToDateTime(GetU16(e + 18), 0, &ad, &at);
      const bool creation = ValidDate(cd) && ValidTime(ct);
      const bool accessed = ValidDate(ad);
      rc = list->AddWithShortName(name, shortName, e[11], GetU32(e + 28), 0, &md, &mt, index * 32,
                                  creation ? &cd : nullptr, creation ? &ct : nullptr,
                                  accessed ? &ad : nullptr, accessed ? &at : nullptr);
      if (rc != ZK_OK) return rc;
    }
  }
  return cur.status;
}

}  // namespace fatfs
