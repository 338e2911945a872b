// FAT write: the same volume as the read target. Copies a small file in, makes and
// removes a directory, renames and deletes a file, then runs the FAT check. Every
// write must fall inside the partition (the preference record of track 0 aside).
#include <cstddef>
#include <cstdint>
#include <string>

#include "engine/fileaccess/FileAccess.h"
#include "engine/fileaccess/FileBase.h"
#include "engine/fsbase/FsFactory.h"
#include "fs/fat/FatCheck.h"
#include "fs/fat/FatFs.h"
#include "fuzz/FuzzSupport.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 512) return 0;
  platform::MemoryDisk& disk = zkfuzz::MakeFatDisk(data, size);
  disk.AllowWrites(1, 63);
  disk.AllowWrites(zkfuzz::kFatStart, zkfuzz::kFatStart + zkfuzz::kFatSectors);
  zkfuzz::AbortOnStrayWrite(disk, "write outside the partition");
  zkfuzz::EngineRun run(zkfuzz::kNo);
  PART_INFO* pi = run.PartitionAt(zkfuzz::kFatStart);
  if (!pi) return 0;
  // Held open for the whole input, so that every call below shares one mount.
  FILESYSTEM_BASE* base = nullptr;
  FAT_FILESYSTEM* fs = zkfuzz::OpenFat(pi, &base);
  // Not mountable: every call below would only try the mount again.
  if (!fs) return 0;

  FILE_BASE* f = nullptr;
  if (zkFileOpen(&f, "\\Fuzz Copy.txt", FILE_OPEN_CREATE_ALWAYS, pi, nullptr, 0) == ZK_OK) {
    static const char text[] = "a small file copied in\r\n";
    u32 written = 0;
    (void)zkFileWrite(f, text, sizeof text - 1, &written);
    (void)zkFileClose(f, 1, nullptr);  // the input decides: only a crash counts
  }
  (void)zkFileCreateDirectory("\\New Folder", pi, 0);
  (void)zkFileCreateDirectory("\\New Folder\\inner", pi, 0);
  (void)zkFileRemoveDirectory("\\New Folder\\inner", pi, 0);
  (void)zkFileRemoveDirectory("\\New Folder", pi, 0);
  const std::string victim = zkfuzz::FirstRootFile(pi);
  if (!victim.empty()) {
    const std::string renamed = "\\Renamed by fuzz.dat";
    if (zkFileRename(victim.c_str(), pi, renamed.c_str(), 0, 0, nullptr) == ZK_OK)
      (void)zkFileDelete(renamed.c_str(), pi, 0);
  }
  (void)zkFileDelete("\\Fuzz Copy.txt", pi, 0);
  (void)FatCheck(fs);
  CloseFileSystem(&base);
  return 0;
}
