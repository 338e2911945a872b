// Ordered indexes of an NTFS volume: the open index (root value, block reader,
// collation), index nodes with the checks of every header and entry taken from
// disk, the search inside one node, lookups by descent in collation order, the
// in-order walk, directory listings, the walks over records and attributes, and the
// changes of the tree (NtfsIndexEdit.cpp).
#pragma once
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/core/ZkTypes.h"
#include "fs/ntfs/NtfsFs.h"

class DIR_LIST;

constexpr u32 COLLATION_FILE_NAME = 1;
constexpr u32 COLLATION_ULONG = 16;
constexpr u32 COLLATION_SECURITY_HASH = 18;

// Index entry offsets and flags.
constexpr u32 IE_REFERENCE = 0;
constexpr u32 IE_LENGTH = 8;
constexpr u32 IE_KEY_LENGTH = 10;
constexpr u32 IE_FLAGS = 12;
constexpr u32 IE_KEY = 16;
constexpr u16 IE_SUBNODE = 1;
constexpr u16 IE_END = 2;
// The largest entry any index holds: a 255-character $FILE_NAME key with a sub-node.
constexpr u32 INDEX_ENTRY_MAX = 608;

// $FILE_NAME value offsets (the key of a directory entry).
constexpr u32 FN_PARENT = 0;
constexpr u32 FN_CREATED = 8;
constexpr u32 FN_MODIFIED = 16;
constexpr u32 FN_ACCESSED = 32;
constexpr u32 FN_DATA_SIZE = 48;
constexpr u32 FN_FLAGS = 56;
constexpr u32 FN_NAME_LENGTH = 64;
constexpr u32 FN_NAMESPACE = 65;
constexpr u32 FN_NAME = 66;
constexpr u8 FN_POSIX = 0;
constexpr u8 FN_WIN32 = 1;
constexpr u8 FN_DOS = 2;
constexpr u8 FN_WIN32_DOS = 3;

// The root's VCN pair (-2, -1) and "no node".
constexpr s64 INDEX_ROOT_VCN = -2;
constexpr s64 INDEX_NO_VCN = -1;

// Reads bytes of the index allocation at a byte offset.
using INDEX_READER = std::function<ZKSTATUS(u64 offset, u8* buffer, u32 length)>;

class NTFS_INDEX {
 public:
  NTFS_FILESYSTEM* volume = nullptr;   // null for an index made from bytes
  u32 recordNumber = 0;
  NTFS_FILESYSTEM::RECORD_SET set;
  std::u16string name;
  std::vector<u8> root;                // the INDEX_ROOT value
  u32 blockSize = 0;
  u32 collation = 0;
  u32 vcnBytes = 0;                    // bytes per VCN unit of the allocation
  u64 allocationBytes = 0;             // data size of INDEX_ALLOCATION; 0 for a small index
  bool large = false;                  // an INDEX_ALLOCATION exists
  INDEX_READER readAllocation;
  // The volume's $UpCase table, shared; null: the engine's code page upper-cases.
  std::shared_ptr<const std::vector<char16_t>> upcase;
  u32 flags = 0;                       // 1 open, 4 a block is cached
  s64 cachedVcn = INDEX_NO_VCN;
  std::vector<u8> cachedBlock;

  u64 BlockCount() const { return blockSize ? allocationBytes / blockSize : 0; }
  void ReleaseCachedBlock();
};

// One node in memory: the root (its value inside the index) or a block.
struct NODE_BUFFER {
  s64 vcn = INDEX_NO_VCN;
  u32 flags = 0;            // 1 root, 2 index block
  std::vector<u8> block;    // a block's bytes with the fix-ups removed
  const u8* header = nullptr;   // the index header (first-entry offset, index length, allocated)
  u32 first = 0;            // offset of the first entry from the header
  u32 used = 0;             // index length: the end of the end entry from the header
  const u8* Entry(u32 at) const { return header + at; }
};

// The context from an INDEX_ROOT value: block size a power of two from 512 to
// 64 KiB (1525), the root's header sound (1526); with an allocation, its per-block
// byte must give the block size (1525). clusterBytes sets the VCN unit.
ZKSTATUS InitIndexFromRoot(NTFS_INDEX* index, const u8* rootValue, u32 rootLength,
                           u32 clusterBytes, bool large, u64 allocationBytes,
                           INDEX_READER reader);
// The named index of a record (mode 2: it must exist; 1517 without its INDEX_ROOT;
// mode 1 makes a missing root empty, for "$I30", "$SII" or "$SDH" only, else 4).
// A directory index compares names through the volume's $UpCase.
ZKSTATUS OpenIndex(NTFS_FILESYSTEM* volume, u32 recordNumber, u32 mode, NTFS_INDEX** index,
                   u32 nameLength, const char16_t* name);
ZKSTATUS CloseIndex(NTFS_INDEX** index);

// The value of an empty INDEX_ROOT (the end entry alone) for the volume's index
// block size; 1525 when the block size cannot be given in its units.
constexpr u32 NTFS_EMPTY_ROOT_BYTES = 48;
ZKSTATUS BuildEmptyIndexRoot(NTFS_FILESYSTEM* volume, u32 indexedType, u32 collation, u8* value);
// The volume's $UpCase table (record 10's data, up to 65,536 characters).
ZKSTATUS LoadUpCase(NTFS_FILESYSTEM* volume, std::vector<char16_t>* table);

// Loads the root (INDEX_ROOT_VCN) or a block; every header field and the block's
// own VCN are checked (1526), a VCN outside the allocation too (1526; 1562 in a
// small index).
ZKSTATUS LoadNode(NTFS_INDEX* index, s64 vcn, NODE_BUFFER* node);
// LoadNode for the VCN an entry names: the root's VCN is refused there (1526).
ZKSTATUS LoadSubnode(NTFS_INDEX* index, s64 vcn, NODE_BUFFER* node);
// The entry at at of a node: at least 16 bytes (24 with a sub-node), a multiple of
// 8, at most INDEX_ENTRY_MAX, inside the node's index length, its key inside it and,
// for a file name, the name inside the key; else 1526.
ZKSTATUS CheckEntry(const NTFS_INDEX& index, const NODE_BUFFER& node, u32 at);
// The sub-node VCN of a checked entry with flag 1.
s64 EntrySubnode(const u8* entry);

// Key comparison by the index's collation: negative when key sorts before the
// entry's key, 0 equal. Collation 18 orders by hash, then id.
int CompareIndexKeys(const NTFS_INDEX& index, const u8* key, u32 keyLength, const u8* entryKey,
                     u32 entryKeyLength);

// Search inside one node. Mode 1 compares the key (a key part of keyLength bytes)
// with each entry: 0 found, 504 with the entry before which it belongs (the end
// entry when none). Mode 2 returns the end entry; mode 4 the end entry when it has
// a sub-node, else the last entry before it. position counts entries passed.
ZKSTATUS SearchNode(const NTFS_INDEX& index, const NODE_BUFFER& node, const u8* key,
                    u32 keyLength, u32 mode, u32* entryAt, u32* position);

// The first entry whose name equals the given one (collation 1), or whose value
// matches (collation 16: the key; 18: the hash), found by descending in collation
// order; a null entry with 0 when none. A match in a block caches that block.
ZKSTATUS FindEntry(NTFS_INDEX* index, u32 nameLength, const char16_t* name, const u8** entry);
ZKSTATUS FindEntryByValue(NTFS_INDEX* index, u32 value, const u8** entry);
// A match among the root's own entries (collation 1 names); a null entry when none.
ZKSTATUS SearchRootIndex(const NTFS_INDEX* index, u32 nameLength, const char16_t* name,
                         const u8** entry);
// The leaf entry before which a new name belongs (cached like FindEntry's match);
// 300 when the name is there already.
ZKSTATUS FindInsertPoint(NTFS_INDEX* index, u32 nameLength, const char16_t* name, const u8** entry);
// A copy of the entry with the least key above the given entry's key, without its
// sub-node; 504 when the key is not there or is the greatest.
ZKSTATUS ntfsBtreeSuccessorKey(NTFS_INDEX* index, const u8* key, std::vector<u8>* successor);
ZKSTATUS WriteCachedBlock(NTFS_INDEX* index);
// A block (its bytes without fix-ups) written at its VCN with the fix-ups applied;
// a VCN outside the allocation or a block whose update sequence does not fit gives 1526.
ZKSTATUS WriteBlockAt(NTFS_INDEX* index, s64 vcn, const u8* block);

// Every entry in order, end entries included: a sub-node's entries, then its block
// callback, then the entry that points to it. A block met twice (a cycle or a shared
// sub-node) gives 1526.
using INDEX_ENTRY_CALLBACK = ZKSTATUS (*)(NTFS_INDEX* index, const u8* entry, void* user);
using INDEX_BLOCK_CALLBACK = ZKSTATUS (*)(NTFS_INDEX* index, s64 vcn, const u8* block,
                                          void* user);
ZKSTATUS ntfsBtreeWalk(NTFS_INDEX* index, INDEX_ENTRY_CALLBACK onEntry,
                       INDEX_BLOCK_CALLBACK onBlock, void* user);

// ---- Changes (the volume's record is read and written through its attributes) ----
// Inserts an entry (its key part; a sub-node it has is dropped): 1528 when the key
// is there already. Full blocks split around their median, a full root moves into a
// new block; the first block makes the index large.
ZKSTATUS ntfsBtreeInsertKey(NTFS_INDEX* index, const u8* entry);
// Deletes the entry whose key equals the given entry's: 504 when none does. Emptied
// blocks are released (the last one turns the index small again); keys that must
// move are taken out and inserted again, each tried, the first failure returned.
ZKSTATUS ntfsBtreeDeleteKey(NTFS_INDEX* index, const u8* entry);
// The directory entry of a $FILE_NAME value's name takes its times, sizes and flags
// (the key's bytes from 8 to 63); 504 when the directory has no such name.
ZKSTATUS UpdateDirEntry(NTFS_INDEX* index, const u8* fileName, u32 fileNameLength);
// A directory entry for a $FILE_NAME value naming the record.
ZKSTATUS MakeFileNameEntry(u64 reference, const u8* fileName, u32 fileNameLength,
                           std::vector<u8>* entry);

// Listing modes.
constexpr u32 LIST_LONG_NAMES = 1;
constexpr u32 LIST_SHORT_NAMES = 2;
constexpr u32 LIST_WITH_SHORT_NAMES = 4;
// The directory's names into the list, in index order; records below 16 never show.
// 4 for an index that is not a directory's.
ZKSTATUS TraverseIndex(NTFS_INDEX* index, u32 mode, DIR_LIST* list);
// An entry of a listing as its index holds it: the names in the interface code
// page (the short name only in the short-name mode, else null), the NTFS times.
struct NTFS_LISTED {
  const char* name;
  const char* shortName;
  u32 attributes;
  u64 size;
  u64 modified;
  u64 created;
  u64 accessed;
};
using NTFS_LIST_SINK = ZKSTATUS (*)(const NTFS_LISTED& entry, void* user);
// The same walk handing each entry to sink; its failure ends the walk.
ZKSTATUS TraverseIndex(NTFS_INDEX* index, u32 mode, NTFS_LIST_SINK sink, void* user);
// The sink of the listing into a DIR_LIST (user), with details when it wants them.
ZKSTATUS AddListedToDirList(const NTFS_LISTED& entry, void* user);
// The short (DOS) name a record has under the parent: none gives an empty name, two
// give the last. size gets that name's data size.
ZKSTATUS GetShortName(NTFS_FILESYSTEM* volume, u32 recordNumber, u64 parent,
                      std::u16string* shortName, u64* size);

// ---- The walks over records and attributes ----
// A record as the walks hand it over: its bytes, and for a base record the record
// set with its extension records.
struct FRS_VISIT {
  NTFS_FILESYSTEM* volume = nullptr;
  u32 number = 0;
  std::vector<u8> record;
  bool isBase = false;
  NTFS_FILESYSTEM::RECORD_SET set;   // filled for a base record
};
struct ATTR_VISIT {
  const FRS_VISIT* frs = nullptr;
  u32 recordNumber = 0;   // the record that holds the attribute
  const u8* record = nullptr;
  u32 offset = 0;
  const u8* Attr() const { return record + offset; }
};
using FRS_CALLBACK = ZKSTATUS (*)(FRS_VISIT* frs, void* user);
using ATTR_CALLBACK = ZKSTATUS (*)(ATTR_VISIT* attr, void* user);
constexpr u32 RESIDENCY_RESIDENT = 0;
constexpr u32 RESIDENCY_NONRESIDENT = 1;
constexpr u32 RESIDENCY_ANY = 3;
// The attributes of a base record of the given type (0 any) and residency, first
// parts only, through its attribute list into extension records; sorted by type, so
// a walk for one type stops past it.
ZKSTATUS ForEachAttribute(FRS_VISIT* frs, u32 type, u32 residency, ATTR_CALLBACK callback,
                          void* user);
// Every record whose MFT bitmap bit is set, highest first with reverse; order maps
// the numbers below 16 to others (16 entries).
ZKSTATUS ForEachFrs(NTFS_FILESYSTEM* volume, FRS_CALLBACK onRecord, ATTR_CALLBACK onAttribute,
                    FRS_CALLBACK after, u32 residency, u32 reverse, const u32* order, void* user);
