// Times of host files: FILETIME over timespec, the birth time, GetFileTime and SetFileTime.
#include "platform/Files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "platform/Clock.h"
#include "platform/FilesInternal.h"

namespace platform {
namespace files {

// ---- times ------------------------------------------------------------------------

u64 ToFileTime(const struct timespec& ts) {
  // FILETIME counts 100 ns units, 10,000,000 to the second, so the last two digits of tv_nsec are
  // dropped: 1 s and 250 ns becomes 10,000,002 units past the Unix epoch offset.
  s64 t = static_cast<s64>(ts.tv_sec) * 10000000 + ts.tv_nsec / 100 +
          static_cast<s64>(FILETIME_UNIX_EPOCH);
  // A time before FILETIME's zero point becomes 0; cast to unsigned, the negative value would turn
  // into a date far in the future.
  return t < 0 ? 0 : static_cast<u64>(t);
}

FILETIME Split(u64 t) {
  FILETIME f;
  f.dwLowDateTime = static_cast<DWORD>(t);
  f.dwHighDateTime = static_cast<DWORD>(t >> 32);
  return f;
}

}  // namespace files

namespace {

// The high half is widened before the shift, because shifting a 32-bit value by 32 is undefined.
u64 Join(const FILETIME& f) { return (static_cast<u64>(f.dwHighDateTime) << 32) | f.dwLowDateTime; }

struct timespec ToTimespec(u64 ft) {
  s64 rel = static_cast<s64>(ft) - static_cast<s64>(FILETIME_UNIX_EPOCH);
  struct timespec ts;
  s64 sec = rel / 10000000, rem = rel % 10000000;
  // Division truncates toward zero, so a time before 1970 can leave a negative remainder, which
  // tv_nsec may not hold. One second is borrowed: rel = -1 gives sec 0 and rem -1, then sec -1 and
  // rem 9,999,999, hence tv_nsec 999,999,900.
  if (rem < 0) {
    rem += 10000000;
    --sec;
  }
  ts.tv_sec = static_cast<time_t>(sec);
  ts.tv_nsec = static_cast<long>(rem * 100);
  return ts;
}

}  // namespace

namespace files {

u32 SerialOf(dev_t dev) {
  u64 d = static_cast<u64>(dev);
  // Folding the high half in lets all 64 bits affect the serial. The same device always gives the
  // same serial, but two devices can share one.
  return static_cast<u32>(d ^ (d >> 32) ^ 0x5A4B0000u);
}

// Creation time: the birth time when the host keeps one, else the modification time.
u64 CreationOf(const std::string& host, bool follow, const struct stat& st) {
  struct statx sx;
  // statx can succeed without supplying a birth time, so the returned mask is tested as well as
  // the result.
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
  // Only the basic fields are required here; a missing birth time is no failure, since the
  // modification time replaces it below.
  if ((sx.stx_mask & STATX_BASIC_STATS) != STATX_BASIC_STATS) return false;
  std::memset(st, 0, sizeof *st);
  // statx reports major and minor apart; makedev packs them into the dev_t form that stat gives,
  // so both can be compared.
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
  // With AT_EMPTY_PATH and an empty path, statx describes the descriptor itself, so a rename of
  // the file does not matter.
  return StatxAt(fd, "", AT_EMPTY_PATH, st, creation);
}

// st must come from the same descriptor, as its modification time is the fallback.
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

}  // namespace files
}  // namespace platform

using namespace platform;

BOOL GetFileTime(HANDLE file, LPFILETIME creation, LPFILETIME lastAccess, LPFILETIME lastWrite) {
  auto f = FindFile(file);
  if (!f) return FALSE;
  // These are the times found at open, answered without a host call until SetFileTime clears
  // statKept.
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
  // Null, 0 and all ones each leave UTIME_OMIT in place, which makes futimens keep that time
  // unchanged.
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
  // futimens takes the access time first, then the modification time.
  struct timespec times[2] = {pick(lastAccess), pick(lastWrite)};
  if (times[0].tv_nsec == UTIME_OMIT && times[1].tv_nsec == UTIME_OMIT) return TRUE;
  // Dropped before the call, so that later queries ask the host again even if futimens fails.
  f->statKept = false;
  if (futimens(f->fd, times) != 0) {
    SetLastError(WinErrorOf(errno));
    return FALSE;
  }
  return TRUE;
}

