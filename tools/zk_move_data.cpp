// Starts the engine over the disks of ZK_DISKS and moves the data of the partition
// that starts at a given sector of disk 0 to a new start (the partition table is
// left as it is), printing the status, the move state and the time the move took.
// For the benchmark.
//   zk_move_data START NEWSTART [FLAGS]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "engine/core/CodePage.h"
#include "engine/core/Engine.h"
#include "engine/core/Messages.h"
#include "engine/disk/Disk.h"
#include "engine/disk/PI.h"
#include "partops/PartitionMover.h"
#include "platform/Config.h"

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: zk_move_data START NEWSTART [FLAGS]\n");
    return 2;
  }
  const u32 start = static_cast<u32>(std::strtoul(argv[1], nullptr, 10));
  const u32 newStart = static_cast<u32>(std::strtoul(argv[2], nullptr, 10));
  const u32 flags = argc > 3 ? static_cast<u32>(std::strtoul(argv[3], nullptr, 0)) : 0;
  std::string configError = platform::ConfigError();
  if (!configError.empty()) {
    std::fprintf(stderr, "%s\n", configError.c_str());
    return 1;
  }
  if (enCreateEngineGlobals(GetResourceFileData(), GetResourceFileLength(), CP_KIND_WIN, 0, 0) != ZK_OK ||
      enStartEngine(0) != ZK_OK) {
    std::fprintf(stderr, "The engine did not start.\n");
    enStopEngine();
    enDestroyEngineGlobals();
    return 1;
  }
  int exitCode = 1;
  PART_INFO* pi = nullptr;
  if (DISK_INFO* di = FindDiskInfo(0))
    for (PART_INFO* r = di->FirstPi; r && !pi; r = r->Next)
      if (r->StartSect == start && r->Kind != PK_FREE && r->Kind != PK_EPBR) pi = r;
  if (!pi) {
    std::fprintf(stderr, "No partition starts at sector %u of disk 0.\n", start);
  } else {
    PART_INFO dest;
    std::memcpy(&dest, pi, sizeof dest);
    dest.Next = nullptr;
    dest.FileSystem = nullptr;
    dest.StartSect = newStart;
    u32 state = 0;
    const auto t0 = std::chrono::steady_clock::now();
    const ZKSTATUS rc = MovePartitionData(&dest, pi, &state, flags);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    std::printf("status %u state %u %.6f s\n", rc, state, seconds);
    if (rc == ZK_OK) exitCode = 0;
  }
  enStopEngine();
  enDestroyEngineGlobals();
  return exitCode;
}
