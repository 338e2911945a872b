// The record and index verifiers over mkntfs volumes filled by ntfscp: a clean
// volume claims exactly its used clusters and every index walks clean; records
// and index values changed in memory give each finding.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "NtfsIndexDisk.h"
#include "NtfsTestDisk.h"
#include "engine/fsbase/UsageBitmap.h"
#include "fs/ntfs/NtfsFrs.h"
#include "fs/ntfs/NtfsIndex.h"
#include "fs/ntfs/NtfsRecord.h"
#include "fs/ntfs/NtfsVerify.h"

namespace {

using namespace ntfstest;

// The tests that need a volume skip when this is false. ConversionTypes and
// NextAttributeRecordStaysInsideTheRecord work on plain values and run without the tools.
bool Tools() {
  for (const char* tool : {"mkntfs", "ntfsinfo", "ntfsls", "ntfscp", "ntfsresize"})
    if (!zktest::RequireTool(tool)) return false;
  return true;
}

// A mounted volume with files in the root and in a subdirectory made through the
// engine, and the maps the verifiers take.
struct Volume {
  NtfsDisk disk;
  // Set by Make from disk.Open(). It belongs to the current start: a test that stops and starts
  // the disk has to open and Init it again.
  NTFS_FILESYSTEM* fs = nullptr;
  std::map<std::string, u32> root;   // name -> record

  // The order matters: files are copied in and the root is listed while the partition is cut out,
  // then it is pasted back, and only then does the engine start. With files = 0 the volume holds
  // just what mkntfs made. False means a step failed and fs must not be used.
  bool Make(const std::string& args, size_t files) {
    if (!disk.Make(args)) return false;
    std::string part = disk.Cut();
    std::vector<std::string> names;
    for (size_t i = 0; i < files; ++i) names.push_back("file number " + std::to_string(i) + ".txt");
    CopyIn(disk, part, names);
    root = ListWithRecords(part, "/");
    disk.Paste(part);
    if (!disk.Start()) return false;
    fs = disk.Open();
    return fs && fs->Init() == ZK_OK;
  }
  // A private copy of the volume bitmap. A set bit is a used cluster nobody has claimed yet, and
  // the verifier clears it when a run claims it. Each check needs a new map, since clusters
  // claimed in an earlier one would count as cross-linked.
  std::unique_ptr<USAGE_BITMAP> ClaimMap() {
    auto map = std::make_unique<USAGE_BITMAP>();
    EXPECT_EQ(map->Create(fs->VolumeBitmap()->GetBitCount(), false), 0u);
    EXPECT_EQ(map->CopyFrom(fs->VolumeBitmap()), 0u);
    return map;
  }
  // One bit for each MFT record. Tests use it in two roles: as the directory map, where set means
  // the record is a directory, and as the unreferenced map, which starts all set and loses a bit
  // for each record an index entry names.
  std::unique_ptr<USAGE_BITMAP> RecordMap(bool allSet) {
    auto map = std::make_unique<USAGE_BITMAP>();
    EXPECT_EQ(map->Create(static_cast<u32>(fs->GetMftBitmapBits()), allSet), 0u);
    return map;
  }
  // Every in-use base record's runs claimed; the first failure.
  ZKSTATUS ClaimAll(USAGE_BITMAP* claim, u64* allocated, u64* clusterless) {
    *allocated = *clusterless = 0;
    // Holds a raw look at each record, so that it can be judged before it is opened.
    std::vector<u8> record(fs->RecordBytes());
    for (u32 n = 0; n < fs->GetFrsCount(); ++n) {
      if (!fs->MftBitmap()->IsSet(n)) continue;
      // 9999 marks a read failure of this helper, apart from the codes that opening and verifying
      // return.
      if (fs->ReadFrs(n, record.data(), 0) != ZK_OK) return 9999;
      // A record with a base reference is an extension: its attributes are claimed through its
      // base record, and claiming them here too would report a cross-link.
      if (Get64(record.data() + FRS_BASE) != 0 || !(Get16(record.data() + FRS_FLAGS) & FRS_IN_USE)) continue;
      NTFS_FRS* frs = nullptr;
      ZKSTATUS rc = fs->OpenFrs(n, FRS_MODE_IN_USE, &frs);
      if (rc != ZK_OK) return rc;
      NTFS_RUN_TOTALS t;
      rc = VerifyAttributeRuns(frs, claim, 1, &t);
      // Closed before the verifier's code is looked at, so a finding does not leave the record
      // open.
      EXPECT_EQ(fs->CloseFrs(&frs), 0u);
      if (rc != ZK_OK) return rc;
      *allocated += t.allocatedClusters;
      *clusterless += t.clusterlessClusters;
    }
    return ZK_OK;
  }
  // Opens the directory, walks its index with VerifyIndex and returns that code. Where the caller
  // passes no last or smallest, locals take the values; fat goes on as it is, null included.
  ZKSTATUS Index(u32 dir, USAGE_BITMAP* dirs, USAGE_BITMAP* unref, u32* last = nullptr, u32* fat = nullptr,
                 u32* smallest = nullptr) {
    NTFS_FRS* frs = nullptr;
    ZKSTATUS rc = fs->OpenFrs(dir, FRS_MODE_IN_USE, &frs);
    if (rc != ZK_OK) return rc;
    u32 l = 0, s = 4096;
    rc = VerifyIndex(frs, dirs, unref, last ? last : &l, smallest ? smallest : &s, fat);
    EXPECT_EQ(fs->CloseFrs(&frs), 0u);
    return rc;
  }
};

TEST(NtfsVerify, CleanVolumesClaimTheirUsedClustersAndWalkEveryIndex) {
  if (!Tools()) GTEST_SKIP();
  for (const char* args : {"-c 512", "-c 4096", "-c 65536"}) {
    SCOPED_TRACE(args);
    Volume v;
    ASSERT_TRUE(v.Make(args, 40));
    auto claim = v.ClaimMap();
    const u32 last = static_cast<u32>(v.fs->ClusterCount()) - 1;   // padding bits past it stay set
    // Counted before the claims start, because claiming clears these bits.
    const u32 used = claim->GetSetCount(0, last, ~0u);
    u64 allocated = 0, clusterless = 0;
    // Two results together prove an exact claim: no bit left set means no used cluster was missed,
    // and allocated equal to the earlier count means none was counted twice.
    ASSERT_EQ(v.ClaimAll(claim.get(), &allocated, &clusterless), 0u);
    // Every used cluster belongs to one record, and $BadClus's sparse $Bad covers
    // the volume without disk space.
    EXPECT_EQ(claim->GetSetCount(0, last, ~0u), 0u) << claim->GetNextSet(0);
    EXPECT_EQ(allocated, used);
    EXPECT_EQ(clusterless, 0u);

    // Only the root (5) and $Extend (11) are marked as directories; the copied files all lie in
    // the root.
    auto dirs = v.RecordMap(false);
    dirs->SetBit(5);
    dirs->SetBit(11);
    auto unref = v.RecordMap(true);
    // The smallest block size starts at 1048576, so the 4096 expected below can only come from the
    // walk.
    u32 fat = 0, smallest = 1u << 20;
    ASSERT_EQ(v.Index(5, dirs.get(), unref.get(), nullptr, &fat, &smallest), 0u);
    EXPECT_EQ(smallest, 4096u);
    // ntfscp's names are POSIX ones, which a FAT directory would not hold as they
    // are; the eleven system names are Win32 & DOS with lower-case letters: 64
    // bytes each.
    EXPECT_EQ(fat, 11u * 64);
    for (const auto& [name, rec] : v.root) EXPECT_TRUE(unref->IsClear(rec)) << name;
    // The root's index holds an entry "." for the root itself, which clears its own bit. Records 0
    // to 11 are twelve system files; without "." eleven names are left, which makes the 704 bytes
    // above.
    EXPECT_TRUE(unref->IsClear(5));
    EXPECT_TRUE(unref->IsSet(12));   // a reserved record no directory names
  }
}

TEST(NtfsVerify, ASecondClaimOfTheSameClustersIsACrossLinkAndClaimsThemAll) {
  if (!Tools()) GTEST_SKIP();
  Volume v;
  ASSERT_TRUE(v.Make("", 4));
  auto claim = v.ClaimMap();
  NTFS_FRS* frs = nullptr;
  ASSERT_EQ(v.fs->OpenFrs(2, FRS_MODE_IN_USE, &frs), 0u);   // $LogFile
  NTFS_RUN_TOTALS first, second;
  // The claim is measured as a drop in set bits: it must equal the clusters the totals report.
  const u32 before = claim->GetTotalSetCount();
  EXPECT_EQ(VerifyAttributeRuns(frs, claim.get(), 1, &first), 0u);
  EXPECT_GT(first.allocatedClusters, 0u);
  EXPECT_EQ(before - claim->GetTotalSetCount(), first.allocatedClusters);
  EXPECT_EQ(first.lastType, ATTR_TYPE_DATA);
  // The same runs now meet bits the first pass cleared. The code is the cross-link, yet the totals
  // match the first pass, so the walk went on to the end of the runs instead of stopping at the
  // first collision.
  EXPECT_EQ(VerifyAttributeRuns(frs, claim.get(), 1, &second), ZK_CHK_CROSS_LINK);
  EXPECT_EQ(second.allocatedClusters, first.allocatedClusters);
  EXPECT_EQ(v.fs->CloseFrs(&frs), 0u);
}

TEST(NtfsVerify, ARunPastTheClaimMapGives1533AndClaimsNothing) {
  if (!Tools()) GTEST_SKIP();
  Volume v;
  ASSERT_TRUE(v.Make("", 0));
  USAGE_BITMAP small;
  // Clusters 0 to 15 only, all marked as used and unclaimed.
  ASSERT_EQ(small.Create(16, true), 0u);
  NTFS_FRS* frs = nullptr;
  ASSERT_EQ(v.fs->OpenFrs(6, FRS_MODE_IN_USE, &frs), 0u);   // $Bitmap lies past cluster 16
  NTFS_RUN_TOTALS t;
  EXPECT_EQ(VerifyAttributeRuns(frs, &small, 1, &t), ZK_BAD_RUN);
  // All 16 bits are still set and nothing is counted: a run is measured against the map before any
  // bit of it is cleared.
  EXPECT_EQ(small.GetTotalSetCount(), 16u);
  EXPECT_EQ(t.allocatedClusters, 0u);
  EXPECT_EQ(v.fs->CloseFrs(&frs), 0u);
}

// The unnamed $DATA record of a base record image.
u8* DataAttr(NTFS_FILESYSTEM* fs, NTFS_FRS* frs) {
  u32 offset = 0;
  if (FindAttrInRecord(frs->Base(), fs->RecordBytes(), ATTR_TYPE_DATA, ATTR_NO_NAME, nullptr, -1, 0, &offset) != 0)
    return nullptr;
  // Points into the open record's own buffer, so a write through it changes what the verifier
  // sees.
  return frs->Base() + offset;
}

TEST(NtfsVerify, SizesAndFlagsOfANonResidentAttributeAreChecked) {
  if (!Tools()) GTEST_SKIP();
  Volume v;
  ASSERT_TRUE(v.Make("", 0));
  const u32 cb = v.fs->ClusterBytes();
  // One change to $LogFile's $DATA header. A field of 0 means no size is touched, delta is added
  // to the named size, and flags are ORed in, so 0 leaves them alone.
  struct Case {
    const char* what;
    u32 field;
    s64 delta;
    u16 flags;
    u32 encryptionTest;
    ZKSTATUS want;
  } cases[] = {
      {"allocated off the cluster grid", ATTR_ALLOCATED_SIZE, 512, 0, 1, ZK_CHK_SIZES},
      {"data size past the allocation", ATTR_DATA_SIZE, cb, 0, 1, ZK_CHK_SIZES},
      {"valid length past the data size", ATTR_INITIALIZED_SIZE, 1, 0, 1, ZK_CHK_SIZES},
      {"encrypted with the test on", 0, 0, 0x4000, 1, ZK_CHK_ENCRYPTED},
      {"encrypted with the test off", 0, 0, 0x4000, 0, 0},
      {"data size short of the allocation leaves slack", ATTR_DATA_SIZE, -100, 0, 1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    NTFS_FRS* frs = nullptr;
    ASSERT_EQ(v.fs->OpenFrs(2, FRS_MODE_IN_USE, &frs), 0u);
    u8* data = DataAttr(v.fs, frs);
    ASSERT_NE(data, nullptr);
    // The record is changed in memory only. This copy goes back before the close, so the next case
    // starts from a sound record.
    std::vector<u8> saved(frs->Base(), frs->Base() + v.fs->RecordBytes());
    // Lowering the data size alone would leave the valid length above it, which is itself a
    // ZK_CHK_SIZES finding. Both go down together so that only the slack is tested.
    if (c.field == ATTR_DATA_SIZE && c.delta < 0) {
      Put64(data + ATTR_DATA_SIZE, Get64(data + ATTR_DATA_SIZE) - 100);
      Put64(data + ATTR_INITIALIZED_SIZE, Get64(data + ATTR_DATA_SIZE));
    } else if (c.field) {
      Put64(data + c.field, Get64(data + c.field) + static_cast<u64>(c.delta));
    }
    Put16(data + ATTR_FLAGS, static_cast<u16>(Get16(data + ATTR_FLAGS) | c.flags));
    auto claim = v.ClaimMap();
    const u32 before = claim->GetTotalSetCount();
    NTFS_RUN_TOTALS t;
    EXPECT_EQ(VerifyAttributeRuns(frs, claim.get(), c.encryptionTest, &t), c.want);
    if (c.want != 0) {
      EXPECT_EQ(claim->GetTotalSetCount(), before);   // refused before any run
    }
    if (c.delta == -100) {
      // The log's data fills its allocation exactly, so cutting 100 bytes off leaves 100 bytes of
      // slack.
      EXPECT_EQ(t.slackBytes, 100u);
    }
    std::memcpy(frs->Base(), saved.data(), saved.size());
    EXPECT_EQ(v.fs->CloseFrs(&frs), 0u);
  }
}

TEST(NtfsVerify, ANonResidentFileNameIsRefused) {
  if (!Tools()) GTEST_SKIP();
  Volume v;
  ASSERT_TRUE(v.Make("", 0));
  NTFS_FRS* frs = nullptr;
  ASSERT_EQ(v.fs->OpenFrs(3, FRS_MODE_IN_USE, &frs), 0u);
  u32 offset = 0;
  ASSERT_EQ(FindAttrInRecord(frs->Base(), v.fs->RecordBytes(), ATTR_TYPE_FILE_NAME, ATTR_ANY_NAME, nullptr, -1, 0,
                             &offset), 0u);
  // Only the flag byte is changed; the rest of the header is still that of a resident attribute.
  // The refusal must therefore come from the type and the flag, before any run is looked for.
  frs->Base()[offset + ATTR_NONRESIDENT] = 1;
  auto claim = v.ClaimMap();
  NTFS_RUN_TOTALS t;
  EXPECT_EQ(VerifyAttributeRuns(frs, claim.get(), 1, &t), ZK_NEEDS_RESIDENT);
  // The totals name the attribute that stopped the check even when the call fails.
  EXPECT_EQ(t.lastType, ATTR_TYPE_FILE_NAME);
  frs->Base()[offset + ATTR_NONRESIDENT] = 0;
  EXPECT_EQ(v.fs->CloseFrs(&frs), 0u);
}

TEST(NtfsVerify, AttributeListEntriesAreCheckedInOrderAndShape) {
  if (!Tools()) GTEST_SKIP();
  Volume v;
  ASSERT_TRUE(v.Make("", 0));
  NTFS_FRS* frs = nullptr;
  ASSERT_EQ(v.fs->OpenFrs(2, FRS_MODE_IN_USE, &frs), 0u);
  ASSERT_EQ(frs->CreateAttrList(), 0u);   // held in memory: the record is not flushed before the end
  // The list is edited in place through the const accessor, because the verifier reads it from
  // this open record.
  auto& list = const_cast<std::vector<u8>&>(frs->List());
  const std::vector<u8> sound = list;
  // An unnamed entry is a 26-byte header rounded up to 32. Three of them are needed because the
  // cases change the first and the second and cut into the last one.
  ASSERT_GE(sound.size(), 3u * 32);
  struct Case {
    const char* what;
    void (*change)(std::vector<u8>& l);
    ZKSTATUS want;
  } cases[] = {
      {"a sound list", [](std::vector<u8>&) {}, 0},
      {"types out of order", [](std::vector<u8>& l) { Put32(&l[32], 0x05); }, ZK_CHK_LIST_ORDER},
      {"an entry longer than its name needs", [](std::vector<u8>& l) { Put16(&l[LIST_LENGTH], 40); },
       ZK_CHK_LIST_ENTRY},
      {"a named entry's name elsewhere",
       [](std::vector<u8>& l) {
         // A one-character name said to start at 24, inside the 26-byte entry header, where a name
         // can only follow it.
         l[LIST_NAME_LENGTH] = 1;
         l[LIST_NAME_OFFSET] = 24;
       },
       ZK_CHK_LIST_ENTRY},
      {"an entry past the list", [](std::vector<u8>& l) { l.resize(l.size() - 8); }, ZK_CHK_LIST_ENTRY},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case starts from the sound list, so changes do not pile up; the shortened list gets its
    // 8 bytes back too.
    list = sound;
    c.change(list);
    auto claim = v.ClaimMap();
    NTFS_RUN_TOTALS t;
    EXPECT_EQ(VerifyAttributeRuns(frs, claim.get(), 1, &t), c.want);
    if (c.want == 0) {
      EXPECT_GT(t.allocatedClusters, 0u);
    }
  }
  // The sound list must be back before it is removed, since the removal works from the entries.
  list = sound;
  ASSERT_EQ(frs->RemoveAttrList(), 0u);
  EXPECT_EQ(v.fs->CloseFrs(&frs), 0u);
  // Making the list and taking it away again must leave a volume that passes the outside check.
  EXPECT_EQ(ResizeCheck(v.disk), 0);
}

TEST(NtfsVerify, PartsThatLeaveAGapOrOverlapAreRefusedBeforeTheRunsAreRead) {
  if (!Tools()) GTEST_SKIP();
  struct Case {
    const char* what;
    s64 shift;   // the later part's first position after the first part's end
    ZKSTATUS want;
  } cases[] = {{"a gap", 4, ZK_CHK_EXTENT_GAP}, {"an overlap", -2, ZK_CHK_EXTENT_OVERLAP}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case gets its own volume, because the added part stays in the record.
    Volume v;
    ASSERT_TRUE(v.Make("", 0));
    NTFS_FRS* frs = nullptr;
    ASSERT_EQ(v.fs->OpenFrs(2, FRS_MODE_IN_USE, &frs), 0u);
    NTFS_ATTR* data = nullptr;
    ASSERT_EQ(frs->OpenAttr(ATTR_MODE_NONRESIDENT, ATTR_TYPE_DATA, ATTR_NO_NAME, nullptr, 0, &data), 0u);
    // The first position after the first part, since the header stores the highest one it covers.
    const u64 end = Get64(data->Header() + ATTR_HIGHEST_VCN) + 1;
    u32 record = 0, offset = 0;
    // If the first part covered 0 to 999, end would be 1000: a shift of 4 starts the new part at
    // 1004 and leaves four positions uncovered, and -2 starts it at 998, which the first part
    // already holds.
    ASSERT_EQ(data->CreateExtensionPart(static_cast<u64>(static_cast<s64>(end) + c.shift), &record, &offset), 0u);
    auto claim = v.ClaimMap();
    const u32 before = claim->GetTotalSetCount();
    NTFS_RUN_TOTALS t;
    EXPECT_EQ(VerifyAttributeRuns(frs, claim.get(), 1, &t), c.want);
    // No bit was cleared, so the parts are compared with each other before any run is claimed.
    EXPECT_EQ(claim->GetTotalSetCount(), before);
    EXPECT_EQ(t.lastType, ATTR_TYPE_DATA);
    // The image is a scratch copy: nothing of this test is kept.
    v.disk.Stop();
  }
}

// The $FILE_NAME value of a record held open.
u8* FileNameValue(NTFS_FILESYSTEM* fs, NTFS_FRS* frs) {
  u32 offset = 0;
  // FindAttrInRecord returns 0 when it finds the attribute, so any other value means there is
  // none.
  if (FindAttrInRecord(frs->Base(), fs->RecordBytes(), ATTR_TYPE_FILE_NAME, ATTR_ANY_NAME, nullptr, -1, 0, &offset))
    return nullptr;
  u8* attr = frs->Base() + offset;
  // The value's offset counts from the attribute header, not from the record. The pointer leads
  // into the open record, so writes change it in place.
  return attr + Get16(attr + ATTR_VALUE_OFFSET);
}

TEST(NtfsVerify, AnEntryIsCheckedAgainstTheRecordItNames) {
  if (!Tools()) GTEST_SKIP();
  Volume v;
  ASSERT_TRUE(v.Make("", 10));
  const u32 target = v.root.at("file number 7.txt");
  // The change is made to the record, by its base or its $FILE_NAME value, while the root's index
  // entry stays as it was. The walk then finds the two disagreeing.
  struct Case {
    const char* what;
    u32 record;
    void (*change)(u8* base, u8* fileName);
    ZKSTATUS want;
  } cases[] = {
      {"the record reused", target, [](u8* b, u8*) { Put16(b + FRS_SEQUENCE, Get16(b + FRS_SEQUENCE) + 1); },
       ZK_CHK_SEQUENCE},
      {"no links", target, [](u8* b, u8*) { Put16(b + FRS_LINKS, 0); }, ZK_CHK_NO_LINKS},
      {"the name under another parent", target, [](u8*, u8* fn) { Put32(fn + FN_PARENT, 11); },
       ZK_CHK_NAME_MISMATCH},
      {"another name", target, [](u8*, u8* fn) { Put16(fn + FN_NAME, 'X'); }, ZK_CHK_NAME_MISMATCH},
      {"a file named a directory", target,
       [](u8*, u8* fn) { Put32(fn + FN_FLAGS, Get32(fn + FN_FLAGS) | 0x10000000); }, ZK_CHK_FILE_FLAGS},
      {"a directory not named one", 11,
       [](u8*, u8* fn) { Put32(fn + FN_FLAGS, Get32(fn + FN_FLAGS) & ~0x10000000u); }, ZK_CHK_FILE_FLAGS},
      {"a system file created at another time", 3,
       [](u8*, u8* fn) { Put64(fn + FN_CREATED, Get64(fn + FN_CREATED) + 1); }, ZK_CHK_FILE_FLAGS},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    NTFS_FRS* held = nullptr;   // the verifier's open shares this one
    ASSERT_EQ(v.fs->OpenFrs(c.record, FRS_MODE_IN_USE, &held), 0u);
    // Kept for putting the record back, since the changes go straight into the shared buffer.
    std::vector<u8> saved(held->Base(), held->Base() + v.fs->RecordBytes());
    u8* fn = FileNameValue(v.fs, held);
    ASSERT_NE(fn, nullptr);
    c.change(held->Base(), fn);
    auto dirs = v.RecordMap(false);
    // The root must be marked as a directory, or the walk ends with ZK_CHK_PARENT_NOT_DIR before
    // it gets to the changed record. $Extend is marked as the other directory.
    dirs->SetBit(5);
    dirs->SetBit(11);
    auto unref = v.RecordMap(true);
    u32 last = 0;
    EXPECT_EQ(v.Index(5, dirs.get(), unref.get(), &last), c.want);
    // The walk reports the record it stopped at, which shows that the code came from the changed
    // record and not from another entry.
    EXPECT_EQ(last, c.record);
    std::memcpy(held->Base(), saved.data(), saved.size());
    EXPECT_EQ(v.fs->CloseFrs(&held), 0u);
  }
  // The parent must be marked a directory.
  auto dirs = v.RecordMap(false);
  // The records are sound again here; the empty directory map alone causes the finding.
  auto unref = v.RecordMap(true);
  EXPECT_EQ(v.Index(5, dirs.get(), unref.get()), ZK_CHK_PARENT_NOT_DIR);
}

// The root's $I30 values held in the record image: root value and bitmap.
struct RootValues {
  // These pointers lead into the open record's buffer and hold only while it is open. One stays
  // null when its attribute is not found, and bitmap also when the bitmap is not resident.
  u8* root = nullptr;
  u32 rootLength = 0;
  u8* bitmap = nullptr;
  u8* bitmapAttr = nullptr;
  u8* allocationAttr = nullptr;
};
RootValues FindRoot(NTFS_FILESYSTEM* fs, NTFS_FRS* frs) {
  RootValues r;
  // The name of a directory's file name index, four characters long, as the searches below state.
  const char16_t i30[] = u"$I30";
  u32 offset = 0;
  if (FindAttrInRecord(frs->Base(), fs->RecordBytes(), ATTR_TYPE_INDEX_ROOT, 4, i30, -1, 0, &offset) == 0) {
    u8* a = frs->Base() + offset;
    r.root = a + Get16(a + ATTR_VALUE_OFFSET);
    r.rootLength = Get32(a + ATTR_VALUE_LENGTH);
  }
  if (FindAttrInRecord(frs->Base(), fs->RecordBytes(), ATTR_TYPE_BITMAP, 4, i30, -1, 0, &offset) == 0) {
    u8* a = frs->Base() + offset;
    r.bitmapAttr = a;
    // A non-resident bitmap has no value in the record to point at, so only its header is kept.
    if (!a[ATTR_NONRESIDENT]) r.bitmap = a + Get16(a + ATTR_VALUE_OFFSET);
  }
  if (FindAttrInRecord(frs->Base(), fs->RecordBytes(), ATTR_TYPE_INDEX_ALLOCATION, 4, i30, -1, 0, &offset) == 0)
    r.allocationAttr = frs->Base() + offset;
  return r;
}

TEST(NtfsVerify, HostileRootValuesAndBlockMapsGiveACode) {
  if (!Tools()) GTEST_SKIP();
  Volume v;
  ASSERT_TRUE(v.Make("", 10));   // the root's entries lie in one index block
  // Each change edits the root's record image. The index header lies 16 bytes into the root value
  // and starts with the offset of the first entry, counted from that header, so the first entry is
  // at root + 16 + Get32(root + 16).
  struct Case {
    const char* what;
    void (*change)(RootValues& r);
    ZKSTATUS want;
  } cases[] = {
      {"an entry of length 0", [](RootValues& r) { Put16(r.root + 16 + Get32(r.root + 16) + IE_LENGTH, 0); },
       ZK_BAD_INDEX_ENTRY},
      {"an entry past the node",
       [](RootValues& r) { Put16(r.root + 16 + Get32(r.root + 16) + IE_LENGTH, 4096); }, ZK_BAD_INDEX_ENTRY},
      {"a child past the bitmap",
       [](RootValues& r) {
         // An entry with a child keeps the child's VCN in its last 8 bytes. For an end entry of 24
         // bytes that is offset 16, right behind the entry's header.
         u8* e = r.root + 16 + Get32(r.root + 16);
         Put64(e + Get16(e + IE_LENGTH) - 8, 1000);
       },
       ZK_CHK_BLOCK_PAST_BITMAP},
      {"a child at the bitmap's bit count",
       [](RootValues& r) {
         u8* e = r.root + 16 + Get32(r.root + 16);
         // The bits run from 0 to 63, so 64 is the first number outside: the bound itself is
         // tested, where 1000 lies well past it.
         Put64(e + Get16(e + IE_LENGTH) - 8, 64);   // 8 bytes of bitmap, 4 KiB blocks of 4 KiB clusters
       },
       ZK_CHK_BLOCK_PAST_BITMAP},
      {"a block not marked used", [](RootValues& r) { r.bitmap[0] &= 0xFE; }, ZK_CHK_BLOCK_NOT_MARKED},
      {"a block marked that no entry reaches", [](RootValues& r) { r.bitmap[0] |= 0x80; },
       ZK_CHK_UNREACHED_BLOCK},
      {"blocks without a bitmap", [](RootValues& r) { Put32(r.bitmapAttr + ATTR_TYPE, 0xB8); }, ZK_CHK_NO_BITMAP},
      {"a bitmap without blocks", [](RootValues& r) { Put32(r.allocationAttr + ATTR_TYPE, 0xA8); },
       ZK_CHK_BITMAP_ALONE},
      {"a record number beyond 32 bits", [](RootValues& r) { Put16(r.root + 16 + Get32(r.root + 16) + 4, 1); },
       ZK_CHK_BAD_REFERENCE},
      {"a block size the clusters-per-block byte does not give", [](RootValues& r) { Put32(r.root + 8, 8192); },
       ZK_INDEX_SIZE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    NTFS_FRS* held = nullptr;
    ASSERT_EQ(v.fs->OpenFrs(5, FRS_MODE_IN_USE, &held), 0u);
    std::vector<u8> saved(held->Base(), held->Base() + v.fs->RecordBytes());
    RootValues r = FindRoot(v.fs, held);
    ASSERT_NE(r.root, nullptr);
    // The block map cases write to the bitmap's bytes, so it has to be resident.
    ASSERT_NE(r.bitmap, nullptr);
    // A large root: only the end entry with its child.
    ASSERT_EQ(Get16(r.root + 16 + Get32(r.root + 16) + IE_FLAGS), IE_SUBNODE | IE_END);
    c.change(r);
    // With every record marked as a directory, the parent check cannot answer before the changed
    // value is met.
    auto dirs = v.RecordMap(true);
    auto unref = v.RecordMap(true);
    EXPECT_EQ(v.Index(5, dirs.get(), unref.get()), c.want);
    // Undone before the close, as the next case opens the same record.
    std::memcpy(held->Base(), saved.data(), saved.size());
    EXPECT_EQ(v.fs->CloseFrs(&held), 0u);
  }
  auto dirs = v.RecordMap(true);
  auto unref = v.RecordMap(true);
  // A last walk over the restored record gives 0, which shows the codes above came from the
  // changes alone.
  EXPECT_EQ(v.Index(5, dirs.get(), unref.get()), 0u);
}

TEST(NtfsVerify, ABlockWhoseOwnVcnIsAnotherGives1556) {
  if (!Tools()) GTEST_SKIP();
  Volume v;
  ASSERT_TRUE(v.Make("", 10));
  NTFS_FRS* frs = nullptr;
  ASSERT_EQ(v.fs->OpenFrs(5, FRS_MODE_IN_USE, &frs), 0u);
  NTFS_ATTR* alloc = nullptr;
  ASSERT_EQ(frs->OpenAttr(ATTR_MODE_NONRESIDENT, ATTR_TYPE_INDEX_ALLOCATION, 4, u"$I30", 0, &alloc), 0u);
  // The volume cluster that holds the index's first block, VCN 0.
  s64 cluster = 0;
  ASSERT_EQ(alloc->LookupCluster(0, &cluster, nullptr, nullptr, nullptr, nullptr), 0u);
  EXPECT_EQ(frs->CloseAttr(&alloc), 0u);
  EXPECT_EQ(v.fs->CloseFrs(&frs), 0u);
  // Byte position in the disk image: the partition's start plus the cluster's place in the volume.
  const u64 at = static_cast<u64>(kStart) * 512 + static_cast<u64>(cluster) * v.fs->ClusterBytes();
  // The image is written only after the engine has stopped, and the handles are closed before
  // that.
  v.disk.Stop();
  // Little-endian 3 with the other bytes zero, while the block lies at VCN 0. Bytes 16 to 23 keep
  // clear of the sector's last two bytes, which carry the update sequence, so the block still
  // reads as whole and only its VCN is wrong.
  const u8 vcn[8] = {3};   // the block's own VCN, in its first sector
  WriteAt(v.disk.Image(), at + 16, vcn, sizeof vcn);
  ASSERT_TRUE(v.disk.Start());
  // The pointer from before the stop belongs to the earlier start and is replaced.
  v.fs = v.disk.Open();
  ASSERT_NE(v.fs, nullptr);
  ASSERT_EQ(v.fs->Init(), 0u);
  auto dirs = v.RecordMap(true);
  auto unref = v.RecordMap(true);
  EXPECT_EQ(v.Index(5, dirs.get(), unref.get()), ZK_CHK_BLOCK_VCN);
  // Every entry of the block was walked before its VCN was compared.
  for (const auto& [name, rec] : v.root) EXPECT_TRUE(unref->IsClear(rec)) << name;
}

TEST(NtfsVerify, ConversionTypes) {
  // Of the types tried, those up to 0xB0 pass, while 0xC0 to 0x100 in steps of 16 and the end
  // marker give 1682. 0xFF passes although it lies between two refused ones, so a plain range test
  // would not do.
  struct Case {
    u32 type;
    ZKSTATUS want;
  } cases[] = {{0x10, 0},    {0x80, 0},    {0xB0, 0},    {0xC0, 1682}, {0xD0, 1682},
               {0xE0, 1682}, {0xF0, 1682}, {0x100, 1682}, {0xFF, 0},   {0xFFFFFFFF, 1682}};
  for (const Case& c : cases) EXPECT_EQ(ConversionTypeTest(c.type), c.want) << std::hex << c.type;
}

TEST(NtfsVerify, NextAttributeRecordStaysInsideTheRecord) {
  // A record built by hand: the first attribute at 56 is 24 bytes long, the end marker follows at
  // 80, and the bytes in use end at 88.
  std::vector<u8> rec(1024, 0);
  Put16(rec.data() + FRS_FIRST_ATTR, 56);
  Put32(rec.data() + FRS_BYTES_IN_USE, 56 + 24 + 8);
  Put32(rec.data() + 56, 0x10);
  Put32(rec.data() + 56 + 4, 24);
  Put32(rec.data() + 80, ATTR_END);
  const u8* at = nullptr;
  // A null position is answered with a code of its own instead of being taken as the start of the
  // record.
  EXPECT_EQ(NextAttributeRecord(rec.data(), 1024, &at), 725u);
  at = rec.data() + 56;
  // One step adds the attribute's length: 56 + 24 = 80, the end marker.
  EXPECT_EQ(NextAttributeRecord(rec.data(), 1024, &at), 0u);
  EXPECT_EQ(at, rec.data() + 80);
  // Standing on the end marker, the call reports 19 and still moves the position to 88, the end of
  // the bytes in use.
  EXPECT_EQ(NextAttributeRecord(rec.data(), 1024, &at), 19u);
  EXPECT_EQ(at, rec.data() + 88);
  // Each length breaks one bound: 8 is shorter than the 16 bytes required, 2048 exceeds the
  // 1024-byte record, 40 would lead to 96, past the 88 in use, and 0 would never move on.
  struct Case {
    const char* what;
    u32 length;
  } bad[] = {{"below 16", 8}, {"above the record", 2048}, {"past the bytes in use", 40}, {"zero", 0}};
  for (const Case& c : bad) {
    SCOPED_TRACE(c.what);
    Put32(rec.data() + 56 + 4, c.length);
    at = rec.data() + 56;
    EXPECT_EQ(NextAttributeRecord(rec.data(), 1024, &at), 1513u);
    // On a refusal the position stays where it was, so the caller still knows which attribute is
    // bad.
    EXPECT_EQ(at, rec.data() + 56);
  }
}

TEST(NtfsVerify, RecordBuffersByHandle) {
  if (!Tools()) GTEST_SKIP();
  Volume v;
  ASSERT_TRUE(v.Make("", 0));
  NTFS_FRS* frs = nullptr;
  ASSERT_EQ(v.fs->OpenFrs(5, FRS_MODE_IN_USE, &frs), 0u);
  // Handle 0 is the base record itself. Handles run from 0 to 15: -1 and 16 lie just outside,
  // while 15 is in range but has nothing open.
  EXPECT_EQ(frs->GetFrsBuf(0), frs->Base());
  EXPECT_EQ(frs->GetFrsBuf(-1), nullptr);
  EXPECT_EQ(frs->GetFrsBuf(16), nullptr);
  EXPECT_EQ(frs->GetFrsBuf(15), nullptr);   // a slot not open
  s32 h = -1;
  ASSERT_EQ(frs->OpenFrsBuf(11, &h), 0u);
  // An opened record gets a handle above 0, as 0 is taken by the base record.
  ASSERT_GT(h, 0);
  EXPECT_NE(frs->GetFrsBuf(h), nullptr);
  EXPECT_NE(frs->GetFrsBuf(h), frs->Base());
  EXPECT_EQ(frs->CloseFrsBuf(h), 0u);
  // A closed handle answers like a slot that is not open, so a buffer pointer must be asked for
  // again and not kept past the close.
  EXPECT_EQ(frs->GetFrsBuf(h), nullptr);
  EXPECT_EQ(v.fs->CloseFrs(&frs), 0u);
}

}  // namespace
