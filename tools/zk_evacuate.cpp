// Starts the engine over the disks of ZK_DISKS and empties the upper half of the
// clusters of the FAT partition that starts at a given sector of disk 0 (their data
// goes to free clusters below), printing the time the evacuation took. For the
// benchmark; no zkaccess command reaches the evacuation.
//   zk_evacuate START
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "engine/disk/Disk.h"
#include "engine/disk/PI.h"
#include "engine/fsbase/FsBase.h"
#include "engine/fsbase/FsFactory.h"
#include "fs/fat/FatFs.h"
#include "tools/ToolEngine.h"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: zk_evacuate START\n");
    return 2;
  }
  const u32 start = static_cast<u32>(std::strtoul(argv[1], nullptr, 10));
  if (!zktool::StartEngine()) return 1;
  int exitCode = 1;
  if (PART_INFO* pi = zktool::PartitionAt(start)) {
    const auto t0 = std::chrono::steady_clock::now();
    FILESYSTEM_BASE* base = nullptr;
    ZKSTATUS rc = OpenFileSystem(pi, &base, FS_MODE_SHARED, 0, nullptr);
    FAT_FILESYSTEM* fat = rc == ZK_OK ? dynamic_cast<FAT_FILESYSTEM*>(base) : nullptr;
    if (rc == ZK_OK && !fat) rc = ZK_BAD_PARAMETER;
    if (fat) rc = fat->InitIfNeeded();
    u32 first = 0, last = 0;
    if (rc == ZK_OK) {
      last = fat->volumeInfo->MaxCluster();
      first = 2 + (last - 1) / 2;
      rc = fat->EvacuateClusters(first, last);
    }
    CloseFileSystem(&base);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    std::printf("status %u, %.6f s, clusters %u..%u\n", static_cast<u32>(rc), seconds, first, last);
    if (rc == ZK_OK) exitCode = 0;
  }
  zktool::StopEngine();
  return exitCode;
}
