// The NTFS volume object over mkntfs volumes on partitions that are not first on
// their disk: the mount, version, label and serial against ntfsinfo and blkid,
// every in-use record and unnamed $DATA against ntfscat, and hostile boot sectors
// and MFT records that must give an error without a write.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "disk_Engine.h"
#include "engine/disk/Disk.h"
#include "engine/disk/Memory.h"
#include "engine/disk/PI.h"
#include "engine/fsbase/FsFactory.h"
#include "fs/ntfs/NtfsFs.h"
#include "fs/ntfs/NtfsRecord.h"
#include "fs/ntfs/NtfsRunList.h"
#include "fs/ntfs/NtfsServices.h"
#include "fs/ntfs/NtfsSupport.h"
#include "support/TestSupport.h"
#include "NtfsTestDisk.h"

namespace {

using namespace ntfstest;

// One format of the test volume: the cluster size in bytes for mkntfs -c, and the label for -L. An
// empty label leaves -L out.
struct Kind {
  u32 cluster;
  std::string label;
};

class NtfsMount : public ::testing::TestWithParam<Kind> {};

// The volume is filled and examined with the NTFS tools first, and the engine starts on the image
// afterwards, so both sides see the same bytes. ASSERT is used where later steps depend on the
// result; EXPECT lets the rest of the comparison run.
TEST_P(NtfsMount, MountsAndReadsAsTheTools) {
  for (const char* tool : {"mkntfs", "ntfsinfo", "ntfscat", "ntfscp", "blkid", "ntfstruncate", "ntfslabel"})
    ASSERT_TRUE(zktest::RequireTool(tool));
  const Kind k = GetParam();
  NtfsDisk disk;
  ASSERT_TRUE(disk.Make("-c " + std::to_string(k.cluster) +
                        (k.label.empty() ? "" : " -L " + zktest::Quote(k.label))));
  // Files in the volume, one sparse, one with a tail past its initialized size.
  {
    // The tools work on a cut-out partition, and what they change reaches the disk image through
    // Paste. The second Cut further down therefore already holds these files.
    const std::string part = disk.Cut();
    const std::string q = zktest::Quote(part);
    const std::string d = zktest::Quote(disk.Dir().path());
    zktest::RunOk("cd " + d + " && head -c 300 /dev/urandom | base64 > small.txt && "
                  "head -c 150000 /dev/urandom > rand.bin && yes tail | head -c 40000 > tail.bin");
    // The copy order matters: small.txt goes first so that it gets record 64, the number that
    // ntfstruncate is given below.
    zktest::RunOk("ntfscp -q " + q + " " + zktest::Quote(disk.Dir().File("small.txt")) + " small.txt");
    zktest::RunOk("ntfscp -q " + q + " " + zktest::Quote(disk.Dir().File("rand.bin")) + " 'a rand.bin'");
    zktest::RunOk("ntfscp -q " + q + " " + zktest::Quote(disk.Dir().File("tail.bin")) + " tail.bin");
    // 5,000,000,000 bytes is more than 32 bits can hold, so this file's size and offsets need
    // 64-bit handling.
    zktest::RunOk("ntfstruncate " + q + " 64 5000000000 2>&1");   // small.txt's record
    // The file has 40,000 written bytes and grows to 262,144. The 222,144 bytes in between lie
    // past the initialized size and must read as zeros.
    zktest::RunOk("ntfsfallocate -l 262144 " + q + " tail.bin 2>&1");
    disk.Paste(part);
  }
  const std::string part = disk.Cut();
  const std::string info = zktest::RunOk("ntfsinfo -m " + zktest::Quote(part) + " 2>/dev/null").output;
  // blkid probes the whole disk image, so it needs the partition's start as a byte offset: the
  // start sector times 512.
  const std::string uuid = Trim(zktest::RunOk("blkid -p -O " + std::to_string(kStart * 512ull) +
                                              " -s UUID -o value " + zktest::Quote(disk.Image()))
                                    .output);
  ASSERT_EQ(uuid.size(), 16u) << uuid;

  ASSERT_TRUE(disk.Start());
  NTFS_FILESYSTEM* fs = disk.Open();
  ASSERT_NE(fs, nullptr);
  ASSERT_EQ(fs->Init(), 0u);
  EXPECT_EQ(fs->ClusterBytes(), k.cluster);
  // The field is copied first because the gtest macros bind their arguments to references, and a
  // packed field cannot be bound to one.
  const u32 unitSectors = disk.Part()->SectsPerUnit;   // the record is packed
  EXPECT_EQ(unitSectors, k.cluster / 512);
  EXPECT_NE(info.find("Volume Version: " + std::to_string(fs->MajorVersion()) + "." +
                      std::to_string(fs->MinorVersion())),
            std::string::npos)
      << info;
  EXPECT_EQ(fs->MajorVersion(), 3u);
  // The UUID is the 64-bit serial in 16 hex digits. The cast keeps its low half, so the last eight
  // digits are what is compared.
  EXPECT_EQ(fs->GetSerialNumber(), static_cast<u32>(std::stoull(uuid, nullptr, 16)));

  // The label, through the object and the engine's entry point.
  char16_t label[257];
  // The buffer starts out non-zero so that a label returned without its terminator shows up as
  // extra characters in the string built below.
  std::memset(label, 0x55, sizeof label);
  ASSERT_EQ(fs->GetVolumeLabel(reinterpret_cast<char*>(label), 514), 0u);
  const std::u16string got(label);
  std::u16string want;
  {
    // UTF-8 to UTF-16 through python, the label as blkid reports it.
    const std::string tool = Trim(zktest::RunOk("ntfslabel " + zktest::Quote(part) + " 2>/dev/null").output);
    EXPECT_EQ(tool, k.label);
    const std::string hex = Trim(zktest::RunOk("python3 -c 'import sys; print(sys.argv[1].encode(\"utf-16-le\").hex())' " +
                                               zktest::Quote(k.label)).output);
    // Each character is four hex digits with the low byte first, so the pairs are swapped before
    // parsing: "V" arrives as 5600 and is read as 0056.
    for (size_t i = 0; i + 4 <= hex.size(); i += 4)
      want.push_back(static_cast<char16_t>(std::stoul(hex.substr(i + 2, 2) + hex.substr(i, 2), nullptr, 16)));
  }
  EXPECT_TRUE(got == want) << "label of " << got.size() << " characters";
  char16_t viaEngine[257] = {};
  ASSERT_EQ(ntfsGetVolumeLabel(disk.Part(), viaEngine, 514), 0u);
  EXPECT_TRUE(std::u16string(viaEngine) == want);

  // Every in-use record, and each unnamed $DATA against ntfscat.
  std::vector<u8> rec(fs->RecordBytes());
  u32 inUse = 0, compared = 0;
  for (u32 n = 0; n < fs->GetFrsCount(); ++n) {
    SCOPED_TRACE("record " + std::to_string(n));
    const ZKSTATUS rc = fs->ReadFrs(n, rec.data(), 1);
    // A slot without a FILE record or with a free one is normal in an MFT. Another non-zero status
    // fails the test.
    if (rc == ZK_NTFS_NOT_FILE || rc == ZK_NOT_IN_USE) continue;
    ASSERT_EQ(rc, 0u);
    ++inUse;
    ASSERT_EQ(CheckRecord(rec.data(), fs->RecordBytes(), nullptr, nullptr), 0u);
    u32 at = 0;
    // Record 8 is the bad-cluster file of NTFS; it counts as in use but is not compared. Records
    // with no unnamed $DATA in the record itself are left out here too.
    if (n == 8 || FindAttrInRecord(rec.data(), fs->RecordBytes(), ATTR_TYPE_DATA, ATTR_NO_NAME,
                                   nullptr, -1, 1, &at) != 0)
      continue;
    const u8* a = &rec[at];
    // A non-resident attribute keeps its size in a 64-bit field, a resident one in the 32-bit
    // value length.
    const u64 size = a[ATTR_NONRESIDENT] ? Get64(a + ATTR_DATA_SIZE) : Get32(a + ATTR_VALUE_LENGTH);
    // The comparison stops at 1 MiB, which keeps the 5,000,000,000-byte sparse file affordable.
    const u32 want = static_cast<u32>(std::min<u64>(size, 1u << 20));
    // Seven spare bytes let the second read ask for more than the stream holds without running
    // past the buffer.
    std::vector<u8> mine(want + 7, 0xEE);
    u32 read = 0;
    // From an odd offset, so that partial clusters are read as well.
    ASSERT_EQ(fs->ReadAttr(rec.data(), at, 0, mine.data(), 3, &read), 0u);
    ASSERT_EQ(read, std::min<u32>(3, want));
    if (want > 3) {
      ASSERT_EQ(fs->ReadAttr(rec.data(), at, 3, mine.data() + 3, want - 3 + 7, &read), 0u);
      // A stream over 1 MiB has more data behind the cap, so the request is filled. A shorter one
      // stops at its end: for 262,144 bytes, 262,148 are asked for and 262,141 are read.
      ASSERT_EQ(read, size > (1u << 20) ? want - 3 + 7 : want - 3);
    }
    mine.resize(want);
    // Records 0 and 1 are the MFT and its mirror, whose data is itself made of records. ReadAttr
    // gives them as they lie on disk, with the fix-ups still in the sector ends, so these are
    // resolved before the comparison.
    if (n <= 1) {
      for (u32 i = 0; i + fs->RecordBytes() <= want; i += fs->RecordBytes()) {
        EXPECT_EQ(RecordFromDisk(&mine[i], fs->RecordBytes(), 0), 0u);   // ntfscat shows them so
      }
    }
    const std::string out = disk.Dir().File("cat.out");
    zktest::RunOk("ntfscat -i " + std::to_string(n) + " " + zktest::Quote(part) +
                  " 2>/dev/null | head -c " + std::to_string(want) + " > " + zktest::Quote(out));
    EXPECT_TRUE(ReadFile(out) == mine) << size << " bytes";
    ++compared;
    // An offset one byte beyond the end of the data is an error with status 46, not a read of zero
    // bytes.
    EXPECT_EQ(fs->ReadAttr(rec.data(), at, size + 1, mine.data(), 1, &read), 46u);
  }
  // These floors keep the test from passing when the loop skips nearly all records.
  EXPECT_GE(inUse, 19u);
  EXPECT_GE(compared, 12u);
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, NtfsMount,
    ::testing::Values(Kind{512, "Vol Label"}, Kind{4096, ""}, Kind{65536, "Données été"},
                      Kind{4096, std::string(128, 'L')}),
    [](const ::testing::TestParamInfo<Kind>& i) {
      // Test names may hold only letters, digits and underscores, so the label is represented by
      // its length. That is in bytes, and it keeps the two 4096-byte kinds apart as Label0 and
      // Label128.
      return "Cluster" + std::to_string(i.param.cluster) + "Label" + std::to_string(i.param.label.size());
    });

// One damage to a fresh volume: boot-sector bytes, or a field of record 0 written
// with its fix-ups.
struct Damage {
  const char* what;
  bool record0;
  // Counted from the start of the boot sector, or from the start of record 0 when record0 is set.
  u32 offset;
  // Bytes to write. Zero is a special case: value is then a cluster number to which the MFT's
  // first run is moved.
  u32 width;
  u64 value;
  // The status Init must return; 0 means that the volume must still mount.
  ZKSTATUS rc;
};

// Writes the low bytes of v; a width other than 1, 2, 4 or 8 writes nothing.
void Put(u8* p, u32 width, u64 v) {
  if (width == 1) p[0] = static_cast<u8>(v);
  if (width == 2) Put16(p, static_cast<u16>(v));
  if (width == 4) Put32(p, static_cast<u32>(v));
  if (width == 8) Put64(p, v);
}

// Each case starts from the same fresh image, so damages do not add up. The damaged image goes to
// disk, the engine tries to mount it, and after Stop the file must equal what was put there.
TEST(NtfsMountHostile, ErrorsWithoutWrites) {
  ASSERT_TRUE(zktest::RequireTool("mkntfs"));
  NtfsDisk disk;
  ASSERT_TRUE(disk.Make("-c 4096"));
  const std::vector<u8> fresh = ReadFile(disk.Image());
  const u64 part = kStart * 512ull;
  // Byte 48 of the boot sector holds the MFT's first cluster. With 4096-byte clusters a value of 4
  // would give byte 16,384 of the partition.
  const u64 mft = Get64(&fresh[part + 48]) * 4096;
  // Record 0's $DATA, for its sizes and pairs.
  std::vector<u8> rec0(fresh.begin() + part + mft, fresh.begin() + part + mft + 1024);
  // The fix-ups are resolved in this copy so that fields at the sector ends have their real
  // values; it serves as the template for the record 0 cases.
  ASSERT_EQ(RecordFromDisk(rec0.data(), 1024, 1), 0u);
  u32 data = 0;
  ASSERT_EQ(FindAttrInRecord(rec0.data(), 1024, 0x80, ATTR_NO_NAME, nullptr, -1, 1, &data), 0u);
  const u32 pairs = data + Get16(&rec0[data + ATTR_PAIRS_OFFSET]);
  // The low half of a run's header byte says how many bytes its length field takes; the high half
  // does the same for the cluster offset.
  const u8 lengthBytes = rec0[pairs] & 0x0F;
  // The size bytes at 64 and 68 are signed. A positive value counts clusters, so 3 is 12 KiB here;
  // a negative one is a power of two, so 0xF3 is -13, or 8 KiB, and 0xF0 is -16, or 64 KiB. The
  // run cases use four-byte signed offsets, which makes 0xFFFFFF00 cluster -256.
  const Damage cases[] = {
      {"OEM identifier", false, 3, 1, 'X', 1500},
      {"4096-byte sectors", false, 11, 2, 4096, 1503},
      {"256-byte sectors", false, 11, 2, 256, 1503},
      {"sectors per cluster 0", false, 13, 1, 0, 1503},
      {"sectors per cluster 3", false, 13, 1, 3, 1503},
      {"sectors per cluster 6", false, 13, 1, 6, 1503},
      {"record byte 0x80", false, 64, 1, 0x80, 1541},
      {"record byte 0xA0", false, 64, 1, 0xA0, 1541},
      {"record byte 0xF3 (8 KiB)", false, 64, 1, 0xF3, 1541},
      {"index byte 0x80", false, 68, 1, 0x80, 1541},
      {"index byte 3 (12 KiB)", false, 68, 1, 3, 1541},
      {"index byte 0xF0 (64 KiB)", false, 68, 1, 0xF0, 0},
      {"total of 2^32 sectors", false, 40, 8, 1ull << 32, 1524},
      {"MFT past the volume", false, 48, 8, 0x7FFFFFFF, 1513},
      {"update sequence at 50", true, 4, 2, 50, 1527},
      {"update sequence count one more", true, 6, 2, 4, 1527},
      {"record 0 not in use", true, 22, 2, 0, 1552},
      {"MFT data past its allocation", true, data + ATTR_DATA_SIZE, 8, 1ull << 40, 1513},
      {"MFT allocation past the volume", true, data + ATTR_ALLOCATED_SIZE, 8, 1ull << 40, 1513},
      {"MFT of 15 records", true, data + ATTR_DATA_SIZE, 8, 15 * 1024, 1548},
      {"MFT run past the volume", true, pairs, 0, 0x100000, 1523},
      {"MFT run below cluster -1", true, pairs, 0, 0xFFFFFF00ull, 1523},
      {"MFT run of no clusters", true, pairs + 1, 1, 0, 1533},
      {"attribute past the bytes in use", true, data + 4, 2, 0x3F0, 1513},
  };
  for (const Damage& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<u8> bytes(fresh);
    if (c.record0) {
      std::vector<u8> r(rec0);
      if (c.width == 0) {
        // The first run moved to the cluster given, its length kept.
        ASSERT_EQ(lengthBytes, 1);
        // The new run list takes eight bytes including its terminator, so the attribute must have
        // that much room from its pairs to its end.
        ASSERT_GE(Get16(&r[data + 4]) - Get16(&r[data + ATTR_PAIRS_OFFSET]), 8);
        const u8 length = r[pairs + 1];
        // Header 0x41 means one length byte and four offset bytes. The first run's offset counts
        // from cluster 0, so the value is the absolute cluster. The zero after it ends the list,
        // dropping later runs.
        const u8 moved[] = {0x41, length, static_cast<u8>(c.value), static_cast<u8>(c.value >> 8),
                            static_cast<u8>(c.value >> 16), static_cast<u8>(c.value >> 24), 0, 0};
        std::memcpy(&r[pairs], moved, sizeof moved);
      } else {
        Put(&r[c.offset], c.width, c.value);
      }
      // A smaller data size takes the initialized size with it.
      if (c.offset == data + ATTR_DATA_SIZE && c.value < Get64(&r[data + ATTR_INITIALIZED_SIZE]))
        Put64(&r[data + ATTR_INITIALIZED_SIZE], c.value);
      // Offsets 4 and 6 are the update sequence's place and count, which the fix-up step itself
      // depends on. These cases therefore bypass RecordForDisk.
      if (c.offset <= 7) {
        // The update sequence itself: written as is over the disk's record.
        std::memcpy(&bytes[part + mft], &fresh[part + mft], 1024);
        Put(&bytes[part + mft + c.offset], c.width, c.value);
      } else {
        // The fix-ups are put back so that the record fails for the changed field and not for
        // mismatched sector ends.
        ASSERT_EQ(RecordForDisk(r.data(), 1024), 0u);
        std::memcpy(&bytes[part + mft], r.data(), 1024);
      }
    } else {
      Put(&bytes[part + c.offset], c.width, c.value);
    }
    {
      // The inner scope closes the stream, so the image is complete on disk before the engine
      // opens it.
      std::ofstream out(disk.Image(), std::ios::binary | std::ios::trunc);
      out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    }
    ASSERT_TRUE(disk.Start());
    NTFS_FILESYSTEM* fs = disk.Open();
    ASSERT_NE(fs, nullptr);
    EXPECT_EQ(fs->Init(), c.rc);
    EXPECT_EQ(fs->Mounted(), c.rc == 0);
    char16_t label[257];
    if (c.rc == 0) {
      EXPECT_EQ(ntfsGetVolumeLabel(disk.Part(), label, 514), 0u);
    }
    disk.Stop();
    // The comparison covers the whole image, so a write outside the partition would be caught as
    // well.
    EXPECT_TRUE(ReadFile(disk.Image()) == bytes) << "the image was written";
  }
}

// An ntfs-3g (FUSE) mount of a cut-out partition, for trees that ntfscp cannot make.
class FuseMount {
 public:
  FuseMount(const std::string& part, const std::string& dir) : dir_(dir) {
    zktest::RunOk("mkdir -p " + zktest::Quote(dir));
    mounted_ = zktest::RunOk("ntfs-3g " + zktest::Quote(part) + " " + zktest::Quote(dir)).status == 0;
  }
  // Unmounts also when a failed ASSERT leaves the test early, so no mount stays behind on the
  // temporary directory.
  ~FuseMount() { Unmount(); }
  // Can be called more than once: mounted_ is cleared, so the destructor does nothing after an
  // explicit call.
  void Unmount() {
    if (mounted_) zktest::RunOk("umount " + zktest::Quote(dir_));
    mounted_ = false;
  }
  bool mounted() const { return mounted_; }

 private:
  std::string dir_;
  bool mounted_ = false;
};

class NtfsFilledTree : public ::testing::TestWithParam<u32> {};

// The first half compares the intact volume with ntfscat and remembers the record of the sparse
// file. The second half damages that file's attribute list or an extension record, one change at a
// time, and expects an error from the record set or from the data read.
TEST_P(NtfsFilledTree, EveryRecordOpensWithItsPartsAndReadsAsNtfscat) {
  for (const char* tool : {"ntfs-3g", "ntfscat", "umount"}) ASSERT_TRUE(zktest::RequireTool(tool));
  const u32 cluster = GetParam();
  NtfsDisk disk;
  ASSERT_TRUE(disk.Make("-c " + std::to_string(cluster)));
  {
    const std::string part = disk.Cut();
    const std::string mnt = disk.Dir().File("mnt");
    FuseMount m(part, mnt);
    ASSERT_TRUE(m.mounted());
    // 2,500 names of 40 characters in the root; in a subdirectory a sparse file of
    // many runs (its data spread over extension records) and a small one.
    const std::string script = disk.Dir().File("fill.py");
    {
      std::ofstream py(script);
      py << R"(import os, sys
m, stride = sys.argv[1], int(sys.argv[2])
for i in range(2500):
    open('%s/%s' % (m, ('file%05d' % i).ljust(40, 'x')), 'w').close()
os.makedirs(m + '/sub dir/deeper')
with open(m + '/sub dir/sparse.bin', 'wb') as f:
    for i in range(1200):
        f.seek(i * stride)
        f.write(os.urandom(512))
with open(m + '/sub dir/deeper/small.txt', 'w') as f:
    f.write('small file in a subdirectory')
)";
    }
    // The stride is eight clusters and each write is 512 bytes, so one cluster is used and seven
    // are left as a hole. With 4096-byte clusters the writes are 32,768 bytes apart. The 1,200
    // pieces cannot merge, and their run list outgrows a single record.
    zktest::RunOk("python3 " + zktest::Quote(script) + " " + zktest::Quote(mnt) + " " +
                  std::to_string(cluster * 8));
    // The unmount must come before Paste, since ntfs-3g may still hold unwritten changes while
    // mounted.
    m.Unmount();
    disk.Paste(part);
  }
  const std::string part = disk.Cut();
  ASSERT_TRUE(disk.Start());
  NTFS_FILESYSTEM* fs = disk.Open();
  ASSERT_NE(fs, nullptr);
  ASSERT_EQ(fs->Init(), 0u);
  std::vector<u8> rec(fs->RecordBytes());
  u32 bases = 0, extensions = 0, withList = 0, compared = 0, manyParts = 0, listData = 0;
  u32 sparseRecord = 0;
  NTFS_FILESYSTEM::RECORD_SET set;
  for (u32 n = 0; n < fs->GetFrsCount(); ++n) {
    SCOPED_TRACE("record " + std::to_string(n));
    const ZKSTATUS rc = fs->ReadFrs(n, rec.data(), 1);
    if (rc == ZK_NTFS_NOT_FILE || rc == ZK_NOT_IN_USE) continue;
    ASSERT_EQ(rc, 0u);
    if (IsExtensionRecord(rec.data())) {
      ++extensions;
      // A set can be read only from a base record. The contents of an extension are checked
      // through its base.
      EXPECT_EQ(fs->ReadRecordSet(n, &set), ZK_EXTENSION);
      continue;
    }
    ++bases;
    ASSERT_EQ(fs->ReadRecordSet(n, &set), 0u);
    if (!set.list.empty()) ++withList;
    if (set.extensions.size() >= 3) ++manyParts;
    if (n == 8) continue;
    u64 size = 0;
    u32 got = 0;
    u8 probe[1];
    // A read of zero bytes tells whether the unnamed $DATA exists and gives its size, without
    // needing a buffer for it yet.
    const ZKSTATUS has = fs->ReadData(set, ATTR_TYPE_DATA, ATTR_NO_NAME, nullptr, 0, probe, 0, &got, &size);
    if (has == ZK_NTFS_NOT_FOUND) continue;
    ASSERT_EQ(has, 0u);
    const u32 want = static_cast<u32>(std::min<u64>(size, 1u << 20));
    std::vector<u8> mine(want);
    ASSERT_EQ(fs->ReadData(set, ATTR_TYPE_DATA, ATTR_NO_NAME, nullptr, 0, mine.data(), want, &got, nullptr), 0u);
    ASSERT_EQ(got, want);
    if (n <= 1) {
      for (u32 i = 0; i + fs->RecordBytes() <= want; i += fs->RecordBytes()) {
        EXPECT_EQ(RecordFromDisk(&mine[i], fs->RecordBytes(), 0), 0u);
      }
    }
    if (want == 0) continue;   // the empty files of the root: nothing to compare
    const std::string out = disk.Dir().File("cat.out");
    zktest::RunOk("ntfscat -i " + std::to_string(n) + " " + zktest::Quote(part) +
                  " 2>/dev/null | head -c " + std::to_string(want) + " > " + zktest::Quote(out));
    const std::vector<u8> theirs = ReadFile(out);
    EXPECT_TRUE(theirs == mine) << size << " bytes";
    // A piece from inside, across cluster ends.
    if (want > 9000 && n > 1) {
      std::vector<u8> piece(5000);
      ASSERT_EQ(fs->ReadData(set, ATTR_TYPE_DATA, ATTR_NO_NAME, nullptr, 4097, piece.data(), 5000, &got, nullptr), 0u);
      EXPECT_TRUE(std::equal(piece.begin(), piece.end(), theirs.begin() + 4097));
    }
    ++compared;
    if (!set.list.empty()) ++listData;
    // Zero stands for not found, which is unambiguous because record 0 is the MFT. The ASSERT
    // after the loop relies on that.
    if (set.extensions.size() >= 3) sparseRecord = n;
  }
  EXPECT_GE(bases, 2500u + 16);
  EXPECT_GE(extensions, 2u);
  EXPECT_GE(withList, 2u);    // the root and the sparse file
  EXPECT_GE(manyParts, 1u);   // the sparse file's data in three records or more
  EXPECT_GE(compared, 9u);
  EXPECT_GE(listData, 1u);    // the sparse file, through its list
  ASSERT_NE(sparseRecord, 0u);
  disk.Stop();

  // Damaged lists and extension records of the sparse file: an error, no write.
  const std::vector<u8> image = ReadFile(disk.Image());
  auto find = [&](u32 number) -> u64 {   // a record by its own number
    // Records start on sector boundaries, so the scan goes in 512-byte steps and takes the first
    // match. A result of 0 means none, as the partition starts later on the disk.
    for (u64 at = kStart * 512ull; at + 1024 <= image.size(); at += 512)
      if (std::memcmp(&image[at], "FILE", 4) == 0 && Get32(&image[at + FRS_OWN_NUMBER]) == number)
        return at;
    return 0;
  };
  const u64 baseAt = find(sparseRecord);
  ASSERT_NE(baseAt, 0u);
  std::vector<u8> base(image.begin() + baseAt, image.begin() + baseAt + 1024);
  ASSERT_EQ(RecordFromDisk(base.data(), 1024, 1), 0u);
  u32 listAt = 0;
  ASSERT_EQ(FindAttrInRecord(base.data(), 1024, ATTR_TYPE_ATTRIBUTE_LIST, ATTR_ANY_NAME, nullptr, -1, 1, &listAt), 0u);
  // A list this long lies in clusters of its own: its entries are changed there.
  ASSERT_EQ(base[listAt + ATTR_NONRESIDENT], 1);
  RUN_DECODE listRuns;
  // The decoded runs are a linked list that the test owns and must free once the position is
  // worked out.
  ASSERT_EQ(DecodePartRuns(&base[listAt], Get16(&base[listAt + 4]), 1u << 30, &listRuns), 0u);
  const u32 listLength = static_cast<u32>(Get64(&base[listAt + ATTR_DATA_SIZE]));
  // The list has to fit in its first run, because its entries are addressed below as one
  // contiguous stretch of the image.
  ASSERT_GE(static_cast<u64>(listRuns.first->count) * cluster, listLength);
  const u64 list = kStart * 512ull + static_cast<u64>(listRuns.first->cluster) * cluster;
  FreeNodes(&listRuns.first);
  // The first two $DATA entries that name extension records.
  std::vector<u64> data;
  // Each entry gives the distance to the next one. Entries that name the base record are passed
  // over, since the cases need parts held elsewhere.
  for (u32 e = 0; e < listLength; e += Get16(&image[list + e + LIST_LENGTH]))
    if (Get32(&image[list + e]) == ATTR_TYPE_DATA && Get32(&image[list + e + LIST_RECORD]) != sparseRecord)
      data.push_back(list + e);
  ASSERT_GE(data.size(), 2u);
  const u32 extNumber = Get32(&image[data[0] + LIST_RECORD]);
  const u64 extAt = find(extNumber);
  ASSERT_NE(extAt, 0u);
  // One change and its two expected results. The offset counts from the start of the image for a
  // list entry and from the start of the record for an extension. dataRc matters only when setRc
  // is 0, because the data is read only from a set that could be built.
  struct Case {
    const char* what;
    bool extension;   // the change is made in the extension record, else in the list
    u64 at;
    u32 width;
    u64 value;
    ZKSTATUS setRc, dataRc;
  } cases[] = {
      {"entry sequence off by one", false, data[0] + LIST_SEQUENCE, 2,
       Get16(&image[data[0] + LIST_SEQUENCE]) + 1u, 1520, 0},
      {"entry length not a multiple of 8", false, data[0] + LIST_LENGTH, 2, 30, 1513, 0},
      {"entry past the list", false, data.back() + LIST_LENGTH, 2, 0x7FF8, 1513, 0},
      {"entry instance of no attribute", false, data[0] + LIST_INSTANCE, 2, 0x777, 0, 1531},
      {"a part named twice", false, data[1] + LIST_LOWEST_VCN, 8, Get64(&image[data[0] + LIST_LOWEST_VCN]), 0, 1533},
      {"extension of another base", true, FRS_BASE, 4, sparseRecord + 1, 1520, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<u8> bytes(image);
    u8* p = nullptr;
    std::vector<u8> r;
    if (c.extension) {
      r.assign(image.begin() + extAt, image.begin() + extAt + 1024);
      ASSERT_EQ(RecordFromDisk(r.data(), 1024, 1), 0u);
      p = &r[c.at];
    } else {
      p = &bytes[c.at];
    }
    if (c.width == 2) Put16(p, static_cast<u16>(c.value));
    if (c.width == 4) Put32(p, static_cast<u32>(c.value));
    if (c.width == 8) Put64(p, c.value);
    if (c.what == std::string("a part named twice")) {
      // The second entry names the first one's part: record and instance too.
      std::memcpy(&bytes[data[1] + LIST_RECORD], &bytes[data[0] + LIST_RECORD], 10);
    }
    if (c.extension) {
      ASSERT_EQ(RecordForDisk(r.data(), 1024), 0u);
      std::memcpy(&bytes[extAt], r.data(), 1024);
    }
    {
      std::ofstream out(disk.Image(), std::ios::binary | std::ios::trunc);
      out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    }
    ASSERT_TRUE(disk.Start());
    NTFS_FILESYSTEM* v = disk.Open();
    ASSERT_NE(v, nullptr);
    // The mount must succeed, as the damage is confined to one file and shows only when its
    // records are gathered.
    ASSERT_EQ(v->Init(), 0u);
    NTFS_FILESYSTEM::RECORD_SET damaged;
    EXPECT_EQ(v->ReadRecordSet(sparseRecord, &damaged), c.setRc);
    if (c.setRc == 0) {
      std::vector<u8> buffer(65536);
      u32 got = 0;
      EXPECT_EQ(v->ReadData(damaged, ATTR_TYPE_DATA, ATTR_NO_NAME, nullptr, 0, buffer.data(),
                            static_cast<u32>(buffer.size()), &got, nullptr),
                c.dataRc);
    }
    disk.Stop();
    EXPECT_TRUE(ReadFile(disk.Image()) == bytes) << "the image was written";
  }
}

INSTANTIATE_TEST_SUITE_P(Clusters, NtfsFilledTree, ::testing::Values(512u, 4096u));

TEST(NtfsRecordNames, ALongNameGivesTheWholeText) {
  ASSERT_TRUE(zktest::RequireTool("ntfscp"));
  NtfsDisk disk;
  ASSERT_TRUE(disk.Make("-c 4096"));
  // 251 letters and the four of the extension make 255 characters, the longest name NTFS allows.
  const std::string name = std::string(251, 'n') + ".bin";
  {
    const std::string part = disk.Cut();
    zktest::RunOk("echo data > " + zktest::Quote(disk.Dir().File("src")));
    zktest::RunOk("ntfscp -q " + zktest::Quote(part) + " " + zktest::Quote(disk.Dir().File("src")) +
                  " " + name);
    disk.Paste(part);
  }
  ASSERT_TRUE(disk.Start());
  char* text = nullptr;
  ASSERT_EQ(GetRecordNameText(disk.Part(), 64, &text), 0u);
  ASSERT_NE(text, nullptr);
  // The number after the colon is the parent directory's record; 5 is the root. The root is its
  // own parent, which is why it gives ".:5" below.
  EXPECT_EQ(std::string(text), name + ":5");
  // The text is allocated for the caller, who frees it through the pointer's address before the
  // variable is used again.
  EXPECT_EQ(zkFreeMemory(&text), 0u);
  ASSERT_EQ(GetRecordNameText(disk.Part(), 5, &text), 0u);
  EXPECT_EQ(std::string(text), ".:5");
  EXPECT_EQ(zkFreeMemory(&text), 0u);
  EXPECT_EQ(GetRecordNameText(disk.Part(), 40, &text), 1552u);   // a free record
  // A failed call leaves the pointer null, so there is nothing to free.
  EXPECT_EQ(text, nullptr);
  // Another partition of the disk is not NTFS.
  PART_INFO* fat = nullptr;
  for (DISK_INFO* di = g_DiskList; di; di = di->Next)
    for (PART_INFO* pi = di->FirstPi; pi; pi = pi->Next)
      if (pi->StartSect == 2048) fat = pi;
  ASSERT_NE(fat, nullptr);
  // A partition that is not NTFS and a null result pointer both give status 4.
  EXPECT_EQ(GetRecordNameText(fat, 5, &text), 4u);
  EXPECT_EQ(GetRecordNameText(disk.Part(), 5, nullptr), 4u);
}

// The cluster count follows the boot sector even when it claims twice the partition's size, while
// the planned count is held to the partition.
TEST(NtfsMountHostile, ATotalPastThePartitionMountsButPlansInsideIt) {
  NtfsDisk disk;
  ASSERT_TRUE(disk.Make("-c 4096"));
  u8 total[8];
  Put64(total, kSectors * 2ull);
  WriteAt(disk.Image(), kStart * 512ull + 40, total, 8);
  ASSERT_TRUE(disk.Start());
  NTFS_FILESYSTEM* fs = disk.Open();
  ASSERT_NE(fs, nullptr);
  ASSERT_EQ(fs->Init(), 0u);
  EXPECT_EQ(fs->ClusterCount(), kSectors * 2ull / 8);
  const u32 partSectors = disk.Part()->NumSects;   // the record is packed
  EXPECT_LE(fs->PlannedClusterCount() * 8, partSectors);
  // Eight 512-byte sectors make a 4096-byte cluster. The division rounds down, so a partial
  // cluster at the partition's end is not planned for.
  EXPECT_EQ(fs->PlannedClusterCount(), partSectors / 8u);
}

}  // namespace
