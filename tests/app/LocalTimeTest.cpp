// File times in zones with daylight saving, end to end: zkaccess typed in bash under
// TZ=America/New_York and TZ=Australia/Sydney, with a July and a December time, over
// a disk with ext3 (1), FAT16 (2) and NTFS (3). Whatever the season of the clock, a
// copy keeps each time to the second in every direction, and a listing shows what
// the peers show: ls for host files, mtools (FAT keeps local time), ntfs-3g's tools
// and debugfs (UNIX seconds) for the volumes.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <regex>
#include <string>
#include <vector>

#include "AppRun.h"
#include "tests/support/TestSupport.h"

using zktest::Quote;

namespace {

constexpr std::uint64_t kExtStart = 2048, kExtSects = 16384;
constexpr std::uint64_t kFatStart = 20480, kFatSects = 32768;
constexpr std::uint64_t kNtfsStart = 55296, kNtfsSects = 20480;

const char* const kZones[] = {"America/New_York", "Australia/Sydney"};

// Local wall times in the two seasons; even seconds, which FAT keeps.
struct Season {
  const char* file;     // host and volume name
  const char* wall;     // as touch -d and date -d take it
  const char* typed;    // the same for zkaccess -touch
  const char* listed;   // the same as -list shows it
  const char* mdir;     // the same as mdir shows it (to the minute)
};
const Season kSeasons[] = {
    {"July file.txt", "2001-07-03 14:05:06", "200107031405.06", "2001/07/03 14:05:06", "2001-07-03  14:05"},
    {"December file.txt", "2001-12-03 14:05:06", "200112031405.06", "2001/12/03 14:05:06", "2001-12-03  14:05"},
};

using apptest::Contains;

std::string Chomp(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

bool Tools() {
  for (const char* tool : {"mke2fs", "debugfs", "mkfs.fat", "mdir", "mkntfs", "ntfsinfo", "ntfsls", "date", "touch"})
    if (!zktest::RequireTool(tool)) return false;
  return true;
}

// UNIX seconds of a local wall time in a zone, as GNU date reads it.
long long WallSeconds(const char* zone, const std::string& wall) {
  return std::atoll(zktest::RunOk("TZ=" + Quote(zone) + " date -d " + Quote(wall) + " +%s").output.c_str());
}

long long HostMtime(const std::string& path) {
  return std::atoll(zktest::RunOk("stat -c %Y " + Quote(path)).output.c_str());
}

struct TimeDisk {
  zktest::TempDir dir;
  std::string image = dir.File("time disk.img");
  bool ok = false;

  TimeDisk() {
    ok = zktest::MakeImage(image, (kNtfsStart + kNtfsSects + 2048) * 512,
                           "label: dos\n" + std::to_string(kExtStart) + "," + std::to_string(kExtSects) + ",83\n" +
                               std::to_string(kFatStart) + "," + std::to_string(kFatSects) + ",6\n" +
                               std::to_string(kNtfsStart) + "," + std::to_string(kNtfsSects) + ",7\n") &&
         zktest::MkfsExt(image, kExtStart, kExtSects, "-t ext3 -b 1024 -O ^ext_attr,^resize_inode,^dir_index") &&
         zktest::MkfsFat(image, kFatStart, kFatSects, "-F 16") &&
         zktest::MkfsNtfs(image, kNtfsStart, kNtfsSects, "-L data");
  }
  std::string Host(const std::string& name) const { return dir.File(name); }
  // zkaccess as typed in bash in a zone: every word quoted, the output through a pipe.
  zktest::RunResult Typed(const char* zone, const std::vector<std::string>& words) {
    std::string line = "cd " + Quote(dir.path()) + " && TZ=" + Quote(zone) + " ZK_DISKS=" + Quote(image) +
                       " ZK_STATE=" + Quote(dir.File("state")) + " " + Quote(apptest::AppPath());
    for (const auto& w : words) line.append(" ").append(Quote(w));
    return zktest::Run("bash -o pipefail -c " + Quote(line + " | cat") + " 2>&1");
  }
  std::string Cut(std::uint64_t start, std::uint64_t sects, const std::string& name) {
    const std::string out = dir.File(name);
    zktest::CutPartition(image, start, sects, out);
    return out;
  }
  // mdir's root listing: the DOS words as they stand, local time.
  std::string FatDir() {
    return zktest::Run("MTOOLS_SKIP_CHECK=1 mdir -i " + zktest::MtoolsImage(image, kFatStart) + " ::/ 2>&1")
        .output;
  }
  // debugfs's modification time of an ext3 file: the inode's UNIX seconds.
  long long ExtMtime(const std::string& name) {
    const std::string p = Cut(kExtStart, kExtSects, "ext.img");
    const std::string out =
        zktest::Run("debugfs -R " + Quote("stat \"/" + name + "\"") + " " + Quote(p) + " 2>/dev/null").output;
    std::smatch m;
    if (!std::regex_search(out, m, std::regex("mtime: 0x([0-9a-f]+)"))) return -1;
    return std::stoll(m[1].str(), nullptr, 16);
  }
  // ntfsinfo's modification time of an NTFS file ("Tue Jul  3 18:05:06 2001 UTC"), as seconds.
  long long NtfsMtime(const std::string& name) {
    const std::string p = Cut(kNtfsStart, kNtfsSects, "ntfs.img");
    const std::string out = zktest::Run("ntfsinfo -F " + Quote("/" + name) + " " + Quote(p) + " 2>/dev/null").output;
    std::smatch m;
    if (!std::regex_search(out, m, std::regex("File Altered Time:\\s*([^\\n]+)"))) return -1;
    return std::atoll(zktest::Run("date -d " + Quote(m[1].str()) + " +%s").output.c_str());
  }
  // ntfsls's long listing in a zone: its local time of each file, to the minute.
  std::string NtfsList(const char* zone) {
    const std::string p = Cut(kNtfsStart, kNtfsSects, "ntfs.img");
    return zktest::Run("TZ=" + Quote(zone) + " ntfsls -l " + Quote(p) + " 2>&1").output;
  }
};

// The time column of the listing row that ends with the name.
std::string ListedTime(const std::string& listing, const std::string& name) {
  for (const std::string& line : apptest::Lines(listing))
    if (line.size() > name.size() && line.compare(line.size() - name.size(), name.size(), name) == 0)
      return line.substr(0, 19);
  return "<no row for " + name + ">";
}

// ntfsls -l writes "Jul  3 14:05 2001" for a wall time "2001-07-03 14:05:06".
std::string NtfslsTime(const char* zone, const std::string& wall) {
  return Chomp(zktest::RunOk("TZ=" + Quote(zone) + " LC_ALL=C date -d " + Quote(wall) + " '+%b %e %H:%M %Y'").output);
}

// The volume's own tool reads the time as want (UNIX seconds); FAT's words to the minute.
void CheckPeer(TimeDisk& disk, int volume, const Season& s, long long want) {
  if (volume == 1) {
    EXPECT_EQ(disk.ExtMtime(s.file), want);
  } else if (volume == 2) {
    const std::string dir = disk.FatDir();
    EXPECT_TRUE(Contains(dir, std::string(s.mdir) + "  " + s.file)) << dir;
  } else {
    EXPECT_EQ(disk.NtfsMtime(s.file), want);
  }
}

TEST(LocalTime, CopyKeepsEachTimeInEveryDirection) {
  if (!Tools()) GTEST_SKIP() << "mke2fs, debugfs, mtools, ntfs-3g's tools needed";
  for (const char* zone : kZones) {
    SCOPED_TRACE(zone);
    TimeDisk disk;
    ASSERT_TRUE(disk.ok);
    zktest::RunOk("mkdir -p " + Quote(disk.Host("in dir")));
    for (const Season& s : kSeasons) {
      const std::string host = disk.Host("in dir/" + std::string(s.file));
      apptest::WriteFile(host, s.wall);
      zktest::RunOk("TZ=" + Quote(zone) + " touch -d " + Quote(s.wall) + " " + Quote(host));
      ASSERT_EQ(HostMtime(host), WallSeconds(zone, s.wall));
    }
    for (int v = 1; v <= 3; ++v) {
      const std::string volume = std::to_string(v) + ":\\";
      for (const Season& s : kSeasons) {
        const auto in = disk.Typed(zone, {"-copy", "in dir/" + std::string(s.file), volume});
        ASSERT_EQ(in.status, 0) << in.output;
      }
      const std::string back = "back " + std::to_string(v);
      zktest::RunOk("mkdir -p " + Quote(disk.Host(back)));
      for (const Season& s : kSeasons) {
        SCOPED_TRACE(volume + s.file);
        const long long want = WallSeconds(zone, s.wall);
        CheckPeer(disk, v, s, want);
        const auto out = disk.Typed(zone, {"-copy", volume + s.file, back + "/"});
        ASSERT_EQ(out.status, 0) << out.output;
        EXPECT_EQ(HostMtime(disk.Host(back + "/" + s.file)), want);
      }
    }
  }
}

TEST(LocalTime, TouchThenListShowsWhatThePeersShow) {
  if (!Tools()) GTEST_SKIP() << "mke2fs, debugfs, mtools, ntfs-3g's tools needed";
  for (const char* zone : kZones) {
    SCOPED_TRACE(zone);
    TimeDisk disk;
    ASSERT_TRUE(disk.ok);
    for (const Season& s : kSeasons) apptest::WriteFile(disk.Host(s.file), "now");
    for (int v = 1; v <= 3; ++v) {
      const std::string volume = std::to_string(v) + ":\\";
      for (const Season& s : kSeasons) {
        ASSERT_EQ(disk.Typed(zone, {"-copy", s.file, volume}).status, 0);
        const auto touched = disk.Typed(zone, {"-touch", s.typed, volume + s.file});
        ASSERT_EQ(touched.status, 0) << touched.output;
      }
      const auto listed = disk.Typed(zone, {"-list", volume});
      ASSERT_EQ(listed.status, 0) << listed.output;
      for (const Season& s : kSeasons) {
        SCOPED_TRACE(volume + s.file);
        EXPECT_EQ(ListedTime(listed.output, "\\" + std::string(s.file)), s.listed) << listed.output;
        const long long want = WallSeconds(zone, s.wall);
        CheckPeer(disk, v, s, want);
        if (v == 3) {
          const std::string ls = disk.NtfsList(zone);
          EXPECT_TRUE(Contains(ls, NtfslsTime(zone, s.wall) + " " + s.file)) << ls;
        }
      }
    }
  }
}

// A host file's time in the listing is the one ls shows.
TEST(LocalTime, HostListingShowsWhatLsShows) {
  if (!Tools()) GTEST_SKIP() << "date and touch needed";
  for (const char* zone : kZones) {
    SCOPED_TRACE(zone);
    TimeDisk disk;
    zktest::RunOk("mkdir -p " + Quote(disk.Host("host dir")));
    for (const Season& s : kSeasons) {
      const std::string host = disk.Host("host dir/" + std::string(s.file));
      apptest::WriteFile(host, "x");
      zktest::RunOk("TZ=" + Quote(zone) + " touch -d " + Quote(s.wall) + " " + Quote(host));
    }
    const auto listed = disk.Typed(zone, {"-list", "host dir/"});
    ASSERT_EQ(listed.status, 0) << listed.output;
    for (const Season& s : kSeasons) {
      SCOPED_TRACE(s.file);
      // "2001-07-03 14:05:06.000000000 -0400 July file.txt" -> "2001/07/03 14:05:06"
      std::string ls = zktest::RunOk("cd " + Quote(disk.Host("host dir")) + " && TZ=" + Quote(zone) +
                                     " ls -l --time-style=full-iso " + Quote(s.file) + " | awk '{print $6\" \"$7}'")
                           .output.substr(0, 19);
      for (char& c : ls)
        if (c == '-') c = '/';
      EXPECT_EQ(ListedTime(listed.output, "/" + std::string(s.file)), ls) << listed.output;
      EXPECT_EQ(ls, s.listed);
    }
  }
}

// A wall time that the clock skips in spring names no instant: refused with 4, as GNU
// touch refuses it, and the file keeps its time; a repeated autumn hour exists and is
// taken. On the host and on FAT, whose own tools read the time back.
TEST(LocalTime, TouchRefusesATimeTheClockSkips) {
  if (!Tools()) GTEST_SKIP() << "mtools, date and touch needed";
  struct Case {
    const char* zone;
    const char* typed;   // as -touch and touch -t take it
    const char* wall;    // the local time it names, to the minute, as date +%F\ %R shows it
    bool exists;
  };
  const Case cases[] = {
      {"America/New_York", "202303120230", "2023-03-12 02:30", false},
      {"America/New_York", "202303120159", "2023-03-12 01:59", true},
      {"America/New_York", "202303120300", "2023-03-12 03:00", true},
      {"America/New_York", "202311050130", "2023-11-05 01:30", true},   // twice
      {"Australia/Sydney", "202310010215", "2023-10-01 02:15", false},
      {"Australia/Sydney", "202304020230", "2023-04-02 02:30", true},   // twice
  };
  TimeDisk disk;
  ASSERT_TRUE(disk.ok);
  apptest::WriteFile(disk.Host("f.txt"), "f");
  ASSERT_EQ(disk.Typed("UTC", {"-copy", "f.txt", "2:\\"}).status, 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.zone) + " " + c.typed);
    // GNU touch is the oracle of which wall times exist.
    const auto gnu = zktest::Run("TZ=" + Quote(c.zone) + " touch -t " + c.typed + " " + Quote(disk.Host("g.txt")));
    EXPECT_EQ(gnu.status == 0, c.exists) << gnu.output;
    zktest::RunOk("touch -d @1000000000 " + Quote(disk.Host("f.txt")));
    const std::string fatBefore = disk.FatDir();
    for (const std::string& target : {std::string("f.txt"), std::string("2:\\f.txt")}) {
      SCOPED_TRACE(target);
      const auto r = disk.Typed(c.zone, {"-touch", c.typed, target});
      if (!c.exists) {
        EXPECT_EQ(r.status, 4) << r.output;
        std::string listed = std::string(c.wall) + ":00";   // as -list writes it
        for (char& ch : listed)
          if (ch == '-') ch = '/';
        EXPECT_TRUE(Contains(r.output, "Error 4: Invalid time for touch command: " + listed +
                                           " does not exist in the local time zone"))
            << r.output;
        continue;
      }
      EXPECT_EQ(r.status, 0) << r.output;
    }
    if (!c.exists) {
      EXPECT_EQ(HostMtime(disk.Host("f.txt")), 1000000000);
      EXPECT_EQ(disk.FatDir(), fatBefore);
      continue;
    }
    // The instant kept shows the wall time typed, in the zone (one of the two in a
    // repeated hour).
    const std::string shown =
        zktest::RunOk("TZ=" + Quote(c.zone) + " date -d @" + std::to_string(HostMtime(disk.Host("f.txt"))) + " '+%F %R'")
            .output;
    EXPECT_EQ(Chomp(shown), c.wall);
    // mdir writes the hour without its leading zero: "2023-03-12   1:59".
    const std::string wall = c.wall;
    const std::string mdir = wall.substr(0, 10) + "  " + (wall[11] == '0' ? " " + wall.substr(12) : wall.substr(11));
    EXPECT_TRUE(Contains(disk.FatDir(), mdir + "  f.txt")) << disk.FatDir();
  }
}

// A directory made on FAT now carries the local time of the clock, as mdir shows it.
TEST(LocalTime, FatStampsTheClocksLocalTime) {
  if (!Tools()) GTEST_SKIP() << "mtools needed";
  for (const char* zone : kZones) {
    SCOPED_TRACE(zone);
    TimeDisk disk;
    ASSERT_TRUE(disk.ok);
    const long long before = std::atoll(zktest::RunOk("date +%s").output.c_str());
    const auto made = disk.Typed(zone, {"-mkdir", "2:\\new dir"});
    ASSERT_EQ(made.status, 0) << made.output;
    const long long after = std::atoll(zktest::RunOk("date +%s").output.c_str());
    const std::string listing = disk.FatDir();
    std::smatch m;
    ASSERT_TRUE(std::regex_search(listing, m, std::regex("<DIR> +([0-9-]+) +([0-9:]+) +new dir"))) << listing;
    const long long stamped = WallSeconds(zone, m[1].str() + " " + m[2].str());
    // mdir shows minutes: the stamp lies in the minute of the run.
    EXPECT_GE(stamped, before - before % 60 - 60) << listing;
    EXPECT_LE(stamped, after) << listing;
  }
}

}  // namespace
