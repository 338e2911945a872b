// Windows attributes of host files: read-only from the mode, hidden/system/archive kept in
// an extended attribute.
#include "platform/Files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "platform/FilesInternal.h"

namespace platform {
namespace files {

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

}  // namespace files

namespace {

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

DWORD GetFileAttributesByHandle(HANDLE file) {
  auto f = IsHostFile(file) ? FindFile(file) : nullptr;
  if (!f || !f->statKept || f->viaLink) return INVALID_FILE_ATTRIBUTES;
  return AttributesOf(f->host, f->kept);
}

namespace platform {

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

}  // namespace platform
