// The list command: rows of files and directories with dates, sizes, attributes,
// CRC-32 and short names, recursively, with a totals line.
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "app/CommandApp.h"
#include "app/Crc32.h"
#include "app/Parsing.h"
#include "engine/fileaccess/FileAccess.h"

namespace {

constexpr u32 kCrcPolynomial = 0x04C11DB7;
constexpr u32 kReadBufferBytes = 1048576;
constexpr u32 kCrcPiece = 65536;
constexpr u32 kMaxPending = 2047;
// A row's path and a pending subdirectory's: as long as a host path may be, or longer
// where the target takes it (an ext2 volume counts its own bytes).
constexpr u32 kPathBytes = FE_PATH_BUFFER;
constexpr u32 kDirectoryAttribute = 0x10;
constexpr u64 kDirectorySize = ~0ULL;

bool HasWildcards(const char* s) { return std::strpbrk(s, "*?") != nullptr; }

bool IsSeparator(char c) { return c == '\\' || c == '/'; }

// The separator the user's path uses: "/" for a plain host path or one typed with
// "/" alone, else "\".
char SeparatorOf(const std::string& path, PART_INFO* pi) {
  if (path.find('\\') != std::string::npos) return '\\';
  if (path.find('/') != std::string::npos) return '/';
  return !pi && path.find(':') == std::string::npos ? '/' : '\\';
}

// A subdirectory waiting to be listed.
struct PENDING_DIR {
  std::string relative;   // its path below the base directory, with a final separator
  std::string prefix;     // base directory and the subdirectory that holds it
  std::string name;
  std::string shortName;
  LIST_RECORD record;
};

void FillRecord(LIST_RECORD* r, const FILE_FIND_INFO& info) {
  r->modificationTime = info.modificationTime;
  r->creationTime = info.creationTime;
  r->accessTime = info.lastAccessTime;
  r->attributes = info.attributes;
  r->isFile = (info.attributes & kDirectoryAttribute) ? 0 : 1;
  r->size = r->isFile ? info.size : kDirectorySize;
  r->crc = 0;
  r->crcKnown = 0;
  r->special = info.special;
  r->fault = r->isFile ? info.fault : 0;
}

// A search path in the form the engine splits: a partition's at "\".
std::string SearchedForm(const char* path, PART_INFO* pi) {
  std::string searched = path;
  if (pi)
    for (char& c : searched)
      if (c == '/') c = '\\';
  return searched;
}

}  // namespace

bool FindsEntry(const char* path, PART_INFO* pi, u32 flags) {
  FILE_BASE* search = nullptr;
  FILE_FIND_INFO info;
  const std::string searched = SearchedForm(path, pi);
  bool found = false;
  u32 rc = zkFileFindFirst(searched.c_str(), pi, &search, &info, flags, 0xFFFFFFFF);
  while (rc == ZK_OK && !found) {
    const char* name = info.name[0] ? info.name : info.shortName;
    found = std::strcmp(name, ".") != 0 && std::strcmp(name, "..") != 0;
    if (!found) rc = zkFileFindNext(search, &info);
  }
  zkFileFindClose(&search);
  return found;
}

u32 COMMAND_APP::ListFile(LIST_RECORD* r, const char* fullPath, PART_INFO* partition) {
  // Its listed size is not one the file has: named with its error in place of a row.
  if (r->fault) {
    return ErrorMessage(r->fault, "Unable to read \"%s\": its size is past what its file system can address",
                        fullPath);
  }
  u32 result = ZK_OK;
  if (showCrc && r->isFile && !r->special) {
    FILE_BASE* file = nullptr;
    u32 rc = zkFileOpen(&file, fullPath, 0x1002 | destFlags, partition, nullptr, 0);
    if (rc != ZK_OK) {
      ErrorMessage(rc, "Unable to open \"%s\"", fullPath);
      if (stopOnError) return rc;
      result = rc;
    } else {
      if (!listBuffer) listBuffer = new (std::nothrow) u8[kReadBufferBytes];
      if (!crc) crc = new (std::nothrow) CRC32(kCrcPolynomial);
      if (!listBuffer || !crc) {
        (void)zkFileClose(file, 0, nullptr);  // read only: nothing to write back
        ErrorMessage(ZK_NO_MEMORY, "Not enough memory to compute the CRC of \"%s\"", fullPath);
        if (stopOnError) return ZK_NO_MEMORY;
        result = ZK_NO_MEMORY;
      } else {
        u32 value = 0;
        u64 total = 0;
        u32 reads = 0;
        bool failed = false;
        for (;;) {
          u32 got = 0;
          u32 e = file->Read(listBuffer, kReadBufferBytes, &got);
          if (e != ZK_OK && e != ZK_FILE_SHORT_READ) {
            ErrorMessage(e, "Error reading file \"%s\"", fullPath);
            result = e;
            failed = true;
            break;
          }
          if (got == 0) break;
          total += got;
          if (++reads >= 2) PrintListProgress(r->name, r->size, total, nullptr);
          for (u32 at = 0; at < got; at += kCrcPiece) {
            u32 n = got - at < kCrcPiece ? got - at : kCrcPiece;
            value = crc->Update(listBuffer + at, n, value);
          }
          u32 abort = CheckAbort();
          if (abort != ZK_OK) {
            result = abort;
            failed = true;
            break;
          }
          if (e == ZK_FILE_SHORT_READ) break;
        }
        (void)zkFileClose(file, 0, nullptr);  // read only: nothing to write back
        // The CRC is of what the file holds, also when the directory's size of it
        // disagrees (NTFS keeps it in more than one place): the row stays listed.
        if (!failed) {
          r->crc = value;
          r->crcKnown = 1;
        }
      }
    }
  }
  PrintListRow(r);
  return result;
}

u32 COMMAND_APP::CmdList(const char* argument) {
  char typed[FE_LINE_CHARS + 1];
  const char* arg = UnquotedArgument(argument, typed, sizeof typed);
  if (!arg || !*arg) return ErrorMessage(ZK_BAD_PARAMETER, "%s", "No file/directory specified");
  u32 rc = InitEngine(true);
  if (rc != ZK_OK) return rc;
  PART_INFO* pi = nullptr;
  char resolved[FE_PATH_BUFFER];
  rc = ResolveArgument(arg, destFlags, &pi, resolved);
  if (rc != ZK_OK) return rc;
  SetExcludePartition(pi);

  ResetListTotals();
  if (showCrc && !crc) crc = new (std::nothrow) CRC32(kCrcPolynomial);

  const std::string path = resolved;
  const char sep = SeparatorOf(path, pi);
  // The pattern is split off as copy splits it: at the last "\" or "/", or after
  // the drive.
  std::string base = path;
  std::string pattern;
  const char* last = LastPathElement(resolved);
  const bool typedPattern = HasWildcards(last);
  if (typedPattern) {
    pattern = last;
    base.assign(resolved, static_cast<size_t>(last - resolved));
    if (base.empty()) base = std::string(".") + sep;
  }

  FILE_BASE* search = nullptr;
  FILE_FIND_INFO info;
  std::string searchPath;
  auto findFirst = [&](const std::string& p) {
    zkFileFindClose(&search);
    searchPath = p;
    // A path typed with "/" (as the other commands take it on ext2) is shown as typed.
    const std::string searched = SearchedForm(p.c_str(), pi);
    return zkFileFindFirst(searched.c_str(), pi, &search, &info, destFlags, 0xFFFFFFFF);
  };
  auto emptyDirectory = [&](const std::string& dir) {
    PrintLine("Directory \"%s\" is empty", dir.c_str());
    return ZK_OK;
  };
  auto noMatch = [&](u32 failed) -> u32 {
    const u32 dir = zkFileIsDirectory(base.c_str(), pi, destFlags);
    // A volume the engine refuses is said to be one, not to hold no match.
    if (dir == ZK_VERSION) return ErrorMessage(dir, "Unable to access %s", resolved);
    if (dir != ZK_OK) {
      return ErrorMessage(ZK_BAD_ENTRY_NAME, "No files match (%s)", resolved);
    }
    // A directory that is there but cannot be read is not an empty one.
    if (failed != ZK_AT_END && failed != ZK_FILE_NOT_FOUND)
      return ErrorMessage(failed, "Unable to read directory \"%s\"", base.c_str());
    // A pattern that misses every entry of a directory that holds some matches nothing:
    // only a directory that holds nothing is empty.
    if (typedPattern && FindsEntry((base + "*").c_str(), pi, destFlags))
      return ErrorMessage(ZK_BAD_ENTRY_NAME, "No files match (%s)", resolved);
    return emptyDirectory(base);
  };

  if (!pattern.empty()) {
    if (recursive) {
      rc = findFirst(base + "*");
      if (rc == ZK_AT_END || rc == ZK_FILE_NOT_FOUND) {
        zkFileFindClose(&search);
        return emptyDirectory(base);
      }
      if (rc != ZK_OK) {
        zkFileFindClose(&search);
        if (rc == ZK_VERSION) return ErrorMessage(rc, "Unable to access %s", resolved);
        return ErrorMessage(ZK_BAD_ENTRY_NAME, "Cannot access path (%s)", searchPath.c_str());
      }
    } else {
      rc = findFirst(path);
      if (rc != ZK_OK) {
        zkFileFindClose(&search);
        return noMatch(rc);
      }
    }
  } else {
    bool firstTry = true;
    if (!path.empty() && IsSeparator(path.back())) {
      pattern = "*";
      firstTry = false;
      rc = findFirst(path + "*");
    } else {
      rc = findFirst(path);
    }
    if (rc != ZK_OK && firstTry) {
      firstTry = false;
      pattern = "*";
      if (path.size() == 2 && path.back() == ':') {   // a drive alone
        rc = findFirst(path + "*");
      } else {
        rc = findFirst(path + sep + "*");
        base += sep;
      }
    }
    if (rc != ZK_OK) {
      zkFileFindClose(&search);
      return noMatch(rc);
    }
    if (firstTry) {
      // The path named one entry.
      LIST_RECORD one;
      FillRecord(&one, info);
      zkFileFindClose(&search);
      if (one.isFile) {
        std::string shortName = info.shortName;
        one.prefix = "";
        one.name = resolved;
        one.shortName = shortName.c_str();
        return ListFile(&one, resolved, pi);
      }
      base = path + sep;
      pattern = "*";
      rc = findFirst(base + "*");
      if (rc == ZK_AT_END || rc == ZK_FILE_NOT_FOUND) {
        zkFileFindClose(&search);
        return emptyDirectory(path);
      }
      if (rc != ZK_OK) {
        zkFileFindClose(&search);
        return ErrorMessage(rc, "Unable to read directory \"%s\"", resolved);
      }
    }
  }

  PrintLine("Listing: %s", searchPath.c_str());
  PrintListRow(nullptr);

  u32 result = ZK_OK;
  auto keep = [&result](u32 code) {
    if (result == ZK_OK) result = code;
  };
  std::vector<PENDING_DIR> pending;
  std::string sub;   // current subdirectory below the base, with a final separator
  bool stop = false;
  bool matched = false;   // an entry's name matched the pattern, excluded or not
  bool sawEntry = false;
  while (!stop) {
    const char* name = info.name[0] ? info.name : info.shortName;
    if (std::strcmp(name, ".") != 0 && std::strcmp(name, "..") != 0) {
      sawEntry = true;
      if (!matched) matched = WildcardMatchName(name, pattern.c_str());
      std::string full = base + sub + name;
      u32 prefixLength = 0;
      NamePartAndPrefix(full.c_str(), &prefixLength);
      if (zkFileIsUnsafeEntryName(name)) {
        // Listed as it is, but joined to its directory such a name would reach another
        // file: it is neither entered nor opened for its CRC.
        LIST_RECORD r;
        FillRecord(&r, info);
        const std::string prefix = base + sub;
        const std::string shortName = info.shortName;
        r.prefix = prefix.c_str();
        r.name = name;
        r.shortName = shortName.c_str();
        if (!r.isFile || (WildcardMatchName(name, pattern.c_str()) &&
                          !IsFileExcluded(full.c_str(), r.attributes, prefixLength))) {
          PrintListRow(&r);
          if (r.isFile && showCrc) {
            keep(ErrorMessage(ZK_BAD_ENTRY_NAME, "Refusing directory entry \"%s%s%s\"", base.c_str(),
                              sub.c_str(), name));
            if (stopOnError) break;
          }
        }
      } else if (full.size() + 3 > kPathBytes && zkFilePathTooLong(full.c_str(), pi, destFlags)) {
        u32 e = ErrorMessage(ZK_BAD_ENTRY_NAME, "Path/File Name \"%s%s%s\" length is too long",
                             base.c_str(), sub.c_str(), name);
        keep(e);
        if (stopOnError) break;
      } else {
        LIST_RECORD r;
        FillRecord(&r, info);
        std::string prefix = base + sub;
        std::string shortName = info.shortName;
        r.prefix = prefix.c_str();
        r.name = name;
        r.shortName = shortName.c_str();
        if (r.isFile) {
          if (WildcardMatchName(name, pattern.c_str()) &&
              !IsFileExcluded(full.c_str(), r.attributes, prefixLength)) {
            u32 e = ListFile(&r, full.c_str(), pi);
            if (e != ZK_OK) {
              keep(e);
              if (stopOnError) break;
            }
          }
        } else if (recursive) {
          if (IsDirExcluded(full.c_str(), prefixLength)) {
            PrintLine("Excluding directory %s", full.c_str());
          } else if (pending.size() >= kMaxPending) {
            if (result == ZK_OK) {
              keep(ErrorMessage(ZK_BAD_ENTRY_NAME, "%s", "Too many sub-directories encountered"));
              if (stopOnError) break;
            }
          } else if (full.size() + 2 > kPathBytes && zkFilePathTooLong(full.c_str(), pi, destFlags)) {
            if (result == ZK_OK) {
              keep(ErrorMessage(ZK_BAD_ENTRY_NAME, "%s", "Sub directory names are too long"));
              if (stopOnError) break;
            }
          } else {
            PENDING_DIR d;
            d.relative = sub + name + sep;
            d.prefix = prefix;
            d.name = name;
            d.shortName = shortName;
            d.record = r;
            pending.push_back(std::move(d));
          }
        } else if (WildcardMatchName(name, pattern.c_str()) &&
                   !IsFileExcluded(full.c_str(), r.attributes, prefixLength)) {
          PrintListRow(&r);
        }
      }
    }
    u32 abort = CheckAbort();
    if (abort != ZK_OK) {
      keep(abort);
      break;
    }
    rc = zkFileFindNext(search, &info);
    if (rc == ZK_OK) continue;
    if (rc != ZK_AT_END) {
      // The entries before a damaged part of the directory are listed; the damage
      // is named.
      keep(ErrorMessage(rc, "Unable to read directory \"%s\"", (base + sub).c_str()));
      if (stopOnError) break;
    }
    zkFileFindClose(&search);
    // Last found, first listed; a subdirectory that cannot be searched is passed over.
    for (;;) {
      if (pending.empty()) {
        stop = true;
        break;
      }
      PENDING_DIR d = std::move(pending.back());
      pending.pop_back();
      if (WildcardMatchName(d.name.c_str(), pattern.c_str())) {
        d.record.prefix = d.prefix.c_str();
        d.record.name = d.name.c_str();
        d.record.shortName = d.shortName.c_str();
        PrintListRow(&d.record);
      }
      sub = d.relative;
      const u32 found = findFirst(base + sub + "*");
      if (found == ZK_OK) break;
      zkFileFindClose(&search);
      if (found == ZK_AT_END || found == ZK_FILE_NOT_FOUND) continue;
      // A subdirectory that cannot be searched is named, never passed over in silence.
      const std::string dir = (base + sub).substr(0, base.size() + sub.size() - 1);
      if (zkFilePathTooLong(dir.c_str(), pi, destFlags)) {
        keep(ErrorMessage(ZK_BAD_ENTRY_NAME, "Path/File Name \"%s\" length is too long", dir.c_str()));
      } else {
        keep(ErrorMessage(found, "Unable to read directory \"%s\"", dir.c_str()));
      }
      if (stopOnError) {
        stop = true;
        break;
      }
    }
  }
  zkFileFindClose(&search);
  PrintListTotals();
  // Entries were there (a recursive walk searched them all), the pattern matched none.
  if (typedPattern && sawEntry && !matched && result == ZK_OK)
    keep(ErrorMessage(ZK_BAD_ENTRY_NAME, "No files match (%s)", resolved));
  return result;
}
