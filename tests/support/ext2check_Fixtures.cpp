/*
 * Builds an ext2 or ext3 volume holding a small known tree, breaks it in one chosen way, and reads
 * single files back for comparison. A test makes the volume first, then hands DamageExt2 a row of
 * the damage table; only the row's name picks the debugfs request, and the other columns are what
 * the test should expect afterwards. Some damages need a real block number, which is looked up on
 * the volume just before the request is built. All of this works on the image through debugfs, so
 * the engine must be stopped.
 */
#include "ext2check_Fixtures.h"

#include <cstdio>
#include <cstdlib>
#include <string>

#include "TestSupport.h"

namespace zktest {

// Each name must equal one of the strings that DamageExt2 compares with; a row with another name
// makes it return false before anything is written.
const Ext2Damage kExt2Damages[] = {
    {"links", 1222, 64, true, 4, "ref count is 2, should be 1", "/a.bin"},
    {"clri", 1217, 64, true, 4, "has deleted/unused inode", "/a.bin"},
    {"freeb", 1225, 64, true, 4, "Block bitmap differences:  +", "/a.bin"},
    {"setb", 1224, 64, true, 4, "Block bitmap differences:  -", "/a.bin"},
    {"size", 1210, 64, true, 4, "i_size is 1, should be", "/a.bin"},
    {"dtime", 1207, 64, true, 4, "is in use, but has dtime set", "/a.bin"},
    {"groupfree", 1231, 64, true, 4, "Free blocks count wrong for group #0", "/a.bin"},
    {"superfree", 1232, 64, true, 0, "Free blocks count wrong (1,", "/a.bin"},
    {"illegal", 1212, 128, false, 4, "illegal block", "/a.bin"},
    {"unlinkfile", 1221, 128, false, 4, "Unattached inode", "/c.bin"},
    {"unlinkdir", 1219, 128, false, 4, "Unconnected directory inode", "/a.bin"},
    {"shared", 0, 0, false, 4, "multiply-claimed", "/c.bin"},
};
const std::size_t kExt2DamageCount = sizeof kExt2Damages / sizeof kExt2Damages[0];

namespace {

// A linear congruential generator in wrapping unsigned arithmetic, so a seed gives the same bytes
// on each run. Bits 16 to 23 are taken because the low bits of such a generator repeat after very
// few steps.
std::string Pattern(std::size_t n, unsigned seed) {
  std::string s(n, '\0');
  unsigned x = seed * 2654435761u + 1;
  for (auto& c : s) {
    x = x * 1103515245u + 12345u;
    c = static_cast<char>(x >> 16);
  }
  return s;
}

}  // namespace

bool MakeExt2CheckVolume(Ext2TestVolume& v, const std::string& type, std::uint32_t bytes,
                         std::uint32_t sectors) {
  const std::string tree = v.Dir().File("tree");
  if (Run("mkdir -p " + Quote(tree + "/sub") + " " + Quote(tree + "/sub2")).status != 0) return false;
  // With 1024-byte blocks /a.bin has 2972 bytes and /c.bin 2041, so they fill three and two blocks
  // with a partly used last one. The damages that use block index 1 of /a.bin rely on this.
  if (!WriteFile(tree + "/a.bin", Pattern(3 * bytes - 100, 1)) ||
      !WriteFile(tree + "/c.bin", Pattern(2 * bytes - 7, 2)) ||
      !WriteFile(tree + "/sub/b.txt", "hello\n") || !WriteFile(tree + "/empty", ""))
    return false;
  return v.Make(type, "-b " + std::to_string(bytes) + " -d " + Quote(tree), sectors);
}

std::uint64_t Ext2FileBlock(const Ext2TestVolume& v, const std::string& path, unsigned n) {
  RunResult r = v.Debugfs("bmap " + path + " " + std::to_string(n));
  // The answer is the last line: a block number.
  std::string out = r.output;
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  // For example, "text\n1234\n" has lost its final newline by now, so the part after the last
  // remaining one is "1234". A last line that does not start with a number converts to 0, which
  // callers take as failure.
  const std::size_t at = out.find_last_of('\n');
  const std::string last = at == std::string::npos ? out : out.substr(at + 1);
  return std::strtoull(last.c_str(), nullptr, 10);
}

bool DamageExt2(Ext2TestVolume& v, const Ext2Damage& d) {
  const std::string name = d.name;
  std::string request;
  if (name == "links") {
    request = "sif /a.bin links_count 2";
  } else if (name == "clri") {
    request = "clri /a.bin";
  } else if (name == "freeb") {
    // The block belongs to the file and stays in its block map; only its bitmap bit is cleared, so
    // bitmap and inode disagree.
    const std::uint64_t b = Ext2FileBlock(v, "/a.bin", 1);
    if (!b) return false;
    request = "freeb " + std::to_string(b);
  } else if (name == "setb") {
    // The first block that nothing uses.
    RunResult r = v.Debugfs("ffb 1");
    // The marker "found: " is 7 characters long, so at + 7 is where the number starts.
    const std::size_t at = r.output.find("found: ");
    if (at == std::string::npos) return false;
    const std::uint64_t b = std::strtoull(r.output.c_str() + at + 7, nullptr, 10);
    if (!b) return false;
    request = "setb " + std::to_string(b);
  } else if (name == "size") {
    request = "sif /a.bin size 1";
  } else if (name == "dtime") {
    request = "sif /a.bin dtime 1700000000";
  } else if (name == "groupfree") {
    request = "set_bg 0 free_blocks_count 0";
  } else if (name == "superfree") {
    request = "ssv free_blocks_count 1";
  } else if (name == "illegal") {
    // The number lies far beyond the volume: the default 40960 sectors hold only 20480 blocks of
    // 1024 bytes.
    request = "sif /a.bin block[1] 99999999";
  } else if (name == "unlinkfile") {
    // unlink removes just the directory entry and leaves the inode allocated, which is what makes
    // it unattached.
    request = "unlink /c.bin";
  } else if (name == "unlinkdir") {
    request = "unlink /sub";
  } else if (name == "shared") {
    // The first block of /a.bin also becomes the first block of /c.bin, so two inodes claim it.
    const std::uint64_t b = Ext2FileBlock(v, "/a.bin", 0);
    if (!b) return false;
    request = "sif /c.bin block[0] " + std::to_string(b);
  } else {
    return false;
  }
  RunResult r = v.Debugfs(request, true);
  return r.status == 0;
}

std::string Ext2FileDigest(const Ext2TestVolume& v, const std::string& path) {
  const std::string out = v.Dir().File("digest.bin");
  const std::string part = v.Cut();
  RunResult r = Run("debugfs -R " + Quote("dump " + path + " " + out) + " " + Quote(part) + " 2>&1");
  if (r.status != 0) return "";
  std::string bytes;
  // An empty file also gives "", so a digest cannot tell /empty from a file that could not be
  // read.
  if (!ReadFile(out, bytes) || bytes.empty()) return "";
  const std::string digest = Sha256(out);
  // Removed so that a later dump that writes nothing cannot be answered with this file's bytes.
  std::remove(out.c_str());
  return digest;
}

}  // namespace zktest
