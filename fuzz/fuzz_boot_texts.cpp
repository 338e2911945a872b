// Boot files as outside input: the text read as an fstab, a boot.ini and a
// grub.conf under each change code, and its first sector as a LILO boot sector
// taken to the new layout and back, which must give the sector again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "bootconfig/BootIni.h"
#include "bootconfig/BootNumbers.h"
#include "bootconfig/Grub.h"
#include "bootconfig/Lilo.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 4) return 0;
  static const u32 kCodes[] = {2, 3, 4, 9, 10, 20};
  const u32 code = kCodes[data[0] % 6];
  const u32 n = data[1] % 100, o = data[2] % 100, disk = data[3] % 5;
  const std::string text(reinterpret_cast<const char*>(data) + 4, size - 4);
  const LINUX_RENUMBER r{code, n, o, static_cast<u32>(data[2] % 7), (data[3] & 0x80) != 0};
  std::string out;
  RenumberDeviceText(text, disk, r, out);
  RenumberBootIniText(text, code, disk, n % 10, o % 4, o % 10, out);
  RenumberGrubText(text, disk, r, o, n, out);
  if (size >= 512) {
    LILO_BOOT_SECTOR b;
    LiloNormalise(data, &b);
    u8 back[512];
    LiloDenormalise(b, back);
    if (std::memcmp(back, data, 512) != 0) std::abort();
  }
  return 0;
}
