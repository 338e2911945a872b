// Directories filled by ntfs-3g for the index tests: names of 40 characters in mixed
// case, prefixes of each other, Greek and accented, and the UTF-8/UTF-16 bridges.
#pragma once
#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "NtfsTestDisk.h"

namespace ntfstest {

inline std::u16string Utf16(const std::string& s) {
  std::u16string out;
  for (size_t i = 0; i < s.size();) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    char32_t cp = 0;
    size_t n = 1;
    if (c < 0x80) cp = c;
    else if ((c >> 5) == 6) { cp = c & 0x1F; n = 2; }
    else if ((c >> 4) == 14) { cp = c & 0x0F; n = 3; }
    else { cp = c & 0x07; n = 4; }
    for (size_t k = 1; k < n; ++k) cp = cp << 6 | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    i += n;
    if (cp >= 0x10000) {
      cp -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(cp));
    }
  }
  return out;
}

// n names, unique without regard to case: a number, then mixed-case letters and
// now and then Greek or accented ones, 40 characters; every seventh name also
// comes as its own 30-character prefix.
inline std::vector<std::string> MakeNames(size_t n, unsigned seed) {
  static const char* const kExtra[] = {"\xCE\xA9\xCE\xBC\xCE\xAD\xCE\xB3\xCE\xB1",   // Ωμέγα
                                       "\xCE\xB1\xCE\xB2\xCE\xB3",                   // αβγ
                                       "\xC3\x89\x63lair",                           // Éclair
                                       "\xC3\xBF\xC3\xB1\xC3\xBC",                   // ÿñü
                                       "Stra\xC3\x9F\x65"};                          // Straße
  static const char kLetters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ_-";
  unsigned state = seed * 2654435761u + 1;
  auto next = [&state] {
    state = state * 1103515245u + 12345u;
    return state >> 8;
  };
  std::vector<std::string> names;
  for (size_t i = 0; names.size() < n; ++i) {
    std::string name = std::to_string(i * 7919 % 100003) + "_";
    if (next() % 4 == 0) name += kExtra[next() % 5];
    std::u16string wide = Utf16(name);
    while (wide.size() < 40) {
      name.push_back(kLetters[next() % (sizeof kLetters - 1)]);
      wide.push_back(u'x');
    }
    names.push_back(name);
    if (i % 7 == 3 && names.size() < n) {
      // The prefix keeps the number, so it is unique too; cut on a character start.
      std::string prefix;
      size_t chars = 0;
      for (size_t k = 0; k < name.size() && chars < 30; ++k) {
        prefix.push_back(name[k]);
        if ((static_cast<unsigned char>(name[k]) & 0xC0) != 0x80 &&
            (k + 1 == name.size() || (static_cast<unsigned char>(name[k + 1]) & 0xC0) != 0x80))
          ++chars;
      }
      names.push_back(prefix);
    }
  }
  return names;
}

// Copies a small file under each name into a directory of the cut partition (the
// file's size is the name's index modulo 5 times 100 bytes): through one ntfs-3g
// mount, or with ntfscp where FUSE cannot mount. ntfscp opens the volume once a
// file, which for thousands of names takes minutes.
inline void CopyIn(NtfsDisk& disk, const std::string& part, const std::vector<std::string>& names,
                   const std::string& dir = "/") {
  std::vector<std::string> sources;
  for (int k = 0; k < 5; ++k) {
    const std::string src = disk.Dir().File("src " + std::to_string(k));
    zktest::WriteFile(src, std::string(static_cast<size_t>(k) * 100, 'a'));
    sources.push_back(src);
  }
  const std::string mnt = disk.Dir().File("copy in mnt");
  std::string copies, ntfscp;
  for (size_t i = 0; i < names.size(); ++i) {
    copies += "cp " + zktest::Quote(sources[i % 5]) + " " + zktest::Quote(mnt + dir + names[i]) + "\n";
    ntfscp += "ntfscp -f " + zktest::Quote(part) + " " + zktest::Quote(sources[i % 5]) + " " +
              zktest::Quote(dir + names[i]) + " >/dev/null || exit 1\n";
  }
  const std::string file = disk.Dir().File("copy in.sh");
  zktest::WriteFile(file, UnderNtfs3gMount(part, mnt, copies));
  const zktest::RunResult r = zktest::Run("bash " + zktest::Quote(file) + " 2>&1");
  if (r.status == 0) return;
  ASSERT_EQ(r.status, 77) << r.output;
  zktest::WriteFile(file, ntfscp);
  zktest::RunOk("bash " + zktest::Quote(file));
}

// ntfsls -i of a directory: name to record number.
inline std::map<std::string, u32> ListWithRecords(const std::string& part, const std::string& dir,
                                                  const std::string& extra = "") {
  const zktest::RunResult r =
      zktest::RunOk("ntfsls -i " + extra + " -p " + zktest::Quote(dir) + " " + zktest::Quote(part) + " 2>/dev/null");
  std::map<std::string, u32> out;
  size_t at = 0;
  while (at < r.output.size()) {
    size_t end = r.output.find('\n', at);
    if (end == std::string::npos) end = r.output.size();
    const std::string line = r.output.substr(at, end - at);
    at = end + 1;
    const size_t digits = line.find_first_not_of(' ');
    if (digits == std::string::npos) continue;
    const size_t space = line.find(' ', digits);
    if (space == std::string::npos || line.find_first_not_of("0123456789", digits) != space) continue;
    const std::string name = line.substr(space + 1);
    if (name == "." || name == "..") continue;
    out[name] = static_cast<u32>(std::stoul(line.substr(digits, space - digits)));
  }
  return out;
}

// The data size ntfsinfo -v shows in the directory entry of a name.
inline u64 EntryDataSize(const std::string& part, u32 directory, const std::string& name) {
  const zktest::RunResult r =
      zktest::RunOk("ntfsinfo -v -i " + std::to_string(directory) + " " + zktest::Quote(part) + " 2>/dev/null");
  const size_t at = r.output.find("Filename:\t\t '" + name + "'");
  if (at == std::string::npos) return ~0ull;
  const size_t size = r.output.rfind("Data Size:", at);
  if (size == std::string::npos) return ~0ull;
  return std::stoull(r.output.substr(r.output.find_first_of("0123456789", size)));
}

}  // namespace ntfstest
