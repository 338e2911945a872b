// Neutral answers of the file-system base class, and the wildcard walk that every
// file system shares.
#include "engine/fsbase/FsBase.h"

#include <cstring>
#include <new>

#include "engine/core/DbgMgr.h"
#include "engine/disk/LogIO.h"
#include "engine/disk/Memory.h"
#include "engine/disk/PI.h"
#include "engine/fsbase/BadSect.h"
#include "engine/fsbase/DirList.h"
#include "engine/fsbase/UsageBitmap.h"
#include "engine/fsbase/Wildcard.h"

namespace {
// A joined path that does not fit FILE_MATCH_PATH_SIZE: Windows' "The filename or
// extension is too long".
constexpr ZKSTATUS kPathTooLong = ZK_WINERR_BASE + 206;
constexpr u32 kAttrDirectory = 0x10;

// Changes only ASCII a to z; bytes above 127 stay as they are.
void UpperCase(char* s) {
  for (; *s; ++s)
    if (*s >= 'a' && *s <= 'z') *s = static_cast<char>(*s - 'a' + 'A');
}

// dir + "\" (unless dir ends with one) + name into out; false when it does not fit.
bool JoinPath(const char* dir, const char* name, char* out, u32 size) {
  size_t dl = std::strlen(dir), nl = std::strlen(name);
  bool sep = dl == 0 || dir[dl - 1] != '\\';
  // The last 1 is the terminator: "\DOS" and "A.TXT" need 4 + 1 + 5 + 1 = 11 bytes. The root "\"
  // already ends in a separator, so it gets no second one.
  if (dl + (sep ? 1 : 0) + nl + 1 > size) return false;
  std::memcpy(out, dir, dl);
  if (sep) out[dl++] = '\\';
  std::memcpy(out + dl, name, nl + 1);
  return true;
}

// The caller owns the copy and releases it with zkFreeMemory.
char* CopyPath(const char* path) {
  char* copy = nullptr;
  u32 len = static_cast<u32>(std::strlen(path)) + 1;
  if (zkGetMemory(len, &copy) != ZK_OK || !copy) return nullptr;
  std::memcpy(copy, path, len);
  return copy;
}
}  // namespace

// ---- run lists ----

FILE_EXTENTS::~FILE_EXTENTS() {
  if (runs) (void)zkFreeMemory(&runs);  // a free: nothing to report
}

FILE_EXTENTS::FILE_EXTENTS() : runs(nullptr), count(0), capacity(0) {}

// Room grows by 64 runs at a time. The old array is released only after the new one is filled, so
// a failed allocation leaves the existing runs intact.
ZKSTATUS FILE_EXTENTS::Add(u32 start, u32 length) {
  if (count == capacity) {
    u64 grown = static_cast<u64>(capacity) + 64;
    if (grown * sizeof(FILE_EXTENT) > 0xFFFFFFFFull) return ZK_NO_MEMORY;
    FILE_EXTENT* fresh = nullptr;
    if (zkGetMemory(static_cast<u32>(grown * sizeof(FILE_EXTENT)), &fresh) != ZK_OK || !fresh)
      return ZK_NO_MEMORY;
    if (count) std::memcpy(fresh, runs, count * sizeof(FILE_EXTENT));
    if (runs) (void)zkFreeMemory(&runs);  // a free: nothing to report
    runs = fresh;
    capacity = static_cast<u32>(grown);
  }
  runs[count].start = start;
  runs[count].count = length;
  ++count;
  return ZK_OK;
}

// ---- life ----

FILESYSTEM_BASE::FILESYSTEM_BASE(PART_INFO* partition)
    : usageMap(nullptr),
      openCount(0),
      mode(FS_MODE_EXCLUSIVE),
      pi(partition),
      handle(FS_NO_HANDLE),
      locked(0) {
  // The handle is taken only from a successful open. Otherwise it stays FS_NO_HANDLE, which tells
  // the destructor that there is nothing to close.
  u32 h = 0;
  if (zkLogOpen(pi, &h) == ZK_OK) handle = static_cast<s32>(h);
}

FILESYSTEM_BASE::~FILESYSTEM_BASE() {
  // An open handle: it closes.
  if (handle != FS_NO_HANDLE) (void)zkLogClose(static_cast<u32>(handle));
  handle = FS_NO_HANDLE;
  delete usageMap;
  usageMap = nullptr;
}

void FILESYSTEM_BASE::SetPartInfo(PART_INFO* newPi) {
  // For an unchanged partition the open handle and its lock are kept.
  if (newPi == pi) return;
  // An open handle: it closes.
  if (handle != FS_NO_HANDLE) (void)zkLogClose(static_cast<u32>(handle));
  // Must be read before pi changes. The back pointer moves to the new record only if the old one
  // pointed to this object, so another owner's pointer is left alone.
  bool held = pi && pi->FileSystem == this;
  if (held) pi->FileSystem = nullptr;
  // Reset before the new open, so that a failed open does not leave the closed handle behind.
  handle = FS_NO_HANDLE;
  locked = 0;
  pi = newPi;
  if (held && pi) pi->FileSystem = this;
  u32 h = 0;
  if (zkLogOpen(pi, &h) == ZK_OK) handle = static_cast<s32>(h);
}

ZKSTATUS FILESYSTEM_BASE::Lock() {
  ZKSTATUS rc = zkLogLock(static_cast<u32>(handle));
  if (rc == ZK_OK) locked = 1;
  return rc;
}

// Without a lock this does nothing and returns ZK_OK. The flag is cleared whatever zkLogUnlock
// answers, so a second call does not reach it.
ZKSTATUS FILESYSTEM_BASE::Unlock(u32 options) {
  ZKSTATUS rc = ZK_OK;
  if (locked == 1) rc = zkLogUnlock(static_cast<u32>(handle), options);
  locked = 0;
  return rc;
}

// ---- neutral operations ----

ZKSTATUS FILESYSTEM_BASE::Init() { return ZK_OK; }
ZKSTATUS FILESYSTEM_BASE::InitIfNeeded() { return ZK_OK; }

// Also ends the life of the map that GenerateBitmap handed out. Repeated calls are harmless, as
// the pointer is null by then.
ZKSTATUS FILESYSTEM_BASE::UnInit() {
  delete usageMap;
  usageMap = nullptr;
  return ZK_OK;
}

ZKSTATUS FILESYSTEM_BASE::AddBadSectors(BAD_SECT_LIST*) { return ZK_OK; }
ZKSTATUS FILESYSTEM_BASE::ClearBadSectors() { return ZK_OK; }

// Every unit used: the safe answer for a file system the engine cannot read.
ZKSTATUS FILESYSTEM_BASE::GenerateBitmap(USAGE_BITMAP** map, u32) {
  // The output is cleared first, so a failing call leaves null there. The previous map is deleted
  // next, and pointers to it from earlier calls become invalid.
  if (map) *map = nullptr;
  delete usageMap;
  usageMap = new (std::nothrow) USAGE_BITMAP;
  if (!usageMap) return ZK_NO_MEMORY;
  // An unformatted partition counts as a single unit. Others use Units, or NumSects when Units is
  // 0. A missing partition record gives 0, which is rejected below.
  u32 units = 1;
  if (!pi)
    units = 0;
  else if (pi->Kind != PK_UNFORMATTED)
    units = pi->Units != 0 ? pi->Units : pi->NumSects;
  ZKSTATUS rc = usageMap->GetBitmap() ? ZK_OK : ZK_NO_MEMORY;
  // Has to come before units - 1, which would wrap to 0xFFFFFFFF for 0.
  if (rc == ZK_OK && units == 0) rc = ZK_BAD_PARAMETER;  // a record without sectors
  if (rc == ZK_OK) {
    usageMap->unitCount = units;
    // Units count from 0, so 1000 units make 999 the last one, for used and system units alike.
    usageMap->lastUsedUnit = units - 1;
    usageMap->lastSystemUnit = units - 1;
    rc = usageMap->Create(units, true);
  }
  if (rc != ZK_OK) {
    delete usageMap;
    usageMap = nullptr;
    return rc;
  }
  usageMap->sectorsPerUnit = 1;
  // Lent to the caller: this object keeps ownership and deletes the map itself.
  if (map) *map = usageMap;
  return ZK_OK;
}

// The first map stays owned by this object, while the second belongs to the caller, since no
// member keeps it. The second starts with all bits clear, unlike the first.
ZKSTATUS FILESYSTEM_BASE::GenerateBitmaps(USAGE_BITMAP** map, USAGE_BITMAP** second, u32 flags) {
  ZKSTATUS rc = GenerateBitmap(map, flags);
  if (rc != ZK_OK || !(flags & FS_BITMAP_SECOND)) return rc;
  if (!second || !map || !*map) return ZK_BAD_PARAMETER;
  *second = new (std::nothrow) USAGE_BITMAP;
  if (!*second) return ZK_NO_MEMORY;
  // Taken from the first map so that both line up unit for unit.
  u32 units = (*map)->unitCount;
  rc = (*second)->GetBitmap() ? (*second)->Create(units, false) : ZK_NO_MEMORY;
  if (rc != ZK_OK) {
    delete *second;
    *second = nullptr;
    return rc;
  }
  (*second)->unitCount = units;
  (*second)->sectorsPerUnit = (*map)->sectorsPerUnit;
  return ZK_OK;
}

ZKSTATUS FILESYSTEM_BASE::GenerateBitmapWithBadList(USAGE_BITMAP** map, BAD_SECT_LIST* list,
                                                    PART_INFO*) {
  // A full map has no way to show which units are bad, so a list with entries is refused. A null
  // or empty list gets the ordinary map. GenerateBitmapNoBad differs only in its error code.
  if (list && list->GetCount() != 0) return ZK_BAD_SECTOR_IN_AREA;
  return GenerateBitmap(map, 3);
}

ZKSTATUS FILESYSTEM_BASE::SetBadSectors(BAD_SECT_LIST*) { return ZK_OK; }

ZKSTATUS FILESYSTEM_BASE::GenerateBitmapNoBad(USAGE_BITMAP** map, BAD_SECT_LIST* list) {
  if (list && list->GetCount() != 0) return ZK_TOO_MANY_BAD;
  return GenerateBitmap(map, 3);
}

ZKSTATUS FILESYSTEM_BASE::FixAfterCopy(u32, u32, u32) { return ZK_OK; }
ZKSTATUS FILESYSTEM_BASE::UpdateHiddenSectors() { return ZK_OK; }
ZKSTATUS FILESYSTEM_BASE::Resize(u32, u32, void*, void*) { return ZK_OK; }
// With this answer FileMatch ends at its first directory and returns the same code.
ZKSTATUS FILESYSTEM_BASE::ReadDirectory(DIR_LIST*, const char*, u32) { return ZK_NOT_SUPPORTED; }
ZKSTATUS FILESYSTEM_BASE::GetDirList(DIR_LIST*, const char*, u32) { return ZK_NOT_SUPPORTED; }
FILE_EXTENTS* FILESYSTEM_BASE::GetFileExtents(const char*) { return nullptr; }
u32 FILESYSTEM_BASE::GetSerialNumber() { return 0; }
ZKSTATUS FILESYSTEM_BASE::SetSerialNumber(u32) { return ZK_OK; }

ZKSTATUS FILESYSTEM_BASE::GetVolumeLabel(char* buffer, u32 length) {
  // Fills the whole buffer, so the label reads as an empty string.
  if (buffer && length) std::memset(buffer, 0, length);
  return ZK_OK;
}

ZKSTATUS FILESYSTEM_BASE::SetGeometry(u32, u32) { return ZK_OK; }
ZKSTATUS FILESYSTEM_BASE::GetBadSectors(BAD_SECT_LIST*) { return ZK_OK; }

ZKSTATUS FILESYSTEM_BASE::SettleVolume() { return ZK_OK; }

// ---- the wildcard walk ----

ZKSTATUS FILESYSTEM_BASE::FileMatch(const char* patternPath, u32 flags, DIR_LIST* results) {
  // Walks directories with an explicit stack instead of recursion: list one directory, record its
  // matches, push its subdirectories, then pop the next path. The first error ends the walk, but
  // results added before it stay in the list.
  DbgPrintf("\nFileMatch : %s   %s", patternPath ? patternPath : "",
            (flags & FILE_MATCH_STANDARD) ? "SEARCH_STANDARD" : "SEARCH_SUBDIRECTORIES");

  char** stack = nullptr;
  char* name = nullptr;
  if (zkGetMemory(FILE_MATCH_STACK_DEPTH * static_cast<u32>(sizeof(char*)), &stack) != ZK_OK ||
      !stack) {
    return ZK_NO_MEMORY;
  }
  if (zkGetMemory(FILE_MATCH_PATH_SIZE, &name) != ZK_OK || !name) {
    (void)zkFreeMemory(&stack);  // a free: nothing to report
    return ZK_NO_MEMORY;
  }
  u32 depth = 0;
  char pattern[FILE_MATCH_PATH_SIZE];
  char start[FILE_MATCH_PATH_SIZE];
  char joined[FILE_MATCH_PATH_SIZE];
  ZKSTATUS rc = ZK_OK;

  if (!patternPath || patternPath[0] != '\\') {
    rc = ZK_PATH_NOT_FOUND;
  } else if (std::strlen(patternPath) >= FILE_MATCH_PATH_SIZE) {
    rc = kPathTooLong;
  } else {
    // "\DOS\*.TXT" splits into start "\DOS" and pattern "*.TXT"; "\DOS\" has nothing after the
    // backslash and gets "*.*". The length check above guarantees that both parts fit.
    const char* last = std::strrchr(patternPath, '\\');
    std::strcpy(pattern, last[1] ? last + 1 : "*.*");
    UpperCase(pattern);
    // For a path such as "\*.TXT", cutting at the backslash would leave an empty start, so the
    // root is set explicitly.
    if (last == patternPath) {
      std::strcpy(start, "\\");
    } else {
      size_t n = static_cast<size_t>(last - patternPath);
      std::memcpy(start, patternPath, n);
      start[n] = 0;
    }
  }

  char* current = start;   // a popped path is the walk's until it is done
  while (rc == ZK_OK) {
    DIR_LIST* listing = new (std::nothrow) DIR_LIST;
    if (!listing) {
      rc = ZK_NO_MEMORY;
    } else {
      rc = ReadDirectory(listing, current, 0);
      if (rc != ZK_OK) DbgPrintf("\nError %d traversing directories at %s", static_cast<u32>(rc), current);
    }
    // rc is tested before listing is used; a failed allocation leaves listing null, and this order
    // keeps it from being dereferenced.
    for (u32 i = 0; rc == ZK_OK && i < listing->GetCount(); ++i) {
      u32 attributes = 0;
      if (listing->GetAt(i, name, FILE_MATCH_PATH_SIZE, &attributes) != ZK_OK) continue;
      // Following these two would lead back to the same or the parent directory, and a recursive
      // walk would not end.
      if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
      bool isDir = (attributes & kAttrDirectory) != 0;
      bool wanted = false;
      if (isDir) {
        // Directories are recorded by flag alone; the pattern applies only to files.
        wanted = (flags & FILE_MATCH_DIRS) && results;
      } else {
        // A copy is upper-cased to match the upper-cased pattern, so the recorded path keeps its
        // original case. It fits because GetAt cut the name to the same size.
        char upper[FILE_MATCH_PATH_SIZE];
        std::strcpy(upper, name);
        UpperCase(upper);
        wanted = WildcardMatch(pattern, upper, WILD_MODE_EXACT) == WILD_MATCH && results;
      }
      // Skipping before the join means that an overlong path ends the walk only for an entry that
      // is needed.
      if (!wanted && !(isDir && (flags & FILE_MATCH_RECURSE))) continue;
      if (!JoinPath(current, name, joined, FILE_MATCH_PATH_SIZE)) {
        DbgPrintf("FileMatch: path too long below %s\n", current);
        rc = kPathTooLong;
        break;
      }
      if (isDir && (flags & FILE_MATCH_RECURSE)) {
        // Limits the directories waiting to be visited, not how deeply they are nested.
        if (depth == FILE_MATCH_STACK_DEPTH) {
          DbgPrintf("FileMatch: more than %lu directories pending at %s\n", FILE_MATCH_STACK_DEPTH,
                    joined);
          rc = ZK_NO_MEMORY;
          break;
        }
        // joined is overwritten by the next entry, so the stack needs its own copy.
        char* copy = CopyPath(joined);
        if (!copy) {
          rc = ZK_NO_MEMORY;
          break;
        }
        // The last directory pushed is visited first.
        stack[depth++] = copy;
      }
      if (wanted) {
        // Add copies the text, so joined can be reused. Sizes are recorded as 0 and the dates take
        // their defaults.
        rc = results->Add(joined, attributes, 0, 0);
        if (rc != ZK_OK) break;
      }
    }
    delete listing;
    // start is a local array and must not be released; any other path came from the stack and is
    // owned here.
    if (current != start) (void)zkFreeMemory(&current);  // a free: nothing to report
    current = start;
    if (rc != ZK_OK || depth == 0) break;
    current = stack[--depth];
  }

  // Runs only after an error, because a successful walk ends with an empty stack. Each remaining
  // path is a separate allocation and has to go before the stack itself.
  while (depth > 0) {
    char* pending = stack[--depth];
    DbgPrintf("\nFileMatch: Stack error, directory %s unprocessed", pending);
    (void)zkFreeMemory(&pending);  // a free: nothing to report
  }
  // Frees: nothing to report.
  (void)zkFreeMemory(&name);
  (void)zkFreeMemory(&stack);
  return rc;
}
