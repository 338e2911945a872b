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

// After the engine has let the image go: the new layout on disk as the reader,
// sfdisk and a fresh engine see it (D: a fixture with image and Volumes()).
template <class D>
void NwExpectResized(const TempDir& dir, const D& d, u32 start, u32 sects, const std::string& chains) {
  EXPECT_EQ(NwEntry(d.image), std::to_string(start) + "," + std::to_string(sects));
  EXPECT_EQ(d.Volumes(start, sects, kNwIntact), "true");
  EXPECT_EQ(d.Volumes(start, sects, kNwChains), chains);
  NwEngine again(dir, d.image);
  ASSERT_EQ(again.started(), ZK_OK);
  PART_INFO* pi = again.At(start);
  ASSERT_TRUE(pi);
  EXPECT_EQ(u32{pi->NumSects}, sects);
  NETWARE_FILESYSTEM* fs = nullptr;
  ASSERT_EQ(OpenNetWareFs(pi, &fs), ZK_OK);
  ERROR_LIST list;
  EXPECT_EQ(fs->CheckVolumes(&list, 0), ZK_OK);
  EXPECT_EQ(NwCodes(list), "");
  u32 n = 0;
  for (VOLUME_SEGMENT* s = pi->NetWareVolumes; s; s = s->nextInPartition) ++n;
  EXPECT_EQ(n, 2u);
  CloseNetWareFs(&fs);
}

// The NetWare line of zkaccess -partition-info, as a user sees it.
inline std::string NwPartitionInfoLine(const TempDir& dir, const std::string& image) {
  const std::string line = "cd " + Quote(dir.path()) + " && ZK_DISKS=" + Quote(image) + " ZK_STATE=" +
                           Quote(dir.File("state")) + " " + Quote(std::string(ZK_BINARY_DIR) + "/zkaccess") +
                           " -partition-info 2>&1 | grep NetWare";
  return Run("bash -c " + Quote(line)).output;
}

}  // namespace zktest
