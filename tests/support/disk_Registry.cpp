// The NT 4 disk registry value for tests (see disk_Registry.h).
#include "disk_Registry.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "disk_Engine.h"
#include "engine/disk/ZkLib.h"
#include "engine/windows/DiskRegistry.h"
#include "platform/Config.h"
#include "platform/Registry.h"
#include "platform/WinError.h"

namespace zktest {

namespace {

// These writers store little-endian and do not grow the vector; it must already reach past the
// last byte written.
void W16(std::vector<std::uint8_t>& v, std::uint32_t at, std::uint32_t x) {
  v[at] = static_cast<std::uint8_t>(x);
  v[at + 1] = static_cast<std::uint8_t>(x >> 8);
}
void W32(std::vector<std::uint8_t>& v, std::uint32_t at, std::uint32_t x) {
  for (int i = 0; i < 4; ++i) v[at + i] = static_cast<std::uint8_t>(x >> (8 * i));
}
void W64(std::vector<std::uint8_t>& v, std::uint32_t at, std::uint64_t x) {
  W32(v, at, static_cast<std::uint32_t>(x));
  W32(v, at + 4, static_cast<std::uint32_t>(x >> 32));
}

}  // namespace

// Asks for the size with a null buffer first, then reads into a buffer of that size. Returns false
// when the key or the value cannot be read.
bool StoredValue(std::vector<std::uint8_t>& out) {
  HKEY key = nullptr;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SYSTEM\\DISK", 0, KEY_READ, &key) != ERROR_SUCCESS)
    return false;
  DWORD type = 0, size = 0;
  bool ok = RegQueryValueExA(key, "Information", nullptr, &type, nullptr, &size) == ERROR_SUCCESS;
  if (ok) {
    out.assign(size, 0);
    ok = RegQueryValueExA(key, "Information", nullptr, &type, out.data(), &size) == ERROR_SUCCESS;
  }
  RegCloseKey(key);
  return ok;
}

void StoreValue(const std::vector<std::uint8_t>& v) {
  HKEY key = nullptr;
  EXPECT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "SYSTEM\\DISK", 0, nullptr, 0, KEY_ALL_ACCESS,
                            nullptr, &key, nullptr), ERROR_SUCCESS);
  EXPECT_EQ(RegSetValueExA(key, "Information", 0, REG_BINARY, v.data(),
                           static_cast<DWORD>(v.size())), ERROR_SUCCESS);
  RegCloseKey(key);
}

void UseProfile(const char* winver) {
  setenv("ZK_WINVER", winver, 1);
  platform::ReloadConfig();
}

// Lays out a 48-byte start, then per disk 8 bytes plus 52 per entry, then the optional member
// section. One disk with two entries takes 48 + 8 + 104 = 160 bytes, so offset 16 holds 116 and
// offset 20 holds 160.
std::vector<std::uint8_t> MakeValue(const std::vector<std::pair<std::uint32_t, std::vector<Entry>>>& disks,
                          const std::vector<std::uint32_t>& members) {
  // The 44-byte header, then the disk count and its padding.
  std::vector<std::uint8_t> v(48, 0);
  W32(v, 0, 3);
  W32(v, 12, 44);
  // Both lists run on across the disks, which is what the member indexes count by: with two
  // entries on the first disk, index 2 is the second disk's first entry.
  std::vector<std::uint32_t> entryAt;
  std::vector<std::uint32_t> entrySig;
  W16(v, 44, static_cast<std::uint32_t>(disks.size()));
  for (const auto& [sig, entries] : disks) {
    std::uint32_t d = static_cast<std::uint32_t>(v.size());
    // Growing may move the buffer, so the code keeps offsets and no pointers. New bytes are zero,
    // which fills the fields not set below.
    v.resize(d + 8 + 52 * entries.size(), 0);
    W16(v, d, static_cast<std::uint32_t>(entries.size()));
    W32(v, d + 4, sig);
    for (size_t i = 0; i < entries.size(); ++i) {
      std::uint32_t e = d + 8 + 52 * static_cast<std::uint32_t>(i);
      W32(v, e, entries[i].type);
      // Sectors become bytes here: a start of 2048 is stored as 1048576.
      W64(v, e + 8, entries[i].start * 512);
      W64(v, e + 16, entries[i].length * 512);
      v[e + 40] = entries[i].letter;
      v[e + 41] = entries[i].letter ? 1 : 0;
      // Numbers start at 1 again on each disk.
      W16(v, e + 42, static_cast<std::uint32_t>(i + 1));
      // Type 4 stores 0xFFFF here and its group is ignored.
      W16(v, e + 44, entries[i].type == 4 ? 0xFFFF : entries[i].group);
      W16(v, e + 46, entries[i].member);
      entryAt.push_back(e);
      entrySig.push_back(sig);
    }
  }
  // Both sizes are taken before the member section is added, so offset 20 also tells where that
  // section begins.
  W32(v, 16, static_cast<std::uint32_t>(v.size()) - 44);
  W32(v, 20, static_cast<std::uint32_t>(v.size()));
  if (!members.empty()) {
    std::uint32_t f = static_cast<std::uint32_t>(v.size());
    v.resize(f + 4 + 12 + 16 * members.size(), 0);
    W16(v, f, 1);
    W16(v, f + 4, static_cast<std::uint32_t>(members.size()));
    W16(v, f + 6, 3);
    for (size_t j = 0; j < members.size(); ++j) {
      std::uint32_t m = f + 16 + 16 * static_cast<std::uint32_t>(j);
      W32(v, m + 4, entrySig[members[j]]);
      // A member refers to its entry by byte offset in the value, together with the signature of
      // the entry's disk.
      W32(v, m + 8, entryAt[members[j]]);
      W32(v, m + 12, static_cast<std::uint32_t>(j + 1));
    }
    // Length of the member section, 16 bytes plus 16 per member: 48 for two. It stays 0 without
    // members.
    W32(v, 24, static_cast<std::uint32_t>(v.size()) - f);
  }
  return v;
}

// The order matters: the profile changes only after the start has succeeded, and the discard comes
// before the sets are built. A failed ASSERT_EQ leaves only this helper; the calling test goes on
// unless it checks for a fatal failure.
void StartWithSpannedSets(EngineSession& engine) {
  UseProfile("xp");
  ASSERT_EQ(engine.Start(), 0u);
  UseProfile("nt4");
  ntDiskInfoDiscard();
  ASSERT_EQ(BuildSpannedSets(), 0u);
}

}  // namespace zktest
