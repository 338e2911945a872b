// The boot-sector dump in the debug log against what minfo, dumpe2fs -h and
// ntfsinfo -m read from the same partitions.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <sstream>
#include <string>

#include "engine/disk/BootDump.h"
#include "engine/disk/Disk.h"
#include "engine/disk/PI.h"
#include "support/TestSupport.h"
#include "support/disk_Engine.h"
#include "support/libsvc_Engine.h"

using namespace zktest;

namespace {

using Fields = std::map<std::string, std::string>;

// The log ends its lines in CRLF and getline splits at the line feed alone, so "\r" has to be in
// the set or each dump value would keep one. Text of nothing but blanks gives an empty string.
std::string Trim(const std::string& s) {
  size_t a = s.find_first_not_of(" \t\r\n");
  if (a == std::string::npos) return "";
  size_t b = s.find_last_not_of(" \t\r\n");
  return s.substr(a, b - a + 1);
}

// The field lines of the dump that follows the header for a partition start:
// label -> value (the first of equal labels).
Fields DumpFields(const std::string& log, u32 start, std::string* kind) {
  // Stays empty, with *kind untouched, when the log holds no header for this start; the tests
  // check for that before they compare fields.
  Fields out;
  // The ", Type: " after the number ends it, so a search for 2048 cannot stop at a partition that
  // starts at 20480.
  std::string head = "Starting Sector: " + std::to_string(start) + ", Type: ";
  size_t at = log.find(head);
  if (at == std::string::npos) return out;
  size_t eol = log.find('\n', at);
  if (kind) *kind = Trim(log.substr(at + head.size(), eol - at - head.size()));
  // The next dump's title closes this one. Without that bound, a label missing here would be
  // filled from a later partition. The last dump runs to the end of the log.
  size_t end = log.find("Boot Sector for drive", eol);
  std::istringstream in(log.substr(eol, end == std::string::npos ? std::string::npos : end - eol));
  std::string line;
  while (std::getline(in, line)) {
    size_t dot = line.find(". ");
    // A field line starts with a number of one to three digits, then ". ". In "10. Image
    // descriptor tables:" the dot is at 2; a dot at 0 or past 3 belongs to other log text.
    if (dot == std::string::npos || dot == 0 || dot > 3) continue;
    // The first character that is not a digit must be that same dot, which drops lines with a word
    // before it.
    if (line.find_first_not_of("0123456789") != dot) continue;
    size_t colon = line.find(':', dot);
    if (colon == std::string::npos) continue;
    // For "2. Signature:" the dot is at 1 and the colon at 12, so the label is the 9 characters
    // from position 3. Later colons stay in the value.
    std::string label = line.substr(dot + 2, colon - dot - 2);
    if (!out.count(label)) out[label] = Trim(line.substr(colon + 1));
  }
  return out;
}

// "name: value" or "name=value" lines of a tool's output.
Fields ToolFields(const std::string& text, char sep) {
  // Splits at the first separator only, so a date with colons in its time stays whole. Keys are
  // trimmed for tools that indent their lines, and the first of equal keys wins, as in DumpFields.
  // A key that is looked up but absent reads as an empty string, which Num turns into 0.
  Fields out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    size_t p = line.find(sep);
    if (p == std::string::npos) continue;
    std::string key = Trim(line.substr(0, p));
    if (!out.count(key)) out[key] = Trim(line.substr(p + 1));
  }
  return out;
}

// The leading decimal number of a dump value ("2048  (0x800)").
unsigned long long Num(const std::string& v) { return std::strtoull(v.c_str(), nullptr, 10); }
// The hexadecimal number in parentheses, or after "0x".
unsigned long long Hex(const std::string& v) {
  // "2048  (0x800)" is read from the "800" up to the parenthesis, giving 2048. Text without "0x"
  // gives all ones, a value no byte or word field can hold, so a missing field does not pass for
  // zero.
  size_t p = v.find("0x");
  return p == std::string::npos ? ~0ull : std::strtoull(v.c_str() + p + 2, nullptr, 16);
}
// Takes off one pair of quotes and leaves blanks inside them, so callers comparing padded names
// trim the result again. The size test keeps a lone quote from counting as both ends.
std::string Unquote(const std::string& v) {
  std::string s = Trim(v);
  if (s.size() >= 2 && s.front() == '"' && s.back() == '"') s = s.substr(1, s.size() - 2);
  return s;
}

std::string Minfo(const std::string& image, u32 start) {
  // The variable makes mtools skip most of its sanity checks on the boot sector, so minfo lists
  // the fields rather than refusing the volume.
  return zktest::Run("MTOOLS_SKIP_CHECK=1 minfo -i " + MtoolsImage(image, start)).output;
}

std::string Dumpe2fs(const TempDir& dir, const std::string& image, u32 start, u32 sectors) {
  // dumpe2fs is given a file that holds the file system alone, so the partition is cut out first.
  // Both partitions of a test use this same name, one after the other.
  std::string part = dir.File("part.ext");
  // EXPECT rather than ASSERT, because a fatal assertion may only stand in a function that returns
  // void.
  EXPECT_TRUE(CutPartition(image, start, sectors, part));
  return zktest::Run("dumpe2fs -h " + Quote(part) + " 2>/dev/null").output;
}

// "b748991f-9bc9-..." from the dump's four little-endian words.
std::string UuidFromDump(const std::string& v) {
  // Anything but "0x" and exactly 32 hex digits gives an empty string, which then fails against
  // the tool's UUID. Characters between the words are skipped.
  if (v.compare(0, 2, "0x") != 0) return "";
  std::string hex;
  for (char c : v.substr(2))
    if (std::isxdigit(static_cast<unsigned char>(c))) hex.push_back(c);
  if (hex.size() != 32) return "";
  std::string bytes;
  // Each word is printed as a number, high byte first, while the UUID is in disk order, so the
  // four bytes of each word are turned round: 1f9948b7 becomes b748991f.
  for (int w = 0; w < 4; ++w)
    for (int b = 3; b >= 0; --b) bytes += hex.substr(w * 8 + b * 2, 2);
  std::string out;
  for (size_t i = 0; i < 32; i += 2) {
    // i counts hex digits, so the dashes fall into the usual 8-4-4-4-12 grouping. Lower case
    // matches what dumpe2fs prints.
    if (i == 8 || i == 12 || i == 16 || i == 20) out += '-';
    out += static_cast<char>(std::tolower(bytes[i]));
    out += static_cast<char>(std::tolower(bytes[i + 1]));
  }
  return out;
}

long long Epoch(const std::string& text) {
  // The text is taken as UTC whatever the zone of the host. A date that cannot be parsed gives -1,
  // which does not equal a time read from the dump.
  RunResult r = zktest::Run("TZ=UTC date -u -d " + Quote(text) + " +%s");
  return r.status == 0 ? std::atoll(r.output.c_str()) : -1;
}

}  // namespace

TEST(BootDump, FatPartitionsMatchMinfo) {
  TempDir dir;
  std::string image = dir.File("fat.img");
  // 64 MiB are 131072 sectors, so the second partition has 131072 - 16384 = 114688. At one sector
  // per cluster that is well above the 65525 clusters FAT32 needs, while 14336 sectors stay in the
  // FAT16 range.
  ASSERT_TRUE(MakeImage(image, 64u << 20, "label: dos\n2048,14336,6\n16384,,c\n"));
  ASSERT_TRUE(MarkPreferenceSector(image));
  ASSERT_TRUE(MkfsFat(image, 2048, 14336, "-F 16 -s 1 -n LAB16"));
  ASSERT_TRUE(MkfsFat(image, 16384, 131072 - 16384, "-F 32 -s 1 -n LAB32"));
  LibsvcEngine engine(dir, image);
  ASSERT_EQ(engine.status, 0u);
  std::string log = engine.Stop();

  for (u32 start : {2048u, 16384u}) {
    SCOPED_TRACE(start);
    std::string kind;
    Fields d = DumpFields(log, start, &kind);
    Fields m = ToolFields(Minfo(image, start), ':');
    // minfo prints some fields as "name: value" and others as "name=value", so its output is
    // parsed once for each form.
    Fields eq = ToolFields(Minfo(image, start), '=');
    bool fat32 = start == 16384;
    EXPECT_EQ(kind, fat32 ? "FAT32" : "FAT");
    ASSERT_FALSE(d.empty()) << log;
    EXPECT_EQ(d["OEM Name"], Unquote(m["banner"]));
    EXPECT_EQ(Num(d["Bytes Per Sector"]), Num(m["sector size"]));
    EXPECT_EQ(Num(d["Sectors Per Cluster"]), Num(m["cluster size"]));
    EXPECT_EQ(Num(d["Reserved Sectors"]), Num(m["reserved (boot) sectors"]));
    EXPECT_EQ(Num(d["Number of FAT's"]), Num(m["fats"]));
    // FAT16 has a fixed root directory, and its 14336 sectors fit the 16-bit total. FAT32 has no
    // such directory, so the slot count is 0, and 114688 sectors need the 32-bit total.
    if (!fat32) {
      EXPECT_EQ(Num(d["Root Dir Entries"]), Num(m["max available root directory slots"]));
      EXPECT_EQ(Num(d["Total Sectors"]), Num(m["small size"]));
    } else {
      EXPECT_EQ(Num(m["max available root directory slots"]), 0u);
      EXPECT_EQ(Num(d["Big Total Sectors"]), Num(m["big size"]));
    }
    EXPECT_EQ(Hex(d["Media Descriptor"]), Hex(m["media descriptor byte"]));
    // On FAT32 this 16-bit field is zero by format; the real length is the "Big" one compared
    // further down.
    EXPECT_EQ(Num(d["Sectors Per FAT"]), Num(m["sectors per fat"]));
    EXPECT_EQ(Num(d["Sectors Per Track"]), Num(m["sectors per track"]));
    EXPECT_EQ(Num(d["Number of Heads"]), Num(m["heads"]));
    EXPECT_EQ(Num(d["Hidden Sectors"]), Num(m["hidden sectors"]));
    EXPECT_EQ(Hex(d["Drive ID"]), Hex(m["physical drive id"]));
    EXPECT_EQ(Hex(d["Extended Boot Sig"]), Hex(eq["dos4"]));
    // Compared as text, so the layout of the serial number must agree with minfo's and not just
    // its value.
    EXPECT_EQ(d["Serial Number"], m["serial number"]);
    EXPECT_EQ(Trim(d["Volume Name"]), Trim(Unquote(eq["disk label"])));
    EXPECT_EQ(Trim(d["File System Type"]), Trim(Unquote(eq["disk type"])));
    EXPECT_EQ(d["Boot Signature"], "0xAA55");
    if (fat32) {
      EXPECT_EQ(Num(d["Big Sectors Per FAT"]), Num(eq["Big fatlen"]));
      EXPECT_EQ(Hex(d["Extended Flags"]), Hex(eq["Extended flags"]));
      EXPECT_EQ(Hex(d["FS Version"]), Hex(eq["FS version"]));
      EXPECT_EQ(Num(d["First Cluster of Root"]), Num(eq["rootCluster"]));
      EXPECT_EQ(Num(d["FS Info Sector"]), Num(eq["infoSector location"]));
      EXPECT_EQ(Num(d["Backup Boot Sector"]), Num(eq["backup boot sector"]));
    }
  }
}

TEST(BootDump, ExtPartitionsMatchDumpe2fs) {
  TempDir dir;
  std::string image = dir.File("ext.img");
  ASSERT_TRUE(MakeImage(image, 24u << 20, "label: dos\n2048,8192,83\n10240,,83\n"));
  ASSERT_TRUE(MarkPreferenceSector(image));
  // A leading ^ switches off a feature that mke2fs might otherwise turn on by default.
  const std::string opts = "-O ^ext_attr,^resize_inode,^dir_index";
  ASSERT_TRUE(MkfsExt(image, 2048, 8192, "-t ext2 " + opts + " -L EXT2LAB"));
  ASSERT_TRUE(MkfsExt(image, 10240, 49152 - 10240, "-t ext3 " + opts + " -L EXT3LAB"));
  LibsvcEngine engine(dir, image);
  ASSERT_EQ(engine.status, 0u);
  std::string log = engine.Stop();

  struct Part {
    u32 start, sectors;
    const char* kind;
    const char* label;
  };
  for (const Part& p : {Part{2048, 8192, "Ext-2", "EXT2LAB"},
                        Part{10240, 49152 - 10240, "Ext-3", "EXT3LAB"}}) {
    SCOPED_TRACE(p.kind);
    std::string kind;
    Fields d = DumpFields(log, p.start, &kind);
    Fields e = ToolFields(Dumpe2fs(dir, image, p.start, p.sectors), ':');
    ASSERT_FALSE(d.empty()) << log;
    // The tool's error output is thrown away, so a dumpe2fs that is missing or fails shows up here
    // as an empty map.
    ASSERT_FALSE(e.empty());
    EXPECT_EQ(kind, p.kind);
    EXPECT_EQ(Num(d["Inodes count"]), Num(e["Inode count"]));
    EXPECT_EQ(Num(d["Blocks count"]), Num(e["Block count"]));
    EXPECT_EQ(Num(d["Reserved blocks count"]), Num(e["Reserved block count"]));
    EXPECT_EQ(Num(d["Free blocks count"]), Num(e["Free blocks"]));
    EXPECT_EQ(Num(d["Free inodes count"]), Num(e["Free inodes"]));
    EXPECT_EQ(Num(d["First data block"]), Num(e["First block"]));
    std::string bs = d["Log2 of block size in k"];
    // The dump gives the logarithm and then the size, as in "(1024 bytes)", and the text after the
    // parenthesis is compared. Without a parenthesis, npos + 1 wraps to 0 and the whole value is
    // compared, which fails cleanly.
    EXPECT_EQ(std::to_string(Num(e["Block size"])) + " bytes)", bs.substr(bs.find('(') + 1));
    std::string fs = d["Log2 of frag. size in k"];
    EXPECT_EQ(std::to_string(Num(e["Fragment size"])) + " bytes)", fs.substr(fs.find('(') + 1));
    EXPECT_EQ(Num(d["Blocks/group"]), Num(e["Blocks per group"]));
    EXPECT_EQ(Num(d["Fragments/group"]), Num(e["Fragments per group"]));
    EXPECT_EQ(Num(d["Inodes/group"]), Num(e["Inodes per group"]));
    // The dump holds seconds since 1970 and dumpe2fs prints a date. The cast to signed lets the -1
    // of a failed Epoch count as a mismatch.
    EXPECT_EQ(static_cast<long long>(Num(d["Last write time"])), Epoch(e["Last write time"]));
    EXPECT_EQ(static_cast<long long>(Num(d["Last check time"])), Epoch(e["Last checked"]));
    EXPECT_EQ(Num(d["Mount count"]), Num(e["Mount count"]));
    // The superblock field is a signed 16-bit number: 65535 in the dump and -1 from dumpe2fs both
    // mean -1 here.
    EXPECT_EQ(static_cast<s16>(Num(d["Max. mount count"])), std::atoi(e["Maximum mount count"].c_str()));
    EXPECT_EQ(Hex(d["Magic number"]), Hex(e["Filesystem magic number"]));
    EXPECT_EQ(Num(d["Max. time bet. checks"]), Num(e["Check interval"]));
    EXPECT_EQ(Num(d["Major revision level"]), Num(e["Filesystem revision #"]));
    EXPECT_EQ(Num(d["Reserved block def. UID"]), Num(e["Reserved blocks uid"]));
    EXPECT_EQ(Num(d["Reserved block def. GID"]), Num(e["Reserved blocks gid"]));
    EXPECT_EQ(Num(d["First non-res. inode"]), Num(e["First inode"]));
    EXPECT_EQ(Num(d["Inode structure size"]), Num(e["Inode size"]));
    EXPECT_EQ(UuidFromDump(d["Volume UUID"]), e["Filesystem UUID"]);
    EXPECT_EQ(d["Volume name"], e["Filesystem volume name"]);
    // The name given to mkfs is checked as well, since two absent names would also be equal to
    // each other.
    EXPECT_EQ(d["Volume name"], p.label);
    if (std::string(p.kind) == "Ext-3") {
      EXPECT_EQ(Num(d["Journal inode"]), Num(e["Journal inode"]));
      EXPECT_NE(Num(d["Compatible features"]) & 0x4, 0u);   // has_journal
    } else {
      // Num gives 0 for a line that is absent too, so either form of "no journal" passes.
      EXPECT_EQ(Num(d["Journal inode"]), 0u);
    }
  }
}

TEST(BootDump, NtfsPartitionMatchesNtfsinfo) {
  TempDir dir;
  std::string image = dir.File("ntfs.img");
  ASSERT_TRUE(MakeImage(image, 24u << 20, "label: dos\n2048,,7\n"));
  ASSERT_TRUE(MarkPreferenceSector(image));
  const u32 sectors = 49152 - 2048;
  ASSERT_TRUE(MkfsNtfs(image, 2048, sectors, "-L NTLAB"));
  LibsvcEngine engine(dir, image);
  ASSERT_EQ(engine.status, 0u);
  std::string log = engine.Stop();

  std::string kind;
  Fields d = DumpFields(log, 2048, &kind);
  ASSERT_FALSE(d.empty()) << log;
  EXPECT_EQ(kind, "NTFS");
  std::string part = dir.File("part.ntfs");
  ASSERT_TRUE(CutPartition(image, 2048, sectors, part));
  Fields n = ToolFields(zktest::Run("ntfsinfo -m " + Quote(part) + " 2>/dev/null").output, ':');
  ASSERT_FALSE(n.empty());
  u64 bps = Num(d["Bytes Per Sector"]), spc = Num(d["Sectors Per Cluster"]);
  u64 cluster = bps * spc;
  EXPECT_EQ(d["OEM Name"], "NTFS");
  EXPECT_EQ(bps, Num(n["Sector Size"]));
  EXPECT_EQ(cluster, Num(n["Cluster Size"]));
  // The division drops a partial cluster at the end: 47103 sectors at 8 per cluster would count as
  // 5887.
  EXPECT_EQ(Num(d["Total NTFS Sectors"]) / spc, Num(n["Volume Size in Clusters"]));
  EXPECT_EQ(Num(d["MFT Start Cluster"]), Num(n["LCN of Data Attribute for FILE_MFT"]));
  EXPECT_EQ(Num(d["MFT Mirror Start Clust"]), Num(n["LCN of Data Attribute for File_MFTMirr"]));
  // NTFS stores these sizes as a signed byte. A positive value counts clusters; a negative one is
  // a power of two in bytes, so -10 means 1 << 10 = 1024. This is why the callers use atoll, which
  // keeps the sign, and not Num.
  auto size = [&](long long v) { return v < 0 ? 1ull << -v : v * cluster; };
  EXPECT_EQ(size(std::atoll(d["Clusters per FRS"].c_str())), Num(n["MFT Record Size"]));
  EXPECT_EQ(size(std::atoll(d["Size per Index Buffer"].c_str())), Num(n["Index Block Size"]));
  // The boot sector is expected to carry the partition's own start as its hidden sector count.
  EXPECT_EQ(Num(d["Hidden Sectors"]), 2048u);
  EXPECT_EQ(d["Boot Signature"], "0xAA55");
}

TEST(BootDump, KindsWithoutADumpWriteNothing) {
  TempDir dir;
  std::string image = MakeLogicalsImage(dir);
  ASSERT_FALSE(image.empty());
  LibsvcEngine engine(dir, image);
  ASSERT_EQ(engine.status, 0u);
  DISK_INFO* di = FindDiskInfo(0);
  ASSERT_NE(di, nullptr);
  u32 refused = 0;
  for (PART_INFO* pi = di->FirstPi; pi; pi = pi->Next)
    if (pi->Kind == PK_FREE || pi->Kind == PK_EXTENDED || pi->Kind == PK_EPBR ||
        pi->Kind == PK_LINUX_SWAP || pi->Kind == PK_UNFORMATTED) {
      EXPECT_EQ(DumpBootSector(pi), 101u);
      ++refused;
    }
  // Guards against a loop that met none of the five kinds and so checked nothing.
  EXPECT_GT(refused, 0u);
}

TEST(BootDump, LiloAddresses) {
  // Bit 0x40 of the third byte marks a linear address; the rest of that byte is the drive, 0x80.
  // The address is 0x561234, from the fourth, second and first bytes, and the last byte is the
  // count.
  const u8 linear[5] = {0x34, 0x12, 0x40 | 0x80, 0x56, 7};
  EXPECT_STREQ(FormatLiloAddress(linear), "0x80/0x00561234/#7");
  // Without bit 0x40 the bytes are cylinder, head and sector. The top two bits of 0xC5 extend the
  // cylinder to 3 * 256 + 0x10 = 784, its low six bits are sector 5, and the fourth byte is head
  // 3.
  const u8 chs[5] = {0xC5, 0x10, 0x80, 3, 1};
  EXPECT_STREQ(FormatLiloAddress(chs), "0x80/(784,3,5)/#1)");
  // Four texts rotate: the first stays valid for three more calls.
  const char* a = FormatLiloAddress(linear);
  FormatLiloAddress(chs);
  FormatLiloAddress(chs);
  FormatLiloAddress(chs);
  EXPECT_STREQ(a, "0x80/0x00561234/#7");
}

TEST(BootDump, LiloBlockBeforeTheExtSuperblock) {
  TempDir dir;
  std::string image = dir.File("lilo.img");
  ASSERT_TRUE(MakeImage(image, 8u << 20, "label: dos\n2048,8192,83\n"));
  ASSERT_TRUE(MarkPreferenceSector(image));
  ASSERT_TRUE(MkfsExt(image, 2048, 8192, "-t ext2 -O ^ext_attr,^resize_inode,^dir_index"));
  // A short-form LILO first stage in the partition's first sector.
  std::string s(512, '\0');
  s[0] = static_cast<char>(0xEB);
  s[1] = 0x3E;
  std::memcpy(&s[2], "LILO", 4);
  s[6] = 1;       // stage
  s[8] = 0x16;    // version
  s[10] = 50;     // timeout
  // A linear address in the form FormatLiloAddress reads: drive 0x80, sector 0x1234, count 1.
  const unsigned char table[5] = {0x34, 0x12, 0xC0, 0x00, 1};
  std::memcpy(&s[20], table, 5);
  std::memcpy(&s[53], table, 5);
  // Written after mkfs so that formatting cannot replace it. The ext superblock starts 1024 bytes
  // into the partition, so these 512 bytes leave it intact and the dump can show both.
  ASSERT_TRUE(WriteSectors(image, 2048, s));
  LibsvcEngine engine(dir, image);
  ASSERT_EQ(engine.status, 0u);
  std::string log = engine.Stop();
  // Searched in the raw log, because DumpFields would trim away the column padding and the CRLF
  // that are checked here.
  EXPECT_NE(log.find("2. Signature:               LILO\r\n"), std::string::npos) << log;
  EXPECT_NE(log.find("10. Image descriptor tables:@ 0x80/0x00001234/#1"), std::string::npos);
  Fields d = DumpFields(log, 2048, nullptr);
  // The jump itself takes two bytes, so the third one shown is the "L" of the signature, 0x4C.
  EXPECT_EQ(d["Jump"], "EB 3E 4C");   // three bytes, as the short form counts them
  EXPECT_EQ(Num(d["Stage"]), 1u);
  EXPECT_EQ(Num(d["Timeout"]), 50u);
  // The superblock fields follow the LILO fields under the same header, so one DumpFields call
  // returns both.
  EXPECT_EQ(Hex(d["Magic number"]), 0xEF53u);
}
