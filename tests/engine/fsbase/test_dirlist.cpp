// Directory-entry lists.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "engine/fsbase/DirList.h"

namespace {

// Gives each index its own name, so an entry lost or swapped while the list grows shows up as a
// name mismatch.
std::string NameOf(u32 i) { return "FILE" + std::to_string(i) + ".TXT"; }

TEST(DirList, GrowsBy2048AndKeepsItsEntries) {
  DIR_LIST l;
  EXPECT_EQ(l.GetCapacity(), 0u);
  DATE_REC d{15, 6, 44, 3};
  TIME_REC t{13, 45, 30, 50};
  for (u32 i = 0; i < 2048; ++i)
    ASSERT_EQ(l.Add(NameOf(i).c_str(), i, i * 10, i, &d, &t, i * 32), 0u);
  EXPECT_EQ(l.GetCapacity(), 2048u);
  // Entry 2049 no longer fits the full first block, so capacity steps from 2048 to 4096. The loop
  // below then reads the older entries back, which shows that they survived the growth.
  ASSERT_EQ(l.Add("LAST", 0x10, 0, 0), 0u);
  EXPECT_EQ(l.GetCount(), 2049u);
  EXPECT_EQ(l.GetCapacity(), 4096u);
  for (u32 i = 0; i < 2048; ++i) {
    char name[500];
    u32 attr = 0, pos = 0;
    u64 size = 0;
    DATE_REC md{};
    TIME_REC mt{};
    ASSERT_EQ(l.GetAt(i, name, sizeof name, &attr, &size, &md, &mt, &pos), 0u);
    ASSERT_STREQ(name, NameOf(i).c_str());
    ASSERT_EQ(attr, i);
    // Add takes the size as a low and a high half and GetAt joins them: index 3 gives (3 << 32) |
    // 30. The cast must come before the shift, because shifting a 32-bit value by 32 is undefined.
    ASSERT_EQ(size, (static_cast<u64>(i) << 32) | (i * 10));
    ASSERT_EQ(pos, i * 32);
    ASSERT_EQ(0, std::memcmp(&md, &d, sizeof d));
    ASSERT_EQ(0, std::memcmp(&mt, &t, sizeof t));
  }
  // Adds 2048 more entries to the 2049 present. The total of 4097 is one past the second block,
  // hence 6144.
  for (u32 i = 2049; i < 4097; ++i) ASSERT_EQ(l.Add("X", 0, 0, 0), 0u);
  EXPECT_EQ(l.GetCapacity(), 6144u);
}

TEST(DirList, MissingStampsReadBackAs1980) {
  DIR_LIST l;
  DATE_REC acc{2, 3, 10, 1};
  ASSERT_EQ(l.Add("A", 0x20, 5, 0, nullptr, nullptr, DIR_POSITION_NONE, nullptr, nullptr, &acc,
                  nullptr),
            0u);
  char name[10];
  u32 attr, pos;
  u64 size;
  DATE_REC md, cd, ad;
  TIME_REC mt, ct, at;
  // Filled with a nonzero pattern so that the zero checks below pass only if GetAt really writes
  // the default time.
  std::memset(&mt, 0x77, sizeof mt);
  ASSERT_EQ(l.GetAt(0, name, sizeof name, &attr, &size, &md, &mt, &pos, &cd, &ct, &ad, &at), 0u);
  for (const DATE_REC* r : {&md, &cd}) {
    EXPECT_EQ(r->day, 1);
    EXPECT_EQ(r->month, 1);
    EXPECT_EQ(r->year, 0);
    EXPECT_EQ(r->dayOfWeek, 0);
  }
  for (const TIME_REC* r : {&mt, &ct, &at}) {
    EXPECT_EQ(r->hour, 0);
    EXPECT_EQ(r->minute, 0);
    EXPECT_EQ(r->second, 0);
    EXPECT_EQ(r->hundredths, 0);
  }
  // Date and time default separately: the access date was given and is kept, while its missing
  // time reads as zeros. Years count from 1980, so 10 is 1990.
  EXPECT_EQ(ad.day, 2);
  EXPECT_EQ(ad.year, 10);
  EXPECT_EQ(pos, DIR_POSITION_NONE);
  EXPECT_EQ(size, 5u);
}

TEST(DirList, GetAtAlwaysTerminatesAndChecksItsIndex) {
  DIR_LIST l;
  ASSERT_EQ(l.Add("ABCDEFGHIJ", 1, 0, 0), 0u);
  char buf[8];
  std::memset(buf, 'Z', sizeof buf);
  u32 attr = 0;
  // The length includes the terminator: 4 leaves room for "ABC" and a zero in buf[3]. A length of
  // 1 yields just the terminator.
  ASSERT_EQ(l.GetAt(0, buf, 4, &attr), 0u);
  EXPECT_STREQ(buf, "ABC");
  EXPECT_EQ(buf[4], 'Z');   // nothing written past the length
  ASSERT_EQ(l.GetAt(0, buf, 1, &attr), 0u);
  EXPECT_STREQ(buf, "");
  EXPECT_EQ(l.GetAt(1, buf, sizeof buf, &attr), 2u);
  EXPECT_EQ(l.GetAt(0, buf, sizeof buf, nullptr), 4u);
  EXPECT_EQ(l.GetAt(0, nullptr, sizeof buf, &attr), 4u);
  const char* name = nullptr;
  ASSERT_EQ(l.GetNameAt(0, &name), 0u);
  EXPECT_STREQ(name, "ABCDEFGHIJ");
  EXPECT_EQ(l.GetNameAt(1, &name), 2u);
  DIR_LIST empty;
  EXPECT_EQ(empty.GetAt(0, buf, sizeof buf, &attr), 2u);
}

TEST(DirList, ShortNames) {
  DIR_LIST l;
  // An entry made by plain Add has no short name, and asking for one answers 2, the same status as
  // an index past the end.
  ASSERT_EQ(l.Add("Long File Name.txt", 0x20, 0, 0), 0u);
  ASSERT_EQ(l.AddWithShortName("Long File Name.txt", "LONGFI~1.TXT", 0x21, 7, 0), 0u);
  // Null names are stored as empty strings, and the entry still counts as having a short name, so
  // reading it succeeds.
  ASSERT_EQ(l.AddWithShortName(nullptr, nullptr, 0, 0, 0), 0u);
  char name[500], shortName[13];
  u32 attr = 0;
  u64 size = 0;
  EXPECT_EQ(l.GetAtWithShortName(0, name, sizeof name, shortName, sizeof shortName, &attr), 2u);
  ASSERT_EQ(l.GetAtWithShortName(1, name, sizeof name, shortName, sizeof shortName, &attr, &size), 0u);
  EXPECT_STREQ(name, "Long File Name.txt");
  EXPECT_STREQ(shortName, "LONGFI~1.TXT");
  EXPECT_EQ(attr, 0x21u);
  EXPECT_EQ(size, 7u);
  // Both names are cut independently, each to its own length less one: 5 gives "Long" and 7 gives
  // "LONGFI".
  ASSERT_EQ(l.GetAtWithShortName(1, name, 5, shortName, 7, &attr), 0u);
  EXPECT_STREQ(name, "Long");
  EXPECT_STREQ(shortName, "LONGFI");
  ASSERT_EQ(l.GetAtWithShortName(2, name, sizeof name, shortName, sizeof shortName, &attr), 0u);
  EXPECT_STREQ(name, "");
  EXPECT_STREQ(shortName, "");
  EXPECT_EQ(l.GetAtWithShortName(1, nullptr, 5, shortName, 7, &attr), 4u);
  EXPECT_EQ(l.GetAtWithShortName(1, name, 5, nullptr, 7, &attr), 4u);
  EXPECT_EQ(l.GetAtWithShortName(3, name, 5, shortName, 7, &attr), 2u);
}

TEST(DirList, SortByAttributesThenNameTail) {
  DIR_LIST l;
  l.SetDetailsWanted(1);
  EXPECT_EQ(l.DetailsWanted(), 1u);
  EXPECT_EQ(l.Sort(DIR_SORT_NAME_ASC), 0u);   // fewer than two entries
  const struct {
    const char* name;
    u32 attr;
  } in[] = {{"C:\\d\\zeta", 0x20}, {"C:\\d\\Alpha", 0x10}, {"C:\\d\\beta", 0x20},
            {"C:\\d\\\xE9t\xE9", 0x20}, {"C:\\d\\gamma", 0x10}, {"C:\\d\\alpha", 0x20}};
  for (const auto& e : in) ASSERT_EQ(l.Add(e.name, e.attr, 0, 0), 0u);
  ASSERT_EQ(l.Sort(DIR_SORT_ATTR_ASC | DIR_SORT_NAME_ASC), 0u);
  // The attribute is the first key, so both 0x10 entries precede the 0x20 ones. The name starting
  // with byte E9 follows "zeta", which requires comparing bytes as unsigned; as a signed char it
  // would be negative and come first.
  const char* want[] = {"C:\\d\\Alpha", "C:\\d\\gamma", "C:\\d\\alpha",
                        "C:\\d\\beta",  "C:\\d\\zeta",  "C:\\d\\\xE9t\xE9"};
  for (u32 i = 0; i < 6; ++i) {
    const char* name;
    ASSERT_EQ(l.GetNameAt(i, &name), 0u);
    EXPECT_STREQ(name, want[i]) << i;
  }
  ASSERT_EQ(l.Sort(DIR_SORT_ATTR_DESC | DIR_SORT_NAME_DESC), 0u);
  const char* wantDesc[] = {"C:\\d\\\xE9t\xE9", "C:\\d\\zeta", "C:\\d\\beta",
                            "C:\\d\\alpha",     "C:\\d\\gamma", "C:\\d\\Alpha"};
  for (u32 i = 0; i < 6; ++i) {
    const char* name;
    ASSERT_EQ(l.GetNameAt(i, &name), 0u);
    EXPECT_STREQ(name, wantDesc[i]) << i;
  }
}

}  // namespace
