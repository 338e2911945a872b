// Host files as a tree walk uses them: reads to the end of files that change while
// open, names opened while a search of their directory is open, and attribute
// changes through a handle after changes by name.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <string>

#include "PlatformEnv.h"
#include "TestSupport.h"
#include "platform/Platform.h"

namespace {

class PlatformFilesWalk : public ::testing::Test {
 protected:
  void SetUp() override {
    A = RealDir(a.path());
    env.Set("ZK_STATE", A + "/state").Set("ZK_DRIVES", "D=" + A);
    ASSERT_EQ(env.Apply(), "");
  }
  static HANDLE OpenRead(const std::string& win) {
    return CreateFileA(win.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0,
                       nullptr);
  }
  // One ReadFile of up to n bytes.
  static std::string ReadSome(HANDLE h, DWORD n) {
    std::string buf(n, '\0');
    DWORD got = 0;
    EXPECT_TRUE(::ReadFile(h, buf.data(), n, &got, nullptr));
    buf.resize(got);
    return buf;
  }
  // Everything a handle reads from where it stands, as a copy reads it.
  static std::string ReadRest(HANDLE h) {
    std::string out, part;
    while (!(part = ReadSome(h, 4096)).empty()) out += part;
    return out;
  }
  static std::string Read(const std::string& win) {
    HANDLE h = OpenRead(win);
    EXPECT_NE(h, INVALID_HANDLE_VALUE) << win << " error " << GetLastError();
    if (h == INVALID_HANDLE_VALUE) return "(none)";
    std::string s = ReadRest(h);
    CloseHandle(h);
    return s;
  }
  static void Append(const std::string& host, const std::string& data) {
    int fd = open(host.c_str(), O_WRONLY | O_APPEND);
    ASSERT_GE(fd, 0) << host;
    ASSERT_EQ(write(fd, data.data(), data.size()), static_cast<ssize_t>(data.size()));
    close(fd);
  }
  static mode_t Mode(const std::string& host) {
    struct stat st {};
    EXPECT_EQ(stat(host.c_str(), &st), 0) << host;
    return st.st_mode & 07777;
  }
  zktest::TempDir a;
  std::string A;
  PlatformEnv env;
};

// A read that stops short at the size the open found is the end only while the file
// is that long: bytes added or taken away after the open are read as they are now.
TEST_F(PlatformFilesWalk, ReadsEndWhereTheFileEndsNow) {
  const std::string host = A + "/f";
  ASSERT_TRUE(zktest::WriteFile(host, "0123456789"));
  HANDLE h = OpenRead("D:\\f");
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  EXPECT_EQ(ReadSome(h, 4), "0123");
  Append(host, "abcde");
  EXPECT_EQ(ReadSome(h, 100), "456789abcde");
  EXPECT_EQ(ReadSome(h, 100), "");
  Append(host, "Z");
  EXPECT_EQ(ReadSome(h, 100), "Z");  // no end is kept from before
  CloseHandle(h);

  h = OpenRead("D:\\f");
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  ASSERT_EQ(truncate(host.c_str(), 6), 0);
  EXPECT_EQ(ReadSome(h, 100), "012345");
  EXPECT_EQ(ReadSome(h, 100), "");
  CloseHandle(h);

  // Read whole and exactly: the size found at open, then nothing.
  h = OpenRead("D:\\f");
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  EXPECT_EQ(ReadSome(h, 6), "012345");
  EXPECT_EQ(ReadSome(h, 6), "");
  CloseHandle(h);
}

// While a search holds its directory, names in it are found there; once the layer
// moves that directory or one above it away, the path names what is there now.
TEST_F(PlatformFilesWalk, NamesUnderAnOpenSearchFollowMovesByTheLayer) {
  ASSERT_EQ(zktest::Run("mkdir -p " + zktest::Quote(A + "/top/d")).status, 0);
  ASSERT_TRUE(zktest::WriteFile(A + "/top/d/f", "old"));
  ASSERT_TRUE(zktest::WriteFile(A + "/top/d/gone", "g"));
  const std::string spaced = A + "/top/d/n\xC3\xA4me with space";
  ASSERT_TRUE(zktest::WriteFile(spaced, "s"));
  ASSERT_EQ(setxattr(spaced.c_str(), "user.zkaccess.attributes", "6", 1, 0), 0);

  WIN32_FIND_DATAA d;
  HANDLE search = FindFirstFileA("D:\\top\\d\\*", &d);
  ASSERT_NE(search, INVALID_HANDLE_VALUE);
  DWORD listed = INVALID_FILE_ATTRIBUTES;
  do {
    if (std::string(d.cFileName) == "n\xC3\xA4me with space") listed = d.dwFileAttributes;
  } while (FindNextFileA(search, &d));
  EXPECT_EQ(listed, static_cast<DWORD>(FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM));
  EXPECT_EQ(GetFileAttributesA("D:\\top\\d\\n\xC3\xA4me with space"), listed);
  EXPECT_EQ(Read("D:\\top\\d\\f"), "old");

  // The searched directory moved by the layer, a new one in its place.
  ASSERT_TRUE(MoveFileA("D:\\top\\d", "D:\\top\\d2"));
  ASSERT_EQ(mkdir((A + "/top/d").c_str(), 0755), 0);
  ASSERT_TRUE(zktest::WriteFile(A + "/top/d/f", "new"));
  EXPECT_EQ(Read("D:\\top\\d\\f"), "new");
  EXPECT_EQ(GetFileAttributesA("D:\\top\\d\\gone"), INVALID_FILE_ATTRIBUTES);
  EXPECT_EQ(Read("D:\\top\\d2\\gone"), "g");
  EXPECT_TRUE(FindClose(search));

  // A directory above the searched one moved.
  search = FindFirstFileA("D:\\top\\d\\*", &d);
  ASSERT_NE(search, INVALID_HANDLE_VALUE);
  EXPECT_EQ(Read("D:\\top\\d\\f"), "new");
  ASSERT_TRUE(MoveFileA("D:\\top", "D:\\top2"));
  ASSERT_EQ(zktest::Run("mkdir -p " + zktest::Quote(A + "/top/d")).status, 0);
  ASSERT_TRUE(zktest::WriteFile(A + "/top/d/f", "newer"));
  EXPECT_EQ(Read("D:\\top\\d\\f"), "newer");
  EXPECT_EQ(Read("D:\\top2\\d\\f"), "new");
  EXPECT_TRUE(FindClose(search));
}

// A name a search listed as a plain file and changed outside since opens as it is now:
// another file in its place reads as that file, a pipe there is refused at once (no
// wait for a writer), a link to a file reads as its target, a removed name is not
// found, and a file of the listing still shares as itself.
TEST_F(PlatformFilesWalk, ListedNamesOpenAsTheyAreNow) {
  ASSERT_EQ(mkdir((A + "/d").c_str(), 0755), 0);
  for (const char* n : {"same", "replaced", "piped", "linked", "removed", "dir"})
    ASSERT_TRUE(zktest::WriteFile(A + "/d/" + n, std::string("was ") + n));
  ASSERT_TRUE(zktest::WriteFile(A + "/target", "the target"));
  WIN32_FIND_DATAA d;
  HANDLE search = FindFirstFileA("D:\\d\\*", &d);
  ASSERT_NE(search, INVALID_HANDLE_VALUE);
  ASSERT_TRUE(zktest::WriteFile(A + "/d/new", "now"));
  ASSERT_EQ(rename((A + "/d/new").c_str(), (A + "/d/replaced").c_str()), 0);
  ASSERT_EQ(unlink((A + "/d/piped").c_str()), 0);
  ASSERT_EQ(mkfifo((A + "/d/piped").c_str(), 0644), 0);
  ASSERT_EQ(unlink((A + "/d/linked").c_str()), 0);
  ASSERT_EQ(symlink((A + "/target").c_str(), (A + "/d/linked").c_str()), 0);
  ASSERT_EQ(unlink((A + "/d/removed").c_str()), 0);
  ASSERT_EQ(unlink((A + "/d/dir").c_str()), 0);
  ASSERT_EQ(mkdir((A + "/d/dir").c_str(), 0755), 0);

  EXPECT_EQ(Read("D:\\d\\same"), "was same");
  EXPECT_EQ(Read("D:\\d\\replaced"), "now");
  EXPECT_EQ(Read("D:\\d\\linked"), "the target");
  EXPECT_EQ(OpenRead("D:\\d\\piped"), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  EXPECT_EQ(OpenRead("D:\\d\\removed"), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
  EXPECT_EQ(OpenRead("D:\\d\\dir"), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  // A listed file open for writing elsewhere refuses a reader that does not share.
  HANDLE writer = CreateFileA("D:\\d\\same", GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(writer, INVALID_HANDLE_VALUE);
  EXPECT_EQ(OpenRead("D:\\d\\same"), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
  CloseHandle(writer);
  // The opened file reads without blocking and to its end.
  HANDLE h = OpenRead("D:\\d\\same");
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  EXPECT_EQ(ReadRest(h), "was same");
  CloseHandle(h);
  EXPECT_TRUE(FindClose(search));
}

// A handle changes the read-only bit from the mode the file has now, also after the
// name changed it while the handle was open.
TEST_F(PlatformFilesWalk, ReadOnlyThroughAHandleAfterAChangeByName) {
  const std::string host = A + "/m";
  HANDLE h = CreateFileA("D:\\m", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                         nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  const mode_t made = Mode(host);
  ASSERT_NE(made & 0200, 0u);
  ASSERT_TRUE(SetFileAttributesA("D:\\m", FILE_ATTRIBUTE_READONLY));
  EXPECT_EQ(Mode(host) & 0222, 0u);
  EXPECT_TRUE(platform::SetFileAttributesByHandle(h, FILE_ATTRIBUTE_ARCHIVE));
  EXPECT_EQ(Mode(host), made | 0200);
  // Its own changes it follows too.
  EXPECT_TRUE(platform::SetFileAttributesByHandle(h, FILE_ATTRIBUTE_READONLY));
  EXPECT_EQ(Mode(host), made & ~static_cast<mode_t>(0222));
  EXPECT_TRUE(platform::SetFileAttributesByHandle(h, FILE_ATTRIBUTE_ARCHIVE));
  EXPECT_EQ(Mode(host), made | 0200);
  EXPECT_TRUE(CloseHandle(h));
  EXPECT_EQ(GetFileAttributesA("D:\\m"), static_cast<DWORD>(FILE_ATTRIBUTE_ARCHIVE));
}

}  // namespace
