// boot.ini on the BIOS boot disk's FAT and NTFS partitions: its ARC paths follow a
// partition change, and a copied partition gets an entry of its own.
#pragma once
#include <string>

#include "engine/core/ZkTypes.h"

struct PART_INFO;
struct REMOVED_PARTITION;

// The new text of one boot.ini for a change of partition P on disk D (code 2: the
// copy, of partition P2 on disk D2; code 4: P2 on D2 took in P's data, so P's
// entries name it, and P2 = 0 drops them). true when it differs from text.
bool RenumberBootIniText(const std::string& text, u32 code, u32 disk, u32 partition,
                         u32 disk2, u32 partition2, std::string& out);

// second: for code 2 the partition that was copied.
ZKSTATUS UpdateNTBootFiles(u32 code, PART_INFO* pi, PART_INFO* second);
// After a join removed a partition: its entries name the receiver by the receiver's
// number after the change, later ones move down by one.
ZKSTATUS UpdateNTBootFilesAfterRemoval(PART_INFO* receiver, const REMOVED_PARTITION& removed);
