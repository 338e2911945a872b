// The file-system base class and the factory: sharing by reference count,
// exclusive use, the class chosen by kind, the neutral operations and FileMatch.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <typeinfo>
#include <vector>

#include "engine/core/Options.h"
#include "engine/disk/LogIO.h"
#include "engine/disk/PI.h"
#include "engine/fsbase/BadSect.h"
#include "engine/fsbase/DirList.h"
#include "engine/fsbase/FsBase.h"
#include "engine/fsbase/FsFactory.h"
#include "engine/fsbase/UsageBitmap.h"
#include "fs/fat/FatFs.h"
#include "pi_Disk.h"

namespace {

// A partition record on a disk without an image.
struct TestPartition {
  explicit TestPartition(u8 kind, u32 sectors = 2048) : di(zktest::NewBareDisk(1u << 20)) {
    pi.Flags = PI_VALID;
    pi.Disk = di;
    pi.StartSect = 2048;
    pi.NumSects = sectors;
    pi.Kind = kind;
  }
  ~TestPartition() { zktest::DeleteBareDisk(di); }
  DISK_INFO* di;
  PART_INFO pi{};
};

// The sentinel is tested before the cast, so FS_NO_HANDLE is never passed to the logical layer as
// if it were a handle number.
bool IsOpenHandle(s32 handle) {
  return handle != FS_NO_HANDLE && zkLogIsOpen(static_cast<u32>(handle)) == ZK_OK;
}

// Installs an engine option word for one test.
class OptionsScope {
 public:
  // The global points into this object until the destructor puts the saved pointer back. Scopes
  // must therefore end in reverse order of creation, as block scoping ensures.
  explicit OptionsScope(u32 word) : saved_(g_EngineOptions), options_(word) {
    g_EngineOptions = &options_;
  }
  ~OptionsScope() { g_EngineOptions = saved_; }

 private:
  ENGINE_OPTIONS* saved_;
  ENGINE_OPTIONS options_;
};

// A file system over a fixed tree: path -> entries (name, attributes).
struct Entry {
  std::string name;
  u32 attributes;
};

// Counts every TEST_FILESYSTEM destruction, including those of stack objects in other tests, so a
// test that reads it sets it to 0 first.
int g_testFsDeleted = 0;

// Stands in for a real file system so that FileMatch and the factory can be tested without disk
// contents. Tests fill tree and failAt, run the operation, then compare reads and readFlags with
// the directories they expected to be visited, in order.
class TEST_FILESYSTEM : public FILESYSTEM_BASE {
 public:
  ~TEST_FILESYSTEM() override { ++g_testFsDeleted; }
  explicit TEST_FILESYSTEM(PART_INFO* p) : FILESYSTEM_BASE(p) {}

  ZKSTATUS ReadDirectory(DIR_LIST* list, const char* path, u32 flags) override {
    // The call is logged before any outcome is chosen, so a directory that fails to read still
    // appears in reads.
    reads.push_back(path);
    readFlags.push_back(flags);
    auto f = failAt.find(path);
    if (f != failAt.end()) return f->second;
    if (std::string(path) == "\\WIDE") {
      // The bound is inclusive, so this yields one directory more than FILE_MATCH_STACK_DEPTH: D0
      // up to D followed by the depth itself.
      for (u32 i = 0; i <= FILE_MATCH_STACK_DEPTH; ++i) {
        std::string name = "D";
        name += std::to_string(i);
        if (list->Add(name.c_str(), 0x10, 0, 0) != ZK_OK) return 3;
      }
      return ZK_OK;
    }
    // The lookup is an exact, case-sensitive string match. The caller must ask for "\SUB1" without
    // a trailing backslash; just the root keeps its own. An unknown path answers 503, so a wrongly
    // built path fails the test instead of reading as an empty directory.
    auto it = tree.find(path);
    if (it == tree.end()) return 503;
    // Each entry gets a size of 123, while Listed expects 0 in the results. A walk that passed the
    // size on would therefore be noticed.
    for (const Entry& e : it->second)
      if (list->Add(e.name.c_str(), e.attributes, 123, 0) != ZK_OK) return 3;
    return ZK_OK;
  }

  std::map<std::string, std::vector<Entry>> tree;
  std::map<std::string, ZKSTATUS> failAt;
  std::vector<std::string> reads;
  std::vector<u32> readFlags;
};

// The entries cover the cases a walk must tell apart: "." and ".." which it must not follow, a
// name without a dot, mixed case, and SUB2 with 0x12, which is a directory only if bit 0x10 is
// tested by itself rather than the whole value compared.
void FillTree(TEST_FILESYSTEM& fs) {
  fs.tree["\\"] = {{".", 0x10},      {"..", 0x10},   {"A.TXT", 0x20}, {"b.txt", 0x01},
                   {"README", 0x20}, {"SUB1", 0x10}, {"SUB2", 0x12},  {"X.DOC", 0x20}};
  fs.tree["\\SUB1"] = {{".", 0x10}, {"..", 0x10}, {"C.TXT", 0x20}, {"D.DOC", 0x20},
                       {"DEEP", 0x10}};
  fs.tree["\\SUB1\\DEEP"] = {{"E.TXT", 0x20}, {"e.txt.bak", 0x20}};
  fs.tree["\\SUB2"] = {{"F.TXT", 0x20}};
}

struct Found {
  std::string path;
  u32 attributes;
};

// Reads a FileMatch result back and checks on the way that each entry carries neither size nor
// position. Size starts at 99 and position at 0, so outputs left unwritten would be caught. The
// checks are EXPECT because the ASSERT macros need a function returning void.
std::vector<Found> Listed(DIR_LIST& list) {
  std::vector<Found> out;
  for (u32 i = 0; i < list.GetCount(); ++i) {
    char name[600];
    u32 attributes = 0, position = 0;
    u64 size = 99;
    EXPECT_EQ(list.GetAt(i, name, sizeof name, &attributes, &size, nullptr, nullptr, &position),
              ZK_OK);
    EXPECT_EQ(size, 0u);
    EXPECT_EQ(position, DIR_POSITION_NONE);
    out.push_back({name, attributes});
  }
  return out;
}

std::vector<std::string> Paths(DIR_LIST& list) {
  std::vector<std::string> out;
  for (const Found& f : Listed(list)) out.push_back(f.path);
  return out;
}

}  // namespace

// ---- reference counting and exclusive use ----

TEST(FsFactory, TwoSharedOpensShareOneObjectUntilTheLastClose) {
  TestPartition part(PK_OTHER);
  FILESYSTEM_BASE* a = nullptr;
  FILESYSTEM_BASE* b = nullptr;
  u32 created = 0;
  ASSERT_EQ(OpenFileSystem(&part.pi, &a, FS_MODE_SHARED, 0, &created), ZK_OK);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(created, FS_CREATED_NEW);
  // The unary plus turns the record's field into a temporary pointer value, so the macro binds its
  // reference to that copy and not to the field itself.
  EXPECT_EQ(+part.pi.FileSystem, a);
  EXPECT_EQ(a->openCount, 1u);
  EXPECT_EQ(a->pi, &part.pi);
  // Kept in a local because the object is deleted by the last close, and the handle number is
  // still needed afterwards to show that it was closed too.
  s32 handle = a->handle;
  EXPECT_TRUE(IsOpenHandle(handle));

  ASSERT_EQ(OpenFileSystem(&part.pi, &b, FS_MODE_SHARED, 0, &created), ZK_OK);
  EXPECT_EQ(created, FS_CREATED_EXISTING);
  EXPECT_EQ(b, a);
  EXPECT_EQ(a->openCount, 2u);

  // Closing clears the caller's own pointer even though the object lives on for the other opener;
  // the count just drops from 2 to 1.
  CloseFileSystem(&b);
  EXPECT_EQ(b, nullptr);
  EXPECT_EQ(+part.pi.FileSystem, a);
  EXPECT_EQ(a->openCount, 1u);
  EXPECT_TRUE(IsOpenHandle(handle));

  CloseFileSystem(&a);
  EXPECT_EQ(a, nullptr);
  EXPECT_EQ(+part.pi.FileSystem, nullptr);
  // The object is gone and its logical handle with it.
  EXPECT_NE(zkLogIsOpen(static_cast<u32>(handle)), ZK_OK);

  // A fresh open makes a new object again.
  ASSERT_EQ(OpenFileSystem(&part.pi, &a, FS_MODE_SHARED, 0, &created), ZK_OK);
  EXPECT_EQ(created, FS_CREATED_NEW);
  EXPECT_EQ(a->openCount, 1u);
  CloseFileSystem(&a);
}

TEST(FsFactory, SharedThenExclusiveThenEveryOpenIsBusy) {
  TestPartition part(PK_OTHER);
  FILESYSTEM_BASE* shared = nullptr;
  FILESYSTEM_BASE* exclusive = nullptr;
  ASSERT_EQ(OpenFileSystem(&part.pi, &shared, FS_MODE_SHARED, 0, nullptr), ZK_OK);
  EXPECT_NE(shared->mode, FS_MODE_EXCLUSIVE);
  // One shared open does not block an exclusive one. It joins the same object, raises the count to
  // 2 and switches the object's mode, and from then on further opens are refused.
  ASSERT_EQ(OpenFileSystem(&part.pi, &exclusive, FS_MODE_EXCLUSIVE, 0, nullptr), ZK_OK);
  EXPECT_EQ(exclusive, shared);
  EXPECT_EQ(shared->openCount, 2u);
  EXPECT_EQ(shared->mode, FS_MODE_EXCLUSIVE);

  for (u32 mode : {FS_MODE_SHARED, FS_MODE_EXCLUSIVE, 2u}) {
    // A nonnull marker that is never dereferenced: a refused open has to overwrite it with null.
    // The status of created is set as well, and count, mode and record stay as they were.
    FILESYSTEM_BASE* third = reinterpret_cast<FILESYSTEM_BASE*>(0x1);
    u32 created = 0;
    EXPECT_EQ(OpenFileSystem(&part.pi, &third, mode, 0, &created), ZK_LOCK_VIOLATION) << mode;
    EXPECT_EQ(third, nullptr);
    EXPECT_EQ(created, FS_CREATED_EXISTING);
    EXPECT_EQ(shared->openCount, 2u);
    EXPECT_EQ(shared->mode, FS_MODE_EXCLUSIVE);
    EXPECT_EQ(+part.pi.FileSystem, shared);
  }
  CloseFileSystem(&exclusive);
  EXPECT_EQ(+part.pi.FileSystem, shared);
  CloseFileSystem(&shared);
  EXPECT_EQ(+part.pi.FileSystem, nullptr);
}

TEST(FsFactory, ExclusiveFirstOpenIsBusyForTheNextUntilClosed) {
  TestPartition part(PK_OTHER);
  FILESYSTEM_BASE* first = nullptr;
  FILESYSTEM_BASE* second = nullptr;
  ASSERT_EQ(OpenFileSystem(&part.pi, &first, FS_MODE_EXCLUSIVE, 0, nullptr), ZK_OK);
  EXPECT_EQ(first->mode, FS_MODE_EXCLUSIVE);
  EXPECT_EQ(OpenFileSystem(&part.pi, &second, FS_MODE_SHARED, 0, nullptr), ZK_LOCK_VIOLATION);
  EXPECT_EQ(second, nullptr);
  // The refused open must not have counted. With a count of 2 the single close below would leave
  // the exclusive object in place and the next shared open would fail again.
  EXPECT_EQ(first->openCount, 1u);
  CloseFileSystem(&first);
  ASSERT_EQ(OpenFileSystem(&part.pi, &second, FS_MODE_SHARED, 0, nullptr), ZK_OK);
  CloseFileSystem(&second);
}

TEST(FsFactory, ExistingDerivedObjectIsSharedAndDeletedThroughItsDestructor) {
  TestPartition part(PK_OTHER);
  g_testFsDeleted = 0;
  auto* own = new TEST_FILESYSTEM(&part.pi);
  // The constructor leaves the count at 0 and the mode exclusive, so the test sets by hand what a
  // first shared open would have set. Left exclusive, the object would refuse the open below.
  own->openCount = 1;
  own->mode = FS_MODE_SHARED;
  part.pi.FileSystem = own;
  FILESYSTEM_BASE* fs = nullptr;
  u32 created = 0;
  // The kind argument matters only when a new object is made.
  ASSERT_EQ(OpenFileSystem(&part.pi, &fs, FS_MODE_SHARED, PK_EXT2, &created), ZK_OK);
  EXPECT_EQ(fs, own);
  EXPECT_EQ(created, FS_CREATED_EXISTING);
  EXPECT_EQ(own->openCount, 2u);
  CloseFileSystem(&fs);
  EXPECT_EQ(g_testFsDeleted, 0);
  // The previous close set fs to null, so it is pointed at the object again. This second close
  // takes the count from 1 to 0 and deletes through the base pointer, which reaches the derived
  // destructor because it is virtual.
  fs = own;
  CloseFileSystem(&fs);
  EXPECT_EQ(g_testFsDeleted, 1);
  EXPECT_EQ(+part.pi.FileSystem, nullptr);
}

TEST(FsFactory, CloseOfAnUnopenedObjectLeavesItAlone) {
  TestPartition part(PK_OTHER);
  g_testFsDeleted = 0;
  auto* own = new TEST_FILESYSTEM(&part.pi);
  part.pi.FileSystem = own;
  FILESYSTEM_BASE* fs = own;
  // With a count of 0 the close clears just the caller's pointer. It neither deletes the object
  // nor lowers the count, which would wrap round if it were decremented as an unsigned value.
  CloseFileSystem(&fs);
  EXPECT_EQ(fs, nullptr);
  EXPECT_EQ(g_testFsDeleted, 0);
  EXPECT_EQ(own->openCount, 0u);
  EXPECT_EQ(+part.pi.FileSystem, own);
  // Nobody else will free the object, so the test does. The record lets go of it first and is not
  // left with a dangling pointer.
  part.pi.FileSystem = nullptr;
  delete own;
  EXPECT_EQ(g_testFsDeleted, 1);
}

TEST(FsFactory, NullArgumentsAreRefusedWithoutACrash) {
  TestPartition part(PK_OTHER);
  FILESYSTEM_BASE* fs = reinterpret_cast<FILESYSTEM_BASE*>(0x1);
  u32 created = 0;
  EXPECT_EQ(OpenFileSystem(nullptr, &fs, FS_MODE_SHARED, 0, &created), ZK_BAD_PARAMETER);
  EXPECT_EQ(fs, nullptr);
  // With nowhere to return the object, the call must be refused before one is made; the record's
  // field, still null afterwards, shows that none was attached.
  EXPECT_EQ(OpenFileSystem(&part.pi, nullptr, FS_MODE_SHARED, 0, &created), ZK_BAD_PARAMETER);
  EXPECT_EQ(+part.pi.FileSystem, nullptr);
  CloseFileSystem(nullptr);
  fs = nullptr;
  CloseFileSystem(&fs);
  EXPECT_EQ(fs, nullptr);
}

// ---- the class by kind ----

namespace {
// Kinds whose own file-system class the factory asks for.
bool HasOwnClass(u32 kind, bool netware) {
  switch (kind) {
    case PK_FAT: case PK_FAT32: case PK_NTFS: case PK_HPFS: case PK_EXT2: case PK_EXT3:
    case PK_LINUX_SWAP:
      return true;
    case PK_NETWARE:
      return netware;
    default:
      return false;
  }
}

// Opens with the given kinds and says whether the result is the base class itself.
// FAT and FAT32 always make the FAT class; another kind with a class of its own
// either makes that class or, while the class is not available, answers 3 with no
// object.
void ExpectClassFor(u8 partKind, u32 kindArg, bool wantOwn) {
  TestPartition part(partKind);
  FILESYSTEM_BASE* fs = nullptr;
  u32 created = 0;
  ZKSTATUS rc = OpenFileSystem(&part.pi, &fs, FS_MODE_SHARED, kindArg, &created);
  SCOPED_TRACE("partition kind " + std::to_string(partKind) + ", kind argument " +
               std::to_string(kindArg));
  // Branches on the kind in effect, not on the arguments. For a PK_FAT partition, argument PK_FREE
  // gives PK_FREE and the base class, while 0 falls back to PK_FAT and the FAT class.
  const u32 use = FileSystemKind(&part.pi, kindArg);
  if (use == PK_FAT || use == PK_FAT32) {
    ASSERT_EQ(rc, ZK_OK);
    ASSERT_NE(fs, nullptr);
    EXPECT_EQ(typeid(*fs), typeid(FAT_FILESYSTEM));
    EXPECT_EQ(created, FS_CREATED_NEW);
  } else if (wantOwn) {
    if (rc == ZK_OK) {
      // This must stop the helper on null, since typeid of a dereferenced null pointer throws. For
      // a valid object typeid gives the dynamic type, so the comparison is exact and a derived
      // class does not pass as the base.
      ASSERT_NE(fs, nullptr);
      EXPECT_NE(typeid(*fs), typeid(FILESYSTEM_BASE));
      EXPECT_EQ(created, FS_CREATED_NEW);
    } else {
      EXPECT_EQ(rc, ZK_NO_MEMORY);
      EXPECT_EQ(fs, nullptr);
      EXPECT_EQ(+part.pi.FileSystem, nullptr);
    }
  } else {
    ASSERT_EQ(rc, ZK_OK);
    ASSERT_NE(fs, nullptr);
    EXPECT_EQ(typeid(*fs), typeid(FILESYSTEM_BASE));
    EXPECT_EQ(created, FS_CREATED_NEW);
  }
  // Runs for the failed open as well, where fs is null and the close does nothing. Either way the
  // record ends up empty.
  CloseFileSystem(&fs);
  EXPECT_EQ(+part.pi.FileSystem, nullptr);
}
}  // namespace

TEST(FsFactory, EveryKindGetsItsClassOrTheBase) {
  // Passes false for NetWare, so this loop relies on the NetWare option being off while the test
  // runs. The kind argument 0 selects the partition's own kind, and 255 below checks a value well
  // beyond the loop.
  for (u32 kind = 0; kind <= 20; ++kind) ExpectClassFor(static_cast<u8>(kind), 0, HasOwnClass(kind, false));
  ExpectClassFor(255, 0, false);
}

TEST(FsFactory, NetWareNeedsTheEngineOption) {
  {
    // Without the option, PK_NETWARE is turned into 0 whether it comes from the partition or from
    // the argument, and 0 leads to the base class. The braces matter: they restore the earlier
    // options before the next block installs its own.
    OptionsScope off(0);
    ExpectClassFor(PK_NETWARE, 0, false);
    ExpectClassFor(PK_OTHER, PK_NETWARE, false);
    // A null partition is accepted here because the nonzero argument already supplies the kind.
    EXPECT_EQ(FileSystemKind(nullptr, PK_NETWARE), 0u);
  }
  {
    OptionsScope on(ZK_OPTION_NETWARE);
    ExpectClassFor(PK_NETWARE, 0, true);
    EXPECT_EQ(FileSystemKind(nullptr, PK_NETWARE), static_cast<u32>(PK_NETWARE));
  }
}

TEST(FsFactory, KindArgumentReplacesThePartitionsKind) {
  ExpectClassFor(PK_UNFORMATTED, PK_EXT2, true);
  ExpectClassFor(PK_UNFORMATTED, 0, false);
  ExpectClassFor(PK_FAT, PK_OTHER, true);   // 0 means the partition's own kind
  ExpectClassFor(PK_FAT, PK_FREE, false);
  TestPartition part(PK_FAT32);
  EXPECT_EQ(FileSystemKind(&part.pi, 0), static_cast<u32>(PK_FAT32));
  EXPECT_EQ(FileSystemKind(&part.pi, PK_NTFS), static_cast<u32>(PK_NTFS));
}

// ---- base object ----

TEST(FsBase, ConstructionOpensAHandleAndAnInvalidRecordLeavesNone) {
  TestPartition part(PK_OTHER);
  FILESYSTEM_BASE fs(&part.pi);
  EXPECT_TRUE(IsOpenHandle(fs.handle));
  PART_INFO* bound = nullptr;
  ASSERT_EQ(zkLogGetPartInfo(static_cast<u32>(fs.handle), &bound), ZK_OK);
  EXPECT_EQ(bound, &part.pi);
  EXPECT_EQ(fs.openCount, 0u);
  // A new object starts out exclusive with a count of 0. Whoever registers it in a record must set
  // both, or later shared opens are refused.
  EXPECT_EQ(fs.mode, FS_MODE_EXCLUSIVE);
  EXPECT_EQ(fs.usageMap, nullptr);
  EXPECT_EQ(fs.locked, 0u);

  // The zeroed record lacks PI_VALID, so the constructor gets no logical handle. It has no way to
  // return an error, so callers detect this by FS_NO_HANDLE.
  PART_INFO invalid{};
  FILESYSTEM_BASE none(&invalid);
  EXPECT_EQ(none.handle, FS_NO_HANDLE);
  // Without a handle the lock fails and an unlock has nothing to undo.
  EXPECT_NE(none.Lock(), ZK_OK);
  // The failed lock must leave the flag at 0. Unlock then finds nothing held and answers ZK_OK
  // instead of failing on the missing handle.
  EXPECT_EQ(none.locked, 0u);
  EXPECT_EQ(none.Unlock(0), ZK_OK);
}

// Pins down what a file system without its own class answers. Most operations report success and
// change nothing, so partition operations can call them for any kind; reading a directory is
// refused, because an empty list would look like a real result.
TEST(FsBase, NeutralAnswers) {
  TestPartition part(PK_OTHER);
  FILESYSTEM_BASE fs(&part.pi);
  DIR_LIST list;
  BAD_SECT_LIST bad;
  EXPECT_EQ(fs.Init(), ZK_OK);
  EXPECT_EQ(fs.InitIfNeeded(), ZK_OK);
  EXPECT_EQ(fs.ReadDirectory(&list, "\\", 0), ZK_NOT_SUPPORTED);
  EXPECT_EQ(fs.GetDirList(&list, "\\", 1), ZK_NOT_SUPPORTED);
  EXPECT_EQ(list.GetCount(), 0u);
  EXPECT_EQ(fs.GetFileExtents("\\A.TXT"), nullptr);
  EXPECT_EQ(fs.GetSerialNumber(), 0u);
  EXPECT_EQ(fs.SetSerialNumber(0), ZK_OK);
  EXPECT_EQ(fs.GetSerialNumber(), 0u);
  EXPECT_EQ(fs.AddBadSectors(&bad), ZK_OK);
  EXPECT_EQ(fs.ClearBadSectors(), ZK_OK);
  EXPECT_EQ(fs.SetBadSectors(&bad), ZK_OK);
  EXPECT_EQ(fs.GetBadSectors(&bad), ZK_OK);
  EXPECT_EQ(bad.GetCount(), 0u);
  EXPECT_EQ(fs.FixAfterCopy(1, 2, 3), ZK_OK);
  EXPECT_EQ(fs.UpdateHiddenSectors(), ZK_OK);
  EXPECT_EQ(fs.Resize(2048, 4096, nullptr, nullptr), ZK_OK);
  EXPECT_EQ(fs.SetGeometry(255, 63), ZK_OK);
  EXPECT_EQ(fs.UnInit(), ZK_OK);

  char label[300];
  // The filler shows which bytes are written: 257 become zero and the next keeps 0xAA. That byte
  // is compared as u8 because a signed char would read as -86.
  std::memset(label, 0xAA, sizeof label);
  EXPECT_EQ(fs.GetVolumeLabel(label, 257), ZK_OK);
  for (u32 i = 0; i < 257; ++i) ASSERT_EQ(label[i], 0) << i;
  EXPECT_EQ(static_cast<u8>(label[257]), 0xAAu);   // nothing past the length
}

TEST(FsBase, GenerateBitmapMarksEveryUnitUsed) {
  struct Case {
    u8 kind;
    u32 sectors;
    u32 units;
    u32 expected;
  };
  // The unit count comes from Units when that is set, otherwise from the sector count, and an
  // unformatted partition gets a single unit. So 4096 sectors with Units 77 give 77 bits and a
  // last unit of 76, while the same record as PK_UNFORMATTED gives 1 bit and a last unit of 0.
  const Case cases[] = {
      {PK_OTHER, 100, 0, 100},
      {PK_NETWARE, 65536, 0, 65536},
      {PK_LINUX, 65537, 0, 65537},      // no flat mirror above 65,536
      {PK_OTHER, 4096, 77, 77},         // the unit count that partition operations set
      {PK_UNFORMATTED, 4096, 77, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.kind) + "/" + std::to_string(c.sectors));
    TestPartition part(c.kind, c.sectors);
    part.pi.Units = c.units;
    FILESYSTEM_BASE fs(&part.pi);
    USAGE_BITMAP* map = nullptr;
    ASSERT_EQ(fs.GenerateBitmap(&map, 0), ZK_OK);
    ASSERT_NE(map, nullptr);
    EXPECT_EQ(map, fs.usageMap);
    EXPECT_EQ(map->GetBitCount(), c.expected);
    EXPECT_EQ(map->unitCount, c.expected);
    EXPECT_EQ(map->lastUsedUnit, c.expected - 1);
    EXPECT_EQ(map->lastSystemUnit, c.expected - 1);
    EXPECT_EQ(map->sectorsPerUnit, 1u);
    EXPECT_EQ(map->GetTotalSetCount(), c.expected);
    EXPECT_EQ(map->GetTotalClearCount(), 0u);
    EXPECT_TRUE(map->IsSet(c.expected - 1));
    // A second call replaces the map.
    USAGE_BITMAP* again = nullptr;
    // The file system keeps the map in usageMap, so after this call the earlier pointer in map
    // must be treated as stale and is not used again. UnInit then drops the current map and clears
    // the field.
    ASSERT_EQ(fs.GenerateBitmap(&again, 1), ZK_OK);
    EXPECT_EQ(again, fs.usageMap);
    EXPECT_EQ(again->GetTotalSetCount(), c.expected);
    EXPECT_EQ(fs.UnInit(), ZK_OK);
    EXPECT_EQ(fs.usageMap, nullptr);
  }
}

TEST(FsBase, GenerateBitmapsMakesAnEmptySecondMapOnlyWithFlagBit1) {
  TestPartition part(PK_OTHER, 3000);
  FILESYSTEM_BASE fs(&part.pi);
  USAGE_BITMAP* map = nullptr;
  USAGE_BITMAP* second = nullptr;
  ASSERT_EQ(fs.GenerateBitmaps(&map, &second, 1), ZK_OK);
  EXPECT_NE(map, nullptr);
  EXPECT_EQ(second, nullptr);
  // Flags 3 is 1 plus 2, and the 2 asks for the second map. It has the same 3000 bits, all clear
  // where the first is all set.
  ASSERT_EQ(fs.GenerateBitmaps(&map, &second, 3), ZK_OK);
  ASSERT_NE(second, nullptr);
  EXPECT_NE(second, map);
  EXPECT_EQ(second->GetBitCount(), 3000u);
  EXPECT_EQ(second->GetTotalClearCount(), 3000u);
  EXPECT_EQ(map->GetTotalSetCount(), 3000u);
  // The second map belongs to the caller and is deleted here. The first stays with the file system
  // and must not be deleted by the caller.
  delete second;
}

TEST(FsBase, BitmapsWithBadSectorListsRefuseAnyBadSector) {
  TestPartition part(PK_OTHER, 500);
  TestPartition target(PK_OTHER, 800);
  FILESYSTEM_BASE fs(&part.pi);
  BAD_SECT_LIST empty;
  BAD_SECT_LIST one;
  // Sector 12345 lies beyond both partitions, 500 and 800 sectors long, whether counted from the
  // partition or from the disk, where they start at 2048. The refusals below thus follow from the
  // list having an entry, not from where the sector is.
  ASSERT_EQ(one.Add(12345), ZK_OK);
  USAGE_BITMAP* map = reinterpret_cast<USAGE_BITMAP*>(0x1);

  EXPECT_EQ(fs.GenerateBitmapWithBadList(&map, &one, &target.pi), ZK_BAD_SECTOR_IN_AREA);
  EXPECT_EQ(fs.usageMap, nullptr);
  EXPECT_EQ(fs.GenerateBitmapNoBad(&map, &one), ZK_TOO_MANY_BAD);
  EXPECT_EQ(fs.usageMap, nullptr);

  ASSERT_EQ(fs.GenerateBitmapWithBadList(&map, &empty, &target.pi), ZK_OK);
  ASSERT_NE(map, nullptr);
  // The map covers the 500 sectors of the object's own partition, not the 800 of the target passed
  // in.
  EXPECT_EQ(map->GetTotalSetCount(), 500u);
  map = nullptr;
  ASSERT_EQ(fs.GenerateBitmapNoBad(&map, &empty), ZK_OK);
  ASSERT_NE(map, nullptr);
  EXPECT_EQ(map->GetTotalSetCount(), 500u);
}

TEST(FsBase, SetPartInfoMovesTheObjectAndItsHandle) {
  TestPartition a(PK_OTHER);
  TestPartition b(PK_OTHER);
  FILESYSTEM_BASE* fs = nullptr;
  ASSERT_EQ(OpenFileSystem(&a.pi, &fs, FS_MODE_SHARED, 0, nullptr), ZK_OK);
  s32 oldHandle = fs->handle;
  // Moving to the record already in use must return early. Reopening the handle here would
  // invalidate the number that other users of the object may hold.
  fs->SetPartInfo(&a.pi);   // the same record: nothing
  EXPECT_EQ(fs->handle, oldHandle);
  EXPECT_EQ(+a.pi.FileSystem, fs);

  fs->locked = 1;   // what a lock would leave; the move forgets it
  fs->SetPartInfo(&b.pi);
  // The move changes both records: the old one drops its pointer and the new one takes it. The
  // handle is replaced too, since a logical handle is bound to one partition record, as the check
  // through zkLogGetPartInfo shows.
  EXPECT_EQ(+a.pi.FileSystem, nullptr);
  EXPECT_EQ(+b.pi.FileSystem, fs);
  EXPECT_EQ(fs->pi, &b.pi);
  EXPECT_EQ(fs->locked, 0u);
  ASSERT_TRUE(IsOpenHandle(fs->handle));
  PART_INFO* bound = nullptr;
  ASSERT_EQ(zkLogGetPartInfo(static_cast<u32>(fs->handle), &bound), ZK_OK);
  EXPECT_EQ(bound, &b.pi);

  // An object that its record does not point to moves without taking the field.
  FILESYSTEM_BASE loose(&a.pi);
  loose.SetPartInfo(&b.pi);
  EXPECT_EQ(+b.pi.FileSystem, fs);
  EXPECT_EQ(+a.pi.FileSystem, nullptr);

  CloseFileSystem(&fs);
  EXPECT_EQ(+b.pi.FileSystem, nullptr);
}

// ---- FileMatch ----

TEST(FileMatch, RootWithFlags0MatchesRootFilesAgainstStarDotStar) {
  TestPartition part(PK_OTHER);
  TEST_FILESYSTEM fs(&part.pi);
  FillTree(fs);
  DIR_LIST out;
  // The path is just the root, so the pattern after the last backslash is empty and becomes "*.*".
  // Without the recurse flag a single directory is read.
  ASSERT_EQ(fs.FileMatch("\\", 0, &out), ZK_OK);
  // README has no dot, so "*.*" does not match it; directories are not listed.
  EXPECT_EQ(Paths(out), (std::vector<std::string>{"\\A.TXT", "\\b.txt", "\\X.DOC"}));
  EXPECT_EQ(fs.reads, (std::vector<std::string>{"\\"}));
  EXPECT_EQ(fs.readFlags, (std::vector<u32>{0}));
  std::vector<Found> found = Listed(out);
  // Index 1 is b.txt, whose 0x01 shows that attributes are carried into the result, unlike size
  // and position.
  EXPECT_EQ(found[1].attributes, 0x01u);
}

TEST(FileMatch, RecursiveWalkIsDepthFirstFromTheLastListedDirectory) {
  TestPartition part(PK_OTHER);
  TEST_FILESYSTEM fs(&part.pi);
  FillTree(fs);
  DIR_LIST out;
  // The lower-case pattern also finds A.TXT, so matching ignores case. It must reach the end of
  // the name, which leaves out e.txt.bak.
  ASSERT_EQ(fs.FileMatch("\\*.txt", FILE_MATCH_RECURSE, &out), ZK_OK);
  EXPECT_EQ(Paths(out), (std::vector<std::string>{"\\A.TXT", "\\b.txt", "\\SUB2\\F.TXT",
                                                  "\\SUB1\\C.TXT", "\\SUB1\\DEEP\\E.TXT"}));
  // Subdirectories wait on a stack. Reading the root pushes SUB1, then SUB2; SUB2 is popped and
  // read first, then SUB1, which pushes DEEP. Taking them in listed order would change both this
  // sequence and the order of the results.
  EXPECT_EQ(fs.reads,
            (std::vector<std::string>{"\\", "\\SUB2", "\\SUB1", "\\SUB1\\DEEP"}));
}

TEST(FileMatch, DirectoriesAreListedOnlyWithFlagBit2) {
  TestPartition part(PK_OTHER);
  TEST_FILESYSTEM fs(&part.pi);
  FillTree(fs);
  DIR_LIST out;
  ASSERT_EQ(fs.FileMatch("\\*.TXT", FILE_MATCH_RECURSE | FILE_MATCH_DIRS, &out), ZK_OK);
  std::vector<Found> found = Listed(out);
  std::vector<std::string> paths;
  for (const Found& f : found) paths.push_back(f.path);
  // Directories are listed without regard to the pattern: SUB1 does not match "*.TXT" yet appears.
  // They are added while their parent is being read, so SUB2 comes before F.TXT inside it, and "."
  // and ".." are left out.
  EXPECT_EQ(paths, (std::vector<std::string>{"\\A.TXT", "\\b.txt", "\\SUB1", "\\SUB2",
                                             "\\SUB2\\F.TXT", "\\SUB1\\C.TXT", "\\SUB1\\DEEP",
                                             "\\SUB1\\DEEP\\E.TXT"}));
  EXPECT_EQ(found[3].attributes, 0x12u);

  // Without recursion the directories of the start are listed, not entered.
  DIR_LIST flat;
  fs.reads.clear();
  ASSERT_EQ(fs.FileMatch("\\SUB1\\*", FILE_MATCH_DIRS, &flat), ZK_OK);
  EXPECT_EQ(Paths(flat), (std::vector<std::string>{"\\SUB1\\C.TXT", "\\SUB1\\D.DOC",
                                                   "\\SUB1\\DEEP"}));
  EXPECT_EQ(fs.reads, (std::vector<std::string>{"\\SUB1"}));
}

TEST(FileMatch, StartDirectoryAndPatternFromThePath) {
  TestPartition part(PK_OTHER);
  TEST_FILESYSTEM fs(&part.pi);
  FillTree(fs);
  struct Case {
    const char* path;
    u32 flags;
    std::vector<std::string> want;
  };
  // The last backslash splits each path: "\SUB1\*.DOC" reads "\SUB1" and matches "*.DOC". README
  // is found by "READ*" although "*.*" misses it, because that pattern needs a dot. A search
  // without matches still answers ZK_OK.
  const Case cases[] = {
      {"\\SUB1\\*.DOC", 0, {"\\SUB1\\D.DOC"}},
      {"\\SUB1\\", 0, {"\\SUB1\\C.TXT", "\\SUB1\\D.DOC"}},      // empty pattern is "*.*"
      {"\\SUB1\\DEEP\\e*", 0, {"\\SUB1\\DEEP\\E.TXT", "\\SUB1\\DEEP\\e.txt.bak"}},
      {"\\SUB1\\DEEP\\?.TXT", FILE_MATCH_STANDARD, {"\\SUB1\\DEEP\\E.TXT"}},
      {"\\READ*", 0, {"\\README"}},
      {"\\*.DOC", FILE_MATCH_RECURSE, {"\\X.DOC", "\\SUB1\\D.DOC"}},
      {"\\NOTHING.*", FILE_MATCH_RECURSE, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    DIR_LIST out;
    ASSERT_EQ(fs.FileMatch(c.path, c.flags, &out), ZK_OK);
    EXPECT_EQ(Paths(out), c.want);
  }
}

TEST(FileMatch, BadPathsAndFailuresEndTheWalk) {
  TestPartition part(PK_OTHER);
  TEST_FILESYSTEM fs(&part.pi);
  FillTree(fs);
  DIR_LIST out;
  EXPECT_EQ(fs.FileMatch("SUB1\\*.TXT", 0, &out), ZK_PATH_NOT_FOUND);
  EXPECT_EQ(fs.FileMatch("", 0, &out), ZK_PATH_NOT_FOUND);
  EXPECT_EQ(fs.FileMatch(nullptr, 0, &out), ZK_PATH_NOT_FOUND);
  // The path is checked before the walk begins, so a missing leading backslash, an empty path or a
  // null one causes no directory read.
  EXPECT_TRUE(fs.reads.empty());

  // A directory that cannot be read ends the walk with its status; what was found
  // before stays in the list and the pending \SUB1 is never read.
  fs.failAt["\\SUB2"] = 50;
  ASSERT_EQ(fs.FileMatch("\\*.TXT", FILE_MATCH_RECURSE, &out), 50u);
  EXPECT_EQ(Paths(out), (std::vector<std::string>{"\\A.TXT", "\\b.txt"}));
  EXPECT_EQ(fs.reads, (std::vector<std::string>{"\\", "\\SUB2"}));

  // Without a result list the walk still visits every directory.
  fs.failAt.clear();
  fs.reads.clear();
  EXPECT_EQ(fs.FileMatch("\\*.TXT", FILE_MATCH_RECURSE | FILE_MATCH_DIRS, nullptr), ZK_OK);
  // The four are the root, SUB2, SUB1 and DEEP, so neither matching nor descending depends on
  // having a list.
  EXPECT_EQ(fs.reads.size(), 4u);

  // The base class reads no directory at all.
  FILESYSTEM_BASE base(&part.pi);
  EXPECT_EQ(base.FileMatch("\\*.*", FILE_MATCH_RECURSE, &out), ZK_NOT_SUPPORTED);
}

TEST(FileMatch, OverlongPathsAndTooManyPendingDirectoriesGiveAnError) {
  TestPartition part(PK_OTHER);
  TEST_FILESYSTEM fs(&part.pi);
  FillTree(fs);
  DIR_LIST out;
  std::string longPath = "\\" + std::string(FILE_MATCH_PATH_SIZE, 'A');
  ZKSTATUS rc = fs.FileMatch(longPath.c_str(), 0, &out);
  EXPECT_NE(rc, ZK_OK);
  EXPECT_TRUE(fs.reads.empty());

  // 499 characters is the longest pattern path.
  std::string dir = "\\" + std::string(FILE_MATCH_PATH_SIZE - 6, 'D');   // 495 characters
  fs.tree[dir] = {{"A.TXT", 0x20}, {"B", 0x20}};
  std::string longest = dir + "\\" + std::string(3, '?');
  ASSERT_EQ(longest.size(), FILE_MATCH_PATH_SIZE - 1);
  EXPECT_EQ(fs.FileMatch(longest.c_str(), 0, &out), ZK_OK);
  EXPECT_EQ(out.GetCount(), 0u);
  EXPECT_NE(fs.FileMatch((longest + "?").c_str(), 0, &out), ZK_OK);
  // "\B" still fits the 500-byte buffer; "\A.TXT" would pass it: an error, not a cut name.
  EXPECT_EQ(fs.FileMatch((dir + "\\B").c_str(), 0, &out), ZK_OK);
  EXPECT_EQ(Paths(out), (std::vector<std::string>{dir + "\\B"}));
  // Here the pattern path fits but the result does not: 495 plus 6 for "\A.TXT" is 501 characters,
  // above the limit of 499. The list still holds the one entry from the previous call, so a count
  // of 1 means nothing was added.
  rc = fs.FileMatch((dir + "\\*.TXT").c_str(), 0, &out);
  EXPECT_EQ(rc, ZK_WINERR_BASE + 206);
  EXPECT_EQ(out.GetCount(), 1u);

  // More subdirectories than the pending stack holds.
  fs.reads.clear();
  DIR_LIST wide;
  // ReadDirectory supplies one directory more than the stack can hold. The overflow is reported
  // while \WIDE itself is being processed, so none of its subdirectories is read.
  rc = fs.FileMatch("\\WIDE\\*.*", FILE_MATCH_RECURSE, &wide);
  EXPECT_NE(rc, ZK_OK);
  EXPECT_EQ(fs.reads, (std::vector<std::string>{"\\WIDE"}));
}
