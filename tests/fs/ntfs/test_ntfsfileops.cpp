// Files and directories made through the engine on an mkntfs volume, checked with
// ntfs-3g's tools: names and name spaces, DOS names with numeric tails, parent
// references, security ids, listings through the file-system slots, and the
// volume still sound.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "NtfsFileOpsDisk.h"
#include "engine/fsbase/DirList.h"
#include "fs/ntfs/NtfsFileOps.h"
#include "fs/ntfs/NtfsFrs.h"
#include "fs/ntfs/NtfsIndex.h"
#include "fs/ntfs/NtfsNewRecord.h"
#include "fs/ntfs/NtfsRecord.h"
#include "fs/ntfs/NtfsSupport.h"
#include "engine/core/Timer.h"
#include "support/TestSupport.h"

namespace {

using namespace ntfstest;

// Stops at the first tool that RequireTool turns down. The tests call it from their own bodies
// because GTEST_SKIP returns from the function it stands in, so a skip inside this helper would
// not end the test.
bool Tools() {
  for (const char* tool : {"mkntfs", "ntfsinfo", "ntfsls", "ntfscat", "ntfscp", "ntfsfix", "ntfsresize", "ntfscluster"})
    if (!zktest::RequireTool(tool)) return false;
  return true;
}

// name -> short name of a listing.
std::map<std::string, std::string> Listing(NTFS_FILESYSTEM* fs, const char* path, u32 mode, ZKSTATUS* rc) {
  // A mode of ~0u goes through GetDirList and any other mode through ReadDirectory, so one helper
  // covers both listing slots. The status goes to the caller unchecked, and whatever the list
  // holds is still returned, so callers look at rc before they trust the map.
  DIR_LIST list;
  std::map<std::string, std::string> out;
  *rc = mode == ~0u ? fs->GetDirList(&list, path, mode) : fs->ReadDirectory(&list, path, mode);
  // Both buffers are cleared for each entry, so a name left over from the previous entry cannot
  // pass for this one's.
  for (u32 i = 0; i < list.GetCount(); ++i) {
    char name[512] = {}, dos[64] = {};
    u32 attributes = 0;
    // Only these two modes ask for a DOS name. In the others dos stays empty and the map's values
    // mean nothing, so the tests look at the keys with count().
    const bool withShort = mode == LIST_WITH_SHORT_NAMES || mode == ~0u;
    EXPECT_EQ(withShort ? list.GetAtWithShortName(i, name, sizeof name, dos, sizeof dos, &attributes)
                        : list.GetAt(i, name, sizeof name, &attributes),
              0u);
    // Entries of the same name fall together here, so the size of the map counts distinct names,
    // not entries.
    out[name] = dos;
  }
  return out;
}

// Works in two halves: the engine creates and lists entries while the disk is started, then the
// disk is stopped and a fresh cut of the partition goes to the ntfs-3g tools. Record numbers and
// security ids taken in the first half are what the second half compares with.
TEST(NtfsFileOps, NewFilesTakeLongAndDosNamesAsNtfs3gShowsThem) {
  if (!Tools()) GTEST_SKIP();
  NtfsDisk disk;
  ASSERT_TRUE(disk.Make(""));
  std::string part = disk.Cut();
  // Taken before the engine touches the volume, as the base for the count of new records at the
  // end.
  const u64 before = RecordsInUse(part);
  ASSERT_TRUE(disk.Start());
  NTFS_FILESYSTEM* fs = disk.Open();
  ASSERT_NE(fs, nullptr);
  ASSERT_EQ(fs->Init(), 0u);
  u32 rec = 0, parent = 0;
  u16 sequence = 0;
  // Paths work with and without the leading backslash; both forms start at the root directory,
  // which is MFT record 5.
  ASSERT_EQ(fs->CreateFile("README.TXT", 0x20, &rec, &parent, 1), 0u);
  EXPECT_EQ(parent, 5u);
  // The record number is kept in a variable of its own, because rec is overwritten by later calls
  // and this file's parent references are looked up by number further down.
  u32 one = 0;
  ASSERT_EQ(fs->CreateFile("\\Long File Name.txt", 0x20, &one, &parent, 1), 0u);
  ASSERT_EQ(fs->CreateFile("\\Long File Names.txt", 0x20, &rec, &parent, 1), 0u);
  ASSERT_EQ(fs->CreateFile("Long File Named.txt", 0x20, &rec, &parent, 1), 0u);
  u32 dir = 0;
  ASSERT_EQ(fs->CreateDirectory("\\Sub Dir", 0, &dir, &parent, &sequence), 0u);
  // The sequence number matters beyond this check: it forms the top 16 bits of the parent
  // reference stored in every name made inside this directory.
  EXPECT_EQ(sequence, 1u);
  u32 nested = 0, nestedParent = 0;
  ASSERT_EQ(fs->CreateFile("\\Sub Dir\\inner file.data", 0x20, &nested, &nestedParent, 1), 0u);
  EXPECT_EQ(nestedParent, dir);
  u32 deeper = 0;
  ASSERT_EQ(fs->CreateDirectory("Sub Dir\\deeper", 0, &deeper, &parent, &sequence), 0u);
  ASSERT_EQ(fs->CreateFile("Sub Dir\\deeper\\x.c", 0x20, &rec, &parent, 1), 0u);
  // The same name again, and one under a missing directory.
  EXPECT_EQ(fs->CreateFile("\\readme.txt", 0x20, &rec, &parent, 1), ZK_FILE_EXISTS);
  // These refused calls must not use up a record either; the record count below would show it.
  EXPECT_EQ(fs->CreateFile("\\no such dir\\a", 0x20, &rec, &parent, 1), ZK_PATH_NOT_FOUND);
  EXPECT_EQ(fs->CreateDirectory("\\Sub Dir", 0, &rec, &parent, &sequence), ZK_FILE_EXISTS);

  // The listing slots: DOS names where a name has one.
  ZKSTATUS rc = 0;
  // In this mode the DOS name is the entry's name, so it is the key of the map. README.TXT appears
  // under its one name, and a long name must not appear next to its DOS name.
  auto shortNames = Listing(fs, "\\", LIST_SHORT_NAMES, &rc);
  ASSERT_EQ(rc, 0u);
  EXPECT_EQ(shortNames.count("LONGFI~1.TXT"), 1u);
  EXPECT_EQ(shortNames.count("LONGFI~3.TXT"), 1u);
  EXPECT_EQ(shortNames.count("README.TXT"), 1u);
  EXPECT_EQ(shortNames.count("Long File Name.txt"), 0u);
  auto withShort = Listing(fs, "\\", ~0u, &rc);
  ASSERT_EQ(rc, 0u);
  // All three names shorten to LONGFI and TXT, so only the tail tells them apart, and it follows
  // the order of creation: ~1 for Name, ~2 for Names, ~3 for Named.
  EXPECT_EQ(withShort["Long File Name.txt"], "LONGFI~1.TXT");
  EXPECT_EQ(withShort["Long File Names.txt"], "LONGFI~2.TXT");
  EXPECT_EQ(withShort["Long File Named.txt"], "LONGFI~3.TXT");
  EXPECT_EQ(withShort["Sub Dir"], "SUBDIR~1");
  auto inner = Listing(fs, "\\Sub Dir", LIST_WITH_SHORT_NAMES, &rc);
  ASSERT_EQ(rc, 0u);
  // The two are "inner file.data" and "deeper"; an entry for the directory itself or its parent
  // would make the count wrong.
  EXPECT_EQ(inner.size(), 2u);
  EXPECT_EQ(inner["inner file.data"], "INNERF~1.DAT");
  // Listing a file fails with the same status as listing a path that does not exist.
  Listing(fs, "\\README.TXT", LIST_LONG_NAMES, &rc);
  EXPECT_EQ(rc, ZK_PATH_NOT_FOUND);
  Listing(fs, "\\missing", LIST_LONG_NAMES, &rc);
  EXPECT_EQ(rc, ZK_PATH_NOT_FOUND);
  char dos[26] = {};
  ASSERT_EQ(fs->GetShortName("\\Sub Dir\\inner file.data", sizeof dos, dos), 0u);
  EXPECT_STREQ(dos, "INNERF~1.DAT");
  // Read while the volume is still open, so that nothing after Stop has to go through fs.
  const u32 fileId = fs->fileSecurityId;
  const u32 dirId = fs->directorySecurityId;
  // NTFS hands out security ids from 256 upwards, so a smaller value, zero above all, would mean
  // that no descriptor had been found or added.
  EXPECT_GE(fileId, 256u);
  EXPECT_GE(dirId, 256u);
  const u32 recordBytes = fs->RecordBytes();
  disk.Stop();

  // Cut again after Stop: the earlier cut was made before the engine wrote anything.
  part = disk.Cut();
  // Compared as a whole set, so a stray entry from one of the refused calls fails just as a lost
  // one does.
  const std::set<std::string> tree = Tree(part);
  const std::set<std::string> expected = {"/README.TXT", "/Long File Name.txt", "/Long File Names.txt",
                                          "/Long File Named.txt", "/Sub Dir", "/Sub Dir/inner file.data",
                                          "/Sub Dir/deeper", "/Sub Dir/deeper/x.c"};
  EXPECT_EQ(tree, expected);
  const std::set<std::string> dosTree = Tree(part, "-x");
  EXPECT_EQ(dosTree.count("/LONGFI~2.TXT"), 1u) << zktest::RunOk("ntfsls -R -x " + zktest::Quote(part)).output;
  // Both parts of this path are DOS names, so the directory's own short name is checked along with
  // the file's.
  EXPECT_EQ(dosTree.count("/SUBDIR~1/INNERF~1.DAT"), 1u);
  // Eight new records: README.TXT, the three long-named files, "Sub Dir", "inner file.data",
  // "deeper" and "x.c".
  EXPECT_EQ(RecordsInUse(part), before + 8);
  // A valid 8.3 name is one name of both spaces; a long one has its DOS name first.
  auto names = ShownNames(part, "/README.TXT");
  ASSERT_EQ(names.size(), 1u);
  EXPECT_EQ(names[0].nameSpace, "Win32 & DOS");
  names = ShownNames(part, "/Long File Name.txt");
  ASSERT_EQ(names.size(), 2u);
  EXPECT_EQ(names[0].name, "LONGFI~1.TXT");
  EXPECT_EQ(names[0].nameSpace, "DOS");
  EXPECT_EQ(names[1].name, "Long File Name.txt");
  EXPECT_EQ(names[1].nameSpace, "Win32");
  names = ShownNames(part, "/Sub Dir/inner file.data");
  ASSERT_EQ(names.size(), 2u);
  EXPECT_EQ(names[1].parent, dir);
  const std::string info = Info(part, "-F " + zktest::Quote("/Long File Name.txt"));
  // The value starts with the id in decimal and a blank. Four characters are compared, blank
  // included, so that for id 256 the text "256 " matches and 2560 does not. This holds as long as
  // the ids have three digits.
  EXPECT_EQ(InfoValues(info, "Security ID:").at(0).substr(0, 4), std::to_string(fileId) + " ") << info;
  const std::string dirInfo = Info(part, "-F " + zktest::Quote("/Sub Dir"));
  EXPECT_EQ(InfoValues(dirInfo, "Security ID:").at(0).substr(0, 4), std::to_string(dirId) + " ");
  EXPECT_NE(dirInfo.find("DIRECTORY"), std::string::npos);
  // The parents' sequence numbers as the MFT's bytes hold them: the root's 5, the
  // new directory's 1.
  const std::vector<u8> mft = Cat(disk, "-i 0");
  // A reference holds the record number in its low 48 bits and the sequence number in the top 16,
  // so the root is 0x0005000000000005. The shift binds tighter than the or, so no brackets are
  // needed.
  for (u64 ref : ParentReferences(mft, recordBytes, one)) EXPECT_EQ(ref, 5u | 5ull << 48);
  for (u64 ref : ParentReferences(mft, recordBytes, nested)) EXPECT_EQ(ref, dir | 1ull << 48);
  // One reference for the DOS name and one for the Win32 name. The loop above would also pass on
  // an empty list, so the count shows that it really compared something.
  EXPECT_EQ(ParentReferences(mft, recordBytes, nested).size(), 2u);
  EXPECT_TRUE(VolumeClean(part));
  // ntfs-3g writes into the new files.
  const std::string src = disk.Dir().File("content");
  // 20000 bytes are more than a file record can hold, so ntfscp has to allocate clusters for the
  // file and the record must stand up to being rewritten by another implementation.
  zktest::WriteFile(src, std::string(20000, 'q'));
  zktest::RunOk("ntfscp -f " + zktest::Quote(part) + " " + zktest::Quote(src) + " " + zktest::Quote("/Sub Dir/inner file.data"));
  // md5sum prints 32 hex digits followed by the input's name, so the name is cut off before the
  // comparison.
  EXPECT_EQ(Md5(part, "/Sub Dir/inner file.data"), zktest::RunOk("md5sum < " + zktest::Quote(src)).output.substr(0, 32));
  EXPECT_TRUE(VolumeClean(part));
}

// Calls of a profiling timer so far (0 when it has not run).
u32 TimerCalls(const char* name) {
  // The registry may be absent, in which case the loop body never runs and the result is 0. Timers
  // without a name are passed over, since building a string from a null pointer is not allowed.
  TIMER_REGISTRY* reg = GetTimerRegistry();
  for (TIMER* t = reg ? reg->FirstTimer() : nullptr; t; t = reg->NextTimer(t))
    if (t->GetName() && std::string(t->GetName()) == name) return t->GetCalls();
  return 0;
}

TEST(NtfsFileOps, ShortNameTailsComeFromOneReadOfTheDirectory) {
  if (!Tools()) GTEST_SKIP();
  NtfsDisk disk;
  ASSERT_TRUE(disk.Make(""));
  ASSERT_TRUE(disk.Start());
  NTFS_FILESYSTEM* fs = disk.Open();
  ASSERT_NE(fs, nullptr);
  ASSERT_EQ(fs->Init(), 0u);
  u32 rec = 0, parent = 0;
  // The names run from 101 to 112 and all shorten to the same base, so the number minus 100 is the
  // tail: 109 takes ~9 and 112 takes ~12. From ~10 on the base loses a character, LONGFI to LONGF,
  // to stay within eight.
  for (int i = 1; i <= 12; ++i) {
    const std::string name = "\\Long File Name " + std::to_string(100 + i) + ".txt";
    ASSERT_EQ(fs->CreateFile(name.c_str(), 0x20, &rec, &parent, 1), 0u) << name;
  }
  char dos[26] = {};
  ASSERT_EQ(fs->GetShortName("\\Long File Name 109.txt", sizeof dos, dos), 0u);
  EXPECT_STREQ(dos, "LONGFI~9.TXT");
  ASSERT_EQ(fs->GetShortName("\\Long File Name 112.txt", sizeof dos, dos), 0u);
  EXPECT_STREQ(dos, "LONGF~12.TXT");
  // The count of directory reads needs a registry. Without one the names are still checked and
  // only the count is left out; the release at the end is tied to the same flag, so it pairs with
  // a successful acquire.
  const bool timed = AcquireTimerRegistry() != nullptr;
  // Taken right before the call, so that only the reads made by the one MakeShortName below are in
  // the difference.
  const u32 before = TimerCalls("NTFS OpenIndex");
  // Room for the longest DOS name, 8 + 1 + 3 characters, and its terminator. The size is passed in
  // bytes, 26 here, not in characters.
  char16_t wide[13] = {};
  // Starts at 1 so that the 0 expected below must have been written by the call; the second call
  // then has to turn that 0 back into 1.
  u32 fits = 1;
  // Tails ~1 to ~12 belong to the files made above, so ~13 is the first one free. The 5 is the
  // root directory in which the name has to be unique.
  ASSERT_EQ(fs->MakeShortName(wide, sizeof wide, u"Long File Name 113.txt", 5, &fits), 0u);
  EXPECT_EQ(std::u16string(wide), u"LONGF~13.TXT");
  EXPECT_EQ(fits, 0u);
  // Thirteen candidates, one read of the directory.
  if (timed) {
    EXPECT_EQ(TimerCalls("NTFS OpenIndex") - before, 1u);
  }
  // A free name that already is a valid DOS name comes back unchanged, without a tail, and fits
  // reports that.
  ASSERT_EQ(fs->MakeShortName(wide, sizeof wide, u"FREE.TXT", 5, &fits), 0u);
  EXPECT_EQ(std::u16string(wide), u"FREE.TXT");
  EXPECT_EQ(fits, 1u);
  if (timed) ReleaseTimerRegistry();
  disk.Stop();
  EXPECT_TRUE(VolumeClean(disk.Cut()));
}

// A directory of long names that share their first characters, made one after the
// other, with literal names in the way and names that need dots, blanks and
// characters a DOS name cannot hold dropped or replaced. ntfs-3g's listing by
// record (long names and, with -x, DOS names) gives the DOS name each one took;
// the tails pass ~9, ~99 and, where the base is one character, run out.
TEST(NtfsFileOps, CollidingNamesTakeTheTailsInTheirOrder) {
  if (!Tools()) GTEST_SKIP();
  // Long name -> the name ntfsls -x shows (the long name itself when it has no DOS name).
  const std::vector<std::pair<std::string, std::string>> table = {
      {"LONGFI~1.TXT", "LONGFI~1.TXT"},
      {"longfi~3.txt", "longfi~3.txt"},
      {"Long File Name 1.txt", "LONGFI~2.TXT"},
      {"Long File Name 2.txt", "LONGFI~4.TXT"},
      {"Long File Name 3.txt", "LONGFI~5.TXT"},
      {"Long File Name 4.txt", "LONGFI~6.TXT"},
      {"Long File Name 5.txt", "LONGFI~7.TXT"},
      {"Long File Name 6.txt", "LONGFI~8.TXT"},
      {"Long File Name 7.txt", "LONGFI~9.TXT"},
      {"Long File Name 8.txt", "LONGF~10.TXT"},
      {"Long File Name 9.txt", "LONGF~11.TXT"},
      {"Long File Name 10.txt", "LONGF~12.TXT"},
      {"Long File Name 11.txt", "LONGF~13.TXT"},
      {"Long File Name 12.txt", "LONGF~14.TXT"},
      {"abc def 001.dat", "ABCDEF~1.DAT"},
      {"abc def 002.dat", "ABCDEF~2.DAT"},
      {"abc def 003.dat", "ABCDEF~3.DAT"},
      {"abc def 004.dat", "ABCDEF~4.DAT"},
      {"abc def 005.dat", "ABCDEF~5.DAT"},
      {"abc def 006.dat", "ABCDEF~6.DAT"},
      {"abc def 007.dat", "ABCDEF~7.DAT"},
      {"abc def 008.dat", "ABCDEF~8.DAT"},
      {"abc def 009.dat", "ABCDEF~9.DAT"},
      {"abc def 010.dat", "ABCDE~10.DAT"},
      {"abc def 011.dat", "ABCDE~11.DAT"},
      {"abc def 012.dat", "ABCDE~12.DAT"},
      {"abc def 013.dat", "ABCDE~13.DAT"},
      {"abc def 014.dat", "ABCDE~14.DAT"},
      {"abc def 015.dat", "ABCDE~15.DAT"},
      {"abc def 016.dat", "ABCDE~16.DAT"},
      {"abc def 017.dat", "ABCDE~17.DAT"},
      {"abc def 018.dat", "ABCDE~18.DAT"},
      {"abc def 019.dat", "ABCDE~19.DAT"},
      {"abc def 020.dat", "ABCDE~20.DAT"},
      {"abc def 021.dat", "ABCDE~21.DAT"},
      {"abc def 022.dat", "ABCDE~22.DAT"},
      {"abc def 023.dat", "ABCDE~23.DAT"},
      {"abc def 024.dat", "ABCDE~24.DAT"},
      {"abc def 025.dat", "ABCDE~25.DAT"},
      {"abc def 026.dat", "ABCDE~26.DAT"},
      {"abc def 027.dat", "ABCDE~27.DAT"},
      {"abc def 028.dat", "ABCDE~28.DAT"},
      {"abc def 029.dat", "ABCDE~29.DAT"},
      {"abc def 030.dat", "ABCDE~30.DAT"},
      {"abc def 031.dat", "ABCDE~31.DAT"},
      {"abc def 032.dat", "ABCDE~32.DAT"},
      {"abc def 033.dat", "ABCDE~33.DAT"},
      {"abc def 034.dat", "ABCDE~34.DAT"},
      {"abc def 035.dat", "ABCDE~35.DAT"},
      {"abc def 036.dat", "ABCDE~36.DAT"},
      {"abc def 037.dat", "ABCDE~37.DAT"},
      {"abc def 038.dat", "ABCDE~38.DAT"},
      {"abc def 039.dat", "ABCDE~39.DAT"},
      {"abc def 040.dat", "ABCDE~40.DAT"},
      {"abc def 041.dat", "ABCDE~41.DAT"},
      {"abc def 042.dat", "ABCDE~42.DAT"},
      {"abc def 043.dat", "ABCDE~43.DAT"},
      {"abc def 044.dat", "ABCDE~44.DAT"},
      {"abc def 045.dat", "ABCDE~45.DAT"},
      {"abc def 046.dat", "ABCDE~46.DAT"},
      {"abc def 047.dat", "ABCDE~47.DAT"},
      {"abc def 048.dat", "ABCDE~48.DAT"},
      {"abc def 049.dat", "ABCDE~49.DAT"},
      {"abc def 050.dat", "ABCDE~50.DAT"},
      {"abc def 051.dat", "ABCDE~51.DAT"},
      {"abc def 052.dat", "ABCDE~52.DAT"},
      {"abc def 053.dat", "ABCDE~53.DAT"},
      {"abc def 054.dat", "ABCDE~54.DAT"},
      {"abc def 055.dat", "ABCDE~55.DAT"},
      {"abc def 056.dat", "ABCDE~56.DAT"},
      {"abc def 057.dat", "ABCDE~57.DAT"},
      {"abc def 058.dat", "ABCDE~58.DAT"},
      {"abc def 059.dat", "ABCDE~59.DAT"},
      {"abc def 060.dat", "ABCDE~60.DAT"},
      {"abc def 061.dat", "ABCDE~61.DAT"},
      {"abc def 062.dat", "ABCDE~62.DAT"},
      {"abc def 063.dat", "ABCDE~63.DAT"},
      {"abc def 064.dat", "ABCDE~64.DAT"},
      {"abc def 065.dat", "ABCDE~65.DAT"},
      {"abc def 066.dat", "ABCDE~66.DAT"},
      {"abc def 067.dat", "ABCDE~67.DAT"},
      {"abc def 068.dat", "ABCDE~68.DAT"},
      {"abc def 069.dat", "ABCDE~69.DAT"},
      {"abc def 070.dat", "ABCDE~70.DAT"},
      {"abc def 071.dat", "ABCDE~71.DAT"},
      {"abc def 072.dat", "ABCDE~72.DAT"},
      {"abc def 073.dat", "ABCDE~73.DAT"},
      {"abc def 074.dat", "ABCDE~74.DAT"},
      {"abc def 075.dat", "ABCDE~75.DAT"},
      {"abc def 076.dat", "ABCDE~76.DAT"},
      {"abc def 077.dat", "ABCDE~77.DAT"},
      {"abc def 078.dat", "ABCDE~78.DAT"},
      {"abc def 079.dat", "ABCDE~79.DAT"},
      {"abc def 080.dat", "ABCDE~80.DAT"},
      {"abc def 081.dat", "ABCDE~81.DAT"},
      {"abc def 082.dat", "ABCDE~82.DAT"},
      {"abc def 083.dat", "ABCDE~83.DAT"},
      {"abc def 084.dat", "ABCDE~84.DAT"},
      {"abc def 085.dat", "ABCDE~85.DAT"},
      {"abc def 086.dat", "ABCDE~86.DAT"},
      {"abc def 087.dat", "ABCDE~87.DAT"},
      {"abc def 088.dat", "ABCDE~88.DAT"},
      {"abc def 089.dat", "ABCDE~89.DAT"},
      {"abc def 090.dat", "ABCDE~90.DAT"},
      {"abc def 091.dat", "ABCDE~91.DAT"},
      {"abc def 092.dat", "ABCDE~92.DAT"},
      {"abc def 093.dat", "ABCDE~93.DAT"},
      {"abc def 094.dat", "ABCDE~94.DAT"},
      {"abc def 095.dat", "ABCDE~95.DAT"},
      {"abc def 096.dat", "ABCDE~96.DAT"},
      {"abc def 097.dat", "ABCDE~97.DAT"},
      {"abc def 098.dat", "ABCDE~98.DAT"},
      {"abc def 099.dat", "ABCDE~99.DAT"},
      {"abc def 100.dat", "ABCD~100.DAT"},
      {"abc def 101.dat", "ABCD~101.DAT"},
      {"abc def 102.dat", "ABCD~102.DAT"},
      {"abc def 103.dat", "ABCD~103.DAT"},
      {"abc def 104.dat", "ABCD~104.DAT"},
      {"abc def 105.dat", "ABCD~105.DAT"},
      {"x.abcd0", "X~1.ABC"},
      {"x.abcd1", "X~2.ABC"},
      {"x.abcd2", "X~3.ABC"},
      {"x.abcd3", "X~4.ABC"},
      {"x.abcd4", "X~5.ABC"},
      {"x.abcd5", "X~6.ABC"},
      {"x.abcd6", "X~7.ABC"},
      {"x.abcd7", "X~8.ABC"},
      {"x.abcd8", "X~9.ABC"},
      {"a.b.c.d", "ABC~1.D"},
      {"..hidden", "HIDDEN~1"},
      {".profile", "PROFI~1"},
      {"name.with.many.dots.txt", "NAMEWI~1.TXT"},
      {"x.longext", "X~1.LON"},
      {"a+b=c;d[e].txt", "A_B_C_~1.TXT"},
      {"comma,name.txt", "COMMA_~1.TXT"},
      {"README.TXT", "README.TXT"},
      {"readme2.txt", "readme2.txt"},
      {"mixedCase.Txt", "MIXEDC~1.TXT"},
      {"12345678.123", "12345678.123"},
      {"123456789.123", "123456~1.123"},
      {"~tilde~.txt", "~tilde~.txt"},
      {"a~b~c~d.e~f", "a~b~c~d.e~f"},
      {"[brackets].[x]", "_BRACK~1._X_"},
      {"ab.c d", "AB~1.CD"},
      {"many    spaces     here.txt", "MANYSP~1.TXT"},
  };
  // The nine names "x.abcd0" to "x.abcd8" take X~1.ABC to X~9.ABC, which leaves these two no tail.
  // "x.longext" later still gets ~1, because its extension LON makes it a different name.
  const std::vector<std::string> refused = {"x.abcd9", "x.abcd10"};
  NtfsDisk disk;
  ASSERT_TRUE(disk.Make(""));
  ASSERT_TRUE(disk.Start());
  NTFS_FILESYSTEM* fs = disk.Open();
  ASSERT_NE(fs, nullptr);
  ASSERT_EQ(fs->Init(), 0u);
  u32 rec = 0, parent = 0;
  u16 sequence = 0;
  // A directory of its own keeps the root's entries out of the competition for tails and out of
  // the listing below.
  ASSERT_EQ(fs->CreateDirectory("\\d", 0, &rec, &parent, &sequence), 0u);
  // Lives outside the loop so that the check after it can tell that the refused names were really
  // tried; if the row "x.abcd8" were renamed, next would stay 0.
  size_t next = 0;
  // The order of the rows is part of the test, since a tail depends on what is already there.
  // LONGFI~1.TXT and longfi~3.txt come first as literal names, so "Long File Name 1.txt" takes ~2
  // and "Long File Name 2.txt" skips to ~4. New rows with the same base shift the tails of those
  // after them.
  for (const auto& [name, dos] : table) {
    ASSERT_EQ(fs->CreateFile(("\\d\\" + name).c_str(), 0x20, &rec, &parent, 1), 0u) << name;
    // The two names whose tails ran out come after the ninth "x.abcd".
    if (name == "x.abcd8") {
      for (; next < refused.size(); ++next) {
        EXPECT_EQ(fs->CreateFile(("\\d\\" + refused[next]).c_str(), 0x20, &rec, &parent, 1),
                  ZK_FILE_CREATE_FAILED) << refused[next];
      }
    }
  }
  EXPECT_EQ(next, refused.size());
  disk.Stop();
  const std::string part = disk.Cut();
  // Runs ntfsls on the directory and returns its lines as record number to name. It is called once
  // for long names and once for DOS names, and the record number is what joins the two.
  auto byRecord = [&](const std::string& options) {
    std::map<u64, std::string> out;
    const std::string text =
        zktest::RunOk("ntfsls -a -i " + options + " -p /d " + zktest::Quote(part) + " 2>/dev/null").output;
    size_t at = 0;
    while (at < text.size()) {
      // The last line may lack its newline; end then becomes the size of the text, and at moves
      // past it, which ends the loop.
      size_t end = text.find('\n', at);
      if (end == std::string::npos) end = text.size();
      const std::string line = text.substr(at, end - at);
      at = end + 1;
      // A line is padding, the number, one blank and the name. Everything after that first blank
      // is kept, so blanks inside names survive: "  70 ab.c d" gives 70 and "ab.c d". Empty lines
      // and lines without a name are skipped.
      const size_t digits = line.find_first_not_of(' ');
      if (digits == std::string::npos) continue;
      const size_t gap = line.find(' ', digits);
      if (gap == std::string::npos) continue;
      out[std::stoull(line.substr(digits, gap - digits))] = line.substr(gap + 1);
    }
    return out;
  };
  const std::map<u64, std::string> longNames = byRecord("");
  const std::map<u64, std::string> dosNames = byRecord("-x");
  std::map<std::string, std::string> shown;
  // Joins the two listings by record number. The entry "." is the directory itself and has no row
  // in the table, so it is left out.
  for (const auto& [n, name] : longNames)
    if (name != "." && dosNames.count(n)) shown[name] = dosNames.at(n);
  // Must come before the loop below, whose shown[name] adds an empty entry for a name that is
  // missing. An entry left behind by a refused name would show up here as well.
  EXPECT_EQ(shown.size(), table.size());
  for (const auto& [name, dos] : table) EXPECT_EQ(shown[name], dos) << name;
  EXPECT_TRUE(VolumeClean(part));
}

// A record laid out from its template, checked in memory; the disk's own bytes go
// back before it is closed.
struct Laid {
  // The result of CheckRecord on the record as laid out, before the disk's bytes are put back.
  ZKSTATUS check;
  u16 flags;
  // Length of the standard information value: 48 bytes in the short form, 72 in the long one,
  // which also carries the security id.
  u32 siLength;
  // Stays 0 when the record has the short form, which has no such field.
  u32 securityId;
  u32 attributes;
  // Stays empty when the record has no file name attribute; parent and dataSize are then 0 too, as
  // they are read from that attribute.
  std::u16string name;
  u64 parent;
  u64 dataSize;
  // True when the record carries a security descriptor attribute (type 0x50) of its own instead of
  // relying on an id alone.
  bool descriptor;
};

// Opens record n in the system mode, which fills the buffer from the template, copies the fields
// of interest into a Laid and puts the saved bytes back. The result holds copies, so it stays
// valid after the record is closed.
Laid LayOut(NTFS_FILESYSTEM* fs, u32 n) {
  Laid out{};
  std::vector<u8> disk(fs->RecordBytes());
  // The bytes are saved before OpenFrs, since afterwards the record's buffer holds the template's
  // layout and no longer what is on disk.
  EXPECT_EQ(fs->ReadFrs(n, disk.data(), 0), 0u);
  NTFS_FRS* frs = nullptr;
  EXPECT_EQ(fs->OpenFrs(n, FRS_MODE_SYSTEM, &frs), 0u);
  // The EXPECT above does not stop the function, so a failed open has to leave here, before the
  // null pointer is used.
  if (!frs) return out;
  const u8* r = frs->Base();
  const u32 rb = fs->RecordBytes();
  out.check = CheckRecord(r, rb, nullptr, nullptr);
  out.flags = Get16(r + FRS_FLAGS);
  u32 at = 0;
  if (FindAttrInRecord(r, rb, ATTR_TYPE_STANDARD_INFORMATION, ATTR_NO_NAME, nullptr, -1, 1, &at) == 0) {
    // The value's offset counts from the start of its attribute, not of the record, hence the sum
    // of r, at and the offset.
    const u8* v = r + at + Get16(r + at + ATTR_VALUE_OFFSET);
    out.siLength = Get32(r + at + ATTR_VALUE_LENGTH);
    out.attributes = Get32(v + 32);
    // The id is four bytes at offset 52, so the value must reach at least byte 56. With the
    // 48-byte form the read would run past the value into whatever follows it.
    if (out.siLength >= 56) out.securityId = Get32(v + 52);
  }
  if (FindAttrInRecord(r, rb, ATTR_TYPE_FILE_NAME, ATTR_ANY_NAME, nullptr, -1, 1, &at) == 0) {
    const u8* v = r + at + Get16(r + at + ATTR_VALUE_OFFSET);
    out.parent = Get64(v + FN_PARENT);
    out.dataSize = Get64(v + FN_DATA_SIZE);
    // The length byte counts UTF-16 units, not bytes, so the index is doubled: unit 3 lies at
    // FN_NAME + 6.
    for (u32 i = 0; i < v[FN_NAME_LENGTH]; ++i) out.name.push_back(static_cast<char16_t>(Get16(v + FN_NAME + 2 * i)));
  }
  out.descriptor = FindAttrInRecord(r, rb, 0x50, ATTR_ANY_NAME, nullptr, -1, 1, &at) == 0;
  // Has to happen before CloseFrs, so that the buffer handed back matches the disk whatever
  // closing does with it. The saved copy is RecordBytes long, the size of the whole record.
  std::memcpy(frs->Base(), disk.data(), disk.size());
  EXPECT_EQ(fs->CloseFrs(&frs), 0u);
  return out;
}

TEST(NtfsFileOps, SystemRecordsAreLaidOutFromTheirTemplates) {
  if (!Tools()) GTEST_SKIP();
  NtfsDisk disk;
  ASSERT_TRUE(disk.Make(""));
  ASSERT_TRUE(disk.Start());
  NTFS_FILESYSTEM* fs = disk.Open();
  ASSERT_NE(fs, nullptr);
  ASSERT_EQ(fs->Init(), 0u);
  // Security ids in the standard information came with NTFS 3.0; on an older volume the ids and
  // the 72-byte form expected below would not apply.
  ASSERT_GE(fs->MajorVersion(), 3u);
  // $Volume keeps its own descriptor and the short form.
  Laid v = LayOut(fs, 3);
  EXPECT_EQ(v.check, 0u);
  EXPECT_EQ(v.flags, FRS_IN_USE | 0x04);
  EXPECT_EQ(v.siLength, 48u);
  EXPECT_TRUE(v.descriptor);
  EXPECT_EQ(v.name, u"$Volume");
  EXPECT_EQ(v.parent, 5u | 5ull << 48);
  // $MFT: 32 records long, id 256; $Secure a view index with id 257.
  v = LayOut(fs, 0);
  // The size comes from the template, not from the real MFT: with 1024-byte records it is 32768,
  // however many records mkntfs made.
  EXPECT_EQ(v.dataSize, 32u * fs->RecordBytes());
  EXPECT_EQ(v.securityId, 256u);
  EXPECT_FALSE(v.descriptor);
  v = LayOut(fs, 9);
  EXPECT_EQ(v.flags, FRS_IN_USE | FRS_VIEW_INDEX | 0x04);
  EXPECT_EQ(v.securityId, 257u);
  v = LayOut(fs, 6);
  // Record 6 is the cluster bitmap: one bit per cluster, rounded up to whole groups of 8 bytes.
  // For 100 clusters, 163 / 64 gives 2 groups, so 16 bytes.
  EXPECT_EQ(v.dataSize, (fs->ClusterCount() + 63) / 64 * 8);
  // $Quota under $Extend.
  v = LayOut(fs, 24);
  EXPECT_EQ(v.name, u"$Quota");
  // The parent is record 11, $Extend, with sequence number 11, put together the same way as the
  // root's reference.
  EXPECT_EQ(v.parent, 11u | 11ull << 48);
  EXPECT_EQ(v.attributes, 0x20000026u);
  EXPECT_EQ(v.securityId, 257u);
  // Any other record: no name, the default file id.
  v = LayOut(fs, 20);
  EXPECT_EQ(v.check, 0u);
  EXPECT_TRUE(v.name.empty());
  EXPECT_EQ(v.siLength, 72u);
  EXPECT_EQ(v.securityId, fs->fileSecurityId);
  // The comparison above would also hold if both ids were 0, the value a Laid starts with, so a
  // real id is asked for separately.
  EXPECT_NE(fs->fileSecurityId, 0u);
  disk.Stop();
  // Shows that none of the layouts above reached the volume in a way that damaged it: each was
  // replaced by the saved bytes before its record was closed.
  EXPECT_TRUE(VolumeClean(disk.Cut()));
}

}  // namespace
