// The stored disk-registry value: the input is the bytes of "Information". It is
// checked, shown, turned into set links (no disks match), and, when it holds
// together, edited: an entry inserted into and deleted from each disk description.
// A value that passed the check must pass it again after every edit.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "engine/disk/Disk.h"
#include "engine/disk/PI.h"
#include "engine/windows/DiskRegistry.h"
#include "fuzz/FuzzSupport.h"
#include "platform/Registry.h"
#include "platform/WinError.h"

namespace {

u32 Le32(const u8* p) { return p[0] | p[1] << 8 | p[2] << 16 | static_cast<u32>(p[3]) << 24; }

void MustHold(const std::vector<u8>& v, const char* after) {
  if (!DiskInfoCheck(v.data(), static_cast<u32>(v.size())) ||
      DiskInfoLength(v.data()) > v.size()) {
    std::fprintf(stderr, "disk registry value broken by %s\n", after);
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  zkfuzz::InitWithEngineGlobals();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > (1u << 20)) return 0;
  std::vector<u8> value(data, data + size);
  HKEY key = nullptr;
  if (RegCreateKeyExA(HKEY_LOCAL_MACHINE, "SYSTEM\\DISK", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                      &key, nullptr) == ERROR_SUCCESS) {
    RegSetValueExA(key, "Information", 0, REG_BINARY, value.data(), static_cast<DWORD>(size));
    RegCloseKey(key);
  }
  ntDiskInfoDiscard();
  (void)ntBuildFtSets();  // the input decides: only a crash counts
  (void)ntEnlargeFtSeg(0, 2048, 100);  // the input decides: only a crash counts
  ntDiskInfoDiscard();
  ntDiskInfoShow(value);
  if (!DiskInfoCheck(value.data(), static_cast<u32>(value.size()))) return 0;
  // Insert and delete in every disk description the value names.
  const u32 diskOff = Le32(value.data() + 12);
  if (Le32(value.data() + 16) < 4) return 0;
  const u32 disks = value[diskOff] | value[diskOff + 1] << 8;
  std::vector<u32> signatures;
  u32 p = diskOff + 4;
  for (u32 d = 0; d < disks && signatures.size() < 8; ++d) {
    u32 count = value[p] | value[p + 1] << 8;
    signatures.push_back(Le32(value.data() + p + 4));
    p += 8 + 52 * count;
  }
  DISK_INFO disk;
  PART_INFO pi;
  std::memset(&pi, 0, sizeof pi);
  pi.Disk = &disk;
  pi.DriveLetter = 'C';
  pi.NumSects = 1000;
  for (size_t i = 0; i < signatures.size(); ++i) {
    disk.NtSignature = signatures[i];
    pi.StartSect = size > 20 ? Le32(data + size - 4) : 63;
    u32 entry = 0;
    if (ntAddDiskInformation(&pi, value, &entry) != ZK_OK) continue;
    MustHold(value, "an insert");
    if (ntDeletePartInformation(entry, signatures[i], value) == ZK_OK) MustHold(value, "a delete");
  }
  return 0;
}
