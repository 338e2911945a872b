// Per-directory name index of the FAT lookups.
#include "fs/fat/FatNameIndex.h"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <map>
#include <memory>
#include <new>
#include <unordered_map>
#include <vector>

#include "engine/core/CodePage.h"
#include "fs/fat/FatDirBlock.h"
#include "fs/fat/FatDirIo.h"
#include "fs/fat/FatFs.h"
#include "fs/fat/FatGeometry.h"
#include "fs/fat/FatName.h"
#include "fs/fat/FatNamespaceWalk.h"

namespace fatfs {

// Folds one byte of a stored name. ASCII is done in place and only bytes from 0x80 up need the
// code page.
u8 NameOemUpper(u8 c) {
  if (c >= 'a' && c <= 'z') return static_cast<u8>(c - 'a' + 'A');
  if (c < 0x80) return c;
  return static_cast<u8>(CpCharUpper(CP_KIND_DOS, c));
}

// The same fold serves stored and wanted names, in the map keys, the hashes and Matches alike; a
// change in one of them alone would make names impossible to find.
u16 NameWideUpper(u16 c) {
  if (c < 0x80) return (c >= 'a' && c <= 'z') ? static_cast<u16>(c - 'a' + 'A') : c;
  return CpMapCharCase(c, 2);
}

namespace {

constexpr u32 kEntryBytes = 32;
constexpr u32 kNameBytes = 12;                 // name and attribute byte
// 2,097,152 entries at 32 bytes come to 64 MiB of directory copies.
constexpr u64 kMaxIndexedSlots = 1u << 21;     // entries held over all directories
// Directories indexed at once: a walk by path uses the few on its way (the root, the
// parents, the one it works in); the least recently used goes first, so that memory
// stays flat however many directories a walk visits.
constexpr size_t kMaxIndexedDirs = 16;

// The key is the folded 11-byte form with its padding blanks, without a dot. Lookups must bring
// names into that form first, as MakeDirEntryName does.
std::string ShortKey(const u8* name11) {
  std::string k(11, ' ');
  for (u32 j = 0; j < 11; ++j) k[j] = static_cast<char>(NameOemUpper(name11[j]));
  return k;
}

// The name must not be null and must end in a NUL.
size_t WideLength(const u16* name) {
  size_t n = 0;
  while (name[n]) ++n;
  return n;
}

std::u16string LongKey(const u16* name) {
  std::u16string k(WideLength(name), u'\0');
  for (size_t j = 0; j < k.size(); ++j) k[j] = static_cast<char16_t>(NameWideUpper(name[j]));
  return k;
}

// Masks off the two top attribute bits, so they don't keep an entry from being taken for a
// long-name piece.
bool IsLongEntry(const u8* e) { return (e[11] & 0x3F) == FAT_ATTR_LONG_NAME; }

// What the index keeps of one short entry. Its cluster, size and times are left out, so a lookup
// reads the sector for them.
struct Rec {
  u8 name[kNameBytes];     // bytes 0..11 of the short entry
  std::u16string longName; // as stored (empty: none)
  std::string basisLong;   // short form of a long name that is a valid short name
  bool hasLong = false;
};

}  // namespace

// One directory's entries as a raw copy and as records made from it. Reparse brings the records in
// line with raw, and Add and Erase keep byShort, byLong and, once built, basis in step with recs.
// Changing recs directly would leave stale indexes in the maps.
class FAT_DIR_NAMES {
 public:
  u32 key = 0;                 // start cluster, 0 for the fixed root
  bool fixed = false;
  std::vector<u32> clusters;   // the chain as read
  std::vector<u8> raw;         // every entry of the chain, 32 bytes each
  u32 slots = 0;
  u32 endIndex = 0;            // the end mark's index, or slots
  std::map<u32, Rec> recs;     // short entries before the end, by index
  std::unordered_multimap<std::string, u32> byShort;
  std::unordered_multimap<std::u16string, u32> byLong;
  bool basisBuilt = false;
  std::unordered_map<std::string, u32> basis;   // key -> entries giving it
  u64 used = 0;                // the index's clock at the last use

  void AddBasis(const std::string& k) { ++basis[k]; }
  // Keys are counted because several names can give the same one: an entry FOO.TXT with the long
  // name "foo.txt" counts it twice. The key goes only when its last name does.
  void DropBasis(const std::string& k) {
    auto it = basis.find(k);
    if (it != basis.end() && --it->second == 0) basis.erase(it);
  }

  // Removes only the pair for entry i, since other entries may share the key. It returns at once
  // because the erased iterator can't be advanced.
  static void EraseFrom(std::unordered_multimap<std::string, u32>& m, const std::string& k, u32 i) {
    auto r = m.equal_range(k);
    for (auto it = r.first; it != r.second; ++it)
      if (it->second == i) {
        m.erase(it);
        return;
      }
  }
  static void EraseFrom(std::unordered_multimap<std::u16string, u32>& m, const std::u16string& k,
                        u32 i) {
    auto r = m.equal_range(k);
    for (auto it = r.first; it != r.second; ++it)
      if (it->second == i) {
        m.erase(it);
        return;
      }
  }

  // Fills basisLong only if the long name would itself pass as a short name: "Notes.txt" gives
  // "NOTES   TXT", while a name with a blank base or too many characters gives nothing.
  void BasisOf(Rec& r) {
    r.basisLong.clear();
    if (!r.hasLong) return;
    char oem[LFN_NAME_BUFFER * 2];
    CpConvertString(CP_KIND_DOS, oem, CP_KIND_UTF16,
                    reinterpret_cast<const u16*>(r.longName.c_str()), sizeof oem);
    if (!IsValidShortName(oem, false)) return;
    u8 form[11];
    MakeDirEntryName(oem, form, 0);
    r.basisLong = ShortKey(form);
  }

  void AddBasisOf(Rec& r) {
    // A volume label isn't a file name and takes none away from a new entry. DropBasisOf must skip
    // the same records, or the counts would go wrong.
    if (r.name[11] & FAT_ATTR_LABEL) return;
    AddBasis(ShortKey(r.name));
    BasisOf(r);
    if (!r.basisLong.empty()) AddBasis(r.basisLong);
  }
  void DropBasisOf(const Rec& r) {
    if (r.name[11] & FAT_ATTR_LABEL) return;
    DropBasis(ShortKey(r.name));
    // Uses the key stored by AddBasisOf, so exactly what was counted is taken back without another
    // conversion.
    if (!r.basisLong.empty()) DropBasis(r.basisLong);
  }

  // Built at the first request, so plain lookups don't pay for the conversions. From then on Add
  // and Erase keep the counts current.
  void BuildBasis() {
    if (basisBuilt) return;
    for (auto& [i, r] : recs) AddBasisOf(r);
    basisBuilt = true;
  }

  // Slot i must have no record yet; Reparse erases an old one first, as otherwise its pairs would
  // stay in the multimaps. longName is read only with hasLong.
  void Add(u32 i, const u8* e, bool hasLong, const u16* longName) {
    Rec r;
    std::memcpy(r.name, e, kNameBytes);
    r.hasLong = hasLong;
    if (hasLong) {
      r.longName.resize(WideLength(longName));
      for (size_t j = 0; j < r.longName.size(); ++j) r.longName[j] = static_cast<char16_t>(longName[j]);
      byLong.emplace(LongKey(longName), i);
    }
    byShort.emplace(ShortKey(e), i);
    // Must come before the record is moved into the map, because it also fills in r.basisLong.
    if (basisBuilt) AddBasisOf(r);
    // A directory is read in order: the new record mostly goes last.
    recs.insert_or_assign(recs.end(), i, std::move(r));
  }

  void Erase(std::map<u32, Rec>::iterator it) {
    const u32 i = it->first;
    Rec& r = it->second;
    // The keys are worked out from the record, so the pairs have to go before the record does.
    EraseFrom(byShort, ShortKey(r.name), i);
    if (r.hasLong) EraseFrom(byLong, LongKey(reinterpret_cast<const u16*>(r.longName.c_str())), i);
    if (basisBuilt) DropBasisOf(r);
    recs.erase(it);
  }

  // Parses the copy again from the short entry before slot a to past slot b: what
  // changed there, the long names that end after it, and everything after an end
  // mark that moved.
  void Reparse(u32 a, u32 b) {
    const u32 oldEnd = endIndex;
    u32 s = 0;
    auto it = recs.lower_bound(a);
    // Begins just after the last short entry before the change, so that long-name pieces standing
    // before slot a are fed again. With short entries at 4 and 9 and a change at 7, parsing starts
    // at 5.
    if (it != recs.begin()) s = std::prev(it)->first + 1;
    LFN_ASSEMBLER lfn;
    u16 longName[LFN_NAME_BUFFER];
    for (u32 i = s; i < slots; ++i) {
      const u8* e = raw.data() + static_cast<size_t>(i) * kEntryBytes;
      // The end mark hides whatever follows it, so records from here on are dropped, even if their
      // old bytes are still in the copy.
      if (e[0] == 0) {
        while (!recs.empty() && std::prev(recs.end())->first >= i) Erase(std::prev(recs.end()));
        endIndex = i;
        return;
      }
      auto at = recs.find(i);
      // The old record goes whatever the slot holds now, since it may have become a deleted entry
      // or a long-name piece.
      if (at != recs.end()) Erase(at);
      if (e[0] == FAT_DELETED_MARK) {
        // A deleted entry between the pieces and their short entry breaks the set.
        lfn.Reset();
        continue;
      }
      if (IsLongEntry(e)) {
        lfn.FeedLongEntry(e);
        continue;
      }
      const bool hasLong = lfn.TakeName(e, longName);
      Add(i, e, hasLong, longName);
      // A short entry past the change closes any long name that reached into it. The old parse
      // must also have gone beyond this slot: if the end mark stood at 10 and was overwritten,
      // entry 11 was not recorded before, and parsing goes on to the new end.
      if (i > b && oldEnd > i) return;   // the rest is as it was
    }
    while (!recs.empty() && std::prev(recs.end())->first >= slots) Erase(std::prev(recs.end()));
    // No end mark was met, so the entries run to the last slot.
    endIndex = slots;
  }

  u32 PerCluster(const FAT_VOLUME_INFO* v) const { return v->sectorsPerCluster * DIR_ENTRIES_PER_BLOCK; }

  // Sector of slot i, and where it lies.
  u32 SectorOf(const FAT_VOLUME_INFO* v, u32 i, u32* cluster, u32* sectorIndex) const {
    if (fixed) {
      *cluster = 0;
      *sectorIndex = i / DIR_ENTRIES_PER_BLOCK;
      return v->FirstRootSect() + *sectorIndex;
    }
    // With 16 entries per sector and 4 sectors per cluster, per is 64: slot 100 lies in
    // clusters[1], and 36 / 16 gives its sector 2.
    const u32 per = PerCluster(v);
    *cluster = clusters[i / per];
    *sectorIndex = (i % per) / DIR_ENTRIES_PER_BLOCK;
    return v->ClusterToSector(*cluster) + *sectorIndex;
  }

  // The chain still the one that was read.
  bool ChainHolds(FAT_VOLUME_INFO* v) const {
    // The fixed root has no cluster chain that could change.
    if (fixed) return true;
    for (size_t k = 0; k + 1 < clusters.size(); ++k)
      if (v->GetNextCluster(clusters[k]) != clusters[k + 1]) return false;
    // The last cluster must still lead to an end value, so a directory that has grown is noticed
    // as well. clusters can't be empty here, as Build gives up on such a directory.
    return v->GetNextCluster(clusters.back()) >= 0x0FFFFFF7;
  }
};

// Holds the indexed directories of one file system. dirs owns them, while owner points into them
// from each cluster, so that a written sector leads to its directory and place in the chain. The
// two must change together, or owner would keep pointers to freed directories.
class FAT_NAME_INDEX {
 public:
  std::unordered_map<u32, std::unique_ptr<FAT_DIR_NAMES>> dirs;
  std::unordered_map<u32, std::pair<FAT_DIR_NAMES*, u32>> owner;   // cluster -> dir, position
  // Sum of the slots of the directories in dirs, held against kMaxIndexedSlots.
  u64 slots = 0;
  // Counts uses rather than time; the directory with the lowest stamp is the one unused for
  // longest.
  u64 clock = 0;
  // The last listing read whole (see FAT_LISTED_DIR).
  std::unique_ptr<FAT_LISTED_DIR> listed;
  // The last walk's parent (see KnownWalkParent).
  bool walkKnown = false;
  std::u16string walkPrefix;
  u32 walkDir = 0;

  // Makes room for one more directory: the least recently used one goes.
  void MakeRoom() {
    // Leaves at most 15 directories, so the new one makes 16. Looking through all of them is cheap
    // at that number.
    while (dirs.size() >= kMaxIndexedDirs) {
      auto oldest = dirs.begin();
      for (auto it = dirs.begin(); it != dirs.end(); ++it)
        if (it->second->used < oldest->second->used) oldest = it;
      Forget(oldest->first);
    }
  }

  void Forget(u32 key) {
    walkKnown = false;
    auto it = dirs.find(key);
    if (it == dirs.end()) return;
    // The cluster list belongs to the directory, so its owner entries must go before the directory
    // is destroyed. Pointers to the directory are invalid after this call.
    for (u32 c : it->second->clusters) owner.erase(c);
    slots -= it->second->slots;
    dirs.erase(it);
  }
  // Forgets the directories and the walk but leaves the kept listing, which doesn't depend on
  // them.
  void Clear() {
    walkKnown = false;
    dirs.clear();
    owner.clear();
    slots = 0;
  }
};

namespace {

u32 KeyOf(const FAT_VOLUME_INFO* v, u32 directory) {
  if (IsFixedRoot(v, directory)) return 0;
  // On a volume without a fixed root, directory 0 and the root's own cluster name the same
  // directory, and this gives them one key.
  return directory == 0 ? v->rootCluster : directory;
}

// Reads the directory through the walk; none on a read failure or a broken chain
// (the caller's scan then reports it as it always did).
std::unique_ptr<FAT_DIR_NAMES> Build(FAT_FILESYSTEM* fs, u32 directory) {
  FAT_VOLUME_INFO* v = fs->volumeInfo;
  auto d = std::make_unique<FAT_DIR_NAMES>();
  d->key = KeyOf(v, directory);
  FAT_DIR_CURSOR cur(fs, directory);
  d->fixed = cur.fixed;
  u32 s = 0;
  if (cur.fixed) {
    const u32 n = v->RootDirSectors();
    d->raw.resize(static_cast<size_t>(n) * FAT_SECTOR_BYTES);
    // A root region of no sectors isn't read and gives an index without slots.
    if (n && ReadDirSectors(fs, d->raw.data(), v->FirstRootSect(), n) != ZK_OK) return nullptr;
  } else {
    const size_t clusterBytes = static_cast<size_t>(v->sectorsPerCluster) * FAT_SECTOR_BYTES;
    while (cur.Next(&s)) {
      if (cur.sectorIndex != 0) continue;   // whole clusters are read at their first sector
      d->clusters.push_back(cur.cluster);
      // The buffer grows first and the address is taken from its new end, since growing may move
      // it.
      d->raw.resize(d->raw.size() + clusterBytes);
      if (ReadDirSectors(fs, d->raw.data() + d->raw.size() - clusterBytes, s,
                         v->sectorsPerCluster) != ZK_OK)
        return nullptr;
    }
    // An error on the way leaves only part of the chain; an index of that part would report
    // existing names as missing.
    if (cur.status != ZK_OK || d->clusters.empty()) return nullptr;
  }
  d->slots = static_cast<u32>(d->raw.size() / kEntryBytes);
  d->endIndex = 0;
  // With b equal to slots the early return in Reparse can't happen, so the whole copy is parsed.
  d->Reparse(0, d->slots);
  return d;
}

// The directory's index, current; none when it cannot be had.
FAT_DIR_NAMES* Get(FAT_FILESYSTEM* fs, u32 directory) {
  if (!fs || !fs->volumeInfo) return nullptr;
  // With a directory tree present the index isn't used, and one built earlier is removed.
  if (fs->dirTree) {
    DropNameIndex(fs);
    return nullptr;
  }
  FAT_VOLUME_INFO* v = fs->volumeInfo;
  // Rejects a start that is no data cluster before its chain is followed.
  if (!IsFixedRoot(v, directory) && !IsDataCluster(v, directory == 0 ? v->rootCluster : directory))
    return nullptr;
  if (!fs->nameIndex) {
    fs->nameIndex = new (std::nothrow) FAT_NAME_INDEX();
    if (!fs->nameIndex) return nullptr;
  }
  FAT_NAME_INDEX* ix = fs->nameIndex;
  const u32 key = KeyOf(v, directory);
  auto it = ix->dirs.find(key);
  if (it != ix->dirs.end()) {
    // The chain is compared at each use, because the FAT can change without a write to the
    // directory's own sectors. If it differs, the directory is read again below.
    if (it->second->ChainHolds(v)) {
      it->second->used = ++ix->clock;
      return it->second.get();
    }
    ix->Forget(key);
  }
  std::unique_ptr<FAT_DIR_NAMES> d;
  // Running out of memory while reading affects only this directory. Later failures go on to
  // GetOrDrop, which drops the whole index.
  try {
    d = Build(fs, directory);
  } catch (const std::bad_alloc&) {
    d.reset();
  }
  if (!d) return nullptr;
  // Over the limit all directories go at once. A directory that is too large by itself is then not
  // kept at all.
  if (ix->slots + d->slots > kMaxIndexedSlots) ix->Clear();
  if (d->slots > kMaxIndexedSlots) return nullptr;
  ix->MakeRoom();
  for (u32 k = 0; k < d->clusters.size(); ++k) {
    // A cluster in two directories' chains: neither can be trusted to the index.
    auto o = ix->owner.find(d->clusters[k]);
    if (o != ix->owner.end()) {
      ix->Forget(o->second.first->key);
      // Takes back the clusters entered so far, as d is freed on return and owner must not point
      // to it.
      for (u32 j = 0; j < k; ++j) ix->owner.erase(d->clusters[j]);
      return nullptr;
    }
    // Entered before d is in dirs. If memory runs out in between, GetOrDrop deletes the whole
    // index, so these pointers are never followed.
    ix->owner[d->clusters[k]] = {d.get(), k};
  }
  ix->slots += d->slots;
  d->used = ++ix->clock;
  // Taken before the move; the object itself stays where it is, so the pointer and those in owner
  // remain good.
  FAT_DIR_NAMES* raw = d.get();
  ix->dirs[key] = std::move(d);
  return raw;
}

}  // namespace

// Returns the directory noted for exactly this path prefix. Any directory write or dropped
// directory clears the note, so a hit spares the caller the walk.
bool KnownWalkParent(FAT_FILESYSTEM* fs, const u16* prefix, size_t length, u32* directory) {
  if (!fs || fs->dirTree || !fs->nameIndex || !fs->nameIndex->walkKnown) return false;
  const FAT_NAME_INDEX* ix = fs->nameIndex;
  // An exact comparison: a prefix written in another case is only a miss and costs a normal walk.
  if (ix->walkPrefix.size() != length ||
      std::memcmp(ix->walkPrefix.data(), prefix, length * sizeof(u16)) != 0)
    return false;
  *directory = ix->walkDir;
  return true;
}

// Does not create an index for the note; without one the call does nothing.
void NoteWalkParent(FAT_FILESYSTEM* fs, const u16* prefix, size_t length, u32 directory) {
  if (!fs || fs->dirTree || !fs->nameIndex) return;
  FAT_NAME_INDEX* ix = fs->nameIndex;
  try {
    ix->walkPrefix.assign(reinterpret_cast<const char16_t*>(prefix), length);
    ix->walkDir = directory;
    ix->walkKnown = true;
  } catch (const std::bad_alloc&) {
    // The prefix may not match the directory any more, so the note isn't used.
    ix->walkKnown = false;
  }
}

size_t IndexedDirCount(FAT_FILESYSTEM* fs) {
  return fs && fs->nameIndex ? fs->nameIndex->dirs.size() : 0;
}

// Frees every indexed directory, the listing and the walk note. Pointers from IndexedBasisKeys are
// invalid afterwards; the next lookup may build a new index.
void DropNameIndex(FAT_FILESYSTEM* fs) {
  if (!fs) return;
  delete fs->nameIndex;
  fs->nameIndex = nullptr;
}

namespace {
// Out of memory drops the index: the lookups then scan the directory.
FAT_DIR_NAMES* GetOrDrop(FAT_FILESYSTEM* fs, u32 directory) {
  try {
    return Get(fs, directory);
  } catch (const std::bad_alloc&) {
    DropNameIndex(fs);
    return nullptr;
  }
}
}  // namespace

// False means that the index can't answer and the caller must search the directory itself. True
// means that *rc is the answer, be it found, not found or a read error. buffer and place are good
// only with ZK_OK.
bool IndexedLookup(FAT_FILESYSTEM* fs, u32 directory, const u16* wanted, const u8* form,
                   u32 mask, u8* buffer, FAT_DIR_PLACE* place, ZKSTATUS* rc) {
  FAT_DIR_NAMES* d = GetOrDrop(fs, directory);
  if (!d) return false;
  u32 best = 0xFFFFFFFF;
  // Keeps the lowest index that passes, the entry a scan from the start would meet first. All bits
  // of mask must be set in the attributes; with mask 0 volume labels are passed over.
  auto consider = [&](u32 i) {
    if (i >= best) return;
    const u8 attr = d->recs.at(i).name[11];
    if ((attr & mask) != mask) return;
    if (mask == 0 && (attr & FAT_ATTR_LABEL)) return;
    best = i;
  };
  // form is null when the wanted name has no short form; then only long names are compared.
  if (form) {
    auto r = d->byShort.equal_range(ShortKey(form));
    for (auto it = r.first; it != r.second; ++it) consider(it->second);
  }
  auto r = d->byLong.equal_range(LongKey(wanted));
  for (auto it = r.first; it != r.second; ++it) consider(it->second);
  if (best == 0xFFFFFFFF) {
    *rc = ZK_FILE_NOT_FOUND;
    return true;
  }
  FAT_VOLUME_INFO* v = fs->volumeInfo;
  u32 cluster = 0, sectorIndex = 0;
  // Reads the sector anew, because the caller needs the whole entry and the index doesn't follow
  // its size, times or cluster.
  const u32 sector = d->SectorOf(v, best, &cluster, &sectorIndex);
  *rc = ReadDirSectors(fs, buffer, sector, 1);
  if (*rc != ZK_OK) return true;
  const u32 within = best % DIR_ENTRIES_PER_BLOCK;
  if (std::memcmp(buffer + within * kEntryBytes, d->recs.at(best).name, kNameBytes) != 0) {
    // Changed behind the index's back: read the directory afresh next time.
    fs->nameIndex->Forget(d->key);
    // d was freed by Forget, so nothing of it may be used from here on.
    return false;
  }
  place->directory = directory;
  place->cluster = cluster;
  place->sectorIndex = sectorIndex;
  place->entryIndex = within;
  return true;
}

// ---- The last listing ----

namespace {

constexpr u64 kHashStart = 0xcbf29ce484222325ull;
constexpr u64 kHashStep = 0x100000001b3ull;

// The keys the lookups compare, hashed: short names odd, long names even, so that the
// two kinds never meet.
u64 HashShort(const u8* name11) {
  u64 h = kHashStart;
  for (u32 j = 0; j < 11; ++j) h = (h ^ NameOemUpper(name11[j])) * kHashStep;
  // The lowest bit marks the kind. Different names can still share a hash, so Matches compares the
  // names themselves.
  return h | 1;
}

// Takes the length, because names in the listing's pool stand one after another without a NUL.
u64 HashLong(const u16* name, size_t n) {
  u64 h = kHashStart;
  for (size_t j = 0; j < n; ++j) h = (h ^ NameWideUpper(name[j])) * kHashStep;
  return h & ~1ull;
}

}  // namespace

// Starts a new listing. False, with lost set, when none can be kept; the Add calls that follow
// then do nothing, so the reader of the directory needs no check of its own.
bool FAT_LISTED_DIR::Begin(FAT_FILESYSTEM* fs, u32 directory) {
  clusters.clear();
  entries.clear();
  longNames.clear();
  keys.clear();
  keysMade = false;
  endMark = false;
  lost = !fs || !fs->volumeInfo || fs->dirTree;
  if (lost) return false;
  key = KeyOf(fs->volumeInfo, directory);
  fixed = IsFixedRoot(fs->volumeInfo, directory);
  return true;
}

void FAT_LISTED_DIR::Add(const u8* e, const FAT_DIR_CURSOR_PLACE& at, bool hasLong, const u16* longName) {
  if (lost) return;
  // A listing that misses entries could report a name as absent, so beyond the limit it is given
  // up as a whole.
  if (entries.size() >= kMaxIndexedSlots) {
    lost = true;
    return;
  }
  try {
    Entry x;
    std::memcpy(x.name, e, kNameBytes);
    x.at = at;
    // An offset rather than a pointer, as the pool moves when it grows. Length 0 stands for no
    // long name.
    x.longAt = static_cast<u32>(longNames.size());
    x.longLength = 0;
    if (hasLong) {
      const size_t n = WideLength(longName);
      longNames.insert(longNames.end(), longName, longName + n);
      x.longLength = static_cast<u32>(n);
    }
    entries.push_back(x);
  } catch (const std::bad_alloc&) {
    // Whatever was stored before the failure doesn't matter, since a lost listing isn't meant to
    // be kept.
    lost = true;
  }
}

// atEndMark tells that reading stopped at the end mark, so clusters may end before the chain does;
// ChainHolds takes this into account. Returns whether the listing can be used.
bool FAT_LISTED_DIR::Finish(bool atEndMark) {
  endMark = atEndMark;
  if (!fixed && clusters.empty()) lost = true;
  return !lost;
}

// At the first lookup: a listing that no lookup follows (a count) costs no keys.
bool FAT_LISTED_DIR::MakeKeys() {
  if (keysMade) return true;
  try {
    // An entry gives at most two keys, one short and one long, so the vector needn't grow in the
    // loop.
    keys.reserve(entries.size() * 2);
    for (u32 i = 0; i < entries.size(); ++i) {
      const Entry& x = entries[i];
      if (x.longLength) keys.emplace_back(HashLong(longNames.data() + x.longAt, x.longLength), i);
      keys.emplace_back(HashShort(x.name), i);
    }
  } catch (const std::bad_alloc&) {
    return false;
  }
  // Pairs sort by hash and then by entry number, which puts candidates with the same hash in
  // directory order for Lookup.
  std::sort(keys.begin(), keys.end());
  keysMade = true;
  return true;
}

bool FAT_LISTED_DIR::ChainHolds(FAT_FILESYSTEM* fs) const {
  if (fixed) return true;
  FAT_VOLUME_INFO* v = fs->volumeInfo;
  for (size_t k = 0; k + 1 < clusters.size(); ++k)
    if (v->GetNextCluster(clusters[k]) != clusters[k + 1]) return false;
  // Read to the chain's end: the chain must still end there.
  return endMark || v->GetNextCluster(clusters.back()) >= 0x0FFFFFF7;
}

// Decides on the real names after a hash has matched: either the short form or the long name must
// agree, without regard to case.
bool FAT_LISTED_DIR::Matches(const Entry& x, const u16* wanted, const u8* form) const {
  if (form) {
    u32 j = 0;
    while (j < 11 && NameOemUpper(x.name[j]) == NameOemUpper(form[j])) ++j;
    if (j == 11) return true;
  }
  if (x.longLength == 0) return false;
  const u16* have = longNames.data() + x.longAt;
  // Stops at the end of wanted, so a shorter wanted name isn't read past its NUL. The return below
  // then refuses a longer one.
  for (u32 j = 0; j < x.longLength; ++j)
    if (wanted[j] == 0 || NameWideUpper(have[j]) != NameWideUpper(wanted[j])) return false;
  return wanted[x.longLength] == 0;
}

// Answers like IndexedLookup, but from the sorted keys. On false the caller drops the listing.
bool FAT_LISTED_DIR::Lookup(FAT_FILESYSTEM* fs, u32 directory, const u16* wanted, const u8* form,
                            u32 mask, u8* buffer, FAT_DIR_PLACE* place, ZKSTATUS* rc) {
  if (!MakeKeys()) return false;
  FAT_VOLUME_INFO* v = fs->volumeInfo;
  u32 best = 0xFFFFFFFF;
  // Candidates of one key in directory order: the first that passes is that key's answer.
  auto consider = [&](u64 h) {
    // Entry number 0 is the smallest partner, so the search lands on the first pair with this
    // hash.
    auto it = std::lower_bound(keys.begin(), keys.end(), std::make_pair(h, 0u));
    // Ends as soon as a candidate can't come before the best one found, so the second search looks
    // only for an earlier entry.
    for (; it != keys.end() && it->first == h && it->second < best; ++it) {
      const Entry& x = entries[it->second];
      const u8 attr = x.name[11];
      if ((attr & mask) != mask) continue;
      if (mask == 0 && (attr & FAT_ATTR_LABEL)) continue;
      if (!Matches(x, wanted, form)) continue;
      best = it->second;
      return;
    }
  };
  if (form) consider(HashShort(form));
  // Both names are tried, since an entry found by its long name may stand before the one found by
  // its short name.
  consider(HashLong(wanted, WideLength(wanted)));
  if (best == 0xFFFFFFFF) {
    *rc = ZK_FILE_NOT_FOUND;
    return true;
  }
  const Entry& x = entries[best];
  const u32 sector = fixed ? v->FirstRootSect() + x.at.sectorIndex
                           : v->ClusterToSector(x.at.cluster) + x.at.sectorIndex;
  *rc = ReadDirSectors(fs, buffer, sector, 1);
  if (*rc != ZK_OK) return true;
  // Changed behind the listing's back: the caller asks the index.
  if (std::memcmp(buffer + x.at.within * kEntryBytes, x.name, kNameBytes) != 0) return false;
  place->directory = directory;
  place->cluster = x.at.cluster;
  place->sectorIndex = x.at.sectorIndex;
  place->entryIndex = x.at.within;
  return true;
}

void KeepListedDir(FAT_FILESYSTEM* fs, FAT_LISTED_DIR&& listed, bool whole) {
  // A listing that wasn't read whole is not taken, and the one kept before stays.
  if (!fs || !whole || fs->dirTree) return;
  if (!fs->nameIndex) {
    fs->nameIndex = new (std::nothrow) FAT_NAME_INDEX();
    if (!fs->nameIndex) return;
  }
  FAT_NAME_INDEX* ix = fs->nameIndex;
  try {
    if (!ix->listed) ix->listed = std::make_unique<FAT_LISTED_DIR>();
    // The caller gets the previous listing in exchange. Begin clears it before it is filled again.
    std::swap(*ix->listed, listed);
  } catch (const std::bad_alloc&) {
    ix->listed.reset();
  }
}

// False sends the caller on to another search. A listing of a different directory is kept; one
// whose chain or entry no longer agrees is dropped.
bool ListedLookup(FAT_FILESYSTEM* fs, u32 directory, const u16* wanted, const u8* form, u32 mask,
                  u8* buffer, FAT_DIR_PLACE* place, ZKSTATUS* rc) {
  if (!fs || !fs->volumeInfo || fs->dirTree || !fs->nameIndex || !fs->nameIndex->listed) return false;
  if (mask & FAT_ATTR_LABEL) return false;
  FAT_LISTED_DIR* d = fs->nameIndex->listed.get();
  if (d->Key() != KeyOf(fs->volumeInfo, directory)) return false;
  if (!d->ChainHolds(fs) || !d->Lookup(fs, directory, wanted, form, mask, buffer, place, rc)) {
    if (fs->nameIndex) fs->nameIndex->listed.reset();
    return false;
  }
  return true;
}

u32 ListedDirKey(FAT_FILESYSTEM* fs) {
  // 0 is the key of the fixed root, so "no listing" needs a value of its own.
  if (!fs || !fs->nameIndex || !fs->nameIndex->listed) return 0xFFFFFFFF;
  return fs->nameIndex->listed->Key();
}

// Returns a directory with its basis built, or null. It still belongs to the index, so use it
// before the index changes again.
const FAT_DIR_NAMES* IndexedBasisKeys(FAT_FILESYSTEM* fs, u32 directory) {
  FAT_DIR_NAMES* d = GetOrDrop(fs, directory);
  if (!d) return nullptr;
  try {
    d->BuildBasis();
  } catch (const std::bad_alloc&) {
    // A basis built halfway would count some names twice if it were continued, so the index goes
    // with it.
    DropNameIndex(fs);
    return nullptr;
  }
  return d;
}

bool BasisKeyTaken(const FAT_DIR_NAMES* names, const std::string& key11) {
  // Presence is enough, because DropBasis removes a key when its count reaches 0. key11 must have
  // the form ShortKey gives.
  return names->basis.count(key11) != 0;
}

// Looks in the raw copy for count free slots in a row, without reading the directory again.
// out->found is only set here, never cleared.
bool IndexedFreeRun(FAT_FILESYSTEM* fs, u32 directory, u32 count, FREE_RUN_SCAN* out) {
  FAT_DIR_NAMES* d = GetOrDrop(fs, directory);
  if (!d) return false;
  FAT_VOLUME_INFO* v = fs->volumeInfo;
  u32 runStart = 0, runLength = 0;
  for (u32 i = 0; i < d->slots; ++i) {
    const u8 b = d->raw[static_cast<size_t>(i) * kEntryBytes];
    if (b == 0 || b == FAT_DELETED_MARK) {
      if (runLength == 0) runStart = i;
      // With count 3 and the slots used, free, free, used, free, free, free, the first run is
      // given up at slot 3 and the second is found at runStart 4.
      if (++runLength == count) {
        out->found = true;
        break;
      }
    } else {
      runLength = 0;
    }
  }
  u32 cluster = 0, sectorIndex = 0;
  // Without a hit, runLength is what is free at the very end of the directory, a run that new
  // slots behind it could extend. At 0 there is no place to report and cluster stays 0.
  if (runLength) d->SectorOf(v, runStart, &cluster, &sectorIndex);
  out->runCluster = cluster;
  out->runStart = runStart;
  out->runLength = runLength;
  out->slots = d->slots;
  out->fixed = d->fixed;
  out->lastCluster = d->fixed ? 0 : d->clusters.back();
  return true;
}

// Brings the index up to date with sectors just written, so that a changed entry doesn't force the
// directory to be read again. buffer holds count sectors beginning at first.
void NoteDirWrite(FAT_FILESYSTEM* fs, const u8* buffer, u32 first, u32 count) {
  if (!fs || !fs->nameIndex) return;
  FAT_NAME_INDEX* ix = fs->nameIndex;
  ix->walkKnown = false;   // any directory may have changed on the way
  // A listing has no way to be updated in place, so any directory write ends it.
  ix->listed.reset();
  if (!fs->volumeInfo || !buffer) return;
  FAT_VOLUME_INFO* v = fs->volumeInfo;
  try {
    // Each sector is handled alone. A long name that runs over two of them is put together at the
    // second, because Reparse goes back to the last short entry before the change.
    for (u32 n = 0; n < count; ++n) {
      const u32 s = first + n;
      FAT_DIR_NAMES* d = nullptr;
      u32 slot = 0;
      const u32 root = v->FirstRootSect();
      if (v->fatType != 3 && s >= root && s < root + v->RootDirSectors()) {
        auto it = ix->dirs.find(0);
        if (it == ix->dirs.end()) continue;
        d = it->second.get();
        slot = (s - root) * DIR_ENTRIES_PER_BLOCK;
      } else {
        const u32 c = v->SectorToCluster(s);
        // A sector in a cluster no indexed directory owns has nothing to update.
        auto o = ix->owner.find(c);
        if (c < 2 || o == ix->owner.end()) continue;
        d = o->second.first;
        // At place 2 in the chain with 4 sectors per cluster, the cluster's sector 1 is the
        // directory's sector 2 x 4 + 1 = 9; with 16 entries each it begins at slot 144.
        slot = (o->second.second * v->sectorsPerCluster + (s - v->ClusterToSector(c))) *
               DIR_ENTRIES_PER_BLOCK;
      }
      const u8* now = buffer + static_cast<size_t>(n) * FAT_SECTOR_BYTES;
      u8* kept = d->raw.data() + static_cast<size_t>(slot) * kEntryBytes;
      // First and last changed slot of this sector; a stays at its start value when no name
      // changed.
      u32 a = 0xFFFFFFFF, b = 0;
      for (u32 i = 0; i < DIR_ENTRIES_PER_BLOCK; ++i) {
        const u8* x = kept + i * kEntryBytes;
        const u8* y = now + i * kEntryBytes;
        // Names, attributes and long-name pieces count; times, sizes and clusters of
        // short entries do not.
        const bool named = IsLongEntry(x) || IsLongEntry(y)
                               ? std::memcmp(x, y, kEntryBytes) != 0
                               : std::memcmp(x, y, kNameBytes) != 0;
        if (named) {
          if (a == 0xFFFFFFFF) a = slot + i;
          b = slot + i;
        }
      }
      // Copied after the comparison, which needs the old bytes, and before Reparse, which reads
      // the new ones. It is also done when only sizes or times changed, so raw stays equal to the
      // disk.
      std::memcpy(kept, now, FAT_SECTOR_BYTES);
      if (a != 0xFFFFFFFF) d->Reparse(a, b);
    }
  } catch (const std::bad_alloc&) {
    // A Reparse that broke off leaves records and copy out of step, so the index is dropped and
    // built again when needed.
    DropNameIndex(fs);
  }
}

}  // namespace fatfs
