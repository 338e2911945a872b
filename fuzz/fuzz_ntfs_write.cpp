// NTFS writes: the input is a list of sectors of an NTFS partition as for the
// lookup target (a 4-byte sector number and its 512 bytes; every other sector
// reads as zeros). A file is created and written, a directory made with a file in
// it, the volume's first file appended to, renamed and deleted, and the new
// entries removed again. Every write must fall inside the volume's clusters and
// clear of its cluster 0 (the preference record of track 0 aside).
#include <cstddef>
#include <cstdint>
#include <string>

#include "engine/disk/PI.h"
#include "engine/fsbase/FsFactory.h"
#include "fs/ntfs/NtfsFs.h"
#include "fuzz/FuzzSupport.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  zkfuzz::InitOnce();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  platform::MemoryDisk& disk = zkfuzz::MakeSectorListDisk(data, size);
  const u8 ntfsType = 0x07;
  disk.Put(446 + 4, &ntfsType, 1);
  // Nothing may be written before the mount has said where cluster 0 ends.
  disk.AllowWrites(1, 63);
  zkfuzz::AbortOnStrayWrite(disk, "NTFS write outside the partition or on cluster 0");
  zkfuzz::EngineRun run(zkfuzz::kNo);
  PART_INFO* pi = run.PartitionAt(zkfuzz::kFatStart);
  if (!pi) return 0;
  FILESYSTEM_BASE* base = nullptr;
  NTFS_FILESYSTEM* fs = zkfuzz::OpenNtfs(pi, &base);
  if (!fs) return 0;
  if (fs->ClusterBytes() >= 512) {
    // The volume's clusters but cluster 0, and never the partition's last sector
    // (the boot sector's backup).
    const u64 perCluster = fs->ClusterBytes() / 512;
    u64 end = fs->ClusterCount() * perCluster;
    if (end > zkfuzz::kFatSectors - 1) end = zkfuzz::kFatSectors - 1;
    disk.AllowWrites(zkfuzz::kFatStart + perCluster, zkfuzz::kFatStart + end);
    const std::string victim = zkfuzz::FirstRootFile(pi);
    using W = zkfuzz::FileWrite;
    std::vector<W> writes = {
        {W::kCreate, "\\Fuzz Copy.txt", ""},
        {W::kAppend, "\\Fuzz Copy.txt", ""},
        {W::kMkdir, "\\New Folder", ""},
        {W::kCreate, "\\New Folder\\inner file with a long name.text", ""},
        {W::kRename, "\\Fuzz Copy.txt", "\\New Folder\\moved.txt"},
    };
    if (!victim.empty()) {
      writes.push_back({W::kAppend, victim, ""});
      writes.push_back({W::kRename, victim, "\\Renamed by fuzz.dat"});
      writes.push_back({W::kDelete, "\\Renamed by fuzz.dat", ""});
    }
    writes.push_back({W::kDelete, "\\New Folder\\moved.txt", ""});
    writes.push_back({W::kDelete, "\\New Folder\\inner file with a long name.text", ""});
    writes.push_back({W::kRmdir, "\\New Folder", ""});
    zkfuzz::RunFileWrites(pi, writes);
  }
  CloseFileSystem(&base);
  return 0;
}
