// Security descriptors: the hash against the entries mkntfs writes into $SDS, the
// default descriptors by their flags, and the next id and offset read from a fresh
// volume's $SII, with the placement of new $SDS entries.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "NtfsTestDisk.h"
#include "fs/ntfs/NtfsIndex.h"
#include "fs/ntfs/NtfsRecord.h"
#include "fs/ntfs/NtfsSecurity.h"
#include "fs/ntfs/NtfsSupport.h"
#include "support/TestSupport.h"

namespace {

using namespace ntfstest;

// Compares the security descriptor routines with volumes made by mkntfs and with ntfs-3g's
// readers. An $SDS entry is a 20-byte header (hash, id, own offset, length) followed by the
// descriptor, padded to 16 bytes and repeated SDS_MIRROR_DISTANCE further on; $SII finds it by id
// and $SDH by hash. The first tests check hash, default descriptors, id scan and placement one by
// one; the last two chain them: scan for id and offset, add a descriptor to the open indexes,
// close them, stop the engine, and only then audit the volume.
constexpr u32 kSecure = 9;

TEST(NtfsSecurity, HashCoversWholeWordsAsMkntfsStoresIt) {
  ASSERT_TRUE(zktest::RequireTool("mkntfs"));
  ASSERT_TRUE(zktest::RequireTool("ntfscat"));
  NtfsDisk disk;
  ASSERT_TRUE(disk.Make(""));
  const std::string part = disk.Cut();
  const std::string sds = disk.Dir().File("sds.bin");
  zktest::RunOk("ntfscat -i 9 -a 0x80 -n '$SDS' " + zktest::Quote(part) + " > " + zktest::Quote(sds));
  const std::vector<u8> bytes = ReadFile(sds);
  ASSERT_GT(bytes.size(), SDS_MIRROR_DISTANCE);
  u32 entries = 0;
  // A length of zero ends the list. The bound keeps the walk in the first half, since the same
  // entries come again in the mirror.
  for (u64 at = 0; at + SDS_HEADER_BYTES <= SDS_MIRROR_DISTANCE && Get32(&bytes[at + 16]);) {
    const u32 length = Get32(&bytes[at + 16]);
    // The hash covers the descriptor alone, without the header in front of it.
    EXPECT_EQ(SecurityHash(&bytes[at + SDS_HEADER_BYTES], length - SDS_HEADER_BYTES), Get32(&bytes[at]));
    EXPECT_EQ(Get64(&bytes[at + 8]), at);
    // The mirror holds the same entry.
    EXPECT_TRUE(std::equal(&bytes[at], &bytes[at] + length, &bytes[at + SDS_MIRROR_DISTANCE]));
    at += SdsStoredLength(length - SDS_HEADER_BYTES);
    ++entries;
  }
  EXPECT_GE(entries, 2u);
  // A tail shorter than a word is left out.
  const u8 ten[10] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  // Ten bytes hold two whole words, so bytes 9 and 10 do not count; three bytes hold none and hash
  // to 0.
  EXPECT_EQ(SecurityHash(ten, 10), SecurityHash(ten, 8));
  EXPECT_NE(SecurityHash(ten, 8), SecurityHash(ten, 4));
  EXPECT_EQ(SecurityHash(ten, 3), 0u);
}

// The expected fields of one default descriptor. The length also tells the number of ACEs: 80
// bytes have one, 104 have two, and secondMask is compared just for the latter.
struct DefaultCase {
  u32 flags;
  u32 length;
  u16 control;
  u8 aceFlags;
  u32 mask;
  u8 authority;   // of the first ACE's SID
  u32 sub;
  u32 secondMask;
};

TEST(NtfsSecurity, DefaultDescriptorsByFlags) {
  const DefaultCase cases[] = {
      {0x13, 80, 0x8004, 3, 0x1F01FF, 1, 0, 0},
      {3, 80, 0x8004, 0, 0x1F01FF, 1, 0, 0},
      {1, 104, 0x8004, 0, 0x1F01FF, 1, 0, 0x12019F},
      {0, 104, 0x8404, 0, 0x120089, 5, 18, 0x120089},
      {0x101, 104, 0x8004, 0, 0x1F01FF, 5, 18, 0x12019F},
  };
  for (const auto& c : cases) {
    std::vector<u8> d;
    DefaultSecurityDescriptor(c.flags, &d);
    SCOPED_TRACE(c.flags);
    ASSERT_EQ(d.size(), c.length);
    EXPECT_EQ(d[0], 1);
    EXPECT_EQ(Get16(&d[2]), c.control);
    // Owner and group follow the ACL: a 20-byte header and a 28-byte ACL put the owner at 48, and
    // a 52-byte ACL puts it at 72. Two SIDs of 16 bytes then end the descriptor at 80 or 104.
    const u32 owner = c.length == 80 ? 48 : 72;
    EXPECT_EQ(Get32(&d[4]), owner);
    EXPECT_EQ(Get32(&d[8]), owner + 16);
    EXPECT_EQ(Get32(&d[12]), 0u);
    EXPECT_EQ(Get32(&d[16]), 20u);
    // The ACL has 8 bytes of header and a first ACE of 20, together 28; a second ACE of 24 makes
    // 52.
    EXPECT_EQ(Get16(&d[22]), c.length == 80 ? 28 : 52);
    EXPECT_EQ(Get16(&d[24]), c.length == 80 ? 1 : 2);
    EXPECT_EQ(d[29], c.aceFlags);
    EXPECT_EQ(Get16(&d[30]), 20);
    EXPECT_EQ(Get32(&d[32]), c.mask);
    // The first ACE starts at 28 and its SID at 36. A SID's authority is six big-endian bytes, so
    // a small value sits in the last of them, byte 7.
    EXPECT_EQ(d[36 + 7], c.authority);
    EXPECT_EQ(Get32(&d[36 + 8]), c.sub);
    if (c.length == 104) {
      EXPECT_EQ(Get16(&d[50]), 24);
      EXPECT_EQ(Get32(&d[52]), c.secondMask);
    }
    // Owner and group: S-1-5-32-544.
    for (u32 sid : {owner, owner + 16}) {
      EXPECT_EQ(d[sid + 1], 2);
      EXPECT_EQ(d[sid + 7], 5);
      EXPECT_EQ(Get32(&d[sid + 8]), 32u);
      EXPECT_EQ(Get32(&d[sid + 12]), 544u);
    }
  }
  // Stored lengths: header and descriptor rounded up to 16.
  std::vector<u8> d;
  DefaultSecurityDescriptor(1, &d);
  // 20 + 104 = 124 rounds up to 128, and 20 + 80 = 100 rounds up to 112.
  EXPECT_EQ(SdsStoredLength(static_cast<u32>(d.size())), 128u);
  EXPECT_EQ(SdsStoredLength(80), 112u);
}

TEST(NtfsSecurity, NextIdAndOffsetFromAFreshVolume) {
  ASSERT_TRUE(zktest::RequireTool("mkntfs"));
  ASSERT_TRUE(zktest::RequireTool("ntfscat"));
  NtfsDisk disk;
  ASSERT_TRUE(disk.Make(""));
  const std::string part = disk.Cut();
  const std::string sds = disk.Dir().File("sds.bin");
  zktest::RunOk("ntfscat -i 9 -a 0x80 -n '$SDS' " + zktest::Quote(part) + " > " + zktest::Quote(sds));
  const std::vector<u8> bytes = ReadFile(sds);
  u64 end = 0;
  u32 highest = 0;
  // Works out by hand what the scan must find: the highest id in use and the first offset behind
  // the last entry, padding included.
  for (u64 at = 0; at + SDS_HEADER_BYTES <= SDS_MIRROR_DISTANCE && Get32(&bytes[at + 16]);) {
    const u32 length = Get32(&bytes[at + 16]);
    highest = std::max(highest, Get32(&bytes[at + 4]));
    at += (length + 15) / 16 * 16;
    end = at;
  }
  ASSERT_TRUE(disk.Start());
  NTFS_FILESYSTEM* fs = disk.Open();
  ASSERT_NE(fs, nullptr);
  ASSERT_EQ(fs->Init(), 0u);
  NTFS_INDEX* sii = nullptr;
  ASSERT_EQ(OpenIndex(fs, kSecure, 2, &sii, 4, u"$SII"), 0u);
  EXPECT_EQ(sii->collation, COLLATION_ULONG);
  u32 nextId = 0;
  u64 nextOffset = 0;
  ASSERT_EQ(ScanSecurityIds(sii, fs->MajorVersion(), &nextId, &nextOffset), 0u);
  EXPECT_EQ(nextId, highest + 1);
  EXPECT_EQ(nextId, 0x102u);
  EXPECT_EQ(nextOffset, end);
  // There is no $Secure file to scan on version 1 volumes, so that version is refused.
  EXPECT_EQ(ScanSecurityIds(sii, 1, &nextId, &nextOffset), ZK_BAD_PARAMETER);
  // Each id is found in $SII, each hash in $SDH.
  const u8* entry = nullptr;
  for (u32 id : {0x100u, 0x101u}) {
    ASSERT_EQ(FindEntryByValue(sii, id, &entry), 0u);
    ASSERT_NE(entry, nullptr);
    // The entry's 16-byte header and 4-byte key are followed by a copy of the $SDS header: hash at
    // 20, id at 24, offset at 28.
    EXPECT_EQ(Get32(entry + 24), id);
  }
  // A value that is not in the index is no error: the call returns 0 and sets the entry to null.
  ASSERT_EQ(FindEntryByValue(sii, 0x102, &entry), 0u);
  EXPECT_EQ(entry, nullptr);
  NTFS_INDEX* sdh = nullptr;
  ASSERT_EQ(OpenIndex(fs, kSecure, 2, &sdh, 4, u"$SDH"), 0u);
  EXPECT_EQ(sdh->collation, COLLATION_SECURITY_HASH);
  const u32 hash = Get32(&bytes[0]);
  ASSERT_EQ(FindEntryByValue(sdh, hash, &entry), 0u);
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(Get32(entry + IE_KEY + 4), Get32(&bytes[4]));
  EXPECT_EQ(CloseIndex(&sii), 0u);
  EXPECT_EQ(CloseIndex(&sdh), 0u);
}

// The wanted offset is rounded up to 16, and the entry must then end at or before the mirror half,
// otherwise it moves to the next stretch. From 0x3FFA0, 112 bytes would end at 0x40010, past
// 0x40000, so the entry goes to 0x80000.
TEST(NtfsSecurity, NewEntriesStayInTheFirstHalfOfAStretch) {
  struct Case {
    u64 offset;
    u32 stored;
    u64 expected;
  } cases[] = {
      {0, 112, 0},
      {0x3FF90, 112, 0x3FF90},      // ends exactly at the mirror
      {0x3FFA0, 112, 0x80000},      // would straddle into the mirror half
      {0x40000, 112, 0x80000},      // lies in the mirror half
      {0x7FFF0, 16, 0x80000},
      {0x80000, 112, 0x80000},
      {0x80005, 112, 0x80010},      // entries start on 16 bytes
      {0xBFF90, 112, 0xBFF90},
      {0xBFFA0, 112, 0x100000},
  };
  for (const auto& c : cases) EXPECT_EQ(ChooseSdsOffset(c.offset, c.stored), c.expected) << c.offset;
}

}  // namespace

namespace {

// Audits the partition as cut from the image at the time of the call, with ntfssecaudit's messages
// in *output. The tests call it before Start and after Stop, so it does not read a volume the
// engine has open.
int SecAudit(NtfsDisk& disk, std::string* output) {
  const std::string part = disk.Cut();
  const zktest::RunResult r = zktest::Run("ntfssecaudit -a " + zktest::Quote(part) + " 2>&1");
  *output = r.output;
  return r.status;
}

TEST(NtfsSecurity, DescriptorsAddedToAllThreeStreams) {
  for (const char* tool : {"mkntfs", "ntfscat", "ntfssecaudit"}) ASSERT_TRUE(zktest::RequireTool(tool));
  NtfsDisk disk;
  ASSERT_TRUE(disk.Make(""));
  std::string before;
  ASSERT_EQ(SecAudit(disk, &before), 0) << before;
  ASSERT_TRUE(disk.Start());
  NTFS_FILESYSTEM* fs = disk.Open();
  ASSERT_NE(fs, nullptr);
  ASSERT_EQ(fs->Init(), 0u);
  NTFS_INDEX* sii = nullptr;
  NTFS_INDEX* sdh = nullptr;
  ASSERT_EQ(OpenIndex(fs, kSecure, 2, &sii, 4, u"$SII"), 0u);
  ASSERT_EQ(OpenIndex(fs, kSecure, 2, &sdh, 4, u"$SDH"), 0u);
  // The two defaults, under the ids and offsets the scan gives.
  std::vector<std::vector<u8>> added;
  std::vector<u64> offsets;
  for (u32 flags : {0x13u, 3u}) {
    u32 id = 0;
    u64 offset = 0;
    // Scanned again for each descriptor: the second round must see the entry the first one added
    // and answer 0x103.
    ASSERT_EQ(ScanSecurityIds(sii, fs->MajorVersion(), &id, &offset), 0u);
    EXPECT_EQ(id, 0x102u + static_cast<u32>(added.size()));
    std::vector<u8> d;
    DefaultSecurityDescriptor(flags, &d);
    u64 placed = 0;
    ASSERT_EQ(AddSecurityDescriptor(sii, sdh, d.data(), static_cast<u32>(d.size()), id, offset, &placed), 0u);
    // A fresh volume has used little of the first half, so nothing forces the entry away from the
    // offset asked for.
    EXPECT_EQ(placed, offset);
    added.push_back(d);
    offsets.push_back(placed);
  }
  const u8* entry = nullptr;
  ASSERT_EQ(FindEntryByValue(sii, 0x103, &entry), 0u);
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(Get64(entry + 28), offsets[1]);
  ASSERT_EQ(FindEntryByValue(sdh, SecurityHash(added[0].data(), 80), &entry), 0u);
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(Get32(entry + IE_KEY + 4), 0x102u);
  EXPECT_EQ(CloseIndex(&sii), 0u);
  EXPECT_EQ(CloseIndex(&sdh), 0u);
  disk.Stop();
  std::string audit;
  EXPECT_EQ(SecAudit(disk, &audit), 0) << audit;
  EXPECT_NE(audit.find("No errors were found"), std::string::npos) << audit;
  // Both copies in the stream, as ntfscat reads it.
  const std::string part = disk.Cut();
  const std::string sds = disk.Dir().File("sds.bin");
  zktest::RunOk("ntfscat -i 9 -a 0x80 -n '$SDS' " + zktest::Quote(part) + " > " + zktest::Quote(sds));
  const std::vector<u8> bytes = ReadFile(sds);
  for (size_t k = 0; k < added.size(); ++k) {
    const u64 at = offsets[k];
    ASSERT_GE(bytes.size(), at + SDS_MIRROR_DISTANCE + 100);
    EXPECT_EQ(Get32(&bytes[at + 4]), 0x102u + k);
    EXPECT_EQ(Get32(&bytes[at + 16]), added[k].size() + SDS_HEADER_BYTES);
    EXPECT_TRUE(std::equal(added[k].begin(), added[k].end(), &bytes[at + SDS_HEADER_BYTES]));
    // 100 bytes are the header and the 80-byte descriptor, without the padding behind them.
    EXPECT_TRUE(std::equal(&bytes[at], &bytes[at] + 100, &bytes[at + SDS_MIRROR_DISTANCE]));
  }
}

TEST(NtfsSecurity, PastTheFirstHalfTheNextEntryStartsANewStretch) {
  for (const char* tool : {"mkntfs", "ntfssecaudit"}) ASSERT_TRUE(zktest::RequireTool(tool));
  NtfsDisk disk;
  ASSERT_TRUE(disk.Make(""));
  std::string before;
  ASSERT_EQ(SecAudit(disk, &before), 0) << before;
  ASSERT_TRUE(disk.Start());
  NTFS_FILESYSTEM* fs = disk.Open();
  ASSERT_NE(fs, nullptr);
  ASSERT_EQ(fs->Init(), 0u);
  NTFS_INDEX* sii = nullptr;
  NTFS_INDEX* sdh = nullptr;
  ASSERT_EQ(OpenIndex(fs, kSecure, 2, &sii, 4, u"$SII"), 0u);
  ASSERT_EQ(OpenIndex(fs, kSecure, 2, &sdh, 4, u"$SDH"), 0u);
  u32 id = 0;
  u64 offset = 0;
  ASSERT_EQ(ScanSecurityIds(sii, fs->MajorVersion(), &id, &offset), 0u);
  u64 placed = 0;
  u32 added = 0;
  // Distinct descriptors (the mask varies) of 128 stored bytes each.
  while (placed < SDS_MIRROR_DISTANCE) {
    std::vector<u8> d;
    DefaultSecurityDescriptor(1, &d);
    // Offset 32 is the mask of the first ACE; changing it gives each descriptor different
    // contents.
    Put32(&d[32], 0x100000 + added);
    ASSERT_EQ(AddSecurityDescriptor(sii, sdh, d.data(), static_cast<u32>(d.size()), id, offset, &placed), 0u)
        << added;
    // The entry lies wholly in a first half.
    EXPECT_LE(placed % SDS_STRETCH + 128, SDS_MIRROR_DISTANCE) << placed;
    ++added;
    ++id;
    // Id and offset are carried along here instead of being scanned each round. At the end of the
    // half this offset no longer fits, and AddSecurityDescriptor has to choose another, reported
    // in placed.
    offset = placed + 128;
  }
  EXPECT_EQ(placed, SDS_STRETCH);
  u32 nextId = 0;
  u64 nextOffset = 0;
  ASSERT_EQ(ScanSecurityIds(sii, fs->MajorVersion(), &nextId, &nextOffset), 0u);
  // A scan of the finished index must agree with the values carried through the loop: id is
  // already one past the last used, and the next offset lies 128 bytes into the new stretch.
  EXPECT_EQ(nextId, id);
  EXPECT_EQ(nextOffset, SDS_STRETCH + 128);
  EXPECT_EQ(CloseIndex(&sii), 0u);
  EXPECT_EQ(CloseIndex(&sdh), 0u);
  disk.Stop();
  std::string audit;
  EXPECT_EQ(SecAudit(disk, &audit), 0) << audit.substr(0, 2000);
  EXPECT_NE(audit.find("No errors were found"), std::string::npos) << audit.substr(0, 2000);
}

}  // namespace
