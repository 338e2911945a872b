// Starts the engine over the disks of ZK_DISKS and changes the cluster size (and,
// when given, the FAT type) of the FAT partition that starts at a given sector of
// disk 0 in place, printing the time the change took. For the benchmark; no
// zkaccess command reaches the change.
//   zk_cluster_size START CLUSTER_BYTES [FAT_TYPE]   (type 1, 2 or 3)
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "engine/disk/Disk.h"
#include "engine/disk/PI.h"
#include "engine/disk/ResizeLimitsEntry.h"
#include "engine/fsbase/FsBase.h"
#include "engine/fsbase/FsFactory.h"
#include "fs/fat/FatFs.h"
#include "fs/fat/FatLimits.h"
#include "tools/ToolEngine.h"

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: zk_cluster_size START CLUSTER_BYTES [FAT_TYPE]\n");
    return 2;
  }
  const u32 start = static_cast<u32>(std::strtoul(argv[1], nullptr, 10));
  const u32 bytes = static_cast<u32>(std::strtoul(argv[2], nullptr, 10));
  const u32 type = argc > 3 ? static_cast<u32>(std::strtoul(argv[3], nullptr, 10)) : 0;
  if (!zktool::StartEngine()) return 1;
  int exitCode = 1;
  if (PART_INFO* pi = zktool::PartitionAt(start)) {
    const auto t0 = std::chrono::steady_clock::now();
    PARTITION_LIMITS* pl = nullptr;
    ZKSTATUS rc = enGetResizeLimits(pi, &pl, 0);
    std::unique_ptr<FAT_LIMITS> limits(rc == ZK_OK ? dynamic_cast<FAT_LIMITS*>(pl) : nullptr);
    if (rc == ZK_OK && !limits) {
      delete pl;
      rc = ZK_BAD_PARAMETER;
    }
    if (rc == ZK_OK) {
      limits->SetClusterSize(bytes);
      if (type) limits->SetFatType(static_cast<u8>(type));
      if (limits->GetNewClusterSize() != bytes || (type && limits->GetFatType() != type)) {
        std::fprintf(stderr, "The limits do not allow %u-byte clusters here.\n", bytes);
        rc = ZK_BAD_PARAMETER;
      }
    }
    FILESYSTEM_BASE* base = nullptr;
    if (rc == ZK_OK) rc = OpenFileSystem(pi, &base, FS_MODE_SHARED, 0, nullptr);
    FAT_FILESYSTEM* fat = rc == ZK_OK ? dynamic_cast<FAT_FILESYSTEM*>(base) : nullptr;
    if (rc == ZK_OK && !fat) rc = ZK_BAD_PARAMETER;
    if (fat) rc = fat->InitIfNeeded();
    if (rc == ZK_OK) rc = fat->ResizeFatVolume(limits.get(), false);
    if (base) CloseFileSystem(&base);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    std::printf("status %u, %.6f s, %u-byte clusters, %u sectors\n", static_cast<u32>(rc), seconds, bytes,
                limits ? limits->GetNewSize() : 0);
    if (rc == ZK_OK) exitCode = 0;
  }
  zktool::StopEngine();
  return exitCode;
}
