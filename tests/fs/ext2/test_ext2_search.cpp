// Searches and file reads of a tree copied out: a search lists the entries of the
// directory's full listing that its pattern matches, names as a search shows them
// and times as debugfs set them; file data read once leaves no copy in the disk's
// sector cache, and a read after a write gives the written bytes. Volumes made by
// mke2fs -d, checked with debugfs and e2fsck.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "engine/core/DateTime.h"
#include "engine/disk/Cache.h"
#include "engine/disk/Disk.h"
#include "engine/disk/PI.h"
#include "engine/fileaccess/FileAccess.h"
#include "engine/fileaccess/FileBase.h"
#include "engine/fsbase/DirList.h"
#include "engine/fsbase/Wildcard.h"
#include "fs/ext2/Ext2Fs.h"
#include "support/TestSupport.h"
#include "support/ext2_Volume.h"
#include "support/file_Io.h"

using namespace zktest;

namespace {

struct FOUND_ENTRY {
  u32 attributes = 0;
  u64 size = 0;
  u64 creation = 0, modification = 0, access = 0;
};

u64 FileTimeOf(u32 seconds) {
  DATE_REC d{};
  TIME_REC t{};
  if (TimeToDosDate(seconds, &d) != ZK_OK || TimeToDosTime(seconds, &t) != ZK_OK) return 0;
  return DateTimeToFileTime(&d, &t);
}

std::map<std::string, FOUND_ENTRY> Search(PART_INFO* pi, const std::string& pattern) {
  std::map<std::string, FOUND_ENTRY> out;
  FILE_BASE* search = nullptr;
  FILE_FIND_INFO info;
  for (ZKSTATUS rc = zkFileFindFirst(pattern.c_str(), pi, &search, &info, 0, 0xFFFFFFFF); rc == ZK_OK;
       rc = zkFileFindNext(search, &info)) {
    FOUND_ENTRY e;
    e.attributes = info.attributes;
    e.size = info.size;
    e.creation = info.creationTime;
    e.modification = info.modificationTime;
    e.access = info.lastAccessTime;
    EXPECT_TRUE(out.emplace(info.name, e).second) << "listed twice: " << info.name;
  }
  zkFileFindClose(&search);
  return out;
}

// The blocks debugfs lists for a file: its data blocks and those of its map. The last
// line holds them (debugfs names itself first).
std::vector<u32> BlocksOf(const Ext2TestVolume& v, const std::string& path) {
  std::istringstream lines(v.Debugfs("blocks " + path).output);
  std::string last;
  for (std::string line; std::getline(lines, line);)
    if (!line.empty()) last = line;
  std::istringstream in(last);
  std::vector<u32> out;
  for (u32 b; in >> b;) out.push_back(b);
  return out;
}

}  // namespace

TEST(Ext2Search, EachSearchListsTheMatchingEntriesOfTheFullListing) {
  Ext2TestVolume v;
  const std::string t = v.Dir().File("tree");
  RunOk("mkdir -p " + Quote(t + "/dir/sub"));
  const std::vector<std::string> files = {"alpha.txt", "Beta.TXT", "gamma", ".hidden", "per%cent",
                                          "caf\xc3\xa9.txt", "raw\xe9.bin", std::string(200, '\xff') + ".txt"};
  for (size_t i = 0; i < files.size(); ++i)
    ASSERT_TRUE(WriteFile(t + "/dir/" + files[i], std::string(100 + i * 37, 'a' + static_cast<char>(i))));
  RunOk("cd " + Quote(t + "/dir") + " && ln -s alpha.txt link.txt && ln -s sub dlink");
  ASSERT_TRUE(v.Make("ext2", "-b 1024 -d " + Quote(t)));
  // Distinct times, some shared, ctime and atime apart from mtime.
  const u32 base = 1577934245;   // 2020-01-02 03:04:05 UTC
  // Names to inodes, as debugfs lists them: /inode/mode/uid/gid/name/size/. debugfs
  // takes a name with bytes outside ASCII through its inode number.
  std::map<std::string, std::string> inodes;
  {
    std::istringstream lines(v.Debugfs("ls -p /dir").output);
    for (std::string line; std::getline(lines, line);) {
      std::vector<std::string> fields;
      std::stringstream parts(line);
      for (std::string part; std::getline(parts, part, '/');) fields.push_back(part);
      if (fields.size() >= 6) inodes[fields[5]] = fields[1];
    }
  }
  std::map<std::string, u32> mtimes, ctimes, atimes;
  std::string script;
  for (size_t i = 0; i < files.size(); ++i) {
    const u32 m = base + static_cast<u32>(i % 3) * 86461, c = base + static_cast<u32>(i) * 3607,
              a = base + static_cast<u32>(i) * 59 + 7;
    const std::string ino = inodes[files[i]];
    ASSERT_FALSE(ino.empty()) << files[i];
    script += "sif <" + ino + "> mtime @" + std::to_string(m) + "\n";
    script += "sif <" + ino + "> ctime @" + std::to_string(c) + "\n";
    script += "sif <" + ino + "> atime @" + std::to_string(a) + "\n";
    mtimes[files[i]] = m;
    ctimes[files[i]] = c;
    atimes[files[i]] = a;
  }
  const std::string part = v.Cut(), commands = v.Dir().File("times.debugfs");
  ASSERT_TRUE(WriteFile(commands, script));
  ASSERT_EQ(zktest::Run("debugfs -w -f " + Quote(commands) + " " + Quote(part) + " 2>&1").status, 0);
  ASSERT_TRUE(v.PutBack(part));
  ASSERT_TRUE(v.Start());
  EXT2_FILESYSTEM* fs = v.TakeFs();
  ASSERT_NE(fs, nullptr);
  DIR_LIST all;
  all.SetDetailsWanted(1);
  ASSERT_EQ(fs->ReadDirectory(&all, "dir", 0), 0u);
  v.ReleaseFs();
  // The full listing's entries, each name whole as a search's record holds it.
  std::map<std::string, std::pair<u32, u64>> listed;
  for (u32 k = 0; k < all.GetCount(); ++k) {
    char name[sizeof(FILE_FIND_INFO::name)];
    u32 a = 0;
    u64 size = 0;
    ASSERT_EQ(all.GetAt(k, name, sizeof name, &a, &size, nullptr, nullptr, nullptr, nullptr, nullptr,
                        nullptr, nullptr),
              0u);
    listed[name] = {a, size};
  }
  ASSERT_EQ(listed.size(), files.size() + 5);   // ".", "..", sub and the two links
  // 204 bytes shown in 604 characters: found whole, never cut to a name that is not
  // the file's.
  const std::string longShown = [] {
    std::string s;
    for (int i = 0; i < 200; ++i) s += "%FF";
    return s + ".txt";
  }();
  ASSERT_EQ(listed.count(longShown), 1u);
  ASSERT_EQ(listed.count("raw%E9.bin"), 1u);
  ASSERT_EQ(listed.count("per%25cent"), 1u);

  PART_INFO* pi = v.Part();
  const std::map<std::string, std::vector<std::string>> expect = {
      {"*.*", {}},
      {"*", {}},
      {"*.txt", {"alpha.txt", "Beta.TXT", "caf\xc3\xa9.txt", "link.txt", longShown}},
      {"b*", {"Beta.TXT"}},
      {"?a*", {"gamma", "caf\xc3\xa9.txt", "raw%E9.bin"}},
      {"%FF%FF*", {longShown}},
      {"nothing*", {}},
  };
  for (const auto& [pattern, names] : expect) {
    const std::map<std::string, FOUND_ENTRY> found = Search(pi, "\\dir\\" + pattern);
    const std::string wild = pattern == "*.*" ? "*" : pattern;
    size_t matching = 0;
    for (const auto& [name, entry] : listed) {
      const bool dot = name == "." || name == "..";
      const bool match = !dot && WildcardMatch(wild.c_str(), name.c_str(), WILD_MODE_NOCASE) == WILD_MATCH;
      EXPECT_EQ(found.count(name), match ? 1u : 0u) << pattern << ": " << name;
      if (!match || !found.count(name)) continue;
      ++matching;
      EXPECT_EQ(found.at(name).attributes, entry.first) << name;
      EXPECT_EQ(found.at(name).size, entry.second) << name;
    }
    EXPECT_EQ(found.size(), matching) << pattern;
    if (wild == "*") {
      EXPECT_EQ(found.size(), files.size() + 3) << pattern;
    }
    for (const std::string& n : names) EXPECT_EQ(found.count(n), 1u) << pattern << ": " << n;
    if (!names.empty()) {
      EXPECT_EQ(found.size(), names.size()) << pattern;
    }
  }
  // Every file's times as debugfs set them; the link to a file shows the file's.
  const std::map<std::string, FOUND_ENTRY> every = Search(pi, "\\dir\\*");
  for (const std::string& f : files) {
    std::string shown = f == files.back() ? longShown : f;
    if (f == "raw\xe9.bin") shown = "raw%E9.bin";
    if (f == "per%cent") shown = "per%25cent";
    ASSERT_EQ(every.count(shown), 1u) << shown;
    const FOUND_ENTRY& e = every.at(shown);
    EXPECT_EQ(e.modification, FileTimeOf(mtimes[f])) << shown;
    EXPECT_EQ(e.creation, FileTimeOf(ctimes[f])) << shown;
    EXPECT_EQ(e.access, FileTimeOf(atimes[f])) << shown;
  }
  ASSERT_EQ(every.count("link.txt"), 1u);
  EXPECT_EQ(every.at("link.txt").modification, FileTimeOf(mtimes["alpha.txt"]));
  EXPECT_EQ(every.at("link.txt").size, every.at("alpha.txt").size);
  v.Stop();
}

TEST(Ext2DataReads, FileDataPassesTheSectorCacheAndAReadAfterAWriteSeesTheNewBytes) {
  Ext2TestVolume v;
  const std::string t = v.Dir().File("tree");
  RunOk("mkdir -p " + Quote(t));
  const std::string small = NonZeroPattern(5000, 1), big = NonZeroPattern(100 * 1024 + 5, 2);
  ASSERT_TRUE(WriteFile(t + "/small", small));
  ASSERT_TRUE(WriteFile(t + "/big", big));
  ASSERT_TRUE(v.Make("ext2", "-b 4096 -d " + Quote(t)));
  const std::vector<u32> smallBlocks = BlocksOf(v, "/small");
  ASSERT_EQ(smallBlocks.size(), 2u);
  // big: 26 data blocks and the indirect block that maps the last 14.
  std::vector<u32> bigBlocks = BlocksOf(v, "/big");
  ASSERT_EQ(bigBlocks.size(), 27u);
  const std::string stat = v.Debugfs("stat /big").output;
  const size_t ind = stat.find("(IND):");
  ASSERT_NE(ind, std::string::npos);
  const u32 indirect = static_cast<u32>(std::stoul(stat.substr(ind + 6)));
  bigBlocks.erase(std::find(bigBlocks.begin(), bigBlocks.end(), indirect));
  ASSERT_TRUE(v.Start());
  PART_INFO* pi = v.Part();
  ASSERT_NE(pi, nullptr);
  pi->Disk->SetCache(8192, 4);
  DISK_CACHE* cache = pi->Disk->Cache;
  ASSERT_NE(cache, nullptr);
  ASSERT_TRUE(cache->IsEnabled());

  std::string got;
  ASSERT_EQ(ReadAll(pi, "\\small", got), 0u);
  EXPECT_EQ(got, small);
  // The file's data blocks, read once, are not held; what the read looked up is.
  for (u32 b : smallBlocks)
    for (u32 k = 0; k < 8; ++k) EXPECT_EQ(cache->AgeOf(pi->StartSect + b * 8 + k), 0u) << b;
  EXPECT_GT(cache->GetFilled(), 0u);
  ASSERT_EQ(ReadAll(pi, "\\big", got), 0u);
  EXPECT_EQ(got, big);
  for (u32 b : bigBlocks)
    for (u32 k = 0; k < 8; ++k) EXPECT_EQ(cache->AgeOf(pi->StartSect + b * 8 + k), 0u) << b;
  // The map is read through the cache, to be found there by the blocks after it.
  for (u32 k = 0; k < 8; ++k) EXPECT_GT(cache->AgeOf(pi->StartSect + indirect * 8 + k), 0u) << k;

  // Written over and read back, through the cache and past it.
  const std::string fresh = NonZeroPattern(5000, 3);
  ASSERT_EQ(WriteAll(pi, "\\small", fresh, FILE_OPEN_READWRITE), 0u);
  ASSERT_EQ(ReadAll(pi, "\\small", got), 0u);
  EXPECT_EQ(got, fresh);
  cache->Clear();
  ASSERT_EQ(ReadAll(pi, "\\small", got), 0u);
  EXPECT_EQ(got, fresh);
  ASSERT_EQ(ReadAll(pi, "\\small", got), 0u);
  EXPECT_EQ(got, fresh);
  v.Stop();
  const std::string dumped = v.Dir().File("dumped");
  v.Debugfs("dump /small " + dumped);
  std::string onVolume;
  ASSERT_TRUE(ReadFile(dumped, onVolume));
  EXPECT_EQ(onVolume, fresh);
  EXPECT_EQ(v.Fsck().status, 0);
}

// A file mapped through single and double indirect blocks (1 KiB blocks), read whole
// and in pieces from scattered places, each piece across the runs that share one
// indirect block: the bytes as written, and none of its data blocks left cached.
TEST(Ext2DataReads, ReadsThroughIndirectMapsGiveTheFilesBytes) {
  Ext2TestVolume v;
  const std::string t = v.Dir().File("tree");
  RunOk("mkdir -p " + Quote(t));
  const std::string bytes = NonZeroPattern(700 * 1024 + 333, 4);
  ASSERT_TRUE(WriteFile(t + "/deep", bytes));
  ASSERT_TRUE(v.Make("ext2", "-b 1024 -d " + Quote(t)));
  const std::string stat = v.Debugfs("stat /deep").output;
  ASSERT_NE(stat.find("(DIND):"), std::string::npos) << stat;
  std::vector<u32> data;
  {
    // "(0-11):1234-1245, (IND):1246, (12-267):1247-1502, (DIND):..." : the ranges of
    // data blocks are those after a "(first-last):" or "(n):" of numbers.
    size_t at = 0;
    while ((at = stat.find('(', at)) != std::string::npos) {
      const size_t close = stat.find("):", at);
      if (close == std::string::npos) break;
      const std::string key = stat.substr(at + 1, close - at - 1);
      at = close + 2;
      if (key.empty() || !std::isdigit(static_cast<unsigned char>(key[0]))) continue;
      const u32 from = static_cast<u32>(std::stoul(stat.substr(at)));
      const size_t dash = stat.find_first_not_of("0123456789", at);
      u32 to = from;
      if (dash != std::string::npos && stat[dash] == '-') to = static_cast<u32>(std::stoul(stat.substr(dash + 1)));
      for (u32 b = from; b <= to; ++b) data.push_back(b);
    }
  }
  ASSERT_EQ(data.size(), (bytes.size() + 1023) / 1024);
  ASSERT_TRUE(v.Start());
  PART_INFO* pi = v.Part();
  pi->Disk->SetCache(8192, 4);
  DISK_CACHE* cache = pi->Disk->Cache;
  ASSERT_NE(cache, nullptr);
  std::string got;
  ASSERT_EQ(ReadAll(pi, "\\deep", got), 0u);
  EXPECT_TRUE(got == bytes);
  FILE_BASE* f = nullptr;
  ASSERT_EQ(zkFileOpen(&f, "\\deep", FILE_OPEN_READ, pi, nullptr, 0), 0u);
  const u32 places[][2] = {{0, 12 * 1024 + 7},     {11 * 1024 + 5, 3000},   {267 * 1024 - 9, 20},
                           {268 * 1024, 1024},     {300 * 1024 + 1, 300000}, {523 * 1024 + 100, 1024},
                           {700 * 1024, 333},      {5, 1}};
  for (const auto& p : places) {
    std::string piece(p[1], '\0');
    u32 read = 0;
    ASSERT_EQ(zkFileSeek(f, p[0], 0, FILE_SEEK_BEGIN), 0u);
    ASSERT_EQ(zkFileRead(f, piece.data(), p[1], &read), 0u) << p[0];
    ASSERT_EQ(read, p[1]);
    EXPECT_TRUE(piece == bytes.substr(p[0], p[1])) << p[0];
  }
  EXPECT_EQ(zkFileClose(f, 0, nullptr), 0u);
  for (u32 b : data)
    for (u32 k = 0; k < 2; ++k) ASSERT_EQ(cache->AgeOf(pi->StartSect + b * 2 + k), 0u) << b;
  v.Stop();
}
