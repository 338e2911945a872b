// Every layout CalcLayout accepts, from 2 MiB to 2 GiB at every cluster size, is
// written as an empty volume by the FAT object's own writers (boot sector and FAT
// tables) on a sparse image and must pass fsck.fat -n with the FAT entry width of
// the type CalcLayout chose. The quick form runs in the suite; ZK_LAYOUT_SWEEP=full
// (or ZK_FULL_SWEEPS=1, as for every sweep) runs every size:
//   ZK_LAYOUT_SWEEP=full build/n/tests/test_fs_fat --gtest_filter='FatLayoutSweep.*'
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "support/TestSupport.h"
#include "support/fat_ImageIo.h"
#include "support/sweep_Points.h"
#include "fs/fat/FatCalc.h"
#include "fs/fat/FatFs.h"
#include "fs/fat/FatGeometry.h"
#include "fs/fat/FatTable.h"

using namespace zktest;

namespace {

void Put32(u8* p, u32 v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<u8>(v >> (8 * i));
}

// The empty volume of a layout: boot sector from FillBootSector, FAT copies from
// FAT_BLOCKS::WriteEntireFat; FAT32 gets its root cluster, FSInfo and backup.
bool WriteEmptyVolume(const std::string& path, FAT_VOLUME_INFO& v, std::string& why) {
  if (truncate(path.c_str(), 0) != 0 && !WriteFile(path, "")) return why = "image", false;
  if (truncate(path.c_str(), static_cast<off_t>(v.totalSectors) * 512) != 0) return why = "size", false;
  ImageSectorIo io(path, 0, v.totalSectors);
  if (!io.ok()) return why = "open", false;
  const bool is32 = v.fatType == FAT_TYPE_32;
  if (is32) v.rootCluster = 2;
  v.serialNumber = 0x1234ABCD;
  u8 boot[512] = {};
  boot[0] = 0xF6;   // FillBootSector's mark for a sector without a jump
  FAT_FILESYSTEM fs(nullptr);
  if (fs.FillBootSector(boot, &v) != ZK_OK) return why = "FillBootSector", false;
  if (const char* fault = FatGeometryFault(boot, v.totalSectors)) return why = fault, false;
  if (io.Write(0, boot, 1) != ZK_OK) return why = "boot write", false;
  if (is32) {
    u8 info[512] = {};
    Put32(info, 0x41615252);
    Put32(info + 484, 0x61417272);
    Put32(info + 488, v.clusterCount - 1);
    Put32(info + 492, 3);
    Put32(info + 508, 0xAA550000);
    if (io.Write(1, info, 1) != ZK_OK || io.Write(6, boot, 1) != ZK_OK || io.Write(7, info, 1) != ZK_OK)
      return why = "FAT32 sectors", false;
  }
  FAT_BLOCKS fat(v.fatType, v.clusterCount + 2);
  if (!fat.IsUsable() || fat.MakeEmpty(false) != ZK_OK) return why = "FAT", false;
  fat.SetNextCluster(0, 0xFFFFFFF8);
  fat.SetNextCluster(1, 0xFFFFFFFF);
  if (is32) fat.SetNextCluster(2, FAT_END_OF_CHAIN, true);
  for (u32 i = 0; i < v.fatCount; ++i)
    if (fat.WriteEntireFat(&io, v.fatType, v.firstFatSector + i * v.sectorsPerFat, v.sectorsPerFat) != ZK_OK)
      return why = "FAT write", false;
  return true;
}

struct Outcome {
  unsigned accepted = 0;
  unsigned refused = 0;
};

// One layout: when accepted, write it and let fsck.fat judge it.
void CheckLayout(const std::string& image, u32 total, u32 spc, bool fat32, bool align, Outcome& out) {
  FAT_VOLUME_INFO v;
  const ZKSTATUS rc = v.CalcLayout(1, 512, total, spc, 0, 2, 512, fat32, align);
  const std::string what = std::to_string(total) + " sectors, spc " + std::to_string(spc) +
                           (fat32 ? " FAT32" : " FAT12/16") + (align ? " 4K" : "");
  if (rc != ZK_OK) {
    EXPECT_TRUE(rc == ZK_INVALID_FAT_PARAMETERS || rc == ZK_ROOT_TOO_LARGE) << what << ": " << rc;
    ++out.refused;
    return;
  }
  ++out.accepted;
  std::string why;
  ASSERT_TRUE(WriteEmptyVolume(image, v, why)) << what << ": " << why;
  RunResult r = Run("fsck.fat -n -v " + Quote(image) + " 2>&1");
  EXPECT_EQ(r.status, 0) << what << "\n" << r.output;
  const unsigned bits = v.fatType == FAT_TYPE_32 ? 32 : v.fatType == FAT_TYPE_12 ? 12 : 16;
  EXPECT_NE(r.output.find(std::to_string(bits) + " bit entries"), std::string::npos) << what << "\n" << r.output;
  EXPECT_NE(r.output.find(Cat({"/", std::to_string(v.clusterCount), " clusters"})), std::string::npos)
      << what << "\n" << r.output;
  if (align) {
    EXPECT_EQ(v.FirstDataSect() % 8, 0u) << what;
  }
}

void Sweep(const std::vector<u32>& totals) {
  ASSERT_TRUE(RequireTool("fsck.fat"));
  TempDir dir;
  const std::string image = dir.File("layout.img");
  ASSERT_TRUE(WriteFile(image, ""));
  Outcome out;
  for (u32 total : totals)
    for (u32 spc = 1; spc <= 128; spc *= 2)
      for (bool fat32 : {false, true}) CheckLayout(image, total, spc, fat32, total % 2 == 1, out);
  EXPECT_GT(out.accepted, 0u);
  std::printf("%u layouts written and checked, %u refused\n", out.accepted, out.refused);
}

bool Full() {
  const char* e = std::getenv("ZK_LAYOUT_SWEEP");
  return FullSweeps() || (e && std::strcmp(e, "full") == 0);
}

TEST(FatLayoutSweep, SizesFrom2MiBTo2GiB) {
  std::vector<u32> totals;
  if (Full()) {
    for (u32 s = 4096; s <= 4194304; s *= 2) {
      totals.push_back(s);
      if (s < 4194304) totals.push_back(s + s / 2 + 7);   // between, odd: the 4 KB alignment too
    }
  } else {
    totals = {4096, 65536 + 4095, 614400 + 1, 4194304};
  }
  Sweep(totals);
}

TEST(FatLayoutSweep, Fat12LineReadsAsTheTypeChosen) {
  // The totals that leave exactly 4,084 and 4,085 clusters at small cluster sizes.
  ASSERT_TRUE(RequireTool("fsck.fat"));
  TempDir dir;
  const std::string image = dir.File("line.img");
  ASSERT_TRUE(WriteFile(image, ""));
  Outcome out;
  for (u32 spc : {1u, 2u, 4u, 8u}) {
    unsigned found = 0;
    for (u32 total = 4000 * spc; total < 4200 * spc + 200 && found < 2; ++total) {
      FAT_VOLUME_INFO v;
      if (v.CalcLayout(1, 512, total, spc, 0, 2, 512, false, false) != ZK_OK) continue;
      if (v.clusterCount != 4084 && v.clusterCount != 4085) continue;
      ++found;
      CheckLayout(image, total, spc, false, false, out);
    }
    EXPECT_EQ(found, 2u) << spc;
  }
}

}  // namespace
