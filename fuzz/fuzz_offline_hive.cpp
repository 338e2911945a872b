// The offline registry hive: the input is a hive file, opened for writing as a host
// file. Every key below the root is walked (bounded), every value read, then a few
// values are written with other lengths (in place, inline, a free cell, a new bin)
// and the first bin's free cells merged. A file that fails to open must come out
// unchanged; one that opens may only grow to the end of its bins.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "bootconfig/OfflineHive.h"
#include "fuzz/FuzzSupport.h"

namespace {

std::string g_host;   // the host file behind "Z:\hive.dat"

std::vector<u8> HostBytes() {
  std::ifstream f(g_host, std::ios::binary);
  return std::vector<u8>(std::istreambuf_iterator<char>(f), {});
}

void Walk(const std::string& path, int depth, u32& keys, std::string& withValues) {
  if (depth > 12 || ++keys > 400) return;
  u32 h = HIVE_NO_NODE;
  ZKSTATUS rc = ntregOpenValues((path + "/*").c_str(), &h);
  for (u32 n = 0; rc == ZK_OK && n < 200; ++n) {
    std::vector<u8> data(ntregGetValueLength(h));
    // The input decides: only a crash counts.
    (void)ntregReadValue(h, data.data(), static_cast<u32>(data.size()));
    char name[64];
    (void)ntregGetValueName(h, name, sizeof name);  // the input decides: only a crash counts
    if (withValues.empty()) withValues = path;
    rc = ntregOpenNextKey(h);
  }
  if (rc == ZK_OK) (void)ntregCloseNode(h);  // a node of the open hive: it frees
  if (ntregOpenNode(path.c_str(), &h) != ZK_OK) return;
  std::vector<std::string> subs;
  char name[256];
  u32 len = 0;
  for (u32 n = 0; n < 64; ++n) {
    rc = ntregNextSubkey(h, name, sizeof name, &len);
    if (rc == ZK_OUT_OF_RANGE) continue;
    if (rc != ZK_OK) break;
    subs.push_back(name);
  }
  char cls[64];
  (void)ntregGetClassName(h, cls, sizeof cls);  // the input decides: only a crash counts
  (void)ntregCloseNode(h);  // a node of the open hive: it frees
  for (const std::string& s : subs)
    if (path.size() + s.size() + 1 < HIVE_MAX_KEY_PATH) Walk(path + "/" + s, depth + 1, keys, withValues);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  zkfuzz::InitWithEngineGlobals();
  const char* drives = std::getenv("ZK_DRIVES");   // "Z=<dir>"
  g_host = std::string(drives ? drives + 2 : "/tmp") + "/hive.dat";
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > (1u << 20)) return 0;
  {
    std::ofstream f(g_host, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  char fileName[40];
  if (ntregOpenKey(nullptr, "Z:\\hive.dat", 3, 1, fileName, sizeof fileName) != ZK_OK) {
    if (HostBytes() != std::vector<u8>(data, data + size)) {
      std::fprintf(stderr, "hive changed by a failed open\n");
      std::abort();
    }
    return 0;
  }
  u32 keys = 0;
  std::string withValues;
  Walk("", 0, keys, withValues);
  if (!withValues.empty()) {
    const u32 lengths[] = {0, 4, 2, 24, 300, 5000};
    for (u32 length : lengths) {
      u32 h = HIVE_NO_NODE;
      if (ntregOpenValues((withValues + "/*").c_str(), &h) != ZK_OK) break;
      u32 now = ntregGetValueLength(h);
      std::vector<u8> value(length ? length : now, 0xA5);
      // The input decides: the file is checked below.
      (void)ntregSetValue(h, value.data(), static_cast<u32>(value.size()));
      (void)ntregCloseNode(h);  // a node of the open hive: it frees
    }
  }
  (void)ntregMergeFreeBlocks(0);  // the input decides: the file is checked below
  (void)ntregCloseKey();  // the file is checked below
  std::vector<u8> after = HostBytes();
  const u32 binData = after.size() >= 44 ? after[40] | after[41] << 8 | after[42] << 16 |
                                             static_cast<u32>(after[43]) << 24
                                       : 0;
  if (after.size() != size && after.size() != 4096 + u64(binData)) {
    std::fprintf(stderr, "hive of %zu bytes became %zu\n", size, after.size());
    std::abort();
  }
  return 0;
}
