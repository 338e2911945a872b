// The engine start, partition lookup and stop that the benchmark tools share.
#pragma once
#include <cstdio>
#include <string>

#include "engine/core/CodePage.h"
#include "engine/core/Engine.h"
#include "engine/core/Messages.h"
#include "engine/disk/Disk.h"
#include "engine/disk/PI.h"
#include "platform/Config.h"

namespace zktool {

// Starts the engine over the disks of ZK_DISKS (with the option bits given); says
// why on stderr when it cannot.
inline bool StartEngine(u32 options = 0) {
  const std::string configError = platform::ConfigError();
  if (!configError.empty()) {
    std::fprintf(stderr, "%s\n", configError.c_str());
    return false;
  }
  if (enCreateEngineGlobals(GetResourceFileData(), GetResourceFileLength(), CP_KIND_WIN, 0, 0) != ZK_OK ||
      enStartEngine(options) != ZK_OK) {
    std::fprintf(stderr, "The engine did not start.\n");
    (void)enStopEngine();  // already failing: the start's failure is said
    enDestroyEngineGlobals();
    return false;
  }
  return true;
}

inline void StopEngine() {
  (void)enStopEngine();  // the tool's figures are out: nothing depends on the stop
  enDestroyEngineGlobals();
}

// The partition (not free space, not an extended boot record) starting at a sector of
// disk 0, or null after saying so on stderr.
inline PART_INFO* PartitionAt(u32 start) {
  if (DISK_INFO* di = FindDiskInfo(0))
    for (PART_INFO* r = di->FirstPi; r; r = r->Next)
      if (r->StartSect == start && r->Kind != PK_FREE && r->Kind != PK_EPBR) return r;
  std::fprintf(stderr, "No partition starts at sector %u of disk 0.\n", start);
  return nullptr;
}

}  // namespace zktool
