/*
 * Checks how environment variables become the platform's configuration, and pins the exact text of
 * the message for each bad value tried. A test builds its files in a temporary directory, sets
 * variables on a PlatformEnv and calls Apply, which returns "" for success or the message;
 * GetConfig and the path functions then show the result, so they come after Apply. The tables
 * write the directory as "$T", and Expand fills it into both the setting and the expected message.
 * The last tests cover translation between host and Windows paths and the choice of the state
 * directory.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "PlatformEnv.h"
#include "TestSupport.h"
#include "platform/Platform.h"

namespace {

// One ZK_DISKS value and the result of applying it. Both strings go through Expand before use;
// name serves only to label a failure.
struct Case {
  const char* name;
  std::string disks;     // "$T" stands for the temp directory
  std::string expected;  // message, "" for good
};

// Replaces every "$T" in s, which is a copy, so the table stays as written. With dir "/tmp/q",
// "$T/a.img:$T/b.img,ro" becomes "/tmp/q/a.img:/tmp/q/b.img,ro". The search restarts at the front
// after each replacement, so dir must not contain "$T" itself.
std::string Expand(std::string s, const std::string& dir) {
  for (auto pos = s.find("$T"); pos != std::string::npos; pos = s.find("$T"))
    s.replace(pos, 2, dir);
  return s;
}

TEST(PlatformConfig, DiskListGoodAndBad) {
  zktest::TempDir t;
  const std::string T = RealDir(t.path());
  auto F = [&](const std::string& n) { return T + "/" + n; };
  ASSERT_TRUE(zktest::MakeImage(F("a.img"), 4 << 20, ""));
  ASSERT_TRUE(zktest::MakeImage(F("b.img"), 2 << 20, ""));
  ASSERT_TRUE(zktest::WriteFile(F("empty.img"), ""));
  // 1000 bytes is one sector and 488 bytes over, so the size check has a remainder to find.
  ASSERT_TRUE(zktest::WriteFile(F("odd.img"), std::string(1000, 'x')));
  ASSERT_EQ(mkfifo(F("pipe").c_str(), 0600), 0);
  // The directory has to exist for "$T/sub/../a.img" to resolve to a.img.
  ASSERT_EQ(mkdir(F("sub").c_str(), 0700), 0);
  ASSERT_EQ(symlink(F("a.img").c_str(), F("link.img").c_str()), 0);
  // A hard link has no target to follow, so comparing resolved paths would not show that it is
  // a.img.
  ASSERT_EQ(link(F("a.img").c_str(), F("hard.img").c_str()), 0);
  // In the duplicate cases the later entry is refused and the message names the earlier one,
  // whichever of them is the link. For the hard link the two stand at entries 1 and 3, so
  // comparing neighbours would not be enough.
  const Case cases[] = {
      {"two good", "$T/a.img:$T/b.img,ro", ""},
      {"missing", "$T/x.img", "ZK_DISKS: cannot open $T/x.img: No such file or directory"},
      {"directory", "$T", "ZK_DISKS: cannot use $T: Is a directory"},
      {"empty file", "$T/empty.img", "ZK_DISKS: cannot use $T/empty.img: the image is empty"},
      {"odd size", "$T/odd.img",
       "ZK_DISKS: cannot use $T/odd.img: its size (1000 bytes) is not a whole number of "
       "512-byte sectors"},
      {"bad option", "$T/a.img,rw", "ZK_DISKS: bad entry \"$T/a.img,rw\": expected path or path,ro"},
      {"empty entry", "$T/a.img::$T/b.img", "ZK_DISKS: entry 2 has no path"},
      {"char device", "/dev/null",
       "ZK_DISKS: cannot use /dev/null: not an image file or a block device"},
      // Opening a pipe waits for a writer: refused before it is opened.
      {"named pipe", "$T/pipe", "ZK_DISKS: cannot use $T/pipe: not an image file or a block device"},
      // One image twice would be two disks, each writing over the other's changes.
      {"same file twice", "$T/a.img:$T/a.img",
       "ZK_DISKS: cannot use $T/a.img: it is the same disk as $T/a.img"},
      {"second path", "$T/a.img:$T/sub/../a.img",
       "ZK_DISKS: cannot use $T/sub/../a.img: it is the same disk as $T/a.img"},
      {"symbolic link", "$T/link.img:$T/a.img",
       "ZK_DISKS: cannot use $T/a.img: it is the same disk as $T/link.img"},
      {"hard link", "$T/hard.img:$T/b.img:$T/a.img",
       "ZK_DISKS: cannot use $T/a.img: it is the same disk as $T/hard.img"},
  };
  for (const auto& c : cases) {
    PlatformEnv env;
    env.Set("ZK_STATE", F("state")).Set("ZK_DISKS", Expand(c.disks, T));
    EXPECT_EQ(env.Apply(), Expand(c.expected, T)) << c.name;
    // These checks fit the single good row, "two good": a.img writable at 4 MiB, then b.img
    // read-only at 2 MiB. Another good row would have to give the same list.
    if (c.expected.empty()) {
      const auto& disks = platform::GetConfig().disks;
      ASSERT_EQ(disks.size(), 2u);
      EXPECT_FALSE(disks[0].readOnly);
      EXPECT_TRUE(disks[1].readOnly);
      EXPECT_EQ(disks[0].sizeBytes, 4u << 20);
      EXPECT_EQ(disks[1].sizeBytes, 2u << 20);
    } else {
      // A bad entry serves no disk at all, so numbers never shift.
      EXPECT_TRUE(platform::GetConfig().disks.empty()) << c.name;
    }
  }
  // A second name that only reads writes over nothing.
  PlatformEnv env;
  env.Set("ZK_STATE", F("state")).Set("ZK_DISKS", F("a.img") + ":" + F("link.img") + ",ro");
  EXPECT_EQ(env.Apply(), "");
  EXPECT_EQ(platform::GetConfig().disks.size(), 2u);
  // Every name of one image leads to its first: by path, link or hard link, and
  // whichever name is the writable one.
  env.Set("ZK_DISKS", F("b.img") + ",ro:" + F("link.img") + ",ro:" + F("a.img") + ":" +
                          F("hard.img") + ",ro:" + F("b.img"));
  ASSERT_EQ(env.Apply(), "");
  // Indexed by disk number: b.img is 0 and 4, while link.img, a.img and hard.img are 1, 2 and 3.
  // Disk 2 is the writable one and still leads to 1, the first name listed.
  const u32 first[] = {0, 1, 1, 1, 0};
  for (u32 n = 0; n < 5; ++n) EXPECT_EQ(platform::FirstNameOfDisk(n), first[n]) << n;
  // A number outside the list comes back unchanged.
  EXPECT_EQ(platform::FirstNameOfDisk(7), 7u);
}

TEST(PlatformConfig, UnwritableImageNeedsRo) {
  // Root passes the permission check whatever the mode bits say, so the chmod below would refuse
  // nothing.
  if (geteuid() == 0) GTEST_SKIP() << "root can write any file";
  zktest::TempDir t;
  const std::string T = RealDir(t.path());
  auto F = [&](const std::string& n) { return T + "/" + n; };
  ASSERT_TRUE(zktest::MakeImage(F("a.img"), 1 << 20, ""));
  ASSERT_EQ(chmod(F("a.img").c_str(), 0444), 0);
  PlatformEnv env;
  env.Set("ZK_STATE", F("state")).Set("ZK_DISKS", F("a.img"));
  EXPECT_EQ(env.Apply(), "ZK_DISKS: cannot open " + F("a.img") +
                             " for writing: Permission denied (add ,ro to use it read-only)");
  env.Set("ZK_DISKS", F("a.img") + ",ro");
  EXPECT_EQ(env.Apply(), "");
}

TEST(PlatformConfig, DrivesStateWinverAndFaults) {
  zktest::TempDir t;
  const std::string T = RealDir(t.path());
  auto F = [&](const std::string& n) { return T + "/" + n; };
  ASSERT_TRUE(zktest::WriteFile(F("file"), "x"));
  mkdir(F("d").c_str(), 0755);
  struct Row {
    const char* var;
    std::string value;
    std::string expected;
  };
  // Some rows fix less obvious rules: drive letters and version names ignore case, fault items may
  // be split by a comma or a blank, and #K goes with write alone, counts from 1 and may follow a
  // range.
  const Row rows[] = {
      {"ZK_DRIVES", "Y=$T/d", ""},
      {"ZK_DRIVES", "Y", "ZK_DRIVES: bad entry \"Y\": expected X=/dir"},
      {"ZK_DRIVES", "1=/tmp", "ZK_DRIVES: bad entry \"1=/tmp\": expected X=/dir"},
      {"ZK_DRIVES", "Y=rel", "ZK_DRIVES: bad entry \"Y=rel\": the directory must be an absolute path"},
      {"ZK_DRIVES", "Y=$T/none", "ZK_DRIVES: cannot use Y=$T/none: No such file or directory"},
      {"ZK_DRIVES", "Y=$T/file", "ZK_DRIVES: cannot use Y=$T/file: Not a directory"},
      {"ZK_DRIVES", "Y=$T:y=$T/d", "ZK_DRIVES: drive Y: is given twice"},
      {"ZK_STATE", "$T/file", "ZK_STATE: cannot use $T/file: Not a directory"},
      {"ZK_WINVER", "95", "ZK_WINVER: unknown version \"95\" (use nt4, 2000, xp, 2003, vista or 7)"},
      {"ZK_WINVER", "Vista", ""},
      {"ZK_FAULTS", "read@0:5, writes@0:3 rw@0:10-20", ""},
      {"ZK_FAULTS", "read@0",
       "ZK_FAULTS: bad item \"read@0\": expected read@D:S, write@D:S, rw@D:S (S or S-E), write@D:S#K or writes@D:N"},
      {"ZK_FAULTS", "rw@0:9-3",
       "ZK_FAULTS: bad item \"rw@0:9-3\": expected read@D:S, write@D:S, rw@D:S (S or S-E), write@D:S#K or writes@D:N"},
      {"ZK_FAULTS", "boom@0:1",
       "ZK_FAULTS: bad item \"boom@0:1\": expected read@D:S, write@D:S, rw@D:S (S or S-E), write@D:S#K or writes@D:N"},
      {"ZK_FAULTS", "write@0:7#2, write@0:3-4#1", ""},
      {"ZK_FAULTS", "read@0:7#2",
       "ZK_FAULTS: bad item \"read@0:7#2\": expected read@D:S, write@D:S, rw@D:S (S or S-E), write@D:S#K or writes@D:N"},
      {"ZK_FAULTS", "write@0:7#0",
       "ZK_FAULTS: bad item \"write@0:7#0\": expected read@D:S, write@D:S, rw@D:S (S or S-E), write@D:S#K or writes@D:N"},
      {"ZK_FAULTS", "write@0:7#",
       "ZK_FAULTS: bad item \"write@0:7#\": expected read@D:S, write@D:S, rw@D:S (S or S-E), write@D:S#K or writes@D:N"},
      {"ZK_FAULTS", "read@1:1", "ZK_FAULTS: disk 1 is not in ZK_DISKS (1 disks)"},
      {"ZK_DEBUG_OUTPUT", "yes", "ZK_DEBUG_OUTPUT: bad value \"yes\" (use 0 or 1)"},
  };
  ASSERT_TRUE(zktest::MakeImage(F("a.img"), 1 << 20, ""));
  for (const auto& r : rows) {
    PlatformEnv env;
    env.Set("ZK_STATE", F("state")).Set("ZK_DISKS", F("a.img"));
    // Set last, so that a ZK_STATE row replaces the good value from the line above. The single
    // disk is number 0, which is why a fault on disk 1 is refused.
    env.Set(r.var, Expand(r.value, T));
    EXPECT_EQ(env.Apply(), Expand(r.expected, T)) << r.var << "=" << r.value;
  }
}

TEST(PlatformConfig, ParsedValues) {
  zktest::TempDir t;
  const std::string T = RealDir(t.path());
  auto F = [&](const std::string& n) { return T + "/" + n; };
  mkdir(F("d").c_str(), 0755);
  PlatformEnv env;
  env.Set("ZK_STATE", F("state")).Unset("ZK_DISKS");
  // The lower-case letter and the trailing slash are deliberate input: the drive is expected back
  // as 'Y' with the directory without its slash.
  env.Set("ZK_DRIVES", "y=" + F("d") + "/:Z=" + T).Set("ZK_WINVER", "2003");
  env.Set("ZK_FAULTS", "");
  ASSERT_EQ(env.Apply(), "");
  const auto& c = platform::GetConfig();
  ASSERT_EQ(c.drives.size(), 2u);  // Z replaced, Y added
  EXPECT_EQ(c.drives[0].letter, 'Y');
  EXPECT_EQ(c.drives[0].dir, F("d"));
  EXPECT_EQ(c.drives[1].letter, 'Z');
  EXPECT_EQ(c.drives[1].dir, T);
  EXPECT_EQ(c.winver, platform::WinVersion::Server2003);
  EXPECT_EQ(c.stateDir, F("state"));
  EXPECT_TRUE(c.disks.empty());

  std::string win, host;
  // The path lies under both Y (T/d) and Z (T). The deeper directory wins, giving Y:\sub\f.txt and
  // not Z:\d\sub\f.txt; the state directory below is under Z alone.
  ASSERT_TRUE(platform::HostToWindowsPath(F("d") + "/sub/f.txt", win));
  EXPECT_EQ(win, "Y:\\sub\\f.txt");
  ASSERT_TRUE(platform::HostToWindowsPath(F("state"), win));
  EXPECT_EQ(win, "Z:\\state");
  EXPECT_FALSE(platform::HostToWindowsPath("/etc/passwd", win));
  ASSERT_TRUE(platform::WindowsToHostPath("y:\\sub\\f.txt", host));
  EXPECT_EQ(host, F("d") + "/sub/f.txt");
  // A ".." component is refused, as is a letter that no drive has.
  EXPECT_FALSE(platform::WindowsToHostPath("Y:\\..\\x", host));
  EXPECT_FALSE(platform::WindowsToHostPath("Q:\\x", host));
}

TEST(PlatformConfig, StateOutsideEveryDriveIsAnError) {
  zktest::TempDir t;
  const std::string T = RealDir(t.path());
  auto F = [&](const std::string& n) { return T + "/" + n; };
  mkdir(F("d").c_str(), 0755);
  PlatformEnv env;
  // The state directory is a sibling of d, not inside it, so Z: cannot reach it.
  env.Set("ZK_STATE", F("state")).Set("ZK_DRIVES", "Z=" + F("d"));
  EXPECT_EQ(env.Apply(), "ZK_STATE: " + F("state") +
                             " is on no drive letter of ZK_DRIVES (add one that holds it)");
}

TEST(PlatformConfig, DefaultStateDirectory) {
  zktest::TempDir t;
  const std::string T = RealDir(t.path());
    PlatformEnv env;
  env.Unset("ZK_STATE").Set("XDG_STATE_HOME", T);
  ASSERT_EQ(env.Apply(), "");
  EXPECT_EQ(platform::GetConfig().stateDir, T + "/zkaccess");
  // XDG_STATE_HOME has to go for HOME to decide; ZK_STATE is still unset from the first half.
  env.Unset("XDG_STATE_HOME").Set("HOME", T);
  ASSERT_EQ(env.Apply(), "");
  EXPECT_EQ(platform::GetConfig().stateDir, T + "/.local/state/zkaccess");
}

}  // namespace
