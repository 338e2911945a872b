// Completion at start-up of an interrupted FAT operation, on raw sectors: no
// file-system object exists yet. Every boot-sector field and FAT link is bounded
// by the partition before it is used; anything that fails is left alone.
#include "fs/fat/FatRecover.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "engine/core/AppCallbacks.h"
#include "engine/core/DbgMgr.h"
#include "engine/core/LeBytes.h"
#include "engine/core/Messages.h"
#include "engine/disk/Disk.h"
#include "engine/disk/LibServices.h"
#include "engine/disk/PartKind.h"
#include "engine/disk/PI.h"
#include "engine/disk/ZkLib.h"
#include "engine/core/MessageIds.h"

namespace {

// Finishes a FAT operation that was cut off, working from marks left in the first sector of the
// FAT copies. The entry point bounds the partition, parses its boot sector and collects the marks,
// then asks the user before it writes. An unfinished shift is completed first and the marks are
// read again; otherwise damaged copies are rewritten and a moved root is put back, in that order.
// The type byte goes back into the partition table next, and the marks are wiped last, so a run
// cut before that point finds them and starts again. A failed disk call ends the run with its
// status.
constexpr u32 kSector = 512;
constexpr u32 kAnswerNo = 5;
constexpr u32 kAskFlags = 0x400C;
constexpr u32 kDoneFlags = 0x1001;
constexpr char kMarkerText[] = "ZKALIGNMARKER";
// The count leaves out the terminating zero, so the repeats of the text lie back to back in the
// sector, and writer and reader must step by the same 13 bytes.
constexpr u32 kMarkerTextLen = 13;
// Large reads for the marker search: 1 MiB at a time.
constexpr u32 kSearchBlock = 2048;

// The null check matters because building a std::string from a null pointer is undefined; a
// message that is not found becomes an empty text.
std::string Text(u32 id) {
  const char* t = FormatMessageById(nullptr, id);
  return t ? t : "";
}

bool IsFatTypeByte(u8 type) {
  const u8 kind = KindFromType(type);
  return kind == PK_FAT || kind == PK_FAT32;
}

enum class RawType { Fat12, Fat16, Fat32 };

// The boot-sector fields the recovery uses, checked against the partition.
struct RAW_BPB {
  // Sector values here count from the start of the partition, so users of this record add the
  // partition's start before they read or write.
  u32 spc = 0;
  u32 reserved = 0;
  u32 fatCount = 0;
  u32 rootEntries = 0;
  u32 total = 0;
  u32 spf = 0;
  u32 clusters = 0;
  RawType type = RawType::Fat16;

  // Sixteen 32-byte entries fill a sector and a partial sector counts as whole: 224 entries give
  // 14 sectors, 100 give 7. FAT32 has 0 entries here and so gets 0.
  u32 RootSectors() const { return (rootEntries + 15) / 16; }
  u32 FirstRoot() const { return reserved + fatCount * spf; }
  u32 FirstData() const { return FirstRoot() + RootSectors(); }
  // Data clusters are numbered from 2, so 2847 clusters end at number 2848.
  u32 MaxCluster() const { return clusters + 1; }
  // The limit is the bad-cluster value, one below the end marks, so a link to a bad cluster also
  // stops a walk.
  u32 EndOfChain() const {
    return type == RawType::Fat12 ? 0xFF7u : type == RawType::Fat16 ? 0xFFF7u : 0x0FFFFFF7u;
  }
};

// False for anything that is not a sound FAT boot sector with 2 or more copies
// inside a partition of length sectors.
bool ParseBpb(const u8* b, u32 length, RAW_BPB* out) {
  // On false, *out is left as it was. The checks are ordered so that the divisor and the sizes are
  // known to be usable before the cluster count is worked out.
  if (Le16(b + 510) != 0xAA55) return false;
  RAW_BPB r;
  r.spc = b[0x0D];
  r.reserved = Le16(b + 0x0E);
  r.fatCount = b[0x10];
  r.rootEntries = Le16(b + 0x11);
  r.total = Le16(b + 0x13);
  // The 16-bit total is 0 when the volume needs the 32-bit field.
  if (r.total == 0) r.total = Le32(b + 0x20);
  const u32 spf16 = Le16(b + 0x16);
  // FAT32 has no 16-bit FAT size, so a zero there selects both the 32-bit size field and the place
  // where the type text is expected.
  const bool fat32 = spf16 == 0;
  r.spf = fat32 ? Le32(b + 0x24) : spf16;
  if (fat32 ? std::memcmp(b + 0x52, "FAT32", 5) != 0 : std::memcmp(b + 0x36, "FAT", 3) != 0)
    return false;
  if (Le16(b + 0x0B) != kSector) return false;
  // A power of two shares no bit with the number below it: 8 & 7 is 0, while 6 & 5 is 4 and is
  // refused.
  if (r.spc == 0 || (r.spc & (r.spc - 1)) != 0) return false;
  if (r.reserved == 0 || r.fatCount < 2 || r.spf == 0) return false;
  if (r.total == 0 || r.total > length) return false;
  if (fat32 && r.rootEntries != 0) return false;
  // The product is taken in 64 bits because up to 255 copies of a 32-bit size would wrap and slip
  // past the bound below.
  const u64 firstData = r.reserved + static_cast<u64>(r.fatCount) * r.spf + r.RootSectors();
  if (firstData >= r.total) return false;
  r.clusters = static_cast<u32>((r.total - firstData) / r.spc);
  if (r.clusters == 0) return false;
  if (fat32) {
    r.type = RawType::Fat32;
  } else {
    // The cluster count decides the width, not the text in the boot sector. With 1 reserved
    // sector, 2 copies of 9, a 14-sector root and 2880 sectors in all, data starts at 33 and 2847
    // clusters remain: FAT12.
    r.type = r.clusters < 4085 ? RawType::Fat12 : RawType::Fat16;
  }
  // The FAT must hold an entry for every cluster.
  const u64 bits = r.type == RawType::Fat12 ? 12 : r.type == RawType::Fat16 ? 16 : 32;
  // The 2 extra entries are the reserved ones in front of cluster 2. For 2847 clusters of FAT12,
  // 2849 * 12 = 34188 bits fit in 9 sectors, which hold 36864.
  if ((static_cast<u64>(r.clusters) + 2) * bits > static_cast<u64>(r.spf) * kSector * 8) return false;
  *out = r;
  return true;
}

// The type byte FAT[1] keeps, in the FAT's width.
u8 StoredType(const u8* fat, RawType type) {
  // FAT[1] starts at byte 4, 2 or 1.5. On FAT12 its low byte is the high half of byte 1 with the
  // low half of byte 2 above it: 0x60, 0x00 gives 0x06.
  switch (type) {
    case RawType::Fat32: return fat[4];
    case RawType::Fat16: return fat[2];
    case RawType::Fat12: return static_cast<u8>((fat[1] >> 4) | (fat[2] << 4));
  }
  return 0;
}

// One FAT entry of the copy starting at fatStart (absolute); false on a read fault.
class RAW_FAT_READER {
 public:
  // Keeps a reference to bpb, so the record must outlive the reader.
  RAW_FAT_READER(DISK_INFO* di, const RAW_BPB& bpb) : di(di), bpb(bpb) {}
  ZKSTATUS Entry(u32 fatStart, u32 cluster, u32* value) {
    const u64 bit = static_cast<u64>(cluster) *
                    (bpb.type == RawType::Fat12 ? 12 : bpb.type == RawType::Fat16 ? 16 : 32);
    const u32 byte = static_cast<u32>(bit / 8);
    const u32 width = bpb.type == RawType::Fat32 ? 4 : 2;
    u8 bytes[4] = {};
    // Read byte by byte because a FAT12 entry can straddle two sectors: cluster 341 starts at bit
    // 4092, so it uses bytes 511 and 512.
    for (u32 i = 0; i < width; ++i) {
      ZKSTATUS rc = Byte(fatStart, byte + i, &bytes[i]);
      if (rc != ZK_OK) return rc;
    }
    if (bpb.type == RawType::Fat32) {
      *value = Le32(bytes) & 0x0FFFFFFF;
    } else if (bpb.type == RawType::Fat16) {
      *value = Le16(bytes);
    } else {
      // Two FAT12 entries share a middle byte. Cluster 3 starts at bit 36, so the word is read
      // from byte 4 and the low 4 bits, which belong to cluster 2, are shifted out.
      const u32 v = Le16(bytes);
      *value = (cluster & 1) ? (v >> 4) : (v & 0xFFF);
    }
    return ZK_OK;
  }
  // Sets the entry to 0 and writes its sector(s) back.
  ZKSTATUS Clear(u32 fatStart, u32 cluster) {
    const u64 bit = static_cast<u64>(cluster) *
                    (bpb.type == RawType::Fat12 ? 12 : bpb.type == RawType::Fat16 ? 16 : 32);
    const u32 byte = static_cast<u32>(bit / 8);
    const u32 width = bpb.type == RawType::Fat32 ? 4 : 2;
    for (u32 i = 0; i < width; ++i) {
      u8 old = 0;
      ZKSTATUS rc = Byte(fatStart, byte + i, &old);
      if (rc != ZK_OK) return rc;
      u8 nv = 0;
      // Bits outside the entry survive: the top 4 bits of a FAT32 entry, which are reserved, and
      // on FAT12 the neighbour's half byte, found in the first byte for an odd cluster and in the
      // second for an even one.
      if (bpb.type == RawType::Fat32) nv = (i == 3) ? static_cast<u8>(old & 0xF0) : 0;
      else if (bpb.type == RawType::Fat12 && (cluster & 1) && i == 0) nv = old & 0x0F;
      else if (bpb.type == RawType::Fat12 && !(cluster & 1) && i == 1) nv = old & 0xF0;
      rc = SetByte(fatStart, byte + i, nv);
      if (rc != ZK_OK) return rc;
    }
    return ZK_OK;
  }

 private:
  ZKSTATUS Load(u32 fatStart, u32 byte) {
    const u32 sector = fatStart + byte / kSector;
    // The cache is keyed by absolute sector, so neighbouring entries cost one read and a different
    // fatStart cannot hit a stale sector.
    if (loaded && sector == at) return ZK_OK;
    ZKSTATUS rc = phyRead(di, sector, buf, 1);
    if (rc != ZK_OK) return rc;
    loaded = true;
    at = sector;
    return ZK_OK;
  }
  ZKSTATUS Byte(u32 fatStart, u32 byte, u8* out) {
    ZKSTATUS rc = Load(fatStart, byte);
    if (rc == ZK_OK) *out = buf[byte % kSector];
    return rc;
  }
  ZKSTATUS SetByte(u32 fatStart, u32 byte, u8 value) {
    ZKSTATUS rc = Load(fatStart, byte);
    if (rc != ZK_OK) return rc;
    buf[byte % kSector] = value;
    // Load has just set at to this sector, so the buffer goes back where it came from. Each
    // changed byte costs one write.
    return phyWrite(di, at, buf, 1);
  }

  DISK_INFO* di;
  const RAW_BPB& bpb;
  u8 buf[kSector] = {};
  bool loaded = false;
  u32 at = 0;
};

// What the first sectors of the FAT copies show.
struct COPY_MARKS {
  // The low three bits of the marked copies, combined: 1 for FAT copies to rewrite, 2 for a root
  // to restore, 4 for a shift to complete. 0 means there is nothing to do.
  u32 bits = 0;
  bool markerHit = false;   // a copy's first sector is a shift marker
  // Index of the copy that RepairCopies takes as the good one.
  u32 source = 0;
  bool haveType = false;
  u8 type = 0;
  std::vector<u8> marked;   // per copy: first byte below 8 (no marker)
};

// *out is set only when all copies could be read.
ZKSTATUS ReadCopyMarks(DISK_INFO* di, u32 start, const RAW_BPB& bpb, COPY_MARKS* out) {
  COPY_MARKS m;
  m.marked.assign(bpb.fatCount, 0);
  m.source = bpb.fatCount - 1;
  bool bit0Seen = false;
  u8 s[kSector];
  for (u32 i = 0; i < bpb.fatCount; ++i) {
    ZKSTATUS rc = phyRead(di, start + bpb.reserved + i * bpb.spf, s, 1);
    if (rc != ZK_OK) return rc;
    // This test must come before the one on the first byte: a marker starts with a sector number,
    // whose low byte may well be below 8.
    if (IsAlignMarker(s)) {
      m.markerHit = true;
      continue;
    }
    // A FAT in normal use starts with a media byte of 0xF0 or more, so a value below 8 can only be
    // a mark.
    if (s[0] >= 8) continue;
    m.marked[i] = 1;
    m.bits |= s[0] & 7;
    if (s[0] & 1) {
      // The last copy is the source unless a second copy with bit 0 turns up. With two copies, bit
      // 0 in one of them gives source 1, and in both gives source 0.
      if (i > 0 && bit0Seen) m.source = 0;
      bit0Seen = true;
    }
    const u8 t = StoredType(s, bpb.type);
    if (!m.haveType && IsFatTypeByte(t)) {
      m.haveType = true;
      m.type = t;
    }
  }
  if (m.markerHit) m.bits |= 4;
  *out = m;
  return ZK_OK;
}

// Bit 0: the source copy over every other, each first sector written with bit 0 so
// that a cut here picks the same source again.
ZKSTATUS RepairCopies(DISK_INFO* di, u32 start, const RAW_BPB& bpb, u32 source) {
  // Copies in runs of 64 sectors; an FAT of 200 sectors goes as 64, 64, 64 and 8.
  std::vector<u8> buf;
  const u32 run = 64;
  try {
    buf.resize(static_cast<size_t>(run) * kSector);
  } catch (...) {
    return ZK_NO_MEMORY;
  }
  const u32 srcStart = start + bpb.reserved + source * bpb.spf;
  ZKSTATUS rc;
  // The last copy must lose its own bit 0 before another copy gains one. Otherwise two copies
  // would carry it after a cut, and ReadCopyMarks would switch to copy 0, which may be half
  // written.
  if (source == bpb.fatCount - 1) {
    rc = phyRead(di, srcStart, buf.data(), 1);
    if (rc != ZK_OK) return rc;
    if (buf[0] < 8 && (buf[0] & 1)) {
      buf[0] &= static_cast<u8>(~1u);
      rc = phyWrite(di, srcStart, buf.data(), 1);
      if (rc != ZK_OK) return rc;
    }
  }
  for (u32 i = 0; i < bpb.fatCount; ++i) {
    if (i == source) continue;
    const u32 dst = start + bpb.reserved + i * bpb.spf;
    for (u32 at = 0; at < bpb.spf; at += run) {
      const u32 n = bpb.spf - at < run ? bpb.spf - at : run;
      rc = phyRead(di, srcStart + at, buf.data(), n);
      if (rc != ZK_OK) return rc;
      // Other mark bits in the source are kept, so 2 becomes 3 and the root is still restored
      // after a cut. A source without a mark gives a plain 1.
      if (at == 0) buf[0] = buf[0] < 8 ? static_cast<u8>(buf[0] | 1) : 1;
      rc = phyWrite(di, dst + at, buf.data(), n);
      if (rc != ZK_OK) return rc;
    }
  }
  return ZK_OK;
}

// Bit 1: the entries of a root that was being moved into a chain go back to the
// fixed area, and the chain is freed in every copy.
ZKSTATUS RestoreFixedRoot(DISK_INFO* di, u32 start, const RAW_BPB& bpb) {
  // FAT32 has no fixed root area to go back to.
  if (bpb.type == RawType::Fat32 || bpb.rootEntries == 0) return ZK_OK;
  u8 s[kSector];
  const u32 firstRoot = start + bpb.FirstRoot();
  ZKSTATUS rc = phyRead(di, firstRoot, s, 1);
  if (rc != ZK_OK) return rc;
  // Without this name in the first entry the fixed root is already the real one, and there is
  // nothing to undo.
  if (std::memcmp(s, "DYN_ROOT", 8) != 0) return ZK_OK;
  // Offset 26 of a directory entry is the low word of its first cluster, which is the whole number
  // on FAT12 and FAT16.
  const u32 head = Le16(s + 26);
  std::vector<u8> root;
  try {
    // Zero filled, so a chain shorter than the root area leaves empty entries after its data.
    root.assign(static_cast<size_t>(bpb.RootSectors()) * kSector, 0);
  } catch (...) {
    return ZK_NO_MEMORY;
  }
  const size_t want = static_cast<size_t>(bpb.rootEntries) * 32;
  RAW_FAT_READER fat(di, bpb);
  const u32 fat0 = start + bpb.reserved;
  // The chain is walked first: one that loops back or links out of range is no
  // root this engine wrote, and the fixed root is left as it is.
  std::vector<u32> chain;
  for (u32 c = head;;) {
    if (c < 2 || c > bpb.MaxCluster() || std::find(chain.begin(), chain.end(), c) != chain.end()) {
      DbgPrintf("ResumeInterruptedFatOperation: the DYN_ROOT chain is broken; the root stays\n");
      return ZK_OK;
    }
    chain.push_back(c);
    // Stops once the chain covers the fixed area. 512 entries need 16384 bytes, which is 8
    // clusters of 4 sectors; links after that are not looked at.
    if (static_cast<u64>(chain.size()) * bpb.spc * kSector >= want) break;
    u32 next = 0;
    rc = fat.Entry(fat0, c, &next);
    if (rc != ZK_OK) return rc;
    if (next >= bpb.EndOfChain()) break;
    c = next;
  }
  size_t filled = 0;
  u32 steps = 0;
  for (u32 c = head; c >= 2 && c <= bpb.MaxCluster() && filled < want && steps <= bpb.clusters;
       ++steps) {
    const u32 sector = start + bpb.FirstData() + (c - 2) * bpb.spc;
    for (u32 k = 0; k < bpb.spc && filled < want; ++k) {
      rc = phyRead(di, sector + k, s, 1);
      if (rc != ZK_OK) return rc;
      // The last piece may be less than a sector: 100 entries are 3200 bytes, or 6 sectors and 128
      // bytes, and the rest of the seventh stays zero.
      const size_t n = want - filled < kSector ? want - filled : kSector;
      std::memcpy(root.data() + filled, s, n);
      filled += n;
    }
    u32 next = 0;
    rc = fat.Entry(fat0, c, &next);
    if (rc != ZK_OK) return rc;
    if (next >= bpb.EndOfChain()) break;
    c = next;
  }
  // From the last sector to the first: the "DYN_ROOT" entry goes last, so a cut
  // here finds it again.
  for (u32 k = bpb.RootSectors(); k-- > 0;) {
    rc = phyWrite(di, firstRoot + k, root.data() + static_cast<size_t>(k) * kSector, 1);
    if (rc != ZK_OK) return rc;
  }
  // Freeing comes only after the root is back on disk, since until then the chain holds the only
  // good entries. Each copy is walked by its own links.
  for (u32 i = 0; i < bpb.fatCount; ++i) {
    RAW_FAT_READER copy(di, bpb);
    const u32 fs = start + bpb.reserved + i * bpb.spf;
    u32 c = head;
    for (u32 n = 0; c >= 2 && c <= bpb.MaxCluster() && n <= bpb.clusters; ++n) {
      u32 next = 0;
      rc = copy.Entry(fs, c, &next);
      if (rc != ZK_OK) return rc;
      // The link is read before the entry is cleared, or the way onward would be lost. A 0 means
      // that the chain is already free from here in this copy.
      if (next == 0) break;
      rc = copy.Clear(fs, c);
      if (rc != ZK_OK) return rc;
      if (next >= bpb.EndOfChain()) break;
      c = next;
    }
  }
  return ZK_OK;
}

// Puts the normal first two entries back, which removes both the mark and the type byte kept in
// FAT[1]. The type must therefore be in the partition table before this runs.
ZKSTATUS CleanFirstEntries(DISK_INFO* di, u32 start, const RAW_BPB& bpb) {
  u8 s[kSector];
  for (u32 i = 0; i < bpb.fatCount; ++i) {
    const u32 at = start + bpb.reserved + i * bpb.spf;
    ZKSTATUS rc = phyRead(di, at, s, 1);
    if (rc != ZK_OK) return rc;
    // Copies without a mark keep their own first entries.
    if (s[0] >= 8 || IsAlignMarker(s)) continue;
    switch (bpb.type) {
      case RawType::Fat12:
        s[0] = 0xF8;
        s[1] = 0xFF;
        s[2] = 0xFF;
        break;
      case RawType::Fat16:
        Put32(s, 0xFFFFFFF8);
        break;
      case RawType::Fat32:
        Put32(s, 0x0FFFFFF8);
        Put32(s + 4, 0x0FFFFFFF);
        break;
    }
    rc = phyWrite(di, at, s, 1);
    if (rc != ZK_OK) return rc;
  }
  return ZK_OK;
}

}  // namespace

// The three numbers and the repeated text must stay as IsAlignMarker and RecoverPartitionAlignment
// read them: first FAT sector, step, then shift, all counted in sectors.
void FillAlignMarker(u8* sector, u32 firstFat, u32 step, u32 shift) {
  std::memset(sector, 0x20, kSector);
  Put32(sector, firstFat);
  Put32(sector + 4, step);
  Put32(sector + 8, shift);
  for (u32 i = 0; i < FAT_ALIGN_MARKER_REPEATS; ++i)
    std::memcpy(sector + FAT_ALIGN_MARKER_TEXT_AT + i * kMarkerTextLen, kMarkerText, kMarkerTextLen);
}

bool IsAlignMarker(const u8* s) {
  for (u32 i = 0; i < FAT_ALIGN_MARKER_REPEATS; ++i)
    if (std::memcmp(s + FAT_ALIGN_MARKER_TEXT_AT + i * kMarkerTextLen, kMarkerText, kMarkerTextLen) != 0)
      return false;
  const u32 step = Le32(s + 4);
  const u32 shift = Le32(s + 8);
  // A shift larger than the step means that a block's new place starts beyond both the old block
  // and the marker after it, so a cut during the write destroys neither.
  return (step == 64 || step == 128) && shift > step;
}

// boot may be null, and the sector is then read here. A caller's buffer is changed in place when a
// shift is completed. No matching marker is ZK_OK with nothing written.
ZKSTATUS RecoverPartitionAlignment(DISK_INFO* di, u32 start, u32 length, u8* boot) {
  if (!di || length < 2) return ZK_BAD_PARAMETER;
  std::vector<u8> buf;
  u8 own[kSector];
  try {
    buf.resize(static_cast<size_t>(kSearchBlock) * kSector);
  } catch (...) {
    return ZK_NO_MEMORY;
  }
  ZKSTATUS rc;
  if (!boot) {
    rc = phyRead(di, start, own, 1);
    if (rc != ZK_OK) return rc;
    boot = own;
  }
  const u64 end = static_cast<u64>(start) + length;
  const u32 firstFat = start + Le16(boot + 0x0E);
  APP_CALLBACKS* host = GetAppCallbacks();
  const std::string caption = Text(MSG_RECOVERING_PARTITION);
  // The notice stays up during the search, so each way out from here has to close it.
  host->MessageBox(Text(MSG_SEARCHING_RECOVERY_MARKERS).c_str(), 0, caption.c_str(), ZK_MB_STAY_UP);

  // The lowest marker of the running shift (its F is today's first FAT), or one
  // whose F + S is today's first FAT (finished); others are left from earlier shifts.
  bool resume = false, finished = false;
  u32 markerAt = 0;
  u8 marker[kSector];
  // The move runs from high sectors to low ones, so the lowest matching marker shows how far it
  // got, and the search can stop there.
  for (u64 at = static_cast<u64>(start) + 1; at < end && !resume;) {
    const u32 n = static_cast<u32>(end - at < kSearchBlock ? end - at : kSearchBlock);
    rc = phyRead(di, static_cast<u32>(at), buf.data(), n);
    if (rc != ZK_OK) {
      host->CloseNotice();
      return rc;
    }
    for (u32 k = 0; k < n; ++k) {
      const u8* s = buf.data() + static_cast<size_t>(k) * kSector;
      if (!IsAlignMarker(s)) continue;
      const u32 f = Le32(s), step = Le32(s + 4), shift = Le32(s + 8);
      const u64 m = at + k;
      // Rejects numbers that do not fit this partition: the first FAT must lie after the boot
      // sector and not past the marker, and the moved data must end inside.
      if (f <= start || f > m || static_cast<u64>(m) + shift + step > end) continue;
      // The new reserved count has to fit the 16-bit field of the boot sector.
      if (f == firstFat && Le16(boot + 0x0E) + static_cast<u64>(shift) <= 0xFFFF) {
        resume = true;
        markerAt = static_cast<u32>(m);
        std::memcpy(marker, s, kSector);
        break;
      }
      if (static_cast<u64>(f) + shift == firstFat) finished = true;
    }
    at += n;
  }
  host->CloseNotice();
  if (!resume) {
    if (finished) DbgPrintf("RecoverPartitionAlignment: the shift had already finished\n");
    return ZK_OK;
  }

  host->MessageBox(Text(MSG_COMPLETING_ALIGNMENT).c_str(), 0, caption.c_str(), ZK_MB_STAY_UP);
  const u32 f = Le32(marker), step = Le32(marker + 4), shift = Le32(marker + 8);
  // Everything from m up has already moved. With first FAT 2080, step 64, shift 100 and the marker
  // at 2200, sectors 2136 to 2199 go to 2236, then 2080 to 2135 go to 2180.
  for (u32 m = markerAt; m > f;) {
    const u32 lo = m - f >= step ? m - step : f;
    const u32 n = m - lo;
    rc = phyRead(di, lo, buf.data(), n);
    if (rc == ZK_OK) rc = phyWrite(di, lo + shift, buf.data(), n);
    // The marker goes over the start of the old block only after its copy is written, so it never
    // claims more progress than was made.
    if (rc == ZK_OK) rc = phyWrite(di, lo, marker, 1);
    if (rc != ZK_OK) {
      host->CloseNotice();
      return rc;
    }
    m = lo;
  }
  host->CloseNotice();
  const u32 reserved = Le16(boot + 0x0E) + shift;
  Put16(boot + 0x0E, reserved);
  // FAT32: the backup takes the same count (set, not added: a rerun stays right).
  if (Le16(boot + 0x16) == 0) {
    const u32 backup = Le16(boot + 0x32);
    // The backup must lie in the old reserved area, below the first FAT, because the loop above
    // leaves those sectors in place.
    if (backup > 0 && backup < reserved - shift && backup < length) {
      u8 b[kSector];
      rc = phyRead(di, start + backup, b, 1);
      if (rc != ZK_OK) return rc;
      if (Le16(b + 510) == 0xAA55) {
        Put16(b + 0x0E, reserved);
        rc = phyWrite(di, start + backup, b, 1);
        if (rc != ZK_OK) return rc;
      }
    }
  }
  // The main boot sector is written last. Until then it still names the old first FAT, so a new
  // run finds the marker there, has no blocks left to move and repeats only the boot-sector
  // updates.
  return phyWrite(di, start, boot, 1);
}

// slot is the entry's index in the table at tableSect, and StartLba counts from that sector. A
// partition that does not qualify gives ZK_OK and stays untouched.
ZKSTATUS ResumeInterruptedFatOperation(TABLE_SECTOR* table, DISK_INFO* di, u32 tableSect, u8 slot) {
  if (!table || !di || slot > 3) return ZK_BAD_PARAMETER;
  PT_ENTRY* entry = &table->Entries[slot];
  const bool hidden = entry->Type == 0x3C;
  if (!hidden && !IsFatTypeByte(entry->Type)) return ZK_OK;
  const u64 start64 = static_cast<u64>(tableSect) + entry->StartLba;
  const u32 length = entry->NumSects;
  // Sector numbers are passed on as 32-bit values, so a partition that ends beyond that range is
  // skipped.
  if (length < 2 || start64 + length > 0xFFFFFFFFull) return ZK_OK;
  const u32 start = static_cast<u32>(start64);
  // A DiskSects of 0 skips this bound.
  if (di->DiskSects && start64 + length > di->DiskSects) return ZK_OK;

  u8 boot[kSector];
  ZKSTATUS rc = phyRead(di, start, boot, 1);
  if (rc != ZK_OK) return rc;
  RAW_BPB bpb;
  if (!ParseBpb(boot, length, &bpb)) return ZK_OK;
  COPY_MARKS marks;
  rc = ReadCopyMarks(di, start, bpb, &marks);
  if (rc != ZK_OK) return rc;
  if (marks.bits == 0) return ZK_OK;
  // Without a FAT type byte kept by the marks there is nothing sound to restore.
  if (!marks.haveType && !marks.markerHit) return ZK_OK;
  // An entry that still shows a FAT type needs a kept type byte as well; a shift marker alone is
  // enough only for type 0x3C.
  if (!hidden && !marks.haveType) return ZK_OK;

  APP_CALLBACKS* host = GetAppCallbacks();
  const std::string caption = Text(MSG_INFORMATION);
  // On No nothing has been written, so the marks remain and the question comes again at the next
  // call.
  if (host->MessageBox(Text(MSG_POWER_LOST).c_str(), kAskFlags, caption.c_str(), 0) == kAnswerNo) return ZK_OK;

  if (marks.bits & 4) {
    // The move first: it takes the FAT copies with it, whole.
    rc = RecoverPartitionAlignment(di, start, length, boot);
    if (rc != ZK_OK) return rc;
    // The shift changed the reserved count, so boot sector, layout and marks are read afresh
    // before anything below uses them.
    rc = phyRead(di, start, boot, 1);
    if (rc != ZK_OK) return rc;
    if (!ParseBpb(boot, length, &bpb)) {
      DbgPrintf("ResumeInterruptedFatOperation: the boot sector after the shift is not sound\n");
      return ZK_OK;
    }
    rc = ReadCopyMarks(di, start, bpb, &marks);
    if (rc != ZK_OK) return rc;
    if (marks.markerHit || !marks.haveType) {
      DbgPrintf("ResumeInterruptedFatOperation: the shift could not be completed\n");
      return ZK_OK;
    }
  } else {
    if (marks.bits & 1) {
      // The copies come first, because the root's chain is then followed through the first copy.
      rc = RepairCopies(di, start, bpb, marks.source);
      if (rc != ZK_OK) return rc;
    }
    if (marks.bits & 2) {
      rc = RestoreFixedRoot(di, start, bpb);
      if (rc != ZK_OK) return rc;
    }
  }

  u8 t[kSector];
  // The sector is read again so that only the type byte changes on disk: for slot 2 that is byte
  // 36 of the entries. The caller's table is updated once the write has succeeded.
  rc = phyRead(di, tableSect, t, 1);
  if (rc != ZK_OK) return rc;
  t[PT_OFFSET_ENTRIES + 16 * slot + 4] = marks.type;
  rc = phyWrite(di, tableSect, t, 1);
  if (rc != ZK_OK) return rc;
  entry->Type = marks.type;
  rc = CleanFirstEntries(di, start, bpb);
  if (rc != ZK_OK) return rc;
  host->MessageBox(Text(MSG_PARTITION_RECOVERED).c_str(), kDoneFlags, caption.c_str(), 0);
  zkFlagRebootNeeded(0);
  return ZK_OK;
}
