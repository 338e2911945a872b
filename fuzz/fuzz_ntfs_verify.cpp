// The record and index verifiers over a damaged volume: the input is a list of
// sectors of an NTFS partition as for the mount target (a 4-byte sector number and
// its 512 bytes; every other sector reads as zeros). Every record's runs are
// claimed and every directory's index walked; each must end with a code, and
// nothing may be written but the preference record.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "engine/disk/PI.h"
#include "engine/fsbase/FsFactory.h"
#include "engine/fsbase/UsageBitmap.h"
#include "fs/ntfs/NtfsFrs.h"
#include "fs/ntfs/NtfsFs.h"
#include "fs/ntfs/NtfsRecord.h"
#include "fs/ntfs/NtfsVerify.h"
#include "fuzz/FuzzSupport.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  zkfuzz::InitOnce();
  return 0;
}

namespace {

void Verify(NTFS_FILESYSTEM* fs) {
  USAGE_BITMAP claim, dirs, unref;
  if (!fs->VolumeBitmap() || !fs->MftBitmap()) return;
  const u32 records = static_cast<u32>(fs->GetMftBitmapBits());
  if (claim.Create(fs->VolumeBitmap()->GetBitCount(), false) != ZK_OK ||
      claim.CopyFrom(fs->VolumeBitmap()) != ZK_OK || dirs.Create(records, true) != ZK_OK ||
      unref.Create(records, true) != ZK_OK)
    return;
  const u64 count = fs->GetFrsCount() < 48 ? fs->GetFrsCount() : 48;
  for (u32 n = 0; n < count; ++n) {
    NTFS_FRS* frs = nullptr;
    if (fs->OpenFrs(n, FRS_MODE_IN_USE, &frs) != ZK_OK) continue;
    const u8* base = frs->Base();
    if (base && Get64(base + FRS_BASE) == 0) {
      NTFS_RUN_TOTALS totals;
      (void)VerifyAttributeRuns(frs, &claim, 1, &totals);
      if (Get16(base + FRS_FLAGS) & FRS_DIRECTORY) {
        u32 last = 0, smallest = 4096, fat = 0;
        (void)VerifyIndex(frs, &dirs, &unref, &last, &smallest, &fat);
      }
    }
    (void)fs->CloseFrs(&frs);  // opened unchanged: the close writes nothing
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  platform::MemoryDisk& disk = zkfuzz::MakeSectorListDisk(data, size);
  disk.AllowWrites(1, 63);
  zkfuzz::AbortOnStrayWrite(disk, "write while verifying NTFS records");
  zkfuzz::EngineRun run(zkfuzz::kNo);
  PART_INFO* pi = run.PartitionAt(zkfuzz::kFatStart);
  if (!pi) return 0;
  FILESYSTEM_BASE* base = nullptr;
  NTFS_FILESYSTEM* fs = zkfuzz::OpenNtfs(pi, &base);
  if (!fs) return 0;
  Verify(fs);
  CloseFileSystem(&base);
  return 0;
}
