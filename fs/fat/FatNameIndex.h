// Per-directory index of names for the FAT lookups: each directory's entries are
// read once through the directory walk and kept with their long and short names, so
// that a lookup, the short-name search and the free-entry search cost the same
// wherever the entry stands. Every directory write that passes WriteDirSectors keeps
// the copy current; writes that go around it drop the index. A directory whose chain
// changed is read again. Only the most recently used directories are kept, so that a
// walk across many directories holds no more than a few. Not used while the
// in-memory directory tree is attached.
#pragma once
#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "engine/core/ZkTypes.h"
#include "fs/fat/FatNamespace.h"

class FAT_FILESYSTEM;

namespace fatfs {

class FAT_NAME_INDEX;

// The case folding the lookups compare with: OEM bytes of short names, UTF-16 of
// long names.
u8 NameOemUpper(u8 c);
u16 NameWideUpper(u16 c);

// Forgets every directory of the file system (and frees the index).
void DropNameIndex(FAT_FILESYSTEM* fs);

// The first entry of the directory, in directory order, that matches as the lookup
// matches: its short name against form (none: no short compare) or its long name
// against wanted, both without case; attributes must hold mask, and labels count only
// when mask asks for them. buffer receives the entry's sector. False when the index
// cannot answer (the caller scans); else *rc is 0, 504 or a read status.
bool IndexedLookup(FAT_FILESYSTEM* fs, u32 directory, const u16* wanted, const u8* form,
                   u32 mask, u8* buffer, FAT_DIR_PLACE* place, ZKSTATUS* rc);

// The names a new short name must not meet in the directory: the short names of
// every entry but labels, and the long names that are valid short names, in their
// short form; keys are the 11-byte forms in upper case. None when the index cannot
// answer. Valid until the directory next changes or another is indexed.
class FAT_DIR_NAMES;
const FAT_DIR_NAMES* IndexedBasisKeys(FAT_FILESYSTEM* fs, u32 directory);
bool BasisKeyTaken(const FAT_DIR_NAMES* names, const std::string& key11);

// The free-entry search over the directory's slots (first byte 0 or 0xE5), first fit.
struct FREE_RUN_SCAN {
  bool found = false;
  u32 runCluster = 0;   // cluster where the run starts (0 in the fixed root)
  u32 runStart = 0;     // index of its first entry
  u32 runLength = 0;    // when not found: the free run at the directory's end
  u32 slots = 0;        // entries the directory holds
  u32 lastCluster = 0;  // its last cluster
  bool fixed = false;
};
bool IndexedFreeRun(FAT_FILESYSTEM* fs, u32 directory, u32 count, FREE_RUN_SCAN* out);

// The directory that the last walk by path found for the part of a path before its
// last name (the text exactly as given): a tree walk opens file after file of one
// directory, and each would walk its parents again. Any directory write, and every
// drop of an index, forgets it. False when it is not known.
bool KnownWalkParent(FAT_FILESYSTEM* fs, const u16* prefix, size_t length, u32* directory);
void NoteWalkParent(FAT_FILESYSTEM* fs, const u16* prefix, size_t length, u32 directory);

// Where a listing's walk found a short entry.
struct FAT_DIR_CURSOR_PLACE {
  u32 cluster;       // 0 in the fixed root
  u32 sectorIndex;   // sector in that cluster (or in the fixed root)
  u32 within;        // entry in the sector
};

// The directory that a listing last read whole, kept for the lookups that follow it
// (a tree walk opens each file it listed, and the index would read the directory
// again): each short entry's name, place and long name, with the keys the lookups
// match hashed. One directory at a time; forgotten with the index and at any
// directory write. Its lookup answers as IndexedLookup does.
class FAT_LISTED_DIR {
 public:
  // Starts over for a walk of the directory; false when nothing can be kept (the
  // in-memory directory tree is attached).
  bool Begin(FAT_FILESYSTEM* fs, u32 directory);
  // Each short entry the walk visits, in order (labels too).
  void Add(const u8* entry, const FAT_DIR_CURSOR_PLACE& at, bool hasLong, const u16* longName);
  // The walk notes the clusters it enters here.
  std::vector<u32>* Clusters() { return &clusters; }
  void SetLost() { lost = true; }
  // After the walk read the directory up to its end mark (endMark) or the chain's
  // end; false when it cannot serve lookups.
  bool Finish(bool endMark);

  bool Lookup(FAT_FILESYSTEM* fs, u32 directory, const u16* wanted, const u8* form, u32 mask,
              u8* buffer, FAT_DIR_PLACE* place, ZKSTATUS* rc);
  u32 Key() const { return key; }
  // The chain as the walk read it.
  bool ChainHolds(FAT_FILESYSTEM* fs) const;

 private:
  struct Entry {
    u8 name[12];       // bytes 0..11 of the short entry
    FAT_DIR_CURSOR_PLACE at;
    u32 longAt;        // first place of its long name in longNames
    u32 longLength;    // 0: none
  };
  bool Matches(const Entry& x, const u16* wanted, const u8* form) const;
  bool MakeKeys();

  u32 key = 0;
  bool fixed = false;
  bool endMark = false;
  bool lost = false;
  bool keysMade = false;
  std::vector<u32> clusters;
  std::vector<Entry> entries;
  std::vector<u16> longNames;
  std::vector<std::pair<u64, u32>> keys;   // hashed key (short and long apart), entry; sorted
};

// The listing just read goes to the file system in place of the one before, when
// whole; else only the one before is forgotten.
void KeepListedDir(FAT_FILESYSTEM* fs, FAT_LISTED_DIR&& listed, bool whole);
// The lookup over the kept listing, when it is of that directory and still holds;
// false when it cannot answer (the caller asks the index).
bool ListedLookup(FAT_FILESYSTEM* fs, u32 directory, const u16* wanted, const u8* form, u32 mask,
                  u8* buffer, FAT_DIR_PLACE* place, ZKSTATUS* rc);
// The directory of the kept listing as the index keys it; all ones when none is kept.
u32 ListedDirKey(FAT_FILESYSTEM* fs);

// The directories indexed now: a bounded few, the most recently used.
size_t IndexedDirCount(FAT_FILESYSTEM* fs);

// After directory sectors were written through WriteDirSectors.
void NoteDirWrite(FAT_FILESYSTEM* fs, const u8* buffer, u32 first, u32 count);

}  // namespace fatfs
