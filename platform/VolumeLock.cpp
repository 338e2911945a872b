// Partition range locks between processes: open-file-description fcntl locks, so a
// lock is tied to its own descriptor and survives the closing of disk handles.
#include "platform/VolumeLock.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "platform/Config.h"
#include "platform/Disk.h"
#include "platform/Internal.h"

namespace platform {
namespace {

// One open file description per disk image (and access), shared by all the locks
// this process holds on it: locks of one description never conflict with each other,
// so the engine's own overlapping locks (an extended partition and a logical inside
// it) both succeed, while every other process is refused.
struct DiskLocks {
  int fd = -1;
  short type = F_WRLCK;
  std::map<u32, std::pair<u64, u64>> ranges;  // id -> [start, end) in bytes
};

std::mutex& LockTableLock() {
  static std::mutex m;
  return m;
}
std::map<std::string, DiskLocks>& LockTable() {
  static std::map<std::string, DiskLocks> t;
  static pid_t owner = getpid();
  if (owner != getpid()) {
    // A forked child shares the parent's descriptions (and so its locks): it starts
    // with descriptions of its own. Closing the inherited copies leaves the parent's
    // locks in place.
    for (auto& [key, d] : t) close(d.fd);
    t.clear();
    owner = getpid();
  }
  return t;
}
u32 nextLockId = 1;
// Locks on memory disks (their ids only).
std::set<u32>& MemoryLocks() {
  static std::set<u32> ids;
  return ids;
}

bool SetLock(int fd, short type, u64 start, u64 end) {
  struct flock fl {};
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  fl.l_start = static_cast<off_t>(start);
  fl.l_len = static_cast<off_t>(end - start);
  fl.l_pid = 0;
  return fcntl(fd, F_OFD_SETLK, &fl) == 0;
}

std::string ReadLine(const std::string& file) {
  std::ifstream in(file);
  std::string line;
  std::getline(in, line);
  return line;
}

// "major:minor" of every mounted file system of this process's view.
bool IsMountedDev(const std::string& majMin) {
  std::ifstream in("/proc/self/mountinfo");
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::string id, parent, dev;
    words >> id >> parent >> dev;
    if (dev == majMin) return true;
  }
  return false;
}

bool HasHolders(const std::string& sysDir) {
  DIR* d = opendir((sysDir + "/holders").c_str());
  if (!d) return false;
  bool any = false;
  while (dirent* e = readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") any = true;
  }
  closedir(d);
  return any;
}

bool IsSwapDev(dev_t dev) {
  std::ifstream in("/proc/swaps");
  std::string line;
  std::getline(in, line);  // header
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::string path;
    words >> path;
    struct stat st;
    if (stat(path.c_str(), &st) == 0 && S_ISBLK(st.st_mode) && st.st_rdev == dev) return true;
  }
  return false;
}

bool DevInUse(const std::string& sysDir) {
  std::string majMin = ReadLine(sysDir + "/dev");
  if (majMin.empty()) return false;
  unsigned maj = 0, min = 0;
  if (std::sscanf(majMin.c_str(), "%u:%u", &maj, &min) != 2) return false;
  return IsMountedDev(majMin) || HasHolders(sysDir) || IsSwapDev(makedev(maj, min));
}

}  // namespace

bool HostHoldsRange(u32 disk, u64 startSector, u64 sectors) {
  const Config& cfg = GetConfig();
  if (disk >= cfg.disks.size() || !cfg.disks[disk].blockDevice) return false;
  struct stat st;
  if (stat(cfg.disks[disk].path.c_str(), &st) != 0 || !S_ISBLK(st.st_mode)) return false;
  std::string sysDir = "/sys/dev/block/" + std::to_string(major(st.st_rdev)) + ":" +
                       std::to_string(minor(st.st_rdev));
  // The device itself mounted (a file system on the whole disk, or the entry is a
  // partition device): everything on it is held.
  std::string majMin = std::to_string(major(st.st_rdev)) + ":" + std::to_string(minor(st.st_rdev));
  if (IsMountedDev(majMin) || IsSwapDev(st.st_rdev)) return true;
  // Its kernel partitions that overlap the range.
  DIR* d = opendir((sysDir + "/").c_str());
  if (!d) return false;
  bool held = false;
  while (dirent* e = readdir(d)) {
    std::string child = sysDir + "/" + e->d_name;
    std::string startText = ReadLine(child + "/start");
    std::string sizeText = ReadLine(child + "/size");
    if (startText.empty() || sizeText.empty() || ReadLine(child + "/partition").empty()) continue;
    u64 pStart = std::stoull(startText), pSize = std::stoull(sizeText);  // 512-byte units
    bool overlaps = pStart < startSector + sectors && startSector < pStart + pSize;
    if (overlaps && DevInUse(child)) {
      held = true;
      break;
    }
  }
  closedir(d);
  return held;
}

VolumeLockResult LockVolumeRange(u32 disk, u64 startSector, u64 sectors, u32* lockId) {
  if (lockId) *lockId = 0;
  const Config& cfg = GetConfig();
  if (!lockId || disk >= cfg.disks.size() || sectors == 0) return VolumeLockResult::BadArgument;
  const DiskEntry& e = cfg.disks[disk];
  // Sectors as the disk is served; a synthetic first track is not in the image.
  const u64 track = SyntheticTrackBytes(disk) / kSectorSize;
  const u64 diskSectors = e.sizeBytes / kSectorSize + track;
  if (startSector >= diskSectors || sectors > diskSectors - startSector) {
    return VolumeLockResult::BadArgument;
  }
  if (startSector + sectors <= track) {
    sectors = 1;  // wholly synthetic: the image's first sector stands for it
    startSector = 0;
  } else if (startSector < track) {
    sectors -= track - startSector;
    startSector = 0;
  } else {
    startSector -= track;
  }
  if (e.blockDevice && HostHoldsRange(disk, startSector, sectors)) return VolumeLockResult::Mounted;
  std::lock_guard<std::mutex> g(LockTableLock());
  if (e.inMemory) {
    // No other process sees a memory disk: the lock is only an id to give back.
    u32 id = nextLockId++;
    if (id == 0) id = nextLockId++;
    MemoryLocks().insert(id);
    *lockId = id;
    return VolumeLockResult::Locked;
  }
  const std::string key = e.path + (e.readOnly ? ",ro" : "");
  DiskLocks& d = LockTable()[key];
  if (d.fd < 0) {
    // A write lock needs a descriptor open for writing; a read-only entry takes a
    // read lock, which still keeps writers out.
    d.type = F_WRLCK;
    d.fd = e.readOnly ? -1 : open(e.path.c_str(), O_RDWR | O_CLOEXEC);
    if (d.fd < 0) {
      d.fd = open(e.path.c_str(), O_RDONLY | O_CLOEXEC);
      d.type = F_RDLCK;
    }
    if (d.fd < 0) {
      SetLastError(WinErrorOf(errno));
      LockTable().erase(key);
      return VolumeLockResult::Failed;
    }
  }
  const u64 start = startSector * kSectorSize, end = (startSector + sectors) * kSectorSize;
  if (!SetLock(d.fd, d.type, start, end)) {
    int err = errno;
    if (d.ranges.empty()) {
      close(d.fd);
      LockTable().erase(key);
    }
    if (err == EAGAIN || err == EACCES) return VolumeLockResult::Busy;
    SetLastError(WinErrorOf(err));
    return VolumeLockResult::Failed;
  }
  u32 id = nextLockId++;
  if (id == 0) id = nextLockId++;
  d.ranges[id] = {start, end};
  *lockId = id;
  return VolumeLockResult::Locked;
}

bool UnlockVolumeRange(u32 lockId) {
  std::lock_guard<std::mutex> g(LockTableLock());
  if (MemoryLocks().erase(lockId)) return true;
  for (auto it = LockTable().begin(); it != LockTable().end(); ++it) {
    DiskLocks& d = it->second;
    auto r = d.ranges.find(lockId);
    if (r == d.ranges.end()) continue;
    const auto [start, end] = r->second;
    d.ranges.erase(r);
    if (d.ranges.empty()) {
      close(d.fd);  // the description's last descriptor: its locks go with it
      LockTable().erase(it);
      return true;
    }
    // Release only the parts that no other lock of this process still covers.
    std::vector<std::pair<u64, u64>> held;
    for (const auto& [id, range] : d.ranges) held.push_back(range);
    std::sort(held.begin(), held.end());
    u64 at = start;
    for (const auto& [hs, he] : held) {
      if (he <= at || hs >= end) continue;
      if (hs > at) (void)SetLock(d.fd, F_UNLCK, at, hs);
      at = std::max(at, he);
      if (at >= end) break;
    }
    if (at < end) (void)SetLock(d.fd, F_UNLCK, at, end);
    return true;
  }
  return false;
}

}  // namespace platform
