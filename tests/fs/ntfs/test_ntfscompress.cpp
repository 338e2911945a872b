// Compressed and sparse attributes. The LZNT1 decoder against hand-made streams
// and against a test encoder; whole files that ntfs-3g wrote compressed or sparse
// through a mount read unit by unit against ntfscat, and rewritten uncompressed
// with ntfscat, ntfsinfo and ntfsresize as judges.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "Lznt1Gen.h"
#include "NtfsTestDisk.h"
#include "engine/disk/LogIO.h"
#include "engine/fsbase/UsageBitmap.h"
#include "fs/ntfs/NtfsCompress.h"
#include "fs/ntfs/NtfsFrs.h"
#include "fs/ntfs/NtfsFs.h"
#include "fs/ntfs/NtfsRecord.h"
#include "fs/ntfs/NtfsSupport.h"
#include "support/TestSupport.h"

namespace {

using namespace ntfstest;

// Bytes kept behind a buffer's stated capacity. They hold a known pattern, so a write past the end
// shows up as a changed byte.
constexpr u32 kGuard = 32;

// Low byte first, as LZNT1 stores its chunk headers and back-references: 0xB001 becomes 01 B0.
// Bits above 15 are dropped.
std::vector<u8> Le16(u32 v) { return {static_cast<u8>(v), static_cast<u8>(v >> 8)}; }

std::vector<u8> Join(std::vector<std::vector<u8>> parts) {
  std::vector<u8> all;
  for (const auto& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

// What one call of Decode saw. The output is kept at full capacity, so bytes the decoder never
// wrote still hold 0x5A, and callers compare only the leading part they expect.
struct Decoded {
  ZKSTATUS rc;
  // Capacity left unfilled: one byte decoded into 16 gives 15. It stays 0xFFFFFFFF if the decoder
  // does not set it.
  u32 unused;
  std::vector<u8> out;   // capacity bytes
  bool guardIntact;
};

// Allocates kGuard bytes more than the capacity it tells the decoder about, then checks that those
// extra bytes kept their fill. That check also covers streams the decoder refuses.
Decoded Decode(const std::vector<u8>& in, u32 capacity) {
  std::vector<u8> buf(capacity + kGuard, 0x5A);
  u32 unused = 0xFFFFFFFFu;
  Decoded d;
  d.rc = Lznt1Decompress(in.data(), static_cast<u32>(in.size()), capacity, buf.data(), &unused);
  d.unused = unused;
  d.guardIntact = true;
  for (u32 i = capacity; i < buf.size(); ++i) d.guardIntact = d.guardIntact && buf[i] == 0x5A;
  d.out.assign(buf.begin(), buf.begin() + capacity);
  return d;
}

std::vector<u8> Repeat(u8 b, size_t n) { return std::vector<u8>(n, b); }

TEST(Lznt1, StreamsDecodeAsTheFormatSays) {
  const std::vector<u8> abc = {'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h', 'i', 'j'};
  std::vector<u8> stored4096(4096);
  // 7 is odd, so each run of 256 bytes holds every value once and a copy shifted by a few bytes
  // cannot compare equal.
  for (size_t i = 0; i < stored4096.size(); ++i) stored4096[i] = static_cast<u8>(i * 7);
  struct Case {
    const char* what;
    std::vector<u8> in;
    u32 capacity;
    ZKSTATUS rc;
    std::vector<u8> expect;   // the leading output bytes (ok cases)
    u32 unused;
  };
  // A header's low 12 bits hold the chunk's data length minus 1, and bit 15 marks it compressed.
  // 0xB001 thus covers 2 bytes, the flag byte 0x00 (eight literals) and 'A', which gives 1 byte
  // out and 15 of 16 unused. In 0xB003 the flag byte 0x02 makes the second item a back-reference.
  // At position 1 the token 0x0FFF means displacement 0 + 1 and length 4095 + 3 = 4098, cut to the
  // 4095 bytes left in the chunk.
  const std::vector<Case> cases = {
      {"0xB001: compressed, 2 data bytes", Join({Le16(0xB001), {0x00, 'A'}}), 16, 0, {'A'}, 15},
      {"bits 12-14 not looked at", Join({Le16(0x8001), {0x00, 'A'}}), 16, 0, {'A'}, 15},
      {"0x3FFF: stored, 4096 bytes", Join({Le16(0x3FFF), stored4096}), 4096, 0, stored4096, 0},
      {"0x0FFF at position 1 repeats the first byte, cut to the space",
       Join({Le16(0xB003), {0x02, 'q'}, Le16(0x0FFF)}), 4096, 0, Repeat('q', 4096), 0},
      {"same, cut to a smaller buffer", Join({Le16(0xB003), {0x02, 'q'}, Le16(0x0FFF)}), 100, 0,
       Repeat('q', 100), 0},
      {"displacement 11 at position 10 fills with 0xDF",
       Join({Le16(0xB000 | 15), {0x00}, {abc.begin(), abc.begin() + 8}, {0x04, 'i', 'j'}, Le16(10u << 12),
            Le16(0x3000), {'Z'}}),
       8192, 0, Join({abc, Repeat(0xDF, 4086), {'Z'}}), 8192 - 4097},
      {"a lone last byte is copied", Join({Le16(0x3001), {'x', 'y'}, {'z'}}), 8, 0, {'x', 'y', 'z'}, 5},
      {"a closing 0 header ends the stream", Join({Le16(0x3001), {'x', 'y'}, Le16(0), {'w', 'w'}}), 8, 0,
       {'x', 'y'}, 6},
      {"a literal without space ends with 0 unused", Join({Le16(0xB003), {0x00, 'a', 'b', 'c'}}), 2, 0,
       {'a', 'b'}, 0},
      {"a group ending with its chunk", Join({Le16(0xB002), {0x00, 'a', 'b'}, Le16(0xB000), {0x00}}), 8, 0,
       {'a', 'b'}, 6},
      {"a back-reference cut by the chunk's end", Join({Le16(0xB002), {0x02, 'a', 0x01}, Le16(0)}), 64,
       ZK_COMPRESSED_DATA, {}, 0},
      {"over 4096 bytes of output", Join({Le16(0xB004), {0x02, 'q'}, Le16(0x0FFF), {'r'}}), 8192,
       ZK_COMPRESSED_DATA, {}, 0},
      {"a back-reference once the chunk is full",
       Join({Le16(0xB005), {0x06, 'q'}, Le16(0x0FFF), Le16(0x0000)}), 8192, ZK_COMPRESSED_DATA, {}, 0},
      {"a 0xDF fill at the buffer's end",
       Join({Le16(0xB000 | 15), {0x00}, {abc.begin(), abc.begin() + 8}, {0x04, 'i', 'j'}, Le16(10u << 12)}),
       100, ZK_COMPRESSED_DATA, {}, 0},
      {"a chunk longer than the input", Join({Le16(0xB010), {0x00, 'a', 'b'}}), 64, ZK_COMPRESSED_DATA,
       {}, 0},
      {"a stored chunk longer than the space", Join({Le16(0x3FFF), stored4096}), 100, ZK_CHUNK_SPACE,
       {}, 0},
      {"a short tail that does not fit", Join({Le16(0x3000), {'a'}, {'y', 'z'}}), 2, ZK_COMPRESSED_DATA,
       {}, 0},
      {"a header promising more than is left", Join({Le16(0xB001), {0x00}}), 8, ZK_COMPRESSED_DATA, {},
       0},
      {"two bytes alone are a fragment, not a header", Le16(0xB000), 8, 0, {0x00, 0xB0}, 6},
  };
  for (const Case& c : cases) {
    const Decoded d = Decode(c.in, c.capacity);
    EXPECT_TRUE(d.guardIntact) << c.what;
    EXPECT_EQ(d.rc, c.rc) << c.what;
    // The expected bytes and unused count of a refused stream are only fillers, so nothing more is
    // compared once either status is an error.
    if (c.rc != 0 || d.rc != 0) continue;
    EXPECT_EQ(d.unused, c.unused) << c.what;
    // Has to stop the test here, because the next line builds a range of the expected length from
    // the output.
    ASSERT_GE(d.out.size(), c.expect.size()) << c.what;
    EXPECT_EQ(std::vector<u8>(d.out.begin(), d.out.begin() + c.expect.size()), c.expect) << c.what;
  }
}

// Seven words drawn at random give many repeats for back-references to use. The raw generator
// output is fixed by the C++ standard, so a seed gives the same text everywhere; the last word is
// cut to reach exactly n bytes.
std::vector<u8> Text(size_t n, u32 seed) {
  static const char* words[] = {"cluster ", "record ", "index ", "volume ", "bitmap ", "run ", "\n"};
  std::mt19937 gen(seed);
  std::string s;
  while (s.size() < n) s += words[gen() % 7];
  return std::vector<u8>(s.begin(), s.begin() + n);
}

// Seeded bytes with next to nothing to repeat, the opposite of Text: the same seed gives the same
// bytes, but there is little for an encoder to gain.
std::vector<u8> Random(size_t n, u32 seed) {
  std::mt19937 gen(seed);
  std::vector<u8> v(n);
  for (auto& b : v) b = static_cast<u8>(gen());
  return v;
}

// Round trip through the test encoder, with 65536 as the capacity because that is one unit of 16
// clusters of 4096 bytes. The mixed data is 10000 + 3000 + 7001 + 5 = 20006 bytes long, so 45530
// bytes must be reported unused.
TEST(Lznt1, EncodedDataComesBackWhole) {
  const std::vector<std::pair<const char*, std::vector<u8>>> data = {
      {"text", Text(65536, 1)},
      {"random", Random(65536, 2)},
      {"zeros", std::vector<u8>(65536)},
      {"mixed, odd length", Join({Text(10000, 3), Random(3000, 4), std::vector<u8>(7001), Text(5, 5)})},
      {"one byte", {0x42}},
  };
  for (const auto& [what, bytes] : data) {
    const std::vector<u8> packed = Lznt1Compress(bytes);
    // Text has to shrink to under half. Otherwise the encoder might have stored it all, and the
    // back-reference path of the decoder would go untested.
    if (std::string(what) == "text") {
      EXPECT_LT(packed.size(), bytes.size() / 2);
    }
    const Decoded d = Decode(packed, 65536);
    ASSERT_EQ(d.rc, 0u) << what;
    EXPECT_TRUE(d.guardIntact) << what;
    EXPECT_EQ(d.unused, 65536 - bytes.size()) << what;
    EXPECT_EQ(std::vector<u8>(d.out.begin(), d.out.begin() + bytes.size()), bytes) << what;
    // A smaller buffer takes the leading bytes and nothing past it.
    const Decoded part = Decode(packed, 5000);
    EXPECT_TRUE(part.guardIntact) << what;
    // 5000 bytes end 904 bytes into the second chunk. A stored chunk that exceeds the remaining
    // space is an error rather than cut, as the table above shows with ZK_CHUNK_SPACE, so the
    // content counts only when the decoder accepts the buffer.
    if (part.rc == 0 && bytes.size() >= 5000) {
      EXPECT_EQ(part.unused, 0u) << what;
      EXPECT_EQ(part.out, std::vector<u8>(bytes.begin(), bytes.begin() + 5000)) << what;
    }
  }
}

// ---- Files written compressed and sparse by ntfs-3g ----

struct Fixture {
  std::string name;   // path on the volume
  std::vector<u8> bytes;
  // Whether DecompressAttrDefault is expected to rewrite the file. The sparse files have false
  // here and must keep their flag.
  bool compressed;
};

// The files: text (LZNT1 units), random bytes (plain units), zeros (holes only),
// text with a last unit of zeros, and in a plain directory two sparse files:
// cluster, hole, cluster in one unit by seek-and-write, and a cluster then a hole
// by ntfstruncate.
std::vector<Fixture> Fixtures() {
  // The middle cluster stays zero because that is how the hole must read back: 'a' in cluster 0,
  // nothing in 1, 'b' in 2.
  std::vector<u8> seek(3 * 4096, 0);
  std::fill(seek.begin(), seek.begin() + 4096, 'a');
  std::fill(seek.begin() + 8192, seek.end(), 'b');
  // Ten clusters, of which only the first has content. The other nine are the zeros expected from
  // the part added by ntfstruncate.
  std::vector<u8> truncated(40960, 0);
  for (size_t i = 0; i < 4096; ++i) truncated[i] = static_cast<u8>('0' + i % 10);
  return {
      {"/c/text.txt", Text(300000, 7), true},
      {"/c/random.bin", Random(200000, 8), true},
      {"/c/zeros.bin", std::vector<u8>(300000), true},
      {"/c/last unit hole.txt", Join({Text(2 * 65536, 9), std::vector<u8>(65536)}), true},
      {"/s/seek.bin", seek, false},
      {"/s/truncated.bin", truncated, false},
  };
}

bool MountTools() {
  for (const char* tool : {"mkntfs", "ntfs-3g", "ntfscat", "ntfsinfo", "ntfsresize", "ntfstruncate", "python3"})
    if (!zktest::RequireTool(tool)) return false;
  return true;
}

// Writes the fixtures through an ntfs-3g mount of the partition; record numbers
// by path. False where FUSE cannot mount.
bool MakeFixtures(NtfsDisk& disk, const std::vector<Fixture>& files, std::map<std::string, u32>* records) {
  const std::string part = disk.Cut();
  const std::string mnt = disk.Dir().File("mnt");
  std::ostringstream script;
  // The attribute bytes are big-endian 0x00000810, compressed (0x800) plus directory (0x10). They
  // must be set before any file is created, since new files take compression from their directory.
  script << "mkdir " << zktest::Quote(mnt + "/c") << " " << zktest::Quote(mnt + "/s") << "\n"
         << "python3 -c \"import os,sys; os.setxattr(sys.argv[1], 'system.ntfs_attrib_be', "
            "bytes([0,0,8,0x10]))\" "
         << zktest::Quote(mnt + "/c") << "\n";
  for (const Fixture& f : files) {
    // The number comes from the element's address within the vector, so f has to stay a reference;
    // a copy would give a meaningless difference.
    const std::string src = disk.Dir().File("src" + std::to_string(&f - files.data()));
    FILE* out = std::fopen(src.c_str(), "wb");
    if (!out) return false;
    if (f.name == "/s/seek.bin") {
      // Written around the hole so that the mount leaves it unallocated.
      script << "python3 -c \"import sys; s=open(sys.argv[1],'rb').read(); f=open(sys.argv[2],'wb'); "
                "f.write(s[:4096]); f.seek(8192); f.write(s[8192:]); f.close()\" ";
    } else if (f.name == "/s/truncated.bin") {
      // Only the first cluster goes through the mount. The length is raised to 40960 by
      // ntfstruncate further down.
      script << "head -c 4096 ";
    } else {
      script << "cat ";
    }
    std::fwrite(f.bytes.data(), 1, f.bytes.size(), out);
    std::fclose(out);
    // The Python writer takes the target path as its second argument, while head and cat have
    // their output redirected to it.
    script << zktest::Quote(src) << (f.name == "/s/seek.bin" ? " " : " > ") << zktest::Quote(mnt + f.name)
           << "\n";
    // Under ntfs-3g the inode number is the file record number. Each file appends one line, the
    // number and then the path.
    script << "echo \"$(stat -c %i " << zktest::Quote(mnt + f.name) << ") " << f.name << "\" >> "
           << zktest::Quote(disk.Dir().File("records.txt")) << "\n";
  }
  const std::string path = disk.Dir().File("fixtures.sh");
  FILE* s = std::fopen(path.c_str(), "w");
  if (!s) return false;
  std::fputs(UnderNtfs3gMount(part, mnt, script.str(), "compression").c_str(), s);
  std::fclose(s);
  const zktest::RunResult r = zktest::Run("bash " + zktest::Quote(path) + " 2>&1");
  // Status 77 is told apart from other failures: it makes the function return false, while any
  // other nonzero status is reported as an error along with the script's output.
  if (r.status == 77) return false;
  EXPECT_EQ(r.status, 0) << r.output;
  const std::vector<u8> listed = ReadFile(disk.Dir().File("records.txt"));
  std::istringstream lines(Trim(std::string(listed.begin(), listed.end())));
  std::string line;
  while (std::getline(lines, line)) {
    // Splits at the first space only, because a path can hold spaces itself, as "/c/last unit
    // hole.txt" does.
    const size_t sp = line.find(' ');
    (*records)[line.substr(sp + 1)] = static_cast<u32>(std::stoul(line.substr(0, sp)));
  }
  // Works on the partition file and addresses the file by record number, so it must follow both
  // the mount script and the parsing of its list, and precede the Paste that puts the partition
  // back.
  zktest::RunOk("ntfstruncate " + zktest::Quote(part) + " " + std::to_string((*records)["/s/truncated.bin"]) +
                " 40960 2>&1");
  disk.Paste(part);
  return true;
}

// Cuts the partition anew on each call, so the dump shows the disk as it is now and not as it was
// at an earlier step.
std::string Info(NtfsDisk& disk, u32 record) {
  const std::string part = disk.Cut();
  return zktest::Run("ntfsinfo -v -i " + std::to_string(record) + " " + zktest::Quote(part) + " 2>&1").output;
}

// The unnamed $DATA's attribute flags as ntfsinfo prints them ("0x0001").
std::string DataFlags(const std::string& info) {
  const size_t data = info.find("Dumping attribute $DATA");
  // Searches from the $DATA heading onwards, since other attributes print flags too. Anything not
  // found ends in an empty string, which matches no expected value.
  const size_t at = data == std::string::npos ? data : info.find("Attribute flags:", data);
  if (at == std::string::npos) return "";
  const size_t hex = info.find("0x", at);
  return hex == std::string::npos ? "" : info.substr(hex, 6);
}

// ntfscat of a record's unnamed $DATA.
std::vector<u8> CatRecord(NtfsDisk& disk, u32 record) { return ntfstest::Cat(disk, "-i " + std::to_string(record)); }

// Each test gets a new volume from SetUp, which leaves the engine stopped. A test then calls
// Mount, pairs OpenData with CloseData, and stops the disk before the outside tools look at the
// result.
class NtfsCompressed : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(MountTools());
    ASSERT_TRUE(disk_.Make("-c 4096"));
    files_ = Fixtures();
    ASSERT_TRUE(MakeFixtures(disk_, files_, &records_)) << "the fixtures need an ntfs-3g (FUSE) mount";
    ASSERT_EQ(records_.size(), files_.size());
    // ntfscat is the oracle: it reads what ntfs-3g wrote.
    for (const Fixture& f : files_)
      ASSERT_EQ(CatRecord(disk_, records_[f.name]), f.bytes) << f.name;
    // Makes sure that the files really are compressed (0x0001) or sparse (0x8000). If the mount
    // had written them plainly, the tests could pass without reaching the code they are meant for.
    const std::string info = Info(disk_, records_["/c/text.txt"]);
    ASSERT_EQ(DataFlags(info), "0x0001") << info;
    ASSERT_EQ(DataFlags(Info(disk_, records_["/s/seek.bin"])), "0x8000");
    ASSERT_EQ(DataFlags(Info(disk_, records_["/s/truncated.bin"])), "0x8000");
  }
  static std::string Quote(const std::string& s) { return zktest::Quote(s); }

  void Mount() {
    ASSERT_TRUE(disk_.Start());
    fs_ = disk_.Open();
    ASSERT_NE(fs_, nullptr);
    ASSERT_EQ(fs_->Init(), 0u);
  }
  // Returns null if the record or its attribute cannot be opened; *frs stays null in the first
  // case, as callers pass it in null. What was opened goes back through CloseData.
  NTFS_ATTR* OpenData(const std::string& name, NTFS_FRS** frs) {
    NTFS_ATTR* d = nullptr;
    EXPECT_EQ(fs_->OpenFrs(records_[name], FRS_MODE_IN_USE, frs), 0u) << name;
    if (!*frs) return nullptr;
    EXPECT_EQ((*frs)->OpenAttr(ATTR_MODE_NONRESIDENT, ATTR_TYPE_DATA, ATTR_NO_NAME, nullptr, 0, &d), 0u) << name;
    return d;
  }
  // The attribute was opened through the record, so it is closed first.
  void CloseData(NTFS_FRS** frs, NTFS_ATTR** d) {
    EXPECT_EQ((*frs)->CloseAttr(d), 0u);
    EXPECT_EQ(fs_->CloseFrs(frs), 0u);
  }

  NtfsDisk disk_;
  NTFS_FILESYSTEM* fs_ = nullptr;
  // In the order Fixtures lists them. Tests use index 0 for the text file and index 3 for the one
  // whose last unit is a hole, so new entries belong at the end.
  std::vector<Fixture> files_;
  std::map<std::string, u32> records_;
};

TEST_F(NtfsCompressed, EveryFileReadsAsNtfscatGivesIt) {
  Mount();
  for (const Fixture& f : files_) {
    NTFS_FRS* frs = nullptr;
    NTFS_ATTR* d = OpenData(f.name, &frs);
    ASSERT_NE(d, nullptr);
    // Holds for the sparse files as well as the compressed ones, so a unit is 16 * 4096 = 65536
    // bytes throughout.
    EXPECT_EQ(CompressionUnitClusters(d), 16u) << f.name;
    const u64 size = f.bytes.size();
    struct Piece {
      u64 offset;
      u32 length;
    };
    // 70000 lies 4464 bytes into the second unit, on no cluster boundary. 4000 with length 200
    // crosses from cluster 0 into cluster 1, which in both sparse files means from data into a
    // hole.
    std::vector<Piece> pieces = {{0, static_cast<u32>(size)}, {0, 100}, {70000, 3000}, {4000, 200}};
    // Runs from 65036 to 131036: the last 500 bytes of the first unit and all but 36 bytes of the
    // second.
    if (size > 3 * 65536) pieces.push_back({65536 - 500, 66000});   // across units
    pieces.push_back({size - 777, 777});                             // the tail
    pieces.push_back({size - 10, 1000});                             // cut at the data size
    for (const Piece& p : pieces) {
      // Drops pieces that start at or past the end; seek.bin, for one, has 12288 bytes and no
      // offset 70000.
      if (p.offset + 1 > size) continue;
      std::vector<u8> got(p.length + kGuard, 0xEE);
      u32 n = 0;
      ASSERT_EQ(ReadAttrData(d, p.offset, got.data(), p.length, &n), 0u) << f.name << " at " << p.offset;
      const u32 expect = static_cast<u32>(std::min<u64>(p.length, size - p.offset));
      EXPECT_EQ(n, expect) << f.name;
      EXPECT_TRUE(std::equal(got.begin(), got.begin() + n, f.bytes.begin() + static_cast<long>(p.offset)))
          << f.name << " at " << p.offset;
      // Everything behind the returned count must be untouched. For the read of 1000 bytes that
      // starts 10 before the end, that means 990 bytes of the request as well as the guard.
      for (u32 i = n; i < got.size(); ++i) ASSERT_EQ(got[i], 0xEE) << f.name << " wrote past the data";
    }
    u32 n = 0;
    u8 byte = 0;
    // A start beyond the data size is an error, unlike a read that starts inside and is cut short.
    EXPECT_EQ(ReadAttrData(d, size + 1, &byte, 1, &n), ZK_SEEK_ERROR);
    CloseData(&frs, &d);
  }
  disk_.Stop();
}

TEST_F(NtfsCompressed, DamagedUnitFieldsAndEncryptionAreRefused) {
  Mount();
  NTFS_FRS* frs = nullptr;
  NTFS_ATTR* d = OpenData("/c/text.txt", &frs);
  ASSERT_NE(d, nullptr);
  u8* h = d->Header();
  // The edits below go straight into the open record's header, so the original values are kept and
  // put back before the record is closed.
  const u8 field = h[ATTR_COMPRESSION_UNIT];
  u8 buf[512];
  // The field is a power of two: 4 stands for the 16 clusters seen elsewhere, 5 would mean 32 and
  // 31 far more. Both are refused before any data is accepted.
  for (u8 bad : {u8{5}, u8{31}}) {
    h[ATTR_COMPRESSION_UNIT] = bad;
    EXPECT_EQ(ReadAttrData(d, 0, buf, sizeof buf), ZK_COMPRESSED_DATA) << int(bad);
  }
  h[ATTR_COMPRESSION_UNIT] = field;
  const u16 flags = Get16(h + ATTR_FLAGS);
  // The compressed flag stays set beside the encrypted one, so this also shows that encryption
  // decides the status.
  Put16(h + ATTR_FLAGS, flags | ATTR_FLAG_ENCRYPTED);
  EXPECT_EQ(ReadAttrData(d, 0, buf, sizeof buf), ZK_ENCRYPTED);
  Put16(h + ATTR_FLAGS, 0);
  // Calls the compressed reader directly, because the point is its own refusal of an attribute
  // that has no compressed flag.
  EXPECT_EQ(ReadCompressed(d, nullptr, buf, 0, sizeof buf), ZK_BAD_PARAMETER);
  Put16(h + ATTR_FLAGS, flags);
  // With the fields restored the same read succeeds, which shows that the refusals came from the
  // edits and left the attribute usable.
  ASSERT_EQ(ReadAttrData(d, 0, buf, sizeof buf), 0u);
  EXPECT_TRUE(std::equal(buf, buf + sizeof buf, files_[0].bytes.begin()));
  CloseData(&frs, &d);
  disk_.Stop();
}

TEST_F(NtfsCompressed, DecompressedFilesKeepTheirBytesWithoutHoles) {
  Mount();
  const u64 freeBefore = fs_->VolumeBitmap()->GetTotalClearCount();
  u64 grown = 0;
  for (const Fixture& f : files_) {
    NTFS_FRS* frs = nullptr;
    NTFS_ATTR* d = OpenData(f.name, &frs);
    ASSERT_NE(d, nullptr);
    // ClusterCount includes holes while the loop below adds up allocated runs only, so before -
    // real is the number of clusters that decompression must allocate. For zeros.bin, which is all
    // holes, that is the whole count.
    const u64 before = d->ClusterCount();
    u64 real = 0;
    for (const NTFS_RUN* r = d->Runs(); r; r = r->next)
      if (r->cluster >= 0) real += r->count;
    ASSERT_EQ(DecompressAttrDefault(d), 0u) << f.name;
    if (f.compressed) {
      EXPECT_EQ(Get16(d->Header() + ATTR_FLAGS) & ATTR_FLAG_COMPRESSED, 0) << f.name;
      EXPECT_EQ(d->Header()[ATTR_COMPRESSION_UNIT], 0) << f.name;
      // Filling holes changes where clusters lie, not how many the attribute spans.
      EXPECT_EQ(d->ClusterCount(), before) << f.name;
      for (const NTFS_RUN* r = d->Runs(); r; r = r->next) EXPECT_GE(r->cluster, 0) << f.name << " kept a hole";
      grown += before - real;
    } else {
      // For a file that is sparse but not compressed the call succeeds and changes nothing, so it
      // adds nothing to grown.
      EXPECT_NE(Get16(d->Header() + ATTR_FLAGS) & ATTR_FLAG_SPARSE, 0) << f.name << " left alone";
    }
    CloseData(&frs, &d);
  }
  // The free count must fall by exactly the holes filled. Clusters that were leaked or released
  // wrongly on the way would show here.
  EXPECT_EQ(fs_->VolumeBitmap()->GetTotalClearCount(), freeBefore - grown);
  // The new allocations have to reach the on-disk bitmap before the engine stops, or ntfsresize
  // would find clusters in use that are marked free.
  ASSERT_EQ(fs_->WriteVolumeBitmap(), 0u);
  disk_.Stop();
  for (const Fixture& f : files_) {
    EXPECT_EQ(CatRecord(disk_, records_[f.name]), f.bytes) << f.name;
    const std::string info = Info(disk_, records_[f.name]);
    if (f.compressed) {
      // Also catches a dump without $DATA, for which DataFlags gives an empty string; the search
      // for <HOLE> below would pass on such a dump.
      EXPECT_EQ(DataFlags(info), "0x0000") << f.name << info;
      EXPECT_EQ(info.find("<HOLE>", info.find("Dumping attribute $DATA")), std::string::npos) << f.name;
    }
  }
  const std::string part = disk_.Cut();
  // Only asks for information and writes nothing (-n), but in doing so compares the runs of all
  // files with the volume bitmap.
  const zktest::RunResult check = zktest::Run("ntfsresize -i -f -n " + zktest::Quote(part) + " 2>&1");
  EXPECT_EQ(check.status, 0) << check.output;
}

// Three units of 16 clusters, the last a hole: one attribute without the flag
// whose last 16 clusters hold zeros on the disk.
TEST_F(NtfsCompressed, ALastUnitHoleBecomesZeroClusters) {
  Mount();
  NTFS_FRS* frs = nullptr;
  NTFS_ATTR* d = OpenData("/c/last unit hole.txt", &frs);
  ASSERT_NE(d, nullptr);
  ASSERT_EQ(d->ClusterCount(), 48u);
  s64 last = 0;
  // Cluster 32 is the first of the third unit, after two units of 16.
  ASSERT_EQ(d->LookupCluster(32, &last, nullptr, nullptr, nullptr, nullptr), 0u);
  ASSERT_EQ(last, NTFS_RUN_HOLE);
  // Old bytes where the zeros will go must not show through: every free cluster
  // holds junk.
  USAGE_BITMAP* bitmap = fs_->VolumeBitmap();
  const std::vector<u8> junk(4096, 0xC3);
  for (u32 c = 0; c < fs_->ClusterCount(); ++c)
    if (bitmap->IsClear(c)) {
      // A cluster is 8 sectors of 512 bytes, hence c * 8. Only free clusters are overwritten, and
      // this must happen before the decompression that allocates from them.
      ASSERT_EQ(zkLogWrite(static_cast<u32>(fs_->handle), c * 8, junk.data(), 8), 0u);
    }
  ASSERT_EQ(DecompressAttrDefault(d), 0u);
  EXPECT_EQ(Get16(d->Header() + ATTR_FLAGS), 0);
  // Maps the file's cluster k to its place on the volume: runs are walked in order and each is
  // spread out into single clusters.
  std::vector<u64> clusters;
  for (const NTFS_RUN* r = d->Runs(); r; r = r->next) {
    ASSERT_GE(r->cluster, 0);
    for (u32 k = 0; k < r->count; ++k) clusters.push_back(static_cast<u64>(r->cluster) + k);
  }
  ASSERT_EQ(clusters.size(), 48u);
  CloseData(&frs, &d);
  ASSERT_EQ(fs_->WriteVolumeBitmap(), 0u);
  disk_.Stop();
  // The raw image is examined because ntfscat returns zeros for a hole too and could not tell it
  // from clusters that were really written.
  const std::vector<u8> img = ReadFile(disk_.Image());
  for (size_t k = 0; k < 48; ++k) {
    // Byte offset in the whole disk image: the partition's start in sectors of 512 bytes, plus the
    // cluster's offset within the volume.
    const size_t at = static_cast<size_t>(kStart) * 512 + clusters[k] * 4096;
    const std::vector<u8> onDisk(img.begin() + static_cast<long>(at), img.begin() + static_cast<long>(at) + 4096);
    // The text fills 2 * 65536 / 4096 = 32 clusters; from k = 32 on, the junk written earlier must
    // have given way to zeros.
    if (k < 32) {
      EXPECT_TRUE(std::equal(onDisk.begin(), onDisk.end(), files_[3].bytes.begin() + static_cast<long>(k * 4096)))
          << k;
    } else {
      EXPECT_EQ(onDisk, std::vector<u8>(4096, 0)) << k;
    }
  }
  EXPECT_EQ(CatRecord(disk_, records_[files_[3].name]), files_[3].bytes);
  EXPECT_EQ(ResizeCheck(disk_), 0);
}

}  // namespace
