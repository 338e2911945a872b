// Members of a spanned FAT volume moved: the disk registry of Windows NT 4 makes
// two primaries one volume; after a member moves, the table shows it at its new
// start, the volume read member after member passes fsck.fat with every file's
// md5, and the next start builds the set again from the registry with the member
// at its new place. A move that is undone leaves the set reading the record.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "engine/disk/Disk.h"
#include "engine/disk/LogIO.h"
#include "engine/disk/PI.h"
#include "partops/Move.h"
#include "partops/PartitionMover.h"
#include "support/TestSupport.h"
#include "support/disk_Engine.h"
#include "support/disk_Registry.h"

using namespace zktest;

namespace {

constexpr u32 kCyl = 16065;
constexpr u32 kSignature = 0x5A5A1234;
constexpr u32 kMemberCyl = 2;
constexpr u32 kLength = kMemberCyl * kCyl;
constexpr u32 kDiskCyl = 12;

std::string Md5(const std::string& bytes) {
  TempDir t;
  WriteFile(t.File("x"), bytes);
  return Run("md5sum < " + Quote(t.File("x"))).output.substr(0, 32);
}

std::string Pattern(u32 seed, u32 bytes) {
  std::string s(bytes, '\0');
  u32 x = seed * 2654435761u + 1;
  for (u32 i = 0; i < bytes; ++i) {
    x = x * 1103515245u + 12345u;
    s[i] = static_cast<char>(x >> 16);
  }
  return s;
}

// One disk with a FAT16 volume spanned over two primaries of kLength sectors at
// the given cylinders (member 0 first), filled so that both members hold files.
class SpannedDisk {
 public:
  SpannedDisk(u32 cyl0, u32 cyl1) : start_{cyl0 * kCyl, cyl1 * kCyl} {
    image_ = dir_.File("spanned disk.img");
  }

  bool Make() {
    char script[200];
    std::snprintf(script, sizeof script, "label: dos\nlabel-id: 0x%08X\n%u,%u,86\n%u,%u,86\n",
                  kSignature, start_[0], kLength, start_[1], kLength);
    if (!MakeImage(image_, u64(kDiskCyl) * kCyl * 512, script)) return false;
    const std::string volume = dir_.File("volume.img");
    if (Run("truncate -s " + std::to_string(u64(2) * kLength * 512) + " " + Quote(volume)).status)
      return false;
    if (!MkfsFat(volume, 0, 2 * kLength,
                 "-F 16 -s 4 -n SPANNED -i 5EA70001 -h " + std::to_string(start_[0])))
      return false;
    const std::string files = dir_.File("files");
    Run("mkdir -p " + Quote(files));
    contents_["first.txt"] = "written before the member moved\n";
    contents_["middle.bin"] = Pattern(1, 14 << 20);   // across the member boundary
    contents_["last.bin"] = Pattern(2, 6 << 20);       // in member 1
    for (auto& [name, bytes] : contents_) {
      if (!WriteFile(files + "/" + name, bytes)) return false;
      if (!McopyIn(volume, 0, files + "/" + name, "/" + name)) return false;
    }
    return Paste(volume);
  }

  // The members' bytes, member 0 then member 1, at the places the table shows.
  std::string Volume(const std::string& out) const {
    std::vector<SfdiskPartition> parts = SfdiskList(image_);
    if (parts.size() != 2) return "sfdisk shows " + std::to_string(parts.size()) + " entries";
    std::string bytes = ReadSectors(image_, Member(parts, 0), kLength) +
                        ReadSectors(image_, Member(parts, 1), kLength);
    return WriteFile(out, bytes) ? "" : "write";
  }

  // The volume, read at the table's places, against fsck.fat and the files.
  std::string Verify() const {
    const std::string volume = dir_.File("check.img");
    std::string why = Volume(volume);
    return why.empty() ? VerifyVolume(volume) : why;
  }

  // A volume file against fsck.fat and every file's md5.
  std::string VerifyVolume(const std::string& volume) const {
    RunResult fsck = FsckFat(volume, 0, 2 * kLength);
    if (fsck.status != 0) return "fsck.fat: " + fsck.output;
    for (const auto& [name, bytes] : contents_) {
      std::string got;
      if (!McopyOut(volume, 0, "/" + name, got)) return "mcopy " + name;
      if (Md5(got) != Md5(bytes)) return "md5 of " + name;
    }
    return "";
  }

  // The partition of the two whose order (by sector) is i.
  static u32 Member(const std::vector<SfdiskPartition>& parts, int i) {
    return static_cast<u32>(parts[i].start);
  }

  void StoreRegistry() const {
    StoreValue(MakeValue({{kSignature,
                           {{start_[0], kLength, 3, 0, 0, 'E'}, {start_[1], kLength, 3, 0, 1, 'E'}}}},
                         {0, 1}));
  }

  const TempDir& Dir() const { return dir_; }
  const std::string& Image() const { return image_; }
  u32 Start(int i) const { return start_[i]; }

 private:
  bool Paste(const std::string& volume) {
    for (int i = 0; i < 2; ++i) {
      const std::string cmd = "dd if=" + Quote(volume) + " of=" + Quote(image_) +
                              " bs=512 status=none conv=notrunc skip=" +
                              std::to_string(u64(i) * kLength) + " seek=" +
                              std::to_string(start_[i]) + " count=" + std::to_string(kLength);
      if (Run(cmd).status != 0) return false;
    }
    return true;
  }

  TempDir dir_;
  std::string image_;
  u32 start_[2];
  std::map<std::string, std::string> contents_;
};

// The set as the records link it: member 0's next names member 1 and member 1's
// first names member 0; "" when so.
std::string LinksOf(PART_INFO* zero, PART_INFO* one) {
  if (!zero || !one) return "a member is missing";
  if (!(zero->MemberFlags & PIM_SET_MEMBER) || !(one->MemberFlags & PIM_SET_MEMBER))
    return "not a member";
  if (zero->FirstMember != zero) return "member 0 does not head the set";
  if (zero->NextMember != one) return "member 0 links past member 1";
  if (one->FirstMember != zero) return "member 1 names another first member";
  if (zero->MemberIndex != 0 || one->MemberIndex != 1) return "member index";
  if (one->MemberOffset != kLength) return "member offset";
  return "";
}

// Sectors around the member boundary, read through the volume.
std::string AcrossTheBoundary(PART_INFO* member) {
  u32 handle = 0;
  if (zkLogOpen(member, &handle) != ZK_OK) return "open";
  std::vector<char> buf(8 * 512);
  const ZKSTATUS rc = zkLogRead(handle, kLength - 4, buf.data(), 8);
  (void)zkLogClose(handle);  // an open handle: it closes; the read decides
  if (rc != ZK_OK) return "read " + std::to_string(rc);
  return std::string(buf.data(), buf.size());
}

struct Case {
  const char* what;
  u32 cyl0, cyl1;    // where the members start
  int member;        // the one that moves
  u32 toCyl;
};

TEST(SpannedMove, AMovedMemberKeepsTheVolumeWhole) {
  const std::vector<Case> cases = {
      {"member 1 towards the start, overlapping", 1, 6, 1, 5},
      {"member 1 towards the end, apart", 1, 5, 1, 9},
      {"member 1 towards the end, overlapping", 1, 5, 1, 6},
      {"member 0 towards the end, overlapping", 1, 6, 0, 2},
      {"member 0 towards the start, apart", 4, 8, 0, 1},
      {"member 1 towards the start, apart", 1, 8, 1, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SpannedDisk disk(c.cyl0, c.cyl1);
    ASSERT_TRUE(disk.Make());
    ASSERT_EQ(disk.Verify(), "");
    const std::string before = disk.Dir().File("before.img");
    ASSERT_EQ(disk.Volume(before), "");
    std::string volumeBytes;
    ASSERT_TRUE(ReadFile(before, volumeBytes));
    const std::string boundary = volumeBytes.substr(size_t(kLength - 4) * 512, 8 * 512);
    SetDiskEnvironment(disk.Dir(), disk.Image());
    disk.StoreRegistry();
    const u32 target = c.toCyl * kCyl;
    {
      EngineSession engine;
      StartWithSpannedSets(engine);
      PART_INFO* moving = PartitionAt(disk.Start(c.member));
      ASSERT_TRUE(moving);
      ASSERT_TRUE(moving->MemberFlags & PIM_SET_MEMBER);
      ASSERT_EQ(moving->Kind, PK_FAT);
      EXPECT_EQ(enMove(moving, target, 0), 0u);
      EXPECT_EQ(moving->StartSect, target);
      EXPECT_EQ(moving->NumSects, kLength);
      // The set reads the record at its new place in this session already.
      PART_INFO* zero = c.member == 0 ? moving : PartitionAt(disk.Start(0));
      PART_INFO* one = c.member == 1 ? moving : PartitionAt(disk.Start(1));
      EXPECT_EQ(LinksOf(zero, one), "");
      EXPECT_EQ(AcrossTheBoundary(one) == boundary, true);
    }
    // The table and the volume.
    std::vector<SfdiskPartition> parts = SfdiskList(disk.Image());
    ASSERT_EQ(parts.size(), 2u);
    bool found = false;
    for (const SfdiskPartition& p : parts) {
      EXPECT_EQ(p.size, kLength);
      EXPECT_EQ(p.type, 0x86u);
      if (p.start == target) found = true;
    }
    EXPECT_TRUE(found) << "no entry at " << target;
    RunResult verify = zktest::Run("sfdisk --verify " + Quote(disk.Image()));
    EXPECT_EQ(verify.status, 0) << verify.output;
    const u32 zeroAt = c.member == 0 ? target : disk.Start(0);
    const u32 oneAt = c.member == 1 ? target : disk.Start(1);
    // The volume read member after member (not by the table's order).
    const std::string after = disk.Dir().File("after.img");
    ASSERT_TRUE(WriteFile(after, ReadSectors(disk.Image(), zeroAt, kLength) +
                                     ReadSectors(disk.Image(), oneAt, kLength)));
    EXPECT_EQ(disk.VerifyVolume(after), "");
    std::string moved;
    ASSERT_TRUE(ReadFile(after, moved));
    u32 hidden = 0;
    std::memcpy(&hidden, moved.data() + 28, 4);
    EXPECT_EQ(hidden, zeroAt) << "hidden sectors name the first member";
    // The next start builds the set from the registry, the member at its new place.
    SetDiskEnvironment(disk.Dir(), disk.Image());
    {
      EngineSession engine;
      StartWithSpannedSets(engine);
      PART_INFO* zero = PartitionAt(zeroAt);
      PART_INFO* one = PartitionAt(oneAt);
      EXPECT_EQ(LinksOf(zero, one), "");
      if (zero && one) {
        EXPECT_EQ(AcrossTheBoundary(one) == boundary, true);
      }
    }
    UseProfile("xp");
  }
}

// A write that fails in the new range before the old one is touched undoes the
// move; the set reads through the record again (the mover had linked a copy of
// it while it read the volume), at the old place.
TEST(SpannedMove, AnUndoneMoveRelinksTheRecord) {
  for (int member = 0; member < 2; ++member) {
    SCOPED_TRACE(member ? "member 1" : "member 0");
    SpannedDisk disk(2, 6);
    ASSERT_TRUE(disk.Make());
    std::string volumeBytes = ReadSectors(disk.Image(), disk.Start(0), kLength) +
                              ReadSectors(disk.Image(), disk.Start(1), kLength);
    const std::string boundary = volumeBytes.substr(size_t(kLength - 4) * 512, 8 * 512);
    // Towards the start: the mover reads the volume through a copy of the record,
    // and its first write (the member's first sector, in use) fails.
    const u32 target = disk.Start(member) - kCyl;
    SetDiskEnvironment(disk.Dir(), disk.Image(), "write@0:" + std::to_string(target));
    disk.StoreRegistry();
    {
      EngineSession engine;
      StartWithSpannedSets(engine);
      PART_INFO* moving = PartitionAt(disk.Start(member));
      ASSERT_TRUE(moving);
      EXPECT_NE(enMove(moving, target, 0), 0u);
      EXPECT_EQ(moving->StartSect, disk.Start(member));
      PART_INFO* zero = PartitionAt(disk.Start(0));
      PART_INFO* one = PartitionAt(disk.Start(1));
      EXPECT_EQ(LinksOf(zero, one), "");
      if (zero && one) {
        EXPECT_EQ(AcrossTheBoundary(member ? one : zero) == boundary, true);
      }
    }
    SetDiskEnvironment(disk.Dir(), disk.Image());
    std::vector<SfdiskPartition> parts = SfdiskList(disk.Image());
    ASSERT_EQ(parts.size(), 2u);
    EXPECT_EQ(parts[0].start, disk.Start(0));
    EXPECT_EQ(parts[1].start, disk.Start(1));
    EXPECT_EQ(parts[member].type, 0x86u);
    EXPECT_EQ(disk.Verify(), "");
    UseProfile("xp");
  }
}

}  // namespace
