// Starts the engine over the disks of ZK_DISKS and rewrites the unnamed $DATA of
// one file record of the NTFS partition that starts at a given sector of disk 0
// uncompressed, printing the time it took. For the benchmark; no zkaccess command
// reaches the rewrite.
//   zk_decompress START RECORD
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "engine/disk/PI.h"
#include "engine/fsbase/FsBase.h"
#include "engine/fsbase/FsFactory.h"
#include "fs/ntfs/NtfsCompress.h"
#include "fs/ntfs/NtfsFrs.h"
#include "fs/ntfs/NtfsFs.h"
#include "fs/ntfs/NtfsRecord.h"
#include "tools/ToolEngine.h"

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: zk_decompress START RECORD\n");
    return 2;
  }
  const u32 start = static_cast<u32>(std::strtoul(argv[1], nullptr, 10));
  const u32 record = static_cast<u32>(std::strtoul(argv[2], nullptr, 10));
  if (!zktool::StartEngine()) return 1;
  int exitCode = 1;
  if (PART_INFO* pi = zktool::PartitionAt(start)) {
    const auto t0 = std::chrono::steady_clock::now();
    FILESYSTEM_BASE* base = nullptr;
    ZKSTATUS rc = OpenFileSystem(pi, &base, FS_MODE_SHARED, 0, nullptr);
    NTFS_FILESYSTEM* fs = rc == ZK_OK ? dynamic_cast<NTFS_FILESYSTEM*>(base) : nullptr;
    if (rc == ZK_OK && !fs) rc = ZK_BAD_PARAMETER;
    if (fs) rc = fs->Init();
    NTFS_FRS* frs = nullptr;
    NTFS_ATTR* data = nullptr;
    if (rc == ZK_OK) rc = fs->OpenFrs(record, FRS_MODE_IN_USE, &frs);
    if (rc == ZK_OK) rc = frs->OpenAttr(ATTR_MODE_NONRESIDENT, ATTR_TYPE_DATA, ATTR_NO_NAME, nullptr, 0, &data);
    if (rc == ZK_OK) rc = DecompressAttrDefault(data);
    if (data) {
      const ZKSTATUS closed = frs->CloseAttr(&data);
      if (rc == ZK_OK) rc = closed;
    }
    if (frs) {
      const ZKSTATUS closed = fs->CloseFrs(&frs);
      if (rc == ZK_OK) rc = closed;
    }
    if (rc == ZK_OK) rc = fs->WriteVolumeBitmap();
    CloseFileSystem(&base);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    std::printf("status %u, %.6f s, record %u\n", static_cast<u32>(rc), seconds, record);
    if (rc == ZK_OK) exitCode = 0;
  }
  zktool::StopEngine();
  return exitCode;
}
