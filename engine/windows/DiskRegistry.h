// The Windows NT 4 disk registry: the binary value "Information" under
// HKLM\SYSTEM\DISK, which keeps drive letters and fault-tolerant sets keyed by disk
// signature and partition start. Read once and cached, shown in the debug log,
// rebuilt from the drive layouts (before Windows 2000 only), edited entry by entry,
// and turned into spanned-volume links at disk open. The stored value is outside
// input: every offset, size and count is checked against its length before use
// (DiskInfoCheck); a value that fails gives no set links and 85 from the edits.
#pragma once
#include <vector>

#include "engine/core/ZkTypes.h"

struct DISK_INFO;
struct PART_INFO;

constexpr u32 DR_HEADER_SIZE = 44;
constexpr u32 DR_ENTRY_SIZE = 52;
constexpr u32 DR_DEFAULT_SIZE = 48;
// Largest value the rebuild makes; more is refused with 3.
constexpr u32 DR_MAX_VALUE = 1u << 20;

// FT types.
constexpr u32 FT_MIRROR = 0, FT_STRIPE = 1, FT_STRIPE_PARITY = 2, FT_VOLUME_SET = 3,
              FT_NOT_FT = 4, FT_WHOLE_DISK = 5;

// True when the header, every disk description, component and member entry offset
// of the value lie inside its len bytes.
bool DiskInfoCheck(const u8* value, u32 len);
// The value's own length (disk information offset + size + fault-tolerance size).
u32 DiskInfoLength(const u8* value);

// The cached value (read from the registry on first use); *value points into the
// cache and stays valid until the next call that changes it.
ZKSTATUS ntDiskInfoRead(std::vector<u8>** value);
void ntDiskInfoShow(const std::vector<u8>& value);
ZKSTATUS ntDiskInfoWrite(const std::vector<u8>& value, u32 isVirtual);
ZKSTATUS ntDiskInfoRebuild(u32 discardCache);
ZKSTATUS ntBuildFtSets();
u32 ntFormDiskSignature(DISK_INFO* di);
u32 ntReadMbrDiskSignature(DISK_INFO* di);
ZKSTATUS ntWriteMbrDiskSignature(DISK_INFO* di, u32 signature);
void ntSetFtPartitionEntry(u8* entry, const PART_INFO* pi, u32 start, u32 length, s32 logical,
                           u32 ftType, u32 ftGroup, u32 ftMember);
ZKSTATUS ntChangeFtSeg(u32 diskIndex, u32 startSect, const PART_INFO* pi);
ZKSTATUS ntEnlargeFtSeg(u32 diskIndex, u32 startSect, u32 newLength);
ZKSTATUS ntReplaceFtSeg(PART_INFO* oldPi, PART_INFO* newPi, u32 newStart, u32 deleteOld);
// Inserts an entry for the partition into its disk's description; *entry gets its
// offset from the start of the value.
ZKSTATUS ntAddDiskInformation(const PART_INFO* pi, std::vector<u8>& value, u32* entry);
ZKSTATUS ntDeletePartInformation(u32 entry, u32 signature, std::vector<u8>& value);
ZKSTATUS ntDeleteFtComponent(const PART_INFO* pi);
ZKSTATUS ntSetFtDiskStart(u32 value);
// Forgets the cached value (the next read loads the registry again).
void ntDiskInfoDiscard();
