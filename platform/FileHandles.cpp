// Open host files: CreateHostFile, sharing between handles, reads, writes, seeks, sizes.
#include "platform/Files.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/utsname.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/Config.h"
#include "platform/FilesInternal.h"

namespace platform {
namespace files {

// ---- open files and their sharing ---------------------------------------------------

std::mutex& OpenLock() {
  static std::mutex m;
  return m;
}
OpenRecords& Opens() {
  static OpenRecords m;
  return m;
}

}  // namespace files

namespace {

constexpr DWORD kRead = 1, kWrite = 2;

// Whether an open with this access and sharing conflicts with the file's open records
// (OpenLock held).
bool Conflicts(const Key& key, DWORD access, DWORD share) {
  const auto [first, end] = Opens().equal_range(key);
  for (auto it = first; it != end; ++it) {
    const OpenRecord& o = it->second;
    if ((access & kRead) && !(o.share & FILE_SHARE_READ)) return true;
    if ((access & kWrite) && !(o.share & FILE_SHARE_WRITE)) return true;
    if ((o.access & kRead) && !(share & FILE_SHARE_READ)) return true;
    if ((o.access & kWrite) && !(share & FILE_SHARE_WRITE)) return true;
  }
  return false;
}

}  // namespace

namespace files {

// Whether an open handle keeps the file from being deleted or renamed.
bool DeleteBlocked(const struct stat& st) {
  std::lock_guard<std::mutex> g(OpenLock());
  const auto [first, end] =
      Opens().equal_range(Key{static_cast<u64>(st.st_dev), static_cast<u64>(st.st_ino)});
  for (auto it = first; it != end; ++it) {
    if (!(it->second.share & FILE_SHARE_DELETE)) return true;
  }
  return false;
}

std::shared_ptr<FileObject> FindFile(HANDLE h) {
  auto f = FindHandleAs<FileObject>(h, ObjKind::File);
  if (!f) SetLastError(ERROR_INVALID_HANDLE);
  return f;
}

}  // namespace files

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

// taken: the open file's own stat and creation time, when the caller has them.
struct TAKEN_STAT {
  struct stat st;
  u64 creation;
};
HANDLE Publish(const std::shared_ptr<FileObject>& f, bool existed, bool viaLink,
               DWORD disposition, DWORD fileAttrs, bool wantRead, bool wantWrite,
               DWORD shareMode, DWORD flags, const TAKEN_STAT* taken = nullptr);

// A file that is created is the name as given (see ExactTarget): one exclusive open
// of that name serves whenever the name is free and every directory on the way is
// there as given, so a tree copy creates each file without a lookup. Anything else
// (the name taken, a directory that differs in case, a trailing "\", any error) sets
// fallBack and leaves nothing changed, for the resolving open to answer as it always
// did.
HANDLE OpenExact(std::string& host, const std::string& parent, bool wantRead, bool wantWrite,
                 DWORD shareMode, DWORD disposition, DWORD flags, bool& fallBack);

// A file that is created is the name as given (see ExactTarget): one exclusive open
// of that name serves whenever the name is free and every directory on the way is
// there as given, so a tree copy creates each file without a lookup. Anything else
// (the name taken, a directory that differs in case, a trailing "\", any error) sets
// fallBack and leaves nothing changed, for the resolving open to answer as it always
// did.
HANDLE CreateExact(LPCSTR name, bool wantRead, bool wantWrite, DWORD shareMode,
                   DWORD disposition, DWORD flags, bool& fallBack) {
  fallBack = true;
  std::string last;
  std::size_t lastAt = 0;
  // A tree copy creates file after file in one directory: its split is kept.
  if (const PARENT_SPLIT* known = SplitParent(name, lastAt)) {
    AppendHostName(last, std::string_view(name).substr(lastAt));
    std::string host = JoinHost(known->host, last);
    // The kept split stays as it is until OpenExact is done with the parent.
    return OpenExact(host, known->host, wantRead, wantWrite, shareMode, disposition, flags,
                     fallBack);
  }
  std::string full, driveDir;
  std::vector<std::string> parts;
  DWORD error = GetLastError();
  if (!SplitPath(name, full, driveDir, parts) || parts.empty() || full.back() == '\\') {
    SetLastError(error);
    return INVALID_HANDLE_VALUE;
  }
  const std::string parent = ExactParent(driveDir, parts);
  AppendHostName(last, parts.back());
  std::string host = JoinHost(parent, last);
  return OpenExact(host, parent, wantRead, wantWrite, shareMode, disposition, flags, fallBack);
}

HANDLE OpenExact(std::string& host, const std::string& parent, bool wantRead, bool wantWrite,
                 DWORD shareMode, DWORD disposition, DWORD flags, bool& fallBack) {
  const DWORD fileAttrs = flags & 0xFFFF;
  int oflags = O_CLOEXEC | O_NOCTTY | O_CREAT | O_EXCL |
               (wantWrite ? (wantRead ? O_RDWR : O_WRONLY) : O_RDONLY);
  const int fd = open(host.c_str(), oflags, (fileAttrs & FILE_ATTRIBUTE_READONLY) ? 0444 : 0666);
  if (fd < 0) return INVALID_HANDLE_VALUE;
  fallBack = false;
  IndexForget(parent);
  auto f = std::make_shared<FileObject>();
  f->fd = fd;
  f->host = std::move(host);
  f->canRead = wantRead;
  f->canWrite = wantWrite;
  return Publish(f, false, false, disposition, fileAttrs, wantRead, wantWrite, shareMode, flags);
}

HANDLE OpenResolved(LPCSTR name, bool wantRead, bool wantWrite, DWORD shareMode,
                    DWORD disposition, DWORD flags, bool mayTakeListed = true) {
  Resolved r;
  // A read of a plain file that a search listed: the open shows whether it still is.
  if (!Resolve(name, r, mayTakeListed && disposition == OPEN_EXISTING && !wantWrite))
    return INVALID_HANDLE_VALUE;
  if (wantWrite || disposition != OPEN_EXISTING) ExactTarget(r);
  const DWORD fileAttrs = flags & 0xFFFF;
  if (disposition == TRUNCATE_EXISTING && !wantWrite) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return INVALID_HANDLE_VALUE;
  }
  // A trailing "\" names a directory.
  bool trailing = r.trailing && !r.isRoot;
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
    DWORD acc = (wantRead ? kRead : 0) | (wantWrite ? kWrite : 0);
    if (Conflicts(Key{static_cast<u64>(st.st_dev), static_cast<u64>(st.st_ino)}, acc, shareMode)) {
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
  // A listed name is opened as that plain file or not at all: no link is followed and
  // nothing that could block (a pipe put there since) is waited for.
  const int listedFlags = r.listed ? O_NOFOLLOW | O_NONBLOCK : 0;
  f->fd = r.held ? openat(r.held->fd, r.heldName.c_str(), oflags | listedFlags, mode)
                 : open(r.host.c_str(), oflags, mode);
  TAKEN_STAT taken{};
  if (r.listed) {
    const bool same = f->fd >= 0 &&
                      (StatxFd(f->fd, &taken.st, &taken.creation) || fstat(f->fd, &taken.st) == 0) &&
                      S_ISREG(taken.st.st_mode) && taken.st.st_dev == r.st.st_dev &&
                      taken.st.st_ino == r.st.st_ino && fcntl(f->fd, F_SETFL, oflags) == 0;
    if (!same) {
      // Changed since the search: the name is asked of the host.
      if (f->fd >= 0) close(f->fd);
      f->fd = -1;
      return OpenResolved(name, wantRead, wantWrite, shareMode, disposition, flags, false);
    }
  }
  if (f->fd < 0) {
    int e = errno;
    SetLastError(e == EEXIST ? ERROR_FILE_EXISTS : WinErrorOf(e, !exists));
    return INVALID_HANDLE_VALUE;
  }
  if (!exists) IndexChanged(r.parentHost, NameOf(r.host), true, dirBefore);
  f->host = std::move(r.host);  // r is done with
  return Publish(f, existed, r.exists && S_ISLNK(r.st.st_mode), disposition, fileAttrs, wantRead,
                 wantWrite, shareMode, flags, r.listed ? &taken : nullptr);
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
               DWORD shareMode, DWORD flags, const TAKEN_STAT* taken) {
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
  if (taken) {
    now = taken->st;
    creation = taken->creation;
  }
  // Only a handle that keeps its stat needs the creation time (statx's birth time).
  const bool keepStat = !wantWrite && !f->isDir;
  const bool statted = taken || (keepStat && StatxFd(f->fd, &now, &creation)) ||
                       fstat(f->fd, &now) == 0;
  f->viaLink = viaLink;
  if (statted && !(now.st_mode & (S_ISUID | S_ISGID))) {
    f->modeKnown = true;
    f->mode = now.st_mode;
    f->modeStamp = ModeChanges();
  }
  if (statted && keepStat) {
    f->statKept = true;
    f->kept = now;
    f->keptCreation = creation ? creation : CreationOfFd(f->fd, now);
  }
  if (statted) {
    std::lock_guard<std::mutex> g(OpenLock());
    f->key = Key{static_cast<u64>(now.st_dev), static_cast<u64>(now.st_ino)};
    f->record = Opens().emplace(
        f->key,
        OpenRecord{static_cast<DWORD>((wantRead ? kRead : 0) | (wantWrite ? kWrite : 0)), shareMode});
    f->registered = true;
  }
  f->deleteOnClose = (flags & FILE_FLAG_DELETE_ON_CLOSE) != 0;
  f->openSerial = NextOpenSerial();
  HANDLE h = AddHandle(f);
  if (!h) return INVALID_HANDLE_VALUE;
  SetLastError(existed && (disposition == CREATE_ALWAYS || disposition == OPEN_ALWAYS)
                   ? ERROR_ALREADY_EXISTS
                   : NO_ERROR);
  return h;
}

}  // namespace

bool IsHostFile(HANDLE handle) { return HandleHasKind(handle, ObjKind::File); }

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
    // Short at the size the open found: the end is here, as a read for the rest
    // would say with 0. A file that grew since reads on.
    if (got < count && f->statKept && S_ISREG(f->kept.st_mode) &&
        f->position + got == static_cast<u64>(f->kept.st_size))
      break;
  }
  f->position += got;
  if (done) *done = got;
  return TRUE;
}

constexpr u64 kWriteBehind = 8u << 20;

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
  // A large file starts reaching the disk while it is written, so that the flush at
  // its close waits for the last part only.
  f->unstarted += put;
  if (f->unstarted >= kWriteBehind) {
    if (files::WritesBack(f->fd)) sync_file_range(f->fd, 0, 0, SYNC_FILE_RANGE_WRITE);
    f->unstarted = 0;
  }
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

// ---- syncs of many closed files at once ----------------------------------------------

namespace {

// How a batch brings the files of one host file system to its disk.
enum class SyncWay : u8 {
  None,     // a file system in memory: nothing to wait for
  PerFile,  // each file's own fdatasync, its write-back started at its close
  Whole,    // one syncfs of the file system, the files' own syncs only after an error
};

struct PendingSync {
  int fd;
  std::string host;
  Key key;  // the file's identity, when known
  bool known;
  u64 serial;  // when it was opened: the first opened names the syncfs's descriptor
  size_t fs;   // its file system, in SyncBatchState::systems
};
struct FileSystemSync {
  u64 dev;
  SyncWay way;
  bool failed;  // the drain's syncfs reported an error
};
struct SyncBatchState {
  std::mutex lock;
  int depth = 0;
  // The first `count` wait for their sync; the rest stay for the next files, their
  // names' buffers with them, so that a deferred close allocates nothing.
  std::vector<PendingSync> pending;
  size_t count = 0;
  int error = 0;  // the first failure since the batch opened
  // The host file systems seen in the batch and how each is synced: one question per
  // file system, not per file.
  std::vector<FileSystemSync> systems;
};
SyncBatchState& Batch() {
  static SyncBatchState b;
  return b;
}

std::atomic<u64> g_openSerial{0};

const HostSyncCalls* g_testCalls = nullptr;
HostSyncWay g_testWay = HostSyncWay::Auto;

int SyncWhole(int fd) { return g_testCalls ? g_testCalls->syncFs(fd) : syncfs(fd); }
int SyncFile(int fd) { return g_testCalls ? g_testCalls->syncFile(fd) : fdatasync(fd); }

// Descriptors held at once: a share of what the process may open. Each drain of a
// batch is one flush of its file systems, so the share is large.
size_t SyncBatchFiles() {
  static const size_t n = [] {
    struct rlimit r {};
    if (getrlimit(RLIMIT_NOFILE, &r) != 0 || r.rlim_cur == RLIM_INFINITY) return size_t{1024};
    return std::clamp<size_t>(static_cast<size_t>(r.rlim_cur) / 4, 16, 4096);
  }();
  return n;
}

// From 5.8 on, syncfs reports a write-back error of its file system since its
// descriptor was opened; before, it says nothing of errors.
bool SyncFsReportsErrors() {
  static const bool yes = [] {
    struct utsname u {};
    unsigned major = 0, minor = 0;
    if (uname(&u) != 0 || std::sscanf(u.release, "%u.%u", &major, &minor) != 2) return false;
    return major > 5 || (major == 5 && minor >= 8);
  }();
  return yes;
}

// A file system whose syncfs writes and waits for every file's data and metadata as
// a file's fdatasync would, on a local disk. Any other (FUSE, network file systems,
// overlays) is synced file by file: there a file's own sync may do more.
SyncWay WayOf(int fd) {
  struct statfs fs {};
  if (fstatfs(fd, &fs) != 0) return SyncWay::PerFile;
  if (g_testWay == HostSyncWay::PerFile) return SyncWay::PerFile;
  if (g_testWay == HostSyncWay::Whole) return SyncWay::Whole;
  if (fs.f_type == TMPFS_MAGIC || fs.f_type == RAMFS_MAGIC) return SyncWay::None;
  if (!SyncFsReportsErrors()) return SyncWay::PerFile;
  // EXT4_SUPER_MAGIC is ext2's and ext3's too.
  if (fs.f_type == EXT4_SUPER_MAGIC || fs.f_type == XFS_SUPER_MAGIC ||
      fs.f_type == BTRFS_SUPER_MAGIC)
    return SyncWay::Whole;
  return SyncWay::PerFile;
}

// Brings every held file to its disk and lets it go. A file system synced whole gets
// one syncfs, on the descriptor of its first-opened file: that one was opened before
// any of the others was written, so the syncfs reports a write-back error of any of
// them (and of other programs' files since then). Only after an error is each of its
// files synced on its own, which reports that file's own error; an error that none of
// them reports still fails the batch. syncfs also waits for other programs' writes to
// that file system. A file that did not reach its disk is no copy of its source: it
// is removed, unless its name has since been given to another file.
void DrainLocked(SyncBatchState& b) {
  for (size_t s = 0; s < b.systems.size(); ++s) {
    FileSystemSync& fs = b.systems[s];
    fs.failed = false;
    if (fs.way != SyncWay::Whole) continue;
    const PendingSync* first = nullptr;
    for (size_t i = 0; i < b.count; ++i) {
      const PendingSync& p = b.pending[i];
      if (p.fs == s && (!first || p.serial < first->serial)) first = &p;
    }
    if (!first || SyncWhole(first->fd) == 0) continue;
    const int err = errno ? errno : EIO;
    fs.failed = true;
    if (!b.error) b.error = err;
  }
  for (size_t i = 0; i < b.count; ++i) {
    PendingSync& p = b.pending[i];
    const FileSystemSync& fs = b.systems[p.fs];
    int err = 0;
    if ((fs.way == SyncWay::PerFile || fs.failed) && SyncFile(p.fd) != 0 && errno != EINVAL)
      err = errno;
    // The identity of the file held, for a failure: known from its open, else asked.
    struct stat held {};
    bool haveHeld = p.known;
    if (!haveHeld && err) haveHeld = fstat(p.fd, &held) == 0;
    if (p.known) {
      held.st_dev = static_cast<dev_t>(p.key.dev);
      held.st_ino = static_cast<ino_t>(p.key.ino);
    }
    if (close(p.fd) != 0 && errno != EINTR && err == 0) err = errno;
    if (!err) continue;
    struct stat named {};
    if (haveHeld && lstat(p.host.c_str(), &named) == 0 && held.st_dev == named.st_dev &&
        held.st_ino == named.st_ino)
      unlink(p.host.c_str());
    if (!b.error) b.error = err;
  }
  b.count = 0;
}

}  // namespace

namespace files {

u64 NextOpenSerial() { return ++g_openSerial; }

// A file system in memory writes nothing back: asked to, it only walks the pages.
bool WritesBack(int fd) {
  struct statfs fs {};
  return fstatfs(fd, &fs) != 0 || (fs.f_type != TMPFS_MAGIC && fs.f_type != RAMFS_MAGIC);
}

bool DeferSync(int fd, const std::string& host, const Key& key, bool known, u64 serial) {
  SyncBatchState& b = Batch();
  std::lock_guard<std::mutex> g(b.lock);
  if (b.depth == 0) return false;
  u64 dev = key.dev;
  if (!known) {
    struct stat st {};
    dev = fstat(fd, &st) == 0 ? static_cast<u64>(st.st_dev) : ~0ull;
  }
  auto it = std::find_if(b.systems.begin(), b.systems.end(),
                         [&](const FileSystemSync& s) { return s.dev == dev; });
  if (it == b.systems.end()) {
    b.systems.push_back(FileSystemSync{dev, WayOf(fd), false});
    it = b.systems.end() - 1;
  }
  // A file synced on its own starts its write-back now, so that the syncs at the drain
  // mostly wait for one journal commit. Under one syncfs the file system writes the
  // whole batch at once, in fewer and larger requests.
  if (it->way == SyncWay::PerFile) sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE);
  if (b.count == b.pending.size()) b.pending.emplace_back();
  PendingSync& p = b.pending[b.count++];
  p.fd = fd;
  p.host.assign(host);
  p.key = key;
  p.known = known;
  p.serial = serial;
  p.fs = static_cast<size_t>(it - b.systems.begin());
  if (b.count >= SyncBatchFiles()) DrainLocked(b);
  return true;
}

}  // namespace files

void SetHostSyncCallsForTest(const HostSyncCalls* calls) { g_testCalls = calls; }
void SetHostSyncWayForTest(HostSyncWay way) { g_testWay = way; }

HostSyncBatch::HostSyncBatch() {
  SyncBatchState& b = Batch();
  std::lock_guard<std::mutex> g(b.lock);
  if (b.depth++ == 0) {
    b.error = 0;
    b.systems.clear();
  }
}

HostSyncBatch::~HostSyncBatch() { Finish(); }

bool HostSyncBatch::Finish() {
  if (!open) return true;
  open = false;
  SyncBatchState& b = Batch();
  std::lock_guard<std::mutex> g(b.lock);
  if (--b.depth > 0) return true;
  DrainLocked(b);
  b.systems.clear();
  if (!b.error) return true;
  SetLastError(WinErrorOf(b.error));
  b.error = 0;
  return false;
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

}  // namespace platform

using namespace platform;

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

