// Starts the engine over the disks of ZK_DISKS and, on the FAT partition that
// starts at a given sector of disk 0, either shifts the system and data areas onto
// the 4 KiB grid or runs the start-up recovery's marker search over the whole
// partition, printing the time it took. For the benchmark; no zkaccess command
// reaches the shift.
//   zk_shift_data START shift|search
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "engine/disk/Disk.h"
#include "engine/disk/PI.h"
#include "engine/fsbase/FsBase.h"
#include "engine/fsbase/FsFactory.h"
#include "fs/fat/FatFs.h"
#include "fs/fat/FatRecover.h"
#include "tools/ToolEngine.h"

int main(int argc, char** argv) {
  if (argc < 3 || (std::strcmp(argv[2], "shift") != 0 && std::strcmp(argv[2], "search") != 0)) {
    std::fprintf(stderr, "usage: zk_shift_data START shift|search\n");
    return 2;
  }
  const u32 start = static_cast<u32>(std::strtoul(argv[1], nullptr, 10));
  const bool shift = std::strcmp(argv[2], "shift") == 0;
  if (!zktool::StartEngine()) return 1;
  int exitCode = 1;
  if (PART_INFO* pi = zktool::PartitionAt(start)) {
    const auto t0 = std::chrono::steady_clock::now();
    ZKSTATUS rc = ZK_OK;
    if (shift) {
      FILESYSTEM_BASE* base = nullptr;
      rc = OpenFileSystem(pi, &base, FS_MODE_SHARED, 0, nullptr);
      FAT_FILESYSTEM* fat = rc == ZK_OK ? dynamic_cast<FAT_FILESYSTEM*>(base) : nullptr;
      if (rc == ZK_OK && !fat) rc = ZK_BAD_PARAMETER;
      if (fat) rc = fat->InitIfNeeded();
      if (rc == ZK_OK) rc = fat->AlignDataStart(8);
      CloseFileSystem(&base);
    } else {
      rc = RecoverPartitionAlignment(pi->Disk, pi->StartSect, pi->NumSects, nullptr);
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    std::printf("status %u, %.6f s\n", static_cast<u32>(rc), seconds);
    if (rc == ZK_OK) exitCode = 0;
  }
  zktool::StopEngine();
  return exitCode;
}
