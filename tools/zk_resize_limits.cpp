// Starts the engine over the disks of ZK_DISKS and prints the resize limits of the
// partition that starts at a given sector of disk 0, with the time the limits
// entry took. For the benchmark and for a look at a volume's limits.
//   zk_resize_limits START [walk]
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "engine/disk/Disk.h"
#include "engine/disk/PI.h"
#include "engine/disk/ResizeLimitsEntry.h"
#include "fs/fat/FatLimits.h"
#include "tools/ToolEngine.h"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: zk_resize_limits START [walk]\n");
    return 2;
  }
  const u32 start = static_cast<u32>(std::strtoul(argv[1], nullptr, 10));
  const u32 walk = argc > 2 ? static_cast<u32>(std::strtoul(argv[2], nullptr, 10)) : 1;
  if (!zktool::StartEngine()) return 1;
  int exitCode = 1;
  if (PART_INFO* pi = zktool::PartitionAt(start)) {
    PARTITION_LIMITS* l = nullptr;
    const auto t0 = std::chrono::steady_clock::now();
    const ZKSTATUS rc = enGetResizeLimits(pi, &l, walk);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    std::printf("status %u, %.6f s\n", static_cast<u32>(rc), seconds);
    if (rc == ZK_OK && l) {
      std::printf("minimum %u, maximum %u, start range %u..%u\n", l->GetMin(), l->GetMax(),
                  l->GetLowestStart(), l->GetHighestStart());
      if (const FAT_LIMITS* f = dynamic_cast<const FAT_LIMITS*>(l)) {
        const FAT_SIZE_TABLES& t = f->Tables();
        std::printf("%8s %10s %10s %10s %10s %10s\n", "cluster", "needed", "min16", "max16", "min32",
                    "max32");
        for (u32 i = 0; i < FAT_LIMIT_SIZES; ++i)
          std::printf("%8u %10u %10u %10u %10u %10u\n", 512u << i, t.needed[i], t.min16[i], t.max16[i],
                      t.min32[i], t.max32[i]);
      }
      exitCode = 0;
    }
    delete l;
  }
  zktool::StopEngine();
  return exitCode;
}
