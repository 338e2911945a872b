// Files by path on mapped drive letters.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "PlatformEnv.h"
#include "TestSupport.h"
#include "platform/Platform.h"

namespace {

bool Exists(const std::string& p) {
  struct stat st;
  return lstat(p.c_str(), &st) == 0;
}

std::string Slurp(const std::string& p) {
  std::string s;
  EXPECT_TRUE(zktest::ReadFile(p, s)) << p;
  return s;
}

class PlatformFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    A = RealDir(a.path());
    B = RealDir(b.path());
    Map("D=" + A + ":E=" + B);
  }
  void Map(const std::string& drives) {
    env.Set("ZK_STATE", A + "/state").Set("ZK_DRIVES", drives);
    ASSERT_EQ(env.Apply(), "");
  }
  // A file written through the host layer.
  void Put(const std::string& win, const std::string& data, DWORD disposition = CREATE_NEW) {
    HANDLE h = CreateFileA(win.c_str(), GENERIC_WRITE, 0, nullptr, disposition,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE) << win << " error " << GetLastError();
    DWORD put = 0;
    ASSERT_TRUE(::WriteFile(h, data.data(), static_cast<DWORD>(data.size()), &put, nullptr));
    EXPECT_EQ(put, data.size());
    EXPECT_TRUE(CloseHandle(h));
  }
  std::string Get(const std::string& win) {
    HANDLE h =
        CreateFileA(win.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    EXPECT_NE(h, INVALID_HANDLE_VALUE) << win << " error " << GetLastError();
    if (h == INVALID_HANDLE_VALUE) return "";
    std::string out;
    char buf[4096];
    DWORD got = 0;
    while (::ReadFile(h, buf, sizeof buf, &got, nullptr) && got > 0) out.append(buf, got);
    CloseHandle(h);
    return out;
  }
  std::vector<std::string> List(const std::string& pattern) {
    std::vector<std::string> names;
    WIN32_FIND_DATAA d;
    HANDLE h = FindFirstFileA(pattern.c_str(), &d);
    if (h == INVALID_HANDLE_VALUE) return names;
    do names.push_back(d.cFileName);
    while (FindNextFileA(h, &d));
    EXPECT_EQ(GetLastError(), ERROR_NO_MORE_FILES);
    EXPECT_TRUE(FindClose(h));
    return names;
  }
  zktest::TempDir a, b;
  std::string A, B;
  PlatformEnv env;
};

TEST_F(PlatformFiles, CreateReadWriteSeekTruncate) {
  Put("D:\\f.txt", "hello world");
  EXPECT_EQ(Slurp(A + "/f.txt"), "hello world");
  // Create-new on an existing file: 80; open-always reports 183 and keeps the data.
  HANDLE h = CreateFileA("D:\\f.txt", GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
  EXPECT_EQ(h, INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_FILE_EXISTS);
  h = CreateFileA("D:\\f.txt", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_ALWAYS, 0, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
  DWORD high = 7;
  EXPECT_EQ(GetFileSize(h, &high), 11u);
  EXPECT_EQ(high, 0u);
  EXPECT_EQ(SetFilePointer(h, 6, nullptr, FILE_BEGIN), 6u);
  char buf[16] = {};
  DWORD got = 0;
  ASSERT_TRUE(::ReadFile(h, buf, sizeof buf, &got, nullptr));
  EXPECT_EQ(got, 5u);  // a short read at the end succeeds
  EXPECT_EQ(std::string(buf, got), "world");
  ASSERT_TRUE(::ReadFile(h, buf, sizeof buf, &got, nullptr));
  EXPECT_EQ(got, 0u);
  EXPECT_EQ(SetFilePointer(h, -6, nullptr, FILE_END), 5u);
  ASSERT_TRUE(SetEndOfFile(h));
  LARGE_INTEGER size;
  ASSERT_TRUE(GetFileSizeEx(h, &size));
  EXPECT_EQ(size.QuadPart, 5);
  EXPECT_EQ(SetFilePointer(h, -1, nullptr, FILE_BEGIN), INVALID_SET_FILE_POINTER);
  EXPECT_EQ(GetLastError(), ERROR_NEGATIVE_SEEK);
  ASSERT_TRUE(FlushFileBuffers(h));
  ASSERT_TRUE(CloseHandle(h));
  EXPECT_EQ(Slurp(A + "/f.txt"), "hello");
  // Create-always replaces; truncate-existing needs an existing file.
  Put("D:\\f.txt", "x", CREATE_ALWAYS);
  EXPECT_EQ(Slurp(A + "/f.txt"), "x");
  h = CreateFileA("D:\\none.txt", GENERIC_WRITE, 0, nullptr, TRUNCATE_EXISTING, 0, nullptr);
  EXPECT_EQ(h, INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  h = CreateFileA("D:\\nodir\\x.txt", GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
  EXPECT_EQ(h, INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
  h = CreateFileA("Q:\\x.txt", GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  EXPECT_EQ(h, INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
}

TEST_F(PlatformFiles, ReadOnlyIsRefusedEvenAsRoot) {
  Put("D:\\ro.txt", "keep");
  ASSERT_TRUE(SetFileAttributesA("D:\\ro.txt", FILE_ATTRIBUTE_READONLY));
  struct stat st;
  ASSERT_EQ(stat((A + "/ro.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0222, 0u);
  EXPECT_EQ(GetFileAttributesA("D:\\ro.txt") & FILE_ATTRIBUTE_READONLY, FILE_ATTRIBUTE_READONLY);
  for (DWORD disposition : {OPEN_EXISTING, OPEN_ALWAYS, CREATE_ALWAYS, TRUNCATE_EXISTING}) {
    HANDLE h = CreateFileA("D:\\ro.txt", GENERIC_READ | GENERIC_WRITE, 0, nullptr, disposition, 0,
                           nullptr);
    EXPECT_EQ(h, INVALID_HANDLE_VALUE) << "disposition " << disposition << " uid " << getuid();
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  }
  EXPECT_FALSE(DeleteFileA("D:\\ro.txt"));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  EXPECT_FALSE(CopyFileA("E:\\none", "D:\\ro.txt", FALSE));
  EXPECT_EQ(Slurp(A + "/ro.txt"), "keep");
  // Reading is fine; clearing the bit gives the file back.
  EXPECT_EQ(Get("D:\\ro.txt"), "keep");
  ASSERT_TRUE(SetFileAttributesA("D:\\ro.txt", FILE_ATTRIBUTE_NORMAL));
  EXPECT_EQ(GetFileAttributesA("D:\\ro.txt") & FILE_ATTRIBUTE_READONLY, 0u);
  EXPECT_TRUE(DeleteFileA("D:\\ro.txt"));
  EXPECT_FALSE(Exists(A + "/ro.txt"));
}

TEST_F(PlatformFiles, HiddenSystemArchiveInExtendedAttribute) {
  Put("D:\\h.txt", "x");
  ASSERT_TRUE(platform::KeepsDosAttributes(A));
  // A new file has archive, a directory nothing.
  EXPECT_EQ(GetFileAttributesA("D:\\h.txt"), FILE_ATTRIBUTE_ARCHIVE);
  ASSERT_TRUE(CreateDirectoryA("D:\\dir", nullptr));
  EXPECT_EQ(GetFileAttributesA("D:\\dir"), FILE_ATTRIBUTE_DIRECTORY);
  ASSERT_TRUE(SetFileAttributesA("D:\\h.txt", FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM));
  EXPECT_EQ(GetFileAttributesA("D:\\h.txt"), FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM);
  char value[16] = {};
  ssize_t n = getxattr((A + "/h.txt").c_str(), "user.zkaccess.attributes", value, sizeof value);
  ASSERT_GT(n, 0);
  EXPECT_EQ(std::string(value, n), "6");
  // Replacing a hidden or system file without naming those bits is refused, as Windows does.
  HANDLE h = CreateFileA("D:\\h.txt", GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  EXPECT_EQ(h, INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  // Open for writing works and leaves the attributes.
  h = CreateFileA("D:\\h.txt", GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  CloseHandle(h);
  EXPECT_EQ(GetFileAttributesA("D:\\h.txt"), FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM);
  ASSERT_TRUE(SetFileAttributesA("D:\\h.txt", FILE_ATTRIBUTE_NORMAL));
  EXPECT_EQ(GetFileAttributesA("D:\\h.txt"), FILE_ATTRIBUTE_NORMAL);
  // A file that the program did not mark (written by someone else) reads as archive.
  ASSERT_TRUE(zktest::WriteFile(A + "/other.txt", "o"));
  EXPECT_EQ(GetFileAttributesA("D:\\other.txt"), FILE_ATTRIBUTE_ARCHIVE);
  EXPECT_EQ(GetFileAttributesA("D:\\missing.txt"), INVALID_FILE_ATTRIBUTES);
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(GetFileAttributesA("D:\\missing\\x.txt"), INVALID_FILE_ATTRIBUTES);
  EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
}

TEST_F(PlatformFiles, MoveNeverReplaces) {
  Put("D:\\x.txt", "xx");
  Put("D:\\y.txt", "yy");
  EXPECT_FALSE(MoveFileA("D:\\x.txt", "D:\\y.txt"));
  EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
  EXPECT_EQ(Slurp(A + "/x.txt"), "xx");
  // A case variant of an existing name is a name of its own: nothing is replaced.
  ASSERT_TRUE(MoveFileA("D:\\x.txt", "D:\\Y.TXT"));
  EXPECT_EQ(Slurp(A + "/Y.TXT"), "xx");
  EXPECT_EQ(Slurp(A + "/y.txt"), "yy");
  ASSERT_TRUE(MoveFileA("D:\\Y.TXT", "D:\\x.txt"));
  EXPECT_FALSE(Exists(A + "/Y.TXT"));
  // A new name, then a change of case only.
  ASSERT_TRUE(MoveFileA("D:\\x.txt", "D:\\z.txt"));
  ASSERT_TRUE(MoveFileA("D:\\z.txt", "D:\\Z.txt"));
  EXPECT_FALSE(Exists(A + "/z.txt"));
  EXPECT_EQ(Slurp(A + "/Z.txt"), "xx");
  // Directories move too, and never onto an existing one.
  ASSERT_TRUE(CreateDirectoryA("D:\\d1", nullptr));
  ASSERT_TRUE(CreateDirectoryA("D:\\d2", nullptr));
  Put("D:\\d1\\in.txt", "in");
  EXPECT_FALSE(MoveFileA("D:\\d1", "D:\\d2"));
  EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
  ASSERT_TRUE(MoveFileA("D:\\d1", "E:\\d3"));
  EXPECT_EQ(Slurp(B + "/d3/in.txt"), "in");
  EXPECT_FALSE(MoveFileA("E:\\d3", "E:\\d3\\inside"));  // a directory into itself
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  EXPECT_TRUE(Exists(B + "/d3/in.txt"));
  EXPECT_FALSE(MoveFileA("D:\\missing", "D:\\m2"));
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  // The explicit replace form does replace.
  ASSERT_TRUE(MoveFileExA("D:\\Z.txt", "D:\\y.txt", MOVEFILE_REPLACE_EXISTING));
  EXPECT_EQ(Slurp(A + "/y.txt"), "xx");
}

TEST_F(PlatformFiles, MoveAcrossFileSystemsCopiesThenDeletes) {
  char tmpl[] = "/dev/shm/zk-hostfiles-XXXXXX";
  if (!mkdtemp(tmpl)) GTEST_SKIP() << "no /dev/shm";
  std::string S = tmpl;
  struct stat s1, s2;
  ASSERT_EQ(stat(S.c_str(), &s1), 0);
  ASSERT_EQ(stat(A.c_str(), &s2), 0);
  if (s1.st_dev == s2.st_dev) {
    rmdir(S.c_str());
    GTEST_SKIP() << "/dev/shm is on the same file system";
  }
  Map("D=" + A + ":S=" + S);
  Put("D:\\big.bin", std::string(300000, 'q'));
  ASSERT_TRUE(SetFileAttributesA("D:\\big.bin", FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_ARCHIVE));
  struct stat before;
  ASSERT_EQ(stat((A + "/big.bin").c_str(), &before), 0);
  Put("S:\\taken.bin", "t");
  EXPECT_FALSE(MoveFileA("D:\\big.bin", "S:\\taken.bin"));
  EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
  ASSERT_TRUE(MoveFileA("D:\\big.bin", "S:\\big.bin")) << GetLastError();
  EXPECT_FALSE(Exists(A + "/big.bin"));
  EXPECT_EQ(Slurp(S + "/big.bin"), std::string(300000, 'q'));
  struct stat after;
  ASSERT_EQ(stat((S + "/big.bin").c_str(), &after), 0);
  EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
  DWORD attrs = GetFileAttributesA("S:\\big.bin");
  if (platform::KeepsDosAttributes(S)) {
    EXPECT_EQ(attrs, FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_ARCHIVE);
  }
  EXPECT_EQ(Slurp(S + "/taken.bin"), "t");
  zktest::Run("rm -rf " + zktest::Quote(S));
}

TEST_F(PlatformFiles, SymbolicLinkIsAFileAndNeverFollowed) {
  ASSERT_TRUE(CreateDirectoryA("D:\\tree", nullptr));
  Put("E:\\outside.txt", "outside");
  ASSERT_EQ(symlink(B.c_str(), (A + "/tree/link").c_str()), 0);
  ASSERT_EQ(symlink((B + "/outside.txt").c_str(), (A + "/tree/flink").c_str()), 0);
  ASSERT_EQ(symlink((A + "/nowhere").c_str(), (A + "/tree/dangling").c_str()), 0);
  Put("D:\\tree\\a.txt", "a");
  WIN32_FIND_DATAA d;
  HANDLE h = FindFirstFileA("D:\\tree\\*", &d);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  std::vector<std::pair<std::string, DWORD>> seen;
  std::vector<DWORD> sizes;
  do {
    seen.emplace_back(d.cFileName, d.dwFileAttributes);
    sizes.push_back(d.nFileSizeLow);
  } while (FindNextFileA(h, &d));
  FindClose(h);
  // The link to a directory and the dangling link are left out; the link to a file
  // is that file.
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[0].first, ".");
  EXPECT_EQ(seen[1].first, "..");
  EXPECT_TRUE(seen[0].second & FILE_ATTRIBUTE_DIRECTORY);
  EXPECT_EQ(seen[2].first, "a.txt");
  EXPECT_EQ(seen[3].first, "flink");
  EXPECT_EQ(seen[3].second & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT), 0u);
  EXPECT_EQ(sizes[3], 7u);
  for (const char* name : {"D:\\tree\\link", "D:\\tree\\dangling"}) {
    EXPECT_EQ(FindFirstFileA(name, &d), INVALID_HANDLE_VALUE) << name;
  }
  EXPECT_EQ(GetFileAttributesA("D:\\tree\\link") & FILE_ATTRIBUTE_DIRECTORY, 0u);
  // Setting attributes on the link leaves the target alone.
  ASSERT_TRUE(SetFileAttributesA("D:\\tree\\link", FILE_ATTRIBUTE_READONLY));
  struct stat st;
  ASSERT_EQ(stat(B.c_str(), &st), 0);
  EXPECT_NE(st.st_mode & 0200, 0u);
  // Deleting removes the link, not what it points at.
  ASSERT_TRUE(DeleteFileA("D:\\tree\\link"));
  EXPECT_FALSE(Exists(A + "/tree/link"));
  EXPECT_EQ(Slurp(B + "/outside.txt"), "outside");
  ASSERT_EQ(symlink(B.c_str(), (A + "/tree/link2").c_str()), 0);
  ASSERT_TRUE(RemoveDirectoryA("D:\\tree\\link2"));
  EXPECT_FALSE(Exists(A + "/tree/link2"));
  EXPECT_EQ(Slurp(B + "/outside.txt"), "outside");
}

TEST(PlatformWildcards, WindowsRules) {
  const struct {
    const char* pattern;
    const char* name;
    bool match;
  } cases[] = {
      {"*", "abc", true},
      {"*", ".", true},
      {"*.*", "abc", true},
      {"*.*", "a.b.c", true},
      {"*.*", "..", true},
      {"*.txt", "a.txt", true},
      {"*.txt", "A.TXT", true},
      {"*.txt", "a.txt.bak", false},
      {"*.txt", "a.b.txt", true},
      {"*.", "abc", true},
      {"*.", "a.b", false},
      {"?", "a", true},
      {"?", "ab", false},
      {"?", "", true},
      {"a?", "a", true},
      {"a?", "ab", true},
      {"a?", "abc", false},
      {"a??", "a", true},
      {"a?c", "a.c", false},
      {"a?c", "abc", true},
      {"??.txt", "a.txt", true},
      {"??.txt", "abc.txt", false},
      {"abc.*", "abc", true},
      {"abc.*", "abc.d", true},
      {"abc.*", "abcd", false},
      {"a*b", "aXXb", true},
      {"a*b", "aXXbc", false},
      {"abc", "ABC", true},
      {"abc", "abd", false},
      {"x.?", "x", true},
      {"x.?", "x.y", true},
      {"x.?", "x.yz", false},
      {"\xc3\xa9*", "\xc3\x89t\xc3\xa9", true},       // UTF-8, case beyond ASCII
      {"*\xc5\xa1", "\xc5\xa0", true},
      {"?.txt", "\xf0\x9f\x98\x80.txt", true},        // one character, four bytes
      {"\xe9*", "\xc3\xa9", false},                  // a byte that is not UTF-8 is itself
      {"a.", "a", true},
      {"a.", "a.b", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(platform::WildcardMatch(c.pattern, c.name), c.match)
        << "\"" << c.pattern << "\" vs \"" << c.name << "\"";
  }
}

// A search for "*" or "*.*" lists a directory without matching each name: every name
// of up to five characters from dots, spaces, letters and bytes that are no UTF-8
// matches both.
TEST(PlatformWildcards, StarAndStarDotStarMatchEveryName) {
  const std::vector<std::string> parts = {".", " ", "a", "Z", "\xc3\xa9", "\xe9", "~"};
  std::vector<std::string> names, level = {""};
  for (int len = 1; len <= 5; ++len) {
    std::vector<std::string> next;
    for (const std::string& n : level)
      for (const std::string& p : parts) next.push_back(n + p);
    names.insert(names.end(), next.begin(), next.end());
    level = std::move(next);
  }
  for (const std::string& n : names) {
    EXPECT_TRUE(platform::WildcardMatch("*", n)) << n;
    EXPECT_TRUE(platform::WildcardMatch("*.*", n)) << n;
  }
}

// A counting search leaves out sizes and times, never an entry: the same names in
// the same order with the same directory bit, over every kind a directory holds.
TEST_F(PlatformFiles, CountingSearchSeesTheSameEntries) {
  ASSERT_TRUE(CreateDirectoryA("D:\\c", nullptr));
  ASSERT_TRUE(CreateDirectoryA("D:\\c\\sub", nullptr));
  Put("D:\\c\\plain.txt", "plain");
  Put("E:\\target.txt", "target");
  ASSERT_EQ(symlink((B + "/target.txt").c_str(), (A + "/c/to file").c_str()), 0);
  ASSERT_EQ(symlink(B.c_str(), (A + "/c/to dir").c_str()), 0);
  ASSERT_EQ(symlink((A + "/nowhere").c_str(), (A + "/c/dangling").c_str()), 0);
  ASSERT_EQ(mkfifo((A + "/c/pipe").c_str(), 0644), 0);
  auto listed = [](const char* pattern) {
    std::vector<std::pair<std::string, DWORD>> seen;
    WIN32_FIND_DATAA d;
    HANDLE h = FindFirstFileA(pattern, &d);
    if (h == INVALID_HANDLE_VALUE) return seen;
    do seen.emplace_back(d.cFileName, d.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY);
    while (FindNextFileA(h, &d));
    FindClose(h);
    return seen;
  };
  for (const char* pattern : {"D:\\c\\*", "D:\\c\\*.txt", "D:\\c\\s*"}) {
    const auto full = listed(pattern);
    std::vector<std::pair<std::string, DWORD>> counted;
    {
      platform::CountingSearch counting;
      counted = listed(pattern);
    }
    EXPECT_EQ(counted, full) << pattern;
    EXPECT_EQ(listed(pattern), full) << pattern << ", after the count";
  }
  using E = std::vector<std::pair<std::string, DWORD>>;
  const DWORD dir = FILE_ATTRIBUTE_DIRECTORY;
  EXPECT_EQ(listed("D:\\c\\*"), (E{{".", dir}, {"..", dir}, {"pipe", 0}, {"plain.txt", 0},
                                      {"sub", dir}, {"to file", 0}}));
}

TEST_F(PlatformFiles, SearchOrderDotsAndPatterns) {
  ASSERT_TRUE(CreateDirectoryA("D:\\s", nullptr));
  for (const char* n : {"b.TXT", "a.txt", "noext", "x.tar.gz", "C.txt"}) {
    Put(std::string("D:\\s\\") + n, n);
  }
  using V = std::vector<std::string>;
  EXPECT_EQ(List("D:\\s\\*"), (V{".", "..", "C.txt", "a.txt", "b.TXT", "noext", "x.tar.gz"}));
  EXPECT_EQ(List("D:\\s\\*.*"), List("D:\\s\\*"));
  EXPECT_EQ(List("D:\\s\\*.txt"), (V{"C.txt", "a.txt", "b.TXT"}));
  EXPECT_EQ(List("D:\\s\\*."), (V{".", "..", "noext"}));
  EXPECT_EQ(List("D:\\s\\?.gz"), V{});
  EXPECT_EQ(List("D:\\s\\NOEXT"), V{"noext"});
  // The root of a drive has no "." and "..".
  EXPECT_EQ(List("D:\\*")[0], "s");
  WIN32_FIND_DATAA d;
  EXPECT_EQ(FindFirstFileA("D:\\s\\*.zip", &d), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(FindFirstFileA("D:\\nodir\\*", &d), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
  // The record carries size and times.
  HANDLE h = FindFirstFileA("D:\\s\\x.tar.gz", &d);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  EXPECT_EQ(d.nFileSizeLow, 8u);
  EXPECT_EQ(d.cAlternateFileName[0], '\0');
  struct stat st;
  ASSERT_EQ(stat((A + "/s/x.tar.gz").c_str(), &st), 0);
  u64 write =
      (static_cast<u64>(d.ftLastWriteTime.dwHighDateTime) << 32) | d.ftLastWriteTime.dwLowDateTime;
  EXPECT_EQ(write / 10000000, static_cast<u64>(st.st_mtim.tv_sec) + 11644473600ull);
  FindClose(h);
  EXPECT_FALSE(FindNextFileA(h, &d));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

TEST_F(PlatformFiles, ExactNameFirstThenCaseless) {
  ASSERT_TRUE(zktest::WriteFile(A + "/Readme", "mixed"));
  ASSERT_TRUE(zktest::WriteFile(A + "/readme", "lower"));
  EXPECT_EQ(Get("D:\\Readme"), "mixed");
  EXPECT_EQ(Get("D:\\readme"), "lower");
  std::string any = Get("D:\\README");
  EXPECT_TRUE(any == "mixed" || any == "lower");
  ASSERT_TRUE(zktest::Run("mkdir -p " + zktest::Quote(A + "/Sub/Deep")).status == 0);
  ASSERT_TRUE(zktest::WriteFile(A + "/Sub/Deep/f.TXT", "deep"));
  EXPECT_EQ(Get("D:\\sub\\DEEP\\F.txt"), "deep");
  EXPECT_EQ(Get("d:/SUB/deep/f.txt"), "deep");  // forward slashes and a lower-case letter
}

TEST_F(PlatformFiles, NamesAreUtf8AtTheBoundary) {
  // Host names pass as they are, UTF-8 or not.
  for (const std::string& n : {std::string("caf\xc3\xa9 \xe4\xb8\xad"), std::string("r\xe9sum\xe9")}) {
    EXPECT_EQ(platform::AnsiToUtf8(n), n);
    EXPECT_EQ(platform::Utf8ToAnsi(n), n);
  }
  // The native string routines: UTF-8 <-> UTF-16, a pair for a character past U+FFFF.
  EXPECT_EQ(platform::AnsiToUtf16("\xe2\x82\xac\xe4\xb8\xad\xf0\x9f\x98\x80"),
            std::u16string(u"\u20ac\u4e2d\U0001F600"));
  EXPECT_EQ(platform::Utf16ToAnsi(u"\u20ac\u4e2d\U0001F600"), "\xe2\x82\xac\xe4\xb8\xad\xf0\x9f\x98\x80");
  EXPECT_EQ(platform::AnsiToUtf16("a\xe9"), std::u16string(u"a?"));
  // Listed and opened by their UTF-8 names, without regard to case beyond ASCII.
  ASSERT_TRUE(zktest::WriteFile(A + "/caf\xc3\xa9.txt", "coffee"));
  ASSERT_TRUE(zktest::WriteFile(A + "/\xd0\xba\xd0\xb8\xd1\x80.txt", "cyrillic"));
  ASSERT_TRUE(zktest::WriteFile(A + "/\xe6\x97\xa5\xe6\x9c\xac.txt", "cjk"));
  EXPECT_EQ(List("D:\\caf*"), std::vector<std::string>{"caf\xc3\xa9.txt"});
  EXPECT_EQ(List("D:\\caf?.txt"), std::vector<std::string>{"caf\xc3\xa9.txt"});  // one character
  EXPECT_EQ(List("D:\\??.txt"), std::vector<std::string>{"\xe6\x97\xa5\xe6\x9c\xac.txt"});
  EXPECT_EQ(Get("D:\\CAF\xc3\x89.TXT"), "coffee");
  EXPECT_EQ(Get("D:\\\xd0\x9a\xd0\x98\xd0\xa0.txt"), "cyrillic");
  Put("D:\\na\xc3\xafve", "n");
  EXPECT_EQ(Slurp(A + "/na\xc3\xafve"), "n");
  // A name that is not UTF-8 is found by its bytes.
  ASSERT_TRUE(zktest::WriteFile(A + "/r\xe9sum\xe9", "latin"));
  EXPECT_EQ(Get("D:\\r\xe9sum\xe9"), "latin");
}

// Paths whose names exist exactly resolve in one step; every other shape takes the
// name-by-name walk, and both must agree.
TEST_F(PlatformFiles, ExactAndCaselessPathsAgree) {
  ASSERT_TRUE(zktest::RunOk("mkdir -p " + zktest::Quote(A + "/sub/inner")).status == 0);
  ASSERT_TRUE(zktest::WriteFile(A + "/plain.txt", "p"));
  ASSERT_EQ(symlink((A + "/sub").c_str(), (A + "/via").c_str()), 0);
  // A file used as a directory: the path is not found, whatever the case.
  for (const char* path : {"D:\\plain.txt\\x", "D:\\PLAIN.TXT\\x", "D:\\plain.txt\\x\\y"}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(GetFileAttributesA(path), INVALID_FILE_ATTRIBUTES);
    EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
  }
  // A new name under a directory named in another case lands in that directory.
  Put("D:\\SUB\\INNER\\new.txt", "n");
  EXPECT_EQ(Slurp(A + "/sub/inner/new.txt"), "n");
  EXPECT_FALSE(Exists(A + "/SUB"));
  // A case variant of the last name is read as the existing file, but written as a
  // file of its own: Linux holds both, and neither replaces the other.
  EXPECT_EQ(Get("D:\\sub\\inner\\NEW.TXT"), "n");
  Put("D:\\sub\\inner\\NEW.TXT", "m", CREATE_ALWAYS);
  EXPECT_EQ(Slurp(A + "/sub/inner/new.txt"), "n");
  EXPECT_EQ(Slurp(A + "/sub/inner/NEW.TXT"), "m");
  // Each is read by its exact name, the exact one first.
  EXPECT_EQ(Get("D:\\sub\\inner\\NEW.TXT"), "m");
  // A link to a directory serves as a directory on the way.
  EXPECT_EQ(Get("D:\\via\\inner\\new.txt"), "n");
  EXPECT_EQ(Get("D:\\VIA\\Inner\\new.txt"), "n");
}

TEST_F(PlatformFiles, DotDotNeverClimbsAboveTheRoot) {
  ASSERT_TRUE(zktest::RunOk("mkdir -p " + zktest::Quote(A + "/sub")).status == 0);
  Map("D=" + A + "/sub:E=" + B);
  ASSERT_TRUE(zktest::WriteFile(A + "/secret", "s"));
  HANDLE h = CreateFileA("D:\\..\\secret", GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  EXPECT_EQ(h, INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  Put("D:\\..\\..\\new.txt", "n");
  EXPECT_TRUE(Exists(A + "/sub/new.txt"));
  EXPECT_FALSE(Exists(A + "/new.txt"));
  EXPECT_FALSE(DeleteFileA("D:\\x\\..\\..\\secret"));
  EXPECT_TRUE(Exists(A + "/secret"));
}

TEST_F(PlatformFiles, IdentityOfAliases) {
  ASSERT_TRUE(zktest::RunOk("mkdir -p " + zktest::Quote(A + "/sub")).status == 0);
  ASSERT_TRUE(zktest::WriteFile(A + "/sub/f.txt", "f"));
  ASSERT_TRUE(zktest::WriteFile(A + "/sub/g.txt", "g"));
  ASSERT_EQ(symlink((A + "/sub/f.txt").c_str(), (B + "/lnk").c_str()), 0);
  Map("D=" + A + ":E=" + A + "/sub:F=" + B);
  auto info = [](const char* path, BY_HANDLE_FILE_INFORMATION& i) {
    HANDLE h = CreateFileA(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                           FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE) return false;
    bool ok = GetFileInformationByHandle(h, &i);
    CloseHandle(h);
    return ok;
  };
  BY_HANDLE_FILE_INFORMATION base, other;
  ASSERT_TRUE(info("D:\\sub\\f.txt", base));
  EXPECT_EQ(base.nFileSizeLow, 1u);
  for (const char* alias : {"E:\\f.txt", "D:\\SUB\\F.TXT", "F:\\lnk", "e:/F.txt"}) {
    ASSERT_TRUE(info(alias, other)) << alias;
    EXPECT_EQ(other.dwVolumeSerialNumber, base.dwVolumeSerialNumber) << alias;
    EXPECT_EQ(other.nFileIndexHigh, base.nFileIndexHigh) << alias;
    EXPECT_EQ(other.nFileIndexLow, base.nFileIndexLow) << alias;
  }
  ASSERT_TRUE(info("E:\\g.txt", other));
  EXPECT_NE(other.nFileIndexLow, base.nFileIndexLow);
  platform::FileIdentity i1, i2;
  ASSERT_TRUE(platform::GetPathIdentity("F:\\lnk", i1));
  ASSERT_TRUE(platform::GetPathIdentity("e:\\F.TXT", i2));
  EXPECT_TRUE(i1 == i2);
  EXPECT_FALSE(platform::GetPathIdentity("E:\\missing", i1));
  // As a write names it: the exact name, a case variant of an existing one is none.
  platform::FileIdentity t;
  ASSERT_TRUE(platform::GetTargetIdentity("e:\\f.txt", t));
  EXPECT_TRUE(t == i2);
  ASSERT_TRUE(platform::GetTargetIdentity("F:\\lnk", t));
  EXPECT_TRUE(t == i2);
  EXPECT_FALSE(platform::GetTargetIdentity("e:\\F.TXT", t));
  // The directories on the way are found as a read finds them.
  ASSERT_TRUE(platform::GetTargetIdentity("D:\\SUB\\f.txt", t));
  EXPECT_TRUE(t == i2);
  // Inside tests, aliases included; a missing inner path is judged by its ancestors.
  EXPECT_TRUE(platform::IsSameOrInside("D:\\sub", "E:\\"));
  EXPECT_TRUE(platform::IsSameOrInside("D:\\SUB", "E:\\new\\deeper"));
  EXPECT_TRUE(platform::IsSameOrInside("D:\\", "E:\\f.txt"));
  EXPECT_FALSE(platform::IsSameOrInside("E:\\", "D:\\"));
  EXPECT_FALSE(platform::IsSameOrInside("D:\\sub", "F:\\"));
  // A case variant of the last name is a new directory beside it; on the way it is
  // the directory it names.
  EXPECT_FALSE(platform::IsSameOrInside("D:\\sub", "D:\\SUB"));
  EXPECT_TRUE(platform::IsSameOrInside("D:\\sub", "D:\\SUB\\new"));
  EXPECT_TRUE(platform::IsSameOrInside("D:\\sub", "D:\\sub"));
  // The volume serial is the one the volume reports.
  DWORD serial = 0;
  ASSERT_TRUE(GetVolumeInformationA("D:\\", nullptr, 0, &serial, nullptr, nullptr, nullptr, 0));
  EXPECT_EQ(serial, base.dwVolumeSerialNumber);
}

TEST_F(PlatformFiles, FullPathOfRelativePaths) {
  ASSERT_TRUE(zktest::RunOk("mkdir -p " + zktest::Quote(A + "/sub/in")).status == 0);
  Map("D=" + A + ":E=" + A + "/sub");
  struct CwdGuard {
    char old[4096];
    CwdGuard() { EXPECT_NE(getcwd(old, sizeof old), nullptr); }
    ~CwdGuard() { EXPECT_EQ(chdir(old), 0); }
  } guard;
  ASSERT_EQ(chdir((A + "/sub/in").c_str()), 0);
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"out/a.txt", "E:\\in\\out\\a.txt"},  // the longest mapped directory holds the cwd
      {"a.txt", "E:\\in\\a.txt"},
      {".", "E:\\in"},
      {"..\\..\\..\\x", "E:\\x"},  // never above the root
      {"\\x\\y", "E:\\x\\y"},
      {"dir\\", "E:\\in\\dir\\"},
      {"D:y", "D:\\y"},      // another drive: its root
      {"E:y", "E:\\in\\y"},  // the current drive: the cwd
      {"d:\\a\\..\\..\\b", "D:\\b"},
      {"D:/a//b/./c", "D:\\a\\b\\c"},
      {"\\\\.\\PhysicalDrive0", "\\\\.\\PhysicalDrive0"},
  };
  // Host paths land on the drive whose directory holds them.
  const std::string hostCases[][2] = {
      {A + "/sub/x.txt", "E:\\x.txt"},
      {A + "/other/../y", "D:\\y"},
      {A + "/sub/", "E:\\"},
      {"/", "Z:\\"},
  };
  for (const auto& c : hostCases) {
    char buf[MAX_PATH];
    DWORD n = GetFullPathNameA(c[0].c_str(), sizeof buf, buf, nullptr);
    EXPECT_EQ(std::string(buf, n), c[1]) << c[0];
  }
  for (const auto& c : cases) {
    char buf[MAX_PATH];
    char* part = nullptr;
    DWORD n = GetFullPathNameA(c.in, sizeof buf, buf, &part);
    EXPECT_EQ(std::string(buf, n), c.out) << c.in;
  }
  char buf[MAX_PATH];
  char* part = nullptr;
  ASSERT_EQ(GetFullPathNameA("out/a.txt", sizeof buf, buf, &part), 15u);
  EXPECT_STREQ(part, "a.txt");
  EXPECT_EQ(GetFullPathNameA("out/a.txt", 5, buf, nullptr), 16u);  // size needed, with the NUL
  ASSERT_GT(GetCurrentDirectoryA(sizeof buf, buf), 0u);
  EXPECT_STREQ(buf, "E:\\in");
  // Relative names reach the file calls the same way.
  Put("rel.txt", "r");
  EXPECT_EQ(Slurp(A + "/sub/in/rel.txt"), "r");
  // With only the default drive a plain path lands on Z:.
  env.Unset("ZK_DRIVES");
  ASSERT_EQ(env.Apply(), "");
  ASSERT_GT(GetFullPathNameA("out/a.txt", sizeof buf, buf, nullptr), 0u);
  std::string expect = "Z:" + A + "/sub/in/out/a.txt";
  for (char& c : expect) c = c == '/' ? '\\' : c;
  EXPECT_EQ(std::string(buf), expect);
}

TEST_F(PlatformFiles, DirectoriesTimesAndSharing) {
  ASSERT_TRUE(CreateDirectoryA("D:\\d", nullptr));
  EXPECT_FALSE(CreateDirectoryA("D:\\d", nullptr));
  EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
  // A case variant is a directory of its own.
  ASSERT_TRUE(CreateDirectoryA("D:\\D", nullptr));
  EXPECT_TRUE(Exists(A + "/D"));
  ASSERT_TRUE(RemoveDirectoryA("D:\\D"));
  EXPECT_TRUE(Exists(A + "/d"));
  EXPECT_FALSE(CreateDirectoryA("D:\\no\\d", nullptr));
  EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
  Put("D:\\d\\f", "f");
  EXPECT_FALSE(RemoveDirectoryA("D:\\d"));
  EXPECT_EQ(GetLastError(), ERROR_DIR_NOT_EMPTY);
  EXPECT_FALSE(RemoveDirectoryA("D:\\d\\f"));
  EXPECT_EQ(GetLastError(), ERROR_DIRECTORY);
  EXPECT_FALSE(DeleteFileA("D:\\d"));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  EXPECT_FALSE(RemoveDirectoryA("D:\\"));
  // A directory opens only with backup semantics.
  HANDLE h = CreateFileA("D:\\d", GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  EXPECT_EQ(h, INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  h = CreateFileA("D:\\d", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                  FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  FILETIME set;
  u64 t = 130000000000000000ull;  // 2012-12-15
  set.dwLowDateTime = static_cast<DWORD>(t);
  set.dwHighDateTime = static_cast<DWORD>(t >> 32);
  EXPECT_TRUE(SetFileTime(h, &set, &set, &set));  // creation cannot be set: not an error
  FILETIME c, la, lw;
  ASSERT_TRUE(GetFileTime(h, &c, &la, &lw));
  EXPECT_EQ(lw.dwLowDateTime, set.dwLowDateTime);
  EXPECT_EQ(lw.dwHighDateTime, set.dwHighDateTime);
  CloseHandle(h);
  struct stat st;
  ASSERT_EQ(stat((A + "/d").c_str(), &st), 0);
  EXPECT_EQ(static_cast<u64>(st.st_mtim.tv_sec), t / 10000000 - 11644473600ull);
  // Sharing as Windows has it: an open without write sharing keeps writers out, and
  // one without delete sharing keeps the file from going.
  h = CreateFileA("D:\\d\\f", GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  HANDLE h2 = CreateFileA("D:\\d\\f", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                          OPEN_EXISTING, 0, nullptr);
  EXPECT_EQ(h2, INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
  h2 = CreateFileA("D:\\d\\f", GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  EXPECT_NE(h2, INVALID_HANDLE_VALUE);
  CloseHandle(h2);
  EXPECT_FALSE(DeleteFileA("D:\\d\\f"));
  EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
  CloseHandle(h);
  EXPECT_TRUE(DeleteFileA("D:\\d\\f"));
  EXPECT_TRUE(RemoveDirectoryA("D:\\d"));
  EXPECT_FALSE(Exists(A + "/d"));
}

TEST_F(PlatformFiles, CopyFile) {
  Put("D:\\src.txt", "source");
  ASSERT_TRUE(SetFileAttributesA("D:\\src.txt", FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_ARCHIVE));
  ASSERT_TRUE(CopyFileA("D:\\src.txt", "E:\\dst.txt", TRUE));
  EXPECT_EQ(Slurp(B + "/dst.txt"), "source");
  EXPECT_EQ(GetFileAttributesA("E:\\dst.txt"), FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_ARCHIVE);
  EXPECT_FALSE(CopyFileA("D:\\src.txt", "E:\\dst.txt", TRUE));
  EXPECT_EQ(GetLastError(), ERROR_FILE_EXISTS);
  // Onto itself: refused, the source intact.
  EXPECT_FALSE(CopyFileA("D:\\src.txt", "D:\\src.txt", FALSE));
  EXPECT_EQ(Slurp(A + "/src.txt"), "source");
  // Onto a case variant of its name: a file of its own.
  ASSERT_TRUE(CopyFileA("D:\\src.txt", "D:\\SRC.TXT", FALSE));
  EXPECT_EQ(Slurp(A + "/SRC.TXT"), "source");
  EXPECT_EQ(Slurp(A + "/src.txt"), "source");
  EXPECT_FALSE(CopyFileA("D:\\none", "E:\\x", FALSE));
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
}

TEST_F(PlatformFiles, DiskFreeSpaceAndVolume) {
  ULARGE_INTEGER avail, total, freeBytes;
  ASSERT_TRUE(GetDiskFreeSpaceExA("D:\\", &avail, &total, &freeBytes));
  EXPECT_GT(total.QuadPart, 0u);
  EXPECT_LE(avail.QuadPart, freeBytes.QuadPart);
  DWORD spc, bps, fc, tc;
  ASSERT_TRUE(GetDiskFreeSpaceA("D:\\", &spc, &bps, &fc, &tc));
  EXPECT_EQ(spc * bps, 4096u);
  EXPECT_GT(tc, 0u);
  char label[64], fs[32];
  DWORD maxLen = 0, flags = 0;
  ASSERT_TRUE(
      GetVolumeInformationA("D:\\", label, sizeof label, nullptr, &maxLen, &flags, fs, sizeof fs));
  EXPECT_EQ(maxLen, 255u);
  EXPECT_NE(fs[0], '\0');
  EXPECT_FALSE(
      GetVolumeInformationA("Q:\\", label, sizeof label, nullptr, nullptr, nullptr, nullptr, 0));
  EXPECT_FALSE(GetDiskFreeSpaceExA("Q:\\", &avail, nullptr, nullptr));
  EXPECT_EQ(GetDriveTypeA("D:\\"), DRIVE_REMOTE);
}

// The room a write of a file has: what the file holds, by the name a write takes, and
// the mount point of its file system.
TEST_F(PlatformFiles, HostRoomOfAFileAndOfANewName) {
  Put("D:\\room.bin", std::string(100000, 'x'));
  platform::HostRoom room;
  if (!platform::GetHostRoom("D:\\room.bin", room)) {
    struct statfs fs {};
    ASSERT_EQ(statfs(A.c_str(), &fs), 0);
    // Only file systems that may hold a file in fewer blocks are not asked.
    if (fs.f_type != EXT4_SUPER_MAGIC && fs.f_type != TMPFS_MAGIC && fs.f_type != XFS_SUPER_MAGIC)
      GTEST_SKIP() << "the temporary directory's file system is not asked for room";
    FAIL() << "no room told on " << A;
  }
  struct stat st {};
  ASSERT_EQ(stat((A + "/room.bin").c_str(), &st), 0);
  EXPECT_EQ(room.heldBytes, static_cast<u64>(st.st_blocks) * 512);
  EXPECT_GE(room.heldBytes, 100000u);
  // The mount point: above A on A's device, and the top of that device.
  struct stat at {}, mount {}, up {};
  ASSERT_EQ(stat(A.c_str(), &at), 0);
  ASSERT_EQ(stat(room.mountPoint.c_str(), &mount), 0);
  EXPECT_EQ(mount.st_dev, at.st_dev);
  EXPECT_EQ(A.rfind(room.mountPoint, 0), 0u) << room.mountPoint;
  if (room.mountPoint != "/") {
    ASSERT_EQ(stat(std::filesystem::path(room.mountPoint).parent_path().c_str(), &up), 0);
    EXPECT_NE(up.st_dev, mount.st_dev);
  }
  // A new name holds nothing, a case variant is a new name too; a missing directory
  // has no room.
  platform::HostRoom none;
  ASSERT_TRUE(platform::GetHostRoom("D:\\new.bin", none));
  EXPECT_EQ(none.heldBytes, 0u);
  EXPECT_EQ(none.mountPoint, room.mountPoint);
  ASSERT_TRUE(platform::GetHostRoom("D:\\ROOM.BIN", none));
  EXPECT_EQ(none.heldBytes, 0u);
  EXPECT_FALSE(platform::GetHostRoom("D:\\no dir\\x.bin", none));
}

}  // namespace

namespace {

// Lookups without case keep up with changes made behind the layer's back. (A change
// is seen through the directory's times; the pauses step past file systems whose
// timestamps move in clock ticks.)
TEST_F(PlatformFiles, CaselessLookupFollowsOutsideChanges) {
  auto tick = [] { usleep(20000); };
  ASSERT_TRUE(CreateDirectoryA("D:\\idx", nullptr));
  for (int i = 0; i < 300; ++i) Put("D:\\idx\\File" + std::to_string(i) + ".txt", "x");
  EXPECT_EQ(Get("D:\\IDX\\FILE299.TXT"), "x");
  EXPECT_EQ(List("D:\\idx\\*").size(), 302u);
  // A file made by someone else is found without case.
  tick();
  ASSERT_TRUE(zktest::WriteFile(A + "/idx/Mixed.TXT", "outside"));
  EXPECT_EQ(Get("D:\\idx\\mixed.txt"), "outside");
  // One removed by someone else is gone: a new one takes the name as given.
  tick();
  ASSERT_EQ(unlink((A + "/idx/Mixed.TXT").c_str()), 0);
  Put("D:\\idx\\MIXED.txt", "new");
  EXPECT_TRUE(Exists(A + "/idx/MIXED.txt"));
  EXPECT_FALSE(Exists(A + "/idx/Mixed.TXT"));
  // A rename by someone else.
  tick();
  ASSERT_EQ(rename((A + "/idx/File7.txt").c_str(), (A + "/idx/Seven.TXT").c_str()), 0);
  EXPECT_EQ(Get("D:\\idx\\seven.txt"), "x");
  HANDLE h = CreateFileA("D:\\idx\\file7.TXT", GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  EXPECT_EQ(h, INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  // The layer's own renames and deletes.
  ASSERT_TRUE(MoveFileA("D:\\idx\\FILE8.TXT", "D:\\idx\\eight.txt"));
  EXPECT_EQ(Get("D:\\IDX\\EIGHT.TXT"), "x");
  ASSERT_TRUE(DeleteFileA("D:\\idx\\EIGHT.txt"));
  Put("D:\\idx\\Eight.Txt", "8");
  EXPECT_TRUE(Exists(A + "/idx/Eight.Txt"));
  EXPECT_FALSE(Exists(A + "/idx/eight.txt"));
}

}  // namespace

// A read handle answers with the attributes its name gives, each kind of file; the
// handles it cannot answer for leave the caller to ask by name.
TEST_F(PlatformFiles, AttributesByHandleAsByName) {
  ASSERT_TRUE(zktest::RunOk("mkdir -p " + zktest::Quote(A + "/dir")).status == 0);
  Put("D:\\plain.txt", "p");
  Put("D:\\hidden.txt", "h");
  ASSERT_TRUE(SetFileAttributesA("D:\\hidden.txt", FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM));
  Put("D:\\ro.txt", "r");
  ASSERT_TRUE(SetFileAttributesA("D:\\ro.txt", FILE_ATTRIBUTE_READONLY));
  Put("D:\\Mixed Case.txt", "m");
  auto open = [](const char* path, DWORD access, DWORD flags = 0) {
    return CreateFileA(path, access, FILE_SHARE_READ, nullptr, OPEN_EXISTING, flags, nullptr);
  };
  for (const char* path : {"D:\\plain.txt", "D:\\hidden.txt", "D:\\ro.txt", "D:\\MIXED CASE.TXT"}) {
    SCOPED_TRACE(path);
    HANDLE h = open(path, GENERIC_READ);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    const DWORD byName = GetFileAttributesA(path);
    ASSERT_NE(byName, INVALID_FILE_ATTRIBUTES);
    EXPECT_EQ(GetFileAttributesByHandle(h), byName);
    CloseHandle(h);
  }
  EXPECT_EQ(GetFileAttributesA("D:\\hidden.txt") & (FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM),
            FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM);
  EXPECT_TRUE(GetFileAttributesA("D:\\ro.txt") & FILE_ATTRIBUTE_READONLY);

  HANDLE w = open("D:\\plain.txt", GENERIC_READ | GENERIC_WRITE);
  ASSERT_NE(w, INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetFileAttributesByHandle(w), INVALID_FILE_ATTRIBUTES);
  CloseHandle(w);
  ASSERT_EQ(symlink((A + "/plain.txt").c_str(), (A + "/link").c_str()), 0);
  HANDLE l = open("D:\\link", GENERIC_READ);
  ASSERT_NE(l, INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetFileAttributesByHandle(l), INVALID_FILE_ATTRIBUTES);
  CloseHandle(l);
  HANDLE d = open("D:\\dir", GENERIC_READ, FILE_FLAG_BACKUP_SEMANTICS);
  ASSERT_NE(d, INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetFileAttributesByHandle(d), INVALID_FILE_ATTRIBUTES);
  CloseHandle(d);
  EXPECT_EQ(GetFileAttributesByHandle(INVALID_HANDLE_VALUE), INVALID_FILE_ATTRIBUTES);
}

// A search reads each entry's attributes and a copy then asks the opened file again:
// the open sees every change made after the search, by anyone, and a link the search
// showed as its target never answers for the target.
TEST_F(PlatformFiles, AHandleOpenedAfterASearchSeesTheFileAsItIsNow) {
  for (const char* n : {"same", "theirs", "ours", "replaced", "grown", "target"}) Put(std::string("D:\\") + n, "x");
  ASSERT_TRUE(SetFileAttributesA("D:\\target", FILE_ATTRIBUTE_HIDDEN));
  Put("D:\\other", "other file");
  ASSERT_TRUE(SetFileAttributesA("D:\\other", FILE_ATTRIBUTE_SYSTEM));
  ASSERT_EQ(symlink((A + "/target").c_str(), (A + "/ln").c_str()), 0);
  // Files older than the clock's tick, as the files of a copied tree are.
  usleep(30000);
  auto byHandle = [](const char* path) {
    HANDLE h = CreateFileA(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    EXPECT_NE(h, INVALID_HANDLE_VALUE) << path;
    const DWORD a = GetFileAttributesByHandle(h);
    CloseHandle(h);
    EXPECT_EQ(a, GetFileAttributesA(path)) << path;
    return a;
  };
  ASSERT_EQ(List("D:\\*").size(), 8u);
  ASSERT_EQ(List("D:\\ln*").size(), 1u);
  // Changed after the search: by another program, by a rename over the name, by a
  // write.
  ASSERT_EQ(setxattr((A + "/theirs").c_str(), "user.zkaccess.attributes", "2", 1, 0), 0);
  ASSERT_EQ(std::rename((A + "/other").c_str(), (A + "/replaced").c_str()), 0);
  Put("D:\\grown", "more bytes", OPEN_EXISTING);
  // A search again shows each file as it is now.
  WIN32_FIND_DATAA d;
  HANDLE search = FindFirstFileA("D:\\*", &d);
  ASSERT_NE(search, INVALID_HANDLE_VALUE);
  int compared = 0;
  do {
    const std::string name = d.cFileName;
    if (name == "." || name == ".." || name == "ln") continue;
    EXPECT_EQ(d.dwFileAttributes, GetFileAttributesA(("D:\\" + name).c_str())) << name;
    ++compared;
  } while (FindNextFileA(search, &d));
  FindClose(search);
  EXPECT_EQ(compared, 6);
  EXPECT_EQ(byHandle("D:\\same"), static_cast<DWORD>(FILE_ATTRIBUTE_ARCHIVE));
  EXPECT_EQ(byHandle("D:\\theirs"), static_cast<DWORD>(FILE_ATTRIBUTE_HIDDEN));
  EXPECT_EQ(byHandle("D:\\replaced"), static_cast<DWORD>(FILE_ATTRIBUTE_SYSTEM));
  EXPECT_EQ(byHandle("D:\\grown"), static_cast<DWORD>(FILE_ATTRIBUTE_ARCHIVE));
  EXPECT_EQ(byHandle("D:\\target"), static_cast<DWORD>(FILE_ATTRIBUTE_HIDDEN));
  // Through this layer.
  ASSERT_EQ(List("D:\\ours*").size(), 1u);
  ASSERT_TRUE(SetFileAttributesA("D:\\ours", FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_ARCHIVE));
  EXPECT_EQ(byHandle("D:\\ours"), static_cast<DWORD>(FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_ARCHIVE));
}

namespace {

// A created name goes to the host without a lookup when it can; every other case
// answers as the lookup always did.
TEST_F(PlatformFiles, CreatesAnswerAsBeforeEveryShape) {
  ASSERT_TRUE(zktest::RunOk("mkdir -p " + zktest::Quote(A + "/dir/Sub")).status == 0);
  ASSERT_TRUE(zktest::WriteFile(A + "/dir/old.txt", "old"));
  ASSERT_EQ(symlink((A + "/nowhere").c_str(), (A + "/dir/dangling").c_str()), 0);
  struct Case {
    const char* path;
    DWORD disposition;
    DWORD attributes;
    DWORD error;          // after the open
    const char* host;     // the file that then holds "new", or none
  };
  const Case cases[] = {
      {"D:\\dir\\a.txt", CREATE_NEW, FILE_ATTRIBUTE_NORMAL, NO_ERROR, "/dir/a.txt"},
      {"D:\\dir\\b.txt", CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, NO_ERROR, "/dir/b.txt"},
      {"D:\\dir\\c.txt", OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, NO_ERROR, "/dir/c.txt"},
      {"D:\\DIR\\sub\\d.txt", CREATE_NEW, FILE_ATTRIBUTE_NORMAL, NO_ERROR, "/dir/Sub/d.txt"},
      {"D:\\dir\\old.txt", CREATE_NEW, FILE_ATTRIBUTE_NORMAL, ERROR_FILE_EXISTS, nullptr},
      {"D:\\dir\\old.txt", CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, ERROR_ALREADY_EXISTS, "/dir/old.txt"},
      {"D:\\dir\\OLD.TXT", CREATE_NEW, FILE_ATTRIBUTE_NORMAL, NO_ERROR, "/dir/OLD.TXT"},
      {"D:\\dir\\e.txt\\", CREATE_NEW, FILE_ATTRIBUTE_NORMAL, ERROR_INVALID_NAME, nullptr},
      {"D:\\none\\f.txt", CREATE_NEW, FILE_ATTRIBUTE_NORMAL, ERROR_PATH_NOT_FOUND, nullptr},
      {"D:\\dir\\old.txt\\g.txt", CREATE_NEW, FILE_ATTRIBUTE_NORMAL, ERROR_PATH_NOT_FOUND, nullptr},
      {"D:\\dir\\dangling", CREATE_NEW, FILE_ATTRIBUTE_NORMAL, ERROR_ACCESS_DENIED, nullptr},
      {"D:\\dir\\h.txt", CREATE_NEW, FILE_ATTRIBUTE_HIDDEN, NO_ERROR, "/dir/h.txt"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    SetLastError(12345);
    HANDLE h = CreateFileA(c.path, GENERIC_READ | GENERIC_WRITE, 0, nullptr, c.disposition,
                           c.attributes, nullptr);
    EXPECT_EQ(GetLastError(), c.error);
    if (!c.host) {
      EXPECT_EQ(h, INVALID_HANDLE_VALUE);
      continue;
    }
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    DWORD put = 0;
    ASSERT_TRUE(::WriteFile(h, "new", 3, &put, nullptr));
    EXPECT_TRUE(CloseHandle(h));
    EXPECT_EQ(Slurp(A + c.host), "new");
  }
  EXPECT_FALSE(Exists(A + "/dir/e.txt"));
  EXPECT_FALSE(Exists(A + "/nowhere"));
  EXPECT_FALSE(Exists(A + "/dir/sub"));
  EXPECT_EQ(GetFileAttributesA("D:\\dir\\h.txt") & FILE_ATTRIBUTE_HIDDEN, FILE_ATTRIBUTE_HIDDEN);
  EXPECT_EQ(GetFileAttributesA("D:\\dir\\a.txt"), static_cast<DWORD>(FILE_ATTRIBUTE_ARCHIVE));
  // An open that finds the name open elsewhere without sharing is refused.
  HANDLE held = CreateFileA("D:\\dir\\a.txt", GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(held, INVALID_HANDLE_VALUE);
  HANDLE again = CreateFileA("D:\\dir\\a.txt", GENERIC_WRITE, 0, nullptr, OPEN_ALWAYS, 0, nullptr);
  EXPECT_EQ(again, INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
  CloseHandle(held);
}

// As on Windows, no name on the way holds a ":": every call refuses such a path with
// ERROR_INVALID_NAME and changes nothing, also where the host holds the name.
TEST_F(PlatformFiles, NamesWithAColonNameNoFile) {
  ASSERT_TRUE(zktest::RunOk("mkdir -p " + zktest::Quote(A + "/dir/zz:")).status == 0);
  ASSERT_TRUE(zktest::WriteFile(A + "/dir/old.txt", "old"));
  ASSERT_TRUE(zktest::WriteFile(A + "/dir/x:y", "colon"));
  ASSERT_TRUE(zktest::WriteFile(A + "/dir/zz:/in.txt", "in"));
  for (const char* path : {"D:\\dir\\a:b", "D:\\dir\\x:y", "D:\\dir\\zz:\\in.txt", "D:\\q:\\old.txt"}) {
    SCOPED_TRACE(path);
    SetLastError(12345);
    HANDLE h = CreateFileA(path, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    EXPECT_EQ(h, INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_NAME);
    EXPECT_EQ(GetFileAttributesA(path), INVALID_FILE_ATTRIBUTES);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_NAME);
    EXPECT_FALSE(DeleteFileA(path));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_NAME);
    EXPECT_FALSE(CreateDirectoryA(path, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_NAME);
    EXPECT_FALSE(MoveFileA("D:\\dir\\old.txt", path));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_NAME);
  }
  WIN32_FIND_DATAA data;
  for (const char* pattern : {"D:\\dir\\x:*", "D:\\dir\\zz:\\*"}) {
    SCOPED_TRACE(pattern);
    EXPECT_EQ(FindFirstFileA(pattern, &data), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_NAME);
  }
  EXPECT_EQ(Slurp(A + "/dir/old.txt"), "old");
  EXPECT_EQ(Slurp(A + "/dir/x:y"), "colon");
  EXPECT_EQ(Slurp(A + "/dir/zz:/in.txt"), "in");
  EXPECT_FALSE(Exists(A + "/dir/a:b"));
  EXPECT_FALSE(Exists(A + "/q:"));
}

// The caseless lookup sees at once the names the layer itself creates in a directory
// it has already read.
TEST_F(PlatformFiles, CaselessLookupSeesOwnCreatesAtOnce) {
  ASSERT_TRUE(CreateDirectoryA("D:\\ix", nullptr));
  for (int i = 0; i < 50; ++i) {
    const std::string name = "D:\\ix\\Name" + std::to_string(i) + ".dat";
    // The miss reads the directory into its index; the create right after must show.
    EXPECT_EQ(GetFileAttributesA(("D:\\IX\\NAME" + std::to_string(i) + ".DAT").c_str()),
              INVALID_FILE_ATTRIBUTES);
    Put(name, std::to_string(i));
    EXPECT_EQ(Get("D:\\IX\\NAME" + std::to_string(i) + ".DAT"), std::to_string(i));
  }
}

// Attributes set through an open handle leave a file as they leave it by name.
TEST_F(PlatformFiles, AttributesSetThroughHandleAsByName) {
  const DWORD sets[] = {FILE_ATTRIBUTE_NORMAL,
                        0,
                        FILE_ATTRIBUTE_ARCHIVE,
                        FILE_ATTRIBUTE_HIDDEN,
                        FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_ARCHIVE,
                        FILE_ATTRIBUTE_READONLY,
                        FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_SYSTEM};
  auto xattr = [](const std::string& p) {
    char v[32] = {};
    ssize_t n = lgetxattr(p.c_str(), "user.zkaccess.attributes", v, sizeof v - 1);
    return n < 0 ? std::string("(none)") : std::string(v, static_cast<size_t>(n));
  };
  auto mode = [](const std::string& p) {
    struct stat st {};
    EXPECT_EQ(lstat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
  };
  int i = 0;
  for (DWORD before : {static_cast<DWORD>(0), static_cast<DWORD>(FILE_ATTRIBUTE_HIDDEN)}) {
    for (DWORD set : sets) {
      SCOPED_TRACE(std::to_string(before) + " -> " + std::to_string(set));
      const std::string n = std::to_string(i++);
      const std::string byHandle = "D:\\h" + n, byName = "D:\\n" + n;
      for (const std::string& p : {byHandle, byName}) {
        Put(p, "x");
        if (before) {
          ASSERT_TRUE(SetFileAttributesA(p.c_str(), before));
        }
      }
      // A new file (this handle made it), or one opened again (it did not).
      HANDLE h = before ? CreateFileA(byHandle.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                      OPEN_EXISTING, 0, nullptr)
                        : CreateFileA((byHandle + "m").c_str(), GENERIC_READ | GENERIC_WRITE, 0,
                                      nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
      ASSERT_NE(h, INVALID_HANDLE_VALUE);
      EXPECT_TRUE(platform::SetFileAttributesByHandle(h, set));
      EXPECT_TRUE(CloseHandle(h));
      const std::string handled = before ? byHandle : byHandle + "m";
      if (!before) Put(byName + "m", "");
      const std::string named = before ? byName : byName + "m";
      ASSERT_TRUE(SetFileAttributesA(named.c_str(), set));
      EXPECT_EQ(GetFileAttributesA(handled.c_str()), GetFileAttributesA(named.c_str()));
      EXPECT_EQ(xattr(A + "/" + handled.substr(3)), xattr(A + "/" + named.substr(3)));
      EXPECT_EQ(mode(A + "/" + handled.substr(3)), mode(A + "/" + named.substr(3)));
      // A read-only result is cleared again, both ways alike.
      if (set & FILE_ATTRIBUTE_READONLY) {
        ASSERT_TRUE(SetFileAttributesA(handled.c_str(), 0));
        ASSERT_TRUE(SetFileAttributesA(named.c_str(), 0));
      }
    }
  }
  // Handles that are no open regular file are refused, and the name stays as it was.
  ASSERT_TRUE(CreateDirectoryA("D:\\d", nullptr));
  HANDLE d = CreateFileA("D:\\d", GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                         FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  ASSERT_NE(d, INVALID_HANDLE_VALUE);
  EXPECT_FALSE(platform::SetFileAttributesByHandle(d, FILE_ATTRIBUTE_HIDDEN));
  CloseHandle(d);
  EXPECT_EQ(GetFileAttributesA("D:\\d") & FILE_ATTRIBUTE_HIDDEN, 0u);
  EXPECT_FALSE(platform::SetFileAttributesByHandle(INVALID_HANDLE_VALUE, FILE_ATTRIBUTE_HIDDEN));
}

}  // namespace

namespace {

size_t OpenDescriptors() {
  size_t n = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) n += e.exists() ? 1 : 0;
  return n;
}

}  // namespace

// Files closed inside a batch are synced at its end (and every so many files): each
// keeps its bytes, a name written twice keeps the last, an inner batch leaves the
// syncing to the outer one, and no descriptor outlives the batch.
TEST_F(PlatformFiles, SyncBatchKeepsEveryFileAndLeavesNoDescriptor) {
  const size_t before = OpenDescriptors();
  {
    platform::HostSyncBatch outer;
    for (int i = 0; i < 1100; ++i) Put("D:\\f" + std::to_string(i) + ".txt", "bytes of " + std::to_string(i));
    {
      platform::HostSyncBatch inner;
      Put("E:\\twice.txt", "first");
      Put("E:\\twice.txt", "second", CREATE_ALWAYS);
      EXPECT_TRUE(inner.Finish());
    }
    EXPECT_GT(OpenDescriptors(), before);  // the outer batch still holds what it syncs with
    EXPECT_TRUE(outer.Finish());
  }
  EXPECT_EQ(OpenDescriptors(), before);
  for (int i = 0; i < 1100; i += 37)
    EXPECT_EQ(Slurp(A + "/f" + std::to_string(i) + ".txt"), "bytes of " + std::to_string(i));
  EXPECT_EQ(Slurp(A + "/f1099.txt"), "bytes of 1099");
  EXPECT_EQ(Slurp(B + "/twice.txt"), "second");
}

namespace {

// A file created by a path spelled with either separator, doubled separators, "."
// and ".." (also above the root) lands where the full path names it, under the
// names as given.
TEST_F(PlatformFiles, CreatedPathsLandWhereTheirFullPathNamesThem) {
  ASSERT_TRUE(CreateDirectoryA("D:\\Sub", nullptr));
  ASSERT_TRUE(CreateDirectoryA("D:\\Sub\\deep", nullptr));
  const struct {
    const char* win;
    const char* full;
    const char* host;  // below A
  } cases[] = {
      {"D:/Sub/one.txt", "D:\\Sub\\one.txt", "/Sub/one.txt"},
      {"D:\\Sub//deep\\\\two.txt", "D:\\Sub\\deep\\two.txt", "/Sub/deep/two.txt"},
      {"D:\\Sub\\.\\deep\\..\\three.txt", "D:\\Sub\\three.txt", "/Sub/three.txt"},
      {"D:\\..\\..\\Sub\\four.txt", "D:\\Sub\\four.txt", "/Sub/four.txt"},
      {"d:\\Sub/deep/./Five Name.TXT", "D:\\Sub\\deep\\Five Name.TXT", "/Sub/deep/Five Name.TXT"},
  };
  for (const auto& c : cases) {
    char buf[MAX_PATH];
    ASSERT_GT(GetFullPathNameA(c.win, sizeof buf, buf, nullptr), 0u) << c.win;
    EXPECT_EQ(std::string(buf), c.full) << c.win;
    Put(c.win, c.win);
    EXPECT_EQ(Slurp(A + c.host), c.win);
    EXPECT_EQ(Get(c.full), c.win);
  }
  EXPECT_EQ(List("D:\\Sub\\*.txt"), (std::vector<std::string>{"four.txt", "one.txt", "three.txt"}));
}

// Files created one after another by one directory's text land each where its own
// full path names it: through a name differing in case, through "..", after the
// drive letter is mapped elsewhere; and names that make no file answer as they do
// after a create in another directory.
TEST_F(PlatformFiles, CreatesInOneDirectoryLandAsEachAloneWould) {
  ASSERT_EQ(zktest::RunOk("mkdir -p " + zktest::Quote(A + "/dir/Sub") + " " +
                          zktest::Quote(A + "/other") + " " + zktest::Quote(B + "/dir")).status, 0);
  const struct {
    const char* win;
    const char* host;  // below A
  } cases[] = {
      {"D:\\dir\\a1.txt", "/dir/a1.txt"},          {"D:\\dir\\a2.txt", "/dir/a2.txt"},
      {"D:\\DIR\\SUB\\c1.txt", "/dir/Sub/c1.txt"}, {"D:\\DIR\\SUB\\c2.txt", "/dir/Sub/c2.txt"},
      {"D:\\dir\\Sub\\..\\d1.txt", "/dir/d1.txt"}, {"D:\\dir\\Sub\\..\\d2.txt", "/dir/d2.txt"},
      {"d:\\dir\\e1.txt", "/dir/e1.txt"},          {"d:\\dir\\e2.txt", "/dir/e2.txt"},
  };
  for (const auto& c : cases) {
    Put(c.win, c.win);
    EXPECT_EQ(Slurp(A + c.host), c.win);
  }
  EXPECT_FALSE(Exists(A + "/DIR"));
  // Each name made right after a create in another directory, then right after one in
  // its own: the same answer, and no file.
  const char* const refused[] = {"D:\\dir\\.", "D:\\dir\\..", "D:\\dir\\bad\x01name",
                                 "D:\\dir\\trailing\\", "D:\\dir\\a1.txt"};
  int n = 0;
  for (const char* name : refused) {
    SCOPED_TRACE(name);
    DWORD errors[2];
    for (int round = 0; round < 2; ++round) {
      std::string r = "r";
      r += std::to_string(n++);
      const std::string dir = round ? "dir" : "other";
      Put("D:\\" + dir + "\\" + r, r);
      EXPECT_EQ(Slurp(A + "/" + dir + "/" + r), r);
      SetLastError(12345);
      HANDLE h = CreateFileA(name, GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
      errors[round] = GetLastError();
      EXPECT_EQ(h, INVALID_HANDLE_VALUE);
      if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
    }
    EXPECT_EQ(errors[0], errors[1]);
    // And the next create by the directory's text still lands in it.
    std::string after = "after";
    after += std::to_string(n++);
    Put("D:\\dir\\" + after, after);
    EXPECT_EQ(Slurp(A + "/dir/" + after), after);
  }
  EXPECT_FALSE(Exists(A + "/dir/bad\x01name"));
  EXPECT_FALSE(Exists(A + "/dir/trailing"));
  // The letter mapped to another directory: the same text names the new place.
  Put("D:\\dir\\m1.txt", "m1");
  Map("D=" + B + ":E=" + A);
  Put("D:\\dir\\m2.txt", "m2");
  EXPECT_EQ(Slurp(B + "/dir/m2.txt"), "m2");
  EXPECT_FALSE(Exists(A + "/dir/m2.txt"));
  EXPECT_EQ(Slurp(A + "/dir/m1.txt"), "m1");
}

// Names looked up one after another by one directory's text answer as each does when
// it is the first on its thread: through "..", through names differing in case, for
// missing names and directories, with a trailing "\", after a create there and after
// the letter is mapped elsewhere.
TEST_F(PlatformFiles, LookupsInOneDirectoryAnswerAsEachAloneWould) {
  ASSERT_EQ(zktest::RunOk("mkdir -p " + zktest::Quote(A + "/dir/Sub") + " " +
                          zktest::Quote(B + "/dir")).status, 0);
  ASSERT_TRUE(zktest::WriteFile(A + "/dir/x1.txt", "a-x1"));
  ASSERT_TRUE(zktest::WriteFile(A + "/dir/Sub/y.txt", "a-y"));
  ASSERT_TRUE(zktest::WriteFile(B + "/dir/x1.txt", "b-x1"));
  // What a read of the name shows: its bytes and attributes, or the error.
  auto answer = [](const std::string& win) {
    SetLastError(12345);
    HANDLE h = CreateFileA(win.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                           0, nullptr);
    if (h == INVALID_HANDLE_VALUE) return "error " + std::to_string(GetLastError());
    std::string out;
    char buf[64];
    DWORD got = 0;
    while (::ReadFile(h, buf, sizeof buf, &got, nullptr) && got > 0) out.append(buf, got);
    CloseHandle(h);
    return out + " attributes " + std::to_string(GetFileAttributesA(win.c_str()));
  };
  auto alone = [&](const std::string& win) {
    std::string out;
    std::thread t([&] { out = answer(win); });
    t.join();
    return out;
  };
  const std::string missingFile = "error " + std::to_string(ERROR_FILE_NOT_FOUND);
  const std::string missingDir = "error " + std::to_string(ERROR_PATH_NOT_FOUND);
  const struct {
    const char* win;
    std::string shows;
  } cases[] = {
      {"D:\\dir\\x1.txt", "a-x1"},          {"D:\\dir\\X1.TXT", "a-x1"},
      {"D:\\dir\\Sub\\..\\x1.txt", "a-x1"}, {"D:\\dir\\Sub\\y.txt", "a-y"},
      {"D:\\DIR\\sub\\y.txt", "a-y"},      {"D:\\DIR\\sub\\Y.TXT", "a-y"},
      {"D:\\dir\\none.txt", missingFile},   {"D:\\nodir\\x1.txt", missingDir},
      {"D:\\nodir\\x2.txt", missingDir},    {"D:\\dir\\x1.txt\\", ""},
      {"D:\\dir\\x1.txt\\y", missingDir},  {"d:/dir/x1.txt", "a-x1"},
  };
  for (int round = 0; round < 2; ++round) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.win);
      const std::string got = answer(c.win);
      EXPECT_EQ(got, alone(c.win));
      if (!c.shows.empty()) {
        EXPECT_EQ(got.substr(0, c.shows.size()), c.shows);
      }
    }
  }
  Put("D:\\dir\\new.txt", "new");
  EXPECT_EQ(answer("D:\\dir\\new.txt").substr(0, 3), "new");
  EXPECT_EQ(answer("D:\\dir\\NEW.TXT").substr(0, 3), "new");
  // The letter mapped to another directory: the same text names the new place.
  Map("D=" + B + ":E=" + A);
  EXPECT_EQ(answer("D:\\dir\\x1.txt").substr(0, 4), "b-x1");
  EXPECT_EQ(answer("D:\\dir\\new.txt"), missingFile);
  EXPECT_EQ(answer("E:\\dir\\new.txt").substr(0, 3), "new");
}

// Each handle's close takes back its own sharing only, whatever the order of the
// closes; and a file is one file by any of its names.
TEST_F(PlatformFiles, EachCloseTakesBackItsOwnSharing) {
  Put("D:\\s.txt", "s");
  ASSERT_EQ(link((A + "/s.txt").c_str(), (A + "/alias.txt").c_str()), 0);
  auto openAs = [](const char* name, DWORD access, DWORD share) {
    return CreateFileA(name, access, share, nullptr, OPEN_EXISTING, 0, nullptr);
  };
  auto refused = [&](const char* name, DWORD access, DWORD share) {
    HANDLE h = openAs(name, access, share);
    if (h != INVALID_HANDLE_VALUE) {
      CloseHandle(h);
      return false;
    }
    return GetLastError() == ERROR_SHARING_VIOLATION;
  };
  const DWORD all = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
  HANDLE h1 = openAs("D:\\s.txt", GENERIC_READ, all);
  HANDLE h2 = openAs("D:\\s.txt", GENERIC_READ, FILE_SHARE_READ);
  HANDLE h3 = openAs("D:\\alias.txt", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE);
  ASSERT_NE(h1, INVALID_HANDLE_VALUE);
  ASSERT_NE(h2, INVALID_HANDLE_VALUE);
  ASSERT_NE(h3, INVALID_HANDLE_VALUE);
  EXPECT_TRUE(refused("D:\\s.txt", GENERIC_WRITE, all));
  EXPECT_TRUE(refused("D:\\alias.txt", GENERIC_READ, 0));
  EXPECT_TRUE(CloseHandle(h2));  // the middle one first
  EXPECT_TRUE(refused("D:\\s.txt", GENERIC_WRITE, all));  // h3 shares no writing
  EXPECT_TRUE(CloseHandle(h3));
  HANDLE w = openAs("D:\\alias.txt", GENERIC_WRITE, all);
  EXPECT_NE(w, INVALID_HANDLE_VALUE);
  if (w != INVALID_HANDLE_VALUE) CloseHandle(w);
  EXPECT_TRUE(refused("D:\\s.txt", GENERIC_READ, 0));  // h1 still reads
  EXPECT_TRUE(CloseHandle(h1));
  HANDLE alone = openAs("D:\\s.txt", GENERIC_READ | GENERIC_WRITE, 0);
  EXPECT_NE(alone, INVALID_HANDLE_VALUE);
  EXPECT_TRUE(refused("D:\\alias.txt", GENERIC_READ, all));
  if (alone != INVALID_HANDLE_VALUE) CloseHandle(alone);
  EXPECT_TRUE(DeleteFileA("D:\\alias.txt"));
  EXPECT_TRUE(DeleteFileA("D:\\s.txt"));
}

}  // namespace
