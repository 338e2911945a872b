// End-to-end runs of the engine-related commands over disk images made with
// sfdisk and the mkfs tools: partition-info, partition names, check-disk, engine
// switches, disk-cache, timing, allow-ctrl-c, auto-fix, reboot and Ctrl-C.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "AppRun.h"
#include "tests/support/TestSupport.h"
#include "tests/support/disk_Engine.h"

using apptest::AppResult;
using apptest::ReadFile;
using apptest::RunApp;
using apptest::Lines;
using apptest::HasLine;

namespace {

// Runs the real program as a child process on disk images made for the test, and judges it by its
// exit status, its console text and the bytes left in the image. Most tests take one path: a
// temporary directory, an image, RunWithDisks with the command words, then searches in the
// captured output. For the partition table, Layouts describes disks, MakeLayout builds them,
// PartitionRows cuts the printed table into fields and CheckDiskRows holds these against sfdisk
// and blkid. The disk list and state directory travel through this process's environment, so they
// must be set before the program starts.
constexpr std::uint64_t kMiB = 1024 * 1024;

// Runs zkaccess in the directory with these disks and a state directory of its own.
AppResult RunWithDisks(const zktest::TempDir& dir, const std::string& disks,
                       const std::vector<std::string>& args) {
  // The variable stays set in the test process after the run and is overwritten by the next call,
  // so a child started in some other way would inherit the last list.
  setenv("ZK_DISKS", disks.c_str(), 1);
  // The path depends only on the directory, so runs that share a TempDir share their state, while
  // a new TempDir starts from nothing.
  setenv("ZK_STATE", dir.File("state").c_str(), 1);
  return RunApp(dir.path(), args);
}

// Strips blanks only, not tabs or newlines. For "   1" both searches stop at index 3, and
// substr(3, 1) gives "1".
std::string Trim(const std::string& s) {
  size_t b = s.find_first_not_of(' ');
  // An all-blank field, such as the part column of a free area, has to leave here: substr from
  // npos would throw. Past this test the search from the end cannot fail.
  if (b == std::string::npos) return "";
  size_t e = s.find_last_not_of(' ');
  return s.substr(b, e - b + 1);
}

// One row of the partition table as the program prints it, cut at its columns
// ("%3d  %4s %c %3c:   %5d:   %8.0f %8.0f %-11s %s").
struct Row {
  // Fields are kept as printed text without their padding. The exception is active, which stays
  // one character, so an inactive partition reads " " and not "".
  std::string disk, part, active, letter, number, size, used, type, label;
};

// Skips everything up to the "==== " ruler, then takes lines for as long as they have the shape of
// a row. Output without a table gives an empty vector, which callers must check where they count
// on rows.
std::vector<Row> PartitionRows(const std::string& out) {
  std::vector<Row> rows;
  bool inTable = false;
  for (const std::string& line : Lines(out)) {
    if (line.rfind("==== ", 0) == 0) {
      inTable = true;
      continue;
    }
    if (!inTable) continue;
    // The two colons follow from the format: 3+2+4+1+1+1+3 characters put the first at 15, and
    // three blanks and five digits more put the second at 24. The length is tested first, since it
    // keeps these indexes and the cut of the type column (46 to 56) inside the line. The first
    // line of another shape ends the table.
    if (line.size() < 57 || line[15] != ':' || line[24] != ':') break;
    Row r;
    r.disk = Trim(line.substr(0, 3));
    r.part = Trim(line.substr(5, 4));
    r.active = line.substr(10, 1);
    r.letter = Trim(line.substr(12, 3));
    r.number = Trim(line.substr(19, 5));
    r.size = Trim(line.substr(28, 8));
    r.used = Trim(line.substr(37, 8));
    r.type = Trim(line.substr(46, 11));
    // The label starts at 58, after the type column and one blank. A row of 57 characters is valid
    // without a label, and substr(58) on it would throw.
    r.label = line.size() > 58 ? Trim(line.substr(58)) : "";
    rows.push_back(r);
  }
  return rows;
}

// Start and size count 512-byte sectors, so 32768 is 16 MiB. Within a layout the partitions must
// be listed by rising start, because CheckDiskRows pairs them by index with a list sorted that
// way.
struct PartSpec {
  // Counted from the start of the disk for logical partitions too, not from the extended partition
  // around them.
  std::uint64_t start;
  std::uint64_t size;
  const char* type;    // sfdisk type
  const char* fs;      // fat (size decides), fat12, fat16, fat32, ext3, ntfs, swap, none, extended
  // Given to the FAT and NTFS makers only; an ext3 or swap entry with a label here would still be
  // made without one.
  const char* label;   // FAT label or ""
  const char* kind;    // the Type column expected
  bool bootable;
};

// The image size must cover the end of the last partition. In "logicals" the extended partition
// ends at 71680 + 59392 = 131072 sectors, which is exactly 64 MiB.
struct Layout {
  const char* name;
  std::uint64_t bytes;
  std::vector<PartSpec> parts;
};

// Turns the specs into an sfdisk script, then makes each file system at its offset within the one
// image file. The first spec of "primaries" becomes the line "2048,32768,6,*". A failure returns
// false at once and leaves the partly built image behind, so callers assert on the result.
bool MakeLayout(const std::string& image, const Layout& layout) {
  std::string script = "label: dos\n";
  for (const PartSpec& p : layout.parts) {
    script += std::to_string(p.start) + "," + std::to_string(p.size) + "," + p.type +
              (p.bootable ? ",*" : "") + "\n";
  }
  if (!zktest::MakeImage(image, layout.bytes, script)) return false;
  for (const PartSpec& p : layout.parts) {
    // Copied into a std::string so that the comparisons below compare text; two const char
    // pointers would be compared by address.
    std::string fs = p.fs;
    // The leading blank lets the option be joined straight to another, as in "-F 16 -n PRIMFAT".
    // The FAT label is not quoted here, so it should stay one plain word; the NTFS label is quoted
    // and may hold a blank, as "Data NTFS" does.
    std::string label = *p.label ? std::string(" -n ") + p.label : "";
    // Kinds without a branch below, "none" and "extended", keep this value: they get a table entry
    // and no file system.
    bool ok = true;
    if (fs == "fat") ok = zktest::MkfsFat(image, p.start, p.size, label);
    if (fs == "fat12") ok = zktest::MkfsFat(image, p.start, p.size, "-F 12" + label);
    if (fs == "fat16") ok = zktest::MkfsFat(image, p.start, p.size, "-F 16" + label);
    if (fs == "fat32") ok = zktest::MkfsFat(image, p.start, p.size, "-F 32" + label);
    // An ext3 volume of the classic feature set (the one the engine rates as ext3).
    if (fs == "ext3") {
      ok = zktest::MkfsExt(image, p.start, p.size, "-t ext3 -O ^ext_attr,^resize_inode,^dir_index");
    }
    if (fs == "ntfs") ok = zktest::MkfsNtfs(image, p.start, p.size, *p.label ? "-L " + zktest::Quote(p.label) : "");
    if (fs == "swap") ok = zktest::MkSwap(image, p.start, p.size, "");
    if (!ok) return false;
  }
  return true;
}

// Probes the volume itself at its byte offset, so sector 51200 becomes 26214400. The exit status
// is not looked at, and a failed probe can look like a volume without a label; CheckDiskRows
// therefore compares the row with the layout's label as well.
std::string BlkidLabel(const std::string& image, std::uint64_t start) {
  zktest::RunResult r = zktest::Run("blkid -p -O " + std::to_string(start * 512) +
                                    " -s LABEL -o value " + zktest::Quote(image));
  // blkid ends the value with a newline, which would make every comparison with a table field
  // fail.
  std::string s = r.output;
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

// 2048 sectors of 512 bytes are 1 MiB, so 59392 sectors give "29". The format rounds as the
// table's own %8.0f does, which keeps the two texts comparable for sizes that are not whole
// megabytes.
std::string Megabytes(std::uint64_t sectors) {
  char text[32];
  std::snprintf(text, sizeof text, "%.0f", static_cast<double>(sectors) / 2048.0);
  return text;
}

// Built once, on the first call, and shared by reference. Tests pick layouts by index and rely on
// the partition numbers and labels inside them, so a new layout belongs at the end, and a change
// to "logicals" also touches the partition name cases.
const std::vector<Layout>& Layouts() {
  static const std::vector<Layout> layouts = {
      {"primaries",
       64 * kMiB,
       {{2048, 32768, "6", "fat16", "PRIMFAT", "FAT", true},
        {34816, 16384, "83", "ext3", "", "Ext3", false},
        {51200, 16384, "7", "ntfs", "Data NTFS", "NTFS", false},
        {67584, 8192, "82", "swap", "", "LSWAP", false}}},
      {"logicals",
       64 * kMiB,
       {{2048, 69632, "c", "fat32", "BIGFAT", "FAT32", false},
        {71680, 59392, "5", "extended", "", "Extended", false},
        {73728, 8192, "1", "fat12", "SMALL", "FAT", false},
        {83968, 8192, "7", "none", "", "Unformatted", false},
        {94208, 8192, "82", "swap", "", "LSWAP", false}}},
      {"gaps",
       64 * kMiB,
       {{4096, 4096, "6", "fat", "GAP1", "FAT", false},
        {16384, 8192, "7", "none", "", "Unformatted", false},
        {32768, 65536, "5", "extended", "", "Extended", false},
        {40960, 8192, "6", "fat", "INLOG", "FAT", false}}},
  };
  return layouts;
}

// The rows of one disk against its layout: the rows that are not free areas are
// the layout's partitions in order; free areas and extended partitions carry no
// partition number.
void CheckDiskRows(const std::string& image, const Layout& layout, const std::vector<Row>& rows,
                   const std::string& diskNumber) {
  // sfdisk is the independent witness: sizes and boot flags are compared with what it reads from
  // the image, not with what the layout asked for.
  std::vector<zktest::SfdiskPartition> sf = zktest::SfdiskList(image);
  // A failed ASSERT leaves this helper but not the test that called it. The equal counts are also
  // what lets one index serve both lists below.
  ASSERT_EQ(sf.size(), layout.parts.size()) << layout.name;
  // Sorting by start gives the order of the layout and of the printed rows. An extended partition
  // then comes just before the logical ones inside it, as 71680 comes before 73728.
  std::sort(sf.begin(), sf.end(), [](auto& a, auto& b) { return a.start < b.start; });
  // This index steps over every partition, while partNumber below steps over those that show a
  // number. In "logicals" BIGFAT is index 0 and number 1, the extended partition is index 1
  // without a number, and SMALL is index 2 and number 2.
  size_t k = 0;
  int partNumber = 0;
  for (const Row& r : rows) {
    EXPECT_EQ(r.disk, diskNumber) << layout.name;
    EXPECT_EQ(r.letter, "*") << layout.name;   // partitions in images carry no letters
    // A free area has no counterpart in the layout, so it must leave both counters as they are, or
    // every later row would be compared with the wrong partition.
    if (r.type == "Free") {
      EXPECT_EQ(r.part, "") << layout.name;
      continue;
    }
    ASSERT_LT(k, sf.size()) << layout.name << ": more partition rows than sfdisk lists";
    const PartSpec& spec = layout.parts[k];
    // Confirms that the spec and the sfdisk entry describe the same partition before the row is
    // judged by both; if sfdisk had placed it elsewhere, the later messages would mislead.
    ASSERT_EQ(spec.start, sf[k].start) << layout.name;
    EXPECT_EQ(r.size, Megabytes(sf[k].size)) << layout.name << " partition at " << sf[k].start;
    EXPECT_EQ(r.type, spec.kind) << layout.name << " partition at " << sf[k].start;
    EXPECT_EQ(r.active, sf[k].bootable ? "A" : " ") << layout.name;
    if (std::string(spec.fs) == "extended") {
      EXPECT_EQ(r.part, "") << layout.name;
    } else {
      EXPECT_EQ(r.part, std::to_string(++partNumber)) << layout.name;
    }
    // The prefix test takes in fat, fat12, fat16 and fat32. Labels of other kinds are not
    // compared.
    if (std::string(spec.fs).rfind("fat", 0) == 0 || std::string(spec.fs) == "ntfs") {
      // Two comparisons, because each shows something else: blkid that the printed label is the
      // one on the volume, the layout that it is the one asked for.
      EXPECT_EQ(r.label, BlkidLabel(image, sf[k].start)) << layout.name;
      EXPECT_EQ(r.label, spec.label) << layout.name;
    }
    ++k;
  }
  EXPECT_EQ(k, sf.size()) << layout.name << ": partitions missing from the table";
}

TEST(PartitionInfo, LayoutsAgreeWithSfdiskAndBlkid) {
  for (const Layout& layout : Layouts()) {
    SCOPED_TRACE(layout.name);
    zktest::TempDir dir;
    std::string image = dir.File("disk.img");
    ASSERT_TRUE(MakeLayout(image, layout));
    AppResult r = RunWithDisks(dir, image, {"-partition-info"});
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("Partition Information\n"
                         "Disk Part # Letter ZkAccess Size(MB) Used(MB) Type        Label\n"),
              std::string::npos)
        << r.out;
    std::vector<Row> rows = PartitionRows(r.out);
    ASSERT_FALSE(rows.empty()) << r.out;
    // The ZkAccess column counts every printed row, free areas and extended partitions included.
    // It therefore runs ahead of the Part # column, which skips both.
    for (size_t i = 0; i < rows.size(); ++i) EXPECT_EQ(rows[i].number, std::to_string(i + 1));
    CheckDiskRows(image, layout, rows, "1");
  }
}

// The ZkAccess number goes on from the first disk to the second, while Part # starts again at 1 on
// each, as CheckDiskRows counts from zero on every call.
TEST(PartitionInfo, NumbersRunOnOverTwoDisks) {
  zktest::TempDir dir;
  std::string a = dir.File("a.img");
  std::string b = dir.File("b.img");
  ASSERT_TRUE(MakeLayout(a, Layouts()[1]));
  ASSERT_TRUE(MakeLayout(b, Layouts()[2]));
  AppResult r = RunWithDisks(dir, a + ":" + b, {"-partition-info"});
  ASSERT_EQ(r.status, 0) << r.out;
  std::vector<Row> rows = PartitionRows(r.out);
  // Rows that do not name disk 1 all go to the second list, where the check against "2" catches a
  // wrong disk number.
  std::vector<Row> first, second;
  for (size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(rows[i].number, std::to_string(i + 1));
    (rows[i].disk == "1" ? first : second).push_back(rows[i]);
  }
  CheckDiskRows(a, Layouts()[1], first, "1");
  CheckDiskRows(b, Layouts()[2], second, "2");
}

TEST(PartitionInfo, ArgumentIsRefused) {
  zktest::TempDir dir;
  AppResult r = RunWithDisks(dir, "", {"-partition-info", "x"});
  // An exit status holds eight bits, so 955 cannot be passed on as it stands and 255 is expected
  // in its place. Small codes such as 4 and 7 come through unchanged in the tests further down.
  EXPECT_EQ(r.status, 255);
  EXPECT_NE(r.err.find("Error 955: Partition-Info command does not take an argument"),
            std::string::npos)
      << r.err;
}

// check-disk resolves its argument as every path is resolved, so each name form
// shows up in its answer: the check of the partition it named, or the refusal.
TEST(PartitionNames, ResolveByNumberLabelAndPlainPath) {
  zktest::TempDir dir;
  std::string image = dir.File("disk.img");
  ASSERT_TRUE(MakeLayout(image, Layouts()[1]));   // 1 FAT32, 2 Extended, 3 FAT, 4 Unformatted
  struct Case {
    const char* arg;
    const char* expect;
    bool checked;   // the named FAT volume was checked and is clean
  } cases[] = {
      {"1:", "Check Disk on 1: completed successfully", true},
      {"0x1:", "Check Disk on 0x1: completed successfully", true},
      {"01:", "Check Disk on 01: completed successfully", true},
      {"3:", "Check Disk on 3: completed successfully", true},
      {"0X3:", "Check Disk on 0X3: completed successfully", true},
      {"03:\\", "Check Disk on 03:\\ completed successfully", true},
      {"fix 3:", "Check Disk on 3: completed successfully", true},
      {"FIX, 1:", "Check Disk on 1: completed successfully", true},
      {"fix,3:", "Check Disk on 3: completed successfully", true},
      {"fixit:", "check-disk command must specify a partition", false},   // not "fix"
      {":BIGFAT:", "Check Disk on :BIGFAT: completed successfully", true},
      {":small:", "Check Disk on :small: completed successfully", true},
      {"2:", "Check disk Error", false},   // an extended partition has no check
      {"99:", "Error 955: Specified partition not found", false},
      {"010:", "Error 955: Specified partition not found", false},   // octal 8
      {":NOPE:", "Error 955: Specified partition not found", false},
      {"1:\\dir", "Error 955: check-disk command must specify a partition, not a directory", false},
      {"1:\\much\\longer\\path", "must specify a partition, not a directory", false},
      {"1:dir", "Error 505: Invalid Path: Path must start with \"\\\"", false},
      {"Z:\\", "Error 955: check-disk command must specify a local partition", false},
      {"out/a.txt", "Error 955: check-disk command must specify a partition", false},
      {":X:", "Error 955: check-disk command must specify a partition", false},   // one-letter label
      {"08:", "Error 955: check-disk command must specify a partition", false},   // not a number
      {"fix", "Error 955: check-disk command must specify a partition to check", false},
      {"fix  ,", "Error 955: check-disk command must specify a partition to check", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arg);
    // Words as a user types them (a word holding a blank would arrive quoted).
    std::vector<std::string> args = {"-check-disk"};
    // Splitting at blanks makes "FIX, 1:" two words, "FIX," and "1:", while "fix,3:" stays one.
    // Both spellings therefore reach the command in the form the shell would give them.
    std::stringstream words(c.arg);
    for (std::string w; words >> w;) args.push_back(w);
    AppResult r = RunWithDisks(dir, image, args);
    // A check that ran reports on standard output, a refusal on standard error.
    const std::string& said = c.checked ? r.out : r.err;
    EXPECT_NE(said.find(c.expect), std::string::npos) << said;
    // The comparison works in both directions: a refused name that exits with 0 fails here just as
    // a checked volume with an error does.
    EXPECT_EQ(r.status == 0, c.checked) << r.out;
    EXPECT_EQ(r.out.find("completed successfully") != std::string::npos, c.checked) << r.out;
  }
}

// A disk list the host layer cannot use stops the run with its reason on the
// console and a failing exit status; nothing is left out silently.
TEST(PartitionInfo, BadDiskListSaysWhy) {
  zktest::TempDir dir;
  mkdir(dir.File("adir").c_str(), 0755);
  zktest::WriteFile(dir.File("empty.img"), "");
  struct Case {
    std::string disks;
    std::string says;
  } cases[] = {
      {dir.File("missing.img"), "missing.img: No such file or directory"},
      {dir.File("adir"), "Is a directory"},
      {dir.File("empty.img"), "empty"},
      {dir.File("missing.img") + ",rw", "ZK_DISKS"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.disks);
    AppResult r = RunWithDisks(dir, c.disks, {"-partition-info"});
    EXPECT_NE(r.status, 0);
    // The fixed opening ties the failure to the disk list; the text of the case then picks out the
    // reason, so one general message for every bad list would not pass.
    EXPECT_NE(r.err.find("Unable to start the ZK Engine: ZK_DISKS"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
  }
}

// The layout has four partitions back to back, with room for a free area before and after them, so
// no numbering of its rows reaches 9.
TEST(CheckDisk, UnknownPartitionFailsWith955) {
  zktest::TempDir dir;
  std::string image = dir.File("disk.img");
  ASSERT_TRUE(MakeLayout(image, Layouts()[0]));
  AppResult r =
      RunWithDisks(dir, image, {"-error-file", "e.txt", "-check-disk", "9:"});
  EXPECT_EQ(r.status, 255);
  // The whole file is compared: the bare number on the first line, then the message, with no
  // newline at the end. The relative name is found here because the program runs in the test's
  // directory.
  EXPECT_EQ(ReadFile(dir.File("e.txt")), "955\nError 955: Specified partition not found");
  AppResult none = RunWithDisks(dir, image, {"-check-disk"});
  EXPECT_NE(none.err.find("Error 955: check-disk command must specify a partition to check"),
            std::string::npos)
      << none.err;
}

// ---- Engine switches ----

TEST(EngineSwitches, EnabledNamesAreAcceptedOthersUnknown) {
  // The switches come joined by a comma, as separate words and through a second -engine, so the
  // pieces must add up to one list. The closing -engine-init is needed because without it nothing
  // would parse them.
  zktest::TempDir dir;
  std::string image = dir.File("disk.img");
  ASSERT_TRUE(zktest::MakeImage(image, 8 * kMiB, "label: dos\n2048,4096,6\n"));
  AppResult ok = RunWithDisks(dir, image,
                              {"-engine", "IPE,IRE", "RAV", "PAM=1M", "-engine", "AMW", "CEC", "-engine-init"});
  EXPECT_EQ(ok.status, 0) << ok.out;
  EXPECT_EQ(ok.out.find("unknown"), std::string::npos) << ok.out;
  for (const char* word : {"NMD", "AFX", "UVM", "Bogus"}) {
    SCOPED_TRACE(word);
    // Switches are parsed when the engine is first needed.
    AppResult r = RunWithDisks(dir, image, {"-engine", word, "-engine-init", "-echo", "after"});
    EXPECT_EQ(r.status, 4) << r.out;
    EXPECT_NE(r.err.find(std::string("Switch ") + word + " is unknown."), std::string::npos)
        << r.err;
    EXPECT_EQ(r.out.find("\nafter"), std::string::npos) << r.out;   // the switch error stopped the run
  }
}

// The three runs also give the log name and level in three forms: in one word with a blank, in one
// word with a comma, and as two words.
TEST(EngineSwitches, DebugLogAtTheGivenLevel) {
  zktest::TempDir dir;
  std::string image = dir.File("disk.img");
  ASSERT_TRUE(zktest::MakeImage(image, 8 * kMiB, "label: dos\n2048,4096,6\n"));
  AppResult five = RunWithDisks(dir, image,
                                {"-engine", "DBG=" + dir.File("d5.txt") + " LVL=5", "-echo", "marker one"});
  ASSERT_EQ(five.status, 0) << five.out;
  // The echo needs no engine: the log holds what was printed after the set-up.
  AppResult five2 = RunWithDisks(dir, image,
                                 {"-engine", "DBG=" + dir.File("d5b.txt") + ",LVL=5", "-engine-init",
                                  "-echo", "marker two"});
  ASSERT_EQ(five2.status, 0) << five2.out;
  // At level 5 the log repeats console output behind "### "; at level 3 the same echo must be
  // missing from it.
  EXPECT_NE(ReadFile(dir.File("d5b.txt")).find("### marker two"), std::string::npos);
  AppResult three = RunWithDisks(dir, image,
                                 {"-engine", "DBG=" + dir.File("d3.txt"), "LVL=3", "-engine-init",
                                  "-echo", "marker three"});
  ASSERT_EQ(three.status, 0) << three.out;
  // Without this check the missing marker below could simply mean that no log was written.
  EXPECT_TRUE(apptest::FileExists(dir.File("d3.txt")));
  EXPECT_EQ(ReadFile(dir.File("d3.txt")).find("### marker three"), std::string::npos);
}

TEST(EngineSwitches, RefusedOnceTheEngineHasStarted) {
  zktest::TempDir dir;
  std::string image = dir.File("disk.img");
  ASSERT_TRUE(zktest::MakeImage(image, 8 * kMiB, "label: dos\n2048,4096,6\n"));
  // Order is the point here: -partition-info starts the engine, so the -engine after it comes too
  // late even though its switch is a known one.
  AppResult r = RunWithDisks(dir, image, {"-partition-info", "-engine", "DBG"});
  EXPECT_EQ(r.status, 255);
  EXPECT_NE(r.err.find("Error 955: It is too late to set Engine options"), std::string::npos)
      << r.err;
  AppResult empty = RunWithDisks(dir, image, {"-engine"});
  EXPECT_NE(empty.err.find("Error 955: Engine command must specify an engine switch"),
            std::string::npos)
      << empty.err;
}

TEST(EngineSwitches, SwitchErrorRetriedFromNothing) {
  // After a switch error the next command that needs the engine sets it up again
  // (and meets the same switch again); nothing of the first attempt is left over.
  zktest::TempDir dir;
  std::string image = dir.File("disk.img");
  ASSERT_TRUE(zktest::MakeImage(image, 8 * kMiB, "label: dos\n2048,4096,6\n"));
  // -ignore-errors carries the run past the failed -engine-init to -partition-info, which tries
  // the set-up again. The ignored error still decides the exit status.
  AppResult r = RunWithDisks(dir, image,
                             {"-ignore-errors", "-engine", "Bogus", "-engine-init", "-partition-info"});
  EXPECT_EQ(r.status, 4) << r.out;
  size_t first = r.err.find("Switch Bogus is unknown.");
  ASSERT_NE(first, std::string::npos) << r.err;
  // Searching from one place after the first hit demands a second report; a single message would
  // satisfy a plain search twice.
  EXPECT_NE(r.err.find("Switch Bogus is unknown.", first + 1), std::string::npos) << r.err;
  EXPECT_EQ(r.out.find("Partition Information"), std::string::npos) << r.out;
}

// Help counts as a success but still ends the run, so the status is 0 and the echo behind it must
// not appear.
TEST(EngineSwitches, HelpStopsTheRunWithoutError) {
  zktest::TempDir dir;
  AppResult r = RunWithDisks(dir, "", {"-engine", "help", "-echo", "after"});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("/DBG"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("\nafter"), std::string::npos) << r.out;
}

// The limit counts words, not different switches: the same name 39 times is accepted, and one more
// word is refused. Neither run has an -engine-init, so the refusal comes from the command itself
// and not from parsing the switches.
TEST(EngineSwitches, AtMostThirtyNine) {
  zktest::TempDir dir;
  std::vector<std::string> words39 = {"-engine"};
  for (int i = 0; i < 39; ++i) words39.push_back("IPE");
  std::vector<std::string> words40 = words39;
  words40.push_back("IRE");
  AppResult ok = RunWithDisks(dir, "", words39);
  EXPECT_EQ(ok.status, 0) << ok.out;
  AppResult r = RunWithDisks(dir, "", words40);
  EXPECT_EQ(r.status, 255) << r.out;
  EXPECT_NE(r.err.find("Error 955: Too many engine arguments"), std::string::npos) << r.err;
}

// ---- disk-cache, timing, auto-fix, allow-ctrl-c, reboot ----

TEST(SettingCommands, ArgumentsAndLateWarnings) {
  zktest::TempDir dir;
  std::string image = dir.File("disk.img");
  ASSERT_TRUE(zktest::MakeImage(image, 8 * kMiB, "label: dos\n2048,4096,6\n"));
  // The status also chooses the stream to search: a case with status 0 can only expect a warning
  // on standard output, any other an error on standard error. The cases with -engine-init first
  // check that a late setting warns without failing the run. "0x800" shows that hexadecimal is
  // taken, "12x" that a number with a letter behind it is not.
  struct Case {
    std::vector<std::string> args;
    int status;
    const char* expect;   // "" when nothing particular is printed
  } cases[] = {
      {{"-disk-cache", "0x800", "-engine-init"}, 0, ""},
      {{"-disk-cache", "12x"}, 255, "Error 955: disk-cache command must specify a cache size in sectors"},
      {{"-disk-cache"}, 255, "Error 955: disk-cache command must specify a cache size in sectors"},
      {{"-engine-init", "-disk-cache", "100"}, 0,
       "Warning: disk-cache command has no affect after engine is initialized"},
      {{"-auto-fix", "-engine-init"}, 0, ""},
      {{"-engine-init", "-auto-fix", "no"}, 0,
       "Warning: auto-fix command has no affect after engine is initialized"},
      {{"-auto-fix", "perhaps"}, 255, "Error 955: \"perhaps\" is not a valid argument for auto-fix command"},
      {{"-allow-ctrl-c", "maybe"}, 255,
       "Error 955: \"maybe\" is not a valid argument for allow-ctrl-c command"},
      {{"-allow-ctrl-c", "off"}, 0, ""},
      {{"-reboot", "sometimes"}, 255,
       "Error 955: \"sometimes\" is not a valid argument for Reboot command"},
      {{"-engine-init", "x"}, 255, "Error 955: Invalid argument to engine-init command"},
      {{"-timing", "nope"}, 255, "Error 955: \"nope\" is not a valid argument for timing command"},
      {{"-timing", "reset"}, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0] + (c.args.size() > 1 ? " " + c.args[1] : ""));
    AppResult r = RunWithDisks(dir, image, c.args);
    EXPECT_EQ(r.status, c.status) << r.out;
    if (*c.expect) {
      // Warnings stay on standard output; errors go to standard error.
      const std::string& said = c.status == 0 ? r.out : r.err;
      EXPECT_NE(said.find(c.expect), std::string::npos) << said;
    }
  }
}

TEST(Timing, TimersAndCacheStatistics) {
  zktest::TempDir dir;
  std::string image = dir.File("disk.img");
  ASSERT_TRUE(zktest::MakeImage(image, 8 * kMiB, "label: dos\n2048,4096,6\n"));
  ASSERT_TRUE(zktest::MkfsFat(image, 2048, 4096, "-F 12"));
  AppResult before = RunWithDisks(dir, image, {"-timing"});
  ASSERT_EQ(before.status, 0) << before.out;
  EXPECT_NE(before.out.find("Timing Data\n"), std::string::npos) << before.out;
  // The timer's own run is counted while it is still going, hence 1. The blanks are part of the
  // search text, so a change of column width fails here.
  EXPECT_NE(before.out.find("  App Total                :      1 "), std::string::npos)
      << before.out;
  EXPECT_EQ(before.out.find("Cache Hits:"), std::string::npos) << before.out;   // no engine yet

  // The partition table is asked for first because it starts the engine and reads the disk;
  // -timing alone does neither.
  AppResult after = RunWithDisks(dir, image, {"-partition-info", "-timing"});
  ASSERT_EQ(after.status, 0) << after.out;
  EXPECT_NE(after.out.find("Cache Hits:   "), std::string::npos) << after.out;
  EXPECT_NE(after.out.find("Cache Misses: "), std::string::npos) << after.out;
  EXPECT_NE(after.out.find("\t\tFull Miss:    "), std::string::npos) << after.out;

  // Without a disk cache nothing is ever served from it.
  AppResult none = RunWithDisks(dir, image, {"-disk-cache", "0", "-partition-info", "-timing"});
  ASSERT_EQ(none.status, 0) << none.out;
  EXPECT_NE(none.out.find("Cache Hits:          0\t\tFull Hits:           0"), std::string::npos)
      << none.out;
}

// A refused reboot must not cut the run short: the echo given after it is still printed, and the
// refusal goes to standard error.
TEST(Reboot, RefusedByTheHostAndReported) {
  zktest::TempDir dir;
  std::string image = dir.File("disk.img");
  ASSERT_TRUE(zktest::MakeImage(image, 8 * kMiB, "label: dos\n2048,4096,6\n"));
  AppResult r = RunWithDisks(dir, image, {"-reboot", "-echo", "still here"});
  EXPECT_NE(r.out.find("still here"), std::string::npos);
  EXPECT_NE(r.err.find(": Unable to automatically reboot the system"), std::string::npos) << r.err;
  AppResult no = RunWithDisks(dir, image, {"-reboot", "-reboot", "no"});
  EXPECT_EQ(no.out.find("reboot the system"), std::string::npos) << no.out;
}

// ---- Ctrl-C ----

// Runs zkaccess with "-engine-init -script-file fifo": the engine is started by
// the time the script is opened, and the run then waits for the script's lines.
// SIGINT is sent while it waits; the script then ends.
AppResult RunInterrupted(const zktest::TempDir& dir, const std::string& image,
                         const std::vector<std::string>& before) {
  AppResult r;
  setenv("ZK_DISKS", image.c_str(), 1);
  setenv("ZK_STATE", dir.File("state").c_str(), 1);
  std::string fifo = dir.File("script.fifo");
  // A pipe left by an earlier call in the same directory would make mkfifo fail.
  unlink(fifo.c_str());
  if (mkfifo(fifo.c_str(), 0600) != 0) return r;
  std::vector<std::string> words = {apptest::AppPath()};
  words.insert(words.end(), before.begin(), before.end());
  for (const char* w : {"-engine-init", "-script-file", "script.fifo", "-echo", "not reached"})
    words.push_back(w);
  // These pointers lead into the strings held by words, so that vector must not change from here
  // until the child has called execv.
  std::vector<char*> argv;
  for (auto& w : words) argv.push_back(w.data());
  // execv finds the end of the arguments by this null pointer.
  argv.push_back(nullptr);
  std::string outPath = dir.File("int.out");
  pid_t pid = fork();
  // The child leaves by _exit on failure, so it neither runs the test program's exit handlers nor
  // flushes its buffers a second time. 126 marks a failed set-up and 127 a failed start, which
  // keeps both apart from the codes the tests expect.
  if (pid == 0) {
    if (chdir(dir.path().c_str()) != 0) _exit(126);
    // With standard input at its end, the program cannot wait for a key on the terminal of whoever
    // runs the tests.
    int in = open("/dev/null", O_RDONLY);
    int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (in < 0 || out < 0) _exit(126);
    dup2(in, 0);
    dup2(out, 1);
    // Both streams share one open file, so their texts keep their order and land in r.out
    // together. That is why the Ctrl-C tests look for the error there and not in r.err.
    dup2(out, 2);
    execv(argv[0], argv.data());
    _exit(127);
  }
  if (pid < 0) return r;
  // Opening the writing end returns once the program opened the script.
  int w = open(fifo.c_str(), O_WRONLY);
  // The pipe is still empty and its writing end open, so a read of the script waits at this point
  // instead of seeing an end of file.
  kill(pid, SIGINT);
  if (w >= 0) {
    // The length written leaves out the terminating zero byte, which would otherwise become part
    // of the script.
    const char line[] = "echo from the script\n";
    ssize_t written = write(w, line, sizeof line - 1);
    (void)written;
    // Closing the last writing end is what ends the script. Left open, a program that ignores the
    // signal would wait for more lines, and the wait below would not return.
    close(w);
  }
  int st = 0;
  // Repeats the wait when a signal to the test process interrupts it.
  while (waitpid(pid, &st, 0) < 0) {
  }
  // A program simply killed by SIGINT gives -1 here, so it cannot pass for one that caught the
  // signal and exited with 7.
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  r.rawOut = ReadFile(outPath);
  r.out = apptest::CleanConsole(r.rawOut);
  return r;
}

TEST(CtrlC, SigintEndsTheRunWithTheCancelCode) {
  zktest::TempDir dir;
  std::string image = dir.File("disk.img");
  ASSERT_TRUE(zktest::MakeImage(image, 8 * kMiB, "label: dos\n2048,4096,6\n"));
  ASSERT_TRUE(zktest::MkfsFat(image, 2048, 4096, "-n CTRLC"));
  // The preference record is found on the disk.
  ASSERT_TRUE(zktest::MarkPreferenceSector(image));
  // Taken after the mark is written, so the test's own change to the disk does not count as one by
  // the program.
  std::string before = zktest::Sha256(image);
  AppResult r = RunInterrupted(dir, image, {});
  EXPECT_EQ(r.status, 7) << r.out;
  size_t at = r.out.find("Error 7: <Ctrl-C> pressed... aborting");
  ASSERT_NE(at, std::string::npos) << r.out;
  // "Error 7: " has nine characters, so the first "<Ctrl-C> pressed" begins at at + 9. Starting at
  // at + 20 passes it, and a hit means a second report.
  EXPECT_EQ(r.out.find("<Ctrl-C> pressed", at + 20), std::string::npos) << "reported once";
  EXPECT_EQ(r.out.find("not reached"), std::string::npos) << r.out;
  EXPECT_EQ(zktest::Sha256(image), before);   // nothing written to the disk
}

TEST(CtrlC, IgnoredWhenNotAllowed) {
  zktest::TempDir dir;
  std::string image = dir.File("disk.img");
  ASSERT_TRUE(zktest::MakeImage(image, 8 * kMiB, "label: dos\n2048,4096,6\n"));
  // The setting goes in before -engine-init and so holds well before the signal is sent. The run
  // then reads the script to its end and goes on to the last echo.
  AppResult r = RunInterrupted(dir, image, {"-allow-ctrl-c", "no"});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.out.find("<Ctrl-C>"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("not reached"), std::string::npos) << r.out;
}

// Runs that change no volume leave every disk as it was: the preference record goes
// to ZKDATA.002 in the state directory, unless a disk carries the record's mark, which
// is then used in place of the file.
TEST(ReadOnlyRuns, LeaveTheDisksByteIdentical) {
  // Both rounds expect an unchanged disk; they differ in where the preference record may live. The
  // mark is written before the hash is taken.
  for (bool marked : {false, true}) {
    SCOPED_TRACE(marked ? "a disk with the mark" : "a disk without it");
    zktest::TempDir dir;
    const std::string image = dir.File("disk one.img");
    ASSERT_TRUE(zktest::MakeImage(image, 24 * kMiB, "label: dos\n2048,8192,6\n10240,20480,83\n"));
    ASSERT_TRUE(zktest::MkfsFat(image, 2048, 8192, "-n VIEWED"));
    const std::string tree = dir.File("tree");
    zktest::RunOk("mkdir -p " + zktest::Quote(tree + "/sub dir") + " && printf 'some text' > " +
                  zktest::Quote(tree + "/sub dir/a file.txt"));
    // -d fills the new volume from the host directory, so the test needs no mount and no special
    // rights.
    ASSERT_TRUE(zktest::MkfsExt(image, 10240, 20480, "-t ext2 -b 1024 -O ^ext_attr,^resize_inode,^dir_index -d " + zktest::Quote(tree)));
    ASSERT_TRUE(zktest::McopyIn(image, 2048, tree + "/sub dir/a file.txt", "/A FILE.TXT"));
    if (marked) {
      ASSERT_TRUE(zktest::MarkPreferenceSector(image));
    }
    const std::string before = zktest::Sha256(image);
    const std::vector<std::vector<std::string>> runs = {
        {"-partition-info"},
        {"-list", "1:\\"},
        {"-compute-crc", "yes", "-recursive", "yes", "-list", "2:\\"},
        {"-check-disk", "1:"},
        {"-check-disk", "2:"},
    };
    for (const auto& args : runs) {
      AppResult r = RunWithDisks(dir, image, args);
      EXPECT_EQ(r.status, 0) << args[0] << "\n" << r.out;
      // Compared after every command with the hash from before the first, so the message names the
      // earliest command that wrote. The runs share one image and one state directory, as a user's
      // would.
      EXPECT_EQ(zktest::Sha256(image), before) << args[0] << " wrote to the disk";
    }
    // Looked at once, after all the runs: without the mark the record file must exist by then, and
    // with it there must be none. As the hash has not moved either, a marked disk is not written
    // to for the record's sake in these runs.
    EXPECT_EQ(apptest::FileExists(dir.File("state") + "/ZKDATA.002"), !marked);
  }
}

}  // namespace
