// Copy, append, move and delete of whole files between two mapped host directories.
#include <cstring>
#include <fstream>
#include <ctime>
#include <string>

#include <sys/stat.h>
#include <unistd.h>

#include "engine/core/Progress.h"
#include "engine/fileaccess/FileAccess.h"
#include "fa_fixture.h"

namespace {

class WholeFileTest : public FaFixture {};

struct CopyCase {
  const char* name;
  const char* src;        // Windows path of the source
  const char* dst;
  u32 dstFlags;
  bool dstExists;         // Y:\d.txt / X:\d.txt holds "old" before
  ZKSTATUS expected;
  const char* dstAfter;   // host content of the destination afterwards, or null = absent
};

TEST_F(WholeFileTest, CopyTable) {
  const CopyCase cases[] = {
      {"plain", "X:\\s.txt", "Y:\\d.txt", 0, false, 0, "source data"},
      {"replace", "X:\\s.txt", "Y:\\d.txt", 0, true, 0, "source data"},
      {"create new over existing", "X:\\s.txt", "Y:\\d.txt", 0x20, true, 300, "old"},
      {"create new", "X:\\s.txt", "Y:\\d.txt", 0x20, false, 0, "source data"},
      {"read-write onto missing", "X:\\s.txt", "Y:\\d.txt", 0x04, false, 504, nullptr},
      {"missing source", "X:\\none.txt", "Y:\\d.txt", 0, true, 504, "old"},
      {"same path", "X:\\s.txt", "X:\\s.txt", 0, false, 300, nullptr},
      {"letter in lower case", "X:\\s.txt", "x:\\s.txt", 0, false, 300, nullptr},
      // A host name keeps its case: a new file beside the source.
      {"case variant", "X:\\s.txt", "x:\\S.TXT", 0, false, 0, nullptr},
      {"hard link to the source", "X:\\s.txt", "X:\\hard.txt", 0, false, 300, nullptr},
      {"other letter, same directory", "X:\\s.txt", "W:\\s.txt", 0, false, 300, nullptr},
      {"symbolic link to the source", "X:\\s.txt", "X:\\link.txt", 0, false, 300, nullptr},
      {"empty source path", "", "Y:\\d.txt", 0, false, 4, nullptr},
  };
  for (const CopyCase& c : cases) {
    SCOPED_TRACE(c.name);
    Put(A + "/s.txt", "source data");
    unlink((A + "/link.txt").c_str());
    ASSERT_EQ(symlink((A + "/s.txt").c_str(), (A + "/link.txt").c_str()), 0);
    unlink((A + "/hard.txt").c_str());
    ASSERT_EQ(link((A + "/s.txt").c_str(), (A + "/hard.txt").c_str()), 0);
    unlink((A + "/S.TXT").c_str());
    unlink((B + "/d.txt").c_str());
    if (c.dstExists) Put(B + "/d.txt", "old");
    events().clear();
    EXPECT_EQ(zkFileCopy(c.src, nullptr, c.dst, nullptr, 0, 0, c.dstFlags, nullptr), c.expected);
    EXPECT_EQ(Get(A + "/s.txt"), "source data");   // the source never suffers
    EXPECT_EQ(Exists(A + "/S.TXT"), std::strcmp(c.name, "case variant") == 0);
    if (c.dstAfter) {
      EXPECT_EQ(Get(B + "/d.txt"), c.dstAfter);
    } else {
      EXPECT_FALSE(Exists(B + "/d.txt"));
    }
    if (c.expected == 0) {
      auto blocks = EventsOf(FILE_EVENT_COPY_BLOCK);
      ASSERT_EQ(blocks.size(), 1u);
      EXPECT_EQ(blocks[0].path, c.dst);
      EXPECT_EQ(blocks[0].done, 11u);
      EXPECT_EQ(blocks[0].total, 11u);
    }
  }
}

TEST_F(WholeFileTest, CopyKeepsTimesAndAttributes) {
  Put(A + "/s.txt", "data");
  u64 when = 0x01D5000000000000ULL;
  ASSERT_EQ(zkFileSetDateTime("X:\\s.txt", nullptr, ~0u, ~0u, u32(when), u32(when >> 32),
                              u32(when), u32(when >> 32), ~0u, ~0u, 0),
            0u);
  ReadOnly(A + "/s.txt");
  EXPECT_EQ(zkFileCopy("X:\\s.txt", nullptr, "Y:\\d.txt", nullptr, 0, 0, 0, nullptr), 0u);
  u64 m = 0;
  EXPECT_EQ(zkFileGetDateTime("Y:\\d.txt", nullptr, nullptr, nullptr, &m, nullptr, 0), 0u);
  EXPECT_EQ(m, when);
  EXPECT_FALSE(Writable(B + "/d.txt"));
  // A second copy over the read-only destination clears and restores the bit.
  EXPECT_EQ(zkFileCopy("X:\\s.txt", nullptr, "Y:\\d.txt", nullptr, 0, 0, 0, nullptr), 0u);
  EXPECT_EQ(Get(B + "/d.txt"), "data");
  // An empty file copies too.
  Put(A + "/e.txt", "");
  EXPECT_EQ(zkFileCopy("X:\\e.txt", nullptr, "Y:\\e.txt", nullptr, 0, 0, 0, nullptr), 0u);
  EXPECT_TRUE(Exists(B + "/e.txt"));
  EXPECT_EQ(Get(B + "/e.txt"), "");
}

TEST_F(WholeFileTest, CancelledCopyLeavesNoDestination) {
  Put(A + "/s.txt", "data");
  cancelAt() = 1;
  EXPECT_EQ(zkFileCopy("X:\\s.txt", nullptr, "Y:\\d.txt", nullptr, 0, 0, 0, nullptr), 7u);
  EXPECT_FALSE(Exists(B + "/d.txt"));
  EXPECT_EQ(Get(A + "/s.txt"), "data");
}

TEST_F(WholeFileTest, DefaultHandlerReportsToTheCurrentProgress) {
  zkFileSetStatusCallback(nullptr, nullptr);
  Put(A + "/s.txt", "data");
  EXPECT_EQ(zkFileCopy("X:\\s.txt", nullptr, "Y:\\d.txt", nullptr, 0, 0, 0, nullptr), 0u);
  EXPECT_EQ(zkFileGetCurrentProgress(), nullptr);   // restored after the copy
  EXPECT_EQ(Get(B + "/d.txt"), "data");
  // Without a current progress every event answers 0; an unknown event 1.
  EXPECT_EQ(zkFileSendStatus(1, "p", 1, 2), 0u);
  Progress p;
  Progress* old = zkFileSetCurrentProgress(&p);
  EXPECT_EQ(zkFileSendStatus(1, "p", 1, 2), 0u);
  EXPECT_EQ(p.GetPercent(), 50u);
  EXPECT_EQ(zkFileSendStatus(3, "p", 1, 2), 1u);
  EXPECT_EQ(zkFileSendStatus(0x80000001, "p", 1, 2), 0u);
  zkFileSetCurrentProgress(old);
}

struct AppendCase {
  const char* name;
  const char* src;
  const char* dst;
  u32 dstFlags;
  size_t cancelAtEvent;
  ZKSTATUS expected;
  const char* dstAfter;
};

TEST_F(WholeFileTest, AppendTable) {
  const AppendCase cases[] = {
      {"append", "X:\\s.txt", "Y:\\d.txt", 0, 0, 0, "old+more"},
      {"cancelled", "X:\\s.txt", "Y:\\d.txt", 0, 1, 7, "old+"},
      {"to itself", "X:\\s.txt", "X:\\s.txt", 0, 0, 300, "old+"},
      {"to an alias of itself", "X:\\s.txt", "W:\\s.txt", 0, 0, 300, "old+"},
      // The name as given: a case variant is no file to append to.
      {"to a case variant of itself", "X:\\s.txt", "W:\\S.txt", 0, 0, 504, "old+"},
      {"missing destination", "X:\\s.txt", "Y:\\none.txt", 0, 0, 504, "old+"},
      {"create-append through Windows", "X:\\s.txt", "Y:\\new.txt", 0x10, 0, 4, "old+"},
  };
  for (const AppendCase& c : cases) {
    SCOPED_TRACE(c.name);
    Put(A + "/s.txt", "more");
    Put(B + "/d.txt", "old+");
    events().clear();
    cancelAt() = c.cancelAtEvent;
    EXPECT_EQ(zkFileAppend(c.src, nullptr, c.dst, nullptr, 0, c.dstFlags), c.expected);
    EXPECT_EQ(Get(B + "/d.txt"), c.dstAfter);
    EXPECT_EQ(Get(A + "/s.txt"), "more");
    EXPECT_FALSE(Exists(B + "/none.txt"));
    EXPECT_FALSE(Exists(B + "/new.txt"));
    if (c.expected == 0 || c.cancelAtEvent) {
      auto blocks = EventsOf(FILE_EVENT_APPEND_BLOCK);
      ASSERT_EQ(blocks.size(), 1u);
      EXPECT_EQ(blocks[0].done, 4u);
      EXPECT_EQ(blocks[0].total, 4u);
    }
  }
}

TEST_F(WholeFileTest, AppendStampsUtc) {
  // A zone far from UTC: a local time taken as UTC would be hours off.
  const char* old = getenv("TZ");
  std::string saved = old ? old : "";
  setenv("TZ", "Pacific/Kiritimati", 1);
  tzset();
  Put(A + "/s.txt", "x");
  Put(B + "/d.txt", "y");
  u64 when = 0x01D0000000000000ULL;
  ASSERT_EQ(zkFileSetDateTime("Y:\\d.txt", nullptr, ~0u, ~0u, u32(when), u32(when >> 32),
                              u32(when), u32(when >> 32), ~0u, ~0u, 0),
            0u);
  time_t before = time(nullptr);
  EXPECT_EQ(zkFileAppend("X:\\s.txt", nullptr, "Y:\\d.txt", nullptr, 0, 0), 0u);
  if (old) {
    setenv("TZ", saved.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
  struct stat st;
  ASSERT_EQ(stat((B + "/d.txt").c_str(), &st), 0);
  EXPECT_LE(std::llabs(static_cast<long long>(st.st_mtime - before)), 600);
  EXPECT_EQ(Get(B + "/d.txt"), "yx");
}

TEST_F(WholeFileTest, MoveBetweenHostPaths) {
  Put(A + "/s.txt", "move me");
  Put(B + "/taken.txt", "keep");
  // The copy takes the destination flags: create new onto an existing file fails
  // and the source stays.
  EXPECT_EQ(zkFileMove("X:\\s.txt", nullptr, "Y:\\taken.txt", nullptr, 0, 0, 0x20, nullptr), 300u);
  EXPECT_EQ(Get(B + "/taken.txt"), "keep");
  EXPECT_TRUE(Exists(A + "/s.txt"));
  EXPECT_EQ(zkFileMove("X:\\s.txt", nullptr, "Y:\\m.txt", nullptr, 0, 0, 0x20, nullptr), 0u);
  EXPECT_EQ(Get(B + "/m.txt"), "move me");
  EXPECT_FALSE(Exists(A + "/s.txt"));
  EXPECT_EQ(zkFileMove(nullptr, nullptr, "Y:\\m.txt", nullptr, 0, 0, 0, nullptr), 4u);
}

u8 ExcludeKeep(const char* path, u32, u64, u64, u64, void*) {
  return std::strstr(path, "keep") != nullptr;
}

TEST_F(WholeFileTest, WildcardDelete) {
  Mkdir(A + "/d");
  Put(A + "/d/a.tmp", "");
  Put(A + "/d/b.TMP", "");
  Put(A + "/d/keep.tmp", "");
  Put(A + "/d/c.txt", "");
  Mkdir(A + "/d/sub.tmp");
  zkFileSetFileExcludeCallback(&ExcludeKeep, nullptr);
  EXPECT_EQ(zkFileDelete("X:\\d\\*.tmp", nullptr, 0), 0u);
  EXPECT_FALSE(Exists(A + "/d/a.tmp"));
  EXPECT_FALSE(Exists(A + "/d/b.TMP"));
  EXPECT_TRUE(Exists(A + "/d/keep.tmp"));
  EXPECT_TRUE(Exists(A + "/d/c.txt"));
  EXPECT_TRUE(Exists(A + "/d/sub.tmp"));
  auto deleted = EventsOf(FILE_EVENT_DELETE);
  ASSERT_EQ(deleted.size(), 2u);
  EXPECT_EQ(deleted[0].done, 0u);
  EXPECT_EQ(deleted[0].total, 0u);
  auto excluded = EventsOf(FILE_EVENT_DELETE | FILE_EVENT_EXCLUDED);
  ASSERT_EQ(excluded.size(), 1u);
  EXPECT_EQ(excluded[0].path, "X:\\d\\keep.tmp");
  // Nothing matches: the search's status.
  EXPECT_EQ(zkFileDelete("X:\\d\\*.zip", nullptr, 0), 504u);
  // A wildcard in a directory component: the first delete's status.
  EXPECT_EQ(zkFileDelete("X:\\*\\c.txt", nullptr, 0), 503u);
  EXPECT_TRUE(Exists(A + "/d/c.txt"));
}

TEST_F(WholeFileTest, WildcardDeleteWorkPathIsBounded) {
  // A directory of about 250 characters and a 255-character name pass Windows' 260
  // and the old 500-character work path: deleted. One of about 3,900 characters
  // with the same name passes the host's 4,096: refused, and the file stays.
  std::string host = A, win = "X:";
  auto deepen = [&](size_t length) {
    while (win.size() < length) {
      std::string part(40, 'd');
      host += "/" + part;
      win += "\\" + part;
      Mkdir(host);
    }
  };
  std::string longName(250, 'n');
  longName += ".tmp";
  deepen(240);
  Put(host + "/" + longName, "x");
  EXPECT_EQ(zkFileDelete((win + "\\*.tmp").c_str(), nullptr, 0), 0u);
  EXPECT_FALSE(Exists(host + "/" + longName));
  deepen(3900);
  ASSERT_LT(win.size() + 6, static_cast<size_t>(HOST_PATH_MAX));
  ASSERT_GE(win.size() + 1 + longName.size(), static_cast<size_t>(HOST_PATH_MAX));
  // The host form is longer than the host's own limit: reached from inside.
  char old[PATH_MAX];
  ASSERT_NE(getcwd(old, sizeof old), nullptr);
  ASSERT_EQ(chdir(host.c_str()), 0);
  Put(longName, "x");
  const bool made = Exists(longName);
  const ZKSTATUS rc = zkFileDelete((win + "\\*.tmp").c_str(), nullptr, 0);
  const bool kept = Exists(longName);
  ASSERT_EQ(chdir(old), 0);
  ASSERT_TRUE(made);
  EXPECT_EQ(rc, 4u);
  EXPECT_TRUE(kept);
}


// The copy reads its source until a read brings nothing: a source that grows or
// shrinks after a block was read is read as it is then, and a copy whose bytes do not
// come to the size found at open fails (306) and leaves no destination.
struct ChangeCase {
  const char* name;
  size_t size;       // source bytes at open
  long change;       // bytes added (> 0) or cut (< 0) after the first block
  ZKSTATUS expected;
  size_t blocks;     // copy-block events
};

std::string& ChangedSource() {
  static std::string p;
  return p;
}
long& ChangeBy() {
  static long n = 0;
  return n;
}
size_t& BlockEvents() {
  static size_t n = 0;
  return n;
}
ZKSTATUS ChangeAfterFirstBlock(u32 event, const char*, u32, u32, u32, u32, void*) {
  if (event == FILE_EVENT_COPY_BLOCK && ChangeBy() != 0) {
    struct stat st {};
    if (stat(ChangedSource().c_str(), &st) != 0) return 1;
    if (ChangeBy() > 0) {
      std::ofstream f(ChangedSource(), std::ios::binary | std::ios::app);
      f << std::string(static_cast<size_t>(ChangeBy()), 'g');
    } else if (truncate(ChangedSource().c_str(), st.st_size + ChangeBy()) != 0) {
      return 1;
    }
    ChangeBy() = 0;
  }
  if (event == FILE_EVENT_COPY_BLOCK) ++BlockEvents();
  return 0;
}

TEST_F(WholeFileTest, CopyOfASourceThatChangesWhileCopied) {
  const size_t block = 4194304;
  const ChangeCase cases[] = {
      {"small, unchanged", 100, 0, 0, 1},
      {"small, grown", 100, 5, 306, 2},
      {"small, cut after its bytes were read", 100, -50, 0, 1},
      {"one whole block", block, 0, 0, 1},
      {"one block and a bit", block + 100, 0, 0, 2},
      {"one block and a bit, grown", block + 100, 10, 306, 2},
      {"one block and a bit, cut", block + 100, -50, 306, 2},
  };
  zkFileSetStatusCallback(&ChangeAfterFirstBlock, nullptr);
  for (const ChangeCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::string data(c.size, '\0');
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>((i * 131 + 7) % 251);
    Put(A + "/s.bin", data);
    unlink((B + "/d.bin").c_str());
    ChangedSource() = A + "/s.bin";
    ChangeBy() = c.change;
    BlockEvents() = 0;
    EXPECT_EQ(zkFileCopy("X:\\s.bin", nullptr, "Y:\\d.bin", nullptr, 0, 0, 0, nullptr), c.expected);
    EXPECT_EQ(BlockEvents(), c.blocks);
    if (c.expected == 0) {
      EXPECT_TRUE(Get(B + "/d.bin") == data);
    } else {
      EXPECT_FALSE(Exists(B + "/d.bin"));
    }
  }
}

}  // namespace
