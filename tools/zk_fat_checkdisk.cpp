// Starts the engine over the disks of ZK_DISKS and runs the check-disk walk over the
// FAT12/16 partition that starts at a given sector of disk 0, printing the status,
// the findings, the counts and the time the walk took. For the benchmark.
//   zk_fat_checkdisk START [FLAGS]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "engine/disk/PI.h"
#include "fs/fat/FatCheckDisk.h"
#include "tools/ToolEngine.h"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: zk_fat_checkdisk START [FLAGS]\n");
    return 2;
  }
  const u32 start = static_cast<u32>(std::strtoul(argv[1], nullptr, 10));
  const u32 flags = argc > 2 ? static_cast<u32>(std::strtoul(argv[2], nullptr, 0)) : 0;
  if (!zktool::StartEngine()) return 1;
  int exitCode = 1;
  if (PART_INFO* pi = zktool::PartitionAt(start)) {
    FLAT_FAT_IMAGE image;
    std::memset(&image, 0, sizeof image);
    CHKDSK_RESULTS r;
    std::memset(&r, 0, sizeof r);
    const auto t0 = std::chrono::steady_clock::now();
    const ZKSTATUS rc = zkFatCheckDisk(pi, &image, &r, flags & ~CHKDSK_CALLBACK, nullptr);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const CHKDSK_ERROR_LIST* list = zkFatCheckDiskErrors();
    std::printf("status %u, %.6f s, findings %u\n", static_cast<u32>(rc), seconds, list->count);
    std::printf("files %u, hidden %u, directories %u, used %u, bad %u, clusters %u\n", r.files, r.hiddenFiles,
                r.dirs, r.usedClusters, r.badClusters, r.volumeClusters);
    FreeFlatFat(&image);
    if (rc == ZK_OK && list->count == 0) exitCode = 0;
  }
  zktool::StopEngine();
  return exitCode;
}
