// The volume directory over volumes that nwgen.py wrote: windows, iteration, the
// suballocation list, marking, renumbering and purging, against the reader.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "engine/core/ErrorList.h"
#include "engine/fsbase/UsageBitmap.h"
#include "fs/netware/NetWareArea.h"
#include "fs/netware/NetWareVolume.h"
#include "fs/netware/NetWareVolumeDir.h"
#include "fs/netware/NetWareVolumeFat.h"
#include "nw_Volumes.h"

using namespace zktest;

namespace {

// The order of the members matters: the engine is built from the image paths and must be destroyed
// before the images. If the images could not be made, the engine gets an empty disk string, so
// tests check images.ok() first.
struct Opened {
  explicit Opened(const TempDir& dir, const std::string& vols, const std::string& faults = "")
      : images(dir, vols), engine(dir, images.ok() ? images.disks() : "", faults) {}
  NwVolumes images;
  NwEngine engine;
};

// Budgets for the directory window; the default is put back at the end.
u32 g_budget = 0;
ZKSTATUS TestBudget(u32* budget) {
  *budget = g_budget;
  return ZK_OK;
}
// Swaps the budget function for the lifetime of the object. The budget is a global because the
// hook is a plain function pointer and carries no state of its own. The seam must be alive when
// GetDirectory runs, as that is where the window is sized.
struct BudgetSeam {
  explicit BudgetSeam(u32 bytes) {
    g_budget = bytes;
    saved = g_NwDirectoryBudget;
    g_NwDirectoryBudget = TestBudget;
  }
  ~BudgetSeam() { g_NwDirectoryBudget = saved; }
  ZKSTATUS (*saved)(u32*);
};

// Walks the directory through its own cursor and prints name@index. Filter 1 gives files, 2
// directories and 3 both. The filter stays set on the directory afterwards, which matters to
// PurgeDeleted.
std::string Names(NETWARE_VOLUME_DIRECTORY* dir, u32 filter) {
  dir->filter = filter;
  dir->cursor = 0;
  std::string s;
  u8 e[128];
  while (dir->HasMore()) {
    const u32 i = dir->NextEntry(e);
    // HasMore promised another entry, so a miss here is put into the text and fails the comparison
    // instead of ending the walk quietly.
    if (i == 0xFFFFFFFFu) return s + "<none>";
    s += std::string(reinterpret_cast<const char*>(e + 12), e[11]) + "@" + std::to_string(i) + " ";
  }
  return s;
}

// Uses Python's list format so that the result can be compared with a query's text. GetNextSet
// returns a value at or past the bit count when no set bit is left.
std::string Bits(USAGE_BITMAP& map) {
  std::string s = "[";
  for (u32 b = map.GetNextSet(0), n = 0; b < map.GetBitCount(); b = map.GetNextSet(b + 1), ++n)
    s += (n ? ", " : "") + std::to_string(b);
  return s + "]";
}

}  // namespace

// The gaps in the index numbers are deliberate: entry 5 of SYS is the deleted file OLD, and
// iteration must step over it.
TEST(NwVolumeDir, LoadsWholeAndVisitsTheModelsEntries) {
  TempDir dir;
  Opened o(dir, NwStandardVolumes());
  ASSERT_TRUE(o.images.ok());
  ASSERT_EQ(o.engine.started(), ZK_OK);
  struct Want {
    const char* name;
    const char* files;
    const char* all;
    const char* dirs;
  } wants[] = {
      {"SYS", "A.TXT@2 B@4 K2@6 E@7 ", "A.TXT@2 D@3 B@4 K2@6 E@7 ", "D@3 "},
      {"V5", "X@3 ", "X@3 ", ""},
  };
  for (const Want& w : wants) {
    SCOPED_TRACE(w.name);
    auto v = NwOpenVolume(w.name);
    ASSERT_TRUE(v);
    NETWARE_VOLUME_DIRECTORY* d = nullptr;
    ASSERT_EQ(v->GetDirectory(&d), ZK_OK);
    const std::string r = std::string("r[\"") + w.name + "\"]";
    EXPECT_EQ(std::to_string(d->entryCount), o.images.Query(r + "[\"entries\"]"));
    // With the default budget the whole directory fits, so the window starts at entry 0 and ends
    // at the last one.
    EXPECT_EQ(d->windowCount, d->entryCount);
    EXPECT_EQ(d->windowFirst, 0u);
    EXPECT_EQ(d->windowLast, d->entryCount - 1);
    EXPECT_EQ(Names(d, 1), w.files);
    EXPECT_EQ(Names(d, 3), w.all);
    EXPECT_EQ(Names(d, 2), w.dirs);
    // Asking for the entry just past the end returns null and must not count as an error that
    // sticks.
    EXPECT_EQ(d->GetEntry(d->entryCount), nullptr);
    EXPECT_EQ(d->stickyError, 0u);
    // The suballocation heads: one chain per sector of a block.
    ASSERT_EQ(d->LoadSuballocList(), ZK_OK);
    EXPECT_EQ(d->subCount, v->sectorsPerBlock);
    std::string heads = "[";
    for (u32 k = 0; k < d->subCount; ++k) heads += (k ? ", " : "") + std::to_string(d->subHeads[k]);
    EXPECT_EQ(heads + "]", o.images.Query("[c[0] for c in " + r + "[\"sub_chains\"]]"));
    // Marking: both directory chains, the root's chains and the suballocation chains.
    USAGE_BITMAP map;
    ASSERT_EQ(map.Create(v->blockCount, false), ZK_OK);
    ASSERT_EQ(d->MarkUsed(&map, nullptr), ZK_OK);
    // The model's list keeps duplicates and a bitmap cannot. Equality therefore also shows that no
    // block belongs to two of these chains.
    EXPECT_EQ(Bits(map), o.images.Query("sorted(" + r + "[\"dir_chain\"] + " + r + "[\"mdir_chain\"] + sum(" +
                                        r + "[\"root_chains\"], []) + sum(" + r + "[\"sub_chains\"], []))"));
    v->ReleaseDirectory(&d);
    EXPECT_EQ(v->directory, nullptr);
    // The test never took the table itself, yet releasing the directory must leave neither of them
    // attached to the volume.
    EXPECT_EQ(v->fat, nullptr);
  }
}

TEST(NwVolumeDir, OnlyAsManySuballocationHeadsAsSectorsPerBlock) {
  TempDir dir;
  // A ninth head (block 1000) in SYS's list of eight.
  Opened o(dir, NwStandardVolumes("\"dirent\":{\"1\":{\"48\":[232,3,0,0]}}"));
  ASSERT_TRUE(o.images.ok());
  ASSERT_EQ(o.engine.started(), ZK_OK);
  auto v = NwOpenVolume("SYS");
  ASSERT_TRUE(v);
  NETWARE_VOLUME_DIRECTORY* d = nullptr;
  ASSERT_EQ(v->GetDirectory(&d), ZK_OK);
  ASSERT_EQ(d->LoadSuballocList(), ZK_OK);
  EXPECT_EQ(d->subCount, 8u);
  for (u32 k = 0; k < d->subCount; ++k) EXPECT_EQ(d->subHeads[k], 8 + k);
  v->ReleaseDirectory(&d);
}

// The window follows the memory budget: 80 % of it, in whole blocks.
TEST(NwVolumeDir, WindowsFollowTheBudgetAndFlushBeforeMoving) {
  TempDir dir;
  // Sets the parent of entry 2, A.TXT, to entry 5, which is a file. A check of the whole directory
  // would report that.
  Opened o(dir, NwStandardVolumes("\"dirent\":{\"2\":{\"0\":[5,0,0,0]}}"));
  ASSERT_TRUE(o.images.ok());
  ASSERT_EQ(o.engine.started(), ZK_OK);
  auto v = NwOpenVolume("SYS");
  ASSERT_TRUE(v);
  {
    // Below one block: no window.
    BudgetSeam seam(4096 * 5 / 4 - 8);
    NETWARE_VOLUME_DIRECTORY* d = nullptr;
    EXPECT_EQ(v->GetDirectory(&d), ZK_DIR_MEMORY);
    // The failed open must leave nothing on the volume, or the next GetDirectory would find a
    // half-made directory.
    EXPECT_EQ(v->directory, nullptr);
  }
  {
    // Room for one of the two blocks.
    BudgetSeam seam(4096 * 5 / 4 + 8);
    NETWARE_VOLUME_DIRECTORY* d = nullptr;
    ASSERT_EQ(v->GetDirectory(&d), ZK_OK);
    EXPECT_EQ(d->entryCount, 64u);
    // Entries are 128 bytes, so one 4096-byte block holds 32 of the 64.
    EXPECT_EQ(d->windowCount, 32u);
    EXPECT_EQ(d->windowBlockLimit, 1u);
    // With the directory in pieces the parent test is left out.
    NETWARE_VOLUME_FAT* fat = nullptr;
    ASSERT_EQ(v->GetFat(&fat), ZK_OK);
    ERROR_LIST list;
    EXPECT_EQ(d->Check(&list, nullptr, fat), ZK_OK);
    EXPECT_EQ(NwCodes(list, true), "");
    v->ReleaseFat(&fat);
    // A change in the first window is written before the second is loaded.
    ASSERT_NE(d->GetEntry(2), nullptr);
    ASSERT_EQ(d->BlankEntry(2), ZK_OK);
    EXPECT_EQ(d->dirty, 1u);
    // Entry 40 lies in the second window, 32 to 63, so this call has to write the first one out
    // before loading over it. The value is read before the next GetEntry moves the window again.
    const u8* far = d->GetEntry(40);
    ASSERT_NE(far, nullptr);
    EXPECT_EQ(d->windowFirst, 32u);
    EXPECT_EQ(d->windowLast, 63u);
    EXPECT_EQ(d->dirty, 0u);
    EXPECT_EQ(static_cast<s32>(NwGet32(far)), -1);
    // Going back loads the first block from disk again, so the -1 that marks a blank entry proves
    // that the change was written.
    const u8* back = d->GetEntry(2);
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(static_cast<s32>(NwGet32(back)), -1);
    v->ReleaseDirectory(&d);
  }
  // A.TXT is gone, while OLD is still there because the model lists deleted files too.
  EXPECT_EQ(o.images.Query("[f[\"name\"] for f in r[\"SYS\"][\"files\"]]"), "[\"D\", \"B\", \"OLD\", \"K2\", \"E\"]");
  EXPECT_EQ(o.images.Query("r[\"SYS\"][\"mdir_same\"]"), "true");
  // Whole, the same directory reports the file whose parent is a file.
  NETWARE_VOLUME_DIRECTORY* d = nullptr;
  ASSERT_EQ(v->GetDirectory(&d), ZK_OK);
  // The seam has ended and the default budget is back. The parent test needs this, because a
  // parent can be looked up only if its entry is in the window.
  ASSERT_EQ(d->windowCount, d->entryCount);
  NETWARE_VOLUME_FAT* fat = nullptr;
  ASSERT_EQ(v->GetFat(&fat), ZK_OK);
  // Entry 2 is blank now; its parent test is gone with it.
  ASSERT_EQ(NwGet32(d->GetEntry(2)), 0xFFFFFFFFu);
  ERROR_LIST list;
  u8* b = d->GetEntry(4);
  NwPut32(b, 6);   // B under K2, a file
  EXPECT_EQ(d->Check(&list, nullptr, fat), ZK_OK);
  EXPECT_EQ(NwCodes(list, true), "1426/96 ");
  // Clears the flag so that the edit to B is dropped on release and does not reach the image.
  d->dirty = 0;
  v->ReleaseFat(&fat);
  v->ReleaseDirectory(&d);
}

// A head is replaced when its block is set in the bitmap; a number in the array is not enough. The
// suballocation list is loaded first so that the heads in memory are there to be changed as well.
TEST(NwVolumeDir, RenumberReplacesOnlyMovedHeads) {
  TempDir dir;
  Opened o(dir, NwStandardVolumes());
  ASSERT_TRUE(o.images.ok());
  ASSERT_EQ(o.engine.started(), ZK_OK);
  auto v = NwOpenVolume("SYS");
  ASSERT_TRUE(v);
  NETWARE_VOLUME_DIRECTORY* d = nullptr;
  ASSERT_EQ(v->GetDirectory(&d), ZK_OK);
  ASSERT_EQ(d->LoadSuballocList(), ZK_OK);
  USAGE_BITMAP moved;
  ASSERT_EQ(moved.Create(v->blockCount, false), ZK_OK);
  std::vector<u32> renumber(v->blockCount, 0);
  // A.TXT's head, the first suballocation head and the root's first chain.
  for (auto [from, to] : {std::pair<u32, u32>{16, 1000}, {8, 1001}, {6, 1002}}) {
    moved.SetBit(from);
    renumber[from] = to;
  }
  renumber[17] = 1003;   // B's head, not marked as moved
  ASSERT_EQ(d->Renumber(renumber.data(), &moved), ZK_OK);
  EXPECT_EQ(d->dirty, 1u);
  EXPECT_EQ(NwGet32(d->GetEntry(2) + 52), 1000u);
  // B has its head at offset 44 and A.TXT at 52, so both places are covered.
  EXPECT_EQ(NwGet32(d->GetEntry(4) + 44), 17u);
  EXPECT_EQ(NwGet32(d->GetEntry(0) + 104), 1002u);
  // The root's second head sits right after the first and was not moved, so it must survive.
  EXPECT_EQ(NwGet32(d->GetEntry(0) + 108), 7u);
  EXPECT_EQ(d->subHeads[0], 1001u);
  EXPECT_EQ(d->subHeads[1], 9u);
  ASSERT_EQ(d->Flush(), ZK_OK);
  EXPECT_EQ(d->dirty, 0u);
  v->ReleaseDirectory(&d);
  // File 0 is A.TXT and file 2 is B, with the directory D between them. The query comes after the
  // flush and the release, so it sees what is on disk.
  EXPECT_EQ(o.images.Query("[r[\"SYS\"][\"files\"][0][\"chain\"], r[\"SYS\"][\"files\"][2][\"chain\"], "
                           "r[\"SYS\"][\"root_chains\"][0], r[\"SYS\"][\"sub_chains\"][0]]"),
            "[[1000], [17, 20], [1002], [1001]]");
  EXPECT_EQ(o.images.Query("r[\"SYS\"][\"mdir_same\"]"), "true");
}

TEST(NwVolumeDir, PurgeFreesDeletedChainsAndBlanksTheirEntries) {
  TempDir dir;
  Opened o(dir, NwStandardVolumes());
  ASSERT_TRUE(o.images.ok());
  ASSERT_EQ(o.engine.started(), ZK_OK);
  for (const char* name : {"SYS", "V5"}) {
    SCOPED_TRACE(name);
    const std::string r = std::string("r[\"") + name + "\"]";
    // Both answers are taken before the purge, since afterwards the model could no longer tell
    // which blocks ought to have stayed.
    const std::string live = o.images.Query(r + "[\"live\"]");
    const std::string kept = o.images.Query("[f[\"chain\"] for f in " + r + "[\"files\"] if not f[\"flags\"] & 0x21]");
    auto v = NwOpenVolume(name);
    ASSERT_TRUE(v);
    NETWARE_VOLUME_DIRECTORY* d = nullptr;
    ASSERT_EQ(v->GetDirectory(&d), ZK_OK);
    u32 purged = 0;
    ASSERT_EQ(d->PurgeDeleted(&purged), ZK_OK);
    EXPECT_EQ(purged, 1u);
    // PurgeDeleted saves the block table itself but just blanks the entries in the window, so the
    // directory needs its own flush.
    ASSERT_EQ(d->Flush(), ZK_OK);
    // Nothing is left to purge.
    ASSERT_EQ(d->PurgeDeleted(&purged), ZK_OK);
    // The count starts again for each call and does not add to the 1 from before.
    EXPECT_EQ(purged, 0u);
    v->ReleaseDirectory(&d);
    EXPECT_EQ(o.images.Query(r + "[\"used\"]"), live);
    EXPECT_EQ(o.images.Query("[f[\"chain\"] for f in " + r + "[\"files\"]]"), kept);
    EXPECT_EQ(o.images.Query("all(f[\"ok\"] for f in " + r + "[\"files\"])"), "true");
    EXPECT_EQ(o.images.Query(r + "[\"mirror_agrees\"] and " + r + "[\"mdir_same\"]"), "true");
  }
}

// The filter left on the directory decides what a purge removes. With 3, directories are visited
// and the deleted DD stays; with 1 they are skipped and DD goes as well. The deleted file F goes
// in both cases and the live G stays.
TEST(NwVolumeDir, DeletedDirectoriesArePurgedOnlyWhenTheFilterSkipsThem) {
  const std::string vols =
      "[{\"name\":\"P\",\"shift\":3,\"segs\":[[0,160,4000]],\"files\":[{\"name\":\"DD\",\"dir\":1,"
      "\"deleted\":1},{\"name\":\"F\",\"blocks\":2,\"deleted\":1},{\"name\":\"G\",\"blocks\":1}]}]";
  for (u32 filter : {3u, 1u}) {
    SCOPED_TRACE(filter);
    TempDir dir;
    Opened o(dir, vols);
    ASSERT_TRUE(o.images.ok());
    ASSERT_EQ(o.engine.started(), ZK_OK);
    auto v = NwOpenVolume("P");
    ASSERT_TRUE(v);
    NETWARE_VOLUME_DIRECTORY* d = nullptr;
    ASSERT_EQ(v->GetDirectory(&d), ZK_OK);
    d->filter = filter;
    u32 purged = 0;
    ASSERT_EQ(d->PurgeDeleted(&purged), ZK_OK);
    ASSERT_EQ(d->Flush(), ZK_OK);
    v->ReleaseDirectory(&d);
    EXPECT_EQ(o.images.Query("[f[\"name\"] for f in r[\"P\"][\"files\"]]"),
              filter == 3 ? "[\"DD\", \"G\"]" : "[\"G\"]");
  }
}

// Deleted entries whose chains are broken are kept, and so are their blocks.
TEST(NwVolumeDir, BadHeadsAreSkipped) {
  TempDir dir;
  // OLD's chain 18 -> 21 turns back to 18; V5's Y points past the volume.
  Opened o(dir, NwStandardVolumes("\"fat\":{\"21\":[1,18]}", "\"dirent\":{\"4\":{\"52\":[136,19,0,0]}}"));
  ASSERT_TRUE(o.images.ok());
  ASSERT_EQ(o.engine.started(), ZK_OK);
  const std::string before = Sha256(o.images.a) + Sha256(o.images.b);
  for (const char* name : {"SYS", "V5"}) {
    SCOPED_TRACE(name);
    auto v = NwOpenVolume(name);
    ASSERT_TRUE(v);
    NETWARE_VOLUME_DIRECTORY* d = nullptr;
    ASSERT_EQ(v->GetDirectory(&d), ZK_OK);
    // A walk that followed 18 to 21 and back would never end; the time limit further down also
    // catches one that ends very late.
    const auto t0 = std::chrono::steady_clock::now();
    // Starts at 1 so that the 0 expected below has to be stored by the call.
    u32 purged = 1;
    ASSERT_EQ(d->PurgeDeleted(&purged), ZK_OK);
    EXPECT_EQ(purged, 0u);
    USAGE_BITMAP moved;
    // Every block is marked as moved and every new number is 7. OLD's head 18 is a real block and
    // becomes 7, while Y's 5000 would index past both the bitmap and the array, so it must be left
    // as it is.
    ASSERT_EQ(moved.Create(v->blockCount, true), ZK_OK);
    std::vector<u32> renumber(v->blockCount, 7);
    const u32 head = NwGet32(d->GetEntry(name[0] == 'S' ? 5 : 4) + 52);
    ASSERT_EQ(d->Renumber(renumber.data(), &moved), ZK_OK);
    EXPECT_EQ(NwGet32(d->GetEntry(name[0] == 'S' ? 5 : 4) + 52), name[0] == 'S' ? 7u : head);
    d->dirty = 0;   // not written
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
    v->ReleaseDirectory(&d);
  }
  // Holds because the purge found nothing to write and the renumbered heads were dropped before
  // release.
  EXPECT_EQ(Sha256(o.images.a) + Sha256(o.images.b), before);
}

// A failed write keeps the window dirty; a purge whose table save fails fails.
TEST(NwVolumeDir, FailedWritesAreReported) {
  // The two faults hit different steps: one the first directory block, which Flush writes, the
  // other the first block of the table, which PurgeDeleted saves.
  const std::string primaryDir = std::to_string(NwBlockSector(160, 2, 8));
  const std::string primaryFat = std::to_string(NwBlockSector(160, 0, 8));
  for (const std::string& fault : {primaryDir, primaryFat}) {
    SCOPED_TRACE(fault);
    TempDir dir;
    Opened o(dir, NwStandardVolumes(), "write@0:" + fault);
    ASSERT_TRUE(o.images.ok());
    ASSERT_EQ(o.engine.started(), ZK_OK);
    auto v = NwOpenVolume("SYS");
    ASSERT_TRUE(v);
    NETWARE_VOLUME_DIRECTORY* d = nullptr;
    ASSERT_EQ(v->GetDirectory(&d), ZK_OK);
    if (fault == primaryDir) {
      ASSERT_EQ(d->BlankEntry(6), ZK_OK);
      EXPECT_NE(d->Flush(), ZK_OK);
      // The flag must survive the failure, or the blanked entry would count as saved and be lost
      // when the window moves. The test then clears it so that release does not try the bad sector
      // again.
      EXPECT_EQ(d->dirty, 1u);
      d->dirty = 0;
    } else {
      u32 purged = 0;
      // The error has to come from the purge itself, without waiting for a flush, because blocks
      // it meant to free are still in use on disk.
      EXPECT_NE(d->PurgeDeleted(&purged), ZK_OK);
      d->dirty = 0;
    }
    v->ReleaseDirectory(&d);
  }
}
