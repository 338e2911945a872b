// The file-system object of an NTFS partition, read side: the boot sector and its
// checks, the MFT's runs from record 0, records read through them with their
// fix-ups, attribute values read through their runs (holes and bytes past the
// initialized size as zeros), the volume version, label and serial number. All
// sectors are relative to the partition start and go through the base's handle.
#pragma once
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "engine/core/ZkTypes.h"
#include "engine/fsbase/FsBase.h"
#include "fs/ntfs/NtfsRunSet.h"

struct PART_INFO;
class USAGE_BITMAP;
class BAD_SECT_LIST;
class NTFS_FRS;
class NTFS_ATTR;
class DIR_LIST;
class NTFS_INDEX;
struct NTFS_OPEN_FILE;
struct NTFS_LISTED;

constexpr u32 NTFS_LABEL_BYTES_MAX = 510;

// Where NTFS_FILESYSTEM's methods are:
//   NtfsFs.cpp            life cycle, boot sector, mounting the MFT, reading records,
//                         attributes, runs and volume information
//   NtfsFrs.cpp           open records and their attributes and indexes
//   NtfsBitmaps.cpp       volume and MFT bitmaps, cluster and record allocation,
//                         reserved extents, writing records, attributes and runs
//   NtfsClusterCache.cpp  the cluster cache and sector writes
//   NtfsClusterMap.cpp    usage bitmaps, bad clusters and sectors, shrink minimum
//   NtfsVolumeWrite.cpp   boot sector, geometry, serial, label, MFT mirror and growth,
//                         $LogFile clients
//   NtfsFileOps.cpp       path lookup, listing, new files and directories, short names
//   NtfsFileOpsEdit.cpp   delete, rename, move, attributes and times
//   NtfsOpenFile.cpp      open files: read, write, seek, size, extents
//   NtfsCheckRepair.cpp   the check's repairs
//   NtfsWriteGuard.cpp    system-file checks and the write refusal
//   NtfsResizeMoves.cpp   resize steps (system runs, mirror cluster, resized boot)
//   NtfsShrinkOtf.cpp     shrink on the fly (Resize)
//   NtfsIndex.cpp         the upcase table
class NTFS_FILESYSTEM : public FILESYSTEM_BASE {
 public:
  explicit NTFS_FILESYSTEM(PART_INFO* pi);
  ~NTFS_FILESYSTEM() override;

  // Mounts with no planned count, no lock, version 1.2 asked for.
  ZKSTATUS Init() override;
  // Init, except that a volume mounted so stays mounted while no disk was written
  // since but through this object (its state in memory is then the disk's), and
  // while records are open, which a new mount would free under their users.
  ZKSTATUS InitIfNeeded() override;
  ZKSTATUS UnInit() override;
  u32 GetSerialNumber() override;
  // A new serial (0: a generated one) with a zero high word, written with the
  // backup boot sector.
  ZKSTATUS SetSerialNumber(u32 serial) override;
  // Heads and sectors per track in the boot sector and its saved copies; the
  // boot sector's own values change nothing.
  ZKSTATUS SetGeometry(u32 heads, u32 sectorsPerTrack) override;
  // Hidden sectors: the partition's start, or its disk's sectors per track for a
  // logical partition.
  ZKSTATUS UpdateHiddenSectors() override;
  // UTF-16 into buffer (length bytes), zero-terminated at its last even position.
  ZKSTATUS GetVolumeLabel(char* buffer, u32 length) override;

  // With newVolume an empty volume is laid out in memory instead of mounted: the
  // asked version (1.x or 3.x, else 1.2), $MFT's data of 16 (1.x) or 32 records in
  // one run at the boot sector's cluster and its $BITMAP, records 0-15 taken, an
  // empty $Bitmap record, the clusters from planned on taken. Records 0 and 6 stay
  // open and are written by the unmount.
  ZKSTATUS InitVolume(u32 planned, u32 newVolume, u32 lock, u32 major, u32 minor);
  ZKSTATUS InitBoot(u8* dest);
  // One record with its fix-ups removed, checked as RecordFromDisk does.
  ZKSTATUS ReadFrs(u32 n, u8* buffer, u32 mustBeInUse);
  // Bytes of the value of the attribute at attrOffset of a checked base record:
  // resident from the record, non-resident through its runs. Reads end at the data
  // size (*got bytes); an offset past it gives 46.
  ZKSTATUS ReadAttr(const u8* record, u32 attrOffset, u64 offset, void* buffer, u32 length,
                    u32* got);
  // A base record with the extension records its attribute list names, each read
  // in use and checked (an extension must name this base with its sequence number,
  // 1520), and the list itself, checked. A record that is an extension gives 721.
  struct RECORD_SET {
    u32 number = 0;
    std::vector<u8> base;
    std::vector<u8> list;   // entries; empty without a list
    std::vector<std::pair<u32, std::vector<u8>>> extensions;
    const u8* Record(u32 n) const;
  };
  ZKSTATUS ReadRecordSet(u32 n, RECORD_SET* set);
  // The entries of the $ATTRIBUTE_LIST at listAt of a checked base record: a
  // resident value in place (its offset non-zero and inside the record, 1513), a
  // non-resident one read whole through its runs; checked as a list (1513).
  ZKSTATUS ReadAttrList(const u8* record, u32 listAt, std::vector<u8>* list);
  // Reads an attribute's value across all its parts (name as FindAttrInRecord
  // takes it); size, when asked, gets the data size. Every part must continue the
  // runs of the one before it, so none is decoded twice (1533).
  ZKSTATUS ReadData(const RECORD_SET& set, u32 type, s32 nameLength, const char16_t* name,
                    u64 offset, void* buffer, u32 length, u32* got, u64* size);
  // The first 12 bytes of $Volume's $VOLUME_INFORMATION.
  ZKSTATUS ReadVolumeInformation(u8* dest);
  u64 GetFrsCount() const;
  u64 GetMftBitmapBits() const { return (GetFrsCount() + 63) / 64 * 64; }

  // Bytes written over the value of a non-resident attribute of a checked base
  // record, inside its initialized size (46 past it; growing the value is not done
  // here). A position without clusters gives 722 before anything is written.
  ZKSTATUS WriteAttr(const u8* record, u32 attrOffset, u64 offset, const void* buffer, u32 length);
  // One record written through $MFT's data with its fix-ups applied; the caller's
  // buffer is as it was afterwards. Records 0-3 also go to the MFT mirror.
  ZKSTATUS WriteFrs(u32 n, u8* buffer);
  // Sector 0 and, when it lies past the clusters, the partition's last sector.
  ZKSTATUS WriteBootSector();
  // The first four records copied to $MFTMirr; mirrorCluster gets its first cluster.
  ZKSTATUS UpdateMftMirror(u32* mirrorCluster);
  // $Volume's $VOLUME_NAME: up to 255 characters (none or empty: an empty value);
  // 1519 when the record has no room.
  ZKSTATUS SetVolumeLabel(const char16_t* text);
  // The MFT grown by more records (at least to 32; with round to a multiple of 8),
  // its bitmap with it; the new records are written empty.
  ZKSTATUS ExtendMft(u32 more, u32 round);
  // The 32-bit word 20 bytes into the first client record of both $LogFile restart
  // pages cleared; a page that is not a sound "RSTR" page (1510, 1527), or offsets
  // outside it (1510), write nothing.
  ZKSTATUS ResetLogFileClients();

  // Bad clusters in $BadClus:$Bad, where bad cluster d sits at stream position d.
  // AddBadClusters appends the sorted sectors' clusters after position previous,
  // holes between them and to total (1035 past it); a cluster set in the volume
  // bitmap that is not in inStream (a file's) is logged and left out.
  ZKSTATUS AddBadClusters(NTFS_ATTR* stream, u32 previous, u32 total, BAD_SECT_LIST* list,
                          const std::vector<u32>& inStream);
  ZKSTATUS AddBadSectors(BAD_SECT_LIST* list) override;
  ZKSTATUS ClearBadSectors() override;
  ZKSTATUS GetBadSectors(BAD_SECT_LIST* list) override;
  // Absolute sectors; the volume bitmap is written.
  ZKSTATUS SetBadSectors(BAD_SECT_LIST* list) override;

  // Usage maps of clusters (flags: 2 the volume bitmap less the bad clusters only,
  // else user files' data left out; 4 and 8 leave out their $FILE_NAME and
  // $SECURITY_DESCRIPTOR as well; 0x10 keeps only the first clusters of the paging
  // and hibernation files). The first map is the object's, a second the caller's.
  ZKSTATUS GenerateBitmap(USAGE_BITMAP** map, u32 flags) override;
  // Flags 1 and 2 ask for the first and the second map (the second less the
  // first); the other flags go to GenerateBitmap.
  ZKSTATUS GenerateBitmaps(USAGE_BITMAP** map, USAGE_BITMAP** second, u32 flags) override;
  // The volume bitmap with the bad clusters cleared (not marked changed) and the
  // target's bad sectors added to list; 122 when one lies in a used cluster.
  ZKSTATUS GenerateBitmapWithBadList(USAGE_BITMAP** map, BAD_SECT_LIST* list, PART_INFO* target) override;
  // The smallest cluster count a shrink in place can reach.
  ZKSTATUS CalcMinSotf(u32* clusters);

  // The two bitmaps, kept in memory. The MFT bitmap is loaded at mount; the volume
  // bitmap (a MiB on a large volume) at its first use, which finds it as the mount
  // did, since nothing changes it before; null when it cannot be read. A write puts
  // only the sectors whose bytes changed since the last write (or the load) on the
  // disk.
  USAGE_BITMAP* VolumeBitmap();
  USAGE_BITMAP* MftBitmap() const { return mftBitmap_; }
  void MarkVolumeBitmapChanged() { flags_ |= 8; }
  void MarkMftBitmapChanged() { flags_ |= 0x10; }
  bool VolumeBitmapChanged() const { return flags_ & 8; }
  bool MftBitmapChanged() const { return flags_ & 0x10; }
  ZKSTATUS WriteVolumeBitmap();
  ZKSTATUS WriteMftBitmap();
  u64 FreeClustersAtMount();
  // Clear bits of the volume bitmap below the cluster count; counted from the
  // disk's bytes when the bitmap is not loaded yet (an estimate of free space
  // needs no map).
  ZKSTATUS CountFreeClusters(u64* free);

  // A free record: from 16 for a system record, else from 24 passing over the
  // first free one (kept for the MFT's own extension records). The bit is set.
  ZKSTATUS AllocateFrs(u32 system, u32* n);
  ZKSTATUS FreeFrs(u32 n);

  // Clusters for count positions, set in the volume bitmap, as a new run list (free
  // it with FreeNodes). With a granularity g the count is rounded up to a multiple
  // of g and every piece starts on one. Next to a neighbour with real clusters
  // first: the free gap after it (A), after the run before it (B), the gap that
  // ends where the run after it starts (C), none touching a reserved extent; a gap
  // that holds the whole count takes it alone, else the first of A+B, A+C, B+C (or
  // all three) that suffices. The rest from the allocation hint, then from cluster
  // 0; never at or past the planned count. contiguous asks for one run; without
  // keep the bits are cleared again (the caller places the clusters itself). 1551
  // when too few are free (nothing kept).
  ZKSTATUS AllocateRuns(u32 count, const NTFS_RUN* neighbour, u32 granularity, u32 contiguous,
                        u32 keep, NTFS_RUN** list);
  u32 AllocationGranularity() const { return granularity_; }
  void SetAllocationGranularity(u32 g) { granularity_ = g; }
  // Clusters for bytes, rounded up to the granularity.
  u64 BytesToClusters(u64 bytes) const;
  u64 RoundToClusters(u64 bytes) const { return (bytes + clusterBytes_ - 1) / clusterBytes_ * clusterBytes_; }

  // The cache of single clusters that partial reads and writes of attribute data
  // go through: 16 slots, a hit or the first empty one, else the oldest (the lowest
  // slot among equals). The cache is write-through: a change to a cached cluster is
  // stored at once. Direct writes of whole clusters drop the slots they cover.
  static constexpr u32 kClusterCacheSlots = 16;
  ZKSTATUS LoadCluster(u32 cluster, u8** buffer, u32* slot);
  ZKSTATUS StoreCluster(u32 slot);
  // Every slot empty, nothing written: the next load reads the disk again.
  void ClearClusterCache();
  // Whether a cached cluster was written since the mount.
  bool ClusterStored() const { return flags_ & 0x20; }

  // Cluster ranges being vacated, sorted by first cluster, at most 63: the
  // allocator leaves them alone.
  struct RESERVED_EXTENT {
    u32 first;
    u32 count;
  };
  void ClearReservedExtents() { reserved_.clear(); }
  // Joins an extent that ends at first or begins at first + count; null when 63
  // are in use.
  RESERVED_EXTENT* AddReservedExtent(u32 first, u32 count);
  void RemoveReservedExtent(RESERVED_EXTENT* entry);
  // The first extent that holds first or end - 1 or begins inside [first, end).
  RESERVED_EXTENT* FindReservedExtent(s64 first, s64 end);
  u32 IsReservedExtentInUse();
  // A free run [start, end) clipped at the first extent it touches: mode 2 moves a
  // start inside it to its end (an empty run) and an end reaching into it to its
  // start; mode 1 moves the start to its end, both to its start when that passes
  // the end.
  void ClipToReservedExtents(u64* start, u64* end, u32 mode);
  const std::vector<RESERVED_EXTENT>& ReservedExtents() const { return reserved_; }

  // Clears the real runs' clusters and moves the allocation hint.
  ZKSTATUS ReleaseRuns(const NTFS_RUN* runs);
  u64 AllocationHint() const { return hint_; }
  u64 DefaultHint() const;

  // Open records are shared: a record already open gets one more use, whatever the
  // mode; otherwise it is read (NTFS_FRS::Open) into a free slot of the table (733
  // when all are taken). CloseFrs drops a use and closes at the last (4 for a
  // record not in the table); the pointer is cleared.
  ZKSTATUS OpenFrs(u32 n, u32 mode, NTFS_FRS** out);
  ZKSTATUS CloseFrs(NTFS_FRS** frs);
  // The reference lets go of what it held (CloseFrs) and takes one more use of an
  // open record (6 for one not in the table); the release's failure is returned.
  ZKSTATUS AddFrsRef(NTFS_FRS* record, NTFS_FRS** reference);
  // Closes every record still open, writing what changed.
  void CloseOpenRecords();
  // A record (mode 4) with one of its attributes (either residency), or one of its
  // indexes; a failed attribute or index open closes the record again.
  ZKSTATUS OpenFrsAttr(u32 n, u32 type, s32 nameLength, const char16_t* name, NTFS_FRS** record,
                       NTFS_ATTR** attr);
  ZKSTATUS CloseFrsAttr(NTFS_FRS** record, NTFS_ATTR** attr);
  ZKSTATUS OpenFrsIndex(u32 n, u32 nameLength, const char16_t* name, NTFS_FRS** record,
                        NTFS_INDEX** index);
  ZKSTATUS CloseFrsIndex(NTFS_FRS** record, NTFS_INDEX** index);
  // An empty record image of this volume's layout (record bytes, version).
  void FormatFrs(u8* buffer, u16 flags, u32 n) const;
  // Clusters in the real runs of $BadClus:$Bad.
  ZKSTATUS GetBadClusterCount(u64* count);

  // The $UpCase table (record 10's data), read once a mount and shared with the
  // indexes: nothing changes it while the volume is mounted (writing record 10
  // drops it).
  ZKSTATUS UpCaseTable(std::shared_ptr<const std::vector<char16_t>>* table);

  // ---- Files and directories by path and record (NtfsFileOps*.cpp) ----
  // The listing slots: the directory's names in the listing mode (GetDirList: 4
  // for mode ~0); 503 for a path that is not a directory.
  ZKSTATUS ReadDirectory(DIR_LIST* list, const char* path, u32 flags) override;
  // The same listing handed entry by entry to sink (NtfsIndex.h).
  ZKSTATUS ReadDirectory(const char* path, u32 flags,
                         ZKSTATUS (*sink)(const NTFS_LISTED& entry, void* user), void* user);
  ZKSTATUS GetDirList(DIR_LIST* list, const char* path, u32 flags) override;
  // With inSystemDirectory: whether the walk went through a system directory, as
  // far as it got.
  ZKSTATUS FindFileByPath(const char* path, u32* record, u32* parent, u32 start = 5,
                          bool* inSystemDirectory = nullptr);
  // Whether a path names a system file or lies inside a system directory ($Extend
  // and everything under it); a missing last name is judged by its directories.
  ZKSTATUS IsSystemPath(const char* path, bool* system);
  // A new file or directory (attributes: NTFS flags) with its names, entered in its
  // directory; with checkExists an existing name gives 300 first.
  ZKSTATUS CreateFile(const char* path, u32 attributes, u32* record, u32* parent, u32 checkExists);
  ZKSTATUS CreateDirectory(const char* path, u32 attributes, u32* record, u32* parent,
                           u16* sequence);
  // A DOS name (UTF-16, bytes of buffer) that no entry of the directory uses; fits
  // says the long name is itself a free 8.3 name there.
  ZKSTATUS MakeShortName(char16_t* buffer, u32 bytes, const char16_t* longName, u32 directory,
                         u32* fits);
  ZKSTATUS GetShortName(const char* path, u32 bytes, char* buffer);
  // The record's names under the directory (every directory for ~0) leave the
  // indexes; 504 when no directory names it.
  ZKSTATUS DeleteFrsFromIndexes(u32 record, u32 directory);
  ZKSTATUS DeleteFile(u32 record, u32 release, u32 writeBitmaps);
  // Removes only the path's own names when the record has others.
  ZKSTATUS DeleteFile(const char* path);
  // The record's names under oldDirectory (every name for ~0) move to directory.
  ZKSTATUS MoveFileFrs(u32 record, u32 directory, u32 oldDirectory = ~0u);
  ZKSTATUS Rename(const char* oldPath, const char* newPath, const char* shortName);
  ZKSTATUS RenameFile(const char16_t* oldPath, const char16_t* newPath, const char16_t* shortName);
  ZKSTATUS IsDirectory(u32 record, u32* flag);
  ZKSTATUS GetAttributes(u32 record, u32* attributes);
  // Read-only, hidden, system and archive take the given bits; every other flag
  // stays.
  ZKSTATUS SetAttributes(u32 record, u32 attributes, u32 updateIndex);
  ZKSTATUS GetDateTime(u32 record, u64* created, u64* accessed, u64* modified, u64* changed);
  // Times of ~0 stay; all four ~0 gives 4.
  ZKSTATUS SetDateTime(u32 record, u64 created, u64 accessed, u64 modified, u64 changed,
                       u32 updateIndex);
  // ---- Repairs of the check (NtfsCheckRepair.cpp) ----
  // Each locks the volume (one already locked stays so) and writes at once; a
  // failed write gives 49.
  ZKSTATUS FixBadFileLength(u32 record, u32 type);
  ZKSTATUS FixBadIndexInfo(u32 record);
  ZKSTATUS FixBadVolumeBitmap(u32 record, USAGE_BITMAP* map);
  // answer 6 frees the clusters, 5 saves them as "\FILEnnnn.ZKE" in the root.
  ZKSTATUS FixLostClusters(u32 first, u32 last, u32 answer);
  // answer 2 deletes every listed record, 4 every one but the answer's; protected
  // system records stay, and the clusters of those kept stay marked used.
  ZKSTATUS FixCrossLinkedInfo(class NTFS_CROSS_LINK_PROBLEM* problem, class FIX_ANSWER* answer);
  // ---- Open files (NtfsOpenFile.cpp) ----
  // Close brings sizes, clusters and directory entries up to date (4 for none).
  // Reads give zeros for holes and past the initialized size; a write zeroes what
  // lies between the initialized size and its start.
  ZKSTATUS CloseFile(NTFS_OPEN_FILE* file);
  ZKSTATUS Read(NTFS_OPEN_FILE* file, void* buffer, u32 count);
  ZKSTATUS Write(NTFS_OPEN_FILE* file, const void* buffer, u32 count);
  ZKSTATUS Seek(NTFS_OPEN_FILE* file, u64 position);
  u64 GetFileSize(NTFS_OPEN_FILE* file);
  ZKSTATUS SetFileSize(NTFS_OPEN_FILE* file, u64 size);
  // The unnamed $DATA's clusters as sectors of the partition.
  FILE_EXTENTS* GetFileExtents(const char* path) override;
  // Security ids of new files and directories on 3.x; 0 until known.
  u32 fileSecurityId = 0;
  u32 directorySecurityId = 0;

  // ---- Resize (NtfsResize.cpp) ----
  // After $MFT's data or bitmap, $MFTMirr's or $Bitmap's data moved, the volume's
  // own copy of their runs follows (record 0, 1 or 6, the attribute type).
  ZKSTATUS FollowSystemRuns(u32 record, u32 type, const NTFS_RUN* runs);
  // The boot sector with a new total and MFT and mirror clusters (high words 0),
  // written to sector 0 and, unless ~0, to backupSector; the cluster count follows.
  ZKSTATUS WriteResizedBoot(u64 totalSectors, u32 mftCluster, u32 mirrorCluster, u32 backupSector);
  u32 MftFirstCluster() const { return mftRuns_ ? static_cast<u32>(mftRuns_->cluster) : 0; }
  // The boot sector's value while the mirror is not kept.
  u32 MirrorFirstCluster() const;
  // Growing: runs may name clusters up to the new count before the boot sector
  // says so.
  void SetClusterCount(u64 clusters) { clusterCount_ = clusters; }
  // Nothing of the bitmaps is written by the unmount (their place on disk changed).
  void ForgetBitmapChanges() { flags_ &= ~0x18u; }
  // The shrink in place (zkShrinkNtfsOnTheFly): context1 the relocation extents,
  // context2 the new runs (SOTF_EXTENT lists, either may be null).
  ZKSTATUS Resize(u32 currentSects, u32 newSects, void* context1, void* context2) override;

  bool Mounted() const { return flags_ & 1; }
  u32 ClusterBytes() const { return clusterBytes_; }
  u32 RecordBytes() const { return recordBytes_; }
  u32 IndexBlockBytes() const { return indexBytes_; }
  u64 ClusterCount() const { return clusterCount_; }
  // Clusters the allocator may use: inside the volume and inside the partition.
  u64 PlannedClusterCount() const { return plannedClusters_; }
  u32 MajorVersion() const { return major_; }
  u32 MinorVersion() const { return minor_; }
  const u8* BootSector() const { return boot_; }
  // Before the first write of a mount: 0 when the system files' runs, the volume
  // bitmap and the MFT mirror are fit to write by, else the code of what is not
  // (the debug log names it). Reading stays allowed.
  ZKSTATUS WriteRefusal();
  // Before a write changes the directory's $I30 index: 0 when the index's own shape
  // is sound (its nodes, blocks and block bitmap, as the check finds them), else
  // the check's code. The records its entries name are not read.
  ZKSTATUS IndexWriteRefusal(u32 directory);
  // Before a delete gives back the record's clusters: 0 when every run lies inside
  // the volume (else 1533) and every cluster is its own once and marked used
  // (else 1534, as the check finds a cluster claimed twice).
  ZKSTATUS ClusterWriteRefusal(u32 record);

 private:
  friend class NTFS_FRS;
  friend class NTFS_ATTR;
  // Bytes of a run list from a byte offset; holes and bytes at or past initialized
  // read as zeros.
  ZKSTATUS ReadRuns(const NTFS_RUN* runs, u64 initialized, u64 offset, u8* buffer, u32 length);
  ZKSTATUS MountMft(u8* record0);
  ZKSTATUS CheckSystemFiles(const char** why, u32* which);
  ZKSTATUS LayOutNewVolume(u32 planned, u32 major, u32 minor);
  ZKSTATUS LoadBitmaps(const u8* record0, u32 bitmapAt);
  // The volume bitmap's bits from the disk, as LoadBitmaps found them described.
  ZKSTATUS LoadVolumeBitmapBits();
  // Bytes at a byte offset of a run list, through 512-byte sectors; every position
  // must have clusters (722 before anything is written).
  ZKSTATUS WriteRuns(const NTFS_RUN* runs, u64 offset, const u8* buffer, u32 length);
  // Puts the sectors of image that differ from written on the disk.
  ZKSTATUS WriteChangedBytes(const NTFS_RUN* runs, u32 residentRecord, const std::vector<u8>& image,
                             std::vector<u8>* written);
  // The same for length bytes of image standing at byte from of the value.
  ZKSTATUS WriteChangedRange(const NTFS_RUN* runs, size_t from, const u8* image, size_t length,
                             std::vector<u8>* written);
  ZKSTATUS LoadMirror();
  // Sectors written straight to the disk; cached clusters they touch are dropped.
  ZKSTATUS WriteSectors(u64 sector, const void* bytes, u32 sectors);
  // Every write of this object ends here, so that InitIfNeeded can tell them from
  // writes by anything else.
  ZKSTATUS WriteOwnSectors(u64 sector, const void* bytes, u32 sectors);
  // Of a cached cluster only the sectors that hold the bytes [first, first + bytes).
  ZKSTATUS StoreClusterBytes(u32 slot, u32 first, u32 bytes);
  void ForgetCachedClusters(u64 first, u64 count);
  ZKSTATUS MirrorRecords(u32 first, u32 count, const u8* bytes);
  ZKSTATUS WriteResidentValue(u32 record, u32 type, u32 offset, const u8* bytes, u32 length);
  // Free runs from start up to limit, set in the volume bitmap, onto list (before
  // its last run with beforeLast); the clusters still missing, kNone without memory.
  u32 SearchFreeRuns(u64 start, u64 limit, u32 count, u32 contiguous, u32 beforeLast, u32 g,
                     NTFS_RUN** list);

  u8 boot_[512];
  u8 volumeInfo_[12];
  u32 clusterBytes_ = 0;
  u32 recordBytes_ = 0;
  u32 sectorsPerRecord_ = 0;
  u32 sectorsPerCluster_ = 0;
  u32 indexBytes_ = 0;
  u64 clusterCount_ = 0;
  u64 plannedClusters_ = 0;
  u32 major_ = 0;
  u32 minor_ = 0;
  u32 flags_ = 0;   // 1 mounted, 8 volume bitmap changed, 0x10 MFT bitmap changed, 0x20 a cached cluster stored, 0x40 laid out new
  u32 lockedByMount_ = 0;
  NTFS_RUN* mftRuns_ = nullptr;
  u64 mftDataSize_ = 0;
  u64 mftInitialized_ = 0;
  struct CACHE_SLOT {
    u16 flags;   // 1 valid
    u16 age;
    u32 cluster;
  };
  CACHE_SLOT cacheSlots_[kClusterCacheSlots] = {};
  u8* cacheBytes_ = nullptr;   // one cluster per slot
  USAGE_BITMAP* volumeBitmap_ = nullptr;
  USAGE_BITMAP* mftBitmap_ = nullptr;
  std::vector<u8> volumeWritten_;   // the bitmaps' bytes as they are on the disk
  std::vector<u8> mftWritten_;
  NTFS_RUN* volumeBitmapRuns_ = nullptr;   // null for a resident $Bitmap value
  NTFS_RUN* mftBitmapRuns_ = nullptr;
  u64 volumeBitmapBytes_ = 0;   // bytes the disk holds of each
  u64 volumeBitmapInitialized_ = 0;
  u32 volumeBitmapBits_ = 0;
  bool volumeBitmapPending_ = false;   // described at mount, not read yet
  u64 mftBitmapBytes_ = 0;
  u64 freeAtMount_ = 0;
  u64 hint_ = 0;
  u32 hintFlag_ = 0;
  std::vector<NTFS_FRS*> openRecords_;
  u32 granularity_ = 0;
  NTFS_RUN* mirrorRuns_ = nullptr;   // $MFTMirr's data, null when it cannot be kept
  u64 mirrorBytes_ = 0;
  std::vector<RESERVED_EXTENT> reserved_;
  std::shared_ptr<const std::vector<char16_t>> upcase_;
  u64 writesSeen_ = 0;       // phyWriteCount() after the mount and each own write
  // Records read ahead: a run of record reads with no write between them (a check,
  // a listing) takes $MFT's data a window at a time. Any write drops the windows.
  // A few are held, the least recently used replaced: a listing reads its
  // directories' records (the root's, its parents') between those of their files.
  bool ReadFrsAhead(u64 offset, u8* buffer);
  void DropFrsWindow();
  static constexpr u32 kFrsWindows = 4;
  struct FRS_WINDOW {
    std::unique_ptr<u8[]> bytes;   // not cleared first: the read fills it
    u32 length = 0;                // 0 when nothing is held
    u64 at = 0;                    // byte offset of the window in $MFT's data
    u64 writes = ~0ull;            // phyWriteCount() when it was read
    u64 used = 0;                  // when it last answered
  };
  FRS_WINDOW mftWindows_[kFrsWindows];
  u64 mftWindowUses_ = 0;
  u64 lastFrsReadWrites_ = ~0ull;   // phyWriteCount() at the last record read
  u32 quietFrsReads_ = 0;           // record reads in a row with no write between
  bool mftWindowFailed_ = false;    // a window could not be read: records one by one
  // The last path FindFileByPath found, while no disk is written.
  struct PATH_MEMO {
    bool held = false;
    std::string path;
    u32 start = 0;
    u32 record = 0;
    u32 parent = 0;
    bool inSystem = false;
    u64 writes = 0;   // phyWriteCount() when it was walked
  };
  PATH_MEMO pathMemo_;
  bool plainMount_ = false;  // mounted as Init mounts
  bool writeChecked_ = false;   // WriteRefusal has looked at this mount
  ZKSTATUS writeFault_ = ZK_OK;

 public:
  // The boot sector the next Init takes instead of reading sector 0 (a merge's
  // shift keeps that sector off the disk while it holds a partition table).
  void UseBootSector(const u8* boot) { bootSource_ = boot; }

 private:
  const u8* bootSource_ = nullptr;
};

// "name:parent" of a record's first $FILE_NAME, the name in the interface code
// page, in a new buffer the caller frees with zkFreeMemory. 4 for a partition that
// is not NTFS; 1522 for a non-resident $FILE_NAME.
ZKSTATUS GetRecordNameText(PART_INFO* pi, u32 recordNumber, char** text);
