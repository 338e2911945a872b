// Check of "EA DATA. SF". The file is read cluster by cluster along its chain;
// every offset taken from the file is checked against the file before use, so a
// damaged file gives a 2024 finding and never a read outside its buffers.
#include "fs/fat/FatEaCheck.h"

#include <cstring>
#include <new>
#include <vector>

#include "engine/core/DbgMgr.h"
#include "engine/core/LeBytes.h"
#include "engine/core/Progress.h"
#include "engine/disk/LogIO.h"
#include "engine/disk/Memory.h"
#include "engine/fsbase/FsFactory.h"
#include "fs/fat/FatDirIo.h"
#include "fs/fat/FatFs.h"

namespace {

// Checks the OS/2 extended attribute file of a FAT volume from its header down to single attribute
// values. EA_FILE finds the file in the root, collects its cluster chain and serves bounded reads;
// it must be opened before the first read. FatCheckEas loads the header and handle table into
// EA_INDEX, checks their order, then turns each used handle into a cluster of the file and checks
// the record found there, passing each value to the recursive CheckValue. A status variable
// carries the first failure past the remaining steps to one common cleanup.
constexpr u32 kSector = 512;
// The directory form of the name, 11 bytes padded with spaces and without the dot: the base is EA
// DATA and one space, the extension is a space and SF.
constexpr char kEaName[] = "EA DATA  SF";

// One counter for every nesting of value checks.
u32 g_eaNesting = 0;

class NESTING {
 public:
  NESTING() { ++g_eaNesting; }
  ~NESTING() { --g_eaNesting; }
};

ZKSTATUS Corrupt(const char* line) {
  DbgLog(4, "%s", line);
  return ZK_EA_FILE_CORRUPT;
}

bool IsLengthPrefixed(u16 t) {
  return t == 0xFFEE || t == 0xFFF9 || t == 0xFFFA || t == 0xFFFB || t == 0xFFFD || t == 0xFFFE;
}

// The value at v, which may use the bytes up to end; *r is the size budget the
// format gives, *used what the value took in bytes.
ZKSTATUS CheckValue(const u8* v, const u8* end, u32* r, u32* used) {
  *used = 0;
  if (!v || !r || *r == 0) return ZK_BAD_POINTER;
  NESTING nest;
  // Only type 0xFFDF nests, at 4 bytes a level, so a value of 65535 bytes could ask for over 16000
  // levels without this bound on the stack.
  if (g_eaNesting > FATEA_MAX_NESTING) return Corrupt("EA Recursion level exceeded\r\n");
  if (end - v < 2) return Corrupt("EA Attribute size exceeded\r\n");
  const u16 type = Le16(v);
  // Elements of this list are stepped over in place and must be length-prefixed; another type
  // below 0x8000 ends the list early without an error, since its size is unknown.
  if (type == 0xFFDE) {
    if (*r < 6 || end - v < 6) return Corrupt("EA Attribute size exceeded\r\n");
    *r -= 6;
    const u16 count = Le16(v + 4);
    const u8* p = v + 6;
    for (u32 k = 0; k < count; ++k) {
      if (end - p < 2) return Corrupt("EA MVST Attribute size exceeded\r\n");
      const u16 t = Le16(p);
      if (IsLengthPrefixed(t)) {
        if (end - p < 4) return Corrupt("EA MVST Attribute size exceeded\r\n");
        const u32 length = Le16(p + 2);
        // Budget and bytes are separate limits: an element with length 10 takes 12 from the budget
        // but 14 bytes from the buffer, so the test against end is what keeps the read inside.
        if (*r < length + 2 || static_cast<u64>(end - p) < 4ull + length)
          return Corrupt("EA MVST Attribute size exceeded\r\n");
        *r -= length + 2;
        p += 4 + length;
      } else if (t & 0x8000) {
        return Corrupt("EA Contains invalid EA type\r\n");
      } else {
        break;
      }
    }
    *used = static_cast<u32>(p - v);
    return ZK_OK;
  }
  if (type == 0xFFDF) {
    if (*r < 4 || end - v < 4) return Corrupt("EA Attribute size exceeded\r\n");
    *r -= 4;
    const u16 count = Le16(v + 2);
    const u8* p = v + 4;
    for (u32 k = 0; k < count; ++k) {
      // The values follow one another; the size budget is shared by all of them.
      u32 took = 0;
      if (*r == 0) return Corrupt("EA Attribute size exceeded\r\n");
      ZKSTATUS rc = CheckValue(p, end, r, &took);
      if (rc != ZK_OK) return rc;
      if (took == 0) break;   // a type of unknown length: nothing more to step over
      p += took;
    }
    *used = static_cast<u32>(p - v);
    return ZK_OK;
  }
  if (IsLengthPrefixed(type)) {
    if (end - v < 4) return Corrupt("EA MVST Attribute size exceeded\r\n");
    const u32 length = Le16(v + 2);
    if (*r < length + 2 || static_cast<u64>(end - v) < 4ull + length)
      return Corrupt("EA MVST Attribute size exceeded\r\n");
    *r -= length + 2;
    *used = 4 + length;
    return ZK_OK;
  }
  // An unknown type is accepted with zero bytes used, as its length cannot be told; from 0x8000 up
  // it is also logged.
  if (type & 0x8000) DbgLog(4, "EA Contains invalid EA type\r\n");
  return ZK_OK;
}

// "EA DATA. SF" of one volume: its cluster chain and size.
class EA_FILE {
 public:
  explicit EA_FILE(FAT_FILESYSTEM* fs) : fs(fs), v(fs->volumeInfo) {
    clusterBytes = static_cast<u32>(v->bytesPerSector) * v->sectorsPerCluster;
  }
  ~EA_FILE() { (void)zkFreeMemory(&cluster); }  // a free only logs a bad pointer

  // 0, 504 when the root holds no such file, or a status.
  ZKSTATUS Open() {
    if (clusterBytes == 0 || clusterBytes % kSector) return ZK_BAD_PARAMETER;
    if (zkGetMemory(clusterBytes, &cluster) != ZK_OK || !cluster) return ZK_NO_MEMORY;
    u8 entry[32];
    bool found = false;
    ZKSTATUS rc = FindInRoot(entry, &found);
    if (rc != ZK_OK) return rc;
    if (!found) return ZK_FILE_NOT_FOUND;
    size = Le32(entry + 28);
    u32 c = GetEntryStartCluster(entry, v->fatType);
    const u32 last = v->clusterCount + 1;
    // Valid clusters run from 2 to clusterCount + 1. The length bound ends a chain that loops back
    // on itself.
    while (c >= 2 && c <= last && chain.size() <= v->clusterCount) {
      chain.push_back(c);
      const u32 next = v->fat->GetNextCluster(c);
      if (next == 0 || next >= FAT_BAD_CLUSTER_SET) break;
      c = next;
    }
    // An entry size of 10000 over a chain of two 2048-byte clusters is cut to 4096, so the checks
    // against size also keep reads within the chain.
    const u64 held = static_cast<u64>(chain.size()) * clusterBytes;
    if (held < size) size = static_cast<u32>(held);
    return ZK_OK;
  }

  // len bytes from offset; 2024 when the file does not hold them.
  ZKSTATUS Read(u64 offset, u8* dest, u32 len) {
    if (offset + len > size) return ZK_EA_FILE_CORRUPT;
    // With 2048-byte clusters, 100 bytes from offset 2000 are copied as 48 from the first cluster
    // and 52 from the next.
    while (len) {
      const u64 index = offset / clusterBytes;
      const u32 within = static_cast<u32>(offset % clusterBytes);
      ZKSTATUS rc = LoadCluster(static_cast<u32>(index));
      if (rc != ZK_OK) return rc;
      u32 n = clusterBytes - within;
      if (n > len) n = len;
      std::memcpy(dest, cluster + within, n);
      dest += n;
      offset += n;
      len -= n;
    }
    return ZK_OK;
  }

  u32 size = 0;
  u32 clusterBytes;

 private:
  ZKSTATUS LoadCluster(u32 index) {
    if (index == loaded) return ZK_OK;
    if (index >= chain.size()) return ZK_EA_FILE_CORRUPT;
    const u32 spc = clusterBytes / kSector;
    ZKSTATUS rc = zkLogRead(static_cast<u32>(fs->handle), v->ClusterToSector(chain[index]), cluster, spc);
    // A failed read may leave the buffer half filled, so no cluster counts as loaded afterwards.
    loaded = rc == ZK_OK ? index : 0xFFFFFFFFu;
    return rc;
  }

  bool Matches(const u8* e) {
    if (e[0] == 0 || e[0] == 0xE5) return false;
    if ((e[11] & 0x0F) == 0x0F || (e[11] & (FAT_ATTR_LABEL | FAT_ATTR_DIRECTORY))) return false;
    return std::memcmp(e, kEaName, 11) == 0;
  }

  // Scans the root; stops at the end mark.
  ZKSTATUS FindInRoot(u8* out, bool* found) {
    *found = false;
    u8 sector[kSector];
    // FAT12 and FAT16 keep the root in a fixed run of sectors, FAT32 in a cluster chain. No match
    // leaves found false with an OK status, which Open turns into its own not-found code.
    if (v->fatType != FAT_TYPE_32) {
      const u32 first = v->FirstRootSect();
      const u32 count = v->RootDirSectors();
      for (u32 s = 0; s < count; ++s) {
        ZKSTATUS rc = zkLogRead(static_cast<u32>(fs->handle), first + s, sector, 1);
        if (rc != ZK_OK) return rc;
        for (u32 k = 0; k < kSector; k += 32) {
          if (sector[k] == 0) return ZK_OK;
          if (Matches(sector + k)) {
            std::memcpy(out, sector + k, 32);
            *found = true;
            return ZK_OK;
          }
        }
      }
      return ZK_OK;
    }
    const u32 last = v->clusterCount + 1;
    u32 c = v->rootCluster;
    const u32 spc = clusterBytes / kSector;
    for (u32 links = 0; c >= 2 && c <= last && links <= v->clusterCount; ++links) {
      for (u32 s = 0; s < spc; ++s) {
        ZKSTATUS rc = zkLogRead(static_cast<u32>(fs->handle), v->ClusterToSector(c) + s, sector, 1);
        if (rc != ZK_OK) return rc;
        for (u32 k = 0; k < kSector; k += 32) {
          if (sector[k] == 0) return ZK_OK;
          if (Matches(sector + k)) {
            std::memcpy(out, sector + k, 32);
            *found = true;
            return ZK_OK;
          }
        }
      }
      const u32 next = v->fat->GetNextCluster(c);
      if (next == 0 || next >= FAT_BAD_CLUSTER_SET) break;
      c = next;
    }
    return ZK_OK;
  }

  FAT_FILESYSTEM* fs;
  FAT_VOLUME_INFO* v;
  std::vector<u32> chain;
  u8* cluster = nullptr;
  u32 loaded = 0xFFFFFFFFu;
};

// The header and handle table of the file, with the handle-to-cluster mapping.
struct EA_INDEX {
  u8 header[kSector];
  std::vector<u16> table;   // one value per handle
  u32 handles = 0;

  u16 Base(u32 group) const { return Le16(header + 32 + group * 2); }

  // 0, 2017 beyond the table (a handle equal to its size included), 2018 without an EA.
  ZKSTATUS HandleToCluster(u32 h, u32* cluster) const {
    if (!cluster) return ZK_BAD_PARAMETER;
    if (h >= handles || h / FATEA_HANDLES_PER_PAGE >= FATEA_GROUP_BASES) return ZK_EA_RANGE;
    const u16 value = table[h];
    // Table values are relative to the base of their group: value 3 with base 10 is cluster 13,
    // counted from the start of the file and not of the volume.
    const u16 base = Base(h / FATEA_HANDLES_PER_PAGE);
    if (value == FATEA_NO_HANDLE || base == FATEA_NO_HANDLE) return ZK_NO_EA;
    *cluster = static_cast<u32>(value) + base;
    return ZK_OK;
  }
};

}  // namespace

// The incoming remaining count sets both the size budget and the end of the readable bytes, and it
// is lowered as the value is consumed.
ZKSTATUS FatCheckEaValue(const u8* v, u32* remaining) {
  if (!v || !remaining || *remaining == 0) return ZK_BAD_POINTER;
  u32 used = 0;
  return CheckValue(v, v + *remaining, remaining, &used);
}

ZKSTATUS FatCheckEas(FAT_FILESYSTEM* fs) {
  if (!fs || !fs->volumeInfo || !fs->volumeInfo->fat) return ZK_BAD_PARAMETER;
  FAT_VOLUME_INFO* v = fs->volumeInfo;
  EA_FILE file(fs);
  ZKSTATUS rc = file.Open();
  if (rc == ZK_FILE_NOT_FOUND) return ZK_OK;
  if (rc != ZK_OK) return rc;

  EA_INDEX* index = new (std::nothrow) EA_INDEX();
  Progress* progress = new (std::nothrow) Progress();
  u8* record = nullptr;
  if (!index || !progress || zkGetMemory(FATEA_RECORD_BUFFER, &record) != ZK_OK || !record) {
    delete index;
    delete progress;
    (void)zkFreeMemory(&record);
    return ZK_NO_MEMORY;
  }

  const u32 cb = file.clusterBytes;
  if (file.size < kSector) rc = Corrupt("EA Signature invalid\r\n");
  if (rc == ZK_OK) rc = file.Read(0, index->header, kSector);
  // The base of group 0 also gives the number of clusters that header and table fill.
  const u16 firstBase = rc == ZK_OK ? index->Base(0) : 0;
  // Pages of 256 table bytes. A first base of 1 with four 512-byte sectors per cluster gives (4 -
  // 1) * 512 / 256 = 6 pages, room for 768 two-byte table values.
  u64 pages = 0;
  if (rc == ZK_OK && (index->header[0] != 'E' || index->header[1] != 'D'))
    rc = Corrupt("EA Signature invalid\r\n");
  // Zero would make the subtractions below wrap around, so it is refused first.
  if (rc == ZK_OK && firstBase == 0) rc = Corrupt("Invalid EA header (no handle table)\r\n");
  if (rc == ZK_OK) {
    // Computed wide: a 16-bit product could wrap a huge header area into a small one.
    pages = (static_cast<u64>(firstBase) * v->sectorsPerCluster - 1) * v->bytesPerSector / 256;
    if (pages > FATEA_MAX_PAGES) rc = Corrupt("Too many pages allocated in the EA file\r\n");
  }
  for (u32 g = 1; rc == ZK_OK && g < FATEA_GROUP_BASES; ++g)
    if (index->Base(g) < index->Base(g - 1)) rc = Corrupt("Invalid EA header (values decreased)\r\n");

  if (rc == ZK_OK) {
    const u64 tableBytes = static_cast<u64>(firstBase) * cb - kSector;
    u64 handles = tableBytes / 2;
    if (handles > pages * FATEA_HANDLES_PER_PAGE) handles = pages * FATEA_HANDLES_PER_PAGE;
    index->handles = static_cast<u32>(handles);
    index->table.assign(index->handles, FATEA_NO_HANDLE);
    std::vector<u8> raw(static_cast<size_t>(index->handles) * 2);
    if (!raw.empty()) rc = file.Read(kSector, raw.data(), static_cast<u32>(raw.size()));
    // Only the line: rc already holds the code.
    if (rc == ZK_EA_FILE_CORRUPT) (void)Corrupt("EA handle table outside the EA file\r\n");
    for (u32 h = 0; rc == ZK_OK && h < index->handles; ++h) index->table[h] = Le16(&raw[h * 2]);
  }
  for (u32 p = 0; rc == ZK_OK && p < pages; ++p) {
    const u32 first = p * FATEA_HANDLES_PER_PAGE;
    if (first >= index->handles) break;
    const u16 head = index->table[first];
    if (head != FATEA_NO_HANDLE && head != 0) {
      rc = Corrupt("Invalid EA page (first entry is not 0xFFFF)\r\n");
      break;
    }
    // The order starts anew on each page, and unused handles neither break nor set it.
    u32 lastValue = 0;
    bool haveLast = false;
    for (u32 k = 1; k < FATEA_HANDLES_PER_PAGE && first + k < index->handles; ++k) {
      const u16 val = index->table[first + k];
      if (val == FATEA_NO_HANDLE) continue;
      if (haveLast && val < lastValue) {
        rc = Corrupt("Invalid EA page (values decreased)\r\n");
        break;
      }
      lastValue = val;
      haveLast = true;
    }
  }

  // Allocation of each handle in use: up to the next one in use, the last one up
  // to the end value of the header.
  std::vector<u32> nextLocation;
  if (rc == ZK_OK) {
    nextLocation.assign(index->handles, Le16(index->header + 510));
    u32 following = Le16(index->header + 510);
    // Walks backwards so that each handle sees the next used one before its own cluster replaces
    // it. Handles at clusters 5 and 7 with an end value of 10 get 7 and 10, thus 2 and 3 clusters.
    for (u32 h = index->handles; h-- > 0;) {
      nextLocation[h] = following;
      u32 c = 0;
      if (index->HandleToCluster(h, &c) == ZK_OK) following = c;
    }
  }

  for (u32 h = 0; rc == ZK_OK; ++h) {
    u32 c = 0;
    ZKSTATUS hr = index->HandleToCluster(h, &c);
    if (hr == ZK_NO_EA) continue;
    if (hr != ZK_OK) break;   // past the table: the walk is complete
    const u64 at = static_cast<u64>(c) * cb;
    if (at + 30 > file.size) {
      rc = Corrupt("EA record outside the EA file\r\n");
      break;
    }
    // The first 30 bytes hold the list size at offset 26, which has to be checked before the rest
    // can be read into the fixed buffer.
    rc = file.Read(at, record, 30);
    if (rc != ZK_OK) break;
    const u32 listSize = Le32(record + 26);
    if (26ull + listSize > FATEA_RECORD_BUFFER) {
      rc = Corrupt("EA record larger than 64 KB\r\n");
      break;
    }
    if (at + 26 + listSize > file.size) {
      rc = Corrupt("EA record outside the EA file\r\n");
      break;
    }
    // The list size counts its own 4 bytes, already read: with 54, another 50 bytes follow and the
    // record ends at 80.
    if (listSize > 4) rc = file.Read(at + 30, record + 30, listSize - 4);
    if (rc != ZK_OK) break;
    if (record[0] != 'E' || record[1] != 'A') {
      rc = Corrupt("EAFATHEAD Signature invalid\r\n");
      break;
    }
    // Rounded up with the 26 bytes ahead of the list: 2030 + 26 bytes take two clusters of 2048.
    const u32 need = (listSize + 26 + cb - 1) / cb;
    const u32 alloc = nextLocation[h] >= c ? nextLocation[h] - c : 0;
    if (alloc < need) {
      rc = Corrupt("EA Allocation too small for contained EA\r\n");
      break;
    }
    // A list size below 4 puts end right at the first attribute, so the loop is skipped and the
    // record counts as empty.
    const u8* end = record + 26 + (listSize < 4 ? 4 : listSize);
    const u8* p = record + 30;
    u64 total = 4;
    while (rc == ZK_OK && p < end) {
      if (end - p < 4) {
        rc = Corrupt("EA Size field too small\r\n");
        break;
      }
      const u8 flags = p[0];
      const u32 nameLength = p[1];
      const u32 valueLength = Le16(p + 2);
      if (flags != 0 && flags != 0x80) {
        rc = Corrupt("EA Stored externally\r\n");
        break;
      }
      // Each attribute takes a 4-byte head, the name and its closing byte, then the value. A name
      // of 4 and a value of 10 bring the total from 4 to 23.
      total += nameLength + valueLength + 4 + 1;
      if (total > listSize || static_cast<u64>(end - p) < 5ull + nameLength + valueLength) {
        rc = Corrupt("EA Size field too small\r\n");
        break;
      }
      u32 r = valueLength;
      rc = FatCheckEaValue(p + 5 + nameLength, &r);
      p += 5 + nameLength + valueLength;
    }
    if (rc == ZK_OK) rc = progress->SetPosition(h + 1, index->handles);
  }

  // Called after a failure too, but its status counts only when no earlier one does.
  ZKSTATUS done = progress->Done();
  if (rc == ZK_OK) rc = done;
  delete progress;
  delete index;
  (void)zkFreeMemory(&record);
  return rc;
}

// Opens the partition in shared mode and closes it on every path once it is open.
ZKSTATUS zkCheckEaFile(PART_INFO* pi) {
  if (!pi) return ZK_BAD_PARAMETER;
  FILESYSTEM_BASE* base = nullptr;
  ZKSTATUS rc = OpenFileSystem(pi, &base, FS_MODE_SHARED, 0, nullptr);
  if (rc != ZK_OK) return rc;
  FAT_FILESYSTEM* fs = dynamic_cast<FAT_FILESYSTEM*>(base);
  if (!fs) rc = ZK_BAD_PARAMETER;
  if (rc == ZK_OK) rc = fs->Init();
  if (rc == ZK_OK) rc = FatCheckEas(fs);
  CloseFileSystem(&base);
  return rc;
}
