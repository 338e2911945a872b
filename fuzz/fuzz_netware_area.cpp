// NetWare partition areas: the input is the start of a NetWare partition (its
// header, HOTFIX00 and MIRROR00 copies, redirection tables and volume table; the
// rest reads as zeros). The engine starts with the NetWare option and reads the
// records; then the area is loaded and checked, its redirections asked after and
// the segments validated, none of which may write. A compaction and a restore may
// write inside the partition only.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "engine/core/ErrorList.h"
#include "engine/core/Options.h"
#include "engine/disk/PI.h"
#include "engine/fsbase/Bitmap.h"
#include "fs/netware/RedirectionArea.h"
#include "fs/netware/VolumeSegment.h"
#include "fuzz/FuzzSupport.h"

namespace {
constexpr u32 kStart = 2048;
constexpr u32 kSectors = 8192;
constexpr size_t kMaxInput = 1200 * 512;
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  platform::MemoryDisk& disk =
      zkfuzz::MakeOnePartitionDisk(kStart + kSectors + 2048, kStart, kSectors, 0x65);
  disk.Put(u64(kStart) * 512, data, size < kMaxInput ? size : kMaxInput);
  zkfuzz::AbortOnStrayWrite(disk, "write while reading");
  zkfuzz::EngineRun run(zkfuzz::kNo, ZK_OPTION_NETWARE);
  PART_INFO* pi = run.PartitionAt(kStart);
  if (!pi) return 0;

  for (VOLUME_SEGMENT* s = pi->NetWareVolumes; s; s = s->nextInPartition) {
    char name[32];
    s->GetNameWithNumber(name);
    if (std::strlen(name) > 15 + 4) zkfuzz::Fault("segment name past its field", 0, 0);
    (void)s->Validate(nullptr);
    (void)s->BlockToSector(s->FirstBlock() + 1);
    (void)s->SectorToBlock(s->GetStart() + 9);
    Bitmap map;
    if (map.Create(kSectors, false) == ZK_OK) (void)s->MarkUsed(&map, 0);
  }
  u8 table[512];
  if (pi->NetWareVolumes && BuildVolumeTableSector(pi->NetWareVolumes, table) > NW_TABLE_ENTRIES)
    zkfuzz::Fault("more than eight entries", 0, 0);

  REDIRECTION_AREA area(pi, 0u);
  if (area.Load() != ZK_OK) return 0;
  ERROR_LIST list;
  (void)area.Check(&list);
  u32 count = 0;
  (void)area.CountRedirected(&count);
  (void)area.CountUsedAndBad(&count);
  u32 at = 0;
  for (u32 s = 0; s < kSectors; s += 997) {
    (void)area.FirstRedirectedSector(&at, s, 4000);
    (void)area.RedirectedLocation(s);
    (void)area.RedirectedRunEnd(s);
  }
  Bitmap map;
  if (map.Create(kSectors, true) == ZK_OK) {
    (void)area.FreeRedirectedTargets(&map);
    (void)area.MarkUsed(&map, 2);
  }

  disk.AllowWrites(kStart, kStart + kSectors);
  (void)area.Compact();
  (void)area.RestoreRedirectedBlocks(1, 0, 0, nullptr);
  return 0;
}
