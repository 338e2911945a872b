// Searches of the NTFS file class hand out what a search over the whole directory
// list would: the same entries in the same order, with the same names, short
// names, sizes, attributes and times (also ones no local record holds), and the
// same answer at the end, in every listing mode and time zone.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "NtfsFileOpsDisk.h"
#include "engine/fileaccess/DirSearch.h"
#include "engine/fileaccess/FileAccess.h"
#include "engine/fileaccess/FileBase.h"
#include "engine/fsbase/DirList.h"
#include "fs/ntfs/NtfsFs.h"
#include "support/TestSupport.h"

namespace {

using namespace ntfstest;
using zktest::Quote;

bool IsDot(const char* n) { return !std::strcmp(n, ".") || !std::strcmp(n, ".."); }
bool DotEntry(const char* name, const char* shortName) { return IsDot(name) || IsDot(shortName); }

struct Found {
  ZKSTATUS status;
  std::vector<std::string> rows;
};

std::string Row(const FILE_FIND_INFO& i) {
  return std::string(i.name) + "|" + i.shortName + "|" + std::to_string(i.attributes) + "|" +
         std::to_string(i.size) + "|" + std::to_string(i.creationTime) + "|" +
         std::to_string(i.modificationTime) + "|" + std::to_string(i.lastAccessTime) + "|" +
         std::to_string(i.special);
}

// The file class's search.
Found Search(PART_INFO* pi, const std::string& pattern, u32 value) {
  Found f;
  FILE_BASE* search = nullptr;
  FILE_FIND_INFO info;
  ZKSTATUS rc = zkFileFindFirst(pattern.c_str(), pi, &search, &info, 0, value);
  while (rc == ZK_OK) {
    f.rows.push_back(Row(info));
    rc = zkFileFindNext(search, &info);
  }
  zkFileFindClose(&search);
  f.status = rc;
  return f;
}

// The whole directory listed, then searched.
Found ThroughList(NTFS_FILESYSTEM* v, const std::string& dir, const std::string& wild, u32 value) {
  Found f;
  DIR_LIST all;
  all.SetDetailsWanted(1);
  ZKSTATUS rc = v->GetDirList(&all, dir.c_str(), value);
  ZKSTATUS end = ZK_AT_END;
  if (rc != ZK_OK && rc != ZK_NO_MEMORY && all.GetCount() > 0) {
    end = rc;
    rc = ZK_OK;
  }
  DIR_SEARCH s;
  FILE_FIND_INFO info;
  if (rc == ZK_OK) rc = s.Begin(&all, wild.c_str(), {DotEntry, false, true, 0xFFFFFFFFu}, end, &info);
  while (rc == ZK_OK) {
    f.rows.push_back(Row(info));
    bool over = false;
    std::memset(&info, 0, sizeof info);
    rc = s.Next(&info, &over);
  }
  f.status = rc;
  return f;
}

void MakeFile(PART_INFO* pi, const std::string& path, const std::string& bytes) {
  FILE_BASE* f = nullptr;
  ASSERT_EQ(zkFileOpen(&f, path.c_str(), FILE_OPEN_CREATE_NEW, pi, nullptr, 0), 0u) << path;
  u32 written = 0;
  ASSERT_EQ(zkFileWrite(f, bytes.data(), static_cast<u32>(bytes.size()), &written), 0u);
  ASSERT_EQ(zkFileClose(f, 0, nullptr), 0u);
}

using zktest::ZoneScope;

}  // namespace

TEST(NtfsFind, SearchesHandOutWhatTheWholeListGives) {
  for (const char* tool : {"mkntfs", "ntfscp"})
    if (!zktest::RequireTool(tool)) GTEST_SKIP();
  NtfsDisk disk;
  ASSERT_TRUE(disk.Make(""));
  // POSIX names from ntfs-3g, and names the engine makes with their DOS names.
  const std::string part = disk.Cut();
  const std::string host = disk.Dir().File("host.bin");
  zktest::WriteFile(host, std::string(3000, 'h'));
  for (const char* name : {"/alpha.txt", "/Beta Long Name.dat", "/gamma", "/x.y.z"})
    zktest::RunOk("ntfscp -f " + Quote(part) + " " + Quote(host) + " " + Quote(name) + " >/dev/null 2>&1");
  disk.Paste(part);
  ASSERT_TRUE(disk.Start());
  PART_INFO* pi = disk.Part();
  MakeFile(pi, "\\Long File Name Here.txt", "long");
  MakeFile(pi, "\\another_long_name.text", std::string(70000, 'a'));
  ASSERT_EQ(zkFileCreateDirectory("\\Sub Dir", pi, 0), 0u);
  MakeFile(pi, "\\Sub Dir\\inner file.txt", "inner");
  MakeFile(pi, "\\Sub Dir\\B.TXT", "b");
  // Times a local record cannot hold: none, and past the last year it takes.
  ASSERT_EQ(zkFileSetDateTime("\\gamma", pi, 0, 0, 1, 0, 0xFFFFFFFFu, 0x7FFFFFFFu, 0, 0, 0), 0u);
  ASSERT_EQ(zkFileSetDateTime("\\x.y.z", pi, 12345678, 0x01D00000, 99, 0x01D00001, 0x11111111,
                              0x01DA0000, 0, 0, 0),
            0u);

  NTFS_FILESYSTEM* v = disk.Open();
  ASSERT_NE(v, nullptr);
  ASSERT_EQ(v->Init(), 0u);
  struct Case {
    const char* dir;
    const char* wild;
  };
  const Case cases[] = {{"\\", "*"},        {"\\", "*.txt"},     {"\\", "LONGFI~1.TXT"}, {"\\", "?????"},
                        {"\\", "nomatch*"}, {"\\Sub Dir", "*"}, {"\\Sub Dir", "b.txt"}, {"\\$Extend", "*"}};
  u32 listed = 0;
  for (const char* zone : {"UTC", "Asia/Kolkata", "America/St_Johns"}) {
    ZoneScope z(zone);
    for (u32 value : {0xFFFFFFFFu, 1u, 2u, 4u}) {
      for (const Case& c : cases) {
        const std::string dir = c.dir;
        const std::string pattern = (dir == "\\" ? dir : dir + "\\") + c.wild;
        SCOPED_TRACE(std::string(zone) + " " + std::to_string(value) + " " + pattern);
        const Found want = ThroughList(v, dir, c.wild, value);
        const Found got = Search(pi, pattern, value);
        EXPECT_EQ(got.status, want.status);
        EXPECT_EQ(got.rows, want.rows);
        listed += static_cast<u32>(got.rows.size());
      }
    }
  }
  EXPECT_GT(listed, 0u);
  // The short-name mode finds the DOS names the engine gave its long names.
  const Found root = Search(pi, "\\LONGFI~1.TXT", 0xFFFFFFFFu);
  ASSERT_EQ(root.rows.size(), 1u);
  EXPECT_EQ(root.rows[0].substr(0, root.rows[0].find('|', root.rows[0].find('|') + 1)),
            "Long File Name Here.txt|LONGFI~1.TXT");
  disk.Close();
}
