// Directory-entry and cluster I/O of FAT_FILESYSTEM on volumes made by mkfs.fat and
// filled by mtools: the listings against mdir, FileMatch, whole clusters against the
// raw image, root counts, sector runs and cluster maps against a small FAT reader of
// the test's own, and directory growth checked by fsck.fat.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "engine/core/DateTime.h"
#include "engine/fsbase/DirList.h"
#include "engine/fsbase/FsBase.h"
#include "engine/fsbase/UsageBitmap.h"
#include "fs/fat/FatDirBlock.h"
#include "fs/fat/FatDirIo.h"
#include "fs/fat/FatFs.h"
#include "fs/fat/FatNamespace.h"
#include "fs/fat/FatOpenFile.h"
#include "support/TestSupport.h"
#include "support/fatfiles_Volume.h"

using namespace zktest;

namespace {

u32 Le(const std::string& s, size_t at, int bytes) {
  u32 v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | static_cast<u8>(s[at + i]);
  return v;
}

// The volume as the image holds it, read without the engine.
struct RawFat {
  std::string img;
  u64 start = 0;
  u32 spc = 0, reserved = 0, fats = 0, rootEntries = 0, spf = 0, total = 0, rootCluster = 0;
  u32 firstRoot = 0, rootSectors = 0, firstData = 0, clusters = 0;
  unsigned bits = 0;
  std::string fat;

  bool Load(const std::string& image, u64 partStart) {
    img = image;
    start = partStart;
    std::string b = ReadSectors(img, start, 1);
    if (b.size() != 512) return false;
    spc = static_cast<u8>(b[13]);
    reserved = Le(b, 14, 2);
    fats = static_cast<u8>(b[16]);
    rootEntries = Le(b, 17, 2);
    total = Le(b, 19, 2) ? Le(b, 19, 2) : Le(b, 32, 4);
    const u32 spf16 = Le(b, 22, 2);
    spf = spf16 ? spf16 : Le(b, 36, 4);
    rootCluster = spf16 ? 0 : Le(b, 44, 4);
    rootSectors = (rootEntries * 32 + 511) / 512;
    firstRoot = reserved + fats * spf;
    firstData = firstRoot + rootSectors;
    clusters = (total - firstData) / spc;
    bits = spf16 == 0 ? 32 : clusters < 4085 ? 12 : 16;
    fat = ReadSectors(img, start + reserved, spf);
    return fat.size() == spf * 512u;
  }
  u32 Next(u32 c) const {
    if (bits == 12) {
      u32 v = Le(fat, c * 3 / 2, 2);
      return (c & 1) ? v >> 4 : v & 0xFFF;
    }
    if (bits == 16) return Le(fat, c * 2, 2);
    return Le(fat, c * 4, 4) & 0x0FFFFFFF;
  }
  bool IsEnd(u32 v) const { return v >= (bits == 12 ? 0xFF8u : bits == 16 ? 0xFFF8u : 0x0FFFFFF8u); }
  std::vector<u32> Chain(u32 c) const {
    std::vector<u32> out;
    while (c >= 2 && c < clusters + 2 && out.size() <= clusters) {
      out.push_back(c);
      u32 n = Next(c);
      if (IsEnd(n)) break;
      c = n;
    }
    return out;
  }
  u32 Sector(u32 c) const { return firstData + (c - 2) * spc; }
  // A directory's bytes: 0 is the root.
  std::string DirBytes(u32 cluster) const {
    if (cluster == 0 && bits != 32) return ReadSectors(img, start + firstRoot, rootSectors);
    std::string out;
    for (u32 c : Chain(cluster == 0 ? rootCluster : cluster)) out += ReadSectors(img, start + Sector(c), spc);
    return out;
  }
  // Offset of the entry with this 11-byte name in a directory's bytes, or npos.
  static size_t Find(const std::string& dir, const std::string& name11) {
    for (size_t at = 0; at + 32 <= dir.size(); at += 32) {
      if (dir[at] == 0) break;
      if (static_cast<u8>(dir[at + 11]) != 0x0F && dir.compare(at, 11, name11) == 0) return at;
    }
    return std::string::npos;
  }
  u32 StartOf(const std::string& dir, size_t at) const {
    u32 lo = Le(dir, at + 26, 2);
    return bits == 32 ? lo | (Le(dir, at + 20, 2) << 16) : lo;
  }
};

// One line of mdir: the 8.3 columns as shown (case bits applied), the long name, size.
struct MdirRow {
  std::string shown;   // "lower.txt", "HELLOW~1.TXT"
  std::string longName;
  bool dir = false;
  u32 size = 0;
};

std::vector<MdirRow> Mdir(const FatTestVolume& v, const std::string& dosDir) {
  std::vector<MdirRow> rows;
  RunResult r = v.Mtools("mdir -a \"::" + dosDir + "\"");
  EXPECT_EQ(r.status, 0) << r.output;
  std::istringstream in(r.output);
  std::string line;
  static const std::regex row(R"(^(.+?)\s+(<DIR>|\d+)\s+\d{4}-\d\d-\d\d\s+\d+:\d\d(?: (.*))?$)");
  while (std::getline(in, line)) {
    std::smatch m;
    if (line.rfind("Directory for", 0) == 0 || !std::regex_match(line, m, row)) continue;
    std::istringstream parts(m[1].str());
    std::string base, ext;
    parts >> base >> ext;
    if (base.empty()) continue;
    MdirRow x;
    x.shown = ext.empty() ? base : base + "." + ext;
    x.longName = m[3].str();
    while (!x.longName.empty() && x.longName.back() == ' ') x.longName.pop_back();
    while (!x.longName.empty() && x.longName.front() == ' ') x.longName.erase(0, 1);
    x.dir = m[2].str() == "<DIR>";
    x.size = x.dir ? 0 : static_cast<u32>(std::stoul(m[2].str()));
    rows.push_back(x);
  }
  return rows;
}

std::string Upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// The 11-byte form of an 8.3 text.
std::string Name11(const std::string& dotted) {
  std::string base = dotted, ext;
  size_t dot = dotted.find('.');
  if (dot != std::string::npos && dotted != "." && dotted != "..") {
    base = dotted.substr(0, dot);
    ext = dotted.substr(dot + 1);
  }
  base.resize(8, ' ');
  ext.resize(3, ' ');
  return Upper(base + ext);
}

struct Listed {
  std::string name;
  std::string shortName;
  u32 attributes = 0;
  u64 size = 0;
  u32 position = 0;
  DATE_REC creDate{}, modDate{}, accDate{};
  TIME_REC creTime{}, modTime{}, accTime{};
};

std::vector<Listed> Entries(DIR_LIST& list, bool withShort) {
  std::vector<Listed> out;
  for (u32 i = 0; i < list.GetCount(); ++i) {
    Listed x;
    char name[512], shortName[64];
    if (withShort) {
      EXPECT_EQ(list.GetAtWithShortName(i, name, sizeof name, shortName, sizeof shortName, &x.attributes, &x.size,
                                        &x.modDate, &x.modTime, &x.position, &x.creDate, &x.creTime, &x.accDate,
                                        &x.accTime),
                ZK_OK);
      x.shortName = shortName;
    } else {
      EXPECT_EQ(list.GetAt(i, name, sizeof name, &x.attributes, &x.size, &x.modDate, &x.modTime, &x.position,
                           &x.creDate, &x.creTime, &x.accDate, &x.accTime),
                ZK_OK);
    }
    x.name = name;
    out.push_back(x);
  }
  return out;
}

using Kind = FatKind;
constexpr const auto& kKinds = kFatKinds;

class FatDirIo : public ::testing::TestWithParam<Kind> {
 protected:
  void Put(const std::string& dosPath, const std::string& bytes) {
    const std::string host = v.Dir().File("f" + std::to_string(n++));
    ASSERT_TRUE(WriteFile(host, bytes));
    ASSERT_TRUE(McopyIn(v.Image(), v.kStart, host, dosPath)) << dosPath;
  }
  void Mtool(const std::string& command) {
    RunResult r = v.Mtools(command);
    ASSERT_EQ(r.status, 0) << command << "\n" << r.output;
  }
  // A tree with long names, 8.3 names, lower-case names, a label, deleted entries and
  // directories of more than one cluster.
  void FillTree() {
    Mtool("mlabel ::TESTVOL");
    Put("/Hello World.txt", "hello\n");
    Put("/lower.txt", "");
    Put("/UPPER.TXT", "upper");
    Put("/MixedCase.Bin", std::string(3000, 'm'));
    Put("/noext", "x");
    Put("/Gone Long Name.txt", "gone");
    ASSERT_TRUE(MmdIn(v.Image(), v.kStart, "/Sub Dir"));
    ASSERT_TRUE(MmdIn(v.Image(), v.kStart, "/SUB2"));
    ASSERT_TRUE(MmdIn(v.Image(), v.kStart, "/SUB2/DEEP"));
    Put("/SUB2/lowerdir.md", "d");
    Put("/SUB2/Another Long Name.text", "another");
    Put("/SUB2/DEEP/D.TXT", "deep");
    for (int i = 0; i < 30; ++i) Put("/Sub Dir/entry number " + std::to_string(i) + " here.txt", "s");
    Mtool("mdel \"::/Gone Long Name.txt\"");
  }
  void SetUp() override {
    const Kind k = GetParam();
    ASSERT_TRUE(v.Make(k.mkfs, k.sectors, k.type));
  }
  FAT_FILESYSTEM* Start() {
    EXPECT_TRUE(v.Start());
    FAT_FILESYSTEM* fs = v.TakeFs();
    EXPECT_NE(fs, nullptr);
    if (fs) {
      EXPECT_TRUE(raw.Load(v.Image(), v.kStart));
    }
    return fs;
  }
  // "/FULL": one cluster, full but for its dot entries; the engine started over it.
  // Returns its start cluster (0 on failure) and the entries a cluster holds.
  u32 MakeFullDirectory(FAT_FILESYSTEM** fs, u32* perCluster) {
    *fs = nullptr;
    EXPECT_TRUE(MmdIn(v.Image(), v.kStart, "/FULL"));
    EXPECT_TRUE(raw.Load(v.Image(), v.kStart));
    *perCluster = raw.spc * 16;
    for (u32 i = 0; i + 2 < *perCluster; ++i) {
      char name[32];
      std::snprintf(name, sizeof name, "/FULL/F%02u.TXT", i);
      Put(name, "f");
    }
    *fs = Start();
    if (!*fs) return 0;
    const std::string rootBytes = raw.DirBytes(0);
    return raw.StartOf(rootBytes, RawFat::Find(rootBytes, Name11("FULL")));
  }
  FatTestVolume v;
  RawFat raw;
  int n = 0;
};

// Mode 1 lists the long name where there is one and the 8.3 name with its case bits
// elsewhere; every other mode lists the 8.3 names only; GetDirList adds the 8.3
// text; labels and deleted entries never show. All as mdir -a shows the directory.
TEST_P(FatDirIo, ListingsShowWhatMdirShows) {
  FillTree();
  std::map<std::string, std::vector<MdirRow>> mdir;
  for (const char* d : {"/", "/Sub Dir", "/SUB2", "/SUB2/DEEP"}) mdir[d] = Mdir(v, d);
  FAT_FILESYSTEM* fs = Start();
  ASSERT_NE(fs, nullptr);
  for (const auto& [dosDir, rows] : mdir) {
    SCOPED_TRACE(dosDir);
    std::string path = dosDir;
    std::replace(path.begin(), path.end(), '/', '\\');
    std::multiset<std::string> wantLong, wantShort, wantShown;
    for (const MdirRow& r : rows) {
      wantLong.insert(r.longName.empty() ? r.shown : r.longName);
      wantShown.insert(r.shown);
      wantShort.insert(Upper(r.shown));
    }
    for (u32 mode : {0u, 1u, 2u, 3u}) {
      DIR_LIST list;
      ASSERT_EQ(fs->ReadDirectory(&list, path.c_str(), mode), ZK_OK) << mode;
      std::multiset<std::string> got;
      for (const Listed& x : Entries(list, false)) got.insert(x.name);
      EXPECT_EQ(got, mode == 1 ? wantLong : wantShown) << "mode " << mode;
    }
    DIR_LIST both;
    ASSERT_EQ(fs->GetDirList(&both, path.c_str(), 1), ZK_OK);
    std::multiset<std::string> names, shorts;
    for (const Listed& x : Entries(both, true)) {
      names.insert(x.name);
      shorts.insert(x.shortName);
    }
    EXPECT_EQ(names, wantLong);
    EXPECT_EQ(shorts, wantShort);
  }
  DIR_LIST none;
  EXPECT_EQ(fs->ReadDirectory(&none, "\\No Such Dir", 1), 504u);
  EXPECT_EQ(fs->ReadDirectory(&none, "\\UPPER.TXT", 1), 504u);   // not a directory
  EXPECT_EQ(fs->ReadDirectory(nullptr, "\\", 1), 4u);
  EXPECT_EQ(fs->ReadDirectory(&none, nullptr, 1), 4u);
  EXPECT_EQ(none.GetCount(), 0u);
}

// With details: sizes as mdir shows them and the byte offset of each entry in its
// directory (the raw bytes there hold its 8.3 name); without: size 0 and no offset.
TEST_P(FatDirIo, DetailsGiveSizeAndPlace) {
  FillTree();
  std::vector<MdirRow> rows = Mdir(v, "/SUB2");
  std::vector<MdirRow> rootRows = Mdir(v, "/");
  FAT_FILESYSTEM* fs = Start();
  ASSERT_NE(fs, nullptr);
  const std::string rootBytes = raw.DirBytes(0);
  const u32 sub2 = raw.StartOf(rootBytes, RawFat::Find(rootBytes, Name11("SUB2")));
  for (const auto& [path, cluster, want] :
       {std::make_tuple("\\", 0u, rootRows), std::make_tuple("\\SUB2", sub2, rows)}) {
    SCOPED_TRACE(path);
    const std::string bytes = raw.DirBytes(cluster);
    DIR_LIST detailed;
    detailed.SetDetailsWanted(1);
    ASSERT_EQ(fs->GetDirList(&detailed, path, 1), ZK_OK);
    std::vector<Listed> got = Entries(detailed, true);
    ASSERT_EQ(got.size(), want.size());
    for (const Listed& x : got) {
      auto r = std::find_if(want.begin(), want.end(), [&](const MdirRow& m) { return Upper(m.shown) == x.shortName; });
      ASSERT_NE(r, want.end()) << x.shortName;
      EXPECT_EQ(x.size, r->size) << x.name;
      EXPECT_EQ((x.attributes & 0x10) != 0, r->dir) << x.name;
      ASSERT_LT(x.position + 32u, bytes.size() + 1);
      EXPECT_EQ(x.position % 32, 0u);
      EXPECT_EQ(bytes.substr(x.position, 11), Name11(x.shortName)) << x.name;
      EXPECT_NE(x.modDate.month, 0u) << x.name;
    }
    DIR_LIST plain;
    ASSERT_EQ(fs->ReadDirectory(&plain, path, 1), ZK_OK);
    for (const Listed& x : Entries(plain, false)) {
      EXPECT_EQ(x.size, 0u) << x.name;
      EXPECT_EQ(x.position, DIR_POSITION_NONE) << x.name;
      EXPECT_EQ(static_cast<u32>(x.modDate.year), 0u) << x.name;   // no stamp given: 1 January 1980
    }
  }
}

// The full form hands out the directory it opened, and lists an open directory given
// with an empty path; the root has no file to hand out.
TEST_P(FatDirIo, OpenDirectoryFilesInAndOut) {
  FillTree();
  FAT_FILESYSTEM* fs = Start();
  ASSERT_NE(fs, nullptr);
  DIR_LIST first, second, root;
  FAT_OPEN_FILE* out = nullptr;
  ASSERT_EQ(fs->ReadDirectory(&first, "\\SUB2\\DEEP", nullptr, &out, 1), ZK_OK);
  ASSERT_NE(out, nullptr);
  EXPECT_NE(out->Attributes() & 0x10, 0);
  FAT_OPEN_FILE* again = reinterpret_cast<FAT_OPEN_FILE*>(1);
  ASSERT_EQ(fs->ReadDirectory(&second, "", out, &again, 1), ZK_OK);
  EXPECT_EQ(again, nullptr);
  ASSERT_EQ(first.GetCount(), second.GetCount());
  for (u32 i = 0; i < first.GetCount(); ++i) {
    const char *a = nullptr, *b = nullptr;
    EXPECT_EQ(first.GetNameAt(i, &a), ZK_OK);
    EXPECT_EQ(second.GetNameAt(i, &b), ZK_OK);
    EXPECT_STREQ(a, b);
  }
  delete out;
  out = reinterpret_cast<FAT_OPEN_FILE*>(1);
  ASSERT_EQ(fs->ReadDirectory(&root, "\\", nullptr, &out, 1), ZK_OK);
  EXPECT_EQ(out, nullptr);
  out = reinterpret_cast<FAT_OPEN_FILE*>(1);
  EXPECT_EQ(fs->ReadDirectory(&root, "\\Nothing", nullptr, &out, 1), 504u);
  EXPECT_EQ(out, nullptr);
}

// FileMatch on a FAT partition walks the tree through the listing: wildcards against
// the 8.3 names, recursion, and directories only when asked for.
TEST_P(FatDirIo, FileMatchFindsWhatMtoolsPutThere) {
  Put("/A.TXT", "a");
  Put("/Long Name.txt", "l");
  Put("/B.BIN", "b");
  ASSERT_TRUE(MmdIn(v.Image(), v.kStart, "/SUB"));
  ASSERT_TRUE(MmdIn(v.Image(), v.kStart, "/SUB/DEEP"));
  ASSERT_TRUE(MmdIn(v.Image(), v.kStart, "/OTHER"));
  Put("/SUB/C.TXT", "c");
  Put("/SUB/lower.txt", "");
  Put("/SUB/DEEP/D.TXT", "d");
  Put("/SUB/DEEP/E.DOC", "e");
  Put("/OTHER/F.TXT", "f");
  // Expected paths from mdir's 8.3 columns of each directory.
  std::map<std::string, std::vector<MdirRow>> tree;
  for (const char* d : {"/", "/SUB", "/SUB/DEEP", "/OTHER"}) tree[d] = Mdir(v, d);
  auto expected = [&](const std::string& suffix, bool recurse, bool dirs, const std::string& from) {
    std::set<std::string> out;
    for (const auto& [d, rows] : tree) {
      if (d.rfind(from, 0) != 0 || (!recurse && d != from)) continue;
      std::string base = d == "/" ? "" : d;
      std::replace(base.begin(), base.end(), '/', '\\');
      for (const MdirRow& r : rows) {
        if (r.shown == "." || r.shown == "..") continue;
        const std::string up = Upper(r.shown);
        const bool match = up.size() >= suffix.size() && up.compare(up.size() - suffix.size(), suffix.size(), suffix) == 0;
        if (r.dir ? dirs : match) out.insert(base + "\\" + r.shown);
      }
    }
    return out;
  };
  FAT_FILESYSTEM* fs = Start();
  ASSERT_NE(fs, nullptr);
  auto match = [&](const char* pattern, u32 flags) {
    DIR_LIST results;
    EXPECT_EQ(fs->FileMatch(pattern, flags, &results), ZK_OK) << pattern;
    std::set<std::string> got;
    for (u32 i = 0; i < results.GetCount(); ++i) {
      const char* name = nullptr;
      EXPECT_EQ(results.GetNameAt(i, &name), ZK_OK);
      got.insert(name);
    }
    return got;
  };
  EXPECT_EQ(match("\\*.TXT", FILE_MATCH_RECURSE), expected(".TXT", true, false, "/"));
  EXPECT_EQ(match("\\*.TXT", 0), expected(".TXT", false, false, "/"));
  EXPECT_EQ(match("\\SUB\\*.*", 0), expected("", false, false, "/SUB"));
  EXPECT_EQ(match("\\*.DOC", FILE_MATCH_RECURSE | FILE_MATCH_DIRS), expected(".DOC", true, true, "/"));
  EXPECT_EQ(match("\\SUB\\DEEP\\?.TXT", 0), (std::set<std::string>{"\\SUB\\DEEP\\D.TXT"}));
  EXPECT_TRUE(expected(".TXT", true, false, "/").count("\\SUB\\lower.txt"));
  EXPECT_GE(expected(".TXT", true, false, "/").size(), 6u);
  DIR_LIST results;
  EXPECT_NE(fs->FileMatch("\\NOPE\\*.*", 0, &results), ZK_OK);
}

// A creation date of month 13 (or day 0) is listed without creation stamp; the
// creation tenths add seconds and hundredths; an access date of month 0 is left out.
TEST_P(FatDirIo, InvalidCreationDatesAreLeftOut) {
  Put("/BADDATE.TXT", "b");
  Put("/TENTHS.TXT", "t");
  Put("/DAYZERO.TXT", "z");
  ASSERT_TRUE(raw.Load(v.Image(), v.kStart));
  std::string root = raw.DirBytes(0);
  auto patch = [&](const std::string& name, u16 cdate, u16 ctime, u8 tenths, u16 adate) {
    size_t at = RawFat::Find(root, Name11(name));
    ASSERT_NE(at, std::string::npos) << name;
    root[at + 13] = static_cast<char>(tenths);
    root[at + 14] = static_cast<char>(ctime);
    root[at + 15] = static_cast<char>(ctime >> 8);
    root[at + 16] = static_cast<char>(cdate);
    root[at + 17] = static_cast<char>(cdate >> 8);
    root[at + 18] = static_cast<char>(adate);
    root[at + 19] = static_cast<char>(adate >> 8);
  };
  const u16 t103 = FatTime(10, 20, 30);
  patch("BADDATE.TXT", FatDate(2020, 13, 5), t103, 0, FatDate(2020, 0, 5));
  patch("TENTHS.TXT", FatDate(2021, 6, 7), t103, 150, FatDate(2021, 6, 8));
  patch("DAYZERO.TXT", FatDate(2021, 6, 0), t103, 0, FatDate(2021, 6, 8));
  if (raw.bits != 32) {
    ASSERT_TRUE(WriteSectors(v.Image(), v.kStart + raw.firstRoot, root));
  } else {
    std::vector<u32> chain = raw.Chain(raw.rootCluster);
    for (size_t i = 0; i < chain.size(); ++i)
      ASSERT_TRUE(WriteSectors(v.Image(), v.kStart + raw.Sector(chain[i]), root.substr(i * raw.spc * 512, raw.spc * 512)));
  }
  FAT_FILESYSTEM* fs = Start();
  ASSERT_NE(fs, nullptr);
  DIR_LIST list;
  list.SetDetailsWanted(1);
  ASSERT_EQ(fs->ReadDirectory(&list, "\\", 1), ZK_OK);
  std::map<std::string, Listed> by;
  for (const Listed& x : Entries(list, false)) by[x.name] = x;
  ASSERT_EQ(by.count("BADDATE.TXT"), 1u);
  const Listed& bad = by["BADDATE.TXT"];
  EXPECT_EQ(bad.creDate.month, 1u);   // the stamp of an absent date
  EXPECT_EQ(bad.creDate.day, 1u);
  EXPECT_EQ(static_cast<u32>(bad.creDate.year), 0u);
  EXPECT_EQ(bad.creTime.hour, 0u);
  EXPECT_EQ(static_cast<u32>(bad.accDate.year), 0u);
  EXPECT_NE(static_cast<u32>(bad.modDate.year), 0u);     // the write stamp of mtools stays
  const Listed& tenths = by["TENTHS.TXT"];
  EXPECT_EQ(tenths.creDate.month, 6u);
  EXPECT_EQ(tenths.creDate.day, 7u);
  EXPECT_EQ(static_cast<u32>(tenths.creDate.year), 41u);
  EXPECT_EQ(tenths.creTime.hour, 10u);
  EXPECT_EQ(tenths.creTime.minute, 20u);
  EXPECT_EQ(tenths.creTime.second, 31u);
  EXPECT_EQ(tenths.creTime.hundredths, 50u);
  EXPECT_EQ(tenths.accDate.day, 8u);
  EXPECT_EQ(static_cast<u32>(by["DAYZERO.TXT"].creDate.year), 0u);
  EXPECT_EQ(by["DAYZERO.TXT"].creTime.hour, 0u);
}

// Whole clusters: 48 outside 2 .. MaxCluster; writes and reads agree with the raw
// image; with a directory tree attached they are served from it and reach the disk
// only when the tree is written.
TEST_P(FatDirIo, ClusterReadWrite) {
  ASSERT_TRUE(MmdIn(v.Image(), v.kStart, "/DIR"));
  FAT_FILESYSTEM* fs = Start();
  ASSERT_NE(fs, nullptr);
  const u32 max = fs->volumeInfo->MaxCluster();
  const u32 bytes = fs->volumeInfo->sectorsPerCluster * 512u;
  ASSERT_EQ(max, raw.clusters + 1);
  std::string buf(bytes, '\0');
  u8* b = reinterpret_cast<u8*>(&buf[0]);
  for (u32 c : {0u, 1u, max + 1, 0xFFFFFFFFu}) {
    EXPECT_EQ(fs->ReadCluster(c, b), 48u) << c;
    EXPECT_EQ(fs->WriteCluster(c, b), 48u) << c;
    EXPECT_EQ(fs->ReadClusterRaw(c, b), 48u) << c;
    EXPECT_EQ(fs->WriteClusterRaw(c, b), 48u) << c;
  }
  EXPECT_EQ(fs->ReadCluster(max, nullptr), 4u);
  // The last cluster is free on this fresh volume.
  ASSERT_EQ(raw.Next(max), 0u);
  std::string pattern(bytes, '\0');
  for (u32 i = 0; i < bytes; ++i) pattern[i] = static_cast<char>(i * 7 + 3);
  ASSERT_EQ(fs->WriteCluster(max, reinterpret_cast<const u8*>(pattern.data())), ZK_OK);
  EXPECT_EQ(ReadSectors(v.Image(), v.kStart + raw.Sector(max), raw.spc), pattern);
  ASSERT_EQ(fs->ReadCluster(max, b), ZK_OK);
  EXPECT_EQ(buf, pattern);
  std::reverse(pattern.begin(), pattern.end());
  ASSERT_EQ(fs->WriteClusterRaw(max, reinterpret_cast<const u8*>(pattern.data())), ZK_OK);
  ASSERT_EQ(fs->ReadClusterRaw(max, b), ZK_OK);
  EXPECT_EQ(buf, pattern);
  EXPECT_EQ(ReadSectors(v.Image(), v.kStart + raw.Sector(max), raw.spc), pattern);
  const std::string zero(bytes, '\0');
  ASSERT_EQ(fs->WriteCluster(max, reinterpret_cast<const u8*>(zero.data())), ZK_OK);

  // Through the tree: a directory cluster is read from memory and written there.
  const std::string rootBytes = raw.DirBytes(0);
  const u32 dir = raw.StartOf(rootBytes, RawFat::Find(rootBytes, Name11("DIR")));
  const std::string onDisk = ReadSectors(v.Image(), v.kStart + raw.Sector(dir), raw.spc);
  FAT_DIR_BLOCKS* tree = new FAT_DIR_BLOCKS(fs, fs->volumeInfo->totalSectors);
  ASSERT_EQ(tree->ReadDirectory(nullptr), ZK_OK);
  fs->dirTree = tree;
  ASSERT_EQ(fs->ReadCluster(dir, b), ZK_OK);
  EXPECT_EQ(buf, onDisk);
  std::string changed = onDisk;
  changed[64 + 0] = 'X';   // a new entry after "." and ".."
  std::memcpy(&changed[64], "XFILE   TXT", 11);
  changed[64 + 11] = 0x20;
  ASSERT_EQ(fs->WriteCluster(dir, reinterpret_cast<const u8*>(changed.data())), ZK_OK);
  EXPECT_EQ(ReadSectors(v.Image(), v.kStart + raw.Sector(dir), raw.spc), onDisk);
  ASSERT_EQ(fs->ReadCluster(dir, b), ZK_OK);
  EXPECT_EQ(buf, changed);
  EXPECT_EQ(fs->WriteCluster(max, b), 4000u);   // not a directory cluster of the tree
  ASSERT_EQ(tree->WriteDirectory(false, false), ZK_OK);
  EXPECT_EQ(ReadSectors(v.Image(), v.kStart + raw.Sector(dir), raw.spc), changed);
  fs->dirTree = nullptr;
  delete tree;
  v.Stop();
  RunResult fsck = v.Fsck();
  EXPECT_EQ(fsck.status, 0) << fsck.output;
  bool seen = false;
  for (const MdirRow& r : Mdir(v, "/DIR")) seen = seen || r.shown == "XFILE.TXT";
  EXPECT_TRUE(seen);
}

// Root entries up to the end mark, deleted ones only in the all form; the label
// counts. The raw root bytes are the oracle.
TEST_P(FatDirIo, CountRootEntriesWithAndWithoutDeleted) {
  FillTree();
  for (int i = 0; i < 12; ++i) Put("/more file " + std::to_string(i) + ".dat", "m");
  Mtool("mdel \"::/more file 3.dat\"");
  FAT_FILESYSTEM* fs = Start();
  ASSERT_NE(fs, nullptr);
  const std::string root = raw.DirBytes(0);
  u32 all = 0, live = 0;
  for (size_t at = 0; at < root.size() && root[at] != 0; at += 32) {
    ++all;
    if (static_cast<u8>(root[at]) != 0xE5) ++live;
  }
  ASSERT_GE(all - live, 2u);   // a deleted file with its long-name entry
  if (raw.bits == 32) {
    ASSERT_GT(all, 16u);   // the root spans clusters
  }
  u32 count = 0;
  ASSERT_EQ(fs->CountRootEntries(&count, true), ZK_OK);
  EXPECT_EQ(count, all);
  ASSERT_EQ(fs->CountRootEntries(&count, false), ZK_OK);
  EXPECT_EQ(count, live);
  EXPECT_EQ(fs->CountRootEntries(nullptr, false), 4u);
  // The same through an attached tree.
  FAT_DIR_BLOCKS* tree = new FAT_DIR_BLOCKS(fs, fs->volumeInfo->totalSectors);
  ASSERT_EQ(tree->ReadDirectory(nullptr), ZK_OK);
  fs->dirTree = tree;
  EXPECT_EQ(fs->CountRootEntries(&count, true), ZK_OK);
  EXPECT_EQ(count, all);
  fs->dirTree = nullptr;
  delete tree;
}

// The sector runs of a fragmented file are its chain as the FAT holds it, merged
// where clusters follow each other; an empty file has none; a broken chain or a
// missing path gives no list.
TEST_P(FatDirIo, FileExtentsFollowTheFat) {
  ASSERT_TRUE(raw.Load(v.Image(), v.kStart));
  const u32 cb = raw.spc * 512;
  Put("/A.BIN", std::string(cb, 'a'));
  Put("/B.BIN", std::string(3 * cb, 'b'));
  Put("/C.BIN", std::string(cb, 'c'));
  Put("/EMPTY.BIN", "");
  Mtool("mdel ::/B.BIN");
  if (raw.bits == 32) {
    // No next-free hint: mtools then fills the gap from the start, as on FAT12/16.
    std::string info = ReadSectors(v.Image(), v.kStart + 1, 1);
    for (int i = 0; i < 8; ++i) info[488 + i] = static_cast<char>(0xFF);
    ASSERT_TRUE(WriteSectors(v.Image(), v.kStart + 1, info));
  }
  Put("/BIG.BIN", std::string(7 * cb + 10, 'g'));
  FAT_FILESYSTEM* fs = Start();
  ASSERT_NE(fs, nullptr);
  const std::string root = raw.DirBytes(0);
  const std::vector<u32> chain = raw.Chain(raw.StartOf(root, RawFat::Find(root, Name11("BIG.BIN"))));
  ASSERT_EQ(chain.size(), 8u);
  std::vector<std::pair<u32, u32>> runs;
  for (u32 c : chain) {
    const u32 s = raw.Sector(c);
    if (!runs.empty() && runs.back().first + runs.back().second == s)
      runs.back().second += raw.spc;
    else
      runs.push_back({s, raw.spc});
  }
  ASSERT_GE(runs.size(), 2u);   // the gap B.BIN left, then after C.BIN
  FILE_EXTENTS* ext = fs->GetFileExtents("\\BIG.BIN");
  ASSERT_NE(ext, nullptr);
  ASSERT_EQ(ext->GetCount(), runs.size());
  for (u32 i = 0; i < ext->GetCount(); ++i) {
    EXPECT_EQ(ext->GetRuns()[i].start, runs[i].first) << i;
    EXPECT_EQ(ext->GetRuns()[i].count, runs[i].second) << i;
  }
  delete ext;
  FILE_EXTENTS* empty = fs->GetFileExtents("EMPTY.BIN");
  ASSERT_NE(empty, nullptr);
  EXPECT_EQ(empty->GetCount(), 0u);
  delete empty;
  EXPECT_EQ(fs->GetFileExtents("\\B.BIN"), nullptr);
  EXPECT_EQ(fs->GetFileExtents(nullptr), nullptr);
  // A link to a free cluster in the middle of the chain (in memory only).
  const u32 keep = fs->volumeInfo->GetNextCluster(chain[2]);
  fs->volumeInfo->SetNextCluster(chain[2], 0);
  EXPECT_EQ(fs->GetFileExtents("\\BIG.BIN"), nullptr);
  fs->volumeInfo->SetNextCluster(chain[2], keep);
  // Through the base class's slot.
  FILESYSTEM_BASE* base = fs;
  ext = base->GetFileExtents("\\A.BIN");
  ASSERT_NE(ext, nullptr);
  ASSERT_EQ(ext->GetCount(), 1u);
  EXPECT_EQ(ext->GetRuns()[0].start, raw.Sector(raw.StartOf(root, RawFat::Find(root, Name11("A.BIN")))));
  EXPECT_EQ(ext->GetRuns()[0].count, raw.spc);
  delete ext;
}

std::set<u32> SetBits(USAGE_BITMAP& map, u32 first, u32 last) {
  std::set<u32> out;
  for (u32 c = first; c <= last && c < map.GetBitCount(); ++c)
    if (map.IsSet(c)) out.insert(c);
  return out;
}

// The directory clusters that the tree walk marks are those that the directory
// blocks find, also on a tree whose directories name their parent and themselves;
// a file entry marks its chain, an empty one nothing.
TEST_P(FatDirIo, ClusterMapsOfChainsAndTrees) {
  FillTree();
  Put("/SUB2/DEEP/BIGFILE.BIN", std::string(9000, 'q'));
  // In DEEP: an entry that names SUB2 (its parent) as a subdirectory, and one that
  // names DEEP itself.
  ASSERT_TRUE(raw.Load(v.Image(), v.kStart));
  const std::string rootBytes = raw.DirBytes(0);
  const u32 sub2 = raw.StartOf(rootBytes, RawFat::Find(rootBytes, Name11("SUB2")));
  const std::string sub2Bytes = raw.DirBytes(sub2);
  const u32 deep = raw.StartOf(sub2Bytes, RawFat::Find(sub2Bytes, Name11("DEEP")));
  FAT_FILESYSTEM* fs = Start();
  ASSERT_NE(fs, nullptr);
  const u32 max = fs->volumeInfo->MaxCluster();
  auto treeClusters = [&]() {
    FAT_DIR_BLOCKS tree(fs, fs->volumeInfo->totalSectors);
    EXPECT_EQ(tree.ReadDirectory(nullptr), ZK_OK);
    return SetBits(*tree.dirClusters, 2, max);
  };
  const std::set<u32> want = treeClusters();
  ASSERT_GE(want.size(), 4u);
  auto walk = [&](u32 d) {
    USAGE_BITMAP map;
    EXPECT_EQ(map.Create(fs->volumeInfo->clusterCount + 2, false), ZK_OK);
    EXPECT_EQ(fs->MarkDirectoryTree(d, &map), ZK_OK);
    return SetBits(map, 2, max);
  };
  EXPECT_EQ(walk(0), want);

  // A file's chain; an empty file marks nothing.
  const std::string deepBytes = raw.DirBytes(deep);
  const size_t at = RawFat::Find(deepBytes, Name11("BIGFILE.BIN"));
  ASSERT_NE(at, std::string::npos);
  std::vector<u32> chain = raw.Chain(raw.StartOf(deepBytes, at));
  USAGE_BITMAP map;
  ASSERT_EQ(map.Create(fs->volumeInfo->clusterCount + 2, false), ZK_OK);
  ASSERT_EQ(fs->MarkChainInMap(reinterpret_cast<const u8*>(deepBytes.data()) + at, &map), ZK_OK);
  EXPECT_EQ(SetBits(map, 0, max), std::set<u32>(chain.begin(), chain.end()));
  const size_t lowerAt = RawFat::Find(raw.DirBytes(0), Name11("LOWER.TXT"));
  ASSERT_NE(lowerAt, std::string::npos);
  USAGE_BITMAP none;
  ASSERT_EQ(none.Create(fs->volumeInfo->clusterCount + 2, false), ZK_OK);
  ASSERT_EQ(fs->MarkChainInMap(reinterpret_cast<const u8*>(raw.DirBytes(0).data()) + lowerAt, &none), ZK_OK);
  EXPECT_EQ(none.GetTotalSetCount(), 0u);
  // Mark entry clusters of the directory entry of SUB2: SUB2 and DEEP, as the walk from SUB2.
  USAGE_BITMAP sub;
  ASSERT_EQ(sub.Create(fs->volumeInfo->clusterCount + 2, false), ZK_OK);
  const size_t sub2At = RawFat::Find(rootBytes, Name11("SUB2"));
  ASSERT_EQ(fs->MarkEntryClusters(reinterpret_cast<const u8*>(rootBytes.data()) + sub2At, &sub), ZK_OK);
  const std::set<u32> below = walk(sub2);
  EXPECT_EQ(SetBits(sub, 2, max), below);
  std::set<u32> sub2Chain, deepChain;
  for (u32 c : raw.Chain(sub2)) sub2Chain.insert(c);
  for (u32 c : raw.Chain(deep)) deepChain.insert(c);
  std::set<u32> both = sub2Chain;
  both.insert(deepChain.begin(), deepChain.end());
  EXPECT_EQ(below, both);
  v.Stop();

  // The loops: entries "LOOP" -> SUB2 and "SELF" -> DEEP in DEEP's first sector.
  std::string sector = ReadSectors(v.Image(), v.kStart + raw.Sector(deep), 1);
  size_t free = 0;
  while (free < 512 && sector[free] != 0) free += 32;
  ASSERT_LE(free + 64, 512u);
  auto put = [&](size_t off, const char* name, u32 cluster) {
    std::string e(32, '\0');
    std::memcpy(&e[0], name, 11);
    e[11] = 0x10;
    e[26] = static_cast<char>(cluster);
    e[27] = static_cast<char>(cluster >> 8);
    e[20] = static_cast<char>(cluster >> 16);
    e[21] = static_cast<char>(cluster >> 24);
    sector.replace(off, 32, e);
  };
  put(free, "LOOP       ", sub2);
  put(free + 32, "SELF       ", deep);
  ASSERT_TRUE(WriteSectors(v.Image(), v.kStart + raw.Sector(deep), sector));
  fs = Start();
  ASSERT_NE(fs, nullptr);
  EXPECT_EQ(walk(0), want);
  EXPECT_EQ(walk(deep), both);
  EXPECT_EQ(fs->MarkDirectoryTree(0, nullptr), 4u);
}

// Growing a full one-cluster directory by 3 entries adds one zeroed cluster whose
// first entries take them; entries read across the cluster boundary come from both
// clusters; the capacities follow the chain.
TEST_P(FatDirIo, FullDirectoryGrowsByOneCluster) {
  FAT_FILESYSTEM* fs = nullptr;
  u32 perCluster = 0;
  const u32 full = MakeFullDirectory(&fs, &perCluster);
  ASSERT_NE(fs, nullptr);
  ASSERT_EQ(raw.Chain(full).size(), 1u);
  EXPECT_EQ(fs->GetDirectoryCapacity(full), perCluster);
  if (raw.bits == 32) {
    EXPECT_EQ(fs->GetDirectoryCapacity(0), raw.Chain(raw.rootCluster).size() * perCluster);
  } else {
    EXPECT_EQ(fs->GetDirectoryCapacity(0), raw.rootEntries);
  }
  u8 entries[3 * 32] = {};
  for (u32 i = 0; i < 3; ++i) {
    u8* e = entries + i * 32;
    char name[12];
    std::snprintf(name, sizeof name, "NEW%u    TXT", i);
    std::memcpy(e, name, 11);
    e[11] = 0x20;
    PutU16(e + 22, FatTime(12, 0, 0));
    PutU16(e + 24, FatDate(2022, 3, 4));
  }
  u32 index = 0;
  ASSERT_EQ(fs->FindAndWriteDirEntries(full, 3, entries, &index), ZK_OK);
  EXPECT_EQ(index, perCluster);   // index 0 of the new cluster
  EXPECT_EQ(fs->GetDirectoryCapacity(full), 2 * perCluster);
  v.ReleaseFs();
  fs = v.TakeFs();
  ASSERT_NE(fs, nullptr);
  ASSERT_TRUE(raw.Load(v.Image(), v.kStart));
  std::vector<u32> chain = raw.Chain(full);
  ASSERT_EQ(chain.size(), 2u);
  const std::string second = ReadSectors(v.Image(), v.kStart + raw.Sector(chain[1]), raw.spc);
  EXPECT_EQ(second.substr(0, 96), std::string(reinterpret_cast<const char*>(entries), 96));
  EXPECT_EQ(second.substr(96), std::string(second.size() - 96, '\0'));
  // Entries starting exactly at the second cluster, and across the boundary.
  const std::string first = ReadSectors(v.Image(), v.kStart + raw.Sector(chain[0]), raw.spc);
  u8 got[64];
  ASSERT_EQ(fatfs::ReadDirEntries(fs, full, perCluster, 1, got), ZK_OK);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(got), 32), second.substr(0, 32));
  ASSERT_EQ(fatfs::ReadDirEntries(fs, full, perCluster - 1, 2, got), ZK_OK);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(got), 64), first.substr(first.size() - 32) + second.substr(0, 32));
  EXPECT_EQ(fatfs::ReadDirEntries(fs, full, 2 * perCluster, 1, got), 309u);
  // A broken chain has no capacity.
  fs->volumeInfo->SetNextCluster(chain[0], 0);
  EXPECT_EQ(fs->GetDirectoryCapacity(full), 0xFFFFFFFFu);
  fs->volumeInfo->SetNextCluster(chain[0], chain[1]);
  v.Stop();
  RunResult fsck = v.Fsck();
  EXPECT_EQ(fsck.status, 0) << fsck.output;
  std::set<std::string> shown;
  for (const MdirRow& r : Mdir(v, "/FULL")) shown.insert(r.shown);
  for (const char* n : {"NEW0.TXT", "NEW1.TXT", "NEW2.TXT", "F00.TXT"}) EXPECT_TRUE(shown.count(n)) << n;
}

// A directory that has to grow takes its new cluster from the free search at the
// caller's hint; the out cluster names where the free run starts.
TEST_P(FatDirIo, GrowthFollowsTheHint) {
  FAT_FILESYSTEM* fs = nullptr;
  u32 perCluster = 0;
  const u32 full = MakeFullDirectory(&fs, &perCluster);
  ASSERT_NE(fs, nullptr);
  const u32 hint = fs->volumeInfo->clusterCount - 10;   // free on this young volume
  u32 cluster = 0, index = 0;
  ASSERT_EQ(fatfs::FindContiguousFreeEntries(fs, full, 3, &cluster, &index, hint), ZK_OK);
  EXPECT_EQ(index, perCluster);
  EXPECT_GE(cluster, hint);
  EXPECT_EQ(fs->volumeInfo->GetNextCluster(full), cluster);
  // Now the run fits: no growth, and its cluster is the new one.
  u32 again = 0, at = 0;
  ASSERT_EQ(fatfs::FindContiguousFreeEntries(fs, full, 2, &again, &at, 0), ZK_OK);
  EXPECT_EQ(at, perCluster);
  EXPECT_EQ(again, cluster);
  EXPECT_EQ(fs->GetDirectoryCapacity(full), 2 * perCluster);
  v.Stop();
  RunResult fsck = v.Fsck();
  EXPECT_EQ(fsck.status, 0) << fsck.output;
}

INSTANTIATE_TEST_SUITE_P(Kinds, FatDirIo, ::testing::ValuesIn(kKinds),
                         [](const ::testing::TestParamInfo<Kind>& i) { return std::string(i.param.name); });

// The sizes the two formulas give for a volume's data: one FAT sector per 256
// (FAT16) or 128 (FAT32) clusters and the two reserved entries, in 64 bits.
TEST(FatDirIoSizes, VolumeSectorsForData) {
  FatTestVolume v;
  ASSERT_TRUE(v.Make("-F 16 -s 4 -r 512", 40000, 0x06));
  ASSERT_TRUE(v.Start());
  FAT_FILESYSTEM* fs = v.TakeFs();
  ASSERT_NE(fs, nullptr);
  ASSERT_EQ(fs->volumeInfo->fatCount, 2u);
  ASSERT_EQ(fs->volumeInfo->RootDirSectors(), 32u);
  // 1000 / 4 + 2 = 252 entries: one FAT sector each.
  EXPECT_EQ(fs->Fat16VolumeSectors(4, 1000), 2u * 1 + 1000 + 32 + 1);
  // 1024 / 4 + 2 = 258: two.
  EXPECT_EQ(fs->Fat16VolumeSectors(4, 1024), 2u * 2 + 1024 + 32 + 1);
  EXPECT_EQ(fs->Fat32VolumeSectors(1, 126), 2u * 1 + 126 + 32);
  EXPECT_EQ(fs->Fat32VolumeSectors(1, 127), 2u * 2 + 127 + 32);
  // Near 2^32 data sectors the sum passes 32 bits.
  const u32 s = 0xFFFFFF00u;
  EXPECT_EQ(fs->Fat32VolumeSectors(1, s), 2ull * ((static_cast<u64>(s) + 2 + 127) / 128) + s + 32);
  EXPECT_GT(fs->Fat32VolumeSectors(1, s), 0xFFFFFFFFull);
  EXPECT_EQ(fs->Fat16VolumeSectors(0, 1000), 0u);
}

}  // namespace

// The stamps put the local clock's date and time into an entry: mdir shows the new
// write date, the access date follows the write date, the creation stamp carries
// its hundredths, and fsck.fat finds nothing wrong.
TEST(FatDirStamps, WriteAccessAndCreationFromTheClock) {
  FatTestVolume v;
  ASSERT_TRUE(v.Make("-F 16 -s 1", 20000, 0x06));
  ASSERT_TRUE(WriteFile(v.Dir().File("old"), "old"));
  ASSERT_TRUE(McopyIn(v.Image(), v.kStart, v.Dir().File("old"), "/WRITTEN.TXT"));
  ASSERT_TRUE(McopyIn(v.Image(), v.kStart, v.Dir().File("old"), "/CREATED.TXT"));
  ASSERT_TRUE(v.Start());
  FAT_FILESYSTEM* fs = v.TakeFs();
  ASSERT_NE(fs, nullptr);
  auto today = [] {
    std::time_t t = std::time(nullptr);
    std::tm tm{};
    localtime_r(&t, &tm);
    return FatDate(static_cast<u32>(tm.tm_year + 1900), static_cast<u32>(tm.tm_mon + 1),
                   static_cast<u32>(tm.tm_mday));
  };
  const u16 before = today();
  FAT_OPEN_FILE* f = nullptr;
  const u16 old = FatDate(2001, 2, 3);
  ASSERT_EQ(fatfs::OpenFile(fs, "WRITTEN.TXT", &f, 0), 0u);
  PutU16(f->entry + 24, old);
  const u16 oldCreation = GetU16(f->entry + 16);
  StampWriteAndAccess(f->entry);
  ASSERT_EQ(f->WriteEntry(), 0u);
  const u16 written = GetU16(f->entry + 24);
  EXPECT_EQ(GetU16(f->entry + 18), written);
  EXPECT_EQ(GetU16(f->entry + 16), oldCreation);
  delete f;
  ASSERT_EQ(fatfs::OpenFile(fs, "CREATED.TXT", &f, 0), 0u);
  PutU16(f->entry + 24, old);
  const u16 oldWrite = GetU16(f->entry + 24), oldTime = GetU16(f->entry + 22);
  StampCreation(f->entry);
  ASSERT_EQ(f->WriteEntry(), 0u);
  EXPECT_LT(f->entry[13], 200);
  EXPECT_EQ(GetU16(f->entry + 18), oldWrite);   // access date := the write date
  EXPECT_EQ(GetU16(f->entry + 24), oldWrite);
  EXPECT_EQ(GetU16(f->entry + 22), oldTime);
  const u16 created = GetU16(f->entry + 16);
  u8 plain[32];
  std::memcpy(plain, f->entry, 32);
  StampWriteTime(plain);
  EXPECT_EQ(GetU16(plain + 18), oldWrite);      // the write stamp alone leaves it
  delete f;
  const u16 after = today();
  EXPECT_TRUE(written == before || written == after) << written;
  EXPECT_TRUE(created == before || created == after) << created;
  EXPECT_NE(written, oldWrite);
  v.ReleaseFs();
  v.Stop();
  RunResult fsck = v.Fsck();
  EXPECT_EQ(fsck.status, 0) << fsck.output;
  u32 day = 0, month = 0, year = 0;
  FatDateDecode(written, &day, &month, &year);
  char iso[16];
  std::snprintf(iso, sizeof iso, "%04u-%02u-%02u", year, month, day);
  const std::string listing = v.Mtools("mdir ::/WRITTEN.TXT").output;
  EXPECT_NE(listing.find(iso), std::string::npos) << listing;
  EXPECT_NE(v.Mtools("mdir ::/CREATED.TXT").output.find("2001-02-03"), std::string::npos);
}
