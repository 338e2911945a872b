// Changes of names: directories made and removed, files deleted, moved and copied.
#include "platform/Files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <string>
#include <vector>

#include "platform/FilesInternal.h"

using namespace platform;

// Carries out Win32 calls that create, delete, move and copy names by means of POSIX system calls
// on the host. Paths go through Resolve, whose Resolved result gives the host path, its parent and
// the stat data that the checks read. A refusal sets a last-error code and returns FALSE before
// the host is changed. Where names change, DirStamp records the parent directory first and
// IndexChanged gets that record afterwards, because the system call itself alters the directory's
// times. MoveFileExA falls back on CopyHostFile when a rename would cross file systems, and
// CopyFileA uses the same helper.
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

// The checks run from existence through type to permission and sharing, so the first that applies
// decides the error code. Whether the directory is empty is left to rmdir.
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
    // r.st describes the link itself, so stat is needed to see what it points to. A dangling link,
    // or one to a file, is refused with ERROR_DIRECTORY.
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
    // POSIX lets rmdir report a directory with entries as either EEXIST or ENOTEMPTY. EEXIST is
    // mapped here because it would otherwise read as a name that is already taken.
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
  // Links skip this check and the one above: unlink takes away the link alone and leaves its
  // target untouched.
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

namespace platform {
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
  // Checking the open descriptor, not the path, ties the type, mode and times to the very file
  // being read.
  if (fstat(in, &st) != 0 || !S_ISREG(st.st_mode)) {
    SetLastError(ERROR_ACCESS_DENIED);
    close(in);
    return false;
  }
  // Owner write is added for the duration of the copy; the fchmod at the end puts the source's
  // mode back. A 0444 source is created with 0644 less the umask, then set to 0444.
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
    // write may take less than asked. With n = 1000 and a first write of 600, put becomes 600 and
    // the next pass writes the remaining 400.
    for (ssize_t put = 0; put < n;) {
      ssize_t w = write(out, buf.data() + put, static_cast<size_t>(n - put));
      if (w < 0 && errno == EINTR) continue;
      // A write of zero bytes counts as a full disk; otherwise this loop could spin without
      // progress.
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
    // Times are set after the last write, since each write would move the modification time again.
    // Failures in this block don't fail the copy.
    struct timespec times[2] = {st.st_atim, st.st_mtim};
    (void)futimens(out, times);
    char attr[16];
    ssize_t n = fgetxattr(in, kAttrName, attr, sizeof attr);
    // A replaced target keeps its inode and so its old attribute, which must be removed when none
    // was read from the source.
    if (n > 0)
      (void)fsetxattr(out, kAttrName, attr, static_cast<size_t>(n), 0);
    else
      (void)fremovexattr(out, kAttrName);
    (void)fchmod(out, st.st_mode & 07777);
  }
  // close can report a delayed write error, so it counts as part of the copy. It runs even after a
  // failure, but then the earlier error code stands.
  if (close(out) != 0 && ok) {
    SetLastError(WinErrorOf(errno));
    ok = false;
  }
  close(in);
  if (!ok) unlink(to.c_str());
  return ok;
}

}  // namespace
}  // namespace platform

// Tries a rename first and copies then deletes only when that fails with EXDEV and the flags allow
// it.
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
    // Device and inode alone would also match hard links in different directories, so the parent
    // must agree too.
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
  // False for a change of case: if dst.host is /d/a.txt and target is /d/A.TXT, nothing at the new
  // name is to be replaced.
  bool replace = dst.exists && target == dst.host;
  const struct stat srcBefore = DirStamp(src.parentHost);
  const struct stat dstBefore = DirStamp(dst.parentHost);
  // Within one directory a single rename makes both changes, so the second report gets a stamp
  // taken after it. With two directories, each report gets its own earlier stamp.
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
    // The kernel tests and renames in one step, so a name that appeared since Resolve yields
    // EEXIST and isn't overwritten.
    rc = renameat2(AT_FDCWD, src.host.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE);
    if (rc != 0 && errno == EINVAL) {
      // No RENAME_NOREPLACE on this file system (or a directory into itself): a hard
      // link never replaces either; a directory is renamed after a last look.
      struct stat st;
      if (lstat(target.c_str(), &st) == 0) {
        // lstat succeeded and set no error, so errno is filled in by hand for the mapping below.
        errno = EEXIST;
        rc = -1;
      } else if (!S_ISDIR(src.st.st_mode) && link(src.host.c_str(), target.c_str()) == 0) {
        rc = unlink(src.host.c_str());
      } else {
        // A directory moved into itself fails here with EINVAL again and ends as
        // ERROR_ACCESS_DENIED.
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
      // readlink doesn't terminate its result; one byte is held back for the zero.
      ssize_t n = readlink(src.host.c_str(), buf, sizeof buf - 1);
      if (n < 0) {
        SetLastError(WinErrorOf(errno));
        return FALSE;
      }
      buf[n] = 0;
      // symlink refuses an existing name, so the old target has to go first.
      if (replace) unlink(target.c_str());
      if (symlink(buf, target.c_str()) != 0) {
        SetLastError(WinErrorOf(errno));
        return FALSE;
      }
    } else if (!CopyHostFile(src.host, target, replace)) {
      return FALSE;
    }
    if (unlink(src.host.c_str()) != 0) {
      // Kept because the clean-up unlink may overwrite errno. The new copy is removed so that a
      // failed move doesn't leave the file in both places.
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

// Without MOVEFILE_REPLACE_EXISTING, a different object at the new name gives
// ERROR_ALREADY_EXISTS.
BOOL MoveFileA(LPCSTR from, LPCSTR to) { return MoveFileExA(from, to, MOVEFILE_COPY_ALLOWED); }

BOOL CopyFileA(LPCSTR from, LPCSTR to, BOOL failIfExists) {
  Resolved src, dst;
  if (!Resolve(from, src)) return FALSE;
  struct stat sst;
  // stat follows links, so copying a link copies the contents of its target, and a dangling link
  // counts as not found.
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
      // Catches the same file reached by another name, such as a hard link; opening it with
      // O_TRUNC would empty the source before it was read.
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
  // Overwriting changes contents but adds no name, so only a new file is reported.
  if (!replace) IndexChanged(dst.parentHost, NameOf(dst.host), true, before);
  return TRUE;
}

