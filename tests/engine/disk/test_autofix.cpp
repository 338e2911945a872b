// Automatic partition-table repair over sfdisk-made images: clean tables are
// never touched, damaged ones are repaired only on a yes, and a no (or the
// default host) leaves every byte as it was.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "engine/core/AppCallbacks.h"
#include "engine/core/Engine.h"
#include "engine/core/Switches.h"
#include "engine/disk/AutoFix.h"
#include "engine/disk/Disk.h"
#include "engine/disk/PI.h"
#include "support/TestSupport.h"
#include "support/autofix_Host.h"
#include "support/disk_Engine.h"

using namespace zktest;

namespace {

// The answer an AnsweringHost is built with, which it then gives to each question.
constexpr u32 kYes = 3;
constexpr u32 kNo = 5;

// Three logicals behind a FAT16 primary: EPBRs at 6144, 12288 and 18432.
const char* kLogicalsScript =
    "label: dos\n2048,4096,6\n6144,,5\n8192,4096,83\n14336,4096,83\n20480,,83\n";

// Makes the undamaged 24 MiB disk of 49,152 sectors. Each EPBR lies 2,048 sectors before its
// logical, so 8192, 14336 and 20480 give the three positions above. The last logical runs to the
// end of the disk, 49,152 - 20,480 = 28,672 sectors, and the FAT16 made there is what the fsck
// checks read. An empty string means that a step failed.
std::string MakeLogicals(const TempDir& dir, const std::string& name) {
  std::string image = dir.File(name);
  if (!MakeImage(image, 24u << 20, kLogicalsScript)) return "";
  if (!MkfsFat(image, 2048, 4096, "-F 12")) return "";
  if (!MkfsFat(image, 20480, 28672, "-F 16 -s 1")) return "";
  if (!MarkPreferenceSector(image)) return "";
  return image;
}

// Starts the engine over one image with the given host; the answers and texts
// stay in the host.
u32 StartOver(const TempDir& dir, const std::string& image, APP_CALLBACKS* host,
              const std::function<void(EngineSession&)>& switches = {}) {
  SetDiskEnvironment(dir, image);
  // A null host selects the default one, which must not change the disk.
  SetAppCallbacks(host);
  u32 rc;
  {
    // The session ends with this block, before the callbacks are reset, so the host is still in
    // place while the engine shuts down.
    EngineSession s;
    if (s.created() != ZK_OK) return s.created();
    // Runs after the engine exists and before it starts, the point at which switches can still
    // affect the start; an empty function is skipped.
    if (switches) switches(s);
    rc = s.Start();
  }
  SetAppCallbacks(nullptr);
  return rc;
}

// One kind of damage with the check that belongs to it. Building and checking share only the image
// path, so a reference copy is found again by its .orig suffix.
struct Fixture {
  const char* name;
  // Builds the damaged image; returns false on a set-up failure.
  std::function<bool(const TempDir&, const std::string&)> make;
  // Checks after a yes.
  std::function<void(const std::string&)> check;
};

// Shows that the file system still fits the partition after a repair, which a correct table alone
// would not prove.
void ExpectFsckClean(const std::string& image, u64 start, u64 sectors) {
  RunResult r = FsckFat(image, start, sectors);
  EXPECT_EQ(r.status, 0) << r.output;
}

void ExpectVerifyClean(const std::string& image) {
  VerifyResult v = SfdiskVerify(image);
  EXPECT_TRUE(v.clean) << v.output;
}

// The tests address these entries by position, so the number of entries has to agree with the
// range given to the test suite at the end.
std::vector<Fixture> DamagedFixtures() {
  std::vector<Fixture> f;
  // The MBR entry's LBA points into the data area; its CHS names the boot sector.
  f.push_back({"wrong-lba",
               [](const TempDir&, const std::string& image) {
                 if (!MakeImage(image, 24u << 20, "label: dos\n2048,32768,6\n")) return false;
                 if (!MkfsFat(image, 2048, 32768, "-F 16 -s 4")) return false;
                 if (!MarkPreferenceSector(image)) return false;
                 // The copy is taken after the last regular write and before the damage, so a
                 // repair has to bring back every byte to match it.
                 if (RunOk("cp " + Quote(image) + " " + Quote(image + ".orig")).status != 0) return false;
                 std::string raw = GetRawEntry(image, 0, 0);
                 // Bytes 8 to 11 of an entry hold the start sector, low byte first. The right
                 // value 2048 is 0x0800, so writing 0x18 to byte 9 gives 0x1800, which is 6144.
                 raw[8] = 0x00;
                 raw[9] = 0x18;  // 6144
                 PutRawEntry(image, 0, 0, raw);
                 return true;
               },
               [](const std::string& image) {
                 EXPECT_EQ(Sha256(image), Sha256(image + ".orig"));
                 ExpectVerifyClean(image);
                 ExpectFsckClean(image, 2048, 32768);
               }});
  // A FAT16 partition whose entry (and file system) run 18,432 sectors past the disk.
  f.push_back({"past-disk-end",
               [](const TempDir& dir, const std::string& image) {
                 if (!MakeImage(image, 24u << 20, "label: dos\n2048,8192,6\n")) return false;
                 std::string whole = dir.File("whole.img");
                 // The volume is made at full size in a file of its own, because the 65,536
                 // sectors do not fit on the disk. Only the first 47,104 are then cut out and
                 // pasted in, so the boot sector still claims the full length.
                 if (!MakeImage(whole, 65536ull * 512, "")) return false;
                 if (!MkfsFat(whole, 0, 65536, "-F 16 -s 4")) return false;
                 std::string head = dir.File("head.img");
                 if (!CutPartition(whole, 0, 49152 - 2048, head)) return false;
                 if (!PastePartition(image, 2048, head)) return false;
                 // The entry now ends at 2048 + 65,536 = 67,584, which is 18,432 past the disk's
                 // 49,152 sectors.
                 PutChsEntry(image, 0, 0, 0x06, 2048, 2048, 65536);
                 return MarkPreferenceSector(image);
               },
               [](const std::string& image) {
                 std::vector<SfdiskPartition> p = SfdiskList(image);
                 ASSERT_EQ(p.size(), 1u);
                 EXPECT_EQ(p[0].start, 2048u);
                 // The partition is cut back to the end of the disk, 47,104 sectors, and the fsck
                 // call below shows that the file system was shortened with it.
                 EXPECT_EQ(p[0].size, 49152u - 2048u);
                 ExpectVerifyClean(image);
                 ExpectFsckClean(image, 2048, 49152 - 2048);
               }});
  // The second EPBR holds its link in slot 0 and its logical in slot 1.
  f.push_back({"logicals-out-of-order",
               [](const TempDir& dir, const std::string& image) {
                 std::string clean = MakeLogicals(dir, "clean.img");
                 if (clean.empty()) return false;
                 if (RunOk("cp " + Quote(clean) + " " + Quote(image + ".orig")).status != 0) return false;
                 if (RunOk("cp " + Quote(clean) + " " + Quote(image)).status != 0) return false;
                 // Both entries are read before either is written, otherwise the second write
                 // would copy the first one back.
                 std::string a = GetRawEntry(image, 12288, 0), b = GetRawEntry(image, 12288, 1);
                 PutRawEntry(image, 12288, 0, b);
                 PutRawEntry(image, 12288, 1, a);
                 return true;
               },
               [](const std::string& image) {
                 // Swapping the two entries back is the whole repair, so the image must equal the
                 // copy exactly.
                 EXPECT_EQ(Sha256(image), Sha256(image + ".orig"));
                 ExpectVerifyClean(image);
                 ExpectFsckClean(image, 20480, 28672);
               }});
  // The chain runs 6144 -> 18432 -> 12288: the last link points backwards.
  f.push_back({"backward-link",
               [](const TempDir& dir, const std::string& image) {
                 std::string clean = MakeLogicals(dir, "clean.img");
                 if (clean.empty()) return false;
                 if (RunOk("cp " + Quote(clean) + " " + Quote(image + ".orig")).status != 0) return false;
                 if (RunOk("cp " + Quote(clean) + " " + Quote(image)).status != 0) return false;
                 // Links count from the start of the extended partition and not from the EPBR that
                 // holds them, so an entry can move to another EPBR unchanged and still name the
                 // same target.
                 std::string toSecond = GetRawEntry(image, 6144, 1);
                 std::string toThird = GetRawEntry(image, 12288, 1);
                 PutRawEntry(image, 6144, 1, toThird);
                 PutRawEntry(image, 18432, 1, toSecond);
                 // An empty second slot ends the chain, so 12288 becomes its last EPBR.
                 PutRawEntry(image, 12288, 1, std::string(16, '\0'));
                 return true;
               },
               [](const std::string& image) {
                 EXPECT_EQ(Sha256(image), Sha256(image + ".orig"));
                 ExpectVerifyClean(image);
                 ExpectFsckClean(image, 20480, 28672);
               }});
  // The second EPBR lost its logical but still links to the third.
  f.push_back({"empty-epbr",
               [](const TempDir& dir, const std::string& image) {
                 std::string clean = MakeLogicals(dir, "clean.img");
                 if (clean.empty()) return false;
                 if (RunOk("cp " + Quote(clean) + " " + Quote(image)).status != 0) return false;
                 // Clears only the slot of the logical at 14336. The link in slot 1 stays, so the
                 // third EPBR can still be reached.
                 PutRawEntry(image, 12288, 0, std::string(16, '\0'));
                 return true;
               },
               [](const std::string& image) {
                 std::vector<SfdiskPartition> p = SfdiskList(image);
                 // The primary, the extended partition and two logicals. The lost logical is not
                 // brought back, which is why this case compares positions and not a copy of the
                 // clean image.
                 ASSERT_EQ(p.size(), 4u);
                 EXPECT_EQ(p[2].start, 8192u);
                 EXPECT_EQ(p[3].start, 20480u);
                 EXPECT_EQ(p[3].size, 28672u);
                 ExpectVerifyClean(image);
                 ExpectFsckClean(image, 20480, 28672);
               }});
  // A FAT32 volume made for 90,000 sectors in a partition that says so, on a disk
  // of 81,920 sectors.
  f.push_back({"fat32-longer-than-disk",
               [](const TempDir& dir, const std::string& image) {
                 // The script's 8,192 sectors only serve to create an entry, which is overwritten
                 // below with the length of 90,000.
                 if (!MakeImage(image, 81920ull * 512, "label: dos\n2048,8192,c\n")) return false;
                 std::string whole = dir.File("whole32.img");
                 if (!MakeImage(whole, 90000ull * 512, "")) return false;
                 if (!MkfsFat(whole, 0, 90000, "-F 32 -s 1")) return false;
                 std::string head = dir.File("head32.img");
                 // As in the FAT16 case, only the 79,872 sectors that fit on the disk are pasted,
                 // while the boot sector goes on claiming 90,000.
                 if (!CutPartition(whole, 0, 81920 - 2048, head)) return false;
                 if (!PastePartition(image, 2048, head)) return false;
                 PutChsEntry(image, 0, 0, 0x0C, 2048, 2048, 90000);
                 return MarkPreferenceSector(image);
               },
               [](const std::string& image) {
                 const u32 len = 81920 - 2048;
                 std::vector<SfdiskPartition> p = SfdiskList(image);
                 ASSERT_EQ(p.size(), 1u);
                 EXPECT_EQ(p[0].size, len);
                 // Offset 32 of a FAT boot sector holds the 32-bit sector count. FAT32 keeps a
                 // second boot sector, here 6 sectors further on, and both must carry the new
                 // length.
                 EXPECT_EQ(ImageU32(image, 2048, 32), len);
                 EXPECT_EQ(ImageU32(image, 2048 + 6, 32), len);          // backup boot sector
                 // All bits set means that the free count is unknown. The old number counted
                 // clusters that no longer exist, so it has to be dropped in FSInfo and in its
                 // copy at sector 7.
                 EXPECT_EQ(ImageU32(image, 2048 + 1, 488), 0xFFFFFFFFu);  // FSInfo free count
                 EXPECT_EQ(ImageU32(image, 2048 + 7, 488), 0xFFFFFFFFu);
                 ExpectVerifyClean(image);
                 ExpectFsckClean(image, 2048, len);
               }});
  // The MBR entry's CHS names sector 4096; its LBA the FAT boot sector.
  f.push_back({"wrong-chs",
               [](const TempDir&, const std::string& image) {
                 if (!MakeImage(image, 24u << 20, "label: dos\n2048,32768,6\n")) return false;
                 if (!MkfsFat(image, 2048, 32768, "-F 16 -s 4")) return false;
                 if (!MarkPreferenceSector(image)) return false;
                 if (RunOk("cp " + Quote(image) + " " + Quote(image + ".orig")).status != 0) return false;
                 std::string raw = GetRawEntry(image, 0, 0);
                 // Byte 1 is the head and byte 2 the sector, which counts from 1. With 63 sectors
                 // a track, 65 * 63 + 1 = 4096, so the position is head 65, sector 2, in cylinder
                 // 0.
                 raw[1] = 65;  // 4096 = head 65, sector 2
                 raw[2] = 2;
                 PutRawEntry(image, 0, 0, raw);
                 return true;
               },
               [](const std::string& image) {
                 // Here the LBA is right, so the repair must rewrite the CHS from it, the reverse
                 // of the wrong-lba case.
                 EXPECT_EQ(Sha256(image), Sha256(image + ".orig"));
                 ExpectVerifyClean(image);
               }});
  // A FAT16 primary whose entry runs 6,144 sectors into the next primary.
  f.push_back({"primary-overlaps-next",
               [](const TempDir&, const std::string& image) {
                 if (!MakeImage(image, 24u << 20, "label: dos\n2048,10240,6\n12288,8192,83\n"))
                   return false;
                 // The file system is made for 16,384 sectors although the partition has only
                 // 10,240, so the boot sector agrees with the overlong entry written next. It ends
                 // at 18,432, which is 6,144 beyond the start of the next primary at 12,288.
                 if (!MkfsFat(image, 2048, 16384, "-F 16 -s 1")) return false;
                 PutChsEntry(image, 0, 0, 0x06, 2048, 2048, 16384);
                 return MarkPreferenceSector(image);
               },
               [](const std::string& image) {
                 auto p = SfdiskDumpList(image);
                 ASSERT_EQ(p.size(), 2u);
                 EXPECT_EQ(p[0].second, 10240u);
                 // A FAT volume keeps its length either in 16 bits at offset 19 or in 32 bits at
                 // offset 32, with the other field zero, so the sum is right in both forms. The
                 // mask drops the two bytes after the 16-bit field, which belong to other values.
                 EXPECT_EQ(ImageU32(image, 2048, 32) + (ImageU32(image, 2048, 19) & 0xFFFF), 10240u);
                 ExpectVerifyClean(image);
                 ExpectFsckClean(image, 2048, 10240);
               }});
  // The extended partition ends 3,008 sectors before its last logical does.
  f.push_back({"logical-past-extended",
               [](const TempDir& dir, const std::string& image) {
                 std::string clean = MakeLogicals(dir, "clean.img");
                 if (clean.empty()) return false;
                 if (RunOk("cp " + Quote(clean) + " " + Quote(image + ".orig")).status != 0) return false;
                 if (RunOk("cp " + Quote(clean) + " " + Quote(image)).status != 0) return false;
                 // The extended partition now ends at 6144 + 40,000 = 46,144, while the last
                 // logical reaches 49,152.
                 PutChsEntry(image, 0, 1, 0x05, 6144, 6144, 40000);
                 return true;
               },
               [](const std::string& image) {
                 EXPECT_EQ(Sha256(image), Sha256(image + ".orig"));
                 ExpectVerifyClean(image);
               }});
  // The first link's EPBR area ends inside the logical it names.
  f.push_back({"link-shorter-than-logical",
               [](const TempDir& dir, const std::string& image) {
                 std::string clean = MakeLogicals(dir, "clean.img");
                 if (clean.empty()) return false;
                 if (RunOk("cp " + Quote(clean) + " " + Quote(image + ".orig")).status != 0) return false;
                 if (RunOk("cp " + Quote(clean) + " " + Quote(image)).status != 0) return false;
                 // The start is given twice: 12288 on the disk, and 6144 counted from the extended
                 // partition. With 4,096 sectors the area ends at 16,384, inside the logical that
                 // runs from 14,336 to 18,432.
                 PutChsEntry(image, 6144, 1, 0x05, 12288, 6144, 4096);
                 return true;
               },
               [](const std::string& image) {
                 EXPECT_EQ(Sha256(image), Sha256(image + ".orig"));
                 ExpectVerifyClean(image);
               }});
  return f;
}

}  // namespace

// Guards against false alarms: on a sound table neither answer may lead to a question, a notice or
// a changed byte.
TEST(AutoFix, CleanImageStartsWithoutQuestionAndStaysIdentical) {
  TempDir dir;
  std::string image = MakeLogicals(dir, "clean.img");
  ASSERT_FALSE(image.empty());
  ExpectVerifyClean(image);
  const std::string before = Sha256(image);
  // The yes run matters most, since a needless repair would be carried out there and alter the
  // hash.
  for (u32 answer : {kYes, kNo}) {
    AnsweringHost host(answer);
    EXPECT_EQ(StartOver(dir, image, &host), ZK_OK);
    EXPECT_EQ(host.questions(), 0u) << host.AllText();
    EXPECT_EQ(host.notices(), 0u) << host.AllText();
    EXPECT_EQ(Sha256(image), before);
  }
}

// The parameter is an index into DamagedFixtures, which builds its list anew on each call.
class AutoFixDamaged : public ::testing::TestWithParam<int> {};

TEST_P(AutoFixDamaged, RepairedOnYesAndUntouchedOnNo) {
  const Fixture fx = DamagedFixtures()[static_cast<size_t>(GetParam())];
  SCOPED_TRACE(fx.name);
  // No, then the default host: every byte stays.
  for (int host = 0; host < 2; ++host) {
    // A new directory and a newly damaged image for each host, so one run cannot hide what another
    // wrote.
    TempDir dir;
    std::string image = dir.File("d.img");
    ASSERT_TRUE(fx.make(dir, image));
    const std::string before = Sha256(image);
    if (host == 0) {
      AnsweringHost no(kNo);
      // The return value is not checked: after a no, only the single question and the unchanged
      // bytes count.
      StartOver(dir, image, &no);
      EXPECT_EQ(no.questions(), 1u) << no.AllText();
      EXPECT_EQ(no.notices(), 0u);
    } else {
      StartOver(dir, image, nullptr);
    }
    EXPECT_EQ(Sha256(image), before);
  }
  TempDir dir;
  std::string image = dir.File("d.img");
  ASSERT_TRUE(fx.make(dir, image));
  AnsweringHost yes(kYes);
  EXPECT_EQ(StartOver(dir, image, &yes), ZK_OK);
  // One fixture may need more than one repair, so the number of questions is open, but each yes
  // has to be followed by exactly one notice.
  EXPECT_GE(yes.questions(), 1u);
  EXPECT_EQ(yes.notices(), yes.questions()) << yes.AllText();
  fx.check(image);
  // The repaired table asks nothing more.
  AnsweringHost again(kYes);
  // Hashed after the check, so the second start has to find the repaired table sound and leave it
  // alone even though the host would say yes.
  const std::string after = Sha256(image);
  StartOver(dir, image, &again);
  EXPECT_EQ(again.questions(), 0u) << again.AllText();
  EXPECT_EQ(Sha256(image), after);
}

// The range excludes its upper end, so indexes 0 to 9 cover the ten fixtures. A new fixture is run
// only when this bound grows, and a bound that is too large would read past the list.
INSTANTIATE_TEST_SUITE_P(Fixtures, AutoFixDamaged, ::testing::Range(0, 10),
                         [](const ::testing::TestParamInfo<int>& info) {
                           std::string n = DamagedFixtures()[static_cast<size_t>(info.param)].name;
                           // Test names may hold only letters, digits and underscores, so
                           // wrong-lba becomes wrong_lba. The fixture names have to stay distinct
                           // after this change.
                           for (char& c : n)
                             if (c == '-') c = '_';
                           return n;
                         });
