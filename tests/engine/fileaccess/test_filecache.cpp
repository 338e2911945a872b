// The whole-file cache class, and the debug log written through it.
#include <cstring>
#include <string>

#include "engine/core/DbgMgr.h"
#include "engine/core/Messages.h"
#include "engine/core/Switches.h"
#include "engine/fileaccess/FileCache.h"
#include "fa_fixture.h"

namespace {

// Drives files that zkFileOpen holds in memory because its last argument gives a capacity, and
// compares the host file before and after zkFileClose. Reads, writes, seeks and size changes work
// on the held copy, and the close decides whether it reaches the host or, when that fails, the
// caller. The debug log tests send text through the same cache by way of DbgMgr and DEBUG_FILE,
// and check line ends and order. They point g_switchSet and g_dbgMgr at locals, so these pointers
// are cleared before the locals go.
class FileCacheTest : public FaFixture {};

TEST_F(FileCacheTest, FileAsLargeAsTheCapacity) {
  Put(A + "/c.txt", "0123456789");
  FILE_BASE* f = nullptr;
  ASSERT_EQ(zkFileOpen(&f, "X:\\c.txt", FILE_OPEN_READWRITE, nullptr, nullptr, 10), 0u);
  EXPECT_EQ(f->GetKind(), FILE_KIND_CACHE);
  u64 size = 0;
  EXPECT_EQ(zkFileGetSize(f, &size), 0u);
  EXPECT_EQ(size, 10u);
  // The open accepts 10 bytes at capacity 10, yet SetSize to the same 10 is refused; 9 would be
  // the largest size it takes.
  EXPECT_EQ(zkFileSetSize(f, 10, 0), 4u);   // at most capacity - 1
  EXPECT_EQ(zkFileSetSize(f, 4, 0), 0u);
  char buf[16];
  u32 got = 0;
  // A short read still delivers its bytes: 305 comes with got = 4. buf has no terminator, so the
  // string is built from got.
  EXPECT_EQ(zkFileRead(f, buf, sizeof buf, &got), 305u);
  EXPECT_EQ(std::string(buf, got), "0123");
  EXPECT_EQ(zkFileRead(f, buf, 1, &got), 305u);   // at the end
  EXPECT_EQ(got, 0u);
  EXPECT_EQ(zkFileClose(f, 1, nullptr), 0u);
  EXPECT_EQ(Get(A + "/c.txt"), "0123");
  // One byte more than the capacity is not held.
  Put(A + "/c.txt", "0123456789A");
  // 301 tells a file that is too large (11 bytes against 10) from a missing one, which gives 504.
  EXPECT_EQ(zkFileOpen(&f, "X:\\c.txt", FILE_OPEN_READ, nullptr, nullptr, 10), 301u);
  EXPECT_EQ(zkFileOpen(&f, "X:\\none.txt", FILE_OPEN_READ, nullptr, nullptr, 10), 504u);
}

TEST_F(FileCacheTest, AppendFillsUpToTheCapacity) {
  Put(A + "/a.txt", "abc");
  FILE_BASE* f = nullptr;
  ASSERT_EQ(zkFileOpen(&f, "X:\\a.txt", FILE_OPEN_APPEND, nullptr, nullptr, 6), 0u);
  u64 pos = 0;
  EXPECT_EQ(zkFileGetPosition(f, &pos), 0u);
  EXPECT_EQ(pos, 3u);
  u32 put = 0;
  EXPECT_EQ(zkFileWrite(f, "def", 3, &put), 0u);
  // 3 bytes held plus 3 written fill the capacity of 6, so a seventh byte is refused and put is
  // set to 0.
  EXPECT_EQ(zkFileWrite(f, "g", 1, &put), 306u);
  EXPECT_EQ(put, 0u);
  EXPECT_EQ(Get(A + "/a.txt"), "abc");   // memory only until the close
  EXPECT_EQ(zkFileClose(f, 1, nullptr), 0u);
  EXPECT_EQ(Get(A + "/a.txt"), "abcdef");
}

TEST_F(FileCacheTest, WriteBackWordDecides) {
  Put(A + "/w.txt", "keep");
  FILE_BASE* f = nullptr;
  ASSERT_EQ(zkFileOpen(&f, "X:\\w.txt", FILE_OPEN_READWRITE, nullptr, nullptr, 64), 0u);
  u32 put = 0;
  EXPECT_EQ(zkFileWrite(f, "XX", 2, &put), 0u);
  EXPECT_EQ(zkFileClose(f, 0, nullptr), 0u);
  EXPECT_EQ(Get(A + "/w.txt"), "keep");
  ASSERT_EQ(zkFileOpen(&f, "X:\\w.txt", FILE_OPEN_READWRITE, nullptr, nullptr, 64), 0u);
  EXPECT_EQ(zkFileWrite(f, "XX", 2, &put), 0u);
  // 0x10000 is not zero, but its low 16 bits are, and the file stays as it was: the high bits do
  // not ask for a write-back.
  EXPECT_EQ(zkFileClose(f, 0x10000, nullptr), 0u);
  EXPECT_EQ(Get(A + "/w.txt"), "keep");
  ASSERT_EQ(zkFileOpen(&f, "X:\\w.txt", FILE_OPEN_READWRITE, nullptr, nullptr, 64), 0u);
  EXPECT_EQ(zkFileWrite(f, "XX", 2, &put), 0u);
  // The two written bytes replace "ke" and the close stores the whole held copy, so "ep" survives.
  EXPECT_EQ(zkFileClose(f, 1, nullptr), 0u);
  EXPECT_EQ(Get(A + "/w.txt"), "XXep");
  // A read-only open cannot write.
  ASSERT_EQ(zkFileOpen(&f, "X:\\w.txt", FILE_OPEN_READ, nullptr, nullptr, 64), 0u);
  EXPECT_EQ(zkFileWrite(f, "Y", 1, &put), 4u);
  EXPECT_EQ(zkFileClose(f, 1, nullptr), 0u);
  EXPECT_EQ(Get(A + "/w.txt"), "XXep");
}

TEST_F(FileCacheTest, CreateAlwaysTouchesTheFileOnlyAtClose) {
  FILE_BASE* f = nullptr;
  ASSERT_EQ(zkFileOpen(&f, "X:\\new.txt", FILE_OPEN_CREATE_ALWAYS, nullptr, nullptr, 64), 0u);
  EXPECT_FALSE(Exists(A + "/new.txt"));
  u32 put = 0;
  EXPECT_EQ(zkFileWrite(f, "hello", 5, &put), 0u);
  EXPECT_EQ(zkFileSeek(f, 1, 0, FILE_SEEK_BEGIN), 0u);
  EXPECT_EQ(zkFileSeek(f, 6, 0, FILE_SEEK_BEGIN), 308u);   // past the data
  // The third argument is the high half of the offset: this asks for 4 GiB, not for 0.
  EXPECT_EQ(zkFileSeek(f, 0, 1, FILE_SEEK_BEGIN), 308u);
  EXPECT_EQ(zkFileSeek(f, 0, 0, 7), 4u);
  // The seek to 1 above succeeded, so without this one the "!" could replace the "e" instead of
  // following "hello".
  EXPECT_EQ(zkFileSeek(f, 0, 0, FILE_SEEK_END), 0u);
  EXPECT_EQ(zkFileWrite(f, "!", 1, &put), 0u);
  EXPECT_FALSE(Exists(A + "/new.txt"));
  EXPECT_EQ(zkFileClose(f, 1, nullptr), 0u);
  EXPECT_EQ(Get(A + "/new.txt"), "hello!");
  // Refusals of the class.
  EXPECT_EQ(zkFileOpen(&f, "X:\\new.txt", FILE_OPEN_READ | 0x2000 | 0x1000, nullptr, nullptr, 64),
            4u);
  // The capacity goes straight to the constructor here. Init answers 4 although new.txt exists by
  // now, so the zero capacity is what it refuses.
  ZKCACHE_FILE zero(0);
  EXPECT_EQ(zero.Init("X:\\new.txt", FILE_OPEN_READ, nullptr, nullptr), 4u);
}

TEST_F(FileCacheTest, FailedWriteBackHandsTheBufferOver) {
  Mkdir(A + "/gone");
  FILE_BASE* f = nullptr;
  ASSERT_EQ(zkFileOpen(&f, "X:\\gone\\x.txt", FILE_OPEN_CREATE_ALWAYS, nullptr, nullptr, 16), 0u);
  u32 put = 0;
  EXPECT_EQ(zkFileWrite(f, "data", 4, &put), 0u);
  // rmdir needs an empty directory, which holds because the create has not touched the host yet.
  // With the directory gone the write-back at close has nowhere to go.
  ASSERT_EQ(rmdir((A + "/gone").c_str()), 0);
  u8* out = nullptr;
  EXPECT_EQ(zkFileClose(f, 1, &out), 303u);
  ASSERT_NE(out, nullptr);
  EXPECT_EQ(std::memcmp(out, "data", 4), 0);
  // After the failed close the buffer belongs to the caller and is released with free, so the
  // cache has to allocate it with malloc or its kin.
  std::free(out);
}

class DebugLogThroughCache : public FaFixture {};

TEST_F(DebugLogThroughCache, WrittenAtCloseWithCrLf) {
  ASSERT_TRUE(LoadLanguageResources(GetResourceFileData(), GetResourceFileLength(), false));
  SWITCH_SET set;
  g_switchSet = &set;
  DbgMgr mgr;
  g_dbgMgr = &mgr;
  ASSERT_EQ(set.Set(SW_DBG, "X:\\log\\DBG.TXT"), ZK_OK);
  Mkdir(A + "/log");
  ASSERT_EQ(mgr.Init(), 0u);
  // The text mixes bare line feeds with a ready CR LF. The bare ones must gain a CR, and the ready
  // one must not get a second.
  mgr.Printf(2, "first line\nsecond\r\nthird\n");
  // Held in the cache until the log closes.
  EXPECT_EQ(Get(A + "/log/DBG.TXT"), "");
  mgr.Uninit();
  g_dbgMgr = nullptr;
  g_switchSet = nullptr;
  std::string text = Get(A + "/log/DBG.TXT");
  // A search rather than a comparison, so the log may hold other text around these lines.
  EXPECT_NE(text.find("first line\r\nsecond\r\nthird\r\n"), std::string::npos) << text;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\n') {
      ASSERT_TRUE(i > 0 && text[i - 1] == '\r') << "bare line feed at " << i;
    }
  }
}

}  // namespace

namespace {

TEST_F(DebugLogThroughCache, AppendKeepsEarlierTextEvenBeyondTheCache) {
  g_switchSet = nullptr;   // default cache of 1 MiB
  // 1.5 MiB does not fit the 1 MiB cache, so the second pass appends to a file that cannot be held
  // whole, while the first one fits.
  std::string big(1536 * 1024, 'o');
  const char* paths[] = {"/small.txt", "/big.txt"};
  const std::string before[] = {"earlier\r\n", big};
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(paths[i]);
    Put(A + paths[i], before[i]);
    DEBUG_FILE log;
    ASSERT_EQ(log.Open((A + paths[i]).c_str(), DEBUG_FILE_APPEND), 0u);
    EXPECT_EQ(log.Write("more\n"), 0u);
    EXPECT_EQ(log.Close(), 0u);
    EXPECT_EQ(Get(A + paths[i]), before[i] + "more\r\n");
  }
}

TEST_F(DebugLogThroughCache, TextBeyondTheCacheKeepsItsOrder) {
  SWITCH_SET set;
  g_switchSet = &set;
  ASSERT_EQ(set.Set(SW_DCS, "1K"), ZK_OK);
  DEBUG_FILE log;
  ASSERT_EQ(log.Open((A + "/order.txt").c_str(), DEBUG_FILE_CREATE), 0u);
  std::string expect;
  // The 300 lines come to 80 + 810 + 2000 = 2890 bytes with their CR LF, so the 1K cache overflows
  // while they are written.
  for (int i = 0; i < 300; ++i) {
    std::string line = "line " + std::to_string(i) + "\n";
    EXPECT_EQ(log.Write(line.c_str()), 0u);
    expect += "line " + std::to_string(i) + "\r\n";
  }
  // A single write larger than the whole cache. It has no line feed, so "end" must follow directly
  // on the last "h".
  std::string huge(3000, 'h');
  EXPECT_EQ(log.Write(huge.c_str()), 0u);
  expect += huge;
  EXPECT_EQ(log.Write("end\n"), 0u);
  expect += "end\r\n";
  // The comparison has to wait for the close, because the tail of the text may still be in the
  // cache.
  EXPECT_EQ(log.Close(), 0u);
  g_switchSet = nullptr;
  EXPECT_EQ(Get(A + "/order.txt"), expect);
}

}  // namespace
