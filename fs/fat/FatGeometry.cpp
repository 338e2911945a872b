// FAT volume geometry: boot-sector values, cluster and sector arithmetic, and the
// forwarding of FAT-entry access to the in-memory FAT.
#include "fs/fat/FatGeometry.h"
#include "engine/core/LeBytes.h"
#include "engine/core/Options.h"
#include "engine/disk/Disk.h"
#include "engine/disk/LibServices.h"
#include "engine/disk/PI.h"

#include <new>

#include "engine/core/DbgMgr.h"

namespace {

// Highest cluster counts whose cluster numbers stay below the bad/end values.
constexpr u32 kMaxClusters16 = 0xFFF4;
// Cluster numbers start at 2, so the highest one is the count plus 1: here 0x0FFFFFF6, just below
// the FAT32 bad-cluster mark 0x0FFFFFF7.
constexpr u32 kMaxClusters32 = 0x0FFFFFF5;

}  // namespace

FAT_VOLUME_INFO::FAT_VOLUME_INFO()
    : bytesPerSector(0), sectorsPerCluster(0), fatType(FAT_TYPE_16), fatCount(0), rootEntries(0),
      firstFatSector(0), rootCluster(0), newDynamicRootCluster(0), totalSectors(0),
      clusterCount(0), sectorsPerFat(0), hiddenSectors(0), fatMirroring(0), activeFat(0),
      fat32Version(0), serialNumber(0), fat32ExtFlags(0), fsInfoSector(1), backupBootSector(6),
      fat(nullptr), moveMap(nullptr) {}

FAT_VOLUME_INFO::~FAT_VOLUME_INFO() { ReleaseFat(); }

// The pointer is cleared so that a second call does nothing and the accessors below give their
// answers for a missing FAT.
void FAT_VOLUME_INFO::ReleaseFat() {
  delete fat;
  fat = nullptr;
}

// Reads the fields into locals, checks them and only then changes the record, so ZK_BOOT_SECTOR
// leaves the old geometry and FAT in force. The two later failures differ: ZK_VERSION comes after
// the fields are taken but before clusterCount and the FAT are renewed, and ZK_NO_MEMORY leaves
// the new fields with no FAT. why may be null; otherwise it receives a text for a refused sector,
// or null.
ZKSTATUS FAT_VOLUME_INFO::ParseBootSector(const u8* b, const char** why) {
  const char* unused = nullptr;
  const char*& cause = why ? *why : unused;
  cause = nullptr;
  if (!b) return ZK_BAD_PARAMETER;
  u16 bps = Le16(b + 0x0B);
  u8 spc = b[0x0D];
  u16 reserved = Le16(b + 0x0E);
  u8 fats = b[0x10];
  u16 rootEnt = Le16(b + 0x11);
  u32 hidden = Le32(b + 0x1C);
  u16 spf16 = Le16(b + 0x16);

  u8 type;
  u32 total, spf, root = 0, serial, version = 0;
  u16 flags = 0, fsInfo = fsInfoSector, backup = backupBootSector;
  u32 mirroring = 1;
  u16 active = 0;
  // A 16-bit FAT size of 0 is what marks a FAT32 boot sector; the fields from 0x24 on then have a
  // different layout.
  if (spf16 == 0) {
    // Read as a little-endian 32-bit value, this also requires bytes 508 and 509 to be 0.
    if (Le32(b + 508) != 0xAA550000u) {
      cause = "it lacks the boot signature 55 AA";
      return ZK_BOOT_SECTOR;
    }
    type = FAT_TYPE_32;
    total = Le32(b + 0x20);
    spf = Le32(b + 0x24);
    flags = Le16(b + 0x28);
    // Bit 7 turns mirroring off, and only then do the low four bits name the FAT in use. Flags
    // 0x0081 give mirroring 0 and active FAT 1; with bit 7 clear the active FAT stays 0.
    if (flags & 0x80) {
      mirroring = 0;
      active = flags & 0x0F;
    }
    version = Le16(b + 0x2A);
    root = Le32(b + 0x2C);
    serial = Le32(b + 0x43);
    fsInfo = Le16(b + 0x30);
    backup = Le16(b + 0x32);
  } else {
    if (Le16(b + 510) != 0xAA55) {
      cause = "it lacks the boot signature 55 AA";
      return ZK_BOOT_SECTOR;
    }
    type = FAT_TYPE_16;   // FAT12 or FAT16 is decided by the cluster count below
    total = Le16(b + 0x13);
    // The 16-bit count is 0 when the size does not fit it, as with 65,536 sectors.
    if (total == 0) total = Le32(b + 0x20);
    spf = spf16;
    serial = Le32(b + 0x27);
  }

  // Values that would divide by zero, overlay the boot sector, underflow or
  // mis-address every sector: not a volume this code can work on.
  if (bps != FAT_SECTOR_BYTES || spc == 0 || reserved == 0 || fats == 0 || spf == 0) {
    DbgPrintf("FAT_VOLUME_INFO::ParseBootSector - invalid BPB (bps %u spc %u reserved %u fats %u spf %u)\n",
              bps, spc, reserved, fats, spf);
    cause = bps != FAT_SECTOR_BYTES ? "its bytes per sector are not 512"
            : spc == 0              ? "its sectors per cluster are 0"
            : reserved == 0         ? "its reserved sectors are 0"
            : fats == 0             ? "its number of FATs is 0"
                                    : "its sectors per FAT are 0";
    return ZK_BOOT_SECTOR;
  }
  if (active >= fats) {
    DbgPrintf("FAT_VOLUME_INFO::ParseBootSector - active FAT %u of %u\n", active, fats);
    cause = "its active FAT is not one of its FATs";
    return ZK_BOOT_SECTOR;
  }
  // Root entries are rounded up to whole sectors: 512 entries of 32 bytes fill 32. The sums are
  // 64-bit because the number of FATs times a 32-bit FAT size can pass 32 bits.
  u64 rootSectors = type == FAT_TYPE_32 ? 0 : (static_cast<u64>(rootEnt) * 32 + bps - 1) / bps;
  u64 firstData = reserved + static_cast<u64>(fats) * spf + rootSectors;
  if (firstData >= total) {
    DbgPrintf("FAT_VOLUME_INFO::ParseBootSector - total %u not beyond the data start %llu\n", total,
              static_cast<unsigned long long>(firstData));
    // FAT32 takes its size from the 32-bit count alone. mkfs.fat puts the size of
    // a FAT32 volume below 32 MiB into the 16-bit count and leaves the other 0.
    if (type == FAT_TYPE_32 && total == 0 && Le16(b + 0x13) != 0)
      cause = "it is FAT32 and its 32-bit sector count (byte 0x20) is 0; FAT32 does not read "
              "the 16-bit count (byte 0x13) that holds its size, as mkfs.fat writes it below 32 MiB";
    else
      cause = "its FATs and root directory leave no data area within its sector count";
    return ZK_BOOT_SECTOR;
  }
  // The test above keeps this subtraction from wrapping. With 65,536 sectors, 1 reserved, two FATs
  // of 64, 512 root entries and 4 sectors per cluster, data starts at sector 161 and 65,375 / 4
  // gives 16,343 clusters.
  u64 clusters = (total - firstData) / spc;
  if (type != FAT_TYPE_32 && clusters < FAT12_CLUSTER_LIMIT) type = FAT_TYPE_12;

  // Lower a total that claims more than the FAT can map.
  u64 fatBytes = static_cast<u64>(bps) * spf;
  // Entries the FAT has room for, at 1.5, 2 or 4 bytes each. The first two belong to no cluster,
  // hence the test for more than 2 and the subtraction below.
  u64 mappable = type == FAT_TYPE_12 ? fatBytes * 2 / 3 : type == FAT_TYPE_16 ? fatBytes / 2 : fatBytes / 4;
  if (mappable <= 2) {
    cause = "its FATs are too small to hold a cluster";
    return ZK_BOOT_SECTOR;
  }
  u64 largest = firstData + (mappable - 2) * spc;
  // If the FATs in the example above had only 32 sectors, data would start at 97 and 8,192 entries
  // would map 8,190 clusters, so the total would drop from 65,536 to 97 + 8,190 * 4 = 32,857.
  if (total > largest) total = static_cast<u32>(largest);

  // Every check before the record changes, so a refused sector leaves it as it was.
  u64 count = (total - firstData) / spc;
  // Only the cluster count is capped; totalSectors keeps its value, and the sectors beyond the
  // last cluster belong to none.
  if (type == FAT_TYPE_16 && count > kMaxClusters16) count = kMaxClusters16;
  if (type == FAT_TYPE_32 && count > kMaxClusters32) count = kMaxClusters32;
  // Happens when the data area is shorter than one cluster, such as 7 sectors at 8 per cluster.
  if (count == 0) {
    cause = "its data area holds no whole cluster";
    return ZK_BOOT_SECTOR;
  }
  // A FAT too small for the volume must not move it across the FAT12/FAT16 line:
  // no width would then describe it as the other tools read it.
  if (type != FAT_TYPE_32 && (count < FAT12_CLUSTER_LIMIT) != (type == FAT_TYPE_12)) {
    // For example, 5,000 clusters make the volume FAT16, but a FAT of 15 sectors maps just 3,838,
    // a count that would read as FAT12.
    DbgPrintf("FAT_VOLUME_INFO::ParseBootSector - FAT of %u sectors too small for %llu clusters\n", spf,
              static_cast<unsigned long long>(clusters));
    cause = "its FAT is too small for its clusters";
    return ZK_BOOT_SECTOR;
  }
  // A count of 100 allows root clusters 2 to 101. Other versions skip this test because they are
  // turned down with ZK_VERSION below.
  if (version == 0 && type == FAT_TYPE_32 && (root < 2 || root > count + 1)) {
    DbgPrintf("FAT_VOLUME_INFO::ParseBootSector - root cluster %u outside 2..%u\n", root,
              static_cast<u32>(count + 1));
    cause = "its FAT32 root directory cluster lies outside the data area";
    return ZK_BOOT_SECTOR;
  }

  bytesPerSector = bps;
  sectorsPerCluster = spc;
  fatCount = fats;
  rootEntries = rootEnt;
  firstFatSector = reserved;
  hiddenSectors = hidden;
  fatType = type;
  totalSectors = total;
  sectorsPerFat = spf;
  fat32ExtFlags = flags;
  fatMirroring = mirroring;
  activeFat = active;
  fat32Version = static_cast<u16>(version);
  rootCluster = root;
  serialNumber = serial;
  if (type == FAT_TYPE_32) {
    fsInfoSector = fsInfo;
    backupBootSector = backup;
  }
  if (version != 0) {
    cause = "its FAT32 version is not 0";
    return ZK_VERSION;
  }
  clusterCount = static_cast<u32>(count);

  ReleaseFat();
  // Entries are indexed by cluster number, so two more than the cluster count are needed. This
  // only creates the object; reading the FAT from disk is a separate step, which is why WalkRoot
  // asks IsLoaded.
  fat = new (std::nothrow) FAT_BLOCKS(type, clusterCount + 2);
  if (!fat || !fat->IsUsable()) {
    ReleaseFat();
    return ZK_NO_MEMORY;
  }
  return ZK_OK;
}

u32 FAT_VOLUME_INFO::RootDirSectors() const {
  // A FAT32 root is a cluster chain in the data area and takes no fixed sectors. The second test
  // covers a record that has not been filled yet.
  if (fatType == FAT_TYPE_32 || bytesPerSector == 0) return 0;
  return (static_cast<u32>(rootEntries) * 32 + bytesPerSector - 1) / bytesPerSector;
}

u32 FAT_VOLUME_INFO::FirstDataSect() const {
  // The 32-bit sum cannot overflow for a parsed boot sector, since ParseBootSector requires the
  // data start to lie below the 32-bit total.
  return firstFatSector + static_cast<u32>(fatCount) * sectorsPerFat + RootDirSectors();
}

u32 FAT_VOLUME_INFO::FirstRootSect() const {
  if (fatType != FAT_TYPE_32) return firstFatSector + static_cast<u32>(fatCount) * sectorsPerFat;
  u32 root = rootCluster;
  if (root < 2) {
    DbgPrintf("FirstRootSect: The FAT32 root cluster %d is invalid\n", root);
    // Besides giving a usable sector, this keeps the two functions from calling each other
    // forever, because ClusterToSector sends clusters below 2 back here.
    root = 2;
  }
  return ClusterToSector(root);
}

// Clusters 0 and 1 give the root's first sector, which suits ".." entries, where 0 stands for the
// root. With data at sector 161 and 4 sectors per cluster, cluster 5 starts at 161 + 4 * 3 = 173.
// There is no upper limit here, so callers check against MaxCluster first, as WalkRoot does.
u32 FAT_VOLUME_INFO::ClusterToSector(u32 cluster) const {
  if (cluster < 2) return FirstRootSect();
  return static_cast<u32>(FirstDataSect() + static_cast<u64>(sectorsPerCluster) * (cluster - 2));
}

// Gives 0 for the system area. Sectors after the last cluster yield a number above MaxCluster,
// which the caller has to test for. In the layout above, sector 175 gives 14 / 4 + 2 = 5.
u32 FAT_VOLUME_INFO::SectorToCluster(u32 sector) const {
  u32 first = FirstDataSect();
  if (sector < first || sectorsPerCluster == 0) return 0;
  return (sector - first) / sectorsPerCluster + 2;
}

// The first cluster that starts at or after the sector: 173 gives cluster 5, while 174 already
// lies inside it and gives 6.
u32 FAT_VOLUME_INFO::SectorToNextCluster(u32 sector) const {
  u32 first = FirstDataSect();
  if (sector < first || sectorsPerCluster == 0) return 0;
  u32 c = (sector - first) / sectorsPerCluster + 2;
  return (sector - first) % sectorsPerCluster ? c + 1 : c;
}

// Without a FAT the answer is 0, the same as for a free cluster, so a chain walk must treat 0 as a
// break and not as an end.
u32 FAT_VOLUME_INFO::GetNextCluster(u32 cluster) {
  ++nextLookups;
  return fat ? fat->GetNextCluster(cluster) : 0;
}

void FAT_VOLUME_INFO::SetNextCluster(u32 cluster, u32 value, bool chainHead) {
  if (fat) fat->SetNextCluster(cluster, value, chainHead);
}

u32 FAT_VOLUME_INFO::GetPrevCluster(u32 cluster) {
  ++prevLookups;
  return fat ? fat->GetPrevCluster(cluster) : 0;
}

ZKSTATUS FAT_VOLUME_INFO::GetChainLength(u32 start, u32* length) {
  // Cleared before the checks, so that the refusals below do not leave an old length behind.
  if (length) *length = 0;
  if (!fat) return ZK_BAD_PARAMETER;
  if (start < 2 || start > MaxCluster()) return ZK_INVALID_CLUSTER;
  return fat->GetChainLength(start, length);
}

u32 FAT_VOLUME_INFO::FindFreeCluster(u32 hint) {
  if (!fat) return 0;
  u32 c = fat->GetNextFreeCluster(hint < 2 ? 2 : hint);
  // The second search starts at cluster 2 to cover what lies below the hint: with hint 500 and
  // only cluster 40 free, it finds 40. A full volume gives 0 here, whereas FirstFreeCluster gives
  // FAT_NONE.
  if (c == FAT_NONE) c = fat->GetNextFreeCluster(2);
  return c == FAT_NONE ? 0 : c;
}

u32 FAT_VOLUME_INFO::FirstFreeCluster() { return fat ? fat->GetNextFreeCluster(2) : FAT_NONE; }

// The range includes both ends and is cut to the clusters that exist, so a caller may pass limits
// beyond the volume.
void FAT_VOLUME_INFO::ReserveClusters(u32 first, u32 last) {
  if (!fat) return;
  if (first < 2) first = 2;
  if (last > MaxCluster()) last = MaxCluster();
  fat->ReserveClusters(first, last);
}

void FAT_VOLUME_INFO::FreeReservedClusters(u32 first, u32 last) {
  if (!fat) return;
  if (first < 2) first = 2;
  if (last > MaxCluster()) last = MaxCluster();
  fat->FreeReservedClusters(first, last);
}

u32 FAT_VOLUME_INFO::CountUsedClusters(u32 first, u32 last) {
  return fat ? fat->CountUsedClusters(first, last) : 0;
}

u32 FAT_VOLUME_INFO::CountFreeClusters(u32 first, u32 last) {
  return fat ? fat->CountFreeClusters(first, last) : 0;
}

u32 FAT_VOLUME_INFO::GetUsedClusterCount() { return CountUsedClusters(2, MaxCluster()); }
u32 FAT_VOLUME_INFO::GetFreeClusterCount() { return CountFreeClusters(2, MaxCluster()); }

u32 FAT_VOLUME_INFO::CountBadClusters(u32 first, u32 last) {
  if (!fat) return 0;
  u32 count = 0;
  // Jumps from one bad cluster to the next instead of testing each entry; last is included.
  for (u32 c = fat->GetNextBadCluster(first); c != FAT_NONE && c <= last;
       c = fat->GetNextBadCluster(c + 1))
    ++count;
  return count;
}

u32 FAT_VOLUME_INFO::GetBadClusterCount() { return CountBadClusters(2, MaxCluster()); }

// Returns 0 for no usable backup: it must lie in the reserved area and be neither sector 0 nor the
// FSInfo sector. The FAT type is not looked at, so SetVolumeLabel tests for FAT32 before asking.
u32 FAT_VOLUME_INFO::BackupBootSector() const {
  const u32 b = backupBootSector;
  return b != 0 && b < firstFatSector && b != fsInfoSector ? b : 0;
}

// The copy keeps the same distance from the backup as FSInfo has from sector 0: backup 6 and
// FSInfo 1 give 7, provided that is still below the first FAT.
u32 FAT_VOLUME_INFO::FsInfoCopySector() const {
  const u32 b = BackupBootSector();
  const u32 copy = b + fsInfoSector;
  return b && fsInfoSector != 0 && copy < firstFatSector ? copy : 0;
}

// Judges the raw sector and changes no record. It is stricter than ParseBootSector in places: a
// total too large for the FAT is reported here but lowered there, and the volume must also fit its
// partition. The result names the first field at fault, or is null. The order matters, as the
// later steps divide by values checked earlier.
const char* FatGeometryFault(const u8* b, u64 partitionSectors) {
  if (!b) return "no boot sector";
  const u32 bps = Le16(b + 0x0B);
  const u32 spc = b[0x0D];
  const u32 reserved = Le16(b + 0x0E);
  const u32 fats = b[0x10];
  const u32 rootEnt = Le16(b + 0x11);
  const u32 spf16 = Le16(b + 0x16);
  const bool is32 = spf16 == 0;
  const u32 spf = is32 ? Le32(b + 0x24) : spf16;
  u32 total = is32 ? 0 : Le16(b + 0x13);
  if (total == 0) total = Le32(b + 0x20);
  // A power of two has a single bit set, so clearing the lowest one leaves 0: 64 & 63 is 0, but 96
  // & 95 is 64.
  auto powerOfTwo = [](u32 x) { return x != 0 && (x & (x - 1)) == 0; };
  if (!powerOfTwo(bps) || bps < FAT_SECTOR_BYTES || bps > 4096) return "bytes per sector";
  if (!powerOfTwo(spc) || spc > 128) return "sectors per cluster";
  if (reserved < 1) return "reserved sectors";
  if (fats < 1 || fats > 2) return "number of FATs";
  if (spf == 0) return "sectors per FAT";
  const u64 rootSectors = is32 ? 0 : (static_cast<u64>(rootEnt) * 32 + bps - 1) / bps;
  const u64 firstData = reserved + static_cast<u64>(fats) * spf + rootSectors;
  if (firstData >= total) return "data area beyond the volume's end";
  if (total > partitionSectors) return "volume larger than its partition";
  const u64 clusters = (total - firstData) / spc;
  const bool by12Count = !is32 && clusters < FAT12_CLUSTER_LIMIT;
  const u32 bits = is32 ? 32 : by12Count ? 12 : 16;
  // Nine sectors of FAT12 hold 512 * 9 * 8 / 12 = 3,072 entries, enough for 3,070 clusters.
  const u64 entries = static_cast<u64>(bps) * spf * 8 / bits;
  if (clusters + 2 > entries) return "FAT too small for the volume";
  // With 512-byte sectors the largest FAT12 has 4,086 entries in 6,129 bytes, or 12 sectors, while
  // the smallest FAT16 needs 16. A FAT size on the wrong side of that gap contradicts the cluster
  // count.
  if (!is32 && (spf <= 12) != by12Count) return "FAT size and cluster count name different FAT kinds";
  return nullptr;
}

// f must hold at least the first two entries: 3 bytes for FAT12, 4 for FAT16 and 8 for FAT32.
bool FatCopyStartsWell(u8 fatType, const u8* f) {
  if (!f) return false;
  u32 e0, e1, other;
  if (fatType == FAT_TYPE_12) {
    // Two FAT12 entries share three bytes: F8 FF FF gives 0xFF8 and 0xFFF.
    e0 = f[0] | ((f[1] & 0x0Fu) << 8);
    e1 = (f[1] >> 4) | (static_cast<u32>(f[2]) << 4);
    other = 0xF00;
  } else if (fatType == FAT_TYPE_16) {
    e0 = Le16(f);
    e1 = Le16(f + 2);
    other = 0xFF00;
  } else {
    e0 = Le32(f) & 0x0FFFFFFF;
    e1 = Le32(f + 4) & 0x0FFFFFFF;
    other = 0x0FFFFF00;
  }
  const u32 media = e0 & 0xFF;
  // Entry 0 normally carries the media byte with all higher bits set; 0xF1 to 0xF7 are not media
  // values. Entry 1 is not examined in this case.
  if ((media == 0xF0 || media >= 0xF8) && (e0 & other) == other) return true;
  return e0 < 8 && e1 >= 1 && e1 <= 0xFF;
}

// Decides from the counts alone, not from the FAT kind the volume has now. For 16,343 clusters in
// 65,536 sectors the result is 0x06 within reach and 0x0E beyond it; below 65,536 sectors it is
// 0x04 either way.
u8 FatPartitionTypeByte(u32 clusterCount, u32 totalSectors, bool withinReach, u8* kind) {
  u8 k = 1;   // FAT
  u8 type;
  u64 entries = static_cast<u64>(clusterCount) + 2;
  if (entries <= 4086)
    type = withinReach ? 0x01 : 0x0E;
  else if (totalSectors < 65536)
    type = 0x04;
  else if (entries <= 65527)
    type = withinReach ? 0x06 : 0x0E;
  else {
    // Taken above 65,525 clusters, the only case in which kind becomes 15.
    type = withinReach ? 0x0B : 0x0C;
    k = 15;   // FAT32
  }
  if (kind) *kind = k;
  return type;
}

void AddRoundedSizes(u32 size, u32* sizes) {
  if (!sizes) return;
  for (u32 i = 0; i < 8; ++i) {
    u64 unit = 1ull << i;
    // Adds the size rounded up to 1, 2, 4 and so on to 128 units. Size 5 adds 5, 6, 8, 8, 16, 32,
    // 64 and 128. These are running totals, so the caller clears the eight elements before the
    // first call.
    sizes[i] += static_cast<u32>((size + unit - 1) & ~(unit - 1));
  }
}

void AddSizeVectors(u32* dest, const u32* src, u32 count) {
  if (!dest || !src) return;
  for (u32 i = 0; i < count; ++i) dest[i] += src[i];
}

// Rounds down for values that are not powers of two: 8 and 12 both give 3, and 0 and 1 give 0.
u32 Log2OfClusterSize(u16 value) {
  u32 n = 0;
  while (value > 1) {
    value >>= 1;
    ++n;
  }
  return n;
}

// Tries cluster sizes in sectors, doubling each time, and returns the first whose largest possible
// volume reaches the partition's end. When none does, or pi is null, the result is the starting
// size, so it is no proof that the volume fits.
u32 MinFatClusterSize(PART_INFO* pi, u8 kind) {
  const bool fat32 = kind == 15;
  const u32 first = fat32 ? 8 : 4;
  u32 last = 64;
  if (!fat32 && g_EnginePreferences && g_EnginePreferences->Allow64KClusters()) last = 128;
  if (!pi) return first;
  const u64 end = static_cast<u64>(pi->StartSect) + pi->NumSects;
  for (u32 c = first; c <= last; c *= 2) {
    // The largest volume is the most clusters allowed plus two full FATs. For FAT16 at 4 sectors
    // per cluster that is 33 + 262,096 + 512 = 262,641 sectors, so a partition of 500,000 sectors
    // moves on to 8, which allows 524,737.
    u64 largest;
    if (fat32)
      // 64 sectors per cluster keeps the 2^32-byte limit of 32.
      largest = 1 + (c == 64 ? 33554432ull * 64 : 67108864ull * c) + 2ull * 524288;
    else
      largest = 33 + 65524ull * c + 2ull * 256;
    // Measured from the start of the disk, because the cylinder rounding below works on absolute
    // sectors.
    u64 reach = pi->StartSect + largest;
    // Rounding only moves the end outwards; beyond 32 bits it reaches anyway.
    if (reach <= 0xFFFFFFFFull)
      reach = RoundSectorToCylinder(pi->Disk, static_cast<u32>(reach), 1);
    if (reach >= end) return c;
  }
  return first;
}
