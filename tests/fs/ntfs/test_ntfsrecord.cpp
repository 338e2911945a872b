// File record segments as bytes and their run lists: every in-use record of
// mkntfs volumes filled by ntfscp, ntfstruncate and ntfsfallocate passes the checks
// and its unnamed $DATA, read through the decoded runs, equals ntfscat's; a table
// of damaged records and pairs gives the expected error.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <limits>
#include <string>
#include <vector>

#include "fs/ntfs/NtfsPairs.h"
#include "fs/ntfs/NtfsRecord.h"
#include "fs/ntfs/NtfsRunList.h"
#include "fs/ntfs/NtfsSupport.h"
#include "support/TestSupport.h"

namespace {

// Two 512-byte sectors, so the update sequence of such a record has 3 entries: the check value and
// one saved tail for each sector.
constexpr u32 kRecord = 1024;

std::vector<u8> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<u8>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Rounds up to a multiple of 8, leaving multiples alone: 5 gives 8, 8 stays 8, 0 stays 0.
u32 Round8(u32 n) { return (n + 7) & ~7u; }

// Attribute records for made-up records.
std::vector<u8> Resident(u32 type, const std::u16string& name, const std::vector<u8>& value) {
  const u32 nameBytes = Round8(2 * static_cast<u32>(name.size()));
  // A 24-byte header, the name and then the value, the last two padded to 8. The name "ads" with 5
  // value bytes takes 24 + 8 + 8 = 40 bytes, with the value at 32.
  std::vector<u8> a(24 + nameBytes + Round8(static_cast<u32>(value.size())), 0);
  Put32(&a[0], type);
  Put32(&a[4], static_cast<u32>(a.size()));
  a[9] = static_cast<u8>(name.size());
  Put16(&a[10], 24);
  Put32(&a[16], static_cast<u32>(value.size()));
  Put16(&a[20], static_cast<u16>(24 + nameBytes));
  std::memcpy(&a[24], name.data(), 2 * name.size());
  // An empty value may have a null data pointer, and its place may lie just past the end of the
  // vector, so nothing is copied.
  if (!value.empty()) std::memcpy(&a[24 + nameBytes], value.data(), value.size());
  return a;
}

// The pairs are copied as given and not compared with lowest, highest or size, so a test can build
// a part whose fields contradict its runs.
std::vector<u8> NonResident(u32 type, const std::u16string& name, const std::vector<u8>& pairs,
                            s64 lowest, s64 highest, u64 size) {
  const u32 nameBytes = Round8(2 * static_cast<u32>(name.size()));
  // The extra byte keeps at least one zero after the pairs, which ends the list. 3 bytes of pairs
  // take 8, and 8 bytes take 16.
  std::vector<u8> a(64 + nameBytes + Round8(static_cast<u32>(pairs.size()) + 1), 0);
  Put32(&a[0], type);
  Put32(&a[4], static_cast<u32>(a.size()));
  a[8] = 1;
  a[9] = static_cast<u8>(name.size());
  Put16(&a[10], 64);
  Put64(&a[16], static_cast<u64>(lowest));
  Put64(&a[24], static_cast<u64>(highest));
  Put16(&a[32], static_cast<u16>(64 + nameBytes));
  // Allocated, data and initialized size all start equal; a test that needs them to differ
  // overwrites one afterwards.
  Put64(&a[40], size);
  Put64(&a[48], size);
  Put64(&a[56], size);
  std::memcpy(&a[64], name.data(), 2 * name.size());
  if (!pairs.empty()) std::memcpy(&a[64 + nameBytes], pairs.data(), pairs.size());
  return a;
}

// A record in use (without fix-ups) holding the attributes, instances 0, 1, ...
std::vector<u8> Record(std::vector<std::vector<u8>> attrs, u32 number = 30) {
  // There is no bounds check: the attributes and the 8 bytes after them must fit in 1024 bytes
  // less the header.
  std::vector<u8> r(kRecord);
  FormatRecord(r.data(), kRecord, FRS_IN_USE, number, 3, 1);
  // For this size the first attribute lies at 56: the update sequence starts at 48 and takes 6
  // bytes, and 54 is rounded up to 8.
  u32 d = Get16(&r[FRS_FIRST_ATTR]);
  u16 instance = 0;
  for (std::vector<u8>& a : attrs) {
    // The attributes were passed by value, so numbering them here leaves the caller's vectors as
    // they were.
    Put16(&a[ATTR_INSTANCE], instance++);
    std::memcpy(&r[d], a.data(), a.size());
    d += static_cast<u32>(a.size());
  }
  Put32(&r[d], ATTR_END);
  // The bytes in use count the 4-byte end marker and 4 more bytes, which keeps the total a
  // multiple of 8.
  Put32(&r[FRS_BYTES_IN_USE], d + 8);
  // One above the highest instance given out: three attributes get 0, 1 and 2, and this becomes 3.
  // CheckRecord refuses an instance that is not below it.
  Put16(&r[FRS_NEXT_INSTANCE], instance);
  Put16(&r[FRS_SEQUENCE], 1);
  return r;
}

// Covers both header layouts. With minor version 0 the update sequence starts at 42 and the
// record's own number is not stored; with 1 it starts at 48 and the number is there.
TEST(NtfsRecordImage, FormatWriteAndReadBack) {
  for (u32 minor : {0u, 1u}) {
    // Filling with 0xCC first shows up any field that FormatRecord relies on being zero already.
    std::vector<u8> r(4096, 0xCC);
    FormatRecord(r.data(), 4096, FRS_IN_USE, 77, 3, minor);
    EXPECT_EQ(std::memcmp(r.data(), "FILE", 4), 0);
    // One check value and one saved tail for each of the eight 512-byte sectors.
    EXPECT_EQ(Get16(&r[FRS_USA_COUNT]), 9u);
    EXPECT_EQ(Get16(&r[FRS_USA_OFFSET]), minor ? 48u : 42u);
    // The 9 entries take 18 bytes: 48 + 18 = 66 rounds up to 72, and 42 + 18 = 60 rounds up to 64.
    EXPECT_EQ(Get16(&r[FRS_FIRST_ATTR]), minor ? 72u : 64u);
    EXPECT_EQ(Get32(&r[FRS_OWN_NUMBER]), minor ? 77u : 0u);
    EXPECT_EQ(Get32(&r[FRS_BYTES_IN_USE]), Get16(&r[FRS_FIRST_ATTR]) + 8u);
    EXPECT_EQ(Get32(&r[FRS_BYTES_ALLOCATED]), 4096u);
    EXPECT_EQ(CheckRecord(r.data(), 4096, nullptr, nullptr), 0u);
    u32 at = 0;
    // A fresh record has only its end marker, so the search for a first attribute ends with 19 and
    // not with a damage code.
    EXPECT_EQ(FirstAttrInRecord(r.data(), 4096, &at), 19u);
    const std::vector<u8> plain(r);
    ASSERT_EQ(RecordForDisk(r.data(), 4096), 0u);
    // Copied before RecordAfterWrite, while the sector tails still hold the check value, so this
    // is what a reader would get from the disk.
    std::vector<u8> disk(r);
    RecordAfterWrite(r.data(), 4096);
    // Bytes 4 and 5 give the offset of the check value. Its two bytes are put back so that the
    // whole record can be compared, which shows that the sector tails were restored.
    r[Get16(&r[4])] = plain[Get16(&plain[4])];   // the check value moved on
    r[Get16(&r[4]) + 1] = plain[Get16(&plain[4]) + 1];
    EXPECT_TRUE(r == plain);
    ASSERT_EQ(RecordFromDisk(disk.data(), 4096, 1), 0u);
    // The check value, at 42 or 48, differs by now, so the comparison starts at 64.
    EXPECT_EQ(std::memcmp(disk.data() + 64, plain.data() + 64, 4096 - 64), 0);
  }
}

TEST(NtfsRecordImage, ReadChecks) {
  std::vector<u8> plain = Record({Resident(0x10, u"", std::vector<u8>(48, 1))});
  std::vector<u8> disk(plain);
  // The damage below is done to the form with check values in the sector tails, because
  // RecordFromDisk expects that form.
  ASSERT_EQ(RecordForDisk(disk.data(), kRecord), 0u);
  struct Case {
    const char* what;
    void (*damage)(std::vector<u8>&);
    // When this is 0, a record without the FILE signature or the in-use flag is accepted; when it
    // is 1, the same bytes give 1507 or 1552.
    u32 mustBeInUse;
    ZKSTATUS rc;
  } cases[] = {
      {"sound", [](std::vector<u8>&) {}, 1, 0},
      {"update sequence at 50", [](std::vector<u8>& r) { Put16(&r[4], 50); }, 1, 1527},
      {"count one more", [](std::vector<u8>& r) { Put16(&r[6], 4); }, 1, 1527},
      {"count one less", [](std::vector<u8>& r) { Put16(&r[6], 2); }, 1, 1527},
      {"second sector tail", [](std::vector<u8>& r) { r[1022] ^= 1; }, 1, 1527},
      {"not FILE", [](std::vector<u8>& r) { r[0] = 'B'; }, 1, 1507},
      {"not FILE, any record", [](std::vector<u8>& r) { r[0] = 'B'; }, 0, 0},
      {"not in use", [](std::vector<u8>& r) { r[22] = 0; }, 1, 1552},
      {"not in use, any record", [](std::vector<u8>& r) { r[22] = 0; }, 0, 0},
  };
  for (const Case& c : cases) {
    std::vector<u8> r(disk);
    c.damage(r);
    EXPECT_EQ(RecordFromDisk(r.data(), kRecord, c.mustBeInUse), c.rc) << c.what;
  }
  std::vector<u8> notFile(plain);
  notFile[0] = 'X';
  EXPECT_EQ(RecordForDisk(notFile.data(), kRecord), 1507u);
  std::vector<u8> badCount(plain);
  Put16(&badCount[6], 2);
  EXPECT_EQ(RecordForDisk(badCount.data(), kRecord), 1527u);
  // A refused record must come back unchanged. The comparison starts at 8 because the test itself
  // changed the count at byte 6.
  EXPECT_TRUE(std::equal(badCount.begin() + 8, badCount.end(), plain.begin() + 8));
}

// Starts from one sound record and changes a single field per case, so each error code can be
// traced to one rule. The order of the attributes matters: a resident one, a named one, then a
// non-resident one.
TEST(NtfsRecordImage, AttributeChecks) {
  const std::vector<u8> si = Resident(0x10, u"", std::vector<u8>(72, 2));
  const std::vector<u8> named = Resident(0x80, u"ads", std::vector<u8>(5, 3));
  // The pairs say 4 clusters starting at cluster 0x20, which agrees with positions 0 to 3 and a
  // size of 4 * 4096.
  const std::vector<u8> data = NonResident(0x80, u"", {0x11, 0x04, 0x20}, 0, 3, 4 * 4096);
  const std::vector<u8> good = Record({si, named, data});
  ASSERT_EQ(CheckRecord(good.data(), kRecord, nullptr, nullptr), 0u);
  const u32 first = Get16(&good[FRS_FIRST_ATTR]);
  // With the first attribute at 56, the second lies at 56 + 96 = 152 and the third at 152 + 40 =
  // 192. The end marker follows at 264.
  const u32 a2 = first + static_cast<u32>(si.size());
  const u32 a3 = a2 + static_cast<u32>(named.size());
  struct Case {
    const char* what;
    u32 at;      // offset of the change
    u32 width;   // 1, 2, 4 or 8
    // The huge value length is picked for its wrap: 24 + 0xFFFFFFF0 is 8 in 32 bits, so a check
    // that adds before it compares would let it pass.
    u64 value;
    ZKSTATUS rc;
  } cases[] = {
      {"update sequence past 48", FRS_USA_OFFSET, 2, 50, 1513},
      {"bytes in use past the record", FRS_BYTES_IN_USE, 4, kRecord + 8, 1513},
      {"first attribute out of place", FRS_FIRST_ATTR, 2, 64, 1513},
      {"first attribute 0", FRS_FIRST_ATTR, 2, 0, 1513},
      {"bytes in use short of the end marker", FRS_BYTES_IN_USE, 4, a3 + 8, 1513},
      {"length 15", first + 4, 4, 15, 1513},
      {"length past the bytes in use", a3 + 4, 4, 0x200, 1513},
      {"length past the record", first + 4, 4, kRecord + 8, 1513},
      {"resident value offset", first + 20, 2, 32, 1513},
      {"resident value past its record", first + 16, 4, 200, 1513},
      {"resident value length huge", first + 16, 4, 0xFFFFFFF0u, 1513},
      {"resident name past the value", a2 + 10, 2, 30, 1513},
      {"resident name inside the header", a2 + 10, 2, 8, 1513},
      {"pairs before the header's end", a3 + 32, 2, 56, 1513},
      {"pairs past the record", a3 + 32, 2, 0x100, 1513},
      {"non-resident flag 2", a3 + 8, 1, 2, 1546},
      {"types out of order", a3, 4, 0x40, 1545},
      {"instance at the next instance", a3 + 14, 2, 3, 1550},
      {"next instance too low", FRS_NEXT_INSTANCE, 2, 1, 1550},
  };
  for (const Case& c : cases) {
    // Each case gets a fresh copy, so damage does not add up.
    std::vector<u8> r(good);
    if (c.width == 1) r[c.at] = static_cast<u8>(c.value);
    if (c.width == 2) Put16(&r[c.at], static_cast<u16>(c.value));
    if (c.width == 4) Put32(&r[c.at], static_cast<u32>(c.value));
    if (c.width == 8) Put64(&r[c.at], c.value);
    EXPECT_EQ(CheckRecord(r.data(), kRecord, nullptr, nullptr), c.rc) << c.what;
  }
  // A named non-resident attribute whose name lies past its pairs.
  std::vector<u8> nrNamed = NonResident(0x80, u"x", {0x11, 0x01, 0x30}, 0, 0, 4096);
  // The one-letter name is padded to 8 bytes, which puts the pairs at 72 and the attribute's end
  // at 80. A name at 80 is therefore behind the pairs and outside the attribute.
  Put16(&nrNamed[10], 80);
  EXPECT_EQ(CheckRecord(Record({nrNamed}).data(), kRecord, nullptr, nullptr), 1513u);
}

TEST(NtfsRecordImage, ExtensionRecordsAndLists) {
  const std::vector<u8> list = Resident(0x20, u"", std::vector<u8>(32, 0));
  std::vector<u8> ext = Record({Resident(0x80, u"", {1, 2, 3})}, 40);
  // The base reference has the record number in its low 6 bytes and the sequence number in the
  // last 2, so this names record 30 with sequence 5.
  Put32(&ext[FRS_BASE], 30);
  Put16(&ext[FRS_BASE + 6], 5);
  const RECORD_BASE base{30, 5}, other{31, 5}, otherSeq{30, 6};
  EXPECT_EQ(CheckRecord(ext.data(), kRecord, &base, nullptr), 0u);
  EXPECT_EQ(CheckRecord(ext.data(), kRecord, &other, nullptr), 1520u);
  EXPECT_EQ(CheckRecord(ext.data(), kRecord, &otherSeq, nullptr), 1520u);
  // Sets bit 32 of the base's record number. The low 32 bits still say 30, so comparing only those
  // would accept a wrong base.
  Put16(&ext[FRS_BASE + 4], 1);
  EXPECT_EQ(CheckRecord(ext.data(), kRecord, &base, nullptr), 1520u);
  std::vector<u8> extWithList = Record({list}, 40);
  Put32(&extWithList[FRS_BASE], 30);
  Put16(&extWithList[FRS_BASE + 6], 5);
  // The base reference matches here, so the error comes from the attribute list alone: an
  // extension record may not hold one.
  EXPECT_EQ(CheckRecord(extWithList.data(), kRecord, &base, nullptr), 1544u);

  const std::vector<u8> withList = Record({Resident(0x10, u"", std::vector<u8>(72, 0)), list});
  u32 listAt = 0;
  ASSERT_EQ(CheckRecord(withList.data(), kRecord, nullptr, &listAt), 0u);
  // CheckRecord also reports where the list is: behind the first attribute, which takes 24 + 72 =
  // 96 bytes.
  EXPECT_EQ(listAt, Get16(&withList[FRS_FIRST_ATTR]) + 96u);
  // A non-resident list whose data size passes its allocation.
  std::vector<u8> nrList = NonResident(0x20, u"", {0x11, 0x01, 0x30}, 0, 0, 4096);
  Put64(&nrList[48], 4097);
  EXPECT_EQ(CheckRecord(Record({nrList}).data(), kRecord, nullptr, nullptr), 1513u);
}

// A length of 0 means the natural size: 26 bytes of header plus the name, rounded up to 8. An
// empty name gives 32, "stream" gives 26 + 12 = 38 and so 40.
std::vector<u8> ListEntry(u32 type, const std::u16string& name, u32 length = 0) {
  const u32 want = Round8(26 + 2 * static_cast<u32>(name.size()));
  std::vector<u8> e(length ? length : want, 0);
  Put32(&e[0], type);
  Put16(&e[4], static_cast<u16>(e.size()));
  e[6] = static_cast<u8>(name.size());
  e[7] = 26;
  // With a forced length the name may not fit. It is then left out, but its count in byte 6 stays,
  // which makes an entry shorter than its name.
  if (e.size() >= 26 + 2 * name.size()) std::memcpy(&e[26], name.data(), 2 * name.size());
  return e;
}

TEST(NtfsRecordImage, AttributeListEntries) {
  struct Case {
    const char* what;
    std::vector<std::vector<u8>> entries;
    // Cutting 8 bytes off two 32-byte entries leaves 56, so the second still claims 32 bytes where
    // only 24 remain.
    s32 trim;   // bytes taken off the end of the list
    ZKSTATUS rc;
  } cases[] = {
      {"sound", {ListEntry(0x10, u""), ListEntry(0x80, u"stream"), ListEntry(0x80, u"")}, 0, 0},
      {"empty list", {}, 0, 0},
      {"shorter than its name", {ListEntry(0x80, u"abcdefgh", 32)}, 0, 1513},
      {"not a multiple of 8", {ListEntry(0x10, u"", 28)}, 0, 1513},
      {"length 0", {ListEntry(0x10, u"", 0), ListEntry(0x10, u"", 0)}, 0, 0},
      {"past the list", {ListEntry(0x10, u""), ListEntry(0x80, u"")}, 8, 1513},
      {"a tail shorter than an entry", {ListEntry(0x10, u""), std::vector<u8>(8, 0)}, 0, 1513},
  };
  for (Case& c : cases) {
    // ListEntry takes 0 as a request for the natural size, so this row cannot be written in the
    // table; the length and the expected code are set here.
    if (std::string(c.what) == "length 0") {
      c.entries[1][4] = 0;   // the second entry's length
      c.entries[1][5] = 0;
      c.rc = 1513;
    }
    std::vector<u8> list;
    for (const auto& e : c.entries) list.insert(list.end(), e.begin(), e.end());
    list.resize(list.size() - c.trim);
    EXPECT_EQ(CheckAttrList(list.data(), static_cast<u32>(list.size())), c.rc) << c.what;
    // Offset 0 already stands on the first entry, so counting starts at 1. An empty list is
    // skipped because it would be counted as one entry.
    if (c.rc == 0 && !list.empty()) {
      u32 at = 0, n = 1;
      while (NextListEntryIn(list.data(), static_cast<u32>(list.size()), &at) == 0) ++n;
      EXPECT_EQ(n, c.entries.size());
    }
  }
  std::vector<u8> nameOut = ListEntry(0x80, u"ab");
  // 30 + 4 = 34, which is 2 bytes more than the entry has.
  nameOut[7] = 30;   // the name runs past the 32-byte entry
  EXPECT_EQ(CheckAttrList(nameOut.data(), 32), 1513u);
}

TEST(NtfsRecordImage, FindAttributes) {
  // The attributes get instances 0 to 5 in this order, so the two 0x30 attributes are 1 and 2.
  const std::vector<u8> r = Record({Resident(0x10, u"", std::vector<u8>(48, 0)),
                                    Resident(0x30, u"", {1}), Resident(0x30, u"", {2}),
                                    Resident(0x80, u"a", {3}), Resident(0x80, u"C", {4}),
                                    NonResident(0x80, u"", {0x11, 0x02, 0x10}, 0, 1, 8192)});
  ASSERT_EQ(CheckRecord(r.data(), kRecord, nullptr, nullptr), 0u);
  // Reads the first value byte of a resident attribute; each value differs, so it tells which
  // attribute was found.
  auto valueOf = [&](u32 at) { return r[at + Get16(&r[at + ATTR_VALUE_OFFSET])]; };
  u32 at = 0;
  // An instance of -1 accepts the first match; naming instance 2 below reaches the second
  // attribute of the same type.
  ASSERT_EQ(FindAttrInRecord(r.data(), kRecord, 0x30, ATTR_ANY_NAME, nullptr, -1, 0, &at), 0u);
  EXPECT_EQ(valueOf(at), 1);
  ASSERT_EQ(FindAttrInRecord(r.data(), kRecord, 0x30, ATTR_ANY_NAME, nullptr, 2, 0, &at), 0u);
  EXPECT_EQ(valueOf(at), 2);
  // Names match regardless of case: "c" finds "C" and, below, "A" finds "a".
  ASSERT_EQ(FindAttrInRecord(r.data(), kRecord, 0x80, 1, u"c", -1, 0, &at), 0u);
  EXPECT_EQ(valueOf(at), 4);
  ASSERT_EQ(FindAttrInRecord(r.data(), kRecord, 0x80, 1, u"A", -1, 0, &at), 0u);
  EXPECT_EQ(valueOf(at), 3);
  ASSERT_EQ(FindAttrInRecord(r.data(), kRecord, 0x80, ATTR_NO_NAME, nullptr, -1, 1, &at), 0u);
  EXPECT_EQ(r[at + ATTR_NONRESIDENT], 1);
  EXPECT_EQ(FindAttrInRecord(r.data(), kRecord, 0x80, 1, u"b", -1, 0, &at), 1517u);
  EXPECT_EQ(FindAttrInRecord(r.data(), kRecord, 0x40, ATTR_ANY_NAME, nullptr, -1, 0, &at), 1517u);
  // The end marker's value is not a type that can be searched for, so it gives its own error and
  // not the 1517 of a missing attribute.
  EXPECT_EQ(FindAttrInRecord(r.data(), kRecord, 0xFFFFFFFFu, ATTR_ANY_NAME, nullptr, -1, 0, &at), 725u);
  std::vector<u8> unused(r);
  unused[FRS_FLAGS] = 0;
  EXPECT_EQ(FirstAttrInRecord(unused.data(), kRecord, &at), 1552u);
}

// Runs of a made-up part as (cluster, count).
struct Decoded {
  ZKSTATUS rc;
  std::vector<std::pair<s32, u32>> runs;
};
// Builds a part and decodes it for a volume of limit clusters. With carry, the runs are added to
// the caller's list, the result shows that whole list, and the caller must free it; without carry
// the list is freed here.
Decoded Decode(const std::vector<u8>& pairs, s64 lowest, s64 highest, u64 limit = 1000,
               RUN_DECODE* carry = nullptr) {
  const std::vector<u8> a = NonResident(0x80, u"", pairs, lowest, highest, 0);
  RUN_DECODE own;
  RUN_DECODE* s = carry ? carry : &own;
  Decoded d{DecodePartRuns(a.data(), static_cast<u32>(a.size()), limit, s), {}};
  for (NTFS_RUN* r = s->first; r; r = r->next) d.runs.push_back({r->cluster, r->count});
  if (!carry) FreeNodes(&own.first);
  return d;
}

TEST(NtfsRunLists, DecodeAPart) {
  using R = std::vector<std::pair<s32, u32>>;
  struct Case {
    const char* what;
    // A header's low digit counts length bytes, its high digit cluster bytes, and clusters are
    // signed steps from the previous run. In the first row 0x21 gives 4 clusters at 16, 0x01 a
    // hole of 2, and 0x11 with 0xFE steps back 2 from 16 to 14: the hole did not move the running
    // cluster.
    std::vector<u8> pairs;
    // The last position of the part, so the run lengths must add up to one more: 4 + 2 + 3 = 9
    // goes with 8. An empty part has -1.
    s64 highest;
    ZKSTATUS rc;
    // A hole is listed as cluster -2, so a real run may not reach that number: 5 - 6 = -1 is
    // accepted, 5 - 7 = -2 is refused.
    R runs;
  } cases[] = {
      {"runs and a hole", {0x21, 0x04, 0x10, 0x00, 0x01, 0x02, 0x11, 0x03, 0xFE}, 8, 0,
       R{{16, 4}, {-2, 2}, {14, 3}}},
      {"empty", {}, -1, 0, R{}},
      {"empty with a pair", {0x11, 0x01, 0x05}, -1, 1533, R{}},
      {"length 0", {0x11, 0x00, 0x05}, 0, 1533, R{}},
      {"negative length", {0x11, 0xFF, 0x05}, 0, 1533, R{}},
      {"running cluster below -1", {0x11, 0x01, 0x05, 0x11, 0x01, 0xF9}, 1, 1523, R{}},
      {"running cluster -1", {0x11, 0x01, 0x05, 0x11, 0x01, 0xFA}, 1, 0, R{{5, 1}, {-1, 1}}},
      {"run past the volume", {0x21, 0x10, 0xE0, 0x03}, 15, 1523, R{}},
      {"run to the volume's end", {0x21, 0x10, 0xD8, 0x03}, 15, 0, R{{984, 16}}},
      {"pairs past the part", {0x11, 0x04, 0x10}, 2, 1533, R{}},
      {"part ends short", {0x11, 0x02, 0x10}, 2, 1533, R{}},
      {"length count of 9", {0x19, 1, 2, 3, 4, 5, 6, 7, 8, 9, 0x10}, 0, 1533, R{}},
      {"cluster 2^32", {0x51, 0x01, 0, 0, 0, 0, 1}, 0, 1524, R{}},
      {"a hole past 32-bit positions", {0x05, 0, 0, 0, 0, 1}, 0xFFFFFFFFll, 1533, R{}},
      {"the longest hole", {0x05, 0xFE, 0xFF, 0xFF, 0xFF, 0x00}, 0xFFFFFFFDll, 0, R{{-2, 0xFFFFFFFEu}}},
  };
  for (const Case& c : cases) {
    const Decoded d = Decode(c.pairs, 0, c.highest);
    EXPECT_EQ(d.rc, c.rc) << c.what;
    EXPECT_EQ(d.runs, c.runs) << c.what;
  }
  // Pairs without their end inside the record: the last byte is a header.
  std::vector<u8> a = NonResident(0x80, u"", {0x11, 0x01, 0x05}, 0, 1, 0);
  a.back() = 0x11;
  // The pairs now begin at the attribute's last byte, whose header 0x11 asks for two more bytes
  // beyond it. Decoding must stop at the attribute's length.
  Put16(&a[32], static_cast<u16>(a.size() - 1));
  RUN_DECODE s;
  EXPECT_EQ(DecodePartRuns(a.data(), static_cast<u32>(a.size()), 1000, &s), 1533u);
  EXPECT_EQ(s.first, nullptr);
}

// A part that says it starts before cluster 0 is refused, also where the caller
// carries that start as the list's position.
TEST(NtfsRunLists, APartBeforeZeroIsRefused) {
  // For the smallest s64 the distance from lowest to highest does not fit in an s64, so the sign
  // has to be looked at before any such subtraction.
  for (s64 lowest : {std::numeric_limits<s64>::min(), s64{-1}}) {
    RUN_DECODE s;
    // With the list's position equal to the part's start, the test that parts follow each other
    // would pass, leaving only the check for a negative start to refuse it.
    s.vcn = lowest;
    EXPECT_EQ(Decode({0x11, 0x01, 0x05}, lowest, 0, 1000, &s).rc, 1533u) << lowest;
    EXPECT_EQ(s.first, nullptr);
  }
}

TEST(NtfsRunLists, PartsFollowEachOther) {
  RUN_DECODE s;
  ASSERT_EQ(Decode({0x11, 0x04, 0x10}, 0, 3, 1000, &s).rc, 0u);
  EXPECT_EQ(s.vcn, 4);
  EXPECT_EQ(s.lcn, 16);
  // A part that does not start where the list ends adds nothing.
  EXPECT_EQ(Decode({0x11, 0x02, 0x10}, 5, 6, 1000, &s).rc, 1533u);
  // A failing part takes its own runs off again.
  EXPECT_EQ(Decode({0x11, 0x02, 0x10, 0x11, 0x00, 0x01}, 4, 6, 1000, &s).rc, 1533u);
  EXPECT_EQ(s.vcn, 4);
  // The pairs cover 2 + 5 = 7 clusters, positions 4 to 10. Success here also shows that the failed
  // parts left the position at 4.
  const Decoded d = Decode({0x11, 0x02, 0x10, 0x01, 0x05}, 4, 10, 1000, &s);
  ASSERT_EQ(d.rc, 0u);
  // The second part's clusters count from 0 again.
  EXPECT_EQ(d.runs, (std::vector<std::pair<s32, u32>>{{16, 4}, {16, 2}, {-2, 5}}));
  EXPECT_EQ(s.vcn, 11);
  FreeNodes(&s.first);
}

// A filled mkntfs volume read with plain file reads.
struct Image {
  std::vector<u8> bytes;
  u32 cluster = 0, record = 0;
  u64 clusters = 0;
  std::vector<std::pair<s64, u64>> mftRuns;

  // Bytes of a run list from a position, holes as zeros.
  std::vector<u8> ReadRuns(const NTFS_RUN* runs, u64 offset, u64 length) const {
    // Starting from zeros means holes, and anything behind the last run, need no further work.
    std::vector<u8> out(length, 0);
    u64 vcnStart = 0;
    for (const NTFS_RUN* r = runs; r; r = r->next) {
      const u64 from = vcnStart * cluster, to = (vcnStart + r->count) * cluster;
      // The overlap of this run with the wanted range. With 512-byte clusters a 1024-byte record
      // can lie in two runs, and each pass then fills its share.
      const u64 a = std::max(from, offset), b = std::min(to, offset + length);
      if (a < b && r->cluster >= 0) {
        const u64 disk = static_cast<u64>(r->cluster) * cluster + (a - from);
        EXPECT_LE(disk + (b - a), bytes.size());
        // The expectation above only reports a run outside the image and goes on, so the copy
        // needs its own guard.
        if (disk + (b - a) <= bytes.size())
          std::memcpy(&out[a - offset], &bytes[disk], b - a);
      }
      // Holes move the position on too; otherwise the data behind them would be read from the
      // wrong place.
      vcnStart += r->count;
    }
    return out;
  }
};

// The parameter is the cluster size in bytes handed to mkntfs.
class FilledVolume : public ::testing::TestWithParam<u32> {};

TEST_P(FilledVolume, EveryRecordChecksAndEveryDataReadsAsNtfscat) {
  for (const char* tool : {"mkntfs", "ntfscp", "ntfscat", "ntfstruncate", "ntfsfallocate", "ntfsls"})
    ASSERT_TRUE(zktest::RequireTool(tool));
  zktest::TempDir dir;
  const std::string vol = dir.File("vol part.img");
  const std::string q = zktest::Quote(vol);
  zktest::RunOk("truncate -s 24M " + q);
  zktest::RunOk("mkntfs -q -F -f -c " + std::to_string(GetParam()) + " " + q + " 2>&1");
  zktest::RunOk("cd " + zktest::Quote(dir.path()) +
                " && head -c 300 /dev/urandom | base64 > small.txt"
                " && head -c 204800 /dev/urandom > rand.bin && yes pattern | head -c 51200 > pat.bin"
                " && for i in 1 2 3 4 5 6; do head -c 9000 /dev/urandom > f$i.bin; done");
  for (const char* f : {"small.txt", "rand.bin", "pat.bin", "f1.bin", "f2.bin", "f3.bin"})
    zktest::RunOk("ntfscp -q " + q + " " + zktest::Quote(dir.File(f)) + " " + f);
  zktest::RunOk("ntfscp -q " + q + " " + zktest::Quote(dir.File("pat.bin")) + " 'with space.bin'");
  // Interleaved growth of two files, for lists of several runs.
  for (const char* f : {"f4.bin", "f5.bin", "f6.bin"})
    zktest::RunOk("ntfscp -q " + q + " " + zktest::Quote(dir.File(f)) + " " + f);
  std::string listing = zktest::RunOk("ntfsls -i " + q).output;
  auto inode = [&](const std::string& name) {
    // Takes the line that ends in the name and reads the number at its start. The leading space
    // keeps a longer name with the same ending from matching.
    const size_t at = listing.find(" " + name + "\n");
    EXPECT_NE(at, std::string::npos) << name;
    size_t start = listing.rfind('\n', at);
    start = start == std::string::npos ? 0 : start + 1;
    return std::stoul(listing.substr(start, at - start));
  };
  // 5000000000 bytes exceed both 32 bits and the 24 MiB volume, so the added part can only be a
  // hole.
  zktest::RunOk("ntfstruncate " + q + " " + std::to_string(inode("rand.bin")) + " 5000000000 2>&1");
  zktest::RunOk("ntfsfallocate -l 262144 " + q + " 'with space.bin' 2>&1");

  Image img;
  img.bytes = ReadFile(vol);
  ASSERT_EQ(img.bytes.size(), 24u << 20);
  // From the boot sector: bytes per sector at 11 times sectors per cluster at 13. The total at 40
  // counts sectors and is divided by the same byte below.
  img.cluster = Get16(&img.bytes[11]) * img.bytes[13];
  img.record = RecordSize(img.bytes[64], img.cluster, 1);
  img.clusters = Get64(&img.bytes[40]) / img.bytes[13];
  ASSERT_EQ(img.record, kRecord);
  // The boot sector gives the MFT's first cluster at 48. Record 0 has to be read directly from
  // there, because it holds the runs needed to find all other records.
  std::vector<u8> rec0(img.bytes.begin() + Get64(&img.bytes[48]) * img.cluster,
                       img.bytes.begin() + Get64(&img.bytes[48]) * img.cluster + kRecord);
  ASSERT_EQ(RecordFromDisk(rec0.data(), kRecord, 1), 0u);
  u32 at = 0;
  ASSERT_EQ(FindAttrInRecord(rec0.data(), kRecord, 0x80, ATTR_NO_NAME, nullptr, -1, 1, &at), 0u);
  RUN_DECODE mft;
  // The length field has 4 bytes, but an attribute inside a 1024-byte record fits in the lower 2.
  ASSERT_EQ(DecodePartRuns(&rec0[at], Get16(&rec0[at + 4]), img.clusters, &mft), 0u);
  const u64 records = Get64(&rec0[at + ATTR_DATA_SIZE]) / kRecord;

  u32 inUse = 0, compared = 0, sparse = 0, uninitialized = 0;
  for (u64 n = 0; n < records; ++n) {
    SCOPED_TRACE("record " + std::to_string(n));
    std::vector<u8> r = img.ReadRuns(mft.first, n * kRecord, kRecord);
    // Records not in use are accepted here and skipped on the next line, so their sector tails are
    // still checked.
    ASSERT_EQ(RecordFromDisk(r.data(), kRecord, 0), 0u);
    if (std::memcmp(r.data(), "FILE", 4) != 0 || !(r[FRS_FLAGS] & FRS_IN_USE)) continue;
    ++inUse;
    ASSERT_EQ(IsExtensionRecord(r.data()), 0u);
    // Starts as 1 so that the 0 expected below must have been stored by CheckRecord.
    u32 listAt = 1;
    ASSERT_EQ(CheckRecord(r.data(), kRecord, nullptr, &listAt), 0u);
    EXPECT_EQ(listAt, 0u);
    // Every non-resident attribute decodes.
    u32 d = 0;
    for (ZKSTATUS rc = FirstAttrInRecord(r.data(), kRecord, &d); rc == 0;
         rc = NextAttrInRecord(r.data(), kRecord, &d)) {
      if (!r[d + ATTR_NONRESIDENT]) continue;
      RUN_DECODE s;
      EXPECT_EQ(DecodePartRuns(&r[d], Get16(&r[d + 4]), img.clusters, &s), 0u)
          << "type " << Get32(&r[d]);
      FreeNodes(&s.first);
    }
    if (FindAttrInRecord(r.data(), kRecord, 0x80, ATTR_NO_NAME, nullptr, -1, 1, &d) != 0) continue;
    if (n == 8) continue;   // $BadClus: its unnamed $DATA is empty, ntfscat shows $Bad
    const u8* a = &r[d];
    std::vector<u8> mine;
    u64 size = 0;
    if (!a[ATTR_NONRESIDENT]) {
      const u32 len = Get32(a + ATTR_VALUE_LENGTH);
      mine.assign(a + Get16(a + ATTR_VALUE_OFFSET), a + Get16(a + ATTR_VALUE_OFFSET) + len);
      size = len;
    } else {
      size = Get64(a + ATTR_DATA_SIZE);
      const u64 initialized = Get64(a + ATTR_INITIALIZED_SIZE);
      RUN_DECODE s;
      ASSERT_EQ(DecodePartRuns(a, Get16(a + 4), img.clusters, &s), 0u);
      // Compares at most 1 MiB, which is past the 200 KiB of real data in rand.bin and so reaches
      // its hole without reading 5 GB.
      const u64 want = std::min<u64>(size, 1 << 20);
      mine = img.ReadRuns(s.first, 0, want);
      // Clusters past the initialized size may hold old bytes, but they read as zeros, so what
      // came from the image is overwritten.
      for (u64 i = initialized; i < want; ++i) mine[i] = 0;
      if (initialized < want) ++uninitialized;
      bool hole = false;
      for (NTFS_RUN* run = s.first; run; run = run->next) hole |= run->cluster == NTFS_RUN_HOLE;
      if (hole) ++sparse;
      FreeNodes(&s.first);
      // ntfscat shows the MFT and its mirror as records without their fix-ups.
      if (n <= 1) {
        for (u64 i = 0; i + kRecord <= mine.size(); i += kRecord) {
          EXPECT_EQ(RecordFromDisk(&mine[i], kRecord, 0), 0u);
        }
      }
    }
    const std::string out = dir.File("cat.out");
    // Cut to the length compared here, so both sides cover the same bytes.
    zktest::RunOk("ntfscat -i " + std::to_string(n) + " " + q + " 2>/dev/null | head -c " +
                  std::to_string(mine.size()) + " > " + zktest::Quote(out));
    const std::vector<u8> theirs = ReadFile(out);
    EXPECT_EQ(theirs.size(), mine.size());
    EXPECT_TRUE(theirs == mine) << "data of " << size << " bytes differs";
    ++compared;
  }
  FreeNodes(&mft.first);
  // Records 0 to 15 belong to the volume itself and ten files were copied in, which makes 26.
  EXPECT_GE(inUse, 26u);
  EXPECT_GE(compared, 15u);
  EXPECT_EQ(sparse, 1u);          // rand.bin past its 200 KiB
  EXPECT_GE(uninitialized, 1u);   // with space.bin past 50 KiB
}

// From clusters half the size of a record to clusters that hold 64 records.
INSTANTIATE_TEST_SUITE_P(Clusters, FilledVolume, ::testing::Values(512u, 4096u, 65536u));

}  // namespace
