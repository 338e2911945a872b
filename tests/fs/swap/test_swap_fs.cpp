// The swap header class and its workers over disk images: areas made by mkswap
// (and the version-0 generator kept here), checked, measured, given bad pages,
// resized and formatted; mkswap, blkid and swaplabel as the oracles.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "engine/disk/PI.h"
#include "engine/fsbase/BadSect.h"
#include "engine/fsbase/FsFactory.h"
#include "engine/fsbase/UsageBitmap.h"
#include "fs/swap/SwapFs.h"
#include "fs/swap/SwapServices.h"
#include "support/TestSupport.h"
#include "support/disk_Engine.h"
#include "support/swap_Areas.h"

using namespace zktest;

namespace {

constexpr u32 kStart = 4096;   // behind a first partition
constexpr const char* kUuid = "3f1c7a52-9d4e-4b8a-a0c1-5e6f7d8c9b0a";
constexpr const char* kArgs = "-L 'swap area' -U 3f1c7a52-9d4e-4b8a-a0c1-5e6f7d8c9b0a";

u32 U32At(const std::string& page, size_t at) {
  u32 v = 0;
  std::memcpy(&v, page.data() + at, 4);
  return v;
}
void PutU32At(std::string& page, size_t at, u32 v) { std::memcpy(&page[at], &v, 4); }
bool PageBit(const std::string& page, u32 i) { return (u8(page[i / 8]) >> (i % 8)) & 1; }

// A disk with a Linux partition first and a swap partition of `sects` at kStart,
// then `room` free sectors. The header is left to the caller.
std::string SwapDisk(const TempDir& dir, u32 sects, u32 room = 0) {
  const std::string image = dir.File("disk with swap.img");
  const u64 size = (u64(kStart) + sects + room + 2048) * 512;
  EXPECT_TRUE(MakeImage(image, size,
                        "label: dos\n2048,2048,83\n" + std::to_string(kStart) + "," +
                            std::to_string(sects) + ",82\n"));
  return image;
}

// Starts the engine over the image (with ZK_FAULTS faults); the swap record, or null.
PART_INFO* StartOn(const TempDir& dir, const std::string& image, EngineSession& engine,
                   const std::string& faults = "") {
  EXPECT_TRUE(MarkPreferenceSector(image));
  SetDiskEnvironment(dir, image, faults);
  EXPECT_EQ(engine.Start(), ZK_OK);
  return PartitionAt(kStart);
}

// The partition's swap object, loaded; null when it is not one.
struct OpenSwap {
  explicit OpenSwap(PART_INFO* pi) {
    if (OpenFileSystem(pi, &base, FS_MODE_SHARED, 0, nullptr) != ZK_OK) return;
    swap = dynamic_cast<LINUX_SWAP_FILESYSTEM*>(base);
    if (swap) initRc = swap->Init();
  }
  ~OpenSwap() {
    if (base) CloseFileSystem(&base);
  }
  FILESYSTEM_BASE* base = nullptr;
  LINUX_SWAP_FILESYSTEM* swap = nullptr;
  ZKSTATUS initRc = 1;
};

ZKSTATUS AddBad(LINUX_SWAP_FILESYSTEM* swap, std::initializer_list<u32> sectors) {
  BAD_SECT_LIST list;
  for (u32 s : sectors) EXPECT_EQ(list.Add(s), ZK_OK);
  return swap->AddBadSectors(&list);
}

}  // namespace

// mkswap's last page is the page count less one: the whole area is read, the check
// passes and only the header counts as used.
TEST(SwapFs, MkswapAreasMountCheckAndMeasure) {
  for (u32 sects : {2048u, 131072u, 6291456u}) {   // 1 MiB, 64 MiB, 3 GiB (sparse)
    SCOPED_TRACE(sects);
    TempDir dir;
    const std::string image = SwapDisk(dir, sects);
    ASSERT_TRUE(MkSwapArea(image, kStart, sects, kArgs));
    EngineSession engine;
    PART_INFO* pi = StartOn(dir, image, engine);
    ASSERT_NE(pi, nullptr);
    ASSERT_EQ(pi->Kind, PK_LINUX_SWAP);
    EXPECT_STREQ(pi->Label, "SWAPSPACE2");
    // The header page and the table: a hash of the 3 GiB image would read it all.
    const std::string before = ReadSectors(image, kStart, 8) + ReadSectors(image, 0, 1);
    SWAP_INFO info{};
    EXPECT_EQ(swapCheck(pi, &info), ZK_OK);
    EXPECT_EQ(info.Sectors, sects);
    EXPECT_EQ(info.StartSect, kStart);
    EXPECT_EQ(info.LastSect, kStart + sects - 1);
    EXPECT_EQ(info.BadSects, 0u);
    EXPECT_EQ(info.FreeSects, sects - 8);
    EXPECT_EQ(info.SectsPerUnit, 8u);
    u32 freeSects = 0;
    EXPECT_EQ(swapGetUsedSects(pi, &freeSects), ZK_OK);
    EXPECT_EQ(freeSects, sects - 8);
    {
      OpenSwap s(pi);
      ASSERT_NE(s.swap, nullptr);
      ASSERT_EQ(s.initRc, ZK_OK);
      EXPECT_EQ(s.swap->pageCount, sects / 8);
      USAGE_BITMAP* map = nullptr;
      ASSERT_EQ(s.swap->GenerateBitmap(&map, 0), ZK_OK);
      ASSERT_NE(map, nullptr);
      EXPECT_EQ(map->unitCount, sects / 8);
      EXPECT_EQ(map->sectorsPerUnit, 8u);
      EXPECT_EQ(map->GetTotalSetCount(), 1u);
      EXPECT_TRUE(map->IsSet(0));
      EXPECT_EQ(+pi->SectsPerUnit, 8u);
      EXPECT_EQ(s.swap->UnInit(), ZK_OK);
    }
    EXPECT_EQ(ReadSectors(image, kStart, 8) + ReadSectors(image, 0, 1), before)
        << "a check or a mount wrote";
    EXPECT_EQ(SwapBlkid(image, kStart, "UUID"), kUuid);
  }
}

// Headers the kernel refuses fail the check and are left as they are.
TEST(SwapFs, DamagedHeadersFailTheCheckAndStayUnchanged) {
  const u32 sects = 4096;
  struct Case {
    const char* what;
    size_t at;
    u32 value;
    ZKSTATUS want;
  } cases[] = {
      {"version 2", 1024, 2, 102},
      {"last page past the partition", 1028, sects / 8, 56},
      {"last page far past", 1028, 0xFFFFFFFF, 56},
      {"700 bad pages", 1032, 700, 102},
      {"bad page 0", 1032, 1, 102},
      {"bad page past the area", 1032, 2, 102},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const std::string image = SwapDisk(dir, sects);
    ASSERT_TRUE(MkSwapArea(image, kStart, sects, kArgs));
    std::string page = ReadSectors(image, kStart, 8);
    PutU32At(page, c.at, c.value);
    if (std::string(c.what) == "bad page 0") PutU32At(page, 1536, 0);
    if (std::string(c.what) == "bad page past the area") {
      PutU32At(page, 1536, 9);
      PutU32At(page, 1540, sects / 8);
    }
    ASSERT_TRUE(WriteSectors(image, kStart, page));
    EngineSession engine;
    PART_INFO* pi = StartOn(dir, image, engine);
    ASSERT_NE(pi, nullptr);
    const std::string before = Sha256(image);
    EXPECT_EQ(swapCheck(pi, nullptr), c.want);
    EXPECT_EQ(Sha256(image), before);
  }
}

// Bad sectors 64 to 72 are pages 8 and 9, listed once at 1536 with their count;
// the header's label and UUID stay as blkid and swaplabel read them, and clearing
// gives back mkswap's page. A bad sector in the first 8 pages changes nothing.
TEST(SwapFs, BadPagesKeepLabelAndUuid) {
  const u32 sects = 8192;
  TempDir dir;
  const std::string image = SwapDisk(dir, sects);
  ASSERT_TRUE(MkSwapArea(image, kStart, sects, kArgs));
  const std::string original = ReadSectors(image, kStart, 8);
  EngineSession engine;
  PART_INFO* pi = StartOn(dir, image, engine);
  ASSERT_NE(pi, nullptr);
  {
    OpenSwap s(pi);
    ASSERT_EQ(s.initRc, ZK_OK);
    EXPECT_EQ(AddBad(s.swap, {63}), 122u);
    EXPECT_EQ(AddBad(s.swap, {100, 63}), 122u);
    EXPECT_EQ(s.swap->UnInit(), ZK_OK);
  }
  EXPECT_EQ(ReadSectors(image, kStart, 8), original);
  {
    OpenSwap s(pi);
    ASSERT_EQ(s.initRc, ZK_OK);
    BAD_SECT_LIST list;
    ASSERT_EQ(list.AddRange(64, 9), ZK_OK);
    EXPECT_EQ(s.swap->AddBadSectors(&list), ZK_OK);
    EXPECT_EQ(AddBad(s.swap, {72, 79}), ZK_OK);   // listed already
    EXPECT_EQ(s.swap->UnInit(), ZK_OK);
  }
  std::string page = ReadSectors(image, kStart, 8);
  EXPECT_EQ(U32At(page, 1032), 2u);
  EXPECT_EQ(U32At(page, 1536), 8u);
  EXPECT_EQ(U32At(page, 1540), 9u);
  EXPECT_EQ(U32At(page, 1544), 0u);
  EXPECT_EQ(U32At(page, 1028), sects / 8 - 1);
  EXPECT_EQ(page.compare(1036, 32, original, 1036, 32), 0) << "UUID or label written";
  EXPECT_EQ(SwapBlkid(image, kStart, "LABEL"), "swap area");
  EXPECT_EQ(SwapBlkid(image, kStart, "UUID"), kUuid);
  const std::string tool = SwapLabelTool(image, kStart, sects);
  EXPECT_NE(tool.find("LABEL: swap area"), std::string::npos) << tool;
  EXPECT_NE(tool.find(kUuid), std::string::npos) << tool;
  SWAP_INFO info{};
  EXPECT_EQ(swapCheck(pi, &info), ZK_OK);
  EXPECT_EQ(info.BadSects, 16u);
  EXPECT_EQ(info.FreeSects, sects - 24);
  {
    OpenSwap s(pi);
    ASSERT_EQ(s.initRc, ZK_OK);
    EXPECT_EQ(s.swap->ClearBadSectors(), ZK_OK);
    EXPECT_EQ(s.swap->UnInit(), ZK_OK);
  }
  EXPECT_EQ(ReadSectors(image, kStart, 8), original);
  EXPECT_EQ(SwapBlkid(image, kStart, "LABEL"), "swap area");
  EXPECT_EQ(SwapBlkid(image, kStart, "UUID"), kUuid);
}

// A changed header whose write-back fails stops a fresh load with that failure
// instead of reading the old header as if nothing were lost.
TEST(SwapFs, ReloadReportsAHeaderThatWasNotWritten) {
  const u32 sects = 8192;
  TempDir dir;
  const std::string image = SwapDisk(dir, sects);
  ASSERT_TRUE(MkSwapArea(image, kStart, sects, kArgs));
  const std::string original = ReadSectors(image, kStart, 8);
  EngineSession engine;
  PART_INFO* pi = StartOn(dir, image, engine,
                          "write@0:" + std::to_string(kStart) + "-" + std::to_string(kStart + 7));
  ASSERT_NE(pi, nullptr);
  {
    OpenSwap s(pi);
    ASSERT_EQ(s.initRc, ZK_OK);
    ASSERT_EQ(AddBad(s.swap, {64}), ZK_OK);
    EXPECT_EQ(s.swap->Init(), ZK_WRITE_FAULT);
    // Nothing is left loaded to be written again at the close.
    EXPECT_EQ(s.swap->UnInit(), ZK_OK);
  }
  EXPECT_EQ(ReadSectors(image, kStart, 8), original);
}

// The list holds 637 pages; one more is refused whole.
TEST(SwapFs, FullBadPageListIsRefused) {
  const u32 sects = 16384;
  TempDir dir;
  const std::string image = SwapDisk(dir, sects);
  ASSERT_TRUE(MkSwapArea(image, kStart, sects, kArgs));
  EngineSession engine;
  PART_INFO* pi = StartOn(dir, image, engine);
  ASSERT_NE(pi, nullptr);
  {
    OpenSwap s(pi);
    ASSERT_EQ(s.initRc, ZK_OK);
    BAD_SECT_LIST list;
    for (u32 p = 8; p < 8 + 637; ++p) ASSERT_EQ(list.Add(p * 8), ZK_OK);
    EXPECT_EQ(s.swap->AddBadSectors(&list), ZK_OK);
    EXPECT_EQ(AddBad(s.swap, {800 * 8}), 1035u);
    EXPECT_EQ(s.swap->UnInit(), ZK_OK);
  }
  const std::string page = ReadSectors(image, kStart, 8);
  EXPECT_EQ(U32At(page, 1032), 637u);
  EXPECT_EQ(U32At(page, 1536 + 636 * 4), 644u);
  EXPECT_EQ(page.substr(4086), "SWAPSPACE2");
  EXPECT_EQ(swapCheck(pi, nullptr), ZK_OK);
}

// A grown or shrunk area's header is the page mkswap writes with the same label and
// UUID on a file of the new size; the shrink drops bad pages past the new end.
TEST(SwapFs, ResizeGivesMkswapsHeader) {
  struct Case {
    u32 from, to;
  } cases[] = {{4096, 10240}, {10240, 4096}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.from) + " to " + std::to_string(c.to));
    TempDir dir;
    const std::string image = SwapDisk(dir, c.from, 8192);
    ASSERT_TRUE(MkSwapArea(image, kStart, c.from, kArgs));
    EngineSession engine;
    PART_INFO* pi = StartOn(dir, image, engine);
    ASSERT_NE(pi, nullptr);
    if (c.to < c.from) {
      OpenSwap s(pi);
      ASSERT_EQ(s.initRc, ZK_OK);
      EXPECT_EQ(AddBad(s.swap, {c.to - 8, c.from - 8}), ZK_OK);  // the last pages of each size
      EXPECT_EQ(s.swap->UnInit(), ZK_OK);
    }
    ASSERT_EQ(swapResize(pi, c.to, nullptr, 0), ZK_OK);
    EXPECT_EQ(+pi->NumSects, c.to);
    std::string want = MkSwapPage(dir.path(), c.to, kArgs);
    if (c.to < c.from) {
      PutU32At(want, 1032, 1);
      PutU32At(want, 1536, c.to / 8 - 1);
    }
    EXPECT_EQ(ReadSectors(image, kStart, 8), want);
    std::vector<SfdiskPartition> parts = SfdiskList(image);
    ASSERT_EQ(parts.size(), 2u);
    EXPECT_EQ(parts[1].size, c.to);
    EXPECT_EQ(swapCheck(pi, nullptr), ZK_OK);
  }
}

TEST(SwapFs, FormatGivesMkswapsHeaderWithoutLabel) {
  for (u32 sects : {80u, 261503u, 261504u}) {
    SCOPED_TRACE(sects);
    TempDir dir;
    const std::string image = SwapDisk(dir, sects);
    ASSERT_TRUE(MkSwapArea(image, kStart, sects, "-L old"));
    ASSERT_TRUE(WriteSectors(image, kStart, std::string(512, '\xF6')));   // boot bits
    EngineSession engine;
    PART_INFO* pi = StartOn(dir, image, engine);
    ASSERT_NE(pi, nullptr);
    ASSERT_EQ(swapFormat(pi, 0), ZK_OK);
    EXPECT_EQ(ReadSectors(image, kStart, 8), MkSwapPage(dir.path(), sects, "-U clear"));
    EXPECT_EQ(swapCheck(pi, nullptr), ZK_OK);
  }
}

TEST(SwapFs, TooSmallForFormatOrResize) {
  TempDir dir;
  const std::string image = SwapDisk(dir, 2048);
  ASSERT_TRUE(MkSwapArea(image, kStart, 2048, kArgs));
  EngineSession engine;
  PART_INFO* pi = StartOn(dir, image, engine);
  ASSERT_NE(pi, nullptr);
  const std::string before = Sha256(image);
  EXPECT_EQ(swapResize(pi, 79, nullptr, 0), 1048u);
  const u32 saved = pi->NumSects;
  pi->NumSects = 79;
  EXPECT_EQ(swapFormat(pi, 0), 1048u);
  pi->NumSects = saved;
  EXPECT_EQ(Sha256(image), before);
}

// The label is the header signature, cut to the buffer.
TEST(SwapFs, LabelIsCutToTheBuffer) {
  TempDir dir;
  const std::string image = SwapDisk(dir, 2048);
  ASSERT_TRUE(MkSwapArea(image, kStart, 2048, kArgs));
  EngineSession engine;
  PART_INFO* pi = StartOn(dir, image, engine);
  ASSERT_NE(pi, nullptr);
  for (u32 length : {1u, 5u, 11u, 40u}) {
    char buffer[48];
    std::memset(buffer, 'x', sizeof buffer);
    EXPECT_EQ(swapGetVolumeLabel(pi, buffer, length), ZK_OK);
    EXPECT_EQ(std::string(buffer), std::string("SWAPSPACE2").substr(0, length - 1));
    EXPECT_EQ(buffer[length], 'x') << "written past the buffer";
    OpenSwap s(pi);
    std::memset(buffer, 'x', sizeof buffer);
    EXPECT_EQ(s.swap->GetVolumeLabel(buffer, length), ZK_OK);
    EXPECT_EQ(std::string(buffer), std::string("SWAPSPACE2").substr(0, length - 1));
    EXPECT_EQ(buffer[length], 'x');
  }
  // A record whose label was lost is mounted to read it again.
  std::memset(pi->Label, 0, sizeof pi->Label);
  char buffer[16] = {};
  EXPECT_EQ(swapGetVolumeLabel(pi, buffer, sizeof buffer), ZK_OK);
  EXPECT_STREQ(buffer, "SWAPSPACE2");
}

// Version 0: the page bitmap; resizing sets and clears the bits past the old and
// new counts; bad sectors clear their page's bit; a set bit beyond the count or on
// the header page fails the check.
TEST(SwapFs, VersionZeroPageBitmap) {
  const u32 sects = 4096, grown = 10240;
  TempDir dir;
  const std::string image = SwapDisk(dir, sects, 8192);
  ASSERT_TRUE(MakeSwapV0(image, kStart, sects));
  EngineSession engine;
  PART_INFO* pi = StartOn(dir, image, engine);
  ASSERT_NE(pi, nullptr);
  ASSERT_EQ(pi->Kind, PK_LINUX_SWAP);
  EXPECT_STREQ(pi->Label, "SWAP-SPACE");
  EXPECT_EQ(swapCheck(pi, nullptr), ZK_OK);
  {
    OpenSwap s(pi);
    ASSERT_EQ(s.initRc, ZK_OK);
    EXPECT_EQ(s.swap->pageCount, sects / 8);
    EXPECT_EQ(AddBad(s.swap, {63}), 122u);
    EXPECT_EQ(AddBad(s.swap, {64, 71, 80}), ZK_OK);
    EXPECT_EQ(s.swap->UnInit(), ZK_OK);
  }
  std::string page = ReadSectors(image, kStart, 8);
  EXPECT_FALSE(PageBit(page, 0));
  EXPECT_FALSE(PageBit(page, 8));
  EXPECT_TRUE(PageBit(page, 9));
  EXPECT_FALSE(PageBit(page, 10));
  SWAP_INFO info{};
  EXPECT_EQ(swapCheck(pi, &info), ZK_OK);
  EXPECT_EQ(info.BadSects, 16u);

  ASSERT_EQ(swapResize(pi, grown, nullptr, 0), ZK_OK);
  page = ReadSectors(image, kStart, 8);
  for (u32 i = sects / 8; i < grown / 8; ++i) ASSERT_TRUE(PageBit(page, i)) << i;
  EXPECT_FALSE(PageBit(page, grown / 8));
  EXPECT_FALSE(PageBit(page, 8));
  EXPECT_EQ(swapCheck(pi, nullptr), ZK_OK);

  ASSERT_EQ(swapResize(pi, 2048, nullptr, 0), ZK_OK);
  page = ReadSectors(image, kStart, 8);
  EXPECT_TRUE(PageBit(page, 255));
  for (u32 i = 256; i < grown / 8; ++i) ASSERT_FALSE(PageBit(page, i)) << i;
  EXPECT_EQ(page.substr(4086), "SWAP-SPACE");
  EXPECT_EQ(swapCheck(pi, nullptr), ZK_OK);

  {
    OpenSwap s(pi);
    ASSERT_EQ(s.initRc, ZK_OK);
    EXPECT_EQ(s.swap->ClearBadSectors(), ZK_OK);
    EXPECT_EQ(s.swap->UnInit(), ZK_OK);
  }
  page = ReadSectors(image, kStart, 8);
  EXPECT_TRUE(PageBit(page, 8));
  EXPECT_TRUE(PageBit(page, 10));
}

TEST(SwapFs, VersionZeroDamageFailsTheCheck) {
  for (const char* damage : {"page0", "beyond"}) {
    SCOPED_TRACE(damage);
    TempDir dir;
    const std::string image = SwapDisk(dir, 4096);
    ASSERT_TRUE(MakeSwapV0(image, kStart, 4096, std::string("--damage ") + damage));
    EngineSession engine;
    PART_INFO* pi = StartOn(dir, image, engine);
    ASSERT_NE(pi, nullptr);
    const std::string before = Sha256(image);
    EXPECT_EQ(swapCheck(pi, nullptr), 102u);
    EXPECT_EQ(Sha256(image), before);
  }
}

// Operations on a header that is not loaded.
TEST(SwapFs, NotLoaded) {
  PART_INFO pi{};
  pi.NumSects = 2048;
  LINUX_SWAP_FILESYSTEM swap(&pi);
  BAD_SECT_LIST list;
  EXPECT_EQ(swap.AddBadSectors(&list), 725u);
  EXPECT_EQ(swap.ClearBadSectors(), 725u);
  EXPECT_EQ(swap.SetBadSectors(&list), 725u);
  USAGE_BITMAP* map = nullptr;
  EXPECT_EQ(swap.GenerateBitmap(&map, 0), 725u);
  EXPECT_EQ(map, nullptr);
}

TEST(SwapFs, PageLimits) {
  EXPECT_EQ(SwapPageLimit(261503, 0), 32687u);
  EXPECT_EQ(SwapPageLimit(261504, 0), 32688u);
  EXPECT_EQ(SwapPageLimit(10000000, 0), 32688u);
  // Version 1 is bounded by the partition alone: mkswap areas above 2 GiB mount.
  EXPECT_EQ(SwapPageLimit(6291456, 1), 786432u);
  EXPECT_EQ(SwapPageLimit(7, 1), 0u);
}
