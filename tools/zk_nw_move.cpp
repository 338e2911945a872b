// Starts the engine with the NetWare option over the disks of ZK_DISKS and moves
// the segment in slot 0 of the NetWare partition that starts at START on disk 0
// into the first free region of the one that starts at START on disk 1. Prints the
// status, the time the move took and the segment's new start. For the benchmark.
//   zk_nw_move START
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "engine/core/Options.h"
#include "fs/netware/NetWareFs.h"
#include "fs/netware/VolumeSegment.h"
#include "tools/ToolEngine.h"

namespace {

PART_INFO* OnDisk(u32 disk, u32 start) {
  if (DISK_INFO* di = FindDiskInfo(disk))
    for (PART_INFO* r = di->FirstPi; r; r = r->Next)
      if (r->StartSect == start && r->Kind != PK_FREE && r->Kind != PK_EPBR) return r;
  std::fprintf(stderr, "No partition starts at sector %u of disk %u.\n", start, disk);
  return nullptr;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: zk_nw_move START\n");
    return 2;
  }
  const u32 start = static_cast<u32>(std::strtoul(argv[1], nullptr, 10));
  if (!zktool::StartEngine(ZK_OPTION_NETWARE)) return 1;
  int exitCode = 1;
  PART_INFO* from = OnDisk(0, start);
  PART_INFO* to = OnDisk(1, start);
  NETWARE_FILESYSTEM* fs = nullptr;
  NETWARE_FILESYSTEM* target = nullptr;
  if (from && to && OpenNetWareFs(from, &fs) == ZK_OK && OpenNetWareFs(to, &target) == ZK_OK) {
    FREE_REGION region;
    ZKSTATUS rc = target->NextFreeRegion(&region);
    const auto t0 = std::chrono::steady_clock::now();
    if (rc == ZK_OK) rc = fs->MoveSegmentToRegion(0, &region, 0);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    std::printf("status %u %.6f s at %u\n", static_cast<u32>(rc), seconds, region.GetStart());
    if (rc == ZK_OK) exitCode = 0;
  }
  CloseNetWareFs(&target);
  CloseNetWareFs(&fs);
  zktool::StopEngine();
  return exitCode;
}
