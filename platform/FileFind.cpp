// FindFirstFileA, FindNextFileA and FindClose over host directories.
#include "platform/Files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <numeric>
#include <string>
#include <utility>
#include <vector>

#include "platform/FilesInternal.h"

namespace platform {
namespace {

// ---- searches -------------------------------------------------------------------------

struct FindObject : Object {
  FindObject() : Object(ObjKind::Find) {}
  std::vector<WIN32_FIND_DATAA> entries;
  std::size_t next = 0;
  // The searched directory, open while the search lives: a walk opens its files next.
  std::shared_ptr<HeldDir> dir;
};

// creation: known already (else asked of the host). listedAt: st is the entry's own
// lstat, not a link's target, and the entry is that name in the open directory.
struct LISTED_AT {
  int dirfd;
  const char* name;
};
void Fill(WIN32_FIND_DATAA& d, const std::string& ansiName, const std::string& host,
          const struct stat& st, const u64* creation = nullptr,
          const LISTED_AT* listedAt = nullptr) {
  std::memset(&d, 0, sizeof d);
  d.dwFileAttributes =
      listedAt ? ListedAttributesAt(listedAt->dirfd, listedAt->name, host, st) : AttributesOf(host, st);
  u64 size = (S_ISREG(st.st_mode)) ? static_cast<u64>(st.st_size) : 0;
  d.nFileSizeHigh = static_cast<DWORD>(size >> 32);
  d.nFileSizeLow = static_cast<DWORD>(size);
  d.ftCreationTime = Split(creation ? *creation : CreationOf(host, false, st));
  d.ftLastAccessTime = Split(ToFileTime(st.st_atim));
  d.ftLastWriteTime = Split(ToFileTime(st.st_mtim));
  std::strncpy(d.cFileName, ansiName.c_str(), MAX_PATH - 1);
}

thread_local bool t_counting = false;

bool Reachable(const std::string& hostName) {
  for (unsigned char c : hostName) {
    if (c < 0x20 || c == '\\') return false;
  }
  return hostName.size() <= 255;
}

// A search shows a symbolic link to a file as that file; links to directories and
// dangling links are left out, so no tree walk leaves its tree or stops at one.
bool FollowForSearch(const std::string& host, struct stat& st) {
  if (!S_ISLNK(st.st_mode)) return true;
  struct stat target;
  if (stat(host.c_str(), &target) != 0 || S_ISDIR(target.st_mode)) return false;
  st = target;
  return true;
}

}  // namespace

CountingSearch::CountingSearch() : previous(t_counting) { t_counting = true; }
CountingSearch::~CountingSearch() { t_counting = previous; }

}  // namespace platform

using namespace platform;

HANDLE FindFirstFileA(LPCSTR pattern, LPWIN32_FIND_DATAA data) {
  if (!pattern || !data) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return INVALID_HANDLE_VALUE;
  }
  std::string full;
  if (!MakeFull(pattern, full)) return INVALID_HANDLE_VALUE;
  if (full.size() < 3 || full[1] != ':') {
    SetLastError(ERROR_BAD_PATHNAME);
    return INVALID_HANDLE_VALUE;
  }
  auto slash = full.rfind('\\');
  std::string dirPart = full.substr(0, slash + 1);
  std::string spec = full.substr(slash + 1);
  if (spec.empty()) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return INVALID_HANDLE_VALUE;
  }
  // As the names on the way (Resolve): a ":" makes no name of a file.
  if (spec.find(':') != std::string::npos) {
    SetLastError(ERROR_INVALID_NAME);
    return INVALID_HANDLE_VALUE;
  }
  Resolved dir;
  if (!Resolve(dirPart.c_str(), dir)) return INVALID_HANDLE_VALUE;
  struct stat dst;
  if (!dir.exists || stat(dir.host.c_str(), &dst) != 0 || !S_ISDIR(dst.st_mode)) {
    SetLastError(ERROR_PATH_NOT_FOUND);
    return INVALID_HANDLE_VALUE;
  }
  auto join = [&](const std::string& name) { return JoinHost(dir.host, name); };
  auto obj = std::make_shared<FindObject>();
  if (!HasWildcards(spec)) {
    std::string hostName;
    if (spec == "." || spec == "..") {
      std::string target = spec == "." ? dir.host : dir.host + "/..";
      struct stat st;
      if (dir.isRoot || stat(target.c_str(), &st) != 0) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
      }
      WIN32_FIND_DATAA d;
      Fill(d, spec, target, st);
      obj->entries.push_back(d);
    } else if (FindEntry(dir.host, spec, hostName) && Reachable(hostName)) {
      struct stat st;
      if (lstat(join(hostName).c_str(), &st) == 0 && FollowForSearch(join(hostName), st)) {
        WIN32_FIND_DATAA d;
        Fill(d, Utf8ToAnsi(hostName), join(hostName), st);
        obj->entries.push_back(d);
      }
    }
  } else {
    if (!dir.isRoot) {
      // "." and ".." come first, as Windows lists them (not at a drive's root).
      for (const char* dot : {".", ".."}) {
        if (!WildcardMatch(spec, dot)) continue;
        std::string target = std::string(dot) == "." ? dir.host : dir.host + "/..";
        struct stat st;
        if (stat(target.c_str(), &st) != 0) continue;
        WIN32_FIND_DATAA d;
        Fill(d, dot, target, st);
        obj->entries.push_back(d);
      }
    }
    DIR* dd = opendir(dir.host.c_str());
    if (!dd) {
      SetLastError(WinErrorOf(errno, true));
      return INVALID_HANDLE_VALUE;
    }
    // Each name with its type as the listing gives it, put in name order through
    // their numbers: no name moves.
    std::vector<std::string> names;
    std::vector<unsigned char> types;
    while (dirent* e = readdir(dd)) {
      std::string name = e->d_name;
      if (name == "." || name == ".." || !Reachable(name)) continue;
      names.push_back(std::move(name));
      types.push_back(e->d_type);
    }
    std::vector<std::uint32_t> order(names.size());
    std::iota(order.begin(), order.end(), 0u);
    std::sort(order.begin(), order.end(),
              [&](std::uint32_t x, std::uint32_t y) { return names[x] < names[y]; });
    obj->entries.reserve(obj->entries.size() + names.size());
    // Each entry stated by its name in the open directory: the host walks one name,
    // not the whole path.
    const int at = dirfd(dd);
    // These match every name.
    const bool all = spec == "*" || spec == "*.*";
    const bool counting = t_counting;
    // The plain files seen, in name order, for the opens that follow.
    std::vector<HeldDir::LISTED> files;
    files.reserve(names.size());
    for (const std::uint32_t i : order) {
      const std::string& name = names[i];
      const unsigned char type = types[i];
      std::string ansi = Utf8ToAnsi(name);
      if (!all && !WildcardMatch(spec, ansi)) continue;
      if (counting && (type == DT_REG || type == DT_DIR)) {
        WIN32_FIND_DATAA& d = obj->entries.emplace_back();
        std::memset(&d, 0, sizeof d);
        d.dwFileAttributes = type == DT_DIR ? FILE_ATTRIBUTE_DIRECTORY : FILE_ATTRIBUTE_NORMAL;
        std::strncpy(d.cFileName, ansi.c_str(), MAX_PATH - 1);
        continue;
      }
      struct stat st;
      u64 creation = 0;
      const std::string path = join(name);
      bool both = at >= 0 && StatxAt(at, name.c_str(), AT_SYMLINK_NOFOLLOW, &st, &creation);
      if (!both && lstat(path.c_str(), &st) != 0) continue;  // gone meanwhile
      const bool link = S_ISLNK(st.st_mode);
      if (link) both = false;  // a link shows its target's times
      if (!FollowForSearch(path, st)) continue;
      const LISTED_AT inDir{at, name.c_str()};
      Fill(obj->entries.emplace_back(), ansi, path, st, both ? &creation : nullptr,
           link ? nullptr : &inDir);
      if (!link && S_ISREG(st.st_mode)) files.push_back({name, st.st_dev, st.st_ino, st.st_mode});
    }
    // Kept only with entries to open; a failed dup leaves the lookups on the path.
    if (!obj->entries.empty() && at >= 0) {
      obj->dir = HoldDir(dir.host, fcntl(at, F_DUPFD_CLOEXEC, 0), std::move(files));
    }
    closedir(dd);
  }
  if (obj->entries.empty()) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return INVALID_HANDLE_VALUE;
  }
  *data = obj->entries[0];
  obj->next = 1;
  HANDLE h = AddHandle(obj);
  if (!h) return INVALID_HANDLE_VALUE;
  SetLastError(NO_ERROR);
  return h;
}

BOOL FindNextFileA(HANDLE search, LPWIN32_FIND_DATAA data) {
  auto f = FindHandleAs<FindObject>(search, ObjKind::Find);
  if (!f) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  if (!data) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (f->next >= f->entries.size()) {
    SetLastError(ERROR_NO_MORE_FILES);
    return FALSE;
  }
  *data = f->entries[f->next++];
  return TRUE;
}

BOOL FindClose(HANDLE search) {
  if (!RemoveHandle(search, ObjKind::Find)) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  return TRUE;
}

