// Names of existing FAT entries: long names read back across sector and cluster
// boundaries, long-name entries and long and short names by path in the ANSI and
// UTF-16 forms, new short names for long names, basis names; the names come from
// mtools and the results are checked against the raw sectors, mdir and fsck.fat.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "engine/core/CodePage.h"
#include "engine/core/Messages.h"
#include "fs/fat/FatDirIo.h"
#include "fs/fat/FatEntryName.h"
#include "fs/fat/FatFs.h"
#include "fs/fat/FatNamespace.h"
#include "fs/fat/FatNamespaceWalk.h"
#include "fs/fat/FatOpenFile.h"
#include "support/TestSupport.h"
#include "support/fatfiles_Volume.h"

using namespace zktest;

namespace {

std::u16string Wide(const u16* text) { return std::u16string(reinterpret_cast<const char16_t*>(text)); }
const u16* W(const std::u16string& s) { return reinterpret_cast<const u16*>(s.c_str()); }

// A UTF-16 text from plain ASCII.
std::u16string Ascii16(const std::string& s) { return std::u16string(s.begin(), s.end()); }

// Copies host files named after the long names into one directory with one mcopy
// run, so that their entries stand in the order given.
bool CopyNamesIn(FatTestVolume& v, const std::vector<std::string>& names, const std::string& dir) {
  std::string command = "MTOOLS_SKIP_CHECK=1 mcopy -o -i " + MtoolsImage(v.Image(), v.kStart);
  const std::string hostDir = v.Dir().File("names");
  Run("mkdir -p " + Quote(hostDir));
  for (const std::string& n : names) {
    if (!WriteFile(hostDir + "/" + n, n)) return false;
    command.append(" ").append(Quote(hostDir + "/" + n));
  }
  return RunOk(command + " " + Quote("::" + dir)).status == 0;
}

void ExpectFsckClean(const FatTestVolume& v, const std::string& what) {
  RunResult r = v.Fsck();
  EXPECT_EQ(r.status, 0) << what << "\n" << r.output;
  EXPECT_EQ(r.output.find("Wrong checksum"), std::string::npos) << what << "\n" << r.output;
}

// A mixed-case long name (so it always needs long-name entries) of n characters, at
// least 6, that differs from its neighbours in its first ones.
std::string NameOfLength(u32 n, u32 i) {
  std::string s = "Nx" + std::to_string(i) + "-";
  while (s.size() < n) s += static_cast<char>('a' + s.size() % 26);
  s.resize(n);
  return s;
}

class FatReadAcross : public ::testing::TestWithParam<FatKind> {};

// Every short entry of a crowded directory reads back the long name mtools gave it,
// also when its pieces begin one or two sectors before the short entry's sector and
// when that sector is the first of a cluster that does not follow the one before.
// (Two-sector clusters: mtools cannot grow a one-sector-cluster directory for a long
// name's run.)
TEST_P(FatReadAcross, EveryNameOfACrowdedDirectory) {
  const FatKind k = GetParam();
  FatTestVolume v;
  ASSERT_TRUE(v.Make(k.mkfs, k.sectors, k.type));
  // mtools refuses 255 characters below the root (the path would pass 255).
  const u32 lengths[] = {6, 12, 13, 14, 26, 27, 40, 100, 200, 254, 250, 31, 8};
  std::vector<std::string> names;
  for (u32 i = 0; i < 48; ++i) names.push_back(NameOfLength(lengths[i % 13], i));
  ASSERT_TRUE(MmdIn(v.Image(), v.kStart, "/Crowd"));
  // In batches with a file in the root between them, so that the directory's later
  // clusters do not follow its earlier ones.
  for (u32 b = 0; b < 4; ++b) {
    ASSERT_TRUE(CopyNamesIn(v, std::vector<std::string>(names.begin() + b * 12, names.begin() + b * 12 + 12),
                            "/Crowd"));
    ASSERT_TRUE(CopyNamesIn(v, {"FILLER" + std::to_string(b)}, "/"));
  }
  ASSERT_TRUE(v.Start());
  FAT_FILESYSTEM* fs = v.TakeFs();
  ASSERT_NE(fs, nullptr);
  FAT_OPEN_FILE* dir = nullptr;
  ASSERT_EQ(fatfs::OpenFile(fs, "Crowd", &dir, 0x10), 0u);
  const u32 d = dir->StartCluster();
  delete dir;

  std::map<std::string, u32> seen;
  u32 twoBack = 0, firstOfSector = 0, clusterJumps = 0;
  u8 sector[512];
  std::vector<u32> places;   // directory index of every entry mtools wrote
  ASSERT_EQ(fatfs::ForEachShortEntry(fs, d, sector, true,
                                     [&](const u8* e, u32 index, u32, const fatfs::FAT_DIR_CURSOR&,
                                         bool, const u16*) {
                                       if (e[0] != '.') places.push_back(index);
                                       return false;
                                     }),
            0u);
  ASSERT_EQ(places.size(), names.size());
  for (const u32 index : places) {
    const u32 s = index / 16, e = index % 16;
    u16 name[LFN_NAME_BUFFER];
    u32 ordinal = 0;
    ASSERT_EQ(fatfs::ReadLfnAcross(fs, d, s, e, name, &ordinal), 0u) << index;
    char text[LFN_KIND_BYTES];
    ASSERT_EQ(fatfs::ReadLfnAcrossInKind(fs, d, s, e, text, nullptr), 0u) << index;
    EXPECT_EQ(Wide(name), Ascii16(text));
    ++seen[text];
    // mtools writes no NUL after a name that fills its last piece.
    EXPECT_EQ(ordinal, (std::strlen(text) + 12) / 13) << text;
    if (e == 0) ++firstOfSector;
    if ((index - ordinal) / 16 + 2 == s) ++twoBack;
    // The pieces begin in a cluster that the short entry's does not follow on the disk.
    const u32 spc = fs->volumeInfo->sectorsPerCluster;
    if (s % spc == 0 && s > 0 && e < ordinal) {
      u32 c = d, prev = 0;
      for (u32 i = 0; i < s / spc; ++i) {
        prev = c;
        c = fs->volumeInfo->GetNextCluster(c);
      }
      if (c != prev + 1) ++clusterJumps;
    }
  }
  for (const std::string& n : names) EXPECT_EQ(seen[n], 1u) << n;
  // The layouts this test is about did occur.
  EXPECT_GT(twoBack, 0u);
  EXPECT_GT(firstOfSector, 0u);
  EXPECT_GT(clusterJumps, 0u);

  // Nothing before the directory's first entry; a sector past its end; a bad index.
  u16 name[LFN_NAME_BUFFER];
  EXPECT_EQ(fatfs::ReadLfnAcross(fs, d, 0, 0, name, nullptr), 3001u);
  EXPECT_EQ(fatfs::ReadLfnAcross(fs, d, 100000, 1, name, nullptr), 504u);
  EXPECT_EQ(fatfs::ReadLfnAcross(fs, d, 1, 16, name, nullptr), 4u);
  // ".." has none.
  EXPECT_EQ(fatfs::ReadLfnAcross(fs, d, 0, 1, name, nullptr), 3001u);
}

INSTANTIATE_TEST_SUITE_P(Kinds, FatReadAcross,
                         ::testing::Values(FatKind{"FAT16", "-F 16 -s 2", 40000, 0x06},
                                           FatKind{"FAT32", "-F 32 -s 2", 140000, 0x0B}),
                         [](const ::testing::TestParamInfo<FatKind>& i) { return std::string(i.param.name); });

struct NameCase {
  const char* path;        // as the caller asks for it (callers' code page)
  std::u16string longName; // what the by-path forms give
  u32 pieces;              // long-name entries before the short entry
};

// One table serves the ANSI and the UTF-16 forms of the by-path routines.
TEST(FatEntryName, ByPathInBothForms) {
  FatTestVolume v;
  ASSERT_TRUE(v.Make("-F 16 -s 1", 20000, 0x06));
  ASSERT_TRUE(MmdIn(v.Image(), v.kStart, "/Sub Dir"));
  ASSERT_TRUE(CopyNamesIn(v, {"A long file name to delete.txt", "Thirteen char", "twelve chars",
                              "SHORT.TXT", NameOfLength(255, 7)},
                          "/"));
  ASSERT_TRUE(CopyNamesIn(v, {"Inner long name.dat"}, "/Sub Dir"));
  ASSERT_TRUE(v.Start());
  FAT_FILESYSTEM* fs = v.TakeFs();
  ASSERT_NE(fs, nullptr);
  ASSERT_EQ(CpGetApiCodePage(), 1252u);
  ASSERT_EQ(fatfs::wCreateFile(fs, W(u"Caf\u00e9 au lait.txt"), 0x20), 0u);

  const std::string longest = NameOfLength(255, 7);
  const NameCase cases[] = {
      {"a long FILE name to delete.txt", u"A long file name to delete.txt", 3},
      // mtools fills one piece with exactly 13 characters, no NUL after them.
      {"THIRTEEN CHAR", u"Thirteen char", 1},
      {"Twelve Chars", u"twelve chars", 1},
      {"short.txt", u"SHORT.TXT", 0},
      {longest.c_str(), Ascii16(longest), 20},
      {"sub dir\\INNER LONG NAME.DAT", u"Inner long name.dat", 2},
      {"Caf\xe9 au lait.txt", u"Caf\u00e9 au lait.txt", 2},
  };
  for (const NameCase& c : cases) {
    SCOPED_TRACE(c.path);
    u16 wpath[512];
    CpConvertString(CP_KIND_UTF16, wpath, CP_KIND_WIN, c.path, sizeof wpath);
    EXPECT_EQ(fatfs::GetLfnEntryCountByPath(fs, c.path), c.pieces);
    EXPECT_EQ(fatfs::wGetLfnEntryCountByPath(fs, wpath), c.pieces);

    u8 a[LFN_ENTRIES_BYTES], b[LFN_ENTRIES_BYTES];
    u32 na = 99, nb = 99;
    ASSERT_EQ(fatfs::ReadLfnEntriesByPath(fs, c.path, a, &na), 0u);
    ASSERT_EQ(fatfs::wReadLfnEntriesByPath(fs, wpath, b, &nb), 0u);
    EXPECT_EQ(na, c.pieces);
    EXPECT_EQ(nb, c.pieces);
    // The entries are the 32-byte records the disk holds before the short entry.
    FAT_OPEN_FILE* f = nullptr;
    ASSERT_EQ(fatfs::OpenFile(fs, c.path, &f, 0), 0u);
    const u32 before = 2 * 16 + static_cast<u32>(f->entryIndex);
    if (c.pieces && f->directory == 0) {
      const std::string raw = ReadSectors(v.Image(), v.kStart + f->EntrySector() - 2, 3);
      EXPECT_EQ(std::string(reinterpret_cast<char*>(a), na * 32),
                raw.substr((before - na) * 32, na * 32));
    }
    EXPECT_EQ(std::memcmp(a, b, na * 32), 0);
    if (c.pieces) {
      EXPECT_EQ(a[0], 0x40 | c.pieces);
      EXPECT_EQ(a[(na - 1) * 32] & 0x3F, 1);
      EXPECT_EQ(a[13], LfnChecksum(f->entry));
    }
    delete f;

    char narrow[LFN_KIND_BYTES];
    u16 wide[LFN_NAME_BUFFER];
    ASSERT_EQ(fatfs::GetLongNameByPath(fs, c.path, narrow), 0u);
    ASSERT_EQ(fatfs::GetLongNameByPathW(fs, c.path, wide), 0u);
    EXPECT_EQ(Wide(wide), c.longName);
    u16 back[LFN_NAME_BUFFER];
    CpConvertString(CP_KIND_UTF16, back, CP_KIND_WIN, narrow, sizeof back);
    EXPECT_EQ(Wide(back), c.longName);

    char shortA[16];
    u16 shortW[SHORT_NAME_DOTTED];
    ASSERT_EQ(fatfs::GetShortName(fs, c.path, shortA), 0u);
    ASSERT_EQ(fatfs::wGetShortName(fs, wpath, shortW), 0u);
    u16 shortBack[SHORT_NAME_DOTTED];
    CpConvertString(CP_KIND_UTF16, shortBack, CP_KIND_WIN, shortA, sizeof shortBack);
    EXPECT_EQ(Wide(shortW), Wide(shortBack));
    EXPECT_LE(std::strlen(shortA), 12u);
  }
  // mdir names the same short names for the root's entries.
  char shortA[16];
  ASSERT_EQ(fatfs::GetShortName(fs, "A long file name to delete.txt", shortA), 0u);
  std::string base(shortA, std::strchr(shortA, '.') - shortA);

  // A path that is not there: 504 from the routines with a status, 0 pieces.
  u8 buffer[LFN_ENTRIES_BYTES];
  u32 n = 7;
  char narrow[LFN_KIND_BYTES];
  u16 wide[LFN_NAME_BUFFER];
  EXPECT_EQ(fatfs::ReadLfnEntriesByPath(fs, "no such file", buffer, &n), 504u);
  EXPECT_EQ(n, 0u);
  EXPECT_EQ(fatfs::wReadLfnEntriesByPath(fs, W(u"no such file"), buffer, &n), 504u);
  EXPECT_EQ(fatfs::GetLfnEntryCountByPath(fs, "no such file"), 0u);
  EXPECT_EQ(fatfs::wGetLfnEntryCountByPath(fs, W(u"no such file")), 0u);
  EXPECT_EQ(fatfs::GetLongNameByPath(fs, "no such file", narrow), 504u);
  EXPECT_EQ(fatfs::GetLongNameByPathW(fs, "no such file", wide), 504u);
  EXPECT_EQ(fatfs::wGetShortName(fs, W(u"no such file"), wide), 504u);
  EXPECT_EQ(fatfs::ReadLfnEntriesByPath(fs, "short.txt", nullptr, &n), 4u);
  v.Stop();
  RunResult r = v.Mtools("mdir ::/");
  EXPECT_NE(r.output.find(base + " "), std::string::npos) << r.output;
}

// Pieces out of order (ordinal 2 directly before the short entry): no long name; the
// entry shows by its 8.3 name.
TEST(FatEntryName, PiecesOutOfOrderGiveTheShortName) {
  FatTestVolume v;
  ASSERT_TRUE(v.Make("-F 16 -s 1", 20000, 0x06));
  ASSERT_TRUE(CopyNamesIn(v, {"Two pieces of name"}, "/"));
  ASSERT_TRUE(v.Start());
  FAT_FILESYSTEM* fs = v.TakeFs();
  ASSERT_NE(fs, nullptr);
  FAT_OPEN_FILE* f = nullptr;
  ASSERT_EQ(fatfs::OpenFile(fs, "Two pieces of name", &f, 0), 0u);
  ASSERT_GE(f->entryIndex, 2);
  const u32 entrySector = f->EntrySector();
  const u32 e = static_cast<u32>(f->entryIndex);
  char shortName[16];
  MakeDottedName(f->entry, shortName);
  delete f;
  u16 name[LFN_NAME_BUFFER];
  ASSERT_EQ(fatfs::ReadLfnAcross(fs, 0, entrySector - fs->volumeInfo->FirstRootSect(), e, name, nullptr), 0u);
  v.ReleaseFs();
  v.Stop();
  std::string raw = ReadSectors(v.Image(), v.kStart + entrySector, 1);
  const std::string first = raw.substr((e - 2) * 32, 32);
  raw.replace((e - 2) * 32, 32, raw.substr((e - 1) * 32, 32));
  raw.replace((e - 1) * 32, 32, first);
  ASSERT_TRUE(WriteSectors(v.Image(), v.kStart + entrySector, raw));
  ASSERT_TRUE(v.Start());
  fs = v.TakeFs();
  ASSERT_NE(fs, nullptr);
  const u32 s = entrySector - fs->volumeInfo->FirstRootSect();
  EXPECT_EQ(fatfs::ReadLfnAcross(fs, 0, s, e, name, nullptr), 3001u);
  EXPECT_EQ(Wide(name), u"");
  EXPECT_EQ(fatfs::GetLfnEntryCountByPath(fs, shortName), 0u);
  u16 wide[LFN_NAME_BUFFER];
  ASSERT_EQ(fatfs::GetLongNameByPathW(fs, shortName, wide), 0u);
  EXPECT_EQ(Wide(wide), Ascii16(shortName));
}

class FatSetShortName : public ::testing::TestWithParam<bool> {};

// A new short name re-stamps the long-name entries with its checksum: the long name
// still finds the entry, fsck.fat finds no wrong checksum and mdir shows both names;
// a name another entry has gives 300 and changes nothing.
TEST_P(FatSetShortName, KeepsTheLongName) {
  const bool wide = GetParam();
  FatTestVolume v;
  ASSERT_TRUE(v.Make("-F 16 -s 1", 20000, 0x06));
  ASSERT_TRUE(CopyNamesIn(v, {"A rather long name.txt", "TAKEN.TXT"}, "/"));
  ASSERT_TRUE(v.Start());
  FAT_FILESYSTEM* fs = v.TakeFs();
  ASSERT_NE(fs, nullptr);
  auto set = [&](const char* path, const char* name) {
    if (!wide) return fatfs::SetSFNForLFN(fs, path, name);
    std::u16string p = Ascii16(path), n = Ascii16(name);
    return fatfs::wSetSFNForLFN(fs, W(p), W(n));
  };
  EXPECT_EQ(set("A rather long name.txt", "TAKEN.TXT"), 300u);
  EXPECT_EQ(set("A rather long name.txt", "NEWNAME.TXT"), 0u);
  EXPECT_EQ(set("no such file", "OTHER.TXT"), 504u);
  u16 shortW[SHORT_NAME_DOTTED];
  ASSERT_EQ(fatfs::wGetShortName(fs, W(u"a rather long name.txt"), shortW), 0u);
  EXPECT_EQ(Wide(shortW), u"NEWNAME.TXT");
  EXPECT_EQ(fatfs::GetLfnEntryCountByPath(fs, "NEWNAME.TXT"), 2u);
  v.Stop();
  ExpectFsckClean(v, wide ? "UTF-16" : "ANSI");
  RunResult r = v.Mtools("mdir ::/");
  EXPECT_NE(r.output.find("NEWNAME  TXT"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("A rather long name.txt"), std::string::npos) << r.output;
}

INSTANTIATE_TEST_SUITE_P(Forms, FatSetShortName, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& i) { return i.param ? "Wide" : "Ansi"; });

// Basis names for long names in the callers' code page, unique in their directory.
TEST(FatEntryName, BasisNameInCallersKind) {
  FatTestVolume v;
  ASSERT_TRUE(v.Make("-F 16 -s 1", 20000, 0x06));
  ASSERT_TRUE(CopyNamesIn(v, {"My Document.text"}, "/"));
  ASSERT_TRUE(v.Start());
  FAT_FILESYSTEM* fs = v.TakeFs();
  ASSERT_NE(fs, nullptr);
  const struct {
    const char* longName;
    const char* basis;
  } cases[] = {
      {"readme.txt", "README.TXT"},
      {"My Documents.text", "MYDOCU~2.TEX"},
      {"a+b.txt", "A_B~1.TXT"},
      {".profile", "PROFI~1"},
      {"Caf\xe9 menu.txt", "CAF\x90" "ME~1.TXT"},
  };
  for (const auto& c : cases) {
    char shortName[SHORT_NAME_DOTTED + 8] = {};
    EXPECT_EQ(fatfs::GetBasisNameFromLFN(fs, c.longName, shortName, 0), 0u) << c.longName;
    EXPECT_STREQ(shortName, c.basis) << c.longName;
  }
  char shortName[SHORT_NAME_DOTTED + 8] = {};
  EXPECT_EQ(fatfs::GetBasisNameFromLFN(fs, NameOfLength(256, 1).c_str(), shortName, 0), 4u);
  EXPECT_EQ(fatfs::GetBasisNameFromLFN(fs, nullptr, shortName, 0), 4u);
}

}  // namespace

namespace {

// ConvertName against the converter it stands for, for every direction a name takes,
// over whole destination buffers (the zero fill included): ASCII, code-page and
// multi-byte characters, control bytes, texts that fill or overflow the room, and a
// text converted in place.
void ExpectSameAsConverter(u32 destKind, u32 sourceKind, const void* source, u32 destSize,
                           const std::string& shown) {
  std::vector<u8> want(destSize + 8, 0xEE), got(destSize + 8, 0xEE);
  CpConvertString(destKind, want.data(), sourceKind, source, destSize);
  fatfs::ConvertName(destKind, got.data(), sourceKind, source, destSize);
  EXPECT_EQ(want, got) << "to " << destKind << " from " << sourceKind << " size " << destSize << ": "
                       << shown;
}

TEST(FatEntryName, ConvertNameGivesTheConvertersBytes) {
  const u32 before = CpGetApiKind();
  const bool loaded = GetCodePageInfo(CP_KIND_DOS) != nullptr;
  for (u32 callers : {CP_KIND_UTF8, CP_KIND_WIN}) {
    ASSERT_TRUE(LoadCodePages(GetResourceFileData(), GetResourceFileLength(), callers));
    const std::vector<std::string> texts = {
        "",          "A",        "FILE0001.DAT", "file 00000.dat", "a~1.txt", "tab\there",
        "\x01\x1f",  "caf\xc3\xa9", "caf\xe9",    "\x81\x40",      "~!@#$%^&()_+{}[];',.",
        std::string(300, 'x'), "\x7f"};
    for (const std::string& t : texts) {
      std::u16string wide = Ascii16(t);
      for (u32 size : {1u, 2u, 5u, 13u, 14u, 15u, 256u, 768u}) {
        ExpectSameAsConverter(CP_KIND_UTF8, CP_KIND_DOS, t.c_str(), size, t);
        ExpectSameAsConverter(CP_KIND_UTF8, CP_KIND_UTF16, wide.c_str(), size, t);
        ExpectSameAsConverter(CP_KIND_UTF16, CP_KIND_UTF8, t.c_str(), size, t);
        ExpectSameAsConverter(CpGetApiKind(), CP_KIND_DOS, t.c_str(), size, t);
        ExpectSameAsConverter(CP_KIND_DOS, CP_KIND_UTF16, wide.c_str(), size, t);
      }
    }
    const std::u16string nonAscii = u"r\u00e9sum\u00e9 \u65e5\u672c";
    ExpectSameAsConverter(CP_KIND_UTF8, CP_KIND_UTF16, nonAscii.c_str(), 768, "non-ASCII UTF-16");
    // In place: the converter works from a copy of the text.
    char in[64] = "IN PLACE.TXT";
    char copy[64];
    std::memcpy(copy, in, sizeof in);
    CpConvertString(CP_KIND_UTF8, copy, CP_KIND_DOS, copy, sizeof copy);
    fatfs::ConvertName(CP_KIND_UTF8, in, CP_KIND_DOS, in, sizeof in);
    EXPECT_EQ(std::memcmp(in, copy, sizeof in), 0);
  }
  if (loaded)
    ASSERT_TRUE(LoadCodePages(GetResourceFileData(), GetResourceFileLength(), before));
  else
    FreeCodePages();
}

}  // namespace
