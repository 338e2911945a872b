// What ntfs-3g's tools say about files the engine made: the $FILE_NAMEs ntfsinfo
// -F shows, the listing of ntfsls, the volume checks, and the parent references
// in the record's own bytes.
#pragma once
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "NtfsTestDisk.h"
#include "fs/ntfs/NtfsRecord.h"

namespace ntfstest {

struct ShownName {
  std::string name;
  std::string nameSpace;   // "Win32", "DOS", "Win32 & DOS", "POSIX"
  u64 parent;
};

// Value of "Label:\t\t value" lines of ntfsinfo output, in order.
inline std::vector<std::string> InfoValues(const std::string& text, const std::string& label) {
  std::vector<std::string> out;
  for (size_t at = text.find(label); at != std::string::npos; at = text.find(label, at + 1)) {
    size_t v = text.find_first_not_of(" \t", at + label.size());
    size_t end = text.find('\n', v);
    out.push_back(text.substr(v, end - v));
  }
  return out;
}

inline std::string Info(const std::string& part, const std::string& args) {
  return zktest::RunOk("ntfsinfo " + args + " " + zktest::Quote(part) + " 2>/dev/null").output;
}

// The partition sector that holds the first half of 1024-byte record n (from
// $MFT's runs as ntfsinfo shows them); 0 when no run holds it.
inline u64 RecordSector(const std::string& part, u32 n, u32 clusterBytes) {
  const std::string text = Info(part, "-v -i 0");
  std::istringstream lines(text.substr(text.find("Runlist:")));
  std::string line;
  std::getline(lines, line);
  u64 vcnBytes = static_cast<u64>(n) * 1024;
  while (std::getline(lines, line)) {
    std::istringstream row(line);
    std::string vcn, lcn, length;
    if (!(row >> vcn >> lcn >> length) || vcn.rfind("0x", 0) != 0) break;
    const u64 first = std::stoull(vcn, nullptr, 16), at = std::stoull(lcn, nullptr, 16),
              count = std::stoull(length, nullptr, 16);
    if (vcnBytes < (first + count) * clusterBytes) return (at * clusterBytes + vcnBytes - first * clusterBytes) / 512;
  }
  return 0;
}

// The $FILE_NAMEs of a record as ntfsinfo -F shows them.
inline std::vector<ShownName> ShownNames(const std::string& part, const std::string& path) {
  const std::string text = Info(part, "-F " + zktest::Quote(path));
  std::vector<ShownName> out;
  const auto names = InfoValues(text, "Filename:");
  const auto spaces = InfoValues(text, "Namespace:");
  const auto parents = InfoValues(text, "Parent directory:");
  for (size_t i = 0; i < names.size() && i < spaces.size() && i < parents.size(); ++i)
    out.push_back(ShownName{names[i].substr(1, names[i].size() - 2), spaces[i], std::stoull(parents[i])});
  return out;
}

// ntfsls -R (with extra options) as a set of "dir/name" lines.
inline std::set<std::string> Tree(const std::string& part, const std::string& extra = "") {
  const std::string text = zktest::RunOk("ntfsls -R " + extra + " " + zktest::Quote(part) + " 2>/dev/null").output;
  std::set<std::string> out;
  std::string dir;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(at, end - at);
    at = end + 1;
    if (line.empty()) continue;
    if (line.back() == ':') {
      dir = line.substr(0, line.size() - 1);
      continue;
    }
    // ntfs-3g adds "." and ".." to every directory it reads.
    if (line == "." || line == "..") continue;
    out.insert(dir + (dir == "/" ? "" : "/") + line);
  }
  return out;
}

// Records in use as ntfscluster -i counts them.
inline u64 RecordsInUse(const std::string& part) {
  const std::string text = zktest::RunOk("ntfscluster -i " + zktest::Quote(part) + " 2>/dev/null").output;
  const auto v = InfoValues(text, "mft records in use");
  return v.empty() ? 0 : std::stoull(v[0].substr(v[0].find_first_of("0123456789")));
}

inline bool VolumeClean(const std::string& part) {
  return zktest::Run("ntfsfix -n " + zktest::Quote(part) + " >/dev/null 2>&1").status == 0 &&
         zktest::Run("ntfsresize -i -f -n " + zktest::Quote(part) + " >/dev/null 2>&1").status == 0;
}

inline std::string Md5(const std::string& part, const std::string& path) {
  return zktest::RunOk("ntfscat " + zktest::Quote(part) + " " + zktest::Quote(path) + " 2>/dev/null | md5sum").output.substr(0, 32);
}

// The parent references of record n's $FILE_NAMEs, read from the MFT's bytes
// (ntfscat -i 0); the references lie in the record's first sector.
inline std::vector<u64> ParentReferences(const std::vector<u8>& mft, u32 recordBytes, u32 n) {
  std::vector<u64> out;
  const u8* r = mft.data() + static_cast<size_t>(n) * recordBytes;
  for (u32 at = Get16(r + FRS_FIRST_ATTR); at + 8 < recordBytes && Get32(r + at) != ATTR_END;
       at += Get32(r + at + ATTR_LENGTH)) {
    if (!Get32(r + at + ATTR_LENGTH)) break;
    if (Get32(r + at) == ATTR_TYPE_FILE_NAME) out.push_back(Get64(r + at + Get16(r + at + ATTR_VALUE_OFFSET)));
  }
  return out;
}

}  // namespace ntfstest
