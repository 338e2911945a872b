// Starts the engine over the disks of ZK_DISKS and merges the NTFS partition that
// starts at a second sector of disk 0 into the one that starts at a first sector,
// printing the status and the time the merge took. For the benchmark.
//   zk_ntfs_merge TARGET_START SECONDARY_START NAME
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "engine/disk/Disk.h"
#include "engine/disk/PI.h"
#include "fs/ntfs/NtfsMerge.h"
#include "tools/ToolEngine.h"

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: zk_ntfs_merge TARGET_START SECONDARY_START NAME\n");
    return 2;
  }
  const u32 target = static_cast<u32>(std::strtoul(argv[1], nullptr, 10));
  const u32 secondary = static_cast<u32>(std::strtoul(argv[2], nullptr, 10));
  if (!zktool::StartEngine()) return 1;
  int exitCode = 1;
  PART_INFO* t = zktool::PartitionAt(target);
  PART_INFO* s = zktool::PartitionAt(secondary);
  if (t && s) {
    const auto t0 = std::chrono::steady_clock::now();
    const ZKSTATUS rc = MergeNtfsPartitions(t, s, 0, argv[3]);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    std::printf("status %u, %.6f s\n", static_cast<u32>(rc), seconds);
    if (rc == ZK_OK) exitCode = 0;
  }
  zktool::StopEngine();
  return exitCode;
}
