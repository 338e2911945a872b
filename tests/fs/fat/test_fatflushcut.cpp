// A file written into a FAT16 volume with two FAT copies, cut after every write in
// turn (ZK_FAULTS=writes@0:N), then a fresh engine start and fsck.fat -n: the volume
// is clean or shows only leaked clusters, except where the cut falls inside a FAT
// write-back (the first copy's sectors, then the second's), which leaves the two
// copies different. There fsck.fat keeps the first, and once it has evened them
// out the file written before is whole and the new one absent or a first part of
// its bytes.
#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "engine/fileaccess/FileBase.h"
#include "platform/FaultTrace.h"
#include "support/TestSupport.h"
#include "support/fatfiles_Volume.h"
#include "support/file_Io.h"

namespace {

using zktest::FatTestVolume;
using zktest::RunResult;

std::string Pattern(size_t n, unsigned seed) {
  std::string s(n, '\0');
  unsigned x = seed * 2654435761u + 1;
  for (size_t i = 0; i < n; ++i) {
    x = x * 1103515245u + 12345u;
    s[i] = static_cast<char>(x >> 16);
  }
  return s;
}

u32 Le(const std::string& b, size_t at, int bytes) {
  u32 v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(b[at + i]);
  return v;
}

// fsck.fat -n found nothing, or only clusters no file owns; differ: it also found
// the two copies different (and both intact).
bool CleanOrLeaked(const RunResult& r, bool* differ) {
  *differ = false;
  if (r.status == 0) return true;
  std::istringstream in(r.output);
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line.find("fsck.fat ") == 0 || line.find("files, ") != std::string::npos ||
        line.find("Leaving filesystem unchanged") != std::string::npos || line[0] == '/')
      continue;
    if (line.find("FATs differ but appear to be intact") != std::string::npos ||
        line.find("Using first FAT") != std::string::npos) {
      *differ = true;
      continue;
    }
    if (line.find("unused clusters") != std::string::npos || line.find("Reclaimed") != std::string::npos ||
        line.find("Free cluster summary") != std::string::npos || line.find("lost") != std::string::npos)
      continue;
    return false;
  }
  return true;
}

TEST(FatFlushCut, CopiesDifferOnlyInsideAFatWriteBack) {
  FatTestVolume v;
  ASSERT_TRUE(v.Make("-F 16 -s 1", 20000, 0x06));
  const std::string old = Pattern(30000, 1), fresh = Pattern(70000, 2);
  ASSERT_TRUE(v.Start());
  ASSERT_EQ(zktest::WriteAll(v.Part(), "\\OLD.BIN", old, FILE_OPEN_CREATE_ALWAYS), 0u);
  v.Stop();
  const std::string orig = v.Dir().File("orig.img");
  zktest::RunOk("cp " + zktest::Quote(v.Image()) + " " + zktest::Quote(orig));
  const std::string boot = zktest::ReadSectors(v.Image(), FatTestVolume::kStart, 1);
  const u32 fatFirst = FatTestVolume::kStart + Le(boot, 14, 2), spf = Le(boot, 22, 2);
  ASSERT_EQ(Le(boot, 16, 1), 2u);
  auto inFat = [&](const platform::TracedWrite& w) { return w.sector >= fatFirst && w.sector < fatFirst + 2 * spf; };
  auto write = [&](const std::string& faults, std::vector<platform::TracedWrite>* trace) {
    zktest::RunOk("cp " + zktest::Quote(orig) + " " + zktest::Quote(v.Image()));
    EXPECT_TRUE(v.Start(faults));
    const ZKSTATUS rc = v.Part() ? zktest::WriteAll(v.Part(), "\\NEW.BIN", fresh, FILE_OPEN_CREATE_ALWAYS) : ZKSTATUS(~0u);
    if (trace) *trace = platform::TracedWrites(0);
    v.Stop();
    return rc;
  };
  std::vector<platform::TracedWrite> trace;
  ASSERT_EQ(write("writes@0:1000000000", &trace), 0u);
  const u64 total = trace.size();
  ASSERT_GT(total, 4u);
  u32 differing = 0, fatWrites = 0;
  for (const auto& w : trace) fatWrites += inFat(w);
  ASSERT_GE(fatWrites, 2u);
  for (u64 n = 0; n < total; ++n) {
    SCOPED_TRACE("cut after " + std::to_string(n) + " writes");
    EXPECT_NE(write("writes@0:" + std::to_string(n), nullptr), 0u);
    ASSERT_TRUE(v.Start());
    v.Stop();
    bool differ = false;
    const RunResult fsck = v.Fsck();
    EXPECT_TRUE(CleanOrLeaked(fsck, &differ)) << fsck.output;
    // The first failing write is write n + 1 of the uncut run: the copies differ
    // only when it and the write before it both belong to a FAT write-back.
    if (differ) {
      ++differing;
      EXPECT_TRUE(n > 0 && inFat(trace[n - 1]) && inFat(trace[n])) << fsck.output;
      const std::string part = v.Dir().File("mended.img");
      ASSERT_TRUE(zktest::CutPartition(v.Image(), FatTestVolume::kStart, v.Sectors(), part));
      zktest::Run("fsck.fat -a " + zktest::Quote(part) + " 2>&1");
      ASSERT_TRUE(zktest::PastePartition(v.Image(), FatTestVolume::kStart, part));
      const RunResult again = v.Fsck();
      EXPECT_EQ(again.status, 0) << again.output;
    }
    ASSERT_TRUE(v.Start());
    std::string bytes;
    EXPECT_EQ(zktest::ReadAll(v.Part(), "\\OLD.BIN", bytes), 0u);
    EXPECT_EQ(bytes, old);
    bytes.clear();
    if (zktest::ReadAll(v.Part(), "\\NEW.BIN", bytes) == 0u) {
      EXPECT_EQ(bytes, fresh.substr(0, bytes.size()));
    }
    v.Stop();
    if (HasFailure()) return;
  }
  std::printf("cut sweep | FAT16 file write | writes %llu | cuts %llu | FAT copies differ %u (of %u FAT writes)\n",
              static_cast<unsigned long long>(total), static_cast<unsigned long long>(total), differing, fatWrites);
  EXPECT_GT(differing, 0u);
}

}  // namespace
