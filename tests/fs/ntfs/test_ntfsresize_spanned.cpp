// An NTFS volume spanned over two primaries by the NT 4 disk registry, resized
// at its last member: the cluster count counts the first member too, the last
// member's entry takes the new length, and the volume read member after member
// passes ntfs-3g's checks with every file's md5.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "engine/disk/Disk.h"
#include "engine/disk/PI.h"
#include "fs/ntfs/NtfsResize.h"
#include "support/TestSupport.h"
#include "support/disk_Engine.h"
#include "support/disk_Registry.h"

using namespace zktest;

namespace {

// Builds a disk image whose two primary partitions hold the halves of one NTFS volume, resizes
// that volume through ntfsResize and compares the result with what sfdisk and the ntfs-3g tools
// read back. SpannedNtfs formats and fills the volume as one plain file, then copies its halves to
// the member positions, so Make must succeed before its other methods have anything to work on.
// ResizeMember stores the registry and runs the engine in a session of its own, which ends before
// the image is examined again. Verify joins the members by the current partition table, so it
// serves both before and after a resize.
constexpr u32 kCyl = 16065;
// Goes into the disk label and into the stored registry value; the two must agree for the members
// to be tied to this disk.
constexpr u32 kSignature = 0x0D15C5E7;
constexpr u32 kLength = 2 * kCyl;   // each member
constexpr u32 kDiskCyl = 10;
constexpr u32 kClusterBytes = 4096;

// Repeatable filler: the same seed gives the same bytes, and unsigned arithmetic lets the
// generator wrap. Bits 16 to 23 are taken because the low bits of such a generator repeat after a
// few steps.
std::string Pattern(u32 seed, u32 bytes) {
  std::string s(bytes, '\0');
  u32 x = seed * 2654435761u + 1;
  for (u32 i = 0; i < bytes; ++i) {
    x = x * 1103515245u + 12345u;
    s[i] = static_cast<char>(x >> 16);
  }
  return s;
}

std::string Md5Of(const std::string& path) { return Run("md5sum < " + Quote(path)).output.substr(0, 32); }

class SpannedNtfs {
 public:
  // With 16065 sectors to a cylinder the first member fills cylinders 1 and 2, the second 4 and 5.
  // Cylinder 3 separates them, and 6 to 9 are the room the second can grow into.
  static constexpr u32 kStart0 = kCyl, kStart1 = 4 * kCyl;

  bool Make() {
    for (const char* t : {"mkntfs", "ntfscp", "ntfscat", "ntfsresize", "ntfsfix", "ntfsinfo"})
      if (!RequireTool(t)) return false;
    image_ = dir_.File("spanned ntfs.img");
    char script[200];
    // Type 87 is hexadecimal to sfdisk and marks a member of an NTFS volume set.
    std::snprintf(script, sizeof script, "label: dos\nlabel-id: 0x%08X\n%u,%u,87\n%u,%u,87\n",
                  kSignature, kStart0, kLength, kStart1, kLength);
    if (!MakeImage(image_, u64(kDiskCyl) * kCyl * 512, script) || !MarkPreferenceSector(image_))
      return false;
    const std::string volume = dir_.File("volume.img");
    if (Run("truncate -s " + std::to_string(u64(2) * kLength * 512) + " " + Quote(volume)).status)
      return false;
    // The target is a plain file, so -F is needed, and the start sector and geometry have to be
    // given by hand because mkntfs has no device to ask for them.
    if (RunOk("mkntfs -q -F -f -p " + std::to_string(kStart0) + " -H 255 -S 63 -c " +
              std::to_string(kClusterBytes) + " -L spanned " + Quote(volume))
            .status != 0)
      return false;
    contents_["small.txt"] = "on a spanned volume\n";
    contents_["across.bin"] = Pattern(1, 15 << 20);   // past the member boundary
    contents_["after.bin"] = Pattern(2, 1 << 20);
    for (const auto& [name, bytes] : contents_) {
      const std::string host = dir_.File("host " + name);
      if (!WriteFile(host, bytes)) return false;
      if (RunOk("ntfscp -q " + Quote(volume) + " " + Quote(host) + " " + Quote(name)).status != 0)
        return false;
      md5_[name] = Md5Of(host);
    }
    // The first pass copies volume sectors 0 to 32129 to the first member, the second pass the
    // next 32130 to the second. Without conv=notrunc dd would cut the image off behind the part it
    // writes.
    for (int i = 0; i < 2; ++i) {
      const std::string cmd = "dd if=" + Quote(volume) + " of=" + Quote(image_) +
                              " bs=512 status=none conv=notrunc skip=" +
                              std::to_string(u64(i) * kLength) + " seek=" +
                              std::to_string(i ? kStart1 : kStart0) + " count=" +
                              std::to_string(kLength);
      if (Run(cmd).status != 0) return false;
    }
    return true;
  }

  void StoreRegistry() const {
    // The fifth value of each entry, 0 and 1, follows the order in which the volume was cut up.
    StoreValue(MakeValue({{kSignature,
                           {{kStart0, kLength, 3, 0, 0, 'F'}, {kStart1, kLength, 3, 0, 1, 'F'}}}},
                         {0, 1}));
  }

  // The volume as the table now places its members, checked by ntfs-3g; the
  // cluster count ntfsinfo shows goes to *clusters.
  std::string Verify(u64* clusters) const {
    std::vector<SfdiskPartition> parts = SfdiskList(image_);
    // Both entries are indexed below, so any other count has to end here. The returned text is
    // empty on success and otherwise names the step that failed.
    if (parts.size() != 2) return "sfdisk shows " + std::to_string(parts.size()) + " entries";
    const std::string volume = dir_.File("check.img");
    if (!WriteFile(volume, ReadSectors(image_, parts[0].start, static_cast<u32>(parts[0].size)) +
                               ReadSectors(image_, parts[1].start, static_cast<u32>(parts[1].size))))
      return "write";
    // The -n switch keeps this and the ntfsfix run from writing, so both judge the volume as the
    // engine left it.
    RunResult resize = Run("ntfsresize -i -f -n " + Quote(volume) + " 2>&1");
    if (resize.status != 0) return "ntfsresize: " + resize.output;
    RunResult fix = Run("ntfsfix -n " + Quote(volume) + " 2>&1");
    if (fix.status != 0) return "ntfsfix: " + fix.output;
    // tr leaves just the digits for strtoull; if ntfsinfo prints no such line, the count becomes 0
    // and the caller's comparison fails.
    RunResult info = Run("ntfsinfo -m " + Quote(volume) + " 2>/dev/null | grep 'Volume Size in Clusters' | tr -dc 0-9");
    *clusters = std::strtoull(info.output.c_str(), nullptr, 10);
    for (const auto& [name, md5] : md5_) {
      RunResult cat = Run("ntfscat " + Quote(volume) + " " + Quote(name) + " 2>/dev/null | md5sum");
      if (cat.output.substr(0, 32) != md5) return "md5 of " + name;
    }
    return "";
  }

  const TempDir& Dir() const { return dir_; }
  const std::string& Image() const { return image_; }

 private:
  TempDir dir_;
  std::string image_;
  std::map<std::string, std::string> contents_;
  std::map<std::string, std::string> md5_;
};

// Returns ntfsResize's code. The set is looked up by the member's start sector, and *volumeSects
// is written only if a set member is found there, whether or not the resize then succeeds.
ZKSTATUS ResizeMember(const SpannedNtfs& disk, u32 start, u32 sects, u32* volumeSects) {
  SetDiskEnvironment(disk.Dir(), disk.Image());
  disk.StoreRegistry();
  // Stays nonzero if no member is found. A test that expects a refusal would accept that value,
  // which is why the missing member is also reported as a failure of its own.
  ZKSTATUS rc = 0xFFFF;
  {
    EngineSession engine;
    StartWithSpannedSets(engine);
    PART_INFO* pi = PartitionAt(start);
    if (!pi || !(pi->MemberFlags & PIM_SET_MEMBER)) {
      ADD_FAILURE() << "no set member at " << start;
    } else {
      rc = ntfsResize(pi, sects, 0, 0);
      *volumeSects = pi->VolumeSects;
    }
  }
  UseProfile("xp");
  return rc;
}

TEST(NtfsResizeSpanned, TheLastMemberGrowsAndShrinksTheVolume) {
  struct Case {
    const char* what;
    u32 sects;   // the last member's new length
  } cases[] = {
      {"grown by a cylinder", kLength + kCyl},
      {"grown into the disk's free space", kLength + 3 * kCyl},
      {"shrunk by a cylinder", kLength - kCyl},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case needs a fresh disk, as the resize changes both the table and the volume.
    SpannedNtfs disk;
    ASSERT_TRUE(disk.Make());
    u64 clusters = 0;
    ASSERT_EQ(disk.Verify(&clusters), "");
    u32 volumeSects = 0;
    ASSERT_EQ(ResizeMember(disk, SpannedNtfs::kStart1, c.sects, &volumeSects), 0u);
    std::vector<SfdiskPartition> parts = SfdiskList(disk.Image());
    ASSERT_EQ(parts.size(), 2u);
    EXPECT_EQ(parts[0].start, SpannedNtfs::kStart0);
    EXPECT_EQ(parts[0].size, kLength);
    EXPECT_EQ(parts[1].start, SpannedNtfs::kStart1);
    EXPECT_EQ(parts[1].size, c.sects);
    RunResult verify = zktest::Run("sfdisk --verify " + Quote(disk.Image()));
    EXPECT_EQ(verify.status, 0) << verify.output;
    // The cluster count covers both members; the last sector keeps the backup.
    const u64 expected = (u64(kLength) + c.sects - 1) / (kClusterBytes / 512);
    EXPECT_EQ(disk.Verify(&clusters), "");
    EXPECT_EQ(clusters, expected);
    EXPECT_EQ(volumeSects, expected * (kClusterBytes / 512));
  }
}

// The first member cannot change its length: the volume's later sectors would
// move. Nothing is written.
TEST(NtfsResizeSpanned, AnEarlierMemberIsRefused) {
  SpannedNtfs disk;
  ASSERT_TRUE(disk.Make());
  // The hash covers the whole image, so a change to the table, the volume or the space between the
  // members would show.
  const std::string before = Sha256(disk.Image());
  u32 volumeSects = 0;
  EXPECT_NE(ResizeMember(disk, SpannedNtfs::kStart0, kLength + kCyl, &volumeSects), 0u);
  EXPECT_EQ(Sha256(disk.Image()), before);
}

}  // namespace
