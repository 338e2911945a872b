// Surface tests and file-system objects on a started engine over a disk image
// whose unreadable sectors the host layer injects (ZK_FAULTS).
#include <gtest/gtest.h>

#include <string>
#include <typeinfo>
#include <vector>

#include "disk_Engine.h"
#include "engine/disk/Disk.h"
#include "engine/disk/LogIO.h"
#include "engine/disk/PI.h"
#include "engine/fsbase/BadSect.h"
#include "engine/fsbase/DirList.h"
#include "engine/fsbase/FsBase.h"
#include "engine/fsbase/FsFactory.h"
#include "engine/fsbase/UsageBitmap.h"
#include "fs/fat/FatFs.h"

using namespace zktest;

namespace {

// Builds a partitioned disk image, starts an engine over it with read faults in the Linux
// partition, and checks what sector tests and file-system objects report. The fixture runs the
// chain image, environment with fault list, engine, partition lookup, log handle, and the tests
// then work on `pi` and `handle`. The tests count sectors from the start of the partition, while
// the fault list counts from the start of the disk. These constants repeat the numbers in the
// partition script of MakeImage, so both must change together.
constexpr u32 kLinuxStart = 2048;
constexpr u32 kLinuxSects = 6144;
constexpr u32 kFatStart = 8192;
constexpr u32 kFatSects = 8192;

// A Linux partition without a file system and a FAT16 partition.
std::string MakeImage(const TempDir& dir) {
  std::string image = dir.File("faults.img");
  if (!zktest::MakeImage(image, 16u << 20,
                         "label: dos\n2048,6144,83\n8192,8192,6\n"))
    return "";
  // Any step that fails yields an empty path, which SetUp turns into a fatal failure.
  if (!MarkPreferenceSector(image)) return "";
  if (!MkfsFat(image, kFatStart, kFatSects, "-F 16 -s 1 -n FAULTS")) return "";
  return image;
}

// Searches the partitions of all disks by first sector. Free-space and PK_EPBR entries are passed
// over, so one that begins at the same sector is not returned in place of the partition.
PART_INFO* FindPartition(u32 start) {
  for (DISK_INFO* di = g_DiskList; di; di = di->Next)
    for (PART_INFO* pi = di->FirstPi; pi; pi = pi->Next)
      if (pi->StartSect == start && pi->Kind != PK_FREE && pi->Kind != PK_EPBR) return pi;
  return nullptr;
}

// Keeps stored order and repeats, so comparisons also check the order of finding and the
// appending.
std::vector<u32> Numbers(const BAD_SECT_LIST& list) {
  return std::vector<u32>(list.GetSectors(), list.GetSectors() + list.GetCount());
}

// Relative sector 700 becomes disk sector 2048 + 700 = 2748.
std::string Abs(u32 rel) { return std::to_string(kLinuxStart + rel); }

// Injected faults, partition-relative: 700, 3000-3002, 5000.
std::string Faults() {
  // A range includes both its ends: 5048-5050 covers the relative sectors 3000, 3001 and 3002.
  return "read@0:" + Abs(700) + ", read@0:" + Abs(3000) + "-" + Abs(3002) + ",read@0:" + Abs(5000);
}

class FaultedEngine : public ::testing::Test {
 protected:
  // The faults go into the environment before the engine is created and started. A fatal failure
  // here skips the test body, but GoogleTest still runs TearDown.
  void SetUp() override {
    image = MakeImage(dir);
    ASSERT_FALSE(image.empty());
    SetDiskEnvironment(dir, image, Faults());
    engine = new EngineSession();
    ASSERT_EQ(engine->created(), ZK_OK);
    ASSERT_EQ(engine->Start(), ZK_OK);
    pi = FindPartition(kLinuxStart);
    ASSERT_NE(pi, nullptr);
    // The unary plus turns the field into a plain value, so the macro's reference parameters do
    // not bind to the field itself.
    ASSERT_EQ(+pi->NumSects, kLinuxSects);
    ASSERT_EQ(zkLogOpen(pi, &handle), ZK_OK);
  }
  void TearDown() override {
    // A null `pi` means SetUp stopped before it could open a handle. The handle is closed while
    // the engine still exists.
    if (pi) {
      EXPECT_EQ(zkLogClose(handle), ZK_OK);
    }
    delete engine;
    SetDiskEnvironment(dir, "");
  }

  TempDir dir;
  std::string image;
  EngineSession* engine = nullptr;
  PART_INFO* pi = nullptr;
  u32 handle = 0;
};

}  // namespace

TEST_F(FaultedEngine, TheWholePartitionListsExactlyTheInjectedSectors) {
  BAD_SECT_LIST list;
  ASSERT_EQ(list.TestSects(handle, 0, kLinuxSects, 0, 100), ZK_OK);
  EXPECT_EQ(Numbers(list), (std::vector<u32>{700, 3000, 3001, 3002, 5000}));
  // A second test appends to the same list.
  ASSERT_EQ(list.TestSects(handle, 2990, 20, 0, 100), ZK_OK);
  EXPECT_EQ(Numbers(list), (std::vector<u32>{700, 3000, 3001, 3002, 5000, 3000, 3001, 3002}));
}

TEST_F(FaultedEngine, PartsOfThePartitionListOnlyTheirSectors) {
  struct Case {
    u32 first, count;
    std::vector<u32> want;
  };
  // The pairs sit on either side of a bad sector: 0+700 ends at 699 and finds nothing, 0+701
  // reaches 700. Likewise 3002+1998 ends at 4999 and 3002+1999 at 5000.
  const Case cases[] = {
      {0, 700, {}},
      {0, 701, {700}},
      {700, 1, {700}},
      {2999, 3, {3000, 3001}},
      {3002, 1998, {3002}},
      {3002, 1999, {3002, 5000}},
      {3003, kLinuxSects - 3003, {5000}},
      {5001, kLinuxSects - 5001, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.first) + "+" + std::to_string(c.count));
    // TestSects appends, so each case needs its own list.
    BAD_SECT_LIST list;
    ASSERT_EQ(list.TestSects(handle, c.first, c.count, 0, 100), ZK_OK);
    EXPECT_EQ(Numbers(list), c.want);
  }
}

TEST_F(FaultedEngine, LimitsZeroOneAndThree) {
  struct Case {
    u32 limit;
    ZKSTATUS rc;
    std::vector<u32> want;
  };
  // The test stops once the list has reached the limit, after recording that sector. Five bad
  // sectors therefore fail with limit 5 and pass with 6, and limit 0 still records 700, just like
  // limit 1.
  const Case cases[] = {
      {0, ZK_TOO_MANY_BAD, {700}},
      {1, ZK_TOO_MANY_BAD, {700}},
      {3, ZK_TOO_MANY_BAD, {700, 3000, 3001}},
      {5, ZK_TOO_MANY_BAD, {700, 3000, 3001, 3002, 5000}},
      {6, ZK_OK, {700, 3000, 3001, 3002, 5000}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.limit);
    BAD_SECT_LIST list;
    EXPECT_EQ(list.TestSects(handle, 0, kLinuxSects, 0, c.limit), c.rc);
    EXPECT_EQ(Numbers(list), c.want);
  }
  // Without bad sectors in range any limit passes.
  BAD_SECT_LIST clean;
  EXPECT_EQ(clean.TestSects(handle, 0, 700, 0, 0), ZK_OK);
  EXPECT_EQ(clean.GetCount(), 0u);
}

TEST_F(FaultedEngine, ARangePastTheEndIsRefused) {
  BAD_SECT_LIST list;
  // Starts at 6134, so the eleventh sector would be 6144, one past the last valid number 6143.
  EXPECT_EQ(list.TestSects(handle, kLinuxSects - 10, 11, 0, 100), ZK_OUT_OF_RANGE);
  EXPECT_EQ(list.TestSects(handle, kLinuxSects, 1, 0, 100), ZK_OUT_OF_RANGE);
  EXPECT_EQ(list.GetCount(), 0u);
  // Chunks before the end are tested first: 700 is found, the last chunk passes the end.
  EXPECT_EQ(list.TestSects(handle, 0, kLinuxSects + 1, 0, 100), ZK_OUT_OF_RANGE);
  EXPECT_EQ(Numbers(list), (std::vector<u32>{700, 3000, 3001, 3002, 5000}));
  // The whole partition exactly is fine.
  BAD_SECT_LIST whole;
  EXPECT_EQ(whole.TestSects(handle, kLinuxSects - 1, 1, 0, 100), ZK_OK);
}

TEST_F(FaultedEngine, FileSystemObjectsOnRealPartitions) {
  FILESYSTEM_BASE* fs = nullptr;
  FILESYSTEM_BASE* again = nullptr;
  u32 created = 0;
  ASSERT_EQ(OpenFileSystem(pi, &fs, FS_MODE_SHARED, 0, &created), ZK_OK);
  ASSERT_NE(fs, nullptr);
  EXPECT_EQ(created, FS_CREATED_NEW);
  EXPECT_EQ(fs->InitIfNeeded(), ZK_OK);
  DIR_LIST listing;
  EXPECT_EQ(fs->ReadDirectory(&listing, "\\", 0), ZK_NOT_SUPPORTED);
  USAGE_BITMAP* map = nullptr;
  ASSERT_EQ(fs->GenerateBitmap(&map, 1), ZK_OK);
  // Without a file system nothing is reported as free: all 6144 bits are set.
  EXPECT_EQ(map->GetTotalSetCount(), kLinuxSects);

  // The object's handle reads the partition; the bad sector fails through it too.
  std::vector<u8> buffer(512);
  EXPECT_EQ(zkLogRead(static_cast<u32>(fs->handle), 0, buffer.data(), 1), ZK_OK);
  EXPECT_NE(zkLogRead(static_cast<u32>(fs->handle), 700, buffer.data(), 1), ZK_OK);

  // Locking: an unlock undoes only what this object locked.
  ASSERT_EQ(fs->Lock(), ZK_OK);
  EXPECT_EQ(fs->locked, 1u);
  EXPECT_EQ(fs->Unlock(0), ZK_OK);
  EXPECT_EQ(fs->locked, 0u);
  EXPECT_EQ(fs->Unlock(0), ZK_OK);   // nothing to undo: zkLogUnlock is not asked
  // Asks the log layer directly, which proves that the first Unlock really released the lock and
  // did not just reset `locked`.
  EXPECT_EQ(zkLogUnlock(static_cast<u32>(fs->handle), 0), ZK_ALREADY_UNLOCKED);

  // A second open of the same partition returns the existing object, here made exclusive, and that
  // makes the third open fail.
  ASSERT_EQ(OpenFileSystem(pi, &again, FS_MODE_EXCLUSIVE, 0, &created), ZK_OK);
  EXPECT_EQ(again, fs);
  FILESYSTEM_BASE* third = nullptr;
  EXPECT_EQ(OpenFileSystem(pi, &third, FS_MODE_SHARED, 0, &created), ZK_LOCK_VIOLATION);
  // Two opens succeeded, so two closes are needed before the partition's pointer is checked for
  // null.
  CloseFileSystem(&again);
  CloseFileSystem(&fs);
  EXPECT_EQ(+pi->FileSystem, nullptr);

  // The FAT partition gets the FAT class, which reads its volume.
  PART_INFO* fat = FindPartition(kFatStart);
  ASSERT_NE(fat, nullptr);
  EXPECT_EQ(+fat->Kind, PK_FAT);
  ASSERT_EQ(OpenFileSystem(fat, &fs, FS_MODE_SHARED, 0, &created), ZK_OK);
  // Must be fatal: typeid on a dereferenced null pointer throws.
  ASSERT_NE(fs, nullptr);
  EXPECT_EQ(typeid(*fs), typeid(FAT_FILESYSTEM));
  EXPECT_EQ(fs->Init(), ZK_OK);
  CloseFileSystem(&fs);
  EXPECT_EQ(+fat->FileSystem, nullptr);
}
