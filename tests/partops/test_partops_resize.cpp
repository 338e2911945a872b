// The resize entry over disk images made by the real tools: ext2, ext3 and swap
// brought to sizes between cylinder boundaries, unformatted and extended
// partitions, the size that changes nothing, the cylinder-1024 question, a damaged
// volume refused by the check before any write and a worker that fails after it
// has begun to write. Results are checked by sfdisk, e2fsck, blkid, debugfs and the
// zkaccess program itself.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "engine/core/AppCallbacks.h"
#include "engine/disk/Disk.h"
#include "engine/disk/LogIO.h"
#include "engine/disk/PI.h"
#include "engine/disk/ResizeLimitsEntry.h"
#include "engine/fsbase/ResizeLimits.h"
#include "fs/fat/FatLimits.h"
#include "fs/ntfs/NtfsCheckSummary.h"
#include "partops/Resize.h"
#include "support/TestSupport.h"
#include "support/disk_Engine.h"
#include "support/ext2_Volume.h"
#include "support/fatcheck_Fixtures.h"
#include "support/progress_Recorder.h"

using namespace zktest;

namespace {

// Runs the resize entry points on partitions inside sparse disk images and compares the outcome in
// memory and on disk. ResizeDisk builds an image and later verifies the volume with outside tools,
// while LimitsFor obtains the engine's limits object for the requested size. A typical test makes
// the disk, points the environment at it, resizes inside an EngineSession, and inspects the image
// after that session has closed. The FAT retry tests replace the worker with a scripted one that
// shares two global vectors, which have to be reset for each case.
constexpr u32 kCyl = 16065;                 // sectors per cylinder of the images
constexpr u32 kStart = kCyl;                // the partition starts on cylinder 1
constexpr u64 kCyl1024 = u64(1024) * kCyl;

std::string Md5(const std::string& bytes) {
  TempDir t;
  WriteFile(t.File("x"), bytes);
  return Run("md5sum < " + Quote(t.File("x"))).output.substr(0, 32);
}

// The same seed gives the same bytes, so a file can be compared after the resize without keeping a
// reference copy. The generator relies on unsigned wraparound, and each byte is taken from bits 16
// to 23 of its state.
std::string Pattern(u32 seed, u32 bytes) {
  std::string s(bytes, '\0');
  u32 x = seed * 2654435761u + 1;
  for (u32 i = 0; i < bytes; ++i) {
    x = x * 1103515245u + 12345u;
    s[i] = static_cast<char>(x >> 16);
  }
  return s;
}

// sha256 of sectors [first, first + count) of an image (big sparse images are
// not hashed whole).
std::string RangeSha(const std::string& image, u64 first, u64 count) {
  return Run("dd if=" + Quote(image) + " bs=512 skip=" + std::to_string(first) +
             " count=" + std::to_string(count) + " status=none | sha256sum")
      .output.substr(0, 64);
}

std::string ZkAccessPath() { return std::string(ZK_BINARY_DIR) + "/zkaccess"; }

// zkaccess typed in bash over the image, its output through a pipe.
RunResult Typed(const TempDir& dir, const std::string& image, const std::string& words) {
  // With pipefail the pipeline returns a failing status from zkaccess; without it the status would
  // be that of cat and a failure would go unseen.
  const std::string line = "cd " + Quote(dir.path()) + " && ZK_DISKS=" + Quote(image) +
                           " ZK_STATE=" + Quote(dir.File("typed state")) + " " +
                           Quote(ZkAccessPath()) + " " + words + " | cat";
  return Run("bash -o pipefail -c " + Quote(line));
}

// The size in MiB that -partition-info shows in the row of zkaccess number `n`.
std::string InfoSizeMiB(const std::string& out, const std::string& n) {
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) {
    std::istringstream words(line);
    std::vector<std::string> w;
    for (std::string s; words >> s;) w.push_back(s);
    for (size_t i = 0; i + 1 < w.size(); ++i)
      if (w[i] == n + ":") return w[i + 1];
  }
  return "";
}

// A MiB is 2,048 sectors, and adding half of that rounds to the nearest: seven cylinders are
// 112,455 sectors, or 54.9 MiB, and give "55".
std::string MiB(u64 sectors) { return std::to_string((sectors + 1024) / 2048); }

enum class Fs { Ext2, Ext3, Swap, Ntfs, Fat16, Fat32, Unformatted, Extended };

// A disk with one partition at kStart, sparse, made by the real tools; the files
// written into a file system are kept for their md5.
class ResizeDisk {
 public:
  // A type of 0 lets Make choose the table's type byte from the kind of file system. The extended
  // partition test passes its own, because it starts from both 0x05 and 0x0F.
  ResizeDisk(Fs fs, u32 sectors, u64 diskSectors, u32 start = kStart, u8 type = 0)
      : fs_(fs), sectors_(sectors), disk_(diskSectors), start_(start), type_(type) {
    image_ = dir_.File("resize disk.img");
  }

  // Writes the table first, then the file system at the partition's offset, then the files. Any
  // tool that fails ends it with false, so callers must assert the result before they use the
  // image. The bytes of each file stay in contents_, which Verify compares against.
  bool Make() {
    u8 type = type_;
    if (!type) {
      switch (fs_) {
        case Fs::Ext2:
        case Fs::Ext3: type = 0x83; break;
        case Fs::Swap: type = 0x82; break;
        case Fs::Ntfs: type = 0x07; break;
        case Fs::Fat16: type = 0x06; break;
        case Fs::Fat32: type = 0x0B; break;
        // The table says FAT16 but nothing is formatted, so the engine has to find the partition
        // unformatted by its content.
        case Fs::Unformatted: type = 0x06; break;
        case Fs::Extended: type = 0x05; break;
      }
    }
    char script[128];
    std::snprintf(script, sizeof script, "label: dos\n%u,%u,%x\n", start_, sectors_, type);
    if (!MakeImage(image_, disk_ * 512, script)) return false;
    const std::string files = dir_.File("files");
    Run("mkdir -p " + Quote(files + "/sub dir"));
    switch (fs_) {
      case Fs::Ext2:
      case Fs::Ext3: {
        contents_["a small.txt"] = "hello before the resize\n";
        contents_["big file.bin"] = Pattern(1, 300000);
        contents_["sub dir/inner.bin"] = Pattern(2, 70001);
        for (auto& [name, bytes] : contents_) WriteFile(files + "/" + name, bytes);
        // The fixed 4,096-byte block is eight sectors, which Verify relies on when it derives the
        // expected block count from the length.
        const std::string args = std::string("-t ") + (fs_ == Fs::Ext2 ? "ext2" : "ext3") +
                                 " -b 4096 -L resizevol " + kExt2Features + " -d " + Quote(files);
        if (!MkfsExt(image_, start_, sectors_, args)) return false;
        break;
      }
      case Fs::Swap:
        if (!MkSwap(image_, start_, sectors_, "-L resizeswap -U 0b9e2a4c-1d3f-4e5a-8b7c-6d5e4f3a2b1c"))
          return false;
        break;
      case Fs::Ntfs: {
        if (!MkfsNtfs(image_, start_, sectors_, "-L resizevol")) return false;
        contents_["a small.txt"] = "hello before the resize\n";
        contents_["big file.bin"] = Pattern(1, 3000000);
        contents_["last.bin"] = Pattern(3, 70001);
        // ntfscp works on a volume that begins at byte 0 of its file, so the partition is cut out,
        // filled and pasted back. Without the paste the files would exist only in the temporary
        // copy.
        const std::string cut = dir_.File("ntfs.part");
        if (!CutPartition(image_, start_, sectors_, cut)) return false;
        for (auto& [name, bytes] : contents_) {
          WriteFile(files + "/" + name, bytes);
          if (RunOk("ntfscp -q " + Quote(cut) + " " + Quote(files + "/" + name) + " " + Quote(name)).status != 0)
            return false;
        }
        if (!PastePartition(image_, start_, cut)) return false;
        break;
      }
      case Fs::Fat16:
        if (!MkfsFat(image_, start_, sectors_, "-F 16 -s 4 -n RESIZEVOL")) return false;
        contents_["A.TXT"] = "fat file\n";
        WriteFile(files + "/A.TXT", contents_["A.TXT"]);
        if (!McopyIn(image_, start_, files + "/A.TXT", "/A.TXT")) return false;
        break;
      case Fs::Fat32:
        // One sector per cluster keeps the count above the 65,525 clusters FAT32 needs, even at
        // the smallest size tested: five cylinders are 80,325 sectors.
        if (!MkfsFat(image_, start_, sectors_, "-F 32 -s 1 -n RESIZEVOL")) return false;
        contents_["A.TXT"] = "fat file\n";
        WriteFile(files + "/A.TXT", contents_["A.TXT"]);
        if (!McopyIn(image_, start_, files + "/A.TXT", "/A.TXT")) return false;
        break;
      case Fs::Unformatted:
      case Fs::Extended:
        break;
    }
    return MarkPreferenceSector(image_);
  }

  // Checker and md5s of the volume now `sectors` long; "" when all is well.
  std::string Verify(u32 sectors) const {
    const std::string cut = dir_.File("verify.part");
    if (!CutPartition(image_, start_, sectors, cut)) return "cut failed";
    std::string problems;
    switch (fs_) {
      case Fs::Ext2:
      case Fs::Ext3: {
        RunResult check = Run("e2fsck -fn " + Quote(cut));
        if (check.status != 0) problems += "e2fsck: " + check.output;
        RunResult size = Run("dumpe2fs -h " + Quote(cut) + " 2>/dev/null | grep '^Block count:'");
        // Whole blocks only: four cylinders are 64,260 sectors and give 8,032 blocks, the half
        // block left over being dropped.
        if (size.output.find(std::to_string(sectors / 8)) == std::string::npos)
          problems += "block count: " + size.output;
        for (auto& [name, bytes] : contents_) {
          Run("debugfs -R " + Quote("cat \"/" + name + "\"") + " " + Quote(cut) +
              " 2>/dev/null | cat > " + Quote(cut + ".out"));
          std::string got;
          ReadFile(cut + ".out", got);
          if (Md5(got) != Md5(bytes)) problems += "md5 of " + name + "\n";
        }
        break;
      }
      case Fs::Swap: {
        RunResult id = zktest::Run("blkid -p -o export " + Quote(cut));
        if (id.output.find("TYPE=swap") == std::string::npos ||
            id.output.find("LABEL=resizeswap") == std::string::npos ||
            id.output.find("UUID=0b9e2a4c-1d3f-4e5a-8b7c-6d5e4f3a2b1c") == std::string::npos)
          problems += "blkid: " + id.output;
        // The header's last page: pages - 1 at byte 1028.
        std::string header = ReadSectors(image_, start_, 8);
        u32 last = 0;
        std::memcpy(&last, &header[1028], 4);
        // Page numbers start at 0, so five cylinders, 80,325 sectors, hold 10,040 pages and the
        // last is 10,039.
        if (last != sectors / 8 - 1) problems += "last page " + std::to_string(last) + "\n";
        break;
      }
      case Fs::Ntfs: {
        RunResult check = Run("ntfsresize -i -f -n " + Quote(cut) + " && ntfsfix -n " + Quote(cut));
        if (check.status != 0) problems += "ntfs-3g: " + check.output;
        RunResult size = Run("ntfsinfo -m " + Quote(cut) + " 2>/dev/null | grep 'Volume Size in Clusters:'");
        // NTFS keeps the partition's last sector for its backup boot sector, hence the minus one
        // before dividing into eight-sector clusters. For 64,260 sectors that is 64,259 / 8 =
        // 8,032. The leading space and the newline stop a longer number from matching.
        if (size.output.find(" " + std::to_string((sectors - 1) / 8) + "\n") == std::string::npos)
          problems += "cluster count: " + size.output;
        for (auto& [name, bytes] : contents_) {
          Run("ntfscat " + Quote(cut) + " " + Quote(name) + " 2>/dev/null | cat > " + Quote(cut + ".out"));
          std::string got;
          ReadFile(cut + ".out", got);
          if (Md5(got) != Md5(bytes)) problems += "md5 of " + name + "\n";
        }
        break;
      }
      case Fs::Fat16:
      case Fs::Fat32: {
        RunResult check = FsckFat(image_, start_, sectors);
        if (check.status != 0) problems += "fsck.fat: " + check.output;
        for (auto& [name, bytes] : contents_) {
          std::string got;
          if (!McopyOut(image_, start_, "/" + name, got) || Md5(got) != Md5(bytes))
            problems += "md5 of " + name + "\n";
        }
        break;
      }
      default:
        break;
    }
    return problems;
  }

  // More files on a FAT volume, through mtools: a spread of sizes and a directory.
  bool AddFatFiles() {
    const std::string files = dir_.File("more");
    Run("mkdir -p " + Quote(files));
    if (!MmdIn(image_, start_, "/SUB DIR")) return false;
    for (int i = 0; i < 12; ++i) {
      const std::string name = (i % 3 ? "" : "SUB DIR/") + std::string("F") + std::to_string(i) + ".BIN";
      contents_[name] = Pattern(10 + i, 1000u + u32(i) * 37123u);
      const std::string host = files + "/f" + std::to_string(i);
      if (!WriteFile(host, contents_[name]) || !McopyIn(image_, start_, host, "/" + name))
        return false;
    }
    return true;
  }

  const TempDir& Dir() const { return dir_; }
  const std::string& Image() const { return image_; }
  u32 Start() const { return start_; }
  u32 Sectors() const { return sectors_; }

 private:
  Fs fs_;
  u32 sectors_;
  u64 disk_;
  u32 start_;
  u8 type_;
  TempDir dir_;
  std::string image_;
  std::map<std::string, std::string> contents_;
};

// The started engine's limits of the partition at `start`, with the size asked for.
struct Limits {
  std::unique_ptr<PARTITION_LIMITS> object;
  PART_INFO* pi = nullptr;
};

// On failure this records a test failure and returns early, with the object still null if the
// engine gave none. Callers therefore assert `object` before going on.
Limits LimitsFor(u32 start, u32 requested) {
  Limits l;
  l.pi = PartitionAt(start);
  if (!l.pi) {
    ADD_FAILURE() << "no partition at " << start;
    return l;
  }
  PARTITION_LIMITS* raw = nullptr;
  const ZKSTATUS rc = enGetResizeLimits(l.pi, &raw, 0);
  // Ownership is taken before the status is looked at, so an object handed out together with an
  // error is still freed.
  l.object.reset(raw);
  if (rc != ZK_OK || !raw) {
    ADD_FAILURE() << "enGetResizeLimits " << rc;
    return l;
  }
  raw->SetSize(requested, 0);
  return l;
}

// Answers the message box as told and remembers what it was asked.
class QuestionHost : public APP_CALLBACKS {
 public:
  // The object registers itself on construction and unregisters on destruction, so it has to stay
  // in scope for as long as the resize may ask something.
  explicit QuestionHost(u32 answer) : answer_(answer) { SetAppCallbacks(this); }
  ~QuestionHost() override { SetAppCallbacks(nullptr); }
  u32 MessageBox(const char* text, u32 buttons, const char* title, u32) override {
    ++asked;
    // The strings are copied because the tests compare them after the call has returned; a null
    // pointer becomes an empty string.
    this->text = text ? text : "";
    this->title = title ? title : "";
    flags = buttons;
    return answer_;
  }
  u32 asked = 0;
  std::string text;
  std::string title;
  u32 flags = 0;

 private:
  u32 answer_;
};

SfdiskPartition OnlyPartition(const std::string& image) {
  std::vector<SfdiskPartition> parts = SfdiskList(image);
  EXPECT_EQ(parts.size(), 1u);
  // EXPECT_EQ does not stop the test, so an empty list yields a blank entry instead of an access
  // past the end.
  return parts.empty() ? SfdiskPartition{} : parts[0];
}

void ExpectTableClean(const std::string& image) {
  RunResult v = Run("sfdisk --verify " + Quote(image));
  EXPECT_EQ(v.status, 0) << v.output;
  // The first letter is left out so that both "Problem" and "problem" are found, even when sfdisk
  // exits with 0.
  EXPECT_EQ(v.output.find("roblem"), std::string::npos) << v.output;
}

}  // namespace

// ---- the figures ----

TEST(ResizeFigures, CheckWeightsByKind) {
  const std::vector<std::pair<u8, u32>> table = {
      {PK_FAT, 7},   {PK_FAT32, 7},   {PK_NTFS, 10},     {PK_EXT2, 10},     {PK_EXT3, 10},
      {PK_NETWARE, 10}, {PK_HPFS, 15}, {PK_LINUX_SWAP, 0}, {PK_UNFORMATTED, 0}, {PK_EXTENDED, 0}};
  for (auto [kind, weight] : table) EXPECT_EQ(ResizeCheckWeight(kind), weight) << int(kind);
}

TEST(ResizeFigures, ReclusterRoomIn64Bits) {
  PART_INFO pi{};
  pi.NumSects = 20000000;
  pi.FreeSects = 1000000;
  struct Case {
    const char* name;
    u32 files, holes, smallestIndex, newSects, oldBytes, newBytes, freeSects;
    ZKSTATUS want;
  };
  // The need in the first cases is 70,000 x 61,440 bytes = 8,400,000 sectors plus 8,192, so
  // 8,408,192 free sectors pass and one fewer gives 512. Shrinking by 1,000,000 sectors raises the
  // need by that amount, to 9,408,192. Compressed holes with clusters above 4 KiB give 1681, and
  // an index block smaller than the new cluster gives 975. In the last two cases the need is 8,810
  // sectors.
  const std::vector<Case> cases = {
      // 70,000 records x 60 KiB is past 32 bits: 8,408,192 sectors needed.
      {"70,000 records to 64 KiB", 70000, 0, 4096, 20000000, 4096, 65536, 1000000, 512},
      {"room enough", 70000, 0, 4096, 20000000, 4096, 65536, 8408192, 0},
      {"one sector short", 70000, 0, 4096, 20000000, 4096, 65536, 8408191, 512},
      {"shrink gives the room up", 70000, 0, 4096, 19000000, 4096, 65536, 9408191, 512},
      {"compressed holes above 4 KiB", 10, 3, 4096, 20000000, 4096, 8192, 1000000, 1681},
      {"index block below the size", 10, 0, 2048, 20000000, 512, 4096, 1000000, 975},
      {"smaller clusters fit", 10, 0, 4096, 20000000, 4096, 512, 8192 + 610 + 8, 0},
      {"smaller clusters short", 10, 1, 4096, 20000000, 4096, 512, 8192 + 610 + 7, 512},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NTFS_CHECK_SUMMARY s{};
    s.FileCount = c.files;
    s.CompressedHoles = c.holes;
    s.SmallestIndexBlock = c.smallestIndex;
    pi.FreeSects = c.freeSects;
    EXPECT_EQ(CheckReclusterRoom(&pi, s, c.newSects, c.oldBytes, c.newBytes), c.want);
  }
}

// Missing pointers give 4. The pi here belongs to no disk, so every call has to be refused from
// its arguments, the flags or the kind alone.
TEST(ResizeFigures, MissingArgumentsAndUnlockedPartitions) {
  PARTITION_LIMITS limits;
  PART_INFO pi{};
  u32 word = 5;
  EXPECT_EQ(enResize(nullptr, &limits, 0), 4u);
  EXPECT_EQ(enResize(&pi, nullptr, 0), 4u);
  EXPECT_EQ(enNoFailResize(nullptr, &limits, 0), 4u);
  EXPECT_EQ(zkResize(nullptr, 100, 0, &word, 0), 4u);
  EXPECT_EQ(zkResize(&pi, 100, 0, nullptr, 0), 4u);
  pi.Kind = PK_EXT2;
  // pi's flags are all zero, so the log lock is missing and the call ends with 53 before it
  // touches the word.
  EXPECT_EQ(zkResize(&pi, 100, 0, &word, 0), 53u) << "not log-locked";
  EXPECT_EQ(word, 5u) << "a refused call leaves the word alone";
  pi.Kind = PK_EXT2;
  EXPECT_EQ(enNetWareResizeSegment(&pi, &limits, 0, 0), 1u);
  pi.Kind = PK_NETWARE;
  EXPECT_EQ(enNetWareResizeSegment(&pi, &limits, 0, 0), 1u);
}

// ---- workers over real volumes ----

struct SizeCase {
  const char* name;
  Fs fs;
  u32 requested;     // 0: the limits' maximum
  u32 want;
};

TEST(Resize, FileSystemsTakeTheNearestCylinderInsideTheirLimits) {
  // The disk ends 12,000 sectors past a boundary: the maximum's nearest boundary
  // lies beyond it and one cylinder comes off.
  const u64 disk = u64(8) * kCyl + 12000;
  // The partition starts on a boundary, so rounding its end also rounds its length to whole
  // cylinders: 4.4 becomes 4, 4.6 becomes 5 and 1.7 becomes 2. For the maximum, 140,520 - 16,065
  // leaves 124,455 sectors, or 7.75 cylinders. That rounds to 8, which does not fit, so 7 remain.
  const std::vector<SizeCase> cases = {
      {"ext2 grows", Fs::Ext2, 4 * kCyl + kCyl * 4 / 10, 4 * kCyl},
      {"ext3 shrinks", Fs::Ext3, 2 * kCyl + kCyl * 3 / 10, 2 * kCyl},
      {"swap grows", Fs::Swap, 4 * kCyl + kCyl * 6 / 10, 5 * kCyl},
      {"ext2 to its maximum", Fs::Ext2, 0, 7 * kCyl},
      {"ntfs grows", Fs::Ntfs, 4 * kCyl + kCyl * 4 / 10, 4 * kCyl},
      {"ntfs shrinks", Fs::Ntfs, 2 * kCyl - kCyl * 3 / 10, 2 * kCyl},
      // Past twice the size: the middle cluster lies in the new area.
      {"ntfs to its maximum", Fs::Ntfs, 0, 7 * kCyl},
  };
  for (const SizeCase& c : cases) {
    SCOPED_TRACE(c.name);
    ResizeDisk d(c.fs, 3 * kCyl, disk);
    ASSERT_TRUE(d.Make());
    SetDiskEnvironment(d.Dir(), d.Image());
    {
      // The inner scope closes the session before sfdisk, the checkers and zkaccess open the
      // image.
      EngineSession engine;
      ASSERT_EQ(engine.Start(), ZK_OK);
      Limits l = LimitsFor(d.Start(), c.requested ? c.requested : 0xFFFFFFFFu);
      ASSERT_TRUE(l.object);
      if (!c.requested) {
        // Up to the disk's end, whose nearest boundary lies past the kind's maximum.
        u32 minimum = 0, maximum = 0;
        ASSERT_EQ(GetResizeMinMax(l.pi, &minimum, &maximum), ZK_OK);
        // Guards the case's premise: if eight cylinders were within the maximum, no cylinder would
        // have to come off and the expected 7 would be wrong.
        ASSERT_LT(maximum, 8 * kCyl);
        l.object->SetNewStartAndSize(d.Start(), u32(disk - d.Start()), 0);
      }
      EXPECT_EQ(enResize(l.pi, l.object.get(), 0), ZK_OK);
      EXPECT_EQ(l.pi->NumSects, c.want);
      EXPECT_FALSE(l.pi->Flags & PI_LOG_LOCKED);
      EXPECT_FALSE(l.pi->Flags & PI_QUARANTINED);
    }
    const SfdiskPartition p = OnlyPartition(d.Image());
    EXPECT_EQ(p.start, d.Start());
    EXPECT_EQ(p.size, c.want);
    EXPECT_EQ(p.type, c.fs == Fs::Swap ? 0x82u : c.fs == Fs::Ntfs ? 0x07u : 0x83u);
    ExpectTableClean(d.Image());
    EXPECT_EQ(d.Verify(c.want), "");
    RunResult info = Typed(d.Dir(), d.Image(), "-partition-info");
    EXPECT_EQ(info.status, 0) << info.output;
    EXPECT_EQ(InfoSizeMiB(info.output, "2"), MiB(c.want)) << info.output;
  }
}

// enResize reports success when rounding leads back to the present size, while zkResize answers
// the same situation with 508. The hash of the whole image shows that neither wrote anything.
TEST(Resize, TheSameSizeChangesNothing) {
  ResizeDisk d(Fs::Ext2, 3 * kCyl, u64(6) * kCyl);
  ASSERT_TRUE(d.Make());
  const std::string before = Sha256(d.Image());
  SetDiskEnvironment(d.Dir(), d.Image());
  {
    EngineSession engine;
    ASSERT_EQ(engine.Start(), ZK_OK);
    // A request a little off the current end rounds back onto it.
    Limits l = LimitsFor(d.Start(), 3 * kCyl + 1000);
    ASSERT_TRUE(l.object);
    EXPECT_EQ(enResize(l.pi, l.object.get(), 0), ZK_OK);
    EXPECT_EQ(l.pi->NumSects, 3 * kCyl);

    u32 handle = 0;
    // zkResize requires the partition to be log-locked and otherwise gives 53, so the test opens
    // and locks it by hand and undoes both in reverse order.
    ASSERT_EQ(zkLogOpen(l.pi, &handle), ZK_OK);
    ASSERT_EQ(zkLogLock(handle), ZK_OK);
    u32 word = 7;
    // 48,195 - 2,000 = 46,195 sectors is 2.9 cylinders and rounds back to 3, the present size. The
    // word starts at 7 so that the 0 can be seen to have been written.
    EXPECT_EQ(zkResize(l.pi, 3 * kCyl - 2000, 0, &word, 0), 508u);
    EXPECT_EQ(word, 0u);
    EXPECT_EQ(zkLogUnlock(handle, 0), ZK_OK);
    EXPECT_EQ(zkLogClose(handle), ZK_OK);
  }
  EXPECT_EQ(Sha256(d.Image()), before);
}

TEST(Resize, UnformattedPartitionTakesItsNewLength) {
  ResizeDisk d(Fs::Unformatted, 3 * kCyl, u64(6) * kCyl);
  ASSERT_TRUE(d.Make());
  SetDiskEnvironment(d.Dir(), d.Image());
  {
    EngineSession engine;
    ASSERT_EQ(engine.Start(), ZK_OK);
    Limits l = LimitsFor(d.Start(), 4 * kCyl + 500);
    ASSERT_TRUE(l.object);
    ASSERT_EQ(l.pi->Kind, PK_UNFORMATTED);
    EXPECT_EQ(enResize(l.pi, l.object.get(), 0), ZK_OK);
    EXPECT_EQ(l.pi->NumSects, 4 * kCyl);
    // With no file system in it, the whole new length counts as free.
    EXPECT_EQ(l.pi->FreeSects, 4 * kCyl);
    EXPECT_FALSE(l.pi->Flags & PI_LOG_LOCKED);
  }
  const SfdiskPartition p = OnlyPartition(d.Image());
  EXPECT_EQ(p.size, 4u * kCyl);
  ExpectTableClean(d.Image());
  RunResult info = Typed(d.Dir(), d.Image(), "-partition-info");
  EXPECT_EQ(InfoSizeMiB(info.output, "2"), MiB(4 * kCyl)) << info.output;
}

TEST(Resize, ExtendedTypeFollowsCylinder1024) {
  // Sparse 9 GiB disks; the extended partitions are empty.
  struct Case {
    const char* name;
    u8 type;
    u32 startCyl, lengthCyl, requestCyl;
    u8 wantType;
  };
  // What decides is where the partition ends: 1000 + 30 = 1030 lies past cylinder 1024 and needs
  // type 0x0F, while 1000 + 20 = 1020 stays below it and takes 0x05. The first two cases cross the
  // limit in opposite directions and the third does not cross it.
  const std::vector<Case> cases = {
      {"grows past cylinder 1024", 0x05, 1000, 20, 30, 0x0F},
      {"shrinks below it", 0x0F, 1000, 30, 20, 0x05},
      {"grows below it", 0x05, 1000, 10, 20, 0x05},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ResizeDisk d(Fs::Extended, c.lengthCyl * kCyl, u64(9) << 21, c.startCyl * kCyl, c.type);
    ASSERT_TRUE(d.Make());
    SetDiskEnvironment(d.Dir(), d.Image());
    {
      EngineSession engine;
      ASSERT_EQ(engine.Start(), ZK_OK);
      // The 300 extra sectors are far less than half a cylinder, so they round away and the
      // requested cylinder count remains.
      Limits l = LimitsFor(d.Start(), c.requestCyl * kCyl + 300);
      ASSERT_TRUE(l.object);
      ASSERT_EQ(l.pi->Kind, PK_EXTENDED);
      EXPECT_EQ(enResize(l.pi, l.object.get(), 0), ZK_OK);
      EXPECT_EQ(l.pi->NumSects, c.requestCyl * kCyl);
      EXPECT_EQ(l.pi->Type, c.wantType);
    }
    const SfdiskPartition p = OnlyPartition(d.Image());
    EXPECT_EQ(p.start, u64(c.startCyl) * kCyl);
    EXPECT_EQ(p.size, u64(c.requestCyl) * kCyl);
    EXPECT_EQ(p.type, unsigned(c.wantType));
    ExpectTableClean(d.Image());
    RunResult dump = zktest::Run("sfdisk -d " + Quote(d.Image()));
    char want[64];
    // The newline directly after the type makes the match fail if sfdisk prints a further field,
    // such as the boot flag.
    std::snprintf(want, sizeof want, " %u, type=%x\n", c.requestCyl * kCyl, c.wantType);
    EXPECT_NE(dump.output.find(want), std::string::npos) << dump.output;
  }
}

TEST(Resize, DeclinedCylinder1024QuestionChangesNothing) {
  // ext2 on the three cylinders below 1024 of a sparse 9 GiB disk.
  const u32 start = 1021 * kCyl;
  // Answer 5 declines and makes enResize return 7 with nothing changed; answer 6 lets the growth
  // go ahead.
  for (u32 answer : {5u, 6u}) {
    SCOPED_TRACE(answer);
    ResizeDisk d(Fs::Ext2, 3 * kCyl, u64(9) << 21, start);
    ASSERT_TRUE(d.Make());
    const std::string mbr = RangeSha(d.Image(), 0, 1);
    // Six cylinders cover the volume and the space it would grow into, so a write to either would
    // change the hash.
    const std::string volume = RangeSha(d.Image(), start, 6 * kCyl);
    SetDiskEnvironment(d.Dir(), d.Image());
    {
      EngineSession engine;
      ASSERT_EQ(engine.Start(), ZK_OK);
      QuestionHost host(answer);
      Limits l = LimitsFor(start, 5 * kCyl);
      ASSERT_TRUE(l.object);
      ASSERT_LT(u64(start) + l.pi->NumSects, kCyl1024 + 1);
      const ZKSTATUS rc = enResize(l.pi, l.object.get(), 0);
      EXPECT_EQ(host.asked, 1u);
      EXPECT_EQ(host.text, "The partition may not be bootable. Are you sure you want to do this?");
      EXPECT_EQ(host.title, "Moving past cylinder 1023");
      EXPECT_EQ(host.flags, 0x400Cu);
      EXPECT_FALSE(l.pi->Flags & PI_LOG_LOCKED);
      if (answer == 5) {
        EXPECT_EQ(rc, 7u);
        EXPECT_EQ(l.pi->NumSects, 3 * kCyl);
      } else {
        EXPECT_EQ(rc, ZK_OK);
        EXPECT_EQ(l.pi->NumSects, 5 * kCyl);
      }
    }
    if (answer == 5) {
      EXPECT_EQ(RangeSha(d.Image(), 0, 1), mbr);
      EXPECT_EQ(RangeSha(d.Image(), start, 6 * kCyl), volume);
    } else {
      EXPECT_EQ(OnlyPartition(d.Image()).size, 5u * kCyl);
      ExpectTableClean(d.Image());
    }
  }
}

TEST(Resize, DamagedVolumeFailsTheCheckBeforeAnyWrite) {
  TempDir dir;
  const std::string image = dir.File("cross linked.img");
  ASSERT_TRUE(MakeFatCheckImage(image, kFatCheckVolumes[1]));
  ASSERT_TRUE(DamageFat(image, "crosslink", "A.BIN", "B.BIN"));
  ASSERT_TRUE(MarkPreferenceSector(image));
  const std::string before = Sha256(image);
  SetDiskEnvironment(dir, image);
  {
    EngineSession engine;
    ASSERT_EQ(engine.Start(), ZK_OK);
    PART_INFO* pi = FatCheckPartition();
    ASSERT_NE(pi, nullptr);
    // The limits are filled in by hand rather than requested from the engine, so that the resize
    // itself is the step that meets the damage.
    PARTITION_LIMITS limits;
    limits.Init(pi, pi->NumSects / 2, pi->NumSects, pi->NumSects);
    limits.SetNewStartAndSize(pi->StartSect, pi->NumSects - 4000, 0);
    const ZKSTATUS rc = enResize(pi, &limits, 0);
    EXPECT_NE(rc, ZK_OK);
    EXPECT_NE(rc, 4u) << "the check, not the arguments, refuses";
    EXPECT_FALSE(pi->Flags & PI_LOG_LOCKED);
    // Quarantine is for a volume that a worker may have left half changed; here the check refused
    // before a worker ran.
    EXPECT_FALSE(pi->Flags & PI_QUARANTINED);
  }
  EXPECT_EQ(Sha256(image), before);
}

// Runs each file system with and without a drive letter, because a worker that fails midway sets
// the quarantine flag only on a partition that has one.
TEST(Resize, WorkerFailingAfterItsFirstWriteQuarantines) {
  for (const Fs fs : {Fs::Ext2, Fs::Ntfs}) {
    for (const bool letter : {true, false}) {
      SCOPED_TRACE(std::string(fs == Fs::Ntfs ? "ntfs " : "ext2 ") + (letter ? "with a letter" : "without a letter"));
      ResizeDisk d(fs, 3 * kCyl, u64(6) * kCyl);
      ASSERT_TRUE(d.Make());
      const std::string before = Sha256(d.Image());
      // The third argument makes the disk's writes fail part way through: the call returns an
      // error, yet the image's hash differs afterwards.
      SetDiskEnvironment(d.Dir(), d.Image(), "writes@0:1");
      {
        EngineSession engine;
        ASSERT_EQ(engine.Start(), ZK_OK);
        Limits l = LimitsFor(d.Start(), 4 * kCyl);
        ASSERT_TRUE(l.object);
        if (letter) l.pi->DriveLetter = 'Q';
        const ZKSTATUS rc = enResize(l.pi, l.object.get(), 0);
        EXPECT_NE(rc, ZK_OK);
        // These codes must not appear, since they stand for refusals rather than a failed worker:
        // 508 is the unchanged size, and 512, 975 and 1681 come from CheckReclusterRoom.
        for (ZKSTATUS leaves : {506u, 508u, 512u, 975u, 1681u}) EXPECT_NE(rc, leaves);
        EXPECT_FALSE(l.pi->Flags & PI_LOG_LOCKED);
        EXPECT_EQ((l.pi->Flags & PI_QUARANTINED) != 0, letter);
        // The flag and the made-up letter are taken back while the session is still open.
        l.pi->Flags &= ~PI_QUARANTINED;
        l.pi->DriveLetter = PI_NO_LETTER;
      }
      EXPECT_NE(Sha256(d.Image()), before) << "the worker wrote before it failed";
      // The growth changed the entry first: the volume keeps its old size, whole.
      if (fs == Fs::Ntfs) {
        EXPECT_EQ(d.Verify(3 * kCyl), "");
      }
      SetDiskEnvironment(d.Dir(), d.Image());
    }
  }
}

// ---- the FAT branch's retries, through a stand-in worker ----

namespace {

// Shared between ScriptedFatStep and the tests: the first vector collects the size of every call,
// the second holds the status for each call in order. Both outlive a test, so each case clears or
// assigns them before it calls the engine.
std::vector<u32> g_fatSizes;
std::vector<ZKSTATUS> g_fatAnswers;

// Records the requested size and returns the answer at the same position, without touching the
// volume. Calls beyond the end of the script succeed, so an empty script means that every step
// works.
ZKSTATUS ScriptedFatStep(FAT_FILESYSTEM*, FAT_LIMITS* limits, u32) {
  g_fatSizes.push_back(limits->GetNewSize());
  const size_t i = g_fatSizes.size() - 1;
  return i < g_fatAnswers.size() ? g_fatAnswers[i] : ZKSTATUS(0);
}

// Puts the real worker back even when an assertion leaves the test early; later tests run it on
// real volumes.
struct FatStepGuard {
  FatStepGuard() { SetResizeFatStep(ScriptedFatStep); }
  ~FatStepGuard() { SetResizeFatStep(nullptr); }
};

}  // namespace

// Only status 2008 with an unchanged cluster size leads to a retry. The engine then moves one
// cylinder at a time from the target towards the present length, and once a step succeeds it tries
// the target again.
TEST(ResizeFat, RefusedStepsAreRetriedThroughIntermediateSizes) {
  struct Case {
    const char* name;
    u32 target;
    bool otherCluster;
    std::vector<ZKSTATUS> answers;
    std::vector<u32> wantSizes;
    ZKSTATUS want;
  };
  const u32 c = kCyl;
  // The partition is six cylinders long. In the second case 2 and 3 are refused, 4 succeeds, and
  // the target 2 then succeeds from there. In the first case 3, 4 and 5 are refused too, and since
  // the next step would be the present length, 2008 is returned. The third case never uses its
  // last answer for the same reason: 5 is its only step.
  const std::vector<Case> cases = {
      {"shrink, every step refused", 2 * c, false, {2008, 2008, 2008, 2008},
       {2 * c, 3 * c, 4 * c, 5 * c}, 2008},
      {"shrink through two cylinders more", 2 * c, false, {2008, 2008, 0, 0},
       {2 * c, 3 * c, 4 * c, 2 * c}, 0},
      {"shrink, steps stop below the length", 4 * c, false, {2008, 2008, 2008}, {4 * c, 5 * c}, 2008},
      {"growth through one cylinder", 8 * c, false, {2008, 0, 0}, {8 * c, 7 * c, 8 * c}, 0},
      {"a cluster change is not retried", 2 * c, true, {2008}, {2 * c}, 2008},
      {"another failure is not retried", 2 * c, false, {1}, {2 * c}, 1},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    ResizeDisk d(Fs::Fat16, 6 * c, u64(10) * c);
    ASSERT_TRUE(d.Make());
    SetDiskEnvironment(d.Dir(), d.Image());
    EngineSession engine;
    ASSERT_EQ(engine.Start(), ZK_OK);
    PART_INFO* pi = PartitionAt(d.Start());
    ASSERT_NE(pi, nullptr);
    PARTITION_LIMITS* raw = nullptr;
    ASSERT_EQ(enGetResizeLimits(pi, &raw, 0), ZK_OK);
    std::unique_ptr<PARTITION_LIMITS> limits(raw);
    // The scripted step reads its size through a FAT_LIMITS pointer, so the engine must have
    // created that type for this partition.
    ASSERT_NE(dynamic_cast<FAT_LIMITS*>(raw), nullptr);
    const u32 cluster = pi->SectsPerUnit * 512;
    raw->SetNewStartAndSize(pi->StartSect, k.target, k.otherCluster ? cluster * 2 : cluster);
    // Without a letter a failed worker would not set the quarantine flag that is checked below.
    pi->DriveLetter = 'Q';
    FatStepGuard guard;
    g_fatSizes.clear();
    g_fatAnswers = k.answers;
    EXPECT_EQ(enResize(pi, raw, 0), k.want);
    EXPECT_EQ(g_fatSizes, k.wantSizes);
    // The intermediate sizes must not remain in the limits object; the caller gets it back with
    // its own request.
    EXPECT_EQ(raw->GetNewSize(), k.target) << "the limits keep the target";
    EXPECT_EQ(raw->GetNewStart(), pi->StartSect);
    EXPECT_FALSE(pi->Flags & PI_LOG_LOCKED);
    EXPECT_EQ((pi->Flags & PI_QUARANTINED) != 0, k.want != 0) << "a failed FAT worker is unsafe";
    pi->Flags &= ~PI_QUARANTINED;
    pi->DriveLetter = PI_NO_LETTER;
  }
}

TEST(ResizeFat, ConvertingToFat32ShowsItsText) {
  for (const bool convert : {true, false}) {
    SCOPED_TRACE(convert ? "to FAT32" : "FAT16 kept");
    ResizeDisk d(Fs::Fat16, 6 * kCyl, u64(10) * kCyl);
    ASSERT_TRUE(d.Make());
    SetDiskEnvironment(d.Dir(), d.Image());
    EngineSession engine;
    ASSERT_EQ(engine.Start(), ZK_OK);
    PART_INFO* pi = PartitionAt(d.Start());
    ASSERT_NE(pi, nullptr);
    PARTITION_LIMITS* raw = nullptr;
    ASSERT_EQ(enGetResizeLimits(pi, &raw, 0), ZK_OK);
    std::unique_ptr<PARTITION_LIMITS> limits(raw);
    FAT_LIMITS* fat = dynamic_cast<FAT_LIMITS*>(raw);
    ASSERT_NE(fat, nullptr);
    if (convert) fat->SetFatType(3);
    ASSERT_EQ(fat->GetFatType(), convert ? 3 : 2);
    // With the worker replaced, the text that appears must come from enResize itself, and no
    // conversion takes place on the volume.
    FatStepGuard guard;
    g_fatSizes.clear();
    g_fatAnswers = {};
    ProgressRecorder recorder;
    EXPECT_EQ(enResize(pi, raw, 0), ZK_OK);
    EXPECT_EQ(g_fatSizes.size(), 1u);
    EXPECT_EQ(recorder.texts.count("Converting partition"), convert ? 1u : 0u);
    EXPECT_EQ(recorder.texts.count("Resizing partition"), convert ? 0u : 1u);
  }
}

// The real FAT worker: grown, shrunk and converted, each on its own copy.
TEST(ResizeFat, VolumesGrowShrinkAndChangeType) {
  struct Case {
    const char* name;
    Fs fs;
    u32 size;      // sectors
    u8 fatType;    // 2 FAT16, 3 FAT32
    u8 wantType;   // table type byte after
    const char* text;
  };
  // Type 0x04 is for FAT16 volumes under 32 MiB, which is 65,536 sectors. Four cylinders are
  // 64,260 sectors and fall below that, so the shrink changes the type byte, while eight cylinders
  // keep 0x06.
  const std::vector<Case> cases = {
      {"FAT16 grows", Fs::Fat16, 8 * kCyl, 2, 0x06, "Resizing partition"},
      {"FAT16 shrinks below 32 MiB", Fs::Fat16, 4 * kCyl, 2, 0x04, "Resizing partition"},
      {"FAT16 becomes FAT32", Fs::Fat16, 6 * kCyl, 3, 0x0B, "Converting partition"},
      {"FAT32 grows", Fs::Fat32, 8 * kCyl, 3, 0x0B, "Resizing partition"},
      {"FAT32 shrinks", Fs::Fat32, 5 * kCyl, 3, 0x0B, "Resizing partition"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ResizeDisk d(c.fs, 6 * kCyl, u64(10) * kCyl);
    ASSERT_TRUE(d.Make());
    ASSERT_TRUE(d.AddFatFiles());
    SetDiskEnvironment(d.Dir(), d.Image());
    {
      EngineSession engine;
      ASSERT_EQ(engine.Start(), ZK_OK);
      PART_INFO* pi = PartitionAt(d.Start());
      ASSERT_NE(pi, nullptr);
      PARTITION_LIMITS* raw = nullptr;
      ASSERT_EQ(enGetResizeLimits(pi, &raw, 0), ZK_OK);
      std::unique_ptr<PARTITION_LIMITS> limits(raw);
      FAT_LIMITS* fat = dynamic_cast<FAT_LIMITS*>(raw);
      ASSERT_NE(fat, nullptr);
      if (c.fatType == 3 && c.fs == Fs::Fat16) {
        // Six cylinders are 96,390 sectors. The volume's present 2 KiB clusters would give only
        // about 24,000 of them, too few for FAT32; 512-byte clusters give enough.
        fat->SetClusterSize(512);
        fat->SetFatType(3);
      }
      fat->SetSize(c.size, 0);
      // These two assertions make sure that setting the size neither rounded it nor changed the
      // chosen FAT type.
      ASSERT_EQ(fat->GetNewSize(), c.size);
      ASSERT_EQ(fat->GetFatType(), c.fatType);
      ProgressRecorder recorder;
      EXPECT_EQ(enResize(pi, raw, 0), ZK_OK);
      EXPECT_EQ(recorder.texts.count(c.text), 1u);
      EXPECT_EQ(pi->NumSects, c.size);
      EXPECT_FALSE(pi->Flags & PI_LOG_LOCKED);
      EXPECT_FALSE(pi->Flags & PI_QUARANTINED);
    }
    const SfdiskPartition p = OnlyPartition(d.Image());
    EXPECT_EQ(p.size, c.size);
    EXPECT_EQ(p.type, c.wantType);
    ExpectTableClean(d.Image());
    EXPECT_EQ(d.Verify(c.size), "");
    // blkid takes the offset in bytes, so it probes the volume inside the image without a cut-out
    // copy.
    RunResult id = zktest::Run("blkid -p -o export " + Quote(d.Image()) + " -O " +
                       std::to_string(u64(d.Start()) * 512));
    EXPECT_NE(id.output.find(c.fatType == 3 ? "VERSION=FAT32" : "VERSION=FAT16"), std::string::npos)
        << id.output;
    RunResult info = Typed(d.Dir(), d.Image(), "-partition-info");
    EXPECT_EQ(info.status, 0) << info.output;
    EXPECT_EQ(InfoSizeMiB(info.output, "2"), MiB(c.size)) << info.output;
  }
}

TEST(ResizeNoFail, FailedGrowthEndsTheEntryOnTheNextBoundary) {
  // The root's record is marked bad: the check before the growth fails, nothing of
  // the volume is written, and the entry is still extended to the boundary.
  ResizeDisk d(Fs::Ntfs, 3 * kCyl - 3000, u64(8) * kCyl);
  ASSERT_TRUE(d.Make());
  const std::string boot = ReadSectors(d.Image(), d.Start(), 1);
  ASSERT_EQ(boot.size(), 512u);
  // Bytes 11 and 12 hold the sector size with the low byte first, and byte 13 the sectors per
  // cluster; their product is the cluster size in bytes.
  const u64 cluster = u64(u8(boot[11]) | u8(boot[12]) << 8) * u8(boot[13]);
  u64 mft = 0;
  std::memcpy(&mft, boot.data() + 0x30, 8);
  const int c = static_cast<signed char>(boot[0x40]);
  // A negative value is a power of two in bytes and a positive one counts clusters: 0xF6 reads as
  // -10 and gives records of 1,024 bytes.
  const u64 record = c < 0 ? u64(1) << -c : c * cluster;
  // The root directory is record 5 of the MFT, so its offset is the partition's start, plus the
  // MFT's first cluster, plus five records.
  const u64 root = u64(d.Start()) * 512 + mft * cluster + 5 * record;
  std::string sector = ReadSectors(d.Image(), root / 512, 1);
  // Confirms that the computed offset really is the start of a file record before anything is
  // overwritten there.
  ASSERT_EQ(sector.substr(0, 4), "FILE");
  sector.replace(0, 4, "BAAD");
  ASSERT_TRUE(WriteSectors(d.Image(), root / 512, sector));
  SetDiskEnvironment(d.Dir(), d.Image());
  {
    EngineSession engine;
    ASSERT_EQ(engine.Start(), ZK_OK);
    PART_INFO* pi = PartitionAt(d.Start());
    ASSERT_NE(pi, nullptr);
    ASSERT_EQ(pi->Kind, PK_NTFS);
    PARTITION_LIMITS limits;
    limits.Init(pi, pi->NumSects, 6 * kCyl, pi->NumSects);
    limits.SetNewStartAndSize(pi->StartSect, 5 * kCyl, 0);
    EXPECT_NE(enNoFailResize(pi, &limits, 0), ZK_OK);
    // The call failed, yet the length in memory has moved to the boundary; the table on disk is
    // checked once the session has closed.
    EXPECT_EQ(pi->NumSects, 3 * kCyl);
    EXPECT_FALSE(pi->Flags & PI_LOG_LOCKED);
  }
  EXPECT_EQ(OnlyPartition(d.Image()).size, 3u * kCyl);
  ExpectTableClean(d.Image());
}

TEST(ResizeNoFail, FatWorkerRunsBetweenTwoChecks) {
  struct Case {
    const char* name;
    bool damaged;
    ZKSTATUS answer;
    size_t wantCalls;
  };
  // The damaged volume expects no call at all, because the check in front of the worker already
  // refuses it. For the sound volume the worker's own status comes back unchanged.
  const std::vector<Case> cases = {
      {"sound volume", false, 0, 1},
      {"worker fails", false, 1, 1},
      {"cross-linked volume", true, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string image = dir.File("fat disk.img");
    ASSERT_TRUE(MakeFatCheckImage(image, kFatCheckVolumes[1]));
    if (c.damaged) {
      ASSERT_TRUE(DamageFat(image, "crosslink", "A.BIN", "B.BIN"));
    }
    ASSERT_TRUE(MarkPreferenceSector(image));
    SetDiskEnvironment(dir, image);
    EngineSession engine;
    ASSERT_EQ(engine.Start(), ZK_OK);
    PART_INFO* pi = FatCheckPartition();
    ASSERT_NE(pi, nullptr);
    FAT_LIMITS limits;
    FAT_SIZE_TABLES tables{};
    ASSERT_EQ(limits.Init(&tables, pi->NumSects, 1, 512, 3, 512, pi, false), ZK_OK);
    FatStepGuard guard;
    g_fatSizes.clear();
    g_fatAnswers = {c.answer};
    const ZKSTATUS rc = enNoFailResize(pi, &limits, 0);
    EXPECT_EQ(g_fatSizes.size(), c.wantCalls);
    if (c.damaged) {
      EXPECT_NE(rc, ZK_OK);
    } else {
      EXPECT_EQ(rc, c.answer);
    }
    EXPECT_FALSE(pi->Flags & PI_LOG_LOCKED) << "this variant does not lock";

    // FAT does not go through the per-kind worker.
    u32 handle = 0, word = 9;
    // The lock is needed to get past the 53 for an unlocked partition; only then does the refusal
    // show that it is due to the FAT kind. Unlike that earlier refusal, this one does clear the
    // word.
    ASSERT_EQ(zkLogOpen(pi, &handle), ZK_OK);
    ASSERT_EQ(zkLogLock(handle), ZK_OK);
    EXPECT_EQ(zkResize(pi, pi->NumSects / 2, 0, &word, 0), 1u);
    EXPECT_EQ(word, 0u);
    EXPECT_EQ(zkLogUnlock(handle, 0), ZK_OK);
    EXPECT_EQ(zkLogClose(handle), ZK_OK);
  }
}
