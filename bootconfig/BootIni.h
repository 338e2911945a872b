// boot.ini on the BIOS boot disk's FAT and NTFS partitions: its ARC paths follow a
// partition change, and a copied partition gets an entry of its own.
#pragma once
#include <string>

#include "engine/core/ZkTypes.h"

struct PART_INFO;

constexpr ZKSTATUS BOOTINI_NO_BOOT_DISK = 88;   // "Unable to find the drive specified"
constexpr ZKSTATUS BOOTINI_NO_SIZE = 308;
constexpr ZKSTATUS BOOTINI_TOO_LARGE = 330;
constexpr ZKSTATUS BOOTINI_NO_ATTRIBUTES = 311;

// The new text of one boot.ini for a change of partition P on disk D (code 2: the
// copy, of partition P2 on disk D2). true when it differs from text.
bool RenumberBootIniText(const std::string& text, u32 code, u32 disk, u32 partition,
                         u32 disk2, u32 partition2, std::string& out);

// second: for code 2 the partition that was copied.
ZKSTATUS UpdateNTBootFiles(u32 code, PART_INFO* pi, PART_INFO* second);
