// The NTFS file class through the file-access calls on an mkntfs volume, checked
// with ntfs-3g's tools: reads at the end and past 4 GiB of a sparse file, writes
// into resident values and past the end, compressed data refused, the system
// records kept from change, and the sectors GetFileExtents names.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "NtfsFileOpsDisk.h"
#include "engine/fileaccess/FileAccess.h"
#include "engine/fileaccess/FileBase.h"
#include "fs/ntfs/NtfsFileOps.h"
#include "fs/ntfs/NtfsFrs.h"
#include "fs/ntfs/NtfsOpenFile.h"
#include "fs/ntfs/NtfsRecord.h"
#include "support/TestSupport.h"

namespace {

using namespace ntfstest;
using zktest::Quote;

// Gives false at the first tool that RequireTool turns down, and each test then skips instead of
// failing.
bool Tools() {
  for (const char* tool : {"mkntfs", "ntfscat", "ntfscp", "ntfstruncate", "ntfsfix", "ntfsresize"})
    if (!zktest::RequireTool(tool)) return false;
  return true;
}

// Host files put on the cut-out partition by ntfscp (host name -> NTFS path).
void Put(NtfsDisk& disk, const std::vector<std::pair<std::string, std::string>>& files) {
  // The tools work on the cut-out partition and not on the disk image, so what ntfscp changes
  // reaches the image only through the Paste at the end.
  const std::string part = disk.Cut();
  for (const auto& f : files)
    zktest::RunOk("ntfscp -f " + Quote(part) + " " + Quote(f.first) + " " + Quote(f.second) + " >/dev/null 2>&1");
  disk.Paste(part);
}

// Returns the path it wrote, so a call can stand right inside the list given to Put.
std::string HostFile(NtfsDisk& disk, const std::string& name, const std::string& bytes) {
  const std::string path = disk.Dir().File(name);
  zktest::WriteFile(path, bytes);
  return path;
}

// The bytes repeat only every 251 positions, since 7 and 251 share no factor. 512 and 4096 are no
// multiples of 251, so a sector or cluster read from the wrong place shows up as a difference.
// With seed 'a' the text starts 'a', 'h', and index 36 gives 252 % 251 = 1, so 'b'. Sums past the
// char range wrap, and zero bytes can occur, so the result must be handled by its length and not
// as a C string.
std::string Pattern(size_t n, char seed) {
  std::string s(n, 0);
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(seed + i * 7 % 251);
  return s;
}

// ntfscat's bytes of a path (the first limit bytes when given).
std::vector<u8> CatPath(NtfsDisk& disk, const std::string& path, u64 limit = 0) {
  // Cuts the partition anew on each call, so the tool sees the image as it is at that moment.
  const std::string part = disk.Cut();
  const std::string out = disk.Dir().File("cat out.bin");
  // Run's status is not looked at. The redirection empties the output file first, so a failing
  // ntfscat gives an empty or short result and not the bytes of an earlier call; callers therefore
  // check the size as well.
  zktest::Run("ntfscat " + Quote(part) + " " + Quote(path) + " 2>/dev/null" +
              (limit ? " | head -c " + std::to_string(limit) : std::string()) + " > " + Quote(out));
  return ReadFile(out);
}

}  // namespace

// One small file shows the short read at the end, one file just over 4 GiB shows offsets and sizes
// that do not fit 32 bits.
TEST(NtfsFile, ReadsStopAtTheEndAndASparseTailPast4GiBIsZeros) {
  if (!Tools()) GTEST_SKIP();
  NtfsDisk disk;
  ASSERT_TRUE(disk.Make(""));
  const std::string small = Pattern(150, 'a');
  const std::string head = Pattern(1 << 20, 'q');
  Put(disk, {{HostFile(disk, "small", small), "/small.txt"}, {HostFile(disk, "head", head), "/sparse.bin"}});
  std::string part = disk.Cut();
  // ntfstruncate takes a record number, not a path, so the number is picked from the first column
  // that ntfsls -i prints beside the name.
  const std::string inode = Trim(zktest::RunOk("ntfsls -i " + Quote(part) + " 2>/dev/null | awk '$2 == \"sparse.bin\" {print $1}'").output);
  ASSERT_FALSE(inode.empty());
  // 4296015872 is 4294967296 + 1048576, that is 4 GiB and 1 MiB. Only the first MiB was ever
  // written, the rest is added as a hole.
  zktest::RunOk("ntfstruncate -f " + Quote(part) + " " + inode + " 4296015872 >/dev/null 2>&1");
  // The lengthened file has to be back in the image before Start, or the engine would see the old
  // 1 MiB file.
  disk.Paste(part);
  ASSERT_TRUE(disk.Start());

  FILE_BASE* f = nullptr;
  ASSERT_EQ(zkFileOpen(&f, "\\small.txt", FILE_OPEN_READ, disk.Part(), nullptr, 0), 0u);
  std::vector<char> buffer(1 << 20);
  u32 got = 0;
  // The offset is given as a low and a high 32-bit half. From 90 only 150 - 90 = 60 bytes are left
  // for the read of 100.
  ASSERT_EQ(zkFileSeek(f, 90, 0, FILE_SEEK_BEGIN), 0u);
  EXPECT_EQ(zkFileRead(f, buffer.data(), 100, &got), ZK_FILE_SHORT_READ);
  EXPECT_EQ(got, 60u);
  EXPECT_EQ(std::string(buffer.data(), got), small.substr(90));
  // The position now stands at the end: the status is again a short read, with a count of 0, and
  // not success.
  EXPECT_EQ(zkFileRead(f, buffer.data(), 100, &got), ZK_FILE_SHORT_READ);
  EXPECT_EQ(got, 0u);
  // From the end a positive offset lies past it.
  EXPECT_EQ(zkFileSeek(f, 1, 0, FILE_SEEK_END), ZK_FILE_SEEK_FAILED);
  EXPECT_EQ(zkFileClose(f, 0, nullptr), 0u);

  // The "2:" in front is a drive prefix and not part of the name.
  ASSERT_EQ(zkFileOpen(&f, "2:\\sparse.bin", FILE_OPEN_READ, disk.Part(), nullptr, 0), 0u);
  u64 size = 0;
  ASSERT_EQ(zkFileGetSize(f, &size), 0u);
  EXPECT_EQ(size, 4296015872ull);
  ASSERT_EQ(zkFileRead(f, buffer.data(), 1 << 20, &got), 0u);
  // The limit matters here: without it ntfscat would write out more than 4 GiB.
  const std::vector<u8> cat = CatPath(disk, "/sparse.bin", 1 << 20);
  ASSERT_GE(cat.size(), 1u << 20);
  EXPECT_EQ(std::memcmp(buffer.data(), cat.data(), 1 << 20), 0);
  EXPECT_TRUE(std::string(buffer.data(), 4096) == head.substr(0, 4096));
  // The last MiB, past 4 GiB: a hole.
  ASSERT_EQ(zkFileSeek(f, 0, 1, FILE_SEEK_BEGIN), 0u);
  // A low half of 0 and a high half of 1 make 1 * 2^32, so a position that lost its high half
  // would read 0 here.
  u64 at = 0;
  ASSERT_EQ(zkFileGetPosition(f, &at), 0u);
  EXPECT_EQ(at, 1ull << 32);
  // The buffer still holds the first MiB. Filling it with 'x' makes sure that the zeros below were
  // written by the read, also for a hole that has no clusters to read from.
  std::fill(buffer.begin(), buffer.end(), 'x');
  // 4 GiB plus this 1 MiB ends exactly at the file size, so the read is full and returns 0; only
  // the one-byte read after it is short.
  ASSERT_EQ(zkFileRead(f, buffer.data(), 1 << 20, &got), 0u);
  EXPECT_EQ(got, 1u << 20);
  EXPECT_TRUE(std::string(buffer.data(), got) == std::string(1 << 20, '\0'));
  EXPECT_EQ(zkFileRead(f, buffer.data(), 1, &got), ZK_FILE_SHORT_READ);
  EXPECT_EQ(zkFileClose(f, 0, nullptr), 0u);
}

// Covers two kinds of write: one inside a small value, which must not cut the file down to the
// bytes written, and one that starts beyond the end, which must not expose what the clusters held
// before.
TEST(NtfsFile, WritesKeepResidentLengthsAndZeroTheGapPastTheEnd) {
  if (!Tools()) GTEST_SKIP();
  NtfsDisk disk;
  ASSERT_TRUE(disk.Make(""));
  const std::string five = Pattern(500, 'r');
  // 256 KiB is more than the 208 KiB the new file reaches, so the freed clusters can hold all of
  // it, and a gap left unwritten would show 0xAB.
  const std::string old = std::string(256 << 10, '\xAB');
  Put(disk, {{HostFile(disk, "five", five), "/five hundred.txt"}, {HostFile(disk, "old", old), "/old.bin"}});
  ASSERT_TRUE(disk.Start());
  PART_INFO* pi = disk.Part();

  FILE_BASE* f = nullptr;
  ASSERT_EQ(zkFileOpen(&f, "\\five hundred.txt", FILE_OPEN_READWRITE, pi, nullptr, 0), 0u);
  u32 n = 0;
  // Replaces bytes 0 to 9 of 500; the other 490 and the length have to stay.
  ASSERT_EQ(zkFileWrite(f, "0123456789", 10, &n), 0u);
  ASSERT_EQ(zkFileClose(f, 0, nullptr), 0u);

  // The deleted file's pattern stays in its clusters; a new file takes them.
  ASSERT_EQ(zkFileDelete("\\old.bin", pi, 0), 0u);
  ASSERT_EQ(zkFileOpen(&f, "\\gap.bin", FILE_OPEN_CREATE_NEW, pi, nullptr, 0), 0u);
  const std::string tail(8192, 'T');
  // Too long to stay resident: the later clusters come from the allocator.
  const std::string start(8192, 'S');
  ASSERT_EQ(zkFileWrite(f, start.data(), static_cast<u32>(start.size()), &n), 0u);
  // The file ends at 8192 and the next write starts at 204800, which leaves a gap of 196608 bytes
  // that no call writes.
  ASSERT_EQ(zkFileSeek(f, 200 << 10, 0, FILE_SEEK_BEGIN), 0u);
  ASSERT_EQ(zkFileWrite(f, tail.data(), static_cast<u32>(tail.size()), &n), 0u);
  u64 size = 0;
  ASSERT_EQ(zkFileGetSize(f, &size), 0u);
  // 204800 + 8192 = 212992: the size runs to the end of the last write, gap included.
  EXPECT_EQ(size, (200u << 10) + tail.size());
  ASSERT_EQ(zkFileClose(f, 0, nullptr), 0u);
  // The engine is stopped before ntfs-3g's tools judge the result.
  disk.Stop();

  std::vector<u8> got = CatPath(disk, "/five hundred.txt");
  EXPECT_EQ(got.size(), 500u);
  EXPECT_TRUE(std::string(got.begin(), got.end()) == "0123456789" + five.substr(10));
  got = CatPath(disk, "/gap.bin");
  // 8 KiB of 'S', 192 KiB of zeros, 8 KiB of 'T'.
  std::string expected = start + std::string((200 << 10) - start.size(), '\0') + tail;
  EXPECT_EQ(got.size(), expected.size());
  EXPECT_TRUE(std::string(got.begin(), got.end()) == expected) << "the gap holds old bytes";
  EXPECT_TRUE(VolumeClean(disk.Cut()));
}

// Every refused call must leave the image unchanged, which one hash taken before them and one
// after them show.
TEST(NtfsFile, CompressedDataSystemRecordsAndColonsAreRefused) {
  if (!Tools()) GTEST_SKIP();
  NtfsDisk disk;
  ASSERT_TRUE(disk.Make(""));
  Put(disk, {{HostFile(disk, "c", Pattern(20000, 'c')), "/packed.bin"}});
  ASSERT_TRUE(disk.Start());
  PART_INFO* pi = disk.Part();
  {
    // The flag is set through the file system class itself. The block ends with the volume closed,
    // so the file-access calls below open it with the flag already on disk.
    NTFS_FILESYSTEM* fs = disk.Open();
    ASSERT_NE(fs, nullptr);
    ASSERT_EQ(fs->Init(), 0u);
    u32 record = 0;
    ASSERT_EQ(fs->FindFileByPath("\\packed.bin", &record, nullptr), 0u);
    NTFS_FRS* frs = nullptr;
    ASSERT_EQ(fs->OpenFrs(record, FRS_MODE_IN_USE, &frs), 0u);
    NTFS_ATTR* data = nullptr;
    ASSERT_EQ(frs->OpenAttr(ATTR_MODE_EITHER, 0x80, ATTR_NO_NAME, nullptr, 0, &data), 0u);
    u8* h = data->Header();
    // Only the compressed flag is set and the data stays plain: the refusal has to come from the
    // flag alone.
    h[ATTR_FLAGS] |= 1;
    // The flag was changed through a raw pointer into the header, so the attribute has to be told
    // that it must be written.
    data->MarkChanged();
    // Closed from the inside out: the attribute, then its record, then the volume.
    EXPECT_EQ(frs->CloseAttr(&data), 0u);
    ASSERT_EQ(fs->CloseFrs(&frs), 0u);
    disk.Close();
  }
  // Taken after the flag was written, as that change is wanted; only the calls from here on must
  // change nothing.
  const std::string before = zktest::Sha256(disk.Image());
  FILE_BASE* f = nullptr;
  EXPECT_EQ(zkFileOpen(&f, "\\packed.bin", FILE_OPEN_READ, pi, nullptr, 0), ZK_COMPRESSED);
  EXPECT_EQ(zkFileOpen(&f, "\\$MFT", FILE_OPEN_READWRITE, pi, nullptr, 0), ZK_ACCESS);
  EXPECT_EQ(zkFileOpen(&f, "\\$MFT", FILE_OPEN_CREATE_ALWAYS, pi, nullptr, 0), ZK_ACCESS);
  EXPECT_EQ(zkFileDelete("\\$Bitmap", pi, 0), ZK_ACCESS);
  EXPECT_EQ(zkFileRename("\\$Bitmap", pi, "\\bits", 0, 0, nullptr), ZK_ACCESS);
  EXPECT_EQ(zkFileSetAttributes("\\$LogFile", ZK_ATTR_HIDDEN, pi, 0), ZK_ACCESS);
  // \dir does not exist on this volume, yet the answer is the bad name and not a missing path.
  EXPECT_EQ(zkFileOpen(&f, "\\dir\\a:b", FILE_OPEN_CREATE_ALWAYS, pi, nullptr, 0), ZK_BAD_ENTRY_NAME);
  // The first colon ends the drive prefix, the second lies in the name and is refused.
  EXPECT_EQ(zkFileOpen(&f, "2:a:b", FILE_OPEN_CREATE_ALWAYS, pi, nullptr, 0), ZK_BAD_ENTRY_NAME);
  EXPECT_EQ(zktest::Sha256(disk.Image()), before);
  // Reading a system file stays allowed.
  ASSERT_EQ(zkFileOpen(&f, "\\$MFT", FILE_OPEN_READ, pi, nullptr, 0), 0u);
  u64 size = 0;
  EXPECT_EQ(zkFileGetSize(f, &size), 0u);
  EXPECT_GT(size, 0u);
  char buffer[4] = {};
  u32 got = 0;
  EXPECT_EQ(zkFileRead(f, buffer, 4, &got), 0u);
  // The first bytes of $MFT are its own first record, and an MFT record in use starts with the
  // signature FILE.
  EXPECT_EQ(std::string(buffer, 4), "FILE");
  EXPECT_EQ(zkFileClose(f, 0, nullptr), 0u);
}

// A file remembers whether the walk that found it (or missed the name a new file
// took) went through $Extend: changes inside it are refused and nothing is
// written; outside it the changes made through an open file go through.
TEST(NtfsFile, ChangesThroughAnOpenFileInsideExtendAreRefused) {
  if (!Tools()) GTEST_SKIP();
  NtfsDisk disk;
  ASSERT_TRUE(disk.Make(""));
  Put(disk, {{HostFile(disk, "u", Pattern(300, 'u')), "/user.bin"}});
  ASSERT_TRUE(disk.Start());
  PART_INFO* pi = disk.Part();
  // One hash covers all the refused calls that follow, so a single stray write in one of them
  // fails the test.
  const std::string before = zktest::Sha256(disk.Image());
  FILE_BASE* f = nullptr;
  // $Quota's record is a user record number under a system directory.
  EXPECT_EQ(zkFileSetAttributes("\\$Extend\\$Quota", ZK_ATTR_HIDDEN, pi, 0), ZK_ACCESS);
  EXPECT_EQ(zkFileSetDateTime("\\$Extend\\$Quota", pi, 1, 0, 1, 0, 1, 0, 1, 0, 0), ZK_ACCESS);
  EXPECT_EQ(zkFileOpen(&f, "\\$Extend\\$Quota", FILE_OPEN_READWRITE, pi, nullptr, 0), ZK_ACCESS);
  EXPECT_EQ(zkFileOpen(&f, "\\$Extend\\new.bin", FILE_OPEN_CREATE_ALWAYS, pi, nullptr, 0), ZK_ACCESS);
  // The directory is missing, but the walk had already gone through $Extend, so the answer is
  // ZK_ACCESS. The next call misses a directory outside it and gets ZK_FILE_NOT_FOUND.
  EXPECT_EQ(zkFileOpen(&f, "\\$Extend\\no dir\\new.bin", FILE_OPEN_CREATE_ALWAYS, pi, nullptr, 0), ZK_ACCESS);
  EXPECT_EQ(zkFileOpen(&f, "\\no dir\\new.bin", FILE_OPEN_READWRITE, pi, nullptr, 0), ZK_FILE_NOT_FOUND);
  EXPECT_EQ(zktest::Sha256(disk.Image()), before);
  // Outside it the same calls go through, on a file found and on one just made.
  ASSERT_EQ(zkFileOpen(&f, "\\user.bin", FILE_OPEN_READ, pi, nullptr, 0), 0u);
  // The file was opened for reading only; the attribute change goes through all the same.
  EXPECT_EQ(f->SetAttributes(ZK_ATTR_HIDDEN), 0u);
  EXPECT_EQ(zkFileClose(f, 0, nullptr), 0u);
  ASSERT_EQ(zkFileOpen(&f, "\\made.bin", FILE_OPEN_CREATE_NEW, pi, nullptr, 0), 0u);
  EXPECT_EQ(f->SetAttributes(ZK_ATTR_READONLY), 0u);
  EXPECT_EQ(zkFileClose(f, 0, nullptr), 0u);
  // Both are read back by path after the files were closed, not from the objects that made the
  // change.
  u32 attributes = 0;
  ASSERT_EQ(zkFileGetAttributes("\\user.bin", &attributes, pi, 0), 0u);
  EXPECT_TRUE(attributes & ZK_ATTR_HIDDEN);
  ASSERT_EQ(zkFileGetAttributes("\\made.bin", &attributes, pi, 0), 0u);
  EXPECT_TRUE(attributes & ZK_ATTR_READONLY);
  disk.Stop();
  EXPECT_TRUE(VolumeClean(disk.Cut()));
}

// Reads the file's sectors straight from the image with dd and compares them with what ntfscat
// gives, so a wrong start, count or order of runs shows as different bytes.
TEST(NtfsFile, ExtentsNameTheSectorsThatHoldTheData) {
  if (!Tools()) GTEST_SKIP();
  NtfsDisk disk;
  ASSERT_TRUE(disk.Make(""));
  // Large enough to need clusters of its own. 300000 is no multiple of 512 (585 sectors and 480
  // bytes), so the last sector is only partly used.
  const std::string bytes = Pattern(300000, 'e');
  Put(disk, {{HostFile(disk, "e", bytes), "/extents.bin"}});
  ASSERT_TRUE(disk.Start());
  NTFS_FILESYSTEM* fs = disk.Open();
  ASSERT_NE(fs, nullptr);
  ASSERT_EQ(fs->Init(), 0u);
  FILE_EXTENTS* extents = fs->GetFileExtents("\\extents.bin");
  ASSERT_NE(extents, nullptr);
  ASSERT_GT(extents->GetCount(), 0u);
  std::string read;
  // The runs are joined in list order, which must be the order of the data in the file. Starts
  // count from the partition, so kStart is added to reach the sector in the disk image.
  for (u32 i = 0; i < extents->GetCount(); ++i) {
    const FILE_EXTENT& e = extents->GetRuns()[i];
    read += zktest::Run("dd status=none if=" + Quote(disk.Image()) + " bs=512 skip=" +
                        std::to_string(kStart + e.start) + " count=" + std::to_string(e.count)).output;
  }
  // The caller owns the object GetFileExtents returned.
  delete extents;
  // The extents cover whole sectors and so may hold more than the file; the comparison stops at
  // the file's 300000 bytes.
  ASSERT_GE(read.size(), bytes.size());
  const std::vector<u8> cat = CatPath(disk, "/extents.bin");
  EXPECT_EQ(cat.size(), bytes.size());
  EXPECT_TRUE(read.substr(0, bytes.size()) == std::string(cat.begin(), cat.end()));
  // A missing path gives a null pointer, not an empty list.
  EXPECT_EQ(fs->GetFileExtents("\\missing.bin"), nullptr);

  // Type 0: a file without extension records lies in its own MFT record.
  NTFS_CLUSTER_RUN* runs = nullptr;
  ASSERT_EQ(ListClusters(fs, "\\extents.bin", &runs, 0), 0u);
  ASSERT_NE(runs, nullptr);
  EXPECT_EQ(runs->next, nullptr);
  EXPECT_GE(runs->count, 1u);
  // The run list belongs to the caller and is given back here.
  FreeClusterRuns(&runs);
}
