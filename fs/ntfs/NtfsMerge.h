// Joining two adjacent NTFS volumes of one disk: the secondary's descriptors
// brought into the target's $Secure before its records are renumbered, and the
// secondary's records given the target's ids.
#pragma once
#include <functional>
#include <map>
#include <vector>

#include "engine/core/ZkTypes.h"

class NTFS_FILESYSTEM;
class NTFS_FRS;
class NTFS_INDEX;

constexpr u32 SECURITY_MAP_ROWS = 925;
// A descriptor's smallest form: its 20-byte header.
constexpr u32 SECURITY_DESCRIPTOR_MIN = 20;

// An $SDS entry as $SII names it.
struct SECURE_ENTRY {
  u32 hash = 0;
  u32 id = 0;
  u64 offset = 0;
  u32 length = 0;   // header and descriptor
};

// Bytes of a $SDS stream at an offset (all of them or a failure).
using SDS_READER = std::function<ZKSTATUS(u64 offset, u8* buffer, u32 length)>;

// Every keyed $SII entry, checked against the stream: ids ascending, each entry's
// data an $SDS header whose id is the key, its offset and length inside the stream
// (sdsSize) and inside one first half of a 512 KiB stretch, its length a header and
// at least a minimal descriptor; the header stored in $SDS equal to $SII's and its
// hash the descriptor's. Anything else gives 1526. Nothing is written.
ZKSTATUS ReadSecureEntries(NTFS_INDEX* sii, const SDS_READER& read, u64 sdsSize,
                           std::vector<SECURE_ENTRY>* entries);

// One row of the mapping from the secondary's ids to the target's.
struct SECURITY_MAP_ROW {
  u32 secondaryId = 0;
  u32 targetId = 0;
  u64 sourceOffset = 0;   // the secondary's $SDS offset
  u64 targetOffset = 0;   // where the target holds (or will hold) the descriptor
  u32 length = 0;         // entry length
  u32 copy = 0;           // 1: copied under the target id, 0: the target's own reused
  std::vector<u8> descriptor;   // the bytes to copy (copy rows only)
};
struct SECURITY_ID_MAP {
  std::vector<SECURITY_MAP_ROW> rows;
  // The target id a secondary id maps to; the id itself when no row names it.
  u32 Map(u32 secondaryId) const;
};

// Reads both $Secure files and fills the map: a target descriptor is reused only
// when hash, length and bytes are equal, every other one gets the next id and an
// $SDS place by the stretch rule. More than 925 descriptors give 4. Nothing is
// written; both volumes below 3.0 (either) leave the map empty with 0.
ZKSTATUS PlanSecurityMerge(NTFS_FILESYSTEM* target, NTFS_FILESYSTEM* secondary,
                           SECURITY_ID_MAP* map);
// Writes the map's copy rows into the target's $Secure (both $SDS copies, then
// $SII and $SDH), then makes sure of the target's default directory descriptor.
ZKSTATUS CopySecurityData(NTFS_FILESYSTEM* target, const SECURITY_ID_MAP& map);
// Plan and copy together.
ZKSTATUS MergeSecurityData(NTFS_FILESYSTEM* target, NTFS_FILESYSTEM* secondary,
                           SECURITY_ID_MAP* map);
// A base record's $STANDARD_INFORMATION security id (a value of 72 bytes or more)
// through the map; changed tells whether it was rewritten. 1522 for a
// non-resident value.
ZKSTATUS UpdateNtfs3SecurityId(NTFS_FRS* record, const SECURITY_ID_MAP& map, bool* changed);


struct PART_INFO;
// Joins two adjacent NTFS partitions of one disk into target (the one named
// first): both checked first, the secondary's records and clusters taken over, its
// root a directory named mergeDirectory in the target's root, its entry removed.
ZKSTATUS MergeNtfsPartitions(PART_INFO* target, PART_INFO* secondary, u32 unused,
                             const char* mergeDirectory);

struct DISK_INFO;
// The length of the next run of set bits of map at or after position, below limit
// and at most maximum long; its start and the position after it.
u64 NextUsedRun(const std::vector<u8>& map, u64 position, u64 limit, u64 maximum, u64* start, u64* after);
// Writes sectors of the disk; with verify they are read back and compared (49).
ZKSTATUS WriteAndVerify(DISK_INFO* di, u32 sector, const u8* data, u32 count, bool verify);
// Moves the used clusters (per map, clusters bits) of the volume over pi down by
// sectors; on success the record starts that much lower and is that much longer.
// With held, the sector meant for heldSector is copied there instead of written.
ZKSTATUS ShiftVolumeData(PART_INFO* pi, const std::vector<u8>& map, u64 clusters, u32 spc, u32 sectors,
                         u32 heldSector = 0, u8* held = nullptr);

// Every descriptor of a volume's $Secure by its security id, read and checked as
// the merge's plan reads them (1526 when the $Secure does not hold together). A
// 1.x target has no $Secure: a 3.x secondary's records take theirs along.
ZKSTATUS ReadSecurityDescriptors(NTFS_FILESYSTEM* volume, std::map<u32, std::vector<u8>>* byId);
