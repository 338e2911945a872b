// Hide and unhide over images made by sfdisk and mkfs.fat: the type byte that
// sfdisk shows afterwards, the boot flag of an active primary, a type without a
// hidden form left alone, and the unhide question declined.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "engine/core/AppCallbacks.h"
#include "engine/disk/LegalOps.h"
#include "engine/disk/PI.h"
#include "partops/Hide.h"
#include "support/TestSupport.h"
#include "support/disk_Engine.h"

using namespace zktest;

namespace {

// Checks that enHide swaps a partition's type byte on disk and changes nothing else it shouldn't.
// MakeDisk lays out the image, a run starts an engine session on it, forces the direction through
// LOP_HIDEABLE and calls enHide while a Host answers questions. The session ends before sfdisk or
// a hash inspects the image, so results are judged from the disk, not from engine memory.
constexpr u32 kFirst = 2048;
constexpr u32 kSecond = 20480;
// The logical starts 63 sectors into the extended partition at 40960, which leaves room for its
// EPBR.
constexpr u32 kLogical = 40960 + 63;
constexpr u32 kSize = 16384;

// Answers every question with one answer and counts them.
class Host : public APP_CALLBACKS {
 public:
  // Registers itself for its lifetime, so a Host must be alive while enHide runs.
  explicit Host(u32 answer) : answer_(answer) { SetAppCallbacks(this); }
  ~Host() override { SetAppCallbacks(nullptr); }
  u32 MessageBox(const char* text, u32 buttons, const char*, u32) override {
    ++asked;
    this->text = text ? text : "";
    flags = buttons;
    return answer_;
  }
  u32 asked = 0;
  std::string text;
  u32 flags = 0;

 private:
  u32 answer_;
};

struct Disk {
  TempDir dir;
  std::string image;
};

// Two primaries and one logical, each a FAT16 volume; types as given.
bool MakeDisk(Disk& d, u8 first, bool firstActive, u8 second, u8 logical) {
  d.image = d.dir.File("hide disk.img");
  char script[256];
  // Types are printed in hex, as sfdisk reads them: an active 0x06 first primary gives
  // "2048,16384,6,*".
  std::snprintf(script, sizeof script,
                "label: dos\n%u,%u,%x%s\n%u,%u,%x\n%u,%u,5\n%u,%u,%x\n", kFirst, kSize, first,
                firstActive ? ",*" : "", kSecond, kSize, second, kLogical - 63, kSize + 63 + 2048,
                kLogical, kSize, logical);
  if (!MakeImage(d.image, 64u << 20, script)) return false;
  for (u32 at : {kFirst, kSecond, kLogical})
    if (!MkfsFat(d.image, at, kSize, "-F 16 -s 1 -n HIDEVOL")) return false;
  return MarkPreferenceSector(d.image);
}

struct HideRun {
  // A run that stops early keeps 0xFFFF, which no test takes for a result.
  ZKSTATUS rc = 0xFFFF;
  bool active = false;   // the record's flag afterwards
};

// Starts a fresh session per call, so a second call reads the types the first one left on disk.
// The flag is copied out while the session still holds the record.
HideRun HideOnce(Disk& d, u32 at, bool hide, u32 answer = 6) {
  HideRun out;
  SetDiskEnvironment(d.dir, d.image);
  EngineSession engine;
  if (engine.Start() != ZK_OK) {
    ADD_FAILURE() << "engine start";
    return out;
  }
  PART_INFO* pi = PartitionAt(at);
  if (!pi) {
    ADD_FAILURE() << "no partition at " << at;
    return out;
  }
  // The direction comes from the record's permitted operations.
  if (hide)
    pi->Flags |= LOP_HIDEABLE;
  else
    pi->Flags &= ~LOP_HIDEABLE;
  // Declared after the engine, so it is destroyed first and the callbacks are cleared before the
  // session ends.
  Host host(answer);
  out.rc = enHide(pi, 0);
  out.active = (pi->Flags & PI_ACTIVE) != 0;
  return out;
}

SfdiskPartition At(const std::string& image, u32 start) {
  for (const SfdiskPartition& p : SfdiskList(image))
    if (p.start == start) return p;
  // ASSERT macros need a void function, so a miss is recorded here and an empty entry returned.
  ADD_FAILURE() << "sfdisk shows nothing at " << start;
  return {};
}

TEST(Hide, TypesSwitchByTheTable) {
  struct Case {
    const char* what;
    u8 type;
    bool hide;
    u8 want;
  };
  // The pairs are not a plain 0x10 offset: 0x65 pairs with 0x3D, and 0x84 unhides to 0x04 although
  // 0x04 hides to 0x14.
  const std::vector<Case> cases = {
      {"FAT12 hidden", 0x01, true, 0x11},  {"small FAT16 hidden", 0x04, true, 0x14},
      {"FAT16 hidden", 0x06, true, 0x16},  {"NTFS type hidden", 0x07, true, 0x17},
      {"FAT32 hidden", 0x0B, true, 0x1B},  {"FAT32 LBA hidden", 0x0C, true, 0x1C},
      {"FAT16 LBA hidden", 0x0E, true, 0x1E}, {"NetWare 0x65 hidden", 0x65, true, 0x3D},
      {"FAT16 unhidden", 0x16, false, 0x06}, {"FAT32 unhidden", 0x1C, false, 0x0C},
      {"0x3D unhidden", 0x3D, false, 0x65}, {"0x84 unhidden", 0x84, false, 0x04},
      {"0x17 unhidden", 0x17, false, 0x07},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Disk d;
    // The other primary is hidden so that unhiding asks nothing.
    ASSERT_TRUE(MakeDisk(d, c.type, false, 0x16, 0x06));
    // Answer 5 declines, so an unexpected question would give 7 instead of 0.
    HideRun r = HideOnce(d, kFirst, c.hide, 5);
    EXPECT_EQ(r.rc, 0u);
    EXPECT_EQ(At(d.image, kFirst).type, unsigned(c.want));
    EXPECT_EQ(At(d.image, kSecond).type, 0x16u);
    RunResult v = zktest::Run("sfdisk --verify " + Quote(d.image));
    EXPECT_EQ(v.status, 0) << v.output;
  }
}

TEST(Hide, ALogicalPartitionIsHiddenInItsOwnTable) {
  Disk d;
  ASSERT_TRUE(MakeDisk(d, 0x06, false, 0x16, 0x0E));
  HideRun r = HideOnce(d, kLogical, true);
  EXPECT_EQ(r.rc, 0u);
  EXPECT_EQ(At(d.image, kLogical).type, 0x1Eu);
  EXPECT_TRUE(At(d.image, kLogical).logical);
  EXPECT_EQ(At(d.image, kFirst).type, 0x06u);
  r = HideOnce(d, kLogical, false);
  EXPECT_EQ(r.rc, 0u);
  EXPECT_EQ(At(d.image, kLogical).type, 0x0Eu);
  EXPECT_EQ(zktest::Run("sfdisk --verify " + Quote(d.image)).status, 0);
}

// Type 0x83 is tried both ways. The default answer 6 accepts, so an unchanged hash cannot come
// from a declined question, and the call still returns 0.
TEST(Hide, ATypeWithoutAHiddenFormWritesNothing) {
  for (bool hide : {true, false}) {
    SCOPED_TRACE(hide ? "hide" : "unhide");
    Disk d;
    ASSERT_TRUE(MakeDisk(d, 0x83, false, 0x16, 0x06));
    const std::string before = Sha256(d.image);
    HideRun r = HideOnce(d, kFirst, hide);
    EXPECT_EQ(r.rc, 0u);
    EXPECT_EQ(Sha256(d.image), before);
  }
}

TEST(Hide, AnActivePrimaryLosesItsBootFlag) {
  Disk d;
  ASSERT_TRUE(MakeDisk(d, 0x06, true, 0x16, 0x06));
  ASSERT_TRUE(At(d.image, kFirst).bootable);
  HideRun r = HideOnce(d, kFirst, true);
  EXPECT_EQ(r.rc, 0u);
  // The flag must go from the engine's record as well as from the partition table checked below.
  EXPECT_FALSE(r.active);
  const SfdiskPartition p = At(d.image, kFirst);
  EXPECT_EQ(p.type, 0x16u);
  EXPECT_FALSE(p.bootable);
  EXPECT_EQ(p.size, kSize);
  RunResult dump = zktest::Run("sfdisk -d " + Quote(d.image));
  EXPECT_EQ(dump.output.find("bootable"), std::string::npos) << dump.output;
  EXPECT_EQ(zktest::Run("sfdisk --verify " + Quote(d.image)).status, 0);
}

// Unhiding next to a visible primary asks first; the answer 5 declines.
TEST(Hide, UnhidingBesideAVisiblePrimaryAsks) {
  for (u32 answer : {5u, 6u}) {
    SCOPED_TRACE(answer);
    Disk d;
    ASSERT_TRUE(MakeDisk(d, 0x16, false, 0x06, 0x06));
    const std::string before = Sha256(d.image);
    SetDiskEnvironment(d.dir, d.image);
    ZKSTATUS rc = 0xFFFF;
    u32 asked = 0, flags = 0;
    std::string text;
    {
      // The inner scope closes the session before the image is hashed, so the host's findings are
      // copied out first.
      EngineSession engine;
      ASSERT_EQ(engine.Start(), ZK_OK);
      PART_INFO* pi = PartitionAt(kFirst);
      ASSERT_NE(pi, nullptr);
      pi->Flags &= ~LOP_HIDEABLE;
      Host host(answer);
      rc = enHide(pi, 0);
      asked = host.asked;
      flags = host.flags;
      text = host.text;
    }
    EXPECT_EQ(asked, 1u);
    EXPECT_EQ(flags, 0x400Cu);
    // Searching backwards from position 0 can match only there, making this a prefix test.
    EXPECT_EQ(text.rfind("OS/2 and Windows 95/98 do not support multiple visible primary", 0), 0u)
        << text;
    if (answer == 5) {
      EXPECT_EQ(rc, 7u);
      EXPECT_EQ(Sha256(d.image), before);
    } else {
      EXPECT_EQ(rc, 0u);
      EXPECT_EQ(At(d.image, kFirst).type, 0x06u);
    }
  }
}

// No session is started, so the null record must be refused without one.
TEST(Hide, MissingRecordIsABadArgument) { EXPECT_EQ(enHide(nullptr, 0), 4u); }

}  // namespace
