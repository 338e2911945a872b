// The volume FAT: loaded, saved and checked over volumes that nwgen.py wrote, its
// chains and layout against the generator's reader.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "engine/core/ErrorList.h"
#include "engine/fsbase/UsageBitmap.h"
#include "fs/netware/NetWareVolume.h"
#include "fs/netware/NetWareVolumeDir.h"
#include "fs/netware/NetWareVolumeFat.h"
#include "fs/netware/VolumeSegment.h"
#include "nw_Volumes.h"

using namespace zktest;

namespace {

// Renders the findings as "code/severity(text) " in list order, for example "2005/96(900) ". The
// trailing space belongs to each item, so expected strings end with one and an empty list gives
// "". Text appears in brackets when the object carries any, and its first string is the one shown.
// The cast to char keeps plain ASCII intact.
std::string Codes(ERROR_LIST& list) {
  std::string found;
  for (u32 i = 0; i < list.GetCount(); ++i) {
    ERROR_OBJECT* r = nullptr;
    // A failed retrieval replaces the whole result, so it cannot pass for a shorter list of
    // findings.
    if (list.Retrieve(&r, i) != ZK_OK) return "retrieve failed";
    found += std::to_string(r->code) + "/" + std::to_string(r->severity);
    if (r->GetTextCount()) {
      found += "(";
      for (const char16_t* t = r->GetText(0); t && *t; ++t) found += static_cast<char>(*t);
      found += ")";
    }
    found += " ";
  }
  return found;
}

// The volume check's order: the first blocks marked, the directory, then the FAT.
std::string CheckVolume(NETWARE_VOLUME* v, ZKSTATUS* fatResult = nullptr, bool fatToo = true) {
  NETWARE_VOLUME_FAT* fat = nullptr;
  const ZKSTATUS rc = v->GetFat(&fat);
  if (rc != ZK_OK) return "fat " + std::to_string(rc);
  NETWARE_VOLUME_DIRECTORY* dir = nullptr;
  const ZKSTATUS drc = v->GetDirectory(&dir);
  if (drc != ZK_OK) {
    // The table was obtained before the directory failed, so this path has to give it back itself.
    v->ReleaseFat(&fat);
    return "dir " + std::to_string(drc);
  }
  USAGE_BITMAP map;
  // EXPECT rather than ASSERT: a fatal gtest assertion returns void and would not compile in a
  // function that returns a string.
  EXPECT_EQ(map.Create(v->blockCount, false), ZK_OK);
  // These heads are named by the volume itself, so they are marked here before the checks run. The
  // bound matters for damaged volumes: the map has blockCount bits, and a head such as 5000 on a
  // volume of 1100 blocks would lie outside it.
  for (u32 b : {v->firstPrimaryFat, v->firstMirrorFat, v->firstPrimaryDir, v->firstMirrorDir})
    if (b < v->blockCount) map.SetBit(b);
  ERROR_LIST list;
  // The directory goes first because it fills in the map that the FAT check then reads. A chain
  // head that nothing has claimed by then is a lost chain, as in the case with entry 900.
  const ZKSTATUS d = dir->Check(&list, &map, fat);
  const ZKSTATUS f = fatToo ? fat->Check(&list, &map) : ZK_OK;
  if (fatResult) *fatResult = f;
  v->ReleaseDirectory(&dir);
  v->ReleaseFat(&fat);
  // A failing directory check shows up as a "dir N " prefix, so a test that expects "" also proves
  // that its status was ZK_OK.
  return (d ? "dir " + std::to_string(d) + " " : "") + Codes(list);
}

// Follows Link from head and writes the blocks in the generator's list format, "[0, 1, 600]", so
// the result can be compared with a query's answer as text. The cap of 100 blocks ends a cyclic
// chain, and a link outside the table ends the string with "outside" instead of being followed.
std::string Chain(NETWARE_VOLUME_FAT* fat, u32 head) {
  std::string s = "[";
  for (u32 cur = head, n = 0; !NwNoNext(cur) && n < 100; ++n) {
    s += (n ? ", " : "") + std::to_string(cur);
    const NW_FAT_ENTRY* e = fat->At(cur);
    if (!e) return s + ", outside]";
    cur = e->Link;
  }
  return s + "]";
}

// Generated images together with an engine started on them. Declaration order counts: engine is
// built from images.disks(), so images must come first, and it is destroyed after the engine. If
// generation failed the engine gets an empty disk list, which is why tests assert images.ok()
// before started().
struct Opened {
  explicit Opened(const TempDir& dir, const std::string& vols, const std::string& faults = "")
      : images(dir, vols), engine(dir, images.ok() ? images.disks() : "", faults) {}
  NwVolumes images;
  NwEngine engine;
};

}  // namespace

TEST(NwVolumeFat, LoadsTheModelsTableAndChains) {
  TempDir dir;
  Opened o(dir, NwStandardVolumes());
  ASSERT_TRUE(o.images.ok());
  ASSERT_EQ(o.engine.started(), ZK_OK);
  for (const char* name : {"SYS", "V5"}) {
    SCOPED_TRACE(name);
    auto v = NwOpenVolume(name);
    ASSERT_TRUE(v);
    const std::string r = std::string("r[\"") + name + "\"]";
    EXPECT_EQ(std::to_string(v->segmentsAttached), o.images.Query(r + "[\"segs\"]"));
    NETWARE_VOLUME_FAT* fat = nullptr;
    ASSERT_EQ(v->GetFat(&fat), ZK_OK);
    EXPECT_EQ(std::to_string(fat->entryCount), o.images.Query(r + "[\"blocks\"]"));
    EXPECT_EQ(fat->fatBlocks, fat->BlocksForEntries(fat->entryCount));
    // CountUsed takes inclusive bounds, hence entryCount - 1.
    EXPECT_EQ(std::to_string(fat->CountUsed(0, fat->entryCount - 1)), o.images.Query(r + "[\"used\"]"));
    EXPECT_EQ(Chain(fat, v->firstPrimaryFat), o.images.Query(r + "[\"fat_chain\"]"));
    EXPECT_EQ(Chain(fat, v->firstMirrorFat), o.images.Query(r + "[\"mfat_chain\"]"));
    EXPECT_EQ(Chain(fat, v->firstPrimaryDir), o.images.Query(r + "[\"dir_chain\"]"));
    const int files = std::stoi(o.images.Query("len(" + r + "[\"files\"])"));
    for (int i = 0; i < files; ++i) {
      const std::string f = r + "[\"files\"][" + std::to_string(i) + "]";
      const std::string chain = o.images.Query(f + "[\"chain\"]");
      // A file without blocks has no first element to query for.
      if (chain == "[]") continue;
      const u32 head = static_cast<u32>(std::stoul(o.images.Query(f + "[\"chain\"][0]")));
      EXPECT_EQ(Chain(fat, head), chain);
      EXPECT_EQ(o.images.Query(f + "[\"ok\"]"), "true");
    }
    // Iteration over used entries visits exactly the used ones.
    u32 visited = 0;
    // filter and cursor are the iteration's state inside the table object, so both are set before
    // the first HasMore.
    fat->filter = NETWARE_VOLUME_FAT::kVisitUsed;
    fat->cursor = 0;
    while (fat->HasMore()) {
      const u32 b = fat->NextUsed();
      ASSERT_LT(b, fat->entryCount);
      // An entry counts as free when Value and Link are both 0; either one being non-zero makes it
      // used.
      EXPECT_TRUE(fat->entries[b].Link != 0 || fat->entries[b].Value != 0);
      ++visited;
    }
    EXPECT_EQ(std::to_string(visited), o.images.Query(r + "[\"used\"]"));
    v->ReleaseFat(&fat);
    // Releasing the sole reference drops the table the volume had cached, so the next GetFat loads
    // afresh.
    EXPECT_EQ(v->fat, nullptr);
  }
}

TEST(NwVolumeFat, TableBlocksFollowTheEntryCount) {
  TempDir dir;
  Opened o(dir, NwStandardVolumes());
  ASSERT_TRUE(o.images.ok());
  ASSERT_EQ(o.engine.started(), ZK_OK);
  auto v = NwOpenVolume("SYS");
  ASSERT_TRUE(v);
  // The second argument is the buffer size in bytes; 0 takes the size the volume's own table
  // needs. The sizes are known from construction, before Allocate or Load.
  NETWARE_VOLUME_FAT fat(v.get(), 0);
  // Entries per table block: 64 in a 512-byte sector at 8 bytes each, times 8 sectors per block,
  // gives 512.
  const u32 e = 64u << 3;
  EXPECT_EQ(fat.BlocksForEntries(0), 0u);
  EXPECT_EQ(fat.BlocksForEntries(e), 1u);
  EXPECT_EQ(fat.BlocksForEntries(e + 1), 2u);
  EXPECT_EQ(fat.BlocksForEntries(3 * e), 3u);
  // 4294967295 / 512 rounded up is 8388608, or 0x800000. Rounding up by adding 511 first in 32
  // bits would wrap and give 0.
  EXPECT_EQ(fat.BlocksForEntries(0xFFFFFFFFu), 0x800000u);
  EXPECT_EQ(fat.fatBlocks, 3u);   // 1100 blocks
  EXPECT_EQ(fat.bufferBytes, 3u * 4096);
  // A buffer too small for the table is refused.
  NETWARE_VOLUME_FAT small(v.get(), 4096);
  // Allocate accepts the 4096 bytes; the mismatch with the three blocks needed comes out in Load.
  ASSERT_EQ(small.Allocate(), ZK_OK);
  EXPECT_EQ(small.Load(), ZK_FAT_SIZE);
}

TEST(NwVolumeFat, CleanVolumesCheckClean) {
  TempDir dir;
  Opened o(dir, NwStandardVolumes());
  ASSERT_TRUE(o.images.ok());
  ASSERT_EQ(o.engine.started(), ZK_OK);
  // The images are hashed before the volumes are opened and again at the end, so a write made by
  // opening, checking or releasing would show.
  const std::string before = Sha256(o.images.a) + Sha256(o.images.b);
  for (const char* name : {"SYS", "V5"}) {
    SCOPED_TRACE(name);
    auto v = NwOpenVolume(name);
    ASSERT_TRUE(v);
    EXPECT_EQ(CheckVolume(v.get()), "");
    // Without a map only cross-links, bad links and sequence errors count.
    NETWARE_VOLUME_FAT* fat = nullptr;
    ASSERT_EQ(v->GetFat(&fat), ZK_OK);
    ERROR_LIST list;
    // A null map is allowed. The table is then checked without knowing which chains the directory
    // claims.
    EXPECT_EQ(fat->Check(&list, nullptr), ZK_OK);
    EXPECT_EQ(Codes(list), "");
    v->ReleaseFat(&fat);
  }
  EXPECT_EQ(Sha256(o.images.a) + Sha256(o.images.b), before);
}

TEST(NwVolumeFat, LayoutPositionsAreWhereTheTablesLie) {
  TempDir dir;
  Opened o(dir, NwStandardVolumes());
  ASSERT_TRUE(o.images.ok());
  ASSERT_EQ(o.engine.started(), ZK_OK);
  for (const char* name : {"SYS", "V5"}) {
    SCOPED_TRACE(name);
    auto v = NwOpenVolume(name);
    ASSERT_TRUE(v);
    NETWARE_VOLUME_FAT* fat = nullptr;
    ASSERT_EQ(v->GetFat(&fat), ZK_OK);
    const std::string r = std::string("r[\"") + name + "\"]";
    for (u32 copy = 0; copy < 2; ++copy) {
      std::vector<u32> seen;
      // The callback has no captures, so it converts to a plain function pointer and reaches the
      // vector through the context argument. The walk hands over the positions in order and
      // finishes with one call carrying NW_FAT_END.
      ASSERT_EQ(fat->WalkLayout(copy,
                                [](u32, u32 p, u32 index, void* c) -> ZKSTATUS {
                                  auto* s = static_cast<std::vector<u32>*>(c);
                                  // Checks that positions are numbered 0, 1, 2 and so on. A
                                  // non-zero return comes back as WalkLayout's result, so 99 fails
                                  // the assertion around the walk.
                                  if (p != NW_FAT_END && index != s->size()) return 99;
                                  s->push_back(p);
                                  return ZK_OK;
                                },
                                &seen),
                ZK_OK);
      ASSERT_FALSE(seen.empty());
      EXPECT_EQ(seen.back(), NW_FAT_END);
      // The end marker is taken off so that what remains can be compared with the chain the
      // generator recorded.
      seen.pop_back();
      std::string s = "[";
      for (size_t i = 0; i < seen.size(); ++i) s += (i ? ", " : "") + std::to_string(seen[i]);
      EXPECT_EQ(s + "]", o.images.Query(r + (copy ? "[\"mfat_chain\"]" : "[\"fat_chain\"]")));
      // An equal count here and the membership test below together show that IsLayoutPosition
      // accepts exactly the positions the walk gave. Either test alone would miss extra or missing
      // ones.
      u32 positions = 0;
      for (u32 b = 0; b < fat->entryCount; ++b) positions += fat->IsLayoutPosition(copy, b);
      EXPECT_EQ(positions, seen.size());
      for (u32 p : seen) EXPECT_TRUE(fat->IsLayoutPosition(copy, p)) << p;
      for (u32 p : seen) EXPECT_TRUE(fat->IsFatBlock(p)) << p;
    }
    // The count is for one copy, not for primary and mirror together.
    EXPECT_EQ(fat->CountLayoutPositions(), fat->fatBlocks);
    EXPECT_FALSE(fat->IsFatBlock(v->firstPrimaryDir));
    // The last segment taken with fewer blocks: its mirror group ends the layout.
    VOLUME_SEGMENT* last = v->firstSegment;
    while (last->nextInVolume) last = last->nextInVolume;
    const u32 g = 512u >> v->blockShift;
    // The segment length is in sectors; shifting it right by blockShift turns it into blocks.
    EXPECT_EQ(fat->LastLayoutPosition(last, last->FirstBlock(), last->GetLength() >> v->blockShift),
              std::stoul(o.images.Query(r + "[\"mfat_chain\"][-1]")));
    (void)g;
    // A working range keeps the walk inside it.
    fat->rangeLow = 1;
    fat->rangeHigh = fat->entryCount - 1;
    u32 inRange = 0;
    EXPECT_EQ(fat->WalkLayout(0, [](u32, u32 p, u32, void* c) -> ZKSTATUS {
      if (p != NW_FAT_END) ++*static_cast<u32*>(c);
      return ZK_OK;
    }, &inRange), ZK_OK);
    EXPECT_EQ(inRange, fat->fatBlocks - 1);
    v->ReleaseFat(&fat);
  }
}

// One patch per finding: its code, severity and text, and the check writes nothing.
TEST(NwVolumeFat, EachFindingHasItsCodeAndSeverity) {
  // sys is a JSON fragment for the generator that damages the SYS volume. A "fat" item gives
  // [Value, Link]: 22 as [1,4294967295] ends A.TXT's chain with 1 where its third block needs 2. A
  // "dirent" item gives an entry number, a byte offset and little-endian bytes: 136,19,0,0 is 136
  // + 19 * 256 = 5000, past the 1100 blocks, and 249,255,255,255 is -7.
  struct Case {
    const char* name;
    std::string sys;
    // False stops after the directory check, which keeps the FAT check's own findings out of the
    // expected string. The ZK_OK in fatResult then holds without that check having run.
    bool fatToo;
    const char* found;
    ZKSTATUS fatResult;
  } cases[] = {
      {"link past the volume", "\"fat\":{\"19\":[1,5000]}", true, "2002/64 ", ZK_OK},
      {"value out of sequence", "\"fat\":{\"22\":[1,4294967295]}", true, "2002/64 ", ZK_OK},
      {"lost chain", "\"fat\":{\"900\":[0,4294967295]}", true, "2005/96(900) ", ZK_OK},
      {"cross-link ends the check", "\"fat\":{\"20\":[1,22]}", true, "501/128 ", ZK_CROSS_LINKED},
      {"table blocks off the layout", "\"pfat_at\":[0,600,601]", true, "1465/64 1465/64 ", ZK_OK},
      {"mirror differs", "\"mfat\":{\"900\":[3,4]}", true, "2001/64 ", ZK_OK},
      {"chain back to its head", "\"fat\":{\"901\":[0,902],\"902\":[1,901]}", true,
       "2005/96(901) 2002/64 2002/64 ", ZK_OK},
      {"root flag", "\"dirent\":{\"0\":{\"4\":[0]}}", false, "1423/64 ", ZK_OK},
      {"list names a file", "\"dirent\":{\"0\":{\"120\":[2,0,0,0]}}", false, "1422/96 ", ZK_OK},
      {"list comes back on itself",
       "\"dirent\":{\"1\":{\"12\":[1,0,0,0],\"16\":[0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,"
       "0,0,0,0,0,0,0,0,0,0]}}",
       false, "1422/96 ", ZK_OK},
      {"seven heads", "\"dirent\":{\"1\":{\"44\":[0,0,0,0]}}", false, "1424/96 ", ZK_OK},
      {"list entry the root does not name", "\"dirent\":{\"0\":{\"120\":[0,0,0,0]}}", false,
       "1424/96 ", ZK_OK},
      {"special entry -7", "\"dirent\":{\"6\":{\"0\":[249,255,255,255]}}", false, "1425/96 ", ZK_OK},
      {"parent past the entries", "\"dirent\":{\"6\":{\"0\":[136,19,0,0]}}", false, "1425/96 ", ZK_OK},
      {"kind 9", "\"dirent\":{\"6\":{\"10\":[9]}}", false, "1425/96 ", ZK_OK},
      {"kind-1 head past the volume", "\"dirent\":{\"4\":{\"44\":[136,19,0,0]}}", false,
       "1425/96 ", ZK_OK},
      {"parent is a file", "\"dirent\":{\"2\":{\"0\":[5,0,0,0]}}", false, "1426/96 ", ZK_OK},
      {"file head inside a chain", "\"dirent\":{\"2\":{\"52\":[19,0,0,0]}}", false,
       "1476/96(A.TXT) ", ZK_OK},
      {"file head past the volume", "\"dirent\":{\"2\":{\"52\":[136,19,0,0]}}", false,
       "1476/96(A.TXT) 1425/96 ", ZK_OK},
      {"suballocation head on a free block", "\"dirent\":{\"1\":{\"16\":[232,3,0,0]}}", false,
       "1477/96 ", ZK_OK},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    Opened o(dir, NwStandardVolumes(c.sys));
    ASSERT_TRUE(o.images.ok());
    ASSERT_EQ(o.engine.started(), ZK_OK);
    const std::string before = Sha256(o.images.a) + Sha256(o.images.b);
    auto v = NwOpenVolume("SYS");
    ASSERT_TRUE(v);
    ZKSTATUS f = ZK_OK;
    // The strings are compared whole, so an extra finding or a different order fails the case too.
    // With the table at 0, 600, 601 and the layout at 0, 1, 600, the second and third blocks are
    // off, which gives 1465 twice.
    EXPECT_EQ(CheckVolume(v.get(), &f, c.fatToo), c.found);
    EXPECT_EQ(f, c.fatResult);
    // Closing the volume before the second hash means that writes made while closing would be
    // caught as well.
    v.reset();
    EXPECT_EQ(Sha256(o.images.a) + Sha256(o.images.b), before);
  }
}

// Tables and directories that cannot be loaded: each gives its code, quickly.
TEST(NwVolumeFat, LoadFailuresGiveTheirCodes) {
  // The sound table chain is 0, 1, 600 with values 0, 1, 2. Starting 0, 0 is accepted if the third
  // block carries 1, so the numbering may lag by one; after 0, 0 a third value of 2 or 5 is
  // refused. The 1100 blocks need three table blocks, so ending the chain at block 1 is too short.
  struct Case {
    const char* name;
    std::string sys;
    ZKSTATUS fat;
    // Compared when the table loaded. Rows that fail in GetFat hold 0 here, and the value is not
    // looked at.
    ZKSTATUS dir;
  } cases[] = {
      {"first two table blocks with value 0", "\"fat\":{\"1\":[0,600],\"600\":[1,4294967295]}", ZK_OK,
       ZK_OK},
      {"then a third with value 2", "\"fat\":{\"1\":[0,600]}", ZK_FAT_CHAIN, 0},
      {"then a third with value 5", "\"fat\":{\"1\":[0,600],\"600\":[5,4294967295]}", ZK_FAT_CHAIN, 0},
      {"table chain leaves the volume", "\"fat\":{\"1\":[1,5000]}", ZK_INVALID_FAT, 0},
      {"table chain too short", "\"fat\":{\"1\":[1,4294967295]}", ZK_INVALID_FAT, 0},
      {"table chain in a cycle", "\"fat\":{\"600\":[2,1]}", ZK_INVALID_FAT, 0},
      {"primary table past the volume", "\"entry\":{\"pfat\":5000}", ZK_BAD_PRIMARY_FAT, 0},
      {"mirror table past the volume", "\"entry\":{\"mfat\":5000}", ZK_BAD_MIRROR_FAT, 0},
      {"block count past the segments", "\"entry\":{\"blocks\":1101}", ZK_BAD_BLOCK_COUNT, 0},
      {"block shift 83", "\"entry\":{\"shift\":83}", ZK_BAD_SEGMENT_SHIFT, 0},
      {"block count 0xFFFFFFFF", "\"entry\":{\"blocks\":4294967295}", ZK_BAD_BLOCK_COUNT, 0},
      {"directory starts mid-chain", "\"entry\":{\"pdir\":3}", ZK_OK, ZK_BAD_PRIMARY_DIR},
      {"mirror directory past the volume", "\"entry\":{\"mdir\":5000}", ZK_OK, ZK_BAD_MIRROR_DIR},
      {"directory chain out of sequence", "\"fat\":{\"3\":[5,4294967295]}", ZK_OK, ZK_DIR_CHAIN},
      {"directory chains in a cycle", "\"fat\":{\"3\":[1,2],\"5\":[1,4]}", ZK_OK, ZK_DIR_CHAIN},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    Opened o(dir, NwStandardVolumes(c.sys));
    ASSERT_TRUE(o.images.ok());
    ASSERT_EQ(o.engine.started(), ZK_OK);
    const std::string before = Sha256(o.images.a) + Sha256(o.images.b);
    auto v = NwOpenVolume("SYS");
    ASSERT_TRUE(v);
    const auto t0 = std::chrono::steady_clock::now();
    NETWARE_VOLUME_FAT* fat = nullptr;
    EXPECT_EQ(v->GetFat(&fat), c.fat);
    // A failed GetFat must leave the pointer null; this branch relies on it.
    if (fat) {
      NETWARE_VOLUME_DIRECTORY* dir = nullptr;
      EXPECT_EQ(v->GetDirectory(&dir), c.dir);
      // Also reached when GetDirectory failed and dir is still null, so the release has to accept
      // a null pointer.
      v->ReleaseDirectory(&dir);
      v->ReleaseFat(&fat);
    }
    // Holds for failed loads as well as released ones: no half-loaded table or directory stays
    // cached in the volume.
    EXPECT_EQ(v->fat, nullptr);
    EXPECT_EQ(v->directory, nullptr);
    // Guards against walking a cycle or a block count of 0xFFFFFFFF at length before refusing it.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
    v.reset();
    EXPECT_EQ(Sha256(o.images.a) + Sha256(o.images.b), before);
  }
}

namespace {
// Image sectors of SYS's first primary and first mirror table blocks (blocks 0 and 64).
const std::string kPrimaryFat0 = std::to_string(NwBlockSector(160, 0, 8));
// With 8 sectors to a block, block 64 starts 512 sectors after block 0.
const std::string kMirrorFat0 = std::to_string(NwBlockSector(160, 64, 8));
}  // namespace

TEST(NwVolumeFat, SaveWritesBothCopiesAndFailsWhenThePrimaryFails) {
  struct Case {
    const char* name;
    std::string faults;
    bool saved;
    // What the generator's reader says about the two copies afterwards. With one copy unwritable
    // they differ, whether or not Save reported success.
    const char* agrees;
  } cases[] = {
      {"both copies", "", true, "true"},
      {"primary block unwritable", "write@0:" + kPrimaryFat0, false, "false"},
      {"mirror block unwritable", "write@0:" + kMirrorFat0, true, "false"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    Opened o(dir, NwStandardVolumes(), c.faults);
    ASSERT_TRUE(o.images.ok());
    ASSERT_EQ(o.engine.started(), ZK_OK);
    const std::string used = o.images.Query("r[\"SYS\"][\"used\"]");
    {
      // The inner scope closes the volume before the generator's reader looks at the images again.
      auto v = NwOpenVolume("SYS");
      ASSERT_TRUE(v);
      NETWARE_VOLUME_FAT* fat = nullptr;
      ASSERT_EQ(v->GetFat(&fat), ZK_OK);
      // Entry 300 lies in table block 0, entry 900 in block 1.
      fat->entries[300] = NW_FAT_ENTRY{0, NW_FAT_END};
      fat->entries[900] = NW_FAT_ENTRY{0, NW_FAT_END};
      // The result follows the primary copy: a failing mirror write still counts as saved, a
      // failing primary write does not, though the mirror is written all the same.
      EXPECT_EQ(fat->Save() == ZK_OK, c.saved);
      v->ReleaseFat(&fat);
      // A copy's first failed write ends that copy's save: the mirror holds both
      // changes unless its own write failed.
      NETWARE_VOLUME_FAT mirror(v.get(), 0);
      // copies selects what Load reads: 1 takes the mirror alone, 0 the primary alone. A separate
      // table object is used so that the contents come from disk and not from the volume's cached
      // table.
      mirror.copies = 1;
      ASSERT_EQ(mirror.Allocate(), ZK_OK);
      ASSERT_EQ(mirror.Load(), ZK_OK);
      // When the mirror's block 0 cannot be written its save ends there, so entry 900 in block 1
      // keeps its old 0 just as entry 300 does.
      const u32 want = c.faults.find(kMirrorFat0) != std::string::npos ? 0 : NW_FAT_END;
      EXPECT_EQ(mirror.entries[900].Link, want);
      EXPECT_EQ(mirror.entries[300].Link, want);
    }
    EXPECT_EQ(o.images.Query("r[\"SYS\"][\"mirror_agrees\"]"), c.agrees);
    // The two new entries raise the used count by 2. With the primary's block 0 unwritable neither
    // arrives there, because block 1 is no longer attempted.
    const int more = c.faults.find(kPrimaryFat0) != std::string::npos ? 0 : 2;
    EXPECT_EQ(o.images.Query("r[\"SYS\"][\"used\"]"), std::to_string(std::stoi(used) + more));
  }
}

TEST(NwVolumeFat, AnUnreadablePrimaryBlockIsReadFromTheMirror) {
  TempDir dir;
  Opened o(dir, NwStandardVolumes(), "read@0:" + kPrimaryFat0);
  ASSERT_TRUE(o.images.ok());
  ASSERT_EQ(o.engine.started(), ZK_OK);
  auto v = NwOpenVolume("SYS");
  ASSERT_TRUE(v);
  NETWARE_VOLUME_FAT* fat = nullptr;
  ASSERT_EQ(v->GetFat(&fat), ZK_OK);
  // The count equals the undamaged table's, so the block taken from the mirror was complete.
  EXPECT_EQ(std::to_string(fat->CountUsed(0, fat->entryCount - 1)), o.images.Query("r[\"SYS\"][\"used\"]"));
  // The primary copy alone cannot be had.
  NETWARE_VOLUME_FAT primary(v.get(), 0);
  primary.copies = 0;
  ASSERT_EQ(primary.Allocate(), ZK_OK);
  // Restricted to the primary, Load has no second copy to turn to and the read fault surfaces.
  EXPECT_NE(primary.Load(), ZK_OK);
  // The check's mirror comparison finds nothing: the copies agree.
  ERROR_LIST list;
  EXPECT_EQ(fat->CheckMirror(&list), ZK_OK);
  EXPECT_EQ(Codes(list), "");
  v->ReleaseFat(&fat);
}

TEST(NwVolumeFat, ChainWalksEndOnCyclesAndChangeNothing) {
  TempDir dir;
  // A.TXT's chain 16 -> 19 -> 22 turns back to 19.
  Opened o(dir, NwStandardVolumes("\"fat\":{\"22\":[2,19]}"));
  ASSERT_TRUE(o.images.ok());
  ASSERT_EQ(o.engine.started(), ZK_OK);
  auto v = NwOpenVolume("SYS");
  ASSERT_TRUE(v);
  NETWARE_VOLUME_FAT* fat = nullptr;
  ASSERT_EQ(v->GetFat(&fat), ZK_OK);
  // A copy of the loaded entries, against which the failed walks are compared below.
  std::vector<NW_FAT_ENTRY> before(fat->entries, fat->entries + fat->entryCount);
  const auto t0 = std::chrono::steady_clock::now();
  // FreeChain must find the cycle before it clears anything. Freeing along the way would leave 16,
  // 19 and 22 cleared although the call fails.
  EXPECT_EQ(fat->FreeChain(16), ZK_INVALID_FAT);
  EXPECT_EQ(fat->FreeChain(5000), ZK_INVALID_FAT);
  USAGE_BITMAP map;
  ASSERT_EQ(map.Create(fat->entryCount, false), ZK_OK);
  // MarkChain keeps to the same rule: a cycle and a head of 5000, outside the table, both give
  // ZK_INVALID_FAT.
  EXPECT_EQ(v->MarkChain(&map, 16, nullptr), ZK_INVALID_FAT);
  EXPECT_EQ(v->MarkChain(&map, 5000, nullptr), ZK_INVALID_FAT);
  EXPECT_FALSE(fat->IsFatBlock(19));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
  EXPECT_TRUE(std::equal(before.begin(), before.end(), fat->entries,
                         [](const NW_FAT_ENTRY& a, const NW_FAT_ENTRY& b) {
                           return a.Value == b.Value && a.Link == b.Link;
                         }));
  // A sound chain is freed inside the working range only.
  fat->rangeLow = 17;
  ASSERT_EQ(fat->FreeChain(17), ZK_OK);   // B: 17 -> 20
  EXPECT_EQ(fat->entries[17].Link, 0u);
  EXPECT_EQ(fat->entries[20].Link, 0u);
  // With rangeLow still 17 the range is now empty. Freeing chain 6 still succeeds, but its entry
  // keeps its end marker.
  fat->rangeHigh = 5;
  ASSERT_EQ(fat->FreeChain(6), ZK_OK);    // a root chain, outside the range
  EXPECT_EQ(fat->entries[6].Link, NW_FAT_END);
  v->ReleaseFat(&fat);
}

TEST(NwVolumeFat, TableBlocksAreMarkedInTheMap) {
  TempDir dir;
  Opened o(dir, NwStandardVolumes());
  ASSERT_TRUE(o.images.ok());
  ASSERT_EQ(o.engine.started(), ZK_OK);
  auto v = NwOpenVolume("SYS");
  ASSERT_TRUE(v);
  NETWARE_VOLUME_FAT* fat = nullptr;
  ASSERT_EQ(v->GetFat(&fat), ZK_OK);
  USAGE_BITMAP map;
  ASSERT_EQ(map.Create(fat->entryCount, false), ZK_OK);
  ASSERT_EQ(fat->MarkFatBlocks(&map, nullptr), ZK_OK);
  std::string set = "[";
  // The loop ends when GetNextSet returns something not below entryCount, which is what it must
  // give once no set bit is left.
  for (u32 b = map.GetNextSet(0), n = 0; b < fat->entryCount; b = map.GetNextSet(b + 1), ++n)
    set += (n ? ", " : "") + std::to_string(b);
  EXPECT_EQ(set + "]", o.images.Query("sorted(r[\"SYS\"][\"fat_chain\"] + r[\"SYS\"][\"mfat_chain\"])"));
  NETWARE_VOLUME_FAT copy(v.get(), 0);
  ASSERT_EQ(copy.Allocate(), ZK_OK);
  // Copying fewer entries than the source has also shrinks the copy: entryCount becomes 700 and
  // the range's upper end 699.
  copy.CopyEntries(fat, 700);
  EXPECT_EQ(copy.entryCount, 700u);
  EXPECT_EQ(copy.rangeHigh, 699u);
  EXPECT_EQ(copy.CountUsed(0, 699), fat->CountUsed(0, 699));
  v->ReleaseFat(&fat);
}

namespace {
// SYS's table loaded into a buffer with room for `blocks` table blocks.
struct Table {
  Table(NETWARE_VOLUME* v, u32 blocks) : fat(v, blocks * 4096) {
    ok = fat.Allocate() == ZK_OK && fat.Load() == ZK_OK;
  }
  std::vector<NW_FAT_ENTRY> Copy() const { return {fat.entries, fat.entries + fat.entryCount}; }
  NETWARE_VOLUME_FAT fat;
  bool ok;
};
bool Same(const NW_FAT_ENTRY& a, const NW_FAT_ENTRY& b) { return a.Value == b.Value && a.Link == b.Link; }
}  // namespace

TEST(NwVolumeFat, InsertAndRemoveBlocksRenumberHeadsAndLinks) {
  TempDir dir;
  Opened o(dir, NwStandardVolumes());
  ASSERT_TRUE(o.images.ok());
  ASSERT_EQ(o.engine.started(), ZK_OK);
  auto v = NwOpenVolume("SYS");
  ASSERT_TRUE(v);
  Table t(v.get(), 4);
  ASSERT_TRUE(t.ok);
  const std::vector<NW_FAT_ENTRY> before = t.Copy();
  const u32 p = 19, n = 8, count = t.fat.entryCount;
  // Both are indexed by a block's number before the move and have room for the table's larger
  // size. renumber holds the new number and moved tells where it applies.
  std::vector<u32> renumber(count + n, 0);
  USAGE_BITMAP moved;
  ASSERT_EQ(moved.Create(count + n, false), ZK_OK);
  ASSERT_EQ(t.fat.InsertBlocks(renumber.data(), &moved, p, n), ZK_OK);
  EXPECT_EQ(t.fat.entryCount, count + n);
  EXPECT_EQ(t.fat.rangeHigh, count + n - 1);
  for (u32 i = 0; i < count; ++i) {
    const NW_FAT_ENTRY& was = before[i];
    // Blocks below the insertion point keep their place; those from p on sit n higher.
    const NW_FAT_ENTRY& now = t.fat.entries[i < p ? i : i + n];
    SCOPED_TRACE(i);
    // NW_FAT_END is numerically above p, so adding n to it like an ordinary link would destroy the
    // end of a chain.
    if (was.Link == NW_FAT_END || (was.Link == 0 && was.Value == 0)) {
      EXPECT_TRUE(Same(was, now));   // ends and free entries unchanged
    } else {
      EXPECT_EQ(now.Value, was.Value);
      EXPECT_EQ(now.Link, was.Link >= p ? was.Link + n : was.Link);
    }
    // Heads are what the directory refers to, so they alone are reported for renumbering there;
    // links inside chains are adjusted in the table itself.
    const bool head = was.Value == 0 && was.Link != 0;
    EXPECT_EQ(moved.IsSet(i), head && i >= p);
    if (head && i >= p) {
      EXPECT_EQ(renumber[i], i + n);
    }
  }
  for (u32 i = p; i < p + n; ++i) EXPECT_TRUE(Same(t.fat.entries[i], NW_FAT_ENTRY{0, 0}));
  // A.TXT's chain 16 -> 19 -> 22 now runs 16 -> 27 -> 30.
  EXPECT_EQ(t.fat.entries[16].Link, 27u);
  EXPECT_EQ(t.fat.entries[27].Link, 30u);
  // No room for more than the buffer holds.
  EXPECT_EQ(t.fat.InsertBlocks(renumber.data(), &moved, 0, 4 * 512), ZK_FAT_SIZE);
  // Removing the blocks again gives the table back.
  std::vector<u32> back(count + n, 0);
  USAGE_BITMAP moved2;
  ASSERT_EQ(moved2.Create(count + n, false), ZK_OK);
  ASSERT_EQ(t.fat.RemoveBlocks(back.data(), &moved2, p, n), ZK_OK);
  ASSERT_EQ(t.fat.entryCount, count);
  EXPECT_TRUE(std::equal(before.begin(), before.end(), t.fat.entries, Same));
  // back is indexed by the numbers in force before the removal, so a head now at 27 or above maps
  // to its number less 8.
  for (u32 i = p + n; i < count + n; ++i)
    if (moved2.IsSet(i)) {
      EXPECT_EQ(back[i], i - n);
    }
  EXPECT_EQ(moved2.GetTotalSetCount(), moved.GetTotalSetCount());
}

TEST(NwVolumeFat, ExtendAndSortTableChains) {
  TempDir dir;
  Opened o(dir, NwStandardVolumes());
  ASSERT_TRUE(o.images.ok());
  ASSERT_EQ(o.engine.started(), ZK_OK);
  auto v = NwOpenVolume("SYS");
  ASSERT_TRUE(v);
  Table t(v.get(), 8);
  ASSERT_TRUE(t.ok);
  std::vector<u32> renumber(4000, 0);
  USAGE_BITMAP moved;
  ASSERT_EQ(moved.Create(4000, false), ZK_OK);
  // Grown to 3100 blocks the table needs 7 blocks a copy.
  ASSERT_EQ(t.fat.InsertBlocks(renumber.data(), &moved, t.fat.entryCount, 2000), ZK_OK);
  ASSERT_EQ(t.fat.fatBlocks, 7u);
  const std::vector<NW_FAT_ENTRY> grown = t.Copy();
  // The primary is extended first; the mirror then fits into the gaps it left, as the checks below
  // require.
  ASSERT_EQ(t.fat.ExtendFatChain(v->firstPrimaryFat, 0), ZK_OK);
  ASSERT_EQ(t.fat.ExtendFatChain(v->firstMirrorFat, 1), ZK_OK);
  std::vector<u32> added[2];
  for (u32 copy = 0; copy < 2; ++copy) {
    u32 k = 0;
    u32 cur = copy ? v->firstMirrorFat : v->firstPrimaryFat;
    for (; !NwNoNext(cur) && k < 20; cur = t.fat.entries[cur].Link, ++k) {
      EXPECT_EQ(t.fat.entries[cur].Value, k);
      // The first three blocks are the loaded chain, so those from index 3 on are the ones
      // ExtendFatChain added.
      if (k >= 3) added[copy].push_back(cur);
    }
    EXPECT_EQ(k, 7u);
    EXPECT_EQ(cur, NW_FAT_END);
  }
  ASSERT_EQ(added[0].size(), 4u);
  // Neighbouring additions must lie at least two apart, or the mirror would find no block between
  // them.
  for (size_t i = 1; i < added[0].size(); ++i) EXPECT_GT(added[0][i], added[0][i - 1] + 1);
  // The new blocks are looked up in the copy taken before extending, since their present entries
  // already hold chain links.
  for (u32 b : added[0]) EXPECT_TRUE(Same(grown[b], NW_FAT_ENTRY{0, 0})) << b;
  // The mirror takes the blocks the primary left between.
  EXPECT_EQ(added[1][0], added[0][0] + 1);
  // Sorted, the chains stay in ascending order within the forward-reference rule.
  u32 first = v->firstPrimaryFat;
  ASSERT_EQ(t.fat.SortFatChain(&first), ZK_OK);
  // The chain already began at its lowest block, so the head does not change.
  EXPECT_EQ(first, 0u);
  // No room left in the range: 511.
  Table u(v.get(), 8);
  ASSERT_TRUE(u.ok);
  ASSERT_EQ(u.fat.InsertBlocks(renumber.data(), &moved, u.fat.entryCount, 2000), ZK_OK);
  // The table has free blocks further up, but the extension may not look beyond the working range.
  u.fat.rangeHigh = 24;
  EXPECT_EQ(u.fat.ExtendFatChain(v->firstPrimaryFat, 0), ZK_NO_ROOM);
}

TEST(NwVolumeFat, SortRefusesAForwardReference) {
  TempDir dir;
  Opened o(dir, NwStandardVolumes());
  ASSERT_TRUE(o.images.ok());
  ASSERT_EQ(o.engine.started(), ZK_OK);
  auto v = NwOpenVolume("SYS");
  ASSERT_TRUE(v);
  Table t(v.get(), 3);
  ASSERT_TRUE(t.ok);
  // Entries 1050 and 1060 both lie in the third table block (1050 / 512 = 2), beyond the two
  // blocks this chain has. SortFatChain must refuse and leave both the entries and the head alone.
  t.fat.entries[1060] = NW_FAT_ENTRY{0, 1050};
  t.fat.entries[1050] = NW_FAT_ENTRY{1, NW_FAT_END};
  const std::vector<NW_FAT_ENTRY> before = t.Copy();
  u32 first = 1060;
  EXPECT_EQ(t.fat.SortFatChain(&first), ZK_FAT_FORWARD);
  EXPECT_EQ(first, 1060u);
  EXPECT_TRUE(std::equal(before.begin(), before.end(), t.fat.entries, Same));
  // Entry 30 lies in table block 0 and entry 700 in block 1, so the sorted order 30, 700 is
  // allowed. Values are rewritten to match the new order and first moves to 30.
  t.fat.entries[700] = NW_FAT_ENTRY{0, 30};
  t.fat.entries[30] = NW_FAT_ENTRY{1, NW_FAT_END};
  first = 700;
  ASSERT_EQ(t.fat.SortFatChain(&first), ZK_OK);
  EXPECT_EQ(first, 30u);
  EXPECT_TRUE(Same(t.fat.entries[30], NW_FAT_ENTRY{0, 700}));
  EXPECT_TRUE(Same(t.fat.entries[700], NW_FAT_ENTRY{1, NW_FAT_END}));
}

TEST(NwVolumeFat, ChainEdgesCutsAndTrims) {
  TempDir dir;
  Opened o(dir, NwStandardVolumes());
  ASSERT_TRUE(o.images.ok());
  ASSERT_EQ(o.engine.started(), ZK_OK);
  auto v = NwOpenVolume("SYS");
  ASSERT_TRUE(v);
  Table t(v.get(), 3);
  ASSERT_TRUE(t.ok);
  struct Edge {
    u32 low, high, before, after;
  } edges[] = {{600, 1099, 1, NW_FAT_END}, {1, 1, 0, 600}, {0, 599, 0, 600}, {2, 500, 1, NW_FAT_END}};
  for (const Edge& e : edges) {
    t.fat.rangeLow = e.low;
    t.fat.rangeHigh = e.high;
    u32 before = 0, after = 0;
    ASSERT_EQ(t.fat.FindFatChainEdges(0, &before, &after), ZK_OK);
    EXPECT_EQ(before, e.before) << e.low;
    EXPECT_EQ(after, e.after) << e.low;
  }
  t.fat.rangeLow = 0;
  t.fat.rangeHigh = t.fat.entryCount - 1;
  const std::vector<NW_FAT_ENTRY> loaded = t.Copy();
  // Cut with renumbering: 0 -> 600, values 0 and 1.
  u32 first = 0;
  // The limits 1, 1 are inclusive. Block 1 is freed, 0 links straight to 600, and the last
  // argument has 600 renumbered from 2 to 1.
  ASSERT_EQ(t.fat.CutFatChain(&first, 1, 1, true), ZK_OK);
  EXPECT_EQ(first, 0u);
  EXPECT_EQ(Chain(&t.fat, 0), "[0, 600]");
  EXPECT_EQ(t.fat.entries[600].Value, 1u);
  EXPECT_TRUE(Same(t.fat.entries[1], NW_FAT_ENTRY{0, 0}));
  // Cutting the first block moves the first on; without renumbering the values stay.
  std::copy(loaded.begin(), loaded.end(), t.fat.entries);
  ASSERT_EQ(t.fat.CutFatChain(&first, 0, 0, false), ZK_OK);
  EXPECT_EQ(first, 1u);
  EXPECT_EQ(t.fat.entries[600].Value, 2u);
  // Trim: a third block inside the first segment is one more than its layout holds.
  std::copy(loaded.begin(), loaded.end(), t.fat.entries);
  // Builds 0, 1, 30, 600 with values 0 to 3. The range 0 to 599 has two layout positions for the
  // primary, so block 30 is surplus and 600 goes back to value 2.
  t.fat.entries[1].Link = 30;
  t.fat.entries[30] = NW_FAT_ENTRY{2, 600};
  t.fat.entries[600].Value = 3;
  t.fat.rangeLow = 0;
  t.fat.rangeHigh = 599;
  ASSERT_EQ(t.fat.TrimFatChains(), ZK_OK);
  EXPECT_EQ(Chain(&t.fat, 0), "[0, 1, 600]");
  EXPECT_EQ(t.fat.entries[600].Value, 2u);
  EXPECT_TRUE(Same(t.fat.entries[30], NW_FAT_ENTRY{0, 0}));
  // The mirror chain has no surplus block in the range and must come through unchanged.
  EXPECT_EQ(Chain(&t.fat, 64), "[64, 65, 664]");
  EXPECT_EQ(t.fat.entries[664].Value, 2u);
}

TEST(NwVolumeFat, EvacuationAndRelocationPlans) {
  TempDir dir;
  Opened o(dir, NwStandardVolumes());
  ASSERT_TRUE(o.images.ok());
  ASSERT_EQ(o.engine.started(), ZK_OK);
  auto v = NwOpenVolume("SYS");
  ASSERT_TRUE(v);
  Table t(v.get(), 3);
  ASSERT_TRUE(t.ok);
  const std::vector<NW_FAT_ENTRY> loaded = t.Copy();
  std::vector<u32> renumber(t.fat.entryCount, 0);
  // The limits are the wrong way round, which is an error and not a plan with nothing to do.
  EXPECT_EQ(t.fat.PlanRangeEvacuation(renumber.data(), 22, 16), ZK_EMPTY_RANGE);
  const u32 used = t.fat.CountUsed(0, t.fat.entryCount - 1);
  ASSERT_EQ(t.fat.PlanRangeEvacuation(renumber.data(), 16, 22), ZK_OK);
  for (u32 i = 16; i <= 22; ++i) {
    // The seven blocks 16 to 22 get the first free ones after them, 23 to 29, in the same order.
    EXPECT_EQ(renumber[i], 23 + (i - 16));
    EXPECT_EQ(t.fat.entries[renumber[i]].Link, NW_FAT_RESERVED);
  }
  // Reserved targets are not counted as used, so planning leaves the count unchanged;
  // ReleaseReserved then turns them back into free entries.
  EXPECT_EQ(t.fat.CountUsed(0, t.fat.entryCount - 1), used);
  t.fat.ReleaseReserved(0, t.fat.entryCount - 1);
  EXPECT_TRUE(std::equal(loaded.begin(), loaded.end(), t.fat.entries, Same));
  // Two free blocks outside cannot take seven.
  t.fat.rangeLow = 16;
  t.fat.rangeHigh = 24;
  EXPECT_EQ(t.fat.PlanRangeEvacuation(renumber.data(), 16, 22), ZK_NO_ROOM);
  // The tables lie on their positions: nothing to plan.
  t.fat.rangeLow = 0;
  t.fat.rangeHigh = 599;
  // Clears the numbers left by the evacuation plans, because 0 in renumber means that a block
  // stays where it is.
  std::fill(renumber.begin(), renumber.end(), 0);
  ASSERT_EQ(t.fat.PlanLayoutRelocation(renumber.data(), 0, 0), ZK_OK);
  EXPECT_EQ(std::count(renumber.begin(), renumber.end(), 0u), static_cast<long>(renumber.size()));
}

TEST(NwVolumeFat, RelocationPlanClearsTheLayoutPositions) {
  TempDir dir;
  // The primary table at 0, 600 and 601: position 1 holds the directory.
  Opened o(dir, NwStandardVolumes("\"pfat_at\":[0,600,601]"));
  ASSERT_TRUE(o.images.ok());
  ASSERT_EQ(o.engine.started(), ZK_OK);
  auto v = NwOpenVolume("SYS");
  ASSERT_TRUE(v);
  Table t(v.get(), 3);
  ASSERT_TRUE(t.ok);
  ASSERT_EQ(v->firstPrimaryDir, 1u);
  std::vector<u32> renumber(t.fat.entryCount, 0);
  t.fat.rangeLow = 0;
  t.fat.rangeHigh = 599;
  ASSERT_EQ(t.fat.PlanLayoutRelocation(renumber.data(), 0, 0), ZK_OK);
  // Block 1 is a layout position held by the directory, so the plan must send that block
  // elsewhere. Blocks 0, 64 and 65 already belong to the table copies and stay.
  const u32 to = renumber[1];
  ASSERT_NE(to, 0u);
  // The target is looked up in a freshly loaded table, since in t.fat the plan has already marked
  // it as reserved.
  EXPECT_TRUE(Same(std::vector<NW_FAT_ENTRY>(Table(v.get(), 3).Copy())[to], NW_FAT_ENTRY{0, 0}));
  EXPECT_EQ(t.fat.entries[to].Link, NW_FAT_RESERVED);
  // A target that was itself a layout position of either copy would have to be cleared again.
  EXPECT_FALSE(t.fat.IsLayoutPosition(0, to));
  EXPECT_FALSE(t.fat.IsLayoutPosition(1, to));
  for (u32 i = 0; i < renumber.size(); ++i)
    if (i != 1) {
      EXPECT_EQ(renumber[i], 0u) << i;
    }
}

// A mirror pair: the second partition repeats every volume write of the first.
// The volume is opened once, its table loads and checks clean, and either
// partition read alone shows the same volume.
TEST(NwVolumeFat, AMirrorPairHoldsTheVolumeTwice) {
  TempDir dir;
  const std::string a = dir.File("a.img"), b = dir.File("b.img");
  const std::string table =
      "label: dos\n" + std::to_string(kNwStart) + "," + std::to_string(kNwSects) + ",65\n";
  for (const std::string& image : {a, b}) {
    ASSERT_TRUE(MakeImage(image, 8u << 20, table));
    ASSERT_TRUE(MarkPreferenceSector(image));
  }
  // Describes a partition for the generator. Both carry the same list of two mirror ids and differ
  // in their own id; copy_of 0 makes the second repeat the first part's writes.
  auto part = [](const std::string& image, int id, const std::string& more) {
    return "{\"image\":\"" + image + "\",\"start\":" + std::to_string(kNwStart) + ",\"sects\":" +
           std::to_string(kNwSects) + ",\"id\":" + std::to_string(id) + ",\"area\":" +
           std::to_string(kNwArea) + ",\"mirror\":[4369,8738]" + more + "}";
  };
  const std::string parts = "[" + part(a, 4369, "") + "," + part(b, 8738, ",\"copy_of\":0") + "]";
  ASSERT_TRUE(NwMakeVolumes("{\"parts\":" + parts +
                            ",\"vols\":[{\"name\":\"M\",\"shift\":5,\"segs\":[[0,160,6400]],"
                            "\"files\":[{\"name\":\"F\",\"blocks\":5},{\"name\":\"G\",\"kind\":1,\"blocks\":2}]}]}"));
  const std::string one = NwVolumeQuery("[" + part(a, 4369, "") + "]", "r");
  // Equal answers alone could also come from two failed reads; the file query that follows rules
  // that out for the first partition.
  EXPECT_EQ(NwVolumeQuery("[" + part(b, 8738, "") + "]", "r"), one);
  EXPECT_EQ(NwVolumeQuery("[" + part(a, 4369, "") + "]", "all(f[\"ok\"] for f in r[\"M\"][\"files\"])"), "true");
  NwEngine engine(dir, a + ":" + b);
  ASSERT_EQ(engine.started(), ZK_OK);
  auto v = NwOpenVolume("M");
  ASSERT_TRUE(v);
  // Two partitions hold the segment, but it must be attached once; counting the copy as a second
  // segment would give 2.
  EXPECT_EQ(v->segmentsAttached, 1u);
  EXPECT_EQ(CheckVolume(v.get()), "");
  NETWARE_VOLUME_FAT* fat = nullptr;
  // The engine sees both disks, while the expected count comes from the second partition read
  // alone.
  ASSERT_EQ(v->GetFat(&fat), ZK_OK);
  EXPECT_EQ(std::to_string(fat->CountUsed(0, fat->entryCount - 1)),
            NwVolumeQuery("[" + part(b, 8738, "") + "]", "r[\"M\"][\"used\"]"));
  v->ReleaseFat(&fat);
}
