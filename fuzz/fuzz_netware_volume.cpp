// NetWare volume FAT and directory: the input is a volume table sector (written to
// the four copies of a header-only NetWare partition) followed by the volume's
// first blocks from the segment start on (the rest reads as zeros). Every volume
// of the table is opened; its FAT is loaded and checked, its directory loaded,
// checked, marked, walked and renumbered in memory; the partition's file system gives
// its figures, map, label and volume checks. Nothing may be written.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "engine/core/ErrorList.h"
#include "engine/core/Options.h"
#include "engine/disk/PI.h"
#include "engine/fsbase/UsageBitmap.h"
#include "fs/netware/NetWareFs.h"
#include "fs/netware/NetWareRegistry.h"
#include "fs/netware/NetWareVolume.h"
#include "fs/netware/NetWareVolumeDir.h"
#include "fs/netware/NetWareVolumeFat.h"
#include "fs/netware/VolumeSegment.h"
#include "fuzz/FuzzSupport.h"

namespace {
constexpr u32 kStart = 2048;
constexpr u32 kSectors = 8192;
constexpr u32 kDataStart = 32;
constexpr u32 kBlocksAt = kDataStart + 160;
constexpr size_t kMaxInput = 512 + 640 * 512;

void Exercise(NETWARE_VOLUME* v) {
  NETWARE_VOLUME_FAT* fat = nullptr;
  if (v->GetFat(&fat) != ZK_OK) return;
  if (fat->entryCount != v->blockCount) zkfuzz::Fault("table size", fat->entryCount, v->blockCount);
  ERROR_LIST list(64);
  (void)fat->Check(&list, nullptr);
  USAGE_BITMAP map;
  if (map.Create(v->blockCount, false) == ZK_OK) (void)fat->MarkFatBlocks(&map, nullptr);
  (void)fat->CountLayoutPositions();
  for (u32 b = 0; b < fat->entryCount && b < 300; b += 7) {
    (void)fat->IsLayoutPosition(b & 1, b);
    (void)fat->IsFatBlock(b);
  }
  if (v->firstSegment)
    (void)fat->LastLayoutPosition(v->firstSegment, v->firstSegment->FirstBlock(), 40);

  NETWARE_VOLUME_DIRECTORY* dir = nullptr;
  if (v->GetDirectory(&dir) == ZK_OK) {
    USAGE_BITMAP used;
    if (used.Create(v->blockCount, false) == ZK_OK) {
      ERROR_LIST found(64);
      (void)dir->Check(&found, &used, fat);
      (void)fat->Check(&found, &used);
      (void)dir->MarkUsed(&used, nullptr);
    }
    (void)dir->LoadSuballocList();
    if (dir->subCount > dir->subLimit) zkfuzz::Fault("suballocation heads", dir->subCount, dir->subLimit);
    dir->filter = 3;
    u8 entry[NW_DIR_ENTRY_BYTES];
    for (u32 n = 0; dir->HasMore() && n <= dir->entryCount; ++n)
      if (dir->NextEntry(entry) == 0xFFFFFFFFu) break;
    USAGE_BITMAP moved;
    if (moved.Create(v->blockCount, true) == ZK_OK) {
      std::vector<u32> renumber(v->blockCount, 1);
      (void)dir->Renumber(renumber.data(), &moved);
    }
    dir->dirty = 0;   // renumbered in memory only
    v->ReleaseDirectory(&dir);
  }
  for (u32 b = 0; b < fat->entryCount && b < 64; ++b) (void)fat->FreeChain(b);
  v->ReleaseFat(&fat);
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 512) return 0;
  if (size > kMaxInput) size = kMaxInput;
  platform::MemoryDisk& disk =
      zkfuzz::MakeOnePartitionDisk(kStart + kSectors + 2048, kStart, kSectors, 0x65);
  u8 header[512] = {};
  std::memcpy(header + 1, "Nw_PaRtItIoN", 13);
  const u32 size32 = kSectors, id = 0x4E570001;
  std::memcpy(header + 20, &size32, 4);
  std::memcpy(header + 24, &id, 4);
  disk.Put(u64(kStart) * 512, header, 512);
  for (u32 c = 1; c <= 4; ++c) disk.Put(u64(kStart + kDataStart + 32 * c) * 512, data, 512);
  disk.Put(u64(kStart + kBlocksAt) * 512, data + 512, size - 512);
  zkfuzz::AbortOnStrayWrite(disk, "write while reading a volume");
  zkfuzz::EngineRun run(zkfuzz::kNo, ZK_OPTION_NETWARE);
  PART_INFO* pi = run.PartitionAt(kStart);
  if (!pi) return 0;
  // The partition's file system: figures, used map, label and the volumes' checks.
  NETWARE_FILESYSTEM* fs = nullptr;
  if (OpenNetWareFs(pi, &fs) == ZK_OK && fs) {
    (void)fs->RefreshUsage();
    USAGE_BITMAP* map = nullptr;
    (void)fs->GenerateBitmap(&map, 2);   // kept by the object
    u32 spanned = 0;
    (void)fs->HasSpannedVolume(&spanned);
    char label[128];
    (void)fs->GetVolumeLabel(label, sizeof label);
    ERROR_LIST found(64);
    (void)fs->CheckVolumes(&found, 0);
    CloseNetWareFs(&fs);
  }
  // The table printout, duplicate names and copy targets read what the entries say.
  (void)PrintPartitionSegmentTable(pi);
  u32 dupDisk = 0, dupPart = 0;
  char dup[32];
  (void)NetWareFindDuplicateName(&dupDisk, &dupPart, dup, 1);
  if (pi->NetWareVolumes) {
    char name[16];
    pi->NetWareVolumes->GetName(name);
    (void)NetWareCountTargets(name, kNwLocalKey);
  }
  // Each volume as the registry builds it, and the used-block maps of both kinds.
  for (VOLUME_SEGMENT* s = pi->NetWareVolumes; s; s = s->nextInPartition) {
    NETWARE_VOLUME* v = nullptr;
    if (NetWareOpenVolume(&v, s, pi->Serial, 0) != ZK_OK || !v) continue;
    Exercise(v);
    for (u32 chains = 0; chains < 2; ++chains) {
      USAGE_BITMAP* used = nullptr;
      if (v->UsedBlockMap(&used, chains) == ZK_OK) delete used;
    }
    (void)v->IsSpanned();
    (void)v->FreeSectors();
    (void)NetWareReleaseVolume(&v);
  }
  return 0;
}
