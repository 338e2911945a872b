// The NT 4 disk registry value for tests: made from a list of disks and entries,
// stored in and read back from the host registry, and the Windows profile.
#pragma once
#include <cstdint>
#include <utility>
#include <vector>

namespace zktest {

struct Entry {
  std::uint64_t start, length;   // sectors
  std::uint32_t type;
  std::uint32_t group;
  std::uint32_t member;
  std::uint8_t letter;
};

// A value with one description per (signature, entries) and, when members are
// given, one volume-set component of them (entry indexes over all descriptions).
std::vector<std::uint8_t> MakeValue(
    const std::vector<std::pair<std::uint32_t, std::vector<Entry>>>& disks,
    const std::vector<std::uint32_t>& members = {});

// "Information" under HKEY_LOCAL_MACHINE "SYSTEM\DISK".
bool StoredValue(std::vector<std::uint8_t>& out);
void StoreValue(const std::vector<std::uint8_t>& v);

// ZK_WINVER for this process, read again by the host layer.
void UseProfile(const char* winver);

class EngineSession;
// An NT 4 start needs a lettered system partition, which image partitions lack:
// the engine starts under a later Windows, then opens the spanned sets of the
// stored value as NT 4 would (the profile stays NT 4).
void StartWithSpannedSets(EngineSession& engine);

}  // namespace zktest
