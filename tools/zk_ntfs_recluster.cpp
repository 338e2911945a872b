// Starts the engine over the disks of ZK_DISKS and changes the cluster size of the
// NTFS volume of the partition that starts at a given sector of disk 0, printing
// the status and the time the change took. For the benchmark.
//   zk_ntfs_recluster START CLUSTER_BYTES
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "engine/disk/Disk.h"
#include "engine/disk/PI.h"
#include "fs/ntfs/NtfsRecluster.h"
#include "tools/ToolEngine.h"

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: zk_ntfs_recluster START CLUSTER_BYTES\n");
    return 2;
  }
  const u32 start = static_cast<u32>(std::strtoul(argv[1], nullptr, 10));
  const u32 bytes = static_cast<u32>(std::strtoul(argv[2], nullptr, 10));
  if (!zktool::StartEngine()) return 1;
  int exitCode = 1;
  if (PART_INFO* pi = zktool::PartitionAt(start)) {
    const auto t0 = std::chrono::steady_clock::now();
    const ZKSTATUS rc = ntfsRecluster(pi, bytes);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    std::printf("status %u, %.6f s\n", static_cast<u32>(rc), seconds);
    if (rc == ZK_OK) exitCode = 0;
  }
  zktool::StopEngine();
  return exitCode;
}
