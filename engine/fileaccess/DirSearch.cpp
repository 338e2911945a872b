/*
 * Splits a search pattern, copies the matching entries of a whole directory listing into a private
 * list, and hands them out one at a time. Begin filters the listing and answers with entry 0, so
 * it must succeed before Next, which continues from the stored index with the same attribute mask.
 * Both turn a list entry into find information through FillFindInfoFromList. The list pointer
 * doubles as the sign of a running search, and Reset reports it so that FileFindClose releases the
 * file system only once.
 */
#include "engine/fileaccess/DirSearch.h"

#include <cstring>
#include <new>

#include "engine/core/DateTime.h"
#include "engine/fileaccess/FileBase.h"
#include "engine/fsbase/DirList.h"
#include "engine/fsbase/Wildcard.h"
#include "platform/Clock.h"

bool SplitSearchPattern(const char* p, char* dir, size_t dirSize, char* wild, size_t wildSize) {
  const char* slash = std::strrchr(p, '\\');
  // The 2 leaves room for the root's "\" and its terminator, where the slash is at offset 0;
  // "\dir\*.txt" has its last slash at 4 and so needs a dirSize of at least 6.
  if (!slash || static_cast<size_t>(slash - p) + 2 > dirSize || std::strlen(slash + 1) >= wildSize)
    return false;
  const size_t n = static_cast<size_t>(slash - p);
  if (n == 0) {
    dir[0] = '\\';
    dir[1] = 0;
  } else {
    std::memcpy(dir, p, n);
    dir[n] = 0;
  }
  std::strcpy(wild, slash + 1);
  char* star = std::strchr(wild, '*');
  // Only the first star is looked at, and the terminator moves with the tail: "*.*" becomes "*",
  // and "ab*.*" becomes "ab*".
  if (star && star[1] == '.' && star[2] == '*') std::memmove(star + 1, star + 3, std::strlen(star + 3) + 1);
  return true;
}

ZKSTATUS FillFindInfoFromList(DIR_LIST* list, u32 index, FILE_FIND_INFO* info, u32 attributeMask) {
  std::memset(info, 0, sizeof *info);
  u32 attributes = 0;
  u64 size = 0;
  DATE_REC md{}, cd{}, ad{};
  TIME_REC mt{}, ct{}, at{};
  const ZKSTATUS rc = list->GetAtWithShortName(index, info->name, sizeof info->name, info->shortName,
                                               sizeof info->shortName, &attributes, &size, &md, &mt,
                                               nullptr, &cd, &ct, &ad, &at);
  if (rc != ZK_OK) return rc;
  info->attributes = attributes & attributeMask;
  info->size = size;
  platform::ZoneBiasHold oneBias;
  // Month 0 marks a date the entry does not have; it gives time 0 and is never converted.
  info->creationTime = cd.month ? DateTimeToFileTime(&cd, &ct) : 0;
  info->modificationTime = md.month ? DateTimeToFileTime(&md, &mt) : 0;
  info->lastAccessTime = ad.month ? DateTimeToFileTime(&ad, &at) : 0;
  return ZK_OK;
}

ZKSTATUS DIR_SEARCH::Begin(DIR_LIST* all, const char* wild, const DIR_SEARCH_RULES& rules, ZKSTATUS endStatus,
                           FILE_FIND_INFO* info) {
  Reset();
  list = new (std::nothrow) DIR_LIST;
  if (!list) return ZK_NO_MEMORY;
  list->SetDetailsWanted(1);
  mask = rules.attributeMask;
  end = endStatus;
  ZKSTATUS rc = ZK_OK;
  for (u32 i = 0; rc == ZK_OK && i < all->GetCount(); ++i) {
    char name[sizeof(FILE_FIND_INFO::name)], shortName[sizeof(FILE_FIND_INFO::shortName)];
    u32 a = 0;
    u64 size = 0;
    DATE_REC md{}, cd{}, ad{};
    TIME_REC mt{}, ct{}, at{};
    u32 position = 0;
    // An entry that cannot be read is passed over and does not end the search.
    if (all->GetAtWithShortName(i, name, sizeof name, shortName, sizeof shortName, &a, &size, &md, &mt,
                                &position, &cd, &ct, &ad, &at) != ZK_OK)
      continue;
    if (rules.skip && rules.skip(name, shortName)) continue;
    if (WildcardMatch(wild, name, WILD_MODE_NOCASE) != WILD_MATCH &&
        (!shortName[0] || WildcardMatch(wild, shortName, WILD_MODE_NOCASE) != WILD_MATCH))
      continue;
    const bool noMod = rules.absentModDate && !md.month;
    rc = list->AddWithShortName(name, shortName, a, static_cast<u32>(size), static_cast<u32>(size >> 32),
                                noMod ? nullptr : &md, noMod ? nullptr : &mt,
                                rules.keepPosition ? position : DIR_POSITION_NONE, cd.month ? &cd : nullptr,
                                cd.month ? &ct : nullptr, ad.month ? &ad : nullptr, ad.month ? &at : nullptr);
  }
  if (rc == ZK_OK && list->GetCount() == 0) rc = end;
  if (rc == ZK_OK) rc = FillFindInfoFromList(list, 0, info, mask);
  if (rc != ZK_OK) {
    Reset();
    return rc;
  }
  // Entry 0 has just been given out, so Next starts at 1; an index of 0 makes Next refuse the
  // call.
  index = 1;
  return ZK_OK;
}

ZKSTATUS DIR_SEARCH::Next(FILE_FIND_INFO* info, bool* over) {
  *over = false;
  if (!list || index == 0) return ZK_BAD_PARAMETER;
  if (index < list->GetCount()) {
    const ZKSTATUS rc = FillFindInfoFromList(list, index, info, mask);
    if (rc != ZK_OK) {
      *over = rc != ZK_FILE_NOT_FOUND;
      return rc;
    }
    ++index;
    return ZK_OK;
  }
  *over = true;
  // The index stays at the count, so a repeated call gives the same answer while the list is held.
  return end;
}

bool DIR_SEARCH::Reset() {
  // Noted before the delete, since the pointer is cleared by the time the answer is returned.
  const bool held = list != nullptr;
  delete list;
  list = nullptr;
  index = 0;
  return held;
}

ZKSTATUS DIR_SEARCH::FileFindNext(FILE_BASE& file, FILE_FIND_INFO* info) {
  if (!info) return ZK_BAD_PARAMETER;
  std::memset(info, 0, sizeof *info);
  bool over = false;
  const ZKSTATUS rc = Next(info, &over);
  if (over) file.FSFindClose();
  return rc;
}

void DIR_SEARCH::FileFindClose(FILE_BASE& file) {
  // Only a running search holds the file system.
  if (Reset()) (void)file.UnInitFileSystem();  // a search writes nothing to give back
}
