// FAT limits: the input is the start of a FAT12/16/32 volume (the rest of its
// partition reads as zeros) behind a fixed MBR. Asks the engine's resize limits
// from the FAT chains and from the directory walk, then the root-directory facts;
// every answer must come back bounded (a cycle or a damaged size is no hang and no
// wrap) and nothing may be written but the preference record.
#include <cstddef>
#include <cstdint>

#include "engine/disk/ResizeLimitsEntry.h"
#include "fuzz/FuzzSupport.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 512) return 0;
  platform::MemoryDisk& disk = zkfuzz::MakeFatDisk(data, size);
  disk.AllowWrites(1, 63);
  zkfuzz::AbortOnStrayWrite(disk, "write while measuring limits");
  zkfuzz::EngineRun run(zkfuzz::kNo);
  PART_INFO* pi = run.PartitionAt(zkfuzz::kFatStart);
  if (!pi) return 0;
  for (u32 walk : {0u, 1u}) {
    PARTITION_LIMITS* limits = nullptr;
    if (enGetResizeLimits(pi, &limits, walk) == 0 && limits) {
      if (limits->GetMin() > limits->GetMax()) zkfuzz::Fault("minimum above maximum", 0, 0);
      limits->SetSize(limits->GetMax() / 2, 1);
      if (limits->GetNewSize() < limits->GetMin() || limits->GetNewSize() > limits->GetMax())
        zkfuzz::Fault("size outside its limits", 0, 0);
    }
    delete limits;
  }
  RESIZE_ROOT_INFO info{};
  (void)enGetResizeRootInfo(pi, &info);
  return 0;
}
