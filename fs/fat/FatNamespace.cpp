// Finding entries by path and changing the directory tree of a FAT volume.
#include "fs/fat/FatNamespace.h"

#include <cstring>
#include <new>
#include <string>
#include <unordered_set>

#include "engine/core/CodePage.h"
#include "engine/core/DateTime.h"
#include "engine/core/DbgMgr.h"
#include "engine/disk/LogIO.h"
#include "fs/fat/FatDirBlock.h"
#include "fs/fat/FatDirIo.h"
#include "fs/fat/FatEntryName.h"
#include "fs/fat/FatFs.h"
#include "fs/fat/FatName.h"
#include "fs/fat/FatNameIndex.h"
#include "fs/fat/FatNamespaceWalk.h"
#include "fs/fat/FatOpenFile.h"

namespace fatfs {

namespace {

// ToWide passes twice this count to the converter as the byte size, so stack buffers of this many
// u16 and the limit given to the conversion have to stay in step.
constexpr u32 kPathChars = 1024;   // UTF-16 places of a converted path

// Turns a name in the API code page into UTF-16. The output is made an empty string first, so a
// null text leaves a terminated buffer along with the false result.
bool ToWide(const char* text, u16* out, u32 places) {
  out[0] = 0;
  if (!text) return false;
  ConvertName(CP_KIND_UTF16, out, CpGetApiKind(), text, places * 2);
  return true;
}

u16 WideUpper(u16 c) { return NameWideUpper(c); }

// Equality is tested before the end, so a string that is a prefix of the other fails where its
// zero meets a character, and true comes only when both end at the same place.
bool WideEqualNoCase(const u16* a, const u16* b) {
  for (;; ++a, ++b) {
    if (WideUpper(*a) != WideUpper(*b)) return false;
    if (*a == 0) return true;
  }
}

u8 OemUpper(u8 c) { return NameOemUpper(c); }

// Both names are the padded 11-byte form without a dot or a terminator, so the length is fixed and
// padding blanks take part in the comparison.
bool Equal11NoCase(const u8* a, const u8* b) {
  for (u32 i = 0; i < 11; ++i)
    if (OemUpper(a[i]) != OemUpper(b[i])) return false;
  return true;
}

// Copies the component that starts at p (up to '\' or the end) into out.
const u16* TakeComponent(const u16* p, u16* out, u32 places, bool* tooLong) {
  u32 n = 0;
  *tooLong = false;
  while (*p && *p != '\\') {
    // One place stays free for the terminator: with 4 places, 3 characters are kept. The walk
    // still runs to the separator when the name is too long, so the returned pointer marks the
    // component's true end.
    if (n + 1 < places)
      out[n++] = *p;
    else
      *tooLong = true;
    ++p;
  }
  out[n] = 0;
  return p;
}

// name11 must supply 11 bytes, blanks included, because the copy takes them without looking for a
// terminator. A cluster of 0 is the value that stands for the root in a ".." entry.
void FillDotEntry(u8* e, const char* name11, u32 cluster, u8 fatType, u16 date, u16 time) {
  std::memset(e, 0, 32);
  std::memcpy(e, name11, 11);
  e[11] = FAT_ATTR_DIRECTORY;
  PutU16(e + 22, time);
  PutU16(e + 24, date);
  SetEntryStartCluster(e, cluster, fatType);
}

// Frees a chain in memory, bounded by the cluster count.
void FreeChain(FAT_VOLUME_INFO* v, u32 c) {
  // The successor is read before the link is cleared, as clearing it loses the rest of the chain.
  // A chain that loops back meets a link already set to 0 and ends there, since 0 is no data
  // cluster. Only the FAT in memory changes; the caller flushes it.
  for (u32 steps = 0; IsDataCluster(v, c) && steps <= v->clusterCount; ++steps) {
    u32 next = v->GetNextCluster(c);
    v->SetNextCluster(c, 0);
    c = next;
  }
}

}  // namespace

// ---- Directory sectors ----

ZKSTATUS ReadDirSectors(FAT_FILESYSTEM* fs, u8* buffer, u32 first, u32 count) {
  if (!fs || !buffer) return ZK_BAD_PARAMETER;
  if (count == 0) return ZK_OK;
  // With the in-memory tree attached the disk is not read at all: a sector the tree does not hold
  // is an error, not a reason to fall back to the handle. Sectors copied before the miss stay in
  // buffer.
  if (fs->dirTree) {
    for (u32 i = 0; i < count; ++i) {
      BLOCK_DESCRIPTOR* d = nullptr;
      if (fs->dirTree->FindBlock(first + i, &d) != ZK_OK || !d) return ZK_BLOCK_NOT_FOUND;
      if (fs->dirTree->GetBlockData(first + i, buffer + i * FAT_SECTOR_BYTES, FAT_SECTOR_BYTES) !=
          ZK_OK)
        return ZK_BLOCK_NOT_FOUND;
    }
    return ZK_OK;
  }
  if (fs->handle < 0) return ZK_BAD_PARAMETER;
  return zkLogRead(static_cast<u32>(fs->handle), first, buffer, count);
}

// Differs from ReadDirSectors only in the disk call used when no tree is attached; the tree path
// is the same.
ZKSTATUS ReadDirSectorsAhead(FAT_FILESYSTEM* fs, u8* buffer, u32 first, u32 count) {
  if (!fs || !buffer) return ZK_BAD_PARAMETER;
  if (fs->dirTree) return ReadDirSectors(fs, buffer, first, count);
  if (fs->handle < 0) return ZK_BAD_PARAMETER;
  return zkLogReadNoOverride(static_cast<u32>(fs->handle), first, buffer, count);
}

// Directory changes made here keep the name index right: a good disk write is passed on to
// NoteDirWrite, while a failed one or a write into the tree drops the index. Code that writes
// directory sectors by another way has to take care of the index itself.
ZKSTATUS WriteDirSectors(FAT_FILESYSTEM* fs, const u8* buffer, u32 first, u32 count) {
  if (!fs || !buffer) return ZK_BAD_PARAMETER;
  if (count == 0) return ZK_OK;
  if (fs->dirTree) {
    DropNameIndex(fs);
    // Every sector must be held before any changes, so a miss changes nothing.
    for (u32 i = 0; i < count; ++i) {
      BLOCK_DESCRIPTOR* d = nullptr;
      if (fs->dirTree->FindBlock(first + i, &d) != ZK_OK || !d) return ZK_BLOCK_NOT_FOUND;
    }
    for (u32 i = 0; i < count; ++i) {
      // A held block is replaced by deleting it and adding it again with the new bytes. The loop
      // before this one has shown that the sectors are present, so a failure here comes from the
      // tree's own calls.
      ZKSTATUS rc = fs->dirTree->DeleteBlock(first + i);
      if (rc == ZK_OK) rc = fs->dirTree->AddDirBlock(first + i, buffer + i * FAT_SECTOR_BYTES, 0);
      if (rc != ZK_OK) return rc;
    }
    fs->dirTree->FreeStartClustList();
    return ZK_OK;
  }
  if (fs->handle < 0) return ZK_BAD_PARAMETER;
  ZKSTATUS rc = zkLogWrite(static_cast<u32>(fs->handle), first, buffer, count);
  if (rc == ZK_OK)
    NoteDirWrite(fs, buffer, first, count);
  else
    DropNameIndex(fs);   // what reached the disk is not known
  return rc;
}

// ---- Directory helpers ----

u32 DirectoryOf(FAT_FILESYSTEM* fs, u32 startCluster) {
  // Gives the value that directory entries store for a parent: the root becomes 0 even where it
  // has a start cluster of its own. WalkToLast does the reverse when it follows such an entry.
  FAT_VOLUME_INFO* v = fs ? fs->volumeInfo : nullptr;
  if (!v) return startCluster;
  return startCluster == RootDirectory(v) ? 0 : startCluster;
}

// Turns an entry's place into its index from the start of the directory, which the calls that read
// or write runs of entries work with. With 16 entries to a sector and 4 sectors to a cluster,
// entry 3 of sector 2 in the second cluster is 1 * 64 + 2 * 16 + 3 = 99. All ones means the
// cluster is not in the chain, and callers must test for it before they subtract.
u32 GetEntryIndex(FAT_FILESYSTEM* fs, u32 directory, u32 cluster, u32 sectorIndex,
                  u32 entryIndex) {
  FAT_VOLUME_INFO* v = fs ? fs->volumeInfo : nullptr;
  if (!v) return 0xFFFFFFFF;
  if (IsFixedRoot(v, directory)) return sectorIndex * DIR_ENTRIES_PER_BLOCK + entryIndex;
  const u32 perCluster = v->sectorsPerCluster * DIR_ENTRIES_PER_BLOCK;
  u32 c = directory == 0 ? v->rootCluster : directory;
  FAT_CHAIN_GUARD passed;
  // Two bounds end the walk on a damaged chain: the count of steps, and the guard, which refuses a
  // cluster it has already passed.
  for (u32 k = 0; IsDataCluster(v, c) && k <= v->clusterCount && passed.Visit(c); ++k) {
    if (c == cluster) return k * perCluster + sectorIndex * DIR_ENTRIES_PER_BLOCK + entryIndex;
    c = v->GetNextCluster(c);
  }
  return 0xFFFFFFFF;
}

// Entries first .. first + count - 1, sector by sector; write: read, patch, write.
static ZKSTATUS DirEntriesIo(FAT_FILESYSTEM* fs, u32 directory, u32 first, u32 count, u8* data,
                             bool write) {
  if (!fs || !fs->volumeInfo || !data) return ZK_BAD_PARAMETER;
  const ZKSTATUS broken = write ? ZK_IMAGE_NOT_VALID /* broken chain while writing */ : ZK_POSITION;
  FAT_DIR_CURSOR cur(fs, directory);
  // Whole sectors before the first entry are passed over without being read; offset applies only
  // to the first sector used. With 16 entries to a sector, first 30 and count 5 skip one sector,
  // take 2 entries from place 14, then 3 from the start of the next sector.
  u32 skipSectors = first / DIR_ENTRIES_PER_BLOCK;
  u32 offset = first % DIR_ENTRIES_PER_BLOCK;
  u32 done = 0;
  u8 sector[FAT_SECTOR_BYTES];
  u32 s = 0;
  while (done < count) {
    if (!cur.Next(&s)) return broken;   // the chain ended or broke before the last entry
    if (skipSectors) {
      --skipSectors;
      continue;
    }
    u32 take = DIR_ENTRIES_PER_BLOCK - offset;
    if (take > count - done) take = count - done;
    ZKSTATUS rc = ReadDirSectors(fs, sector, s, 1);
    if (rc != ZK_OK) return rc;
    // The sector was read first so that the neighbours of the patched entries go back unchanged.
    // Sectors are written one at a time, so when a later one fails the earlier ones keep their new
    // entries.
    if (write) {
      std::memcpy(sector + offset * 32, data + done * 32, take * 32);
      rc = WriteDirSectors(fs, sector, s, 1);
      if (rc != ZK_OK) return rc;
    } else {
      std::memcpy(data + done * 32, sector + offset * 32, take * 32);
    }
    done += take;
    offset = 0;
  }
  return ZK_OK;
}

ZKSTATUS ReadDirEntries(FAT_FILESYSTEM* fs, u32 directory, u32 first, u32 count, u8* dest) {
  return DirEntriesIo(fs, directory, first, count, dest, false);
}

ZKSTATUS WriteDirEntries(FAT_FILESYSTEM* fs, u32 directory, u32 first, u32 count,
                         const u8* entries) {
  // The write path only copies out of this memory, so the caller's entries are not changed
  // although const is cast away.
  return DirEntriesIo(fs, directory, first, count, const_cast<u8*>(entries), true);
}

ZKSTATUS FindContiguousFreeEntries(FAT_FILESYSTEM* fs, u32 directory, u32 count,
                                   u32* outIndex) {
  return FindContiguousFreeEntries(fs, directory, count, nullptr, outIndex, 0);
}

// Finds count free entries in a row, first fit, and lengthens the directory when there is no such
// run. The entries are not reserved: the caller has to write them before anything else searches
// the same directory. outCluster may be null, outIndex may not.
ZKSTATUS FindContiguousFreeEntries(FAT_FILESYSTEM* fs, u32 directory, u32 count,
                                   u32* outCluster, u32* outIndex, u32 hint) {
  if (!fs || !fs->volumeInfo || !outIndex || count == 0) return ZK_BAD_PARAMETER;
  FAT_VOLUME_INFO* v = fs->volumeInfo;
  FAT_DIR_CURSOR cur(fs, directory);
  u8 sector[FAT_SECTOR_BYTES];
  u32 index = 0, runStart = 0, runLength = 0, s = 0, runCluster = 0;
  FREE_RUN_SCAN known;
  const bool indexed = IndexedFreeRun(fs, directory, count, &known);
  if (indexed) {
    if (known.found) {
      if (outCluster) *outCluster = known.runCluster;
      *outIndex = known.runStart;
      return ZK_OK;
    }
    // The index found no run that is long enough, but it knows the free entries at the directory's
    // end and the total of slots. These stand in for what the scan below would have left in the
    // same variables.
    index = known.slots;
    runStart = known.runStart;
    runLength = known.runLength;
    runCluster = known.runCluster;
  }
  // Runs only when the index could not answer. index and runLength carry over from sector to
  // sector, so a run may cross sector and cluster borders.
  while (!indexed && cur.Next(&s)) {
    ZKSTATUS rc = ReadDirSectors(fs, sector, s, 1);
    if (rc != ZK_OK) return rc;
    for (u32 i = 0; i < DIR_ENTRIES_PER_BLOCK; ++i, ++index) {
      const u8 b = sector[i * 32];
      // An end mark counts as free in the same way as a deleted entry, and the scan does not stop
      // at it: the zeroed entries behind it make up the free run at the directory's end.
      if (b == 0 || b == FAT_DELETED_MARK) {
        if (runLength == 0) {
          runStart = index;
          runCluster = cur.fixed ? 0 : cur.cluster;
        }
        if (++runLength == count) {
          if (outCluster) *outCluster = runCluster;
          *outIndex = runStart;
          return ZK_OK;
        }
      } else {
        runLength = 0;
      }
    }
  }
  // A scan that ended on an error must not be taken for a full directory, or a new cluster would
  // be linked to a chain that was not read to its end. The fixed root has no chain and cannot
  // grow.
  if (cur.status != ZK_OK) return cur.status;
  if (cur.fixed) return ZK_ROOT_FULL;
  // Grow the directory: zeroed clusters first, then the links, then the FAT on disk.
  const u32 perCluster = v->sectorsPerCluster * DIR_ENTRIES_PER_BLOCK;
  // The free run at the old end counts towards the need, and the rest is rounded up to whole
  // clusters. With 16 entries to a cluster, count 20 and a run of 4, (20 - 4 + 15) / 16 gives 1
  // cluster. runLength is below count here, so at least one is added.
  const u32 add = (count - runLength + perCluster - 1) / perCluster;
  u32 last = indexed ? known.lastCluster : cur.cluster;
  u8* zero = new (std::nothrow) u8[static_cast<size_t>(v->sectorsPerCluster) * FAT_SECTOR_BYTES];
  if (!zero) return ZK_NO_MEMORY;
  std::memset(zero, 0, static_cast<size_t>(v->sectorsPerCluster) * FAT_SECTOR_BYTES);
  ZKSTATUS rc = ZK_OK;
  u32 firstAdded = 0;
  for (u32 k = 0; k < add && rc == ZK_OK; ++k) {
    // The caller's hint for the first new cluster, else the directory's own end.
    u32 c = v->FindFreeCluster(k == 0 && IsDataCluster(v, hint) ? hint : last);
    if (!IsDataCluster(v, c)) {
      DbgPrintf("FAT_FILESYSTEM::FindContiguousFreeEntries: Unexpected ERR_NO_DISK_SPACE\r\n");
      rc = ZK_LIMITS;
      break;
    }
    // The cluster is cleared before it is linked, since old data in it would otherwise be read as
    // directory entries.
    const u32 first = v->ClusterToSector(c);
    if (fs->dirTree) {
      rc = fs->dirTree->AddEmptyBlocks(first, v->sectorsPerCluster);
    } else {
      rc = fs->handle < 0 ? ZK_BAD_PARAMETER
                          : zkLogWrite(static_cast<u32>(fs->handle), first, zero, v->sectorsPerCluster);
    }
    if (rc != ZK_OK) break;
    // The new cluster gets its end mark before the old end points to it, so the chain in memory is
    // terminated at each step. The mark also takes the cluster out of the free ones before the
    // next search.
    v->SetNextCluster(c, FAT_END_MARK);
    v->SetNextCluster(last, c);
    if (k == 0) firstAdded = c;
    last = c;
  }
  delete[] zero;
  // The flush runs after a failure too, because clusters linked before it stay in the directory;
  // the first error still decides the result.
  ZKSTATUS flush = fs->FlushFat();
  if (rc != ZK_OK) return rc;
  if (flush != ZK_OK) return flush;
  // A run that began in the old tail goes on into the new clusters and keeps its start. Without
  // one, the run begins at the first added cluster, whose first entry has the index equal to the
  // old number of slots.
  if (outCluster) *outCluster = runLength ? runCluster : firstAdded;
  *outIndex = runLength ? runStart : index;
  return ZK_OK;
}

// Counts the long-name pieces that belong to the file's short entry; 0 means there are none or
// that the set is not whole. The pieces are checked against the name in file->entry, so call this
// before that name is changed or marked deleted.
u32 GetLfnEntryCount(FAT_FILESYSTEM* fs, FAT_OPEN_FILE* file) {
  if (!fs || !file) return 0;
  u32 index = GetEntryIndex(fs, file->directory, file->entryCluster,
                            static_cast<u32>(file->sectorIndex), static_cast<u32>(file->entryIndex));
  if (index == 0 || index == 0xFFFFFFFF) return 0;
  // Pieces stand before the short entry, and a directory that starts fewer than LFN_MAX_ORDINAL
  // entries earlier has no room for a full set. The smaller read keeps index - before from going
  // below 0.
  const u32 before = index < LFN_MAX_ORDINAL ? index : LFN_MAX_ORDINAL;
  u8 pieces[LFN_MAX_ORDINAL * 32];
  if (ReadDirEntries(fs, file->directory, index - before, before, pieces) != ZK_OK) return 0;
  const u8 sum = LfnChecksum(file->entry);
  for (u32 k = 1; k <= before; ++k) {
    // Goes backwards from the short entry: piece 1 stands directly before it, piece 2 before that.
    // A piece counts only with the long-name attribute, the checksum of this short name and the
    // ordinal its place calls for; the piece that carries LFN_LAST_PIECE ends the set and its
    // ordinal is the count.
    const u8* e = pieces + (before - k) * 32;
    if (e[11] != FAT_ATTR_LONG_NAME || e[0] == FAT_DELETED_MARK || e[13] != sum ||
        (e[0] & LFN_ORDINAL_MASK) != k)
      return 0;
    if (e[0] & LFN_LAST_PIECE) return k;
  }
  return 0;
}

// ---- Lookups ----

ZKSTATUS wLookupName(FAT_FILESYSTEM* fs, const u16* name, u8* buffer, u32 mask, u32 directory,
                     FAT_DIR_PLACE* place) {
  if (!fs || !fs->volumeInfo || !name || !buffer || !place) return ZK_BAD_PARAMETER;
  u16 wanted[LFN_NAME_BUFFER];
  bool tooLong = false;
  // A label is taken whole, as a '\' is no separator in it; other names end at the first '\'. This
  // lets WalkToLast pass the rest of a path without cutting it up.
  if (mask & FAT_ATTR_LABEL) {
    u32 n = 0;
    while (name[n] && n + 1 < LFN_NAME_BUFFER) {
      wanted[n] = name[n];
      ++n;
    }
    tooLong = name[n] != 0;
    wanted[n] = 0;
  } else {
    TakeComponent(name, wanted, LFN_NAME_BUFFER, &tooLong);
  }
  // A name longer than the buffer cannot equal a stored one, and comparing its cut form could find
  // the wrong entry.
  if (tooLong || wanted[0] == 0) return ZK_FILE_NOT_FOUND;
  char oem[LFN_NAME_BUFFER * 2];
  CpConvertString(CP_KIND_DOS, oem, CP_KIND_UTF16, wanted, sizeof oem);
  u8 form[11];
  // A name that is no valid short name is compared with long names only, since its 11-byte form
  // would be meaningless; the index calls get a null form for the same reason.
  const bool shortCompare = IsValidShortName(oem, (mask & FAT_ATTR_LABEL) != 0);
  if (shortCompare) MakeDirEntryName(oem, form, mask);

  // Three sources are asked in turn: the listing last read, the index, and the scan of the
  // directory. The first two return false when they cannot answer, which is different from
  // answering that the name does not exist. A change to the matching rules below has to be made in
  // them as well.
  ZKSTATUS indexed = ZK_OK;
  if (ListedLookup(fs, directory, wanted, shortCompare ? form : nullptr, mask, buffer, place, &indexed))
    return indexed;
  if (IndexedLookup(fs, directory, wanted, shortCompare ? form : nullptr, mask, buffer, place,
                    &indexed))
    return indexed;
  bool found = false;
  ZKSTATUS rc = ForEachShortEntry(
      fs, directory, buffer, true,
      [&](const u8* e, u32, u32 i, const FAT_DIR_CURSOR& cur, bool hasLong, const u16* longName) {
        // The entry must have every bit of mask, so a directory mask passes over plain files. A
        // mask of 0 accepts files and directories but not labels, whose 11 bytes could look like a
        // file name.
        if ((e[11] & mask) != mask) return false;
        if (mask == 0 && (e[11] & FAT_ATTR_LABEL)) return false;
        bool match = shortCompare && Equal11NoCase(e, form);
        if (!match && hasLong) match = WideEqualNoCase(longName, wanted);
        if (!match) return false;
        place->directory = directory;
        place->cluster = cur.fixed ? 0 : cur.cluster;
        place->sectorIndex = cur.sectorIndex;
        place->entryIndex = i;
        found = true;
        return true;
      });
  if (rc != ZK_OK) return rc;
  return found ? ZK_OK : ZK_FILE_NOT_FOUND;
}

ZKSTATUS LookupName(FAT_FILESYSTEM* fs, const char* name, u8* buffer, u32 mask, u32 directory,
                    FAT_DIR_PLACE* place) {
  if (!name) return ZK_BAD_PARAMETER;
  u16 wide[kPathChars];
  ToWide(name, wide, kPathChars);
  return wLookupName(fs, wide, buffer, mask, directory, place);
}

// Walks the directories of a path; *dir: the directory of its last component. When
// avoid is a cluster, a directory on the way with that start cluster gives 505.
static ZKSTATUS WalkToLast(FAT_FILESYSTEM* fs, const u16* path, u8* buffer, u32 mask,
                           FAT_DIR_PLACE* place, u32 avoid, bool stopBeforeLast, u32* lastDir) {
  FAT_VOLUME_INFO* v = fs->volumeInfo;
  // The caller has taken the drive off: a first name that ends in ":" is a name.
  const u16* p = path;
  u32 d = RootDirectory(v);
  // Labels are sought in the root, and the whole text is the name.
  if (mask & FAT_ATTR_LABEL) {
    if (lastDir) *lastDir = d;
    if (stopBeforeLast) return ZK_OK;
    return wLookupName(fs, p, buffer, mask, d, place);
  }
  if (avoid && d == avoid) return ZK_BAD_ENTRY_NAME;
  // The parents of the last name as the previous walk found them, when they are the
  // same text and no directory was written since.
  const u16* const start = p;
  // With avoid set the shortcut is not taken, because it would pass over the parents that have to
  // be compared with avoid.
  if (!avoid) {
    size_t n = 0;
    while (start[n]) ++n;
    if (n > 0 && start[n - 1] == '\\') --n;   // a final "\" still names the last
    size_t sep = n;
    while (sep > 0 && start[sep - 1] != '\\') --sep;
    u32 known = 0;
    // For "\a\b\c" sep is 5 and the remembered text is the first 4 characters, "\a\b"; p is put on
    // the '\' before "c", so the loop handles only the last name. A name directly in the root
    // leaves sep at 0 or 1 and needs no shortcut.
    if (sep > 1 && KnownWalkParent(fs, start, sep - 1, &known)) {
      d = known;
      p = start + sep - 1;
    }
  }
  // The bound on depth ends a walk whose directories lead back to each other.
  for (u32 depth = 0; depth <= v->clusterCount + 1; ++depth) {
    if (*p == '\\') ++p;
    const u16* end = p;
    while (*end && *end != '\\') ++end;
    // A final '\' does not start another component: in "a\b\" the last one is "b". An empty
    // component, as in "a\\b" or an empty path, ends in not found.
    bool last = *end == 0 || end[1] == 0;
    if (end == p) return ZK_FILE_NOT_FOUND;
    // The length leaves out the '\' before the last name, so the text kept is the one the shortcut
    // above asks for. It is noted before the last name is looked up, as the parent is right even
    // when that name does not exist.
    if (last && !avoid && p > start + 1) NoteWalkParent(fs, start, static_cast<size_t>(p - start) - 1, d);
    if (last && stopBeforeLast) {
      if (lastDir) *lastDir = d;
      return ZK_OK;
    }
    // Names on the way must be directories. The last one takes the caller's mask, and a '\' after
    // it asks for a directory as well.
    const u32 m = last ? (mask | (*end ? FAT_ATTR_DIRECTORY : 0)) : FAT_ATTR_DIRECTORY;
    ZKSTATUS rc = wLookupName(fs, p, buffer, m, d, place);
    if (rc != ZK_OK) return rc;
    if (last) {
      if (lastDir) *lastDir = d;
      return ZK_OK;
    }
    const u8* e = buffer + place->entryIndex * 32;
    u32 next = GetEntryStartCluster(e, v->fatType);
    if (next == 0) next = RootDirectory(v);   // ".." of a directory in the root
    else if (!IsDataCluster(v, next)) return ZK_FILE_NOT_FOUND;
    if (avoid && next == avoid) return ZK_BAD_ENTRY_NAME;
    d = next;
    p = end;
  }
  return ZK_FILE_NOT_FOUND;
}

ZKSTATUS wLookupPath(FAT_FILESYSTEM* fs, const u16* path, u8* buffer, u32 mask,
                     FAT_DIR_PLACE* place) {
  if (!fs || !fs->volumeInfo || !path || !buffer || !place) return ZK_BAD_PARAMETER;
  return WalkToLast(fs, path, buffer, mask, place, 0, false, nullptr);
}

ZKSTATUS LookupPath(FAT_FILESYSTEM* fs, const char* path, u8* buffer, u32 mask,
                    FAT_DIR_PLACE* place) {
  if (!path) return ZK_BAD_PARAMETER;
  u16 wide[kPathChars];
  ToWide(path, wide, kPathChars);
  return wLookupPath(fs, wide, buffer, mask, place);
}

// ---- Short names ----

ZKSTATUS wGetBasisNameFromLFN(FAT_FILESYSTEM* fs, const u16* longName, char* shortName,
                              u32 directory, bool* lossy, bool* caseDiffers) {
  if (!fs || !fs->volumeInfo || !longName || !shortName) return ZK_BAD_PARAMETER;
  char basis[SHORT_NAME_DOTTED + 8] = {};
  bool cd = false, ls = false;
  ZKSTATUS rc = wBuildBasisName(longName, basis, &cd, &ls);
  if (rc != ZK_OK) return rc;
  if (lossy) *lossy = ls;
  if (caseDiffers) *caseDiffers = cd;
  if (!ls) {
    std::strcpy(shortName, basis);
    return ZK_OK;
  }
  // The directory's names from the index, else one scan that collects every name a
  // basis could meet, so the numeric-tail search stays linear in the directory.
  const FAT_DIR_NAMES* names = IndexedBasisKeys(fs, directory);
  std::unordered_set<std::string> taken;
  u8 sector[FAT_SECTOR_BYTES];
  if (!names) rc = ForEachShortEntry(
      fs, directory, sector, true,
      [&](const u8* e, u32, u32, const FAT_DIR_CURSOR&, bool hasLong, const u16* wide) {
        if (e[11] & FAT_ATTR_LABEL) return false;
        std::string k(11, ' ');
        for (u32 j = 0; j < 11; ++j) k[j] = static_cast<char>(OemUpper(e[j]));
        taken.insert(k);
        // A long name that is also a valid short name blocks that short form, because a lookup
        // matches either name and would otherwise find two entries for the same text.
        if (hasLong) {
          char oem[LFN_NAME_BUFFER * 2];
          CpConvertString(CP_KIND_DOS, oem, CP_KIND_UTF16, wide, sizeof oem);
          if (IsValidShortName(oem, false)) {
            u8 form[11];
            MakeDirEntryName(oem, form, 0);
            for (u32 j = 0; j < 11; ++j) k[j] = static_cast<char>(OemUpper(form[j]));
            taken.insert(k);
          }
        }
        return false;
      });
  if (rc != ZK_OK) return rc;
  for (;;) {
    u8 form[11];
    MakeDirEntryName(basis, form, 0);
    std::string k(11, ' ');
    for (u32 j = 0; j < 11; ++j) k[j] = static_cast<char>(OemUpper(form[j]));
    // Both sources hold keys in upper case, so the candidate is folded in the same way before it
    // is asked for. Each miss moves the numeric tail on by one, and the search fails when the tail
    // cannot go further.
    if (names ? !BasisKeyTaken(names, k) : !taken.count(k)) {
      std::strcpy(shortName, basis);
      return ZK_OK;
    }
    if (!IncrementNumericTail(basis)) {
      DbgPrintf("FAT_FILESYSTEM::wGetBasisNameFromLFN: Cannot create non-conflicting basis for LFN.\n");
      return ZK_FILE_CREATE_FAILED;
    }
  }
}

ZKSTATUS GetShortName(FAT_FILESYSTEM* fs, const char* path, char* out14) {
  if (!fs || !path || !out14) return ZK_BAD_PARAMETER;
  FAT_OPEN_FILE* f = nullptr;
  ZKSTATUS rc = OpenFile(fs, path, &f, 0);
  if (rc != ZK_OK) return rc;
  char oem[SHORT_NAME_DOTTED + 1];
  MakeDottedName(f->entry, oem);
  CpConvertString(CpGetApiKind(), out14, CP_KIND_DOS, oem, SHORT_NAME_DOTTED + 1);
  delete f;
  return ZK_OK;
}

// Gives a file another short name and keeps its long one. The short entry is rewritten first, then
// the long-name pieces are tied to it again through their checksum.
ZKSTATUS wSetSFNForLFN(FAT_FILESYSTEM* fs, const u16* path, const u16* shortName) {
  if (!fs || !path || !shortName) return ZK_BAD_PARAMETER;
  FAT_OPEN_FILE* f = nullptr;
  ZKSTATUS rc = wOpenFile(fs, path, &f, 0);
  if (rc != ZK_OK) return rc;
  char oem[64];
  CpConvertString(CP_KIND_DOS, oem, CP_KIND_UTF16, shortName, sizeof oem);
  u8 form[11];
  MakeDirEntryName(oem, form, 0);
  u8 sector[FAT_SECTOR_BYTES];
  FAT_DIR_PLACE place{};
  rc = wLookupName(fs, shortName, sector, 0, f->directory, &place);
  if (rc == ZK_OK) {
    rc = ZK_FILE_EXISTS;
  } else if (rc == ZK_FILE_NOT_FOUND) {
    rc = ZK_OK;
    if (std::memcmp(form, f->entry, 11) != 0) {
      // The pieces have to be counted while the entry still has its old name, since they carry
      // that name's checksum; after the copy below none would match.
      const u32 n = GetLfnEntryCount(fs, f);
      std::memcpy(f->entry, form, 11);
      rc = f->WriteEntry();
      if (rc == ZK_OK && n) {
        u32 index = GetEntryIndex(fs, f->directory, f->entryCluster,
                                  static_cast<u32>(f->sectorIndex), static_cast<u32>(f->entryIndex));
        // This test comes before index - n is formed: a smaller index would wrap to a huge value,
        // and all ones means the entry was not found in the chain.
        if (index < n || index == 0xFFFFFFFF) {
          DbgPrintf("FAT_FILESYSTEM::wSetSFNForLFN: Unexpected error.  The LFN entry count could not fit in directory.\n");
          rc = ZK_BAD_PARAMETER;
        } else {
          u8 pieces[LFN_MAX_ORDINAL * 32];
          rc = ReadDirEntries(fs, f->directory, index - n, n, pieces);
          // Byte 13 of each piece holds the checksum of the short name. With the old value left in
          // place, GetLfnEntryCount would return 0 and the long name would no longer belong to the
          // file.
          const u8 sum = LfnChecksum(form);
          for (u32 i = 0; rc == ZK_OK && i < n; ++i) pieces[i * 32 + 13] = sum;
          if (rc == ZK_OK) rc = WriteDirEntries(fs, f->directory, index - n, n, pieces);
        }
      }
    }
  }
  delete f;
  return rc;
}

ZKSTATUS SetSFNForLFN(FAT_FILESYSTEM* fs, const char* path, const char* shortName) {
  if (!path || !shortName) return ZK_BAD_PARAMETER;
  u16 a[kPathChars], b[kPathChars];
  ToWide(path, a, kPathChars);
  ToWide(shortName, b, kPathChars);
  return wSetSFNForLFN(fs, a, b);
}

// ---- Tree changes ----

void InsertClusterAfter(FAT_FILESYSTEM* fs, u32 a, u32 b) {
  FAT_VOLUME_INFO* v = fs ? fs->volumeInfo : nullptr;
  if (!v) return;
  // b takes over a's successor before a is pointed at b, so a -> x becomes a -> b -> x. In the
  // other order b would point to itself. When a was the last cluster, b receives its end mark.
  v->SetNextCluster(b, v->GetNextCluster(a));
  v->SetNextCluster(a, b);
}

// Takes a free cluster, looking from a onwards as the hint, and links it behind a. The cluster's
// contents are not cleared and the FAT is not flushed; both are left to the caller. a is passed by
// value, so added may point to the same variable.
ZKSTATUS ExtendChainAfter(FAT_FILESYSTEM* fs, u32 a, u32* added) {
  FAT_VOLUME_INFO* v = fs ? fs->volumeInfo : nullptr;
  if (!v) return ZK_BAD_PARAMETER;
  u32 c = v->FindFreeCluster(a);
  if (!IsDataCluster(v, c)) return ZK_LIMITS;
  InsertClusterAfter(fs, a, c);
  if (added) *added = c;
  return ZK_OK;
}

// The directory a new entry for path goes into (the root for a name without '\').
static ZKSTATUS ParentOf(FAT_FILESYSTEM* fs, const u16* path, u32 attributes, u32 avoid,
                         u32* parent) {
  u8 sector[FAT_SECTOR_BYTES];
  FAT_DIR_PLACE place{};
  // The walk stops before the last name, so that name need not exist; a missing directory on the
  // way still gives not found.
  return WalkToLast(fs, path, sector, attributes & FAT_ATTR_LABEL, &place, avoid, true, parent);
}

// Creates a file, directory or label: the name is checked to be new, the entries are built in
// memory, room is found, a directory gets its first cluster, and the entries are written last.
ZKSTATUS wCreateFile(FAT_FILESYSTEM* fs, const u16* path, u8 attributes) {
  if (!path) return ZK_BAD_POINTER;
  if (!fs || !fs->volumeInfo) return ZK_BAD_PARAMETER;
  FAT_VOLUME_INFO* v = fs->volumeInfo;
  const bool label = (attributes & FAT_ATTR_LABEL) != 0;
  u8 sector[FAT_SECTOR_BYTES];
  FAT_DIR_PLACE place{};
  // Files and directories share one set of names, so a new name is looked up with mask 0 and meets
  // either kind. Not found may also mean that a parent is missing; ParentOf then returns that
  // status.
  ZKSTATUS rc = wLookupPath(fs, path, sector, label ? attributes : 0, &place);
  if (rc == ZK_OK) return ZK_FILE_EXISTS;
  if (rc != ZK_FILE_NOT_FOUND) return rc;
  u32 parent = RootDirectory(v);
  rc = ParentOf(fs, path, attributes, 0, &parent);
  if (rc != ZK_OK) return rc;

  // The name (the caller has taken the drive off): not for a label, after the last '\'.
  const u16* name = path;
  u16 own[LFN_NAME_BUFFER];
  if (!label) {
    const u16* slash = WideStrRChr(name, '\\');
    if (slash) {
      if (slash[1] == 0) {
        // "dir\" names the directory itself: take the component before it.
        const u16* start = slash;
        while (start > name && start[-1] != '\\') --start;
        // For "\a\dir\" the final '\' is at 6 and start moves back to 3, so n is 3 and "dir" is
        // copied with a terminator of its own.
        u32 n = static_cast<u32>(slash - start);
        if (n >= LFN_NAME_BUFFER) return ZK_FILE_CREATE_FAILED;
        std::memcpy(own, start, n * sizeof(u16));
        own[n] = 0;
        name = own;
      } else {
        name = slash + 1;
      }
    }
  }
  char shortName[SHORT_NAME_DOTTED + 8] = {};
  u8* lfnEntries = nullptr;
  u32 lfnCount = 0;
  if (label) {
    char oem[LFN_NAME_BUFFER * 2];
    CpConvertString(CP_KIND_DOS, oem, CP_KIND_UTF16, name, sizeof oem);
    if (!IsValidShortName(oem, true) || std::strlen(oem) > 13) return ZK_FILE_CREATE_FAILED;
    std::strcpy(shortName, oem);
  } else {
    if (WideStrLen(name) > LFN_MAX_CHARS || !wIsValidLongName(name)) return ZK_FILE_CREATE_FAILED;
    bool lossy = false, caseDiffers = false;
    rc = wGetBasisNameFromLFN(fs, name, shortName, parent, &lossy, &caseDiffers);
    if (rc != ZK_OK) return rc;
    // Pieces are written also when only the case differs, as the short entry alone would not bring
    // back the name as it was given.
    if (lossy || caseDiffers) {
      rc = BuildLfnEntries(name, shortName, &lfnEntries, &lfnCount);
      if (rc != ZK_OK) return rc;
    }
  }
  const u32 total = lfnCount + 1;
  u8* run = new (std::nothrow) u8[total * 32];
  if (!run) {
    delete[] lfnEntries;
    return ZK_NO_MEMORY;
  }
  std::memset(run, 0, total * 32);
  if (lfnCount) std::memcpy(run, lfnEntries, lfnCount * 32);
  delete[] lfnEntries;
  // The short entry follows its pieces directly, which is the order GetLfnEntryCount relies on. A
  // name that needs no pieces gives a run of this one entry.
  u8* e = run + lfnCount * 32;
  MakeDirEntryName(shortName, e, label ? FAT_ATTR_LABEL : 0);
  e[11] = attributes;
  StampWriteTime(e);
  const u16 time = GetU16(e + 22), date = GetU16(e + 24);   // the dot entries' too

  u32 index = 0;
  // Room in the parent is found before the new directory takes its own cluster, since growing the
  // parent may take clusters too.
  rc = FindContiguousFreeEntries(fs, parent, total, &index);
  if (rc != ZK_OK) {
    delete[] run;
    return rc;
  }
  u32 own_cluster = 0;
  if (attributes & FAT_ATTR_DIRECTORY) {
    own_cluster = v->FindFreeCluster(0);
    if (!IsDataCluster(v, own_cluster)) {
      delete[] run;
      return ZK_LIMITS;
    }
    v->SetNextCluster(own_cluster, FAT_END_MARK, true);
    SetEntryStartCluster(e, own_cluster, v->fatType);
    // The new directory's own cluster goes to the disk before the FAT and the entry.
    const u32 spc = v->sectorsPerCluster;
    u8* cluster = new (std::nothrow) u8[static_cast<size_t>(spc) * FAT_SECTOR_BYTES];
    if (!cluster) rc = ZK_NO_MEMORY;
    if (rc == ZK_OK) {
      std::memset(cluster, 0, static_cast<size_t>(spc) * FAT_SECTOR_BYTES);
      FillDotEntry(cluster, ".          ", own_cluster, v->fatType, date, time);
      // ".." gets 0 when the parent is the root, through DirectoryOf, and the parent's start
      // cluster otherwise.
      FillDotEntry(cluster + 32, "..         ", DirectoryOf(fs, parent), v->fatType, date, time);
      const u32 first = v->ClusterToSector(own_cluster);
      if (fs->dirTree) {
        // WriteDirSectors refuses sectors that the tree does not hold, so the new cluster's blocks
        // must be added first.
        rc = fs->dirTree->AddEmptyBlocks(first, spc);
        if (rc == ZK_OK) rc = WriteDirSectors(fs, cluster, first, spc);
      } else {
        rc = WriteDirSectors(fs, cluster, first, spc);
      }
    }
    delete[] cluster;
    if (rc == ZK_OK) rc = fs->FlushFat();
    if (rc != ZK_OK) {
      v->SetNextCluster(own_cluster, 0);
      delete[] run;
      return rc;
    }
  }
  // The entry is written after the cluster and the FAT, so a stop before this point leaves an
  // unused cluster at worst, not an entry that leads to an unprepared one.
  rc = WriteDirEntries(fs, parent, index, total, run);
  delete[] run;
  if (rc != ZK_OK) {
    // own_cluster is 0 for anything but a directory, so only a cluster taken in this call is given
    // back.
    if (own_cluster) v->SetNextCluster(own_cluster, 0);
    (void)fs->FlushFat();  // already failing: the first status stands
    return rc;
  }
  return fs->FlushFat();
}

ZKSTATUS CreateFile(FAT_FILESYSTEM* fs, const char* path, u8 attributes) {
  if (!path) return ZK_BAD_POINTER;
  u16 wide[kPathChars];
  ToWide(path, wide, kPathChars);
  return wCreateFile(fs, wide, attributes);
}

// Marks the long-name pieces as deleted and then the short entry. The pieces are found through the
// short name's checksum, so byte 0 of the entry may be overwritten only after they are counted.
// The cluster chain is left alone, which lets wRename use this for a file whose data lives on.
ZKSTATUS RemoveEntry(FAT_FILESYSTEM* fs, FAT_OPEN_FILE* file) {
  if (!fs || !file) return ZK_BAD_PARAMETER;
  const u32 n = GetLfnEntryCount(fs, file);
  if (n) {
    const u32 index = GetEntryIndex(fs, file->directory, file->entryCluster,
                                    static_cast<u32>(file->sectorIndex),
                                    static_cast<u32>(file->entryIndex));
    u8 pieces[LFN_MAX_ORDINAL * 32];
    ZKSTATUS rc = ReadDirEntries(fs, file->directory, index - n, n, pieces);
    if (rc != ZK_OK) return rc;
    for (u32 i = 0; i < n; ++i) pieces[i * 32] = FAT_DELETED_MARK;
    rc = WriteDirEntries(fs, file->directory, index - n, n, pieces);
    if (rc != ZK_OK) return rc;
  }
  file->entry[0] = FAT_DELETED_MARK;
  return file->WriteEntry();
}

ZKSTATUS wDeleteFile(FAT_FILESYSTEM* fs, const u16* path, u32 mask) {
  if (!fs || !fs->volumeInfo || !path) return ZK_BAD_PARAMETER;
  FAT_OPEN_FILE* f = nullptr;
  ZKSTATUS rc = wOpenFile(fs, path, &f, mask);
  if (rc != ZK_OK) return rc;
  // Kept now because f is deleted before the chain is freed.
  const u32 start = f->StartCluster();
  rc = RemoveEntry(fs, f);
  delete f;
  // The chain is freed only after the entry is gone; if the entry could not be removed, its
  // clusters must stay taken.
  if (rc != ZK_OK) return rc;
  // An entry that starts at the root's own cluster on such a volume must not take the root
  // directory's chain with it. A start of 0 frees nothing, as FreeChain stops at once.
  if (start != fs->volumeInfo->rootCluster || fs->volumeInfo->fatType != 3)
    FreeChain(fs->volumeInfo, start);
  return fs->FlushFat();
}

ZKSTATUS DeleteFile(FAT_FILESYSTEM* fs, const char* path, u32 mask) {
  if (!path) return ZK_BAD_PARAMETER;
  u16 wide[kPathChars];
  ToWide(path, wide, kPathChars);
  return wDeleteFile(fs, wide, mask);
}

// Renames or moves by creating a new entry, giving it the old one's start cluster, size and times,
// and then removing the old entry. The data is not copied. An existing target makes wCreateFile
// fail before the old entry is touched.
ZKSTATUS wRename(FAT_FILESYSTEM* fs, const u16* oldPath, const u16* newPath, u32 mask) {
  if (!fs || !fs->volumeInfo || !oldPath || !newPath) return ZK_BAD_PARAMETER;
  FAT_VOLUME_INFO* v = fs->volumeInfo;
  FAT_OPEN_FILE* oldFile = nullptr;
  ZKSTATUS rc = wOpenFile(fs, oldPath, &oldFile, mask);
  if (rc != ZK_OK) return rc;
  const u8 attributes = oldFile->entry[11];
  const bool isDir = (attributes & FAT_ATTR_DIRECTORY) != 0;
  const u32 oldStart = oldFile->StartCluster();
  u32 newParent = RootDirectory(v);
  // A directory cannot move into itself or below itself.
  rc = ParentOf(fs, newPath, attributes, isDir && IsDataCluster(v, oldStart) ? oldStart : 0,
                &newParent);
  if (rc == ZK_OK) rc = wCreateFile(fs, newPath, attributes);
  FAT_OPEN_FILE* newFile = nullptr;
  if (rc == ZK_OK) rc = wOpenFile(fs, newPath, &newFile, attributes & (FAT_ATTR_DIRECTORY | FAT_ATTR_LABEL));
  if (rc != ZK_OK) {
    delete oldFile;
    return rc;
  }
  // For a directory wCreateFile has just made a cluster with dot entries. The new entry is about
  // to take the old start cluster, so this one is remembered to be freed.
  const u32 createdCluster = newFile->StartCluster();
  // Times, start cluster and size come along; name, attributes and the case bits of
  // byte 12 stay those of the new entry.
  std::memcpy(newFile->entry + 13, oldFile->entry + 13, 19);
  rc = newFile->WriteEntry();
  // The spare cluster is freed only after the entry on disk has stopped pointing to it, and not
  // when it is the cluster the directory keeps.
  if (rc == ZK_OK && isDir && IsDataCluster(v, createdCluster) && createdCluster != oldStart) {
    v->SetNextCluster(createdCluster, 0);
    rc = fs->FlushFat();
  }
  // The old entry goes last, when the new one already leads to the data. RemoveEntry frees no
  // clusters, so the chain passes to the new entry whole.
  if (rc == ZK_OK) rc = RemoveEntry(fs, oldFile);
  if (rc == ZK_OK && isDir && IsDataCluster(v, oldStart)) {
    u8 sector[FAT_SECTOR_BYTES];
    const u32 first = v->ClusterToSector(oldStart);
    rc = ReadDirSectors(fs, sector, first, 1);
    // The moved directory still names its old parent. The second entry is changed only if it
    // really is "..", so that another entry standing there is not overwritten.
    if (rc == ZK_OK && std::memcmp(sector + 32, "..         ", 11) == 0) {
      SetEntryStartCluster(sector + 32, DirectoryOf(fs, newParent), v->fatType);
      rc = WriteDirSectors(fs, sector, first, 1);
    }
  }
  delete newFile;
  delete oldFile;
  return rc;
}

ZKSTATUS Rename(FAT_FILESYSTEM* fs, const char* oldPath, const char* newPath, u32 mask) {
  if (!oldPath || !newPath) return ZK_BAD_PARAMETER;
  u16 a[kPathChars], b[kPathChars];
  ToWide(oldPath, a, kPathChars);
  ToWide(newPath, b, kPathChars);
  return wRename(fs, a, b, mask);
}

// Creates the destination with the source's attributes, copies the data cluster by cluster, and
// fills in the size and times at the end. On failure the copied chain is freed and the new entry
// is deleted.
ZKSTATUS wCopyFile(FAT_FILESYSTEM* fs, const u16* source, const u16* destination, u32 mask) {
  if (!fs || !fs->volumeInfo || !source || !destination) return ZK_BAD_PARAMETER;
  FAT_VOLUME_INFO* v = fs->volumeInfo;
  FAT_OPEN_FILE* src = nullptr;
  ZKSTATUS rc = wOpenFile(fs, source, &src, mask);
  if (rc != ZK_OK) return rc;
  rc = wCreateFile(fs, destination, src->entry[11]);
  if (rc != ZK_OK) {
    delete src;
    return rc;
  }
  FAT_OPEN_FILE* dst = nullptr;
  rc = wOpenFile(fs, destination, &dst, src->entry[11] & (FAT_ATTR_DIRECTORY | FAT_ATTR_LABEL));
  u8* buffer = nullptr;
  const u32 spc = v->sectorsPerCluster;
  u32 s = src->StartCluster();
  // An empty file has start cluster 0 and needs no chain, so only its size and times are carried
  // over.
  if (rc == ZK_OK && s != 0) {
    buffer = new (std::nothrow) u8[static_cast<size_t>(spc) * FAT_SECTOR_BYTES];
    if (!buffer) rc = ZK_NO_MEMORY;
    u32 d = rc == ZK_OK ? v->FindFreeCluster(0) : 0;
    if (rc == ZK_OK && !IsDataCluster(v, d)) rc = ZK_LIMITS;
    if (rc == ZK_OK) {
      v->SetNextCluster(d, FAT_END_MARK, true);
      dst->SetStartCluster(d);
    }
    // The data first, then the FAT, then the entry.
    FAT_CHAIN_GUARD passed;
    for (u32 steps = 0; rc == ZK_OK; ++steps) {
      // Tested before each read, so a link to 0, a loop or a chain longer than the volume ends the
      // copy with an error instead of filling the disk.
      if (!IsDataCluster(v, s) || steps > v->clusterCount || !passed.Visit(s)) {
        rc = ZK_INVALID_CLUSTER;
        break;
      }
      rc = zkLogRead(static_cast<u32>(fs->handle), v->ClusterToSector(s), buffer, spc);
      if (rc == ZK_OK) rc = zkLogWrite(static_cast<u32>(fs->handle), v->ClusterToSector(d), buffer, spc);
      if (rc != ZK_OK) break;
      s = v->GetNextCluster(s);
      // A value from FAT_BAD_CLUSTER up ends the copy and is stored behind d as it stands. Other
      // values go on, and the next round checks whether they are data clusters, after the
      // destination has been made one longer.
      if (s >= FAT_BAD_CLUSTER) {
        v->SetNextCluster(d, s);
        break;
      }
      // The old d is passed by value and the new cluster comes back in the same variable, so the
      // next round writes behind the one just filled.
      rc = ExtendChainAfter(fs, d, &d);
    }
  }
  if (rc == ZK_OK) rc = fs->FlushFat();
  if (rc == ZK_OK) {
    PutU32(dst->entry + 28, src->FileSize());
    // These 4 bytes are the write time and date; the copy shows when the contents were last
    // changed, not when it was made.
    std::memcpy(dst->entry + 22, src->entry + 22, 4);
    rc = dst->WriteEntry();
  }
  delete[] buffer;
  if (rc != ZK_OK && dst) {
    // The chain taken so far is freed with the destination.
    if (dst->StartCluster() != 0) {
      FreeChain(v, dst->StartCluster());
      dst->SetStartCluster(0);
    }
    (void)fs->FlushFat();  // already failing: the first status stands
    delete dst;
    // Cleared so that the delete below has nothing left to free; the destination is opened afresh
    // by its path in wDeleteFile.
    dst = nullptr;
    (void)wDeleteFile(fs, destination, 0);  // the partial copy goes; the first status stands
  }
  delete dst;
  delete src;
  return rc;
}

ZKSTATUS CopyFile(FAT_FILESYSTEM* fs, const char* source, const char* destination, u32 mask) {
  if (!source || !destination) return ZK_BAD_PARAMETER;
  u16 a[kPathChars], b[kPathChars];
  ToWide(source, a, kPathChars);
  ToWide(destination, b, kPathChars);
  return wCopyFile(fs, a, b, mask);
}

}  // namespace fatfs
