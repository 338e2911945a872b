// $Secure as a merge reads a secondary volume's: the input is a 16-bit length, the
// $SII INDEX_ROOT value, then the $SDS bytes. Every $SII entry is checked against
// the stream; whatever the entries claim, nothing is read outside it.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "fs/ntfs/NtfsIndex.h"
#include "fs/ntfs/NtfsMerge.h"
#include "fuzz/FuzzSupport.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  zkfuzz::InitWithEngineGlobals();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const size_t rootLength = data[0] | data[1] << 8;
  if (2 + rootLength > size) return 0;
  const std::vector<u8> sds(data + 2 + rootLength, data + size);
  NTFS_INDEX index;
  if (InitIndexFromRoot(&index, data + 2, static_cast<u32>(rootLength), 4096, false, 0, nullptr) != 0) return 0;
  std::vector<SECURE_ENTRY> entries;
  const SDS_READER read = [&sds](u64 offset, u8* buffer, u32 length) -> ZKSTATUS {
    if (offset > sds.size() || sds.size() - offset < length) __builtin_trap();
    std::memcpy(buffer, sds.data() + offset, length);
    return 0;
  };
  if (ReadSecureEntries(&index, read, sds.size(), &entries) == 0) {
    for (const SECURE_ENTRY& e : entries)
      if (e.offset + e.length > sds.size()) __builtin_trap();
  }
  return 0;
}
