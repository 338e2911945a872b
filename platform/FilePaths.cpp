// Windows paths on the ZK_DRIVES letters: full paths, names found with or without case,
// the working directory, path identities.
#include "platform/Files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Config.h"
#include "platform/FilesInternal.h"

namespace platform {
namespace {

// ---- paths ------------------------------------------------------------------------

// The names between the separators of s, as views into it, added to parts;
// resolve: "." is dropped and ".." takes back the last name (none when there is none).
void AddComponents(std::string_view s, std::vector<std::string_view>& parts, bool resolve) {
  std::size_t i = 0;
  const std::size_t n = s.size();
  while (i < n) {
    while (i < n && (s[i] == '\\' || s[i] == '/')) ++i;
    std::size_t j = i;
    while (j < n && s[j] != '\\' && s[j] != '/') ++j;
    if (j > i) {
      std::string_view c = s.substr(i, j - i);
      if (!resolve) {
        parts.push_back(c);
      } else if (c == "..") {
        if (!parts.empty()) parts.pop_back();  // never above the root
      } else if (c != ".") {
        parts.push_back(c);
      }
    }
    i = j;
  }
}

std::vector<std::string> Components(std::string_view s) {
  std::vector<std::string_view> views;
  AddComponents(s, views, false);
  return std::vector<std::string>(views.begin(), views.end());
}

}  // namespace

namespace files {

bool CurrentWindowsDir(std::string& out) {
  char buf[PATH_MAX];
  std::string win;
  if (!getcwd(buf, sizeof buf) || !HostToWindowsPath(buf, win)) return false;
  out = Utf8ToAnsi(win);
  return true;
}

bool HasDrive(char letter) {
  for (const auto& d : GetConfig().drives) {
    if (d.letter == letter) return true;
  }
  return false;
}

// The full Windows form of a path: "X:\a\b" (a trailing "\" kept), "." and ".."
// resolved without climbing above the drive's root. False with the error set.
// parts (may be none): the names after the drive's root, when the path was made full
// from names (*split is then set); a host or UNC path leaves them to the caller.
bool FullWithParts(std::string_view path, std::string& full, std::vector<std::string>* parts,
                   bool* split) {
  if (split) *split = false;
  if (path.empty()) {
    SetLastError(ERROR_INVALID_NAME);
    return false;
  }
  const std::string_view p = path;
  if (p[0] == '/' && (p.size() == 1 || p[1] != '/')) {
    // A host path ("/home/me/a.txt"): on the drive whose directory holds it.
    std::string host;
    for (const auto& c : Components(AnsiToUtf8(std::string(p)))) {
      if (c == ".") continue;
      if (c == "..") {
        auto slash = host.rfind('/');
        host = slash == std::string::npos ? "" : host.substr(0, slash);
        continue;
      }
      host += "/" + c;
    }
    std::string win;
    if (!HostToWindowsPath(host.empty() ? "/" : host, win)) {
      SetLastError(ERROR_PATH_NOT_FOUND);
      return false;
    }
    full = Utf8ToAnsi(win);
    if (p.back() == '/' && full.back() != '\\') full += "\\";
    return true;
  }
  // "/" counts as "\" from here on.
  auto sep = [](char c) { return c == '\\' || c == '/'; };
  if (p.size() >= 2 && sep(p[0]) && sep(p[1])) {
    // Device and UNC names stay as they are.
    full.assign(p);
    std::replace(full.begin(), full.end(), '/', '\\');
    return true;
  }
  std::string base;  // "X:\..." the path is relative to
  std::string_view rest;
  if (p.size() >= 2 && p[1] == ':' && std::isalpha(static_cast<unsigned char>(p[0]))) {
    char letter = static_cast<char>(std::toupper(static_cast<unsigned char>(p[0])));
    rest = p.substr(2);
    if (rest.empty() || !sep(rest[0])) {
      // "X:name": relative to that drive's current directory (the working directory
      // when it lies on X, else X's root).
      std::string cwd;
      base = (CurrentWindowsDir(cwd) && cwd[0] == letter) ? cwd : std::string(1, letter) + ":\\";
    } else {
      base = std::string(1, letter) + ":\\";
    }
  } else {
    std::string cwd;
    if (!CurrentWindowsDir(cwd)) {
      SetLastError(ERROR_PATH_NOT_FOUND);
      return false;
    }
    if (sep(p[0])) {
      base = cwd.substr(0, 3);
    } else {
      base = cwd;
    }
    rest = p;
  }
  std::vector<std::string_view> names;
  names.reserve(16);
  AddComponents(std::string_view(base).substr(3), names, false);
  AddComponents(rest, names, true);
  std::size_t size = 4;
  for (std::string_view c : names) size += c.size() + 1;
  std::string out;
  out.reserve(size);
  out.append(base, 0, 3);
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i) out += '\\';
    out.append(names[i]);
  }
  bool trailing = rest.size() > 0 && sep(rest.back()) && !names.empty();
  if (trailing) out += '\\';
  if (parts) {
    parts->clear();
    parts->reserve(names.size());
    for (std::string_view c : names) parts->emplace_back(c);
    if (split) *split = true;
  }
  full = std::move(out);
  return true;
}

bool MakeFull(const std::string& path, std::string& full) {
  return FullWithParts(path, full, nullptr, nullptr);
}

}  // namespace files

namespace {

// Finds a directory entry by its Windows name: the exact name first, then one that
// differs only in case. The answer is the host name.
std::string UpperKey(const std::string& ansi) {
  std::string k;
  for (char32_t u : Points(ansi)) {
    if (u >= kRawByte)
      k += static_cast<char>(u - kRawByte);
    else
      PutUtf8(k, UpperPoint(u));
  }
  return k;
}

// The names of a directory by their upper-case Windows form, so that a lookup without
// case does not read the whole directory each time (a tree copy creates file after
// file in one directory). An index is good while the directory's identity, change and
// modification times stay as they were; the layer's own changes keep it up to date.
struct DirIndex {
  dev_t dev = 0;
  ino_t ino = 0;
  struct timespec mtime {
  }, ctime{};
  std::multimap<std::string, std::pair<std::string, std::string>> names;  // key -> (ansi, host)
  u64 used = 0;
};

// The directories that open searches hold, by host path; a name the layer itself
// removes or renames takes every one at or below it out.
std::mutex& HeldLock() {
  static std::mutex m;
  return m;
}
std::vector<std::weak_ptr<HeldDir>>& Helds() {
  static std::vector<std::weak_ptr<HeldDir>> v;
  return v;
}

std::shared_ptr<HeldDir> HeldFor(const std::string& dirHost) {
  std::lock_guard<std::mutex> g(HeldLock());
  for (auto it = Helds().rbegin(); it != Helds().rend(); ++it) {
    std::shared_ptr<HeldDir> h = it->lock();
    if (h && h->host == dirHost) return h;
  }
  return nullptr;
}

void DropHeldAtOrBelow(const std::string& path) {
  std::lock_guard<std::mutex> g(HeldLock());
  auto& v = Helds();
  v.erase(std::remove_if(v.begin(), v.end(),
                         [&](const std::weak_ptr<HeldDir>& w) {
                           std::shared_ptr<HeldDir> h = w.lock();
                           if (!h) return true;
                           const std::string& p = h->host;
                           return p == path || (p.size() > path.size() &&
                                                p.compare(0, path.size(), path) == 0 &&
                                                (path == "/" || p[path.size()] == '/'));
                         }),
          v.end());
}

std::mutex& IndexLock() {
  static std::mutex m;
  return m;
}
std::map<std::string, DirIndex>& Indexes() {
  static std::map<std::string, DirIndex> m;
  return m;
}
u64 indexClock = 0;
constexpr std::size_t kMaxIndexes = 32;

bool SameTime(const struct timespec& a, const struct timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

void StampIndex(DirIndex& ix, const struct stat& st) {
  ix.dev = st.st_dev;
  ix.ino = st.st_ino;
  ix.mtime = st.st_mtim;
  ix.ctime = st.st_ctim;
}

// The index of a directory, read afresh when it is missing or out of date. Null when
// the directory cannot be read. Called with IndexLock held.
// known: the directory's stat, just taken by the caller.
DirIndex* IndexOf(const std::string& dirHost, bool fresh, const struct stat* known = nullptr) {
  struct stat st;
  if (known && !fresh) {
    st = *known;
  } else if (stat(dirHost.c_str(), &st) != 0) {
    return nullptr;
  }
  auto& all = Indexes();
  auto it = all.find(dirHost);
  if (!fresh && it != all.end() && it->second.dev == st.st_dev && it->second.ino == st.st_ino &&
      SameTime(it->second.mtime, st.st_mtim) && SameTime(it->second.ctime, st.st_ctim)) {
    it->second.used = ++indexClock;
    return &it->second;
  }
  DIR* d = opendir(dirHost.c_str());
  if (!d) return nullptr;
  DirIndex ix;
  StampIndex(ix, st);
  while (dirent* e = readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    std::string a = Utf8ToAnsi(name);
    ix.names.emplace(UpperKey(a), std::make_pair(a, name));
  }
  closedir(d);
  if (it == all.end() && all.size() >= kMaxIndexes) {
    auto oldest = all.begin();
    for (auto j = all.begin(); j != all.end(); ++j) {
      if (j->second.used < oldest->second.used) oldest = j;
    }
    all.erase(oldest);
  }
  ix.used = ++indexClock;
  DirIndex& slot = all[dirHost];
  slot = std::move(ix);
  return &slot;
}

}  // namespace

namespace files {

// The directory's times before a change, for IndexChanged.
struct stat DirStamp(const std::string& dirHost) {
  struct stat st {};
  if (stat(dirHost.c_str(), &st) != 0) st.st_ino = 0;
  return st;
}

const HeldDir::LISTED* HeldDir::Listed(const std::string& name) const {
  // A walk opens the names in the order listed: the one after the last found first.
  const std::size_t after = next.load(std::memory_order_relaxed);
  if (after < files.size() && files[after].name == name) {
    next.store(after + 1, std::memory_order_relaxed);
    return &files[after];
  }
  auto it = std::lower_bound(files.begin(), files.end(), name,
                             [](const LISTED& l, const std::string& n) { return l.name < n; });
  if (it == files.end() || it->name != name) return nullptr;
  next.store(static_cast<std::size_t>(it - files.begin()) + 1, std::memory_order_relaxed);
  return &*it;
}

std::shared_ptr<HeldDir> HoldDir(const std::string& dirHost, int fd,
                                 std::vector<HeldDir::LISTED> files) {
  if (fd < 0) return nullptr;
  auto h = std::make_shared<HeldDir>();
  h->host = dirHost;
  h->fd = fd;
  h->files = std::move(files);
  std::lock_guard<std::mutex> g(HeldLock());
  auto& v = Helds();
  v.erase(std::remove_if(v.begin(), v.end(),
                         [](const std::weak_ptr<HeldDir>& w) { return w.expired(); }),
          v.end());
  v.push_back(h);
  return h;
}

// After the layer itself added or removed a name in a directory: when the index was
// good just before (the times of `before`), it follows and takes the new times; else
// it is dropped and read afresh at the next lookup.
void IndexChanged(const std::string& dirHost, const std::string& hostName, bool added,
                  const struct stat& before) {
  if (!added) DropHeldAtOrBelow(JoinHost(dirHost, hostName));
  std::lock_guard<std::mutex> g(IndexLock());
  auto it = Indexes().find(dirHost);
  if (it == Indexes().end()) return;
  struct stat st;
  const DirIndex& ix = it->second;
  if (stat(dirHost.c_str(), &st) != 0 || before.st_ino == 0 || ix.dev != before.st_dev ||
      ix.ino != before.st_ino || !SameTime(ix.mtime, before.st_mtim) ||
      !SameTime(ix.ctime, before.st_ctim)) {
    Indexes().erase(it);
    return;
  }
  std::string a = Utf8ToAnsi(hostName);
  std::string key = UpperKey(a);
  auto range = it->second.names.equal_range(key);
  for (auto j = range.first; j != range.second; ++j) {
    if (j->second.second == hostName) {
      it->second.names.erase(j);
      break;
    }
  }
  if (added) it->second.names.emplace(key, std::make_pair(a, hostName));
  StampIndex(it->second, st);
}

// After the layer created a name in a directory without reading the directory's
// times first: its index, if any, is read afresh at the next lookup.
void IndexForget(const std::string& dirHost) {
  std::lock_guard<std::mutex> g(IndexLock());
  Indexes().erase(dirHost);
}

std::string NameOf(const std::string& host) { return host.substr(host.rfind('/') + 1); }

// Finds a directory entry by its Windows name: the exact name first, then one that
// differs only in case. The answer is the host name.
// exactMissing: the caller has just seen the exact name missing; dirSt: the caller's
// fresh stat of the directory; found (may be none): the entry's lstat.
bool FindEntry(const std::string& dirHost, const std::string& ansi, std::string& hostName,
               bool exactMissing, const struct stat* dirSt, struct stat* found) {
  std::string u = AnsiToUtf8(ansi);
  struct stat st;
  std::string prefix = dirHost == "/" ? "/" : dirHost + "/";
  if (!exactMissing && lstat((prefix + u).c_str(), &st) == 0) {
    hostName = u;
    if (found) *found = st;
    return true;
  }
  std::lock_guard<std::mutex> g(IndexLock());
  for (bool fresh : {false, true}) {
    DirIndex* ix = IndexOf(dirHost, fresh, dirSt);
    if (!ix) return false;
    auto range = ix->names.equal_range(UpperKey(ansi));
    const std::string* exact = nullptr;
    const std::string* caseless = nullptr;
    for (auto j = range.first; j != range.second; ++j) {
      const std::string& host = j->second.second;
      if (j->second.first == ansi) {
        if (!exact || host < *exact) exact = &host;
      } else if (!caseless || host < *caseless) {
        caseless = &host;
      }
    }
    const std::string* pick = exact ? exact : caseless;
    if (!pick) return false;  // the index is up to date: there is no such name
    if (lstat((prefix + *pick).c_str(), &st) == 0) {
      hostName = *pick;
      if (found) *found = st;
      return true;
    }
    // Gone meanwhile: read the directory again.
  }
  return false;
}

}  // namespace files

namespace {

// As on Windows, a name holds no control character and no ":" (there it would name a
// stream of another file): a path with one names no file.
bool InvalidNameChar(unsigned char ch) { return ch < 0x20 || ch == ':'; }

bool ValidComponent(const std::string& c) {
  for (unsigned char ch : c) {
    if (InvalidNameChar(ch)) return false;
  }
  return true;
}

}  // namespace

namespace files {

std::string JoinHost(const std::string& dir, const std::string& name) {
  // In one allocation: every open, create and listed entry by path joins one.
  std::string path;
  path.reserve(dir.size() + 1 + name.size());
  if (dir != "/") path = dir;
  path += '/';
  path += name;
  return path;
}

// The full Windows form of a path, the host directory of its drive and its names.
// False with the error set.
bool SplitPath(LPCSTR path, std::string& full, std::string& driveDir,
               std::vector<std::string>& parts) {
  if (!path) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  bool split = false;
  if (!FullWithParts(path, full, &parts, &split)) return false;
  if (full.size() < 3 || full[1] != ':') {
    SetLastError(ERROR_BAD_PATHNAME);
    return false;
  }
  const DriveEntry* drive = nullptr;
  for (const auto& d : GetConfig().drives) {
    if (d.letter == full[0]) drive = &d;
  }
  if (!drive) {
    SetLastError(ERROR_PATH_NOT_FOUND);
    return false;
  }
  // The names the full path was made of are the names of its text after "X:\".
  if (!split) parts = Components(std::string_view(full).substr(3));
  driveDir = drive->dir;
  for (const auto& c : parts) {
    if (!ValidComponent(c)) {
      SetLastError(ERROR_INVALID_NAME);
      return false;
    }
  }
  return true;
}

}  // namespace files

namespace {

// The split of the last text before a full path's last name, for the thread: a walk
// resolves or creates name after name in one directory.
thread_local PARENT_SPLIT t_parentSplit;

}  // namespace

namespace files {

std::string ExactParent(const std::string& driveDir, const std::vector<std::string>& parts) {
  std::size_t size = driveDir.size() + 1;
  for (const std::string& part : parts) size += part.size() + 1;
  std::string parent;
  parent.reserve(size);
  parent = driveDir;
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    if (parent != "/") parent += '/';
    AppendHostName(parent, parts[i]);
  }
  return parent;
}

std::size_t PlainLastName(std::string_view p) {
  if (p.size() < 4 || !std::isalpha(static_cast<unsigned char>(p[0])) || p[1] != ':' ||
      (p[2] != '\\' && p[2] != '/'))
    return std::string_view::npos;
  // One pass back to the separator (p[2] at the latest).
  std::size_t at = p.size();
  for (; p[at - 1] != '\\' && p[at - 1] != '/'; --at) {
    if (InvalidNameChar(static_cast<unsigned char>(p[at - 1]))) return std::string_view::npos;
  }
  const std::string_view last = p.substr(at);
  if (last.empty() || last == "." || last == "..") return std::string_view::npos;
  return at;
}

void AppendHostName(std::string& host, std::string_view ansi) {
  if (std::all_of(ansi.begin(), ansi.end(), [](unsigned char ch) { return ch < 0x80; }))
    host += ansi;
  else
    host += AnsiToUtf8(std::string(ansi));
}

const PARENT_SPLIT* SplitParent(LPCSTR path, std::size_t& lastAt) {
  const std::string_view given(path);
  lastAt = PlainLastName(given);
  if (lastAt == std::string_view::npos) return nullptr;
  PARENT_SPLIT& kept = t_parentSplit;
  // Taken before the split: a reload meanwhile leaves an older pointer kept, which
  // only makes the next call split again.
  const Config* config = &GetConfig();
  const std::string_view dirText = given.substr(0, lastAt);
  if (kept.config == config && dirText == kept.dirText) return &kept;
  std::string full, driveDir;
  std::vector<std::string> parts;
  const DWORD error = GetLastError();
  if (!SplitPath(path, full, driveDir, parts)) {
    SetLastError(error);  // the caller's own split says why
    return nullptr;
  }
  kept.config = nullptr;
  kept.dirText.assign(dirText);
  kept.host = ExactParent(driveDir, parts);
  kept.config = config;
  return &kept;
}

// Resolves a Windows path to its host path. A missing last component is fine (its
// host name is the given name converted); a missing directory on the way is
// ERROR_PATH_NOT_FOUND. False with the error set.
bool Resolve(LPCSTR path, Resolved& r, bool mayTakeListed) {
  std::vector<std::string> parts;
  std::string host;
  std::string parent;    // the host directory of the last name, joined as given
  std::string lastName;  // the last name as given
  std::size_t lastAt = 0;
  std::string full;
  const PARENT_SPLIT* known = path ? SplitParent(path, lastAt) : nullptr;
  if (known) {
    // A plain last name: the full form ends in it, not in "\".
    r.trailing = false;
    parent = known->host;
    lastName.assign(std::string_view(path).substr(lastAt));
  } else {
    if (!SplitPath(path, full, host, parts)) return false;
    r.trailing = full.back() == '\\';
    if (!parts.empty()) {
      parent = ExactParent(host, parts);
      lastName = parts.back();
    }
  }
  const auto& join = JoinHost;
  // The exact names first, with one lstat of the whole path (and of its parent when
  // the last name is missing or differs in case): the kernel's walk of an exact path
  // succeeds exactly when the per-name walk below would take the exact name at every
  // step. Anything else goes the long way.
  if (known || !parts.empty()) {
    std::string lastHost;
    AppendHostName(lastHost, lastName);
    std::string exact = JoinHost(parent, lastHost);
    // In a directory that a search holds open, the name alone is looked up. A path
    // too long for the host stays on the long way, which answers for it.
    std::shared_ptr<HeldDir> held = exact.size() < PATH_MAX ? HeldFor(parent) : nullptr;
    const HeldDir::LISTED* seen = held && mayTakeListed ? held->Listed(lastHost) : nullptr;
    if (seen) {
      r.st = {};
      r.st.st_dev = seen->dev;
      r.st.st_ino = seen->ino;
      r.st.st_mode = seen->mode;
      r.listed = true;
    }
    if (seen || (held ? fstatat(held->fd, lastHost.c_str(), &r.st, AT_SYMLINK_NOFOLLOW) == 0
                      : lstat(exact.c_str(), &r.st) == 0)) {
      r.parentHost = std::move(parent);
      r.host = std::move(exact);
      r.lastAnsi = std::move(lastName);
      r.exists = true;
      if (held) {
        r.held = std::move(held);
        r.heldName = std::move(lastHost);
      }
      return true;
    }
    struct stat pst;
    if (stat(parent.c_str(), &pst) == 0 && S_ISDIR(pst.st_mode)) {
      std::string name;
      r.parentHost = parent;
      r.lastAnsi = lastName;
      r.parentStatted = true;
      r.parentSt = pst;
      if (FindEntry(parent, lastName, name, true, &pst, &r.st)) {
        r.host = join(parent, name);
        r.exists = true;
      } else {
        r.host = std::move(exact);
        r.exists = false;
      }
      return true;
    }
    // The long way takes the names one by one.
    if (known && !SplitPath(path, full, host, parts)) return false;
  }
  for (std::size_t i = 0; i < parts.size(); ++i) {
    bool last = i + 1 == parts.size();
    std::string name;
    struct stat found;
    if (!FindEntry(host, parts[i], name, false, nullptr, &found)) {
      if (!last) {
        SetLastError(ERROR_PATH_NOT_FOUND);
        return false;
      }
      r.parentHost = host;
      r.host = join(host, AnsiToUtf8(parts[i]));
      r.lastAnsi = parts[i];
      r.exists = false;
      return true;
    }
    if (last) {
      r.parentHost = host;
      r.host = join(host, name);
      r.lastAnsi = parts[i];
      r.st = found;
      r.exists = true;
      return true;
    }
    host = join(host, name);
    struct stat st;
    if (stat(host.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
      SetLastError(ERROR_PATH_NOT_FOUND);
      return false;
    }
  }
  r.isRoot = true;
  r.host = r.parentHost = host;
  r.exists = lstat(host.c_str(), &r.st) == 0;
  return true;
}

// A name that is written (created, replaced, made or renamed to) is the name as
// given: a Linux directory holds names that differ only in case side by side, and
// one of them is never written in place of another. Reading still takes the other.
void ExactTarget(Resolved& r) {
  if (!r.exists || r.isRoot) return;
  const std::string exact =
      (r.parentHost == "/" ? "/" : r.parentHost + "/") + AnsiToUtf8(r.lastAnsi);
  if (r.host == exact) return;
  r.host = exact;
  r.exists = false;
  r.st = {};
  r.held.reset();
}

bool IsDrivesRoot(const std::string& host) {
  for (const auto& d : GetConfig().drives) {
    if (d.dir == host) return true;
  }
  return false;
}

}  // namespace files
}  // namespace platform

using namespace platform;

DWORD GetFullPathNameA(LPCSTR path, DWORD size, LPSTR buffer, LPSTR* filePart) {
  if (!path) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  std::string full;
  if (!MakeFull(path, full)) return 0;
  if (full.size() + 1 > size || !buffer) return static_cast<DWORD>(full.size() + 1);
  std::memcpy(buffer, full.c_str(), full.size() + 1);
  if (filePart) {
    auto slash = full.rfind('\\');
    *filePart =
        (slash == std::string::npos || slash + 1 == full.size()) ? nullptr : buffer + slash + 1;
  }
  return static_cast<DWORD>(full.size());
}

DWORD GetCurrentDirectoryA(DWORD size, LPSTR buffer) {
  std::string cwd;
  if (!CurrentWindowsDir(cwd)) {
    SetLastError(ERROR_PATH_NOT_FOUND);
    return 0;
  }
  if (cwd.size() + 1 > size || !buffer) return static_cast<DWORD>(cwd.size() + 1);
  std::memcpy(buffer, cwd.c_str(), cwd.size() + 1);
  return static_cast<DWORD>(cwd.size());
}

BOOL SetCurrentDirectoryA(LPCSTR path) {
  Resolved r;
  if (!Resolve(path, r)) return FALSE;
  if (!r.exists) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return FALSE;
  }
  if (chdir(r.host.c_str()) != 0) {
    SetLastError(errno == ENOTDIR ? ERROR_DIRECTORY : WinErrorOf(errno, true));
    return FALSE;
  }
  return TRUE;
}

namespace platform {

// The identity of path's file; exact takes its last name as a write takes it, not
// as the case-blind lookup finds it.
static bool IdentityOf(LPCSTR path, bool exact, FileIdentity& out) {
  Resolved r;
  if (!Resolve(path, r)) return false;
  if (exact) ExactTarget(r);
  struct stat st;
  if (!r.exists || stat(r.host.c_str(), &st) != 0) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return false;
  }
  out.volumeSerial = SerialOf(st.st_dev);
  out.fileIndex = static_cast<u64>(st.st_ino);
  return true;
}

bool GetPathIdentity(LPCSTR path, FileIdentity& out) { return IdentityOf(path, false, out); }

bool GetTargetIdentity(LPCSTR path, FileIdentity& out) { return IdentityOf(path, true, out); }

bool IsSameOrInside(LPCSTR outer, LPCSTR inner) {
  Resolved o, in;
  struct stat ost;
  if (!Resolve(outer, o) || !o.exists || stat(o.host.c_str(), &ost) != 0) return false;
  std::string full;
  if (!inner || !MakeFull(inner, full)) return false;
  // The deepest existing ancestor of inner, then its real host path upwards. Inner
  // itself is the name a directory made there gets: a case variant of an existing
  // one is a new directory beside it, in the directory that holds both.
  std::string start;
  for (bool first = true;; first = false) {
    if (Resolve(full.c_str(), in)) {
      if (first) ExactTarget(in);
      if (in.exists) break;
      if (first && !in.isRoot) {
        start = in.parentHost;
        break;
      }
    }
    if (full.size() <= 3) return false;  // not even the drive's root
    if (full.back() == '\\') full.pop_back();
    auto slash = full.rfind('\\');
    if (slash == std::string::npos || slash < 2) return false;
    full = full.substr(0, slash == 2 ? 3 : slash);
  }
  char buf[PATH_MAX];
  if (!realpath(start.empty() ? in.host.c_str() : start.c_str(), buf)) return false;
  std::string p = buf;
  for (;;) {
    struct stat st;
    if (stat(p.c_str(), &st) == 0 && st.st_dev == ost.st_dev && st.st_ino == ost.st_ino)
      return true;
    if (p == "/") return false;
    auto slash = p.rfind('/');
    p = slash == 0 ? "/" : p.substr(0, slash);
  }
}

}  // namespace platform
