// Starts the engine over the disks of ZK_DISKS and moves the data of the partition
// that starts at a given sector of disk 0 to a new start (the partition table is
// left as it is), printing the status, the move state and the time the move took.
// For the benchmark.
//   zk_move_data START NEWSTART [FLAGS]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "engine/disk/Disk.h"
#include "engine/disk/PI.h"
#include "partops/PartitionMover.h"
#include "tools/ToolEngine.h"

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: zk_move_data START NEWSTART [FLAGS]\n");
    return 2;
  }
  const u32 start = static_cast<u32>(std::strtoul(argv[1], nullptr, 10));
  const u32 newStart = static_cast<u32>(std::strtoul(argv[2], nullptr, 10));
  const u32 flags = argc > 3 ? static_cast<u32>(std::strtoul(argv[3], nullptr, 0)) : 0;
  if (!zktool::StartEngine()) return 1;
  int exitCode = 1;
  if (PART_INFO* pi = zktool::PartitionAt(start)) {
    PART_INFO dest;
    std::memcpy(&dest, pi, sizeof dest);
    dest.Next = nullptr;
    dest.FileSystem = nullptr;
    dest.StartSect = newStart;
    u32 state = 0;
    const auto t0 = std::chrono::steady_clock::now();
    const ZKSTATUS rc = MovePartitionData(&dest, pi, &state, flags);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    std::printf("status %u state %u %.6f s\n", static_cast<u32>(rc), state, seconds);
    if (rc == ZK_OK) exitCode = 0;
  }
  zktool::StopEngine();
  return exitCode;
}
