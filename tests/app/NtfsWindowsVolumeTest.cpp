// An NTFS volume that Windows XP wrote and checked clean (the DFTT "NTFS undelete"
// image, kept outside the repository), typed as a user would in bash: it lists as
// sleuthkit's fls and ntfs-3g's ntfsls list it, copies out byte for byte as icat and
// ntfscat give the files, checks clean, and none of it writes to the image.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "AppRun.h"
#include "tests/support/TestSupport.h"

using zktest::Quote;

namespace {

bool Tools() {
  for (const char* tool : {"unzip", "fls", "icat", "ntfsls", "ntfscat", "ntfsresize", "python3"})
    if (!zktest::RequireTool(tool)) return false;
  return true;
}

std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::string Trim(std::string s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\n')) s.pop_back();
  while (!s.empty() && s.front() == ' ') s.erase(0, 1);
  return s;
}

// The volume unzipped into a temp dir, under a name with blanks.
struct WindowsVolume {
  zktest::TempDir dir;
  std::string image = dir.File("windows volume.dd");
  std::string sha;
  bool Unzip(const std::string& zip) {
    if (zktest::Run("unzip -q " + Quote(zip) + " -d " + Quote(dir.File("z"))).status != 0) return false;
    if (zktest::Run("cp " + Quote(dir.File("z/7-undel-ntfs/7-ntfs-undel.dd")) + " " + Quote(image)).status != 0)
      return false;
    sha = zktest::Sha256(image);
    return !sha.empty();
  }
  zktest::RunResult Typed(const std::vector<std::string>& words) {
    std::string line = "cd " + Quote(dir.path()) + " && TZ=UTC ZK_DISKS=" + Quote(image) +
                       " ZK_STATE=" + Quote(dir.File("state")) + " " + Quote(apptest::AppPath());
    for (const auto& w : words) {
      line += ' ';
      line += Quote(w);
    }
    return zktest::Run("bash -o pipefail -c " + Quote(line + " | cat") + " 2>&1");
  }
};

// fls -r -p: the live entries that are not system files, as "\dir\name" (a
// directory with a final "\"), with their inode addresses.
std::map<std::string, std::string> FlsEntries(const std::string& image) {
  std::map<std::string, std::string> out;
  for (const auto& line : SplitLines(zktest::RunOk("fls -r -p " + Quote(image)).output)) {
    const size_t tab = line.find('\t');
    if (tab == std::string::npos || line.find(" * ") != std::string::npos) continue;
    const std::string kind = line.substr(0, 3), path = line.substr(tab + 1);
    if (kind == "V/V" || path[0] == '$' || path.find(':') != std::string::npos) continue;
    std::string name = "\\" + path;
    std::replace(name.begin(), name.end(), '/', '\\');
    if (kind == "d/d") name += "\\";
    out[name] = line.substr(4, line.find(':', 4) - 4);   // the address of "r/r 28-128-4:"
  }
  return out;
}

// ntfsls -R -F: directories end in "/", headers name the directory listed.
std::set<std::string> NtfslsEntries(const std::string& image) {
  std::set<std::string> out;
  std::string at = "\\";
  for (const auto& line : SplitLines(zktest::RunOk("ntfsls -R -F " + Quote(image) + " 2>/dev/null").output)) {
    // ntfsls notes on its output that it was given a path without a leading "/".
    if (line.empty() || line.rfind("Unnormalized path ", 0) == 0) continue;
    if (line.back() == ':') {
      at = line.substr(0, line.size() - 1);
      std::replace(at.begin(), at.end(), '/', '\\');
      if (at.back() != '\\') at += "\\";
      continue;
    }
    if (line == "./" || line == "../") continue;
    std::string name = at + line;
    std::replace(name.begin(), name.end(), '/', '\\');
    out.insert(name);
  }
  return out;
}

std::string Crc32(const std::string& path) {
  return Trim(zktest::Run("python3 -c \"import zlib,sys\nprint('%08x' % (zlib.crc32(open(sys.argv[1],'rb')"
                          ".read()) & 0xffffffff))\" " + Quote(path)).output);
}

}  // namespace

TEST(NtfsWindowsVolume, ListsCopiesAndChecksAsTheToolsSeeIt) {
  if (!Tools()) GTEST_SKIP();
  const std::string zip = zktest::SharedFixture("dftt-7-undel-ntfs.zip");
  if (zip.empty()) GTEST_SKIP() << "dftt-7-undel-ntfs.zip not found (set ZK_FIXTURES)";
  WindowsVolume v;
  ASSERT_TRUE(v.Unzip(zip));
  const std::map<std::string, std::string> fls = FlsEntries(v.image);
  ASSERT_FALSE(fls.empty());
  std::set<std::string> flsNames;
  for (const auto& [name, inode] : fls) flsNames.insert(name);
  ASSERT_EQ(NtfslsEntries(v.image), flsNames);

  // The listing: every live entry, each file with icat's size and the CRC of icat's bytes.
  zktest::RunResult r = v.Typed({"-recursive", "yes", "-compute-crc", "yes", "-list", "1:\\"});
  ASSERT_EQ(r.status, 0) << r.output;
  const std::vector<std::string> lines = SplitLines(r.output);
  size_t nameAt = std::string::npos, sizeAt = 0, crcAt = 0;
  std::set<std::string> listed;
  for (const auto& line : lines) {
    if (nameAt == std::string::npos) {
      if (line.find("|Path/File Name") == std::string::npos) continue;
      nameAt = line.find("|Path/File Name") + 1;
      sizeAt = line.find("|Size") + 1;
      crcAt = line.find("|CRC") + 1;
      continue;
    }
    if (line.size() <= nameAt || line.rfind("Listed ", 0) == 0) continue;
    const std::string name = line.substr(nameAt);
    listed.insert(name);
    if (name.back() == '\\') continue;
    ASSERT_TRUE(fls.count(name)) << name;
    const std::string bytes = v.dir.File("icat.bin");
    zktest::RunOk("icat " + Quote(v.image) + " " + fls.at(name) + " > " + Quote(bytes));
    std::string content;
    ASSERT_TRUE(zktest::ReadFile(bytes, content));
    std::string size = Trim(line.substr(sizeAt, 15));
    size.erase(std::remove(size.begin(), size.end(), ','), size.end());
    EXPECT_EQ(size, std::to_string(content.size())) << name;
    EXPECT_EQ(Trim(line.substr(crcAt, 8)), Crc32(bytes)) << name;
  }
  ASSERT_NE(nameAt, std::string::npos) << r.output;
  EXPECT_EQ(listed, flsNames) << r.output;

  // The tree copied out: the same files with icat's and ntfscat's bytes.
  r = v.Typed({"-recursive", "yes", "-copy", "1:\\", "out/"});
  ASSERT_EQ(r.status, 0) << r.output;
  for (const auto& [name, inode] : fls) {
    std::string host = v.dir.File("out") + name;
    std::replace(host.begin(), host.end(), '\\', '/');
    if (name.back() == '\\') {
      EXPECT_EQ(zktest::Run("test -d " + Quote(host)).status, 0) << name;
      continue;
    }
    std::string unix = name;
    std::replace(unix.begin(), unix.end(), '\\', '/');
    EXPECT_EQ(zktest::Run("icat " + Quote(v.image) + " " + inode + " | cmp -s - " + Quote(host)).status, 0)
        << name;
    EXPECT_EQ(zktest::Run("ntfscat " + Quote(v.image) + " " + Quote(unix) + " 2>/dev/null | cmp -s - " +
                          Quote(host)).status, 0)
        << name;
  }

  // Its restart pages are Windows' own: the check finds nothing.
  r = v.Typed({"-check-disk", "1:"});
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_EQ(r.output.find("Error"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("completed successfully"), std::string::npos) << r.output;

  // Nothing of this writes. (ntfsfix -n refuses even the untouched image: it has no
  // room for the backup boot sector ntfsfix looks for.)
  EXPECT_EQ(zktest::Sha256(v.image), v.sha);
  EXPECT_EQ(zktest::Run("ntfsresize -i -f -n " + Quote(v.image) + " >/dev/null 2>&1").status, 0);
}
