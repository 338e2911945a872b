// The whole NTFS check over a damaged volume: the input is a list of sectors of an
// NTFS partition as for the mount target (a 4-byte sector number and its 512
// bytes; every other sector reads as zeros). The check, in the mode the first
// byte picks (0 to 3: check, fix with the host declining, the two conversion
// tests), must end with a code, and nothing may be written but the preference
// record.
#include <cstddef>
#include <cstdint>

#include "engine/core/ErrorList.h"
#include "engine/disk/PI.h"
#include "fs/ntfs/NtfsCheckSummary.h"
#include "fs/ntfs/NtfsServices.h"
#include "fuzz/FuzzSupport.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  zkfuzz::InitOnce();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  platform::MemoryDisk& disk = zkfuzz::MakeSectorListDisk(data, size);
  disk.AllowWrites(1, 63);
  zkfuzz::AbortOnStrayWrite(disk, "write while checking an NTFS volume");
  zkfuzz::EngineRun run(zkfuzz::kNo);
  PART_INFO* pi = run.PartitionAt(zkfuzz::kFatStart);
  if (!pi || pi->Kind != PK_NTFS) return 0;
  if (g_ErrorList) (void)g_ErrorList->Clear();  // frees the findings: always ZK_OK
  NTFS_CHECK_SUMMARY summary{};
  (void)ntfsCheck(pi, &summary, size > 0 ? (data[0] & 3) : 0);
  if (g_ErrorList) (void)g_ErrorList->Clear();  // frees the findings: always ZK_OK
  return 0;
}
