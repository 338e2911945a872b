// check-disk on an NTFS partition end to end, typed as a user would in bash (a disk
// path with blanks, the output to a pipe): a clean volume completes, with and
// without "fix"; one with a free cluster marked used in $Bitmap (the damage made
// by a small patch script) names the finding, fails, and with "fix" says that it
// did not fix it; the image is never written.
#include <gtest/gtest.h>

#include <string>

#include "AppRun.h"
#include "tests/support/TestSupport.h"
#include "tests/support/disk_Engine.h"

namespace {

constexpr std::uint64_t kStart = 8192;
constexpr std::uint64_t kSects = 49152;   // 24 MiB

zktest::RunResult Typed(const zktest::TempDir& dir, const std::string& image, const std::string& words) {
  const std::string line = "cd " + zktest::Quote(dir.path()) + " && ZK_DISKS=" + zktest::Quote(image) +
                           " ZK_STATE=" + zktest::Quote(dir.File("state")) + " " +
                           zktest::Quote(apptest::AppPath()) + " " + words + " | cat";
  return zktest::Run("bash -o pipefail -c " + zktest::Quote(line));
}

// Sets the first clear $Bitmap bit from cluster 1000 on: a free cluster marked
// used. Reads the volume's boot sector, record 6 (fix-ups applied) and its first
// data run.
const char kMarkFreeCluster[] = R"(
import struct, sys
image, start = sys.argv[1], int(sys.argv[2])
f = open(image, 'r+b')
f.seek(start); boot = f.read(512)
cluster = struct.unpack_from('<H', boot, 11)[0] * boot[13]
c = struct.unpack_from('<b', boot, 0x40)[0]
rs = 2 ** -c if c < 0 else c * cluster
f.seek(start + struct.unpack_from('<Q', boot, 0x30)[0] * cluster + 6 * rs)
r = bytearray(f.read(rs))
usa, count = struct.unpack_from('<HH', r, 4)
for i in range(1, count):
    r[i * 512 - 2:i * 512] = r[usa + 2 * i:usa + 2 * i + 2]
at = struct.unpack_from('<H', r, 20)[0]
while True:
    t, n = struct.unpack_from('<II', r, at)
    if t == 0x80 and r[at + 8]:
        break
    at += n
p = at + struct.unpack_from('<H', r, at + 32)[0]
h = r[p]
lb, cb = h & 15, h >> 4
lcn = int.from_bytes(r[p + 1 + lb:p + 1 + lb + cb], 'little', signed=True)
base = start + lcn * cluster
bit = 1000
while True:
    f.seek(base + bit // 8); byte = f.read(1)[0]
    if not byte & (1 << (bit % 8)):
        break
    bit += 1
f.seek(base + bit // 8); f.write(bytes([byte | (1 << (bit % 8))]))
print(bit)
)";

TEST(NtfsCheckDisk, CleanAndDamagedVolumes) {
  for (const char* tool : {"mkntfs", "mkfs.fat", "python3", "ntfsresize"}) ASSERT_TRUE(zktest::RequireTool(tool));
  for (bool damaged : {false, true}) {
    for (const char* words : {"-check-disk 2:", "-check-disk fix 2:"}) {
      SCOPED_TRACE(std::string(damaged ? "damaged " : "clean ") + words);
      zktest::TempDir dir;
      zktest::Run("mkdir -p " + zktest::Quote(dir.File("my disks")));
      const std::string image = dir.File("my disks/ntfs disk.img");
      ASSERT_TRUE(zktest::MakeImage(image, (kStart + kSects + 2048) * 512,
                                    "label: dos\n2048,4096,1\n" + std::to_string(kStart) + "," +
                                        std::to_string(kSects) + ",7\n"));
      ASSERT_TRUE(zktest::MkfsFat(image, 2048, 4096, "-F 12"));
      ASSERT_TRUE(zktest::MkfsNtfs(image, kStart, kSects, "-c 4096"));
      ASSERT_TRUE(zktest::MarkPreferenceSector(image));
      if (damaged) {
        const std::string script = dir.File("mark free cluster.py");
        apptest::WriteFile(script, kMarkFreeCluster);
        zktest::RunOk("python3 " + zktest::Quote(script) + " " + zktest::Quote(image) + " " +
                      std::to_string(kStart * 512));
        // ntfsresize sees the damage too.
        const std::string part = dir.File("part.img");
        ASSERT_TRUE(zktest::CutPartition(image, kStart, kSects, part));
        EXPECT_NE(zktest::Run("ntfsresize -i -f -n " + zktest::Quote(part) + " 2>&1").status, 0);
      }
      const std::string before = zktest::Sha256(image);
      const zktest::RunResult r = Typed(dir, image, words);
      const bool completed = r.output.find("Check Disk on 2: completed successfully") != std::string::npos;
      EXPECT_EQ(completed, !damaged) << r.output;
      EXPECT_EQ(r.status == 0, !damaged) << r.output;
      EXPECT_EQ(r.output.find("1609") != std::string::npos, damaged) << r.output;
      const bool fix = std::string(words).find("fix") != std::string::npos;
      EXPECT_EQ(r.output.find("Did not fix error 1609") != std::string::npos, damaged && fix) << r.output;
      EXPECT_EQ(zktest::Sha256(image), before);
    }
  }
}

}  // namespace
