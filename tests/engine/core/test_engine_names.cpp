// Partition naming: kind names, type labels and display names.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "engine/core/CodePage.h"
#include "engine/core/Engine.h"
#include "engine/core/Messages.h"
#include "engine/disk/PI.h"
#include "engine/disk/PtEdit.h"

namespace {

struct Names : ::testing::Test {
  void SetUp() override {
    ASSERT_EQ(enCreateEngineGlobals(GetResourceFileData(), GetResourceFileLength(), CP_KIND_WIN, 0,
                                    0),
              ZK_OK);
  }
  void TearDown() override { enDestroyEngineGlobals(); }
};

std::string Label(u8 kind, u8 type, u32 bad, u32 hidden, u32 messages, u32 byKind) {
  return GetPartitionTypeLabel(kind, type, bad, hidden, messages, byKind);
}

}  // namespace

TEST_F(Names, FileSystemKindNames) {
  const char* expected[] = {"",           "FAT",        "XENIX",       "Unallocated", "NTFS",
                            "Extended",   "",           "",            "BAD",         "Linux Ext2",
                            "Boot Manager", "",         "Linux Swap",  "Netware",     "ZkRP",
                            "FAT32",      "Dynamic Disk", "Unformatted", "Linux Ext3", ""};
  for (u32 kind = 0; kind < sizeof expected / sizeof expected[0]; ++kind)
    EXPECT_STREQ(GetFileSystemKindName(static_cast<u8>(kind)), expected[kind]) << kind;
  EXPECT_STREQ(GetFileSystemKindName(200), "");
}

TEST_F(Names, TypeLabelsWithoutByKind) {
  struct Row {
    u8 kind, type;
    u32 hidden, messages;
    const char* text;
  } rows[] = {
      {1, 0x07, 0, 0, "07 (Hex)  QNX, UN*X"},
      {4, 0x07, 0, 0, "07 (Hex)  NTFS"},       // by kind first, prefix still added
      {7, 0x07, 0, 0, "07 (Hex)  Type 07"},
      {0, 0x00, 0, 0, "Type 00"},              // type 0: no prefix
      {1, 0x11, 0, 0, "11 (Hex)  FAT12"},
      {1, 0x11, 1, 0, "11 (Hex)  Hidden FAT12"},
      {0, 0x05, 0, 1, "05 (Hex)  Extended"},
      {0, 0x42, 0, 0, "42 (Hex)  Dynamic Disk"},
      {0, 0x93, 0, 0, "93 (Hex)  Type 93"},
      {0, 0x83, 0, 0, "83 (Hex)  Linux Ext2"},
      {4, 0x17, 1, 0, "17 (Hex)  Hidden NTFS"},
      {4, 0x86, 0, 0, "86 (Hex)  NT Stripe/Vol Set"},
      {3, 0x00, 0, 0, "Unallocated"},
      {0, 0xDB, 0, 0, "DB (Hex)  CP/M, Concurrent DOS, CTOS"},
  };
  for (const Row& r : rows)
    EXPECT_EQ(Label(r.kind, r.type, 0, r.hidden, r.messages, 0), r.text)
        << int(r.kind) << " " << int(r.type);
}

TEST_F(Names, TypeLabelsByKind) {
  EXPECT_EQ(Label(1, 0x06, 0, 0, 0, 1), "FAT");
  EXPECT_EQ(Label(1, 0x16, 0, 1, 0, 1), "Hidden FAT");
  EXPECT_EQ(Label(1, 0x16, 0, 0, 0, 1), "FAT");
  EXPECT_EQ(Label(1, 0x87, 0, 0, 0, 1), "NT Stripe/Vol Set");
  EXPECT_EQ(Label(15, 0x1B, 0, 1, 0, 1), "Hidden FAT32");
  EXPECT_EQ(Label(15, 0x0C, 0, 1, 0, 1), "FAT32");
  EXPECT_EQ(Label(5, 0x05, 0, 0, 0, 1), "Extended");
  EXPECT_EQ(Label(18, 0x83, 0, 0, 0, 1), "Linux Ext3");
  EXPECT_EQ(Label(17, 0x06, 0, 0, 0, 1), "Unformatted");
  EXPECT_EQ(Label(1, 0x06, 1, 0, 0, 0), "BAD");
}

TEST_F(Names, TypeLabelFitsItsBuffer) {
  // Every answer holds at most 49 characters.
  for (u32 type = 0; type < 256; ++type)
    for (u32 kind = 0; kind < 20; ++kind)
      for (u32 flags = 0; flags < 8; ++flags)
        EXPECT_LE(std::strlen(GetPartitionTypeLabel(static_cast<u8>(kind), static_cast<u8>(type), 0,
                                                    flags & 1, flags & 2, flags & 4)),
                  49u);
}

TEST_F(Names, DisplayNames) {
  PART_INFO pi{};
  pi.DriveLetter = '*';
  pi.StartSect = 2048;
  EXPECT_STREQ(GetPartitionDisplayName(&pi), "partition at 2048");
  std::strcpy(pi.Label, "DATA");
  EXPECT_STREQ(GetPartitionDisplayName(&pi), "*:DATA");
  pi.DriveLetter = 'E';
  pi.Label[0] = '\0';
  EXPECT_STREQ(GetPartitionDisplayName(&pi), "E:");
}

TEST_F(Names, TextAfterColon) {
  char out[64];
  GetPartitionTextAfterColon("C:NAME$rest", out);
  EXPECT_STREQ(out, "NAME");
  GetPartitionTextAfterColon("x:$", out);
  EXPECT_STREQ(out, "");
}

TEST_F(Names, LogicalPartitions) {
  PART_INFO pi{};
  pi.Flags = PI_LOGICAL;
  pi.Kind = PK_FAT;
  EXPECT_EQ(IsLogicalPartition(&pi), 1u);
  pi.Kind = PK_EPBR;
  EXPECT_EQ(IsLogicalPartition(&pi), 0u);
  pi.Kind = PK_EXTENDED;
  EXPECT_EQ(IsLogicalPartition(&pi), 0u);
  pi.Kind = PK_FAT;
  pi.Flags = 0;
  EXPECT_EQ(IsLogicalPartition(&pi), 0u);
}

TEST(WorkingDirectory, StoredWithABackslashAndBoundedByTheBuffer) {
  ASSERT_EQ(enSetWorkingDirectory("C:\\WORK"), ZK_OK);
  char out[16];
  EXPECT_EQ(enGetWorkingDirectory(out, 8), 180u);  // "C:\WORK\" has no room for its NUL
  ASSERT_EQ(enGetWorkingDirectory(out, 9), ZK_OK);
  EXPECT_STREQ(out, "C:\\WORK\\");
  ASSERT_EQ(enSetWorkingDirectory("D:\\x\\"), ZK_OK);
  ASSERT_EQ(enGetWorkingDirectory(out, sizeof out), ZK_OK);
  EXPECT_STREQ(out, "D:\\x\\");
  std::string tooLong(300, 'a');
  EXPECT_EQ(enSetWorkingDirectory(tooLong.c_str()), 182u);
  EXPECT_EQ(enGetWorkingDirectory(out, sizeof out), 180u);
}

TEST(CylinderGrid, PartitionRounding) {
  PART_INFO pi{};
  pi.StartSect = 63;
  pi.SectsPerCyl = 16065;
  pi.ToNextCyl = 16065 - 63;
  // Relative sectors on the partition's grid: ToNextCyl + k x 16065.
  EXPECT_EQ(RoundPartitionSector(&pi, 16002, 0), 16002u);
  EXPECT_EQ(RoundPartitionSector(&pi, 16003, 0), 32067u);
  EXPECT_EQ(RoundPartitionSector(&pi, 16003, 1), 16002u);
  EXPECT_EQ(RoundPartitionSector(&pi, 20000, 2), 16002u);
  EXPECT_EQ(RoundPartitionSector(&pi, 30000, 2), 32067u);
  EXPECT_EQ(GetCylinderSize(&pi), 16065u);
}

// The partition rounding keeps the answers it gave before it called the cylinder
// rules; each row also gives what the start rule (RoundToCylinder) and the end rule
// (RoundEndToCylinder) answer with the same base and unit, so the rows where they
// differ are the cases the rounding keeps apart from them: below the base, the
// sector before the middle of an odd cylinder rounded nearest, and every end.
TEST(CylinderGrid, KeptAnswersBesideTheCylinderRules) {
  constexpr u32 kTop = 0xFFFFFFFF;
  struct ROW {
    u32 base, unit, sector, mode;
    u32 kept, startRule, endRule;
  };
  const ROW rows[] = {
      // A start one track into its cylinder: the grid is 16002 + k x 16065.
      {16002, 16065, 16002, ROUND_UP, 16002, 16002, 16128},
      {16002, 16065, 16003, ROUND_UP, 32067, 32067, 16128},
      {16002, 16065, 16003, ROUND_DOWN, 16002, 16002, 63},
      {16002, 16065, 30000, ROUND_NEAREST, 32067, 32067, 32193},
      {16002, 16065, 16003, 3, 32067, 32067, 16128},  // another mode rounds up
      // Below the base: up reaches the base; down and a nearer down pass sector 0.
      {16002, 16065, 100, ROUND_UP, 16002, 16002, 16128},
      {16002, 16065, 100, ROUND_DOWN, kTop, 16002, 63},
      {16002, 16065, 100, ROUND_NEAREST, kTop, 16002, 63},
      {16002, 16065, 10000, ROUND_NEAREST, 16002, 16002, 16128},
      // A start on a cylinder (base = unit): below the base the grid has sector 0.
      {16065, 16065, 0, ROUND_UP, 0, 16065, 16065},
      {16065, 16065, 100, ROUND_UP, 16065, 16065, 16065},
      {16065, 16065, 100, ROUND_DOWN, 0, 16065, 16065},
      {16065, 16065, 5000, ROUND_NEAREST, 0, 16065, 16065},
      {16065, 16065, 9000, ROUND_NEAREST, 16065, 16065, 16065},
      {16065, 16065, 20000, ROUND_UP, 32130, 32130, 32130},
      {16065, 16065, 20000, ROUND_DOWN, 16065, 16065, 16065},
      // The middle of an odd cylinder: 8032 past the grid goes up, 8031 down.
      {16002, 16065, 24033, ROUND_NEAREST, 16002, 16002, 16128},
      {16002, 16065, 24034, ROUND_NEAREST, 32067, 16002, 16128},
      {16002, 16065, 24035, ROUND_NEAREST, 32067, 32067, 16128},
      {16002, 16065, 24034, ROUND_UP, 32067, 32067, 32193},
      {16002, 16065, 24034, ROUND_DOWN, 16002, 16002, 16128},
      // An even cylinder: its half rounds up, in every rule.
      {40, 100, 90, ROUND_NEAREST, 140, 140, 60},
      {40, 100, 89, ROUND_NEAREST, 40, 40, 60},
      {50, 100, 120, ROUND_UP, 150, 150, 150},
      // The top of the sector numbers.
      {16002, 16065, 0xFFFFFFF0, ROUND_UP, kTop, kTop, kTop},
      {16002, 16065, 0xFFFFFFF0, ROUND_DOWN, 4294961622, 4294961622, 4294961748},
      {16002, 16065, kTop, ROUND_NEAREST, 4294961622, 4294961622, 4294961748},
      // No cylinder size: the sector as it is, even below the base.
      {5, 0, 3, ROUND_UP, 3, 5, 3},
      {5, 0, 7, ROUND_DOWN, 7, 7, 7},
      {0, 0, 7, ROUND_NEAREST, 7, 7, 7},
  };
  for (const ROW& r : rows) {
    PART_INFO pi{};
    pi.ToNextCyl = r.base;
    pi.SectsPerCyl = r.unit;
    SCOPED_TRACE(::testing::Message() << "base " << r.base << " unit " << r.unit << " sector " << r.sector
                                      << " mode " << r.mode);
    EXPECT_EQ(RoundPartitionSector(&pi, r.sector, r.mode), r.kept);
    EXPECT_EQ(RoundPartitionEnd(&pi, r.sector, r.mode), r.kept);
    EXPECT_EQ(RoundToCylinder(r.base, r.unit, r.sector, r.mode), r.startRule);
    EXPECT_EQ(RoundEndToCylinder(r.base, r.unit, r.sector, r.mode), r.endRule);
  }
}
