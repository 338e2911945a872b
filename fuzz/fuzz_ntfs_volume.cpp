// NTFS mount: the input is a list of sectors of an NTFS partition, each a 4-byte
// sector number (little-endian, from the partition's start) and its 512 bytes;
// every other sector reads as zeros. The partition is mounted as NTFS, its label
// read, clusters looked for in its bitmap, and the first records read with the unnamed $DATA of each (bounded), also
// with their extension records and attribute lists, also as open records and
// attributes;
// nothing may be written but the preference record.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "engine/disk/PI.h"
#include "engine/fsbase/FsFactory.h"
#include "fs/ntfs/NtfsFrs.h"
#include "fs/ntfs/NtfsFs.h"
#include "fs/ntfs/NtfsRecord.h"
#include "fs/ntfs/NtfsRunSet.h"
#include "fs/ntfs/NtfsServices.h"
#include "fuzz/FuzzSupport.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  zkfuzz::InitOnce();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  platform::MemoryDisk& disk = zkfuzz::MakeSectorListDisk(data, size);
  disk.AllowWrites(1, 63);
  zkfuzz::AbortOnStrayWrite(disk, "write while reading NTFS");
  zkfuzz::EngineRun run(zkfuzz::kNo);
  PART_INFO* pi = run.PartitionAt(zkfuzz::kFatStart);
  if (!pi) return 0;
  FILESYSTEM_BASE* base = nullptr;
  NTFS_FILESYSTEM* fs = zkfuzz::OpenNtfs(pi, &base);
  if (!fs) return 0;
  char16_t label[257];
  (void)fs->GetVolumeLabel(reinterpret_cast<char*>(label), sizeof label);
  // Clusters found in the loaded bitmap but not kept: nothing to write back.
  NTFS_RUN* runs = nullptr;
  if (fs->AllocateRuns(7, nullptr, 0, 0, 0, &runs) == ZK_OK) FreeNodes(&runs);
  std::vector<u8> record(fs->RecordBytes());
  std::vector<u8> bytes(65536);
  const u64 count = fs->GetFrsCount() < 40 ? fs->GetFrsCount() : 40;
  for (u32 n = 0; n < count; ++n) {
    if (fs->ReadFrs(n, record.data(), 1) != ZK_OK) continue;
    if (CheckRecord(record.data(), fs->RecordBytes(), nullptr, nullptr) != ZK_OK) continue;
    u32 at = 0, got = 0;
    if (FindAttrInRecord(record.data(), fs->RecordBytes(), ATTR_TYPE_DATA, ATTR_NO_NAME, nullptr,
                         -1, 1, &at) != ZK_OK)
      continue;
    (void)fs->ReadAttr(record.data(), at, 0, bytes.data(), 65536, &got);
    (void)fs->ReadAttr(record.data(), at, 4095, bytes.data(), 9000, &got);
  }
  // Records with their extension records and lists, and data across their parts.
  NTFS_FILESYSTEM::RECORD_SET set;
  for (u32 n = 0; n < count; ++n) {
    if (fs->ReadRecordSet(n, &set) != ZK_OK) continue;
    u32 got = 0;
    u64 size = 0;
    (void)fs->ReadData(set, ATTR_TYPE_DATA, ATTR_NO_NAME, nullptr, 0, bytes.data(), 65536, &got, &size);
    (void)fs->ReadData(set, ATTR_TYPE_INDEX_ROOT, 4, u"$I30", 0, bytes.data(), 4096, &got, &size);
  }
  // The same through open records and attributes, which decode every part's runs;
  // opened and closed unchanged, they write nothing.
  for (u32 n = 0; n < count; ++n) {
    NTFS_FRS* frs = nullptr;
    if (fs->OpenFrs(n, FRS_MODE_IN_USE, &frs) != ZK_OK) continue;
    NTFS_ATTR* attr = nullptr;
    if (frs->OpenAttr(ATTR_MODE_EITHER, ATTR_TYPE_DATA, ATTR_NO_NAME, nullptr, 0, &attr) == ZK_OK) {
      u32 got = 0;
      (void)attr->Read(0, bytes.data(), 65536, &got);
      (void)attr->Read(4095, bytes.data(), 9000, &got);
      (void)frs->CloseAttr(&attr);  // opened unchanged: the close writes nothing
    }
    (void)fs->CloseFrs(&frs);  // opened unchanged: the close writes nothing
  }
  CloseFileSystem(&base);
  return 0;
}
