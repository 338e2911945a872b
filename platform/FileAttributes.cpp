// Windows attributes of host files: read-only from the mode, hidden/system/archive kept in
// an extended attribute.
#include "platform/Files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>

#include "platform/FilesInternal.h"

namespace platform {
namespace files {

// ---- attributes -------------------------------------------------------------------

bool IsReadOnlyMode(const struct stat& st) { return (st.st_mode & 0222) == 0; }

namespace {

// The permission bits a read-only attribute gives a mode: set, no one may write;
// cleared on bits that let no one write, the owner may again.
mode_t WithReadOnly(mode_t mode, bool readOnly) {
  if (readOnly) return mode & ~static_cast<mode_t>(0222);
  return (mode & 0222) == 0 ? (mode | 0200) : mode;
}

// What the attribute holds: stored false when there is none to read.
struct KEPT_READ {
  bool stored = false;
  DWORD bits = 0;
};

KEPT_READ Parse(const char* text, ssize_t n) {
  KEPT_READ k;
  if (n > 0) {
    char z[16];
    std::memcpy(z, text, static_cast<size_t>(n));
    z[n] = 0;
    k.stored = true;
    k.bits = static_cast<DWORD>(std::strtoul(z, nullptr, 10)) & kKeptBits;
  }
  return k;
}

KEPT_READ ReadKept(const std::string& host) {
  char text[16];
  return Parse(text, lgetxattr(host.c_str(), kAttrName, text, sizeof text - 1));
}

// getxattrat's argument block (Linux 6.13 on): the value's buffer and size.
struct XATTR_ARGS {
  u64 value;
  u32 size;
  u32 flags;
};
#if defined(__NR_getxattrat)
constexpr long kGetXattrAt = __NR_getxattrat;
#elif defined(__linux__) && !defined(__alpha__)
constexpr long kGetXattrAt = 464;  // one number on every architecture from 424 on
#else
constexpr long kGetXattrAt = -1;
#endif
std::atomic<bool> noXattrAt{kGetXattrAt < 0};

// The attribute of a name in an open directory (dirfd, when not -1): the host walks
// that one name, not the whole path. A host without the call (or a filter that
// refuses it) is asked by path, as are the names it answers oddly for.
KEPT_READ ReadKeptAt(int dirfd, const char* name, const std::string& host) {
  char text[16];
  if (dirfd >= 0 && !noXattrAt.load(std::memory_order_relaxed)) {
    XATTR_ARGS a{reinterpret_cast<u64>(text), sizeof text - 1, 0};
    const long n = syscall(kGetXattrAt, dirfd, name, AT_SYMLINK_NOFOLLOW, kAttrName, &a, sizeof a);
    if (n >= 0 || (errno != ENOSYS && errno != EPERM && errno != EINVAL))
      return Parse(text, static_cast<ssize_t>(n));
    if (errno == ENOSYS) noXattrAt.store(true, std::memory_order_relaxed);
  }
  return ReadKept(host);
}

DWORD Combine(const struct stat& st, const KEPT_READ& k) {
  DWORD a = 0;
  if (S_ISDIR(st.st_mode)) a |= FILE_ATTRIBUTE_DIRECTORY;
  if (IsReadOnlyMode(st)) a |= FILE_ATTRIBUTE_READONLY;
  if (k.stored) a |= k.bits;
  else if (!S_ISDIR(st.st_mode)) a |= FILE_ATTRIBUTE_ARCHIVE;  // what a new Windows file has
  return a ? a : FILE_ATTRIBUTE_NORMAL;
}

// The attribute as a search last read it, for recent files: a copy counts a tree,
// lists each directory again and then opens each of its files and asks again. A file
// that changed since has another change time (an attribute write moves it), size or
// write time; our own writes of the attribute forget them all. Only a file whose
// change time lies before the clock's current tick is kept: a change after the read
// cannot get the same time.
class SEEN_KEPT {
 public:
  void Put(const struct stat& st, const KEPT_READ& k) {
    timespec now{};
    if (clock_gettime(CLOCK_REALTIME_COARSE, &now) != 0 || !Before(st.st_ctim, now)) return;
    std::lock_guard<std::mutex> g(lock_);
    if (!slots_) {
      // Zero pages until used: a small tree touches few of them.
      slots_ = static_cast<SLOT*>(std::calloc(kSlots, sizeof(SLOT)));
      if (!slots_) return;
      used_.store(true, std::memory_order_release);
    }
    // Two places a file can go: its own, else a stale one, else the older goes.
    SLOT* pair = slots_ + Bucket(st) * 2;
    SLOT* to = pair;
    if (!Holds(pair[0], st) && (Holds(pair[1], st) || pair[1].generation != generation_)) {
      to = pair + 1;
    } else if (!Holds(pair[0], st) && pair[0].generation == generation_) {
      pair[1] = pair[0];
    }
    *to = SLOT{generation_, k.stored ? kStored | k.bits : 0, static_cast<u64>(st.st_dev),
               static_cast<u64>(st.st_ino), Nanos(st.st_ctim), Nanos(st.st_mtim), static_cast<s64>(st.st_size)};
  }
  bool Get(const struct stat& st, KEPT_READ* k) {
    std::lock_guard<std::mutex> g(lock_);
    if (!slots_) return false;
    const SLOT* pair = slots_ + Bucket(st) * 2;
    for (int i = 0; i < 2; ++i) {
      const SLOT& s = pair[i];
      if (s.generation == generation_ && Holds(s, st) && s.ctime == Nanos(st.st_ctim) &&
          s.mtime == Nanos(st.st_mtim) && s.size == static_cast<s64>(st.st_size)) {
        k->stored = (s.kept & kStored) != 0;
        k->bits = s.kept & ~kStored;
        return true;
      }
    }
    return false;
  }
  void Forget() {
    // Nothing kept yet, nothing to forget: a copy out of a volume writes attributes
    // without ever reading one through a search.
    if (!used_.load(std::memory_order_acquire)) return;
    std::lock_guard<std::mutex> g(lock_);
    if (++generation_ == 0) {
      // Round again: no old slot may pass for a current one.
      if (slots_) std::memset(slots_, 0, kSlots * sizeof(SLOT));
      generation_ = 1;
    }
  }

 private:
  // All zero: unused (generation 0 is never current). Times in nanoseconds.
  struct SLOT {
    u32 generation;
    u32 kept;
    u64 dev;
    u64 ino;
    s64 ctime;
    s64 mtime;
    s64 size;
  };
  static constexpr size_t kSlots = 65536;
  static constexpr u32 kStored = 0x80000000u;
  static bool Holds(const SLOT& s, const struct stat& st) {
    return s.dev == static_cast<u64>(st.st_dev) && s.ino == static_cast<u64>(st.st_ino);
  }
  static s64 Nanos(const timespec& t) { return static_cast<s64>(t.tv_sec) * 1000000000 + t.tv_nsec; }
  static bool Before(const timespec& a, const timespec& b) {
    return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec < b.tv_nsec);
  }
  // By inode number: the files of one tree mostly have close numbers, so a small tree
  // touches few pages.
  static size_t Bucket(const struct stat& st) {
    return static_cast<size_t>((static_cast<u64>(st.st_ino) + static_cast<u64>(st.st_dev) * 0x9E3779B1u) %
                               (kSlots / 2));
  }
  std::mutex lock_;
  u32 generation_ = 1;
  SLOT* slots_ = nullptr;
  std::atomic<bool> used_{false};  // slots_ is there
};

SEEN_KEPT& Seen() {
  static SEEN_KEPT* seen = new SEEN_KEPT;
  return *seen;
}

std::atomic<u64> modeChanges{0};

}  // namespace

u64 ModeChanges() { return modeChanges.load(std::memory_order_relaxed); }

// Windows attributes of a host object (lstat result; links answer for themselves).
DWORD AttributesOf(const std::string& host, const struct stat& st) {
  if (S_ISLNK(st.st_mode)) return FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_REPARSE_POINT;
  return Combine(st, ReadKept(host));
}

DWORD ListedAttributesAt(int dirfd, const char* name, const std::string& host,
                         const struct stat& st) {
  if (S_ISLNK(st.st_mode)) return AttributesOf(host, st);
  KEPT_READ k;
  if (!Seen().Get(st, &k)) {
    k = ReadKeptAt(dirfd, name, host);
    Seen().Put(st, k);
  }
  return Combine(st, k);
}

// Keeps hidden/system/archive where the host can; true also when it cannot.
bool StoreKeptBits(const std::string& host, DWORD attributes) {
  Seen().Forget();
  std::string text = std::to_string(attributes & (kKeptBits | FILE_ATTRIBUTE_READONLY));
  if (lsetxattr(host.c_str(), kAttrName, text.data(), text.size(), 0) == 0) return true;
  int e = errno;
  if (e == ENOTSUP || e == EPERM) return true;  // not kept on this file system
  SetLastError(WinErrorOf(e));
  return false;
}

}  // namespace files

namespace {

bool SetReadOnly(const std::string& host, const struct stat& st, bool readOnly) {
  const mode_t mode = st.st_mode & 07777;
  const mode_t want = WithReadOnly(mode, readOnly);
  if (want == mode) return true;
  modeChanges.fetch_add(1, std::memory_order_relaxed);
  if (chmod(host.c_str(), want) != 0) {
    SetLastError(WinErrorOf(errno));
    return false;
  }
  return true;
}

}  // namespace

bool KeepsDosAttributes(const std::string& hostDir) {
  std::string probe = hostDir + "/.zkaccess-xattr-probe-" + std::to_string(getpid());
  int fd = open(probe.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  bool ok = fsetxattr(fd, kAttrName, "0", 1, 0) == 0;
  close(fd);
  unlink(probe.c_str());
  return ok;
}

}  // namespace platform

using namespace platform;

DWORD GetFileAttributesA(LPCSTR path) {
  Resolved r;
  if (!Resolve(path, r)) return INVALID_FILE_ATTRIBUTES;
  if (!r.exists) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return INVALID_FILE_ATTRIBUTES;
  }
  if (r.trailing && !r.isRoot && !S_ISDIR(r.st.st_mode)) {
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

DWORD GetFileAttributesByHandle(HANDLE file) {
  auto f = IsHostFile(file) ? FindFile(file) : nullptr;
  if (!f || !f->statKept || f->viaLink) return INVALID_FILE_ATTRIBUTES;
  if (S_ISLNK(f->kept.st_mode)) return AttributesOf(f->host, f->kept);
  // The open file itself answers: no walk of its path.
  KEPT_READ k;
  if (!Seen().Get(f->kept, &k)) {
    if (f->fd < 0) return AttributesOf(f->host, f->kept);
    char text[16];
    k = Parse(text, fgetxattr(f->fd, kAttrName, text, sizeof text - 1));
  }
  return Combine(f->kept, k);
}

namespace platform {

bool SetFileAttributesByHandle(HANDLE file, DWORD attributes) {
  auto f = FindFile(file);
  if (!f) return false;
  // The mode from the open serves while nothing can have changed it.
  mode_t fileMode = f->mode;
  const bool known = f->modeKnown && f->modeStamp == ModeChanges();
  struct stat st;
  if (!known && f->fd >= 0 && !f->isDir && !f->viaLink)
    fileMode = fstat(f->fd, &st) == 0 ? st.st_mode : 0;
  if (f->fd < 0 || f->isDir || f->viaLink || !S_ISREG(fileMode)) {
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
    Seen().Forget();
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
  const mode_t mode = fileMode & 07777;
  const mode_t want = WithReadOnly(mode, readOnly);
  if (want != mode) {
    const u64 stamp = modeChanges.fetch_add(1, std::memory_order_relaxed) + 1;
    if (fchmod(f->fd, want) != 0) {
      f->modeKnown = false;
      SetLastError(WinErrorOf(errno));
      return false;
    }
    f->modeKnown = true;
    f->mode = (fileMode & ~static_cast<mode_t>(07777)) | want;
    f->modeStamp = stamp;
  }
  return true;
}

}  // namespace platform
