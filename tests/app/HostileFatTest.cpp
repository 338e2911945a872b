// The program over FAT volumes damaged in one place: a write by a geometry that
// does not fit is refused with the volume unchanged, the FAT32 backup boot sector
// and FSInfo are written only where they are sound, looping directory chains end
// with the entries before the loop, and the check finds what fsck.fat finds.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "AppRun.h"
#include "TestSupport.h"
#include "disk_Engine.h"
#include "fatcheck_Fixtures.h"

namespace {

using apptest::AppResult;
using zktest::FatCheckVolume;
using zktest::kFatCheckStart;

using apptest::Contains;

size_t Count(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// One volume of the check fixtures (A.BIN, B.BIN, SUB\C.TXT), the program run over
// it and the oracles.
struct Volume {
  zktest::TempDir dir;
  std::string image = dir.File("d.img");
  FatCheckVolume kind{};

  bool Make(const FatCheckVolume& v) {
    kind = v;
    zktest::WriteFile(dir.File("new file.txt"), std::string(7000, 'n'));
    return zktest::MakeFatCheckImage(image, v);
  }
  // The volume as mkfs.fat leaves it, without files.
  bool MakeEmpty(const FatCheckVolume& v) {
    kind = v;
    zktest::WriteFile(dir.File("new file.txt"), std::string(7000, 'n'));
    const std::string script = "label: dos\n" + std::to_string(kFatCheckStart) + "," +
                               std::to_string(v.sectors) + "," + (v.type == 0x0C ? "c" : "6") + "\n";
    return zktest::MakeImage(image, (std::uint64_t{kFatCheckStart} + v.sectors + 2048) * 512, script) &&
           zktest::MkfsFat(image, kFatCheckStart, v.sectors, v.args) && zktest::MarkPreferenceSector(image);
  }
  bool Damage(const std::string& what, const std::string& a = "", const std::string& b = "") {
    return zktest::DamageFat(image, what, a, b);
  }
  // seconds: the run is stopped (status 124) when it takes longer; disk: the
  // ZK_DISKS entry after the image's path (",ro").
  AppResult Run(const std::vector<std::string>& args, int seconds = 120, const std::string& disk = "") {
    setenv("ZK_DISKS", (image + disk).c_str(), 1);
    setenv("ZK_STATE", dir.File("state").c_str(), 1);
    std::vector<std::string> words = {std::to_string(seconds), apptest::AppPath()};
    words.insert(words.end(), args.begin(), args.end());
    AppResult r = apptest::RunAppAs(dir.path(), "/usr/bin/timeout", words);
    unsetenv("ZK_DISKS");
    return r;
  }
  std::string Sectors(std::uint32_t first, std::uint32_t count) const {
    return zktest::ReadSectors(image, kFatCheckStart + first, count);
  }
  std::string Fsck() const { return zktest::FsckFat(image, kFatCheckStart, kind.sectors).output; }
  std::string Tree() const { return zktest::FatTreeDigest(image); }
};

// -F 16 -s 4 -R 4 and the like: room for the damage of each field.
constexpr FatCheckVolume kFat12 = {"FAT12", "-F 12 -s 4", 8000, 0x01};
constexpr FatCheckVolume kFat16 = {"FAT16", "-F 16 -s 4 -R 4", 40000, 0x06};
constexpr FatCheckVolume kFat32 = {"FAT32", "-F 32 -s 1", 70000, 0x0C};

struct FieldCase {
  const FatCheckVolume* volume;
  const char* field;   // OFFSET:WIDTH
  const char* value;
  bool listable;       // the root can still be read
};

TEST(HostileFatGeometry, WritesByAGeometryThatDoesNotFitAreRefusedAndChangeNothing) {
  const FieldCase cases[] = {
      {&kFat16, "0x0D:1", "3", true},    // sectors per cluster not a power of two
      {&kFat16, "0x0D:1", "1", true},    // FAT too small for the clusters
      {&kFat16, "0x0D:1", "2", true},
      {&kFat16, "0x0D:1", "64", true},   // FAT16 by its size, FAT12 by its clusters
      {&kFat16, "0x0E:2", "7", false},   // reserved sectors: no media mark where the FAT starts
      {&kFat16, "0x10:1", "255", false}, // number of FATs
      {&kFat12, "0x0D:1", "3", true},
      {&kFat12, "0x0E:2", "4", false},
      {&kFat12, "0x10:1", "1", false},   // the root is read where the second FAT is
      {&kFat12, "0x11:2", "256", true},  // the data area moves: SUB is not where it was
      {&kFat32, "0x0D:1", "3", false},
      {&kFat32, "0x0E:2", "35", false},
      {&kFat32, "0x10:1", "3", false},
  };
  for (const FieldCase& c : cases) {
    SCOPED_TRACE(std::string(c.volume->name) + " " + c.field + " := " + c.value);
    Volume vol;
    ASSERT_TRUE(vol.Make(*c.volume));
    ASSERT_TRUE(vol.Damage("field", c.field, c.value));
    const std::string before = zktest::Sha256(vol.image);

    AppResult copy = vol.Run({"-copy", "new file.txt", "1:\\"});
    EXPECT_NE(copy.status, 0) << copy.out;
    EXPECT_TRUE(Contains(copy.err, "A component of FAT geometry is bad")) << copy.err;
    AppResult mkdir = vol.Run({"-mkdir", "1:\\NEWDIR"});
    EXPECT_NE(mkdir.status, 0) << mkdir.out;
    EXPECT_EQ(zktest::Sha256(vol.image), before);

    if (c.listable) {
      AppResult list = vol.Run({"-list", "1:\\"});
      EXPECT_EQ(list.status, 0) << list.out;
      EXPECT_TRUE(Contains(list.out, "A.BIN")) << list.out;
    }
  }
}

TEST(HostileFatCopies, MirroredFatCopiesThatDifferAreNotWritten) {
  // The first copy says B.BIN's clusters are free: a copy in would take them.
  for (const FatCheckVolume* v : {&kFat12, &kFat16, &kFat32}) {
    SCOPED_TRACE(v->name);
    Volume vol;
    ASSERT_TRUE(vol.Make(*v));
    ASSERT_TRUE(vol.Damage("freecopy0", "B.BIN"));
    const std::string before = zktest::Sha256(vol.image);
    AppResult r = vol.Run({"-copy", "new file.txt", "1:\\"});
    EXPECT_NE(r.status, 0) << r.out;
    EXPECT_TRUE(Contains(r.err, "FAT copies are not identical")) << r.err;
    EXPECT_EQ(zktest::Sha256(vol.image), before);
    AppResult list = vol.Run({"-list", "1:\\"});
    EXPECT_EQ(list.status, 0) << list.out;
    EXPECT_TRUE(Contains(list.out, "B.BIN")) << list.out;
  }
}

// What refuses writes fails the check and is named there; a sound volume passes.
TEST(HostileFatCheck, CheckDiskNamesWhatRefusesWrites) {
  struct {
    const FatCheckVolume* volume;
    bool empty;           // without the fixture's files
    const char* damage;   // "" for none
    const char* a;
    const char* b;
    const char* says;     // "" for a pass
  } cases[] = {
      {&kFat32, false, "", "", "", ""},
      {&kFat16, false, "", "", "", ""},
      {&kFat32, true, "", "", "", ""},
      // Three FATs: the data area the boot sector names holds nothing else amiss.
      {&kFat32, true, "field", "0x10:1", "3", "2013"},
      {&kFat32, false, "field", "0x10:1", "3", "2013"},
      {&kFat32, false, "freecopy0", "B.BIN", "", "2001"},
      {&kFat16, false, "freecopy0", "B.BIN", "", "2001"},
      {&kFat32, false, "fatdiff", "", "", "2001"},
      {&kFat12, false, "fatdiff", "", "", "2001"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.volume->name) + (c.empty ? " empty " : " ") + c.damage + " " + c.a + " " + c.b);
    Volume vol;
    ASSERT_TRUE(c.empty ? vol.MakeEmpty(*c.volume) : vol.Make(*c.volume));
    if (*c.damage) {
      ASSERT_TRUE(vol.Damage(c.damage, c.a, c.b));
    }
    const std::string before = zktest::Sha256(vol.image);
    AppResult r = vol.Run({"-check-disk", "1:"});
    const bool passed = Contains(r.out, "Check Disk on 1: completed successfully");
    EXPECT_EQ(passed, !*c.says) << r.out;
    EXPECT_EQ(r.status == 0, !*c.says) << r.out;
    if (*c.says) {
      EXPECT_TRUE(Contains(r.err, c.says)) << r.err;
      const char* text = std::string(c.says) == "2013" ? "A component of FAT geometry is bad"
                                                       : "FAT copies are not identical";
      EXPECT_TRUE(Contains(r.err, text)) << r.err;
      AppResult copy = vol.Run({"-copy", "new file.txt", "1:\\"});
      EXPECT_NE(copy.status, 0) << copy.out;
      EXPECT_TRUE(Contains(copy.err, text)) << copy.err;
    }
    EXPECT_EQ(zktest::Sha256(vol.image), before);
  }
}

TEST(HostileFatGeometry, AFat32RootInAClusterTheFatCountsFreeIsNotWritten) {
  // The root moved to cluster 0x200, free in the FAT: a copy in would put the root
  // where the next file goes.
  Volume vol;
  ASSERT_TRUE(vol.Make(kFat32));
  ASSERT_TRUE(vol.Damage("field", "0x2C:4", "512"));
  const std::string before = zktest::Sha256(vol.image);
  for (const std::vector<std::string>& write :
       {std::vector<std::string>{"-copy", "new file.txt", "1:\\"}, {"-mkdir", "1:\\NEWDIR"}}) {
    SCOPED_TRACE(write[0]);
    AppResult r = vol.Run(write);
    EXPECT_EQ(apptest::Abnormal(r), "");
    EXPECT_NE(r.status, 0) << r.out;
    EXPECT_TRUE(Contains(r.err, "A component of FAT geometry is bad")) << r.err;
  }
  EXPECT_EQ(zktest::Sha256(vol.image), before);
  // Reading stays allowed: the root at 0x200 reads as empty.
  AppResult list = vol.Run({"-list", "1:\\"}, 120, ",ro");
  EXPECT_EQ(apptest::Abnormal(list), "");
  EXPECT_EQ(list.status, 0) << list.out << list.err;
  // Marked in use, the same cluster is a root again.
  ASSERT_TRUE(vol.Damage("field", "0x2C:4", "2"));
  AppResult copy = vol.Run({"-copy", "new file.txt", "1:\\"});
  EXPECT_EQ(copy.status, 0) << copy.out << copy.err;
}

TEST(HostileFatGeometry, SoundVolumesAreStillWritten) {
  for (const FatCheckVolume* v : {&kFat12, &kFat16, &kFat32}) {
    SCOPED_TRACE(v->name);
    Volume vol;
    ASSERT_TRUE(vol.Make(*v));
    const std::string tree = vol.Tree();
    const std::string fsck = vol.Fsck();
    AppResult r = vol.Run({"-copy", "new file.txt", "1:\\SUB"});
    ASSERT_EQ(r.status, 0) << r.out;
    r = vol.Run({"-mkdir", "1:\\NEWDIR"});
    ASSERT_EQ(r.status, 0) << r.out;
    std::string now = vol.Tree();
    const std::string added = "./SUB/new file.txt";
    EXPECT_TRUE(Contains(now, added)) << now;
    // Everything that was there is byte-identical.
    std::string without;
    for (const std::string& line : apptest::Lines(now))
      if (!Contains(line, added)) without += line + "\n";
    EXPECT_EQ(without, tree);
    EXPECT_EQ(zktest::NewFsckLines(fsck, vol.Fsck()), std::vector<std::string>{}) << vol.Fsck();
  }
}

// FAT32 of the fixtures: reserved sectors 32, FSInfo at 1, backup boot sector at 6.
constexpr std::uint32_t kBackup = 6;

TEST(HostileFatBackupBoot, ABackupThatDiffersIsLeftAsItIsAndTheWriteGoesOn) {
  Volume vol;
  ASSERT_TRUE(vol.Make(kFat32));
  // A byte of the boot code: the primary no longer matches its backup.
  const std::string code = vol.Sectors(0, 1).substr(0x1A0, 1);
  ASSERT_TRUE(vol.Damage("field", "0x1A0:1", std::to_string(static_cast<unsigned char>(code[0]) ^ 0x5A)));
  ASSERT_NE(vol.Sectors(0, 1), vol.Sectors(kBackup, 1));
  const std::string backup = vol.Sectors(kBackup, 2);
  const std::string tree = vol.Tree();
  const std::string fsck = vol.Fsck();
  ASSERT_TRUE(Contains(fsck, "differences between boot sector and its backup")) << fsck;

  AppResult r = vol.Run({"-mkdir", "1:\\NEWDIR"});
  EXPECT_EQ(r.status, 0) << r.out;
  r = vol.Run({"-copy", "new file.txt", "1:\\NEWDIR"});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(vol.Sectors(kBackup, 2), backup);
  const std::string now = vol.Tree();
  EXPECT_TRUE(Contains(now, "./NEWDIR/new file.txt")) << now;
  for (const std::string& line : apptest::Lines(tree)) EXPECT_TRUE(Contains(now, line)) << line;
  EXPECT_EQ(zktest::NewFsckLines(fsck, vol.Fsck()), std::vector<std::string>{}) << vol.Fsck();
}

TEST(HostileFatBackupBoot, AMatchingBackupFollowsThePrimary) {
  Volume vol;
  ASSERT_TRUE(vol.Make(kFat32));
  ASSERT_EQ(vol.Sectors(0, 1), vol.Sectors(kBackup, 1));
  AppResult r = vol.Run({"-copy", "new file.txt", "1:\\"});
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(vol.Sectors(0, 1), vol.Sectors(kBackup, 1));
  const std::string fsck = vol.Fsck();
  EXPECT_FALSE(Contains(fsck, "differences")) << fsck;
  EXPECT_FALSE(Contains(fsck, "Free cluster summary")) << fsck;
}

TEST(HostileFatFsInfo, FsInfoIsWrittenOnlyWhereAFsInfoSectorIs) {
  // The FSInfo number pointing at the backup boot sector or at a sector without the
  // FSInfo signatures: the reserved area after the boot sector stays as it is.
  for (const char* at : {"6", "2", "0"}) {
    SCOPED_TRACE(std::string("FSInfo at ") + at);
    Volume vol;
    ASSERT_TRUE(vol.Make(kFat32));
    ASSERT_TRUE(vol.Damage("field", "0x30:2", at));
    const std::string reserved = vol.Sectors(1, 31);
    const std::string tree = vol.Tree();
    const std::string fsck = vol.Fsck();
    AppResult r = vol.Run({"-copy", "new file.txt", "1:\\"});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(vol.Sectors(1, 31), reserved);
    const std::string now = vol.Tree();
    for (const std::string& line : apptest::Lines(tree)) EXPECT_TRUE(Contains(now, line)) << line;
    EXPECT_EQ(zktest::NewFsckLines(fsck, vol.Fsck()), std::vector<std::string>{}) << vol.Fsck();
  }
}

TEST(HostileFatBootSector, SectorsBelow512BytesAreRefusedAndTheirErrorsPrinted) {
  // The engine reads whole 512-byte sectors: the error path's cause lines once read
  // the boot sector into a buffer of the claimed size.
  for (const FatCheckVolume* v : {&kFat16, &kFat32}) {
    for (const char* bytes : {"1", "128", "256"}) {
      SCOPED_TRACE(std::string(v->name) + " with " + bytes + " bytes per sector");
      Volume vol;
      ASSERT_TRUE(vol.Make(*v));
      ASSERT_TRUE(vol.Damage("field", "0x0B:2", bytes));
      const std::string before = zktest::Sha256(vol.image);
      AppResult list = vol.Run({"-list", "1:\\"}, 60, ",ro");
      EXPECT_EQ(apptest::Abnormal(list), "");
      EXPECT_NE(list.status, 0) << list.out;
      EXPECT_FALSE(Contains(list.out, "A.BIN")) << list.out;
      AppResult copy = vol.Run({"-copy", "new file.txt", "1:\\"}, 60);
      EXPECT_EQ(apptest::Abnormal(copy), "");
      EXPECT_NE(copy.status, 0) << copy.out;
      AppResult mkdir = vol.Run({"-mkdir", "1:\\NEWDIR"}, 60);
      EXPECT_EQ(apptest::Abnormal(mkdir), "");
      EXPECT_NE(mkdir.status, 0) << mkdir.out;
      EXPECT_EQ(zktest::Sha256(vol.image), before);
    }
  }
}

TEST(HostileFatBackupBoot, ABackupFieldNamingFsInfoLeavesFsInfoToItsOwnWrite) {
  // Backup boot sector 1 is the FSInfo sector: neither the boot sector nor the FSInfo
  // copy (sector 2) is written there, and FSInfo keeps its counts right.
  Volume vol;
  ASSERT_TRUE(vol.Make(kFat32));
  ASSERT_TRUE(vol.Damage("field", "0x32:2", "1"));
  const std::string reserved = vol.Sectors(2, 30);
  const std::string fsInfo = vol.Sectors(1, 1);
  const std::string tree = vol.Tree();
  const std::string fsck = vol.Fsck();
  AppResult r = vol.Run({"-copy", "new file.txt", "1:\\"});
  ASSERT_EQ(r.status, 0) << r.out;
  r = vol.Run({"-mkdir", "1:\\NEWDIR"});
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(vol.Sectors(2, 30), reserved);
  const std::string now = vol.Sectors(1, 1);
  EXPECT_EQ(now.substr(0, 484), fsInfo.substr(0, 484));
  EXPECT_EQ(now.substr(496), fsInfo.substr(496));
  EXPECT_TRUE(Contains(vol.Tree(), "./new file.txt"));
  for (const std::string& line : apptest::Lines(tree)) EXPECT_TRUE(Contains(vol.Tree(), line)) << line;
  EXPECT_EQ(zktest::NewFsckLines(fsck, vol.Fsck()), std::vector<std::string>{}) << vol.Fsck();
}

// Twenty more files in the root and in SUB: with one-sector clusters the first
// cluster of each is full, so a walk that loops never meets an end mark.
bool AddFiles(Volume& vol) {
  for (int i = 1; i <= 20; ++i) {
    char name[16];
    std::snprintf(name, sizeof name, "F%02d.TXT", i);
    const std::string host = vol.dir.File(name);
    if (!zktest::WriteFile(host, std::string(100 + i, 'f'))) return false;
    if (!zktest::McopyIn(vol.image, kFatCheckStart, host, std::string("/") + name) ||
        !zktest::McopyIn(vol.image, kFatCheckStart, host, std::string("/SUB/") + name))
      return false;
  }
  return true;
}

TEST(HostileFatDirectoryLoop, AListingEndsAtTheFirstReturnWithTheEntriesBeforeIt) {
  struct Case {
    const char* loop;   // selfloop target
    const char* list;   // listed path
    const char* first;  // an entry of the looping cluster
  };
  for (const Case& c : {Case{"/", "1:\\", "A.BIN"}, Case{"SUB", "1:\\SUB", "C.TXT"}}) {
    SCOPED_TRACE(c.list);
    Volume vol;
    ASSERT_TRUE(vol.Make(kFat32));
    ASSERT_TRUE(AddFiles(vol));
    ASSERT_TRUE(vol.Damage("selfloop", c.loop));
    AppResult r = vol.Run({"-list", c.list}, 60);
    EXPECT_NE(r.status, 124) << "the listing did not end";
    EXPECT_NE(r.status, 0) << r.out;
    EXPECT_TRUE(Contains(r.err, "2004")) << r.err;
    // The looping cluster's entries once each; those of the cluster it cut off never.
    EXPECT_EQ(Count(r.out, c.first), 1u) << r.out;
    EXPECT_EQ(Count(r.out, "F13.TXT"), 1u) << r.out;
    EXPECT_EQ(Count(r.out, "F14.TXT"), 0u) << r.out;

    AppResult check = vol.Run({"-check-disk", "1:"}, 60);
    EXPECT_NE(check.status, 124) << "the check did not end";
    EXPECT_FALSE(Contains(check.out, "completed successfully")) << check.out;
  }
}

}  // namespace
