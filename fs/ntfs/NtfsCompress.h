// Compressed and sparse attributes: the LZNT1 decoder, reading such attributes
// one compression unit at a time, and rewriting a compressed attribute plainly
// into new clusters (what the resize and recluster need before moving clusters).
#pragma once
#include "engine/core/ZkTypes.h"
#include "fs/ntfs/NtfsRunSet.h"

class NTFS_ATTR;

// Attribute-record flags.
constexpr u16 ATTR_FLAG_COMPRESSED = 0x0001;
constexpr u16 ATTR_FLAG_ENCRYPTED = 0x4000;
constexpr u16 ATTR_FLAG_SPARSE = 0x8000;

// Units above this many clusters are refused before any buffer is made.
constexpr u32 NTFS_UNIT_CLUSTERS_MAX = 16;

// Decodes an LZNT1 stream of inBytes into out (capacity bytes); *unused gets the
// output space left. Reads stay inside each chunk and writes inside its 4096
// bytes and the buffer: damaged input gives 1557, a stored chunk without room 1558.
ZKSTATUS Lznt1Decompress(const u8* in, u32 inBytes, u32 capacity, u8* out, u32* unused);

// 2^(compression-unit field) clusters; 0 for a resident attribute.
u32 CompressionUnitClusters(NTFS_ATTR* attr);

// Decodes units from the one holding offset: with buffer, length bytes from offset
// are copied out (to the end of the units covering them); with newRuns (a run list
// as long as the allocation) every unit is written plainly through them. Bytes past
// a unit's decoded output read and write as zeros.
ZKSTATUS ReadCompressed(NTFS_ATTR* attr, const NTFS_RUN* newRuns, u8* buffer, u64 offset, u32 length);

// Bytes of a value: compressed or sparse non-resident ones unit by unit, others
// through NTFS_ATTR::Read. Reads end at the data size (*got); 46 past it; 1560 for
// an encrypted attribute.
ZKSTATUS ReadAttrData(NTFS_ATTR* attr, u64 offset, void* buffer, u32 length, u32* got = nullptr);

// A compressed attribute rewritten uncompressed into new clusters (granularity g);
// its compressed flag and unit field cleared. Others are left alone.
ZKSTATUS DecompressAttr(NTFS_ATTR* attr, u32 granularity);
ZKSTATUS DecompressAttrDefault(NTFS_ATTR* attr);
