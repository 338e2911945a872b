// Open file records and their attributes, the write side: a base record with the
// extension records its attribute list names, attribute records inserted and
// removed, resident values resized, run lists kept in memory, grown, cut and
// written back as mapping pairs, spread over extension records with an attribute
// list when the base record cannot hold them and brought back when it can.
#pragma once
#include <vector>

#include "engine/core/ZkTypes.h"
#include "fs/ntfs/NtfsRunList.h"
#include "fs/ntfs/NtfsRunSet.h"

class NTFS_FILESYSTEM;
class NTFS_ATTR;
class USAGE_BITMAP;

// Open modes of a record; adding FRS_MODE_EXTENSION_OK accepts an extension record.
constexpr u32 FRS_MODE_NEW = 1;
constexpr u32 FRS_MODE_ANY = 3;
constexpr u32 FRS_MODE_IN_USE = 4;
constexpr u32 FRS_MODE_EXTENSION_OK = 0x100;

// Residency an attribute open asks for.
constexpr u32 ATTR_MODE_RESIDENT = 0;
constexpr u32 ATTR_MODE_NONRESIDENT = 1;
constexpr u32 ATTR_MODE_EITHER = 3;

constexpr u32 FRS_OPEN_ATTRS_MAX = 12;
constexpr u32 FRS_OPEN_TABLE_MAX = 72;
constexpr u32 kFrsBuffersMax = 16;

// One extent of the cluster lists a shrink in place maps runs through.
struct SOTF_EXTENT {
  u32 first;
  u32 count;
  SOTF_EXTENT* next;
};

class NTFS_FRS {
 public:
  NTFS_FRS() = default;
  ~NTFS_FRS();
  NTFS_FRS(const NTFS_FRS&) = delete;
  NTFS_FRS& operator=(const NTFS_FRS&) = delete;

  // Reads record n (mode 3 any record, 4 one in use) with every extension record its
  // list names, each checked. A record not in use opened with mode 3 allows nothing
  // but closing. Mode 1 reads nothing: an empty record not in use, whose image the
  // caller lays out and writes.
  ZKSTATUS Open(NTFS_FILESYSTEM* volume, u32 n, u32 mode);
  // Flushes when dirty, closes every attribute (writing back changed runs); the first
  // failure is returned.
  ZKSTATUS Close();
  // Writes changed runs of the open attributes, the attribute list and every dirty
  // record buffer.
  ZKSTATUS Flush();
  // Forgets every change not written yet (records, list and runs): a later flush
  // or close writes nothing of them. For a caller whose work failed part way.
  void Discard();

  bool Valid() const { return flags_ & 2; }
  u32 Number() const { return number_; }
  NTFS_FILESYSTEM* Volume() const { return volume_; }
  u8* Base() { return buffers_.empty() ? nullptr : buffers_[0].bytes.data(); }
  // The image of record n when it belongs to this file, else null.
  u8* Record(u32 n);
  void MarkDirty(u32 n);
  bool HasList() const { return flags_ & 0x20; }
  const std::vector<u8>& List() const { return list_; }
  // Record numbers of the extension records now open with the file.
  std::vector<u32> ExtensionRecords() const;
  // The base record's number followed by ExtensionRecords().
  std::vector<u32> RecordNumbers() const;

  // Attribute records. The place is before the first attribute of a higher type, or
  // of the same type with a name that compares higher; the header gets the record's
  // next instance. 1519 without room, 725 for a record not valid.
  ZKSTATUS InsertAttrHeader(u32 record, u32 type, u32 nonResident, u32 nameLength,
                            const char16_t* name, u32 bytes, u32* offset);
  ZKSTATUS InsertResidentAttr(u32 type, u32 nameLength, const char16_t* name, u32 valueLength,
                              const void* value, u32* offset);
  ZKSTATUS InsertNonResidentAttr(u32 record, u32 type, u32 nameLength, const char16_t* name,
                                 u32* offset);
  ZKSTATUS RemoveAttrRecord(u32 record, u32 offset);
  // Grows or shrinks the attribute record at offset to newLength bytes (a multiple
  // of 8), moving what follows it; 1519 without room.
  ZKSTATUS ResizeAttrRecord(u32 record, u32 offset, u32 newLength);

  // Attribute list. CreateAttrList lists every attribute of the base record (1535
  // when there is a list already); RemoveAttrList deletes it (releasing its clusters
  // when it is non-resident). Entries change in memory; StoreList writes the list
  // back into its attribute, making it non-resident when the base record lacks room.
  ZKSTATUS CreateAttrList();
  ZKSTATUS InsertListEntry(u32 record, u32 type, u32 nameLength, const char16_t* name,
                           u64 lowestVcn, u16 instance, u16 sequence);
  // The entry of the attribute's part in record with that instance: its offset in
  // the list, or 1517.
  ZKSTATUS FindListEntry(u32 type, s32 nameLength, const char16_t* name, u32 record,
                         s32 instance, u32* offset) const;
  void RemoveListEntry(u32 offset);
  // The entries in [first, first + bytes) of the list taken out, the later ones
  // moving down; the list is rewritten at the next flush (4 for a range outside
  // the list, 1535 without a list).
  ZKSTATUS RemoveListEntries(u32 first, u32 bytes);
  void SetListEntry(u32 offset, u32 record, u16 instance, u64 lowestVcn);
  ZKSTATUS StoreList();
  ZKSTATUS RemoveAttrList();
  // The base record's list read again from the record and its clusters (an open
  // loads it already): 1535 when the record has no $ATTRIBUTE_LIST or its entries
  // changed and are not stored yet; 1513 for a list that fails its checks, which
  // leaves none loaded. FreeAttrList lets go of the loaded entries (1535 when they
  // changed and are not stored, or while an attribute is open); the walks then find
  // only the base record's attributes until the list is loaded again.
  ZKSTATUS LoadAttrList();
  ZKSTATUS FreeAttrList();

  // Record buffers by handle (0 the base record; the extension records the list
  // names are held from the open). OpenFrsBuf gives the buffer of record n with
  // one more use, or a new one of zeros (19 once 16 are held); CloseFrsBuf drops
  // a use and at the last writes a changed image and frees the buffer (21 for a
  // handle that names no slot, 4 for one not open; the base record's own use
  // stays). GetFrsBufHandle gives -1 for a record not held.
  ZKSTATUS OpenFrsBuf(u32 n, s32* handle);
  ZKSTATUS CloseFrsBuf(s32 handle);
  u8* GetFrsBuf(s32 handle);
  s32 GetFrsBufHandle(u32 n) const;
  ZKSTATUS SetFrsBufDirty(s32 handle, u32 value);
  // The attribute record a list entry names, in the held record (1517 none).
  ZKSTATUS FindAttrForListEntry(u32 record, u32 entry, u32* offset) const;

  // Walks over the attribute records of one record image (the base record or one
  // of its extension records, by number): 19 at the end marker; FirstAttr 1552 for
  // a record not in use, 1513 for a walk that leaves the bytes in use. The kept
  // walk follows the record's changes: after its current attribute is removed the
  // next step gives the one now in its place.
  ZKSTATUS FirstAttr(u32 record, u32* offset);
  ZKSTATUS NextAttr(u32 record, u32* offset);
  ZKSTATUS StartAttrWalk(u32 record, u32* offset);
  ZKSTATUS StartAttrWalkAt(u32 record, u32 type, s32 nameLength, const char16_t* name, s32 instance,
                           u32 firstPart, u32* offset);
  ZKSTATUS NextAttrWalk(u32* offset);
  void EndAttrWalk();
  // After bytes of a record image moved at position by delta, the walk moves with
  // them.
  void AdjustPointers(u32 record, u32 position, s32 delta);
  // Walks over the attribute list's entries (offsets in List()): 1535 without a
  // list, 19 past the last entry, 4 for an entry outside the list or of length 0.
  // FindListEntryAt gives, among the entries of the type, name, instance (below 0:
  // any) and record (~0: any), the last one with the greatest starting cluster not
  // above cluster (1517 none). The kept walk follows removals as the attribute
  // walk does.
  ZKSTATUS FirstListEntry(u32* offset) const;
  ZKSTATUS NextListEntry(u32* offset) const;
  ZKSTATUS FindListEntryAt(u32 type, s32 nameLength, const char16_t* name, s32 instance, u64 cluster,
                           u32 record, u32* offset) const;
  ZKSTATUS StartListWalk(u32* offset);
  ZKSTATUS StartListWalkAt(u32 type, s32 nameLength, const char16_t* name, s32 instance, u64 cluster,
                           u32 record, u32* offset);
  ZKSTATUS NextListWalk(u32* offset);
  void EndListWalk();

  // A new extension record of this file, laid out in use, named in the buffers (not
  // yet in the list); its number.
  ZKSTATUS NewExtensionRecord(u32* n);
  // An extension record that holds no attribute any more is written unused and its
  // MFT bit cleared.
  ZKSTATUS FreeExtensionIfEmpty(u32 n);

  // Attributes opened on this record share one object per attribute (mode
  // ATTR_MODE_*; with create a new one is added first, non-resident for mode 1,
  // else resident with the value given). 732 when all slots are taken.
  ZKSTATUS OpenAttr(u32 mode, u32 type, s32 nameLength, const char16_t* name, u32 create,
                    NTFS_ATTR** out, u32 valueLength = 0, const void* value = nullptr);
  // OpenAttr of the attribute with that instance (below 0: any) whose first part
  // lies in record (~0: any).
  ZKSTATUS OpenAttrEx(u32 mode, u32 type, s32 nameLength, const char16_t* name, s32 instance,
                      u32 create, u32 record, NTFS_ATTR** out);
  // The attribute whose first part is the attribute record at offset of record, or
  // the one a list entry (offset in List()) names; either residency.
  ZKSTATUS OpenAttrOfRecord(u32 record, u32 offset, NTFS_ATTR** out);
  ZKSTATUS OpenAttrOfListEntry(u32 entry, NTFS_ATTR** out);
  ZKSTATUS CloseAttr(NTFS_ATTR** attr);
  // Removes an attribute with its clusters and every part.
  ZKSTATUS DeleteAttr(NTFS_ATTR** attr);
  // DeleteAttr of a resident attribute only (1522), of a non-resident one only (1521).
  ZKSTATUS DeleteResidentAttr(NTFS_ATTR** attr);
  ZKSTATUS DeleteNonResidentAttr(NTFS_ATTR** attr);
  // The value a resident attribute created by OpenAttr without a value of its own
  // starts with (the caller keeps the bytes alive until then).
  void SetNewAttrValue(u32 length, const void* value) {
    newValueLength_ = length;
    newValue_ = value;
  }
  // An attribute record of one of the file's records (1517 none, 725 for type ~0),
  // as FindAttrInRecord matches it.
  ZKSTATUS FindAttr(u32 record, u32 type, s32 nameLength, const char16_t* name, s32 instance,
                    u32 firstPart, u32* offset);
  // Every run of the base record's non-resident attribute records, in attribute
  // order, copied into one set on the first call (null when there are none or
  // memory runs out); the set lives until the record closes.
  RUN_SET* GetRunSet();
  // 1 for an in-use record with the directory flag whose first $FILE_NAME says
  // directory; 4 for a null out.
  ZKSTATUS IsDirectory(u32* out);
  // A non-resident attribute's value replaced by length bytes: clusters grown or cut
  // to fit, data and initialized size the length (1521 for a resident one).
  ZKSTATUS WriteNonResidentValue(const void* bytes, u32 length, u32 type, s32 nameLength,
                                 const char16_t* name);

  u32 uses = 0;

 private:
  friend class NTFS_ATTR;
  struct BUFFER {
    u32 number;   // kFreeSlot for an empty slot
    std::vector<u8> bytes;
    u32 dirty;
    u32 uses;
  };
  static constexpr u32 kFreeSlot = ~0u;
  ZKSTATUS OpenAttrIn(u32 mode, u32 type, s32 nameLength, const char16_t* name, s32 instance,
                      u32 create, u32 record, NTFS_ATTR** out, u32 valueLength, const void* value);
  BUFFER* Buffer(u32 n);
  void DropBuffer(u32 n);
  u32 PlaceBuffer(BUFFER&& b);

  NTFS_FILESYSTEM* volume_ = nullptr;
  u32 number_ = 0;
  u32 flags_ = 0;   // 1 open, 2 valid, 4 in use, 8 dirty, 0x10 an extension, 0x20 list, 0x80 list changed
  std::vector<BUFFER> buffers_;   // [0] the base record
  std::vector<u8> list_;
  NTFS_ATTR* attrs_[FRS_OPEN_ATTRS_MAX] = {};
  RUN_SET* runSet_ = nullptr;
  u32 newValueLength_ = 0;
  const void* newValue_ = nullptr;
  u32 walkRecord_ = ~0u;   // the attribute walk: record and current attribute
  u32 walkAt_ = 0;
  u32 listWalk_ = ~0u;     // the list walk's current entry
};

// Every $FILE_NAME of the open record that names parent as its directory is taken
// out (with its list entry); an extension record that held one is written at once.
ZKSTATUS RemoveFileNamesOfParent(NTFS_FRS* frs, u32 parent);

// Every range of ranges (first cluster, count) cut out of the runs of each
// non-resident attribute of the base record that holds any of it (CutClusters);
// each cut is logged. The first failure ends the work.
ZKSTATUS RemoveClusterRanges(NTFS_FRS* frs, const NTFS_RUN* ranges);

class NTFS_ATTR {
 public:
  NTFS_ATTR() = default;
  ~NTFS_ATTR();
  NTFS_ATTR(const NTFS_ATTR&) = delete;
  NTFS_ATTR& operator=(const NTFS_ATTR&) = delete;

  // Finds the first part in the base record or through the list (1517 when there is
  // none) and, for a non-resident attribute, decodes its runs across every part.
  // instance (below 0: any) and record (~0: any) pick one attribute among several.
  ZKSTATUS Open(NTFS_FRS* frs, u32 mode, u32 type, s32 nameLength, const char16_t* name,
                s32 instance = -1, u32 record = ~0u);
  // Writes back changed runs and forgets the runs.
  ZKSTATUS Close();

  bool NonResident() const { return nonResident_; }
  NTFS_FRS* Frs() const { return frs_; }
  u32 Type() const { return type_; }
  // The first part's record and its attribute record in it.
  u32 PartRecord() const { return record_; }
  u8* Header();
  u64 GetDataSize();
  u64 GetAllocatedSize();
  u64 GetInitializedSize();
  // Sizes of a non-resident attribute: allocated ~0 stands for the data size rounded
  // up to clusters, initialized ~0 for the data size; the allocated size is stored
  // when forced or larger. For the unnamed $DATA the record's $FILE_NAMEs follow.
  // With update, each $FILE_NAME's directory entry takes the new sizes as well.
  ZKSTATUS SetSizes(u64 dataSize, u64 allocated, u64 initialized, u32 force, u32 update = 0);

  // Reads from offset, at most to the data size (*got); holes and bytes past the
  // initialized size read as zeros; 46 past the data.
  ZKSTATUS Read(u64 offset, void* buffer, u32 length, u32* got);
  // Non-resident: bytes over allocated clusters (722 for a position without
  // clusters, 46 past the allocation, before anything is written). Resident: the
  // whole value only (4 otherwise).
  ZKSTATUS Write(u64 offset, const void* bytes, u32 length);
  // A resident value given a new length and bytes; 1519 without room.
  ZKSTATUS ResizeResidentValue(u32 newLength, const void* bytes);
  // The resident value moved into clusters for newLength bytes; the old bytes at 0,
  // the rest zeros.
  ZKSTATUS MakeNonResident(u64 newLength);

  // Runs.
  const NTFS_RUN* Runs() const { return runs_; }
  u32 RunCount() const;
  u64 ClusterCount() const;   // positions the runs cover
  ZKSTATUS AppendRun(s32 cluster, u32 count);
  ZKSTATUS AddClusts(u32 count);
  // Clusters from position n on are released; n above the runs gives 1523.
  ZKSTATUS TruncateClusters(u64 n);
  // The run split at k: a new run after it takes the clusters from k on (955 past
  // its length).
  ZKSTATUS SplitRun(NTFS_RUN* run, u32 k);
  // Mapping pairs of the runs from *from on into capacity bytes (a closing 0
  // included); *from is left at the first run not written (null when all were).
  static ZKSTATUS EncodeRuns(const NTFS_RUN** from, u8* dest, u32 capacity, u32* bytes,
                             u64* clusters);
  // Writes a changed run list back into the first part and as many extension parts
  // as it needs; parts no longer needed are given up and, when every part fits the
  // base record again, the attribute list goes.
  ZKSTATUS WriteBackRuns();
  // Parts of an attribute in extension records. RemoveObsoleteParts mode 0 takes
  // every part of the attribute that starts after position 0, from the list entry
  // at offset entry on, out of its record and the list; mode 1 takes every later
  // part that lies in an extension record, and this attribute's first part comes
  // back into the base record when that record takes it (a list that then names
  // nothing outside the base record goes). An extension record left empty is
  // written unused and freed (a system record is laid out again). Other modes
  // give 951.
  ZKSTATUS RemoveObsoleteParts(u32 entry, u32 type, s32 nameLength, const char16_t* name, u32 mode);
  // A new part in a new extension record, named in the list (which is made when
  // missing): start 0 moves the first part there with its sizes; a later part gets
  // empty pairs and its positions from start. record and offset get its place.
  ZKSTATUS CreateExtensionPart(u64 start, u32* record, u32* offset);
  // The runs from runs on (whose first position is start) written as later parts,
  // each filling an extension record of its own.
  ZKSTATUS ContinueParts(const NTFS_RUN* runs, u64 start);
  // The part a list entry names, among the file's records: its record and the
  // attribute record's offset (1520 when the record's sequence number is not the
  // entry's, 1531 when the record is not one of the file's, 1517 no such part).
  ZKSTATUS LoadPart(u32 entry, u32* record, u32* offset);
  // The first part's extension record written when it changed (nothing for a
  // first part in the base record).
  ZKSTATUS WriteExtensionRecord();
  // Every change of the runs also forgets the run the last lookup found.
  void MarkRunsChanged() {
    flags_ |= 0x200;
    ForgetCachedRun();
  }
  bool RunsChanged() const { return flags_ & 0x200; }

  // Mapping. LookupCluster finds the run holding a position (from the run the last
  // lookup found when the position is not before it): the cluster (-1 and -2 passed
  // through), clusters left in the run from there, the run's first cluster and
  // length; 19 past the runs. Any output may be null.
  ZKSTATUS LookupCluster(u64 position, s64* cluster, u32* left, s32* runCluster, u32* runLength,
                         NTFS_RUN** run);
  // The same answered from the mapping pairs in the records, not the run list; 19
  // at or past the allocated size.
  ZKSTATUS LookupClusterFromPairs(u64 position, s64* cluster, u32* left, s32* runCluster,
                                  u32* runLength);
  // A byte offset: non-resident, the cluster, the offset in it and the clusters left
  // in its run (722 without clusters there); resident, the value's position in the
  // record buffer plus the offset (1518 for a value outside the record). 46 past
  // the data; 721 when the record was opened as an extension record.
  ZKSTATUS MapOffset(u64 offset, u64* cluster, u32* inCluster, u32* left);
  // The run whose clusters, end included, hold cluster, and its position; 19 none.
  ZKSTATUS FindRunByCluster(u32 cluster, NTFS_RUN** run, u64* position);
  // Over all runs: count, shortest, longest and average length; lowest first and
  // highest last cluster of the runs with clusters (0 when there are none).
  ZKSTATUS RunStats(u32* count, u32* shortest, u32* longest, u32* average, u32* lowest,
                    u32* highest);

  // The resident value and its length; null unless open and resident.
  u8* GetResidentValue(u32* length);
  // The attribute record changed: the record holding it is marked dirty.
  void MarkChanged();
  // Each run of a list appended (AppendRun).
  ZKSTATUS AppendRuns(const NTFS_RUN* list);
  // Every cluster given back and the empty run list written back.
  ZKSTATUS FreeRuns();
  // A run put into a list (this attribute's runs or another list) as InsertNode
  // places it: 1 the only run (also whenever the list is empty), 2 before the
  // reference, 3 after it, 4 at the end, 5 before the last run; 3 without memory.
  // Any change of a run list forgets the run the last lookup found.
  ZKSTATUS InsertRunNode(NTFS_RUN** list, NTFS_RUN* reference, s32 cluster, u32 count, u32 mode,
                         NTFS_RUN** made = nullptr);
  // Copies of every run of runs, in their order, put in as one block by mode; on
  // failure none of them stays.
  ZKSTATUS InsertRunNodes(NTFS_RUN** list, NTFS_RUN* reference, const NTFS_RUN* runs, u32 mode);
  void FreeRunList(NTFS_RUN** list);
  // The first bits of the attribute's value loaded into a bitmap, or written from
  // it: (bits + 7) / 8 bytes at offset 0. A resident value is rewritten with that
  // length; a non-resident one written through its runs.
  ZKSTATUS ReadBits(USAGE_BITMAP* bitmap, u32 bits);
  ZKSTATUS WriteBits(USAGE_BITMAP* bitmap, u32 bits);

  // Cluster moves. CutClusters takes the volume clusters [first, first + count) out
  // of the runs and releases them; later data moves down, no hole is left (19 when
  // no run holds first).
  ZKSTATUS CutClusters(u32 first, u32 count);
  // Copies count clusters from one place on the volume to another: the old range
  // released, the new one set (an overlap copies in the safe direction).
  ZKSTATUS CopyClusters(u32 from, u32 to, u32 count);
  // The run from k on moved to one new free place (nearby without granularity);
  // it joins a run before or after it that then touches it. When no single place
  // exists, only its parts inside reserved extents move, each to free clusters
  // anywhere outside them (728 for a part that cannot be placed whole; 1551 when
  // no part lies in an extent, nothing moved).
  ZKSTATUS RelocateRun(NTFS_RUN* run, u32 k, u32 granularity);
  // The n clusters from position moved onto [target, target + n), which must be
  // free (1538); holes stay holes.
  ZKSTATUS MoveRunsTo(u64 position, u32 target, u32 n);
  // Position p lands at target + p for the runs covering the first n clusters,
  // which become one run; the target clusters must be free or already this
  // attribute's at the same position (1538), and hold no hole (722).
  ZKSTATUS MoveAttrToOneRun(u32 target, u32 n);

  // Blocks with update-sequence fix-ups. Reads check the signature (index buffer
  // 1508, log record page 1509, restart page 1510), the update-sequence offset and
  // count (1527) before removing the fix-ups; writes check the same, apply the
  // fix-ups, write and remove them again, so the caller's copy keeps its bytes.
  // Log pages are 4096 bytes, page n at n x 4096.
  ZKSTATUS ReadIndexBlock(u64 offset, u32 size, u8* buffer);
  ZKSTATUS WriteIndexBlock(u64 offset, u32 size, u8* buffer);
  ZKSTATUS ReadLogRecordPage(u32 n, u8* buffer);
  ZKSTATUS ReadRestartPage(u32 n, u8* buffer);
  ZKSTATUS WriteRestartPage(u32 n, u8* buffer);
  // Byte offset of an index VCN: clusters up to 4096 bytes count whole, larger
  // ones in 512-byte units; IndexBlockUnits is one index buffer in those units.
  u64 IndexBlockOffset(u64 vcn) const;
  u32 IndexBlockUnits() const;

  // A run reaching at or past the planned cluster count is split there and the
  // part beyond mapped: its offset in the old extents (their lengths before the one
  // holding it, plus its place in that one) names the same offset in the new
  // extents, whose runs replace it. 1547 when either list misses it.
  ZKSTATUS FixSotfRun(NTFS_RUN* run, const SOTF_EXTENT* oldExtents, const SOTF_EXTENT* newExtents);

  u32 refs = 0;

 private:
  ZKSTATUS ReadBlock(u64 offset, u32 size, u8* buffer, const char* signature, u32 usaOffset,
                     ZKSTATUS signatureFault);
  ZKSTATUS WriteBlock(u64 offset, u32 size, u8* buffer, const char* signature, u32 usaOffset,
                      ZKSTATUS signatureFault);
  void ForgetCachedRun() {
    cachedRun_ = nullptr;
    cachedStart_ = 0;
  }
  ZKSTATUS DecodeParts(RUN_DECODE* state);
  ZKSTATUS MoveOutOfReservedExtents(NTFS_RUN* run, u32 granularity);
  // The name as the record searches take it (an unnamed attribute only matches unnamed).
  s32 NameArg() const;
  friend class NTFS_FRS;
  ZKSTATUS Locate(u32* offset);
  bool Matches(u32 type, s32 nameLength, const char16_t* name) const;
  ZKSTATUS DecodeRuns();
  // Pairs of the runs from *from into the first part, as many as its record holds
  // (*from is left at the first run not placed); its positions follow them.
  ZKSTATUS PlaceFirstPart(const NTFS_RUN** from);
  // The first part of $MFT's data: the runs of its first 16 records (a run split
  // there), the list made when missing; *from is left at the rest.
  ZKSTATUS PlaceMftFirstPart(const NTFS_RUN** from);
  ZKSTATUS MoveFirstPart(u32 toRecord);
  // Mode 1 of RemoveObsoleteParts.
  ZKSTATUS RemoveExtensionParts(u32 type, s32 nameLength, const char16_t* name);
  // Bytes of the mapping pairs of the whole run list, the closing 0 included.
  u32 PairsBytes() const;

  NTFS_FRS* frs_ = nullptr;
  u32 type_ = 0;
  std::vector<char16_t> name_;
  u32 record_ = 0;     // record holding the first part
  u16 instance_ = 0;   // the first part's instance there
  bool nonResident_ = false;
  u32 flags_ = 0;   // 1 open, 0x200 runs changed
  NTFS_RUN* runs_ = nullptr;
  NTFS_RUN* cachedRun_ = nullptr;
  u64 cachedStart_ = 0;
};
