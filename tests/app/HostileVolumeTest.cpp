// The program over NTFS and ext2 volumes damaged in one field by the test: sizes
// that do not fit the volume end the operation with the attribute's corruption
// code instead of the program, and a refused write leaves the image as it was.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "AppRun.h"
#include "TestSupport.h"
#include "disk_Engine.h"

using apptest::AppResult;
using zktest::Quote;

namespace {

constexpr std::uint64_t kStart = 2048;

using apptest::Contains;

// One partition at kStart, made by the real tool; the program run over it.
struct Volume {
  zktest::TempDir dir;
  std::string image = dir.File("hostile disk.img");
  std::uint64_t sectors;
  bool ok = false;

  Volume(std::uint64_t mib, const char* type) : sectors(mib * 2048) {
    zktest::WriteFile(dir.File("five.bin"), std::string(5 * 4096 + 7, 'f'));
    ok = zktest::MakeImage(image, (kStart + sectors + 2048) * 512,
                           "label: dos\n" + std::to_string(kStart) + "," + std::to_string(sectors) + "," +
                               type + "\n") &&
         zktest::MarkPreferenceSector(image);
  }
  AppResult Run(const std::vector<std::string>& args, const std::string& disk = "") {
    setenv("ZK_DISKS", (image + disk).c_str(), 1);
    setenv("ZK_STATE", dir.File("state").c_str(), 1);
    setenv("TZ", "UTC", 1);
    std::vector<std::string> words = {"60", apptest::AppPath()};
    words.insert(words.end(), args.begin(), args.end());
    AppResult r = apptest::RunAppAs(dir.path(), "/usr/bin/timeout", words);
    unsetenv("ZK_DISKS");
    return r;
  }
  std::string Part() {
    const std::string out = dir.File("part.img");
    zktest::CutPartition(image, kStart, sectors, out);
    return out;
  }
  // Runs a command over the cut-out partition ("{}" stands for its path) and pastes
  // it back; true when the command succeeded.
  bool OnPart(const std::string& command) {
    const std::string p = Part();
    std::string line = command;
    for (size_t at = line.find("{}"); at != std::string::npos; at = line.find("{}"))
      line.replace(at, 2, Quote(p));
    const bool good = zktest::Run(line + " >/dev/null 2>&1").status == 0;
    return good && zktest::PastePartition(image, kStart, p);
  }
  // Each command ends by itself with a failure naming code (when given), and the
  // image stays byte-identical.
  void ExpectRefused(const std::vector<std::vector<std::string>>& writes, const std::string& code) {
    const std::string before = zktest::Sha256(image);
    for (const std::vector<std::string>& write : writes) {
      SCOPED_TRACE(write[0]);
      AppResult r = Run(write);
      EXPECT_EQ(apptest::Abnormal(r), "");
      EXPECT_NE(r.status, 0) << r.out;
      if (!code.empty()) {
        EXPECT_TRUE(Contains(r.err, code)) << r.err;
      }
    }
    EXPECT_EQ(zktest::Sha256(image), before);
  }
  // Each command succeeds.
  void ExpectWritten(const std::vector<std::vector<std::string>>& writes) {
    for (const std::vector<std::string>& write : writes) {
      AppResult r = Run(write);
      ASSERT_EQ(r.status, 0) << r.out;
    }
  }
  std::string Output(const std::string& command) {
    const std::string p = Part();
    return zktest::Run(command + " " + Quote(p) + " 2>/dev/null | cat").output;
  }
};

// ---- NTFS ----

std::string NtfsDamage() { return "python3 " + Quote(std::string(ZK_SOURCE_DIR) + "/tests/app/ntfs_damage.py") + " {} "; }

// mkntfs with three files put in by ntfscp, made once: each case starts from a copy.
const std::string& NtfsPristine() {
  static zktest::TempDir dir;
  static std::string image;
  if (image.empty()) {
    Volume made(8, "7");
    bool ok = made.ok && zktest::MkfsNtfs(made.image, kStart, made.sectors, "-c 4096 -L hostile");
    for (int i = 1; ok && i <= 3; ++i) {
      const std::string name = "file" + std::to_string(i) + ".txt";
      zktest::WriteFile(made.dir.File(name), "file " + std::to_string(i) + "\n");
      ok = made.OnPart("ntfscp -f {} " + Quote(made.dir.File(name)) + " " + name);
    }
    std::string bytes;
    if (ok && zktest::ReadFile(made.image, bytes) && zktest::WriteFile(dir.File("ntfs.img"), bytes))
      image = dir.File("ntfs.img");
  }
  return image;
}

struct NtfsVolume : Volume {
  NtfsVolume() : Volume(8, "7") {
    std::string bytes;
    ok = !NtfsPristine().empty() && zktest::ReadFile(NtfsPristine(), bytes) && zktest::WriteFile(image, bytes);
  }
  bool Damage(const std::string& record, const std::string& type, const std::string& name,
              const std::string& field, const std::string& value) {
    return OnPart(NtfsDamage() + record + " " + type + " " + Quote(name) + " " + field + " " + value);
  }
};

TEST(HostileNtfsSizes, AnIndexLargerThanItsRunsIsCorruptionNotAnAbort) {
  // The root's $I30 allocation claims 2^62 bytes over its one cluster.
  for (const char* size : {"0x4000000000000000", "0x100000000", "0x2000"}) {
    SCOPED_TRACE(std::string("data size ") + size);
    NtfsVolume vol;
    ASSERT_TRUE(vol.ok);
    ASSERT_TRUE(vol.Damage("5", "0xA0", "$I30", "datasize", size));
    AppResult list = vol.Run({"-list", "1:\\"}, ",ro");
    EXPECT_EQ(apptest::Abnormal(list), "");
    EXPECT_NE(list.status, 0) << list.out;
    EXPECT_TRUE(Contains(list.err, "Error 1533")) << list.err;
    EXPECT_FALSE(Contains(list.out, "is empty")) << list.out;
    vol.ExpectRefused({{"-copy", "five.bin", "1:\\five.bin"},
                       {"-mkdir", "1:\\newdir"},
                       {"-copy", "1:\\file1.txt", "out.txt"}},
                      "");
  }
}

TEST(HostileNtfsSystemFiles, WritesThroughSystemFilesThatDoNotFitAreRefusedAndChangeNothing) {
  struct Case {
    const char* record;
    const char* type;
    const char* name;
    const char* field;
    const char* value;
  };
  const Case cases[] = {
      {"6", "0x80", "", "firstlcn", "0"},      // $Bitmap read from the boot sector
      {"6", "0x80", "", "initsize", "0"},      // $Bitmap reads as all free
      {"6", "0x80", "", "initsize", "1"},
      {"1", "0x80", "", "firstlcn", "0"},      // $MFTMirr over the boot sector
      {"1", "0x80", "", "firstlcn", "100"},    // $MFTMirr not where the boot sector puts it
      {"0", "0xB0", "", "firstlcn", "0"},      // $MFT's $BITMAP over the boot sector
      {"9", "0x80", "$SDS", "firstlcn", "0"},  // $Secure's descriptors over the boot sector
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("record ") + c.record + " " + c.type + " " + c.name + " " + c.field + " := " +
                 c.value);
    NtfsVolume vol;
    ASSERT_TRUE(vol.ok);
    ASSERT_TRUE(vol.Damage(c.record, c.type, c.name, c.field, c.value));
    vol.ExpectRefused({{"-copy", "five.bin", "1:\\five.bin"},
                       {"-mkdir", "1:\\newdir"},
                       {"-delete", "1:\\file1.txt"},
                       {"-rename", "1:\\file2.txt", "1:\\renamed.txt"}},
                      "Error 1513");
    // Reading stays allowed.
    AppResult list = vol.Run({"-list", "1:\\"}, ",ro");
    EXPECT_EQ(list.status, 0) << list.out;
    EXPECT_TRUE(Contains(list.out, "file3.txt")) << list.out;
    AppResult out = vol.Run({"-copy", "1:\\file3.txt", "out.txt"}, ",ro");
    EXPECT_EQ(out.status, 0) << out.out;
    EXPECT_EQ(apptest::ReadFile(vol.dir.File("out.txt")), "file 3\n");
  }
}

TEST(HostileNtfsSystemFiles, ASoundVolumeIsStillWritten) {
  NtfsVolume vol;
  ASSERT_TRUE(vol.ok);
  vol.ExpectWritten({{"-mkdir", "1:\\newdir"},
                      {"-copy", "five.bin", "1:\\newdir\\five.bin"},
                      {"-delete", "1:\\file1.txt"}});
  const std::string p = vol.Part();
  EXPECT_EQ(zktest::Run("ntfscat " + Quote(p) + " /newdir/five.bin 2>/dev/null | cmp - " +
                        Quote(vol.dir.File("five.bin"))).status, 0);
  EXPECT_EQ(zktest::Run("ntfsfix -n " + Quote(p)).status, 0);
  EXPECT_EQ(zktest::Run("ntfsresize -i -f -n " + Quote(p)).status, 0);
  EXPECT_FALSE(Contains(vol.Output("ntfsls"), "file1.txt"));
}

std::string NtfsEditRecord() {
  return "python3 " + Quote(std::string(ZK_SOURCE_DIR) + "/tests/app/ntfs_edit_record.py") + " {} ";
}

TEST(HostileNtfsFailedWrites, ANewEntryWithoutAFreeShortNameWritesNothing) {
  // "a.longext" can only be A~1.LON to A~9.LON, all taken.
  NtfsVolume vol;
  ASSERT_TRUE(vol.ok);
  for (int i = 1; i <= 9; ++i)
    ASSERT_TRUE(vol.OnPart("ntfscp -f {} " + Quote(vol.dir.File("five.bin")) + " 'A~" + std::to_string(i) + ".LON'"));
  vol.ExpectRefused({{"-copy", "five.bin", "1:\\a.longext"}, {"-mkdir", "1:\\a.longdir"}}, "Error 302");
  // A name with a free short name still goes in.
  vol.ExpectWritten({{"-copy", "five.bin", "1:\\b.longext"}, {"-mkdir", "1:\\b.longdir"}});
  const std::string p = vol.Part();
  EXPECT_EQ(zktest::Run("ntfscat " + Quote(p) + " /b.longext 2>/dev/null | cmp - " + Quote(vol.dir.File("five.bin"))).status, 0);
  EXPECT_EQ(zktest::Run("ntfsfix -n " + Quote(p)).status, 0);
  EXPECT_FALSE(Contains(vol.Output("ntfsls"), "a.long"));
}

TEST(HostileNtfsFailedWrites, ADeleteThroughANameTheRecordDoesNotHoldWritesNothing) {
  struct Case {
    const char* made;     // put in by the program first, when given
    const char* name;     // the record's $FILE_NAME renamed in the record only
    const char* renamed;
    const char* deleted;
  };
  const Case cases[] = {
      {nullptr, "file1.txt", "file1.txu", "1:\\file1.txt"},                       // the only name
      {"1:\\longfilename.txt", "LONGFI~1.TXT", "LONGFI~2.TXT", "1:\\longfilename.txt"},  // its DOS name
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.deleted);
    NtfsVolume vol;
    ASSERT_TRUE(vol.ok);
    if (c.made) vol.ExpectWritten({{"-copy", "five.bin", c.made}});
    ASSERT_TRUE(vol.OnPart(NtfsEditRecord() + Quote(c.name) + " rename " + Quote(c.renamed)));
    vol.ExpectRefused({{"-delete", c.deleted}}, "Error 1526");
    const std::string listed = vol.Output("ntfsls");
    EXPECT_TRUE(Contains(listed, std::string(c.deleted).substr(3))) << listed;
  }
}

TEST(HostileNtfsFailedWrites, ANewEntryCutAtEveryWriteLeavesAVolumeThePeerReads) {
  // A long name, so that the DOS name, the security id and both index entries are
  // all part of the trace.
  for (const std::vector<std::string>& write :
       {std::vector<std::string>{"-copy", "five.bin", "1:\\a longer name.binary"},
        std::vector<std::string>{"-mkdir", "1:\\a longer directory"}}) {
    SCOPED_TRACE(write[0]);
    bool finished = false;
    for (int n = 0; n < 200 && !finished; ++n) {
      const std::string at = "cut after " + std::to_string(n) + " writes";
      NtfsVolume vol;
      ASSERT_TRUE(vol.ok);
      setenv("ZK_FAULTS", ("writes@0:" + std::to_string(n)).c_str(), 1);
      AppResult r = vol.Run(write);
      unsetenv("ZK_FAULTS");
      EXPECT_EQ(apptest::Abnormal(r), "") << at;
      finished = r.status == 0;
      // A fresh start lists the volume; the peer opens it and reads the old files.
      AppResult list = vol.Run({"-list", "1:\\"}, ",ro");
      EXPECT_EQ(list.status, 0) << at << "\n" << list.out << list.err;
      const std::string p = vol.Part();
      EXPECT_EQ(zktest::Run("ntfsfix -n " + Quote(p) + " >/dev/null 2>&1").status, 0) << at;
      EXPECT_EQ(zktest::Run("ntfscat " + Quote(p) + " /file2.txt 2>/dev/null").output, "file 2\n") << at;
      const std::string listed = vol.Output("ntfsls -a");
      EXPECT_TRUE(Contains(listed, "file3.txt")) << at << "\n" << listed;
      if (finished) {
        EXPECT_TRUE(Contains(listed, write.back().substr(3))) << listed;
        EXPECT_TRUE(Contains(list.out, write.back().substr(3))) << list.out;
      }
    }
    EXPECT_TRUE(finished);
  }
}

// The record number ntfsls gives the root's entry of that name.
std::string RecordOf(NtfsVolume& vol, const std::string& name) {
  for (const std::string& line : apptest::Lines(vol.Output("ntfsls -i")))
    if (line.size() > name.size() && line.compare(line.size() - name.size(), name.size(), name) == 0) {
      const size_t at = line.find_first_not_of(" \t");
      return line.substr(at, line.find_first_of(" \t", at) - at);
    }
  return "";
}

TEST(HostileNtfsCheckedWrites, DamageInWhatAWriteUsesRefusesItWithTheChecksCode) {
  const std::string longName(120, 'n');
  struct Case {
    const char* what;
    const char* code;
    std::vector<std::vector<std::string>> refused;
    std::vector<std::vector<std::string>> written;   // writes that use none of it
  };
  const std::vector<Case> cases = {
      // The root's index has its one block, which its $BITMAP marks free: a split
      // would hand it out again.
      {"root block unmarked", "1640",
       {{"-mkdir", "1:\\newdir"},
        {"-copy", "five.bin", "1:\\five.bin"},
        {"-delete", "1:\\file1.txt"},
        {"-rename", "1:\\file2.txt", "1:\\renamed.txt"}},
       {}},
      // Records 24 and 25 in use and marked free: the next new record would be 25.
      {"records marked free", "1607",
       {{"-mkdir", "1:\\newdir"}, {"-copy", "five.bin", "1:\\five.bin"}},
       {{"-delete", "1:\\file1.txt"}}},
      // A file's first run moved onto clusters $Bitmap marks free.
      {"file clusters free", "1534", {{"-delete", "1:\\big.bin"}}, {{"-mkdir", "1:\\newdir"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    NtfsVolume vol;
    ASSERT_TRUE(vol.ok);
    const std::string what = c.what;
    if (what == "root block unmarked") {
      for (int i = 1; i <= 3; ++i)
        ASSERT_TRUE(vol.OnPart("ntfscp -f {} " + Quote(vol.dir.File("five.bin")) + " " + longName + std::to_string(i)));
      ASSERT_TRUE(vol.Damage("5", "0xB0", "$I30", "clearbit", "0"));
    } else if (what == "records marked free") {
      ASSERT_TRUE(vol.Damage("0", "0xB0", "", "clearbit", "24"));
      ASSERT_TRUE(vol.Damage("0", "0xB0", "", "clearbit", "25"));
    } else {
      ASSERT_TRUE(vol.OnPart("ntfscp -f {} " + Quote(vol.dir.File("five.bin")) + " big.bin"));
      const std::string record = RecordOf(vol, "big.bin");
      ASSERT_FALSE(record.empty());
      ASSERT_TRUE(vol.Damage(record, "0x80", "", "firstlcn", "1900"));
    }
    // The check finds the same damage.
    AppResult check = vol.Run({"-check-disk", "1:"}, ",ro");
    EXPECT_TRUE(Contains(check.out + check.err, c.code)) << check.out << check.err;
    vol.ExpectRefused(c.refused, std::string("Error ") + c.code);
    vol.ExpectWritten(c.written);
  }
}

TEST(HostileNtfsDelete, ARunListThatDoesNotDecodeKeepsTheFileNamed) {
  // big.bin's $DATA has one run of 18 clusters; the volume has 2048.
  struct Case {
    const char* field;
    const char* value;
    const char* code;
  };
  const Case cases[] = {{"highestvcn", "0", "1533"},   // the run goes past what the header covers
                        {"highestvcn", "100", "1533"},
                        {"firstlcn", "100000", "1523"}};  // past the volume
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.field) + " := " + c.value);
    NtfsVolume vol;
    ASSERT_TRUE(vol.ok);
    zktest::WriteFile(vol.dir.File("big.bin"), std::string(70000, 'b'));
    ASSERT_TRUE(vol.OnPart("ntfscp -f {} " + Quote(vol.dir.File("big.bin")) + " big.bin"));
    std::string record;
    for (const std::string& line : apptest::Lines(vol.Output("ntfsls -i")))
      if (Contains(line, " big.bin")) record = std::to_string(std::stoul(line));
    ASSERT_FALSE(record.empty());
    ASSERT_TRUE(vol.Damage(record, "0x80", "", c.field, c.value));
    vol.ExpectRefused({{"-delete", "1:\\big.bin"}}, std::string("Error ") + c.code);
    AppResult list = vol.Run({"-list", "1:\\big.bin"}, ",ro");
    EXPECT_EQ(list.status, 0) << list.out << list.err;
    EXPECT_TRUE(Contains(list.out, "70,000")) << list.out;
    EXPECT_TRUE(Contains(vol.Output("ntfsls"), "big.bin"));
  }
}

// ---- ext2 ----

struct Ext2Volume : Volume {
  Ext2Volume() : Volume(8, "83") {
    ok = ok && zktest::MkfsExt(image, kStart, sectors, "-t ext2 -b 1024 -O ^ext_attr,^resize_inode,^dir_index");
  }
  // The byte offset in the image of the root directory's first block.
  std::uint64_t RootBlock() {
    const std::string out = Output("debugfs -R 'bmap <2> 0'");
    return (kStart * 512) + std::stoull(out) * 1024;
  }
  bool Patch(std::uint64_t at, const std::string& bytes) {
    const std::uint64_t sector = at / 512;
    std::string s = zktest::ReadSectors(image, sector, 2);
    s.replace(at % 512, bytes.size(), bytes);
    return zktest::WriteSectors(image, sector, s);
  }
};

TEST(HostileExt2Directory, EntryLengthsThatAreNotWholeWordsOrShortOfTheirNameRefuseTheWrite) {
  // The root block: "." (12 bytes), ".." (12 bytes), "lost+found" (to the block's end).
  struct Case {
    std::uint32_t at;       // offset of the rec_len field in the block
    std::uint16_t length;
  };
  for (const Case& c : {Case{4, 13}, Case{4, 10}, Case{16, 14}, Case{4, 6}, Case{4, 0}}) {
    SCOPED_TRACE("rec_len at " + std::to_string(c.at) + " := " + std::to_string(c.length));
    Ext2Volume vol;
    ASSERT_TRUE(vol.ok);
    const std::uint64_t block = vol.RootBlock();
    ASSERT_TRUE(vol.Patch(block + c.at, std::string{static_cast<char>(c.length & 0xFF), static_cast<char>(c.length >> 8)}));
    vol.ExpectRefused({{"-mkdir", "1:\\newdir"}, {"-copy", "five.bin", "1:\\five.bin"}}, "1109");
  }
}

TEST(HostileExt2Directory, SoundEntriesAreStillWritten) {
  Ext2Volume vol;
  ASSERT_TRUE(vol.ok);
  vol.ExpectWritten({{"-mkdir", "1:\\newdir"}, {"-copy", "five.bin", "1:\\newdir\\five.bin"}});
  EXPECT_EQ(zktest::E2fsck(vol.image, kStart, vol.sectors).status, 0);
  EXPECT_TRUE(Contains(vol.Output("debugfs -R 'ls -l /newdir'"), "five.bin"));
}

}  // namespace

namespace {

// file1.txt, file2.txt and sub/ put in by debugfs.
struct Ext2Files : Ext2Volume {
  Ext2Files() {
    zktest::WriteFile(dir.File("one.txt"), "file 1\n");
    ok = ok && OnPart("debugfs -w -R " + Quote("write " + dir.File("one.txt") + " file1.txt") + " {}") &&
         OnPart("debugfs -w -R " + Quote("write " + dir.File("one.txt") + " file2.txt") + " {}") &&
         OnPart("debugfs -w -R 'mkdir sub' {}");
  }
  bool Debugfs(const std::string& request) { return OnPart("debugfs -w -R " + Quote(request) + " {}"); }
  // e2fsck -fn's findings, without its totals line.
  std::string Findings() {
    std::string out;
    for (const std::string& line : apptest::Lines(zktest::E2fsck(image, kStart, sectors).output))
      if (!Contains(line, " files, ") && !Contains(line, "e2fsck ")) out += line + "\n";
    return out;
  }
};

const std::vector<std::string> kCopyRoot = {"-copy", "five.bin", "1:\\five.bin"};
const std::vector<std::string> kCopySub = {"-copy", "five.bin", "1:\\sub\\five.bin"};
const std::vector<std::string> kMkdirSub = {"-mkdir", "1:\\sub\\newdir"};
const std::vector<std::string> kDelete = {"-delete", "1:\\file1.txt"};
const std::vector<std::string> kRename = {"-rename", "1:\\file2.txt", "1:\\renamed.txt"};

TEST(HostileExt2Writes, DamageInWhatTheWriteUsesRefusesItWithTheCheckCode) {
  struct Case {
    std::string damage;  // debugfs request ("<sub>" stands for the directory's block)
    const char* code;
    std::vector<std::vector<std::string>> refused;
    bool checkFirst = true;  // check-disk names the same code first
  };
  const std::vector<std::vector<std::string>> all = {kCopyRoot, kCopySub, kMkdirSub, kDelete, kRename};
  const Case cases[] = {
      {"set_bg 0 block_bitmap 9000", "1213", all},   // past the volume's end
      {"set_bg 0 block_bitmap 0", "1225", all},      // no bitmap: all free
      {"set_bg 0 inode_bitmap 5", "1213", all},      // inside the inode table
      {"set_bg 0 block_bitmap 8000", "1225", all},   // a free block: nothing of the group marked
      {"set_bg 0 inode_bitmap 8000", "1225", all, false},  // check-disk: 1224 for the old one first
      {"freei sub", "1227", {kCopySub, kMkdirSub, kCopyRoot}},  // the free-looking inode is sub's
      {"set_inode_field sub links_count 0", "1206", {kCopySub, kMkdirSub}},
      {"freeb <sub>", "1225", {kCopySub, kMkdirSub}},
      {"set_inode_field <2> links_count 0", "1206", {kCopyRoot, kDelete, kRename}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.damage);
    Ext2Files vol;
    ASSERT_TRUE(vol.ok);
    std::string request = c.damage;
    if (request.find("<sub>") != std::string::npos) {
      const std::string block = vol.Output("debugfs -R 'bmap sub 0'");
      ASSERT_FALSE(block.empty());
      request.replace(request.find("<sub>"), 5, std::to_string(std::stoull(block)));
    }
    ASSERT_TRUE(vol.Debugfs(request));
    vol.ExpectRefused(c.refused, "Error " + std::string(c.code));
    if (c.checkFirst) {
      AppResult check = vol.Run({"-check-disk", "1:"}, ",ro");
      EXPECT_TRUE(Contains(check.out + check.err, "Engine Error " + std::string(c.code))) << check.out << check.err;
    }
    // Reading stays allowed.
    AppResult list = vol.Run({"-list", "1:\\"}, ",ro");
    EXPECT_EQ(apptest::Abnormal(list), "");
  }
}

TEST(HostileExt2Writes, DamageElsewhereLeavesTheWriteAsItWas) {
  // sub is damaged; a write to the root does not touch it.
  Ext2Files vol;
  ASSERT_TRUE(vol.ok);
  ASSERT_TRUE(vol.Debugfs("set_inode_field sub links_count 0"));
  vol.ExpectWritten({kCopyRoot, kRename});
  EXPECT_TRUE(Contains(vol.Output("debugfs -R 'ls -l /'"), "renamed.txt"));
  EXPECT_EQ(zktest::Run("debugfs -R 'cat /five.bin' " + Quote(vol.Part()) + " 2>/dev/null | cmp - " +
                        Quote(vol.dir.File("five.bin"))).status, 0);
}

TEST(HostileExt2Writes, AFailedCreateLeavesNoInodeOrBlockBehind) {
  // The root's one block takes no more long names, and every block is marked used
  // (what e2fsck finds about that is there before): the name cannot go in.
  Ext2Files vol;
  ASSERT_TRUE(vol.ok);
  for (char c : {'a', 'b', 'c'}) ASSERT_TRUE(vol.Debugfs("ln file1.txt " + std::string(250, c)));
  ASSERT_TRUE(vol.Debugfs("sif file1.txt links_count 4"));
  ASSERT_TRUE(vol.Debugfs("setb 1 8191"));
  const std::string findings = vol.Findings();
  const std::string before = zktest::Sha256(vol.image);
  const std::string longName = std::string(200, 'n');
  for (const std::vector<std::string>& write :
       {std::vector<std::string>{"-copy", "five.bin", "1:\\" + longName}, {"-mkdir", "1:\\" + longName},
        {"-mkdir", "1:\\sub\\newdir"}}) {
    SCOPED_TRACE(write[0] + " " + write[1].substr(0, 12));
    AppResult r = vol.Run(write);
    EXPECT_EQ(apptest::Abnormal(r), "");
    EXPECT_NE(r.status, 0) << r.out;
    EXPECT_EQ(vol.Findings(), findings);
  }
  EXPECT_EQ(zktest::Sha256(vol.image), before);
  // A copy whose name goes in but whose data finds no block: the file goes again.
  AppResult r = vol.Run({"-copy", "five.bin", "1:\\sub\\five.bin"});
  EXPECT_EQ(apptest::Abnormal(r), "");
  EXPECT_NE(r.status, 0) << r.out;
  EXPECT_EQ(vol.Findings(), findings);
}

TEST(HostileExt2Writes, ADeleteThroughADamagedBlockMapLeavesTheFileNamed) {
  // 1 KiB blocks: big.bin's 70,000 bytes need a single indirect block, 300,000 a
  // double one. The volume has 8192 blocks; block 1 is the superblock.
  struct Case {
    int size;
    const char* field;
    const char* value;
  };
  const Case cases[] = {{70000, "block[IND]", "8197"}, {70000, "block[IND]", "0xFFFFFFFF"},
                        {300000, "block[DIND]", "1"},   {300000, "block[DIND]", "2"},
                        {300000, "block[DIND]", "5"},   {300000, "block[DIND]", "8197"},
                        {300000, "block[DIND]", "0xFFFFFFFF"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.field) + " := " + c.value);
    Ext2Files vol;
    ASSERT_TRUE(vol.ok);
    zktest::WriteFile(vol.dir.File("big.bin"), std::string(c.size, 'b'));
    ASSERT_TRUE(vol.Debugfs("write " + vol.dir.File("big.bin") + " big.bin"));
    ASSERT_TRUE(vol.Debugfs(std::string("sif big.bin ") + c.field + " " + c.value));
    const std::string findings = vol.Findings();
    vol.ExpectRefused({{"-delete", "1:\\big.bin"}}, "Error 1114");
    AppResult list = vol.Run({"-list", "1:\\big.bin"}, ",ro");
    EXPECT_EQ(list.status, 0) << list.out << list.err;
    EXPECT_TRUE(Contains(list.out, c.size == 70000 ? "70,000" : "300,000")) << list.out;
    EXPECT_EQ(vol.Findings(), findings);
  }
  // A sound map is still freed, with the name.
  Ext2Files vol;
  ASSERT_TRUE(vol.ok);
  zktest::WriteFile(vol.dir.File("big.bin"), std::string(300000, 'b'));
  ASSERT_TRUE(vol.Debugfs("write " + vol.dir.File("big.bin") + " big.bin"));
  vol.ExpectWritten({{"-delete", "1:\\big.bin"}});
  EXPECT_FALSE(Contains(vol.Output("debugfs -R 'ls -l /'"), "big.bin"));
  EXPECT_EQ(zktest::E2fsck(vol.image, kStart, vol.sectors).status, 0)
      << zktest::E2fsck(vol.image, kStart, vol.sectors).output;
}

}  // namespace

namespace {

TEST(HostileExt2Writes, SoundVolumesOfEveryLayoutAreStillWritten) {
  // Several groups, with and without backup superblocks in each; with 16 inodes a
  // group, the new files fill the first group and go on into the next.
  for (const char* layout : {"-t ext2 -b 1024 -g 1024 -N 128", "-t ext2 -b 2048 -g 512 -O ^sparse_super",
                             "-t ext2 -b 4096 -g 256", "-t ext3 -b 1024 -g 2048 -N 128 -J size=1"}) {
    SCOPED_TRACE(layout);
    Volume vol(8, "83");
    ASSERT_TRUE(vol.ok && zktest::MkfsExt(vol.image, kStart, vol.sectors,
                                          std::string(layout) + " -O ^ext_attr,^resize_inode,^dir_index"));
    for (const char* d : {"d1", "d2", "d3", "d4"}) {
      vol.ExpectWritten({{"-mkdir", std::string("1:\\") + d}, {"-copy", "five.bin", std::string("1:\\") + d + "\\f.bin"}});
    }
    vol.ExpectWritten({{"-rename", "1:\\d1\\f.bin", "1:\\d2\\g.bin"}, {"-delete", "1:\\d3\\f.bin"}});
    EXPECT_EQ(zktest::E2fsck(vol.image, kStart, vol.sectors).status, 0)
        << zktest::E2fsck(vol.image, kStart, vol.sectors).output;
    EXPECT_TRUE(Contains(vol.Output("debugfs -R 'ls -l /d2'"), "g.bin"));
  }
}

}  // namespace
