// Long and short names: basis names, numeric tails, validity, the 11-byte form,
// long-name entries and their reading with checksum and ordinal checks.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "engine/core/CodePage.h"
#include "engine/core/Messages.h"
#include "fs/fat/FatDirIo.h"
#include "fs/fat/FatName.h"

namespace {

class FatName : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(LoadCodePages(GetResourceFileData(), GetResourceFileLength(), CP_KIND_WIN)); }
};

const u16* W(const std::u16string& s) { return reinterpret_cast<const u16*>(s.c_str()); }

std::u16string FromW(const u16* p) { return std::u16string(reinterpret_cast<const char16_t*>(p)); }

// A short entry whose 11-byte name is that of `dotted`.
std::vector<u8> ShortEntry(const char* dotted) {
  std::vector<u8> e(32, 0);
  MakeDirEntryName(dotted, e.data(), 0);
  e[11] = 0x20;
  return e;
}

// Long-name entries followed by their short entry, as one directory buffer.
std::vector<u8> NameSet(const std::u16string& lfn, const char* sfn) {
  u8* entries = nullptr;
  u32 count = 0;
  EXPECT_EQ(BuildLfnEntries(W(lfn), sfn, &entries, &count), ZK_OK);
  std::vector<u8> buf(entries, entries + count * 32);
  delete[] entries;
  std::vector<u8> s = ShortEntry(sfn);
  buf.insert(buf.end(), s.begin(), s.end());
  return buf;
}

}  // namespace

TEST_F(FatName, BasisNamesOfTheExamples) {
  struct Case {
    std::u16string lfn;
    const char* basis;
    bool caseDiffers;
    bool lossy;
  };
  const Case cases[] = {
      {u"readme.txt", "README.TXT", true, false},
      {u"README.TXT", "README.TXT", false, false},
      {u"My Document.text", "MYDOCU~1.TEX", true, true},
      {u"a+b.txt", "A_B~1.TXT", true, true},
      {u".profile", "PROFI~1", true, true},
      {u"ABCDEFGHI", "ABCDEF~1", false, true},
      {u"ABCDEFGH.TXT", "ABCDEFGH.TXT", false, false},
      {u"ABCDEFG.TEXT", "ABCDE~1.TEX", false, true},
      {u"x.y.z", "XY~1.Z", true, true},
      {u"a[1];=,", "A_1__~1", true, true},
  };
  for (const Case& c : cases) {
    char basis[16] = {};
    bool cd = !c.caseDiffers, lossy = !c.lossy;
    ASSERT_EQ(wBuildBasisName(W(c.lfn), basis, &cd, &lossy), ZK_OK);
    EXPECT_STREQ(basis, c.basis);
    EXPECT_EQ(cd, c.caseDiffers) << c.basis;
    EXPECT_EQ(lossy, c.lossy) << c.basis;
  }
}

TEST_F(FatName, NumericTails) {
  struct Case {
    const char* in;
    bool ok;
    const char* out;
  };
  const Case cases[] = {
      {"MYDOCU~1.TEX", true, "MYDOCU~2.TEX"}, {"ABCD~1.TXT", true, "ABCD~2.TXT"},
      {"ABCDE~99.TXT", true, "ABCD~100.TXT"}, {"ABCDEF~9", true, "ABCDE~10"},
      {"AB~99", true, "A~100"},               {"A~9", false, "A~9"},
      {"~9", false, "~9"},                    {"ABC~", false, "ABC~"},
      {"AB~1X", false, "AB~1X"},              {"NAME.TXT", true, "NAME~1.TXT"},
      {"ABCDEFGH.TXT", true, "ABCDEF~1.TXT"}, {"A~19.C", true, "A~20.C"},
  };
  for (const Case& c : cases) {
    char name[16];
    std::strcpy(name, c.in);
    EXPECT_EQ(IncrementNumericTail(name), c.ok) << c.in;
    EXPECT_STREQ(name, c.out) << c.in;
  }
}

TEST_F(FatName, ShortNameValidity) {
  struct Case {
    const char* name;
    bool eleven;
    bool valid;
  };
  const Case cases[] = {
      {"A.B", false, true},        {"ABCDEFGH.TXT", false, true}, {"NAME", false, true},
      {"A.B.C", false, false},     {"ABCDEFGHI", false, false},   {"NAME.TEXT", false, false},
      {"A*B", false, false},       {"ABCDEFGHIJK", true, true},   {"ABCDEFGHIJKL", true, false},
      {"", false, false},          {".TXT", false, false},        {"A+B", false, false},
      {"{A}~1.$$$", false, true},  {"\xE9T\xE9", false, true},
  };
  for (const Case& c : cases) EXPECT_EQ(IsValidShortName(c.name, c.eleven), c.valid) << c.name;
  EXPECT_FALSE(IsValidShortName(nullptr, false));
  EXPECT_TRUE(wIsValidShortName(W(u"ABC.TXT"), false));
  EXPECT_FALSE(wIsValidShortName(W(u"LONGERNAME.TXT"), false));
  EXPECT_TRUE(wIsValidLongName(W(u"a+b [1]; x=y,z.txt")));
  EXPECT_FALSE(wIsValidLongName(W(u"a*b")));
  EXPECT_FALSE(wIsValidLongName(W(u"a?b")));
  EXPECT_FALSE(wIsValidLongName(W(u"")));
  EXPECT_TRUE(wIsValidLongName(W(std::u16string(255, u'x'))));
  EXPECT_FALSE(wIsValidLongName(W(std::u16string(256, u'x'))));
}

TEST_F(FatName, DirectoryFormAndDottedForm) {
  struct Case {
    const char* in;
    const char* form;
  };
  const Case cases[] = {
      {"readme.txt", "README  TXT"}, {"A.B", "A       B  "}, {"\\x\\y", "X          "},
      {"C:FILE.C", "FILE    C  "}, {".", ".          "},   {"..", "..         "},
  };
  for (const Case& c : cases) {
    u8 out[12] = {};
    MakeDirEntryName(c.in, out, 0);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(out), 11), c.form) << c.in;
  }
  // A label keeps its dot place and may fill all 11 bytes.
  u8 label[12] = {};
  MakeDirEntryName("MY VOLUME 1", label, 0x08);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(label), 11), "MY VOLUME 1");

  // 0xE5 (CP850 capital O tilde) is stored as 0x05 and read back as 0xE5.
  std::vector<u8> e = ShortEntry("\xE5X.TXT");
  EXPECT_EQ(e[0], 0x05);
  char dotted[16];
  MakeDottedName(e.data(), dotted);
  EXPECT_STREQ(dotted, "\xE5X.TXT");
  EXPECT_FALSE(e[0] == FAT_DELETED_MARK);

  // The NT lower-case bits.
  std::vector<u8> lc = ShortEntry("NAME.TXT");
  lc[12] = 0x08;
  MakeDisplayName(lc.data(), dotted);
  EXPECT_STREQ(dotted, "name.TXT");
  lc[12] = 0x18;
  MakeDisplayName(lc.data(), dotted);
  EXPECT_STREQ(dotted, "name.txt");
  MakeDottedName(lc.data(), dotted);
  EXPECT_STREQ(dotted, "NAME.TXT");
}

TEST_F(FatName, ChecksumMatchesThePublishedAlgorithm) {
  // Reference: the rotate-right-and-add sum, written out independently.
  const char* names[] = {"README  TXT", "MYDOCU~1TEX", "A          ", "\x05X      TXT"};
  for (const char* n : names) {
    unsigned sum = 0;
    for (int i = 0; i < 11; ++i) sum = (((sum & 1) ? 0x80u : 0u) | (sum >> 1)) + static_cast<u8>(n[i]), sum &= 0xFF;
    EXPECT_EQ(LfnChecksum(reinterpret_cast<const u8*>(n)), sum) << n;
  }
}

TEST_F(FatName, LongNameEntryLayout) {
  struct Case {
    std::u16string lfn;
    u32 pieces;
  };
  const Case cases[] = {{u"readme.txt", 1}, {u"abcdefghijkl", 1}, {u"abcdefghijklm", 2},
                        {std::u16string(25, u'a'), 2}, {std::u16string(26, u'a'), 3},
                        {std::u16string(255, u'z'), 20}};
  for (const Case& c : cases) {
    u8* entries = nullptr;
    u32 count = 0;
    ASSERT_EQ(BuildLfnEntries(W(c.lfn), "X.Y", &entries, &count), ZK_OK);
    EXPECT_EQ(count, c.pieces);
    u8 name11[11];
    MakeDirEntryName("X.Y", name11, 0);
    for (u32 i = 0; i < count; ++i) {
      const u8* e = entries + i * 32;
      EXPECT_EQ(e[0], (count - i) | (i == 0 ? 0x40 : 0));
      EXPECT_EQ(e[11], 0x0F);
      EXPECT_EQ(e[12], 0);
      EXPECT_EQ(e[13], LfnChecksum(name11));
      EXPECT_EQ(e[26], 0);
      EXPECT_EQ(e[27], 0);
    }
    delete[] entries;
  }
  // 13 characters: the second entry holds only the NUL and twelve 0xFFFF places.
  u8* entries = nullptr;
  u32 count = 0;
  ASSERT_EQ(BuildLfnEntries(W(u"abcdefghijklm"), "ABCDEF~1", &entries, &count), ZK_OK);
  ASSERT_EQ(count, 2u);
  const u8* last = entries;
  EXPECT_EQ(last[1] | (last[2] << 8), 0);
  const int places[] = {3, 5, 7, 9, 14, 16, 18, 20, 22, 24, 28, 30};
  for (int p : places) EXPECT_EQ(last[p] | (last[p + 1] << 8), 0xFFFF) << p;
  delete[] entries;
  // 12 characters: one entry, its last place the NUL.
  ASSERT_EQ(BuildLfnEntries(W(u"abcdefghijkl"), "ABCDEF~1", &entries, &count), ZK_OK);
  ASSERT_EQ(count, 1u);
  EXPECT_EQ(entries[30] | (entries[31] << 8), 0);
  EXPECT_EQ(entries[28], 'l');
  delete[] entries;
  EXPECT_EQ(BuildLfnEntries(W(std::u16string(256, u'z')), "X", &entries, &count), 4u);
  EXPECT_EQ(entries, nullptr);
  EXPECT_EQ(BuildLfnEntries(W(u"x"), "X", nullptr, &count), 4u);
}

TEST_F(FatName, ReadingBackwardsChecksNamesPieces) {
  const std::u16string lfn = u"A rather long file name.text";  // 28 characters: 3 pieces
  std::vector<u8> buf = NameSet(lfn, "ARATHE~1.TEX");
  const s32 shortIdx = static_cast<s32>(buf.size() / 32) - 1;
  const u8 sum = LfnChecksum(buf.data() + shortIdx * 32);
  u16 name[LFN_NAME_BUFFER] = {};
  u32 k = 1;
  ASSERT_EQ(ReadLfnBackward(buf.data(), shortIdx - 1, &k, name, sum), ZK_OK);
  EXPECT_EQ(FromW(name), lfn);
  EXPECT_EQ(k, 3u);

  struct Hostile {
    const char* what;
    std::function<void(std::vector<u8>&)> damage;
  };
  const Hostile cases[] = {
      {"stale checksum", [](std::vector<u8>& b) { b[1 * 32 + 13] ^= 0x5A; }},
      {"pieces out of order", [](std::vector<u8>& b) { std::swap_ranges(b.begin() + 32, b.begin() + 64, b.begin() + 64); }},
      {"deleted piece", [](std::vector<u8>& b) { b[2 * 32] = 0xE5; }},
      {"byte 12 set", [](std::vector<u8>& b) { b[2 * 32 + 12] = 1; }},
      {"not a long-name entry", [](std::vector<u8>& b) { b[2 * 32 + 11] = 0x20; }},
  };
  for (const Hostile& h : cases) {
    std::vector<u8> bad = buf;
    h.damage(bad);
    u16 out[LFN_NAME_BUFFER] = {};
    u32 ord = 1;
    EXPECT_EQ(ReadLfnBackward(bad.data(), shortIdx - 1, &ord, out, sum), ZK_NO_NAME) << h.what;
  }
  // A NUL inside a piece that is not the last cuts the name.
  std::vector<u8> cut = buf;
  cut[2 * 32 + 1] = 0;
  cut[2 * 32 + 2] = 0;
  u16 out[LFN_NAME_BUFFER] = {};
  u32 ord = 1;
  EXPECT_EQ(ReadLfnBackward(cut.data(), shortIdx - 1, &ord, out, sum), ZK_TRUNCATED);

  // The pieces split across two buffers: 3002 at the start of the second, then
  // the rest in the first.
  u16 across[LFN_NAME_BUFFER] = {};
  ord = 1;
  const u8* second = buf.data() + 2 * 32;   // last piece and the short entry
  EXPECT_EQ(ReadLfnBackward(second, 0, &ord, across, sum), ZK_PREVIOUS_SECTOR);
  EXPECT_EQ(ord, 2u);
  EXPECT_EQ(ReadLfnBackward(buf.data(), 1, &ord, across, sum), ZK_OK);
  EXPECT_EQ(FromW(across), lfn);
}

TEST_F(FatName, FortyPiecesInARowAreRefused) {
  // 40 long-name pieces with one checksum and consecutive ordinals 1..40.
  std::vector<u8> buf(41 * 32, 0);
  std::vector<u8> s = ShortEntry("VICTIM.TXT");
  const u8 sum = LfnChecksum(s.data());
  for (u32 k = 1; k <= 40; ++k) {
    u8* e = buf.data() + (40 - k) * 32;
    e[0] = static_cast<u8>(k | (k == 40 ? 0x40 : 0));
    e[11] = 0x0F;
    e[13] = sum;
    for (int p : {1, 3, 5, 7, 9, 14, 16, 18, 20, 22, 24, 28, 30}) e[p] = 'q';
  }
  std::memcpy(buf.data() + 40 * 32, s.data(), 32);
  u16 name[LFN_NAME_BUFFER + 8];
  for (auto& c : name) c = 0x7777;
  name[0] = 0;
  u32 k = 1;
  EXPECT_EQ(ReadLfnBackward(buf.data(), 39, &k, name, sum), ZK_NO_NAME);
  for (u32 i = LFN_NAME_BUFFER; i < LFN_NAME_BUFFER + 8; ++i) EXPECT_EQ(name[i], 0x7777);
  // The forward assembler drops the set too and leaves the 8.3 name.
  LFN_ASSEMBLER a;
  for (u32 i = 0; i < 40; ++i) a.FeedLongEntry(buf.data() + i * 32);
  u16 out[LFN_NAME_BUFFER];
  EXPECT_FALSE(a.TakeName(buf.data() + 40 * 32, out));
  // 20 pieces of 13 characters without a NUL are 260 characters: too long.
  std::vector<u8> twenty(buf.begin() + 20 * 32, buf.end());
  twenty[0] |= 0x40;
  twenty[0] = static_cast<u8>(0x40 | 20);
  k = 1;
  name[0] = 0;
  EXPECT_EQ(ReadLfnBackward(twenty.data(), 19, &k, name, sum), ZK_NO_NAME);
}

TEST_F(FatName, ForwardAssemblyAcceptsOnlyWholeMatchingSets) {
  const std::u16string lfn = u"Forward assembly of a long name.dat";
  std::vector<u8> good = NameSet(lfn, "FORWAR~1.DAT");
  const u32 n = static_cast<u32>(good.size() / 32);
  LFN_ASSEMBLER a;
  u16 out[LFN_NAME_BUFFER];
  for (u32 i = 0; i + 1 < n; ++i) a.FeedLongEntry(good.data() + i * 32);
  ASSERT_TRUE(a.TakeName(good.data() + (n - 1) * 32, out));
  EXPECT_EQ(FromW(out), lfn);
  // A stale set: same pieces before another short entry.
  std::vector<u8> other = ShortEntry("OTHER.DAT");
  for (u32 i = 0; i + 1 < n; ++i) a.FeedLongEntry(good.data() + i * 32);
  EXPECT_FALSE(a.TakeName(other.data(), out));
  // A missing middle piece.
  for (u32 i = 0; i + 1 < n; ++i)
    if (i != 1) a.FeedLongEntry(good.data() + i * 32);
  EXPECT_FALSE(a.TakeName(good.data() + (n - 1) * 32, out));
  // After a dropped set, a following whole set is still taken.
  for (u32 i = 0; i + 1 < n; ++i) a.FeedLongEntry(good.data() + i * 32);
  EXPECT_TRUE(a.TakeName(good.data() + (n - 1) * 32, out));
}

TEST_F(FatName, NumericTailSearchIsLinearInTheDirectory) {
  // Thousands of similar long names: each new short name costs one pass over the
  // directory's names plus one constant-cost look-up per candidate.
  const u32 n = 5000;
  SHORT_NAME_SET taken;
  u64 work = 0;
  for (u32 i = 0; i < n; ++i) {
    std::u16string lfn = u"Very similar long file name " + std::u16string(1, u'a' + (i % 26)) + u".txt";
    char basis[16];
    bool lossy = false;
    ASSERT_EQ(wBuildBasisName(W(lfn), basis, nullptr, &lossy), ZK_OK);
    ASSERT_TRUE(lossy);
    EXPECT_STREQ(i == 0 ? basis : "VERYSI~1.TXT", "VERYSI~1.TXT");
    const u64 before = taken.Probes();
    u32 tried = 0;
    ASSERT_EQ(FindFreeNumericTail(basis, &taken, &tried), ZK_OK);
    u8 name11[11];
    MakeDirEntryName(basis, name11, 0);
    ASSERT_FALSE(taken.Contains(name11));
    ASSERT_EQ(taken.Add(name11), ZK_OK);
    EXPECT_EQ(tried, i + 1);     // tails 1..i are taken
    work += taken.Probes() - before;
  }
  EXPECT_EQ(taken.Count(), n);
  // The last names carry five-digit tails with a shorter base.
  char last[16] = "VERYSI~1.TXT";
  u32 tried = 0;
  ASSERT_EQ(FindFreeNumericTail(last, &taken, &tried), ZK_OK);
  EXPECT_STREQ(last, "VER~5001.TXT");
  // Probes per candidate stay bounded (a quadratic search would need n^2 / 2 scans
  // of n names each).
  const u64 candidates = static_cast<u64>(n) * (n + 1) / 2;
  EXPECT_LE(work, 4 * candidates);
  // Names the set holds by long name count too.
  SHORT_NAME_SET byLong;
  ASSERT_EQ(byLong.AddLongName(W(u"mydocu~1.tex")), ZK_OK);
  char c[16] = "MYDOCU~1.TEX";
  ASSERT_EQ(FindFreeNumericTail(c, &byLong, &tried), ZK_OK);
  EXPECT_STREQ(c, "MYDOCU~2.TEX");
  // No next name: 302.
  SHORT_NAME_SET full;
  u8 a9[11];
  MakeDirEntryName("A~9", a9, 0);
  ASSERT_EQ(full.Add(a9), ZK_OK);
  char x[16] = "A~9";
  EXPECT_EQ(FindFreeNumericTail(x, &full, &tried), 302u);
}
