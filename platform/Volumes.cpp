// Free space and volume information of the host file systems behind the drives.
#include "platform/Files.h"

#include <linux/capability.h>
#include <linux/magic.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <string>

#include "platform/FilesInternal.h"

namespace platform {
namespace {

// The host directory for a free-space or volume question about a root or directory.
bool VolumeDir(LPCSTR root, std::string& host) {
  std::string path;
  // A null root asks about the current Windows directory. `host` is written only on success, so a
  // failed call leaves the caller's string alone.
  if (root) {
    path = root;
  } else if (!CurrentWindowsDir(path)) {
    SetLastError(ERROR_PATH_NOT_FOUND);
    return false;
  }
  Resolved r;
  if (!Resolve(path.c_str(), r)) return false;
  struct stat st;
  // stat follows links, so a link to a directory passes, while a plain file is refused as a path
  // not found.
  if (!r.exists || stat(r.host.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    SetLastError(ERROR_PATH_NOT_FOUND);
    return false;
  }
  host = r.host;
  return true;
}

// File systems that may keep a file in fewer blocks than its size (they compress),
// or whose free count is another file system's (an overlay, FUSE, a server's).
bool MayHoldLess(const struct statfs& fs) {
  constexpr decltype(fs.f_type) kZfs = 0x2FC12FC1, kBcachefs = 0xCA451A4E, kUbifs = 0x24051905,
                                kNtfs3 = 0x7366746E;
  switch (fs.f_type) {
    case BTRFS_SUPER_MAGIC:
    case F2FS_SUPER_MAGIC:
    case JFFS2_SUPER_MAGIC:
    case OVERLAYFS_SUPER_MAGIC:
    case FUSE_SUPER_MAGIC:
    case NFS_SUPER_MAGIC:
    case SMB_SUPER_MAGIC:
    case CIFS_SUPER_MAGIC:
    case SMB2_SUPER_MAGIC:
    case kZfs:
    case kBcachefs:
    case kUbifs:
    case kNtfs3:
      return true;
    default:
      return false;
  }
}

// Whether the blocks a file system keeps back for the root are ours to take: that
// takes CAP_SYS_RESOURCE, which a root in a container often lacks.
bool MayTakeRootReserve() {
  // Version 3 of the capability call fills two 32-bit words per set, hence the array; pid 0 means
  // the calling thread. If the call fails the answer is no, which makes GetHostRoom use the
  // smaller free count.
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
  if (syscall(SYS_capget, &header, data) != 0) return false;
  return data[CAP_TO_INDEX(CAP_SYS_RESOURCE)].effective & CAP_TO_MASK(CAP_SYS_RESOURCE);
}

// Works on the text alone: "/a/b" gives "/a", while "/a", "/" and a name without a slash all give
// "/". Loops that climb with it therefore have to stop at "/".
std::string ParentOf(const std::string& host) {
  const size_t slash = host.rfind('/');
  return slash == std::string::npos || slash == 0 ? std::string("/") : host.substr(0, slash);
}

}  // namespace

// Measures the file system a write to `path` would land on. `out` is reset first and filled only
// after the last check, so on false it holds its defaults.
bool GetHostRoom(LPCSTR path, HostRoom& out) {
  out = HostRoom{};
  Resolved r;
  if (!path || !Resolve(path, r)) return false;
  ExactTarget(r);
  // The file a write reaches, and the directory that holds it.
  std::string dir = r.isRoot ? r.host : r.parentHost;
  char real[PATH_MAX];
  struct stat st {};
  const bool exists = r.exists && stat(r.host.c_str(), &st) == 0;
  // A link may lead to a file on another file system, so the directory is taken from the real
  // path: if /a/x links to /mnt/b/y, the room of /mnt/b counts, not that of /a.
  if (exists && S_ISREG(st.st_mode) && realpath(r.host.c_str(), real)) dir = ParentOf(real);
  struct statfs fs {};
  struct statvfs v {};
  struct stat ds {};
  // Where free blocks do not predict what fits, no figure is given at all. The resolved path left
  // in `real` is needed below, because ParentOf on a path with links could climb into the wrong
  // tree.
  if (statfs(dir.c_str(), &fs) != 0 || statvfs(dir.c_str(), &v) != 0 || stat(dir.c_str(), &ds) != 0 ||
      MayHoldLess(fs) || !realpath(dir.c_str(), real))
    return false;
  // statvfs counts blocks in f_frsize units; f_bsize stands in only when that is zero.
  const u64 unit = v.f_frsize ? v.f_frsize : v.f_bsize;
  // f_bfree includes the blocks reserved for root, f_bavail leaves them out.
  out.freeBytes = static_cast<u64>(MayTakeRootReserve() ? v.f_bfree : v.f_bavail) * unit;
  // st_blocks is in 512-byte units whatever the file system's block size, so 8 blocks are 4096
  // bytes held. A sparse file counts only what is allocated, not its length.
  if (exists && S_ISREG(st.st_mode)) out.heldBytes = static_cast<u64>(st.st_blocks) * 512;
  // Up from the directory for as long as the device stays.
  std::string mount = real;
  // With /mnt/b mounted and `real` at /mnt/b/c, the first step reaches /mnt/b on the same device;
  // /mnt has another device number, so the walk ends with /mnt/b. A parent that cannot be read
  // ends it too.
  while (mount != "/") {
    const std::string up = ParentOf(mount);
    struct stat us {};
    if (stat(up.c_str(), &us) != 0 || us.st_dev != ds.st_dev) break;
    mount = up;
  }
  out.mountPoint = mount;
  return true;
}

}  // namespace platform

using namespace platform;

// Reports a fixed geometry of 8 sectors of 512 bytes, whatever the host uses, and converts the
// host's counts to it. Null output pointers are skipped.
BOOL GetDiskFreeSpaceA(LPCSTR root, LPDWORD sectorsPerCluster, LPDWORD bytesPerSector,
                       LPDWORD freeClusters, LPDWORD totalClusters) {
  std::string host;
  if (!VolumeDir(root, host)) return FALSE;
  struct statvfs v;
  if (statvfs(host.c_str(), &v) != 0) {
    SetLastError(WinErrorOf(errno, true));
    return FALSE;
  }
  // Has to equal the product of the two values reported below, since callers multiply them back.
  // 1000 free units of 1024 bytes become 1024000 / 4096 = 250 clusters.
  constexpr u64 kCluster = 8 * 512;
  u64 unit = v.f_frsize ? v.f_frsize : v.f_bsize;
  // Counts beyond 32 bits stick at the maximum instead of wrapping to a small number; with
  // 4096-byte clusters that starts at about 16 TiB.
  auto cap = [](u64 x) { return static_cast<DWORD>(x > 0xFFFFFFFFull ? 0xFFFFFFFFull : x); };
  if (sectorsPerCluster) *sectorsPerCluster = 8;
  if (bytesPerSector) *bytesPerSector = 512;
  if (freeClusters) *freeClusters = cap(static_cast<u64>(v.f_bavail) * unit / kCluster);
  if (totalClusters) *totalClusters = cap(static_cast<u64>(v.f_blocks) * unit / kCluster);
  return TRUE;
}

// Gives plain 64-bit byte counts, so nothing is rounded to clusters or capped. freeToCaller leaves
// out the root reserve and totalFree includes it, so the two can differ.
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
  // A null root skips this check and the drive check, and the current directory is used instead.
  if (root && !(r.size() == 3 && r[1] == ':' && (r[2] == '\\' || r[2] == '/'))) {
    SetLastError(ERROR_INVALID_NAME);
    return FALSE;
  }
  // The cast keeps bytes above 0x7F from reaching toupper as negative values, which is undefined.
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
  // The label is the last component of the host directory: /srv/data gives "data", and "/" has an
  // empty label.
  if (host != "/") label = Utf8ToAnsi(host.substr(host.rfind('/') + 1));
  // Cut before the size check, so a 33-byte buffer always has room for the label and its NUL.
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
  // A null or zero-sized buffer means the name is not wanted; one that is too small fails the
  // call.
  if (volumeName && volumeNameSize) {
    if (label.size() + 1 > volumeNameSize) {
      SetLastError(ERROR_INSUFFICIENT_BUFFER);
      return FALSE;
    }
    std::memcpy(volumeName, label.c_str(), label.size() + 1);
  }
  // By now the label may already be copied, so a failure here leaves volumeName filled but the
  // numeric outputs untouched.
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

