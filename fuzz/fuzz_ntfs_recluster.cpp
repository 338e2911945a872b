// The cluster-size change's record walk over a damaged volume: the input is a list
// of sectors of an NTFS partition as for the mount target (a 4-byte sector number
// and its 512 bytes; every other sector reads as zeros). Every record in use is
// converted to new units, first in memory only, then written as the change writes
// it (index blocks, run lists, attribute lists, $Bad and $Bitmap), to half the
// cluster size or twice it (the input's length picks). Each step must end with
// a code; the writes land on the in-memory disk, inside the partition.
#include <cstddef>
#include <cstdint>

#include "engine/disk/PI.h"
#include "engine/fsbase/FsFactory.h"
#include "fs/ntfs/NtfsFs.h"
#include "fs/ntfs/NtfsReclusterWork.h"
#include "fuzz/FuzzSupport.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  zkfuzz::InitOnce();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  platform::MemoryDisk& disk = zkfuzz::MakeSectorListDisk(data, size);
  disk.AllowWrites(1, 63);
  disk.AllowWrites(zkfuzz::kFatStart, zkfuzz::kFatStart + zkfuzz::kFatSectors);
  zkfuzz::AbortOnStrayWrite(disk, "write outside the partition while converting NTFS records");
  zkfuzz::EngineRun run(zkfuzz::kNo);
  PART_INFO* pi = run.PartitionAt(zkfuzz::kFatStart);
  if (!pi) return 0;
  FILESYSTEM_BASE* base = nullptr;
  NTFS_FILESYSTEM* fs = zkfuzz::OpenNtfs(pi, &base);
  if (!fs) return 0;
  if (fs->VolumeBitmap() && fs->MftBitmap()) {
    const u32 old = fs->ClusterBytes();
    // Mostly halved: growing stops at the first run off the new grid (the align
    // pass is not run here).
    const bool grow = (size / 516) % 4 == 3 || old <= 512;
    RECLUSTER c;
    if (ReclusterSetUp(fs, grow && old < 65536 ? old * 2 : old / 2, &c) == ZK_OK) {
      (void)ReclusterCheckRoom(&c);
      (void)ReclusterConvertPass(&c, 0, 100);
    }
    fs->ForgetBitmapChanges();
    fs->ClearReservedExtents();
    fs->ClearClusterCache();
  }
  CloseFileSystem(&base);
  return 0;
}
