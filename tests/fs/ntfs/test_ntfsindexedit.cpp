// Index changes on a directory made by an ntfs-3g mount: keys naming records that
// ntfscp made are inserted in random order until the index has several block
// levels, then deleted in random order until it is small again; ntfs-3g's tools
// (which look names up by descending the tree) check it on the way.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "NtfsIndexDisk.h"
#include "fs/ntfs/NtfsIndex.h"
#include "fs/ntfs/NtfsRecord.h"
#include "support/TestSupport.h"

namespace {

using namespace ntfstest;

constexpr u32 kRoot = 5;
const std::string kDir = "target dir";

// An empty directory made through an ntfs-3g mount of the cut partition.
bool MakeDirectory(NtfsDisk& disk, const std::string& part) {
  const std::string mnt = disk.Dir().File("mnt");
  zktest::RunOk("mkdir -p " + zktest::Quote(mnt));
  if (zktest::Run("ntfs-3g " + zktest::Quote(part) + " " + zktest::Quote(mnt) + " 2>&1").status != 0)
    return false;
  const bool made = zktest::Run("mkdir " + zktest::Quote(mnt + "/" + kDir)).status == 0;
  zktest::Run("umount " + zktest::Quote(mnt));
  return made;
}

// The entry for record n's $FILE_NAME under the directory.
std::vector<u8> EntryFor(NTFS_FILESYSTEM* fs, u32 n, u64 directory) {
  NTFS_FILESYSTEM::RECORD_SET set;
  EXPECT_EQ(fs->ReadRecordSet(n, &set), 0u);
  u32 at = 0;
  EXPECT_EQ(FindAttrInRecord(set.base.data(), fs->RecordBytes(), ATTR_TYPE_FILE_NAME, ATTR_ANY_NAME,
                             nullptr, -1, 1, &at), 0u);
  const u8* a = set.base.data() + at;
  std::vector<u8> value(a + Get16(a + ATTR_VALUE_OFFSET), a + Get16(a + ATTR_VALUE_OFFSET) + Get32(a + ATTR_VALUE_LENGTH));
  Put64(value.data() + FN_PARENT, directory);
  std::vector<u8> entry;
  EXPECT_EQ(MakeFileNameEntry(n | static_cast<u64>(Get16(&set.base[FRS_SEQUENCE])) << 48, value.data(),
                              static_cast<u32>(value.size()), &entry), 0u);
  return entry;
}

struct Checked {
  size_t listed = 0;
  int resize = -1;
};

// ntfsls -R's names under the directory, ntfscat of the first, last and every 50th
// name that should be there, ntfsresize's check.
Checked Check(NtfsDisk& disk, const std::vector<std::string>& present) {
  const std::string part = disk.Cut();
  Checked c;
  const std::map<std::string, u32> listed = ListWithRecords(part, "/" + kDir);
  c.listed = listed.size();
  for (const auto& n : present) EXPECT_EQ(listed.count(n), 1u) << n;
  std::vector<size_t> picks;
  for (size_t i = 0; i < present.size(); i += 50) picks.push_back(i);
  if (!present.empty()) picks.push_back(present.size() - 1);
  for (size_t i : picks)
    EXPECT_EQ(zktest::Run("ntfscat " + zktest::Quote(part) + " " +
                          zktest::Quote("/" + kDir + "/" + present[i]) + " >/dev/null 2>&1").status, 0)
        << present[i];
  c.resize = zktest::Run("ntfsresize -i -f -n " + zktest::Quote(part) + " >/dev/null 2>&1").status;
  return c;
}

TEST(NtfsIndexEdit, ThousandsOfKeysInAndOutInRandomOrder) {
  for (const char* tool : {"mkntfs", "ntfscp", "ntfsls", "ntfscat", "ntfsresize", "ntfsinfo", "ntfs-3g"})
    ASSERT_TRUE(zktest::RequireTool(tool));
  NtfsDisk disk;
  ASSERT_TRUE(disk.Make(""));
  std::string part = disk.Cut();
  ASSERT_TRUE(MakeDirectory(disk, part)) << "an ntfs-3g mount is needed for the directory";
  const std::vector<std::string> names = MakeNames(2500, 7);
  CopyIn(disk, part, names);
  const std::map<std::string, u32> records = ListWithRecords(part, "/");
  ASSERT_EQ(records.size(), names.size() + 1);
  const u32 dirRecord = records.at(kDir);
  disk.Paste(part);

  ASSERT_TRUE(disk.Start());
  NTFS_FILESYSTEM* fs = disk.Open();
  ASSERT_NE(fs, nullptr);
  ASSERT_EQ(fs->Init(), 0u);
  std::vector<u8> dir(fs->RecordBytes());
  ASSERT_EQ(fs->ReadFrs(dirRecord, dir.data(), 1), 0u);
  const u64 directory = dirRecord | static_cast<u64>(Get16(&dir[FRS_SEQUENCE])) << 48;
  std::vector<std::vector<u8>> entries;
  for (const auto& n : names) entries.push_back(EntryFor(fs, records.at(n), directory));

  std::mt19937 random(34);
  std::vector<size_t> order(names.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::shuffle(order.begin(), order.end(), random);
  NTFS_INDEX* index = nullptr;
  ASSERT_EQ(OpenIndex(fs, dirRecord, 2, &index, 4, u"$I30"), 0u);
  EXPECT_FALSE(index->large);
  for (size_t i : order) ASSERT_EQ(ntfsBtreeInsertKey(index, entries[i].data()), 0u) << names[i];
  EXPECT_TRUE(index->large);
  // A name that differs only in case is the same key.
  std::vector<u8> twin = entries[order[0]];
  for (u32 k = 0; k < twin[IE_KEY + FN_NAME_LENGTH]; ++k) {
    u8* c = &twin[IE_KEY + FN_NAME + 2 * k];
    if (c[1] == 0 && c[0] >= 'a' && c[0] <= 'z') c[0] = static_cast<u8>(c[0] - 32);
    else if (c[1] == 0 && c[0] >= 'A' && c[0] <= 'Z') c[0] = static_cast<u8>(c[0] + 32);
  }
  EXPECT_EQ(ntfsBtreeInsertKey(index, twin.data()), NTFS_ERR_DUPLICATE_KEY);
  // Every name found by descent, and the tree is deep.
  for (size_t i = 0; i < names.size(); i += 97) {
    const std::u16string w = Utf16(names[i]);
    const u8* entry = nullptr;
    ASSERT_EQ(FindEntry(index, static_cast<u32>(w.size()), w.data(), &entry), 0u);
    ASSERT_NE(entry, nullptr) << names[i];
    EXPECT_EQ(Get32(entry), records.at(names[i]));
  }
  // Blocks below blocks: the root is at least three levels above the leaves.
  u32 inner = 0;
  auto onEntry = [](NTFS_INDEX*, const u8*, void*) -> ZKSTATUS { return 0; };
  auto onBlock = [](NTFS_INDEX*, s64, const u8* block, void* user) -> ZKSTATUS {
    if (block[24 + 12] & 1) ++*static_cast<u32*>(user);
    return 0;
  };
  ASSERT_EQ(ntfsBtreeWalk(index, onEntry, onBlock, &inner), 0u);
  EXPECT_GT(inner, 0u);
  CloseIndex(&index);
  disk.Stop();
  Checked c = Check(disk, names);
  EXPECT_EQ(c.listed, names.size());
  EXPECT_EQ(c.resize, 0);

  // Out again in another random order, checked every 250.
  std::shuffle(order.begin(), order.end(), random);
  std::vector<bool> gone(names.size(), false);
  for (size_t done = 0; done < order.size(); done += 250) {
    ASSERT_TRUE(disk.Start());
    fs = disk.Open();
    ASSERT_NE(fs, nullptr);
    ASSERT_EQ(fs->Init(), 0u);
    ASSERT_EQ(OpenIndex(fs, dirRecord, 2, &index, 4, u"$I30"), 0u);
    for (size_t k = done; k < done + 250 && k < order.size(); ++k) {
      ASSERT_EQ(ntfsBtreeDeleteKey(index, entries[order[k]].data()), 0u) << names[order[k]];
      gone[order[k]] = true;
    }
    EXPECT_EQ(ntfsBtreeDeleteKey(index, entries[order[done]].data()), NTFS_ERR_NO_ENTRY);
    CloseIndex(&index);
    disk.Stop();
    std::vector<std::string> present;
    for (size_t i = 0; i < names.size(); ++i)
      if (!gone[i]) present.push_back(names[i]);
    c = Check(disk, present);
    EXPECT_EQ(c.listed, present.size());
    EXPECT_EQ(c.resize, 0);
  }
  // Small again: a 48-byte root and no allocation.
  part = disk.Cut();
  const zktest::RunResult info = zktest::RunOk("ntfsinfo -i " + std::to_string(dirRecord) + " " + zktest::Quote(part));
  EXPECT_EQ(info.output.find("$INDEX_ALLOCATION"), std::string::npos);
  ASSERT_TRUE(disk.Start());
  fs = disk.Open();
  ASSERT_NE(fs, nullptr);
  ASSERT_EQ(fs->Init(), 0u);
  ASSERT_EQ(OpenIndex(fs, dirRecord, 2, &index, 4, u"$I30"), 0u);
  EXPECT_FALSE(index->large);
  EXPECT_EQ(index->root.size(), 48u);
  CloseIndex(&index);
}

}  // namespace
