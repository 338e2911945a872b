// NTFS index nodes: the input is a cluster-size byte, a 16-bit root value length,
// the INDEX_ROOT value and then the index allocation's bytes (its blocks). The
// index is opened over them, walked, listed and searched for the names it holds
// and a few others; every path must end, whatever the entries and sub-nodes say.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "engine/fsbase/DirList.h"
#include "fs/ntfs/NtfsIndex.h"
#include "fs/ntfs/NtfsRecord.h"
#include "fuzz/FuzzSupport.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  zkfuzz::InitWithEngineGlobals();
  return 0;
}

namespace {

struct Names {
  std::vector<std::u16string> names;
  std::vector<u32> values;
};

// Gathers search keys for the lookups that follow the walk. The end entry is passed over before
// its key is read, and so is everything once 16 names are held. The leading 32 bits go into values
// whatever the collation, but names are taken only from a file-name index.
ZKSTATUS Collect(NTFS_INDEX* index, const u8* e, void* user) {
  auto* n = static_cast<Names*>(user);
  if ((Get16(e + IE_FLAGS) & IE_END) || n->names.size() >= 16) return 0;
  const u8* key = e + IE_KEY;
  if (Get16(e + IE_KEY_LENGTH) >= 4) n->values.push_back(Get32(key));
  if (index->collation == COLLATION_FILE_NAME) {
    std::u16string name;
    for (u32 i = 0; i < key[FN_NAME_LENGTH]; ++i) name.push_back(static_cast<char16_t>(Get16(key + FN_NAME + 2 * i)));
    n->names.push_back(name);
  }
  return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  // The remainder keeps the size to 512, 1024, 2048 or 4096 bytes; a first byte of 6 gives 512 <<
  // 2 = 2048.
  const u32 cluster = 512u << (data[0] % 4);
  const size_t rootLength = data[1] | data[2] << 8;
  // A root that ends exactly at the input's end is accepted: the allocation is then empty, and the
  // index is set up with that flag false. With length bytes 0x30 0x01 the root is 304 bytes and
  // the allocation starts at offset 307.
  if (3 + rootLength > size) return 0;
  const std::vector<u8> allocation(data + 3 + rootLength, data + size);
  NTFS_INDEX index;
  // Holds the allocation by reference, so the vector must outlive every use of the index.
  INDEX_READER reader = [&allocation](u64 offset, u8* buffer, u32 length) -> ZKSTATUS {
    // The offset is tested first so that the unsigned subtraction cannot wrap. In a 4096-byte
    // allocation, 512 bytes at 3584 are read, while at 3840 only 256 remain and the read fails.
    if (offset > allocation.size() || allocation.size() - offset < length) return ZK_SEEK_ERROR;
    std::memcpy(buffer, allocation.data() + offset, length);
    return 0;
  };
  if (InitIndexFromRoot(&index, data + 3, static_cast<u32>(rootLength), cluster, !allocation.empty(),
                        allocation.size(), reader) != 0)
    return 0;
  Names found;
  (void)ntfsBtreeWalk(&index, Collect, nullptr, &found);
  for (u32 mode : {LIST_LONG_NAMES, LIST_SHORT_NAMES, 0u}) {
    DIR_LIST list;
    list.SetDetailsWanted(mode == 0);
    (void)TraverseIndex(&index, mode, &list);
  }
  // Added after the walk, so lookups run even when it gathered no names.
  found.names.push_back(u"a");
  found.names.push_back(u"\xFFFF\xFFFF");
  for (const auto& name : found.names) {
    const u8* entry = nullptr;
    (void)FindEntry(&index, static_cast<u32>(name.size()), name.data(), &entry);
    (void)SearchRootIndex(&index, static_cast<u32>(name.size()), name.data(), &entry);
  }
  // The lowest and highest 32-bit values are searched for as well.
  found.values.push_back(0);
  found.values.push_back(0xFFFFFFFF);
  for (u32 value : found.values) {
    const u8* entry = nullptr;
    (void)FindEntryByValue(&index, value, &entry);
  }
  NODE_BUFFER root;
  if (LoadNode(&index, INDEX_ROOT_VCN, &root) == 0) {
    // Zeroed, so bytes beyond a short key are defined.
    u8 key[INDEX_ENTRY_MAX] = {};
    const u8* first = root.Entry(root.first);
    const u32 keyLength = std::min<u32>(Get16(first + IE_KEY_LENGTH), root.used - root.first - 16);
    std::memcpy(key, first + IE_KEY, std::min<u32>(keyLength, sizeof key));
    for (u32 mode : {1u, 2u, 4u}) {
      u32 at = 0, position = 0;
      (void)SearchNode(index, root, key, keyLength, mode, &at, &position);
    }
  }
  return 0;
}
