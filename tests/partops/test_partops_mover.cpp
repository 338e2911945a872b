// The partition data mover over disk images made by the real tools: volumes
// moved both ways, apart and overlapping, then cut out of the image at their new
// start and checked by their own checkers, with every file's md5 and the blkid
// identity unchanged. The mover is called with a copy of the record at the new
// start; the partition table is left as it was.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "engine/core/Progress.h"
#include "engine/disk/LogIO.h"
#include "engine/disk/PI.h"
#include "engine/fsbase/UsageBitmap.h"
#include "partops/PartitionMover.h"
#include "support/TestSupport.h"
#include "support/disk_Engine.h"
#include "support/ext2_Volume.h"

using namespace zktest;

namespace {

enum class Kind { Fat16, Fat32, Ext2, Ext3, Ntfs, Swap, Hpfs };

struct VolumeSpec {
  const char* name;
  Kind kind;
  u8 type;
  u32 sectors;
  u32 unit;   // sectors per allocation unit of the usage map
};

constexpr VolumeSpec kFat16{"FAT16", Kind::Fat16, 0x06, 24576, 1};
constexpr VolumeSpec kFat32{"FAT32", Kind::Fat32, 0x0C, 72000, 1};
constexpr VolumeSpec kExt2{"ext2", Kind::Ext2, 0x83, 40960, 8};
constexpr VolumeSpec kExt3{"ext3", Kind::Ext3, 0x83, 40960, 8};
constexpr VolumeSpec kNtfs{"NTFS", Kind::Ntfs, 0x07, 16384, 1};
constexpr VolumeSpec kSwap{"swap", Kind::Swap, 0x82, 8192, 8};
constexpr VolumeSpec kHpfs{"HPFS", Kind::Hpfs, 0x07, 40000, 1};

constexpr const char* kUuidFat = "1234-ABCD";
constexpr const char* kUuidExt = "6c1f4a2e-8b3d-4e5f-9a0b-1c2d3e4f5a6b";

std::string Md5(const std::string& bytes) {
  TempDir t;
  WriteFile(t.File("x"), bytes);
  RunResult r = Run("md5sum < " + Quote(t.File("x")));
  return r.output.substr(0, 32);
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

// A filler whose every sector begins with its own stamp, so that a sector can be
// found in the image.
std::string StampedFiller(u32 sectors) {
  std::string s = Pattern(99, sectors * 512);
  for (u32 i = 0; i < sectors; ++i) {
    char stamp[32];
    std::snprintf(stamp, sizeof stamp, "FILLER-SECTOR-%08u", i);
    std::memcpy(&s[size_t(i) * 512], stamp, std::strlen(stamp));
  }
  return s;
}

// A disk holding one volume, made as its description says, at `start` with room on both sides.
class MoveDisk {
 public:
  // logical: the volume is a logical partition of an extended one from sector 2048.
  explicit MoveDisk(const VolumeSpec& spec, bool logical = false) : spec_(spec), logical_(logical) {
    start_ = 2048 + spec.sectors + 4096 + 2048;
    image_ = dir_.File("move disk.img");
  }

  bool Make() {
    const u64 total = u64(start_) + 2 * spec_.sectors + 8192;
    char script[128];
    if (logical_)
      std::snprintf(script, sizeof script, "label: dos\n2048,%u,5\n%u,%u,%x\n",
                    static_cast<u32>(total - 2048 - 2048), start_, spec_.sectors, spec_.type);
    else
      std::snprintf(script, sizeof script, "label: dos\n%u,%u,%x\n", start_, spec_.sectors,
                    spec_.type);
    if (!MakeImage(image_, total * 512, script)) return false;
    const std::string files = dir_.File("files");
    Run("mkdir -p " + Quote(files + "/sub dir"));
    contents_["a small.txt"] = "hello from the old place\n";
    contents_["big file.bin"] = Pattern(1, 150000);
    contents_["sub dir/inner.bin"] = Pattern(2, 70001);
    for (auto& [name, bytes] : contents_) WriteFile(files + "/" + name, bytes);
    switch (spec_.kind) {
      case Kind::Fat16:
      case Kind::Fat32: {
        const std::string args = std::string(spec_.kind == Kind::Fat16 ? "-F 16 -s 1" : "-F 32 -s 1") +
                                 " -n MOVEVOL -i 1234ABCD";
        if (!MkfsFat(image_, start_, spec_.sectors, args)) return false;
        if (!MmdIn(image_, start_, "/sub dir")) return false;
        for (auto& [name, bytes] : contents_)
          if (!McopyIn(image_, start_, files + "/" + name, "/" + name)) return false;
        // The filler takes every free cluster: it ends in the last one.
        RunResult free = Run("MTOOLS_SKIP_CHECK=1 mdir -i " + MtoolsImage(image_, start_) +
                             " :: | grep 'bytes free' | tr -d ' '");
        const unsigned long clusters = std::strtoul(free.output.c_str(), nullptr, 10) / 512;
        if (clusters == 0) return false;
        contents_["filler.bin"] = StampedFiller(static_cast<u32>(clusters));
        WriteFile(files + "/filler.bin", contents_["filler.bin"]);
        if (!McopyIn(image_, start_, files + "/filler.bin", "/filler.bin")) return false;
        break;
      }
      case Kind::Ext2:
      case Kind::Ext3: {
        contents_["filler.bin"] = StampedFiller(4000);
        WriteFile(files + "/filler.bin", contents_["filler.bin"]);
        const std::string args = std::string("-t ") + (spec_.kind == Kind::Ext2 ? "ext2" : "ext3") +
                                 " -b 4096 -L movevol -U " + kUuidExt + " " + kExt2Features +
                                 " -d " + Quote(files);
        if (!MkfsExt(image_, start_, spec_.sectors, args)) return false;
        break;
      }
      case Kind::Ntfs: {
        if (!MkfsNtfs(image_, start_, spec_.sectors, "-L movevol")) return false;
        contents_.erase("sub dir/inner.bin");
        const std::string cut = dir_.File("ntfs.part");
        if (!CutPartition(image_, start_, spec_.sectors, cut)) return false;
        for (auto& [name, bytes] : contents_)
          if (RunOk("ntfscp -q " + Quote(cut) + " " + Quote(files + "/" + name) + " " +
                    Quote(name)).status != 0)
            return false;
        if (!PastePartition(image_, start_, cut)) return false;
        break;
      }
      case Kind::Hpfs: {
        contents_.clear();
        // No Linux tool makes HPFS: the generator the HPFS tests use.
        RunResult r = RunOk("python3 " +
                            Quote(std::string(ZK_SOURCE_DIR) + "/tests/fs/hpfs/make_hpfs.py") +
                            " " + Quote(image_) + " --start " + std::to_string(start_) +
                            " --total " + std::to_string(spec_.sectors) + " --label movevol");
        if (r.status != 0) return false;
        std::istringstream in(r.output);
        for (std::string word; in >> word;) {
          if (word != "used") continue;
          u32 first = 0, count = 0;
          in >> first >> count;
          // Its "files" are zeros: give them bytes of their own.
          for (u32 k = 0; k < count; ++k) {
            const std::string now = ReadSectors(image_, start_ + first + k, 1);
            if (now == std::string(512, '\0') &&
                !WriteSectors(image_, start_ + first + k, Pattern(first + k, 512)))
              return false;
          }
          usedRuns_.push_back({first, ReadSectors(image_, start_ + first, count)});
        }
        if (usedRuns_.empty()) return false;
        break;
      }
      case Kind::Swap:
        contents_.clear();
        if (!MkSwap(image_, start_, spec_.sectors, std::string("-L movevol -U ") + kUuidExt))
          return false;
        break;
    }
    return MarkPreferenceSector(image_);
  }

  // Checker, identity and md5s of the volume at a sector; "" when all is well.
  std::string Verify(u32 at) const {
    if (spec_.kind == Kind::Hpfs) return VerifyUsedSectors(at);
    const std::string cut = dir_.File("verify.part");
    if (!CutPartition(image_, at, spec_.sectors, cut)) return "cut failed";
    std::string problems;
    RunResult id = Run("blkid -p -o export -s UUID -s LABEL " + Quote(cut));
    const std::string wantUuid = spec_.kind == Kind::Fat16 || spec_.kind == Kind::Fat32
                                     ? std::string("UUID=") + kUuidFat
                                     : spec_.kind == Kind::Ntfs ? "UUID=" : std::string("UUID=") + kUuidExt;
    if (id.output.find(wantUuid) == std::string::npos) problems += "uuid: " + id.output;
    if (id.output.find("movevol") == std::string::npos && id.output.find("MOVEVOL") == std::string::npos)
      problems += "label: " + id.output;
    RunResult check;
    switch (spec_.kind) {
      case Kind::Fat16:
      case Kind::Fat32:
        check = Run("fsck.fat -n " + Quote(cut));
        break;
      case Kind::Ext2:
      case Kind::Ext3:
        check = Run("e2fsck -fn " + Quote(cut));
        break;
      case Kind::Ntfs:
        check = Run("ntfsresize -i -f -n " + Quote(cut) + " && ntfsfix -n " + Quote(cut));
        break;
      case Kind::Swap:
      case Kind::Hpfs:
        check.status = 0;
        break;
    }
    if (check.status != 0) problems += "checker: " + check.output;
    for (auto& [name, bytes] : contents_) {
      const std::string got = Content(cut, name);
      if (Md5(got) != Md5(Expected(name)))
        problems += "md5 of " + name + " (" + std::to_string(got.size()) + " bytes)\n";
    }
    return problems;
  }

  // Every used sector byte-identical; the boot sector's hidden field is the start.
  std::string VerifyUsedSectors(u32 at) const {
    std::string problems;
    for (auto& [first, bytes] : usedRuns_) {
      std::string want = bytes;
      if (first == 0) std::memcpy(&want[28], &at, 4);
      const std::string got = ReadSectors(image_, at + first, u32(bytes.size() / 512));
      if (got != want) problems += "used run at " + std::to_string(first) + " differs\n";
    }
    return problems;
  }

  std::string Content(const std::string& cut, const std::string& name) const {
    std::string bytes;
    switch (spec_.kind) {
      case Kind::Fat16:
      case Kind::Fat32:
        McopyOut(cut, 0, "/" + name, bytes);
        break;
      case Kind::Ext2:
      case Kind::Ext3:
        Run("debugfs -R " + Quote("cat \"/" + name + "\"") + " " + Quote(cut) +
            " 2>/dev/null | cat > " + Quote(cut + ".out"));
        ReadFile(cut + ".out", bytes);
        break;
      case Kind::Ntfs:
        Run("ntfscat " + Quote(cut) + " " + Quote(name) + " 2>/dev/null | cat > " +
            Quote(cut + ".out"));
        ReadFile(cut + ".out", bytes);
        break;
      case Kind::Swap:
      case Kind::Hpfs:
        break;
    }
    return bytes;
  }
  std::string Expected(const std::string& name) const {
    std::string bytes = contents_.at(name);
    if (name == "filler.bin" && zeroedFillerSector_ != ~0u)
      std::memset(&bytes[size_t(zeroedFillerSector_) * 512], 0, 512);
    return bytes;
  }
  // The sector of the partition that holds the filler's sector i.
  u32 FillerSector(u32 i) const {
    char stamp[32];
    std::snprintf(stamp, sizeof stamp, "FILLER-SECTOR-%08u", i);
    for (u32 s = 0; s < spec_.sectors; s += 256) {
      const std::string block = ReadSectors(image_, start_ + s, 256);
      for (u32 k = 0; k < 256; ++k)
        if (block.compare(size_t(k) * 512, std::strlen(stamp), stamp) == 0) return s + k;
    }
    return ~0u;
  }
  void ExpectFillerSectorZero(u32 i) { zeroedFillerSector_ = i; }

  const TempDir& Dir() const { return dir_; }
  const std::string& Image() const { return image_; }
  u32 Start() const { return start_; }
  const VolumeSpec& Spec() const { return spec_; }

 private:
  VolumeSpec spec_;
  bool logical_ = false;
  TempDir dir_;
  std::string image_;
  u32 start_ = 0;
  std::map<std::string, std::string> contents_;
  std::vector<std::pair<u32, std::string>> usedRuns_;   // HPFS: first sector, bytes
  u32 zeroedFillerSector_ = ~0u;
};

// One move on a running engine: the record's copy at the new start.
struct MoveRun {
  ZKSTATUS rc = 0xFFFF;
  u32 state = 0;
};

u32 g_pollTime = 0;
u32 StepClock() { return g_pollTime += 10; }
u32 AnswerCancel(u32 event, u32, u32, u32, u32) {
  return event == ZK_PROGRESS_EVENT_POLL ? ZK_HOST_CANCEL : 0;
}

// cancel: the host answers every poll with a cancel.
MoveRun MoveOnce(const MoveDisk& disk, u32 newStart, u32 flags, const std::string& faults = "",
                 bool cancel = false) {
  MoveRun out;
  SetDiskEnvironment(disk.Dir(), disk.Image(), faults);
  {
    EngineSession engine;
    if (engine.Start() != ZK_OK) {
      ADD_FAILURE() << "engine start";
      return out;
    }
    PART_INFO* source = PartitionAt(disk.Start());
    if (!source) {
      ADD_FAILURE() << "no partition at " << disk.Start();
      return out;
    }
    PART_INFO dest;
    std::memcpy(&dest, source, sizeof dest);
    dest.Next = nullptr;
    dest.FileSystem = nullptr;
    dest.StartSect = newStart;
    std::unique_ptr<PROGRESS_MONITOR> monitor;
    if (cancel) {
      monitor = std::make_unique<PROGRESS_MONITOR>();
      monitor->SetCallback(AnswerCancel);
      monitor->SetMaxDepth(8);
      SetProgressPollClock(StepClock);
    }
    out.rc = MovePartitionData(&dest, source, &out.state, flags);
    SetProgressPollClock(nullptr);
    const FILESYSTEM_BASE* left = dest.FileSystem;   // packed field
    EXPECT_EQ(left, nullptr);
  }
  SetDiskEnvironment(disk.Dir(), disk.Image());
  return out;
}

u32 U32At(const std::string& s, size_t at) {
  u32 v = 0;
  std::memcpy(&v, s.data() + at, 4);
  return v;
}

// Shifts in sectors for a volume of this unit and length.
std::vector<std::pair<const char*, s64>> Shifts(const VolumeSpec& spec) {
  std::vector<std::pair<const char*, s64>> out = {
      {"by a sector", 1},
      {"a few units", 3 * s64(spec.unit)},
      {"over a chunk", 2048 * s64(spec.unit) + 5},
      {"overlapping by a sector", s64(spec.sectors) - 1},
      {"apart", s64(spec.sectors) + 100},
  };
  // The disk has room for a move by the length and a little more.
  std::erase_if(out, [&](const auto& s) { return s.second > s64(spec.sectors) + 100; });
  if (spec.unit > 1) out.push_back({"under a unit", s64(spec.unit) - 1});
  return out;
}

void MovesBothWays(const VolumeSpec& spec, u32 flags = 0) {
  MoveDisk disk(spec);
  ASSERT_TRUE(disk.Make());
  ASSERT_EQ(disk.Verify(disk.Start()), "");
  const std::string original = disk.Dir().File("original.img");
  ASSERT_EQ(Run("cp --sparse=always " + Quote(disk.Image()) + " " + Quote(original)).status, 0);
  for (auto& [what, shift] : Shifts(spec)) {
    for (int dir : {1, -1}) {
      SCOPED_TRACE(std::string(what) + (dir > 0 ? " towards the end" : " towards the start"));
      ASSERT_EQ(Run("cp --sparse=always " + Quote(original) + " " + Quote(disk.Image())).status, 0);
      const u32 to = static_cast<u32>(s64(disk.Start()) + dir * shift);
      MoveRun r = MoveOnce(disk, to, flags);
      EXPECT_EQ(r.rc, 0u);
      EXPECT_EQ(r.state, MOVE_STATE_DONE);
      EXPECT_EQ(disk.Verify(to), "");
      const std::string boot = ReadSectors(disk.Image(), to, 1);
      if (spec.kind == Kind::Fat16 || spec.kind == Kind::Fat32 || spec.kind == Kind::Ntfs) {
        EXPECT_EQ(U32At(boot, 28), to) << "hidden sectors";
      }
      if (spec.kind == Kind::Ntfs) {   // and in the boot sector's copy
        const std::string copy = ReadSectors(disk.Image(), to + U32At(boot, 40), 1);
        EXPECT_EQ(copy.compare(3, 4, "NTFS"), 0);
        EXPECT_EQ(U32At(copy, 28), to) << "hidden sectors of the copy";
      }
    }
  }
}

TEST(PartitionMover, Fat16BothWays) { MovesBothWays(kFat16); }
TEST(PartitionMover, Fat32BothWays) { MovesBothWays(kFat32); }
TEST(PartitionMover, Ext2BothWays) { MovesBothWays(kExt2); }
TEST(PartitionMover, Ext3BothWays) { MovesBothWays(kExt3); }
TEST(PartitionMover, SwapBothWays) { MovesBothWays(kSwap); }
TEST(PartitionMover, NtfsBothWays) { MovesBothWays(kNtfs); }
TEST(PartitionMover, HpfsBothWays) { MovesBothWays(kHpfs); }
TEST(PartitionMover, Fat16EverySectorBothWays) { MovesBothWays(kFat16, MOVE_FLAG_EVERY_SECTOR); }
TEST(PartitionMover, Ext2EverySectorBothWays) { MovesBothWays(kExt2, MOVE_FLAG_EVERY_SECTOR); }

// On a logical partition the hidden-sectors field is the track, 63.
TEST(PartitionMover, ALogicalPartitionKeepsSixtyThreeHiddenSectors) {
  for (const VolumeSpec& spec : {kFat16, kNtfs}) {
    SCOPED_TRACE(spec.name);
    MoveDisk disk(spec, true);
    ASSERT_TRUE(disk.Make());
    const std::string original = disk.Dir().File("original.img");
    ASSERT_EQ(zktest::Run("cp --sparse=always " + Quote(disk.Image()) + " " + Quote(original)).status, 0);
    ASSERT_EQ(SfdiskList(disk.Image()).size(), 2u);
    ASSERT_TRUE(SfdiskList(disk.Image())[1].logical);
    ASSERT_NE(U32At(ReadSectors(disk.Image(), disk.Start(), 1), 28), 63u);   // made as a primary
    for (s64 shift : {s64(3), s64(-3), s64(spec.sectors) + 100}) {
      SCOPED_TRACE(shift);
      ASSERT_EQ(zktest::Run("cp --sparse=always " + Quote(original) + " " + Quote(disk.Image())).status, 0);
      const u32 to = static_cast<u32>(s64(disk.Start()) + shift);
      MoveRun r = MoveOnce(disk, to, 0);
      EXPECT_EQ(r.rc, 0u);
      EXPECT_EQ(disk.Verify(to), "");
      EXPECT_EQ(U32At(ReadSectors(disk.Image(), to, 1), 28), 63u);
    }
  }
}

// ---- failures, cancels and bad sectors ----

std::string Range(const MoveDisk& disk, u32 at) {
  return ReadSectors(disk.Image(), at, disk.Spec().sectors);
}

TEST(PartitionMover, ACancelDuringTheBadSectorTestLeavesTheOldRange) {
  MoveDisk disk(kFat16);
  ASSERT_TRUE(disk.Make());
  const std::string before = Sha256(disk.Image());
  MoveRun r = MoveOnce(disk, disk.Start() + kFat16.sectors + 100, MOVE_FLAG_TEST_BAD, "", true);
  EXPECT_EQ(r.rc, ZK_CANCELED);
  EXPECT_EQ(r.state, MOVE_STATE_INTACT);
  EXPECT_EQ(Sha256(disk.Image()), before);
}

// Before the point of no return a failure ends the copy with that failure and the
// old range is as it was.
TEST(PartitionMover, AFailureBeforeThePointOfNoReturnEndsTheCopy) {
  MoveDisk disk(kFat16);
  ASSERT_TRUE(disk.Make());
  const u32 rel = disk.FillerSector(100);
  ASSERT_NE(rel, ~0u);
  const u32 to = disk.Start() + kFat16.sectors + 100;
  const std::string old = Range(disk, disk.Start());
  struct Case {
    const char* what;
    std::string faults;
  } cases[] = {
      {"write in the destination", "write@0:" + std::to_string(to + rel)},
      {"read in a used unit", "read@0:" + std::to_string(disk.Start() + rel)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    MoveRun r = MoveOnce(disk, to, 0, c.faults);
    EXPECT_NE(r.rc, 0u);
    EXPECT_NE(r.rc, 0xFFFFu);
    EXPECT_EQ(r.state, MOVE_STATE_INTACT);
    EXPECT_TRUE(Range(disk, disk.Start()) == old);
    EXPECT_EQ(disk.Verify(disk.Start()), "");
  }
}

// After it the move runs to its end: the unreadable sector is zeros at its new
// place, every other byte arrives, and the read failure is the answer.
TEST(PartitionMover, AReadFailureAfterThePointOfNoReturnIsZerosAndReported) {
  MoveDisk disk(kFat16);
  ASSERT_TRUE(disk.Make());
  const u32 rel = disk.FillerSector(5000);
  ASSERT_NE(rel, ~0u);
  const u32 to = disk.Start() - 3;
  const std::string before = Range(disk, disk.Start());
  MoveRun early = MoveOnce(disk, disk.Start() + kFat16.sectors + 100, 0,
                           "read@0:" + std::to_string(disk.Start() + rel));
  ASSERT_NE(early.rc, 0u);
  ASSERT_TRUE(Range(disk, disk.Start()) == before);
  MoveRun r = MoveOnce(disk, to, 0, "read@0:" + std::to_string(disk.Start() + rel));
  EXPECT_EQ(r.rc, early.rc);
  EXPECT_EQ(r.state, MOVE_STATE_DONE);
  EXPECT_EQ(ReadSectors(disk.Image(), to + rel, 1), std::string(512, '\0'));
  disk.ExpectFillerSectorZero(5000);
  EXPECT_EQ(disk.Verify(to), "");
}

// A bad sector found in the destination under a used block: nothing is written.
TEST(PartitionMover, ABadDestinationSectorUnderAnExt2FileBlockGives122) {
  MoveDisk disk(kExt2);
  ASSERT_TRUE(disk.Make());
  const u32 rel = disk.FillerSector(7);
  ASSERT_NE(rel, ~0u);
  const u32 to = disk.Start() + kExt2.sectors + 100;
  const std::string before = Sha256(disk.Image());
  MoveRun r = MoveOnce(disk, to, MOVE_FLAG_TEST_BAD, "read@0:" + std::to_string(to + rel));
  EXPECT_EQ(r.rc, 122u);
  EXPECT_EQ(r.state, MOVE_STATE_INTACT);
  EXPECT_EQ(Sha256(disk.Image()), before);
  // A bad sector under a free block is no reason to refuse.
  const u32 freeRel = kExt2.sectors - 8;
  ASSERT_EQ(ReadSectors(disk.Image(), disk.Start() + freeRel, 8), std::string(4096, '\0'));
  r = MoveOnce(disk, to, MOVE_FLAG_TEST_BAD, "read@0:" + std::to_string(to + freeRel));
  EXPECT_EQ(r.rc, 0u);
  EXPECT_EQ(disk.Verify(to), "");
}

// A swap area's header is copied, then written again with the bad pages of the
// destination: those pages reach the disk, and a failed second write is the
// move's answer, not a success.
TEST(PartitionMover, ASwapHeaderWrittenAfterTheCopyCarriesTheBadPagesOrFailsTheMove) {
  MoveDisk disk(kSwap);
  ASSERT_TRUE(disk.Make());
  const std::string original = disk.Dir().File("original.img");
  ASSERT_EQ(zktest::Run("cp --sparse=always " + Quote(disk.Image()) + " " + Quote(original)).status, 0);
  const u32 to = disk.Start() + kSwap.sectors + 100;
  const u32 badRel = 8 * 40 + 3;   // in page 40
  const std::string badRead = "read@0:" + std::to_string(to + badRel);
  struct Case {
    const char* what;
    std::string faults;
    bool fails;
  } cases[] = {
      {"both writes land", badRead, false},
      {"the header's second write fails", badRead + ",write@0:" + std::to_string(to) + "#2", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(zktest::Run("cp --sparse=always " + Quote(original) + " " + Quote(disk.Image())).status, 0);
    MoveRun r = MoveOnce(disk, to, MOVE_FLAG_TEST_BAD, c.faults);
    EXPECT_EQ(r.state, MOVE_STATE_DONE);
    // The copied header is there either way: label and UUID as mkswap wrote them.
    EXPECT_EQ(disk.Verify(to), "");
    const std::string header = ReadSectors(disk.Image(), to, 8);
    RunResult label = zktest::Run("swaplabel " + Quote(disk.Dir().File("verify.part")));
    EXPECT_NE(label.output.find("movevol"), std::string::npos) << label.output;
    EXPECT_NE(label.output.find(kUuidExt), std::string::npos) << label.output;
    if (c.fails) {
      EXPECT_NE(r.rc, 0u);
      EXPECT_NE(r.rc, 0xFFFFu);
      EXPECT_EQ(U32At(header, 1032), 0u) << "no bad page reached the disk";
    } else {
      EXPECT_EQ(r.rc, 0u);
      EXPECT_EQ(U32At(header, 1032), 1u) << "bad page count";
      EXPECT_EQ(U32At(header, 1536), 40u) << "bad page";
    }
  }
}

// The disk stops taking writes after the N-th: never a success, and while the
// state says the old data is intact, it is.
TEST(PartitionMover, ACutAtEachWriteNeverSucceedsAndKeepsTheOldRangeWhileIntact) {
  MoveDisk disk(kFat16);
  ASSERT_TRUE(disk.Make());
  const std::string original = disk.Dir().File("original.img");
  ASSERT_EQ(zktest::Run("cp --sparse=always " + Quote(disk.Image()) + " " + Quote(original)).status, 0);
  const u32 to = disk.Start() + 2048 + 5;
  u32 intact = 0, past = 0;
  bool succeeded = false;
  for (u32 n = 0; n < 400 && !succeeded; ++n) {
    SCOPED_TRACE("writes@0:" + std::to_string(n));
    ASSERT_EQ(zktest::Run("cp --sparse=always " + Quote(original) + " " + Quote(disk.Image())).status, 0);
    MoveRun r = MoveOnce(disk, to, 0, "writes@0:" + std::to_string(n));
    ASSERT_NE(r.rc, 0xFFFFu);
    if (r.rc == 0) {
      succeeded = true;
      EXPECT_EQ(r.state, MOVE_STATE_DONE);
      EXPECT_EQ(disk.Verify(to), "");
      break;
    }
    if (r.state == MOVE_STATE_INTACT) {
      ++intact;
      EXPECT_EQ(disk.Verify(disk.Start()), "");
    } else {
      EXPECT_EQ(r.state, MOVE_STATE_DONE);
      ++past;
    }
  }
  EXPECT_TRUE(succeeded);
  EXPECT_GT(intact, 0u);
  EXPECT_GT(past, 0u);
}

}  // namespace
