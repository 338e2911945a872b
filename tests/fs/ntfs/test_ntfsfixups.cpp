// Update-sequence fix-ups, on made-up blocks and on every in-use MFT record and the
// root directory's index block of fresh mkntfs volumes, read with plain file reads.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "fs/ntfs/NtfsPairs.h"
#include "fs/ntfs/NtfsSupport.h"
#include "support/TestSupport.h"

namespace {

// Checks that RemoveFixups and ApplyFixups undo and redo the two-byte sector tails of NTFS blocks,
// and that a sector with a wrong tail is reported. One test uses a hand-built block. The other
// formats an image with mkntfs, loads it whole into memory and finds the MFT through the boot
// sector and record 0's own runs. RoundTrip needs a block exactly as read from disk, while
// FindAttr and Runs need one whose fix-ups are already removed, so that order matters wherever a
// record goes to both.
u16 Get16(const u8* p) { return static_cast<u16>(p[0] | p[1] << 8); }
u32 Get32(const u8* p) { return Get16(p) | static_cast<u32>(Get16(p + 2)) << 16; }
u64 Get64(const u8* p) { return Get32(p) | static_cast<u64>(Get32(p + 4)) << 32; }

TEST(NtfsFixups, CheckValueWrapsThroughZero) {
  std::vector<u8> block(1024, 0x11);
  u8* array = block.data() + 48;
  array[0] = 0xFF;
  array[1] = 0xFF;
  block[510] = 0x34;
  block[511] = 0x12;
  block[1022] = 0x78;
  block[1023] = 0x56;
  // Applying raises the check value by one, here 0xFFFF to 0, saves each tail in the array and
  // stamps the new value over it. Zero is not skipped.
  ApplyFixups(block.data(), array, 2);
  EXPECT_EQ(Get16(array), 0u);
  EXPECT_EQ(Get16(array + 2), 0x1234u);
  EXPECT_EQ(Get16(array + 4), 0x5678u);
  EXPECT_EQ(Get16(&block[510]), 0u);
  EXPECT_EQ(Get16(&block[1022]), 0u);
  ASSERT_EQ(RemoveFixups(block.data(), array, 2), 0u);
  EXPECT_EQ(Get16(&block[510]), 0x1234u);
  EXPECT_EQ(Get16(&block[1022]), 0x5678u);
}

// Removes and applies the fix-ups of one block as read from disk.
void RoundTrip(const std::vector<u8>& disk, const std::string& what) {
  SCOPED_TRACE(what);
  const u32 usa = Get16(&disk[4]);
  // The stored count includes the check value itself: a 1024-byte record holds 3 for its 2
  // sectors.
  const u32 sectors = Get16(&disk[6]) - 1u;
  ASSERT_EQ(sectors * 512, disk.size());
  ASSERT_LE(usa + 2 * (sectors + 1), 512u);
  const u16 check = Get16(&disk[usa]);

  std::vector<u8> b(disk);
  ASSERT_EQ(RemoveFixups(b.data(), b.data() + usa, sectors), 0u);
  for (u32 i = 0; i < sectors; ++i) {
    EXPECT_EQ(Get16(&b[(i + 1) * 512 - 2]), Get16(&disk[usa + 2 + 2 * i])) << "sector " << i;
    EXPECT_EQ(Get16(&disk[(i + 1) * 512 - 2]), check);
  }
  ApplyFixups(b.data(), b.data() + usa, sectors);
  const u16 next = static_cast<u16>(check + 1);
  EXPECT_EQ(Get16(&b[usa]), next);
  // Only the check value and the sector tails may differ from the disk, so comparing the whole
  // block also catches a stray write elsewhere.
  std::vector<u8> expect(disk);
  expect[usa] = static_cast<u8>(next);
  expect[usa + 1] = static_cast<u8>(next >> 8);
  for (u32 i = 0; i < sectors; ++i) {
    expect[(i + 1) * 512 - 2] = static_cast<u8>(next);
    expect[(i + 1) * 512 - 1] = static_cast<u8>(next >> 8);
  }
  EXPECT_TRUE(b == expect);

  // One sector tail changed: 1527 there, the sectors before it restored.
  for (u32 bad = 0; bad < sectors; ++bad) {
    std::vector<u8> c(disk);
    c[(bad + 1) * 512 - 2] ^= 0x5A;
    ASSERT_EQ(RemoveFixups(c.data(), c.data() + usa, sectors), 1527u) << "sector " << bad;
    for (u32 i = 0; i < bad; ++i)
      EXPECT_EQ(Get16(&c[(i + 1) * 512 - 2]), Get16(&disk[usa + 2 + 2 * i]));
    // Removal stops at the first mismatch: the bad tail stays as found and later sectors still
    // carry the check value.
    EXPECT_EQ(Get16(&c[(bad + 1) * 512 - 2]), static_cast<u16>(check ^ 0x5A));
    for (u32 i = bad + 1; i < sectors; ++i) EXPECT_EQ(Get16(&c[(i + 1) * 512 - 2]), check);
  }
}

// The runs of a non-resident attribute as (first cluster, count), from its pairs.
std::vector<std::pair<s64, s64>> Runs(const u8* attr, u32 attrLength) {
  std::vector<std::pair<s64, s64>> runs;
  const u8* p = attr + Get16(attr + 32);
  const u8* end = attr + attrLength;
  s64 lcn = 0;
  // A zero header byte closes the pairs; the attribute's end bounds the walk if none comes.
  while (p < end && *p) {
    s64 length = 0, offset = 0;
    const u8* next = nullptr;
    EXPECT_EQ(DecodePair(p, static_cast<u32>(end - p), &next, &length, &offset), 0u);
    // EXPECT_EQ does not leave the function, so a failed decode must end the loop before a null
    // pointer is followed.
    if (!next) break;
    // Offsets are signed distances from the previous run's cluster: 0x80 followed by -0x40 gives
    // 0x40.
    lcn += offset;
    runs.push_back({lcn, length});
    p = next;
  }
  return runs;
}

// The first attribute of a type (and name length) in a record without fix-ups.
const u8* FindAttr(const std::vector<u8>& rec, u32 type, u32 nameLength) {
  u32 off = Get16(&rec[20]);
  while (off + 8 <= rec.size()) {
    const u8* a = &rec[off];
    const u32 t = Get32(a), len = Get32(a + 4);
    // A zero length would keep the walk on the same attribute forever.
    if (t == 0xFFFFFFFFu || len == 0) return nullptr;
    if (t == type && a[9] == nameLength) return a;
    off += len;
  }
  return nullptr;
}

struct Volume {
  std::vector<u8> bytes;
  u32 clusterBytes = 0, recordBytes = 0, indexBytes = 0;

  std::vector<u8> Read(u64 offset, u32 length) const {
    EXPECT_LE(offset + length, bytes.size());
    // The failed expectation does not return, so zeros of the requested length keep callers within
    // bounds.
    if (offset + length > bytes.size()) return std::vector<u8>(length, 0);
    return std::vector<u8>(bytes.begin() + offset, bytes.begin() + offset + length);
  }
  // Bytes at an offset inside a non-resident attribute.
  std::vector<u8> ReadVirtual(const std::vector<std::pair<s64, s64>>& runs, u64 offset,
                              u32 length) const {
    std::vector<u8> out;
    while (out.size() < length) {
      // With 512-byte clusters, record 3 at offset 3072 starts in cluster 6 and takes two passes;
      // with 4096-byte clusters it lies at 3072 within cluster 0 and takes one.
      const u64 vcn = (offset + out.size()) / clusterBytes;
      const u64 within = (offset + out.size()) % clusterBytes;
      u64 base = 0;
      bool found = false;
      for (const auto& r : runs) {
        // Here base is the run's first virtual cluster, the sum of the counts before it.
        if (vcn < base + r.second) {
          const u64 lcn = r.first + (vcn - base);
          const u32 take = static_cast<u32>(std::min<u64>(clusterBytes - within, length - out.size()));
          const std::vector<u8> piece = Read(lcn * clusterBytes + within, take);
          out.insert(out.end(), piece.begin(), piece.end());
          found = true;
          break;
        }
        base += r.second;
      }
      if (!found) {
        ADD_FAILURE() << "offset " << offset << " outside the runs";
        // Filling up to the length also ends the outer loop.
        out.resize(length);
      }
    }
    return out;
  }
};

// The parameter is the cluster size: at 512 a record spans two clusters, at 4096 four records
// share one.
class FreshVolume : public ::testing::TestWithParam<u32> {};

TEST_P(FreshVolume, EveryRecordAndTheRootIndexBlockRoundTrip) {
  ASSERT_TRUE(zktest::RequireTool("mkntfs"));
  zktest::TempDir dir;
  const std::string file = dir.File("part ntfs.img");
  zktest::RunOk("truncate -s 12M " + zktest::Quote(file));
  zktest::RunOk("mkntfs -q -F -f -c " + std::to_string(GetParam()) + " -p 2048 -H 255 -S 63 " +
                zktest::Quote(file) + " 2>&1");
  Volume v;
  {
    std::ifstream in(file, std::ios::binary);
    ASSERT_TRUE(in);
    v.bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  ASSERT_EQ(v.bytes.size(), 12u << 20);
  ASSERT_EQ(std::memcmp(&v.bytes[3], "NTFS    ", 8), 0);
  v.clusterBytes = Get16(&v.bytes[11]) * v.bytes[13];
  ASSERT_EQ(v.clusterBytes, GetParam());
  // This byte is a cluster count if positive, otherwise a negated power of two: -10 means 1024
  // bytes.
  v.recordBytes = RecordSize(v.bytes[64], v.clusterBytes, 1);
  v.indexBytes = RecordSize(v.bytes[68], v.clusterBytes, 1);
  ASSERT_EQ(v.recordBytes, 1024u);
  ASSERT_EQ(v.indexBytes, 4096u);
  const u64 mftOffset = Get64(&v.bytes[48]) * v.clusterBytes;

  // Record 0 tells where the rest of the MFT lies.
  std::vector<u8> rec0 = v.Read(mftOffset, v.recordBytes);
  RoundTrip(rec0, "record 0");
  // Until this is done, an attribute crossing a sector end would show the check value in place of
  // its own bytes.
  ASSERT_EQ(RemoveFixups(rec0.data(), rec0.data() + Get16(&rec0[4]), Get16(&rec0[6]) - 1u), 0u);
  const u8* data = FindAttr(rec0, 0x80, 0);
  ASSERT_NE(data, nullptr);
  ASSERT_EQ(data[8], 1);
  const auto mftRuns = Runs(data, Get32(data + 4));
  ASSERT_FALSE(mftRuns.empty());
  const u64 records = Get64(data + 48) / v.recordBytes;
  ASSERT_GE(records, 16u);

  u32 inUse = 0;
  std::vector<u8> root;
  for (u64 n = 0; n < records; ++n) {
    const std::vector<u8> rec = v.ReadVirtual(mftRuns, n * v.recordBytes, v.recordBytes);
    if (std::memcmp(rec.data(), "FILE", 4) != 0 || !(rec[22] & 1)) continue;
    ++inUse;
    // A fatal failure in RoundTrip ends only that call; the walk goes on with the next record.
    RoundTrip(rec, "record " + std::to_string(n));
    // RoundTrip changes only copies, so the root directory's record is kept here with its fix-ups
    // still applied.
    if (n == 5) root = rec;
  }
  EXPECT_GE(inUse, 16u);

  ASSERT_EQ(root.size(), v.recordBytes);
  ASSERT_EQ(RemoveFixups(root.data(), root.data() + Get16(&root[4]), Get16(&root[6]) - 1u), 0u);
  // The root's index allocation has a four-character name; FindAttr compares only the length.
  const u8* alloc = FindAttr(root, 0xA0, 4);
  ASSERT_NE(alloc, nullptr) << "the root has no index allocation";
  const auto indexRuns = Runs(alloc, Get32(alloc + 4));
  const std::vector<u8> block = v.ReadVirtual(indexRuns, 0, v.indexBytes);
  ASSERT_EQ(std::memcmp(block.data(), "INDX", 4), 0);
  RoundTrip(block, "root index block");
}

INSTANTIATE_TEST_SUITE_P(Clusters, FreshVolume, ::testing::Values(512u, 4096u));

}  // namespace
