// Index changes on a directory made by an ntfs-3g mount: keys naming records that
// ntfscp made are inserted in random order until the index has several block
// levels, then deleted in random order until it is small again; ntfs-3g's tools
// (which look names up by descending the tree) check it on the way.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "NtfsIndexDisk.h"
#include "fs/ntfs/NtfsFrs.h"
#include "fs/ntfs/NtfsIndex.h"
#include "fs/ntfs/NtfsRecord.h"
#include "support/TestSupport.h"

namespace {

using namespace ntfstest;

// Runs the engine's index insert, delete, lookup, walk and entry-update calls on real NTFS volumes
// and lets command-line NTFS tools judge the result. The volume changes hands: Cut gives the tools
// a partition file, Paste brings their changes back, and Start, Open and Init bring the engine up
// on it. The index is closed and the disk stopped before the next Cut, so the tools see what the
// engine wrote. Entries are built from the files' own $FILE_NAME values and serve again as
// deletion keys. Two tests aim at chosen tree nodes and share a fixture that fills, remounts and
// checks.
constexpr u32 kRoot = 5;
const std::string kDir = "target dir";

// An empty directory made through an ntfs-3g mount of the cut partition.
bool MakeDirectory(NtfsDisk& disk, const std::string& part) {
  const std::string mnt = disk.Dir().File("mnt");
  const std::string script = disk.Dir().File("make dir.sh");
  // kDir contains a space, so the path has to be quoted for the shell.
  zktest::WriteFile(script, UnderNtfs3gMount(part, mnt, "mkdir " + zktest::Quote(mnt + "/" + kDir) + "\n"));
  return zktest::Run("bash " + zktest::Quote(script) + " 2>&1").status == 0;
}

// The entry for record n's $FILE_NAME under the directory.
std::vector<u8> EntryFor(NTFS_FILESYSTEM* fs, u32 n, u64 directory) {
  NTFS_FILESYSTEM::RECORD_SET set;
  EXPECT_EQ(fs->ReadRecordSet(n, &set), 0u);
  u32 at = 0;
  EXPECT_EQ(FindAttrInRecord(set.base.data(), fs->RecordBytes(), ATTR_TYPE_FILE_NAME, ATTR_ANY_NAME,
                             nullptr, -1, 1, &at), 0u);
  const u8* a = set.base.data() + at;
  // The value offset counts from the start of the attribute. The bytes are copied because the
  // parent is changed next.
  std::vector<u8> value(a + Get16(a + ATTR_VALUE_OFFSET), a + Get16(a + ATTR_VALUE_OFFSET) + Get32(a + ATTR_VALUE_LENGTH));
  // The files were copied into the root, so their own $FILE_NAME names the root as parent. The
  // entry goes into another directory and must name that one instead.
  Put64(value.data() + FN_PARENT, directory);
  std::vector<u8> entry;
  // A file reference has the record number in its low 48 bits and the sequence number in the top
  // 16: record 64 with sequence 1 gives 0x0001000000000040.
  EXPECT_EQ(MakeFileNameEntry(n | static_cast<u64>(Get16(&set.base[FRS_SEQUENCE])) << 48, value.data(),
                              static_cast<u32>(value.size()), &entry), 0u);
  return entry;
}

struct Checked {
  size_t listed = 0;
  // Starts at -1 so that a check that never ran cannot pass for exit status 0.
  int resize = -1;
};

// ntfsls -R's names under the directory, ntfscat of the first, last and every 50th
// name that should be there, ntfsresize's check.
Checked Check(NtfsDisk& disk, const std::vector<std::string>& present) {
  // Needs the disk stopped. The tools only read this partition file, so nothing is pasted back
  // afterwards.
  const std::string part = disk.Cut();
  Checked c;
  const std::map<std::string, u32> listed = ListWithRecords(part, "/" + kDir);
  c.listed = listed.size();
  // Shows that no name is lost. Extra names come out when the caller compares the listed count
  // with the number expected.
  for (const auto& n : present) EXPECT_EQ(listed.count(n), 1u) << n;
  std::vector<size_t> picks;
  // With 250 names this picks 0, 50, 100, 150 and 200, and the next line adds 249. The last
  // deletion round leaves no names, where size() - 1 would wrap around, hence the test for empty.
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
  // The one extra name is kDir, which lies in the root beside the copied files.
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
  // Built once, before the index changes; the same bytes are inserted below and later passed as
  // deletion keys.
  for (const auto& n : names) entries.push_back(EntryFor(fs, records.at(n), directory));

  // The fixed seed repeats the same insertion and deletion orders on each run with the same
  // library, so a failure can be reproduced.
  std::mt19937 random(34);
  std::vector<size_t> order(names.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::shuffle(order.begin(), order.end(), random);
  NTFS_INDEX* index = nullptr;
  // Mode 2 expects the index root to exist already; mkdir through the mount made it.
  ASSERT_EQ(OpenIndex(fs, dirRecord, 2, &index, 4, u"$I30"), 0u);
  EXPECT_FALSE(index->large);
  for (size_t i : order) ASSERT_EQ(ntfsBtreeInsertKey(index, entries[i].data()), 0u) << names[i];
  EXPECT_TRUE(index->large);
  // A name that differs only in case is the same key.
  std::vector<u8> twin = entries[order[0]];
  // Flips the case of ASCII letters in place: the name is little-endian UTF-16, so a zero second
  // byte marks a unit below 0x100. 'a' (0x61) becomes 'A' (0x41), and other characters stay as
  // they are.
  for (u32 k = 0; k < twin[IE_KEY + FN_NAME_LENGTH]; ++k) {
    u8* c = &twin[IE_KEY + FN_NAME + 2 * k];
    if (c[1] == 0 && c[0] >= 'a' && c[0] <= 'z') c[0] = static_cast<u8>(c[0] - 32);
    else if (c[1] == 0 && c[0] >= 'A' && c[0] <= 'Z') c[0] = static_cast<u8>(c[0] + 32);
  }
  EXPECT_EQ(ntfsBtreeInsertKey(index, twin.data()), ZK_DUPLICATE_KEY);
  // Every name found by descent, and the tree is deep.
  for (size_t i = 0; i < names.size(); i += 97) {
    const std::u16string w = Utf16(names[i]);
    const u8* entry = nullptr;
    ASSERT_EQ(FindEntry(index, static_cast<u32>(w.size()), w.data(), &entry), 0u);
    ASSERT_NE(entry, nullptr) << names[i];
    // The entry begins with the file reference, whose low 32 bits hold the record number here; the
    // sequence number lies above them and is not compared.
    EXPECT_EQ(Get32(entry), records.at(names[i]));
  }
  // Blocks below blocks: the root is at least three levels above the leaves.
  u32 inner = 0;
  // The lambdas capture nothing, so the count travels through the user pointer.
  auto onEntry = [](NTFS_INDEX*, const u8*, void*) -> ZKSTATUS { return 0; };
  auto onBlock = [](NTFS_INDEX*, s64, const u8* block, void* user) -> ZKSTATUS {
    // An index block's node header starts at byte 24 and has its flags at 12; bit 0 says the node
    // has sub-nodes. One such block already proves three levels: root, this block and a leaf.
    if (block[24 + 12] & 1) ++*static_cast<u32*>(user);
    return 0;
  };
  ASSERT_EQ(ntfsBtreeWalk(index, onEntry, onBlock, &inner), 0u);
  EXPECT_GT(inner, 0u);
  EXPECT_EQ(CloseIndex(&index), 0u);
  disk.Stop();
  Checked c = Check(disk, names);
  EXPECT_EQ(c.listed, names.size());
  EXPECT_EQ(c.resize, 0);

  // Out again in another random order, checked every 250.
  std::shuffle(order.begin(), order.end(), random);
  std::vector<bool> gone(names.size(), false);
  for (size_t done = 0; done < order.size(); done += 250) {
    // The check at the end of each round needs the disk stopped, so every round reopens the index
    // from what the previous one left on disk.
    ASSERT_TRUE(disk.Start());
    fs = disk.Open();
    ASSERT_NE(fs, nullptr);
    ASSERT_EQ(fs->Init(), 0u);
    ASSERT_EQ(OpenIndex(fs, dirRecord, 2, &index, 4, u"$I30"), 0u);
    for (size_t k = done; k < done + 250 && k < order.size(); ++k) {
      ASSERT_EQ(ntfsBtreeDeleteKey(index, entries[order[k]].data()), 0u) << names[order[k]];
      gone[order[k]] = true;
    }
    // The first key of this batch is already out, so a second deletion must report it missing.
    EXPECT_EQ(ntfsBtreeDeleteKey(index, entries[order[done]].data()), ZK_FILE_NOT_FOUND);
    EXPECT_EQ(CloseIndex(&index), 0u);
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
  // The attribute itself must be gone, not merely hold unused blocks.
  EXPECT_EQ(info.output.find("$INDEX_ALLOCATION"), std::string::npos);
  ASSERT_TRUE(disk.Start());
  fs = disk.Open();
  ASSERT_NE(fs, nullptr);
  ASSERT_EQ(fs->Init(), 0u);
  ASSERT_EQ(OpenIndex(fs, dirRecord, 2, &index, 4, u"$I30"), 0u);
  EXPECT_FALSE(index->large);
  // The 48 bytes are a 16-byte root header, a 16-byte node header and a 16-byte end entry without
  // a key.
  EXPECT_EQ(index->root.size(), 48u);
  EXPECT_EQ(CloseIndex(&index), 0u);
}

// A directory whose index the engine filled with n keys, and the helpers the
// deletion paths share.
class FilledDirectory {
 public:
  ~FilledDirectory() { (void)CloseIndex(&index); }  // frees a copy in memory: always 0
  // On success the volume stays mounted with the index open, ready for the test. A false return
  // means that some setup step or insertion failed.
  bool Make(size_t n, unsigned seed) {
    if (!disk.Make("")) return false;
    std::string part = disk.Cut();
    if (!MakeDirectory(disk, part)) return false;
    names = MakeNames(n, seed);
    CopyIn(disk, part, names);
    records = ListWithRecords(part, "/");
    dirRecord = records.at(kDir);
    disk.Paste(part);
    if (!Mount()) return false;
    std::vector<u8> dir(fs->RecordBytes());
    if (fs->ReadFrs(dirRecord, dir.data(), 1) != 0) return false;
    const u64 directory = dirRecord | static_cast<u64>(Get16(&dir[FRS_SEQUENCE])) << 48;
    // Keyed by name, so that a test can read a key out of a tree node with Name and find the entry
    // to delete.
    for (const auto& name : names) entries[name] = EntryFor(fs, records.at(name), directory);
    // A shuffled copy: names itself keeps its order.
    std::vector<std::string> order = names;
    std::shuffle(order.begin(), order.end(), std::mt19937(seed));
    for (const auto& name : order)
      if (ntfsBtreeInsertKey(index, entries[name].data()) != 0) return false;
    return true;
  }
  // Sets fs and index anew, so it must follow Unmount or be the first mount, and dirRecord must be
  // known.
  bool Mount() {
    if (!disk.Start() || !(fs = disk.Open()) || fs->Init() != 0) return false;
    return OpenIndex(fs, dirRecord, 2, &index, 4, u"$I30") == 0;
  }
  void Unmount() {
    EXPECT_EQ(CloseIndex(&index), 0u);
    disk.Stop();
  }
  // The name of an entry.
  static std::string Name(const u8* e) {
    std::u16string w;
    // The length byte counts UTF-16 units, not bytes, hence the factor of 2.
    for (u32 i = 0; i < e[IE_KEY + FN_NAME_LENGTH]; ++i)
      w.push_back(static_cast<char16_t>(Get16(e + IE_KEY + FN_NAME + 2 * i)));
    std::string out;
    // Written as UTF-8 so that the result matches the keys of entries. For example, 0xE9 becomes
    // C3 A9: 0xC0 | 3, then 0x80 | 0x29.
    for (char16_t c : w) {
      if (c < 0x80) out.push_back(static_cast<char>(c));
      else if (c < 0x800) { out.push_back(static_cast<char>(0xC0 | c >> 6)); out.push_back(static_cast<char>(0x80 | (c & 0x3F))); }
      else { out.push_back(static_cast<char>(0xE0 | c >> 12)); out.push_back(static_cast<char>(0x80 | (c >> 6 & 0x3F))); out.push_back(static_cast<char>(0x80 | (c & 0x3F))); }
    }
    return out;
  }
  // Every name left is listed and found by ntfs-3g's descent; ntfsresize agrees.
  void CheckAll(const std::set<std::string>& gone) {
    // The tools need the volume released. It is mounted again at the end, so pointers into the old
    // index must not be kept across this call.
    Unmount();
    std::vector<std::string> present;
    for (const auto& n : names)
      if (!gone.count(n)) present.push_back(n);
    const std::string part = disk.Cut();
    const std::map<std::string, u32> listed = ListWithRecords(part, "/" + kDir);
    EXPECT_EQ(listed.size(), present.size());
    std::string script;
    // Tries each remaining name in a single shell run. A readable file prints nothing, so empty
    // output means success and any other output names the missing files.
    for (const auto& n : present)
      script += "ntfscat " + zktest::Quote(part) + " " + zktest::Quote("/" + kDir + "/" + n) +
                " >/dev/null 2>&1 || echo " + zktest::Quote("missing " + n) + "\n";
    const std::string file = disk.Dir().File("cat all.sh");
    zktest::WriteFile(file, script);
    EXPECT_EQ(zktest::Run("bash " + zktest::Quote(file)).output, "");
    EXPECT_EQ(zktest::Run("ntfsresize -i -f -n " + zktest::Quote(part) + " >/dev/null 2>&1").status, 0);
    ASSERT_TRUE(Mount());
  }
  NtfsDisk disk;
  NTFS_FILESYSTEM* fs = nullptr;
  NTFS_INDEX* index = nullptr;
  std::vector<std::string> names;
  std::map<std::string, u32> records;
  std::map<std::string, std::vector<u8>> entries;
  u32 dirRecord = 0;
};

// Keys of the nodes met on the way down through end entries: the rightmost leaf
// hangs from its parent's end entry.
std::vector<std::string> RightmostLeafKeys(NTFS_INDEX* index, u32* depth) {
  NODE_BUFFER node;
  EXPECT_EQ(LoadNode(index, INDEX_ROOT_VCN, &node), 0u);
  *depth = 0;
  for (;;) {
    u32 at = node.first;
    std::vector<std::string> keys;
    // The end entry closes every node and has no key, so it is not collected. Entries vary in
    // size, and each one's length leads to the next.
    while (!(Get16(node.Entry(at) + IE_FLAGS) & IE_END)) {
      keys.push_back(FilledDirectory::Name(node.Entry(at)));
      at += Get16(node.Entry(at) + IE_LENGTH);
    }
    const u8* end = node.Entry(at);
    // No sub-node under the end entry means this is the leaf. keys is fresh on each pass, so only
    // the leaf's names are returned; depth is 0 if the root is itself the leaf.
    if (!(Get16(end + IE_FLAGS) & IE_SUBNODE)) return keys;
    NODE_BUFFER below;
    EXPECT_EQ(LoadNode(index, EntrySubnode(end), &below), 0u);
    // end points into the node replaced here, so it must not be read afterwards.
    node = std::move(below);
    ++*depth;
  }
}

TEST(NtfsIndexEdit, EmptyingTheBlockUnderAnEndEntryKeepsTheParentWhole) {
  for (const char* tool : {"mkntfs", "ntfscp", "ntfsls", "ntfscat", "ntfsresize", "ntfs-3g"})
    ASSERT_TRUE(zktest::RequireTool(tool));
  FilledDirectory d;
  ASSERT_TRUE(d.Make(400, 11));
  std::set<std::string> gone;
  // Twice: the leaf under the end entry empties, then the next one does.
  for (int round = 0; round < 2; ++round) {
    u32 depth = 0;
    const std::vector<std::string> keys = RightmostLeafKeys(d.index, &depth);
    // At depth 2 or more the leaf's parent is a block and not the root, which is the case under
    // test.
    ASSERT_GE(depth, 2u);
    ASSERT_FALSE(keys.empty());
    // The keys are copied strings, so they stay valid while the deletions rearrange the nodes.
    for (const auto& k : keys) {
      ASSERT_EQ(ntfsBtreeDeleteKey(d.index, d.entries.at(k).data()), 0u) << k;
      gone.insert(k);
    }
    // gone grows over both rounds. The remount in here makes the next round read the tree back
    // from disk.
    d.CheckAll(gone);
  }
}

TEST(NtfsIndexEdit, DeletingKeysOfInnerNodesKeepsTheirSubtreesReachable) {
  for (const char* tool : {"mkntfs", "ntfscp", "ntfsls", "ntfscat", "ntfsresize", "ntfs-3g"})
    ASSERT_TRUE(zktest::RequireTool(tool));
  FilledDirectory d;
  ASSERT_TRUE(d.Make(400, 12));
  // The keys of entries with sub-nodes, in the root and in blocks above the leaves.
  struct Inner {
    std::vector<std::string> keys;
  } inner;
  auto onEntry = [](NTFS_INDEX*, const u8* e, void* user) -> ZKSTATUS {
    // An end entry may have a sub-node but has no key to delete, so it is left out.
    if ((Get16(e + IE_FLAGS) & IE_SUBNODE) && !(Get16(e + IE_FLAGS) & IE_END))
      static_cast<Inner*>(user)->keys.push_back(FilledDirectory::Name(e));
    return 0;
  };
  // The names are gathered before anything is deleted, because deletion changes the tree being
  // walked.
  ASSERT_EQ(ntfsBtreeWalk(d.index, onEntry, nullptr, &inner), 0u);
  ASSERT_GE(inner.keys.size(), 3u);
  std::set<std::string> gone;
  for (const auto& k : inner.keys) {
    ASSERT_EQ(ntfsBtreeDeleteKey(d.index, d.entries.at(k).data()), 0u) << k;
    gone.insert(k);
    const std::u16string w = Utf16(k);
    const u8* entry = nullptr;
    // A lookup reports a missing key as success with a null entry, whereas deletion returns
    // ZK_FILE_NOT_FOUND.
    ASSERT_EQ(FindEntry(d.index, static_cast<u32>(w.size()), w.data(), &entry), 0u);
    EXPECT_EQ(entry, nullptr);
  }
  d.CheckAll(gone);
  // And a key that is not there changes nothing.
  EXPECT_EQ(ntfsBtreeDeleteKey(d.index, d.entries.at(inner.keys[0]).data()), ZK_FILE_NOT_FOUND);
}

TEST(NtfsIndexEdit, EntryUpdateAfterSetSizesShowsInTheDirectory) {
  for (const char* tool : {"mkntfs", "ntfscp", "ntfsinfo"}) ASSERT_TRUE(zktest::RequireTool(tool));
  NtfsDisk disk;
  ASSERT_TRUE(disk.Make(""));
  std::string part = disk.Cut();
  std::vector<std::string> names = MakeNames(120, 13);
  CopyIn(disk, part, names);
  const std::string big = disk.Dir().File("big");
  // 10000 bytes do not fit in a file record, so the data is non-resident, as the OpenAttr call
  // below requires.
  zktest::WriteFile(big, std::string(10000, 'b'));
  const std::string name = "big file with a long name of its own";
  zktest::RunOk("ntfscp -f " + zktest::Quote(part) + " " + zktest::Quote(big) + " " + zktest::Quote("/" + name));
  const u32 record = ListWithRecords(part, "/").at(name);
  ASSERT_EQ(EntryDataSize(part, kRoot, name), 10000u);
  disk.Paste(part);
  ASSERT_TRUE(disk.Start());
  NTFS_FILESYSTEM* fs = disk.Open();
  ASSERT_NE(fs, nullptr);
  ASSERT_EQ(fs->Init(), 0u);
  {
    // The record is closed before it is read again below, so that the new size is seen there.
    NTFS_FRS frs;
    ASSERT_EQ(frs.Open(fs, record, FRS_MODE_IN_USE), 0u);
    NTFS_ATTR* data = nullptr;
    ASSERT_EQ(frs.OpenAttr(ATTR_MODE_NONRESIDENT, ATTR_TYPE_DATA, ATTR_NO_NAME, nullptr, 0, &data), 0u);
    ASSERT_EQ(data->SetSizes(6000, ~0ull, 6000, 0), 0u);
    ASSERT_EQ(frs.CloseAttr(&data), 0u);
    ASSERT_EQ(frs.Close(), 0u);
  }
  NTFS_FILESYSTEM::RECORD_SET set;
  ASSERT_EQ(fs->ReadRecordSet(record, &set), 0u);
  u32 at = 0;
  ASSERT_EQ(FindAttrInRecord(set.base.data(), fs->RecordBytes(), ATTR_TYPE_FILE_NAME, ATTR_ANY_NAME,
                             nullptr, -1, 1, &at), 0u);
  const u8* a = set.base.data() + at;
  const u8* value = a + Get16(a + ATTR_VALUE_OFFSET);
  // The record's own $FILE_NAME already has the new size. The directory entry is a separate copy,
  // which UpdateDirEntry brings into line.
  ASSERT_EQ(Get64(value + FN_DATA_SIZE), 6000u);
  NTFS_INDEX* index = nullptr;
  ASSERT_EQ(OpenIndex(fs, kRoot, 2, &index, 4, u"$I30"), 0u);
  ASSERT_EQ(UpdateDirEntry(index, value, Get32(a + ATTR_VALUE_LENGTH)), 0u);
  // A name the directory does not hold.
  std::vector<u8> other(value, value + Get32(a + ATTR_VALUE_LENGTH));
  // Changes only the first character, on a copy, so the length and all other fields still match
  // the real file.
  Put16(&other[FN_NAME], u'#');
  EXPECT_EQ(UpdateDirEntry(index, other.data(), static_cast<u32>(other.size())), ZK_FILE_NOT_FOUND);
  EXPECT_EQ(CloseIndex(&index), 0u);
  disk.Stop();
  part = disk.Cut();
  EXPECT_EQ(EntryDataSize(part, kRoot, name), 6000u);
  // The other entries are as they were.
  EXPECT_EQ(ListWithRecords(part, "/").size(), names.size() + 1);
}

}  // namespace
