// The offline hive reader and writer on hives that hivex made, on FAT and NTFS
// partitions, checked against hivexregedit's export and hivexget; and hostile hives
// patched from them.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "HiveTestTools.h"
#include "bootconfig/OfflineHive.h"

namespace {

using namespace hivetest;

// Builds n bytes as the comma-separated hex of a .reg file. Byte i is (i * 7 + seed) mod 256, so
// Hex(3, 1) gives "01,08,0f" and neighbouring bytes differ, which lets a shifted or repeated read
// show up in a comparison.
std::string Hex(size_t n, unsigned seed) {
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    char b[4];
    std::snprintf(b, sizeof b, "%02x", static_cast<unsigned>((i * 7 + seed) & 0xFF));
    if (i) s += ',';
    s += b;
  }
  return s;
}

// The registry text behind every hive here, and the tests lean on its details: Top/Mid has no
// values, "big" holds 9 bytes, the C: value 12, and "CD:" has two characters before the colon so
// that a one-character pattern must pass it by. With 45 named keys and 51 values it just clears
// the lower bounds checked after the export.
std::string SampleReg() {
  std::string r =
      "[\\Top]\n\"Name\"=\"top value\"\n\n"
      "[\\Top\\Mid]\n\n"
      "[\\Top\\Mid\\Leaf]\n\"bin\"=hex:" + Hex(40, 1) + "\n\"large\"=hex:" + Hex(3000, 5) + "\n\n"
      "[\\MountedDevices]\n"
      "\"\\\\DosDevices\\\\C:\"=hex:11,22,33,44,00,00,10,00,00,00,00,00\n"
      "\"\\\\DosDevices\\\\d:\"=hex:11,22,33,44,00,00,20,00,00,00,00,00\n"
      "\"\\\\DosDevices\\\\CD:\"=hex:11,22,33,44,00,00,30,00,00,00,00,00\n"
      "\"\\\\??\\\\Volume{1234}\"=hex:11,22,33,44,00,00,10,00,00,00,00,00\n"
      "@=\"unnamed\"\n"
      "\"big\"=hex:01,02,03,04,05,06,07,08,09\n"
      "\"dw\"=dword:00000007\n"
      "\"empty\"=hex:\n\n"
      "[\\Many]\n\n";
  // Forty siblings under one key give the subkey lists and the subkey walk something long to work
  // on. The two-digit numbers keep the names the same length and in sorted order.
  for (int i = 0; i < 40; ++i) {
    char b[80];
    std::snprintf(b, sizeof b, "[\\Many\\Sub%02d]\n\"v\"=dword:%08x\n\n", i, i * 3);
    r += b;
  }
  return r;
}

class OfflineHiveTest : public ::testing::TestWithParam<HiveFs> {
 protected:
  // hive stays on the host as the reference for the hivex tools, while original is the same bytes
  // in memory, from which tests make their patched copies.
  void SetUp() override {
    hive = vol.File("sample.hiv");
    ASSERT_TRUE(MakeHive(hive, SampleReg()));
    ASSERT_TRUE(zktest::ReadFile(hive, original));
    ASSERT_TRUE(vol.Make());
  }
  void TearDown() override {
    // The engine holds one open hive for the whole process, not per fixture, so one left open here
    // would make the next test's open fail with ZK_FILE_OPEN_FAILED.
    if (ntregIsOpen()) (void)ntregCloseKey();  // left open only by a failed assertion
  }
  // The given bytes as \HIVES\SAMPLE.HIV, the engine started.
  void Place(const std::string& bytes) {
    std::string f = vol.File("placed.hiv");
    ASSERT_TRUE(zktest::WriteFile(f, bytes));
    ASSERT_TRUE(vol.Put(f, "/hives/sample.hiv"));
    ASSERT_TRUE(vol.Start());
  }
  // Stops the engine and fetches the file back.
  std::string Fetch() {
    // The engine is stopped before the file is taken out, so callers close the hive first and must
    // go through Place again to go on working.
    vol.Stop();
    std::string bytes;
    EXPECT_TRUE(vol.Get("/hives/sample.hiv", bytes));
    // The copy in back.hiv is for the tools that want a path on the host: Export, HivexGet and
    // Sha256 read it after this call.
    zktest::WriteFile(vol.File("back.hiv"), bytes);
    return bytes;
  }
  // handles is the number of handles that can be in use at once, and a nonzero write allows
  // ntregSetValue. Tests that pass 1 depend on closing each handle before they open the next.
  ZKSTATUS Open(u32 handles = 4, u32 write = 0) {
    return ntregOpenKey(vol.Part(), "\\hives\\sample.hiv", handles, write, nullptr, 0);
  }
  // Every value of a key by pattern "*": name -> (type, data).
  std::map<std::string, std::pair<u32, std::string>> Walk(const std::string& key, ZKSTATUS* end) {
    // The first match comes from ntregOpenValues and later ones from ntregOpenNextKey on the same
    // handle. The status that ends the loop goes to *end, so the caller can tell a finished walk
    // (ZK_STATUS_747) from one broken off by an error.
    std::map<std::string, std::pair<u32, std::string>> out;
    u32 h = HIVE_NO_NODE;
    ZKSTATUS rc = ntregOpenValues((key + "/*").c_str(), &h);
    while (rc == ZK_OK) {
      char name[300];
      EXPECT_EQ(ntregGetValueName(h, name, sizeof name), 0u);
      std::string data(ntregGetValueLength(h), '\0');
      EXPECT_EQ(ntregReadValue(h, data.data(), static_cast<u32>(data.size())), 0u);
      // The engine reports the unnamed value as "[Default]", the parsed export as an empty name;
      // mapping one to the other lets the two maps be compared directly.
      out[std::string(name) == "[Default]" ? "" : name] = {ntregGetValueType(h), data};
      rc = ntregOpenNextKey(h);
    }
    *end = rc;
    return out;
  }

  HiveVolume vol{GetParam()};
  std::string hive, original;
};
// Each TEST_P of this fixture runs once on FAT and once on NTFS, with the file system's name as
// the suffix of the test name.
INSTANTIATE_TEST_SUITE_P(Kinds, OfflineHiveTest, ::testing::Values(HiveFs::Fat, HiveFs::Ntfs),
                         [](const auto& info) { return std::string(HiveFsName(info.param)); });

TEST_P(OfflineHiveTest, EveryExportedKeyAndValueIsReachedByPathAndByPattern) {
  std::vector<std::string> keys;
  // The reference is hivex's own export of the same hive, so the engine is compared with an
  // independent reader and not with the text the hive was made from.
  auto values = ParseExport(Export(hive), &keys);
  ASSERT_GT(keys.size(), 44u);
  ASSERT_GT(values.size(), 50u);
  Place(original);
  char fileName[64] = {};
  ASSERT_EQ(ntregOpenKey(vol.Part(), "\\hives\\sample.hiv", 4, 0, fileName, sizeof fileName), 0u);
  EXPECT_STREQ(fileName, "empty");
  for (const std::string& k : keys) {
    u32 h = HIVE_NO_NODE;
    EXPECT_EQ(ntregOpenNode(k.c_str(), &h), 0u) << k;
    char name[300];
    // The root has the empty path and its name is not compared. For a key directly below it rfind
    // gives npos, and npos + 1 wraps to 0, so substr returns the whole of "Top"; "Top/Mid" gives
    // "Mid".
    if (!k.empty()) {
      EXPECT_EQ(ntregGetKeyName(h, name, sizeof name), 0u);
      EXPECT_EQ(std::string(name), k.substr(k.rfind('/') + 1));
    }
    EXPECT_EQ(ntregCloseNode(h), 0u);
  }
  // Grouped by key so that one map comparison catches a value that is missing, extra or different.
  // Keys without values do not appear in this map and so are not walked.
  std::map<std::string, std::map<std::string, std::pair<u32, std::string>>> byKey;
  for (const RegValue& v : values) byKey[v.key][v.name] = {v.type, v.data};
  for (auto& [key, want] : byKey) {
    ZKSTATUS end = 0;
    EXPECT_EQ(Walk(key, &end), want) << key;
    EXPECT_EQ(end, ZK_STATUS_747);
    for (auto& [name, td] : want) {
      u32 h = HIVE_NO_NODE;
      std::string p = key + "/" + (name.empty() ? "." : name);
      // The second route to the same value: by its full path instead of the pattern. Only '/'
      // parts the path, so the backslashes in a name such as \DosDevices\C: belong to the last
      // part. "." stands for the unnamed value.
      ASSERT_EQ(ntregOpenK(p.c_str(), 0, &h), 0u) << p;
      EXPECT_EQ(ntregGetValueType(h), td.first) << p;
      std::string data(ntregGetValueLength(h), '\0');
      EXPECT_EQ(ntregReadValue(h, data.data(), static_cast<u32>(data.size())), 0u);
      EXPECT_EQ(data, td.second) << p;
      EXPECT_EQ(ntregCloseNode(h), 0u);
    }
  }
  // The subkey walk lists the children in the list's order, then 747.
  u32 h = HIVE_NO_NODE;
  ASSERT_EQ(ntregOpenNode("Many", &h), 0u);
  std::set<std::string> subs;
  char name[64];
  u32 len = 0;
  while (ntregNextSubkey(h, name, sizeof name, &len) == 0) subs.insert(name);
  // The set swallows repeats, so a size of 40 means forty different names and not forty calls.
  EXPECT_EQ(subs.size(), 40u);
  EXPECT_TRUE(subs.count("Sub00") && subs.count("Sub39"));
  // Asking again after the end gives the end status once more; the walk does not start over.
  EXPECT_EQ(ntregNextSubkey(h, name, sizeof name, &len), ZK_STATUS_747);
  // The handle on "Many" is still open here, and closing the hive must succeed all the same.
  EXPECT_EQ(ntregCloseKey(), 0u);
}

TEST_P(OfflineHiveTest, PathsPatternsAndHandles) {
  Place(original);
  EXPECT_EQ(ntregOpenNode("Top", nullptr), ZK_NOT_OPEN);
  ASSERT_EQ(Open(2), 0u);
  // A second open is refused while a hive is open, even for the same file.
  EXPECT_EQ(Open(2), ZK_FILE_OPEN_FAILED);

  u32 a = HIVE_NO_NODE, b = HIVE_NO_NODE, c = HIVE_NO_NODE;
  // A leading '/' is optional and case does not matter in the lookup. The names read back are
  // "Mid" both times, as stored in the hive and not as typed in the path.
  ASSERT_EQ(ntregOpenNode("/Top/Mid", &a), 0u);
  ASSERT_EQ(ntregOpenNode("top/MID", &b), 0u);
  char n1[64], n2[64];
  EXPECT_EQ(ntregGetKeyName(a, n1, sizeof n1), 0u);
  EXPECT_EQ(ntregGetKeyName(b, n2, sizeof n2), 0u);
  EXPECT_STREQ(n1, "Mid");
  EXPECT_STREQ(n2, "Mid");
  // Both handles are taken. The missing path just below gives ZK_BAD_HANDLE too, so the lack of a
  // handle is reported before the lookup result; once a and b are closed, the same path gives
  // ZK_STATUS_747.
  EXPECT_EQ(ntregOpenNode("Top", &c), ZK_BAD_HANDLE);
  EXPECT_EQ(ntregOpenNode("Top/None", &c), ZK_BAD_HANDLE);
  EXPECT_EQ(ntregCloseNode(a), 0u);
  EXPECT_EQ(ntregCloseNode(b), 0u);
  EXPECT_EQ(ntregOpenNode("Top/None", &c), ZK_STATUS_747);
  EXPECT_EQ(ntregOpenNode("Top/Mid/Leaf/Deeper", &c), ZK_STATUS_747);

  // Drive-letter pattern: one character and a colon, any case.
  std::set<std::string> names;
  u32 h = HIVE_NO_NODE;
  // '?' stands for exactly one character: C: and d: match, CD: has one too many, and the Volume
  // name does not fit at all.
  ZKSTATUS rc = ntregOpenValues("MountedDevices/\\DosDevices\\?:", &h);
  while (rc == 0) {
    char name[64];
    EXPECT_EQ(ntregGetValueName(h, name, sizeof name), 0u);
    names.insert(name);
    rc = ntregOpenNextKey(h);
  }
  EXPECT_EQ(rc, ZK_STATUS_747);
  EXPECT_EQ(names, (std::set<std::string>{"\\DosDevices\\C:", "\\DosDevices\\d:"}));
  EXPECT_EQ(ntregGetValueLength(h), 0u);   // the walk closed the handle

  // "." is the unnamed value.
  ASSERT_EQ(ntregOpenValues("MountedDevices/.", &h), 0u);
  char name[32];
  EXPECT_EQ(ntregGetValueName(h, name, sizeof name), 0u);
  EXPECT_STREQ(name, "[Default]");
  // "[Default]" needs 9 characters and a terminator, so a buffer of 4 is refused instead of
  // getting a cut name.
  EXPECT_EQ(ntregGetValueName(h, name, 4), ZK_OUT_OF_RANGE);
  // Type 1 is REG_SZ, the type a quoted string in the .reg text gets.
  EXPECT_EQ(ntregGetValueType(h), 1u);
  // "." is handled as a pattern with a single match, so the next step ends the walk.
  EXPECT_EQ(ntregOpenNextKey(h), ZK_STATUS_747);

  // Pattern length: 31 characters are held, 32 refused.
  std::string p31(31, 'x'), p32(32, 'x');
  // ZK_STATUS_747 shows that the 31-character pattern was accepted and simply matched nothing,
  // unlike the one below, which is turned away for its length and leaves no handle.
  EXPECT_EQ(ntregOpenValues(("MountedDevices/" + p31).c_str(), &h), ZK_STATUS_747);
  EXPECT_EQ(ntregOpenValues(("MountedDevices/" + p32).c_str(), &h), ZK_PATTERN_TOO_LONG);
  EXPECT_EQ(h, HIVE_NO_NODE);
  // A key without values.
  EXPECT_EQ(ntregOpenValues("Top/Mid/*", &h), ZK_STATUS_747);
  // Accessors on a key handle.
  ASSERT_EQ(ntregOpenNode("Top", &a), 0u);
  // The hive is open read-only, yet the answer is ZK_NOT_OPEN and not ZK_ACCESS: the kind of
  // handle is checked before the right to write.
  EXPECT_EQ(ntregSetValue(a, "x", 1), ZK_NOT_OPEN);
  EXPECT_EQ(ntregReadValue(a, name, sizeof name), ZK_NOT_OPEN);
  EXPECT_EQ(ntregCloseKey(), 0u);
  EXPECT_EQ(ntregCloseKey(), ZK_NOT_OPEN);
  vol.Stop();
}

struct WriteCase {
  const char* name;
  const char* value;
  size_t length;
  long growth;   // file size change
};

TEST_P(OfflineHiveTest, WritesLandWhereHivexSeesThem) {
  // "big" starts with 9 bytes, so the cases shrink it to fit inline, outgrow its cell, and outgrow
  // the free space. For the last one 5000 bytes plus the 4-byte cell length round up to 5008, and
  // with the 32-byte bin header that is 5040, more than one 4096-byte page, so the new bin takes
  // 8192.
  const WriteCase cases[] = {
      {"same length in place", "\\DosDevices\\C:", 12, 0},
      {"4 bytes become inline", "big", 4, 0},
      {"longer into a free cell", "big", 200, 0},
      {"5000 bytes append a bin", "big", 5000, 8192},
  };
  const std::string before = Export(hive);
  for (const WriteCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from the untouched hive, so the growth and the diff below belong to one
    // write only.
    Place(original);
    std::string data;
    for (size_t i = 0; i < c.length; ++i) data += static_cast<char>(0xA0 + i % 37);
    ASSERT_EQ(Open(1, 1), 0u);
    u32 h = HIVE_NO_NODE;
    ASSERT_EQ(ntregOpenK((std::string("MountedDevices/") + c.value).c_str(), 0, &h), 0u);
    ASSERT_EQ(ntregSetValue(h, data.data(), static_cast<u32>(data.size())), 0u);
    // Read back through the handle that wrote, before the close: its length and data must already
    // be the new ones.
    std::string again(ntregGetValueLength(h), '\0');
    EXPECT_EQ(ntregReadValue(h, again.data(), static_cast<u32>(again.size())), 0u);
    EXPECT_EQ(again, data);
    ASSERT_EQ(ntregCloseKey(), 0u);
    std::string back = Fetch();
    auto check = vol.Check();
    EXPECT_EQ(check.status, 0) << check.output;
    EXPECT_EQ(static_cast<long>(back.size()) - static_cast<long>(original.size()), c.growth);
    // Offset 40 of the base block holds the total size of the bins. It must grow in step with the
    // file, or other readers would not see the appended bin.
    EXPECT_EQ(Get32(back, 40), Get32(original, 40) + c.growth);
    // hivex opens it (checksum, bins) and sees the new data and nothing else changed.
    std::string after = Export(vol.File("back.hiv"));
    ASSERT_FALSE(after.empty());
    auto vals = ParseExport(after, nullptr);
    auto it = std::find_if(vals.begin(), vals.end(), [&](const RegValue& v) {
      return v.key == "MountedDevices" && v.name == c.value;
    });
    ASSERT_NE(it, vals.end());
    EXPECT_EQ(it->data, data);
    // Type 3 is REG_BINARY: writing new data leaves the value's type alone.
    EXPECT_EQ(it->type, 3u);
    // A changed line passes if it names the written value, with backslashes doubled as the export
    // writes them, or if its second character is a blank, as in the indented rest of wrapped hex
    // data. A change to another value's first line fails.
    for (const std::string& l : DiffLines(before, after)) {
      bool ours = l.find(std::string("\"") + (c.value[0] == '\\' ? "\\\\DosDevices\\\\C:" : c.value) +
                         "\"") != std::string::npos;
      bool continuation = l.size() > 1 && l[1] == ' ';
      EXPECT_TRUE(ours || continuation) << l;
    }
    EXPECT_NE(HivexGet(vol.File("back.hiv"), "\\MountedDevices").find(c.value[0] == 'b' ? "\"big\"" : "C:"),
              std::string::npos);
    if (c.length == 4) {
      // The old data cell is free and the length field says inline.
      size_t vk = ValueCell(original, "big");
      // Cell offsets in a hive count from the first bin, which starts at 4096 in the file. vk
      // points at the cell's length field, so + 4 skips that and + 8 is the data offset within the
      // value record.
      size_t cell = 4096 + Get32(original, vk + 4 + 8);
      // The sign of a cell's length tells its state: negative is in use, positive is free. The
      // cell goes from one to the other once the data has moved out of it.
      EXPECT_LT(static_cast<s32>(Get32(original, cell)), 0);
      EXPECT_GT(static_cast<s32>(Get32(back, cell)), 0);
      // The top bit marks inline data and the rest is the length, 4. The four data bytes then sit
      // in the field that otherwise holds the data cell's offset.
      EXPECT_EQ(Get32(back, vk + 4 + 4), 0x80000004u);
      EXPECT_EQ(Get32(back, vk + 4 + 8), Get32(data, 0));
    }
  }
}

// A hive whose data lies in runs of one cluster each on NTFS: read across the runs,
// then grown by a bin.
class OfflineHiveNtfsTest : public OfflineHiveTest {};
// A fixture of its own because the base fixture's tests run on both file systems, and this one
// needs NTFS runs.
INSTANTIATE_TEST_SUITE_P(Kinds, OfflineHiveNtfsTest, ::testing::Values(HiveFs::Ntfs),
                         [](const auto& info) { return std::string(HiveFsName(info.param)); });

TEST_P(OfflineHiveNtfsTest, FragmentedHiveIsReadAndGrown) {
  ASSERT_TRUE(zktest::WriteFile(vol.File("placed.hiv"), original));
  ASSERT_TRUE(vol.PutFragmented(vol.File("placed.hiv"), "/hives/sample.hiv"));
  // Makes sure the file really is in pieces, at least one for each 4096 bytes; in one run the test
  // would prove nothing about reading across runs.
  ASSERT_GE(vol.Fragments("/hives/sample.hiv"), static_cast<int>(original.size() / 4096));
  const std::string before = Export(hive);
  ASSERT_TRUE(vol.Start());
  // With a single handle, a failed ntregCloseNode in the loop would stop the next ntregOpenK.
  ASSERT_EQ(Open(1, 1), 0u);
  for (const RegValue& v : ParseExport(before, nullptr)) {
    u32 h = HIVE_NO_NODE;
    std::string p = v.key + "/" + (v.name.empty() ? "." : v.name);
    ASSERT_EQ(ntregOpenK(p.c_str(), 0, &h), 0u) << p;
    std::string data(ntregGetValueLength(h), '\0');
    EXPECT_EQ(ntregReadValue(h, data.data(), static_cast<u32>(data.size())), 0u) << p;
    EXPECT_EQ(data, v.data) << p;
    EXPECT_EQ(ntregGetValueType(h), v.type) << p;
    EXPECT_EQ(ntregCloseNode(h), 0u);
  }
  u32 h = HIVE_NO_NODE;
  ASSERT_EQ(ntregOpenK("MountedDevices/big", 0, &h), 0u);
  std::string data(5000, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 13);
  ASSERT_EQ(ntregSetValue(h, data.data(), 5000), 0u);
  ASSERT_EQ(ntregCloseKey(), 0u);
  std::string back = Fetch();
  auto check = vol.Check();
  EXPECT_EQ(check.status, 0) << check.output;
  // The same 5000 bytes as in the write cases, so again a bin of 8192 is added, this time to a
  // file in many runs.
  EXPECT_EQ(back.size(), original.size() + 8192);
  std::string after = Export(vol.File("back.hiv"));
  ASSERT_FALSE(after.empty());
  // Stays empty if the export lacks the value, and the comparison with 5000 bytes then fails.
  std::string stored;
  for (const RegValue& v : ParseExport(after, nullptr))
    if (v.key == "MountedDevices" && v.name == "big") stored = v.data;
  EXPECT_EQ(stored, data);
  for (const std::string& l : DiffLines(before, after))
    EXPECT_TRUE(l.find("\"big\"") != std::string::npos || (l.size() > 1 && l[1] == ' ')) << l;
}

// The base block's checksum is the XOR of its first 127 words, kept at offset 508, and the format
// stores 1 where that XOR comes out as 0.
TEST_P(OfflineHiveTest, ChecksumOfZeroIsStoredAsOne) {
  // A reserved base-block word chosen so that the XOR after the appended bin is 0.
  std::string patched = original;
  std::string future = patched;
  // future is the base block as it will be after the write: the bin size 8192 larger. Its XOR, x,
  // is folded into the word at 400 of the hive to be placed, so that the sum becomes x ^ x = 0
  // after the growth. This works only while the write changes nothing else that alters the XOR.
  Put32(future, 40, Get32(future, 40) + 8192);
  u32 x = 0;
  for (size_t i = 0; i < 508; i += 4) x ^= Get32(future, i);
  Put32(patched, 400, Get32(patched, 400) ^ x);
  // The hive placed now has the old bin size, so its own checksum has to be made right for that
  // state.
  FixChecksum(patched);
  ASSERT_FALSE(Export(hive).empty());
  Place(patched);
  ASSERT_EQ(Open(1, 1), 0u);
  u32 h = HIVE_NO_NODE;
  ASSERT_EQ(ntregOpenK("MountedDevices/big", 0, &h), 0u);
  std::string data(5000, 'z');
  ASSERT_EQ(ntregSetValue(h, data.data(), 5000), 0u);
  ASSERT_EQ(ntregCloseKey(), 0u);
  std::string back = Fetch();
  u32 plain = 0;
  for (size_t i = 0; i < 508; i += 4) plain ^= Get32(back, i);
  // Checks the setup: if the XOR is not 0 here, the expectation of 1 below says nothing about the
  // special case.
  EXPECT_EQ(plain, 0u);
  EXPECT_EQ(Get32(back, 508), 1u);
}

TEST_P(OfflineHiveTest, ReadOnlyOpenWritesNothing) {
  Place(original);
  ASSERT_EQ(Open(1, 0), 0u);
  u32 h = HIVE_NO_NODE;
  ASSERT_EQ(ntregOpenK("MountedDevices/big", 0, &h), 0u);
  // The refusal comes from the write flag given at open. The comparison after the close also
  // covers the base block, so not even a header field may be touched.
  EXPECT_EQ(ntregSetValue(h, "abcdefghijkl", 12), ZK_ACCESS);
  EXPECT_EQ(ntregCloseKey(), 0u);
  EXPECT_EQ(Fetch(), original);
}

TEST_P(OfflineHiveTest, MergeJoinsNeighbouringFreeCells) {
  // Two free cells side by side, made by hand: the 3000-byte value's data cell and
  // the cell after it.
  std::string patched = original;
  size_t vk = ValueCell(patched, "large");
  size_t cell = 4096 + Get32(patched, vk + 4 + 8);
  // A used cell stores its length negated; 3000 bytes of data need at least 3004 with the length
  // field, rounded up to 3008.
  u32 len = static_cast<u32>(-static_cast<s32>(Get32(patched, cell)));
  size_t next = cell + len;
  // The neighbour may be used or free, so its sign is dropped before it is marked free.
  u32 nextLen = static_cast<u32>(std::abs(static_cast<s32>(Get32(patched, next))));
  ASSERT_LT(next + nextLen - 4096, 4096 + Get32(patched, 40));
  // A positive length marks a cell free. The "large" value still points at the first cell, which
  // does no harm here because the test never reads that value.
  Put32(patched, cell, len);
  Put32(patched, next, nextLen);
  Place(patched);
  ASSERT_EQ(Open(1, 1), 0u);
  u32 bin = 0;
  // Steps from bin to bin by the size at offset 8 of each header until the next step would pass
  // the cell. ntregMergeFreeBlocks takes the bin's offset counted from the first bin, hence the
  // 4096 taken off below.
  size_t binStart = 4096;
  while (binStart + Get32(patched, binStart + 8) <= cell) binStart += Get32(patched, binStart + 8);
  bin = static_cast<u32>(binStart - 4096);
  EXPECT_EQ(ntregMergeFreeBlocks(bin), 0u);
  // An offset that is not the start of a bin is refused.
  EXPECT_EQ(ntregMergeFreeBlocks(bin + 8), ZK_BAD_VALUE);
  EXPECT_EQ(ntregCloseKey(), 0u);
  std::string back = Fetch();
  // The run goes on over any free cell hivex left behind them.
  u32 run = 0;
  for (size_t at = cell; at < binStart + Get32(patched, binStart + 8) &&
                         static_cast<s32>(Get32(patched, at)) > 0;
       at += Get32(patched, at))
    run += Get32(patched, at);
  EXPECT_GE(run, len + nextLen);
  // The first cell takes the length of the whole run, while the second's old length stays behind
  // as plain bytes inside it. Free cells of 3008 and 88 would leave 3096 in the first and 88 still
  // standing at the second.
  EXPECT_EQ(Get32(back, cell), run);
  EXPECT_EQ(Get32(back, next), nextLen);
}

TEST_P(OfflineHiveTest, LfListsAreWalkedByTheirOwnHash) {
  // Every "lh" list of the hive turned into "lf": the hash becomes the first four
  // characters of the name, as the key cell holds them.
  std::string patched = original;
  size_t lists = 0;
  // Cells start at multiples of 8, the first one after the 32-byte bin header. Every such place is
  // tried, and the "lh" mark together with a negative length picks out lists in use.
  for (size_t at = 4096 + 32; at + 8 < patched.size(); at += 8) {
    if (patched.compare(at + 4, 2, "lh") != 0 || static_cast<s32>(Get32(patched, at)) >= 0) continue;
    u32 count = static_cast<u8>(patched[at + 6]) | (static_cast<u8>(patched[at + 7]) << 8);
    patched[at + 5] = 'f';
    for (u32 i = 0; i < count; ++i) {
      // A list entry is 8 bytes, the key's offset and then its hash. In the key record the name
      // length is at 72 and the name at 76.
      size_t key = 4096 + Get32(patched, at + 8 + 8 * i) + 4;
      std::string first = patched.substr(key + 76, std::min<u32>(4, static_cast<u8>(patched[key + 72])));
      // Names shorter than four characters are filled with zero bytes: "Top" becomes 'T', 'o',
      // 'p', 0.
      first.resize(4, '\0');
      Put32(patched, at + 12 + 8 * i, Get32(first, 0));
    }
    ++lists;
  }
  ASSERT_GE(lists, 3u);
  ASSERT_FALSE(Export(hive).empty());
  std::vector<std::string> keys;
  // The key list comes from the unpatched hive, because changing the kind of list must not change
  // which keys are found.
  ParseExport(Export(hive), &keys);
  Place(patched);
  ASSERT_EQ(Open(1), 0u);
  for (const std::string& k : keys) {
    u32 h = HIVE_NO_NODE;
    EXPECT_EQ(ntregOpenNode(k.c_str(), &h), 0u) << k;
    EXPECT_EQ(ntregCloseNode(h), 0u);
  }
  u32 h = HIVE_NO_NODE;
  // The stored hash is "Sub1" and the path says "SUB1", so the hash has to be compared without
  // regard to case too.
  EXPECT_EQ(ntregOpenNode("many/SUB17", &h), 0u);
  EXPECT_EQ(ntregCloseNode(h), 0u);
  // A stored hash that disagrees hides the key.
  size_t many = KeyCell(patched, "Many") + 4;
  size_t list = 4096 + Get32(patched, many + 28) + 4;
  // Turns one bit in the fourth character of the first entry's hash: "Sub0" becomes "Sub1", which
  // no longer fits a key such as Sub00. The names in the key cells stay intact, so a lookup that
  // ignored the hash would still find all forty.
  Put32(patched, list + 8, Get32(patched, list + 8) ^ 0x01000000);
  // The hive must be closed and the engine stopped before the changed file can be placed on the
  // volume.
  EXPECT_EQ(ntregCloseKey(), 0u);
  vol.Stop();
  Place(patched);
  ASSERT_EQ(Open(1), 0u);
  u32 missing = 0;
  for (int i = 0; i < 40; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "Many/Sub%02d", i);
    ZKSTATUS rc = ntregOpenNode(name, &h);
    if (rc == ZK_STATUS_747) ++missing;
    if (rc == 0) {
      EXPECT_EQ(ntregCloseNode(h), 0u);
    }
  }
  EXPECT_EQ(missing, 1u);
}

// Hostile hives: each patch of a generated hive gives its code and leaves the file
// as it was.
enum class Op { Open, Node, Values, Write, Merge };
// op names the call that has to return expected; for anything but Op::Open the open before it must
// succeed. arg is a key path for Node, a pattern for Values and a value path for Write, and is not
// used by Open and Merge.
struct HostileCase {
  const char* name;
  std::function<void(std::string&)> patch;
  Op op;
  const char* arg;
  ZKSTATUS expected;
};

// Returns the file offset of the first free cell's length field, or 0 if there is none. It trusts
// the sizes it steps by, and a bin or cell length of 0 would keep it in place forever, so it is to
// be run on a hive before the patch.
size_t FirstFreeCell(const std::string& h) {
  for (size_t bin = 4096; bin < h.size();) {
    u32 size = Get32(h, bin + 8);
    for (size_t at = bin + 32; at < bin + size;) {
      s32 s = static_cast<s32>(Get32(h, at));
      if (s > 0) return at;
      at += static_cast<u32>(-s);
    }
    bin += size;
  }
  return 0;
}

TEST_P(OfflineHiveTest, HostileHivesGiveTheirCodeAndStayUnchanged) {
  // nk and vk give the file offset of a key's or value's record just past the cell length, so the
  // numbers added in the cases are offsets within the record.
  auto nk = [](std::string& h, const char* key) { return KeyCell(h, key) + 4; };
  auto vk = [](std::string& h, const char* v) { return ValueCell(h, v) + 4; };
  // The cases are ordered by how far the engine gets before it meets the damage. Bad bins are
  // found at open, a bad root only when a key is looked up, a bad value only on a walk, and a bad
  // free cell only when space is sought or merged. Lengths such as -0x10000 stay negative so that
  // the cell still counts as used and only its size is wrong.
  const HostileCase cases[] = {
      {"no regf", [](std::string& h) { h[0] = 'x'; }, Op::Open, "", ZK_BAD_VALUE},
      {"bin data past the file", [](std::string& h) { Put32(h, 40, 0x100000); }, Op::Open, "", ZK_BAD_VALUE},
      {"bin data not whole bins", [](std::string& h) { Put32(h, 40, Get32(h, 40) - 8); }, Op::Open, "", ZK_BAD_VALUE},
      {"bin size 0", [](std::string& h) { Put32(h, 4096 + 8, 0); }, Op::Open, "", ZK_BAD_VALUE},
      {"bin size past the bin data", [](std::string& h) { Put32(h, 4096 + 8, 0x10000000); }, Op::Open, "", ZK_BAD_VALUE},
      {"root past the bin data", [](std::string& h) { Put32(h, 36, 0x100000); }, Op::Node, "", ZK_BAD_VALUE},
      {"root in a bin header", [](std::string& h) { Put32(h, 36, 4); }, Op::Node, "", ZK_BAD_VALUE},
      {"root not a key", [&](std::string& h) { Put32(h, 36, Get32(h, 36) + 8); }, Op::Node, "", ZK_BAD_VALUE},
      {"subkey list past the bin data", [&](std::string& h) { Put32(h, 4096 + Get32(h, 36) + 4 + 28, 0x7FFFFFF0); }, Op::Node, "MountedDevices", ZK_BAD_VALUE},
      {"ri subkey list", [&](std::string& h) { size_t l = 4096 + Get32(h, 4096 + Get32(h, 36) + 4 + 28) + 4; h[l] = 'r'; h[l + 1] = 'i'; }, Op::Node, "MountedDevices", ZK_BAD_VALUE},
      {"subkey count beyond the list", [&](std::string& h) { Put32(h, 4096 + Get32(h, 36) + 4 + 20, 900); }, Op::Node, "MountedDevices", ZK_BAD_VALUE},
      {"key name past the cell", [&](std::string& h) { Put16(h, nk(h, "MountedDevices") + 72, 4000); }, Op::Node, "MountedDevices", ZK_BAD_VALUE},
      {"key name past the buffer", [&](std::string& h) { Put16(h, nk(h, "MountedDevices") + 72, 0xFFFF); }, Op::Node, "MountedDevices", ZK_BAD_VALUE},
      {"value list past the bin data", [&](std::string& h) { Put32(h, nk(h, "MountedDevices") + 40, 0x7FFFFF00); }, Op::Values, "MountedDevices/*", ZK_BAD_VALUE},
      {"value count beyond the list", [&](std::string& h) { Put32(h, nk(h, "MountedDevices") + 36, 5000); }, Op::Values, "MountedDevices/*", ZK_BAD_VALUE},
      {"value cell past the bin data", [&](std::string& h) { Put32(h, 4096 + Get32(h, nk(h, "MountedDevices") + 40) + 4, 0xFFFFFF00); }, Op::Values, "MountedDevices/*", ZK_BAD_VALUE},
      {"value name past the cell", [&](std::string& h) { Put16(h, vk(h, "big") + 2, 3000); }, Op::Values, "MountedDevices/*", ZK_BAD_VALUE},
      {"data past its data cell", [&](std::string& h) { Put32(h, vk(h, "big") + 4, 2000); }, Op::Values, "MountedDevices/*", ZK_BAD_VALUE},
      {"data cell free", [&](std::string& h) { size_t c = 4096 + Get32(h, vk(h, "big") + 8); Put32(h, c, static_cast<u32>(-static_cast<s32>(Get32(h, c)))); }, Op::Values, "MountedDevices/*", ZK_BAD_VALUE},
      {"value cell longer than its bin", [&](std::string& h) { Put32(h, vk(h, "big") - 4, static_cast<u32>(-0x10000)); }, Op::Values, "MountedDevices/*", ZK_BAD_VALUE},
      {"data cell longer than its bin", [&](std::string& h) { Put32(h, 4096 + Get32(h, vk(h, "big") + 8), static_cast<u32>(-0x10000)); }, Op::Values, "MountedDevices/*", ZK_BAD_VALUE},
      {"inline data over 4 bytes", [&](std::string& h) { Put32(h, vk(h, "dw") + 4, 0x80000008); }, Op::Values, "MountedDevices/*", ZK_BAD_VALUE},
      {"free cell of length 0", [](std::string& h) { Put32(h, FirstFreeCell(h), 0); }, Op::Write, "MountedDevices/big", ZK_BAD_VALUE},
      {"free cell past its bin", [](std::string& h) { Put32(h, FirstFreeCell(h), 0x7FFFFFF8); }, Op::Write, "MountedDevices/big", ZK_BAD_VALUE},
      {"cell length not a multiple of 8", [](std::string& h) { Put32(h, FirstFreeCell(h), Get32(h, FirstFreeCell(h)) - 4); }, Op::Write, "MountedDevices/big", ZK_BAD_VALUE},
      {"merge over a cell of length 0", [](std::string& h) { Put32(h, FirstFreeCell(h), 0); }, Op::Merge, "", ZK_BAD_VALUE},
  };
  for (const HostileCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::string bytes = original;
    c.patch(bytes);
    // A patch that changed nothing would leave a good hive, and the case would then test nothing.
    ASSERT_NE(bytes, original);
    Place(bytes);
    std::string want = zktest::Sha256(vol.File("placed.hiv"));
    // Opened for writing, so that an unchanged file at the end is due to the refusal and not to a
    // read-only open.
    ZKSTATUS rc = Open(2, 1);
    if (c.op == Op::Open) {
      EXPECT_EQ(rc, c.expected);
    } else {
      ASSERT_EQ(rc, 0u);
      u32 h = HIVE_NO_NODE;
      switch (c.op) {
        case Op::Node:
          rc = ntregOpenNode(c.arg, &h);
          break;
        case Op::Values:
          // The walk goes on until something other than ZK_OK comes back, because the damaged
          // value may lie behind sound ones.
          rc = ntregOpenValues(c.arg, &h);
          while (rc == 0) rc = ntregOpenNextKey(h);
          break;
        case Op::Write: {
          // The damage is in a free cell, so finding the value still works. Only the 5000 bytes,
          // too long for its 9-byte cell, send the engine looking through free cells.
          rc = ntregOpenK(c.arg, 0, &h);
          ASSERT_EQ(rc, 0u);
          std::string data(5000, 'q');
          rc = ntregSetValue(h, data.data(), 5000);
          break;
        }
        case Op::Merge: {
          // Searched in the original, since the patched hive has a length of 0 at this very cell
          // and the search would not get past it. The patch moves nothing, so the offset holds for
          // both.
          size_t at = FirstFreeCell(original);
          size_t bin = 4096;
          while (bin + Get32(original, bin + 8) <= at) bin += Get32(original, bin + 8);
          rc = ntregMergeFreeBlocks(static_cast<u32>(bin - 4096));
          break;
        }
        default:
          break;
      }
      EXPECT_EQ(rc, c.expected);
      EXPECT_EQ(ntregCloseKey(), 0u);
    }
    // Besides fetching the file for the hash, this stops the engine, so the next case can start it
    // afresh.
    Fetch();
    EXPECT_EQ(zktest::Sha256(vol.File("back.hiv")), want);
  }
}

TEST(HiveText, Utf16AndUtf8) {
  const u16 text[] = {'A', 0xE9, 0x20AC, 0xD83D, 0xDE00};
  char out[16];
  // One character for each UTF-8 length: A, U+00E9, U+20AC, and the surrogate pair D83D DE00,
  // which is the single character U+1F600 in 4 bytes.
  EXPECT_EQ(HiveUtf8Length(text, 5), 1u + 2 + 3 + 4);
  ASSERT_TRUE(HiveUtf16ToUtf8(text, 5, out, sizeof out));
  EXPECT_STREQ(out, "A\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80");
  // Ten bytes hold the text but not its terminator, so the conversion must refuse.
  char small[10];
  EXPECT_FALSE(HiveUtf16ToUtf8(text, 5, small, sizeof small));
  u16 back[8];
  u32 n = 0;
  ASSERT_TRUE(HiveUtf8ToUtf16(out, back, 8, &n));
  // The count is in 16-bit units, so the surrogate pair counts as two.
  EXPECT_EQ(n, 5u);
  EXPECT_TRUE(std::equal(text, text + 5, back));
  // A low surrogate without a high one before it is not valid UTF-16.
  const u16 lone[] = {'a', 0xDC00};
  EXPECT_FALSE(HiveIsValidUtf16(lone, 2));
  // C0 AF would decode to 0x2F, the '/' that parts a path, so a lenient decoder would let a second
  // spelling of the separator through.
  EXPECT_FALSE(HiveUtf8ToUtf16("\xC0\xAF", back, 8, &n));   // overlong
}

}  // namespace
