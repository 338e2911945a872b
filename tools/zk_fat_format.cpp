// Starts the engine over the disks of ZK_DISKS and formats the partition that starts
// at a given sector of disk 0 (FAT_FILESYSTEM::Format), printing the status and the
// time the format took. For the benchmark.
//   zk_fat_format START [32] [LABEL]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "engine/disk/PI.h"
#include "fs/fat/FatFs.h"
#include "tools/ToolEngine.h"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: zk_fat_format START [32] [LABEL]\n");
    return 2;
  }
  const u32 start = static_cast<u32>(std::strtoul(argv[1], nullptr, 10));
  const u32 kind = argc > 2 && std::strcmp(argv[2], "32") == 0 ? PK_FAT32 : PK_FAT;
  const char* label = argc > 3 ? argv[3] : nullptr;
  if (!zktool::StartEngine()) return 1;
  int exitCode = 1;
  if (PART_INFO* pi = zktool::PartitionAt(start)) {
    FAT_FILESYSTEM fs(pi);
    const auto t0 = std::chrono::steady_clock::now();
    ZKSTATUS rc = fs.Lock();
    if (rc == ZK_OK) {
      rc = fs.Format(label, 0, kind);
      (void)fs.Unlock(0);  // releasing only: the format's status is printed
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    std::printf("status %u, %.6f s\n", static_cast<u32>(rc), seconds);
    if (rc == ZK_OK) exitCode = 0;
  }
  zktool::StopEngine();
  return exitCode;
}
