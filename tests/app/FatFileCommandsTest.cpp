// End-to-end tests of the file commands on FAT partitions inside a disk image,
// checked with mtools and fsck.fat.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "AppRun.h"
#include "FatImage.h"
#include "tests/support/TestSupport.h"
#include "tests/support/fat_ImageIo.h"

using apptest::AppResult;
using apptest::HasErrLine;
using apptest::HasLine;
using apptest::Lines;
using apptest::FileExists;
using apptest::ReadFile;
using apptest::WriteFile;
using zktest::Quote;
using apptest::FatImage;
using apptest::kP1;
using apptest::kN1;
using apptest::kP2;
using apptest::kN2;
using apptest::kP3;
using apptest::kN3;

namespace {

using apptest::Contains;

// Steps a linear congruential generator modulo 2^32 and keeps bits 16 to 23 of each state, so a
// seed gives the same bytes on every run. Seed 7 moves to 3,429,651,764 and yields 0x6C as the
// first byte.
std::string RandomBytes(size_t n, unsigned seed) {
  std::string s(n, '\0');
  unsigned v = seed;
  for (auto& c : s) {
    v = v * 1103515245u + 12345u;
    c = static_cast<char>(v >> 16);
  }
  return s;
}

// Gets the CRC-32 from Python's zlib, independently of the application, as eight zero-padded
// lower-case digits, the form the listing's CRC column is compared with. The printed line end has
// to go or no comparison would match.
std::string ZlibCrc(const std::string& path) {
  std::string s = zktest::Run("python3 -c \"import zlib,sys\nprint('%08x' % (zlib.crc32(open("
                              "sys.argv[1],'rb').read()) & 0xffffffff))\" " + Quote(path)).output;
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s;
}

// Takes each direction once with mtools at the other end: the application writes and mcopy reads
// back, then mcopy writes and the application reads. With one 512-byte sector to a cluster,
// 200,000 bytes need a chain of 391 clusters.
TEST(FatCopy, HostFileIntoFat32AndOutOfAFat16LongNamedDirectory) {
  FatImage fat;
  ASSERT_TRUE(fat.ok);
  const std::string bytes = RandomBytes(200000, 7);
  WriteFile(fat.dir.File("Quarterly Report 2006.dat"), bytes);
  // No file name follows the partition, so the copy has to keep the source's long name.
  AppResult r = fat.Run({"-copy", "Quarterly Report 2006.dat", "1:\\"});
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(zktest::FsckFat(fat.image, kP1, kN1).status, 0);
  std::string back;
  ASSERT_TRUE(zktest::McopyOut(fat.image, kP1, "/Quarterly Report 2006.dat", back));
  EXPECT_EQ(back, bytes);
  EXPECT_TRUE(Contains(fat.Tool("mdir -i " + fat.Mtools(kP1) + " ::/"), "Quarterly Report 2006.dat"));

  const std::string inner = RandomBytes(70000, 9);
  WriteFile(fat.dir.File("inner.bin"), inner);
  ASSERT_TRUE(zktest::MmdIn(fat.image, kP2, "/A Long Directory Name"));
  ASSERT_TRUE(zktest::McopyIn(fat.image, kP2, fat.dir.File("inner.bin"),
                              "/A Long Directory Name/Some Long File Name.bin"));
  r = fat.Run({"-copy", "2:\\A Long Directory Name\\Some Long File Name.bin", "out.bin"});
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(ReadFile(fat.dir.File("out.bin")), inner);
}

TEST(FatCopy, RecursiveCopyOutMatchesMcopy) {
  FatImage fat;
  ASSERT_TRUE(fat.ok);
  zktest::RunOk("cd " + Quote(fat.dir.path()) +
                " && mkdir -p t/Sub\\ Dir/deeper t/two && printf hello > t/a.txt && "
                "printf '' > t/empty && head -c 100000 /dev/urandom > t/Sub\\ Dir/big.bin && "
                "printf x > t/Sub\\ Dir/deeper/Long\\ Name\\ Here.c && printf 2 > t/two/b.txt");
  // The mcopy calls here go through RunOk and not through Tool, which would set this variable
  // itself; the child shells inherit it.
  setenv("MTOOLS_SKIP_CHECK", "1", 1);
  zktest::RunOk("cd " + Quote(fat.dir.path() + "/t") + " && mcopy -s -i " + fat.Mtools(kP2) +
                " * ::/");
  AppResult r = fat.Run({"-recursive", "yes", "-copy", "2:\\", "out"});
  ASSERT_EQ(r.status, 0) << r.out;
  // The output is compared with mcopy's extraction and with the source tree, so damage done while
  // filling the partition shows as well as damage done by the copy out.
  zktest::RunOk("cd " + Quote(fat.dir.path()) + " && mkdir ref && mcopy -s -i " +
                fat.Mtools(kP2) + " '::/*' ref/ && diff -r ref out && diff -r t out");
  // The directories are "Sub Dir", "deeper" and "two"; the root being copied is not counted. The
  // empty file counts as one of the five.
  EXPECT_TRUE(HasLine(r, "Copied-> Directories:3, Files:5")) << r.out;
}

// A tree copied into the FAT32 partition: the files are theirs byte for byte, the
// volume is clean, FSInfo's free count is the one fsck.fat and minfo count, and the
// backup boot sector and FSInfo copy still equal the primaries.
TEST(FatCopy, RecursiveCopyIntoFat32KeepsFsInfoAndBackups) {
  FatImage fat;
  ASSERT_TRUE(fat.ok);
  zktest::RunOk("cd " + Quote(fat.dir.path()) +
                " && mkdir -p 'in t/Sub Dir/deeper' 'in t/two' && printf hello > 'in t/a.txt' && "
                "printf '' > 'in t/empty' && head -c 70000 /dev/urandom > 'in t/Sub Dir/big.bin' && "
                "printf x > 'in t/Sub Dir/deeper/Long Name Here.c' && printf 2 > 'in t/two/b.txt'");
  // The contents of "in t" have to land directly in "dst dir", with no "in t" level between; the
  // diff below pairs the two directories on that footing.
  AppResult r = fat.Run({"-recursive", "yes", "-copy", "in t/", "1:\\dst dir"});
  ASSERT_EQ(r.status, 0) << r.out;
  setenv("MTOOLS_SKIP_CHECK", "1", 1);
  zktest::RunOk("cd " + Quote(fat.dir.path()) + " && mkdir ref && mcopy -s -i " +
                fat.Mtools(kP1) + " '::/dst dir' ref/ && diff -r 'in t' 'ref/dst dir'");
  zktest::FsckFatCounts fsck;
  ASSERT_TRUE(zktest::FsckFatCountsOf(fat.image, kP1, kN1, fsck));
  EXPECT_EQ(fsck.status, 0) << fsck.output;
  const std::string boot = zktest::ReadSectors(fat.image, kP1, 1);
  const std::string info = zktest::ReadSectors(fat.image, kP1 + 1, 1);
  // Each byte goes through unsigned char first: a signed char of 0x80 or more would be
  // sign-extended and set all the higher bits.
  auto le32 = [](const std::string& s, size_t at) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(s[at])) |
           static_cast<std::uint32_t>(static_cast<unsigned char>(s[at + 1])) << 8 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(s[at + 2])) << 16 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(s[at + 3])) << 24;
  };
  // Byte 488 of the FSInfo sector holds the stored free cluster count. It is a separate record
  // from the FAT itself, so it goes stale unless the copy updates it along with the clusters it
  // takes.
  const std::uint32_t free = le32(info, 488);
  EXPECT_EQ(free, fsck.total - fsck.used);
  EXPECT_TRUE(Contains(fat.Tool("minfo -i " + fat.Mtools(kP1) + " ::"),
                       "free clusters=" + std::to_string(free)));
  // Byte 492 holds the hint for where to look for a free cluster. Clusters are numbered from 2, so
  // a volume of 100 clusters runs from 2 to 101 and the highest valid hint is total + 1.
  const std::uint32_t hint = le32(info, 492);
  EXPECT_TRUE(hint >= 2 && hint <= fsck.total + 1) << hint;
  // The backups lie six sectors after their primaries, at 6 and 7. The primaries were read after
  // the copy, so a backup still holding the old free count would differ.
  EXPECT_TRUE(zktest::ReadSectors(fat.image, kP1 + 6, 1) == boot);
  EXPECT_TRUE(zktest::ReadSectors(fat.image, kP1 + 7, 1) == info);
}

TEST(FatList, CrcSizesDatesAndAttributesAsMtoolsShowThem) {
  FatImage fat;
  ASSERT_TRUE(fat.ok);
  WriteFile(fat.dir.File("seven.bin"), RandomBytes(1234567, 3));
  WriteFile(fat.dir.File("empty.txt"), "");
  WriteFile(fat.dir.File("small.txt"), "small");
  for (const char* f : {"seven.bin", "empty.txt", "small.txt"}) {
    ASSERT_TRUE(zktest::McopyIn(fat.image, kP1, fat.dir.File(f), std::string("/") + f));
  }
  // The commands run in order within one call, so the listing shows the results of the first two.
  // The even seconds come back unchanged because FAT keeps write times in two-second steps.
  AppResult r = fat.Run({"-touch", "200102031405.06", "1:\\*.txt", "-attributes", "+r+h",
                         "1:\\small.txt", "-compute-crc", "yes", "-list", "1:\\"});
  ASSERT_EQ(r.status, 0) << r.out;
  int rows = 0;
  for (const auto& l : Lines(r.out)) {
    // Picks out file rows by the slash after a four-digit year. In such a row the date fills
    // columns 0 to 18, the attributes 36 to 40 and the CRC 42 to 49, and the name starts at 52,
    // behind its backslash.
    if (l.size() < 52 || l[4] != '/') continue;
    const std::string name = l.substr(52);
    ++rows;
    SCOPED_TRACE(l);
    EXPECT_EQ(l.substr(42, 8), ZlibCrc(fat.dir.File(name)));
    if (name == "seven.bin") {
      EXPECT_NE(l.find("       1,234,567 "), std::string::npos);
    }
    if (name == "empty.txt" || name == "small.txt") {
      EXPECT_EQ(l.substr(0, 19), "2001/02/03 14:05:06");
    }
    if (name == "small.txt") {
      // The archive attribute was there already from mcopy; +r+h has to add to it, not replace it.
      EXPECT_EQ(l.substr(36, 5), "  RHA");
    }
  }
  // Without this count the loop would pass even if no line had been taken for a row.
  EXPECT_EQ(rows, 3) << r.out;
  EXPECT_TRUE(HasLine(r, "Listed 0 directories, 3 files with a combined size of 1,234,572 bytes"))
      << r.out;
  const std::string mdir = fat.Tool("mdir -i " + fat.Mtools(kP1) + " ::/");
  // mdir leaves the hidden small.txt out.
  EXPECT_TRUE(Contains(mdir, "empty    txt         0 2001-02-03  14:05")) << mdir;
  EXPECT_FALSE(Contains(mdir, "small")) << mdir;
  const std::string mattrib = fat.Tool("mattrib -i " + fat.Mtools(kP1) + " ::/small.txt");
  EXPECT_TRUE(Contains(mattrib, "A   HR     ::/small.txt")) << mattrib;
  // +r -a seen by mattrib.
  // As a script line: on the command line a word with a blank arrives quoted.
  WriteFile(fat.dir.File("s.txt"), "attributes +r -a 1:\\seven.bin\n");
  r = fat.Run({"-script-file", "s.txt"});
  ASSERT_EQ(r.status, 0) << r.out;
  const std::string seven = fat.Tool("mattrib -i " + fat.Mtools(kP1) + " ::/seven.bin");
  EXPECT_TRUE(Contains(seven, "     R     ::/seven.bin")) << seven;
  EXPECT_EQ(zktest::FsckFat(fat.image, kP1, kN1).status, 0);
}

TEST(FatCommands, RenameOverwriteAndWildcardErrors) {
  FatImage fat;
  ASSERT_TRUE(fat.ok);
  WriteFile(fat.dir.File("a.txt"), "aaa");
  ASSERT_TRUE(zktest::MmdIn(fat.image, kP1, "/dir"));
  ASSERT_TRUE(zktest::McopyIn(fat.image, kP1, fat.dir.File("a.txt"), "/dir/a.txt"));
  // The new name has no path, so the file has to stay in its directory; the two reads that follow
  // look there and in the root.
  AppResult r = fat.Run({"-rename", "1:\\dir\\a.txt", "Renamed File.txt"});
  ASSERT_EQ(r.status, 0) << r.out;
  std::string bytes;
  EXPECT_TRUE(zktest::McopyOut(fat.image, kP1, "/dir/Renamed File.txt", bytes));
  EXPECT_EQ(bytes, "aaa");
  EXPECT_FALSE(zktest::McopyOut(fat.image, kP1, "/Renamed File.txt", bytes));
  r = fat.Run({"-rename", "1:\\dir\\Renamed File.txt", "2:\\x.txt"});
  EXPECT_EQ(r.status, 255) << r.out;
  EXPECT_TRUE(HasErrLine(r, "Error 313: Source and Destination names for rename command are not in "
                         "the same partition")) << r.err;
  WriteFile(fat.dir.File("b.txt"), "bbb");
  // The refusal has to come before the existing file is touched: its three bytes are read back
  // below and must still be "aaa".
  r = fat.Run({"-over-write", "no", "-copy", "b.txt", "1:\\dir\\Renamed File.txt"});
  EXPECT_EQ(r.status, 255) << r.out;
  EXPECT_TRUE(Contains(r.err, "Error 300: ")) << r.err;
  EXPECT_TRUE(HasErrLine(r, "\tFile already exists")) << r.err;
  ASSERT_TRUE(zktest::McopyOut(fat.image, kP1, "/dir/Renamed File.txt", bytes));
  EXPECT_EQ(bytes, "aaa");
  // Both a.txt and b.txt match, so two sources meet a single destination file.
  r = fat.Run({"-copy", "*.txt", "1:\\dir\\Renamed File.txt"});
  EXPECT_EQ(r.status, 255) << r.out;
  EXPECT_TRUE(Contains(r.err, "Error 317: ")) << r.err;
  // "always" creates a missing file as "yes" does.
  r = fat.Run({"-over-write", "always", "-copy", "b.txt", "1:\\dir\\new.txt"});
  EXPECT_EQ(r.status, 0) << r.out;
  ASSERT_TRUE(zktest::McopyOut(fat.image, kP1, "/dir/new.txt", bytes));
  EXPECT_EQ(bytes, "bbb");
  EXPECT_EQ(zktest::FsckFat(fat.image, kP1, kN1).status, 0);
}

// Partition 3 has 2,048 sectors, which is 1 MiB, so a 2 MiB file cannot fit. Besides the error, no
// directory entry may remain, and fsck.fat would report clusters left allocated to no file.
TEST(FatCopy, TooLargeForThePartitionLeavesNoPartialFile) {
  FatImage fat;
  ASSERT_TRUE(fat.ok);
  WriteFile(fat.dir.File("huge.bin"), RandomBytes(2 * 1024 * 1024, 5));
  AppResult r = fat.Run({"-copy", "huge.bin", "3:\\"});
  EXPECT_NE(r.status, 0) << r.out;
  EXPECT_TRUE(Contains(r.err, "Error 306: ")) << r.err;
  std::string bytes;
  EXPECT_FALSE(zktest::McopyOut(fat.image, kP3, "/huge.bin", bytes));
  EXPECT_FALSE(Contains(fat.Tool("mdir -i " + fat.Mtools(kP3) + " ::/"), "huge"));
  zktest::RunResult fsck = zktest::FsckFat(fat.image, kP3, kN3);
  EXPECT_EQ(fsck.status, 0) << fsck.output;
}

// A wildcard walk of touch and attributes in a FAT subdirectory changes its files
// and subdirectories, never the directory's own "." and ".." entries, the
// directory's entry or its parent's.
TEST(FatCommands, TouchAndAttributesLeaveDotEntriesAlone) {
  FatImage fat;
  ASSERT_TRUE(fat.ok);
  WriteFile(fat.dir.File("one.txt"), "1");
  ASSERT_TRUE(zktest::MmdIn(fat.image, kP2, "/top"));
  ASSERT_TRUE(zktest::MmdIn(fat.image, kP2, "/top/d"));
  ASSERT_TRUE(zktest::MmdIn(fat.image, kP2, "/top/d/inner"));
  ASSERT_TRUE(zktest::McopyIn(fat.image, kP2, fat.dir.File("one.txt"), "/top/d/one.txt"));
  // The first 1 MiB of the partition takes in the FATs, the fixed root directory and the early
  // clusters where the new directories lie. Offsets found in this snapshot are used unchanged in
  // the later one.
  const std::string part = zktest::ReadSectors(fat.image, kP2, 2048);
  AppResult r = fat.Run({"-touch", "200901020304", "2:\\top\\d\\*"});
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_TRUE(HasLine(r, "\tTouched \\top\\d\\one.txt")) << r.out;
  EXPECT_TRUE(HasLine(r, "\tTouched \\top\\d\\inner")) << r.out;
  EXPECT_FALSE(Contains(r.out, "\\.\n")) << r.out;
  r = fat.Run({"-attributes", "+h", "2:\\top\\d\\*"});
  ASSERT_EQ(r.status, 0) << r.out;
  // The -a is needed because the entries have just been hidden, and mdir leaves hidden entries out
  // without it.
  const std::string listing = fat.Tool("mdir -a -i " + fat.Mtools(kP2) + " ::/top/d");
  EXPECT_TRUE(Contains(listing, "2009-01-02")) << listing;
  const std::string after = zktest::ReadSectors(fat.image, kP2, 2048);
  // Every "." and ".." pair of the volume is as it was.
  size_t at = 0, pairs = 0;
  // Matches a short name of one dot and ten blanks followed by the directory attribute 0x10. The
  // ".." entry is the next 32 bytes, so comparing 64 covers the pair, times and attributes
  // included.
  while ((at = part.find(".          \x10", at)) != std::string::npos) {
    EXPECT_EQ(after.substr(at, 64), part.substr(at, 64)) << at;
    ++pairs;
    at += 32;
  }
  // The directories top, d and inner hold one pair each; fewer would mean the search had missed
  // some and proved too little.
  EXPECT_GE(pairs, 3u);
  // So are the entries of d (in top) and of top (in the root).
  for (const char* name : {"D          \x10", "TOP        \x10"}) {
    // Short names are stored in upper case, padded with blanks to 11 bytes, with the attribute
    // byte next. The 32 bytes compared are the whole entry.
    const size_t e = part.find(name);
    ASSERT_NE(e, std::string::npos) << name;
    EXPECT_EQ(after.substr(e, 32), part.substr(e, 32)) << name;
  }
  EXPECT_EQ(zktest::FsckFat(fat.image, kP2, kN2).status, 0);
}

// Long names from the image that no host path may carry (holding "\\", "/" or ":",
// or being "..") stop the tree copy with 505 at that entry: nothing is written
// outside the destination and the entry is never passed over in silence.
TEST(FatCopy, HostileLongNamesStopTheTreeCopy) {
  const struct {
    const char* what;
    std::u16string name;   // the long name put into the image
  } cases[] = {
      {"colon", u"Hostile:x.txt"},
      {"backslash", u"Hostile\\x.txt"},
      {"slash", u"..\x2f..\x2fx.txt"},
      {"dot dot", u".."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case gets a new image, since the rewritten name would otherwise still be there for the
    // next one.
    FatImage fat;
    ASSERT_TRUE(fat.ok);
    WriteFile(fat.dir.File("a.txt"), "aaa");
    WriteFile(fat.dir.File("h"), "hostile");
    ASSERT_TRUE(zktest::MmdIn(fat.image, kP2, "/top"));
    ASSERT_TRUE(zktest::McopyIn(fat.image, kP2, fat.dir.File("a.txt"), "/top/a.txt"));
    // Thirteen characters: one long-name entry, which is then rewritten.
    ASSERT_TRUE(zktest::McopyIn(fat.image, kP2, fat.dir.File("h"), "/top/Hostile x.txt"));
    std::string part = zktest::ReadSectors(fat.image, kP2, 2048);
    // The first five characters in little-endian UTF-16; the length is given because the string
    // holds zero bytes. A long-name entry keeps them from offset 1, so a true match lies one past
    // a multiple of 32.
    const std::string mark("H\0o\0s\0t\0i\0", 10);
    size_t at = part.find(mark);
    while (at != std::string::npos && (at - 1) % 32 != 0) at = part.find(mark, at + 1);
    ASSERT_NE(at, std::string::npos);
    const size_t entry = at - 1;
    ASSERT_EQ(static_cast<unsigned char>(part[entry + 11]), 0x0F);
    static const int kPlaces[13] = {1, 3, 5, 7, 9, 14, 16, 18, 20, 22, 24, 28, 30};
    // The 13 characters lie in runs of 5, 6 and 2 around the attribute, checksum and cluster
    // fields. The checksum comes from the short name, which is not changed, so the rewritten entry
    // still belongs to its file.
    for (size_t i = 0; i < 13; ++i) {
      // A shorter name ends in one zero and is padded with 0xFFFF: ".." becomes two dots, a zero
      // and ten 0xFFFF. "Hostile:x.txt" has exactly 13 characters and fills the entry with no
      // zero.
      const char16_t v = i < c.name.size() ? c.name[i] : (i == c.name.size() ? 0 : 0xFFFF);
      part[entry + kPlaces[i]] = static_cast<char>(v & 0xFF);
      part[entry + kPlaces[i] + 1] = static_cast<char>(v >> 8);
    }
    ASSERT_TRUE(zktest::WriteSectors(fat.image, kP2, part));
    zktest::RunOk("mkdir -p " + Quote(fat.dir.File("out dir")));
    AppResult r = fat.Run({"-recursive", "yes", "-copy", "2:\\top", "out dir/copy"});
    EXPECT_NE(r.status, 0) << r.out;
    EXPECT_TRUE(Contains(r.err, "505")) << r.err;
    // Only the destination tree holds anything new, and no hostile name reached it.
    const std::string listing =
        zktest::Run("cd " + Quote(fat.dir.path()) + " && find . -newer h | LC_ALL=C sort").output;
    for (const std::string& line : Lines(listing)) {
      // The temporary directory itself, the image and the state directory may change in any run,
      // so they are passed over. a.txt was written before h and is not expected in the listing.
      if (line != "." && line != "./disk.img" && line != "./state" && line.rfind("./state/", 0) != 0) {
        EXPECT_EQ(line.rfind("./out dir", 0), 0u) << line << "\n" << listing;
      }
    }
    // Joined to "out dir/copy", the name "../../x.txt" would climb two levels and land here.
    EXPECT_FALSE(FileExists(fat.dir.File("x.txt")));
  }
}

}  // namespace
