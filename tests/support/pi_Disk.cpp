/*
 * Builds disk records by hand and reads back what tests need from them. PiDisk routes an image
 * through the environment to the platform layer, opens it as drive 0 and owns the handle and the
 * record; bare records have no handle. Both kinds free their partition records before the disk
 * record that leads to them.
 */
#include "pi_Disk.h"

#include <cstdlib>
#include <sstream>

#include "TestSupport.h"
#include "engine/disk/Disk.h"
#include "engine/disk/PI.h"
#include "platform/Config.h"
#include "platform/Disk.h"
#include "platform/Handles.h"

namespace zktest {

PiDisk::PiDisk(const std::string& image, const std::string& faults) {
  setenv("ZK_DISKS", image.c_str(), 1);
  if (faults.empty())
    unsetenv("ZK_FAULTS");
  else
    setenv("ZK_FAULTS", faults.c_str(), 1);
  // Must follow the setenv calls and precede the open, which depends on them.
  platform::ReloadConfig();
  HANDLE h = CreateFileA("\\\\.\\PhysicalDrive0", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                         nullptr, OPEN_EXISTING, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) return;
  di_ = new DISK_INFO();
  std::uint64_t bytes = 0;
  {
    std::string data;
    RunResult r = Run("stat -c %s " + Quote(image));
    bytes = std::strtoull(r.output.c_str(), nullptr, 10);
  }
  const std::uint32_t sectors = static_cast<std::uint32_t>(bytes / 512);
  di_->DiskNumber = 0;
  di_->hDisk = h;
  di_->Heads = di_->XlatHeads = 255;
  di_->SectorsPerTrack = di_->XlatSectorsPerTrack = 63;
  // A cylinder is 255 * 63 = 16065 sectors: 131072 sectors give 8 cylinders, and the remaining
  // 2552 count only in DiskSects and EndOfArea.
  di_->Cylinders = di_->XlatCylinders = sectors / 16065;
  di_->Sects1024 = 1024u * 255u * 63u;
  di_->DiskSects = sectors;
  di_->EndOfArea = sectors;
  ok_ = true;
}

PiDisk::~PiDisk() {
  if (!di_) return;
  if (linked_) {
    // Walking the links rather than the records lets the head and a later record be unlinked by
    // the same assignment.
    for (DISK_INFO** link = &g_DiskList; *link; link = &(*link)->Next) {
      if (*link == di_) {
        *link = di_->Next;
        break;
      }
    }
  }
  FreeDiskPartInfos(di_);
  CloseHandle(di_->hDisk);
  di_->hDisk = INVALID_HANDLE_VALUE;
  delete di_;
  unsetenv("ZK_FAULTS");
}

void PiDisk::Link() {
  // A second call would make the record its own successor, hence the linked_ test.
  if (!di_ || linked_) return;
  di_->Next = g_DiskList;
  g_DiskList = di_;
  linked_ = true;
}

DISK_INFO* NewBareDisk(std::uint32_t sectors) {
  DISK_INFO* di = new DISK_INFO();
  di->Heads = di->XlatHeads = 255;
  di->SectorsPerTrack = di->XlatSectorsPerTrack = 63;
  di->Cylinders = di->XlatCylinders = sectors / 16065;
  di->Sects1024 = 1024u * 255u * 63u;
  di->DiskSects = sectors;
  di->EndOfArea = sectors;
  // Reads go to the registered callback; without one every read fails.
  di->Flags |= DI_ZKI;
  return di;
}

void DeleteBareDisk(DISK_INFO* di) {
  if (!di) return;
  FreeDiskPartInfos(di);
  delete di;
}

unsigned CountRecords(const DISK_INFO* di) {
  unsigned n = 0;
  for (const PART_INFO* pi = di->FirstPi; pi; pi = pi->Next) ++n;
  return n;
}

std::string BlkidValue(const std::string& image, std::uint64_t startSector, const std::string& key) {
  RunResult r = Run("blkid -p -O " + std::to_string(startSector * 512) + " -o export " +
                    Quote(image));
  std::istringstream in(r.output);
  std::string line;
  // The match is anchored at the line's start and includes the equals sign, so TYPE does not pick
  // up a PTTYPE line.
  while (std::getline(in, line))
    if (line.rfind(key + "=", 0) == 0) return line.substr(key.size() + 1);
  return "";
}

}  // namespace zktest
