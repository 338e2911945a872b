// Listing one FAT directory into a DIR_LIST: the file-system listings ReadDirectory
// and GetDirList, and the file class's ListDirectory, over one directory walk.
#include <cstring>
#include <utility>

#include "engine/core/CodePage.h"
#include "engine/core/DateTime.h"
#include "engine/fsbase/DirList.h"
#include "fs/fat/FatDirIo.h"
#include "fs/fat/FatEntryName.h"
#include "fs/fat/FatFs.h"
#include "fs/fat/FatName.h"
#include "fs/fat/FatNameIndex.h"
#include "fs/fat/FatNamespace.h"
#include "fs/fat/FatNamespaceWalk.h"
#include "fs/fat/FatOpenFile.h"

namespace fatfs {

namespace {

constexpr u32 kNameBytes = 768;   // a long name in the callers' kind (UTF-8: 3 bytes a place)

bool ValidDate(const DATE_REC& d) { return d.day != 0 && d.month >= 1 && d.month <= 12 && d.year <= 2099 - 1980; }
bool ValidTime(const TIME_REC& t) { return t.hour <= 23 && t.minute <= 59 && t.second <= 59; }

struct LIST_FORM {
  bool collectLong;   // assemble long names from their pieces
  bool useLong;       // list under the long name when there is one
  bool withShort;     // every entry also carries its 8.3 text
};

// One entry into the list.
ZKSTATUS AddEntry(DIR_LIST* list, const u8* e, u32 index, const LIST_FORM& form, bool hasLong,
                  const u16* wide) {
  char oem[SHORT_NAME_DOTTED + 1];
  char shortName[SHORT_NAME_DOTTED * 2 + 2];
  char name[kNameBytes];
  MakeDottedName(e, oem);
  ConvertName(CpGetApiKind(), shortName, CP_KIND_DOS, oem, sizeof shortName);
  if (hasLong && form.useLong) {
    ConvertName(CpGetApiKind(), name, CP_KIND_UTF16, wide, sizeof name);
  } else {
    // An 8.3 entry shows the case that the lower-case bits of byte 12 give it.
    MakeDisplayName(e, oem);
    ConvertName(CpGetApiKind(), name, CP_KIND_DOS, oem, sizeof name);
  }
  const char* shortText = form.withShort ? shortName : nullptr;
  if (!list->DetailsWanted()) {
    return form.withShort ? list->AddWithShortName(name, shortText, e[11], 0, 0)
                          : list->Add(name, e[11], 0, 0);
  }
  DATE_REC md{}, cd{}, ad{};
  TIME_REC mt{}, ct{}, at{};
  DosDateTimeToDateTime(GetU16(e + 24), GetU16(e + 22), &md, &mt);
  DosDateTimeToDateTime(GetU16(e + 16), GetU16(e + 14), &cd, &ct);
  DosDateTimeToDateTime(GetU16(e + 18), 0, &ad, &at);
  // Byte 13 holds the creation time's hundredths of seconds, up to 199.
  const u32 second = ct.second + e[13] / 100u;
  ct.second = static_cast<u8>(second > 255 ? 255 : second);
  ct.hundredths = static_cast<u8>(e[13] % 100u);
  const bool creation = ValidDate(cd) && ValidTime(ct);
  const bool accessed = ValidDate(ad);
  const DATE_REC* cdp = creation ? &cd : nullptr;
  const TIME_REC* ctp = creation ? &ct : nullptr;
  const DATE_REC* adp = accessed ? &ad : nullptr;
  const TIME_REC* atp = accessed ? &at : nullptr;
  if (form.withShort)
    return list->AddWithShortName(name, shortText, e[11], GetU32(e + 28), 0, &md, &mt, index * 32, cdp,
                                  ctp, adp, atp);
  return list->Add(name, e[11], GetU32(e + 28), 0, &md, &mt, index * 32, cdp, ctp, adp, atp);
}

// The entries of one directory (its start cluster; 0 or the root cluster for the
// root) up to its end mark. A broken or cyclic chain: the cursor's 2004.
// A listing with long names is kept for the lookups that follow it.
ZKSTATUS ListEntries(FAT_FILESYSTEM* fs, DIR_LIST* list, u32 directory, const LIST_FORM& form) {
  u8 sector[FAT_SECTOR_BYTES];
  ZKSTATUS added = ZK_OK;
  FAT_LISTED_DIR listed;
  const bool keep = form.collectLong && listed.Begin(fs, directory);
  FAT_DIR_WALK_SEEN seen;
  seen.clusters = listed.Clusters();
  ZKSTATUS rc = ForEachShortEntry(
      fs, directory, sector, form.collectLong,
      [&](const u8* e, u32 index, u32 within, const FAT_DIR_CURSOR& cur, bool hasLong, const u16* wide) {
        if (keep) listed.Add(e, {cur.fixed ? 0 : cur.cluster, cur.sectorIndex, within}, hasLong, wide);
        if (e[11] & FAT_ATTR_LABEL) return false;
        added = AddEntry(list, e, index, form, hasLong, wide);
        return added != ZK_OK;
      },
      keep ? &seen : nullptr);
  if (keep) {
    if (seen.lost) listed.SetLost();
    const bool whole = rc == ZK_OK && added == ZK_OK && listed.Finish(seen.endMark);
    KeepListedDir(fs, std::move(listed), whole);
  }
  return added != ZK_OK ? added : rc;
}

// The path after its leading backslashes (the caller has taken the drive off);
// *root: nothing is left.
const char* PathInVolume(const char* path, bool* root) {
  const char* p = path;
  while (*p == '\\') ++p;
  *root = *p == 0;
  return p;
}

}  // namespace

ZKSTATUS ListDirectory(FAT_FILESYSTEM* fs, DIR_LIST* list, const char* path, u32 mode) {
  if (!fs || !fs->volumeInfo || !list || !path) return ZK_BAD_PARAMETER;
  FAT_VOLUME_INFO* v = fs->volumeInfo;
  bool root = false;
  const char* p = PathInVolume(path, &root);
  u32 directory = RootDirectory(v);
  if (!root) {
    FAT_OPEN_FILE* f = nullptr;
    ZKSTATUS rc = OpenFile(fs, p, &f, FAT_ATTR_DIRECTORY);
    if (rc != ZK_OK) return rc;
    directory = f->StartCluster();
    delete f;
    if (directory == 0) directory = RootDirectory(v);
  }
  const LIST_FORM form{(mode & 1) != 0, (mode & 1) != 0, true};
  return ListEntries(fs, list, directory, form);
}

}  // namespace fatfs

ZKSTATUS FAT_FILESYSTEM::ListDirectoryForm(DIR_LIST* list, const char* path, FAT_OPEN_FILE* dirFile,
                                           FAT_OPEN_FILE** outFile, u32 mode, bool withShortName) {
  if (outFile) *outFile = nullptr;
  if (!list || !path) return ZK_BAD_PARAMETER;
  if (!volumeInfo) return ZK_BAD_PARAMETER;
  FAT_VOLUME_INFO* v = volumeInfo;
  bool root = false;
  const char* p = fatfs::PathInVolume(path, &root);
  FAT_OPEN_FILE* own = nullptr;
  FAT_OPEN_FILE* file = nullptr;
  if (path[0] == 0 && dirFile) {
    file = dirFile;
  } else if (!root) {
    ZKSTATUS rc = fatfs::OpenFile(this, p, &own, FAT_ATTR_DIRECTORY);
    if (rc != ZK_OK) return rc;
    file = own;
  }
  u32 directory = fatfs::RootDirectory(v);
  if (file && file->StartCluster() != 0) directory = file->StartCluster();
  const fatfs::LIST_FORM form{(mode & 1) != 0, mode == 1, withShortName};
  ZKSTATUS rc = fatfs::ListEntries(this, list, directory, form);
  if (rc == ZK_INVALID_CLUSTER)
    // A broken chain: the root's listing has no file behind it; a directory read
    // through its file loses its place.
    rc = file ? ZK_POSITION : ZK_FILE_NOT_FOUND;
  if (own) {
    if (outFile && rc == ZK_OK)
      *outFile = own;
    else
      delete own;
  }
  return rc;
}

ZKSTATUS FAT_FILESYSTEM::ReadDirectory(DIR_LIST* list, const char* path, FAT_OPEN_FILE* dirFile,
                                       FAT_OPEN_FILE** outFile, u32 mode) {
  return ListDirectoryForm(list, path, dirFile, outFile, mode, false);
}

ZKSTATUS FAT_FILESYSTEM::GetDirList(DIR_LIST* list, const char* path, FAT_OPEN_FILE* dirFile,
                                    FAT_OPEN_FILE** outFile, u32 mode) {
  return ListDirectoryForm(list, path, dirFile, outFile, mode, true);
}

ZKSTATUS FAT_FILESYSTEM::ReadDirectory(DIR_LIST* list, const char* path, u32 flags) {
  return ReadDirectory(list, path, nullptr, nullptr, flags);
}

ZKSTATUS FAT_FILESYSTEM::GetDirList(DIR_LIST* list, const char* path, u32 flags) {
  return GetDirList(list, path, nullptr, nullptr, flags);
}
