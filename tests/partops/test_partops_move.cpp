// The move entry over sparse images with 16,065-sector cylinders made by the real
// tools: primaries and logicals of every movable file system moved both ways,
// apart and overlapping, by whole cylinders and to an exact sector. sfdisk shows the
// new start, the saved length and the type; the volume cut out at its new place
// passes its own checker with its identity and every file's md5 unchanged, and the
// zkaccess program lists every file with its CRC.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "engine/core/AppCallbacks.h"
#include "engine/core/DbgMgr.h"
#include "engine/core/Progress.h"
#include "engine/core/Switches.h"
#include "engine/disk/Disk.h"
#include "engine/disk/PI.h"
#include "partops/Move.h"
#include "partops/PartOpsServices.h"
#include "partops/PartitionMover.h"
#include "platform/Config.h"
#include "support/TestSupport.h"
#include "support/disk_Engine.h"
#include "support/ext2_Volume.h"

using namespace zktest;

namespace {

constexpr u32 kCyl = 16065;
constexpr u32 kTrack = 63;

enum class Fs { Fat16, Fat32, Ext2, Ext3, Ntfs, Swap };

struct Spec {
  const char* name;
  Fs fs;
  u8 type;
  u32 cylinders;
};

constexpr Spec kFat16{"FAT16", Fs::Fat16, 0x06, 2};
constexpr Spec kFat32{"FAT32", Fs::Fat32, 0x0B, 5};
constexpr Spec kExt2{"ext2", Fs::Ext2, 0x83, 2};
constexpr Spec kExt3{"ext3", Fs::Ext3, 0x83, 2};
constexpr Spec kNtfs{"NTFS", Fs::Ntfs, 0x07, 2};
constexpr Spec kSwap{"swap", Fs::Swap, 0x82, 1};

constexpr const char* kUuidFat = "1234-ABCD";
constexpr const char* kUuidExt = "6c1f4a2e-8b3d-4e5f-9a0b-1c2d3e4f5a6b";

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

std::string ZkAccessPath() { return std::string(ZK_BINARY_DIR) + "/zkaccess"; }

// One 16-byte table entry with CHS on the 255-head, 63-sector grid.
void PutEntry(std::string& sector, int slot, u8 type, u32 lba, u32 relative, u32 count) {
  auto chs = [](u32 at, char* out) {
    u32 c = at / kCyl, h = at / kTrack % 255, s = at % kTrack + 1;
    if (c > 1023) c = 1023, h = 254, s = 63;
    out[0] = char(h);
    out[1] = char(s | ((c >> 2) & 0xC0));
    out[2] = char(c & 0xFF);
  };
  char* e = &sector[446 + 16 * slot];
  std::memset(e, 0, 16);
  e[4] = char(type);
  chs(lba, e + 1);
  chs(lba + count - 1, e + 5);
  std::memcpy(e + 8, &relative, 4);
  std::memcpy(e + 12, &count, 4);
}

// The extended partition's chain: a head at its start that only links to the
// EPBR one track before the logical partition.
bool WriteChain(const std::string& image, u32 extStart, u32 start, u32 sectors, u8 type) {
  std::string head(512, '\0'), own(512, '\0');
  head[510] = own[510] = char(0x55);
  head[511] = own[511] = char(0xAA);
  const u32 epbr = start - kTrack;
  PutEntry(head, 1, 0x05, epbr, epbr - extStart, sectors + kTrack);
  PutEntry(own, 0, type, start, kTrack, sectors);
  return WriteSectors(image, extStart, head) && WriteSectors(image, epbr, own);
}

// A disk with one volume: a primary at cylinder `at`, or a logical one track past
// cylinder `at` inside an extended partition from cylinder 1 to the disk's end.
class MoveDisk {
 public:
  // extCyl: where the extended partition starts.
  MoveDisk(const Spec& spec, bool logical, u32 at, u32 diskCylinders, u32 extCyl = 1)
      : spec_(spec), logical_(logical), diskCyl_(diskCylinders), extCyl_(extCyl) {
    start_ = at * kCyl + (logical ? kTrack : 0);
    sectors_ = spec.cylinders * kCyl - (logical ? kTrack : 0);
    image_ = dir_.File("move disk.img");
  }

  bool Make() {
    char script[160];
    if (logical_)
      std::snprintf(script, sizeof script, "label: dos\n%u,%u,5\n", extCyl_ * kCyl,
                    (diskCyl_ - extCyl_) * kCyl);
    else
      std::snprintf(script, sizeof script, "label: dos\n%u,%u,%x\n", start_, sectors_, spec_.type);
    if (!MakeImage(image_, u64(diskCyl_) * kCyl * 512, script)) return false;
    if (logical_ && !WriteChain(image_, extCyl_ * kCyl, start_, sectors_, spec_.type)) return false;
    const std::string files = dir_.File("files");
    Run("mkdir -p " + Quote(files + "/sub dir"));
    if (spec_.fs != Fs::Swap) {
      contents_["a small.txt"] = "hello from the old place\n";
      contents_["big file.bin"] = Pattern(1, 400000);
      contents_["sub dir/inner.bin"] = Pattern(2, 70001);
      for (auto& [name, bytes] : contents_) WriteFile(files + "/" + name, bytes);
    }
    switch (spec_.fs) {
      case Fs::Fat16:
      case Fs::Fat32: {
        const std::string args = std::string(spec_.fs == Fs::Fat16 ? "-F 16 -s 4" : "-F 32 -s 1") +
                                 " -n MOVEVOL -i 1234ABCD";
        if (!MkfsFat(image_, start_, sectors_, args)) return false;
        if (!MmdIn(image_, start_, "/sub dir")) return false;
        for (auto& [name, bytes] : contents_)
          if (!McopyIn(image_, start_, files + "/" + name, "/" + name)) return false;
        break;
      }
      case Fs::Ext2:
      case Fs::Ext3: {
        const std::string args = std::string("-t ") + (spec_.fs == Fs::Ext2 ? "ext2" : "ext3") +
                                 " -b 4096 -L movevol -U " + kUuidExt + " " + kExt2Features +
                                 " -d " + Quote(files);
        if (!MkfsExt(image_, start_, sectors_, args)) return false;
        break;
      }
      case Fs::Ntfs: {
        if (!MkfsNtfs(image_, start_, sectors_, "-L movevol")) return false;
        contents_.erase("sub dir/inner.bin");
        const std::string cut = dir_.File("ntfs.part");
        if (!CutPartition(image_, start_, sectors_, cut)) return false;
        for (auto& [name, bytes] : contents_)
          if (RunOk("ntfscp -q " + Quote(cut) + " " + Quote(files + "/" + name) + " " +
                    Quote(name)).status != 0)
            return false;
        if (!PastePartition(image_, start_, cut)) return false;
        Run("rm -f " + Quote(cut));
        break;
      }
      case Fs::Swap:
        if (!MkSwap(image_, start_, sectors_, std::string("-L movevol -U ") + kUuidExt))
          return false;
        break;
    }
    return MarkPreferenceSector(image_);
  }

  // Checker, identity and md5s of the volume at a sector; "" when all is well.
  std::string Verify(u32 at) const {
    const std::string cut = dir_.File("verify.part");
    if (!CutPartition(image_, at, sectors_, cut)) return "cut failed";
    std::string problems;
    RunResult id = Run("blkid -p -o export -s UUID -s LABEL " + Quote(cut));
    const bool fat = spec_.fs == Fs::Fat16 || spec_.fs == Fs::Fat32;
    if (spec_.fs != Fs::Ntfs &&
        id.output.find(std::string("UUID=") + (fat ? kUuidFat : kUuidExt)) == std::string::npos)
      problems += "uuid: " + id.output;
    if (id.output.find("movevol") == std::string::npos && id.output.find("MOVEVOL") == std::string::npos)
      problems += "label: " + id.output;
    RunResult check;
    check.status = 0;
    if (fat) check = Run("fsck.fat -n " + Quote(cut));
    if (spec_.fs == Fs::Ext2 || spec_.fs == Fs::Ext3) check = Run("e2fsck -fn " + Quote(cut));
    if (spec_.fs == Fs::Ntfs)
      check = Run("ntfsresize -i -f -n " + Quote(cut) + " && ntfsfix -n " + Quote(cut));
    if (check.status != 0) problems += "checker: " + check.output;
    for (auto& [name, bytes] : contents_) {
      if (name == skip_) continue;
      if (Md5(Content(cut, name)) != Md5(bytes)) problems += "md5 of " + name + "\n";
    }
    Run("rm -f " + Quote(cut) + " " + Quote(cut + ".out"));
    return problems;
  }

  std::string Content(const std::string& cut, const std::string& name) const {
    std::string bytes;
    switch (spec_.fs) {
      case Fs::Fat16:
      case Fs::Fat32:
        McopyOut(cut, 0, "/" + name, bytes);
        break;
      case Fs::Ext2:
      case Fs::Ext3:
        Run("debugfs -R " + Quote("cat \"/" + name + "\"") + " " + Quote(cut) +
            " 2>/dev/null | cat > " + Quote(cut + ".out"));
        ReadFile(cut + ".out", bytes);
        break;
      case Fs::Ntfs:
        Run("ntfscat " + Quote(cut) + " " + Quote(name) + " 2>/dev/null | cat > " + Quote(cut + ".out"));
        ReadFile(cut + ".out", bytes);
        break;
      case Fs::Swap:
        break;
    }
    return bytes;
  }

  // Every file with its CRC in zkaccess's recursive listing of the partition that
  // holds them (zkaccess numbers free areas too).
  std::string VerifyListing() const {
    if (contents_.empty()) return "";
    std::string listing;
    for (int n = 1; n <= 6 && listing.empty(); ++n) {
      const std::string line = "cd " + Quote(dir_.path()) + " && ZK_DISKS=" + Quote(image_) +
                               " ZK_STATE=" + Quote(dir_.File("typed state")) + " " +
                               Quote(ZkAccessPath()) + " -recursive yes -compute-crc yes -list '" +
                               std::to_string(n) + ":\\' | cat";
      RunResult r = Run("bash -o pipefail -c " + Quote(line));
      if (r.status == 0 && r.output.find("a small.txt") != std::string::npos) listing = r.output;
    }
    if (listing.empty()) return "no partition lists the files";
    std::string problems;
    for (auto& [name, bytes] : contents_) {
      WriteFile(dir_.File("crc.in"), bytes);
      const std::string crc = Run("python3 -c \"import zlib,sys\nprint('%08x' % (zlib.crc32(open("
                                  "sys.argv[1],'rb').read()) & 0xffffffff))\" " +
                                  Quote(dir_.File("crc.in")))
                                  .output.substr(0, 8);
      std::string path = name;
      for (char& c : path)
        if (c == '/') c = '\\';
      if (listing.find(crc + " \\" + path) == std::string::npos)
        problems += "listing lacks " + crc + " " + path + "\n";
    }
    if (!problems.empty()) problems += listing;
    return problems;
  }

  // A FAT file whose every sector begins with its own stamp, so that its sectors
  // can be found in the image.
  bool AddStampedFat(const std::string& name, u32 sectors) {
    std::string bytes = Pattern(99, sectors * 512);
    for (u32 i = 0; i < sectors; ++i) {
      char stamp[32];
      std::snprintf(stamp, sizeof stamp, "FILLER-SECTOR-%08u", i);
      std::memcpy(&bytes[size_t(i) * 512], stamp, std::strlen(stamp));
    }
    contents_[name] = bytes;
    const std::string host = dir_.File("stamped.bin");
    return WriteFile(host, bytes) && McopyIn(image_, start_, host, "/" + name);
  }
  // The partition-relative sector of the stamped file's first sector at or past `from`.
  u32 StampedSectorFrom(u32 from, u32* index) const {
    for (u32 s = from; s < sectors_; ++s) {
      const std::string sector = ReadSectors(image_, start_ + s, 1);
      if (sector.compare(0, 14, "FILLER-SECTOR-") == 0) {
        *index = u32(std::strtoul(sector.c_str() + 14, nullptr, 10));
        return s;
      }
    }
    return ~0u;
  }
  // The file's expected bytes have a zeroed sector.
  void ZeroFileSector(const std::string& name, u32 index) {
    std::memset(&contents_[name][size_t(index) * 512], 0, 512);
  }
  void SkipFile(const std::string& name) { skip_ = name; }
  const TempDir& Dir() const { return dir_; }
  const std::string& Image() const { return image_; }
  u32 Start() const { return start_; }
  u32 Sectors() const { return sectors_; }
  const Spec& spec() const { return spec_; }
  const std::map<std::string, std::string>& Contents() const { return contents_; }

 private:
  Spec spec_;
  bool logical_;
  u32 diskCyl_;
  u32 extCyl_;
  TempDir dir_;
  std::string image_;
  u32 start_ = 0;
  u32 sectors_ = 0;
  std::map<std::string, std::string> contents_;
  std::string skip_;
};

struct MoveResult {
  ZKSTATUS rc = 0xFFFF;
  u32 start = 0;
  u32 length = 0;
  u8 type = 0;
  bool moving = false;
};

u32 g_pollTime = 0;
u32 StepClock() { return g_pollTime += 10; }
u32 AnswerCancel(u32 event, u32, u32, u32, u32) {
  return event == ZK_PROGRESS_EVENT_POLL ? ZK_HOST_CANCEL : 0;
}

// debugLog: a debug log to write (empty: none).
MoveResult MoveOnce(const MoveDisk& disk, u32 to, u32 flags, const std::string& faults = "",
                    bool cancel = false, const std::string& debugLog = "") {
  MoveResult out;
  SetDiskEnvironment(disk.Dir(), disk.Image(), faults);
  {
    EngineSession engine;
    if (!debugLog.empty()) {
      std::string windowsPath;
      if (!platform::HostToWindowsPath(debugLog, windowsPath) || !g_dbgMgr) {
        ADD_FAILURE() << "debug log";
        return out;
      }
      engine.SetSwitch(SW_DBG, windowsPath.c_str());
      if (g_dbgMgr->Init() != ZK_OK) ADD_FAILURE() << "debug log";
      g_dbgMgr->SetLevel(5);
    }
    if (engine.Start() != ZK_OK) {
      ADD_FAILURE() << "engine start";
      return out;
    }
    PART_INFO* pi = PartitionAt(disk.Start());
    if (!pi) {
      ADD_FAILURE() << "no partition at " << disk.Start();
      return out;
    }
    std::unique_ptr<PROGRESS_MONITOR> monitor;
    if (cancel) {
      monitor = std::make_unique<PROGRESS_MONITOR>();
      monitor->SetCallback(AnswerCancel);
      monitor->SetMaxDepth(8);
      SetProgressPollClock(StepClock);
    }
    out.rc = enMove(pi, to, flags);
    SetProgressPollClock(nullptr);
    out.start = pi->StartSect;
    out.length = pi->NumSects;
    out.type = pi->Type;
    out.moving = (pi->Flags & PI_MOVING) != 0;
  }
  SetDiskEnvironment(disk.Dir(), disk.Image());
  return out;
}

// The partition sfdisk shows that is not the extended one.
SfdiskPartition Volume(const std::string& image) {
  for (const SfdiskPartition& p : SfdiskList(image))
    if (p.type != 0x05 && p.type != 0x0F) return p;
  ADD_FAILURE() << "sfdisk shows no volume";
  return {};
}

void ExpectTableClean(const std::string& image) {
  RunResult v = zktest::Run("sfdisk --verify " + Quote(image));
  EXPECT_EQ(v.status, 0) << v.output;
  EXPECT_EQ(v.output.find("roblem"), std::string::npos) << v.output;
}

bool Copy(const std::string& from, const std::string& to) {
  return Run("cp --sparse=always " + Quote(from) + " " + Quote(to)).status == 0;
}

struct Target {
  const char* what;
  s64 shift;     // sectors from the old start
  u32 flags;
};

// Primaries sit at cylinder L + 2 of a disk 3L + 5 cylinders long (L the volume's
// cylinders): room for a move apart both ways.
void MovesEveryWay(const Spec& spec, bool logical) {
  const u32 L = spec.cylinders;
  const u32 at = L + 3;
  MoveDisk disk(spec, logical, at, 3 * L + 7);
  ASSERT_TRUE(disk.Make());
  ASSERT_EQ(disk.Verify(disk.Start()), "");
  const std::string original = disk.Dir().File("original.img");
  ASSERT_TRUE(Copy(disk.Image(), original));
  const s64 cyl = kCyl;
  const std::vector<Target> targets = {
      {"towards the start, apart", -s64(L + 1) * cyl, 0},
      {"towards the start, overlapping", -cyl, 0},
      {"towards the end, overlapping", cyl, 0},
      {"towards the end, apart", s64(L + 1) * cyl, 0},
      {"towards the start, rounded towards the old start", -2 * cyl - 5000, 0},
      {"towards the end, rounded up", 200, 0},
      {"to an exact sector before", -4321, ENMOVE_FLAG_EXACT},
      {"to an exact sector after", s64(L) * cyl + 777, ENMOVE_FLAG_EXACT},
  };
  for (const Target& t : targets) {
    SCOPED_TRACE(std::string(spec.name) + (logical ? " logical " : " primary ") + t.what);
    ASSERT_TRUE(Copy(original, disk.Image()));
    const u32 asked = u32(s64(disk.Start()) + t.shift);
    u32 want = asked;
    if (!(t.flags & ENMOVE_FLAG_EXACT)) {
      // Whole cylinders (a logical one track past them), towards the asked sector.
      const u32 base = logical ? kTrack : 0;
      const u32 below = (asked - base) / kCyl * kCyl + base;
      want = below == asked ? asked : below + kCyl;
    }
    MoveResult r = MoveOnce(disk, asked, t.flags);
    ASSERT_EQ(r.rc, 0u);
    EXPECT_EQ(r.start, want);
    EXPECT_EQ(r.length, disk.Sectors());
    EXPECT_FALSE(r.moving);
    const SfdiskPartition p = Volume(disk.Image());
    EXPECT_EQ(p.start, want);
    EXPECT_EQ(p.size, disk.Sectors());
    EXPECT_EQ(p.type, unsigned(spec.type));
    EXPECT_EQ(p.logical, logical);
    ExpectTableClean(disk.Image());
    EXPECT_EQ(disk.Verify(want), "");
    if (spec.fs == Fs::Ntfs) {
      // Hidden sectors: the new start on a primary, the track on a logical; the
      // boot sector's copy at the volume's end says the same.
      const std::string boot = ReadSectors(disk.Image(), want, 1);
      u32 hidden = 0, backupHidden = 0;
      u64 total = 0;
      std::memcpy(&hidden, boot.data() + 28, 4);
      std::memcpy(&total, boot.data() + 40, 8);
      const std::string backup = ReadSectors(disk.Image(), want + total, 1);
      std::memcpy(&backupHidden, backup.data() + 28, 4);
      EXPECT_EQ(hidden, logical ? kTrack : want) << "hidden sectors";
      EXPECT_EQ(backup.compare(3, 4, "NTFS"), 0);
      EXPECT_EQ(backupHidden, hidden) << "hidden sectors of the copy";
    }
  }
  // The program itself reads the last place.
  EXPECT_EQ(disk.VerifyListing(), "");
}

TEST(Move, Fat16Primary) { MovesEveryWay(kFat16, false); }
TEST(Move, Fat16Logical) { MovesEveryWay(kFat16, true); }
TEST(Move, Fat32Primary) { MovesEveryWay(kFat32, false); }
TEST(Move, Fat32Logical) { MovesEveryWay(kFat32, true); }
TEST(Move, Ext2Primary) { MovesEveryWay(kExt2, false); }
TEST(Move, Ext2Logical) { MovesEveryWay(kExt2, true); }
TEST(Move, Ext3Primary) { MovesEveryWay(kExt3, false); }
TEST(Move, Ext3Logical) { MovesEveryWay(kExt3, true); }
TEST(Move, NtfsPrimary) { MovesEveryWay(kNtfs, false); }
TEST(Move, NtfsLogical) { MovesEveryWay(kNtfs, true); }
TEST(Move, SwapPrimary) { MovesEveryWay(kSwap, false); }
TEST(Move, SwapLogical) { MovesEveryWay(kSwap, true); }

// The extended partition as sfdisk shows it.
SfdiskPartition Extended(const std::string& image) {
  for (const SfdiskPartition& p : SfdiskList(image))
    if (p.type == 0x05 || p.type == 0x0F) return p;
  ADD_FAILURE() << "sfdisk shows no extended partition";
  return {};
}

// A logical partition moved to before the extended partition's start takes that
// start with it; moved away again, the extended start keeps a head that links to it.
TEST(MoveEdges, ALogicalBeforeTheExtendedStartTakesItAlong) {
  MoveDisk disk(kFat16, true, 5, 12, 3);
  ASSERT_TRUE(disk.Make());
  const u32 to = kCyl + kTrack;
  MoveResult r = MoveOnce(disk, to, 0);
  ASSERT_EQ(r.rc, 0u);
  EXPECT_EQ(r.start, to);
  EXPECT_EQ(Volume(disk.Image()).start, to);
  EXPECT_EQ(Extended(disk.Image()).start, kCyl);
  EXPECT_EQ(Extended(disk.Image()).start + Extended(disk.Image()).size, 12u * kCyl);
  ExpectTableClean(disk.Image());
  EXPECT_EQ(disk.Verify(to), "");

  SetDiskEnvironment(disk.Dir(), disk.Image());
  {
    EngineSession engine;
    ASSERT_EQ(engine.Start(), ZK_OK);
    PART_INFO* pi = PartitionAt(to);
    ASSERT_NE(pi, nullptr);
    r.rc = enMove(pi, 6 * kCyl + kTrack, 0);
  }
  ASSERT_EQ(r.rc, 0u);
  EXPECT_EQ(Volume(disk.Image()).start, 6u * kCyl + kTrack);
  EXPECT_EQ(Extended(disk.Image()).start, kCyl);
  ExpectTableClean(disk.Image());
  EXPECT_EQ(disk.Verify(6 * kCyl + kTrack), "");
  EXPECT_EQ(disk.VerifyListing(), "");
}

// The extended partition's own start moves both ways; its logical partition stays.
TEST(MoveEdges, TheExtendedPartitionsStartMoves) {
  MoveDisk disk(kFat16, true, 6, 12, 3);
  ASSERT_TRUE(disk.Make());
  for (u32 cyl : {1u, 4u}) {
    SCOPED_TRACE(cyl);
    SetDiskEnvironment(disk.Dir(), disk.Image());
    MoveResult r;
    {
      EngineSession engine;
      ASSERT_EQ(engine.Start(), ZK_OK);
      PART_INFO* ext = g_DiskList ? g_DiskList->PrimaryExtended : nullptr;
      ASSERT_NE(ext, nullptr);
      r.rc = enMove(ext, cyl * kCyl, 0);
      r.start = ext->StartSect;
    }
    ASSERT_EQ(r.rc, 0u);
    EXPECT_EQ(r.start, cyl * kCyl);
    EXPECT_EQ(Extended(disk.Image()).start, cyl * kCyl);
    EXPECT_EQ(Extended(disk.Image()).start + Extended(disk.Image()).size, 12u * kCyl);
    EXPECT_EQ(Volume(disk.Image()).start, disk.Start());
    ExpectTableClean(disk.Image());
    EXPECT_EQ(disk.Verify(disk.Start()), "");
  }
}

// ---- the type at the new place ----

TEST(MoveTypes, PrimaryTypesFollowCylinder1024) {
  struct Row {
    u8 saved;
    u8 past, below, belowFat12, belowSmall;
  };
  const Row rows[] = {
      {0x01, 0x0E, 0x01, 0x01, 0x01}, {0x06, 0x0E, 0x06, 0x06, 0x06}, {0x0B, 0x0C, 0x0B, 0x0B, 0x0B},
      {0x0C, 0x0C, 0x0B, 0x0B, 0x0B}, {0x0E, 0x0E, 0x06, 0x01, 0x04}, {0x11, 0x1E, 0x11, 0x11, 0x11},
      {0x16, 0x1E, 0x16, 0x16, 0x16}, {0x1B, 0x1C, 0x1B, 0x1B, 0x1B}, {0x1C, 0x1C, 0x1B, 0x1B, 0x1B},
      {0x1E, 0x1E, 0x16, 0x11, 0x14}, {0x04, 0x04, 0x04, 0x04, 0x04}, {0x07, 0x07, 0x07, 0x07, 0x07},
      {0x83, 0x83, 0x83, 0x83, 0x83},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(int(r.saved));
    EXPECT_EQ(TypeAfterPrimaryMove(r.saved, true, false, false), r.past);
    EXPECT_EQ(TypeAfterPrimaryMove(r.saved, true, true, false), r.past);
    EXPECT_EQ(TypeAfterPrimaryMove(r.saved, false, false, false), r.below);
    EXPECT_EQ(TypeAfterPrimaryMove(r.saved, false, true, false), r.belowFat12);
    EXPECT_EQ(TypeAfterPrimaryMove(r.saved, false, false, true), r.belowSmall);
  }
  EXPECT_EQ(TypeAfterLogicalMove(0x0C), 0x0B);
  EXPECT_EQ(TypeAfterLogicalMove(0x0E), 0x06);
  for (u8 same : {0x06, 0x0B, 0x1C, 0x83, 0x07}) EXPECT_EQ(TypeAfterLogicalMove(same), same);
}

// Answers every question with yes.
class YesHost : public APP_CALLBACKS {
 public:
  YesHost() { SetAppCallbacks(this); }
  ~YesHost() override { SetAppCallbacks(nullptr); }
  u32 MessageBox(const char*, u32, const char*, u32) override {
    ++asked;
    return 6;
  }
  u32 asked = 0;
};

// On a sparse 9 GiB disk: a FAT32 primary moved past cylinder 1024 takes 0x0C (the
// cylinder-1024 question asked once), moved back below it 0x0B.
TEST(MoveTypes, Fat32AcrossCylinder1024) {
  MoveDisk disk(kFat32, false, 1016, 1175);
  ASSERT_TRUE(disk.Make());
  YesHost host;
  const u32 past = 1021 * kCyl;
  MoveResult r = MoveOnce(disk, past, 0);
  ASSERT_EQ(r.rc, 0u);
  EXPECT_EQ(host.asked, 1u);
  SfdiskPartition p = Volume(disk.Image());
  EXPECT_EQ(p.start, past);
  EXPECT_EQ(p.size, disk.Sectors());
  EXPECT_EQ(p.type, 0x0Cu);
  ExpectTableClean(disk.Image());
  EXPECT_EQ(disk.Verify(past), "");

  SetDiskEnvironment(disk.Dir(), disk.Image());
  {
    EngineSession engine;
    ASSERT_EQ(engine.Start(), ZK_OK);
    PART_INFO* pi = PartitionAt(past);
    ASSERT_NE(pi, nullptr);
    r.rc = enMove(pi, 1012 * kCyl, 0);
  }
  ASSERT_EQ(r.rc, 0u);
  p = Volume(disk.Image());
  EXPECT_EQ(p.start, 1012u * kCyl);
  EXPECT_EQ(p.type, 0x0Bu);
  ExpectTableClean(disk.Image());
  EXPECT_EQ(disk.Verify(1012 * kCyl), "");
  RunResult dump = zktest::Run("sfdisk -d " + Quote(disk.Image()));
  char want[64];
  std::snprintf(want, sizeof want, "start=%12u, size=%12u, type=b", 1012 * kCyl, disk.Sectors());
  EXPECT_NE(dump.output.find(want), std::string::npos) << dump.output;
}

// ---- the edge cases ----

TEST(MoveEdges, UnderACylinderTowardsTheStartChangesNothing) {
  MoveDisk disk(kFat16, false, 5, 12);
  ASSERT_TRUE(disk.Make());
  const std::string before = Sha256(disk.Image());
  for (u32 back : {1u, 100u, kCyl - 1}) {
    SCOPED_TRACE(back);
    MoveResult r = MoveOnce(disk, disk.Start() - back, 0);
    EXPECT_EQ(r.rc, ZK_UNCHANGED);
    EXPECT_EQ(r.start, disk.Start());
    EXPECT_EQ(Sha256(disk.Image()), before);
  }
  // The same start, and no room at all.
  EXPECT_EQ(MoveOnce(disk, disk.Start(), 0).rc, ZK_UNCHANGED);
}

// A start past 0xF0000000 is logged as the caller's error and taken as 0: the
// lowest place the room allows.
TEST(MoveEdges, AStartPastTheLimitMovesAsZeroWould) {
  MoveDisk disk(kFat16, false, 5, 12);
  ASSERT_TRUE(disk.Make());
  const std::string original = disk.Dir().File("original.img");
  ASSERT_TRUE(Copy(disk.Image(), original));
  MoveResult zero = MoveOnce(disk, 0, 0);
  ASSERT_EQ(zero.rc, 0u);
  const std::string wantSha = Sha256(disk.Image());
  ASSERT_TRUE(Copy(original, disk.Image()));
  const std::string log = disk.Dir().File("move debug.txt");
  MoveResult r = MoveOnce(disk, 0xFFFFFFFFu, 0, "", false, log);
  EXPECT_EQ(r.rc, 0u);
  EXPECT_EQ(r.start, zero.start);
  EXPECT_EQ(Volume(disk.Image()).start, zero.start);
  EXPECT_EQ(Sha256(disk.Image()), wantSha);
  std::string text;
  ASSERT_TRUE(ReadFile(log, text));
  EXPECT_NE(text.find("GUI error, zkMove( pi, 4294967295)"), std::string::npos) << text;
  EXPECT_EQ(disk.Verify(r.start), "");
}

TEST(MoveEdges, ACancelDuringTheBadSectorTestRestoresEntryAndType) {
  for (bool logical : {false, true}) {
    SCOPED_TRACE(logical ? "logical" : "primary");
    MoveDisk disk(kFat16, logical, 5, 12);
    ASSERT_TRUE(disk.Make());
    const std::string before = Sha256(disk.Image());
    MoveResult r = MoveOnce(disk, disk.Start() + 3 * kCyl, ENMOVE_FLAG_TEST_BAD, "", true);
    EXPECT_EQ(r.rc, ZK_CANCELED);
    EXPECT_EQ(r.start, disk.Start());
    EXPECT_EQ(r.type, 0x06);
    EXPECT_FALSE(r.moving);
    const SfdiskPartition p = Volume(disk.Image());
    EXPECT_EQ(p.start, disk.Start());
    EXPECT_EQ(p.type, 0x06u);
    EXPECT_EQ(Sha256(disk.Image()), before);
  }
  // A logical partition on its way to the extended start: its EPBR had taken the
  // head's sector; the chain goes back to a head that links to it.
  MoveDisk disk(kFat16, true, 5, 12);
  ASSERT_TRUE(disk.Make());
  const std::string dump = zktest::Run("sfdisk -d " + Quote(disk.Image())).output;
  MoveResult r = MoveOnce(disk, kCyl + kTrack, ENMOVE_FLAG_TEST_BAD, "", true);
  EXPECT_EQ(r.rc, ZK_CANCELED);
  EXPECT_EQ(r.start, disk.Start());
  EXPECT_EQ(zktest::Run("sfdisk -d " + Quote(disk.Image())).output, dump);
  ExpectTableClean(disk.Image());
  EXPECT_EQ(disk.Verify(disk.Start()), "");
  // At the next start the same move goes through.
  r = MoveOnce(disk, kCyl + kTrack, 0);
  EXPECT_EQ(r.rc, 0u);
  EXPECT_EQ(Volume(disk.Image()).start, kCyl + kTrack);
  EXPECT_EQ(disk.Verify(kCyl + kTrack), "");
}

// The room before a primary behind an empty extended partition reaches over it
// to the free area before; a move into the extended partition is refused.
TEST(MoveEdges, APrimaryOverTheExtendedPartitionGivesOne) {
  MoveDisk disk(kFat16, false, 6, 12);
  ASSERT_TRUE(disk.Make());
  ASSERT_EQ(zktest::Run("printf '%s\\n' " + Quote(std::to_string(3 * kCyl) + "," +
                        std::to_string(3 * kCyl) + ",5") + " | sfdisk -q -a " +
                        Quote(disk.Image())).status, 0);
  ASSERT_EQ(SfdiskList(disk.Image()).size(), 2u);
  const std::string before = Sha256(disk.Image());
  MoveResult r = MoveOnce(disk, 4 * kCyl, 0);
  EXPECT_EQ(r.rc, ZK_NOT_SUPPORTED);
  EXPECT_EQ(r.start, disk.Start());
  EXPECT_EQ(Sha256(disk.Image()), before);
}

// The first logical partition moved onto the extended partition's start: its EPBR
// becomes the chain's head; moved away again, a head at that start links to it.
TEST(MoveEdges, ALogicalAtTheExtendedStartAndAwayAgain) {
  MoveDisk disk(kFat16, true, 5, 12);
  ASSERT_TRUE(disk.Make());
  MoveResult r = MoveOnce(disk, kCyl + kTrack, 0);
  ASSERT_EQ(r.rc, 0u);
  EXPECT_EQ(r.start, kCyl + kTrack);
  SfdiskPartition p = Volume(disk.Image());
  EXPECT_EQ(p.start, kCyl + kTrack);
  EXPECT_TRUE(p.logical);
  ExpectTableClean(disk.Image());
  EXPECT_EQ(disk.Verify(kCyl + kTrack), "");
  // The logical's own entry is now in the sector at the extended start.
  const std::string head = ReadSectors(disk.Image(), kCyl, 1);
  EXPECT_EQ(u8(head[446 + 4]), 0x06);

  SetDiskEnvironment(disk.Dir(), disk.Image());
  r = {};
  {
    EngineSession engine;
    ASSERT_EQ(engine.Start(), ZK_OK);
    PART_INFO* pi = PartitionAt(kCyl + kTrack);
    ASSERT_NE(pi, nullptr);
    r.rc = enMove(pi, 4 * kCyl + kTrack, 0);
    r.start = pi->StartSect;
  }
  ASSERT_EQ(r.rc, 0u);
  EXPECT_EQ(r.start, 4 * kCyl + kTrack);
  p = Volume(disk.Image());
  EXPECT_EQ(p.start, 4 * kCyl + kTrack);
  ExpectTableClean(disk.Image());
  EXPECT_EQ(disk.Verify(4 * kCyl + kTrack), "");
  const std::string link = ReadSectors(disk.Image(), kCyl, 1);
  EXPECT_EQ(u8(link[446 + 4]), 0x00);
  EXPECT_EQ(u8(link[446 + 16 + 4]), 0x05);
  // The program starts over the image and lists the files at the new place.
  EXPECT_EQ(disk.VerifyListing(), "");
}

// ---- the boot configuration after a move ----

// A hive at path filled from .reg sections whose keys start at the root.
bool MakeHive(const std::string& path, const std::string& reg) {
  if (Run("python3 " + Quote(std::string(ZK_SOURCE_DIR) + "/tests/bootconfig/make_empty_hive.py") +
          " " + Quote(path)).status != 0)
    return false;
  std::string text = "Windows Registry Editor Version 5.00\r\n\r\n";
  std::istringstream in(reg);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("[\\", 0) == 0) line = "[HKEY_LOCAL_MACHINE\\ZK" + line.substr(1);
    text += line + "\r\n";
  }
  return WriteFile(path + ".reg", text + "\r\n") &&
         RunOk("hivexregedit --merge " + Quote(path) + " --prefix 'HKEY_LOCAL_MACHINE\\ZK' " +
               Quote(path + ".reg") + " 2>&1").status == 0;
}

std::string Hex(const std::string& bytes) {
  std::string out;
  for (unsigned char c : bytes) {
    char x[4];
    std::snprintf(x, sizeof x, "%s%02x", out.empty() ? "" : ",", c);
    out += x;
  }
  return out;
}
std::string Le(u64 v, int bytes) {
  std::string s(size_t(bytes), '\0');
  for (int i = 0; i < bytes; ++i) s[size_t(i)] = char(v >> (8 * i));
  return s;
}
// A BCD device element: the partition's byte offset at 32, the disk signature at 56.
std::string DeviceElement(u32 signature, u64 offset) {
  std::string e(88, '\x5A');
  e.replace(32, 8, Le(offset, 8));
  e.replace(56, 4, Le(signature, 4));
  return e;
}

// A value's bytes as hivexget gives them out of a hive on the moved volume.
std::string HiveValue(const MoveDisk& disk, u32 at, const std::string& dosPath,
                      const std::string& key, const std::string& name) {
  const std::string host = disk.Dir().File("got.hiv");
  std::string bytes;
  if (!McopyOut(disk.Image(), at, dosPath, bytes) || !WriteFile(host, bytes)) return "no hive";
  Run("hivexget " + Quote(host) + " " + Quote(key) + " " + Quote(name) + " | cat > " +
      Quote(host + ".value"));
  std::string value;
  ReadFile(host + ".value", value);
  return value;
}

// The BCD store's device element and the mounted-devices value that named the old
// offset name the new one; a value of another disk stays.
constexpr u32 kSignature = 0x1A2B3C4D;
constexpr u32 kOther = 0x0BADF00D;

// The disk signature, a BCD store whose loader object names the partition and
// \WINNT, and that Windows's system hive with the partition's mounted devices (C:)
// and another disk's value at the same offset (E:).
bool PutWindowsHives(const MoveDisk& disk) {
  std::string mbr = ReadSectors(disk.Image(), 0, 1);
  mbr.replace(440, 4, Le(kSignature, 4));
  if (!WriteSectors(disk.Image(), 0, mbr)) return false;
  const u64 oldOffset = u64(disk.Start()) * 512;
  const std::string hives = disk.Dir().File("hives");
  zktest::Run("mkdir -p " + Quote(hives));
  if (!MakeHive(hives + "/bcd", "[\\Objects]\n\n[\\Objects\\{aaaa}]\n\n[\\Objects\\{aaaa}\\Elements]\n\n"
                                "[\\Objects\\{aaaa}\\Elements\\11000001]\n\"Element\"=hex:" +
                                Hex(DeviceElement(kSignature, oldOffset)) +
                                "\n\n[\\Objects\\{aaaa}\\Elements\\22000002]\n"
                                "\"Element\"=\"\\\\WINNT\"\n"))
    return false;
  if (!MakeHive(hives + "/system",
                "[\\MountedDevices]\n\"\\\\DosDevices\\\\C:\"=hex:" +
                    Hex(Le(kSignature, 4) + Le(oldOffset, 8)) +
                    "\n\"\\\\DosDevices\\\\E:\"=hex:" + Hex(Le(kOther, 4) + Le(oldOffset, 8)) +
                    "\n\n[\\Select]\n\"Current\"=dword:00000001\n\n[\\ControlSet001]\n\n"
                    "[\\ControlSet001\\Control]\n\n"))
    return false;
  if (!WriteFile(hives + "/x", "x")) return false;
  for (const char* folder : {"/BOOT", "/WINNT", "/WINNT/system32", "/WINNT/system32/config"})
    if (!MmdIn(disk.Image(), disk.Start(), folder)) return false;
  bool ok = McopyIn(disk.Image(), disk.Start(), hives + "/bcd", "/BOOT/BCD") &&
            McopyIn(disk.Image(), disk.Start(), hives + "/system", "/WINNT/system32/config/system") &&
            McopyIn(disk.Image(), disk.Start(), hives + "/x", "/WINNT/system32/ntoskrnl.exe");
  for (const char* f : {"sam", "software", "security", "system.alt"})
    ok = ok && McopyIn(disk.Image(), disk.Start(), hives + "/x", std::string("/WINNT/system32/config/") + f);
  return ok;
}

// The partition's values name the new place, the other disk's stays.
void ExpectHivesAt(const MoveDisk& disk, u32 from, u32 to) {
  const u64 oldOffset = u64(from) * 512, newOffset = u64(to) * 512;
  EXPECT_EQ(Hex(HiveValue(disk, to, "/BOOT/BCD", "\\Objects\\{aaaa}\\Elements\\11000001", "Element")),
            Hex(DeviceElement(kSignature, newOffset)));
  EXPECT_EQ(Hex(HiveValue(disk, to, "/WINNT/system32/config/system", "\\MountedDevices",
                          "\\DosDevices\\C:")),
            Hex(Le(kSignature, 4) + Le(newOffset, 8)));
  EXPECT_EQ(Hex(HiveValue(disk, to, "/WINNT/system32/config/system", "\\MountedDevices",
                          "\\DosDevices\\E:")),
            Hex(Le(kOther, 4) + Le(oldOffset, 8)));
}

TEST(MoveBootFiles, TheBcdStoreAndMountedDevicesFollowTheMove) {
  MoveDisk disk(kFat16, false, 5, 12);
  ASSERT_TRUE(disk.Make());
  ASSERT_TRUE(PutWindowsHives(disk));
  const u32 to = disk.Start() - 2 * kCyl;
  MoveResult r = MoveOnce(disk, to, 0);
  ASSERT_EQ(r.rc, 0u);
  ExpectHivesAt(disk, disk.Start(), to);
  EXPECT_EQ(disk.Verify(to), "");
}

// LILO's pieces as its installer leaves them, with their addresses based at `base`
// (the same layout as the boot-configuration tests build): the boot sector's head,
// the descriptor table, two map sectors, the image's sectors and a list.
constexpr u32 kTable = 16000, kMap1 = 16010, kMap2 = 16011, kImage = 16020, kText = 16021,
              kRoot = 16022, kList = 16030, kFurther = 16031;

std::string Linear(u32 sector, u32 disk = 0, u8 count = 1) {
  std::string a(5, '\0');
  a[0] = char(sector);
  a[1] = char(sector >> 8);
  a[2] = char(0xC0 | disk);
  a[3] = char(sector >> 16);
  a[4] = char(count);
  return a;
}
std::string Chs(u32 sector, u8 count = 1) {
  const u32 c = sector / kCyl, h = sector / kTrack % 255, s = sector % kTrack + 1;
  std::string a(5, '\0');
  a[0] = char(s | (c >> 8 & 3) << 6);
  a[1] = char(c);
  a[2] = char(0x80);
  a[3] = char(h);
  a[4] = char(count);
  return a;
}
void Put(std::string& s, size_t at, const std::string& bytes) { s.replace(at, bytes.size(), bytes); }

struct LiloPieces {
  std::string boot, table, map1, map2, image, list;
};
LiloPieces BuildLilo(u32 base, const std::string& mbr) {
  LiloPieces f;
  f.boot = mbr;
  std::string head(102, '\0');
  Put(head, 6, "LILO");
  head[10] = 1;
  Put(head, 24, Linear(base + kTable));
  Put(head, 29, Chs(base + kTable + 1));
  Put(head, 34, Linear(base + kFurther));
  Put(head, 42, Chs(base + kList));
  Put(head, 52, Linear(base + 100) + Linear(7, 0) + Linear(base + 200, 1));
  Put(f.boot, 0, head);
  f.table.assign(1024, '\0');
  f.table[4] = 'L';
  Put(f.table, 4 + 32, std::string("\1\0\0\0", 4));
  Put(f.table, 4 + 36, Linear(base + kMap1));
  Put(f.table, 4 + 41, Chs(base + kImage));
  u16 sum = 0xABCD;
  for (size_t i = 2; i < 1024; i += 2) sum ^= u16(u8(f.table[i]) | u8(f.table[i + 1]) << 8);
  f.table[0] = char(sum);
  f.table[1] = char(sum >> 8);
  f.map1.assign(512, '\0');
  Put(f.map1, 0, Linear(base + 300) + Chs(base + 301) + Linear(base + 300, 2) + Linear(20000));
  Put(f.map1, 505, Linear(base + kMap2));
  f.map2.assign(512, '\0');
  Put(f.map2, 0, Linear(base + 400));
  f.image.assign(512, '\0');
  Put(f.image, 5, Linear(base + kText));
  Put(f.image, 10, Linear(base + kRoot));
  f.list.assign(512, '\0');
  Put(f.list, 0, Linear(base + 500) + Linear(30));
  return f;
}

// After a move every LILO address inside the old range names the same sector at
// the new place; addresses of another disk or outside the range stay.
TEST(MoveBootFiles, LiloAddressesFollowTheMovedRange) {
  MoveDisk disk(kExt2, false, 5, 12);
  ASSERT_TRUE(disk.Make());
  const u32 from = disk.Start();
  const std::string mbr = ReadSectors(disk.Image(), 0, 1);
  const LiloPieces old = BuildLilo(from, mbr);
  ASSERT_TRUE(WriteSectors(disk.Image(), 0, old.boot));
  ASSERT_TRUE(WriteSectors(disk.Image(), from + kTable, old.table));
  ASSERT_TRUE(WriteSectors(disk.Image(), from + kMap1, old.map1));
  ASSERT_TRUE(WriteSectors(disk.Image(), from + kMap2, old.map2));
  ASSERT_TRUE(WriteSectors(disk.Image(), from + kImage, old.image));
  ASSERT_TRUE(WriteSectors(disk.Image(), from + kList, old.list));
  const u32 to = from - 2 * kCyl;
  // Every sector moves: LILO's pieces lie in blocks the volume counts free.
  MoveResult r = MoveOnce(disk, to, MOVE_FLAG_EVERY_SECTOR);
  ASSERT_EQ(r.rc, 0u);
  LiloPieces want = BuildLilo(to, mbr);
  Put(want.map1, 10, Linear(from + 300, 2));
  Put(want.boot, 62, Linear(from + 200, 1));
  const std::string boot = ReadSectors(disk.Image(), 0, 1);
  EXPECT_EQ(Hex(boot.substr(0, 102)), Hex(want.boot.substr(0, 102)));
  EXPECT_EQ(Volume(disk.Image()).start, to);
  EXPECT_EQ(Hex(ReadSectors(disk.Image(), to + kTable, 2)), Hex(want.table));
  EXPECT_EQ(Hex(ReadSectors(disk.Image(), to + kMap1, 1)), Hex(want.map1));
  EXPECT_EQ(Hex(ReadSectors(disk.Image(), to + kMap2, 1)), Hex(want.map2));
  EXPECT_EQ(Hex(ReadSectors(disk.Image(), to + kImage, 1)), Hex(want.image));
  EXPECT_EQ(Hex(ReadSectors(disk.Image(), to + kList, 1)), Hex(want.list));
  EXPECT_EQ(disk.Verify(to), "");
}

// grub-legacy's shell on an image: the commands after "device (hd0) image".
bool GrubShell(const TempDir& dir, const std::string& image, const std::string& commands) {
  const std::string file = dir.File("grub.cmd");
  if (!WriteFile(file, "device (hd0) " + image + "\n" + commands + "quit\n")) return false;
  RunResult r = RunOk("timeout 120 grub --batch --device-map=/dev/null < " + Quote(file) + " 2>&1");
  const bool ok = r.output.find("rror") == std::string::npos;
  EXPECT_TRUE(ok) << r.output;
  return ok;
}

// A moved ext2 partition holding grub's files: the MBR's pointer to stage 2 and
// stage 2's block list are what grub's own install writes on a copy afterwards.
TEST(MoveBootFiles, GrubsStage2PointerFollowsTheMove) {
  MoveDisk disk(kExt2, false, 5, 12);
  ASSERT_TRUE(disk.Make());
  const u32 from = disk.Start();
  const std::string part = disk.Dir().File("grubpart.img"), cmds = disk.Dir().File("debugfs.cmd");
  ASSERT_TRUE(CutPartition(disk.Image(), from, disk.Sectors(), part));
  std::string c = "mkdir boot\nmkdir boot/grub\n";
  for (const char* f : {"stage1", "stage2", "e2fs_stage1_5"})
    c += std::string("write /usr/lib/grub/x86_64-pc/") + f + " boot/grub/" + f + "\n";
  ASSERT_TRUE(WriteFile(disk.Dir().File("grub.conf"), "root (hd0,0)\n"));
  c += "write " + disk.Dir().File("grub.conf") + " boot/grub/grub.conf\n";
  ASSERT_TRUE(WriteFile(cmds, c));
  ASSERT_EQ(RunOk("debugfs -w -f " + Quote(cmds) + " " + Quote(part) + " >/dev/null 2>&1").status, 0);
  ASSERT_TRUE(PastePartition(disk.Image(), from, part));
  const std::string install =
      "root (hd0,0)\ninstall /boot/grub/stage1 (hd0) /boot/grub/stage2 p /boot/grub/grub.conf\n";
  // grub's device command takes no blanks in a path.
  const std::string link = disk.Dir().File("grubdisk.img");
  ASSERT_EQ(zktest::Run("ln -s " + Quote(disk.Image()) + " " + Quote(link)).status, 0);
  ASSERT_TRUE(GrubShell(disk.Dir(), link, install));
  const std::string before = ReadSectors(disk.Image(), 0, 1);

  const u32 to = from - 3 * kCyl;
  MoveResult r = MoveOnce(disk, to, 0);
  ASSERT_EQ(r.rc, 0u);
  const std::string fresh = disk.Dir().File("fresh.img");
  ASSERT_TRUE(Copy(disk.Image(), fresh));
  ASSERT_TRUE(GrubShell(disk.Dir(), fresh, install));
  const std::string freshMbr = ReadSectors(fresh, 0, 1);
  u32 first = 0;
  std::memcpy(&first, freshMbr.data() + 68, 4);
  ASSERT_GE(first, to);
  ASSERT_NE(before.substr(68, 4), freshMbr.substr(68, 4));
  EXPECT_EQ(Hex(ReadSectors(disk.Image(), 0, 1).substr(68, 4)), Hex(freshMbr.substr(68, 4)));
  EXPECT_EQ(Hex(ReadSectors(disk.Image(), first, 1).substr(448, 64)),
            Hex(ReadSectors(fresh, first, 1).substr(448, 64)));
  EXPECT_EQ(disk.Verify(to), "");
}

// ---- interruptions ----

// The disk takes only the first N writes, one run per N from 0 until the move
// succeeds: never a success before, and every cut keeps the promise: while the
// entry does not show the guard type, it is the saved one and the old range holds
// the whole volume; once the final entry is written the guard may stay only on it.
void CutsKeepThePromise(bool logical, s64 shift) {
  zktest::InMemoryTemp inMemory;   // a run per write, each syncing the image
  MoveDisk disk(kFat16, logical, 5, 12);
  ASSERT_TRUE(disk.Make());
  const std::string original = disk.Dir().File("original.img");
  ASSERT_TRUE(Copy(disk.Image(), original));
  const u32 to = u32(s64(disk.Start()) + shift);
  const u64 oldEnd = u64(disk.Start()) + disk.Sectors();
  const u64 low = std::min<u64>(to, disk.Start());
  const u64 high = std::max<u64>(oldEnd, u64(to) + disk.Sectors());
  u32 guarded = 0, saved = 0, past = 0, firstGuarded = 0, lastGuarded = 0, writes = 0;
  bool succeeded = false;
  for (u32 n = 0; n < 600 && !succeeded; ++n) {
    SCOPED_TRACE("writes@0:" + std::to_string(n));
    ASSERT_TRUE(Copy(original, disk.Image()));
    MoveResult r = MoveOnce(disk, to, 0, "writes@0:" + std::to_string(n));
    ASSERT_NE(r.rc, 0xFFFFu);
    if (r.rc == 0) {
      succeeded = true;
      EXPECT_EQ(Volume(disk.Image()).start, to);
      EXPECT_EQ(disk.Verify(to), "");
      break;
    }
    // A fresh start (its recovery of interrupted FAT operations) before the checks.
    {
      EngineSession fresh;
      EXPECT_EQ(fresh.Start(), 0u);
    }
    const SfdiskPartition p = Volume(disk.Image());
    if (p.type != MOVE_GUARD_TYPE) {
      ++saved;
      EXPECT_EQ(p.start, disk.Start());
      EXPECT_EQ(p.size, disk.Sectors());
      EXPECT_EQ(p.type, 0x06u);
      EXPECT_EQ(disk.Verify(disk.Start()), "");
    } else {
      ++guarded;
      const bool unionRange = p.start == low && p.start + p.size == high;
      const bool finalRange = p.start == to && p.size == disk.Sectors();
      const bool oldRange = p.start == disk.Start() && p.size == disk.Sectors();
      EXPECT_TRUE(unionRange || finalRange || oldRange) << p.start << " " << p.size;
      // Until the mover's first write into the old range the volume is whole there.
      if (disk.Verify(disk.Start()) != "") {
        EXPECT_TRUE(unionRange || finalRange);
        ++past;
      }
      if (firstGuarded == 0) firstGuarded = n;
      lastGuarded = n;
    }
    writes = n + 1;
  }
  std::printf("cut sweep | move %s %+lld | writes %u | cuts %u | old %u | window %u (N %u..%u; old data whole in %u)\n",
              logical ? "logical" : "primary", static_cast<long long>(shift), writes, writes, saved, guarded,
              firstGuarded, lastGuarded, guarded - past);
  EXPECT_TRUE(succeeded);
  EXPECT_GT(saved, 0u);
  EXPECT_GT(guarded, 0u);
}

TEST(MoveCuts, PrimaryApart) { CutsKeepThePromise(false, 3 * s64(kCyl)); }
TEST(MoveCuts, PrimaryOverlapping) { CutsKeepThePromise(false, -s64(kCyl)); }
TEST(MoveCuts, LogicalApart) { CutsKeepThePromise(true, -3 * s64(kCyl)); }
TEST(MoveCuts, LogicalOverlapping) { CutsKeepThePromise(true, s64(kCyl)); }

// A sector that cannot be read after the point of no return: the move runs to its
// end, the final entry and type are written, the boot configuration follows and
// the read failure is the answer; only that sector of its file is lost.
TEST(MoveCuts, AReadFailureAfterThePointOfNoReturnStillWritesTheFinalEntry) {
  for (bool logical : {false, true}) {
    SCOPED_TRACE(logical ? "logical" : "primary");
    MoveDisk disk(kFat16, logical, 5, 12);
    ASSERT_TRUE(disk.Make());
    ASSERT_TRUE(PutWindowsHives(disk));
    ASSERT_TRUE(disk.AddStampedFat("filler.bin", 24000));
    u32 index = 0;
    // Past the shift: read only after the first write into the old range.
    const u32 rel = disk.StampedSectorFrom(kCyl + 4000, &index);
    ASSERT_NE(rel, ~0u);
    const u32 to = disk.Start() - kCyl;
    MoveResult r = MoveOnce(disk, to, 0, "read@0:" + std::to_string(disk.Start() + rel));
    EXPECT_NE(r.rc, 0u);
    EXPECT_EQ(r.start, to);
    EXPECT_FALSE(r.moving);
    const SfdiskPartition p = Volume(disk.Image());
    EXPECT_EQ(p.start, to);
    EXPECT_EQ(p.size, disk.Sectors());
    EXPECT_EQ(p.type, 0x06u);
    ExpectTableClean(disk.Image());
    disk.ZeroFileSector("filler.bin", index);
    EXPECT_EQ(disk.Verify(to), "");
    EXPECT_EQ(disk.VerifyListing(), "");
    // The boot configuration follows as after a move.
    ExpectHivesAt(disk, disk.Start(), to);
  }
}

}  // namespace
