// Attributes and times set through the engine, read back with ntfsinfo, and bad
// paths and names refused without a byte of the volume changing.
#include <gtest/gtest.h>

#include <ctime>
#include <string>
#include <vector>

#include "NtfsFileOpsDisk.h"
#include "NtfsIndexDisk.h"
#include "fs/ntfs/NtfsFileOps.h"
#include "fs/ntfs/NtfsServices.h"
#include "fs/ntfs/NtfsSupport.h"
#include "support/TestSupport.h"

namespace {

using namespace ntfstest;

// A missing tool makes the test skip; the check stops at the first one not found.
bool Tools() {
  for (const char* tool : {"mkntfs", "ntfsinfo", "ntfscp", "ntfstruncate", "ntfsfix", "ntfsresize"})
    if (!zktest::RequireTool(tool)) return false;
  return true;
}

// An NTFS time as ntfsinfo prints it.
std::string Shown(u32 seconds) {
  const std::time_t t = seconds;
  std::tm tm{};
  // UTC, so the host's time zone has no effect on the text.
  gmtime_r(&t, &tm);
  char text[64];
  // The text must match the tool's output byte for byte; %e pads a one-digit day with a space
  // where %d would put a zero.
  std::strftime(text, sizeof text, "%a %b %e %H:%M:%S %Y UTC", &tm);
  return text;
}

// Moves on by one character after each match, so overlapping matches count too: "aa" occurs twice
// in "aaa".
size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// The attribute words ntfsinfo shows: $STANDARD_INFORMATION's, then each name's.
std::string Flags(const std::string& part, const std::string& path, size_t which = 0) {
  // at() throws when the file shows fewer than which + 1 sets of attribute words, so a missing
  // name fails the test and does not read past the list.
  return InfoValues(Info(part, "-F " + zktest::Quote(path)), "File attributes:").at(which);
}

// Attributes and times are stored several times over: in $STANDARD_INFORMATION, in each name of
// the record, and in the parent directory's entry for each name. A setter has to reach all of
// these, so the copies are counted in ntfsinfo's output.
TEST(NtfsFileAttrs, AttributesAndTimesReachRecordNamesAndEntries) {
  if (!Tools()) GTEST_SKIP();
  NtfsDisk disk;
  ASSERT_TRUE(disk.Make(""));
  std::string part = disk.Cut();
  const std::string src = disk.Dir().File("src");
  zktest::WriteFile(src, "sparse start");
  zktest::RunOk("ntfscp -f " + zktest::Quote(part) + " " + zktest::Quote(src) + " /sparse.bin >/dev/null");
  // The record number is kept, as ntfstruncate and the engine's SetAttributes both take it in
  // place of a path.
  const u32 sparse = ListWithRecords(part, "/").at("sparse.bin");
  // Lengthens the unnamed data from 12 bytes to 3000000.
  zktest::RunOk("ntfstruncate " + zktest::Quote(part) + " " + std::to_string(sparse) + " 0x80 '' 3000000 >/dev/null 2>&1");
  // Makes sure the tool really made the file sparse; otherwise the later check that the flag
  // survives would prove nothing.
  ASSERT_NE(Flags(part, "/sparse.bin").find("SPARSE_FILE"), std::string::npos);
  disk.Paste(part);
  ASSERT_TRUE(disk.Start());
  NTFS_FILESYSTEM* fs = disk.Open();
  ASSERT_NE(fs, nullptr);
  ASSERT_EQ(fs->Init(), 0u);
  u32 folder = 0, file = 0, parent = 0;
  u16 sequence = 0;
  ASSERT_EQ(fs->CreateDirectory("\\folder", 0, &folder, &parent, &sequence), 0u);
  // The name does not fit 8.3, so the file also gets a DOS name: two names in the record and two
  // entries in the folder.
  ASSERT_EQ(fs->CreateFile("\\folder\\Some Long Name.txt", 0x20, &file, &parent, 1), 0u);
  // Read-only and hidden; the directory bit on a file only logs.
  ASSERT_EQ(fs->SetAttributes(sparse, 0x1 | 0x2 | NTFS_FLAG_DIRECTORY, 1), 0u);
  ASSERT_EQ(fs->SetAttributes(folder, 0x1 | 0x2, 1), 0u);
  u32 attributes = 0;
  ASSERT_EQ(fs->GetAttributes(sparse, &attributes), 0u);
  // Archive is one of the four bits given; sparse stays.
  EXPECT_EQ(attributes, 0x1u | 0x2 | NTFS_FLAG_SPARSE);
  ASSERT_EQ(fs->GetAttributes(folder, &attributes), 0u);
  // Masked to the three bits under test, so other bits the folder may have do not matter.
  EXPECT_EQ(attributes & (0x3 | NTFS_FLAG_DIRECTORY), 0x3u | NTFS_FLAG_DIRECTORY);
  u32 isDirectory = 0;
  // The directory bit was among those passed to SetAttributes above; the file must still not count
  // as a directory.
  ASSERT_EQ(fs->IsDirectory(sparse, &isDirectory), 0u);
  EXPECT_EQ(isDirectory, 0u);
  ASSERT_EQ(fs->IsDirectory(folder, &isDirectory), 0u);
  EXPECT_EQ(isDirectory, 1u);
  // Four distinct times into the record, both names and both directory entries.
  const u32 seconds[4] = {981173106, 1012345678, 1123456789, 1234567890};
  ASSERT_EQ(fs->SetDateTime(file, TimeToNtfsTime(seconds[0]), TimeToNtfsTime(seconds[3]),
                            TimeToNtfsTime(seconds[1]), TimeToNtfsTime(seconds[2]), 1), 0u);
  u64 created = 0, accessed = 0, modified = 0, changed = 0;
  ASSERT_EQ(fs->GetDateTime(file, &created, &accessed, &modified, &changed), 0u);
  EXPECT_EQ(created, TimeToNtfsTime(seconds[0]));
  EXPECT_EQ(modified, TimeToNtfsTime(seconds[1]));
  EXPECT_EQ(changed, TimeToNtfsTime(seconds[2]));
  EXPECT_EQ(accessed, TimeToNtfsTime(seconds[3]));
  // Only the modification time again.
  ASSERT_EQ(fs->SetDateTime(file, NTFS_TIME_KEEP, NTFS_TIME_KEEP, TimeToNtfsTime(seconds[1]), NTFS_TIME_KEEP, 1), 0u);
  // Keeping all four times leaves nothing to set, which counts as a bad parameter and not as
  // success.
  EXPECT_EQ(fs->SetDateTime(file, NTFS_TIME_KEEP, NTFS_TIME_KEEP, NTFS_TIME_KEEP, NTFS_TIME_KEEP, 1), ZK_BAD_PARAMETER);
  disk.Stop();

  part = disk.Cut();
  const std::string sparseFlags = Flags(part, "/sparse.bin");
  for (const char* flag : {"READONLY", "HIDDEN", "SPARSE_FILE"})
    EXPECT_NE(sparseFlags.find(flag), std::string::npos) << flag << ": " << sparseFlags;
  EXPECT_EQ(sparseFlags.find("DIRECTORY"), std::string::npos) << sparseFlags;
  // Index 1 is the folder's first name, past $STANDARD_INFORMATION; I30_INDEX is looked for there
  // as the mark of a directory.
  const std::string folderFlags = Flags(part, "/folder", 1);
  for (const char* flag : {"READONLY", "HIDDEN", "I30_INDEX"})
    EXPECT_NE(folderFlags.find(flag), std::string::npos) << flag << ": " << folderFlags;
  const std::string info = Info(part, "-F " + zktest::Quote("/folder/Some Long Name.txt"));
  // The folder's listing holds the directory entries, the file's own listing above holds the
  // copies in its record.
  const std::string entries = Info(part, "-v -F /folder");
  const char* labels[4] = {"File Creation Time:", "File Altered Time:", "MFT Changed Time:", "Last Accessed Time:"};
  for (u32 i = 0; i < 4; ++i) {
    // Built with the tab and space that ntfsinfo puts between label and time.
    const std::string line = std::string(labels[i]) + "\t " + Shown(seconds[i]);
    EXPECT_EQ(Count(info, "\t" + line), 3u) << line << "\n" << info;   // $STANDARD_INFORMATION and two names
    EXPECT_EQ(Count(entries, "\t\t" + line), 2u) << line;               // the long and the DOS entry
  }
  EXPECT_TRUE(VolumeClean(part));
}

// Sets up a small tree, takes its checksum, then makes calls that must all fail with a given
// status. One checksum at the end shows that none of them wrote anything.
TEST(NtfsFileAttrs, BadPathsAndNamesChangeNothing) {
  if (!Tools()) GTEST_SKIP();
  NtfsDisk disk;
  ASSERT_TRUE(disk.Make(""));
  ASSERT_TRUE(disk.Start());
  NTFS_FILESYSTEM* fs = disk.Open();
  ASSERT_NE(fs, nullptr);
  ASSERT_EQ(fs->Init(), 0u);
  u32 record = 0, parent = 0;
  u16 sequence = 0;
  // Each item serves a case below: \dir is a directory that is not empty, \b a file that is in the
  // way or is wrongly used as a directory, \other.txt the source of the renames.
  ASSERT_EQ(fs->CreateDirectory("\\dir", 0, &record, &parent, &sequence), 0u);
  ASSERT_EQ(fs->CreateFile("\\b", 0x20, &record, &parent, 1), 0u);
  ASSERT_EQ(fs->CreateFile("\\dir\\file.txt", 0x20, &record, &parent, 1), 0u);
  ASSERT_EQ(fs->CreateFile("\\other.txt", 0x20, &record, &parent, 1), 0u);
  disk.Stop();
  // Taken with the engine stopped, so everything the setup wrote is included.
  const std::string sum = zktest::RunOk("md5sum < " + zktest::Quote(disk.Image())).output;

  // Started again after the checksum, so opening and closing the volume must leave it unchanged as
  // well.
  ASSERT_TRUE(disk.Start());
  fs = disk.Open();
  ASSERT_NE(fs, nullptr);
  ASSERT_EQ(fs->Init(), 0u);
  // One character more than the 255 an NTFS name can have.
  const std::string longName(256, 'n');
  struct Case {
    const char* what;
    ZKSTATUS rc;
    ZKSTATUS expected;
  };
  // The calls run while the array is being filled, in the order listed, and all on the same
  // volume; the loop below only compares the results. A call that wrongly succeeded could thus
  // change what later cases find. "B" meets the existing \b because names are looked up without
  // regard to case. record, parent and sequence only take outputs that nobody reads.
  const Case cases[] = {
      {"create \\dir\\a:b", fs->CreateFile("\\dir\\a:b", 0x20, &record, &parent, 1), ZK_BAD_ENTRY_NAME},
      {"delete \\dir\\a:b", fs->DeleteFile("\\dir\\a:b"), ZK_BAD_ENTRY_NAME},
      {"create ..", fs->CreateFile("..", 0x20, &record, &parent, 1), ZK_BAD_ENTRY_NAME},
      {"mkdir \\dir\\..", fs->CreateDirectory("\\dir\\..", 0, &record, &parent, &sequence), ZK_BAD_ENTRY_NAME},
      {"create a/b", fs->CreateFile("a/b", 0x20, &record, &parent, 1), ZK_BAD_ENTRY_NAME},
      {"create 256", fs->CreateFile(longName.c_str(), 0x20, &record, &parent, 1), ZK_BAD_ENTRY_NAME},
      {"mkdir \\", fs->CreateDirectory("\\", 0, &record, &parent, &sequence), ZK_FILE_EXISTS},
      {"rename to \\", fs->Rename("\\other.txt", "\\", nullptr), ZK_BAD_ENTRY_NAME},
      {"rename to ..", fs->Rename("\\other.txt", "..", nullptr), ZK_BAD_ENTRY_NAME},
      {"rename to a:b", fs->Rename("\\other.txt", "\\dir\\a:b", nullptr), ZK_BAD_ENTRY_NAME},
      {"rename to 256", fs->Rename("\\other.txt", longName.c_str(), nullptr), ZK_BAD_ENTRY_NAME},
      {"rename onto b", fs->Rename("\\other.txt", "B", nullptr), ZK_FILE_EXISTS},
      {"rename into missing", fs->Rename("\\other.txt", "\\missing\\x", nullptr), ZK_PATH_NOT_FOUND},
      {"rename under a file", fs->Rename("\\other.txt", "\\b\\x", nullptr), ZK_NOT_DIRECTORY},
      {"delete missing", fs->DeleteFile("\\missing.txt"), ZK_FILE_NOT_FOUND},
      {"delete the root", fs->DeleteFile("\\"), ZK_BAD_ENTRY_NAME},
      {"delete $MFT", fs->DeleteFile("\\$MFT"), ZK_BAD_ENTRY_NAME},
      {"delete a full directory", fs->DeleteFile("\\dir"), ZK_DIR_NOT_EMPTY},
  };
  for (const Case& c : cases) EXPECT_EQ(c.rc, c.expected) << c.what;
  disk.Stop();
  // Compared after Stop, so a change that is only written out on closing would be seen too.
  EXPECT_EQ(zktest::RunOk("md5sum < " + zktest::Quote(disk.Image())).output, sum);
}

}  // namespace
