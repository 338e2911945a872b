// The find-first/next search of the file classes that list a whole directory at
// find-first and then hand out its entries one by one.
#pragma once
#include <cstddef>

#include "engine/core/ZkTypes.h"

class DIR_LIST;
class FILE_BASE;
struct FILE_FIND_INFO;

// Splits a pattern without its prefix ("dir\wild") into the directory ("\" for the
// root) and the wildcard, with a leading "*.*" read as "*". False when there is no
// "\" or either part does not fit.
bool SplitSearchPattern(const char* pattern, char* dir, size_t dirSize, char* wild, size_t wildSize);

// Entry `index` of a detailed list as find information; the attributes masked.
ZKSTATUS FillFindInfoFromList(DIR_LIST* list, u32 index, FILE_FIND_INFO* info, u32 attributeMask);

struct DIR_SEARCH_RULES {
  // Entries left out whatever the wildcard says (the dot entries).
  bool (*skip)(const char* name, const char* shortName);
  // The entry's place in its directory is kept (else none).
  bool keepPosition;
  // A modification date of month 0 is stored as absent rather than as read.
  bool absentModDate;
  u32 attributeMask;
};

class DIR_SEARCH {
 public:
  DIR_SEARCH() = default;
  DIR_SEARCH(const DIR_SEARCH&) = delete;
  DIR_SEARCH& operator=(const DIR_SEARCH&) = delete;
  ~DIR_SEARCH() { Reset(); }

  bool Active() const { return list != nullptr; }
  // Takes the entries of `all` whose long or short name matches `wild` and fills
  // `info` with the first; `end` is what the search answers once it runs out (and
  // at once when nothing matched). On failure nothing stays.
  ZKSTATUS Begin(DIR_LIST* all, const char* wild, const DIR_SEARCH_RULES& rules, ZKSTATUS end,
                 FILE_FIND_INFO* info);
  // The next entry. `*over` tells the caller to close the search: it ran out (the
  // answer is `end`) or an entry could not be read.
  ZKSTATUS Next(FILE_FIND_INFO* info, bool* over);
  // Drops the entries; true when a search was running.
  bool Reset();

  // FSFindNext and FSFindClose of a file class whose running search holds its file
  // system: the search is closed through `file` once it is over.
  ZKSTATUS FileFindNext(FILE_BASE& file, FILE_FIND_INFO* info);
  void FileFindClose(FILE_BASE& file);

 private:
  DIR_LIST* list = nullptr;
  u32 index = 0;
  u32 mask = 0;
  ZKSTATUS end = 0;
};
