// zkFatCheckDisk: the check-disk walk of FAT12/16 volumes over the flat FAT image.
#include "fs/fat/FatCheckDisk.h"

#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "engine/core/CodePage.h"
#include "engine/core/DbgMgr.h"
#include "engine/core/LeBytes.h"
#include "engine/core/Progress.h"
#include "engine/disk/LogIO.h"
#include "engine/disk/Memory.h"
#include "engine/disk/PI.h"
#include "fs/fat/FatEaCheck.h"
#include "fs/fat/FatName.h"
#include "engine/core/MessageIds.h"

namespace {

constexpr u32 kSector = 512;
constexpr u32 kEntry = 32;
constexpr u32 kBitmapBytes = 8192;
constexpr u32 kEaBitmapBytes = CHKDSK_EA_HANDLES / 8;   // 3,840
constexpr u16 kBad = 0xFFF7;
constexpr u32 kLongNameBytes = 260;
constexpr u32 kCompareMax = 65536;
constexpr u32 kPartitionCheckFailed = PI_NO_USAGE;      // the record's check-failed flag

// One list serves every walk: a new check adds to it, and only zkFatCheckDiskClearErrors empties
// it. That is why a walk counts its own findings separately.
CHKDSK_ERROR_LIST g_errors;

// Bit 0 is the lowest bit of byte 0, so number 10 is byte 1, bit 2. No bounds are checked: callers
// must test the number against the map first.
bool BitSet(const u8* map, u32 bit) { return (map[bit / 8] >> (bit % 8)) & 1; }
void SetBit(u8* map, u32 bit) { map[bit / 8] = static_cast<u8>(map[bit / 8] | (1u << (bit % 8))); }
void ClearBit(u8* map, u32 bit) { map[bit / 8] = static_cast<u8>(map[bit / 8] & ~(1u << (bit % 8))); }

// One Latin-1 value as code page 850 shows it; controls other than the ones a name
// may keep become '_'.
u8 NameChar(u16 v) {
  if (v == 0 || v == 8 || v == 9 || v == 10 || v == 13) return static_cast<u8>(v);
  if (v < 0x20 || v == 0x7F || (v >= 0x80 && v <= 0x9F)) return '_';
  if (v < 0x80) return static_cast<u8>(v);
  // Only 0xA0 to 0xFF gets this far: lower values were answered above, and Feed drops a name with
  // any value over 0xFF. An empty conversion gives '_', so the name is not cut short.
  const char in[2] = {static_cast<char>(v), 0};
  char out[4] = {};
  CpConvertString(CP_KIND_DOS, out, CP_KIND_WIN, in, sizeof out);
  return out[0] ? static_cast<u8>(out[0]) : '_';
}

// The long name being gathered from the pieces in front of an 8.3 entry.
struct LongName {
  // A set is usable only when active and complete both hold: active from the piece flagged 0x40
  // on, complete once piece 1 has been stored.
  bool active = false;
  bool complete = false;
  u8 checksum = 0;
  u32 expected = 0;
  char name[kLongNameBytes] = {};

  // The name bytes are left in place on purpose. Take drops the state, yet its callers still read
  // name right after it returns true.
  void Drop() {
    active = false;
    complete = false;
  }
  // Pieces arrive last first, and any break in the sequence drops the whole name. A 20-character
  // name comes as 0x42, then 0x01: the first fills positions 13 to 19 and ends at its zero, the
  // second fills 0 to 12 and completes the name.
  void Feed(const u8* e) {
    const u32 ord = e[0];
    if (ord & 0x40) {
      active = true;
      complete = false;
      checksum = e[13];
      std::memset(name, 0, sizeof name);
      expected = ord & 0x3F;
    } else if (!active || ord != expected - 1 || expected < 2) {
      Drop();
      return;
    } else {
      expected = ord;
    }
    // The checksum must be the same in every piece, or pieces of two different names could be
    // joined. The limit of 20 keeps the position within 20 * 13 = 260 bytes.
    const u32 n = ord & 0x3F;
    if (n < 1 || n > 20 || e[12] != 0 || e[13] != checksum) {
      Drop();
      return;
    }
    static const u8 at[13] = {1, 3, 5, 7, 9, 14, 16, 18, 20, 22, 24, 28, 30};
    for (u32 i = 0; i < 13; ++i) {
      const u16 v = Le16(e + at[i]);
      // A zero ends the name, so it may stand only in the piece flagged 0x40. Earlier pieces must
      // carry 13 characters each, or the name would have a hole.
      if (v == 0) {
        if (!(ord & 0x40)) {
          Drop();
          return;
        }
        break;
      }
      if (v > 0xFF) {
        Drop();
        return;
      }
      const u32 pos = (n - 1) * 13 + i;
      // The last byte stays the terminator: a name of 20 full pieces is cut there.
      if (pos < kLongNameBytes - 1) name[pos] = static_cast<char>(NameChar(v));
    }
    name[kLongNameBytes - 1] = 0;
    if (n == 1) complete = true;
  }
  // Whether the gathered name belongs to the 8.3 entry e; the state ends either way.
  bool Take(const u8* e) {
    const bool ok = active && complete && LfnChecksum(e) == checksum;
    Drop();
    return ok;
  }
};

// The 8.3 name of an entry as a path piece: blanks removed, the extension after a
// dot when it is not blank.
std::string ShortName(const u8* e) {
  std::string s(reinterpret_cast<const char*>(e), 8);
  while (!s.empty() && s.back() == ' ') s.pop_back();
  std::string ext(reinterpret_cast<const char*>(e + 8), 3);
  while (!ext.empty() && ext.back() == ' ') ext.pop_back();
  if (!ext.empty()) {
    s.push_back('.');
    s.append(ext);
  }
  // A zero byte inside the name would cut the path short once it is passed on as a C string.
  for (char& c : s)
    if (c == 0) c = '_';
  // On disk a first byte of 0xE5 marks a deleted entry, so a real leading 0xE5 is stored as 0x05
  // and turned back here.
  if (!s.empty() && static_cast<u8>(s[0]) == 0x05) s[0] = static_cast<char>(0xE5);
  return s;
}

// One directory on the path being walked. Its data stays buffered until the frame is popped,
// because the second pass resumes in it after each subdirectory and a callback may have changed
// it.
struct Frame {
  u32 start = 0;         // 0: the root
  u32 parent = 0;
  std::vector<u8> data;  // every sector of the directory, in order
  // Runs parallel to data: slice i of 512 bytes was read from sectors[i], and WriteBack depends on
  // that pairing.
  std::vector<u32> sectors;
  std::vector<u8> noEnter;   // entries whose directories are not entered
  u32 next = 0;          // the second pass goes on at this entry
  std::string path;
  u32 changed = 0;
  LongName lfn;
  u32 Entries() const { return static_cast<u32>(data.size() / kEntry); }
};

// Works with two passes for each directory: FirstPass reads and checks all its entries, then
// DirectoryWalk goes over them again to enter subdirectories. The frames form the path from the
// root down, so memory grows with depth and not with the size of the tree.
class Walk {
 public:
  Walk(PART_INFO* pi, FLAT_FAT_IMAGE* img, CHKDSK_RESULTS* r, u32 flags, CHKDSK_CALLBACK_FN cb)
      : pi(pi), img(img), r(r), flags(flags), cb(cb) {}
  ~Walk() {
    if (handleOpen) (void)zkLogClose(handle);  // the handle is open: it closes
    delete progress;
  }

  ZKSTATUS Run();

 private:
  bool Quiet() const { return flags & CHKDSK_QUIET; }
  bool Callback() const { return (flags & CHKDSK_CALLBACK) && cb; }
  bool Mode2() const { return Callback() && (flags & CHKDSK_CALLBACK_MODE2); }
  // A cluster past the image reads as 0xFFFF, an end mark, so a chain stops there and never
  // indexes outside fatImage.
  u16 Next(u32 c) const { return c < img->fatEntries ? img->fatImage[c] : 0xFFFF; }
  // Needs c of at least 2, or the subtraction wraps. With a shift of 3 and data starting at sector
  // 100, cluster 5 begins at 3 * 8 + 100 = 124.
  u32 FirstSectorOf(u32 c) const {
    return ((c - 2) << img->clusterShift) + img->firstDataSector;
  }
  u32 Spc() const { return 1u << img->clusterShift; }
  bool InRange(u32 c) const { return c >= 2 && c <= img->highestCluster; }

  ZKSTATUS Record(ZKSTATUS code, const u8* entry = nullptr);
  ZKSTATUS CompareFats();
  ZKSTATUS ValidateFat();
  ZKSTATUS ReadDirectory(Frame& f);
  ZKSTATUS FirstPass(Frame& f);
  ZKSTATUS CheckEntry(Frame& f, u32 index, u8* e);
  ZKSTATUS FollowChain(u32 start, bool dir, u32* length, bool* crossed);
  ZKSTATUS DirectoryWalk();
  ZKSTATUS WriteBack(Frame& f);
  ZKSTATUS BuildEaBitmap();
  ZKSTATUS LostEas();
  ZKSTATUS LostClusters();
  std::string ChildPath(const Frame& f, const u8* e, const char* longName) const;

  PART_INFO* pi;
  FLAT_FAT_IMAGE* img;
  CHKDSK_RESULTS* r;
  u32 flags;
  CHKDSK_CALLBACK_FN cb;
  u32 handle = 0;
  bool handleOpen = false;
  Progress* progress = nullptr;
  u32 recorded = 0;          // this walk's findings, for the 30-error stop
  bool madeBitmap = false;
  bool eaActive = false;
  std::vector<u8> eaBitmap;
  std::vector<u8> entered;   // start clusters of the directories entered, one bit each
  u32 expectedTotal = 0;
  u32 seen = 0;
  // The stack of open directories, root first. Its full capacity is reserved up front because
  // DirectoryWalk holds a reference to one frame while adding the next.
  std::vector<Frame> frames;
};

// ZK_OK back means "noted, go on"; the code itself back means the walk must stop. Callers
// therefore return any non-zero result at once. The list keeps the first 30 codes while its count
// goes on rising, and the 30th finding of this walk ends it.
ZKSTATUS Walk::Record(ZKSTATUS code, const u8* e) {
  if (e)
    DbgPrintf("\nError %u in: '%.8s.%.3s'%s", static_cast<u32>(code), reinterpret_cast<const char*>(e),
              reinterpret_cast<const char*>(e + 8), (e[11] & 0x10) ? " <DIR>" : "");
  if (g_errors.count < CHKDSK_ERROR_SLOTS) g_errors.codes[g_errors.count] = code;
  ++g_errors.count;
  ++recorded;
  if (flags & CHKDSK_STOP_FIRST) return code;
  if (recorded >= CHKDSK_ERROR_SLOTS) {
    DbgPrintf("\nToo many errors -- cannot continue");
    return code;
  }
  return ZK_OK;
}

ZKSTATUS Walk::CompareFats() {
  const u8* b = img->bootSector;
  const u32 perFat = Le16(b + 0x16);
  const u32 fats = b[0x10];
  const u32 reserved = Le16(b + 0x0E);
  if (fats < 2 || perFat == 0) {
    DbgPrintf("OK!\n");
    return ZK_OK;
  }
  // Pieces of the FAT, halved until one is below 64 KB and can be had.
  u32 piece = perFat;
  std::vector<u8> one, other;
  for (;;) {
    // The comparison is strict, so a piece is at most 127 sectors. A FAT of 250 sectors is halved
    // to 125 (64,000 bytes) and read in two pieces; one of 256 goes to 128, which is exactly
    // 65,536 and still too much, then to 64.
    if (static_cast<u64>(piece) * kSector < kCompareMax) {
      try {
        one.resize(static_cast<size_t>(piece) * kSector);
        other.resize(one.size());
        break;
      } catch (const std::bad_alloc&) {
      }
    }
    if (piece == 1) return ZK_NO_MEMORY;
    piece /= 2;
  }
  for (u32 copy = 1; copy < fats; ++copy) {
    for (u32 at = 0; at < perFat; at += piece) {
      // The last piece may be shorter, and only its n sectors are read and compared; the rest of
      // the buffers holds older data.
      const u32 n = perFat - at < piece ? perFat - at : piece;
      ZKSTATUS rc = zkLogRead(handle, reserved + at, one.data(), n);
      if (rc == ZK_OK) rc = zkLogRead(handle, reserved + copy * perFat + at, other.data(), n);
      if (rc != ZK_OK) return rc;
      if (std::memcmp(one.data(), other.data(), static_cast<size_t>(n) * kSector) != 0) {
        // A warning only: listed, but it neither stops the check nor counts toward the stop.
        DbgPrintf("Warning %d: FATs are not identical\r\n", static_cast<u32>(ZK_FAT_COPIES_DIFFER));
        if (g_errors.count < CHKDSK_ERROR_SLOTS) g_errors.codes[g_errors.count] = ZK_FAT_COPIES_DIFFER;
        ++g_errors.count;
      }
    }
  }
  DbgPrintf("OK!\n");
  return ZK_OK;
}

// Runs before the directory walk so that chains met later hold only usable links. The repair is
// made in the image alone, which also alters an image the caller supplied.
ZKSTATUS Walk::ValidateFat() {
  bool invalid = false;
  for (u32 c = 2; c <= img->highestCluster; ++c) {
    const u16 v = img->fatImage[c];
    // With a highest cluster of 5000, a link to 6000 is invalid and becomes the end mark 0xFFF8,
    // while 0, 0xFFF7 and the end marks are left as they are.
    if (v == 1 || (v > img->highestCluster && v < kBad)) {
      DbgPrintf("\nFAT entry #%ud is invalid\n", c);
      img->fatImage[c] = 0xFFF8;
      invalid = true;
      const ZKSTATUS rc = Record(ZK_INVALID_FAT);
      if (rc != ZK_OK) return rc;
    } else if (v == kBad) {
      // A bad cluster counts as taken, so a chain that runs into one is reported as cross-linked.
      SetBit(img->clusterBitmap, c);
    }
  }
  DbgPrintf(invalid ? "Not OK -- errors found!" : "OK!\n");
  return ZK_OK;
}

// Loads the whole directory into f.data, the root from its fixed sector range and others along
// their cluster chain. An end mark, a bad mark or a zero link ends the chain without a finding.
ZKSTATUS Walk::ReadDirectory(Frame& f) {
  const u32 maxBytes = CHKDSK_MAX_DIR_ENTRIES * kEntry;
  std::vector<u8> sector(kSector);
  auto readOne = [&](u32 s) -> ZKSTATUS {
    ZKSTATUS rc = zkLogRead(handle, s, sector.data(), 1);
    if (rc != ZK_OK) return rc;
    ++r->dirSectorsRead;
    f.data.insert(f.data.end(), sector.begin(), sector.end());
    f.sectors.push_back(s);
    return ZK_OK;
  };
  try {
    if (f.start == 0) {
      for (u32 s = img->firstRootSector; s < img->firstDataSector; ++s) {
        const ZKSTATUS rc = readOne(s);
        if (rc != ZK_OK) return rc;
      }
    } else {
      u32 c = f.start;
      u32 clusters = 0;
      while (InRange(c)) {
        // Tested before each cluster is read, so a cyclic chain stops growing at 65,536 * 32 =
        // 2,097,152 bytes. What was read so far stays in the frame and is still checked.
        if (f.data.size() >= maxBytes) {
          // More entries than a directory holds (a cycle among them, most likely).
          const ZKSTATUS rc = Record(ZK_SUBDIRECTORY_CORRUPTED, f.data.data());
          if (rc != ZK_OK) return rc;
          break;
        }
        const u32 first = FirstSectorOf(c);
        for (u32 i = 0; i < Spc(); ++i) {
          const ZKSTATUS rc = readOne(first + i);
          if (rc != ZK_OK) return rc;
        }
        // A second bound against cycles: a chain cannot hold more clusters than the volume, and
        // with small clusters this comes before the size limit.
        if (++clusters >= img->highestCluster) break;
        const u16 next = Next(c);
        if (next >= kBad || next == 0) break;
        if (!InRange(next)) {
          const ZKSTATUS rc = Record(ZK_INVALID_FAT);
          if (rc != ZK_OK) return rc;
          break;
        }
        c = next;
      }
    }
    f.noEnter.assign(f.Entries(), 0);
  } catch (const std::bad_alloc&) {
    return ZK_NO_MEMORY;
  }
  return ZK_OK;
}

// Marks each cluster of a chain in the shared bitmap and counts them. crossed tells the caller
// that the chain cannot be relied on, even when Record lets the walk go on. Clusters are added to
// the results only for a chain that is not crossed.
ZKSTATUS Walk::FollowChain(u32 start, bool dir, u32* length, bool* crossed) {
  *length = 0;
  *crossed = false;
  u8* map = img->clusterBitmap;
  // No start cluster is a valid empty chain: length stays 0, which is what a file of size 0 needs.
  if (start == 0 || start >= 0xFFF8) return ZK_OK;
  if (start == 1 || start > img->highestCluster) {
    DbgPrintf("\nStarting cluster is invalid (0x%04x)", start);
    *crossed = true;
    return Record(ZK_INVALID_CLUSTER);
  }
  u32 c = start;
  for (;;) {
    // The test comes before the mark, so it finds clusters of other chains and also a chain's
    // return into itself: 5, 6, 5 stops at the second 5 with a length of 2. This is what bounds
    // the loop.
    if (BitSet(map, c)) {
      DbgPrintf("\nFAT chain cross linked at cluster #%ud", c);
      *crossed = true;
      return Record(ZK_CROSS_LINKED);
    }
    SetBit(map, c);
    ++*length;
    const u16 next = Next(c);
    if (next >= kBad || next == 0) break;
    if (!InRange(next)) {
      // Only a quiet walk meets it: the validation made it an end mark otherwise.
      const ZKSTATUS rc = Record(ZK_INVALID_FAT);
      if (rc != ZK_OK) return rc;
      break;
    }
    c = next;
  }
  if (dir)
    r->dirClusters += *length;
  else
    r->fileClusters += *length;
  return ZK_OK;
}

std::string Walk::ChildPath(const Frame& f, const u8* e, const char* longName) const {
  std::string p = f.path;
  // The root's path already ends in a backslash; every deeper path needs one added.
  if (p.empty() || p.back() != '\\') p.push_back('\\');
  if (longName)
    p.append(longName);
  else
    p.append(ShortName(e));
  return p;
}

// Runs from FirstPass for each live file or directory entry. With a callback it hands the entry
// on, or in mode 2 leaves that to the second pass, and returns before any counting or checking.
// Otherwise it counts the entry, then checks its attribute handle, its chain and, for a file, its
// size.
ZKSTATUS Walk::CheckEntry(Frame& f, u32 index, u8* e) {
  const bool isDir = e[11] & 0x10;
  if (flags & CHKDSK_LOG_ENTRIES) {
    if (isDir)
      DbgPrintf("  '%.8s.%.3s' <DIR>\n", reinterpret_cast<const char*>(e), reinterpret_cast<const char*>(e + 8));
    else
      DbgPrintf("  '%.8s.%.3s' size: %ld, clust: %u\n", reinterpret_cast<const char*>(e),
                reinterpret_cast<const char*>(e + 8), static_cast<long>(Le32(e + 28)), Le16(e + 26));
  }
  // Has to come before any early return: it ends the gathered name, which would otherwise be tried
  // against the next entry.
  const bool named = f.lfn.Take(e);
  if (named) ++r->longNamed;
  const u32 start = Le16(e + 26);
  if (Callback()) {
    // Directories that cannot be entered are known without the chain check.
    if (isDir && !InRange(start)) f.noEnter[index] = 1;
    if (Mode2()) return ZK_OK;
    const std::string path = ChildPath(f, e, named ? f.lfn.name : nullptr);
    return cb(handle, img, path.c_str(), e, &f.changed);
  }
  const bool hidden = e[11] & 0x02;
  if (isDir) {
    ++r->dirs;
    if (hidden) ++r->hiddenDirs;
  } else if (hidden) {
    ++r->hiddenFiles;
  } else {
    ++r->files;
  }
  // Cancel is noticed only here, on every fifth counted entry. Other results of the progress call
  // do not stop the check.
  if (++seen % 5 == 0 && progress) {
    const ZKSTATUS rc = progress->SetPosition(r->files + r->dirs, expectedTotal);
    if (rc == ZK_CANCELED) return rc;
  }
  const u32 ea = Le16(e + 20);
  if (eaActive && ea != 0) {
    if (isDir)
      ++r->dirsWithEa;
    else
      ++r->filesWithEa;
    // The bit is cleared once an entry claims the handle, so a second entry with the same handle
    // is reported as invalid, and bits still set after the walk belong to no entry.
    if (ea >= CHKDSK_EA_HANDLES || !BitSet(eaBitmap.data(), ea)) {
      const ZKSTATUS rc = Record(ZK_EXTENDED_ATTRIBUTES_INVALID, e);
      if (rc != ZK_OK) return rc;
    } else {
      ClearBit(eaBitmap.data(), ea);
    }
  }
  if (!img->clusterBitmap) {
    if (isDir && !InRange(start)) f.noEnter[index] = 1;
    return ZK_OK;
  }
  u32 length = 0;
  bool crossed = false;
  ZKSTATUS rc = FollowChain(start, isDir, &length, &crossed);
  // The range test is needed besides crossed, since FollowChain accepts a start of 0 or an end
  // mark as an empty chain, and neither can be entered as a directory.
  if (isDir && (crossed || !InRange(start))) f.noEnter[index] = 1;
  if (rc != ZK_OK || isDir) return rc;
  const u32 size = Le32(e + 28);
  const u64 cb = img->clusterBytes ? img->clusterBytes : 65536;
  // Rounded up in 64 bits so that a size near 4 GB cannot wrap. A file of 5,000 bytes in clusters
  // of 2,048 needs (5000 + 2047) / 2048 = 3.
  const u64 need = (static_cast<u64>(size) + cb - 1) / cb;
  // A crossed chain was counted only up to the shared cluster, so comparing its length would
  // report the same damage twice.
  if (!crossed && need != length) {
    rc = Record(ZK_SIZE_MISMATCH, e);
    if (rc != ZK_OK) return rc;
  }
  const u32 bps = r->bytesPerSector ? r->bytesPerSector : kSector;
  r->fileBytes += size;
  r->fileSectors += static_cast<u32>((static_cast<u64>(size) + bps - 1) / bps);
  return ZK_OK;
}

// Reads a directory and checks every entry up to the first zero byte, descending into none.
// DirectoryWalk calls it once for each frame, right after pushing it.
ZKSTATUS Walk::FirstPass(Frame& f) {
  if (flags & CHKDSK_LOG_PATHS) DbgPrintf("Path: %s", f.path.c_str());
  ZKSTATUS rc = ReadDirectory(f);
  if (rc != ZK_OK) return rc;
  u32 from = 0;
  if (f.start != 0) {
    u8* d = f.data.data();
    // A subdirectory must open with "." naming its own start cluster and ".." naming its parent's,
    // where 0 stands for the root.
    const bool ok = f.Entries() >= 2 && std::memcmp(d, ".          ", 11) == 0 && Le16(d + 26) == f.start &&
                    std::memcmp(d + kEntry, "..         ", 11) == 0 && Le16(d + kEntry + 26) == f.parent;
    if (!ok) {
      if (f.Entries() == 0) return Record(ZK_SUBDIRECTORY_CORRUPTED);
      rc = Record(ZK_SUBDIRECTORY_CORRUPTED, d);
      d[0] = 0;   // read as empty from here on
      if (rc != ZK_OK) return rc;
    }
    from = 2;
  }
  f.lfn.Drop();
  for (u32 i = from; i < f.Entries(); ++i) {
    u8* e = f.data.data() + static_cast<size_t>(i) * kEntry;
    if (e[0] == 0) break;
    if (e[0] == 0xE5) continue;
    const u8 attr = e[11];
    if (attr != 0x0F && (attr & 0x18) == 0x18) {
      rc = Record(ZK_VOL_AND_DIR, e);
      if (rc != ZK_OK) return rc;
      // Keeps the second pass from entering it as well, so the damaged entry yields one finding.
      f.noEnter[i] = 1;
      continue;
    }
    if (attr == 0x0F) {
      ++r->longNameEntries;
      f.lfn.Feed(e);
      continue;
    }
    if (attr & 0x08) {
      f.lfn.Drop();
      continue;
    }
    rc = CheckEntry(f, i, e);
    if (rc != ZK_OK) return rc;
  }
  // The second pass feeds the same pieces again from f.next, so it has to start without a
  // half-gathered name.
  f.lfn.Drop();
  f.next = from;
  return ZK_OK;
}

// Writes every sector of the directory back where it came from, changed or not, since the flag is
// kept for the directory as a whole.
ZKSTATUS Walk::WriteBack(Frame& f) {
  for (size_t i = 0; i < f.sectors.size(); ++i) {
    const ZKSTATUS rc = zkLogWrite(handle, f.sectors[i], f.data.data() + i * kSector, 1);
    if (rc != ZK_OK) return rc;
  }
  f.changed = 0;
  return ZK_OK;
}

// Walks the tree depth first without recursion. Each round takes the deepest frame, resumes at
// f.next and either pushes one subdirectory or, with no entry left, writes the directory back if
// needed and pops it. Any non-zero status ends the loop with the remaining frames unwritten.
ZKSTATUS Walk::DirectoryWalk() {
  if (flags & CHKDSK_EAS) {
    const ZKSTATUS rc = BuildEaBitmap();
    if (rc != ZK_OK) return rc;
  }
  try {
    frames.reserve(CHKDSK_MAX_LEVELS + 1);
    entered.assign(kBitmapBytes, 0);
    frames.emplace_back();
    frames.back().path.push_back('\\');
  } catch (const std::bad_alloc&) {
    return ZK_NO_MEMORY;
  }
  ZKSTATUS rc = FirstPass(frames.back());
  while (rc == ZK_OK && !frames.empty()) {
    Frame& f = frames.back();
    bool descended = false;
    for (u32 i = f.next; i < f.Entries() && rc == ZK_OK; ++i) {
      u8* e = f.data.data() + static_cast<size_t>(i) * kEntry;
      if (e[0] == 0) break;
      const u8 attr = e[11];
      bool named = false;
      if (e[0] != 0xE5) {
        if (attr == 0x0F)
          f.lfn.Feed(e);
        else if (attr & 0x08)
          f.lfn.Drop();
        else
          named = f.lfn.Take(e);
      }
      // Dot entries are left out because they lead back to the directory itself or its parent;
      // noEnter carries the verdict of the first pass on the start cluster.
      const bool enter = e[0] != 0xE5 && attr != 0x0F && (attr & 0x18) == 0x10 && e[0] != '.' && !f.noEnter[i];
      if (!enter) {
        // Mode 2 passes on every entry before the end mark, including deleted ones, volume labels
        // and the pieces of long names.
        if (Mode2()) {
          const std::string path = ChildPath(f, e, named ? f.lfn.name : nullptr);
          rc = cb(handle, img, path.c_str(), e, &f.changed);
        }
        continue;
      }
      const u32 start = Le16(e + 26);
      bool onPath = false;
      // A start equal to one on the current path would loop. The root's 0 cannot match by
      // accident, as entries without a data cluster are already barred by noEnter.
      for (const Frame& up : frames) onPath = onPath || up.start == start;
      const std::string path = ChildPath(f, e, named ? f.lfn.name : nullptr);
      // At most 33 frames may be open before a push, so the stack never exceeds the 34 reserved
      // and references into it hold.
      if (onPath || frames.size() > CHKDSK_MAX_LEVELS || path.size() >= CHKDSK_PATH_BYTES) {
        // A loop back onto the path, or deeper than the frames and the path text go.
        if (!onPath) DbgPrintf("\nDirectory too deep, not entered: %s", path.c_str());
        rc = Record(ZK_SUBDIRECTORY_CORRUPTED, e);
        if (rc == ZK_OK && Mode2()) rc = cb(handle, img, path.c_str(), e, &f.changed);
        continue;
      }
      if (BitSet(entered.data(), start)) {
        // Reached twice (only a walk without chain checks gets here): once is enough,
        // and it keeps a tree of shared directories from growing without end.
        DbgPrintf("\nDirectory entered already, not again: %s", path.c_str());
        if (Mode2()) rc = cb(handle, img, path.c_str(), e, &f.changed);
        continue;
      }
      if (Mode2()) {
        // The callback sees the directory's entry before anything inside it. start was read
        // earlier, so a change made here does not redirect the descent.
        rc = cb(handle, img, path.c_str(), e, &f.changed);
        if (rc != ZK_OK) break;
      }
      SetBit(entered.data(), start);
      // Saved before descending, so the walk goes on behind this entry when the child has been
      // popped.
      f.next = i + 1;
      const u32 parent = f.start;
      try {
        frames.emplace_back();
      } catch (const std::bad_alloc&) {
        return ZK_NO_MEMORY;
      }
      Frame& child = frames.back();   // room was reserved: f stays where it is
      child.start = start;
      child.parent = parent;
      child.path = path;
      rc = FirstPass(child);
      descended = true;
      break;
    }
    if (rc != ZK_OK || descended) continue;
    Frame& done = frames.back();
    // Reached only after all subdirectories are finished, so each directory is written at most
    // once, with all its changes together.
    if (Mode2() && done.changed) rc = WriteBack(done);
    frames.pop_back();
  }
  DbgPrintf("OK!\n");
  if (rc == ZK_OK && eaActive && !Callback()) rc = LostEas();
  return rc;
}

// Looks for the attribute file in the root and sets one bit for each handle in use. Without that
// file, or when its start or header is wrong and the walk goes on, eaActive stays false and
// handles are not checked at all.
ZKSTATUS Walk::BuildEaBitmap() {
  try {
    eaBitmap.assign(kEaBitmapBytes, 0);
  } catch (const std::bad_alloc&) {
    return ZK_NO_MEMORY;
  }
  img->eaBitmap = eaBitmap.data();
  std::vector<u8> sector(kSector);
  const u8* found = nullptr;
  for (u32 s = img->firstRootSector; s < img->firstDataSector && !found; ++s) {
    const ZKSTATUS rc = zkLogRead(handle, s, sector.data(), 1);
    if (rc != ZK_OK) return rc;
    for (u32 i = 0; i < kSector / kEntry; ++i) {
      const u8* e = sector.data() + i * kEntry;
      if (e[0] == 0) break;
      if (std::memcmp(e, "EA DATA  SF", 11) == 0) {
        found = e;
        break;
      }
    }
  }
  if (!found) return ZK_OK;
  r->eaFileSize = Le32(found + 28);
  u32 c = Le16(found + 26);
  if (!InRange(c)) return Record(ZK_EA_FILE);
  const u32 cbytes = img->clusterBytes ? img->clusterBytes : 65536;
  std::vector<u8> cluster;
  try {
    cluster.resize(cbytes);
  } catch (const std::bad_alloc&) {
    return ZK_NO_MEMORY;
  }
  ZKSTATUS rc = zkLogRead(handle, FirstSectorOf(c), cluster.data(), Spc());
  if (rc != ZK_OK) return rc;
  if (cluster[0] != 'E' || cluster[1] != 'D') return Record(ZK_EA_FILE);
  const u32 headerClusters = Le16(cluster.data() + 32);
  // The handle table runs from byte 512 to the end of the header's clusters, along
  // the chain, and never past the handles the bitmap holds.
  u32 handleNo = 0;
  u32 offset = kSector;
  bool beyond = false;
  for (u32 k = 0; k < headerClusters;) {
    // Each handle is a 16-bit slot, and 0xFFFF means free. With clusters of 2,048 bytes the first
    // gives (2048 - 512) / 2 = 768 slots, each later one 1,024, since offset restarts at 0.
    for (; offset + 2 <= cbytes; offset += 2) {
      const u16 v = Le16(cluster.data() + offset);
      if (v != 0xFFFF) {
        if (handleNo >= CHKDSK_EA_HANDLES) {
          beyond = true;
          break;
        }
        SetBit(eaBitmap.data(), handleNo);
      }
      ++handleNo;
    }
    if (beyond || ++k >= headerClusters) break;
    const u16 next = Next(c);
    if (!InRange(next)) break;
    c = next;
    rc = zkLogRead(handle, FirstSectorOf(c), cluster.data(), Spc());
    if (rc != ZK_OK) return rc;
    offset = 0;
  }
  if (beyond) {
    rc = Record(ZK_EA_FILE);
    if (rc != ZK_OK) return rc;
  }
  eaActive = true;
  DbgPrintf("\nOS/2 extended attributes detected -- checking EA integrity also...\n");
  return ZK_OK;
}

ZKSTATUS Walk::LostEas() {
  for (u32 g = 0; g < kEaBitmapBytes; ++g) {
    const u8 bits = eaBitmap[g];
    if (!bits) continue;
    u32 low = 0;
    while (!((bits >> low) & 1)) ++low;
    DbgPrintf("EA #%d is 'lost'!\n", static_cast<int>(8 * g + low));
    const ZKSTATUS rc = Record(ZK_EA_ORPHANED);
    if (rc != ZK_OK) return rc;
  }
  return ZK_OK;
}

// Needs the bitmap as the finished directory walk left it: a used FAT entry whose bit is still
// clear belongs to no chain that was followed.
ZKSTATUS Walk::LostClusters() {
  // Data clusters are numbered from 2, so a highest cluster of 5 means four of them: 2, 3, 4 and
  // 5.
  r->volumeClusters = img->highestCluster - 1;
  for (u32 c = 2; c <= img->highestCluster; ++c) {
    const u16 v = img->fatImage[c];
    if (v == 0) continue;
    if (v == kBad) {
      ++r->badClusters;
      continue;
    }
    ++r->usedClusters;
    if (!BitSet(img->clusterBitmap, c)) {
      DbgPrintf("\nFound a lost cluster at entry #%u", c);
      const ZKSTATUS rc = Record(ZK_LOST_CLUSTERS);
      if (rc != ZK_OK) return rc;
    }
  }
  return ZK_OK;
}

// The order matters: geometry, then the log handle, the FAT image, the comparison, the bitmap, the
// validation, the directory walk and last the lost clusters, each relying on the step before.
// Every early return leaves the handle and the progress display to the destructor.
ZKSTATUS Walk::Run() {
  progress = new (std::nothrow) Progress();
  if (!progress) return ZK_NO_MEMORY;
  progress->SetTextById(MSG_CHECKING_CURRENT_INTEGRITY);
  (void)progress->SetPercent(0);  // the first position: cancel is taken at the entries
  if (flags & CHKDSK_EAS) progress->SetRange(0, 80);

  ZKSTATUS rc = ZK_OK;
  if (!Quiet()) DbgPrintf("\nVerifying boot sector...");
  if (!(flags & CHKDSK_USE_IMAGE)) {
    rc = ReadFlatFatGeometry(pi, img);
    if (rc != ZK_OK) return rc;
  }
  std::memset(r, 0, sizeof *r);
  const u32 bps = Le16(img->bootSector + 0x0B);
  r->bytesPerSector = bps;
  r->clusterBytes = img->clusterBytes ? img->clusterBytes : 65536;
  r->sectorsPerCluster = Spc();
  r->progressCountdown5 = 5;
  r->progressCountdown450 = 450;
  // The walk moves whole 512-byte sectors and 16-bit entries of every cluster.
  if (bps != kSector || img->highestCluster < 2 || img->highestCluster >= kBad ||
      img->firstDataSector < img->firstRootSector)
    return ZK_BAD_PARAMETER;
  rc = zkLogOpen(pi, &handle);
  if (rc != ZK_OK) return rc;
  handleOpen = true;

  if (!Quiet()) DbgPrintf("\nComparing FATs for drive...");
  if (flags & CHKDSK_USE_IMAGE) {
    // The loops index fatImage up to highestCluster itself, hence one entry more than that number.
    if (!img->fatImage || img->fatEntries < static_cast<u32>(img->highestCluster) + 1) return ZK_BAD_PARAMETER;
  } else {
    rc = LoadFlatFat(pi, img);
    if (rc != ZK_OK) return rc;
  }
  if (!Quiet()) {
    rc = CompareFats();
    if (rc != ZK_OK) return rc;
  }

  const bool needBitmap = !Quiet() || (!Callback() && !img->clusterBitmap);
  if (needBitmap) {
    if (!img->clusterBitmap) {
      rc = zkGetMemory(kBitmapBytes, &img->clusterBitmap);
      if (rc == ZK_OK && !img->clusterBitmap) rc = ZK_NO_MEMORY;
      if (rc != ZK_OK) return rc;
      madeBitmap = true;
    }
    std::memset(img->clusterBitmap, 0, kBitmapBytes);
    SetBit(img->clusterBitmap, 0);
    SetBit(img->clusterBitmap, 1);
  }
  if (!Quiet()) {
    DbgPrintf("\nValidating all FAT entries...");
    rc = ValidateFat();
    if (rc != ZK_OK) return rc;
    DbgPrintf("\nChecking integrity of directory structure...");
  }
  // A quiet walk with a callback checks no chain: the bitmap stays as it is.
  u8* kept = img->clusterBitmap;
  // The pointer is hidden during the walk and put back below whatever the result, so the image
  // does not lose its bitmap.
  if (Quiet() && Callback()) img->clusterBitmap = nullptr;
  expectedTotal = pi->FileCount > 0 ? static_cast<u32>(pi->FileCount) : 1;
  rc = DirectoryWalk();
  img->clusterBitmap = kept;
  img->eaBitmap = nullptr;
  // A callback walk checks no chain: every used cluster would read as lost.
  if (rc == ZK_OK && !Quiet() && !Callback()) rc = LostClusters();
  if (rc == ZK_OK && (flags & CHKDSK_EAS)) {
    progress->SetRange(81, 100);
    rc = zkCheckEaFile(pi);
  }
  return rc;
}

}  // namespace

ZKSTATUS zkFatCheckDisk(PART_INFO* pi, FLAT_FAT_IMAGE* image, CHKDSK_RESULTS* results, u32 flags,
                        CHKDSK_CALLBACK_FN callback) {
  DbgPrintf("zkFatCheckDisk ...\n");
  if (!pi || !image || !results || ((flags & CHKDSK_CALLBACK) && !callback)) return ZK_BAD_PARAMETER;
  if (flags & CHKDSK_USE_IMAGE) flags |= CHKDSK_KEEP_IMAGE;
  ZKSTATUS rc;
  {
    // The inner block ends the walk before the image is released: the handle closes, and the
    // attribute bitmap goes with it, which is why image->eaBitmap is cleared next.
    Walk walk(pi, image, results, flags, callback);
    rc = walk.Run();
  }
  image->eaBitmap = nullptr;
  if (rc == ZK_OK) {
    pi->Flags &= ~kPartitionCheckFailed;
    // The record's entry count: files that are not hidden, and directories.
    const u32 count = results->files + results->dirs;
    // A callback walk counts no files or directories, so a count of 0 leaves the earlier value
    // alone.
    if (count != 0) pi->FileCount = static_cast<s32>(count);
  } else if (rc != ZK_CANCELED) {
    // A canceled check proves nothing either way and leaves the flag as it was.
    pi->Flags |= kPartitionCheckFailed;
  }
  // A caller's own image is never freed here. One loaded by the walk survives only a successful
  // run with CHKDSK_KEEP_IMAGE.
  const bool keep = (flags & CHKDSK_USE_IMAGE) || (rc == ZK_OK && (flags & CHKDSK_KEEP_IMAGE));
  if (!keep) FreeFlatFat(image);
  DbgPrintf("zkFatCheckDisk complete (zkRet == %lu)\n", static_cast<u32>(rc));
  return rc;
}

const CHKDSK_ERROR_LIST* zkFatCheckDiskErrors() { return &g_errors; }

void zkFatCheckDiskClearErrors() { std::memset(&g_errors, 0, sizeof g_errors); }

void zkFatCheckDiskLogError(ZKSTATUS status, u32 sectors) {
  if (status != 0) DbgPrintf("\nError #%lu (%lu sects)\n", static_cast<u32>(status), sectors);
}
