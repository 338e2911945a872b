// Swap header: the input is the start of a swap partition (its 4096-byte header
// page; the rest reads as zeros). Checks it, reads its label into short buffers,
// measures it, then mounts it and adds and clears bad sectors, makes the usage map
// and resizes it. The check and the label may write nothing; the rest only the
// header page and the partition table.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "engine/fsbase/BadSect.h"
#include "engine/fsbase/FsFactory.h"
#include "engine/fsbase/UsageBitmap.h"
#include "fs/swap/SwapFs.h"
#include "fs/swap/SwapServices.h"
#include "fuzz/FuzzSupport.h"

namespace {
constexpr u32 kStart = 2048;
constexpr u32 kSectors = 8192;
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  platform::MemoryDisk& disk =
      zkfuzz::MakeOnePartitionDisk(kStart + kSectors + 8192, kStart, kSectors, 0x82);
  disk.Put(u64(kStart) * 512, data, size < SWAP_HEADER_BYTES ? size : SWAP_HEADER_BYTES);
  disk.AllowWrites(1, 63);
  zkfuzz::AbortOnStrayWrite(disk, "write while checking");
  zkfuzz::EngineRun run(zkfuzz::kNo);
  PART_INFO* pi = run.PartitionAt(kStart);
  if (!pi) return 0;
  SWAP_INFO info{};
  (void)swapCheck(pi, &info);
  for (u32 length : {1u, 4u, 11u}) {
    char label[12];
    std::memset(label, 'x', sizeof label);
    (void)swapGetVolumeLabel(pi, label, length);
    if (label[length - 1] != '\0' || label[length] != 'x')
      zkfuzz::Fault("label not cut to its buffer", length, 0);
  }
  (void)swapGetPartitionInfo(pi, &info);

  disk.AllowWrites(0, 1);
  disk.AllowWrites(kStart, kStart + SWAP_PAGE_SECTS);
  FILESYSTEM_BASE* fs = nullptr;
  if (OpenFileSystem(pi, &fs, FS_MODE_SHARED, 0, nullptr) == ZK_OK) {
    auto* swap = dynamic_cast<LINUX_SWAP_FILESYSTEM*>(fs);
    if (swap && swap->Init() == ZK_OK) {
      BAD_SECT_LIST bad;
      for (u32 s : {64u, 65u, 100u, 4000u, 8191u}) (void)bad.Add(s);
      (void)swap->AddBadSectors(&bad);
      USAGE_BITMAP* map = nullptr;
      (void)swap->GenerateBitmap(&map, 0);
      (void)swap->ClearBadSectors();
      (void)swap->UnInit();
    }
    CloseFileSystem(&fs);
  }
  (void)swapResize(pi, kSectors / 2, nullptr, 0);
  (void)swapCheck(pi, nullptr);
  return 0;
}
