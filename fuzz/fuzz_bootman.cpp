// Boot Manager tables: the input is the Boot Manager partition's sectors 0 to 5
// (its mark forced in, so every input reaches the tables) followed by the value
// and alias bytes 394-402 of a logical partition's extended boot record. Reads the
// table, the aliases, the settings and the default, looks for orphan entries and
// sets flags; then rebuilds, moves, sets aliases, the default and the settings.
// Writes may go only to sectors 1 and 3 to 5 of the partition and to the EBR.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "bootconfig/BootManager.h"
#include "engine/disk/Disk.h"
#include "engine/disk/PI.h"
#include "fuzz/FuzzSupport.h"

namespace {
constexpr u32 kBm = 2048;
constexpr u32 kBmSectors = 64;
constexpr u32 kFat = 4096;
constexpr u32 kExtended = 8192;
constexpr u32 kLogical = kExtended + 2048;
constexpr u32 kDiskSectors = 16384;

void PutU32(u8* p, u32 v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<u8>(v >> (8 * i));
}

void PutEntry(u8* e, u8 type, u32 start, u32 sectors) {
  e[4] = type;
  PutU32(e + 8, start);
  PutU32(e + 12, sectors);
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  platform::MemoryDisk& disk = zkfuzz::MakeOnePartitionDisk(kDiskSectors, kBm, kBmSectors, 0x0A);
  u8 mbr[512];
  std::memcpy(mbr, disk.Get(0, 512).data(), 512);
  PutEntry(mbr + 446 + 16, 0x06, kFat, 2048);
  PutEntry(mbr + 446 + 32, 0x05, kExtended, 4096);
  disk.Put(0, mbr, sizeof mbr);
  u8 ebr[512] = {};
  PutEntry(ebr + 446, 0x83, kLogical - kExtended, 1024);
  ebr[510] = 0x55;
  ebr[511] = 0xAA;

  const size_t bmBytes = 6 * 512;
  disk.Put(u64(kBm) * 512, data, size < bmBytes ? size : bmBytes);
  disk.Put(u64(kBm) * 512 + BM_MARK_OFFSET, "APJ&WN", 6);
  if (size > bmBytes) {
    const size_t n = size - bmBytes < 9 ? size - bmBytes : 9;
    std::memcpy(ebr + 394, data + bmBytes, n);
  }
  disk.Put(u64(kExtended) * 512, ebr, sizeof ebr);

  zkfuzz::AbortOnStrayWrite(disk, "write while reading the tables");
  zkfuzz::EngineRun run(zkfuzz::kNo);
  PART_INFO* bm = run.PartitionAt(kBm);
  PART_INFO* fat = run.PartitionAt(kFat);
  PART_INFO* logical = run.PartitionAt(kLogical);
  if (!bm || !fat) return 0;

  BOOT_MANAGER_TABLE t;
  if (t.LoadBMTable() != ZK_OK) return 0;
  DISK_INFO* di = bm->Disk;
  for (PART_INFO* pi = di->FirstPi; pi; pi = pi->Next) {
    char alias[BM_ALIAS_LENGTH + 1];
    std::memset(alias, 'x', sizeof alias);
    u8 value = 0;
    (void)t.GetAlias(pi, alias, &value);
    if (std::memchr(alias, '\0', sizeof alias) == nullptr) zkfuzz::Fault("alias without NUL", 0, 0);
    (void)t.GetBootManagerFlags(pi);
  }
  BOOT_MANAGER_PREFS prefs{};
  (void)t.GetBootManagerPrefs(&prefs);
  PART_INFO* marked = nullptr;
  (void)t.ReadDefaultBoot(&marked);
  for (u32 sector : {0u, 1u, kBm, kFat + 7, 4000000u, 0xFFFFFFFFu}) {
    const u32 start = t.FindOrphanEntryStart(di, sector);
    (void)start;
  }

  disk.AllowWrites(kBm + 1, kBm + 2);
  disk.AllowWrites(kBm + 3, kBm + 6);
  disk.AllowWrites(kExtended, kExtended + 1);
  (void)t.RebuildDiskEntries(-1);
  (void)t.MoveEntry(fat, kFat, kFat + 16065);
  (void)t.SetAlias(fat, "FUZZ", 1);
  if (logical) {
    (void)t.SetAlias(logical, nullptr, 1);
    (void)t.SetDefaultBoot(logical);
  }
  (void)t.SetDefaultBoot(fat);
  prefs.TimeoutSeconds = static_cast<u16>(prefs.TimeoutSeconds * 37);
  (void)t.SetBootManagerPrefs(&prefs);
  (void)t.ReadDefaultBoot(nullptr);
  return 0;
}
