/*
 * Makes small FAT volumes with known files, damages them by script, and gathers what outside tools
 * and the engine say about them. The image functions work on the file alone and share the fixed
 * partition start, so they fit only images laid out by MakeFatCheckImage. The partition and
 * finding functions read the engine's global lists instead, and so need a started engine.
 */
#include "fatcheck_Fixtures.h"

#include <cstdio>
#include <cstdlib>
#include <regex>
#include <set>
#include <sstream>

#include "disk_Engine.h"
#include "engine/core/ErrorList.h"
#include "engine/disk/Disk.h"
#include "engine/disk/PI.h"

namespace zktest {

const FatCheckVolume kFatCheckVolumes[3] = {
    {"FAT12", "-F 12 -s 4", 8000, 0x01},
    {"FAT16", "-F 16 -s 1", 20000, 0x06},
    {"FAT32", "-F 32 -s 1", 70000, 0x0C},
};

std::string FatFixtureScript(const std::string& name) {
  return std::string(ZK_SOURCE_DIR) + "/tests/fs/fat/fixtures/" + name;
}

bool MakeFatCheckImage(const std::string& image, const FatCheckVolume& v) {
  char script[128];
  // The type byte goes into the script as bare hex digits, so 0x0C becomes "c".
  std::snprintf(script, sizeof script, "label: dos\n%u,%u,%x\n", kFatCheckStart, v.sectors, v.type);
  if (!MakeImage(image, (static_cast<std::uint64_t>(kFatCheckStart) + v.sectors + 2048) * 512, script))
    return false;
  if (!MkfsFat(image, kFatCheckStart, v.sectors, v.args)) return false;
  if (!MarkPreferenceSector(image)) return false;
  const std::string dir = image + ".files";
  if (Run("mkdir -p " + Quote(dir)).status != 0) return false;
  std::string a, b;
  // At one 512-byte sector per cluster, 3000 and 1500 bytes take 6 and 3 clusters, so both files
  // have real chains; at four sectors per cluster they take 2 and 1.
  for (int i = 0; i < 3000; ++i) a += static_cast<char>('a' + i % 26);
  for (int i = 0; i < 1500; ++i) b += static_cast<char>('A' + i % 26);
  if (!WriteFile(dir + "/a", a) || !WriteFile(dir + "/b", b) || !WriteFile(dir + "/c", "0123456789"))
    return false;
  // The order matters: /SUB has to exist before C.TXT is copied into it.
  return McopyIn(image, kFatCheckStart, dir + "/a", "/A.BIN") &&
         McopyIn(image, kFatCheckStart, dir + "/b", "/B.BIN") && MmdIn(image, kFatCheckStart, "/SUB") &&
         McopyIn(image, kFatCheckStart, dir + "/c", "/SUB/C.TXT");
}

bool DamageFat(const std::string& image, const std::string& kind, const std::string& name1,
               const std::string& name2) {
  std::string cmd = "python3 " + Quote(FatFixtureScript("fat_damage.py")) + " " + Quote(image) + " " +
                    std::to_string(kFatCheckStart) + " " + Quote(kind);
  // The script gets the names by position, so name2 makes sense only together with name1.
  if (!name1.empty()) cmd += " " + Quote(name1);
  if (!name2.empty()) cmd += " " + Quote(name2);
  return Run(cmd).status == 0;
}

std::string FatTreeDigest(const std::string& image) {
  const std::string out = image + ".tree";
  // Emptied first, or files from an earlier digest of the same image would be counted again.
  Run("rm -rf " + Quote(out) + " && mkdir -p " + Quote(out));
  // Set in this process, so the mcopy below inherits it and so does each command run later.
  setenv("MTOOLS_SKIP_CHECK", "1", 1);
  Run("mcopy -s -n -i " + MtoolsImage(image, kFatCheckStart) + " '::/*' " + Quote(out + "/"));
  // Sorting in the C locale keeps the order the same on each machine. With no files, xargs -r runs
  // nothing and the digest is empty; otherwise sha256sum would hash its empty input.
  return Run("cd " + Quote(out) + " && find . -type f | LC_ALL=C sort | xargs -r -d '\\n' sha256sum")
      .output;
}

std::vector<std::string> NewFsckLines(const std::string& before, const std::string& after) {
  auto lines = [](const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    // The pattern has to match a whole line. Its third part takes lists such as "12:f8/00,
    // 13:ff/00".
    static const std::regex skip(
        R"(^fsck\.fat .*|.*: [0-9]+ files, [0-9]+/[0-9]+ clusters$|^[\s,]*([0-9]+:[0-9a-f]{2}/[0-9a-f]{2}[\s,]*)+$|^\s*$)");
    // Counts that follow the files written (free clusters and the like) are not
    // findings of their own.
    static const std::regex number("[0-9]+");
    // Digits become "#", so "5 free, 90 used" and "7 free, 88 used" both turn into "# free, #
    // used" and count as the same line.
    for (std::string line; std::getline(in, line);)
      if (!std::regex_match(line, skip)) out.push_back(std::regex_replace(line, number, "#"));
    return out;
  };
  std::vector<std::string> had = lines(before), fresh;
  // A set drops repeats: a line found once before and three times after is not new, while a new
  // line is returned as often as it occurs.
  std::set<std::string> old(had.begin(), had.end());
  for (const std::string& line : lines(after))
    if (!old.count(line)) fresh.push_back(line);
  return fresh;
}

PART_INFO* FatCheckPartition() {
  // Searches the partitions of every disk and takes the first match; free-space and PK_EPBR
  // records are passed over even if they start at the same sector.
  for (DISK_INFO* di = g_DiskList; di; di = di->Next)
    for (PART_INFO* pi = di->FirstPi; pi; pi = pi->Next)
      if (pi->StartSect == kFatCheckStart && pi->Kind != PK_FREE && pi->Kind != PK_EPBR) return pi;
  return nullptr;
}

std::vector<Finding> CurrentFindings() {
  std::vector<Finding> out;
  if (!g_ErrorList) return out;
  // A record that cannot be retrieved is skipped, so the result can be shorter than GetCount.
  for (u32 i = 0; i < g_ErrorList->GetCount(); ++i) {
    ERROR_OBJECT* r = nullptr;
    if (g_ErrorList->Retrieve(&r, i) == ZK_OK && r) out.push_back({r->code, r->severity});
  }
  return out;
}

bool HasFinding(const std::vector<Finding>& f, std::uint32_t code, std::uint32_t severity) {
  for (const Finding& x : f)
    if (x.code == code && x.severity == severity) return true;
  return false;
}

}  // namespace zktest
