// Files by path on the ZK_DRIVES letters: Windows paths and answers over POSIX calls.
#include "platform/Files.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <locale.h>
#include <wctype.h>
#include <cstring>
#include <map>
#include <mutex>
#include <vector>

#include "platform/Clock.h"
#include "platform/Config.h"
#include "platform/Internal.h"

namespace platform {
namespace {

constexpr char kAttrName[] = "user.zkaccess.attributes";
constexpr DWORD kKeptBits = FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_ARCHIVE;

// ---- names: UTF-8, as Linux keeps them ---------------------------------------------

void PutUtf8(std::string& out, char32_t u) {
  if (u < 0x80) {
    out += static_cast<char>(u);
  } else if (u < 0x800) {
    out += static_cast<char>(0xC0 | (u >> 6));
    out += static_cast<char>(0x80 | (u & 0x3F));
  } else if (u < 0x10000) {
    out += static_cast<char>(0xE0 | (u >> 12));
    out += static_cast<char>(0x80 | ((u >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (u & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (u >> 18));
    out += static_cast<char>(0x80 | ((u >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((u >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (u & 0x3F));
  }
}

// One UTF-8 character at s[i]; 0 bytes used when the sequence is not UTF-8.
std::size_t GetUtf8(const std::string& s, std::size_t i, char32_t& u) {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  std::size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
  if (len == 0 || i + len > s.size()) return 0;
  if (len == 1) {
    u = c;
    return 1;
  }
  char32_t v = c & (0x7F >> len);
  for (std::size_t k = 1; k < len; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return 0;
    v = (v << 6) | (b(i + k) & 0x3F);
  }
  static const char32_t minimum[5] = {0, 0, 0x80, 0x800, 0x10000};
  if (v < minimum[len] || v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return 0;
  u = v;
  return len;
}

// A byte that is not UTF-8 stands for itself, out of the way of every character.
constexpr char32_t kRawByte = 0x110000;

std::u32string Points(const std::string& s) {
  std::u32string out;
  for (std::size_t i = 0; i < s.size();) {
    char32_t u;
    std::size_t len = GetUtf8(s, i, u);
    if (len == 0) {
      out += kRawByte + static_cast<unsigned char>(s[i]);
      ++i;
    } else {
      out += u;
      i += len;
    }
  }
  return out;
}

// Upper case of one character by the C library's Unicode tables (ASCII alone
// when they are missing).
char32_t UpperPoint(char32_t u) {
  if (u < 0x80) return (u >= 'a' && u <= 'z') ? u - 32 : u;
  if (u >= kRawByte) return u;
  static const locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  return utf8 ? static_cast<char32_t>(towupper_l(static_cast<wint_t>(u), utf8)) : u;
}

// ---- times ------------------------------------------------------------------------

u64 ToFileTime(const struct timespec& ts) {
  s64 t = static_cast<s64>(ts.tv_sec) * 10000000 + ts.tv_nsec / 100 +
          static_cast<s64>(FILETIME_UNIX_EPOCH);
  return t < 0 ? 0 : static_cast<u64>(t);
}

FILETIME Split(u64 t) {
  FILETIME f;
  f.dwLowDateTime = static_cast<DWORD>(t);
  f.dwHighDateTime = static_cast<DWORD>(t >> 32);
  return f;
}

u64 Join(const FILETIME& f) { return (static_cast<u64>(f.dwHighDateTime) << 32) | f.dwLowDateTime; }

struct timespec ToTimespec(u64 ft) {
  s64 rel = static_cast<s64>(ft) - static_cast<s64>(FILETIME_UNIX_EPOCH);
  struct timespec ts;
  s64 sec = rel / 10000000, rem = rel % 10000000;
  if (rem < 0) {
    rem += 10000000;
    --sec;
  }
  ts.tv_sec = static_cast<time_t>(sec);
  ts.tv_nsec = static_cast<long>(rem * 100);
  return ts;
}

u32 SerialOf(dev_t dev) {
  u64 d = static_cast<u64>(dev);
  return static_cast<u32>(d ^ (d >> 32) ^ 0x5A4B0000u);
}

// Creation time: the birth time when the host keeps one, else the modification time.
u64 CreationOf(const std::string& host, bool follow, const struct stat& st) {
  struct statx sx;
  if (statx(AT_FDCWD, host.c_str(), follow ? 0 : AT_SYMLINK_NOFOLLOW, STATX_BTIME, &sx) == 0 &&
      (sx.stx_mask & STATX_BTIME)) {
    struct timespec ts {
      static_cast<time_t>(sx.stx_btime.tv_sec), static_cast<long>(sx.stx_btime.tv_nsec)
    };
    return ToFileTime(ts);
  }
  return ToFileTime(st.st_mtim);
}

// stat (fstatat's dirfd, path and flags) and the creation time in one call; false
// when statx fails.
bool StatxAt(int dirfd, const char* path, int flags, struct stat* st, u64* creation) {
  struct statx sx;
  if (statx(dirfd, path, flags, STATX_BASIC_STATS | STATX_BTIME, &sx) != 0) return false;
  if ((sx.stx_mask & STATX_BASIC_STATS) != STATX_BASIC_STATS) return false;
  std::memset(st, 0, sizeof *st);
  st->st_dev = makedev(sx.stx_dev_major, sx.stx_dev_minor);
  st->st_rdev = makedev(sx.stx_rdev_major, sx.stx_rdev_minor);
  st->st_ino = sx.stx_ino;
  st->st_mode = sx.stx_mode;
  st->st_nlink = sx.stx_nlink;
  st->st_uid = sx.stx_uid;
  st->st_gid = sx.stx_gid;
  st->st_size = static_cast<off_t>(sx.stx_size);
  st->st_blksize = sx.stx_blksize;
  st->st_blocks = static_cast<blkcnt_t>(sx.stx_blocks);
  auto ts = [](const struct statx_timestamp& t) {
    return timespec{static_cast<time_t>(t.tv_sec), static_cast<long>(t.tv_nsec)};
  };
  st->st_atim = ts(sx.stx_atime);
  st->st_mtim = ts(sx.stx_mtime);
  st->st_ctim = ts(sx.stx_ctime);
  *creation = ToFileTime((sx.stx_mask & STATX_BTIME) ? ts(sx.stx_btime) : st->st_mtim);
  return true;
}

bool StatxFd(int fd, struct stat* st, u64* creation) {
  return StatxAt(fd, "", AT_EMPTY_PATH, st, creation);
}

u64 CreationOfFd(int fd, const struct stat& st) {
  struct statx sx;
  if (statx(fd, "", AT_EMPTY_PATH, STATX_BTIME, &sx) == 0 && (sx.stx_mask & STATX_BTIME)) {
    struct timespec ts {
      static_cast<time_t>(sx.stx_btime.tv_sec), static_cast<long>(sx.stx_btime.tv_nsec)
    };
    return ToFileTime(ts);
  }
  return ToFileTime(st.st_mtim);
}

// ---- attributes -------------------------------------------------------------------

bool IsReadOnlyMode(const struct stat& st) { return (st.st_mode & 0222) == 0; }

// Windows attributes of a host object (lstat result; links answer for themselves).
DWORD AttributesOf(const std::string& host, const struct stat& st) {
  DWORD a = 0;
  if (S_ISLNK(st.st_mode)) {
    a = FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_REPARSE_POINT;
  } else {
    if (S_ISDIR(st.st_mode)) a |= FILE_ATTRIBUTE_DIRECTORY;
    if (IsReadOnlyMode(st)) a |= FILE_ATTRIBUTE_READONLY;
    char text[16];
    ssize_t n = lgetxattr(host.c_str(), kAttrName, text, sizeof text - 1);
    if (n > 0) {
      text[n] = 0;
      a |= static_cast<DWORD>(std::strtoul(text, nullptr, 10)) & kKeptBits;
    } else if (!S_ISDIR(st.st_mode)) {
      a |= FILE_ATTRIBUTE_ARCHIVE;  // what a new Windows file has
    }
  }
  return a ? a : FILE_ATTRIBUTE_NORMAL;
}

// Keeps hidden/system/archive where the host can; true also when it cannot.
bool StoreKeptBits(const std::string& host, DWORD attributes) {
  std::string text = std::to_string(attributes & (kKeptBits | FILE_ATTRIBUTE_READONLY));
  if (lsetxattr(host.c_str(), kAttrName, text.data(), text.size(), 0) == 0) return true;
  int e = errno;
  if (e == ENOTSUP || e == EPERM) return true;  // not kept on this file system
  SetLastError(WinErrorOf(e));
  return false;
}

bool SetReadOnly(const std::string& host, const struct stat& st, bool readOnly) {
  mode_t mode = st.st_mode & 07777;
  mode_t want =
      readOnly ? (mode & ~static_cast<mode_t>(0222)) : (IsReadOnlyMode(st) ? (mode | 0200) : mode);
  if (want == mode) return true;
  if (chmod(host.c_str(), want) != 0) {
    SetLastError(WinErrorOf(errno));
    return false;
  }
  return true;
}

// ---- paths ------------------------------------------------------------------------

std::vector<std::string> Components(const std::string& s) {
  std::vector<std::string> out;
  std::string cur;
  for (char c : s) {
    if (c == '\\' || c == '/') {
      if (!cur.empty()) out.push_back(cur);
      cur.clear();
    } else {
      cur += c;
    }
  }
  if (!cur.empty()) out.push_back(cur);
  return out;
}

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
bool MakeFull(const std::string& path, std::string& full) {
  if (path.empty()) {
    SetLastError(ERROR_INVALID_NAME);
    return false;
  }
  std::string p = path;
  if (p[0] == '/' && (p.size() == 1 || p[1] != '/')) {
    // A host path ("/home/me/a.txt"): on the drive whose directory holds it.
    std::string host;
    for (const auto& c : Components(AnsiToUtf8(p))) {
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
  std::replace(p.begin(), p.end(), '/', '\\');
  if (p.size() >= 2 && p[0] == '\\' && p[1] == '\\') {
    // Device and UNC names stay as they are.
    full = p;
    return true;
  }
  std::string base;  // "X:\..." the path is relative to
  std::string rest;
  if (p.size() >= 2 && p[1] == ':' && std::isalpha(static_cast<unsigned char>(p[0]))) {
    char letter = static_cast<char>(std::toupper(static_cast<unsigned char>(p[0])));
    rest = p.substr(2);
    if (rest.empty() || rest[0] != '\\') {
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
    if (p[0] == '\\') {
      base = cwd.substr(0, 3);
    } else {
      base = cwd;
    }
    rest = p;
  }
  std::vector<std::string> parts = Components(base.substr(3));
  for (const auto& c : Components(rest)) {
    if (c == ".") continue;
    if (c == "..") {
      if (!parts.empty()) parts.pop_back();  // never above the root
      continue;
    }
    parts.push_back(c);
  }
  full = base.substr(0, 3);
  for (std::size_t i = 0; i < parts.size(); ++i) full += (i ? "\\" : "") + parts[i];
  bool trailing = rest.size() > 0 && rest.back() == '\\' && !parts.empty();
  if (trailing) full += "\\";
  return true;
}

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

// The directory's times before a change, for IndexChanged.
struct stat DirStamp(const std::string& dirHost) {
  struct stat st {};
  if (stat(dirHost.c_str(), &st) != 0) st.st_ino = 0;
  return st;
}

// After the layer itself added or removed a name in a directory: when the index was
// good just before (the times of `before`), it follows and takes the new times; else
// it is dropped and read afresh at the next lookup.
void IndexChanged(const std::string& dirHost, const std::string& hostName, bool added,
                  const struct stat& before) {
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
               bool exactMissing = false, const struct stat* dirSt = nullptr,
               struct stat* found = nullptr) {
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

struct Resolved {
  std::string full;        // the full Windows path
  std::string host;        // the host path it names
  std::string parentHost;  // the host directory that holds it (== host for a root)
  std::string lastAnsi;    // its last component as given ("" for a root)
  bool isRoot = false;
  bool exists = false;
  struct stat st {};  // lstat, when it exists
  bool parentStatted = false;
  struct stat parentSt {};  // stat of parentHost, when parentStatted
};

bool ValidComponent(const std::string& c) {
  for (unsigned char ch : c) {
    if (ch < 0x20) return false;
  }
  return true;
}

std::string JoinHost(const std::string& dir, const std::string& name) {
  return dir == "/" ? "/" + name : dir + "/" + name;
}

// The full Windows form of a path, the host directory of its drive and its names.
// False with the error set.
bool SplitPath(LPCSTR path, std::string& full, std::string& driveDir,
               std::vector<std::string>& parts) {
  if (!path) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  if (!MakeFull(path, full)) return false;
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
  parts = Components(full.substr(3));
  driveDir = drive->dir;
  for (const auto& c : parts) {
    if (!ValidComponent(c)) {
      SetLastError(ERROR_INVALID_NAME);
      return false;
    }
  }
  return true;
}

// Resolves a Windows path to its host path. A missing last component is fine (its
// host name is the given name converted); a missing directory on the way is
// ERROR_PATH_NOT_FOUND. False with the error set.
bool Resolve(LPCSTR path, Resolved& r) {
  std::vector<std::string> parts;
  std::string host;
  if (!SplitPath(path, r.full, host, parts)) return false;
  const auto& join = JoinHost;
  // The exact names first, with one lstat of the whole path (and of its parent when
  // the last name is missing or differs in case): the kernel's walk of an exact path
  // succeeds exactly when the per-name walk below would take the exact name at every
  // step. Anything else goes the long way.
  if (!parts.empty()) {
    std::string parent = host;
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) parent = join(parent, AnsiToUtf8(parts[i]));
    const std::string& lastName = parts.back();
    std::string exact = join(parent, AnsiToUtf8(lastName));
    if (lstat(exact.c_str(), &r.st) == 0) {
      r.parentHost = parent;
      r.host = exact;
      r.lastAnsi = lastName;
      r.exists = true;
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
        r.host = exact;
        r.exists = false;
      }
      return true;
    }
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
}

bool IsDrivesRoot(const std::string& host) {
  for (const auto& d : GetConfig().drives) {
    if (d.dir == host) return true;
  }
  return false;
}

// ---- open files and their sharing ---------------------------------------------------

struct OpenRecord {
  u64 id;
  DWORD access;  // bit 0 read, bit 1 write
  DWORD share;
};
struct Key {
  u64 dev, ino;
  bool operator<(const Key& o) const { return dev != o.dev ? dev < o.dev : ino < o.ino; }
};

std::mutex& OpenLock() {
  static std::mutex m;
  return m;
}
std::map<Key, std::vector<OpenRecord>>& Opens() {
  static std::map<Key, std::vector<OpenRecord>> m;
  return m;
}
u64 nextOpenId = 1;

constexpr DWORD kRead = 1, kWrite = 2;

bool Conflicts(const std::vector<OpenRecord>& list, DWORD access, DWORD share) {
  for (const auto& o : list) {
    if ((access & kRead) && !(o.share & FILE_SHARE_READ)) return true;
    if ((access & kWrite) && !(o.share & FILE_SHARE_WRITE)) return true;
    if ((o.access & kRead) && !(share & FILE_SHARE_READ)) return true;
    if ((o.access & kWrite) && !(share & FILE_SHARE_WRITE)) return true;
  }
  return false;
}

// Whether an open handle keeps the file from being deleted or renamed.
bool DeleteBlocked(const struct stat& st) {
  std::lock_guard<std::mutex> g(OpenLock());
  auto it = Opens().find(Key{static_cast<u64>(st.st_dev), static_cast<u64>(st.st_ino)});
  if (it == Opens().end()) return false;
  for (const auto& o : it->second) {
    if (!(o.share & FILE_SHARE_DELETE)) return true;
  }
  return false;
}

struct FileObject : Object {
  FileObject() : Object(ObjKind::File) {}
  // Written data reaches the host's disk before the file counts as closed: a full or
  // failing disk fails the close, not some later reader.
  bool Close() override {
    if (fd < 0) return true;
    int err = 0;
    if (written && fdatasync(fd) != 0 && errno != EINVAL) err = errno;
    if (close(fd) != 0 && errno != EINTR && err == 0) err = errno;
    fd = -1;
    if (err) SetLastError(WinErrorOf(err));
    return err == 0;
  }
  ~FileObject() override {
    if (registered) {
      std::lock_guard<std::mutex> g(OpenLock());
      auto it = Opens().find(key);
      if (it != Opens().end()) {
        auto& v = it->second;
        v.erase(std::remove_if(v.begin(), v.end(), [&](const OpenRecord& o) { return o.id == id; }),
                v.end());
        if (v.empty()) Opens().erase(it);
      }
    }
    if (fd >= 0) close(fd);
    if (deleteOnClose && !host.empty()) {
      if (isDir)
        rmdir(host.c_str());
      else
        unlink(host.c_str());
    }
  }
  int fd = -1;
  std::string host;
  bool canRead = false, canWrite = false, isDir = false, deleteOnClose = false;
  bool written = false;  // since the last flush
  u64 position = 0;
  bool registered = false;
  // A read-only handle keeps what it found at open for its size and times, so that a
  // copy asks the host once per file.
  bool statKept = false;
  bool viaLink = false;  // the name opened is a symbolic link
  // The kept attribute bits the file reads as, when this handle knows them (it made
  // the file or emptied them).
  bool keptKnown = false;
  DWORD keptBits = 0;
  struct stat kept {};
  u64 keptCreation = 0;
  Key key{0, 0};
  u64 id = 0;
};

std::shared_ptr<FileObject> FindFile(HANDLE h) {
  auto f = FindHandleAs<FileObject>(h, ObjKind::File);
  if (!f) SetLastError(ERROR_INVALID_HANDLE);
  return f;
}

// ---- wildcards ----------------------------------------------------------------------

// Pattern tokens: a character, or one of these.
constexpr int kStar = -1, kDosStar = -2, kDosQm = -3, kDosDot = -4;

std::vector<int> Compile(const std::string& text) {
  std::vector<int> t;
  const std::u32string pattern = Points(text);
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    char32_t c = pattern[i];
    char32_t next = i + 1 < pattern.size() ? pattern[i + 1] : 0;
    if (c == '?')
      t.push_back(kDosQm);
    else if (c == '*')
      t.push_back(next == '.' ? kDosStar : kStar);
    else if (c == '.' && (next == '?' || next == '*' || next == 0))
      t.push_back(kDosDot);
    else
      t.push_back(static_cast<int>(UpperPoint(c)));
  }
  return t;
}

bool HasWildcards(const std::string& pattern) {
  if (pattern == "." || pattern == "..") return false;
  return pattern.find_first_of("*?") != std::string::npos ||
         (!pattern.empty() && pattern.back() == '.');
}

}  // namespace

// Windows wildcard matching without case: '*' any run; '?' one character, or none
// at a dot or the end; '*' before a dot stops at the name's last dot; a dot before a
// wildcard or at the end also matches the end of the name.
bool WildcardMatch(const std::string& pattern, const std::string& text) {
  std::vector<int> t = Compile(pattern);
  const std::u32string name = Points(text);
  const std::size_t n = name.size(), m = t.size();
  std::size_t lastDot = name.rfind(U'.');
  // ok[j][i]: tokens j.. match name i..
  std::vector<std::vector<char>> ok(m + 1, std::vector<char>(n + 1, 0));
  ok[m][n] = 1;
  for (std::size_t j = m; j-- > 0;) {
    for (std::size_t i = n + 1; i-- > 0;) {
      int tok = t[j];
      bool r = false;
      if (tok == kStar) {
        r = ok[j + 1][i] || (i < n && ok[j][i + 1]);
      } else if (tok == kDosStar) {
        bool canEat = i < n && (lastDot == std::string::npos || i < lastDot);
        r = ok[j + 1][i] || (canEat && ok[j][i + 1]);
      } else if (tok == kDosQm) {
        if (i == n || name[i] == '.')
          r = ok[j + 1][i];
        else
          r = ok[j + 1][i + 1];
      } else if (tok == kDosDot) {
        r = (i < n && name[i] == '.' && ok[j + 1][i + 1]) || (i == n && ok[j + 1][i]);
      } else {
        r = i < n && static_cast<int>(UpperPoint(name[i])) == tok && ok[j + 1][i + 1];
      }
      ok[j][i] = r;
    }
  }
  return ok[0][0] != 0;
}

std::string AnsiToUtf8(const std::string& ansi) { return ansi; }

std::string Utf8ToAnsi(const std::string& utf8) { return utf8; }

bool IsUtf8(const std::string& text) {
  for (std::size_t i = 0; i < text.size();) {
    char32_t u;
    std::size_t len = GetUtf8(text, i, u);
    if (len == 0) return false;
    i += len;
  }
  return true;
}

std::u16string AnsiToUtf16(const std::string& ansi) {
  std::u16string out;
  for (char32_t u : Points(ansi)) {
    if (u >= kRawByte) {
      out += u'?';
    } else if (u >= 0x10000) {
      out += static_cast<char16_t>(0xD800 + ((u - 0x10000) >> 10));
      out += static_cast<char16_t>(0xDC00 + ((u - 0x10000) & 0x3FF));
    } else {
      out += static_cast<char16_t>(u);
    }
  }
  return out;
}

std::string Utf16ToAnsi(const std::u16string& utf16) {
  std::string out;
  for (std::size_t i = 0; i < utf16.size(); ++i) {
    char32_t u = utf16[i];
    if (u >= 0xD800 && u < 0xDC00 && i + 1 < utf16.size() && utf16[i + 1] >= 0xDC00 &&
        utf16[i + 1] < 0xE000)
      u = 0x10000 + ((u - 0xD800) << 10) + (utf16[++i] - 0xDC00);
    else if (u >= 0xD800 && u < 0xE000)
      u = '?';
    PutUtf8(out, u);
  }
  return out;
}

bool KeepsDosAttributes(const std::string& hostDir) {
  std::string probe = hostDir + "/.zkaccess-xattr-probe-" + std::to_string(getpid());
  int fd = open(probe.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  bool ok = fsetxattr(fd, kAttrName, "0", 1, 0) == 0;
  close(fd);
  unlink(probe.c_str());
  return ok;
}

DWORD WinErrorOf(int error, bool pathContext) {
  switch (error) {
    case 0:
      return NO_ERROR;
    case ENOENT:
      return pathContext ? ERROR_PATH_NOT_FOUND : ERROR_FILE_NOT_FOUND;
    case ENOTDIR:
    case ELOOP:
      return ERROR_PATH_NOT_FOUND;
    case EACCES:
    case EPERM:
    case EISDIR:
      return ERROR_ACCESS_DENIED;
    case EEXIST:
      return ERROR_ALREADY_EXISTS;
    case ENOTEMPTY:
      return ERROR_DIR_NOT_EMPTY;
    case ENOSPC:
    case EDQUOT:
    case EFBIG:
      return ERROR_DISK_FULL;
    case EROFS:
      return ERROR_WRITE_PROTECT;
    case EBUSY:
    case ETXTBSY:
      return ERROR_SHARING_VIOLATION;
    case ENAMETOOLONG:
      return ERROR_FILENAME_EXCED_RANGE;
    case EXDEV:
      return ERROR_NOT_SAME_DEVICE;
    case EMFILE:
    case ENFILE:
      return ERROR_TOO_MANY_OPEN_FILES;
    case ENOMEM:
      return ERROR_NOT_ENOUGH_MEMORY;
    case EIO:
      return ERROR_IO_DEVICE;
    case EINVAL:
      return ERROR_INVALID_PARAMETER;
    case EBADF:
      return ERROR_INVALID_HANDLE;
    case ENOTSUP:
      return ERROR_NOT_SUPPORTED;
    case EILSEQ:
      return ERROR_INVALID_NAME;
    default:
      return ERROR_GEN_FAILURE;
  }
}

namespace {

HANDLE Publish(const std::shared_ptr<FileObject>& f, bool existed, bool viaLink,
               DWORD disposition, DWORD fileAttrs, bool wantRead, bool wantWrite,
               DWORD shareMode, DWORD flags);

// A file that is created is the name as given (see ExactTarget): one exclusive open
// of that name serves whenever the name is free and every directory on the way is
// there as given, so a tree copy creates each file without a lookup. Anything else
// (the name taken, a directory that differs in case, a trailing "\", any error) sets
// fallBack and leaves nothing changed, for the resolving open to answer as it always
// did.
HANDLE CreateExact(LPCSTR name, bool wantRead, bool wantWrite, DWORD shareMode,
                   DWORD disposition, DWORD flags, bool& fallBack) {
  fallBack = true;
  std::string full, host;
  std::vector<std::string> parts;
  DWORD error = GetLastError();
  if (!SplitPath(name, full, host, parts) || parts.empty() || full.back() == '\\') {
    SetLastError(error);
    return INVALID_HANDLE_VALUE;
  }
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) host = JoinHost(host, AnsiToUtf8(parts[i]));
  const std::string parent = host;
  host = JoinHost(host, AnsiToUtf8(parts.back()));
  const DWORD fileAttrs = flags & 0xFFFF;
  int oflags = O_CLOEXEC | O_NOCTTY | O_CREAT | O_EXCL |
               (wantWrite ? (wantRead ? O_RDWR : O_WRONLY) : O_RDONLY);
  const int fd = open(host.c_str(), oflags, (fileAttrs & FILE_ATTRIBUTE_READONLY) ? 0444 : 0666);
  if (fd < 0) return INVALID_HANDLE_VALUE;
  fallBack = false;
  IndexForget(parent);
  auto f = std::make_shared<FileObject>();
  f->fd = fd;
  f->host = host;
  f->canRead = wantRead;
  f->canWrite = wantWrite;
  return Publish(f, false, false, disposition, fileAttrs, wantRead, wantWrite, shareMode, flags);
}

HANDLE OpenResolved(LPCSTR name, bool wantRead, bool wantWrite, DWORD shareMode,
                    DWORD disposition, DWORD flags) {
  Resolved r;
  if (!Resolve(name, r)) return INVALID_HANDLE_VALUE;
  if (wantWrite || disposition != OPEN_EXISTING) ExactTarget(r);
  const DWORD fileAttrs = flags & 0xFFFF;
  if (disposition == TRUNCATE_EXISTING && !wantWrite) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return INVALID_HANDLE_VALUE;
  }
  // A trailing "\" names a directory.
  bool trailing = r.full.back() == '\\' && !r.isRoot;
  struct stat st {};
  // The lookup's lstat serves unless the name is a link.
  bool exists = r.exists && (!S_ISLNK(r.st.st_mode) ? (st = r.st, true)
                                                      : stat(r.host.c_str(), &st) == 0);
  if (r.exists && !exists) {
    // A dangling symbolic link.
    if (disposition == OPEN_EXISTING || disposition == TRUNCATE_EXISTING) {
      SetLastError(ERROR_FILE_NOT_FOUND);
      return INVALID_HANDLE_VALUE;
    }
    SetLastError(ERROR_ACCESS_DENIED);
    return INVALID_HANDLE_VALUE;
  }
  auto f = std::make_shared<FileObject>();
  f->host = r.host;
  f->canRead = wantRead;
  f->canWrite = wantWrite;
  bool existed = exists;
  if (exists) {
    if (disposition == CREATE_NEW) {
      SetLastError(ERROR_FILE_EXISTS);
      return INVALID_HANDLE_VALUE;
    }
    if (S_ISDIR(st.st_mode)) {
      if (!(flags & FILE_FLAG_BACKUP_SEMANTICS) || disposition == CREATE_ALWAYS ||
          disposition == TRUNCATE_EXISTING) {
        SetLastError(ERROR_ACCESS_DENIED);
        return INVALID_HANDLE_VALUE;
      }
      f->isDir = true;
    } else {
      if (trailing) {
        SetLastError(ERROR_INVALID_NAME);
        return INVALID_HANDLE_VALUE;
      }
      if (!S_ISREG(st.st_mode)) {
        // Devices, sockets and pipes under a drive are not files.
        SetLastError(ERROR_ACCESS_DENIED);
        return INVALID_HANDLE_VALUE;
      }
      // Windows refuses to write a read-only file, even to an administrator; so does
      // replacing a hidden or system file without saying so.
      if ((wantWrite || disposition == CREATE_ALWAYS || disposition == TRUNCATE_EXISTING) &&
          IsReadOnlyMode(st)) {
        SetLastError(ERROR_ACCESS_DENIED);
        return INVALID_HANDLE_VALUE;
      }
      if (disposition == CREATE_ALWAYS || disposition == TRUNCATE_EXISTING) {
        DWORD now = AttributesOf(r.host, r.st);
        DWORD hs = now & (FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM);
        if (hs && (fileAttrs & hs) != hs) {
          SetLastError(ERROR_ACCESS_DENIED);
          return INVALID_HANDLE_VALUE;
        }
      }
    }
    std::lock_guard<std::mutex> g(OpenLock());
    auto it = Opens().find(Key{static_cast<u64>(st.st_dev), static_cast<u64>(st.st_ino)});
    DWORD acc = (wantRead ? kRead : 0) | (wantWrite ? kWrite : 0);
    if (it != Opens().end() && Conflicts(it->second, acc, shareMode)) {
      SetLastError(ERROR_SHARING_VIOLATION);
      return INVALID_HANDLE_VALUE;
    }
  } else {
    if (disposition == OPEN_EXISTING || disposition == TRUNCATE_EXISTING) {
      SetLastError(ERROR_FILE_NOT_FOUND);
      return INVALID_HANDLE_VALUE;
    }
    if (r.isRoot || trailing) {
      SetLastError(ERROR_INVALID_NAME);
      return INVALID_HANDLE_VALUE;
    }
  }

  int oflags = O_CLOEXEC | O_NOCTTY;
  if (f->isDir) {
    oflags |= O_RDONLY | O_DIRECTORY;
  } else {
    oflags |= wantWrite ? (wantRead ? O_RDWR : O_WRONLY) : O_RDONLY;
    if (!exists) oflags |= O_CREAT | O_EXCL;
    if (exists && (disposition == CREATE_ALWAYS || disposition == TRUNCATE_EXISTING)) {
      if (!wantWrite) oflags = (oflags & ~O_ACCMODE) | O_RDWR;
      oflags |= O_TRUNC;
    }
  }
  mode_t mode = (fileAttrs & FILE_ATTRIBUTE_READONLY) ? 0444 : 0666;
  // The parent's times only matter to a name this open adds.
  const struct stat dirBefore = exists ? r.st : r.parentStatted ? r.parentSt : DirStamp(r.parentHost);
  f->fd = open(r.host.c_str(), oflags, mode);
  if (f->fd < 0) {
    int e = errno;
    SetLastError(e == EEXIST ? ERROR_FILE_EXISTS : WinErrorOf(e, !exists));
    return INVALID_HANDLE_VALUE;
  }
  if (!exists) IndexChanged(r.parentHost, NameOf(r.host), true, dirBefore);
  return Publish(f, existed, r.exists && S_ISLNK(r.st.st_mode), disposition, fileAttrs, wantRead,
                 wantWrite, shareMode, flags);
}

}  // namespace

HANDLE CreateHostFile(LPCSTR name, DWORD access, DWORD shareMode, DWORD disposition, DWORD flags) {
  if (flags & FILE_FLAG_OVERLAPPED) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return INVALID_HANDLE_VALUE;
  }
  if (disposition < CREATE_NEW || disposition > TRUNCATE_EXISTING) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return INVALID_HANDLE_VALUE;
  }
  const bool wantRead = (access & (GENERIC_READ | GENERIC_ALL | FILE_READ_DATA)) != 0;
  const bool wantWrite =
      (access & (GENERIC_WRITE | GENERIC_ALL | FILE_WRITE_DATA | FILE_APPEND_DATA)) != 0;
  if (disposition != OPEN_EXISTING && disposition != TRUNCATE_EXISTING) {
    bool fallBack = false;
    HANDLE h = CreateExact(name, wantRead, wantWrite, shareMode, disposition, flags, fallBack);
    if (!fallBack) return h;
  }
  return OpenResolved(name, wantRead, wantWrite, shareMode, disposition, flags);
}

namespace {

// The end of every successful open: the attributes of a new or replaced file, the
// open record that sharing checks read, and the handle.
HANDLE Publish(const std::shared_ptr<FileObject>& f, bool existed, bool viaLink,
               DWORD disposition, DWORD fileAttrs, bool wantRead, bool wantWrite,
               DWORD shareMode, DWORD flags) {
  if (!f->isDir && (!existed || disposition == CREATE_ALWAYS)) {
    // A new or replaced file takes the attributes asked for, with archive.
    DWORD give =
        (fileAttrs & (FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM)) | FILE_ATTRIBUTE_ARCHIVE;
    if (fileAttrs & (FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM)) {
      (void)StoreKeptBits(f->host, give);
    } else if (!existed) {
      f->keptKnown = true;
      f->keptBits = FILE_ATTRIBUTE_ARCHIVE;  // no bits stored: what a new file reads as
    } else if (fremovexattr(f->fd, kAttrName) == 0 || errno == ENODATA) {
      f->keptKnown = true;
      f->keptBits = FILE_ATTRIBUTE_ARCHIVE;
    }
  }
  struct stat now;
  u64 creation = 0;
  const bool statted = StatxFd(f->fd, &now, &creation) || fstat(f->fd, &now) == 0;
  f->viaLink = viaLink;
  if (statted && !wantWrite && !f->isDir) {
    f->statKept = true;
    f->kept = now;
    f->keptCreation = creation ? creation : CreationOfFd(f->fd, now);
  }
  if (statted) {
    std::lock_guard<std::mutex> g(OpenLock());
    f->key = Key{static_cast<u64>(now.st_dev), static_cast<u64>(now.st_ino)};
    f->id = nextOpenId++;
    Opens()[f->key].push_back(
        {f->id, static_cast<DWORD>((wantRead ? kRead : 0) | (wantWrite ? kWrite : 0)), shareMode});
    f->registered = true;
  }
  f->deleteOnClose = (flags & FILE_FLAG_DELETE_ON_CLOSE) != 0;
  HANDLE h = AddHandle(f);
  if (!h) return INVALID_HANDLE_VALUE;
  SetLastError(existed && (disposition == CREATE_ALWAYS || disposition == OPEN_ALWAYS)
                   ? ERROR_ALREADY_EXISTS
                   : NO_ERROR);
  return h;
}

}  // namespace

bool IsHostFile(HANDLE handle) { return FindHandle(handle, ObjKind::File) != nullptr; }

BOOL HostFileRead(HANDLE file, LPVOID buffer, DWORD count, LPDWORD done) {
  auto f = FindFile(file);
  if (!f) return FALSE;
  if (!f->canRead || f->isDir) {
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  if (!buffer && count) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  auto* p = static_cast<char*>(buffer);
  DWORD got = 0;
  while (got < count) {
    ssize_t n = pread(f->fd, p + got, count - got, static_cast<off_t>(f->position + got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      SetLastError(WinErrorOf(errno));
      f->position += got;
      if (done) *done = got;
      return FALSE;
    }
    if (n == 0) break;  // the end of the file: a short read succeeds
    got += static_cast<DWORD>(n);
  }
  f->position += got;
  if (done) *done = got;
  return TRUE;
}

BOOL HostFileWrite(HANDLE file, LPCVOID buffer, DWORD count, LPDWORD done) {
  auto f = FindFile(file);
  if (!f) return FALSE;
  if (!f->canWrite || f->isDir) {
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  if (!buffer && count) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  const auto* p = static_cast<const char*>(buffer);
  DWORD put = 0;
  while (put < count) {
    ssize_t n = pwrite(f->fd, p + put, count - put, static_cast<off_t>(f->position + put));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      SetLastError(n < 0 ? WinErrorOf(errno) : ERROR_DISK_FULL);
      f->position += put;
      if (done) *done = put;
      return FALSE;
    }
    put += static_cast<DWORD>(n);
  }
  f->position += put;
  if (put) f->written = true;
  if (done) *done = put;
  return TRUE;
}

bool HostFileSeek(HANDLE file, s64 distance, DWORD method, u64& result) {
  auto f = FindFile(file);
  if (!f) return false;
  s64 base;
  switch (method) {
    case FILE_BEGIN:
      base = 0;
      break;
    case FILE_CURRENT:
      base = static_cast<s64>(f->position);
      break;
    case FILE_END: {
      struct stat st;
      if (fstat(f->fd, &st) != 0) {
        SetLastError(WinErrorOf(errno));
        return false;
      }
      base = st.st_size;
      break;
    }
    default:
      SetLastError(ERROR_INVALID_PARAMETER);
      return false;
  }
  if (distance < 0 && base + distance < 0) {
    SetLastError(ERROR_NEGATIVE_SEEK);
    return false;
  }
  if (distance > 0 && base > INT64_MAX - distance) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  f->position = static_cast<u64>(base + distance);
  result = f->position;
  return true;
}

BOOL HostFileFlush(HANDLE file) {
  auto f = FindFile(file);
  if (!f) return FALSE;
  if (!f->canWrite) {
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  if (fsync(f->fd) != 0 && errno != EINVAL) {
    SetLastError(WinErrorOf(errno));
    return FALSE;
  }
  f->written = false;
  return TRUE;
}

// ---- searches -------------------------------------------------------------------------

namespace {

struct FindObject : Object {
  FindObject() : Object(ObjKind::Find) {}
  std::vector<WIN32_FIND_DATAA> entries;
  std::size_t next = 0;
};

// creation: known already (else asked of the host).
void Fill(WIN32_FIND_DATAA& d, const std::string& ansiName, const std::string& host,
          const struct stat& st, const u64* creation = nullptr) {
  std::memset(&d, 0, sizeof d);
  d.dwFileAttributes = AttributesOf(host, st);
  u64 size = (S_ISREG(st.st_mode)) ? static_cast<u64>(st.st_size) : 0;
  d.nFileSizeHigh = static_cast<DWORD>(size >> 32);
  d.nFileSizeLow = static_cast<DWORD>(size);
  d.ftCreationTime = Split(creation ? *creation : CreationOf(host, false, st));
  d.ftLastAccessTime = Split(ToFileTime(st.st_atim));
  d.ftLastWriteTime = Split(ToFileTime(st.st_mtim));
  std::strncpy(d.cFileName, ansiName.c_str(), MAX_PATH - 1);
}

bool Reachable(const std::string& hostName) {
  for (unsigned char c : hostName) {
    if (c < 0x20 || c == '\\') return false;
  }
  return hostName.size() <= 255;
}

}  // namespace
}  // namespace platform

using namespace platform;

DWORD GetFileAttributesA(LPCSTR path) {
  Resolved r;
  if (!Resolve(path, r)) return INVALID_FILE_ATTRIBUTES;
  if (!r.exists) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return INVALID_FILE_ATTRIBUTES;
  }
  if (r.full.back() == '\\' && !r.isRoot && !S_ISDIR(r.st.st_mode)) {
    SetLastError(ERROR_INVALID_NAME);
    return INVALID_FILE_ATTRIBUTES;
  }
  return AttributesOf(r.host, r.st);
}

BOOL SetFileAttributesA(LPCSTR path, DWORD attributes) {
  Resolved r;
  if (!Resolve(path, r)) return FALSE;
  if (!r.exists) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return FALSE;
  }
  // A symbolic link keeps no attributes of its own here; its target is left alone.
  if (S_ISLNK(r.st.st_mode)) return TRUE;
  if (attributes == FILE_ATTRIBUTE_NORMAL) attributes = 0;
  // Only a change is written: reading is cheaper than an inode update, and a copy
  // gives every new file the archive bit it already reads as.
  if ((AttributesOf(r.host, r.st) & kKeptBits) != (attributes & kKeptBits) &&
      !StoreKeptBits(r.host, attributes))
    return FALSE;
  return SetReadOnly(r.host, r.st, (attributes & FILE_ATTRIBUTE_READONLY) != 0) ? TRUE : FALSE;
}

DWORD GetFileSize(HANDLE file, LPDWORD sizeHigh) {
  LARGE_INTEGER s;
  if (!GetFileSizeEx(file, &s)) return INVALID_FILE_SIZE;
  if (sizeHigh) *sizeHigh = static_cast<DWORD>(static_cast<u64>(s.QuadPart) >> 32);
  SetLastError(NO_ERROR);
  return static_cast<DWORD>(s.QuadPart);
}

BOOL GetFileSizeEx(HANDLE file, PLARGE_INTEGER size) {
  if (!size) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  u64 bytes;
  if (DiskHandleSize(file, bytes)) {
    size->QuadPart = static_cast<LONGLONG>(bytes);
    return TRUE;
  }
  auto f = FindFile(file);
  if (!f) return FALSE;
  struct stat st;
  if (f->statKept) {
    st = f->kept;
  } else if (fstat(f->fd, &st) != 0) {
    SetLastError(WinErrorOf(errno));
    return FALSE;
  }
  size->QuadPart = f->isDir ? 0 : st.st_size;
  return TRUE;
}

BOOL SetEndOfFile(HANDLE file) {
  auto f = FindFile(file);
  if (!f) return FALSE;
  if (!f->canWrite || f->isDir) {
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  f->written = true;
  if (ftruncate(f->fd, static_cast<off_t>(f->position)) != 0) {
    SetLastError(WinErrorOf(errno));
    return FALSE;
  }
  return TRUE;
}

BOOL GetFileTime(HANDLE file, LPFILETIME creation, LPFILETIME lastAccess, LPFILETIME lastWrite) {
  auto f = FindFile(file);
  if (!f) return FALSE;
  if (f->statKept) {
    if (creation) *creation = Split(f->keptCreation);
    if (lastAccess) *lastAccess = Split(ToFileTime(f->kept.st_atim));
    if (lastWrite) *lastWrite = Split(ToFileTime(f->kept.st_mtim));
    return TRUE;
  }
  struct stat st;
  if (fstat(f->fd, &st) != 0) {
    SetLastError(WinErrorOf(errno));
    return FALSE;
  }
  if (creation) *creation = Split(CreationOfFd(f->fd, st));
  if (lastAccess) *lastAccess = Split(ToFileTime(st.st_atim));
  if (lastWrite) *lastWrite = Split(ToFileTime(st.st_mtim));
  return TRUE;
}

BOOL SetFileTime(HANDLE file, const FILETIME* /*creation: the host cannot set it*/,
                 const FILETIME* lastAccess, const FILETIME* lastWrite) {
  auto f = FindFile(file);
  if (!f) return FALSE;
  auto pick = [](const FILETIME* t) {
    struct timespec ts {
      0, UTIME_OMIT
    };
    if (t) {
      u64 v = Join(*t);
      if (v != 0 && v != ~0ULL) ts = ToTimespec(v);
    }
    return ts;
  };
  struct timespec times[2] = {pick(lastAccess), pick(lastWrite)};
  if (times[0].tv_nsec == UTIME_OMIT && times[1].tv_nsec == UTIME_OMIT) return TRUE;
  f->statKept = false;
  if (futimens(f->fd, times) != 0) {
    SetLastError(WinErrorOf(errno));
    return FALSE;
  }
  return TRUE;
}

BOOL GetFileInformationByHandle(HANDLE file, LPBY_HANDLE_FILE_INFORMATION info) {
  if (!info) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  auto f = FindFile(file);
  if (!f) return FALSE;
  struct stat st;
  if (fstat(f->fd, &st) != 0) {
    SetLastError(WinErrorOf(errno));
    return FALSE;
  }
  std::memset(info, 0, sizeof *info);
  info->dwFileAttributes = AttributesOf(f->host, st);
  info->ftCreationTime = Split(CreationOfFd(f->fd, st));
  info->ftLastAccessTime = Split(ToFileTime(st.st_atim));
  info->ftLastWriteTime = Split(ToFileTime(st.st_mtim));
  info->dwVolumeSerialNumber = SerialOf(st.st_dev);
  u64 size = f->isDir ? 0 : static_cast<u64>(st.st_size);
  info->nFileSizeHigh = static_cast<DWORD>(size >> 32);
  info->nFileSizeLow = static_cast<DWORD>(size);
  info->nNumberOfLinks = static_cast<DWORD>(st.st_nlink);
  info->nFileIndexHigh = static_cast<DWORD>(static_cast<u64>(st.st_ino) >> 32);
  info->nFileIndexLow = static_cast<DWORD>(st.st_ino);
  return TRUE;
}

DWORD GetFileAttributesByHandle(HANDLE file) {
  auto f = IsHostFile(file) ? FindFile(file) : nullptr;
  if (!f || !f->statKept || f->viaLink) return INVALID_FILE_ATTRIBUTES;
  return AttributesOf(f->host, f->kept);
}

namespace {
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
  Resolved dir;
  if (!Resolve(dirPart.c_str(), dir)) return INVALID_HANDLE_VALUE;
  struct stat dst;
  if (!dir.exists || stat(dir.host.c_str(), &dst) != 0 || !S_ISDIR(dst.st_mode)) {
    SetLastError(ERROR_PATH_NOT_FOUND);
    return INVALID_HANDLE_VALUE;
  }
  auto join = [&](const std::string& name) {
    return dir.host == "/" ? "/" + name : dir.host + "/" + name;
  };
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
    std::vector<std::string> names;
    while (dirent* e = readdir(dd)) {
      std::string name = e->d_name;
      if (name == "." || name == ".." || !Reachable(name)) continue;
      names.push_back(name);
    }
    closedir(dd);
    std::sort(names.begin(), names.end());
    for (const auto& name : names) {
      std::string ansi = Utf8ToAnsi(name);
      if (!WildcardMatch(spec, ansi)) continue;
      struct stat st;
      u64 creation = 0;
      const std::string path = join(name);
      bool both = StatxAt(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW, &st, &creation);
      if (!both && lstat(path.c_str(), &st) != 0) continue;  // gone meanwhile
      if (S_ISLNK(st.st_mode)) both = false;  // a link shows its target's times
      if (!FollowForSearch(path, st)) continue;
      WIN32_FIND_DATAA d;
      Fill(d, ansi, path, st, both ? &creation : nullptr);
      obj->entries.push_back(d);
    }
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

BOOL CreateDirectoryA(LPCSTR path, LPSECURITY_ATTRIBUTES) {
  Resolved r;
  if (!Resolve(path, r)) return FALSE;
  ExactTarget(r);
  if (r.exists || r.isRoot) {
    SetLastError(ERROR_ALREADY_EXISTS);
    return FALSE;
  }
  const struct stat before = DirStamp(r.parentHost);
  if (mkdir(r.host.c_str(), 0777) != 0) {
    SetLastError(WinErrorOf(errno, true));
    return FALSE;
  }
  IndexChanged(r.parentHost, NameOf(r.host), true, before);
  return TRUE;
}

BOOL RemoveDirectoryA(LPCSTR path) {
  Resolved r;
  if (!Resolve(path, r)) return FALSE;
  if (!r.exists) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return FALSE;
  }
  if (r.isRoot || IsDrivesRoot(r.host)) {
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  if (S_ISLNK(r.st.st_mode)) {
    // A link to a directory goes as a link; its target stays.
    struct stat target;
    if (stat(r.host.c_str(), &target) != 0 || !S_ISDIR(target.st_mode)) {
      SetLastError(ERROR_DIRECTORY);
      return FALSE;
    }
    const struct stat before = DirStamp(r.parentHost);
    if (unlink(r.host.c_str()) != 0) {
      SetLastError(WinErrorOf(errno));
      return FALSE;
    }
    IndexChanged(r.parentHost, NameOf(r.host), false, before);
    return TRUE;
  }
  if (!S_ISDIR(r.st.st_mode)) {
    SetLastError(ERROR_DIRECTORY);
    return FALSE;
  }
  if (IsReadOnlyMode(r.st)) {
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  if (DeleteBlocked(r.st)) {
    SetLastError(ERROR_SHARING_VIOLATION);
    return FALSE;
  }
  const struct stat before = DirStamp(r.parentHost);
  if (rmdir(r.host.c_str()) != 0) {
    int e = errno;
    SetLastError(e == EEXIST ? ERROR_DIR_NOT_EMPTY : WinErrorOf(e));
    return FALSE;
  }
  IndexChanged(r.parentHost, NameOf(r.host), false, before);
  return TRUE;
}

BOOL DeleteFileA(LPCSTR path) {
  Resolved r;
  if (!Resolve(path, r)) return FALSE;
  if (!r.exists) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return FALSE;
  }
  if (S_ISDIR(r.st.st_mode) || r.isRoot) {
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  // Windows refuses to delete a read-only file, even for an administrator.
  if (!S_ISLNK(r.st.st_mode) && IsReadOnlyMode(r.st)) {
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  if (!S_ISLNK(r.st.st_mode) && DeleteBlocked(r.st)) {
    SetLastError(ERROR_SHARING_VIOLATION);
    return FALSE;
  }
  const struct stat before = DirStamp(r.parentHost);
  if (unlink(r.host.c_str()) != 0) {
    SetLastError(WinErrorOf(errno));
    return FALSE;
  }
  IndexChanged(r.parentHost, NameOf(r.host), false, before);
  return TRUE;
}

namespace {

// Copies a regular file's data, times and attributes to a new host file (O_EXCL
// unless replace). The partial target is removed on failure.
bool CopyHostFile(const std::string& from, const std::string& to, bool replace) {
  int in = open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) {
    SetLastError(WinErrorOf(errno));
    return false;
  }
  struct stat st;
  if (fstat(in, &st) != 0 || !S_ISREG(st.st_mode)) {
    SetLastError(ERROR_ACCESS_DENIED);
    close(in);
    return false;
  }
  int out = open(to.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | (replace ? O_TRUNC : O_EXCL),
                 (st.st_mode & 0777) | 0200);
  if (out < 0) {
    int e = errno;
    SetLastError(e == EEXIST ? ERROR_FILE_EXISTS : WinErrorOf(e, true));
    close(in);
    return false;
  }
  std::vector<char> buf(1 << 20);
  bool ok = true;
  for (;;) {
    ssize_t n = read(in, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      SetLastError(WinErrorOf(errno));
      ok = false;
      break;
    }
    if (n == 0) break;
    for (ssize_t put = 0; put < n;) {
      ssize_t w = write(out, buf.data() + put, static_cast<size_t>(n - put));
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) {
        SetLastError(w < 0 ? WinErrorOf(errno) : ERROR_DISK_FULL);
        ok = false;
        break;
      }
      put += w;
    }
    if (!ok) break;
  }
  if (ok) {
    struct timespec times[2] = {st.st_atim, st.st_mtim};
    (void)futimens(out, times);
    char attr[16];
    ssize_t n = fgetxattr(in, kAttrName, attr, sizeof attr);
    if (n > 0)
      (void)fsetxattr(out, kAttrName, attr, static_cast<size_t>(n), 0);
    else
      (void)fremovexattr(out, kAttrName);
    (void)fchmod(out, st.st_mode & 07777);
  }
  if (close(out) != 0 && ok) {
    SetLastError(WinErrorOf(errno));
    ok = false;
  }
  close(in);
  if (!ok) unlink(to.c_str());
  return ok;
}

}  // namespace

BOOL MoveFileExA(LPCSTR from, LPCSTR to, DWORD flags) {
  Resolved src, dst;
  if (!Resolve(from, src)) return FALSE;
  if (!src.exists) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return FALSE;
  }
  if (src.isRoot || IsDrivesRoot(src.host)) {
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  if (!Resolve(to, dst)) return FALSE;
  if (dst.isRoot) {
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  ExactTarget(dst);
  std::string target = dst.host;
  if (dst.exists) {
    bool sameObject = dst.st.st_dev == src.st.st_dev && dst.st.st_ino == src.st.st_ino &&
                      dst.parentHost == src.parentHost;
    if (sameObject) {
      // A change of case only: the new name as given.
      target = (dst.parentHost == "/" ? "/" : dst.parentHost + "/") + AnsiToUtf8(dst.lastAnsi);
      if (target == src.host) return TRUE;
    } else if (!(flags & MOVEFILE_REPLACE_EXISTING)) {
      SetLastError(ERROR_ALREADY_EXISTS);
      return FALSE;
    } else if (S_ISDIR(dst.st.st_mode) || (!S_ISLNK(dst.st.st_mode) && IsReadOnlyMode(dst.st))) {
      SetLastError(ERROR_ACCESS_DENIED);
      return FALSE;
    }
  }
  if (!S_ISLNK(src.st.st_mode) && DeleteBlocked(src.st)) {
    SetLastError(ERROR_SHARING_VIOLATION);
    return FALSE;
  }
  bool replace = dst.exists && target == dst.host;
  const struct stat srcBefore = DirStamp(src.parentHost);
  const struct stat dstBefore = DirStamp(dst.parentHost);
  auto moved = [&] {
    IndexChanged(src.parentHost, NameOf(src.host), false, srcBefore);
    IndexChanged(dst.parentHost, NameOf(target), true,
                 src.parentHost == dst.parentHost ? DirStamp(dst.parentHost) : dstBefore);
    return TRUE;
  };
  int rc;
  if (replace) {
    rc = rename(src.host.c_str(), target.c_str());
  } else {
    rc = renameat2(AT_FDCWD, src.host.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE);
    if (rc != 0 && errno == EINVAL) {
      // No RENAME_NOREPLACE on this file system (or a directory into itself): a hard
      // link never replaces either; a directory is renamed after a last look.
      struct stat st;
      if (lstat(target.c_str(), &st) == 0) {
        errno = EEXIST;
        rc = -1;
      } else if (!S_ISDIR(src.st.st_mode) && link(src.host.c_str(), target.c_str()) == 0) {
        rc = unlink(src.host.c_str());
      } else {
        rc = rename(src.host.c_str(), target.c_str());
      }
    }
  }
  if (rc == 0) return moved();
  int e = errno;
  if (e == EXDEV) {
    if (!(flags & MOVEFILE_COPY_ALLOWED) || S_ISDIR(src.st.st_mode)) {
      SetLastError(ERROR_NOT_SAME_DEVICE);
      return FALSE;
    }
    if (S_ISLNK(src.st.st_mode)) {
      char buf[PATH_MAX];
      ssize_t n = readlink(src.host.c_str(), buf, sizeof buf - 1);
      if (n < 0) {
        SetLastError(WinErrorOf(errno));
        return FALSE;
      }
      buf[n] = 0;
      if (replace) unlink(target.c_str());
      if (symlink(buf, target.c_str()) != 0) {
        SetLastError(WinErrorOf(errno));
        return FALSE;
      }
    } else if (!CopyHostFile(src.host, target, replace)) {
      return FALSE;
    }
    if (unlink(src.host.c_str()) != 0) {
      int ue = errno;
      unlink(target.c_str());
      SetLastError(WinErrorOf(ue));
      return FALSE;
    }
    return moved();
  }
  if (e == EEXIST || e == ENOTEMPTY) {
    SetLastError(ERROR_ALREADY_EXISTS);
  } else if (e == EINVAL) {
    SetLastError(ERROR_ACCESS_DENIED);  // a directory into itself
  } else {
    SetLastError(WinErrorOf(e, true));
  }
  return FALSE;
}

BOOL MoveFileA(LPCSTR from, LPCSTR to) { return MoveFileExA(from, to, MOVEFILE_COPY_ALLOWED); }

BOOL CopyFileA(LPCSTR from, LPCSTR to, BOOL failIfExists) {
  Resolved src, dst;
  if (!Resolve(from, src)) return FALSE;
  struct stat sst;
  if (!src.exists || stat(src.host.c_str(), &sst) != 0) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return FALSE;
  }
  if (!S_ISREG(sst.st_mode)) {
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  if (!Resolve(to, dst)) return FALSE;
  if (dst.isRoot) {
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  ExactTarget(dst);
  bool replace = false;
  if (dst.exists) {
    struct stat tst;
    if (failIfExists) {
      SetLastError(ERROR_FILE_EXISTS);
      return FALSE;
    }
    if (stat(dst.host.c_str(), &tst) == 0) {
      if (tst.st_dev == sst.st_dev && tst.st_ino == sst.st_ino) {
        SetLastError(ERROR_SHARING_VIOLATION);  // the source is open while it copies
        return FALSE;
      }
      if (S_ISDIR(tst.st_mode) || IsReadOnlyMode(tst)) {
        SetLastError(ERROR_ACCESS_DENIED);
        return FALSE;
      }
      if (DeleteBlocked(tst)) {
        SetLastError(ERROR_SHARING_VIOLATION);
        return FALSE;
      }
    }
    replace = true;
  }
  const struct stat before = DirStamp(dst.parentHost);
  if (!CopyHostFile(src.host, dst.host, replace)) return FALSE;
  if (!replace) IndexChanged(dst.parentHost, NameOf(dst.host), true, before);
  return TRUE;
}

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

namespace {

// The host directory for a free-space or volume question about a root or directory.
bool VolumeDir(LPCSTR root, std::string& host) {
  std::string path;
  if (root) {
    path = root;
  } else if (!CurrentWindowsDir(path)) {
    SetLastError(ERROR_PATH_NOT_FOUND);
    return false;
  }
  Resolved r;
  if (!Resolve(path.c_str(), r)) return false;
  struct stat st;
  if (!r.exists || stat(r.host.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    SetLastError(ERROR_PATH_NOT_FOUND);
    return false;
  }
  host = r.host;
  return true;
}

}  // namespace

BOOL GetDiskFreeSpaceA(LPCSTR root, LPDWORD sectorsPerCluster, LPDWORD bytesPerSector,
                       LPDWORD freeClusters, LPDWORD totalClusters) {
  std::string host;
  if (!VolumeDir(root, host)) return FALSE;
  struct statvfs v;
  if (statvfs(host.c_str(), &v) != 0) {
    SetLastError(WinErrorOf(errno, true));
    return FALSE;
  }
  constexpr u64 kCluster = 8 * 512;
  u64 unit = v.f_frsize ? v.f_frsize : v.f_bsize;
  auto cap = [](u64 x) { return static_cast<DWORD>(x > 0xFFFFFFFFull ? 0xFFFFFFFFull : x); };
  if (sectorsPerCluster) *sectorsPerCluster = 8;
  if (bytesPerSector) *bytesPerSector = 512;
  if (freeClusters) *freeClusters = cap(static_cast<u64>(v.f_bavail) * unit / kCluster);
  if (totalClusters) *totalClusters = cap(static_cast<u64>(v.f_blocks) * unit / kCluster);
  return TRUE;
}

BOOL GetDiskFreeSpaceExA(LPCSTR directory, PULARGE_INTEGER freeToCaller, PULARGE_INTEGER total,
                         PULARGE_INTEGER totalFree) {
  std::string host;
  if (!VolumeDir(directory, host)) return FALSE;
  struct statvfs v;
  if (statvfs(host.c_str(), &v) != 0) {
    SetLastError(WinErrorOf(errno, true));
    return FALSE;
  }
  u64 unit = v.f_frsize ? v.f_frsize : v.f_bsize;
  if (freeToCaller) freeToCaller->QuadPart = static_cast<u64>(v.f_bavail) * unit;
  if (total) total->QuadPart = static_cast<u64>(v.f_blocks) * unit;
  if (totalFree) totalFree->QuadPart = static_cast<u64>(v.f_bfree) * unit;
  return TRUE;
}

BOOL GetVolumeInformationA(LPCSTR root, LPSTR volumeName, DWORD volumeNameSize,
                           LPDWORD serialNumber, LPDWORD maxComponentLength,
                           LPDWORD fileSystemFlags, LPSTR fileSystemName,
                           DWORD fileSystemNameSize) {
  // Only a drive's root ("X:\"), as Windows asks.
  std::string r = root ? root : "";
  if (root && !(r.size() == 3 && r[1] == ':' && (r[2] == '\\' || r[2] == '/'))) {
    SetLastError(ERROR_INVALID_NAME);
    return FALSE;
  }
  if (root && !HasDrive(static_cast<char>(std::toupper(static_cast<unsigned char>(r[0]))))) {
    SetLastError(ERROR_PATH_NOT_FOUND);
    return FALSE;
  }
  std::string host;
  if (!VolumeDir(root ? r.c_str() : nullptr, host)) return FALSE;
  struct stat st;
  struct statfs fs;
  if (stat(host.c_str(), &st) != 0 || statfs(host.c_str(), &fs) != 0) {
    SetLastError(WinErrorOf(errno, true));
    return FALSE;
  }
  std::string label;
  if (host != "/") label = Utf8ToAnsi(host.substr(host.rfind('/') + 1));
  if (label.size() > 32) label.resize(32);
  const char* type;
  switch (static_cast<unsigned long>(fs.f_type)) {
    case EXT4_SUPER_MAGIC:
      type = "EXT4";
      break;
    case TMPFS_MAGIC:
      type = "TMPFS";
      break;
    case BTRFS_SUPER_MAGIC:
      type = "BTRFS";
      break;
    case XFS_SUPER_MAGIC:
      type = "XFS";
      break;
    case OVERLAYFS_SUPER_MAGIC:
      type = "OVERLAYFS";
      break;
    case MSDOS_SUPER_MAGIC:
      type = "FAT";
      break;
    case NFS_SUPER_MAGIC:
      type = "NFS";
      break;
    default:
      type = "HOSTFS";
      break;
  }
  if (volumeName && volumeNameSize) {
    if (label.size() + 1 > volumeNameSize) {
      SetLastError(ERROR_INSUFFICIENT_BUFFER);
      return FALSE;
    }
    std::memcpy(volumeName, label.c_str(), label.size() + 1);
  }
  if (fileSystemName && fileSystemNameSize) {
    if (std::strlen(type) + 1 > fileSystemNameSize) {
      SetLastError(ERROR_INSUFFICIENT_BUFFER);
      return FALSE;
    }
    std::strcpy(fileSystemName, type);
  }
  if (serialNumber) *serialNumber = SerialOf(st.st_dev);
  if (maxComponentLength) *maxComponentLength = 255;
  if (fileSystemFlags) *fileSystemFlags = FILE_CASE_PRESERVED_NAMES | FILE_UNICODE_ON_DISK;
  return TRUE;
}

namespace platform {

bool GetPathIdentity(LPCSTR path, FileIdentity& out) {
  Resolved r;
  if (!Resolve(path, r)) return false;
  struct stat st;
  if (!r.exists || stat(r.host.c_str(), &st) != 0) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return false;
  }
  out.volumeSerial = SerialOf(st.st_dev);
  out.fileIndex = static_cast<u64>(st.st_ino);
  return true;
}

bool SetFileAttributesByHandle(HANDLE file, DWORD attributes) {
  auto f = FindFile(file);
  if (!f) return false;
  struct stat st;
  if (f->fd < 0 || f->isDir || f->viaLink || fstat(f->fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    SetLastError(ERROR_INVALID_HANDLE);
    return false;
  }
  if (attributes == FILE_ATTRIBUTE_NORMAL) attributes = 0;
  // The bits the name reads as (AttributesOf of a regular file).
  DWORD now = FILE_ATTRIBUTE_ARCHIVE;
  if (f->keptKnown) {
    now = f->keptBits;
  } else {
    char text[16];
    ssize_t n = fgetxattr(f->fd, kAttrName, text, sizeof text - 1);
    if (n > 0) {
      text[n] = 0;
      now = static_cast<DWORD>(std::strtoul(text, nullptr, 10)) & kKeptBits;
    }
  }
  if ((now & kKeptBits) != (attributes & kKeptBits)) {
    std::string text = std::to_string(attributes & (kKeptBits | FILE_ATTRIBUTE_READONLY));
    if (fsetxattr(f->fd, kAttrName, text.data(), text.size(), 0) == 0) {
      f->keptKnown = true;
      f->keptBits = attributes & kKeptBits;
    } else if (errno == ENOTSUP || errno == EPERM) {
      f->keptKnown = false;  // not kept on this file system
    } else {
      SetLastError(WinErrorOf(errno));
      return false;
    }
  }
  const bool readOnly = (attributes & FILE_ATTRIBUTE_READONLY) != 0;
  mode_t mode = st.st_mode & 07777;
  mode_t want =
      readOnly ? (mode & ~static_cast<mode_t>(0222)) : (IsReadOnlyMode(st) ? (mode | 0200) : mode);
  if (want != mode && fchmod(f->fd, want) != 0) {
    SetLastError(WinErrorOf(errno));
    return false;
  }
  return true;
}

bool IsSameOrInside(LPCSTR outer, LPCSTR inner) {
  Resolved o, in;
  struct stat ost;
  if (!Resolve(outer, o) || !o.exists || stat(o.host.c_str(), &ost) != 0) return false;
  std::string full;
  if (!inner || !MakeFull(inner, full)) return false;
  // The deepest existing ancestor of inner, then its real host path upwards.
  for (;;) {
    if (Resolve(full.c_str(), in) && in.exists) break;
    if (full.size() <= 3) return false;  // not even the drive's root
    if (full.back() == '\\') full.pop_back();
    auto slash = full.rfind('\\');
    if (slash == std::string::npos || slash < 2) return false;
    full = full.substr(0, slash == 2 ? 3 : slash);
  }
  char buf[PATH_MAX];
  if (!realpath(in.host.c_str(), buf)) return false;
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
