// Shared by the NetWare partition-resize tests: the two-volume layout, the
// reader's verdicts, and the check of a resized layout on disk.
#pragma once
#include <gtest/gtest.h>

#include <string>

#include "engine/core/ErrorList.h"
#include "engine/disk/PI.h"
#include "fs/netware/NetWareFs.h"
#include "fs/netware/VolumeSegment.h"
#include "nw_Gen.h"

namespace zktest {

// SYS with 16 KiB blocks first (so that an area cut is not whole blocks of it),
// DATA with 4 KiB blocks, each 16000 sectors with files; free room around them.
inline std::string NwTwoVolumes(u32 sysStart = 160, u32 dataStart = 20000) {
  return "[{\"name\":\"SYS\",\"shift\":5,\"segs\":[[0," + std::to_string(sysStart) +
         ",16000]],\"dirblocks\":2,"
         "\"files\":[{\"name\":\"A.TXT\",\"blocks\":20},{\"name\":\"B\",\"blocks\":9},"
         "{\"name\":\"OLD\",\"blocks\":2,\"deleted\":1}]},"
         "{\"name\":\"DATA\",\"shift\":3,\"segs\":[[0," + std::to_string(dataStart) + ",16000]],"
         "\"files\":[{\"name\":\"X\",\"blocks\":40},{\"name\":\"Y\",\"blocks\":3}]}]";
}

// What the reader finds of every volume: chains, patterns, copies.
inline const char* const kNwIntact =
    "all(all(f['ok'] for f in v['files']) and v['mirror_agrees'] and v['mdir_same'] and "
    "'error' not in v for v in r.values())";
// Every chain's patterns in order, per volume: blocks renumbered by a start
// move still hold the patterns written for their old numbers, in order.
inline const char* const kNwPatterns =
    "{n: [[f['name'], f['pats']] for f in v['files']] + [v['chain_pats']] for n, v in r.items()}";
// Chains whole, copies equal, entries agreeing (block numbers may have changed).
inline const char* const kNwHealthy =
    "all('error' not in v and v['mirror_agrees'] and v['mdir_same'] and "
    "all(e == v['seg_entries'][0] for e in v['seg_entries']) and "
    "all(-1 not in f['pats'] for f in v['files']) and "
    "all(-1 not in c for c in v['chain_pats']) for v in r.values())";
// Every file's name and chain length.
inline const char* const kNwChains = "[[f['name'], len(f['chain'])] for v in r.values() for f in v['files']]";

// The partition's volumes check clean.
inline void NwExpectChecksClean(PART_INFO* pi) {
  ASSERT_TRUE(pi);
  NETWARE_FILESYSTEM* fs = nullptr;
  ASSERT_EQ(OpenNetWareFs(pi, &fs), ZK_OK);
  ERROR_LIST list;
  EXPECT_EQ(fs->CheckVolumes(&list, 0), ZK_OK);
  EXPECT_EQ(NwCodes(list), "");
  CloseNetWareFs(&fs);
}

// After the engine has let the image go: the new layout on disk as the reader,
// sfdisk and a fresh engine see it (D: a fixture with image and Volumes()).
// `whole` is the reader's verdict that must hold, `files` what `listing` must
// give: by default every chain intact and the files' chain lengths.
template <class D>
void NwExpectResized(const TempDir& dir, const D& d, u32 start, u32 sects, const std::string& files,
                     const char* whole = kNwIntact, const char* listing = kNwChains) {
  EXPECT_EQ(NwEntry(d.image), std::to_string(start) + "," + std::to_string(sects));
  EXPECT_EQ(d.Volumes(start, sects, whole), "true");
  EXPECT_EQ(d.Volumes(start, sects, listing), files);
  NwEngine again(dir, d.image);
  ASSERT_EQ(again.started(), ZK_OK);
  PART_INFO* pi = again.At(start);
  ASSERT_TRUE(pi);
  EXPECT_EQ(u32{pi->NumSects}, sects);
  NwExpectChecksClean(pi);
  u32 n = 0;
  for (VOLUME_SEGMENT* s = pi->NetWareVolumes; s; s = s->nextInPartition) ++n;
  EXPECT_EQ(n, 2u);
}

// The NetWare line of zkaccess -partition-info, as a user sees it.
inline std::string NwPartitionInfoLine(const TempDir& dir, const std::string& image) {
  const std::string line = "cd " + Quote(dir.path()) + " && ZK_DISKS=" + Quote(image) + " ZK_STATE=" +
                           Quote(dir.File("state")) + " " + Quote(std::string(ZK_BINARY_DIR) + "/zkaccess") +
                           " -partition-info 2>&1 | grep NetWare";
  return Run("bash -c " + Quote(line)).output;
}

}  // namespace zktest

namespace zktest {

// The started engine's partition at `start` and its NetWare limits.
inline void NwOpenLimits(NwEngine& engine, u32 start, PART_INFO** pi, std::unique_ptr<NETWARE_LIMITS>* l) {
  ASSERT_EQ(engine.started(), ZK_OK);
  *pi = engine.At(start);
  ASSERT_TRUE(*pi);
  ZKSTATUS rc = 0;
  *l = NwLimits(*pi, &rc);
  ASSERT_EQ(rc, ZK_OK);
  ASSERT_TRUE(*l);
}

// The limits of the partition at `start`, keeping its end, at the new size.
inline void NwStartLimits(NwEngine& engine, u32 start, u32 newSects, PART_INFO** pi,
                          std::unique_ptr<NETWARE_LIMITS>* l) {
  ASSERT_NO_FATAL_FAILURE(NwOpenLimits(engine, start, pi, l));
  (*l)->KeepEnd();
  (*l)->SetSize(newSects, 0);
  ASSERT_EQ((*l)->LastStatus(), ZK_OK);
  ASSERT_EQ((*l)->NewSize(), newSects);
}

// An image of `imageBytes` with one partition of `sects` at `start` holding
// `vols`, with an area of `area` sectors or the header; `more`: further JSON
// keys of the partition.
struct NwResizeDisk {
  NwResizeDisk(const TempDir& dir, u64 imageBytes, u32 start, u32 sects, u32 area, const std::string& vols,
               const std::string& more = "")
      : start(start), sects(sects), area(area), more(more) {
    image = dir.File("a disk.img");
    ok = MakeImage(image, imageBytes,
                   "label: dos\n" + std::to_string(start) + "," + std::to_string(sects) + ",65\n") &&
         MarkPreferenceSector(image) &&
         NwMakeVolumes("{\"parts\":" + Parts(start, sects) + ",\"vols\":" + vols + "}");
  }
  std::string Parts(u32 at, u32 n) const {
    return "[{\"image\":\"" + image + "\",\"start\":" + std::to_string(at) + ",\"sects\":" + std::to_string(n) +
           ",\"id\":4660,\"area\":" + std::to_string(area) + (area ? "" : ",\"header\":1") + more + "}]";
  }
  // The reader takes the data start from the partition itself.
  std::string Volumes(u32 at, u32 n, const std::string& expr) const { return NwVolumeQuery(Parts(at, n), expr); }
  std::string Query(u32 at, u32 n, const std::string& expr) const { return NwQuery(image, at, n, expr); }
  u32 start, sects, area;
  std::string more, image;
  bool ok = false;
};

// A mirror pair of one partition of `sects` at `start` with an area of 2048
// sectors: the primary on "a disk.img" (identifier 0x1111) and its member on
// "b disk.img" (0x2222) holding the same volumes.
struct NwMirrorPair {
  NwMirrorPair(const TempDir& dir, u64 imageBytes, u64 memberImageBytes, u32 start, u32 sects,
               const std::string& vols)
      : start(start) {
    a = dir.File("a disk.img");
    b = dir.File("b disk.img");
    const std::string table = "label: dos\n" + std::to_string(start) + "," + std::to_string(sects) + ",65\n";
    ok = MakeImage(a, imageBytes, table) && MarkPreferenceSector(a) && MakeImage(b, memberImageBytes, table) &&
         MarkPreferenceSector(b) &&
         NwMakeVolumes("{\"parts\":[" + Part(a, 0x1111, start, sects, "") + "," +
                       Part(b, 0x2222, start, sects, ",\"copy_of\":0") + "],\"vols\":" + vols + "}");
  }
  // One side's volumes as the reader finds them, the partition at `at`.
  std::string Side(const std::string& image, int id, u32 at, u32 sects, const std::string& expr) const {
    return NwVolumeQuery(Cat({"[", Part(image, id, at, sects, ""), "]"}), expr);
  }
  std::string disks() const { return a + ":" + b; }
  std::string a, b;
  u32 start;
  bool ok = false;

 private:
  static std::string Part(const std::string& image, int id, u32 at, u32 n, const char* more) {
    return "{\"image\":\"" + image + "\",\"start\":" + std::to_string(at) + ",\"sects\":" + std::to_string(n) +
           ",\"id\":" + std::to_string(id) + ",\"area\":2048,\"mirror\":[4369,8738]" + more + "}";
  }
};

// Both sides of a mirror pair check clean in a fresh engine, the partitions at
// `start`.
inline void NwExpectMirrorChecksClean(const TempDir& dir, const std::string& disks, u32 start) {
  NwEngine again(dir, disks);
  ASSERT_EQ(again.started(), ZK_OK);
  for (u32 disk : {0u, 1u}) {
    SCOPED_TRACE(disk);
    NwExpectChecksClean(again.At(start, disk));
  }
}

}  // namespace zktest
