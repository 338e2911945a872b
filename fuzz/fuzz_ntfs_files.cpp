// NTFS lookups and listings: the input is a list of sectors of an NTFS partition as
// for the mount target (a 4-byte sector number and its 512 bytes; every other
// sector reads as zeros). Paths are looked up, directories listed in every mode,
// short names made and read, and the first records asked for their attributes and
// times; nothing may be written but the preference record.
#include <cstddef>
#include <cstdint>

#include "engine/disk/PI.h"
#include "engine/fsbase/DirList.h"
#include "engine/fsbase/FsFactory.h"
#include "fs/ntfs/NtfsFileOps.h"
#include "fs/ntfs/NtfsFs.h"
#include "fuzz/FuzzSupport.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  zkfuzz::InitOnce();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  platform::MemoryDisk& disk = zkfuzz::MakeSectorListDisk(data, size);
  disk.AllowWrites(1, 63);
  zkfuzz::AbortOnStrayWrite(disk, "write while looking up NTFS files");
  zkfuzz::EngineRun run(zkfuzz::kNo);
  PART_INFO* pi = run.PartitionAt(zkfuzz::kFatStart);
  if (!pi) return 0;
  FILESYSTEM_BASE* base = nullptr;
  NTFS_FILESYSTEM* fs = zkfuzz::OpenNtfs(pi, &base);
  if (!fs) return 0;
  for (const char* path : {"\\", "\\$MFT", "\\a", "\\seed file 1 with a longer name", "\\$Extend\\$Quota"}) {
    u32 record = 0, parent = 0;
    (void)fs->FindFileByPath(path, &record, &parent, 5);
    char dos[26];
    (void)fs->GetShortName(path, sizeof dos, dos);
    for (u32 mode : {1u, 2u, 4u}) {
      DIR_LIST list;
      (void)fs->ReadDirectory(&list, path, mode);
    }
  }
  char16_t dos[13];
  u32 fits = 0;
  (void)fs->MakeShortName(dos, sizeof dos, u"A Long Name For Tails.text", 5, &fits);
  (void)fs->MakeShortName(dos, sizeof dos, u"SEED.TXT", 5, &fits);
  const u64 count = fs->GetFrsCount() < 40 ? fs->GetFrsCount() : 40;
  for (u32 n = 0; n < count; ++n) {
    u32 flag = 0, attributes = 0;
    u64 times[4];
    (void)fs->IsDirectory(n, &flag);
    (void)fs->GetAttributes(n, &attributes);
    (void)fs->GetDateTime(n, &times[0], &times[1], &times[2], &times[3]);
    std::u16string name;
    (void)GetShortNameInDir(fs, n, NTFS_NO_RECORD, &name);
  }
  CloseFileSystem(&base);
  return 0;
}
