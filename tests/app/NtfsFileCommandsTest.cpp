// End-to-end tests of the file commands on an NTFS partition inside a disk image
// (second on its disk), typed in bash with the output to a pipe, checked with
// ntfs-3g's tools on the cut-out partition.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "AppRun.h"
#include "tests/support/TestSupport.h"

using zktest::Quote;

namespace {

// Builds a disk image with an NTFS volume in its second partition, runs file commands on it
// through a shell, and lets ntfs-3g's tools and MD5 sums judge the result. The app works on the
// whole image, while the tools work on a copy of the partition that Part cuts out, so a change
// made in that copy reaches the app only through Paste. A test that edits the volume from outside
// must therefore cut, edit and paste before its next command or its next cut. Where a command must
// be refused, the tests compare a SHA-256 of the whole image taken before and after it.
constexpr std::uint64_t kStart = 8192;

using apptest::Contains;

// Strips newlines and blanks from the end only, so the output of a shell pipeline can be compared
// with a bare value. An empty string, or one of nothing but blanks, comes back empty.
std::string Chomp(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

// Stops at the first tool that is missing and returns false, on which the tests here skip instead
// of failing.
bool Tools() {
  for (const char* tool : {"mkntfs", "ntfscat", "ntfscp", "ntfsls", "ntfsinfo", "ntfsfix", "ntfsresize"})
    if (!zktest::RequireTool(tool)) return false;
  return true;
}

// One temporary directory per object holds the image, the app's state, the cut-out partition and
// the tests' host files. The member order matters: image is built from dir, so dir must be
// declared before it.
struct NtfsImage {
  zktest::TempDir dir;
  std::string image = dir.File("ntfs disk.img");
  // Length of the NTFS partition in 512-byte sectors; 2048 of them make one MiB, so an image of
  // 160 MiB gets 327680.
  std::uint64_t sectors;
  bool ok = false;

  explicit NtfsImage(std::uint64_t mib) : sectors(mib * 2048) {
    // The && chain stops at the first step that fails and leaves ok false, so a test has to check
    // ok before it uses the image. The FAT partition takes sectors 2048 to 6143, the NTFS one
    // begins at 8192, and 2048 sectors stay free behind it. The numbers in the partition table
    // must agree with those given to the two mkfs helpers.
    ok = zktest::MakeImage(image, (kStart + sectors + 2048) * 512,
                           "label: dos\n2048,4096,1\n" + std::to_string(kStart) + "," + std::to_string(sectors) + ",7\n") &&
         zktest::MkfsFat(image, 2048, 4096, "-F 12") && zktest::MkfsNtfs(image, kStart, sectors, "-L data");
  }
  // zkaccess as typed in bash: every word quoted, the output through a pipe.
  zktest::RunResult Typed(const std::vector<std::string>& words) {
    // The cd makes relative host paths such as "host/a.txt" resolve inside the temporary
    // directory, and TZ=UTC keeps the times shown independent of the machine's zone.
    std::string line = "cd " + Quote(dir.path()) + " && TZ=UTC ZK_DISKS=" + Quote(image) +
                       " ZK_STATE=" + Quote(dir.File("state")) + " " + Quote(apptest::AppPath());
    // Quoting happens twice: here for the inner bash, and once more for the whole line on its way
    // through the outer shell. Without the inner quotes a name such as "$MFT" would be expanded as
    // a variable.
    for (const auto& w : words) line.append(" ").append(Quote(w));
    // With pipefail the status is the app's when it fails; otherwise the pipe would report that of
    // cat, which succeeds. The 2>&1 stands outside the inner bash and so merges the error text
    // into the output that the tests search.
    return zktest::Run("bash -o pipefail -c " + Quote(line + " | cat") + " 2>&1");
  }
  // Cuts to the same part.img on every call, so a path returned earlier then refers to the new
  // cut, and edits not yet pasted back are gone.
  std::string Part() {
    const std::string out = dir.File("part.img");
    zktest::CutPartition(image, kStart, sectors, out);
    return out;
  }
  // Writes a cut-out partition back to the place it came from; the app sees outside edits from
  // here on.
  void Paste(const std::string& part) { zktest::PastePartition(image, kStart, part); }
  // Host files put in by ntfscp (host path -> NTFS path).
  void Put(const std::vector<std::pair<std::string, std::string>>& files) {
    // One cut and one paste serve the whole list, with the ntfscp runs in between working on the
    // same copy. Target directories must exist already, which is why tests make them with -mkdir
    // first.
    const std::string p = Part();
    for (const auto& f : files)
      zktest::RunOk("ntfscp -f " + Quote(p) + " " + Quote(f.first) + " " + Quote(f.second) + " >/dev/null 2>&1");
    Paste(p);
  }
  // Cuts the partition anew, so the digest reflects what the last command left in the image.
  std::string CatMd5(const std::string& path) { return CatMd5(path, Part()); }
  // The same on a partition already cut out.
  std::string CatMd5(const std::string& path, const std::string& part) {
    // If ntfscat prints nothing, the result is the digest of no bytes, not an empty string. The
    // cut keeps the 32 hex digits and drops the "-" that md5sum prints for standard input.
    return Chomp(zktest::Run("ntfscat " + Quote(part) + " " + Quote(path) + " 2>/dev/null | md5sum | cut -c1-32").output);
  }
  // The command goes to the shell as it stands, with the partition's path appended as the last
  // argument, so names within it must bring their own quotes. Error text is dropped, not returned.
  std::string Tool(const std::string& command) {
    return zktest::Run(command + " " + Quote(Part()) + " 2>/dev/null").output;
  }
  bool Clean() { return Clean(Part()); }
  // Both tools run with -n, which changes nothing, and both must exit with 0. ntfsresize adds a
  // check of the cluster accounting, so clusters lost or used twice show up here.
  bool Clean(const std::string& p) {
    return zktest::Run("ntfsfix -n " + Quote(p) + " >/dev/null 2>&1").status == 0 &&
           zktest::Run("ntfsresize -i -f -n " + Quote(p) + " >/dev/null 2>&1").status == 0;
  }
};

// ntfs_edit_record.py on the records named name of a cut-out partition: how many
// it changed.
std::string EditRecord(const std::string& part, const std::string& name, const std::string& action) {
  // The count comes back as text, and callers compare it with "1" to be sure that exactly one
  // record was hit. The edit is made in the cut-out file alone and needs a Paste afterwards.
  return Chomp(zktest::Run("python3 " + Quote(std::string(ZK_SOURCE_DIR) + "/tests/app/ntfs_edit_record.py") + " " +
                           Quote(part) + " " + Quote(name) + " " + action).output);
}

// 104857600 as "104,857,600".
std::string Grouped(std::uint64_t n) {
  const std::string digits = std::to_string(n);
  std::string out;
  for (size_t i = 0; i < digits.size(); ++i) {
    // A comma goes before a digit when the digits left, itself included, are a multiple of three.
    // For 104857600 that is at i = 3 with 6 left and at i = 6 with 3 left; i = 0 has 9 left, and
    // the test on i keeps a comma from leading the number.
    if (i && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return out;
}

std::string Md5(const std::string& path) {
  // Reading through standard input keeps the file name out of md5sum's output, and the result has
  // the same form as CatMd5's.
  return Chomp(zktest::Run("md5sum < " + Quote(path) + " | cut -c1-32").output);
}

std::string Crc32(const std::string& path) {
  // Eight lower-case hex digits with leading zeros, the form in which the tests look for the sum
  // in a listing.
  return Chomp(zktest::Run("python3 -c \"import zlib,sys\nprint('%08x' % (zlib.crc32(open(sys.argv[1],'rb')"
                           ".read()) & 0xffffffff))\" " + Quote(path)).output);
}

// The text of a listing column on a row, blanks trimmed: the column starts where
// its title does in the header line and runs to the next "|".
std::string Column(const std::string& listing, const std::string& title, const std::string& row) {
  std::string header;
  for (const auto& line : apptest::Lines(listing))
    if (Contains(line, "|" + title)) header = line;
  // The title is matched from the "|" before it and may be just the beginning of the heading, as
  // "Attri" is. A missing header gives a marker text that no expected value equals.
  const size_t at = header.find("|" + title);
  if (at == std::string::npos) return "<no column " + title + ">";
  // With the header "ab|Size |CRC|", "|Size" is found at 2 and the next "|" at 8, so the width is
  // 5 and the row's characters 3 to 7 are taken. A title with no "|" behind it gives a width that
  // runs past the end and ends in "<short row>".
  const size_t width = header.find('|', at + 1) - at - 1;
  if (row.size() < at + 1 + width) return "<short row>";
  std::string text = row.substr(at + 1, width);
  while (!text.empty() && text.back() == ' ') text.pop_back();
  while (!text.empty() && text.front() == ' ') text.erase(0, 1);
  return text;
}

// The listing's attribute letters for what ntfsinfo -F shows as the file's
// attributes in $STANDARD_INFORMATION (its first "File attributes:" line).
std::string LettersOfNtfsinfo(const std::string& info) {
  // find stops at the first such line; later ones, which belong to other attributes of the file,
  // are not looked at.
  const size_t at = info.find("File attributes:");
  if (at == std::string::npos) return "<no attributes>";
  const std::string line = info.substr(at, info.find('\n', at) - at);
  // The letters are added in the fixed order R, H, S, A whatever order ntfsinfo prints the words
  // in, so a read-only, hidden file with the archive bit gives "RHA".
  std::string letters;
  for (const auto& [word, letter] : {std::pair<const char*, char>{"READONLY", 'R'}, {"HIDDEN", 'H'},
                                     {"SYSTEM", 'S'}, {"ARCHIVE", 'A'}})
    if (Contains(line, word)) letters += letter;
  return letters;
}

}  // namespace

// Follows five files from ntfscp into the volume and out through a recursive copy, then checks two
// listings against ntfsinfo and ntfsls. The attributes are changed after the copy out, so that the
// copy deals with the files just as ntfscp left them.
TEST(NtfsCommands, FilledImageCopiesOutAndListsAsNtfs3gShowsIt) {
  if (!Tools()) GTEST_SKIP();
  NtfsImage img(160);
  ASSERT_TRUE(img.ok);
  zktest::RunResult r = img.Typed({"-mkdir", "2:\\top", "-mkdir", "2:\\top\\Sub Dir"});
  ASSERT_EQ(r.status, 0) << r.output;
  const std::string host = img.dir.File("host");
  // The sizes cover a file of 100 MiB, one of no bytes, two of a few bytes and one of 5000. The
  // volume of 160 MiB leaves room for the large one.
  zktest::RunOk("mkdir -p " + Quote(host) + " && cd " + Quote(host) +
                " && head -c 104857600 /dev/urandom > big && : > empty && printf 'long name text' > long"
                " && printf 'case' > lower && head -c 5000 /dev/urandom > mid");
  img.Put({{host + "/big", "/top/Sub Dir/A Big File.bin"},
           {host + "/empty", "/top/empty file"},
           {host + "/long", "/top/A rather long file name.text"},
           {host + "/lower", "/top/lower.txt"},
           {host + "/mid", "/top/Sub Dir/mid.dat"}});

  r = img.Typed({"-recursive", "yes", "-copy", "2:\\top", "out dir"});
  ASSERT_EQ(r.status, 0) << r.output;
  for (const char* f : {"Sub Dir/A Big File.bin", "empty file", "A rather long file name.text", "lower.txt",
                        "Sub Dir/mid.dat"}) {
    const std::string out = img.dir.File(std::string("out dir/") + f);
    ASSERT_TRUE(apptest::FileExists(out)) << f << "\n" << r.output;
    EXPECT_EQ(Md5(out), img.CatMd5(std::string("/top/") + f)) << f;
  }

  // One file with more attributes than ntfscp gives, for the comparison below.
  r = img.Typed({"-attributes", "+r+h", "2:\\top\\Sub Dir\\mid.dat"});
  ASSERT_EQ(r.status, 0) << r.output;
  r = img.Typed({"-compute-crc", "yes", "-recursive", "yes", "-list", "2:\\top"});
  ASSERT_EQ(r.status, 0) << r.output;
  // The copied-out file can serve as the reference here because its MD5 was already found equal to
  // ntfscat's.
  EXPECT_TRUE(Contains(r.output, Crc32(img.dir.File("out dir/Sub Dir/A Big File.bin")))) << r.output;
  EXPECT_TRUE(Contains(r.output, "104,857,600")) << r.output;
  EXPECT_TRUE(Contains(r.output, Crc32(host + "/mid"))) << r.output;
  EXPECT_TRUE(Contains(r.output, "A rather long file name.text")) << r.output;
  EXPECT_TRUE(Contains(r.output, "lower.txt")) << r.output;
  // ntfscp's names are POSIX names: none has a DOS name, so the short-name column
  // stays blank; each file's attribute letters are what ntfsinfo shows.
  EXPECT_FALSE(Contains(r.output, "~1")) << r.output;
  const zktest::RunResult withShort =
      img.Typed({"-short-name", "yes", "-recursive", "yes", "-list", "2:\\top"});
  ASSERT_EQ(withShort.status, 0) << withShort.output;
  for (const char* f : {"Sub Dir/A Big File.bin", "empty file", "A rather long file name.text", "lower.txt",
                        "Sub Dir/mid.dat"}) {
    // Turns the relative path into the form the listing prints, for example "\top\Sub
    // Dir\mid.dat".
    std::string inside = std::string("\\top\\") + f;
    for (char& c : inside)
      if (c == '/') c = '\\';
    std::string row;
    // The path closes the row, so the row is found by comparing line ends; a search anywhere in
    // the line could also hit a longer name.
    for (const auto& line : apptest::Lines(withShort.output))
      if (line.size() >= inside.size() && line.compare(line.size() - inside.size(), inside.size(), inside) == 0)
        row = line;
    ASSERT_FALSE(row.empty()) << f << "\n" << withShort.output;
    EXPECT_EQ(Column(withShort.output, "Short Name", row), "") << row;
    const std::string letters = LettersOfNtfsinfo(img.Tool("ntfsinfo -F " + Quote(std::string("/top/") + f)));
    EXPECT_EQ(Column(withShort.output, "Attri", row), letters) << row;
    if (std::string(f) == "Sub Dir/mid.dat") {
      // A fixed value beside the comparison above: it proves that +r+h reached the record, which
      // two equal but empty strings would not.
      EXPECT_EQ(letters, "RHA");
    }
  }
  // Each file's size and modification minute as ntfsls -l shows them (TZ=UTC).
  const std::string shown = zktest::Run("TZ=UTC ntfsls -l -p /top " + Quote(img.Part()) + " 2>/dev/null").output;
  int checked = 0;
  for (const auto& line : apptest::Lines(shown)) {
    // Five blank-separated words come first and the remainder is the name, which may hold blanks
    // itself. Lines of another shape fail the extraction and are passed over.
    std::istringstream words(line);
    std::string size, month, day, hm, year, name;
    if (!(words >> size >> month >> day >> hm >> year) || !std::getline(words, name)) continue;
    // getline keeps the one blank that separates year and name. It succeeds only with at least one
    // character read, so substr(1) stays in range.
    name = name.substr(1);
    if (name == "." || name == ".." || name == "Sub Dir") continue;
    static const std::string kMonths = "JanFebMarAprMayJunJulAugSepOctNovDec";
    char stamp[32];
    // Builds the "year/month/day hour:minute" text that begins a listing row. The month number
    // comes from its place in the string: "Mar" is found at 6, and 6 / 3 + 1 is 3.
    std::snprintf(stamp, sizeof stamp, "%s/%02zu/%02d %s", year.c_str(), kMonths.find(month) / 3 + 1,
                  std::stoi(day), hm.c_str());
    bool found = false;
    // r still holds the listing with CRCs, not the one with short names. The blank added to the
    // size keeps 14 from matching the start of 140.
    for (const auto& ours : apptest::Lines(r.output))
      if (Contains(ours, "\\top\\" + name) && ours.rfind(stamp, 0) == 0 &&
          Contains(ours, Grouped(std::stoull(size)) + " ")) found = true;
    EXPECT_TRUE(found) << line << "\n" << r.output;
    ++checked;
  }
  // Directly in /top there are three files. The count makes the test fail if ntfsls output was not
  // understood and the loop compared nothing.
  EXPECT_EQ(checked, 3) << shown;
  EXPECT_TRUE(img.Clean());
}

// Copies a host tree in, runs a chain of changes on it in one call, and deletes it at the end.
// After each stage ntfs-3g's tools say what the volume holds and whether it is consistent.
TEST(NtfsCommands, TreeCopiedInAndChangedIsWhatNtfs3gShows) {
  if (!Tools()) GTEST_SKIP();
  NtfsImage img(120);
  ASSERT_TRUE(img.ok);
  const std::string host = img.dir.File("host tree");
  // The tree has an empty directory, an empty file, a nested directory, a 64 MiB file and a name
  // with "+" and ";", which long names allow and DOS names do not.
  zktest::RunOk("mkdir -p " + Quote(host + "/in/Sub Dir/deeper") + " " + Quote(host + "/in/empty dir") +
                " && cd " + Quote(host + "/in") +
                " && head -c 67108864 /dev/urandom > 'Sub Dir/big file.bin' && : > 'empty file'"
                " && printf 'deep' > 'Sub Dir/deeper/note.txt' && printf 'target text' > 'Long Target Name.text'"
                " && printf 'x' > 'a+b;c.txt' && printf 'gone' > gone.txt");
  zktest::RunResult r = img.Typed({"-recursive", "yes", "-copy", "host tree/in", "2:\\in"});
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_EQ(img.CatMd5("/in/Sub Dir/big file.bin"), Md5(host + "/in/Sub Dir/big file.bin"));
  // The expected DOS name consists of the first six letters with the blank left out, "~1", and
  // three of the four letters of the extension.
  const std::string names = img.Tool("ntfsinfo -F '/in/Long Target Name.text'");
  EXPECT_TRUE(Contains(names, "LONGTA~1.TEX")) << names;   // the DOS name beside the long one
  EXPECT_TRUE(img.Clean());

  // The commands run in the order given and build on each other: "made dir" must exist before the
  // move into it, and -attributes and -touch use the paths that the rename and the move produced.
  r = img.Typed({"-mkdir", "2:\\made dir", "-mkdir", "2:\\gone dir", "-rmdir", "2:\\gone dir",
                 "-rename", "2:\\in\\Long Target Name.text", "2:\\in\\renamed target.txt",
                 "-move", "2:\\in\\Sub Dir\\deeper\\note.txt", "2:\\made dir",
                 "-delete", "2:\\in\\gone.txt",
                 "-attributes", "+r+h", "2:\\in\\renamed target.txt",
                 "-touch", "200102031405.06", "2:\\made dir\\note.txt"});
  ASSERT_EQ(r.status, 0) << r.output;
  // This directory still holds the big file. The status expected is 255, the highest an exit
  // status can carry, and not 314 modulo 256, which would be 58; the exact number is checked in
  // the message.
  r = img.Typed({"-rmdir", "2:\\in\\Sub Dir"});
  EXPECT_EQ(r.status, 255) << r.output;   // 314, cut to the 8 bits an exit status keeps
  const std::vector<std::string> lines = apptest::Lines(r.output);
  // Looks for an output line equal to the whole message, not one that merely contains it.
  EXPECT_NE(std::find(lines.begin(), lines.end(), "Error 314: Directory \"2:\\in\\Sub Dir\" is not empty"),
            lines.end())
      << r.output;

  const std::string tree = img.Tool("ntfsls -R -l");
  const std::string dos = img.Tool("ntfsls -R -l -x");
  // The line break after the name makes the match end where the DOS name ends, so a longer one
  // would not pass.
  EXPECT_TRUE(Contains(dos, " MADED~1\n") && Contains(dos, " RENAME~1.TXT\n")) << dos;
  EXPECT_TRUE(Contains(tree, "made dir")) << tree;
  EXPECT_FALSE(Contains(tree, "gone dir")) << tree;
  EXPECT_FALSE(Contains(tree, "gone.txt")) << tree;
  EXPECT_TRUE(Contains(tree, "renamed target.txt")) << tree;
  EXPECT_FALSE(Contains(tree, "Long Target Name.text")) << tree;
  EXPECT_TRUE(Contains(tree, "Sub Dir")) << tree;
  // Neither a move nor a rename may touch the data, so the digests are compared with the original
  // host files.
  EXPECT_EQ(img.CatMd5("/made dir/note.txt"), Md5(host + "/in/Sub Dir/deeper/note.txt"));
  EXPECT_EQ(img.CatMd5("/in/renamed target.txt"), Md5(host + "/in/Long Target Name.text"));
  const std::string info = img.Tool("ntfsinfo -F '/in/renamed target.txt'");
  EXPECT_TRUE(Contains(info, "READONLY") && Contains(info, "HIDDEN")) << info;
  // The stamp 200102031405.06 means 3 February 2001, 14:05:06. ntfsinfo gets the same zone as the
  // app had, or the hour could differ.
  const std::string touched = zktest::Run("TZ=UTC ntfsinfo -F '/made dir/note.txt' " + Quote(img.Part()) + " 2>/dev/null").output;
  EXPECT_TRUE(Contains(touched, "Altered Time:\t Sat Feb  3 14:05:06 2001")) << touched;
  EXPECT_TRUE(img.Clean());

  r = img.Typed({"-recursive", "yes", "-delete-tree", "2:\\in"});
  ASSERT_EQ(r.status, 0) << r.output;
  const std::string after = img.Tool("ntfsls -R -l");
  EXPECT_FALSE(Contains(after, "big file.bin")) << after;
  EXPECT_TRUE(img.Clean());
}

// Replaces a long file by a short one, then tries refused targets, and last a file that does not
// fit. The hash is taken after the over-write has succeeded, so it covers just the refused
// commands.
TEST(NtfsCommands, CopiesOverFilesAndRefusesBadInput) {
  if (!Tools()) GTEST_SKIP();
  NtfsImage img(40);
  ASSERT_TRUE(img.ok);
  const std::string host = img.dir.File("host");
  zktest::RunOk("mkdir -p " + Quote(host) + " && cd " + Quote(host) +
                " && head -c 3000000 /dev/urandom > long.bin && head -c 70000 /dev/urandom > short.bin"
                " && head -c 60000000 /dev/urandom > huge.bin");
  // 3000000 bytes go in first and 70000 replace them, so the over-write has to shorten the file
  // and give clusters back.
  zktest::RunResult r = img.Typed({"-copy", "host/long.bin", "2:\\file.bin"});
  ASSERT_EQ(r.status, 0) << r.output;
  r = img.Typed({"-over-write", "yes", "-copy", "host/short.bin", "2:\\file.bin"});
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_EQ(img.CatMd5("/file.bin"), Md5(host + "/short.bin"));
  EXPECT_TRUE(img.Clean());   // the clusters past the new end are free again

  // Bad input leaves the image as it was.
  const std::string before = zktest::Sha256(img.image);
  r = img.Typed({"-over-write", "yes", "-copy", "host/short.bin", "2:\\$MFT"});
  EXPECT_NE(r.status, 0) << r.output;
  EXPECT_TRUE(Contains(r.output, "Error 25:")) << r.output;
  r = img.Typed({"-delete", "2:\\$Bitmap"});
  EXPECT_NE(r.status, 0) << r.output;
  EXPECT_TRUE(Contains(r.output, "Error 25:")) << r.output;
  r = img.Typed({"-rename", "2:\\$Bitmap", "2:\\bits"});
  EXPECT_NE(r.status, 0) << r.output;
  EXPECT_TRUE(Contains(r.output, "Error 25:")) << r.output;
  // The colon stands inside the name, behind the "2:" that selects the partition, and the error
  // differs from the one for system files.
  r = img.Typed({"-copy", "host/short.bin", "2:\\a:b"});
  EXPECT_NE(r.status, 0) << r.output;
  EXPECT_TRUE(Contains(r.output, "Error 505:")) << r.output;
  EXPECT_EQ(zktest::Sha256(img.image), before);

  // A copy onto a full partition: no partial file, the volume still sound.
  r = img.Typed({"-copy", "host/huge.bin", "2:\\huge.bin"});
  EXPECT_NE(r.status, 0) << r.output;
  EXPECT_TRUE(Contains(r.output, "Error 306")) << r.output;
  EXPECT_FALSE(Contains(img.Tool("ntfsls"), "huge.bin"));
  EXPECT_TRUE(img.Clean());
}

// A file whose data is marked compressed is refused whole: the copy out names the
// engine's error, writes no host file and leaves the image as it was.
TEST(NtfsCommands, CompressedFileIsNotCopiedOut) {
  if (!Tools()) GTEST_SKIP();
  NtfsImage img(16);
  ASSERT_TRUE(img.ok);
  const std::string host = img.dir.File("host");
  zktest::RunOk("mkdir -p " + Quote(host) + " && head -c 20000 /dev/urandom > " + Quote(host + "/packed.bin"));
  img.Put({{host + "/packed.bin", "/packed file.bin"}});
  const std::string part = img.Part();
  // The edit and the Paste below must use this same cut; a call of Tool or CatMd5 in between would
  // cut again and lose the edit.
  ASSERT_EQ(EditRecord(part, "packed file.bin", "compress"), "1");
  img.Paste(part);
  // Makes sure the mark is really on the volume, 0x0001 being the compressed flag, so that the
  // refusal further down has the intended cause.
  ASSERT_TRUE(Contains(img.Tool("ntfsinfo -F '/packed file.bin'"), "Attribute flags:\t 0x0001"));
  // The listing shows the file as any other.
  zktest::RunResult r = img.Typed({"-list", "2:\\"});
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_TRUE(Contains(r.output, "20,000 ")) << r.output;
  const std::string before = zktest::Sha256(img.image);
  r = img.Typed({"-copy", "2:\\packed file.bin", "out file.bin"});
  // 1561 does not fit in an exit status, so 255 is expected and the number itself is looked for in
  // the text.
  EXPECT_EQ(r.status, 255) << r.output;
  EXPECT_TRUE(Contains(r.output, "Error 1561:")) << r.output;
  EXPECT_FALSE(apptest::FileExists(img.dir.File("out file.bin")));
  EXPECT_EQ(zktest::Sha256(img.image), before);
}

// NTFS can store names that would be read as something else in a path: a colon, a backslash, or
// "..". ntfscp puts them in, and the copy out must stop with an error without writing beside or
// above its target.
TEST(NtfsCommands, NamesNoHostPathCanHoldStopATreeCopyOut) {
  if (!Tools()) GTEST_SKIP();
  NtfsImage img(40);
  ASSERT_TRUE(img.ok);
  zktest::RunResult r = img.Typed({"-mkdir", "2:\\top"});
  ASSERT_EQ(r.status, 0) << r.output;
  const std::string one = img.dir.File("one byte");
  apptest::WriteFile(one, "a");
  img.Put({{one, "/top/c:d"}, {one, "/top/x\\y"}, {one, "/top/.."}});
  zktest::RunOk("mkdir " + Quote(img.dir.File("target")));
  // Lists everything in the temporary directory except the target's subtree. The first command and
  // Put have already run, so the files they create are in the list taken before the copy.
  const std::string outside = "cd " + Quote(img.dir.path()) + " && find . -path ./target -prune -o -print | sort";
  const std::string before = zktest::Run(outside).output;

  r = img.Typed({"-recursive", "yes", "-list", "2:\\top"});
  for (const auto& line : apptest::Lines(r.output)) EXPECT_FALSE(Contains(line, "\\top\\..")) << line;
  r = img.Typed({"-recursive", "yes", "-copy", "2:\\top", "target"});
  EXPECT_NE(r.status, 0) << r.output;
  EXPECT_TRUE(Contains(r.output, "Error 505")) << r.output;
  // Nothing outside the target directory; inside it no file under a split name.
  EXPECT_EQ(zktest::Run(outside).output, before);
  const std::string inside = zktest::Run("cd " + Quote(img.dir.File("target")) + " && find . | sort").output;
  // "./x/" or "./y" would come from splitting "x\y" at the backslash, and "./d" from splitting
  // "c:d" at the colon.
  EXPECT_FALSE(Contains(inside, "./y") || Contains(inside, "./x/") || Contains(inside, "./d")) << inside;
}

// Source and destination on the same volume: both files are open at once, so the
// second open must not mount the volume again under the first one's records.
TEST(NtfsCommands, CopiesWithinOnePartition) {
  if (!Tools()) GTEST_SKIP();
  NtfsImage img(32);
  ASSERT_TRUE(img.ok);
  const std::string host = img.dir.File("host");
  zktest::RunOk("mkdir -p " + Quote(host) + " && head -c 300000 /dev/urandom > " + Quote(host + "/a.bin") +
                " && head -c 700 /dev/urandom > " + Quote(host + "/small.txt"));
  img.Put({{host + "/a.bin", "/a.bin"}, {host + "/small.txt", "/small.txt"}});
  // Both copies name source and target on partition 2, one into the directory that the same call
  // has just made and one beside its source.
  zktest::RunResult r = img.Typed({"-mkdir", "2:\\dir one", "-copy", "2:\\a.bin", "2:\\dir one\\copy of a.bin",
                                   "-copy", "2:\\small.txt", "2:\\small copy.txt"});
  ASSERT_EQ(r.status, 0) << r.output;
  r = img.Typed({"-recursive", "yes", "-copy", "2:\\dir one", "2:\\dir two"});
  ASSERT_EQ(r.status, 0) << r.output;
  const std::string a = Md5(host + "/a.bin");
  EXPECT_EQ(img.CatMd5("/dir one/copy of a.bin"), a);
  EXPECT_EQ(img.CatMd5("/dir two/copy of a.bin"), a);
  EXPECT_EQ(img.CatMd5("/small copy.txt"), Md5(host + "/small.txt"));
  // The source is read again as well, since writing the copy on the same volume could have damaged
  // it.
  EXPECT_EQ(img.CatMd5("/a.bin"), a);
  EXPECT_TRUE(img.Clean());
}

// $Extend and all under it hold the volume's own metadata: every change there is
// refused as it is for the records below 16, a new name inside it too; reading
// stays allowed.
TEST(NtfsCommands, ExtendAndEverythingUnderItAreSystemFiles) {
  if (!Tools()) GTEST_SKIP();
  NtfsImage img(16);
  ASSERT_TRUE(img.ok);
  const std::string host = img.dir.File("host");
  zktest::RunOk("mkdir -p " + Quote(host) + " && printf 'user file' > " + Quote(host + "/a.txt"));
  img.Put({{host + "/a.txt", "/a.txt"}});
  zktest::RunResult r = img.Typed({"-list", "2:\\$Extend"});
  ASSERT_EQ(r.status, 0) << r.output;
  for (const char* name : {"$ObjId", "$Quota", "$Reparse"})
    EXPECT_TRUE(Contains(r.output, std::string("\\$Extend\\") + name)) << r.output;
  const std::string before = zktest::Sha256(img.image);
  // One entry is the words of one run. They reach $Extend by a plain path and through "\.\", and
  // cover renaming inside it, out of it and into it, creating in it, over-writing, and deleting
  // the whole directory.
  const std::vector<std::vector<std::string>> changes = {
      {"-delete", "2:\\$Extend\\$ObjId"},
      {"-delete", "2:\\.\\$Extend\\$ObjId"},
      {"-rename", "2:\\$Extend\\$Quota", "2:\\$Extend\\Q"},
      {"-rename", "2:\\$Extend\\$Quota", "2:\\Q"},
      {"-rename", "2:\\a.txt", "2:\\$Extend\\a.txt"},
      {"-mkdir", "2:\\$Extend\\new"},
      {"-copy", "host/a.txt", "2:\\$Extend\\a.txt"},
      {"-over-write", "yes", "-copy", "host/a.txt", "2:\\$Extend\\$Reparse"},
      {"-delete-tree", "2:\\$Extend"},
  };
  for (const auto& words : changes) {
    r = img.Typed(words);
    // 25 fits in an exit status, so the number can be compared exactly here, unlike the errors
    // above 255.
    EXPECT_EQ(r.status, 25) << words[0] << " " << words[1] << "\n" << r.output;
    EXPECT_TRUE(Contains(r.output, "Error 25:")) << r.output;
  }
  EXPECT_EQ(zktest::Sha256(img.image), before);
  // The backslash before $Extend is for the shell, which would otherwise replace the name by a
  // variable's value, as Tool does not quote its command.
  for (const char* name : {"$ObjId", "$Quota", "$Reparse"})
    EXPECT_TRUE(Contains(img.Tool("ntfsls -a -p /\\$Extend"), name));
  EXPECT_TRUE(img.Clean());
}

// Windows does not keep the sizes of a file's DOS $FILE_NAME current: the listing
// shows the index entry's size, as dir does, and the CRC of what the data holds.
TEST(NtfsCommands, ListsTheIndexEntrySizeOverAStaleDosName) {
  if (!Tools()) GTEST_SKIP();
  NtfsImage img(16);
  ASSERT_TRUE(img.ok);
  const std::string text = img.dir.File("ntfs.txt");
  apptest::WriteFile(text, "Windows wrote these forty-four bytes itself.");
  // The app does the copying here because the test needs a DOS name on the file, and ntfscp gives
  // none.
  zktest::RunResult r = img.Typed({"-copy", "ntfs.txt", "2:\\Stale Size Name.txt"});
  ASSERT_EQ(r.status, 0) << r.output;
  const std::string part = img.Part();
  ASSERT_EQ(EditRecord(part, "Stale Size Name.txt", "dos-size"), "1");
  img.Paste(part);
  // ntfsls still reports 44, the length of the text, which shows that the edit left the index
  // entry's size alone.
  EXPECT_TRUE(Contains(img.Tool("ntfsls -l"), "44 ")) << img.Tool("ntfsls -l");
  // The listing is checked with and without recursion, and both must give the same size, CRC and
  // short name.
  for (const char* recursive : {"no", "yes"}) {
    r = img.Typed({"-recursive", recursive, "-short-name", "yes", "-compute-crc", "yes", "-list", "2:\\"});
    ASSERT_EQ(r.status, 0) << r.output;
    std::string row;
    for (const auto& line : apptest::Lines(r.output))
      if (Contains(line, "Stale Size Name.txt")) row = line;
    EXPECT_EQ(Column(r.output, "Size", row), "44") << r.output;
    EXPECT_EQ(Column(r.output, "CRC", row), Crc32(text)) << r.output;
    EXPECT_EQ(Column(r.output, "Short Name", row), "STALES~1.TXT") << r.output;
  }
  // The file is opened by its DOS name this time, and must still deliver the full data despite the
  // size stored beside that name.
  r = img.Typed({"-copy", "2:\\STALES~1.TXT", "out.txt"});
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_EQ(Md5(img.dir.File("out.txt")), Md5(text));
}

// One torn file record: the listing shows the other files, names the directory it
// could not read whole with the error, and fails; a copy of the tree fails too.
TEST(NtfsCommands, ATornRecordIsReportedWithTheRestOfItsDirectory) {
  if (!Tools()) GTEST_SKIP();
  NtfsImage img(16);
  ASSERT_TRUE(img.ok);
  const std::string host = img.dir.File("host");
  zktest::RunOk("mkdir -p " + Quote(host) + " && cd " + Quote(host) +
                " && printf one > one.txt && printf two > two.txt && printf three > three.txt");
  img.Put({{host + "/one.txt", "/one.txt"}, {host + "/two.txt", "/two.txt"}, {host + "/three.txt", "/three.txt"}});
  const std::string part = img.Part();
  ASSERT_EQ(EditRecord(part, "two.txt", "tear"), "1");
  img.Paste(part);
  // The names stand in the directory's index, so ntfsls still shows the file whose own record is
  // torn.
  for (const char* name : {"one.txt", "two.txt", "three.txt"}) EXPECT_TRUE(Contains(img.Tool("ntfsls"), name));
  for (const char* recursive : {"no", "yes"}) {
    zktest::RunResult r = img.Typed({"-recursive", recursive, "-list", "2:\\"});
    EXPECT_NE(r.status, 0) << r.output;
    EXPECT_TRUE(Contains(r.output, "Error 1527")) << r.output;
    EXPECT_TRUE(Contains(r.output, "Unable to read directory \"\\\"")) << r.output;
    // A directory that could be read in part must not be reported as one without files.
    EXPECT_FALSE(Contains(r.output, "is empty")) << r.output;
    EXPECT_TRUE(Contains(r.output, " \\one.txt")) << r.output;
    EXPECT_TRUE(Contains(r.output, " \\three.txt")) << r.output;
  }
  // Copying the whole root meets the same record, so success here would hide a file that was left
  // out.
  zktest::RunResult r = img.Typed({"-recursive", "yes", "-copy", "2:\\", "out/"});
  EXPECT_NE(r.status, 0) << r.output;
  EXPECT_TRUE(Contains(r.output, "Error 1527")) << r.output;
}

// Files of many runs, whose run lists go on in extension records: every other
// cluster of the volume's first files freed before they are written.
struct FragmentedImage : NtfsImage {
  // Set once the base class has built dir, and before the constructor body below uses it.
  std::string host = dir.File("host");
  bool made = false;
  // pairs: the first files, two of a cluster each, one of them deleted.
  FragmentedImage(int pairs, std::uint64_t mib) : NtfsImage(mib) {
    if (!ok) return;
    // Names run from x1000 to x(999 + pairs), so 800 pairs give x1000a to x1799b, 1600 files of
    // 4096 bytes.
    zktest::RunOk("mkdir -p " + Quote(host + "/many") + " && cd " + Quote(host) + " && for i in $(seq 1000 " +
                  std::to_string(999 + pairs) + "); do head -c 4096 /dev/urandom > many/x${i}a;"
                  " head -c 4096 /dev/urandom > many/x${i}b; done"
                  " && head -c 1500000 /dev/urandom > big.bin && head -c 1200000 /dev/urandom > big2.bin"
                  " && head -c 5000 /dev/urandom > src.bin");
    // The order creates the holes: fill, delete the "a" files, then write. With 800 pairs, 800
    // single clusters come free, and the later files need 367 + 293 + 2 = 662. made stays false if
    // a step fails.
    made = Typed({"-recursive", "yes", "-copy", "host/many", "2:\\many"}).status == 0 &&
           Typed({"-delete", "2:\\many\\*a"}).status == 0 &&
           Typed({"-copy", "host/big.bin", "2:\\big.bin", "-copy", "host/big2.bin", "2:\\big2.bin", "-copy",
                  "host/src.bin", "2:\\src.bin"}).status == 0;
  }
};

// Over-writes between two files of one partition, both open at once: a file of
// extension records cut down, rewritten whole or grown from another such file
// leaves both files' bytes and the cluster accounting sound.
TEST(NtfsCommands, OverWritesBetweenFilesOfManyRunsOnOnePartition) {
  if (!Tools()) GTEST_SKIP();
  FragmentedImage img(800, 24);
  ASSERT_TRUE(img.made);
  // Confirms that both files really spill into extension records, since without an attribute list
  // the over-writes below would test nothing special.
  for (const char* name : {"/big.bin", "/big2.bin"})
    ASSERT_TRUE(Contains(img.Tool(std::string("ntfsinfo -F ") + name), "$ATTRIBUTE_LIST")) << name;
  // Expected digest by path on the volume. x1001b is one of the small files that survived the
  // deletion.
  std::map<std::string, std::string> want = {{"/big.bin", Md5(img.host + "/big.bin")},
                                             {"/big2.bin", Md5(img.host + "/big2.bin")},
                                             {"/src.bin", Md5(img.host + "/src.bin")},
                                             {"/many/x1001b", Md5(img.host + "/many/x1001b")}};
  // The order counts: big2.bin first grows to big.bin's content, then big.bin shrinks to 5000
  // bytes, and last the one-cluster x1001b receives what big2.bin holds by then, the original
  // bytes of big.bin.
  const std::vector<std::pair<std::string, std::string>> copies = {
      {"/big.bin", "/big2.bin"}, {"/src.bin", "/big.bin"}, {"/big2.bin", "/many/x1001b"}};
  for (const auto& [from, to] : copies) {
    std::string source = "2:" + from, target = "2:" + to;
    std::replace(source.begin(), source.end(), '/', '\\');
    std::replace(target.begin(), target.end(), '/', '\\');
    zktest::RunResult r = img.Typed({"-over-write", "yes", "-copy", source, target});
    ASSERT_EQ(r.status, 0) << r.output;
    // Carries the expectation along with the copy, so the next round compares with the current
    // content and not with the host file of that name.
    want[to] = want[from];
    // One cut serves the four digests and the consistency check. The files not involved in the
    // copy are compared too, as a wrongly freed cluster may belong to one of them.
    const std::string part = img.Part();
    for (const auto& [name, md5] : want) EXPECT_EQ(img.CatMd5(name, part), md5) << from << " -> " << to << ": " << name;
    EXPECT_TRUE(img.Clean(part)) << from << " -> " << to;
  }
}
