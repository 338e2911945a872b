// Path lookups that go on from the directory of the previous one: every path finds
// what a lookup from the root finds (links, "..", the link limit, both separators),
// and a change of names is seen at once; listings keep each entry's times; a small
// new file survives a cut at any write. Volumes made by mke2fs -d, checked with
// debugfs and e2fsck.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "engine/core/DateTime.h"
#include "engine/fileaccess/FileAccess.h"
#include "engine/fsbase/DirList.h"
#include "fs/ext2/Ext2Fs.h"
#include "support/TestSupport.h"
#include "support/ext2_Volume.h"
#include "support/file_Io.h"

using namespace zktest;

namespace {

// A tree of directories, links and link chains for mke2fs -d.
std::string MakeLinkTree(const TempDir& dir) {
  const std::string t = dir.File("tree");
  RunOk("mkdir -p " + Quote(t + "/a/b/c") + " " + Quote(t + "/d"));
  WriteFile(t + "/a/b/f1", "one\n");
  WriteFile(t + "/a/b/f2", "two\n");
  WriteFile(t + "/a/b/c/deep", "deep\n");
  WriteFile(t + "/x", "root x\n");
  WriteFile(t + "/d/file", "end of chain\n");
  std::string cmd = "cd " + Quote(t) +
                    " && ln -s b a/lb && ln -s ../x a/up && ln -s ../../.. a/b/above && ln -s . here"
                    " && ln -s /x a/abs && ln -s a/b/c deepdir && ln -s f1 a/b/lf1";
  // Ten links from the root to d, seven in d to its file: 17 in one path passes the
  // limit of 16, ten or seven alone do not.
  const char* const chains[] = {
      " && ln -s p1 p0 && ln -s p2 p1 && ln -s p3 p2 && ln -s p4 p3 && ln -s p5 p4",
      " && ln -s p6 p5 && ln -s p7 p6 && ln -s p8 p7 && ln -s p9 p8 && ln -s d p9",
      " && ln -s l1 d/l0 && ln -s l2 d/l1 && ln -s l3 d/l2 && ln -s l4 d/l3",
      " && ln -s l5 d/l4 && ln -s l6 d/l5 && ln -s file d/l6"};
  for (const char* c : chains) cmd.append(c);
  RunOk(cmd);
  return t;
}

struct FOUND {
  ZKSTATUS status;
  ext2_ino_t ino;
  bool operator==(const FOUND& o) const { return status == o.status && (status != 0 || ino == o.ino); }
};

FOUND Lookup(EXT2_FILESYSTEM* fs, const std::string& path) {
  ext2_ino_t ino = 0;
  ext2_inode inode{};
  const ZKSTATUS st = fs->LookupInode(path.c_str(), &ino, &inode);
  return FOUND{st, st == 0 ? ino : 0};
}

const std::vector<std::string>& Paths() {
  static const std::vector<std::string> paths = {
      "a/b/f1", "a/b/f2", "a/b", "a/b/", "a/b/.", "a/b/..", "a/b/c/deep", "a/b/c", "a/lb/f1",
      "a/lb", "a/lb/..", "a/lb/c/deep", "a/up", "a/b/above", "a/b/above/x", "a/abs", "a/b/lf1",
      "a/b/missing", "a/b/f1/x", "a/b/f1/.", "here/..", "here/x", "here/a/b/f2", "here/here/..",
      "deepdir/deep", "deepdir/..", "deepdir", "p0/file", "p0/l0", "d/l0", "p0", "p0/..",
      "\\a\\b\\f1", "\\a\\lb\\f2", "\\a\\b", "\\here\\..", "a\\b\\f1", "/a/b/f1", "/a/b", "//a//b//f2",
      "", "x", "a", "missing/f1", "A/b/f1", "a/B/f1"};
  return paths;
}

// What probe gives for each path after a lookup of any other one (twice: the second in
// a directory goes through the index of its names) equals what it gives alone; answers
// what each gives alone.
template <class PROBE, class SHOW>
auto ExpectSameAfterAnyLookup(EXT2_FILESYSTEM* fs, PROBE probe, SHOW show) {
  const std::vector<std::string>& paths = Paths();
  std::vector<decltype(probe(paths[0]))> alone;
  for (const std::string& p : paths) {
    fs->DropNames();
    alone.push_back(probe(p));
  }
  for (size_t i = 0; i < paths.size(); ++i)
    for (size_t w = 0; w < paths.size(); ++w) {
      fs->DropNames();
      Lookup(fs, paths[w]);
      Lookup(fs, paths[w]);
      const auto after = probe(paths[i]);
      EXPECT_TRUE(after == alone[i]) << paths[i] << " after " << paths[w] << ": " << show(after) << " alone "
                                     << show(alone[i]);
    }
  return alone;
}

// The link tree on a volume of kind ("ext2 -b 1024": the type, then mke2fs's
// arguments), started.
bool StartLinkVolume(Ext2TestVolume& v, const std::string& kind) {
  const std::string tree = MakeLinkTree(v.Dir());
  return v.Make(kind.substr(0, 4), kind.substr(5) + " -d " + Quote(tree)) && v.Start();
}

}  // namespace

class Ext2Lookups : public ::testing::TestWithParam<const char*> {};

INSTANTIATE_TEST_SUITE_P(Kinds, Ext2Lookups, ::testing::Values("ext2 -b 1024", "ext3 -b 4096"),
                         [](const auto& info) { return std::string(info.param).substr(0, 4); });

// Each path looked up after each other one finds what it finds looked up alone.
TEST_P(Ext2Lookups, EveryPathAfterAnyOtherFindsWhatItFindsAlone) {
  Ext2TestVolume v;
  ASSERT_TRUE(StartLinkVolume(v, GetParam()));
  EXT2_FILESYSTEM* fs = v.TakeFs();
  ASSERT_NE(fs, nullptr);
  const std::vector<std::string>& paths = Paths();
  const auto alone = ExpectSameAfterAnyLookup(
      fs, [fs](const std::string& p) { return Lookup(fs, p); },
      [](const FOUND& f) { return std::to_string(f.status) + "/" + std::to_string(f.ino); });
  v.ReleaseFs();
  v.Stop();
  // The cases the list is there for, against debugfs.
  auto ino = [&](const std::string& p) {
    const std::string out = v.Debugfs("stat \"" + p + "\"").output;
    const size_t at = out.find("Inode: ");
    return at == std::string::npos ? 0ul : std::stoul(out.substr(at + 7));
  };
  auto at = [&](const std::string& p) {
    for (size_t i = 0; i < paths.size(); ++i)
      if (paths[i] == p) return alone[i];
    return FOUND{~0u, 0};
  };
  EXPECT_EQ(at("a/b/f1").ino, ino("/a/b/f1"));
  EXPECT_EQ(at("a/lb/f1").ino, ino("/a/b/f1"));
  EXPECT_EQ(at("a/lb/..").ino, ino("/a"));
  EXPECT_EQ(at("a/up").ino, ino("/x"));
  EXPECT_EQ(at("deepdir/..").ino, ino("/a/b"));
  EXPECT_EQ(at("d/l0").ino, ino("/d/file"));
  EXPECT_EQ(at("p0").ino, ino("/d"));
  EXPECT_EQ(at("\\a\\lb\\f2").ino, ino("/a/b/f2"));
  EXPECT_EQ(at("//a//b//f2").ino, ino("/a/b/f2"));
  // Above the root through a link, an absolute link, 17 links, another case: none.
  EXPECT_NE(at("here/..").status, 0u);
  EXPECT_NE(at("a/b/above/x").status, 0u);
  EXPECT_NE(at("a/abs").status, 0u);
  EXPECT_NE(at("p0/l0").status, 0u);
  EXPECT_NE(at("A/b/f1").status, 0u);
  EXPECT_NE(at("a\\b\\f1").status, 0u);   // backslashes are name bytes unless the path starts with one
}

// Each path looked up after any two others (the second a directory, found from the
// parent the first one's walk passed) finds what it finds alone.
TEST_P(Ext2Lookups, EveryPathAfterADirectoryAndAnyOtherFindsWhatItFindsAlone) {
  Ext2TestVolume v;
  ASSERT_TRUE(StartLinkVolume(v, GetParam()));
  EXT2_FILESYSTEM* fs = v.TakeFs();
  ASSERT_NE(fs, nullptr);
  // With directories reached through links (the root again, a link's target).
  std::vector<std::string> paths = Paths();
  for (const char* p : {"here/a", "here/here", "here/a/b", "a/lb/c", "here/here/a/.."}) paths.push_back(p);
  std::vector<FOUND> alone;
  std::vector<std::string> dirs;
  for (const std::string& p : paths) {
    fs->DropNames();
    alone.push_back(Lookup(fs, p));
    ext2_ino_t ino = 0;
    ext2_inode inode{};
    if (fs->LookupInode(p.c_str(), &ino, &inode) == 0 && LINUX_S_ISDIR(inode.i_mode)) dirs.push_back(p);
  }
  ASSERT_GT(dirs.size(), 10u);
  for (const std::string& first : paths)
    for (const std::string& dir : dirs)
      for (size_t i = 0; i < paths.size(); ++i) {
        fs->DropNames();
        Lookup(fs, first);
        Lookup(fs, dir);
        Lookup(fs, dir);
        const FOUND after = Lookup(fs, paths[i]);
        EXPECT_TRUE(after == alone[i]) << paths[i] << " after " << first << " and " << dir << ": "
                                       << after.status << "/" << after.ino << " alone " << alone[i].status
                                       << "/" << alone[i].ino;
      }
  v.ReleaseFs();
}

namespace {

// A directory's listing as ReadDirectory gives it: each name with its attribute word
// and size, or the failure.
struct LISTED {
  ZKSTATUS status = 0;
  std::vector<std::string> entries;
  bool operator==(const LISTED& o) const { return status == o.status && entries == o.entries; }
};

LISTED List(EXT2_FILESYSTEM* fs, const std::string& path) {
  LISTED out;
  DIR_LIST list;
  list.SetDetailsWanted(1);
  out.status = fs->ReadDirectory(&list, path.c_str(), 0);
  for (u32 k = 0; out.status == 0 && k < list.GetCount(); ++k) {
    char name[260];
    u32 a = 0;
    u64 size = 0;
    DATE_REC md{};
    TIME_REC mt{};
    EXPECT_EQ(list.GetAt(k, name, sizeof name, &a, &size, &md, &mt, nullptr, nullptr, nullptr, nullptr, nullptr),
              0u);
    out.entries.push_back(std::string(name) + " " + std::to_string(a) + " " + std::to_string(size));
  }
  return out;
}

}  // namespace

// Each path listed after looking up any other one (twice, so that its directory's
// names are indexed) lists what it lists alone: a final link is never walked, links
// before it are.
TEST_P(Ext2Lookups, EveryListingAfterAnyLookupListsWhatItListsAlone) {
  Ext2TestVolume v;
  ASSERT_TRUE(StartLinkVolume(v, GetParam()));
  EXT2_FILESYSTEM* fs = v.TakeFs();
  ASSERT_NE(fs, nullptr);
  const std::vector<std::string>& paths = Paths();
  const auto alone = ExpectSameAfterAnyLookup(
      fs, [fs](const std::string& p) { return List(fs, p); },
      [](const LISTED& l) { return std::to_string(l.status) + "/" + std::to_string(l.entries.size()); });
  v.ReleaseFs();
  auto at = [&](const std::string& p) {
    for (size_t i = 0; i < paths.size(); ++i)
      if (paths[i] == p) return alone[i];
    return LISTED{~0u, {}};
  };
  // The cases the list is there for: a directory, one through a link on the way, a
  // link to a directory listed as the link it is (not walked).
  EXPECT_EQ(at("a/b").status, 0u);
  EXPECT_EQ(at("a/lb/..").status, 0u);
  EXPECT_TRUE(at("a/lb/..") == at("a"));
  EXPECT_TRUE(at("deepdir/..") == at("a/b"));
  EXPECT_EQ(at("a/b").entries.size(), 7u);   // . .. c f1 f2 above lf1
  EXPECT_NE(at("a/lb").status, 0u);
  EXPECT_NE(at("deepdir").status, 0u);
  EXPECT_NE(at("p0").status, 0u);
}

// Renames, deletes and creates in the directory a lookup went through are seen by
// the next lookup; the volume stays clean and holds what the engine wrote.
TEST_P(Ext2Lookups, ChangedNamesAreSeenByTheNextLookup) {
  Ext2TestVolume v;
  ASSERT_TRUE(StartLinkVolume(v, GetParam()));
  PART_INFO* pi = v.Part();
  // Held open, as a tree copy holds it: the volume stays mounted between the calls.
  ASSERT_NE(v.TakeFs(), nullptr);
  std::string back;
  // Three files of one directory: its names are indexed.
  ASSERT_EQ(ReadAll(pi, "\\a\\b\\f1", back), 0u);
  ASSERT_EQ(ReadAll(pi, "\\a\\b\\f2", back), 0u);
  EXPECT_EQ(back, "two\n");
  ASSERT_EQ(ReadAll(pi, "\\a\\b\\lf1", back), 0u);
  EXPECT_EQ(back, "one\n");
  // A new name in that directory is found at once.
  EXPECT_EQ(WriteAll(pi, "\\a\\b\\new", "new bytes", FILE_OPEN_CREATE_NEW), 0u);
  EXPECT_EQ(ReadAll(pi, "\\a\\b\\new", back), 0u);
  EXPECT_EQ(back, "new bytes");
  EXPECT_EQ(ReadAll(pi, "\\a\\b\\f1", back), 0u);
  EXPECT_EQ(zkFileCreateDirectory("\\a\\b\\sub", pi, 0), 0u);
  EXPECT_EQ(WriteAll(pi, "\\a\\b\\sub\\in sub", "in sub", FILE_OPEN_CREATE_NEW), 0u);
  EXPECT_EQ(ReadAll(pi, "\\a\\b\\sub\\in sub", back), 0u);
  EXPECT_EQ(back, "in sub");
  // A deleted name is gone, and a new file of that name is the new one.
  EXPECT_EQ(zkFileDelete("\\a\\b\\f1", pi, 0), 0u);
  EXPECT_NE(ReadAll(pi, "\\a\\b\\f1", back), 0u);
  EXPECT_EQ(WriteAll(pi, "\\a\\b\\f1", "second f1", FILE_OPEN_CREATE_NEW), 0u);
  EXPECT_EQ(ReadAll(pi, "\\a\\b\\f1", back), 0u);
  EXPECT_EQ(back, "second f1");
  // The directory renamed: its old path leads nowhere, its new one to its files.
  EXPECT_EQ(ReadAll(pi, "\\a\\b\\f2", back), 0u);
  EXPECT_EQ(zkFileRename("\\a\\b", pi, "\\a\\renamed", 0, 0, nullptr), 0u);
  EXPECT_NE(ReadAll(pi, "\\a\\b\\f2", back), 0u);
  EXPECT_EQ(ReadAll(pi, "\\a\\renamed\\f2", back), 0u);
  EXPECT_EQ(back, "two\n");
  // A file renamed within the directory it was last looked up in.
  EXPECT_EQ(ReadAll(pi, "\\a\\renamed\\new", back), 0u);
  EXPECT_EQ(zkFileRename("\\a\\renamed\\new", pi, "\\a\\renamed\\old", 0, 0, nullptr), 0u);
  EXPECT_NE(ReadAll(pi, "\\a\\renamed\\new", back), 0u);
  EXPECT_EQ(ReadAll(pi, "\\a\\renamed\\old", back), 0u);
  EXPECT_EQ(back, "new bytes");
  // A new directory where the renamed one was: the same path, another inode.
  EXPECT_EQ(zkFileCreateDirectory("\\a\\b", pi, 0), 0u);
  EXPECT_NE(ReadAll(pi, "\\a\\b\\f2", back), 0u);
  EXPECT_EQ(WriteAll(pi, "\\a\\b\\f2", "other two", FILE_OPEN_CREATE_NEW), 0u);
  EXPECT_EQ(ReadAll(pi, "\\a\\b\\f2", back), 0u);
  EXPECT_EQ(back, "other two");
  // Through the link a/lb, which names b, now the new directory.
  EXPECT_EQ(ReadAll(pi, "\\a\\lb\\f2", back), 0u);
  EXPECT_EQ(back, "other two");
  v.ReleaseFs();
  v.Stop();
  RunResult r = v.Fsck();
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_NE(v.Debugfs("cat /a/renamed/f1").output.find("second f1"), std::string::npos);
  EXPECT_NE(v.Debugfs("cat /a/renamed/old").output.find("new bytes"), std::string::npos);
  EXPECT_NE(v.Debugfs("cat \"/a/renamed/sub/in sub\"").output.find("in sub"), std::string::npos);
  EXPECT_NE(v.Debugfs("cat /a/b/f2").output.find("other two"), std::string::npos);
}

// A listing gives each entry its own times, however the times of the entries before
// it repeat and alternate.
TEST(Ext2Listing, EachEntryShowsItsOwnTimes) {
  Ext2TestVolume v;
  const std::string t = v.Dir().File("tree");
  RunOk("mkdir -p " + Quote(t + "/dir"));
  const int kFiles = 12;
  for (int i = 0; i < kFiles; ++i) WriteFile(t + "/dir/f" + std::to_string(i), "x");
  ASSERT_TRUE(v.Make("ext2", "-b 1024 -d " + Quote(t)));
  // Six distinct times over the files, some repeated after others, so that a time is
  // met again after more than a few others; ctime and atime differ from mtime.
  const u32 base = 1577934245;   // 2020-01-02 03:04:05 UTC
  const int pick[kFiles] = {0, 1, 0, 2, 3, 4, 5, 0, 5, 1, 3, 3};
  std::vector<u32> mtime(kFiles), ctime(kFiles), atime(kFiles);
  for (int i = 0; i < kFiles; ++i) {
    mtime[i] = base + static_cast<u32>(pick[i]) * 86461;
    ctime[i] = base + static_cast<u32>(pick[(i + 3) % kFiles]) * 3607;
    atime[i] = base + static_cast<u32>(i) * 59;
    const std::string f = "/dir/f" + std::to_string(i);
    v.Debugfs("sif " + f + " mtime @" + std::to_string(mtime[i]), true);
    v.Debugfs("sif " + f + " ctime @" + std::to_string(ctime[i]), true);
    v.Debugfs("sif " + f + " atime @" + std::to_string(atime[i]), true);
  }
  ASSERT_TRUE(v.Start());
  EXT2_FILESYSTEM* fs = v.TakeFs();
  ASSERT_NE(fs, nullptr);
  DIR_LIST list;
  list.SetDetailsWanted(1);
  ASSERT_EQ(fs->ReadDirectory(&list, "dir", 0), 0u);
  int seen = 0;
  for (u32 k = 0; k < list.GetCount(); ++k) {
    char name[260];
    u32 a = 0;
    u64 size = 0;
    DATE_REC md{}, cd{}, ad{};
    TIME_REC mt{}, ct{}, at{};
    ASSERT_EQ(list.GetAt(k, name, sizeof name, &a, &size, &md, &mt, nullptr, &cd, &ct, &ad, &at), 0u);
    if (name[0] != 'f') continue;
    const int i = std::atoi(name + 1);
    ++seen;
    const u32 want[3] = {mtime[i], ctime[i], atime[i]};
    const DATE_REC* gotDate[3] = {&md, &cd, &ad};
    const TIME_REC* gotTime[3] = {&mt, &ct, &at};
    for (int j = 0; j < 3; ++j) {
      DATE_REC d{};
      TIME_REC tm{};
      ASSERT_EQ(TimeToDosDate(want[j], &d), 0u);
      ASSERT_EQ(TimeToDosTime(want[j], &tm), 0u);
      EXPECT_EQ(gotDate[j]->year, d.year) << name << " time " << j;
      EXPECT_EQ(gotDate[j]->month, d.month) << name << " time " << j;
      EXPECT_EQ(gotDate[j]->day, d.day) << name << " time " << j;
      EXPECT_EQ(gotTime[j]->hour, tm.hour) << name << " time " << j;
      EXPECT_EQ(gotTime[j]->minute, tm.minute) << name << " time " << j;
      EXPECT_EQ(gotTime[j]->second, tm.second) << name << " time " << j;
    }
  }
  EXPECT_EQ(seen, kFiles);
  v.ReleaseFs();
}

// A new small file written with the run cut after each number of disk writes: the
// volume has at most leaked space, the file holds only its own bytes or holes, and a
// file of one write that shows its whole size shows all its bytes (they are on the disk
// before the inode that names them). A run that is not cut leaves it whole and clean.
TEST(Ext2SmallFileCut, EveryCutLeavesOwnBytesAndTheSizeOnlyWithThem) {
  for (const size_t size : {size_t{3000}, size_t{7000}}) {
    Ext2TestVolume v;
    const std::string t = v.Dir().File("tree");
    RunOk("mkdir -p " + Quote(t));
    WriteFile(t + "/neighbour", "stays\n");
    ASSERT_TRUE(v.Make("ext2", "-b 1024 -d " + Quote(t)));
    const std::string saved = v.Dir().File("saved.img");
    std::filesystem::copy_file(v.Image(), saved, std::filesystem::copy_options::overwrite_existing);
    const std::string bytes = zktest::NonZeroPattern(size, static_cast<unsigned>(size));
    bool whole = false;
    int cuts = 0;
    for (int n = 0; n < 200 && !whole; ++n) {
      const std::string at = std::to_string(size) + " bytes, cut after " + std::to_string(n) + " writes";
      std::filesystem::copy_file(saved, v.Image(), std::filesystem::copy_options::overwrite_existing);
      ASSERT_TRUE(v.Start("writes@0:" + std::to_string(n))) << at;
      const ZKSTATUS st = WriteAll(v.Part(), "\\new small", bytes, FILE_OPEN_CREATE_NEW);
      v.Stop();
      const RunResult fsck = v.Fsck();
      EXPECT_EQ(zktest::BeyondLeaks(fsck.output), "") << at << "\n" << fsck.output;
      EXPECT_NE(v.Debugfs("cat /neighbour").output.find("stays"), std::string::npos) << at;
      const bool present = v.Debugfs("stat \"/new small\"").output.find("Inode:") != std::string::npos;
      const std::string out = v.Dir().File("dumped");
      std::remove(out.c_str());
      v.Debugfs("dump \"/new small\" " + out);
      std::string back;
      if (present) {
        ASSERT_TRUE(ReadFile(out, back)) << at;
      }
      if (st == 0) {
        EXPECT_EQ(fsck.status, 0) << at << "\n" << fsck.output;
        EXPECT_TRUE(back == bytes) << at;
        whole = true;
        break;
      }
      ++cuts;
      if (!present) continue;
      ASSERT_LE(back.size(), bytes.size()) << at;
      for (size_t i = 0; i < back.size(); ++i)
        if (back[i] != 0 && back[i] != bytes[i]) {
          ADD_FAILURE() << at << ": byte " << i << " is not the file's";
          break;
        }
      if (size <= 5000 && back.size() == bytes.size()) {
        EXPECT_TRUE(back == bytes) << at << ": size before bytes";
      }
    }
    EXPECT_TRUE(whole) << size;
    EXPECT_GT(cuts, 3) << size;
  }
}

// A create looks at the group it takes an inode from: one block of its inode table, or
// one reserved inode, that the bitmap calls free refuses it with check-disk's code, and
// the volume is left as it was.
TEST(Ext2CreateGuard, AFreeLookingTableBlockOrReservedInodeRefusesTheCreate) {
  struct Case {
    const char* damage;   // debugfs request; "<table+N>": block N of group 0's inode table
    ZKSTATUS code;
  };
  const Case cases[] = {{"freeb <table+0>", 1225}, {"freeb <table+37>", 1225}, {"freeb <table+last>", 1225},
                        {"freei <5>", 1227}, {"freei <1>", 1227}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.damage);
    Ext2TestVolume v;
    const std::string t = v.Dir().File("tree");
    RunOk("mkdir -p " + Quote(t));
    WriteFile(t + "/there", "x");
    ASSERT_TRUE(v.Make("ext2", "-b 1024 -d " + Quote(t)));
    std::string request = c.damage;
    const size_t at = request.find("<table+");
    if (at != std::string::npos) {
      const std::string stats = v.Dumpe2fs("").output;
      const size_t it = stats.find("Inode table at ");
      ASSERT_NE(it, std::string::npos) << stats;
      const unsigned long first = std::stoul(stats.substr(it + 15));
      const unsigned long last = std::stoul(stats.substr(stats.find('-', it + 15) + 1));
      const std::string which = request.substr(at + 7, request.find('>', at) - at - 7);
      const unsigned long block = which == "last" ? last : first + std::stoul(which);
      ASSERT_LE(block, last);
      request = request.substr(0, at) + std::to_string(block);
    }
    v.Debugfs(request, true);
    const std::string cut = v.Cut();
    std::string before;
    ASSERT_TRUE(ReadFile(cut, before));
    ASSERT_TRUE(v.Start());
    EXPECT_EQ(WriteAll(v.Part(), "\\new file", "bytes", FILE_OPEN_CREATE_NEW), c.code);
    EXPECT_EQ(zkFileCreateDirectory("\\new dir", v.Part(), 0), c.code);
    v.Stop();
    std::string after;
    ASSERT_TRUE(ReadFile(v.Cut(), after));
    EXPECT_TRUE(before == after) << "the refused creates wrote";
  }
}
