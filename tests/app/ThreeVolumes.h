// A disk with ext2 (partition 1), FAT16 (2) and NTFS (3) for the end-to-end tests of
// names and trees: zkaccess runs as typed in bash in the disk's directory (which also
// holds the host files), and the volumes are read back with debugfs, mtools and
// ntfs-3g's tools.
#pragma once
#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "AppRun.h"
#include "tests/support/TestSupport.h"

namespace threevol {

constexpr std::uint64_t kExtStart = 2048, kExtSects = 16384;
constexpr std::uint64_t kFatStart = 20480, kFatSects = 32768;
constexpr std::uint64_t kNtfsStart = 55296, kNtfsSects = 20480;

using apptest::Contains;

inline bool Tools() {
  for (const char* tool : {"mke2fs", "debugfs", "e2fsck", "mkfs.fat", "fsck.fat", "mcopy", "mmd",
                           "mdir", "mkntfs", "ntfscp", "ntfscat", "ntfsls", "ntfsfix"})
    if (!zktest::RequireTool(tool)) return false;
  return true;
}

// A word of a debugfs request: its parser takes double quotes.
inline std::string DebugfsWord(const std::string& word) { return "\"" + word + "\""; }

inline std::string HostRead(const std::string& path) {
  std::string bytes;
  return zktest::ReadFile(path, bytes) ? bytes : "<missing>";
}

// The three volumes on a new image: extType (ext2 or ext3) in partition 1, filled
// from the host directory extTree unless it is empty, FAT16 in 2 and NTFS in 3.
inline bool MakeDisk(const std::string& image, const std::string& extType,
                     const std::string& extTree) {
  return zktest::MakeImage(image, (kNtfsStart + kNtfsSects + 2048) * 512,
                           "label: dos\n" + std::to_string(kExtStart) + "," +
                               std::to_string(kExtSects) + ",83\n" + std::to_string(kFatStart) +
                               "," + std::to_string(kFatSects) + ",6\n" +
                               std::to_string(kNtfsStart) + "," + std::to_string(kNtfsSects) +
                               ",7\n") &&
         zktest::MkfsExt(image, kExtStart, kExtSects,
                         "-t " + extType + " -b 1024 -O ^ext_attr,^resize_inode,^dir_index" +
                             (extTree.empty() ? std::string() : " -d " + zktest::Quote(extTree))) &&
         zktest::MkfsFat(image, kFatStart, kFatSects, "-F 16") &&
         zktest::MkfsNtfs(image, kNtfsStart, kNtfsSects, "-L data");
}

struct Disk {
  zktest::TempDir dir;
  std::string image = dir.File("three.img");
  std::string disks;   // ZK_DISKS for Typed; the image alone when empty
  bool ok = false;

  // extTree: a host directory that mke2fs -d copies into partition 1, of extType.
  explicit Disk(const std::string& extTree = "", const std::string& extType = "ext2") {
    ok = MakeDisk(image, extType, extTree);
  }
  std::string Host(const std::string& name) const { return dir.File(name); }
  // zkaccess as typed in bash in the disk's directory: every word quoted, the output
  // through a pipe. env: more NAME=value words before the program.
  zktest::RunResult Typed(const std::vector<std::string>& words, const std::string& env = "") {
    std::string line = "cd " + zktest::Quote(dir.path()) + " && " + env + " TZ=UTC ZK_DISKS=" +
                       zktest::Quote(disks.empty() ? image : disks) + " ZK_STATE=" + zktest::Quote(dir.File("state")) +
                       " " + zktest::Quote(apptest::AppPath());
    for (const auto& w : words) {
      line += ' ';
      line += zktest::Quote(w);
    }
    return zktest::Run("bash -o pipefail -c " + zktest::Quote(line + " | cat") + " 2>&1");
  }
  std::string Cut(std::uint64_t start, std::uint64_t sects, const std::string& name) {
    const std::string out = dir.File(name);
    zktest::CutPartition(image, start, sects, out);
    return out;
  }
  // debugfs on partition 1, without the tool's version line; write pastes the changed
  // partition back.
  std::string Debugfs(const std::string& request, bool write = false) {
    const std::string p = Cut(kExtStart, kExtSects, "ext.img");
    std::string out = zktest::Run("debugfs " + std::string(write ? "-w " : "") + "-R " +
                                  zktest::Quote(request) + " " + zktest::Quote(p) +
                                  " 2>/dev/null").output;
    if (write) zktest::PastePartition(image, kExtStart, p);
    if (out.rfind("debugfs ", 0) == 0) out = out.substr(out.find('\n') + 1);
    return out;
  }
  bool ExtHas(const std::string& dirPath, const std::string& name) {
    return Contains(Debugfs("ls -p " + DebugfsWord(dirPath)), "/" + name + "/");
  }
  // The names of an ext2 directory, as debugfs lists them ("." and ".." left out).
  std::vector<std::string> ExtNames(const std::string& dirPath) {
    std::vector<std::string> names;
    const std::string listing = Debugfs("ls -p " + DebugfsWord(dirPath));
    std::size_t at = 0;
    while (at < listing.size()) {
      std::size_t end = listing.find('\n', at);
      if (end == std::string::npos) end = listing.size();
      const std::string line = listing.substr(at, end - at);
      at = end + 1;
      if (line.empty() || line[0] != '/') continue;
      // /inode/mode/uid/gid/name/size/ (no ext2 name holds a "/")
      std::size_t from = 0;
      for (int i = 0; i < 4 && from != std::string::npos; ++i) from = line.find('/', from + 1);
      if (from == std::string::npos) continue;
      const std::size_t to = line.find('/', from + 1);
      if (to == std::string::npos) continue;
      const std::string name = line.substr(from + 1, to - from - 1);
      if (name != "." && name != "..") names.push_back(name);
    }
    return names;
  }
  std::string ExtCat(const std::string& path) {
    const std::string p = Cut(kExtStart, kExtSects, "ext.img");
    const auto r = zktest::Run("debugfs -R " + zktest::Quote("cat " + DebugfsWord(path)) + " " +
                               zktest::Quote(p) + " 2>&1");
    if (Contains(r.output, "File not found")) return "<missing>";
    std::string out = r.output;
    if (out.rfind("debugfs ", 0) == 0) out = out.substr(out.find('\n') + 1);
    return out;
  }
  std::string FatCat(const std::string& dosPath) {
    std::string bytes;
    if (!zktest::McopyOut(image, kFatStart, dosPath, bytes)) return "<missing>";
    return bytes;
  }
  // mdir -b: one "::/path" line a name.
  std::string FatDir(const std::string& dosPath) {
    return zktest::Run("MTOOLS_SKIP_CHECK=1 mdir -b -i " +
                       zktest::MtoolsImage(image, kFatStart) + " " +
                       zktest::Quote("::" + dosPath) + " 2>&1")
        .output;
  }
  std::string Ntfs() { return Cut(kNtfsStart, kNtfsSects, "ntfs.img"); }
  void NtfsPut(const std::string& hostFile, const std::string& path) {
    const std::string p = Ntfs();
    zktest::RunOk("ntfscp -f " + zktest::Quote(p) + " " + zktest::Quote(hostFile) + " " +
                  zktest::Quote(path) + " >/dev/null 2>&1");
    zktest::PastePartition(image, kNtfsStart, p);
  }
  std::string NtfsCat(const std::string& path) {
    const auto r = zktest::Run("ntfscat " + zktest::Quote(Ntfs()) + " " + zktest::Quote(path) +
                               " 2>/dev/null");
    return r.status == 0 ? r.output : "<missing>";
  }
  std::string NtfsList(const std::string& path) {
    return zktest::Run("ntfsls -p " + zktest::Quote(path) + " " + zktest::Quote(Ntfs()) + " 2>&1")
        .output;
  }
  // Every peer checker finds its volume clean.
  std::string CheckersSay() {
    std::string said;
    const auto e = zktest::E2fsck(image, kExtStart, kExtSects);
    if (e.status != 0) said += "e2fsck: " + e.output;
    const auto f = zktest::FsckFat(image, kFatStart, kFatSects);
    if (f.status != 0) said += "fsck.fat: " + f.output;
    const auto n = zktest::NtfsCheck(image, kNtfsStart, kNtfsSects);
    if (n.status != 0) said += "ntfsfix: " + n.output;
    return said;
  }
  bool Clean() { return CheckersSay().empty(); }

 protected:
  // A disk made by the derived class, once it has filled its directory.
  struct Later {};
  explicit Disk(Later) {}
};

// The volume a path lies on; paths below are volume paths ("/dir/name"), host ones
// relative to the disk's directory.
enum class Where { kExt2, kFat, kNtfs, kHost };

inline const char* NameOf(Where w) {
  switch (w) {
    case Where::kExt2: return "ext2";
    case Where::kFat: return "FAT";
    case Where::kNtfs: return "NTFS";
    case Where::kHost: return "host";
  }
  return "?";
}

// The names in a directory as the volume's own tools list them (host: ls).
inline std::vector<std::string> Names(Disk& d, Where w, const std::string& dir) {
  std::vector<std::string> names;
  auto lines = [&names](const std::string& text, const std::string& prefix) {
    std::size_t at = 0;
    while (at < text.size()) {
      std::size_t end = text.find('\n', at);
      if (end == std::string::npos) end = text.size();
      std::string line = text.substr(at, end - at);
      at = end + 1;
      if (line.rfind(prefix, 0) != 0) continue;
      line = line.substr(prefix.size());
      if (!line.empty() && line.back() == '/') line.pop_back();
      if (!line.empty() && line != "." && line != "..") names.push_back(line);
    }
  };
  switch (w) {
    case Where::kExt2:
      return d.ExtNames(dir);
    case Where::kFat:
      lines(d.FatDir(dir), "::" + (dir == "/" ? std::string("/") : dir + "/"));
      break;
    case Where::kNtfs:
      lines(d.NtfsList(dir), "");
      break;
    case Where::kHost:
      lines(zktest::Run("cd " + zktest::Quote(d.Host(dir.substr(1))) + " && ls -A").output, "");
      break;
  }
  return names;
}

inline bool Has(const std::vector<std::string>& names, const std::string& name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// A file's bytes as the volume's own tools read them, "<missing>" when it is not there.
inline std::string Read(Disk& d, Where w, const std::string& path) {
  switch (w) {
    case Where::kExt2: return d.ExtCat(path);
    case Where::kFat: return d.FatCat(path);
    case Where::kNtfs: return d.NtfsCat(path);
    case Where::kHost: return HostRead(d.Host(path.substr(1)));
  }
  return "";
}

}  // namespace threevol
