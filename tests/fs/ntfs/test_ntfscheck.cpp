// The NTFS check over mkntfs volumes: clean ones give no finding, a summary that
// agrees with ntfsinfo and ntfsls, and no byte written; each kind of damage gives
// its finding; the repairs, asked for by a test host, leave a volume that checks
// clean here and for ntfsresize.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "NtfsCheckDisk.h"
#include "engine/core/ErrorList.h"
#include "engine/core/Messages.h"
#include "engine/core/Options.h"
#include "engine/core/Progress.h"
#include "engine/disk/PI.h"
#include "engine/fsbase/UsageBitmap.h"
#include "fs/ntfs/NtfsCheck.h"
#include "fs/ntfs/NtfsFrs.h"
#include "fs/ntfs/NtfsIndex.h"
#include "fs/ntfs/NtfsRecord.h"
#include "fs/ntfs/NtfsRunList.h"
#include "fs/ntfs/NtfsVerify.h"

namespace {

using namespace ntfstest;

// The engine's volume object, mounted.
NTFS_FILESYSTEM* Mount(NtfsDisk& disk) {
  // Returns null when the disk gives no volume object or Init does not end in ZK_OK, so callers
  // test the result before use. UnInit comes first, so that Init starts from a volume object that
  // has been taken down and not from what an earlier use left in it.
  NTFS_FILESYSTEM* fs = disk.Open();
  if (!fs) return nullptr;
  EXPECT_EQ(fs->UnInit(), 0u);
  return fs->Init() == ZK_OK ? fs : nullptr;
}

// Ends what Mount began, for edits that went well. It asks the disk for the volume object itself,
// so callers pass no pointer; they copy what they still need, such as RecordBytes() or a cluster
// number, before they call it. Helpers that mount for themselves are called after it, so two
// mounts do not overlap.
void Unmount(NtfsDisk& disk) {
  if (NTFS_FILESYSTEM* fs = disk.Open()) {
    EXPECT_EQ(fs->UnInit(), 0u);
  }
  disk.Close();
}

// Changes the image of record n (with its fix-ups removed) and writes it back.
void EditRecord(NtfsDisk& disk, u32 n, const std::function<void(u8* record, u32 bytes)>& edit) {
  // The ASSERT macros here return from this helper, not from the test that called it. A test
  // therefore goes on after a failed edit, already marked as failed, and its later findings have
  // to be read with that in mind.
  NTFS_FILESYSTEM* fs = Mount(disk);
  ASSERT_NE(fs, nullptr);
  NTFS_FRS* frs = nullptr;
  ASSERT_EQ(fs->OpenFrs(n, FRS_MODE_IN_USE, &frs), 0u);
  // The callback gets the record's own buffer, not a copy, and its full length. It must change
  // bytes in place: nothing here adjusts a length field or moves the attributes that follow.
  edit(frs->Base(), fs->RecordBytes());
  frs->MarkDirty(n);
  ASSERT_EQ(fs->CloseFrs(&frs), 0u);
  Unmount(disk);
}

// The offset of the unnamed attribute of a type in a record image.
u32 AttrAt(const u8* record, u32 bytes, u32 type, s32 nameLength = ATTR_NO_NAME, const char16_t* name = nullptr) {
  // Stays 0 when the search fails. The caller then gets the record's start and not an attribute,
  // and the failed EXPECT is what tells of it. The result counts from the record's start, so
  // callers add it to the buffer given by EditRecord.
  u32 offset = 0;
  EXPECT_EQ(FindAttrInRecord(record, bytes, type, nameLength, name, -1, 0, &offset), 0u);
  return offset;
}

// The first cluster of a record's unnamed $DATA.
u32 FirstCluster(NtfsDisk& disk, u32 n) {
  NTFS_FILESYSTEM* fs = Mount(disk);
  EXPECT_NE(fs, nullptr);
  if (!fs) return 0;
  NTFS_FRS* frs = nullptr;
  NTFS_ATTR* a = nullptr;
  EXPECT_EQ(fs->OpenFrs(n, FRS_MODE_IN_USE, &frs), 0u);
  // Asks for a nonresident attribute, so the file must have its data in clusters. That is why
  // callers use the file of 200,000 bytes and not the one of 300.
  EXPECT_EQ(frs->OpenAttr(ATTR_MODE_NONRESIDENT, ATTR_TYPE_DATA, ATTR_NO_NAME, nullptr, 0, &a), 0u);
  // An attribute without runs gives 0, the same as a failed mount. The attribute is closed before
  // its record and the record before the volume, the reverse of the order in which they were
  // opened.
  const u32 cluster = a && a->Runs() ? static_cast<u32>(a->Runs()->cluster) : 0;
  EXPECT_EQ(frs->CloseAttr(&a), 0u);
  EXPECT_EQ(fs->CloseFrs(&frs), 0u);
  Unmount(disk);
  return cluster;
}

// Bytes written straight into a system record's unnamed $DATA (record 0: the MFT
// itself, 1: its mirror).
void WriteSystemData(NtfsDisk& disk, u32 record, u64 offset, const void* bytes, u32 length) {
  NTFS_FILESYSTEM* fs = Mount(disk);
  ASSERT_NE(fs, nullptr);
  NTFS_FRS* frs = nullptr;
  NTFS_ATTR* a = nullptr;
  ASSERT_EQ(fs->OpenFrs(record, FRS_MODE_IN_USE, &frs), 0u);
  ASSERT_EQ(frs->OpenAttr(ATTR_MODE_NONRESIDENT, ATTR_TYPE_DATA, ATTR_NO_NAME, nullptr, 0, &a), 0u);
  // The offset counts bytes within the attribute's data, so record n of the MFT or its mirror
  // starts at n times the record size. The bytes go out as given, fix-ups included: a caller that
  // pokes into a record has to keep off the last two bytes of each sector.
  ASSERT_EQ(a->Write(offset, bytes, length), 0u);
  EXPECT_EQ(frs->CloseAttr(&a), 0u);
  EXPECT_EQ(fs->CloseFrs(&frs), 0u);
  Unmount(disk);
}

// Sets or clears one cluster's bit in the volume bitmap and writes the bitmap back. No file record
// is touched, so the bitmap and the files' runs disagree afterwards, which is the damage the tests
// want. The bitmap is marked changed before it is written. Each call mounts and unmounts by
// itself.
void SetVolumeBit(NtfsDisk& disk, u32 cluster, bool set) {
  NTFS_FILESYSTEM* fs = Mount(disk);
  ASSERT_NE(fs, nullptr);
  if (set) fs->VolumeBitmap()->SetBit(cluster);
  else fs->VolumeBitmap()->ClearBit(cluster);
  fs->MarkVolumeBitmapChanged();
  ASSERT_EQ(fs->WriteVolumeBitmap(), 0u);
  Unmount(disk);
}

// A volume of the given mkntfs arguments with files copied in by ntfscp; the root's
// names with their records.
struct Volume {
  NtfsDisk disk;
  // Filled once by Make, before any damage. Tests use it to get record numbers for names and list
  // the directory afresh when they want to see whether a repair removed a name.
  std::map<std::string, u32> root;
  bool Make(const std::string& args, const std::vector<std::pair<std::string, size_t>>& files,
            const std::string& mountScript = "") {
    if (!disk.Make(args)) return false;
    // The Linux tools work on a file that holds just the partition. Files and the mount script go
    // into that file, the record numbers are read from it, and Paste then puts it back into the
    // disk image. Start comes last, when the image has its final content.
    const std::string part = disk.Cut();
    CopyFiles(disk, part, files);
    if (!mountScript.empty()) WithMount(disk, part, mountScript);
    root = ListWithRecords(part, "/");
    disk.Paste(part);
    return disk.Start();
  }
  // Cuts the partition out of the image as it is now, for a tool to read. A tool's changes to that
  // file reach the disk image when a test passes it to Paste.
  std::string Part() { return disk.Cut(); }
};

// Counts the files that ntfsls lists, as a second opinion on the summary's FileCount. With -R and
// -F a directory entry ends in '/' and the heading of a listed directory in ':', so the lines
// "a.txt", "folder/", "/folder:" and "b.txt" count as two files.
int FileCount(Volume& v) {
  const std::string out = zktest::RunOk("ntfsls -R -F " + zktest::Quote(v.Part()) + " 2>/dev/null").output;
  int files = 0;
  size_t at = 0;
  while (at < out.size()) {
    size_t end = out.find('\n', at);
    // The last line may lack its newline; the end of the text then closes it, and the next start
    // lies past the end, which stops the loop.
    if (end == std::string::npos) end = out.size();
    const std::string line = out.substr(at, end - at);
    at = end + 1;
    if (!line.empty() && line.back() != '/' && line.back() != ':') ++files;
  }
  return files;
}

// Reads the first number after the first place where the key stands. With the key "Free Clusters:"
// the text "Free Clusters: 5000 (81.4%)" gives 5000, since the conversion stops at the first
// character that is no digit. A missing key fails the test and gives 0.
u64 InfoNumber(const std::string& text, const std::string& key) {
  const size_t at = text.find(key);
  EXPECT_NE(at, std::string::npos) << key;
  if (at == std::string::npos) return 0;
  return std::stoull(text.substr(text.find_first_of("0123456789", at + key.size())));
}

// The sizes matter. 300 bytes are few enough to stay inside the file's record, 200,000 bytes take
// 49 clusters of 4096, and the two files of 8192 bytes take two clusters each. CrossLink relies on
// that equal size, because it copies one file's run list over the other's.
const std::vector<std::pair<std::string, size_t>> kFiles = {
    {"small.txt", 300}, {"two clusters.bin", 8192}, {"big file.bin", 200000}, {"other.bin", 8192}};

// ---- Clean volumes ----

struct CleanCase {
  const char* args;
  const char* script;
};

TEST(NtfsCheck, CleanVolumesGiveNoFindingAndASummaryThatAgreesWithNtfsinfo) {
  if (!CheckTools()) GTEST_SKIP();
  // Directories four levels deep counting the root, and a sparse file: truncate sets its length to
  // 3,000,000 bytes, and dd then writes four bytes at 2,999,000, so nearly all of it stays a hole
  // while its end has a real cluster.
  const std::string nested =
      "mkdir -p \"$M/first dir/second/third\"\n"
      "head -c 70000 /dev/urandom > \"$M/first dir/second/third/deep file.bin\"\n"
      "echo hi > \"$M/first dir/note.txt\"\n"
      "truncate -s 3000000 \"$M/sparse.bin\"\n"
      "printf 'tail' | dd of=\"$M/sparse.bin\" bs=1 seek=2999000 conv=notrunc 2>/dev/null\n";
  // The attribute bytes 0, 0, 8, 0 are read big-endian as 0x800, the compressed flag. It is set on
  // the directory before text.txt is made, so that the new file inherits it and is stored
  // compressed.
  const std::string compressed =
      "mkdir \"$M/packed\"\n"
      "python3 -c 'import os,sys; os.setxattr(sys.argv[1], \"system.ntfs_attrib_be\", bytes([0, 0, 8, 0]))' \"$M/packed\"\n"
      "yes 'compressible text line' | head -c 300000 > \"$M/packed/text.txt\"\n";
  const CleanCase cases[] = {
      {"-c 512", ""},
      {"-c 4096", ""},
      {"-c 65536", ""},
  };
  for (const CleanCase& cc : cases) {
    SCOPED_TRACE(cc.args);
    Volume v;
    // NTFS compresses files on volumes with clusters of up to 4 KiB, so the compressed folder is
    // left out for 64 KiB clusters. The sizes 512 and 4096 get both scripts.
    const bool small = std::string(cc.args) != "-c 65536";
    ASSERT_TRUE(v.Make(cc.args, kFiles, nested + (small ? compressed : std::string())));
    const std::string before = Sha256(v.disk.Image());
    for (u32 mode : {0u, 1u}) {
      // RunCheck is not given the host, yet its findings arrive there, so the object has to exist
      // before the check starts and stay alive until it returns.
      CheckHost host;
      NTFS_CHECK_SUMMARY s{};
      EXPECT_EQ(RunCheck(v.disk, mode, &s), 0u);
      EXPECT_TRUE(host.findings.empty()) << ::testing::PrintToString(host.Codes());
      EXPECT_EQ(Sha256(v.disk.Image()), before);
      const std::string part = v.Part();
      const std::string info = zktest::RunOk("ntfsinfo -m " + zktest::Quote(part) + " 2>/dev/null").output;
      const u64 total = InfoNumber(info, "Volume Size in Clusters:");
      const u64 free = InfoNumber(info, "Free Clusters:");
      const u64 cluster = InfoNumber(info, "Cluster Size:");
      EXPECT_EQ(static_cast<u64>(s.TotalClusters), total);
      EXPECT_EQ(static_cast<u64>(s.FreeClusters), free);
      EXPECT_EQ(static_cast<u64>(s.UsedClusters), total - free);
      EXPECT_EQ(static_cast<u64>(s.VolumeBytes), total * cluster);
      EXPECT_EQ(static_cast<u64>(s.FreeBytes), free * cluster);
      EXPECT_EQ(static_cast<u64>(s.FileCount), static_cast<u32>(FileCount(v)));
      EXPECT_GE(static_cast<u64>(s.DirectoryCount), 5u);   // the root and four made
      EXPECT_GT(static_cast<u64>(s.SystemClusters), 0u);
      EXPECT_GT(static_cast<u64>(s.UserFileClusters), 0u);
      // Data and slack must add up to whole clusters. With 4096-byte clusters the file of 200,000
      // bytes fills 49 clusters, or 200,704 bytes: 200,000 of data and 704 of slack.
      EXPECT_EQ(static_cast<u64>(s.UserDataBytes) + static_cast<u64>(s.UserSlackBytes), static_cast<u64>(s.UserFileClusters) * cluster);
      // The sparse file's hole takes no clusters.
      EXPECT_GT(static_cast<u64>(s.CompressedHoles), 0u);
      // Sparse files count here as well. With 64 KiB clusters the compressed folder is not made,
      // and the count must still be at least 1.
      EXPECT_GE(static_cast<u64>(s.CompressedRecordCount), 1u);
      EXPECT_LE(static_cast<u64>(s.SmallestIndexBlock), 4096u);
      // A check that went through also leaves usage figures on the partition entry. The refused
      // partition in a later test gets the PI_NO_USAGE flag instead.
      EXPECT_GT(static_cast<u64>(v.disk.Part()->VolumeSects), 0u);
    }
  }
}

TEST(NtfsCheck, ARootOf2500FilesChecksClean) {
  // The files are empty and so need no data clusters; what grows is the root directory's index,
  // far beyond what fits in its record. The exact count of 2500 also shows that the volume's own
  // system files are not counted as user files.
  if (!CheckTools()) GTEST_SKIP();
  Volume v;
  ASSERT_TRUE(v.Make("-c 4096", {}, "for i in $(seq 1 2500); do : > \"$M/file number $i.txt\"; done\n"));
  const std::string before = Sha256(v.disk.Image());
  CheckHost host;
  NTFS_CHECK_SUMMARY s{};
  EXPECT_EQ(RunCheck(v.disk, 1, &s), 0u);
  EXPECT_TRUE(host.findings.empty()) << ::testing::PrintToString(host.Codes());
  EXPECT_EQ(static_cast<u64>(s.FileCount), 2500u);
  EXPECT_EQ(Sha256(v.disk.Image()), before);
}

TEST(NtfsCheck, APartitionThatIsNotNtfsIsRefused) {
  if (!CheckTools()) GTEST_SKIP();
  Volume v;
  ASSERT_TRUE(v.Make("-c 4096", {}));
  CheckHost host;
  const u8 kind = v.disk.Part()->Kind;
  // Just the partition entry in memory changes; the volume's bytes remain those of a sound NTFS
  // volume. The refusal must therefore come from the entry's kind. The old kind is put back right
  // after the check, before the results are judged.
  v.disk.Part()->Kind = PK_FAT;
  NTFS_CHECK_SUMMARY s{};
  EXPECT_EQ(RunCheck(v.disk, 0, &s), ZK_CHK_NOT_NTFS);
  v.disk.Part()->Kind = kind;
  ASSERT_EQ(host.findings.size(), 1u);
  EXPECT_EQ(host.findings[0].code, ZK_CHK_NOT_NTFS);
  EXPECT_EQ(host.findings[0].severity, 128u);
  EXPECT_NE(static_cast<u32>(v.disk.Part()->Flags & PI_NO_USAGE), 0u);
}

// ---- Damage ----

// A damaged volume checked in mode 0 and, with a host that declines, mode 1:
// nothing written either time.
struct Damaged {
  // The hash is taken after the damage, so "unchanged" means that the check left the damaged bytes
  // as they were. A failed ASSERT inside a damage function leaves that function alone, and Make
  // still returns true.
  Volume v;
  std::string sha;
  bool Make(const std::function<void(Volume&)>& damage) {
    if (!v.Make("-c 4096", kFiles)) return false;
    damage(v);
    sha = Sha256(v.disk.Image());
    return true;
  }
};

void ExpectUnchangedInBothModes(Damaged& d, std::vector<u32>* codes, ZKSTATUS* rc) {
  // The codes and the status handed back are those of mode 0. Mode 1 can offer repairs, but this
  // host has no answer set for any of them, so nothing may be written there either. In mode 0 a
  // finding must not even be offered.
  for (u32 mode : {0u, 1u}) {
    CheckHost host;
    NTFS_CHECK_SUMMARY s{};
    const ZKSTATUS r = RunCheck(d.v.disk, mode, &s);
    EXPECT_EQ(Sha256(d.v.disk.Image()), d.sha);
    if (mode == 0) {
      *codes = host.Codes();
      *rc = r;
      for (const Finding& f : host.findings) EXPECT_FALSE(f.offered) << f.code;
    }
  }
}

TEST(NtfsCheck, AFreeClusterMarkedUsedIsLost) {
  if (!CheckTools()) GTEST_SKIP();
  Damaged d;
  u32 cluster = 0;
  ASSERT_TRUE(d.Make([&](Volume& v) {
    NTFS_FILESYSTEM* fs = Mount(v.disk);
    ASSERT_NE(fs, nullptr);
    // A search from cluster 1000 gives a free cluster away from the volume's start. The volume is
    // unmounted before the bit is set, because SetVolumeBit mounts it again.
    cluster = fs->VolumeBitmap()->GetNextClear(1000);
    Unmount(v.disk);
    SetVolumeBit(v.disk, cluster, true);
  }));
  // An independent tool has to reject the volume too, which shows that the damage is real and not
  // just something this check objects to.
  EXPECT_NE(ResizeCheck(d.v.disk), 0);
  CheckHost host;
  NTFS_CHECK_SUMMARY s{};
  EXPECT_EQ(RunCheck(d.v.disk, 0, &s), 0u);
  const auto lost = host.Of(ZK_CHK_LOST_CLUSTERS);
  ASSERT_EQ(lost.size(), 1u) << ::testing::PrintToString(host.Codes());
  EXPECT_EQ(lost[0]->severity, 96u);
  // A lost run is given by its first and last cluster, both included, so a single cluster appears
  // twice.
  EXPECT_EQ(lost[0]->values, (std::vector<u32>{cluster, cluster}));
  EXPECT_EQ(host.findings.size(), 1u);
  std::vector<u32> codes;
  ZKSTATUS rc = 0;
  ExpectUnchangedInBothModes(d, &codes, &rc);
}

TEST(NtfsCheck, LostClustersInThreeRunsAreThreeProblems) {
  if (!CheckTools()) GTEST_SKIP();
  Volume v;
  ASSERT_TRUE(v.Make("-c 4096", kFiles));
  NTFS_FILESYSTEM* fs = Mount(v.disk);
  ASSERT_NE(fs, nullptr);
  const u32 a = fs->VolumeBitmap()->GetNextClear(1000);
  Unmount(v.disk);
  // Adjacent clusters join into one run. With a = 1000 the set bits are 1000, 1003, 1004 and 1010,
  // which gives the runs 1000 to 1000, 1003 to 1004 and 1010 to 1010. The clusters between them
  // must be free for this to hold.
  SetVolumeBit(v.disk, a, true);
  SetVolumeBit(v.disk, a + 3, true);
  SetVolumeBit(v.disk, a + 4, true);
  SetVolumeBit(v.disk, a + 10, true);
  CheckHost host;
  NTFS_CHECK_SUMMARY s{};
  EXPECT_EQ(RunCheck(v.disk, 0, &s), 0u);
  const auto lost = host.Of(ZK_CHK_LOST_CLUSTERS);
  ASSERT_EQ(lost.size(), 3u);
  EXPECT_EQ(lost[0]->values, (std::vector<u32>{a, a}));
  EXPECT_EQ(lost[1]->values, (std::vector<u32>{a + 3, a + 4}));
  EXPECT_EQ(lost[2]->values, (std::vector<u32>{a + 10, a + 10}));
}

TEST(NtfsCheck, AUsedClusterMarkedFreeIsABitmapProblem) {
  if (!CheckTools()) GTEST_SKIP();
  Damaged d;
  // The inner FirstCluster call finishes, with its own mount and unmount, before SetVolumeBit
  // starts. One bit is cleared out of the file's 49 clusters, and one finding is expected for it.
  ASSERT_TRUE(d.Make([&](Volume& v) { SetVolumeBit(v.disk, FirstCluster(v.disk, v.root["big file.bin"]), false); }));
  EXPECT_NE(ResizeCheck(d.v.disk), 0);
  std::vector<u32> codes;
  ZKSTATUS rc = 0;
  ExpectUnchangedInBothModes(d, &codes, &rc);
  EXPECT_EQ(rc, 0u);
  EXPECT_EQ(codes, (std::vector<u32>{1534}));
}

// Record b's $DATA pairs replaced by a's: both claim a's clusters.
void CrossLink(Volume& v, u32 a, u32 b) {
  std::vector<u8> pairs;
  u32 pairsLength = 0;
  EditRecord(v.disk, a, [&](u8* r, u32 bytes) {
    const u8* attr = r + AttrAt(r, bytes, ATTR_TYPE_DATA);
    // The run list reaches from the pairs offset to the end of the attribute, so its length here
    // includes the padding at the end. The bytes are kept outside the callback because the two
    // records are edited in separate mounts.
    const u32 at = Get16(attr + ATTR_PAIRS_OFFSET);
    pairsLength = Get32(attr + ATTR_LENGTH) - at;
    pairs.assign(attr + at, attr + at + pairsLength);
  });
  EditRecord(v.disk, b, [&](u8* r, u32 bytes) {
    u8* attr = r + AttrAt(r, bytes, ATTR_TYPE_DATA);
    const u32 at = Get16(attr + ATTR_PAIRS_OFFSET);
    // Both lists must have the same length, since the copy neither resizes the attribute nor moves
    // what follows it. Callers pick files with the same number of clusters, which also keeps b's
    // size fields in step with its new runs. The bitmap is left alone, so b's former clusters stay
    // marked used.
    ASSERT_EQ(Get32(attr + ATTR_LENGTH) - at, pairsLength);
    std::memcpy(attr + at, pairs.data(), pairsLength);
  });
}

TEST(NtfsCheck, TwoFilesOnTheSameClustersAreACrossLinkNamingBoth) {
  if (!CheckTools()) GTEST_SKIP();
  Damaged d;
  u32 a = 0, b = 0;
  ASSERT_TRUE(d.Make([&](Volume& v) {
    a = v.root["two clusters.bin"];
    b = v.root["other.bin"];
    CrossLink(v, a, b);
  }));
  // The tool's error output is joined to its normal output, because the wording is searched for
  // and not just the exit status. The -n option keeps ntfsresize from writing.
  const zktest::RunResult resize = zktest::Run("ntfsresize -i -f -n " + zktest::Quote(d.v.Part()) + " 2>&1");
  EXPECT_NE(resize.status, 0);
  EXPECT_NE(resize.output.find("referenced multiple times"), std::string::npos) << resize.output;
  CheckHost host;
  NTFS_CHECK_SUMMARY s{};
  EXPECT_EQ(RunCheck(d.v.disk, 0, &s), 0u);
  const auto cross = host.Of(ZK_CROSS_LINKED);
  ASSERT_EQ(cross.size(), 1u) << ::testing::PrintToString(host.Codes());
  EXPECT_EQ(cross[0]->severity, 96u);
  // The record numbers and the names run in parallel: the first value belongs to the first text
  // and the second to the second.
  EXPECT_EQ(cross[0]->values, (std::vector<u32>{a, b}));
  EXPECT_EQ(cross[0]->texts, (std::vector<std::string>{"two clusters.bin", "other.bin"}));
  // b's own clusters are now held by no file.
  EXPECT_EQ(host.Of(ZK_CHK_LOST_CLUSTERS).size(), 1u);
  std::vector<u32> codes;
  ZKSTATUS rc = 0;
  ExpectUnchangedInBothModes(d, &codes, &rc);
}

// Adds 100 bytes to the allocated size, which has to be a whole number of clusters. For the file
// of 200,000 bytes it goes from 200,704, which is 49 times 4096, to 200,804. The runs, the data
// size and the bitmap stay right, so the length is the sole thing to report.
void MisalignAllocation(Volume& v, u32 n) {
  EditRecord(v.disk, n, [&](u8* r, u32 bytes) {
    u8* attr = r + AttrAt(r, bytes, ATTR_TYPE_DATA);
    Put64(attr + ATTR_ALLOCATED_SIZE, Get64(attr + ATTR_ALLOCATED_SIZE) + 100);
  });
}

TEST(NtfsCheck, AnAllocatedSizeOffTheClusterGridIsALengthProblem) {
  if (!CheckTools()) GTEST_SKIP();
  Damaged d;
  u32 n = 0;
  ASSERT_TRUE(d.Make([&](Volume& v) {
    n = v.root["big file.bin"];
    MisalignAllocation(v, n);
  }));
  CheckHost host;
  NTFS_CHECK_SUMMARY s{};
  EXPECT_EQ(RunCheck(d.v.disk, 0, &s), 0u);
  const auto length = host.Of(ZK_CHK_SIZES);
  ASSERT_EQ(length.size(), 1u) << ::testing::PrintToString(host.Codes());
  // A length problem names the record and the attribute type, so that the repair can find the
  // attribute again.
  EXPECT_EQ(length[0]->values, (std::vector<u32>{n, ATTR_TYPE_DATA}));
  std::vector<u32> codes;
  ZKSTATUS rc = 0;
  ExpectUnchangedInBothModes(d, &codes, &rc);
}

// A directory's index block at a VCN changed (its bytes without fix-ups) and
// written back.
void EditIndexBlock(Volume& v, u32 directory, s64 vcn, const std::function<void(u8* block)>& edit) {
  NTFS_FILESYSTEM* fs = Mount(v.disk);
  ASSERT_NE(fs, nullptr);
  NTFS_INDEX* index = nullptr;
  // The 4 is the length in characters of the name $I30, under which NTFS keeps a directory's index
  // of file names.
  ASSERT_EQ(OpenIndex(fs, directory, 2, &index, 4, u"$I30"), 0u);
  NODE_BUFFER node;
  // The block is loaded into a buffer of its own, changed there and written back to the same VCN.
  // The callback sees the whole block from its header on, so it can also damage the fields that
  // describe the entries.
  ASSERT_EQ(LoadNode(index, vcn, &node), 0u);
  edit(node.block.data());
  ASSERT_EQ(WriteBlockAt(index, vcn, node.block.data()), 0u);
  EXPECT_EQ(CloseIndex(&index), 0u);
  Unmount(v.disk);
}

// The entry of a name in a directory's index changed, in its block or in the root.
void EditEntry(Volume& v, u32 directory, const std::string& name, const std::function<void(u8* entry)>& edit) {
  NTFS_FILESYSTEM* fs = Mount(v.disk);
  ASSERT_NE(fs, nullptr);
  NTFS_INDEX* index = nullptr;
  ASSERT_EQ(OpenIndex(fs, directory, 2, &index, 4, u"$I30"), 0u);
  const std::u16string wide = Utf16(name);
  const u8* entry = nullptr;
  ASSERT_EQ(FindEntry(index, static_cast<u32>(wide.size()), wide.c_str(), &entry), 0u);
  ASSERT_NE(entry, nullptr);
  // FindEntry returns a pointer into one of the index's two buffers: the block read last, or the
  // root. The flag shows that a block is held, and the address range tells whether the entry lies
  // in it. The two cases are written back in different ways.
  const bool inBlock = (index->flags & 4) && entry >= index->cachedBlock.data() &&
                       entry < index->cachedBlock.data() + index->cachedBlock.size();
  // For an entry in the root just its offset is kept. The pointer dies with CloseIndex, and the
  // edit is made later, in another mount, on the record that holds the root.
  size_t at = inBlock ? 0 : static_cast<size_t>(entry - index->root.data());
  if (inBlock) {
    // The entry comes back as const, but it lies in the cached block, and that is the buffer
    // WriteCachedBlock writes. Changing a copy would have no effect on the volume.
    edit(const_cast<u8*>(entry));
    ASSERT_EQ(WriteCachedBlock(index), 0u);
  }
  EXPECT_EQ(CloseIndex(&index), 0u);
  Unmount(v.disk);
  if (inBlock) return;
  EditRecord(v.disk, directory, [&](u8* r, u32 bytes) {
    // The offset was measured from the start of the root's value, so it is added to the value's
    // place in the record. The index was closed and the volume unmounted before this point, since
    // EditRecord mounts for itself.
    u8* attr = r + AttrAt(r, bytes, ATTR_TYPE_INDEX_ROOT, 4, u"$I30");
    edit(attr + Get16(attr + ATTR_VALUE_OFFSET) + at);
  });
}

// The entry's parent reference's sequence number changed.
void StaleEntry(Volume& v, const std::string& name, u32 directory = 5) {
  // The key is a $FILE_NAME value that begins with the parent's 8-byte reference: six bytes of
  // record number, then two of sequence number, hence the 6. Adding 1 makes the entry disagree
  // with the file's record. The name is unchanged, so the entry keeps its place in the sort order.
  // Directory 5 is the root.
  EditEntry(v, directory, name, [](u8* e) { Put16(e + IE_KEY + 6, static_cast<u16>(Get16(e + IE_KEY + 6) + 1)); });
}

TEST(NtfsCheck, AStaleIndexEntryIsAnIndexProblem) {
  if (!CheckTools()) GTEST_SKIP();
  Damaged d;
  ASSERT_TRUE(d.Make([&](Volume& v) { StaleEntry(v, "small.txt"); }));
  CheckHost host;
  NTFS_CHECK_SUMMARY s{};
  EXPECT_EQ(RunCheck(d.v.disk, 0, &s), 0u);
  // The comparison covers the full list: the file whose entry is stale must not be reported as an
  // orphan as well.
  EXPECT_EQ(host.Codes(), (std::vector<u32>{1604}));
  const auto index = host.Of(1604);
  ASSERT_EQ(index.size(), 1u);
  EXPECT_EQ(index[0]->values, (std::vector<u32>{5, ATTR_TYPE_INDEX_ROOT}));
  std::vector<u32> codes;
  ZKSTATUS rc = 0;
  ExpectUnchangedInBothModes(d, &codes, &rc);
}

TEST(NtfsCheck, ARecordNoDirectoryListsIsAnOrphan) {
  if (!CheckTools()) GTEST_SKIP();
  Damaged d;
  u32 n = 0;
  ASSERT_TRUE(d.Make([&](Volume& v) {
    n = v.root["small.txt"];
    NTFS_FILESYSTEM* fs = Mount(v.disk);
    ASSERT_NE(fs, nullptr);
    // The name entries go, but the record stays in use with its own $FILE_NAME. That is what makes
    // it an orphan and not a deleted file.
    ASSERT_EQ(fs->DeleteFrsFromIndexes(n, ~0u), 0u);
    Unmount(v.disk);
  }));
  std::vector<u32> codes;
  ZKSTATUS rc = 0;
  ExpectUnchangedInBothModes(d, &codes, &rc);
  EXPECT_EQ(codes, (std::vector<u32>{ZK_CHK_ORPHAN_RECORDS}));
  CheckHost host;
  NTFS_CHECK_SUMMARY s{};
  EXPECT_EQ(RunCheck(d.v.disk, 0, &s), rc);
  ASSERT_EQ(host.findings.size(), 1u);
  // Like a lost run of one cluster, a lone orphan is given with its number twice.
  EXPECT_EQ(host.findings[0].values, (std::vector<u32>{n, n}));
}

// The user pass looks for a record's $STANDARD_INFORMATION, $FILE_NAME, $INDEX_ROOT
// and unnamed $DATA. Each case gives one of them another type (in order still, so
// the record stays sound): the finding names the record, and nothing is written.
TEST(NtfsCheck, ARecordWithoutAnAttributeTheUserPassNeedsIsReported) {
  if (!CheckTools()) GTEST_SKIP();
  struct Case {
    const char* file;
    u32 type, newType;
    std::vector<u32> codes;
    bool named;   // the first finding carries the record's number
  };
  // Attributes stand in a record in ascending order of type, so a new type must fit between its
  // neighbours. 0x00 stays below what follows, 0x18 lies between 0x10 and 0x30, and 0x70 still
  // comes before the place where 0x80 stood.
  const Case cases[] = {
      {"small.txt", ATTR_TYPE_STANDARD_INFORMATION, 0x00, {1636}, false},
      {"other.bin", ATTR_TYPE_FILE_NAME, 0x18, {ZK_NAME_MISSING, ZK_NAME_MISSING}, false},
      {"small.txt", ATTR_TYPE_DATA, 0x70, {1633, ZK_NTFS_NOT_FOUND}, true},
      {"two clusters.bin", ATTR_TYPE_DATA, 0x70, {1633, ZK_NTFS_NOT_FOUND}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.file) + " " + std::to_string(c.type));
    Damaged d;
    u32 n = 0;
    ASSERT_TRUE(d.Make([&](Volume& v) {
      n = v.root[c.file];
      // The type is the first field of an attribute, so the offset from AttrAt is where it is
      // written. Length and content stay, and the walk over the attributes still reaches the ones
      // behind it.
      EditRecord(v.disk, n, [&](u8* r, u32 bytes) { Put32(r + AttrAt(r, bytes, c.type), c.newType); });
    }));
    std::vector<u32> codes;
    ZKSTATUS rc = 0;
    ExpectUnchangedInBothModes(d, &codes, &rc);
    EXPECT_EQ(codes, c.codes);
    CheckHost host;
    NTFS_CHECK_SUMMARY s{};
    // The status of the earlier mode 0 run is the expected value here, so the check must also give
    // the same result when it is repeated.
    EXPECT_EQ(RunCheck(d.v.disk, 0, &s), rc);
    ASSERT_FALSE(host.findings.empty());
    if (c.named) {
      EXPECT_EQ(host.findings[0].values, (std::vector<u32>{n}));
    }
  }
}

TEST(NtfsCheck, AMirrorThatDiffersIsAWarning) {
  if (!CheckTools()) GTEST_SKIP();
  Damaged d;
  ASSERT_TRUE(d.Make([&](Volume& v) {
    NTFS_FILESYSTEM* fs = Mount(v.disk);
    ASSERT_NE(fs, nullptr);
    const u32 rb = fs->RecordBytes();
    Unmount(v.disk);
    const u8 byte = 0x5A;
    // Changes one byte of the mirror's copy of record 2. Offset 0x100 lies in the middle of the
    // record's first sector, away from the two bytes at 0x1FE that hold a fix-up. The MFT itself
    // is untouched, so the two copies differ in content and in nothing else.
    WriteSystemData(v.disk, 1, 2ull * rb + 0x100, &byte, 1);
  }));
  std::vector<u32> codes;
  ZKSTATUS rc = 0;
  ExpectUnchangedInBothModes(d, &codes, &rc);
  EXPECT_EQ(rc, 0u);
  EXPECT_EQ(codes, (std::vector<u32>{ZK_CHK_MIRROR_DIFFERS}));
  CheckHost host;
  NTFS_CHECK_SUMMARY s{};
  EXPECT_EQ(RunCheck(d.v.disk, 0, &s), rc);
  ASSERT_EQ(host.findings.size(), 1u);
  EXPECT_EQ(host.findings[0].severity, 64u);
}

TEST(NtfsCheck, AMirrorThatDiffersOnlyInRecordThreeIsNotCompared) {
  if (!CheckTools()) GTEST_SKIP();
  Volume v;
  ASSERT_TRUE(v.Make("-c 4096", {}));
  NTFS_FILESYSTEM* fs = Mount(v.disk);
  ASSERT_NE(fs, nullptr);
  const u32 rb = fs->RecordBytes();
  Unmount(v.disk);
  const u8 byte = 0x5A;
  // The same byte as in the test before, one record further on. The mirror holds record 3 too, but
  // a difference there must not bring a finding.
  WriteSystemData(v.disk, 1, 3ull * rb + 0x100, &byte, 1);
  CheckHost host;
  NTFS_CHECK_SUMMARY s{};
  EXPECT_EQ(RunCheck(v.disk, 0, &s), 0u);
  EXPECT_TRUE(host.findings.empty()) << ::testing::PrintToString(host.Codes());
}

TEST(NtfsCheck, ALogFileTooSmallIsReportedByItsSize) {
  if (!CheckTools()) GTEST_SKIP();
  // The two sizes give different codes: 8192 bytes bring a finding of severity 64 and 4096 bytes
  // one of the higher severity 96. Neither makes the check itself fail.
  struct {
    u64 size;
    u32 code;
    u32 severity;
  } cases[] = {{8192, 1648, 64}, {4096, 1504, 96}};
  for (const auto& lc : cases) {
    SCOPED_TRACE(lc.size);
    Volume v;
    ASSERT_TRUE(v.Make("-c 4096", {}));
    // The restart pages are left as they are: a small log is not read further.
    EditRecord(v.disk, 2, [&](u8* r, u32 bytes) {
      u8* attr = r + AttrAt(r, bytes, ATTR_TYPE_DATA);
      Put64(attr + ATTR_DATA_SIZE, lc.size);
      // The initialized size goes down together with the data size, because it may not exceed it.
      // The allocated size and the runs stay as they are, so no clusters become lost.
      Put64(attr + ATTR_INITIALIZED_SIZE, lc.size);
    });
    CheckHost host;
    NTFS_CHECK_SUMMARY s{};
    EXPECT_EQ(RunCheck(v.disk, 0, &s), 0u);
    EXPECT_EQ(host.Codes(), (std::vector<u32>{lc.code}));
    ASSERT_FALSE(host.findings.empty());
    EXPECT_EQ(host.findings[0].severity, lc.severity);
  }
}

// Restart pages as Windows writes them: the client array's offset is read at the
// restart area's word 22, never from the current LSN before it.
TEST(NtfsCheck, RestartPagesAreJudgedByTheirClientArrayOffset) {
  if (!CheckTools()) GTEST_SKIP();
  // The accepted values 36, 64 and 255 and the refused ones 20 and 256 enclose the limits: 255
  // still passes, and 256 is one too many.
  struct {
    u16 clientArray;
    std::vector<u32> codes;
  } cases[] = {{64, {}}, {36, {}}, {255, {}}, {20, {1511}}, {256, {1511}}};
  for (const auto& lc : cases) {
    SCOPED_TRACE(lc.clientArray);
    Volume v;
    ASSERT_TRUE(v.Make("-c 4096", {}));
    // The first page is sound in each case, and the page under test goes second, at offset 4096.
    // The finding for 20 or 256 therefore shows that the second page is judged by itself and not
    // skipped because the first one is good.
    const std::vector<u8> sound = RestartPage(64), page = RestartPage(lc.clientArray);
    WriteSystemData(v.disk, 2, 0, sound.data(), 4096);
    WriteSystemData(v.disk, 2, 4096, page.data(), 4096);
    CheckHost host;
    NTFS_CHECK_SUMMARY s{};
    EXPECT_EQ(RunCheck(v.disk, 0, &s), 0u);
    EXPECT_EQ(host.Codes(), lc.codes);
  }
}

// The record's signature turned "BAAD" in the MFT itself.
void MarkBad(Volume& v, u32 n) {
  // The signature is the first four bytes of a record, so the write goes to n times the record
  // size in the MFT's data. The rest of the record and the bitmaps stay as they were: the record
  // still counts as in use, and its clusters are still marked used.
  NTFS_FILESYSTEM* fs = Mount(v.disk);
  ASSERT_NE(fs, nullptr);
  const u32 rb = fs->RecordBytes();
  Unmount(v.disk);
  WriteSystemData(v.disk, 0, static_cast<u64>(n) * rb, "BAAD", 4);
}

TEST(NtfsCheck, ABaadRecordMarkedInUseIsReportedAndItsClustersAreNotOffered) {
  if (!CheckTools()) GTEST_SKIP();
  Damaged d;
  u32 n = 0;
  ASSERT_TRUE(d.Make([&](Volume& v) {
    n = v.root["big file.bin"];
    MarkBad(v, n);
  }));
  std::vector<u32> codes;
  ZKSTATUS rc = 0;
  ExpectUnchangedInBothModes(d, &codes, &rc);
  ASSERT_FALSE(codes.empty());
  EXPECT_EQ(codes[0], ZK_CHK_MARKED_FREE);
  // A host that would free lost clusters is never asked: they may be live data.
  CheckHost host;
  // The host is ready to free lost clusters, so the empty list of questions below proves that the
  // check held the offer back and not that the host declined. Since the record cannot be read, its
  // clusters look lost although a file may still own them.
  host.answers[ZK_CHK_LOST_CLUSTERS] = NTFS_FIX_FREE;
  NTFS_CHECK_SUMMARY s{};
  EXPECT_EQ(RunCheck(d.v.disk, 1, &s), rc);  // as in mode 0: nothing is offered
  const auto lost = host.Of(ZK_CHK_LOST_CLUSTERS);
  ASSERT_EQ(lost.size(), 1u);
  EXPECT_FALSE(lost[0]->offered);
  EXPECT_TRUE(host.asked.empty());
  EXPECT_EQ(Sha256(d.v.disk.Image()), d.sha);
  const auto marked = host.Of(ZK_CHK_MARKED_FREE);
  ASSERT_EQ(marked.size(), 1u);
  EXPECT_EQ(marked[0]->values, (std::vector<u32>{n}));
}

// ---- Repairs ----

// After a repair: a second check finds nothing and ntfsresize agrees.
void ExpectClean(Volume& v) {
  // The check runs in mode 0 with a new host, so an earlier host's answers have no influence. It
  // must not be called while another mount is open.
  CheckHost host;
  NTFS_CHECK_SUMMARY s{};
  EXPECT_EQ(RunCheck(v.disk, 0, &s), 0u);
  EXPECT_TRUE(host.findings.empty()) << ::testing::PrintToString(host.Codes());
  const zktest::RunResult r = zktest::Run("ntfsresize -i -f -n " + zktest::Quote(v.Part()) + " 2>&1");
  EXPECT_EQ(r.status, 0) << r.output;
}

struct RepairCase {
  const char* name;
  std::function<void(Volume&)> damage;
  u32 code;
};

TEST(NtfsCheck, RepairsOfBitmapLengthAndIndexLeaveACleanVolume) {
  if (!CheckTools()) GTEST_SKIP();
  // The two index cases differ in where the entry lies. The volume's root directory keeps
  // small.txt in an index block, while a folder with one file has room for the entry in its index
  // root. EditEntry and the repair have to handle both places.
  const RepairCase cases[] = {
      {"bitmap", [](Volume& v) { SetVolumeBit(v.disk, FirstCluster(v.disk, v.root["big file.bin"]), false); }, 1534},
      {"length", [](Volume& v) { MisalignAllocation(v, v.root["big file.bin"]); }, 1630},
      {"index block", [](Volume& v) { StaleEntry(v, "small.txt"); }, 1604},
      {"index root", [](Volume& v) { StaleEntry(v, "inner.txt", v.root["folder"]); }, 1604},
  };
  for (const RepairCase& rc : cases) {
    SCOPED_TRACE(rc.name);
    Volume v;
    ASSERT_TRUE(v.Make("-c 4096", kFiles, "mkdir \"$M/folder\"\necho in > \"$M/folder/inner.txt\"\n"));
    rc.damage(v);
    // Taken after the damage. The later comparison wants a different hash, which proves that the
    // repair reached the image and was not just reported as done.
    const std::string sha = Sha256(v.disk.Image());
    {
      // This host lives in a block of its own, so it is gone before ExpectClean makes another. It
      // has an answer for the expected code alone, and the list of questions shows that nothing
      // else was asked.
      CheckHost host;
      host.answers[rc.code] = NTFS_FIX_REPAIR;
      NTFS_CHECK_SUMMARY s{};
      EXPECT_EQ(RunCheck(v.disk, 1, &s), 0u);
      EXPECT_EQ(host.asked, (std::vector<u32>{rc.code}));
      EXPECT_EQ(host.repaired, (std::vector<u32>{rc.code}));
    }
    EXPECT_NE(Sha256(v.disk.Image()), sha);
    ExpectClean(v);
  }
}

TEST(NtfsCheck, LostClustersFreedLeaveACleanVolume) {
  if (!CheckTools()) GTEST_SKIP();
  Volume v;
  ASSERT_TRUE(v.Make("-c 4096", kFiles));
  NTFS_FILESYSTEM* fs = Mount(v.disk);
  ASSERT_NE(fs, nullptr);
  const u32 a = fs->VolumeBitmap()->GetNextClear(1000);
  Unmount(v.disk);
  // Two neighbouring clusters form one run, so a single repair is expected for both.
  SetVolumeBit(v.disk, a, true);
  SetVolumeBit(v.disk, a + 1, true);
  {
    CheckHost host;
    host.answers[ZK_CHK_LOST_CLUSTERS] = NTFS_FIX_FREE;
    NTFS_CHECK_SUMMARY s{};
    EXPECT_EQ(RunCheck(v.disk, 1, &s), 0u);
    EXPECT_EQ(host.repaired, (std::vector<u32>{ZK_CHK_LOST_CLUSTERS}));
  }
  ExpectClean(v);
}

// The descriptor bytes of ntfssecaudit -v's hex dump ("offset  word word ...").
std::vector<u8> DumpedDescriptor(const std::string& out) {
  // A dump line has a six-digit lowercase hex offset and then groups of hex digits. From "000000
  // 01000480 14000000" come the bytes 01 00 04 80 14 00 00 00, in the order printed. Other lines
  // of the tool's output are passed over.
  std::vector<u8> bytes;
  size_t at = 0;
  while (at < out.size()) {
    size_t end = out.find('\n', at);
    if (end == std::string::npos) end = out.size();
    std::string line = out.substr(at, end - at);
    at = end + 1;
    const size_t first = line.find_first_not_of(" \t");
    // The first character that is not a hex digit must stand exactly six places after the start.
    // That tells a dump line from ordinary text, and the length test makes sure there is something
    // behind the offset.
    if (first == std::string::npos || line.size() < first + 8 || line.find_first_not_of("0123456789abcdef", first) != first + 6)
      continue;
    size_t p = first + 6;
    while (p < line.size()) {
      while (p < line.size() && line[p] == ' ') ++p;
      size_t q = p;
      while (q < line.size() && std::isxdigit(static_cast<unsigned char>(line[q]))) ++q;
      // Two digits make a byte, and an odd digit at the end of a group is dropped. The group's
      // bytes keep their order and are not swapped as a little-endian word would be.
      for (size_t k = p; k + 1 < q; k += 2) bytes.push_back(static_cast<u8>(std::stoul(line.substr(k, 2), nullptr, 16)));
      // No hex digit here means the end of the data, for instance where other text follows the
      // dump. Without this stop the loop would stay at the same place for ever.
      if (q == p) break;
      p = q;
    }
  }
  return bytes;
}

// A SID holds its revision, the number of sub-authorities, a six-byte authority with the high byte
// first, and then the sub-authorities as little-endian words. The bytes 01 01 00 00 00 00 00 05 12
// 00 00 00 give S-1-5-18.
std::string SidText(const u8* sid) {
  u64 authority = 0;
  for (int i = 0; i < 6; ++i) authority = authority << 8 | sid[2 + i];
  std::string text = zktest::Cat({"S-", std::to_string(sid[0]), "-", std::to_string(authority)});
  for (u32 i = 0; i < sid[1]; ++i) text.append("-").append(std::to_string(Get32(sid + 8 + 4 * i)));
  return text;
}

TEST(NtfsCheck, LostClustersSavedBecomeANewFileOfTheirBytes) {
  if (!CheckTools()) GTEST_SKIP();
  Volume v;
  // FILE0000.ZKE exists already: the saved clusters go to FILE0001.ZKE.
  ASSERT_TRUE(v.Make("-c 4096", {{"FILE0000.ZKE", 10}, {"keep.bin", 9000}}));
  NTFS_FILESYSTEM* fs = Mount(v.disk);
  ASSERT_NE(fs, nullptr);
  const u32 a = fs->VolumeBitmap()->GetNextClear(1000);
  const u32 cb = fs->ClusterBytes();
  // The partition starts at sector kStart of the image, so a cluster's bytes lie at that start
  // plus the cluster number times the cluster size.
  const u64 volumeStart = static_cast<u64>(kStart) * 512;
  Unmount(v.disk);
  std::string bytes(2 * cb, '\0');
  // The pattern repeats after 23 bytes, which does not divide 4096. The second cluster therefore
  // begins with 'C' and not with 'A', and a saved file with its two clusters swapped would not
  // compare equal.
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>('A' + i % 23);
  // The bytes go into the image while the volume is unmounted. They have to be there before the
  // check runs, because saving hands over what the lost clusters contain.
  WriteAt(v.disk.Image(), volumeStart + static_cast<u64>(a) * cb, bytes.data(), bytes.size());
  SetVolumeBit(v.disk, a, true);
  SetVolumeBit(v.disk, a + 1, true);
  {
    CheckHost host;
    host.answers[ZK_CHK_LOST_CLUSTERS] = NTFS_FIX_SAVE;
    NTFS_CHECK_SUMMARY s{};
    EXPECT_EQ(RunCheck(v.disk, 1, &s), 0u);
    EXPECT_EQ(host.repaired, (std::vector<u32>{ZK_CHK_LOST_CLUSTERS}));
  }
  ExpectClean(v);
  const std::string part = v.Part();
  const std::string out = v.disk.Dir().File("saved.bin");
  zktest::RunOk("ntfscat " + zktest::Quote(part) + " /FILE0001.ZKE > " + zktest::Quote(out));
  // The comparison includes the length: the new file covers both clusters to their last byte, as
  // nothing tells how much of them was in use.
  EXPECT_EQ(ReadFile(out), std::vector<u8>(bytes.begin(), bytes.end()));
  // Full control for SYSTEM and read-write for Administrators, nobody else.
  if (zktest::RequireTool("ntfssecaudit")) {
    const zktest::RunResult audit =
        zktest::Run("ntfssecaudit -v " + zktest::Quote(part) + " /FILE0001.ZKE 2>&1");
    const std::vector<u8> sd = DumpedDescriptor(audit.output);
    // A self-relative security descriptor has a header of 20 bytes, and the word at 16 is the
    // offset of its access list. A shorter dump could not be followed any further.
    ASSERT_GE(sd.size(), 20u) << audit.output;
    const u8* acl = sd.data() + Get32(&sd[16]);
    ASSERT_EQ(Get16(acl + 4), 2u) << audit.output;   // two entries
    // The list's header takes 8 bytes. An entry has its size at 2, its access mask at 4 and its
    // SID at 8, and the size leads to the next entry. The mask 0x1F01FF is full access to a file,
    // and 0x12019F is generic read and write together.
    const u8* ace = acl + 8;
    std::vector<std::pair<std::string, u32>> aces;
    for (int i = 0; i < 2; ++i) {
      aces.push_back({SidText(ace + 8), Get32(ace + 4)});
      ace += Get16(ace + 2);
    }
    EXPECT_EQ(aces, (std::vector<std::pair<std::string, u32>>{{"S-1-5-18", 0x1F01FF}, {"S-1-5-32-544", 0x12019F}}))
        << audit.output;
  }
}

// The MD5 of a file's content as ntfscat reads it from the current image, without help from the
// engine. The output file is overwritten by each call, so results are compared as text.
std::string Md5(Volume& v, const std::string& name) {
  const std::string out = v.disk.Dir().File("md5 of file.bin");
  zktest::RunOk("ntfscat " + zktest::Quote(v.Part()) + " " + zktest::Quote("/" + name) + " > " + zktest::Quote(out));
  return Trim(zktest::RunOk("md5sum " + zktest::Quote(out) + " | cut -d' ' -f1").output);
}

TEST(NtfsCheck, ACrossLinkKeepingOneDeletesTheOtherAndKeepsItsClusters) {
  if (!CheckTools()) GTEST_SKIP();
  Volume v;
  ASSERT_TRUE(v.Make("-c 4096", kFiles));
  const u32 a = v.root["two clusters.bin"];
  const u32 b = v.root["other.bin"];
  // Taken before the cross-link, while the file is known to be whole. The clusters of this file
  // are not changed by the link, so the same sum is expected to the end.
  const std::string md5 = Md5(v, "two clusters.bin");
  CrossLink(v, a, b);
  {
    CheckHost host;
    host.answers[ZK_CROSS_LINKED] = NTFS_FIX_KEEP_ONE;
    host.answers[ZK_CHK_LOST_CLUSTERS] = NTFS_FIX_FREE;
    // Names the record that survives. Keeping one means deleting the other, and that deletion must
    // not free the shared clusters, since the kept file still uses them.
    host.keep = a;
    NTFS_CHECK_SUMMARY s{};
    EXPECT_EQ(RunCheck(v.disk, 1, &s), 0u);
    EXPECT_EQ(host.repaired.size(), 1u);
    EXPECT_EQ(host.repaired[0], ZK_CROSS_LINKED);
    // The deletion makes lost clusters suspect: they are reported, not offered.
    const auto lost = host.Of(ZK_CHK_LOST_CLUSTERS);
    ASSERT_EQ(lost.size(), 1u);
    EXPECT_FALSE(lost[0]->offered);
  }
  const auto names = ListWithRecords(v.Part(), "/");
  EXPECT_EQ(names.count("other.bin"), 0u);
  EXPECT_EQ(Md5(v, "two clusters.bin"), md5);
  // b's own clusters were left lost; freeing them now is safe.
  {
    CheckHost host;
    host.answers[ZK_CHK_LOST_CLUSTERS] = NTFS_FIX_FREE;
    NTFS_CHECK_SUMMARY s{};
    // In a new check no file has been deleted, so the lost clusters can be offered again, and the
    // host's answer frees them.
    EXPECT_EQ(RunCheck(v.disk, 1, &s), 0u);
  }
  ExpectClean(v);
  // Filling the volume afterwards leaves the kept file's clusters alone.
  const std::string part = v.Part();
  const std::string filler = v.disk.Dir().File("filler.bin");
  // 23 MiB for a volume of 24 MiB, so the copy takes nearly all free clusters or runs out of them.
  // Its exit status is ignored for that reason. Had the repair marked the kept file's clusters
  // free, the filler would land on them and change the MD5.
  WriteSource(filler, 23u << 20, 99);
  zktest::Run("ntfscp -f " + zktest::Quote(part) + " " + zktest::Quote(filler) + " /filler.bin 2>&1");
  v.disk.Paste(part);
  EXPECT_EQ(Md5(v, "two clusters.bin"), md5);
}

TEST(NtfsCheck, ACrossLinkWithASystemRecordDeletesOnlyTheUserFile) {
  if (!CheckTools()) GTEST_SKIP();
  Volume v;
  // As many clusters as $UpCase's 128 KiB.
  ASSERT_TRUE(v.Make("-c 4096", {{"upcase sized.bin", 131072}, {"small.txt", 300}}));
  const u32 b = v.root["upcase sized.bin"];
  // The user file's runs point at $UpCase's clusters.
  CrossLink(v, 10, b);
  {
    CheckHost host;
    // The answer asks for the deletion of both files, yet the system record has to stay. The clean
    // check at the end would not pass without a sound $UpCase.
    host.answers[ZK_CROSS_LINKED] = NTFS_FIX_DELETE_ALL;
    NTFS_CHECK_SUMMARY s{};
    EXPECT_EQ(RunCheck(v.disk, 1, &s), 0u);
    const auto cross = host.Of(ZK_CROSS_LINKED);
    ASSERT_EQ(cross.size(), 1u) << ::testing::PrintToString(host.Codes());
    EXPECT_EQ(cross[0]->values, (std::vector<u32>{10, b}));
    EXPECT_EQ(host.repaired, (std::vector<u32>{ZK_CROSS_LINKED}));
  }
  EXPECT_EQ(ListWithRecords(v.Part(), "/").count("upcase sized.bin"), 0u);
  {
    CheckHost host;
    host.answers[ZK_CHK_LOST_CLUSTERS] = NTFS_FIX_FREE;
    NTFS_CHECK_SUMMARY s{};
    EXPECT_EQ(RunCheck(v.disk, 1, &s), 0u);
  }
  ExpectClean(v);
  if (zktest::RequireTool("ntfsfix")) {
    const zktest::RunResult fix = zktest::Run("ntfsfix -n " + zktest::Quote(v.Part()) + " 2>&1");
    EXPECT_EQ(fix.status, 0) << fix.output;
  }
}

TEST(NtfsCheck, ProblemObjectsRefuseAnswersTheyDoNotTake) {
  if (!CheckTools()) GTEST_SKIP();
  Volume v;
  ASSERT_TRUE(v.Make("-c 4096", kFiles));
  NTFS_FILESYSTEM* fs = Mount(v.disk);
  ASSERT_NE(fs, nullptr);
  const std::string sha = Sha256(v.disk.Image());
  // The problem is made by hand and no check has found it. The test can then hand it answers that
  // a host would not normally be offered.
  NTFS_LOST_CLUSTERS_PROBLEM lost(fs, 96, 1, 2000, 2001);
  FIX_ANSWER repair(NTFS_FIX_REPAIR);
  // A lost run can be freed or saved, and a plain repair means nothing for it. Fix says so with 1
  // and leaves the problem unfixed.
  EXPECT_EQ(lost.Fix(&repair), 1u);
  EXPECT_EQ(lost.fixed, 0u);
  // Called directly, the repair guards its own arguments: a range whose end comes before its start
  // and an answer it does not know are both refused with 4.
  EXPECT_EQ(fs->FixLostClusters(2001, 2000, NTFS_FIX_FREE), 4u);
  EXPECT_EQ(fs->FixLostClusters(2000, 2001, 3), 4u);
  NTFS_CROSS_LINK_PROBLEM cross(fs, 96, 1, v.root["small.txt"], 0x80);
  FIX_ANSWER one(NTFS_FIX_REPAIR);
  EXPECT_EQ(cross.Fix(&one), 1u);
  // Keeping a record that is not listed is refused.
  ASSERT_EQ(cross.AddListed(u"small.txt", v.root["small.txt"]), 0u);
  FIX_ANSWER keep(NTFS_FIX_KEEP_ONE);
  // The answer carries no record to keep that is in the problem's list. Going on would delete the
  // listed file with nothing kept, so the result is 4.
  EXPECT_EQ(cross.Fix(&keep), 4u);
  // Protected records are never deleted on a 3.x volume.
  NTFS_CROSS_LINK_PROBLEM system(fs, 96, 1, 10, 0x80);
  for (u32 n : {0u, 5u, 10u, 27u}) ASSERT_EQ(system.AddListed(u"system", n), 0u);
  FIX_ANSWER all(NTFS_FIX_DELETE_ALL);
  // Deleting everything succeeds although nothing is deleted: the listed records are skipped, the
  // count stays 0, and the problem still counts as fixed.
  EXPECT_EQ(system.Fix(&all), 0u);
  EXPECT_EQ(system.deleted, 0u);
  EXPECT_EQ(system.fixed, 1u);
  // The same answer brought 1 from the cross-link above. Here it gives 0, because a problem that
  // is already fixed returns before it looks at the answer.
  EXPECT_EQ(system.Fix(&one), 0u);   // fixed already
  Unmount(v.disk);
  EXPECT_EQ(Sha256(v.disk.Image()), sha);
}

TEST(NtfsCheck, AFixedSizeAboveTheAllocationStays) {
  if (!CheckTools()) GTEST_SKIP();
  Volume v;
  ASSERT_TRUE(v.Make("-c 4096", kFiles));
  const u32 n = v.root["big file.bin"];
  u64 size = 0;
  EditRecord(v.disk, n, [&](u8* r, u32 bytes) {
    u8* attr = r + AttrAt(r, bytes, ATTR_TYPE_DATA);
    // For 200,704 allocated bytes this gives a data size of 205,704, more than the clusters can
    // hold.
    size = Get64(attr + ATTR_ALLOCATED_SIZE) + 5000;
    Put64(attr + ATTR_DATA_SIZE, size);
  });
  NTFS_FILESYSTEM* fs = Mount(v.disk);
  ASSERT_NE(fs, nullptr);
  EXPECT_EQ(fs->FixBadFileLength(n, ATTR_TYPE_DATA), 0u);
  Unmount(v.disk);
  // This second edit changes nothing; EditRecord just serves to read the record back from the
  // volume in a new mount.
  EditRecord(v.disk, n, [&](u8* r, u32 bytes) {
    const u8* attr = r + AttrAt(r, bytes, ATTR_TYPE_DATA);
    EXPECT_EQ(Get64(attr + ATTR_DATA_SIZE), size);
  });
}

// ---- Hostile volumes ----

TEST(NtfsCheck, HostileVolumesGiveACodeAndNeverHang) {
  if (!CheckTools()) GTEST_SKIP();
  struct Hostile {
    const char* name;
    std::function<void(Volume&)> damage;
    ZKSTATUS code;
  };
  // Hands over the first entry of the root directory's index root. The value starts with 16 bytes
  // of its own, then comes the index header, whose first word is the distance from the header to
  // the first entry.
  auto rootEntry = [](Volume& v, const std::function<void(u8* entry)>& edit) {
    EditRecord(v.disk, 5, [&](u8* r, u32 bytes) {
      u8* attr = r + AttrAt(r, bytes, ATTR_TYPE_INDEX_ROOT, 4, u"$I30");
      u8* header = attr + Get16(attr + ATTR_VALUE_OFFSET) + 16;
      edit(header + Get32(header));
    });
  };
  const Hostile cases[] = {
      {"root entry of length 0", [&](Volume& v) { rootEntry(v, [](u8* e) { Put16(e + IE_LENGTH, 0); }); },
       ZK_BAD_INDEX_ENTRY},
      {"name past its entry",
       [](Volume& v) { EditEntry(v, 5, "small.txt", [](u8* e) { e[IE_KEY + FN_NAME_LENGTH] = 255; }); },
       ZK_BAD_INDEX_ENTRY},
      {"child block past the bitmap",
       [&](Volume& v) { rootEntry(v, [](u8* e) { Put64(e + Get16(e + IE_LENGTH) - 8, 1000); }); },
       ZK_CHK_BLOCK_PAST_BITMAP},
      {"block naming itself as its child",
       [](Volume& v) {
         // Block 0 gets itself as a child, so a walk that does not watch where it has been would
         // go round without end. The index header lies 24 bytes into the block, with the used size
         // at 4 and the allocated size at 8.
         EditIndexBlock(v, 5, 0, [](u8* block) {
           u8* header = block + 24;
           const u32 used = Get32(header + 4);
           // The closing entry is the last one in the used part and takes 16 bytes when it has no
           // child. The test below makes sure of that before the bytes are changed.
           u8* end = header + used - 16;
           ASSERT_EQ(Get16(end + IE_LENGTH), 16u);
           // A child's VCN makes the entry 8 bytes longer, so the block needs that much room left
           // behind the used part.
           ASSERT_LE(used + 8, Get32(header + 8));
           Put16(end + IE_LENGTH, 24);
           Put16(end + IE_FLAGS, IE_END | IE_SUBNODE);
           Put64(end + 16, 0);
           // The used size grows with the entry, from 16 to 24 bytes. Otherwise the damage would
           // be an entry past the used part and not the loop that is wanted.
           Put32(header + 4, used + 8);
         });
       },
       ZK_CHK_BLOCK_NOT_MARKED},
      {"run past the volume",
       [](Volume& v) {
         EditRecord(v.disk, v.root["big file.bin"], [](u8* r, u32 bytes) {
           u8* attr = r + AttrAt(r, bytes, ATTR_TYPE_DATA);
           u8* pairs = attr + Get16(attr + ATTR_PAIRS_OFFSET);
           // The first run's cluster far past the end, in the bytes it has.
           const u32 lengthBytes = pairs[0] & 0xF, clusterBytes = pairs[0] >> 4;
           // The first byte of a run gives the size of its length field in the low half and of its
           // cluster field in the high half. With 0x21 the two cluster bytes become 0x7070, or
           // 28,784, on a volume of about 6144 clusters. The top bit of 0x70 is clear, so the
           // number is positive.
           std::memset(pairs + 1 + lengthBytes, 0x70, clusterBytes);
         });
       },
       ZK_CLUSTER_PAST_LIMIT},
  };
  for (const Hostile& h : cases) {
    SCOPED_TRACE(h.name);
    Volume v;
    ASSERT_TRUE(v.Make("-c 4096", kFiles));
    h.damage(v);
    CheckHost host;
    NTFS_CHECK_SUMMARY s{};
    // Mode 1 with a host that accepts no repair. The returned status must be the code of the
    // damage, and the same code must have been given to the host as a finding.
    const ZKSTATUS rc = RunCheck(v.disk, 1, &s);
    EXPECT_EQ(rc, h.code) << ::testing::PrintToString(host.Codes());
    EXPECT_FALSE(host.Of(h.code).empty()) << ::testing::PrintToString(host.Codes());
  }
}


// ---- The conversion test (modes 2 and 3) ----

std::vector<u32> Sorted(std::vector<u32> v) {
  // Puts codes into ascending order for the tests that care which findings came and how often, but
  // not in which order.
  std::sort(v.begin(), v.end());
  return v;
}

// The checks of a FAT conversion write nothing either: every case below ends with
// the image's bytes as they were.
struct LimitCase {
  const char* name;
  const char* args;
  u32 sectors;
  u32 mode;
  // Allows 64 KiB clusters for the FAT through the engine's preferences, for the time of one
  // check. It says nothing of the NTFS volume's own cluster size, which is in args.
  bool wideClusters;
  std::vector<u32> codes;
};

TEST(NtfsCheckConversion, SizeAndClusterLimitsOfTheFatTypes) {
  if (!CheckTools()) GTEST_SKIP();
  const u32 small = kSectors;          // 24 MiB
  const u32 fat16 = 0x50000;           // 160 MiB: above FAT16's least, below FAT32's
  const u32 fat32 = 0x96000;           // 300 MiB
  // 0x400000 sectors are exactly 2 GiB; the extra 0x800 add 1 MiB. A FAT16 volume with clusters of
  // at most 32 KiB ends at about 2 GiB, and clusters of 64 KiB double that.
  const u32 huge = 0x400800;           // just over 2 GiB
  const LimitCase cases[] = {
      {"small, mode 2", "-c 4096", small, 2, false, {1683}},
      {"small, mode 3", "-c 4096", small, 3, false, {1683}},
      {"small with 64 KiB clusters, mode 3", "-c 65536", small, 3, false, {1683, 1693}},
      {"small with 64 KiB clusters, mode 2", "-c 65536", small, 2, false, {1683, 1693}},
      {"32 KiB clusters are allowed", "-c 32768", small, 3, false, {1683}},
      {"160 MiB, mode 2", "-c 4096", fat16, 2, false, {}},
      {"160 MiB, mode 3", "-c 4096", fat16, 3, false, {1683}},
      {"300 MiB, mode 3", "-c 4096", fat32, 3, false, {}},
      {"over 2 GiB, mode 2", "-c 32768", huge, 2, false, {1684}},
      {"over 2 GiB, mode 2 with 64 KiB clusters allowed", "-c 32768", huge, 2, true, {}},
      {"over 2 GiB, mode 3", "-c 32768", huge, 3, false, {}},
  };
  std::string made;
  NtfsDisk disk;
  std::string before;
  for (const LimitCase& lc : cases) {
    SCOPED_TRACE(lc.name);
    // Cases with the same arguments and size share one volume, which is made again when the key
    // changes. Cases that can share stand next to each other in the table; one out of place would
    // cost another mkntfs run but give the same result.
    const std::string key = std::string(lc.args) + " " + std::to_string(lc.sectors);
    if (key != made) {
      if (!made.empty()) {
        // Compares the old volume before it is replaced, so one hash covers all the checks made on
        // it. The last volume has no successor and is compared after the loop.
        EXPECT_EQ(Sha256(disk.Image()), before) << made;
      }
      disk.Stop();
      ASSERT_TRUE(disk.Make(lc.args, lc.sectors));
      ASSERT_TRUE(disk.Start());
      before = Sha256(disk.Image());
      made = key;
    }
    ASSERT_NE(g_EnginePreferences, nullptr);
    g_EnginePreferences->SetAllow64KClusters(lc.wideClusters ? 1 : 0);
    CheckHost host;
    NTFS_CHECK_SUMMARY s{};
    EXPECT_EQ(RunCheck(disk, lc.mode, &s), 0u);
    // The preferences are shared by the whole process. Setting the value back at once keeps this
    // case from changing later ones, even if an expectation below fails.
    g_EnginePreferences->SetAllow64KClusters(0);
    EXPECT_EQ(host.Codes(), lc.codes);
    for (const Finding& f : host.findings) {
      EXPECT_EQ(f.severity, 96u) << f.code;
      EXPECT_FALSE(f.offered) << f.code;
      EXPECT_TRUE(f.values.empty()) << f.code;
    }
    EXPECT_TRUE(host.boxes.empty());
    EXPECT_GT(s.TotalClusters, 0u);
    EXPECT_GT(s.UsedClusters, 0u);
  }
  EXPECT_EQ(Sha256(disk.Image()), before) << made;
}

// The clusters a conversion needs (two FATs, directories, resident data, the holes
// of sparse files) against the free clusters.
TEST(NtfsCheckConversion, NoRoomForTheFatIsReportedWithFreeAndNeededClusters) {
  if (!CheckTools()) GTEST_SKIP();
  struct RoomCase {
    const char* name;
    std::string script;
    bool fill;
  };
  // The first script makes a file of 1 GiB that is all hole. It takes no data clusters now, but
  // FAT has no holes, so it would need 262,144 clusters of 4096 bytes where the volume has about
  // 6144.
  const RoomCase cases[] = {
      {"a sparse file whose holes need more than the volume", "truncate -s 1G \"$M/sparse.bin\"\n", false},
      {"a volume filled almost to its end", "", true},
  };
  for (const RoomCase& rc : cases) {
    SCOPED_TRACE(rc.name);
    Volume v;
    ASSERT_TRUE(v.Make("-c 4096", {}, rc.script));
    if (rc.fill) {
      std::string part = v.Part();
      const u64 free = InfoNumber(zktest::RunOk("ntfsinfo -m " + zktest::Quote(part) + " 2>/dev/null").output,
                                  "Free Clusters:");
      ASSERT_GT(free, 40u);
      // Leaves about 20 clusters free. The test above it keeps the subtraction from going below
      // zero, which would ask for an enormous file.
      CopyFiles(v.disk, part, {{"filler.bin", static_cast<size_t>((free - 20) * 4096)}});
      v.disk.Paste(part);
      // The filler was copied into the cut-out partition, so the partition is pasted back and the
      // disk started again before the check may look at it.
      ASSERT_TRUE(v.disk.Start());
    }
    const std::string part = v.Part();
    const std::string info = zktest::RunOk("ntfsinfo -m " + zktest::Quote(part) + " 2>/dev/null").output;
    const u64 free = InfoNumber(info, "Free Clusters:");
    const std::string before = Sha256(v.disk.Image());
    for (u32 mode : {0u, 3u}) {
      SCOPED_TRACE(mode);
      CheckHost host;
      NTFS_CHECK_SUMMARY s{};
      EXPECT_EQ(RunCheck(v.disk, mode, &s), 0u);
      if (mode == 0) {
        EXPECT_TRUE(host.findings.empty()) << ::testing::PrintToString(host.Codes());
        // Skips the hash at the end of the loop body. The run in mode 3 that follows compares it,
        // and by then it speaks for both runs.
        continue;
      }
      EXPECT_EQ(host.Codes(), (std::vector<u32>{1683, 1691}));
      const auto room = host.Of(1691);
      ASSERT_EQ(room.size(), 1u);
      EXPECT_EQ(room[0]->severity, 96u);
      ASSERT_EQ(room[0]->values.size(), 2u);
      EXPECT_EQ(room[0]->values[0], free);
      EXPECT_EQ(room[0]->texts[0], std::to_string(free));
      EXPECT_GT(room[0]->values[1], free);
      // Two FATs of 4 bytes per cluster of the volume, at the least.
      EXPECT_GE(room[0]->values[1], 2 * ((4 * s.TotalClusters + 4095) / 4096));
      if (!rc.fill) {
        EXPECT_GE(room[0]->values[1], s.CompressedHoles);
      }
      EXPECT_EQ(Sha256(v.disk.Image()), before);
    }
  }
}

// Mode 2 keeps a fixed root of 0x4000 bytes and counts each file's slack in the
// FAT's clusters; mode 3 does neither. With one file of 300,000 bytes (586 sectors,
// 2 short of FAT16's 4-sector clusters on this partition) the difference is the
// root's 4 clusters and 1 cluster of slack.
TEST(NtfsCheckConversion, ModeTwoNeedsTheFixedRootAndTheFileSlack) {
  if (!CheckTools()) GTEST_SKIP();
  Volume v;
  // The sparse file of 1 GiB is there to make both modes run out of room, because the number of
  // needed clusters is read from that finding. It adds the same holes to both and drops out of the
  // difference.
  ASSERT_TRUE(v.Make("-c 4096", {{"three hundred thousand.bin", 300000}}, "truncate -s 1G \"$M/sparse.bin\"\n"));
  // Indexed by the mode itself, so places 0 and 1 stay unused.
  u32 needed[4] = {};
  for (u32 mode : {2u, 3u}) {
    CheckHost host;
    NTFS_CHECK_SUMMARY s{};
    EXPECT_EQ(RunCheck(v.disk, mode, &s), 0u);
    const auto room = host.Of(1691);
    ASSERT_EQ(room.size(), 1u);
    ASSERT_EQ(room[0]->values.size(), 2u);
    needed[mode] = room[0]->values[1];
  }
  EXPECT_EQ(needed[2], needed[3] + 4 + 1);
}

struct RecordCase {
  const char* name;
  const char* args;
  std::string script;
  u32 boxes;                         // conversion warnings shown in mode 3
  std::vector<std::string> reported;  // files reported as 1685
  std::function<void(Volume&)> edit;
};

// Each finding of a record is met once: a name under a second parent or a third
// name (1685, naming the record); a named stream, a type FAT cannot carry, kept
// file versions (a warning box, once per check however many records have it).
TEST(NtfsCheckConversion, RecordsThatAConversionCannotCarryAsTheyAre) {
  if (!CheckTools()) GTEST_SKIP();
  // Packs a reparse point as it is stored: a 4-byte tag, the data length 8, a reserved word and
  // then 8 bytes of data. The string ends in a space so that a case can put the file's path after
  // it.
  const std::string reparse =
      "python3 -c 'import os,struct,sys; os.setxattr(sys.argv[1], \"system.ntfs_reparse_data\", "
      "struct.pack(\"<IHH\", 0x8000001B, 8, 0) + b\"abcdefgh\")' ";
  // Sets the word at offset 36 of $STANDARD_INFORMATION, the highest number of versions, to 3. The
  // value must be at least 40 bytes long to have that word, which is tested first.
  auto versions = [](Volume& v) {
    EditRecord(v.disk, v.root["small.txt"], [](u8* r, u32 bytes) {
      u8* attr = r + AttrAt(r, bytes, ATTR_TYPE_STANDARD_INFORMATION);
      ASSERT_GE(Get32(attr + ATTR_VALUE_LENGTH), 40u);
      Put32(attr + Get16(attr + ATTR_VALUE_OFFSET) + 36, 3);
    });
  };
  // Two files with streams bring one box, not two. The last two cases differ in cluster size
  // alone: with clusters of 512 bytes the kept versions bring no warning.
  const RecordCase cases[] = {
      {"a hard link in another directory", "-c 4096", "mkdir \"$M/other dir\"\nln \"$M/small.txt\" \"$M/other dir/link.txt\"\n", 0,
       {"small.txt"}, nullptr},
      {"three names in one directory", "-c 4096", "ln \"$M/small.txt\" \"$M/second.txt\"\nln \"$M/small.txt\" \"$M/third.txt\"\n",
       0, {"small.txt"}, nullptr},
      {"two files with named streams", "-c 4096",
       "python3 -c 'import os,sys; [os.setxattr(f, \"user.side\", b\"stream\") for f in sys.argv[1:]]' "
       "\"$M/small.txt\" \"$M/other.bin\"\n",
       1, {}, nullptr},
      {"a reparse point", "-c 4096", reparse + "\"$M/small.txt\"\n", 1, {}, nullptr},
      {"kept file versions", "-c 4096", "", 1, {}, versions},
      {"kept file versions in one-sector clusters", "-c 512", "", 0, {}, versions},
  };
  for (const RecordCase& rc : cases) {
    SCOPED_TRACE(rc.name);
    Volume v;
    ASSERT_TRUE(v.Make(rc.args, kFiles, rc.script));
    if (rc.edit) rc.edit(v);
    const std::string before = Sha256(v.disk.Image());
    {
      CheckHost host;
      NTFS_CHECK_SUMMARY s{};
      EXPECT_EQ(RunCheck(v.disk, 0, &s), 0u);
      EXPECT_TRUE(host.findings.empty()) << ::testing::PrintToString(host.Codes());
      EXPECT_TRUE(host.boxes.empty());
    }
    CheckHost host;
    NTFS_CHECK_SUMMARY s{};
    EXPECT_EQ(RunCheck(v.disk, 3, &s), 0u);
    std::vector<u32> expected{1683};
    // Starts with 1683, since the default volume of 24 MiB is too small for mode 3 whatever its
    // files are. The codes added after it are higher, so the list is in the order that Sorted
    // gives.
    for (size_t i = 0; i < rc.reported.size(); ++i) expected.push_back(1685);
    EXPECT_EQ(Sorted(host.Codes()), expected);
    const auto reported = host.Of(1685);
    // Both lengths bound the loop. A wrong number of findings has failed the comparison above
    // already and must not lead to reading past the shorter list.
    for (size_t i = 0; i < reported.size() && i < rc.reported.size(); ++i) {
      EXPECT_EQ(reported[i]->severity, 96u);
      EXPECT_EQ(reported[i]->values, std::vector<u32>{v.root[rc.reported[i]]});
    }
    ASSERT_EQ(host.boxes.size(), rc.boxes);
    for (const CheckHost::Box& b : host.boxes) {
      EXPECT_EQ(b.title, "NTFS Conversion Warning");
      EXPECT_EQ(b.flags, 0x400Cu);
      // Each warning has a text of its own, not the lookup's "String Not Found".
      EXPECT_EQ(b.text.rfind("The NTFS check found a file ", 0), 0u) << b.text;
    }
    if (rc.boxes) {
      // Answer 5 to the warning stops the check as cancelled.
      CheckHost stop;
      stop.boxAnswer = 5;
      EXPECT_EQ(RunCheck(v.disk, 3, &s), 7u);
      // One box and no more: the check ends at the first warning that is answered with 5.
      EXPECT_EQ(stop.boxes.size(), 1u);
      // Any other answer goes on.
      CheckHost other;
      other.boxAnswer = 6;
      // Run in mode 2, which shows that both conversion modes give the same number of warnings.
      EXPECT_EQ(RunCheck(v.disk, 2, &s), 0u);
      EXPECT_EQ(other.boxes.size(), rc.boxes);
    }
    EXPECT_EQ(Sha256(v.disk.Image()), before);
  }
}

// An encrypted file and a file of 4 GiB cannot be converted: each is reported and
// the check stops as cancelled; mode 2 still fills the summary, mode 3 does not.
TEST(NtfsCheckConversion, EncryptedAndFourGibFilesStopTheConversionCheck) {
  if (!CheckTools()) GTEST_SKIP();
  struct StopCase {
    const char* name;
    std::string script;
    bool encrypt;
    u32 code;
  };
  const StopCase cases[] = {
      {"an encrypted file", "", true, 1695},
      {"a file of 5 GiB", "truncate -s 5G \"$M/huge sparse.bin\"\n", false, 1692},
  };
  for (const StopCase& sc : cases) {
    SCOPED_TRACE(sc.name);
    Volume v;
    ASSERT_TRUE(v.Make("-c 4096", kFiles, sc.script));
    const u32 record = v.root["big file.bin"];
    if (sc.encrypt)
      EditRecord(v.disk, record, [](u8* r, u32 bytes) {
        u8* attr = r + AttrAt(r, bytes, ATTR_TYPE_DATA);
        // Sets the encrypted flag on data that is stored plainly. The flag is enough for the
        // conversion check, and the ordinary check in mode 0 has nothing against it.
        Put16(attr + ATTR_FLAGS, Get16(attr + ATTR_FLAGS) | 0x4000);
      });
    const std::string before = Sha256(v.disk.Image());
    {
      CheckHost host;
      NTFS_CHECK_SUMMARY s{};
      EXPECT_EQ(RunCheck(v.disk, 0, &s), 0u);
      EXPECT_TRUE(host.findings.empty()) << ::testing::PrintToString(host.Codes());
    }
    for (u32 mode : {2u, 3u}) {
      SCOPED_TRACE(mode);
      CheckHost host;
      NTFS_CHECK_SUMMARY s{};
      EXPECT_EQ(RunCheck(v.disk, mode, &s), 7u);
      EXPECT_EQ(host.Codes(), (std::vector<u32>{1683, sc.code}));
      const auto found = host.Of(sc.code);
      ASSERT_EQ(found.size(), 1u);
      EXPECT_EQ(found[0]->severity, 96u);
      // The encrypted file is named by its own record and attribute. The large file is reported
      // under the root directory's index, record 5.
      const std::vector<u32> values = sc.encrypt ? std::vector<u32>{record, ATTR_TYPE_DATA}
                                                 : std::vector<u32>{5, ATTR_TYPE_INDEX_ROOT};
      EXPECT_EQ(found[0]->values, values);
      EXPECT_EQ(s.TotalClusters != 0, mode == 2);
    }
    EXPECT_EQ(Sha256(v.disk.Image()), before);
  }
}

// A bad cluster where the FATs would go (below the clusters they take) is reported;
// one past them is not. ntfsinfo sees the bad cluster in $BadClus.
TEST(NtfsCheckConversion, ABadClusterWhereTheFatsGoIsReported) {
  if (!CheckTools()) GTEST_SKIP();
  for (bool low : {true, false}) {
    SCOPED_TRACE(low ? "in the FAT area" : "past it");
    Volume v;
    ASSERT_TRUE(v.Make("-c 4096", kFiles));
    NTFS_FILESYSTEM* fs = Mount(v.disk);
    ASSERT_NE(fs, nullptr);
    // A search from cluster 1 finds a free cluster near the start, inside the area the FATs would
    // take; one from 2000 lies well past it. The limit of 44 is twice 6 clusters for the FATs plus
    // 32.
    const u32 cluster = fs->VolumeBitmap()->GetNextClear(low ? 1 : 2000);
    ASSERT_LT(cluster, low ? 44u : 6144u);   // two FATs of 6 clusters and 32
    NTFS_FRS* frs = nullptr;
    NTFS_ATTR* bad = nullptr;
    ASSERT_EQ(fs->OpenFrs(8, FRS_MODE_IN_USE, &frs), 0u);
    ASSERT_EQ(frs->OpenAttr(ATTR_MODE_NONRESIDENT, ATTR_TYPE_DATA, 4, u"$Bad", 0, &bad), 0u);
    auto* hole = const_cast<NTFS_RUN*>(bad->Runs());
    ASSERT_NE(hole, nullptr);
    // $Bad is one long hole over the volume while no cluster is bad, and a hole's cluster number
    // is negative.
    ASSERT_LT(hole->cluster, 0);
    // The first split ends the leading hole just before the bad cluster, and the second cuts a
    // piece of one cluster from the rest. For cluster 30 this gives a hole of 30, a run of 1 and a
    // hole for what remains.
    ASSERT_EQ(bad->SplitRun(hole, cluster), 0u);
    ASSERT_EQ(bad->SplitRun(hole->next, 1), 0u);
    // In $Bad a cluster stands at the position of its own number, so the middle piece maps to the
    // cluster at which it starts. With that it is a real run, and the cluster counts as bad.
    hole->next->cluster = static_cast<s32>(cluster);
    bad->MarkRunsChanged();
    // The runs go back into the record's image before the attribute is closed, and the record is
    // marked changed before it is closed in turn.
    ASSERT_EQ(bad->WriteBackRuns(), 0u);
    EXPECT_EQ(frs->CloseAttr(&bad), 0u);
    frs->MarkDirty(8);
    ASSERT_EQ(fs->CloseFrs(&frs), 0u);
    Unmount(v.disk);
    // $BadClus now owns the cluster, so the bitmap has to show it as used. Without this the check
    // in mode 0 would report the bitmap and not come out with no finding.
    SetVolumeBit(v.disk, cluster, true);
    const std::string bads = zktest::Run("ntfsresize -i -f -n " + zktest::Quote(v.Part()) + " 2>&1").output;
    EXPECT_NE(bads.find("has at least 1 bad sector"), std::string::npos) << bads;
    const std::string before = Sha256(v.disk.Image());
    {
      CheckHost host;
      NTFS_CHECK_SUMMARY s{};
      EXPECT_EQ(RunCheck(v.disk, 0, &s), 0u);
      EXPECT_TRUE(host.findings.empty()) << ::testing::PrintToString(host.Codes());
      EXPECT_EQ(s.BadClusters, 1u);
    }
    CheckHost host;
    NTFS_CHECK_SUMMARY s{};
    EXPECT_EQ(RunCheck(v.disk, 3, &s), 0u);
    EXPECT_EQ(host.Codes(), low ? (std::vector<u32>{1683, 1694}) : (std::vector<u32>{1683}));
    if (low) {
      EXPECT_EQ(host.Of(1694)[0]->severity, 96u);
    }
    EXPECT_EQ(Sha256(v.disk.Image()), before);
  }
}

// ---- Progress ----

// What the host is told of the check's outer record: its range and percent each
// time a phase begins (its text changes).
struct PhaseRecorder : PROGRESS_MONITOR {
  struct Seen {
    std::string text;
    u32 low, high, percent;
  };
  // The callback has no captures and so cannot hold a pointer to its recorder. It reaches the list
  // and the depth through these statics, which means one recorder at a time.
  static std::vector<Seen>* seen;
  static u32 depth;   // records there before the check's outer one
  PhaseRecorder() {
    seen = &phases;
    // Taken before the check starts, so it counts the records that belong to others. Going down
    // that many children from the main record leads to the check's own outer record; with none
    // there before, the main record is the outer one.
    depth = GetProgressCount();
    SetMaxDepth(8);
    SetCallback([](u32 event, u32, u32, u32, u32) -> u32 {
      Progress* outer = GetMainProgress();
      for (u32 i = 0; i < depth && outer; ++i) outer = outer->GetChild();
      // Under the main record the outer one is titled 482 until its first phase.
      if (event != ZK_PROGRESS_EVENT_NOTIFY || !outer || !outer->GetText() ||
          std::string(outer->GetText()) == GetString(482))
        return 0;
      // Many notices come within a phase. A new line is stored when the text or the range differs
      // from the last one, so the percent kept is that of the phase's first notice.
      if (seen->empty() || seen->back().text != outer->GetText() || seen->back().low != outer->GetLow() ||
          seen->back().high != outer->GetHigh())
        seen->push_back({outer->GetText(), outer->GetLow(), outer->GetHigh(), outer->GetPercent()});
      return 0;
    });
  }
  ~PhaseRecorder() override { seen = nullptr; }
  std::vector<Seen> phases;
};
std::vector<PhaseRecorder::Seen>* PhaseRecorder::seen = nullptr;
u32 PhaseRecorder::depth = 0;

TEST(NtfsCheckProgress, EachPhaseHasItsRangeAndTheOuterRecordMovesThroughThem) {
  if (!CheckTools()) GTEST_SKIP();
  Volume v;
  ASSERT_TRUE(v.Make("-c 4096", kFiles));
  NTFS_FILESYSTEM* fs = Mount(v.disk);
  ASSERT_NE(fs, nullptr);
  const u32 records = static_cast<u32>(fs->GetFrsCount());
  Unmount(v.disk);
  ASSERT_GT(records, 0u);
  // The share of the first phase shrinks as the number of records grows, but is at least 1. With
  // 64 records 304 / 64 gives 4; with 400 the division gives 0 and the phase gets 1.
  const u32 first = 304 / records > 0 ? 304 / records : 1;
  const u32 already = GetProgressCount();
  for (u32 mode : {0u, 1u, 3u}) {
    SCOPED_TRACE(mode);
    CheckHost host;
    PhaseRecorder recorder;
    NTFS_CHECK_SUMMARY s{};
    EXPECT_EQ(RunCheck(v.disk, mode, &s), 0u);
    // The check must take down each progress record it put up. One left behind would also give the
    // next recorder a wrong depth.
    EXPECT_EQ(GetProgressCount(), already);
    // The text numbers, the ranges and the starting percents are parallel lists in the order of
    // the phases. The three modes must go through the same five.
    const u32 texts[] = {476, 477, 475, 474, 322};
    const u32 ranges[][2] = {{0, first}, {first, 19}, {19, 20}, {20, 100}, {99, 100}};
    // Each phase starts where the one before ended: its inner record was finished.
    const u32 percents[] = {0, first, 19, 20, 100};
    ASSERT_EQ(recorder.phases.size(), 5u);
    for (u32 i = 0; i < 5; ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(recorder.phases[i].text, GetString(texts[i]));
      EXPECT_EQ(recorder.phases[i].low, ranges[i][0]);
      EXPECT_EQ(recorder.phases[i].high, ranges[i][1]);
      EXPECT_EQ(recorder.phases[i].percent, percents[i]);
    }
  }
}

}  // namespace
