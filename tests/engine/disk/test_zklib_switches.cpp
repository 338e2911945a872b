// Switches of the disk open (USG, DEL) and the USB-key geometry.
#include <gtest/gtest.h>

#include <string>

#include "engine/core/Engine.h"
#include "engine/disk/Disk.h"
#include "engine/disk/ZkLib.h"
#include "support/TestSupport.h"
#include "support/disk_Engine.h"

using namespace zktest;

namespace {
constexpr u32 kUsg = 0x00800000;
constexpr u32 kDel = 0x40000008;
}  // namespace

TEST(ZkLibSwitches, UsgChangesOnlyTheNamedDisk) {
  TempDir dir;
  std::string a = MakePrimariesImage(dir), b = MakeLogicalsImage(dir);
  SetDiskEnvironment(dir, a + ":" + b);
  EngineSession s;
  s.SetSwitch(kUsg, "2,500,16,32");
  ASSERT_EQ(s.Start(), ZK_OK);
  DISK_INFO* first = g_DiskList;
  ASSERT_NE(first, nullptr);
  DISK_INFO* second = first->Next;
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(first->Heads, 255);
  EXPECT_EQ(second->Cylinders, 500u);
  EXPECT_EQ(second->Heads, 16);
  EXPECT_EQ(second->SectorsPerTrack, 32);
  // Conversions keep the geometry the disk reported.
  EXPECT_EQ(second->XlatHeads, 255);
  EXPECT_EQ(second->XlatSectorsPerTrack, 63);
  EXPECT_EQ(second->Sects1024, 1024u * 16 * 32);
  EXPECT_EQ(second->DiskSects, 32768u);  // the length decides the size
}

TEST(ZkLibSwitches, DelClearsTheMbrEntries) {
  TempDir dir;
  std::string a = MakePrimariesImage(dir), b = MakeLogicalsImage(dir);
  SetDiskEnvironment(dir, a + ":" + b);
  std::string shaA = Sha256(a);
  {
    EngineSession s;
    s.SetSwitch(kDel, "2");
    ASSERT_EQ(s.Start(), ZK_OK);
  }
  EXPECT_EQ(Sha256(a), shaA);
  std::string mbr = ReadSectors(b, 0, 1);
  EXPECT_EQ(mbr.substr(446, 64), std::string(64, '\0'));
  EXPECT_EQ(static_cast<unsigned char>(mbr[510]), 0x55);
  RunResult r = zktest::Run("PATH=$PATH:/sbin:/usr/sbin sfdisk -d " + Quote(b));
  EXPECT_EQ(r.output.find("start="), std::string::npos) << r.output;
}

TEST(ZkLibSwitches, DelWithABadValueFails) {
  TempDir dir;
  std::string a = MakePrimariesImage(dir);
  SetDiskEnvironment(dir, a);
  std::string sha = Sha256(a);
  for (const char* value : {"0", "x", "1x"}) {
    EngineSession s;
    s.SetSwitch(kDel, value);
    EXPECT_EQ(s.Start(), 4u) << value;
  }
  EXPECT_EQ(Sha256(a), sha);
}

TEST(UsbGeometry, HalvingLoop) {
  // 1,000,000 x 128 sectors under a geometry that does not divide them.
  u32 c = 7000, h = 255, s = 63;
  RebuildUsbGeometry(128000000ull, &c, &h, &s);
  EXPECT_EQ(c, 31250u);
  EXPECT_EQ(h, 128u);
  EXPECT_EQ(s, 32u);
  // A count that the reported geometry divides keeps it.
  c = 100, h = 255, s = 63;
  RebuildUsbGeometry(16065ull * 200, &c, &h, &s);
  EXPECT_EQ(c, 100u);
  EXPECT_EQ(h, 255u);
  // Not a multiple of 128: the reported geometry stays.
  c = 10, h = 255, s = 63;
  RebuildUsbGeometry(1000001ull, &c, &h, &s);
  EXPECT_EQ(c, 10u);
  EXPECT_EQ(s, 63u);
}
