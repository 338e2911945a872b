// Reads of whole-block runs of a file: every byte as debugfs dumps it, across the
// indirect and double-indirect maps, holes, reads that start and end inside blocks,
// and blocks a writer changed just before.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>

#include "engine/fileaccess/FileAccess.h"
#include "engine/fileaccess/FileBase.h"
#include "support/TestSupport.h"
#include "support/ext2_Volume.h"

using namespace zktest;

namespace {

class Ext2FileRuns : public ::testing::TestWithParam<const char*> {};

// The file read from offset `from` in chunks of `chunk` bytes, to its end.
ZKSTATUS ReadFrom(PART_INFO* pi, const std::string& path, u32 from, u32 chunk, std::string& out) {
  out.clear();
  FILE_BASE* f = nullptr;
  ZKSTATUS rc = zkFileOpen(&f, path.c_str(), FILE_OPEN_READ, pi, nullptr, 0);
  if (rc != ZK_OK) return rc;
  rc = zkFileSeek(f, from, 0, FILE_SEEK_BEGIN);
  std::string buf(chunk, '\0');
  while (rc == ZK_OK) {
    u32 got = 0;
    rc = zkFileRead(f, buf.data(), chunk, &got);
    out.append(buf.data(), got);
    if (rc == ZK_FILE_SHORT_READ) {
      rc = ZK_OK;
      break;
    }
    if (got == 0) break;
  }
  ZKSTATUS c = zkFileClose(f, 0, nullptr);
  return rc != ZK_OK ? rc : c;
}

std::string Dumped(const Ext2TestVolume& v, const std::string& path) {
  const std::string out = v.Dir().File("dumped");
  std::remove(out.c_str());
  RunResult r = v.Debugfs("dump \"" + path + "\" " + out);
  EXPECT_EQ(r.status, 0) << r.output;
  std::string bytes;
  EXPECT_TRUE(ReadFile(out, bytes));
  return bytes;
}

}  // namespace

INSTANTIATE_TEST_SUITE_P(Kinds, Ext2FileRuns, ::testing::Values("ext2 -b 1024", "ext3 -b 4096"),
                         [](const auto& info) { return std::string(info.param).substr(0, 4); });

TEST_P(Ext2FileRuns, EveryReadShapeGivesTheBytesDebugfsDumps) {
  Ext2TestVolume v;
  const std::string param = GetParam();
  const std::string tree = v.Dir().File("tree");
  RunOk("mkdir -p " + Quote(tree));
  // Past the double-indirect map at 1 KiB blocks (12 + 256 blocks), and past the
  // indirect one at 4 KiB.
  const std::string big = NonZeroPattern(6 * 1024 * 1024 + 123, 7);
  WriteFile(tree + "/big.bin", big);
  // Holes before, between and after written ranges; mke2fs -d keeps them.
  const std::string sparse = tree + "/sparse.bin";
  RunOk("truncate -s 3000000 " + Quote(sparse));
  const std::string a = NonZeroPattern(70000, 8), b = NonZeroPattern(5000, 9);
  WriteFile(v.Dir().File("a"), a);
  WriteFile(v.Dir().File("b"), b);
  RunOk("dd if=" + Quote(v.Dir().File("a")) + " of=" + Quote(sparse) +
        " bs=1 seek=1000000 conv=notrunc status=none");
  RunOk("dd if=" + Quote(v.Dir().File("b")) + " of=" + Quote(sparse) +
        " bs=1 seek=2500001 conv=notrunc status=none");
  std::string sparseBytes(3000000, '\0');
  sparseBytes.replace(1000000, a.size(), a);
  sparseBytes.replace(2500001, b.size(), b);
  ASSERT_TRUE(v.Make(param.substr(0, 4), param.substr(5) + " -d " + Quote(tree)));
  ASSERT_TRUE(v.Start());
  PART_INFO* pi = v.Part();
  const struct {
    u32 from, chunk;
  } shapes[] = {{0, 4194304}, {0, 65536 + 7}, {0, 7000}, {1, 3 * 4096}, {4095, 4194304},
                {5 * 1024 * 1024 + 17, 4194304}};
  for (const auto& s : shapes) {
    std::string got;
    ASSERT_EQ(ReadFrom(pi, "\\big.bin", s.from, s.chunk, got), 0u) << s.from << "/" << s.chunk;
    EXPECT_TRUE(got == big.substr(s.from)) << "big.bin from " << s.from << " in " << s.chunk;
    if (s.from > sparseBytes.size()) continue;
    ASSERT_EQ(ReadFrom(pi, "\\sparse.bin", s.from, s.chunk, got), 0u) << s.from << "/" << s.chunk;
    EXPECT_TRUE(got == sparseBytes.substr(s.from))
        << "sparse.bin from " << s.from << " in " << s.chunk;
  }
  v.Stop();
  EXPECT_TRUE(Dumped(v, "/big.bin") == big);
  EXPECT_TRUE(Dumped(v, "/sparse.bin") == sparseBytes);
  // The holes are holes on the volume (else the reads above met no hole).
  RunResult blocks = v.Debugfs("blocks /sparse.bin");
  const size_t listed = static_cast<size_t>(std::count(blocks.output.begin(), blocks.output.end(), ' '));
  EXPECT_LT(listed * (param.find("1024") != std::string::npos ? 1024u : 4096u), 200000u) << blocks.output;
}

TEST_P(Ext2FileRuns, AReadAfterAWriteSeesTheWrittenBlocks) {
  Ext2TestVolume v;
  const std::string param = GetParam();
  const std::string tree = v.Dir().File("tree");
  RunOk("mkdir -p " + Quote(tree));
  std::string big = NonZeroPattern(3 * 1024 * 1024, 11);
  WriteFile(tree + "/big.bin", big);
  ASSERT_TRUE(v.Make(param.substr(0, 4), param.substr(5) + " -d " + Quote(tree)));
  ASSERT_TRUE(v.Start());
  PART_INFO* pi = v.Part();
  std::string got;
  // Read once, so that what the caches hold is the old bytes.
  ASSERT_EQ(ReadFrom(pi, "\\big.bin", 0, 4194304, got), 0u);
  ASSERT_TRUE(got == big);
  // Written over part of the middle, and past the old end.
  const std::string x = NonZeroPattern(40000, 12);
  const u32 at = 2 * 1024 * 1024 + 100;
  FILE_BASE* f = nullptr;
  ASSERT_EQ(zkFileOpen(&f, "\\big.bin", FILE_OPEN_READWRITE, pi, nullptr, 0), 0u);
  ASSERT_EQ(zkFileSeek(f, at, 0, FILE_SEEK_BEGIN), 0u);
  u32 done = 0;
  ASSERT_EQ(zkFileWrite(f, x.data(), static_cast<u32>(x.size()), &done), 0u);
  ASSERT_EQ(zkFileSeek(f, static_cast<u32>(big.size()), 0, FILE_SEEK_BEGIN), 0u);
  ASSERT_EQ(zkFileWrite(f, x.data(), static_cast<u32>(x.size()), &done), 0u);
  ASSERT_EQ(zkFileClose(f, 0, nullptr), 0u);
  big.replace(at, x.size(), x);
  big += x;
  ASSERT_EQ(ReadFrom(pi, "\\big.bin", 0, 4194304, got), 0u);
  EXPECT_TRUE(got == big);
  ASSERT_EQ(ReadFrom(pi, "\\big.bin", 3, 1 << 20, got), 0u);
  EXPECT_TRUE(got == big.substr(3));
  v.Stop();
  EXPECT_EQ(v.Fsck().status, 0);
  EXPECT_TRUE(Dumped(v, "/big.bin") == big);
}
