// Partition numbers against sfdisk's, and fstab and lilo.conf after a partition
// change on ext2 partitions, read back with debugfs and checked by e2fsck.
#include <gtest/gtest.h>

#include <functional>
#include <map>

#include "bootconfig/BootNumbers.h"
#include "bootfiles_Disks.h"
#include "engine/core/Switches.h"
#include "engine/disk/PI.h"

namespace {
using namespace zktest;

// One disk to build: sfdisk applies the script, and the numbers sfdisk then reports are the
// reference for the engine's. The name serves failure messages.
struct Layout {
  const char* name;
  // A line that starts with IMGn asks for partition n itself; lines without a name leave the
  // numbering to sfdisk.
  const char* script;
};

// Empty slots, any primary slot, logicals with free room between them, an
// extended partition before a primary.
const Layout kLayouts[] = {
    {"two primaries", "label: dos\n2048,4096,c\n6144,4096,83\n"},
    {"empty slots", "label: dos\nIMG1 : start=2048, size=4096, type=c\n"
                    "IMG3 : start=8192, size=4096, type=83\nIMG4 : start=14336, size=4096, type=7\n"},
    {"logicals with gaps", "label: dos\n2048,4096,c\n8192,40000,5\n10240,2048,83\n"
                           "20480,2048,83\n30720,4096,82\n"},
    {"extended first", "label: dos\nIMG1 : start=2048, size=20480, type=5\n"
                       "IMG2 : start=30720, size=4096, type=c\nIMG4 : start=40960, size=4096, type=83\n"
                       "IMG5 : start=4096, size=2048, type=83\nIMG6 : start=12288, size=2048, type=83\n"},
    {"slot 3 extended", "label: dos\nIMG2 : start=2048, size=4096, type=83\n"
                        "IMG3 : start=8192, size=30000, type=f\nIMG5 : start=10240, size=4096, type=83\n"
                        "IMG6 : start=16384, size=4096, type=c\nIMG7 : start=24576, size=4096, type=83\n"},
};

class Numbers : public ::testing::TestWithParam<Layout> {};

// The ARC rule computed here: primaries that are not extended count from 1, logicals continue
// after them, and an extended partition has 0. In "slot 3 extended", partition 2 gets 1, partition
// 3 gets 0, and logicals 5, 6 and 7 get 2, 3 and 4.
TEST_P(Numbers, LinuxNumbersAreSfdisksAndArcNumbersFollowTheRule) {
  BootDisks disks;
  std::string script = GetParam().script;
  const std::string img = disks.Dir().File("disk0.img");
  // IMG5 turns into the image path followed by 5, the form in which sfdisk takes a partition
  // number. The search restarts from the front each time, so the path itself must not contain IMG.
  for (size_t at; (at = script.find("IMG")) != std::string::npos;) script.replace(at, 3, img);
  ASSERT_TRUE(disks.Make({{img, 65536, script}}));
  std::vector<unsigned> types;
  // Each entry pairs a number with a start sector, and types runs parallel to entries, so both
  // must be read with the same index.
  const auto entries = SfdiskNumbers(img, &types);
  ASSERT_FALSE(entries.empty());
  ASSERT_TRUE(disks.Start());
  // This total must be complete before the first logical is checked, since logicals are numbered
  // after the last primary.
  unsigned primaries = 0;
  for (size_t i = 0; i < entries.size(); ++i)
    if (entries[i].first <= 4 && types[i] != 5 && types[i] != 0xf) ++primaries;
  for (size_t i = 0; i < entries.size(); ++i) {
    const unsigned number = entries[i].first;
    // The lookup goes by start sector, so the number under test plays no part in finding the
    // record.
    PART_INFO* pi = disks.At(0, static_cast<u32>(entries[i].second));
    ASSERT_NE(pi, nullptr) << number;
    EXPECT_EQ(GetLinuxPartitionNumber(pi), number) << GetParam().name;
    const bool extended = types[i] == 5 || types[i] == 0xf;
    unsigned arc = 0;
    if (number > 4) {
      // In "extended first" the primaries are 2 and 4, so logical 5 gets 2 + 5 - 4 = 3.
      arc = primaries + number - 4;
    } else if (!extended) {
      // Empty slots and extended partitions do not count: numbers 1, 3 and 4 of "empty slots"
      // become 1, 2 and 3.
      arc = 1;
      for (size_t j = 0; j < entries.size(); ++j)
        if (entries[j].first < number && types[j] != 5 && types[j] != 0xf) ++arc;
    }
    EXPECT_EQ(GetArcPartitionNumber(pi), arc) << GetParam().name << " " << number;
  }
  EXPECT_EQ(GetLinuxPartitionNumber(nullptr), 0u);
  EXPECT_EQ(GetArcPartitionNumber(nullptr), 0u);
}

INSTANTIATE_TEST_SUITE_P(Layouts, Numbers, ::testing::ValuesIn(kLayouts));

// Disk 0: an ext2 primary, then an extended partition with eight logicals (5 to 12).
// Disk 1: an ext2 primary of its own.
constexpr u32 kExtStart = 2048, kExtSectors = 8192;
// Takes n from 5 up: logical 5 starts at 14336 and logical 12 at 43008. Each is 2048 sectors long,
// which leaves 2048 free before the next one for its extended boot record.
u32 LogicalStart(u32 n) { return 14336 + (n - 5) * 4096; }

// Builds both the text before a change, with the identity as hda, and the text expected after it.
// The mount point keeps the old number, so a line renumbered wrongly shows which one it was.
std::string Fstab(const std::function<unsigned(unsigned)>& hda) {
  std::string t;
  for (unsigned n : {1u, 5u, 6u, 7u, 9u, 10u})
    t += "/dev/hda" + std::to_string(hda(n)) + " /m" + std::to_string(n) + " ext2 defaults 0 2\n";
  // Lines no case may touch: the whole disk has no number, and hdb is another disk even where its
  // numbers match a changed one.
  t += "/dev/hda /whole auto noauto 0 0\n/dev/hdb6 /other ext2 defaults 0 2\n/dev/hdb10 /o ext2 0 0\n";
  return t;
}
std::string LiloConf(const std::function<unsigned(unsigned)>& hda) {
  return "boot=/dev/hda\nroot=/dev/hda" + std::to_string(hda(6)) + "\nother=/dev/hda" +
         std::to_string(hda(10)) + "\n";
}

class LinuxFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    // The extended partition has no size, so it takes the rest of the disk and has room for all
    // eight logicals.
    std::string script = "label: dos\n2048,8192,83\n12288,,5\n";
    for (u32 n = 5; n <= 12; ++n) script += std::to_string(LogicalStart(n)) + ",2048,83\n";
    ASSERT_TRUE(disks.Make({{"", 49152, script}, {"", 16384, "label: dos\n2048,8192,83\n"}}));
    const std::string tree = disks.Dir().File("tree");
    RunOk("mkdir -p " + Quote(tree + "/etc"));
    auto same = [](unsigned n) { return n; };
    ASSERT_TRUE(WriteFile(tree + "/etc/fstab", Fstab(same)));
    ASSERT_TRUE(WriteFile(tree + "/etc/lilo.conf", LiloConf(same)));
    // Both disks get the same tree, so disk 1's files also name hda partitions.
    ASSERT_TRUE(disks.Ext2(0, kExtStart, kExtSectors, tree));
    ASSERT_TRUE(disks.Ext2(1, kExtStart, kExtSectors, tree));
  }
  // Reads the files back from the image, so the engine must be stopped first. e2fsck then has to
  // find nothing to correct, which covers block and inode data if a file changed its length.
  void Expect(std::size_t disk, const std::function<unsigned(unsigned)>& hda) {
    EXPECT_EQ(disks.Cat(disk, kExtStart, kExtSectors, "/etc/fstab"), Fstab(hda)) << disk;
    EXPECT_EQ(disks.Cat(disk, kExtStart, kExtSectors, "/etc/lilo.conf"), LiloConf(hda)) << disk;
    RunResult fsck = E2fsck(disks.Image(disk), kExtStart, kExtSectors);
    EXPECT_EQ(fsck.status, 0) << fsck.output;
  }
  BootDisks disks;
};

struct Case {
  const char* name;
  u32 code;
  // The test looks this record up in the finished layout and checks its number before the call.
  u32 changed;       // Linux number of the changed record (code 4: the receiver)
  u32 second;        // 0 none
  REMOVED_PARTITION removed;
  // Numbers not listed here are expected to stay as they are.
  std::map<unsigned, unsigned> expected;   // numbers that change
  bool omitSecond;
};

// The partition table stays the same in these cases; the call alone describes the change. With 6
// removed into 5, the old 6 is now part of 5 and 7 moves down to 6. With 6 removed into the one
// after it, that receiver is itself the new 6, so the name hda6 stays right. A removed 13 has no
// named number above it.
const Case kCases[] = {
    {"removed 6, receiver before", 4, 5, 0, {6, 0, false, 0}, {{6, 5}, {7, 6}, {9, 8}, {10, 9}}, false},
    {"removed 6, receiver after", 4, 6, 0, {6, 0, false, 0}, {{7, 6}, {9, 8}, {10, 9}}, false},
    {"created 5", 3, 5, 0, {}, {{5, 6}, {6, 7}, {7, 8}, {9, 10}, {10, 11}}, false},
    {"created 9", 3, 9, 0, {}, {{9, 10}, {10, 11}}, true},
    {"renumbered 9 to 12", 20, 12, 9, {}, {{9, 12}}, false},
    {"slot 4 removed", 4, 1, 0, {4, 0, true, 0}, {}, false},
    {"last logical removed", 4, 12, 0, {13, 0, true, 0}, {}, false},
    {"resized", 9, 6, 0, {}, {}, false},
};

class LinuxFileCases : public LinuxFiles, public ::testing::WithParamInterface<Case> {};

PART_INFO* Numbered(BootDisks& d, u32 n) {
  // Among the primaries only 1 has a real start here, and the cases use no other.
  return n <= 4 ? d.At(0, n == 1 ? kExtStart : 0) : d.At(0, LogicalStart(n));
}

TEST_P(LinuxFileCases, DevicesOfTheChangedDiskFollowTheChange) {
  const Case& c = GetParam();
  std::vector<std::pair<u32, std::string>> sw;
  // OMIT counts disks from 1, so "2" is disk index 1.
  if (c.omitSecond) sw.push_back({SW_OMIT, "2"});
  ASSERT_TRUE(disks.Start(sw));
  PART_INFO* pi = Numbered(disks, c.changed);
  ASSERT_NE(pi, nullptr);
  ASSERT_EQ(GetLinuxPartitionNumber(pi), c.changed);
  PART_INFO* second = c.second ? Numbered(disks, c.second) : nullptr;
  // The removal record goes along for code 4 only; other codes pass null.
  EXPECT_EQ(UpdateDLAndDNs(c.code, pi, second, c.code == 4 ? &c.removed : nullptr), 0u);
  disks.Stop();
  auto map = [&](unsigned n) {
    auto it = c.expected.find(n);
    return it == c.expected.end() ? n : it->second;
  };
  Expect(0, map);
  // The second disk's files name hda too: renamed, unless OMIT=2 keeps them away.
  if (c.omitSecond) Expect(1, [](unsigned n) { return n; });
  else Expect(1, map);
}

INSTANTIATE_TEST_SUITE_P(Cases, LinuxFileCases, ::testing::ValuesIn(kCases),
                         [](const auto& info) {
                           std::string n = info.param.name;
                           // gtest accepts only letters, digits and underscores in these names, so
                           // "created 5" becomes "created_5".
                           for (char& ch : n) if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
                           return n;
                         });

// Creating 5 turns each hda9 into hda10, so the file grows by 200 bytes, from 3090 to 3290, and
// its stored size must follow.
TEST_F(LinuxFiles, TwoHundredNumbersEachGrowingADigit) {
  std::string text;
  for (int i = 0; i < 200; ++i) text += "/dev/hda9 /m" + std::to_string(i) + "\n";
  const std::string tree = disks.Dir().File("tree2");
  RunOk("mkdir -p " + Quote(tree + "/etc"));
  ASSERT_TRUE(WriteFile(tree + "/etc/fstab", text));
  // Formats the partition again over the one from SetUp, so it now holds an fstab but no
  // lilo.conf.
  ASSERT_TRUE(disks.Ext2(0, kExtStart, kExtSectors, tree));
  ASSERT_TRUE(disks.Start());
  EXPECT_EQ(UpdateDLAndDNs(3, Numbered(disks, 5), nullptr), 0u);
  disks.Stop();
  std::string expected;
  for (int i = 0; i < 200; ++i) expected += "/dev/hda10 /m" + std::to_string(i) + "\n";
  EXPECT_EQ(disks.Cat(0, kExtStart, kExtSectors, "/etc/fstab"), expected);
  RunResult fsck = E2fsck(disks.Image(0), kExtStart, kExtSectors);
  EXPECT_EQ(fsck.status, 0) << fsck.output;
}

// 4 GiB is 2^32, a size whose low 32 bits are zero, so code that looks at those bits alone would
// take the file for empty.
TEST_F(LinuxFiles, SparseFourGiBFstabIsPassedOver) {
  const std::string tree = disks.Dir().File("tree3");
  // The 13 bytes of text name hda9, which creating 5 would otherwise rename. truncate adds a hole,
  // so the file fits a 4 MiB partition.
  RunOk("mkdir -p " + Quote(tree + "/etc") + " && printf '/dev/hda9 /x\\n' > " +
        Quote(tree + "/etc/fstab") + " && truncate -s 4G " + Quote(tree + "/etc/fstab"));
  ASSERT_TRUE(disks.Ext2(0, kExtStart, kExtSectors, tree));
  ASSERT_TRUE(disks.Start());
  EXPECT_EQ(UpdateDLAndDNs(3, Numbered(disks, 5), nullptr), 0u);
  disks.Stop();
  const std::string part = disks.Dir().File("p.img");
  ASSERT_TRUE(CutPartition(disks.Image(0), kExtStart, kExtSectors, part));
  // head ends the output after the text; without it debugfs would print 4 GiB of zeros.
  RunResult head = RunOk("debugfs -R 'cat /etc/fstab' " + Quote(part) + " 2>/dev/null | head -c 13");
  EXPECT_EQ(head.output, "/dev/hda9 /x\n");
  RunResult stat = RunOk("debugfs -R 'stat /etc/fstab' " + Quote(part) + " 2>/dev/null");
  EXPECT_NE(stat.output.find("Size: 4294967296"), std::string::npos) << stat.output;
  // Qualified because inside a test body the plain name Run finds gtest's own member first.
  zktest::Run("rm -f " + Quote(part));
  RunResult fsck = E2fsck(disks.Image(0), kExtStart, kExtSectors);
  EXPECT_EQ(fsck.status, 0) << fsck.output;
}

TEST(DeviceText, WholeDiskNamesAndLongNumbersNeverChange) {
  // The old number is 0 here, so a name without a number, or hda0, would become hda7 if it were
  // taken for partition 0.
  const LINUX_RENUMBER r{20, 7, 0, 0, false};
  std::string out;
  // The result says whether anything changed; out receives the full text either way.
  EXPECT_FALSE(RenumberDeviceText("boot=/dev/hda\nx=/dev/hda0 /dev/hda123\n", 0, r, out));
  EXPECT_EQ(out, "boot=/dev/hda\nx=/dev/hda0 /dev/hda123\n");
  // Disk 2 is hdc. Removing 6 into 5 gives 6 to 5 and 7 to 6, while 99 stays although it is above
  // 6.
  const LINUX_RENUMBER r2{4, 6, 0, 5, false};
  EXPECT_TRUE(RenumberDeviceText("/dev/hdc6 /dev/hdc99 /dev/hdc7", 2, r2, out));
  EXPECT_EQ(out, "/dev/hdc5 /dev/hdc99 /dev/hdc6");
  EXPECT_FALSE(RenumberDeviceText("/dev/hda6", 4, r2, out));
}

}  // namespace
