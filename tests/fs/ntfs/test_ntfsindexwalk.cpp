// The walks over every record in use and over the attributes of one record, on a
// volume filled by ntfscp (whose root index lives in an extension record), against
// ntfscluster -i and ntfsinfo.
#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "NtfsIndexDisk.h"
#include "engine/fsbase/UsageBitmap.h"
#include "fs/ntfs/NtfsIndex.h"
#include "fs/ntfs/NtfsRecord.h"
#include "support/TestSupport.h"

namespace {

using namespace ntfstest;

struct Visits {
  std::vector<u32> records;
  std::vector<u32> extensions;
  std::vector<std::pair<u32, u32>> attributes;   // record, type
  std::vector<u32> after;
  u32 stopAt = 0xFFFFFFFF;
};

ZKSTATUS OnRecord(FRS_VISIT* frs, void* user) {
  auto* v = static_cast<Visits*>(user);
  v->records.push_back(frs->number);
  if (!frs->isBase) v->extensions.push_back(frs->number);
  return frs->number == v->stopAt ? 77 : 0;
}
ZKSTATUS OnAttribute(ATTR_VISIT* attr, void* user) {
  static_cast<Visits*>(user)->attributes.push_back({attr->frs->number, Get32(attr->Attr())});
  return 0;
}
ZKSTATUS After(FRS_VISIT* frs, void* user) {
  static_cast<Visits*>(user)->after.push_back(frs->number);
  return 0;
}

TEST(NtfsMftWalk, VisitsExactlyTheRecordsInUse) {
  for (const char* tool : {"mkntfs", "ntfscp", "ntfscluster", "ntfsinfo"})
    ASSERT_TRUE(zktest::RequireTool(tool));
  NtfsDisk disk;
  ASSERT_TRUE(disk.Make(""));
  std::string part = disk.Cut();
  CopyIn(disk, part, MakeNames(300, 5));
  const zktest::RunResult info = zktest::RunOk("ntfscluster -i " + zktest::Quote(part) + " 2>&1");
  std::smatch m;
  ASSERT_TRUE(std::regex_search(info.output, m, std::regex("mft records in use\\s*:\\s*(\\d+)")));
  const size_t inUse = std::stoul(m[1]);
  std::set<u32> extents;
  const std::regex extent("Inode (\\d+) is an extent of inode (\\d+)");
  for (auto it = std::sregex_iterator(info.output.begin(), info.output.end(), extent);
       it != std::sregex_iterator(); ++it)
    extents.insert(static_cast<u32>(std::stoul((*it)[1])));
  ASSERT_FALSE(extents.empty());
  disk.Paste(part);

  ASSERT_TRUE(disk.Start());
  NTFS_FILESYSTEM* fs = disk.Open();
  ASSERT_NE(fs, nullptr);
  ASSERT_EQ(fs->Init(), 0u);
  Visits forward;
  ASSERT_EQ(ForEachFrs(fs, OnRecord, OnAttribute, After, RESIDENCY_ANY, 0, nullptr, &forward), 0u);
  // ntfscluster counts the records it opens as files; extension records it names apart.
  EXPECT_EQ(forward.records.size(), inUse + extents.size());
  EXPECT_TRUE(std::is_sorted(forward.records.begin(), forward.records.end()));
  EXPECT_TRUE(forward.records == forward.after);
  EXPECT_TRUE(std::set<u32>(forward.extensions.begin(), forward.extensions.end()) == extents);
  for (u32 n : forward.records) EXPECT_TRUE(fs->MftBitmap()->IsSet(n)) << n;
  // Attributes of base records only, each record's in type order; the root's
  // INDEX_ROOT comes through its list from the extension record.
  for (const auto& a : forward.attributes) EXPECT_EQ(extents.count(a.first), 0u);
  std::vector<u32> rootTypes;
  for (const auto& a : forward.attributes)
    if (a.first == 5) rootTypes.push_back(a.second);
  EXPECT_TRUE(std::is_sorted(rootTypes.begin(), rootTypes.end()));
  EXPECT_EQ(std::count(rootTypes.begin(), rootTypes.end(), ATTR_TYPE_INDEX_ROOT), 1);
  EXPECT_EQ(std::count(rootTypes.begin(), rootTypes.end(), ATTR_TYPE_INDEX_ALLOCATION), 1);

  // Reverse: the highest record first, the same records.
  Visits backward;
  ASSERT_EQ(ForEachFrs(fs, OnRecord, nullptr, nullptr, RESIDENCY_ANY, 1, nullptr, &backward), 0u);
  std::vector<u32> reversed(forward.records.rbegin(), forward.records.rend());
  EXPECT_TRUE(backward.records == reversed);
  // An order table puts the system records in its order; the rest follow.
  u32 order[16];
  for (u32 i = 0; i < 16; ++i) order[i] = 15 - i;
  Visits ordered;
  ASSERT_EQ(ForEachFrs(fs, OnRecord, nullptr, nullptr, RESIDENCY_ANY, 0, order, &ordered), 0u);
  ASSERT_GE(ordered.records.size(), 16u);
  for (u32 i = 0; i < 16; ++i) EXPECT_EQ(ordered.records[i], 15 - i);
  EXPECT_TRUE(std::equal(ordered.records.begin() + 16, ordered.records.end(), forward.records.begin() + 16));
  // A non-zero answer stops the walk and comes back.
  Visits stopped;
  stopped.stopAt = 3;
  EXPECT_EQ(ForEachFrs(fs, OnRecord, nullptr, nullptr, RESIDENCY_ANY, 0, nullptr, &stopped), 77u);
  EXPECT_EQ(stopped.records.back(), 3u);
  // Residency filters: the non-resident attributes of $MFT are its $DATA and $BITMAP.
  Visits nonResident;
  ASSERT_EQ(ForEachFrs(fs, nullptr, OnAttribute, nullptr, RESIDENCY_NONRESIDENT, 0, nullptr,
                       &nonResident), 0u);
  std::vector<u32> mft;
  for (const auto& a : nonResident.attributes)
    if (a.first == 0) mft.push_back(a.second);
  EXPECT_TRUE(mft == (std::vector<u32>{ATTR_TYPE_DATA, ATTR_TYPE_BITMAP}));
}

TEST(NtfsMftWalk, AttributeWalkForOneTypeStopsPastIt) {
  ASSERT_TRUE(zktest::RequireTool("mkntfs"));
  NtfsDisk disk;
  ASSERT_TRUE(disk.Make(""));
  ASSERT_TRUE(disk.Start());
  NTFS_FILESYSTEM* fs = disk.Open();
  ASSERT_NE(fs, nullptr);
  ASSERT_EQ(fs->Init(), 0u);
  FRS_VISIT frs;
  frs.volume = fs;
  frs.number = 0;
  frs.isBase = true;
  ASSERT_EQ(fs->ReadRecordSet(0, &frs.set), 0u);
  // Every attribute, as the record holds them.
  std::vector<u32> types;
  u32 at = 0;
  for (ZKSTATUS rc = FirstAttrInRecord(frs.set.base.data(), fs->RecordBytes(), &at); rc == 0;
       rc = NextAttrInRecord(frs.set.base.data(), fs->RecordBytes(), &at))
    types.push_back(Get32(frs.set.base.data() + at));
  struct Seen {
    std::vector<u32> types;
    u32 calls = 0;
  } seen;
  auto collect = [](ATTR_VISIT* a, void* user) -> ZKSTATUS {
    static_cast<Seen*>(user)->types.push_back(Get32(a->Attr()));
    return 0;
  };
  ASSERT_EQ(ForEachAttribute(&frs, 0, RESIDENCY_ANY, collect, &seen), 0u);
  EXPECT_TRUE(seen.types == types);
  seen.types.clear();
  ASSERT_EQ(ForEachAttribute(&frs, ATTR_TYPE_DATA, RESIDENCY_ANY, collect, &seen), 0u);
  EXPECT_TRUE(seen.types == std::vector<u32>{ATTR_TYPE_DATA});
  seen.types.clear();
  ASSERT_EQ(ForEachAttribute(&frs, ATTR_TYPE_DATA, RESIDENCY_RESIDENT, collect, &seen), 0u);
  EXPECT_TRUE(seen.types.empty());
  // The walk for 0x80 never reaches the $BITMAP after it: a callback that fails on
  // anything else would say so.
  auto only80 = [](ATTR_VISIT* a, void*) -> ZKSTATUS { return Get32(a->Attr()) == 0x80 ? 0 : 9; };
  EXPECT_EQ(ForEachAttribute(&frs, ATTR_TYPE_DATA, RESIDENCY_ANY, only80, nullptr), 0u);
  EXPECT_EQ(ForEachAttribute(&frs, 0, RESIDENCY_ANY, only80, nullptr), 9u);
}

}  // namespace
