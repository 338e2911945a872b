// ext2 check: the input is the start of an ext2/ext3 volume (the rest of its
// partition reads as zeros) behind a fixed MBR. The check walks inodes, block
// pointers, directory blocks and bitmaps of its own. A check-only run may write
// nothing but the preference record; then a run whose host accepts every repair
// may write inside the partition only.
#include <cstddef>
#include <cstdint>

#include "engine/core/AppCallbacks.h"
#include "engine/core/EnCheck.h"
#include "fuzz/FuzzSupport.h"

namespace {

struct AcceptingHost : APP_CALLBACKS {
  u32 AskFix(u32, u32, u32, const char16_t*, const char16_t*, const u32*, u32,
             const char16_t**) override {
    return 1;
  }
  const char* GetAppName() override { return "ZKFuzz"; }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2048) return 0;
  platform::MemoryDisk& disk = zkfuzz::MakeExt2Disk(data, size);
  disk.AllowWrites(1, 63);
  zkfuzz::AbortOnStrayWrite(disk, "write by a check that repairs nothing");
  zkfuzz::EngineRun run(zkfuzz::kNo);
  PART_INFO* pi = run.PartitionAt(zkfuzz::kFatStart);
  if (!pi) return 0;
  (void)enCheck(pi, 0);
  AcceptingHost host;
  SetAppCallbacks(&host);
  disk.AllowWrites(zkfuzz::kFatStart, zkfuzz::kFatStart + zkfuzz::kExt2Sectors);
  zkfuzz::AbortOnStrayWrite(disk, "repair outside the partition");
  (void)enCheck(pi, 1);
  SetAppCallbacks(nullptr);
  return 0;
}
