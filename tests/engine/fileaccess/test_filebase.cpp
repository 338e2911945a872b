// The file-object choice and the Windows file class over mapped host directories.
#include <algorithm>
#include <cstring>
#include <string>

#include <sys/stat.h>
#include <unistd.h>

#include "engine/core/Engine.h"
#include "engine/disk/PI.h"
#include "engine/fileaccess/FileAccess.h"
#include "engine/fileaccess/FileBase.h"
#include "engine/fileaccess/WinFile.h"
#include "fa_fixture.h"
#include "platform/Files.h"

namespace {

class FileBaseTest : public FaFixture {};

PART_INFO MakePi(char letter, u8 kind, u32 flags) {
  PART_INFO pi;
  std::memset(&pi, 0, sizeof pi);
  pi.DriveLetter = letter;
  pi.Kind = kind;
  pi.Flags = flags;
  return pi;
}

TEST_F(FileBaseTest, DriveLetterOfPath) {
  EXPECT_EQ(GetPathDriveLetter("c:\\x"), 'C');
  EXPECT_EQ(GetPathDriveLetter("Z:"), 'Z');
  EXPECT_EQ(GetPathDriveLetter("1:\\x"), '*');
  EXPECT_EQ(GetPathDriveLetter("\\x"), '*');
  EXPECT_EQ(GetPathDriveLetter(""), '*');
}

TEST_F(FileBaseTest, InvalidParametersGiveFour) {
  FILE_BASE* f = nullptr;
  EXPECT_EQ(InitFileAccess(nullptr, "X:\\a", FILE_INIT_ONLY, nullptr, nullptr, 0, nullptr), 4u);
  EXPECT_EQ(InitFileAccess(&f, nullptr, FILE_INIT_ONLY, nullptr, nullptr, 0, nullptr), 4u);
  EXPECT_EQ(InitFileAccess(&f, "", FILE_INIT_ONLY, nullptr, nullptr, 0, nullptr), 4u);
  // A host path as long as the host's own limit, NUL included.
  std::string longPath = "X:\\" + std::string(HOST_PATH_MAX - 3, 'a');
  EXPECT_EQ(longPath.size(), HOST_PATH_MAX);
  EXPECT_EQ(InitFileAccess(&f, longPath.c_str(), FILE_INIT_ONLY, nullptr, nullptr, 0, nullptr), 4u);
  EXPECT_EQ(f, nullptr);
}

// Each path is held to the limit of where it goes: a host path in its full form to the
// host's (not Windows' 260), a partition's to the engine's 260, an ext2 path to the
// 255 bytes its volume holds.
TEST_F(FileBaseTest, PathLimitsFollowWhereThePathGoes) {
  PART_INFO fat = MakePi('*', 1, 0);
  PART_INFO ext2 = MakePi('*', 9, 0);
  // Host components of 200 characters, as deep as a length asks.
  auto host = [](size_t length) {
    std::string p = "X:";
    while (p.size() + 201 < length) p.append("\\").append(200, 'd');
    p.push_back('\\');
    p.resize(length, 'f');
    return p;
  };
  // 1,400 bytes shown in 4,200 characters: the volume counts the bytes.
  std::string escapes;
  for (int i = 0; i < 1400; ++i) escapes += "%E9";
  struct Case {
    const char* name;
    std::string path;
    PART_INFO* pi;
    bool tooLong;
  } cases[] = {
      {"host path past Windows' 260", host(1200), nullptr, false},
      {"host path at the host's last byte", host(HOST_PATH_MAX - 1), nullptr, false},
      {"host path at the host's limit", host(HOST_PATH_MAX), nullptr, true},
      {"FAT path of 259", zktest::Cat({"\\", std::string(258, 'a')}), &fat, false},
      {"FAT path of 260", zktest::Cat({"\\", std::string(259, 'a')}), &fat, true},
      {"another drive's path is not this partition's", host(1200), &fat, false},
      {"ext2 name of 255 bytes", zktest::Cat({"\\", std::string(255, 'a')}), &ext2, false},
      {"ext2 path of 4,095 bytes", zktest::Cat({"\\dir\\", std::string(4091, 'a')}), &ext2, false},
      {"ext2 path of 4,096 bytes", zktest::Cat({"\\dir\\", std::string(4092, 'a')}), &ext2, true},
      {"a ':' in an ext2 name is no prefix", zktest::Cat({"\\c:d\\", std::string(4092, 'a')}), &ext2, true},
      {"ext2 escapes are one byte each", zktest::Cat({"\\", escapes}), &ext2, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(zkFilePathTooLong(c.path.c_str(), c.pi, 0), c.tooLong) << c.name;
    if (c.pi == nullptr) {
      FILE_BASE* f = nullptr;
      EXPECT_EQ(InitFileAccess(&f, c.path.c_str(), FILE_INIT_ONLY, nullptr, nullptr, 0, nullptr),
                c.tooLong ? 4u : 0u)
          << c.name;
      EXPECT_EQ(ReleaseFileObject(&f), ZK_OK);
    } else if (c.pi == &fat && c.tooLong) {
      FILE_BASE* f = nullptr;
      EXPECT_EQ(InitFileAccess(&f, c.path.c_str(), FILE_INIT_ONLY, c.pi, nullptr, 0, nullptr), 4u)
          << c.name;
      EXPECT_EQ(f, nullptr);
    }
  }
  // A relative host path counts in its full form, made on the working directory:
  // "X:\\sub\\" (7 characters) in front.
  Mkdir(A + "/sub");
  char old[PATH_MAX];
  ASSERT_NE(getcwd(old, sizeof old), nullptr);
  ASSERT_EQ(chdir((A + "/sub").c_str()), 0);
  const std::string fits = host(HOST_PATH_MAX - 1 - 4).substr(3);
  const std::string over = fits + "f";
  const bool fitsTooLong = zkFilePathTooLong(fits.c_str(), nullptr, 0);
  const bool overTooLong = zkFilePathTooLong(over.c_str(), nullptr, 0);
  ASSERT_EQ(chdir(old), 0);
  EXPECT_EQ(fits.size() + 7, HOST_PATH_MAX - 1);
  EXPECT_FALSE(fitsTooLong);
  EXPECT_TRUE(overTooLong);
}

TEST_F(FileBaseTest, HostLettersAreServedByWindows) {
  FILE_BASE* f = nullptr;
  u8 used = 0;
  ASSERT_EQ(InitFileAccess(&f, "X:\\dir\\", FILE_INIT_ONLY, nullptr, nullptr, 0, &used), 0u);
  EXPECT_EQ(used, 1);
  EXPECT_EQ(f->GetKind(), FILE_KIND_WIN32);
  EXPECT_STREQ(f->GetFullPath(), "X:\\dir");   // the final backslash goes
  EXPECT_EQ(ReleaseFileObject(&f), ZK_OK);
  EXPECT_EQ(f, nullptr);
  ASSERT_EQ(InitFileAccess(&f, "X:\\", FILE_INIT_ONLY, nullptr, nullptr, 0, nullptr), 0u);
  EXPECT_STREQ(f->GetFullPath(), "X:\\");      // a drive root keeps it
  EXPECT_EQ(ReleaseFileObject(&f), ZK_OK);
  // Engine I/O never goes to Windows; without a partition nothing can serve it.
  EXPECT_EQ(InitFileAccess(&f, "X:\\a", FILE_INIT_ONLY | FILE_ENGINE_IO, nullptr, nullptr, 0,
                           &used),
            321u);
  EXPECT_EQ(f, nullptr);
  // A named stream is refused by the base Init.
  EXPECT_EQ(InitFileAccess(&f, "X:\\a", FILE_INIT_ONLY, nullptr, "s", 0, nullptr), 1u);
}

TEST_F(FileBaseTest, PartitionChecks) {
  FILE_BASE* f = nullptr;
  PART_INFO fat = MakePi('C', 1, 0);
  EXPECT_EQ(InitFileAccess(&f, "D:\\x", FILE_INIT_ONLY, &fat, nullptr, 0, nullptr), 4u);
  EXPECT_EQ(InitFileAccess(&f, "\\x", FILE_INIT_ONLY, &fat, "stream", 0, nullptr), 4u);
  // A FAT partition goes to the engine's FAT file class (which then refuses this
  // bare record with its own status), never to "cannot be served".
  EXPECT_NE(InitFileAccess(&f, "\\x", FILE_INIT_ONLY, &fat, nullptr, 0, nullptr), 321u);
  EXPECT_EQ(ReleaseFileObject(&f), ZK_OK);
  // Kinds without a file class of their own cannot be served.
  PART_INFO other = MakePi('*', 12, 0);
  EXPECT_EQ(InitFileAccess(&f, "\\x", FILE_INIT_ONLY, &other, nullptr, 0, nullptr), 321u);
  // NTFS has its file class too.
  PART_INFO ntfs = MakePi('*', 4, 0);
  EXPECT_NE(InitFileAccess(&f, "\\x", FILE_INIT_ONLY, &ntfs, nullptr, 0, nullptr), 321u);
  EXPECT_EQ(ReleaseFileObject(&f), ZK_OK);
  // A partition that Windows has mounted under its letter is served by Windows, with
  // the letter in front of a path that has none.
  PART_INFO mounted = MakePi('X', 1, 0x800);
  u8 used = 0;
  ASSERT_EQ(InitFileAccess(&f, "dir\\a.txt", FILE_INIT_ONLY, &mounted, nullptr, 0, &used), 0u);
  EXPECT_EQ(used, 1);
  EXPECT_STREQ(f->GetFullPath(), "X:\\dir\\a.txt");
  EXPECT_EQ(ReleaseFileObject(&f), ZK_OK);
  ASSERT_EQ(InitFileAccess(&f, "\\a.txt", FILE_INIT_ONLY, &mounted, nullptr, 0, &used), 0u);
  EXPECT_STREQ(f->GetFullPath(), "X:\\a.txt");
  EXPECT_EQ(ReleaseFileObject(&f), ZK_OK);
  // Quarantined, or engine I/O: the engine's own class.
  PART_INFO quarantined = MakePi('X', 1, 0x800 | 0x200);
  used = 1;
  EXPECT_NE(InitFileAccess(&f, "\\a", FILE_INIT_ONLY, &quarantined, nullptr, 0, &used), 321u);
  EXPECT_EQ(used, 0);
  EXPECT_EQ(ReleaseFileObject(&f), ZK_OK);
  used = 1;
  EXPECT_NE(InitFileAccess(&f, "\\a", FILE_INIT_ONLY | FILE_ENGINE_IO, &mounted, nullptr, 0,
                           &used),
            321u);
  EXPECT_EQ(used, 0);
  EXPECT_EQ(ReleaseFileObject(&f), ZK_OK);
}

// A stream name gets each partition file class's own answer, before anything of
// the partition is asked: NTFS cannot serve one, FAT and ext2 take none.
TEST_F(FileBaseTest, EachFileClassAnswersAStreamNameItsOwnWay) {
  const struct {
    u8 kind;
    ZKSTATUS answer;
  } rows[] = {{PK_FAT, ZK_BAD_PARAMETER}, {PK_FAT32, ZK_BAD_PARAMETER}, {PK_NTFS, ZK_NOT_SUPPORTED},
              {PK_EXT2, ZK_BAD_PARAMETER}, {PK_EXT3, ZK_BAD_PARAMETER}};
  for (const auto& r : rows) {
    PART_INFO pi = MakePi('*', r.kind, 0);
    FILE_BASE* f = nullptr;
    EXPECT_EQ(InitFileAccess(&f, "\\x", FILE_INIT_ONLY, &pi, "stream", 0, nullptr), r.answer)
        << "kind " << static_cast<int>(r.kind);
    EXPECT_EQ(f, nullptr);
  }
}

TEST_F(FileBaseTest, PlainHostPathsAreMadeFull) {
  Put(A + "/abs.txt", "absolute");
  FILE_BASE* f = nullptr;
  ASSERT_EQ(zkFileOpen(&f, (A + "/abs.txt").c_str(), FILE_OPEN_READ, nullptr, nullptr, 0), 0u);
  EXPECT_EQ(GetPathDriveLetter(f->GetFullPath()) != '*', true);
  char buf[16] = {};
  u32 got = 0;
  EXPECT_EQ(zkFileRead(f, buf, sizeof buf, &got), 0u);
  EXPECT_EQ(std::string(buf, got), "absolute");
  EXPECT_EQ(zkFileClose(f, 0, nullptr), 0u);

  char old[PATH_MAX];
  ASSERT_NE(getcwd(old, sizeof old), nullptr);
  ASSERT_EQ(chdir(A.c_str()), 0);
  Mkdir(A + "/out");
  FILE_BASE* g = nullptr;
  EXPECT_EQ(zkFileOpen(&g, "out/rel.txt", FILE_OPEN_CREATE_NEW, nullptr, nullptr, 0), 0u);
  if (g) {
    u32 put = 0;
    EXPECT_EQ(zkFileWrite(g, "rel", 3, &put), 0u);
    EXPECT_EQ(zkFileClose(g, 0, nullptr), 0u);
  }
  u32 attributes = 0;
  EXPECT_EQ(zkFileGetAttributes("out", &attributes, nullptr, 0), 0u);
  EXPECT_TRUE(attributes & ZK_ATTR_DIRECTORY);
  ASSERT_EQ(chdir(old), 0);
  EXPECT_EQ(Get(A + "/out/rel.txt"), "rel");
}

TEST_F(FileBaseTest, ReadOnlyFileOpensForWritingAndKeepsTheBit) {
  Put(A + "/ro.txt", "old");
  ReadOnly(A + "/ro.txt");
  // The host refuses to open it for writing, as Windows does.
  HANDLE h = CreateFileA("X:\\ro.txt", GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  EXPECT_EQ(h, INVALID_HANDLE_VALUE);
  if (h != INVALID_HANDLE_VALUE) CloseHandle(h);

  FILE_BASE* f = nullptr;
  ASSERT_EQ(zkFileOpen(&f, "X:\\ro.txt", FILE_OPEN_READWRITE, nullptr, nullptr, 0), 0u);
  u32 attributes = 0;
  EXPECT_EQ(zkFileGetAttributes("X:\\ro.txt", &attributes, nullptr, 0), 0u);
  EXPECT_FALSE(attributes & ZK_ATTR_READONLY);   // cleared while open
  u32 put = 0;
  EXPECT_EQ(zkFileWrite(f, "NEW", 3, &put), 0u);
  EXPECT_EQ(put, 3u);
  EXPECT_EQ(zkFileClose(f, 0, nullptr), 0u);
  EXPECT_EQ(Get(A + "/ro.txt"), "NEW");
  EXPECT_FALSE(Writable(A + "/ro.txt"));         // set again at close
  EXPECT_EQ(zkFileGetAttributes("X:\\ro.txt", &attributes, nullptr, 0), 0u);
  EXPECT_TRUE(attributes & ZK_ATTR_READONLY);

  // Create-always over it too.
  ASSERT_EQ(zkFileOpen(&f, "X:\\ro.txt", FILE_OPEN_CREATE_ALWAYS, nullptr, nullptr, 0), 0u);
  EXPECT_EQ(zkFileClose(f, 0, nullptr), 0u);
  EXPECT_EQ(Get(A + "/ro.txt"), "");
  EXPECT_FALSE(Writable(A + "/ro.txt"));
}

TEST_F(FileBaseTest, DeleteClearsProtectionFirst) {
  Put(A + "/p.txt", "x");
  ReadOnly(A + "/p.txt");
  EXPECT_FALSE(DeleteFileA("X:\\p.txt"));   // the host refuses, as Windows
  if (platform::KeepsDosAttributes(A)) {
    ASSERT_EQ(zkFileSetAttributes("X:\\p.txt", ZK_ATTR_READONLY | ZK_ATTR_HIDDEN | ZK_ATTR_SYSTEM,
                                  nullptr, 0),
              0u);
  }
  EXPECT_EQ(zkFileDelete("X:\\p.txt", nullptr, 0), 0u);
  EXPECT_FALSE(Exists(A + "/p.txt"));
  ASSERT_EQ(EventsOf(FILE_EVENT_DELETE).size(), 1u);
  EXPECT_EQ(EventsOf(FILE_EVENT_DELETE)[0].done, 100u);
  EXPECT_EQ(EventsOf(FILE_EVENT_DELETE)[0].total, 100u);
  Mkdir(A + "/d");
  EXPECT_EQ(zkFileDelete("X:\\d", nullptr, 0), 318u);
  EXPECT_TRUE(Exists(A + "/d"));
  EXPECT_EQ(zkFileDelete("X:\\missing", nullptr, 0), 504u);
}

TEST_F(FileBaseTest, AttributesSetWhileOpenWaitForClose) {
  FILE_BASE* f = nullptr;
  ASSERT_EQ(zkFileOpen(&f, "X:\\n.txt", FILE_OPEN_CREATE_NEW, nullptr, nullptr, 0), 0u);
  EXPECT_EQ(f->SetAttributes(ZK_ATTR_READONLY | ZK_ATTR_ARCHIVE), 0u);
  EXPECT_TRUE(Writable(A + "/n.txt"));
  u32 attributes = 0;
  EXPECT_EQ(f->GetAttributes(&attributes), 0u);
  EXPECT_EQ(attributes, ZK_ATTR_READONLY | ZK_ATTR_ARCHIVE);
  EXPECT_EQ(zkFileClose(f, 0, nullptr), 0u);
  EXPECT_FALSE(Writable(A + "/n.txt"));
}

TEST_F(FileBaseTest, WindowsClassRefusals) {
  Put(A + "/f.txt", "abc");
  FILE_BASE* f = nullptr;
  EXPECT_EQ(zkFileOpen(&f, "X:\\f.txt", FILE_OPEN_CREATE_APPEND, nullptr, nullptr, 0), 4u);
  EXPECT_EQ(zkFileOpen(&f, "X:\\f.txt", FILE_OPEN_READ | 0x2000, nullptr, nullptr, 0), 4u);
  EXPECT_EQ(zkFileOpen(&f, "X:\\f.txt", FILE_OPEN_CREATE_NEW, nullptr, nullptr, 0), 300u);
  EXPECT_EQ(zkFileOpen(&f, "X:\\none.txt", FILE_OPEN_READ, nullptr, nullptr, 0), 504u);
  EXPECT_EQ(zkFileOpen(&f, "X:\\nodir\\none.txt", FILE_OPEN_READ, nullptr, nullptr, 0), 503u);
  EXPECT_EQ(f, nullptr);
  ASSERT_EQ(zkFileOpen(&f, "X:\\f.txt", FILE_OPEN_READ, nullptr, nullptr, 0), 0u);
  u32 put = 0;
  EXPECT_EQ(zkFileWrite(f, "x", 1, &put), 4u);    // read-only open
  EXPECT_EQ(zkFileSeek(f, 0, 1, FILE_SEEK_BEGIN), 308u);
  EXPECT_EQ(zkFileSeek(f, 0, 0, 0x12345), 4u);
  EXPECT_EQ(zkFileSeek(f, 1, 0, FILE_SEEK_BEGIN), 0u);
  u64 pos = 0, size = 0;
  EXPECT_EQ(zkFileGetPosition(f, &pos), 0u);
  EXPECT_EQ(pos, 1u);
  EXPECT_EQ(zkFileGetSize(f, &size), 0u);
  EXPECT_EQ(size, 3u);
  char buf[8];
  u32 got = 0;
  EXPECT_EQ(zkFileRead(f, buf, sizeof buf, &got), 0u);   // short at the end
  EXPECT_EQ(std::string(buf, got), "bc");
  EXPECT_EQ(zkFileRead(f, buf, sizeof buf, &got), 0u);
  EXPECT_EQ(got, 0u);
  EXPECT_EQ(zkFileClose(f, 0, nullptr), 0u);
  // Append opens at the end.
  ASSERT_EQ(zkFileOpen(&f, "X:\\f.txt", FILE_OPEN_APPEND, nullptr, nullptr, 0), 0u);
  EXPECT_EQ(zkFileGetPosition(f, &pos), 0u);
  EXPECT_EQ(pos, 3u);
  EXPECT_EQ(zkFileWrite(f, "d", 1, &put), 0u);
  EXPECT_EQ(zkFileClose(f, 0, nullptr), 0u);
  EXPECT_EQ(Get(A + "/f.txt"), "abcd");
  // A search for a partition-number path has no letter.
  WIN32_FILE w;
  FILE_FIND_INFO info;
  EXPECT_EQ(w.FSFindFirst("1:\\*", &info, 0xFFFFFFFF), 320u);
}

TEST_F(FileBaseTest, TimesAndSearches) {
  Put(A + "/t.txt", "t");
  FILETIME ft;
  u64 when = 0x01D0000000000000ULL;
  ft.dwLowDateTime = static_cast<DWORD>(when);
  ft.dwHighDateTime = static_cast<DWORD>(when >> 32);
  (void)ft;
  EXPECT_EQ(zkFileSetDateTime("X:\\t.txt", nullptr, ~0u, ~0u, static_cast<u32>(when),
                              static_cast<u32>(when >> 32), static_cast<u32>(when),
                              static_cast<u32>(when >> 32), ~0u, ~0u, 0),
            0u);
  u64 c = 0, la = 0, m = 0, fourth = 0;
  EXPECT_EQ(zkFileGetDateTime("X:\\t.txt", nullptr, &c, &la, &m, &fourth, 0), 0u);
  EXPECT_EQ(m, when);
  EXPECT_EQ(la, when);
  EXPECT_NE(c, 0u);
  EXPECT_EQ(fourth, ~0ULL);

  Mkdir(A + "/s");
  Put(A + "/s/one.txt", "1");
  Put(A + "/s/two.dat", "22");
  Mkdir(A + "/s/sub");
  FILE_BASE* search = nullptr;
  FILE_FIND_INFO info;
  ASSERT_EQ(zkFileFindFirst("X:\\s\\*.*", nullptr, &search, &info, 0, 0xFFFFFFFF), 0u);
  std::vector<std::string> names;
  ZKSTATUS ret = 0;
  do {
    names.push_back(std::string(info.name) + ((info.attributes & ZK_ATTR_DIRECTORY) ? "/" : "") +
                    std::to_string(info.size));
  } while ((ret = zkFileFindNext(search, &info)) == 0);
  EXPECT_EQ(ret, 19u);
  zkFileFindClose(&search);
  EXPECT_EQ(search, nullptr);
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"one.txt1", "sub/0", "two.dat2"}));
  EXPECT_EQ(zkFileFindFirst("X:\\s\\*.txt", nullptr, &search, &info, 0, 0xFFFFFFFF), 0u);
  EXPECT_STREQ(info.name, "one.txt");
  zkFileFindClose(&search);
  EXPECT_EQ(zkFileFindFirst("X:\\s\\one.txt\\*", nullptr, &search, &info, 0, 0), 317u);
  EXPECT_EQ(zkFileFindFirst("X:\\s\\\\*", nullptr, &search, &info, 0, 0), 4u);
  EXPECT_EQ(zkFileFindFirst("nowhere", nullptr, &search, &info, 0, 0) != 0u, true);
  EXPECT_EQ(search, nullptr);
  // A drive root gets "*".
  ASSERT_EQ(zkFileFindFirst("Y:\\", nullptr, &search, &info, 0, 0), 504u);  // empty root
  Put(B + "/r", "r");
  ASSERT_EQ(zkFileFindFirst("Y:\\", nullptr, &search, &info, 0, 0), 0u);
  EXPECT_STREQ(info.name, "r");
  zkFileFindClose(&search);
}

TEST_F(FileBaseTest, PathOperations) {
  Put(A + "/a.txt", "a");
  Put(A + "/b.txt", "b");
  EXPECT_EQ(zkFileRename("X:\\a.txt", nullptr, "X:\\a.txt", 0, 0, nullptr), 300u);
  // Host names keep case apart: a change of case only is a rename.
  EXPECT_EQ(zkFileRename("X:\\a.txt", nullptr, "X:\\A.TXT", 0, 0, nullptr), 0u);
  EXPECT_EQ(Get(A + "/A.TXT"), "a");
  EXPECT_FALSE(Exists(A + "/a.txt"));
  EXPECT_EQ(zkFileRename("X:\\A.TXT", nullptr, "X:\\a.txt", 0, 0, nullptr), 0u);
  EXPECT_EQ(zkFileRename("X:\\a.txt", nullptr, "X:\\b.txt", 0, 0, nullptr), 300u);
  EXPECT_EQ(Get(A + "/b.txt"), "b");   // never replaced
  EXPECT_EQ(zkFileRename("X:\\a.txt", nullptr, "X:\\c.txt", 0, 0, nullptr), 0u);
  EXPECT_EQ(Get(A + "/c.txt"), "a");
  EXPECT_FALSE(Exists(A + "/a.txt"));
  EXPECT_EQ(zkFileCreateDirectory("X:\\", nullptr, 0), 300u);
  EXPECT_EQ(zkFileCreateDirectory("\\", nullptr, 0), 300u);
  EXPECT_EQ(zkFileCreateDirectory("X:\\d", nullptr, 0), 0u);
  EXPECT_EQ(zkFileCreateDirectory("X:\\d", nullptr, 0), 300u);
  EXPECT_EQ(zkFileIsDirectory("X:\\d", nullptr, 0), 0u);
  EXPECT_EQ(zkFileIsDirectory("X:\\c.txt", nullptr, 0), 317u);
  EXPECT_EQ(zkFileIsDirectory("X:\\zz", nullptr, 0), 504u);
  Put(A + "/d/in", "");
  EXPECT_EQ(zkFileRemoveDirectory("X:\\d", nullptr, 0), 314u);
  EXPECT_EQ(zkFileRemoveDirectory("X:\\c.txt", nullptr, 0), 317u);
  ASSERT_EQ(unlink((A + "/d/in").c_str()), 0);
  EXPECT_EQ(zkFileRemoveDirectory("X:\\d", nullptr, 0), 0u);
  EXPECT_FALSE(Exists(A + "/d"));
  char shortName[14] = "junk";
  EXPECT_EQ(zkFileGetShortName("X:\\c.txt", nullptr, shortName, 0), 0u);
  EXPECT_STREQ(shortName, "");   // the host keeps no 8.3 names
  EXPECT_EQ(zkFileGetShortName("X:\\c.txt", nullptr, nullptr, 0), 4u);
}

}  // namespace

namespace {

TEST_F(FileBaseTest, WhichDrivesWindowsServes) {
  ENGINE_STATE saved = g_EngineState;
  g_EngineState = ENGINE_STOPPED;
  EXPECT_EQ(IsOsVisible("Q:\\x", nullptr), 1u);   // before the engine is fully started
  EXPECT_EQ(IsOsVisible("\\x", nullptr), 0u);     // no letter at all
  g_EngineState = ENGINE_INITIALISED;
  EXPECT_EQ(IsOsVisible("Q:\\x", nullptr), 0u);   // an unknown letter
  EXPECT_EQ(IsOsVisible("X:\\x", nullptr), 1u);   // a host directory: a network drive
  EXPECT_EQ(IsOsVisible("a:\\x", nullptr), 1u);
  EXPECT_EQ(IsOsVisible("B:\\x", nullptr), 1u);
  FILE_BASE* f = nullptr;
  EXPECT_EQ(InitFileAccess(&f, "Q:\\x", FILE_INIT_ONLY, nullptr, nullptr, 0, nullptr), 321u);
  g_EngineState = saved;
}

}  // namespace

namespace {

TEST_F(FileBaseTest, FilesOfFourGibibytesAreRefused) {
  // A sparse file: no data blocks are written.
  std::string big = A + "/big.bin";
  zktest::RunOk("truncate -s 4G " + zktest::Quote(big));
  FILE_BASE* f = nullptr;
  ASSERT_EQ(zkFileOpen(&f, "X:\\big.bin", FILE_OPEN_READ, nullptr, nullptr, 0), 0u);
  u64 size = 1;
  EXPECT_EQ(zkFileGetSize(f, &size), 330u);
  EXPECT_EQ(size, 0u);
  EXPECT_EQ(f->Size(&size), 330u);
  EXPECT_EQ(size, ~0ULL);
  EXPECT_EQ(zkFileClose(f, 0, nullptr), 0u);
  // Neither the copy nor the whole-file cache takes it.
  EXPECT_EQ(zkFileCopy("X:\\big.bin", nullptr, "Y:\\big.bin", nullptr, 0, 0, 0, nullptr), 330u);
  EXPECT_FALSE(Exists(B + "/big.bin"));
  EXPECT_EQ(zkFileOpen(&f, "X:\\big.bin", FILE_OPEN_READ, nullptr, nullptr, 1024), 330u);
}

}  // namespace
