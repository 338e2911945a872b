// Security descriptors of NTFS 3.x: the descriptor hash, the two default
// descriptors, and the view of $Secure's streams the additions start from (the
// next free id and $SDS offset), with the choice of where a new entry goes.
#pragma once
#include <vector>

#include "engine/core/ZkTypes.h"

class NTFS_FILESYSTEM;
class NTFS_INDEX;

// Rotated sum over the descriptor's whole 32-bit words; a shorter tail is left out.
u32 SecurityHash(const u8* descriptor, u32 length);
// The self-relative default descriptor for the security flags of a record template
// (1, 2, 0x10 directory, 0x100).
void DefaultSecurityDescriptor(u32 flags, std::vector<u8>* descriptor);

constexpr u64 SDS_MIRROR_DISTANCE = 0x40000;
constexpr u64 SDS_STRETCH = 2 * SDS_MIRROR_DISTANCE;
constexpr u32 SDS_HEADER_BYTES = 20;
constexpr u32 FIRST_SECURITY_ID = 256;

// $SDS bytes an entry for a descriptor of length bytes takes: header and padding to 16.
u32 SdsStoredLength(u32 length);
// The next id (one past the highest in $SII, at least 256) and the end of the last
// $SDS entry it names (rounded up to 16). 4 below version 3 (major given).
ZKSTATUS ScanSecurityIds(NTFS_INDEX* sii, u32 majorVersion, u32* nextId, u64* nextOffset);
// Where an entry of stored bytes goes at or after offset: wholly inside the first
// half of a 512 KiB stretch, whose mirror the second half holds; else at the start
// of the next stretch.
u64 ChooseSdsOffset(u64 offset, u32 stored);

// The entry of a descriptor at offset of $Secure's "$SDS" stream and at its mirror
// 0x40000 bytes on; the stream grows as needed, new bytes between entries zeroed.
ZKSTATUS WriteSdsEntry(NTFS_FILESYSTEM* volume, const u8* descriptor, u32 length, u32 id,
                       u64 offset, u32 hash);
// One entry into $SII (by id) and $SDH (by hash and id).
ZKSTATUS AddItemToSii(NTFS_INDEX* sii, u32 id, u64 offset, u32 entryLength, u32 hash);
ZKSTATUS AddItemToSdh(NTFS_INDEX* sdh, u32 id, u64 offset, u32 entryLength, u32 hash);
// Adds a descriptor under id: its place in $SDS chosen from offset (ChooseSdsOffset),
// both copies written before either index names it. placed gets the offset used.
ZKSTATUS AddSecurityDescriptor(NTFS_INDEX* sii, NTFS_INDEX* sdh, const u8* descriptor,
                               u32 length, u32 id, u64 offset, u64* placed);
