// Directory indexes read from volumes filled by ntfscp: listings in the four modes
// against ntfsls, lookups by descent against ntfsls -i, and hostile nodes planted
// in a real index, which must end with 1525 or 1526 and never hang.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "NtfsIndexDisk.h"
#include "engine/core/CodePage.h"
#include "engine/fsbase/DirList.h"
#include "fs/ntfs/NtfsFrs.h"
#include "fs/ntfs/NtfsIndex.h"
#include "fs/ntfs/NtfsRecord.h"
#include "fs/ntfs/NtfsSupport.h"
#include "support/TestSupport.h"

namespace {

using namespace ntfstest;

constexpr u32 kRoot = 5;
constexpr u32 kExtend = 11;

struct Listed {
  std::string name;
  std::string shortName;
  u32 attributes = 0;
  u64 size = 0;
};

std::vector<Listed> List(NTFS_INDEX* index, u32 mode, bool details, ZKSTATUS* rc) {
  DIR_LIST list;
  list.SetDetailsWanted(details ? 1 : 0);
  *rc = TraverseIndex(index, mode, &list);
  std::vector<Listed> out;
  for (u32 i = 0; i < list.GetCount(); ++i) {
    char name[1024], shortName[1024];
    Listed l;
    shortName[0] = 0;
    // An entry added without a short name answers 2 here; the plain read gives it.
    if (list.GetAtWithShortName(i, name, sizeof name, shortName, sizeof shortName, &l.attributes,
                                &l.size) != 0) {
      EXPECT_EQ(list.GetAt(i, name, sizeof name, &l.attributes, &l.size), 0u);
    }
    l.name = name;
    l.shortName = shortName;
    out.push_back(l);
  }
  return out;
}

// A name as the listing gives it: through the engine's interface code page.
std::string AsListed(const std::string& utf8) {
  std::u16string wide = Utf16(utf8);
  wide.push_back(0);
  char out[1024] = {};
  CpConvertString(CpGetApiKind(), out, CP_KIND_UTF16, wide.data(), sizeof out);
  return out;
}

// The record of the index's set that holds its INDEX_ROOT (an extension once
// ntfs-3g has moved it there) and the offset of the value in it.
u32 RootRecord(NTFS_INDEX* index, std::vector<u8>* record, u32* valueAt) {
  std::vector<std::pair<u32, const std::vector<u8>*>> all{{index->recordNumber, &index->set.base}};
  for (const auto& e : index->set.extensions) all.push_back({e.first, &e.second});
  for (const auto& r : all) {
    u32 at = 0;
    if (FindAttrInRecord(r.second->data(), index->volume->RecordBytes(), ATTR_TYPE_INDEX_ROOT, 4,
                         u"$I30", -1, 1, &at) == 0) {
      *record = *r.second;
      *valueAt = at + Get16(r.second->data() + at + ATTR_VALUE_OFFSET);
      return r.first;
    }
  }
  ADD_FAILURE() << "no INDEX_ROOT";
  return 0;
}

NTFS_INDEX* Open(NTFS_FILESYSTEM* fs, u32 record, ZKSTATUS* rc = nullptr) {
  NTFS_INDEX* index = nullptr;
  const ZKSTATUS r = OpenIndex(fs, record, 2, &index, 4, u"$I30");
  if (rc) *rc = r;
  else EXPECT_EQ(r, 0u);
  return index;
}

// A disk with names copied into the root by ntfscp, mounted.
class IndexDisk {
 public:
  explicit IndexDisk(size_t count, unsigned seed = 1) : names(MakeNames(count, seed)) {
    ok = disk.Make("");
    if (!ok) return;
    part = disk.Cut();
    CopyIn(disk, part, names);
    records = ListWithRecords(part, "/");
    disk.Paste(part);
  }
  NTFS_FILESYSTEM* Mount() {
    if (!disk.Start()) return nullptr;
    NTFS_FILESYSTEM* fs = disk.Open();
    if (!fs || fs->Init() != 0) return nullptr;
    return fs;
  }
  NtfsDisk disk;
  bool ok = false;
  std::string part;
  std::vector<std::string> names;
  std::map<std::string, u32> records;
};

bool ToolsThere() {
  for (const char* tool : {"mkntfs", "ntfscp", "ntfsls", "ntfscat"})
    if (!zktest::RequireTool(tool)) return false;
  return true;
}

// Blocks of an index with the depth at which each hangs (1 below the root).
struct BlockInfo {
  s64 vcn;
  bool hasSubnodes;
};
std::vector<BlockInfo> Blocks(NTFS_INDEX* index) {
  std::vector<BlockInfo> out;
  auto onEntry = [](NTFS_INDEX*, const u8*, void*) -> ZKSTATUS { return 0; };
  auto onBlock = [](NTFS_INDEX*, s64 vcn, const u8* block, void* user) -> ZKSTATUS {
    static_cast<std::vector<BlockInfo>*>(user)->push_back({vcn, (block[24 + 12] & 1) != 0});
    return 0;
  };
  EXPECT_EQ(ntfsBtreeWalk(index, onEntry, onBlock, &out), 0u);
  return out;
}

// The name of the first entry of a block (through a search that caches it).
std::u16string FirstName(NTFS_INDEX* index, s64 vcn) {
  NODE_BUFFER node;
  EXPECT_EQ(LoadNode(index, vcn, &node), 0u);
  const u8* e = node.Entry(node.first);
  std::u16string name;
  for (u32 i = 0; i < e[IE_KEY + FN_NAME_LENGTH]; ++i)
    name.push_back(static_cast<char16_t>(Get16(e + IE_KEY + FN_NAME + 2 * i)));
  return name;
}

TEST(NtfsIndexRead, ListingsInTheFourModesMatchNtfsls) {
  if (!ToolsThere()) return;
  IndexDisk d(600);
  ASSERT_TRUE(d.ok);
  ASSERT_EQ(d.records.size(), d.names.size());
  NTFS_FILESYSTEM* fs = d.Mount();
  ASSERT_NE(fs, nullptr);
  NTFS_INDEX* index = Open(fs, kRoot);
  ASSERT_NE(index, nullptr);
  EXPECT_TRUE(index->large);
  std::set<std::string> expected;
  for (const auto& r : d.records) expected.insert(AsListed(r.first));

  ZKSTATUS rc = 1;
  const std::vector<Listed> longNames = List(index, LIST_LONG_NAMES, false, &rc);
  EXPECT_EQ(rc, 0u);
  std::set<std::string> got;
  for (const auto& l : longNames) got.insert(l.name);
  EXPECT_EQ(got.size(), longNames.size());
  EXPECT_TRUE(got == expected);
  EXPECT_EQ(got.count("."), 0u);
  EXPECT_EQ(got.count("$MFT"), 0u);

  // Index order is the volume's own collation: $UpCase as ntfscat gives it.
  const std::string upcaseFile = d.disk.Dir().File("upcase.bin");
  zktest::RunOk("ntfscat -i 10 " + zktest::Quote(d.part) + " > " + zktest::Quote(upcaseFile));
  const std::vector<u8> upcase = ReadFile(upcaseFile);
  ASSERT_EQ(upcase.size(), 131072u);
  auto upper = [&](const std::string& s) {
    std::u16string w = Utf16(s);
    for (auto& c : w) c = static_cast<char16_t>(Get16(&upcase[2 * c]));
    return w;
  };
  std::map<std::string, std::string> original;
  for (const auto& r : d.records) original[AsListed(r.first)] = r.first;
  for (size_t i = 1; i < longNames.size(); ++i)
    EXPECT_LT(upper(original[longNames[i - 1].name]), upper(original[longNames[i].name]))
        << longNames[i].name;

  // ntfscp writes POSIX names only: no short names, and mode 4 lists them empty.
  EXPECT_TRUE(List(index, LIST_SHORT_NAMES, false, &rc).empty());
  EXPECT_EQ(rc, 0u);
  for (bool details : {false, true}) {
    const std::vector<Listed> withShort = List(index, LIST_WITH_SHORT_NAMES, details, &rc);
    EXPECT_EQ(rc, 0u);
    ASSERT_EQ(withShort.size(), longNames.size());
    for (size_t i = 0; i < withShort.size(); ++i) {
      EXPECT_EQ(withShort[i].name, longNames[i].name);
      EXPECT_EQ(withShort[i].shortName, "");
    }
  }
  // Any other mode lists every name, still without the system files.
  EXPECT_EQ(List(index, 0, false, &rc).size(), longNames.size());

  // With details, sizes and attributes come from the entries.
  const std::vector<Listed> detailed = List(index, LIST_LONG_NAMES, true, &rc);
  EXPECT_EQ(rc, 0u);
  std::map<std::string, size_t> position;
  for (size_t i = 0; i < d.names.size(); ++i) position[AsListed(d.names[i])] = i;
  for (const auto& l : detailed) {
    ASSERT_TRUE(position.count(l.name)) << l.name;
    EXPECT_EQ(l.size, position[l.name] % 5 * 100) << l.name;
    EXPECT_EQ(l.attributes & 0x10, 0u);
    EXPECT_EQ(l.shortName, l.name);
  }
  EXPECT_EQ(CloseIndex(&index), 0u);
  EXPECT_EQ(index, nullptr);
}

TEST(NtfsIndexRead, DosNamesOfTheSystemDirectoryShowInModesTwoAndFour) {
  if (!ToolsThere()) return;
  NtfsDisk disk;
  ASSERT_TRUE(disk.Make(""));
  const std::string part = disk.Cut();
  // ntfsls -a shows $Extend's files with their record numbers.
  std::map<std::string, u32> expected = ListWithRecords(part, "/$Extend", "-a -s");
  ASSERT_FALSE(expected.empty());
  ASSERT_TRUE(disk.Start());
  NTFS_FILESYSTEM* fs = disk.Open();
  ASSERT_NE(fs, nullptr);
  ASSERT_EQ(fs->Init(), 0u);
  NTFS_INDEX* index = Open(fs, kExtend);
  ASSERT_NE(index, nullptr);
  EXPECT_FALSE(index->large);
  ZKSTATUS rc = 1;
  for (u32 mode : {LIST_LONG_NAMES, LIST_SHORT_NAMES, LIST_WITH_SHORT_NAMES}) {
    const std::vector<Listed> l = List(index, mode, mode == LIST_WITH_SHORT_NAMES, &rc);
    EXPECT_EQ(rc, 0u);
    std::set<std::string> names;
    for (const auto& e : l) {
      names.insert(e.name);
      if (mode == LIST_WITH_SHORT_NAMES) {
        EXPECT_EQ(e.shortName, e.name);
      }
    }
    std::set<std::string> want;
    for (const auto& e : expected) want.insert(e.first);
    EXPECT_TRUE(names == want) << mode;
  }
  // A small index caches no block: the entry lies in the record.
  const u8* entry = nullptr;
  EXPECT_EQ(FindEntry(index, 6, u"$QUOTA", &entry), 0u);
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(Get32(entry), expected["$Quota"]);
  EXPECT_EQ(index->flags & 4, 0u);
  EXPECT_EQ(WriteCachedBlock(index), ZK_NEEDS_NONRESIDENT);
  EXPECT_EQ(SearchRootIndex(index, 6, u"$objid", &entry), 0u);
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(Get32(entry), expected["$ObjId"]);
  entry = nullptr;
  EXPECT_EQ(SearchRootIndex(index, 3, u"$Ob", &entry), 0u);
  EXPECT_EQ(entry, nullptr);
  EXPECT_EQ(CloseIndex(&index), 0u);

  // A record without the index.
  EXPECT_EQ(Open(fs, 0, &rc), nullptr);
  EXPECT_EQ(rc, ZK_NTFS_NOT_FOUND);
  EXPECT_EQ(CloseIndex(&index), 0u);
}

// A $FILE_NAME value of the record's own name changed to a DOS name.
std::vector<u8> DosNameValue(const std::vector<u8>& like, const std::u16string& name) {
  std::vector<u8> v(like.begin(), like.begin() + FN_NAME);
  v[FN_NAME_LENGTH] = static_cast<u8>(name.size());
  v[FN_NAMESPACE] = FN_DOS;
  for (char16_t c : name) {
    v.push_back(static_cast<u8>(c));
    v.push_back(static_cast<u8>(c >> 8));
  }
  return v;
}

TEST(NtfsIndexRead, ARecordWithTwoDosNamesListsTheLast) {
  if (!ToolsThere()) return;
  NtfsDisk disk;
  ASSERT_TRUE(disk.Make(""));
  std::string part = disk.Cut();
  const std::string src = disk.Dir().File("src");
  zktest::WriteFile(src, "x");
  const std::vector<std::string> files = {"first long name.txt", "second long name.txt"};
  for (const auto& f : files)
    zktest::RunOk("ntfscp -f " + zktest::Quote(part) + " " + zktest::Quote(src) + " " + zktest::Quote("/" + f));
  const u32 record = ListWithRecords(part, "/").at(files[0]);
  disk.Paste(part);
  ASSERT_TRUE(disk.Start());
  NTFS_FILESYSTEM* fs = disk.Open();
  ASSERT_NE(fs, nullptr);
  ASSERT_EQ(fs->Init(), 0u);
  u64 parent = 0;
  {
    // Two DOS names under the same directory: a damaged record, but one to list.
    NTFS_FRS frs;
    ASSERT_EQ(frs.Open(fs, record, FRS_MODE_IN_USE), 0u);
    u32 at = 0;
    ASSERT_EQ(FindAttrInRecord(frs.Base(), fs->RecordBytes(), ATTR_TYPE_FILE_NAME, ATTR_ANY_NAME, nullptr,
                               -1, 1, &at), 0u);
    const u8* a = frs.Base() + at;
    const std::vector<u8> own(a + Get16(a + ATTR_VALUE_OFFSET),
                              a + Get16(a + ATTR_VALUE_OFFSET) + Get32(a + ATTR_VALUE_LENGTH));
    parent = Get64(own.data() + FN_PARENT);
    for (const char16_t* dos : {u"FIRSTL~1.TXT", u"FIRSTL~2.TXT"}) {
      const std::vector<u8> v = DosNameValue(own, dos);
      u32 offset = 0;
      ASSERT_EQ(frs.InsertResidentAttr(ATTR_TYPE_FILE_NAME, 0, nullptr, static_cast<u32>(v.size()), v.data(),
                                       &offset), 0u);
    }
    ASSERT_EQ(frs.Close(), 0u);
  }
  std::u16string shortName;
  u64 size = 0;
  ASSERT_EQ(GetShortName(fs, record, parent, &shortName, &size), 0u);
  EXPECT_TRUE(shortName == u"FIRSTL~2.TXT");
  // Under another parent there is none.
  ASSERT_EQ(GetShortName(fs, record, 11, &shortName, &size), 0u);
  EXPECT_TRUE(shortName.empty());
  NTFS_INDEX* index = Open(fs, kRoot);
  ASSERT_NE(index, nullptr);
  ZKSTATUS rc = 1;
  for (bool details : {false, true}) {
    const std::vector<Listed> l = List(index, LIST_WITH_SHORT_NAMES, details, &rc);
    EXPECT_EQ(rc, 0u);
    std::map<std::string, std::string> shorts;
    for (const auto& e : l) shorts[e.name] = e.shortName;
    ASSERT_EQ(shorts.count(files[0]), 1u);
    EXPECT_EQ(shorts[files[0]], "FIRSTL~2.TXT");
    // The listing goes on past it: the next file has no DOS name.
    ASSERT_EQ(shorts.count(files[1]), 1u);
    EXPECT_EQ(shorts[files[1]], "");
  }
  EXPECT_EQ(CloseIndex(&index), 0u);
}

// The name in an entry's key.
std::u16string KeyName(const u8* e) {
  std::u16string n;
  for (u32 i = 0; i < e[IE_KEY + FN_NAME_LENGTH]; ++i) n.push_back(static_cast<char16_t>(Get16(e + IE_KEY + FN_NAME + 2 * i)));
  return n;
}

// Every entry with a key, in index order.
std::vector<std::vector<u8>> InOrder(NTFS_INDEX* index) {
  std::vector<std::vector<u8>> out;
  auto onEntry = [](NTFS_INDEX*, const u8* e, void* user) -> ZKSTATUS {
    if (!(Get16(e + IE_FLAGS) & IE_END))
      static_cast<std::vector<std::vector<u8>>*>(user)->emplace_back(e, e + Get16(e + IE_LENGTH));
    return 0;
  };
  EXPECT_EQ(ntfsBtreeWalk(index, onEntry, nullptr, &out), 0u);
  return out;
}

TEST(NtfsIndexRead, InsertPointsSuccessorsAndBlockWrites) {
  if (!ToolsThere()) return;
  IndexDisk d(200, 5);
  ASSERT_TRUE(d.ok);
  NTFS_FILESYSTEM* fs = d.Mount();
  ASSERT_NE(fs, nullptr);
  NTFS_INDEX* index = Open(fs, kRoot);
  ASSERT_NE(index, nullptr);
  ASSERT_TRUE(index->large);
  const std::vector<std::vector<u8>> order = InOrder(index);
  ASSERT_GT(order.size(), d.names.size());
  bool sawInner = false;
  for (size_t i = 0; i < order.size(); i += 7) {
    const std::u16string name = KeyName(order[i].data());
    const u8* e = nullptr;
    EXPECT_EQ(FindInsertPoint(index, static_cast<u32>(name.size()), name.data(), &e), ZK_FILE_EXISTS);
    // A name just above this one belongs in a leaf, before the next name when that
    // lies in the same leaf, else at the leaf's end.
    const std::u16string above = name + u"\x01";
    ASSERT_EQ(FindInsertPoint(index, static_cast<u32>(above.size()), above.data(), &e), 0u);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(Get16(e + IE_FLAGS) & IE_SUBNODE, 0u);
    if (!(Get16(e + IE_FLAGS) & IE_END) && i + 1 < order.size()) {
      EXPECT_TRUE(KeyName(e) == KeyName(order[i + 1].data())) << i;
    }
    // The successor is the next key in index order, whether it sits below or above.
    std::vector<u8> next;
    if (i + 1 < order.size()) {
      ASSERT_EQ(ntfsBtreeSuccessorKey(index, order[i].data(), &next), 0u) << i;
      EXPECT_TRUE(KeyName(next.data()) == KeyName(order[i + 1].data())) << i;
      EXPECT_EQ(Get16(&next[IE_FLAGS]) & IE_SUBNODE, 0u);
      EXPECT_EQ(Get16(&next[IE_LENGTH]), next.size());
      sawInner |= (Get16(order[i + 1].data() + IE_FLAGS) & IE_SUBNODE) != 0;
    }
  }
  // The greatest key has none; a key that is not there neither.
  std::vector<u8> next;
  EXPECT_EQ(ntfsBtreeSuccessorKey(index, order.back().data(), &next), ZK_FILE_NOT_FOUND);
  std::vector<u8> missing = order.front();
  Put16(&missing[IE_KEY + FN_NAME], u'#');
  EXPECT_EQ(ntfsBtreeSuccessorKey(index, missing.data(), &next), ZK_FILE_NOT_FOUND);
  // Every successor of an inner key's predecessor runs up the tree.
  for (size_t i = 0; i + 1 < order.size(); ++i) {
    if (!(Get16(order[i + 1].data() + IE_FLAGS) & IE_SUBNODE)) continue;
    ASSERT_EQ(ntfsBtreeSuccessorKey(index, order[i].data(), &next), 0u);
    EXPECT_TRUE(KeyName(next.data()) == KeyName(order[i + 1].data())) << i;
    sawInner = true;
  }
  EXPECT_TRUE(sawInner);

  // A block written back through WriteBlockAt, one entry's size changed.
  std::string inBlock;
  for (const auto& n : d.names) {
    // A plain name, as ntfsinfo prints it unchanged.
    if (std::any_of(n.begin(), n.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; })) continue;
    const std::u16string w = Utf16(n);
    const u8* e = nullptr;
    ASSERT_EQ(FindEntry(index, static_cast<u32>(w.size()), w.data(), &e), 0u);
    if (e && (index->flags & 4)) {
      inBlock = n;
      break;
    }
  }
  ASSERT_FALSE(inBlock.empty());
  const std::u16string w = Utf16(inBlock);
  const u8* e = nullptr;
  ASSERT_EQ(FindEntry(index, static_cast<u32>(w.size()), w.data(), &e), 0u);
  std::vector<u8> block(index->cachedBlock);
  const s64 vcn = index->cachedVcn;
  Put64(block.data() + (e - index->cachedBlock.data()) + IE_KEY + FN_DATA_SIZE, 424242);
  EXPECT_EQ(WriteBlockAt(index, static_cast<s64>(index->BlockCount() * index->blockSize / index->vcnBytes),
                         block.data()), ZK_BAD_INDEX_ENTRY);
  EXPECT_EQ(WriteBlockAt(index, -1, block.data()), ZK_BAD_INDEX_ENTRY);
  ASSERT_EQ(WriteBlockAt(index, vcn, block.data()), 0u);
  EXPECT_EQ(CloseIndex(&index), 0u);
  EXPECT_EQ(WriteBlockAt(index, vcn, block.data()), ZK_NOT_LOADED);
  d.disk.Stop();
  const std::string part = d.disk.Cut();
  EXPECT_EQ(EntryDataSize(part, kRoot, inBlock), 424242u) << inBlock;
  EXPECT_EQ(zktest::Run("ntfscat " + zktest::Quote(part) + " " + zktest::Quote("/" + inBlock) + " >/dev/null 2>&1").status, 0);
}

TEST(NtfsIndexRead, LookupsDescendOneBlockPerLevel) {
  if (!ToolsThere()) return;
  IndexDisk d(900, 2);
  ASSERT_TRUE(d.ok);
  NTFS_FILESYSTEM* fs = d.Mount();
  ASSERT_NE(fs, nullptr);
  NTFS_INDEX* index = Open(fs, kRoot);
  ASSERT_NE(index, nullptr);
  // Levels below the root: the longest chain of blocks with sub-nodes, plus one.
  u32 levels = 1;
  for (const auto& b : Blocks(index))
    if (b.hasSubnodes) levels = 2;
  u32 reads = 0;
  INDEX_READER inner = index->readAllocation;
  index->readAllocation = [&](u64 offset, u8* buffer, u32 length) {
    ++reads;
    return inner(offset, buffer, length);
  };
  u32 inBlocks = 0;
  for (const auto& r : d.records) {
    std::u16string name = Utf16(r.first);
    for (auto& c : name)
      if (c >= u'a' && c <= u'z') c = static_cast<char16_t>(c - 32);   // case does not matter
    reads = 0;
    const u8* entry = nullptr;
    ASSERT_EQ(FindEntry(index, static_cast<u32>(name.size()), name.data(), &entry), 0u) << r.first;
    ASSERT_NE(entry, nullptr) << r.first;
    EXPECT_EQ(Get32(entry), r.second) << r.first;
    EXPECT_LE(reads, levels + 0u) << r.first;
    if (index->flags & 4) ++inBlocks;
  }
  EXPECT_GT(inBlocks, d.records.size() / 2);
  const u8* entry = reinterpret_cast<const u8*>(1);
  EXPECT_EQ(FindEntry(index, 7, u"missing", &entry), 0u);
  EXPECT_EQ(entry, nullptr);
  // A name that is a prefix of a longer one is a different name.
  const std::u16string full = Utf16(d.names[3]);
  EXPECT_EQ(FindEntry(index, 12, full.data(), &entry), 0u);
  EXPECT_EQ(entry, nullptr);

  // The cached block goes back as it was: the tools still find every name in it.
  const std::u16string some = Utf16(d.names[100]);
  ASSERT_EQ(FindEntry(index, static_cast<u32>(some.size()), some.data(), &entry), 0u);
  ASSERT_TRUE(index->flags & 4);
  EXPECT_EQ(WriteCachedBlock(index), 0u);
  EXPECT_EQ(CloseIndex(&index), 0u);
  d.disk.Stop();
  const std::string part = d.disk.Cut();
  EXPECT_EQ(ListWithRecords(part, "/").size(), d.records.size());
  for (size_t i = 0; i < d.names.size(); i += 50)
    EXPECT_EQ(zktest::Run("ntfscat " + zktest::Quote(part) + " " + zktest::Quote("/" + d.names[i]) +
                          " | wc -c").output,
              std::to_string(i % 5 * 100) + "\n")
        << d.names[i];
}

// Names that differ only in case (POSIX names, as ntfscp writes them), spread over the
// blocks of a large index: each is found by its exact name, and a third spelling
// finds one of its pair.
TEST(NtfsIndexRead, CaseTwinsAreFoundByTheirExactNames) {
  if (!ToolsThere()) return;
  NtfsDisk disk;
  ASSERT_TRUE(disk.Make(""));
  std::vector<std::string> names;
  std::map<std::string, std::string> twinOf;
  for (const std::string& name : MakeNames(160, 5)) {
    std::string upper = name;
    for (char& c : upper)
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
    names.push_back(name);
    if (upper == name) continue;
    names.push_back(upper);
    twinOf[name] = upper;
  }
  const std::string part = disk.Cut();
  CopyIn(disk, part, names);
  const std::map<std::string, u32> records = ListWithRecords(part, "/");
  ASSERT_EQ(records.size(), names.size());
  disk.Paste(part);
  ASSERT_TRUE(disk.Start());
  NTFS_FILESYSTEM* fs = disk.Open();
  ASSERT_NE(fs, nullptr);
  ASSERT_EQ(fs->Init(), 0u);
  NTFS_INDEX* index = Open(fs, kRoot);
  ASSERT_NE(index, nullptr);
  bool large = false;
  for (const auto& b : Blocks(index))
    if (b.hasSubnodes) large = true;
  EXPECT_TRUE(large) << "the index should have blocks below blocks";
  for (const std::string& name : names) {
    const std::u16string wide = Utf16(name);
    const u8* entry = nullptr;
    ASSERT_EQ(FindEntry(index, static_cast<u32>(wide.size()), wide.data(), &entry), 0u) << name;
    ASSERT_NE(entry, nullptr) << name;
    EXPECT_EQ(Get32(entry), records.at(name)) << name;
  }
  for (const auto& pair : twinOf) {
    std::u16string lower = Utf16(pair.first);
    for (auto& c : lower)
      if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c + 32);
    if (lower == Utf16(pair.first)) continue;
    const u8* entry = nullptr;
    ASSERT_EQ(FindEntry(index, static_cast<u32>(lower.size()), lower.data(), &entry), 0u);
    ASSERT_NE(entry, nullptr) << pair.first;
    const u32 got = Get32(entry);
    EXPECT_TRUE(got == records.at(pair.first) || got == records.at(pair.second)) << pair.first;
  }
  EXPECT_EQ(CloseIndex(&index), 0u);
}

// Damage planted in a real index, and what every reader must then answer.
enum class Damage { EntryLengthZero, NameOutsideKey, SubnodeOutside, BlockAtItself,
                    BlockAtParent, RootEntryLengthZero };

class NtfsIndexHostile : public ::testing::TestWithParam<Damage> {};

TEST_P(NtfsIndexHostile, ReadersStopWith1526) {
  if (!ToolsThere()) return;
  IndexDisk d(600, 3);
  ASSERT_TRUE(d.ok);
  NTFS_FILESYSTEM* fs = d.Mount();
  ASSERT_NE(fs, nullptr);
  NTFS_INDEX* index = Open(fs, kRoot);
  ASSERT_NE(index, nullptr);
  const std::vector<BlockInfo> blocks = Blocks(index);
  const BlockInfo* parent = nullptr;
  const BlockInfo* leaf = nullptr;
  for (const auto& b : blocks) {
    if (b.hasSubnodes && !parent) parent = &b;
    if (!b.hasSubnodes && !leaf) leaf = &b;
  }
  ASSERT_NE(leaf, nullptr);
  ASSERT_NE(parent, nullptr);
  // Loads a block into the cache (through a lookup of its first name) to edit it.
  auto cache = [&](s64 vcn) -> u8* {
    const std::u16string name = FirstName(index, vcn);
    const u8* entry = nullptr;
    EXPECT_EQ(FindEntry(index, static_cast<u32>(name.size()), name.data(), &entry), 0u);
    EXPECT_EQ(index->cachedVcn, vcn);
    return index->cachedBlock.data() + 24;
  };
  switch (GetParam()) {
    case Damage::EntryLengthZero: {
      u8* h = cache(leaf->vcn);
      Put16(h + Get32(h) + IE_LENGTH, 0);
      break;
    }
    case Damage::NameOutsideKey: {
      u8* h = cache(leaf->vcn);
      h[Get32(h) + IE_KEY + FN_NAME_LENGTH] = 200;
      break;
    }
    case Damage::SubnodeOutside: {
      u8* h = cache(parent->vcn);
      u8* e = h + Get32(h);
      ASSERT_TRUE(Get16(e + IE_FLAGS) & IE_SUBNODE);
      Put64(e + Get16(e + IE_LENGTH) - 8, index->BlockCount() * index->blockSize / index->vcnBytes);
      break;
    }
    case Damage::BlockAtItself: {
      u8* h = cache(parent->vcn);
      u8* e = h + Get32(h);
      Put64(e + Get16(e + IE_LENGTH) - 8, static_cast<u64>(parent->vcn));
      break;
    }
    case Damage::BlockAtParent: {
      // The leaf's end entry takes a sub-node: the block that holds the leaf.
      s64 above = INDEX_NO_VCN;
      for (const auto& b : blocks) {
        if (!b.hasSubnodes) continue;
        NODE_BUFFER node;
        ASSERT_EQ(LoadNode(index, b.vcn, &node), 0u);
        for (u32 at = node.first;; at += Get16(node.Entry(at) + IE_LENGTH)) {
          const u8* e = node.Entry(at);
          if (EntrySubnode(e) == leaf->vcn) above = b.vcn;
          if (Get16(e + IE_FLAGS) & IE_END) break;
        }
      }
      ASSERT_NE(above, INDEX_NO_VCN);
      u8* h = cache(leaf->vcn);
      const u32 used = Get32(h + 4);
      ASSERT_LE(used + 8, Get32(h + 8));
      u8* end = h + used - 16;
      ASSERT_EQ(Get16(end + IE_FLAGS), IE_END);
      Put16(end + IE_LENGTH, 24);
      Put16(end + IE_FLAGS, IE_END | IE_SUBNODE);
      Put64(end + 16, static_cast<u64>(above));
      Put32(h + 4, used + 8);
      break;
    }
    case Damage::RootEntryLengthZero: {
      std::vector<u8> record;
      u32 at = 0;
      const u32 n = RootRecord(index, &record, &at);
      u8* v = record.data() + at;
      Put16(v + 16 + Get32(v + 16) + IE_LENGTH, 0);
      ASSERT_EQ(fs->WriteFrs(n, record.data()), 0u);
      break;
    }
  }
  if (GetParam() != Damage::RootEntryLengthZero) {
    ASSERT_EQ(WriteCachedBlock(index), 0u);
  }
  EXPECT_EQ(CloseIndex(&index), 0u);

  index = Open(fs, kRoot);
  ASSERT_NE(index, nullptr);
  ZKSTATUS rc = 0;
  List(index, LIST_LONG_NAMES, false, &rc);
  EXPECT_EQ(rc, ZK_BAD_INDEX_ENTRY);
  auto onEntry = [](NTFS_INDEX*, const u8*, void*) -> ZKSTATUS { return 0; };
  EXPECT_EQ(ntfsBtreeWalk(index, onEntry, nullptr, nullptr), ZK_BAD_INDEX_ENTRY);
  u32 refused = 0;
  for (const auto& n : d.names) {
    const std::u16string name = Utf16(n);
    const u8* entry = nullptr;
    rc = FindEntry(index, static_cast<u32>(name.size()), name.data(), &entry);
    EXPECT_TRUE(rc == 0 || rc == ZK_BAD_INDEX_ENTRY) << rc;
    if (rc) ++refused;
  }
  // Cycles are only met by lookups below them; every other damage is on some path.
  if (GetParam() != Damage::BlockAtParent) {
    EXPECT_GT(refused, 0u);
  }
  EXPECT_EQ(CloseIndex(&index), 0u);
}

INSTANTIATE_TEST_SUITE_P(Damages, NtfsIndexHostile,
                         ::testing::Values(Damage::EntryLengthZero, Damage::NameOutsideKey,
                                           Damage::SubnodeOutside, Damage::BlockAtItself,
                                           Damage::BlockAtParent, Damage::RootEntryLengthZero));

TEST(NtfsIndexRead, BlockSizesOutsideTheRangeAre1525) {
  if (!ToolsThere()) return;
  IndexDisk d(100, 4);
  ASSERT_TRUE(d.ok);
  NTFS_FILESYSTEM* fs = d.Mount();
  ASSERT_NE(fs, nullptr);
  NTFS_INDEX* index = Open(fs, kRoot);
  ASSERT_NE(index, nullptr);
  std::vector<u8> record;
  u32 at = 0;
  const u32 n = RootRecord(index, &record, &at);
  EXPECT_EQ(CloseIndex(&index), 0u);
  u8* v = record.data() + at;
  const u32 good = Get32(v + 8);
  for (u32 size : {0x80000000u, 0u, 1000u, 256u, 131072u, 2048u}) {
    Put32(v + 8, size);
    ASSERT_EQ(fs->WriteFrs(n, record.data()), 0u);
    ZKSTATUS rc = 0;
    EXPECT_EQ(Open(fs, kRoot, &rc), nullptr) << size;
    EXPECT_EQ(rc, ZK_INDEX_SIZE) << size;
  }
  Put32(v + 8, good);
  ASSERT_EQ(fs->WriteFrs(n, record.data()), 0u);
  index = Open(fs, kRoot);
  EXPECT_NE(index, nullptr);
  EXPECT_EQ(CloseIndex(&index), 0u);
}

}  // namespace
