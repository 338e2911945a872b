// Starts the engine over the disks of ZK_DISKS and copies MIB MiB of one-block
// (4 KiB) extents from sector FROM to sector TO of the partition that starts at
// START on disk 0, through a redirected extent copy list, batch by batch. Prints
// the status and the time the copy took. For the benchmark.
//   zk_nw_copy START FROM TO MIB
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "engine/disk/LogIO.h"
#include "fs/netware/ExtentCopyList.h"
#include "tools/ToolEngine.h"

int main(int argc, char** argv) {
  if (argc < 5) {
    std::fprintf(stderr, "usage: zk_nw_copy START FROM TO MIB\n");
    return 2;
  }
  const u32 start = static_cast<u32>(std::strtoul(argv[1], nullptr, 10));
  const u32 from = static_cast<u32>(std::strtoul(argv[2], nullptr, 10));
  const u32 to = static_cast<u32>(std::strtoul(argv[3], nullptr, 10));
  const u32 blocks = static_cast<u32>(std::strtoul(argv[4], nullptr, 10)) * 256;
  if (!zktool::StartEngine()) return 1;
  int exitCode = 1;
  u32 handle = 0;
  PART_INFO* pi = zktool::PartitionAt(start);
  if (pi && zkLogOpen(pi, &handle) == ZK_OK) {
    const auto t0 = std::chrono::steady_clock::now();
    ZKSTATUS rc;
    {
      REDIRECTED_COPY_LIST list;
      list.sort = 1;
      rc = list.SetupBuffers(65536, 10240, 4096);
      for (u32 b = 0; rc == ZK_OK && b < blocks;) {
        while (b < blocks) {
          EXTENT_NODE* n = list.TakeReady();
          if (!n) break;
          n->source = from + 8 * b;
          n->target = to + 8 * b;
          n->count = 8;
          list.Activate(n);
          ++b;
        }
        rc = list.ReadAll(handle);
        if (rc == ZK_OK) rc = list.WriteAll(handle);
        list.Recycle();
      }
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    std::printf("status %u %.6f s\n", static_cast<u32>(rc), seconds);
    (void)zkLogClose(handle);  // an open handle: it closes
    if (rc == ZK_OK) exitCode = 0;
  }
  zktool::StopEngine();
  return exitCode;
}
